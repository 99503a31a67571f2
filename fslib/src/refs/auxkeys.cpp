// The auxiliary key table: its keys listed at a writable mount, the table
// rebuilt empty when damaged, and let go at close.
#include "fslib/refsauxkeys.h"
#include <algorithm>
#include <cstring>
#include <new>
#include "fslib/refscursor.h"
#include "fslib/refsdamage.h"
#include "fslib/refsstatus.h"

namespace VORN {

// Keeps the keys of a table, which a callback makes or opens, in a circular doubly linked list.
// Open is the way in: a new table is committed, flushed and committed again, while a writable
// mount reads the rows into the list through ReadKeys. An unreadable node met there leads to
// Rebuild, which sets the old table aside and runs Open again for a new one. The object owns its
// list nodes and one table reference; a failed Open and Close both give the table up.
CmsAuxKeyTable::~CmsAuxKeyTable() {
    FreeList();
    if (m_table) m_table->Release();
}

// Each node is unlinked before it is freed, so the circle stays closed at every step; a node that
// is its own successor is the last one.
void CmsAuxKeyTable::FreeList() {
    while (m_head) {
        Node* n = m_head;
        if (n->next == n) {
            m_head = nullptr;
        } else {
            n->prev->next = n->next;
            n->next->prev = n->prev;
            m_head = n->next;
        }
        n->~Node();
        m_memMgr->Free(n);
    }
    m_count = 0;
}

const uint8_t* CmsAuxKeyTable::KeyAt(uint64_t i) const {
    // Without this test an empty list's null head would be followed, and a large index would wrap
    // round the circle.
    if (i >= m_count) return nullptr;
    const Node* n = m_head;
    while (i--) n = n->next;
    return n->key;
}

// Appends one node per row until the walk ends. On failure the keys read so far stay in the list,
// and Open frees them.
api::status_t CmsAuxKeyTable::ReadKeys(CmsTrCtx* tr) {
    auto* cursor = CmsTableCursor::New<CmsMatchAllCursor>(m_memMgr);
    if (!cursor) return api::ERR_NOMEMORY;
    static const uint8_t kZero[REFS_AUX_KEY_BYTES] = {};
    cursor->table = m_table;
    cursor->schema = m_table->schema;
    cursor->start = {REFS_AUX_KEY_BYTES, kZero};
    CmsRowBuffer* out = tr->AllocRowBuffer();
    api::status_t st = out ? api::OK : api::status_t(api::ERR_NOMEMORY);
    uint32_t readFlags = REFS_READ_FORWARD | REFS_READ_VIEW;
    while (!st) {
        st = m_table->ReadNext(tr, cursor, readFlags, out, true);
        // Added after the first read, so that only that one begins at the cursor's all-zero start
        // key.
        readFlags |= REFS_READ_CONTINUE;
        if (st) break;
        auto* n = static_cast<Node*>(m_memMgr->Alloc(sizeof(Node), api::MEM_ZERO));
        if (!n) {
            st = api::ERR_NOMEMORY;
            break;
        }
        new (n) Node{};
        const CmsRow& row = out->View();
        // A longer key is cut to the fixed size; a shorter one keeps zeros behind it.
        if (row.key) std::memcpy(n->key, row.key, std::min(row.keyLength, REFS_AUX_KEY_BYTES));
        // At the end of the circle.
        if (!m_head) {
            n->next = n->prev = n;
            m_head = n;
        } else {
            n->prev = m_head->prev;
            n->next = m_head;
            m_head->prev->next = n;
            m_head->prev = n;
        }
        ++m_count;
    }
    // The end of the walk is the one status that counts as success; m_scanComplete tells a whole
    // list from a partial one.
    if (st == REFS_END_OF_WALK) {
        m_scanComplete = true;
        st = api::OK;
    }
    if (out) tr->FreeRowBuffer(out);
    m_table->CloseCursor(tr, cursor);
    cursor->~CmsMatchAllCursor();
    m_memMgr->Free(cursor);
    return st;
}

api::status_t CmsAuxKeyTable::Open(CmsTrCtx* tr, bool mounting, bool readOnly) {
    if (m_table || !m_make) return REFS_INVALID_PARAMETER;
    const auto open = [&]() -> api::status_t {
        api::status_t st = m_make(m_context, tr, !mounting, &m_table);
        if (st) return st;
        if (!m_table) return REFS_INVALID_PARAMETER;
        m_table->flags |= REFS_AUX_TABLE_FLAG;
        if ((st = tr->Commit())) return st;
        if (!mounting) {
            st = m_table->Flush(tr, 0, nullptr);
            // A table kept in memory has nothing to write.
            if (st == api::ERR_NOTSUPPORTED) st = api::OK;
            if (!st) st = tr->Commit();
            if (!st) m_loaded = true;
            return st;
        }
        // A read-only mount lists no keys, so m_scanComplete stays false although the table counts
        // as loaded.
        if (readOnly) {
            m_loaded = true;
            return api::OK;
        }
        st = ReadKeys(tr);
        if (st == REFS_NODE_UNREADABLE) return Rebuild(tr);
        if (!st) m_loaded = true;
        return st;
    };
    const api::status_t st = open();
    if (st) {
        // Nothing half-read stays behind: a later open starts afresh.
        FreeList();
        m_scanComplete = false;
        if (m_table) {
            m_table->ReleaseCachedNodes(tr);
            m_table->Release();
            m_table = nullptr;
        }
        (void)tr->End();
    }
    return st;
}

// Passes mounting as false, so the inner Open takes the new-table path and cannot come back here.
// m_damaged stays set even if that fails.
api::status_t CmsAuxKeyTable::Rebuild(CmsTrCtx* tr) {
    m_damaged = true;
    if (CmsDamageRecord* d = tr->TakeDamage()) RefsFreeDamageRecord(d);
    CmsTable* old = m_table;
    if (old) {
        old->flags |= REFS_TABLE_DAMAGED;
        old->ReleaseCachedNodes(tr);
    }
    FreeList();
    m_scanComplete = false;
    // Open refuses to run while a table is set; the old reference lives on in the local until the
    // end.
    m_table = nullptr;
    const api::status_t st = Open(tr, false, false);
    if (!st) m_rebuilt = true;
    if (old) old->Release();
    return st;
}

void CmsAuxKeyTable::Close(CmsTrCtx* tr) {
    m_loaded = false;
    // With keepList set, KeyAt goes on answering after the table is gone.
    if (!keepList) FreeList();
    if (!m_table) return;
    (void)m_table->Flush(tr, 0, nullptr);
    (void)tr->Commit();
    m_table->ReleaseCachedNodes(tr);
    m_table->Release();
    m_table = nullptr;
}

} // namespace VORN
