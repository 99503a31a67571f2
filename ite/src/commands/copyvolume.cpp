// Copying a volume to another device: the source is scanned once through a
// protective overlay to learn its used clusters, then only those are copied.
#include <algorithm>
#include <cstring>
#include <new>
#include "api/trace.h"
#include "fslib/maintenance.h"
#include "fslib/volume.h"
#include "ite/copymove.h"
#include "ite/filetree.h"
#include "ite/protectedrwblock.h"
#include "ite/views.h"

namespace ite {

namespace {

// Mounts device with mask and asks the file system one I/O control.
api::status_t VolumeIoctl(api::IMemoryManager* mm, api::IInterface* provider, api::ILog* log,
                          api::IDeviceRWBlock* device, uint64_t mask, uint64_t code, const void* in, uint64_t inSize,
                          void* out, uint64_t outSize) {
    VORN::CVolume volume;
    volume.Init(mm, provider);
    api::IDeviceRWBlock* devices[1] = {device};
    uint64_t type = 0, ret = 0;
    // The mount reports the recognised type, which is not needed here. Each step runs only if the
    // one before it succeeded, while Unmount runs in either case, so device is free again when
    // this returns.
    api::status_t st = volume.Mount(devices, 1, mask, &type, MOUNT_OPTIONS, nullptr);
    if (st == api::OK) st = volume.IoControl(code, in, inSize, out, outSize, &ret);
    if (st == api::OK) st = volume.Flush();
    volume.Unmount();
    return st == api::OK ? api::OK : API_ERR(log, st);
}

} // namespace

CCopyMoveContext::CCopyMoveContext(api::IMemoryManager* mm, api::IInterface* provider, api::ILog* log)
    : m_mm(mm), m_provider(provider), m_log(log) {
    // Without a provider no service is looked up and there is no thread factory to ask, so the
    // copy stays single-threaded. A log passed by the caller wins over the provider's.
    if (!provider) return;
    if (!m_log) m_log = static_cast<api::ILog*>(provider->GetInterface(api::IID_LOG));
    m_sm = static_cast<api::IStringManager*>(provider->GetInterface(api::IID_STRING_MANAGER));
    m_time = static_cast<api::ITime*>(provider->GetInterface(api::IID_TIME));
    m_msg = static_cast<api::IMessage*>(provider->GetInterface(api::IID_MESSAGE));
    m_threads = static_cast<api::IThreadFactory*>(provider->GetInterface(api::IID_THREAD_FACTORY));
    m_saveArea = static_cast<api::IMoveSaveArea*>(provider->GetInterface(api::IID_ENGINE_0xFB07));
    m_dedupStore = provider->GetInterface(api::IID_ENGINE_0xFB0C);
    m_profiler = provider->GetInterface(api::IID_PROFILER);
}

CCopyMoveContext::~CCopyMoveContext() {
    // The writer must be joined before anything else goes, because it uses the buffers, the
    // devices and the resume record.
    DeleteThread();
    // An unfinished move keeps its record for MoveRI.
    if (m_saving) StopSaving(false);
    CloseSourceTree();
    if (m_tree) m_tree->Release();
    if (m_buffer) m_mm->Free(m_buffer);
    if (m_record) m_mm->Free(m_record);
}

// One sector size serves for both sides in all later arithmetic, so differing sizes are refused,
// as is 0. Sizes round down to whole sectors: 1000 bytes at 512 count as 1.
api::status_t CCopyMoveContext::SetDevices(api::IDeviceRWBlock* source, api::IDeviceRWBlock* dest) {
    m_source = source;
    m_dest = dest;
    m_sourceSectorSize = source->GetSectorSize();
    m_destSectorSize = dest->GetSectorSize();
    if (!m_sourceSectorSize || m_sourceSectorSize != m_destSectorSize) return API_ERR(m_log, api::ERR_NOTSUPPORTED);
    m_sourceSectors = source->GetSize() / m_sourceSectorSize;
    m_destSectors = dest->GetSize() / m_destSectorSize;
    return api::OK;
}

// Closes the volume but keeps the tree object, so that ScanSourceVolume can still ask it for its
// device afterwards.
void CCopyMoveContext::CloseSourceTree() {
    if (m_tree) (void)m_tree->CloseVorn(true);
}

// Scans the volume on device through a protective overlay (nothing is
// written to device). Without a recognised file system the cluster count
// stays 0 and the copy is by sector.
api::status_t CCopyMoveContext::ScanSourceVolume(api::IDeviceRWBlock* device, uint64_t flags, uint32_t encoding,
                                                 const void* excludeList, uint64_t* minimalSize) {
    // This 0 holds for each return before TakeGeometry, and CopyInternal takes it as the sign to
    // copy by sector.
    m_clusters = 0;
    if (m_tree) {
        m_tree->Release();
        m_tree = nullptr;
    }
    m_tree = CreateUFileTree(m_mm, m_provider);
    if (!m_tree) return API_ERR(m_log, api::ERR_NOMEMORY);
    api::status_t st = m_tree->Init(device, m_tmp, true);
    if (st != api::OK) return st;
    if (m_tree->OpenVorn(nullptr, true) != api::OK) {
        (void)m_tree->CloseVorn(true);
        return api::OK; // not recognised: a raw copy
    }
    if (excludeList && !IsEmptyName(encoding, excludeList)) {
        if (m_log) m_log->Print(api::LOG_M, 2, "ScanFS excludes");
        // With an exclude list, any bit of the mask turns into the fixed pair 0x1060: 0x10000
        // becomes 0x1060. The 0x480 that CopyVolume passes shares no bit with the mask and stays
        // as it is.
        if (flags & 0x11060) flags = (flags & ~uint64_t(0x11060)) | 0x1060;
    }
    st = m_tree->ScanFS(flags, encoding, excludeList, nullptr);
    if (st != api::OK) {
        CloseSourceTree();
        return st;
    }
    st = TakeGeometry(m_tree);
    if (st != api::OK) {
        CloseSourceTree();
        return st;
    }
    uint64_t stat[32] = {};
    (void)m_tree->GetStat(stat);
    if (minimalSize) {
        *minimalSize = 0;
        // The tree lets go of the volume before VolumeIoctl mounts the same device again. A
        // failure is not an error of the scan: it leaves 0, which CopyVolume treats as an unknown
        // minimum.
        CloseSourceTree();
        if (VolumeIoctl(m_mm, m_provider, nullptr, m_tree->GetCurrentDevice(), m_fsType, 33, nullptr, 0, minimalSize,
                        sizeof *minimalSize) != api::OK)
            *minimalSize = 0;
    }
    return api::OK;
}

// The geometry, used clusters and bad clusters of a scanned tree.
api::status_t CCopyMoveContext::TakeGeometry(UFileTree* tree) {
    m_fsType = tree->GetFsType();
    m_clusters = tree->GetClusterCount();
    m_clusterSize = tree->GetClusterSize();
    // 4096-byte clusters on 512-byte sectors give 8. A cluster smaller than a sector gives 0,
    // which the next check refuses before anything divides by it.
    m_sectorsPerCluster = static_cast<uint32_t>(m_clusterSize / m_sourceSectorSize);
    m_cluster0Sector = tree->GetCluster0Sector();
    // All clusters must lie inside the source. This also keeps the subtraction for m_tailSectors
    // from going below 0.
    if (!m_sectorsPerCluster || m_cluster0Sector + m_clusters * m_sectorsPerCluster > m_sourceSectors) {
        m_clusters = 0;
        return API_ERR(m_log, api::ERR_INCONSISTENT);
    }
    // What lies behind the last whole cluster: 1007 sectors with cluster 0 at sector 0 and 125
    // clusters of 8 leave 7.
    m_tailSectors = m_sourceSectors - m_cluster0Sector - m_clusters * m_sectorsPerCluster;
    // One bit for each cluster, rounded up to whole bytes: 10 clusters take 2.
    m_used.assign((m_clusters + 7) / 8, 0);
    uint64_t start = 0;
    for (uint64_t at = 0;;) {
        // Returns the length of the next used run from at on and puts its first cluster into
        // start; 0 ends the list.
        const uint64_t n = tree->GetNextRun(at, &start);
        if (!n) break;
        // Cluster 10 is bit 2 of byte 1. Runs are cut at m_clusters, since the bitmap ends there.
        for (uint64_t c = start; c < start + n && c < m_clusters; ++c) m_used[c >> 3] |= uint8_t(1u << (c & 7));
        at = start + n;
    }
    // The bad clusters hang as run lists under the root's volume record.
    m_bad.clear();
    const FileInfo* root = tree->GetFileInfo(0);
    for (const AttrRecord* r = root ? root->attrs : nullptr; r; r = r->next) {
        if (r->tag != FATR_VOLINFO) continue;
        const AttrRecord* runs = nullptr;
        // The payload holds a pointer to the run lists at byte 8; memcpy reads it without relying
        // on its alignment.
        std::memcpy(&runs, r->Payload() + 8, sizeof runs);
        for (; runs && (runs->tag == FATR_DATA_EXT || runs->tag == FATR_EXT_NEXT); runs = runs->next) {
            const RunWord* rl = RunListOf(runs);
            // The first word of a run list is the number of entries, and the entries follow
            // directly behind it.
            const auto* e = reinterpret_cast<const RunEntry*>(rl + 1);
            for (uint32_t i = 0; i < rl[0]; ++i) m_bad.emplace_back(e[i].first, e[i].length);
        }
        // Only the first volume record counts.
        break;
    }
    return api::OK;
}

// Counts the whole clusters that fit behind cluster 0's sector: 1000 sectors with cluster 0 at 40
// and 8 to a cluster give 120. A destination that ends before cluster 0 gives 0 instead of
// wrapping around. TakeGeometry must have succeeded, as it sets the divisor.
uint64_t CCopyMoveContext::DestClusters() const {
    return (m_destSectors - std::min(m_destSectors, m_cluster0Sector)) / m_sectorsPerCluster;
}

// Equal counts do not fit: 120 clusters need a destination with room for 121. The spare cluster is
// where the NTFS rest goes, which is at most one cluster long.
bool CCopyMoveContext::ClustersFit() const { return m_clusters < DestClusters(); }

// HFS+ keeps its alternate volume header in the last sectors after the last
// whole cluster; NTFS keeps its backup boot sector in the part cluster right
// after the last whole one (its sector count is the clusters' plus less than
// a cluster). Without them the copy fails the file system's own checks.
bool CCopyMoveContext::KeepsRest() const {
    return m_clusters && m_tailSectors && (m_fsType == FS_HFSPLUS || m_fsType == FS_NTFS);
}

// The range as first sector and count. With a tail of 17 sectors and clusters of 8, NTFS takes the
// 8 right behind the last cluster and HFS+ the very last sector of the source. An HFS+ tail of
// whole clusters gives a count of 0.
std::pair<uint64_t, uint64_t> CCopyMoveContext::RestRange() const {
    if (!KeepsRest()) return {0, 0};
    if (m_fsType == FS_NTFS)
        return {m_cluster0Sector + m_clusters * m_sectorsPerCluster,
                std::min<uint64_t>(m_tailSectors, m_sectorsPerCluster)};
    const uint64_t n = m_tailSectors % m_sectorsPerCluster;
    return {m_sourceSectors - n, n};
}

api::status_t CCopyMoveContext::CopyRest(uint64_t from, uint64_t to) {
    const auto [first, count] = RestRange();
    // Cuts the rest to the sectors from..to, with to excluded. For a rest of 1000 to 1007, a to of
    // 1004 leaves 4 sectors, and a to of 900 leaves none, because hi never falls below lo.
    const uint64_t lo = std::max(first, from), hi = std::max(lo, std::min(first + count, to));
    if (m_log) m_log->Print(api::LOG_T, 6, "Copy rest %lu sectors", static_cast<unsigned long>(hi - lo));
    return CopyBySector(lo, hi - lo, 0);
}

api::status_t CCopyMoveContext::CopyVolume(api::IDeviceRWBlock* source, api::IDeviceRWBlock* dest, void* indexFile,
                                           uint64_t flags, uint32_t encoding, const void* excludeList,
                                           api::IDeviceRWBlock* tmp) {
    if (!source || !dest) return API_ERR(m_log, api::ERR_INVALIDARG);
    api::status_t st = SetDevices(source, dest);
    if (st != api::OK) return st;
    if (m_log)
        m_log->Print(api::LOG_M, 2, "Total sectors %llx to %llx", static_cast<unsigned long long>(m_sourceSectors),
                     static_cast<unsigned long long>(m_destSectors));
    if (m_sourceSectors != m_destSectors) indexFile = nullptr;
    (void)indexFile; // the index file is not written by this build
    st = AllocBuffer();
    if (st != api::OK) return st;
    // Must be set before the scan and CopyInternal, which both build their overlays with it.
    m_tmp = tmp;
    // With a check first, its repairs land in an overlay of the source,
    // which then is what gets copied; the source itself is never written.
    CProtectedRWBlock* checked = nullptr;
    // Holds a reference to the pointer, so it sees what Create stores later and releases the
    // overlay on every way out.
    struct Release {
        CProtectedRWBlock*& p;
        ~Release() {
            if (p) p->Release();
        }
    } releaseChecked{checked};
    // A raw copy wins over a requested check.
    if ((flags & COPY_CHECK) && !(flags & COPY_RAW)) {
        st = CProtectedRWBlock::Create(m_mm, m_log, source, tmp, false, &checked);
        if (st != api::OK) return API_ERR(m_log, st);
        // The checker of the type that recognises the volume.
        uint64_t type = 0;
        {
            // This mount only finds the type. It is closed before CheckVolume works on the same
            // overlay.
            VORN::CVolume volume{};
            volume.Init(m_mm, m_provider);
            api::IDeviceRWBlock* devices[1] = {checked};
            uint64_t mountFlags = 0;
            if (volume.Mount(devices, 1, FS_MASK_ALL, &type, 0, &mountFlags) != api::OK) type = 0;
            volume.Unmount();
        }
        VORN::FsCheckOptions options{};
        options.repair = 1;
        VORN::FsCheckResult result{};
        // The outcome is only logged. The copy goes on even if the check failed or no type was
        // recognised.
        const api::status_t checkStatus =
            type ? VORN::CheckVolume(type, m_mm, m_sm, checked, m_time, m_msg, m_log, &options, nullptr, &result)
                 : api::ERR_NOTRECOGNIZED;
        if (m_log)
            m_log->Print(api::LOG_M, 2, "CheckVolume rc=0x%x status=%u", static_cast<unsigned>(checkStatus),
                         static_cast<unsigned>(result.status));
        // From here on m_source is the overlay, so the scan and the copy both read the repaired
        // state.
        st = SetDevices(checked, dest);
        if (st != api::OK) return st;
    }
    uint64_t minimal = 0;
    if (!(flags & COPY_RAW)) {
        st = ScanSourceVolume(m_source, 0x480, encoding, excludeList, &minimal);
        if (st != api::OK) return st;
    }
    // A copy by sector cannot leave anything out, so the destination must be at least as large as
    // the source.
    if (!m_clusters && m_destSectors < m_sourceSectors) return API_ERR(m_log, api::ERR_NOSPACE);
    // Clusters that do not fit can still be moved in by a shrink, if the minimum is known and
    // small enough. For a destination of 1000 sectors of 512 bytes, a minimum of 400000 goes on,
    // while 0 or 600000 is refused.
    if (m_clusters && m_destSectors < m_sourceSectors && !ClustersFit() &&
        (!minimal || minimal > m_destSectors * m_destSectorSize))
        return API_ERR(m_log, api::ERR_NOSPACE); // refused before anything is written
    if (flags & COPY_NO_PERFTEST) {
        // Zero ratios also stand in for a failed test, which does not stop the copy.
        m_readRatio = m_writeRatio = 0;
    } else if (PerfTest(source, dest) != api::OK) {
        m_readRatio = m_writeRatio = 0;
    }
    return CopyInternal(minimal, (flags & COPY_EXTEND) != 0, true);
}

// Copies the sectors before cluster 0 first and then the clusters. Afterwards the file system may
// be resized to the destination: m_outKind ends as 1 if it was grown, 2 if it was shrunk and 0
// otherwise.
api::status_t CCopyMoveContext::CopyInternal(uint64_t minimalBytes, bool extend, bool progress) {
    m_outKind = 0;
    api::status_t st = CreateThread();
    // Every way out of the copy phase goes through here. An error in the last buffer shows only
    // once the writer is joined, so it is looked up after DeleteThread; an error the copy itself
    // returned takes precedence.
    auto stop = [&](api::status_t s) {
        DeleteThread();
        if (s == api::OK && m_writerError.load()) s = api::status_t(m_writerError.load());
        return s;
    };
    if (!m_clusters) return stop(CopyBySector(0, m_sourceSectors, progress ? 0x80000000 : 0));
    st = CopyBySector(0, m_cluster0Sector, 0);
    if (st != api::OK) return stop(st);
    if (m_destSectors >= m_sourceSectors || ClustersFit()) {
        if (KeepsRest()) {
            st = CopyRest();
            if (st != api::OK) return stop(st);
        }
        st = CopyByCluster(0, m_clusters, progress ? 0x80000000 : 0);
        // The writer must be finished before the destination is mounted below, or the file system
        // would see a half-written volume.
        st = stop(st);
        if (st != api::OK || !extend || m_destSectors <= m_sourceSectors) return st;
        uint64_t maximal = 0;
        st = VolumeIoctl(m_mm, m_provider, m_log, m_dest, m_fsType, 29, nullptr, 0, &maximal, sizeof maximal);
        if (st != api::OK) return st;
        struct {
            uint64_t size;
            api::IMessage* msg;
            uint64_t zero;
        } grow{std::min(maximal, m_destSectors * m_destSectorSize), m_msg, 0};
        st = VolumeIoctl(m_mm, m_provider, m_log, m_dest, m_fsType, 30, &grow, sizeof grow, nullptr, 0);
        if (st == api::OK) m_outKind = 1;
        return st;
    }
    // A smaller destination: copy the clusters that fit, then let the file
    // system move the rest in while it shrinks into the destination.
    if (!minimalBytes || minimalBytes > m_destSectors * m_destSectorSize) return stop(API_ERR(m_log, api::ERR_NOSPACE));
    // Only the clusters that have a place on the destination are copied here; the shrink deals
    // with those behind them.
    st = stop(CopyByCluster(0, DestClusters(), 0));
    if (st != api::OK) return st;
    CProtectedRWBlock* overlay = nullptr;
    // The shrink also writes to the part of the volume that lies past the destination. The overlay
    // takes those writes, so the source stays unchanged.
    st = CProtectedRWBlock::Create(m_mm, m_log, m_source, m_tmp, false, &overlay);
    if (st != api::OK) return st;
    CCombRWBlock comb(m_dest, m_log, overlay);
    struct {
        api::IMessage* msg;
        uint64_t eight;
        uint64_t size;
    } shrink{m_msg, 8, m_destSectors * m_destSectorSize};
    st = VolumeIoctl(m_mm, m_provider, m_log, &comb, m_fsType, 34, &shrink, sizeof shrink, nullptr, 0);
    if (st == api::OK) m_outKind = 2;
    overlay->Release();
    return st;
}

// Works like CopyVolume, but on a tree the caller has already scanned. The tree is only read for
// its geometry and not stored in m_tree, so it remains the caller's.
api::status_t CCopyMoveContext::CopyVolumeMetadata(UFileTree* tree, api::IDeviceRWBlock* source,
                                                   api::IDeviceRWBlock* dest, bool extend, bool progress) {
    if (!tree || !source || !dest) return API_ERR(m_log, api::ERR_INVALIDARG);
    if (SetDevices(source, dest) != api::OK) return API_ERR(m_log, api::ERR_INVALIDARG);
    if (m_log)
        m_log->Print(api::LOG_M, 2, "Total sectors %llx to %llx", static_cast<unsigned long long>(m_sourceSectors),
                     static_cast<unsigned long long>(m_destSectors));
    api::status_t st = AllocBuffer();
    if (st != api::OK) return st;
    m_readRatio = m_writeRatio = 0;
    st = TakeGeometry(tree);
    if (st != api::OK) return st;
    // For a destination at least as large as the source this value simply passes the size check in
    // CopyInternal. Only a smaller one needs the real minimum from the file system.
    uint64_t minimal = m_destSectors * m_destSectorSize;
    if (m_destSectors < m_sourceSectors) {
        uint64_t smallest = 0;
        st = VolumeIoctl(m_mm, m_provider, m_log, source, FS_MASK_ALL, 33, nullptr, 0, &smallest, sizeof smallest);
        // Unlike in ScanSourceVolume, a failed query ends the copy here, still before anything is
        // written to the destination.
        if (st != api::OK) return API_ERR(m_log, st);
        if (smallest > minimal) return API_ERR(m_log, api::ERR_NOSPACE);
        minimal = smallest;
    }
    return CopyInternal(minimal, extend, progress);
}

} // namespace ite
