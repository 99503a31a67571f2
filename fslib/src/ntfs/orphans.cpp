// The orphan list: files unlinked while still open, chained on disk from the
// "Orphan" stream of $Boot through the first 8 bytes of each orphan's
// standard information, so that a mount after a crash can delete them.
#include <cstring>
#include "api/trace.h"
#include "fslib/ntfsattr.h"
#include "fslib/ntfsfile.h"

namespace VORN {

namespace {

// Maintains the chain of deleted but still open files twice: on disk, from the head value through
// the records, and in memory as m_orphanRecords. AddOrphan puts a new record at the front of both,
// so a record's list predecessor is the one whose stored link names it. A link is 8 bytes: the
// record number in the first 4, zero in the next 2, the sequence number in the last 2. InitOrphans
// works off the chain it finds on disk and keeps m_orphanHolder referenced; AddOrphan and
// RemoveOrphan need that holder until CloseOrphans drops it.
constexpr uint16_t kOrphanName[6] = {'O', 'r', 'p', 'h', 'a', 'n'};
constexpr uint32_t kBootRecord = 7;
// Record numbers below this one are never orphans: a head naming one ends the list.
constexpr uint32_t kFirstOrphan = 17;

// The resident value of at least 8 bytes of header h, or null.
uint8_t* HeadValue(uint8_t* h) {
    if (!h || h[NTFS_AH_NONRESIDENT]) return nullptr;
    const uint32_t offset = NtfsGet16(h + NTFS_AH_VALUE_OFFSET), length = NtfsGet32(h + NTFS_AH_VALUE_LENGTH);
    // The sum is taken in 64 bits: offset 24 and length 0xFFFFFFF0 would wrap to 8 in 32 bits and
    // pass the test.
    if (length < 8 || uint64_t{offset} + length > NtfsGet32(h + NTFS_AH_LENGTH)) return nullptr;
    return h + offset;
}

uint16_t Sequence(CFileRecord* r) { return NtfsGet16(r->GetBase()->GetBuffer() + NTFS_REC_SEQUENCE); }

// Writes the base record of r now.
api::status_t WriteBase(CFileRecord* r) {
    r->GetBase()->SetDirty();
    return r->GetBase()->Write();
}

} // namespace

// The result points into the holder's own buffer, so writing through it changes the record. Look
// it up again after attribute changes rather than keep it.
uint8_t* CFileSystemNtfs::OrphanHead() {
    if (!m_orphanHolder || !m_orphanHolder->GetBase()->GetBuffer()) return nullptr;
    return HeadValue(m_orphanHolder->FindAttribute(nullptr, nullptr, 0x80, kOrphanName, 6, nullptr, nullptr));
}

uint64_t CFileSystemNtfs::GetOrphanHead() {
    const uint8_t* head = OrphanHead();
    return head ? NtfsGet64(head) : 0;
}

// Only the memory list and the holder reference are dropped; the chain on disk stays for the next
// InitOrphans.
void CFileSystemNtfs::CloseOrphans() {
    while (m_orphanRecords.IsLinked()) m_orphanRecords.next->Unlink();
    if (m_orphanHolder) m_orphanHolder->Release();
    m_orphanHolder = nullptr;
}

api::status_t CFileSystemNtfs::InitOrphans() {
    if (m_log) m_log->Print(api::LOG_T, 0, "InitOrphans...");
    // Sampled first because the loop below may load the bitmap itself; a missing stream is created
    // only if the bitmap was there from the start.
    const bool bitmapLoaded = m_mftBitmap != nullptr;
    (void)BeginUpdate();
    api::status_t st = api::OK;
    uint32_t files = 0, directories = 0;
    bool open = true;
    if (!m_orphanHolder && !(m_orphanHolder = TakeRecord(kBootRecord, &st))) open = false;
    if (open) {
        uint8_t* h = m_orphanHolder->FindAttribute(nullptr, nullptr, 0x80, kOrphanName, 6, nullptr, nullptr);
        // A stream that is non-resident or shorter than 8 bytes can't serve as head; it goes so
        // that a new one can be written.
        if (h && !HeadValue(h)) st = m_orphanHolder->DeleteAttribute(0x80, kOrphanName, 6, nullptr);
        if (st == api::OK && !OrphanHead()) {
            if (!bitmapLoaded) {
                open = false;
            } else {
                const uint8_t zero[8] = {};
                uint64_t offset = 0, written = 0;
                st = m_orphanHolder->WriteAttribute(0x80, kOrphanName, 6, nullptr, &offset, zero, 8, 0, &written, false);
                if (st == api::OK && !OrphanHead()) st = API_ERR(m_log, api::ERR_NOMEMORY);
            }
        }
        if (st) open = false;
    }
    // Every step deletes one record or stops; the count bounds a chain
    // that a damaged volume made circular.
    uint32_t previous = 0, steps = 0;
    while (open && st == api::OK) {
        const uint8_t* head = OrphanHead();
        const uint32_t r = NtfsGet32(head);
        if (r >= m_mftRecordsAllocated) {
            if (m_log) m_log->Print(api::LOG_W, 0, "**** record r=%x is out of MFT %x", r, m_mftRecordsAllocated);
            break;
        }
        // A zero head, the normal end, gives r = 0 and stops here, as does a head that the last
        // deletion did not move on.
        if (r < kFirstOrphan || r == previous || ++steps > m_mftRecordsAllocated) break;
        if (!m_mftBitmap) {
            if ((st = LoadMft(2)) != api::OK || (st = LoadBitmap(false)) != api::OK) {
                st = API_ERR(m_log, st);
                break;
            }
        }
        CFileRecord* record = GetFileRecord(r);
        if (!record || (!record->GetBase()->GetBuffer() && record->Load(r) != api::OK)) {
            if (m_log) m_log->Print(api::LOG_W, 0, "Fail to load orphan record r=%x", r);
            if (record) record->Release();
            break;
        }
        const uint8_t* b = record->GetBase()->GetBuffer();
        const uint16_t flags = NtfsGet16(b + NTFS_REC_FLAGS);
        // A record that is not in use is never deleted again.
        if (NtfsGet16(head + 4) != 0 || record->GetNumber() != r || Sequence(record) != NtfsGet16(head + 6) ||
            !(flags & NTFS_REC_IN_USE)) {
            if (m_log) m_log->Print(api::LOG_W, 0, "orphan record is not expected");
            record->Release();
            break;
        }
        if (const uint16_t links = NtfsGet16(b + NTFS_REC_LINK_COUNT)) {
            if (m_log) m_log->Print(api::LOG_W, 0, "orphan record r=%x is not orpah. %x", r, links);
            record->Release();
            break;
        }
        // At the front of the list the record counts as head, the case in which RemoveOrphan
        // copies its link into the head value.
        record->GetOrphanLink()->InsertAfter(&m_orphanRecords);
        record->SetStateFlags(NTFS_FR_DELETED | NTFS_FR_ORPHAN, 0);
        st = record->Flush(nullptr, record->GetRefCount());
        if (st) st = API_ERR(m_log, st);
        record->GetOrphanLink()->Unlink();
        record->Release();
        if (flags & NTFS_REC_DIRECTORY) ++directories;
        else ++files;
        previous = r;
    }
    // After an error the head is left alone, so a later mount can take up the chain again.
    if (uint8_t* head = open ? OrphanHead() : nullptr; head && NtfsGet64(head) != 0 && st == api::OK) {
        // A damaged chain is cut here; what it still named is forgotten.
        NtfsPut64(head, 0);
        m_orphanHolder->GetBase()->SetDirty();
        if (m_log)
            m_log->Print(api::LOG_I, 0, "Removed %u orphaned / unlinked files and %u directories", files, directories);
    }
    if (open && st == api::OK)
        if ((st = m_orphanHolder->Flush(nullptr, 0)) != api::OK) st = API_ERR(m_log, st);
    // The loop leaves by break, not return, so that the update begun above is ended on every path.
    if (api::status_t end = EndUpdate(); end && st == api::OK) st = API_ERR(m_log, end);
    // Without an open list there is nothing to keep (read-only checks).
    if (!open && m_orphanHolder) CloseOrphans();
    return st;
}

api::status_t CFileSystemNtfs::AddOrphan(CFileRecord* record) {
    NtfsListLink* link = record->GetOrphanLink();
    // If the head already names this record, a second pass would copy that into the record's own
    // link and close a circle.
    if (link->IsLinked()) return api::OK;
    uint8_t* head = OrphanHead();
    // Without an open list the file could not be found after a crash.
    if (!head) return API_ERR(m_log, api::ERR_INVALIDARG);
    uint32_t length = 0;
    uint8_t* si = record->StandardInfo(&length);
    if (!si) return API_ERR(m_log, api::ERR_INVALIDARG);
    const uint16_t sequence = Sequence(record);
    // The old head is saved before it is overwritten: with head 40,3 and record 52,7 the record's
    // link becomes 40,3 and the head 52,7.
    std::memcpy(si, head, 8);
    if (m_log)
        m_log->Print(api::LOG_I, 0, "Add orphan r=%x,%x -> %x,%x", record->GetNumber(), sequence, NtfsGet32(head),
                     NtfsGet16(head + 6));
    NtfsPut32(head, record->GetNumber());
    NtfsPut16(head + 4, 0);
    NtfsPut16(head + 6, sequence);
    record->GetBase()->SetDirty();
    record->MarkDirty();
    link->InsertAfter(&m_orphanRecords);
    if (api::status_t st = WriteBase(m_orphanHolder)) return API_ERR(m_log, st);
    return api::OK;
}

api::status_t CFileSystemNtfs::RemoveOrphan(CFileRecord* record) {
    NtfsListLink* link = record->GetOrphanLink();
    if (!link->IsLinked()) return api::OK;
    uint8_t* head = OrphanHead();
    if (!head) return API_ERR(m_log, api::ERR_INVALIDARG);
    (void)BeginUpdate();
    uint8_t* b = record->GetBase()->GetBuffer();
    // The standard information is looked up as in a record in use; the
    // record leaves this marked not in use.
    NtfsPut16(b + NTFS_REC_FLAGS, static_cast<uint16_t>(NtfsGet16(b + NTFS_REC_FLAGS) | NTFS_REC_IN_USE));
    uint32_t length = 0;
    uint8_t* si = record->StandardInfo(&length);
    // The bit goes again before the result of the lookup is tested, so a failed lookup does not
    // leave the record marked in use.
    NtfsPut16(b + NTFS_REC_FLAGS, static_cast<uint16_t>(NtfsGet16(b + NTFS_REC_FLAGS) & ~NTFS_REC_IN_USE));
    api::status_t st = api::OK;
    if (!si) {
        st = API_ERR(m_log, api::ERR_INVALIDARG);
    } else if (link->prev == &m_orphanRecords) {
        if (m_log)
            m_log->Print(api::LOG_I, 0, "Remove head orphan r=%x,%x <- r=%x,%x", record->GetNumber(), Sequence(record),
                         NtfsGet32(si), NtfsGet16(si + 6));
        std::memcpy(head, si, 8);
        st = WriteBase(m_orphanHolder);
    } else {
        // The predecessor was added later and its link names this record: in a chain 60 -> 52 ->
        // 40, removing 52 makes 60 name 40.
        CFileRecord* before = CFileRecord::FromOrphanLink(link->prev);
        uint32_t beforeLength = 0;
        uint8_t* link0 = before->StandardInfo(&beforeLength);
        if (!link0) {
            st = API_ERR(m_log, api::ERR_INVALIDARG);
        } else {
            if (m_log)
                m_log->Print(api::LOG_I, 0, "Remove middle orphan r=%x,%x, r=%x,%x (%x,%x) -> r=%x,%x",
                             record->GetNumber(), Sequence(record), before->GetNumber(), Sequence(before),
                             NtfsGet32(link0), NtfsGet16(link0 + 6), NtfsGet32(si), NtfsGet16(si + 6));
            std::memcpy(link0, si, 8);
            before->MarkDirty();
            st = WriteBase(before);
        }
    }
    if (st == api::OK) {
        // The record's own link is cleared only once the write that bypasses it has succeeded.
        // After a failed write it stays listed with its link intact, so the call can be repeated.
        std::memset(si, 0, 8);
        record->GetBase()->SetDirty();
        record->MarkDirty();
        link->Unlink();
    } else {
        st = API_ERR(m_log, st);
    }
    if (api::status_t end = EndUpdate(); end && st == api::OK) st = API_ERR(m_log, end);
    return st;
}

} // namespace VORN
