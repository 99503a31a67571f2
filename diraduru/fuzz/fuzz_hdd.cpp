// HDD image headers and block tables: open, read, query and write a few
// sectors of an arbitrary file; every damage must answer a status.
#include <cstdint>
#include <cstring>
#include "core/memmgr.h"
#include "diraduru/im.h"
#include "fuzzdisk.h"
#include "memfile.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static core::TMemMgr mm(nullptr, 0);
    const diraduru::ImInterfaces services{&mm, nullptr, nullptr, nullptr, nullptr, nullptr};
    // The last byte picks the name: only a *.hdd file may be a plain image.
    const bool plainName = size && (data[size - 1] & 1);
    auto* file = new imfuzz::MemFile(data, size, plainName ? "fuzz.hdd" : "fuzz.img");
    diraduru::ImageDisk* disk = nullptr;
    if (diraduru::OpenDiskAs(&services, &disk, diraduru::IM_VENDOR_HDD, file, diraduru::IM_OPEN_NO_PARENTS, nullptr,
                             0) != api::OK) {
        (void)file->Close();
        return 0;
    }
    imfuzz::ExerciseDisk(disk);
    return 0;
}
