// v1 table cursors: their row copy and the match filters.
#include <cstring>
#include "api/byteorder.h"
#include "fslib/refs1cursor.h"

namespace VORN {

namespace {

// Compares a with b by key type through a search context owned by the
// cursor's table.
int CompareBy(CmsTrCtx1* ctx, const CmsTableCursor1* c, uint32_t keyType, CmsKey1 a, CmsKey1 b, uint32_t searchFlags,
              api::status_t* st) {
    const CmsKeyRoutines1* routines = RefsKeyRoutines1(keyType);
    *st = api::OK;
    // Chunked keys have to be compared by the type of the key behind the head, so their own type
    // is refused. The 0 returned with an error looks like a match, and callers must test the
    // status first.
    if (!routines || keyType == REFS1_KEY_CHUNKED) {
        *st = REFS_INVALID_PARAMETER;
        return 0;
    }
    CmsSearchContext1* sc = ctx->PushRaw(c->table, a, c->schema, routines, searchFlags);
    if (!sc) {
        *st = REFS1_STACK_FULL;
        return 0;
    }
    const int r = routines->Compare(ctx, sc, b);
    // The pushed context is popped before the status is looked at, so a failed comparison leaves
    // the stack balanced too.
    ctx->PopSearchContext();
    *st = ctx->TakeCompareFailure();
    return r;
}

} // namespace

CmsTableCursor1::~CmsTableCursor1() { FreeBuffer(); }

void CmsTableCursor1::FreeBuffer() {
    // The inline buffer is part of the cursor and must not go to the memory manager.
    if (m_buffer && m_buffer != m_inline) memMgr->Free(m_buffer);
    m_buffer = nullptr;
    m_capacity = 0;
}

// Gives a zeroed buffer and keeps none of the old contents, so a row that lies in the buffer must
// be copied out before the call.
api::status_t CmsTableCursor1::Room(uint32_t bytes) {
    // Rounds up to 32 bytes, 33 becoming 64. The sum is 64 bits wide, so a size near the 32-bit
    // limit becomes 2^32 and is refused below instead of wrapping to a small one.
    const uint64_t want = (uint64_t{bytes} + 31) & ~uint64_t{31};
    if (want <= REFS1_CURSOR_INLINE) {
        if (m_buffer && m_buffer != m_inline) memMgr->Free(m_buffer);
        m_buffer = m_inline;
        m_capacity = REFS1_CURSOR_INLINE;
    } else if (!m_buffer || m_buffer == m_inline || m_capacity < want) {
        FreeBuffer();
        m_buffer = want <= UINT32_MAX ? static_cast<uint8_t*>(memMgr->Alloc(want, 0)) : nullptr;
        if (!m_buffer) return api::ERR_NOMEMORY;
        m_capacity = static_cast<uint32_t>(want);
    }
    std::memset(m_buffer, 0, m_capacity);
    return api::OK;
}

api::status_t CmsTableCursor1::LoadRow(CmsTrCtx1* ctx, const CmsRow& stored) {
    // Without the flag the row is copied with an empty value, which also keeps the buffer small.
    const CmsRow row = (flags & REFS1_CURSOR_WITH_VALUE) ? stored : CmsRow{stored.keyLength, stored.key, 0, nullptr};
    // The source may be the cursor's own copy: build from a detached view.
    const uint32_t size = RefsRowSize1(row);
    if (!size) return REFS_INVALID_PARAMETER;
    uint8_t stack[REFS1_CURSOR_INLINE];
    uint8_t* source = nullptr;
    CmsRow src = row;
    if (m_buffer && row.key >= m_buffer && row.key < m_buffer + m_capacity) {
        // A row already in the buffer is rebuilt elsewhere first, on the stack if it fits, because
        // Room would free or clear it.
        source = size <= sizeof(stack) ? stack : static_cast<uint8_t*>(memMgr->Alloc(size, 0));
        if (!source) return api::ERR_NOMEMORY;
        RefsBuildRow1(source, row, 0, 0);
        RefsParseRow1(source, size, &src);
    }
    api::status_t st = Room(size);
    if (!st) {
        RefsBuildRow1(m_buffer, src, 0, 0);
        RefsParseRow1(m_buffer, size, &current);
        // The copy's size field tells the buffer's capacity.
        api::PutLe32(m_buffer, m_capacity);
    } else if (openOn) {
        // Room has already let go of the old row when it fails, so the cursor cannot stay open on
        // it.
        openOn->CloseCursor(ctx, this);
    }
    if (source && source != stack) memMgr->Free(source);
    return st;
}

// Unlike LoadRow this makes no detached copy, so row must not point into the cursor's own buffer.
api::status_t CmsTableCursor1::BuildStartRow(const CmsRow& row) {
    const uint32_t size = RefsRowSize1(row);
    if (!size) return REFS_INVALID_PARAMETER;
    if (api::status_t st = Room(size)) return st;
    RefsBuildRow1(m_buffer, row, 0, 0);
    RefsParseRow1(m_buffer, size, &current);
    api::PutLe32(m_buffer, m_capacity);
    return api::OK;
}

void CmsTableCursor1::Retarget(CmsTrCtx1* ctx, CmsTable1* t, CmsKey1 key, const CmsRow* endRow) {
    if (openOn) openOn->CloseCursor(ctx, this);
    FreeBuffer();
    position = {};
    restart = nullptr;
    restartGeneration = 0;
    inPlace = {};
    if (t) {
        table = t;
        schema = &t->schema;
        searchKey = key;
        // These are the caller's pointers, not copies: key and end value must stay valid until a
        // row is loaded into the buffer.
        current = {key.length, key.data, endRow ? endRow->valueLength : 0, endRow ? endRow->value : nullptr};
        t->ResetPosition(&position);
    } else {
        table = nullptr;
        current = {};
        searchKey = {};
    }
    // Replaces the whole flag word, so options such as ignoring case have to be set again after a
    // retarget.
    flags = REFS1_CURSOR_UNPOSITIONED;
    if (ctx) ctx->UnlinkCursor(this);
}

api::status_t CmsTableCursor1::MatchStored(CmsTrCtx1* ctx, CmsKey1 storedKey) {
    const bool strip = table && table->Chunked() && !m_rawKeys;
    return Match(ctx, strip ? RefsStripHead1(storedKey) : storedKey);
}

api::status_t CmsMetaCursor1::Match(CmsTrCtx1* ctx, CmsKey1 rowKey) {
    api::status_t st;
    const uint32_t search = (flags & REFS1_CURSOR_IGNORE_CASE) ? REFS1_SEARCH_IGNORE_CASE : 0;
    const int c = CompareBy(ctx, this, keyType, RefsStripHead1(searchKey), RefsStripHead1(rowKey), search, &st);
    if (st) return st;
    // The first row that differs ends the walk, which relies on matching rows lying next to each
    // other.
    return c == 0 ? api::OK : REFS_END_OF_WALK;
}

CmsMatchKeyPairCursor1::CmsMatchKeyPairCursor1(CmsTable1* t, const CmsRow& row, api::IMemoryManager* mm,
                                               bool ignoreCase)
    : CmsTableCursor1(mm) {
    table = t;
    schema = &t->schema;
    searchKey = {row.keyLength, row.key};
    // Only the pointers are taken over, so the memory behind row must outlive its use here.
    current = row;
    flags = REFS1_CURSOR_UNPOSITIONED | (ignoreCase ? REFS1_CURSOR_IGNORE_CASE : 0);
    keyType = REFS1_KEY_ENTRY;
}

api::status_t CmsMatchKeyPairCursor1::Match(CmsTrCtx1* ctx, CmsKey1 rowKey) {
    api::status_t st;
    const int c = CompareBy(ctx, this, keyType, searchKey, rowKey, 0, &st);
    if (st) return st;
    // A row that differs is passed over and the walk goes on, unlike in CmsMetaCursor1.
    return c == 0 ? api::OK : REFS_SKIP_ROW;
}

api::status_t CmsMatchLongCursor1::Match(CmsTrCtx1*, CmsKey1 rowKey) {
    // Compares the four bytes at offset 4. A key under 8 bytes gives a 64-bit all-ones value that
    // no 32-bit word can equal, so it matches only another short key.
    auto word = [](CmsKey1 k) { return k.length >= 8 ? uint64_t{api::GetLe32(k.data + 4)} : ~uint64_t{0}; };
    if (word(rowKey) == word(searchKey)) return api::OK;
    // A forward walk stops at the first other word; in the other modes the row is skipped.
    return (flags & 3) == REFS1_CURSOR_FORWARD ? REFS_END_OF_WALK : REFS_SKIP_ROW;
}

} // namespace VORN
