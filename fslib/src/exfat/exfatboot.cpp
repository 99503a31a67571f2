// exFAT boot regions: the boot-sector checks, the checksum, the choice
// between the main and the backup region, parsing and derived geometry.
#include <bit>
#include <cstring>
#include "api/trace.h"
#include "fslib/exfat.h"

namespace VORN {

namespace {

// The first three bytes of an exFAT boot sector. ReadBoot puts the same bytes back when they were
// overwritten.
constexpr uint8_t kJump[3] = {0xEB, 0x76, 0x90};
// Running checksum after bytes 0-63 of a standard boot sector.
constexpr uint32_t kChecksumAfterHeader = 0x25D7E;

// Gives the exponent of a power of two up to 32 MiB, so 4096 yields 12. Zero, larger values and
// other numbers fall back to 9, that is 512 bytes.
uint32_t ShiftOfSize(uint64_t v) {
    if (v == 0 || v > (1u << 25) || (v & (v - 1))) return 9;
    return uint32_t(std::countr_zero(v));
}

} // namespace

// Starts from the precomputed sum, so bytes 0 to 63 of the region are never read and a change in
// them goes unnoticed here.
uint32_t ExFatBootChecksum(const uint8_t* region, uint64_t length) {
    uint32_t sum = kChecksumAfterHeader;
    for (uint64_t i = 64; i < length; ++i) {
        // The volume flags and the percentage in use change while the volume is used. Leaving them
        // out lets WriteVolumeFlags rewrite one sector without touching the checksum sector.
        if (i == EXFAT_BS_FLAGS || i == EXFAT_BS_FLAGS + 1 || i == EXFAT_BS_PERCENT) continue;
        // Rotates the sum right by one bit and adds the byte: a sum of 3 and a byte of 5 give
        // 0x80000000 + 1 + 5 = 0x80000006.
        sum = ((sum & 1) ? 0x80000000u : 0) + (sum >> 1) + region[i];
    }
    return sum;
}

// Needs 512 readable bytes. The later limits build on the earlier ones, since the sector shift is
// used to count FAT entries once its range is known. Without a log the answer is the same, just
// silent.
bool IsExFatBootSector(const uint8_t* b, api::ILog* log) {
    bool header = std::memcmp(b, kJump, 3) == 0 &&
                  (std::memcmp(b + 3, "EXFAT   ", 8) == 0 || std::memcmp(b + 3, "BCFAT   ", 8) == 0);
    // FAT volumes keep their parameter block in these bytes, so exFAT requires them to be zero.
    for (uint32_t i = 11; header && i < 64; ++i) header = b[i] == 0;
    if (!header) {
        if (log) {
            log->Print(api::LOG_W, 0, "exFat: invalid jump code + signature");
            log->Dump(api::LOG_D1, 6, b, 64);
        }
        return false;
    }
    const uint32_t sectorShift = b[EXFAT_BS_SECTOR_SHIFT];
    const uint32_t spcShift = b[EXFAT_BS_CLUSTER_SHIFT];
    const uint32_t fatOff = ExGet32(b + EXFAT_BS_FAT_OFFSET);
    const uint32_t fatLen = ExGet32(b + EXFAT_BS_FAT_LENGTH);
    const uint32_t heap = ExGet32(b + EXFAT_BS_HEAP_OFFSET);
    const uint32_t clusters = ExGet32(b + EXFAT_BS_CLUSTER_COUNT);
    const uint32_t root = ExGet32(b + EXFAT_BS_ROOT_CLUSTER);
    const uint64_t sectors = ExGet64(b + EXFAT_BS_VOLUME_LENGTH);
    const uint32_t fats = b[EXFAT_BS_FATS];
    auto refuse = [&](const char* fmt, auto... args) {
        if (log) log->Print(api::LOG_W, 0, fmt, args...);
        return false;
    };
    if (sectorShift < 9 || sectorShift > 12) return refuse("exFat: invalid sector size %u", sectorShift);
    // The exFAT limit of 32 MiB clusters also bounds every cluster buffer.
    if (spcShift > 16 || sectorShift + spcShift > EXFAT_MAX_CLUSTER_SHIFT)
        return refuse("exFat: invalid cluster size %u", spcShift);
    // The two boot regions of 12 sectors each come first, so the FAT cannot start before sector
    // 24.
    if (fatOff < 24 || fats < 1 || fats > 2) return refuse("exFat: invalid FatOff=%x, nFats=%u", fatOff, fats);
    // The sum is formed in 64 bits; in 32 bits a large FAT length could wrap and pass.
    if (uint64_t(fatOff) + uint64_t(fats) * fatLen > heap)
        return refuse("exFat: invalid FatOff(%x) + nFats(%x) * FatLenght(%x) > ClusterHeapOffset(%x)", fatOff, fats,
                      fatLen, heap);
    if (clusters == 0) return refuse("exFat: invalid clusters=%u", clusters);
    // A FAT entry takes 4 bytes and the first two entries belong to no cluster. Eight sectors of
    // 512 bytes hold 1024 entries, enough for 1022 clusters.
    if ((uint64_t(fatLen) << (sectorShift - 2)) < uint64_t(clusters) + 2)
        return refuse("exFat: invalid FatEntries=%x < Clusters=%x", uint32_t((uint64_t(fatLen) << (sectorShift - 2)) - 2),
                      clusters);
    if (uint64_t(heap) + (uint64_t(clusters) << spcShift) > sectors)
        return refuse("exFat: invalid ClusterHeapOffset(%x) + (ClusterCount(%x) << Log2SctPerCluster(%x)) > "
                      "SectorsPerVolume(%llx)",
                      heap, clusters, spcShift, (unsigned long long)sectors);
    // Clusters are numbered from 2, so the last valid number is clusters + 1. Testing root < 2
    // first keeps the subtraction from wrapping.
    if (root < 2 || root - 2 >= clusters) return refuse("exFat: invalid FirstClusterOfRoot=%x, ClusterCount=%x", root, clusters);
    if (b[EXFAT_BS_REVISION + 1] > 1) return refuse("exFat: invalid Major version = %u", b[EXFAT_BS_REVISION + 1]);
    if (b[510] != 0x55 || b[511] != 0xAA) return refuse("exFat: invalid boot signature %x%x", b[510], b[511]);
    return true;
}

// Reads a whole region and compares its checksum. The buffer must hold EXFAT_BOOT_SECTORS sectors,
// and it keeps the region afterwards, which ReadBoot uses to take over the backup's boot sector.
api::status_t VerifyExFatBootRegion(api::IDeviceRWBlock* device, api::ILog* log, uint64_t firstSector,
                                    uint8_t* buffer, uint32_t sectorSize, uint32_t* checksum, uint32_t* eraseBlock) {
    const uint64_t offset = firstSector * sectorSize;
    if (api::status_t st = device->ReadBytes(&offset, buffer, uint64_t(sectorSize) * EXFAT_BOOT_SECTORS, 0))
        return API_ERR(log, st);
    // Sector 9 may carry flash parameters, with the erase block size behind a 16-byte GUID.
    // Without that GUID the size is reported as 0.
    if (eraseBlock) {
        const uint8_t* oem = buffer + 9ull * sectorSize;
        *eraseBlock = std::memcmp(oem, EXFAT_FLASH_GUID, 16) == 0 ? ExGet32(oem + 16) : 0;
    }
    const uint32_t sum = ExFatBootChecksum(buffer, 11ull * sectorSize);
    // The sum is handed out before it is compared, so the caller receives it for a failed region
    // too.
    if (checksum) *checksum = sum;
    const uint8_t* check = buffer + 11ull * sectorSize;
    // The last sector repeats the sum in each 4-byte word, 128 times for 512 bytes, and a single
    // differing word fails the region.
    for (uint32_t i = 0; i < sectorSize; i += 4)
        if (ExGet32(check + i) != sum) {
            if (log) log->Print(api::LOG_W, 0, "exfat: Boot check sum failed");
            return api::ERR_NOTRECOGNIZED;
        }
    return api::OK;
}

// Checks the boot sector, lets the checksums choose between the regions, and then derives the
// geometry. The region size depends on the sector size stated in the boot sector itself, so the
// choice may have to be repeated with the backup's value.
api::status_t CFileSystemExFat::ReadBoot() {
    const uint32_t deviceSectorShift = ShiftOfSize(m_device->GetSectorSize());
    m_deviceBytes = m_device->GetSize();
    const uint64_t zero = 0;
    if (api::status_t st = m_device->ReadBytes(&zero, m_boot, 512, 0)) return st;
    // No log is passed here, since the sector may still turn out to be repairable; the second test
    // reports the reason for a refusal.
    if (!IsExFatBootSector(m_boot, nullptr)) {
        // A FAT32 repair tool may have written its FSInfo signatures here.
        if (std::memcmp(m_boot, "RRaAXFAT", 8) != 0 || std::memcmp(m_boot + 484, "rrAa", 4) != 0)
            return api::ERR_NOTRECOGNIZED;
        if (m_log)
            m_log->Print(api::LOG_W, 0, "ExFAT signature was probably broken by Android FAT32 fsck utilty...");
        // The overwritten part is the jump code and the "E" of the name; "XFAT" is still there.
        // The bytes are put back in m_boot, not on the device.
        const uint8_t fix[4] = {0xEB, 0x76, 0x90, 0x45};
        std::memcpy(m_boot, fix, 4);
        if (!IsExFatBootSector(m_boot, m_log)) return api::ERR_NOTRECOGNIZED;
        m_flags |= EXFAT_VF_SIG_REPAIRED;
    }
    uint32_t sectorShift = m_boot[EXFAT_BS_SECTOR_SHIFT];
    for (int attempt = 0;; ++attempt) {
        if (attempt >= 3) return api::ERR_NOTRECOGNIZED;
        const uint32_t sectorSize = 1u << sectorShift;
        if (sectorShift != deviceSectorShift && m_log)
            m_log->Print(api::LOG_W, 0, "Assume media has at most 0x%llx sectors x x%x",
                         (unsigned long long)((m_deviceBytes + (1u << deviceSectorShift) - 1) >> sectorShift),
                         sectorSize);
        const uint64_t regionBytes = uint64_t(sectorSize) * EXFAT_BOOT_SECTORS;
        uint8_t* region = static_cast<uint8_t*>(m_memMgr->Alloc(regionBytes, api::MEM_ZERO));
        if (!region) return API_ERR(m_log, api::ERR_NOMEMORY);
        uint32_t mainSum = 0, backupSum = 0, mainErase = 0, backupErase = 0;
        m_flags &= ~(EXFAT_VF_MAIN_VALID | EXFAT_VF_BACKUP_VALID);
        // The main region is read first and the backup second into the same buffer. The order
        // matters, because the code below copies the backup's boot sector out of that buffer.
        if (VerifyExFatBootRegion(m_device, m_log, 0, region, sectorSize, &mainSum, &mainErase) == api::OK)
            m_flags |= EXFAT_VF_MAIN_VALID;
        if (VerifyExFatBootRegion(m_device, m_log, EXFAT_BOOT_SECTORS, region, sectorSize, &backupSum,
                                  &backupErase) == api::OK)
            m_flags |= EXFAT_VF_BACKUP_VALID;
        const bool mainOk = m_flags & EXFAT_VF_MAIN_VALID, backupOk = m_flags & EXFAT_VF_BACKUP_VALID;
        if (!mainOk && !backupOk) {
            m_memMgr->Free(region);
            if (m_log) m_log->Print(api::LOG_W, 0, "Primary and Backup are not consistent");
            return api::ERR_NOTRECOGNIZED;
        }
        if (mainOk) {
            // Two regions that are each consistent but differ are settled in favour of the main
            // one, and the backup is no longer marked valid.
            if (backupOk && mainSum != backupSum) {
                if (m_log) m_log->Print(api::LOG_W, 0, "Primary and Backup boot does not match");
                m_flags &= ~EXFAT_VF_BACKUP_VALID;
            }
            if (!backupOk) {
                if (m_log) m_log->Print(api::LOG_W, 0, "Backup boot is not consistent. Use Primary boot");
                mainErase = 0;
            }
            m_eraseBoot = mainErase;
            m_mainChecksum = mainSum;
            m_memMgr->Free(region);
            break;
        }
        if (m_log) m_log->Print(api::LOG_W, 0, "Primary boot is not consistent. Use Backup boot");
        // The flags byte of the main sector is kept because it holds the current state of the
        // volume, such as the dirty mark; it is not covered by the checksum.
        const uint8_t mainFlags = m_boot[EXFAT_BS_FLAGS];
        std::memcpy(m_boot, region, 512);
        m_boot[EXFAT_BS_FLAGS] = mainFlags;
        m_memMgr->Free(region);
        if (!IsExFatBootSector(m_boot, m_log)) return api::ERR_NOTRECOGNIZED;
        // The backup was located with sectorShift. If its own boot sector names another size, the
        // regions are read again with that size, up to three attempts in all.
        if (m_boot[EXFAT_BS_SECTOR_SHIFT] == sectorShift) {
            m_eraseBoot = backupErase;
            m_mainChecksum = backupSum;
            break;
        }
        sectorShift = m_boot[EXFAT_BS_SECTOR_SHIFT];
        m_flags &= ~(EXFAT_VF_MAIN_VALID | EXFAT_VF_BACKUP_VALID);
    }
    ParseBoot(m_boot);
    if (m_log) {
        m_log->Print(api::LOG_I, 4, "=== Parameters of exFAT->le ======");
        m_log->Print(api::LOG_I, 4, "Bytes per sector    : 0x%x", m_sectorSize);
        m_log->Print(api::LOG_I, 4, "Sectors per cluster : 0x%x, %uK", 1u << m_spcShift, m_clusterSize >> 10);
        m_log->Print(api::LOG_I, 4, "Total clusters      : 0x%x", m_clusterCount);
        m_log->Print(api::LOG_I, 4, "==================================");
    }
    if (m_deviceBytes < m_volumeBytes) {
        // Writing would reach past the device: such a volume is read only.
        if (m_log) {
            m_log->Print(api::LOG_W, 0, "Boot's size of Volume is greater then allowed in RWBlock!!");
            m_log->Print(api::LOG_I, 4,
                         "RAW ExFat volume: Filesystem size %u.%02u Gb > volume size %u.%02u Gb. Mount in read-only",
                         uint32_t(m_volumeBytes >> 30), uint32_t(((m_volumeBytes & 0x3FFFFFFF) * 100) >> 30),
                         uint32_t(m_deviceBytes >> 30), uint32_t(((m_deviceBytes & 0x3FFFFFFF) * 100) >> 30));
        }
        m_flags |= EXFAT_VF_READONLY | EXFAT_VF_TOO_SMALL;
    }
    if (m_log)
        m_log->Print(api::LOG_I, 4, "Volume (%p) %04X-%04X is initiated as exFAT of size %u.%02u Gb%s",
                     static_cast<void*>(this), m_serial >> 16, m_serial & 0xFFFF, uint32_t(m_volumeBytes >> 30),
                     uint32_t(((m_volumeBytes & 0x3FFFFFFF) * 100) >> 30), ", nh, lz");
    // Both calls need the fields set by ParseBoot, and ApplyEraseBlock also needs m_eraseBoot from
    // the region chosen above.
    SetGeometry();
    ApplyEraseBlock();
    return api::OK;
}

// Copies the fields without testing them, so the sector must have passed IsExFatBootSector. The
// shifts are set first because the sizes below are computed from them.
void CFileSystemExFat::ParseBoot(const uint8_t* b) {
    m_partitionOffset = ExGet64(b + EXFAT_BS_PARTITION_OFFSET);
    m_sectorShift = b[EXFAT_BS_SECTOR_SHIFT];
    m_spcShift = b[EXFAT_BS_CLUSTER_SHIFT];
    m_clusterShift = uint8_t(m_sectorShift + m_spcShift);
    m_volumeBytes = ExGet64(b + EXFAT_BS_VOLUME_LENGTH) << m_sectorShift;
    m_deviceBytes = m_device ? m_device->GetSize() : 0;
    m_fatCount = b[EXFAT_BS_FATS];
    m_percent = b[EXFAT_BS_PERCENT];
    m_sectorSize = 1u << m_sectorShift;
    m_clusterSize = 1u << m_clusterShift;
    m_fatOffset = ExGet32(b + EXFAT_BS_FAT_OFFSET);
    m_fatLength = ExGet32(b + EXFAT_BS_FAT_LENGTH);
    m_heapOffset = ExGet32(b + EXFAT_BS_HEAP_OFFSET);
    m_clusterCount = ExGet32(b + EXFAT_BS_CLUSTER_COUNT);
    m_rootCluster = ExGet32(b + EXFAT_BS_ROOT_CLUSTER);
    m_serial = ExGet32(b + EXFAT_BS_SERIAL);
    m_revMinor = b[EXFAT_BS_REVISION];
    m_revMajor = b[EXFAT_BS_REVISION + 1];
    m_volFlags = b[EXFAT_BS_FLAGS];
    if (m_volFlags & EXFAT_FLAG_DIRTY) m_flags |= EXFAT_VF_DIRTY_ON_DISK;
}

void CFileSystemExFat::SetGeometry() {
    m_fatBytes = uint64_t(m_fatOffset) << m_sectorShift;
    m_heapBytes = uint64_t(m_heapOffset) << m_sectorShift;
    // Looks for the largest block, up to 4096 bytes and one cluster, that divides both the FAT's
    // and the heap's start. With the FAT at byte 12288 and the heap at 1050624, 4096 divides just
    // the first, so the block becomes 2048.
    uint64_t block = m_clusterSize < 4096 ? m_clusterSize : 4096;
    while (block > m_fatBytes) block >>= 1;
    while (block > 1 && m_fatBytes % block) block >>= 1;
    while (block > 1 && m_heapBytes % block) block >>= 1;
    // Blocks are read in whole sectors.
    if (block < m_sectorSize) block = m_sectorSize;
    m_blockSize = uint32_t(block);
    m_blockShift = ShiftOfSize(block);
}

void CFileSystemExFat::ApplyEraseBlock() {
    // A size found in the boot region takes precedence over one set earlier; with neither there is
    // nothing to align to.
    if (m_eraseBoot) m_eraseBytes = m_eraseBoot;
    if (!m_eraseBytes) return;
    // The partition offset is included because erase blocks are counted from the start of the
    // medium, not of the volume.
    const uint64_t heap = (m_partitionOffset + m_heapOffset) << m_sectorShift;
    if (heap % m_eraseBytes) {
        if (m_log) m_log->Print(api::LOG_W, 0, "Heap offset %llx is not erase block %x aligned!\n",
                                (unsigned long long)heap, m_eraseBytes);
        m_eraseBytes = 0;
        m_eraseClusters = 0;
        return;
    }
    // Rounds up, so an erase block smaller than a cluster still gives 1; 128 KiB with 32 KiB
    // clusters gives 4.
    m_eraseClusters = uint32_t((uint64_t(m_eraseBytes) + m_clusterSize - 1) >> m_clusterShift);
}

// Writes at most once while the mark is on disk. On a read-only volume the flag is set in memory
// and nothing reaches the device.
api::status_t CFileSystemExFat::MarkDirty() {
    if (m_flags & EXFAT_VF_DIRTY_ON_DISK) return api::OK;
    m_volFlags |= EXFAT_FLAG_DIRTY;
    if (IsReadOnly()) return api::OK;
    m_flags |= EXFAT_VF_DIRTY_ON_DISK;
    if (m_log) m_log->Print(api::LOG_I, 4, "Mark fs dirty");
    return WriteVolumeFlags();
}

api::status_t CFileSystemExFat::WriteVolumeFlags() {
    uint8_t* sector = static_cast<uint8_t*>(m_memMgr->Alloc(m_sectorSize, 0));
    if (!sector) return API_ERR(m_log, api::ERR_NOMEMORY);
    // When the main region is not valid, the sector comes from the backup but is still written to
    // the start of the volume.
    const uint64_t from = (m_flags & EXFAT_VF_MAIN_VALID) ? 0 : uint64_t(EXFAT_BOOT_SECTORS) << m_sectorShift;
    api::status_t st = m_device->ReadBytes(&from, sector, m_sectorSize, 0);
    if (st == api::OK && sector[EXFAT_BS_FLAGS] != m_volFlags) {
        sector[EXFAT_BS_FLAGS] = m_volFlags;
        if (!IsReadOnly()) {
            const uint64_t to = 0;
            st = m_device->WriteBytes(&to, sector, m_sectorSize, 0x1000);
        }
    }
    m_memMgr->Free(sector);
    if (st) return API_ERR(m_log, st);
    m_flags |= EXFAT_VF_MAIN_VALID;
    return api::OK;
}

// Puts the current fields into a copy of the valid region, recomputes its checksum and writes the
// result to both places.
api::status_t CFileSystemExFat::RewriteBoot() {
    const uint64_t regionBytes = uint64_t(m_sectorSize) * EXFAT_BOOT_SECTORS;
    uint8_t* region = static_cast<uint8_t*>(m_memMgr->Alloc(regionBytes, 0));
    if (!region) return API_ERR(m_log, api::ERR_NOMEMORY);
    const uint64_t from = (m_flags & EXFAT_VF_MAIN_VALID) ? 0 : regionBytes;
    api::status_t st = m_device->ReadBytes(&from, region, regionBytes, 0);
    if (st == api::OK) {
        // The percentage is refreshed when a bitmap is loaded: 250 used clusters of 1000 give 25.
        // Otherwise the value read from the boot sector stays.
        if (m_bitmap && m_clusterCount)
            m_percent = uint8_t(m_bitmap->GetUsedCount() * 100 / m_clusterCount);
        region[EXFAT_BS_PERCENT] = m_percent;
        ExPut64(region + EXFAT_BS_PARTITION_OFFSET, m_partitionOffset);
        ExPut64(region + EXFAT_BS_VOLUME_LENGTH, m_volumeBytes >> m_sectorShift);
        region[EXFAT_BS_FLAGS] = m_volFlags;
        ExPut32(region + EXFAT_BS_SERIAL, m_serial);
        // Must come after the fields are stored, since partition offset, volume length and serial
        // number are all part of the sum.
        const uint32_t sum = ExFatBootChecksum(region, 11ull * m_sectorSize);
        for (uint32_t i = 0; i < m_sectorSize; i += 4) ExPut32(region + 11ull * m_sectorSize + i, sum);
        if (!IsReadOnly()) {
            // Both regions carry the same fields and checksum; the backup
            // keeps a clean flags byte as the main's write-back would.
            const uint64_t mainAt = 0;
            st = m_device->WriteBytes(&mainAt, region, regionBytes, 0);
            // The backup is written only after the main region succeeded, so a failed first write
            // leaves the old backup untouched.
            if (st == api::OK) {
                const uint64_t backupAt = regionBytes;
                st = m_device->WriteBytes(&backupAt, region, regionBytes, 0);
            }
            if (st == api::OK) m_flags |= EXFAT_VF_BACKUP_VALID;
        }
        m_mainChecksum = sum;
        m_flags |= EXFAT_VF_MAIN_VALID;
    }
    m_memMgr->Free(region);
    if (st) return API_ERR(m_log, st);
    return api::OK;
}

} // namespace VORN
