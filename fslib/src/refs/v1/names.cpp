// Name order of v1 name keys and the separator between two names.
#include <algorithm>
#include <cstring>
#include "api/byteorder.h"
#include "fslib/refs1keys.h"

namespace VORN {

namespace {

uint16_t Unit(const uint8_t* name, uint32_t i) { return api::GetLe16(name + 2 * i); }

} // namespace

// Upcased units decide first, then length, and raw units only break a tie, so names differing in
// case alone sort together yet stay distinct unless ignoreCase is set. With a table folding a to
// A, "a" against "A" gives 1 (0x61 over 0x41), or 0 with ignoreCase.
int RefsCompareNames1(const uint16_t* up, const uint8_t* s, uint32_t sBytes, const uint8_t* r, uint32_t rBytes,
                      bool ignoreCase) {
    const uint32_t sn = sBytes / 2, rn = rBytes / 2, n = std::min(sn, rn);
    for (uint32_t i = 0; i < n; ++i) {
        const uint16_t a = up[Unit(s, i)], b = up[Unit(r, i)];
        if (a != b) return a < b ? -1 : 1;
    }
    if (sn != rn) return sn < rn ? -1 : 1;
    if (ignoreCase) return 0;
    for (uint32_t i = 0; i < n; ++i) {
        const uint16_t a = Unit(s, i), b = Unit(r, i);
        if (a != b) return a < b ? -1 : 1;
    }
    return 0;
}

// Leaves in out a key not below A and, when A's upcased name sorts before B's, below B; the first
// `head` bytes are copied from A uncompared.
api::status_t RefsNameSeparator1(const uint16_t* up, CmsRowBuffer* out, CmsKey1 a, CmsKey1 b, uint32_t head) {
    const uint8_t* an = a.data + std::min(head, a.length);
    const uint8_t* bn = b.data + std::min(head, b.length);
    const uint32_t na = (a.length - std::min(head, a.length)) / 2, nb = (b.length - std::min(head, b.length)) / 2;
    uint32_t p = 0;
    while (p < na && p < nb && up[Unit(an, p)] == up[Unit(bn, p)]) ++p;
    auto copyA = [&]() -> api::status_t {
        if (api::status_t st = out->Allocate(a.length, 0, 0, 0)) return st;
        if (a.length) std::memcpy(out->Key(), a.data, a.length);
        return api::OK;
    };
    // A's head and its first `units` units, then one more unit.
    auto build = [&](uint32_t units, uint16_t last) -> api::status_t {
        const uint32_t bytes = std::min(head, a.length) + 2 * units;
        if (api::status_t st = out->Allocate(bytes + 2, 0, 0, 0)) return st;
        if (bytes) std::memcpy(out->Key(), a.data, bytes);
        api::PutLe16(out->Key() + bytes, last);
        return api::OK;
    };
    // A is a prefix of B (or B of A: a misordered pair keeps A).
    if (p == na || p == nb) return copyA();
    const uint16_t ap = Unit(an, p), a1 = static_cast<uint16_t>(ap + 1);
    const uint32_t ua = up[ap], ub = up[Unit(bn, p)];
    // "AC" and "AF" part at p = 1 with 0x43 and 0x46, so "AD" fits. The upcased a1 is tested
    // because folding can move the raw successor out of the gap.
    if (ub >= ua + 2 && ua < up[a1] && up[a1] < ub) return build(p, a1);
    // With no gap at p the next unit is raised instead: "ACE" and "AD" give "ACF", still below
    // "AD" because C against D decides first.
    if (na >= p + 2) {
        const uint16_t next = Unit(an, p + 1), n1 = static_cast<uint16_t>(next + 1);
        if (next != 0xFFFF && up[n1] > up[next]) return build(p + 1, n1);
    }
    return copyA();
}

} // namespace VORN
