// The row filters of the table cursors.
#include <cstring>
#include "api/byteorder.h"
#include "fslib/refscursor.h"
#include "fslib/refskeyroutines.h"
#include "fslib/refskeys.h"
#include "fslib/refsstatus.h"

namespace VORN {

namespace {

// Drops the first 8 key bytes; a key of 8 bytes or fewer becomes empty.
RefsKey Strip8(RefsKey k) { return k.length > 8 ? RefsKey{k.length - 8, k.data + 8} : RefsKey{0, k.data}; }

} // namespace

// Accepts rows whose key equals the start key beyond the first 8 bytes. The first mismatch ends
// the walk, as does a key type without a comparison routine.
api::status_t CmsMetaCursor::Match(CmsTransactionCore* tr, const CmsRow& r) {
    const CmsKeyRoutines* set = RefsKeyRoutinesFor(keyType);
    if (!set || !set->Compare) return REFS_END_OF_WALK;
    // When no context can be pushed, a local one serves instead, and only a pushed one is popped
    // afterwards.
    CmsSearchContext* c = tr->PushSearchContext(Strip8(start), schema, table, 0);
    CmsSearchContext local{};
    CmsSearchContext* use = c ? c : &local;
    if (!c) local = {Strip8(start), schema, table, set, 0};
    use->routines = set;
    if (flags & REFS_CURSOR_OPTION_A) use->flags |= REFS_SEARCH_NO_TIE_BREAK;
    const int cmp = set->Compare(tr, use, Strip8({r.keyLength, r.key}));
    if (c) tr->PopSearchContext();
    return cmp == 0 ? api::OK : REFS_END_OF_WALK;
}

// Compares just the 4 key bytes at offset 4. A mismatch ends an upward walk, while other
// directions skip the row and go on.
api::status_t CmsMatchLongCursor::Match(CmsTransactionCore*, const CmsRow& r) {
    if (RefsKeyField(r.key, r.keyLength, 4, 4) == RefsKeyField(start.data, start.length, 4, 4)) return api::OK;
    return (flags & 3) == REFS_CURSOR_UP ? REFS_END_OF_WALK : REFS_SKIP_ROW;
}

CmsMatchKeyPairCursor::CmsMatchKeyPairCursor(api::IMemoryManager* mm, void* t, const uint8_t* s, RefsKey low,
                                             RefsKey high, bool optionA, bool optionB)
    : CmsTableCursor(mm) {
    table = t;
    schema = t ? s : nullptr;
    start = low;
    // The pair travels as one row, low as its key and high as its value. Only pointers are stored,
    // so both buffers must outlive their use by the cursor.
    row = {low.length, low.data, high.length, high.data};
    keyType = 9;
    if (optionA) flags |= REFS_CURSOR_OPTION_A;
    if (optionB) flags |= REFS_CURSOR_OPTION_B;
}

api::status_t CmsMatchKeyPairCursor::Match(CmsTransactionCore* tr, const CmsRow& r) {
    return RefsMatchKeyPair(tr->Upcase(), flags, start, {r.keyLength, r.key});
}

// Must succeed before the walk, since it provides the start key. Its first 8 bytes are zero, which
// Match takes as no restriction.
api::status_t CmsContainerCursor::Init() {
    keyBlock = static_cast<uint8_t*>(GetMemoryManager()->Alloc(16, api::MEM_ZERO));
    if (!keyBlock) return api::ERR_NOMEMORY;
    keyToFree = keyBlock;
    api::PutLe32(keyBlock + 12, 1);
    start = {16, keyBlock};
    flags |= REFS_CURSOR_OPTION_A;
    return api::OK;
}

CmsContainerCursor::~CmsContainerCursor() {
    if (keyToFree) GetMemoryManager()->Free(keyToFree);
}

// Rows are ordered by the 64-bit value at key byte 0, so the direction decides whether a mismatch
// is skipped or final. With start 5, row 7 ends an upward walk but is skipped on the way down.
api::status_t CmsContainerCursor::Match(CmsTransactionCore*, const CmsRow& r) {
    const uint64_t b = RefsKeyField(start.data, start.length, 0, 8), c = RefsKeyField(r.key, r.keyLength, 0, 8);
    const bool up = flags & REFS_CURSOR_UP;
    if (b == 0) return api::OK;
    if (c < b) return up ? REFS_SKIP_ROW : REFS_END_OF_WALK;
    if (c > b) return up ? REFS_END_OF_WALK : REFS_SKIP_ROW;
    // A nonzero field at byte 8 demands equality of the full key; with zero there, a matching
    // first field is enough.
    if (RefsKeyField(start.data, start.length, 8, 4) != 0) {
        const int cmp = RefsCompareFixedKeys(REFS_KEY_CONTAINER, start.data, start.length, r.key, r.keyLength);
        if (cmp < 0) return up ? REFS_END_OF_WALK : REFS_SKIP_ROW;   // the row is greater
        if (cmp > 0) return up ? REFS_SKIP_ROW : REFS_END_OF_WALK;
    }
    return api::OK;
}

} // namespace VORN
