// The cluster-level control handlers of NTFS: reading and replacing the
// bad-cluster list of $BadClus:$Bad, marking cluster ranges used or free,
// emptying $LogFile and discarding free clusters of a byte range.
#include <algorithm>
#include <cstring>
#include "api/status_fs.h"
#include "api/trace.h"
#include "fslib/ntfsattr.h"
#include "fslib/ntfsattrbitmap.h"
#include "fslib/ntfsattrlist.h"
#include "fslib/ntfsdir.h"
#include "fslib/ntfsfile.h"
#include "fslib/ntfsrecord.h"

namespace VORN {

namespace {

uint8_t* Out(const CFileSystemNtfs::ControlRequest& r) { return static_cast<uint8_t*>(r.output); }
const uint8_t* In(const CFileSystemNtfs::ControlRequest& r) { return static_cast<const uint8_t*>(r.input); }

const uint16_t kBad[4] = {'$', 'B', 'a', 'd'};

struct BadRuns {
    uint8_t* out;
    uint64_t capacity;
    uint64_t used;
    uint32_t count;
    api::status_t status;
};

api::status_t CollectBadRun(uint32_t, uint32_t lcn, uint32_t length, void* context) {
    auto* b = static_cast<BadRuns*>(context);
    if (lcn == CRunList::SPARSE_LCN) return api::OK;
    if (b->used + 8 <= b->capacity) {
        NtfsPut32(b->out + b->used, lcn);
        NtfsPut32(b->out + b->used + 4, length);
        b->used += 8;
    } else {
        b->status = api::ERR_MOREDATA;
    }
    // Counted even when it does not fit: the caller learns how many there are.
    ++b->count;
    return api::OK;
}

// Adds every record r's attribute list names, besides r, to records (a
// run list used as a set of record numbers); false without memory.
bool NoteListedRecords(CFileRecord* r, CRunList* records) {
    CAttrList* list = r->GetAttrList();
    if (!list) return true;
    for (const uint8_t* e = list->Next(nullptr); e; e = list->Next(e)) {
        const uint32_t number = NtfsGet32(e + NTFS_AL_RECORD);
        uint32_t lcn = 0, left = 0;
        if (number == r->GetNumber() || records->Lookup(number, &lcn, &left, nullptr, nullptr)) continue;
        if (!records->Add(number, number, 1)) return false;
    }
    return true;
}

// Marks [first, first + count) used or free, changing only the clusters in
// the other state: pairs of a list may overlap, and the bitmap's counts
// assume every change flips a bit.
void SetClusters(IBitmap* bitmap, uint64_t first, uint64_t count, bool used) {
    const uint64_t end = first + count;
    for (uint64_t c = first; c < end;) {
        const bool isFree = bitmap->IsFree(c, 1);
        uint64_t stop = c + 1;
        while (stop < end && bitmap->IsFree(stop, 1) == isFree) ++stop;
        if (isFree == used) {
            if (used) bitmap->MarkUsed(c, stop - c);
            else bitmap->MarkFree(c, stop - c);
        }
        c = stop;
    }
}

// True when every cluster of [lcn, lcn + length) is free or already in the
// bad list (mapped onto itself by $Bad): a file's clusters never become bad
// ones, so a later list without them cannot free them under the file.
bool MayBecomeBad(const CRunList* bad, IBitmap* bitmap, uint64_t lcn, uint64_t length) {
    const uint64_t end = lcn + length;
    for (uint64_t c = lcn; c < end;) {
        uint32_t mapped = 0, left = 0;
        const bool found = bad && bad->Lookup(static_cast<uint32_t>(c), &mapped, &left, nullptr, nullptr) && left;
        const uint64_t step = found ? std::min<uint64_t>(left, end - c) : end - c;
        if (!(found && mapped == c) && !bitmap->IsFree(c, step)) return false;
        c += step;
    }
    return true;
}

} // namespace

api::status_t CFileSystemNtfs::OnGetBadBlocks() {
    BadRuns runs{Out(m_ctl), m_ctl.outputSize, 4, 0, api::OK};
    // The volume keeps the list loaded, detached from record 8.
    const CRunList* list = m_badClusters && m_badData ? m_badData->GetRunList() : nullptr;
    for (uint32_t vcn = 0, end = list ? list->GetEndVcn() : 0; vcn < end;) {
        uint32_t lcn = 0, length = 0;
        if (!list->Lookup(vcn, &lcn, &length, nullptr, nullptr) || length == 0) break;
        (void)CollectBadRun(vcn, lcn, length, &runs);
        vcn += length;
    }
    NtfsPut32(Out(m_ctl), runs.count);
    *m_ctl.returned = runs.used;
    if (m_log) m_log->Print(api::LOG_T, 6, "ioctl:OnGetBadBlocks => %x", runs.count);
    return runs.status;
}

api::status_t CFileSystemNtfs::OnSetBadBlocks() {
    const uint32_t pairs = NtfsGet32(In(m_ctl));
    if (m_log) m_log->Print(api::LOG_T, 6, "ioctl:OnSetBadBlocks %x", pairs);
    // The pairs must lie inside the input and every run below the last cluster.
    if (uint64_t{pairs} * 8 > m_ctl.inputSize - 4) return API_ERR(m_log, api::ERR_INVALIDARG);
    const uint8_t* in = In(m_ctl) + 4;
    uint64_t badTotal = 0;
    for (uint32_t i = 0; i < pairs; ++i) {
        const uint64_t lcn = NtfsGet32(in + 8 * i), length = NtfsGet32(in + 8 * i + 4);
        if (lcn + length >= m_totalClusters) return API_ERR(m_log, api::ERR_INVALIDARG);
        badTotal += length;
    }
    api::status_t st = api::OK;
    CFileRecord* r = TakeRecord(8, &st);
    if (!r) return st;
    uint16_t units[8] = {'$', 'B', 'a', 'd', 'C', 'l', 'u', 's'};
    const uint8_t* h = r->FindFileName(units, 8) == api::OK
                           ? r->FindAttribute(nullptr, nullptr, 0x80, kBad, 4, nullptr, nullptr)
                           : nullptr;
    if (!h || !h[NTFS_AH_NONRESIDENT] || (NtfsGet16(h + NTFS_AH_FLAGS) & (NTFS_ATTR_COMPRESSED | NTFS_ATTR_SPARSE))) {
        r->Release();
        return API_ERR(m_log, api::ERR_INCONSISTENT);
    }
    // The old runs, all of them, before anything changes.
    CAttribute old(m_memMgr, this);
    st = old.Init(h, r, 0);
    if (st == api::OK) st = old.LoadAllRuns();
    // The new list as byte ranges, zero-terminated; empty pairs name nothing.
    auto* ranges = static_cast<uint64_t*>(m_memMgr->Alloc((uint64_t{pairs} + 1) * 16, 0));
    if (st == api::OK && !ranges) st = api::ERR_NOMEMORY;
    if (st != api::OK) {
        if (ranges) m_memMgr->Free(ranges);
        r->Release();
        return API_ERR(m_log, st);
    }
    uint32_t n = 0;
    for (uint32_t i = 0; i < pairs; ++i) {
        const uint64_t lcn = NtfsGet32(in + 8 * i), length = NtfsGet32(in + 8 * i + 4);
        if (!length) continue;
        if (!MayBecomeBad(old.GetRunList(), m_clusterBitmap, lcn, length)) {
            m_memMgr->Free(ranges);
            r->Release();
            return API_ERR(m_log, api::ERR_FS_BADSTATE);
        }
        ranges[2 * n] = lcn << m_clusterShift;
        ranges[2 * n + 1] = length << m_clusterShift;
        ++n;
    }
    ranges[2 * n] = ranges[2 * n + 1] = 0;
    st = ReplaceBadList(r, &old, ranges);
    m_memMgr->Free(ranges);
    old.Close();
    r->Release();
    if (st != api::OK) return API_ERR(m_log, st);
    if (m_log) m_log->Print(32, 8, "Bad clusters: %x in %x runs (%llx named)", m_badClusters, m_badRuns,
                            static_cast<unsigned long long>(badTotal));
    return api::OK;
}

api::status_t CFileSystemNtfs::ReplaceBadList(CFileRecord* r, CAttribute* old, const uint64_t* ranges) {
    // The new stream is complete in memory before the old one leaves the record.
    CAttribute fresh(m_memMgr, this);
    fresh.SetFileRecord(r);
    if (api::status_t st = fresh.InitBadClus(ranges, false)) return st;
    CRunList listed(m_memMgr, CRunList::NO_LIMIT);
    if (!NoteListedRecords(r, &listed)) return api::ERR_NOMEMORY;
    // Clusters that become bad are marked used on disk before the record
    // names them, so that no state on disk leaves a listed cluster free.
    MarkNewlyBad(old->GetRunList(), ranges, true);
    // Each write goes inside an update: under the own journal one transaction each.
    auto flush = [this] { return NtfsInUpdate(this, [this] { return Flush(false); }); };
    api::status_t st = flush();
    if (st == api::OK)
        st = NtfsInUpdate(this, [&]() -> api::status_t {
            if (api::status_t s = r->RemoveAttributes(0x80, kBad, 4)) return s;
            if (api::status_t s = fresh.InsertInto(r)) return s;
            if (api::status_t s = FlushMftChanges()) return s;
            r->MarkDirty();
            // Its subrecords first, then record 8 itself: the one write that switches lists.
            return r->Flush(nullptr, 0);
        });
    if (st != api::OK) {
        // The record as the disk holds it, with the old list, comes back;
        // records taken for the new stream and the clusters marked for it
        // are free again.
        CRunList taken(m_memMgr, CRunList::NO_LIMIT);
        if (NoteListedRecords(r, &taken))
            for (uint32_t i = 0; i < taken.GetCount(); ++i) {
                uint32_t number = 0, lcn = 0, length = 0;
                taken.GetRun(i, &number, &lcn, &length);
                for (uint32_t n = number; n < number + length; ++n) {
                    uint32_t mapped = 0, left = 0;
                    if (!listed.Lookup(n, &mapped, &left, nullptr, nullptr) && m_mftBitmap->IsUsed(n, 1)) FreeRecord(n);
                }
            }
        r->ClearDirty();
        const api::status_t reloaded = r->Load(8);
        MarkNewlyBad(old->GetRunList(), ranges, false);
        if (reloaded != api::OK && m_log) m_log->Print(api::LOG_W, 0, "Can't reload $BadClus after a failed update");
        return st;
    }
    // The old list's clusters become free unless the new list names them again.
    const CRunList* runs = old->GetRunList();
    for (uint32_t vcn = 0, end = runs ? runs->GetEndVcn() : 0; vcn < end;) {
        uint32_t lcn = 0, length = 0;
        if (!runs->Lookup(vcn, &lcn, &length, nullptr, nullptr) || length == 0) break;
        if (lcn != CRunList::SPARSE_LCN) SetClusters(m_clusterBitmap, lcn, length, false);
        vcn += length;
    }
    for (const uint64_t* range = ranges; range[1]; range += 2)
        SetClusters(m_clusterBitmap, range[0] >> m_clusterShift, range[1] >> m_clusterShift, true);
    // The volume's view of the list follows the record.
    if ((st = LoadBadClus())) return st;
    return flush();
}

api::status_t CFileSystemNtfs::FlushMftChanges() {
    // Records taken for a subrecord change $MFT's sizes and bitmap: those
    // reach the disk (and the mirror) before a base record names the records.
    CAttribute* data = m_mftFile->GetDataSlot();
    CAttribute* bitmap = m_mftFile->GetOtherSlot();
    if (bitmap && bitmap->GetType() != 0xB0) bitmap = nullptr;
    if (data && data->IsDirty())
        if (api::status_t st = data->Save(m_mftFile)) return st;
    if (bitmap && bitmap->IsDirty())
        if (api::status_t st = bitmap->Save(m_mftFile)) return st;
    if (api::status_t st = m_mftFile->Flush(nullptr, 0)) return st;
    if (bitmap && m_mftBitmap->IsDirty())
        if (api::status_t st = m_mftBitmap->Flush(&AttrBitmapStorage, bitmap)) return st;
    return UpdateMftMirror();
}

void CFileSystemNtfs::MarkNewlyBad(const CRunList* old, const uint64_t* ranges, bool used) {
    for (const uint64_t* range = ranges; range[1]; range += 2) {
        const uint64_t first = range[0] >> m_clusterShift, end = first + (range[1] >> m_clusterShift);
        for (uint64_t c = first; c < end;) {
            uint32_t mapped = 0, left = 0;
            const bool found = old && old->Lookup(static_cast<uint32_t>(c), &mapped, &left, nullptr, nullptr) && left;
            const uint64_t step = found ? std::min<uint64_t>(left, end - c) : end - c;
            // Clusters of the old list are used already and stay so.
            if (!(found && mapped == c)) SetClusters(m_clusterBitmap, c, step, used);
            c += step;
        }
    }
}

api::status_t CFileSystemNtfs::OnFsMarkClusters() {
    if (m_log) m_log->Print(api::LOG_T, 6, "ioctl:OnFsMarkClusters");
    const bool used = m_ctl.code == 35;
    const uint32_t count = NtfsGet32(In(m_ctl));
    if (count == 0) return api::OK;
    if (uint64_t{count} * 8 > m_ctl.inputSize - 8) return API_ERR(m_log, api::ERR_INVALIDARG);
    const uint8_t* extents = In(m_ctl) + 8;
    // Every extent is checked before the bitmap changes at all.
    for (int pass = 0; pass < 2; ++pass) {
        uint32_t previous = NtfsGet32(In(m_ctl) + 4);
        for (uint32_t i = 0; i < count; ++i) {
            const uint32_t next = NtfsGet32(extents + 8 * i), lcn = NtfsGet32(extents + 8 * i + 4);
            const uint32_t from = previous;
            previous = next;
            if (next == from) return API_ERR(m_log, api::ERR_INVALIDARG);
            if (lcn == CRunList::SPARSE_LCN) continue;
            const uint64_t length = uint64_t{next} - from;
            if (next < from || lcn >= m_totalClusters || lcn + length >= m_totalClusters)
                return API_ERR(m_log, api::ERR_INVALIDARG);
            if (pass == 0) {
                if (used ? !m_clusterBitmap->IsFree(lcn, length) : !m_clusterBitmap->IsUsed(lcn, length))
                    return API_ERR(m_log, api::ERR_FS_BADSTATE);
            } else if (used) {
                m_clusterBitmap->MarkUsed(lcn, length);
            } else {
                m_clusterBitmap->MarkFree(lcn, length);
            }
        }
    }
    return api::OK;
}

api::status_t CFileSystemNtfs::OnFsResetLog() {
    if (m_log) m_log->Print(api::LOG_T, 6, "ioctl:OnFsResetLog");
    if (api::status_t st = ResetLogFile(nullptr)) return API_ERR(m_log, st);
    return api::OK;
}

api::status_t CFileSystemNtfs::OnTrimRange() {
    const uint64_t start = NtfsGet64(In(m_ctl) + 16), length = NtfsGet64(In(m_ctl) + 24),
                   minimum = NtfsGet64(In(m_ctl) + 32);
    if (m_log) {
        m_log->Print(api::LOG_T, 6, "ioctl:OnTrimRange");
        m_log->Print(32, 4, "Trim: %llx, %llx, %llx", static_cast<unsigned long long>(start),
                     static_cast<unsigned long long>(length), static_cast<unsigned long long>(minimum));
    }
    const uint64_t mask = m_clusterSize - 1;
    // Rounded without overflow: values near 2^64 land beyond the volume.
    auto up = [&](uint64_t bytes, uint64_t add) -> uint64_t {
        const uint64_t sum = bytes + add;
        if (sum < bytes || sum + mask < sum) return ~uint64_t{0};
        return (sum + mask) >> m_clusterShift;
    };
    const uint64_t first = up(start, 0);
    const uint64_t last = length == ~uint64_t{0} ? uint64_t{m_totalClusters} - 1 : up(start, length);
    uint64_t least = up(minimum, 0);
    if (least == 0) least = 1;
    if (first >= last || last >= m_totalClusters) return API_ERR(m_log, api::ERR_INVALIDARG);
    m_state &= ~NTFS_STATE_DISCARDS_OFF;
    api::status_t st = api::OK;
    uint64_t discarded = 0;
    // The walk takes cluster last as well.
    for (uint64_t c = first; c <= last && st == api::OK;) {
        if (!m_clusterBitmap->IsFree(c, 1)) {
            ++c;
            continue;
        }
        uint64_t end = c + 1;
        while (end <= last && m_clusterBitmap->IsFree(end, 1)) ++end;
        if (end - c >= least) {
            TrimClusters(static_cast<uint32_t>(c), static_cast<uint32_t>(end - c));
            if (m_state & NTFS_STATE_DISCARDS_OFF) st = api::ERR_NOTSUPPORTED;
            else discarded += end - c;
        }
        c = end;
    }
    const uint64_t bytes = discarded << m_clusterShift;
    NtfsPut64(Out(m_ctl) + 8, bytes);
    if (m_log) m_log->Print(32, 4, "Trim => %x, %llx bytes", static_cast<uint32_t>(st), static_cast<unsigned long long>(bytes));
    return st;
}

} // namespace VORN
