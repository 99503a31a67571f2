// The result of a wrapper of a system call that can fail: the value, or the
// error code. value() throws std::system_error for an error; nothing else
// here throws.
#pragma once
#include <new>
#include <system_error>
#include <utility>

namespace mcom {

template <typename T>
class Result {
public:
    Result(T value) : ok_(true) { new (&value_) T(std::move(value)); }
    Result(std::error_code error) : ok_(false) { new (&error_) std::error_code(error); }
    Result(Result&& other) noexcept : ok_(other.ok_) {
        if (ok_) new (&value_) T(std::move(other.value_));
        else new (&error_) std::error_code(other.error_);
    }
    Result(const Result&) = delete;
    Result& operator=(const Result&) = delete;
    ~Result() {
        if (ok_) value_.~T();
    }

    bool ok() const noexcept { return ok_; }
    explicit operator bool() const noexcept { return ok_; }
    // The error; zero on success.
    std::error_code error() const noexcept { return ok_ ? std::error_code() : error_; }

    T& value() & {
        if (!ok_) throw std::system_error(error_);
        return value_;
    }
    T&& value() && {
        if (!ok_) throw std::system_error(error_);
        return std::move(value_);
    }

private:
    bool ok_;
    union {
        T value_;
        std::error_code error_;
    };
};

// Shorthands for errno values.
inline std::error_code genericError(int err) { return std::error_code(err, std::generic_category()); }
inline std::error_code systemError(int err) { return std::error_code(err, std::system_category()); }

} // namespace mcom
