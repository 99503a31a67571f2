// A value that may be absent: the result of look-ups that can simply find
// nothing (a disk, an iterator's next object, the path of a URL).
#pragma once
#include <new>
#include <stdexcept>
#include <utility>

namespace mcom {

template <typename T>
class Optional {
public:
    Optional() noexcept {}
    Optional(T value) : present_(true) { new (&value_) T(std::move(value)); }
    Optional(const Optional& other) : present_(other.present_) {
        if (present_) new (&value_) T(other.value_);
    }
    Optional(Optional&& other) noexcept : present_(other.present_) {
        if (present_) new (&value_) T(std::move(other.value_));
    }
    Optional& operator=(Optional other) noexcept {
        reset();
        if (other.present_) {
            new (&value_) T(std::move(other.value_));
            present_ = true;
        }
        return *this;
    }
    ~Optional() { reset(); }

    bool hasValue() const noexcept { return present_; }
    explicit operator bool() const noexcept { return present_; }
    // The value; std::logic_error when there is none.
    T& value() {
        if (!present_) throw std::logic_error("mcom::Optional has no value");
        return value_;
    }
    const T& value() const {
        if (!present_) throw std::logic_error("mcom::Optional has no value");
        return value_;
    }
    T& operator*() { return value_; }
    const T& operator*() const { return value_; }
    T* operator->() { return &value_; }
    const T* operator->() const { return &value_; }

    void reset() noexcept {
        if (present_) value_.~T();
        present_ = false;
    }

private:
    bool present_ = false;
    union {
        T value_;
    };
};

} // namespace mcom
