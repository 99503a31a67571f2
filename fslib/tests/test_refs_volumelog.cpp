// The redo log of formatted v3 volumes through their mount: a writable
// mount opens it, scans it, replays the complete groups it finds into the
// tables their paths name and restarts it past them, and its checkpoints
// record where a replay would start; a log the volume cannot replay, or
// one whose control copies are gone while its area holds records, is kept
// byte for byte and the mount goes on read-only; a power cut at any write
// of a session leaves a volume that mounts writable and checks clean.
// The volume never writes data records, so the records here come from the
// test-side encoder (our reading of the record layout): no real dirty log
// exists to check against.
#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <iterator>
#include <memory>
#include <set>
#include <string>
#include <vector>
#include <gtest/gtest.h>
#include "api/byteorder.h"
#include "api/status_fs.h"
#include "core/log.h"
#include "core/memmgr.h"
#include "core/strings.h"
#include "core/timemgr.h"
#include "fslib/maintenance.h"
#include "fslib/refs3format.h"
#include "fslib/refsboot.h"
#include "fslib/refsglobal.h"
#include "fslib/refsreadcache.h"
#include "fslib/refsstrategy.h"
#include "fslib/refsbplus.h"
#include "fslib/refscheck.h"
#include "fslib/refslogrefs.h"
#include "fslib/refscontainer.h"
#include "fslib/refsobjectrows.h"
#include "fslib/refsrefcount.h"
#include "fslib/refsschema.h"
#include "fslib/refstrctx.h"
#include "fslib/refsvolume.h"
#include "fslib/refswritehold.h"
#include "fslib/volume.h"
#include "imagedevice.h"
#include "maint_test_util.h"
#include "refs_log_builder.h"
#include "refs_walker.h"
#include "sanitized.h"
#include "unix_test_doubles.h"
#include "zerodevice.h"

namespace {

using namespace VORN;
using Bytes = std::vector<uint8_t>;
using refslogtest::Lsn;
using refslogtest::Op;
constexpr uint64_t kVolumeBytes = 1ull << 30;

// One logged operation on a table named from the top, redone by generation.
Op TopOp(uint64_t generation, uint32_t type, uint32_t flags, uint32_t schema, uint64_t id, std::vector<Bytes> fields) {
    Op o;
    o.type = type;
    o.flags = flags;
    o.generation = generation;
    o.keys = {refslogtest::TopKey(schema, 0, id)};
    o.fields = std::move(fields);
    return o;
}

// A sparse device: an all-zero 1 GiB under an in-memory layer that keeps
// only what was written, recorded.
struct Disk {
    explicit Disk(api::IMemoryManager* mm) : zero(kVolumeBytes), mem(mm, &zero), dev(&mem) {}
    testsupport::ZeroDevice zero;
    CRWBlockMemFsDump mem;
    testsupport::ImageDevice dev;
};

// Where a volume's log lies, in volume bytes.
struct Area {
    uint64_t first = 0, bytes = 0, copies[2] = {};
    uint32_t signature = 0;
};

class RefsVolumeLog : public ::testing::TestWithParam<uint32_t> {
protected:
    void TearDown() override {
        disk.reset();
        api::MemoryStats st{};
        ASSERT_EQ(mm.GetStats(&st), api::OK);
        EXPECT_EQ(st.currentBytes, 0u);
    }
    // A freshly formatted volume, its writes forgotten. The format runs once
    // per process for each cluster size; each volume is a copy of what it
    // wrote (the format is other tests' matter).
    testsupport::ImageDevice* Formatted() {
        using Image = std::vector<std::pair<uint64_t, Bytes>>;
        static std::map<uint32_t, Image> formatted;
        auto it = formatted.find(GetParam());
        if (it == formatted.end()) {
            core::TMemMgr memory{nullptr, 0};
            Disk blank(&memory);
            RefsFormatOptions options{};
            options.serial = 0x1234;
            options.serialLength = 8;
            const api::status_t st = FormatRefs3(&memory, &blank.dev, &sm, &time, nullptr, nullptr, 0, GetParam(),
                                                 api::ENC_UTF16, nullptr, 0, &options);
            EXPECT_EQ(st, api::OK);
            Image image;
            for (const auto& [offset, length] : blank.dev.writes) {
                Bytes b(length);
                uint64_t at = offset;
                EXPECT_EQ(blank.mem.ReadBytes(&at, b.data(), length, 0), api::OK);
                image.emplace_back(offset, std::move(b));
            }
            if (st) image.clear();
            it = formatted.emplace(GetParam(), std::move(image)).first;
        }
        disk = std::make_unique<Disk>(&mm);
        EXPECT_FALSE(it->second.empty()) << "the format failed";
        for (const auto& [offset, b] : it->second) {
            uint64_t at = offset;
            EXPECT_EQ(disk->mem.WriteBytes(&at, b.data(), b.size(), 0), api::OK);
        }
        disk->dev.writes.clear();
        disk->dev.ops.clear();
        return &disk->dev;
    }
    struct Volume {
        explicit Volume(RefsVolumeLog* t)
            : fs(static_cast<CFileSystemRefs*>(CreateRefs3FileSystem(&t->mm, &t->sm, &t->time, nullptr))) {}
        ~Volume() { fs->Destroy(); }
        CFileSystemRefs* operator->() const { return fs; }
        CFileSystemRefs* fs;
    };
    static api::status_t MountOn(Volume& v, testsupport::ImageDevice* d, bool readOnly) {
        d->readOnly = readOnly;
        if (api::status_t st = v->Attach(d)) return st;
        uint64_t flags = 0;
        return v->ReInit(0, &flags);
    }
    // The log area of the volume on d, read from a read-only mount.
    Area AreaOf(testsupport::ImageDevice* d) {
        Volume v(this);
        EXPECT_EQ(MountOn(v, d, true), api::OK);
        EXPECT_TRUE(v->LogfileInfoRead());
        const RefsLogfileInfo& info = v->LogfileInfo();
        const uint32_t shift = v->ClusterShift();
        Area a;
        a.first = info.firstCluster << shift;
        a.bytes = info.clusters << shift;
        a.copies[0] = info.control0 << shift;
        a.copies[1] = info.control1 << shift;
        a.signature = v->VolumeSignature();
        return a;
    }
    static Bytes Read(testsupport::ImageDevice* d, uint64_t at, uint64_t n) {
        Bytes b(n);
        EXPECT_EQ(d->ReadBytes(&at, b.data(), n, 0), api::OK);
        return b;
    }
    // The log area and both control pages, as the disk has them.
    static Bytes LogBytes(testsupport::ImageDevice* d, const Area& a) {
        Bytes b = Read(d, a.first, a.bytes);
        for (uint64_t c : a.copies) {
            const Bytes page = Read(d, c, 4096);
            b.insert(b.end(), page.begin(), page.end());
        }
        return b;
    }
    // Clears the boot sector's mounted bit, as on a volume never mounted
    // writable, in the boot sector and its backup in the last sector.
    static void ClearMountedBit(testsupport::ImageDevice* d) {
        Bytes boot = Read(d, 0, 512);
        api::PutLe32(boot.data() + REFS_BOOT_VOLUME_FLAGS, api::GetLe32(boot.data(), REFS_BOOT_VOLUME_FLAGS) & ~2u);
        api::PutLe16(boot.data() + REFS_BOOT_CHECKSUM,
                     RefsBootChecksum(boot.data(), api::GetLe16(boot.data(), REFS_BOOT_SIZE)));
        for (const uint64_t at : {uint64_t{0}, kVolumeBytes - 512})
            ASSERT_EQ(d->WriteBytes(&at, boot.data(), boot.size(), 0), api::OK);
    }
    // No write at the boot sector or at its backup in the last sector.
    static void ExpectBootUntouched(const testsupport::ImageDevice* d) {
        for (const auto& [offset, length] : d->writes) {
            EXPECT_GE(offset, 512u);
            EXPECT_LE(offset + length, kVolumeBytes - 512);
        }
    }
    static bool ReadCopy(testsupport::ImageDevice* d, const Area& a, int i, refslogtest::Control* c) {
        const Bytes page = Read(d, a.copies[i], 4096);
        return refslogtest::ReadControlPage(page.data(), a.signature, c);
    }
    // Writes records at lap 1, page 1 (where the volume's own restart put
    // the log) with the log's identifier and generation.
    static void AppendRecords(testsupport::ImageDevice* d, const Area& a, const std::vector<Bytes>& records,
                              uint64_t start = Lsn(1, 1)) {
        refslogtest::Control c;
        ASSERT_TRUE(ReadCopy(d, a, 0, &c));
        Bytes scratch(a.bytes, 0);
        refslogtest::LogWriter w(&scratch, 0, uint32_t(a.bytes / 4096), a.signature, c.guid, c.generation, start);
        for (const Bytes& r : records) w.Append(r);
        for (const auto& [offset, page] : w.writes) {
            const uint64_t at = a.first + offset;
            ASSERT_EQ(d->WriteBytes(&at, page.data(), page.size(), 0), api::OK);
        }
    }
    // Root data written into a table the path names, with group flags.
    static Op WriteRoot(uint64_t id, uint32_t flags, uint32_t type = 4) {
        Op op;
        op.type = type;
        op.flags = flags;
        op.generation = 9;
        op.keys = {refslogtest::TopKey(REFS_VOLUME_INFO_SCHEMA, 0, id)};
        op.fields = {Bytes(1, 0x5A), Bytes(4, 0)};
        return op;
    }
    static void ExpectNoWriteInside(const testsupport::ImageDevice* d, const Area& a) {
        for (const auto& [offset, length] : d->writes)
            EXPECT_TRUE(offset + length <= a.first || offset >= a.first + a.bytes) << offset;
    }
    // The trees at disk clusters the newest checkpoint names (the
    // allocators', the container rows', their companion's and the key
    // map's) walk sound with the structural walker, no node in two trees.
    void ExpectDiskTreesWalkSound(testsupport::ImageDevice* d) {
        uint64_t slots[2] = {}, clusters = 0;
        uint32_t shift = 0, nodeBytes = 0;
        {
            Volume v(this);
            ASSERT_EQ(MountOn(v, d, true), api::OK);
            slots[0] = v->Slot(0).cluster, slots[1] = v->Slot(1).cluster;
            clusters = v->ClusterCount();
            shift = v->ClusterShift();
            nodeBytes = v->Geometry().nodeBytes;
        }
        const Bytes block[2] = {Read(d, slots[0] << shift, nodeBytes), Read(d, slots[1] << shift, nodeBytes)};
        const Bytes& newest =
            api::GetLe64(block[0].data(), 16) > api::GetLe64(block[1].data(), 16) ? block[0] : block[1];
        std::map<uint64_t, Bytes> nodes;
        auto nodeAt = [&](uint64_t cluster) -> const uint8_t* {
            if (cluster >= clusters) return nullptr;
            auto it = nodes.emplace(cluster, Bytes()).first;
            if (it->second.empty()) it->second = Read(d, cluster << shift, nodeBytes);
            return it->second.data();
        };
        std::map<uint64_t, uint32_t> owner;
        for (const uint32_t index : {REFS_ROOT_GLOBAL_ALLOCATOR, REFS_ROOT_SECOND_ALLOCATOR, REFS_ROOT_CONTAINERS,
                                     REFS_ROOT_CONTAINERS_COPY, REFS_ROOT_CONTAINER_COMPANION, REFS_ROOT_KEY_MAP,
                                     REFS_ROOT_THIRD_ALLOCATOR}) {
            SCOPED_TRACE(index);
            const uint32_t at = api::GetLe32(newest.data(), 148 + 4 * index);
            ASSERT_LE(at + 8, nodeBytes);
            nodes.clear();
            const refstest::Walked w =
                refstest::WalkTree(nodeAt, api::GetLe64(newest.data(), at), refstest::WordKeyBefore);
            EXPECT_EQ(w.fault, "");
            for (const auto& [cluster, bytes] : nodes)
                EXPECT_TRUE(owner.emplace(cluster, index).second) << "node " << cluster << " also in " << owner[cluster];
        }
        EXPECT_GE(owner.size(), 7u);   // every tree read, its root at least
    }
    static void ExpectChecksClean(api::IMemoryManager* mm, testsupport::ImageDevice* d, core::StringManager* sm,
                                  core::TimeManager* time) {
        mainttest::RecordingSink sink;
        FsCheckResult r{};
        EXPECT_EQ(CheckRefs3(mm, d, sm, time, &sink, nullptr, nullptr, &r), api::OK);
        EXPECT_EQ(r.status, FS_CHECK_CLEAN);
    }

    // Clean, or holding clusters reached by nothing and nothing worse: the
    // replay fixtures make a directory table no directory links to, which
    // keeps the mount from giving leaks back (it cannot tell such a table's
    // files from lost ones).
    static void ExpectChecksCleanButForLeaks(api::IMemoryManager* mm, testsupport::ImageDevice* d,
                                             core::StringManager* sm, core::TimeManager* time) {
        RefsClusterCount count;
        ASSERT_EQ(RefsCountClusters(mm, sm, time, d, nullptr, &count), api::OK);
        EXPECT_EQ(count.unheld, 0u) << "first " << count.firstUnheld;
        EXPECT_EQ(count.shared, 0u) << "first " << count.firstShared;
        mainttest::RecordingSink sink;
        FsCheckResult r{};
        EXPECT_EQ(CheckRefs3(mm, d, sm, time, &sink, nullptr, nullptr, &r), api::OK);
        EXPECT_EQ(r.status, count.leaked == 0 ? FS_CHECK_CLEAN : FS_CHECK_MINOR);
        // Every finding is the leak line with the count's own figures, so
        // that no other minor error passes for a leak.
        const std::string leak = std::to_string(count.leaked) +
                                 " clusters are marked in use but reached by nothing (the first " +
                                 std::to_string(count.firstLeaked) + ").";
        size_t leakLines = 0;
        for (const std::string& line : sink.lines) {
            if (line.rfind("Type of the filesystem is REFS ", 0) == 0) continue;
            EXPECT_EQ(line, leak) << "a finding other than leaked clusters";
            leakLines += line == leak;
        }
        EXPECT_EQ(leakLines, count.leaked == 0 ? 0u : 1u);
    }

    // The volume on d through the library's volume interface.
    struct Mounted {
        Mounted(RefsVolumeLog* t, testsupport::ImageDevice* d, bool readOnly) {
            d->readOnly = readOnly;
            const FsServices services{&t->mm, &t->sm, nullptr, nullptr, &t->time};
            vol.InitFrom(&t->mm, &services);
            api::IDeviceRWBlock* list[1] = {d};
            uint64_t type = 0;
            status = vol.MountTypes(FS_TYPE_REFS3, list, 1, &t->time, nullptr, &type, 0, nullptr);
        }
        ~Mounted() { vol.Unmount(); }
        CVolume vol{};
        api::status_t status;
    };
    static constexpr uint8_t kUtf8 = uint8_t(api::ENC_UTF8);
    static Bytes ReadFile(CVolume& vol, const char* path) {
        FileHandle* h = nullptr;
        EXPECT_EQ(vol.OpenFile(&h, kUtf8, path, 0), api::OK) << path;
        if (!h) return {};
        Bytes out, chunk(1 << 16);
        for (;;) {
            uint64_t done = 0;
            EXPECT_EQ(vol.Read(&done, chunk.data(), chunk.size(), h), api::OK);
            out.insert(out.end(), chunk.begin(), chunk.begin() + done);
            if (done < chunk.size()) break;
        }
        EXPECT_EQ(vol.CloseFile(h), api::OK);
        return out;
    }

    core::TMemMgr mm{nullptr, 0};
    core::StringManager sm{&mm, nullptr};
    core::TimeManager time;
    std::unique_ptr<Disk> disk;
};

INSTANTIATE_TEST_SUITE_P(Clusters, RefsVolumeLog, ::testing::Values(4096u, 65536u),
                         [](const auto& info) { return info.param == 4096 ? "K4" : "K64"; });

// Every writable mount opens the log (both control copies rewritten with
// the next generation), finds nothing to replay, restarts it one lap past
// its tail and records that LSN in its checkpoints; no page of the area is
// ever written and a read-only mount writes nothing at all.
TEST_P(RefsVolumeLog, WritableMountsRestartTheLogAndRecordWhereItStands) {
    testsupport::ImageDevice* d = Formatted();
    const Area a = AreaOf(d);
    refslogtest::Control start[2];
    for (int i = 0; i < 2; ++i) ASSERT_TRUE(ReadCopy(d, a, i, &start[i])) << i;
    EXPECT_EQ(start[0].tail, Lsn(0, 1));
    EXPECT_FALSE(start[0].flags & 2);   // a created log is never clean
    EXPECT_EQ(start[0].firstPage * 4096, a.first);
    EXPECT_EQ(start[0].endPage * 4096, a.first + a.bytes);
    std::vector<uint64_t> free;
    for (uint32_t session = 1; session <= 3; ++session) {
        SCOPED_TRACE(session);
        d->writes.clear();
        {
            Volume v(this);
            ASSERT_EQ(MountOn(v, d, false), api::OK);
            EXPECT_FALSE(v->StateFlags() & (REFS_STATE_READ_ONLY | REFS_STATE_REFUSE_WRITES));
            ASSERT_NE(v->RedoLog(), nullptr);
            EXPECT_TRUE(v->RedoLog()->Active());
            const RefsReplayCounts& r = v->RedoLog()->LastReplay();
            EXPECT_FALSE(r.refused);
            EXPECT_EQ(r.complete, 0u);
            EXPECT_EQ(v->RedoLog()->GetNextLsn(), Lsn(1, 1));
            EXPECT_EQ(v->CheckpointLsn(), Lsn(1, 1));
        }
        ExpectNoWriteInside(d, a);
        for (int i = 0; i < 2; ++i) {
            refslogtest::Control c;
            ASSERT_TRUE(ReadCopy(d, a, i, &c)) << i;
            EXPECT_EQ(c.generation, start[i].generation + session);
            EXPECT_EQ(std::memcmp(c.guid, start[0].guid, 16), 0);
            EXPECT_EQ(c.tail, Lsn(0, 1));
        }
        d->writes.clear();
        Volume r(this);
        ASSERT_EQ(MountOn(r, d, true), api::OK);
        EXPECT_EQ(r->CheckpointLsn(), Lsn(1, 1));
        EXPECT_TRUE(d->writes.empty());
        free.push_back(r->FreeClusters());
    }
    // The log's checkpoints at every mount cost no space: the first session
    // makes the root, the later ones change nothing.
    EXPECT_EQ(free[1], free[2]);
    ExpectChecksClean(&mm, d, &sm, &time);
}

// What a writable mount does with records it finds past the restart point:
// a group without its end is not redone, nor a complete one whose object is
// never redone (the mount stays writable, its checkpoints naming the restart);
// a complete group the volume cannot apply (a table it does not have, or an
// operation type without an action) keeps the log's records
// and head as found, and the mount goes on read-only, again at the next
// mount.
TEST_P(RefsVolumeLog, LogsWithRecordsPastTheRestart) {
    struct Case {
        const char* name;
        std::vector<Op> ops;
        bool refused;
        uint64_t complete;
        bool fresh = false;   // records at the tail of a volume never mounted writable
        uint64_t skipped = 0;
    };
    const std::vector<Case> cases = {
        {"a group without its end", {WriteRoot(256, 1)}, false, 0},
        // The object that group names is never redone: the group is skipped
        // and the mount goes on writable.
        {"a complete group left alone", {WriteRoot(2, 3)}, false, 1, false, 1},
        {"a complete group naming a table the volume lacks", {WriteRoot(256, 3)}, true, 1},
        {"an operation type without an action", {WriteRoot(256, 3, 2)}, true, 1},
        // Its checkpoint names no LSN: the replay starts at the log's tail.
        {"a complete group on a new volume", {WriteRoot(256, 3)}, true, 1, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::ImageDevice* d = Formatted();
        if (!c.fresh) {
            Volume v(this);
            ASSERT_EQ(MountOn(v, d, false), api::OK);
        }
        const Area a = AreaOf(d);
        ASSERT_NO_FATAL_FAILURE(
            AppendRecords(d, a, {refslogtest::Data({c.ops})}, c.fresh ? Lsn(0, 1) : Lsn(1, 1)));
        refslogtest::Control control;
        ASSERT_TRUE(ReadCopy(d, a, 0, &control));
        if (c.refused) {
            ASSERT_NO_FATAL_FAILURE(ClearMountedBit(d));
        }
        const Bytes before = LogBytes(d, a);
        for (int mount = 0; mount < 2; ++mount) {
            SCOPED_TRACE(mount);
            Volume v(this);
            d->writes.clear();
            const api::status_t mounted = MountOn(v, d, false);
            ASSERT_TRUE(v->Mounted());
            // A refused replay is answered (its status), and writes nothing at all: the mount's writes
            // (the checkpoint rewrite, the log's control copies) stay held
            // and are dropped; the boot sector stays unmarked.
            if (c.refused) {
                EXPECT_TRUE(d->writes.empty()) << d->writes.size() << " writes";
                EXPECT_FALSE(api::GetLe32(Read(d, 0, 512).data(), REFS_BOOT_VOLUME_FLAGS) & 2u);
            }
            ASSERT_NE(v->RedoLog(), nullptr);
            const RefsReplayCounts& r = v->RedoLog()->LastReplay();
            EXPECT_EQ(r.refused, c.refused);
            EXPECT_EQ(mounted, c.refused ? r.status : api::OK);
            if (c.refused) {
                EXPECT_NE(r.status, api::OK);
            }
            EXPECT_EQ(v->LogKept(), mounted);
            EXPECT_EQ(r.complete, c.complete);
            EXPECT_EQ(r.skipped, c.skipped);
            if (!c.refused) {
                // The checkpoints of the mount record where the restarted log stands.
                EXPECT_EQ(v->CheckpointLsn(), v->RedoLog()->GetNextLsn());
            }
            EXPECT_EQ(bool(v->StateFlags() & REFS_STATE_READ_ONLY), c.refused);
            EXPECT_EQ(bool(v->StateFlags() & REFS_STATE_REFUSE_WRITES), c.refused);
            int calls = 0;
            auto count = [](void* p, CmsTrCtx*) -> api::status_t { return ++*static_cast<int*>(p), api::OK; };
            EXPECT_EQ(v->RunOperation(count, &calls), c.refused ? api::ERR_WRITEPROTECTED : api::OK);
            EXPECT_EQ(calls, c.refused ? 0 : 1);
            if (!c.refused) break;
        }
        if (c.refused) {
            // The records and the control copies that lead to them stay
            // byte for byte.
            EXPECT_TRUE(LogBytes(d, a) == before);
        } else {
            ExpectChecksClean(&mm, d, &sm, &time);
        }
    }
}

// A session whose last operations reached only the log: a new registered
// table (object 0x800) made and its root data written, then a table made in
// one of its rows. The records sit past the checkpoint's LSN with the
// control copies' tail where the volume left it.
constexpr uint64_t kLoggedObject = 0x800;
constexpr uint32_t kDirectorySchema = 0x130, kRowTableSchema = 0x110;
const Bytes kLoggedRoot = {0xA5, 0x5A, 0x01, 0x02};
const Bytes kRowKey = {0x30, 0, 1, 0, 'l', 0, 'o', 0, 'g', 0};

std::vector<Bytes> LoggedSession() {
    Op create;
    create.type = 0;
    create.flags = 1;
    create.generation = 9;
    create.keys = {refslogtest::TopKey(kDirectorySchema, 0, kLoggedObject)};
    Op root;
    root.type = 4;
    root.flags = 2;
    root.generation = 9;
    root.fields = {kLoggedRoot, Bytes(4, 0)};
    Op child;
    child.type = 0;
    child.flags = 3;
    child.generation = 9;
    child.keys = {refslogtest::TopKey(kDirectorySchema, 0, kLoggedObject),
                  refslogtest::Key(kRowTableSchema, kRowKey)};
    return {refslogtest::Data({{create, root}}), refslogtest::Data({{child}})};
}

class RefsVolumeLogReplay : public RefsVolumeLog {
protected:
    // A formatted volume after its first writable mount, the logged
    // session's records in its log.
    testsupport::ImageDevice* Logged(Area* area) {
        testsupport::ImageDevice* d = Formatted();
        {
            Volume v(this);
            EXPECT_EQ(MountOn(v, d, false), api::OK);
        }
        *area = AreaOf(d);
        AppendRecords(d, *area, LoggedSession());
        d->writes.clear();
        return d;
    }
    // A formatted volume holding a file of kFileClusters clusters written
    // through the volume, then a session logged on the file's extent table
    // (its path: the root directory, the file's row, its data row): the
    // data of clusters 0 and 1 switched off and 1 on again, clusters 4 to 7
    // freed. The records sit at the checkpoint's LSN.
    static constexpr uint64_t kFileClusters = 8;
    Bytes FileBody() const {
        Bytes body(kFileClusters * GetParam());
        for (size_t i = 0; i < body.size(); ++i) body[i] = uint8_t(1 + i % 251);
        return body;
    }
    testsupport::ImageDevice* WrittenFile(Area* area) {
        testsupport::ImageDevice* d = Formatted();
        {
            Mounted m(this, d, false);
            EXPECT_EQ(m.status, api::OK);
            FileHandle* h = nullptr;
            EXPECT_EQ(m.vol.OpenFile(&h, kUtf8, "/f", FS_OPEN_CREATE), api::OK);
            const Bytes body = FileBody();
            uint64_t done = 0;
            EXPECT_EQ(m.vol.Write(&done, body.data(), body.size(), h), api::OK);
            EXPECT_EQ(m.vol.CloseFile(h), api::OK);
        }
        *area = AreaOf(d);
        return d;
    }
    testsupport::ImageDevice* LoggedFile(Area* area) {
        testsupport::ImageDevice* d = WrittenFile(area);
        uint64_t at = 0;
        {
            Volume v(this);
            EXPECT_EQ(MountOn(v, d, true), api::OK);
            at = v->CheckpointLsn();
        }
        const uint16_t name[] = {'f'};
        Bytes fileKey(RefsNameKeySize(1)), dataKey(REFS_ATTR_KEY_SIZE);
        RefsNameKey(REFS_ENTRY_FILE, name, 1, fileKey.data());
        RefsDataKey(dataKey.data());
        auto op = [&](uint32_t type, uint32_t flags, uint64_t first, uint64_t count) {
            Op o;
            o.type = type;
            o.flags = flags;
            o.generation = 9;
            o.keys = {refslogtest::TopKey(kDirectorySchema, 0, REFS_ROOT_DIRECTORY_ID),
                      refslogtest::Key(0x110, fileKey), refslogtest::Key(0x120, dataKey)};
            o.fields = {refslogtest::U64s({first, count})};
            if (type == 7) o.fields.push_back(Bytes(4));
            return o;
        };
        AppendRecords(d, *area, {refslogtest::Data({{op(9, 1, 0, 2), op(8, 0, 1, 1), op(7, 2, 4, 4)}})}, at);
        d->writes.clear();
        return d;
    }
    // The written file, then a complete group in the log that the volume
    // cannot replay (a table it lacks) at the checkpoint's LSN. Answers the
    // log area as it was before the group was written.
    Bytes RefusedLogOverAFile(testsupport::ImageDevice** out, Bytes* body) {
        Area a;
        testsupport::ImageDevice* d = WrittenFile(&a);
        uint64_t at = 0;
        {
            Volume v(this);
            EXPECT_EQ(MountOn(v, d, true), api::OK);
            at = v->CheckpointLsn();
        }
        const Bytes clean = Read(d, a.first, a.bytes);
        AppendRecords(d, a, {refslogtest::Data({{WriteRoot(256, 3)}})}, at);
        d->writes.clear();
        *out = d;
        *body = FileBody();
        return clean;
    }
    // The file as the logged session left it.
    void ExpectFileWork(testsupport::ImageDevice* d) {
        Bytes want = FileBody();
        const size_t cluster = GetParam();
        std::fill(want.begin(), want.begin() + cluster, 0);
        std::fill(want.begin() + 4 * cluster, want.end(), 0);
        Mounted m(this, d, true);
        ASSERT_EQ(m.status, api::OK);
        const Bytes got = ReadFile(m.vol, "/f");
        ASSERT_EQ(got.size(), want.size());
        for (size_t c = 0; c < kFileClusters; ++c)
            EXPECT_TRUE(std::equal(want.begin() + c * cluster, want.begin() + (c + 1) * cluster,
                                   got.begin() + c * cluster))
                << "cluster " << c;
    }
    void ExpectLoggedWorkOn(testsupport::ImageDevice* d) {
        Volume r(this);
        ASSERT_EQ(MountOn(r, d, true), api::OK);
        ExpectLoggedWork(r.fs);
    }
    // What the logged session made is on the volume: the table, its root
    // data, the table in its row, and the object ids past it.
    void ExpectLoggedWork(CFileSystemRefs* v) {
        CmsTrCtx* tr = v->Transaction();
        ASSERT_NE(tr, nullptr);
        CmsBPlusTable* table = nullptr;
        ASSERT_EQ(v->OpenDirectoryTable(tr, kLoggedObject, false, &table), api::OK);
        uint8_t* data = nullptr;
        uint32_t length = 0;
        EXPECT_EQ(table->ReadRootData(tr, false, &data, &length), api::OK);
        ASSERT_GE(length, kLoggedRoot.size());
        EXPECT_TRUE(std::equal(kLoggedRoot.begin(), kLoggedRoot.end(), data));
        CmsBPlusTable* child = nullptr;
        EXPECT_EQ(v->OpenEmbeddedTable(tr, table, {uint32_t(kRowKey.size()), kRowKey.data(), 0, nullptr}, true, &child),
                  api::OK);
        if (child) child->Release();
        table->Release();
        (void)tr->End();
        EXPECT_GE(v->HighestDirectoryRow(), kLoggedObject);
    }
};

INSTANTIATE_TEST_SUITE_P(Clusters, RefsVolumeLogReplay, ::testing::Values(4096u, 65536u),
                         [](const auto& info) { return info.param == 4096 ? "K4" : "K64"; });

// The writable mount replays the logged session: both groups redone, the
// mount stays writable and takes an operation; a read-only mount then finds
// the work, a second writable mount finds nothing more to replay, the trees
// walk sound and the volume checks clean.
TEST_P(RefsVolumeLogReplay, ReplayAppliesTheLoggedSession) {
    Area a;
    testsupport::ImageDevice* d = Logged(&a);
    {
        Volume v(this);
        ASSERT_EQ(MountOn(v, d, false), api::OK);
        ASSERT_NE(v->RedoLog(), nullptr);
        const RefsReplayCounts& r = v->RedoLog()->LastReplay();
        EXPECT_FALSE(r.refused) << std::hex << r.status;
        EXPECT_EQ(r.complete, 2u);
        EXPECT_EQ(r.redone, 2u);
        EXPECT_FALSE(v->StateFlags() & (REFS_STATE_READ_ONLY | REFS_STATE_REFUSE_WRITES));
        EXPECT_EQ(v->CheckpointLsn(), v->RedoLog()->GetNextLsn());
        // The object ids go on past the one the session made.
        EXPECT_GT(v->Objects()->Id()[1], kLoggedObject);
        int calls = 0;
        auto count = [](void* p, CmsTrCtx*) -> api::status_t { return ++*static_cast<int*>(p), api::OK; };
        EXPECT_EQ(v->RunOperation(count, &calls), api::OK);
        EXPECT_EQ(calls, 1);
    }
    {
        Volume r(this);
        d->writes.clear();
        ASSERT_EQ(MountOn(r, d, true), api::OK);
        ASSERT_NO_FATAL_FAILURE(ExpectLoggedWork(r.fs));
        EXPECT_TRUE(d->writes.empty());
    }
    {
        // The records lie behind the restarted log: not replayed again.
        Volume v(this);
        ASSERT_EQ(MountOn(v, d, false), api::OK);
        EXPECT_EQ(v->RedoLog()->LastReplay().complete, 0u);
        EXPECT_FALSE(v->StateFlags() & REFS_STATE_READ_ONLY);
        ASSERT_NO_FATAL_FAILURE(ExpectLoggedWork(v.fs));
    }
    ExpectDiskTreesWalkSound(d);
    ExpectChecksClean(&mm, d, &sm, &time);
}

// The checker mounts over an in-memory layer: a log it replays (the logged
// session) is replayed there only. The device is not written, the log's
// records stay byte for byte, and the next writable mount replays them.
TEST_P(RefsVolumeLogReplay, ACheckReplaysInMemoryOnly) {
    Area a;
    testsupport::ImageDevice* d = Logged(&a);
    const Bytes before = LogBytes(d, a);
    d->readOnly = false;
    d->writes.clear();
    mainttest::RecordingSink sink;
    FsCheckResult result{};
    EXPECT_EQ(CheckRefs3(&mm, d, &sm, &time, &sink, nullptr, nullptr, &result), api::OK);
    EXPECT_EQ(result.status, FS_CHECK_CLEAN) << testing::PrintToString(sink.lines);
    EXPECT_TRUE(d->writes.empty()) << d->writes.size() << " writes";
    EXPECT_TRUE(LogBytes(d, a) == before);
    Volume v(this);
    ASSERT_EQ(MountOn(v, d, false), api::OK);
    const RefsReplayCounts& r = v->RedoLog()->LastReplay();
    EXPECT_FALSE(r.refused) << std::hex << r.status;
    EXPECT_EQ(r.complete, 2u);
    EXPECT_EQ(r.redone, 2u);
}

// A read-only mount of a volume whose log needs a replay runs none, writes
// nothing and says in the volume's log that the log may hold changes it
// does not replay (it cannot tell without a scan: no log this volume
// restarted is marked clean).
TEST_P(RefsVolumeLogReplay, AReadOnlyMountOfALogToReplaySaysSo) {
    struct Lines final : core::TLogStream {
        Lines() : core::TLogStream(~0u) {}
        void Write(core::LogRecord&, const char* line) override { text += line; }
        std::string text;
    };
    Area a;
    testsupport::ImageDevice* d = Logged(&a);
    const Bytes before = LogBytes(d, a);
    Lines lines;
    core::TLog log("refs", ~0u);
    ASSERT_EQ(log.AddStream(&lines), api::OK);
    auto* v = static_cast<CFileSystemRefs*>(CreateRefs3FileSystem(&mm, &sm, &time, &log));
    ASSERT_NE(v, nullptr);
    d->readOnly = true;
    d->writes.clear();
    ASSERT_EQ(v->Attach(d), api::OK);
    uint64_t flags = 0;
    EXPECT_EQ(v->ReInit(0, &flags), api::OK);
    EXPECT_EQ(v->RedoLog()->LastReplay().complete, 0u);
    v->Destroy();
    log.RemoveStream(&lines);
    EXPECT_NE(lines.text.find("the log is not marked clean and may hold changes to replay; a read-only mount does "
                              "not replay it"),
              std::string::npos)
        << lines.text;
    EXPECT_TRUE(d->writes.empty()) << d->writes.size() << " writes";
    EXPECT_TRUE(LogBytes(d, a) == before);
}

// Once the replaying mount has restarted the log past what it read, later
// writable mounts read nothing and leave the log where it stands: the LSN
// their checkpoints record does not move a lap at every mount.
TEST_P(RefsVolumeLogReplay, RestartStaysWhereTheReplayPutIt) {
    Area a;
    testsupport::ImageDevice* d = Logged(&a);
    uint64_t restarted = 0;
    {
        Volume v(this);
        ASSERT_EQ(MountOn(v, d, false), api::OK);
        ASSERT_EQ(v->RedoLog()->LastReplay().redone, 2u);
        restarted = v->CheckpointLsn();
        EXPECT_GT(restarted, Lsn(1, 1));
    }
    for (int mount = 0; mount < 3; ++mount) {
        SCOPED_TRACE(mount);
        Volume v(this);
        ASSERT_EQ(MountOn(v, d, false), api::OK);
        EXPECT_EQ(v->RedoLog()->LastReplay().complete, 0u);
        EXPECT_EQ(v->RedoLog()->GetNextLsn(), restarted);
        EXPECT_EQ(v->CheckpointLsn(), restarted);
    }
    ExpectChecksClean(&mm, d, &sm, &time);
}

// A power cut at every write of the replaying mount, for the logged table
// session and for the stream changes on a written file: the next writable
// mount replays what the cut left in the log, or finds it checkpointed, and
// either way the logged work is there, the mount writable, the trees sound
// and the volume clean but for clusters a cut left held (nothing reachable
// free); a further mount finds nothing to replay.
TEST_P(RefsVolumeLogReplay, PowerCutAtEveryWriteOfTheReplay) {
    struct Session {
        const char* name;
        std::function<testsupport::ImageDevice*(Area*)> prepare;
        std::function<void(testsupport::ImageDevice*)> expect;
    };
    const Session sessions[] = {
        {"tables made", [this](Area* a) { return Logged(a); }, [this](auto* d) { ExpectLoggedWorkOn(d); }},
        {"stream changes on a file", [this](Area* a) { return LoggedFile(a); }, [this](auto* d) { ExpectFileWork(d); }},
    };
    for (const Session& session : sessions) {
        SCOPED_TRACE(session.name);
        Area a;
        size_t writes = 0;
        {
            testsupport::ImageDevice* d = session.prepare(&a);
            Volume v(this);
            ASSERT_EQ(MountOn(v, d, false), api::OK);
            ASSERT_FALSE(v->RedoLog()->LastReplay().refused);
            writes = d->writes.size();
        }
        ASSERT_GT(writes, 4u);
        for (size_t k = 0; k < writes; ++k) {
            if (!testsupport::Picked(k, writes, 6)) continue;
            SCOPED_TRACE(k);
            testsupport::ImageDevice* d = session.prepare(&a);
            d->failFromWrite = int(k);
            {
                Volume v(this);
                (void)MountOn(v, d, false);
            }
            d->failFromWrite = -1;
            {
                Volume v(this);
                ASSERT_EQ(MountOn(v, d, false), api::OK);
                EXPECT_FALSE(v->RedoLog()->LastReplay().refused);
                EXPECT_FALSE(v->StateFlags() & (REFS_STATE_READ_ONLY | REFS_STATE_REFUSE_WRITES));
            }
            ASSERT_NO_FATAL_FAILURE(session.expect(d));
            {
                Volume v(this);
                ASSERT_EQ(MountOn(v, d, false), api::OK);
                EXPECT_EQ(v->RedoLog()->LastReplay().complete, 0u);
            }
            ExpectDiskTreesWalkSound(d);
            ExpectChecksCleanButForLeaks(&mm, d, &sm, &time);
        }
    }
}

// Stream changes replayed on an extent table made in a row of a logged
// table, over a range it holds no extent of: the extents checked, data
// marked present, a range freed; each goes through (nothing to change),
// the mount stays writable, the trees walk sound and the volume checks
// clean.
TEST_P(RefsVolumeLogReplay, LoggedStreamChangesOverAHole) {
    const Bytes extentKey = refslogtest::U64s({0x80});
    auto op = [&](uint32_t type, uint32_t flags, std::vector<Bytes> fields) {
        Op o;
        o.type = type;
        o.flags = flags;
        o.generation = 9;
        o.keys = {refslogtest::TopKey(kDirectorySchema, 0, kLoggedObject), refslogtest::Key(0x120, extentKey)};
        o.fields = std::move(fields);
        return o;
    };
    Op create;
    create.type = 0;
    create.flags = 1;
    create.generation = 9;
    create.keys = {refslogtest::TopKey(kDirectorySchema, 0, kLoggedObject)};
    const std::vector<std::pair<const char*, Op>> cases = {
        {"extents checked", op(23, 2, {refslogtest::U64s({0, 16}), Bytes{1}, Bytes(4)})},
        {"data marked present", op(8, 2, {refslogtest::U64s({0, 16})})},
        {"a range freed", op(7, 2, {refslogtest::U64s({4, 8}), Bytes(4)})},
    };
    for (const auto& [name, change] : cases) {
        SCOPED_TRACE(name);
        testsupport::ImageDevice* d = Formatted();
        {
            Volume v(this);
            ASSERT_EQ(MountOn(v, d, false), api::OK);
        }
        const Area a = AreaOf(d);
        ASSERT_NO_FATAL_FAILURE(AppendRecords(d, a, {refslogtest::Data({{create, op(0, 0, {}), change}})}));
        {
            Volume v(this);
            ASSERT_EQ(MountOn(v, d, false), api::OK);
            const RefsReplayCounts& r = v->RedoLog()->LastReplay();
            EXPECT_FALSE(r.refused) << std::hex << r.status;
            EXPECT_EQ(r.redone, 1u);
            EXPECT_FALSE(v->StateFlags() & REFS_STATE_READ_ONLY);
        }
        ExpectDiskTreesWalkSound(d);
        ExpectChecksClean(&mm, d, &sm, &time);
    }
}

// Stream changes replayed on a written file's extent table: the data of a
// cluster switched off (it reads zeros), another's switched off and on
// again, four clusters freed (they read zeros, and after the replaying
// mount's checkpoints the volume has them free again, against the same
// volume mounted without the log); the mount stays writable, the trees walk
// sound and the volume checks clean.
TEST_P(RefsVolumeLogReplay, LoggedStreamChangesOnAWrittenFile) {
    uint64_t freeWithout = 0;
    {
        Area a;
        testsupport::ImageDevice* d = WrittenFile(&a);
        {
            Volume v(this);
            ASSERT_EQ(MountOn(v, d, false), api::OK);
        }
        Volume r(this);
        ASSERT_EQ(MountOn(r, d, true), api::OK);
        freeWithout = r->FreeClusters();
    }
    Area a;
    testsupport::ImageDevice* d = LoggedFile(&a);
    {
        Volume v(this);
        ASSERT_EQ(MountOn(v, d, false), api::OK);
        const RefsReplayCounts& r = v->RedoLog()->LastReplay();
        EXPECT_FALSE(r.refused) << std::hex << r.status;
        EXPECT_EQ(r.complete, 1u);
        EXPECT_EQ(r.redone, 1u);
        EXPECT_FALSE(v->StateFlags() & (REFS_STATE_READ_ONLY | REFS_STATE_REFUSE_WRITES));
    }
    ASSERT_NO_FATAL_FAILURE(ExpectFileWork(d));
    {
        Volume r(this);
        ASSERT_EQ(MountOn(r, d, true), api::OK);
        EXPECT_EQ(r->FreeClusters(), freeWithout + 4);
    }
    {
        Volume v(this);
        ASSERT_EQ(MountOn(v, d, false), api::OK);
        EXPECT_EQ(v->RedoLog()->LastReplay().complete, 0u);
    }
    ASSERT_NO_FATAL_FAILURE(ExpectFileWork(d));
    ExpectDiskTreesWalkSound(d);
    ExpectChecksClean(&mm, d, &sm, &time);
}

// Logged work on tables the volume does not have, or cannot take, refuses
// the replay with a status: the log stays byte for byte and the mount goes
// on read-only.
TEST_P(RefsVolumeLogReplay, LoggedWorkOnTablesTheVolumeLacks) {
    auto op = [](uint32_t type, uint32_t flags, std::vector<Bytes> keys, std::vector<Bytes> fields) {
        Op o;
        o.type = type;
        o.flags = flags;
        o.generation = 9;
        o.keys = std::move(keys);
        o.fields = std::move(fields);
        return o;
    };
    const Bytes info = refslogtest::TopKey(REFS_VOLUME_INFO_SCHEMA, 0, REFS_VOLUME_INFO_ID);
    struct Case {
        const char* name;
        std::vector<Op> ops;
        uint64_t absent = 0;           // an object the refused log must not have given a row
        api::status_t status = api::OK;   // the refusal's status, when it must be that one
    };
    // Root data behind the volume information's opening, on a checkpoint
    // root's table id under another of those tables' schemas (ids 1, 2 and
    // 12 are each carried by two of them): damage, never the other table.
    auto misnamed = [&](uint32_t schema, uint64_t id) {
        return std::vector<Op>{op(1, 1, {info}, {}),
                               op(4, 2, {refslogtest::TopKey(schema, 0, id)}, {Bytes(8, 0x5A), Bytes(4, 0)})};
    };
    // A table made in a row of a checkpoint root's table: none holds tables
    // in its rows (its allocator, counts or map would read the row).
    auto childOf = [&](uint32_t schema, uint64_t id) {
        return std::vector<Op>{
            op(1, 1, {info}, {}),
            op(0, 2, {refslogtest::TopKey(schema, 0, id), refslogtest::Key(kRowTableSchema, kRowKey)}, {})};
    };
    // Object 256 is always redone; the volume information and the root
    // directory have their rows. Other ids below the directories' name no
    // table of this volume unless a checkpoint root's table carries the id
    // (under its own schema), and then it is never made: a log naming them
    // otherwise is not replayed.
    const std::vector<Case> cases = {
        {"root data on the log file information's first copy",
         {op(4, 3, {refslogtest::TopKey(0xE090, 0, 10)}, {Bytes(4, 1), Bytes(4, 0)})}},
        {"root data on the upcase table's copy",
         {op(4, 3, {refslogtest::TopKey(0xE090, 0, 7)}, {Bytes(4, 1), Bytes(4, 0)})}},
        {"a table made at a checkpoint root's id", {op(0, 3, {refslogtest::TopKey(0xE0C0, 0, 11)}, {})}, 11},
        {"a table made among the system directories' ids",
         {op(0, 3, {refslogtest::TopKey(0xE090, 0, 0x601)}, {})}, 0x601},
        {"the volume information made", {op(0, 3, {info}, {})}},
        // The id pair would wrap to 0 past it.
        {"a directory at the last id", {op(0, 3, {refslogtest::TopKey(kDirectorySchema, 0, UINT64_MAX)}, {})}},
        // Kept in memory only by this volume: gone at the next mount.
        {"root attributes",
         {op(0, 1, {refslogtest::TopKey(kDirectorySchema, 0, 0x900)}, {}), op(14, 2, {}, {Bytes(16, 0x77)})},
         0x900},
        // Kept in a row of its parent, a table's external root data would
        // reach the disk only with that row, which this volume never writes.
        {"external root data of a table kept in a row",
         {op(0, 1, {refslogtest::TopKey(kDirectorySchema, 0, kLoggedObject), refslogtest::Key(kRowTableSchema, kRowKey)},
             {}),
          op(16, 2, {}, {Bytes(8, 0x42)})},
         0, REFS_NOT_SUPPORTED},
        {"root data of an object without a table",
         {op(4, 3, {refslogtest::TopKey(kDirectorySchema, 0, 256)}, {Bytes(4, 1), Bytes(4, 0)})}},
        {"a schema the volume does not know", {op(0, 3, {refslogtest::TopKey(0x7777, 0, 0x580)}, {})}},
        {"the volume information under another schema",
         {op(1, 3, {refslogtest::TopKey(kDirectorySchema, 0, REFS_VOLUME_INFO_ID)}, {})}},
        {"a directory under another schema", {op(0, 3, {refslogtest::TopKey(0x7777, 0, 0x900)}, {})}},
        // Only the second half would name the table: it is not made as (0, 0x900).
        {"an object id with a first half", {op(0, 3, {refslogtest::TopKey(kDirectorySchema, 5, 0x900)}, {})}},
        {"a row table that is not there", {op(1, 3, {info, refslogtest::Key(kRowTableSchema, kRowKey)}, {})}},
        {"the schema rows' id under the reference counts' schema", misnamed(REFS_REFCOUNT_SCHEMA, 1), 0,
         REFS_DISK_CORRUPT},
        {"the object rows' id under the container rows' schema", misnamed(REFS_CONTAINER_SCHEMA, 2), 0,
         REFS_DISK_CORRUPT},
        {"the reference counts' id under the allocators' schema", misnamed(REFS_ALLOCATOR_REGION_SCHEMA, 5), 0,
         REFS_DISK_CORRUPT},
        {"the schema rows' second id under the allocators' schema", misnamed(REFS_ALLOCATOR_REGION_SCHEMA, 6), 0,
         REFS_DISK_CORRUPT},
        {"the container rows' second id under the key map's schema", misnamed(REFS_KEY_MAP_SCHEMA, 12), 0,
         REFS_DISK_CORRUPT},
        {"the key map's id under the object rows' schema", misnamed(REFS_OBJECT_TABLE_SCHEMA, 15), 0,
         REFS_DISK_CORRUPT},
        {"a table made in the global allocator's rows", childOf(REFS_ALLOCATOR_REGION_SCHEMA, 1), 0,
         REFS_DISK_CORRUPT},
        {"a table made in the reference counts' rows", childOf(REFS_REFCOUNT_SCHEMA, 5), 0, REFS_DISK_CORRUPT},
        {"a table made in the container rows' companion", childOf(REFS_CONTAINER_COMPANION_SCHEMA, 14), 0,
         REFS_DISK_CORRUPT},
    };
    // Each behind the logged session's first group, which is redone first
    // and must leave nothing behind when the log is refused.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::ImageDevice* d = Formatted();
        {
            Volume v(this);
            ASSERT_EQ(MountOn(v, d, false), api::OK);
        }
        const Area a = AreaOf(d);
        ASSERT_NO_FATAL_FAILURE(AppendRecords(d, a, {LoggedSession()[0], refslogtest::Data({c.ops})}));
        const Bytes before = Read(d, a.first, a.bytes);
        d->writes.clear();
        {
            Volume v(this);
            // Asked to go writable, the mount answers the refusal's status.
            const api::status_t mounted = MountOn(v, d, false);
            ASSERT_TRUE(v->Mounted());
            const RefsReplayCounts& r = v->RedoLog()->LastReplay();
            EXPECT_TRUE(r.refused);
            EXPECT_NE(r.status, api::OK);
            EXPECT_TRUE(!c.status || r.status == c.status) << std::hex << r.status;
            EXPECT_EQ(mounted, r.status);
            EXPECT_EQ(r.complete, 2u);
            EXPECT_TRUE(v->StateFlags() & REFS_STATE_READ_ONLY);
            // The refusing mount writes nothing: neither what every
            // writable mount writes before the replay (its first checkpoint,
            // the log's control copies) nor anything the replay did.
            EXPECT_TRUE(d->writes.empty()) << d->writes.size() << " writes";
            EXPECT_TRUE(Read(d, a.first, a.bytes) == before);
            // Asked again to go writable, the volume replays afresh, is
            // refused as before (and says so), writes nothing and keeps its
            // read-only mount.
            uint64_t flags = 0;
            EXPECT_EQ(v->ReInit(0, &flags), mounted);
            EXPECT_TRUE(v->RedoLog()->LastReplay().refused);
            EXPECT_TRUE(d->writes.empty()) << d->writes.size() << " writes";
            ASSERT_TRUE(v->Mounted());
            EXPECT_TRUE(v->StateFlags() & REFS_STATE_READ_ONLY);
            // The group redone before the refusal is taken back: the volume
            // holds no such table (a look-up on the refusing volume goes no
            // further) and no row names it.
            CmsBPlusTable* table = nullptr;
            EXPECT_NE(v->OpenDirectoryTable(v->Transaction(), kLoggedObject, false, &table), api::OK);
            if (table) table->Release();
            (void)v->Transaction()->End();
            EXPECT_LT(v->HighestDirectoryRow(), kLoggedObject);
        }
        // Read back: no row for what the refused log would have made.
        Volume r(this);
        ASSERT_EQ(MountOn(r, d, true), api::OK);
        EXPECT_LT(r->HighestDirectoryRow(), kLoggedObject);
        for (const uint64_t id : {c.absent, kLoggedObject}) {
            if (!id) continue;
            const uint64_t key[2] = {0, id};
            uint8_t ref[REFS_ROOT_REFERENCE_MAX];
            uint32_t refLength = 0, dataLength = 0;
            uint64_t kept = 0;
            uint8_t* data = nullptr;
            EXPECT_EQ(r->Objects()->Lookup(r->Transaction(), key, ref, &refLength, &kept, &data, &dataLength),
                      REFS_NOT_FOUND)
                << id;
            if (data) r->Io()->memMgr->Free(data);
            (void)r->Transaction()->End();
        }
    }
}

// A cut after the log took work on tables only the checkpoint names (the
// container rows and their companion opened, the global allocator's header
// changed; its nodes carry id 1) and before the checkpoint holding it: the
// next writable mount replays it into the volume's own open tables, reads
// the allocator's header again (its own flushes would write the old one
// back) and goes on writable; the change is on the disk afterwards, a later
// mount finds nothing to replay and the volume checks clean. The session
// before the cut wrote a file (and, as every first writable mount, the
// metadata band into the allocator's header): on the places its nodes left,
// the replaying mount's nodes land again on places its own checkpoint gave
// back.
TEST_P(RefsVolumeLogReplay, LoggedWorkOnTablesOnlyTheCheckpointNames) {
    constexpr uint32_t kAt = 176;   // the allocator's last general reserve request
    const uint64_t mark = 0x5EED0000ABCD1234ull;
    Area a{};
    testsupport::ImageDevice* d = WrittenFile(&a);
    uint64_t at = 0, generation = 0;
    {
        Volume v(this);
        ASSERT_EQ(MountOn(v, d, true), api::OK);
        at = v->CheckpointLsn();
        generation = v->AllocationGeneration();
        ASSERT_NE(api::GetLe64(v->GlobalAllocator()->Header().raw, kAt), mark);
    }
    auto op = [&](uint32_t type, uint32_t flags, uint32_t schema, uint64_t id, std::vector<Bytes> fields) {
        return TopOp(generation, type, flags, schema, id, std::move(fields));
    };
    Bytes offset(4);
    api::PutLe32(offset.data(), kAt);
    const std::vector<Op> group = {
        op(1, 1, REFS_CONTAINER_SCHEMA, REFS_CONTAINER_IDS[0], {}),
        op(1, 0, REFS_CONTAINER_COMPANION_SCHEMA, REFS_CONTAINER_COMPANION_ID, {}),
        op(4, 2, REFS_ALLOCATOR_REGION_SCHEMA, REFS_ROOT_GLOBAL_ALLOCATOR, {refslogtest::U64s({mark}), offset}),
    };
    ASSERT_NO_FATAL_FAILURE(AppendRecords(d, a, {refslogtest::Data({group})}, at));
    {
        Volume v(this);
        ASSERT_EQ(MountOn(v, d, false), api::OK);
        const RefsReplayCounts& r = v->RedoLog()->LastReplay();
        EXPECT_FALSE(r.refused) << std::hex << r.status;
        EXPECT_EQ(r.complete, 1u);
        EXPECT_EQ(r.redone, 1u);
        EXPECT_FALSE(v->StateFlags() & (REFS_STATE_READ_ONLY | REFS_STATE_REFUSE_WRITES));
        EXPECT_EQ(api::GetLe64(v->GlobalAllocator()->Header().raw, kAt), mark);
        // The places the replay's checkpoint gave back once its block was
        // filled are held and unreached on the disk, and may carry this
        // mount's nodes again: the mount's give-back of unreached clusters
        // leaves those used.
        struct Runs {
            CFileSystemRefs* v;
            std::vector<RefsRange> held;
            size_t free = 0;
        } runs{v.fs, {}, 0};
        RefsClusterCount counted;
        auto keep = [](void* p, uint32_t allocator, uint64_t first, uint64_t n) {
            auto* r = static_cast<Runs*>(p);
            if (allocator == 2 && r->v->NodeCache()->HoldsClusters(first, n)) r->held.push_back({first, n});
        };
        ASSERT_EQ(RefsCountClusters(&mm, &sm, &time, d, nullptr, &counted, keep, &runs), api::OK);
        ASSERT_FALSE(runs.held.empty());
        auto used = [](void* p, CmsTrCtx* tr) -> api::status_t {
            auto* r = static_cast<Runs*>(p);
            for (const RefsRange& run : r->held) {
                bool inUse = false;
                if (api::status_t st = r->v->PhysicalAllocator()->IsAllocated(tr, run, &inUse)) return st;
                r->free += !inUse;
            }
            return api::OK;
        };
        ASSERT_EQ(v->RunOperation(used, &runs), api::OK);
        EXPECT_EQ(runs.free, 0u);
        int calls = 0;
        auto count = [](void* p, CmsTrCtx*) -> api::status_t { return ++*static_cast<int*>(p), api::OK; };
        EXPECT_EQ(v->RunOperation(count, &calls), api::OK);
        EXPECT_EQ(calls, 1);
    }
    {
        Volume r(this);
        d->writes.clear();
        ASSERT_EQ(MountOn(r, d, true), api::OK);
        EXPECT_EQ(api::GetLe64(r->GlobalAllocator()->Header().raw, kAt), mark);
        EXPECT_TRUE(d->writes.empty());
    }
    {
        Volume v(this);
        ASSERT_EQ(MountOn(v, d, false), api::OK);
        EXPECT_EQ(v->RedoLog()->LastReplay().complete, 0u);
        EXPECT_EQ(api::GetLe64(v->GlobalAllocator()->Header().raw, kAt), mark);
    }
    ExpectDiskTreesWalkSound(d);
    ExpectChecksClean(&mm, d, &sm, &time);
}

// Root data logged on each table a checkpoint root names (by the id its
// nodes carry and its schema), in one group begun on the container rows
// (redone by generation): the replay writes each mark into the volume's own
// open table, both copies of the duplicated ones, the mount stays writable,
// the marks are on the disk afterwards, a later mount finds nothing to
// replay and the volume checks clean. The allocators' region table ids name
// no table of this volume: a group naming one is kept with the log and the
// mount goes on read-only, writing nothing.
TEST_P(RefsVolumeLogReplay, LoggedRootDataOnEveryTableTheCheckpointNames) {
    // Where in the root data a mark goes: the allocators' last general
    // reserve request, the container root's last word (unused), and bytes
    // the other tables keep nothing of in memory (the schema rows' two ids
    // at two places, both in both copies).
    constexpr uint32_t kRequest = 176, kContainerSpare = 24, kSpare = 64;
    struct Case {
        const char* name;
        uint32_t schema;
        uint64_t id;
        std::vector<uint32_t> roots;   // the checkpoint roots holding the table; none: refused
        uint32_t offset = kSpare;      // of the mark in the root data
    };
    const std::vector<Case> cases = {
        {"global allocator", REFS_ALLOCATOR_REGION_SCHEMA, 1, {REFS_ROOT_GLOBAL_ALLOCATOR}, kRequest},
        {"schema rows named by the first copy", REFS_SCHEMA_OF_SCHEMAS, 1, {REFS_ROOT_SCHEMAS, REFS_ROOT_SCHEMAS_COPY}},
        {"schema rows named by the second copy", REFS_SCHEMA_OF_SCHEMAS, 6, {REFS_ROOT_SCHEMAS, REFS_ROOT_SCHEMAS_COPY},
         kSpare + 8},
        {"second allocator", REFS_ALLOCATOR_REGION_SCHEMA, 2, {REFS_ROOT_SECOND_ALLOCATOR}, kRequest},
        {"object rows", REFS_OBJECT_TABLE_SCHEMA, 2, {REFS_ROOT_OBJECTS, REFS_ROOT_OBJECTS_COPY}},
        {"object rows' companion", REFS_OBJECT_SECONDARY_SCHEMA, 3, {REFS_ROOT_OBJECTS_COMPANION}},
        {"reference counts", REFS_REFCOUNT_SCHEMA, 5, {REFS_ROOT_REFCOUNTS}},
        {"container rows named by the second copy", REFS_CONTAINER_SCHEMA, 12,
         {REFS_ROOT_CONTAINERS, REFS_ROOT_CONTAINERS_COPY}, kContainerSpare},
        {"third allocator", REFS_ALLOCATOR_REGION_SCHEMA, 12, {REFS_ROOT_THIRD_ALLOCATOR}, kRequest},
        {"key map", REFS_KEY_MAP_SCHEMA, 15, {REFS_ROOT_KEY_MAP}},
        {"the second allocator's region table id", REFS_ALLOCATOR_REGION_SCHEMA, REFS_SECOND_ALLOCATOR_ID, {}},
        {"the third allocator's region table id", REFS_ALLOCATOR_REGION_SCHEMA, REFS_THIRD_ALLOCATOR_ID, {}},
    };
    auto markOf = [](size_t i) { return 0x5EED0000ABCD1200ull + i; };
    // 8 bytes of a table's root data.
    auto word = [](CFileSystemRefs* v, uint32_t root, uint32_t at, uint64_t* value) {
        CmsBPlusTable* t = v->RootTable(root);
        ASSERT_NE(t, nullptr) << root;
        uint8_t* data = nullptr;
        uint32_t length = 0;
        ASSERT_EQ(t->ReadRootData(v->Transaction(), false, &data, &length), api::OK);
        ASSERT_GE(length, at + 8);
        *value = api::GetLe64(data + at);
        (void)v->Transaction()->End();
    };
    // A group of the given cases' writes, behind the opening of the
    // container rows, at the checkpoint's LSN of a volume mounted once.
    auto logged = [&](const std::vector<size_t>& which, Area* a) -> testsupport::ImageDevice* {
        testsupport::ImageDevice* d = Formatted();
        {
            Volume v(this);
            EXPECT_EQ(MountOn(v, d, false), api::OK);
        }
        *a = AreaOf(d);
        uint64_t at = 0, generation = 0;
        {
            Volume v(this);
            EXPECT_EQ(MountOn(v, d, true), api::OK);
            at = v->CheckpointLsn();
            generation = v->AllocationGeneration();
            for (const size_t i : which) {
                for (const uint32_t root : cases[i].roots) {
                    uint64_t value = 0;
                    word(v.fs, root, cases[i].offset, &value);
                    EXPECT_NE(value, markOf(i)) << cases[i].name;
                }
            }
        }
        std::vector<Op> group = {TopOp(generation, 1, 1, REFS_CONTAINER_SCHEMA, REFS_CONTAINER_IDS[0], {})};
        for (const size_t i : which) {
            Bytes where(4);
            api::PutLe32(where.data(), cases[i].offset);
            group.push_back(
                TopOp(generation, 4, 0, cases[i].schema, cases[i].id, {refslogtest::U64s({markOf(i)}), where}));
        }
        group.back().flags = 2;
        AppendRecords(d, *a, {refslogtest::Data({group})}, at);
        d->writes.clear();
        return d;
    };
    std::vector<size_t> replayed;
    for (size_t i = 0; i < cases.size(); ++i)
        if (!cases[i].roots.empty()) replayed.push_back(i);
    {
        Area a;
        testsupport::ImageDevice* d = logged(replayed, &a);
        ASSERT_FALSE(HasFailure());
        {
            Volume v(this);
            ASSERT_EQ(MountOn(v, d, false), api::OK);
            const RefsReplayCounts& r = v->RedoLog()->LastReplay();
            EXPECT_FALSE(r.refused) << std::hex << r.status;
            EXPECT_EQ(r.complete, 1u);
            EXPECT_EQ(r.redone, 1u);
            EXPECT_FALSE(v->StateFlags() & (REFS_STATE_READ_ONLY | REFS_STATE_REFUSE_WRITES));
        }
        {
            Volume r(this);
            ASSERT_EQ(MountOn(r, d, true), api::OK);
            for (const size_t i : replayed) {
                SCOPED_TRACE(cases[i].name);
                for (const uint32_t root : cases[i].roots) {
                    uint64_t value = 0;
                    ASSERT_NO_FATAL_FAILURE(word(r.fs, root, cases[i].offset, &value));
                    EXPECT_EQ(value, markOf(i)) << root;
                }
            }
        }
        {
            Volume v(this);
            ASSERT_EQ(MountOn(v, d, false), api::OK);
            EXPECT_EQ(v->RedoLog()->LastReplay().complete, 0u);
        }
        ExpectDiskTreesWalkSound(d);
        ExpectChecksClean(&mm, d, &sm, &time);
    }
    for (size_t i = 0; i < cases.size(); ++i) {
        if (!cases[i].roots.empty()) continue;
        SCOPED_TRACE(cases[i].name);
        Area a;
        testsupport::ImageDevice* d = logged({i}, &a);
        ASSERT_FALSE(HasFailure());
        const Bytes before = LogBytes(d, a);
        Volume v(this);
        EXPECT_EQ(MountOn(v, d, false), REFS_NOT_SUPPORTED);
        ASSERT_TRUE(v->Mounted());
        const RefsReplayCounts& r = v->RedoLog()->LastReplay();
        EXPECT_TRUE(r.refused);
        EXPECT_EQ(r.complete, 1u);
        EXPECT_TRUE(v->StateFlags() & REFS_STATE_READ_ONLY);
        EXPECT_TRUE(d->writes.empty()) << d->writes.size() << " writes";
        EXPECT_TRUE(LogBytes(d, a) == before);
    }
}

// Logged work on the tables a checkpoint root names that this replay does
// not redo: data-stream changes on a table without a stream, a table made
// at a checkpoint root's id, root attributes, and an allocator's region
// table id no node carries (root data replaced on the tables kept in two
// copies is redone: LoggedRootDataReplacedOnTheDuplicatedTables).
// Each is refused with its own status: the log is kept byte for byte, the
// writable mount writes nothing and goes on read-only, the volume's log
// says why, and the volume mounts read-only through the volume interface
// and reads its root.
TEST_P(RefsVolumeLogReplay, RefusalsOnTheCheckpointsTablesAreNamedAndKeepTheLog) {
    struct Lines final : core::TLogStream {
        Lines() : core::TLogStream(~0u) {}
        void Write(core::LogRecord&, const char* line) override { text += line; }
        std::string text;
    };
    struct Case {
        const char* name;
        uint32_t type, schema;
        uint64_t id;
        std::vector<Bytes> fields;
        api::status_t status;
        const char* why;   // in the volume's log
    };
    const Bytes root = refslogtest::U64s({0x5EED0000ABCD1299ull});
    const Bytes range = refslogtest::U64s({0, 1});
    const std::vector<Case> cases = {
        {"root attributes on the reference counts", 14, REFS_REFCOUNT_SCHEMA, REFS_REFCOUNT_OBJECT_ID,
         {Bytes(16, 0x77)}, REFS_NOT_SUPPORTED, "operation of type 14"},
        {"the key map made", 0, REFS_KEY_MAP_SCHEMA, REFS_KEY_MAP_OBJECT_ID, {}, REFS_NOT_SUPPORTED,
         "operation of type 0"},
        {"data marked present on the reference counts", 8, REFS_REFCOUNT_SCHEMA, REFS_REFCOUNT_OBJECT_ID, {range},
         REFS_DISK_CORRUPT, "replay failed (0xC0000032)"},
        {"a range freed on the global allocator", 7, REFS_ALLOCATOR_REGION_SCHEMA, REFS_ROOT_GLOBAL_ALLOCATOR,
         {range, Bytes(4)}, REFS_DISK_CORRUPT, "replay failed (0xC0000032)"},
        {"the global allocator's region table id", 4, REFS_ALLOCATOR_REGION_SCHEMA, REFS_GLOBAL_ALLOCATOR_ID,
         {root, Bytes(4)}, REFS_NOT_SUPPORTED, "names table id 0x21"},
    };
    // One volume for every case: a refused mount writes nothing, and the
    // log area is put back as it was between the cases.
    testsupport::ImageDevice* d = Formatted();
    {
        Mounted m(this, d, false);   // makes the root
        ASSERT_EQ(m.status, api::OK);
    }
    const Area a = AreaOf(d);
    uint64_t at = 0, generation = 0;
    {
        Volume v(this);
        ASSERT_EQ(MountOn(v, d, true), api::OK);
        at = v->CheckpointLsn();
        generation = v->AllocationGeneration();
    }
    const Bytes clean = Read(d, a.first, a.bytes);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        d->readOnly = false;
        ASSERT_EQ(d->WriteBytes(&a.first, clean.data(), clean.size(), 0), api::OK);
        // Begun on the container rows, redone by generation.
        const Op open = TopOp(generation, 1, 1, REFS_CONTAINER_SCHEMA, REFS_CONTAINER_IDS[0], {});
        const Op work = TopOp(generation, c.type, 2, c.schema, c.id, c.fields);
        ASSERT_NO_FATAL_FAILURE(AppendRecords(d, a, {refslogtest::Data({{open, work}})}, at));
        const Bytes before = LogBytes(d, a);
        d->writes.clear();
        {
            Lines lines;
            core::TLog log("refs", ~0u);
            ASSERT_EQ(log.AddStream(&lines), api::OK);
            auto* v = static_cast<CFileSystemRefs*>(CreateRefs3FileSystem(&mm, &sm, &time, &log));
            ASSERT_NE(v, nullptr);
            d->readOnly = false;
            ASSERT_EQ(v->Attach(d), api::OK);
            uint64_t flags = 0;
            EXPECT_EQ(v->ReInit(0, &flags), c.status);
            EXPECT_TRUE(v->Mounted());
            ASSERT_NE(v->RedoLog(), nullptr);
            const RefsReplayCounts& r = v->RedoLog()->LastReplay();
            EXPECT_TRUE(r.refused);
            EXPECT_EQ(r.status, c.status) << std::hex << r.status;
            EXPECT_EQ(r.complete, 1u);
            EXPECT_TRUE(v->StateFlags() & REFS_STATE_READ_ONLY);
            EXPECT_NE(lines.text.find(c.why), std::string::npos) << lines.text;
            EXPECT_NE(lines.text.find("the log is kept and the volume stays read-only"), std::string::npos)
                << lines.text;
            v->Destroy();
            log.RemoveStream(&lines);
        }
        EXPECT_TRUE(d->writes.empty()) << d->writes.size() << " writes";
        EXPECT_TRUE(LogBytes(d, a) == before);
        Mounted m(this, d, true);
        ASSERT_EQ(m.status, api::OK);
        FSObjectInfo info{};
        EXPECT_EQ(m.vol.GetObjectInfo(kUtf8, "/", &info), api::OK);
        EXPECT_TRUE(d->writes.empty()) << d->writes.size() << " writes";
    }
}

// External root data replaced on each duplicated table the checkpoint
// names (schema rows, object rows, container rows, by either copy's id),
// in one group begun on the container rows: both copies take the change
// and keep what a rollback needs. Their roots are the checkpoint's, not
// kept in a parent row, so nothing of it goes to the disk: the mount stays
// writable, a later mount finds nothing to replay and the volume checks
// clean. Behind a later group refused while it is applied (a row table
// the volume lacks), the redone group is taken back with it: the log is
// kept, the copies hold no external root data and the mount writes nothing.
TEST_P(RefsVolumeLogReplay, LoggedRootDataReplacedOnTheDuplicatedTables) {
    struct Named {
        uint32_t schema;
        uint64_t id;
    };
    const std::vector<Named> named = {{REFS_SCHEMA_OF_SCHEMAS, REFS_SCHEMA_TABLE_IDS[0]},
                                      {REFS_SCHEMA_OF_SCHEMAS, REFS_SCHEMA_TABLE_IDS[1]},
                                      {REFS_OBJECT_TABLE_SCHEMA, REFS_OBJECT_COPY_ID},
                                      {REFS_CONTAINER_SCHEMA, REFS_CONTAINER_IDS[1]}};
    const uint32_t copies[] = {REFS_ROOT_SCHEMAS, REFS_ROOT_SCHEMAS_COPY, REFS_ROOT_OBJECTS,
                               REFS_ROOT_OBJECTS_COPY, REFS_ROOT_CONTAINERS, REFS_ROOT_CONTAINERS_COPY};
    auto noExternalData = [&](CFileSystemRefs* v) {
        for (const uint32_t root : copies) {
            uint32_t length = 1;
            ASSERT_NE(v->RootTable(root), nullptr) << root;
            (void)v->RootTable(root)->ExternalRootData(&length);
            EXPECT_EQ(length, 0u) << root;
        }
    };
    for (const bool refused : {false, true}) {
        SCOPED_TRACE(refused ? "refused by a later group" : "replayed");
        testsupport::ImageDevice* d = Formatted();
        {
            Volume v(this);
            ASSERT_EQ(MountOn(v, d, false), api::OK);
        }
        const Area a = AreaOf(d);
        uint64_t at = 0, generation = 0;
        {
            Volume v(this);
            ASSERT_EQ(MountOn(v, d, true), api::OK);
            at = v->CheckpointLsn();
            generation = v->AllocationGeneration();
        }
        auto op = [&](uint32_t type, uint32_t flags, uint32_t schema, uint64_t id, std::vector<Bytes> fields) {
            return TopOp(generation, type, flags, schema, id, std::move(fields));
        };
        std::vector<Op> group = {op(1, 1, REFS_CONTAINER_SCHEMA, REFS_CONTAINER_IDS[0], {})};
        for (size_t i = 0; i < named.size(); ++i)
            group.push_back(op(16, 0, named[i].schema, named[i].id, {Bytes(8 + 8 * i, uint8_t(0x51 + i))}));
        group.back().flags = 2;
        std::vector<Bytes> records = {refslogtest::Data({group})};
        if (refused) {
            // Refused while applied: a row table the volume information lacks.
            Op missing = op(1, 3, REFS_VOLUME_INFO_SCHEMA, REFS_VOLUME_INFO_ID, {});
            missing.keys.push_back(refslogtest::Key(kRowTableSchema, kRowKey));
            records.push_back(refslogtest::Data({{missing}}));
        }
        ASSERT_NO_FATAL_FAILURE(AppendRecords(d, a, records, at));
        const Bytes before = LogBytes(d, a);
        d->writes.clear();
        {
            Volume v(this);
            const api::status_t mounted = MountOn(v, d, false);
            ASSERT_TRUE(v->Mounted());
            const RefsReplayCounts& r = v->RedoLog()->LastReplay();
            EXPECT_EQ(r.refused, refused) << std::hex << r.status;
            EXPECT_EQ(mounted, r.status);
            EXPECT_EQ(r.complete, refused ? 2u : 1u);
            ASSERT_NO_FATAL_FAILURE(noExternalData(v.fs));
            if (refused) {
                EXPECT_TRUE(v->StateFlags() & REFS_STATE_READ_ONLY);
                EXPECT_TRUE(d->writes.empty()) << d->writes.size() << " writes";
                EXPECT_TRUE(LogBytes(d, a) == before);
                continue;
            }
            EXPECT_EQ(r.redone, 1u);
            EXPECT_FALSE(v->StateFlags() & (REFS_STATE_READ_ONLY | REFS_STATE_REFUSE_WRITES));
        }
        {
            Volume v(this);
            ASSERT_EQ(MountOn(v, d, false), api::OK);
            EXPECT_EQ(v->RedoLog()->LastReplay().complete, 0u);
            ASSERT_NO_FATAL_FAILURE(noExternalData(v.fs));
        }
        ExpectDiskTreesWalkSound(d);
        ExpectChecksClean(&mm, d, &sm, &time);
    }
}

// A replay refused after it read the allocators' headers and the container
// root again (the global allocator's replayed header counts more free
// clusters than it holds): the refusing mount reports the free space,
// headers and reserve of a fresh read-only mount and reads the file whole,
// and writes nothing. (The replay's host reads the tables again after the
// rollback, RefsLogReplay.RefusalAfterTheTablesWereReadAgainReadsThemOnceMore;
// a refusing mount is also mounted again read-only from the device, so this
// holds on the volume either way.)
TEST_P(RefsVolumeLogReplay, RefusedReplayLeavesTheCheckpointsFigures) {
    for (const bool third : {false, true}) {
        SCOPED_TRACE(third ? "with the third allocator's header" : "container root and global header");
        Area a;
        testsupport::ImageDevice* d = WrittenFile(&a);
        uint64_t at = 0, generation = 0, free = 0, reserved = 0;
        RefsAllocHeader globalHeader, thirdHeader;
        {
            Volume v(this);
            ASSERT_EQ(MountOn(v, d, true), api::OK);
            at = v->CheckpointLsn();
            generation = v->AllocationGeneration();
            free = v->FreeClusters();
            globalHeader = v->GlobalAllocator()->Header();
            ASSERT_NE(v->PhysicalAllocator(), nullptr);
            thirdHeader = v->PhysicalAllocator()->Header();
            ASSERT_NE(v->Containers(), nullptr);
            reserved = v->Containers()->ReservedClusters();
        }
        auto op = [&](uint32_t flags, uint32_t schema, uint64_t id, uint64_t value, uint32_t offset) {
            Op o;
            o.type = 4;
            o.flags = flags;
            o.generation = generation;
            o.keys = {refslogtest::TopKey(schema, 0, id)};
            Bytes where(4);
            api::PutLe32(where.data(), offset);
            o.fields = {refslogtest::U64s({value}), where};
            return o;
        };
        // Free-count words at 16 of the headers, the reserve at 16 of the
        // container root.
        std::vector<Op> group = {op(1, REFS_CONTAINER_SCHEMA, REFS_CONTAINER_IDS[0], reserved + 0x777, 16)};
        if (third)
            group.push_back(
                op(0, REFS_ALLOCATOR_REGION_SCHEMA, REFS_ROOT_THIRD_ALLOCATOR, thirdHeader.Free() - 1, 16));
        group.push_back(op(2, REFS_ALLOCATOR_REGION_SCHEMA, REFS_ROOT_GLOBAL_ALLOCATOR, globalHeader.Total() + 1, 16));
        ASSERT_NO_FATAL_FAILURE(AppendRecords(d, a, {refslogtest::Data({group})}, at));
        d->writes.clear();
        {
            Volume v(this);
            const api::status_t mounted = MountOn(v, d, false);
            ASSERT_TRUE(v->Mounted());
            const RefsReplayCounts& r = v->RedoLog()->LastReplay();
            ASSERT_TRUE(r.refused);
            EXPECT_EQ(r.status, REFS_DISK_CORRUPT);
            EXPECT_EQ(mounted, r.status);
            EXPECT_TRUE(v->StateFlags() & REFS_STATE_READ_ONLY);
            EXPECT_EQ(v->FreeClusters(), free);
            EXPECT_EQ(std::memcmp(v->GlobalAllocator()->Header().raw, globalHeader.raw, sizeof globalHeader.raw), 0);
            EXPECT_EQ(std::memcmp(v->PhysicalAllocator()->Header().raw, thirdHeader.raw, sizeof thirdHeader.raw), 0);
            EXPECT_EQ(v->Containers()->ReservedClusters(), reserved);
        }
        {
            Mounted m(this, d, false);
            ASSERT_EQ(m.status, api::OK);
            auto* v = static_cast<CFileSystemRefs*>(m.vol.GetFileSystem());
            EXPECT_TRUE(v->RedoLog()->LastReplay().refused);
            EXPECT_EQ(v->FreeClusters(), free);
            EXPECT_TRUE(ReadFile(m.vol, "/f") == FileBody());
        }
        EXPECT_TRUE(d->writes.empty()) << d->writes.size() << " writes";
    }
}

// The refused replay leaves the volume mounted read-only through the
// volume interface, and such a mount reads what the device holds: the
// file reads back whole (every table walk refused while the volume was
// marked refusing writes), the directory lists, and nothing is written.
TEST_P(RefsVolumeLogReplay, RefusedReplayMountStillReads) {
    testsupport::ImageDevice* d = nullptr;
    Bytes body;
    (void)RefusedLogOverAFile(&d, &body);
    ASSERT_NE(d, nullptr);
    d->writes.clear();
    Mounted m(this, d, false);
    ASSERT_EQ(m.status, api::OK);
    auto* v = static_cast<CFileSystemRefs*>(m.vol.GetFileSystem());
    ASSERT_TRUE(v->RedoLog()->LastReplay().refused);
    EXPECT_TRUE(v->StateFlags() & REFS_STATE_READ_ONLY);
    EXPECT_TRUE(v->StateFlags() & REFS_STATE_REFUSE_WRITES);
    EXPECT_TRUE(ReadFile(m.vol, "/f") == body);
    FSObjectInfo info{};
    FindHandle* f = nullptr;
    ASSERT_EQ(m.vol.FindFirst(kUtf8, "/f*", &info, &f, 0), api::OK);
    EXPECT_EQ(info.dataSize, body.size());
    EXPECT_EQ(m.vol.FindNext(f, &info), api::ERR_NOFILEEXISTS);
    EXPECT_EQ(m.vol.FindClose(&f), api::OK);
    EXPECT_NE(m.vol.CreateDirectory(kUtf8, "/d", nullptr), api::OK);
    EXPECT_TRUE(d->writes.empty()) << d->writes.size() << " writes";
}

// The reads such a mount lets through carry no write: every change to the
// file and its name is refused, the device is not written, and the file
// reads as before.
TEST_P(RefsVolumeLogReplay, RefusedReplayMountRefusesEveryWrite) {
    testsupport::ImageDevice* d = nullptr;
    Bytes body;
    (void)RefusedLogOverAFile(&d, &body);
    ASSERT_NE(d, nullptr);
    d->writes.clear();
    Mounted m(this, d, false);
    ASSERT_EQ(m.status, api::OK);
    auto* v = static_cast<CFileSystemRefs*>(m.vol.GetFileSystem());
    ASSERT_TRUE(v->StateFlags() & REFS_STATE_REFUSE_WRITES);
    FileHandle* h = nullptr;
    ASSERT_EQ(m.vol.OpenFile(&h, kUtf8, "/f", 0), api::OK);
    const Bytes other(body.size(), 0xA5);
    uint64_t done = 0;
    EXPECT_NE(m.vol.Write(&done, other.data(), other.size(), h), api::OK);
    const uint64_t at = 1;
    EXPECT_EQ(m.vol.Seek(h, &at, FS_SEEK_SET), api::OK);
    EXPECT_NE(m.vol.SetFileSize(h), api::OK);
    EXPECT_EQ(m.vol.CloseFile(h), api::OK);
    EXPECT_NE(m.vol.OpenFile(&h, kUtf8, "/f", FS_OPEN_TRUNCATE), api::OK);
    EXPECT_NE(m.vol.OpenFile(&h, kUtf8, "/g", FS_OPEN_CREATE), api::OK);
    EXPECT_NE(m.vol.Rename(kUtf8, "/f", "/g"), api::OK);
    EXPECT_NE(m.vol.SetAttributes(kUtf8, "/f", 0), api::OK);
    const uint64_t when = 1;
    EXPECT_NE(m.vol.SetTimes(kUtf8, "/f", &when, &when, &when), api::OK);
    EXPECT_NE(m.vol.DeleteFile(kUtf8, "/f"), api::OK);
    EXPECT_TRUE(d->writes.empty()) << d->writes.size() << " writes";
    EXPECT_TRUE(ReadFile(m.vol, "/f") == body);
}

// The refusal a kept log puts on the volume belongs to that mount, which
// wrote nothing: once the log holds nothing the volume cannot replay, the
// same volume object mounts writable again (it stayed refusing for good).
// Asked while the log still cannot be replayed, it refuses again.
TEST_P(RefsVolumeLogReplay, RefusalOfAKeptLogEndsWithItsCause) {
    testsupport::ImageDevice* d = nullptr;
    Bytes body;
    const Bytes clean = RefusedLogOverAFile(&d, &body);
    ASSERT_NE(d, nullptr);
    const Area a = AreaOf(d);
    {
        // The checker mounts the volume as a writable mount would leave it:
        // with the log kept, it checks the volume read-only.
        mainttest::RecordingSink sink;
        FsCheckResult r{};
        EXPECT_EQ(CheckRefs3(&mm, d, &sm, &time, &sink, nullptr, nullptr, &r), api::OK);
        EXPECT_EQ(r.status, FS_CHECK_CLEAN);
    }
    {
        Volume v(this);
        const api::status_t refusal = MountOn(v, d, false);
        ASSERT_TRUE(v->RedoLog()->LastReplay().refused);
        EXPECT_NE(refusal, api::OK);
        EXPECT_EQ(refusal, v->RedoLog()->LastReplay().status);
        uint64_t flags = 0;
        d->writes.clear();
        EXPECT_EQ(v->ReInit(0, &flags), refusal);
        EXPECT_TRUE(v->RedoLog()->LastReplay().refused);
        EXPECT_TRUE(v->StateFlags() & REFS_STATE_READ_ONLY);
        EXPECT_TRUE(v->StateFlags() & REFS_STATE_REFUSE_WRITES);
        EXPECT_TRUE(d->writes.empty()) << d->writes.size() << " writes";
        // The group is gone from the log (as a repair would leave it).
        ASSERT_EQ(d->WriteBytes(&a.first, clean.data(), clean.size(), 0), api::OK);
        EXPECT_EQ(v->ReInit(0, &flags), api::OK);
        EXPECT_FALSE(v->RedoLog()->LastReplay().refused);
        EXPECT_FALSE(v->StateFlags() & (REFS_STATE_READ_ONLY | REFS_STATE_REFUSE_WRITES));
        int calls = 0;
        auto count = [](void* p, CmsTrCtx*) -> api::status_t { return ++*static_cast<int*>(p), api::OK; };
        EXPECT_EQ(v->RunOperation(count, &calls), api::OK);
        EXPECT_EQ(calls, 1);
    }
    ExpectChecksClean(&mm, d, &sm, &time);
    Mounted m(this, d, true);
    ASSERT_EQ(m.status, api::OK);
    EXPECT_TRUE(ReadFile(m.vol, "/f") == body);
}

// The mount makes the read cache (attached, reset once the metadata tables
// are read), the tiering strategy for its one tier and the metadata
// strategy, whose bands it lays over the whole volume: the metadata band 7 %
// of the volume rounded up to 64 MiB (or half of a volume that small), the
// data band the rest, and the global allocator searches through the
// metadata strategy. The band goes into the first band record of the
// allocator's header (the formatter records none): a read-only mount keeps
// it in memory and writes nothing, the first writable mount writes it, and
// later mounts find it and record it in the same place. The volume checks
// clean.
TEST_P(RefsVolumeLog, MountMakesTheReadCacheAndTheStrategies) {
    testsupport::ImageDevice* d = Formatted();
    // The band records as the allocator's table holds them.
    auto stored = [](Volume& v) {
        RefsAllocHeader kept = v->GlobalAllocator()->Header();
        EXPECT_EQ(v->GlobalAllocator()->LoadHeader(v->Transaction(), true), api::OK);
        (void)v->Transaction()->End();
        const uint8_t* at = v->GlobalAllocator()->Header().raw + REFS_BAND_RECORDS_AT;
        Bytes records(at, at + 16 * REFS_BAND_RECORDS);
        v->GlobalAllocator()->Header() = kept;
        return records;
    };
    Bytes formatted;
    {
        Volume r(this);
        ASSERT_EQ(MountOn(r, d, true), api::OK);
        formatted = stored(r);
    }
    EXPECT_TRUE(std::all_of(formatted.begin(), formatted.end(), [](uint8_t b) { return b == 0; }));
    bool written = false;
    for (const bool readOnly : {true, false, true, false}) {
        SCOPED_TRACE(readOnly);
        d->writes.clear();
        Bytes before;
        {
            Volume r(this);
            ASSERT_EQ(MountOn(r, d, true), api::OK);
            before = stored(r);
        }
        Volume v(this);
        ASSERT_EQ(MountOn(v, d, readOnly), api::OK);
        ASSERT_NE(v->ReadCache(), nullptr);
        EXPECT_EQ(v->ReadCache()->state, 4u);
        EXPECT_EQ(v->TierCount(), 1u);
        ASSERT_NE(v->TieringStrategy(), nullptr);
        ASSERT_NE(v->UnboundedStrategy(), nullptr);
        ASSERT_NE(v->MetadataStrategy(), nullptr);
        EXPECT_EQ(v->AllocationStrategy(), v->MetadataStrategy());
        const uint64_t n = v->ClusterCount(), g = uint64_t{1} << (26 - v->ClusterShift());
        uint64_t band = (n * 7 / 100 + g - 1) / g * g;
        if (band >= n) band = n / 2 / v->Geometry().clustersPerNode * v->Geometry().clustersPerNode;
        std::vector<RefsRangeRow> rows;
        RefsRangeRow row;
        CmsTablePosition position{};
        for (bool more = v->MetadataStrategy()->Bands()->FirstRow(&row, &position); more;
             more = v->MetadataStrategy()->Bands()->NextRow(&row, &position))
            rows.push_back(row);
        ASSERT_EQ(rows.size(), 2u);
        EXPECT_EQ(rows[0].start, 0u);
        EXPECT_EQ(rows[0].length, band);
        EXPECT_EQ(rows[0].value, REFS_CLASS_METADATA);
        EXPECT_EQ(rows[1].start, band);
        EXPECT_EQ(rows[1].length, n - band);
        EXPECT_EQ(rows[1].value, REFS_CLASS_DATA);
        // In memory: the band in the first record, the others as stored.
        Bytes expected = formatted;
        api::PutLe64(expected.data(), 0);
        api::PutLe64(expected.data() + 8, band);
        const uint8_t* at = v->GlobalAllocator()->Header().raw + REFS_BAND_RECORDS_AT;
        EXPECT_TRUE(std::equal(expected.begin(), expected.end(), at));
        EXPECT_EQ(v->GlobalAllocator()->Strategy(), v->MetadataStrategy());
        // On the disk once a writable mount flushed, and found there by every
        // later mount; a read-only mount writes nothing.
        EXPECT_EQ(before, written ? expected : formatted);
        EXPECT_TRUE(!readOnly || d->writes.empty()) << d->writes.size() << " writes";
        if (!readOnly) {
            ASSERT_EQ(v->FlushVolume(), api::OK);
            EXPECT_EQ(stored(v), expected);
            written = true;
        }
    }
    ExpectChecksClean(&mm, d, &sm, &time);
}

// Band records the volume did not write: a record of the band's start with
// another (here impossible) length is taken over, any other record is kept;
// with all seven held by other starts the band lives in the strategy only
// and the header stays as found. A read-only mount writes none of it.
TEST_P(RefsVolumeLog, MountKeepsOtherBandRecords) {
    testsupport::ImageDevice* d = Formatted();
    auto records = [](Volume& v, bool stored) {
        RefsAllocHeader kept = v->GlobalAllocator()->Header();
        if (stored) {
            EXPECT_EQ(v->GlobalAllocator()->LoadHeader(v->Transaction(), true), api::OK);
            (void)v->Transaction()->End();
        }
        const uint8_t* at = v->GlobalAllocator()->Header().raw + REFS_BAND_RECORDS_AT;
        Bytes out(at, at + 16 * REFS_BAND_RECORDS);
        v->GlobalAllocator()->Header() = kept;
        return out;
    };
    // Records written as a writable mount's flush writes the header.
    auto put = [&](const Bytes& wanted) {
        Volume v(this);
        ASSERT_EQ(MountOn(v, d, false), api::OK);
        std::copy(wanted.begin(), wanted.end(), v->GlobalAllocator()->Header().raw + REFS_BAND_RECORDS_AT);
        ASSERT_EQ(v->FlushVolume(), api::OK);
        EXPECT_EQ(records(v, true), wanted);
    };
    uint64_t band = 0;
    {
        Volume v(this);
        ASSERT_EQ(MountOn(v, d, true), api::OK);
        band = api::GetLe64(records(v, false).data() + 8);
        ASSERT_NE(band, 0u);
    }
    Bytes foreign(16 * REFS_BAND_RECORDS, 0);
    api::PutLe64(foreign.data(), 0);
    api::PutLe64(foreign.data() + 8, ~uint64_t{0});
    api::PutLe64(foreign.data() + 16, 777);
    api::PutLe64(foreign.data() + 24, 5);
    Bytes ours = foreign;
    api::PutLe64(ours.data() + 8, band);
    Bytes full(16 * REFS_BAND_RECORDS, 0);
    for (uint32_t i = 0; i < REFS_BAND_RECORDS; ++i) {
        api::PutLe64(full.data() + 16 * i, 1000 + i);
        api::PutLe64(full.data() + 16 * i + 8, 1);
    }
    struct Case {
        const char* what;
        const Bytes& stored;
        const Bytes& laid;
    };
    const Case cases[] = {
        {"the band's start with another length", foreign, ours},
        {"all seven held by other starts", full, full},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        put(c.stored);
        for (const bool readOnly : {true, false}) {
            SCOPED_TRACE(readOnly);
            d->writes.clear();
            {
                Volume v(this);
                ASSERT_EQ(MountOn(v, d, readOnly), api::OK);
                EXPECT_EQ(records(v, false), c.laid);
                EXPECT_EQ(v->GlobalAllocator()->Strategy(), v->MetadataStrategy());
                RefsRangeRow row;
                CmsTablePosition position{};
                ASSERT_TRUE(v->MetadataStrategy()->Bands()->FirstRow(&row, &position));
                EXPECT_EQ(row.start, 0u);
                EXPECT_EQ(row.length, band);
                EXPECT_EQ(row.value, REFS_CLASS_METADATA);
                if (!readOnly) {
                    ASSERT_EQ(v->FlushVolume(), api::OK);
                }
                EXPECT_EQ(records(v, true), readOnly ? c.stored : c.laid);
            }
            EXPECT_TRUE(!readOnly || d->writes.empty()) << d->writes.size() << " writes";
        }
    }
    ExpectChecksClean(&mm, d, &sm, &time);
}

// A writable mount whose writes do not fit what it may hold before it is
// kept answers ERR_FS_TRANSTOOBIG with nothing written and stays mounted
// read-only, not failed; with the default limit it mounts writable.
TEST_P(RefsVolumeLog, MountWritesPastTheHoldLimit) {
    testsupport::ImageDevice* d = Formatted();
    {
        Volume v(this);
        v->SetMountWriteLimit(4096);
        EXPECT_EQ(MountOn(v, d, false), api::ERR_FS_TRANSTOOBIG);
        EXPECT_TRUE(d->writes.empty()) << d->writes.size() << " writes";
        EXPECT_TRUE(v->Mounted());
        EXPECT_TRUE(v->StateFlags() & REFS_STATE_READ_ONLY);
        EXPECT_GT(v->FreeClusters(), 0u);
        EXPECT_FALSE(v->StateFlags() & REFS_STATE_REFUSE_WRITES);
        // The refusal dropped a session the device never saw: the same
        // volume goes writable once its writes fit.
        v->SetMountWriteLimit(CRefsWriteHold::kDefaultLimit);
        uint64_t flags = 0;
        EXPECT_EQ(v->ReInit(0, &flags), api::OK);
        EXPECT_FALSE(v->StateFlags() & (REFS_STATE_READ_ONLY | REFS_STATE_REFUSE_WRITES));
    }
    Volume v(this);
    ASSERT_EQ(MountOn(v, d, false), api::OK);
    EXPECT_FALSE(v->StateFlags() & (REFS_STATE_READ_ONLY | REFS_STATE_REFUSE_WRITES));
}

// An id counter at the last id (a replayed log may raise it that far): no
// directory id is handed out, rather than one wrapped round to 0, and a new
// directory is refused.
TEST_P(RefsVolumeLog, DirectoryIdsDoNotWrap) {
    testsupport::ImageDevice* d = Formatted();
    Mounted m(this, d, false);
    ASSERT_EQ(m.status, api::OK);
    auto* v = static_cast<CFileSystemRefs*>(m.vol.GetFileSystem());
    const uint64_t last[2] = {0, UINT64_MAX};
    v->Objects()->SetId(last);
    EXPECT_EQ(v->NextDirectoryId(), 0u);
    EXPECT_NE(m.vol.CreateDirectory(kUtf8, "/d", nullptr), api::OK);
}

// Without memory at any one allocation of a writable mount of a volume
// never mounted writable: a mount that answers success is writable or wrote
// nothing (the boot sector stays unmarked), one that fails is not mounted,
// and nothing is kept.
TEST_P(RefsVolumeLog, NoMemoryAtAnyStepOfAWritableMount) {
    testsupport::ImageDevice* d = Formatted();
    ASSERT_NO_FATAL_FAILURE(ClearMountedBit(d));
    auto mount = [d](unixtest::FailingMemory* memory, auto&& check) {
        auto* v = static_cast<CFileSystemRefs*>(CreateRefs3FileSystem(memory, nullptr, nullptr, nullptr));
        ASSERT_NE(v, nullptr);
        d->readOnly = false;
        uint64_t flags = 0;
        api::status_t st = v->Attach(d);
        if (!st) st = v->ReInit(0, &flags);
        check(v, st);
        v->Destroy();
        EXPECT_EQ(memory->live, 0);
    };
    uint64_t total = 0;
    {
        unixtest::FailingMemory memory;
        ASSERT_NO_FATAL_FAILURE(mount(&memory, [](CFileSystemRefs*, api::status_t st) { ASSERT_EQ(st, api::OK); }));
        total = memory.allocations;
    }
    ASSERT_GT(total, 10u);
    uint32_t refused = 0;
    // The first allocation is the volume object itself.
    for (uint64_t k = 2; k <= total; ++k) {
        if (!testsupport::Picked(k, total + 1, 12)) continue;
        SCOPED_TRACE(k);
        ASSERT_NO_FATAL_FAILURE(ClearMountedBit(d));
        d->writes.clear();
        unixtest::FailingMemory memory;
        memory.failAt = k;
        mount(&memory, [&](CFileSystemRefs* v, api::status_t st) {
            if (st) {
                ++refused;
                EXPECT_EQ(st, api::ERR_NOMEMORY);
                EXPECT_FALSE(v->Mounted());
                return;
            }
            if (v->StateFlags() & REFS_STATE_READ_ONLY) {
                EXPECT_TRUE(d->writes.empty()) << d->writes.size() << " writes by a read-only mount";
                EXPECT_FALSE(api::GetLe32(Read(d, 0, 512).data(), REFS_BOOT_VOLUME_FLAGS) & 2u);
            }
        });
        Volume r(this);
        EXPECT_EQ(MountOn(r, d, true), api::OK);
    }
    EXPECT_GT(refused, 0u);
}

// Control copies that cannot be read: over an area without records a
// writable mount makes a fresh log (new identifier) and goes on writable;
// over an area holding records it keeps everything and goes on read-only.
TEST_P(RefsVolumeLog, UnusableControlCopies) {
    for (const bool records : {false, true}) {
        SCOPED_TRACE(records);
        testsupport::ImageDevice* d = Formatted();
        {
            Volume v(this);
            ASSERT_EQ(MountOn(v, d, false), api::OK);
        }
        const Area a = AreaOf(d);
        refslogtest::Control old;
        ASSERT_TRUE(ReadCopy(d, a, 0, &old));
        const std::vector<Bytes> written =
            records ? std::vector<Bytes>{refslogtest::Data({{WriteRoot(256, 1)}})} : std::vector<Bytes>{};
        ASSERT_NO_FATAL_FAILURE(AppendRecords(d, a, written));
        const Bytes zeros(4096, 0);
        for (uint64_t at : a.copies) ASSERT_EQ(d->WriteBytes(&at, zeros.data(), zeros.size(), 0), api::OK);
        const Bytes before = LogBytes(d, a);
        {
            Volume v(this);
            // Kept over records: the writable mount answers why it is read-only.
            const api::status_t mounted = MountOn(v, d, false);
            EXPECT_EQ(mounted != api::OK, records);
            EXPECT_EQ(v->LogKept(), mounted);
            ASSERT_TRUE(v->Mounted());
            EXPECT_EQ(bool(v->StateFlags() & REFS_STATE_READ_ONLY), records);
            EXPECT_EQ(bool(v->StateFlags() & REFS_STATE_REFUSE_WRITES), records);
        }
        if (records) {
            EXPECT_TRUE(LogBytes(d, a) == before);
            continue;
        }
        for (int i = 0; i < 2; ++i) {
            refslogtest::Control c;
            ASSERT_TRUE(ReadCopy(d, a, i, &c)) << i;
            EXPECT_NE(std::memcmp(c.guid, old.guid, 16), 0);
            EXPECT_EQ(c.tail, Lsn(0, 1));
        }
        ExpectChecksClean(&mm, d, &sm, &time);
    }
}

// A power cut at every write of a first writable session (the log opened
// and replayed, the root made, a label set, the unmount), over a log with
// nothing past its restart and with a group left open. The next writable
// mount replays the log as the uncut session's did: writable with the label
// the new one when its operation answered success and one of the two
// otherwise, the volume checking clean and taking a further session. A
// session over a complete group the volume cannot apply writes nothing.
TEST_P(RefsVolumeLog, PowerCutAtEveryWriteOfASession) {
    struct Variant {
        const char* name;
        std::vector<Op> ops;   // records past the restart, none for an empty log
        bool refused;
    };
    const std::vector<Variant> variants = {
        {"an empty log", {}, false},
        {"a group left open", {WriteRoot(256, 1)}, false},
        {"a group the volume cannot apply", {WriteRoot(256, 3)}, true},
    };
    // The session; true when the label's operation answered success.
    auto session = [this](testsupport::ImageDevice* d, const char* text) {
        Volume v(this);
        if (MountOn(v, d, false) != api::OK) return false;
        return v->SetVolumeInfo(nullptr, 0, api::ENC_UTF8, text, 0) == api::OK;
    };
    auto label = [](CFileSystemRefs* v) {
        char text[64] = {};
        EXPECT_EQ(v->GetVolumeInfo(nullptr, nullptr, nullptr, nullptr, 0, nullptr, api::ENC_UTF8, text, sizeof(text),
                                   nullptr, nullptr),
                  api::OK);
        return std::string(text);
    };
    for (const Variant& variant : variants) {
        SCOPED_TRACE(variant.name);
        // A formatted volume, its log holding the variant's records past
        // the restart of a first writable mount.
        Area a;
        auto prepared = [&]() -> testsupport::ImageDevice* {
            testsupport::ImageDevice* d = Formatted();
            if (variant.ops.empty()) return d;
            {
                Volume v(this);
                EXPECT_EQ(MountOn(v, d, false), api::OK);
            }
            a = AreaOf(d);
            AppendRecords(d, a, {refslogtest::Data({variant.ops})});
            d->writes.clear();
            return d;
        };
        size_t writes = 0;
        {
            testsupport::ImageDevice* d = prepared();
            EXPECT_EQ(session(d, "CUT"), !variant.refused);
            writes = d->writes.size();
        }
        // A session on a log the volume cannot apply writes nothing: no
        // write to cut.
        if (variant.refused) {
            EXPECT_EQ(writes, 0u);
            continue;
        }
        ASSERT_GT(writes, 4u);
        for (size_t k = 0; k < writes; ++k) {
            if (!testsupport::Picked(k, writes, 6)) continue;
            SCOPED_TRACE(k);
            testsupport::ImageDevice* d = prepared();
            d->failFromWrite = int(k);
            const bool labelled = session(d, "CUT");
            d->failFromWrite = -1;
            {
                Volume v(this);
                ASSERT_EQ(MountOn(v, d, false), api::OK);
                ASSERT_NE(v->RedoLog(), nullptr);
                EXPECT_FALSE(v->RedoLog()->LastReplay().refused);
                EXPECT_FALSE(v->StateFlags() & (REFS_STATE_READ_ONLY | REFS_STATE_REFUSE_WRITES));
                const std::string now = label(v.fs);
                if (labelled) {
                    EXPECT_EQ(now, "CUT");
                } else {
                    EXPECT_TRUE(now.empty() || now == "CUT") << now;
                }
                EXPECT_EQ(v->CheckpointLsn(), v->RedoLog()->GetNextLsn());
            }
            ExpectDiskTreesWalkSound(d);
            ExpectChecksClean(&mm, d, &sm, &time);
            // One more session goes through.
            EXPECT_TRUE(session(d, "CUT"));
        }
    }
}

// A writable session ends with the unmount pair: its last two writes are
// checkpoints into both slots, one generation apart, naming the same roots.
// When the unmount's own checkpoint cannot be written, the one before it
// stands and the volume mounts again, writable.
TEST_P(RefsVolumeLog, UnmountEndsWithTheCheckpointPair) {
    // A session that changes a table: the close has places to give back.
    auto labelSession = [this](testsupport::ImageDevice* on, const char* label) {
        Volume v(this);
        ASSERT_EQ(MountOn(v, on, false), api::OK);
        EXPECT_EQ(v->SetVolumeInfo(nullptr, 0, api::ENC_UTF8, label, 0), api::OK);
    };
    // The free count the sessions below leave when nothing fails.
    uint64_t uncutFree = 0;
    {
        testsupport::ImageDevice* u = Formatted();
        {
            Volume v(this);
            ASSERT_EQ(MountOn(v, u, false), api::OK);
        }
        ASSERT_NO_FATAL_FAILURE(labelSession(u, "PAIR"));
        ASSERT_NO_FATAL_FAILURE(labelSession(u, "PAI2"));
        Volume r(this);
        ASSERT_EQ(MountOn(r, u, true), api::OK);
        uncutFree = r->FreeClusters();
    }
    testsupport::ImageDevice* d = Formatted();
    {
        Volume v(this);
        ASSERT_EQ(MountOn(v, d, false), api::OK);
    }
    uint64_t slots[2] = {}, generation = 0;
    uint32_t nodeBytes = 0;
    {
        Volume v(this);
        ASSERT_EQ(MountOn(v, d, true), api::OK);
        slots[0] = v->Slot(0).cluster << v->ClusterShift();
        slots[1] = v->Slot(1).cluster << v->ClusterShift();
        generation = v->Generation();
        nodeBytes = v->Geometry().nodeBytes;
    }
    auto session = [&labelSession, d](const char* label) { labelSession(d, label); };
    d->writes.clear();
    ASSERT_NO_FATAL_FAILURE(session("PAIR"));
    ASSERT_GE(d->writes.size(), 2u);
    const auto last = d->writes.end() - 2;
    std::vector<uint64_t> at = {last[0].first, last[1].first};
    std::sort(at.begin(), at.end());
    EXPECT_EQ(at, std::vector<uint64_t>(std::begin(slots), std::end(slots)));
    const Bytes a = Read(d, slots[0], nodeBytes), b = Read(d, slots[1], nodeBytes);
    const uint64_t ga = api::GetLe64(a.data(), 16), gb = api::GetLe64(b.data(), 16);
    EXPECT_EQ(std::max(ga, gb), std::min(ga, gb) + 1);
    EXPECT_GT(std::min(ga, gb), generation);
    for (uint32_t i = 0; i < REFS_CHECKPOINT_ROOTS; ++i) {
        const uint32_t ra = api::GetLe32(a.data(), 148 + 4 * i), rb = api::GetLe32(b.data(), 148 + 4 * i);
        ASSERT_LE(ra + REFS_BLOCK_REFERENCE_BYTES, nodeBytes);
        ASSERT_LE(rb + REFS_BLOCK_REFERENCE_BYTES, nodeBytes);
        EXPECT_EQ(std::memcmp(a.data() + ra, b.data() + rb, REFS_BLOCK_REFERENCE_BYTES), 0) << i;
    }
    // The unmount's own block fails: the first of the pair stands.
    const size_t writes = d->writes.size();
    d->writes.clear();
    // The same session again: its last write is the unmount's block.
    d->failOnlyWrite = int(writes - 1);
    ASSERT_NO_FATAL_FAILURE(session("PAI2"));
    d->failOnlyWrite = -1;
    EXPECT_EQ(d->writes.size(), writes);
    const uint64_t newest = std::max(ga, gb);
    {
        Volume r(this);
        ASSERT_EQ(MountOn(r, d, true), api::OK);
        // A session writes `newest - generation` checkpoints; the last is lost.
        EXPECT_EQ(r->Generation(), newest + (newest - generation) - 1);
        // Both blocks of the pair name the same state: nothing is lost with
        // the second.
        EXPECT_EQ(r->FreeClusters(), uncutFree);
    }
    ExpectDiskTreesWalkSound(d);
    ExpectChecksClean(&mm, d, &sm, &time);
    Volume w(this);
    ASSERT_EQ(MountOn(w, d, false), api::OK);
    EXPECT_FALSE(w->StateFlags() & (REFS_STATE_READ_ONLY | REFS_STATE_REFUSE_WRITES));
}

// Sessions that each change the label end with the unmount pair: no place
// is lost over them, the free count after every session the same from the
// second on (the first makes the root) and the checker clean.
TEST_P(RefsVolumeLog, UnmountPairKeepsFreeSpaceOverChangingSessions) {
    testsupport::ImageDevice* d = Formatted();
    std::vector<uint64_t> free;
    for (int session = 0; session < 5; ++session) {
        SCOPED_TRACE(session);
        {
            Volume v(this);
            ASSERT_EQ(MountOn(v, d, false), api::OK);
            EXPECT_EQ(v->SetVolumeInfo(nullptr, 0, api::ENC_UTF8, session % 2 ? "ODD" : "EVEN", 0), api::OK);
        }
        Volume r(this);
        ASSERT_EQ(MountOn(r, d, true), api::OK);
        free.push_back(r->FreeClusters());
    }
    for (size_t i = 2; i < free.size(); ++i) EXPECT_EQ(free[i], free[1]) << i;
    ExpectChecksClean(&mm, d, &sm, &time);
}

// The first checkpoint after the log's restart cannot be written: the mount
// answers the device's refusal and stays mounted read-only from what the
// device has, the LSN it reports the one the block on disk still names, not
// the restart's.
TEST_P(RefsVolumeLog, FailedCheckpointKeepsTheRecordedLsn) {
    testsupport::ImageDevice* d = Formatted();
    const Area a = AreaOf(d);
    uint64_t onDisk = 0, slots[2] = {};
    {
        Volume r(this);
        ASSERT_EQ(MountOn(r, d, true), api::OK);
        onDisk = r->CheckpointLsn();
        for (int i = 0; i < 2; ++i) slots[i] = r->Slot(i).cluster << r->ClusterShift();
    }
    {
        Volume v(this);
        ASSERT_EQ(MountOn(v, d, false), api::OK);
        ASSERT_NE(v->CheckpointLsn(), onDisk);
    }
    // The first checkpoint block written after the log's control copies.
    size_t failing = 0;
    bool control = false;
    for (size_t i = 0; i < d->writes.size() && !failing; ++i) {
        const uint64_t at = d->writes[i].first;
        if (at == a.copies[0] || at == a.copies[1]) control = true;
        else if (control && (at == slots[0] || at == slots[1])) failing = i;
    }
    ASSERT_GT(failing, 0u);
    d = Formatted();
    d->failOnlyWrite = int(failing);
    Volume v(this);
    EXPECT_EQ(MountOn(v, d, false), api::ERR_WRITE);
    d->failOnlyWrite = -1;
    EXPECT_TRUE(v->Mounted());
    EXPECT_TRUE(v->StateFlags() & REFS_STATE_READ_ONLY);
    EXPECT_EQ(v->CheckpointLsn(), onDisk);
}

} // namespace
