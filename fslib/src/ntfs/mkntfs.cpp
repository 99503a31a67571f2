// The formatter volume: a volume object that was never mounted, set up with
// the geometry, target system and boot sector image of a new volume, and the
// summary that closes a format.
#include <cstring>
#include "api/trace.h"
#include "fslib/fsutil.h"
#include "fslib/ntfsfile.h"
#include "fslib/ntfsformat.h"

namespace VORN {

// Construction only hands the four services to the base volume. The object has no geometry until
// SetGeometry succeeds, and no serial or boot image until Prepare has run to its end.
CNtfsFormat::CNtfsFormat(api::IMemoryManager* mm, api::IStringManager* sm, api::ITime* time, api::ILog* log)
    : CFileSystemNtfs(mm, sm, time, log) {}

// The loop stops at the first empty slot, so it relies on m_records being filled from index 0
// without gaps. The quiet flag has to be set before Close, which reads the state and then zeroes
// it. With the mounted bit unset, Close skips its flush and only releases what is held.
CNtfsFormat::~CNtfsFormat() {
    // Records never written stay unwritten, and the close does not report
    // the records the formatter held as lost.
    for (uint32_t n = 0; n < kSystemRecords && m_records[n]; ++n) m_records[n]->ClearDirty();
    m_state |= NTFS_STATE_QUIET_CLOSE;
    Close();
}

void CNtfsFormat::Destroy() { Delete(this); }

// Builds the sector as it should be from m_bootImage and compares it with boot. Returns true only
// if boot was rewritten, which tells the caller that the checksum must be recomputed.
bool CNtfsFormat::UpdateBootFields(uint8_t* boot) {
    uint8_t image[NTFS_BOOT_SIZE];
    std::memcpy(image, m_bootImage, sizeof(image));
    // The last sector of the device holds the boot sector copy and is not counted. A 1 MiB device
    // with 512-byte sectors has 2048 sectors and stores 2047.
    NtfsPut64(image + NTFS_BOOT_TOTAL_SECTORS, m_geometry.deviceSize / m_geometry.sectorSize - 1);
    uint32_t lcn = 0;
    // While a system file has no first cluster yet, the value already in m_bootImage stays.
    if (GetSystemFirstLcn(false, &lcn)) NtfsPut64(image + NTFS_BOOT_MFT_LCN, lcn);
    if (GetSystemFirstLcn(true, &lcn)) NtfsPut64(image + NTFS_BOOT_MFTMIRR_LCN, lcn);
    // The checksum is the caller's to renew.
    std::memcpy(image + NTFS_BOOT_CHECKSUM, boot + NTFS_BOOT_CHECKSUM, 4);
    // The caller's own checksum was copied into the image above, so a difference in the checksum
    // alone never counts as a change.
    if (std::memcmp(image, boot, sizeof(image)) == 0) return false;
    std::memcpy(boot, image, sizeof(image));
    return true;
}

// Everything that can be refused is checked before the first member is assigned, so a rejected
// size leaves the previous geometry in place. A zero sectorSize means the device's own sector
// size.
api::status_t CNtfsFormat::SetGeometry(api::IDeviceRWBlock* device, uint32_t sectorSize, uint32_t clusterSize,
                                       uint32_t recordSize) {
    if (!device) return API_ERR(m_log, api::ERR_INVALIDARG);
    const uint64_t deviceSize = device->GetSize();
    const uint32_t s = sectorSize ? sectorSize : device->GetSectorSize();
    if (m_log)
        m_log->Print(api::LOG_M, 2, "Format NTFS: sector %x, cluster %x, bytes %llx", s, clusterSize,
                     static_cast<unsigned long long>(deviceSize));
    NtfsFormatGeometry g{};
    if (api::status_t st = NtfsChooseGeometry(deviceSize, s, s, clusterSize, recordSize, &g))
        return API_ERR(m_log, st);
    api::IDeviceRWBlock* devices[] = {device};
    if (api::status_t st = StoreDevices(devices, 1, 0)) return API_ERR(m_log, st);

    m_geometry = g;
    m_deviceSize = g.deviceSize;
    // What a mount reads back from the boot sector: all sectors but the copy's.
    m_volumeSize = (g.deviceSize / g.sectorSize - 1) << g.sectorShift;
    m_bytesPerSector = g.sectorSize;
    m_sectorShift = g.sectorShift;
    m_clusterSize = g.clusterSize;
    m_clusterShift = g.clusterShift;
    // Mask and negated size are a pair for rounding to clusters: 4096 gives 0xFFF for the offset
    // inside a cluster and 0xFFFFF000 for its start. Both need a power of two.
    m_clusterMask = g.clusterSize - 1;
    m_clusterNeg = 0u - g.clusterSize;
    m_recordSize = g.recordSize;
    m_recordShift = g.recordShift;
    m_clustersPerRecord = g.clustersPerRecord;
    m_indexBlockSize = g.indexBlockSize;
    m_totalClusters = g.totalClusters;
    m_mirrorRecords = g.mirrorRecords;
    // Capped at 4096: 512-byte clusters give 512, 64K clusters give 4096.
    m_smallBlockSize = g.clusterSize < 4096 ? g.clusterSize : 4096;
    m_smallBlockShift = NtfsShiftOf(m_smallBlockSize);

    // A repeated call replaces the buffers, because their sizes depend on the new geometry.
    if (m_recordScratch) m_memMgr->Free(m_recordScratch);
    if (m_recordBuffer) m_memMgr->Free(m_recordBuffer);
    // Room for two records or two clusters, whichever is larger: 1024-byte records with 65536-byte
    // clusters give 131072 bytes. The product is formed in 64 bits so that doubling cannot wrap.
    const uint64_t bufferBytes = 2 * uint64_t{g.recordSize > g.clusterSize ? g.recordSize : g.clusterSize};
    m_recordScratch = static_cast<uint8_t*>(m_memMgr->Alloc(2 * uint64_t{g.recordSize}, api::MEM_ZERO));
    m_recordBuffer = static_cast<uint8_t*>(m_memMgr->Alloc(bufferBytes, api::MEM_ZERO));
    if (!m_recordScratch || !m_recordBuffer) return API_ERR(m_log, api::ERR_NOMEMORY);
    // Major version in the high byte, minor in the low one, the same packing LoadVolume uses; this
    // is 3.1.
    m_ntfsVersion = 0x0301;
    return api::OK;
}

// The order matters: the boot sector is built from the geometry, the target's boot code and the
// serial, so all three must be settled first. Null options pass a record size of 0 to the geometry
// choice.
api::status_t CNtfsFormat::Prepare(api::IDeviceRWBlock* device, uint32_t sectorSize, uint32_t clusterSize,
                                   const NtfsFormatOptions* options) {
    if (api::status_t st = SetGeometry(device, sectorSize, clusterSize, options ? options->recordSize : 0))
        return st;
    m_target = NtfsChooseTarget(options);
    m_upcaseFlavour = m_target.upcaseFlavour;
    uint64_t serial = 0;
    if (api::status_t st = NtfsChooseSerial(options, m_time, &serial)) return API_ERR(m_log, st);
    m_serial = serial;
    NtfsBuildBootSector(m_geometry, options, serial, m_target.bootCode, m_bootImage);
    ResetTimes();
    return api::OK;
}

// One reading of the clock fills every entry, so the times agree with each other; without a time
// service they are all 0.
void CNtfsFormat::ResetTimes() {
    const uint64_t now = m_time ? m_time->GetTime() : 0;
    for (uint64_t& t : m_times) t = now;
    m_indexBlockBytes = m_geometry.indexBlockSize;
    m_clustersPerIndexBlock = m_geometry.clustersPerIndexBlock;
}

void NtfsPrintFormatSummary(api::IMessage* sink, const NtfsFormatGeometry& g, uint64_t serial,
                            uint64_t freeClusters) {
    if (!sink) return;
    const uint32_t level = api::MSG_PRINT_RESULT;
    sink->Print(level, "NTFS format complete.");
    sink->Print(level, "Serial number         %08X-%08X.", static_cast<uint32_t>(serial >> 32),
                static_cast<uint32_t>(serial));
    // A size under 1024 would print as 0K after the division, hence the separate text for 512. A
    // 4096-byte sector prints as 4K.
    if (g.sectorSize < 1024) sink->Print(level, "Bytes per sector      512.");
    else sink->Print(level, "Bytes per sector      %uK.", g.sectorSize / 1024);
    if (g.clusterSize < 1024) sink->Print(level, "Bytes per cluster     512.");
    else sink->Print(level, "Bytes per cluster     %uK.", g.clusterSize / 1024);
    sink->Print(level, "Bytes per MFT segment %uK.", g.recordSize / 1024);
    uint32_t hundredths = 0;
    // Widened before multiplying: 0x1000000 clusters of 4096 bytes are 64 GB, far beyond 32 bits.
    const uint64_t total = uint64_t{g.totalClusters} * g.clusterSize;
    uint32_t gb = SizeToGb(&total, &hundredths);
    // The fraction is padded to two digits, so 5 hundredths print as .05 and not as .5.
    sink->Print(level, "%u.%02u GB total disk space.", gb, hundredths);
    const uint64_t available = freeClusters * g.clusterSize;
    gb = SizeToGb(&available, &hundredths);
    sink->Print(level, "%u.%02u GB available.", gb, hundredths);
}

} // namespace VORN
