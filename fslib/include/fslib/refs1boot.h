// The ReFS v1 volume's boot sector: the recogniser every mount runs first
// (one 512-byte read, nothing written), the repair of the backup copy in the
// device's last 512 bytes, and the sector a new volume gets.
#pragma once
#include <cstdint>
#include "api/log.h"
#include "api/rwblock.h"
#include "api/status.h"
#include "fslib/refsboot.h"

namespace VORN {

// v1 volumes have 64 KiB clusters and count in 16 KiB blocks.
inline constexpr uint32_t REFS1_CLUSTER_BYTES = 0x10000;
inline constexpr uint32_t REFS1_BLOCK_SHIFT = 14;

// What the accepted boot sector tells.
struct CmsBootGeometry1 {
    uint8_t sector[REFS_BOOT_READ_BYTES];
    uint8_t major;
    uint8_t minor;
    uint32_t bytesPerSector;
    uint8_t sectorShift;   // 9 when bytesPerSector is no power of two up to 2^25
    uint64_t serial;
    uint64_t volumeBytes;  // boot sector count x bytes per sector
    uint64_t deviceBytes;  // the device's size rounded up to whole volume sectors
    uint64_t blockCount;   // volumeBytes / 16 KiB, not yet rounded
    bool readOnly;
};

// Reads sector 0 and tests it as "Primary Refs1": OK for a v1 volume with
// 64 KiB clusters, ERR_NOTRECOGNIZED for anything else (no write is made),
// the read's status when sector 0 cannot be read.
api::status_t RefsCheckBoot1(api::IDeviceRWBlock* device, api::ILog* log, CmsBootGeometry1* out);

// Copies sector 0 over a differing backup in the device's last 512 bytes.
// Runs only once a read-write mount succeeded, and only when the volume ends
// in the device's last 64 MiB (the formatter's rounding of the sector count):
// a volume that ends earlier may sit inside a larger device whose end is not
// ours. *written tells whether the copy was written.
api::status_t RefsRepairBackupBoot1(api::IDeviceRWBlock* device, const CmsBootGeometry1& geometry, api::ILog* log,
                                    bool* written);

// A new serial number: sector 0 is read again, takes the serial at 56 and a
// new checksum and is written back (a failing read or write is the answer,
// nothing changed in *geometry then); the backup follows under the rule of
// RefsRepairBackupBoot1 and its failure is only traced. ERR_WRITEPROTECTED
// on a read-only device.
api::status_t RefsWriteSerial1(api::IDeviceRWBlock* device, CmsBootGeometry1* geometry, uint64_t serial,
                               api::ILog* log, bool* backupWritten);

// The new volume's boot sector: "ReFS", "FSRS", 512 checked bytes, the
// device size rounded down to 64 MiB in sectors, 64 KiB clusters, version
// 1.1, the serial number, nothing at offset 44.
void RefsBuildBoot1(uint8_t sector[REFS_BOOT_READ_BYTES], uint64_t deviceBytes, uint32_t bytesPerSector,
                    uint64_t serial);

} // namespace VORN
