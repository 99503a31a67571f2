// The NTFS boot sector: recognition, dump, volume geometry and the rewrite of
// the sector and its backup.
#include <algorithm>
#include <cstring>
#include "api/trace.h"
#include "fslib/fsutil.h"
#include "fslib/ntfs.h"

namespace VORN {

namespace {

// Reads and validates the NTFS boot sector, derives the volume's geometry from it and writes
// changed fields back to it and its backup. CheckVolumeSize comes first: it accepts the primary
// sector or, if the caller allows, a backup, then fills the size, shift and cluster members and
// allocates the record buffers. UpdateBootSector and SetSerialNumber later read the sector again,
// change it and write both places. BackupBootOffset gives one answer for where the backup lies, to
// the search and to the writers alike.
bool IsPowerOfTwo(uint32_t v) { return v && !(v & (v - 1)); }

// The record and index size bytes: -n means 2^n bytes (n from 8 to 30),
// a positive value a power-of-two count of clusters.
bool SizeByteValid(int8_t b) {
    if (b < 0) {
        // The modulo makes -42 count as -10. The test below works on twice the size, so n = 8
        // gives exactly 512 and passes, while n = 31 shifts the bit out of 32 bits, gives 0 and
        // fails.
        const uint32_t n = static_cast<uint32_t>(-int32_t{b}) % 32;
        return (uint32_t{2} << n) >= 512;
    }
    return b != 0 && IsPowerOfTwo(static_cast<uint32_t>(b));
}

// Expects a byte that SizeByteValid has accepted. For example, -10 gives 1024 bytes whatever the
// cluster size, and 1 with a cluster shift of 12 gives 4096.
uint32_t SizeFromByte(int8_t b, uint8_t clusterShift) {
    if (b < 0) return uint32_t{1} << (static_cast<uint32_t>(-int32_t{b}) % 32);
    return static_cast<uint32_t>(b) << clusterShift;
}

} // namespace

// Gives the base-2 logarithm, so 4096 yields 12. Zero, sizes that are no power of two and sizes
// above 32 MiB yield 9, the shift of a 512-byte sector; a caller cannot tell that fallback from a
// real 512. The early return also guarantees that the loop ends.
uint8_t NtfsShiftOf(uint64_t size) {
    if (size == 0 || (size & (size - 1)) || size > (uint64_t{1} << 25)) return 9;
    uint8_t s = 0;
    while ((uint64_t{1} << s) != size) ++s;
    return s;
}

// Sums the 32-bit words in front of the checksum field, wrapping at 32 bits. The field itself is
// left out, so storing the result does not change the sum.
uint32_t NtfsBootChecksum(const uint8_t* boot) {
    uint32_t sum = 0;
    for (uint32_t i = 0; i < NTFS_BOOT_CHECKSUM; i += 4) sum += NtfsGet32(boot + i);
    return sum;
}

// Stops at the first rule the sector breaks. The checksum is not among the rules, and a device
// smaller than the volume only brings a warning. The log may be null; deviceSize may be null or
// point to zero when the size is unknown.
bool NtfsCheckBoot(const uint8_t* boot, const uint64_t* deviceSize, api::ILog* log) {
    auto fail = [log](const char* text) {
        if (log) log->Print(api::LOG_W, 0, "%s", text);
        return false;
    };
    const uint8_t* oem = boot + NTFS_BOOT_OEM;
    const bool prefix = (oem[0] == 'N' && oem[1] == 'T') || (oem[0] == 'B' && oem[1] == 'C');
    if (!prefix || oem[2] != 'F' || oem[3] != 'S' || std::memcmp(oem + 4, "    ", 4) != 0)
        return fail("NTFS: Invalid boot signature");
    // The size is little-endian, so a zero low byte and a high byte of at least 2 mean a multiple
    // of 256 from 512 up: bytes 00 10 are 4096.
    if (boot[NTFS_BOOT_BYTES_PER_SECTOR] != 0 || boot[NTFS_BOOT_BYTES_PER_SECTOR + 1] < 2)
        return fail("NTFS: Invalid sector size");
    if (boot[NTFS_BOOT_MAGIC] != 0x55 || boot[NTFS_BOOT_MAGIC + 1] != 0xAA) return fail("NTFS: Invalid magic");
    const uint32_t spc = boot[NTFS_BOOT_SECTORS_PER_CLUSTER];
    if (!IsPowerOfTwo(spc)) return fail("NTFS: Invalid cluster size");
    const uint64_t totalSectors = NtfsGet64(boot + NTFS_BOOT_TOTAL_SECTORS);
    const uint64_t mft = NtfsGet64(boot + NTFS_BOOT_MFT_LCN);
    // Cluster numbers are compared as sectors: with 8 sectors per cluster, an MFT at cluster 1000
    // needs more than 8000 sectors in the volume.
    if (spc * mft >= totalSectors) {
        if (log)
            log->Print(api::LOG_W, 0, "NTFS: Invalid MFT zone: %llx * %x >= %llx", static_cast<unsigned long long>(mft),
                       spc, static_cast<unsigned long long>(totalSectors));
        return false;
    }
    if (spc * NtfsGet64(boot + NTFS_BOOT_MFTMIRR_LCN) >= totalSectors) return fail("NTFS: Invalid MFTCopy");
    if (!SizeByteValid(static_cast<int8_t>(boot[NTFS_BOOT_RECORD_SIZE]))) return fail("NTFS: Invalid MFT record size");
    if (!SizeByteValid(static_cast<int8_t>(boot[NTFS_BOOT_INDEX_SIZE]))) return fail("NTFS: Invalid Index size");
    if (log) {
        const uint64_t sectorSize = uint64_t{boot[NTFS_BOOT_BYTES_PER_SECTOR + 1]} << 8;
        // The multiplications wrap like the on-disk arithmetic they check.
        if (deviceSize && *deviceSize != 0 && *deviceSize < (totalSectors + 1) * sectorSize)
            log->Print(api::LOG_W, 0, "NTFS: Boot's size of Volume is greater then allowed in RWBlock!!");
        const uint64_t bytes = sectorSize * totalSectors;
        uint32_t hundredths = 0;
        const uint32_t gb = SizeToGb(&bytes, &hundredths);
        log->Print(api::LOG_I, 4, "Boot is accepted as NTFS of size %u.%02u Gb", gb, hundredths);
    }
    return true;
}

void NtfsDumpBoot(uint64_t sectorIndex, uint64_t deviceSectors, uint32_t deviceSectorSize, const uint8_t* boot,
                  api::IDeviceRWBlock* device, api::ILog* log) {
    if (!log) return;
    log->Print(api::LOG_I, 4, "======NTFSBoot->le(%llx)======", static_cast<unsigned long long>(sectorIndex));
    const uint8_t* s = boot + NTFS_BOOT_OEM;
    bool printable = true;
    // One byte outside printable ASCII, or a percent sign, switches the whole signature to
    // hexadecimal, so damaged sectors don't put control characters into the log.
    for (int i = 0; i < 8; ++i)
        if (s[i] < 0x20 || s[i] > 0x7E || s[i] == '%') printable = false;
    if (printable)
        log->Print(api::LOG_I, 4, "Signature         : %c%c%c%c%c%c%c%c", s[0], s[1], s[2], s[3], s[4], s[5], s[6], s[7]);
    else
        log->Print(api::LOG_I, 4, "Signature         : 0x%02x%02x%02x%02x%02x%02x%02x%02x", s[0], s[1], s[2], s[3], s[4],
                   s[5], s[6], s[7]);
    log->Print(api::LOG_I, 4, "RWBlocks          : 0x%llx x 0x%x, %s, %s", static_cast<unsigned long long>(deviceSectors),
               deviceSectorSize, "", device && device->IsReadOnly() ? "ro" : "rw");
    const uint16_t bps = NtfsGet16(boot + NTFS_BOOT_BYTES_PER_SECTOR);
    const uint32_t spc = boot[NTFS_BOOT_SECTORS_PER_CLUSTER];
    log->Print(api::LOG_I, 4, "SectorsPerVolume  : 0x%llx x 0x%x",
               static_cast<unsigned long long>(NtfsGet64(boot + NTFS_BOOT_TOTAL_SECTORS)), bps);
    log->Print(api::LOG_I, 4, "SectorsPerCluster : 0x%x, %uK", spc, (uint32_t{bps} * spc) / 1024);
    log->Print(api::LOG_I, 4, "MFT               : 0x%llx", static_cast<unsigned long long>(NtfsGet64(boot + NTFS_BOOT_MFT_LCN)));
    log->Print(api::LOG_I, 4, "MFTMirr           : 0x%llx",
               static_cast<unsigned long long>(NtfsGet64(boot + NTFS_BOOT_MFTMIRR_LCN)));
    log->Print(api::LOG_I, 4, "Record size       : %d", static_cast<int8_t>(boot[NTFS_BOOT_RECORD_SIZE]));
    log->Print(api::LOG_I, 4, "Index size        : %d", static_cast<int8_t>(boot[NTFS_BOOT_INDEX_SIZE]));
    log->Print(api::LOG_I, 4, "Magic             : 0x%x%x", boot[NTFS_BOOT_MAGIC], boot[NTFS_BOOT_MAGIC + 1]);
    log->Print(api::LOG_I, 4, "===========================");
}

// A non-null backupUsed permits the search for a backup sector and reports whether one was used. A
// non-null copy receives the accepted sector and also asks for the volume to be cut to the device.
// The geometry members are filled before the last checks, so after an error they may hold values
// of a rejected volume.
api::status_t CFileSystemNtfs::CheckVolumeSize(uint8_t* backupUsed, uint8_t* copy) {
    if (!m_device) return API_ERR(m_log, api::ERR_INVALIDARG);
    const uint32_t deviceSectorSize = m_device->GetSectorSize();
    m_deviceSize = m_device->GetSize();
    const uint64_t deviceSectors = m_deviceSize >> NtfsShiftOf(deviceSectorSize);

    auto* boot = static_cast<uint8_t*>(m_memMgr->Alloc(NTFS_BOOT_SIZE, 0));
    if (!boot) return API_ERR(m_log, api::ERR_NOMEMORY);
    const uint64_t zero = 0;
    if (backupUsed) *backupUsed = 0;
    if (api::status_t st = m_device->ReadBytes(&zero, boot, NTFS_BOOT_SIZE, 0)) {
        m_memMgr->Free(boot);
        return st;
    }
    NtfsDumpBoot(0, deviceSectors, deviceSectorSize, boot, m_device, m_log);
    if (!NtfsCheckBoot(boot, &m_deviceSize, m_log)) {
        bool accepted = false;
        // The backup starts the device's last sector (where other systems
        // look); copies we wrote at the last 512 bytes are accepted too.
        uint64_t places[2] = {BackupBootOffset(), m_deviceSize - NTFS_BOOT_SIZE};
        // With 4096-byte sectors on a 1 MiB device the two places are 1044480 and 1048064; with
        // 512-byte sectors they coincide and the second try is skipped. The size test keeps the
        // subtraction in places[1] from being used after an underflow. Requiring backupUsed here
        // is also what makes the store through it after the loop valid.
        for (int k = 0; backupUsed && m_deviceSize >= NTFS_BOOT_SIZE && k < 2 && !accepted; ++k) {
            if (k == 1 && places[1] == places[0]) break;
            if (m_device->ReadBytes(&places[k], boot, NTFS_BOOT_SIZE, 0) == api::OK) {
                NtfsDumpBoot(deviceSectors ? deviceSectors - 1 : 0, deviceSectors, deviceSectorSize, boot, m_device,
                             m_log);
                accepted = NtfsCheckBoot(boot, &m_deviceSize, m_log);
            }
        }
        if (!accepted) {
            m_memMgr->Free(boot);
            return api::ERR_NOTRECOGNIZED;
        }
        *backupUsed = 1;
    }

    m_bytesPerSector = uint32_t{boot[NTFS_BOOT_BYTES_PER_SECTOR + 1]} << 8;
    m_sectorShift = m_bytesPerSector >= 256 && m_bytesPerSector <= 32768 ? NtfsShiftOf(m_bytesPerSector) : 9;
    const uint64_t totalSectors = NtfsGet64(boot + NTFS_BOOT_TOTAL_SECTORS);
    // One sector more than the recorded count, because the backup boot sector lies behind the
    // counted ones.
    const uint64_t fsSize = (totalSectors + 1) << m_sectorShift;
    if (m_bytesPerSector != deviceSectorSize) {
        m_deviceSize += deviceSectorSize - 1;
        if (m_log)
            m_log->Print(api::LOG_I, 4, "Assume media has at most 0x%llx sectors x x%x",
                         static_cast<unsigned long long>(m_deviceSize >> m_sectorShift), m_bytesPerSector);
    }
    m_clusterSize = boot[NTFS_BOOT_SECTORS_PER_CLUSTER] * m_bytesPerSector;
    m_clusterShift = NtfsShiftOf(m_clusterSize);
    m_clusterMask = m_clusterSize - 1;
    // The two's complement of the size: for 4096-byte clusters it is 0xFFFFF000, which rounds down
    // to a cluster start, while m_clusterMask 0xFFF gives the offset within the cluster.
    m_clusterNeg = 0u - m_clusterSize;
    m_recordSize = SizeFromByte(static_cast<int8_t>(boot[NTFS_BOOT_RECORD_SIZE]), m_clusterShift);
    m_recordShift = NtfsShiftOf(m_recordSize);
    // 4096-byte records on 1024-byte clusters take 4 clusters; a record no larger than a cluster
    // counts as 1.
    m_clustersPerRecord = m_recordSize > m_clusterSize ? m_recordSize >> m_clusterShift : 1;
    m_indexBlockSize = SizeFromByte(static_cast<int8_t>(boot[NTFS_BOOT_INDEX_SIZE]), m_clusterShift);
    m_serial = NtfsGet64(boot + NTFS_BOOT_SERIAL);
    m_mftLcn = static_cast<uint32_t>(NtfsGet64(boot + NTFS_BOOT_MFT_LCN));
    m_mftMirrLcn = static_cast<uint32_t>(NtfsGet64(boot + NTFS_BOOT_MFTMIRR_LCN));
    m_volumeSize = totalSectors << m_sectorShift;

    if (m_deviceSize < fsSize && m_log) {
        uint32_t fsHundredths = 0, devHundredths = 0;
        const uint32_t fsGb = SizeToGb(&fsSize, &fsHundredths);
        const uint32_t devGb = SizeToGb(&m_deviceSize, &devHundredths);
        m_log->Print(api::LOG_I, 4, "RAW NTFS volume: Filesystem size %u.%02u Gb > volume size %u.%02u Gb. Mount in read-only",
                     fsGb, fsHundredths, devGb, devHundredths);
    }
    if (copy) {
        std::memcpy(copy, boot, NTFS_BOOT_SIZE);
        const uint64_t deviceSectorsNow = m_deviceSize >> m_sectorShift;
        // On a device of 1000 sectors, a recorded count of 1200 becomes 999 in the copy, which
        // leaves the last sector to the backup. The sector on the device is not touched here.
        if (totalSectors + 1 > deviceSectorsNow) {
            if (m_log) m_log->Print(api::LOG_I, 4, "Truncate Volume Size");
            m_volumeSize = m_deviceSize - NTFS_BOOT_SIZE;
            NtfsPut64(copy + NTFS_BOOT_TOTAL_SECTORS, deviceSectorsNow - 1);
        }
    }
    m_memMgr->Free(boot);

    if (m_clusterSize < m_bytesPerSector) {
        if (m_log) m_log->Print(api::LOG_W, 0, "Bytes per cluster < bytes per sector");
        return api::ERR_NOTRECOGNIZED;
    }
    // Records and index blocks beyond the largest cluster NTFS has (2 MiB)
    // come only from damaged sectors, and their buffers would take gigabytes.
    constexpr uint32_t kLargestBlock = 2u << 20;
    if (m_recordSize > kLargestBlock || m_indexBlockSize > kLargestBlock) {
        if (m_log)
            m_log->Print(api::LOG_W, 0, m_recordSize > kLargestBlock ? "NTFS: Invalid MFT record size" : "NTFS: Invalid Index size");
        return api::ERR_NOTRECOGNIZED;
    }
    // Counted after the possible truncation above. Cluster numbers are kept in 32 bits, so a
    // larger volume is refused rather than cut short.
    const uint64_t clusters = m_volumeSize >> m_clusterShift;
    if (clusters > 0xFFFFFFFFull) return API_ERR(m_log, api::ERR_INVALIDARG);
    m_totalClusters = static_cast<uint32_t>(clusters);

    // A repeated call may find other sizes, so buffers of an earlier one are replaced. The scratch
    // area holds two records; the record buffer holds a record or a cluster, whichever is larger.
    if (m_recordScratch) m_memMgr->Free(m_recordScratch);
    if (m_recordBuffer) m_memMgr->Free(m_recordBuffer);
    m_recordScratch = static_cast<uint8_t*>(m_memMgr->Alloc(uint64_t{m_recordSize} * 2, 0));
    m_recordBuffer = static_cast<uint8_t*>(m_memMgr->Alloc(m_recordSize > m_clusterSize ? m_recordSize : m_clusterSize, 0));
    if (!m_recordScratch || !m_recordBuffer) return API_ERR(m_log, api::ERR_NOMEMORY);

    // The cluster size capped at 4096: 512-byte clusters give 512, 65536-byte clusters give 4096.
    m_smallBlockSize = m_clusterSize < 4096 ? m_clusterSize : 4096;
    m_smallBlockShift = NtfsShiftOf(m_smallBlockSize);
    return api::OK;
}

// Brings the sector in memory in line with the mounted state and tells whether a field differed,
// which lets the caller skip needless writes. It leaves the checksum to the caller.
bool CFileSystemNtfs::UpdateBootFields(uint8_t* boot) {
    bool changed = false;
    auto set = [&](uint32_t at, uint64_t value) {
        if (NtfsGet64(boot + at) == value) return;
        NtfsPut64(boot + at, value);
        changed = true;
    };
    set(NTFS_BOOT_TOTAL_SECTORS, m_volumeSize >> m_sectorShift);
    uint32_t lcn = 0;
    // When no first cluster can be found, the field keeps what the sector already had.
    if (GetSystemFirstLcn(false, &lcn)) set(NTFS_BOOT_MFT_LCN, lcn);
    if (GetSystemFirstLcn(true, &lcn)) set(NTFS_BOOT_MFTMIRR_LCN, lcn);
    return changed;
}

uint64_t CFileSystemNtfs::BackupBootOffset() const {
    // The start of the device's last whole sector: the last 512 bytes only
    // when sectors are 512 bytes.
    // After a shrink the volume's device ends before the device does.
    uint64_t size = m_device ? m_device->GetSize() : m_deviceSize;
    if (m_deviceSize && m_deviceSize < size) size = m_deviceSize;
    const uint32_t sector = m_device ? std::max<uint32_t>(m_device->GetSectorSize(), NTFS_BOOT_SIZE) : NTFS_BOOT_SIZE;
    // The division drops a partial sector at the end: 1000000 bytes hold 1953 whole 512-byte
    // sectors, so the backup starts at 1952 * 512 = 999424. A device smaller than one sector gives
    // 0.
    return size >= sector ? (size / sector - 1) * sector : 0;
}

api::status_t CFileSystemNtfs::UpdateBootSector() {
    auto* boot = static_cast<uint8_t*>(m_memMgr->Alloc(NTFS_BOOT_SIZE, 0));
    if (!boot) return API_ERR(m_log, api::ERR_NOMEMORY);
    uint64_t at = 0;
    api::status_t st = ReadWrite(&at, NTFS_BOOT_SIZE, boot, NTFS_IO_READ);
    if (st == api::OK) {
        // The fields must be set before the sum is taken, since the sum covers them. A stale
        // checksum alone is also enough to cause a write; if neither differs, the backup isn't
        // written either.
        const bool changed = UpdateBootFields(boot);
        const uint32_t sum = NtfsBootChecksum(boot);
        if (changed || sum != NtfsGet32(boot + NTFS_BOOT_CHECKSUM)) {
            NtfsPut32(boot + NTFS_BOOT_CHECKSUM, sum);
            st = ReadWrite(&at, NTFS_BOOT_SIZE, boot, NTFS_IO_WRITE);
            if (m_deviceSize >= NTFS_BOOT_SIZE) {
                const uint64_t backup = BackupBootOffset();
                (void)ReadWrite(&backup, NTFS_BOOT_SIZE, boot, NTFS_IO_WRITE); // the primary decides
            }
        }
    }
    m_memMgr->Free(boot);
    return st;
}

// Uses the first 8 bytes and ignores the rest. The backup is written only after the primary has
// taken the new serial, and a failure there does not change the result.
api::status_t CFileSystemNtfs::SetSerialNumber(const void* serial, uint64_t serialSize) {
    if (!serial || serialSize < 8) return API_ERR(m_log, api::ERR_INVALIDARG);
    auto* boot = static_cast<uint8_t*>(m_memMgr->Alloc(NTFS_BOOT_SIZE, 0));
    if (!boot) return API_ERR(m_log, api::ERR_NOMEMORY);
    const uint64_t at = 0;
    api::status_t st = ReadWrite(&at, NTFS_BOOT_SIZE, boot, NTFS_IO_READ);
    if (st == api::OK) {
        std::memcpy(&m_serial, serial, 8);
        NtfsPut64(boot + NTFS_BOOT_SERIAL, m_serial);
        st = ReadWrite(&at, NTFS_BOOT_SIZE, boot, NTFS_IO_WRITE);
        if (st == api::OK && m_deviceSize >= NTFS_BOOT_SIZE) {
            const uint64_t backup = BackupBootOffset();
            (void)ReadWrite(&backup, NTFS_BOOT_SIZE, boot, NTFS_IO_WRITE);
        }
    }
    m_memMgr->Free(boot);
    return st;
}

} // namespace VORN
