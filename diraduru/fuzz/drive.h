// Drives an image the fuzzer made: open it as one format without parents,
// read, query, write a few sectors, dump and close; every step may fail.
#pragma once
#include <cstdint>
#include <cstring>
#include <string>
#include "core/memmgr.h"
#include "diraduru/im.h"
#include "memfile.h"

namespace imfuzz {

inline void DriveImage(const uint8_t* data, size_t size, uint32_t vendor, const char* path,
                       uint32_t flags = diraduru::IM_OPEN_NO_PARENTS) {
    static core::TMemMgr mm(nullptr, 0);
    const diraduru::ImInterfaces services{&mm, nullptr, nullptr, nullptr, nullptr, nullptr};
    auto* file = new MemFile(data, size, path);
    // A caller that passes flags replaces the default argument, so the bit is added again here: 0
    // still opens without parents.
    flags |= diraduru::IM_OPEN_NO_PARENTS;
    diraduru::ImageDisk* disk = nullptr;
    // A refused open leaves the file to be closed here; after a successful one only the disk is
    // closed.
    if (diraduru::OpenDiskAs(&services, &disk, vendor, file, flags, nullptr, 0) != api::OK) {
        (void)file->Close();
        return;
    }
    const uint64_t total = disk->GetTotalSectors();
    const uint64_t ss = disk->GetSectorSize();
    static uint8_t buffer[64 * 512];
    uint64_t got = 0;
    (void)disk->Read(0, buffer, sizeof(buffer), &got, 0);
    // With no sectors, total - 1 would wrap to a huge offset.
    if (total) {
        (void)disk->Read((total - 1) * ss, buffer, ss <= sizeof(buffer) ? ss : sizeof(buffer), &got, 0);
        (void)disk->Read((total / 2) * ss, buffer, 4096, &got, 0);
    }
    uint64_t run = 0;
    uint32_t allocated = 0;
    (void)disk->GetAllocation(0, total, 0, &run, &allocated);
    std::memset(buffer, 0x5A, 1024);
    // The 100 bytes make the write start inside a sector. With 4 sectors of 512 it covers bytes
    // 612 to 1635, so it touches sectors 1 to 3 and stays on the disk.
    if (total > 3) (void)disk->Write((total / 3) * ss + 100, buffer, 1024, &got, 0);
    diraduru::ImDiskInfo info;
    disk->GetInfo(&info);
    disk->DumpInfo();
    (void)disk->Close();
}

} // namespace imfuzz
