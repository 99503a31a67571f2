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
    if (v < min || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return false;
    *cp = v;
    *used = n;
    return true;
}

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
        if (d != end && d->cp == cp) {
            std::copy(d->to, d->to + d->count, out);
            return d->count;
        }
    }
    out[0] = cp;
    return 1;
}

uint32_t Fold(uint32_t cp) {
    if (cp >= 'A' && cp <= 'Z') return cp + 0x20;
    if (cp < 0x80 || cp > 0x10427) return cp;
    const ApfsFold* end = kApfsFolds + kApfsFoldCount;
    const ApfsFold* f = std::lower_bound(kApfsFolds, end, cp, [](const ApfsFold& x, uint32_t c) { return x.cp < c; });
    return f != end && f->cp == cp ? f->to : cp;
}

} // namespace

api::status_t ApfsNameHash(const uint8_t* name, uint64_t length, bool caseSensitive, uint32_t* crc) {
    for (uint64_t at = 0; at < length;) {
        uint32_t cp = 0, used = 0;
        if (!DecodeUtf8(name + at, length - at, &cp, &used)) return api::ERR_INVALIDVALUE;
        at += used;
        uint32_t out[4];
        const uint32_t n = Decompose(cp, out);
        if (!caseSensitive) {
            if (cp == 0x1FC2) out[2] = 0x03B9;
            else if (cp == 0x03D1) out[0] = 0x03B8;
            else out[0] = Fold(out[0]);
        }
        uint8_t bytes[16];
        for (uint32_t i = 0; i < n; ++i)
            for (int k = 0; k < 4; ++k) bytes[4 * i + k] = uint8_t(out[i] >> (8 * k));
        *crc = Crc32c(*crc, bytes, 4ull * n);
    }
    return api::OK;
}

uint32_t ApfsNameHash22(const uint8_t* name, uint64_t length, bool caseSensitive, bool* ok) {
    uint32_t crc = 0xFFFFFFFF;
    const bool good = ApfsNameHash(name, length, caseSensitive, &crc) == api::OK;
    if (ok) *ok = good;
    return good ? crc & 0x3FFFFF : 0;
}

} // namespace VORN::apfs
