// The ext library's fuzz targets: the input is the head of a 64 MiB device
// whose other bytes read as zeros (writes there are dropped), opened
// through rw_block on a writable handle; nothing leaves memory.
#pragma once
#include <cstdio>
#include "fslib/e2fs_volume.h"
#include "fuzz_disk.h"

namespace fuzzfs {

struct ExtLibHandle {
    ExtLibHandle(const uint8_t* data, size_t size) : dev(data, size) {
        dev.reported = 64ull << 20;
        char option[64];
        std::snprintf(option, sizeof option, "rw_block=0x%llx", (unsigned long long)reinterpret_cast<uintptr_t>(&dev));
        rc = VORN::E2fs::e2fs_open("", option, VORN::E2fs::E2FS_VOL_WRITABLE, 0, 0, &VORN::E2fs::rw_block, &v, nullptr);
    }
    ~ExtLibHandle() { VORN::E2fs::e2fs_free_volume(v); }
    ExtLibHandle(const ExtLibHandle&) = delete;
    ExtLibHandle& operator=(const ExtLibHandle&) = delete;
    FuzzDisk dev;
    VORN::E2fs::e2fs_volume* v = nullptr;
    VORN::E2fs::e2fs_code rc = -1;
};

} // namespace fuzzfs
