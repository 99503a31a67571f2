// The boot-sector read the mount factories of both ReFS versions start with.
#include <cstdio>
#include <cstring>
#include "api/trace.h"
#include "fslib/refsboot.h"

namespace VORN {

namespace {

// Dumps and tests one copy; bytes is what was really read into sector.
bool TestCopy(api::IDeviceRWBlock* device, const uint8_t* sector, uint32_t bytes, uint64_t offset, uint32_t major,
              const char* name, api::ILog* log) {
    const uint32_t blockSize = device->GetSectorSize();
    const uint64_t deviceBytes = device->GetSize();
    const uint64_t blocks = blockSize ? deviceBytes / blockSize : 0;
    const uint64_t index = blockSize ? offset / blockSize : 0;
    RefsDumpBoot(sector, &blocks, &index, blockSize, "", device->IsReadOnly() ? "ro" : "rw", major, log);
    return RefsCheckBoot(sector, &deviceBytes, bytes, major, name, log);
}

} // namespace

api::status_t RefsReadBoot(api::IDeviceRWBlock* device, uint32_t major, bool alternative,
                           uint8_t sector[REFS_BOOT_READ_BYTES], api::ILog* log) {
    if (!device || !sector) return API_ERR(log, api::ERR_INVALIDARG);
    const uint64_t deviceBytes = device->GetSize();
    // The mount loop offers every device: one too small to hold a sector is
    // simply not ours.
    if (deviceBytes < REFS_BOOT_READ_BYTES) return api::ERR_NOTRECOGNIZED;
    const uint64_t zero = 0;
    if (api::status_t st = device->ReadBytes(&zero, sector, REFS_BOOT_READ_BYTES, 0)) return API_ERR(log, st);
    char name[32];
    std::snprintf(name, sizeof(name), "Primary Refs%u", major);
    const bool accepted = TestCopy(device, sector, REFS_BOOT_READ_BYTES, 0, major, name, log);
    if (alternative) {
        uint8_t copy[REFS_BOOT_READ_BYTES];
        const uint64_t at = deviceBytes - REFS_BOOT_READ_BYTES;
        std::snprintf(name, sizeof(name), "Alternative Refs%u", major);
        if (device->ReadBytes(&at, copy, sizeof(copy), 0) == api::OK)
            (void)TestCopy(device, copy, sizeof(copy), at, major, name, log);
    }
    return accepted ? api::OK : api::ERR_NOTRECOGNIZED;
}

} // namespace VORN
