// Mapping attribute offsets to device locations, giving holes clusters on
// request, for callers that do their own device I/O.
#include <cstring>
#include "api/status_fs.h"
#include "api/trace.h"
#include "fslib/ntfsattr.h"
#include "fslib/ntfsfile.h"

namespace VORN {

namespace {

// Turns a byte offset of an attribute into a device location, an inline or compressed marker or a
// hole, and can give clusters to holes on the way. Map first settles the cases that have no plain
// run, then grows or fills the attribute if allocation was asked for, and last looks the offset up
// in m_runs. It uses FillHoles for both compressed and sparse attributes. The order matters:
// growth can change residency and sizes, so these are read again after it, and holes must be
// filled before the final lookup.
constexpr uint16_t kEncrypted = 0x4000;
constexpr uint32_t kFrameClusters = 16;
constexpr uint64_t kZeroPiece = 16ull << 20;

} // namespace

// Works in two passes. The first allocates clusters into the private list taken, the second copies
// them into m_runs, so a failed allocation or device write leaves m_runs as it was. The caller
// adds *bytes to the attribute's total and marks it changed; neither happens here.
api::status_t CAttribute::FillHoles(uint32_t vcn, uint32_t count, bool zero, uint64_t* bytes) {
    api::ILog* log = GetLog();
    *bytes = 0;
    // Holds what this call has allocated, so that giveBack can return exactly these clusters to
    // the bitmap on a failure.
    CRunList taken(m_memMgr, CRunList::NO_LIMIT);
    IBitmap* bitmap = m_volume->GetClusterBitmap();
    auto giveBack = [&](api::status_t st) {
        for (uint64_t i = 0; i < taken.GetCount(); ++i) {
            uint32_t start = 0, lcn = 0, length = 0;
            if (taken.GetRun(i, &start, &lcn, &length) && bitmap) bitmap->MarkFree(lcn, length);
        }
        return API_ERR(log, st);
    };
    const uint64_t end = uint64_t{vcn} + count;
    uint32_t previousEnd = CRunList::SPARSE_LCN;
    for (uint64_t v = vcn; v < end;) {
        uint32_t lcn = 0, length = 0;
        if (!Find(m_runs, static_cast<uint32_t>(v), &lcn, &length)) return giveBack(api::ERR_INVALIDARG);
        // A run can reach past the request, so it is clipped. With vcn 4 and count 8, end is 12,
        // and a run of 20 clusters at 4 gives n = 8.
        auto n = static_cast<uint32_t>(end - v < length ? end - v : length);
        if (lcn != CRunList::SPARSE_LCN) {
            previousEnd = lcn + n;
            v += n;
            continue;
        }
        // When the range opens with a hole, the cluster in front of it is looked up, so that the
        // new clusters can continue that run on the device. SPARSE_LCN in previousEnd means no
        // neighbour is known, and the hint is then 0.
        if (v > 0 && previousEnd == CRunList::SPARSE_LCN) {
            uint32_t before = 0, left = 0;
            if (m_runs->Lookup(static_cast<uint32_t>(v - 1), &before, &left, nullptr, nullptr) && before != CRunList::SPARSE_LCN)
                previousEnd = before + 1;
        }
        while (n) {
            uint32_t first = 0, got = 0;
            const uint32_t hint = previousEnd == CRunList::SPARSE_LCN ? 0 : previousEnd;
            // The volume may hand out fewer clusters than asked for, hence the loop. For a hole of
            // 10 where 6 come first, the next turn asks for 4 with the hint just behind those 6.
            if (api::status_t st = m_volume->AllocateClusters(hint, n, &first, &got, 1)) return giveBack(st);
            if (!taken.Add(static_cast<uint32_t>(v), first, got)) {
                // These clusters did not get into taken, so giveBack would miss them and they are
                // freed here.
                if (bitmap) bitmap->MarkFree(first, got);
                return giveBack(api::ERR_NOMEMORY);
            }
            if (zero) {
                const uint64_t at = uint64_t{first} << m_volume->GetClusterShift();
                const uint64_t total = uint64_t{got} << m_volume->GetClusterShift();
                // Zeros go out in pieces of at most 16 MiB to bound the buffer: 40 MiB are written
                // as 16, 16 and 8. This happens before the clusters enter m_runs, so a failed
                // write can still be undone.
                for (uint64_t done = 0; done < total; done += kZeroPiece) {
                    const uint64_t piece = total - done < kZeroPiece ? total - done : kZeroPiece;
                    const uint64_t where = at + done;
                    auto* zeros = static_cast<uint8_t*>(m_memMgr->Alloc(piece, api::MEM_ZERO));
                    if (!zeros) return giveBack(api::ERR_NOMEMORY);
                    const api::status_t st = m_volume->ReadWrite(&where, piece, zeros, NTFS_IO_WRITE);
                    m_memMgr->Free(zeros);
                    if (st) return giveBack(st);
                }
            }
            previousEnd = first + got;
            v += got;
            n -= got;
        }
    }
    for (uint64_t i = 0; i < taken.GetCount(); ++i) {
        uint32_t start = 0, lcn = 0, length = 0;
        (void)taken.GetRun(i, &start, &lcn, &length);
        if (!m_runs->Add(start, lcn, length) || !NoteNewRun(start, length)) return giveBack(api::ERR_NOMEMORY);
        *bytes += uint64_t{length} << m_volume->GetClusterShift();
    }
    return api::OK;
}

api::status_t CAttribute::Map(uint64_t offset, uint64_t length, uint32_t flags, FsMapInfo* out) {
    api::ILog* log = GetLog();
    // Early returns rely on this: a field that a case does not set reads as zero.
    std::memset(out, 0, sizeof(*out));
    if (!m_header) return API_ERR(log, api::ERR_INVALIDARG);
    const uint16_t attrFlags = NtfsGet16(m_header + NTFS_AH_FLAGS);
    if (attrFlags & kEncrypted) {
        out->deviceOffset = NTFS_MAP_ENCRYPTED;
        return api::OK;
    }
    const bool unnamedData = GetType() == 0x80 && m_header[NTFS_AH_NAME_LENGTH] == 0;
    // Such a record refuses allocation outright; a plain query gets the compressed marker with a
    // length of 0.
    if (unnamedData && m_record && (m_record->GetStateFlags() & 0xF00)) {
        if (flags & NTFS_MAP_ALLOCATE) return API_ERR(log, api::ERR_NOTSUPPORTED);
        out->deviceOffset = FS_MAP_COMPRESSED;
        return api::OK;
    }
    const uint8_t shift = m_volume->GetClusterShift();
    const uint64_t clusterSize = m_volume->GetClusterSize();
    // A lambda, not a value, because resident and non-resident headers keep their size in
    // different fields.
    auto size = [&] { return IsResident() ? NtfsGet32(m_header + NTFS_AH_VALUE_LENGTH) : NtfsGet64(m_header + NTFS_AH_DATA_SIZE); };
    if ((flags & NTFS_MAP_ALLOCATE) && offset + length > size()) {
        const uint64_t want = offset + length;
        // Growth comes before residency, allocated size and runs are examined below, so those
        // describe the grown attribute.
        if (api::status_t st = SetSizeEx(want, &want, nullptr, true, false)) return st;
        out->flags |= FS_MAP_ALLOCATED;
    }
    auto sizes = [&] {
        if (IsResident()) return;
        out->size1 = NtfsGet64(m_header + NTFS_AH_ALLOCATED_SIZE);
        out->size2 = GetTotalAllocated();
    };
    auto inlineValue = [&] {
        const uint32_t v = NtfsGet32(m_header + NTFS_AH_VALUE_LENGTH);
        out->deviceOffset = FS_MAP_INLINE;
        out->length = out->size1 = out->size2 = v;
        return api::OK;
    };
    // A resident value owns no clusters, so it counts as 0 here, and its run list is not needed
    // yet.
    const uint64_t allocated = IsResident() ? 0 : NtfsGet64(m_header + NTFS_AH_ALLOCATED_SIZE);
    const bool isCompressed = (attrFlags & NTFS_ATTR_COMPRESSED) != 0;
    if (!IsResident() && !EnsureRuns(0)) return API_ERR(log, api::ERR_NOMEMORY);
    auto emptyValue = [&] {
        // Room for the first runs of a value about to grow.
        (void)m_runs->Reserve(8);
        sizes();
        return api::OK;
    };
    if (isCompressed) {
        if (IsResident()) return inlineValue();
        if (length == 0 && allocated == 0) return emptyValue();
        if (offset >= NtfsGet64(m_header + NTFS_AH_DATA_SIZE)) return API_ERR(log, api::ERR_NOTBELOWROOT);
        const uint64_t frameSize = uint64_t{kFrameClusters} << shift;
        if (!(flags & NTFS_MAP_ALLOCATE)) {
            uint32_t frameAllocated = 0;
            bool compressed = false;
            // Frame numbers are passed on as 32 bits; a larger one would be cut off and name the
            // wrong frame.
            if (offset / frameSize > 0xFFFFFFFFull) return API_ERR(log, api::ERR_FS_TOOLARGE);
            if (api::status_t st = GetFrameState(static_cast<uint32_t>(offset / frameSize), kFrameClusters,
                                                 &frameAllocated, &compressed))
                return st;
            // A compressed frame has no byte-for-byte place on the device, so only the distance to
            // the frame's end is given. With 4 KiB clusters a frame is 65536 bytes, and offset
            // 70000 lies 4464 into frame 1, giving 61072. Other frames go on to the run lookup.
            if (compressed) {
                out->deviceOffset = FS_MAP_COMPRESSED;
                out->length = frameSize - offset % frameSize;
                sizes();
                return api::OK;
            }
        } else {
            // Both ends are inclusive and a zero length counts as one byte. With 4 KiB clusters,
            // offset 4096 and length 5000 give clusters 1 to 2, so the count is 2.
            const uint64_t first = offset >> shift, last = (offset + (length ? length : 1) - 1) >> shift;
            if (last > 0xFFFFFFFFull) return API_ERR(log, api::ERR_FS_TOOLARGE);
            uint64_t bytes = 0;
            if (api::status_t st = FillHoles(static_cast<uint32_t>(first), static_cast<uint32_t>(last - first + 1), false, &bytes))
                return st;
            if (bytes) {
                if (HasTotalAllocatedField())
                    NtfsPut64(m_header + NTFS_AH_TOTAL_ALLOCATED, NtfsGet64(m_header + NTFS_AH_TOTAL_ALLOCATED) + bytes);
                out->flags |= FS_MAP_ALLOCATED;
                Touch();
            }
        }
    } else if (!(flags & NTFS_MAP_ALLOCATE)) {
        if (IsResident()) {
            out->deviceOffset = FS_MAP_INLINE;
            out->length = NtfsGet32(m_header + NTFS_AH_VALUE_LENGTH);
            return api::OK;
        }
        if (length == 0 && allocated == 0) {
            out->deviceOffset = FS_MAP_INLINE;
            return emptyValue();
        }
        if (length == 0 && offset == 0 && GetAllocatedClusters() > 0xFFFFFFFFull) return API_ERR(log, api::ERR_FS_TOOLARGE);
        // An offset past the allocation is not an error for a plain query: it succeeds with a
        // length of 0 and the sizes filled in.
        if (offset >= allocated) {
            sizes();
            return api::OK;
        }
    } else {
        if (IsResident() && !(attrFlags & NTFS_ATTR_FRAMED)) return inlineValue();
        if (IsResident()) {
            // A framed value must have clusters before it can be mapped for writing. EnsureRuns
            // was skipped above while the value was resident, so it has to follow here.
            if (api::status_t st = MakeNonResident(true)) return st;
            if (!EnsureRuns(0)) return API_ERR(log, api::ERR_NOMEMORY);
        }
        uint32_t lcn = 0, left = 0;
        const uint64_t vcn = offset >> shift;
        if (vcn > 0xFFFFFFFFull) return API_ERR(log, api::ERR_FS_TOOLARGE);
        // Only the hole at the offset is filled, up to its end; a caller with a longer range gets
        // a shorter length and asks again.
        if ((attrFlags & NTFS_ATTR_SPARSE) && Find(m_runs, static_cast<uint32_t>(vcn), &lcn, &left) &&
            lcn == CRunList::SPARSE_LCN) {
            const uint64_t endCluster = (offset + length + clusterSize - 1) >> shift;
            // With 4 KiB clusters, offset 8192 and length 10000, endCluster is 5 and vcn 2, so 3
            // clusters are wanted. A zero length still wants one.
            const uint64_t wanted = endCluster > vcn ? endCluster - vcn : 1;
            const auto n = static_cast<uint32_t>(wanted < left ? wanted : left);
            (void)m_volume->BeginUpdate();
            uint64_t bytes = 0;
            api::status_t st = FillHoles(static_cast<uint32_t>(vcn), n, (flags & NTFS_MAP_ZERO) != 0, &bytes);
            if (st == api::OK) {
                if (HasTotalAllocatedField())
                    NtfsPut64(m_header + NTFS_AH_TOTAL_ALLOCATED, NtfsGet64(m_header + NTFS_AH_TOTAL_ALLOCATED) + bytes);
                out->flags |= FS_MAP_ALLOCATED;
                Touch();
                st = Save(nullptr);
            }
            // The update is closed after a failure as well, and the earlier error takes precedence
            // over the one from closing.
            const api::status_t ended = m_volume->EndUpdate();
            if (st == api::OK) st = ended;
            if (st) return st;
        }
    }
    // The run that holds the offset.
    const uint64_t vcn = offset >> shift;
    if (vcn > 0xFFFFFFFFull) return API_ERR(log, api::ERR_FS_TOOLARGE);
    uint32_t lcn = 0, left = 0, start = 0;
    // Runs not in the cached list are loaded through the same output variables, so the code below
    // need not know where they came from.
    if (!m_runs->Lookup(static_cast<uint32_t>(vcn), &lcn, &left, nullptr, &start) || left == 0)
        if (api::status_t st = LoadRuns(m_runs, static_cast<uint32_t>(vcn), &lcn, &left, &start)) return st;
    if (left == 0) return API_ERR(log, api::ERR_INVALIDARG);
    const uint64_t inCluster = offset & m_volume->GetClusterMask();
    if (isCompressed && (flags & NTFS_MAP_ALLOCATE)) {
        if (lcn == CRunList::SPARSE_LCN) return API_ERR(log, api::ERR_INVALIDARG);
        // Keeps the answer to whole frames when it spans more than one: 35 clusters become 32,
        // while 10 stay 10.
        if (left > kFrameClusters) left -= left % kFrameClusters;
    }
    if (lcn == CRunList::SPARSE_LCN) {
        out->deviceOffset = FS_MAP_HOLE;
        out->length = (uint64_t{left} << shift) - inCluster;
    } else {
        out->deviceOffset = static_cast<int64_t>((uint64_t{lcn} << shift) + inCluster);
        out->length = (uint64_t{left} << shift) - inCluster;
        // Distance from the start of the run. With 4 KiB clusters, a run starting at VCN 10 and an
        // offset 100 bytes into VCN 13 give 3 * 4096 + 100 = 12388.
        out->runOffset = ((vcn - start) << shift) + inCluster;
    }
    sizes();
    return api::OK;
}

} // namespace VORN
