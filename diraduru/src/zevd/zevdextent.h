// Extents of the block format: a sparse extent whose blocks are "Zbd:"
// records in its own data file, found through its block index and held in a
// small block cache; and the placeholder for runs of a disk no extent covers.
#pragma once
#include <cstdint>
#include "api/checksum.h"
#include "api/cipher.h"
#include "api/compress.h"
#include "api/profiler.h"
#include "diraduru/imdisk.h"
#include "zevd/zevdblock.h"
#include "zevd/zevdfile.h"
#include "zevd/zevdindex.h"

namespace diraduru {

// "Zei:" record (its first 144 bytes are kept in memory).
namespace zei {
inline constexpr uint32_t ID = 32, FIRST = 48, LENGTH = 56, END = 64, CREATED = 72, MAX_PART = 80, PART_INFO = 88,
                          PARTS = 96, NUMBER = 100, SECTOR = 104, BLOCK = 108, FLAGS = 112, PER_PAGE = 120,
                          NAME_LENGTH = 124, EXTRA = 132, TABLE = 136, SIZE = 144;
} // namespace zei

// "Zed:" record at the start of every part of a data file.
namespace zed {
inline constexpr uint32_t ID = 32, LENGTH = 56, NUMBER = 64, SECTOR = 68, BLOCK = 72, FLAGS = 76, COMPRESSION = 84,
                          LEVEL = 88, CRYPT = 92, KEY_LENGTH = 96, KEY = 104;
} // namespace zed

// Extent and disk flags.
inline constexpr uint32_t ZEVD_FLAG_RAW = 0x2, ZEVD_FLAG_FULL_SLOTS = 0x4, ZEVD_FLAG_FILL_BLOCKS = 0x8;
// Open and create flags the extent looks at.
inline constexpr uint32_t ZEVD_OPEN_MORE_CACHE = 0x1000, ZEVD_OPEN_NO_KEY = 0x10000;

// What an extent borrows from its disk.
struct ZevdExtentServices {
    api::IFileIo* io;
    api::ICompress* compressor; // or none
    api::ICipher* cipher;       // or none
    api::IChecksum* checksum;   // none: CRC-32
    api::IProfiler* profiler;   // or none
    uint32_t compressionType;
    uint32_t compressionLevel;
    uint32_t cryptType;
    const char* password;
    uint32_t passwordLength;
    uint64_t diskSectors;       // the disk's size, where fills from the parent stop
};

class ImExtentZevd : public ImExtent {
public:
    ImExtentZevd(api::IMemoryManager* mm, api::ILog* log, ImDisk* disk, const ZevdExtentServices& services);
    ~ImExtentZevd() override;

    // header: the zeroed 144-byte "Zei:" template (first sector, length,
    // extent number, sector and block size, flags, maximum part size, 1024).
    api::status_t Create(IMultiPartFile* image, uint64_t* allocationEnd, const uint8_t* header, uint32_t flags);
    // Reads the "Zei:" record at *position (extent k) and advances past it.
    api::status_t Open(IMultiPartFile* image, uint64_t* allocationEnd, uint64_t* position, uint32_t k,
                       uint32_t mode, uint32_t flags);
    // Dirty blocks; with full also the index, part information, data file and "Zei:".
    api::status_t Flush(bool full);

    api::status_t Close(bool closeFile) override;
    api::status_t ReadBytes(uint64_t offset, void* buffer, uint64_t length, uint64_t* done, uint32_t flags) override;
    api::status_t WriteBytes(uint64_t offset, const void* buffer, uint64_t length, uint32_t mode, uint64_t* done,
                             uint32_t flags) override;
    api::status_t GetAllocation(uint64_t block, uint32_t sectorInBlock, uint32_t* sectors,
                                uint8_t* allocated) override;
    uint64_t GetSectorCount(uint64_t* leftoverBytes) override;
    uint32_t GetBlockSectors() override { return m_sectorSize ? m_blockSize / m_sectorSize : 0; }
    IMultiPartFile* GetFile() override { return m_file; }
    void Dump() override;

    api::status_t PrefetchBytes(uint64_t offset, uint64_t length);
    api::status_t GetBlockAllocation(uint64_t block, uint32_t sector, uint32_t* run, uint8_t* allocated);
    api::status_t GetStoredRange(uint64_t block, uint32_t sector, uint32_t* run, uint8_t* allocated);
    api::status_t GetBlock(uint64_t block, bool create, ZevdBlock** out);
    api::status_t FlushBlock(ZevdBlock* block);
    api::status_t StoreBlock(ZevdBlock* block, uint64_t number, uint8_t* record, uint32_t slot);
    api::status_t ReadRawBlock(uint64_t block, void* buffer, uint32_t capacity, uint32_t* bytes);
    api::status_t PutRawBlock(const void* record, uint32_t length, uint32_t* slot);
    api::status_t CheckBlock(uint64_t block, uint32_t* result);
    api::status_t SetBlocksNumber(uint32_t n);

    uint32_t LostBlocks() const { return m_lostBlocks; }
    uint64_t LostBytes() const { return m_lostBytes; }
    bool IsDirty() const { return m_dirty; }
    const uint8_t* ExtentInfo() const { return m_zei; }
    uint64_t ExtentInfoOffset() const { return m_zeiOffset; }
    uint64_t AppendPosition() const { return m_append; }
    ImAllocTableIndex* Index() const { return m_index; }

private:
    api::status_t InitIndex(uint64_t base, uint32_t number, uint32_t perPage);
    api::status_t WriteDataHead();
    api::status_t WritePartInfo();
    api::status_t WriteExtentInfo();
    api::status_t ReadParent(uint64_t offset, void* buffer, uint64_t length, uint32_t flags);
    api::status_t Fill(ZevdBlock* block, uint64_t offset, uint32_t inBlock, uint32_t length);
    void ToFront(ZevdBlock* block);
    uint64_t BlockCount() const;
    uint32_t Number() const { return ZevdGet32(m_zei, zei::NUMBER); }
    uint32_t Flags() const { return ZevdGet32(m_zei, zei::FLAGS); }

    ZevdExtentServices m_services;
    IMultiPartFile* m_image = nullptr;
    uint64_t* m_allocationEnd = nullptr;
    ExtentFile* m_file = nullptr;
    uint32_t m_sectorSize = 512;
    uint32_t m_blockSize = 0;
    bool m_noKey = false;
    uint32_t m_mode = 0;
    ImAllocTableIndex* m_index = nullptr;
    uint8_t m_zei[zei::SIZE] = {};
    uint64_t m_zeiOffset = 0;
    char* m_name = nullptr;
    bool m_dirty = false;
    uint8_t* m_zed = nullptr;
    uint64_t m_append = 0;
    uint32_t m_wanted = 0;
    uint32_t m_present = 0;
    ZevdBlock* m_newest = nullptr;
    ZevdBlock* m_oldest = nullptr;
    uint32_t m_lostBlocks = 0;
    uint64_t m_lostBytes = 0;
    ZevdProfile m_profile;
    bool m_grouped = false;
};

// A run of the disk without stored data: the parent's sectors, or zeros.
class ImExtentDummy : public ImExtent {
public:
    ImExtentDummy(api::IMemoryManager* mm, api::ILog* log, ImDisk* disk, uint64_t first, uint64_t sectors,
                  uint32_t sectorSize)
        : ImExtent(mm, log, disk), m_first(first), m_sectors(sectors), m_sectorSize(sectorSize) {}

    api::status_t Close(bool) override {
        Destroy();
        return api::OK;
    }
    api::status_t ReadBytes(uint64_t offset, void* buffer, uint64_t length, uint64_t* done, uint32_t flags) override;
    api::status_t WriteBytes(uint64_t, const void*, uint64_t, uint32_t, uint64_t* done, uint32_t) override;
    api::status_t GetAllocation(uint64_t block, uint32_t sectorInBlock, uint32_t* sectors,
                                uint8_t* allocated) override;
    uint64_t GetSectorCount(uint64_t* leftoverBytes) override {
        if (leftoverBytes) *leftoverBytes = 0;
        return m_sectors;
    }
    uint32_t GetBlockSectors() override { return 0; }
    IMultiPartFile* GetFile() override { return nullptr; }
    void Dump() override;

private:
    uint64_t m_first;
    uint64_t m_sectors;
    uint32_t m_sectorSize;
};

} // namespace diraduru
