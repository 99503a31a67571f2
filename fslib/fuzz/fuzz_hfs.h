// Which fuzz inputs are worth mounting as HFS+ volumes.
#pragma once
#include <cstddef>
#include <cstdint>
#include "core/memmgr.h"
#include "core/strings.h"
#include "fslib/hfs.h"
#include "fslib/hfsformat.h"
#include "fuzz_disk.h"

namespace fuzzfs {

// Big enough for the header, small enough to fuzz fast, and a bitmap (sized
// by the header) that stays within the fuzzer's memory.
inline bool HfsInputFits(const uint8_t* data, size_t size) {
    if (size < 2048 || size > (4u << 20)) return false;
    VORN::HfsVolumeHeader vh;
    VORN::SwapVolumeHeader(&vh, data + 1024);
    return vh.totalBlocks <= (1u << 24);
}

// The volume of an input mounted with its own memory and string managers;
// mounted tells whether it came up with a root.
struct HfsFuzzVolume {
    HfsFuzzVolume(const uint8_t* data, size_t size) : disk(data, size) {
        fs = static_cast<VORN::CFileSystemHfs*>(VORN::CreateHfsFileSystem(&mm, &sm, nullptr, nullptr));
        api::IDeviceRWBlock* devs[1] = {&disk};
        mounted = fs && fs->Init(devs, 1, 0, nullptr) == api::OK && fs->GetRoot();
    }
    ~HfsFuzzVolume() {
        if (fs) fs->Destroy();
    }
    HfsFuzzVolume(const HfsFuzzVolume&) = delete;
    HfsFuzzVolume& operator=(const HfsFuzzVolume&) = delete;

    FuzzDisk disk;
    core::TMemMgr mm{nullptr, 0};
    core::StringManager sm{&mm, nullptr};
    VORN::CFileSystemHfs* fs = nullptr;
    bool mounted = false;
};

} // namespace fuzzfs
