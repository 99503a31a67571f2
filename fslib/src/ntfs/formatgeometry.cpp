// The choices a new NTFS volume starts from: target system, geometry, serial
// number, volume object id and the boot sector.
#include <algorithm>
#include <bit>
#include <cstring>
#include "fslib/fsutil.h"
#include "fslib/ntfsformat.h"
#include "fslib/upcase.h"

namespace VORN {

namespace {

// Derives the starting values of a format from the caller's options and the device size, then
// packs them into a boot sector. NtfsChooseGeometry checks the sizes and fills the geometry only
// when it succeeds; the boot sector builder takes that result as it is, so geometry and serial
// number must be settled first. Null options select defaults wherever options are accepted. The
// random draws for serial and object id are chained, each value being passed into the next draw.
constexpr uint32_t kMaxCluster = 0x10000;
constexpr uint32_t kMinRecord = 1024;
// Larger record sizes are not taken from the options: record buffers are
// sized by them and the boot sector encodes at most 2^30.
constexpr uint32_t kMaxRecord = 0x10000;
constexpr uint32_t kMinIndexBlock = 4096;

constexpr uint32_t kBootSectorsPerTrack = 0x18;
constexpr uint32_t kBootHeads = 0x1A;
constexpr uint32_t kBootHiddenSectors = 0x1C;
constexpr uint32_t kBootMedia = 0x15;
constexpr uint32_t kBootDrive = 0x24;
constexpr uint32_t kBootExtSignature = 0x26;

// Exact only for a power of two: it counts the zero bits below the lowest set bit, so 4096 gives
// 12.
uint8_t Log2(uint32_t v) { return static_cast<uint8_t>(std::countr_zero(v)); }

} // namespace

NtfsTarget NtfsChooseTarget(const NtfsFormatOptions* options) {
    const uint32_t target = options ? options->targetSystem : NTFS_TARGET_WIN7;
    NtfsTarget t{};
    switch (target) {
    case NTFS_TARGET_WIN7: t = {UPCASE_WIN7, 6, 6}; break;
    case NTFS_TARGET_VISTA: t = {UPCASE_VISTA, 6, 6}; break;
    case NTFS_TARGET_WIN7_OLD_BOOT: t = {UPCASE_WIN7, 5, 6}; break;
    case NTFS_TARGET_VISTA_OLD_BOOT: t = {UPCASE_VISTA, 5, 6}; break;
    // Only the oldest target keeps the older boot code.
    default: t = {UPCASE_XP, 5, 5}; break;
    }
    return t;
}

const char* NtfsUpcaseMessage(uint32_t flavour) {
    switch (flavour) {
    case UPCASE_XP: return "Creating $UpCase for use in Windows NT/2000/XP";
    case UPCASE_VISTA: return "Creating $UpCase for use in Windows Vista";
    default: return "Creating $UpCase for use in Windows 7 and later versions";
    }
}

api::status_t NtfsChooseGeometry(uint64_t deviceSize, uint32_t deviceSectorSize, uint32_t sectorSize,
                                 uint32_t clusterSize, uint32_t recordOption, NtfsFormatGeometry* out) {
    if (!out) return api::ERR_INVALIDARG;
    const uint32_t s = sectorSize ? sectorSize : deviceSectorSize;
    // A cluster size of 0, or one below the sector size, becomes one sector.
    uint32_t c = clusterSize < s ? s : clusterSize;
    if (s < 512 || !std::has_single_bit(s)) return api::ERR_INVALIDARG;
    if (c == 0 || !std::has_single_bit(c) || c > kMaxCluster || c % s) return api::ERR_INVALIDARG;
    // The clusters of the sectors the boot sector counts (all but the copy's):
    // (size - 512) / cluster for every device of whole sectors, and never a
    // cluster past the volume a mount reads back for any other.
    if (deviceSize / s < 2) return api::ERR_INVALIDARG;
    // The last sector is left out for the boot sector's copy. A 1 MiB device with 512-byte sectors
    // and 4096-byte clusters has 2047 sectors to share, which makes 255 clusters and not 256.
    const uint64_t clusters = (deviceSize / s - 1) * s / c;
    if (clusters == 0 || clusters > 0xFFFFFFFFull) return api::ERR_INVALIDARG;

    NtfsFormatGeometry g{};
    g.deviceSize = deviceSize;
    g.sectorSize = s;
    g.clusterSize = c;
    // An unusable record size is replaced and not refused: 0 or 3000 gives 1024 with 512-byte
    // sectors and 4096 with 4096-byte sectors.
    g.recordSize = recordOption >= kMinRecord && recordOption <= kMaxRecord && std::has_single_bit(recordOption)
                       ? recordOption
                       : std::max(kMinRecord, s);
    g.indexBlockSize = std::max(kMinIndexBlock, s);
    g.clustersPerRecord = g.recordSize > c ? g.recordSize / c : 1;
    // Counted in clusters while a block fills at least one, otherwise in 512-byte units: 4096
    // bytes make 2 with 2048-byte clusters but 8 with 65536-byte clusters.
    g.clustersPerIndexBlock =
        static_cast<uint8_t>(g.indexBlockSize >= c ? g.indexBlockSize / c : g.indexBlockSize / 512);
    g.sectorShift = Log2(s);
    g.clusterShift = Log2(c);
    g.recordShift = Log2(g.recordSize);
    g.totalClusters = static_cast<uint32_t>(clusters);
    // At least four records, or as many as fill a cluster: 65536-byte clusters with 1024-byte
    // records give 64.
    g.mirrorRecords = std::max<uint32_t>(4, c / g.recordSize);
    *out = g;
    return api::OK;
}

uint8_t NtfsSizeByte(uint32_t bytes, uint32_t clusterSize) {
    if (bytes >= clusterSize) return static_cast<uint8_t>(bytes / clusterSize);
    // A size below one cluster is stored as the negative of its power of two: 1024 bytes with
    // 4096-byte clusters give -10, the byte 0xF6.
    return static_cast<uint8_t>(-static_cast<int32_t>(Log2(bytes)));
}

api::status_t NtfsChooseSerial(const NtfsFormatOptions* options, api::ITime* time, uint64_t* serial) {
    const uint8_t kind = options ? options->serialKind : NTFS_SERIAL_RANDOM;
    if (kind == NTFS_SERIAL_GIVEN) {
        *serial = options->serial;
        return api::OK;
    }
    if (kind != NTFS_SERIAL_RANDOM) return api::ERR_INVALIDARG;
    const uint32_t low = NextRandom32(0, time);
    const uint32_t high = NextRandom32(low, time);
    *serial = uint64_t{high} << 32 | low;
    return api::OK;
}

void NtfsMakeVolumeObjectId(api::ITime* time, uint8_t id[16]) {
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) {
        v = NextRandom32(v, time);
        NtfsPut32(id + 4 * i, v);
    }
}

void NtfsBuildBootSector(const NtfsFormatGeometry& g, const NtfsFormatOptions* options, uint64_t serial,
                         uint32_t bootCode, uint8_t* boot) {
    std::memset(boot, 0, NTFS_BOOT_SIZE);
    boot[0] = 0xEB;
    boot[1] = 0x52;
    boot[2] = 0x90;
    std::memcpy(boot + NTFS_BOOT_OEM, options && options->bcfs ? "BCFS    " : "NTFS    ", 8);
    // Only the high byte: every sector size is a multiple of 256.
    boot[NTFS_BOOT_BYTES_PER_SECTOR + 1] = static_cast<uint8_t>(std::max<uint32_t>(g.sectorSize, 512) >> 8);
    boot[NTFS_BOOT_SECTORS_PER_CLUSTER] = static_cast<uint8_t>(g.clusterSize / g.sectorSize);
    boot[kBootMedia] = options ? options->media : 0xF8;
    // Heads sit in the high word and sectors per track in the low one, so the default means 255
    // heads and 63 sectors.
    const uint32_t geometry = options ? options->geometry : (255u << 16 | 63u);
    NtfsPut16(boot + kBootSectorsPerTrack, static_cast<uint16_t>(geometry));
    NtfsPut16(boot + kBootHeads, static_cast<uint16_t>(geometry >> 16));
    NtfsPut32(boot + kBootHiddenSectors, options ? options->hiddenSectors : 0);
    boot[kBootDrive] = 0x80;
    boot[kBootExtSignature] = 0x80;
    // The copy's sector is not counted, in step with the cluster count from NtfsChooseGeometry.
    NtfsPut64(boot + NTFS_BOOT_TOTAL_SECTORS, g.deviceSize / g.sectorSize - 1);
    boot[NTFS_BOOT_RECORD_SIZE] = NtfsSizeByte(g.recordSize, g.clusterSize);
    boot[NTFS_BOOT_INDEX_SIZE] = NtfsSizeByte(g.indexBlockSize, g.clusterSize);
    NtfsPut64(boot + NTFS_BOOT_SERIAL, serial);
    CNtfsFormat::PutBootCode(boot, bootCode);
    boot[NTFS_BOOT_MAGIC] = 0x55;
    boot[NTFS_BOOT_MAGIC + 1] = 0xAA;
}

} // namespace VORN
