// VirtualBox disk images (header versions 0.x and 1.x): one sparse extent of
// fixed-size blocks found through a block map; new blocks go at the end.
#pragma once
#include "diraduru/imdisk.h"

namespace diraduru {

// Declares a disk image whose blocks are located through a 32-bit map, split between a disk class
// and its extent class. The disk answers for the image as a whole: identifiers, geometry, sector
// size, the header and its rewriting. The extent carries the byte reads and writes and turns a map
// entry into a file offset with DataAt, which relies on the block stride and data offset handed
// over in Init. VDI_FREE and VDI_ZERO are map values that name no stored block, so they must be
// sorted out before any offset is computed.
inline constexpr uint32_t VDI_SIGNATURE = 0xBEDA107F;
inline constexpr uint32_t VDI_HEADER_SIZE = 512;
inline constexpr uint32_t VDI_FREE = 0xFFFFFFFF;
inline constexpr uint32_t VDI_ZERO = 0xFFFFFFFE;  // a block that reads as zeros
// Larger blocks are refused: one block is held in memory.
inline constexpr uint32_t VDI_MAX_BLOCK = 64u << 20;

// The data offset of a version 0.x image (its header holds none).
uint64_t VdiV0DataOffset(uint32_t blocks);

class ImExtentVdi : public ImExtent {
public:
    ImExtentVdi(api::IMemoryManager* mm, api::ILog* log, ImDisk* disk) : ImExtent(mm, log, disk) {}
    ~ImExtentVdi() override;

    api::status_t Init(IMultiPartFile* file, uint64_t fileSectors, uint32_t sectorSize, uint32_t blockSize,
                       uint32_t blockExtra, uint32_t offBlocks, uint32_t blocks, uint32_t offData,
                       uint32_t allocated, uint8_t** scratch);

    api::status_t Close(bool closeFile) override;
    api::status_t ReadBytes(uint64_t offset, void* buffer, uint64_t length, uint64_t* done, uint32_t flags) override;
    api::status_t WriteBytes(uint64_t offset, const void* buffer, uint64_t length, uint32_t mode, uint64_t* done,
                             uint32_t flags) override;
    api::status_t GetAllocation(uint64_t block, uint32_t sectorInBlock, uint32_t* sectors,
                                uint8_t* allocated) override;
    uint64_t GetSectorCount(uint64_t* leftoverBytes) override;
    // Gives 0 rather than dividing by zero when the sector size is unset.
    uint32_t GetBlockSectors() override { return m_sectorSize ? m_blockSize / m_sectorSize : 0; }
    IMultiPartFile* GetFile() override { return m_file; }
    void Dump() override;

    uint32_t Allocated() const { return m_allocated; }
    void SetAllocated(uint32_t n) { m_allocated = n; }

private:
    // The block's map entry, checked to name a block inside the data area.
    api::status_t Entry(uint64_t block, uint32_t* entry);
    // Distance between the starts of two stored blocks, extra bytes included. The cast keeps the
    // sum in 64 bits.
    uint64_t Stride() const { return static_cast<uint64_t>(m_blockSize) + m_blockExtra; }
    // Takes an entry that already names a stored block; nothing is checked here. The extra bytes
    // come before a block's data. With a data offset of 1048576, blocks of 1048576 bytes, no extra
    // bytes, entry 3 and inBlock 512, the result is 4194816.
    uint64_t DataAt(uint32_t entry, uint64_t inBlock) const {
        return m_offData + entry * Stride() + m_blockExtra + inBlock;
    }
    api::status_t CopyParentBlock(uint64_t block, uint32_t entry);

    IMultiPartFile* m_file = nullptr;
    uint32_t m_sectorSize = 512;
    ImDWORDAllocTable* m_map = nullptr;
    uint64_t m_nextFree = 0;
    uint32_t m_blockSize = 0;
    uint32_t m_blockExtra = 0;
    uint32_t m_offData = 0;
    uint32_t m_allocated = 0;
    // Address of a buffer pointer, not of the buffer, so a buffer allocated or released later by
    // the pointer's owner is seen here too.
    uint8_t** m_scratch = nullptr;
};

class ImDiskVdi : public ImDisk {
public:
    ImDiskVdi(api::IMemoryManager* mm, const ImInterfaces* services) : ImDisk(mm, services) {}
    ~ImDiskVdi() override;

    uint64_t GetExtentSectors(uint32_t index) override;
    uint32_t GetVendorId() override { return IM_VENDOR_VDI; }
    void GetCreateParams(uint8_t* formatArea, bool differencing) override;
    void GetGeometry(uint64_t* cylinders, uint32_t* heads, uint32_t* sectorsPerTrack) override;
    uint32_t GetSectorSize() override;
    void GetUuid(uint8_t* uuid) override { GetVdiUuids(uuid, nullptr); }

    api::status_t CloseInternal(bool) override { return api::OK; }
    api::status_t OpenInternal(IMultiPartFile* file, uint32_t flags, const char* password,
                               uint32_t passwordLength) override;
    api::status_t CreateInternal(const char* path, uint32_t flags, const char* password, uint32_t passwordLength,
                                 ImageDisk* parent, const char* parentPath, const ImCreateParams* params) override;
    api::status_t UpdateAfterWrite() override;
    // Saving metadata and updating after a write are one operation, so both leave the same state
    // in the file.
    api::status_t SaveMetadataInternal() override { return UpdateAfterWrite(); }
    void DumpHeader() override;
    void DumpExtent(uint32_t) override {}

    void GetVdiUuids(uint8_t* create, uint8_t* modify);

private:
    uint32_t Major() const;
    api::status_t WriteHeaderAndMap(IMultiPartFile* file, uint64_t* fileSize);
    void FreeState();

    uint8_t* m_header = nullptr;
    uint8_t* m_scratch = nullptr;
};

} // namespace diraduru
