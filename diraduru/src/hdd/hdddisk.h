// HDD images: dynamic ("WithoutFreeSpace" header, a table of one 32-bit
// file-sector entry per one-track block, blocks appended when first written)
// or plain (raw data in a file named *.hdd).
#pragma once
#include "diraduru/imdisk.h"

namespace diraduru {

inline constexpr uint32_t HDD_HEADER_SIZE = 64;
inline constexpr uint32_t HDD_TABLE_OFFSET = 64;
inline constexpr uint32_t HDD_SECTORS_PER_TRACK = 63;
inline constexpr uint32_t HDD_HEADS = 16;
// Larger blocks are not taken: a block is held in memory whole.
inline constexpr uint32_t HDD_MAX_BLOCK_SECTORS = 0x10000;

#pragma pack(push, 1)
struct HddHeader {
    char signature[16];     // "WithoutFreeSpace"
    uint32_t version;       // 2
    uint32_t heads;         // 16
    uint32_t cylinders;     // sectors / 1008 + 1
    uint32_t sectorsPerTrack; // also the block size in sectors
    uint32_t tracks;        // cylinders x 16
    uint32_t diskSectors;   // low 32 bits of the size
    uint8_t reserved1[16];
    uint8_t reserved2[8];
};
#pragma pack(pop)
static_assert(sizeof(HddHeader) == HDD_HEADER_SIZE);

// Where the data area of a dynamic image of that many sectors begins.
uint64_t HddDataStart(uint64_t sectors, uint32_t blockSectors);

class ImExtentHdd : public ImExtent {
public:
    ImExtentHdd(api::IMemoryManager* mm, api::ILog* log, ImDisk* disk) : ImExtent(mm, log, disk) {}
    ~ImExtentHdd() override;

    api::status_t Init(IMultiPartFile* file, uint32_t entries, uint32_t blockSectors, uint64_t dataStart,
                       uint64_t nextFreeSector, const uint8_t* zeroBlock);

    api::status_t Close(bool closeFile) override;
    api::status_t ReadBytes(uint64_t offset, void* buffer, uint64_t length, uint64_t* done, uint32_t flags) override;
    api::status_t WriteBytes(uint64_t offset, const void* buffer, uint64_t length, uint32_t mode, uint64_t* done,
                             uint32_t flags) override;
    api::status_t GetAllocation(uint64_t block, uint32_t sectorInBlock, uint32_t* sectors,
                                uint8_t* allocated) override;
    uint64_t GetSectorCount(uint64_t* leftoverBytes) override;
    uint32_t GetBlockSectors() override { return m_blockSectors; }
    IMultiPartFile* GetFile() override { return m_file; }
    void Dump() override;

private:
    // The block's file sector (0: none), checked to lie in the data area.
    api::status_t Entry(uint64_t block, uint32_t* sector);

    IMultiPartFile* m_file = nullptr;
    uint32_t m_sectorSize = 512;
    ImDWORDAllocTable* m_table = nullptr;
    uint64_t m_dataStart = 0;   // bytes
    uint64_t m_nextFree = 0;    // file sector of the next new block
    uint32_t m_blockSectors = 0;
    const uint8_t* m_zeroBlock = nullptr;
};

class ImDiskHdd : public ImDisk {
public:
    ImDiskHdd(api::IMemoryManager* mm, const ImInterfaces* services) : ImDisk(mm, services) {}
    ~ImDiskHdd() override;

    uint64_t GetExtentSectors(uint32_t index) override;
    uint32_t GetVendorId() override { return IM_VENDOR_HDD; }
    void GetCreateParams(uint8_t* formatArea, bool differencing) override;
    void GetGeometry(uint64_t* cylinders, uint32_t* heads, uint32_t* sectorsPerTrack) override;
    uint32_t GetSectorSize() override { return 512; }

    api::status_t CloseInternal(bool) override { return api::OK; }
    api::status_t OpenInternal(IMultiPartFile* file, uint32_t flags, const char* password,
                               uint32_t passwordLength) override;
    api::status_t CreateInternal(const char* path, uint32_t flags, const char* password, uint32_t passwordLength,
                                 ImageDisk* parent, const char* parentPath, const ImCreateParams* params) override;
    void DumpHeader() override;
    void DumpExtent(uint32_t) override {}

    // The geometry of a plain image (and of the formats table's row).
    static void PlainGeometry(uint64_t sectors, uint64_t* cylinders, uint32_t* heads, uint32_t* sectorsPerTrack);

private:
    api::status_t OpenDynamic(IMultiPartFile* file, uint64_t fileSize);
    api::status_t WriteHeaderAndTable(IMultiPartFile* file, uint64_t sectors);
    api::status_t InstallExtent(IMultiPartFile* file, uint32_t entries, uint64_t dataStart, uint64_t nextFree);
    void FreeState();

    HddHeader* m_header = nullptr;
    uint8_t* m_zeroBlock = nullptr;
};

} // namespace diraduru
