// Generic operations of every v1 table: lookups with the chunk head, the
// cursor read, and copying a row (all its chunks) out.
#include <algorithm>
#include <cstring>
#include "api/byteorder.h"
#include "fslib/refs1cursor.h"
#include "fslib/refs1table.h"

namespace VORN {

namespace {

// A row buffer of the pool, or of the memory manager when the pool is used up.
class ScratchBuffer {
public:
    explicit ScratchBuffer(CmsTrCtx1* ctx) : m_ctx(ctx), m_pooled(ctx->AllocRowBuffer()) {}
    // FreeRowBuffer clears the view, which marks the buffer as free in the pool; m_own cleans up
    // after itself.
    ~ScratchBuffer() {
        if (m_pooled) m_ctx->FreeRowBuffer(m_pooled);
    }
    CmsRowBuffer* Get() { return m_pooled ? m_pooled : &m_own; }

private:
    CmsTrCtx1* m_ctx;
    CmsRowBuffer* m_pooled;
    // The initialiser reads m_ctx, so m_ctx must stay declared before this member.
    CmsRowBuffer m_own{m_ctx->memMgr};
};

} // namespace

// In a chunked table the stored key begins with an 8-byte head: the row's total value length, then
// this chunk's offset in it. The search key gets such a head too, and the answer is given back
// without it. The row is not copied, and ref is not released here even when the row is refused, so
// that is left to the caller.
api::status_t CmsTable1::FindRowAt(CmsTrCtx1* ctx, CmsKey1 key, uint32_t flags, CmsRow* out, CmsNodeRef1* ref,
                                   void* hint) {
    if (!Chunked()) return FindAt(ctx, key, flags, out, ref, hint);
    ScratchBuffer head(ctx);
    if (api::status_t st = head.Get()->SetPrefixedRow({key.length, key.data, 0, nullptr})) return st;
    // This view points into head, which therefore has to live until the search is done.
    const CmsRow& k = head.Get()->View();
    if (api::status_t st = FindAt(ctx, {k.keyLength, k.key}, flags, out, ref, hint)) return st;
    // A value in several chunks cannot be shown as one piece in place: a total of 6000 with 4000
    // bytes in this chunk is refused. FindRow gathers such rows.
    if (out->keyLength < REFS1_CHUNK_HEAD || api::GetLe32(out->key) != out->valueLength) return REFS_NOT_SUPPORTED;
    out->key += 8;
    out->keyLength -= 8;
    return api::OK;
}

// The counterpart of FindRowAt for stepping from a key, with the same head handling and the same
// refusal of rows in several chunks.
api::status_t CmsTable1::GetNextRowFrom(CmsTrCtx1* ctx, CmsKey1 key, uint32_t flags, uint32_t reserved, CmsRow* out,
                                        CmsNodeRef1* ref, CmsNodeRef1* position) {
    if (!Chunked()) return GetNextFrom(ctx, key, flags, reserved, out, ref, position);
    ScratchBuffer head(ctx);
    if (api::status_t st = head.Get()->SetPrefixedRow({key.length, key.data, 0, nullptr})) return st;
    const CmsRow& k = head.Get()->View();
    if (api::status_t st = GetNextFrom(ctx, {k.keyLength, k.key}, flags, reserved, out, ref, position)) return st;
    if (out->keyLength < REFS1_CHUNK_HEAD || api::GetLe32(out->key) != out->valueLength) return REFS_NOT_SUPPORTED;
    out->key += 8;
    out->keyLength -= 8;
    return api::OK;
}

api::status_t CmsTable1::FindRow(CmsTrCtx1* ctx, CmsKey1 key, CmsRowBuffer* out, uint32_t flags) {
    if (!Chunked()) return Find(ctx, key, out, flags, nullptr);
    ScratchBuffer head(ctx);
    if (api::status_t st = head.Get()->SetPrefixedRow({key.length, key.data, 0, nullptr})) return st;
    const CmsRow& k = head.Get()->View();
    CmsRow row{};
    CmsNodeRef1 ref{};
    api::status_t st = FindAt(ctx, {k.keyLength, k.key}, flags, &row, &ref, nullptr);
    if (!st) st = CopyRowToBuffer(ctx, row, out);
    // Released after the copy, because row points into the page that ref holds.
    ReleaseNodeRef(ctx, &ref, st != api::OK);
    return st;
}

// Copies a row into out, which gets room for the whole value. The chunk at hand goes to its own
// offset, and a cursor over the same key fetches the others in whatever order it meets them. The
// key handed back has no head.
api::status_t CmsTable1::CopyRowToBuffer(CmsTrCtx1* ctx, const CmsRow& row, CmsRowBuffer* out) {
    if (!Chunked()) return out->SetRow(row);
    if (row.keyLength < REFS1_CHUNK_HEAD) return REFS_DISK_CORRUPT;
    const uint32_t total = api::GetLe32(row.key), first = api::GetLe32(row.key + 4);
    // The offset is compared first so that the subtraction cannot wrap. With total 6000 and offset
    // 4000, a chunk of 2000 bytes passes and one of 2001 is damage.
    if (first > total || row.valueLength > total - first) return REFS_DISK_CORRUPT;
    if (api::status_t st = out->Allocate(row.keyLength, total, 0, 0)) return st;
    std::memcpy(out->Key(), row.key, row.keyLength);
    if (row.valueLength) std::memcpy(out->Value() + first, row.value, row.valueLength);
    api::status_t st = api::OK;
    if (row.valueLength != total) {
        // Gather the other chunks with a cursor over the same key.
        uint8_t* key = out->Key();
        const uint32_t keyLength = row.keyLength;
        uint8_t* startKey = static_cast<uint8_t*>(ctx->memMgr->Alloc(keyLength, 0));
        if (!startKey) return api::ERR_NOMEMORY;
        std::memcpy(startKey, key, keyLength);
        // Offset 0 makes the walk begin at the first chunk, even if the chunk at hand is a later
        // one. The change is made in a separate copy, leaving the key in out as it was stored.
        api::PutLe32(startKey + 4, 0);
        CmsMetaCursor1 cursor(ctx->memMgr);
        const CmsRow start{keyLength, startKey, keyLength, startKey};
        cursor.Retarget(ctx, this, {keyLength, startKey}, &start);
        cursor.keyType = schema.keyType;
        cursor.flags |= REFS1_CURSOR_FORWARD | REFS1_CURSOR_WITH_VALUE;
        uint32_t remaining = total - row.valueLength;
        if (!(st = cursor.BuildStartRow(start))) {
            while (remaining && (st = CursorNext(ctx, &cursor, 0)) == api::OK) {
                const CmsRow& p = cursor.current;
                if (p.keyLength < REFS1_CHUNK_HEAD) break;
                // Only the chunks of this key: the walk ends at the next key.
                st = cursor.MatchStored(ctx, {p.keyLength, p.key});
                if (st == REFS_SKIP_ROW) continue;
                if (st) break;
                const uint32_t at = api::GetLe32(p.key + 4);
                // This chunk was copied before the walk and is not part of remaining.
                if (at == first) continue;
                // Leaving the loop here with bytes outstanding keeps st at OK, which the test
                // after the loop turns into REFS_NOT_FOUND.
                if (p.valueLength > remaining || at > total || p.valueLength > total - at) break;
                std::memcpy(out->Value() + at, p.value, p.valueLength);
                remaining -= p.valueLength;
            }
            // Reaching the end is a success only if no byte is missing; other errors pass through
            // unchanged.
            if (st == REFS_END_OF_WALK || st == api::OK) st = remaining ? REFS_NOT_FOUND : api::OK;
        }
        if (cursor.openOn) CloseCursor(ctx, &cursor);
        // The cursor lets go of the start key before that memory is freed.
        cursor.Retarget(ctx, nullptr, {}, nullptr);
        ctx->memMgr->Free(startKey);
    }
    // This also runs after a failed walk, when the value may have gaps, so callers must go by the
    // status.
    out->View().key += 8;
    out->View().keyLength -= 8;
    return st;
}

// Moves the cursor to the next row that matches and hands it out as a copy or in place. The first
// call builds the start row from the search key; later calls go on from the cursor's own buffer.
// Rows that do not match are stepped over inside the loop.
api::status_t CmsTable1::ReadNext(CmsTrCtx1* ctx, CmsTableCursor1* cursor, uint32_t flags, CmsRowBuffer* out,
                                  uint32_t level) {
    if (!(flags & (REFS1_CURSOR_FORWARD | REFS1_CURSOR_BACKWARD))) return REFS_INVALID_PARAMETER;
    if (!cursor->HasBuffer()) {
        ScratchBuffer head(ctx);
        CmsRow start{cursor->searchKey.length, cursor->searchKey.data, 0, nullptr};
        if (flags & REFS1_CURSOR_WITH_VALUE) {
            start.valueLength = cursor->current.valueLength;
            start.value = cursor->current.value;
        }
        if (Chunked()) {
            if (api::status_t st = head.Get()->SetPrefixedRow(start)) return st;
            start = head.Get()->View();
        }
        if (api::status_t st = cursor->BuildStartRow(start)) return st;
    }
    for (;;) {
        // The cursor's own state bits survive while the rest is replaced by the caller's flags.
        // REFS1_CURSOR_CONTINUE is taken from the cursor alone, since the skips below set it.
        cursor->flags = (cursor->flags & (REFS1_CURSOR_CONTINUE | REFS1_CURSOR_UNPOSITIONED | REFS1_CURSOR_IGNORE_CASE)) |
                        (flags & ~REFS1_CURSOR_CONTINUE);
        if (api::status_t st = CursorNext(ctx, cursor, level)) {
            CloseCursor(ctx, cursor);
            return st;
        }
        const CmsRow row = cursor->inPlace;
        // The chunk at offset 0 stands for the whole row; skipping the others makes a row of three
        // chunks appear once.
        if (Chunked() && (row.keyLength < REFS1_CHUNK_HEAD || api::GetLe32(row.key + 4) != 0)) {
            CloseCursor(ctx, cursor);
            cursor->flags |= REFS1_CURSOR_CONTINUE;
            continue;
        }
        const api::status_t m = cursor->MatchStored(ctx, {row.keyLength, row.key});
        if (m == REFS_SKIP_ROW) {
            CloseCursor(ctx, cursor);
            cursor->flags |= REFS1_CURSOR_CONTINUE;
            continue;
        }
        if (m) return m;
        // Here out is just a view of the cursor's row, so it holds no copy of its own, and a
        // chunked row shows its first chunk's value.
        if ((flags & REFS1_CURSOR_IN_PLACE) || (tableFlags & REFS1_TABLE_EMBEDDED)) {
            CmsRow& v = out->View();
            v = row;
            if (Chunked()) {
                const CmsKey1 k = RefsStripHead1({row.keyLength, row.key});
                v.key = k.data;
                v.keyLength = k.length;
            }
            return api::OK;
        }
        return CopyRowToBuffer(ctx, row, out);
    }
}

api::status_t CmsTable1::UpdateRow(CmsTrCtx1* ctx, const CmsRow& row) {
    // Remembering the earlier state lets a nested call leave the flag set for the outer update
    // still running.
    const bool had = ctx->flags & REFS1_CTX_UPDATING_ROW;
    ctx->flags |= REFS1_CTX_UPDATING_ROW;
    const api::status_t st = Chunked() ? UpdateChunked(ctx, row) : Update(ctx, row);
    if (!had) ctx->flags &= ~REFS1_CTX_UPDATING_ROW;
    return st;
}

api::status_t CmsTable1::InsertRow(CmsTrCtx1* ctx, const CmsRow& row, uint32_t splitPercent, uint32_t zeroTail) {
    return Chunked() ? InsertChunked(ctx, row, splitPercent, zeroTail, nullptr, nullptr)
                     : Insert(ctx, row, splitPercent, zeroTail, nullptr, nullptr);
}

} // namespace VORN
