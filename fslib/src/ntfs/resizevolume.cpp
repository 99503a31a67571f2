// The last step of every volume size change: $Bitmap sized for the new
// cluster count, $BadClus:$Bad cut or extended with the new bad ranges, and
// the size fields. Clusters past a new, smaller end are free by now.
#include <cstring>
#include "api/status_fs.h"
#include "api/trace.h"
#include "fslib/ntfsattr.h"
#include "fslib/ntfsattrbitmap.h"
#include "fslib/ntfsfile.h"

namespace VORN {

namespace {

bool Named(CFileRecord* r, const char* name) {
    uint16_t units[16];
    uint32_t n = 0;
    for (; name[n] && n < 16; ++n) units[n] = static_cast<uint8_t>(name[n]);
    return r->FindFileName(units, n) == api::OK;
}

bool PlainNonResident(const CAttribute* a) {
    return a && a->GetHeader() && !a->IsResident() && !(NtfsGet16(a->GetHeader() + NTFS_AH_FLAGS) & NTFS_ATTR_FRAMED);
}

} // namespace

api::status_t CFileSystemNtfs::ResizeVolume(const uint64_t* deviceSize, const FsBadArea* bad) {
    if (!deviceSize || *deviceSize < NTFS_BOOT_SIZE) return API_ERR(m_log, api::ERR_INVALIDARG);
    const uint64_t clusters = (*deviceSize - NTFS_BOOT_SIZE) >> m_clusterShift;
    if (clusters >> 32 || clusters == 0) return API_ERR(m_log, api::ERR_INVALIDARG);
    const auto n = static_cast<uint32_t>(clusters);
    const uint32_t oldCount = m_totalClusters;
    const bool growing = n > oldCount;

    // Every free cluster may be taken: no MFT zone while the step runs.
    const bool zoneWasOff = (m_state & NTFS_STATE_NO_MFT_ZONE) != 0;
    m_state |= NTFS_STATE_NO_MFT_ZONE;
    m_clusterBitmap->SetZone(0, 0);
    bool inUpdate = false;
    CFileRecord* record = nullptr;
    auto finish = [&](api::status_t st) {
        if (inUpdate) (void)EndUpdate();
        if (record) record->Release();
        if (!zoneWasOff) m_state &= ~NTFS_STATE_NO_MFT_ZONE;
        (void)UpdateMftZone();
        return st;
    };

    api::status_t st = api::OK;
    record = TakeRecord(6, &st);
    if (!record) return finish(st);
    CAttribute* data = nullptr;
    if (!Named(record, "$Bitmap") || record->OpenAttribute(&data, 0x80, nullptr, 0, nullptr, false) != api::OK ||
        !PlainNonResident(data))
        return finish(API_ERR(m_log, api::ERR_INCONSISTENT));
    if ((st = data->LoadAllRuns())) return finish(API_ERR(m_log, st));

    const uint64_t bytes = n > 0xFFFFFFF8u ? 0x20000000ull : ((uint64_t{n} + 7) / 8 + 7) & ~7ull;
    const uint64_t need = (bytes + m_clusterSize - 1) >> m_clusterShift;
    const uint64_t held = (NtfsGet64(data->GetHeader() + NTFS_AH_ALLOCATED_SIZE) + m_clusterSize - 1) >> m_clusterShift;

    (void)BeginUpdate();
    inUpdate = true;
    bool inAddedArea = false;
    st = data->SetAllocatedSize(bytes, -1, false);
    if (st == api::ERR_FS_NOCLUSTERS && growing && need > held && n - oldCount >= need - held) {
        // No room below the old end: the bitmap takes the start of the added area.
        if (!data->AppendRun(oldCount, static_cast<uint32_t>(need - held)))
            return finish(API_ERR(m_log, api::ERR_NOMEMORY));
        uint8_t* h = data->GetHeader();
        NtfsPut64(h + NTFS_AH_HIGHEST_VCN, need - 1);
        NtfsPut64(h + NTFS_AH_DATA_SIZE, bytes);
        NtfsPut64(h + NTFS_AH_ALLOCATED_SIZE, need << m_clusterShift);
        data->MarkDirty();
        inAddedArea = true;
        st = api::OK;
    }
    if (st != api::OK) return finish(API_ERR(m_log, st));
    NtfsPut64(data->GetHeader() + NTFS_AH_INIT_SIZE, NtfsGet64(data->GetHeader() + NTFS_AH_DATA_SIZE));
    data->MarkDirty();
    if ((st = data->Save(record)) || (st = record->Flush(nullptr, 0))) return finish(API_ERR(m_log, st));
    record->Release();
    record = nullptr;

    // The volume's own object takes the new runs; the bitmap writes through it.
    auto install = [&]() -> api::status_t {
        CAttribute* fresh = nullptr;
        if (api::status_t s = LoadSystemData(6, "$Bitmap", &fresh, false)) {
            DeleteNtfsAttribute(m_memMgr, fresh);
            return s;
        }
        api::status_t s = m_clusterBitmap->Flush(&AttrBitmapStorage, fresh);
        DeleteNtfsAttribute(m_memMgr, m_bitmapData);
        m_bitmapData = fresh;
        return s;
    };
    if (growing) {
        // Runs in the added area are valid from here on (the caller sets the
        // old count back after a failure).
        if ((st = m_clusterBitmap->Flush(&AttrBitmapStorage, m_bitmapData))) return finish(API_ERR(m_log, st));
        m_totalClusters = n;
        // The runs may lie in the added area, which the bitmap covers only
        // after the resize below: the load skips its used-cluster check.
        m_state &= ~NTFS_STATE_BITMAP_LOADED;
        st = install();
        m_state |= NTFS_STATE_BITMAP_LOADED;
        if (st)
            return finish(API_ERR(m_log, st));
        inUpdate = false;
        (void)EndUpdate();
        if ((st = Flush(false))) return finish(API_ERR(m_log, st));
        if ((st = m_clusterBitmap->Resize(n))) return finish(API_ERR(m_log, st));
        if (inAddedArea) m_clusterBitmap->MarkUsed(oldCount, need - held);
    } else {
        if ((st = m_clusterBitmap->Resize(n))) return finish(API_ERR(m_log, st));
        m_clusterHint = 0;
        if ((st = install())) return finish(API_ERR(m_log, st));
    }

    // $BadClus:$Bad covers the new count; the new bad areas map onto themselves.
    record = TakeRecord(8, &st);
    if (!record) return finish(st);
    const uint16_t badName[4] = {'$', 'B', 'a', 'd'};
    CAttribute* map = nullptr;
    if (!Named(record, "$BadClus") || record->OpenAttribute(&map, 0x80, badName, 4, nullptr, false) != api::OK ||
        !PlainNonResident(map))
        return finish(API_ERR(m_log, api::ERR_INCONSISTENT));
    // The ranges are checked against the new count.
    m_totalClusters = n;
    st = map->LoadAllRuns();
    if (st == api::OK) st = map->AppendExtents(n, bad ? &bad->offset : nullptr);
    if (st == api::OK) st = map->Save(record);
    if (st == api::OK) st = record->Flush(nullptr, 0);
    if (st != api::OK) {
        m_totalClusters = oldCount;
        return finish(API_ERR(m_log, st));
    }
    record->Release();
    record = nullptr;
    DeleteNtfsAttribute(m_memMgr, m_badData);
    if ((st = LoadBadClus())) return finish(API_ERR(m_log, st));

    m_volumeSize = *deviceSize - NTFS_BOOT_SIZE;
    m_deviceSize = *deviceSize;
    if (inUpdate) {
        inUpdate = false;
        (void)EndUpdate();
    }
    st = Flush(false);
    return finish(st ? API_ERR(m_log, st) : api::OK);
}

} // namespace VORN
