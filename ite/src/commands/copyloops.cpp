// The two copy loops (by sector, by used cluster with gap bridging), the
// performance test that sets how far gaps are bridged, and the break question.
#include <algorithm>
#include <cstring>
#include "api/trace.h"
#include "ite/copymove.h"

namespace ite {

namespace {
constexpr uint32_t ANSWER_YES = 6;
// Clock differences divide by this into steps of 10 ms, and the log formats append a literal 0 to
// show milliseconds: 1234567 units give 12, printed as "120 msec".
constexpr uint32_t TIME_UNITS_PER_10MS = 100000;
} // namespace

// Asks only once a break is pending, so the copy loops can call this after each request. Without a
// message object it answers false and the copy runs on.
bool CCopyMoveContext::ConfirmBreak() {
    if (!m_msg || !m_msg->IsBreak(0)) return false;
    return m_msg->Ask(4, "If you break the operation file system will be inconsistancy\n"
                         "Do you really want to break the operation?") == ANSWER_YES;
}

// One bit per cluster, lowest bit first: cluster 10 is bit 2 of byte 1. There is no range check,
// so callers must keep cluster below m_clusters.
bool CCopyMoveContext::IsUsed(uint64_t cluster) const { return (m_used[cluster >> 3] >> (cluster & 7)) & 1; }

// Each entry is a first cluster and a length. Subtracting after the first comparison avoids a sum
// that could overflow: entry (100, 5) covers 100 to 104.
bool CCopyMoveContext::IsBad(uint64_t cluster) const {
    for (const auto& r : m_bad)
        if (cluster >= r.first && cluster - r.first < r.second) return true;
    return false;
}

api::status_t CCopyMoveContext::CopyBySector(uint64_t first, uint64_t count, uint32_t progressFlags) {
    if (!count) return api::OK;
    if (m_log)
        m_log->Print(api::LOG_T, 6, "CopyBySector offset %llx sectors %llx", static_cast<unsigned long long>(first),
                     static_cast<unsigned long long>(count));
    if (m_msg) m_msg->SetTotal(progressFlags | 0x105, &count, "Copy data by sector");
    BeginCopy();
    // At least one sector a step: a resume record may carry a step below a sector.
    const uint64_t step = std::max<uint64_t>(1, std::min<uint64_t>(m_stepBytes, COPY_BUFFER_BYTES) / m_sourceSectorSize);
    const uint64_t t0 = Now();
    for (uint64_t done = 0; done < count;) {
        const uint64_t n = std::min(step, count - done);
        // From the end, the blocks are taken high to low, but each is still addressed by its
        // lowest sector. With first 100, count 10 and step 4 the requests are 106 (4), 102 (4) and
        // 100 (2).
        const uint64_t at = m_fromEnd ? first + count - done - n : first + done;
        api::status_t st = QueueRead(at, n);
        if (st != api::OK) return st;
        done += n;
        if (m_msg) m_msg->AddPos(&n);
        if (ConfirmBreak()) return API_ERR(m_log, api::ERR_USERBREAK);
    }
    // The closing empty request comes after the last range, and its status decides the result, so
    // an error it reports still fails the copy. A confirmed break returns without reaching it.
    const api::status_t st = QueueRead(0, 0);
    if (st != api::OK) return st;
    if (m_log)
        m_log->Print(api::LOG_T, 6, "Sectors %llx volume copy time: %lld0 msec", static_cast<unsigned long long>(count),
                     static_cast<long long>((Now() - t0) / TIME_UNITS_PER_10MS));
    return api::OK;
}

// Counts free clusters from cluster in the copy direction, 0 when cluster itself is used. The
// answer may be shorter than the whole free stretch, since a fully free group is returned at once;
// CopyByCluster simply calls again from the next position.
uint64_t CCopyMoveContext::CountFreeClusters(uint64_t cluster) const {
    // A whole group of 8 or 32 clusters first, one by one after.
    if (!m_fromEnd) {
        // An unaligned start goes only to the next bitmap byte boundary: cluster 13 checks 3
        // clusters, cluster 16 checks 32.
        const uint64_t group = (cluster % 8) ? 8 - cluster % 8 : 32;
        const uint64_t n = std::min(group, m_clusters - cluster);
        uint64_t i = 0;
        while (i < n && !IsUsed(cluster + i)) ++i;
        if (i == n) return n;
        uint64_t free = 0;
        while (cluster + free < m_clusters && !IsUsed(cluster + free)) ++free;
        return free;
    }
    // Mirror of the forward case: cluster 12 checks 12 down to 8, five clusters, and cluster 15
    // checks 32. The limit of cluster + 1 keeps the index from passing below 0.
    const uint64_t group = ((cluster + 1) % 8) ? (cluster + 1) % 8 : 32;
    const uint64_t n = std::min(group, cluster + 1);
    uint64_t i = 0;
    while (i < n && !IsUsed(cluster - i)) ++i;
    if (i == n) return n;
    uint64_t free = 0;
    while (free <= cluster && !IsUsed(cluster - free)) ++free;
    return free;
}

api::status_t CCopyMoveContext::CopyByCluster(uint64_t first, uint64_t count, uint32_t progressFlags) {
    if (!count || first >= m_clusters) return api::OK;
    count = std::min(count, m_clusters - first);
    if (m_log)
        m_log->Print(api::LOG_T, 6, "CopyByCluster offset %llx clusters %llx", static_cast<unsigned long long>(first),
                     static_cast<unsigned long long>(count));
    uint64_t usedTotal = 0;
    for (uint64_t c = 0; c < m_clusters; ++c) usedTotal += IsUsed(c);
    if (m_msg) m_msg->SetTotal(progressFlags | 0x104, &usedTotal, "Copy data by cluster");
    BeginCopy();
    // The fast move relies on each buffer being one contiguous stretch, so
    // it bridges every gap inside a run.
    const uint64_t k = m_fastMove ? ~0ull : std::min(m_readRatio, m_writeRatio);
    const uint64_t stepClusters =
        std::max<uint64_t>(1, std::min<uint64_t>(m_stepBytes, COPY_BUFFER_BYTES) / m_sourceSectorSize / m_sectorsPerCluster);
    const uint64_t t0 = Now();
    uint64_t copied = 0, position = 0;
    uint64_t done = 0; // clusters of the range walked
    while (done < count) {
        const uint64_t at = m_fromEnd ? first + count - 1 - done : first + done;
        // The free stretch may reach beyond the requested range, so it is cut to what is left;
        // otherwise done could exceed count.
        const uint64_t free = std::min(CountFreeClusters(at), count - done);
        if (free) {
            done += free;
            continue;
        }
        uint64_t maxRun = stepClusters;
        // Shortens the run to the room left in the current buffer when that is more than one
        // cluster: 100 free sectors at 8 per cluster allow 12 clusters.
        if (m_cur->freeSectors < stepClusters * m_sectorsPerCluster && m_cur->freeSectors > m_sectorsPerCluster)
            maxRun = m_cur->freeSectors / m_sectorsPerCluster;
        // The run starts and ends on a used cluster. Free clusters collect in gap and join the run
        // only when a used one follows, so a trailing gap is not copied. For used, free, free,
        // used and k of 2, run becomes 4 and used 2; with k of 1 the run stops at 1.
        uint64_t run = 1, used = 1, gap = 0;
        while (run + gap < maxRun && done + run + gap < count) {
            const uint64_t next = m_fromEnd ? at - run - gap : at + run + gap;
            if (IsUsed(next)) {
                run += gap + 1;
                gap = 0;
                ++used;
            } else {
                // Gap clusters would be read along with the data, so a free cluster listed as bad
                // ends the run however large k is.
                if (IsBad(next) || gap >= k) break;
                ++gap;
            }
        }
        // Walking backwards, at is the highest cluster of the run: at 20 with run 4 gives 17, the
        // lowest, where the request must start.
        const uint64_t low = m_fromEnd ? at - run + 1 : at;
        const uint64_t sector = m_cluster0Sector + low * m_sectorsPerCluster;
        const uint64_t sectors = run * m_sectorsPerCluster;
        if (m_log)
            m_log->Print(api::LOG_D1, 8, "coff %llx clst %x end %llx soff %llx sect %x",
                         static_cast<unsigned long long>(low), static_cast<uint32_t>(run),
                         static_cast<unsigned long long>(low + run), static_cast<unsigned long long>(sector),
                         static_cast<uint32_t>(sectors));
        api::status_t st = QueueRead(sector, sectors);
        if (st != api::OK) return st;
        copied += used;
        position += used;
        done += run;
        if (m_msg) m_msg->SetPos(&position);
        if (ConfirmBreak()) return API_ERR(m_log, api::ERR_USERBREAK);
    }
    const api::status_t st = QueueRead(0, 0);
    if (st != api::OK) return st;
    if (m_log)
        m_log->Print(api::LOG_T, 6, "Clusters %llx volume copy time: %lld0 msec", static_cast<unsigned long long>(copied),
                     static_cast<long long>((Now() - t0) / TIME_UNITS_PER_10MS));
    return api::OK;
}

// Times one 1024-sector transfer against the same amount cluster by cluster, on source and then on
// destination. The quotients become the ratios whose minimum limits the gaps CopyByCluster
// bridges. It overwrites destination sectors with source data from the same offsets and uses
// m_buffer, so it must not run while that buffer holds pending data.
api::status_t CCopyMoveContext::PerfTest(api::IDeviceRWBlock* source, api::IDeviceRWBlock* dest) {
    const uint64_t start = Now();
    if (!m_clusters || !m_sectorsPerCluster || !m_time || !start) return api::OK;
    if (m_log) m_log->Print(api::LOG_T, 6, "PerfTest");
    if (m_msg) m_msg->Print(1, "Performance test");
    const uint64_t spc = m_sectorsPerCluster;
    const uint64_t sectors = std::min(m_sourceSectors, m_destSectors);
    // The first test keeps the subtraction of 1 from wrapping; the second guarantees that s below
    // leaves room for both test areas.
    if (sectors / spc < 1 || spc * (sectors / spc - 1) < 2049 + 2048) return API_ERR(m_log, api::ERR_INVALIDARG);
    // Start of the test area near the end of the smaller device, rounded down to a multiple of the
    // cluster size. With 8 sectors per cluster and 1000000 sectors, s is 997936 and the areas end
    // at 999984.
    const uint64_t s = (spc * (sectors / spc - 1) - 2049) / spc * spc;
    const uint64_t ss = m_sourceSectorSize;
    uint8_t* bulk = m_buffer;
    uint8_t* single = m_buffer + 1024 * ss;
    // Failure is -1 because 0 is a valid result: a transfer too quick for the clock.
    auto timed = [&](auto&& fn) -> int64_t {
        const uint64_t t = Now();
        const api::status_t st = fn();
        return st != api::OK ? -1 : static_cast<int64_t>(Now() - t);
    };
    auto bulkIo = [&](api::IDeviceRWBlock* d, bool write) {
        // The bulk area follows the cluster area instead of overlapping it, so neither test
        // repeats sectors the other has just transferred.
        const uint64_t off = (s + 1024) * ss;
        return write ? d->WriteBytes(&off, bulk, 1024 * ss, 0) : d->ReadBytes(&off, bulk, 1024 * ss, 0);
    };
    auto clusterIo = [&](api::IDeviceRWBlock* d, bool write) {
        for (uint64_t c = 0; c < 1024; c += spc) {
            const uint64_t off = (s + c) * ss;
            // The last piece is cut at 1024 sectors, which also covers clusters larger than the
            // whole area: 2048 sectors per cluster give one piece of 1024.
            const uint64_t n = std::min<uint64_t>(spc, 1024 - c) * ss;
            const api::status_t st =
                write ? d->WriteBytes(&off, single + c * ss, n, 0) : d->ReadBytes(&off, single + c * ss, n, 0);
            if (st != api::OK) return st;
        }
        return api::OK;
    };
    const int64_t rb = timed([&] { return bulkIo(source, false); });
    if (rb < 0) return API_ERR(m_log, api::ERR_READ);
    int64_t rs = 0;
    bool singleRead = false;
    // A zero bulk time cannot be divided by, so the cluster test is skipped and the ratio keeps
    // its earlier value, as it does when clusters were not slower. Times of 10 and 45 give 4.
    if (rb) {
        rs = timed([&] { return clusterIo(source, false); });
        if (rs < 0) return API_ERR(m_log, api::ERR_READ);
        singleRead = true;
        if (rs > rb) m_readRatio = static_cast<uint32_t>(rs / rb);
    }
    if (m_log) m_log->Print(api::LOG_T, 6, "Read time b=%d s=%d", static_cast<int>(rb), static_cast<int>(rs));
    const int64_t wb = timed([&] { return bulkIo(dest, true); });
    if (wb < 0) return API_ERR(m_log, api::ERR_WRITE);
    int64_t ws = 0;
    if (wb) {
        // The cluster write sends the second half of the buffer, which must hold source data
        // first; it does not yet if the read test was skipped.
        if (!singleRead && clusterIo(source, false) != api::OK) return API_ERR(m_log, api::ERR_READ);
        ws = timed([&] { return clusterIo(dest, true); });
        if (ws < 0) return API_ERR(m_log, api::ERR_WRITE);
        if (ws > wb) m_writeRatio = static_cast<uint32_t>(ws / wb);
    }
    if (m_log) m_log->Print(api::LOG_T, 6, "Write time b=%d s=%d", static_cast<int>(wb), static_cast<int>(ws));
    // Keeps a bridged gap below 64 KiB: 4096-byte clusters allow 15, and clusters of 64 KiB or
    // more allow 0, so no gap is bridged.
    const uint32_t cap = static_cast<uint32_t>(0xFFFF / m_clusterSize);
    m_readRatio = std::min(m_readRatio, cap);
    m_writeRatio = std::min(m_writeRatio, cap);
    if (m_log) m_log->Print(api::LOG_T, 6, "RRatio=%d WRatio=%d", m_readRatio, m_writeRatio);
    return api::OK;
}

} // namespace ite
