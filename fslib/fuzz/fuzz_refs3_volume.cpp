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
//
// Bit 6 of the first byte picks a second volume instead: the formatter's
// (512 MiB, 4 KiB clusters), whose container rows, their companion and the
// volume information table the mount reads too. It mounts read-only (the
// tables sit behind container translation), so it is only mounted and
// walked. Its areas 10 to 13 are the first clusters of the root nodes of the
// container rows, their copy, the companion and the volume information
// table; sealing the last also puts its checksum into the object table's
// row (both copies' roots, then both slots). Area 14 is the redo log's page
// where a replay of that volume starts and area 15 its first control copy;
// sealing either stamps the log's identity (signature, log identifier and
// generation, for the page) and the page's checksum, so that the writable
// mount of the checker reads records the input shapes.
//
// The writable mount also opens its root (made when missing), makes a file
// and renames it out of its directory, and opens objects by id (fixed ones,
// that file, and ids from the input's head: directories, files through
// their id rows), closing what it opened.
//
// On the mounted volume the control codes then run with buffers cut from
// the input's tail (code, sizes, input bytes; object handles that name
// nothing open, from the input or the volume's own address), and the
// checker and the dump (which walks the directory tree too) run over the
// patched device through a recorder of their writes: they must write
// nothing.
#include <algorithm>
#include <cstring>
#include <memory>
#include "api/byteorder.h"
#include "core/memmgr.h"
#include "core/strings.h"
#include "core/timemgr.h"
#include "fslib/emptymessage.h"
#include "fslib/maintenance.h"
#include "fslib/refscheck.h"
#include "fslib/refsdump.h"
#include "fslib/refs3format.h"
#include "fslib/refsvolume.h"
#include "fslib/refsglobal.h"
#include "fslib/refslog.h"
#include "fslib/refsnode.h"
#include "fslib/refsnodeio.h"
#include "fslib/refsobjecttable.h"
#include "fslib/refstrctx.h"
#include "imagedevice.h"
#include "refs_mount_builder.h"
#include "zerodevice.h"

namespace {

using namespace VORN;

constexpr uint64_t kVolumeBytes = 1ull << 30;
constexpr uint64_t kFormattedBytes = 512ull << 20;   // the smallest volume the formatter makes
constexpr uint32_t kCluster = 4096;
constexpr uint32_t kPerNode = 4;   // 16 KiB nodes at 4 KiB clusters
constexpr uint32_t kAreas = 14;
constexpr uint32_t kInfoArea = 13;
constexpr uint32_t kObjectsArea = 7;
constexpr uint32_t kObjectsCopy = kAreas;   // not patched, resealed with the volume information
// Patch codes past the node areas: the redo log's record page and its first
// control copy. Code 14 is never the object table's copy, which shares the
// number as an index of `at` but is only resealed, never patched.
constexpr uint32_t kLogPagePatch = kAreas, kLogControlPatch = kAreas + 1;
// Root indexes of the areas 6 to 12 and of the object table's copy.
constexpr uint32_t kRootIndexes[kAreas + 1] = {0,
                                               0,
                                               0,
                                               0,
                                               0,
                                               0,
                                               REFS_ROOT_GLOBAL_ALLOCATOR,
                                               REFS_ROOT_OBJECTS,
                                               REFS_ROOT_SCHEMAS,
                                               REFS_ROOT_REFCOUNTS,
                                               REFS_ROOT_CONTAINERS,
                                               REFS_ROOT_CONTAINERS_COPY,
                                               REFS_ROOT_CONTAINER_COMPANION,
                                               0,
                                               REFS_ROOT_OBJECTS_COPY};

class FixedTime final : public api::ITime {
public:
    uint64_t GetTime() override { return 132223104000000000ull; }
    int32_t GetTimeZoneBias() override { return 0; }
    void Release() override {}
};

// A start-up volume and where its patch areas lie: `at` the disk cluster of
// each area (0: the volume has none), `named` the first address the
// references name (a container address where the table sits behind one).
struct Base {
    explicit Base(bool formatted) : device(formatted ? kFormattedBytes : kVolumeBytes), image(&mm, &device) {
        ok = formatted ? Format() : Build();
        for (uint32_t s = 0; s < 2 && ok; ++s) {
            const uint64_t at = slots[s] * kCluster;
            ok = image.ReadBytes(&at, block[s], kCluster, 0) == api::OK;
        }
        if (!ok) return;
        const uint32_t last = formatted ? kAreas : 9;
        at[1] = 30, at[2] = clusters - 2, at[3] = clusters - 3, at[4] = slots[0], at[5] = slots[1];
        // The roots as the newer slot names them.
        const uint8_t* newer = api::GetLe64(block[0], 16) > api::GetLe64(block[1], 16) ? block[0] : block[1];
        for (uint32_t k = 6; k <= last && ok; ++k) {
            if (k == kInfoArea) continue;
            const uint32_t offset = api::GetLe32(newer, 148 + 4 * kRootIndexes[k]);
            RefsPageReference parsed{};
            if (!offset || offset >= kCluster || RefsParsePageReference(newer + offset, kCluster - offset, &parsed))
                continue;   // a root the volume does not name
            references[k] = newer + offset;
            room[k] = kCluster - offset;
            named[k] = parsed.addresses[0];
        }
        if (!formatted) {
            for (uint32_t k = 6; k <= 9; ++k) at[k] = named[k];
            ok = named[6] && named[7] && named[8] && named[9];
            return;
        }
        if (infoLength) named[kInfoArea] = api::GetLe64(info, 0), references[kInfoArea] = info, room[kInfoArea] = infoLength;
        Locate();
        ok = at[6] && at[7] && at[10] && at[kInfoArea];
    }

    bool Build() {
        refstest::MountBuilt built;
        if (refstest::BuildMountVolume(&mm, &image, kCluster, &built) != api::OK) return false;
        clusters = built.clusters;
        slots[0] = built.slots[0], slots[1] = built.slots[1];
        return true;
    }

    // The formatter's volume; a read-only mount (over a throw-away layer)
    // gives its slots and the volume information table's reference.
    bool Format() {
        FixedTime time;
        RefsFormatOptions options{};
        options.serial = 0x1234;
        options.serialLength = 8;
        static const char16_t label[] = u"FUZZ";
        if (FormatRefs3(&mm, &image, nullptr, &time, nullptr, nullptr, 0, kCluster, api::ENC_UTF16, label, 4,
                        &options) != api::OK)
            return false;
        CRWBlockMemFsDump layer(&mm, &image);
        auto* v = static_cast<CFileSystemRefs*>(CreateRefs3FileSystem(&mm, nullptr, nullptr, nullptr));
        if (!v) return false;
        (void)v->MountStore(&layer, true);
        bool found = v->Mounted() && v->Geometry().clustersPerNode == kPerNode;
        if (found) {
            clusters = v->ClusterCount();
            slots[0] = v->Slot(0).cluster, slots[1] = v->Slot(1).cluster;
            const uint64_t id[2] = {0, REFS_VOLUME_INFO_ID};
            uint8_t* data = nullptr;
            uint32_t length = 0;
            uint64_t kept = 0;
            found = v->Objects()->Lookup(v->Transaction(), id, info, &infoLength, &kept, &data, &length) == api::OK &&
                    infoLength >= 40 && infoLength <= sizeof(info);
            if (data) mm.Free(data);
            (void)v->Transaction()->End();
            // The log's first record page (lap 0, page 1) and control copy 0.
            const RefsLogfileInfo& log = v->LogfileInfo();
            logAt[0] = log.firstCluster + 4096 / kCluster;
            logAt[1] = log.control0;
            logSignature = v->VolumeSignature();
            uint8_t control[4096];
            const uint64_t controlAt = log.control0 * kCluster;
            found = found && v->LogfileInfoRead() && image.ReadBytes(&controlAt, control, sizeof(control), 0) == api::OK;
            std::memcpy(logGuid, control + 176 + 40, 16);
            logGeneration = api::GetLe32(control, 176 + 56);
        }
        v->Destroy();
        return found;
    }

    // Every node of the volume whose header names a root's first address and
    // whose checksum is the one its reference holds: that root's disk place.
    void Locate() {
        auto* sealer = static_cast<CFileSystemRefs*>(CreateRefs3FileSystem(&mm, nullptr, nullptr, nullptr));
        if (!sealer) return;
        (void)sealer->Attach(&image);
        constexpr uint32_t kChunk = 256;
        static uint8_t chunk[(kChunk + kPerNode) * kCluster];
        for (uint64_t c = 0; c + kPerNode <= clusters; c += kChunk) {
            const uint64_t at0 = c * kCluster;
            const uint64_t count = clusters - c < kChunk + kPerNode ? clusters - c : kChunk + kPerNode;
            if (image.ReadBytes(&at0, chunk, count * kCluster, 0)) break;
            for (uint32_t i = 0; i < kChunk && i + kPerNode <= count; ++i) {
                const uint8_t* node = chunk + i * kCluster;
                if (api::GetLe32(node, 0) != REFS_NODE_SIGNATURE) continue;
                const uint64_t first = api::GetLe64(node, 32);
                for (uint32_t k = 6; k <= kAreas; ++k) {
                    if (at[k] || !references[k] || named[k] != first) continue;
                    RefsPageReference parsed{};
                    if (RefsParsePageReference(references[k], room[k], &parsed)) continue;
                    RefsNodeLocation where{};
                    where.clusters = kPerNode;
                    for (uint32_t n = 0; n < kPerNode; ++n)
                        where.addresses[n] = parsed.addresses[n], where.physical[n] = c + i + n;
                    uint8_t made[REFS_ROOT_REFERENCE_MAX + 64] = {};
                    const uint32_t size = RefsMakePageReference(sealer->Io(), where, node, parsed.type, made);
                    if (size == RefsPageReferenceSize(parsed.length) && !std::memcmp(made, references[k], size))
                        at[k] = c + i;
                }
            }
        }
        sealer->Destroy();
    }

    core::TMemMgr mm{nullptr, 0};
    testsupport::ZeroDevice device;
    CRWBlockMemFsDump image;
    uint64_t clusters = 0, slots[2] = {};
    uint64_t at[kAreas + 1] = {}, named[kAreas + 1] = {};
    const uint8_t* references[kAreas + 1] = {};
    uint32_t room[kAreas + 1] = {};
    uint8_t block[2][kCluster] = {};
    uint8_t info[REFS_ROOT_REFERENCE_MAX] = {};
    uint32_t infoLength = 0;
    uint64_t logAt[2] = {};
    uint32_t logSignature = 0, logGeneration = 0;
    uint8_t logGuid[16] = {};
    bool ok = false;
};

// A node read from its disk place with the addresses its reference names.
bool ReadNode(const Base& f, api::IDeviceRWBlock* device, uint32_t area, const RefsPageReference& parsed,
              RefsNodeLocation* where, uint8_t* node) {
    where->clusters = kPerNode;
    for (uint32_t c = 0; c < kPerNode; ++c) {
        where->addresses[c] = parsed.addresses[c];
        // Untranslated tables are read where their references point.
        where->physical[c] = f.at[area] == parsed.addresses[0] ? parsed.addresses[c] : f.at[area] + c;
        const uint64_t nodeAt = where->physical[c] * kCluster;
        if (where->physical[c] >= f.clusters || device->ReadBytes(&nodeAt, node + c * kCluster, kCluster, 0))
            return false;
    }
    return true;
}

// A root node changed in place: the reference to it in each slot takes
// the node's checksum again, and the slot is sealed.
void ResealRoot(const Base& f, CFileSystemRefs* sealer, api::IDeviceRWBlock* device, uint32_t area) {
    static uint8_t slot[kCluster];
    static uint8_t node[kCluster * kPerNode];
    const uint32_t rootIndex = kRootIndexes[area];
    for (uint32_t s = 0; s < 2; ++s) {
        const uint64_t slotAt = f.slots[s] * kCluster;
        if (device->ReadBytes(&slotAt, slot, kCluster, 0)) return;
        const uint32_t at = api::GetLe32(slot, 148 + 4 * rootIndex);
        RefsPageReference parsed{};
        if (!at || at >= kCluster || RefsParsePageReference(slot + at, kCluster - at, &parsed)) continue;
        if (parsed.addresses[0] != f.named[area]) continue;
        RefsNodeLocation where{};
        if (!ReadNode(f, device, area, parsed, &where, node)) continue;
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

// The volume information root changed in place: the object table's row
// (found by the reference's addresses in each copy's root) takes its new
// checksum, then those roots are sealed as above.
void ResealInfo(const Base& f, CFileSystemRefs* sealer, api::IDeviceRWBlock* device) {
    static uint8_t node[kCluster * kPerNode];
    static uint8_t objects[kCluster * kPerNode];
    RefsPageReference parsed{};
    if (RefsParsePageReference(f.info, f.infoLength, &parsed)) return;
    RefsNodeLocation where{};
    if (!ReadNode(f, device, kInfoArea, parsed, &where, node)) return;
    uint8_t made[REFS_ROOT_REFERENCE_MAX + 64] = {};
    if (RefsMakePageReference(sealer->Io(), where, node, parsed.type, made) != f.infoLength) return;
    for (uint32_t area : {kObjectsArea, kObjectsCopy}) {
        if (!f.at[area] || (area == kObjectsCopy && f.at[area] == f.at[kObjectsArea])) continue;
        RefsPageReference root{};
        if (RefsParsePageReference(f.references[area], f.room[area], &root)) continue;
        RefsNodeLocation rootWhere{};
        if (!ReadNode(f, device, area, root, &rootWhere, objects)) continue;
        uint8_t* row = static_cast<uint8_t*>(memmem(objects, sizeof(objects), f.info, 32));
        if (!row || row + f.infoLength > objects + sizeof(objects)) continue;
        std::memcpy(row, made, f.infoLength);
        bool written = true;
        for (uint32_t c = 0; c < kPerNode && written; ++c) {
            const uint64_t nodeAt = rootWhere.physical[c] * kCluster;
            written = device->WriteBytes(&nodeAt, objects + c * kCluster, kCluster, 0) == api::OK;
        }
        if (written) ResealRoot(f, sealer, device, area);
    }
}

void Patch(const Base& f, CFileSystemRefs* sealer, api::IDeviceRWBlock* device, const uint8_t* data, size_t size) {
    static uint8_t buffer[kCluster];
    size_t i = 0;
    while (i + 4 <= size) {
        const uint8_t kind = data[i];
        const uint32_t area = kind & 15;
        const uint32_t offset = api::GetLe16(data + i + 1);
        const uint32_t length = data[i + 3];
        i += 4;
        const bool logArea = area == kLogPagePatch || area == kLogControlPatch;
        const uint64_t logAt = logArea ? f.logAt[area - kLogPagePatch] : 0;
        if ((area >= kAreas && !logArea) || (logArea && !logAt) || (area && !logArea && !f.at[area])) {
            i += length;
            continue;
        }
        const uint32_t bytes = area ? kCluster : REFS_BOOT_READ_BYTES;
        const uint64_t at = logArea ? logAt * kCluster : area ? f.at[area] * kCluster : 0;
        if (device->ReadBytes(&at, buffer, bytes, 0)) return;
        const uint32_t start = offset % bytes;
        for (uint32_t k = 0; k < length && i < size && start + k < bytes; ++k, ++i) buffer[start + k] = data[i];
        if ((kind & 0x80) && logArea) {
            if (area == kLogPagePatch) {
                api::PutLe32(buffer + 4, f.logSignature);
                std::memcpy(buffer + 16, f.logGuid, 16);
                api::PutLe32(buffer + 32, f.logGeneration);
            }
            api::PutLe64(buffer + REFS_LOG_CHECKSUM_AT, RefsLogChecksum(buffer, 1));
        }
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
        if ((kind & 0x80) && area == kInfoArea) ResealInfo(f, sealer, device);
        else if ((kind & 0x80) && area >= 6 && !logArea) ResealRoot(f, sealer, device, area);
    }
}

// A writable mount runs one operation (a range taken, an object row put);
// whatever it answers, a read-only mount afterwards must not fail where the
// writable one mounted, and finds the row when the operation succeeded.
void Operate(api::IMemoryManager* mm, api::IDeviceRWBlock* device, const uint8_t* data, size_t size) {
    auto* w = static_cast<CFileSystemRefs*>(CreateRefs3FileSystem(mm, nullptr, nullptr, nullptr));
    if (!w) return;
    uint64_t flags = 0;
    api::status_t mount = w->Attach(device);
    if (!mount) mount = w->ReInit(0, &flags);
    // A kept log leaves the volume mounted read-only.
    const bool mounted = !mount || (mount == w->LogKept() && w->Mounted());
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
    // Objects opened by id over the volume's own tables: the root, a file
    // number and directory ids the volume may not hold, a file renamed away
    // from its home (reached through the home's redirect row), ids cut from
    // the input's head (a u8 file number and a u16 directory id from 0x500
    // on, four of them), open ones only too.
    if (mounted && !(w->StateFlags() & REFS_STATE_READ_ONLY) && w->OpenObjects() == api::OK && w->GetRoot()) {
        CDir* root = w->GetRoot();
        uint64_t ids[9] = {RefsPackFileId(0, 0x600), RefsPackFileId(1, 0x600), RefsPackFileId(0, 0x700),
                           RefsPackFileId(2, 0x701)};
        uint32_t count = 4;
        CDir* home = nullptr;
        if (root->CreateDir(api::ENC_UTF8, "d", 1, &home) == api::OK && home) {
            CFile* file = nullptr;
            if (home->CreateFile(api::ENC_UTF8, "f", 1, &file) == api::OK && file) {
                const uint64_t id = file->GetId();
                (void)home->CloseFile(file);
                if (home->Rename(api::ENC_UTF8, "f", 1, nullptr, root, "g", 1) == api::OK) ids[count++] = id;
            }
            (void)root->CloseDir(home);
        }
        for (size_t at = 1; at + 3 <= size && count < 9; at += 3)
            ids[count++] = RefsPackFileId(data[at], 0x500 + (api::GetLe16(data, at + 1) & 0x3FF));
        for (const uint32_t flag : {0u, 2u})
            for (uint32_t i = 0; i < count; ++i) {
                uint64_t id = ids[i];
                CFSObject* o = nullptr;
                if (w->OpenById(&id, flag, nullptr, &o) == api::OK && !o) __builtin_trap();
                if (!o) continue;
                // The root comes with a hold its release drops; others
                // made for the call go with theirs.
                const bool held = o == root;
                if (o->Flush(1) && !held) o->Destroy();
                if (held && w->GetRoot() != root) __builtin_trap();
            }
    }
    w->Destroy();
    if (!mounted) return;
    auto* r = static_cast<CFileSystemRefs*>(CreateRefs3FileSystem(mm, nullptr, nullptr, nullptr));
    if (!r) return;
    // A volume mounted writable stays mountable: a failed write leaves the
    // previous checkpoint. (Mounted read-only: no root is opened.)
    (void)r->MountStore(device, true);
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

// A few control calls from the input's tail: per call u8 code index, u16
// output size, u8 input size, then the input bytes. Each buffer is its own
// heap block of exactly the size the call names, so any access past it is
// caught.
void Control(CFileSystemRefs* v, const uint8_t* data, size_t size) {
    static const uint64_t kCodes[] = {1, 10, 12, 13, 14, 21, 44, 51, 11, 30, 34, 0x10000000001ull};
    constexpr uint64_t kMaxOutput = 24 << 10;
    const size_t start = size > 256 ? size - 256 : 0;
    const uint8_t* p = data + start;
    const uint8_t* end = data + size;
    for (int call = 0; call < 8 && end - p >= 4; ++call) {
        const uint64_t code = kCodes[p[0] % (sizeof(kCodes) / sizeof(kCodes[0]))];
        const uint64_t outputSize = api::GetLe16(p, 1) % (kMaxOutput + 1);
        const uint64_t inputSize = p[3];
        p += 4;
        std::unique_ptr<uint8_t[]> input(inputSize ? new uint8_t[inputSize]() : nullptr);
        const uint64_t given = std::min<uint64_t>(inputSize, uint64_t(end - p));
        if (given) std::memcpy(input.get(), p, given);
        p += given;
        // A handle of this volume's own address names no open object either.
        if (code == 51 && inputSize > 8 && (input[8] & 1))
            api::PutLe64(input.get(), uint64_t(reinterpret_cast<uintptr_t>(v)));
        std::unique_ptr<uint8_t[]> output(outputSize ? new uint8_t[outputSize] : nullptr);
        if (outputSize) std::memset(output.get(), 0xA5, outputSize);
        uint64_t returned = 0xEE;
        const api::status_t st = v->IoControl(code, input.get(), inputSize, output.get(), outputSize, &returned);
        if (returned > outputSize) __builtin_trap();
        // No object is open: a handle is never taken.
        if (code == 51 && st == api::OK) __builtin_trap();
    }
}

// The checker over the patched device, through a device that records every
// write: whatever it answers, nothing is written.
void Check(api::IMemoryManager* mm, CRWBlockMemFsDump* device) {
    const uint64_t sectors = device->GetSectorCount();
    testsupport::ImageDevice recorder(device);
    core::StringManager sm(mm, nullptr);
    core::TimeManager time;
    CEmptyMessage sink;
    FsCheckOptions options{};
    FsCheckResult result{};
    const api::status_t st = CheckRefs3(mm, &recorder, &sm, &time, &sink, nullptr, &options, &result);
    if (!recorder.writes.empty() || device->GetSectorCount() != sectors) __builtin_trap();
    // A check that ran through is clean, or found clusters held for nothing
    // (minor) or in use but free (errors); one that failed stays started.
    const bool ran = result.status == FS_CHECK_CLEAN || result.status == FS_CHECK_MINOR ||
                     result.status == FS_CHECK_ERRORS;
    if (st == api::OK ? !ran : result.status != FS_CHECK_STARTED) __builtin_trap();
    uint8_t* bitmap = nullptr;
    uint64_t clusters = 0;
    uint32_t shift = 0, outside = 0;
    if (GetRefs3DumpBitmap(mm, &recorder, nullptr, &bitmap, &clusters, &shift, &outside) == api::OK) mm->Free(bitmap);
    if (!recorder.writes.empty() || device->GetSectorCount() != sectors) __builtin_trap();
}

Base& BuiltBase() {
    static Base base(false);
    return base;
}

Base& FormattedBase() {
    static Base base(true);
    return base;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const bool formatted = size && (data[0] & 0x40);
    Base& f = formatted ? FormattedBase() : BuiltBase();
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
    (void)v->MountStore(&device, true);
    if (v->Mounted()) {
        // What the mount took must lie where its checks said, and its
        // figures within the volume.
        for (uint32_t s = 0; s < 2; ++s)
            if (v->Slot(s).cluster <= 30 || v->Slot(s).cluster > v->ClusterCount() - 3) __builtin_trap();
        if (v->FreeClusters() > v->ClusterCount() || !(v->StateFlags() & REFS_STATE_READ_ONLY)) __builtin_trap();
        // Every row of every table it opened, through the container rows.
        if (formatted) (void)v->ReadStoreRows();
        Control(v, data, size);
    }
    fs->Destroy();
    Check(&mm, &device);
    // The formatter's volume takes no writes.
    if (formatted) return 0;
    Operate(&mm, &device, data, size);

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
