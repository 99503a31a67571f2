// Helpers shared by the sources of the partition-table engine.
#pragma once
#include <cstdint>
#include <cstring>
#include "fdisk/drivelayout.h"

namespace fdisk {

// Every message of the engine: level 8, indentation 4.
inline constexpr uint32_t kMsgLevel = api::LOG_I;
inline constexpr int32_t kMsgIndent = 4;

#define DL_PRINT(log, ...)                                                     \
    do {                                                                       \
        if (log) (void)(log)->Print(::fdisk::kMsgLevel, ::fdisk::kMsgIndent, __VA_ARGS__); \
    } while (0)

inline uint16_t Le16(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] | p[1] << 8);
}
inline uint32_t Le32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}
inline uint64_t Le64(const uint8_t* p) {
    return static_cast<uint64_t>(Le32(p)) | static_cast<uint64_t>(Le32(p + 4)) << 32;
}
inline void PutLe16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}
inline void PutLe32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
inline void PutLe64(uint8_t* p, uint64_t v) {
    PutLe32(p, static_cast<uint32_t>(v));
    PutLe32(p + 4, static_cast<uint32_t>(v >> 32));
}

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
    uint32_t Revision() const { return Le32(p + kRevision); }
    uint32_t HeaderSize() const { return Le32(p + kHeaderSize); }
    uint32_t HeaderCrc() const { return Le32(p + kHeaderCrc); }
    uint64_t Lba() const { return Le64(p + kLba); }
    uint64_t AlternateLba() const { return Le64(p + kAlternateLba); }
    uint64_t FirstUsableLba() const { return Le64(p + kFirstUsableLba); }
    uint64_t LastUsableLba() const { return Le64(p + kLastUsableLba); }
    const Guid* DiskGuid() const { return reinterpret_cast<const Guid*>(p + kDiskGuid); }
    uint64_t EntryLba() const { return Le64(p + kEntryLba); }
    uint32_t Entries() const { return Le32(p + kEntries); }
    uint32_t SizeOfEntry() const { return Le32(p + kSizeOfEntry); }
    uint32_t EntriesCrc() const { return Le32(p + kEntriesCrc); }
};

// Largest entry array the reader accepts; a real one is 16 KiB.
inline constexpr uint64_t kMaxGptEntryArray = 4u << 20;

// The driver descriptor map of an Apple map between disk and host order.
void SwapApmDriverMap(void* block);

} // namespace fdisk
