// The checker's index check of $ObjId's "$O" index: one entry per record
// that carries an object id, each naming its record and holding its id.
#include <cstring>
#include "api/trace.h"
#include "fslib/fsutil.h"
#include "fslib/ntfsattr.h"
#include "fslib/ntfsfile.h"
#include "fslib/ntfsindex.h"
#include "fslib/ntfsrecord.h"
#include "fslib/rangelist.h"

namespace VORN {

namespace {

// Brings the object id index in line with the MFT in three passes. CheckObjIdEntries first drops
// further entries for a record already seen, then compares each entry with the $OBJECT_ID of its
// record and strikes the number from objIds, and last inserts entries for the numbers still
// listed. The caller has to pass objIds filled with the records that carry an object id, and gets
// it back changed. RemoveCurrent keeps the walk's place after a deletion, and m_path and
// m_rootEntry are reset after each pass.
constexpr uint32_t kEntryLength = 88;
constexpr uint32_t kDataOffset = 32;
// An 8-byte record reference and the 48 bytes that follow the id in $OBJECT_ID. Starting at 32,
// the data ends at 88, the length of the entry.
constexpr uint32_t kDataLength = 56;

// The record reference an entry's data holds; false when the data does not
// lie inside the entry.
bool EntryReference(const uint8_t* e, uint64_t* reference) {
    // An entry of this kind of index begins with the offset and length of its data, where a
    // directory entry has its file reference.
    const uint32_t offset = NtfsGet16(e), length = NtfsGet16(e + 2);
    // Only the reference itself has to fit: with offset 32 the entry must be at least 40 bytes
    // long.
    if (length < 8 || uint64_t{offset} + 8 > NtfsGet16(e + NTFS_IE_LENGTH)) return false;
    *reference = NtfsGet64(e + offset);
    return true;
}

// Up to 64 bytes of the record's $OBJECT_ID value; 0 when there is none.
uint32_t ReadObjectId(CFileRecord* file, uint8_t out[64]) {
    const uint8_t* h = file->FindAttribute(nullptr, nullptr, 0x40, nullptr, 0, nullptr, nullptr);
    if (!h || h[NTFS_AH_NONRESIDENT]) return 0;
    const uint32_t offset = NtfsGet16(h + NTFS_AH_VALUE_OFFSET);
    uint32_t length = NtfsGet32(h + NTFS_AH_VALUE_LENGTH);
    // The value has to end inside its attribute, or the copy below would read beyond it; such a
    // value counts as none.
    if (uint64_t{offset} + length > NtfsGet32(h + NTFS_AH_LENGTH)) return 0;
    if (length > 64) length = 64;
    // A value may hold the 16-byte id alone. Clearing the buffer first makes the other 48 bytes
    // zero, which the third pass copies into the new entry.
    std::memset(out, 0, 64);
    std::memcpy(out, h + offset, length);
    return length;
}

} // namespace

api::status_t CNtfsIndex::CheckObjIdEntries(bool fix, api::IMessage* sink, CRangeList* objIds, const char* description,
                                            bool* changed) {
    api::ILog* log = m_volume->GetLog();
    *changed = false;
    if (!m_root) return API_ERR(log, api::ERR_INVALIDARG);
    // Set here and not expected from the caller, since RemoveCurrent, Lookup and Insert below need
    // the ordering that belongs to 16-byte id keys.
    m_kind = NTFS_INDEX_KIND_OBJID;
    m_collate = CollateUlongs;
    m_minimumKey = 16;
    const NtfsCollation context = Context(false);
    const uint32_t self = m_record->GetNumber(), inUse = m_volume->GetMftRecordsInUse();
    char hex[17], selfHex[17];
    U64ToHex(self, selfHex);

    // 1. One entry per record.
    {
        CRangeList seen(m_memMgr);
        bool any = false;
        uint8_t* e = nullptr;
        bool haveNext = false;
        for (;;) {
            if (!haveNext)
                if (api::status_t st = NextEntry(&e)) return API_ERR(log, st);
            haveNext = false;
            if (!e) break;
            uint64_t reference = 0;
            // Without a reference the entry cannot be called a duplicate; the second pass fails it
            // on the same test and deletes it as incorrect.
            if (!EntryReference(e, &reference)) continue;
            const uint32_t number = static_cast<uint32_t>(reference);
            // The first entry met for a record is kept, right or wrong. If its id proves wrong,
            // the second pass deletes it and the third inserts one with the proper id.
            if (!seen.Contains(number)) {
                if (!seen.Add(number, 1)) return API_ERR(log, api::ERR_NOMEMORY);
                continue;
            }
            *changed = any = true;
            sink->Print(1, "Deleting duplicate entry 0x%s from index 0x%s:$SO (%s).", U64ToHex(number, hex), selfHex,
                        description);
            if (!fix) continue;
            if (api::status_t st = RemoveCurrent(&e, &context)) return st;
            haveNext = true;
        }
        // The next pass begins at the first entry again, so no position may be left over from this
        // one.
        IndexPathRelease(&m_path);
        m_rootEntry = nullptr;
        if (fix && any)
            if (api::status_t st = Flush()) return API_ERR(log, st);
    }

    // 2. Each entry against its record.
    CFileRecord file(m_memMgr, m_volume);
    {
        uint8_t* e = nullptr;
        bool haveNext = false;
        for (;;) {
            if (!haveNext)
                if (api::status_t st = NextEntry(&e)) return API_ERR(log, st);
            haveNext = false;
            if (!e) break;
            uint64_t reference = 0;
            bool correct = EntryReference(e, &reference);
            const uint32_t number = static_cast<uint32_t>(reference);
            bool idDiffers = false;
            // A number not in the list has no object id by the caller's account, or was struck out
            // by an earlier entry; in both cases this entry is wrong.
            if (correct) correct = objIds->Contains(number);
            if (correct) {
                // Struck out so that the third pass does not insert a second entry; a number whose
                // id differs is put back below.
                objIds->Remove(number, 1);
                CFileRecord* target = &file;
                if (number == self) {
                    target = m_record;
                } else {
                    file.Close();
                    // The order of the tests matters: the number is bounded before Load, and the
                    // buffer is read only after Load succeeded.
                    correct = number < inUse && file.GetBase()->Load(number) == api::OK &&
                              (NtfsGet16(file.GetBase()->GetBuffer() + NTFS_REC_FLAGS) & NTFS_REC_IN_USE) &&
                              file.LoadAttrList() == api::OK;
                }
                // When b is null, correct is false, and the conditions that follow stop before
                // they read through it.
                const uint8_t* b = correct ? target->GetBase()->GetBuffer() : nullptr;
                correct = correct && NtfsGet64(b + NTFS_REC_BASE) == 0 &&
                          reference >> 32 == uint64_t{NtfsGet16(b + NTFS_REC_SEQUENCE)} << 16;
                if (correct) {
                    uint8_t id[64];
                    const uint32_t got = ReadObjectId(target, id);
                    // The list says this record has an object id, so a missing or short one
                    // contradicts the caller's input and ends the check.
                    if (got < 16) return API_ERR(log, api::ERR_INVALIDARG);
                    if (std::memcmp(id, e + NTFS_IE_KEY, 16) != 0) {
                        correct = false;
                        idDiffers = true;
                    }
                }
                if (idDiffers && !objIds->Add(number, 1)) return API_ERR(log, api::ERR_NOMEMORY);
            }
            if (correct) continue;
            *changed = true;
            sink->Print(1, "Deleting incorrect entry 0x%s from index 0x%s:$SO (%s).", U64ToHex(number, hex), selfHex,
                        description);
            if (!fix) continue;
            if (api::status_t st = RemoveCurrent(&e, &context)) return st;
            haveNext = true;
        }
        IndexPathRelease(&m_path);
        m_rootEntry = nullptr;
        if (fix)
            if (api::status_t st = Flush()) return API_ERR(log, st);
    }

    // 3. Records still without an entry get one.
    uint32_t number = 0;
    for (bool more = objIds->FirstValue(&number); more; more = objIds->NextValue(&number)) {
        *changed = true;
        CFileRecord* target = &file;
        if (number == self) {
            target = m_record;
        } else {
            file.Close();
            if (api::status_t st = file.Load(number)) return API_ERR(log, st);
        }
        uint8_t id[64];
        if (ReadObjectId(target, id) < 16) return API_ERR(log, api::ERR_INVALIDARG);
        uint8_t entry[kEntryLength] = {};
        NtfsPut16(entry, kDataOffset);
        NtfsPut16(entry + 2, kDataLength);
        NtfsPut16(entry + NTFS_IE_LENGTH, kEntryLength);
        NtfsPut16(entry + NTFS_IE_KEY_LENGTH, 16);
        std::memcpy(entry + NTFS_IE_KEY, id, 16);
        // Number 0x30 with sequence 2 is stored as 0x0002000000000030, the form the second pass
        // takes apart again.
        NtfsPut64(entry + kDataOffset,
                  uint64_t{number} | uint64_t{NtfsGet16(target->GetBase()->GetBuffer() + NTFS_REC_SEQUENCE)} << 48);
        // Bytes 16 to 63 of the object id value become bytes 40 to 87 of the entry.
        std::memcpy(entry + kDataOffset + 8, id + 16, 48);
        int32_t comparison = -1;
        uint8_t* found = nullptr;
        // The id may already be in the index under another record, and keys there are unique, so
        // it is looked up before the insertion; a comparison of 0 means it was found.
        if (api::status_t st = Lookup(id, 16, &context, &comparison, &found)) return API_ERR(log, st);
        U64ToHex(number, hex);
        if (comparison != 0) {
            sink->Print(1, "Inserting entry 0x%s in index %s:$SO (%s).", hex, selfHex, description);
            if (fix)
                if (api::status_t st = Insert(entry, &context, true)) return API_ERR(log, st);
            continue;
        }
        sink->Print(1, "Failed to insert entry 0x%s in index %s:$SO (%s) cause already exists.", hex, selfHex,
                    description);
        if (!fix) continue;
        // As the id is taken, this record gives up its $OBJECT_ID. It is flushed at once because
        // file is closed and reused for the next number.
        if (api::status_t st = target->RemoveAttributes(0x40, nullptr, 0)) return API_ERR(log, st);
        if (api::status_t st = target->Flush(nullptr, 0)) return API_ERR(log, st);
    }
    IndexPathRelease(&m_path);
    m_rootEntry = nullptr;
    return api::OK;
}

} // namespace VORN
