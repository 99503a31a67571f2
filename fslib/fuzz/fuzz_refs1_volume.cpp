// The ReFS v1 mount: one volume is formatted at start-up into a recorder
// over an all-zero device and mounted read-write once, which makes its root
// and metadata directories; each input is a list of patches applied through
// a second recorder, then the volume is mounted (boot sector, three
// superblocks, both checkpoints, metadata, volume information, upcase table,
// directories and metadata files), once writable and once read-only, each
// mount's directories listed and objects opened by id (the root's file
// among them, whose name comes from its id row), the writable mount's
// empty subdirectory deleted (the walk that collects its tables' pages
// reads them first), the checker run over the volume (never writing), the
// dump's walk run, the superblock copies mended and the backup boot sector
// repaired. Damage must answer a status.
//
// A patch: u8 area (bits 0-2: boot, block 30, the two end copies, the two
// checkpoint pages, the last sector; bit 3 instead: the root page of the
// root (bits 0 and 1 clear), the metadata directory's (bit 0) or the empty
// subdirectory's (bit 1) table, whose checksum in its object row, the
// object table's in the checkpoint and the checkpoint's own are then made
// to match; bit 7: checksum the page again), u16 offset
// within it, u8 length, then the bytes. The raw input is also read as an
// object's standard information, id-row key, directory link, stream extent
// row, volume record and stream root data followed by extent rows, which a
// stream read and write then walk over a small device, once from a list of
// the rows and once from a B+ extent table holding them.
#include <algorithm>
#include <cstring>
#include <vector>
#include "api/byteorder.h"
#include "core/memmgr.h"
#include "core/strings.h"
#include "core/timemgr.h"
#include "fslib/crc.h"
#include "fslib/emptymessage.h"
#include "fslib/maintenance.h"
#include "fslib/refs1check.h"
#include "fslib/refs1dir.h"
#include "fslib/refs1dump.h"
#include "fslib/refsobject.h"
#include "fslib/refs1extent.h"
#include "fslib/refs1stdinfo.h"
#include "fslib/refs1stream.h"
#include "fslib/refs1volinfo.h"
#include "fslib/refs1volume.h"
#include "fslib/refs1checkpoint.h"
#include "fslib/upcase.h"
#include "imagedevice.h"
#include "refs1allocstack.h"
#include "refs1cowtree.h"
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
        // The first read-write mount makes the directories.
        for (int pass = 0; ok && pass < 2; ++pass) {
            auto* fs = static_cast<CFileSystemRefs1*>(CreateRefs1FileSystem(&mm, nullptr, &time, nullptr));
            api::IDeviceRWBlock* devices[] = {&image};
            ok = fs && fs->Init(devices, 1, 0, nullptr) == api::OK;
            if (ok && pass == 0) {
                // A file in the root: its id row lies in the root directory's
                // page, where a patch of bit 3 reaches the name that opening
                // by id parses out of it.
                static const uint16_t name[] = {'f', 'i', 'l', 'e'};
                CFile* file = nullptr;
                ok = fs->GetRoot()->CreateFile(api::ENC_UTF16, name, 4, &file) == api::OK;
                if (ok) {
                    static const uint8_t bytes[] = "some bytes";
                    const uint64_t zero = 0;
                    uint64_t done = 0;
                    ok = file->Write(&zero, &done, bytes, sizeof(bytes)) == api::OK;
                    uint64_t directory = 0;
                    ok = RefsUnpackFileId1(file->GetId(), &directory, &fileNumber) == api::OK && ok;
                    (void)file->Flush(1);
                }
                // An empty subdirectory, which each writable mount deletes.
                static const uint16_t sub[] = {'s', 'u', 'b'};
                CDir* dir = nullptr;
                uint64_t subNumber = 0;
                ok = ok && fs->GetRoot()->CreateDir(api::ENC_UTF16, sub, 3, &dir) == api::OK &&
                     RefsUnpackFileId1(dir->GetId(), &kDirectories[2], &subNumber) == api::OK;
                if (dir) (void)dir->Flush(1);
            }
            if (ok && pass == 1) {
                // Where the pages a patch of bit 3 reaches lie.
                const CmsCheckpointView1& view = fs->Checkpoint();
                objects = api::GetLe64(view.roots[REFS1_REF_OBJECTS]);
                for (int i = 0; i < 2; ++i)
                    checkpoints[i] = fs->Superblock().slots[i];
                for (int i = 0; ok && i < 3; ++i) {
                    uint8_t value[64];
                    uint32_t length = sizeof(value);
                    ok = fs->Metadata()->Objects()->ReadObject(fs->Context(), kDirectories[i], value, &length) ==
                             api::OK &&
                         length >= 24;
                    directories[i] = api::GetLe64(value);
                }
            }
            if (fs) fs->Destroy();
        }
    }
    uint64_t kDirectories[3] = {REFS1_ROOT_DIRECTORY_ID, REFS1_METADATA_DIRECTORY_ID, 0};
    core::TMemMgr mm{nullptr, 0};
    testsupport::ZeroDevice zero{kVolumeBytes};
    CRWBlockMemFsDump image;
    refs1store::VolumeRoots roots;
    uint64_t objects = 0, checkpoints[2]{}, directories[3]{};
    // The number of the root's file.
    uint64_t fileNumber = 0;
    bool ok = false;
};

Formatted& Volume() {
    static Formatted f;
    return f;
}

// The stores of the walks share one upcase table, made once.
const uint16_t* Upcase() {
    static const std::vector<uint16_t> table = [] {
        std::vector<uint16_t> t(kUpcaseFlatSize);
        BuildUpcaseTable(t.data());
        return t;
    }();
    return table.data();
}

uint8_t* ReadPage(api::IDeviceRWBlock* device, uint64_t block, uint8_t* buffer) {
    const uint64_t at = block * REFS1_PAGE_BYTES;
    return device->ReadBytes(&at, buffer, REFS1_PAGE_BYTES, 0) == api::OK ? buffer : nullptr;
}

void WritePage(api::IDeviceRWBlock* device, uint64_t block, const uint8_t* buffer) {
    const uint64_t at = block * REFS1_PAGE_BYTES;
    (void)device->WriteBytes(&at, buffer, REFS1_PAGE_BYTES, 0);
}

// A zeroed scratch device of `bytes` for the stream walks: its writes kept
// in memory, only where they land (a filled vector cost most of a run).
struct Scratch {
    explicit Scratch(uint64_t bytes) : zero(bytes), device(&mm, &zero) {}
    core::TMemMgr mm{nullptr, 0};
    testsupport::ZeroDevice zero;
    CRWBlockMemFsDump device;
};

// A directory table's root page patched: its new checksum replaces the old
// one in the object table's root page, whose own goes into both
// checkpoints (resealed), so that the damage reaches the directory code.
void PatchDirectory(const Formatted& f, api::IDeviceRWBlock* device, uint32_t which, uint32_t offset,
                    const uint8_t* bytes, uint32_t length) {
    static uint8_t page[REFS1_PAGE_BYTES], objects[REFS1_PAGE_BYTES], ckpt[REFS1_PAGE_BYTES];
    const uint64_t block = f.directories[which & 2 ? 2 : which & 1];
    if (!ReadPage(device, block, page) || !ReadPage(device, f.objects, objects)) return;
    const uint64_t oldSum = Crc64(page, REFS1_PAGE_BYTES);
    const uint32_t start = offset % REFS1_PAGE_BYTES;
    for (uint32_t k = 0; k < length && start + k < REFS1_PAGE_BYTES; ++k) page[start + k] = bytes[k];
    const uint64_t newSum = Crc64(page, REFS1_PAGE_BYTES);
    WritePage(device, block, page);
    const uint64_t oldObjects = Crc64(objects, REFS1_PAGE_BYTES);
    for (uint32_t at = 0; at + 8 <= REFS1_PAGE_BYTES; ++at)
        if (api::GetLe64(objects + at) == oldSum) api::PutLe64(objects + at, newSum);
    const uint64_t newObjects = Crc64(objects, REFS1_PAGE_BYTES);
    WritePage(device, f.objects, objects);
    for (const uint64_t c : f.checkpoints) {
        if (!ReadPage(device, c, ckpt)) continue;
        for (uint32_t at = 0; at + 8 <= REFS1_PAGE_BYTES; ++at)
            if (api::GetLe64(ckpt + at) == oldObjects) api::PutLe64(ckpt + at, newObjects);
        (void)RefsSealPage1(ckpt, REFS1_PAGE_BYTES, c, api::GetLe32(ckpt, REFS1_CKPT_SELF_AREA),
                            api::GetLe32(ckpt, REFS1_CKPT_SELF_AREA + 4), false, REFS1_CHECKSUM_CRC64);
        WritePage(device, c, ckpt);
    }
}

// A file's sizes, its first bytes, the map of its start and its link text.
void ReadFile(CFile* file) {
    static uint8_t buffer[0x20000];
    uint64_t size = 0, allocated = 0, valid = 0;
    if (file->GetSize(&size, &allocated, &valid) != api::OK) return;
    const uint64_t zero = 0, want = size < sizeof(buffer) ? size : sizeof(buffer);
    uint64_t done = 0;
    if (file->Read(&zero, &done, buffer, want) == api::OK && done > want) __builtin_trap();
    FsMapInfo map{};
    (void)file->GetMap(&zero, &want, 0, &map);
    char link[64];
    uint64_t length = 0;
    // The text always ends inside the buffer.
    if (file->ReadLink(link, sizeof(link), &length) == api::OK && !std::memchr(link, 0, sizeof(link)))
        __builtin_trap();
}

// Lists a directory (a bounded number of entries) and asks for its
// entries' information by name.
void List(CFileSystemRefs1* fs, CDir* dir) {
    uint8_t empty = 0;
    uint64_t dirs = 0, files = 0;
    if (dir->GetSubDirAndFilesCount(&empty, &dirs, &files) == api::OK && empty != (dirs + files == 0))
        __builtin_trap();
    CEntryNumerator* e = nullptr;
    if (dir->OpenEnumerator(&e, 0) != api::OK) return;
    static FSObjectInfo info;
    for (int n = 0; n < 64; ++n) {
        std::memset(&info, 0, sizeof(info));
        const api::status_t st = dir->FindNext(e, &info);
        if (st) break;
        if (info.longNameLength > 256 || info.linkCount != 1) __builtin_trap();
        FSObjectInfo again{};
        (void)dir->GetObjectInfo(api::ENC_UTF16, info.longName, info.longNameLength, &again);
        // Each entry opened: a file's stream read, mapped and read as a link.
        CFSObject* o = nullptr;
        const api::status_t opened = dir->Open(api::ENC_UTF16, info.longName, info.longNameLength, &o);
        if ((opened == api::OK) != (o != nullptr)) __builtin_trap();
        if (!o) continue;
        if (o->GetKind() == FS_KIND_FILE) ReadFile(static_cast<CFile*>(o));
        if (o != fs->GetRoot() && o != fs->MetadataDirectory()) (void)o->Flush(1);
    }
    e->Destroy();
}

// The mounted volume's directories listed and objects opened by id.
void Browse(CFileSystemRefs1* fs) {
    if (CDir* root = fs->GetRoot()) List(fs, root);
    if (CDirRefs1* meta = fs->MetadataDirectory()) List(fs, meta);
    const uint64_t ids[][2] = {{REFS1_ROOT_DIRECTORY_ID, 0},
                               {REFS1_METADATA_DIRECTORY_ID, 0},
                               {REFS1_METADATA_DIRECTORY_ID, REFS1_SECURITY_FILE_NUMBER},
                               {REFS1_METADATA_DIRECTORY_ID, REFS1_DIRECT_IO_FILE_NUMBER},
                               {REFS1_ROOT_DIRECTORY_ID, 5},
                               {REFS1_ROOT_DIRECTORY_ID, Volume().fileNumber}};
    for (const auto& id : ids) {
        uint64_t packed = RefsPackFileId1(id[0], id[1]);
        CFSObject* o = nullptr;
        const api::status_t st = fs->OpenById(&packed, 0, nullptr, &o);
        if ((st == api::OK) != (o != nullptr)) __builtin_trap();
        if (!o) continue;
        if (o->GetKind() == FS_KIND_FILE) ReadFile(static_cast<CFile*>(o));
        // The holder by id lets go; the root and the metadata directory stay.
        (void)o->Flush(1);
    }
}

// The empty subdirectory deleted: its tables' pages are collected by a walk
// that reads them all before anything changes.
void DeleteSubdirectory(CFileSystemRefs1* fs) {
    static const uint16_t sub[] = {'s', 'u', 'b'};
    if (CDir* root = fs->GetRoot()) (void)root->Unlink(api::ENC_UTF16, sub, 3, nullptr);
}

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
        if (kind & 0x08) {
            const uint32_t n = std::min<uint32_t>(length, uint32_t(size - i));
            PatchDirectory(f, device, kind, offset, data + i, n);
            i += n;
            continue;
        }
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
    Scratch scratch(1 << 20);
    api::IDeviceRWBlock* device = &scratch.device;
    static uint8_t buffer[0x10000];
    const uint64_t position = sizes.valid;
    const uint64_t bytes = sizes.allocated % sizeof(buffer);
    uint64_t count = 0;
    if (RefsReadStreamData1(rows, device, sizes, position, buffer, bytes, &count) == api::OK && count > bytes)
        __builtin_trap();
    CmsStreamSizes1 after = sizes;
    if (RefsStreamIo1(rows, device, &after, position, buffer, bytes, true) == api::OK) {
        // What was written has blocks to be read from.
        if (RefsStreamIo1(rows, device, &after, position, buffer, bytes, false) != api::OK) __builtin_trap();
        if (bytes && after.valid < position + bytes) __builtin_trap();
    }
    // Zeros up to the write as well, from the start of the stream.
    after = sizes;
    (void)RefsStreamWriteFrom1(rows, device, &after, 0, position % (1 << 20), buffer, bytes);
}

// Frees over rows that may carry checksums of any length, in a stream
// beside an allocator: a free carries the checksums of the blocks it keeps
// and must refuse what does not cover its row. Rows start at `at`; each
// takes 32 bytes and as many more as its byte 28 says; then come the frees.
void FreeWalk(const uint8_t* data, uint32_t length, uint32_t at) {
    core::TMemMgr mm(nullptr, 0);
    refs1store::AllocatorStack stack(&mm, Upcase());
    stack.host.pages = 4096;
    if (stack.Init()) return;
    Scratch scratch(64 * (1 << REFS1_BLOCK_SHIFT));
    CmsSpace1 space;
    CmsCheckpoints1 checkpoints(&mm, &scratch.device, &space);
    if (checkpoints.Init()) return;
    CmsSchemaDesc1 schema = kRefs1RangeMapSchema;
    RefsFixUpSchema1(&schema, 0x120);
    refs1store::CowTree tree(&mm, stack.ctx.get(), schema, &scratch.device, &checkpoints, nullptr, 10, 20);
    if (tree.opened) return;
    CmsTrCtx1* ctx = stack.ctx.get();
    for (uint32_t n = 0; at + REFS1_EXTENT_VALUE <= length && n < 4; ++n) {
        const uint32_t value = std::min<uint32_t>(length - at, REFS1_EXTENT_VALUE + data[at + 28] % 200);
        (void)tree.table->Insert(ctx, {16, data + at, value, data + at}, 50, 0, nullptr, nullptr);
        at += value;
    }
    if (ctx->Commit(false)) return;
    ctx->Reset();
    for (uint32_t n = 0; at + 2 <= length && n < 4; ++n, at += 2) {
        const api::status_t st = RefsFreeStreamRange1(ctx, tree.table, stack.second, 0x700, 4, data[at], data[at + 1]);
        if (st) ctx->Abort();
        else if (ctx->Commit(false)) ctx->Abort();
        ctx->Reset();
    }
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
    refs1store::StoreTable table(&mm, schema, Upcase());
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
    // The rows' checksums: stored ones checked and rewritten, the rest of
    // the input taken as rows that carry checksum data of any length.
    for (uint32_t at = REFS1_STREAM_ROOT_MIN + 8 * REFS1_EXTENT_VALUE, n = 0; at + REFS1_EXTENT_VALUE <= length && n < 4;
         ++n) {
        const uint32_t value = std::min<uint32_t>(length - at, REFS1_EXTENT_VALUE + data[at + 28] % 200);
        (void)table.table->Insert(table.ctx.get(), {16, data + at, value, data + at}, 50, 0, nullptr, nullptr);
        at += value;
    }
    Scratch scratch(1 << 20);
    api::IDeviceRWBlock* device = &scratch.device;
    static uint8_t buffer[0x10000];
    const uint64_t position = sizes.valid % (1 << 20), bytes = sizes.allocated % sizeof(buffer);
    for (const uint8_t method : {uint8_t{REFS1_CHECKSUM_CRC64}, data[0]})
        (void)RefsVerifyDataChecksums1(table.ctx.get(), table.table, method, device, position, bytes);
    (void)RefsUpdateDataChecksums1(table.ctx.get(), table.table, REFS1_CHECKSUM_CRC64, device, position / 2,
                                   position, buffer, bytes);
    (void)RefsVerifyDataChecksums1(table.ctx.get(), table.table, REFS1_CHECKSUM_CRC64, device, 0, position + bytes);
    FreeWalk(data, length, REFS1_STREAM_ROOT_MIN + 8 * REFS1_EXTENT_VALUE);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Formatted& f = Volume();
    if (!f.ok) __builtin_trap(); // the start-up volume must be written
    core::TMemMgr mm(nullptr, 0);
    CRWBlockMemFsDump device(&mm, &f.image);
    Patch(f, &device, data, size);
    {
        // The checker's walk over the damaged volume writes nothing.
        static core::TimeManager time;
        core::StringManager sm(&mm, nullptr);
        testsupport::ImageDevice watched(&device);
        CEmptyMessage sink;
        FsCheckResult r{};
        (void)CheckRefs1(&mm, &watched, &sm, &time, &sink, nullptr, nullptr, &r);
        if (!watched.writes.empty()) __builtin_trap();
    }

    CFileSystem* fs = CreateRefs1FileSystem(&mm, nullptr, nullptr, nullptr);
    if (!fs) return 0;
    auto* v1 = static_cast<CFileSystemRefs1*>(fs);
    api::IDeviceRWBlock* devices[] = {&device};
    const api::status_t st = fs->Init(devices, 1, 0, nullptr);
    const bool read = st == api::OK;
    if (read) {
        Browse(v1);
        DeleteSubdirectory(v1);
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
            Browse(static_cast<CFileSystemRefs1*>(ro));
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
    {
        // The dump's walk: a bitmap of the volume's blocks, or a status.
        uint8_t* bits = nullptr;
        uint32_t count = 0, shift = 0, outside = 0;
        if (GetRefs1DumpBitmap(&mm, &device, nullptr, &bits, &count, &shift, &outside) == api::OK) {
            if (!bits || shift != 14) __builtin_trap();
            mm.Free(bits);
        } else if (bits) {
            __builtin_trap();
        }
    }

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
