// The attribute list's save at a file flush: subrecords are packed together,
// the list is dissolved when everything fits back into the base record, and
// otherwise it gets a place of its own there, resident or not, pushing other
// headers out or moving its clusters into the MFT zone when it must.
#include <cstring>
#include "api/status_fs.h"
#include "api/trace.h"
#include "fslib/ntfsattrlist.h"
#include "fslib/ntfsfile.h"

namespace VORN {

namespace {

// Added to m_length when testing for a resident fit: a value of 80 bytes needs 104 bytes of room.
constexpr uint32_t kListHeader = 24; // a resident $ATTRIBUTE_LIST header without value

uint32_t EntryRecord(const uint8_t* e) { return NtfsGet32(e + NTFS_AL_RECORD); }
// An entry names a record of this volume only with a zero high part.
bool PointsAt(const uint8_t* e, uint32_t number) {
    return EntryRecord(e) == number && NtfsGet16(e + NTFS_AL_RECORD + 4) == 0;
}

// The header an entry names inside one record, or null.
uint8_t* HeaderOf(CMftRecord* r, const uint8_t* e) {
    uint16_t name[255];
    const uint32_t units = e[NTFS_AL_NAME_LENGTH];
    std::memcpy(name, e + e[NTFS_AL_NAME_OFFSET], 2 * units);
    const uint16_t instance = NtfsGet16(e + NTFS_AL_INSTANCE);
    return r->FindAttribute(nullptr, NtfsGet32(e + NTFS_AL_TYPE), units ? name : nullptr, units, &instance);
}

// A used size above the allocated one yields 0, since the unsigned subtraction would otherwise
// wrap to a huge amount of room.
uint32_t FreeBytes(const CMftRecord* r) {
    return r->GetAllocatedSize() > r->GetUsedSize() ? r->GetAllocatedSize() - r->GetUsedSize() : 0;
}

// Bytes of the base record a list header may take: free space and the old
// list header.
uint32_t ListRoom(CMftRecord* base) {
    // The old list header counts as room because placing the new one replaces or removes it. With
    // 124 bytes free and an old header of 72, the room is 196.
    uint32_t room = FreeBytes(base);
    if (const uint8_t* h = base->FindAttribute(nullptr, 0x20, nullptr, 0, nullptr)) room += NtfsGet32(h + NTFS_AH_LENGTH);
    return room;
}

// Two headers equal but for the instance.
bool SameBytes(const uint8_t* a, const uint8_t* b) {
    const uint32_t length = NtfsGet32(a + NTFS_AH_LENGTH);
    return length == NtfsGet32(b + NTFS_AH_LENGTH) && std::memcmp(a, b, NTFS_AH_INSTANCE) == 0 &&
           std::memcmp(a + NTFS_AH_INSTANCE + 2, b + NTFS_AH_INSTANCE + 2, length - NTFS_AH_INSTANCE - 2) == 0;
}

} // namespace

// Moves the headers of one subrecord into another and redirects their entries. The checks come
// first, so a refusal there changes nothing. After true is returned the source may have been freed
// and must not be used; cursor is kept on the caller's entry.
bool CAttrList::MergePair(CFileRecord* owner, CMftRecord* into, CMftRecord* from, uint64_t* cursor) {
    // Every entry of the source must name a distinct header there and every
    // header must have one, or entries would dangle once it is freed.
    uint32_t headers = 0, named = 0;
    for (uint8_t* h = from->NextAttribute(nullptr); h; h = from->NextAttribute(h)) ++headers;
    const uint32_t size = m_attr.GetVolume()->GetRecordSize();
    for (const uint8_t* e = Next(nullptr); e; e = Next(e)) {
        if (!PointsAt(e, from->GetNumber())) continue;
        uint8_t* h = HeaderOf(from, e);
        if (!h || ++named > headers) return false;
        // Two entries that resolve to the same header would make the counts agree while another
        // header went unnamed.
        for (const uint8_t* o = Next(nullptr); o != e; o = Next(o))
            if (PointsAt(o, from->GetNumber()) && HeaderOf(from, o) == h) return false;
        // The $MFT's data segments stay inside the part of the $MFT that earlier segments map.
        if (owner->GetNumber() == 0 && NtfsGet32(h) == 0x80 && h[NTFS_AH_NAME_LENGTH] == 0 &&
            (!h[NTFS_AH_NONRESIDENT] ||
             uint64_t{into->GetNumber()} * size >=
                 NtfsGet64(h + NTFS_AH_LOWEST_VCN) * m_attr.GetVolume()->GetClusterSize()))
            return false;
    }
    const uint32_t usa = NtfsGet16(from->GetBuffer() + NTFS_REC_USA_COUNT);
    // Offset of the first attribute in an emptied record: past the update sequence array, rounded
    // up to 8. The end marker and the zero word after it need 8 more bytes, and this is checked
    // before the merge changes anything.
    const uint32_t first = (NTFS_REC_USA + 2 * usa + 7) & ~7u;
    if (named != headers || first + 8 > from->GetAllocatedSize()) return false;
    MftMoveList moves;
    moves.Reset();
    if (!into->MergeFrom(from, &moves)) {
        FreeMoveList(m_memMgr, &moves);
        return false;
    }
    // The source is untouched by the merge: its headers identify the moves.
    const uint8_t* src = from->GetBuffer();
    // The walk goes by offset rather than through Next, because deleting an entry slides the
    // following one into its place.
    for (uint64_t at = 0; at + NTFS_AL_MIN_ENTRY <= m_length;) {
        uint8_t* e = m_value + at;
        const uint32_t length = NtfsGet16(e + NTFS_AL_LENGTH);
        if (length < NTFS_AL_MIN_ENTRY || at + length > m_length) break;
        const uint8_t* h = PointsAt(e, from->GetNumber()) ? HeaderOf(from, e) : nullptr;
        const MftMoveEntry* move = nullptr;
        // The move list is circular, with its head as the end mark. A move is matched by the
        // offset its header has in the source record.
        for (MftMoveEntry* m = moves.next; h && m != reinterpret_cast<MftMoveEntry*>(&moves); m = m->next)
            if (src + m->sourceOffset == h) move = m;
        if (!move) {
            at += length;
            continue;
        }
        // A joined header no longer stands alone in the target, so its entry goes. If it lay
        // before the caller's cursor, the cursor follows the shift: with the cursor at 96,
        // deleting 32 bytes at 64 moves it to 64.
        if (move->joined) {
            DeleteEntry(e);
            if (at < *cursor) *cursor -= length;
            continue;
        }
        const uint8_t* placed = nullptr;
        for (const uint8_t* t = into->NextAttribute(nullptr); t && !placed; t = into->NextAttribute(t))
            if (SameBytes(t, h)) placed = t;
        if (placed) {
            // Record number, sequence number and instance change together, since lookups need all
            // of them to agree with the header's new place.
            NtfsPut32(e + NTFS_AL_RECORD, into->GetNumber());
            NtfsPut16(e + NTFS_AL_RECORD + 6, NtfsGet16(into->GetBuffer() + NTFS_REC_SEQUENCE));
            NtfsPut16(e + NTFS_AL_INSTANCE, NtfsGet16(placed + NTFS_AH_INSTANCE));
        }
        at += length;
    }
    FreeMoveList(m_memMgr, &moves);
    m_attr.MarkDirty();
    // The emptied record goes back to the MFT.
    uint8_t* b = from->GetBuffer();
    // The record is rewritten as empty: no attributes, not in use, and a used size that covers
    // just the end marker.
    NtfsPut16(b + NTFS_REC_FIRST_ATTR, static_cast<uint16_t>(first));
    NtfsPut16(b + NTFS_REC_FLAGS, static_cast<uint16_t>(NtfsGet16(b + NTFS_REC_FLAGS) & ~NTFS_REC_IN_USE));
    NtfsPut32(b + NTFS_REC_USED, first + 8);
    NtfsPut32(b + first, NTFS_ATTR_END);
    NtfsPut32(b + first + 4, 0);
    from->SetDirty();
    // The record number is released only after the emptied record has been written, so a number
    // given back does not still have a live record on disk.
    if (from->Write() != api::OK) return true; // stays loaded and dirty: the subrecord flush retries
    m_attr.GetVolume()->FreeRecord(from->GetNumber());
    owner->ForgetSubrecord(from);
    return true;
}

// Merges the subrecords of neighbouring entries, leaving the base record to Dissolve. Runs
// collapse step by step: for entries in A, B, C, B goes into A, its entry then names A, and C is
// tried against A next. A refused merge just leaves the pair as it was.
void CAttrList::PackSubrecords(CFileRecord* owner, CMftRecord* base) {
    uint64_t at = 0;
    // The position is kept as an offset that MergePair adjusts, as entries before it may be
    // deleted during the merge.
    for (const uint8_t* e = Next(nullptr); e; e = Next(m_value + at)) {
        at = static_cast<uint64_t>(e - m_value);
        const uint8_t* next = Next(e);
        if (!next) break;
        const uint32_t a = EntryRecord(e), b = EntryRecord(next);
        CMftRecord* into = a != base->GetNumber() && PointsAt(e, a) ? owner->FindLoadedSubrecord(a) : nullptr;
        CMftRecord* from = b != base->GetNumber() && PointsAt(next, b) ? owner->FindLoadedSubrecord(b) : nullptr;
        if (into && from && into != from) (void)MergePair(owner, into, from, &at);
        if (at + NTFS_AL_MIN_ENTRY > m_length) break;
    }
}

// Tries to bring every outside header back into the base record so that no list is needed. False
// with an OK status means that the list must still be placed; false with an error status ends the
// flush.
bool CAttrList::Dissolve(CFileRecord* owner, CMftRecord* base, api::status_t* status) {
    *status = api::OK;
    uint32_t room = ListRoom(base);
    // A trial pass that moves nothing. Each outside header must be the first segment, sit in a
    // loaded subrecord and fit: headers of 88 and 104 bytes fit in a room of 200 and leave 8.
    for (const uint8_t* e = Next(nullptr); e; e = Next(e)) {
        if (PointsAt(e, base->GetNumber())) continue;
        CMftRecord* r = NtfsGet64(e + NTFS_AL_LOWEST_VCN) == 0 ? owner->FindLoadedSubrecord(EntryRecord(e)) : nullptr;
        const uint8_t* h = r && PointsAt(e, EntryRecord(e)) ? HeaderOf(r, e) : nullptr;
        if (!h || NtfsGet32(h + NTFS_AH_LENGTH) > room) return false;
        room -= NtfsGet32(h + NTFS_AH_LENGTH);
    }
    if (!m_attr.IsResident() || NtfsGet32(m_attr.GetHeader() + NTFS_AH_VALUE_LENGTH))
        if ((*status = m_attr.SetAllocatedSize(0, 0, false)) != api::OK) return false;
    // The trial pass counted the old list header as room, so it has to go before the insertions
    // below.
    if (uint8_t* old = base->FindAttribute(nullptr, 0x20, nullptr, 0, nullptr)) base->RemoveAttribute(old, base);
    for (uint64_t at = 0; at + NTFS_AL_MIN_ENTRY <= m_length;) {
        const uint8_t* e = m_value + at;
        const uint32_t length = NtfsGet16(e + NTFS_AL_LENGTH);
        if (length < NTFS_AL_MIN_ENTRY || at + length > m_length) break;
        if (PointsAt(e, base->GetNumber())) {
            at += length;
            continue;
        }
        CMftRecord* r = owner->FindLoadedSubrecord(EntryRecord(e));
        uint8_t* h = r ? HeaderOf(r, e) : nullptr;
        // The header is copied into the base before it leaves the subrecord, so a failed insertion
        // leaves the source header where it was.
        if (!h || !base->InsertAttribute(nullptr, h, base)) return false; // the list stays: phase 3
        r->RemoveAttribute(h, base);
        DeleteEntry(e);
        owner->MarkDirty();
    }
    if (m_value) m_memMgr->Free(m_value);
    m_value = nullptr;
    m_length = 0;
    // With the list gone there is nothing to save, and a later Flush returns at once.
    m_attr.ClearDirty();
    m_dissolved = 1;
    return true;
}

// Sizes the resident value, fills it, and only then copies the header into the base record,
// because the value travels inside that header.
api::status_t CAttrList::PlaceResident(CMftRecord* base) {
    api::ILog* log = m_attr.GetLog();
    if (!m_attr.IsResident()) {
        if (api::status_t st = m_attr.SetAllocatedSize(m_length, 0, false)) return st;
        if (api::status_t st = m_attr.MakeResident()) return st;
    }
    if (api::status_t st = m_attr.SetAllocatedSize(m_length, 0, false)) return st;
    if (api::status_t st = WriteValue()) return st;
    if (uint8_t* h = base->FindAttribute(nullptr, 0x20, nullptr, 0, nullptr)) {
        // The instance numbers are kept equal on both sides: a replaced header passes its number
        // on to the new one, while a fresh insertion hands back the number found in the base
        // record.
        NtfsPut16(m_attr.GetHeader() + NTFS_AH_INSTANCE, NtfsGet16(h + NTFS_AH_INSTANCE));
        if (!base->ReplaceAttribute(h, m_attr.GetHeader())) return API_ERR(log, api::ERR_INVALIDARG);
    } else if (uint8_t* placed = base->InsertAttribute(nullptr, m_attr.GetHeader(), base)) {
        NtfsPut16(m_attr.GetHeader() + NTFS_AH_INSTANCE, NtfsGet16(placed + NTFS_AH_INSTANCE));
    } else {
        return API_ERR(log, api::ERR_INVALIDARG);
    }
    m_attr.GetFileRecord()->MarkDirty();
    m_attr.ClearDirty();
    return api::OK;
}

// Gives the list a single run so that its mapping takes as little header space as possible. No
// data is copied, since PlaceNonResident writes the value from memory once the header fits.
api::status_t CAttrList::MoveIntoMftZone() {
    api::ILog* log = m_attr.GetLog();
    CFileSystemNtfs* volume = m_attr.GetVolume();
    IBitmap* bitmap = volume->GetClusterBitmap();
    CRunList* runs = m_attr.GetRunList();
    const auto clusters = static_cast<uint32_t>(m_attr.GetAllocatedClusters());
    // A list that already has one run cannot get shorter. This also ends the retry loop in
    // PlaceNonResident, where a second call after a successful move fails here.
    if (!bitmap || !runs || runs->GetCount() < 2) return API_ERR(log, api::ERR_FS_NOCLUSTERS);
    const uint64_t zone = bitmap->GetZoneStart(), length = bitmap->GetZoneLength();
    if (length < clusters) return API_ERR(log, api::ERR_FS_NOCLUSTERS);
    // Clusters come off the end of the zone, which then shrinks: for a zone at 1000 of length 200
    // and a need of 8, the list starts at 1192 and the zone keeps 192.
    const uint64_t at = zone + length - clusters;
    if (!bitmap->IsFree(at, clusters)) return API_ERR(log, api::ERR_FS_NOCLUSTERS);
    // The new run is built before the old clusters are released, so running out of memory here
    // leaves the allocation as it was.
    CRunList single(m_memMgr, CRunList::NO_LIMIT);
    if (!single.Add(0, static_cast<uint32_t>(at), clusters)) return API_ERR(log, api::ERR_NOMEMORY);
    if (api::status_t st = m_attr.FreeRange(0, clusters, nullptr, false)) return st;
    runs->Swap(single);
    bitmap->SetZone(zone, length - clusters);
    bitmap->MarkUsed(at, clusters);
    m_attr.MarkDirty();
    if (log) log->Print(api::LOG_I, 4, "Attribute list was moved into MFT Zone!");
    return api::OK;
}

// Makes room by moving one header out of the base record. Setting none with an OK status says that
// no candidate was found, which the caller treats differently from an error.
api::status_t CAttrList::PushOutLargest(CFileRecord* owner, CMftRecord* base, bool* none) {
    api::ILog* log = m_attr.GetLog();
    *none = false;
    uint8_t* largest[3];
    base->FindLargestAttributes(largest);
    uint8_t* pick = nullptr;
    uint8_t* mftData = nullptr;
    for (uint8_t* h : largest) {
        // Headers shorter than 32 bytes and the list itself are not candidates. The unnamed data
        // of record 0 is set aside and used only when nothing else qualifies.
        if (!h || NtfsGet32(h + NTFS_AH_LENGTH) <= 31 || NtfsGet32(h) == 0x20) continue;
        if (base->GetNumber() == 0 && NtfsGet32(h) == 0x80 && h[NTFS_AH_NAME_LENGTH] == 0) {
            if (!mftData) mftData = h;
            continue;
        }
        if (!pick) pick = h;
    }
    if (!pick) pick = mftData;
    if (!pick) {
        *none = true;
        return api::OK;
    }
    const uint32_t before = ListRoom(base);
    if (pick == mftData) {
        if (api::status_t st = owner->SplitMftData(pick)) return st;
    } else {
        const uint8_t* entry = FindEntryOf(pick, base->GetNumber());
        if (!entry) return API_ERR(log, api::ERR_INVALIDARG);
        // Kept as an offset so that the header is located from the buffer's address as it stands
        // after PlaceInSubrecord.
        const auto offset = static_cast<uint32_t>(pick - base->GetBuffer());
        if (api::status_t st = owner->PlaceInSubrecord(pick, entry)) return st;
        base->RemoveAttribute(base->GetBuffer() + offset, base);
    }
    // Without a gain in room the caller could repeat the same step endlessly, so this counts as
    // failure.
    if (ListRoom(base) <= before) {
        if (log) log->Print(api::LOG_T, 6, "Impossible to save attribute list!");
        return API_ERR(log, api::ERR_FS_NOCLUSTERS);
    }
    return api::OK;
}

// Puts the value in clusters and keeps trying to fit its header into the base record, pushing out
// other headers between attempts. It turns to the MFT zone when none can be pushed out, and goes
// resident if enough room appears.
api::status_t CAttrList::PlaceNonResident(CFileRecord* owner, CMftRecord* base) {
    api::ILog* log = m_attr.GetLog();
    if (api::status_t st = m_attr.MakeNonResident(false)) return st;
    api::status_t st = m_attr.SetAllocatedSize(m_length, -1, false);
    // Only a shortage of clusters leads to the second attempt; other errors are returned as they
    // are.
    if (st == api::ERR_FS_NOCLUSTERS) st = m_attr.SetAllocatedSize(m_length, -2, false);
    if (st != api::OK) return st;
    NtfsPut64(m_attr.GetHeader() + NTFS_AH_INIT_SIZE, m_length);
    if (api::status_t s = m_attr.LoadAllRuns()) return s;
    // The old header leaves the base record; a copy goes back on failure.
    uint8_t* kept = nullptr;
    if (uint8_t* old = base->FindAttribute(nullptr, 0x20, nullptr, 0, nullptr)) {
        const uint32_t length = NtfsGet32(old + NTFS_AH_LENGTH);
        kept = static_cast<uint8_t*>(m_memMgr->Alloc(length, 0));
        if (!kept) return API_ERR(log, api::ERR_NOMEMORY);
        std::memcpy(kept, old, length);
        base->RemoveAttribute(old, base);
    }
    auto dropKept = [&]() {
        if (kept) m_memMgr->Free(kept);
        kept = nullptr;
    };
    for (;;) {
        const uint64_t clusters = m_attr.GetAllocatedClusters();
        uint8_t* h = base->InsertNonResident(m_attr.GetHeader(), m_attr.GetRunList(), 0, clusters);
        // The header must map the whole list from the base record: for 8 clusters the highest VCN
        // has to be 7. A header covering fewer is removed again before room is made.
        if (h && NtfsGet64(h + NTFS_AH_HIGHEST_VCN) + 1 == clusters) {
            // The value is written before the dirty mark is cleared. If that fails, the new header
            // is removed so that the old one can return.
            if ((st = WriteValue()) != api::OK) {
                base->RemoveAttribute(h, base);
                break;
            }
            NtfsPut16(m_attr.GetHeader() + NTFS_AH_INSTANCE, NtfsGet16(h + NTFS_AH_INSTANCE));
            m_attr.DropChanged();
            owner->MarkDirty();
            m_attr.ClearDirty();
            dropKept();
            return api::OK;
        }
        if (h) base->RemoveAttribute(h, base);
        bool none = false;
        if ((st = PushOutLargest(owner, base, &none)) != api::OK) break;
        if (none) {
            if (log) log->Print(api::LOG_I, 4, "File is too fragmented!");
            if ((st = MoveIntoMftZone()) != api::OK) break;
            continue;
        }
        // Pushing a header out may have opened enough room for the resident form, which then ends
        // the loop.
        if (ListRoom(base) >= m_length + kListHeader) {
            st = PlaceResident(base);
            if (st == api::OK) {
                dropKept();
                return api::OK;
            }
            break;
        }
    }
    // The old header returns only if no list header is present, so the record does not end up with
    // two. The result is ignored because the caller needs the first error.
    if (kept && !base->FindAttribute(nullptr, 0x20, nullptr, 0, nullptr))
        (void)base->InsertAttribute(nullptr, kept, nullptr);
    dropKept();
    return st;
}

// Tries the cheapest outcome first: packing may shorten the list, dissolving removes it, and only
// what remains is placed, resident if it fits and in clusters otherwise. A clean list returns
// without touching the record.
api::status_t CAttrList::Flush(CMftRecord* base) {
    api::ILog* log = m_attr.GetLog();
    if (!m_attr.IsDirty()) return api::OK;
    CFileRecord* owner = m_attr.GetFileRecord();
    if (!owner || !m_attr.GetHeader() || !base->GetBuffer()) return API_ERR(log, api::ERR_INVALIDARG);
    PackSubrecords(owner, base);
    api::status_t st = api::OK;
    if (Dissolve(owner, base, &st)) return api::OK;
    if (st != api::OK) return st;
    if (ListRoom(base) >= m_length + kListHeader) return PlaceResident(base);
    return PlaceNonResident(owner, base);
}

} // namespace VORN
