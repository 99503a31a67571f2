// The fast defragmenter's pass: the walk over the files in the file order,
// each file's non-resident attributes laid one after another at the cursor
// and its record written back with the new run lists. In the rehearsal the
// same walk runs with every write dropped, so that the maps, the work and
// the MFT records the real pass needs are known before anything is written.
#include <cstring>
#include "api/trace.h"
#include "fslib/ntfsattr.h"
#include "fslib/ntfsattrlist.h"
#include "fslib/ntfsdefragfast.h"
#include "fslib/ntfsfile.h"
#include "fslib/ntfsrecord.h"
#include "fslib/spbitmap.h"
#include "defragfastrun.h"

namespace VORN {

namespace {

// Records whose unnamed and named data attributes ProcessRecord leaves where they are.
constexpr uint32_t kBoot = 7;
constexpr uint32_t kBadClus = 8;
constexpr uint32_t kNoSpecial = DEFRAG_NO_SPECIAL;
constexpr uint8_t kDosNamespace = 2;

// The key of one attribute to place (its header moves while others are
// rewritten, so it is found again by key).
struct AttributeKey {
    // Type, name length and name identify an attribute within a file; no pointer into the record
    // is kept, and a name length stored in one byte fits the 255 units.
    uint32_t type;
    uint32_t nameLength;
    uint16_t name[255];
};

} // namespace

#define PFAIL(st) Fail((st), __LINE__)

// Tells the caller's callback that a file is affected by bad blocks and lets it decide: a zero
// answer ends the work with ERR_USERBREAK, anything else goes on. A record without a usable name
// outside the DOS namespace fails with ERR_INCONSISTENT.
api::status_t CNtfsDefrag::ReportBadBlocks(CFileRecord* file) {
    if (!m_sink || !m_options || !m_options->badBlockCode) return PFAIL(api::ERR_FS_BADSTATE);
    const uint8_t* value = nullptr;
    const uint8_t* dos = nullptr;
    const uint8_t* cursor = nullptr;
    for (const uint8_t* h = file->FindAttribute(nullptr, &cursor, 0x30, nullptr, 0, nullptr, nullptr); h;
         h = file->FindAttribute(h, &cursor, 0x30, nullptr, 0, nullptr, nullptr)) {
        if (h[NTFS_AH_NONRESIDENT]) continue;
        const uint32_t length = NtfsGet32(h + NTFS_AH_VALUE_LENGTH), at = NtfsGet16(h + NTFS_AH_VALUE_OFFSET);
        // Offset and length come from the record, so the value is checked against the attribute's
        // end, and the name against the value's end, before either is read.
        if (uint64_t{at} + length > NtfsGet32(h + NTFS_AH_LENGTH) || length < NTFS_FN_NAME) continue;
        const uint8_t* v = h + at;
        if (NTFS_FN_NAME + 2u * v[NTFS_FN_NAME_LENGTH] > length) continue;
        if (v[NTFS_FN_NAMESPACE] == kDosNamespace) {
            if (!dos) dos = v;
            continue;
        }
        value = v;
        break;
    }
    if (!value) return PFAIL(api::ERR_INCONSISTENT);
    char name[257] = {};
    const char* text = ConvertName(value, name);
    const uint32_t nameLength = static_cast<uint32_t>(std::strlen(text));
    const bool directory = (NtfsGet16(file->GetBase()->GetBuffer() + NTFS_REC_FLAGS) & NTFS_REC_DIRECTORY) != 0;
    // Layout: two bytes of length, a zero byte, a directory flag, then the name with its
    // terminator. That is 4 + nameLength + 1 bytes; a name of 8 characters takes 13.
    auto* record = static_cast<uint8_t*>(m_memMgr->Alloc(nameLength + 5, 0));
    if (!record) return PFAIL(api::ERR_NOMEMORY);
    NtfsPut16(record, static_cast<uint16_t>(nameLength));
    record[2] = 0;
    record[3] = directory ? 1 : 0;
    std::memcpy(record + 4, text, nameLength + 1);
    if (m_log) m_log->Print(2, 0, "%s %s cannot be defragmented because of bad blocks.", directory ? "Dir" : "File", text);
    const uint64_t answer = Notify(m_options->badBlockCode, record);
    // The buffer is gone after the call, so the callback has to copy whatever it wants to keep.
    m_memMgr->Free(record);
    return answer ? api::OK : api::ERR_USERBREAK;
}

// Returns the text from NameToText or, if that yields nothing, the low byte of each unit written
// to "name". The caller supplies at least 256 bytes: up to 255 characters and the terminator. The
// result may point into that buffer and must not outlive it.
const char* CNtfsDefrag::ConvertName(const uint8_t* value, char* name) {
    uint16_t units[255];
    const uint32_t count = value[NTFS_FN_NAME_LENGTH];
    for (uint32_t i = 0; i < count; ++i) units[i] = NtfsGet16(value + NTFS_FN_NAME + 2 * i);
    const char* text = NameToText(units, count, name);
    if (text && *text) return text;
    if (m_log) m_log->Print(2, 0, "Impossible to convert name with supplied string manager");
    for (uint32_t i = 0; i < count && i < 256; ++i) name[i] = static_cast<char>(units[i] & 0xFF);
    name[count < 256 ? count : 256] = 0;
    return name;
}

// Prints the first resident, unnamed file name attribute outside the DOS namespace. Uses m_sink
// without a check, so the caller makes sure there is one.
void CNtfsDefrag::PrintName(CFileRecord* file) {
    const uint8_t* cursor = nullptr;
    for (const uint8_t* h = file->FindAttribute(nullptr, &cursor, 0x30, nullptr, 0, nullptr, nullptr); h;
         h = file->FindAttribute(h, &cursor, 0x30, nullptr, 0, nullptr, nullptr)) {
        if (h[NTFS_AH_NONRESIDENT] || h[NTFS_AH_NAME_LENGTH]) continue;
        const uint32_t length = NtfsGet32(h + NTFS_AH_VALUE_LENGTH), at = NtfsGet16(h + NTFS_AH_VALUE_OFFSET);
        if (uint64_t{at} + length > NtfsGet32(h + NTFS_AH_LENGTH) || length < NTFS_FN_NAME) continue;
        const uint8_t* v = h + at;
        if (NTFS_FN_NAME + 2u * v[NTFS_FN_NAME_LENGTH] > length || v[NTFS_FN_NAMESPACE] == kDosNamespace) continue;
        char name[257] = {};
        m_sink->Print(2, "%s", ConvertName(v, name));
        return;
    }
}

api::status_t CNtfsDefrag::SkipBadStretch(RunContext* run, uint32_t piece) {
    // The question is put in the rehearsal only; the on-disk pass acts on the answer already
    // given.
    if (run->inMemory)
        if (api::status_t st = ReportBadBlocks(run->file)) return st;
    // The first good stretch at or after the cursor that holds the piece.
    uint64_t candidate = run->cursor;
    // Repeats until a full round moves nothing, so the ranges need no particular order. With the
    // cursor at 100, a piece of 50 and ranges 160+10 and 140+5 in that order, the first round goes
    // to 145, the second to 170, and the third confirms it.
    for (bool moved = true; moved;) {
        moved = false;
        uint32_t first = 0, count = 0;
        for (bool ok = m_badRanges.First(&first, &count); ok; ok = m_badRanges.Next(&first, &count)) {
            if (first < candidate + piece && uint64_t{first} + count > candidate) {
                candidate = uint64_t{first} + count;
                moved = true;
            }
        }
    }
    // The piece no longer fits before the end of the volume, so the pass cannot place it at all.
    if (candidate + piece > m_totalClusters) {
        if (m_sink) (void)m_sink->Ask(0, "Impossible perform full defragmetation due to bad blocks");
        return MapError(__LINE__);
    }
    run->cursor = static_cast<uint32_t>(candidate);
    return api::OK;
}

// Called by EnumRuns for each run of an attribute. It collects the attribute's new run list in
// m_work, moves data to the cursor where needed, and advances the cursor. PlaceAttribute picks up
// both results afterwards.
api::status_t CNtfsDefrag::PlaceRun(uint32_t vcn, uint32_t lcn, uint32_t length, void* context) {
    auto* run = static_cast<RunContext*>(context);
    CNtfsDefrag* self = run->self;
    auto progress = [self](uint64_t n) {
        if (self->m_sink) self->m_sink->AddPos(&n);
    };
    if (lcn == CRunList::SPARSE_LCN)
        return self->m_work.Add(vcn, lcn, length) ? api::OK : self->Fail(api::ERR_NOMEMORY, __LINE__);
    // After a confirmed stop the later runs of the attribute stay too.
    if (self->m_stopFlag && !run->inMemory) return KeepRun(vcn, lcn, length, context);
    // The run already starts where it should, so nothing is copied and "changed" stays as it was.
    // Progress counts it in the rehearsal only: that total is made of clusters to look at, while
    // the on-disk total is made of clusters to move.
    if (lcn == run->cursor) {
        run->cursor += length;
        if (run->inMemory && run->special == kNoSpecial) progress(length);
        return self->m_work.Add(vcn, lcn, length) ? api::OK : self->Fail(api::ERR_NOMEMORY, __LINE__);
    }
    // A source on bad clusters cannot be read. The rehearsal makes the same check, so this comes
    // up before anything is moved on disk.
    if (self->m_badRuns && self->ClustersAreBad(lcn, length)) return self->Fail(api::ERR_READ, __LINE__);
    uint32_t source = lcn, left = length;
    while (left) {
        // MoveClusters takes no more than one buffer at a time: with room for 256 clusters, a run
        // of 600 goes as 256, 256 and 88.
        const uint32_t piece = left < self->m_bufferClusters ? left : self->m_bufferClusters;
        // A special file is laid without a copy: nothing to break off, and
        // its runs stay either all laid or all kept.
        if (run->special == kNoSpecial && self->AskStop(run->inMemory, false)) {
            self->m_stopFlag = true;
            // On disk the rest stays where its data lies.
            if (run->inMemory) return api::ERR_USERBREAK;
            return KeepRun(vcn, source, left, context);
        }
        if (self->m_badRuns && self->ClustersAreBad(run->cursor, piece)) {
            if (api::status_t st = self->SkipBadStretch(run, piece)) return st;
            // Skipping the bad stretch may bring the cursor exactly to where the rest of the run
            // lies; that rest then stays and is recorded as one piece.
            if (run->cursor == source) {
                run->cursor += left;
                if (run->inMemory && run->special == kNoSpecial) progress(left);
                return self->m_work.Add(vcn, source, left) ? api::OK : self->Fail(api::ERR_NOMEMORY, __LINE__);
            }
        }
        // A special file's content is not kept, so its place is neither cleared nor marked here.
        // Other files' data lying there leaves when its own turn comes, and FinishOnDisk marks the
        // clusters at the end.
        if (run->special == kNoSpecial) {
            if (api::status_t st = self->MoveClusters(source, run->cursor, piece)) return st;
            // The clusters moved in the rehearsal add up to the progress total of the on-disk
            // pass.
            if (run->inMemory) self->m_onDiskWork += piece;
            progress(piece);
        }
        if (!self->m_work.Add(vcn, run->cursor, piece)) return self->Fail(api::ERR_NOMEMORY, __LINE__);
        run->changed = true;
        vcn += piece;
        source += piece;
        run->cursor += piece;
        left -= piece;
    }
    return api::OK;
}

// Lays one attribute at the cursor and, if its runs changed, rebuilds its headers in the record.
// The record itself is written later, by the Flush in ProcessRecord.
api::status_t CNtfsDefrag::PlaceAttribute(CFileRecord* file, const uint8_t* header, uint32_t* cursor, bool inMemory,
                                          bool stopMode, bool* changed) {
    (void)stopMode;
    const uint32_t number = file->GetNumber();
    const uint32_t type = NtfsGet32(header + NTFS_AH_TYPE);
    RunContext run{this, file, *cursor, kNoSpecial, inMemory, false};
    if (type == 0x80 && header[NTFS_AH_NAME_LENGTH] == 0)
        for (uint32_t s = 0; s < DEFRAG_SPECIAL_COUNT; ++s)
            if (m_specialRecord[s] == number) run.special = s;
    const bool list = type == 0x20;
    CAttribute own(m_memMgr, this);
    // An attribute list already has an object inside the file, which has to be updated in place;
    // other attributes get a temporary one built from the header.
    CAttribute* attribute = list ? file->GetAttrList()->GetAttribute() : &own;
    if (!list)
        if (api::status_t st = own.Init(header, file, 0)) return PFAIL(st);
    // m_work is shared by the whole pass and holds the runs of one attribute at a time.
    m_work.Truncate(0);
    // After a stop the runs are walked with KeepRun instead, which leaves data where it lies
    // rather than taking it to the cursor.
    const bool keep = stopMode || m_stopFlag;
    if (run.special != kNoSpecial && !keep && m_specialPlaced[run.special] == DEFRAG_SPECIAL_KEPT) {
        // A refused stop kept it and marked its clusters; it is laid at the
        // cursor now, so they are given back.
        const CRunList& kept = m_specialNew[run.special];
        for (uint64_t i = 0; i < kept.GetCount(); ++i) {
            uint32_t vcn = 0, lcn = 0, length = 0;
            kept.GetRun(i, &vcn, &lcn, &length);
            if (lcn != CRunList::SPARSE_LCN) m_targetClusters->MarkFree(lcn, length);
        }
    }
    if (api::status_t st = attribute->EnumRuns(keep ? &KeepRun : &PlaceRun, &run)) return st;
    *cursor = run.cursor;
    if (run.special != kNoSpecial) {
        // Kept beyond this attribute because m_work is reused; FinishOnDisk marks these runs in
        // the target bitmap.
        if (!m_specialNew[run.special].Assign(m_work)) return PFAIL(api::ERR_NOMEMORY);
        m_specialPlaced[run.special] = keep ? DEFRAG_SPECIAL_KEPT : DEFRAG_SPECIAL_LAID;
    }
    // Unchanged runs leave the record clean, so it is not written back on this attribute's
    // account.
    if (!run.changed) return api::OK;
    *changed = true;
    // For the data of $MFT this also sets m_mftPlaced, so it has to come before the record is
    // flushed: the flush then goes to the new place.
    if (!inMemory)
        if (api::status_t st = UpdateSystemAttribute(number, type, header[NTFS_AH_NAME_LENGTH] == 0, m_work)) return st;
    // The attribute's headers are written anew from the new run list.
    if (api::status_t st = attribute->LoadAllRuns()) return PFAIL(st);
    if (!attribute->GetRunList() || !attribute->GetRunList()->Assign(m_work)) return PFAIL(api::ERR_NOMEMORY);
    attribute->MarkDirty();
    if (list) {
        file->MarkDirty();
        return api::OK;
    }
    // Copied out before RemoveAttributes, because "header" points into the very record that is
    // about to be changed.
    AttributeKey key{};
    key.type = type;
    key.nameLength = header[NTFS_AH_NAME_LENGTH];
    const uint8_t* name = header + NtfsGet16(header + NTFS_AH_NAME_OFFSET);
    for (uint32_t i = 0; i < key.nameLength; ++i) key.name[i] = NtfsGet16(name + 2 * i);
    // All pieces of the attribute are removed and inserted again, since the new run list may need
    // more or less room than the old one.
    if (api::status_t st = file->RemoveAttributes(key.type, key.name, key.nameLength)) return PFAIL(st);
    if (api::status_t st = own.InsertInto(file)) return PFAIL(st);
    const uint64_t vcn0 = 0;
    if (!file->FindAttribute(nullptr, nullptr, key.type, key.name, key.nameLength, &vcn0, nullptr))
        return MapError(__LINE__);
    file->MarkDirty();
    return api::OK;
}

// Handles one file: collects the keys of its non-resident attributes, places them in turn, then
// the attribute list, and writes the record back. It also decides what happens when a stop was
// asked for meanwhile.
api::status_t CNtfsDefrag::ProcessRecord(CFileRecord* file, uint32_t index, uint32_t* cursor, bool inMemory, bool stopMode,
                                         bool* changed) {
    const uint32_t number = file->GetNumber();
    const uint32_t startCursor = *cursor;
    if (m_printNames && m_sink) PrintName(file);
    // The keys first: placing an attribute rewrites the headers behind it.
    uint32_t keyCount = 0, keyCapacity = 0;
    AttributeKey* keys = nullptr;
    api::status_t st = api::OK;
    const uint8_t* walk = nullptr;
    for (const uint8_t* h = file->NextAttribute(nullptr, &walk); h; h = file->NextAttribute(h, &walk)) {
        const uint32_t type = NtfsGet32(h + NTFS_AH_TYPE);
        // Resident attributes own no clusters, a piece with a lowest VCN above 0 is covered by the
        // first piece of its attribute, and the attribute list is handled after the others.
        if (!h[NTFS_AH_NONRESIDENT] || NtfsGet64(h + NTFS_AH_LOWEST_VCN) != 0 || type == 0x20) continue;
        if (type == 0x80 && (number == kBoot || number == kBadClus)) continue;
        if (keyCount == keyCapacity) {
            // Room for 8 keys first, then doubled: 8, 16, 32.
            const uint32_t grown = keyCapacity ? keyCapacity * 2 : 8;
            auto* bigger = static_cast<AttributeKey*>(m_memMgr->Alloc(uint64_t{grown} * sizeof(AttributeKey), 0));
            if (!bigger) {
                st = PFAIL(api::ERR_NOMEMORY);
                break;
            }
            if (keys) {
                std::memcpy(bigger, keys, uint64_t{keyCount} * sizeof(AttributeKey));
                m_memMgr->Free(keys);
            }
            keys = bigger;
            keyCapacity = grown;
        }
        AttributeKey& key = keys[keyCount++];
        key.type = type;
        key.nameLength = h[NTFS_AH_NAME_LENGTH];
        const uint8_t* name = h + NtfsGet16(h + NTFS_AH_NAME_OFFSET);
        for (uint32_t i = 0; i < key.nameLength; ++i) key.name[i] = NtfsGet16(name + 2 * i);
    }
    const uint64_t vcn0 = 0;
    for (uint32_t k = 0; st == api::OK && k < keyCount; ++k) {
        const AttributeKey& key = keys[k];
        if (!m_stopFlag && AskStop(inMemory, stopMode)) {
            m_stopFlag = true;
            // The rehearsal and the stop walk simply end here. On disk the loop goes on with
            // m_stopFlag set, so the remaining attributes are kept in place and the record still
            // comes out complete.
            if (inMemory || stopMode) {
                st = api::ERR_USERBREAK;
                break;
            }
        }
        // Looked up afresh for each key; placing the attribute before it may have moved the header
        // or put it into another record.
        const uint8_t* h = file->FindAttribute(nullptr, nullptr, key.type, key.name, key.nameLength, &vcn0, nullptr);
        if (!h) {
            st = MapError(__LINE__);
            break;
        }
        st = PlaceAttribute(file, h, cursor, inMemory, stopMode, changed);
    }
    if (keys) m_memMgr->Free(keys);
    if (st) return st;

    // A non-resident attribute list goes behind the attributes.
    CAttrList* list = file->GetAttrList();
    const uint8_t* listHeader = list ? list->GetAttribute()->GetHeader() : nullptr;
    // Its turn comes last because rewriting the attributes above can change the list.
    if (listHeader && listHeader[NTFS_AH_NONRESIDENT])
        if ((st = PlaceAttribute(file, listHeader, cursor, inMemory, stopMode, changed))) return st;

    if (file->IsDirty()) {
        // Clusters the write-back needs (a grown list) come at the cursor;
        // a stop moves nothing, so they come from the free clusters.
        m_cursorAlloc = !stopMode && !m_stopFlag;
        // The allocation hook advances m_cursorNext for clusters used by the write-back, and the
        // cursor takes that value afterwards so the next file starts behind them.
        m_cursorNext = *cursor;
        st = file->Flush(nullptr, 0);
        // Switched off before the status is checked, so that a failure does not leave later
        // allocations tied to the cursor.
        m_cursorAlloc = false;
        *cursor = m_cursorNext;
        if (st) return PFAIL(st);
    }
    // Done even if record 0 did not change, since from here on $MFT counts as placed either way.
    if (!inMemory && number == 0 && !stopMode)
        if ((st = AfterMftRecord())) return st;
    if (!m_stopFlag || stopMode) return api::OK;
    if (inMemory) return api::ERR_USERBREAK;
    // A confirmed break on disk: the remaining files keep their data where it
    // lies now.
    uint64_t position = 0, total = 0;
    // Saved before TryStop so that the display can be put back if the stop is refused.
    if (m_sink) {
        position = m_sink->GetPos();
        total = m_sink->GetTotal();
    }
    bool stopped = false;
    if ((st = TryStop(index, &stopped))) return st;
    // m_stopFlag stays set, and that ends the loop in WalkRecords.
    if (stopped) return api::OK;
    // Refused: the record is placed again from its start (what was kept
    // where it lies moves to the cursor now).
    m_stopFlag = false;
    *cursor = startCursor;
    file->Close();
    // Loaded again because the object in memory still reflects the run lists made while stopping.
    if ((st = file->GetBase()->Load(number)) || (st = file->LoadAttrList())) return PFAIL(st);
    if (m_sink) {
        m_sink->SetTotal(0, &total, "Continue defragging NTFS on disk...");
        m_sink->SetPos(&position);
    }
    return ProcessRecord(file, index, cursor, inMemory, stopMode, changed);
}

// Visits files either in m_order or, without one, by record number. "first" and the index given to
// ProcessRecord are positions in whichever of the two is used.
api::status_t CNtfsDefrag::WalkRecords(uint32_t* cursor, uint32_t first, bool inMemory, bool stopWalk, bool* changed) {
    CFileRecord file(m_memMgr, this);
    api::status_t st = api::OK;
    auto load = [&](uint32_t number) {
        file.Close();
        if (api::status_t s = file.GetBase()->Load(number)) return PFAIL(s);
        return api::OK;
    };
    if (m_order) {
        for (uint32_t i = first; st == api::OK && i < m_orderCount && !m_stopFlag; ++i) {
            if ((st = load(m_order[i]))) break;
            if ((st = file.LoadAttrList())) {
                st = PFAIL(st);
                break;
            }
            st = ProcessRecord(&file, i, cursor, inMemory, stopWalk, changed);
            // A stop walk is finished as soon as no data is left away from its place; the files
            // after that need no change.
            if (st == api::OK && stopWalk && MapsClosed()) break;
        }
    } else {
        for (uint32_t r = first; st == api::OK && r < m_mftRecordsInUse && !m_stopFlag; ++r) {
            // The target bitmap decides which records exist, and the bound comes first because the
            // bitmap may be shorter than the record count.
            if (r >= m_targetRecords->GetBitCount() || !m_targetRecords->IsUsed(r, 1)) continue;
            if ((st = load(r))) break;
            const uint8_t* b = file.GetBase()->GetBuffer();
            // Extension records are skipped, as their attributes are handled with the base record
            // they belong to.
            if (NtfsGet64(b + NTFS_REC_BASE) != 0 || !(NtfsGet16(b + NTFS_REC_FLAGS) & NTFS_REC_IN_USE)) continue;
            // Records 11 to 15 can be in use without any link to them; such reserved records are
            // not files to place.
            if (r >= 11 && r <= 15 && NtfsGet16(b + NTFS_REC_LINK_COUNT) == 0) continue;
            if ((st = file.LoadAttrList())) {
                st = PFAIL(st);
                break;
            }
            st = ProcessRecord(&file, r, cursor, inMemory, stopWalk, changed);
            if (st == api::OK && stopWalk && MapsClosed()) break;
        }
    }
    file.Close();
    // Follows the walk in both cases, whether it ended early or went through all files.
    if (st == api::OK && stopWalk) st = RestoreSpecialFiles();
    return st;
}

// Runs one complete pass, as a rehearsal or on disk. The rehearsal has to come first: it leaves
// m_onDiskWork and m_extraMax for the on-disk pass. State, device and bitmaps are put back at the
// end whether or not the walk succeeded.
api::status_t CNtfsDefrag::Pass(bool inMemory, bool* changed) {
    *changed = false;
    m_passState = inMemory ? STATE_IN_MEMORY : STATE_ON_DISK;
    if (inMemory) m_onDiskWork = 0;
    else m_device = &m_mapped;
    // The pass works on copies, so a rehearsal or a failed pass gives the volume its own bitmaps
    // back unchanged.
    api::status_t st = CopyBitmap(m_clusterBitmap, &m_targetClusters, m_totalClusters);
    if (st == api::OK) st = CopyBitmap(m_mftBitmap, &m_targetRecords, m_mftRecordsAllocated);
    // While the pass runs, record loads must not mend the target bitmap
    // from run lists that no longer match it.
    const uint32_t keptState = m_state & (NTFS_STATE_BITMAP_LOADED | NTFS_STATE_READONLY);
    m_state &= ~(NTFS_STATE_BITMAP_LOADED | NTFS_STATE_READONLY);
    UseTargetBitmaps(true);
    if (st == api::OK && !inMemory && m_extraMax) {
        // Records the rehearsal handed out beyond the MFT are made first.
        if (m_sink) m_sink->Print(1, "Increasing MFT...");
        m_mftPlaced = false;
        const uint64_t before = m_targetClusters->GetUsedCount();
        if ((st = GrowMft(m_extraMax)) == api::OK) {
            // Growing $MFT takes clusters the rehearsal did not know about. The used count, which
            // marks where relocated data may go, and the progress total both have to include them:
            // from 5000 to 5032 used clusters adds 32 to the work.
            const uint64_t used = m_targetClusters->GetUsedCount();
            m_usedClusters = static_cast<uint32_t>(used);
            m_onDiskWork += static_cast<uint32_t>(used - before);
        }
    }
    // Special files give up their clusters; their content is not kept.
    for (uint32_t s = 0; st == api::OK && s < DEFRAG_SPECIAL_COUNT; ++s) {
        if (m_specialOld[s].GetCount()) {
            for (uint64_t i = 0; i < m_specialOld[s].GetCount(); ++i) {
                uint32_t vcn = 0, lcn = 0, length = 0;
                m_specialOld[s].GetRun(i, &vcn, &lcn, &length);
                if (lcn != CRunList::SPARSE_LCN) m_targetClusters->MarkFree(lcn, length);
            }
        } else {
            // Without old runs there is nothing to treat specially, and clearing the number makes
            // PlaceAttribute handle the record like any other.
            m_specialRecord[s] = kNoSpecial;
        }
        m_specialNew[s].Truncate(0);
        m_specialPlaced[s] = 0;
    }
    if (st == api::OK) st = ResetMaps();
    m_clusterHint = m_usedClusters;
    m_mftPlaced = false;
    // Cleared only after the growth above has used m_extraMax; the rehearsal then counts again
    // from 0.
    m_extraRecords = m_extraMax = 0;
    m_unpredictable = false;
    m_cursorAlloc = false;
    m_stopFlag = false;
    if (st == api::OK && m_sink) {
        // With 100000 used clusters, 2 for boot and 16384 in special files, the rehearsal's total
        // is 83614, matching PlaceRun, which reports no progress for special files.
        const uint64_t total = inMemory ? uint64_t{m_usedClusters} - m_bootClusters - m_specialClusters : m_onDiskWork;
        m_sink->SetTotal(0, &total, inMemory ? "Defragging NTFS in memory..." : "Defragging NTFS on disk...");
    }
    // On disk the volume is marked dirty before the first move: the fast
    // method is not crash-safe.
    if (st == api::OK && !inMemory) st = MarkDirtyForPass();
    // The packed stretch starts right behind the boot clusters, which are not moved.
    uint32_t cursor = m_bootClusters;
    if (st == api::OK) st = WalkRecords(&cursor, 0, inMemory, false, changed);
    m_packedEnd = cursor;
    if (st == api::OK && !inMemory) st = FinishOnDisk();
    // After a successful FinishOnDisk this does nothing; in the other cases it returns the
    // volume's own bitmaps.
    UseTargetBitmaps(false);
    m_state |= keptState;
    m_passState = 0;
    m_device = m_realDevice;
    if (st || !inMemory) return st;

    // Success with *changed still false tells the caller that no on-disk pass is needed.
    if (!*changed) {
        if (m_sink) (void)m_sink->Ask(0, "Volume is already defragged!");
        return api::OK;
    }
    // Open maps after a full rehearsal mean some relocated data was never fetched by its file. The
    // same would happen on disk, so the error is raised while nothing has been written yet.
    if (!MapsClosed()) {
        if (m_sink) (void)m_sink->Ask(0, "Impossible defragment due to internal error!");
        DumpMaps();
        return MapError(__LINE__);
    }
    if ((st = AskSafeboot())) return st;
    if (m_extraMax && m_log) m_log->Print(8, 4, "The operation requires %u additional MFT records", m_extraMax);
    return api::OK;
}

} // namespace VORN
