// Comparison and length checks of every key type, and the table of routine
// sets. Keys come from disk: every field is read within the key's length.
#include <algorithm>
#include <cstring>
#include "fslib/refskeyroutines.h"
#include "fslib/refskeys.h"
#include "fslib/refsschema.h"
#include "fslib/refsstatus.h"

namespace VORN {

// Separator and index-key builders (separators.cpp).
api::status_t RefsSeparatorCopyLeft(CmsTransactionCore*, const uint8_t*, CmsRowBuffer*, RefsKey, RefsKey);
api::status_t RefsSeparatorRange(CmsTransactionCore*, const uint8_t*, CmsRowBuffer*, RefsKey, RefsKey);
api::status_t RefsSeparatorExtent(CmsTransactionCore*, const uint8_t*, CmsRowBuffer*, RefsKey, RefsKey);
api::status_t RefsSeparatorName(CmsTransactionCore*, const uint8_t*, CmsRowBuffer*, RefsKey, RefsKey);
api::status_t RefsSeparatorEntry(CmsTransactionCore*, const uint8_t*, CmsRowBuffer*, RefsKey, RefsKey);
api::status_t RefsSeparatorPrefixed(CmsTransactionCore*, const uint8_t*, CmsRowBuffer*, RefsKey, RefsKey);
api::status_t RefsSeparatorNone(CmsTransactionCore*, const uint8_t*, CmsRowBuffer*, RefsKey, RefsKey);
bool RefsCoverRange(const uint8_t*, CmsRowBuffer*, const CmsRow&, RefsKey);
bool RefsCoverExtent(const uint8_t*, CmsRowBuffer*, const CmsRow&, RefsKey);

namespace {

uint32_t Field(RefsKey k, uint32_t at, uint32_t width) {
    return static_cast<uint32_t>(RefsKeyField(k.data, k.length, at, width));
}

uint16_t Unit(const uint8_t* p, uint32_t i) { return static_cast<uint16_t>(p[2 * i] | p[2 * i + 1] << 8); }

uint16_t Up(const uint16_t* table, uint16_t c) { return table ? table[c] : c; }

// The key past its first `skip` bytes (empty when shorter).
RefsKey After(RefsKey k, uint32_t skip) {
    return k.length > skip ? RefsKey{k.length - skip, k.data + skip} : RefsKey{0, k.data};
}

template <uint32_t Type>
int CompareFixed(CmsTransactionCore*, const CmsSearchContext* s, RefsKey row) {
    return RefsCompareFixedKeys(Type, s->key.data, s->key.length, row.data, row.length);
}

int CompareName(CmsTransactionCore* tr, const CmsSearchContext* s, RefsKey row) {
    return RefsCompareNames(tr->Upcase(), s->key.data, s->key.length, row.data, row.length, s->flags);
}

// Raw-byte names: u32 little-endian words, then the bytes left, then the length.
int CompareRaw(RefsKey a, RefsKey b) {
    const uint32_t common = std::min(a.length, b.length), words = common / 4;
    for (uint32_t i = 0; i < words; ++i) {
        const uint32_t x = Field(a, 4 * i, 4), y = Field(b, 4 * i, 4);
        if (x != y) return x < y ? -1 : 1;
    }
    for (uint32_t i = 4 * words; i < common; ++i)
        if (a.data[i] != b.data[i]) return a.data[i] < b.data[i] ? -1 : 1;
    if (a.length == b.length) return 0;
    return a.length > b.length ? 1 : -1;
}

// A u16 field of the key header, read in line: entry keys are compared at
// every step of a directory search. Bytes past the key read as zero.
uint32_t Field16(RefsKey k, uint32_t at) {
    if (k.length >= at + 2) return Unit(k.data + at, 0);
    return k.length > at ? k.data[at] : 0;
}

int CompareEntry(CmsTransactionCore* tr, const CmsSearchContext* s, RefsKey row) {
    const RefsKey rowName = After(row, 4);
    if (s->flags & REFS_SEARCH_BARE_NAME)
        return RefsCompareNames(tr->Upcase(), s->key.data, s->key.length, rowName.data, rowName.length, s->flags);
    const uint32_t st = Field16(s->key, 0), rt = Field16(row, 0);
    if ((s->flags & REFS_SEARCH_ANY_TYPE_FIRST) && st == 0xFFFF) return -1;
    if (st != rt) return st < rt ? -1 : 1;
    const RefsKey searchName = After(s->key, 4);
    if (Field16(row, 2) & REFS_NAME_RAW) return CompareRaw(searchName, rowName);
    return RefsCompareNames(tr->Upcase(), searchName.data, searchName.length, rowName.data, rowName.length,
                            s->flags);
}

int ComparePrefixed(CmsTransactionCore* tr, const CmsSearchContext* s, RefsKey row);
int CompareItemList(CmsTransactionCore*, const CmsSearchContext* s, RefsKey row);

const CmsKeyRoutines kRoutines[14] = {
    {nullptr, nullptr, nullptr, nullptr},
    {CompareFixed<1>, RefsSeparatorCopyLeft, nullptr, [](RefsKey k) { return RefsCheckKeyLength(1, k.length); }},
    {CompareFixed<2>, RefsSeparatorCopyLeft, nullptr, [](RefsKey k) { return RefsCheckKeyLength(2, k.length); }},
    {CompareFixed<3>, RefsSeparatorRange, RefsCoverRange, [](RefsKey k) { return RefsCheckKeyLength(3, k.length); }},
    {CompareFixed<4>, RefsSeparatorCopyLeft, nullptr, [](RefsKey k) { return RefsCheckKeyLength(4, k.length); }},
    {CompareName, RefsSeparatorName, nullptr, [](RefsKey) { return true; }},
    {CompareFixed<6>, RefsSeparatorCopyLeft, nullptr, [](RefsKey k) { return RefsCheckKeyLength(6, k.length); }},
    {ComparePrefixed, RefsSeparatorPrefixed, nullptr, [](RefsKey k) { return k.length >= 8; }},
    {CompareFixed<8>, RefsSeparatorCopyLeft, nullptr, [](RefsKey k) { return RefsCheckKeyLength(8, k.length); }},
    {CompareEntry, RefsSeparatorEntry, nullptr, [](RefsKey) { return true; }},
    {CompareFixed<10>, RefsSeparatorCopyLeft, nullptr, [](RefsKey k) { return RefsCheckKeyLength(10, k.length); }},
    {CompareFixed<11>, RefsSeparatorExtent, RefsCoverExtent,
     [](RefsKey k) { return RefsCheckKeyLength(11, k.length); }},
    {CompareFixed<0x1001>, RefsSeparatorCopyLeft, nullptr,
     [](RefsKey k) { return RefsCheckKeyLength(0x1001, k.length); }},
    {CompareItemList, RefsSeparatorNone, nullptr, [](RefsKey k) { return k.length >= 24; }},
};

// Item i of an item-list key: false when its directory entry or its data
// (at least 12 bytes) does not lie inside the key.
bool Item(RefsKey k, uint32_t i, RefsKey* item) {
    const uint64_t entry = uint64_t{Field(k, 4, 4)} + 8ull * i;
    if (entry + 8 > k.length) return false;
    const uint32_t at = Field(k, static_cast<uint32_t>(entry), 4);
    const uint32_t length = Field(k, static_cast<uint32_t>(entry) + 4, 4);
    if (length < 12 || uint64_t{at} + length > k.length) return false;
    *item = {length, k.data + at};
    return true;
}

int CompareItemList(CmsTransactionCore*, const CmsSearchContext* s, RefsKey row) {
    if (s->key.length < 8 || row.length < 8) return 0;
    const uint32_t sc = Field(s->key, 0, 4), rc = Field(row, 0, 4);
    for (uint32_t i = 0; i < std::min(sc, rc); ++i) {
        RefsKey a, b;
        if (!Item(s->key, i, &a) || !Item(row, i, &b)) return 0;
        const uint32_t x = Field(a, 0, 4), y = Field(b, 0, 4);
        if (x != y) return x < y ? -1 : 1;
        if (a.length != b.length) return a.length < b.length ? -1 : 1;
        for (uint32_t j = 12; j < a.length; ++j)
            if (a.data[j] != b.data[j]) return a.data[j] < b.data[j] ? -1 : 1;
    }
    if (sc == rc) return 0;
    return sc < rc ? -1 : 1;
}

// The table's own key type applied past both headers, then the u32 at 4 of
// the headers. The inner search context lives on the stack of the same
// transaction, as long as this compare.
int ComparePrefixed(CmsTransactionCore* tr, const CmsSearchContext* s, RefsKey row) {
    const CmsKeyRoutines* own = s->schema ? RefsKeyRoutinesFor(RefsSchemaKeyType(s->schema)) : nullptr;
    // A descriptor from disk may name the prefixed type itself: no nesting.
    if (!own || !own->Compare || own == &kRoutines[REFS_KEY_PREFIXED]) return 0;
    CmsSearchContext local{};
    CmsSearchContext* inner = tr->PushSearchContext(After(s->key, 8), s->schema, s->data, 0);
    CmsSearchContext* use = inner ? inner : &local;
    if (!inner) local = {After(s->key, 8), s->schema, s->data, own, s->flags};
    use->routines = own;
    use->flags = s->flags;
    int r = own->Compare(tr, use, After(row, 8));
    if (inner) tr->PopSearchContext();
    if (r == 0) {
        const uint32_t x = Field(s->key, 4, 4), y = Field(row, 4, 4);
        if (x != y) r = x < y ? -1 : 1;
    }
    return r;
}

} // namespace

int RefsCompareNames(const uint16_t* upcase, const uint8_t* a, uint32_t aBytes, const uint8_t* b, uint32_t bBytes,
                     uint32_t flags) {
    const uint32_t na = aBytes / 2, nb = bBytes / 2, n = std::min(na, nb);
    // One pass: equal stored units need no upcasing, and the first pair that
    // differs only in case is kept for the tie-break.
    int tie = 0;
    uint32_t i = 0;
    for (uint64_t x, y; i + 4 <= n; i += 4) { // an equal prefix four units at a time
        std::memcpy(&x, a + 2 * i, 8);
        std::memcpy(&y, b + 2 * i, 8);
        if (x != y) break;
    }
    for (; i < n; ++i) {
        const uint16_t p = Unit(a, i), q = Unit(b, i);
        if (p == q) continue;
        const uint16_t x = Up(upcase, p), y = Up(upcase, q);
        if (x != y) return x < y ? -1 : 1;
        if (!tie) tie = p < q ? -1 : 1;
    }
    if (na != nb) return na < nb ? -1 : 1;
    return flags & REFS_SEARCH_NO_TIE_BREAK ? 0 : tie;
}

const CmsKeyRoutines* RefsKeyRoutinesFor(uint32_t keyType) {
    if (keyType >= 1 && keyType <= 11) return &kRoutines[keyType];
    if (keyType == REFS_KEY_PAIR_ALT) return &kRoutines[12];
    if (keyType == REFS_KEY_ITEM_LIST) return &kRoutines[13];
    return nullptr;
}

const CmsKeyRoutines* RefsKeyRoutinesForSchema(const uint8_t* schema) {
    if (RefsSchemaFlags(schema) & REFS_SCHEMA_KEY_HEADER) return RefsKeyRoutinesFor(REFS_KEY_PREFIXED);
    return RefsKeyRoutinesFor(RefsSchemaKeyType(schema));
}

api::status_t RefsMatchKeyPair(const uint16_t* upcase, uint32_t flags, RefsKey s, RefsKey r) {
    const uint32_t st = Field(s, 0, 2), rt = Field(r, 0, 2);
    if ((flags & REFS_MATCH_ANY) && st == 0xFFFF) return api::OK;
    if (rt != st) {
        if ((flags & 3) == 1 ? rt > st : rt < st) return REFS_END_OF_WALK;
    }
    if ((flags & REFS_MATCH_ANY) && (Field(r, 2, 2) & REFS_NAME_RAW)) return api::OK;
    const RefsKey sn = After(s, 4), rn = After(r, 4);
    if (Field(s, 2, 2) & REFS_NAME_RAW)
        return sn.length == rn.length && std::equal(sn.data, sn.data + sn.length, rn.data) ? api::OK : REFS_SKIP_ROW;
    // Same upcased units and length; without ignore-case also the same units.
    if (sn.length / 2 != rn.length / 2) return REFS_SKIP_ROW;
    for (uint32_t i = 0; i < sn.length / 2; ++i) {
        const uint16_t x = Unit(sn.data, i), y = Unit(rn.data, i);
        if (Up(upcase, x) != Up(upcase, y)) return REFS_SKIP_ROW;
        if (!(flags & REFS_MATCH_IGNORE_CASE) && x != y) return REFS_SKIP_ROW;
    }
    return api::OK;
}

} // namespace VORN
