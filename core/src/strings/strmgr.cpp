/*
 * Measures, copies, compares, converts, matches and searches zero-terminated text whose encoding
 * argument can also carry case bits. Convert is the centre: it brings an accepted source to UTF-16
 * units, folds them if asked, and writes the destination encoding from there. MatchMaskN (for byte
 * text) and the folding UTF-8 search call it first and work on its output, while comparisons and
 * the other searches walk the caller's text directly. Lengths and capacities count units of the
 * encoding, not characters. The manager is reference counted, and the strings it creates hold
 * references to it.
 */
#include <iconv.h>
#include <bit>
#include <cctype>
#include <cstring>
#include <cwchar>
#include "core/strings.h"
#include "strings/upcase_data.h"
#include "strings/utf.h"

namespace core {

namespace {

static_assert(sizeof(wchar_t) == 4, "the locale conversion goes through 32-bit characters");
static_assert(std::endian::native == std::endian::little, "UTF-32LE and UTF-16LE are the host's order");

constexpr uint64_t kMaxUnits = (~0ull) / 8; // keeps every buffer size computation in range

// Encoding arguments may carry ENC_NOCASE and ENC_UPCASE besides the encoding number, so a
// comparison with an encoding number needs the masked value.
uint32_t Base(uint32_t encoding) { return encoding & api::ENC_MASK; }
bool Is16(uint32_t base) { return base == api::ENC_UTF16 || base == api::ENC_UTF16_ALT; }
bool IsBytes(uint32_t base) {
    return base == api::ENC_UTF8 || base == api::ENC_LOCALE || base == api::ENC_LOCALE_ALT;
}

uint64_t Len16(const uint16_t* s) {
    uint64_t n = 0;
    while (s[n]) ++n;
    return n;
}
// Tests the bound before reading, so s[max] is never touched and the text needs no terminator
// within max units. With max at ~0 it runs to the terminator, as Len16 does.
uint64_t Len16N(const uint16_t* s, uint64_t max) {
    uint64_t n = 0;
    while (n < max && s[n]) ++n;
    return n;
}
uint64_t Len8N(const uint8_t* s, uint64_t max) {
    uint64_t n = 0;
    while (n < max && s[n]) ++n;
    return n;
}

// Compares two 16-bit texts as their little-endian bytes, optionally folding
// each unit first: -1, 0 or 1.
int32_t Compare16(const uint16_t* a, uint64_t an, const uint16_t* b, uint64_t bn, bool fold) {
    const uint64_t n = an < bn ? an : bn;
    for (uint64_t i = 0; i < n; ++i) {
        uint16_t x = a[i], y = b[i];
        if (fold) {
            x = StringManager::UpCase16(x);
            y = StringManager::UpCase16(y);
        }
        if (x == y) continue;
        // The low byte decides first because the order is that of the bytes in memory, not of the
        // numbers: 0x0100 sorts before 0x0002, since its low byte 0x00 is below 0x02.
        const uint8_t xl = x & 0xFF, yl = y & 0xFF;
        if (xl != yl) return xl < yl ? -1 : 1;
        return (x >> 8) < (y >> 8) ? -1 : 1;
    }
    // After a common prefix the shorter text sorts first.
    if (an == bn) return 0;
    return an < bn ? -1 : 1;
}

int32_t Compare8(const uint8_t* a, uint64_t an, const uint8_t* b, uint64_t bn, bool fold) {
    const uint64_t n = an < bn ? an : bn;
    for (uint64_t i = 0; i < n; ++i) {
        uint8_t x = a[i], y = b[i];
        if (fold) {
            x = StringManager::UpCase8(x);
            y = StringManager::UpCase8(y);
        }
        if (x != y) return x < y ? -1 : 1;
    }
    if (an == bn) return 0;
    return an < bn ? -1 : 1;
}

// Ranks a null text below a non-null one, even an empty one, and two nulls as equal.
int32_t NullOrder(const void* a, const void* b) {
    if (!a && !b) return 0;
    return a ? 1 : -1;
}

// n: units of each text to look at (~0 for all); fold ignores case.
int32_t CompareTexts(uint32_t encoding, const void* a, const void* b, uint64_t n, bool fold) {
    // Nulls are settled before the encoding is looked at, so the length helpers below never get a
    // null pointer.
    if (!a || !b) return NullOrder(a, b);
    const uint32_t base = Base(encoding);
    if (Is16(base)) {
        auto* x = static_cast<const uint16_t*>(a);
        auto* y = static_cast<const uint16_t*>(b);
        return Compare16(x, Len16N(x, n), y, Len16N(y, n), fold);
    }
    if (IsBytes(base)) {
        auto* x = static_cast<const uint8_t*>(a);
        auto* y = static_cast<const uint8_t*>(b);
        return Compare8(x, Len8N(x, n), y, Len8N(y, n), fold);
    }
    // Two non-null texts in an unknown encoding count as equal; the result has no room for an
    // error.
    return 0;
}

// Wildcard match of a name against a mask, both UTF-16, folding when asked.
// "*" matches any run of units and "?" exactly one. Backtracks to the last
// "*" only, which decides the same as trying every tail of the name.
bool WildMatch(const uint16_t* name, uint64_t nameLen, const uint16_t* mask, uint64_t maskLen, bool fold) {
    auto unit = [fold](uint16_t u) { return fold ? StringManager::UpCase16(u) : u; };
    uint64_t n = 0, m = 0;
    // ~0 marks that no "*" has been met yet. Later starMask is the mask position just after the
    // star, and starName the first name unit the star has not taken.
    uint64_t starMask = ~0ull, starName = 0;
    while (n < nameLen) {
        if (m < maskLen && mask[m] == u'*') {
            while (m < maskLen && mask[m] == u'*') ++m;
            starMask = m;
            starName = n;
            continue;
        }
        // "?" takes one 16-bit unit, so a character stored as a surrogate pair needs two of them.
        if (m < maskLen && (mask[m] == u'?' || unit(mask[m]) == unit(name[n]))) {
            ++m;
            ++n;
            continue;
        }
        if (starMask == ~0ull) return false;
        // Gives the star one more unit and retries the rest of the mask. For "abcb" against "*b",
        // the b at 1 matches but uses up the mask with c left over; the retry from 2 fails on c,
        // and the one from 3 matches the last b. starName grows on each retry, so the loop ends.
        m = starMask;
        n = ++starName;
    }
    while (m < maskLen && mask[m] == u'*') ++m;
    // The name is used up, so the match holds only if nothing but stars was left in the mask.
    return m == maskLen;
}

// The locale's multibyte text of n bytes as UTF-16 in a new block.
api::status_t LocaleToUtf16(api::IMemoryManager* mm, const char* s, uint64_t n, api::CMemBlock& out,
                            uint64_t* units) {
    api::CMemBlock wide(mm);
    // A byte yields at most one wide character, so n + 1 slots are enough.
    if (!wide.Alloc((n + 1) * sizeof(wchar_t))) return api::ERR_NOMEMORY;
    wchar_t* w = wide.Get<wchar_t>();
    mbstate_t state{};
    const char* p = s;
    // Stops after n bytes or at a zero byte. In the latter case p becomes null, which the next
    // test accepts, and k counts the characters before the zero.
    const size_t k = mbsnrtowcs(w, &p, n, n, &state);
    // A character cut short by the count is left in the state or before p.
    if (k == static_cast<size_t>(-1) || (p && p != s + n) || !mbsinit(&state)) return api::ERR_DECODE;
    out.SetManager(mm);
    // A character above U+FFFF takes two UTF-16 units, hence 2 * k. The block is allocated before
    // the k == 0 exit, so the caller has one even for zero units.
    if (!out.Alloc((2 * k + 1) * sizeof(uint16_t))) return api::ERR_NOMEMORY;
    if (k == 0) {
        *units = 0;
        return api::OK;
    }
    iconv_t cd = iconv_open("UTF-16LE", "UTF-32LE");
    if (cd == reinterpret_cast<iconv_t>(-1)) return api::ERR_DECODE;
    char* in = reinterpret_cast<char*>(w);
    size_t inLeft = k * 4;
    char* o = out.Get<char>();
    // iconv counts this down by what it writes, and the unit count comes from the difference: k =
    // 2 offers 8 bytes, a plain letter and a surrogate pair use 6, and (8 - 2) / 2 gives 3 units.
    size_t outLeft = 2 * k * sizeof(uint16_t);
    const size_t r = iconv(cd, &in, &inLeft, &o, &outLeft);
    iconv_close(cd);
    if (r == static_cast<size_t>(-1) || inLeft != 0) return api::ERR_DECODE;
    *units = (2 * k * sizeof(uint16_t) - outLeft) / sizeof(uint16_t);
    return api::OK;
}

// n UTF-16 units into the locale's multibyte encoding (with the size protocol of Convert).
api::status_t Utf16ToLocale(api::IMemoryManager* mm, const uint16_t* u, uint64_t n, char* out, uint64_t capacity,
                            uint64_t* outCount) {
    api::CMemBlock wide(mm);
    // UTF-16 text never has more characters than units, so n wide slots and a terminator suffice.
    if (!wide.Alloc((n + 1) * sizeof(wchar_t))) return api::ERR_NOMEMORY;
    wchar_t* w = wide.Get<wchar_t>();
    size_t k = 0;
    if (n) {
        iconv_t cd = iconv_open("UTF-32LE", "UTF-16LE");
        if (cd == reinterpret_cast<iconv_t>(-1)) return api::ERR_DECODE;
        char* in = reinterpret_cast<char*>(const_cast<uint16_t*>(u));
        size_t inLeft = n * sizeof(uint16_t);
        char* o = reinterpret_cast<char*>(w);
        size_t outLeft = n * sizeof(wchar_t);
        const size_t r = iconv(cd, &in, &inLeft, &o, &outLeft);
        iconv_close(cd);
        if (r == static_cast<size_t>(-1) || inLeft != 0) return api::ERR_DECODE;
        k = (n * sizeof(wchar_t) - outLeft) / sizeof(wchar_t);
    }
    w[k] = 0;
    mbstate_t state{};
    const wchar_t* p = w;
    // With a null destination wcsnrtombs only counts, without the terminator. A character the
    // locale cannot express gives -1.
    const size_t need = wcsnrtombs(nullptr, &p, k, 0, &state);
    if (need == static_cast<size_t>(-1)) return api::ERR_DECODE;
    if (!out) {
        if (outCount) *outCount = need;
        return api::ERR_BUFFERTOOSMALL;
    }
    if (capacity < need + 1) {
        if (outCount) *outCount = need + 1;
        return api::ERR_BUFFERTOOSMALL;
    }
    // The writing pass starts from the same state and position as the counting pass, so that it
    // produces the bytes just checked against capacity.
    state = mbstate_t{};
    p = w;
    const size_t written = wcsnrtombs(out, &p, k, need, &state);
    if (written == static_cast<size_t>(-1)) return api::ERR_DECODE;
    out[written] = 0;
    if (outCount) *outCount = written;
    return api::OK;
}

} // namespace

// --- helpers -----------------------------------------------------------------

uint16_t StringManager::UpCase16(uint16_t unit) {
    // The ranges are few and sorted: a linear walk that stops early is enough.
    for (const UpcaseRange& r : kUpcaseRanges) {
        if (unit < r.first) return unit;
        // The values of all ranges share one table, and offset is where this range begins in it:
        // with first at 100 and offset at 40, unit 103 reads entry 43.
        if (unit <= r.last) return kUpcaseValues[r.offset + (unit - r.first)];
    }
    return unit;
}

// Follows the current C locale. The unsigned parameter matters, because toupper is defined only
// for unsigned char values and EOF.
uint8_t StringManager::UpCase8(uint8_t c) { return static_cast<uint8_t>(std::toupper(c)); }

// Returns 0 for an unknown encoding; Copy, CopyN and Append then leave the destination untouched.
uint32_t StringManager::UnitSize(uint32_t encoding) {
    const uint32_t base = Base(encoding);
    if (IsBytes(base)) return 1;
    if (Is16(base)) return 2;
    return 0;
}

// Takes a UTF-8 sequence packed into ch, first byte lowest, and returns its length or -1. 0xA9C3
// unpacks to C3 A9 and gives 2; 0x4241 decodes as the single byte 41 with 42 left over and gives
// -1.
int StringManager::Utf8SequenceLength(uint32_t ch) {
    const uint8_t bytes[4] = {static_cast<uint8_t>(ch), static_cast<uint8_t>(ch >> 8),
                              static_cast<uint8_t>(ch >> 16), static_cast<uint8_t>(ch >> 24)};
    uint32_t cp;
    const int len = utf::DecodeUtf8(bytes, 4, &cp);
    if (len < 0) return -1;
    // The len < 4 test also avoids a shift by 32, which is undefined for a 32-bit value.
    if (len < 4 && (ch >> (8 * len)) != 0) return -1; // stray bytes after the sequence
    return len;
}

// Locale text passes unread, because mbsnrtowcs rejects bad sequences later, in LocaleToUtf16. For
// UTF-8 and UTF-16 a null text with a nonzero count is refused.
api::status_t StringManager::Validate(uint32_t encoding, const void* text, uint64_t n) {
    const uint32_t base = Base(encoding);
    if (base == api::ENC_LOCALE || base == api::ENC_LOCALE_ALT) return api::OK;
    if (!text && n) return api::ERR_INVALIDARG;
    if (base == api::ENC_UTF8) return utf::ValidateUtf8(static_cast<const uint8_t*>(text), n);
    if (Is16(base)) return utf::ValidateUtf16(static_cast<const uint16_t*>(text), n);
    return api::ERR_INVALIDARG;
}

// --- the manager ----------------------------------------------------------------

StringManager::StringManager(api::IMemoryManager* mm, api::ILog* log)
    : api::CMemBased<StringManager>(mm), m_log(log) {}

uint32_t StringManager::Destroy() { return Release(); }

uint32_t StringManager::AddRef() { return ++m_refs; }

// Deletes the object on the last reference and returns the count left, so after a 0 the pointer
// must not be used. Each tString holds a reference, which keeps the manager alive as long as its
// strings.
uint32_t StringManager::Release() {
    if (m_refs == 1) {
        api::CMemBased<StringManager>::Delete(this);
        return 0;
    }
    return --m_refs;
}

// Counts units before the terminator: the single character stored as C3 A9 in UTF-8 counts as 2.
// Null and unknown encodings give 0.
uint64_t StringManager::GetLength(uint32_t encoding, const void* text) {
    if (!text) return 0;
    const uint32_t base = Base(encoding);
    if (IsBytes(base)) return std::strlen(static_cast<const char*>(text));
    if (Is16(base)) return Len16(static_cast<const uint16_t*>(text));
    return 0;
}

uint16_t StringManager::UpCaseChar(uint16_t unit) { return UpCase16(unit); }

void StringManager::Copy(uint32_t encoding, void* dst, const void* src) {
    if (!dst || !src) return;
    const uint32_t size = UnitSize(encoding);
    if (!size) return;
    // The extra unit carries the terminator along, so dst needs room for it. memmove allows the
    // two texts to overlap.
    std::memmove(dst, src, (GetLength(encoding, src) + 1) * size);
}

// Fills exactly n units: shorter text is padded with zeros, and text of n units or more gets no
// terminator. With n = 5, "abc" gives three units and two zeros; with n = 3, just the three units.
void StringManager::CopyN(uint32_t encoding, void* dst, const void* src, uint64_t n) {
    if (!dst || !src) return;
    const uint32_t size = UnitSize(encoding);
    uint64_t len;
    if (size == 1)
        len = Len8N(static_cast<const uint8_t*>(src), n);
    else if (size == 2)
        len = Len16N(static_cast<const uint16_t*>(src), n);
    else
        return;
    std::memmove(dst, src, len * size);
    std::memset(static_cast<uint8_t*>(dst) + len * size, 0, (n - len) * size);
}

// Finds the end of dst by its terminator, so dst must already hold terminated text and have room
// for src and its terminator.
void StringManager::Append(uint32_t encoding, void* dst, const void* src) {
    if (!dst || !src) return;
    const uint32_t size = UnitSize(encoding);
    if (!size) return;
    Copy(encoding, static_cast<uint8_t*>(dst) + GetLength(encoding, dst) * size, src);
}

// Either case bit in the encoding turns folding on; the NoCase variants fold whatever the bits
// say.
int32_t StringManager::Compare(uint32_t encoding, const void* a, const void* b) {
    return CompareTexts(encoding, a, b, ~0ull, (encoding & (api::ENC_NOCASE | api::ENC_UPCASE)) != 0);
}

// A text that ends before n counts at its real length, so an n beyond both ends gives the same
// answer as Compare.
int32_t StringManager::CompareN(uint32_t encoding, const void* a, const void* b, uint64_t n) {
    return CompareTexts(encoding, a, b, n, (encoding & (api::ENC_NOCASE | api::ENC_UPCASE)) != 0);
}

int32_t StringManager::CompareNoCase(uint32_t encoding, const void* a, const void* b) {
    return CompareTexts(encoding, a, b, ~0ull, true);
}

int32_t StringManager::CompareNNoCase(uint32_t encoding, const void* a, const void* b, uint64_t n) {
    return CompareTexts(encoding, a, b, n, true);
}

// Sizes are in destination units. A null out reports the length without the terminator, too little
// capacity reports it with the terminator, and both return ERR_BUFFERTOOSMALL, so that status is
// the normal answer to a size query. For "abc" to UTF-16 a null out reports 3, a capacity of 3
// reports 4, and a capacity of 4 writes three units and a zero. On success outCount leaves the
// terminator out.
api::status_t StringManager::Convert(uint32_t srcEncoding, const void* src, uint64_t srcCount,
                                     uint32_t dstEncoding, void* out, uint64_t capacity, uint64_t* outCount) {
    const uint32_t sb = Base(srcEncoding), db = Base(dstEncoding);
    const uint32_t flags = (srcEncoding | dstEncoding) & (api::ENC_NOCASE | api::ENC_UPCASE);
    // Empty input is answered before the other checks, so src may be null, but it needs a buffer:
    // there is no size query for it.
    if (srcCount == 0) {
        if (!out || capacity == 0) return api::ERR_INVALIDARG;
        if (outCount) *outCount = 0;
        if (IsBytes(db))
            *static_cast<uint8_t*>(out) = 0;
        else if (Is16(db))
            *static_cast<uint16_t*>(out) = 0;
        return api::OK;
    }
    if (!src || sb == 0 || db == 0 || flags == (api::ENC_NOCASE | api::ENC_UPCASE)) return api::ERR_INVALIDARG;
    // ENC_NOCASE serves comparing, matching and searching; a conversion refuses it, and only
    // ENC_UPCASE changes the output.
    if (sb == api::ENC_UTF16_ALT || (flags & api::ENC_NOCASE)) return api::ERR_UNSUPPORTED;
    // Must come before the (n + 1) * size products below, which would wrap for counts near the top
    // of the range.
    if (srcCount > kMaxUnits) return api::ERR_INVALIDARG;
    if (sb != api::ENC_UTF8 && sb != api::ENC_UTF16 && sb != api::ENC_LOCALE && sb != api::ENC_LOCALE_ALT)
        return api::ERR_INVALIDARG;
    if (api::status_t st = Validate(sb, src, srcCount)) return st;

    const bool upcase = (flags & api::ENC_UPCASE) != 0;
    api::CMemBlock temp(m_memMgr);
    const uint16_t* units = nullptr;
    uint64_t n = 0;
    if (sb == api::ENC_UTF16) {
        n = srcCount;
        units = static_cast<const uint16_t*>(src);
        // Folding works in place, so a UTF-16 source is copied first and the caller's text stays
        // unchanged. Without folding, units points straight at src.
        if (upcase) {
            if (!temp.Alloc((n + 1) * sizeof(uint16_t))) return api::ERR_NOMEMORY;
            std::memcpy(temp.Get(), src, n * sizeof(uint16_t));
            units = temp.Get<uint16_t>();
        }
    } else if (sb == api::ENC_UTF8) {
        // A UTF-8 byte yields at most one unit (four bytes give two), so srcCount + 1 units are
        // enough.
        if (!temp.Alloc((srcCount + 1) * sizeof(uint16_t))) return api::ERR_NOMEMORY;
        if (utf::Utf8ToUtf16(static_cast<const uint8_t*>(src), srcCount, temp.Get<uint16_t>(), srcCount + 1, &n))
            return api::ERR_INVALIDVALUE;
        units = temp.Get<uint16_t>();
    } else {
        if (api::status_t st = LocaleToUtf16(m_memMgr, static_cast<const char*>(src), srcCount, temp, &n)) return st;
        units = temp.Get<uint16_t>();
    }
    if (upcase) {
        uint16_t* u = temp.Get<uint16_t>();
        // Stops at an embedded zero unit; what follows it is carried over unfolded. One unit maps
        // to one unit, so n stays valid.
        for (uint64_t i = 0; i < n && u[i]; ++i) u[i] = UpCase16(u[i]);
    }

    if (db == api::ENC_UTF16) {
        if (!out) {
            if (outCount) *outCount = n;
            return api::ERR_BUFFERTOOSMALL;
        }
        if (capacity < n + 1) {
            if (outCount) *outCount = n + 1;
            return api::ERR_BUFFERTOOSMALL;
        }
        std::memmove(out, units, n * sizeof(uint16_t)); // the output may be the source itself
        static_cast<uint16_t*>(out)[n] = 0;
        if (outCount) *outCount = n;
        return api::OK;
    }
    if (db == api::ENC_UTF8) {
        uint64_t m = 0;
        // Measured first, so that a size query or a short buffer is answered before anything is
        // written to out.
        if (utf::Utf16Utf8Length(units, n, &m)) return api::ERR_INVALIDARG;
        if (!out) {
            if (outCount) *outCount = m;
            return api::ERR_BUFFERTOOSMALL;
        }
        if (capacity < m + 1) {
            if (outCount) *outCount = m + 1;
            return api::ERR_BUFFERTOOSMALL;
        }
        uint64_t written = 0;
        if (utf::Utf16ToUtf8(units, n, static_cast<uint8_t*>(out), m, &written)) return api::ERR_INVALIDVALUE;
        static_cast<uint8_t*>(out)[written] = 0;
        if (outCount) *outCount = written;
        return api::OK;
    }
    if (db == api::ENC_LOCALE || db == api::ENC_LOCALE_ALT)
        return Utf16ToLocale(m_memMgr, units, n, static_cast<char*>(out), capacity, outCount);
    return api::ERR_INVALIDARG;
}

api::status_t StringManager::MatchMask(uint32_t encoding, const void* name, const void* mask, uint32_t caseFlag) {
    return MatchMaskN(encoding, name, GetLength(encoding, name), mask, caseFlag);
}

api::status_t StringManager::MatchMaskN(uint32_t encoding, const void* name, uint64_t nameLength,
                                        const void* mask, uint32_t caseFlag) {
    if (!name || nameLength == 0 || !mask) return api::ERR_INVALIDARG;
    const uint32_t base = Base(encoding);
    if (base == api::ENC_UTF16_ALT) return api::ERR_UNSUPPORTED;

    const uint16_t *n16, *m16;
    uint64_t nLen = 0, mLen = 0;
    api::CMemBlock nameBuf(m_memMgr), maskBuf(m_memMgr);
    // UTF-16 is matched where it lies, so its mask must be zero-terminated. Byte text is converted
    // first.
    if (base == api::ENC_UTF16) {
        n16 = static_cast<const uint16_t*>(name);
        nLen = nameLength;
        m16 = static_cast<const uint16_t*>(mask);
        mLen = Len16(m16);
    } else {
        const uint64_t maskBytes = GetLength(base, mask);
        // An unknown encoding measures 0 as well, but goes on, so that Convert reports an error
        // for it instead of a mere mismatch.
        if (maskBytes == 0 && IsBytes(base)) return api::ERR_NOMATCH;
        for (int i = 0; i < 2; ++i) {
            const void* text = i ? mask : name;
            const uint64_t count = i ? maskBytes : nameLength;
            api::CMemBlock& buf = i ? maskBuf : nameBuf;
            uint64_t need = 0;
            if (count > kMaxUnits) return api::ERR_INVALIDARG;
            if (!buf.Alloc((count + 1) * sizeof(uint16_t))) return api::ERR_NOMEMORY;
            // Passes base rather than encoding, because Convert refuses ENC_NOCASE; the case bits
            // are honoured through fold below.
            if (api::status_t st = Convert(base, text, count, api::ENC_UTF16, buf.Get(), count + 1, &need)) return st;
            (i ? mLen : nLen) = need;
        }
        n16 = nameBuf.Get<uint16_t>();
        m16 = maskBuf.Get<uint16_t>();
    }
    // The name ends at its first zero unit.
    nLen = Len16N(n16, nLen);
    if (nLen == 0 || mLen == 0) return api::ERR_NOMATCH;
    // Case counts only if both sides agree: caseFlag is CASE_SENSITIVE and the encoding carries
    // neither case bit.
    const bool fold = !(caseFlag == api::CASE_SENSITIVE && !(encoding & (api::ENC_NOCASE | api::ENC_UPCASE)));
    return WildMatch(n16, nLen, m16, mLen, fold) ? api::OK : api::ERR_NOMATCH;
}

namespace {

// Shared walk of FindChar and FindLastChar.
const void* FindImpl(StringManager* sm, uint32_t encoding, const void* text, uint32_t ch, bool last) {
    if (!text) return nullptr;
    const uint32_t base = Base(encoding);
    const uint32_t caseBits = encoding & (api::ENC_NOCASE | api::ENC_UPCASE);
    // Exactly one case bit turns folding on; with both set the search is exact, unlike in Compare.
    const bool fold = caseBits == api::ENC_NOCASE || caseBits == api::ENC_UPCASE;
    const void* found = nullptr;

    if (Is16(base)) {
        auto* t = static_cast<const uint16_t*>(text);
        uint16_t c = static_cast<uint16_t>(ch);
        if (fold) c = StringManager::UpCase16(c);
        // The walk ends at the terminator, so a zero ch is not found. When the last match is
        // wanted, the walk goes on and each later match overwrites found.
        for (uint64_t i = 0; t[i]; ++i) {
            const uint16_t u = fold ? StringManager::UpCase16(t[i]) : t[i];
            if (u == c) {
                found = t + i;
                if (!last) break;
            }
        }
        return found;
    }
    if (base == api::ENC_LOCALE || base == api::ENC_LOCALE_ALT) {
        auto* t = static_cast<const uint8_t*>(text);
        uint8_t c = static_cast<uint8_t>(ch);
        if (fold) c = StringManager::UpCase8(c);
        for (uint64_t i = 0; t[i]; ++i) {
            const uint8_t u = fold ? StringManager::UpCase8(t[i]) : t[i];
            if (u == c) {
                found = t + i;
                if (!last) break;
            }
        }
        return found;
    }
    if (base != api::ENC_UTF8) return nullptr;

    // For UTF-8, ch holds the encoded bytes, first byte lowest, and not a code point.
    int seq = StringManager::Utf8SequenceLength(ch);
    if (seq < 0) return nullptr;
    uint8_t want[4] = {static_cast<uint8_t>(ch), static_cast<uint8_t>(ch >> 8), static_cast<uint8_t>(ch >> 16),
                       static_cast<uint8_t>(ch >> 24)};
    auto* t = static_cast<const uint8_t*>(text);
    const uint64_t len = std::strlen(static_cast<const char*>(text));
    if (len == 0) return nullptr;
    api::CMemBlock folded(sm->GetMemoryManager());
    const uint8_t* walk = t;
    if (fold) {
        // Search an upper-cased copy for the upper-cased character.
        uint32_t cp;
        utf::DecodeUtf8(want, 4, &cp);
        // The mapping works on 16-bit units, so larger code points stay as they are. The
        // upper-case form may need a different number of bytes, hence seq is computed again.
        if (cp <= 0xFFFF) cp = StringManager::UpCase16(static_cast<uint16_t>(cp));
        seq = utf::Utf8Length(cp);
        utf::EncodeUtf8(cp, want);
        uint64_t m = 0;
        if (!folded.Alloc(len + 1)) return nullptr;
        // An offset in the copy is returned as an offset in the original, so a copy of another
        // byte length cannot be used. Convert also validates: with folding, broken UTF-8 finds
        // nothing, while the plain walk steps over bad bytes.
        if (sm->Convert(api::ENC_UTF8, t, len, api::ENC_UTF8 | api::ENC_UPCASE, folded.Get(), len + 1, &m) ||
            m != len)
            return nullptr;
        walk = folded.Get();
    }
    uint64_t i = 0;
    while (i < len) {
        uint32_t cp;
        int step = utf::DecodeUtf8(walk + i, len - i, &cp);
        // A broken byte is passed over alone, so the walk moves on and can pick up the next valid
        // sequence.
        if (step < 0) step = 1;
        // Comparing lengths first keeps memcmp inside the text and matches whole sequences only.
        if (step == seq && std::memcmp(walk + i, want, static_cast<size_t>(seq)) == 0) {
            found = t + i;
            if (!last) break;
        }
        i += static_cast<uint64_t>(step);
    }
    return found;
}

} // namespace

const void* StringManager::FindChar(uint32_t encoding, const void* text, uint32_t ch) {
    return FindImpl(this, encoding, text, ch, false);
}

const void* StringManager::FindLastChar(uint32_t encoding, const void* text, uint32_t ch) {
    return FindImpl(this, encoding, text, ch, true);
}

// *out is written only on success. A string whose text cannot be set is deleted here through its
// own Release.
api::status_t StringManager::CreateString(uint32_t encoding, const void* text, uint64_t length,
                                          api::IString** out) {
    if (!out) return api::ERR_INVALIDARG;
    tString* s = api::CMemBased<tString>::New(m_memMgr, this);
    if (!s) return api::ERR_NOMEMORY;
    if (api::status_t st = s->SetText(encoding, text, length)) {
        s->Release();
        return st;
    }
    *out = s;
    return api::OK;
}

// --- printable UTF-8 ---------------------------------------------------------------

namespace {
const char kNoMemory[] = "ToUtf8::No memory";
const char kCantConvert[] = "ToUtf8::Can't convert";
} // namespace

// m_text ends up pointing at the caller's text, at a constant or at m_owned, and the destructor
// frees only the last. Byte encodings, locale text included, are passed through without
// conversion. Failures put a message in m_text in place of the text.
ToUtf8::ToUtf8(api::IMemoryManager* mm, uint32_t encoding, const void* text, uint64_t length, bool counted)
    : m_mm(mm) {
    if (!text) return;
    if (counted && length == 0) {
        m_text = "";
        return;
    }
    const uint32_t base = Base(encoding);
    if (IsBytes(base)) {
        if (!counted) {
            // Borrowed, not copied: the caller's text must outlive this object.
            m_text = static_cast<const char*>(text);
            return;
        }
        // Counted text may lack a terminator, so it is copied to gain one.
        const uint64_t n = Len8N(static_cast<const uint8_t*>(text), length);
        m_owned = mm ? static_cast<char*>(mm->Alloc(n + 1, 0)) : nullptr;
        if (!m_owned) {
            m_text = kNoMemory;
            return;
        }
        std::memcpy(m_owned, text, n);
        m_owned[n] = 0;
        m_text = m_owned;
        return;
    }
    if (Is16(base)) {
        auto* u = static_cast<const uint16_t*>(text);
        // Text without a count is read for at most 1024 units.
        const uint64_t n = Len16N(u, counted ? length : 1024);
        uint64_t m = 0;
        if (utf::Utf16Utf8Length(u, n, &m)) {
            m_text = kCantConvert;
            return;
        }
        if (m == 0) {
            m_text = "";
            return;
        }
        m_owned = mm ? static_cast<char*>(mm->Alloc(m + 1, 0)) : nullptr;
        if (!m_owned) {
            m_text = kNoMemory;
            return;
        }
        uint64_t written = 0;
        if (utf::Utf16ToUtf8(u, n, reinterpret_cast<uint8_t*>(m_owned), m, &written)) {
            mm->Free(m_owned);
            // Cleared so that the destructor does not free the block a second time.
            m_owned = nullptr;
            m_text = kCantConvert;
            return;
        }
        m_owned[written] = 0;
        m_text = m_owned;
        return;
    }
    m_text = kCantConvert;
}

ToUtf8::~ToUtf8() {
    if (m_owned) m_mm->Free(m_owned);
}

} // namespace core
