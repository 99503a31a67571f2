// The transaction context of the ReFS v3 object store: the search-context
// stack, fixed pools of row buffers, cursor slots and node references, the
// tables and objects an operation holds, savepoints and undo records.
#pragma once
#include <cstdint>
#include "api/status.h"
#include "fslib/refscursor.h"
#include "fslib/refsdamage.h"
#include "fslib/refsnodecache.h"
#include "fslib/refsobject.h"
#include "fslib/refspositioncache.h"
#include "fslib/refssearch.h"

namespace VORN {

class CmsTrCtx;
class CmsTable;
class CmsAvlRows;

// State flags.
inline constexpr uint32_t REFS_TR_IDLE = 0x80;
inline constexpr uint32_t REFS_TR_ENDING = 0x2;
inline constexpr uint32_t REFS_TR_NO_UNDO = 0x20000;
inline constexpr uint32_t REFS_TR_SAVED_STATE = 0x8000000;
// Operation flags.
inline constexpr uint32_t REFS_OP_KEEP = 0x4;
inline constexpr uint32_t REFS_OP_SCOPED = 0x4000;
inline constexpr uint32_t REFS_OP_DURABLE_WITH_UNDO = 0x10000;
inline constexpr uint32_t REFS_OP_DURABLE = 0x20000;
// Mode flags.
inline constexpr uint32_t REFS_MODE_INTERNAL = 0x1;           // internal update: Touch reserves no log space
inline constexpr uint32_t REFS_MODE_NO_PRELOAD = 0x10000;     // Touch reads no nodes ahead
inline constexpr uint32_t REFS_MODE_NO_TOUCH_COUNT = 0x100000; // touched tables are not counted

// One pool entry: the node buffers held and the position in them.
struct CmsNodeRef {
    CmsNode* node;
    CmsNode* second;
    const uint8_t* row;   // the row record found (the only field an in-memory table sets)
    uint8_t position[72];
};

struct CmsUndoRecord;

// An object undo records concern. The context applies the reference effects
// itself and hands the rest of each type's effect to the owner.
class CmsUndoOwner : public CmsReferenced {
public:
    using CmsReferenced::CmsReferenced;
    virtual api::status_t CommitUndo(CmsTrCtx* tr, CmsUndoRecord* record) = 0;
    virtual api::status_t RollbackUndo(CmsTrCtx* tr, CmsUndoRecord* record) = 0;
    // Finds a row record's position again by its key before it is undone
    // (its node may have moved); a failure skips that record only.
    virtual api::status_t RelookupUndo(CmsTrCtx*, CmsUndoRecord*) { return api::OK; }
};

struct CmsUndoRecord {
    CmsUndoRecord* next;          // the next older record
    uint32_t length, currentLength;
    uint32_t type;
    uint8_t flags;                // REFS_UNDO_RELOOKUP; 2: the end-of-node row
    uint8_t level;
    uint32_t releaseModes[3];
    uint8_t* data;
    uint32_t sourceOffset;
    CmsUndoOwner* owner;
    CmsNode* nodes[3];
    CmsNodeRef ref;
    CmsReferenced* object;        // the object types 18, 22 and 30 hold
};

// Record flags: 1 look the position up again, 2 the end-of-node row.
inline constexpr uint8_t REFS_UNDO_RELOOKUP = 1;

// NewUndoRecord's answer for a context that records no undo.
inline CmsUndoRecord* const REFS_UNDO_DUMMY = reinterpret_cast<CmsUndoRecord*>(uintptr_t{1});

struct CmsSavepoint {
    CmsUndoRecord* undoHead;
    uint64_t reservation;
    uint8_t savedKeep;            // operation flag 4 (keep option)
    uint8_t savedState;           // state flag 0x8000000 (keep option)
    uint8_t keep;
    uint8_t tableScope;           // the enclosing scope's starts, restored at the end
    uint8_t heldScope;
    uint8_t tableStart;           // this savepoint's own scope starts: its end lets
    uint8_t heldStart;            // go of what sits from here on, nothing below
    uint32_t mark;                // 0xABBA while live
    uint32_t operationFlags;
    uint32_t order;               // creation order: savepoints taken later nest inside
};

class CmsTrCtx : public CmsTransactionCore {
public:
    static constexpr uint32_t kPool = 16;
    static constexpr uint32_t kTables = 15;
    static constexpr uint32_t kHeld = 15;
    static constexpr uint32_t kObjects = 20;
    static constexpr uint32_t kSavepoints = 8;
    static constexpr uint32_t kSearchDepth = 9;
    static constexpr uint32_t kCursorBytes = 320;
    static constexpr uint32_t kLiveMark = 0xABBA;

    // nodes: the volume's node hash, through which held node buffers go back.
    CmsTrCtx(api::IMemoryManager* mm, CmsVolumeIo* volume, CmsNodeCache* nodes);
    ~CmsTrCtx() override;

    // Pools: the lowest free slot, null when all are taken.
    CmsRowBuffer* AllocRowBuffer();
    void FreeRowBuffer(CmsRowBuffer* buffer);
    void* AllocCursor();          // room for any cursor
    void FreeCursor(void* slot);
    CmsNodeRef* AllocNodeRef();
    // Releases both held node buffers and clears them; the slot stays taken.
    void ReleaseNodeRef(CmsNodeRef* ref);
    void FreeNodeRef(CmsNodeRef* ref);

    // False when already enlisted or full; otherwise referenced and kept.
    bool EnlistTable(CmsReferenced* table, bool exempt);
    // True when held already or now (a reference taken); false when full.
    bool HoldObject(CmsReferenced* object);
    bool AddObject(CmsReferenced* object);
    void ReleaseEnlistedTables();
    // Keeps the 32 bytes of a composite's root reference in its slot or the
    // first empty one of three; nothing when all hold other composites or
    // the reference's third word is 0. The remembered copy, or null.
    const uint8_t* RememberComposite(const void* composite, const uint8_t* reference);
    const uint8_t* RememberedComposite(const void* composite) const;

    // The open-cursor list: every cursor lent out stays on it until closed
    // (through its table's CloseCursor); the operation's reset closes the rest.
    void TrackCursor(CmsTableCursor* cursor);
    void CloseCursor(CmsTableCursor* cursor);
    // Closes every open cursor on the table (or a chained twin) but one.
    void CloseCursorsOnTable(const CmsTable* table, const CmsTableCursor* except);
    uint32_t OpenCursorCount() const;
    // Copies the cursor's current row record whole into the cursor and
    // points its views at the copy; without memory the cursor is closed on
    // the table and ERR_NOMEMORY answered.
    api::status_t CopyCursorRow(CmsTableCursor* cursor, CmsTable* table, uint32_t mode);
    // The operation's auxiliary row set (ERR_NOMEMORY), released with the
    // operation.
    api::status_t CreateAuxRowSet();
    CmsAvlRows* AuxRowSet() const { return m_auxRows; }

    CmsSavepoint* CreateSavepoint(bool keep);
    api::status_t RollbackToSavepoint(CmsSavepoint* savepoint);
    void ReleaseSavepoint(CmsSavepoint* savepoint);

    // A zero-filled record with room for the data, REFS_UNDO_DUMMY when no
    // undo is recorded, or null.
    CmsUndoRecord* NewUndoRecord(CmsUndoOwner* owner, uint32_t type, uint32_t length, uint32_t sourceOffset);
    void PushUndoRecord(CmsUndoRecord* record, const CmsNodeRef* ref, const uint8_t* source);
    void CommitUndoRecords(CmsUndoRecord* mark);
    api::status_t Rollback(CmsUndoRecord* mark);

    // Commits every undo record and resets the operation. *durable tells
    // whether the operation flags asked for a durable commit (the volume then
    // flushes the named owner of the newest record, when there was one, and
    // requests a checkpoint).
    api::status_t Commit(CmsUndoOwner** durableOwner = nullptr, bool* durable = nullptr);
    // Rolls back what was not committed and resets the operation.
    api::status_t End();
    void Release();
    void ResetOperation();

    // The first table given pending cluster marks in this operation and the
    // span of every range marked {lowest start, highest end}.
    struct MarkedRange {
        const void* table;
        uint64_t start, end;
    };
    void NoteMarkedRange(const void* table, uint64_t start, uint64_t end);
    const MarkedRange& Marked() const { return m_marked; }

    // The damage record of the last node read that failed: a new one
    // replaces (frees) the one held. The operation's end frees it; taking
    // it hands it to the caller, who frees it.
    void NoteDamage(CmsDamageRecord* record);
    CmsDamageRecord* TakeDamage();
    const CmsDamageRecord* Damage() const { return m_damage; }

    void* group = nullptr;            // the current table group (its master)
    uint32_t operationFlags = 0;
    uint32_t mode = 0;
    uint64_t reservation = 0;         // saved by savepoints
    uint64_t volumeReservation = 0;   // what released savepoints folded in
    uint64_t releaseClusters = 0;     // node clusters recorded to give back
    uint32_t liveSavepoints = 0;
    // The cluster allocator current per kind (child, global, physical) and
    // how deep its operations nest.
    const void* currentAllocator[3] = {};
    uint32_t allocatorNesting[3] = {};
    // The container records this transaction used last, with their use
    // counts, then an overflow list (the container table fills them; the
    // overflow nodes come from this context's memory manager). counted: the
    // uses of the record itself that a run kept until the operation's end
    // took through the slot. The operation's reset lets every record go.
    struct ContainerSlot {
        void* record;
        uint32_t uses;
        uint32_t counted;
    };
    struct ContainerOverflow {
        ContainerOverflow* next;
        void* record;
        uint32_t uses;
        uint32_t counted;
    };
    // Every container record still held in the slots and the overflow list
    // let go: its counted uses and its pin dropped (the end of the operation).
    void ReleaseContainerRecords();
    // The eight allocation records: one per allocation call in progress,
    // the lowest free one taken (null when all eight are).
    struct AllocationRecord {
        uint32_t state;
        // Global allocator: where the band search began; once the bands
        // start over from cluster 0, a band reaching it ends the search.
        uint64_t wrapLimit;
        uint64_t hint;
        uint64_t reservation;
    };
    static constexpr uint32_t kAllocationRecords = 8;
    AllocationRecord* TakeAllocationRecord() {
        for (uint32_t i = 0; i < kAllocationRecords; ++i) {
            if (allocationBits & (1u << i)) continue;
            allocationBits = static_cast<uint8_t>(allocationBits | (1u << i));
            allocationRecords[i] = {};
            return &allocationRecords[i];
        }
        return nullptr;
    }
    void FreeAllocationRecord(AllocationRecord* r) {
        allocationBits = static_cast<uint8_t>(allocationBits & ~(1u << (r - allocationRecords)));
    }
    AllocationRecord allocationRecords[kAllocationRecords] = {};
    uint8_t allocationBits = 0;
    static constexpr uint32_t kContainerSlots = 4;
    ContainerSlot containerSlots[kContainerSlots] = {};
    ContainerOverflow* containerOverflow = nullptr;
    CmsUndoRecord* UndoHead() const { return m_undo; }
    uint32_t EnlistedCount() const { return m_tableTop; }
    CmsReferenced* Enlisted(uint32_t i) const { return m_tables[i]; }
    CmsPositionCache& Positions() { return m_positions; }
    CmsNodeCache* Nodes() const { return m_nodes; }

protected:
    CmsSearchContext* SearchEntry(uint32_t i) override { return i < kSearchDepth ? &m_search[i] : nullptr; }

private:
    void FreeUndoRecord(CmsUndoRecord* record);
    void CloseOpenCursors();
    void ReleaseAuxRowSet();
    void ReleaseScoped(uint8_t tableScope, uint8_t heldScope);
    void EndScope(const CmsSavepoint* savepoint);
    // Savepoints taken after this one that are still live end with it: the
    // records they would go back to are undone or committed now.
    void EndNested(const CmsSavepoint* savepoint);
    static int TakeSlot(uint16_t* bits);

    CmsNodeCache* m_nodes;
    CmsPositionCache m_positions;
    CmsSearchContext m_search[kSearchDepth]{};
    CmsReferenced* m_tables[kTables]{};
    uint8_t m_tableScope = 0, m_tableScopeCopy = 0, m_tableTop = 0;
    uint32_t m_exempt = 0;
    CmsReferenced* m_lastEnlisted = nullptr;
    CmsReferenced* m_objects[kObjects]{};
    CmsReferenced* m_held[kHeld]{};
    uint8_t m_heldScope = 0;
    struct Remembered {
        const void* composite;
        uint8_t reference[32];
    } m_composites[3]{};
    CmsUndoRecord* m_undo = nullptr;
    CmsTableCursor::Link m_openCursors{&m_openCursors, &m_openCursors, nullptr};
    CmsAvlRows* m_auxRows = nullptr;
    MarkedRange m_marked{};
    CmsDamageRecord* m_damage = nullptr;
    alignas(CmsRowBuffer) uint8_t m_rowBuffers[kPool][sizeof(CmsRowBuffer)];
    alignas(16) uint8_t m_cursors[kPool][kCursorBytes];
    CmsNodeRef m_nodeRefs[kPool]{};
    uint16_t m_rowBufferBits = 0, m_cursorBits = 0, m_nodeRefBits = 0;
    uint8_t m_savepointBits = 0;
    uint32_t m_savepointOrder = 0;
    CmsSavepoint m_savepoints[kSavepoints]{};
};

} // namespace VORN
