// The NTFS volume object: construction, the mount entry and the default hooks.
#include <cstring>
#include "api/trace.h"
#include "fslib/ntfsattr.h"
#include "fslib/ntfsfile.h"

namespace VORN {

// Creates and tears down the NTFS volume object and answers two small queries on it. The
// constructor allocates nothing itself and leaves its pointers null, so the destructor can free
// whatever was set up later by testing each one. The queries read tables and attributes that must
// be in place beforehand, and report null or false when they are not.
CFileSystem* CreateNtfsFileSystem(api::IMemoryManager* mm, api::IStringManager* sm, api::ITime* time, api::ILog* log) {
    return CFileSystem::New<CFileSystemNtfs>(mm, sm, time, log);
}

CFileSystemNtfs::CFileSystemNtfs(api::IMemoryManager* mm, api::IStringManager* sm, api::ITime* time, api::ILog* log)
    : CFileSystem(mm, sm, time, log), m_changesPending(0), m_volumeSize(0), m_deviceSize(0), m_recordSize(0),
      m_bytesPerSector(0), m_indexBlockSize(0), m_clusterSize(0), m_clusterMask(0), m_clusterNeg(0),
      m_smallBlockSize(0), m_clustersPerRecord(0), m_sectorShift(0), m_clusterShift(0), m_recordShift(0),
      m_smallBlockShift(0), m_mftLcn(0), m_mftMirrLcn(0), m_totalClusters(0), m_mftRecordsInUse(0),
      m_mftRecordsAllocated(0), m_state(0), m_mirrorRecords(4), m_recordBuffer(nullptr), m_ntfsVersion(0x0300),
      m_serial(0), m_mftBitmap(nullptr), m_clusterBitmap(nullptr), m_recordScratch(nullptr), m_recordHint(24),
      m_upcase(nullptr), m_upcaseFlavour(0), m_journalStep(0x19000000), m_attrDef(nullptr), m_attrDefCount(0) {}

// Close runs first, while the buffers and attributes it may need still exist. The single
// attributes are deleted before the file records are closed, and plain buffers are freed last.
CFileSystemNtfs::~CFileSystemNtfs() {
    Close();
    if (m_tracked) m_memMgr->Free(m_tracked);
    m_tracked = nullptr;
    m_trackedCount = m_trackedCapacity = 0;
    for (CAttribute** a : {&m_mirrorData, &m_bitmapData, &m_badData}) DeleteNtfsAttribute(m_memMgr, *a);
    CloseFileRecords();
    if (m_lznt1Workspace) m_memMgr->Free(m_lznt1Workspace);
    m_lznt1Workspace = nullptr;
    if (m_recordScratch) m_memMgr->Free(m_recordScratch);
    if (m_recordBuffer) m_memMgr->Free(m_recordBuffer);
    if (m_upcase) m_memMgr->Free(m_upcase);
    if (m_attrDef) m_memMgr->Free(m_attrDef);
    if (m_frameCache.compressedBuffer) m_memMgr->Free(m_frameCache.compressedBuffer);
    if (m_frameCache.frameBuffer) m_memMgr->Free(m_frameCache.frameBuffer);
    // Both buffers are gone, so the whole cache description returns to its defaults and no stale
    // pointer remains.
    m_frameCache = NtfsFrameCache{};
    if (m_clusterScratch) m_memMgr->Free(m_clusterScratch);
    m_clusterScratch = nullptr;
    m_attrDef = nullptr;
    m_recordScratch = m_recordBuffer = nullptr;
    m_upcase = nullptr;
}

// Counterpart of the creation through New. The object no longer exists on return.
void CFileSystemNtfs::Destroy() { Delete(this); }

const char* CFileSystemNtfs::GetFsName() { return "NTFS"; }

// A binary search, so the table must be in ascending order of type. With 0x10, 0x20, 0x30 and a
// search for 0x30, the middle entry 0x20 is too small, lo becomes 2 and the next step finds it. An
// empty table gives null.
const uint8_t* CFileSystemNtfs::FindAttrDef(uint32_t type) const {
    uint32_t lo = 0, hi = m_attrDefCount;
    while (lo < hi) {
        const uint32_t mid = lo + (hi - lo) / 2;
        const uint8_t* e = m_attrDef + uint64_t{mid} * NTFS_ATTRDEF_SIZE;
        const uint32_t t = NtfsGet32(e + NTFS_ATTRDEF_TYPE);
        if (t == type) return e;
        if (t < type) lo = mid + 1;
        else hi = mid;
    }
    return nullptr;
}

// A resident attribute has no clusters, so it gives false just as a missing one does, and *lcn is
// then left as it was.
bool CFileSystemNtfs::GetSystemFirstLcn(bool mirror, uint32_t* lcn) {
    CAttribute* data = mirror ? m_mirrorData : m_mftFile ? m_mftFile->GetDataSlot() : nullptr;
    return data && data->GetHeader() && !data->IsResident() && data->GetFirstLcn(lcn);
}

} // namespace VORN
