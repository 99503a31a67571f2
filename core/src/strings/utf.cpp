/*
 * Converts between UTF-8 and UTF-16 by way of code points, and checks or measures text without
 * converting it. DecodeUtf8 and NextUtf16 hold the rules for well-formed input; the loops over
 * whole strings call one of them per character and advance by the length it reports. Text is
 * bounded by a count, so a NUL does not end it, though ValidateUtf8 refuses one. An output count
 * is set only on OK; a failed conversion may already have filled part of the buffer.
 */
#include "strings/utf.h"

namespace core::utf {

int DecodeUtf8(const uint8_t* s, uint64_t avail, uint32_t* cp) {
    if (avail == 0) return -1;
    const uint8_t b0 = s[0];
    if (b0 < 0x80) {
        *cp = b0;
        return 1;
    }
    int len;
    uint8_t lo = 0x80, hi = 0xBF; // allowed range of the second byte
    // Nothing below 0xC2 can lead a longer sequence: 0x80 to 0xBF are continuation bytes, and 0xC0
    // and 0xC1 could only spell code points below 0x80 in two bytes.
    if (b0 < 0xC2) return -1;
    if (b0 <= 0xDF) {
        len = 2;
    } else if (b0 <= 0xEF) {
        len = 3;
        // The narrowed second byte keeps out three-byte forms of code points below 0x800 (E0) and
        // the surrogates D800 to DFFF (ED).
        if (b0 == 0xE0) lo = 0xA0;
        if (b0 == 0xED) hi = 0x9F;
    } else if (b0 <= 0xF4) {
        len = 4;
        // F0 needs at least 0x90 to reach 0x10000, and F4 at most 0x8F to stay within 0x10FFFF.
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;
    } else {
        return -1;
    }
    // This check must precede the reads of s[1] and later bytes, which may lie beyond avail.
    if (avail < static_cast<uint64_t>(len)) return -1;
    if (s[1] < lo || s[1] > hi) return -1;
    for (int i = 2; i < len; ++i)
        if (s[i] < 0x80 || s[i] > 0xBF) return -1;
    uint32_t c;
    if (len == 2) {
        c = ((b0 & 0x1Fu) << 6) | (s[1] & 0x3Fu);
    } else if (len == 3) {
        // E2 82 AC gives 0x2000 | 0x80 | 0x2C = 0x20AC.
        c = ((b0 & 0x0Fu) << 12) | ((s[1] & 0x3Fu) << 6) | (s[2] & 0x3Fu);
        if (c == 0xFFFE || c == 0xFFFF) return -1; // EF BF BE and EF BF BF are refused
    } else {
        c = ((b0 & 0x07u) << 18) | ((s[1] & 0x3Fu) << 12) | ((s[2] & 0x3Fu) << 6) | (s[3] & 0x3Fu);
    }
    *cp = c;
    return len;
}

int Utf8Length(uint32_t cp) {
    if (cp < 0x80) return 1;
    if (cp < 0x800) return 2;
    if (cp < 0x10000) return 3;
    return 4;
}

void EncodeUtf8(uint32_t cp, uint8_t* out) {
    if (cp < 0x80) {
        out[0] = static_cast<uint8_t>(cp);
    } else if (cp < 0x800) {
        out[0] = static_cast<uint8_t>(0xC0 | (cp >> 6));
        out[1] = static_cast<uint8_t>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out[0] = static_cast<uint8_t>(0xE0 | (cp >> 12));
        out[1] = static_cast<uint8_t>(0x80 | ((cp >> 6) & 0x3F));
        out[2] = static_cast<uint8_t>(0x80 | (cp & 0x3F));
    } else {
        out[0] = static_cast<uint8_t>(0xF0 | (cp >> 18));
        out[1] = static_cast<uint8_t>(0x80 | ((cp >> 12) & 0x3F));
        out[2] = static_cast<uint8_t>(0x80 | ((cp >> 6) & 0x3F));
        out[3] = static_cast<uint8_t>(0x80 | (cp & 0x3F));
    }
}

api::status_t ValidateUtf8(const uint8_t* s, uint64_t n) {
    uint64_t i = 0;
    while (i < n) {
        if (s[i] == 0) return api::ERR_INVALIDARG;
        uint32_t cp;
        const int len = DecodeUtf8(s + i, n - i, &cp);
        if (len < 0) return api::ERR_INVALIDARG;
        i += static_cast<uint64_t>(len);
    }
    return api::OK;
}

bool NextUtf16(const uint16_t* s, uint64_t n, uint64_t i, uint32_t* cp, int* units) {
    // The caller must keep i below n, because this read comes before any check against n.
    const uint16_t u = s[i];
    if (u >= 0xDC00 && u <= 0xDFFF) return false;
    if (u >= 0xD800 && u <= 0xDBFF) {
        // A high surrogate needs a low one right after it, inside the count.
        if (i + 1 >= n) return false;
        // Each half carries ten bits above 0x10000: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200
        // = 0x1F600.
        const uint16_t l = s[i + 1];
        if (l < 0xDC00 || l > 0xDFFF) return false;
        *cp = 0x10000 + ((static_cast<uint32_t>(u) - 0xD800) << 10) + (l - 0xDC00);
        *units = 2;
        return true;
    }
    *cp = u;
    *units = 1;
    return true;
}

api::status_t ValidateUtf16(const uint16_t* s, uint64_t n) {
    uint64_t i = 0;
    while (i < n) {
        uint32_t cp;
        int units;
        if (!NextUtf16(s, n, i, &cp, &units)) return api::ERR_INVALIDARG;
        i += static_cast<uint64_t>(units);
    }
    return api::OK;
}

api::status_t Utf8ToUtf16(const uint8_t* s, uint64_t n, uint16_t* out, uint64_t capacity,
                          uint64_t* written) {
    uint64_t i = 0, o = 0;
    while (i < n) {
        uint32_t cp;
        const int len = DecodeUtf8(s + i, n - i, &cp);
        if (len < 0) return api::ERR_INVALIDVALUE;
        i += static_cast<uint64_t>(len);
        if (cp >= 0x10000) {
            if (o + 2 > capacity) return api::ERR_BUFFERTOOSMALL;
            // Taking off 0x10000 leaves 20 bits to split: 0x1F600 becomes 0xF600, whose halves
            // 0x3D and 0x200 give D83D DE00.
            cp -= 0x10000;
            out[o++] = static_cast<uint16_t>(0xD800 + (cp >> 10));
            out[o++] = static_cast<uint16_t>(0xDC00 + (cp & 0x3FF));
        } else {
            if (o + 1 > capacity) return api::ERR_BUFFERTOOSMALL;
            out[o++] = static_cast<uint16_t>(cp);
        }
    }
    *written = o;
    return api::OK;
}

api::status_t Utf16Utf8Length(const uint16_t* s, uint64_t n, uint64_t* length) {
    uint64_t i = 0, m = 0;
    while (i < n) {
        uint32_t cp;
        int units;
        if (!NextUtf16(s, n, i, &cp, &units)) return api::ERR_INVALIDARG;
        m += static_cast<uint64_t>(Utf8Length(cp));
        i += static_cast<uint64_t>(units);
    }
    *length = m;
    return api::OK;
}

api::status_t Utf16ToUtf8(const uint16_t* s, uint64_t n, uint8_t* out, uint64_t capacity,
                          uint64_t* written) {
    uint64_t i = 0, o = 0;
    while (i < n) {
        uint32_t cp;
        int units;
        if (!NextUtf16(s, n, i, &cp, &units)) return api::ERR_INVALIDVALUE;
        i += static_cast<uint64_t>(units);
        const int len = Utf8Length(cp);
        // i has already moved on, so skipping cannot loop forever. A shorter character later may
        // still fit: with capacity 2, U+20AC (three bytes) is dropped and a following "A" is
        // written, and the result is still OK.
        if (o + static_cast<uint64_t>(len) > capacity) continue;
        EncodeUtf8(cp, out + o);
        o += static_cast<uint64_t>(len);
    }
    *written = o;
    return api::OK;
}

} // namespace core::utf
