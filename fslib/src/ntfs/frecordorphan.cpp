// Putting a file's names back into the directories they name (the checker's
// orphan recovery), stripping a lost file of its names, and moving the
// names of a lost directory's child into a new folder.
#include <cstring>
#include "api/trace.h"
#include "fslib/fsutil.h"
#include "fslib/ntfscheck.h"
#include "fslib/ntfsfile.h"
#include "fslib/ntfsindex.h"

namespace VORN {

namespace {

// A usable name value holds 66 bytes of fixed fields and room for one UTF-16 unit at least, hence
// 68.
constexpr uint32_t kFileNameMin = 68;
constexpr uint32_t kRootRecord = 5;
// The caller's running messageIndex is compared with this: 0 to 9 print the full message, 10
// prints the one notice that the rest are left out, and higher values stay silent.
constexpr uint32_t kOrphanMessages = 10;

// The value of a usable $FILE_NAME header (resident, at least 68 bytes,
// inside the header, the name inside the value), or null.
uint8_t* UsableName(uint8_t* h) {
    if (!h || h[NTFS_AH_NONRESIDENT]) return nullptr;
    const uint32_t size = NtfsGet32(h + NTFS_AH_VALUE_LENGTH), at = NtfsGet16(h + NTFS_AH_VALUE_OFFSET);
    // The sum is taken in 64 bits because both parts come from disk, and a huge length must not
    // wrap past the test. A 90-byte value at offset 24 needs a header length of at least 114.
    if (size < kFileNameMin || uint64_t{at} + size > NtfsGet32(h + NTFS_AH_LENGTH)) return nullptr;
    uint8_t* v = h + at;
    // The name length counts UTF-16 units: 12 units need 66 + 24 = 90 bytes of value.
    return NTFS_FN_NAME + 2u * v[NTFS_FN_NAME_LENGTH] <= size ? v : nullptr;
}

// Gives the length of the key proper, so bytes after the name in the value are not counted. The
// caller must have had v accepted by UsableName.
uint32_t NameLength(const uint8_t* v) { return NTFS_FN_NAME + 2u * v[NTFS_FN_NAME_LENGTH]; }

// Builds the 8-byte reference that index entries carry: record number in the low 32 bits, sequence
// number in the top 16, and zero in bits 32 to 47. Record 0x2A with sequence 3 gives
// 0x000300000000002A.
uint64_t OwnReference(CFileRecord* record) {
    const uint8_t* b = record->GetBase()->GetBuffer();
    return uint64_t{record->GetNumber()} | uint64_t{NtfsGet16(b + NTFS_REC_SEQUENCE)} << 48;
}

const char* NameText(CFileSystemNtfs* volume, const uint8_t* v, char* buffer) {
    // The length field is one byte, so 255 units hold the longest name it can state.
    uint16_t units[255];
    const uint32_t n = v[NTFS_FN_NAME_LENGTH];
    for (uint32_t i = 0; i < n; ++i) units[i] = NtfsGet16(v + NTFS_FN_NAME + 2 * i);
    return volume->NameToText(units, n, buffer);
}

// Changes the link count in the base record's buffer in place, modulo 65536, and sets both the
// buffer's and the file's dirty marks. The count reaches the disk with a later flush.
void AddLinks(CFileRecord* file, int32_t delta) {
    uint8_t* b = file->GetBase()->GetBuffer();
    NtfsPut16(b + NTFS_REC_LINK_COUNT, static_cast<uint16_t>(NtfsGet16(b + NTFS_REC_LINK_COUNT) + delta));
    file->GetBase()->SetDirty();
    file->MarkDirty();
}

// The parent a name points to, usable for a new entry: an in-use directory
// whose reference matches all 8 bytes and whose $I30 holds file names.
struct ParentDir {
    CFileRecord* record = nullptr;
    CNtfsIndex* index = nullptr;
    // Gives back the one reference that OpenParent took, on whichever path the caller leaves its
    // scope. A copy of this struct would release the record twice, so it is passed by pointer.
    ~ParentDir() {
        if (record) record->Release();
    }
};

// False means that the name cannot be placed, whatever the cause; the caller then leaves it or
// removes it. The record may be set in out even then, and the destructor of ParentDir releases it.
bool OpenParent(CFileSystemNtfs* volume, uint64_t reference, ParentDir* out) {
    const auto number = static_cast<uint32_t>(reference);
    CFileRecord* root = volume->GetRootFile();
    CFileRecord* r = nullptr;
    // The root is already open in the volume, so that object is shared. The added reference
    // balances the release in ~ParentDir.
    if (number == kRootRecord && root) {
        r = root;
        r->AddRef();
    } else {
        if (number >= volume->GetMftRecordsInUse()) return false;
        api::status_t st = api::OK;
        r = volume->TakeRecord(number, &st);
        if (!r) return false;
    }
    // Ownership passes to out before the checks, so that the early returns below need no release
    // of their own.
    out->record = r;
    const uint8_t* b = r->GetBase()->GetBuffer();
    const uint16_t flags = NtfsGet16(b + NTFS_REC_FLAGS);
    if ((flags & (NTFS_REC_IN_USE | NTFS_REC_DIRECTORY)) != (NTFS_REC_IN_USE | NTFS_REC_DIRECTORY)) return false;
    // A nonzero base reference marks an extension record, which cannot stand for a directory
    // itself.
    if (NtfsGet64(b + NTFS_REC_BASE) != 0) return false;
    // The sequence number is part of the comparison: if the record was freed and used again, the
    // old reference no longer names this directory.
    if (reference != OwnReference(r)) return false;
    if (r->OpenIndex(&out->index) != api::OK || !out->index) return false;
    if (r == root) return true;
    // The type and collation fields sit in the fixed part just ahead of the index header, so the
    // pointer steps back by that size. Another indexed type or collation could not hold file name
    // keys.
    const uint8_t* rootValue = out->index->GetRootHeader() - NTFS_IR_HEADER;
    return NtfsGet32(rootValue + NTFS_IR_TYPE) == 0x30 && NtfsGet32(rootValue + NTFS_IR_COLLATION) == NTFS_COLLATE_FILE_NAME;
}

} // namespace

// Walks the file's names and looks each one up in the directory it points to. A name found there
// under this file's reference counts as linked, a missing one is inserted, and with remove set one
// that cannot be placed is dropped. Without fix, the same walk reports and updates counts in
// memory, and nothing is inserted in an index.
api::status_t CFileRecord::RecoverOrphanNames(api::IMessage* sink, bool fix, bool remove, uint32_t messageIndex,
                                              bool* linked) {
    *linked = false;
    api::ILog* log = GetLog();
    const uint64_t own = OwnReference(this);
    uint32_t placed = 0;
    // Two buffers of each kind, because one Print call shows both the file and its parent and
    // needs all four texts at the same time.
    char hex1[17], hex2[17], text1[256], text2[256];
    bool restart = true;
    while (restart) {
        restart = false;
        // Counts of placed names survive a restart, and that many names are passed over from the
        // front. If the first two were placed and the third was removed, the next pass skips two
        // and goes on with what was the fourth.
        uint32_t skip = placed;
        const uint8_t* cursor = nullptr;
        for (uint8_t* h = FindAttribute(nullptr, &cursor, 0x30, nullptr, 0, nullptr, nullptr); h;
             h = FindAttribute(h, &cursor, 0x30, nullptr, 0, nullptr, nullptr)) {
            uint8_t* v = UsableName(h);
            // A malformed name ends the whole run here, whereas RemoveFileNames and InsertOrphan
            // step over it.
            if (!v) return API_ERR(log, api::ERR_INVALIDARG);
            if (skip) {
                --skip;
                continue;
            }
            const uint64_t parentReference = NtfsGet64(v + NTFS_FN_PARENT);
            // A directory naming itself is passed over; the root alone lists
            // itself (its "." entry), so its name is put back like any other.
            if (static_cast<uint32_t>(parentReference) == GetNumber() && GetNumber() != kRootRecord) continue;

            ParentDir parent;
            bool unplaceable = !OpenParent(m_volume, parentReference, &parent);
            if (!unplaceable) {
                const NtfsCollation context = parent.index->Context(false);
                int32_t comparison = -1;
                uint8_t* entry = nullptr;
                const api::status_t found = parent.index->Lookup(v, NameLength(v), &context, &comparison, &entry);
                // Running out of memory says nothing about whether the name is there, so it must
                // not lead to an insertion.
                if (found == api::ERR_NOMEMORY) return found;
                if (found == api::OK && entry && comparison == 0) {
                    // The mask clears bits 32 to 47 of the entry's reference. Those bits are zero
                    // in own, so record number and sequence decide the match.
                    if ((NtfsGet64(entry + NTFS_IE_REFERENCE) & 0xFFFF0000FFFFFFFFull) == own) {
                        *linked = true;
                        ++placed;
                        continue;
                    }
                    // Another file holds the name there.
                    if (!remove) continue;
                    if (api::status_t st = RemoveFileNameValue(v)) return st;
                    AddLinks(this, 1);
                    // The names left are checked against no index: entries
                    // there match by name, and this one is the other file's.
                    bool rechecked = false;
                    if (api::status_t st = CheckFileNames(sink, fix, true, nullptr, &rechecked)) return st;
                    if (fix)
                        if (api::status_t st = Flush(nullptr, 0)) return st;
                    // Removing a name changes the attributes that h, v and cursor point into, so
                    // the walk starts again from the first name.
                    restart = true;
                    break;
                }
                // Not there: the name goes back.
                if (messageIndex < kOrphanMessages) {
                    const uint8_t* parentName = parent.record->GetParentName(0);
                    sink->Print(1, "Recovering orphaned file \"%s\" (0x%s) into directory \"%s\" (0x%s).",
                                NameText(m_volume, v, text1), U64ToHex(GetNumber(), hex1),
                                parentName ? NameText(m_volume, parentName, text2) : "",
                                U64ToHex(parent.record->GetNumber(), hex2));
                } else if (messageIndex == kOrphanMessages) {
                    sink->Print(1, "Skipping further messages about recovering orphans.");
                }
                if (fix) {
                    // The entry carries the file's present times and sizes.
                    uint8_t key[NTFS_FN_NAME + 2 * 255];
                    // The key is a copy, so refreshing the duplicated times and sizes leaves the
                    // value in the file's own record as it was. Its largest size is 66 + 510 = 576
                    // bytes, which the buffer holds.
                    std::memcpy(key, v, NameLength(v));
                    uint8_t dup[NTFS_DUP_SIZE];
                    // Without standard information, the key keeps the times and sizes stored in
                    // the name.
                    if (GetStandardInfo(nullptr, dup) == api::OK) std::memcpy(key + NTFS_FN_DUP, dup, NTFS_DUP_SIZE);
                    if (api::status_t st = parent.index->InsertFileName(own, key, true, nullptr)) return st;
                    // The index goes out before the parent's record, because the record holds the
                    // index root that an insertion may have changed.
                    if (api::status_t st = parent.index->Flush()) return st;
                    if (api::status_t st = parent.record->Flush(nullptr, 0)) return st;
                }
                // The volume is told of the new link in a check without fix too, and a failure it
                // returns ends the run.
                if (api::status_t st =
                        m_volume->OnBadRecord(NTFS_HOOK_LINK_ADDED, parent.record->GetNumber(), GetNumber(), 0, 0, 0))
                    return st;
                *linked = true;
                ++placed;
                // A name put back adds one link; a name that was found in place above adds none.
                AddLinks(this, 1);
                continue;
            }
            if (!remove) continue;
            // A name no directory can take goes; the link count stays.
            if (api::status_t st = RemoveFileNameValue(v)) return st;
            AddLinks(this, 1);
            restart = true;
            break;
        }
    }
    // Without fix the link counts were still changed in memory, so the dirty mark is cleared to
    // keep them from being written.
    if (fix) return Flush(nullptr, 0);
    ClearDirty();
    return api::OK;
}

// Removes one usable name per round and searches again from the start, since a removal makes the
// old position invalid. Malformed names are stepped over and stay, so the loop ends once no usable
// one is left.
api::status_t CFileRecord::RemoveFileNames() {
    for (;;) {
        const uint8_t* cursor = nullptr;
        uint8_t* h = FindAttribute(nullptr, &cursor, 0x30, nullptr, 0, nullptr, nullptr);
        while (h && !UsableName(h)) h = FindAttribute(h, &cursor, 0x30, nullptr, 0, nullptr, nullptr);
        if (!h) return api::OK;
        if (api::status_t st = RemoveFileNameValue(UsableName(h))) return st;
    }
}

// Moves names that point to oldParent into the directory newParent, whose open index the caller
// passes in. Nothing is flushed here directly: changed records are left marked dirty for the
// caller.
api::status_t CFileRecord::InsertOrphan(api::IMessage* sink, bool fix, uint32_t oldParent, uint64_t newParent,
                                        CNtfsIndex* index, bool* inserted) {
    *inserted = false;
    const uint64_t own = OwnReference(this);
    char text[256];
    bool restart = true;
    while (restart) {
        restart = false;
        const uint8_t* cursor = nullptr;
        for (uint8_t* h = FindAttribute(nullptr, &cursor, 0x30, nullptr, 0, nullptr, nullptr); h;
             h = FindAttribute(h, &cursor, 0x30, nullptr, 0, nullptr, nullptr)) {
            uint8_t* v = UsableName(h);
            if (!v) continue;
            const uint64_t parent = NtfsGet64(v + NTFS_FN_PARENT);
            // This also makes a restart harmless: names moved in an earlier pass now point to
            // newParent and are passed over.
            if (parent == newParent) continue;
            // Bits 32 to 47 are the high part of the record number and must be zero for the 32-bit
            // comparison to hold. The sequence is not compared: 0x0007000000000123 matches an
            // oldParent of 0x123.
            if (static_cast<uint32_t>(parent) == oldParent && (parent >> 32 & 0xFFFF) == 0) {
                if (!fix) {
                    *inserted = true;
                    sink->Print(1, "  Insert orphan \"%s\".", NameText(m_volume, v, text));
                    continue;
                }
                // The name may live in an extension record, and since it is patched in place, it
                // is that record which has to be marked dirty.
                CMftRecord* holder = Holder(h);
                if (!holder) return API_ERR(GetLog(), api::ERR_INCONSISTENT);
                // The parent is changed first because v itself serves as the key, and the new
                // entry must carry the new reference.
                NtfsPut64(v + NTFS_FN_PARENT, newParent);
                if (index->InsertFileName(own, v, true, nullptr) != api::OK) {
                    // The value already names the new directory but has no entry there, so it
                    // cannot stay.
                    if (api::status_t st = RemoveFileNameValue(v)) return st;
                    restart = true;
                    break;
                }
                holder->SetDirty();
                *inserted = true;
                AddLinks(this, 1);
                sink->Print(1, "  Insert orphan \"%s\".", NameText(m_volume, v, text));
                continue;
            }
            // A name in a third directory goes; the link count stays.
            if (api::status_t st = RemoveFileNameValue(v)) return st;
            AddLinks(this, 1);
            restart = true;
            break;
        }
    }
    return api::OK;
}

} // namespace VORN
