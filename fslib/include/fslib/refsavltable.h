// In-memory tables of the ReFS v3 object store: rows kept in a balanced tree,
// each row one node of the tree links followed by its row record (flag
// 0x4000), ordered by the key routines of the table's schema. The row set
// also serves on its own, without a table object.
#pragma once
#include <cstdint>
#include "fslib/avltable.h"
#include "fslib/refstable.h"

namespace VORN {

class CmsAvlRows {
public:
    explicit CmsAvlRows(api::IMemoryManager* mm) : m_memMgr(mm) { m_avl.Init(); }
    ~CmsAvlRows() = default;
    CmsAvlRows(const CmsAvlRows&) = delete;
    CmsAvlRows& operator=(const CmsAvlRows&) = delete;

    // Exact lookup (search flag 2 or 4: the first row). The position, when
    // given, tells where the search ended; out and ref->row get views of the
    // found record. REFS_NOT_FOUND unless a row matched.
    api::status_t Find(CmsTransactionCore* tr, const uint8_t* schema, const CmsRow& key, uint32_t searchFlags, CmsRow* out,
                       CmsNodeRef* ref, CmsTablePosition* position);
    // From a position to the next (REFS_STEP_FORWARD) or previous row.
    api::status_t Step(uint32_t stepFlags, CmsRow* out, CmsNodeRef* ref, CmsTablePosition* position);
    // The cursor's next accepted row, saved in the cursor; REFS_END_OF_WALK
    // when none is left.
    api::status_t CursorNext(CmsTrCtx* tr, const uint8_t* schema, CmsTableCursor* cursor);
    // REFS_KEY_EXISTS leaves the rows as they were (a prepared node stays
    // the caller's).
    api::status_t Insert(CmsTransactionCore* tr, const uint8_t* schema, const CmsRow& row, uint32_t zeroTail,
                         const uint8_t** record, AvlNode* prepared);
    api::status_t Update(CmsTransactionCore* tr, const uint8_t* schema, const CmsRow& row);
    // With REFS_DELETE_KEEP_NODE the unlinked node is left to the caller
    // (its record is *kept when kept is given).
    api::status_t Delete(CmsTransactionCore* tr, const uint8_t* schema, const CmsRow& key, uint32_t deleteFlags,
                         uint8_t** kept = nullptr);
    void RemoveNode(CmsTablePosition* position);
    // A node outside the tree holding the row's record.
    api::status_t NewNode(const CmsRow& row, uint32_t zeroTail, AvlNode** node, CmsRow* view);
    void FreeNode(AvlNode* node);
    // Every node unlinked and freed, the smallest key first.
    void Clear();
    // The record with the greatest key, or null.
    const uint8_t* Last();
    uint32_t Count() const { return m_avl.elementCount; }

    static uint8_t* RecordOf(AvlNode* node) { return reinterpret_cast<uint8_t*>(node + 1); }

private:
    // Looks the key up through a search context of the schema.
    api::status_t Lookup(CmsTransactionCore* tr, const uint8_t* schema, const CmsRow& key, uint32_t searchFlags,
                         AvlNode** node, uint32_t* result);

    api::IMemoryManager* m_memMgr;
    CAvlTable m_avl{};
};

// Up to two objects with an in-memory row set each, kept by their holder.
struct CmsRowSetHolder {
    struct Pair {
        const void* object;
        CmsAvlRows* rows;
    } pairs[2];
    uint32_t count;
};

// Clears the rows of the object's row set; with `free` the row set goes back
// to mm and the pair leaves the holder (the later pair moves up).
void RefsDropCachedRowSet(CmsRowSetHolder* holder, const void* object, bool free, api::IMemoryManager* mm);

// The schema record of in-memory tables: range keys (key type 3), no row
// limit, no key header.
const uint8_t* RefsInMemorySchema();
// The same for keys {first cluster, clusters} ordered by clusters, then by
// first cluster (key type 0x1001).
const uint8_t* RefsInMemoryBySizeSchema();

class CmsAvlTable final : public CmsTable {
public:
    // schema: null for the built-in in-memory schema.
    CmsAvlTable(api::IMemoryManager* mm, const uint8_t* schema);
    // Frees the rows still held.
    ~CmsAvlTable() override { m_rows.Clear(); }

    void ReleaseCachedNodes(CmsTrCtx*) override {}
    api::status_t WriteRootData(CmsTrCtx*, const uint8_t*, uint32_t, uint32_t) override;
    api::status_t ReadRootData(CmsTrCtx*, bool, uint8_t**, uint32_t*) override;
    api::status_t EnsureEmpty(CmsTrCtx*) override;
    bool IsSameTable(const CmsTable* other) const override { return other == this; }
    void* GetComposite() override { return nullptr; }
    api::status_t Enlist(CmsTrCtx*) override { return api::OK; }
    api::status_t Flush(CmsTrCtx*, uint32_t, bool* written) override {
        if (written) *written = false;
        return api::ERR_NOTSUPPORTED;
    }
    api::status_t QueryState(CmsTrCtx*) override { return api::ERR_NOTSUPPORTED; }
    api::status_t Open(CmsTrCtx*, void*, const uint8_t*, uint32_t) override { return api::OK; }
    // A view of the row; on a key-header table a value in chunks is copied
    // whole into out, and the key comes back without its header.
    api::status_t Find(CmsTrCtx* tr, const CmsRow& key, CmsRowBuffer* out, uint32_t searchFlags,
                       CmsTablePosition* position) override;
    api::status_t GetLastRow(CmsTrCtx* tr, CmsRowBuffer* out) override;
    api::status_t FindAt(CmsTrCtx* tr, const CmsRow& key, uint32_t searchFlags, CmsRow* out, CmsNodeRef* ref,
                         CmsTablePosition* position) override;
    // Without a position the key is looked up first.
    api::status_t GetNextFrom(CmsTrCtx* tr, const CmsRow& key, uint32_t stepFlags, CmsRow* out, CmsNodeRef* ref,
                              CmsTablePosition* position) override;
    api::status_t CursorNext(CmsTrCtx* tr, CmsTableCursor* cursor, bool keyOnly) override;
    void CloseCursor(CmsTrCtx*, CmsTableCursor*) override {}
    api::status_t Insert(CmsTrCtx* tr, const CmsRow& row, uint32_t insertFlags, uint32_t zeroTail,
                         const uint8_t** record, void* prepared, CmsTablePosition* position = nullptr) override;
    api::status_t Delete(CmsTrCtx* tr, const CmsRow& key, uint32_t deleteFlags) override;
    api::status_t Update(CmsTrCtx* tr, const CmsRow& row) override;

    CmsAvlRows& Rows() { return m_rows; }

private:
    CmsAvlRows m_rows;
};

} // namespace VORN
