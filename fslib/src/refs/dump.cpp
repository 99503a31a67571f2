// The ReFS v3 dump hook: the volume mounted with a cluster map attached,
// so every metadata read marks its clusters: the boot sector, the rows of
// the system tables, then a walk of the directory tree that opens every
// directory and file and maps each file's data, so that directory,
// attribute and extent tables are read too.
#include "fslib/refsdump.h"
#include "api/status_fs.h"
#include "fslib/refsfileobj.h"
#include "fslib/refsstatus.h"
#include "fslib/refstreewalk.h"
#include "fslib/refsvolume.h"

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

// The directory tree as its links reach it. A new volume has no root yet:
// nothing to walk.
api::status_t WalkTree(CFileSystemRefs* volume, api::IMemoryManager* mm) {
    const api::status_t st = volume->OpenObjects();
    if (st == api::ERR_NOROOTDIR) return api::OK;
    if (st) return st;
    FsTreeCounts counts;
    return RefsWalkVolumeTree(volume, mm, nullptr, &counts, MapWholeFile, nullptr, nullptr);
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
