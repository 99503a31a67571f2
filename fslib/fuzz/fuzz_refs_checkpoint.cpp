// ReFS v3 superblock and checkpoint parsers: the input is the head of a
// device (boot sector, the superblock at cluster 30, anything after it) of
// the size its boot sector announces, zeros past the input. The superblock
// copies are read and, when one holds, the checkpoint it names; a second
// reading must agree with the first. Read-only: nothing is written.
#include <cstring>
#include "api/byteorder.h"
#include "core/memmgr.h"
#include "fslib/refsboot.h"
#include "fslib/refsvolume.h"
#include "fuzz_disk.h"

using namespace VORN;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    constexpr size_t kMaxInput = 1u << 20;
    if (size < REFS_BOOT_MIN_SIZE || size > kMaxInput) return 0;
    fuzzfs::FuzzDisk device(data, size, 512);
    // The announced size, capped: reads past the input cost a zero fill.
    const uint64_t sectors = api::GetLe64(data + REFS_BOOT_SECTORS_PER_VOLUME);
    const uint64_t sectorBytes = api::GetLe32(data + REFS_BOOT_BYTES_PER_SECTOR);
    constexpr uint64_t kMaxDevice = uint64_t{1} << 40;
    if (sectorBytes && sectors <= kMaxDevice / sectorBytes) device.reported = sectors * sectorBytes;
    core::TMemMgr mm(nullptr, 0);
    auto* v = static_cast<CFileSystemRefs*>(CreateRefs3FileSystem(&mm, nullptr, nullptr, nullptr));
    if (!v) return 0;
    if (v->Attach(&device) == api::OK) {
        v->SetReadOnly(true);
        if (v->ReadSuperblock() == api::OK) {
            const uint64_t sequence = v->SuperblockSequence();
            const uint64_t slot0 = v->Slot(0).cluster, slot1 = v->Slot(1).cluster;
            const bool checkpoint = v->ReadCheckpoint() == api::OK;
            const uint64_t generation = v->Generation();
            if (v->ReadSuperblock() != api::OK || v->SuperblockSequence() != sequence || v->Slot(0).cluster != slot0 ||
                v->Slot(1).cluster != slot1)
                __builtin_trap();
            if (checkpoint && (v->ReadCheckpoint() != api::OK || v->Generation() != generation)) __builtin_trap();
        }
    }
    v->Destroy();
    return 0;
}
