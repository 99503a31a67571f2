// The ReFS v3 dump hook: the volume mounted with a cluster map attached,
// so every metadata read marks its clusters.
#include "fslib/refsdump.h"
#include "api/status_fs.h"
#include "fslib/refsvolume.h"

namespace VORN {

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
        // Read-only, the root directory not opened: the volume is dumped
        // through the rows of its tables.
        st = volume->MountStore(device, true);
        if (st == api::OK) st = volume->ReadStoreRows();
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
