// An ext volume mounted over the fuzzer's bytes, taken as the head of a
// device of the given size whose rest reads as zeros. Writes stay in memory.
#pragma once
#include <cstring>
#include <vector>
#include "core/memmgr.h"
#include "core/strings.h"
#include "core/timemgr.h"
#include "fslib/extfs2.h"
#include "fuzz_disk.h"

namespace fuzzfs {

inline std::vector<uint8_t> DeviceHead(const uint8_t* data, size_t size, size_t deviceSize) {
    std::vector<uint8_t> image(deviceSize, 0);
    std::memcpy(image.data(), data, size < deviceSize ? size : deviceSize);
    return image;
}

class ExtMount {
public:
    ExtMount(const std::vector<uint8_t>& image, uint64_t options) : dev(image.data(), image.size()) {
        fs = VORN::CreateExtFsFileSystem(&mm, &sm, &time, nullptr);
        if (!fs) return;
        api::IDeviceRWBlock* list[1] = {&dev};
        uint64_t info = 0;
        mounted = fs->Init(list, 1, options | VORN::UNIX_MOUNT_SHORT_DEVICE, &info) == api::OK;
    }
    ~ExtMount() {
        if (fs) fs->Destroy();
    }
    ExtMount(const ExtMount&) = delete;
    ExtMount& operator=(const ExtMount&) = delete;

    VORN::ExtFS2::CExtFsFileSystem* Volume() const { return static_cast<VORN::ExtFS2::CExtFsFileSystem*>(fs); }

    core::TMemMgr mm{nullptr, 0};
    core::StringManager sm{&mm, nullptr};
    core::TimeManager time;
    FuzzDisk dev;
    VORN::CFileSystem* fs = nullptr;
    bool mounted = false;
};

} // namespace fuzzfs
