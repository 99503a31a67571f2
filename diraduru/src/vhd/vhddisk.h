// VHD images: fixed (one flat extent in front of the footer), dynamic and
// differencing (blocks found through a big-endian table, each block a sector
// bitmap and its data; differencing images read clear sectors from a parent
// found through the locators of the dynamic header).
#pragma once
#include "diraduru/imdisk.h"

namespace diraduru {

inline constexpr uint32_t VHD_FOOTER_SIZE = 512;
inline constexpr uint32_t VHD_HEADER_SIZE = 1024;
inline constexpr uint32_t VHD_FREE = 0xFFFFFFFF;
inline constexpr uint32_t VHD_FIXED = 2, VHD_DYNAMIC = 3, VHD_DIFFERENCING = 4;
// Larger blocks are refused: one block is held in memory.
inline constexpr uint32_t VHD_MAX_BLOCK = 256u << 20;
// Locator data longer than this are skipped.
inline constexpr uint32_t VHD_MAX_LOCATOR = 2048;

// Field offsets of the footer and the dynamic header.
namespace vhdf {
inline constexpr uint32_t COOKIE = 0, FEATURES = 8, FORMAT_VERSION = 12, DATA_OFFSET = 16, TIME_STAMP = 24,
                          CREATOR_APP = 28, CREATOR_VERSION = 32, CREATOR_HOST = 36, ORIGINAL_SIZE = 40,
                          CURRENT_SIZE = 48, CYLINDERS = 56, HEADS = 58, SECTORS = 59, DISK_TYPE = 60,
                          CHECKSUM = 64, UNIQUE_ID = 68, SAVED_STATE = 84;
}
namespace vhdh {
inline constexpr uint32_t COOKIE = 0, DATA_OFFSET = 8, TABLE_OFFSET = 16, FORMAT_VERSION = 24, MAX_ENTRIES = 28,
                          BLOCK_BYTES = 32, CHECKSUM = 36, PARENT_ID = 40, PARENT_TIME = 56, PADDING = 60,
                          PARENT_NAME = 64, LOCATORS = 576, LOCATOR_SIZE = 24;
}

// One's complement of the byte sum of length bytes without the field at checksumAt.
uint32_t VhdChecksum(const uint8_t* p, uint32_t length, uint32_t checksumAt);
// The VHD CHS rule, capped at 65296/255/255 for the largest disks.
void VhdComputeChsGeometry(uint64_t sectors, uint64_t* cylinders, uint32_t* heads, uint32_t* sectorsPerTrack);
// Part names of split images: disk.v01 .. disk.v99, then disk.100 ...
uint32_t VhdPartName(const char* firstPath, uint32_t index, char* out);
// Block size and empty sectors after the table for a creator application.
void VhdCreatorTable(uint32_t creator, uint32_t* blockSize, uint32_t* emptySectors);

class ImExtentVhd : public ImExtent {
public:
    ImExtentVhd(api::IMemoryManager* mm, api::ILog* log, ImDisk* disk) : ImExtent(mm, log, disk) {}
    ~ImExtentVhd() override;

    // dataEnd, footerLength and footer are the disk's; the extent moves the
    // data end and rewrites the footer there.
    api::status_t Init(IMultiPartFile* file, uint64_t tableOffset, uint32_t entries, uint32_t blockSize,
                       uint64_t* dataEnd, uint32_t* footerLength, uint8_t** footer, uint64_t headerOffset);

    api::status_t Close(bool closeFile) override;
    api::status_t ReadBytes(uint64_t offset, void* buffer, uint64_t length, uint64_t* done, uint32_t flags) override;
    api::status_t WriteBytes(uint64_t offset, const void* buffer, uint64_t length, uint32_t mode, uint64_t* done,
                             uint32_t flags) override;
    api::status_t GetAllocation(uint64_t block, uint32_t sectorInBlock, uint32_t* sectors,
                                uint8_t* allocated) override;
    uint64_t GetSectorCount(uint64_t* leftoverBytes) override;
    uint32_t GetBlockSectors() override { return m_blockSize / 512; }
    IMultiPartFile* GetFile() override { return m_file; }
    void Dump() override;

    uint32_t BitmapSize() const { return m_bitmapSize; }

private:
    api::status_t Entry(uint64_t block, uint32_t* entry);
    api::status_t LoadBitmap(uint64_t block, uint32_t entry);
    api::status_t StoreBitmap(uint32_t entry);
    api::status_t Allocate(uint64_t block, uint32_t* entry);
    api::status_t CopyParentSector(uint64_t diskSector);
    bool Bit(uint32_t s) const { return (m_bitmap[s / 8] & (0x80 >> (s % 8))) != 0; }
    void SetBit(uint32_t s) { m_bitmap[s / 8] |= static_cast<uint8_t>(0x80 >> (s % 8)); }

    IMultiPartFile* m_file = nullptr;
    ImDWORDAllocTable* m_bat = nullptr;
    uint64_t m_tableOffset = 0;
    uint64_t m_headerOffset = 0;
    uint32_t m_blockSize = 0;
    uint32_t m_bitmapSize = 0;
    uint64_t* m_dataEnd = nullptr;
    uint32_t* m_footerLength = nullptr;
    uint8_t** m_footer = nullptr;
    uint8_t* m_bitmap = nullptr;
    uint64_t m_bitmapBlock = 0;  // the entry count when none is cached
};

class ImDiskVhd : public ImDisk {
public:
    ImDiskVhd(api::IMemoryManager* mm, const ImInterfaces* services) : ImDisk(mm, services) {}
    ~ImDiskVhd() override;

    api::status_t SetParentLink(const char* parentPath, ImageDisk* parent) override;
    uint64_t GetExtentSectors(uint32_t index) override;
    uint32_t GetVendorId() override { return IM_VENDOR_VHD; }
    void GetCreateParams(uint8_t* formatArea, bool differencing) override;
    void GetGeometry(uint64_t* cylinders, uint32_t* heads, uint32_t* sectorsPerTrack) override;
    uint32_t GetSectorSize() override { return 512; }
    void GetUuid(uint8_t* uuid) override;

    api::status_t CloseInternal(bool) override { return api::OK; }
    api::status_t OpenInternal(IMultiPartFile* file, uint32_t flags, const char* password,
                               uint32_t passwordLength) override;
    api::status_t CreateInternal(const char* path, uint32_t flags, const char* password, uint32_t passwordLength,
                                 ImageDisk* parent, const char* parentPath, const ImCreateParams* params) override;
    api::status_t SaveMetadataInternal() override;
    void DumpHeader() override;
    void DumpExtent(uint32_t) override {}

    const uint8_t* Footer() const { return m_footer; }
    const uint8_t* Header() const { return m_header; }
    uint64_t DataEnd() const { return m_dataEnd; }
    uint32_t FooterLength() const { return m_footerLength; }

private:
    api::status_t OpenDynamic(IMultiPartFile* file, uint64_t fileSize);
    api::status_t CollectParentPaths(IMultiPartFile* file, uint64_t fileSize);
    // The locator data of a parent path for this image: absolute text at 0,
    // relative text at the absolute length rounded up to 512. A null buffer
    // only measures.
    api::status_t BuildLocatorData(const char* parentPath, const char* ownPath, api::CMemBlock* data,
                                   uint32_t* total, uint32_t* absLength, uint32_t* relLength);
    // Name, identity and locator entries 4 and 5 of a parent in a header copy.
    void SetParentFields(uint8_t* header, const char* parentPath, ImageDisk* parent, uint64_t locatorOffset,
                         uint32_t absLength, uint32_t relLength);
    api::status_t WriteDynamicLayout(IMultiPartFile* file, const uint8_t* locators, uint64_t q, uint32_t a,
                                     uint64_t* fileSize);
    void DumpLocators();
    void FreeState();

    uint8_t* m_header = nullptr;
    uint8_t* m_footer = nullptr;
    uint64_t m_dataEnd = 0;
    uint32_t m_footerLength = VHD_FOOTER_SIZE;
};

} // namespace diraduru
