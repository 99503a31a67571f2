// The ReFS v3 mount: a 1 GiB volume (boot sector, three superblocks, a
// global allocator and the object table under two checkpoints) is written
// at start-up into a recorder over an all-zero device; each input is a list
// of patches applied through a second recorder, then the volume is mounted
// read-only (boot sector, superblocks, checkpoint, root tables) and
// writable, where one operation runs and a read-only mount afterwards must
// open what it wrote; the superblock copies are mended and the checkpoint
// rewritten, after which a second reading must agree; then two checkpoints
// are written and a fresh reading must adopt them.
//
// A patch: u8 area (bits 0-3: boot, cluster 30, the two end copies, the two
// checkpoint slots, then the first cluster of the root node of the
// allocator, the object table, the schema table and the reference counts;
// bit 7: seal the area again: a root node's references in both slots take
// its new checksum and the slots are sealed), u16 offset within it, u8
// length, then the bytes. The raw input is also verified as a sealed block.
#include <cstring>
#include "api/byteorder.h"
#include "core/memmgr.h"
#include "fslib/maintenance.h"
#include "fslib/refs3format.h"
#include "fslib/refsvolume.h"
#include "fslib/refsglobal.h"
#include "fslib/refsnode.h"
#include "fslib/refsnodeio.h"
#include "fslib/refsobjecttable.h"
#include "fslib/refstrctx.h"
#include "refs_mount_builder.h"
#include "zerodevice.h"

namespace {

using namespace VORN;

constexpr uint64_t kVolumeBytes = 1ull << 30;
constexpr uint32_t kCluster = 4096;

struct Formatted {
    Formatted() : image(&mm, &zero) {
        ok = refstest::BuildMountVolume(&mm, &image, kCluster, &built) == api::OK;
        clusters = built.clusters;
        for (uint32_t s = 0; s < 2; ++s) slots[s] = built.slots[s];
        // The roots as the newer slot names them.
        uint8_t block[2][kCluster];
        for (uint32_t s = 0; s < 2 && ok; ++s) {
            const uint64_t at = slots[s] * kCluster;
            ok = image.ReadBytes(&at, block[s], kCluster, 0) == api::OK;
        }
        const uint8_t* newer = api::GetLe64(block[0], 16) > api::GetLe64(block[1], 16) ? block[0] : block[1];
        for (uint32_t k = 0; k < 4 && ok; ++k) {
            const uint32_t at = api::GetLe32(newer, 148 + 4 * kRootIndexes[k]);
            ok = at && at + 8 <= kCluster;
            if (ok) roots[k] = api::GetLe64(newer, at);
        }
    }
    // The root node areas 6 to 9: allocator, objects, schemas, counts.
    static constexpr uint32_t kRootIndexes[4] = {REFS_ROOT_GLOBAL_ALLOCATOR, REFS_ROOT_OBJECTS, REFS_ROOT_SCHEMAS,
                                                 REFS_ROOT_REFCOUNTS};
    uint64_t roots[4] = {};
    core::TMemMgr mm{nullptr, 0};
    testsupport::ZeroDevice zero{kVolumeBytes};
    CRWBlockMemFsDump image;
    refstest::MountBuilt built;
    uint64_t clusters = 0, slots[2] = {};
    bool ok = false;
};

// A root node changed in place: the reference to it in each slot takes
// the node's checksum again, and the slot is sealed.
void ResealRoot(const Formatted& f, CFileSystemRefs* sealer, api::IDeviceRWBlock* device, uint32_t rootIndex,
                uint64_t first) {
    static uint8_t slot[kCluster];
    constexpr uint32_t kPerNode = 4;   // 16 KiB nodes at 4 KiB clusters
    static uint8_t node[kCluster * kPerNode];
    for (uint32_t s = 0; s < 2; ++s) {
        const uint64_t slotAt = f.slots[s] * kCluster;
        if (device->ReadBytes(&slotAt, slot, kCluster, 0)) return;
        const uint32_t at = api::GetLe32(slot, 148 + 4 * rootIndex);
        RefsPageReference parsed{};
        if (!at || at >= kCluster || RefsParsePageReference(slot + at, kCluster - at, &parsed)) continue;
        if (parsed.addresses[0] != first) continue;
        RefsNodeLocation where{};
        where.clusters = kPerNode;
        bool inside = true;
        for (uint32_t c = 0; c < kPerNode && inside; ++c) {
            where.addresses[c] = where.physical[c] = parsed.addresses[c];
            const uint64_t nodeAt = parsed.addresses[c] * kCluster;
            inside = parsed.addresses[c] < f.clusters &&
                     device->ReadBytes(&nodeAt, node + c * kCluster, kCluster, 0) == api::OK;
        }
        if (!inside) continue;
        const uint32_t size = RefsPageReferenceSize(parsed.length);
        uint8_t made[REFS_ROOT_REFERENCE_MAX + 64] = {};
        if (at + size > kCluster ||
            RefsMakePageReference(sealer->Io(), where, node, slot[at + 34], made) != size)
            continue;
        std::memcpy(slot + at, made, size);
        (void)sealer->ChecksumBlock(slot, kCluster, f.slots[s], api::GetLe32(slot, 88), api::GetLe32(slot, 92),
                                    false);
        if (device->WriteBytes(&slotAt, slot, kCluster, 0)) return;
    }
}

void Patch(const Formatted& f, CFileSystemRefs* sealer, api::IDeviceRWBlock* device, const uint8_t* data, size_t size) {
    static uint8_t buffer[kCluster];
    const uint64_t clusters[] = {30,         f.clusters - 2, f.clusters - 3, f.slots[0], f.slots[1],
                                 f.roots[0], f.roots[1],     f.roots[2],     f.roots[3]};
    size_t i = 0;
    while (i + 4 <= size) {
        const uint8_t kind = data[i];
        const uint32_t area = kind & 15;
        const uint32_t offset = api::GetLe16(data + i + 1);
        const uint32_t length = data[i + 3];
        i += 4;
        if (area > 9) {
            i += length;
            continue;
        }
        const uint32_t bytes = area ? kCluster : REFS_BOOT_READ_BYTES;
        const uint64_t at = area ? clusters[area - 1] * kCluster : 0;
        if (device->ReadBytes(&at, buffer, bytes, 0)) return;
        const uint32_t start = offset % bytes;
        for (uint32_t k = 0; k < length && i < size && start + k < bytes; ++k, ++i) buffer[start + k] = data[i];
        if ((kind & 0x80) && area <= 5) {
            if (!area) {
                api::PutLe16(buffer + REFS_BOOT_CHECKSUM, RefsBootChecksum(buffer, REFS_BOOT_READ_BYTES));
            } else {
                const uint32_t field = area <= 3 ? 120 : 88;
                (void)sealer->ChecksumBlock(buffer, bytes, at / kCluster, api::GetLe32(buffer, field),
                                            api::GetLe32(buffer, field + 4), false);
            }
        }
        if (device->WriteBytes(&at, buffer, bytes, 0)) return;
        if ((kind & 0x80) && area >= 6) ResealRoot(f, sealer, device, Formatted::kRootIndexes[area - 6], clusters[area - 1]);
    }
}

// A writable mount runs one operation (a range taken, an object row put);
// whatever it answers, a read-only mount afterwards must not fail where the
// writable one mounted, and finds the row when the operation succeeded.
void Operate(api::IMemoryManager* mm, api::IDeviceRWBlock* device) {
    auto* w = static_cast<CFileSystemRefs*>(CreateRefs3FileSystem(mm, nullptr, nullptr, nullptr));
    if (!w) return;
    uint64_t flags = 0;
    const bool mounted = w->Attach(device) == api::OK && w->ReInit(0, &flags) == api::OK;
    api::status_t st = api::ERR_INVALIDARG;
    if (mounted && w->GlobalAllocator() && !(w->StateFlags() & REFS_STATE_READ_ONLY)) {
        st = w->RunOperation(
            [](void* c, CmsTrCtx* tr) -> api::status_t {
                auto* v = static_cast<CFileSystemRefs*>(c);
                uint64_t marked = 0;
                const uint64_t start = v->ClusterCount() / 2;
                if (api::status_t e = v->GlobalAllocator()->MarkRange(tr, {start, 8}, true, true, &marked)) return e;
                const uint64_t id[2] = {0, 0x900};
                const uint64_t addresses[4] = {start, start + 1, start + 2, start + 3};
                uint8_t ref[REFS_ROOT_REFERENCE_MAX];
                if (api::status_t e = RefsBlankRootReference(&v->Io()->checksum, v->Geometry().checksumSet, addresses,
                                                             v->Geometry().clustersPerNode, ref))
                    return e;
                const uint8_t data[24] = {0x5A};
                const uint64_t kept = 1;
                return v->Objects()->InsertRow(tr, id, ref, REFS_ROOT_REFERENCE_MAX, &kept, data, sizeof(data),
                                               nullptr);
            },
            w);
    }
    w->Destroy();
    if (!mounted) return;
    auto* r = static_cast<CFileSystemRefs*>(CreateRefs3FileSystem(mm, nullptr, nullptr, nullptr));
    if (!r) return;
    // A volume mounted writable stays mountable: a failed write leaves the
    // previous checkpoint. (Init mounts read-only: no root is opened.)
    api::IDeviceRWBlock* devices[] = {device};
    (void)r->Init(devices, 1, 0, nullptr);
    const bool again = r->Mounted();
    if (!again && !st) __builtin_trap();
    if (again && !st) {
        const uint64_t id[2] = {0, 0x900};
        uint8_t* data = nullptr;
        uint32_t length = 0;
        if (r->Objects()->Lookup(r->Transaction(), id, nullptr, nullptr, nullptr, &data, &length) != api::OK ||
            length != 24 || !data || data[0] != 0x5A)
            __builtin_trap();
        mm->Free(data);
        (void)r->Transaction()->End();
    }
    r->Destroy();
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
    (void)fs->Init(devices, 1, 0, nullptr);
    if (v->Mounted()) {
        // What the mount took must lie where its checks said, and its
        // figures within the volume.
        for (uint32_t s = 0; s < 2; ++s)
            if (v->Slot(s).cluster <= 30 || v->Slot(s).cluster > v->ClusterCount() - 3) __builtin_trap();
        if (v->FreeClusters() > v->ClusterCount() || !(v->StateFlags() & REFS_STATE_READ_ONLY)) __builtin_trap();
    }
    fs->Destroy();
    Operate(&mm, &device);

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
