// The volume-level control handlers of NTFS: type, geometry and cluster
// conversions, the dirty flag, the volume information records, the volume
// bitmap, the MFT zone and raw records by number.
#include <cstring>
#include "api/trace.h"
#include "fslib/ntfsattr.h"
#include "fslib/ntfsfile.h"
#include "fslib/ntfsrecord.h"

namespace VORN {

namespace {

// Both helpers only cast: they test neither null nor size, so a handler that tolerates an absent
// or short buffer has to check it first, as OnGetVolumeLcn2Lbo does.
uint8_t* Out(const CFileSystemNtfs::ControlRequest& r) { return static_cast<uint8_t*>(r.output); }
const uint8_t* In(const CFileSystemNtfs::ControlRequest& r) { return static_cast<const uint8_t*>(r.input); }

} // namespace

api::status_t CFileSystemNtfs::OnGetFsType() {
    if (m_log) m_log->Print(api::LOG_T, 6, "ioctl:OnGetFsType => NTFS");
    NtfsPut64(Out(m_ctl), 2);
    *m_ctl.returned = 8;
    return api::OK;
}

// The reply is an 8-byte header (first cluster, clusters from there to the end of the volume)
// followed by bitmap bytes. The start is rounded down to a multiple of 8 so that whole bytes can
// be copied without shifting.
api::status_t CFileSystemNtfs::OnGetVolumeBitmap() {
    const uint32_t start = NtfsGet32(In(m_ctl));
    const uint64_t total = m_totalClusters;
    // A start equal to the total passes; when the total is a multiple of 8, the reply is then a
    // header with a count of 0 and no bits.
    if (start > total) return API_ERR(m_log, api::ERR_INVALIDARG);
    if (m_log) m_log->Print(api::LOG_T, 6, "ioctl:OnGetVolumeBitmap from %x", start);
    // With room for the header alone not one bit could be returned, so the request is refused
    // before anything is written.
    if (m_ctl.outputSize == 8) return api::ERR_BUFFERTOOSMALL;
    // Example: 100 clusters and start 13 give 13 - 1 = 12 bytes, and the header says 8 and 92. A
    // 16-byte buffer has room for 8 of them.
    const uint64_t available = (total + 7) / 8 - start / 8;
    const uint64_t room = m_ctl.outputSize - 8;
    const uint64_t bytes = available < room ? available : room;
    NtfsPut32(Out(m_ctl), start & ~7u);
    // This counts up to the end of the volume, even when fewer bits fit in the buffer.
    NtfsPut32(Out(m_ctl) + 4, static_cast<uint32_t>(total - (start & ~7u)));
    if (bytes)
        if (api::status_t st = m_clusterBitmap->GetBits(Out(m_ctl) + 8, start / 8, bytes)) return API_ERR(m_log, st);
    *m_ctl.returned = 8 + bytes;
    // ERR_MOREDATA still comes with a valid header and bits; the caller can go on at the returned
    // first cluster plus 8 * bytes, in the example 8 + 64 = 72.
    return bytes == available ? api::OK : api::ERR_MOREDATA;
}

api::status_t CFileSystemNtfs::OnGetFsVersion() {
    // Each version is packed as two numbers: the NTFS one in adjacent bytes (0x0301 becomes 3, 1),
    // the log file one 16 bits apart (0x00010001 becomes 1, 1).
    const uint8_t version[4] = {static_cast<uint8_t>(m_ntfsVersion >> 8), static_cast<uint8_t>(m_ntfsVersion),
                                static_cast<uint8_t>(m_logFileVersion >> 16), static_cast<uint8_t>(m_logFileVersion)};
    std::memcpy(m_ctl.output, version, 4);
    *m_ctl.returned = 4;
    if (m_log) m_log->Print(api::LOG_T, 6, "ioctl:OnGetFsVersion => %d.%02d", version[0], version[1] & 0xF);
    return api::OK;
}

api::status_t CFileSystemNtfs::OnGetBytesPerVolume() {
    NtfsPut64(Out(m_ctl), m_volumeSize);
    *m_ctl.returned = 8;
    if (m_log)
        m_log->Print(api::LOG_T, 6, "ioctl:OnGetBytesPerVolume => %llx", static_cast<unsigned long long>(m_volumeSize));
    return api::OK;
}

api::status_t CFileSystemNtfs::OnGetVolumeLcn2Lbo() {
    // Without a usable input the handler converts cluster 0 instead of failing.
    const uint32_t cluster = m_ctl.input && m_ctl.inputSize >= 4 ? NtfsGet32(In(m_ctl)) : 0;
    if (cluster > m_totalClusters) return API_ERR(m_log, api::ERR_INVALIDARG);
    // Widened before the shift: with 4 KB clusters, cluster 0x100000 lies at 0x100000000, which 32
    // bits cannot hold.
    const uint64_t offset = uint64_t{cluster} << m_clusterShift;
    NtfsPut64(Out(m_ctl), offset);
    *m_ctl.returned = 8;
    if (m_log)
        m_log->Print(api::LOG_T, 6, "ioctl:OnGetVolumeLcn2Lbo %x => %llx", cluster, static_cast<unsigned long long>(offset));
    return api::OK;
}

api::status_t CFileSystemNtfs::OnGetVolumeLbo2Lcn() {
    const uint64_t offset = NtfsGet64(In(m_ctl));
    if (offset > m_volumeSize) return API_ERR(m_log, api::ERR_INVALIDARG);
    // Any offset inside a cluster maps to that cluster: with 4 KB clusters 0x5FFF gives 5.
    const uint32_t cluster = static_cast<uint32_t>(offset >> m_clusterShift);
    // Equality is allowed, as in OnGetVolumeLcn2Lbo, so the position just behind the last cluster
    // also has a number.
    if (cluster > m_totalClusters) return API_ERR(m_log, api::ERR_INVALIDARG);
    NtfsPut32(Out(m_ctl), cluster);
    *m_ctl.returned = 4;
    if (m_log)
        m_log->Print(api::LOG_T, 6, "ioctl:OnGetVolumeLbo2Lcn %llx => %x", static_cast<unsigned long long>(offset), cluster);
    return api::OK;
}

api::status_t CFileSystemNtfs::OnGetDirty() {
    // Answered from the state held in memory; nothing is read from the volume.
    const bool dirty = (m_state & NTFS_STATE_VOLUME_DIRTY) != 0;
    NtfsPut32(Out(m_ctl), dirty ? 1 : 0);
    *m_ctl.returned = 4;
    if (m_log) m_log->Print(api::LOG_T, 6, "ioctl:OnGetDirty -> %s", dirty ? "yes" : "no");
    return api::OK;
}

api::status_t CFileSystemNtfs::OnSetDirty() {
    if (m_log) m_log->Print(api::LOG_T, 6, "ioctl:OnSetDirty");
    // The last argument selects the action: 1 sets the flag, 2 in OnClearDirty clears it.
    if (api::status_t st = SetVolumeInfo(nullptr, 0, 0, nullptr, 1)) return API_ERR(m_log, st);
    return api::OK;
}

api::status_t CFileSystemNtfs::OnClearDirty() {
    if (m_log) m_log->Print(api::LOG_T, 6, "ioctl:OnClearDirty");
    if (api::status_t st = SetVolumeInfo(nullptr, 0, 0, nullptr, 2)) return API_ERR(m_log, st);
    return api::OK;
}

api::status_t CFileSystemNtfs::OnGetVolumeInfo() {
    if (m_log) m_log->Print(api::LOG_T, 6, "ioctl:OnGetVolumeInfo");
    FsVolumeInformation info;
    // Fields not filled below, and any padding, reach the caller as zeros, since the whole
    // structure is copied out at the end.
    std::memset(&info, 0, sizeof(info));
    std::memcpy(info.fsName, "NTFS", 4);
    // The label is optional, and a failed conversion does not fail the request.
    if (m_label && m_labelLength && m_strMgr) {
        uint64_t count = 0;
        (void)m_strMgr->Convert(api::ENC_UTF16, m_label, m_labelLength, api::ENC_UTF8, info.label, sizeof(info.label),
                                &count);
        // Keeps the label terminated even if the conversion fills the whole buffer.
        info.label[sizeof(info.label) - 1] = 0;
    }
    info.volumeId = m_serial;
    info.maxFileSize = (uint64_t{m_totalClusters} << m_clusterShift) - 1;
    info.maxFileSize2 = 0x7FFFFFF8;
    info.maxNameLength = 255;
    info.flags = 0x000700FF;
    if (m_state & NTFS_STATE_READONLY) info.flags |= FS_VOLINFO_READONLY;
    if (m_state & NTFS_STATE_VOLUME_DIRTY) info.flags |= FS_VOLINFO_NOT_CLEAN;
    if (m_state & NTFS_STATE_LOG_PENDING) info.flags |= FS_VOLINFO_JOURNAL_PENDING;
    const uint64_t used = m_mftBitmap->GetUsedCount();
    info.inodesUsed = used;
    // An upper estimate: the records $MFT already has, plus those that would fit if all free
    // clusters became records. With 1000 free 4 KB clusters, 1 KB records, 50 used and 14 free:
    // 4000 + 50 + 14 = 4064.
    const uint64_t possible =
        ((m_clusterBitmap->GetFreeCount() << m_clusterShift) >> m_recordShift) + used + m_mftBitmap->GetFreeCount();
    info.inodesTotal = possible > 0xFFFFFFFFull ? 0xFFFFFFFFull : possible;
    std::memcpy(m_ctl.output, &info, sizeof(info));
    *m_ctl.returned = sizeof(info);
    return api::OK;
}

api::status_t CFileSystemNtfs::OnGet8Dot3() {
    if (m_log) m_log->Print(api::LOG_T, 6, "ioctl:OnGet8Dot3");
    NtfsPut32(Out(m_ctl), 0);
    *m_ctl.returned = 4;
    return api::OK;
}

// Returns a 12-byte header and then the record. The header and the full length are set before the
// size check, so a caller with a short buffer gets ERR_MOREDATA and learns the size to pass: 1036
// for 1 KB records.
api::status_t CFileSystemNtfs::OnGetRawRecordNum() {
    if (m_log) m_log->Print(api::LOG_T, 6, "ioctl:OnGetRawRecordNum");
    const uint32_t number = NtfsGet32(In(m_ctl));
    if (number >= m_mftRecordsInUse) return API_ERR(m_log, api::ERR_INVALIDARG);
    NtfsPut32(Out(m_ctl), number);
    NtfsPut32(Out(m_ctl) + 4, 1);
    NtfsPut32(Out(m_ctl) + 8, m_recordSize);
    *m_ctl.returned = uint64_t{m_recordSize} + 12;
    if (m_ctl.outputSize < uint64_t{m_recordSize} + 12) return api::ERR_MOREDATA;
    if (api::status_t st = ReadWriteRecord(number, Out(m_ctl) + 12, NTFS_IO_READ, nullptr)) return API_ERR(m_log, st);
    return api::OK;
}

// Gives the zone as start and length, whereas OnGetNtfsInfo gives its start and last cluster.
api::status_t CFileSystemNtfs::OnGetMftZone() {
    if (m_log) m_log->Print(api::LOG_T, 6, "ioctl:OnGetMftZone");
    NtfsPut32(Out(m_ctl), static_cast<uint32_t>(m_clusterBitmap->GetZoneStart()));
    NtfsPut32(Out(m_ctl) + 4, static_cast<uint32_t>(m_clusterBitmap->GetZoneLength()));
    *m_ctl.returned = 8;
    return api::OK;
}

api::status_t CFileSystemNtfs::OnGetNtfsInfo() {
    if (m_log) m_log->Print(api::LOG_T, 6, "ioctl:OnGetNtfsInfo");
    uint8_t* o = Out(m_ctl);
    // Bytes 32 to 39 are not written below and stay zero, as does the field at 56 when its
    // condition fails.
    std::memset(o, 0, 100);
    NtfsPut64(o, m_serial);
    NtfsPut64(o + 8, m_volumeSize >> m_sectorShift);
    NtfsPut64(o + 16, m_totalClusters);
    NtfsPut64(o + 24, m_clusterBitmap->GetFreeCount());
    NtfsPut32(o + 40, m_bytesPerSector);
    NtfsPut32(o + 44, m_clusterSize);
    NtfsPut32(o + 48, m_recordSize);
    // Clusters per record, or 0 when a record is no larger than a cluster: 4 KB records on 1 KB
    // clusters give 4, 1 KB records on 4 KB clusters give 0.
    NtfsPut32(o + 52, m_recordSize > m_clusterSize ? m_recordSize >> m_clusterShift : 0);
    const CAttribute* data = m_mftFile->GetDataSlot();
    // Only a nonresident attribute header has the initialized size, hence the residency test
    // before reading it.
    if (data && data->GetHeader() && !data->IsResident()) NtfsPut64(o + 56, NtfsGet64(data->GetHeader() + NTFS_AH_INIT_SIZE));
    NtfsPut64(o + 64, m_mftLcn);
    NtfsPut64(o + 72, m_mftMirrLcn);
    const uint64_t zoneStart = m_clusterBitmap->GetZoneStart();
    NtfsPut64(o + 80, zoneStart);
    // The end is inclusive: a zone of 50 clusters from 100 ends at 149.
    NtfsPut64(o + 88, zoneStart + m_clusterBitmap->GetZoneLength() - 1);
    o[96] = static_cast<uint8_t>(m_ntfsVersion >> 8);
    o[97] = static_cast<uint8_t>(m_ntfsVersion);
    o[98] = static_cast<uint8_t>(m_logFileVersion >> 16);
    o[99] = static_cast<uint8_t>(m_logFileVersion);
    *m_ctl.returned = 100;
    return api::OK;
}

} // namespace VORN
