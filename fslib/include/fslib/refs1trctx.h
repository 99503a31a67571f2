// The transaction context of ReFS v1: the search-context stack (a bare core
// holds two, a full context nine), pools of row buffers and cursors, the
// lists of enlisted tables, savepoints and the undo list with its two walks
// (roll back, or keep and apply only the deferred effects), commit and abort.
#pragma once
#include <cstdint>
#include "api/memory.h"
#include "api/status.h"
#include "fslib/refs1keys.h"
#include "fslib/refs1space.h"
#include "fslib/refsobject.h"

namespace VORN {

class CmsAllocator1;
class CmsTable1;
class CmsTableCursor1;
class CmsMatchAllCursor1;
class CmsTrCtx1;
struct CmsUndoRecord1;

// Context flags.
inline constexpr uint32_t REFS1_CTX_ABORTING = 0x2;
inline constexpr uint32_t REFS1_CTX_VOLUME_ALLOCATOR = 0x20;
inline constexpr uint32_t REFS1_CTX_FULL = 0x80;
inline constexpr uint32_t REFS1_CTX_IN_ALLOCATOR = 0x800;
inline constexpr uint32_t REFS1_CTX_NODE_DROPPED = 0x4000;
inline constexpr uint32_t REFS1_CTX_REGIONS_LOST = 0x10000;
inline constexpr uint32_t REFS1_CTX_NO_UNDO = 0x20000;
inline constexpr uint32_t REFS1_CTX_UPDATING_ROW = 0x100000;
// What Reset keeps.
inline constexpr uint32_t REFS1_CTX_RESET_KEEP = 0x1C0 | 0x400 | 0xE000 | 0x20000 | 0x1F80000;

inline constexpr api::status_t REFS1_STACK_FULL = api::status_t(0xC000009A);
inline constexpr api::status_t REFS1_REFUSES_WRITES = api::status_t(0xC000026E);

// What the context needs of its volume. The volume's page cache and group
// write-back override the hooks.
class CmsVolume1 {
public:
    CmsVolume1(api::IMemoryManager* mm, const uint16_t* upcaseTable) : memMgr(mm), upcase(upcaseTable) {}
    virtual ~CmsVolume1() = default;
    // Writes the table group of a durable commit back; 0 when nothing is to do.
    virtual api::status_t CommitGroup(CmsTrCtx1*, CmsTable1*) { return api::OK; }
    // Drops a table of flag 0x8000 from the volume's cached tables.
    virtual void DropCachedTable(CmsTrCtx1*, CmsTable1*) {}
    // A new allocator for a table's own pages (unit shift 0, threshold 10,
    // contiguity shift 2, the volume's second allocator as parent), opened
    // for the table; mount tells that the table is loaded.
    virtual api::status_t CreateTableAllocator(CmsTrCtx1*, CmsTable1*, bool /*mount*/, CmsAllocator1** out) {
        *out = nullptr;
        return api::status_t(0xC00000BB);
    }

    api::IMemoryManager* memMgr;
    const uint16_t* upcase; // flat 65536-entry table
    uint8_t checksumMethod = 2;
    bool refusesWrites = false;    // set when a rollback could not be completed
    uint32_t droppedDirtyTables = 0;
    uint32_t dirtyTables = 0;
};

class CmsTransactionCore1 {
public:
    explicit CmsTransactionCore1(CmsVolume1* v) : volume(v) {}
    virtual ~CmsTransactionCore1() = default;
    CmsTransactionCore1(const CmsTransactionCore1&) = delete;
    CmsTransactionCore1& operator=(const CmsTransactionCore1&) = delete;

    virtual CmsSearchContext1* TopSearchContext();
    // The next slot with the routines of the schema's effective key type and
    // the search flags derived from the caller's (0x80000 passes, 0x10000
    // gives 2, 0x8000 gives 8); null when the stack is full.
    virtual CmsSearchContext1* PushSearchContext(const void* owner, CmsKey1 key, const CmsSchemaDesc1* schema,
                                                 uint32_t callerFlags);
    // The same with given routines and search flags (a nested compare).
    CmsSearchContext1* PushRaw(const void* owner, CmsKey1 key, const CmsSchemaDesc1* schema,
                               const CmsKeyRoutines1* routines, uint32_t searchFlags);
    void PopSearchContext() { --depth; }

    // A compare that could not run (a full stack) leaves its status here; the
    // search that called it answers it.
    api::status_t TakeCompareFailure() {
        const api::status_t st = compareFailure;
        compareFailure = api::OK;
        return st;
    }

    CmsVolume1* volume;
    uint32_t flags = 0;
    uint8_t depth = 0;
    api::status_t compareFailure = api::OK;

protected:
    virtual uint32_t SlotCount() const { return 2; }
    virtual CmsSearchContext1* Slot(uint32_t depthIndex);

private:
    CmsSearchContext1 m_slots[2]{};
};

// Undo record types.
enum : uint32_t {
    REFS1_UNDO_NODE_COPY = 1,
    REFS1_UNDO_ROW_DELETED = 2,
    REFS1_UNDO_ROW_DELETED_INNER = 3,
    REFS1_UNDO_ROW_INSERTED = 4,
    REFS1_UNDO_ROOT_COLLAPSED = 5,
    REFS1_UNDO_ROOT_GROWN = 6,
    REFS1_UNDO_VALUE = 7,
    REFS1_UNDO_KEY_VALUE = 8,
    REFS1_UNDO_RESERVATION = 9,
    REFS1_UNDO_NODE_COUNT = 10,
    REFS1_UNDO_ALLOCATION = 11,
    REFS1_UNDO_ROOT_DATA = 12,
    REFS1_UNDO_ALLOCATOR_TOTALS = 13,
    REFS1_UNDO_NODE_CHANGED = 14,
    REFS1_UNDO_NODE_FREED = 15,
    REFS1_UNDO_RANGE_FREED = 16,
    REFS1_UNDO_TABLE_MOVED = 17,
    REFS1_UNDO_TABLE_CREATED = 18,
    REFS1_UNDO_TABLE_DROPPED = 19,
    // Pages a step added to a checkpoint slot's pending frees.
    REFS1_UNDO_PENDING_FREE = 20,
};

// Whatever an undo record restores: tables, and the allocators and
// containers that record changes of their own.
class CmsUndoTarget1 {
public:
    virtual ~CmsUndoTarget1() = default;
    // Steps 1 and 2 of the roll-back of one record (types the context does not
    // apply itself); the status of a step that failed.
    virtual api::status_t ApplyUndo(CmsTrCtx1* ctx, CmsUndoRecord1* record) = 0;
    // The deferred effect of a record kept by a commit (types 16, 17, 20).
    virtual void DropUndo(CmsTrCtx1*, CmsUndoRecord1*) {}
};

// Position records: where a lookup left off. The in-memory table uses the
// node and outcome (1 exact, 2 the key sorts before the node, 3 after it).
// The B+ table adds the node's index header, the entry found exactly, the
// next child page of a descent and the key prefix of range-keyed tables.
struct CmsNodeRef1 {
    void* node;
    void* node2;
    uint8_t* row;
    uint32_t index;
    uint32_t outcome;
    uint8_t* header;
    uint64_t childPage;
    uint64_t keyPrefix;
    bool exact;
};

struct CmsPosition1 {
    void* node;
    uint8_t* row;
    uint32_t index;
};

struct CmsUndoRecord1 {
    CmsUndoRecord1* next; // older record
    uint32_t type;
    uint16_t flags;       // 1 find the row again, 2 restore the level (high byte)
    uint32_t modes[2];
    uint8_t* data;        // dataLength bytes behind the record
    uint32_t offset;
    uint32_t dataLength;
    CmsTable1* table;     // a reference is held while the record lives
    CmsUndoTarget1* target;
    void* nodes[3];
    CmsPosition1 saved;
    uint64_t extra;
};

struct CmsSavepoint1 {
    CmsUndoRecord1* undoHead;
    uint32_t mastersMark;
    uint32_t ownersMark;
};

// An allocator of the running operation and the node of its table's root
// it holds meanwhile.
struct CmsAllocatorSlot1 {
    CmsAllocator1* allocator;
    CmsNodeRef1 nodes[2];
};
inline constexpr uint32_t REFS1_SLOT_TABLE_ALLOCATOR = 0;
inline constexpr uint32_t REFS1_SLOT_VOLUME_ALLOCATOR = 1;

class CmsTrCtx1 final : public CmsTransactionCore1 {
public:
    static constexpr uint32_t kListSlots = 12;
    static constexpr uint32_t kPoolSize = 16;
    static constexpr uint32_t kAllocatorSlots = 4;

    explicit CmsTrCtx1(CmsVolume1* v);
    ~CmsTrCtx1() override;

    void Reset();
    void Release() { flags = REFS1_CTX_FULL; }
    api::status_t Commit(bool durable);
    void Abort();

    CmsSavepoint1 CreateSavepoint(bool forced);
    api::status_t RollbackToSavepoint(const CmsSavepoint1& sp);
    api::status_t ReleaseSavepoint(const CmsSavepoint1& sp);
    // Rolls back the records newer than mark (null: all). The first failing
    // step's status is answered and the volume then refuses writes.
    api::status_t UndoRecords(CmsUndoRecord1* mark);
    // Discards the records newer than mark, applying their deferred effects.
    void DropUndoRecords(CmsUndoRecord1* mark);

    // A record with room for dataLength bytes, bound to table (a reference
    // taken) and target; null without memory or with undo recording off.
    CmsUndoRecord1* NewUndoRecord(CmsTable1* table, CmsUndoTarget1* target, uint32_t type, uint32_t dataLength);
    void PushUndoRecord(CmsUndoRecord1* record);
    // A record made but never pushed goes back.
    void DiscardUndoRecord(CmsUndoRecord1* record) { FreeRecord(record); }
    bool RecordsUndo() const { return !(flags & REFS1_CTX_NO_UNDO); }
    CmsUndoRecord1* UndoHead() const { return m_undo; }

    CmsRowBuffer* AllocRowBuffer();
    void FreeRowBuffer(CmsRowBuffer* buffer);
    CmsMatchAllCursor1* AllocCursor();
    void FreeCursor(CmsTableCursor1* cursor);
    // A cleared position record of the pool (lowest free bit of its bitmap);
    // null when all 16 are taken.
    CmsNodeRef1* AllocNodeRef();
    void FreeNodeRef(CmsNodeRef1* ref);

    // The scratch page reference {u64 page, descriptor of one 16 KiB page
    // with the volume's method}.
    void InitPageReference();
    const uint8_t* PageReference() const { return m_pageRef; }
    // Exchanges the child references (the values) of two inner rows through
    // the scratch reference, whose page number is zero afterwards; false
    // when they differ in length or exceed it.
    bool SwapChildReferences(const CmsRow& a, const CmsRow& b);

    // 0, or ERR_NOMEMORY when the list is full (the table is not added).
    api::status_t AddMaster(CmsTable1* table);
    api::status_t AddOwner(CmsTable1* table);
    api::status_t AddTable(CmsTable1* table);
    void ReleaseMasters();
    void ReleaseOwners();
    void ReleaseTables();
    CmsTable1* const* Masters() const { return m_masters; }
    CmsTable1* const* Owners() const { return m_owners; }
    CmsTable1* const* Tables() const { return m_tables; }
    uint32_t MastersMark() const { return m_mastersMark; }
    uint32_t OwnersMark() const { return m_ownersMark; }
    uint32_t Nesting() const { return m_nesting; }

    // Open cursors.
    void LinkCursor(CmsTableCursor1* cursor);
    void UnlinkCursor(CmsTableCursor1* cursor);
    void CloseTableCursors(CmsTable1* table, CmsTableCursor1* except);

    api::IMemoryManager* memMgr;
    // Taken by Enter and given back by the matching Leave; Reset only
    // forgets them.
    CmsAllocatorSlot1 allocatorSlots[kAllocatorSlots]{};
    CmsTable1* currentMaster = nullptr;
    bool everyMaster = false;

protected:
    uint32_t SlotCount() const override { return 9; }
    CmsSearchContext1* Slot(uint32_t depthIndex) override;

private:
    api::status_t AddTo(CmsTable1** list, uint32_t from, CmsTable1* table);
    void ReleaseFrom(CmsTable1** list, uint32_t from);
    void FreeRecord(CmsUndoRecord1* record);
    api::status_t ApplyOne(CmsUndoRecord1* record);
    void CommitHook(CmsTable1** rootTable);
    void AbortHook();

    CmsTable1* m_masters[kListSlots]{};
    CmsTable1* m_tables[kListSlots]{};
    CmsTable1* m_owners[kListSlots]{};
    uint32_t m_mastersMark = 0, m_ownersMark = 0;
    CmsUndoRecord1* m_undo = nullptr;
    CmsTableCursor1* m_openCursors = nullptr;
    CmsSearchContext1 m_more[7]{};
    CmsRowBuffer* m_rowBuffers[kPoolSize]{};
    CmsMatchAllCursor1* m_cursors[kPoolSize]{};
    uint16_t m_cursorBits = 0;
    CmsNodeRef1 m_nodeRefs[kPoolSize]{};
    uint32_t m_nodeRefBits = 0;
    uint8_t m_pageRef[8 + 8 + 64]{};
    uint32_t m_nesting = 0;
};

// While it lives, a step short of room answers "full" instead of asking
// for checkpoints: write-backs and steps outside an operation, which
// nothing runs again.
class CmsNoWaitScope1 {
public:
    explicit CmsNoWaitScope1(CmsTrCtx1* ctx) : m_ctx(ctx), m_had(ctx->flags & REFS1_CTX_NO_WAIT) {
        ctx->flags |= REFS1_CTX_NO_WAIT;
    }
    ~CmsNoWaitScope1() { End(); }
    CmsNoWaitScope1(const CmsNoWaitScope1&) = delete;
    CmsNoWaitScope1& operator=(const CmsNoWaitScope1&) = delete;
    void End() {
        if (m_ctx && !m_had) m_ctx->flags &= ~REFS1_CTX_NO_WAIT;
        m_ctx = nullptr;
    }

private:
    CmsTrCtx1* m_ctx;
    bool m_had;
};

// While it lives, allocations may go on into the volume's grants: steps
// that give room back (deletions, renames) and need a few table pages
// first, on a volume data filled up to them.
class CmsGrantScope1 {
public:
    explicit CmsGrantScope1(CmsTrCtx1* ctx) : m_ctx(ctx), m_had(ctx->flags & REFS1_CTX_USE_GRANT1) {
        ctx->flags |= REFS1_CTX_USE_GRANT1;
    }
    ~CmsGrantScope1() {
        if (!m_had) m_ctx->flags &= ~REFS1_CTX_USE_GRANT1;
    }
    CmsGrantScope1(const CmsGrantScope1&) = delete;
    CmsGrantScope1& operator=(const CmsGrantScope1&) = delete;

private:
    CmsTrCtx1* m_ctx;
    bool m_had;
};

} // namespace VORN
