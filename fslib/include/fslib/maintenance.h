// Maintenance front ends on an unmounted block device: the format limits query
// and the formatter, the checker with its printed summary, the defragmenter,
// the minimum-size query and the metadata dump. Each front end dispatches by
// file-system type bit to the entries a file system enters in the maintenance
// table; the parts every file system shares (the default message sink,
// argument and cluster-size checks, surface verification and discarding, the
// module logs, the summary texts and the dump stream) live here.
#pragma once
#include <cstddef>
#include <cstdint>
#include "api/log.h"
#include "api/memory.h"
#include "api/message.h"
#include "api/rwblock.h"
#include "api/status.h"
#include "api/strings.h"
#include "api/time.h"
#include "fslib/rbtree.h"

namespace VORN {

// --- records ------------------------------------------------------------------------------------

// One bad area found by VerifyArea. A list is an array of them from the
// memory manager, ended by an entry of length 0; absent when nothing was found.
struct FsBadArea {
    uint64_t offset; // bytes
    uint64_t length; // bytes
};
static_assert(sizeof(FsBadArea) == 16);

// Cluster sizes a volume of a given size may be formatted with (bytes).
struct FsFormatLimits {
    uint32_t minClusterSize;
    uint32_t maxClusterSize;
    uint32_t defaultClusterSize;
};

// Options of a check; the leading bytes are reserved for the caller.
struct FsCheckOptions {
    uint8_t reserved[16];
    uint8_t repair;     // repair what is found
    uint8_t badBlocks;  // recover bad blocks
};
static_assert(offsetof(FsCheckOptions, repair) == 16 && offsetof(FsCheckOptions, badBlocks) == 17);

// Status values of FsCheckResult::status.
inline constexpr uint32_t FS_CHECK_CLEAN = 0;
inline constexpr uint32_t FS_CHECK_STARTED = 1;         // a checker's starting value
inline constexpr uint32_t FS_CHECK_ERRORS = 2;          // errors found and not fixed
inline constexpr uint32_t FS_CHECK_REPAIRED = 3;
inline constexpr uint32_t FS_CHECK_MINOR = 4;           // minor errors
inline constexpr uint32_t FS_CHECK_JOURNAL_PENDING = 6; // clean, journal not replayed (read-only)

// What a checker found (144 bytes); the checker zeroes it first.
struct FsCheckResult {
    uint32_t status;
    uint8_t reserved1[12];
    uint64_t totalClusters;
    uint64_t freeClusters;
    uint64_t clusterSize;
    uint64_t reserved2;
    uint64_t files;
    uint64_t directories;
    uint64_t badClusters;
    uint64_t badFragments;
    uint64_t fileBytes;
    uint64_t directoryBytes;
    uint64_t systemBytes;
    uint64_t journalBytes;
    uint8_t reserved3[32];
};
static_assert(sizeof(FsCheckResult) == 144);
static_assert(offsetof(FsCheckResult, totalClusters) == 16 && offsetof(FsCheckResult, files) == 48 &&
              offsetof(FsCheckResult, journalBytes) == 104);
// Where the checkers that report a file-system version keep it (NTFS,
// ReFS): two bytes in the last reserved field, major then minor.
inline constexpr uint32_t FS_RESULT_MAJOR = 136;   // u8
inline constexpr uint32_t FS_RESULT_MINOR = 137;   // u8

// --- the maintenance table ----------------------------------------------------------------------

// Entries of one file-system type. Format options are the formatter's own
// record, passed through unchanged; a null entry means the type does not offer it.
using FsFormatLimitsFn = bool (*)(uint64_t typeBit, const uint64_t* sectors, uint16_t sectorSize,
                                  const void* formatOptions, api::IMessage* sink, FsFormatLimits* limits);
using FsFormatFn = api::status_t (*)(uint64_t typeBit, api::IMemoryManager* mm, api::IDeviceRWBlock* device,
                                     api::IStringManager* sm, api::ITime* time, api::IMessage* sink,
                                     api::ILog* log, uint16_t sectorSize, uint32_t clusterSize,
                                     uint8_t labelEncoding, const void* label, uint64_t labelLength,
                                     const FsBadArea* badAreas, const void* formatOptions);
using FsCheckFn = api::status_t (*)(api::IMemoryManager* mm, api::IDeviceRWBlock* device, api::IStringManager* sm,
                                    api::ITime* time, api::IMessage* sink, api::ILog* log,
                                    const FsCheckOptions* options, FsCheckResult* result);
using FsDefragFn = api::status_t (*)(api::IMemoryManager* mm, api::IDeviceRWBlock* device,
                                     api::IStringManager* sm, api::ITime* time, api::IMessage* sink,
                                     const void* options, uint64_t arg1, uint64_t arg2, uint64_t arg3,
                                     uint64_t arg4);
using FsMinSizeFn = api::status_t (*)(uint64_t typeBit, uint32_t sectorSize, uint32_t clusterSize,
                                      uint32_t usedClusters, uint64_t files, uint64_t directories,
                                      uint64_t* sectors);
// Marks the blocks that hold the volume's metadata: a bitmap from mm (bit i
// of byte i / 8, least significant first), the block count and shift, and a
// value of the file system's own. OK when the volume is of the hook's type.
using FsDumpHookFn = api::status_t (*)(api::IMemoryManager* mm, api::IDeviceRWBlock* device, api::IMessage* sink,
                                       uint8_t** bitmap, uint32_t* count, uint32_t* shift, uint32_t* second,
                                       uint32_t flags);

struct FsMaintenanceHooks {
    FsFormatLimitsFn formatLimits;
    FsFormatFn format;
    FsCheckFn check;
    FsDefragFn defrag;       // NTFS: the safe method
    FsDefragFn defragFast;   // NTFS only
    FsMinSizeFn minVolumeSize;
    FsDumpHookFn dump;
};

// One slot per type bit from 0x2 to 0x10000, filled with the library's own
// file systems at start-up. ERR_INVALIDARG for any other value; null empties the slot.
api::status_t SetFsMaintenanceHooks(uint64_t typeBit, const FsMaintenanceHooks* hooks);
// All entries null for a bit without a slot.
FsMaintenanceHooks GetFsMaintenanceHooks(uint64_t typeBit);

// --- front ends ---------------------------------------------------------------------------------

// True when a volume of that many sectors can be formatted with the type; then fills the limits.
bool GetFormatLimits(uint64_t typeBit, const uint64_t* sectors, uint16_t sectorSize, const void* formatOptions,
                     api::IMessage* sink, FsFormatLimits* limits);

// Formats the whole device. sectorSize 0 takes the device's, clusterSize 0 the
// type's default; sink, log and volumeName may be null. The device is flushed
// before it is discarded and again at the end.
api::status_t FormatVolume(uint64_t typeBit, api::IMemoryManager* mm, api::IStringManager* sm,
                           api::IDeviceRWBlock* device, api::ITime* time, api::IMessage* sink, api::ILog* log,
                           uint8_t skipVerify, uint16_t sectorSize, uint32_t clusterSize, uint8_t labelEncoding,
                           const void* label, uint64_t labelLength, const void* formatOptions,
                           const char* volumeName);

// Checks with the first type of the mask that recognises the volume and, when
// the volume was checked, prints the summary. ERR_NOTSUPPORTED when no
// selected type has a checker. result may be null.
api::status_t CheckVolume(uint64_t typeMask, api::IMemoryManager* mm, api::IStringManager* sm,
                          api::IDeviceRWBlock* device, api::ITime* time, api::IMessage* sink, api::ILog* log,
                          const FsCheckOptions* options, const char* volumeName, FsCheckResult* result);

// Bit 0x20 of byte 11 of the NTFS options selects the fast defragmenter.
inline constexpr uint8_t FS_DEFRAG_NTFS_FAST = 0x20;
api::status_t DefragVolume(uint64_t typeBit, api::IMemoryManager* mm, api::IDeviceRWBlock* device,
                           api::IStringManager* sm, api::ITime* time, api::IMessage* sink, const void* options,
                           uint64_t arg1, uint64_t arg2, uint64_t arg3, uint64_t arg4);

api::status_t GetMinVolumeSize(uint64_t typeBit, uint32_t sectorSize, uint32_t clusterSize, uint32_t usedClusters,
                               uint64_t files, uint64_t directories, uint64_t* sectors);

// Reads every 256 KiB piece of [*start, *start + *length) with a verify-only
// read and appends each unreadable 512-byte sector to *badAreas (adjacent
// sectors share an entry). ERR_USERBREAK or ERR_NOMEMORY free the list.
api::status_t VerifyArea(const uint64_t* start, const uint64_t* length, api::IDeviceRWBlock* device,
                         api::IMemoryManager* mm, api::IMessage* sink, const char* name, FsBadArea** badAreas);

// Discards [start, start + length): the device is flushed first so nothing it
// still holds for the medium is dropped; a device that cannot discard
// (ERR_NOTSUPPORTED) is not an error.
api::status_t DiscardArea(uint64_t start, uint64_t length, api::IDeviceRWBlock* device, api::IMessage* sink,
                          const char* name);

// --- metadata dump ------------------------------------------------------------------------------

// Flag of FsDump: mark the first 20 MiB and the last 1 MiB instead of asking the file systems.
inline constexpr uint32_t FS_DUMP_HEAD_AND_TAIL = 4;

// The caller's snprintf-style writer and sscanf-style reader of the dump header.
using FsDumpFormatFn = int (*)(char* buffer, size_t size, const char* format, ...);
using FsDumpScanFn = int (*)(const char* text, const char* format, ...);

// Builds the block bitmap of the volume's metadata with the first type of the
// mask whose dump hook recognises it. The bitmap comes from mm; the caller frees it.
api::status_t FsDump(uint64_t typeMask, api::IMemoryManager* mm, api::IDeviceRWBlock* device, api::IMessage* sink,
                     uint8_t** bitmap, uint32_t* count, uint32_t* shift, uint32_t* second, uint64_t* recognisedType,
                     uint32_t flags);

// Writes the dump stream of the device to output at increasing offsets:
// a 4096-byte header block (text at 0, bitmap from 64), the rest of the bitmap,
// the marked blocks packed from the next multiple of 4096, an optional tail.
api::status_t FsDumpWrite(api::IMemoryManager* mm, api::IDeviceRWBlock* device, api::IDeviceRWBlock* output,
                          api::IMessage* sink, const char* volumeName, FsDumpFormatFn format);

// Writes the blocks of a dump stream back to target. A header that cannot be
// parsed, or that claims more than the stream or the target holds, answers
// ERR_INVALIDARG before anything is written.
api::status_t FsDumpRestore(api::IMemoryManager* mm, api::IDeviceRWBlock* target, api::IDeviceRWBlock* input,
                            api::IMessage* sink, const char* volumeName, FsDumpScanFn scan);

// The device the dump hooks run on: every 512-byte sector written to it stays
// in memory and is read back from there; the inner device is never changed.
class CRWBlockMemFsDump final : public api::CRWBlockA {
public:
    CRWBlockMemFsDump(api::IMemoryManager* mm, api::IDeviceRWBlock* inner);
    ~CRWBlockMemFsDump() override;

    bool IsReadOnly() override;
    // Never reaches the inner device: ERR_NOTSUPPORTED.
    api::status_t Discard(const uint64_t* offset, const uint64_t* length, uint32_t flags) override;
    api::status_t ReadBytes(const uint64_t* offset, void* buffer, uint64_t length, uint32_t flags) override;
    api::status_t WriteBytes(const uint64_t* offset, const void* buffer, uint64_t length, uint32_t flags) override;
    // Lives inside FsDump: nothing to do.
    void Release() override;

    // Drops every sector held.
    void Clear();
    uint64_t GetSectorCount() const { return m_count; }

    static constexpr uint64_t kSector = 512;

private:
    struct Sector {
        RbNode node;
        uint64_t number;
        uint8_t* data;
    };
    Sector* Find(uint64_t number) const;
    // The sector, made (zero-filled, or read from the inner device when fill is set) when absent.
    api::status_t Get(uint64_t number, bool fill, Sector** out);

    api::IMemoryManager* m_mm;
    CRbTree m_tree;
    uint64_t m_count;
};

} // namespace VORN
