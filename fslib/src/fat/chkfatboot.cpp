// The FAT checker's boot sector: its checks, the FSInfo and backup sectors
// of FAT32, the mount of the volume object over the accepted copy, and the
// layout guessed from where the FATs start when no boot sector is usable.
#include <bit>
#include <cstring>
#include "api/trace.h"
#include "chkfat_internal.h"
#include "fslib/fatformat.h"

namespace VORN {

namespace {

// Not a mark of the mount: the FAT volume reads none of this bit; it tells a
// plain check from one asked to fix.
constexpr uint64_t kMountPlainCheck = 0x2;
// The guess tries two-copy layouts alone: this count goes into the layout calculation and into the
// boot sector GuessLayout builds.
constexpr uint32_t kGuessFats = 2;
// 16384 bytes hold 512 root entries of 32 bytes, which is 32 sectors of 512 bytes or 4 of 4096.
constexpr uint32_t kGuessFat16RootBytes = 0x4000;
// Handed to Fat32Layout as the reserved area to plan with; a candidate whose resulting reserved
// count is not the sector where the first FAT was found is dropped.
constexpr uint32_t kGuessFat32Reserved = 32;
constexpr uint8_t kMedia[] = {0xF0, 0xF8, 0xF9, 0xFC, 0xFD, 0xFE, 0xFF};

// Any value but FAT12 and FAT16 gives "FAT32", so the name means something only after
// CheckBootSector has set fatType.
const char* TypeName(uint64_t type) {
    switch (type) {
    case FS_TYPE_FAT12: return "FAT12";
    case FS_TYPE_FAT16: return "FAT16";
    default: return "FAT32";
    }
}

} // namespace

// The sector number counts in units of the current sectorSize, so a sector accepted with another
// size changes which bytes are read. The result points into buffer or scratch; a later call may
// overwrite or free scratch, so callers copy what they must keep.
api::status_t FatCheck::ReadCheckSector(uint64_t sector, const uint8_t** data) {
    const uint64_t unit = sectorSize > FAT_BOOT_SIZE ? sectorSize : FAT_BOOT_SIZE;
    const uint64_t at = sector * sectorSize;
    // The whole unit has to lie in the loaded part. With 4096-byte sectors, sector 6 starts at
    // 24576 and comes from buffer only if at least 28672 bytes were loaded.
    if (at + unit <= loaded) {
        *data = buffer + at;
        return api::OK;
    }
    // Scratch only grows. Its size is zeroed before the allocation, so after a failure the null
    // pointer goes with size 0 and the next call allocates again.
    if (unit > scratchBytes) {
        if (scratch) mm->Free(scratch);
        scratchBytes = 0;
        scratch = static_cast<uint8_t*>(mm->Alloc(unit, 0));
        if (!scratch) return API_ERR(log, api::ERR_NOMEMORY);
        scratchBytes = unit;
    }
    if (api::status_t st = device->ReadBytes(&at, scratch, unit, 0)) return API_ERR(log, st);
    *data = scratch;
    return api::OK;
}

// Takes a boot sector from the device, or with -1 the one already in boot, checks it and mounts a
// volume over it. GuessLayout calls this once per candidate, so it must cope with a volume left
// from an earlier call.
api::status_t FatCheck::InitFromBootSector(int32_t sector) {
    // Only sectors within the range of the start buffer, 0 to 63, are accepted as boot sectors.
    if (sector >= int32_t(kBufferSectors)) return API_ERR(log, api::ERR_INVALIDARG);
    Print("Type of the filesystem is FAT.");
    if (sector >= 0) {
        Print("Init FAT from BOOT sector %d", sector);
        const uint8_t* data = nullptr;
        if (api::status_t st = ReadCheckSector(uint32_t(sector), &data)) return st;
        std::memcpy(boot, data, FAT_BOOT_SIZE);
    }
    // This sets fatType, which picks the volume class below. A refusal returns before
    // DestroyVolume, so a volume mounted earlier stays in place.
    if (api::status_t st = CheckBootSector()) return st;
    Print("Type of the FAT is %s.", TypeName(fatType));

    DestroyVolume();
    CFileSystem* made = nullptr;
    switch (fatType) {
    case FS_TYPE_FAT12: made = CreateFat12FileSystem(mm, sm, time, log); break;
    case FS_TYPE_FAT16: made = CreateFat16FileSystem(mm, sm, time, log); break;
    case FS_TYPE_FAT32: made = CreateFat32FileSystem(mm, sm, time, log); break;
    default: return API_ERR(log, api::ERR_INVALIDARG);
    }
    if (!made) return API_ERR(log, api::ERR_NOMEMORY);
    volume = static_cast<CFileSystemFat*>(made);
    // The copy has to be in the volume before Init, which is told to keep it: a guessed layout
    // exists in memory only, and the device has no such sector to read.
    std::memcpy(volume->BootCopy(), boot, FAT_BOOT_SIZE);
    api::IDeviceRWBlock* devices[1] = {device};
    if (api::status_t st = volume->Init(devices, 1, FAT_MOUNT_KEEP_BOOT | (fix ? 0 : kMountPlainCheck), nullptr)) {
        DestroyVolume();
        return API_ERR(log, st);
    }
    volume->SetVolumeFlags(FAT_VOL_DUMP, 0);
    return api::OK;
}

// Each test that fails prints its reason and returns ERR_INCONSISTENT. The geometry members are
// written together at the end, so a refused sector leaves the previous geometry, sectorSize
// included, as it was; fat32Layout alone is set earlier.
api::status_t FatCheck::CheckBootSector() {
    if (log) log->Print(api::LOG_I, 4, "CheckBootSector");
    Print("Check BOOT sector");
    fat32Layout = false;
    auto refuse = [this]() { return API_ERR(log, api::ERR_INCONSISTENT); };
    const uint8_t* b = boot;

    const uint32_t bps = FatGet16(b + FAT_BS_BYTES_PER_SECTOR);
    // The last test lets only powers of two through: 512 & 511 is 0, while 768 & 767 is 512 and is
    // refused.
    if (bps < 512 || bps > 4096 || (bps & (bps - 1))) {
        Print("Logical sector size 0x%x is incorrect", bps);
        return refuse();
    }
    const uint32_t spc = b[FAT_BS_SECTORS_PER_CLUSTER];
    if (spc == 0 || (spc & (spc - 1))) {
        Print("Cluster size 0x%x is incorrect", spc);
        return refuse();
    }
    const uint32_t reserved = FatGet16(b + FAT_BS_RESERVED);
    const uint32_t fats = b[FAT_BS_FATS];
    const uint32_t fat16Size = FatGet16(b + FAT_BS_FAT_SECTORS16);
    const uint32_t fat32Size = FatGet32(b + FAT32_BS_FAT_SECTORS);
    // Set before the refusals below, so it tells the layout style even when this sector is turned
    // down by one of them.
    fat32Layout = fat16Size == 0;
    if (reserved == 0 || fats == 0 || (fat16Size == 0 && fat32Size == 0)) {
        Print("Empty FAT information");
        return refuse();
    }
    if (b[FAT_BS_SIGNATURE] != 0x55 || b[FAT_BS_SIGNATURE + 1] != 0xAA) {
        Print("Incorrect boot signature 0x%x 0x%x", b[FAT_BS_SIGNATURE], b[FAT_BS_SIGNATURE + 1]);
        return refuse();
    }
    if (std::memchr(kMedia, b[FAT_BS_MEDIA], sizeof(kMedia)) == nullptr) {
        Print("Incorrect media type 0x%x", b[FAT_BS_MEDIA]);
        return refuse();
    }
    const uint32_t rootEntries = FatGet16(b + FAT_BS_ROOT_ENTRIES);
    // The root is either a fixed area sized by its entry count or a cluster chain; with both
    // fields zero there is nowhere to look for it.
    if (rootEntries == 0 && FatGet32(b + FAT32_BS_ROOT_CLUSTER) == 0) {
        Print("Missing ROOT catalog");
        return refuse();
    }
    const uint32_t total16 = FatGet16(b + FAT_BS_TOTAL16);
    // The 16-bit count wins when it is not zero; the 32-bit field is read only without it.
    const uint32_t total = total16 ? total16 : FatGet32(b + FAT_BS_TOTAL32);
    if (total == 0) {
        Print("Missing volume size");
        return refuse();
    }
    // A volume larger than the device is printed but not refused, so the check goes on with the
    // size the sector names.
    if (total > deviceBytes / bps) Print("Incorrect volume size 0x%x", total);

    const uint32_t fatSize = fat16Size ? fat16Size : fat32Size;
    // The product is taken in 64 bits, because the FAT count can be 255 and the FAT size any
    // 32-bit value.
    const uint64_t rootFirst = reserved + uint64_t(fats) * fatSize;
    const uint64_t root = (uint64_t(rootEntries) * 32 + bps - 1) / bps;
    const uint64_t firstData = rootFirst + root;
    // A start of data at or past the end gives 0 rather than a wrapped difference. With 1 reserved
    // sector, two FATs of 256 and 32 root sectors, data starts at 545; 131072 sectors at 8 per
    // cluster leave 16315 whole clusters, and the odd sectors are dropped.
    const uint64_t data = total > firstData ? (total - firstData) / spc : 0;
    // The widths follow the cluster counts the volume itself goes by.
    uint64_t type = 0;
    // Both small widths need a fixed root area. A volume with few clusters and no root entries
    // therefore matches no branch and is refused for its size.
    if (data < FAT16_MIN_CLUSTERS && root) {
        if (!fat16Size) {
            Print("Not FAT12");
            return refuse();
        }
        type = FS_TYPE_FAT12;
    } else if (data < FAT32_MIN_CLUSTERS && root) {
        if (!fat16Size) {
            Print("Not FAT16");
            return refuse();
        }
        type = FS_TYPE_FAT16;
    } else if (data >= FAT32_MIN_CLUSTERS && data <= FAT32_MAX_CLUSTER_END - FAT_FIRST_CLUSTER) {
        // A 16-bit FAT size contradicts the FAT32 layout, just as its absence contradicts FAT12
        // and FAT16 above.
        if (fat16Size) {
            Print("Not FAT32");
            return refuse();
        }
        type = FS_TYPE_FAT32;
    } else {
        Print("Incorrect size in clusters 0x%x", uint32_t(data));
        return refuse();
    }

    // From here on nothing fails. The 32-bit casts below lose nothing: FAT12/16 have a 16-bit FAT
    // size, so their data starts low, and a FAT32 volume has its first data sector below the
    // 32-bit total.
    fatType = type;
    sectorSize = bps;
    bytesPerCluster = bps * spc;
    // Sector size and sectors per cluster are both powers of two, so the count of trailing zeros
    // is the exact shift: 512 * 8 = 4096 gives 12.
    clusterShift = uint32_t(std::countr_zero(bytesPerCluster));
    reservedSectors = reserved;
    fatCount = fats;
    fatSectors = fatSize;
    rootFirstSector = uint32_t(rootFirst);
    rootSectors = uint32_t(root);
    firstDataSector = uint32_t(firstData);
    // One past the last valid cluster number, since numbering starts at FAT_FIRST_CLUSTER; entries
    // are tested with >= against it.
    clusterEnd = uint32_t(data + FAT_FIRST_CLUSTER);
    return api::OK;
}

// Works on boot and reservedSectors, so a boot sector must have been accepted first. OK with null
// data means that the field names no usable sector, which is printed but not counted as an error.
api::status_t FatCheck::ReadNamedSector(uint32_t field, const char* what, uint32_t* sector, const uint8_t** data) {
    *data = nullptr;
    *sector = FatGet16(boot + field);
    if (*sector == 0 || *sector > reservedSectors) {
        Print("Missing FAT32 %s sector %d", what, int(*sector));
        return api::OK;
    }
    return ReadCheckSector(*sector, data);
}

// Only the three signatures, at offsets 0, 484 and 510, are looked at; the free-cluster figures in
// the sector are not compared here.
api::status_t FatCheck::CheckFsInfo() {
    uint32_t sector = 0;
    const uint8_t* p = nullptr;
    if (api::status_t st = ReadNamedSector(FAT32_BS_FSINFO, "info", &sector, &p)) return st;
    if (!p) return api::OK;
    if (std::memcmp(p, "RRaA", 4) != 0 || std::memcmp(p + 484, "rrAa", 4) != 0 || FatGet16(p + 510) != 0xAA55) {
        ReportFinding(sector, 0, "Incorrect FAT32 info sector");
        return API_ERR(log, api::ERR_INCONSISTENT);
    }
    return api::OK;
}

// Compares the parts of the backup that have to agree: the 3-byte jump, the 60 bytes from 0x0B up
// to 0x47, and the signature. The OEM name between the first two is left out.
api::status_t FatCheck::CheckBackupBoot() {
    uint32_t sector = 0;
    const uint8_t* p = nullptr;
    if (api::status_t st = ReadNamedSector(FAT32_BS_BACKUP, "backup BOOT", &sector, &p)) return st;
    if (!p) return api::OK;
    bool same = std::memcmp(p, boot, 3) == 0;
    if (same && p[FAT32_BS_RESERVED1] != boot[FAT32_BS_RESERVED1]) {
        // The head a system last mounted from; the copy need not follow it.
        if (log)
            log->Print(api::LOG_W, 0, "CurrentHead differ 1=0x%x 2=0x%x", boot[FAT32_BS_RESERVED1],
                       p[FAT32_BS_RESERVED1]);
        // The byte lies inside the range compared next, so it is made equal first or that
        // comparison would fail on it. Only the checker's copy in memory changes.
        boot[FAT32_BS_RESERVED1] = p[FAT32_BS_RESERVED1];
    }
    same = same && std::memcmp(p + FAT_BS_BYTES_PER_SECTOR, boot + FAT_BS_BYTES_PER_SECTOR, 0x47 - 0x0B) == 0 &&
           p[FAT_BS_SIGNATURE] == 0x55 && p[FAT_BS_SIGNATURE + 1] == 0xAA;
    if (!same) {
        ReportFinding(sector, 0, "FAT32 backup BOOT sector differ");
        return API_ERR(log, api::ERR_INCONSISTENT);
    }
    return api::OK;
}

// The first FAT entry carries the media byte in its low bits with ones above it, so a FAT of media
// 0xF8 begins F8 FF FF. A sector that cannot be read counts as no FAT start.
bool FatCheck::IsFatStart(uint32_t sector) {
    const uint8_t* p = nullptr;
    return ReadCheckSector(sector, &p) == api::OK && p[0] == 0xF8 && p[1] == 0xFF && p[2] == 0xFF;
}

// Looks for sectors that begin like a FAT, computes the layouts that would put FATs there, and
// tries each by building a boot sector, mounting it and walking the tree quickly. On success boot,
// the geometry and the volume belong to the chosen layout.
api::status_t FatCheck::GuessLayout() {
    // Whatever sector size a damaged boot sector named, the device's counts
    // here; one a FAT volume cannot have is taken as 512.
    uint32_t deviceSector = device->GetSectorSize();
    if (deviceSector < 512 || deviceSector > 4096 || (deviceSector & (deviceSector - 1))) deviceSector = 512;
    // ReadCheckSector scales by sectorSize, so this has to be set before IsFatStart probes any
    // sector.
    sectorSize = deviceSector;
    const uint64_t deviceSectors = deviceBytes / deviceSector;
    if (deviceSectors > 0xFFFFFFFFull) {
        Print("Volume is too big to be formatted as FAT");
        return API_ERR(log, api::ERR_NOTRECOGNIZED);
    }
    // Only whole sectors already loaded are scanned: 32768 loaded bytes with 4096-byte sectors
    // give 8.
    const uint64_t held = loaded / deviceSector < kBufferSectors ? loaded / deviceSector : kBufferSectors;
    uint32_t firstFat = 0, secondFat = 0;
    // Sector 0 is the boot sector's place and is left out. The first hit goes to firstFat, the
    // next to secondFat, and that ends the scan.
    for (uint32_t s = 1; s < held && !secondFat; ++s) {
        if (!IsFatStart(s)) continue;
        if (log) log->Print(api::LOG_W, 0, "FAT table in sector %d", int(s));
        (firstFat ? secondFat : firstFat) = s;
    }
    if (held < 2 || !firstFat) {
        Print("FAT table not found. This is not FAT volume.");
        return API_ERR(log, api::ERR_NOTRECOGNIZED);
    }
    // A FAT right after the boot sector means one reserved sector, which is tried as FAT16; a
    // later start is tried as FAT32.
    const bool fat16 = firstFat == 1;
    FsFormatLimits limits{};
    if (!QueryFatFormat(fat16 ? FS_TYPE_FAT16 : FS_TYPE_FAT32, &deviceSectors, deviceSector, &limits)) {
        Print("Cann't calculate cluster size. This is not FAT volume.");
        return API_ERR(log, api::ERR_NOTRECOGNIZED);
    }
    const auto total = uint32_t(deviceSectors);
    api::status_t st = api::ERR_NOTRECOGNIZED;
    // Several layouts can put the second FAT where it is; the first whose
    // quick walk finds nothing wrong is taken, else the one that found least.
    uint8_t best[FAT_BOOT_SIZE];
    uint32_t bestErrors = kNone, bestSize = 0, bestRoot = 0;
    auto announce = [&](uint32_t size, uint32_t root) {
        if (fat16)
            Print("Try as FAT16 0x%x bytes per cluster ROOT size %d sectors", size, int(root));
        else
            Print("Try as FAT32 0x%x bytes per cluster", size);
    };
    for (uint32_t align = 0; align < 2; ++align) {
        // The test for zero ends the loop if the smallest size is 0 or the doubling wraps;
        // otherwise it would go on forever.
        for (uint32_t size = limits.minClusterSize; size && size <= limits.maxClusterSize; size *= 2) {
            if (log) log->Print(api::LOG_I, 4, "Try 0x%x bytes per cluster align=%d", size, int(align));
            const uint32_t spc = size / deviceSector;
            uint32_t fatSize = 0, root = 0, reserved = firstFat;
            uint32_t count;
            if (fat16) {
                count = Fat16Layout(total, spc, kGuessFats, (kGuessFat16RootBytes + deviceSector - 1) / deviceSector,
                                    deviceSector, align != 0, &root, &fatSize);
            } else {
                count = Fat32Layout(total, spc, kGuessFats, kGuessFat32Reserved, deviceSector, align != 0,
                                    &reserved, &fatSize);
            }
            // The second FAT must begin where this layout puts it. That sector may lie past the
            // loaded part and is then read from the device.
            if (!count || reserved != firstFat || !IsFatStart(firstFat + fatSize)) continue;
            // When the scan found two starts, their distance fixes the FAT size: 32 and 60 admit
            // only layouts with 28 sectors per FAT.
            if (secondFat && secondFat - firstFat != fatSize) continue;

            // Fields not filled below stay zero. That includes the FSInfo and backup sector
            // numbers of a FAT32 guess, which ReadNamedSector then takes as missing.
            std::memset(boot, 0, sizeof(boot));
            FatPut16(boot + FAT_BS_BYTES_PER_SECTOR, deviceSector);
            boot[FAT_BS_SECTORS_PER_CLUSTER] = uint8_t(spc);
            FatPut16(boot + FAT_BS_RESERVED, firstFat);
            boot[FAT_BS_FATS] = uint8_t(kGuessFats);
            boot[FAT_BS_MEDIA] = 0xF8;
            FatPut16(boot + FAT_BS_SECTORS_PER_TRACK, 63);
            FatPut16(boot + FAT_BS_HEADS, 255);
            FatPut16(boot + FAT_BS_SIGNATURE, 0xAA55);
            // CheckBootSector prefers the 16-bit total when it is set, so only one of the two
            // fields is filled.
            if (total <= 0xFFFF)
                FatPut16(boot + FAT_BS_TOTAL16, total);
            else
                FatPut32(boot + FAT_BS_TOTAL32, total);
            if (fat16) {
                FatPut16(boot + FAT_BS_FAT_SECTORS16, fatSize);
                FatPut16(boot + FAT_BS_ROOT_ENTRIES, root * deviceSector / 32);
            } else {
                FatPut32(boot + FAT32_BS_FAT_SECTORS, fatSize);
                FatPut32(boot + FAT32_BS_ROOT_CLUSTER, FAT_FIRST_CLUSTER);
            }
            st = InitFromBootSector(-1);
            // Lack of memory says nothing about the candidate, so it ends the search; other
            // failures only move on to the next one.
            if (st == api::ERR_NOMEMORY) return st;
            if (st) continue;
            announce(size, root);
            // The error count runs over the whole check, so a candidate is judged by what its own
            // walk adds.
            const uint32_t before = errors;
            st = ScanTree(true);
            if (st == api::ERR_USERBREAK || st == api::ERR_NOMEMORY) return st;
            if (st) continue;
            if (errors == before) return api::OK;
            // On equal counts the earlier candidate stays, so unaligned layouts and smaller
            // clusters win ties.
            if (errors - before < bestErrors) {
                bestErrors = errors - before;
                bestSize = size;
                bestRoot = root;
                std::memcpy(best, boot, sizeof(best));
            }
        }
    }
    // Later candidates have replaced both boot and the volume, so the best one is mounted and
    // walked once more before it is accepted.
    if (bestErrors != kNone) {
        std::memcpy(boot, best, sizeof(boot));
        if ((st = InitFromBootSector(-1)) == api::OK) {
            announce(bestSize, bestRoot);
            if ((st = ScanTree(true)) == api::OK) return st;
        }
        if (st == api::ERR_USERBREAK || st == api::ERR_NOMEMORY) return st;
    }
    // Here st is never OK: it holds ERR_NOTRECOGNIZED, the failure of the last candidate tried, or
    // that of the best one's second try. The volume of a rejected guess must not stay mounted.
    Print("This is not FAT volume.");
    DestroyVolume();
    return st;
}

} // namespace VORN
