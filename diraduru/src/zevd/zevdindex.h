// The two-level block index of a block-format extent: a level-one table of
// page offsets (inside the extent's "Zei:" record) and "Zea:" pages of 1024
// block entries, eight of them cached.
#pragma once
#include <cstdint>
#include "api/checksum.h"
#include "diraduru/imbase.h"
#include "zevd/zevdblock.h"

namespace diraduru {

// "Zea:" page record.
namespace zea {
inline constexpr uint32_t EXTENT = 32, FIRST_BLOCK = 36, PER_PAGE = 44, ENTRIES = 52;
inline constexpr uint32_t ENTRIES_PER_PAGE = 1024;
inline constexpr uint32_t RECORD_SIZE = 0x7000;                                       // slot in the image file
inline constexpr uint32_t DATA_LENGTH = ENTRIES - ZEVD_HEAD_SIZE + 24 * ENTRIES_PER_PAGE; // 24,596
inline constexpr uint32_t RECORD_BYTES = ZEVD_HEAD_SIZE + DATA_LENGTH;                 // 24,628
inline constexpr uint32_t WRITTEN = (RECORD_BYTES + 511) / 512 * 512;                  // 25,088
inline constexpr uint32_t CACHE_SLOTS = 8;
inline constexpr uint32_t MAX_WINDOW = 65536;
} // namespace zea

class ImAllocTableIndex : public ImAllocTable {
public:
    ImAllocTableIndex(api::IMemoryManager* mm, api::ILog* log, api::IChecksum* checksum)
        : ImAllocTable(mm, log), m_checksum(checksum) {}
    // Frees only: pending pages are written by FlushAll, whose failure the
    // owner reports.
    ~ImAllocTableIndex() override;

    api::status_t Init(api::IFile* imageFile, uint64_t baseOffset, uint64_t blockCount, uint32_t extent,
                       uint32_t entriesPerPage, uint64_t* allocationEnd);
    // A block's ZevdIndexEntry; all ones when the block is not stored.
    api::status_t GetEntry(uint64_t block, void* entry) override;
    api::status_t SetEntry(uint64_t block, const void* entry) override;
    virtual uint64_t GetBlockCount() { return m_blockCount; }

    // Writes the slot when dirty (slot may be none) and, with window, the
    // level-one window when dirty.
    api::status_t Flush(uint32_t slot, bool window);
    // Every dirty page and the window; all are tried, the first failure is answered.
    api::status_t FlushAll();
    // The whole level-one table set to all ones on disk.
    api::status_t ResetPages();
    uint64_t GetTableBytes() const { return 8ull * m_count; }
    uint64_t PageCount() const { return m_count; }

    static constexpr uint32_t NO_SLOT = ~0u;

private:
    // The table is set up by the Init above only.
    using ImAllocTable::Init;
    struct Slot {
        uint64_t used;       // larger: used more recently
        uint8_t* record;
        uint64_t offset;     // all ones: empty
        bool dirty;
    };
    api::status_t Locate(uint64_t block, uint64_t* page, uint32_t* entry, uint64_t* pageOffset);
    // The slot holding the page at its offset, loading it when needed.
    api::status_t FindPage(uint64_t page, uint64_t offset, uint32_t* slot);
    // The least recently used slot, its page written back when dirty.
    api::status_t FreeSlot(uint32_t* slot);
    void ToFront(uint32_t slot);
    void Empty(uint32_t slot);
    void NewPage(uint32_t slot, uint64_t page);

    api::IChecksum* m_checksum;
    bool m_windowDirty = false;
    Slot* m_slots = nullptr;
    uint8_t* m_records = nullptr;
    uint32_t m_slotCount = 0;
    uint64_t m_blockCount = 0;
    uint64_t m_clock = 0;
    uint32_t m_perPage = zea::ENTRIES_PER_PAGE;
    uint32_t m_extent = 0;
    uint64_t* m_allocationEnd = nullptr;
};

} // namespace diraduru
