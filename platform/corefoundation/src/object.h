// The common base of every value: a reference count and a type id, with the
// equality, hash and description that collections and logs use.
#pragma once
#include <atomic>
#include <string>
#include "platform/CoreFoundation.h"
#include "platform/cf_runtime.h"

namespace cfimpl {

enum TypeId : CFTypeID {
    kStringId = 7,
    kNumberId = 22,
    kBooleanId = 21,
    kDateId = 42,
    kDataId = 20,
    kArrayId = 19,
    kDictionaryId = 18,
    kURLId = 29,
    kBundleId = 31,
    kErrorId = 37,
};

inline const Object* obj(CFTypeRef ref) { return static_cast<const Object*>(ref); }

// The UTF-8 text of a string object ("" for null).
const std::string& stringUtf8(CFStringRef str);
// A string from UTF-8 that is known to be valid, or null when it is not.
CFStringRef makeString(const std::string& utf8);

} // namespace cfimpl

struct __CFString : cfimpl::Object {
    __CFString() : Object(cfimpl::kStringId) {}
    bool equals(const Object& other) const override;
    CFHashCode hash() const override;
    std::string describe() const override { return utf8; }
    void setChars(std::u16string c);

    std::u16string chars;
    std::string utf8;   // the same text; empty when chars hold a lone surrogate
    bool ascii = true;  // every character below 0x80
};
