// The checker's index check: every entry of an index against the MFT record
// it names, bad entries removed, duplicated information brought in line.
#include <cstring>
#include "api/trace.h"
#include "fslib/fsutil.h"
#include "fslib/ntfsattr.h"
#include "fslib/ntfscheck.h"
#include "fslib/ntfsfile.h"
#include "fslib/ntfsindex.h"
#include "fslib/ntfsrecord.h"
#include "fslib/rangelist.h"

namespace VORN {

// Tests the entries of an index against the MFT records their references name. CheckEntries takes
// an entry from NextEntry, loads its record, and ends up with either a reason to remove the entry
// or the attribute value it was made from; in a file name index it then also corrects the
// duplicated information in the key. With fix, RemoveCurrent deletes a bad entry and leaves the
// walk on its successor, so the loop must not step again. Both methods share the walk's position
// in m_path and m_rootEntry, which CheckEntries releases when the loop ends.
const char* KeyNameText(CFileSystemNtfs* volume, const uint8_t* key, uint32_t keyLength, char* buffer);

namespace {

// Nineteen messages of a kind are printed; the twentieth is replaced by a notice that the rest are
// skipped, and a total follows at the end only from 21 on.
constexpr uint32_t kMessageLimit = 19;
// A record with exactly 512 links is still checked; with 513 its entries are passed over and kept.
constexpr uint32_t kMaxHardLinks = 512;

uint32_t LengthOf(const uint8_t* e) { return NtfsGet16(e + NTFS_IE_LENGTH); }
uint32_t KeyLengthOf(const uint8_t* e) { return NtfsGet16(e + NTFS_IE_KEY_LENGTH); }

// Reason tokens of the duplicated-information fields, in key order.
struct DupField {
    // The offset counts from NTFS_FN_DUP in the key and equally from the start of the block
    // GetStandardInfo fills, so one table serves both sides.
    uint32_t offset, size;
    const char* token;
};
// The leading spaces let the tokens be joined as they are. All seven together take 46 characters,
// which fits the 64-byte text in CheckEntries; a new token has to keep within that.
constexpr DupField kDupFields[] = {{0, 8, "crtime"},   {8, 8, " mdtime"},  {16, 8, " chtime"},
                                   {24, 8, " latime"}, {32, 8, " asize"},  {40, 8, " dsize"},
                                   {48, 4, " attrib"}};

} // namespace

// Deletes the entry the walk stands on and finds the place again by looking up the deleted key,
// which now leads to the entry that follows it in order. On success *entry is the next entry to
// examine, or null when the index is finished.
api::status_t CNtfsIndex::RemoveCurrent(uint8_t** entry, const NtfsCollation* context) {
    api::ILog* log = m_volume->GetLog();
    uint8_t* e = *entry;
    const uint32_t length = LengthOf(e);
    // The whole entry is copied because its key is needed for Lookup after RemoveEntry has changed
    // the node that e points into.
    auto* copy = static_cast<uint8_t*>(m_memMgr->Alloc(length, 0));
    if (!copy) return API_ERR(log, api::ERR_NOMEMORY);
    std::memcpy(copy, e, length);
    api::status_t st = RemoveEntry(context);
    if (st == api::OK) {
        m_root->MarkDirty();
        int32_t comparison = 0;
        st = Lookup(copy + NTFS_IE_KEY, KeyLengthOf(copy), context, &comparison, &e);
    }
    m_memMgr->Free(copy);
    if (st) return API_ERR(log, st);
    // Past an end entry the walk goes on with the entry above it.
    while (e && !ValidKey(e)) {
        // With an empty path the walk is in the root, and the end entry there is the end of the
        // index.
        if (!m_path.count) {
            e = nullptr;
            m_rootEntry = nullptr;
            break;
        }
        // Going up gives back the finished node and resumes at the parent's entry, whose key sorts
        // after all keys in the subtree just left. With two nodes in the path the first step lands
        // on entries[0], the second on m_rootEntry.
        PutNode(m_path.nodes[m_path.count - 1]);
        m_path.nodes[m_path.count - 1] = nullptr;
        --m_path.count;
        e = m_path.count ? m_path.entries[m_path.count - 1] : m_rootEntry;
    }
    *entry = e;
    return api::OK;
}

// Bad entries are findings, told through the sink and *changed, not errors. Failures inside the
// loop leave it by break and not by return, so that the path is released at the bottom in each
// case.
api::status_t CNtfsIndex::CheckEntries(bool fix, api::IMessage* sink, bool reportMinor, const char* description,
                                       bool* changed) {
    api::ILog* log = m_volume->GetLog();
    *changed = false;
    // Without a collation function a key cannot be matched with an attribute value, so such an
    // index passes unchecked.
    if (!m_collate || !m_root) return api::OK;
    const bool fileNames = m_kind == NTFS_INDEX_KIND_FILE_NAME;
    const NtfsCollation context = Context(false);
    const uint32_t dirNumber = m_record->GetNumber();
    // A file reference has the record number in its low 48 bits and the sequence number in the top
    // 16: number 5 with sequence 5 gives 0x0005000000000005.
    const uint64_t self = uint64_t{dirNumber} | uint64_t{NtfsGet16(m_record->GetBase()->GetBuffer() + NTFS_REC_SEQUENCE)} << 48;
    const uint32_t inUse = m_volume->GetMftRecordsInUse(), allocated = m_volume->GetMftRecordsAllocated();
    const bool ntfs3 = m_volume->GetNtfsVersion() >= 0x300;
    char dirHex[17], fileHex[17], name[CFileSystem::kCallerTextSize];
    U64ToHex(dirNumber, dirHex);
    uint32_t deleted = 0, minors = 0, skipped = 0;
    // One loaded record is kept from entry to entry, so neighbouring entries for the same file,
    // such as its long and short names, share one load.
    CFileRecord file(m_memMgr, m_volume);
    // Stands for no record loaded. It cannot match a real number, because number is below inUse
    // when the two are compared.
    uint32_t loaded = 0xFFFFFFFF;
    bool loadedOk = false, listLoaded = false;
    api::status_t loadStatus = api::OK;
    // Holds the files whose names were already checked. Unlike listLoaded it outlasts a reload, so
    // a file met again later in the index is not checked twice.
    CRangeList prepared(m_memMgr);

    uint8_t* e = nullptr;
    api::status_t result = api::OK;
    bool haveNext = false; // e is already the next entry to examine
    for (;;) {
        if (!haveNext) {
            if (api::status_t st = NextEntry(&e)) {
                result = API_ERR(log, st);
                break;
            }
        }
        haveNext = false;
        if (!e) break;
        const uint64_t reference = NtfsGet64(e + NTFS_IE_REFERENCE);
        const uint32_t number = static_cast<uint32_t>(reference);
        const uint8_t* key = e + NTFS_IE_KEY;
        const uint32_t keyLength = KeyLengthOf(e);
        KeyNameText(m_volume, key, fileNames ? keyLength : 0, name);
        U64ToHex(number, fileHex);
        const char* reason = nullptr;
        bool corrected = false;
        CFileRecord* target = nullptr;
        // A file name value has 66 bytes before the name itself, so 68 is the least that holds one
        // character. Shorter keys must not have their name fields read.
        if (fileNames && keyLength < 68) reason = "Directory entry is not valid";
        else if (fileNames && NtfsGet64(key + NTFS_FN_PARENT) != self)
            reason = "Directory entry does not point to parent directory";
        if (!reason) {
            // The directory's own record is already open as m_record, so an entry for the
            // directory itself, like "." in the root directory, uses that instance and sees its
            // unsaved changes.
            if (number == dirNumber) {
                target = m_record;
            } else if (number >= allocated) {
                reason = "Out of MFT";
            } else if (number >= inUse) {
                reason = "Out of valid MFT";
            } else {
                if (loaded != number) {
                    file.Close();
                    loaded = number;
                    loadStatus = file.GetBase()->Load(number);
                    loadedOk = loadStatus == api::OK;
                    listLoaded = false;
                }
                // A record that found no memory is no reason to drop its entry.
                if (loadStatus == api::ERR_NOMEMORY) {
                    result = API_ERR(log, loadStatus);
                    break;
                }
                if (!loadedOk) reason = "Can't init MFT record";
                else if (!(NtfsGet16(file.GetBase()->GetBuffer() + NTFS_REC_FLAGS) & NTFS_REC_IN_USE))
                    reason = "MFT record is free";
                else target = &file;
            }
        }
        const uint8_t* buffer = target ? target->GetBase()->GetBuffer() : nullptr;
        // An extension record holds a reference to its base here, and index entries may only name
        // base records.
        if (!reason && NtfsGet64(buffer + NTFS_REC_BASE) != 0) reason = "MFT record is not base";
        // This covers the upper half of the reference: bits 32 to 47 must be zero and the top 16
        // must equal the sequence number. For sequence 7 the upper half has to be 0x70000. A
        // mismatch usually means the record was reused after the entry was made.
        if (!reason && (reference >> 32) != uint64_t{NtfsGet16(buffer + NTFS_REC_SEQUENCE)} << 16)
            reason = "MFT record reference is not expected";
        if (!reason && fileNames && NtfsGet16(buffer + NTFS_REC_LINK_COUNT) > kMaxHardLinks) {
            if (skipped++ == 0)
                sink->Print(1, "Skip checking file \"%s/%s\" (0x%s/0x%s) cause too many hardlinks.", description, name,
                            dirHex, fileHex);
            if (api::status_t st = m_volume->OnBadRecord(0, dirNumber, number, 1, 0, 0)) {
                result = st;
                break;
            }
            continue;
        }
        if (!reason && target == &file && !listLoaded) {
            // Prepared once per load; its names are checked once per index.
            listLoaded = true;
            const api::status_t listed = file.LoadAttrList();
            if (listed == api::ERR_NOMEMORY) {
                result = API_ERR(log, listed);
                break;
            }
            // Only a lack of memory stops the walk; any other failure to load the attribute list
            // condemns the entry.
            if (listed != api::OK) {
                reason = "Can't init MFT record";
            } else if (fileNames && !prepared.Contains(number)) {
                if (!prepared.Add(number, 1)) {
                    result = API_ERR(log, api::ERR_NOMEMORY);
                    break;
                }
                bool namesChanged = false;
                // Done before the search below, so the key is compared with the names as this
                // check leaves them.
                if (api::status_t st = file.CheckFileNames(sink, fix, false, nullptr, &namesChanged)) {
                    result = API_ERR(log, st);
                    break;
                }
                *changed |= namesChanged;
            }
        }
        const uint8_t* value = nullptr;
        if (!reason) {
            // The root states which attribute type it indexes, and a value of that type is what
            // the record must hold.
            const uint32_t type = NtfsGet32(m_root->GetHeader() + NtfsGet16(m_root->GetHeader() + NTFS_AH_VALUE_OFFSET) +
                                            NTFS_IR_TYPE);
            const uint8_t* cursor = nullptr;
            for (const uint8_t* h = target->FindAttribute(nullptr, &cursor, type, nullptr, 0, nullptr, nullptr); h;
                 h = target->FindAttribute(h, &cursor, type, nullptr, 0, nullptr, nullptr)) {
                if (h[NTFS_AH_NONRESIDENT] || NtfsGet32(h + NTFS_AH_VALUE_LENGTH) != keyLength) continue;
                const uint64_t end = uint64_t{NtfsGet16(h + NTFS_AH_VALUE_OFFSET)} + keyLength;
                if (end > NtfsGet32(h + NTFS_AH_LENGTH)) continue;
                const uint8_t* v = h + NtfsGet16(h + NTFS_AH_VALUE_OFFSET);
                if (m_collate(v, keyLength, key, keyLength, &context) != 0) continue;
                // Equality under the collation is not enough for file names: the parent and
                // namespace must agree too, and the name must lie within the value. A name of 5
                // characters needs NTFS_FN_NAME + 10 bytes.
                if (fileNames && (NtfsGet64(v + NTFS_FN_PARENT) != NtfsGet64(key + NTFS_FN_PARENT) ||
                                  v[NTFS_FN_NAMESPACE] != key[NTFS_FN_NAMESPACE] ||
                                  NTFS_FN_NAME + 2u * v[NTFS_FN_NAME_LENGTH] > keyLength))
                    continue;
                value = v;
                break;
            }
            if (!value) reason = "MFT record does not contain indexed attribute";
            else if (fileNames && NtfsGet64(value + NTFS_FN_PARENT) != self)
                reason = "Home record in name attribute does not point to parent directory";
        }
        if (!reason && fileNames) {
            // Duplicated information in the key.
            const bool system = number < 16 || (ntfs3 && dirNumber == 11) || number == m_volume->GetObjIdRecord() ||
                                number == m_volume->GetQuotaRecord() || number == m_volume->GetReparseRecord();
            uint8_t info[NTFS_DUP_SIZE];
            // System records are left out, and so is a record whose standard information cannot be
            // had; their entries stay as they are.
            if (!system && target->GetStandardInfo(nullptr, info) == api::OK) {
                char text[64] = "";
                uint8_t* dup = e + NTFS_IE_KEY + NTFS_FN_DUP;
                for (const DupField& f : kDupFields)
                    if (std::memcmp(dup + f.offset, info + f.offset, f.size) != 0) std::strcat(text, f.token);
                if (text[0]) {
                    if (reportMinor) {
                        ++minors;
                        if (minors <= kMessageLimit)
                            sink->Print(1, "minor error \"%s\" in \"%s/%s\" (0x%s/0x%s).", text, description, name,
                                        dirHex, fileHex);
                        else if (minors == kMessageLimit + 1)
                            sink->Print(1, "Skipping further messages about minor errors in \"%s\".", description);
                    }
                    // The key in memory is corrected even without fix; only the writing of the
                    // node depends on it.
                    std::memcpy(dup, info, NTFS_DUP_SIZE);
                    e[NTFS_IE_KEY + NTFS_FN_NAMESPACE] = value[NTFS_FN_NAMESPACE];
                    // A path that is not empty means the entry lies in the innermost block, which
                    // is written at once. An entry in the root is only marked, as the root is
                    // saved as a whole attribute.
                    if (m_path.count) {
                        NtfsIndexNode* node = m_path.nodes[m_path.count - 1];
                        node->dirty = 1;
                        if (fix)
                            if (api::status_t st = WriteNode(node, false)) {
                                result = API_ERR(log, st);
                                break;
                            }
                    } else {
                        m_root->MarkDirty();
                    }
                    corrected = true;
                }
            }
        }
        if (!reason) {
            if (api::status_t st = m_volume->OnBadRecord(0, dirNumber, number, fileNames ? 1 : 0, corrected ? 1 : 0, 0)) {
                result = st;
                break;
            }
            continue;
        }
        // A bad entry goes.
        if (api::status_t st = m_volume->OnBadRecord(NTFS_HOOK_FINDING, number, 0, 0, 0, 0)) {
            result = st;
            break;
        }
        *changed = true;
        ++deleted;
        if (deleted <= kMessageLimit)
            sink->Print(1, "Deleting entry 0x%s \"%s\" from index 0x%s (%s) (%s).", fileHex, name, dirHex, description,
                        reason);
        else if (deleted == kMessageLimit + 1)
            sink->Print(1, "Skipping further messages about deleted entries from \"%s\".", description);
        // The entry stays, and as haveNext is false the next round steps past it with NextEntry.
        if (!fix) continue;
        if (api::status_t st = RemoveCurrent(&e, &context)) {
            result = st;
            break;
        }
        // The entry in e is the unexamined successor, or null at the end; another NextEntry would
        // skip it.
        haveNext = true;
    }
    IndexPathRelease(&m_path);
    m_rootEntry = nullptr;
    if (result) return result;
    if (deleted > 20) sink->Print(1, "Total deleted %u enties from \"%s\".", deleted, description);
    if (minors > 20) sink->Print(1, "Total minors errors %u in \"%s\".", minors, description);
    if (skipped > 1) sink->Print(1, "Total skiped %u entries in \"%s\".", skipped, description);
    return api::OK;
}

} // namespace VORN
