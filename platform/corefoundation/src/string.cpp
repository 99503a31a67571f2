/*
 * Implements string objects that hold UTF-16 text beside a UTF-8 copy and an ASCII flag. Input
 * bytes are decoded to UTF-16 and pass through fromChars to setChars, which renews the three
 * fields together; appending, normalizing and upper-casing build a new text and hand it to
 * setChars as well. Lengths, ranges and comparison work on UTF-16 units, while the C pointer and
 * the internal text helpers read the UTF-8 copy. CFStringGetBytes encodes by itself, so that it
 * can stop or substitute at a single character. Constant strings sit in one table under a mutex;
 * the other functions take no lock.
 */
#include <unicode/unorm2.h>
#include <unicode/ustring.h>
#include <cstring>
#include <functional>
#include <mutex>
#include <unordered_map>
#include "object.h"

namespace {

// Strict UTF-8 to UTF-16; false for ill-formed input.
bool fromUtf8(const char* bytes, size_t len, std::u16string& out) {
    // ICU takes lengths as int32_t, and a length that wrapped to -1 would mean zero-terminated
    // input.
    if (len > INT32_MAX) return false;
    UErrorCode err = U_ZERO_ERROR;
    int32_t need = 0;
    // First pass only measures: with no buffer, ICU stores the units needed and reports an
    // overflow, which is the expected answer here. The two bytes of "é" need 1 unit.
    u_strFromUTF8(nullptr, 0, &need, bytes, int32_t(len), &err);
    if (err != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(err)) return false;
    out.assign(size_t(need), u'\0');
    // ICU functions return at once when err already holds a failure, so the overflow must be
    // cleared before the second pass.
    err = U_ZERO_ERROR;
    u_strFromUTF8(out.data(), need, nullptr, bytes, int32_t(len), &err);
    // The buffer fits the text exactly, with no room for a terminator, so ICU's not-terminated
    // warning counts as success.
    return U_SUCCESS(err) || err == U_STRING_NOT_TERMINATED_WARNING;
}

// Measures, then converts, as fromUtf8 does. It fails on an unpaired surrogate, which UTF-8 cannot
// express.
bool toUtf8(const std::u16string& chars, std::string& out) {
    UErrorCode err = U_ZERO_ERROR;
    int32_t need = 0;
    u_strToUTF8(nullptr, 0, &need, chars.data(), int32_t(chars.size()), &err);
    if (err != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(err)) return false;
    out.assign(size_t(need), '\0');
    err = U_ZERO_ERROR;
    u_strToUTF8(out.data(), need, nullptr, chars.data(), int32_t(chars.size()), &err);
    return U_SUCCESS(err) || err == U_STRING_NOT_TERMINATED_WARNING;
}

bool isHigh(char16_t c) { return c >= 0xD800 && c < 0xDC00; }
bool isLow(char16_t c) { return c >= 0xDC00 && c < 0xE000; }

CFStringRef fromChars(std::u16string chars) {
    auto* s = new __CFString;
    s->setChars(std::move(chars));
    return s;
}

// The signs are checked before the casts, and two non-negative CFIndex values cannot wrap a size_t
// when added. For 5 units, {5, 0} is valid and {5, 1} is not. A null string fails too, so callers
// need no test of their own.
bool validRange(CFStringRef str, CFRange r) {
    return str && r.location >= 0 && r.length >= 0 &&
           size_t(r.location) + size_t(r.length) <= str->chars.size();
}

} // namespace

// Changes to the text must go through here, or ascii and utf8 no longer match chars. The argument
// is a separate string, so it may be built from this object's own chars. Pointers into the old
// utf8 do not survive the call.
void __CFString::setChars(std::u16string c) {
    chars = std::move(c);
    ascii = true;
    for (char16_t ch : chars)
        if (ch >= 0x80) ascii = false;
    // Text with an unpaired surrogate keeps its chars but gets an empty utf8; the property list
    // writer tests for this state.
    if (!toUtf8(chars, utf8)) utf8.clear();
}

// Compares units without normalizing, so "é" as one unit differs from "e" plus a combining accent.
// The cast needs other to be a string too.
bool __CFString::equals(const Object& other) const {
    return chars == static_cast<const __CFString&>(other).chars;
}

// Hashes the same units that equals compares, so equal strings get equal hashes.
CFHashCode __CFString::hash() const { return std::hash<std::u16string>()(chars); }

namespace cfimpl {

// The reference points into str and holds only while str lives unchanged; for null it refers to a
// shared empty string.
const std::string& stringUtf8(CFStringRef str) {
    static const std::string empty;
    return str ? str->utf8 : empty;
}

// Accepts an object of any type and returns a copy, empty for null or for anything but a string.
std::string textOf(CFTypeRef value) {
    if (!value || CFGetTypeID(value) != CFStringGetTypeID()) return {};
    return stringUtf8(static_cast<CFStringRef>(value));
}

// The length is passed on, so zero bytes inside the text are kept. Ill-formed UTF-8 gives null.
CFStringRef makeString(const std::string& utf8) {
    std::u16string chars;
    if (!fromUtf8(utf8.data(), utf8.size(), chars)) return nullptr;
    return fromChars(std::move(chars));
}

} // namespace cfimpl

CFTypeID CFStringGetTypeID() { return cfimpl::kStringId; }

CFStringRef CFStringCreateWithBytes(CFAllocatorRef, const uint8_t* bytes, CFIndex numBytes,
                                    CFStringEncoding encoding, Boolean isExternalRepresentation) {
    // A null pointer is accepted only with a count of zero, which makes an empty string in the
    // encodings handled below.
    if (numBytes < 0 || (!bytes && numBytes)) return nullptr;
    const char* p = reinterpret_cast<const char*>(bytes);
    std::u16string chars;
    switch (encoding) {
    case kCFStringEncodingUTF8:
        // The mark is dropped only for external data; otherwise it is decoded and stays as the
        // first character, U+FEFF.
        if (numBytes >= 3 && memcmp(p, "\xEF\xBB\xBF", 3) == 0 && isExternalRepresentation) {
            p += 3;
            numBytes -= 3;
        }
        if (!fromUtf8(p, size_t(numBytes), chars)) return nullptr;
        break;
    case kCFStringEncodingASCII:
        for (CFIndex i = 0; i < numBytes; ++i) {
            // One byte outside ASCII rejects the whole input; nothing is replaced.
            if (uint8_t(p[i]) >= 0x80) return nullptr;
            chars.push_back(char16_t(p[i]));
        }
        break;
    case kCFStringEncodingUTF16:
    case kCFStringEncodingUTF16LE:
    case kCFStringEncodingUTF16BE: {
        // An even count also keeps p[i + 1] below in range.
        if (numBytes % 2) return nullptr;
        bool big = encoding == kCFStringEncodingUTF16BE;
        CFIndex i = 0;
        if (encoding == kCFStringEncodingUTF16 && numBytes >= 2) {
            // The two bytes are read as little-endian: FE FF gives 0xFFFE and selects big-endian,
            // FF FE gives 0xFEFF. Without a mark the data counts as little-endian. The encodings
            // with a fixed order skip this step and keep a mark as text.
            uint16_t bom = uint16_t(uint8_t(p[0]) | uint8_t(p[1]) << 8);
            if (bom == 0xFFFE) { big = true; i = 2; }
            else if (bom == 0xFEFF) i = 2;
        }
        for (; i < numBytes; i += 2) {
            uint8_t a = uint8_t(p[i]), b = uint8_t(p[i + 1]);
            // Bytes 00 41 in big-endian give 0x0041, "A". Surrogates are not checked for pairing,
            // so unpaired ones can enter the string.
            chars.push_back(big ? char16_t(a << 8 | b) : char16_t(b << 8 | a));
        }
        break;
    }
    default:
        return nullptr;
    }
    return fromChars(std::move(chars));
}

// Copies the bytes in spite of its name, so the string does not depend on the buffer afterwards.
CFStringRef CFStringCreateWithBytesNoCopy(CFAllocatorRef alloc, const uint8_t* bytes, CFIndex numBytes,
                                          CFStringEncoding encoding, Boolean isExternalRepresentation,
                                          CFAllocatorRef) {
    return CFStringCreateWithBytes(alloc, bytes, numBytes, encoding, isExternalRepresentation);
}

CFStringRef CFStringCreateWithCString(CFAllocatorRef alloc, const char* cStr, CFStringEncoding encoding) {
    if (!cStr) return nullptr;
    // strlen ends at the first zero byte, so this suits only encodings whose text holds none.
    return CFStringCreateWithBytes(alloc, reinterpret_cast<const uint8_t*>(cStr), CFIndex(strlen(cStr)),
                                   encoding, false);
}

CFStringRef CFStringCreateWithCharacters(CFAllocatorRef, const UniChar* chars, CFIndex numChars) {
    if (numChars < 0 || (!chars && numChars)) return nullptr;
    return fromChars(std::u16string(reinterpret_cast<const char16_t*>(chars), size_t(numChars)));
}

CFMutableStringRef CFStringCreateMutable(CFAllocatorRef, CFIndex) { return new __CFString; }

// A null source gives an empty string, not null.
CFMutableStringRef CFStringCreateMutableCopy(CFAllocatorRef, CFIndex, CFStringRef str) {
    auto* s = new __CFString;
    if (str) s->setChars(str->chars);
    return s;
}

// Counts UTF-16 units, so a character above U+FFFF counts as 2.
CFIndex CFStringGetLength(CFStringRef str) { return str ? CFIndex(str->chars.size()) : 0; }

// An index out of range gives 0, which looks the same as a real U+0000 in the text.
UniChar CFStringGetCharacterAtIndex(CFStringRef str, CFIndex idx) {
    if (!validRange(str, CFRange{idx, 1})) return 0;
    return str->chars[size_t(idx)];
}

// The buffer needs room for range.length units; no terminator is added. An invalid range leaves it
// untouched.
void CFStringGetCharacters(CFStringRef str, CFRange range, UniChar* buffer) {
    if (!validRange(str, range) || !buffer) return;
    memcpy(buffer, str->chars.data() + range.location, size_t(range.length) * sizeof(UniChar));
}

// Only ASCII text has the same bytes in both encodings, so other text gives null and the caller
// must convert with CFStringGetCString. The pointer is borrowed and ends with the next change to
// str.
const char* CFStringGetCStringPtr(CFStringRef str, CFStringEncoding encoding) {
    if (!str || !str->ascii) return nullptr;
    if (encoding != kCFStringEncodingUTF8 && encoding != kCFStringEncodingASCII) return nullptr;
    return str->utf8.c_str();
}

// Returns how many UTF-16 units were converted and stores the bytes produced in *usedBufLen. With
// a null buffer it only counts. A result below range.length means it stopped early, at a character
// that did not fit or could not be encoded.
CFIndex CFStringGetBytes(CFStringRef str, CFRange range, CFStringEncoding encoding, uint8_t lossByte,
                         Boolean isExternalRepresentation, uint8_t* buffer, CFIndex maxBufLen,
                         CFIndex* usedBufLen) {
    CFIndex used = 0;
    CFIndex done = 0;
    // The exits go through here, so *usedBufLen is set even for a bad range or encoding.
    auto finish = [&]() {
        if (usedBufLen) *usedBufLen = used;
        return done;
    };
    if (!validRange(str, range)) return finish();
    auto put = [&](const uint8_t* b, CFIndex n) {
        // Takes all n bytes or none, so a full buffer never ends inside a UTF-8 sequence.
        if (buffer && used + n > maxBufLen) return false;
        if (buffer) memcpy(buffer + used, b, size_t(n));
        used += n;
        return true;
    };
    bool utf16 = encoding == kCFStringEncodingUTF16 || encoding == kCFStringEncodingUTF16LE ||
                 encoding == kCFStringEncodingUTF16BE;
    if (!utf16 && encoding != kCFStringEncodingUTF8 && encoding != kCFStringEncodingASCII) return finish();
    if (utf16 && isExternalRepresentation && encoding == kCFStringEncodingUTF16) {
        // Units without a fixed order are written little-endian, hence FF FE. The mark adds to
        // used but not to done.
        const uint8_t bom[2] = {0xFF, 0xFE};
        if (!put(bom, 2)) return finish();
    }
    const std::u16string& c = str->chars;
    size_t i = size_t(range.location);
    size_t end = i + size_t(range.length);
    while (i < end) {
        uint8_t b[4];
        CFIndex n = 0;
        size_t width = 1;
        if (utf16) {
            uint16_t u = c[i];
            bool big = encoding == kCFStringEncodingUTF16BE;
            b[0] = big ? uint8_t(u >> 8) : uint8_t(u);
            b[1] = big ? uint8_t(u) : uint8_t(u >> 8);
            n = 2;
        } else {
            uint32_t cp = c[i];
            bool lone = false;
            if (isHigh(c[i])) {
                // The bound is the end of the range, not of the string, so a pair cut by the range
                // counts as unpaired.
                if (i + 1 < end && isLow(c[i + 1])) {
                    // D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600.
                    cp = 0x10000 + ((cp - 0xD800) << 10) + (c[i + 1] - 0xDC00);
                    width = 2;
                } else {
                    lone = true;
                }
            } else if (isLow(c[i])) {
                lone = true;
            }
            if (lone || (encoding == kCFStringEncodingASCII && cp >= 0x80)) {
                // A lossByte of 0 means no substitute, so conversion stops here. Otherwise one
                // byte stands for the whole character, even a surrogate pair.
                if (!lossByte) break;
                b[0] = lossByte;
                n = 1;
            } else if (cp < 0x80) {
                b[0] = uint8_t(cp);
                n = 1;
            } else if (cp < 0x800) {
                // U+00E9 becomes C3 A9: 0xE9 >> 6 is 3, and the low six bits are 0x29.
                b[0] = uint8_t(0xC0 | cp >> 6);
                b[1] = uint8_t(0x80 | (cp & 0x3F));
                n = 2;
            } else if (cp < 0x10000) {
                b[0] = uint8_t(0xE0 | cp >> 12);
                b[1] = uint8_t(0x80 | ((cp >> 6) & 0x3F));
                b[2] = uint8_t(0x80 | (cp & 0x3F));
                n = 3;
            } else {
                // U+1F600 becomes F0 9F 98 80.
                b[0] = uint8_t(0xF0 | cp >> 18);
                b[1] = uint8_t(0x80 | ((cp >> 12) & 0x3F));
                b[2] = uint8_t(0x80 | ((cp >> 6) & 0x3F));
                b[3] = uint8_t(0x80 | (cp & 0x3F));
                n = 4;
            }
        }
        // i and done advance only after the bytes are stored, so a caller can resume at
        // range.location + done. "aé€" into 5 bytes stores 3 and returns 2, as "€" needs 3 more.
        if (!put(b, n)) break;
        i += width;
        done += CFIndex(width);
    }
    return finish();
}

// Succeeds only when the whole text fits, with one byte held back for the terminator: "abc" needs
// a bufferSize of 4. On false the buffer may hold an unterminated part.
Boolean CFStringGetCString(CFStringRef str, char* buffer, CFIndex bufferSize, CFStringEncoding encoding) {
    if (!str || !buffer || bufferSize <= 0) return false;
    CFIndex used = 0;
    CFIndex n = CFStringGetBytes(str, CFRange{0, CFIndex(str->chars.size())}, encoding, 0, false,
                                 reinterpret_cast<uint8_t*>(buffer), bufferSize - 1, &used);
    if (n != CFIndex(str->chars.size())) return false;
    buffer[used] = '\0';
    return true;
}

CFIndex CFStringGetMaximumSizeForEncoding(CFIndex length, CFStringEncoding encoding) {
    switch (encoding) {
    // A single unit takes at most 3 bytes; a surrogate pair takes 4 for its two units, below the 6
    // allowed. Neither a terminator nor a byte order mark is included.
    case kCFStringEncodingUTF8: return length * 3;
    case kCFStringEncodingUTF16:
    case kCFStringEncodingUTF16LE:
    case kCFStringEncodingUTF16BE: return length * 2;
    default: return length;
    }
}

void CFStringAppend(CFMutableStringRef str, CFStringRef appended) {
    if (!str || !appended) return;
    // The sum is a new string, so str and appended may be the same object. Each append rebuilds
    // utf8 for the full text, so many small ones on a long string are slow.
    str->setChars(str->chars + appended->chars);
}

void CFStringAppendCString(CFMutableStringRef str, const char* cStr, CFStringEncoding encoding) {
    CFStringRef s = CFStringCreateWithCString(nullptr, cStr, encoding);
    // A null or badly encoded cStr makes s null, and CFStringAppend then leaves str as it is.
    CFStringAppend(str, s);
    CFRelease(s);
}

// Measures, then writes into a separate buffer, as the length can change: form D turns the single
// unit "é" into two. Any failure returns before setChars, so str keeps its old text.
void CFStringNormalize(CFMutableStringRef str, CFStringNormalizationForm form) {
    if (!str) return;
    UErrorCode err = U_ZERO_ERROR;
    const UNormalizer2* n = nullptr;
    switch (form) {
    // These instances are shared and belong to ICU, so they must not be closed.
    case kCFStringNormalizationFormD: n = unorm2_getNFDInstance(&err); break;
    case kCFStringNormalizationFormKD: n = unorm2_getNFKDInstance(&err); break;
    case kCFStringNormalizationFormC: n = unorm2_getNFCInstance(&err); break;
    case kCFStringNormalizationFormKC: n = unorm2_getNFKCInstance(&err); break;
    }
    // An unknown form matches no case and leaves n null.
    if (!n || U_FAILURE(err)) return;
    const std::u16string& src = str->chars;
    int32_t need = unorm2_normalize(n, src.data(), int32_t(src.size()), nullptr, 0, &err);
    if (err != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(err)) return;
    std::u16string out(size_t(need), u'\0');
    err = U_ZERO_ERROR;
    unorm2_normalize(n, src.data(), int32_t(src.size()), out.data(), need, &err);
    if (U_FAILURE(err)) return;
    str->setChars(std::move(out));
}

void CFStringUppercase(CFMutableStringRef str, CFLocaleRef) {
    if (!str) return;
    UErrorCode err = U_ZERO_ERROR;
    const std::u16string& src = str->chars;
    // Measured first because upper case can be longer: "ß" becomes "SS". The locale argument has
    // no effect on the mapping.
    int32_t need = u_strToUpper(nullptr, 0, src.data(), int32_t(src.size()), "", &err);
    if (err != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(err)) return;
    std::u16string out(size_t(need), u'\0');
    err = U_ZERO_ERROR;
    u_strToUpper(out.data(), need, src.data(), int32_t(src.size()), "", &err);
    if (U_FAILURE(err)) return;
    str->setChars(std::move(out));
}

// The same text gives the same pointer on each call. The lock spans lookup and insertion, so two
// threads cannot both create an entry. Ill-formed text gives null and is not stored.
CFStringRef __CFStringMakeConstantString(const char* cStr) {
    static std::mutex lock;
    // Allocated and never freed, so constants stay usable while static destructors run at exit.
    static auto* table = new std::unordered_map<std::string, CFStringRef>;
    std::lock_guard<std::mutex> guard(lock);
    auto it = table->find(cStr);
    if (it != table->end()) return it->second;
    CFStringRef s = cfimpl::makeString(cStr);
    if (!s) return nullptr;
    // Set before the string enters the table, since callers share this one object and get no
    // reference of their own.
    const_cast<__CFString*>(s)->immortal = true;
    table->emplace(cStr, s);
    return s;
}
