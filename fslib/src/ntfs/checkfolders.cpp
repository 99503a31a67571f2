// The checker's folder pass: every index of every record that has one,
// orphan allocations first, then each root in attribute order through the
// index check.
#include <cstring>
#include "api/trace.h"
#include "fslib/fsutil.h"
#include "fslib/ntfsattr.h"
#include "fslib/ntfscheck.h"
#include "fslib/ntfsfile.h"
#include "fslib/ntfsindex.h"
#include "fslib/ntfsrecord.h"

namespace VORN {

namespace {

// Logs a failing status with the caller's line and hands it back unchanged, so it can wrap any
// return expression. Success and a null log both pass straight through, and the result of the
// trace call itself is dropped so that it can't replace the status being reported.
api::status_t Traced(api::ILog* log, api::status_t st, uint64_t line) {
    if (log && st) (void)log->Trace(st, "chkntfs", line);
    return st;
}
// A macro rather than a function so that __LINE__ is the line of the return. It reads m_log, so it
// works only inside member functions.
#define CHK(st) Traced(m_log, (st), __LINE__)

// Sizes the two arrays that CheckFolders keeps on the stack for each record; collecting stops once
// they are full.
constexpr uint32_t kMaxRoots = 64;
// Each pass removes one index name, so this also ends the loop if an attribute can still be found
// after its deletion.
constexpr uint32_t kMaxOrphanPasses = 256;

// A name copied out of an attribute header. Deleting or saving attributes can move the record's
// contents, so a pointer to the name would not survive the steps that still need it.
struct IndexName {
    uint16_t units[255];
    uint32_t length;
};

// The length field is one byte, so at most 255 units are copied and the array can't overflow. The
// header's name must lie inside the attribute; that is not tested here.
void CopyName(const uint8_t* h, IndexName* out) {
    out->length = h[NTFS_AH_NAME_LENGTH];
    const uint8_t* name = h + NtfsGet16(h + NTFS_AH_NAME_OFFSET);
    for (uint32_t i = 0; i < out->length; ++i) out->units[i] = NtfsGet16(name + 2 * i);
}

// The first name of the file that is not a DOS name, as text.
const char* FileNameText(CFileSystemNtfs* volume, CFileRecord* file, char* buffer) {
    // A file without a usable name gives an empty text instead of whatever the buffer held before.
    buffer[0] = 0;
    const uint8_t* cursor = nullptr;
    for (const uint8_t* h = file->FindAttribute(nullptr, &cursor, 0x30, nullptr, 0, nullptr, nullptr); h;
         h = file->FindAttribute(h, &cursor, 0x30, nullptr, 0, nullptr, nullptr)) {
        if (h[NTFS_AH_NONRESIDENT]) continue;
        const uint32_t valueLength = NtfsGet32(h + NTFS_AH_VALUE_LENGTH), offset = NtfsGet16(h + NTFS_AH_VALUE_OFFSET);
        // 68 bytes are the 66 fixed ones and one name unit. The sum is 64-bit because a damaged
        // length could wrap: 0xFFFFFFF0 + 0x18 would be 8 in 32 bits and pass.
        if (valueLength < 68 || uint64_t{offset} + valueLength > NtfsGet32(h + NTFS_AH_LENGTH)) continue;
        const uint8_t* v = h + offset;
        if (v[NTFS_FN_NAMESPACE] == NTFS_NS_DOS) continue;
        uint32_t n = v[NTFS_FN_NAME_LENGTH];
        // A name length running past the value is cut to what is there: with a value of 70 bytes
        // and n = 5, 66 + 10 is too much, so n becomes 2.
        if (NTFS_FN_NAME + 2 * n > valueLength) n = (valueLength - NTFS_FN_NAME) / 2;
        uint16_t units[255];
        for (uint32_t i = 0; i < n; ++i) units[i] = NtfsGet16(v + NTFS_FN_NAME + 2 * i);
        return volume->NameToText(units, n, buffer);
    }
    return buffer;
}

} // namespace

// Visits the records marked in m_indexRecords, strips allocations that have no root of the same
// name, then hands each collected root to CheckOneIndex. A record that doesn't load or isn't in
// use is skipped without error, while a stop request or a failing repair ends the pass. *changed
// gathers the changes of all visited records.
api::status_t CCheckNtfs::CheckFolders(bool* changed) {
    *changed = false;
    if (!m_indexRecords) return api::OK;
    // Record 5 is the root directory and is visited even if nothing marked it. It is marked before
    // the count is taken, so the progress total includes it.
    if (m_recordCount > 5 && !m_indexRecords->IsUsed(5, 1)) m_indexRecords->MarkUsed(5, 1);
    const uint64_t total = m_indexRecords->GetUsedCount();
    m_sink->SetTotal(1, &total, "Verifying %u folders...", static_cast<uint32_t>(total));
    if (m_recordCount == 0) return api::OK;
    CFileRecord file(m_memMgr, this);
    char hex[17], fileName[kCallerTextSize], text[kCallerTextSize];
    const uint64_t one = 1;
    for (uint32_t i = 0; i < m_recordCount; ++i) {
        if (!m_indexRecords->IsUsed(i, 1)) continue;
        // Counted before the load and the in-use test, so skipped records still move the progress
        // on.
        m_sink->AddPos(&one);
        if (api::status_t st = AskStop()) return CHK(st);
        if (file.Load(i) != api::OK) continue;
        if (!(NtfsGet16(file.GetBase()->GetBuffer() + NTFS_REC_FLAGS) & NTFS_REC_IN_USE)) continue;
        FileNameText(this, &file, fileName);
        U64ToHex(i, hex);

        // Allocations without their root go, with their bitmaps.
        bool orphanRemoved = false;
        // The walk starts over after each removal, because the header pointer and the cursor refer
        // to a record that the deletion has just changed.
        for (uint32_t pass = 0; pass < kMaxOrphanPasses; ++pass) {
            const uint8_t* cursor = nullptr;
            const uint8_t* orphan = nullptr;
            for (const uint8_t* h = file.NextAttribute(nullptr, &cursor); h && !orphan; h = file.NextAttribute(h, &cursor)) {
                if (NtfsGet32(h + NTFS_AH_TYPE) != 0xA0) continue;
                IndexName name;
                CopyName(h, &name);
                // Root and allocation belong together by name: an allocation named $I30 is kept
                // only if a root named $I30 exists.
                if (!file.FindAttribute(nullptr, nullptr, 0x90, name.units, name.length, nullptr, nullptr)) orphan = h;
            }
            if (!orphan) break;
            IndexName name;
            // The name has to be copied before the first delete, since orphan points into the
            // record and the second delete needs the same name.
            CopyName(orphan, &name);
            *changed = true;
            m_sink->Print(1, "Record 0x%s (%s), Removing corrupt index \"%s\".", hex, fileName,
                          NameToText(name.units, name.length, text));
            if (api::status_t st = file.DeleteAttribute(0xA0, name.units, name.length, nullptr)) return CHK(st);
            if (api::status_t st = file.DeleteAttribute(0xB0, name.units, name.length, nullptr)) return CHK(st);
            // Passed to CheckOneIndex, which in a check-only run then stops after the bitmap
            // check.
            orphanRemoved = true;
        }

        // The roots in attribute order.
        IndexName names[kMaxRoots];
        // Used for comparing while the roots are collected. Afterwards the names alone count, as
        // checking one root can move the headers of the others.
        const uint8_t* headers[kMaxRoots];
        uint32_t roots = 0;
        const uint8_t* cursor = nullptr;
        for (const uint8_t* h = file.NextAttribute(nullptr, &cursor); h && roots < kMaxRoots;
             h = file.NextAttribute(h, &cursor)) {
            if (NtfsGet32(h + NTFS_AH_TYPE) != 0x90) continue;
            uint32_t at = roots;
            // Insertion sort, with names and headers moving together. If slots 0 and 1 are taken
            // and h sorts between them, slot 1 moves to slot 2 and h takes slot 1. Roots that
            // compare equal keep the order they were found in.
            while (at > 0 && CompareAttributes(h, headers[at - 1], m_upcase) < 0) {
                headers[at] = headers[at - 1];
                names[at] = names[at - 1];
                --at;
            }
            headers[at] = h;
            CopyName(h, &names[at]);
            ++roots;
        }
        for (uint32_t r = 0; r < roots; ++r) {
            // Looked up again by name, because the check of the previous root may have changed the
            // record. A root that is gone by now is skipped.
            const uint8_t* h = file.FindAttribute(nullptr, nullptr, 0x90, names[r].units, names[r].length, nullptr, nullptr);
            if (!h) continue;
            bool indexChanged = false;
            if (api::status_t st = CheckOneIndex(&file, h, fileName, orphanRemoved, &indexChanged)) return CHK(st);
            *changed |= indexChanged;
        }
    }
    return api::OK;
}

// Takes one index through its stages: strict load, bitmap, sort order, contents, flush. Later
// stages build on the repairs of earlier ones, so a check-only run leaves early once a repair
// would have been needed. An index that can't be used is replaced by an empty root and goes
// through no further stage.
api::status_t CCheckNtfs::CheckOneIndex(CFileRecord* file, const uint8_t* rootHeader, const char* description,
                                        bool orphanRemoved, bool* changed) {
    *changed = false;
    const uint32_t number = file->GetNumber();
    char hex[17], text[kCallerTextSize];
    U64ToHex(number, hex);
    IndexName name;
    // Copied first because loading may save a corrected root, after which rootHeader need no
    // longer point at it.
    CopyName(rootHeader, &name);
    NameToText(name.units, name.length, text);
    const bool fix = m_fix != 0;
    CNtfsIndex index(m_memMgr, this, nullptr, 0);
    bool unusable = false, loadChanged = false;
    if (api::status_t st =
            index.LoadChecked(file, rootHeader, fix, m_sink, description, &unusable, &loadChanged, &m_largestLsn))
        return CHK(st);
    *changed = unusable || loadChanged;
    // With memory short the verdict may not come from the disk at all, so the run fails here
    // rather than deleting an index on that ground.
    if (unusable && ShortOfMemory()) return CHK(api::ERR_NOMEMORY);
    if (unusable) {
        m_sink->Print(1, "Removing corrupt index \"%s\" in file 0x%s (%s).", text, hex, description);
        if (!fix) return api::OK;
        // An empty root of the same kind takes its place.
        uint8_t root[16] = {};
        // Up to 16 bytes of the old root are carried over; a value of 10 bytes fills the first 10
        // and leaves the other 6 zero.
        const uint32_t valueLength = NtfsGet32(rootHeader + NTFS_AH_VALUE_LENGTH);
        const uint32_t valueOffset = NtfsGet16(rootHeader + NTFS_AH_VALUE_OFFSET);
        if (!rootHeader[NTFS_AH_NONRESIDENT] &&
            uint64_t{valueOffset} + (valueLength < 16 ? valueLength : 16) <= NtfsGet32(rootHeader + NTFS_AH_LENGTH))
            std::memcpy(root, rootHeader + valueOffset, valueLength < 16 ? valueLength : 16);
        const bool i30 = name.length == 4 && name.units[0] == '$' && name.units[1] == 'I' && name.units[2] == '3' &&
                         name.units[3] == '0';
        if (i30) {
            // A directory keeps its kind whatever the damaged root said.
            const uint32_t blockSize = GetIndexBlockSize();
            NtfsPut32(root + NTFS_IR_TYPE, 0x30);
            NtfsPut32(root + NTFS_IR_COLLATION, NTFS_COLLATE_FILE_NAME);
            NtfsPut32(root + NTFS_IR_BLOCK_SIZE, blockSize);
            // Counts clusters when a block is at least a cluster, otherwise 512-byte units: a
            // 4096-byte block gives 1 with 4096-byte clusters and 8 with 8192-byte clusters.
            // LoadChecked tests the stored value by the same rule.
            root[NTFS_IR_BLOCK_UNITS] =
                static_cast<uint8_t>(blockSize >= m_clusterSize ? blockSize >> m_clusterShift : blockSize / 512);
        }
        // The index object still holds attributes set up from this record, so it is torn down
        // before they are deleted.
        index.Destroy();
        // Root, allocation and bitmap go together; an old allocation left behind would be taken
        // for part of the new, empty index.
        for (uint32_t type : {0x90u, 0xA0u, 0xB0u})
            if (api::status_t st = file->DeleteAttribute(type, name.units, name.length, nullptr)) return CHK(st);
        CAttribute* fresh = NewNtfsAttribute(m_memMgr, this);
        if (!fresh) return CHK(api::ERR_NOMEMORY);
        api::status_t st = fresh->InitIndexRoot(root, nullptr, name.units, name.length, 0);
        if (st == api::OK) {
            fresh->SetFileRecord(file);
            st = fresh->InsertInto(file);
        }
        // Released whether or not the insertion worked; the record is flushed only if it did.
        DeleteNtfsAttribute(m_memMgr, fresh);
        if (st == api::OK) st = file->Flush(nullptr, 0);
        return CHK(st);
    }
    bool bitmapChanged = false;
    if (api::status_t st = index.CheckBitmap(m_sink, fix, description, &bitmapChanged)) return CHK(st);
    *changed |= bitmapChanged;
    // Without fix the repair exists only in the report, so the later stages would be looking at an
    // index known to be wrong.
    if (!fix && (bitmapChanged || orphanRemoved)) return api::OK;

    // The root may have been saved or moved since the load, so its type is read from a fresh
    // lookup; it is 0 if the root isn't found.
    const uint8_t* rh = file->FindAttribute(nullptr, nullptr, 0x90, name.units, name.length, nullptr, nullptr);
    const uint32_t type = rh ? NtfsGet32(rh + NtfsGet16(rh + NTFS_AH_VALUE_OFFSET) + NTFS_IR_TYPE) : 0;
    const bool ntfs3 = m_ntfsVersion >= 0x300;
    // The test for a nonzero number keeps record 0 from matching an object id or quota record
    // number that is still 0.
    const bool special = number == 9 || (number && (number == m_objIdRecord || number == m_quotaRecord));
    const uint8_t* def = FindAttrDef(type);
    const bool duplicates = def && (NtfsGet32(def + NTFS_ATTRDEF_FLAGS) & 0x04) && !(ntfs3 && special);
    bool sortChanged = false;
    if (api::status_t st = index.CheckSortOrder(duplicates, fix, m_sink, loadChanged || bitmapChanged, description,
                                                &sortChanged))
        return CHK(st);
    *changed |= sortChanged;
    // Counted for each index that gets this far, so a record with two roots can count twice.
    ++m_result.directories;
    if (const uint8_t* a = file->FindAttribute(nullptr, nullptr, 0xA0, name.units, name.length, nullptr, nullptr))
        if (a[NTFS_AH_NONRESIDENT]) m_result.directoryBytes += NtfsGet64(a + NTFS_AH_ALLOCATED_SIZE);
    if (!fix && sortChanged) return api::OK;

    // Stays true below version 3, where no record is exempt. In version 3 the system indexes
    // handled below clear it, as their entries are not file names.
    bool entries = true;
    const bool i30 = name.length == 4 && name.units[0] == '$' && name.units[1] == 'I' && name.units[2] == '3' &&
                     name.units[3] == '0';
    if (ntfs3) {
        if (number == 11) {
            if (api::status_t st = LoadExtend(file)) return CHK(st);
            entries = false;
        } else {
            if (number == m_objIdRecord && number && name.length == 2 && name.units[0] == '$' &&
                name.units[1] == 'O' && !m_objIdChecked) {
                bool objIdChanged = false;
                // The set stays whole: a $ObjId made again later needs it once more.
                CRangeList pending(m_memMgr);
                if (!pending.AddAll(m_objIdSet)) return CHK(api::ERR_NOMEMORY);
                if (api::status_t st = index.CheckObjIdEntries(fix, m_sink, &pending, description, &objIdChanged))
                    return CHK(st);
                *changed |= objIdChanged;
                // Set only after the check succeeded, and it keeps the object id entries from
                // being checked again while it stays set.
                m_objIdChecked = 1;
            }
            if (number == m_quotaRecord && number && name.length == 2 && name.units[0] == '$' && name.units[1] == 'Q' &&
                !m_quotaChecked) {
                bool quotaChanged = false;
                if (api::status_t st = index.CheckDefaultQuota(fix, m_sink, description, &quotaChanged)) return CHK(st);
                *changed |= quotaChanged;
                m_quotaChecked = 1;
            }
            if (number == 9 || (number && (number == m_objIdRecord || number == m_quotaRecord ||
                                           number == m_reparseRecord))) {
                m_noDataSet.Remove(number, 1);
                entries = false;
            }
        }
    }
    if (entries && i30) {
        bool entriesChanged = false;
        if (api::status_t st = index.CheckEntries(fix, m_sink, (m_optionBits & NTFS_CHECK_LINK_COUNTS) != 0,
                                                  description, &entriesChanged))
            return CHK(st);
        *changed |= entriesChanged;
    }
    // The index goes first, since writing it can still change attributes that the record flush
    // then carries out. A failure here is printed and counted as a change but not returned, so the
    // folder pass continues with the next index.
    if (fix) {
        api::status_t st = index.Flush();
        if (st == api::OK) st = file->Flush(nullptr, 0);
        if (st) {
            m_sink->Print(1, "Can't fix index \"%s\" in record 0x%s (%s).", text, hex, description);
            *changed = true;
        }
    }
    return api::OK;
}

} // namespace VORN
