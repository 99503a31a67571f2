// Removing names from HFS+ directories: plain objects, objects still open
// (kept as "temp" + id until their last close), and hard links with the
// upkeep of their chain and the removal of the indirect node with its last
// link.
#include <cstdio>
#include <cstring>
#include "api/trace.h"
#include "fslib/hfs.h"
#include "fslib/hfsdir.h"
#include "fslib/hfsunicode.h"

namespace VORN {

void CFileSystemHfs::DropCount(bool folder) {
    // The header is packed: no references into it.
    if (folder && m_vh.folderCount) m_vh.folderCount--;
    else if (!folder && m_vh.fileCount) m_vh.fileCount--;
    m_headerDirty |= HFS_DIRTY_COUNTS;
}

api::status_t CFileSystemHfs::UnlinkObject(CDirHfs* dir, uint8_t encoding, const void* name, uint64_t length,
                                           CFSObject* open) {
    if (!m_catalog || !dir) return API_ERR(m_log, api::ERR_INVALIDARG);
    if (m_readOnly) return API_ERR(m_log, api::ERR_WRITEPROTECTED);
    const uint32_t dirId = dir->Record()->Id();
    HfsCatalogRecord rec;
    HfsCatalogKey key;
    api::status_t st = LookupName(dirId, encoding, name, length, &rec, &key);
    if (st) return st;
    const bool folderName = rec.recordType == HFS_REC_FOLDER;
    const uint32_t removedId = folderName ? rec.folder.folderID : rec.file.fileID;
    if (m_log) m_log->Print(api::LOG_D1, 0, "  Id to unlink %x\\%x", dirId, removedId);
    if (IsProtected(removedId)) return API_ERR(m_log, api::ERR_WRITEPROTECTED);

    CHfsFileRecord* object = nullptr;
    CHfsFileRecord* link = nullptr;
    bool loaded = false;
    if ((st = RecordObjects(&key, &rec, open, &object, &link, &loaded))) return st;
    auto release = [&](api::status_t code) {
        if (loaded) CHfsFileRecord::Release(object);
        return code;
    };
    HfsCatalogRecord* orec = object->Record();
    const bool folder = object->IsFolder();
    if (folder && orec->folder.permissions.special < 2) {
        bool empty = false;
        if ((st = IsDirEmpty(object->Id(), &empty))) return release(st);
        if (!empty) {
            if (m_log) m_log->Print(api::LOG_T, 0, "Can't delete not empty directory");
            return release(api::ERR_DIRNOTEMPTY);
        }
    }
    const bool isLink = link != nullptr;
    const bool isOpen = open != nullptr || object->OpenCount() > (loaded ? 1 : 0);
    if (isLink || !isOpen) {
        // The name's thread goes with it: without one the deletion would be
        // refused half-way.
        HfsCatalogRecord threadOf;
        HfsCatalogKey threadKey;
        st = LoadRecordById(removedId, &threadOf, &threadKey);
        if (st == api::ERR_NOFILEEXISTS) st = api::ERR_INCONSISTENT;
        if (st) return release(API_ERR(m_log, st));
    }
    HfsTreeReservation res;
    const bool plain = !isLink && !isOpen && !folder;
    if (plain) {
        // What the deletion needs is made sure of first. The catalog room is
        // held to the end: the name and thread go, and come back when their
        // removal cannot be committed. The attributes tree must take its
        // deletions. Freeing blocks takes no catalog node.
        BeginTransaction();
        st = m_catalog->ReserveNodes(0x20002, &res);
        if (!st && m_attributes && (orec->file.flags & (HFS_CF_HAS_ATTRIBUTES | HFS_CF_HAS_SECURITY)))
            st = m_attributes->EnsureFree(m_attributes->treeDepth() + 2u);
        if (!st) st = EndTransaction();
        if (st) {
            AbortTransaction();
            if (res.owner) m_catalog->EndReservation();
            res.owner = false;
            return release(API_ERR(m_log, st));
        }
    }

    BeginTransaction();
    auto finish = [&](api::status_t code) { return release(FinishChange(&res, code)); };
    auto writeObject = [&]() -> api::status_t {
        // The last user carries out DeleteOnClose here.
        return object->Flush(loaded && object->OpenCount() == 1);
    };

    if (!isLink && isOpen) {
        // Still open: the object lives on as "temp" + id until its last close.
        if (!m_fileLinkDir) return finish(API_ERR(m_log, api::ERR_INVALIDARG));
        if ((st = m_catalog->ReserveNodes(0x10002, &res))) return finish(API_ERR(m_log, st));
        // Both names of a rename share one encoding: the found name, composed.
        HfsCatalogKey temp{};
        MakePrivateKey(removedId, HFS_PRIVATE_TEMP, &temp);
        uint16_t host[256];
        uint32_t hostLength = 0;
        if (!HfsNameFromDisk(key.name, key.nameLength, host, &hostLength, 255))
            return finish(API_ERR(m_log, api::ERR_NAMETOOLONG));
        // A failed delete puts the name back and leaves the object to its
        // holders under it: a close must not delete a file the caller was
        // told is still there. What stands is looked up, not judged from a
        // status: a rename can fail after its changes are made in memory.
        // Only when the name cannot come back is the object let go as
        // unlinked (its name is gone then).
        auto putBack = [&](api::status_t code) {
            const uint32_t privateId = m_fileLinkDir->Record()->Id();
            HfsCatalogKey hostKey{}, tempKey{};
            auto stands = [&](uint32_t parent, const uint16_t* n, uint32_t units, HfsCatalogKey* k) {
                HfsCatalogRecord found;
                return LookupName(parent, api::ENC_UTF16, n, units, &found, k) == api::OK;
            };
            BeginTransaction();
            HfsTreeReservation back;
            api::status_t e = m_catalog->ReserveNodes(0x10002, &back);
            bool hostThere = stands(dirId, host, hostLength, &hostKey);
            bool tempThere = stands(privateId, temp.name, temp.nameLength, &tempKey);
            if (!e && !hostThere && tempThere) {
                e = RenameObject(m_fileLinkDir, api::ENC_UTF16, temp.name, temp.nameLength, open, dir, host,
                                 hostLength, false);
                hostThere = stands(dirId, host, hostLength, &hostKey);
                tempThere = stands(privateId, temp.name, temp.nameLength, &tempKey);
            }
            if (hostThere) {
                // The name stands: the object stays under it, and a second
                // name of the same id (a rename stopped half-way) goes.
                object->m_flags &= ~(HFS_RO_TEMP | HFS_RO_DELETE_ON_CLOSE);
                if (!e && tempThere) e = m_catalog->DeleteRecord(&tempKey, privateId, false);
                if (!e && tempThere) {
                    (void)DeleteThread(removedId);
                    e = InsertThread(removedId, folder, &hostKey);
                }
                if (!e) e = object->SetKey(&hostKey);
                if (open) {
                    if (open->GetParentDir() != dir) open->MoveTo(dir);
                    if (!e) e = open->SetLongName(api::ENC_UTF16, hostKey.name, hostKey.nameLength);
                }
            } else {
                object->m_flags |= HFS_RO_TEMP | HFS_RO_DELETE_ON_CLOSE;
                if (tempThere && !e) e = object->SetKey(&tempKey);
                if (open) open->MoveTo(nullptr);
            }
            if (e && m_log) m_log->Print(api::LOG_W, 0, " Failed to put back the name of r=%x", removedId);
            (void)FinishChange(&back, e);
            return release(code);
        };
        if ((st = RenameObject(dir, api::ENC_UTF16, host, hostLength, open, m_fileLinkDir, temp.name, temp.nameLength,
                               false))) {
            st = FinishChange(&res, st);
            return putBack(st);
        }
        object->m_flags |= HFS_RO_TEMP | HFS_RO_DELETE_ON_CLOSE;
        if (m_log)
            m_log->Print(api::LOG_D1, 0, "Unlink in dir r=%x, r=%x, c=%d, l=%u \"%s\"%s", dirId, removedId,
                         object->OpenCount(), 0u, NameToText(key.name, key.nameLength, nullptr), " => DeleteOnClose");
        if ((st = FinishChange(&res, writeObject()))) return putBack(st);
        if (open) open->MoveTo(nullptr);
        return release(api::OK);
    }
    if (!plain && (st = m_catalog->ReserveNodes(isLink ? 0x20000 : 0x10000, &res)))
        return finish(API_ERR(m_log, st));

    if ((st = m_catalog->DeleteRecord(&key, dirId, false))) return finish(API_ERR(m_log, st));
    dir->ForgetKey(&key);
    HfsCatalogFolder& d = dir->Record()->Record()->folder;
    const HfsCatalogFolder parentBefore = d;
    if (d.valence) d.valence--;
    if (folderName && (d.flags & HFS_CF_FOLDER_COUNT) && d.folderCount) d.folderCount--;
    dir->Record()->MarkDirty();
    st = dir->Flush(0);
    if (!st) st = DeleteThread(removedId);
    if (st) {
        // The name comes back: the abort leaves the trees as they are in
        // memory.
        const HfsCatalogRecord* back = link ? link->Record() : plain ? orec : &rec;
        const uint32_t size = folderName ? sizeof(HfsCatalogFolder) : sizeof(HfsCatalogFile);
        if (m_catalog->InsertRecord(&key, dirId, back, size)) {
            if (m_log) m_log->Print(api::LOG_W, 0, " Failed to put back the name of r=%x", removedId);
        } else {
            d.valence = parentBefore.valence;
            d.folderCount = parentBefore.folderCount;
            dir->Record()->MarkDirty();
        }
        return finish(st);
    }

    // The name is gone from here on: a failure still lets the open object
    // go, or a new file of that name would be answered with it.
    auto gone = [&](api::status_t code) {
        if (open) open->MoveTo(nullptr);
        return finish(code);
    };
    uint32_t remaining = 0;
    HfsBSDInfo& bsd = folder ? orec->folder.permissions : orec->file.permissions;
    if (isLink) {
        if (bsd.special) bsd.special--;
        remaining = bsd.special;
        link->m_dirty = false;
    } else {
        bsd.special = 0;
    }
    DropCount(folderName);
    object->MarkDirty();
    if (m_log)
        m_log->Print(api::LOG_D1, 0, "Unlink in dir r=%x, r=%x, c=%d, l=%u \"%s\"%s", dirId, removedId,
                     object->OpenCount(), remaining, NameToText(key.name, key.nameLength, nullptr),
                     remaining ? "" : " => DeleteOnClose");
    if (remaining == 0) {
        // Every name is gone: the object goes at its last close.
        object->m_flags |= HFS_RO_DELETE_ON_CLOSE;
        if (open) open->MoveTo(nullptr);
    }
    const uint16_t nodeFlags = folder ? orec->folder.flags : orec->file.flags;
    if (!isLink || remaining) {
        if (!(nodeFlags & HFS_CF_LINK_CHAIN)) {
            if (m_log) m_log->Print(api::LOG_T, 0, "simple unlink");
        } else if (isLink && (st = UnlinkChain(object, link))) {
            return gone(st);
        }
    } else {
        // The last link of an indirect node.
        const bool fileNode = !folder;
        CDirHfs* privateDir = fileNode ? m_fileLinkDir : m_dirLinkDir;
        if (privateDir) {
            HfsCatalogKey* nodeKey = object->Key();
            if (m_log)
                m_log->Print(api::LOG_T, 0, " Unlink base %s record %x,\"%s\"", fileNode ? "file" : "dir", object->Id(),
                             NameToText(nodeKey->name, nodeKey->nameLength, nullptr));
            if (open || object->OpenCount() > (loaded ? 1 : 0)) {
                if (!m_fileLinkDir) return gone(API_ERR(m_log, api::ERR_INVALIDARG));
                HfsCatalogKey temp{};
                MakePrivateKey(object->Id(), HFS_PRIVATE_TEMP, &temp);
                // The record keeps only the key's used bytes.
                HfsCatalogKey from{};
                std::memcpy(&from, nodeKey, 8u + 2u * nodeKey->nameLength);
                if ((st = RenameObject(privateDir, api::ENC_UTF16, from.name, from.nameLength, open, m_fileLinkDir,
                                       temp.name, temp.nameLength, false)))
                    return gone(st);
                object->m_flags |= HFS_RO_TEMP | HFS_RO_DELETE_ON_CLOSE;
            } else {
                if ((st = m_catalog->DeleteRecord(nodeKey, nodeKey->parentID, false))) return gone(API_ERR(m_log, st));
                HfsCatalogFolder& p = privateDir->Record()->Record()->folder;
                if (p.valence) p.valence--;
                if (folder && (p.flags & HFS_CF_FOLDER_COUNT) && p.folderCount) p.folderCount--;
                privateDir->Record()->MarkDirty();
                if ((st = privateDir->Flush(0))) return gone(st);
                if ((st = DeleteThread(object->Id()))) return gone(st);
                DropCount(folder);
            }
        }
    }
    // A name of it gone, the object no longer follows one here.
    if (!(loaded && object->OpenCount() == 1 && (object->m_flags & HFS_RO_DELETE_ON_CLOSE)))
        return gone(writeObject());

    // No user left: the object goes now, but only once its names are gone
    // for good. Their removal commits before any block is freed, so a
    // failure or a cut before then leaves the object whole under its name,
    // and one after it leaves blocks held for nothing (what a check frees).
    st = EndTransaction();
    if (st) {
        if (plain) PutBackName(dir, &key, &rec, parentBefore, object);
        if (res.owner) m_catalog->EndReservation();
        res.owner = false;
        // A removal that stays in memory is written by the next commit:
        // what the object holds goes too, or it is left held for nothing.
        if (object->m_flags & HFS_RO_DELETE_ON_CLOSE) (void)object->Flush(true);
        return release(st);
    }
    if (res.owner) m_catalog->EndReservation();
    res.owner = false;
    // Blocks in steps, then the attributes, each in transactions of its own.
    return release(object->Flush(true));
}

void CFileSystemHfs::PutBackName(CDirHfs* dir, const HfsCatalogKey* key, const HfsCatalogRecord* record,
                                 const HfsCatalogFolder& parentBefore, CHfsFileRecord* object) {
    // Back in memory as it was; the next transaction that commits writes
    // it, as it would have written the removal.
    const uint32_t dirId = dir->Record()->Id();
    const uint32_t id = record->file.fileID;
    HfsTreeReservation none;
    BeginTransaction();
    api::status_t st = m_catalog->InsertRecord(key, dirId, record, sizeof(HfsCatalogFile));
    if (st) {
        if (m_log) m_log->Print(api::LOG_W, 0, " Failed to put back the name of r=%x", id);
        (void)FinishChange(&none, st);
        return;
    }
    HfsCatalogFolder& d = dir->Record()->Record()->folder;
    d.valence = parentBefore.valence;
    d.folderCount = parentBefore.folderCount;
    dir->Record()->MarkDirty();
    m_vh.fileCount++;
    m_headerDirty |= HFS_DIRTY_COUNTS;
    object->Record()->file.permissions.special = record->file.permissions.special;
    object->m_flags &= uint8_t(~HFS_RO_DELETE_ON_CLOSE);
    // Without its thread the name still holds the file; a check adds it.
    if (InsertThread(id, false, key) && m_log) m_log->Print(api::LOG_W, 0, " Failed to put back the thread of r=%x", id);
    (void)FinishChange(&none, api::OK);
}

api::status_t CFileSystemHfs::UnlinkChain(CHfsFileRecord* node, CHfsFileRecord* link) {
    const uint32_t removed = link->Id();
    const uint32_t prev = link->Record()->file.permissions.ownerID;
    const uint32_t next = link->Record()->file.permissions.groupID;
    if (!node->IsFolder()) {
        HfsCatalogFile& n = node->Record()->file;
        if (n.reserved1 == removed) {
            if (m_log) m_log->Print(api::LOG_T, 0, "%x: new first file link %x instead of %x", node->Id(), next, removed);
            n.reserved1 = next;
        }
    } else if (api::status_t st = UpdateFirstLinkAttribute(node->Id(), removed, next)) {
        return st;
    }
    // Neighbours: in the node's loaded link records, else in the catalog.
    struct Side {
        uint32_t id;
        bool previous; // change the neighbour's previous-link id
        uint32_t value;
    } sides[2] = {{next, true, prev}, {prev, false, next}};
    for (const Side& s : sides) {
        if (!s.id) continue;
        const char* what = s.previous ? "prev" : "next";
        if (CHfsFileRecord* l = node->FindLinkRecord(s.id)) {
            uint32_t& field = s.previous ? l->Record()->file.permissions.ownerID : l->Record()->file.permissions.groupID;
            if (m_log) m_log->Print(api::LOG_T, 0, "%x(mem): new %s link %x instead of %x", s.id, what, s.value, field);
            field = s.value;
            l->m_dirty = true;
            continue;
        }
        HfsCatalogRecord rec;
        HfsCatalogKey key;
        api::status_t st = LoadRecordById(s.id, &rec, &key);
        if (st == api::ERR_NOFILEEXISTS) return API_ERR(m_log, api::ERR_INCONSISTENT);
        if (st) return st;
        if (rec.recordType != HFS_REC_FILE || !(rec.file.flags & HFS_CF_LINK_CHAIN))
            return API_ERR(m_log, api::ERR_INCONSISTENT);
        uint32_t& field = s.previous ? rec.file.permissions.ownerID : rec.file.permissions.groupID;
        if (m_log) m_log->Print(api::LOG_T, 0, "%x: new %s link %x instead of %x", s.id, what, s.value, field);
        field = s.value;
        if ((st = WriteCatalogRecord(&key, &rec))) return st;
    }
    node->MarkDirty();
    return api::OK;
}

api::status_t CFileSystemHfs::UpdateFirstLinkAttribute(uint32_t folderId, uint32_t removed, uint32_t next) {
    if (!m_attributes) return API_ERR(m_log, api::ERR_INCONSISTENT);
    static const char kName[] = "com.apple.system.hfs.firstlink";
    CHfsFileRecord* r = FindOpenRecord(folderId);
    if (!r) return API_ERR(m_log, api::ERR_INCONSISTENT);
    char text[16] = {};
    uint64_t size = 0;
    api::status_t st = GetEa(r, kName, sizeof(kName) - 1, text, sizeof(text) - 1, &size);
    if (st == api::ERR_MOREDATA) return API_ERR(m_log, api::ERR_NOFILEEXISTS);
    if (st) return st;
    uint64_t value = 0;
    size_t digits = 0;
    while (digits < size && text[digits] >= '0' && text[digits] <= '9') value = value * 10 + uint64_t(text[digits++] - '0');
    if (digits == 0 || digits + 1 != size || text[digits] != 0) return API_ERR(m_log, api::ERR_NOFILEEXISTS);
    if (value != removed) return api::OK;
    char fresh[16];
    const int n = std::snprintf(fresh, sizeof(fresh), "%u", next);
    return SetEa(r, kName, sizeof(kName) - 1, fresh, uint64_t(n) + 1, HFS_EA_REPLACE);
}

api::status_t CFileSystemHfs::RemovePrivateEntry(const HfsCatalogRecord* record, const HfsCatalogKey* key) {
    if (!m_fileLinkDir) return API_ERR(m_log, api::ERR_INVALIDARG);
    const bool folder = record->recordType == HFS_REC_FOLDER;
    const uint32_t id = folder ? record->folder.folderID : record->file.fileID;
    BeginTransaction();
    HfsTreeReservation res;
    auto finish = [&](api::status_t code) { return FinishChange(&res, code); };
    api::status_t st = m_catalog->ReserveNodes(0x10000, &res);
    if (!st) st = m_catalog->DeleteRecord(key, m_fileLinkId, false);
    if (st) return finish(API_ERR(m_log, st));
    HfsCatalogFolder& p = m_fileLinkDir->Record()->Record()->folder;
    if (p.valence) p.valence--;
    if (folder && (p.flags & HFS_CF_FOLDER_COUNT) && p.folderCount) p.folderCount--;
    m_fileLinkDir->Record()->MarkDirty();
    if ((st = m_fileLinkDir->Flush(0))) return finish(st);
    if ((st = DeleteThread(id))) return finish(st);
    const uint32_t links = folder ? record->folder.permissions.special : record->file.permissions.special;
    if (m_log)
        m_log->Print(api::LOG_D1, 0, "Unlink r=%x, l=%u \"%s\"%s", id, links, NameToText(key->name, key->nameLength, nullptr),
                     links ? "" : " => DeleteOnClose");
    DropCount(folder);
    return finish(api::OK);
}

} // namespace VORN
