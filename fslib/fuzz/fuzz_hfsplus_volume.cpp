// Whole HFS+ volumes from untrusted bytes: mount (header, journal, trees,
// bitmap, bad blocks), report the volume, take and free a run, flush, close.
#include <cstdint>
#include "core/memmgr.h"
#include "fslib/hfs.h"
#include "fuzz_disk.h"
#include "fuzz_hfs.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (!fuzzfs::HfsInputFits(data, size)) return 0;
    fuzzfs::FuzzDisk disk(data, size);
    core::TMemMgr mm(nullptr, 0);
    auto* fs = static_cast<VORN::CFileSystemHfs*>(VORN::CreateHfsFileSystem(&mm, nullptr, nullptr, nullptr));
    if (!fs) return 0;
    api::IDeviceRWBlock* devs[1] = {&disk};
    const uint64_t flags = (size & 1) ? VORN::HFS_MOUNT_JOURNAL : 0;
    if (fs->Init(devs, 1, flags, nullptr) == api::OK) {
        uint64_t free = 0, total = 0;
        uint8_t serial[8];
        (void)fs->GetVolumeInfo(&free, &total, nullptr, serial, sizeof(serial), nullptr, 0, nullptr, 0, nullptr,
                                nullptr);
        (void)fs->GetFsName();
        uint32_t start = 0, length = 0;
        if (!fs->IsReadOnly() && fs->Allocator()->AllocateRun(0, 3, &start, &length, 0) == api::OK)
            fs->Bitmap()->MarkFree(start, length);
        (void)fs->Flush(0);
    }
    fs->Destroy();
    return 0;
}
