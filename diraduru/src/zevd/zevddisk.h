// The disk object of the own block format: the "Zdi:" disk record, its
// extents and placeholders, the closing records and the format's controls.
#pragma once
#include <cstdint>
#include "api/checksum.h"
#include "api/cipher.h"
#include "api/compress.h"
#include "api/profiler.h"
#include "diraduru/imdisk.h"
#include "zevd/zevdextent.h"
#include "zevd/zevdown.h"

namespace diraduru {

// "Zdi:" record.
namespace zdi {
// Byte offsets within the record. A text field ends where the next offset begins: LABEL has 224 -
// 160 = 64 bytes, so a longer label would run into PARENT_PATH. REVISION and DATA share the value
// 2016, so both names reach the same bytes.
inline constexpr uint32_t ID = 32, PARENT_ID = 48, CREATED = 64, MODIFIED = 72, SECTORS = 80, MAX_PART = 88,
                          ALLOC_END = 96, VALUE = 104, APP_VERSION = 112, VERSION = 116, FLAGS = 120, MEDIA = 124,
                          SECTOR = 128, BLOCK = 132, EXTENTS = 136, COMPRESSION = 140, LEVEL = 144, CRYPT = 148,
                          KEY_LENGTH = 152, LABEL = 160, PARENT_PATH = 224, PARENT_UNITS = 512, REVISION = 2016,
                          KEY = 2048, DATA = 2016;
} // namespace zdi

// The format's record in ImCreateParams (offsets from the record's start).
namespace zcp {
// These offsets do not match those in zdi even where the names agree: SECTOR is 32 here and 128
// there, so fields must be copied one by one. The room for LABEL is the same in both, 124 - 60 =
// 64 bytes.
inline constexpr size_t ID = 8, MAX_PART = 24, SECTOR = 32, BLOCK = 36, FLAGS = 40, MEDIA = 44, VALUE = 48,
                        APP_VERSION = 56, LABEL = 60, COMPRESSION = 124, LEVEL = 128, CRYPT = 132, EXTENTS = 136,
                        TABLE = 144;
} // namespace zcp

// Control codes of the format.
inline constexpr uint32_t ZEVD_CONTROL_CHECK = 0x800002, ZEVD_CONTROL_ALLOCATION = 0x800003,
                          ZEVD_CONTROL_RAW_READ = 0x800004, ZEVD_CONTROL_RAW_PUT = 0x800005;

// Declares no sector read or write of its own. Stored runs belong to ImExtentZevd and the gaps
// between them to ImExtentDummy, which refuses writes with ERR_WRITEPROTECTED.
class ImDiskZevd : public ImDiskOwnFormat {
public:
    // Opens nothing: both pointers go to the base class, and the members below start at null and
    // zero.
    ImDiskZevd(api::IMemoryManager* mm, const ImInterfaces* services) : ImDiskOwnFormat(mm, services) {}
    ~ImDiskZevd() override;

    uint64_t GetExtentSectors(uint32_t index) override;
    uint32_t GetVendorId() override { return IM_VENDOR_ZEVD; }
    void GetCreateParams(uint8_t* formatArea, bool differencing) override;
    void GetGeometry(uint64_t* cylinders, uint32_t* heads, uint32_t* sectorsPerTrack) override;
    uint32_t GetSectorSize() override;
    api::status_t ControlInternal(uint32_t code, const void* input, uint64_t inputSize, void* output,
                                  uint64_t outputSize, uint64_t* returned) override;
    api::status_t SetParentLink(const char* parentPath, ImageDisk* parent) override;

    api::status_t CloseInternal(bool closeFile) override;
    api::status_t OpenInternal(IMultiPartFile* file, uint32_t flags, const char* password,
                               uint32_t passwordLength) override;
    api::status_t CreateInternal(const char* path, uint32_t flags, const char* password, uint32_t passwordLength,
                                 ImageDisk* parent, const char* parentPath, const ImCreateParams* params) override;
    api::status_t SaveMetadataInternal() override;
    uint32_t GetFileCount() override;
    IMultiPartFile* GetFile(uint32_t n) override;
    void DumpHeader() override;
    void DumpExtent(uint32_t) override {}

    api::status_t GetAllocationDeep(uint64_t first, uint64_t count, uint32_t levels, uint64_t* run,
                                    uint8_t* allocated);
    api::status_t ReadRawBlockChain(uint32_t extent, uint64_t block, void* buffer, uint32_t capacity,
                                    uint32_t* bytes);

private:
    api::status_t MakeCompressor();
    // Supplies what ImExtentZevd works with, from checksum and cipher to password. Its diskSectors
    // value matters for writes over a parent: with 0, ImExtentZevd::Fill would take every position
    // to be past the disk's end and fill with zeros instead of the parent's data.
    ZevdExtentServices ExtentServices() const;
    api::status_t PlaceExtent(uint32_t* slot, uint64_t* covered, ImExtent* extent, uint64_t first, uint64_t sectors);
    // The extent made for a gap needs its true first sector, because ImExtentDummy adds it to the
    // offset when it reads from the parent.
    api::status_t Placeholder(uint32_t slot, uint64_t first, uint64_t sectors);
    api::status_t WriteDescription();
    api::status_t WriteFiller();
    api::status_t StoreParentPath(const char* path);
    ImExtentZevd* ZevdExtent(uint32_t i) const;

    api::IChecksum* m_checksum = nullptr;
    uint64_t m_end = 0;
    uint32_t m_flags = 0;
};

} // namespace diraduru
