/*
 * Makes error values from a domain, a code and an optional dictionary, holding a reference to each
 * of the two objects. Nothing here changes an error once CFErrorCreate has filled it. The domain
 * getter returns a borrowed pointer, while the Copy functions return references that the caller
 * must release. The text of describe() serves both CFErrorCopyDescription and the general
 * CFCopyDescription.
 */
#include <cstring>
#include "object.h"

struct __CFError : cfimpl::Object {
    __CFError() : Object(cfimpl::kErrorId) {}
    ~__CFError() override {
        CFRelease(domain);
        CFRelease(userInfo);
    }
    bool equals(const Object& other) const override {
        auto& o = static_cast<const __CFError&>(other);
        // CFEqual accepts null, so two errors without user info match, but one without and one
        // with an empty dictionary do not.
        return code == o.code && CFEqual(domain, o.domain) && CFEqual(userInfo, o.userInfo);
    }
    CFHashCode hash() const override { return CFHashCode(code); }
    std::string describe() const override {
        CFTypeRef text = userInfo ? CFDictionaryGetValue(userInfo, kCFErrorLocalizedDescriptionKey) : nullptr;
        // A description supplied by the creator replaces the whole generated text. A missing one
        // has type 0 and falls through.
        if (CFGetTypeID(text) == CFStringGetTypeID()) return cfimpl::stringUtf8(static_cast<CFStringRef>(text));
        std::string s = "The operation couldn't be completed. (" + cfimpl::stringUtf8(domain) + " error " +
                        std::to_string(code) + ".)";
        if (CFEqual(domain, kCFErrorDomainPOSIX)) {
            char buf[256];
            // The returned pointer is used because this form of strerror_r need not write to buf.
            // POSIX code 2 adds "No such file or directory" after "(NSPOSIXErrorDomain error 2.)".
            s += std::string(" ") + strerror_r(int(code), buf, sizeof buf);
        }
        return s;
    }

    CFStringRef domain = nullptr;
    CFIndex code = 0;
    CFDictionaryRef userInfo = nullptr;
};

const CFStringRef kCFErrorDomainPOSIX = CFSTR("NSPOSIXErrorDomain");
const CFStringRef kCFErrorDomainOSStatus = CFSTR("NSOSStatusErrorDomain");
const CFStringRef kCFErrorDomainMach = CFSTR("NSMachErrorDomain");
const CFStringRef kCFErrorDomainCocoa = CFSTR("NSCocoaErrorDomain");
const CFStringRef kCFErrorLocalizedDescriptionKey = CFSTR("NSLocalizedDescription");

CFTypeID CFErrorGetTypeID() { return cfimpl::kErrorId; }

CFErrorRef CFErrorCreate(CFAllocatorRef, CFStringRef domain, CFIndex code, CFDictionaryRef userInfo) {
    if (!domain) return nullptr;
    auto* e = new __CFError;
    e->domain = static_cast<CFStringRef>(CFRetain(domain));
    e->code = code;
    // CFRetain passes null through, so absent user info stays null.
    e->userInfo = static_cast<CFDictionaryRef>(CFRetain(userInfo));
    return e;
}

CFStringRef CFErrorGetDomain(CFErrorRef error) { return error ? error->domain : nullptr; }
CFIndex CFErrorGetCode(CFErrorRef error) { return error ? error->code : 0; }

CFDictionaryRef CFErrorCopyUserInfo(CFErrorRef error) {
    if (!error) return nullptr;
    if (error->userInfo) return static_cast<CFDictionaryRef>(CFRetain(error->userInfo));
    // Absent user info becomes a new empty dictionary, so the caller has a reference to release in
    // either case.
    return CFDictionaryCreate(nullptr, nullptr, nullptr, 0, &kCFTypeDictionaryKeyCallBacks,
                              &kCFTypeDictionaryValueCallBacks);
}

CFStringRef CFErrorCopyDescription(CFErrorRef error) {
    return error ? cfimpl::makeString(error->describe()) : nullptr;
}
