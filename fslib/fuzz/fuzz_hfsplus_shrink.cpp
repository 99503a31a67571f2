// The HFS+ shrink's query and request-less shrink (the free tail only) on
// untrusted volumes: every answer a status, the volume still closes.
#include <cstdint>
#include "core/memmgr.h"
#include "fslib/hfs.h"
#include "fslib/hfshrink.h"
#include "fuzz_disk.h"
#include "fuzz_hfs.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (!fuzzfs::HfsInputFits(data, size)) return 0;
    fuzzfs::FuzzDisk disk(data, size);
    core::TMemMgr mm(nullptr, 0);
    auto* fs = static_cast<VORN::CFileSystemHfs*>(VORN::CreateHfsFileSystem(&mm, nullptr, nullptr, nullptr));
    if (!fs) return 0;
    api::IDeviceRWBlock* devs[1] = {&disk};
    if (fs->Init(devs, 1, (size & 1) ? VORN::HFS_MOUNT_JOURNAL : 0, nullptr) == api::OK) {
        uint64_t options = size & 3, bytes = 0;
        (void)fs->IoControl(VORN::FSCTL_SHRINK_QUERY, &options, sizeof options, &bytes, sizeof bytes, nullptr);
        (void)fs->IoControl(VORN::FSCTL_SHRINK, nullptr, 0, nullptr, 0, nullptr);
    }
    fs->Destroy();
    return 0;
}
