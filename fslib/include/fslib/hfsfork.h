// HFS+ forks: fork blocks mapped to volume blocks through the eight inline
// extents and the extents overflow tree, raw fork I/O, and growing or
// shrinking a fork with its overflow records.
#pragma once
#include <cstdint>
#include "api/log.h"
#include "api/memory.h"
#include "api/rwblock.h"
#include "api/status.h"
#include "fslib/hfsalloc.h"
#include "fslib/hfsformat.h"
#include "fslib/hfstree.h"
#include "fslib/runlist.h"

namespace VORN {

// Fork types beyond the data and resource forks of the extents key.
inline constexpr uint8_t HFS_FORK_ATTRIBUTE = 1;

// ResizeFork modes.
inline constexpr uint32_t HFS_RESIZE_FREE = 0;       // free the blocks beyond the new size
inline constexpr uint32_t HFS_RESIZE_KEEP_GROWN = 1; // keep them when the size grew past the old end
inline constexpr uint32_t HFS_RESIZE_KEEP = 2;       // keep them

class CHfsForks {
public:
    CHfsForks(api::IMemoryManager* mm, api::ILog* log, api::IDeviceRWBlock* device, HfsVolumeHeader* vh,
              uint32_t* dirty, CHfsAllocator* alloc);
    void SetExtentsTree(CTreeHfs* tree) { m_extents = tree; }
    void SetAttributesTree(CTreeHfs* tree) { m_attributes = tree; }
    // Called for every volume run a shrink gives back (the device may drop it).
    using DiscardFn = void (*)(void* context, uint32_t first, uint32_t count);
    void SetDiscard(DiscardFn fn, void* context) {
        m_discard = fn;
        m_discardContext = context;
    }
    // Block I/O of the metadata files (the trees and the allocation file), so
    // that the volume can send it through its journal; unset, they go to the
    // device like every other fork.
    using MetadataIoFn = api::status_t (*)(void* context, uint64_t offset, void* buffer, uint64_t length, bool write);
    void SetMetadataIo(MetadataIoFn fn, void* context) {
        m_metaIo = fn;
        m_metaIoContext = context;
    }
    // Attribute forks (fork type 1) are looked up under this key: the caller
    // sets its file id and name, the lookup its start block.
    HfsAttrKey* AttributeKey() { return &m_attrKey; }

    // The header's copy for the special files (3, 4, 6, 7, 8), else null.
    HfsForkData* SpecialFork(uint32_t fileId);
    api::status_t FindExtentRecord(const HfsForkData* fork, uint8_t forkType, uint32_t fileId, uint32_t block,
                                   HfsExtentDescriptor* record, uint32_t* recordStart);
    api::status_t LoadExtents(CRunList* runs, const HfsForkData* fork, uint8_t forkType, uint32_t fileId,
                              uint32_t block, uint32_t* lcn, uint32_t* length, uint32_t* recordStart,
                              uint32_t* recordBlocks);
    api::status_t ForkIo(CRunList* runs, const HfsForkData* fork, uint8_t forkType, uint32_t fileId, uint64_t offset,
                         void* buffer, uint32_t length, uint32_t* done, bool write);
    api::status_t FillFork(CRunList* runs, const HfsForkData* fork, uint8_t forkType, uint32_t fileId,
                           uint64_t offset, uint64_t length, uint8_t value, uint32_t chunk);
    api::status_t ResizeFork(CRunList* runs, HfsForkData* fork, uint8_t forkType, uint32_t fileId, uint64_t* newSize,
                             uint32_t mode, uint32_t* kept);

private:
    api::status_t ReplaceOverflow(uint8_t forkType, uint32_t fileId, uint32_t start, const HfsExtentDescriptor* rec);
    api::status_t DeleteOverflow(uint8_t forkType, uint32_t fileId, uint32_t start);
    api::status_t Shrink(CRunList* runs, HfsForkData* fork, uint8_t forkType, uint32_t fileId, uint32_t newBlocks);
    api::status_t Grow(CRunList* runs, HfsForkData* fork, uint8_t forkType, uint32_t fileId, uint32_t newBlocks);
    void MarkSpecial(uint32_t fileId);

    api::IMemoryManager* m_mm;
    api::ILog* m_log;
    api::IDeviceRWBlock* m_dev;
    HfsVolumeHeader* m_vh;
    uint32_t* m_dirty;
    CHfsAllocator* m_alloc;
    api::status_t FindAttributeExtents(uint32_t block, HfsExtentDescriptor* record, uint32_t* recordStart);

    CTreeHfs* m_extents = nullptr;
    CTreeHfs* m_attributes = nullptr;
    HfsAttrKey m_attrKey{};
    DiscardFn m_discard = nullptr;
    void* m_discardContext = nullptr;
    MetadataIoFn m_metaIo = nullptr;
    void* m_metaIoContext = nullptr;
};

} // namespace VORN
