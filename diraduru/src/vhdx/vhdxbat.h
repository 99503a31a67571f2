// The VHDX block allocation table: payload entries interleaved with the
// sector bitmap entries of differencing disks, read through a window.
#pragma once
#include <cstdint>
#include "diraduru/imbase.h"

namespace diraduru::VHDX {

// Entry states.
inline constexpr uint64_t BAT_STATE_MASK = 7;
inline constexpr uint64_t PAYLOAD_BLOCK_NOT_PRESENT = 0, PAYLOAD_BLOCK_UNDEFINED = 1, PAYLOAD_BLOCK_ZERO = 2,
                          PAYLOAD_BLOCK_UNMAPPED = 3, PAYLOAD_BLOCK_FULLY_PRESENT = 6,
                          PAYLOAD_BLOCK_PARTIALLY_PRESENT = 7;
inline constexpr uint64_t SB_BLOCK_NOT_PRESENT = 0, SB_BLOCK_PRESENT = 6;
// The byte offset of an entry's block.
inline constexpr uint64_t BatOffset(uint64_t entry) { return entry & ~((1ull << 20) - 1); }

// Table of 8-byte entries with a window of 2048.
class ImUint64AllocTable : public ImAllocTable {
public:
    using ImAllocTable::ImAllocTable;
    static constexpr uint32_t WINDOW = 2048;
    api::status_t Init64(api::IFile* file, uint64_t baseOffset, uint64_t entryCount);
};

// Geometry of a disk's table; false for a zero size, block or sector size,
// a chunk ratio of 0, or an entry count beyond 64 bits. Outputs may be null.
bool ComputeBatGeometry(uint64_t virtualSize, uint32_t blockSize, uint32_t sectorSize, bool hasParent,
                        uint64_t* totalEntries, uint64_t* payloadBlocks, uint64_t* bitmapBlocks,
                        uint64_t* chunkRatio);

// A byte range of the file that no block may overlap.
struct VhdxBatArea {
    uint64_t start, length;
};

class VhdxBat : public ImUint64AllocTable {
public:
    using ImUint64AllocTable::ImUint64AllocTable;
    using ImBaseAllocTable::Init;

    api::status_t Init(api::IFile* file, uint64_t baseOffset, uint64_t entryCount);
    // The region must hold every entry the geometry needs.
    api::status_t InitForDisk(api::IFile* file, uint64_t batOffset, uint64_t regionLength, uint64_t virtualSize,
                              uint32_t blockSize, uint32_t sectorSize, bool hasParent);

    // From now on present entries are refused (ERR_IMAGE_INVALID) when their
    // block overlaps an area or this table, or starts past the file's end:
    // a damaged table must never steer writes over the structures.
    void Protect(api::IFile* file, const VhdxBatArea* areas, uint32_t count, uint64_t batOffset,
                 uint64_t batLength);

    api::status_t GetPayloadEntry(uint64_t block, uint64_t* entry);
    api::status_t SetPayloadEntry(uint64_t block, uint64_t entry);
    api::status_t GetBitmapEntry(uint64_t block, uint64_t* entry);
    api::status_t SetBitmapEntry(uint64_t block, uint64_t entry);

    static uint64_t PayloadIndex(uint64_t block, uint64_t ratio) { return block + block / ratio; }
    static uint64_t BitmapIndex(uint64_t block, uint64_t ratio) { return block + (block + 1) * ratio; }

    uint64_t PayloadBlocks() const { return m_payloadBlocks; }
    uint64_t BitmapBlocks() const { return m_bitmapBlocks; }
    uint64_t ChunkRatio() const { return m_chunkRatio; }
    bool HasParent() const { return m_hasParent; }

private:
    void ClearGeometry();
    api::status_t CheckPlacement(uint64_t entry, uint64_t length);
    static constexpr uint32_t MAX_AREAS = 4;
    api::IFile* m_guardFile = nullptr;
    VhdxBatArea m_areas[MAX_AREAS] = {};
    uint32_t m_areaCount = 0;
    uint32_t m_blockSize = 0;
    uint64_t m_payloadBlocks = 0;
    uint64_t m_bitmapBlocks = 0;
    uint64_t m_chunkRatio = 0;
    bool m_hasParent = false;
};

} // namespace diraduru::VHDX
