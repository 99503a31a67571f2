// Parking of source clusters during an in-place conversion: the swap device
// that copies source ranges to a swap target and reads them back from there,
// the growing device made of the new volume's free clusters, the walk that
// picks the source clusters still to be read, and the free-space check.
#pragma once
#include <cstdint>
#include "api/bitmap.h"
#include "api/log.h"
#include "api/memory.h"
#include "api/message.h"
#include "api/runlist.h"
#include "api/rwblock.h"

namespace ite {

class SaveBList;
struct SCopyList;
class UFileTree;
class CProtectedRWBlock;

// Source ranges copied once to a swap target; reads see the parked copies
// over the inner device. Writes are refused.
class CSwapRWBlock : public api::CRWBlockA {
public:
    CSwapRWBlock(api::IDeviceRWBlock* inner, api::ILog* log, api::IMemoryManager* mm, api::IDeviceRWBlock* swap);
    ~CSwapRWBlock() override;
    api::status_t ReadBytes(const uint64_t* offset, void* buffer, uint64_t length, uint32_t flags) override;
    api::status_t WriteBytes(const uint64_t*, const void*, uint64_t, uint32_t) override {
        return api::ERR_NOTSUPPORTED;
    }
    // Copies the sectors of [first, first + count) not parked yet to the swap
    // target, one after the other from its start.
    api::status_t Park(uint64_t first, uint64_t count);
    uint64_t GetUsed() const { return m_used; }
    // Makes what was parked reach the swap target's medium: when anything
    // was parked since the last time, or always.
    api::status_t FlushParked(bool always = false);
    // Swap sector of a parked source sector (all ones when not parked).
    uint64_t SwapSectorOf(uint64_t sector) const;

private:
    api::ILog* m_log;
    api::IMemoryManager* m_mm;
    api::IDeviceRWBlock* m_swap;
    uint32_t m_sectorSize;
    api::RunList64 m_map; // source sector -> swap sector
    uint64_t m_used = 0;
    uint64_t m_flushed = 0; // m_used at the last flush
};

// A device of the new volume's free clusters, taken in ascending order as
// writes need them; the bitmap itself is not changed.
class CFreeRWBlock : public api::CRWBlockA {
public:
    CFreeRWBlock(api::IDeviceRWBlock* inner, api::IMemoryManager* mm, uint64_t cluster0Sector, uint64_t clusterSize,
                 api::CSpBitmap* bitmap, api::ILog* log);
    ~CFreeRWBlock() override;
    api::status_t ReadBytes(const uint64_t* offset, void* buffer, uint64_t length, uint32_t flags) override;
    api::status_t WriteBytes(const uint64_t* offset, const void* buffer, uint64_t length, uint32_t flags) override;
    uint64_t GetAllocated() const { return m_allocated; }
    // Inner-device sector of one of this device's sectors (all ones when unmapped).
    uint64_t InnerSectorOf(uint64_t sector) const;

private:
    api::status_t Transfer(uint64_t offset, uint8_t* buffer, uint64_t length, bool write);
    api::status_t Grow(uint64_t endSector);
    api::ILog* m_log;
    uint64_t m_cluster0;
    uint32_t m_sectorSize;
    uint64_t m_sectorsPerCluster;
    api::CSpBitmap* m_bitmap;
    uint64_t m_search = 0;
    uint64_t m_clusterCount;
    api::RunList64 m_extents; // device sector -> sector relative to cluster 0
    uint64_t m_allocated = 0;
};

// What the parking walk needs of the source: its cluster bitmap (set =
// data the copy still reads) and geometry, the sector offset between source
// and target numbering, the counter of the check and the swap device.
// shared: the source clusters that more than one copy run reads; with it,
// the copy clears the bits of the other clusters once it has read them.
struct ParkContext {
    api::CSpBitmap* bitmap = nullptr;
    uint64_t cluster0Sector = 0;
    uint64_t sectorsPerCluster = 1;
    uint64_t clusterCount = 0;
    int64_t shift = 0;
    uint64_t counter = 0;
    CSwapRWBlock* swap = nullptr;
    api::ILog* log = nullptr;
    api::CSpBitmap* shared = nullptr;
};

// Parks (or, count-only, counts) the set source clusters that the device
// sectors [first, first + count) cover.
api::status_t ParkSourceData(ParkContext& ctx, uint64_t first, uint64_t count, bool countOnly);

// The copy has read the source sectors [first, first + count) (source
// numbering, no shift): the clusters wholly inside them that no other copy
// run reads are needed no more, and their bits are cleared, so that a later
// write over them parks nothing. Nothing happens without ctx.shared.
void ReleaseSourceData(ParkContext& ctx, uint64_t first, uint64_t count);

// The data copy's hooks over a ParkContext (UFileTree::SetParkHook): a
// target range parks what it covers, no sectors flush what was parked; a
// range read releases its clusters.
api::status_t ParkForCopy(void* context, uint64_t firstSector, uint64_t sectors);
void ReleaseForCopy(void* context, uint64_t firstSector, uint64_t sectors);

// Counts what parking needs for the overlay's saved runs and the copy
// lists; useTmp answers whether the backstore takes it (preferred when it
// holds everything). tmpCapacity: the backstore view's own size (0 without
// one). ERR_NOSPACE, after the message, when neither can hold it.
struct SwapCheck {
    uint64_t tmpCapacity = 0;
    api::CSpBitmap* targetBitmap = nullptr;
    uint64_t targetClusterSize = 0;
    uint32_t sectorSize = 512;
    uint64_t sourceClusterSize = 0;
    SaveBList* saved = nullptr;
    uint32_t savedBlockSize = 0; // bytes per saved block
    SCopyList* list = nullptr;
    SCopyList* second = nullptr;
    // Sector shifts of the two lists' targets when they differ from the
    // walk's (ownShifts set).
    bool ownShifts = false;
    int64_t listShift = 0, secondShift = 0;
    api::IMemoryManager* mm = nullptr;
    api::IMessage* msg = nullptr;
    uint64_t need = 0;
    // One list whose copy releases what it has read (ctx.shared is made
    // here and destroyed by the caller): the list is counted in both
    // directions, a run's target before its own reads are released, and
    // descending answers whether from the last run to the first parks less.
    bool releaseReads = false;
    bool descending = false;
};
api::status_t CheckSwapSpace(ParkContext& ctx, SwapCheck& check, bool* useTmp);

// Parks every saved run of the overlay (count-only counts them).
api::status_t ParkSavedRuns(ParkContext& ctx, SaveBList* saved, uint32_t blockSize, uint32_t sectorSize,
                            bool countOnly);

// Byte offset of the backstore view: past the overlay's spill area, whole
// view sectors, rounded up in bytes whatever the sector sizes.
uint64_t BackstoreOffset(uint64_t spillBytes, uint32_t viewSectorSize);

// Sets the clear bits of [first, end) (clipped to the bitmap).
void SetClearParts(api::CSpBitmap* bitmap, uint64_t first, uint64_t end);

// Marks every named object's clusters in the tree's bitmap (source data to
// keep) and, in the target bitmap, the target clusters under source data the
// copy list still reads, so that nothing is parked there. shift: source
// sector + shift = target sector.
void MarkSourceData(UFileTree* tree, api::CSpBitmap* targetBitmap, int64_t shift);

// The common end of the in-place cores, once the target tree and its copy
// list stand in the overlay over target: the space check, parking (onto the
// backstore view past the overlay's spill area, else onto the target tree's
// free clusters), the commit of the overlay to target and the data copy,
// which reads source clusters from sourceData through the parked copies.
api::status_t ParkCommitAndCopy(UFileTree* tree, CProtectedRWBlock* overlay, api::IDeviceRWBlock* target,
                                api::IDeviceRWBlock* sourceData, api::IDeviceRWBlock* tmp, int64_t shift);

} // namespace ite
