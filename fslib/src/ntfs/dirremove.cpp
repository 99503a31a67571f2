// Names removed and moved in an NTFS directory: unlink, rename and move, and
// the short name of an open object.
#include <cstring>
#include "api/trace.h"
#include "fslib/ntfsdir.h"
#include "fslib/ntfsfileobj.h"
#include "fslib/upcase.h"
#include "fslib/ustr.h"

namespace VORN {

namespace {

// Removes names from a directory and gives files new ones. Unlink and Rename first look up the
// entry, which hands over a record reference that the done lambda returns on each later exit, and
// make their checks before anything is altered. The index entry and the matching name in the
// record are then changed inside one NtfsInUpdate call and flushed. An open object is told of its
// new place only after success, when the directories involved are also marked as changed.
constexpr uint32_t kMaxName = 255;
// An 8.3 name: 8 units, a dot and 3 more make 12.
constexpr uint32_t kMaxShortName = 12;
// Deeper than any path that fits the path length limit: a longer chain is a cycle.
constexpr uint32_t kMaxTreeDepth = 32768;

} // namespace

api::status_t CDirNtfs::Unlink(uint8_t encoding, const void* name, uint64_t length, CFSObject* open) {
    api::ILog* log = m_volume->GetLog();
    if (!name || length == 0) return API_ERR(log, api::ERR_INVALIDARG);
    uint8_t* entry = nullptr;
    CFileRecord* record = nullptr;
    const api::status_t found = LookupByName(encoding, name, length, true, &entry, &record);
    // Tested before the status, which is ERR_NOFILEEXISTS in this case. The name no longer leads
    // to a file, so the unlink counts as done; record is null and needs no release.
    if (entry == StaleEntry()) {
        if (open) open->MoveTo(nullptr);
        return api::OK;
    }
    if (found) return found;
    const uint32_t number = record->GetNumber();
    // From here on the look-up's record reference is held, so every exit has to go through done.
    auto done = [&](api::status_t st) {
        record->Release();
        return st;
    };
    if (IsSystemRecord(number)) return done(API_ERR(log, api::ERR_WRITE));
    if (record->IsDirectory()) {
        CNtfsIndex* index = nullptr;
        if (api::status_t st = record->OpenIndex(&index)) return done(st);
        uint8_t* first = nullptr;
        if (api::status_t st = index->NextEntry(&first)) return done(st);
        // No first entry already proves the directory empty. Otherwise CountEntries has the final
        // word.
        if (first) {
            uint8_t empty = 0;
            if (api::status_t st = index->CountEntries(&empty, nullptr, nullptr)) return done(st);
            if (!empty) {
                if (log) log->Print(api::LOG_T, 6, "Can't delete not empty directory r=%x", number);
                return done(api::ERR_DIRNOTEMPTY);
            }
        }
        // Emptiness on disk says nothing about objects still open below this one, which would be
        // left with a removed parent.
        if (open && open->FirstOpenChild(FS_KIND_FILE)) {
            if (log) log->Print(api::LOG_T, 6, "Can't delete directory that contains opened files");
            return done(api::ERR_DIRNOTEMPTY);
        }
        if (open && open->FirstOpenChild(FS_KIND_DIR)) {
            if (log) log->Print(api::LOG_T, 6, "Can't delete directory that contains opened directories");
            return done(api::ERR_DIRNOTEMPTY);
        }
    }
    const api::status_t st = NtfsInUpdate(m_volume, [&]() -> api::status_t {
        api::status_t removed = api::OK;
        if (!record->RemoveNameAndPartner(entry, m_index, true, &removed)) return API_ERR(log, api::ERR_NOFILEEXISTS);
        if (removed) return removed;
        uint8_t* b = record->GetBase()->GetBuffer();
        // RemoveNameAndPartner may take one or two names away, so the link count is set from the
        // names that remain and not decremented. A remaining hard link keeps the file: only zero
        // names mark the record deleted.
        const uint32_t names = record->CountNames(false);
        if (NtfsGet16(b + NTFS_REC_LINK_COUNT) != names) {
            NtfsPut16(b + NTFS_REC_LINK_COUNT, static_cast<uint16_t>(names));
            record->GetBase()->SetDirty();
            record->MarkDirty();
        }
        if (names == 0)
            record->SetStateFlags(NTFS_FR_DELETED | (m_volume->IsJournalActive() ? NTFS_FR_ORPHAN : 0), 0);
        if (api::status_t flushed = m_index->Flush()) return flushed;
        return record->Flush(m_record, record->GetRefCount() == 1 ? 1 : 0);
    });
    // A count above 1 means something besides this call still holds the record; the open object
    // then lives on without a parent.
    if (st == api::OK && open && record->GetRefCount() > 1) open->MoveTo(nullptr);
    if (st == api::OK) m_changed = 1;
    return done(st);
}

api::status_t CDirNtfs::Rename(uint8_t encoding, const void* oldName, uint64_t oldLength, CFSObject* open,
                               CDir* newParent, const void* newName, uint64_t newLength) {
    api::ILog* log = m_volume->GetLog();
    if (!oldName || !newName || !newParent || oldLength == 0 || newLength == 0) return API_ERR(log, api::ERR_INVALIDARG);
    auto* target = static_cast<CDirNtfs*>(newParent);
    CUStr from(m_memMgr), to(m_memMgr);
    api::IStringManager* sm = m_volume->GetStringManager();
    if (api::status_t st = from.Assign(encoding & 0x1F, oldName, static_cast<int64_t>(oldLength), sm)) return API_ERR(log, st);
    if (api::status_t st = to.Assign(encoding & 0x1F, newName, static_cast<int64_t>(newLength), sm)) return API_ERR(log, st);
    if (to.GetLength() > kMaxName) return API_ERR(log, api::ERR_NAMETOOLONG);
    const bool sensitive = (m_volume->GetOptions() & NTFS_MOUNT_CASE_SENSITIVE) != 0;
    const bool sameName =
        from.GetLength() == to.GetLength() &&
        (sensitive ? std::memcmp(from.GetBuffer(), to.GetBuffer(), 2 * size_t{from.GetLength()}) == 0
                   : CompareNamesUpcase(from.GetBuffer(), from.GetLength(), to.GetBuffer(), to.GetLength(),
                                        m_volume->GetUpcase()) == 0);
    // Compared by record because several directory objects can stand on the same record.
    const bool sameDir = target->GetRecord() == m_record;
    if (sameDir && sameName) return api::OK;
    uint8_t* existing = nullptr;
    if (api::status_t st = target->LookupEntry(to.GetBuffer(), to.GetLength(), false, &existing, nullptr)) return st;
    if (existing) return api::ERR_ALREADYEXISTS;
    uint8_t* entry = nullptr;
    CFileRecord* record = nullptr;
    if (api::status_t st = LookupEntry(from.GetBuffer(), from.GetLength(), false, &entry, &record)) return st;
    auto done = [&](api::status_t st) {
        record->Release();
        return st;
    };
    if (IsSystemRecord(record->GetNumber())) return done(API_ERR(log, api::ERR_WRITE));
    if (!sameDir && record->IsDirectory()) {
        // A directory moved below itself would leave the tree as a detached cycle.
        uint32_t at = target->GetRecord()->GetNumber();
        // Climbs from the target towards the root, record 5. Moving directory 40 into 60, whose
        // parent is 40, visits 60, then 40, and stops with ERR_INVALIDARG; a target that is the
        // root skips the loop. The depth limit ends the climb on a cycle already on disk.
        for (uint32_t depth = 0; at != 5; ++depth) {
            if (at == record->GetNumber()) return done(API_ERR(log, api::ERR_INVALIDARG));
            if (depth >= kMaxTreeDepth) return done(API_ERR(log, api::ERR_INCONSISTENT));
            api::status_t taken = api::OK;
            CFileRecord* step = m_volume->TakeRecord(at, &taken);
            if (!step) return done(API_ERR(log, taken));
            const uint8_t* name = step->GetParentName(0);
            // name points into the record held by step, so the parent number is read before the
            // Release.
            at = name ? NtfsGet32(name + NTFS_FN_PARENT) : 0;
            step->Release();
            if (!name) return done(API_ERR(log, api::ERR_INCONSISTENT));
        }
    }
    const uint8_t* si = record->StandardInfo(nullptr);
    const uint8_t* key = entry + NTFS_IE_KEY;
    const uint64_t oldParent = NtfsGet64(key + NTFS_FN_PARENT);
    // The entry and the record must agree on the name under this parent; if not, the move is
    // refused before anything has changed.
    uint8_t* current = UsableKey(entry) ? record->FindFileNameByParent(from.GetBuffer(), from.GetLength(), &oldParent, nullptr)
                                        : nullptr;
    if (!si || !current) return done(API_ERR(log, api::ERR_INCONSISTENT));
    // The new name: the old key with the target parent and fresh duplicated information.
    uint8_t dup[NTFS_DUP_SIZE];
    if (api::status_t st = record->GetStandardInfo(nullptr, dup)) return done(st);
    // The duplicated information is fresh from the record, except for the EA size, which is
    // carried over from the old key.
    NtfsPut16(dup + NTFS_DUP_EA_SIZE, NtfsGet16(key + NTFS_FN_DUP + NTFS_DUP_EA_SIZE));
    uint8_t value[NTFS_FN_NAME + 2 * kMaxName];
    std::memcpy(value, key, NTFS_FN_NAME);
    NtfsPut64(value + NTFS_FN_PARENT, target->SelfReference());
    std::memcpy(value + NTFS_FN_DUP, dup, NTFS_DUP_SIZE);
    uint8_t partner[NTFS_FN_NAME + 2 * kMaxShortName];
    bool withPartner = false;
    const char* oldText = m_volume->NameToText(from.GetBuffer(), from.GetLength(), nullptr);
    if (!sameName) {
        // A new name is stored in the POSIX namespace, which has no DOS partner, so withPartner
        // stays false on this path.
        value[NTFS_FN_NAME_LENGTH] = static_cast<uint8_t>(to.GetLength());
        value[NTFS_FN_NAMESPACE] = NTFS_NS_POSIX;
        for (uint32_t i = 0; i < to.GetLength(); ++i) NtfsPut16(value + NTFS_FN_NAME + 2 * i, to.GetBuffer()[i]);
        if (log) {
            if (sameDir) log->Print(api::LOG_I, 4, "Rename \"%s\" in dir r=%x", oldText, m_record->GetNumber());
            else log->Print(api::LOG_I, 4, "Move and Rename \"%s\" from dir r=%x to dir r=%x", oldText,
                            m_record->GetNumber(), target->GetRecord()->GetNumber());
        }
    } else {
        std::memcpy(value + NTFS_FN_NAME, key + NTFS_FN_NAME, 2 * size_t{key[NTFS_FN_NAME_LENGTH]});
        if (log) log->Print(api::LOG_I, 4, "Move \"%s\" from dir r=%x to dir r=%x", oldText, m_record->GetNumber(),
                            target->GetRecord()->GetNumber());
        const uint8_t space = key[NTFS_FN_NAMESPACE];
        // A pure move keeps the name and its namespace. When the Win32 name is moved, its DOS
        // partner goes along as a second key with the same new parent and duplicated information.
        if (space == NTFS_NS_WIN32 || space == NTFS_NS_DOS) {
            const uint8_t other = space == NTFS_NS_WIN32 ? NTFS_NS_DOS : NTFS_NS_WIN32;
            const uint8_t* cursor = nullptr;
            for (uint8_t* p = record->FindFileNameByNamespace(other, &cursor); p;
                 p = record->FindFileNameByNamespace(other, &cursor)) {
                // With hard links a record can hold names from several directories, so only a
                // partner with the same old parent belongs to this one.
                if (NtfsGet64(p + NTFS_FN_PARENT) != oldParent || p[NTFS_FN_NAME_LENGTH] > kMaxName) continue;
                const uint32_t size = NTFS_FN_NAME + 2u * p[NTFS_FN_NAME_LENGTH];
                // partner has room for 12 units only; a longer DOS name is not copied.
                if (size > sizeof(partner) && other == NTFS_NS_DOS) break;
                if (other == NTFS_NS_DOS) {
                    std::memcpy(partner, p, size);
                    NtfsPut64(partner + NTFS_FN_PARENT, target->SelfReference());
                    std::memcpy(partner + NTFS_FN_DUP, dup, NTFS_DUP_SIZE);
                    withPartner = true;
                }
                break;
            }
        }
    }
    // The old name and its partner, put back when the new name finds no room.
    uint8_t oldKey[NTFS_FN_NAME + 2 * 255], oldPartner[NTFS_FN_NAME + 2 * 255];
    // Copied out because RemoveNameAndPartner takes away the name current points to. The length is
    // one byte, so it cannot exceed the 255 units oldKey has room for.
    std::memcpy(oldKey, current, NTFS_FN_NAME + 2u * current[NTFS_FN_NAME_LENGTH]);
    bool oldWithPartner = false;
    if (oldKey[NTFS_FN_NAMESPACE] == NTFS_NS_WIN32 || oldKey[NTFS_FN_NAMESPACE] == NTFS_NS_DOS) {
        const uint8_t other = oldKey[NTFS_FN_NAMESPACE] == NTFS_NS_WIN32 ? NTFS_NS_DOS : NTFS_NS_WIN32;
        const uint8_t* cursor = nullptr;
        for (uint8_t* p = record->FindFileNameByNamespace(other, &cursor); p && !oldWithPartner;
             p = record->FindFileNameByNamespace(other, &cursor))
            if (NtfsGet64(p + NTFS_FN_PARENT) == oldParent) {
                std::memcpy(oldPartner, p, NTFS_FN_NAME + 2u * p[NTFS_FN_NAME_LENGTH]);
                oldWithPartner = true;
            }
    }
    // The calls below take the long name first and the DOS name second. When the rename was asked
    // by the DOS name, oldKey holds the short half and the two swap places; a name without partner
    // goes alone.
    const bool oldIsDos = oldKey[NTFS_FN_NAMESPACE] == NTFS_NS_DOS && oldWithPartner;
    const uint8_t* oldLong = oldIsDos ? oldPartner : oldKey;
    const uint8_t* oldShort = oldIsDos ? oldKey : oldWithPartner ? oldPartner : nullptr;
    const api::status_t st = NtfsInUpdate(m_volume, [&]() -> api::status_t {
        api::status_t removed = api::OK;
        if (!record->RemoveNameAndPartner(entry, m_index, false, &removed)) return API_ERR(log, api::ERR_INCONSISTENT);
        if (removed) return removed;
        const uint64_t self =
            uint64_t{record->GetNumber()} | uint64_t{NtfsGet16(record->GetBase()->GetBuffer() + NTFS_REC_SEQUENCE)} << 48;
        // The insert can fail after the old name is gone. The old names then go back into both
        // index and record, and the caller still gets the insert error even if restoring worked.
        if (api::status_t ins = target->GetIndex()->InsertFileName(self, value, true, withPartner ? partner : nullptr)) {
            // Without its old name back the file would be lost from the tree.
            if (m_index->InsertFileName(self, oldLong, true, oldShort) == api::OK &&
                record->AddFileName(oldLong, oldShort) == api::OK) {
                record->MarkDirty();
                (void)m_index->Flush();
                (void)record->Flush(m_record, 0);
            } else if (log) {
                log->Print(api::LOG_E, 0, "The old name of r=%x could not be restored", record->GetNumber());
            }
            return ins;
        }
        if (api::status_t add = record->AddFileName(value, withPartner ? partner : nullptr)) return add;
        record->SetStateFlags(0, NTFS_FR_NAMES_CHANGED);
        record->MarkDirty();
        // A move touches two directories, so the source and the target index are both flushed
        // before the file's record.
        if (api::status_t f = m_index->Flush()) return f;
        if (api::status_t f = target->GetIndex()->Flush()) return f;
        return record->Flush(target->GetRecord(), 0);
    });
    // On failure the open object keeps its old parent and names. After a rename its short name is
    // cleared, since the new POSIX name has none.
    if (st == api::OK && open) {
        open->MoveTo(target);
        if (!sameName) {
            (void)open->SetLongName(api::ENC_UTF16, to.GetBuffer(), to.GetLength());
            (void)open->SetShortName(0, nullptr, 0);
        }
    }
    if (st == api::OK) m_changed = target->m_changed = 1;
    return done(st);
}

api::status_t CDirNtfs::SetShortName(CFSObject* object, const uint16_t* name, uint32_t length) {
    api::ILog* log = m_volume->GetLog();
    if (length > kMaxShortName) return API_ERR(log, api::ERR_NAMETOOLONG);
    CFileRecord* record = RecordOfObject(object);
    if (!record) return API_ERR(log, api::ERR_INVALIDARG);
    // For a directory the record sets the DOS name itself; a file goes through its CFileNtfs
    // object. The object's record is then flushed first and this directory's record second.
    return NtfsInUpdate(m_volume, [&]() -> api::status_t {
        if (api::status_t st = object->GetKind() == FS_KIND_DIR
                                   ? record->SetDosName(name, length, this, object, false)
                                   : static_cast<CFileNtfs*>(object)->SetShortName(name, length, this))
            return st;
        if (api::status_t st = record->Flush(m_record, 0)) return st;
        return m_record->Flush(nullptr, 0);
    });
}

} // namespace VORN
