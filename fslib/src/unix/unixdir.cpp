/*
 * Implements an open directory of a unix-family volume: it finds, opens and creates entries by
 * name, walks paths and follows symbolic links. Lookups go through FindEntry, whose record and
 * inode are then bound to a new child object, while creation goes through CreateSpecial, where the
 * mode picks the kind of object. The directory holds one inode reference and one enumerator, set
 * by Init and exchanged by BindInode. Opened children hang below their parent, so releasing a
 * directory with Flush(1) also closes what was opened under it. Path walking and link following
 * rely on this to clean up whole chains through their first directory.
 */
#include "fslib/unixdir.h"
#include <cstring>
#include "api/trace.h"
#include "fslib/unixenum.h"
#include "fslib/unixfile.h"
#include "fslib/unixfs.h"
#include "fslib/unixinode.h"
#include "unixbind.h"

namespace VORN {

namespace {

// Full modes of the three kinds the base creates (octal 040777, 0100777, 0120777).
constexpr uint16_t kDirMode = 0x41FF;
constexpr uint16_t kFileMode = 0x81FF;
constexpr uint16_t kLinkMode = 0xA1FF;

// Looks at the type bits alone, so the permissions of the link play no part.
bool IsLinkRecord(const FSObjectInfo* info) { return (info->mode & UNIX_MODE_TYPE) == UNIX_MODE_SYMLINK; }

} // namespace

// Reached with m_volume unset too, as on the error path of Init; the result is then null and
// callers that print test for it.
api::ILog* CUnixDir::GetLog() const { return m_volume ? m_volume->GetLog() : nullptr; }

// Takes the permissions the umask forbids out of a full mode. The umask is cut to its nine
// permission bits so that it cannot damage the type: 0x81FF with umask 022 (0x12) gives 0x81ED,
// still a regular file.
uint16_t CUnixDir::ModeFor(uint16_t fullMode) const {
    const uint32_t umask = m_volume ? m_volume->GetUmask() : UNIX_DEFAULT_UMASK;
    return static_cast<uint16_t>(fullMode & ~(umask & 0x1FF));
}

// Children go first, while this directory still has its inode and enumerator, since they refer to
// it as their parent.
CUnixDir::~CUnixDir() {
    CloseChildren();
    if (m_inode) m_inode->Release();
    m_inode = nullptr;
    if (m_enumerator) m_enumerator->Destroy();
    m_enumerator = nullptr;
}

void CUnixDir::Delete() { UMemBased<CFSObject>::Delete(this); }

// Takes the first child anew each time, because closing one changes the list. The loop ends only
// if Flush(1) removes the child even when the flush fails, as CUnixDir::Flush does; a kind that
// stayed open on error would keep it spinning.
void CUnixDir::CloseChildren() {
    for (uint8_t kind : {FS_KIND_DIR, FS_KIND_FILE}) {
        while (CFSObject* child = FirstOpenChild(kind)) {
            // Flush with release destroys the child, which unlinks it.
            if (api::status_t st = child->Flush(1)) (void)API_ERR(GetLog(), st);
        }
    }
}

// Takes over the caller's reference to inode, on failure as well: it is either released at once or
// kept in m_inode for the destructor. A null inode is looked up by id.
api::status_t CUnixDir::Init(uint64_t id, CDir* parent, CUnixInode* inode, uint8_t encoding, const void* name,
                             uint32_t length) {
    if (!m_volume || !m_volume->GetSuperBlock()) {
        if (inode) inode->Release();
        return API_ERR(GetLog(), api::ERR_INVALIDARG);
    }
    // A repeated Init gives up the earlier inode but keeps the enumerator it finds.
    if (m_inode) m_inode->Release();
    m_inode = inode;
    if (!m_inode)
        if (api::status_t st = m_volume->GetSuperBlock()->GetInode(id, false, &m_inode)) return API_ERR(GetLog(), st);
    // Comes after the inode is set, since CreateEnumerator gets no inode argument and has to work
    // from the members.
    if (!m_enumerator)
        if (api::status_t st = CreateEnumerator(&m_enumerator)) return API_ERR(GetLog(), st);
    if (api::status_t st = CFSObject::Init(parent, encoding, name, FS_KIND_DIR, length, 0, nullptr, 0))
        return API_ERR(GetLog(), st);
    return api::OK;
}

// Gives up the inode and returns its id, which BindInode can take later. The id is read first
// because GetId goes through m_inode and yields 0 without it. In between, calls such as GetInfo
// and SetObjInfo fail with ERR_INVALIDARG.
uint64_t CUnixDir::ReleaseInode() {
    const uint64_t id = GetId();
    if (m_inode) m_inode->Release();
    m_inode = nullptr;
    return id;
}

api::status_t CUnixDir::BindInode(uint64_t id) {
    if (!m_volume || !m_volume->GetSuperBlock()) return API_ERR(GetLog(), api::ERR_INVALIDARG);
    CUnixInode* inode = nullptr;
    if (api::status_t st = m_volume->GetSuperBlock()->GetInode(id, false, &inode)) return API_ERR(GetLog(), st);
    // The old reference is dropped once the new inode is in hand, so a failed lookup leaves the
    // directory bound as before.
    if (m_inode) m_inode->Release();
    m_inode = inode;
    // The enumerator may keep a block of the old directory: it starts anew
    // on the inode.
    CUnixEnumerator* fresh = nullptr;
    const api::status_t st = CreateEnumerator(&fresh);
    if (st) {
        // A failed creation may still have stored an object, which nobody else would destroy.
        if (fresh) fresh->Destroy();
        return API_ERR(GetLog(), st);
    }
    if (m_enumerator) m_enumerator->Destroy();
    m_enumerator = fresh;
    return api::OK;
}

CUnixFile* CUnixDir::CreateFileObject() { return CFSObject::New<CUnixFile>(m_memMgr, m_volume); }

// --- object slots ---------------------------------------------------------------------------------

uint64_t CUnixDir::GetId() { return m_inode ? m_inode->GetId() : 0; }

api::status_t CUnixDir::GetInfo(FSObjectInfo* info) {
    if (!info || !m_inode) return API_ERR(GetLog(), api::ERR_INVALIDARG);
    if (api::status_t st = m_inode->GetInfo(info)) return API_ERR(GetLog(), st);
    // The base completes the same record after the inode has filled it, so where both set a field
    // the base's value stays.
    return CFSObject::GetInfo(info);
}

api::status_t CUnixDir::SetObjInfo(const FSObjectInfo* info, uint32_t present) {
    if (!m_inode) return API_ERR(GetLog(), api::ERR_INVALIDARG);
    return m_inode->SetInfo(m_volume, info, present);
}

// The status is kept in a local because Destroy ends this object; after Flush(1) the caller must
// not use the pointer, whatever the result. A directory without an inode has nothing to write and
// can still be released.
api::status_t CUnixDir::Flush(uint32_t release) {
    const api::status_t st = m_inode ? m_inode->Flush() : api::OK;
    if (release) Destroy();
    return st;
}

api::status_t CUnixDir::ListEa(void* buffer, uint64_t size, uint64_t* used) {
    return m_inode ? m_inode->ListEa(buffer, size, used) : api::ERR_INVALIDARG;
}

api::status_t CUnixDir::GetEa(const char* name, uint64_t nameLength, void* buffer, uint64_t size, uint64_t* outSize) {
    return m_inode ? m_inode->GetEa(name, nameLength, buffer, size, outSize) : api::ERR_INVALIDARG;
}

api::status_t CUnixDir::SetEa(const char* name, uint64_t nameLength, const void* value, uint64_t valueLength,
                              uint32_t flags) {
    return m_inode ? m_inode->SetEa(name, nameLength, value, valueLength, flags) : api::ERR_INVALIDARG;
}

api::status_t CUnixDir::GetSubDirAndFilesCount(uint8_t*, uint64_t*, uint64_t*) { return api::ERR_NOTSUPPORTED; }

// --- opening ----------------------------------------------------------------------------------------

api::status_t CUnixDir::Open(uint8_t encoding, const void* name, uint64_t length, CFSObject** out) {
    return OpenEx(encoding, name, length, out, nullptr);
}

// Looks the name up, then opens a child of the kind the record shows. The inode from FindEntry is
// passed on to the child. A null out turns the call into a test that the entry can be opened, and
// info is filled only on success. An empty name is refused with the same error as one that is too
// long.
api::status_t CUnixDir::OpenEx(uint8_t encoding, const void* name, uint64_t length, CFSObject** out,
                               FSObjectInfo* info) {
    if (length == 0 || !m_volume || length > m_volume->GetMaxNameLength()) return API_ERR(GetLog(), api::ERR_NAMETOOLONG);
    if (!name) return API_ERR(GetLog(), api::ERR_INVALIDARG);
    if (api::ILog* log = GetLog())
        log->Print(api::LOG_T, 6, "CUnixDir::Open '%s'", NameToTextOrSelf(m_volume, encoding, name, int64_t(length)));
    auto* record = static_cast<FSObjectInfo*>(m_memMgr->Alloc(sizeof(FSObjectInfo), api::MEM_ZERO));
    if (!record) return API_ERR(GetLog(), api::ERR_NOMEMORY);
    CUnixInode* inode = nullptr;
    api::status_t st = FindEntry(encoding, name, length, record, &inode);
    if (st == api::OK) {
        if (record->attributes & FS_ATTR_DIRECTORY) {
            CDir* dir = nullptr;
            st = OpenChildDir(record, inode, out ? &dir : nullptr);
            // After a failed open dir is still null, so the caller gets null; when FindEntry
            // fails, the caller's pointer is not written.
            if (out) *out = dir;
        } else {
            CFile* file = nullptr;
            st = OpenChildFile(record, inode, out ? &file : nullptr);
            if (out) *out = file;
        }
        if (st) st = API_ERR(GetLog(), st);
        else if (info) std::memcpy(info, record, sizeof(*record));
    }
    m_memMgr->Free(record);
    return st;
}

// With a null out the child is still bound in full and then destroyed, so the status tells whether
// opening works.
api::status_t CUnixDir::OpenChildDir(const FSObjectInfo* info, CUnixInode* inode, CDir** out) {
    CUnixDir* dir = CreateDirObject();
    if (api::status_t st = BindObject(dir, info->id, this, inode, info->longNameEncoding, info->longName,
                                      info->longNameLength, GetLog()))
        return st;
    if (out)
        *out = dir;
    else
        dir->Destroy();
    return api::OK;
}

// Works as OpenChildDir does; the inode goes to BindObject and is not used here afterwards.
api::status_t CUnixDir::OpenChildFile(const FSObjectInfo* info, CUnixInode* inode, CFile** out) {
    CUnixFile* file = CreateFileObject();
    if (api::status_t st = BindObject(file, info->id, this, inode, info->longNameEncoding, info->longName,
                                      info->longNameLength, GetLog()))
        return st;
    if (out)
        *out = file;
    else
        file->Destroy();
    return api::OK;
}

// Opens whatever carries the name and checks the kind afterwards. An object of the other kind is
// destroyed again and reported as ERR_NOFILEEXISTS, as though the name did not exist in that kind.
api::status_t CUnixDir::OpenKind(uint8_t encoding, const void* name, uint64_t length, uint8_t kind,
                                CFSObject** out) {
    CFSObject* object = nullptr;
    if (api::status_t st = Open(encoding, name, length, &object)) return st;
    if (object->GetKind() != kind) {
        object->Destroy();
        return api::ERR_NOFILEEXISTS;
    }
    if (out)
        *out = object;
    else
        object->Destroy();
    return api::OK;
}

api::status_t CUnixDir::OpenDir(uint8_t encoding, const void* name, uint64_t length, CDir** out) {
    CFSObject* object = nullptr;
    const api::status_t st = OpenKind(encoding, name, length, FS_KIND_DIR, out ? &object : nullptr);
    // The cast holds because OpenKind has checked the kind. On failure the caller's pointer is
    // left alone.
    if (st == api::OK && out) *out = static_cast<CDir*>(object);
    return st;
}

// Symbolic links are opened this way too, as ReadLinkByName does, since whatever is not a
// directory becomes a file object.
api::status_t CUnixDir::OpenFile(uint8_t encoding, const void* name, uint64_t length, CFile** out) {
    CFSObject* object = nullptr;
    const api::status_t st = OpenKind(encoding, name, length, FS_KIND_FILE, out ? &object : nullptr);
    if (st == api::OK && out) *out = static_cast<CFile*>(object);
    return st;
}

// --- creation ---------------------------------------------------------------------------------------

api::status_t CUnixDir::CreateDir(uint8_t encoding, const void* name, uint64_t length, CDir** out) {
    if (api::ILog* log = GetLog())
        log->Print(api::LOG_T, 6, "Create dir in id=%llx", static_cast<unsigned long long>(GetId()));
    CFSObject* object = nullptr;
    // The type bits of the mode make this a directory; with umask 022 the mode passed is 0x41ED.
    if (api::status_t st = CreateSpecial(encoding, name, length, ModeFor(kDirMode), 0, nullptr, &object)) return st;
    // The caller owns the object when it asked for one. Otherwise it is flushed and released here,
    // or it would stay open below this directory.
    if (out)
        *out = static_cast<CDir*>(object);
    else if (object)
        (void)object->Flush(1);
    return api::OK;
}

api::status_t CUnixDir::CreateFile(uint8_t encoding, const void* name, uint64_t length, CFile** out) {
    if (api::ILog* log = GetLog())
        log->Print(api::LOG_T, 6, "Create file in id=%llx", static_cast<unsigned long long>(GetId()));
    CFSObject* object = nullptr;
    // Differs from CreateDir in the type bits of the mode; the null target says that no link is
    // wanted.
    if (api::status_t st = CreateSpecial(encoding, name, length, ModeFor(kFileMode), 0, nullptr, &object))
        return st;
    if (out)
        *out = static_cast<CFile*>(object);
    else if (object)
        (void)object->Flush(1);
    return api::OK;
}

// The target is given by length and need not be terminated. The new link is closed before the
// return, so the caller gets its id and no object.
api::status_t CUnixDir::CreateSymlink(uint8_t encoding, const void* name, uint64_t length, const char* target,
                                      uint64_t targetLength, uint64_t* id) {
    if (!target) return API_ERR(GetLog(), api::ERR_INVALIDARG);
    // The creation operation takes a terminated target.
    auto* text = static_cast<char*>(m_memMgr->Alloc(targetLength + 1, 0));
    if (!text) return API_ERR(GetLog(), api::ERR_NOMEMORY);
    std::memcpy(text, target, targetLength);
    text[targetLength] = 0;
    if (api::ILog* log = GetLog()) log->Print(api::LOG_T, 6, "Create symlink to '%s'", targetLength < 256 ? text : "");
    CFSObject* object = nullptr;
    api::status_t st = CreateSpecial(encoding, name, length, ModeFor(kLinkMode), 0, text, &object);
    // Freed before the status is looked at, so success and failure share one release.
    m_memMgr->Free(text);
    if (st) return st;
    if (!object) return api::OK;
    // Has to be read before the close below, which ends the object.
    if (id) *id = object->GetId();
    // The status of the close is the result, so an error here can come after the link has been
    // created.
    return object->GetKind() == FS_KIND_FILE ? CloseFile(static_cast<CFile*>(object)) : object->Flush(1);
}

api::status_t CUnixDir::CreateLink(CFSObject* existing, uint8_t encoding, const void* name, uint64_t length) {
    if (!existing) return API_ERR(GetLog(), api::ERR_INVALIDARG);
    if (api::ILog* log = GetLog())
        log->Print(api::LOG_T, 6, "Create hard link in id=%llx for %llx", static_cast<unsigned long long>(GetId()),
                   static_cast<unsigned long long>(existing->GetId()));
    // A link mode without a target and the existing object in the out
    // argument: the derived creation makes a hard link to it.
    CFSObject* object = existing;
    // CreateSymlink passes a non-null text even for an empty target, so a null one marks a hard
    // link. Since object is a local copy, anything stored in it leaves the caller's pointer
    // unchanged.
    return CreateSpecial(encoding, name, length, ModeFor(kLinkMode), 0, nullptr, &object);
}

// --- by name ------------------------------------------------------------------------------------------

api::status_t CUnixDir::SetObjectInfo(uint8_t encoding, const void* name, uint64_t length, const FSObjectInfo* info,
                                      uint32_t present) {
    CFile* file = nullptr;
    if (api::status_t st = OpenFile(encoding, name, length, &file)) return API_ERR(GetLog(), st);
    // Held back until the file is closed; an error from the close takes precedence over it.
    const api::status_t result = file->SetObjInfo(info, present);
    if (api::status_t st = CloseFile(file)) return API_ERR(GetLog(), st);
    return result;
}

// Without followLink a symbolic link yields its own id. With it, FollowLinks rewrites the record
// in place, so the id read afterwards is that of the final target.
api::status_t CUnixDir::GetIdByName(uint8_t encoding, const void* name, uint64_t length, uint64_t* id,
                                    uint32_t followLink) {
    auto* record = static_cast<FSObjectInfo*>(m_memMgr->Alloc(sizeof(FSObjectInfo), api::MEM_ZERO));
    if (!record) return API_ERR(GetLog(), api::ERR_NOMEMORY);
    api::status_t st = FindEntry(encoding, name, length, record, nullptr);
    if (st == api::OK && followLink && IsLinkRecord(record)) st = FollowLinks(record);
    if (st == api::OK && id) *id = record->id;
    m_memMgr->Free(record);
    return st ? API_ERR(GetLog(), st) : api::OK;
}

api::status_t CUnixDir::ReadLinkByName(uint8_t encoding, const void* name, uint64_t length, void* buffer,
                                       uint64_t size, uint64_t* outLength) {
    CFile* file = nullptr;
    if (api::status_t st = OpenFile(encoding, name, length, &file)) return API_ERR(GetLog(), st);
    // The file is closed on failure as well, but the caller then gets the read error and not the
    // status of the close.
    if (api::status_t st = file->ReadLink(buffer, size, outLength)) {
        (void)file->Flush(1);
        return API_ERR(GetLog(), st);
    }
    return file->Flush(1);
}

// Tells by status alone whether the name is a link whose chain leads to an existing entry; the
// record found is thrown away. A name that is no link gives ERR_NOTSYMLINK.
api::status_t CUnixDir::GetLinkInfo(uint8_t encoding, const void* name, uint64_t length) {
    auto* record = static_cast<FSObjectInfo*>(m_memMgr->Alloc(sizeof(FSObjectInfo), api::MEM_ZERO));
    if (!record) return API_ERR(GetLog(), api::ERR_NOMEMORY);
    api::status_t st = FindEntry(encoding, name, length, record, nullptr);
    if (st == api::OK) st = IsLinkRecord(record) ? FollowLinks(record) : api::ERR_NOTSYMLINK;
    m_memMgr->Free(record);
    return st;
}

// Each caller gets an enumerator of its own, apart from m_enumerator, and has to destroy it. On
// failure the caller's pointer is null.
api::status_t CUnixDir::OpenEnumerator(CEntryNumerator** out, uint64_t) {
    if (!out) return API_ERR(GetLog(), api::ERR_INVALIDARG);
    *out = nullptr;
    CUnixEnumerator* e = nullptr;
    if (api::status_t st = CreateEnumerator(&e)) {
        if (e) e->Destroy();
        return API_ERR(GetLog(), st);
    }
    *out = e;
    return api::OK;
}

api::status_t CUnixDir::FindNext(CEntryNumerator* enumerator, FSObjectInfo* info) {
    if (!enumerator || !info) return API_ERR(GetLog(), api::ERR_INVALIDARG);
    // The cast is unchecked, so the enumerator has to be one that OpenEnumerator handed out.
    return FetchEntry(static_cast<CUnixEnumerator*>(enumerator), info, nullptr);
}

api::status_t CUnixDir::GetObjectInfo(uint8_t encoding, const void* name, uint64_t length, FSObjectInfo* info) {
    if (!info) return API_ERR(GetLog(), api::ERR_INVALIDARG);
    // A symbolic link is described as itself, not as its target.
    return FindEntry(encoding, name, length, info, nullptr);
}

// --- paths and links ----------------------------------------------------------------------------------

api::status_t CUnixDir::ResolvePath(const char* path, uint64_t length, FSObjectInfo* info, CUnixDir** firstOpened,
                                    CUnixDir** lastDir) {
    // Opens each component but the last as a directory and only looks the last one up. For "a/b/c"
    // it opens a and b, sets firstOpened to a and lastDir to b, and info describes c. The caller
    // finishes with lastDir and then calls Flush(1) on firstOpened, which closes the rest below
    // it. When nothing was opened, firstOpened is null and lastDir is this directory or the root.
    if (!firstOpened || !lastDir || !path || !info) return API_ERR(GetLog(), api::ERR_INVALIDARG);
    *firstOpened = nullptr;
    *lastDir = nullptr;
    CUnixDir* current = this;
    uint64_t at = 0;
    if (length > 0 && path[0] == '/') {
        // The root is not recorded in firstOpened, so neither this method nor its caller closes
        // it.
        current = static_cast<CUnixDir*>(m_volume ? m_volume->GetRoot() : nullptr);
        if (!current) return API_ERR(GetLog(), api::ERR_NOROOTDIR);
        at = 1;
    }
    for (;;) {
        uint64_t end = at;
        while (end < length && path[end] != '/') ++end;
        if (end == length) break; // the last component
        CDir* next = nullptr;
        if (api::status_t st = current->OpenDir(api::ENC_UTF8, path + at, end - at, &next)) {
            // Each directory was opened as a child of the one before, so releasing the first takes
            // the whole chain down. Both outputs are then null.
            if (*firstOpened) (void)(*firstOpened)->Flush(1);
            *firstOpened = nullptr;
            return API_ERR(GetLog(), st);
        }
        if (!*firstOpened) *firstOpened = static_cast<CUnixDir*>(next);
        current = static_cast<CUnixDir*>(next);
        at = end + 1;
    }
    api::status_t st = api::OK;
    // Also true for an empty path, which names this directory, and for "/", which names the root.
    // In these cases lastDir is the named directory itself, not its parent.
    if (at == length) {
        // A path that ends with "/" names the directory it ends in.
        std::memset(info, 0, sizeof(*info));
        st = current->GetInfo(info);
    } else {
        st = current->FindEntry(api::ENC_UTF8, path + at, length - at, info, nullptr);
    }
    if (st) {
        if (*firstOpened) (void)(*firstOpened)->Flush(1);
        *firstOpened = nullptr;
        return API_ERR(GetLog(), st);
    }
    *lastDir = current;
    return api::OK;
}

// Replaces info with the record its link leads to, pass by pass, until it no longer shows a link.
// If this directory holds a link to "d/m" and m links to "x", pass 0 opens d and finds m, then
// pass 1 reads m in d and finds x there. On failure info may hold a record from the middle of the
// chain.
api::status_t CUnixDir::FollowLinks(FSObjectInfo* info) {
    if (!info || !m_volume) return API_ERR(GetLog(), api::ERR_INVALIDARG);
    const uint64_t bs = m_volume->GetBlockSize();
    auto* target = static_cast<char*>(m_memMgr->Alloc(bs + 1, 0));
    if (!target) return API_ERR(GetLog(), api::ERR_NOMEMORY);
    // Directories opened by each pass; closed newest first at the end, since
    // a relative target is resolved in the directory that holds the link,
    // which may lie inside what an earlier pass opened.
    CUnixDir* opened[UNIX_MAX_LINK_CHAIN + 1] = {};
    CUnixDir* holder = this;
    api::status_t st = api::OK;
    for (uint32_t pass = 0; IsLinkRecord(info); ++pass) {
        // A chain of exactly UNIX_MAX_LINK_CHAIN links still resolves; one more fails. This also
        // stops links that point at each other.
        if (pass == UNIX_MAX_LINK_CHAIN) {
            st = API_ERR(GetLog(), api::ERR_NOTSYMLINK);
            break;
        }
        uint64_t n = 0;
        // The link's name comes from info, so it has to be read before ResolvePath overwrites the
        // record.
        if ((st = holder->ReadLinkByName(info->longNameEncoding, info->longName, info->longNameLength, target, bs,
                                         &n))) {
            st = API_ERR(GetLog(), st);
            break;
        }
        // Keeps the terminator inside the bs + 1 bytes allocated, should the reported length
        // exceed the buffer.
        if (n > bs) n = bs;
        target[n] = 0;
        CUnixDir* last = nullptr;
        if ((st = holder->ResolvePath(target, n, info, &opened[pass], &last))) {
            st = API_ERR(GetLog(), st);
            break;
        }
        // The next relative target counts from the directory where this pass found its entry.
        holder = last;
    }
    // Entries are null for passes that did not run, failed, or had a target without a directory
    // part.
    for (int i = UNIX_MAX_LINK_CHAIN; i >= 0; --i)
        if (opened[i]) (void)opened[i]->Flush(1);
    m_memMgr->Free(target);
    return st;
}

// --- names --------------------------------------------------------------------------------------------

namespace {

// True if the name is exactly count dots. The length counts units, not bytes, so ".." has length 2
// in either width; one-byte names are read from the same array as bytes. An encoding with unit
// size 0 does not match.
bool IsDots(const FSObjectInfo* info, uint16_t count) {
    if (!info || info->longNameLength != count) return false;
    const uint32_t unit = FsNameUnitSize(info->longNameEncoding);
    for (uint16_t i = 0; i < count; ++i) {
        if (unit == 1 && reinterpret_cast<const uint8_t*>(info->longName)[i] != '.') return false;
        if (unit == 2 && info->longName[i] != '.') return false;
        if (unit == 0) return false;
    }
    return true;
}

} // namespace

// The length must match exactly, so ".." is not taken for "."; a null info gives false.
bool IsDotName(const FSObjectInfo* info) { return IsDots(info, 1); }

bool IsDotDotName(const FSObjectInfo* info) { return IsDots(info, 2); }

} // namespace VORN
