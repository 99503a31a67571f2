// Attribute-level conversions of a file: a copy with the compression bit
// toggled, and the run list rebuilt with all-zero clusters released.
#include <cstring>
#include "api/trace.h"
#include "fslib/ntfsattr.h"
#include "fslib/ntfsfile.h"
#include "fslib/rangelist.h"

namespace VORN {

// Fills this attribute from source, which is read but not converted itself. A non-resident value
// is rebuilt: an empty attribute with the new flags is created and sized, then the plain data is
// carried over through Read and Write, which pack or unpack according to each side's flags. A
// failure can leave this attribute partly filled.
api::status_t CAttribute::Recompress(CAttribute* source) {
    api::ILog* log = GetLog();
    if (!source || !source->m_header) return API_ERR(log, api::ERR_INVALIDARG);
    // NTFS compression is limited to clusters of 4096 bytes; larger ones are refused in both
    // directions.
    if (m_volume->GetClusterSize() > 4096) return API_ERR(log, api::ERR_WRITE);
    const uint8_t* s = source->m_header;
    const uint16_t oldFlags = NtfsGet16(s + NTFS_AH_FLAGS);
    // Keeps the high byte, flips bit 0 and clears the rest of the low byte: 0x0000 becomes 0x0001,
    // 0x8001 becomes 0x8000.
    const auto flags = static_cast<uint16_t>((oldFlags & 0xFF00) | ((oldFlags ^ NTFS_ATTR_COMPRESSED) & 1));
    // A resident value is stored plain whatever the compression bit says, so copying it and
    // changing the flags is enough.
    if (source->IsResident()) {
        if (api::status_t st = Init(s, source->m_record, 0)) return st;
        NtfsPut16(m_header + NTFS_AH_FLAGS, flags);
        Touch();
        return api::OK;
    }
    // The name length is a single byte in the header, so 255 units hold the longest name.
    uint16_t name[255];
    uint32_t units = 0;
    NtfsHeaderName(s, &units, name);
    if (!InitNonResident(NtfsGet32(s), 0, units ? name : nullptr, units, flags)) return API_ERR(log, api::ERR_NOMEMORY);
    m_record = source->m_record;
    const uint64_t size = NtfsGet64(s + NTFS_AH_DATA_SIZE), valid = NtfsGet64(s + NTFS_AH_INIT_SIZE);
    if (api::status_t st = SetAllocatedSize(size, 0, false)) return st;
    if (size == 0) return api::OK;
    const uint8_t shift = m_volume->GetClusterShift();
    // One compression frame, 16 clusters. The buffer covers the whole value or 2 MiB, whichever is
    // less, but at least a frame: a 10000-byte value with 4096-byte clusters gets 65536 bytes.
    // Larger values thus move in pieces that start on frame boundaries, also after the fallback to
    // a single frame.
    const uint64_t least = uint64_t{16} << shift;
    uint64_t bytes = size < (2u << 20) ? size : (2u << 20);
    if (bytes < least) bytes = least;
    auto* buffer = static_cast<uint8_t*>(m_memMgr->Alloc(bytes, 0));
    if (!buffer) {
        bytes = least;
        buffer = static_cast<uint8_t*>(m_memMgr->Alloc(bytes, 0));
        if (!buffer) return API_ERR(log, api::ERR_NOMEMORY);
    }
    api::status_t st = api::OK;
    // Copying stops at the initialized size, since Read supplies zeros beyond it without touching
    // the clusters.
    for (uint64_t at = 0; at < valid && st == api::OK;) {
        const uint64_t piece = valid - at < bytes ? valid - at : bytes;
        uint64_t read = 0, from = at;
        st = source->Read(&from, buffer, piece, &read);
        if (st == api::OK && read != piece) st = API_ERR(log, api::ERR_INVALIDARG);
        // Write may succeed with fewer bytes than asked when space runs out, so the rest is
        // offered again. A success with zero bytes is turned into an error, or this loop would not
        // end.
        for (uint64_t done = 0; st == api::OK && done < piece;) {
            uint64_t to = at + done, written = 0;
            st = Write(&to, buffer + done, piece - done, &written, false);
            if (st == api::OK && written == 0) st = API_ERR(log, api::ERR_INVALIDARG);
            done += written;
        }
        at += piece;
    }
    m_memMgr->Free(buffer);
    return st;
}

// Despite its name the result replaces this attribute. The new run list grows in fresh and the
// clusters to free in release; until TakeFrom no cluster is given back, so a failed read or
// allocation leaves the data as it was. An attribute that is already sparse succeeds with 0
// released.
api::status_t CAttribute::MakeSparseCopy(uint32_t* released) {
    api::ILog* log = GetLog();
    if (released) *released = 0;
    if (!m_header) return API_ERR(log, api::ERR_INVALIDARG);
    const uint16_t flags = NtfsGet16(m_header + NTFS_AH_FLAGS);
    if (flags & NTFS_ATTR_SPARSE) return api::OK;
    // Compressed frames are LZNT1 streams, not data: such values release
    // their zero frames already and stay as they are.
    if (flags & NTFS_ATTR_COMPRESSED) return api::OK;
    if (IsResident()) {
        NtfsPut16(m_header + NTFS_AH_FLAGS, NTFS_ATTR_SPARSE);
        Touch();
        return api::OK;
    }
    const uint64_t size = NtfsGet64(m_header + NTFS_AH_DATA_SIZE);
    if (size == 0) return api::OK;
    if (api::status_t st = LoadAllRuns()) return st;
    const uint8_t shift = m_volume->GetClusterShift();
    const uint32_t clusterSize = m_volume->GetClusterSize();
    // Not the frame buffer: it holds the cached frame of a compressed file.
    uint8_t* scratch = m_volume->GetClusterScratch();
    if (!scratch) return API_ERR(log, api::ERR_NOMEMORY);
    uint16_t name[255];
    uint32_t units = 0;
    NtfsHeaderName(m_header, &units, name);
    CAttribute fresh(m_memMgr, m_volume);
    if (!fresh.InitNonResident(GetType(), 0, units ? name : nullptr, units, NTFS_ATTR_SPARSE))
        return API_ERR(log, api::ERR_NOMEMORY);
    fresh.m_header[NTFS_AH_COMPRESSION_UNIT] = 0;
    NtfsPut16(fresh.m_header + NTFS_AH_INSTANCE, NtfsGet16(m_header + NTFS_AH_INSTANCE));
    fresh.m_record = m_record;
    CRangeList release(m_memMgr);
    // Clusters that hold data, rounded up: 10000 bytes in 4096-byte clusters give 3. The
    // allocation may be longer, say 16, and the loop runs over all of it to find the surplus.
    const uint64_t walked = (size + clusterSize - 1) >> shift;
    const uint64_t held = GetAllocatedClusters();
    uint64_t kept = 0;
    for (uint64_t v = 0; v < held; ++v) {
        uint32_t lcn = 0, length = 0;
        if (!Find(m_runs, static_cast<uint32_t>(v), &lcn, &length) || length == 0) {
            fresh.ClearDirty();
            return API_ERR(log, api::ERR_INCONSISTENT);
        }
        // Stays true for holes and for clusters past the data, which are not read.
        bool zero = true;
        if (lcn != CRunList::SPARSE_LCN && v < walked) {
            const uint64_t at = uint64_t{lcn} << shift;
            if (api::status_t st = m_volume->ReadWrite(&at, clusterSize, scratch, NTFS_IO_READ)) {
                fresh.ClearDirty();
                return st;
            }
            // The last cluster is judged by its data bytes alone: for 10000 bytes cluster 2 has
            // 1808 of them, and leftovers behind the end do not keep it.
            const uint64_t inside = size - (v << shift) < clusterSize ? size - (v << shift) : clusterSize;
            for (uint64_t i = 0; i < inside && zero; ++i) zero = scratch[i] == 0;
        }
        // Clusters past the data carry nothing and go as well.
        if (lcn != CRunList::SPARSE_LCN && zero && !release.Add(lcn, 1)) {
            fresh.ClearDirty();
            return API_ERR(log, api::ERR_NOMEMORY);
        }
        // Surplus clusters were noted for release above and get no run, so the new list ends with
        // the data.
        if (v >= walked) continue;
        const bool keep = lcn != CRunList::SPARSE_LCN && !zero;
        // A hole is appended as a sparse run rather than left out, which keeps the following
        // clusters at their VCNs.
        if (!fresh.AppendRun(keep ? lcn : CRunList::SPARSE_LCN, 1)) {
            fresh.ClearDirty();
            return API_ERR(log, api::ERR_NOMEMORY);
        }
        kept += keep;
    }
    // Fetched before TakeFrom replaces the header it is stored in.
    const uint64_t valid = NtfsGet64(m_header + NTFS_AH_INIT_SIZE);
    TakeFrom(fresh);
    fresh.m_dirty = 0;
    IBitmap* bitmap = m_volume->GetClusterBitmap();
    uint32_t at = 0, length = 0, count = 0;
    // Clusters are given back after the new run list is in place, so none is free while this
    // attribute still maps it. Each range is trimmed while the bitmap still counts it as used.
    for (bool more = release.First(&at, &length); more; more = release.Next(&at, &length)) {
        m_volume->TrimClusters(at, length);
        if (bitmap) bitmap->MarkFree(at, length);
        count += length;
    }
    // The allocated size counts holes, the total does not: 3 clusters of 4096 with the middle one
    // zero give 12288 and 8192. The highest VCN cannot wrap, as an empty value returned early.
    NtfsPut64(m_header + NTFS_AH_ALLOCATED_SIZE, walked << shift);
    NtfsPut64(m_header + NTFS_AH_DATA_SIZE, size);
    NtfsPut64(m_header + NTFS_AH_INIT_SIZE, valid);
    NtfsPut64(m_header + NTFS_AH_TOTAL_ALLOCATED, kept << shift);
    NtfsPut64(m_header + NTFS_AH_HIGHEST_VCN, walked - 1);
    Touch();
    if (released) *released = count;
    return api::OK;
}

} // namespace VORN
