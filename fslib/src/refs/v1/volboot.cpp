// The ReFS v1 boot sector: recognition, the backup copy and a new volume's sector.
#include <bit>
#include <cstring>
#include "api/byteorder.h"
#include "api/trace.h"
#include "fslib/refs1boot.h"

namespace VORN {

namespace {

// The formatter rounds the volume down to this much; a backup further from
// the volume's end than that is not the volume's.
constexpr uint64_t kVolumeRounding = 64ull << 20;

uint8_t SectorShift(uint32_t bytesPerSector) {
    if (bytesPerSector == 0 || bytesPerSector > (1u << 25) || !std::has_single_bit(bytesPerSector)) return 9;
    return static_cast<uint8_t>(std::countr_zero(bytesPerSector));
}

} // namespace

api::status_t RefsCheckBoot1(api::IDeviceRWBlock* device, api::ILog* log, CmsBootGeometry1* out) {
    if (!device || !out) return API_ERR(log, api::ERR_INVALIDARG);
    std::memset(out, 0, sizeof(*out));
    out->readOnly = device->IsReadOnly();
    // The shared read answers not-ours for a device too small for one sector
    // and tests sector 0 with only the bytes read.
    if (api::status_t st = RefsReadBoot(device, 1, false, out->sector, log)) return st;
    const uint8_t* s = out->sector;
    const uint32_t bytesPerSector = api::GetLe32(s, REFS_BOOT_BYTES_PER_SECTOR);
    const uint32_t sectorsPerCluster = api::GetLe32(s, REFS_BOOT_SECTORS_PER_CLUSTER);
    // The acceptance test refused a zero sector size; the product is taken
    // wide so that no overflow makes a cluster of 64 KiB.
    if (uint64_t{bytesPerSector} * sectorsPerCluster != REFS1_CLUSTER_BYTES) return api::ERR_NOTRECOGNIZED;
    out->major = s[REFS_BOOT_MAJOR];
    out->minor = s[REFS_BOOT_MINOR];
    out->bytesPerSector = bytesPerSector;
    out->sectorShift = SectorShift(bytesPerSector);
    out->serial = api::GetLe64(s, REFS_BOOT_SERIAL);
    const uint64_t deviceSectors = (device->GetSize() + bytesPerSector - 1) / bytesPerSector;
    out->deviceBytes = deviceSectors * bytesPerSector;
    out->volumeBytes = api::GetLe64(s, REFS_BOOT_SECTORS_PER_VOLUME) * bytesPerSector;
    out->blockCount = out->volumeBytes >> REFS1_BLOCK_SHIFT;
    return api::OK;
}

api::status_t RefsRepairBackupBoot1(api::IDeviceRWBlock* device, const CmsBootGeometry1& geometry, api::ILog* log,
                                    bool* written) {
    if (written) *written = false;
    if (!device) return API_ERR(log, api::ERR_INVALIDARG);
    const uint64_t size = device->GetSize();
    if (geometry.readOnly || device->IsReadOnly() || size < REFS_BOOT_READ_BYTES) return api::OK;
    if (geometry.volumeBytes > size || size - geometry.volumeBytes >= kVolumeRounding) return api::OK;
    const uint64_t at = size - REFS_BOOT_READ_BYTES;
    uint8_t copy[REFS_BOOT_READ_BYTES];
    // An unreadable backup is rewritten too: the primary is the good copy.
    if (device->ReadBytes(&at, copy, sizeof(copy), 0) == api::OK &&
        std::memcmp(copy, geometry.sector, sizeof(copy)) == 0)
        return api::OK;
    if (api::status_t st = device->WriteBytes(&at, geometry.sector, REFS_BOOT_READ_BYTES, 0)) return API_ERR(log, st);
    if (written) *written = true;
    return api::OK;
}

api::status_t RefsWriteSerial1(api::IDeviceRWBlock* device, CmsBootGeometry1* geometry, uint64_t serial,
                               api::ILog* log, bool* backupWritten) {
    if (backupWritten) *backupWritten = false;
    if (!device || !geometry) return API_ERR(log, api::ERR_INVALIDARG);
    if (geometry->readOnly || device->IsReadOnly()) return API_ERR(log, api::ERR_WRITEPROTECTED);
    uint8_t sector[REFS_BOOT_READ_BYTES];
    const uint64_t first = 0;
    if (api::status_t st = device->ReadBytes(&first, sector, sizeof(sector), 0)) return API_ERR(log, st);
    api::PutLe64(sector + REFS_BOOT_SERIAL, serial);
    api::PutLe16(sector + REFS_BOOT_CHECKSUM, RefsBootChecksum(sector, REFS_BOOT_READ_BYTES));
    if (api::status_t st = device->WriteBytes(&first, sector, sizeof(sector), 0)) return API_ERR(log, st);
    std::memcpy(geometry->sector, sector, sizeof(sector));
    geometry->serial = serial;
    (void)RefsRepairBackupBoot1(device, *geometry, log, backupWritten);
    return api::OK;
}

void RefsBuildBoot1(uint8_t sector[REFS_BOOT_READ_BYTES], uint64_t deviceBytes, uint32_t bytesPerSector,
                    uint64_t serial) {
    std::memset(sector, 0, REFS_BOOT_READ_BYTES);
    std::memcpy(sector + REFS_BOOT_SIGNATURE, "ReFS", 4);
    std::memcpy(sector + REFS_BOOT_LAST_MODIFIED, "FSRS", 4);
    api::PutLe16(sector + REFS_BOOT_SIZE, REFS_BOOT_READ_BYTES);
    const uint64_t sectors = bytesPerSector ? (deviceBytes & ~(kVolumeRounding - 1)) / bytesPerSector : 0;
    api::PutLe64(sector + REFS_BOOT_SECTORS_PER_VOLUME, sectors);
    api::PutLe32(sector + REFS_BOOT_BYTES_PER_SECTOR, bytesPerSector);
    api::PutLe32(sector + REFS_BOOT_SECTORS_PER_CLUSTER, bytesPerSector ? REFS1_CLUSTER_BYTES / bytesPerSector : 0);
    sector[REFS_BOOT_MAJOR] = 1;
    sector[REFS_BOOT_MINOR] = 1;
    api::PutLe64(sector + REFS_BOOT_SERIAL, serial);
    api::PutLe16(sector + REFS_BOOT_CHECKSUM, RefsBootChecksum(sector, REFS_BOOT_READ_BYTES));
}

} // namespace VORN
