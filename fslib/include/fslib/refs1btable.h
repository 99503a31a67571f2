// The on-disk table of the ReFS v1 object store: a B+ tree of 16 KiB pages
// whose root lives in a root record of its container's root area. Rows are
// looked up, walked by cursors in both directions, inserted with node
// compaction, splits and root push-down, deleted with immediate or deferred
// merging and root collapse, and updated in place; each change leaves an
// undo record so that a roll-back restores the table's rows.
#pragma once
#include <cstdint>
#include <vector>
#include "fslib/refs1node.h"
#include "fslib/refs1table.h"

namespace VORN {

// Root record flags.
inline constexpr uint16_t REFS1_ROOT_INTEGRITY = 0x2;
// Seek flags.
inline constexpr uint32_t REFS1_SEEK_UPDATE = 0x1;
inline constexpr uint32_t REFS1_SEEK_FIRST = 0x2;
inline constexpr uint32_t REFS1_SEEK_LAST = 0x4;
inline constexpr uint32_t REFS1_SEEK_KEY = 0x8;
inline constexpr uint32_t REFS1_SEEK_STEP = 0x10;
inline constexpr uint32_t REFS1_SEEK_CACHED_ONLY = 0x20;
inline constexpr uint32_t REFS1_SEEK_IGNORE_CASE = 0x10000;
// Context flag: the root may not grow in this transaction.
inline constexpr uint32_t REFS1_CTX_NO_ROOT_GROWTH = 0x40000;
// Further table flags.
inline constexpr uint32_t REFS1_TABLE_OWNS_NODE_SET = 0x8;
inline constexpr uint32_t REFS1_TABLE_OWNS_STATE = 0x10;
inline constexpr uint32_t REFS1_TABLE_OBJECT_TABLE = 0x100;

inline constexpr api::status_t REFS1_ROOT_SHORT = api::status_t(0xC0000102);
inline constexpr api::status_t REFS1_ROW_TOO_LARGE = api::status_t(0xC0000904);
inline constexpr api::status_t REFS1_NO_ROOT_GROWTH = api::status_t(0xC00000E5);
inline constexpr api::status_t REFS1_NO_SIBLING = api::status_t(0xC000017A);
inline constexpr api::status_t REFS1_NO_FIT = api::status_t(0xC0000023);
inline constexpr api::status_t REFS1_JOIN_REFUSED = api::status_t(0xC000001E);

struct CmsTableState1;

class CmsBPlusTable1 final : public CmsTable1 {
public:
    // A table bound to its container (a reference is taken); owner is the
    // table whose allocator and node cache it shares, or none.
    CmsBPlusTable1(api::IMemoryManager* mm, const CmsSchemaDesc1& desc, CmsContainer1* container,
                   CmsBPlusTable1* owner, uint64_t ownerId, bool objectTable);
    ~CmsBPlusTable1() override;

    api::status_t ReadRootData(CmsTrCtx1* ctx, bool forUpdate, uint8_t** data, uint32_t* length, CmsNodeRef1* ref,
                               uint32_t passFlag) override;
    api::status_t EnsureEmpty(CmsTrCtx1* ctx) override;
    bool IsSameTable(const CmsTable1* other) const override;
    // allocator: a CmsAllocator1 or none; objectId: 16 bytes or none.
    api::status_t Open(CmsTrCtx1* ctx, void* allocator, uint64_t objectId, bool load, uint32_t level,
                       const CmsRow* initialRow, bool reopen) override;
    api::status_t Find(CmsTrCtx1* ctx, CmsKey1 key, CmsRowBuffer* out, uint32_t flags, void* hint) override;
    api::status_t GetLastRow(CmsTrCtx1* ctx, CmsRowBuffer* out) override;
    api::status_t FindAt(CmsTrCtx1* ctx, CmsKey1 key, uint32_t flags, CmsRow* out, CmsNodeRef1* ref,
                         void* hint) override;
    api::status_t GetNextFrom(CmsTrCtx1* ctx, CmsKey1 key, uint32_t flags, uint32_t reserved, CmsRow* out,
                              CmsNodeRef1* ref, CmsNodeRef1* position) override;
    void ReleaseNodeRef(CmsTrCtx1* ctx, CmsNodeRef1* ref, bool failed) override;
    api::status_t CursorNext(CmsTrCtx1* ctx, CmsTableCursor1* cursor, uint32_t level) override;
    void CloseCursor(CmsTrCtx1* ctx, CmsTableCursor1* cursor) override;
    void ResetPosition(CmsNodeRef1* ref) override { *ref = {}; }
    api::status_t Insert(CmsTrCtx1* ctx, const CmsRow& row, uint32_t splitPercent, uint32_t zeroTail,
                         CmsNodeRef1* hint, void* prebuilt) override;
    api::status_t Delete(CmsTrCtx1* ctx, CmsKey1 key, uint32_t flags) override;
    api::status_t Update(CmsTrCtx1* ctx, const CmsRow& row) override;
    api::status_t ApplyUndo(CmsTrCtx1* ctx, CmsUndoRecord1* record) override;

    // Joins the transaction: owners, group master and the table itself.
    api::status_t Enlist(CmsTrCtx1* ctx);
    // Registers the table with its group; flag 1 marks it dirty, 2 registers
    // a table kept on request, 4 ignores a failed block allocation.
    api::status_t MarkDirty(CmsTrCtx1* ctx, uint32_t flags);
    // Opens the table, or creates its root, inside a savepoint; a table
    // without an allocator of its own takes `given` (none: the volume's).
    api::status_t OpenOrCreate(CmsTrCtx1* ctx, bool load, CmsAllocator1* given = nullptr);
    api::status_t DropTable(CmsTrCtx1* ctx);
    api::status_t WriteRootData(CmsTrCtx1* ctx, const uint8_t* data, uint32_t length, uint32_t offset);
    // method 0, 2 or 0xFFFF (keep); flag 1 enforces integrity.
    api::status_t SetChecksumMethod(CmsTrCtx1* ctx, uint16_t method, uint8_t flags);
    // The merges deferred by deletes, before the table is written back.
    api::status_t RebalancePass(CmsTrCtx1* ctx);

    // Descends to the node at targetLevel that holds or would hold key.
    api::status_t Seek(CmsTrCtx1* ctx, CmsKey1 key, CmsNodeRef1* pos, uint32_t flags, uint32_t targetLevel,
                       bool* found);
    bool SearchNode(CmsTrCtx1* ctx, CmsNodeRef1* pos);
    api::status_t DeleteAt(CmsTrCtx1* ctx, CmsNodeRef1* pos, bool forceKind);
    api::status_t RebalanceAfterDelete(CmsTrCtx1* ctx, CmsNode1* node);

    // Joins this master's group with the transaction's current group.
    api::status_t JoinGroups(CmsTrCtx1* ctx);
    // What a group commit does once its tables are written: empties the
    // group's dirty-table blocks and clears the marks of their tables.
    void ForgetGroup();
    // Stores the node and row counts in the root record.
    api::status_t StoreCounts(CmsTrCtx1* ctx);
    // The pages below the root (the root's own page is the container's) and
    // the keys of the leaf rows holding roots of other tables, found by a
    // walk that changes nothing.
    api::status_t CollectPages(CmsTrCtx1* ctx, std::vector<uint64_t>* pages,
                               std::vector<std::vector<uint8_t>>* tableRows);
    CmsBPlusTable1* GroupMaster();
    CmsBPlusTable1* OwnerTable() { return m_owner; }
    // The table's root moved into a row of newParent: the parent link (and
    // the owner link where it named the old parent) follow.
    void Relink(CmsBPlusTable1* oldParent, CmsBPlusTable1* newParent) {
        if (m_owner == parent || m_owner == oldParent) m_owner = newParent;
        parent = newParent;
    }

    CmsContainer1* container;
    CmsAllocator1* allocator = nullptr;
    CmsBPlusTable1* parent;
    uint64_t ownerId;
    uint32_t height = 0;
    uint64_t rowCount = 0, nodeCount = 0;
    uint32_t rootSize = 0;
    uint16_t childMethod = REFS1_CHECKSUM_CRC64;
    uint8_t dataMethod = 0;
    bool integrity = false;
    bool dirty = false, registered = false;
    uint32_t dirtyMarks = 0; // on owners
    CmsTableState1* state = nullptr;

private:
    friend struct CmsBPlusInsert1;
    api::status_t ReadRootRecord(CmsTrCtx1* ctx, uint32_t readFlags, CmsNode1** node, uint8_t** record,
                                 uint8_t** header, uint32_t* room);
    api::status_t ClaimRootRecord(uint8_t* area, uint32_t areaBytes, uint32_t* at);
    api::status_t ReadChild(CmsTrCtx1* ctx, const CmsRow& entry, uint32_t level, uint32_t readFlags,
                            CmsNode1** node, uint8_t** header);
    api::status_t CollectLevel(CmsTrCtx1* ctx, uint8_t* header, uint32_t depth, std::vector<uint64_t>* pages,
                               std::vector<std::vector<uint8_t>>* tableRows);
    api::status_t Walk(CmsTrCtx1* ctx, CmsTableCursor1* cursor, uint32_t level, bool forward);
    api::status_t PushUndo(CmsTrCtx1* ctx, uint32_t type, const CmsRow& row);
    api::status_t ChooseAllocator(CmsTrCtx1* ctx, CmsAllocator1* given, bool load);
    api::status_t MergeWithSibling(CmsTrCtx1* ctx, CmsNodeRef1* pos, CmsKey1 key, uint32_t level, int direction,
                                   uint64_t* merged, uint32_t* rootRoom);
    api::status_t CollapseRoot(CmsTrCtx1* ctx, CmsNodeRef1* root, CmsNode1* child);
    api::status_t DeleteKey(CmsTrCtx1* ctx, CmsKey1 key, uint32_t flags);

    CmsBPlusTable1* m_owner;
    CmsNode1* m_checkedRoot = nullptr; // the root buffer whose layout was checked
};

// A table state: the group a master's tables are written back with.
struct CmsDirtyTableBlock1 {
    CmsDirtyTableBlock1* next;
    CmsBPlusTable1* slots[8];
};

struct CmsTableState1 {
    CmsBPlusTable1* master;
    CmsTableState1* ringNext;   // member ring of one group
    CmsTableState1* group;      // the state that stands for the group
    CmsBPlusTable1* current;    // the group's current master
    uint32_t joinGuard;
    CmsTableState1* cachedMember;
    CmsDirtyTableBlock1* blocks;
    uint32_t registeredCount;
    uint8_t identity[16];
};

} // namespace VORN
