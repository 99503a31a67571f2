// Attribute sizes and clusters: the allocation fitted to a size, ranges of
// clusters taken from and given back to the volume, and size changes split
// into journal-sized passes.
#include <cstring>
#include <new>
#include "api/status_fs.h"
#include "api/trace.h"
#include "fslib/ntfsattr.h"
#include "fslib/ntfsfile.h"

namespace VORN {

namespace {

// Pads a length up to the next multiple of 8, so 13 becomes 16 and 16 stays 16. The result is cut
// to 32 bits, so callers pass lengths well below 2^32.
uint32_t Round8(uint64_t v) { return static_cast<uint32_t>((v + 7) & ~uint64_t{7}); }

// With 4096-byte clusters (shift 12) this limit is 2^44 bytes.
constexpr uint64_t kMaxClusters = uint64_t{1} << 32;
// Clusters per freeing or hole-adding step: their counts are 32 bits wide.
constexpr uint64_t kStep = 0x80000000;

} // namespace

// SetSizeEx tests m_dirty to decide whether a pass must call Save. The record is told as well when
// there is one, since m_record may be null.
void CAttribute::Touch() {
    m_dirty = 1;
    if (m_record) m_record->MarkDirty();
}

// The list was built by placement new in memory from m_memMgr (see NoteNewRun), so it is destroyed
// by hand before its memory is freed. The null pointer left behind makes the next NoteNewRun start
// an empty list.
void CAttribute::DropChanged() {
    if (!m_changed) return;
    m_changed->~CRunList();
    m_memMgr->Free(m_changed);
    m_changed = nullptr;
}

// Decided by the type code alone. A type not listed here, 0x80 among them, gives false.
bool CAttribute::MustStayResident(uint32_t type) {
    switch (type) {
    case 0x10: case 0x30: case 0x40: case 0x60: case 0x70: case 0x90: case 0xD0: return true;
    default: return false;
    }
}

// The framed flag alone does not prove that the field exists. The mapping pairs, and the name if
// there is one, must start at or after the end of the full header, otherwise their bytes lie where
// the field would be. The name offset of an unnamed attribute is ignored.
bool CAttribute::HasTotalAllocatedField() const {
    if (!m_header || IsResident() || !(NtfsGet16(m_header + NTFS_AH_FLAGS) & NTFS_ATTR_FRAMED)) return false;
    const uint32_t pairs = NtfsGet16(m_header + NTFS_AH_PAIRS_OFFSET);
    const uint32_t name = NtfsGet16(m_header + NTFS_AH_NAME_OFFSET);
    return pairs >= NTFS_AH_NONRESIDENT_FULL && (m_header[NTFS_AH_NAME_LENGTH] == 0 || name >= NTFS_AH_NONRESIDENT_FULL);
}

// Counts only clusters really held when the header has the field, otherwise falls back to the
// allocated size. A resident attribute owns no clusters and gives 0.
uint64_t CAttribute::GetTotalAllocated() const {
    if (!m_header || IsResident()) return 0;
    return HasTotalAllocatedField() ? NtfsGet64(m_header + NTFS_AH_TOTAL_ALLOCATED)
                                    : NtfsGet64(m_header + NTFS_AH_ALLOCATED_SIZE);
}

// Remembers which VCNs have a changed mapping, building the list on first use. A count of 0 adds
// no range but still creates the list and marks the attribute dirty. False means memory ran out.
bool CAttribute::NoteNewRun(uint32_t vcn, uint32_t count) {
    if (GetType() == 0x20) return true; // the list's runs are always written whole
    if (!m_changed) {
        void* p = m_memMgr->Alloc(sizeof(CRunList), api::MEM_ZERO);
        if (!p) return false;
        m_changed = ::new (p) CRunList(m_memMgr, CRunList::NO_LIMIT);
    }
    // Only the range matters here, so each VCN stands as its own target: a change of 4 clusters at
    // VCN 16 is kept as 16 -> 16, length 4.
    if (count && !m_changed->Add(vcn, vcn, count)) return false;
    Touch();
    return true;
}

// Places the run directly after the clusters already allocated and counts all of it as valid data,
// so the three sizes become equal. With 10 clusters held, 6 more and shift 12, each becomes 16 <<
// 12 = 65536. The sizes change only after the run is in the list.
bool CAttribute::AppendRun(uint32_t lcn, uint32_t count) {
    if (!m_header || IsResident() || !EnsureRuns(0)) return false;
    const uint64_t vcn = GetAllocatedClusters();
    const uint64_t size = (vcn + count) << m_volume->GetClusterShift();
    if (!m_runs->Add(static_cast<uint32_t>(vcn), lcn, count)) return false;
    for (uint32_t field : {NTFS_AH_ALLOCATED_SIZE, NTFS_AH_DATA_SIZE, NTFS_AH_INIT_SIZE}) NtfsPut64(m_header + field, size);
    return NoteNewRun(static_cast<uint32_t>(vcn), count);
}

// Builds a new block with the fixed header, the name and then the value, and swaps it in for the
// old one. An error leaves the old header in place; success frees it, so pointers into the old
// m_header are stale afterwards.
api::status_t CAttribute::ResizeResident(uint32_t length) {
    api::ILog* log = GetLog();
    const uint32_t nameUnits = m_header[NTFS_AH_NAME_LENGTH];
    const uint32_t nameOffset = NtfsGet16(m_header + NTFS_AH_NAME_OFFSET);
    const uint32_t oldLength = NtfsGet32(m_header + NTFS_AH_VALUE_LENGTH);
    const uint32_t oldAt = NtfsGet16(m_header + NTFS_AH_VALUE_OFFSET);
    // The offsets and lengths come from the header itself and are checked against the buffer
    // before anything is copied. The sums are 64 bits wide so that a huge value length cannot wrap
    // past the check.
    if (uint64_t{oldAt} + oldLength > m_capacity || (nameUnits && uint64_t{nameOffset} + 2 * nameUnits > m_capacity))
        return API_ERR(log, api::ERR_INCONSISTENT);
    const uint32_t nameArea = NtfsNameArea(nameUnits);
    const uint32_t total = NTFS_AH_RESIDENT_SIZE + nameArea + Round8(length);
    auto* h = static_cast<uint8_t*>(m_memMgr->Alloc(total, api::MEM_ZERO));
    if (!h) return API_ERR(log, api::ERR_NOMEMORY);
    // The copied length and name offset describe the old layout, which is why both are overwritten
    // just below.
    std::memcpy(h, m_header, 16); // type, flags, instance, name length
    NtfsPut32(h + NTFS_AH_LENGTH, total);
    NtfsPut16(h + NTFS_AH_NAME_OFFSET, nameUnits ? NTFS_AH_RESIDENT_SIZE : 0);
    if (nameUnits) std::memcpy(h + NTFS_AH_RESIDENT_SIZE, m_header + nameOffset, 2 * nameUnits);
    NtfsPut32(h + NTFS_AH_VALUE_LENGTH, length);
    NtfsPut16(h + NTFS_AH_VALUE_OFFSET, static_cast<uint16_t>(NTFS_AH_RESIDENT_SIZE + nameArea));
    h[NTFS_AH_INDEXED] = GetType() == 0x30 ? 1 : 0;
    // Copies the shorter of the two lengths: shrinking cuts the value, and growing leaves the
    // zeros from MEM_ZERO behind it.
    std::memcpy(h + NTFS_AH_RESIDENT_SIZE + nameArea, m_header + oldAt, oldLength < length ? oldLength : length);
    m_memMgr->Free(m_header);
    m_header = h;
    m_capacity = total;
    Touch();
    return api::OK;
}

// Compares the clusters needed (c) with those held (h), then frees, adds a hole or allocates. It
// changes the header and run list in memory but does not save them; SetSizeEx does that. With keep
// set, surplus clusters stay allocated. With mode 1, a partial allocation is accepted.
api::status_t CAttribute::SetAllocatedSize(uint64_t size, int32_t mode, bool keep) {
    api::ILog* log = GetLog();
    if (!m_header) return API_ERR(log, api::ERR_INVALIDARG);
    if (IsResident()) {
        if (NtfsGet32(m_header + NTFS_AH_VALUE_LENGTH) == size) return api::OK;
        // No move out to clusters happens here: a resident value must stay below the size of a
        // file record. SetSizeEx calls ChooseResidency before it grows an attribute.
        if (size >= m_volume->GetRecordSize()) return API_ERR(log, api::ERR_INVALIDARG);
        return ResizeResident(static_cast<uint32_t>(size));
    }
    const bool unnamedData = GetType() == 0x80 && m_header[NTFS_AH_NAME_LENGTH] == 0;
    if (unnamedData && m_record && (m_record->GetStateFlags() & 0xF00)) return API_ERR(log, api::ERR_NOTSUPPORTED);
    const uint16_t flags = NtfsGet16(m_header + NTFS_AH_FLAGS);
    const uint8_t shift = m_volume->GetClusterShift();
    // Compressed and sparse data is allocated in whole frames: a unit of 4 gives 16 clusters. The
    // mask keeps the shift below 32 whatever the header holds.
    const uint64_t frame = (flags & NTFS_ATTR_FRAMED) ? uint64_t{1} << (m_header[NTFS_AH_COMPRESSION_UNIT] & 31) : 1;
    // Run lists name VCNs up to 2^32 - 1: an attribute ends at 2^32 clusters at
    // most. Refused before rounding: a size near 2^64 would round to none.
    if (size > kMaxClusters << shift) return API_ERR(log, api::ERR_FS_TOOLARGE);
    // Rounds up to clusters, then to frames. With 4096-byte clusters and frames of 16, a size of
    // 70000 needs 18 clusters and so gets 32.
    const uint64_t c = (((size + m_volume->GetClusterMask()) >> shift) + frame - 1) / frame * frame;
    if (c > kMaxClusters) return API_ERR(log, api::ERR_FS_TOOLARGE);
    if (!EnsureRuns(0)) return API_ERR(log, api::ERR_NOMEMORY);
    const uint64_t h = GetAllocatedClusters();
    if (h > kMaxClusters) return API_ERR(log, api::ERR_FS_TOOLARGE);
    const uint64_t dataSize = NtfsGet64(m_header + NTFS_AH_DATA_SIZE);
    bool changed = false;
    // Writing only real differences keeps changed false when nothing moved, so the attribute is
    // not marked dirty for no reason.
    auto put = [&](uint32_t field, uint64_t v) {
        if (NtfsGet64(m_header + field) == v) return;
        NtfsPut64(m_header + field, v);
        changed = true;
    };
    // Valid data may not reach past the data size. This only lowers the field; SetSizeEx is the
    // one that raises it.
    auto lowerInit = [&](uint64_t to) {
        if (NtfsGet64(m_header + NTFS_AH_INIT_SIZE) > to) put(NTFS_AH_INIT_SIZE, to);
    };
    api::status_t result = api::OK;
    if (c < h) {
        // Fewer clusters are needed than held, yet the data size may still be growing into surplus
        // clusters. The clusters stay if keep is set, or if the data grows and there is no cluster
        // bitmap. Growing from 5000 to 9000 bytes with 16 clusters of 4096 held needs 3: keep
        // leaves all 16, otherwise 13 are freed.
        const bool sizesOnly = (size > dataSize && (keep || !m_volume->GetClusterBitmap())) || (size <= dataSize && keep);
        if (sizesOnly) {
            if (keep && size <= dataSize && unnamedData && m_record) m_record->SetStateFlags(NTFS_FR_TRIM_AT_CLOSE, 0);
        } else {
            // Set before the first cluster is freed, so that an early return on an error still
            // leaves the attribute marked as changed.
            m_dirty = 1;
            // c < h: every VCN freed fits 32 bits, the count may not.
            uint32_t released = 0;
            // Emptying an attribute of 2^32 clusters takes two steps of 2^31. The runs are left in
            // the list during the loop, because Truncate drops them all at once afterwards.
            for (uint64_t at = c; at < h;) {
                const uint64_t n = h - at < kStep ? h - at : kStep;
                uint32_t freed = 0;
                if (api::status_t st = FreeRange(static_cast<uint32_t>(at), static_cast<uint32_t>(n), &freed, true))
                    return st;
                released += freed;
                at += n;
            }
            m_runs->Truncate(static_cast<uint32_t>(c));
            put(NTFS_AH_ALLOCATED_SIZE, uint64_t{c} << shift);
            if (HasTotalAllocatedField()) {
                // Only real clusters are subtracted, since holes were never part of this total. If
                // 16 clusters are cut and 10 of them are holes, it falls by 6 clusters. It stops
                // at 0 rather than wrapping.
                const uint64_t total = NtfsGet64(m_header + NTFS_AH_TOTAL_ALLOCATED), bytes = uint64_t{released} << shift;
                put(NTFS_AH_TOTAL_ALLOCATED, total > bytes ? total - bytes : 0);
            }
            if (flags & NTFS_ATTR_COMPRESSED) m_volume->InvalidateFrames(m_record, static_cast<uint32_t>(c / 16));
        }
        lowerInit(size);
        put(NTFS_AH_DATA_SIZE, size);
    } else if (c == h) {
        // The clusters already fit, so only the two sizes in the header change and the run list is
        // left alone.
        if (dataSize == size) return api::OK;
        put(NTFS_AH_DATA_SIZE, size);
        lowerInit(size);
    } else if (flags & NTFS_ATTR_FRAMED) {
        // h < c: the hole starts below 2^32; 2^32 clusters of it take two runs.
        for (uint64_t at = h; at < c;) {
            const uint64_t n = c - at < kStep ? c - at : kStep;
            // A framed attribute grows by a hole and takes no clusters from the volume yet. The
            // hole must be both in the run list and among the changed ranges; if either fails, the
            // list is cut back to h. The sizes have not been touched at that point, so they still
            // match.
            if (!m_runs->Add(static_cast<uint32_t>(at), CRunList::SPARSE_LCN, static_cast<uint32_t>(n)) ||
                !NoteNewRun(static_cast<uint32_t>(at), static_cast<uint32_t>(n))) {
                m_runs->Truncate(static_cast<uint32_t>(h));
                return API_ERR(log, api::ERR_NOMEMORY);
            }
            at += n;
        }
        if (flags & NTFS_ATTR_COMPRESSED) m_volume->InvalidateFrames(m_record, static_cast<uint32_t>(h / 16));
        put(NTFS_AH_DATA_SIZE, size);
        put(NTFS_AH_ALLOCATED_SIZE, uint64_t{c} << shift);
    } else {
        uint32_t last = 0, given = 0;
        // Asks for the cluster right after the last one held, so that growth can continue the last
        // run. Without such a cluster the hint is 0.
        const uint32_t hint = GetLastLcn(&last) ? last + 1 : 0;
        // No volume has 2^32 free clusters to give.
        if (c - h > 0xFFFFFFFFull) return API_ERR(log, api::ERR_FS_NOCLUSTERS);
        result = AllocateRange(static_cast<uint32_t>(h), hint, static_cast<uint32_t>(c - h), 0, mode, &given);
        // In mode 1 a shortage counts as progress once at least one cluster was given. The error
        // is still returned at the end, after the sizes are set, so the caller learns that the
        // size was not reached.
        if (result != api::OK && !(mode == 1 && result == api::ERR_FS_NOCLUSTERS && given)) return result;
        // A partial allocation (mode 1) stays described by the sizes: no
        // cluster is left outside them.
        const uint64_t reached = (uint64_t{h} + given) << shift;
        // With 4 clusters held, 10 needed and 3 given, the attribute ends at 7 clusters: 28672
        // bytes at 4096 each, and the data size is capped there.
        put(NTFS_AH_ALLOCATED_SIZE, reached);
        put(NTFS_AH_DATA_SIZE, size < reached ? size : reached);
        lowerInit(NtfsGet64(m_header + NTFS_AH_DATA_SIZE));
    }
    if (changed) Touch();
    return result;
}

// Maps count clusters from vcn on, asking the volume again as long as it returns shorter pieces.
// Each piece enters the run list and the changed ranges; the sizes in the header are left to the
// caller. A failure gives everything back, except that mode 1 keeps what it got when the volume
// runs out.
api::status_t CAttribute::AllocateRange(uint32_t vcn, uint32_t hint, uint32_t count, uint32_t extra, int32_t mode,
                                        uint32_t* given) {
    api::ILog* log = GetLog();
    if (given) *given = 0;
    IBitmap* bitmap = m_volume->GetClusterBitmap();
    const uint64_t free = bitmap ? bitmap->GetFreeCount() : 0;
    // Checked first so that a plain shortage costs no work to undo. Without a bitmap the free
    // count is taken as 0, and any count above 0 is refused.
    if (free < count) {
        if (log) log->Print(api::LOG_T, 6, "Failed to allocate %x, free %zx", count, static_cast<size_t>(free));
        return API_ERR(log, api::ERR_FS_NOCLUSTERS);
    }
    int32_t flags;
    switch (mode) {
    case -2: case -1: flags = mode; break;
    // Modes 0 and 1 ask the volume in the same way and differ only in what happens when clusters
    // run out midway.
    case 0: case 1: flags = 1; break;
    default: return API_ERR(log, api::ERR_INVALIDARG);
    }
    if (!EnsureRuns(0)) return API_ERR(log, api::ERR_NOMEMORY);
    // A hole filled inside the list (a compressed frame) has runs after it
    // that a failure must keep.
    uint32_t holeLcn = 0, holeLength = 0;
    // Looked up before the loop, because adding the first piece already overwrites the hole.
    const bool inside = m_runs->Lookup(vcn, &holeLcn, &holeLength, nullptr, nullptr) && holeLength;
    uint32_t got = 0;
    api::status_t st = api::OK;
    while (got < count) {
        uint32_t first = 0, length = 0;
        st = m_volume->AllocateClusters(hint, count - got + extra, &first, &length, flags);
        // A success without clusters would leave got unchanged and the loop would never end.
        if (st == api::OK && length == 0) st = api::ERR_FS_NOCLUSTERS;
        if (st != api::OK) {
            if (mode == 1 && st == api::ERR_FS_NOCLUSTERS) {
                if (given) *given = got;
                return st;
            }
            break;
        }
        if (!m_runs->Add(vcn + got, first, length)) {
            // This piece never reached the run list, so the FreeRange below could not find it. It
            // has to be given back here.
            if (bitmap) bitmap->MarkFree(first, length);
            st = api::ERR_NOMEMORY;
            break;
        }
        // Counted before NoteNewRun, so that a failure there still frees this piece together with
        // the earlier ones.
        got += length;
        if (!NoteNewRun(vcn + got - length, length)) {
            st = api::ERR_NOMEMORY;
            break;
        }
        // The caller's hint fits only the first piece; later requests do not repeat it.
        hint = 0xFFFFFFFF;
    }
    if (st != api::OK) {
        // Must come before the runs are replaced, since FreeRange finds the clusters to free
        // through them. They are kept during the call because the next line puts the hole back or
        // cuts the list.
        if (got) (void)FreeRange(vcn, got, nullptr, true);
        if (!inside || !m_runs->Add(vcn, CRunList::SPARSE_LCN, count)) m_runs->Truncate(vcn);
        return API_ERR(log, st);
    }
    if (given) *given = got;
    return api::OK;
}

// Suggests an LCN for the cluster at vcn: next to its predecessor, else at the matching distance
// from a nearby run, else in a free stretch found by a probe. It reserves nothing, and 0 means
// there is no preference.
uint32_t CAttribute::AllocHint(uint32_t vcn) {
    if (!m_runs) return 0;
    uint32_t lcn = 0, left = 0;
    if (vcn > 0 && m_runs->Lookup(vcn - 1, &lcn, &left, nullptr, nullptr) && lcn != CRunList::SPARSE_LCN) return lcn + 1;
    uint64_t index = 0;
    const bool holds = vcn > 0 && m_runs->FindIndex(vcn - 1, &index);
    const uint64_t count = m_runs->GetCount();
    // Extends the run's mapping in a straight line to vcn, leaving room for the gap between them.
    // A run at VCN 0 and LCN 100 gives 116 for VCN 16. Holes have no LCN to extend and are
    // refused.
    auto fromRun = [&](uint64_t i, uint32_t* out) {
        uint32_t start = 0, target = 0, length = 0;
        if (!m_runs->GetRun(i, &start, &target, &length) || target == CRunList::SPARSE_LCN) return false;
        *out = target + (vcn - start);
        return true;
    };
    uint32_t hint = 0;
    if (vcn == 0) {
        // If the first run is a hole, the second may be the nearest one with clusters. When that
        // one maps VCN 4 to LCN 204, the unsigned sum comes to 200, just far enough before it.
        if ((count > 1 && fromRun(1, &hint)) || (count > 0 && fromRun(0, &hint))) return hint;
    } else {
        // The run before vcn, then back to the nearest allocated one.
        for (uint64_t i = holds ? index + 1 : index; i-- > 0;)
            if (fromRun(i, &hint)) return hint;
    }
    if (vcn <= 15) {
        // Probe where vcn + 1 clusters are free and give them back at once:
        // the first clusters of a small attribute can then lie together.
        uint32_t first = 0, length = 0;
        if (m_volume->AllocateClusters(0, vcn + 1, &first, &length, -1) == api::OK && length) {
            if (IBitmap* bitmap = m_volume->GetClusterBitmap()) bitmap->MarkFree(first, length);
            // For VCN 3 the probe looks for 4 clusters. If they start at 500 the hint is 503,
            // which leaves 500 to 502 for VCNs 0 to 2.
            return first + vcn;
        }
    }
    return 0;
}

// Walks the runs of the range and gives their clusters back to the volume, passing over holes.
// With keepRuns false the range then becomes one hole; with true the caller must deal with the
// runs. Pieces are freed as they are met, so an error can follow earlier ones already freed, and
// *released is then still 0.
api::status_t CAttribute::FreeRange(uint32_t vcn, uint32_t count, uint32_t* released, bool keepRuns) {
    api::ILog* log = GetLog();
    if (released) *released = 0;
    if (count == 0) return api::OK;
    if (!m_header || IsResident() || !EnsureRuns(0)) return API_ERR(log, api::ERR_INVALIDARG);
    IBitmap* bitmap = m_volume->GetClusterBitmap();
    // The end may be exactly 2^32, which is why it and the position are 64 bits wide.
    const uint64_t end = uint64_t{vcn} + count;
    uint32_t total = 0;
    for (uint64_t v = vcn; v < end;) {
        uint32_t lcn = 0, length = 0;
        if (!m_runs->Lookup(static_cast<uint32_t>(v), &lcn, &length, nullptr, nullptr) || length == 0)
            if (api::status_t st = LoadRuns(m_runs, static_cast<uint32_t>(v), &lcn, &length, nullptr)) return st;
        if (length == 0) return API_ERR(log, api::ERR_INVALIDARG);
        // A run may reach past the range: with 100 clusters left in the run and 30 in the range,
        // only 30 are taken.
        const auto n = static_cast<uint32_t>(end - v < length ? end - v : length);
        // Runs reaching past the volume are no clusters of this volume to free.
        if (lcn != CRunList::SPARSE_LCN && uint64_t{lcn} + n > m_volume->GetTotalClusters())
            return API_ERR(log, api::ERR_INCONSISTENT);
        if (lcn != CRunList::SPARSE_LCN) {
            // Counts every mapped cluster, even one the bitmap already shows as free, because the
            // attribute gives up its mapping either way.
            total += n;
            if (bitmap && bitmap->IsUsed(lcn, n)) {
                // Trimmed while still marked used: once marked free, the clusters could be given
                // to another owner.
                m_volume->TrimClusters(lcn, n);
                bitmap->MarkFree(lcn, n);
            } else if (bitmap) {
                // Some are free already: the volume is inconsistent; free only what is used.
                m_volume->MarkVolumeDirty();
                // Frees each unbroken stretch of used clusters. With used, used, free, used, free,
                // free it frees 2 clusters at offset 0 and 1 at offset 3. A free cluster gives k =
                // 0, and the step of 1 moves past it.
                for (uint32_t i = 0; i < n;) {
                    uint32_t k = 0;
                    while (i + k < n && bitmap->IsUsed(uint64_t{lcn} + i + k, 1)) ++k;
                    if (k) {
                        m_volume->TrimClusters(lcn + i, k);
                        bitmap->MarkFree(uint64_t{lcn} + i, k);
                    }
                    i += k ? k : 1;
                }
            }
        }
        v += n;
    }
    // If the range held only holes, its mapping stays as it was and nothing needs to be noted.
    if (total) {
        if (!keepRuns && !m_runs->Add(vcn, CRunList::SPARSE_LCN, count)) return API_ERR(log, api::ERR_NOMEMORY);
        if (!NoteNewRun(vcn, count)) return API_ERR(log, api::ERR_NOMEMORY);
    }
    if (released) *released = total;
    return api::OK;
}

// Brings data size, valid size and clusters to the wanted values in one or more passes. Each pass
// lies between BeginUpdate and EndUpdate and saves its own state, so a later failure leaves the
// size reached by the passes before it.
api::status_t CAttribute::SetSizeEx(uint64_t dataSize, const uint64_t* validSize, uint64_t* totalAllocated, bool keep,
                                    bool /*placement: the base record is the only place so far*/) {
    api::ILog* log = GetLog();
    if (!m_header) return API_ERR(log, api::ERR_INVALIDARG);
    // These read the header afresh on each call, because a pass may replace m_header or change
    // whether the attribute is resident.
    auto size = [&] { return IsResident() ? NtfsGet32(m_header + NTFS_AH_VALUE_LENGTH) : NtfsGet64(m_header + NTFS_AH_DATA_SIZE); };
    auto valid = [&] { return IsResident() ? NtfsGet32(m_header + NTFS_AH_VALUE_LENGTH) : NtfsGet64(m_header + NTFS_AH_INIT_SIZE); };
    // A null validSize keeps the present valid size. Either way it is cut to the new data size.
    uint64_t v = validSize ? *validSize : valid();
    if (v > dataSize) v = dataSize;
    if (!IsResident() && (NtfsGet16(m_header + NTFS_AH_FLAGS) & NTFS_ATTR_SPARSE)) keep = false;
    // Rounds exactly as SetAllocatedSize does; otherwise the shortcut below would miss surplus
    // clusters or see some that are not there.
    auto neededClusters = [&](uint64_t bytes) {
        const uint64_t frame = (NtfsGet16(m_header + NTFS_AH_FLAGS) & NTFS_ATTR_FRAMED)
                                   ? uint64_t{1} << (m_header[NTFS_AH_COMPRESSION_UNIT] & 31) : 1;
        return (((bytes + m_volume->GetClusterMask()) >> m_volume->GetClusterShift()) + frame - 1) / frame * frame;
    };
    auto report = [&] {
        if (totalAllocated) *totalAllocated = GetTotalAllocated();
        return api::OK;
    };
    // Equal sizes are not enough to skip the work: unsaved changes must still be written, and
    // without keep any surplus clusters must still be freed.
    if (size() == dataSize && v == valid() && !m_dirty &&
        (keep || IsResident() || neededClusters(dataSize) == GetAllocatedClusters()))
        return report();
    const uint32_t type = GetType();
    const uint64_t mask = m_volume->GetClusterMask();
    // Rounded up to whole clusters: 10000 bytes with 4096-byte clusters becomes 12288. A step of 0
    // means the change is made in one pass.
    const uint64_t step = m_volume->IsJournalActive() ? (uint64_t{m_volume->GetJournalStep()} + mask) & ~mask : 0;
    for (;;) {
        const uint64_t before = size();
        if (log)
            log->Print(api::LOG_D1, 8, "SetSizeEx r=%x (%llx,%llx,%llx) => (%llx,%llx), %s",
                       m_record ? m_record->GetNumber() : 0, static_cast<unsigned long long>(valid()),
                       static_cast<unsigned long long>(before), static_cast<unsigned long long>(GetTotalAllocated()),
                       static_cast<unsigned long long>(v), static_cast<unsigned long long>(dataSize), keep ? "k" : "t");
        (void)m_volume->BeginUpdate();
        api::status_t st = api::OK;
        // The size is already right, so this pass only frees clusters beyond it.
        if (!keep && before == dataSize) {
            st = SetAllocatedSize(dataSize, 0, false);
        } else if (dataSize < before) {
            // Shrinking from 100 to 10 with a step of 40 goes through 60 and 20. The last pass
            // covers what is left.
            const uint64_t target = step && before - dataSize > step ? before - step : dataSize;
            st = SetAllocatedSize(target, 0, keep);
        }
        // Residency is chosen once the size is reached or grows, not between shrinking passes.
        if (st == api::OK && before != dataSize && (size() == dataSize || dataSize > size())) {
            const bool instance = !m_record || m_record->GetDataSlot() != this;
            st = ChooseResidency(dataSize, instance, type == 0x80);
            // Read again because ChooseResidency may have changed the size; only the growth still
            // left goes to SetAllocatedSize.
            const uint64_t now = size();
            if (st == api::OK && dataSize > now) {
                const uint64_t target = step && dataSize - now > step ? now + step : dataSize;
                st = SetAllocatedSize(target, 0, keep);
            }
        }
        if (st == api::OK && !IsResident()) {
            // The valid size follows the size reached so far. With 90 wanted and a pass that ends
            // at 60, it is 60 for now, and a later pass raises it.
            const uint64_t want = v < size() ? v : size();
            if (NtfsGet64(m_header + NTFS_AH_INIT_SIZE) != want) {
                NtfsPut64(m_header + NTFS_AH_INIT_SIZE, want);
                Touch();
            }
        }
        if (st == api::OK && m_dirty) st = Save(nullptr);
        // Called after a failure too, so that it pairs with BeginUpdate. The earlier error is the
        // one returned.
        const api::status_t ended = m_volume->EndUpdate();
        if (st == api::OK) st = ended;
        if (st != api::OK) return st;
        if (size() == dataSize) break;
        if (size() == before) return API_ERR(log, api::ERR_INVALIDARG); // no progress: never loop
    }
    return report();
}

} // namespace VORN
