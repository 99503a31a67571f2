// Renaming and moving HFS+ catalog objects: the record under its new key,
// a new thread, valences and folder counts of both directories, and the
// open object following its name.
#include <cstring>
#include "api/trace.h"
#include "fslib/hfs.h"
#include "fslib/hfsdir.h"

namespace VORN {

namespace {

// Exact compare: names that differ only in case are different keys here, and the tree look-up for
// the new key then decides whether they clash.
bool SameKey(const HfsCatalogKey& a, const HfsCatalogKey& b) {
    return a.parentID == b.parentID && a.nameLength == b.nameLength &&
           std::memcmp(a.name, b.name, a.nameLength * 2u) == 0;
}

} // namespace

// Everything that can be refused is checked before the transaction starts; after that the new
// entry goes in, the old one out, and the thread, the counts and the open object follow. With
// rootRename the parent is HFS_ID_ROOT_PARENT, and source and dest may be null.
api::status_t CFileSystemHfs::RenameObject(CDirHfs* source, uint8_t encoding, const void* oldName,
                                           uint64_t oldLength, CFSObject* open, CDirHfs* dest, const void* newName,
                                           uint64_t newLength, bool rootRename) {
    if (!m_catalog) return API_ERR(m_log, api::ERR_FS_NOTMOUNTED);
    if (m_readOnly) return API_ERR(m_log, api::ERR_WRITEPROTECTED);
    if (!rootRename && (!source || !dest)) return API_ERR(m_log, api::ERR_INVALIDARG);
    const uint32_t sourceId = rootRename ? HFS_ID_ROOT_PARENT : source->Record()->Id();
    const uint32_t destId = rootRename ? HFS_ID_ROOT_PARENT : dest->Record()->Id();
    HfsCatalogKey newKey{}, oldKey{};
    HfsCatalogRecord rec;
    if (api::status_t st = BuildKey(destId, encoding, newName, newLength, &newKey)) return st;
    if (api::status_t st = LookupName(sourceId, encoding, oldName, oldLength, &rec, &oldKey)) return st;
    const bool folder = rec.recordType == HFS_REC_FOLDER;
    const uint32_t movedId = folder ? rec.folder.folderID : rec.file.fileID;
    // The root folder's own id is protected, so a root rename has to skip this test.
    if (!rootRename && IsProtected(movedId)) return API_ERR(m_log, api::ERR_WRITE);
    if (SameKey(oldKey, newKey)) return api::OK;
    HfsCatalogRecord existing;
    api::status_t st = LookupKey(&newKey, &existing);
    if (!st) return api::ERR_ALREADYEXISTS; // also a case-only change on a case-insensitive volume
    if (st != api::ERR_NOFILEEXISTS) return st;
    // A folder moved into itself or below would leave the tree with all it holds.
    if (folder && sourceId != destId) {
        // Climbs from the destination to the root through the parent ids. Moving folder 20 into
        // 31, whose parent is 20, visits 31 and then 20 and is refused. The step limit ends the
        // walk when damaged parent ids form a loop.
        uint32_t steps = 0;
        for (uint32_t id = destId; id != HFS_ID_ROOT_FOLDER && id != HFS_ID_ROOT_PARENT; steps++) {
            if (id == movedId) return API_ERR(m_log, api::ERR_INVALIDARG);
            if (steps > 0xFFFF) return API_ERR(m_log, api::ERR_INCONSISTENT);
            HfsCatalogRecord above;
            HfsCatalogKey aboveKey;
            if (api::status_t e = LoadRecordById(id, &above, &aboveKey)) return API_ERR(m_log, e);
            id = aboveKey.parentID;
        }
    }

    const bool move = sourceId != destId;
    // The lengths are compared first, so memcmp runs only on names of equal length.
    const bool renamed = oldKey.nameLength != newKey.nameLength ||
                         std::memcmp(oldKey.name, newKey.name, oldKey.nameLength * 2u) != 0;
    if (m_log) {
        char oldText[kCallerTextSize];
        NameToText(oldKey.name, oldKey.nameLength, oldText);
        if (move && !renamed)
            m_log->Print(api::LOG_T, 0, "Move r=%x, \"%s\" from dir 0x%x to dir 0x%x", movedId, oldText, sourceId, destId);
        else if (!move)
            m_log->Print(api::LOG_T, 0, "Rename r=%x, \"%s\" in dir rec 0x%x to \"%s\"", movedId, oldText, sourceId,
                         NameToText(newKey.name, newKey.nameLength, nullptr));
        else
            m_log->Print(api::LOG_T, 0, "Move and Rename r=%x, \"%s\" from dir rec 0x%x to dir rec 0x%x and rename to \"%s\"",
                         movedId, oldText, sourceId, destId, NameToText(newKey.name, newKey.nameLength, nullptr));
    }
    if (renamed) NoteEncoding(newKey.name, newKey.nameLength, nullptr);

    CHfsFileRecord* object = nullptr;
    CHfsFileRecord* link = nullptr;
    bool loaded = false;
    if ((st = RecordObjects(&oldKey, &rec, open, &object, &link, &loaded))) return st;
    if (link && m_log) m_log->Print(api::LOG_T, 0, "Rename link lid=%x", movedId);
    // For a hard link the entry being renamed is the link's own, so its record moves and the node
    // it leads to keeps its key.
    CHfsFileRecord* moved = link ? link : object;

    BeginTransaction();
    HfsTreeReservation res;
    // Every return after BeginTransaction must go through finish, or the transaction, the
    // reservation or the loaded object would be left open.
    auto finish = [&](api::status_t code) {
        code = FinishChange(&res, code);
        if (loaded) CHfsFileRecord::Release(object);
        return code;
    };
    // Room is reserved before the first change to the tree, so a lack of it shows while nothing
    // has to be undone.
    if ((st = m_catalog->ReserveNodes(move ? 0x20002 : 0x10002, &res))) return finish(API_ERR(m_log, st));
    if (source) source->Record()->MarkDirty();

    // The memory copy may be newer than the tree's.
    HfsCatalogRecord* current = moved->Record();
    if ((st = m_catalog->InsertRecord(&newKey, destId, current, folder ? sizeof(HfsCatalogFolder) : sizeof(HfsCatalogFile))))
        return finish(API_ERR(m_log, st));
    // The tree now holds the memory copy, so there is nothing left to write back.
    moved->m_dirty = false;
    if ((st = m_catalog->DeleteRecord(&oldKey, sourceId, false))) {
        if (m_log) m_log->Print(api::LOG_W, 0, " Failed to rename");
        return finish(API_ERR(m_log, st));
    }
    if (source) source->ForgetKey(&oldKey);
    // The old thread still names the old parent and name, and LoadRecordById would follow it to a
    // deleted key.
    if ((st = DeleteThread(movedId)) || (st = InsertThread(movedId, folder, &newKey))) {
        if (m_log) m_log->Print(api::LOG_W, 0, " Failed to rename");
        return finish(API_ERR(m_log, st));
    }
    if ((st = moved->SetKey(&newKey))) return finish(st);

    if (move && !rootRename) {
        HfsCatalogFolder& s = source->Record()->Record()->folder;
        HfsCatalogFolder& d = dest->Record()->Record()->folder;
        // A move within the tree takes one from the source's valence and adds one to the
        // destination's: 3 and 5 become 2 and 6. Counters already at zero are not lowered, as they
        // would wrap. The folder counts change only for a folder record and only where the
        // directory keeps such a count; a hard link to a directory is a file record and leaves
        // them alone.
        if (s.valence) s.valence--;
        d.valence++;
        if (folder && (s.flags & HFS_CF_FOLDER_COUNT) && s.folderCount) s.folderCount--;
        if (folder && (d.flags & HFS_CF_FOLDER_COUNT)) d.folderCount++;
        dest->Record()->MarkDirty();
        source->Record()->MarkDirty();
        // Both directories are written inside this transaction, so the counts commit together with
        // the entry.
        if ((st = dest->Flush(0)) || (st = source->Flush(0))) return finish(st);
    }
    // The root object keeps its name "/".
    if (open && !rootRename) {
        // The open object changes parent even when its name stays; its long name is set again only
        // if the name changed.
        open->MoveTo(dest);
        if (renamed && (st = open->SetLongName(api::ENC_UTF16, newKey.name, newKey.nameLength))) return finish(st);
    }
    return finish(api::OK);
}

} // namespace VORN
