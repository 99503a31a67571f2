// The APFS name hash.
#include "fslib/apfsnamehash.h"
#include <algorithm>
#include "apfsnametables.h"
#include "fslib/crc.h"

namespace VORN::apfs {

namespace {

// One strictly decoded code point from p; false on overlong forms,
// surrogates, values above U+10FFFF and truncated sequences.
bool DecodeUtf8(const uint8_t* p, uint64_t left, uint32_t* cp, uint32_t* used) {
    // The first byte is read before any length check, so the caller must pass at least one byte;
    // the loop in ApfsNameHash does.
    const uint8_t b = p[0];
    uint32_t n = 0, v = 0, min = 0;
    if (b < 0x80) { *cp = b; *used = 1; return true; }
    if ((b & 0xE0) == 0xC0) { n = 2; v = b & 0x1F; min = 0x80; }
    else if ((b & 0xF0) == 0xE0) { n = 3; v = b & 0x0F; min = 0x800; }
    else if ((b & 0xF8) == 0xF0) { n = 4; v = b & 0x07; min = 0x10000; }
    else return false;
    if (left < n) return false;
    for (uint32_t i = 1; i < n; ++i) {
        if ((p[i] & 0xC0) != 0x80) return false;
        v = v << 6 | (p[i] & 0x3F);
    }
    // min is the smallest value that needs n bytes: C1 81 decodes to 0x41, below 0x80, and is
    // refused as overlong.
    if (v < min || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return false;
    *cp = v;
    *used = n;
    return true;
}

// Writes one to four code points to out and returns how many. Hangul syllables are split by
// arithmetic: U+AC01 gives s = 1, hence 0x1100, 0x1161 and 0x11A8; when s % 28 is 0 there is no
// third part.
uint32_t Decompose(uint32_t cp, uint32_t out[4]) {
    if (cp >= 0xAC00 && cp <= 0xD7A3) {
        const uint32_t s = cp - 0xAC00;
        out[0] = 0x1100 + s / 588;
        out[1] = 0x1161 + (s % 588) / 28;
        if (s % 28 == 0) return 2;
        out[2] = 0x11A7 + s % 28;
        return 3;
    }
    if (cp <= 0x2FA1D) {
        const ApfsDecomposition* end = kApfsDecompositions + kApfsDecompositionCount;
        const ApfsDecomposition* d = std::lower_bound(
            kApfsDecompositions, end, cp, [](const ApfsDecomposition& x, uint32_t c) { return x.cp < c; });
        // lower_bound gives the first entry not below cp, which may belong to a later code point.
        // The entry's code points are taken as they stand, not looked up again.
        if (d != end && d->cp == cp) {
            std::copy(d->to, d->to + d->count, out);
            return d->count;
        }
    }
    out[0] = cp;
    return 1;
}

// The full case folding of a code point (U+FB01 gives "fi", sharp s "ss"):
// the folding the volume's own name hash uses, so that a name folding to
// several code points is found.
uint32_t Fold(uint32_t cp, uint32_t out[3]) {
    // Also the answer for a code point without a table entry: it folds to itself.
    out[0] = cp >= 'A' && cp <= 'Z' ? cp + 0x20 : cp;
    if (cp < 0x80) return 1;
    const ApfsFold* end = kApfsFolds + kApfsFoldCount;
    const ApfsFold* f = std::lower_bound(kApfsFolds, end, cp, [](const ApfsFold& x, uint32_t c) { return x.cp < c; });
    if (f == end || f->cp != cp) return 1;
    std::copy(f->to, f->to + f->count, out);
    return f->count;
}

} // namespace

// The caller seeds *crc. Each code point is folded first, then decomposed, and hashed as four
// little-endian bytes: 'A' without case sensitivity feeds 61 00 00 00. On a decoding error *crc
// already includes the code points before it.
api::status_t ApfsNameHash(const uint8_t* name, uint64_t length, bool caseSensitive, uint32_t* crc) {
    for (uint64_t at = 0; at < length;) {
        uint32_t cp = 0, used = 0;
        if (!DecodeUtf8(name + at, length - at, &cp, &used)) return api::ERR_INVALIDVALUE;
        at += used;
        uint32_t folded[3] = {cp};
        const uint32_t n = caseSensitive ? 1 : Fold(cp, folded);
        for (uint32_t i = 0; i < n; ++i) {
            uint32_t out[4];
            const uint32_t m = Decompose(folded[i], out);
            uint8_t bytes[16];
            for (uint32_t k = 0; k < m; ++k)
                for (int b = 0; b < 4; ++b) bytes[4 * k + b] = uint8_t(out[k] >> (8 * b));
            *crc = Crc32c(*crc, bytes, 4ull * m);
        }
    }
    return api::OK;
}

uint32_t ApfsNameHash22(const uint8_t* name, uint64_t length, bool caseSensitive, bool* ok) {
    uint32_t crc = 0xFFFFFFFF;
    const bool good = ApfsNameHash(name, length, caseSensitive, &crc) == api::OK;
    if (ok) *ok = good;
    // A valid name can also hash to 0, so only ok tells a failure apart. An empty name succeeds
    // with 0x3FFFFF, the untouched seed's low 22 bits.
    return good ? crc & 0x3FFFFF : 0;
}

} // namespace VORN::apfs
