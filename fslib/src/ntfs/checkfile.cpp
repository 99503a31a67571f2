// The checker's tests of one whole file: its attribute list (made again from
// the records' headers when it lost its base entry, deleted when it cannot be
// used), the subrecords the list names, every header against its entry, and
// the clusters of every attribute.
#include <algorithm>
#include <cstring>
#include <new>
#include "api/trace.h"
#include "fslib/fsutil.h"
#include "fslib/ntfsattrlist.h"
#include "fslib/ntfscheck.h"
#include "fslib/ntfsfile.h"
#include "fslib/ntfsruns.h"

namespace VORN {

// Reads the list named by the base record's 0x20 header, without judging its entries. A list
// loaded earlier is dropped first, and after a failure m_list is null, so callers may use it only
// when this returned OK.
api::status_t CFileRecord::LoadAttrListAsIs() {
    DropAttrList();
    const uint8_t* h = m_base.FindAttribute(nullptr, 0x20, nullptr, 0, nullptr);
    if (!h) return API_ERR(GetLog(), api::ERR_INVALIDARG);
    void* p = m_memMgr->Alloc(sizeof(CAttrList), api::MEM_ZERO);
    if (!p) return API_ERR(GetLog(), api::ERR_NOMEMORY);
    // The object is built in a block from the memory manager, so it must go through DropAttrList,
    // which runs the destructor and then frees the block. A plain delete would not match.
    m_list = ::new (p) CAttrList(m_memMgr, m_volume);
    const api::status_t st = m_list->Load(h, this);
    if (st != api::OK) DropAttrList();
    return st;
}

// A repeated call finds m_list null and does nothing.
void CFileRecord::DropAttrList() {
    if (!m_list) return;
    m_list->~CAttrList();
    m_memMgr->Free(m_list);
    m_list = nullptr;
}

// Writes the list first and the base record last: writing the list back can change its header in
// the base record, which must then still reach the disk. The first failure ends the sequence.
api::status_t CFileRecord::WriteChecked() {
    if (m_list && m_list->IsDirty())
        if (api::status_t st = m_list->WriteBack()) return st;
    for (uint32_t i = 0; i < m_subrecordCount; ++i)
        if (api::status_t st = m_subrecords[i]->Write()) return st;
    return m_base.Write();
}

// Decides whether the attribute list can be used. If so, CheckListedRecords does the rest. If
// there is none, or it has to be deleted, just the base record's own attributes are checked. The
// tests get stricter step by step, and usable falls to false at the first that fails.
api::status_t CFileRecord::CheckRecords(api::IMessage* sink, bool fix, bool markSubrecords, bool* changed) {
    *changed = false;
    char hex[17];
    const uint32_t number = GetNumber();
    uint8_t* h = m_base.FindAttribute(nullptr, 0x20, nullptr, 0, nullptr);
    if (h) {
        bool usable = true;
        if (h[NTFS_AH_NONRESIDENT]) {
            const uint64_t highest = NtfsGet64(h + NTFS_AH_HIGHEST_VCN);
            // The list must be one piece from cluster 0 whose run length matches its allocated
            // size. With 4096-byte clusters and a highest VCN of 1, that is 2 << 12 = 8192 bytes.
            // The bound on highest also lets it be passed on as 32 bits below.
            usable = NtfsGet64(h + NTFS_AH_LOWEST_VCN) == 0 && highest < 0xFFFFFFFFull &&
                     ((highest + 1) << m_volume->GetClusterShift()) == NtfsGet64(h + NTFS_AH_ALLOCATED_SIZE);
        }
        if (usable) {
            const api::status_t st = LoadAttrListAsIs();
            // Lack of memory says nothing about the disk, so it must not lead to the list being
            // deleted.
            if (st == api::ERR_NOMEMORY) return st;
            if (st != api::OK) {
                sink->Print(1, "Unreadable attribute list.");
                usable = false;
            }
        }
        if (usable) {
            bool unusable = false, step = false;
            if (api::status_t st = m_list->CheckLayout(sink, fix, &unusable, &step)) return st;
            *changed |= step;
            usable = !unusable;
        }
        if (usable) {
            // The standard information belongs in the base record, so its entry must name this
            // very record: the low 32 bits of the number, zero in the next 16, and the current
            // sequence number.
            const uint8_t* si = m_list->Find(nullptr, 0x10, nullptr, 0, nullptr, nullptr);
            if (!si || NtfsGet32(si + NTFS_AL_RECORD) != number || NtfsGet16(si + NTFS_AL_RECORD + 4) != 0 ||
                NtfsGet16(si + NTFS_AL_RECORD + 6) != NtfsGet16(m_base.GetBuffer() + NTFS_REC_SEQUENCE)) {
                sink->Print(1, "Missing standard info in attribute list. File 0x%s.", U64ToHex(number, hex));
                // The records still hold what the list names: it is made
                // again from their headers, and goes only when that fails.
                bool rebuilt = false;
                if (api::status_t st = RebuildAttrList(sink, fix, &rebuilt, changed)) return st;
                *changed = true;
                usable = rebuilt;
            }
        }
        // Asked of the loaded list and not of h, since a rebuild may have replaced the header that
        // h pointed at.
        if (usable && !m_list->GetAttribute()->IsResident()) {
            // The list's clusters from its own pairs in the record: the
            // attribute object maps its runs only as far as reads needed them.
            const uint8_t* lh = m_base.FindAttribute(nullptr, 0x20, nullptr, 0, nullptr);
            if (!lh) return API_ERR(GetLog(), api::ERR_INVALIDARG);
            const uint64_t highest = NtfsGet64(lh + NTFS_AH_HIGHEST_VCN);
            const uint32_t pairs = NtfsGet16(lh + NTFS_AH_PAIRS_OFFSET), length = NtfsGet32(lh + NTFS_AH_LENGTH);
            CRunList runs(m_memMgr, CRunList::NO_LIMIT);
            const uint32_t total = m_volume->GetTotalClusters();
            bool outside = false;
            const api::status_t unpacked =
                pairs < length ? UnPackRuns(&runs, 0, 0, highest, lh + pairs, length - pairs, GetLog(), &total, &outside,
                                            nullptr)
                               : api::ERR_INCONSISTENT;
            if (unpacked == api::ERR_NOMEMORY) return API_ERR(GetLog(), unpacked);
            uint32_t count = 0;
            api::status_t marked = api::OK;
            // Pairs that do not decode, or clusters past the end of the volume, cost the file its
            // list before any cluster is marked.
            if (unpacked != api::OK || outside) {
                usable = false;
            } else if ((marked = m_volume->OnBadRecord(NTFS_HOOK_MARK_RUNS, reinterpret_cast<uint64_t>(&runs), 0,
                                                       static_cast<uint32_t>(highest), 0,
                                                       reinterpret_cast<uint64_t>(&count))) != api::OK) {
                // Without memory the map cannot tell a cross-link: the check ends.
                if (marked == api::ERR_NOMEMORY) return API_ERR(GetLog(), marked);
                sink->Print(1, "Cross-link in attribute list. File 0x%s.", U64ToHex(number, hex));
                usable = false;
            }
        }
        if (usable) {
            bool step = false;
            const api::status_t st = CheckListedRecords(sink, fix, markSubrecords, &step);
            *changed |= step;
            return st;
        }
        *changed = true;
        sink->Print(1, "Deleting corrupt attribute list for file 0x%s.", U64ToHex(number, hex));
        // The loaded list goes before its header does, and the header is looked up again because
        // the steps above may have moved it.
        DropAttrList();
        h = m_base.FindAttribute(nullptr, 0x20, nullptr, 0, nullptr);
        if (!h || !m_base.RemoveAttribute(h, &m_base)) return API_ERR(GetLog(), api::ERR_INVALIDARG);
        if (fix)
            if (api::status_t st = WriteChecked()) return st;
    }
    bool step = false;
    // Without a list, the base record is the whole file, so no subrecord is looked at.
    if (api::status_t st = m_base.CheckRuns(fix, sink, &m_base, &step)) return st;
    *changed |= step;
    return m_base.AdjustInstanceTags(nullptr, fix, sink);
}

// Loads the subrecords the list names and keeps those that truly belong to this file. m_list must
// be loaded. Entries that are passed over stay in the list here; CheckListedRecords runs
// CheckEntries on it next.
api::status_t CFileRecord::CheckSubrecords(api::IMessage* sink, bool fix, bool* changed) {
    *changed = false;
    const uint32_t number = GetNumber();
    const uint16_t sequence = NtfsGet16(m_base.GetBuffer() + NTFS_REC_SEQUENCE);
    const uint32_t records = m_volume->GetMftRecordsInUse();
    for (const uint8_t* e = m_list->Next(nullptr); e; e = m_list->Next(e)) {
        const uint32_t r = NtfsGet32(e + NTFS_AL_RECORD);
        // Passes over the base record itself, records already loaded, numbers that need more than
        // 32 bits, and numbers past the end of the MFT. A count of 0 switches the last test off.
        if (r == number || FindLoadedSubrecord(r) || NtfsGet16(e + NTFS_AL_RECORD + 4) != 0 || (records && r >= records))
            continue;
        // The slot is reserved before the record is loaded, so storing the pointer at the end
        // cannot fail.
        if (api::status_t st = ReserveSubrecordSlot()) return st;
        void* p = m_memMgr->Alloc(sizeof(CMftRecord), api::MEM_ZERO);
        if (!p) return API_ERR(GetLog(), api::ERR_NOMEMORY);
        auto* record = ::new (p) CMftRecord(m_memMgr, m_volume);
        bool keep = false;
        api::status_t st = record->Load(r);
        if (st == api::ERR_NOMEMORY) {
            record->~CMftRecord();
            m_memMgr->Free(p);
            return st;
        }
        if (st == api::OK) {
            const uint8_t* b = record->GetBuffer();
            // Only a record that names this file as its base is touched.
            keep = NtfsGet16(e + NTFS_AL_RECORD + 6) == NtfsGet16(b + NTFS_REC_SEQUENCE) &&
                   NtfsGet32(b + NTFS_REC_BASE) == number && NtfsGet16(b + NTFS_REC_BASE + 4) == 0 &&
                   NtfsGet16(b + NTFS_REC_BASE + 6) == sequence && (NtfsGet16(b + NTFS_REC_FLAGS) & NTFS_REC_IN_USE);
            st = api::OK;
            if (keep) {
                bool step = false;
                st = record->Check(fix, sink, &m_base, &step);
                *changed |= step;
                // The record's own check can clear the in-use flag, so it is read again; a record
                // freed that way is not kept.
                keep = st == api::OK && (NtfsGet16(b + NTFS_REC_FLAGS) & NTFS_REC_IN_USE);
            }
        }
        if (!keep) {
            // Changes pending in a record that is not kept are given up, so one that belongs to
            // another file is not written from here.
            record->ClearDirty();
            record->~CMftRecord();
            m_memMgr->Free(p);
            if (st != api::OK) return st;
            continue;
        }
        // From here m_subrecords owns the record, and WriteChecked writes it with the file.
        m_subrecords[m_subrecordCount++] = record;
    }
    return api::OK;
}

// The order matters: the subrecords must be in memory before entries and headers can be compared,
// headers without an entry go next, and the instance tags are put right last, on what is left.
api::status_t CFileRecord::CheckListedRecords(api::IMessage* sink, bool fix, bool markSubrecords, bool* changed) {
    *changed = false;
    bool step = false;
    if (api::status_t st = CheckSubrecords(sink, fix, &step)) return st;
    *changed |= step;
    bool write = false;
    if (api::status_t st = m_list->CheckEntries(sink, fix, &step)) return st;
    *changed |= step;
    write |= step;
    // The records were added in the order of the list. Sorted by number, they are checked below
    // and written by WriteChecked in rising order.
    std::sort(m_subrecords, m_subrecords + m_subrecordCount,
              [](const CMftRecord* a, const CMftRecord* b) { return a->GetNumber() < b->GetNumber(); });
    step = false;
    if (api::status_t st = m_base.CheckListed(m_list, fix, sink, &m_base, &step)) return st;
    *changed |= step;
    write |= step;
    for (uint32_t i = 0; i < m_subrecordCount; ++i) {
        CMftRecord* sub = m_subrecords[i];
        // CheckListed only ever raises its flag, so it is lowered before each call.
        step = false;
        if (api::status_t st = sub->CheckListed(m_list, fix, sink, &m_base, &step)) return st;
        *changed |= step;
        write |= step;
        // Tested after CheckListed, which frees a subrecord that has lost its last attribute; such
        // a record must not be marked as used.
        if (markSubrecords && (NtfsGet16(sub->GetBuffer() + NTFS_REC_FLAGS) & NTFS_REC_IN_USE))
            m_volume->MarkRecordUsed(sub->GetNumber());
    }
    if (api::status_t st = m_base.AdjustInstanceTags(m_list, fix, sink)) return st;
    for (uint32_t i = 0; i < m_subrecordCount; ++i)
        if (api::status_t st = m_subrecords[i]->AdjustInstanceTags(m_list, fix, sink)) return st;
    // Renumbered tags changed the entries that name them.
    if (fix && (write || m_list->IsDirty())) return WriteChecked();
    return api::OK;
}

// Removes the headers of this record that no list entry names, and frees a subrecord left empty.
// Without fix this happens in memory only.
api::status_t CMftRecord::CheckListed(CAttrList* list, bool fix, api::IMessage* sink, CMftRecord* base, bool* changed) {
    char hex[17], name[256];
    const bool isBase = NtfsGet64(m_buffer + NTFS_REC_BASE) == 0;
    uint8_t* previous = nullptr;
    for (;;) {
        uint8_t* h = NextAttribute(previous);
        if (!h) break;
        // The list does not name itself, so its header in the base record is kept without an
        // entry. In a subrecord a header of that type gets no such exception.
        if ((isBase && NtfsGet32(h) == 0x20) || list->FindEntryOf(h, m_number)) {
            previous = h;
            continue;
        }
        sink->Print(1, "Deleting attribute 0x%x:%s. File 0x%s.", NtfsGet32(h), NtfsAttrNameText(m_volume, h, name),
                    U64ToHex(m_number, hex));
        // previous stays at the last header that was kept, because the next one moves up into the
        // gap. With A, B and C where B goes, the walk resumes after A and comes to C.
        if (!RemoveAttribute(h, base)) return API_ERR(GetLog(), api::ERR_INVALIDARG);
    }
    if (!isBase && !NextAttribute(nullptr)) {
        NtfsPut16(m_buffer + NTFS_REC_FLAGS, NtfsGet16(m_buffer + NTFS_REC_FLAGS) & ~NTFS_REC_IN_USE);
        m_dirty = 1;
    }
    // The test is on m_dirty and not on what was removed here, so changes still pending from
    // earlier steps are reported and written too.
    if (!m_dirty) return api::OK;
    *changed = true;
    return fix ? Write() : api::OK;
}

} // namespace VORN
