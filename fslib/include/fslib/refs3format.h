// The ReFS v3 formatter's front: the size and sector-size limits, the
// minimum size, the geometry checks a format makes before it writes, and
// the boot sector and volume information record a new volume starts with.
#pragma once
#include <cstdint>
#include "api/log.h"
#include "api/message.h"
#include "api/rwblock.h"
#include "api/status.h"
#include "api/time.h"
#include "fslib/maintenance.h"
#include "fslib/refs1format.h"
#include "fslib/refsmeta.h"

namespace VORN {

inline constexpr uint32_t REFS3_VOLUME_RECORD_BYTES = REFS_VOLINFO_RECORD_BYTES;
inline constexpr uint32_t REFS3_VOLREC_CREATED_AT = 144;   // u64, 100 ns since 1601
// Volume information flags of a new volume: 0x4 has the first read-write
// mount create the root and metadata directories; the options' flag byte
// adds 0x40, which the root directory takes over.
inline constexpr uint32_t REFS3_NEW_VOLUME_FLAGS = REFS_VOLFLAG_FORMAT_100 | REFS_VOLFLAG_FORMAT_80 | REFS_VOLFLAG_NEW;
inline constexpr uint32_t REFS3_NEW_VOLUME_FLAGS_MARKED = REFS3_NEW_VOLUME_FLAGS | REFS_VOLFLAG_ROOT;
static_assert(REFS3_NEW_VOLUME_FLAGS == 0x184 && REFS3_NEW_VOLUME_FLAGS_MARKED == 0x1C4);
// The record copy's place a new volume names (row 0x540): virtual cluster 35, one cluster.
inline constexpr uint64_t REFS3_RECORD_COPY_CLUSTER = 35;
inline constexpr uint32_t REFS3_BOOT_FLAGS = 10;
// The boot sector's size covers whole 64 MiB.
inline constexpr uint64_t REFS3_VOLUME_ROUNDING = 64ull << 20;

// False (with the reason printed to sink, when given) for volumes of 511 MiB
// or less and for sector sizes outside 512..32768; else the cluster sizes
// 4 KiB to 64 KiB, 4 KiB by default.
bool QueryRefs3Format(uint64_t sectors, uint16_t sectorSize, api::IMessage* sink, FsFormatLimits* limits);

// The smallest volume in sectors: 512 KiB (a sector size that is no power of
// two up to 32 KiB counts as 512). ERR_NOTSUPPORTED for a cluster size other
// than 4 KiB or 64 KiB or any count given.
api::status_t QueryRefs3MinSize(uint32_t sectorSize, uint32_t clusterSize, uint32_t flag, uint64_t countA,
                                uint64_t countB, uint64_t* sectors);

// What a format writes with.
struct CmsFormatGeometry3 {
    uint32_t bytesPerSector;
    uint32_t bytesPerCluster;   // 4096 or 65536
    uint8_t clusterShift;
    uint64_t volumeBytes;       // the whole device
    uint64_t clusterCount;      // volumeBytes >> clusterShift
    uint8_t guid[16];
    uint64_t serial;
    bool bcfs;                  // "BCFS" instead of "ReFS"
    uint32_t volumeFlags;       // of the volume information record
};

// The checks before anything is written, in this order: the sector size
// (0: the device's; its low 16 bits) a power of two of 512..4096, then the
// cluster size (the larger of the request and the sector size) 4 KiB or
// 64 KiB, printing "REFS(3) supports 64K or 4K per cluster only", then the
// serial length 0 (a serial is drawn) or 8 (the options' one).
// ERR_INVALIDARG for each refusal and for a missing device or options.
api::status_t RefsPrepareFormat3(api::IDeviceRWBlock* device, uint32_t sectorSize, uint32_t clusterSize,
                                 const RefsFormatOptions* options, api::ITime* time, api::IMessage* sink,
                                 api::ILog* log, CmsFormatGeometry3* out);

// The 512-byte boot sector of a new volume, checksum included: version 3.1,
// flags 10, the volume size rounded down to whole 64 MiB.
void RefsBuildFormatBoot3(const CmsFormatGeometry3& geometry, uint8_t sector[512]);

// The 448-byte volume information record of a new volume: version 3.1, the
// geometry's flags and the creation time.
void RefsBuildVolumeRecord3(const CmsFormatGeometry3& geometry, uint64_t created,
                            uint8_t record[REFS3_VOLUME_RECORD_BYTES]);

// Before anything else of a new volume is written: the first and the last
// 64 KiB of the device zeroed (a failure at the end does not stop a format).
api::status_t RefsClearFormatEnds3(api::IDeviceRWBlock* device, api::ILog* log);

// The boot sector at byte 0, then in the device's last 512 bytes.
api::status_t RefsWriteFormatBoots3(api::IDeviceRWBlock* device, const uint8_t sector[512], api::ILog* log);

// A new volume's volume information rows into its (empty) table: the record
// (0x520), the label of `units` UTF-16 units (0x510; empty without one) and
// the record copy's place (0x540). The caller commits.
api::status_t RefsWriteNewVolumeInfo(CmsTrCtx* tr, CmsTable* table, const CmsFormatGeometry3& geometry,
                                     uint64_t created, const uint16_t* label, uint32_t units);

// The lines a finished format prints: "REFS(3) format complete.", the GUID,
// the sector and cluster sizes and the total and available space.
void RefsPrintFormatSummary3(api::IMessage* sink, const CmsFormatGeometry3& geometry, uint64_t freeClusters);

// A new volume over the whole device: both ends cleared, the superblocks
// and checkpoint slots, the object store (the global, second and third
// allocators, the log area with its control copies, the container rows,
// the object, schema and reference-count tables, the volume information
// table with the given label and the logfile information table),
// checkpoints naming every root, then the boot sector at both ends. The
// boot sector goes last: a failure before it leaves no volume a mount
// accepts. *freeClusters: what the global allocator holds free.
api::status_t RefsWriteVolume3(api::IMemoryManager* mm, api::IDeviceRWBlock* device, api::ITime* time,
                               api::ILog* log, const CmsFormatGeometry3& geometry, const uint16_t* label,
                               uint32_t units, uint64_t* freeClusters);

// The format entry (maintenance slot 0x1000): the label converted to
// UTF-16 and checked, the preparation's checks, the volume written, the
// summary printed. ERR_INVALIDARG without device or options.
api::status_t FormatRefs3(api::IMemoryManager* mm, api::IDeviceRWBlock* device, api::IStringManager* sm,
                          api::ITime* time, api::IMessage* sink, api::ILog* log, uint16_t sectorSize,
                          uint32_t clusterSize, uint8_t labelEncoding, const void* label, uint64_t labelLength,
                          const RefsFormatOptions* options);

} // namespace VORN
