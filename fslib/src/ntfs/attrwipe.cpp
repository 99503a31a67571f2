// Overwriting clusters: a range of the volume with a fill pattern, and the
// allocated bytes of an attribute beyond its valid data.
#include <cstring>
#include "api/trace.h"
#include "fslib/fsutil.h"
#include "fslib/ntfsattr.h"
#include "fslib/ntfsfile.h"

namespace VORN {

namespace {

// With 4096-byte clusters this is 64 clusters per write.
constexpr uint32_t kWipeChunkBytes = 256 * 1024;

} // namespace

// Writes the range chunk by chunk from buffer, which must hold chunkClusters clusters. Without
// fill, the buffer's present contents are written as they are. A user break returns at once, even
// if an earlier write failed; otherwise the first failure is returned after the whole range was
// tried.
api::status_t CFileSystemNtfs::WipeRange(api::IMessage* sink, uint32_t first, uint32_t count, uint8_t* buffer,
                                         uint32_t chunkClusters, void (*fill)(void*, uint8_t*, uint64_t),
                                         void* fillContext) {
    // A chunk of 0 clusters would never advance the loop.
    if (!buffer || chunkClusters == 0) return API_ERR(m_log, api::ERR_INVALIDARG);
    api::status_t firstFailure = api::OK;
    for (uint64_t done = 0; done < count;) {
        const uint32_t chunk = static_cast<uint32_t>(count - done < chunkClusters ? count - done : chunkClusters);
        if (sink) {
            const uint64_t step = chunk;
            // Progress moves before the write, so chunks that fail are counted too and the total
            // still adds up.
            sink->AddPos(&step);
            if (sink->IsBreak(0)) return api::ERR_USERBREAK;
        }
        const uint64_t bytes = uint64_t{chunk} << m_clusterShift;
        // Called anew for each chunk, so the pattern may differ from one chunk to the next.
        if (fill) fill(fillContext, buffer, bytes);
        const uint64_t at = (uint64_t{first} + done) << m_clusterShift;
        const api::status_t st = ReadWrite(&at, bytes, buffer, NTFS_IO_WRITE);
        if (st != api::OK) {
            // Room for 16 hex digits of a 64-bit number and the closing zero.
            char from[17], to[17];
            U64ToHex(first + done, from);
            U64ToHex(first + done + chunk, to);
            if (sink) sink->Print(1, "Can't wipe range [0x%s-0x%s), Error 0x%x.", from, to, static_cast<uint32_t>(st));
            // The rest is still wiped; the caller learns of the failure.
            if (firstFailure == api::OK) firstFailure = st;
        }
        done += chunk;
    }
    return firstFailure;
}

// Overwrites what lies between the valid size and the allocated size: first the rest of a partly
// valid cluster, then the remaining runs. Holes have nothing to overwrite. *wiped becomes true
// once a run has been handed to WipeRange, even if its writes fail.
api::status_t CAttribute::WipeUnused(api::IMessage* sink, void* fillContext, NtfsFillCallback fill, bool* wiped) {
    api::ILog* log = GetLog();
    if (wiped) *wiped = false;
    if (!m_header) return API_ERR(log, api::ERR_INVALIDARG);
    if (IsResident()) return api::OK;
    const uint64_t allocated = NtfsGet64(m_header + NTFS_AH_ALLOCATED_SIZE);
    const uint64_t valid = NtfsGet64(m_header + NTFS_AH_INIT_SIZE);
    if (valid >= allocated) return api::OK;
    if (!EnsureRuns(0)) return API_ERR(log, api::ERR_NOMEMORY);
    const uint8_t shift = m_volume->GetClusterShift();
    const uint32_t clusterSize = m_volume->GetClusterSize();
    const uint16_t flags = NtfsGet16(m_header + NTFS_AH_FLAGS);
    uint64_t w = valid;
    if (flags & NTFS_ATTR_FRAMED) {
        const uint32_t frameClusters = 1u << (m_header[NTFS_AH_COMPRESSION_UNIT] & 31);
        const uint64_t frameBytes = uint64_t{frameClusters} << shift;
        // The frame in which the valid data ends: with frames of 65536 bytes, a valid size of
        // 70000 lies in frame 1.
        const auto frame = static_cast<uint32_t>(valid / frameBytes);
        bool compressed = false;
        uint32_t held = 0;
        if (api::status_t st = GetFrameState(frame, frameClusters, &held, &compressed)) return st;
        if (compressed) {
            // A compressed frame cannot be patched in place: the wipe starts after it.
            w = (uint64_t{frame} + 1) * frameBytes;
            if (allocated > w) return API_ERR(log, api::ERR_INVALIDARG);
        }
    }
    // With this flag the cluster in which the valid data ends is left untouched: 5000 moves up to
    // 8192 with 4096-byte clusters.
    if (flags & 0x4000) w = (w + clusterSize - 1) & ~uint64_t{clusterSize - 1};
    if (w >= allocated) return api::OK;
    auto vcnOf = [&](uint64_t bytes) { return static_cast<uint32_t>(bytes >> shift); };
    if (w & (clusterSize - 1)) {
        uint32_t lcn = 0, length = 0;
        if (!Find(m_runs, vcnOf(w), &lcn, &length) || length == 0) return API_ERR(log, api::ERR_INVALIDARG);
        if (lcn != CRunList::SPARSE_LCN) {
            uint8_t* scratch = m_volume->GetClusterScratch();
            if (!scratch) return API_ERR(log, api::ERR_NOMEMORY);
            const uint64_t at = uint64_t{lcn} << shift;
            // The cluster is read first, because the valid bytes before the fill must be written
            // back unchanged. For w = 5000 that is cluster 1, where bytes 0 to 903 stay and the
            // other 3192 are filled.
            if (api::status_t st = m_volume->ReadWrite(&at, clusterSize, scratch, NTFS_IO_READ)) return st;
            const uint32_t from = static_cast<uint32_t>(w & (clusterSize - 1));
            if (fill) fill(fillContext, scratch + from, clusterSize - from);
            else std::memset(scratch + from, 0, clusterSize - from);
            if (api::status_t st = m_volume->ReadWrite(&at, clusterSize, scratch, NTFS_IO_WRITE)) return st;
            if (wiped) *wiped = true;
        }
        // Moves on to the next cluster boundary, past a hole as well: 5000 becomes 8192.
        w = (w | (clusterSize - 1)) + 1;
    }
    const uint64_t end = GetAllocatedClusters();
    uint8_t* buffer = nullptr;
    api::status_t failure = api::OK;
    uint32_t chunk = kWipeChunkBytes >> shift;
    // Clusters larger than the chunk size would shift it down to 0, which WipeRange refuses.
    if (chunk == 0) chunk = 1;
    for (uint64_t v = vcnOf(w); v < end;) {
        uint32_t lcn = 0, length = 0;
        if (!Find(m_runs, static_cast<uint32_t>(v), &lcn, &length) || length == 0) {
            if (buffer) m_memMgr->Free(buffer);
            return API_ERR(log, api::ERR_INVALIDARG);
        }
        // The last run may reach past the allocated clusters and is cut there.
        if (v + length > end) length = static_cast<uint32_t>(end - v);
        if (lcn != CRunList::SPARSE_LCN) {
            if (!buffer) {
                // Allocated only when the first real run is met, so an attribute with nothing but
                // holes needs no buffer. It starts zeroed, so without a fill callback zeros are
                // written.
                buffer = static_cast<uint8_t*>(m_memMgr->Alloc(uint64_t{chunk} << shift, api::MEM_ZERO));
                if (!buffer) return API_ERR(log, api::ERR_NOMEMORY);
            }
            const api::status_t st = m_volume->WipeRange(sink, lcn, length, buffer, chunk, fill, fillContext);
            if (wiped) *wiped = true;
            // A break ends the whole wipe, unlike a failed write, and the buffer must be freed on
            // this way out too.
            if (st == api::ERR_USERBREAK) {
                m_memMgr->Free(buffer);
                return st;
            }
            // A failed write leaves the other runs to be wiped all the same.
            if (st != api::OK && failure == api::OK) failure = st;
        }
        v += length;
    }
    if (buffer) m_memMgr->Free(buffer);
    return failure;
}

} // namespace VORN
