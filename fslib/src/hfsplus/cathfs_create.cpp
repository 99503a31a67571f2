// Creating HFS+ catalog objects: thread first, then the record, counts and
// the parent; hard links turn the first name of a file into a link file and
// move the file itself into the file-link directory as "iNode" + N.
#include <cstdio>
#include <cstring>
#include "api/trace.h"
#include "fslib/hfs.h"
#include "fslib/hfsdir.h"
#include "fslib/hfsunicode.h"

namespace VORN {

namespace {

// Adds a file, folder, symbolic link or hard link to an HFS+ catalog inside a change that
// BeginTransaction opens and FinishChange ends. CreateObject checks its input, takes an ID and
// builds the key, then writes thread, record, volume counts and parent in that order. For a hard
// link it first lets CreateLinkSteps alter the target and pass back the chain neighbours and inode
// number for the new record. CreateLinkSteps in turn calls CreateObject, without a target, to put
// a link file under the file's old name.
constexpr uint32_t kHlnk = 0x686C6E6B, kHfsPlus = 0x6866732B, kSlnk = 0x736C6E6B, kRhap = 0x72686170;
constexpr uint32_t kMaxLinks = 32766;

// Matches by length and a few marker characters: four NULs plus the 17 characters of "HFS+ Private
// Data" make 21, the directory-link name with its carriage return 29. dirLinks is written only on
// a match, so the caller presets it.
bool IsPrivateName(const HfsCatalogKey& key, bool* dirLinks) {
    if (key.parentID != HFS_ID_ROOT_FOLDER) return false;
    if (key.nameLength == 21 && key.name[0] == 0 && key.name[3] == 0 && key.name[4] == 'H') {
        *dirLinks = false;
        return true;
    }
    if (key.nameLength == 29 && key.name[0] == '.' && key.name[28] == '\r') {
        *dirLinks = true;
        return true;
    }
    return false;
}

// N of an "iNode" + N key.
bool InodeNumber(const HfsCatalogKey* key, uint32_t* n) {
    static const char kPrefix[] = "iNode";
    if (key->nameLength <= 5 || key->nameLength > 15) return false;
    for (int i = 0; i < 5; i++)
        if (key->name[i] != uint8_t(kPrefix[i])) return false;
    uint64_t v = 0;
    for (uint32_t i = 5; i < key->nameLength; i++) {
        if (key->name[i] < '0' || key->name[i] > '9') return false;
        v = v * 10 + (key->name[i] - '0');
        // Tested after each digit, so v stays far below the 64-bit limit: iNode4294967295 passes,
        // iNode4294967296 is refused.
        if (v > 0xFFFFFFFFu) return false;
    }
    *n = uint32_t(v);
    return true;
}

} // namespace

// A null out still creates the record. A mode without type bits makes a file, since only 0040000
// selects a folder. With linkTarget set, uid, gid, device and linkText go unused.
api::status_t CFileSystemHfs::CreateObject(CDirHfs* parent, uint8_t encoding, const void* name, uint64_t length,
                                           uint16_t mode, uint32_t uid, uint32_t gid, CFSObject* linkTarget,
                                           CFSObject** out, uint32_t device, const void* linkText,
                                           uint32_t linkLength) {
    if (out) *out = nullptr;
    if (!m_catalog || !parent) return API_ERR(m_log, api::ERR_INVALIDARG);
    if (m_readOnly) return API_ERR(m_log, api::ERR_WRITEPROTECTED);
    const uint16_t type = mode & 0170000;
    const bool isDir = type == 0040000;
    CFileHfs* target = nullptr;
    if (linkTarget) {
        // Refused before anything changes.
        target = dynamic_cast<CFileHfs*>(linkTarget);
        if (!target || target->Record()->IsFolder() || isDir) {
            if (m_log) m_log->Print(api::LOG_W, 0, "Can't create hardlink for directory: not implemented");
            return API_ERR(m_log, api::ERR_NOTSUPPORTED);
        }
        const HfsCatalogFile& t = target->Record()->Record()->file;
        // The mask drops bit 0040000, so one comparison catches both device types: 0020000 and
        // 0060000 reduce to 0020000, a regular 0100000 does not. A device keeps its device number
        // in special, which therefore cannot count links.
        if ((t.permissions.fileMode & 0130000) == 0020000) {
            if (m_log) m_log->Print(api::LOG_W, 0, "Can't create hardlink for blocks and character devices");
            return API_ERR(m_log, api::ERR_NOTSUPPORTED);
        }
        // For these files special is the link count: 32766 still passes and becomes 32767, which
        // the next call refuses.
        if (t.permissions.special > kMaxLinks) {
            if (m_log) m_log->Print(api::LOG_T, 0, "Can't create hardlink for file: too many links (%u)", t.permissions.special);
            return API_ERR(m_log, api::ERR_FS_TOOMANYLINKS);
        }
        if (!m_fileLinkId || !m_fileLinkDir) return API_ERR(m_log, api::ERR_INVALIDARG);
    }
    HfsCatalogRecord* parentRec = parent->Record()->Record();
    if (parentRec->recordType != HFS_REC_FOLDER) return API_ERR(m_log, api::ERR_INVALIDARG);
    const uint32_t parentId = parent->Record()->Id();

    uint32_t newId = 0;
    if (api::status_t st = AllocateCatalogId(&newId)) return st;
    BeginTransaction();
    HfsCatalogKey key{};
    HfsCatalogRecord rec{};
    HfsTreeReservation res;
    CFSObject* created = nullptr;
    CHfsFileRecord* node = nullptr;
    bool dirLinks = false, isPrivate = false;
    uint32_t now = 0, hint = 0;
    api::status_t st = BuildKey(parentId, encoding, name, length, &key);
    // Failures after BeginTransaction leave through here, so an object opened meanwhile is given
    // up and FinishChange gets the reservation and the error code.
    auto fail = [&](api::status_t code) {
        if (created) (void)created->Flush(1);
        return FinishChange(&res, code);
    };
    if (st) return fail(st);
    isPrivate = IsPrivateName(key, &dirLinks);
    now = isPrivate ? m_rootCreateDate : (m_time ? HfsTimeToDate(m_time->GetTime()) : 0);

    HfsCatalogFile link{};
    if (target) {
        // The link steps change the target first: a taken name must be
        // refused before them.
        HfsCatalogRecord existing;
        st = LookupKey(&key, &existing);
        if (!st) return fail(api::ERR_ALREADYEXISTS);
        if (st != api::ERR_NOFILEEXISTS) return fail(API_ERR(m_log, st));
    }
    // Six insertions and a deletion cover the whole first-link rename.
    if ((st = m_catalog->ReserveNodes(target ? 0x10006 : 2, &res))) return fail(API_ERR(m_log, st));
    if (target && (st = CreateLinkSteps(parent, target, newId, now, &link, &node))) return fail(st);

    NoteEncoding(key.name, key.nameLength, &hint);

    // The thread goes in first, so a failed record insertion below has to take it out again.
    if ((st = InsertThread(newId, isDir, &key))) return fail(st);

    if (m_log)
        m_log->Print(api::LOG_T, 0, "Create%s \"%s\": in dir r=%x, r=%x, m=%o", isDir ? "Dir" : "File",
                     isPrivate ? (dirLinks ? ".HFS+ Private Directory Data" : "HFS+ Private Data")
                               : NameToText(key.name, key.nameLength, nullptr),
                     parentId, newId, unsigned(mode));

    const HfsBSDInfo& pp = parentRec->folder.permissions;
    HfsBSDInfo* bsd;
    if (isDir) {
        HfsCatalogFolder& f = rec.folder;
        f.recordType = HFS_REC_FOLDER;
        // A new folder counts its subfolders only if its parent does; folderCount starts at 0 from
        // the cleared record.
        if (parentRec->folder.flags & HFS_CF_FOLDER_COUNT) f.flags = HFS_CF_FOLDER_COUNT;
        f.folderID = newId;
        f.createDate = f.contentModDate = f.attributeModDate = f.accessDate = now;
        f.textEncoding = hint;
        if (isPrivate) f.userInfo[4] = 0x5000; // invisible, name locked
        bsd = &f.permissions;
    } else {
        HfsCatalogFile& f = rec.file;
        f.recordType = HFS_REC_FILE;
        f.flags = HFS_CF_THREAD_EXISTS;
        f.fileID = newId;
        f.createDate = f.contentModDate = f.attributeModDate = f.accessDate = now;
        f.textEncoding = hint;
        bsd = &f.permissions;
    }
    bsd->adminFlags = pp.adminFlags;
    bsd->ownerFlags = isPrivate && dirLinks ? 2 : pp.ownerFlags;
    bsd->fileMode = mode;
    // The meaning of special depends on the type: link count 1 by default, the inode number for a
    // hard link, the device number for a device node.
    bsd->special = 1;
    if (target) {
        HfsCatalogFile& f = rec.file;
        f.flags = HFS_CF_THREAD_EXISTS | HFS_CF_LINK_CHAIN;
        f.fileType = kHlnk;
        f.fileCreator = kHfsPlus;
        f.createDate = m_fileLinkCreateDate;
        f.finderFlags = 0x100;
        // On a hard link the owner and group fields hold the IDs of neighbouring links, not uid
        // and gid; 0 marks an end of the chain.
        bsd->special = link.permissions.special;
        bsd->ownerID = link.permissions.ownerID; // previous link
        bsd->groupID = link.permissions.groupID; // next link
    } else {
        bsd->ownerID = uid;
        bsd->groupID = gid;
        if (type == 0020000 || type == 0060000) bsd->special = device;
        // RecordToInfo recognises a symbolic link by this type and creator pair, not by the mode.
        if (type == 0120000) {
            rec.file.fileType = kSlnk;
            rec.file.fileCreator = kRhap;
        }
    }

    if ((st = m_catalog->InsertRecord(&key, parentId, &rec, isDir ? sizeof(HfsCatalogFolder) : sizeof(HfsCatalogFile)))) {
        if (DeleteThread(newId) && m_log) m_log->Print(api::LOG_W, 0, " Failed to delete thread record");
        return fail(API_ERR(m_log, st));
    }
    if (isDir) m_vh.folderCount++;
    else m_vh.fileCount++;
    m_headerDirty |= HFS_DIRTY_COUNTS;

    // A symbolic link's text goes through its file object even when the
    // caller does not keep it.
    const bool symlink = !target && type == 0120000 && linkText && linkLength;
    if (out || symlink) {
        if (isDir) {
            CDirHfs* d = nullptr;
            st = OpenDirObject(parent, &rec, &key, &d);
            created = d;
        } else {
            CFileHfs* f = nullptr;
            st = OpenFileObject(parent, &rec, &key, &f);
            created = f;
        }
        if (st) return fail(API_ERR(m_log, st));
        if (symlink) {
            const uint64_t zero = 0;
            uint64_t done = 0;
            st = static_cast<CFileHfs*>(created)->Write(&zero, &done, linkText, linkLength);
            // A short write counts as a failure too, since a truncated path would name another
            // place.
            if (!st && done != linkLength) st = api::ERR_WRITE;
            if (st) {
                // The name goes again (its blocks at the close): without a
                // journal a link without its text would stay behind, missing
                // from its parent's count.
                static_cast<CFileHfs*>(created)->Record()->m_flags |= HFS_RO_DELETE_ON_CLOSE;
                // A failed record deletion skips the thread deletion, and DropCount runs only when
                // both are gone, so the count follows the catalog.
                if (m_catalog->DeleteRecord(&key, parentId, false) || DeleteThread(newId)) {
                    if (m_log) m_log->Print(api::LOG_W, 0, " Failed to delete thread record");
                } else {
                    DropCount(false);
                }
                return fail(API_ERR(m_log, st));
            }
        }
    }

    // The parent counts the child only after its record and any symbolic link text are written, so
    // the failures above need not undo valence.
    HfsCatalogFolder& pf = parentRec->folder;
    pf.valence++;
    if (isDir && (pf.flags & HFS_CF_FOLDER_COUNT)) pf.folderCount++;
    pf.contentModDate = pf.attributeModDate = now;
    parent->Record()->MarkDirty();
    if ((st = parent->Flush(0))) return fail(st);

    if (node) {
        CHfsFileRecord* loaded = nullptr;
        // This has to follow InsertRecord: before it there is no record with newId for the node to
        // load.
        if ((st = node->GetLinkRecord(newId, &loaded))) return fail(st);
        node->MarkDirty();
        if ((st = node->Flush(false))) return fail(st);
    }
    // FinishChange has already run when this fails, so going through fail would end the change
    // twice.
    if ((st = FinishChange(&res, api::OK))) {
        if (created) (void)created->Flush(1);
        return st;
    }
    if (out) *out = created;
    else if (created) (void)created->Flush(1);
    return api::OK;
}

// Prepares the target and fills link for the record that the caller inserts afterwards. An
// indirect node holds the ID of its first link in reserved1 and the link count in special.
api::status_t CFileSystemHfs::CreateLinkSteps(CDirHfs* parent, CFSObject* targetObject, uint32_t newId, uint32_t now,
                                              HfsCatalogFile* link, CHfsFileRecord** nodeOut) {
    auto* target = static_cast<CFileHfs*>(targetObject);
    CHfsFileRecord* node = target->Record();
    HfsCatalogFile& t = node->Record()->file;
    *nodeOut = node;
    uint32_t number = 0;
    if ((t.flags & HFS_CF_LINK_CHAIN) && t.reserved1) {
        // Already an indirect node: the new link becomes the first.
        if (!InodeNumber(node->Key(), &number) || node->Key()->parentID != m_fileLinkId)
            return API_ERR(m_log, api::ERR_INCONSISTENT);
        // With first link 30 and count 2, a new link 31 gets previous 0 and next 30, link 30 gets
        // previous 31, reserved1 becomes 31 and the count 3.
        CHfsFileRecord* first = nullptr;
        if (api::status_t st = node->GetLinkRecord(t.reserved1, &first)) return st;
        link->permissions.ownerID = 0;
        link->permissions.groupID = t.reserved1;
        first->Record()->file.permissions.ownerID = newId;
        first->m_dirty = true;
        t.reserved1 = newId;
        t.permissions.special++;
    } else {
        // The first hard link: the file moves to "iNode" + N, a link file
        // takes its old name.
        number = t.fileID;
        // The file's own ID is tried first. A hit or ERR_INCONSISTENT moves on to another number;
        // any other error ends the search.
        for (;;) {
            HfsCatalogRecord probe;
            HfsCatalogKey probeKey;
            const api::status_t st = LookupPrivateName(number, HFS_PRIVATE_INODE, &probe, &probeKey);
            if (st == api::ERR_NOFILEEXISTS) break;
            if (st && st != api::ERR_INCONSISTENT) return st;
            // Seeded once, then continued by later calls. Without a clock the seed is 100; the
            // mask caps it at 1073741923, so the addition cannot overflow 32 bits.
            if (m_inodeCounter == 0)
                m_inodeCounter = uint32_t(((m_time ? m_time->GetTime() : 0) >> 22) & 0x3FFFFFFF) + 100;
            number = m_inodeCounter++;
        }
        // The rename gives the file a new key, so the old parent ID and name are copied out first
        // for the rename and the replacement.
        const HfsCatalogKey* oldKey = node->Key();
        const uint32_t oldParentId = oldKey->parentID;
        uint16_t oldName[256];
        uint32_t oldLength = 0;
        if (!HfsNameFromDisk(oldKey->name, oldKey->nameLength, oldName, &oldLength, 255))
            return API_ERR(m_log, api::ERR_NAMETOOLONG);
        CDir* const attachedTo = target->GetParentDir();
        CDirHfs* oldParent = nullptr;
        bool openedParent = false;
        // A parent that is already open is reused; only a directory opened here by ID is given up
        // at the end.
        if (parent->Record()->Id() == oldParentId) {
            oldParent = parent;
        } else if (auto* p = dynamic_cast<CDirHfs*>(attachedTo); p && p->Record()->Id() == oldParentId) {
            oldParent = p;
        } else {
            uint64_t pid = oldParentId;
            CFSObject* o = nullptr;
            if (OpenById(&pid, 0, nullptr, &o) || o->GetKind() != FS_KIND_DIR) {
                if (o) (void)o->Flush(1);
                return API_ERR(m_log, api::ERR_INVALIDARG);
            }
            oldParent = static_cast<CDirHfs*>(o);
            openedParent = true;
        }
        HfsCatalogKey inodeKey{};
        MakePrivateKey(number, HFS_PRIVATE_INODE, &inodeKey);
        // The order matters: moving the file away frees the old name that the replacement takes.
        // The inner CreateObject has no target, so it cannot come back here.
        api::status_t st = RenameObject(oldParent, api::ENC_UTF16, oldName, oldLength, target, m_fileLinkDir,
                                        inodeKey.name, inodeKey.nameLength, false);
        CFSObject* replacing = nullptr;
        if (!st)
            st = CreateObject(oldParent, api::ENC_UTF16, oldName, oldLength, 0100000, 0, 0, nullptr, &replacing, 0,
                              nullptr, 0);
        if (!st) {
            HfsCatalogFile& r = static_cast<CFileHfs*>(replacing)->Record()->Record()->file;
            r.fileType = kHlnk;
            r.fileCreator = kHfsPlus;
            r.createDate = m_fileLinkCreateDate;
            r.permissions.special = number;
            r.finderFlags |= 0x100;
            r.flags |= HFS_CF_LINK_CHAIN;
            // If the replacement is 41 and newId 40, reserved1 becomes 41, link 41 has next 40,
            // link 40 has previous 41 and next 0, and the count goes from 1 to 2.
            r.permissions.ownerID = 0;
            r.permissions.groupID = newId;
            const uint32_t replacingId = r.fileID;
            static_cast<CFileHfs*>(replacing)->Record()->MarkDirty();
            st = replacing->Flush(1);
            if (!st) {
                // The record now lives in the file-link directory, but the open object takes the
                // replacement's ID and returns to the directory it was attached to before.
                target->SetOpenId(replacingId);
                target->MoveTo(attachedTo);
                t.flags |= HFS_CF_LINK_CHAIN;
                t.reserved1 = replacingId;
                t.attributeModDate = now;
                if (t.permissions.special < 1) t.permissions.special = 1; // a file of another maker
                t.permissions.special++;
                link->permissions.ownerID = replacingId;
                link->permissions.groupID = 0;
            }
        }
        if (openedParent) {
            const api::status_t closed = oldParent->Flush(1);
            if (!st) st = closed;
        }
        if (st) return st;
    }
    link->permissions.special = number;
    node->MarkDirty();
    return node->Flush(false);
}

} // namespace VORN
