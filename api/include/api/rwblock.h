// Block devices: every disk, partition, file, image, cached device and view is
// reached through IDeviceRWBlock, read and written by byte offset and length.
#pragma once
#include <bit>
#include <cstddef>
#include <cstdint>
#include "api/status.h"

namespace api {

static_assert(std::endian::native == std::endian::little,
              "device records are little-endian and used in place");

// Transfer flags of ReadBytes and WriteBytes.
inline constexpr uint32_t RW_FLAG_METADATA      = 0x1;        // either bit: the transfer is metadata
inline constexpr uint32_t RW_FLAG_METADATA2     = 0x2;
inline constexpr uint32_t RW_FLAG_WRITE_THROUGH = 0x1000;     // the cache writes to the medium first
inline constexpr uint32_t RW_FLAG_BYPASS_CACHE  = 0x20000000; // read past the cache
inline constexpr uint32_t RW_FLAG_PREFETCH      = 0x40000000; // no buffer: only announces a read
inline constexpr uint32_t RW_FLAG_ZERO          = 0x80000000; // write zeros; the buffer may be null

// Control codes of IoControl. A device answers ERR_NOTSUPPORTED to a code it
// does not handle; a known code with a missing or short output ERR_INVALIDARG.
inline constexpr uint64_t RWIOCTL_SET_BADBLOCKS       = 1;   // in: BadBlockList
inline constexpr uint64_t RWIOCTL_GET_FREE_SPACE      = 2;   // out: u64, exactly 8 bytes
inline constexpr uint64_t RWIOCTL_IMAGE_QUERY         = 3;   // passed on to an image
inline constexpr uint64_t RWIOCTL_IS_CACHED           = 9;   // out: 1 byte, 1 behind the block cache
// out: 8 bytes, the answering device's own address (as IDeviceRWBlock*) when its
// reads and writes are positional and may run from several threads at once. A
// layer that passes the code on answers with its inner device's address, so the
// asker sees that the answer is not about the device it holds.
inline constexpr uint64_t RWIOCTL_PARALLEL_TRANSFERS  = 10;
inline constexpr uint64_t RWIOCTL_GET_DISK_ID         = 512; // out: 16 bytes
inline constexpr uint64_t RWIOCTL_GET_GEOMETRY        = 513; // out: RWBlockGeometry, 160 bytes
// Asked by the partition-table engine; no device of ours answers them.
inline constexpr uint64_t RWIOCTL_GET_DRIVE_LAYOUT    = 514;
inline constexpr uint64_t RWIOCTL_SET_DRIVE_LAYOUT    = 515;
inline constexpr uint64_t RWIOCTL_GET_DRIVE_LAYOUT_EX = 516;
inline constexpr uint64_t RWIOCTL_SET_DRIVE_LAYOUT_EX = 517;
inline constexpr uint64_t RWIOCTL_UPDATE_PROPERTIES   = 519;

// MediaType values of RWBlockGeometry.
inline constexpr uint32_t MEDIA_REMOVABLE = 11; // removable media other than floppy
inline constexpr uint32_t MEDIA_FIXED     = 12; // fixed hard disk

// Device geometry (160 bytes, fixed layout). A device that answers it zeroes
// the whole record first and fills the fields it knows.
struct RWBlockGeometry {
    uint64_t Cylinders;
    uint32_t MediaType;
    uint32_t TracksPerCylinder;
    uint32_t SectorsPerTrack;
    uint32_t BytesPerSector;
    uint64_t TotalSectors;
    uint32_t DiskNumber;
    uint32_t Reserved1;
    char Model[80];        // NUL-terminated
    char FirmwareRev[8];   // not terminated; leading blanks ignored
    char SerialNumber[20]; // not terminated; leading blanks ignored
    uint8_t Reserved2[12];
};
static_assert(sizeof(RWBlockGeometry) == 160);
static_assert(offsetof(RWBlockGeometry, TotalSectors) == 24);
static_assert(offsetof(RWBlockGeometry, Model) == 40);
static_assert(offsetof(RWBlockGeometry, SerialNumber) == 128);

// Input of RWIOCTL_SET_BADBLOCKS: a header and Count entries (at least 20 bytes
// in all). The list is applied only when Kind is 0 and Count is not 0.
struct BadBlockEntry {
    uint32_t FirstSector;
    uint32_t NotRead;
    uint32_t SectorCount;
};
struct BadBlockList {
    uint32_t Kind;
    uint32_t Count;
    // BadBlockEntry items follow.
};
static_assert(sizeof(BadBlockEntry) == 12 && sizeof(BadBlockList) == 8);
inline constexpr uint64_t BADBLOCK_LIST_MIN_SIZE = 20;

// A block device. Offsets are passed by pointer and never changed by the
// callee. A transfer is all or nothing.
class IDeviceRWBlock {
public:
    virtual bool IsReadOnly() = 0;                                                       // 0
    virtual uint32_t GetSectorSize() = 0;                                                // 1
    virtual uint64_t GetSize() = 0;                                                      // 2
    virtual status_t Discard(const uint64_t* offset, const uint64_t* length, uint32_t flags) = 0; // 3
    virtual status_t ReadBytes(const uint64_t* offset, void* buffer, uint64_t length,
                               uint32_t flags) = 0;                                      // 4
    virtual status_t WriteBytes(const uint64_t* offset, const void* buffer, uint64_t length,
                                uint32_t flags) = 0;                                     // 5
    virtual status_t Flush() = 0;                                                        // 6
    virtual status_t IoControl(uint64_t code, const void* input, uint64_t inputSize, void* output,
                               uint64_t outputSize, uint64_t* returned) = 0;             // 7
    virtual status_t Close() = 0;                                                        // 8
    virtual void Release() = 0;                                                          // 9
protected:
    ~IDeviceRWBlock() = default;
};

// Base of devices that wrap one inner device: every operation a derived class
// does not override reaches the inner device unchanged. Without an inner
// device it is read-only, of sector size 1 and size 1, and refuses the rest.
// Release frees only the inner device; a derived class's Release calls it and
// then frees itself.
class CRWBlockA : public IDeviceRWBlock {
public:
    explicit CRWBlockA(IDeviceRWBlock* inner = nullptr) : m_inner(inner) {}
    CRWBlockA(const CRWBlockA&) = delete;
    CRWBlockA& operator=(const CRWBlockA&) = delete;

    bool IsReadOnly() override;
    uint32_t GetSectorSize() override;
    uint64_t GetSize() override;
    status_t Discard(const uint64_t* offset, const uint64_t* length, uint32_t flags) override;
    status_t ReadBytes(const uint64_t* offset, void* buffer, uint64_t length, uint32_t flags) override;
    status_t WriteBytes(const uint64_t* offset, const void* buffer, uint64_t length,
                        uint32_t flags) override;
    status_t Flush() override;
    status_t IoControl(uint64_t code, const void* input, uint64_t inputSize, void* output,
                       uint64_t outputSize, uint64_t* returned) override;
    status_t Close() override;
    void Release() override;

    virtual ~CRWBlockA() = default; // slots 10 and 11

    IDeviceRWBlock* GetInner() const { return m_inner; }
    void SetInner(IDeviceRWBlock* inner) { m_inner = inner; }

protected:
    IDeviceRWBlock* m_inner;
};

} // namespace api
