// Owning holder of one CoreFoundation object (or null).
#pragma once
#include <utility>
#include "platform/CoreFoundation.h"

namespace mcom {

template <typename T>
class CFRef {
public:
    CFRef() noexcept = default;
    // Takes over a reference the caller owns (the result of a Create or Copy).
    static CFRef adopt(T ref) noexcept { return CFRef(ref); }
    // Retains a borrowed reference.
    static CFRef retain(T ref) noexcept {
        if (ref) CFRetain(ref);
        return CFRef(ref);
    }
    CFRef(CFRef&& other) noexcept : ref_(other.ref_) { other.ref_ = nullptr; }
    CFRef& operator=(CFRef&& other) noexcept {
        if (this != &other) {
            reset();
            ref_ = other.ref_;
            other.ref_ = nullptr;
        }
        return *this;
    }
    CFRef(const CFRef&) = delete;
    CFRef& operator=(const CFRef&) = delete;
    ~CFRef() { reset(); }

    // The reference; ownership stays here.
    T get() const noexcept { return ref_; }
    explicit operator bool() const noexcept { return ref_ != nullptr; }
    // Hands the reference to the caller, who then owns it.
    T release() noexcept { return std::exchange(ref_, nullptr); }
    void reset() noexcept {
        if (ref_) CFRelease(ref_);
        ref_ = nullptr;
    }

private:
    explicit CFRef(T ref) noexcept : ref_(ref) {}
    T ref_ = nullptr;
};

} // namespace mcom
