/*
 * Supplies string, memory, number, path, GUID and hex helpers that keep no state and allocate
 * nothing, so results go to buffers the caller owns. The formatting, conversion and path-building
 * functions return a length and add no terminator, which the caller must place. The GUID text
 * functions rest on the number formatter and parser, and the two path functions share one output
 * sink and one test for absolute paths.
 */
#include "diraduru/imutil.h"

namespace diraduru {

namespace {

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
bool IsSep(char c) { return c == '/' || c == '\\'; }

// Hex letters get a value first, then the radix test drops what does not belong: 'a' gives 10,
// which is too big for radix 10 and becomes -1.
int DigitValue(char c, uint32_t radix) {
    int v = -1;
    if (c >= '0' && c <= '9') v = c - '0';
    else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
    return (v >= 0 && static_cast<uint32_t>(v) < radix) ? v : -1;
}

// Writes text[0..n) at out + pos when it fits the size (size 0: measure only).
struct Sink {
    char* out;
    uint32_t size;
    uint32_t pos = 0;
    // full counts the chars asked for, pos those stored. A small buffer keeps the start of the
    // text, so a result equal to size can mean truncation.
    uint32_t full = 0;
    void Put(char c) {
        ++full;
        if (size != 0 && pos < size) out[pos++] = c;
    }
    uint32_t Result() const { return size == 0 ? full : pos; }
};

void PutPath(Sink& s, const char* p, const char* end, char sep) {
    for (; p < end && *p; ++p) s.Put(IsSep(*p) ? sep : *p);
}

// Builds the unit from two bytes, so the host's byte order plays no part: 3D D8 read as little
// endian gives 0xD83D.
uint16_t LoadUnit(const uint16_t* p, bool le) {
    const uint8_t* b = reinterpret_cast<const uint8_t*>(p);
    return le ? static_cast<uint16_t>(b[0] | b[1] << 8) : static_cast<uint16_t>(b[0] << 8 | b[1]);
}

void StoreUnit(uint16_t* p, uint16_t v, bool le) {
    uint8_t* b = reinterpret_cast<uint8_t*>(p);
    b[le ? 0 : 1] = static_cast<uint8_t>(v);
    b[le ? 1 : 0] = static_cast<uint8_t>(v >> 8);
}

} // namespace

uint32_t ImStrLen(const char* s) {
    uint32_t n = 0;
    if (s)
        while (s[n]) ++n;
    return n;
}

bool ImStrEqual(const char* a, const char* b) {
    if (!a || !b) return a == b;
    while (*a && *a == *b) ++a, ++b;
    return *a == *b;
}

bool ImStrEqualN(const char* a, const char* b, uint32_t n) {
    if (!a || !b) return a == b;
    for (uint32_t i = 0; i < n; ++i) {
        if (a[i] != b[i]) return false;
        if (!a[i]) return true;
    }
    return true;
}

bool ImStrEqualNoCase(const char* a, const char* b) {
    if (!a || !b) return a == b;
    // The loop below looks for the end of a alone; without this test "ab" would equal "abc".
    if (ImStrLen(a) != ImStrLen(b)) return false;
    for (; *a; ++a, ++b)
        if (Lower(*a) != Lower(*b)) return false;
    return true;
}

void ImStrCopy(char* dst, const char* src) {
    if (!dst || !src) return;
    while ((*dst++ = *src++)) {
    }
}

void ImStrCat(char* dst, const char* src) {
    if (!dst || !src) return;
    ImStrCopy(dst + ImStrLen(dst), src);
}

// Writes no terminator: a caller that wants a string must zero dst beforehand or terminate it
// afterwards.
void ImStrNCopy(char* dst, const char* src, uint32_t n) {
    if (!dst || !src) return;
    for (uint32_t i = 0; i < n && src[i]; ++i) dst[i] = src[i];
}

const char* ImStrChr(const char* s, char c) {
    if (!s) return nullptr;
    for (; *s; ++s)
        if (*s == c) return s;
    return nullptr;
}

const char* ImStrRChr(const char* s, char c) {
    const char* last = nullptr;
    if (s)
        for (; *s; ++s)
            if (*s == c) last = s;
    return last;
}

uint32_t ImWStrLen(const uint16_t* s) {
    uint32_t n = 0;
    if (s)
        while (s[n]) ++n;
    return n;
}

const uint16_t* ImWStrChr(const uint16_t* s, uint16_t c) {
    if (!s) return nullptr;
    for (; *s; ++s)
        if (*s == c) return s;
    return nullptr;
}

void ImMemSet(void* dst, uint8_t value, uint64_t n) {
    if (!dst) return;
    uint8_t* p = static_cast<uint8_t*>(dst);
    for (uint64_t i = 0; i < n; ++i) p[i] = value;
}

// Copies forward byte by byte, so an overlap comes out right when dst lies below src, but not when
// it lies above.
void ImMemCopy(void* dst, const void* src, uint64_t n) {
    if (!dst || !src) return;
    uint8_t* d = static_cast<uint8_t*>(dst);
    const uint8_t* s = static_cast<const uint8_t*>(src);
    for (uint64_t i = 0; i < n; ++i) d[i] = s[i];
}

bool ImMemIsFilled(const void* buffer, uint8_t value, uint64_t n) {
    if (!buffer) return true;
    const uint8_t* p = static_cast<const uint8_t*>(buffer);
    for (uint64_t i = 0; i < n; ++i)
        if (p[i] != value) return false;
    return true;
}

bool ImIsAscii(const char* s) {
    if (!s) return true;
    for (; *s; ++s)
        if (static_cast<uint8_t>(*s) & 0x80) return false;
    return true;
}

// Collects digits from the lowest up, then writes them backwards behind the zero padding: 42 with
// minDigits 4 and radix 16 gives 'a', '2' and so "002a". Returns 0 and writes nothing if outSize
// is too small. A radix other than 8, 10 or 16 prints a zero.
uint32_t ImFormatNumber(uint64_t value, char* out, uint32_t outSize, uint32_t minDigits, uint32_t radix,
                        bool upper) {
    if (!out) return 0;
    char digits[64];
    uint32_t n = 0;
    if (radix == 8 || radix == 10 || radix == 16) {
        const char* set = upper ? "0123456789ABCDEF" : "0123456789abcdef";
        do {
            digits[n++] = set[value % radix];
            value /= radix;
        } while (value);
    } else {
        digits[n++] = '0';
    }
    const uint32_t len = n > minDigits ? n : minDigits;
    if (outSize < len) return 0;
    uint32_t pos = 0;
    for (uint32_t i = n; i < len; ++i) out[pos++] = '0';
    while (n) out[pos++] = digits[--n];
    return len;
}

// Reads the leading digits and returns how many it used; 0 means failure, with *value at 0. width
// is the target's size in bytes: 1, 2, 4 or 8 for decimal and octal, 1 to 8 for hex. Leading zeros
// count, so "0255" is too long for width 1.
uint32_t ImParseNumber(const char* text, uint32_t maxChars, uint64_t* value, uint32_t radix, uint32_t width) {
    uint64_t dummy;
    if (!value) value = &dummy;
    *value = 0;
    if (!text) return 0;
    const char* limit = nullptr; // the width's largest value in the radix
    uint32_t maxDigits = 0;
    if (radix == 10 || radix == 8) {
        static const char* const dec[] = {"255", "65535", "4294967295", "18446744073709551615"};
        static const char* const oct[] = {"377", "177777", "37777777777", "1777777777777777777777"};
        const int k = width == 1 ? 0 : width == 2 ? 1 : width == 4 ? 2 : width == 8 ? 3 : -1;
        if (k < 0) return 0;
        limit = radix == 10 ? dec[k] : oct[k];
        maxDigits = ImStrLen(limit);
    } else if (radix == 16) {
        if (width == 0 || width > 8) return 0;
        maxDigits = 2 * width;
    } else {
        return 0;
    }
    uint32_t n = 0;
    while (n < maxChars && text[n] && DigitValue(text[n], radix) >= 0) ++n;
    if (n > maxDigits) return 0;
    // A number of full length is compared as text before it is computed, so v cannot overflow:
    // "256" against "255" fails at the last digit. Hex needs no limit, as 2 * width digits fill
    // the width exactly.
    if (limit && n == maxDigits) {
        for (uint32_t i = 0; i < n; ++i) {
            if (text[i] < limit[i]) break;
            if (text[i] > limit[i]) return 0;
        }
    }
    uint64_t v = 0;
    for (uint32_t i = 0; i < n; ++i) v = v * radix + static_cast<uint64_t>(DigitValue(text[i], radix));
    *value = v;
    return n;
}

// Stops at a terminator, after maxIn bytes (0: no limit), at a malformed sequence or when out is
// full, and returns the units made so far, so an error looks like a short result. With out null it
// just counts.
uint32_t ImUtf8ToUtf16(const char* in, uint32_t maxIn, uint16_t* out, uint32_t outUnits, bool littleEndian) {
    if (!in) return 0;
    const uint8_t* s = reinterpret_cast<const uint8_t*>(in);
    uint32_t i = 0, units = 0;
    for (;;) {
        if (maxIn && i >= maxIn) break;
        const uint8_t lead = s[i];
        if (!lead) break;
        uint32_t len = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead <= 0xEF ? 3 : 4;
        if (maxIn && len > maxIn - i) break;
        uint32_t cp;
        if (len == 1) {
            cp = lead;
        } else {
            if (lead < 0xC0 || lead > 0xF4) break; // a stray continuation byte or no valid lead
            // Keeps the lead's payload bits: the mask is 0x1F, 0x0F or 0x07 for 2, 3 or 4 bytes.
            cp = lead & (0x7F >> len);
            bool ok = true;
            for (uint32_t k = 1; k < len; ++k) {
                const uint8_t c = s[i + k]; // a terminator fails the test and ends the read here
                if ((c & 0xC0) != 0x80) {
                    ok = false;
                    break;
                }
                cp = cp << 6 | (c & 0x3F);
            }
            if (!ok || cp > 0x10FFFF) break;
        }
        // Above 0xFFFF a surrogate pair is needed. F0 9F 98 80 decodes to 0x1F600; less 0x10000
        // that is 0xF600, whose upper bits 0x3D give 0xD83D and lower ten bits 0x200 give 0xDE00.
        const uint32_t need = cp > 0xFFFF ? 2 : 1;
        if (out) {
            if (outUnits - units < need || units > outUnits) break;
            if (need == 2) {
                StoreUnit(out + units, static_cast<uint16_t>(0xD800 + ((cp - 0x10000) >> 10)), littleEndian);
                StoreUnit(out + units + 1, static_cast<uint16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF)), littleEndian);
            } else {
                StoreUnit(out + units, static_cast<uint16_t>(cp), littleEndian);
            }
        }
        units += need;
        i += len;
    }
    return units;
}

// Mirrors ImUtf8ToUtf16 and its stop rules, but maxIn counts 16-bit units, and a surrogate without
// its partner ends the text.
uint32_t ImUtf16ToUtf8(const uint16_t* in, uint32_t maxIn, char* out, uint32_t outBytes, bool littleEndian) {
    if (!in) return 0;
    uint32_t i = 0, bytes = 0;
    for (;;) {
        if (maxIn && i >= maxIn) break;
        const uint16_t u = LoadUnit(in + i, littleEndian);
        if (!u) break;
        uint32_t cp = u, used = 1;
        if (u >= 0xD800 && u <= 0xDBFF) {
            if (maxIn && i + 1 >= maxIn) break;
            const uint16_t lo = LoadUnit(in + i + 1, littleEndian);
            if (lo < 0xDC00 || lo > 0xDFFF) break; // a lone high surrogate
            cp = 0x10000 + ((static_cast<uint32_t>(u) - 0xD800) << 10) + (lo - 0xDC00);
            used = 2;
        } else if (u >= 0xDC00 && u <= 0xDFFF) {
            break; // a lone low surrogate
        }
        const uint32_t len = cp < 0x80 ? 1 : cp < 0x800 ? 2 : cp < 0x10000 ? 3 : 4;
        if (out) {
            if (bytes > outBytes || outBytes - bytes < len) break;
            uint8_t* d = reinterpret_cast<uint8_t*>(out + bytes);
            if (len == 1) {
                d[0] = static_cast<uint8_t>(cp);
            } else {
                static const uint8_t leads[] = {0, 0, 0xC0, 0xE0, 0xF0};
                // Fills from the last byte back, six bits at a time, which leaves the top bits for
                // the lead: 0x20AC gives AC, then 82, then E0 | 2 = E2.
                for (uint32_t k = len - 1; k > 0; --k) {
                    d[k] = static_cast<uint8_t>(0x80 | (cp & 0x3F));
                    cp >>= 6;
                }
                d[0] = static_cast<uint8_t>(leads[len] | cp);
            }
        }
        bytes += len;
        i += used;
    }
    return bytes;
}

// Both results point into path and live as long as it does. "a.b/disk" gives the name "disk" and
// an empty extension, not null, since dots in folder names do not count.
void ImSplitPath(const char* path, const char** name, const char** extension) {
    const char* n = path;
    if (path)
        for (const char* p = path; *p; ++p)
            if (IsSep(*p)) n = p + 1;
    if (name) *name = n;
    if (extension) {
        if (!n) {
            *extension = nullptr;
            return;
        }
        const char* dot = ImStrRChr(n, '.');
        *extension = dot ? dot + 1 : n + ImStrLen(n);
    }
}

namespace {

// True for a leading '/' with more behind it, a colon anywhere (as in drive letters) or two
// adjacent separators.
bool LooksAbsolute(const char* p) {
    if (p[0] == '/' && p[1]) return true;
    for (const char* q = p; *q; ++q) {
        if (*q == ':') return true;
        if (IsSep(q[0]) && IsSep(q[1])) return true;
    }
    return false;
}

} // namespace

// Replaces the base's file name with the relative path, dropping one base folder for each leading
// "..". Base "/vm/a/y.hdd" has 3 separators; "../b/x.img" lowers count to 2, so "/vm/" is kept and
// the result is "/vm/b/x.img". A ".." behind an ordinary name is copied as it stands.
uint32_t ImResolvePath(const char* relative, const char* base, char* out, uint32_t outSize, bool allowAbsolute,
                       char separator) {
    if (!relative || !base || (!out && outSize)) return 0;
    Sink sink{out, outSize};
    if (relative[0] == '.' && IsSep(relative[1])) relative += 2;
    if (allowAbsolute && LooksAbsolute(relative)) {
        for (const char* p = relative; *p; ++p) sink.Put(*p);
        return sink.Result();
    }
    uint32_t count = 0;
    for (const char* p = base; *p; ++p)
        if (IsSep(*p)) ++count;
    const char* rest = relative;
    for (;;) {
        const char* end = rest;
        while (*end && !IsSep(*end)) ++end;
        if (!*end) break; // the last component is the file name
        const uint32_t len = static_cast<uint32_t>(end - rest);
        if (len == 0) {
            rest = end + 1;
        } else if (len == 2 && rest[0] == '.' && rest[1] == '.') {
            // Surplus ".." parts stop at 0, which drops the base altogether.
            if (count) --count;
            rest = end + 1;
        } else if (len == 1 && rest[0] == '.') {
            rest = end + 1;
            break;
        } else {
            break;
        }
    }
    // The base up to and including its count-th separator.
    const char* cut = base;
    for (uint32_t seen = 0; count && *cut; ++cut)
        if (IsSep(*cut) && ++seen == count) {
            ++cut;
            break;
        }
    if (!count) cut = base;
    PutPath(sink, base, cut, separator);
    PutPath(sink, rest, rest + ImStrLen(rest), separator);
    return sink.Result();
}

// The counterpart of ImResolvePath: path "/vm/b/x.img" and base "/vm/a/y.hdd" share "/vm/", the
// base has one separator left, and the result is "../b/x.img". With keepAbsolute, a path that
// still looks absolute behind the common part is copied unchanged, separators included.
uint32_t ImMakeRelativePath(const char* path, const char* base, char* out, uint32_t outSize, bool keepAbsolute,
                            char separator) {
    if (!path || !base || (!out && outSize)) return 0;
    Sink sink{out, outSize};
    // The longest common prefix that ends in a separator.
    uint32_t common = 0;
    // Either slash matches the other, while letters compare with case. common moves at separators,
    // so "/vm/ab" and "/vm/ac" share "/vm/", not "/vm/a".
    for (uint32_t i = 0; path[i] && base[i]; ++i) {
        const bool sa = IsSep(path[i]), sb = IsSep(base[i]);
        if (sa != sb || (!sa && path[i] != base[i])) break;
        if (sa) common = i + 1;
    }
    const char* rest = path + common;
    if (keepAbsolute && (LooksAbsolute(rest) || (common == 0 && path[0] == '/'))) {
        for (const char* p = path; *p; ++p) sink.Put(*p);
        return sink.Result();
    }
    for (const char* p = base + common; *p; ++p)
        if (IsSep(*p)) {
            sink.Put('.');
            sink.Put('.');
            sink.Put(separator);
        }
    PutPath(sink, rest, rest + ImStrLen(rest), separator);
    return sink.Result();
}

// Writes 36 chars in groups of 8, 4, 4, 4 and 12 digits. The first three groups are integers in
// host order, so on a little-endian machine the bytes 33 22 11 00 print as "00112233".
uint32_t ImGuidToString(const uint8_t* guid, char* out) {
    if (!guid || !out) return 0;
    uint32_t d1;
    uint16_t d2, d3;
    ImMemCopy(&d1, guid, 4);
    ImMemCopy(&d2, guid + 4, 2);
    ImMemCopy(&d3, guid + 6, 2);
    uint32_t n = ImFormatNumber(d1, out, 8, 8, 16, false);
    out[n++] = '-';
    n += ImFormatNumber(d2, out + n, 4, 4, 16, false);
    out[n++] = '-';
    n += ImFormatNumber(d3, out + n, 4, 4, 16, false);
    out[n++] = '-';
    for (int i = 8; i < 16; ++i) {
        if (i == 10) out[n++] = '-';
        n += ImFormatNumber(guid[i], out + n, 2, 2, 16, false);
    }
    return n;
}

// Accepts groups shorter than their full width, a missing first dash, and text behind the last
// digit. The result is built in g, so a failure leaves guid untouched.
bool ImStringToGuid(const char* text, uint8_t* guid) {
    if (!text || !guid) return false;
    const char* p = text;
    auto group = [&](uint32_t maxDigits, uint64_t* v) {
        const uint32_t n = ImParseNumber(p, maxDigits, v, 16, 8);
        p += n;
        return n != 0;
    };
    auto dash = [&]() {
        if (*p != '-') return false;
        ++p;
        return true;
    };
    uint64_t d1, d2, d3, b;
    uint8_t g[16];
    if (!group(8, &d1)) return false;
    if (*p == '-') ++p;
    if (!group(4, &d2) || !dash() || !group(4, &d3) || !dash()) return false;
    for (int i = 8; i < 16; ++i) {
        if (i == 10 && !dash()) return false;
        if (!group(2, &b)) return false;
        g[i] = static_cast<uint8_t>(b);
    }
    const uint32_t v1 = static_cast<uint32_t>(d1);
    const uint16_t v2 = static_cast<uint16_t>(d2), v3 = static_cast<uint16_t>(d3);
    ImMemCopy(g, &v1, 4);
    ImMemCopy(g + 4, &v2, 2);
    ImMemCopy(g + 6, &v3, 2);
    ImMemCopy(guid, g, 16);
    return true;
}

namespace {

// Reverses the first field's four bytes and swaps the next two pairs when the stored form is big
// endian. Doing this twice restores the input, so load and store share it. The local copy lets src
// and dst be the same array.
void CopyGuid(const uint8_t* src, uint8_t* dst, bool littleEndian) {
    uint8_t g[16];
    ImMemCopy(g, src, 16);
    if (!littleEndian) {
        for (int i = 0; i < 2; ++i) {
            const uint8_t t = g[i];
            g[i] = g[3 - i];
            g[3 - i] = t;
        }
        uint8_t t = g[4];
        g[4] = g[5];
        g[5] = t;
        t = g[6];
        g[6] = g[7];
        g[7] = t;
    }
    ImMemCopy(dst, g, 16);
}

uint64_t Mix(uint64_t z) {
    z += 0x9E3779B97F4A7C15ull;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

} // namespace

void ImGuidLoad(const uint8_t* stored, uint8_t* guid, bool littleEndian) {
    if (stored && guid) CopyGuid(stored, guid, littleEndian);
}

void ImGuidStore(const uint8_t* guid, uint8_t* stored, bool littleEndian) {
    if (stored && guid) CopyGuid(guid, stored, littleEndian);
}

// The same seed yields the same 16 bytes, so distinct GUIDs need distinct seeds. No version or
// variant bits are set.
void ImGenerateGuid(uint64_t seed, uint8_t* guid) {
    if (!guid) return;
    const uint64_t a = Mix(seed), b = Mix(a ^ seed);
    ImMemCopy(guid, &a, 8);
    ImMemCopy(guid + 8, &b, 8);
}

// Picks the head count by size in units of 1024 sectors, rounded up, then rounds cylinders down.
// 2097152 sectors give n = 2048, so 32 heads and 2097152 / 2016 = 1040 cylinders; the 512 sectors
// left over lie outside the geometry.
void ImComputeChsGeometry(uint64_t sectors, uint64_t* cylinders, uint32_t* heads, uint32_t* sectorsPerTrack) {
    uint64_t c = 0;
    uint32_t h = 0, s = 0;
    if (sectors) {
        const uint64_t n = (sectors + 1023) / 1024;
        h = n >= 8127 ? 255 : n >= 4095 ? 128 : n >= 2079 ? 64 : n >= 1071 ? 32 : 16;
        s = 63;
        c = sectors / (static_cast<uint64_t>(h) * s);
    }
    if (cylinders) *cylinders = c;
    if (heads) *heads = h;
    if (sectorsPerTrack) *sectorsPerTrack = s;
}

// Two digits a byte with two spaces between: 1F 02 gives "1f  02". out needs 4 * count - 2 chars,
// plus one if the caller terminates it.
uint32_t ImFormatHexBytes(const uint8_t* bytes, char* out, uint32_t count) {
    if (!bytes || !out) return 0;
    static const char hex[] = "0123456789abcdef";
    uint32_t n = 0;
    for (uint32_t i = 0; i < count; ++i) {
        if (i) {
            out[n++] = ' ';
            out[n++] = ' ';
        }
        out[n++] = hex[bytes[i] >> 4];
        out[n++] = hex[bytes[i] & 15];
    }
    return n;
}

} // namespace diraduru
