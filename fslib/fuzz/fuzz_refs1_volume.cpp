// The ReFS v1 mount's reading path: one volume is formatted at start-up
// into a recorder over an all-zero device; each input is a list of patches
// applied through a second recorder, then the volume is mounted (boot
// sector, three superblocks, both checkpoints, metadata, volume information
// and upcase table), once writable and once read-only (where a new volume
// mounts and answers its figures), the superblock copies are mended and the
// backup boot sector repaired. Damage must answer a status.
//
// A patch: u8 area (bits 0-2: boot, block 30, the two end copies, the two
// checkpoint pages, the last sector; bit 7: checksum the page again), u16
// offset within it, u8 length, then the bytes. The raw input is also read
// as an object's standard information, id-row key, directory link, stream
// extent row, volume record and stream root data followed by extent rows,
// which a stream read and write then walk over a small device, once from a
// list of the rows and once from a B+ extent table holding them.
#include <cstring>
#include <vector>
#include "api/byteorder.h"
#include "core/memmgr.h"
#include "core/timemgr.h"
#include "fslib/maintenance.h"
#include "fslib/refs1extent.h"
#include "fslib/refs1stdinfo.h"
#include "fslib/refs1stream.h"
#include "fslib/refs1volinfo.h"
#include "fslib/refs1volume.h"
#include "imagedevice.h"
#include "refs1extentrows.h"
#include "refs1storetable.h"
#include "refs1volumeroots.h"
#include "zerodevice.h"

namespace {

using namespace VORN;

constexpr uint64_t kVolumeBytes = 1ull << 30;

struct Formatted {
    Formatted() : image(&mm, &zero) {
        core::TimeManager time;
        ok = refs1store::WriteVolumeRoots(&mm, &image, &time, 0x1122334455667788ull, &roots) == api::OK;
    }
    core::TMemMgr mm{nullptr, 0};
    testsupport::ZeroDevice zero{kVolumeBytes};
    CRWBlockMemFsDump image;
    refs1store::VolumeRoots roots;
    bool ok = false;
};

// Byte offset and size of an area, and where its self-area field lies (0: the boot checksum).
void Area(const Formatted& f, uint32_t area, uint64_t* at, uint32_t* bytes, uint32_t* selfField) {
    const uint64_t n = f.roots.geometry.blockCount;
    const uint64_t blocks[] = {30, n - 2, n - 3, f.roots.geometry.slots[0], f.roots.geometry.slots[1]};
    *selfField = 0;
    if (area == 0 || area >= 6) {
        *at = area == 0 ? 0 : kVolumeBytes - 512;
        *bytes = 512;
        return;
    }
    *at = blocks[area - 1] * REFS1_PAGE_BYTES;
    *bytes = REFS1_PAGE_BYTES;
    *selfField = area <= 3 ? REFS1_SB_SELF_AREA : REFS1_CKPT_SELF_AREA;
}

void Patch(const Formatted& f, api::IDeviceRWBlock* device, const uint8_t* data, size_t size) {
    static uint8_t buffer[REFS1_PAGE_BYTES];
    size_t i = 0;
    while (i + 4 <= size) {
        const uint8_t kind = data[i];
        const uint32_t offset = api::GetLe16(data + i + 1);
        const uint32_t length = data[i + 3];
        i += 4;
        uint64_t at;
        uint32_t bytes, selfField;
        Area(f, kind & 7, &at, &bytes, &selfField);
        if (device->ReadBytes(&at, buffer, bytes, 0)) return;
        const uint32_t start = offset % bytes;
        for (uint32_t k = 0; k < length && i < size && start + k < bytes; ++k, ++i) buffer[start + k] = data[i];
        if (kind & 0x80) {
            if (!selfField)
                api::PutLe16(buffer + REFS_BOOT_CHECKSUM, RefsBootChecksum(buffer, REFS_BOOT_READ_BYTES));
            else
                (void)RefsSealPage1(buffer, bytes, at / REFS1_PAGE_BYTES, api::GetLe32(buffer, selfField),
                                    api::GetLe32(buffer, selfField + 4), false, REFS1_CHECKSUM_CRC64);
        }
        if (device->WriteBytes(&at, buffer, bytes, 0)) return;
    }
}

// A read and a write of at most 64 KiB at the valid size over a 1 MiB
// device, through rows.
void StreamWalk(CmsExtentSource1* rows, const CmsStreamSizes1& sizes) {
    testsupport::ImageDevice device(std::vector<uint8_t>(1 << 20, 0));
    static uint8_t buffer[0x10000];
    const uint64_t position = sizes.valid;
    const uint64_t bytes = sizes.allocated % sizeof(buffer);
    uint64_t count = 0;
    if (RefsReadStreamData1(rows, &device, sizes, position, buffer, bytes, &count) == api::OK && count > bytes)
        __builtin_trap();
    CmsStreamSizes1 after = sizes;
    if (RefsStreamIo1(rows, &device, &after, position, buffer, bytes, true) == api::OK) {
        // What was written has blocks to be read from.
        if (RefsStreamIo1(rows, &device, &after, position, buffer, bytes, false) != api::OK) __builtin_trap();
        if (bytes && after.valid < position + bytes) __builtin_trap();
    }
    // Zeros up to the write as well, from the start of the stream.
    after = sizes;
    (void)RefsStreamWriteFrom1(rows, &device, &after, 0, position % (1 << 20), buffer, bytes);
}

// Root data, then up to eight 32-byte extent rows, walked from a list of
// the rows that parse and from a B+ extent table holding them as stored
// rows. A table row's key is the row's own range, or (when the root data's
// byte of that row is odd) the 16 bytes behind it, so that keys and values
// may disagree as on a damaged disk.
void StreamWalk(const uint8_t* data, uint32_t length) {
    CmsStreamSizes1 sizes{};
    if (RefsParseStreamSizes1(data, length, &sizes) != api::OK) return;
    std::vector<CmsExtent1> list;
    core::TMemMgr mm(nullptr, 0);
    CmsSchemaDesc1 schema = kRefs1RangeMapSchema;
    RefsFixUpSchema1(&schema, 0x120);
    refs1store::StoreTable table(&mm, schema);
    const bool opened = table.Open(false) == api::OK;
    uint32_t row = 0;
    for (uint32_t at = REFS1_STREAM_ROOT_MIN; at + REFS1_EXTENT_VALUE <= length && row < 8;
         at += REFS1_EXTENT_VALUE, ++row) {
        CmsExtent1 e{};
        if (RefsParseExtent1(data + at, REFS1_EXTENT_VALUE, &e) == api::OK) list.push_back(e);
        const uint8_t* key = data[row] & 1 ? data + at + 16 : data + at;
        if (opened)
            (void)table.table->Insert(table.ctx.get(), {16, key, REFS1_EXTENT_VALUE, data + at}, 50, 0, nullptr,
                                      nullptr);
    }
    refs1test::ExtentRows rows(list);
    StreamWalk(&rows, sizes);
    if (!opened) return;
    CmsExtentTableSource1 source(table.ctx.get(), table.table);
    StreamWalk(&source, sizes);
    // Every row from the start, as a stream's map walks them.
    CmsExtent1 e{};
    api::status_t st = source.AtOrBefore(0, &e);
    if (st == REFS_NOT_FOUND) st = source.After(0, &e);
    for (uint32_t n = 0; st == api::OK; ++n) {
        if (n > 8) __builtin_trap(); // more rows than were inserted
        st = source.Next(&e);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Formatted f;
    if (!f.ok) __builtin_trap(); // the start-up volume must be written
    core::TMemMgr mm(nullptr, 0);
    CRWBlockMemFsDump device(&mm, &f.image);
    Patch(f, &device, data, size);

    CFileSystem* fs = CreateRefs1FileSystem(&mm, nullptr, nullptr, nullptr);
    if (!fs) return 0;
    auto* v1 = static_cast<CFileSystemRefs1*>(fs);
    api::IDeviceRWBlock* devices[] = {&device};
    const api::status_t st = fs->Init(devices, 1, 0, nullptr);
    const bool read = st == api::ERR_NOTSUPPORTED;
    if (read) {
        // What the mount took must lie where its checks said.
        const CmsSuperblock1& sb = v1->Superblock();
        if (sb.slots[0] < 31 || sb.slots[1] < 31 || sb.slots[0] > v1->BlockCount() - 3 ||
            sb.slots[1] > v1->BlockCount() - 3 || v1->Checkpoint().refCount < REFS1_CKPT_ROOTS)
            __builtin_trap();
    }
    {
        // Read-only, a new volume mounts with its root unopened.
        testsupport::ImageDevice readOnly(&device);
        readOnly.readOnly = true;
        CFileSystem* ro = CreateRefs1FileSystem(&mm, nullptr, nullptr, nullptr);
        if (!ro) return 0;
        api::IDeviceRWBlock* devs[] = {&readOnly};
        if (ro->Init(devs, 1, 0, nullptr) == api::OK) {
            uint64_t freeClusters = 0, total = 0, serial = 0, serialLength = 0;
            uint32_t cluster = 0;
            uint16_t label[40];
            // A patched label may not fit the buffer: only the figures of an
            // answered call are checked.
            if (ro->GetVolumeInfo(&freeClusters, &total, &cluster, &serial, 8, &serialLength, api::ENC_UTF16, label,
                                  sizeof(label), nullptr, nullptr) == api::OK &&
                cluster != REFS1_CLUSTER_BYTES)
                __builtin_trap();
        }
        // Whatever the mount answered, a read-only device is never written.
        if (!readOnly.writes.empty()) __builtin_trap();
        ro->Destroy();
    }
    CmsBootGeometry1 geometry{};
    if (RefsCheckBoot1(&device, nullptr, &geometry) == api::OK) {
        // A writable reading mends the copies; a second one must find them agreeing.
        const uint64_t blocks = geometry.blockCount & ~(REFS1_BLOCK_ROUNDING - 1);
        CmsSuperblock1 sb{};
        if (RefsReadSuperblock1(&mm, &device, blocks, false, 0, nullptr, &sb) == api::OK) {
            CmsSuperblock1 again{};
            if (RefsReadSuperblock1(&mm, &device, blocks, false, 0, nullptr, &again) != api::OK) __builtin_trap();
            if (again.sequence != sb.sequence || again.slots[0] != sb.slots[0] || again.slots[1] != sb.slots[1])
                __builtin_trap();
        }
        bool written = false;
        (void)RefsRepairBackupBoot1(&device, geometry, nullptr, &written);
    }
    fs->Destroy();

    // The object records, read from the raw input as a row's value or key.
    const uint32_t length = size > 4096 ? 4096 : uint32_t(size);
    CmsStdInfo1 info{};
    if (RefsParseStdInfo1(data, length, &info) == api::OK) {
        uint8_t again[REFS1_STDINFO_BYTES];
        RefsBuildStdInfo1(info, true, again);
        CmsStdInfo1 back{};
        if (RefsParseStdInfo1(again, sizeof(again), &back) != api::OK || back.directoryId != info.directoryId)
            __builtin_trap();
    }
    uint64_t first = 0, second = 0;
    (void)RefsParseIdKey1(data, length, &first, &second);
    (void)RefsParseDirLink1(data, length, &first);
    CmsExtent1 extent{};
    if (RefsParseExtent1(data, length, &extent) == api::OK) {
        // Freeing any range of a sound row keeps the parts inside the row.
        const CmsExtentCut1 cut = RefsCutExtent1(extent, extent.virtualStart + 1, extent.length / 2);
        if (cut.head.length + cut.tail.length + cut.freed.length != (cut.freed.length ? extent.length : 0))
            __builtin_trap();
    }
    CmsVolumeRecord1 record{};
    if (RefsParseVolumeRecord1(data, length, &record) == api::OK) {
        CmsSpace1 space;
        RefsGrantReservations1(record, record.created, record.wanted[0], &space);
        if (space.granted1 > space.wanted1 || space.granted2 > space.wanted2) __builtin_trap();
    }
    uint32_t units = 0;
    if (RefsParseLabel(length, &units) == api::OK && units * 2 > REFS_LABEL_MAX_BYTES) __builtin_trap();
    StreamWalk(data, length);
    return 0;
}
