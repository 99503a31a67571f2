// The ReFS v1 volume's page cache: one descriptor per cached 16 KiB page of
// a table, read from the device and verified against the checksum of the
// reference that leads to it, handed out pinned, copied to a new page of
// the table's allocator the first time it changes after a write-back (the
// old page kept from reuse until the checkpoint after it is on the disk).
#pragma once
#include <cstdint>
#include "api/memory.h"
#include "api/rwblock.h"
#include "fslib/refs1container.h"

namespace VORN {

class CmsCheckpoints1;

// Descriptor flags.
inline constexpr uint32_t REFS1_PAGE_NEW = 0x1;          // never on the disk
inline constexpr uint32_t REFS1_PAGE_RELOCATING = 0x8;
inline constexpr uint32_t REFS1_PAGE_BAD = 0x40;
inline constexpr uint32_t REFS1_PAGE_NO_RELOCATE = 0x1000;
inline constexpr uint32_t REFS1_PAGE_RETIRED = 0x10000;
inline constexpr uint32_t REFS1_PAGE_DROPPED = 0x100000; // no longer in its tree

class CmsVolumePageCache1 final : public CmsPageCache1 {
public:
    // checkpoints: where pages given up wait for the next checkpoint, or
    // none (pages then go back at once).
    CmsVolumePageCache1(api::IMemoryManager* mm, api::IDeviceRWBlock* device, CmsCheckpoints1* checkpoints);
    ~CmsVolumePageCache1() override;
    CmsVolumePageCache1(const CmsVolumePageCache1&) = delete;
    CmsVolumePageCache1& operator=(const CmsVolumePageCache1&) = delete;

    // Flags: REFS1_READ_CACHED_ONLY answers 0xC0000073 for a page not cached.
    // A page read is verified with descriptor (when given) and must name
    // itself; a mismatch answers ERR_INCONSISTENT. A bad page answers
    // 0xC0000470, a retired one 0xC0000001.
    api::status_t GetPage(CmsTrCtx1* ctx, CmsBPlusTable1* table, uint64_t page, uint32_t flags,
                          const uint8_t* descriptor, CmsNode1** node) override;
    api::status_t GetPageForWrite(CmsTrCtx1* ctx, CmsBPlusTable1* table, uint64_t* page, uint32_t flags,
                                  CmsNode1** node, CmsNode1** older) override;
    api::status_t NewNode(CmsTrCtx1* ctx, CmsBPlusTable1* table, CmsNode1** node) override;
    CmsNode1* CachedNode(CmsBPlusTable1* table, uint64_t page) override;
    void ForEachCachedNode(CmsBPlusTable1* table, bool (*fn)(void*, CmsNode1*), void* data) override;
    void ReleaseNode(CmsTrCtx1* ctx, CmsNode1* node, bool failed) override;
    void MarkNodeDropped(CmsTrCtx1* ctx, CmsNode1* node) override;
    void ForgetTable(const CmsBPlusTable1* table) override;

    // A page that was never written (a fresh table's root): zeros behind its
    // header, not read from the disk.
    api::status_t NewPage(CmsBPlusTable1* table, uint64_t page);
    // Gives a changed node that a checkpoint may still name a new page of
    // its table's allocator (the old one waits for the next checkpoint).
    api::status_t Relocate(CmsTrCtx1* ctx, CmsNode1* node);
    // The cached node of page, unpinned, or null.
    CmsNode1* Lookup(uint64_t page) const;
    // The node reached the disk: its next change copies it again.
    void MarkWritten(CmsNode1* node);
    // Marks the page so that it is never copied (its location is fixed).
    void Pin(CmsNode1* node);
    // Forgets every page of table (all tables when null) nobody holds; the
    // pages of a table with changes are kept unless discardChanges.
    void DropPages(CmsBPlusTable1* table, bool discardChanges);
    uint32_t CachedCount() const { return m_count; }
    uint64_t reads = 0, copies = 0;

private:
    struct Desc;
    Desc* Find(uint64_t page) const;
    bool HasChanges(const CmsBPlusTable1* table) const;
    Desc* Make(CmsBPlusTable1* table, uint64_t page, bool zero);
    void Unlink(Desc* d);
    api::status_t GiveBack(CmsTrCtx1* ctx, CmsBPlusTable1* table, const Desc* d);
    api::status_t AllocateForCopy(CmsTrCtx1* ctx, CmsBPlusTable1* table, uint64_t* page);
    void FreeForGood(CmsTrCtx1* ctx, CmsBPlusTable1* table, uint64_t page);

    api::IMemoryManager* m_mm;
    api::IDeviceRWBlock* m_device;
    CmsCheckpoints1* m_checkpoints;
    Desc* m_head = nullptr;
    uint32_t m_count = 0;
};

} // namespace VORN
