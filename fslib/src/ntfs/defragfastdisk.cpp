// The on-disk side of the fast defragmenter's pass: the volume marked dirty
// before the first move, the volume's cached system attributes following
// their files' new places, $MFT switching record I/O to the real device once
// it lies in its place, and the end of the pass (bitmaps written from the
// target bitmaps, which become the volume's own, and the mirror).
#include "api/trace.h"
#include "fslib/ntfsattr.h"
#include "fslib/ntfsattrbitmap.h"
#include "fslib/ntfsdefragfast.h"
#include "fslib/ntfsfile.h"
#include "fslib/spbitmap.h"

namespace VORN {

#define DFAIL(st) Fail((st), __LINE__)

api::status_t CNtfsDefrag::MarkDirtyForPass() {
    if (!m_volumeFile) return DFAIL(api::ERR_INCONSISTENT);
    bool changed = false;
    if (api::status_t st = m_volumeFile->SetVolumeNameAndState(nullptr, 0, 1, &changed)) return DFAIL(st);
    m_state |= NTFS_STATE_VOLUME_DIRTY | NTFS_STATE_DIRTY_ON_DISK;
    if (api::status_t st = m_volumeFile->Flush(nullptr, 0)) return DFAIL(st);
    if (api::status_t st = m_realDevice->Flush()) return DFAIL(st);
    return api::OK;
}

api::status_t CNtfsDefrag::UpdateSystemAttribute(uint32_t number, uint32_t type, bool unnamed, const CRunList& runs) {
    if (!unnamed || !OnDisk()) return api::OK;
    CAttribute* cached = nullptr;
    if (number == 6 && type == 0x80) cached = m_bitmapData;
    else if (number == 1 && type == 0x80) cached = m_mirrorData;
    else if (number == 0 && type == 0x80) cached = m_mftFile ? m_mftFile->GetDataSlot() : nullptr;
    else if (number == 0 && type == 0xB0 && m_mftFile) {
        if (api::status_t st = m_mftFile->OpenAttribute(&cached, 0xB0, nullptr, 0, nullptr, false)) return DFAIL(st);
    } else {
        return api::OK;
    }
    if (!cached) return DFAIL(api::ERR_INCONSISTENT);
    if (api::status_t st = cached->LoadAllRuns()) return DFAIL(st);
    if (!cached->GetRunList() || !cached->GetRunList()->Assign(runs)) return DFAIL(api::ERR_NOMEMORY);
    uint32_t lcn = 0, left = 0;
    if (number == 0 && type == 0x80) {
        if (!runs.Lookup(0, &lcn, &left, nullptr, nullptr)) return DFAIL(api::ERR_INCONSISTENT);
        SetSystemLcn(false, lcn);
        m_mftPlaced = true;
    } else if (number == 1 && runs.Lookup(0, &lcn, &left, nullptr, nullptr)) {
        SetSystemLcn(true, lcn);
    }
    return api::OK;
}

api::status_t CNtfsDefrag::AfterMftRecord() {
    // Record 0 now names where $MFT lies: the volume's copy follows it and
    // the boot sector says so at once.
    if (api::status_t st = m_mftFile->GetBase()->Load(0)) return DFAIL(st);
    m_device = m_realDevice;
    const api::status_t st = UpdateBootSector();
    m_device = &m_mapped;
    if (st) return DFAIL(st);
    if (m_options) (void)Notify(m_options->volumeStateCode, reinterpret_cast<const void*>(1));
    m_mftPlaced = true;
    return api::OK;
}

api::status_t CNtfsDefrag::FinishOnDisk() {
    if (!MapsClosed()) {
        DumpMaps();
        return MapError(__LINE__);
    }
    for (uint32_t s = 0; s < DEFRAG_SPECIAL_COUNT; ++s) {
        for (uint64_t i = 0; i < m_specialNew[s].GetCount(); ++i) {
            uint32_t vcn = 0, lcn = 0, length = 0;
            m_specialNew[s].GetRun(i, &vcn, &lcn, &length);
            if (lcn == CRunList::SPARSE_LCN) continue;
            // Pieces a stop kept or allocated are marked already.
            for (uint64_t at = lcn, end = uint64_t{lcn} + length; at < end;) {
                if (const uint64_t f = m_targetClusters->GetFreeRunLength(at, end - at)) {
                    m_targetClusters->MarkUsed(at, f);
                    at += f;
                } else {
                    at += m_targetClusters->GetUsedRunLength(at, end - at);
                }
            }
        }
    }
    CAttribute* mftBitmap = nullptr;
    if (api::status_t st = m_mftFile->OpenAttribute(&mftBitmap, 0xB0, nullptr, 0, nullptr, false)) return DFAIL(st);
    if (api::status_t st = m_targetClusters->Flush(&AttrBitmapStorage, m_bitmapData)) return DFAIL(st);
    if (api::status_t st = m_targetRecords->Flush(&AttrBitmapStorage, mftBitmap)) return DFAIL(st);
    // The written bitmaps are the volume's from now on.
    UseTargetBitmaps(false);
    m_clusterBitmap->Destroy();
    m_mftBitmap->Destroy();
    m_clusterBitmap = m_targetClusters;
    m_mftBitmap = m_targetRecords;
    m_targetClusters = m_targetRecords = nullptr;
    m_state |= NTFS_STATE_MIRROR_STALE;
    if (api::status_t st = UpdateMftMirror()) return DFAIL(st);
    if (api::status_t st = m_realDevice->Flush()) return DFAIL(st);
    return api::OK;
}

} // namespace VORN
