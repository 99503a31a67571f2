// Opening unix-family objects by id.
#include <cstring>
#include "api/trace.h"
#include "fslib/unixdir.h"
#include "fslib/unixfile.h"
#include "fslib/unixfs.h"
#include "unixbind.h"

namespace VORN {

api::status_t CUnixFileSystem::FollowLinkById(uint64_t* id, uint16_t* mode, CUnixInode** inode) {
    CUnixInode* link = *inode;
    const uint64_t size = link->GetSize();
    if (size == ~0ull) return API_ERR(m_log, api::ERR_NOMEMORY);
    auto* target = static_cast<char*>(m_memMgr->Alloc(size + 1, 0));
    if (!target) return API_ERR(m_log, api::ERR_NOMEMORY);
    // Only the size's bytes are asked for, and the terminator goes after the
    // last byte delivered: asking for one more would let an inode that
    // delivers exactly the size lose the target's last character.
    uint64_t done = 0;
    api::status_t st = size ? link->ReadWrite(0, &done, target, size, false, 0) : api::OK;
    if (st) {
        m_memMgr->Free(target);
        return API_ERR(m_log, st);
    }
    if (done > size) done = size;
    target[done] = 0;
    if (done == 0 || target[0] != '/') { // a relative target is not followed
        m_memMgr->Free(target);
        return api::OK;
    }
    auto* root = static_cast<CUnixDir*>(m_root);
    auto* record = static_cast<FSObjectInfo*>(m_memMgr->Alloc(sizeof(FSObjectInfo), api::MEM_ZERO));
    CUnixDir* first = nullptr;
    CUnixDir* last = nullptr;
    if (!root)
        st = api::ERR_NOROOTDIR;
    else if (!record)
        st = api::ERR_NOMEMORY;
    else if ((st = root->ResolvePath(target, done, record, &first, &last)) == api::OK &&
             (record->mode & UNIX_MODE_TYPE) == UNIX_MODE_SYMLINK)
        st = last->FollowLinks(record);
    CUnixInode* resolved = nullptr;
    // The inode handed back is the resolved object's, with its own reference.
    if (st == api::OK) st = m_superBlock->GetInode(record->id, false, &resolved);
    if (st == api::OK) {
        *id = record->id;
        *mode = resolved->GetMode();
        link->Release();
        *inode = resolved;
    }
    if (first) (void)first->Flush(1);
    if (record) m_memMgr->Free(record);
    m_memMgr->Free(target);
    return st ? API_ERR(m_log, st) : api::OK;
}

api::status_t CUnixFileSystem::OpenObjectById(uint64_t* id, uint32_t follow, uint16_t* mode, CFSObject** out) {
    if (!out || !id) return API_ERR(m_log, api::ERR_INVALIDARG);
    *out = nullptr;
    auto* root = static_cast<CUnixDir*>(m_root);
    if (!root) return API_ERR(m_log, api::ERR_NOROOTDIR);
    uint16_t localMode = 0;
    if (!mode) mode = &localMode;
    CUnixInode* inode = nullptr;
    if (api::status_t st = OpenById(id, follow, mode, &inode)) return st;
    // Objects opened by id hang under the root: the volume closes them at
    // the latest when it goes, and control calls accept them as open.
    if ((*mode & UNIX_MODE_TYPE) == UNIX_MODE_DIR) {
        CUnixDir* dir = root->CreateDirObject();
        if (api::status_t st = BindObject(dir, *id, root, inode, api::ENC_UTF8, "", 0, m_log)) return st;
        *out = dir;
    } else {
        CUnixFile* file = root->CreateFileObject();
        if (api::status_t st = BindObject(file, *id, root, inode, api::ENC_UTF8, "", 0, m_log)) return st;
        *out = file;
    }
    return api::OK;
}

} // namespace VORN
