// What the checker needs before it makes a system record again with the
// formatter's builders: the formatter's geometry and templates taken from
// the volume being checked, and the old record's clusters given back.
#include "checktrace.h"
#include <cstring>
#include "fslib/ntfsattr.h"
#include "fslib/ntfscheck.h"
#include "fslib/ntfsfile.h"
#include "fslib/ntfsrecord.h"

namespace VORN {

void CCheckNtfs::PrepareBuilders() {
    if (m_geometry.clusterSize) return;
    NtfsFormatGeometry& g = m_geometry;
    g.deviceSize = m_deviceSize;
    g.sectorSize = m_bytesPerSector;
    g.clusterSize = m_clusterSize;
    g.recordSize = m_recordSize;
    g.indexBlockSize = m_indexBlockSize;
    g.clustersPerRecord = m_clustersPerRecord;
    g.clustersPerIndexBlock = static_cast<uint8_t>(m_indexBlockSize >= m_clusterSize ? m_indexBlockSize >> m_clusterShift
                                                                                      : m_indexBlockSize / 512);
    g.sectorShift = m_sectorShift;
    g.clusterShift = m_clusterShift;
    g.recordShift = m_recordShift;
    g.totalClusters = m_totalClusters;
    g.mirrorRecords = m_mirrorRecords ? m_mirrorRecords : 4;
    // The boot code and descriptors of the generation the $UpCase flavour
    // tells (as the record pass sizes $Boot).
    m_target.upcaseFlavour = m_upcaseFlavour;
    m_target.generation = m_upcaseFlavour > 1 ? 6 : 5;
    m_target.bootCode = m_target.generation;
    ResetTimes();
}

api::status_t CCheckNtfs::ReleaseForRebuild(CFileRecord* file) {
    // One non-resident attribute at a time: deleting it changes the walk.
    for (;;) {
        const uint8_t* found = nullptr;
        const uint8_t* cursor = nullptr;
        for (const uint8_t* h = file->NextAttribute(nullptr, &cursor); h; h = file->NextAttribute(h, &cursor))
            if (h[NTFS_AH_NONRESIDENT]) {
                found = h;
                break;
            }
        if (!found) break;
        uint16_t name[255];
        uint32_t units = 0;
        const uint16_t* n = NtfsHeaderName(found, &units, name);
        const uint32_t type = NtfsGet32(found);
        if (api::status_t st = file->DeleteAttribute(type, n, units, nullptr)) return CHK(st);
        // A header that stays (a damaged one) must not loop.
        if (file->FindAttribute(nullptr, nullptr, type, n, units, nullptr, nullptr) == found)
            return CHK(api::ERR_INCONSISTENT);
    }
    MarkRecordUsed(file->GetNumber());
    return api::OK;
}

} // namespace VORN
