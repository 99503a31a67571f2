// The life of a file record: references and retention, the flush list,
// attribute deletion, deleting the whole file, and the flush that writes it
// out in order.
#include <algorithm>
#include <cstring>
#include <new>
#include "api/status_fs.h"
#include "api/trace.h"
#include "fslib/ntfsattr.h"
#include "fslib/ntfsattrlist.h"
#include "fslib/ntfsfile.h"
#include "fslib/ntfsindex.h"

namespace VORN {

namespace {

// The root directory's fixed record number. The root is its own parent, so UpdateNameEntries needs
// a special case for it.
constexpr uint32_t kRoot = 5;
// The 66 fixed bytes of a $FILE_NAME value plus one 2-byte name unit.
constexpr uint32_t kFileNameMin = 68;

// Compares type and name but not the starting VCN or the instance, so each segment of a split
// attribute matches the object cached for it.
bool SameAttribute(const uint8_t* a, const uint8_t* b) {
    if (NtfsGet32(a) != NtfsGet32(b) || a[NTFS_AH_NAME_LENGTH] != b[NTFS_AH_NAME_LENGTH]) return false;
    return std::memcmp(a + NtfsGet16(a + NTFS_AH_NAME_OFFSET), b + NtfsGet16(b + NTFS_AH_NAME_OFFSET),
                       2u * a[NTFS_AH_NAME_LENGTH]) == 0;
}

} // namespace

// The last reference does not always destroy the record. It stays while the volume's retention is
// above zero, while it is outside the volume's tree, or while it is on the dirty list.
void CFileRecord::Release() {
    if (--m_refCount > 0) return;
    m_retentionStamp = m_volume->GetRetention();
    if (m_retentionStamp > 0) return;
    if (!CRbTree::IsLinked(&m_treeNode.node)) return; // not the volume's
    // Changes not written yet keep the record open: the volume's next flush
    // writes it and lets it go.
    if (m_dirtyLink.link.IsLinked()) return;
    m_volume->ForgetFileRecord(this);
    // The manager is copied out first because m_memMgr can't be read once the destructor has run.
    api::IMemoryManager* mm = m_memMgr;
    this->~CFileRecord();
    mm->Free(this);
}

// Puts the record on the volume's flush list without changing what IsDirty reports, which comes
// from the parts that hold the changes.
void CFileRecord::MarkDirty() { m_volume->LinkDirtyRecord(&m_dirtyLink.link, IsDirectory()); }

bool CFileRecord::IsDirty() {
    if (m_base.IsDirty() || (m_list && m_list->IsDirty())) return true;
    for (uint32_t i = 0; i < m_subrecordCount; ++i)
        if (m_subrecords[i]->IsDirty()) return true;
    // Cached attributes count only for a record in use, since Flush saves them only then.
    // Otherwise a deleted record would stay dirty and never leave the list.
    const uint8_t* b = m_base.GetBuffer();
    if (b && (NtfsGet16(b + NTFS_REC_FLAGS) & NTFS_REC_IN_USE))
        return (m_data && m_data->IsDirty()) || (m_other && m_other->IsDirty());
    return false;
}

void CFileRecord::ClearDirty() {
    m_base.ClearDirty();
    for (uint32_t i = 0; i < m_subrecordCount; ++i) m_subrecords[i]->ClearDirty();
    if (m_list) m_list->GetAttribute()->ClearDirty();
}

// With an attribute list, the position is kept in *cursor and previous only tells a first call
// from a later one. A loop must therefore pass the same cursor each time; without one, the walk
// begins again at the first entry. An entry that can't be resolved also ends the walk.
uint8_t* CFileRecord::NextAttribute(const uint8_t* previous, const uint8_t** cursor) {
    if (!m_list) return m_base.NextAttribute(previous);
    const uint8_t* start = cursor ? *cursor : nullptr;
    if (!previous) start = nullptr;
    const uint8_t* entry = m_list->Next(start);
    if (cursor) *cursor = entry;
    return entry ? ResolveEntry(entry) : nullptr;
}

CAttribute* CFileRecord::CachedFor(const uint8_t* h) {
    for (CAttribute* a : {m_data, m_other})
        if (a && a->GetHeader() && SameAttribute(a->GetHeader(), h)) return a;
    return nullptr;
}

// A missing attribute counts as success, so callers may delete without checking first.
api::status_t CFileRecord::DeleteAttribute(uint32_t type, const uint16_t* name, uint32_t nameLength,
                                           const uint16_t* instance) {
    const uint8_t* cursor = nullptr;
    uint8_t* h = FindAttribute(nullptr, &cursor, type, name, nameLength, nullptr, instance);
    if (!h) return api::OK;
    // Object IDs (0x40) and reparse points (0xC0) also have an entry in a volume-wide index. It is
    // dropped while the value can still be read, and the header is then looked up again because
    // the old pointer may no longer hold.
    if (nameLength == 0 && (type == 0x40 || type == 0xC0) && m_volume->GetNtfsVersion() >= 0x0300) {
        DropIdIndexEntry(h, false);
        cursor = nullptr;
        if (!(h = FindAttribute(nullptr, &cursor, type, name, nameLength, nullptr, instance))) return api::OK;
    }
    api::status_t st = api::OK;
    if (h[NTFS_AH_NONRESIDENT]) {
        CAttribute temp(m_memMgr, m_volume);
        const uint64_t first = 0;
        // The clusters are released through the segment that starts at VCN 0, because the header
        // found above may be a later one.
        const uint8_t* head = FindAttribute(nullptr, nullptr, type, name, nameLength, &first, nullptr);
        st = head ? temp.Init(head, this, 0) : API_ERR(GetLog(), api::ERR_INCONSISTENT);
        if (st == api::OK) st = temp.SetAllocatedSize(0, 0, false);
        // The headers are about to be removed, so the temporary object must not keep changes that
        // would be saved into them.
        temp.DropChanged();
        temp.ClearDirty();
        if (st == api::OK) st = RemoveAttributes(type, name, nameLength);
    } else if (h[NTFS_AH_INDEXED] & 1) {
        st = RemoveAttributeHeader(h, m_list ? cursor : nullptr);
    } else {
        st = RemoveAttributes(type, name, nameLength);
    }
    // The cached objects describe headers that have just been removed, so they are dropped before
    // a later flush could save them.
    if (type == 0x80 && nameLength == 0) DropSlot(m_data);
    if (m_other && m_other->GetType() == type) DropSlot(m_other);
    MarkDirty();
    return st;
}

// Empties the file and returns its records to the MFT. An error does not stop the work: the first
// is remembered and returned, and the rest is still released. Afterwards no list, cached attribute
// or subrecord is left.
api::status_t CFileRecord::FreeAllClusters() {
    api::status_t first = api::OK;
    auto keep = [&first](api::status_t st) {
        if (first == api::OK && st != api::OK) first = st;
    };
    // The volume-wide $O / $R entries go with the file, else they would name a freed record.
    if (m_volume->GetNtfsVersion() >= 0x0300)
        for (uint32_t type : {0x40u, 0xC0u})
            if (const uint8_t* h = FindAttribute(nullptr, nullptr, type, nullptr, 0, nullptr, nullptr))
                DropIdIndexEntry(h, true);
    const uint8_t* cursor = nullptr;
    for (uint8_t* h = NextAttribute(nullptr, &cursor); h; h = NextAttribute(h, &cursor)) {
        // Resident values own no clusters, and later segments are covered by the one at VCN 0. The
        // attribute list (0x20) waits until the end because this loop walks through it.
        if (!h[NTFS_AH_NONRESIDENT] || NtfsGet64(h + NTFS_AH_LOWEST_VCN) != 0 || NtfsGet32(h) == 0x20) continue;
        // A cached object may hold run changes that its header lacks, so it is preferred over one
        // built from the header.
        CAttribute* cached = CachedFor(h);
        CAttribute temp(m_memMgr, m_volume);
        CAttribute* a = cached;
        if (!a) {
            if (api::status_t st = temp.Init(h, this, 0)) {
                keep(st);
                continue;
            }
            a = &temp;
        }
        keep(a->SetAllocatedSize(0, 0, false));
        a->DropChanged();
        a->ClearDirty();
    }
    if (m_list) {
        CAttribute* list = m_list->GetAttribute();
        if (!list->IsResident()) keep(list->SetAllocatedSize(0, 0, false));
        list->DropChanged();
        list->ClearDirty();
        m_list->~CAttrList();
        m_memMgr->Free(m_list);
        m_list = nullptr;
    }
    DropSlot(m_data);
    DropSlot(m_other);
    // The record is written as unused before its number is given back, so this write can't land on
    // top of a new owner of the number.
    auto release = [&](CMftRecord* r) {
        uint8_t* b = r->GetBuffer();
        NtfsPut16(b + NTFS_REC_FLAGS, static_cast<uint16_t>(NtfsGet16(b + NTFS_REC_FLAGS) & ~NTFS_REC_IN_USE));
        r->SetDirty();
        keep(r->Write());
        m_volume->FreeRecord(r->GetNumber());
    };
    for (uint32_t i = 0; i < m_subrecordCount; ++i) {
        release(m_subrecords[i]);
        m_subrecords[i]->~CMftRecord();
        m_memMgr->Free(m_subrecords[i]);
    }
    m_subrecordCount = 0;
    if (m_base.GetBuffer()) release(&m_base);
    return first;
}

// Copies each name's value into the index of the directory it belongs to. A file with hard links
// has several names, perhaps in different directories. parent, if given, is used for names that
// point to it, which saves opening that directory.
api::status_t CFileRecord::UpdateNameEntries(CFileRecord* parent) {
    api::ILog* log = GetLog();
    const uint8_t* cursor = nullptr;
    for (uint8_t* h = FindAttribute(nullptr, &cursor, 0x30, nullptr, 0, nullptr, nullptr); h;
         h = FindAttribute(h, &cursor, 0x30, nullptr, 0, nullptr, nullptr)) {
        if (h[NTFS_AH_NONRESIDENT]) continue;
        const uint32_t length = NtfsGet32(h + NTFS_AH_VALUE_LENGTH);
        const uint32_t at = NtfsGet16(h + NTFS_AH_VALUE_OFFSET);
        // Checks that the value lies inside its attribute: a value of 68 bytes at offset 24 needs
        // an attribute of at least 92.
        if (length < kFileNameMin || uint64_t{at} + length > NtfsGet32(h + NTFS_AH_LENGTH)) continue;
        const uint8_t* value = h + at;
        const auto parentNumber = static_cast<uint32_t>(NtfsGet64(value) & 0xFFFFFFFFFFFFull);
        api::status_t st;
        if (parent && parent->GetNumber() == parentNumber) {
            st = m_volume->UpdateParentEntry(parent, value, length);
        } else if (!parent && parentNumber == kRoot && GetNumber() == kRoot) {
            st = m_volume->UpdateParentEntry(this, value, length);
        } else if (parentNumber == GetNumber()) {
            if (log) log->Print(api::LOG_W, 0, "Recursive loop found. r=%x", GetNumber());
            continue;
        } else {
            CFileRecord* dir = m_volume->GetFileRecord(parentNumber);
            if (!dir) return API_ERR(log, api::ERR_NOMEMORY);
            // The volume can return a record that has not been read yet, seen by its null buffer,
            // so it is loaded here.
            st = dir->GetBase()->GetBuffer() ? api::OK : dir->Load(parentNumber);
            const bool opened = st == api::OK;
            // A parent that can't be opened is logged and passed over, so it doesn't stop the
            // file's own data from being written.
            if (!opened) {
                if (log) log->Print(api::LOG_W, 0, "Can't open parent directory r=%x to update indexes", parentNumber);
                st = api::OK;
            } else if (dir->IsDirectory()) {
                st = m_volume->UpdateParentEntry(dir, value, length);
            }
            // Nobody else holds this directory, so it is flushed before it is let go. That may
            // climb on to its own parent; NTFS_FR_FLUSHING ends the climb if it comes back to a
            // record already being flushed.
            if (dir->GetRefCount() <= 1) {
                if (log) log->Print(api::LOG_T, 6, "Lost parent directory r=%x", parentNumber);
                if (opened) (void)dir->Flush(nullptr, 0);
            }
            dir->Release();
        }
        if (st != api::OK) return st;
    }
    return api::OK;
}

// Writes the dirty subrecords, frees emptied ones and closes up the array. Without
// NTFS_FR_KEEP_SUBRECORDS, clean ones are unloaded too. If the first and third of three are clean
// and the second fails to write, the second moves to slot 0 and the count becomes 1.
api::status_t CFileRecord::FlushSubrecords() {
    api::status_t first = api::OK;
    const bool keepLoaded = (m_state & NTFS_FR_KEEP_SUBRECORDS) != 0;
    uint32_t kept = 0;
    for (uint32_t i = 0; i < m_subrecordCount; ++i) {
        CMftRecord* r = m_subrecords[i];
        bool gone = false;
        if (r->IsDirty()) {
            if (!r->NextAttribute(nullptr) && r->GetBuffer() && NtfsGet32(r->GetBuffer()) == NTFS_FILE_SIGNATURE) {
                // Emptied: the record goes back to the MFT.
                uint8_t* b = r->GetBuffer();
                NtfsPut16(b + NTFS_REC_FLAGS, static_cast<uint16_t>(NtfsGet16(b + NTFS_REC_FLAGS) & ~NTFS_REC_IN_USE));
                r->SetDirty();
                const api::status_t st = r->Write();
                // The number is released only after the unused mark is on disk, so a failed write
                // can't leave a reusable record that still looks in use.
                if (st == api::OK) m_volume->FreeRecord(r->GetNumber());
                else if (first == api::OK) first = st;
                gone = st == api::OK && keepLoaded;
            } else if (api::status_t st = r->Write()) {
                if (first == api::OK) first = st;
            }
        }
        // Unwritten changes stay loaded.
        if (!r->IsDirty() && (gone || !keepLoaded)) {
            r->~CMftRecord();
            m_memMgr->Free(r);
        } else {
            m_subrecords[kept++] = r;
        }
    }
    m_subrecordCount = kept;
    return first;
}

// closing is the number of references being given up, or 0 for a plain flush. Attributes are saved
// first because that can add segments and list entries; the list follows, then the subrecords, and
// last the base record that leads to them.
api::status_t CFileRecord::Flush(CFileRecord* parent, int32_t closing) {
    api::ILog* log = GetLog();
    // Updating names can lead back to this record through a parent directory. The inner call
    // returns at once and the outer one finishes the work.
    if (m_state & NTFS_FR_FLUSHING) return api::OK;
    m_state |= NTFS_FR_FLUSHING;
    auto fail = [&](api::status_t st) {
        m_state &= ~NTFS_FR_FLUSHING;
        return API_ERR(log, st);
    };
    const uint8_t* b = m_base.GetBuffer();
    if (m_state & NTFS_FR_DELETED) {
        // Clusters are freed only when the references being closed are the last ones. While others
        // remain, the record is registered as an orphan instead. Each state bit is cleared after
        // its step succeeds, so a failed flush can be repeated.
        if (closing == m_refCount) {
            if (api::status_t st = FreeAllClusters()) return fail(st);
            m_state &= ~NTFS_FR_DELETED;
            if (m_state & NTFS_FR_ORPHAN) {
                if (api::status_t st = m_volume->RemoveOrphan(this)) return fail(st);
                m_state &= ~NTFS_FR_ORPHAN;
            }
        } else if ((m_state & NTFS_FR_ORPHAN) && !m_orphanLink.link.IsLinked()) {
            if (api::status_t st = m_volume->AddOrphan(this)) return fail(st);
        }
        m_state &= ~NTFS_FR_NAMES_CHANGED;
    } else if (b && (NtfsGet16(b + NTFS_REC_FLAGS) & NTFS_REC_IN_USE)) {
        if (closing && (m_state & NTFS_FR_TRIM_AT_CLOSE) && m_data && !m_data->IsResident()) {
            const uint8_t* h = m_data->GetHeader();
            const uint64_t mask = m_volume->GetClusterMask();
            const uint64_t size = NtfsGet64(h + NTFS_AH_DATA_SIZE);
            // Cuts the space beyond the cluster that holds the end of the data. With 4096-byte
            // clusters, a size of 5000 rounds up to 8192, so an allocation of 65536 is trimmed and
            // one of 8192 is left alone.
            if (((size + mask) & ~mask) < NtfsGet64(h + NTFS_AH_ALLOCATED_SIZE))
                if (api::status_t st = m_data->SetAllocatedSize(size, 0, false)) return fail(st);
        }
        // A save that finds no clusters fails the flush: the attribute stays
        // dirty and the record listed, nothing is cut to make it fit.
        for (CAttribute* a : {m_data, m_other})
            if (a && a->IsDirty())
                if (api::status_t st = a->Save(nullptr)) return fail(st);
        // A directory's index blocks and root go out with the record.
        if (m_index && m_index->IsDirty())
            if (api::status_t st = m_index->Flush()) return fail(st);
    }
    if (m_state & NTFS_FR_NAMES_CHANGED)
        if (api::status_t st = UpdateNameEntries(parent)) return fail(st);
    m_state &= ~NTFS_FR_NAMES_CHANGED;
    if (m_list && m_list->IsDirty())
        if (api::status_t st = m_list->Flush(&m_base)) return fail(st);
    if (m_list && m_list->IsDissolved()) {
        m_list->~CAttrList();
        m_memMgr->Free(m_list);
        m_list = nullptr;
    }
    api::status_t result = FlushSubrecords();
    const api::status_t base = m_base.GetBuffer() ? m_base.Write() : api::OK;
    if (result == api::OK) result = base;
    if (!closing)
        for (CAttribute* a : {m_data, m_other})
            if (a && a->GetRunList()) a->GetRunList()->KeepTail();
    // The record leaves the flush list only when nothing in it is dirty any more; otherwise the
    // volume's next flush tries again.
    if (result == api::OK && !IsDirty()) m_dirtyLink.link.Unlink();
    m_state &= ~NTFS_FR_FLUSHING;
    return result == api::OK ? api::OK : API_ERR(log, result);
}

// Brings the stored headers and mapping pairs in line with runs after a change. header supplies
// the new sizes, changed marks the altered ranges, and clusters is the attribute's new length.
api::status_t CFileRecord::RewriteSegments(const uint8_t* header, CRunList* runs, CRunList* changed, uint64_t clusters) {
    api::ILog* log = GetLog();
    uint16_t name[255];
    uint32_t units = 0;
    const uint16_t* n = NtfsHeaderName(header, &units, name);
    const uint64_t first = 0;
    uint8_t* h = FindAttribute(nullptr, nullptr, NtfsGet32(header), n, units, &first, nullptr);
    CMftRecord* holder = h ? Holder(h) : nullptr;
    if (!holder || !h[NTFS_AH_NONRESIDENT]) return API_ERR(log, api::ERR_INCONSISTENT);
    const uint64_t high = NtfsGet64(h + NTFS_AH_HIGHEST_VCN);
    // An empty attribute stores a highest VCN of all ones, which counts as 0 mapped clusters; a
    // highest VCN of 15 means 16.
    const uint64_t oldEnd = high == ~uint64_t{0} ? 0 : high + 1;
    const uint64_t oldClusters =
        (NtfsGet64(h + NTFS_AH_ALLOCATED_SIZE) + m_volume->GetClusterMask()) >> m_volume->GetClusterShift();
    if (m_list && NtfsGet32(header) != 0x20) return RewriteListedSegments(header, runs, changed, clusters);
    if (oldEnd < oldClusters || NtfsGet64(h + NTFS_AH_LOWEST_VCN) != 0) {
        // A lone header that does not map the whole attribute: written again.
        if (api::status_t st = RemoveAttributes(NtfsGet32(header), n, units)) return st;
        return InsertNonResidentHeader(header, runs, clusters);
    }
    const uint32_t size = m_volume->GetRecordSize();
    auto* copy = static_cast<uint8_t*>(m_memMgr->Alloc(size, 0));
    if (!copy) return API_ERR(log, api::ERR_NOMEMORY);
    // Keeps the record's bytes so that a failed update can put them back, along with the earlier
    // dirty state.
    std::memcpy(copy, holder->GetBuffer(), size);
    const bool wasDirty = holder->IsDirty();
    uint64_t mapped = 0;
    api::status_t st = holder->UpdateNonResident(h, header, clusters, runs, changed, &mapped);
    // mapped tells how far the pairs that fitted reach. With 100 clusters and 60 mapped,
    // WriteSegments covers 60 to 99.
    if (st == api::OK && mapped < clusters) {
        // The pairs outgrew the record: the rest goes to further segments.
        st = WriteSegments(header, runs, mapped, clusters);
    }
    if (st != api::OK) {
        std::memcpy(holder->GetBuffer(), copy, size);
        if (!wasDirty) holder->ClearDirty();
    } else {
        MarkDirty();
    }
    m_memMgr->Free(copy);
    return st;
}

namespace {

uint64_t EntryVcn(const uint8_t* e) { return NtfsGet64(e + NTFS_AL_LOWEST_VCN); }

} // namespace

// Removes the segments that start at or after from, but not the one at VCN 0, which carries the
// attribute's sizes. Each removal can move the list entries, so the search starts over instead of
// continuing from an old pointer.
api::status_t CFileRecord::DropSegmentsFrom(uint32_t type, const uint16_t* name, uint32_t units, uint64_t from) {
    for (;;) {
        const uint8_t* victim = nullptr;
        for (const uint8_t* e = m_list->Find(nullptr, type, name, units, nullptr, nullptr); e && !victim;
             e = m_list->Find(e, type, name, units, nullptr, nullptr))
            if (EntryVcn(e) != 0 && EntryVcn(e) >= from) victim = e;
        if (!victim) return api::OK;
        if (uint8_t* h = ResolveEntry(victim)) {
            // Removes the header together with its list entry. If the entry leads to no header,
            // the entry alone is deleted.
            if (api::status_t st = RemoveAttributeHeader(h, victim)) return st;
        } else if (!m_list->DeleteEntry(victim)) {
            return API_ERR(GetLog(), api::ERR_INVALIDARG);
        }
        MarkDirty();
    }
}

// Segments are walked in list order. One that no change touches and that
// still ends inside the attribute keeps its bytes; the others get their pairs
// again, overflow goes to new segments before the next one, and segments past
// the new end go.
api::status_t CFileRecord::RewriteListedSegments(const uint8_t* header, CRunList* runs, CRunList* changed,
                                                 uint64_t clusters) {
    api::ILog* log = GetLog();
    uint16_t name[255];
    uint32_t units = 0;
    const uint16_t* n = NtfsHeaderName(header, &units, name);
    const uint32_t type = NtfsGet32(header);
    const uint64_t end = clusters;
    uint64_t low = 0;
    // Each pass handles the segment starting at low; the list may change under it.
    // Lowest VCNs strictly rise from entry to entry, so the walk ends.
    for (;;) {
        // The segment is found by its starting VCN on each pass, because pointers into the list
        // may be stale after the previous one.
        const uint8_t* e = m_list->Find(nullptr, type, n, units, &low, nullptr);
        if (!e) return API_ERR(log, api::ERR_INVALIDARG);
        if (low != 0 && low >= end) return DropSegmentsFrom(type, n, units, low);
        const uint8_t* next = m_list->Find(e, type, n, units, nullptr, nullptr);
        const uint64_t nextLow = next ? EntryVcn(next) : 0;
        if (next && nextLow <= low) return API_ERR(log, api::ERR_INCONSISTENT);
        uint8_t* h = ResolveEntry(e);
        CMftRecord* holder = h ? Holder(h) : nullptr;
        if (!holder || !h[NTFS_AH_NONRESIDENT] || NtfsGet64(h + NTFS_AH_LOWEST_VCN) != low)
            return API_ERR(log, api::ERR_INVALIDARG);
        const uint64_t high = NtfsGet64(h + NTFS_AH_HIGHEST_VCN);
        // The next segment's start is used as this one's end; only the last segment relies on its
        // own highest VCN.
        const uint64_t segEnd = next ? nextLow : (high == ~uint64_t{0} ? low : high + 1);
        uint32_t s = 0, l = 0, c = 0;
        const bool touched =
            changed && segEnd > low && changed->LookupEx(static_cast<uint32_t>(low), static_cast<uint32_t>(segEnd - 1), &s, &l, &c);
        // The first segment is rewritten each time since it holds the sizes. The last one is kept
        // only if it ends exactly at the new end, so growth extends it.
        const bool keep = low != 0 && !touched && (next ? segEnd <= end : segEnd == end);
        if (keep) {
            if (!next) return api::OK;
            low = nextLow;
            continue;
        }
        const uint64_t upTo = next ? std::min(nextLow, end) : end;
        uint64_t mapped = 0;
        if (api::status_t st = holder->UpdateNonResident(h, header, upTo - low, runs, changed, &mapped))
            return st;
        MarkDirty();
        const uint64_t reached = low + mapped;
        // With segments at 0, 100 and 200 and a new end of 150, the one at 100 is rewritten with
        // 50 clusters and the one at 200 is dropped. For an end of 0, low + 1 starts the removal
        // behind the first segment.
        if (reached >= end) return DropSegmentsFrom(type, n, units, std::max<uint64_t>(low + 1, end));
        // If only 70 of the 100 clusters from VCN 100 fit, new segments take 170 to 199, so the
        // one at 200 still follows without a gap.
        if (reached < upTo)
            if (api::status_t st = WriteSegments(header, runs, reached, upTo))
                return st;
        if (!next) return api::OK;
        low = nextLow;
    }
}

} // namespace VORN
