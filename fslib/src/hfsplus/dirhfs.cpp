// HFS+ directory objects: binding to a shared record object and the
// operations that hand over to the volume's catalog layer.
#include <cstring>
#include "api/trace.h"
#include "fslib/hfs.h"
#include "fslib/hfsdir.h"

namespace VORN {

namespace {

// The object-model name of a record: its key's name in disk form, "/" for
// the root.
api::status_t BindName(CFSObject* object, CDir* parent, CHfsFileRecord* record, uint8_t kind) {
    // Static storage keeps this pointer valid after the call returns, whatever Init does with it.
    static const uint16_t kSlash[1] = {'/'};
    const HfsCatalogKey* key = record->Key();
    // A key without a name would bind an object of name length 0, so it gets the same "/" of
    // length 1 as the root folder.
    if (record->Id() == HFS_ID_ROOT_FOLDER || key->nameLength == 0)
        return object->Init(parent, api::ENC_UTF16, kSlash, kind, 1, 0, nullptr, 0);
    // The length counts 16-bit units, not bytes, to match the UTF-16 encoding passed with it.
    return object->Init(parent, api::ENC_UTF16, key->name, kind, key->nameLength, 0, nullptr, 0);
}

} // namespace

// The object takes over the caller's reference on the record and gives it back in the destructor.
// The volume is a plain pointer that is not released here, so it must outlive the directory.
CDirHfs::CDirHfs(api::IMemoryManager* mm, CFileSystemHfs* volume, CHfsFileRecord* record, uint32_t openId)
    : CDir(mm), m_volume(volume), m_record(record), m_openId(openId) {}

// Saved positions belong to the directory from the moment an unfinished enumerator hands them
// over, so those that were not resumed are freed here.
CDirHfs::~CDirHfs() {
    while (m_saved) {
        // The link has to be read before its entry is freed.
        SavedPosition* next = m_saved->next;
        m_memMgr->Free(m_saved);
        m_saved = next;
    }
    CHfsFileRecord::Release(m_record);
}

// The name comes from the key of the record given to the constructor, so that record must already
// be loaded with its key.
api::status_t CDirHfs::Init(CDir* parent) { return BindName(this, parent, m_record, FS_KIND_DIR); }

// The answer is built from the shared record in memory, with no tree search. A record that cannot
// be converted is reported as an inconsistent volume.
api::status_t CDirHfs::GetInfo(FSObjectInfo* info) {
    if (!m_volume->RecordToInfo(m_record->Record(), m_record->Key(), 1, info))
        return API_ERR(m_volume->GetLog(), api::ERR_INCONSISTENT);
    return api::OK;
}

api::status_t CDirHfs::SetObjInfo(const FSObjectInfo* info, uint32_t present) {
    return m_record->SetInfo(0, info, present);
}

// Changes a child by name without creating a file or directory object for it: the lookup yields
// record and key, OpenRecord turns them into a shared record, and the change goes into that one.
api::status_t CDirHfs::SetObjectInfo(uint8_t encoding, const void* name, uint64_t length, const FSObjectInfo* info,
                                     uint32_t present) {
    HfsCatalogRecord rec;
    HfsCatalogKey key;
    if (api::status_t st = m_volume->LookupName(m_record->Id(), encoding, name, length, &rec, &key)) return st;
    CHfsFileRecord* node = nullptr;
    CHfsFileRecord* link = nullptr;
    if (api::status_t st = m_volume->OpenRecord(&key, &rec, &node, &link)) return st;
    // Through a hard link the indirect node's record takes the change.
    const api::status_t st = node->SetInfo(0, info, present);
    // The status is kept first, so the reference from OpenRecord goes back whether the change
    // succeeded or not.
    CHfsFileRecord::Release(node);
    return st;
}

// The ID is read straight from the record that the lookup returns, with no OpenRecord step in
// between as in SetObjectInfo. On failure *id is left as it was.
api::status_t CDirHfs::GetIdByName(uint8_t encoding, const void* name, uint64_t length, uint64_t* id, uint32_t) {
    if (!id) return API_ERR(m_volume->GetLog(), api::ERR_INVALIDARG);
    HfsCatalogRecord rec;
    HfsCatalogKey key;
    if (api::status_t st = m_volume->LookupName(m_record->Id(), encoding, name, length, &rec, &key)) return st;
    // Folder and file records keep their IDs in different structures, so the type decides which
    // one is read. Another type, such as a thread record, counts as no such name.
    if (rec.recordType == HFS_REC_FOLDER) *id = rec.folder.folderID;
    else if (rec.recordType == HFS_REC_FILE) *id = rec.file.fileID;
    else return api::ERR_NOFILEEXISTS;
    return api::OK;
}

uint64_t CDirHfs::GetId() { return m_record->Id(); }

// A folder's catalog key starts with the ID of its parent, so no search is needed. There is one
// parent, at index 0; a higher index gives the all-ones value that means none.
uint64_t CDirHfs::GetParentId(uint32_t linkIndex) {
    if (linkIndex != 0 || !m_record->Key()) return ~0ull;
    return m_record->Key()->parentID;
}

api::status_t CDirHfs::Flush(uint32_t release) {
    const api::status_t st = m_record->Flush(release != 0);
    // The status was taken before this because the object must not be touched once it is
    // destroyed. After a call with release set the caller's pointer is dead, even when an error
    // comes back.
    if (release) Destroy();
    return st;
}

api::status_t CDirHfs::ListEa(void* buffer, uint64_t size, uint64_t* used) {
    return m_volume->ListEa(m_record, buffer, size, used);
}

api::status_t CDirHfs::GetEa(const char* name, uint64_t nameLength, void* buffer, uint64_t size, uint64_t* outSize) {
    return m_volume->GetEa(m_record, name, nameLength, buffer, size, outSize);
}

// The record itself goes along, not just its ID, because the volume's SetEa also changes the flags
// and the Finder information held in the catalog record.
api::status_t CDirHfs::SetEa(const char* name, uint64_t nameLength, const void* value, uint64_t valueLength,
                             uint32_t flags) {
    return m_volume->SetEa(m_record, name, nameLength, value, valueLength, flags);
}

// One lookup serves both outcomes: the record and key it fills are passed on, and the record type
// picks the kind of object. OpenDir and OpenFile build on this and check the kind afterwards.
api::status_t CDirHfs::Open(uint8_t encoding, const void* name, uint64_t length, CFSObject** out) {
    *out = nullptr;
    HfsCatalogRecord rec;
    HfsCatalogKey key;
    if (api::status_t st = m_volume->LookupName(m_record->Id(), encoding, name, length, &rec, &key)) return st;
    // A directory hard link is an alias file that opens its folder.
    const bool dirAlias = rec.recordType == HFS_REC_FILE && HfsIsDirLink(rec.file) &&
                          key.parentID != m_volume->FileLinkFolderId();
    // A file record marked as a directory link goes the folder way, unless its key lies in the
    // file link folder; there it is opened as a file like its neighbours.
    if (rec.recordType == HFS_REC_FOLDER || dirAlias) {
        CDirHfs* dir = nullptr;
        const api::status_t st = m_volume->OpenDirObject(this, &rec, &key, &dir);
        *out = dir;
        return st;
    }
    CFileHfs* file = nullptr;
    const api::status_t st = m_volume->OpenFileObject(this, &rec, &key, &file);
    *out = file;
    return st;
}

// The kind is checked on the opened object and not on the catalog record, because an alias file
// may turn out to be a folder.
api::status_t CDirHfs::OpenDir(uint8_t encoding, const void* name, uint64_t length, CDir** out) {
    *out = nullptr;
    CFSObject* o = nullptr;
    if (api::status_t st = Open(encoding, name, length, &o)) return st;
    // The name exists but is not a folder. The object just opened has to be given back, which
    // Flush with 1 does, and *out stays null.
    if (o->GetKind() != FS_KIND_DIR) {
        (void)o->Flush(1);
        return api::ERR_NOFILEEXISTS;
    }
    *out = static_cast<CDir*>(o);
    return api::OK;
}

// The mirror of OpenDir: a name that leads to a folder, directly or through an alias, is reported
// as not existing.
api::status_t CDirHfs::OpenFile(uint8_t encoding, const void* name, uint64_t length, CFile** out) {
    *out = nullptr;
    CFSObject* o = nullptr;
    if (api::status_t st = Open(encoding, name, length, &o)) return st;
    if (o->GetKind() != FS_KIND_FILE) {
        (void)o->Flush(1);
        return api::ERR_NOFILEEXISTS;
    }
    *out = static_cast<CFile*>(o);
    return api::OK;
}

api::status_t CDirHfs::CreateSpecial(uint8_t encoding, const void* name, uint64_t length, uint16_t mode,
                                     uint32_t device, const char* linkTarget, CFSObject** out) {
    // The length is in bytes without the terminating NUL, so "a/b" gives 3. A null target gives 0,
    // as for objects that are not symbolic links.
    const uint32_t textLength = linkTarget ? uint32_t(std::strlen(linkTarget)) : 0;
    return m_volume->CreateObject(this, encoding, name, length, mode, 0, 0, nullptr, out, device, linkTarget,
                                  textLength);
}

api::status_t CDirHfs::CreateDir(uint8_t encoding, const void* name, uint64_t length, CDir** out) {
    CFSObject* o = nullptr;
    // Octal 040666 is the directory type 040000 with read and write bits for all. When the caller
    // wants no object, a null pointer goes down in place of &o.
    const api::status_t st =
        m_volume->CreateObject(this, encoding, name, length, 040666, 0, 0, nullptr, out ? &o : nullptr, 0, nullptr, 0);
    // The pointer starts as null, so a creation that fails before setting it leaves *out null.
    if (out) *out = static_cast<CDir*>(o);
    return st;
}

api::status_t CDirHfs::CreateFile(uint8_t encoding, const void* name, uint64_t length, CFile** out) {
    CFSObject* o = nullptr;
    // Octal 0100666 is the regular file type 0100000 with read and write bits for all; the rest
    // works as in CreateDir.
    const api::status_t st = m_volume->CreateObject(this, encoding, name, length, 0100666, 0, 0, nullptr,
                                                    out ? &o : nullptr, 0, nullptr, 0);
    if (out) *out = static_cast<CFile*>(o);
    return st;
}

api::status_t CDirHfs::Unlink(uint8_t encoding, const void* name, uint64_t length, CFSObject* open) {
    return m_volume->UnlinkObject(this, encoding, name, length, open);
}

// Adds a second name for an open file. It shares CreateObject with the other creators: passing the
// file there is what makes a link, and no new object is asked for.
api::status_t CDirHfs::CreateLink(CFSObject* existing, uint8_t encoding, const void* name, uint64_t length) {
    auto* file = dynamic_cast<CFileHfs*>(existing);
    // The cast gives null for a null pointer, a directory or an object of another file system. A
    // file of another volume is refused too, since a link can refer only to records of its own
    // catalog.
    if (!file || file->Record()->Volume() != m_volume) return API_ERR(m_volume->GetLog(), api::ERR_INVALIDARG);
    return m_volume->CreateObject(this, encoding, name, length, 0100000, 0, 0, file, nullptr, 0, nullptr, 0);
}

// Like GetInfo, but for a child by name: the record is converted directly from the lookup, without
// opening the child.
api::status_t CDirHfs::GetObjectInfo(uint8_t encoding, const void* name, uint64_t length, FSObjectInfo* info) {
    HfsCatalogRecord rec;
    HfsCatalogKey key;
    if (api::status_t st = m_volume->LookupName(m_record->Id(), encoding, name, length, &rec, &key)) return st;
    if (!m_volume->RecordToInfo(&rec, &key, 1, info)) return API_ERR(m_volume->GetLog(), api::ERR_INCONSISTENT);
    return api::OK;
}

api::status_t CDirHfs::Rename(uint8_t encoding, const void* oldName, uint64_t oldLength, CFSObject* open,
                              CDir* newParent, const void* newName, uint64_t newLength) {
    // A null newParent means a rename within this directory. A directory of another file system
    // fails the cast and gives null.
    auto* dest = newParent ? dynamic_cast<CDirHfs*>(newParent) : this;
    // Both directories must belong to one volume, because the rename moves a record inside a
    // single catalog tree.
    if (!dest || dest->m_volume != m_volume) return API_ERR(m_volume->GetLog(), api::ERR_INVALIDARG);
    return m_volume->RenameObject(this, encoding, oldName, oldLength, open, dest, newName, newLength, false);
}

} // namespace VORN
