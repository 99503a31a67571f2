// On-disk forms kept in file records beside the data: extended-attribute
// lists ($EA), reparse data of links and the Interix-style special files.
// The parsers check every offset against the value they are given.
#pragma once
#include <cstdint>
#include "api/status.h"

namespace VORN {

// $EA entry: u32 next offset, u8 flags, u8 name length, u16 value length,
// name, 0, value; rounded up to 4 bytes.
inline constexpr uint8_t NTFS_EA_NEED = 0x80;
inline constexpr uint32_t NTFS_EA_LIMIT = 0x40000;
inline constexpr uint32_t NtfsEaEntrySize(uint32_t nameLength, uint32_t valueLength) {
    return (8 + nameLength + 1 + valueLength + 3) & ~3u;
}

struct NtfsEaEntry {
    uint32_t offset;      // of the entry in the list
    uint32_t size;        // to the next entry
    uint8_t flags;
    uint8_t nameLength;
    uint16_t valueLength;
    const uint8_t* name;
    const uint8_t* value;
};

// The entry at offset of a list of length bytes: OK, ERR_NOFILEEXISTS at
// the end, ERR_INCONSISTENT when it does not lie inside the list.
api::status_t NtfsEaAt(const uint8_t* list, uint32_t length, uint32_t offset, NtfsEaEntry* out);
// The entry with exactly that name: OK, ERR_NOFILEEXISTS or ERR_INCONSISTENT.
api::status_t NtfsEaFind(const uint8_t* list, uint32_t length, const char* name, uint32_t nameLength,
                         NtfsEaEntry* out);
// Packed size (name + value + 5 per entry) and NEED_EA count of a whole list.
api::status_t NtfsEaCount(const uint8_t* list, uint32_t length, uint32_t* packed, uint32_t* needed);

// Reparse tags.
inline constexpr uint32_t NTFS_TAG_SYMLINK = 0xA000000C;
inline constexpr uint32_t NTFS_TAG_MOUNT_POINT = 0xA0000003;
inline constexpr uint32_t NTFS_TAG_LEGACY_LINK = 0x80000000;
inline constexpr uint32_t NTFS_TAG_WOF = 0x80000017;

// Where the link target (UTF-16) lies in reparse data: OK with offset and
// byte count inside the data, ERR_INCONSISTENT for damaged data,
// ERR_NOTSUPPORTED for a tag that names no target. label names the tag.
api::status_t NtfsReparseTarget(const uint8_t* data, uint32_t length, uint32_t* tag, const char** label,
                                uint32_t* offset, uint32_t* bytes);
// WOF algorithm (0-3) of reparse data, or -1 when it is no WOF data this code reads.
int32_t NtfsWofAlgorithm(const uint8_t* data, uint32_t length);

// Interix-style special files in the unnamed $DATA.
inline constexpr uint32_t NTFS_INTX_DEVICE_SIZE = 24;
bool NtfsIsInterixLink(const uint8_t* data, uint64_t length);
// 1 block device, 2 character device, 0 neither (24 bytes expected).
int NtfsInterixDeviceKind(const uint8_t* data, uint64_t length);
uint32_t NtfsInterixDeviceNumber(const uint8_t* data);
void NtfsPutInterixDevice(uint8_t* out, bool block, uint32_t device);

} // namespace VORN
