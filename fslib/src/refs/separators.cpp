// Separator keys of index nodes and the widening of range index keys.
#include <algorithm>
#include <cstring>
#include "api/byteorder.h"
#include "fslib/refskeyroutines.h"
#include "fslib/refskeys.h"
#include "fslib/refsschema.h"
#include "fslib/refsstatus.h"

namespace VORN {

namespace {

constexpr uint32_t kSeparatorValue = 40;

uint64_t Field(RefsKey k, uint32_t at, uint32_t width) { return RefsKeyField(k.data, k.length, at, width); }

uint16_t Unit(RefsKey k, uint32_t h, uint32_t i) { return static_cast<uint16_t>(Field(k, h + 2 * i, 2)); }

// Without a table, units compare by their plain value.
uint16_t Up(const uint16_t* table, uint32_t c) { return table ? table[c & 0xFFFF] : static_cast<uint16_t>(c); }

// A key of `length` bytes in the buffer, the first `copy` of them from src
// (zeros past src's end).
api::status_t Start(CmsRowBuffer* out, uint32_t length, RefsKey src, uint32_t copy) {
    // The buffer is zeroed before the copy because callers often copy less than the key's length
    // and fill in the rest themselves.
    if (api::status_t st = out->Allocate(length, kSeparatorValue, 0, 0)) return st;
    std::memset(out->Key(), 0, length);
    if (const uint32_t n = std::min({copy, src.length, length})) std::memcpy(out->Key(), src.data, n);
    return api::OK;
}

// (start + length - 1, 1) of the left range. An empty left range (only a
// damaged key has one) counts as one cluster, so the separator never sorts
// below the left key.
api::status_t RangeSeparator(CmsRowBuffer* out, RefsKey left, uint32_t lengthWidth) {
    // A left range of (100, 8) gives (107, 1); an empty one at 100 gives (100, 1).
    const uint64_t length = std::max<uint64_t>(Field(left, 8, lengthWidth), 1);
    if (api::status_t st = Start(out, 16, left, 0)) return st;
    api::PutLe64(out->Key(), Field(left, 0, 8) + length - 1);
    api::PutLe64(out->Key() + 8, 1);
    return api::OK;
}

// The shortest name separator (names after a header of h bytes of the left key).
api::status_t NameSeparator(const uint16_t* up, CmsRowBuffer* out, RefsKey a, RefsKey b, uint32_t h) {
    const uint32_t na = a.length > h ? (a.length - h) / 2 : 0;
    // Bounded by the shorter key, so the comparison reads no unit past the end of either name.
    const uint32_t shorter = std::min(a.length, b.length), walk = shorter > h ? (shorter - h) / 2 : 0;
    uint32_t n = 0;
    while (n < walk && Up(up, Unit(a, h, n)) == Up(up, Unit(b, h, n))) ++n;
    uint32_t units = na, last = 0;
    bool raise = false;
    // When one name is a prefix of the other no unit differs, and the left name is used whole:
    // "apple" before "apples" stays "apple".
    if (n < walk) {
        const int x = Up(up, Unit(a, h, n)), y = Up(up, Unit(b, h, n));
        const uint32_t an = Unit(a, h, n);
        // Upcasing does not keep the order of units, so the raised one is checked against both
        // sides: the unit after 0x60 is 'a', which a usual table turns into 'A', below 0x60.
        if (y - x >= 2 && an < 0xFFFF && Up(up, an + 1) > x && Up(up, an + 1) < y) {
            units = n + 1, last = an + 1, raise = true;
        } else if (na >= n + 2) {
            const uint32_t next = Unit(a, h, n + 1);
            // Unit n is kept and already sorts below the right name, so raising the unit after it
            // cannot reach the right key.
            if (next != 0xFFFF && Up(up, next) < Up(up, next + 1)) units = n + 2, last = next + 1, raise = true;
        }
    }
    if (api::status_t st = Start(out, h + 2 * units, a, h + 2 * units)) return st;
    if (raise) api::PutLe16(out->Key() + h + 2 * (units - 1), static_cast<uint16_t>(last));
    return api::OK;
}

} // namespace

api::status_t RefsSeparatorCopyLeft(CmsTransactionCore*, const uint8_t*, CmsRowBuffer* out, RefsKey left, RefsKey) {
    return Start(out, left.length, left, left.length);
}

api::status_t RefsSeparatorRange(CmsTransactionCore*, const uint8_t*, CmsRowBuffer* out, RefsKey left, RefsKey) {
    return RangeSeparator(out, left, 8);
}

// A 12-byte key holds its length in 4 bytes; the separator is still 16 bytes with an 8-byte
// length.
api::status_t RefsSeparatorExtent(CmsTransactionCore*, const uint8_t*, CmsRowBuffer* out, RefsKey left, RefsKey) {
    return RangeSeparator(out, left, left.length == 12 ? 4 : 8);
}

api::status_t RefsSeparatorName(CmsTransactionCore* tr, const uint8_t*, CmsRowBuffer* out, RefsKey left,
                                RefsKey right) {
    return NameSeparator(tr->Upcase(), out, left, right, 0);
}

// The key starts with a 16-bit number, then 16-bit flags, then the name at byte 4. Raw names are
// copied whole, equal numbers leave the choice to the names, and different numbers need only a
// 6-byte key.
api::status_t RefsSeparatorEntry(CmsTransactionCore* tr, const uint8_t*, CmsRowBuffer* out, RefsKey left,
                                 RefsKey right) {
    if (Field(left, 2, 2) & REFS_NAME_RAW) return Start(out, left.length, left, left.length);
    const uint32_t at = static_cast<uint32_t>(Field(left, 0, 2)), bt = static_cast<uint32_t>(Field(right, 0, 2));
    if (at == bt) return NameSeparator(tr->Upcase(), out, left, right, 4);
    if (api::status_t st = Start(out, 6, left, 0)) return st;
    // Numbers 3 and 7 give 4; 3 and 4 leave no room between them, so 3 stays and the 0xFFFF name
    // unit places the key late among its names.
    api::PutLe16(out->Key(), static_cast<uint16_t>(at + 1 < bt ? at + 1 : at));
    api::PutLe16(out->Key() + 4, 0xFFFF);
    return api::OK;
}

// Takes the 8-byte prefix off both keys, lets the routines of the schema's own key type build the
// separator, and puts the left prefix back in front.
api::status_t RefsSeparatorPrefixed(CmsTransactionCore* tr, const uint8_t* schema, CmsRowBuffer* out, RefsKey left,
                                    RefsKey right) {
    const CmsKeyRoutines* own = schema ? RefsKeyRoutinesFor(RefsSchemaKeyType(schema)) : nullptr;
    // Routines that are themselves the prefixed ones are refused, since calling them would lead
    // back here without end.
    if (!own || !own->MakeSeparator || own == RefsKeyRoutinesFor(REFS_KEY_PREFIXED)) return REFS_UNSUCCESSFUL;
    // A key of 8 bytes or fewer becomes an empty one, as the subtraction would otherwise wrap.
    auto strip = [](RefsKey k) { return k.length > 8 ? RefsKey{k.length - 8, k.data + 8} : RefsKey{0, k.data}; };
    CmsRowBuffer scratch(tr->MemoryManager());
    if (api::status_t st = own->MakeSeparator(tr, schema, &scratch, strip(left), strip(right))) return st;
    const uint32_t inner = scratch.View().keyLength;
    if (api::status_t st = Start(out, 8 + inner, left, 8)) return st;
    if (inner) std::memcpy(out->Key() + 8, scratch.Key(), inner);
    return api::OK;
}

api::status_t RefsSeparatorNone(CmsTransactionCore*, const uint8_t*, CmsRowBuffer*, RefsKey, RefsKey) {
    return REFS_UNSUCCESSFUL;
}

namespace {

// Raises an index key so that it reaches the last cluster of a new range. An index key of (107, 1)
// and a new range (104, 10) give (113, 1) and true; (100, 4) ends at 103 and changes nothing.
bool Cover(CmsRowBuffer* out, const CmsRow& index, RefsKey key, uint32_t lengthWidth) {
    const uint64_t start = Field(key, 0, 8), length = Field(key, 8, lengthWidth);
    // An empty new range covers nothing; a damaged index key is left alone.
    if (!length || index.keyLength < 8) return false;
    // The end saturates: a range of 10 starting 2 below the maximum ends at the maximum instead of
    // wrapping to a small number.
    const uint64_t last = length - 1 > UINT64_MAX - start ? UINT64_MAX : start + length - 1;
    if (last <= api::GetLe64(index.key)) return false;
    // The whole index row is taken over first, so only the leading 8 bytes of its key differ
    // afterwards.
    if (out->SetRow(index) != api::OK) return false;
    api::PutLe64(out->Key(), last);
    return true;
}

} // namespace

bool RefsCoverRange(const uint8_t*, CmsRowBuffer* out, const CmsRow& index, RefsKey key) {
    return Cover(out, index, key, 8);
}

bool RefsCoverExtent(const uint8_t*, CmsRowBuffer* out, const CmsRow& index, RefsKey key) {
    return Cover(out, index, key, key.length == 12 ? 4 : 8);
}

} // namespace VORN
