// Shared by the partition-table targets: a disk over the input, read the way
// the helper reads it, and every reader of the result run over it.
#pragma once
#include <cstdlib>
#include <vector>
#include "capture_log.h"
#include "core/memmgr.h"
#include "fdisk/drivelayout.h"
#include "fuzzinput.h"

namespace layoutfuzz {

// The input as whole 512-byte sectors, at least `minSectors` of them.
inline std::vector<uint8_t> Sectors(const uint8_t* data, size_t size, size_t minSectors) {
    std::vector<uint8_t> bytes(data, data + size);
    size_t n = (bytes.size() + 511) / 512;
    if (n < minSectors) n = minSectors;
    bytes.resize(n * 512);
    return bytes;
}

// Reads the full layout of the disk, fixed and removable, and walks it.
inline void ReadAll(std::vector<uint8_t> bytes) {
    static core::TMemMgr mm(nullptr, 0);
    for (uint32_t media : {api::MEDIA_FIXED, api::MEDIA_REMOVABLE}) {
        fuzzsupport::MemDisk disk(bytes);
        disk.SetMediaType(media);
        testsupport::CapturedLog cap("fuzz", 0xFF);

        fdisk::BasicDriveLayout* basic = nullptr;
        uint64_t basicSize = 0;
        if (fdisk::GetBasicDriveLayout(&disk, &mm, &cap.log, &basic, &basicSize) == api::OK && basic) {
            if (fdisk::BasicDriveLayoutSize(basic->PartitionCount) > basicSize) std::abort();
            fdisk::PrintBasicDriveLayout(basic, &cap.log, 0, 0xFFFFFFFF);
            (void)fdisk::SortBasicDriveLayout(basic);
        }
        if (basic) mm.Free(basic);

        fdisk::DriveLayout* layout = nullptr;
        uint64_t layoutSize = 0;
        if (fdisk::GetDriveLayout(&disk, &mm, &cap.log, &layout, &layoutSize) == api::OK && layout) {
            if (fdisk::DriveLayoutSize(layout->PartitionCount) > layoutSize) std::abort();
            // No partition may end before it starts (a wrapped length).
            for (uint32_t i = 0; i < layout->PartitionCount; ++i) {
                const fdisk::PartitionEntry* e = fdisk::LayoutEntry(layout, i);
                if (layout->PartitionStyle == fdisk::PARTITION_STYLE_GPT &&
                    e->StartingOffset + e->PartitionLength < e->StartingOffset)
                    std::abort();
            }
            fdisk::PrintDriveLayout(layout, &cap.log, 0, 0xFFFFFFFF);
            fdisk::PartitionEntry* metadata = nullptr;
            fdisk::PartitionEntry* data = nullptr;
            (void)fdisk::FindLdmPartitions(layout, &mm, &cap.log, &metadata, &data);
            if (metadata) mm.Free(metadata);
            if (data) mm.Free(data);
            fdisk::BasicDriveLayout* converted = nullptr;
            uint64_t convertedSize = 0;
            if (fdisk::ConvertToBasicLayout(layout, &mm, &cap.log, &converted, &convertedSize) == api::OK &&
                converted)
                mm.Free(converted);
            (void)fdisk::SortDriveLayout(layout);
        }
        if (layout) mm.Free(layout);
    }
}

} // namespace layoutfuzz
