// Helpers shared by the sources of the partition-table engine.
#pragma once
#include <cstdint>
#include <cstring>
#include "api/byteorder.h"
#include "fdisk/drivelayout.h"

namespace fdisk {

// Every message of the engine: level 8, indentation 4.
inline constexpr uint32_t kMsgLevel = api::LOG_I;
inline constexpr int32_t kMsgIndent = 4;

#define DL_PRINT(log, ...)                                                     \
    do {                                                                       \
        if (log) (void)(log)->Print(::fdisk::kMsgLevel, ::fdisk::kMsgIndent, __VA_ARGS__); \
    } while (0)

inline bool IsExtendedType(uint8_t type) {
    return type == MBR_TYPE_EXTENDED || type == MBR_TYPE_EXTENDED_LBA;
}
// MBR service partitions, kept when a disk is cleared or made dynamic.
inline bool IsServiceType(uint8_t type) {
    return type == 0x12 || type == 0xDE || type == 0xEE || type == 0xFE;
}
inline bool SameGuid(const Guid& a, const Guid& b) {
    return std::memcmp(&a, &b, sizeof(Guid)) == 0;
}
inline bool IsZeroGuid(const Guid& g) {
    static constexpr Guid kZero{};
    return SameGuid(g, kZero);
}

// The logarithm of a power of two from 1 to 32 MiB; 9 for any other value.
// (Unlike SectorShift, sizes below 512 are taken as they are.)
uint32_t PowerShift(uint32_t bytes);

// The shift a print selector stands for.
uint32_t SelectorShift(uint32_t selector);

// The caller's geometry, or the device's (a failure is traced).
api::status_t QueryGeometry(api::IDeviceRWBlock* device, api::ILog* log, const api::RWBlockGeometry* given,
                            api::RWBlockGeometry* out);

// One item of a basic layout in the table of PrintBasicDriveLayout.
void PrintBasicItem(api::ILog* log, const BasicPartitionEntry* item, uint32_t index, uint32_t shift);

// Fields of a GPT header in a sector buffer.
struct GptHeaderView {
    static constexpr uint32_t kSignature = 0, kRevision = 8, kHeaderSize = 12, kHeaderCrc = 16, kLba = 24,
                              kAlternateLba = 32, kFirstUsableLba = 40, kLastUsableLba = 48, kDiskGuid = 56,
                              kEntryLba = 72, kEntries = 80, kSizeOfEntry = 84, kEntriesCrc = 88;
    const uint8_t* p;
    uint32_t Revision() const { return api::GetLe32(p + kRevision); }
    uint32_t HeaderSize() const { return api::GetLe32(p + kHeaderSize); }
    uint32_t HeaderCrc() const { return api::GetLe32(p + kHeaderCrc); }
    uint64_t Lba() const { return api::GetLe64(p + kLba); }
    uint64_t AlternateLba() const { return api::GetLe64(p + kAlternateLba); }
    uint64_t FirstUsableLba() const { return api::GetLe64(p + kFirstUsableLba); }
    uint64_t LastUsableLba() const { return api::GetLe64(p + kLastUsableLba); }
    const Guid* DiskGuid() const { return reinterpret_cast<const Guid*>(p + kDiskGuid); }
    uint64_t EntryLba() const { return api::GetLe64(p + kEntryLba); }
    uint32_t Entries() const { return api::GetLe32(p + kEntries); }
    uint32_t SizeOfEntry() const { return api::GetLe32(p + kSizeOfEntry); }
    uint32_t EntriesCrc() const { return api::GetLe32(p + kEntriesCrc); }
};

// Largest entry array the reader accepts; a real one is 16 KiB.
inline constexpr uint64_t kMaxGptEntryArray = 4u << 20;

// The driver descriptor map of an Apple map between disk and host order.
void SwapApmDriverMap(void* block);

} // namespace fdisk
