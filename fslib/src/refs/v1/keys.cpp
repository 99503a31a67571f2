// The routines of the v1 key types 1 to 9.
#include <algorithm>
#include <cstring>
#include "api/byteorder.h"
#include "fslib/refs1keys.h"
#include "fslib/refs1trctx.h"
#include "fslib/refsstatus.h"

namespace VORN {

namespace {

// Little-endian integers of a key that may be shorter than its layout: the
// missing bytes read as zeros.
uint64_t Le(CmsKey1 k, uint32_t at, uint32_t width) {
    uint64_t v = 0;
    // The bound is checked for each byte, so a key that ends in the middle of a field still gives
    // its low bytes: a 2-byte key 34 12 read with width 8 gives 0x1234.
    for (uint32_t i = 0; i < width; ++i)
        if (at + i < k.length) v |= uint64_t{k.data[at + i]} << (8 * i);
    return v;
}

// The sign is that of a against b; the compares below pass the search key first, so a negative
// result places the search key before the row. A plain difference would wrap for unsigned values.
int Cmp(uint64_t a, uint64_t b) { return a < b ? -1 : a > b ? 1 : 0; }

CmsKey1 Tail(CmsKey1 k, uint32_t from) {
    // Clamping keeps the length from wrapping below zero: a 5-byte key cut at 8 becomes an empty
    // key that points at its own end.
    const uint32_t cut = std::min(from, k.length);
    return {k.length - cut, k.data + cut};
}

const uint16_t* Upcase(CmsTransactionCore1* ctx) { return ctx->volume->upcase; }

api::status_t CopyKey(CmsRowBuffer* out, CmsKey1 a) {
    if (api::status_t st = out->Allocate(a.length, 0, 0, 0)) return st;
    if (a.length) std::memcpy(out->Key(), a.data, a.length);
    return api::OK;
}

// The left key itself is the separator, so the right key is not needed.
api::status_t SeparatorCopy(CmsTransactionCore1*, const CmsSchemaDesc1*, CmsRowBuffer* out, CmsKey1 a, CmsKey1) {
    return CopyKey(out, a);
}

// False with an OK status means the row stays as it is; RaiseRange is the one routine here that
// can answer true.
bool NoRaise(CmsTransactionCore1*, CmsRowBuffer*, const CmsRow&, CmsKey1, api::status_t* st) {
    *st = api::OK;
    return false;
}

template <uint32_t N>
bool AtLeast(CmsKey1 k) {
    return k.length >= N;
}

bool Always(CmsKey1) { return true; }

int CompareU64(CmsTransactionCore1*, const CmsSearchContext1* s, CmsKey1 r) { return Cmp(Le(s->key, 0, 8), Le(r, 0, 8)); }
int CompareU32(CmsTransactionCore1*, const CmsSearchContext1* s, CmsKey1 r) { return Cmp(Le(s->key, 0, 4), Le(r, 0, 4)); }

// Only the search key's start takes part: inside the row's range is equal.
int CompareRange(CmsTransactionCore1*, const CmsSearchContext1* s, CmsKey1 r) {
    const uint64_t x = Le(s->key, 0, 8), first = Le(r, 0, 8), count = Le(r, 8, 8);
    // The order matters: once x is known to be at or above first, the difference cannot wrap,
    // while first + count could. For a row of first 100 and count 10, 99 gives -1, 109 gives 0 and
    // 110 gives 1. A row with count 0 matches nothing.
    if (x < first) return -1;
    return x - first >= count ? 1 : 0;
}

api::status_t SeparatorRange(CmsTransactionCore1*, const CmsSchemaDesc1*, CmsRowBuffer* out, CmsKey1 a, CmsKey1) {
    if (api::status_t st = out->Allocate(16, 0, 0, 0)) return st;
    // The separator is a range of one number, the last one in the left key: first 100 and count 10
    // become first 109 and count 1. A search for 109 then compares equal to it and one for 110
    // compares greater.
    api::PutLe64(out->Key(), Le(a, 0, 8) + Le(a, 8, 8) - 1);
    api::PutLe64(out->Key() + 8, 1);
    return api::OK;
}

// Moves the start of a range row up to the last number of the key. A row {109, 1} and a key {110,
// 5} give {114, 1}, the count being kept. True means that out holds the changed row; false means
// either no change or a failed copy, so the caller has to look at st as well.
bool RaiseRange(CmsTransactionCore1*, CmsRowBuffer* out, const CmsRow& row, CmsKey1 key, api::status_t* st) {
    *st = api::OK;
    const uint64_t last = Le(key, 0, 8) + Le(key, 8, 8) - 1;
    const CmsKey1 rk{row.keyLength, row.key};
    // The length test also guarantees that the 8 bytes overwritten below lie inside the copied
    // key.
    if (row.keyLength < 8 || Le(rk, 0, 8) >= last) return false;
    if ((*st = out->SetRow(row)) != api::OK) return false;
    api::PutLe64(out->Key(), last);
    return true;
}

int CompareU16U64(CmsTransactionCore1*, const CmsSearchContext1* s, CmsKey1 r) {
    // The 16-bit field at the end of the key outranks the 64-bit one at its start; bytes 8 to 13
    // take no part in the order.
    if (int c = Cmp(Le(s->key, 14, 2), Le(r, 14, 2))) return c;
    return Cmp(Le(s->key, 0, 8), Le(r, 0, 8));
}

int CompareName(CmsTransactionCore1* ctx, const CmsSearchContext1* s, CmsKey1 r) {
    return RefsCompareNames1(Upcase(ctx), s->key.data, s->key.length, r.data, r.length,
                             s->flags & REFS1_SEARCH_IGNORE_CASE);
}

api::status_t SeparatorName(CmsTransactionCore1* ctx, const CmsSchemaDesc1*, CmsRowBuffer* out, CmsKey1 a, CmsKey1 b) {
    return RefsNameSeparator1(Upcase(ctx), out, a, b, 0);
}

int ComparePair(CmsTransactionCore1*, const CmsSearchContext1* s, CmsKey1 r) {
    if (int c = Cmp(Le(s->key, 0, 8), Le(r, 0, 8))) return c;
    return Cmp(Le(s->key, 8, 8), Le(r, 8, 8));
}

// The stripped keys compare by the schema's own type through a nested
// search context; equal ones by their chunk offset.
int CompareChunked(CmsTransactionCore1* ctx, const CmsSearchContext1* s, CmsKey1 r) {
    const CmsKeyRoutines1* own = RefsKeyRoutines1(s->schema->keyType);
    // A schema whose own type is the chunked one would lead straight back into this function. A
    // compare can only return an order, so the failure goes into compareFailure and the -1 beside
    // it says nothing about the keys.
    if (!own || s->schema->keyType == REFS1_KEY_CHUNKED) {
        ctx->compareFailure = REFS_INVALID_PARAMETER;
        return -1;
    }
    // The inner compare takes its search key from a context, so the key without its 8-byte head
    // needs one of its own. It has to be popped again before returning, whatever the result.
    CmsSearchContext1* nested = ctx->PushRaw(s->owner, Tail(s->key, 8), s->schema, own, s->flags);
    if (!nested) {
        ctx->compareFailure = REFS1_STACK_FULL;
        return -1;
    }
    const int c = own->Compare(ctx, nested, Tail(r, 8));
    ctx->PopSearchContext();
    // The chunk offset is bytes 4 to 7 of the head; bytes 0 to 3 are not compared.
    return c ? c : Cmp(Le(s->key, 4, 4), Le(r, 4, 4));
}

api::status_t SeparatorChunked(CmsTransactionCore1* ctx, const CmsSchemaDesc1* schema, CmsRowBuffer* out, CmsKey1 a,
                               CmsKey1 b) {
    const CmsKeyRoutines1* own = schema ? RefsKeyRoutines1(schema->keyType) : nullptr;
    if (!own || schema->keyType == REFS1_KEY_CHUNKED) return REFS_INVALID_PARAMETER;
    // The inner separator is first built in out itself, which is why it must be copied aside
    // before out is allocated again with room for the head.
    if (api::status_t st = own->MakeSeparator(ctx, schema, out, Tail(a, 8), Tail(b, 8))) return st;
    // A head always takes 8 bytes; a left key too short for one reads as
    // padded with zeros, as the compare reads it.
    const uint32_t inner = out->View().keyLength, head = 8, have = std::min(a.length, head);
    // Move the stripped separator behind a copy of A's head.
    uint8_t stack[256];
    uint8_t* copy = inner <= sizeof(stack) ? stack : static_cast<uint8_t*>(ctx->volume->memMgr->Alloc(inner, 0));
    if (!copy) return api::ERR_NOMEMORY;
    if (inner) std::memcpy(copy, out->Key(), inner);
    // A failure here is not returned at once, because a copy taken from the heap must still be
    // freed below.
    api::status_t st = out->Allocate(head + inner, 0, 0, 0);
    if (!st) {
        std::memset(out->Key(), 0, head);
        if (have) std::memcpy(out->Key(), a.data, have);
        if (inner) std::memcpy(out->Key() + head, copy, inner);
    }
    if (copy != stack) ctx->volume->memMgr->Free(copy);
    return st;
}

// a, then b; equal pairs are equal only when c and d of both keys are 0.
int CompareQuad(CmsTransactionCore1*, const CmsSearchContext1* s, CmsKey1 r) {
    if (int c = Cmp(Le(s->key, 0, 8), Le(r, 0, 8))) return c;
    if (int c = Cmp(Le(s->key, 8, 8), Le(r, 8, 8))) return c;
    const bool zero = !Le(s->key, 16, 8) && !Le(s->key, 24, 8) && !Le(r, 16, 8) && !Le(r, 24, 8);
    // The -1 does not depend on which key is the search key, so for such pairs swapping the two
    // does not flip the sign.
    return zero ? 0 : -1;
}

int CompareRaw(CmsKey1 s, CmsKey1 r) {
    const uint32_t n = std::min(s.length, r.length);
    uint32_t i = 0;
    // Whole groups of four bytes compare as little-endian numbers, which is not byte order: 01 00
    // 00 00 is 1 and sorts before 00 01 00 00, which is 256. The remaining bytes compare singly,
    // and on a tie the shorter key comes first.
    for (; i + 4 <= n; i += 4)
        if (int c = Cmp(api::GetLe32(s.data + i), api::GetLe32(r.data + i))) return c;
    for (; i < n; ++i)
        if (int c = Cmp(s.data[i], r.data[i])) return c;
    return Cmp(s.length, r.length);
}

constexpr uint16_t kEntryRawOrder = 0x8000;

int CompareEntry(CmsTransactionCore1* ctx, const CmsSearchContext1* s, CmsKey1 r) {
    const bool ignoreCase = s->flags & REFS1_SEARCH_IGNORE_CASE;
    // A bare search key is the name alone, without the 4-byte head, so the row's head is skipped
    // and its first field is not compared.
    if (s->flags & REFS1_SEARCH_BARE_NAME) {
        const CmsKey1 rn = Tail(r, 4);
        return RefsCompareNames1(Upcase(ctx), s->key.data, s->key.length, rn.data, rn.length, ignoreCase);
    }
    if (int c = Cmp(Le(s->key, 0, 2), Le(r, 0, 2))) return c;
    const CmsKey1 sn = Tail(s->key, 4), rn = Tail(r, 4);
    // The row's flag picks the order; the same bit in the search key is ignored.
    if (Le(r, 2, 2) & kEntryRawOrder) return CompareRaw(sn, rn);
    return RefsCompareNames1(Upcase(ctx), sn.data, sn.length, rn.data, rn.length, ignoreCase);
}

api::status_t SeparatorEntry(CmsTransactionCore1* ctx, const CmsSchemaDesc1*, CmsRowBuffer* out, CmsKey1 a, CmsKey1 b) {
    if (Le(a, 2, 2) & kEntryRawOrder) return CopyKey(out, a);
    const uint16_t ka = static_cast<uint16_t>(Le(a, 0, 2)), kb = static_cast<uint16_t>(Le(b, 0, 2));
    if (ka == kb) return RefsNameSeparator1(Upcase(ctx), out, a, b, 4);
    if (api::status_t st = out->Allocate(6, 0, 0, 0)) return st;
    // With a gap between the first fields the separator takes the next value: 1 and 3 give 2.
    // Without one, as for 1 and 2, it stays at 1 and relies on the name 0xFFFF sorting after the
    // left key's name. The sum is wider than 16 bits, so 0xFFFF does not wrap to 0.
    api::PutLe16(out->Key(), ka + 1u < kb ? static_cast<uint16_t>(ka + 1) : ka);
    // A zero here leaves the raw-order bit clear, so searches compare this separator by name.
    api::PutLe16(out->Key() + 2, 0);
    api::PutLe16(out->Key() + 4, 0xFFFF);
    return api::OK;
}

// The position in the table is the key type, so the rows must not be reordered; row 0 only fills
// the unused number. Each row holds compare, separator, raise and the key length check.
const CmsKeyRoutines1 kRoutines[10] = {
    {nullptr, nullptr, nullptr, nullptr},
    {CompareU64, SeparatorCopy, NoRaise, AtLeast<8>},
    {CompareU32, SeparatorCopy, NoRaise, AtLeast<4>},
    {CompareRange, SeparatorRange, RaiseRange, AtLeast<16>},
    {CompareU16U64, SeparatorCopy, NoRaise, AtLeast<16>},
    {CompareName, SeparatorName, NoRaise, Always},
    {ComparePair, SeparatorCopy, NoRaise, AtLeast<16>},
    {CompareChunked, SeparatorChunked, NoRaise, AtLeast<8>},
    {CompareQuad, SeparatorCopy, NoRaise, AtLeast<32>},
    {CompareEntry, SeparatorEntry, NoRaise, Always},
};

} // namespace

// Types out of range give null, which the chunked routines test before use. The result points into
// the constant table and is not to be freed.
const CmsKeyRoutines1* RefsKeyRoutines1(uint32_t keyType) {
    return keyType >= REFS1_KEY_U64 && keyType <= REFS1_KEY_ENTRY ? &kRoutines[keyType] : nullptr;
}

} // namespace VORN
