// The virtual-disk image library as its callers see it: the services record,
// the format ids, the creation and information records, the disk interface
// and the two entry points that open and create images.
#pragma once
#include <cstddef>
#include <cstdint>
#include "api/status.h"

namespace api {
class IMemoryManager;
class ILog;
class IFileIo;
class ICompressFactory;
class ICipherFactory;
class IInterface;
} // namespace api

namespace diraduru {

class IMultiPartFile;

// Format ids (ImVendorId): single bits, so that a set of formats is a mask.
inline constexpr uint32_t IM_VENDOR_RAW  = 2;
inline constexpr uint32_t IM_VENDOR_VMDK = 4;
inline constexpr uint32_t IM_VENDOR_VHD  = 8;
inline constexpr uint32_t IM_VENDOR_HDD  = 16;
inline constexpr uint32_t IM_VENDOR_VDI  = 32;
inline constexpr uint32_t IM_VENDOR_ZEVD = 128;
inline constexpr uint32_t IM_VENDOR_YURN = 256;
inline constexpr uint32_t IM_VENDOR_VHDX = 512;
inline constexpr uint32_t IM_VENDOR_ALL  = 0xFFFFFFFF;

// Open flags of OpenVirtualDisk.
inline constexpr uint32_t IM_OPEN_READONLY   = 0x1;
inline constexpr uint32_t IM_OPEN_RETRY_RO   = 0x2;
inline constexpr uint32_t IM_OPEN_RAW        = 0x4;
inline constexpr uint32_t IM_OPEN_NO_PARENTS = 0x100;

// Control code of the own block format that the block layer passes on.
inline constexpr uint32_t IM_CONTROL_QUERY = 0x800001;

// VMDK create type of a stream-optimised image.
inline constexpr uint32_t IM_VMDK_STREAM_OPTIMIZED = 12;

// The services every disk is built with, in this order.
struct ImInterfaces {
    api::IMemoryManager* memoryManager;
    api::ILog* log;
    api::IFileIo* fileIo;               // 0xFB08
    api::ICompressFactory* compress;    // 0xFB09
    api::ICipherFactory* cipher;        // 0xFB0A
    api::IInterface* provider;          // the registry, for services asked later
};

// Size of the per-format parameter area of the creation and information records.
inline constexpr size_t IM_FORMAT_AREA_SIZE = 144;

// Creation parameters (152 bytes): the size, then the record of the format
// the format id selects. Offsets below are from the start of the record.
struct ImCreateParams {
    uint64_t sizeInSectors;
    uint8_t format[IM_FORMAT_AREA_SIZE];
};
static_assert(sizeof(ImCreateParams) == 152);

// Fields of the per-format records that the block layer fills (byte offsets
// from the start of ImCreateParams).
namespace cp {
inline constexpr size_t VMDK_TYPE = 8, VMDK_ADAPTER = 12, VMDK_HW = 16, VMDK_TOOLS = 20;
inline constexpr size_t VMDK_CONST24 = 100, VMDK_VERSION_FLAGS = 101, VMDK_STREAM_FLAGS = 104;
inline constexpr size_t VHD_TYPE = 8, VHD_APP = 12, VHD_VERSION = 16, VHD_HOST = 20, VHD_UNIQUE_ID = 24;
inline constexpr size_t HDD_TYPE = 8;
inline constexpr size_t VDI_ONE = 8, VDI_TYPE = 12;
inline constexpr size_t ZEVD_MAXPART = 24, ZEVD_SECTOR_SIZE = 32, ZEVD_BLOCK_SIZE = 36, ZEVD_FLAGS = 40;
inline constexpr size_t ZEVD_LABEL = 60, ZEVD_LABEL_SIZE = 64;
inline constexpr size_t ZEVD_COMPRESS = 124, ZEVD_CLEVEL = 128, ZEVD_CIPHER = 132;
inline constexpr size_t VHDX_TYPE = 8, VHDX_PAGE83 = 12, VHDX_SECTOR_SIZE = 28, VHDX_SECTOR_SIZE2 = 32;
} // namespace cp

// What ImageDisk::GetInfo answers (200 bytes).
struct ImDiskInfo {
    uint32_t vendorId;
    uint32_t reserved;
    uint64_t totalSectors;
    uint32_t sectorSize;
    uint32_t extentCount;
    uint64_t cylinders;
    uint32_t heads;
    uint32_t sectorsPerTrack;
    uint8_t uuid[16];
    uint8_t format[IM_FORMAT_AREA_SIZE]; // the per-format area as the open image fills it
};
static_assert(sizeof(ImDiskInfo) == 200 && offsetof(ImDiskInfo, format) == 56);

// Offsets in ImDiskInfo of the per-format fields the block layer reads.
inline constexpr size_t INFO_VMDK_TYPE = 56;        // u32 VMDK create type
inline constexpr size_t INFO_ZEVD_MEDIA_TYPE = 92;  // u32 media type of the own block format

// One image file part. Times in 100-ns units since 1601.
struct ImPartInfo {
    uint32_t mode;
    uint64_t size;
    uint64_t changeTime;
    uint64_t modificationTime;
    uint64_t accessTime;
};

// One extent: its sectors and its allocation block in sectors (0: not sparse).
struct ImExtentInfo {
    uint64_t sectors;
    uint32_t blockSectors;
};

// A virtual disk. Close closes the disk, its linked parent and its files, and
// frees it.
class ImageDisk {
public:
    virtual api::status_t Close() = 0;                                                        // 0
    virtual api::status_t Read(uint64_t offset, void* buffer, uint64_t length, uint64_t* transferred,
                               uint32_t flags) = 0;                                          // 1
    virtual api::status_t Write(uint64_t offset, const void* buffer, uint64_t length, uint64_t* transferred,
                                uint32_t flags) = 0;                                         // 2
    virtual void GetInfo(ImDiskInfo* info) = 0;                                               // 3
    virtual void GetExtentInfo(uint32_t index, ImExtentInfo* info) = 0;                      // 4
    virtual void SetDeleteOnClose(bool flag) = 0;                                             // 5
    virtual bool IsReadOnly() = 0;                                                            // 6
    virtual api::status_t Control(uint32_t code, const void* input, uint64_t inputSize, void* output,
                                  uint64_t outputSize, uint64_t* returned) = 0;              // 7
    virtual api::status_t GetAllocation(uint64_t firstSector, uint64_t count, uint32_t depth,
                                        uint64_t* runLength, uint32_t* allocated) = 0;       // 8
    virtual ImageDisk* GetParent() = 0;                                                       // 9
    virtual void SetParent(ImageDisk* parent) = 0;                                            // 10
    virtual uint32_t GetParentPathCount() = 0;                                                // 11
    virtual const char* GetParentPath(uint32_t n) = 0;                                        // 12
    virtual api::status_t OpenParent(uint32_t flags, ImageDisk** parent, const char* password,
                                     uint32_t passwordLength) = 0;                           // 13
    virtual api::status_t SetParentLink(const char* parentPath, ImageDisk* parent) = 0;      // 14
    virtual uint32_t GetPartCount() = 0;                                                      // 15
    virtual const char* GetPartPath(uint32_t n) = 0;                                          // 16
    virtual api::status_t GetPartInfo(uint32_t n, ImPartInfo* info) = 0;                     // 17
    virtual api::status_t LoadMetadata() = 0;                                                 // 18
    virtual api::status_t SaveMetadata() = 0;                                                 // 19
    virtual api::status_t Open(IMultiPartFile* file, uint32_t flags, const char* password,
                               uint32_t passwordLength) = 0;                                 // 20
    virtual api::status_t Create(const char* path, uint32_t flags, const char* password,
                                 uint32_t passwordLength, ImageDisk* parent,
                                 const ImCreateParams* params) = 0;                          // 21
    virtual uint64_t GetExtentSectors(uint32_t index) = 0;                                    // 22
    virtual void DumpInfo() = 0;                                                              // 23
    virtual uint32_t GetVendorId() = 0;                                                       // 24
    virtual uint64_t GetTotalSectors() = 0;                                                   // 25
    virtual void GetCreateParams(uint8_t* formatArea, bool differencing) = 0;                // 26
    virtual void GetGeometry(uint64_t* cylinders, uint32_t* heads, uint32_t* sectorsPerTrack) = 0; // 27
    virtual uint32_t GetSectorSize() = 0;                                                     // 28
    virtual void GetUuid(uint8_t* uuid) = 0;                                                  // 29
    virtual api::status_t ControlInternal(uint32_t code, const void* input, uint64_t inputSize, void* output,
                                          uint64_t outputSize, uint64_t* returned) = 0;      // 30
protected:
    ~ImageDisk() = default;
};

// Opens an existing image (mask 0xFFFFFFFF: every format).
using OpenVirtualDiskFn = api::status_t (*)(const ImInterfaces* services, uint32_t mask, const char* path,
                                            uint32_t flags, const char* password, uint32_t passwordLength,
                                            ImageDisk** disk);
// Creates a new image; with a parent a differencing child of it (params optional).
using CreateVirtualDiskFn = api::status_t (*)(const ImInterfaces* services, const char* path,
                                              const char* password, uint32_t passwordLength, uint32_t vendorId,
                                              uint32_t flags, const ImCreateParams* params, ImageDisk* parent,
                                              ImageDisk** disk);

} // namespace diraduru
