// What every image fuzz target does with a disk it could open: read its
// ends and middle, query allocation, write a little, then close it. With
// metadata, the writes go between loading and saving the metadata.
#pragma once
#include <cstdint>
#include <cstring>
#include "diraduru/im.h"

namespace imfuzz {

inline void ExerciseDisk(diraduru::ImageDisk* disk, bool metadata = false) {
    if (metadata) (void)disk->LoadMetadata();
    const uint64_t total = disk->GetTotalSectors();
    static uint8_t buffer[64 * 512];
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
    if (total > 3) (void)disk->Write((total / 3) * 512, buffer, 1024, &got, 0);
    diraduru::ImDiskInfo info;
    disk->GetInfo(&info);
    if (metadata) (void)disk->SaveMetadata();
    (void)disk->Close();
}

} // namespace imfuzz
