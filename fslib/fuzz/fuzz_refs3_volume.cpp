// The ReFS v3 mount's reading path: a 1 GiB volume's boot sector, three
// superblocks and a new volume's first two checkpoints are written at
// start-up into a recorder over an all-zero device; each input is a list of patches applied through
// a second recorder, then the volume is mounted (boot sector, superblocks,
// checkpoint), and read again writable: the superblock copies are mended
// and the checkpoint rewritten, after which a second reading must agree;
// then two checkpoints are written and a fresh reading must adopt them.
//
// A patch: u8 area (bits 0-2: boot, cluster 30, the two end copies, the two
// checkpoint slots; bit 7: seal the area again), u16 offset within it, u8
// length, then the bytes. The raw input is also verified as a sealed block.
#include <cstring>
#include "api/byteorder.h"
#include "core/memmgr.h"
#include "fslib/maintenance.h"
#include "fslib/refs3format.h"
#include "fslib/refsvolume.h"
#include "zerodevice.h"

namespace {

using namespace VORN;

constexpr uint64_t kVolumeBytes = 1ull << 30;
constexpr uint32_t kCluster = 4096;

struct Formatted {
    Formatted() : image(&mm, &zero) {
        // The boot sector as the formatter makes it, under a fixed serial.
        static_assert(REFS_BOOT_READ_BYTES == 512);
        uint8_t boot[REFS_BOOT_READ_BYTES];
        RefsFormatOptions options{};
        options.serial = 0x1122334455667788ull;
        options.serialLength = 8;
        CmsFormatGeometry3 geometry{};
        if (RefsPrepareFormat3(&image, 512, kCluster, &options, nullptr, nullptr, nullptr, &geometry)) return;
        RefsBuildFormatBoot3(geometry, boot);
        const uint64_t zeroAt = 0;
        if (image.WriteBytes(&zeroAt, boot, sizeof(boot), 0)) return;
        CFileSystem* fs = CreateRefs3FileSystem(&mm, nullptr, nullptr, nullptr);
        auto* v = static_cast<CFileSystemRefs*>(fs);
        const uint8_t guid[16] = {9, 8, 7, 6, 5, 4, 3, 2, 1};
        ok = v->Attach(&image) == api::OK && v->WriteFormatSuperblocks(guid) == api::OK;
        clusters = v->ClusterCount();
        // The first two checkpoints of a new volume, as the formatter writes
        // them: the fresh roots, generation 1 in one slot and 2 in the other.
        ok = ok && v->LayFreshCheckpoint() == api::OK &&
             v->RequestCheckpoint(nullptr, REFS_CHECKPOINT_WRITE | REFS_CHECKPOINT_TWICE) == api::OK;
        for (uint32_t s = 0; s < 2; ++s) slots[s] = v->Slot(s).cluster;
        fs->Destroy();
    }
    core::TMemMgr mm{nullptr, 0};
    testsupport::ZeroDevice zero{kVolumeBytes};
    CRWBlockMemFsDump image;
    uint64_t clusters = 0, slots[2] = {};
    bool ok = false;
};

void Patch(const Formatted& f, CFileSystemRefs* sealer, api::IDeviceRWBlock* device, const uint8_t* data, size_t size) {
    static uint8_t buffer[kCluster];
    const uint64_t clusters[] = {30, f.clusters - 2, f.clusters - 3, f.slots[0], f.slots[1]};
    size_t i = 0;
    while (i + 4 <= size) {
        const uint8_t kind = data[i];
        const uint32_t area = (kind & 7) % 6;
        const uint32_t offset = api::GetLe16(data + i + 1);
        const uint32_t length = data[i + 3];
        i += 4;
        const uint32_t bytes = area ? kCluster : REFS_BOOT_READ_BYTES;
        const uint64_t at = area ? clusters[area - 1] * kCluster : 0;
        if (device->ReadBytes(&at, buffer, bytes, 0)) return;
        const uint32_t start = offset % bytes;
        for (uint32_t k = 0; k < length && i < size && start + k < bytes; ++k, ++i) buffer[start + k] = data[i];
        if (kind & 0x80) {
            if (!area) {
                api::PutLe16(buffer + REFS_BOOT_CHECKSUM, RefsBootChecksum(buffer, REFS_BOOT_READ_BYTES));
            } else {
                const uint32_t field = area <= 3 ? 120 : 88;
                (void)sealer->ChecksumBlock(buffer, bytes, at / kCluster, api::GetLe32(buffer, field),
                                            api::GetLe32(buffer, field + 4), false);
            }
        }
        if (device->WriteBytes(&at, buffer, bytes, 0)) return;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Formatted f;
    if (!f.ok) __builtin_trap(); // the start-up volume must be written
    core::TMemMgr mm(nullptr, 0);
    CRWBlockMemFsDump device(&mm, &f.image);
    {
        auto* sealer = static_cast<CFileSystemRefs*>(CreateRefs3FileSystem(&mm, nullptr, nullptr, nullptr));
        if (!sealer) return 0;
        (void)sealer->Attach(&f.image);
        Patch(f, sealer, &device, data, size);
        // The raw input as a sealed cluster, its descriptor where a superblock keeps it.
        static uint8_t raw[kCluster];
        std::memset(raw, 0, sizeof(raw));
        std::memcpy(raw, data, size < sizeof(raw) ? size : sizeof(raw));
        (void)sealer->ChecksumBlock(raw, kCluster, 30, api::GetLe32(raw, 120), api::GetLe32(raw, 124), true);
        sealer->Destroy();
    }

    CFileSystem* fs = CreateRefs3FileSystem(&mm, nullptr, nullptr, nullptr);
    if (!fs) return 0;
    auto* v = static_cast<CFileSystemRefs*>(fs);
    api::IDeviceRWBlock* devices[] = {&device};
    const api::status_t st = fs->Init(devices, 1, 0, nullptr);
    if (st == api::ERR_NOTSUPPORTED) {
        // What the mount took must lie where its checks said.
        for (uint32_t s = 0; s < 2; ++s)
            if (v->Slot(s).cluster <= 30 || v->Slot(s).cluster > v->ClusterCount() - 3) __builtin_trap();
    }
    fs->Destroy();

    // Writable: the copies are mended and the checkpoint rewritten; a second
    // reading must find the same newest state.
    auto* w = static_cast<CFileSystemRefs*>(CreateRefs3FileSystem(&mm, nullptr, nullptr, nullptr));
    if (!w) return 0;
    if (w->Attach(&device) == api::OK && w->ReadSuperblock() == api::OK) {
        const uint64_t sequence = w->SuperblockSequence();
        const uint64_t slot0 = w->Slot(0).cluster, slot1 = w->Slot(1).cluster;
        const bool checkpoint = w->ReadCheckpoint() == api::OK;
        const uint64_t generation = w->Generation();
        if (w->ReadSuperblock() != api::OK || w->SuperblockSequence() != sequence || w->Slot(0).cluster != slot0 ||
            w->Slot(1).cluster != slot1 || w->IdenticalSuperblocks() != 3)
            __builtin_trap();
        if (checkpoint && (w->ReadCheckpoint() != api::OK || w->Generation() != generation)) __builtin_trap();
        // Two checkpoints written over it: both slots then hold the newer
        // state, which a fresh reading adopts with the same extra references.
        const uint32_t extra = w->ExtraReferences();
        if (checkpoint && w->RequestCheckpoint(nullptr, REFS_CHECKPOINT_WRITE | REFS_CHECKPOINT_TWICE) == api::OK) {
            if (w->Generation() != generation + 2 || w->RefusesWrites()) __builtin_trap();
            auto* r = static_cast<CFileSystemRefs*>(CreateRefs3FileSystem(&mm, nullptr, nullptr, nullptr));
            if (r) {
                if (r->Attach(&device) != api::OK) __builtin_trap();
                r->SetReadOnly(true);
                if (r->ReadSuperblock() != api::OK || r->ReadCheckpoint() != api::OK ||
                    r->Generation() != generation + 2 || r->ExtraReferences() != extra)
                    __builtin_trap();
                r->Destroy();
            }
        }
    }
    w->Destroy();
    return 0;
}
