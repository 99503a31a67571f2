// The in-memory table: the row interface over a row set.
#include "api/byteorder.h"
#include "fslib/refsavltable.h"
#include "fslib/refskeys.h"
#include "fslib/refsrowrecord.h"
#include "fslib/refsstatus.h"

namespace VORN {

namespace {

// No row limit, no key header.
struct InMemorySchema {
    uint8_t bytes[80];
    constexpr explicit InMemorySchema(uint32_t keyType) : bytes{} {
        // Writes a word byte by byte, low byte first, so the layout does not depend on the host's
        // byte order and the constructor can run at compile time.
        auto put = [this](uint32_t at, uint32_t v) {
            for (uint32_t i = 0; i < 4; ++i) bytes[at + i] = static_cast<uint8_t>(v >> (8 * i));
        };
        put(0, 80);
        put(4, 24);
        put(24, 56);
        put(28, keyType);
        put(24 + 40, 0xFFFFFFFF);
        put(24 + 48, 1);
        bytes[24 + 52] = 75;
    }
};

// The two schemas differ in the key type word at offset 28 and nowhere else.
constexpr InMemorySchema kInMemorySchema{REFS_KEY_RANGE};
constexpr InMemorySchema kBySizeSchema{REFS_KEY_PAIR_ALT};

} // namespace

const uint8_t* RefsInMemorySchema() { return kInMemorySchema.bytes; }

const uint8_t* RefsInMemoryBySizeSchema() { return kBySizeSchema.bytes; }

// A null schema selects the default in-memory one.
CmsAvlTable::CmsAvlTable(api::IMemoryManager* mm, const uint8_t* s)
    : CmsTable(mm, s ? s : RefsInMemorySchema()), m_rows(mm) {
    flags |= REFS_TABLE_IN_MEMORY;
}

api::status_t CmsAvlTable::WriteRootData(CmsTrCtx*, const uint8_t*, uint32_t, uint32_t) { return REFS_NOT_SUPPORTED; }

// Refuses without touching the output pointers, so a caller must not read them afterwards.
api::status_t CmsAvlTable::ReadRootData(CmsTrCtx*, bool, uint8_t**, uint32_t*) { return REFS_NOT_SUPPORTED; }

// Removes nothing: it reports whether the table already is empty.
api::status_t CmsAvlTable::EnsureEmpty(CmsTrCtx*) { return m_rows.Count() ? REFS_NOT_EMPTY : api::OK; }

api::status_t CmsAvlTable::Find(CmsTrCtx* tr, const CmsRow& key, CmsRowBuffer* out, uint32_t searchFlags,
                                CmsTablePosition* position) {
    CmsNodeRef ref{};
    CmsRow row{};
    if (api::status_t st = m_rows.Find(tr, schema, key, searchFlags, &row, &ref, position)) return st;
    if (HasKeyHeader()) {
        if (row.keyLength < 8) return REFS_DISK_CORRUPT;
        // The row is handed out directly when the first header word equals the value length and
        // the second is 0, for example 100 and 0 for a value of 100 bytes. Other words send the
        // read to ReadFullRow.
        if (api::GetLe32(row.key) != row.valueLength || api::GetLe32(row.key + 4) != 0)
            return ReadFullRow(tr, ref.row, 0, out);
        // Steps over the header, so a stored key of 24 bytes is seen as 16. The length check above
        // keeps the subtraction from wrapping.
        row.key += 8;
        row.keyLength -= 8;
    }
    out->View() = row;
    return api::OK;
}

api::status_t CmsAvlTable::GetLastRow(CmsTrCtx*, CmsRowBuffer* out) {
    const uint8_t* last = m_rows.Last();
    if (!last) return REFS_NOT_FOUND;
    const CmsRow row = RefsRowRecordRow(last);
    if (api::status_t st = out->Reserve(row, 0, 0)) return st;
    out->View() = row;
    return api::OK;
}

// Unlike Find, this does not strip the key header or call ReadFullRow; the caller gets what the
// row set returns.
api::status_t CmsAvlTable::FindAt(CmsTrCtx* tr, const CmsRow& key, uint32_t searchFlags, CmsRow* out,
                                  CmsNodeRef* ref, CmsTablePosition* position) {
    return m_rows.Find(tr, schema, key, searchFlags, out, ref, position);
}

api::status_t CmsAvlTable::GetNextFrom(CmsTrCtx* tr, const CmsRow& key, uint32_t stepFlags, CmsRow* out,
                                       CmsNodeRef* ref, CmsTablePosition* position) {
    CmsTablePosition local{};
    // With a position from the caller the key is not looked at. Without one, a search for the key
    // fills a local position to step from.
    if (!position) {
        const api::status_t st = m_rows.Find(tr, schema, key, 0, nullptr, nullptr, &local);
        // A miss is accepted, because the walk may start from a key that has no row.
        if (st && st != REFS_NOT_FOUND) return st;
        position = &local;
    }
    return m_rows.Step(stepFlags, out, ref, position);
}

api::status_t CmsAvlTable::CursorNext(CmsTrCtx* tr, CmsTableCursor* cursor, bool) {
    return m_rows.CursorNext(tr, schema, cursor);
}

api::status_t CmsAvlTable::Insert(CmsTrCtx* tr, const CmsRow& row, uint32_t, uint32_t zeroTail,
                                  const uint8_t** record, void* prepared, CmsTablePosition*) {
    // A prepared node must really be an AvlNode, since the cast from void* is unchecked. The
    // insert flags and the position are ignored.
    return m_rows.Insert(tr, schema, row, zeroTail, record, static_cast<AvlNode*>(prepared));
}

api::status_t CmsAvlTable::Delete(CmsTrCtx* tr, const CmsRow& key, uint32_t deleteFlags) {
    return m_rows.Delete(tr, schema, key, deleteFlags);
}

api::status_t CmsAvlTable::Update(CmsTrCtx* tr, const CmsRow& row) { return m_rows.Update(tr, schema, row); }

} // namespace VORN
