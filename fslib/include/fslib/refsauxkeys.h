// The ReFS v3 volume's auxiliary key table: a table of 16-byte keys kept in
// an in-memory list while the volume is mounted writable, and rebuilt empty
// when it is found damaged at mount.
#pragma once
#include <cstdint>
#include "api/memory.h"
#include "api/status.h"
#include "fslib/refstable.h"
#include "fslib/refstrctx.h"

namespace VORN {

inline constexpr uint32_t REFS_AUX_KEY_BYTES = 16;
// Table flag the auxiliary key table carries, and the mark of a damaged one.
inline constexpr uint32_t REFS_AUX_TABLE_FLAG = 0x1000000;
inline constexpr uint32_t REFS_TABLE_DAMAGED = 0x200000;

class CmsAuxKeyTable {
public:
    // Builds the table: the stored one, or (create) a new empty one; the
    // volume opens it by its schema and object id.
    using MakeTable = api::status_t (*)(void* context, CmsTrCtx* tr, bool create, CmsTable** table);

    CmsAuxKeyTable(api::IMemoryManager* mm, MakeTable make, void* context) : m_memMgr(mm), m_make(make), m_context(context) {}
    ~CmsAuxKeyTable();
    CmsAuxKeyTable(const CmsAuxKeyTable&) = delete;
    CmsAuxKeyTable& operator=(const CmsAuxKeyTable&) = delete;

    // Mounting opens the stored table, else a new one is made and flushed.
    // A read-only volume reads no key. On a writable mount every key is
    // listed; an unreadable node met there rebuilds the table empty (a
    // read-only volume answers REFS_NODE_UNREADABLE instead).
    api::status_t Open(CmsTrCtx* tr, bool mounting, bool readOnly);
    // Drops the list and the damaged table and makes a new empty one.
    api::status_t Rebuild(CmsTrCtx* tr);
    // Empties the list (unless keepList), flushes and commits, and lets the
    // table go.
    void Close(CmsTrCtx* tr);

    bool Loaded() const { return m_loaded; }
    bool ScanComplete() const { return m_scanComplete; }
    bool Damaged() const { return m_damaged; }
    bool Rebuilt() const { return m_rebuilt; }
    uint64_t KeyCount() const { return m_count; }
    // The listed keys in table order (i below KeyCount()), null past them.
    const uint8_t* KeyAt(uint64_t i) const;
    CmsTable* Table() const { return m_table; }
    bool keepList = false;

private:
    struct Node {
        Node* next;
        Node* prev;
        uint8_t key[REFS_AUX_KEY_BYTES];
    };
    api::status_t ReadKeys(CmsTrCtx* tr);
    void FreeList();

    api::IMemoryManager* m_memMgr;
    MakeTable m_make;
    void* m_context;
    CmsTable* m_table = nullptr;
    Node* m_head = nullptr;   // circular
    uint64_t m_count = 0;
    bool m_loaded = false, m_scanComplete = false, m_damaged = false, m_rebuilt = false;
};

} // namespace VORN
