/*
 * Converts between text and binary values: Base64 to bytes, and numbers and GUIDs in both
 * directions. The parsers stop at the first character they cannot use, which includes the
 * terminator, and the number and GUID parsers return how many characters they took. GuidToText is
 * built on NumberToText, while StrToGuid reads its digit groups through ReadHex. No terminator is
 * added to any output, so callers must go by the returned length.
 */
#include "core/textutil.h"
#include <cstring>

namespace core {

namespace {

const char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int Base64Value(char c) {
    // strchr also finds the terminator, which would otherwise pass as the value 64.
    if (c == '\0') return -1;
    const char* p = std::strchr(kBase64, c);
    return p ? static_cast<int>(p - kBase64) : -1;
}

// Digit value of c in base, or -1.
int DigitValue(char c, uint32_t base) {
    int d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
    else return -1;
    // The base is tested last, so "8" is refused in octal and "a" in decimal.
    return d < static_cast<int>(base) ? d : -1;
}

// Largest value of a size in bytes, as decimal and octal text.
const char* LargestText(uint32_t base, uint32_t size) {
    const bool dec = base == 10;
    switch (size) {
    case 1: return dec ? "255" : "377";
    case 2: return dec ? "65535" : "177777";
    case 4: return dec ? "4294967295" : "37777777777";
    case 8: return dec ? "18446744073709551615" : "1777777777777777777777";
    default: return nullptr;
    }
}

// Reads up to maxDigits hexadecimal digits at text; answers how many.
uint32_t ReadHex(const char* text, uint32_t maxDigits, uint64_t* value) {
    uint32_t n = 0;
    *value = 0;
    while (n < maxDigits) {
        const int d = DigitValue(text[n], 16);
        if (d < 0) break;
        *value = (*value << 4) | static_cast<uint64_t>(d);
        ++n;
    }
    return n;
}

} // namespace

// With a null out nothing is stored but the bytes are still counted, so a first call can measure
// the buffer for a second.
uint64_t Base64Decode(api::IMemoryManager* mm, const char* text, uint8_t* out) {
    if (!mm || !text) return 0;
    uint64_t produced = 0;
    const char* pos = text;
    while (*pos) {
        uint32_t v[4] = {0, 0, 0, 0};
        uint32_t valid = 0;
        while (valid < 4) {
            const int x = Base64Value(pos[valid]);
            if (x < 0) break;
            v[valid++] = static_cast<uint32_t>(x);
        }
        // Four 6-bit values make three bytes, the casts dropping the excess high bits. "TWE="
        // gives 19, 22 and 4, so the bytes are 77 and 97 ("Ma"), and kept is 2.
        const uint8_t bytes[3] = {
            static_cast<uint8_t>(4 * v[0] + v[1] / 16),
            static_cast<uint8_t>(16 * v[1] + v[2] / 4),
            static_cast<uint8_t>(64 * v[2] + v[3]),
        };
        // n valid characters hold n - 1 whole bytes; a single one has only six bits and yields
        // none.
        const uint32_t kept = valid > 1 ? valid - 1 : 0;
        if (out && kept) mm->Memcpy(out + produced, bytes, kept);
        produced += kept;
        pos += valid;
        // A short group means padding, a foreign character or the end of the text. Stopping here
        // also prevents an endless loop, since pos does not move when valid is 0.
        if (kept < 3) break;
    }
    return produced;
}

uint32_t StrToNumber(const char* text, uint64_t* value, uint32_t base, uint32_t size) {
    if (value) *value = 0;
    if (!text) return 0;
    const char* largest = nullptr;
    uint32_t limit = 0;
    if (base == 8 || base == 10) {
        largest = LargestText(base, size);
        if (!largest) return 0;
        limit = static_cast<uint32_t>(std::strlen(largest));
    } else if (base == 16) {
        // Two hexadecimal digits per byte can never exceed the size, so this base needs no largest
        // text; further digits are left unread.
        limit = 2 * size;
    }

    uint64_t acc = 0;
    uint32_t n = 0;
    while (n < limit) {
        const int d = DigitValue(text[n], base);
        if (d < 0) return n;
        acc = acc * base + static_cast<uint64_t>(d);
        if (value) *value = acc;
        ++n;
    }
    // Only a full-length decimal or octal number can exceed the size.
    if (largest && n == limit && std::strncmp(text, largest, limit) > 0) {
        // With equal digit counts, comparing text compares values: for size 1, "256" sorts after
        // "255" and is refused. acc cannot serve for this test, as twenty decimal digits may have
        // wrapped it.
        if (value) *value = 0;
        return 0;
    }
    return n;
}

uint32_t NumberToText(api::IMemoryManager* mm, uint64_t value, char* out, uint32_t maxDigits,
                      uint32_t minWidth, uint32_t base, bool upper) {
    const char* digitSet = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    // Digits, least significant first; 64 bits need at most 22 octal digits.
    char rev[24];
    uint32_t count = 0;
    if (value == 0 || (base != 8 && base != 10 && base != 16)) {
        rev[count++] = '0';
    } else {
        while (value) {
            rev[count++] = digitSet[value % base];
            value /= base;
        }
    }
    // When the digits do not fit, the low ones are kept: 0x123 with maxDigits 2 gives "23".
    const uint32_t written = count < maxDigits ? count : maxDigits;
    const uint32_t width = minWidth < maxDigits ? minWidth : maxDigits;
    // Zeros fill up to minWidth, itself capped by maxDigits: value 5 with both at 4 gives three
    // zeros and "5".
    const uint32_t pad = width > written ? width - written : 0;
    if (mm && out) {
        char digits[24];
        for (uint32_t i = 0; i < written; ++i) digits[i] = rev[written - 1 - i];
        if (pad) mm->Memset(out, '0', pad);
        if (written) mm->Memcpy(out + pad, digits, written);
    }
    return pad + written;
}

uint32_t GuidToText(api::IMemoryManager* mm, const api::Guid* guid, char* out, uint32_t outSize, bool upper) {
    if (!mm || !guid || !out) return 0;
    char text[GUID_TEXT_LENGTH];
    char* p = text;
    auto put = [&](uint64_t v, uint32_t digits) {
        // Equal maximum and minimum widths fix the size of each group, so 0x2A in Data2 becomes
        // "002a" or "002A".
        p += NumberToText(mm, v, p, digits, digits, 16, upper);
    };
    put(guid->Data1, 8);
    *p++ = '-';
    put(guid->Data2, 4);
    *p++ = '-';
    put(guid->Data3, 4);
    *p++ = '-';
    put(guid->Data4[0], 2);
    put(guid->Data4[1], 2);
    *p++ = '-';
    for (int i = 2; i < 8; ++i) put(guid->Data4[i], 2);
    // The text is built in full first, so a small outSize cuts it off at the end.
    const uint32_t n = outSize < GUID_TEXT_LENGTH ? outSize : GUID_TEXT_LENGTH;
    mm->Memcpy(out, text, n);
    return n;
}

uint32_t StrToGuid(api::IMemoryManager* mm, const char* text, api::Guid* guid) {
    if (!mm || !guid) return 0;
    // Clearing first leaves the fields that are never reached at zero when the text ends early.
    mm->Memset(guid, 0, sizeof(*guid));
    if (!text) return 0;
    uint32_t pos = 0;
    uint64_t v = 0;

    // The first three groups may be shorter than their full width: "12-" sets Data1 to 0x12 and
    // returns 3.
    pos += ReadHex(text + pos, 8, &v);
    guid->Data1 = static_cast<uint32_t>(v);
    if (text[pos] != '-') return pos;
    ++pos;
    pos += ReadHex(text + pos, 4, &v);
    guid->Data2 = static_cast<uint16_t>(v);
    if (text[pos] != '-') return pos;
    ++pos;
    pos += ReadHex(text + pos, 4, &v);
    guid->Data3 = static_cast<uint16_t>(v);

    // Data4 as bytes of two digits: two after the third "-", six after the fourth.
    const uint32_t groups[2][2] = {{0, 2}, {2, 8}};
    for (const auto& g : groups) {
        if (text[pos] != '-') return pos;
        ++pos;
        for (uint32_t i = g[0]; i < g[1]; ++i) {
            const uint32_t n = ReadHex(text + pos, 2, &v);
            guid->Data4[i] = static_cast<uint8_t>(v);
            pos += n;
            // Unlike the earlier groups, these bytes need both digits; a lone digit is still
            // stored and counted before parsing ends.
            if (n < 2) return pos;
        }
    }
    return pos;
}

} // namespace core
