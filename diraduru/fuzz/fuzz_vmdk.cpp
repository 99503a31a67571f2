// VMDK sparse extents: header, footer, grain directory and tables, grain
// markers; open, read, query and write a few sectors of an arbitrary file.
#include <cstdint>
#include <cstring>
#include "arc/compress.h"
#include "core/memmgr.h"
#include "diraduru/im.h"
#include "fuzzdisk.h"
#include "memfile.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static core::TMemMgr mm(nullptr, 0);
    static arc::CCompressFactory codecs(&mm, nullptr);
    const diraduru::ImInterfaces services{&mm, nullptr, nullptr, &codecs, nullptr, nullptr};
    auto* file = new imfuzz::MemFile(data, size, "fuzz.vmdk");
    diraduru::ImageDisk* disk = nullptr;
    if (diraduru::OpenDiskAs(&services, &disk, diraduru::IM_VENDOR_VMDK, file, diraduru::IM_OPEN_NO_PARENTS, nullptr,
                             0) != api::OK) {
        (void)file->Close();
        return 0;
    }
    // Odd sizes also run the stream mode.
    imfuzz::ExerciseDisk(disk, size & 1);
    return 0;
}
