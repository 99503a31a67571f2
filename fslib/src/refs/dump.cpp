// The ReFS v3 dump hook: the volume mounted with a cluster map attached,
// so every metadata read marks its clusters: the boot sector, the rows of
// the system tables, then a walk of the directory tree that opens every
// directory and file and maps each file's data, so that directory,
// attribute and extent tables are read too.
#include "fslib/refsdump.h"
#include "api/status_fs.h"
#include "fslib/refsfileobj.h"
#include "fslib/refsobject.h"
#include "fslib/refsstatus.h"
#include "fslib/refsvolume.h"
#include "fslib/treecheck.h"

namespace VORN {

namespace {

// A file's whole allocation mapped run by run: the map reads every node of
// its extent table that holds a row below the allocated size.
api::status_t MapWholeFile(void*, CFile* file, const FSObjectInfo& info) {
    const uint64_t end = info.allocatedSize > info.dataSize ? info.allocatedSize : info.dataSize;
    for (uint64_t offset = 0; offset < end;) {
        const uint64_t length = end - offset;
        FsMapInfo map{};
        const api::status_t st = file->GetMap(&offset, &length, 0, &map);
        if (st == REFS_NO_STREAM) return api::OK;
        if (st) return st;
        // A map that does not move on would never end the walk. One that runs
        // past the end (a hole after the last run of a sparse file) ends it.
        if (!map.length) return REFS_DISK_CORRUPT;
        offset += map.length < length ? map.length : length;
    }
    return api::OK;
}

// The directory tree below the root, "$Orphan" (files unlinked while open,
// which the root's listing leaves out) and the volume's own directory,
// reached by its id only. A new volume has no root yet: nothing to walk.
api::status_t WalkTree(CFileSystemRefs* volume, api::IMemoryManager* mm) {
    api::status_t st = volume->OpenObjects();
    if (st == api::ERR_NOROOTDIR) return api::OK;
    if (st) return st;
    FsTreeCounts counts;
    st = FsCheckTree(volume->GetRoot(), mm, nullptr, &counts, MapWholeFile, nullptr);
    static const uint16_t kOrphan[7] = {'$', 'O', 'r', 'p', 'h', 'a', 'n'};
    CDir* orphans = nullptr;
    if (!st) {
        const api::status_t opened = volume->GetRoot()->OpenDir(api::ENC_UTF16, kOrphan, 7, &orphans);
        if (opened == api::OK && orphans) {
            st = FsCheckTree(orphans, mm, nullptr, &counts, MapWholeFile, nullptr);
            const api::status_t closed = volume->GetRoot()->CloseDir(orphans);
            if (!st) st = closed;
        } else if (opened != api::ERR_NOFILEEXISTS) {
            st = opened ? opened : api::ERR_INVALIDARG;
        }
    }
    if (st) return st;
    uint64_t id = RefsPackFileId(0, REFS_METADATA_DIRECTORY_ID);
    CFSObject* object = nullptr;
    const api::status_t opened = volume->OpenById(&id, 0, nullptr, &object);
    if (opened == api::ERR_NOFILEEXISTS) return api::OK;
    if (opened) return opened;
    if (!object) return api::ERR_INVALIDARG;
    st = object->GetKind() == FS_KIND_DIR ? FsCheckTree(static_cast<CDir*>(object), mm, nullptr, &counts, MapWholeFile,
                                                        nullptr)
                                          : REFS_DISK_CORRUPT;
    const api::status_t closed = object->Flush(1);
    return st ? st : closed;
}

} // namespace

api::status_t GetRefs3DumpBitmap(api::IMemoryManager* mm, api::IDeviceRWBlock* device, api::IMessage* sink,
                                 uint8_t** bitmap, uint64_t* clusters, uint32_t* shift, uint32_t* outside) {
    if (!mm || !device || !bitmap || !clusters || !shift || !outside) return api::ERR_INVALIDARG;
    *bitmap = nullptr;
    *clusters = 0;
    *shift = *outside = 0;
    auto* volume = CFileSystem::New<CFileSystemRefs>(mm, nullptr, nullptr, nullptr);
    if (!volume) return api::ERR_NOMEMORY;
    api::status_t st = volume->Attach(device);
    const uint64_t n = volume->ClusterCount();
    uint8_t* map = nullptr;
    if (st == api::OK && n > 0xFFFFFFFFull) {
        if (sink) sink->Print(1, "Volume is too big to dump it");
        st = api::ERR_USERBREAK;
    }
    if (st == api::OK) {
        map = static_cast<uint8_t*>(mm->Alloc((n + 7) / 8, api::MEM_ZERO));
        if (!map) st = api::ERR_NOMEMORY;
    }
    if (st == api::OK) {
        volume->AttachDumpMap(map, n);
        // Read-only: the volume is dumped through the rows of its tables,
        // then the directory tree.
        st = volume->MountStore(device, true);
        if (st == api::OK) st = volume->ReadStoreRows();
        if (st == api::OK) st = WalkTree(volume, mm);
    }
    if (st == api::OK) {
        *bitmap = map;
        *clusters = n;
        *shift = volume->ClusterShift();
        *outside = volume->OutsideReads();
    } else if (map) {
        mm->Free(map);
    }
    volume->AttachDumpMap(nullptr, 0);
    volume->Destroy();
    return st;
}

} // namespace VORN
