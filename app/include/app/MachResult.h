// A value or an error object: the platform's error of a domain and a code
// (registry failures are of the Mach error domain with the return code).
#pragma once
#include <cstdint>
#include <string>
#include <utility>
#include <variant>

namespace app {

struct NSError {
    std::string domain;
    int64_t code = 0;
    bool operator==(const NSError&) const = default;
};

inline constexpr const char* NSMachErrorDomain = "NSMachErrorDomain";

template <typename T>
class MachResult {
public:
    MachResult(T value) : v_(std::move(value)) {}
    MachResult(NSError error) : v_(std::move(error)) {}
    bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }
    T& value() { return std::get<0>(v_); }
    const T& value() const { return std::get<0>(v_); }
    const NSError& error() const { return std::get<1>(v_); }

private:
    std::variant<T, NSError> v_;
};

} // namespace app
