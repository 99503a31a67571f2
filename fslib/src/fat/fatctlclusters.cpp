// FAT control codes over free and bad clusters: the bad-cluster list read
// from and written into the FAT, and the discard of free runs of a range.
#include <cstring>
#include "api/byteorder.h"
#include "api/trace.h"
#include "fslib/fat.h"

namespace VORN {

namespace {

uint8_t* Out(void* p) { return static_cast<uint8_t*>(p); }
const uint8_t* In(const void* p) { return static_cast<const uint8_t*>(p); }

} // namespace

// --- bad clusters -------------------------------------------------------------------------------------

api::status_t CFileSystemFat::OnGetBadClusters() {
    uint8_t* out = Out(m_ctl.output);
    const uint64_t capacity = (m_ctl.outputSize - 12) / 8 + 1;
    uint64_t stored = 0;
    uint32_t runs = 0, runStart = 0, runLength = 0;
    std::memset(out, 0, 12);
    auto closeRun = [&]() {
        if (runLength == 0) return;
        if (stored < capacity) {
            FatPut32(out + 4 + 8 * stored, runStart - FAT_FIRST_CLUSTER);
            FatPut32(out + 8 + 8 * stored, runLength);
            ++stored;
        }
        ++runs; // every run counts, also those that do not fit
        runLength = 0;
    };
    for (uint32_t c = FAT_FIRST_CLUSTER; c < m_clusterEnd; ++c) {
        uint32_t value = 0;
        if (api::status_t st = GetFatEntry(c, &value)) return API_ERR(m_log, st);
        if (value != FAT_BAD_CLUSTER) {
            closeRun();
            continue;
        }
        if (runLength == 0) runStart = c;
        ++runLength;
    }
    closeRun();
    FatPut32(out, runs);
    // The first record is inside the 12 bytes every answer has.
    *m_ctl.returned = 4 + 8 * (stored ? stored : 1);
    return runs > stored ? api::ERR_MOREDATA : api::OK;
}

api::status_t CFileSystemFat::OnSetBadClusters() {
    const uint8_t* in = In(m_ctl.input);
    const uint32_t records = FatGet32(in);
    if (uint64_t(records) * 8 > m_ctl.inputSize - 4) return API_ERR(m_log, api::ERR_INVALIDARG);
    const uint64_t clusters = m_clusterEnd - FAT_FIRST_CLUSTER;
    // A cluster that holds data never becomes bad: marking it would cut its
    // chain and a later list without it would free it under its owner.
    for (uint32_t r = 0; r < records; ++r) {
        const uint64_t lcn = FatGet32(in + 4 + 8 * r), length = FatGet32(in + 8 + 8 * r);
        const uint64_t end = lcn + length < clusters ? lcn + length : clusters;
        for (uint64_t l = lcn; l < end; ++l) {
            const uint32_t c = uint32_t(l + FAT_FIRST_CLUSTER);
            if (m_bitmap->IsFree(c, 1)) continue;
            uint32_t value = 0;
            if (api::status_t st = GetFatEntry(c, &value)) return API_ERR(m_log, st);
            if (value != FAT_BAD_CLUSTER)
                return API_ERR_FMT(m_log, api::ERR_INVALIDARG, "Cluster %x is in use and cannot be marked bad", c);
        }
    }
    for (uint32_t c = FAT_FIRST_CLUSTER; c < m_clusterEnd; ++c) {
        uint32_t value = 0;
        if (api::status_t st = GetFatEntry(c, &value)) return API_ERR(m_log, st);
        if (value != FAT_BAD_CLUSTER) continue;
        if (m_bitmap->IsUsed(c, 1)) MarkClusters(c, 1, false);
        if (api::status_t st = SetFatEntry(c, 0)) return API_ERR(m_log, st);
    }
    for (uint32_t r = 0; r < records; ++r) {
        const uint64_t lcn = FatGet32(in + 4 + 8 * r), length = FatGet32(in + 8 + 8 * r);
        const uint64_t end = lcn + length < clusters ? lcn + length : clusters;
        for (uint64_t l = lcn; l < end; ++l) {
            const uint32_t c = uint32_t(l + FAT_FIRST_CLUSTER);
            // Records may overlap: a cluster is marked used once.
            if (m_bitmap->IsFree(c, 1)) MarkClusters(c, 1, true);
            if (api::status_t st = SetFatEntry(c, FAT_BAD_CLUSTER)) return API_ERR(m_log, st);
        }
    }
    // The free count changed: FAT32 rewrites its FSInfo sector at unmount.
    m_modified = 1;
    if (api::status_t st = Flush(0)) return API_ERR(m_log, st);
    return api::OK;
}

// --- trim ---------------------------------------------------------------------------------------------

api::status_t CFileSystemFat::OnTrimRange() {
    const uint8_t* in = In(m_ctl.input);
    const uint64_t start = api::GetLe64(in + 16), length = api::GetLe64(in + 24), minimum = api::GetLe64(in + 32);
    const uint64_t mask = uint64_t(m_bytesPerCluster) - 1;
    // Rounded up without overflow: sums near 2^64 land beyond the volume.
    auto clustersUp = [&](uint64_t bytes, uint64_t add) -> uint64_t {
        const uint64_t sum = bytes + add;
        if (sum < bytes || sum + mask < sum) return ~uint64_t(0);
        return (sum + mask) >> m_clusterShift;
    };
    const uint64_t clusters = m_clusterEnd - FAT_FIRST_CLUSTER;
    const uint64_t first = clustersUp(start, 0);
    const uint64_t last = length == ~uint64_t(0) ? clusters - 1 : clustersUp(start, length);
    if (first >= last || last >= clusters) return API_ERR(m_log, api::ERR_INVALIDARG);
    if (m_log) {
        m_log->Print(api::LOG_T, 6, "ioctl:OnTrimRange");
        m_log->Print(api::LOG_I, 4, "Trim: %llx, %llx, %llx", (unsigned long long)start, (unsigned long long)length,
                     (unsigned long long)minimum);
    }
    m_volumeFlags &= ~FAT_VOL_NO_DISCARD; // the device is asked again
    uint64_t least = clustersUp(minimum, 0);
    if (least == 0) least = 1;
    api::status_t st = api::OK;
    uint64_t discarded = 0;
    for (uint64_t lcn = first; lcn <= last && st == api::OK;) {
        if (!m_bitmap->IsFree(lcn + FAT_FIRST_CLUSTER, 1)) {
            ++lcn;
            continue;
        }
        uint64_t end = lcn + 1;
        while (end <= last && m_bitmap->IsFree(end + FAT_FIRST_CLUSTER, 1)) ++end;
        if (end - lcn >= least) {
            DiscardRun(uint32_t(lcn + FAT_FIRST_CLUSTER), uint32_t(end - lcn));
            if (m_volumeFlags & FAT_VOL_NO_DISCARD)
                st = api::ERR_NOTSUPPORTED;
            else
                discarded += end - lcn;
        }
        lcn = end;
    }
    const uint64_t bytes = discarded << m_clusterShift;
    std::memcpy(Out(m_ctl.output) + 8, &bytes, 8);
    if (m_log) m_log->Print(api::LOG_I, 4, "Trim => %x, %llx bytes", uint32_t(st), (unsigned long long)bytes);
    return st;
}

} // namespace VORN
