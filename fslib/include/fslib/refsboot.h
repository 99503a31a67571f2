// The boot sector both ReFS major versions (1 and 3) start with: its 16-bit
// checksum, the test that decides whether a sector describes a volume of a
// wanted major version, the diagnostic dump, and the read the mount
// factories of both versions run first. All fields are little-endian.
#pragma once
#include <cstdint>
#include "api/log.h"
#include "api/rwblock.h"
#include "api/status.h"

namespace VORN {

// Field offsets of the sector.
inline constexpr uint32_t REFS_BOOT_SIGNATURE = 3;          // "ReFS" or "BCFS"
inline constexpr uint32_t REFS_BOOT_ZERO = 7;               // four zero bytes
inline constexpr uint32_t REFS_BOOT_LAST_MODIFIED = 16;     // four characters ("FSRS")
inline constexpr uint32_t REFS_BOOT_SIZE = 20;              // u16: bytes the checksum covers
inline constexpr uint32_t REFS_BOOT_CHECKSUM = 22;          // u16
inline constexpr uint32_t REFS_BOOT_SECTORS_PER_VOLUME = 24; // u64
inline constexpr uint32_t REFS_BOOT_BYTES_PER_SECTOR = 32;  // u32
inline constexpr uint32_t REFS_BOOT_SECTORS_PER_CLUSTER = 36; // u32
inline constexpr uint32_t REFS_BOOT_MAJOR = 40;             // u8
inline constexpr uint32_t REFS_BOOT_MINOR = 41;             // u8
inline constexpr uint32_t REFS_BOOT_VOLUME_FLAGS = 44;      // u32
inline constexpr uint32_t REFS_BOOT_SERIAL = 56;            // u64
inline constexpr uint32_t REFS_BOOT_MIN_SIZE = 88;
// What the mount factories read of each copy (the primary at offset 0, the
// alternative in the device's last bytes).
inline constexpr uint32_t REFS_BOOT_READ_BYTES = 512;

// The checksum of the first length bytes: 0 below 4 bytes; bytes 0..2, 22
// and 23 never enter.
uint16_t RefsBootChecksum(const uint8_t* data, uint32_t length);

// True when the sector describes a volume of major version `major` that fits
// deviceBytes (null counts as 0). bufferLength is the number of bytes of the
// sector the caller really holds: nothing past it, nor past the sector's
// boot size, is read. A refusal prints the one line of the failed test, an
// acceptance its size line, at the warning level; a null log is silent.
bool RefsCheckBoot(const uint8_t* sector, const uint64_t* deviceBytes, uint32_t bufferLength, uint32_t major,
                   const char* name, api::ILog* log);

// The information-level dump of a boot sector read from block *blockIndex of
// a device of *deviceBlocks blocks of blockSize bytes. Reads the first 48
// bytes of the sector; prints nothing without a log.
void RefsDumpBoot(const uint8_t* sector, const uint64_t* deviceBlocks, const uint64_t* blockIndex, uint32_t blockSize,
                  const char* deviceName, const char* access, uint32_t major, api::ILog* log);

// The mount factories' first step: reads the primary sector (512 bytes at
// offset 0) into `sector`, dumps it and tests it as "Primary Refs<major>",
// with only the bytes read as the buffer length. With `alternative` the last
// 512 bytes of the device are dumped and tested too, for the log only.
// OK when the primary is accepted, ERR_NOTRECOGNIZED when it is refused or
// the device is smaller than one sector read, else the read's status.
api::status_t RefsReadBoot(api::IDeviceRWBlock* device, uint32_t major, bool alternative,
                           uint8_t sector[REFS_BOOT_READ_BYTES], api::ILog* log);

} // namespace VORN
