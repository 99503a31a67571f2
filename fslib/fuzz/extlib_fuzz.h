// The ext library's fuzz targets: the input is the head of a device (the
// rest reads as zeros) opened through rw_block on a writable handle; nothing
// leaves memory.
#pragma once
#include <cstdio>
#include <string>
#include "fslib/e2fs_volume.h"
#include "fuzz_disk.h"
#include "fuzz_ext.h"

namespace fuzzfs {

struct ExtLibHandle {
    explicit ExtLibHandle(const uint8_t* data, size_t size, size_t deviceSize)
        : image(DeviceHead(data, size, deviceSize)), dev(image.data(), image.size()) {
        char option[64];
        std::snprintf(option, sizeof option, "rw_block=0x%llx", (unsigned long long)reinterpret_cast<uintptr_t>(&dev));
        rc = VORN::E2fs::e2fs_open("", option, VORN::E2fs::E2FS_VOL_WRITABLE, 0, 0, &VORN::E2fs::rw_block, &v, nullptr);
    }
    ~ExtLibHandle() { VORN::E2fs::e2fs_free_volume(v); }
    ExtLibHandle(const ExtLibHandle&) = delete;
    ExtLibHandle& operator=(const ExtLibHandle&) = delete;
    std::vector<uint8_t> image;
    FuzzDisk dev;
    VORN::E2fs::e2fs_volume* v = nullptr;
    VORN::E2fs::e2fs_code rc = -1;
};

} // namespace fuzzfs
