// Binding a new directory or file object to an id and an inode, shared by
// the directory's open path and opening by id.
#pragma once
#include "api/trace.h"
#include "fslib/unixinode.h"

namespace VORN {

// object null (no memory) releases the inode; a failed bind destroys the
// object, which gives the inode back with it.
template <class T>
api::status_t BindObject(T* object, uint64_t id, CDir* parent, CUnixInode* inode, uint8_t encoding, const void* name,
                         uint32_t length, api::ILog* log) {
    if (!object) {
        if (inode) inode->Release();
        return API_ERR(log, api::ERR_NOMEMORY);
    }
    if (api::status_t st = object->Init(id, parent, inode, encoding, name, length)) {
        object->Destroy();
        return API_ERR(log, st);
    }
    return api::OK;
}

} // namespace VORN
