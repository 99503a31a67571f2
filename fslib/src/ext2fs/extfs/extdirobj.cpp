// Directories of the legacy ext volume: look-ups, opening children, creating
// files, directories, symbolic links and devices, links, unlinks and renames.
#include <cstring>
#include "api/trace.h"
#include "fslib/e2fs_alloc.h"
#include "fslib/e2fs_dir.h"
#include "fslib/e2fs_status.h"
#include "fslib/extlegacy.h"
#include "extinodeinfo.h"

namespace VORN::ExtFS {

using namespace E2fs;
using namespace ExtFS2;

namespace {

constexpr uint32_t kRootInode = 2;
constexpr uint32_t kMaxUtf8Name = 255;
// The 60-byte block area of the inode holds a target of up to 59 bytes and a zero after it; longer
// targets go to data blocks.
constexpr uint32_t kFastLinkMax = 59;
constexpr uint32_t EXT_I_DTIME = 0x14;

// Directory-entry type code of a mode; 0 for a type the format has none for.
uint32_t EntryType(uint16_t mode) {
    // 0xC000 is a socket and 0x1000 a FIFO. The results are stored in directory entries, and
    // Rename tests for 2 to recognise a directory.
    switch (mode & kModeType) {
    case 0xC000: return 6;
    case 0x1000: return 5;
    case kModeChar: return 3;
    case kModeBlock: return 4;
    case kModeLink: return 7;
    case kModeDir: return 2;
    case kModeFile: return 1;
    default: return 0;
    }
}

void AddLinks(uint8_t* inode, int delta) {
    const int links = int(ExtGet<uint16_t>(inode, EXT_I_LINKS_COUNT)) + delta;
    // The count is 16 bits wide and a step below 0 would wrap to 65535, so it stops at 0. The
    // dirty mark is left to the caller.
    ExtPut<uint16_t>(inode, EXT_I_LINKS_COUNT, uint16_t(links < 0 ? 0 : links));
}

struct EmptyCheck {
    bool other;
};
// Walk callback for Unlink: stops at the first used entry other than "." and "..". An entry with
// inode 0 is a free slot and does not count.
int CheckEmpty(uint32_t, int kind, e2fs_dir_entry* entry, uint32_t, uint32_t, uint8_t*, void* priv) {
    if (entry->inode && kind != E2FS_ENTRY_DOT && kind != E2FS_ENTRY_DOTDOT) {
        static_cast<EmptyCheck*>(priv)->other = true;
        return E2FS_WALK_ABORT;
    }
    return 0;
}

// Walk callback for Rename: puts the inode number behind priv into the ".." entry. The changed bit
// asks the walk to write the block back, and the abort bit ends it there.
int SetDotDot(uint32_t, int kind, e2fs_dir_entry* entry, uint32_t, uint32_t, uint8_t*, void* priv) {
    if (kind != E2FS_ENTRY_DOTDOT) return 0;
    entry->inode = *static_cast<uint32_t*>(priv);
    return E2FS_WALK_CHANGED | E2FS_WALK_ABORT;
}

// A reference to an inode's cache entry, released at the end of the scope.
struct HeldInode {
    e2fs_volume* v;
    e2fs_inode_ref ref{};
    // This constructor takes a reference of its own; the other adopts one its caller already
    // holds. Either way the destructor gives back one, so an adopted reference must not be
    // released again by hand. Copying is forbidden because two owners would release twice.
    HeldInode(e2fs_volume* vol, uint32_t ino) : v(vol), ref{vol, vol->icache->handler(ino), ino} {}
    explicit HeldInode(const e2fs_inode_ref& held) : v(held.volume), ref(held) {}
    ~HeldInode() {
        if (ref.entry) (void)v->icache->release(ref.ino);
    }
    HeldInode(const HeldInode&) = delete;
    HeldInode& operator=(const HeldInode&) = delete;
};

} // namespace

// The object starts without a cache entry. InitRoot or OpenChild must fill m_ref.entry before use,
// because the link-count updates in Unlink and Rename go straight through it.
CExtDir::CExtDir(api::IMemoryManager* mm, CExtFileSystem* fs, uint32_t inode)
    : CDir(mm), m_fs(fs), m_ref{fs->Volume(), nullptr, inode}, m_inode(inode) {}

CExtDir::~CExtDir() {
    // LookupChild passes this object's address to the volume through SaveLookupInfo, so the volume
    // has to be told before the address goes stale.
    m_fs->ForgetDirectory(this);
    if (m_ref.entry) (void)m_ref.volume->icache->release(m_inode);
    m_ref.entry = nullptr;
}

api::status_t CExtDir::InitRoot() {
    m_ref.entry = m_ref.volume->icache->handler(m_inode);
    if (!m_ref.entry) return api::ERR_NOMEMORY;
    return Init(nullptr, 1, "/", FS_KIND_DIR, 1, 0, nullptr, 0);
}

api::status_t CExtDir::GetInfo(FSObjectInfo* info) {
    return m_fs->FillObjectInfo(m_inode, info, m_longEncoding, m_longName, m_longLength);
}

api::status_t CExtDir::SetObjInfo(const FSObjectInfo* info, uint32_t present) {
    return m_fs->SetInodeInfo(m_inode, info, present);
}

api::status_t CExtDir::Flush(uint32_t release) {
    // A nonzero release ends the object, so the caller must not touch it afterwards.
    if (release) Destroy();
    return api::OK;
}

api::status_t CExtDir::ListEa(void* buffer, uint64_t size, uint64_t* used) {
    return m_fs->ListEa(m_inode, buffer, size, used);
}

api::status_t CExtDir::GetEa(const char* name, uint64_t nameLength, void* buffer, uint64_t size, uint64_t* outSize) {
    return m_fs->GetEa(m_inode, name, nameLength, buffer, size, outSize);
}

// Turns a caller's name into the form used in directory entries. out needs kMaxUtf8Name + 1 bytes,
// as the terminator comes on top of the 255. The limit is in converted bytes, not characters: 100
// characters of 3 bytes each make 300 and fail with ERR_NAMETOOLONG, the status also used for an
// empty or null name.
api::status_t CExtDir::ToUtf8(uint8_t encoding, const void* name, uint64_t length, char* out, uint64_t* outLength) {
    *outLength = 0;
    if (!name || !length) return api::ERR_NAMETOOLONG;
    api::status_t st = m_fs->GetStringManager()->Convert(encoding, name, length, 1, out, kMaxUtf8Name, outLength);
    if (st) return st == api::ERR_BUFFERTOOSMALL ? api::ERR_NAMETOOLONG : st;
    out[*outLength] = 0;
    return api::OK;
}

// Finds a name in this directory and, if asked, goes on to the target of a symbolic link. With a
// holder, the caller gets a reference to the final inode's cache entry and must release it;
// without one, nothing stays held. At the end the volume is told the inode, this directory and the
// name.
api::status_t CExtDir::LookupChild(uint8_t encoding, const void* name, uint64_t length, uint32_t* inode,
                                   e2fs_inode_ref* holder, bool followLink) {
    api::ILog* log = m_fs->GetLog();
    *inode = 0;
    if (!length) return api::ERR_NAMETOOLONG;
    m_fs->RefreshTime();
    char utf8[kMaxUtf8Name + 1];
    uint64_t n = 0;
    if (api::status_t st = ToUtf8(encoding, name, length, utf8, &n)) return st;
    e2fs_volume* v = m_ref.volume;
    uint32_t found = 0;
    if (e2fs_code rc = e2fs_lookup(v, &m_ref, utf8, uint32_t(n), nullptr, &found)) return ExtErrorToStatus(rc);
    e2fs_icache_entry* entry = v->icache->handler(found);
    if (!entry) return API_ERR(log, api::ERR_NOMEMORY);
    if (followLink && (InodeMode(entry->inode) & kModeType) == kModeLink) {
        uint32_t target = 0;
        // An absolute target is resolved from the root, a relative one from this directory.
        const e2fs_code rc = e2fs_follow_symlink(v, kRootInode, m_inode, found, &target);
        (void)v->icache->release(found);
        if (rc) return ExtErrorToStatus(rc);
        found = target;
        entry = holder ? v->icache->handler(found) : nullptr;
        if (holder && !entry) return API_ERR(log, api::ERR_NOMEMORY);
    }
    if (holder) {
        if (holder->entry) (void)v->icache->release(holder->ino);
        *holder = {v, entry, found};
    } else if (entry) {
        (void)v->icache->release(found);
    }
    *inode = found;
    return m_fs->SaveLookupInfo(found, this, utf8, n);
}

api::status_t CExtDir::LookupId(uint8_t encoding, const void* name, uint64_t length, uint32_t* inode,
                                uint32_t followLink) {
    if (!inode) return api::ERR_INVALIDARG;
    *inode = 0;
    return LookupChild(encoding, name, length, inode, nullptr, followLink != 0);
}

// Returns an open object for an inode already found by name. An open child is reused if inode and
// name both match, so two hard links to one file get separate objects. The directory flag has to
// be right, as it selects both the list searched and the class created.
api::status_t CExtDir::OpenChild(uint32_t inode, uint8_t encoding, const void* name, uint64_t length, bool directory,
                                 CFSObject** out) {
    api::IStringManager* sm = m_fs->GetStringManager();
    const uint8_t kind = directory ? FS_KIND_DIR : FS_KIND_FILE;
    for (CFSObject* o = FirstOpenChild(kind); o; o = o->NextOpenSibling()) {
        if (o->GetId() == inode && o->CompareName(sm, encoding, name, length) == api::OK) {
            *out = o;
            return api::OK;
        }
    }
    if (directory) {
        CExtDir* dir = New<CExtDir>(m_memMgr, m_fs, inode);
        if (!dir) return API_ERR(m_fs->GetLog(), api::ERR_NOMEMORY);
        dir->m_ref.entry = m_ref.volume->icache->handler(inode);
        api::status_t st = dir->m_ref.entry ? api::OK : api::ERR_NOMEMORY;
        if (!st) st = dir->Init(this, encoding, name, FS_KIND_DIR, length, 0, nullptr, 0);
        if (st) {
            dir->Destroy();
            return API_ERR(m_fs->GetLog(), st);
        }
        *out = dir;
        return api::OK;
    }
    CExtFile* file = New<CExtFile>(m_memMgr, m_fs, inode);
    if (!file) return API_ERR(m_fs->GetLog(), api::ERR_NOMEMORY);
    if (api::status_t st = file->OpenInode(this, encoding, name, length)) {
        file->Destroy();
        return API_ERR(m_fs->GetLog(), st);
    }
    *out = file;
    return api::OK;
}

// A wanted of 0 takes either kind. Links are followed, so the test is on the target; whatever is
// not a directory, devices included, counts as a file.
api::status_t CExtDir::OpenKind(uint8_t encoding, const void* name, uint64_t length, int wanted, CFSObject** out) {
    if (!out) return api::ERR_INVALIDARG;
    *out = nullptr;
    uint32_t ino = 0;
    e2fs_inode_ref held{m_ref.volume, nullptr, 0};
    if (api::status_t st = LookupChild(encoding, name, length, &ino, &held, true)) return st;
    const bool directory = (InodeMode(held.entry->inode) & kModeType) == kModeDir;
    (void)m_ref.volume->icache->release(held.ino);
    if ((wanted == FS_KIND_DIR && !directory) || (wanted == FS_KIND_FILE && directory)) return api::ERR_WRONGKIND;
    return OpenChild(ino, encoding, name, length, directory, out);
}

api::status_t CExtDir::Open(uint8_t encoding, const void* name, uint64_t length, CFSObject** out) {
    return OpenKind(encoding, name, length, 0, out);
}

api::status_t CExtDir::OpenDir(uint8_t encoding, const void* name, uint64_t length, CDir** out) {
    CFSObject* o = nullptr;
    const api::status_t st = OpenKind(encoding, name, length, FS_KIND_DIR, out ? &o : nullptr);
    if (out) *out = static_cast<CDir*>(o);
    return st;
}

api::status_t CExtDir::OpenFile(uint8_t encoding, const void* name, uint64_t length, CFile** out) {
    CFSObject* o = nullptr;
    const api::status_t st = OpenKind(encoding, name, length, FS_KIND_FILE, out ? &o : nullptr);
    if (out) *out = static_cast<CFile*>(o);
    return st;
}

api::status_t CExtDir::GetObjectInfo(uint8_t encoding, const void* name, uint64_t length, FSObjectInfo* info) {
    uint32_t ino = 0;
    if (api::status_t st = LookupChild(encoding, name, length, &ino, nullptr, true)) return st;
    return m_fs->FillObjectInfo(ino, info, encoding, name, length);
}

api::status_t CExtDir::SetObjectInfo(uint8_t encoding, const void* name, uint64_t length, const FSObjectInfo* info,
                                     uint32_t present) {
    uint32_t ino = 0;
    if (api::status_t st = LookupChild(encoding, name, length, &ino, nullptr, true)) return st;
    return m_fs->SetInodeInfo(ino, info, present);
}

// Tests a symbolic link without opening it. The look-up must not follow links, or the link itself
// could not be seen. Something other than a link gives ERR_NOFILEEXISTS, and for a link the status
// tells whether its target can be reached; the target's number is dropped.
api::status_t CExtDir::GetLinkInfo(uint8_t encoding, const void* name, uint64_t length) {
    uint32_t ino = 0;
    e2fs_inode_ref held{m_ref.volume, nullptr, 0};
    if (api::status_t st = LookupChild(encoding, name, length, &ino, &held, false)) return st;
    const bool link = (InodeMode(held.entry->inode) & kModeType) == kModeLink;
    (void)m_ref.volume->icache->release(held.ino);
    if (!link) return api::ERR_NOFILEEXISTS;
    uint32_t target = 0;
    return ExtErrorToStatus(e2fs_follow_symlink(m_ref.volume, kRootInode, m_inode, ino, &target));
}

// Adds an entry and, if the directory is full, grows it and tries once more. It leaves the link
// count alone: CreateObject and CreateLink set it afterwards, while Rename needs no change because
// it takes the old entry away.
api::status_t CExtDir::LinkName(const char* name, uint32_t length, uint32_t ino, uint32_t type) {
    e2fs_volume* v = m_ref.volume;
    e2fs_code rc = e2fs_link(v, &m_ref, name, length, ino, type);
    if (rc == E2FS_DIR_NO_SPACE) {
        rc = e2fs_expand_dir(v, &m_ref);
        if (!rc) rc = e2fs_link(v, &m_ref, name, length, ino, type);
    }
    return ExtErrorToStatus(rc);
}

// The steps run from those that change nothing to those that do: argument checks, a test that the
// name is free, the choice of an inode, the directory entry, and then the contents that depend on
// the kind. data is the target of a symbolic link and is not used for other kinds.
api::status_t CExtDir::CreateObject(uint8_t encoding, const void* name, uint64_t length, uint16_t mode, uint32_t owner,
                                    uint32_t group, const void* data, uint64_t dataLength, CFSObject** out) {
    api::ILog* log = m_fs->GetLog();
    if (out) *out = nullptr;
    if (!length) return api::ERR_NAMETOOLONG;
    if (owner > 255 || group > 255) return API_ERR(log, api::ERR_INVALIDARG);
    if (m_fs->ReadOnly()) return API_ERR(log, api::ERR_WRITEPROTECTED);
    uint32_t existing = 0;
    api::status_t st = LookupChild(encoding, name, length, &existing, nullptr, false);
    if (!st) return api::ERR_ALREADYEXISTS;
    // Not found is the one good outcome here; another failure is handed back, since the name may
    // exist after all.
    if (st != api::ERR_NOFILEEXISTS) return st;
    const bool directory = (mode & kModeType) == kModeDir;
    const uint32_t type = EntryType(mode);
    if (!type) return API_ERR(log, api::ERR_INVALIDARG);
    if ((mode & kModeType) == kModeLink && (!data || dataLength > 0xFFFFFFFFull))
        return API_ERR(log, api::ERR_INVALIDARG);
    char utf8[kMaxUtf8Name + 1];
    uint64_t n = 0;
    if ((st = ToUtf8(encoding, name, length, utf8, &n))) return st;
    e2fs_volume* v = m_ref.volume;
    m_fs->RefreshTime();
    // The umask clears permission bits and leaves the file type alone: 0666 with a umask of 022
    // gives 0644.
    const uint16_t finalMode = uint16_t(mode & ~(v->umask & 0777));
    uint32_t ino = 0;
    if (e2fs_code rc = e2fs_new_inode(v, m_inode, finalMode, nullptr, &ino)) return API_ERR(log, ExtErrorToStatus(rc));
    e2fs_icache_entry* entry = v->icache->create(ino);
    if (!entry) return API_ERR(log, api::ERR_NOMEMORY);
    uint8_t* inode = entry->inode;
    ExtPut<uint16_t>(inode, EXT_I_UID, uint16_t(owner));
    ExtPut<uint16_t>(inode, EXT_I_GID, uint16_t(group));
    ExtPut<uint16_t>(inode, EXT_I_MODE, finalMode);
    if (directory) {
        st = ExtErrorToStatus(e2fs_mkdir(v, &m_ref, ino, utf8, uint32_t(n)));
        if (st == api::ERR_FS_NOCLUSTERS) {
            // A full directory is grown once, then the make repeated.
            if (!e2fs_expand_dir(v, &m_ref)) st = ExtErrorToStatus(e2fs_mkdir(v, &m_ref, ino, utf8, uint32_t(n)));
        }
    } else {
        st = LinkName(utf8, uint32_t(n), ino, type);
    }
    if (!st && directory) {
        // The make sets the mode; owner and group are the caller's.
        ExtPut<uint16_t>(inode, EXT_I_UID, uint16_t(owner));
        ExtPut<uint16_t>(inode, EXT_I_GID, uint16_t(group));
    }
    if (st) {
        // Nothing of the new inode reaches the disk.
        entry->dirty = 0;
        entry->had_links = 0;
        (void)v->icache->release(ino);
        return API_ERR(log, st);
    }
    if (!directory) {
        // The number chosen by e2fs_new_inode is marked as used here, after the entry is in place;
        // false says it is no directory. Directories do not pass here, as e2fs_mkdir was given
        // their number.
        ext2fs_inode_alloc_stats2(v, ino, 1, false);
        ExtPut<uint16_t>(inode, EXT_I_LINKS_COUNT, 1);
        // With the extents feature a regular file starts with an empty extent tree in its block
        // area. The room for 4 comes from 60 bytes less a 12-byte header, divided by 12 bytes an
        // entry.
        if ((mode & kModeType) == kModeFile && (sb_incompat(v) & EXT_INCOMPAT_EXTENTS)) {
            ExtPut<uint32_t>(inode, EXT_I_FLAGS, ExtGet<uint32_t>(inode, EXT_I_FLAGS) | kExtentsFlag);
            uint8_t* h = inode + EXT_I_BLOCK;
            std::memset(h, 0, EXT_I_BLOCK_SIZE);
            ExtPut<uint16_t>(h, 0, 0xF30A); // magic
            ExtPut<uint16_t>(h, 2, 0);      // entries
            ExtPut<uint16_t>(h, 4, 4);      // room in the inode
            ExtPut<uint16_t>(h, 6, 0);      // depth
        }
        if ((mode & kModeType) == kModeLink) {
            ExtPut<uint32_t>(inode, EXT_I_SIZE_LO, uint32_t(dataLength));
            if (dataLength <= kFastLinkMax) {
                std::memcpy(inode + EXT_I_BLOCK, data, dataLength);
            } else {
                e2fs_file* f = nullptr;
                // The size goes back to 0 for the write and is set to the target's length after
                // it, so the file layer does not start from a length with no blocks behind it.
                ExtPut<uint32_t>(inode, EXT_I_SIZE_LO, 0);
                e2fs_code rc = e2fs_file_open(v, ino, nullptr, E2FS_FILE_WRITE, &f);
                uint64_t written = 0;
                if (!rc) rc = e2fs_file_write(f, data, dataLength, &written);
                if (!rc && written != dataLength) rc = E2FS_BLOCK_ALLOC_FAIL;
                if (!rc) rc = e2fs_file_set_size(f, dataLength, false);
                if (f) {
                    // The close runs after a failure as well, and its own error counts just when
                    // there was none before.
                    const e2fs_code closed = e2fs_file_close(f);
                    if (!rc) rc = closed;
                }
                if (rc) st = ExtErrorToStatus(rc);
            }
        }
    }
    entry->dirty = 1;
    const e2fs_code released = v->icache->release(ino);
    if (!st && released) st = ExtErrorToStatus(released);
    if (st) return API_ERR(log, st);
    if (!out) return api::OK;
    return OpenChild(ino, encoding, name, length, directory, out);
}

// Creates a device, link or other special object with owner and group 0. The object is opened even
// if the caller wants none, because its id is needed for the device number, and is then closed at
// the end. A missing link target becomes length 0, and CreateObject refuses a link without data.
api::status_t CExtDir::CreateSpecial(uint8_t encoding, const void* name, uint64_t length, uint16_t mode,
                                     uint32_t device, const char* linkTarget, CFSObject** out) {
    const uint64_t targetLength = linkTarget ? std::strlen(linkTarget) : 0;
    CFSObject* created = nullptr;
    api::status_t st = CreateObject(encoding, name, length, mode, 0, 0, linkTarget, targetLength, &created);
    if (st) return st;
    const uint16_t type = mode & kModeType;
    if ((type == kModeChar || type == kModeBlock) && device) {
        FSObjectInfo info{};
        info.mode = mode;
        info.device = device;
        st = m_fs->SetInodeInfo(uint32_t(created->GetId()), &info, FS_SET_OWNER);
    }
    if (out) *out = created;
    else (void)CloseObject(created);
    return st;
}

// A directory or regular file with 0666 less the umask (the library's make
// gives directories their own mode).
template <class T>
static api::status_t CreatePlain(CExtDir* dir, uint16_t type, uint8_t encoding, const void* name, uint64_t length,
                                 T** out) {
    CFSObject* o = nullptr;
    const uint16_t mode = uint16_t(type | (0666 & ~dir->Ref()->volume->umask));
    const api::status_t st = dir->CreateObject(encoding, name, length, mode, 0, 0, nullptr, 0, out ? &o : nullptr);
    if (out) *out = static_cast<T*>(o);
    return st;
}

api::status_t CExtDir::CreateDir(uint8_t encoding, const void* name, uint64_t length, CDir** out) {
    return CreatePlain(this, kModeDir, encoding, name, length, out);
}

api::status_t CExtDir::CreateFile(uint8_t encoding, const void* name, uint64_t length, CFile** out) {
    return CreatePlain(this, kModeFile, encoding, name, length, out);
}

api::status_t CExtDir::CreateSymlink(uint8_t encoding, const void* name, uint64_t length, const char* target,
                                     uint64_t targetLength, uint64_t* id) {
    CFSObject* o = nullptr;
    // 0xA1ED is the link type 0xA000 with permissions 0755, less the umask in CreateObject. The
    // object is opened just to learn its id, so none is opened if the caller does not ask for it.
    api::status_t st = CreateObject(encoding, name, length, 0xA1ED, 0, 0, target, targetLength, id ? &o : nullptr);
    if (st || !id) return st;
    *id = o->GetId();
    (void)CloseObject(o);
    return api::OK;
}

// Gives an existing inode a further name. The entry is made first and the count raised after it,
// so a failed LinkName leaves the count as it was. The flush follows at once, and its error is the
// caller's status.
api::status_t CExtDir::CreateLink(CFSObject* existing, uint8_t encoding, const void* name, uint64_t length) {
    api::ILog* log = m_fs->GetLog();
    if (!existing) return API_ERR(log, api::ERR_INVALIDARG);
    if (m_fs->ReadOnly()) return API_ERR(log, api::ERR_WRITEPROTECTED);
    uint32_t found = 0;
    api::status_t st = LookupChild(encoding, name, length, &found, nullptr, false);
    if (!st) return api::ERR_ALREADYEXISTS;
    if (st != api::ERR_NOFILEEXISTS) return st;
    char utf8[kMaxUtf8Name + 1];
    uint64_t n = 0;
    if ((st = ToUtf8(encoding, name, length, utf8, &n))) return st;
    const uint32_t ino = uint32_t(existing->GetId());
    HeldInode target(m_ref.volume, ino);
    if (!target.ref.entry) return API_ERR(log, api::ERR_NOMEMORY);
    const uint16_t type = InodeMode(target.ref.entry->inode) & kModeType;
    if (type != kModeFile && type != kModeChar && type != kModeBlock) return API_ERR(log, api::ERR_NOTSUPPORTED);
    m_fs->RefreshTime();
    if ((st = LinkName(utf8, uint32_t(n), ino, EntryType(type)))) return API_ERR(log, st);
    AddLinks(target.ref.entry->inode, 1);
    target.ref.entry->dirty = 1;
    return ExtErrorToStatus(m_ref.volume->icache->flush(ino));
}

// Removes a name and, with the last one, the inode. The look-up does not follow links, so a
// symbolic link goes and its target stays. The emptiness test and the name conversion come before
// the entry is removed, so their failure changes nothing.
api::status_t CExtDir::Unlink(uint8_t encoding, const void* name, uint64_t length, CFSObject* open) {
    api::ILog* log = m_fs->GetLog();
    if (m_fs->ReadOnly()) return API_ERR(log, api::ERR_WRITEPROTECTED);
    e2fs_volume* v = m_ref.volume;
    uint32_t ino = 0;
    e2fs_inode_ref held{v, nullptr, 0};
    if (api::status_t st = LookupChild(encoding, name, length, &ino, &held, false)) return st;
    HeldInode child(held); // the last release frees an inode without links
    // "." leads to this directory and is refused here. ".." leads to the parent, which fails the
    // emptiness test because it contains this directory.
    if (ino == kRootInode || ino == m_inode) return api::ERR_NOFILEEXISTS;
    uint8_t* inode = held.entry->inode;
    const bool directory = (InodeMode(inode) & kModeType) == kModeDir;
    if (directory) {
        EmptyCheck check{false};
        if (e2fs_code rc = e2fs_walk_dir(v, &child.ref, 0, nullptr, CheckEmpty, &check))
            return API_ERR(log, ExtErrorToStatus(rc));
        if (check.other) return api::ERR_DIRNOTEMPTY;
    }
    char utf8[kMaxUtf8Name + 1];
    uint64_t n = 0;
    if (api::status_t st = ToUtf8(encoding, name, length, utf8, &n)) return st;
    m_fs->RefreshTime();
    if (e2fs_code rc = e2fs_unlink(v, &m_ref, utf8, uint32_t(n), ino)) return API_ERR(log, ExtErrorToStatus(rc));
    // An empty directory has two links, its entry and its own ".", and both go at once. For a file
    // one name goes: 3 links become 2 and the inode stays.
    if (directory) ExtPut<uint16_t>(inode, EXT_I_LINKS_COUNT, 0);
    else AddLinks(inode, -1);
    if (ExtGet<uint16_t>(inode, EXT_I_LINKS_COUNT) == 0) {
        // With no links left the inode gets its deletion time, and an open object is detached from
        // its parent. If other names remain, open is left as it is.
        ExtPut<uint32_t>(inode, EXT_I_DTIME, uint32_t(v->fixed_time));
        if (open) open->MoveTo(nullptr);
    }
    held.entry->dirty = 1;
    if (directory) {
        // The ".." of the removed directory counted as a link to this one.
        AddLinks(m_ref.entry->inode, -1);
        m_ref.entry->dirty = 1;
        if (e2fs_code rc = v->icache->flush(m_inode)) return API_ERR(log, ExtErrorToStatus(rc));
    }
    return api::OK;
}

// Moves an entry within the directory or, with newParent, to another one. The new name is entered
// before the old is removed, so the inode is not left without a name between the two, and if the
// removal fails the new entry is taken out again. One entry comes and one goes, so the inode's
// link count stays the same.
api::status_t CExtDir::Rename(uint8_t encoding, const void* oldName, uint64_t oldLength, CFSObject* open,
                              CDir* newParent, const void* newName, uint64_t newLength) {
    api::ILog* log = m_fs->GetLog();
    if (m_fs->ReadOnly()) return API_ERR(log, api::ERR_WRITEPROTECTED);
    CExtDir* target = newParent ? static_cast<CExtDir*>(newParent) : this;
    e2fs_volume* v = m_ref.volume;
    uint32_t ino = 0;
    api::status_t st = target->LookupChild(encoding, newName, newLength, &ino, nullptr, false);
    if (!st) return api::ERR_ALREADYEXISTS;
    if (st != api::ERR_NOFILEEXISTS) return st;
    e2fs_inode_ref held{v, nullptr, 0};
    if ((st = LookupChild(encoding, oldName, oldLength, &ino, &held, false))) return st;
    HeldInode child(held);
    const uint16_t mode = InodeMode(held.entry->inode);
    const uint32_t type = EntryType(mode);
    if (!type) return API_ERR(log, api::ERR_INVALIDARG);
    const bool directory = type == 2;
    const bool moved = target->m_inode != m_inode;
    if (directory && moved) {
        // A directory never goes below itself: walk up from the target.
        uint32_t cur = target->m_inode;
        // Moving /a into /a/b/c starts at c, goes to b and then finds a, which is refused. The
        // walk ends at the root or at a directory that is its own parent; the depth limit catches
        // ".." entries that form a loop.
        for (uint32_t depth = 0; cur != kRootInode; ++depth) {
            if (cur == ino) return API_ERR(log, api::ERR_INVALIDARG);
            if (depth > 65536) return API_ERR(log, api::ERR_INCONSISTENT);
            HeldInode up(v, cur);
            if (!up.ref.entry) return API_ERR(log, api::ERR_NOMEMORY);
            uint32_t parent = 0;
            if (e2fs_code rc = e2fs_lookup(v, &up.ref, "..", 2, nullptr, &parent))
                return API_ERR(log, ExtErrorToStatus(rc));
            if (parent == cur) break;
            cur = parent;
        }
    }
    char oldUtf8[kMaxUtf8Name + 1], newUtf8[kMaxUtf8Name + 1];
    uint64_t on = 0, nn = 0;
    // Both names are converted before an entry is changed, so a bad name leaves both directories
    // with the entries they had.
    if ((st = ToUtf8(encoding, oldName, oldLength, oldUtf8, &on))) return st;
    if ((st = ToUtf8(encoding, newName, newLength, newUtf8, &nn))) return st;
    m_fs->RefreshTime();
    if ((st = target->LinkName(newUtf8, uint32_t(nn), ino, type))) return API_ERR(log, st);
    if (e2fs_code rc = e2fs_unlink(v, &m_ref, oldUtf8, uint32_t(on), ino)) {
        (void)e2fs_unlink(v, &target->m_ref, newUtf8, uint32_t(nn), ino);
        return API_ERR(log, ExtErrorToStatus(rc));
    }
    // A moved directory also has to point to its new parent. Its ".." is a link to the parent, so
    // the count of the old one falls, say from 4 to 3, and that of the new one rises, say from 2
    // to 3. A rename in place, or of a file, needs none of this.
    if (directory && moved) {
        uint32_t newParentIno = target->m_inode;
        if (e2fs_code rc = e2fs_walk_dir(v, &child.ref, 0, nullptr, SetDotDot, &newParentIno))
            return API_ERR(log, ExtErrorToStatus(rc));
        AddLinks(m_ref.entry->inode, -1);
        AddLinks(target->m_ref.entry->inode, 1);
        m_ref.entry->dirty = 1;
        target->m_ref.entry->dirty = 1;
        e2fs_code rc = v->icache->flush(m_inode);
        if (!rc) rc = v->icache->flush(target->m_inode);
        if (rc) return API_ERR(log, ExtErrorToStatus(rc));
    }
    ExtPut<uint32_t>(held.entry->inode, EXT_I_CTIME, uint32_t(v->fixed_time));
    held.entry->dirty = 1;
    if (open) {
        // The open object follows its entry.
        open->MoveTo(target);
        (void)open->SetLongName(encoding, newName, newLength);
    }
    return api::OK;
}

} // namespace VORN::ExtFS
