// The base of every CoreFoundation-like object, for the other stand-ins
// (DiskArbitration's disks, sessions and dissenters) to make their own types
// that CFRetain, CFRelease, CFEqual and CFCopyDescription serve.
#pragma once
#include <atomic>
#include <string>
#include "platform/CoreFoundation.h"

namespace cfimpl {

struct Object {
    explicit Object(CFTypeID t) : type(t) {}
    virtual ~Object() = default;
    Object(const Object&) = delete;
    Object& operator=(const Object&) = delete;

    // Same type already checked by the caller.
    virtual bool equals(const Object& other) const { return this == &other; }
    virtual CFHashCode hash() const { return reinterpret_cast<CFHashCode>(this); }
    virtual std::string describe() const = 0;

    mutable std::atomic<long> refs{1};
    const CFTypeID type;
    bool immortal = false; // constants and literals are never freed
};

// The UTF-8 text of a string object; "" for null or any other type.
std::string textOf(CFTypeRef value);

} // namespace cfimpl
