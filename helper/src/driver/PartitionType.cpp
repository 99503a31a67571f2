/*
 * Rewrites the type of one GPT entry: the layout is read, the entry is found by its extent,
 * changed in memory and written back as a whole.
 */
#include "fdisk/drivelayout.h"
#include "steps.h"

namespace helper {

namespace {

constexpr const char kHfsPlusType[] = "48465300-0000-11AA-AA11-00306543ECAC";

} // namespace

Retype retypeToHfsPlus(api::IDeviceRWBlock* disk, api::IMemoryManager* mm, api::ILog* log,
                       const PartitionExtent& extent) {
    fdisk::DriveLayout* layout = nullptr;
    uint64_t size = 0;
    if (fdisk::GetDriveLayout(disk, mm, log, &layout, &size) != api::OK || !layout) {
        // A failed read may still have handed out a layout, which belongs to the memory manager.
        if (layout) mm->Free(layout);
        return Retype::ReadFailed;
    }
    Retype result = Retype::NotGpt;
    if (layout->PartitionStyle == fdisk::PARTITION_STYLE_GPT) {
        result = Retype::NoEntry;
        for (uint32_t i = 0; i < layout->PartitionCount; ++i) {
            fdisk::PartitionEntry* entry = fdisk::LayoutEntry(layout, i);
            // Offset and length must both match, so an entry that merely starts at the same place
            // is left alone.
            if (entry->StartingOffset != static_cast<uint64_t>(extent.base) ||
                entry->PartitionLength != static_cast<uint64_t>(extent.size))
                continue;
            (void)fdisk::ParseGuidText(&entry->Gpt.PartitionType, kHfsPlusType);
            result = fdisk::SetDriveLayout(disk, mm, log, layout) == api::OK ? Retype::Changed : Retype::WriteFailed;
            break;
        }
    }
    mm->Free(layout);
    return result;
}

} // namespace helper
