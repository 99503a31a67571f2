// VHDX images as disks: one extent over the whole virtual disk whose reads
// fall through to a parent disk, the header, log, region, metadata, BAT,
// sector bitmap and payload block objects behind it, and the parent links
// of differencing images.
#pragma once
#include <cstdint>
#include "diraduru/imdisk.h"
#include "vhdx/vhdxalloc.h"
#include "vhdx/vhdxbaseclasses.h"
#include "vhdx/vhdxbat.h"
#include "vhdx/vhdxbitmap.h"
#include "vhdx/vhdxblocks.h"
#include "vhdx/vhdxlocator.h"
#include "vhdx/vhdxlog.h"
#include "vhdx/vhdxmetadata.h"

namespace diraduru {

class ImDiskVhdx;

// Open flags of VHDX images.
inline constexpr uint32_t VHDX_OPEN_JOURNALED = 0x200;  // metadata writes go through the log
inline constexpr uint32_t VHDX_OPEN_NO_REPLAY = 0x400;  // refuse an image whose log holds entries
// Create flag: the image file is opened with mode bit 0x200000.
inline constexpr uint32_t VHDX_CREATE_FILE_FLAG = 0x2000;

// Disk types of the creation block.
inline constexpr uint32_t VHDX_TYPE_CHOOSE = 0, VHDX_TYPE_FIXED = 1, VHDX_TYPE_DYNAMIC = 2,
                          VHDX_TYPE_DIFFERENCING = 3;
inline constexpr uint32_t VHDX_MIN_BLOCK = 0x100000, VHDX_MAX_BLOCK = 0x10000000;
inline constexpr uint64_t VHDX_MAX_SIZE = 0x400000000000ull;

// The VHDX creation block as it lies in the per-format area.
struct VhdxCreateBlock {
    uint32_t type;
    uint8_t page83[16];
    uint32_t logicalSectorSize;
    uint32_t physicalSectorSize;
    uint32_t blockSize;
};
static_assert(sizeof(VhdxCreateBlock) == 32);

class ImExtentVhdx : public ImExtent {
public:
    ImExtentVhdx(api::IMemoryManager* mm, api::ILog* log, ImDisk* disk) : ImExtent(mm, log, disk) {}

    api::status_t Init(IMultiPartFile* file, VHDX::ConcatenatedDataBlock* blocks, VHDX::IBitmap* bitmap,
                       VHDX::VhdxBat* bat, bool differencing);

    api::status_t Close(bool closeFile) override;
    api::status_t ReadBytes(uint64_t offset, void* buffer, uint64_t length, uint64_t* done, uint32_t flags) override;
    api::status_t WriteBytes(uint64_t offset, const void* buffer, uint64_t length, uint32_t mode, uint64_t* done,
                             uint32_t flags) override;
    api::status_t GetAllocation(uint64_t block, uint32_t sectorInBlock, uint32_t* sectors,
                                uint8_t* allocated) override;
    uint64_t GetSectorCount(uint64_t* leftoverBytes) override;
    uint32_t GetBlockSectors() override;
    IMultiPartFile* GetFile() override { return m_file; }
    void Dump() override {}
    virtual uint32_t GetSectorSize();
    // State 1 when the sector's data is this image's (read) or allocated
    // here (query), 0 otherwise; count runs to the block's end at most.
    virtual api::status_t GetBlockState(uint64_t block, uint32_t sectorInBlock, bool query, uint64_t* count,
                                        uint32_t* state);
    // The run of equal state from first, crossing blocks, at most limit.
    api::status_t GetRun(uint64_t first, uint64_t limit, bool query, uint64_t* count, uint32_t* state);

private:
    // The real sectors of a block (the last may be short).
    api::status_t BlockLength(uint64_t block, uint64_t* length);

    IMultiPartFile* m_file = nullptr;
    VHDX::ConcatenatedDataBlock* m_blocks = nullptr;
    VHDX::IBitmap* m_bitmap = nullptr;
    VHDX::VhdxBat* m_bat = nullptr;
    bool m_differencing = false;
};

class ImDiskVhdx : public ImDisk {
public:
    ImDiskVhdx(api::IMemoryManager* mm, const ImInterfaces* services) : ImDisk(mm, services) {}
    ~ImDiskVhdx() override;

    api::status_t Close() override;
    void SetParent(ImageDisk* parent) override;
    api::status_t OpenParent(uint32_t flags, ImageDisk** parent, const char* password,
                             uint32_t passwordLength) override;
    // Without a path the link is removed: partially present blocks become
    // fully present, so sectors never written in this image read as the
    // block holds them (zeros), not as the parent had them. Callers merge
    // the parent into the image first.
    api::status_t SetParentLink(const char* parentPath, ImageDisk* parent) override;
    uint64_t GetExtentSectors(uint32_t index) override;
    uint32_t GetVendorId() override { return IM_VENDOR_VHDX; }
    void GetCreateParams(uint8_t* formatArea, bool differencing) override;
    void GetGeometry(uint64_t* cylinders, uint32_t* heads, uint32_t* sectorsPerTrack) override;
    uint32_t GetSectorSize() override { return m_sectorSize; }

    api::status_t CloseInternal(bool closeFile) override;
    api::status_t OpenInternal(IMultiPartFile* file, uint32_t flags, const char* password,
                               uint32_t passwordLength) override;
    api::status_t CreateInternal(const char* path, uint32_t flags, const char* password, uint32_t passwordLength,
                                 ImageDisk* parent, const char* parentPath, const ImCreateParams* params) override;
    void DumpHeader() override;
    void DumpExtent(uint32_t) override {}

    api::status_t ApplyCreateDefaults(VhdxCreateBlock* block, bool hasParent);
    api::status_t ValidateCompatibilityOfMetadataOfParentToConnect(ImageDisk* parent, bool* compatible);
    api::status_t CheckParentLinkage(ImageDisk* parent, bool* linked);
    static api::status_t ReadDataWriteGuid(ImDiskVhdx* disk, uint8_t* guid);

    // Renews the file write identifier before the first write of any kind
    // and the data write identifier before the first write of user data.
    api::status_t PrepareWrite(bool userData);

    bool Journaled() const { return m_journaled; }
    IMultiPartFile* ImageFile() const { return m_file; }

private:
    api::IFile* MetadataFile();
    api::status_t ReadFileParameters(uint32_t* blockSize, uint32_t* flags);
    api::status_t ReadDiskItems(uint32_t* blockSize, uint32_t* fileFlags, uint64_t* virtualSize);
    api::status_t OpenJournal(IMultiPartFile* file);
    api::status_t MakeBat(IMultiPartFile* file, const VHDX::RegionTableEntry& batRegion,
                          const VHDX::VhdxBatArea* areas, uint32_t areaCount, uint64_t virtualSize,
                          uint32_t blockSize, bool hasParent);
    // The sector bitmap (with a parent) and the payload blocks over the BAT.
    api::status_t SizeAndBuild(IMultiPartFile* file, const VHDX::RegionTableEntry& batRegion, uint64_t virtualSize,
                               uint32_t blockSize, bool hasParent);
    api::status_t InstallExtent(IMultiPartFile* file, bool hasParent);
    api::status_t WriteCreateLayout(IMultiPartFile* file, const VhdxCreateBlock& cb, uint64_t virtualSize,
                                    uint64_t batLength, ImageDisk* parent, const char* parentPath);
    api::status_t WriteCreateRegions(IMultiPartFile* file, const VhdxCreateBlock& cb, uint64_t virtualSize,
                                     uint64_t batAt, uint64_t batLength, uint64_t metaAt, ImageDisk* parent,
                                     const char* parentPath);
    // Reads the parent locator item whole into a cache and attaches the
    // locator to it and the image's own path.
    api::status_t LoadLocator(VHDX::ParentLocatorCache* cache, VHDX::ParentLocatorAdapter* locator);
    api::status_t AddLocatorParentPath();
    // Serialises a locator of the parent path and identity into the item.
    api::status_t WriteLocator(const char* parentPath, const uint8_t* identity, bool linkageFirst);
    api::status_t Detach();
    api::status_t SetHasParentFlag(bool hasParent);

    IMultiPartFile* m_file = nullptr;
    uint32_t m_sectorSize = 0;
    VHDX::FileAllocator* m_allocator = nullptr;
    VHDX::FileIdentifierManager* m_identifier = nullptr;
    VHDX::HeaderManager* m_headers = nullptr;
    VHDX::VhdxTransactionLog* m_log = nullptr;
    bool m_journaled = false;
    IMultiPartFile* m_journal = nullptr;
    VHDX::RegionTableComposite* m_regions = nullptr;
    VHDX::MetadataManager* m_metadata = nullptr;
    VHDX::VhdxBat* m_bat = nullptr;
    VHDX::ConcatenatedDataBlock* m_blocks = nullptr;
    VHDX::ConcatenatedSectorBitmap* m_bitmap = nullptr;
    // The image file while open objects may use it (before it is stored).
    IMultiPartFile* m_working = nullptr;
    bool m_readOnly = true;
    bool m_journalAsked = false;
    bool m_fileGuidRenewed = false;
    bool m_dataGuidRenewed = false;
};

} // namespace diraduru
