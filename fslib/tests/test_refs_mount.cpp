// The ReFS v3 mount past the checkpoint and the operation frame, over small
// sparse volumes laid by the test builder: the roots the checkpoint names
// are opened and answer their figures, operations commit into new
// checkpoints or roll back, a full log is retried once, a failed write
// keeps the previous checkpoint, and damaged roots refuse the mount with
// nothing written.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <map>
#include <set>
#include <memory>
#include <string>
#include <tuple>
#include <vector>
#include <gtest/gtest.h>
#include "api/byteorder.h"
#include "api/status_fs.h"
#include "core/log.h"
#include "core/memmgr.h"
#include "core/strings.h"
#include "core/timemgr.h"
#include "fslib/maintenance.h"
#include "fslib/refsdump.h"
#include "fslib/refs3format.h"
#include "fslib/refsboot.h"
#include "fslib/crc.h"
#include "fslib/refsfailover.h"
#include "fslib/refsbnode.h"
#include "fslib/refsmeta.h"
#include "fslib/refsnode.h"
#include "fslib/refscontainer.h"
#include "fslib/refsbplus.h"
#include "fslib/refsobjectrows.h"
#include "fslib/refsfsnode.h"
#include "fslib/refsobjecttable.h"
#include "fslib/refsrebalancer.h"
#include "fslib/refsplainrows.h"
#include "fslib/refsrefcount.h"
#include "fslib/refsspace.h"
#include "fslib/refsstatus.h"
#include "fslib/refstrctx.h"
#include "fslib/refsvolume.h"
#include "fslib/upcase.h"
#include "fslib/volume.h"
#include "imagedevice.h"
#include "refs_mount_builder.h"
#include "refs_walker.h"
#include "sanitized.h"
#include "unix_test_doubles.h"
#include "zerodevice.h"

namespace {

using namespace VORN;
using Bytes = std::vector<uint8_t>;
constexpr uint64_t kVolumeBytes = 1ull << 30;

// The label a mounted volume answers.
std::u16string LabelOf(CFileSystemRefs* v) {
    char16_t units[64] = {};
    EXPECT_EQ(v->GetVolumeInfo(nullptr, nullptr, nullptr, nullptr, 0, nullptr, 0, units, std::size(units), nullptr,
                               nullptr),
              api::OK);
    return std::u16string(units);
}

// A sparse device: an all-zero 1 GiB under an in-memory layer that keeps
// only what was written, recorded.
struct Disk {
    explicit Disk(api::IMemoryManager* mm, uint64_t bytes = kVolumeBytes) : zero(bytes), mem(mm, &zero), dev(&mem) {}
    testsupport::ZeroDevice zero;
    CRWBlockMemFsDump mem;
    testsupport::ImageDevice dev;
};

class RefsMount : public ::testing::TestWithParam<uint32_t> {
protected:
    void TearDown() override {
        disks.clear();
        api::MemoryStats st{};
        ASSERT_EQ(mm.GetStats(&st), api::OK);
        EXPECT_EQ(st.currentBytes, 0u);
    }
    testsupport::ImageDevice* Built(uint32_t clusterBytes, uint64_t deviceBytes = kVolumeBytes) {
        disks.push_back(std::make_unique<Disk>(&mm, deviceBytes));
        testsupport::ImageDevice* d = &disks.back()->dev;
        EXPECT_EQ(refstest::BuildMountVolume(&mm, d, clusterBytes, &built), api::OK);
        d->reads.clear();
        d->writes.clear();
        d->ops.clear();
        return d;
    }
    // A volume the formatter made, with its writes forgotten.
    testsupport::ImageDevice* Formatted(uint32_t clusterBytes) {
        disks.push_back(std::make_unique<Disk>(&mm));
        testsupport::ImageDevice* d = &disks.back()->dev;
        RefsFormatOptions options{};
        options.serial = 0x1234;
        options.serialLength = 8;
        EXPECT_EQ(FormatRefs3(&mm, d, nullptr, &time, nullptr, nullptr, 0, clusterBytes, api::ENC_UTF16, nullptr, 0,
                              &options),
                  api::OK);
        d->reads.clear();
        d->writes.clear();
        d->ops.clear();
        return d;
    }
    struct Volume {
        explicit Volume(RefsMount* t)
            : fs(static_cast<CFileSystemRefs*>(CreateRefs3FileSystem(&t->mm, nullptr, nullptr, nullptr))) {}
        ~Volume() { fs->Destroy(); }
        CFileSystemRefs* operator->() const { return fs; }
        CFileSystemRefs* fs;
    };
    // Mounts through ReInit (the directory code's mount), read-only or not.
    static api::status_t MountOn(Volume& v, testsupport::ImageDevice* d, bool readOnly) {
        d->readOnly = readOnly;
        if (api::status_t st = v->Attach(d)) return st;
        uint64_t flags = 9;
        const api::status_t st = v->ReInit(0, &flags);
        EXPECT_EQ(flags, 0u);
        return st;
    }
    // An object row the tests put and look for.
    static api::status_t PutRow(CFileSystemRefs* v, CmsTrCtx* tr, uint64_t id, uint8_t fill, bool update = false) {
        const uint64_t key[2] = {0, id};
        const Bytes data(24, fill);
        const uint64_t kept = id * 3;
        // A root reference of a table that is never opened.
        const uint64_t addresses[4] = {0x4000 + id, 0x4001 + id, 0x4002 + id, 0x4003 + id};
        uint8_t ref[REFS_ROOT_REFERENCE_MAX];
        const uint32_t n = v->Geometry().clustersPerNode;
        if (api::status_t st = RefsBlankRootReference(&v->Io()->checksum, v->Geometry().checksumSet, addresses, n, ref))
            return st;
        if (update)
            return v->Objects()->UpdateRow(tr, key, ref, REFS_ROOT_REFERENCE_MAX, &kept, data.data(),
                                           uint32_t(data.size()), nullptr);
        return v->Objects()->InsertRow(tr, key, ref, REFS_ROOT_REFERENCE_MAX, &kept, data.data(), uint32_t(data.size()),
                                       nullptr);
    }
    // Whether the row of `id` is there (and holds `fill`), read-only.
    static bool HasRow(CFileSystemRefs* v, uint64_t id, uint8_t fill) {
        const uint64_t key[2] = {0, id};
        uint8_t ref[REFS_ROOT_REFERENCE_MAX];
        uint32_t refLength = 0, dataLength = 0;
        uint64_t kept = 0;
        uint8_t* data = nullptr;
        const api::status_t st = v->Objects()->Lookup(v->Transaction(), key, ref, &refLength, &kept, &data, &dataLength);
        const bool found = !st && dataLength == 24 && data && data[0] == fill && data[23] == fill;
        if (data) v->Io()->memMgr->Free(data);
        (void)v->Transaction()->End();
        return found;
    }

    core::TMemMgr mm{nullptr, 0};
    core::TimeManager time;
    refstest::MountBuilt built;
    std::vector<std::unique_ptr<Disk>> disks;
};

// Checksum information {u16, u8 type (1 CRC-32C, 2 CRC-64), u8 offset of
// the values, u32 value bytes} against the bytes it covers in equal chunks,
// one value each: computed here with the plain CRCs.
bool ChecksumsMatch(const uint8_t* info, size_t infoRoom, const uint8_t* bytes, size_t length) {
    if (infoRoom < 8) return false;
    const uint8_t type = info[2], at = info[3];
    const uint32_t n = api::GetLe32(info, 4);
    const uint32_t size = type == 1 ? 4 : type == 2 ? 8 : 0;
    if (!size || !n || n % size || at + uint64_t{n} > infoRoom || length % (n / size)) return false;
    const size_t chunk = length / (n / size);
    for (uint32_t i = 0; i < n / size; ++i) {
        const uint8_t* c = bytes + i * chunk;
        const uint64_t want = size == 4 ? api::GetLe32(info + at + 4 * i) : api::GetLe64(info + at + 8 * i);
        const uint64_t got = size == 4 ? (Crc32cSliced(c, chunk) & 0xFFFFFFFF) : Crc64(c, chunk);
        if (want != got) return false;
    }
    return true;
}

// A checkpoint block's own checksum: the values its descriptor (offset and
// length at 88 and 92; {u64 first cluster, 24 bytes, checksum information})
// holds, over the block with the descriptor zeroed.
bool CheckpointChecksumMatches(const Bytes& block) {
    const uint32_t at = api::GetLe32(block.data(), 88), length = api::GetLe32(block.data(), 92);
    if (length < REFS_PAGE_REFERENCE_INFO + REFS_CHECKSUM_INFO_HEADER || at > block.size() ||
        length > block.size() - at)
        return false;
    const Bytes descriptor(block.begin() + at, block.begin() + at + length);
    Bytes zeroed = block;
    std::fill(zeroed.begin() + at, zeroed.begin() + at + length, 0);
    return ChecksumsMatch(descriptor.data() + REFS_PAGE_REFERENCE_INFO, length - REFS_PAGE_REFERENCE_INFO,
                          zeroed.data(), zeroed.size());
}

// What the newest checkpoint block on the device names, walked from the
// device alone: its generation (the newest of the blocks whose own checksum
// holds), the first fault of any tree (its structure, a node header not
// naming the node, or a node whose checksum is not the one its parent's
// reference, or the checkpoint's for a root, holds), the keys of both
// object-table copies and which tree each node belongs to.
struct NewestWalk {
    uint64_t generation = 0;
    std::string fault;
    std::vector<std::vector<uint8_t>> objectKeys[2];
    uint32_t objectHeight[2] = {};
    std::map<uint64_t, uint32_t> owner;   // node cluster -> root index
};

NewestWalk WalkNewest(testsupport::ImageDevice* d, const refstest::MountBuilt& built, uint32_t clusterBytes,
                      bool skipFirstObjectCopy) {
    NewestWalk out;
    const uint32_t shift = clusterBytes == 4096 ? 12 : 16;
    const uint32_t nodeBytes = clusterBytes == 4096 ? 16384 : 65536;
    auto readAt = [&](uint64_t cluster, uint32_t bytes) {
        Bytes b(bytes);
        const uint64_t at = cluster << shift;
        EXPECT_EQ(d->ReadBytes(&at, b.data(), bytes, 0), api::OK);
        return b;
    };
    Bytes block[2] = {readAt(built.slots[0], clusterBytes), readAt(built.slots[1], clusterBytes)};
    const bool sound[2] = {CheckpointChecksumMatches(block[0]), CheckpointChecksumMatches(block[1])};
    if (!sound[0] && !sound[1]) {
        out.fault = "no checkpoint block with a matching checksum";
        return out;
    }
    const int pick = !sound[1] || (sound[0] && api::GetLe64(block[0].data(), 16) >= api::GetLe64(block[1].data(), 16))
                         ? 0
                         : 1;
    const Bytes& newest = block[pick];
    out.generation = api::GetLe64(newest.data(), 16);
    std::map<uint64_t, Bytes> nodes;
    auto nodeAt = [&](uint64_t cluster) -> const uint8_t* {
        if (cluster >= built.clusters) return nullptr;
        auto it = nodes.emplace(cluster, Bytes()).first;
        if (it->second.empty()) it->second = readAt(cluster, nodeBytes);
        return it->second.data();
    };
    const uint32_t roots[] = {REFS_ROOT_OBJECTS,           REFS_ROOT_GLOBAL_ALLOCATOR, REFS_ROOT_SCHEMAS,
                              REFS_ROOT_OBJECTS_COMPANION, REFS_ROOT_OBJECTS_COPY,     REFS_ROOT_REFCOUNTS,
                              REFS_ROOT_SCHEMAS_COPY};
    for (const uint32_t index : roots) {
        if (skipFirstObjectCopy && index == REFS_ROOT_OBJECTS) continue;
        const uint32_t rootAt = api::GetLe32(newest.data(), 148 + 4 * index);
        const uint64_t root = api::GetLe64(newest.data(), rootAt);
        nodes.clear();
        const refstest::Walked w = refstest::WalkTree(nodeAt, root, refstest::WordKeyBefore);
        if (!w.fault.empty() && out.fault.empty()) out.fault = "tree " + std::to_string(index) + ": " + w.fault;
        // Each node's bytes against the reference that leads to it.
        auto checkReference = [&](const uint8_t* reference, size_t room, const std::string& what) {
            const uint64_t cluster = api::GetLe64(reference);
            const uint8_t* node = nodes.count(cluster) ? nodes[cluster].data() : nullptr;
            if (out.fault.empty() && (room < REFS_PAGE_REFERENCE_INFO || !node ||
                                      !ChecksumsMatch(reference + REFS_PAGE_REFERENCE_INFO,
                                                      room - REFS_PAGE_REFERENCE_INFO, node, nodeBytes)))
                out.fault = "tree " + std::to_string(index) + ": " + what + " checksum of node " +
                            std::to_string(cluster);
        };
        checkReference(newest.data() + rootAt, newest.size() - rootAt, "root");
        for (const auto& [cluster, bytes] : nodes) {
            CmsNodeView n;
            if (RefsParseNode(bytes.data(), nodeBytes, &n) || n.level == 0) continue;
            for (uint32_t i = 0; i < n.count; ++i) {
                CmsNodeRow row;
                if (RefsNodeRowAt(n, i, false, &row)) continue;   // the walk names a bad row
                checkReference(row.view.value, row.view.valueLength, "child");
            }
        }
        const int copy = index == REFS_ROOT_OBJECTS ? 0 : index == REFS_ROOT_OBJECTS_COPY ? 1 : -1;
        if (copy >= 0) out.objectKeys[copy] = w.keys, out.objectHeight[copy] = w.height;
        // Every node carries "MSB+", its own first cluster and its tree's
        // identity (the root's).
        const uint8_t* rootBytes = nodeAt(root);
        for (const auto& [cluster, bytes] : nodes) {
            const bool stamped = rootBytes && bytes.size() >= 80 && api::GetLe32(bytes.data()) == 0x2B42534D &&
                                 api::GetLe64(bytes.data(), 32) == cluster &&
                                 std::memcmp(bytes.data() + 64, rootBytes + 64, 16) == 0;
            if (!stamped && out.fault.empty())
                out.fault = "tree " + std::to_string(index) + ": node " + std::to_string(cluster) + " header";
        }
        for (const auto& [cluster, bytes] : nodes)
            if (!out.owner.emplace(cluster, index).second && out.fault.empty())
                out.fault = "node " + std::to_string(cluster) + " in trees " + std::to_string(out.owner[cluster]) +
                            " and " + std::to_string(index);
    }
    return out;
}


INSTANTIATE_TEST_SUITE_P(Clusters, RefsMount, ::testing::Values(4096u, 65536u),
                         [](const auto& info) { return info.param == 4096 ? "K4" : "K64"; });

// A read-only mount opens the roots the checkpoint names and answers the
// volume's figures, writing nothing; the mount loop on the read-only device
// finds no root directory on this volume (only a writable mount makes one)
// and answers so, with nothing written either.
TEST_P(RefsMount, ReadOnlyMountOpensTheRootsAndAnswersItsFigures) {
    testsupport::ImageDevice* d = Built(GetParam());
    {
        Volume v(this);
        ASSERT_EQ(MountOn(v, d, true), api::OK);
        EXPECT_TRUE(v->Mounted());
        EXPECT_EQ(v->StateFlags(), REFS_STATE_INITIAL | REFS_STATE_READ_ONLY);
        EXPECT_EQ(v->MountFlags(), REFS_MOUNT_READ_ONLY);
        EXPECT_EQ(v->Generation(), built.generation);
        ASSERT_NE(v->Objects(), nullptr);
        ASSERT_NE(v->Objects()->Secondary(), nullptr);
        ASSERT_NE(v->GlobalAllocator(), nullptr);
        ASSERT_NE(v->RefCounts(), nullptr);
        // No cluster is shared on a new volume.
        RefsCountRun run{};
        bool found = true;
        EXPECT_EQ(v->RefCounts()->GetCount(v->Transaction(), {built.clusters / 2, 16}, &run, &found), api::OK);
        EXPECT_FALSE(found);
        EXPECT_EQ(run.count, 0u);
        uint64_t freeClusters = 0, total = 0, serial = 0, serialLength = 0;
        uint32_t clusterSize = 0, state = 0, sector = 0;
        char16_t label[8] = {u'\u4e00'};
        ASSERT_EQ(v->GetVolumeInfo(&freeClusters, &total, &clusterSize, &serial, sizeof(serial), &serialLength, 0, label,
                                   std::size(label), &state, &sector),
                  api::OK);
        EXPECT_EQ(total, built.clusters);
        EXPECT_EQ(total, kVolumeBytes / GetParam());
        EXPECT_EQ(freeClusters, built.freeClusters);
        EXPECT_LT(freeClusters, total);
        EXPECT_EQ(clusterSize, GetParam());
        EXPECT_EQ(serial, refstest::kMountSerial);
        EXPECT_EQ(serialLength, 8u);
        EXPECT_EQ(label[0], 0);
        EXPECT_EQ(state, v->StateFlags());
        EXPECT_EQ(sector, 512u);
        // The schema table's description joined the built-in ones.
        EXPECT_NE(v->Io()->schemas->Find(refstest::kDiskSchema), nullptr);
        // The object table's ids never reached past the volume's own.
        EXPECT_EQ(v->DirectoryIdCounter(), REFS_FIRST_DIRECTORY_ID);
        // The object table answers: nothing of the test's there yet.
        EXPECT_FALSE(HasRow(v.fs, 0x900, 1));
        // No operation runs on a read-only volume; the flush writes nothing.
        int calls = 0;
        auto count = [](void* c, CmsTrCtx*) -> api::status_t { return ++*static_cast<int*>(c), api::OK; };
        EXPECT_EQ(v->RunOperation(count, &calls), api::ERR_WRITEPROTECTED);
        EXPECT_EQ(calls, 0);
        EXPECT_EQ(v->FlushVolume(), api::OK);
    }
    EXPECT_TRUE(d->writes.empty());
    {
        CVolume vol{};
        vol.InitFrom(&mm, nullptr);
        api::IDeviceRWBlock* list[1] = {d};
        d->readOnly = true;
        uint64_t type = 0;
        EXPECT_EQ(vol.MountTypes(FS_TYPE_REFS3, list, 1, &time, nullptr, &type, 0, nullptr), api::ERR_NOROOTDIR);
        vol.Unmount();
    }
    EXPECT_TRUE(d->writes.empty());
}

// An operation that changes tables commits into two new checkpoints, and a
// read-only mount afterwards finds the change; a failing one's allocation
// is undone.
TEST_P(RefsMount, OperationCommitsOrRollsBack) {
    testsupport::ImageDevice* d = Built(GetParam());
    const RefsRange kept{built.clusters / 2, 8}, undone{built.clusters / 2 + 64, 8};
    uint64_t generation = 0, initialFree = 0;
    {
        Volume v(this);
        ASSERT_EQ(MountOn(v, d, false), api::OK);
        EXPECT_EQ(v->StateFlags(), REFS_STATE_INITIAL);
        EXPECT_EQ(v->MountFlags(), 0u);
        const uint64_t before = v->Generation();
        const uint64_t free = v->FreeClusters();
        struct Body {
            CFileSystemRefs* v;
            RefsRange range;
            api::status_t answer;
            int calls = 0;
        };
        auto run = [](void* c, CmsTrCtx* tr) -> api::status_t {
            auto* b = static_cast<Body*>(c);
            ++b->calls;
            uint64_t marked = 0;
            if (api::status_t st = b->v->GlobalAllocator()->MarkRange(tr, b->range, true, true, &marked)) return st;
            if (b->answer) return b->answer;
            return PutRow(b->v, tr, 0x900, 0x5A);
        };
        Body good{v.fs, kept, api::OK};
        ASSERT_EQ(v->RunOperation(run, &good), api::OK);
        EXPECT_EQ(good.calls, 1);
        EXPECT_EQ(v->Generation(), before + 2);
        // The range, and places the moved nodes take until the next
        // checkpoint gives their old ones back.
        const uint64_t afterGood = v->FreeClusters();
        EXPECT_LE(afterGood, free - 8);
        EXPECT_GE(afterGood + 8 * v->Geometry().clustersPerNode, free - 8);
        Body bad{v.fs, undone, REFS_DISK_CORRUPT};
        EXPECT_EQ(v->RunOperation(run, &bad), REFS_DISK_CORRUPT);
        EXPECT_EQ(bad.calls, 1);
        EXPECT_EQ(v->FreeClusters(), afterGood);
        EXPECT_TRUE(HasRow(v.fs, 0x900, 0x5A));
        generation = v->Generation();
        initialFree = free;
    }
    EXPECT_FALSE(d->writes.empty());
    Volume r(this);
    ASSERT_EQ(MountOn(r, d, true), api::OK);
    EXPECT_GE(r->Generation(), generation);
    EXPECT_TRUE(HasRow(r.fs, 0x900, 0x5A));
    // The close gives back every place the last checkpoints held: what the
    // volume lost is the range kept, the new row fitting the nodes there were.
    EXPECT_EQ(r->FreeClusters(), initialFree - kept.length);
    for (const auto& [range, used] : {std::pair{kept, true}, std::pair{undone, false}}) {
        bool now = !used;
        EXPECT_EQ(r->GlobalAllocator()->IsAllocated(r->Transaction(), range, &now), api::OK);
        EXPECT_EQ(now, used) << range.start;
    }
    (void)r->Transaction()->End();
}

// Sessions that each change a row and close give back, at the close, the
// places their last checkpoints moved away from: the free space a
// read-only mount sees stays the same from one session to the next.
TEST_P(RefsMount, ClosedSessionsLoseNoSpace) {
    testsupport::ImageDevice* d = Built(GetParam());
    std::vector<uint64_t> free;
    for (int session = 0; session < 5; ++session) {
        SCOPED_TRACE(session);
        {
            Volume v(this);
            ASSERT_EQ(MountOn(v, d, false), api::OK);
            struct Body {
                CFileSystemRefs* v;
                int session;
            } b{v.fs, session};
            auto run = [](void* c, CmsTrCtx* tr) -> api::status_t {
                auto* body = static_cast<Body*>(c);
                return PutRow(body->v, tr, 0x900, uint8_t(0x10 + body->session), body->session > 0);
            };
            ASSERT_EQ(v->RunOperation(run, &b), api::OK);
        }
        Volume r(this);
        ASSERT_EQ(MountOn(r, d, true), api::OK);
        EXPECT_TRUE(HasRow(r.fs, 0x900, uint8_t(0x10 + session)));
        free.push_back(r->FreeClusters());
    }
    EXPECT_EQ(free[1], free.back());
}

// The mount hands the global allocator the volume's reckoning of free space
// and the containers' fill classes: with every free cluster held back an
// allocation answers disk full and takes nothing; with the reserve given
// back it is granted (nothing stays granted after the operation), and the
// row its checkpoint writes classifies the run's container; the mount
// classifies every container by the rows it found.
TEST_P(RefsMount, GlobalAllocationsTakeTheirSpaceFromTheAccount) {
    testsupport::ImageDevice* d = Built(GetParam());
    Volume v(this);
    ASSERT_EQ(MountOn(v, d, false), api::OK);
    CmsSpaceAccount* account = v->SpaceAccount();
    ASSERT_NE(account, nullptr);
    ASSERT_NE(v->Rebalancer(), nullptr);
    // The classes start from the rows the mount found: every whole
    // container in exactly one.
    const uint64_t containerClusters = uint64_t{1} << (26 - v->Io()->clusterShift);
    for (uint64_t c = 0; c < v->GlobalAllocator()->Header().Total() / containerClusters; ++c) {
        uint32_t in = 0;
        for (uint32_t k = 0; k < REFS_FILL_CLASSES; ++k) in += v->Rebalancer()->InClass(k, c);
        EXPECT_EQ(in, 1u) << "container " << c << " at mount";
    }
    struct Body {
        CFileSystemRefs* v;
        RefsRange got;
    };
    auto run = [](void* c, CmsTrCtx* tr) -> api::status_t {
        auto* b = static_cast<Body*>(c);
        RefsRange out[REFS_ALLOC_EXTENTS] = {};
        uint64_t hint = 0;
        if (api::status_t st = b->v->GlobalAllocator()->Allocate(tr, out, {0, 8}, 0, 0, 0, &hint)) return st;
        b->got = out[0];
        return PutRow(b->v, tr, 0x901, 0x33);
    };
    const uint64_t reserve = account->containerReserve, free = v->FreeClusters();
    ASSERT_GT(free, 8u);
    account->containerReserve += free;
    ASSERT_EQ(v->FreeClusters(), 0u);
    Body full{v.fs, {}};
    EXPECT_EQ(v->RunOperation(run, &full), REFS_DISK_FULL);
    EXPECT_EQ(full.got.length, 0u);
    EXPECT_EQ(account->granted, 0u);
    account->containerReserve = reserve;
    EXPECT_EQ(v->FreeClusters(), free);

    Body fits{v.fs, {}};
    const RefsAllocHeader& header = v->GlobalAllocator()->Header();
    const uint64_t headerFree = header.Free();
    ASSERT_EQ(v->RunOperation(run, &fits), api::OK);
    ASSERT_EQ(fits.got.length, 8u);
    EXPECT_EQ(account->granted, 0u);
    // The account loses exactly what the allocator's rows took: the run and
    // the nodes the operation and its checkpoint wrote, nothing held back.
    const uint64_t taken = headerFree - header.Free();
    ASSERT_GE(taken, 8u);
    EXPECT_EQ(v->FreeClusters(), free - taken);
    const uint64_t container = fits.got.start >> (26 - v->Io()->clusterShift);
    uint32_t classes = 0;
    for (uint32_t k = 0; k < REFS_FILL_CLASSES; ++k) classes += v->Rebalancer()->InClass(k, container);
    EXPECT_EQ(classes, 1u) << "container " << container;
}

// A volume the formatter made names container rows: a writable device
// mounts it writable, an operation commits, and a read-only mount finds
// the change. (Placement and space over sessions are checked against the
// device in the format tests.)
TEST_P(RefsMount, FormattedVolumeOnWritableDeviceTakesOperations) {
    testsupport::ImageDevice* d = Formatted(GetParam());
    {
        Volume v(this);
        ASSERT_EQ(MountOn(v, d, false), api::OK);
        EXPECT_FALSE(v->StateFlags() & REFS_STATE_READ_ONLY);
        ASSERT_NE(v->PhysicalAllocator(), nullptr);
        struct Body {
            CFileSystemRefs* v;
        } b{v.fs};
        auto run = [](void* c, CmsTrCtx* tr) -> api::status_t {
            return PutRow(static_cast<Body*>(c)->v, tr, 0x900, 0x10, false);
        };
        EXPECT_EQ(v->RunOperation(run, &b), api::OK);
        EXPECT_FALSE(v->RefusesWrites());
    }
    EXPECT_FALSE(d->writes.empty());
    Volume r(this);
    ASSERT_EQ(MountOn(r, d, true), api::OK);
    EXPECT_TRUE(HasRow(r.fs, 0x900, 0x10));
}

// The mount reads the upcase table and the logfile information the
// formatter filed; the builder's volume names neither and has none.
TEST_P(RefsMount, MountReadsUpcaseAndLogfileInformation) {
    testsupport::ImageDevice* d = Formatted(GetParam());
    Volume v(this);
    ASSERT_EQ(MountOn(v, d, true), api::OK);
    ASSERT_EQ(v->UpcaseCount(), kUpcaseFlatSize);
    std::vector<uint16_t> upcase(kUpcaseFlatSize);
    BuildUpcaseTable(upcase.data());
    EXPECT_EQ(0, std::memcmp(v->UpcaseTable(), upcase.data(), upcase.size() * 2));
    ASSERT_TRUE(v->LogfileInfoRead());
    const RefsLogfileInfo& log = v->LogfileInfo();
    EXPECT_GE(log.clusters, 80u);
    EXPECT_EQ(log.endCluster, log.firstCluster + log.clusters);
    bool used = false;
    EXPECT_EQ(v->GlobalAllocator()->IsAllocated(v->Transaction(), {log.firstCluster, log.clusters}, &used), api::OK);
    EXPECT_TRUE(used);
    (void)v->Transaction()->End();
    Volume b(this);
    ASSERT_EQ(MountOn(b, Built(GetParam()), true), api::OK);
    EXPECT_EQ(b->UpcaseTable(), nullptr);
    EXPECT_FALSE(b->LogfileInfoRead());
}

// A damaged first copy of the upcase table or of the logfile information:
// the mount reads the second; with both upcase copies damaged it refuses,
// writing nothing.
TEST_P(RefsMount, DamagedSmallTableCopyReadsTheOther) {
    testsupport::ImageDevice* d = Formatted(GetParam());
    const uint32_t shift = GetParam() == 4096 ? 12 : 16;
    // The disk cluster of the root node of the table the object table
    // names under id.
    auto rootCluster = [&](uint64_t id) -> uint64_t {
        Volume v(this);
        EXPECT_EQ(MountOn(v, d, true), api::OK);
        const uint64_t key[2] = {0, id};
        uint8_t ref[REFS_ROOT_REFERENCE_MAX];
        uint32_t refLength = 0, dataLength = 0;
        uint64_t kept = 0;
        uint8_t* data = nullptr;
        EXPECT_EQ(v->Objects()->Lookup(v->Transaction(), key, ref, &refLength, &kept, &data, &dataLength), api::OK);
        if (data) mm.Free(data);
        RefsRange disk{};
        EXPECT_NE(v->Containers(), nullptr);
        EXPECT_EQ(v->Containers()->GetRangeRecord(v->Transaction(), {api::GetLe64(ref), 1}, &disk), api::OK);
        (void)v->Transaction()->End();
        return disk.start;
    };
    auto spoil = [&](uint64_t id) {
        const uint64_t c = rootCluster(id);
        ASSERT_GT(c, 0u);
        d->readOnly = false;
        const Bytes junk(GetParam(), 0xA5);
        uint64_t at = c << shift;
        ASSERT_EQ(d->WriteBytes(&at, junk.data(), junk.size(), 0), api::OK);
    };
    ASSERT_NO_FATAL_FAILURE(spoil(8));
    ASSERT_NO_FATAL_FAILURE(spoil(10));
    {
        Volume v(this);
        ASSERT_EQ(MountOn(v, d, true), api::OK);
        ASSERT_EQ(v->UpcaseCount(), kUpcaseFlatSize);
        std::vector<uint16_t> upcase(kUpcaseFlatSize);
        BuildUpcaseTable(upcase.data());
        EXPECT_EQ(0, std::memcmp(v->UpcaseTable(), upcase.data(), upcase.size() * 2));
        EXPECT_TRUE(v->LogfileInfoRead());
    }
    ASSERT_NO_FATAL_FAILURE(spoil(7));
    d->writes.clear();
    Volume v(this);
    EXPECT_NE(MountOn(v, d, true), api::OK);
    EXPECT_FALSE(v->Mounted());
    EXPECT_TRUE(d->writes.empty());
}

// A first upcase copy damaged past its count row (its last leaf): the second
// copy is read from a clean start. A first copy damaged while the second is
// not named refuses the mount rather than mounting without a table.
TEST_P(RefsMount, DamagedSmallTableCopyPastItsCountRow) {
    testsupport::ImageDevice* d = Formatted(GetParam());
    const uint32_t shift = GetParam() == 4096 ? 12 : 16;
    // The disk cluster of a node the container rows place at `address`.
    auto disk = [&](CFileSystemRefs* v, uint64_t address) -> uint64_t {
        RefsRange r{};
        EXPECT_NE(v->Containers(), nullptr);
        EXPECT_EQ(v->Containers()->GetRangeRecord(v->Transaction(), {address, 1}, &r), api::OK);
        return r.start;
    };
    // The disk cluster of the last leaf of the table named under `id`.
    auto lastLeaf = [&](uint64_t id) -> uint64_t {
        Volume v(this);
        EXPECT_EQ(MountOn(v, d, true), api::OK);
        const uint64_t key[2] = {0, id};
        uint8_t ref[REFS_ROOT_REFERENCE_MAX];
        uint32_t refLength = 0, dataLength = 0;
        uint64_t kept = 0;
        uint8_t* data = nullptr;
        EXPECT_EQ(v->Objects()->Lookup(v->Transaction(), key, ref, &refLength, &kept, &data, &dataLength), api::OK);
        if (data) mm.Free(data);
        // Down the last row of every inner node to the last leaf.
        Bytes node(uint64_t{v->Geometry().clustersPerNode} << shift);
        uint64_t leaf = disk(v.fs, api::GetLe64(ref));
        int levels = 0;
        for (;;) {
            uint64_t at = leaf << shift;
            EXPECT_EQ(d->ReadBytes(&at, node.data(), node.size(), 0), api::OK);
            const uint8_t* h = node.data() + REFS_BODY + api::GetLe32(node.data(), REFS_BODY);
            const uint32_t keyIndex = api::GetLe32(h, 16), count = api::GetLe32(h, 20);
            if (h[12] == 0 || count == 0 || levels > 8) break;
            const uint8_t* row = h + api::GetLe16(h, keyIndex + 4 * (count - 1));
            leaf = disk(v.fs, api::GetLe64(row + api::GetLe16(row, 10)));
            ++levels;
        }
        EXPECT_GT(levels, 0) << "the upcase table spans more than its root";
        (void)v->Transaction()->End();
        return leaf;
    };
    auto spoil = [&](uint64_t cluster) {
        ASSERT_GT(cluster, 0u);
        d->readOnly = false;
        const Bytes junk(GetParam(), 0xA5);
        uint64_t at = cluster << shift;
        ASSERT_EQ(d->WriteBytes(&at, junk.data(), junk.size(), 0), api::OK);
    };
    std::vector<uint16_t> upcase(kUpcaseFlatSize);
    BuildUpcaseTable(upcase.data());
    const uint64_t leaf8 = lastLeaf(8);
    ASSERT_NO_FATAL_FAILURE(spoil(leaf8));
    {
        Volume v(this);
        ASSERT_EQ(MountOn(v, d, true), api::OK);
        ASSERT_EQ(v->UpcaseCount(), kUpcaseFlatSize);
        EXPECT_EQ(0, std::memcmp(v->UpcaseTable(), upcase.data(), upcase.size() * 2));
    }
    // Copy 7 no longer named: the damaged copy 8 is all there is.
    {
        Volume v(this);
        ASSERT_EQ(MountOn(v, d, false), api::OK);
        auto drop = [](void* c, CmsTrCtx* tr) -> api::status_t {
            uint8_t key[16] = {};
            api::PutLe64(key, 8, 7);
            return RefsDeletePlain(static_cast<CFileSystemRefs*>(c)->Objects()->Table(), tr, {16, key, 0, nullptr});
        };
        ASSERT_EQ(v->RunOperation(drop, v.fs), api::OK);
    }
    d->writes.clear();
    Volume v(this);
    EXPECT_NE(MountOn(v, d, true), api::OK);
    EXPECT_FALSE(v->Mounted());
    EXPECT_TRUE(d->writes.empty());
}

// A checkpoint naming container rows but no allocator to translate through
// is damage: the mount refuses it, read-only or not, writing nothing.
TEST_P(RefsMount, ContainersWithoutAnAllocatorRefuseTheMount) {
    testsupport::ImageDevice* d = Formatted(GetParam());
    const uint32_t shift = GetParam() == 4096 ? 12 : 16;
    uint64_t slots[2] = {};
    {
        Volume s(this);
        ASSERT_EQ(MountOn(s, d, true), api::OK);
        slots[0] = s->Slot(0).cluster;
        slots[1] = s->Slot(1).cluster;
    }
    Volume s(this);
    ASSERT_EQ(s->Attach(d), api::OK);
    for (const uint64_t slot : slots) {
        Bytes b(GetParam());
        uint64_t at = slot << shift;
        ASSERT_EQ(d->ReadBytes(&at, b.data(), b.size(), 0), api::OK);
        const uint32_t ref = api::GetLe32(b.data(), 148 + 4 * REFS_ROOT_GLOBAL_ALLOCATOR);
        ASSERT_LE(ref + REFS_BLOCK_REFERENCE_BYTES, b.size());
        const uint32_t containers = api::GetLe32(b.data(), 148 + 4 * REFS_ROOT_CONTAINERS);
        ASSERT_TRUE(std::any_of(b.begin() + containers, b.begin() + containers + REFS_BLOCK_REFERENCE_BYTES,
                                [](uint8_t x) { return x != 0; }));
        std::fill(b.begin() + ref, b.begin() + ref + REFS_BLOCK_REFERENCE_BYTES, uint8_t{0});
        ASSERT_EQ(s->ChecksumBlock(b.data(), GetParam(), slot, api::GetLe32(b.data(), 88), api::GetLe32(b.data(), 92),
                                   false),
                  api::OK);
        ASSERT_EQ(d->WriteBytes(&at, b.data(), b.size(), 0), api::OK);
    }
    d->writes.clear();
    for (bool readOnly : {true, false}) {
        SCOPED_TRACE(readOnly);
        Volume v(this);
        EXPECT_EQ(MountOn(v, d, readOnly), REFS_DISK_CORRUPT);
        EXPECT_FALSE(v->Mounted());
    }
    EXPECT_TRUE(d->writes.empty());
}

// An undo record whose owner cannot put its change back.
class UnrestorableOwner final : public CmsUndoOwner {
public:
    using CmsUndoOwner::CmsUndoOwner;
    api::status_t CommitUndo(CmsTrCtx*, CmsUndoRecord*) override { return api::OK; }
    api::status_t RollbackUndo(CmsTrCtx*, CmsUndoRecord*) override { return REFS_DISK_CORRUPT; }
};

// A body that fails after taking part of the log reserve hands its share
// back, so a later short request is answered disk full, not log full.
TEST_P(RefsMount, FailedOperationReturnsItsShareOfTheLogReserve) {
    testsupport::ImageDevice* d = Built(GetParam());
    Volume v(this);
    ASSERT_EQ(MountOn(v, d, false), api::OK);
    CmsSpaceAccount* account = v->SpaceAccount();
    ASSERT_NE(account, nullptr);
    {
        const uint64_t logHeld = account->logHeld;
        // Every cluster behind the log reserve: the grant comes out of it.
        account->logHeld = UINT64_MAX / 4;
        auto run = [](void* c, CmsTrCtx* tr) -> api::status_t {
            auto* a = static_cast<CmsSpaceAccount*>(c);
            tr->state |= REFS_TR_USE_LOG_RESERVE;
            uint64_t wanted = 5;
            RefsAccountRecord record{};
            if (api::status_t st = a->CheckFreeSpace(tr, &wanted, true, &record, false, false)) return st;
            EXPECT_EQ(a->transactionReservations, 5u);
            a->Account(&record);
            return REFS_DISK_CORRUPT;
        };
        EXPECT_EQ(v->RunOperation(run, account), REFS_DISK_CORRUPT);
        EXPECT_EQ(account->transactionReservations, 0u);
        account->logHeld = logHeld;
    }
    EXPECT_FALSE(v->RefusesWrites());
}

// A body whose change cannot be undone leaves a volume that takes no more
// writes and writes no checkpoint over the half-restored state.
TEST_P(RefsMount, HalfUndoneOperationRefusesWrites) {
    testsupport::ImageDevice* d = Built(GetParam());
    Volume v(this);
    ASSERT_EQ(MountOn(v, d, false), api::OK);
    const uint64_t generation = v->Generation();
    UnrestorableOwner owner{&mm};
    auto run = [](void* c, CmsTrCtx* tr) -> api::status_t {
        const uint8_t key[8] = {1};
        CmsUndoRecord* r = tr->NewUndoRecord(static_cast<UnrestorableOwner*>(c), 4, sizeof(key), 0);
        if (!r) return api::ERR_NOMEMORY;
        tr->PushUndoRecord(r, nullptr, key);
        return REFS_DISK_CORRUPT;
    };
    d->writes.clear();
    EXPECT_EQ(v->RunOperation(run, &owner), REFS_DISK_CORRUPT);
    EXPECT_TRUE(v->RefusesWrites());
    uint32_t state = 0;
    ASSERT_EQ(v->GetVolumeInfo(nullptr, nullptr, nullptr, nullptr, 0, nullptr, 0, nullptr, 0, &state, nullptr),
              api::OK);
    EXPECT_NE(state & REFS_STATE_REFUSE_WRITES, 0u);
    EXPECT_EQ(v->Generation(), generation);
    EXPECT_TRUE(d->writes.empty());
}

// The trees the newest checkpoint names after a run of operations, closed
// or cut off before the close, walked from the device with the test's own
// reading of the node layout: every tree sound, no node in two trees, every
// node's clusters held by that checkpoint's allocator and the rows all
// there. Changes committed and checkpointed without the operations' flush
// leave the places their node copies took marked in the allocator's cached
// rows only: the checkpoint puts them into its table before the block
// names those nodes.
TEST_P(RefsMount, CheckpointedTreesWalkSound) {
    struct Mode {
        const char* what;
        bool cut, direct;
    } modes[] = {
        {"closed", false, false},
        {"power cut before the close", true, false},
        {"checkpoints straight after each commit, power cut before the close", true, true},
    };
    for (const Mode& mode : modes) {
        const bool cut = mode.cut;
        SCOPED_TRACE(mode.what);
        testsupport::ImageDevice* d = Built(GetParam());
        constexpr uint64_t kOps = 12, kRowsPerOp = 30;
        {
            Volume v(this);
            ASSERT_EQ(MountOn(v, d, false), api::OK);
            struct Body {
                CFileSystemRefs* v;
                uint64_t first;
            };
            const RefsOperationBody put = [](void* c, CmsTrCtx* tr) -> api::status_t {
                auto* body = static_cast<Body*>(c);
                for (uint64_t i = 0; i < kRowsPerOp; ++i)
                    if (api::status_t st = PutRow(body->v, tr, body->first + i, uint8_t(i))) return st;
                return api::OK;
            };
            for (uint64_t op = 0; op < kOps; ++op) {
                Body b{v.fs, 0x1000 + op * kRowsPerOp};
                if (!mode.direct) {
                    ASSERT_EQ(v->RunOperation(put, &b), api::OK);
                    continue;
                }
                CmsTrCtx* tr = v->Transaction();
                ASSERT_EQ(put(&b, tr), api::OK);
                ASSERT_EQ(tr->Commit(), api::OK);
                ASSERT_EQ(v->WriteCheckpoint(tr, REFS_CHECKPOINT_WRITE), api::OK);
            }
            // Nothing of the close reaches the disk: the last operation's
            // checkpoint is what a mount finds.
            if (cut) d->failWrites = api::ERR_WRITE;
        }
        d->failWrites = api::OK;
        const NewestWalk w = WalkNewest(d, built, GetParam(), false);
        EXPECT_EQ(w.fault, "");
        for (int copy = 0; copy < 2; ++copy) {
            EXPECT_EQ(w.objectKeys[copy].size(), kOps * kRowsPerOp);
            EXPECT_GE(w.objectHeight[copy], 1u);   // the rows split the root
        }
        const std::map<uint64_t, uint32_t>& owner = w.owner;
        Volume r(this);
        ASSERT_EQ(MountOn(r, d, true), api::OK);
        const uint32_t n = r->Geometry().clustersPerNode;
        for (const auto& [cluster, index] : owner) {
            bool used = false;
            EXPECT_EQ(r->GlobalAllocator()->IsAllocated(r->Transaction(), {cluster, n}, &used), api::OK);
            EXPECT_TRUE(used) << "node " << cluster << " of tree " << index;
        }
        (void)r->Transaction()->End();
        EXPECT_TRUE(HasRow(r.fs, 0x1000 + kOps * kRowsPerOp - 1, uint8_t(kRowsPerOp - 1)));
    }
}

// Reference counts changed by an operation are in the next checkpoint: a
// run row and a block's array row read back from a fresh mount (and every
// row found lets its node go: the test's memory check sees a node kept).
TEST_P(RefsMount, ReferenceCountsCommitAndReadBack) {
    testsupport::ImageDevice* d = Built(GetParam());
    const RefsRange run{built.clusters / 2, 4096}, cells{built.clusters / 2 + 8192 + 3, 2};
    {
        Volume v(this);
        ASSERT_EQ(MountOn(v, d, false), api::OK);
        struct Body {
            CFileSystemRefs* v;
            RefsRange run, cells;
        } b{v.fs, run, cells};
        ASSERT_EQ(v->RunOperation(
                      [](void* c, CmsTrCtx* tr) -> api::status_t {
                          auto* body = static_cast<Body*>(c);
                          CmsRefCountTable* counts = body->v->RefCounts();
                          if (api::status_t st = counts->ChangeCounts(tr, body->run, true, 2)) return st;
                          if (api::status_t st = counts->ChangeCounts(tr, body->cells, true, 1)) return st;
                          // Lowered again in part: the rows are read back.
                          return counts->ChangeCounts(tr, {body->run.start, 1}, false, 1);
                      },
                      &b),
                  api::OK);
        // A second operation moves the nodes the first one read.
        ASSERT_EQ(v->RunOperation(
                      [](void* c, CmsTrCtx* tr) -> api::status_t {
                          auto* body = static_cast<Body*>(c);
                          return body->v->RefCounts()->ChangeCounts(tr, {body->cells.start + 1, 1}, true, 1);
                      },
                      &b),
                  api::OK);
    }
    Volume r(this);
    ASSERT_EQ(MountOn(r, d, true), api::OK);
    struct Want {
        uint64_t at;
        bool found;
        uint16_t count;
    };
    for (const Want& w : {Want{run.start, true, 1}, Want{run.start + 1, true, 2}, Want{run.start + run.length - 1, true, 2},
                          Want{cells.start, true, 1}, Want{cells.start + 1, true, 2}, Want{cells.start + 2, true, 0},
                          Want{run.start + run.length + 10, false, 0}}) {
        SCOPED_TRACE(w.at);
        RefsCountRun got{};
        bool found = !w.found;
        ASSERT_EQ(r->RefCounts()->ReadCount(r->Transaction(), {w.at, 1}, &got, &found), api::OK);
        EXPECT_EQ(found, w.found);
        EXPECT_EQ(got.count, w.count);
    }
    (void)r->Transaction()->End();
}

// The dump hook mounts the volume with a cluster map and reads every row of
// its tables: the map holds exactly the boot sector, the superblock copies,
// the checkpoint slots and the nodes of the trees the checkpoint names (each
// table's nodes as the walk of the device finds them), and nothing is
// written.
TEST_P(RefsMount, DumpMarksTheTreesOfTheCheckpoint) {
    testsupport::ImageDevice* d = Built(GetParam());
    const FsDumpHookFn hook = GetFsMaintenanceHooks(FS_TYPE_REFS3).dump;
    ASSERT_NE(hook, nullptr);
    d->readOnly = true;
    uint8_t* bitmap = nullptr;
    uint32_t count = 0, shift = 0, outside = 7;
    ASSERT_EQ(hook(&mm, d, nullptr, &bitmap, &count, &shift, &outside, 0), api::OK);
    ASSERT_NE(bitmap, nullptr);
    EXPECT_EQ(count, built.clusters);
    EXPECT_EQ(shift, GetParam() == 4096 ? 12u : 16u);
    EXPECT_EQ(outside, 0u);
    EXPECT_TRUE(d->writes.empty());
    std::set<uint64_t> marked;
    for (uint64_t c = 0; c < count; ++c)
        if (bitmap[c / 8] & (1u << (c % 8))) marked.insert(c);
    mm.Free(bitmap);
    // What should be there: the boot sector, the superblocks, both slots,
    // and every node of the roots the newest checkpoint names, each with
    // its clusters.
    const uint32_t n = GetParam() == 4096 ? 4 : 1;
    std::set<uint64_t> expect = {0, 30, built.clusters - 2, built.clusters - 3, built.slots[0], built.slots[1]};
    const uint64_t roots[] = {built.globalRoot, built.objectRoots[0], built.objectRoots[1], built.schemaRoots[0],
                              built.schemaRoots[1], built.refCountRoot};
    for (const uint64_t root : roots)
        for (uint32_t c = 0; c < n; ++c) expect.insert(root + c);
    // The companion table's root: whatever else is marked must be one node.
    std::vector<uint64_t> extra;
    for (const uint64_t c : marked)
        if (!expect.count(c)) extra.push_back(c);
    ASSERT_EQ(extra.size(), n) << "the companion's root node only";
    for (uint32_t c = 1; c < n; ++c) EXPECT_EQ(extra[c], extra[0] + c);
    for (const uint64_t c : expect) EXPECT_TRUE(marked.count(c)) << c;
}

// The dump of a formatted volume reads the container rows too: the root
// nodes of both copies and of their companion are in its map, fresh and
// after a read-write session.
TEST_P(RefsMount, DumpReadsTheContainerRows) {
    testsupport::ImageDevice* d = Formatted(GetParam());
    const uint32_t roots[] = {REFS_ROOT_CONTAINERS, REFS_ROOT_CONTAINERS_COPY, REFS_ROOT_CONTAINER_COMPANION};
    // The root nodes' first clusters, each found in the dump's map.
    auto check = [&](std::vector<uint64_t>* at) {
        d->readOnly = true;
        d->writes.clear();
        uint8_t* bitmap = nullptr;
        uint32_t count = 0, shift = 0, outside = 7;
        ASSERT_EQ(GetFsMaintenanceHooks(FS_TYPE_REFS3).dump(&mm, d, nullptr, &bitmap, &count, &shift, &outside, 0),
                  api::OK);
        ASSERT_NE(bitmap, nullptr);
        EXPECT_EQ(outside, 0u);
        EXPECT_TRUE(d->writes.empty());
        Volume v(this);
        ASSERT_EQ(MountOn(v, d, true), api::OK);
        const uint8_t* block = v->CheckpointBlock();
        for (const uint32_t root : roots) {
            const uint64_t c = api::GetLe64(block, api::GetLe32(block, 148 + 4 * root));
            at->push_back(c);
            EXPECT_LT(c, count);
            EXPECT_TRUE(c < count && (bitmap[c / 8] & (1u << (c % 8)))) << "root " << root << " at " << c;
        }
        mm.Free(bitmap);
    };
    std::vector<uint64_t> fresh, later;
    ASSERT_NO_FATAL_FAILURE(check(&fresh));
    {
        Volume w(this);
        ASSERT_EQ(MountOn(w, d, false), api::OK);
        auto run = [](void* c, CmsTrCtx* tr) -> api::status_t {
            return PutRow(static_cast<CFileSystemRefs*>(c), tr, 0x900, 0x10, false);
        };
        ASSERT_EQ(w->RunOperation(run, w.fs), api::OK);
    }
    ASSERT_NO_FATAL_FAILURE(check(&later));
    // The session moved the rows (the containers' counts changed).
    EXPECT_NE(later, fresh);
}

// The label the formatter filed is the one the mounted volume answers,
// cut with its terminating unit to a short buffer; a volume formatted
// without one answers an empty name.
TEST_P(RefsMount, MountedVolumeAnswersItsLabel) {
    for (const std::u16string& name : {std::u16string(u"Daten\u00e4\u4e00"), std::u16string()}) {
        disks.push_back(std::make_unique<Disk>(&mm));
        testsupport::ImageDevice* d = &disks.back()->dev;
        RefsFormatOptions options{};
        options.serial = 0x1234;
        options.serialLength = 8;
        ASSERT_EQ(FormatRefs3(&mm, d, nullptr, &time, nullptr, nullptr, 0, GetParam(), api::ENC_UTF16,
                              name.empty() ? nullptr : name.data(), name.size(), &options),
                  api::OK);
        Volume v(this);
        ASSERT_EQ(MountOn(v, d, true), api::OK);
        char16_t label[16];
        std::fill(std::begin(label), std::end(label), u'x');
        ASSERT_EQ(v->GetVolumeInfo(nullptr, nullptr, nullptr, nullptr, 0, nullptr, 0, label, std::size(label), nullptr,
                                   nullptr),
                  api::OK);
        EXPECT_EQ(std::u16string(label), name);
        char16_t shortLabel[3] = {u'x', u'x', u'x'};
        ASSERT_EQ(v->GetVolumeInfo(nullptr, nullptr, nullptr, nullptr, 0, nullptr, 0, shortLabel, std::size(shortLabel),
                                   nullptr, nullptr),
                  api::OK);
        EXPECT_EQ(std::u16string(shortLabel), name.substr(0, 2));
    }
}

// The information slots: a serial buffer under 8 bytes is refused after
// the counts before it are filled; label buffers are cut with their
// terminator, in UTF-16 units or, converted, in bytes; a new serial number
// reaches the boot sector and its backup and survives a remount; the flush
// slot writes two checkpoints on a writable volume and nothing read-only.
TEST_P(RefsMount, VolumeInformationSlots) {
    const std::u16string name = u"Daten\u00e4";
    disks.push_back(std::make_unique<Disk>(&mm));
    testsupport::ImageDevice* formatted = &disks.back()->dev;
    RefsFormatOptions options{};
    options.serial = 0x1234;
    options.serialLength = 8;
    ASSERT_EQ(FormatRefs3(&mm, formatted, nullptr, &time, nullptr, nullptr, 0, GetParam(), api::ENC_UTF16, name.data(),
                          name.size(), &options),
              api::OK);
    formatted->writes.clear();
    core::StringManager sm{&mm, nullptr};
    {
        CFileSystemRefs* v = static_cast<CFileSystemRefs*>(CreateRefs3FileSystem(&mm, &sm, nullptr, nullptr));
        formatted->readOnly = true;
        ASSERT_EQ(v->Attach(formatted), api::OK);
        ASSERT_EQ(v->ReInit(0, nullptr), api::OK);
        EXPECT_STREQ(v->GetFsName(), "Refs3");
        uint64_t freeClusters = 0, total = 0, serial = 0, serialLength = 0;
        uint32_t clusterSize = 0;
        EXPECT_EQ(v->GetVolumeInfo(&freeClusters, &total, &clusterSize, &serial, 7, &serialLength, 0, nullptr, 0,
                                   nullptr, nullptr),
                  api::ERR_BUFFERTOOSMALL);
        EXPECT_EQ(total, kVolumeBytes / GetParam());
        EXPECT_EQ(clusterSize, GetParam());
        EXPECT_EQ(freeClusters, v->FreeClusters());
        EXPECT_EQ(serial, 0u);
        struct Case {
            uint8_t encoding;
            uint64_t size;             // units, or bytes converted
            std::u16string units;      // what a UTF-16 buffer holds
            std::string bytes;         // what a converted one holds
        } cases[] = {
            {0, 1, u"", ""}, {0, 3, u"Da", ""}, {0, 16, name, ""},
            {api::ENC_UTF8, 1, u"", ""}, {api::ENC_UTF8, 4, u"", "Dat"}, {api::ENC_UTF8, 7, u"", "Daten"},
            {api::ENC_UTF8, 8, u"", "Daten\xc3\xa4"},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(std::to_string(c.encoding) + "/" + std::to_string(c.size));
            uint8_t buffer[64];
            std::fill(std::begin(buffer), std::end(buffer), 0x55);
            ASSERT_EQ(v->GetVolumeInfo(nullptr, nullptr, nullptr, nullptr, 0, nullptr, c.encoding, buffer, c.size,
                                       nullptr, nullptr),
                      api::OK);
            if (c.encoding == api::ENC_UTF8) {
                EXPECT_EQ(std::string(reinterpret_cast<const char*>(buffer)), c.bytes);
                EXPECT_EQ(buffer[c.size], 0x55) << "written past the buffer";
            } else {
                std::u16string got;
                for (uint64_t i = 0; api::GetLe16(buffer + 2 * i); ++i) got.push_back(char16_t(api::GetLe16(buffer + 2 * i)));
                EXPECT_EQ(got, c.units);
                EXPECT_EQ(buffer[2 * c.size], 0x55) << "written past the buffer";
            }
        }
        // Nothing is written on a read-only volume.
        const uint64_t newSerial = 0x0102030405060708ull;
        EXPECT_EQ(v->SetVolumeInfo(&newSerial, 8, 0, nullptr, 0), api::ERR_WRITEPROTECTED);
        EXPECT_EQ(v->SetVolumeInfo(nullptr, 0, api::ENC_UTF8, "x", 0), api::ERR_WRITEPROTECTED);
        const uint64_t generation = v->Generation();
        EXPECT_EQ(v->Flush(1), api::OK);
        EXPECT_EQ(v->Generation(), generation);
        EXPECT_TRUE(formatted->writes.empty());
        v->Destroy();
    }

    testsupport::ImageDevice* d = Built(GetParam());
    const uint64_t newSerial = 0x0102030405060708ull;
    {
        Volume v(this);
        ASSERT_EQ(MountOn(v, d, false), api::OK);
        EXPECT_EQ(v->SetVolumeInfo(&newSerial, 7, 0, nullptr, 0), api::ERR_INVALIDARG);
        ASSERT_EQ(v->SetVolumeInfo(&newSerial, 8, 0, nullptr, 0), api::OK);
        EXPECT_EQ(v->Serial(), newSerial);
        uint64_t serial = 0;
        ASSERT_EQ(v->GetVolumeInfo(nullptr, nullptr, nullptr, &serial, 8, nullptr, 0, nullptr, 0, nullptr, nullptr),
                  api::OK);
        EXPECT_EQ(serial, newSerial);
        const uint64_t generation = v->Generation();
        ASSERT_EQ(v->Flush(1), api::OK);
        EXPECT_EQ(v->Generation(), generation + 2);
    }
    uint8_t primary[REFS_BOOT_READ_BYTES], backup[REFS_BOOT_READ_BYTES];
    ASSERT_EQ(RefsReadBoot(d, 3, false, primary, nullptr), api::OK);
    EXPECT_EQ(api::GetLe64(primary, REFS_BOOT_SERIAL), newSerial);
    const uint64_t last = kVolumeBytes - sizeof(backup);
    ASSERT_EQ(d->ReadBytes(&last, backup, sizeof(backup), 0), api::OK);
    EXPECT_TRUE(std::equal(std::begin(primary), std::end(primary), std::begin(backup)));
    Volume r(this);
    ASSERT_EQ(MountOn(r, d, true), api::OK);
    EXPECT_EQ(r->Serial(), newSerial);
}

// Serial number and label changes on a writable formatted volume: a label
// in an encoding with no text form is stored empty; a label converted from
// bytes is filed, answered and read again after a remount; a label refused
// leaves the serial number given with it unwritten; a failed primary write
// keeps the old serial; a volume that takes no more writes keeps its boot
// sectors; a device longer than the volume gets no backup in its last sector.
TEST_P(RefsMount, SerialAndLabelChanges) {
    core::StringManager sm{&mm, nullptr};
    testsupport::ImageDevice* d = Formatted(GetParam());
    const auto label = LabelOf;
    auto bootSerial = [&](testsupport::ImageDevice* dev, uint64_t at) {
        uint8_t sector[REFS_BOOT_READ_BYTES];
        EXPECT_EQ(dev->ReadBytes(&at, sector, sizeof(sector), 0), api::OK);
        return api::GetLe64(sector, REFS_BOOT_SERIAL);
    };
    const uint64_t first = 0x1111222233334444ull, second = 0x5555666677778888ull;
    uint64_t freeBefore = 0;
    {
        Volume r(this);
        ASSERT_EQ(MountOn(r, d, true), api::OK);
        freeBefore = r->FreeClusters();
    }
    {
        auto* v = static_cast<CFileSystemRefs*>(CreateRefs3FileSystem(&mm, &sm, nullptr, nullptr));
        d->readOnly = false;
        ASSERT_EQ(v->Attach(d), api::OK);
        ASSERT_EQ(v->ReInit(0, nullptr), api::OK);
        EXPECT_EQ(v->SetVolumeInfo(nullptr, 0, api::ENC_UTF8, "Neu\xc3\xa4", 0), api::OK);
        EXPECT_EQ(label(v), u"Neu\u00e4");
        EXPECT_EQ(v->SetVolumeInfo(&first, 8, 3, u"x", 0), api::OK);
        EXPECT_EQ(label(v), u"");
        EXPECT_EQ(v->Serial(), first);
        EXPECT_EQ(v->SetVolumeInfo(nullptr, 0, api::ENC_UTF16, u"Zweite", 0), api::OK);
        // Too long for the row: refused before the serial is written.
        const std::u16string tooLong(REFS_LABEL_MAX_BYTES / 2 + 1, u'L');
        EXPECT_EQ(v->SetVolumeInfo(&second, 8, api::ENC_UTF16, tooLong.c_str(), 0), api::ERR_INVALIDARG);
        EXPECT_EQ(v->Serial(), first);
        EXPECT_EQ(bootSerial(d, 0), first);
        EXPECT_EQ(label(v), u"Zweite");
        // The primary write fails: the serial stays as it was.
        d->failFromWrite = int(d->writes.size());
        EXPECT_NE(v->SetVolumeInfo(&second, 8, 0, nullptr, 0), api::OK);
        EXPECT_EQ(v->Serial(), first);
        d->failFromWrite = -1;
        v->Destroy();
    }
    {
        Volume r(this);
        ASSERT_EQ(MountOn(r, d, true), api::OK);
        // The label table's rewrites gave back the places they left.
        EXPECT_EQ(r->FreeClusters(), freeBefore);
        EXPECT_EQ(label(r.fs), u"Zweite");
        EXPECT_EQ(r->Serial(), first);
    }
    // A flush that fails leaves a volume that takes no more writes: its
    // boot sectors stay as they were.
    {
        Volume v(this);
        ASSERT_EQ(MountOn(v, d, false), api::OK);
        struct Body {
            CFileSystemRefs* v;
        } b{v.fs};
        auto run = [](void* c, CmsTrCtx* tr) -> api::status_t {
            return PutRow(static_cast<Body*>(c)->v, tr, 0x910, 0x10, false);
        };
        d->failFromWrite = int(d->writes.size());
        EXPECT_NE(v->RunOperation(run, &b), api::OK);
        d->failFromWrite = -1;
        ASSERT_TRUE(v->RefusesWrites());
        const size_t writes = d->writes.size();
        EXPECT_EQ(v->SetVolumeInfo(&second, 8, 0, nullptr, 0), REFS_VOLUME_FAILED);
        EXPECT_EQ(d->writes.size(), writes);
        EXPECT_EQ(bootSerial(d, 0), first);
    }
    // The volume ends before the device: its last sector is not the
    // volume's, and no backup goes there.
    testsupport::ImageDevice* longer = Built(GetParam(), kVolumeBytes + (1 << 20));
    {
        Volume v(this);
        ASSERT_EQ(MountOn(v, longer, false), api::OK);
        const uint64_t last = longer->GetSize() - REFS_BOOT_READ_BYTES;
        const uint64_t before = bootSerial(longer, last);
        ASSERT_EQ(v->SetVolumeInfo(&second, 8, 0, nullptr, 0), api::OK);
        EXPECT_EQ(bootSerial(longer, 0), second);
        EXPECT_EQ(bootSerial(longer, last), before);
    }
}

// Object nodes over the mounted volume: the root directory's table made
// under its id in the object table, a file's attribute table in its name
// row, both written back by the flush and read again after a remount; a
// rolled-back change leaves the table as the flush wrote it.
TEST_P(RefsMount, DirectoryTablesRoundTripThroughTheObjectTable) {
    testsupport::ImageDevice* d = Built(GetParam());
    const std::u16string names[2] = {u"a.txt", u"second"};
    uint64_t numbers[2] = {};
    uint64_t freeAfter = 0;
    {
        Volume v(this);
        ASSERT_EQ(MountOn(v, d, false), api::OK);
        CmsTrCtx* tr = v->Transaction();
        tr->ResetOperation();
        CmsBPlusTable* none = nullptr;
        EXPECT_EQ(v->OpenDirectoryTable(tr, REFS_ROOT_DIRECTORY_ID, false, &none), REFS_NOT_FOUND);
        // A table made in a transaction that rolls back is gone with it.
        CmsBPlusTable* made = nullptr;
        ASSERT_EQ(v->OpenDirectoryTable(tr, 0x777, true, &made), api::OK);
        made->Release();
        ASSERT_EQ(tr->End(), api::OK);
        EXPECT_EQ(v->OpenDirectoryTable(tr, 0x777, false, &none), REFS_NOT_FOUND);
        tr->Release();
        tr->ResetOperation();
        auto* root = new CRefsNode(&mm, v.fs, 0, REFS_ROOT_DIRECTORY_ID);
        ASSERT_EQ(root->Open(tr, nullptr, 0, nullptr, false, false, nullptr, false), api::OK);
        ASSERT_EQ(root->AddIndexRoot(tr), api::OK);
        std::vector<CRefsNode*> files;
        for (int i = 0; i < 2; ++i) {
            ASSERT_EQ(root->TakeFileNumber(tr, &numbers[i]), api::OK);
            files.push_back(new CRefsNode(&mm, v.fs, numbers[i], REFS_ROOT_DIRECTORY_ID));
            const auto* u = reinterpret_cast<const uint16_t*>(names[i].data());
            ASSERT_EQ(files[i]->Open(tr, u, uint32_t(names[i].size()), root->DirectoryTable(), false, true, root, false),
                      api::OK);
            ASSERT_EQ(files[i]->AddDataRow(tr, 0), api::OK);
            ASSERT_EQ(CRefsNode::SetIdRow(tr, root, numbers[i], files[i]->NameKey(), 0, 0), api::OK);
        }
        ASSERT_EQ(tr->Commit(), api::OK);
        tr->Release();
        const uint64_t generation = v->Generation();
        ASSERT_EQ(v->Flush(1), api::OK);
        EXPECT_EQ(v->Generation(), generation + 2);
        // A change rolled back: nothing of it reaches the disk.
        tr->ResetOperation();
        ASSERT_EQ(CRefsNode::DeleteIdRow(tr, root, numbers[1]), api::OK);
        ASSERT_EQ(tr->End(), api::OK);
        tr->Release();
        ASSERT_EQ(v->Flush(1), api::OK);
        for (auto it = files.rbegin(); it != files.rend(); ++it) {
            (void)(*it)->ReleaseTables();
            delete *it;
        }
        (void)root->ReleaseTables();
        delete root;
        freeAfter = v->FreeClusters();
    }
    Volume r(this);
    ASSERT_EQ(MountOn(r, d, true), api::OK);
    EXPECT_GE(r->FreeClusters(), freeAfter);
    CmsTrCtx* tr = r->Transaction();
    auto* root = new CRefsNode(&mm, r.fs, 0, REFS_ROOT_DIRECTORY_ID);
    ASSERT_EQ(root->Open(tr, nullptr, 0, nullptr, true, false, nullptr, false), api::OK);
    EXPECT_EQ(root->nextFileNumber, numbers[1] + 1);
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        auto* f = new CRefsNode(&mm, r.fs, numbers[i], REFS_ROOT_DIRECTORY_ID);
        const auto* u = reinterpret_cast<const uint16_t*>(names[i].data());
        EXPECT_EQ(f->Open(tr, u, uint32_t(names[i].size()), root->DirectoryTable(), true, true, root, false), api::OK);
        uint8_t key[REFS_ID_KEY_SIZE];
        RefsIdKey(numbers[i], key);
        CmsRowBuffer* out = tr->AllocRowBuffer();
        EXPECT_EQ(root->DirectoryTable()->FindRow(tr, {sizeof(key), key, 0, nullptr}, out, 0), api::OK);
        tr->FreeRowBuffer(out);
        (void)f->ReleaseTables();
        delete f;
    }
    auto* absent = new CRefsNode(&mm, r.fs, numbers[1] + 1, REFS_ROOT_DIRECTORY_ID);
    const std::u16string other = u"b.txt";
    EXPECT_EQ(absent->Open(tr, reinterpret_cast<const uint16_t*>(other.data()), uint32_t(other.size()),
                           root->DirectoryTable(), true, true, root, false),
              REFS_NOT_FOUND);
    delete absent;
    (void)root->ReleaseTables();
    delete root;
    (void)tr->End();
}

// Sessions that each change the root directory's table and close give
// back the places its write-backs moved away from, as the system tables'
// do: the free space a read-only mount sees stays the same.
TEST_P(RefsMount, DirectoryTableSessionsLoseNoSpace) {
    testsupport::ImageDevice* d = Built(GetParam());
    std::vector<uint64_t> free;
    for (int session = 0; session < 4; ++session) {
        SCOPED_TRACE(session);
        {
            Volume v(this);
            ASSERT_EQ(MountOn(v, d, false), api::OK);
            CmsTrCtx* tr = v->Transaction();
            tr->ResetOperation();
            auto* root = new CRefsNode(&mm, v.fs, 0, REFS_ROOT_DIRECTORY_ID);
            ASSERT_EQ(root->Open(tr, nullptr, 0, nullptr, session > 0, false, nullptr, false), api::OK);
            if (!session) {
                ASSERT_EQ(root->AddIndexRoot(tr), api::OK);
            }
            uint64_t number = 0;
            ASSERT_EQ(root->TakeFileNumber(tr, &number), api::OK);
            ASSERT_EQ(CRefsNode::SetIdRow(tr, root, number, nullptr, 7, 0x700), api::OK);
            ASSERT_EQ(tr->Commit(), api::OK);
            tr->Release();
            ASSERT_EQ(v->Flush(1), api::OK);
            (void)root->ReleaseTables();
            delete root;
        }
        Volume r(this);
        ASSERT_EQ(MountOn(r, d, true), api::OK);
        free.push_back(r->FreeClusters());
    }
    for (size_t i = 1; i < free.size(); ++i) EXPECT_EQ(free[i], free[0]) << i;
}

// A flush that fails at any allocation after the root directory's table
// was written leaves the table's row to the next flush: every change a
// flush reported written is found after a remount, in a table whose root
// is still the volume's.
TEST_P(RefsMount, DirectoryRowsSurviveAFailedFlush) {
    testsupport::ImageDevice* d = Built(GetParam());
    std::vector<uint64_t> kept;   // numbers whose rows a flush reported written
    // One session: a new id row in the root directory, a flush failing at
    // allocation `failAt` after the change (0: none), then a flush that may
    // not fail. Answers the second flush's status and the flush's count.
    auto session = [&](bool first, uint64_t failAt, uint64_t* flushAllocations) -> api::status_t {
        unixtest::FailingMemory memory;
        auto* v = static_cast<CFileSystemRefs*>(CreateRefs3FileSystem(&memory, nullptr, nullptr, nullptr));
        d->readOnly = false;
        EXPECT_EQ(v->Attach(d), api::OK);
        EXPECT_EQ(v->ReInit(0, nullptr), api::OK);
        CmsTrCtx* tr = v->Transaction();
        tr->ResetOperation();
        auto* root = new CRefsNode(&memory, v, 0, REFS_ROOT_DIRECTORY_ID);
        EXPECT_EQ(root->Open(tr, nullptr, 0, nullptr, !first, false, nullptr, false), api::OK);
        if (first) {
            EXPECT_EQ(root->AddIndexRoot(tr), api::OK);
        }
        uint64_t number = 0;
        EXPECT_EQ(root->TakeFileNumber(tr, &number), api::OK);
        EXPECT_EQ(CRefsNode::SetIdRow(tr, root, number, nullptr, 7, 0x700), api::OK);
        EXPECT_EQ(tr->Commit(), api::OK);
        tr->Release();
        const uint64_t before = memory.allocations;
        memory.failAt = failAt ? before + failAt : 0;
        const api::status_t failed = v->Flush(1);
        if (flushAllocations) *flushAllocations = memory.allocations - before;
        memory.failAt = 0;
        api::status_t st = failed ? v->Flush(1) : api::OK;
        if (!st) kept.push_back(number);
        (void)root->ReleaseTables();
        delete root;
        v->Destroy();
        EXPECT_EQ(memory.live, 0);
        return st;
    };
    uint64_t total = 0;
    ASSERT_EQ(session(true, 0, &total), api::OK);
    ASSERT_GT(total, 4u);
    for (uint64_t k = 1; k <= total; ++k) {
        if (!testsupport::Picked(k, total + 1, 12)) continue;
        SCOPED_TRACE(k);
        (void)session(false, k, nullptr);
        Volume r(this);
        ASSERT_EQ(MountOn(r, d, true), api::OK);
        CmsTrCtx* tr = r->Transaction();
        auto* root = new CRefsNode(&mm, r.fs, 0, REFS_ROOT_DIRECTORY_ID);
        ASSERT_EQ(root->Open(tr, nullptr, 0, nullptr, true, false, nullptr, false), api::OK);
        for (uint64_t number : kept) {
            uint8_t key[REFS_ID_KEY_SIZE];
            RefsIdKey(number, key);
            CmsRowBuffer* out = tr->AllocRowBuffer();
            EXPECT_EQ(root->DirectoryTable()->FindRow(tr, {sizeof(key), key, 0, nullptr}, out, 0), api::OK) << number;
            tr->FreeRowBuffer(out);
        }
        (void)root->ReleaseTables();
        delete root;
        (void)tr->End();
    }
}

// A label change short of memory at each of its allocations, and one cut
// off at each of its writes (nothing written after the cut, the unmount
// included): the answer, the label the mounted volume reports and the
// label a later mount reads agree: the new label when it answered done,
// the old one otherwise.
TEST_P(RefsMount, LabelChangeShortOfMemoryOrCutAnswersWhatTheVolumeHolds) {
    core::StringManager sm{&mm, nullptr};
    testsupport::ImageDevice* d = Formatted(GetParam());
    const auto label = LabelOf;
    std::u16string old;
    {
        Volume r(this);
        ASSERT_EQ(MountOn(r, d, true), api::OK);
        old = label(r.fs);
    }
    const std::u16string want = u"Neu";
    ASSERT_NE(old, want);
    for (const bool cut : {false, true}) {
        // Round 0 counts the allocations or writes of a change that succeeds.
        uint64_t total = 0;
        for (uint64_t k = 0; !k || k <= total; ++k) {
            if (k && !testsupport::Picked(k - 1, total, 5)) continue;
            SCOPED_TRACE(::testing::Message() << (cut ? "cut after write " : "no memory at allocation ") << k);
            std::u16string answered = old;
            {
                unixtest::FailingMemory memory;
                auto* v = static_cast<CFileSystemRefs*>(CreateRefs3FileSystem(&memory, &sm, nullptr, nullptr));
                ASSERT_NE(v, nullptr);
                d->readOnly = false;
                ASSERT_EQ(v->Attach(d), api::OK);
                uint64_t flags = 0;
                ASSERT_EQ(v->ReInit(0, &flags), api::OK);
                const uint64_t allocations = memory.allocations, writes = d->writes.size();
                if (k && cut) d->failFromWrite = int(writes + k - 1);
                if (k && !cut) memory.failAt = allocations + k;
                const api::status_t st = v->SetVolumeInfo(nullptr, 0, api::ENC_UTF16, want.c_str(), 0);
                if (!k) total = cut ? d->writes.size() - writes : memory.allocations - allocations;
                memory.failAt = 0;
                if (!st) answered = want;
                EXPECT_EQ(label(v), answered) << std::hex << st;
                v->Destroy();
                d->failFromWrite = -1;
                EXPECT_EQ(memory.live, 0);
            }
            std::u16string stored;
            {
                Volume r(this);
                ASSERT_EQ(MountOn(r, d, true), api::OK);
                stored = label(r.fs);
            }
            EXPECT_EQ(stored, answered);
            if (!k) {
                ASSERT_EQ(answered, want);
            }
            // Back to the old label for the next round.
            if (stored != old) {
                Volume w(this);
                ASSERT_EQ(MountOn(w, d, false), api::OK);
                ASSERT_EQ(w->SetVolumeInfo(nullptr, 0, api::ENC_UTF16, old.c_str(), 0), api::OK);
                ASSERT_EQ(label(w.fs), old);
            }
        }
        EXPECT_GT(total, 0u);
    }
}

// The mount's line names the volume, its serial number's halves, its free
// and total clusters and its label, at the information level indented by
// 4; control characters of a label read from the disk show as '?'.
TEST_P(RefsMount, MountLineNamesTheLabel) {
    struct Lines final : core::TLogStream {
        Lines() : core::TLogStream(~0u) {}
        void Write(core::LogRecord& record, const char* line) override {
            if (std::strstr(line, "is initiated as Refs3")) seen.push_back({record.level, record.indent, line});
        }
        struct Seen {
            uint32_t level;
            uint64_t indent;
            std::string line;
        };
        std::vector<Seen> seen;
    };
    core::StringManager sm{&mm, nullptr};
    testsupport::ImageDevice* d = Formatted(GetParam());
    // Long labels show their first 64 units, a surrogate pair cut there
    // not at all.
    const std::u16string a63(63, u'a'), b70(70, u'b');
    for (const auto& [label, shown] : std::vector<std::pair<std::u16string, std::string>>{
             {u"", ""},
             {u"Neu\u00e4", "Neu\xc3\xa4"},
             {u"a\nb\tc", "a?b?c"},
             {b70, std::string(64, 'b')},
             {a63 + u"\U0001F600xyz", std::string(63, 'a')},
             {u"b" + a63.substr(1, 61) + u"\U0001F600xyz", "b" + std::string(61, 'a') + "\xf0\x9f\x98\x80"}}) {
        SCOPED_TRACE(shown);
        {
            Volume w(this);
            ASSERT_EQ(MountOn(w, d, false), api::OK);
            ASSERT_EQ(w->SetVolumeInfo(nullptr, 0, api::ENC_UTF16, label.c_str(), 0), api::OK);
        }
        Lines lines;
        core::TLog log("refs", ~0u);
        ASSERT_EQ(log.AddStream(&lines), api::OK);
        auto* v = static_cast<CFileSystemRefs*>(CreateRefs3FileSystem(&mm, &sm, nullptr, &log));
        ASSERT_NE(v, nullptr);
        d->readOnly = true;
        ASSERT_EQ(v->Attach(d), api::OK);
        ASSERT_EQ(v->ReInit(0, nullptr), api::OK);
        char want[256];
        std::snprintf(want, sizeof(want), "Volume (%p) 0000-1234 is initiated as Refs3, free=%llx, from %llx, label: \"%s\"",
                      static_cast<void*>(v), static_cast<unsigned long long>(v->FreeClusters()),
                      static_cast<unsigned long long>(v->ClusterCount()), shown.c_str());
        v->Destroy();
        log.RemoveStream(&lines);
        ASSERT_EQ(lines.seen.size(), 1u);
        EXPECT_EQ(lines.seen[0].level, api::LOG_I);
        EXPECT_EQ(lines.seen[0].indent, 4u);
        EXPECT_NE(lines.seen[0].line.find(want), std::string::npos) << lines.seen[0].line << "\n" << want;
    }
}

// The first read-write mount records itself in the volume information
// record: the word at 130 becomes 259 and the new-volume flag (0x4) and
// flag 0x10 are cleared, every other byte kept; a read-only mount and a
// later writable one change nothing there.
TEST_P(RefsMount, WritableMountMarksTheVolumeInformationRecord) {
    testsupport::ImageDevice* d = Formatted(GetParam());
    auto record = [&](Bytes* out) {
        Volume r(this);
        ASSERT_EQ(MountOn(r, d, true), api::OK);
        CmsTrCtx* tr = r->Transaction();
        CmsBPlusTable* t = nullptr;
        ASSERT_EQ(r->OpenDirectoryTable(tr, REFS_VOLUME_INFO_ID, false, &t), api::OK);
        CRefsVolumeInfo info(&mm);
        out->assign(REFS_VOLINFO_RECORD_BYTES, 0);
        EXPECT_EQ(info.ReadVolumeInfoRecord(tr, t, out->data()), api::OK);
        t->Release();
        (void)tr->End();
    };
    auto mount = [&](bool readOnly, api::status_t expected = api::OK) {
        auto* v = static_cast<CFileSystemRefs*>(CreateRefs3FileSystem(&mm, nullptr, nullptr, nullptr));
        ASSERT_NE(v, nullptr);
        d->readOnly = readOnly;
        api::IDeviceRWBlock* devices[] = {d};
        uint64_t out = 0;
        EXPECT_EQ(v->Init(devices, 1, 0, &out), expected);
        v->Destroy();
    };
    Bytes formatted, now;
    ASSERT_NO_FATAL_FAILURE(record(&formatted));
    ASSERT_EQ(formatted.size(), REFS_VOLINFO_RECORD_BYTES);
    EXPECT_TRUE(api::GetLe32(formatted.data(), REFS_VOLREC_FLAGS_AT) & REFS_VOLFLAG_NEW);
    EXPECT_NE(api::GetLe16(formatted.data(), REFS_VOLREC_MOUNTED_AT), REFS_VOLINFO_MOUNTED_RW);
    // Flag 0x10 set on the disk, as another writer may leave it.
    auto setFlag10 = [&] {
        Volume w(this);
        ASSERT_EQ(MountOn(w, d, false), api::OK);
        struct Work {
            CFileSystemRefs* v;
        } work{w.fs};
        auto set = [](void* p, CmsTrCtx* tr) -> api::status_t {
            CmsBPlusTable* t = nullptr;
            if (api::status_t st = static_cast<Work*>(p)->v->OpenDirectoryTable(tr, REFS_VOLUME_INFO_ID, false, &t))
                return st;
            CRefsVolumeInfo info(tr->MemoryManager());
            const api::status_t st = info.SetVolumeInfoFlags(tr, t, REFS_VOLFLAG_CLEARED_RW, true);
            t->Release();
            return st;
        };
        ASSERT_EQ(w->RunOperation(set, &work), api::OK);
    };
    ASSERT_NO_FATAL_FAILURE(setFlag10());
    ASSERT_NO_FATAL_FAILURE(record(&formatted));
    ASSERT_TRUE(api::GetLe32(formatted.data(), REFS_VOLREC_FLAGS_AT) & REFS_VOLFLAG_CLEARED_RW);
    d->writes.clear();
    mount(true, api::ERR_NOROOTDIR);
    EXPECT_TRUE(d->writes.empty());
    ASSERT_NO_FATAL_FAILURE(record(&now));
    EXPECT_EQ(now, formatted);
    mount(false);
    ASSERT_NO_FATAL_FAILURE(record(&now));
    Bytes want = formatted;
    api::PutLe16(want.data() + REFS_VOLREC_MOUNTED_AT, REFS_VOLINFO_MOUNTED_RW);
    api::PutLe32(want.data() + REFS_VOLREC_FLAGS_AT, api::GetLe32(formatted.data(), REFS_VOLREC_FLAGS_AT) &
                                                         ~(REFS_VOLFLAG_NEW | REFS_VOLFLAG_CLEARED_RW));
    EXPECT_EQ(now, want);
    mount(false);
    Bytes again;
    ASSERT_NO_FATAL_FAILURE(record(&again));
    EXPECT_EQ(again, want);
    // A read-only mount that opens the root leaves a record to mark as
    // found; the next writable one marks it.
    ASSERT_NO_FATAL_FAILURE(setFlag10());
    Bytes flagged;
    ASSERT_NO_FATAL_FAILURE(record(&flagged));
    ASSERT_TRUE(api::GetLe32(flagged.data(), REFS_VOLREC_FLAGS_AT) & REFS_VOLFLAG_CLEARED_RW);
    d->writes.clear();
    mount(true);
    EXPECT_TRUE(d->writes.empty()) << d->writes.size() << " writes";
    ASSERT_NO_FATAL_FAILURE(record(&now));
    EXPECT_EQ(now, flagged);
    mount(false);
    ASSERT_NO_FATAL_FAILURE(record(&now));
    EXPECT_EQ(now, want);
    // Version bytes other than the boot sector's are set to it.
    Bytes other = want;
    other[REFS_VOLREC_MINOR_AT] = 14;
    EXPECT_TRUE(RefsMarkMountedReadWrite(other.data(), 3, 1));
    EXPECT_EQ(other, want);
    EXPECT_FALSE(RefsMarkMountedReadWrite(other.data(), 3, 1));
}

// A first writable mount (the root, the volume's own directory and the
// record's marks in one commit) cut off at each of its writes, the close
// included: the volume mounts again read-only, and the next writable mount
// goes through and leaves the record marked.
TEST_P(RefsMount, CutFirstWritableMountLeavesAMountableVolume) {
    auto init = [&](testsupport::ImageDevice* d, bool readOnly) {
        auto* v = static_cast<CFileSystemRefs*>(CreateRefs3FileSystem(&mm, nullptr, nullptr, nullptr));
        d->readOnly = readOnly;
        api::IDeviceRWBlock* devices[] = {d};
        uint64_t out = 0;
        const api::status_t st = v ? v->Init(devices, 1, 0, &out) : api::ERR_NOMEMORY;
        if (v) v->Destroy();
        return st;
    };
    size_t writes = 0;
    {
        testsupport::ImageDevice* d = Formatted(GetParam());
        ASSERT_EQ(init(d, false), api::OK);
        writes = d->writes.size();
    }
    ASSERT_GT(writes, 2u);
    for (size_t k = 0; k < writes; ++k) {
        if (!testsupport::Picked(k, writes, 4)) continue;
        SCOPED_TRACE("write " + std::to_string(k));
        disks.clear();
        testsupport::ImageDevice* d = Formatted(GetParam());
        d->failFromWrite = int(k);
        (void)init(d, false);
        d->failFromWrite = -1;
        {
            Volume r(this);
            ASSERT_EQ(MountOn(r, d, true), api::OK);
        }
        ASSERT_EQ(init(d, false), api::OK);
        Volume r(this);
        ASSERT_EQ(MountOn(r, d, true), api::OK);
        CmsTrCtx* tr = r->Transaction();
        CmsBPlusTable* t = nullptr;
        ASSERT_EQ(r->OpenDirectoryTable(tr, REFS_VOLUME_INFO_ID, false, &t), api::OK);
        CRefsVolumeInfo info(&mm);
        Bytes record(REFS_VOLINFO_RECORD_BYTES, 0);
        EXPECT_EQ(info.ReadVolumeInfoRecord(tr, t, record.data()), api::OK);
        t->Release();
        (void)tr->End();
        EXPECT_EQ(api::GetLe16(record.data(), REFS_VOLREC_MOUNTED_AT), REFS_VOLINFO_MOUNTED_RW);
        EXPECT_FALSE(api::GetLe32(record.data(), REFS_VOLREC_FLAGS_AT) & REFS_VOLFLAG_NEW);
    }
}

// A full log is retried once after a flush that gave space back; a flush
// that gives nothing back, or a second full log, answers no clusters.
TEST_P(RefsMount, FullLogIsRetriedOnce) {
    testsupport::ImageDevice* d = Built(GetParam());
    Volume v(this);
    ASSERT_EQ(MountOn(v, d, false), api::OK);
    // The first writable mount records the metadata band in the global
    // allocator's header; its first flush writes it.
    ASSERT_EQ(v->FlushVolume(), api::OK);
    struct Body {
        int fullFor;
        int calls = 0;
    };
    auto run = [](void* c, CmsTrCtx*) -> api::status_t {
        auto* b = static_cast<Body*>(c);
        return ++b->calls <= b->fullFor ? REFS_LOG_FULL : api::OK;
    };
    // Nothing waits to be written: the flush frees nothing, no retry.
    Body always{100};
    EXPECT_EQ(v->RunOperation(run, &always), api::ERR_FS_NOCLUSTERS);
    EXPECT_EQ(always.calls, 1);
    // Changes left for the flush: it moves the object table's roots and
    // gives their old places back, so the body runs again.
    for (const auto& [fullFor, answer, calls] :
         {std::tuple{1, api::OK, 2}, std::tuple{2, api::ERR_FS_NOCLUSTERS, 2}}) {
        SCOPED_TRACE(fullFor);
        ASSERT_EQ(PutRow(v.fs, v->Transaction(), 0xA00 + fullFor, 1), api::OK);
        ASSERT_EQ(v->Transaction()->Commit(), api::OK);
        Body b{fullFor};
        EXPECT_EQ(v->RunOperation(run, &b), answer);
        EXPECT_EQ(b.calls, calls);
    }
    // A flush that cannot write answers why, not a full disk.
    {
        ASSERT_EQ(PutRow(v.fs, v->Transaction(), 0xA10, 1), api::OK);
        ASSERT_EQ(v->Transaction()->Commit(), api::OK);
        d->failFromWrite = int(d->writes.size());
        Body b{100};
        EXPECT_EQ(v->RunOperation(run, &b), api::ERR_WRITE);
        EXPECT_EQ(b.calls, 1);
        EXPECT_TRUE(v->RefusesWrites());
        d->failFromWrite = -1;
    }
}

// A write failing anywhere in the frame's flush leaves a volume that mounts
// at the previous checkpoint or the new one, never between.
TEST_P(RefsMount, FailedWriteKeepsThePreviousCheckpoint) {
    auto run = [](void* c, CmsTrCtx* tr) -> api::status_t {
        return PutRow(static_cast<CFileSystemRefs*>(c), tr, 0x950, 0x77);
    };
    // The writes of one operation, counted on a copy.
    size_t writes = 0;
    {
        Disk copy(&mm);
        refstest::MountBuilt again;
        ASSERT_EQ(refstest::BuildMountVolume(&mm, &copy.dev, GetParam(), &again), api::OK);
        Volume v(this);
        ASSERT_EQ(MountOn(v, &copy.dev, false), api::OK);
        const size_t before = copy.dev.writes.size();
        ASSERT_EQ(v->RunOperation(run, v.fs), api::OK);
        writes = copy.dev.writes.size() - before;
    }
    ASSERT_GT(writes, 2u);
    for (size_t k = 0; k < writes; ++k) {
        if (!testsupport::Picked(k, writes, 3)) continue;
        SCOPED_TRACE(k);
        disks.clear();
        testsupport::ImageDevice* fresh = Built(GetParam());
        {
            Volume v(this);
            ASSERT_EQ(MountOn(v, fresh, false), api::OK);
            fresh->failFromWrite = int(fresh->writes.size() + k);
            EXPECT_NE(v->RunOperation(run, v.fs), api::OK);
            EXPECT_TRUE(v->RefusesWrites());
            EXPECT_TRUE(v->StateFlags() & REFS_STATE_REFUSE_WRITES);
            // Nothing more runs on it.
            EXPECT_EQ(v->RunOperation(run, v.fs), REFS_VOLUME_FAILED);
        }
        fresh->failFromWrite = -1;
        Volume r(this);
        ASSERT_EQ(MountOn(r, fresh, true), api::OK);
        const bool now = HasRow(r.fs, 0x950, 0x77);
        // The first of the two checkpoints holds the change already.
        EXPECT_EQ(now, r->Generation() > built.generation) << r->Generation();
    }
    // The same for the writes of a read-write mount and its close (the
    // superblock copies, the checkpoint rewrite, the boot sector, the last
    // checkpoints): whatever fails, the volume mounts again.
    size_t mountWrites = 0;
    {
        disks.clear();
        testsupport::ImageDevice* fresh = Built(GetParam());
        {
            Volume v(this);
            ASSERT_EQ(MountOn(v, fresh, false), api::OK);
        }
        mountWrites = fresh->writes.size();
    }
    ASSERT_GT(mountWrites, 2u);
    for (size_t k = 0; k < mountWrites; ++k) {
        if (!testsupport::Picked(k, mountWrites, 3)) continue;
        SCOPED_TRACE("mount write " + std::to_string(k));
        disks.clear();
        testsupport::ImageDevice* fresh = Built(GetParam());
        fresh->failFromWrite = int(k);
        {
            Volume v(this);
            (void)MountOn(v, fresh, false);
        }
        fresh->failFromWrite = -1;
        Volume r(this);
        ASSERT_EQ(MountOn(r, fresh, true), api::OK);
        EXPECT_GE(r->Generation(), built.generation);
    }
}

// A volume mounted read-only whose device becomes writable is mounted
// again writable by a second ReInit; a second ReInit on an unchanged device
// does nothing.
TEST_P(RefsMount, RemountWhenTheDeviceBecomesWritable) {
    testsupport::ImageDevice* d = Built(GetParam());
    Volume v(this);
    ASSERT_EQ(MountOn(v, d, true), api::OK);
    uint64_t flags = 5;
    EXPECT_EQ(v->ReInit(0, &flags), api::OK);
    EXPECT_EQ(flags, 0u);
    EXPECT_TRUE(v->StateFlags() & REFS_STATE_READ_ONLY);
    EXPECT_TRUE(d->writes.empty());
    d->readOnly = false;
    ASSERT_EQ(v->ReInit(0, &flags), api::OK);
    EXPECT_EQ(v->StateFlags(), REFS_STATE_INITIAL);
    EXPECT_EQ(v->MountFlags(), 0u);
    auto put = [](void* c, CmsTrCtx* tr) -> api::status_t {
        return PutRow(static_cast<CFileSystemRefs*>(c), tr, 0x990, 0x21);
    };
    EXPECT_EQ(v->RunOperation(put, v.fs), api::OK);
    EXPECT_TRUE(HasRow(v.fs, 0x990, 0x21));
}

// A writable re-mount that fails leaves the read-only mount it was to
// replace: the volume stays mounted and readable.
TEST_P(RefsMount, FailedWritableRemountKeepsTheReadOnlyMount) {
    testsupport::ImageDevice* d = Built(GetParam());
    Volume v(this);
    ASSERT_EQ(MountOn(v, d, true), api::OK);
    d->readOnly = false;
    d->failWrites = api::ERR_WRITE;
    uint64_t flags = 0;
    EXPECT_NE(v->ReInit(0, &flags), api::OK);
    d->failWrites = api::OK;
    EXPECT_TRUE(v->Mounted());
    EXPECT_TRUE(v->StateFlags() & REFS_STATE_READ_ONLY);
    ASSERT_NE(v->Objects(), nullptr);
    EXPECT_FALSE(HasRow(v.fs, 0x990, 0x21));
    EXPECT_EQ(v->FreeClusters(), built.freeClusters);
}

// A volume of another minor version than this writer's (Windows writes
// 3.14) mounts read-only even on a writable device, with nothing written.
TEST_P(RefsMount, OtherMinorVersionMountsReadOnly) {
    testsupport::ImageDevice* d = Built(GetParam());
    const uint64_t zero = 0;
    Bytes boot(512);
    ASSERT_EQ(d->ReadBytes(&zero, boot.data(), 512, 0), api::OK);
    boot[REFS_BOOT_MINOR] = 14;
    api::PutLe16(boot.data() + REFS_BOOT_CHECKSUM, RefsBootChecksum(boot.data(), api::GetLe16(boot.data(), REFS_BOOT_SIZE)));
    ASSERT_EQ(d->WriteBytes(&zero, boot.data(), 512, 0), api::OK);
    d->writes.clear();
    {
        Volume v(this);
        ASSERT_EQ(MountOn(v, d, false), api::OK);
        EXPECT_EQ(v->Minor(), 14u);
        EXPECT_TRUE(v->StateFlags() & REFS_STATE_READ_ONLY);
        EXPECT_EQ(v->MountFlags(), REFS_MOUNT_READ_ONLY);
        int calls = 0;
        auto count = [](void* c, CmsTrCtx*) -> api::status_t { return ++*static_cast<int*>(c), api::OK; };
        EXPECT_EQ(v->RunOperation(count, &calls), api::ERR_WRITEPROTECTED);
        EXPECT_EQ(calls, 0);
    }
    EXPECT_TRUE(d->writes.empty());
}

// Without memory at any one allocation a mount answers a status, keeps
// nothing and writes nothing; a read-write mount that does get through
// leaves a volume that mounts again.
TEST_P(RefsMount, NoMemoryAtAnyStepOfTheMount) {
    testsupport::ImageDevice* d = Built(GetParam());
    uint64_t total = 0;
    {
        unixtest::FailingMemory memory;
        auto* v = static_cast<CFileSystemRefs*>(CreateRefs3FileSystem(&memory, nullptr, nullptr, nullptr));
        ASSERT_NE(v, nullptr);
        d->readOnly = false;
        ASSERT_EQ(v->Attach(d), api::OK);
        uint64_t flags = 0;
        ASSERT_EQ(v->ReInit(0, &flags), api::OK);
        total = memory.allocations;
        v->Destroy();
        EXPECT_EQ(memory.live, 0);
    }
    ASSERT_GT(total, 10u);
    uint32_t refused = 0;
    for (uint64_t k = 2; k <= total; ++k) {
        if (!testsupport::Picked(k, total + 1, 12)) continue;
        SCOPED_TRACE(k);
        unixtest::FailingMemory memory;
        memory.failAt = k;
        auto* v = static_cast<CFileSystemRefs*>(CreateRefs3FileSystem(&memory, nullptr, nullptr, nullptr));
        ASSERT_NE(v, nullptr);
        d->writes.clear();
        uint64_t flags = 0;
        api::status_t st = v->Attach(d);
        if (!st) st = v->ReInit(0, &flags);
        if (st) {
            ++refused;
            EXPECT_FALSE(v->Mounted());
            EXPECT_TRUE(d->writes.empty());
        }
        v->Destroy();
        EXPECT_EQ(memory.live, 0);
        Volume r(this);
        EXPECT_EQ(MountOn(r, d, true), api::OK);
        d->readOnly = false;
    }
    // Most allocations are the mount's own: sampled steps refuse it.
    EXPECT_GT(refused, 0u);
}

// A read-write mount marks the boot sector mounted (flags bit 1, checksum
// again) and brings the backup in the device's last sector up to it, but
// only where the volume reaches the device's end; a read-only mount
// touches neither.
TEST_P(RefsMount, WritableMountMarksTheBootSector) {
    for (const uint64_t deviceBytes : {kVolumeBytes, kVolumeBytes + uint64_t{1 << 20}}) {
        SCOPED_TRACE(deviceBytes);
        disks.clear();
        testsupport::ImageDevice* d = Built(GetParam(), deviceBytes);
        const uint64_t zero = 0, last = deviceBytes - 512;
        Bytes boot(512), backup(512);
        ASSERT_EQ(d->ReadBytes(&zero, boot.data(), 512, 0), api::OK);
        // A new volume's boot sector has the bit already: a volume that
        // never was mounted read-write has it clear.
        api::PutLe32(boot.data() + REFS_BOOT_VOLUME_FLAGS, api::GetLe32(boot.data(), REFS_BOOT_VOLUME_FLAGS) & ~2u);
        api::PutLe16(boot.data() + REFS_BOOT_CHECKSUM,
                     RefsBootChecksum(boot.data(), api::GetLe16(boot.data(), REFS_BOOT_SIZE)));
        ASSERT_EQ(d->WriteBytes(&zero, boot.data(), 512, 0), api::OK);
        // A stale backup (where there is one) to bring up to date.
        const Bytes stale(512, 0xA5);
        ASSERT_EQ(d->WriteBytes(&last, stale.data(), 512, 0), api::OK);
        d->writes.clear();
        {
            Volume r(this);
            ASSERT_EQ(MountOn(r, d, true), api::OK);
        }
        EXPECT_TRUE(d->writes.empty());
        {
            Volume w(this);
            ASSERT_EQ(MountOn(w, d, false), api::OK);
        }
        Bytes now(512);
        ASSERT_EQ(d->ReadBytes(&zero, now.data(), 512, 0), api::OK);
        ASSERT_EQ(d->ReadBytes(&last, backup.data(), 512, 0), api::OK);
        EXPECT_EQ(api::GetLe32(now.data(), REFS_BOOT_VOLUME_FLAGS), api::GetLe32(boot.data(), REFS_BOOT_VOLUME_FLAGS) | 2);
        EXPECT_EQ(api::GetLe16(now.data(), REFS_BOOT_CHECKSUM),
                  RefsBootChecksum(now.data(), api::GetLe16(now.data(), REFS_BOOT_SIZE)));
        EXPECT_EQ(backup, deviceBytes == kVolumeBytes ? now : stale);
        // Still this volume: a read-only mount takes it.
        Volume again(this);
        EXPECT_EQ(MountOn(again, d, true), api::OK);
    }
}

// Damaged roots refuse the mount, writable or not, with nothing written.
TEST_P(RefsMount, DamagedRootsRefuseTheMount) {
    struct Case {
        const char* name;
        int target;   // 0 a checkpoint root reference; 1, 2 the object table's first or both root nodes; 3 the
                      // allocator's; 4 both of the schema table's; 5 the reference counts'
        uint32_t root;
        uint32_t offset;
    };
    const Case cases[] = {
        {"object table reference past the volume", 0, REFS_ROOT_OBJECTS, 0},
        {"allocator reference past the volume", 0, REFS_ROOT_GLOBAL_ALLOCATOR, 0},
        {"object table first root node", 1, 0, 200},
        {"object table both root nodes", 2, 0, 200},
        {"allocator root node", 3, 0, 200},
        {"schema table both root nodes", 4, 0, 200},
        {"reference-count root node", 5, 0, 200},
    };
    for (const Case& c : cases) {
        for (bool readOnly : {true, false}) {
            SCOPED_TRACE(std::string(c.name) + (readOnly ? " ro" : " rw"));
            disks.clear();
            testsupport::ImageDevice* d = Built(GetParam());
            const uint32_t shift = GetParam() == 4096 ? 12 : 16;
            if (c.target == 0) {
                // Both slots: the reference's first address far past N.
                Volume s(this);
                ASSERT_EQ(s->Attach(d), api::OK);
                for (uint32_t slot = 0; slot < 2; ++slot) {
                    Bytes b(GetParam());
                    uint64_t at = built.slots[slot] << shift;
                    ASSERT_EQ(d->ReadBytes(&at, b.data(), b.size(), 0), api::OK);
                    const uint32_t ref = api::GetLe32(b.data(), 148 + 4 * c.root);
                    api::PutLe64(b.data() + ref + c.offset, ~0ull >> 8);
                    ASSERT_EQ(s->ChecksumBlock(b.data(), GetParam(), built.slots[slot], api::GetLe32(b.data(), 88),
                                               api::GetLe32(b.data(), 92), false),
                              api::OK);
                    ASSERT_EQ(d->WriteBytes(&at, b.data(), b.size(), 0), api::OK);
                }
            } else {
                std::vector<uint64_t> nodes;
                if (c.target == 3) nodes = {built.globalRoot};
                else if (c.target == 4) nodes = {built.schemaRoots[0], built.schemaRoots[1]};
                else if (c.target == 5) nodes = {built.refCountRoot};
                else if (c.target == 1) nodes = {built.objectRoots[0]};
                else nodes = {built.objectRoots[0], built.objectRoots[1]};
                for (const uint64_t node : nodes) {
                    uint64_t at = (node << shift) + c.offset;
                    uint8_t flip = 0;
                    ASSERT_EQ(d->ReadBytes(&at, &flip, 1, 0), api::OK);
                    flip ^= 0xFF;
                    ASSERT_EQ(d->WriteBytes(&at, &flip, 1, 0), api::OK);
                }
            }
            d->writes.clear();
            Volume v(this);
            const api::status_t st = MountOn(v, d, readOnly);
            if (c.target == 1) {
                // The object table's second copy covers its first.
                EXPECT_EQ(st, api::OK);
                continue;
            }
            EXPECT_NE(st, api::OK);
            EXPECT_FALSE(v->Mounted());
            EXPECT_TRUE(v->StateFlags() & REFS_STATE_READ_ONLY);
            EXPECT_TRUE(d->writes.empty());
        }
    }
}

} // namespace

namespace {

// A power cut at any write of a checkpoint (the write-back of every root
// table, the object table written through its failover pair, the block), or
// that write failing alone before a close on a working device, leaves a
// volume whose mount adopts the last whole checkpoint: the newer
// block when it reached the disk, else the one before, with exactly that
// state's rows in both object-table copies, every tree walking clean, no node
// in two trees or free, and a writable session on it that walks clean again.
// With the first copy's root damaged beforehand the second copy serves the
// session alone.
TEST_P(RefsMount, PowerCutInACheckpointOpensTheLastWholeOne) {
    using Model = std::map<uint64_t, uint8_t>;
    // Enough rows for object tables of more than one level at either size.
    const uint64_t kFirst = 0x2000, kRows = GetParam() == 4096 ? 160 : 1000;
    // Two committed states: rows put and checkpointed, then some updated,
    // some deleted and more put before the measured checkpoint.
    auto firstState = [&](CFileSystemRefs* v, CmsTrCtx* tr, Model* m) -> api::status_t {
        for (uint64_t i = 0; i < kRows; ++i) {
            if (api::status_t st = PutRow(v, tr, kFirst + i, 1)) return st;
            (*m)[kFirst + i] = 1;
        }
        return api::OK;
    };
    auto secondState = [&](CFileSystemRefs* v, CmsTrCtx* tr, Model* m) -> api::status_t {
        for (uint64_t i = 0; i < kRows; i += 3) {
            if (api::status_t st = PutRow(v, tr, kFirst + i, 2, true)) return st;
            (*m)[kFirst + i] = 2;
        }
        for (uint64_t i = 1; i < kRows; i += 3) {
            const uint64_t key[2] = {0, kFirst + i};
            if (api::status_t st = v->Objects()->Table()->Delete(
                    tr, {16, reinterpret_cast<const uint8_t*>(key), 0, nullptr}, 0))
                return st;
            m->erase(kFirst + i);
        }
        for (uint64_t i = 0; i < kRows; ++i) {
            if (api::status_t st = PutRow(v, tr, kFirst + kRows + i, 3)) return st;
            (*m)[kFirst + kRows + i] = 3;
        }
        return api::OK;
    };
    struct Mode {
        const char* what;
        bool damagedFirstCopy;
    };
    for (const Mode mode : {Mode{"both copies", false}, Mode{"first copy damaged", true}}) {
        SCOPED_TRACE(mode.what);
        const uint32_t shift = GetParam() == 4096 ? 12 : 16;
        Model models[2];
        uint64_t generations[2] = {};
        // Builds the volume, commits the first state into a checkpoint and
        // the second into the transaction; then cuts at the k-th write of
        // the next checkpoint (none when k < 0), or with `single` fails that
        // write alone and lets the close run on a device that writes again.
        // The checkpoint's writes.
        auto run = [&](int k, bool single, testsupport::ImageDevice** out) -> size_t {
            disks.clear();
            testsupport::ImageDevice* d = Built(GetParam());
            *out = d;
            if (mode.damagedFirstCopy) {
                uint64_t at = (built.objectRoots[0] << shift) + 100;
                uint8_t flip = 0;
                EXPECT_EQ(d->ReadBytes(&at, &flip, 1, 0), api::OK);
                flip ^= 0xFF;
                EXPECT_EQ(d->WriteBytes(&at, &flip, 1, 0), api::OK);
            }
            Volume v(this);
            EXPECT_EQ(MountOn(v, d, false), api::OK);
            CmsTrCtx* tr = v->Transaction();
            models[0].clear();
            EXPECT_EQ(firstState(v.fs, tr, &models[0]), api::OK);
            EXPECT_EQ(tr->Commit(), api::OK);
            EXPECT_EQ(v->WriteCheckpoint(tr, REFS_CHECKPOINT_WRITE), api::OK);
            generations[0] = v->Generation();
            models[1] = models[0];
            EXPECT_EQ(secondState(v.fs, tr, &models[1]), api::OK);
            EXPECT_EQ(tr->Commit(), api::OK);
            const size_t before = d->writes.size();
            if (k >= 0) (single ? d->failOnlyWrite : d->failFromWrite) = int(before + size_t(k));
            const api::status_t st = v->WriteCheckpoint(tr, REFS_CHECKPOINT_WRITE);
            const size_t writes = d->writes.size() - before;
            if (k < 0) {
                EXPECT_EQ(st, api::OK);
                generations[1] = v->Generation();
            } else {
                EXPECT_NE(st, api::OK);
                EXPECT_TRUE(v->RefusesWrites());
            }
            // After a cut the close reaches nothing; after a single failure
            // it must not checkpoint what the failed write left out.
            if (!single) d->failWrites = api::ERR_WRITE;
            return writes;
        };
        testsupport::ImageDevice* d = nullptr;
        const size_t writes = run(-1, false, &d);
        ASSERT_FALSE(HasFailure());
        ASSERT_GT(writes, 2u);
        ASSERT_GT(generations[1], generations[0]);
        // The cuts, the whole checkpoint, then each write failing alone.
        for (size_t at = 0; at < 2 * writes + 1; ++at) {
            const size_t k = at % (writes + 1);
            const bool single = at > writes;
            if (!testsupport::Picked(k, writes + 1, 2)) continue;
            SCOPED_TRACE(std::string(single ? "failed" : "cut at") + " checkpoint write " + std::to_string(k));
            if (k < writes) (void)run(int(k), single, &d);
            else (void)run(-1, single, &d);   // the whole checkpoint: the newer state
            d->failWrites = api::OK;
            d->failFromWrite = -1;
            d->failOnlyWrite = -1;
            const NewestWalk w = WalkNewest(d, built, GetParam(), mode.damagedFirstCopy);
            EXPECT_EQ(w.fault, "");
            const int state = w.generation == generations[1] ? 1 : 0;
            EXPECT_EQ(w.generation, generations[state]);
            EXPECT_TRUE(k < writes || state == 1);
            const Model& model = models[state];
            for (int copy = mode.damagedFirstCopy ? 1 : 0; copy < 2; ++copy) {
                EXPECT_EQ(w.objectKeys[copy].size(), model.size()) << "copy " << copy;
                EXPECT_GE(w.objectHeight[copy], 1u) << "copy " << copy;
            }
            {
                Volume r(this);
                ASSERT_EQ(MountOn(r, d, true), api::OK);
                EXPECT_EQ(r->Generation(), w.generation);
                const uint32_t n = r->Geometry().clustersPerNode;
                for (const auto& [cluster, index] : w.owner) {
                    bool used = false;
                    EXPECT_EQ(r->GlobalAllocator()->IsAllocated(r->Transaction(), {cluster, n}, &used), api::OK);
                    EXPECT_TRUE(used) << "node " << cluster << " of tree " << index;
                }
                (void)r->Transaction()->End();
                for (uint64_t id = kFirst; id < kFirst + 2 * kRows; ++id) {
                    const auto it = model.find(id);
                    EXPECT_EQ(HasRow(r.fs, id, it == model.end() ? 0 : it->second), it != model.end()) << id;
                }
                // With the first copy's root damaged the second copy alone
                // answered those lookups.
                auto* pair = dynamic_cast<CmsFailoverBPlusTable*>(r->Objects()->Table());
                ASSERT_NE(pair, nullptr);
                if (mode.damagedFirstCopy) EXPECT_EQ(pair->Current(), pair->Second());
                else EXPECT_EQ(pair->Current(), nullptr);
            }
            // A writable session on what the cut left walks clean too.
            {
                Volume v(this);
                ASSERT_EQ(MountOn(v, d, false), api::OK);
                ASSERT_EQ(v->RunOperation([](void* c, CmsTrCtx* tr) -> api::status_t {
                              return PutRow(static_cast<CFileSystemRefs*>(c), tr, 0x9000, 0x5A);
                          }, v.fs),
                          api::OK);
            }
            const NewestWalk after = WalkNewest(d, built, GetParam(), mode.damagedFirstCopy);
            EXPECT_EQ(after.fault, "");
            Volume r(this);
            ASSERT_EQ(MountOn(r, d, true), api::OK);
            EXPECT_TRUE(HasRow(r.fs, 0x9000, 0x5A));
            EXPECT_EQ(HasRow(r.fs, kFirst + 1, 1), state == 0);
        }
    }
}

} // namespace

namespace {

// A volume without a root directory but with the volume's own directory
// (0x520) holding a row of its own: the root made at the mount leaves that
// directory as it was (its counter, its rows, no files made over them).
TEST_P(RefsMount, RootMadeAgainLeavesTheMetadataDirectory) {
    testsupport::ImageDevice* d = Built(GetParam());
    uint64_t number = 0;
    {
        Volume v(this);
        ASSERT_EQ(MountOn(v, d, false), api::OK);
        CmsTrCtx* tr = v->Transaction();
        tr->ResetOperation();
        auto* dir = new CRefsNode(&mm, v.fs, 0, REFS_METADATA_DIRECTORY_ID);
        ASSERT_EQ(dir->Open(tr, nullptr, 0, nullptr, false, false, nullptr, false), api::OK);
        ASSERT_EQ(dir->TakeFileNumber(tr, &number), api::OK);
        ASSERT_EQ(CRefsNode::SetIdRow(tr, dir, number, nullptr, 7, 0x700), api::OK);
        ASSERT_EQ(tr->Commit(), api::OK);
        tr->Release();
        ASSERT_EQ(v->Flush(1), api::OK);
        (void)dir->ReleaseTables();
        delete dir;
    }
    {
        Volume v(this);
        ASSERT_EQ(MountOn(v, d, false), api::OK);
        ASSERT_EQ(v->OpenObjects(), api::OK);
        ASSERT_EQ(v->Flush(1), api::OK);
    }
    Volume r(this);
    ASSERT_EQ(MountOn(r, d, true), api::OK);
    CmsTrCtx* tr = r->Transaction();
    tr->ResetOperation();
    CmsBPlusTable* root = nullptr;
    ASSERT_EQ(r->OpenDirectoryTable(tr, REFS_ROOT_DIRECTORY_ID, false, &root), api::OK);
    root->Release();
    auto* dir = new CRefsNode(&mm, r.fs, 0, REFS_METADATA_DIRECTORY_ID);
    ASSERT_EQ(dir->Open(tr, nullptr, 0, nullptr, true, false, nullptr, false), api::OK);
    EXPECT_EQ(dir->nextFileNumber, number + 1);
    for (const uint64_t n : {number, REFS_METADATA_SECURITY_FILE, REFS_METADATA_DIRECT_IO_FILE,
                             REFS_METADATA_REPARSE_FILE}) {
        SCOPED_TRACE(n);
        uint8_t key[REFS_ID_KEY_SIZE];
        RefsIdKey(n, key);
        CmsRowBuffer* out = tr->AllocRowBuffer();
        EXPECT_EQ(dir->DirectoryTable()->FindRow(tr, {sizeof(key), key, 0, nullptr}, out, 0),
                  n == number ? api::OK : REFS_NOT_FOUND);
        tr->FreeRowBuffer(out);
    }
    (void)dir->ReleaseTables();
    delete dir;
    (void)tr->End();
}

} // namespace

namespace {

// Whether the object table names the object (any row under (0, id)).
bool Names(CFileSystemRefs* v, uint64_t id) {
    const uint64_t key[2] = {0, id};
    uint8_t ref[REFS_ROOT_REFERENCE_MAX];
    uint32_t refLength = 0, dataLength = 0;
    uint64_t kept = 0;
    uint8_t* data = nullptr;
    const api::status_t st = v->Objects()->Lookup(v->Transaction(), key, ref, &refLength, &kept, &data, &dataLength);
    if (data) v->Io()->memMgr->Free(data);
    (void)v->Transaction()->End();
    return st == api::OK;
}

// A writable mount makes a root only where the volume asks for one: the
// new-volume flag set (a stand-in volume without the volume information
// table: no directory named from the root's id up). A volume that lost its
// root row, or whose flag says it was made already, is refused as damaged
// and keeps every row it had (a new empty root there would hide every file
// of the old one).
TEST_P(RefsMount, RootIsMadeOnlyWhereTheVolumeAsksForOne) {
    enum Change {
        kNone,
        kFlagCleared,
        kRootLostFlagCleared,
        kRootKeptFlagCleared,
        kRecordLost,
        kStandInNamesADirectory,
    };
    const struct {
        const char* name;
        Change change;
        api::status_t expected;
    } cases[] = {
        {"new volume", kNone, api::OK},
        {"flag cleared, no root yet", kFlagCleared, REFS_DISK_CORRUPT},
        {"root row lost, flag cleared", kRootLostFlagCleared, REFS_DISK_CORRUPT},
        // A volume mounted before (as every volume Windows made): its root is
        // opened whatever the flag says.
        {"root kept, flag cleared", kRootKeptFlagCleared, api::OK},
        // No record to ask: its reading's status, nothing made.
        {"record row lost, no root yet", kRecordLost, REFS_NOT_FOUND},
        {"stand-in without the record, a directory named", kStandInNamesADirectory, REFS_DISK_CORRUPT},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        disks.clear();
        testsupport::ImageDevice* d = c.change == kStandInNamesADirectory ? Built(GetParam()) : Formatted(GetParam());
        if (c.change == kRootLostFlagCleared || c.change == kRootKeptFlagCleared) {
            Volume v(this);
            ASSERT_EQ(MountOn(v, d, false), api::OK);
            ASSERT_EQ(v->OpenObjects(), api::OK);
        }
        if (c.change != kNone) {
            Volume v(this);
            ASSERT_EQ(MountOn(v, d, false), api::OK);
            struct Body {
                CFileSystemRefs* v;
                Change change;
            } b{v.fs, c.change};
            auto run = [](void* context, CmsTrCtx* tr) -> api::status_t {
                auto* w = static_cast<Body*>(context);
                if (w->change == kStandInNamesADirectory) return PutRow(w->v, tr, REFS_FIRST_DIRECTORY_ID, 0x31);
                CmsBPlusTable* table = nullptr;
                api::status_t st = w->v->OpenDirectoryTable(tr, REFS_VOLUME_INFO_ID, false, &table);
                if (st) return st;
                if (w->change == kRecordLost) {
                    uint8_t record[8];
                    api::PutLe64(record, REFS_VOLINFO_RECORD);
                    st = RefsDeletePlain(table, tr, {sizeof(record), record, 0, nullptr});
                    table->Release();
                    return st;
                }
                CRefsVolumeInfo info(tr->MemoryManager());
                st = info.SetVolumeInfoFlags(tr, table, REFS_VOLFLAG_NEW, false);
                table->Release();
                if (st || w->change == kFlagCleared || w->change == kRootKeptFlagCleared) return st;
                uint8_t key[16];
                api::PutLe64(key, 0);
                api::PutLe64(key + 8, REFS_ROOT_DIRECTORY_ID);
                return RefsDeletePlain(w->v->Objects()->Table(), tr, {sizeof(key), key, 0, nullptr});
            };
            ASSERT_EQ(v->RunOperation(run, &b), api::OK);
        }
        {
            Volume v(this);
            ASSERT_EQ(MountOn(v, d, false), api::OK);
            EXPECT_EQ(v->OpenObjects(), c.expected);
            EXPECT_EQ(v->GetRoot() != nullptr, c.expected == api::OK);
        }
        Volume r(this);
        ASSERT_EQ(MountOn(r, d, true), api::OK);
        EXPECT_EQ(Names(r.fs, REFS_ROOT_DIRECTORY_ID), c.expected == api::OK);
        if (c.change == kStandInNamesADirectory) {
            EXPECT_TRUE(HasRow(r.fs, REFS_FIRST_DIRECTORY_ID, 0x31));
        }
    }
}

// The volume's flag 0x40 goes to the root it makes: an integrity directory.
TEST_P(RefsMount, NewRootTakesTheVolumesIntegrityFlag) {
    for (const uint8_t flag : {uint8_t(0), uint8_t(1)}) {
        SCOPED_TRACE(int(flag));
        disks.clear();
        disks.push_back(std::make_unique<Disk>(&mm));
        testsupport::ImageDevice* d = &disks.back()->dev;
        RefsFormatOptions options{};
        options.volumeInfoFlag = flag;
        ASSERT_EQ(FormatRefs3(&mm, d, nullptr, &time, nullptr, nullptr, 0, GetParam(), api::ENC_UTF16, nullptr, 0,
                              &options),
                  api::OK);
        for (const bool readOnly : {false, true}) {
            SCOPED_TRACE(readOnly);
            Volume v(this);
            ASSERT_EQ(MountOn(v, d, readOnly), api::OK);
            ASSERT_EQ(v->OpenObjects(), api::OK);
            FSObjectInfo info{};
            ASSERT_EQ(v->GetRoot()->GetInfo(&info), api::OK);
            EXPECT_EQ((info.attributes & REFS_ATTR_INTEGRITY) != 0, flag != 0);
        }
    }
}

} // namespace
