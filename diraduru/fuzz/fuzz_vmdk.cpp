// VMDK sparse extents: header, footer, grain directory and tables, grain
// markers; open, read, query and write a few sectors of an arbitrary file.
#include <cstdint>
#include <cstring>
#include "arc/compress.h"
#include "core/memmgr.h"
#include "diraduru/im.h"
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
    const uint64_t total = disk->GetTotalSectors();
    static uint8_t buffer[256 * 512];
    uint64_t got = 0;
    (void)disk->Read(0, buffer, sizeof(buffer), &got, 0);
    if (total) {
        (void)disk->Read((total - 1) * 512, buffer, 512, &got, 0);
        (void)disk->Read((total / 2) * 512, buffer, 4096, &got, 0);
    }
    uint64_t run = 0;
    uint32_t allocated = 0;
    (void)disk->GetAllocation(0, total, 0, &run, &allocated);
    std::memset(buffer, 0x5A, 1024);
    if (total > 3) (void)disk->Write((total / 3) * 512 + 100, buffer, 1024, &got, 0);
    diraduru::ImDiskInfo info;
    disk->GetInfo(&info);
    (void)disk->Close();
    return 0;
}
