// Numbers, booleans, dates and data.
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include "object.h"

// A number lives in i or in f, as isFloat says, and the other field stays 0. Integers are widened
// to 64 bits and floats to double, while kind keeps the type the creator passed.
struct __CFNumber : cfimpl::Object {
    __CFNumber() : Object(cfimpl::kNumberId) {}
    bool equals(const Object& other) const override {
        auto& o = static_cast<const __CFNumber&>(other);
        // Mixed pairs compare as doubles, so integer 5 equals 5.0. Two integers skip the
        // conversion, because doubles cannot tell neighbours above 2^53 apart. The cast is
        // unchecked: other must already be a __CFNumber.
        if (isFloat || o.isFloat) return asDouble() == o.asDouble();
        return i == o.i;
    }
    CFHashCode hash() const override {
        double d = asDouble();
        // Equal numbers need equal hashes, so a float with a whole value hashes as its integer:
        // 5.0 gives the hash of 5, while 0.5 hashes as a double.
        if (!isFloat || d == std::floor(d)) return std::hash<int64_t>()(isFloat ? int64_t(d) : i);
        return std::hash<double>()(d);
    }
    std::string describe() const override {
        if (!isFloat) return std::to_string(i);
        char buf[64];
        // Seventeen significant digits are enough to read the same double back; 0.1 prints as
        // 0.10000000000000001.
        snprintf(buf, sizeof buf, "%.17g", f);
        return buf;
    }
    double asDouble() const { return isFloat ? f : double(i); }

    CFNumberType kind = kCFNumberSInt64Type;
    bool isFloat = false;
    int64_t i = 0;
    double f = 0;
};

struct __CFBoolean : cfimpl::Object {
    explicit __CFBoolean(bool v) : Object(cfimpl::kBooleanId), value(v) { immortal = true; }
    bool equals(const Object& other) const override { return value == static_cast<const __CFBoolean&>(other).value; }
    CFHashCode hash() const override { return value; }
    std::string describe() const override { return value ? "true" : "false"; }
    const bool value;
};

struct __CFDate : cfimpl::Object {
    explicit __CFDate(double t) : Object(cfimpl::kDateId), at(t) {}
    bool equals(const Object& other) const override { return at == static_cast<const __CFDate&>(other).at; }
    CFHashCode hash() const override { return std::hash<double>()(at); }
    std::string describe() const override {
        // The stored time counts from 2001, so it is shifted to the Unix epoch first. Flooring,
        // not truncating, keeps fractions before 1970 in the right second: -0.5 becomes -1, which
        // is 23:59:59 and not 00:00:00.
        time_t t = time_t(std::floor(at + kCFAbsoluteTimeIntervalSince1970));
        struct tm tm;
        gmtime_r(&t, &tm);
        char buf[64];
        strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S +0000", &tm);
        return buf;
    }
    const double at;
};

// A byte buffer that is either owned, and released with free(), or borrowed from the caller. Empty
// data may have null bytes, so length decides what may be read.
struct __CFData : cfimpl::Object {
    __CFData() : Object(cfimpl::kDataId) {}
    ~__CFData() override {
        if (owned && bytes) free(const_cast<uint8_t*>(bytes));
    }
    bool equals(const Object& other) const override {
        auto& o = static_cast<const __CFData&>(other);
        // The length test keeps memcmp away from null pointers when both sides are empty.
        return length == o.length && (length == 0 || memcmp(bytes, o.bytes, size_t(length)) == 0);
    }
    CFHashCode hash() const override {
        return std::hash<std::string_view>()(
            std::string_view(reinterpret_cast<const char*>(bytes), size_t(length)));
    }
    std::string describe() const override {
        static const char hex[] = "0123456789abcdef";
        std::string s = "{length = " + std::to_string(length) + ", bytes = 0x";
        // At most 64 bytes are printed, as 128 hex digits; longer data gets "..." after them,
        // though the length shown is still the full one.
        for (CFIndex k = 0; k < length && k < 64; ++k) {
            s += hex[bytes[k] >> 4];
            s += hex[bytes[k] & 15];
        }
        if (length > 64) s += "...";
        return s + "}";
    }
    const uint8_t* bytes = nullptr;
    CFIndex length = 0;
    bool owned = false;
};

CFTypeID CFNumberGetTypeID() { return cfimpl::kNumberId; }

// Reads p with the width that type names, so p must point to a value of that size. The result
// belongs to the caller; a null p or an unlisted type gives null.
CFNumberRef CFNumberCreate(CFAllocatorRef, CFNumberType type, const void* p) {
    if (!p) return nullptr;
    auto* n = new __CFNumber;
    n->kind = type;
    switch (type) {
    case kCFNumberSInt8Type:
    case kCFNumberCharType: n->i = *static_cast<const int8_t*>(p); break;
    case kCFNumberSInt16Type:
    case kCFNumberShortType: n->i = *static_cast<const int16_t*>(p); break;
    case kCFNumberSInt32Type:
    case kCFNumberIntType: n->i = *static_cast<const int32_t*>(p); break;
    case kCFNumberSInt64Type:
    case kCFNumberLongType:
    case kCFNumberLongLongType:
    case kCFNumberCFIndexType:
    case kCFNumberNSIntegerType: n->i = *static_cast<const int64_t*>(p); break;
    case kCFNumberFloat32Type:
    case kCFNumberFloatType: n->isFloat = true; n->f = *static_cast<const float*>(p); break;
    case kCFNumberFloat64Type:
    case kCFNumberDoubleType:
    case kCFNumberCGFloatType: n->isFloat = true; n->f = *static_cast<const double*>(p); break;
    default: delete n; return nullptr;
    }
    return n;
}

CFNumberType CFNumberGetType(CFNumberRef number) { return number ? number->kind : kCFNumberSInt64Type; }

Boolean CFNumberIsFloatType(CFNumberRef number) { return number && number->isFloat; }

namespace {

// Writes n to out as a T and tells whether the value survived unchanged. out is written even when
// the answer is false.
template <typename T>
bool storeInt(const __CFNumber* n, void* out) {
    int64_t v;
    bool exact = true;
    if (n->isFloat) {
        double d = n->f;
        // Converting a double outside the int64_t range is undefined, so such values are clamped
        // first. The upper bound is exclusive because 2^63 itself does not fit. The test is
        // negated so that NaN, which fails every comparison, lands here too.
        if (!(d >= -9.2233720368547758e18 && d < 9.2233720368547758e18)) {
            v = d < 0 ? INT64_MIN : INT64_MAX;
            exact = false;
        } else {
            v = int64_t(d);
            // A lost fraction shows up on the way back: 2.5 becomes 2, and 2.0 differs from 2.5.
            exact = double(v) == d;
        }
    } else {
        v = n->i;
    }
    T t = T(v);
    *static_cast<T*>(out) = t;
    // Widening t again reveals narrowing: 300 stored as int8_t is 44, which is not 300, so the
    // result is false.
    return exact && int64_t(t) == v;
}

} // namespace

Boolean CFNumberGetValue(CFNumberRef n, CFNumberType type, void* out) {
    if (!n || !out) return false;
    switch (type) {
    case kCFNumberSInt8Type:
    case kCFNumberCharType: return storeInt<int8_t>(n, out);
    case kCFNumberSInt16Type:
    case kCFNumberShortType: return storeInt<int16_t>(n, out);
    case kCFNumberSInt32Type:
    case kCFNumberIntType: return storeInt<int32_t>(n, out);
    case kCFNumberSInt64Type:
    case kCFNumberLongType:
    case kCFNumberLongLongType:
    case kCFNumberCFIndexType:
    case kCFNumberNSIntegerType: return storeInt<int64_t>(n, out);
    case kCFNumberFloat32Type:
    case kCFNumberFloatType: {
        float f = float(n->asDouble());
        *static_cast<float*>(out) = f;
        // NaN never equals itself, so it needs its own test to count as exact. A double such as
        // 0.1 is rounded by the cast and reports false.
        return double(f) == n->asDouble() || std::isnan(f);
    }
    case kCFNumberFloat64Type:
    case kCFNumberDoubleType:
    case kCFNumberCGFloatType:
        *static_cast<double*>(out) = n->asDouble();
        // Integers above 2^53 may be rounded: 9007199254740993 is stored as 9007199254740992 and
        // reports false.
        return n->isFloat || int64_t(n->asDouble()) == n->i;
    }
    return false;
}

CFTypeID CFBooleanGetTypeID() { return cfimpl::kBooleanId; }
const CFBooleanRef kCFBooleanTrue = new __CFBoolean(true);
const CFBooleanRef kCFBooleanFalse = new __CFBoolean(false);
Boolean CFBooleanGetValue(CFBooleanRef b) { return b && b->value; }

CFTypeID CFDateGetTypeID() { return cfimpl::kDateId; }
CFDateRef CFDateCreate(CFAllocatorRef, CFAbsoluteTime at) { return new __CFDate(at); }
CFAbsoluteTime CFDateGetAbsoluteTime(CFDateRef date) { return date ? date->at : 0; }

CFTypeID CFDataGetTypeID() { return cfimpl::kDataId; }

CFDataRef CFDataCreate(CFAllocatorRef, const uint8_t* bytes, CFIndex length) {
    // Null bytes are accepted only with a length of zero.
    if (length < 0 || (!bytes && length)) return nullptr;
    auto* d = new __CFData;
    // Empty data allocates no buffer and leaves bytes null. Otherwise malloc is required here,
    // since the destructor releases the copy with free().
    if (length) {
        auto* copy = static_cast<uint8_t*>(malloc(size_t(length)));
        if (!copy) {
            delete d;
            return nullptr;
        }
        memcpy(copy, bytes, size_t(length));
        d->bytes = copy;
        d->owned = true;
    }
    d->length = length;
    return d;
}

CFDataRef CFDataCreateWithBytesNoCopy(CFAllocatorRef, const uint8_t* bytes, CFIndex length,
                                      CFAllocatorRef bytesDeallocator) {
    if (length < 0 || (!bytes && length)) return nullptr;
    auto* d = new __CFData;
    d->bytes = bytes;
    d->length = length;
    // Any deallocator but kCFAllocatorNull, a null one included, hands the buffer over to be
    // released with free(), so it must come from malloc. With kCFAllocatorNull the caller must
    // keep the buffer alive as long as the data. A refused call above takes nothing over.
    d->owned = bytesDeallocator != kCFAllocatorNull;
    return d;
}

const uint8_t* CFDataGetBytePtr(CFDataRef data) { return data ? data->bytes : nullptr; }
CFIndex CFDataGetLength(CFDataRef data) { return data ? data->length : 0; }
