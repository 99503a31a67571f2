// Freed clusters of a ReFS v3 volume on their way back to the global
// allocator: a committed operation's frees wait in the current epoch; a
// checkpoint written successfully hands them to its slot, which holds
// them back; the next checkpoint moves them to the pending set, whose
// extents are discarded on the device and then freed. Until then no
// cluster a surviving checkpoint may reference is reused.
#pragma once
#include <cstdint>
#include "api/memory.h"
#include "fslib/refsallocator.h"
#include "fslib/refsextentset.h"
#include "fslib/refsnodeio.h"

namespace VORN {

class CmsGlobalAllocator;
class CmsSpaceAccount;
class CmsReadCache;

// An epoch's or a slot's frees: clusters to give back, clusters to report
// to the read cache, and the count of the first.
struct RefsFreeRecord {
    CmsExtentSet* frees = nullptr;
    CmsExtentSet* cacheFrees = nullptr;
    uint64_t count = 0;
};

struct RefsFreeSlot : RefsFreeRecord {
    bool holds = false;      // holds frees back
};

class CmsFreeStages {
public:
    // The pending count is the volume's pendingRelease (the global
    // allocator's release lowers it).
    CmsFreeStages(api::IMemoryManager* mm, CmsVolumeIo* io, RefsAllocVolume* volume)
        : m_memMgr(mm), m_io(io), m_volume(volume) {}
    ~CmsFreeStages();
    CmsFreeStages(const CmsFreeStages&) = delete;
    CmsFreeStages& operator=(const CmsFreeStages&) = delete;

    // The sets of both epochs, both slots and the pending set.
    api::status_t Init(uint32_t chunkShift);
    void SetAllocator(CmsGlobalAllocator* global) { m_global = global; }
    // The read cache told of released clusters (its read-ahead takes the
    // set during the call; the set is emptied after).
    void SetReadCache(CmsReadCache* cache) { m_readCache = cache; }
    // The space account told when a checkpoint hands an epoch to a slot
    // (its freed-by-commits count would else be held twice).
    void SetSpaceAccount(CmsSpaceAccount* space) { m_space = space; }

    // A committed operation's frees into the current epoch (also reported
    // to the read cache with cache). counted: the run was counted in its
    // containers' use when taken (an allocation without
    // REFS_ALLOC_UNCOUNTED or AllocateRun), so its release uncounts it.
    api::status_t AddFrees(CmsTrCtx* tr, const RefsRange& run, bool cache, bool counted = true);

    // The free side of one checkpoint into slot: the other epoch becomes
    // current, the slot holding frees (the second when both do) gives them
    // to the pending set, the block is written (write(user)); on success
    // the frees of the epoch left are held by slot, on failure they go
    // back to the current epoch and the volume refuses writes. Answers the
    // write's status.
    api::status_t Checkpoint(CmsTrCtx* tr, uint32_t slot, api::status_t (*write)(void* user), void* user);

    // Slot or epoch frees onwards: at once when closing or refusing writes,
    // else into the pending set, released there unless a mount or a release
    // is running. The clusters to report go to the read cache's read-ahead.
    api::status_t ReleaseHeldFrees(CmsTrCtx* tr, RefsFreeRecord* record);
    // Discards and frees every pending extent, repeating while frees
    // arrive; the transaction is committed after each round.
    api::status_t ReleasePendingFrees(CmsTrCtx* tr);
    // The unmount: from now on held frees are freed at once; the pending
    // set is freed now unless a mount is running.
    api::status_t SettleFreesNow(CmsTrCtx* tr);

    // The four counts of the epochs and slots.
    uint64_t HeldCount() const;
    uint64_t PendingCount() const { return m_volume->pendingRelease; }
    const CmsExtentSet* Pending() const { return m_pending; }
    RefsFreeRecord& Epoch(uint32_t i) { return m_epochs[i & 1]; }
    RefsFreeSlot& Slot(uint32_t i) { return m_slots[i & 1]; }
    uint32_t CurrentEpoch() const { return m_current; }
    bool Closing() const { return m_closing; }
    bool DiscardUnsupported() const { return m_noDiscard; }

    bool busy = false;   // a mount or a release is running

private:
    // Frees a set in the global allocator now (counted as pending meanwhile).
    api::status_t FreeNow(CmsTrCtx* tr, CmsExtentSet* set, uint64_t count);
    void Discard(const CmsExtentSet* set);
    static void MoveRecord(RefsFreeRecord* to, RefsFreeRecord* from);

    api::IMemoryManager* m_memMgr;
    CmsVolumeIo* m_io;
    RefsAllocVolume* m_volume;
    CmsGlobalAllocator* m_global = nullptr;
    CmsReadCache* m_readCache = nullptr;
    CmsSpaceAccount* m_space = nullptr;
    RefsFreeRecord m_epochs[2];
    RefsFreeSlot m_slots[2];
    CmsExtentSet* m_pending = nullptr;
    uint32_t m_current = 0;
    bool m_closing = false;
    bool m_noDiscard = false;
};

} // namespace VORN
