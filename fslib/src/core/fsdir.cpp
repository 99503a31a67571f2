/*
 * Answers for a directory that brings no behaviour of its own: most operations return
 * ERR_NOTSUPPORTED without looking at their arguments. Closing a child means flushing it, and the
 * child's status is passed back. The one real algorithm counts entries, and it rests on
 * OpenEnumerator and FindNext, so it works only where those can list the directory.
 */
#include <cstring>
#include "fslib/fsobject.h"
#include "fsname.h"

namespace VORN {

CDir::~CDir() { DetachChildren(); }

api::status_t CDir::Open(uint8_t, const void*, uint64_t, CFSObject**) { return api::ERR_NOTSUPPORTED; }

api::status_t CDir::CreateSpecial(uint8_t, const void*, uint64_t, uint16_t, uint32_t, const char*, CFSObject**) {
    return api::ERR_NOTSUPPORTED;
}

api::status_t CDir::CreateDir(uint8_t, const void*, uint64_t, CDir**) { return api::ERR_NOTSUPPORTED; }

api::status_t CDir::OpenDir(uint8_t, const void*, uint64_t, CDir**) { return api::ERR_NOTSUPPORTED; }

// The child is flushed but neither destroyed nor unlinked here, so a failed flush leaves it with
// the caller.
api::status_t CDir::CloseDir(CDir* child) {
    if (!child) return api::ERR_INVALIDARG;
    return child->Flush(1);
}

api::status_t CDir::CreateFile(uint8_t, const void*, uint64_t, CFile**) { return api::ERR_NOTSUPPORTED; }

api::status_t CDir::OpenFile(uint8_t, const void*, uint64_t, CFile**) { return api::ERR_NOTSUPPORTED; }

api::status_t CDir::CloseFile(CFile* child) {
    if (!child) return api::ERR_INVALIDARG;
    return child->Flush(1);
}

api::status_t CDir::SetObjectInfo(uint8_t, const void*, uint64_t, const FSObjectInfo*, uint32_t) {
    return api::ERR_NOTSUPPORTED;
}

api::status_t CDir::GetIdByName(uint8_t, const void*, uint64_t, uint64_t*, uint32_t) {
    return api::ERR_NOTSUPPORTED;
}

api::status_t CDir::CreateSymlink(uint8_t, const void*, uint64_t, const char*, uint64_t, uint64_t*) {
    return api::ERR_NOTSUPPORTED;
}

api::status_t CDir::ReadLinkByName(uint8_t, const void*, uint64_t, void*, uint64_t, uint64_t*) {
    return api::ERR_NOTSUPPORTED;
}

api::status_t CDir::GetLinkInfo(uint8_t, const void*, uint64_t) { return api::ERR_NOTSUPPORTED; }

api::status_t CDir::CreateLink(CFSObject*, uint8_t, const void*, uint64_t) { return api::ERR_NOTSUPPORTED; }

uint64_t CDir::QueryState() { return 0; }

// Counts in one walk, leaving out dot names. Any of the three outputs may be null. If the walk
// fails, the counts stay unwritten, though *empty may already have been set.
api::status_t CDir::GetSubDirAndFilesCount(uint8_t* empty, uint64_t* dirCount, uint64_t* fileCount) {
    auto* info = static_cast<FSObjectInfo*>(m_memMgr->Alloc(sizeof(FSObjectInfo), 0));
    if (!info) return api::ERR_NOMEMORY;
    CEntryNumerator* e = nullptr;
    if (api::status_t st = OpenEnumerator(&e, 0)) {
        m_memMgr->Free(info);
        return st;
    }
    if (empty) *empty = 1;
    uint64_t dirs = 0, files = 0;
    api::status_t end = api::OK;
    for (;;) {
        std::memset(info, 0, sizeof(*info));
        // An open that succeeds without giving an enumerator is treated as an empty listing.
        end = e ? FindNext(e, info) : api::ERR_NOFILEEXISTS;
        if (end) break;
        const uint32_t unit = FsNameUnitSize(info->longNameEncoding);
        if (unit == 0) {
            end = api::ERR_INVALIDARG;
            break;
        }
        if (fsname::IsDotName(unit, info->longName, info->longNameLength)) continue;
        if (empty) *empty = 0;
        // With no counts wanted, the first real entry settles the question and the walk can stop.
        if (!dirCount && !fileCount) {
            end = api::OK;
            break;
        }
        if (info->attributes & FS_ATTR_DIRECTORY)
            ++dirs;
        else
            ++files;
    }
    if (e) e->Destroy();
    m_memMgr->Free(info);
    // ERR_NOFILEEXISTS is the normal end of a listing, so it turns into OK below.
    if (end != api::OK && end != api::ERR_NOFILEEXISTS) return end;
    if (dirCount) *dirCount = dirs;
    if (fileCount) *fileCount = files;
    return api::OK;
}

} // namespace VORN
