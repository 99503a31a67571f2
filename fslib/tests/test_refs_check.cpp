// The ReFS v3 checker as the check front end reaches it: its refusals, the
// bad-block message, a device of another kind passed on to the next type,
// the figures it takes from the mount, the record copied out after a
// failure, and a check that never changes a byte of the device, writable or
// not.
#include <algorithm>
#include <bit>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>
#include <gtest/gtest.h>
#include "api/status_fs.h"
#include "core/memmgr.h"
#include "core/strings.h"
#include "core/timemgr.h"
#include "api/byteorder.h"
#include "fslib/emptymessage.h"
#include "fslib/maintenance.h"
#include "fslib/refs3format.h"
#include "fslib/refsboot.h"
#include "fslib/refsfileobj.h"
#include "fslib/refsfsnode.h"
#include "fslib/refsplainrows.h"
#include "fslib/refsmeta.h"
#include "fslib/refsnode.h"
#include "fslib/refsrefcount.h"
#include "fslib/refsregion.h"
#include "fslib/refsstream.h"
#include "fslib/refsallocator.h"
#include "fslib/refscheck.h"
#include "fslib/refsglobal.h"
#include "fslib/refstrctx.h"
#include "fslib/volume.h"
#include "fslib/refsvolume.h"
#include "imagedevice.h"
#include "maint_test_util.h"
#include "refs_mount_builder.h"
#include "unix_test_doubles.h"
#include "zerodevice.h"

namespace {

using namespace VORN;
using Bytes = std::vector<uint8_t>;
constexpr uint64_t kVolumeBytes = 1ull << 30;

class RefsCheck : public ::testing::Test {
protected:
    void TearDown() override {
        api::MemoryStats st{};
        ASSERT_EQ(mm.GetStats(&st), api::OK);
        EXPECT_EQ(st.currentBytes, 0u);
    }
    // A v3 volume of cluster-byte clusters without a label; a serial of 0
    // leaves the format to pick one.
    api::status_t Format(api::IDeviceRWBlock* d, uint32_t cluster, uint64_t serial = 0) {
        RefsFormatOptions options{};
        if (serial) {
            options.serial = serial;
            options.serialLength = 8;
        }
        return FormatRefs3(&mm, d, &sm, &time, nullptr, nullptr, 0, cluster, api::ENC_UTF16, nullptr, 0, &options);
    }
    // The volume on the device, mounted writable straight on it.
    void OpenWritable(api::IDeviceRWBlock* d, CFileSystemRefs** out) {
        auto* v = static_cast<CFileSystemRefs*>(CreateRefs3FileSystem(&mm, &sm, &time, nullptr));
        ASSERT_NE(v, nullptr);
        uint64_t flags = 0;
        ASSERT_EQ(v->Attach(d), api::OK);
        ASSERT_EQ(v->ReInit(0, &flags), api::OK);
        *out = v;
    }
    // The first free cluster in the upper half of the volume.
    static void FreeClusterPastTheMiddle(CFileSystemRefs* v, CmsTrCtx* tr, uint64_t* marked) {
        for (uint64_t c = v->ClusterCount() / 2; !*marked && c < v->ClusterCount(); ++c) {
            bool used = true;
            ASSERT_EQ(v->GlobalAllocator()->IsAllocated(tr, {c, 1}, &used), api::OK);
            if (!used) *marked = c;
        }
        ASSERT_NE(*marked, 0u);
    }

    // Clusters held by hand the way an allocation holds them: in the global
    // allocator and in their containers' use counts (a give-back takes both
    // back, and refuses a run whose containers never counted it).
    static void HoldByHand(CFileSystemRefs* v, CmsTrCtx* tr, uint64_t first, uint64_t n) {
        ASSERT_EQ(v->GlobalAllocator()->ClaimExactRange(tr, {first, n}, true), api::OK);
        if (!v->Containers()) return;
        for (uint64_t c = first; c < first + n; ++c)
            ASSERT_EQ(v->Containers()->AccountRange(tr, {c, 1}, true, false), api::OK);
    }
    // A writable mount through the volume layer, as a user makes it: the
    // mount gives back what its count finds held for nothing (or is refused
    // with `expected`).
    void MountWritableOnce(api::IDeviceRWBlock* d, api::status_t expected = api::OK) {
        CVolume vol{};
        const FsServices services{&mm, &sm, nullptr, nullptr, &time};
        vol.InitFrom(&mm, &services);
        api::IDeviceRWBlock* list[1] = {d};
        uint64_t type = 0;
        ASSERT_EQ(vol.MountTypes(FS_TYPE_REFS3, list, 1, &time, nullptr, &type, 0, nullptr), expected);
        vol.Unmount();
    }
    // After one such mount, each run is still held by the global allocator
    // (looked at through a read-only mount, which gives nothing back).
    void ExpectHeldAfterMount(testsupport::ImageDevice* d, const std::vector<RefsRange>& runs,
                              api::status_t mount = api::OK) {
        ASSERT_NO_FATAL_FAILURE(MountWritableOnce(d, mount));
        CFileSystemRefs* v = nullptr;
        d->readOnly = true;
        OpenWritable(d, &v);
        d->readOnly = false;
        ASSERT_NE(v, nullptr);
        for (const RefsRange& r : runs) {
            bool used = false;
            EXPECT_EQ(v->GlobalAllocator()->IsAllocated(v->Transaction(), {r.start, r.length}, &used), api::OK);
            EXPECT_TRUE(used) << r.start << "+" << r.length;
        }
        (void)v->Transaction()->End();
        v->Destroy();
    }
    // The cluster-walk set-up: n free clusters past the middle held by hand
    // on the volume opened writable, with change(v, tr, first) made in the
    // same transaction; the count must then find the walk incomplete and
    // those clusters held for nothing, and a writable mount keep them held.
    template <class Change>
    void MarkAndExpectKept(testsupport::ImageDevice* d, uint64_t n, Change change) {
        uint64_t marked = 0;
        {
            CFileSystemRefs* v = nullptr;
            ASSERT_NO_FATAL_FAILURE(OpenWritable(d, &v));
            CmsTrCtx* tr = v->Transaction();
            ASSERT_NO_FATAL_FAILURE(FreeClusterPastTheMiddle(v, tr, &marked));
            ASSERT_NO_FATAL_FAILURE(HoldByHand(v, tr, marked, n));
            ASSERT_NO_FATAL_FAILURE(change(v, tr, marked));
            ASSERT_EQ(tr->Commit(), api::OK);
            ASSERT_EQ(v->Flush(0), api::OK);
            v->Destroy();
        }
        RefsClusterCount count;
        ASSERT_EQ(RefsCountClusters(&mm, &sm, &time, d, nullptr, &count), api::OK);
        EXPECT_NE(count.incomplete, 0u);
        EXPECT_EQ(count.leaked, n);
        EXPECT_EQ(count.firstLeaked, marked);
        ASSERT_NO_FATAL_FAILURE(ExpectHeldAfterMount(d, {{marked, n}}));
    }
    // A volume holding /sub/file and /top whose root row (and, with
    // metadataToo, the volume's own directory's row) the object table lost,
    // its new-volume flag cleared as after its first mount;
    // *runs gets both files' runs.
    void LoseTheRoot(testsupport::ImageDevice* d, bool metadataToo, std::vector<RefsRange>* runs);
    // The device runs of a file, in clusters.
    static void FileRuns(CFile* f, uint32_t shift, std::vector<RefsRange>* out) {
        FSObjectInfo info{};
        ASSERT_EQ(f->GetInfo(&info), api::OK);
        for (uint64_t offset = 0; offset < info.allocatedSize;) {
            const uint64_t length = info.allocatedSize - offset;
            FsMapInfo map{};
            ASSERT_EQ(f->GetMap(&offset, &length, 0, &map), api::OK);
            ASSERT_NE(map.length, 0u);
            ASSERT_GE(map.deviceOffset, 0);
            out->push_back({uint64_t(map.deviceOffset) >> shift, map.length >> shift});
            offset += map.length;
        }
        ASSERT_FALSE(out->empty());
    }
    // Deletes the row of table whose key ends with the UTF-8 name in UTF-16.
    static void DeleteRowNamed(CmsTable* table, CmsTrCtx* tr, const std::string& name) {
        std::vector<uint8_t> units;
        for (const char c : name) units.insert(units.end(), {uint8_t(c), 0});
        CmsRow row{};
        CmsNodeRef ref{};
        Bytes key;
        api::status_t st = table->FindAt(tr, {0, nullptr, 0, nullptr}, REFS_FIND_FIRST, &row, &ref, nullptr);
        bool found = false;
        while (!st) {
            key.assign(row.key, row.key + row.keyLength);
            tr->ReleaseNodeRef(&ref);
            if (key.size() >= units.size() && std::equal(units.begin(), units.end(), key.end() - units.size())) {
                found = true;
                break;
            }
            st = table->GetNextFrom(tr, {uint32_t(key.size()), key.data(), 0, nullptr}, REFS_STEP_FORWARD, &row, &ref,
                                    nullptr);
        }
        tr->ReleaseNodeRef(&ref);
        ASSERT_TRUE(found) << name;
        ASSERT_EQ(RefsDeletePlain(table, tr, {uint32_t(key.size()), key.data(), 0, nullptr}), api::OK);
    }

    core::TMemMgr mm{nullptr, 0};
    core::StringManager sm{&mm, nullptr};
    core::TimeManager time;
};

TEST_F(RefsCheck, MissingServicesAreRefused) {
    testsupport::ZeroDevice zero(64ull << 20);
    mainttest::RecordingSink sink;
    struct Case {
        const char* what;
        bool mm, device, sm, time, sink;
    };
    for (const Case& c : {Case{"memory", false, true, true, true, true}, Case{"device", true, false, true, true, true},
                          Case{"strings", true, true, false, true, true}, Case{"time", true, true, true, false, true},
                          Case{"sink", true, true, true, true, false}}) {
        SCOPED_TRACE(c.what);
        FsCheckResult r{};
        r.status = 0xEE;
        EXPECT_EQ(CheckRefs3(c.mm ? &mm : nullptr, c.device ? &zero : nullptr, c.sm ? &sm : nullptr,
                             c.time ? &time : nullptr, c.sink ? &sink : nullptr, nullptr, nullptr, &r),
                  api::ERR_INVALIDARG);
        EXPECT_EQ(r.status, 0xEEu);
    }
    EXPECT_TRUE(sink.lines.empty());
}

// A device without a v3 volume: the mount's answer, the record copied out
// with its running state and no figures, the bad-block line printed first.
TEST_F(RefsCheck, OtherDevicesAreNotRecognised) {
    testsupport::ZeroDevice zero(64ull << 20);
    for (const bool badBlocks : {false, true}) {
        SCOPED_TRACE(badBlocks);
        mainttest::RecordingSink sink;
        FsCheckOptions options{};
        options.badBlocks = badBlocks;
        FsCheckResult r;
        std::memset(&r, 0xEE, sizeof(r));
        EXPECT_EQ(CheckRefs3(&mm, &zero, &sm, &time, &sink, nullptr, &options, &r), api::ERR_NOTRECOGNIZED);
        EXPECT_EQ(r.status, FS_CHECK_STARTED);
        EXPECT_EQ(r.totalClusters, 0u);
        EXPECT_EQ(r.files, 0u);
        EXPECT_EQ(reinterpret_cast<const uint8_t*>(&r)[FS_RESULT_MAJOR], 0);
        if (badBlocks) {
            ASSERT_EQ(sink.lines.size(), 1u);
            EXPECT_EQ(sink.lines[0], "Bad blocks recovery is not implemented.");
        } else {
            EXPECT_TRUE(sink.lines.empty());
        }
    }
    // The front end: no summary for a volume no checker took.
    mainttest::RecordingSink sink;
    EXPECT_EQ(CheckVolume(FS_TYPE_REFS3, &mm, &sm, &zero, &time, &sink, nullptr, nullptr, "x", nullptr),
              api::ERR_NOTRECOGNIZED);
    EXPECT_TRUE(sink.lines.empty());
}

// A sparse device: an all-zero 1 GiB under an in-memory layer, every
// transfer recorded.
struct Disk {
    explicit Disk(api::IMemoryManager* mm) : zero(kVolumeBytes), mem(mm, &zero), dev(&mem) {}
    testsupport::ZeroDevice zero;
    CRWBlockMemFsDump mem;
    testsupport::ImageDevice dev;
};

// Prints like the empty sink; on the version line it has the memory manager
// refuse every allocation from then on.
class CutMemoryAtVersion final : public CEmptyMessage {
public:
    explicit CutMemoryAtVersion(unixtest::FailingMemory* memory) : m_memory(memory) {}
    std::vector<std::string> lines;
    uint32_t Print(uint32_t, const char* fmt, ...) override {
        char text[256];
        va_list ap;
        va_start(ap, fmt);
        std::vsnprintf(text, sizeof(text), fmt, ap);
        va_end(ap);
        lines.emplace_back(text);
        if (lines.back().rfind("Type of the filesystem", 0) == 0) m_memory->failFrom = m_memory->allocations + 1;
        return 0;
    }

private:
    unixtest::FailingMemory* m_memory;
};

std::string VersionLine(uint32_t major, uint32_t minor) {
    return "Type of the filesystem is REFS " + std::to_string(major) + "." + std::to_string(minor) + ".";
}

// What a writable mount of the volume answers, mounted over a layer of its
// own so that the device stays as it is.
struct Figures {
    uint64_t total = 0, free = 0, used = 0;   // used: bits set in the volume bitmap (code 10)
    uint32_t clusterSize = 0, major = 0, minor = 0;
    bool readOnly = true;
};
Figures MountedFigures(api::IMemoryManager* mm, api::IDeviceRWBlock* device) {
    Figures f;
    CRWBlockMemFsDump layer(mm, device);
    auto* v = static_cast<CFileSystemRefs*>(CreateRefs3FileSystem(mm, nullptr, nullptr, nullptr));
    EXPECT_NE(v, nullptr);
    if (!v) return f;
    uint64_t flags = 0;
    uint32_t state = 0;
    EXPECT_EQ(v->Attach(&layer), api::OK);
    EXPECT_EQ(v->ReInit(0, &flags), api::OK);
    EXPECT_EQ(v->GetVolumeInfo(&f.free, &f.total, &f.clusterSize, nullptr, 0, nullptr, 0, nullptr, 0, &state, nullptr),
              api::OK);
    f.major = v->Major();
    f.minor = v->Minor();
    Bytes bitmap(8 + (f.total + 7) / 8);
    uint8_t start[4] = {};
    uint64_t returned = 0;
    EXPECT_EQ(v->IoControl(10, start, sizeof(start), bitmap.data(), bitmap.size(), &returned), api::OK);
    for (size_t i = 8; i < bitmap.size(); ++i) f.used += std::popcount(bitmap[i]);
    f.readOnly = state & REFS_STATE_READ_ONLY;
    v->Destroy();
    return f;
}

// Whatever the check answers, the volume on the device is byte for byte
// what it was: the formatter's, and the mount tests' volume whose boot
// sector lacks the mounted mark, which a writable mount sets. The check
// does mount (its version line) and a writable mount of the same device
// does write: nothing of it reaches the device.
TEST_F(RefsCheck, ACheckNeverWrites) {
    for (const uint32_t cluster : {4096u, 65536u}) {
        for (const bool formatted : {true, false}) {
            SCOPED_TRACE(std::to_string(cluster) + (formatted ? " formatted" : " built, not marked mounted"));
            Disk disk(&mm);
            testsupport::ImageDevice& dev = disk.dev;
            if (formatted) {
                ASSERT_EQ(Format(&dev, cluster, 0x55), api::OK);
            } else {
                refstest::MountBuilt built;
                ASSERT_EQ(refstest::BuildMountVolume(&mm, &dev, cluster, &built), api::OK);
                Bytes boot(512);
                const uint64_t zero = 0;
                ASSERT_EQ(dev.ReadBytes(&zero, boot.data(), boot.size(), 0), api::OK);
                api::PutLe32(boot.data() + REFS_BOOT_VOLUME_FLAGS,
                             api::GetLe32(boot.data(), REFS_BOOT_VOLUME_FLAGS) & ~2u);
                api::PutLe16(boot.data() + REFS_BOOT_CHECKSUM,
                             RefsBootChecksum(boot.data(), api::GetLe16(boot.data(), REFS_BOOT_SIZE)));
                ASSERT_EQ(dev.WriteBytes(&zero, boot.data(), boot.size(), 0), api::OK);
            }
            const Figures figures = MountedFigures(&mm, &dev);
            ASSERT_FALSE(figures.readOnly);
            const uint64_t sectors = disk.mem.GetSectorCount();
            // The boot sector, superblocks and checkpoints lie at the volume's
            // two ends; every write would be in the device's list besides.
            auto ends = [&](Bytes* out) {
                const uint64_t head = 16ull << 20, tail = kVolumeBytes - head;
                out->assign(2 * head, 0);
                uint64_t at = 0;
                ASSERT_EQ(dev.ReadBytes(&at, out->data(), head, 0), api::OK);
                at = tail;
                ASSERT_EQ(dev.ReadBytes(&at, out->data() + head, head, 0), api::OK);
            };
            Bytes before;
            ends(&before);
            dev.writes.clear();
            for (const bool readOnly : {false, true}) {
                SCOPED_TRACE(readOnly ? "read-only device" : "writable device");
                dev.readOnly = readOnly;
                mainttest::RecordingSink sink;
                FsCheckResult r{};
                const api::status_t st =
                    CheckVolume(FS_TYPE_REFS3, &mm, &sm, &dev, &time, &sink, nullptr, nullptr, "v", &r);
                ASSERT_FALSE(sink.lines.empty());
                EXPECT_EQ(sink.lines[0], VersionLine(figures.major, figures.minor));
                EXPECT_EQ(r.status, st == api::OK ? FS_CHECK_CLEAN : FS_CHECK_STARTED)
                    << testing::PrintToString(sink.lines);
                EXPECT_TRUE(dev.writes.empty());
                EXPECT_EQ(disk.mem.GetSectorCount(), sectors);
            }
            Bytes after;
            ends(&after);
            EXPECT_TRUE(before == after);
            // The same mount straight on the writable device does write.
            dev.readOnly = false;
            auto* v = static_cast<CFileSystemRefs*>(CreateRefs3FileSystem(&mm, &sm, &time, nullptr));
            ASSERT_NE(v, nullptr);
            uint64_t flags = 0;
            EXPECT_EQ(v->Attach(&dev), api::OK);
            EXPECT_EQ(v->ReInit(0, &flags), api::OK);
            v->Destroy();
            EXPECT_FALSE(dev.writes.empty());
        }
    }
}

// The figures the check takes from the mount, against a mount of the same
// volume: the version line and bytes, clusters, free clusters in full and
// the cluster size; after a failure past the mount (no memory from the
// version line on) the record is still copied out, with its running state.
TEST_F(RefsCheck, FiguresOfAFormattedVolume) {
    for (const uint32_t cluster : {4096u, 65536u}) {
        SCOPED_TRACE(cluster);
        Disk disk(&mm);
        ASSERT_EQ(Format(&disk.dev, cluster, 0x66), api::OK);
        disk.dev.writes.clear();
        const Figures figures = MountedFigures(&mm, &disk.dev);
        ASSERT_EQ(figures.clusterSize, cluster);
        ASSERT_GT(figures.free, 0u);
        ASSERT_LT(figures.free, figures.total);
        EXPECT_EQ(figures.major, 3u);
        EXPECT_EQ(figures.minor, 1u);
        auto expectFigures = [&](const FsCheckResult& r) {
            EXPECT_EQ(r.totalClusters, figures.total);
            EXPECT_EQ(r.freeClusters, figures.free);
            EXPECT_EQ(r.clusterSize, cluster);
            const auto* raw = reinterpret_cast<const uint8_t*>(&r);
            EXPECT_EQ(raw[FS_RESULT_MAJOR], 3);
            EXPECT_EQ(raw[FS_RESULT_MINOR], figures.minor);
        };
        {
            mainttest::RecordingSink sink;
            FsCheckResult r;
            std::memset(&r, 0xEE, sizeof(r));
            const api::status_t st = CheckRefs3(&mm, &disk.dev, &sm, &time, &sink, nullptr, nullptr, &r);
            ASSERT_EQ(sink.lines.size(), 1u);
            EXPECT_EQ(sink.lines[0], "Type of the filesystem is REFS 3.1.");
            EXPECT_EQ(r.status, st == api::OK ? FS_CHECK_CLEAN : FS_CHECK_STARTED);
            expectFigures(r);
        }
        {
            unixtest::FailingMemory memory;
            CutMemoryAtVersion sink(&memory);
            FsCheckResult r;
            std::memset(&r, 0xEE, sizeof(r));
            EXPECT_NE(CheckRefs3(&memory, &disk.dev, &sm, &time, &sink, nullptr, nullptr, &r), api::OK);
            ASSERT_EQ(sink.lines.size(), 1u);
            EXPECT_EQ(sink.lines[0], "Type of the filesystem is REFS 3.1.");
            EXPECT_EQ(r.status, FS_CHECK_STARTED);
            expectFigures(r);
            EXPECT_EQ(r.files, 0u);
            EXPECT_EQ(r.directories, 0u);
            EXPECT_EQ(memory.live, 0);
        }
        EXPECT_TRUE(disk.dev.writes.empty());
    }
}

// A formatted volume checks clean: version 3.1, no files or directories
// (its root is made by the check's own mount, in memory); one file in one
// subdirectory, written through the volume interface, counts once in each
// counter, and the bad-block option still checks.
TEST_F(RefsCheck, EmptyVolumeAndOneFileInASubdirectory) {
    for (const uint32_t cluster : {4096u, 65536u}) {
        SCOPED_TRACE(cluster);
        testsupport::ZeroDevice zero(kVolumeBytes);
        CRWBlockMemFsDump mem(&mm, &zero);
        testsupport::ImageDevice dev(&mem);
        ASSERT_EQ(Format(&dev, cluster), api::OK);
        auto check = [&](bool badBlocks, FsCheckResult* r, mainttest::RecordingSink* sink) {
            FsCheckOptions o{};
            o.badBlocks = badBlocks;
            std::memset(r, 0xEE, sizeof(*r));
            EXPECT_EQ(CheckRefs3(&mm, &dev, &sm, &time, sink, nullptr, &o, r), api::OK);
        };
        FsCheckResult r;
        mainttest::RecordingSink sink;
        check(false, &r, &sink);
        EXPECT_EQ(r.status, FS_CHECK_CLEAN);
        EXPECT_EQ(r.files, 0u);
        EXPECT_EQ(r.reserved2, 0u);
        EXPECT_EQ(r.directories, 0u);
        EXPECT_EQ(r.clusterSize, cluster);
        EXPECT_EQ(reinterpret_cast<const uint8_t*>(&r)[FS_RESULT_MAJOR], 3);
        EXPECT_EQ(reinterpret_cast<const uint8_t*>(&r)[FS_RESULT_MINOR], 1);
        ASSERT_EQ(sink.lines.size(), 1u);
        EXPECT_EQ(sink.lines[0], "Type of the filesystem is REFS 3.1.");
        {
            CVolume vol{};
            const FsServices services{&mm, &sm, nullptr, nullptr, &time};
            vol.InitFrom(&mm, &services);
            api::IDeviceRWBlock* list[1] = {&dev};
            uint64_t type = 0;
            ASSERT_EQ(vol.MountTypes(FS_TYPE_REFS3, list, 1, &time, nullptr, &type, 0, nullptr), api::OK);
            ASSERT_EQ(vol.CreateDirectory(api::ENC_UTF8, "/sub", nullptr), api::OK);
            FileHandle* h = nullptr;
            ASSERT_EQ(vol.OpenFile(&h, api::ENC_UTF8, "/sub/file", FS_OPEN_CREATE), api::OK);
            const Bytes body(10000, 0x5A);
            uint64_t done = 0;
            EXPECT_EQ(vol.Write(&done, body.data(), body.size(), h), api::OK);
            EXPECT_EQ(vol.CloseFile(h), api::OK);
            vol.Unmount();
        }
        for (const bool badBlocks : {false, true}) {
            SCOPED_TRACE(badBlocks);
            mainttest::RecordingSink lines;
            check(badBlocks, &r, &lines);
            EXPECT_EQ(r.status, FS_CHECK_CLEAN);
            EXPECT_EQ(r.files, 1u);
            EXPECT_EQ(r.reserved2, 1u);
            EXPECT_EQ(r.directories, 1u);
            EXPECT_GE(r.fileBytes, 10000u);
            ASSERT_EQ(lines.lines.size(), badBlocks ? 2u : 1u);
            EXPECT_EQ(lines.lines[0], badBlocks ? "Bad blocks recovery is not implemented." : lines.lines.back());
            EXPECT_EQ(lines.lines.back(), "Type of the filesystem is REFS 3.1.");
        }
    }
}

// A volume's session through the volume interface.
struct Session {
    Session(api::IMemoryManager* mm, api::IStringManager* sm, api::ITime* time, api::IDeviceRWBlock* dev) {
        const FsServices services{mm, sm, nullptr, nullptr, time};
        vol.InitFrom(mm, &services);
        api::IDeviceRWBlock* list[1] = {dev};
        uint64_t type = 0;
        status = vol.MountTypes(FS_TYPE_REFS3, list, 1, time, nullptr, &type, 0, nullptr);
    }
    ~Session() { vol.Unmount(); }
    void Write(const std::string& path, size_t bytes) {
        FileHandle* h = nullptr;
        ASSERT_EQ(vol.OpenFile(&h, api::ENC_UTF8, path.c_str(), FS_OPEN_CREATE), api::OK) << path;
        const Bytes body(bytes, uint8_t(path.size()));
        uint64_t done = 0;
        EXPECT_EQ(bytes ? vol.Write(&done, body.data(), body.size(), h) : api::OK, api::OK) << path;
        EXPECT_EQ(done, bytes);
        EXPECT_EQ(vol.CloseFile(h), api::OK);
    }
    uint64_t Allocated(const std::string& path) {
        FSObjectInfo info{};
        EXPECT_EQ(vol.GetObjectInfo(api::ENC_UTF8, path.c_str(), &info), api::OK) << path;
        return info.allocatedSize;
    }
    CVolume vol{};
    api::status_t status;
};

// A populated volume: the check's counters equal the tree made (files in
// both counters, directories below the root), its bytes the allocated
// sizes the volume reports for each of them, its free clusters the mount's
// and its used ones the bits of the volume bitmap.
TEST_F(RefsCheck, FiguresOfAPopulatedVolume) {
    for (const uint32_t cluster : {4096u, 65536u}) {
        SCOPED_TRACE(cluster);
        Disk disk(&mm);
        ASSERT_EQ(Format(&disk.dev, cluster), api::OK);
        const std::vector<std::string> dirs{"/a", "/a/b", "/a/b/c", "/d"};
        const std::vector<std::pair<std::string, size_t>> files{
            {"/top", 1}, {"/empty", 0}, {"/a/one", 5000}, {"/a/b/two", 70000}, {"/a/b/c/three", 300000},
            {"/d/four", 4096}, {"/d/five", 123457}};
        uint64_t allocated = 0;
        {
            Session s(&mm, &sm, &time, &disk.dev);
            ASSERT_EQ(s.status, api::OK);
            for (const std::string& d : dirs) ASSERT_EQ(s.vol.CreateDirectory(api::ENC_UTF8, d.c_str(), nullptr), api::OK);
            for (const auto& [path, bytes] : files) ASSERT_NO_FATAL_FAILURE(s.Write(path, bytes));
        }
        {
            Session s(&mm, &sm, &time, &disk.dev);
            ASSERT_EQ(s.status, api::OK);
            for (const std::string& d : dirs) allocated += s.Allocated(d);
            for (const auto& f : files) allocated += s.Allocated(f.first);
        }
        const Figures figures = MountedFigures(&mm, &disk.dev);
        EXPECT_EQ(figures.used, figures.total - figures.free);
        disk.dev.writes.clear();
        mainttest::RecordingSink sink;
        FsCheckResult r;
        std::memset(&r, 0xEE, sizeof(r));
        ASSERT_EQ(CheckRefs3(&mm, &disk.dev, &sm, &time, &sink, nullptr, nullptr, &r), api::OK);
        EXPECT_EQ(r.status, FS_CHECK_CLEAN);
        EXPECT_EQ(r.files, files.size());
        EXPECT_EQ(r.reserved2, files.size());
        EXPECT_EQ(r.directories, dirs.size());
        EXPECT_EQ(r.fileBytes, allocated);
        EXPECT_EQ(r.totalClusters, figures.total);
        EXPECT_EQ(r.freeClusters, figures.free);
        EXPECT_EQ(r.totalClusters - r.freeClusters, figures.used);
        EXPECT_EQ(r.clusterSize, cluster);
        EXPECT_TRUE(disk.dev.writes.empty());
    }
}

// Every node on the device by the table identity in its header, at each
// 4 KiB step.
std::map<std::pair<uint64_t, uint64_t>, std::vector<uint64_t>> NodesByTable(testsupport::ImageDevice* dev) {
    std::map<std::pair<uint64_t, uint64_t>, std::vector<uint64_t>> out;
    Bytes block(1 << 20);
    for (uint64_t at = 0; at < kVolumeBytes; at += block.size()) {
        uint64_t offset = at;
        EXPECT_EQ(dev->ReadBytes(&offset, block.data(), block.size(), 0), api::OK);
        for (size_t i = 0; i < block.size(); i += 4096) {
            RefsBlockHeader h{};
            if (!RefsReadBlockHeader(block.data() + i, REFS_HEADER_SIZE, &h) || h.signature != REFS_NODE_SIGNATURE)
                continue;
            out[{h.identity[0], h.identity[1]}].push_back(at + i);
        }
    }
    return out;
}

// The nodes of a subdirectory's table spoiled on the device (every copy of
// them): the check mounts, prints its version, and ends with the failing
// read's status and the running state, the figures it took before the walk
// kept; the device is not changed by it.
TEST_F(RefsCheck, ACorruptNodeInASubdirectoryEndsTheCheck) {
    for (const uint32_t cluster : {4096u, 65536u}) {
        SCOPED_TRACE(cluster);
        Disk disk(&mm);
        ASSERT_EQ(Format(&disk.dev, cluster), api::OK);
        {
            Session s(&mm, &sm, &time, &disk.dev);
            ASSERT_EQ(s.status, api::OK);
            ASSERT_EQ(s.vol.CreateDirectory(api::ENC_UTF8, "/a", nullptr), api::OK);
            ASSERT_NO_FATAL_FAILURE(s.Write("/a/x", 3000));
        }
        const auto before = NodesByTable(&disk.dev);
        {
            Session s(&mm, &sm, &time, &disk.dev);
            ASSERT_EQ(s.status, api::OK);
            ASSERT_EQ(s.vol.CreateDirectory(api::ENC_UTF8, "/sub", nullptr), api::OK);
            ASSERT_NO_FATAL_FAILURE(s.Write("/sub/file", 3000));
        }
        // The one table the second session made is the subdirectory's.
        std::vector<uint64_t> spoil;
        std::set<std::pair<uint64_t, uint64_t>> made;
        for (const auto& [identity, places] : NodesByTable(&disk.dev))
            if (!before.count(identity)) {
                made.insert(identity);
                spoil.insert(spoil.end(), places.begin(), places.end());
            }
        ASSERT_EQ(made.size(), 1u);
        FsCheckResult clean{};
        {
            mainttest::RecordingSink sink;
            ASSERT_EQ(CheckRefs3(&mm, &disk.dev, &sm, &time, &sink, nullptr, nullptr, &clean), api::OK);
            EXPECT_EQ(clean.files, 2u);
            EXPECT_EQ(clean.directories, 2u);
        }
        for (const uint64_t place : spoil) {
            uint8_t byte = 0;
            uint64_t at = place + REFS_HEADER_SIZE + 9;
            ASSERT_EQ(disk.dev.ReadBytes(&at, &byte, 1, 0), api::OK);
            byte ^= 0x5A;
            at = place + REFS_HEADER_SIZE + 9;
            ASSERT_EQ(disk.dev.WriteBytes(&at, &byte, 1, 0), api::OK);
        }
        // What the volume interface answers for the spoiled directory on a
        // read-only device: the status the check must end with.
        api::status_t listed = api::OK;
        {
            disk.dev.readOnly = true;
            Session s(&mm, &sm, &time, &disk.dev);
            ASSERT_EQ(s.status, api::OK);
            FSObjectInfo info{};
            FindHandle* f = nullptr;
            listed = s.vol.FindFirst(api::ENC_UTF8, "/sub/*", &info, &f, 0);
            EXPECT_EQ(f, nullptr);
            ASSERT_NE(listed, api::OK);
            // The other directory still reads.
            EXPECT_EQ(s.vol.GetObjectInfo(api::ENC_UTF8, "/a/x", &info), api::OK);
            EXPECT_EQ(info.dataSize, 3000u);
        }
        disk.dev.readOnly = false;
        disk.dev.writes.clear();
        const uint64_t sectors = disk.mem.GetSectorCount();
        mainttest::RecordingSink sink;
        FsCheckResult r;
        std::memset(&r, 0xEE, sizeof(r));
        const api::status_t st = CheckRefs3(&mm, &disk.dev, &sm, &time, &sink, nullptr, nullptr, &r);
        EXPECT_EQ(st, listed);
        EXPECT_EQ(r.status, FS_CHECK_STARTED);
        ASSERT_EQ(sink.lines.size(), 1u);
        EXPECT_EQ(sink.lines[0], "Type of the filesystem is REFS 3.1.");
        EXPECT_EQ(r.totalClusters, clean.totalClusters);
        EXPECT_EQ(r.freeClusters, clean.freeClusters);
        // The walk goes depth first in name order: /a and its file are
        // counted, then /sub, whose table fails before its file is met.
        EXPECT_EQ(r.directories, 2u);
        EXPECT_EQ(r.files, 1u);
        EXPECT_EQ(r.reserved2, r.files);
        EXPECT_TRUE(disk.dev.writes.empty());
        EXPECT_EQ(disk.mem.GetSectorCount(), sectors);
    }
}

// The count of clusters against the allocators: a formatted volume and one
// filled, partly emptied and remounted through the volume interface hold in
// use exactly what their checkpoint reaches, as many as the volume bitmap
// (code 10) sets; one cluster marked used by hand and reached by nothing is
// the one leak found, with the check's line and its minor-errors state; the
// device is never written.
TEST_F(RefsCheck, ClustersInUseAreThoseTheCheckpointReaches) {
    for (const uint32_t cluster : {4096u, 65536u}) {
        SCOPED_TRACE(cluster);
        Disk disk(&mm);
        ASSERT_EQ(Format(&disk.dev, cluster), api::OK);
        auto expectExact = [&](const char* what) {
            SCOPED_TRACE(what);
            const Figures figures = MountedFigures(&mm, &disk.dev);
            disk.dev.writes.clear();
            RefsClusterCount count;
            std::string runs;
            ASSERT_EQ(RefsCountClusters(
                          &mm, &sm, &time, &disk.dev, nullptr, &count,
                          [](void* c, uint32_t allocator, uint64_t first, uint64_t n) {
                              *static_cast<std::string*>(c) += " " + std::to_string(allocator) + ":" +
                                                                std::to_string(first) + "+" + std::to_string(n);
                          },
                          &runs),
                      api::OK);
            EXPECT_EQ(runs, "");
            EXPECT_EQ(count.clusters, figures.total);
            EXPECT_EQ(count.leaked, 0u) << "first " << count.firstLeaked;
            EXPECT_EQ(count.unheld, 0u) << "first " << count.firstUnheld;
            EXPECT_EQ(count.shared, 0u) << "first " << count.firstShared;
            EXPECT_EQ(count.incomplete, 0u);
            EXPECT_EQ(count.used, count.reached);
            // The global allocator's view holds the bands whole.
            EXPECT_LE(count.used, figures.used);
            EXPECT_TRUE(disk.dev.writes.empty());
        };
        ASSERT_NO_FATAL_FAILURE(expectExact("formatted"));
        {
            Session s(&mm, &sm, &time, &disk.dev);
            ASSERT_EQ(s.status, api::OK);
            for (const char* d : {"/a", "/a/b", "/c"}) ASSERT_EQ(s.vol.CreateDirectory(api::ENC_UTF8, d, nullptr), api::OK);
            for (const auto& [path, bytes] : std::vector<std::pair<std::string, size_t>>{
                     {"/top", 1}, {"/a/one", 5000}, {"/a/b/two", 300000}, {"/c/gone", 70000}, {"/c/kept", 9000}})
                ASSERT_NO_FATAL_FAILURE(s.Write(path, bytes));
            EXPECT_EQ(s.vol.DeleteFile(api::ENC_UTF8, "/c/gone"), api::OK);
        }
        ASSERT_NO_FATAL_FAILURE(expectExact("populated"));
        // One free cluster in the middle of the volume marked used by hand.
        uint64_t marked = 0;
        {
            auto* v = static_cast<CFileSystemRefs*>(CreateRefs3FileSystem(&mm, &sm, &time, nullptr));
            ASSERT_NE(v, nullptr);
            uint64_t flags = 0;
            ASSERT_EQ(v->Attach(&disk.dev), api::OK);
            ASSERT_EQ(v->ReInit(0, &flags), api::OK);
            CmsTrCtx* tr = v->Transaction();
            for (uint64_t c = v->ClusterCount() / 2; !marked && c < v->ClusterCount(); ++c) {
                bool used = true;
                ASSERT_EQ(v->GlobalAllocator()->IsAllocated(tr, {c, 1}, &used), api::OK);
                if (!used) marked = c;
            }
            ASSERT_NE(marked, 0u);
            ASSERT_EQ(v->GlobalAllocator()->ClaimExactRange(tr, {marked, 1}, true), api::OK);
            ASSERT_EQ(tr->Commit(), api::OK);
            ASSERT_EQ(v->Flush(0), api::OK);
            v->Destroy();
        }
        disk.dev.writes.clear();
        std::vector<std::pair<uint64_t, uint64_t>> runs;
        RefsClusterCount count;
        ASSERT_EQ(RefsCountClusters(
                      &mm, &sm, &time, &disk.dev, nullptr, &count,
                      [](void* c, uint32_t allocator, uint64_t first, uint64_t n) {
                          EXPECT_EQ(allocator, 0u);
                          static_cast<std::vector<std::pair<uint64_t, uint64_t>>*>(c)->emplace_back(first, n);
                      },
                      &runs),
                  api::OK);
        EXPECT_EQ(count.leaked, 1u);
        EXPECT_EQ(count.firstLeaked, marked);
        EXPECT_EQ(runs, (std::vector<std::pair<uint64_t, uint64_t>>{{marked, 1}}));
        EXPECT_EQ(count.unheld, 0u);
        EXPECT_EQ(count.used, count.reached + 1);
        mainttest::RecordingSink sink;
        FsCheckResult r{};
        ASSERT_EQ(CheckRefs3(&mm, &disk.dev, &sm, &time, &sink, nullptr, nullptr, &r), api::OK);
        EXPECT_EQ(r.status, FS_CHECK_MINOR);
        ASSERT_EQ(sink.lines.size(), 2u);
        EXPECT_EQ(sink.lines[1], "1 clusters are marked in use but reached by nothing (the first " +
                                     std::to_string(marked) + ").");
        EXPECT_TRUE(disk.dev.writes.empty());
    }
}

// A cluster held by hand and reached by nothing on a volume that also counts
// shared clusters: the walk does not follow those counts, so the count says
// so and a writable mount keeps the cluster held.
TEST_F(RefsCheck, AWritableMountKeepsClustersWhenTheWalkIsIncomplete) {
    Disk disk(&mm);
    ASSERT_EQ(Format(&disk.dev, 4096), api::OK);
    MarkAndExpectKept(&disk.dev, 2, [](CFileSystemRefs* v, CmsTrCtx* tr, uint64_t marked) {
        ASSERT_NE(v->RefCounts(), nullptr);
        ASSERT_EQ(v->RefCounts()->ChangeCounts(tr, {marked + 1, 1}, true, 1), api::OK);
    });
}

// A key of the kind an attribute row of another writer carries (a named
// stream, reparse data), its value naming the held run.
struct ForeignRow {
    explicit ForeignRow(uint64_t first, uint64_t count, uint16_t type = 0xB0) {
        api::PutLe64(key, 0x160);
        api::PutLe16(key + 8, type);
        api::PutLe64(value, first);
        api::PutLe64(value + 8, count);
    }
    CmsRow Row() const { return {sizeof(key), key, sizeof(value), value}; }
    uint8_t key[14] = {};
    uint8_t value[16] = {};
};

// A file of another writer may hold rows of kinds ours never makes (a named
// stream, reparse data); the clusters they name must survive the give-back.
TEST_F(RefsCheck, AWritableMountKeepsClustersNamedByAnAttributeRowOfAnotherKind) {
    Disk disk(&mm);
    ASSERT_EQ(Format(&disk.dev, 4096), api::OK);
    {
        Session s(&mm, &sm, &time, &disk.dev);
        ASSERT_EQ(s.status, api::OK);
        ASSERT_EQ(s.vol.CreateDirectory(api::ENC_UTF8, "/sub", nullptr), api::OK);
        ASSERT_NO_FATAL_FAILURE(s.Write("/sub/named", 3 * 4096 + 5));
    }
    MarkAndExpectKept(&disk.dev, 3, [](CFileSystemRefs* v, CmsTrCtx* tr, uint64_t marked) {
        ASSERT_EQ(v->OpenObjects(), api::OK);
        ASSERT_NE(v->GetRoot(), nullptr);
        CDir* sub = nullptr;
        ASSERT_EQ(v->GetRoot()->OpenDir(api::ENC_UTF8, "sub", 3, &sub), api::OK);
        CFile* f = nullptr;
        ASSERT_EQ(sub->OpenFile(api::ENC_UTF8, "named", 5, &f), api::OK);
        CRefsNode* node = static_cast<CFileRefs*>(f)->Node();
        ASSERT_NE(node, nullptr);
        ASSERT_NE(node->AttributeTable(), nullptr);
        ASSERT_EQ(RefsInsertPlain(node->AttributeTable(), tr, ForeignRow(marked, 3).Row(), 0x5A), api::OK);
        ASSERT_EQ(tr->Commit(), api::OK);
        ASSERT_EQ(f->Flush(1), api::OK);
        ASSERT_EQ(v->GetRoot()->CloseDir(sub), api::OK);
    });
}

// A directory holding no file is read whole too: a row of another kind in
// its attribute table, or a row its listing passes over in its own table
// (an entry of a kind ours never makes), may name live clusters.
TEST_F(RefsCheck, AWritableMountKeepsClustersNamedByRowsOfAnEmptyDirectory) {
    struct Case {
        const char* what;
        bool directoryTable;
        uint16_t type;
    };
    for (const Case& c : {Case{"attribute row", false, 0xB0}, Case{"name row of another kind", true, REFS_ROW_NAME},
                          Case{"row of another type", true, 0x40}}) {
        SCOPED_TRACE(c.what);
        Disk disk(&mm);
        ASSERT_EQ(Format(&disk.dev, 4096), api::OK);
        {
            Session s(&mm, &sm, &time, &disk.dev);
            ASSERT_EQ(s.status, api::OK);
            ASSERT_EQ(s.vol.CreateDirectory(api::ENC_UTF8, "/empty", nullptr), api::OK);
            ASSERT_NO_FATAL_FAILURE(s.Write("/top", 5000));
        }
        MarkAndExpectKept(&disk.dev, 2, [&c](CFileSystemRefs* v, CmsTrCtx* tr, uint64_t marked) {
            ASSERT_EQ(v->OpenObjects(), api::OK);
            CDir* dir = nullptr;
            ASSERT_EQ(v->GetRoot()->OpenDir(api::ENC_UTF8, "empty", 5, &dir), api::OK);
            CRefsNode* node = static_cast<CDirRefs*>(dir)->Node();
            ASSERT_NE(node, nullptr);
            if (c.directoryTable) {
                // Type, then kind 3 for a name row, then a name.
                uint8_t key[8] = {};
                api::PutLe16(key, c.type);
                api::PutLe16(key + 2, 3);
                api::PutLe16(key + 4, 'x');
                api::PutLe16(key + 6, 'y');
                uint8_t value[16] = {};
                api::PutLe64(value, marked);
                api::PutLe64(value + 8, 2);
                ASSERT_NE(node->DirectoryTable(), nullptr);
                ASSERT_EQ(RefsInsertPlain(node->DirectoryTable(), tr, {sizeof(key), key, sizeof(value), value}, 0x5A),
                          api::OK);
            } else {
                ASSERT_NE(node->AttributeTable(), nullptr);
                ASSERT_EQ(RefsInsertPlain(node->AttributeTable(), tr, ForeignRow(marked, 2, c.type).Row(), 0x5A),
                          api::OK);
            }
            ASSERT_EQ(tr->Commit(), api::OK);
            ASSERT_EQ(v->GetRoot()->CloseDir(dir), api::OK);
        });
    }
}

// A directory whose link row in its parent was lost still names its table
// in the object table: its file's data is live, the count reaches it
// through the table's id, and a writable mount keeps it.
TEST_F(RefsCheck, AWritableMountKeepsTheFilesOfADirectoryWhoseLinkIsLost) {
    Disk disk(&mm);
    ASSERT_EQ(Format(&disk.dev, 4096), api::OK);
    {
        Session s(&mm, &sm, &time, &disk.dev);
        ASSERT_EQ(s.status, api::OK);
        ASSERT_EQ(s.vol.CreateDirectory(api::ENC_UTF8, "/sub", nullptr), api::OK);
        ASSERT_NO_FATAL_FAILURE(s.Write("/sub/file", 300000));
        ASSERT_NO_FATAL_FAILURE(s.Write("/top", 5000));
    }
    std::vector<RefsRange> runs;
    {
        CFileSystemRefs* v = nullptr;
        ASSERT_NO_FATAL_FAILURE(OpenWritable(&disk.dev, &v));
        ASSERT_EQ(v->OpenObjects(), api::OK);
        CDir* sub = nullptr;
        ASSERT_EQ(v->GetRoot()->OpenDir(api::ENC_UTF8, "sub", 3, &sub), api::OK);
        CFile* f = nullptr;
        ASSERT_EQ(sub->OpenFile(api::ENC_UTF8, "file", 4, &f), api::OK);
        ASSERT_NO_FATAL_FAILURE(FileRuns(f, v->ClusterShift(), &runs));
        ASSERT_EQ(sub->CloseFile(f), api::OK);
        ASSERT_EQ(v->GetRoot()->CloseDir(sub), api::OK);
        CRefsNode* root = static_cast<CDirRefs*>(v->GetRoot())->Node();
        ASSERT_NE(root->DirectoryTable(), nullptr);
        ASSERT_NO_FATAL_FAILURE(DeleteRowNamed(root->DirectoryTable(), v->Transaction(), "sub"));
        ASSERT_EQ(v->Transaction()->Commit(), api::OK);
        ASSERT_EQ(v->Flush(0), api::OK);
        v->Destroy();
    }
    RefsClusterCount count;
    ASSERT_EQ(RefsCountClusters(&mm, &sm, &time, &disk.dev, nullptr, &count), api::OK);
    // Walked by its id: its file's runs are reached, not held for nothing;
    // what else went with the lost link row is not known.
    EXPECT_NE(count.incomplete, 0u);
    EXPECT_EQ(count.leaked, 0u) << "first " << count.firstLeaked;
    EXPECT_EQ(count.unheld, 0u) << "first " << count.firstUnheld;
    EXPECT_EQ(count.shared, 0u);
    ASSERT_NO_FATAL_FAILURE(ExpectHeldAfterMount(&disk.dev, runs));
}

void RefsCheck::LoseTheRoot(testsupport::ImageDevice* d, bool metadataToo, std::vector<RefsRange>* runs) {
    {
        Session s(&mm, &sm, &time, d);
        ASSERT_EQ(s.status, api::OK);
        ASSERT_EQ(s.vol.CreateDirectory(api::ENC_UTF8, "/sub", nullptr), api::OK);
        ASSERT_NO_FATAL_FAILURE(s.Write("/sub/file", 300000));
        ASSERT_NO_FATAL_FAILURE(s.Write("/top", 70000));
    }
    CFileSystemRefs* v = nullptr;
    ASSERT_NO_FATAL_FAILURE(OpenWritable(d, &v));
    ASSERT_EQ(v->OpenObjects(), api::OK);
    CFile* f = nullptr;
    ASSERT_EQ(v->GetRoot()->OpenFile(api::ENC_UTF8, "top", 3, &f), api::OK);
    ASSERT_NO_FATAL_FAILURE(FileRuns(f, v->ClusterShift(), runs));
    ASSERT_EQ(v->GetRoot()->CloseFile(f), api::OK);
    CDir* sub = nullptr;
    ASSERT_EQ(v->GetRoot()->OpenDir(api::ENC_UTF8, "sub", 3, &sub), api::OK);
    ASSERT_EQ(sub->OpenFile(api::ENC_UTF8, "file", 4, &f), api::OK);
    ASSERT_NO_FATAL_FAILURE(FileRuns(f, v->ClusterShift(), runs));
    ASSERT_EQ(sub->CloseFile(f), api::OK);
    ASSERT_EQ(v->GetRoot()->CloseDir(sub), api::OK);
    ASSERT_EQ(v->Flush(0), api::OK);
    v->Destroy();
    ASSERT_NO_FATAL_FAILURE(OpenWritable(d, &v));
    CmsTable* objects = v->Objects()->Table();
    uint8_t key[16];
    api::PutLe64(key, 0);
    for (const uint64_t id : {REFS_ROOT_DIRECTORY_ID, REFS_METADATA_DIRECTORY_ID}) {
        if (id == REFS_METADATA_DIRECTORY_ID && !metadataToo) continue;
        api::PutLe64(key + 8, id);
        ASSERT_EQ(RefsDeletePlain(objects, v->Transaction(), {sizeof(key), key, 0, nullptr}), api::OK);
    }
    // A volume mounted read-write before no longer carries the new-volume
    // flag.
    CmsBPlusTable* info = nullptr;
    ASSERT_EQ(v->OpenDirectoryTable(v->Transaction(), REFS_VOLUME_INFO_ID, false, &info), api::OK);
    CRefsVolumeInfo record(&mm);
    const api::status_t cleared = record.SetVolumeInfoFlags(v->Transaction(), info, REFS_VOLFLAG_NEW, false);
    info->Release();
    ASSERT_EQ(cleared, api::OK);
    ASSERT_EQ(v->Transaction()->Commit(), api::OK);
    ASSERT_EQ(v->Flush(0), api::OK);
    v->Destroy();
}

// The root's row in the object table lost: a writable mount is refused as
// damaged (it never makes a new root over the old one), and every
// directory the object table still names (and the files in them) stays
// held, also when the volume's own directory's row went with the root's. A
// formatted volume, whose object table names only the volume's own tables,
// is walked whole without a root.
TEST_F(RefsCheck, AWritableMountKeepsEverythingWhenTheRootRowIsLost) {
    for (const bool metadataLostToo : {false, true}) {
        SCOPED_TRACE(metadataLostToo);
        Disk disk(&mm);
        ASSERT_EQ(Format(&disk.dev, 4096), api::OK);
        {
            RefsClusterCount count;
            ASSERT_EQ(RefsCountClusters(&mm, &sm, &time, &disk.dev, nullptr, &count), api::OK);
            EXPECT_EQ(count.incomplete, 0u);
        }
        std::vector<RefsRange> runs;
        ASSERT_NO_FATAL_FAILURE(LoseTheRoot(&disk.dev, metadataLostToo, &runs));
        RefsClusterCount count;
        ASSERT_EQ(RefsCountClusters(&mm, &sm, &time, &disk.dev, nullptr, &count), api::OK);
        EXPECT_NE(count.incomplete, 0u);
        ASSERT_NO_FATAL_FAILURE(ExpectHeldAfterMount(&disk.dev, runs, REFS_DISK_CORRUPT));
    }
}

// After the root row is lost, no writable mount makes a new, empty root
// (which would leave the old subdirectory reached only by its id and the
// files of the old root by nothing): every writable mount is refused, every
// later count stays incomplete and the files stay held.
TEST_F(RefsCheck, TheFilesOfALostRootStayHeldThroughLaterMounts) {
    Disk disk(&mm);
    ASSERT_EQ(Format(&disk.dev, 4096), api::OK);
    std::vector<RefsRange> runs;
    ASSERT_NO_FATAL_FAILURE(LoseTheRoot(&disk.dev, false, &runs));
    for (int mount = 0; mount < 2; ++mount) {
        SCOPED_TRACE(mount);
        RefsClusterCount count;
        ASSERT_EQ(RefsCountClusters(&mm, &sm, &time, &disk.dev, nullptr, &count), api::OK);
        EXPECT_NE(count.incomplete, 0u);
        ASSERT_NO_FATAL_FAILURE(ExpectHeldAfterMount(&disk.dev, runs, REFS_DISK_CORRUPT));
    }
}

// A node failing its checksum in a table the walk reads node by node only
// (the volume's empty auxiliary key table, which the mount never reads): the
// count answers the mismatch, and a writable mount goes on and gives back
// nothing, not even a cluster held for nothing.
TEST_F(RefsCheck, ANodeFailingItsChecksumKeepsEverything) {
    Disk disk(&mm);
    ASSERT_EQ(Format(&disk.dev, 4096), api::OK);
    uint64_t marked = 0;
    {
        CFileSystemRefs* v = nullptr;
        ASSERT_NO_FATAL_FAILURE(OpenWritable(&disk.dev, &v));
        CmsTrCtx* tr = v->Transaction();
        ASSERT_NO_FATAL_FAILURE(FreeClusterPastTheMiddle(v, tr, &marked));
        ASSERT_NO_FATAL_FAILURE(HoldByHand(v, tr, marked, 1));
        ASSERT_EQ(tr->Commit(), api::OK);
        ASSERT_EQ(v->Flush(0), api::OK);
        v->Destroy();
    }
    constexpr uint64_t kAuxKeyTable = 13;
    std::vector<uint64_t> places;
    for (const auto& [identity, at] : NodesByTable(&disk.dev))
        if (identity.first == 0 && identity.second == kAuxKeyTable) places = at;
    ASSERT_FALSE(places.empty());
    for (const uint64_t place : places) {
        uint8_t byte = 0;
        uint64_t at = place + REFS_HEADER_SIZE + 9;
        ASSERT_EQ(disk.dev.ReadBytes(&at, &byte, 1, 0), api::OK);
        byte ^= 0x5A;
        at = place + REFS_HEADER_SIZE + 9;
        ASSERT_EQ(disk.dev.WriteBytes(&at, &byte, 1, 0), api::OK);
    }
    RefsClusterCount count;
    EXPECT_EQ(RefsCountClusters(&mm, &sm, &time, &disk.dev, nullptr, &count), api::ERR_INCONSISTENT);
    ASSERT_NO_FATAL_FAILURE(ExpectHeldAfterMount(&disk.dev, {{marked, 1}}));
}

// Row 0x540 names where another writer keeps a copy of the volume record:
// those clusters are in use wherever they lie, and a writable mount keeps
// them held.
TEST_F(RefsCheck, TheRecordCopyRowNamesClustersInUse) {
    Disk disk(&mm);
    ASSERT_EQ(Format(&disk.dev, 4096), api::OK);
    {
        Session s(&mm, &sm, &time, &disk.dev);
        ASSERT_EQ(s.status, api::OK);
        ASSERT_NO_FATAL_FAILURE(s.Write("/top", 5000));
    }
    uint64_t physical = 0;
    {
        CFileSystemRefs* v = nullptr;
        ASSERT_NO_FATAL_FAILURE(OpenWritable(&disk.dev, &v));
        CmsTrCtx* tr = v->Transaction();
        ASSERT_NE(v->Containers(), nullptr);
        // The row names a virtual place: one whose disk cluster is free.
        uint64_t place = 0;
        for (uint64_t c = v->ClusterCount() / 2; !place && c < v->ClusterCount(); ++c) {
            const uint64_t addresses[4] = {c, 0, 0, 0};
            uint64_t disk[4] = {};
            if (v->Containers()->TranslateNodeAddresses(tr, addresses, disk) || disk[0] >= v->ClusterCount()) continue;
            bool used = true;
            ASSERT_EQ(v->GlobalAllocator()->IsAllocated(tr, {disk[0], 1}, &used), api::OK);
            if (!used) place = c, physical = disk[0];
        }
        ASSERT_NE(place, 0u);
        ASSERT_NO_FATAL_FAILURE(HoldByHand(v, tr, physical, 1));
        CmsBPlusTable* info = nullptr;
        ASSERT_EQ(v->OpenDirectoryTable(tr, REFS_VOLUME_INFO_ID, false, &info), api::OK);
        uint8_t key[8], value[16];
        api::PutLe64(key, REFS_VOLINFO_COPY);
        api::PutLe64(value, place);
        api::PutLe64(value + 8, 1);
        EXPECT_EQ(RefsReplacePlain(info, tr, {sizeof(key), key, sizeof(value), value}), api::OK);
        info->Release();
        ASSERT_EQ(tr->Commit(), api::OK);
        ASSERT_EQ(v->Flush(0), api::OK);
        v->Destroy();
    }
    RefsClusterCount count;
    ASSERT_EQ(RefsCountClusters(&mm, &sm, &time, &disk.dev, nullptr, &count), api::OK);
    EXPECT_EQ(count.leaked, 0u) << "first " << count.firstLeaked;
    EXPECT_EQ(count.unheld, 0u) << "first " << count.firstUnheld;
    EXPECT_EQ(count.incomplete, 0u);
    EXPECT_EQ(count.used, count.reached);
    ASSERT_NO_FATAL_FAILURE(ExpectHeldAfterMount(&disk.dev, {{physical, 1}}));
}

// A cluster of the second allocator's band held there for nothing is that
// allocator's leak: the count hands it out as such, and a writable mount
// gives it back to the second allocator (the global one keeps the band).
TEST_F(RefsCheck, AWritableMountGivesBackTheSecondAllocatorsLeaks) {
    Disk disk(&mm);
    ASSERT_EQ(Format(&disk.dev, 4096), api::OK);
    uint64_t marked = 0;
    auto isHeld = [&](bool* held) {
        CFileSystemRefs* v = nullptr;
        ASSERT_NO_FATAL_FAILURE(OpenWritable(&disk.dev, &v));
        CmsAllocatorBase* second = nullptr;
        ASSERT_EQ(v->OpenSecondAllocator(&second), api::OK);
        ASSERT_NE(second, nullptr);
        EXPECT_EQ(second->IsAllocated(v->Transaction(), {marked, 1}, held), api::OK);
        (void)v->Transaction()->End();
        second->Release();
        v->Destroy();
    };
    {
        CFileSystemRefs* v = nullptr;
        ASSERT_NO_FATAL_FAILURE(OpenWritable(&disk.dev, &v));
        CmsTrCtx* tr = v->Transaction();
        CmsBPlusTable* table = v->AllocatorTable(1);
        ASSERT_NE(table, nullptr);
        // The middle of the band's first row.
        CmsRow row{};
        CmsNodeRef ref{};
        ASSERT_EQ(table->FindAt(tr, {0, nullptr, 0, nullptr}, REFS_FIND_FIRST, &row, &ref, nullptr), api::OK);
        Bytes value(row.value, row.value + row.valueLength);
        tr->ReleaseNodeRef(&ref);
        (void)tr->End();
        RefsRegionView view{};
        ASSERT_EQ(RefsParseRegionRow(value.data(), uint32_t(value.size()), &view), api::OK);
        ASSERT_GT(view.clusters, 2u);
        marked = view.first + view.clusters / 2;
        CmsAllocatorBase* second = nullptr;
        ASSERT_EQ(v->OpenSecondAllocator(&second), api::OK);
        ASSERT_NE(second, nullptr);
        bool used = true;
        EXPECT_EQ(second->IsAllocated(tr, {marked, 1}, &used), api::OK);
        EXPECT_FALSE(used);
        EXPECT_EQ(second->ClaimExactRange(tr, {marked, 1}, true), api::OK);
        EXPECT_EQ(second->SaveHeader(tr), api::OK);
        EXPECT_EQ(tr->Commit(), api::OK);
        second->Release();
        ASSERT_EQ(v->Flush(0), api::OK);
        v->Destroy();
    }
    std::vector<std::pair<uint32_t, uint64_t>> runs;
    RefsClusterCount count;
    ASSERT_EQ(RefsCountClusters(
                  &mm, &sm, &time, &disk.dev, nullptr, &count,
                  [](void* c, uint32_t allocator, uint64_t first, uint64_t) {
                      static_cast<std::vector<std::pair<uint32_t, uint64_t>>*>(c)->emplace_back(allocator, first);
                  },
                  &runs),
              api::OK);
    EXPECT_EQ(count.leaked, 1u);
    EXPECT_EQ(count.incomplete, 0u);
    EXPECT_EQ(runs, (std::vector<std::pair<uint32_t, uint64_t>>{{1u, marked}}));
    ASSERT_NO_FATAL_FAILURE(MountWritableOnce(&disk.dev));
    bool held = true;
    ASSERT_NO_FATAL_FAILURE(isHeld(&held));
    EXPECT_FALSE(held);
    ASSERT_EQ(RefsCountClusters(&mm, &sm, &time, &disk.dev, nullptr, &count), api::OK);
    EXPECT_EQ(count.leaked, 0u) << "first " << count.firstLeaked;
    EXPECT_EQ(count.unheld, 0u) << "first " << count.firstUnheld;
}

} // namespace

namespace {

// The name of a directory table's name row, as UTF-8 (ASCII names only).
std::string RowName(const CmsRow& row) {
    std::string name;
    for (uint32_t i = 4; i + 1 < row.keyLength; i += 2) name += char(api::GetLe16(row.key + i));
    return name;
}

} // namespace

// A directory table of several leaves, damaged in its first leaf through
// the table itself so that every checksum stays valid and only the order
// of the keys is wrong: two neighbouring rows swapped, or the leaf's last
// name raised past the separator that leads to the leaf. The count finds
// the node, keeps everything (incomplete), and the check prints the line
// and does not answer clean; the device is not changed by it.
TEST_F(RefsCheck, RowsOutOfKeyOrderAreFound) {
    for (const bool swap : {true, false}) {
        SCOPED_TRACE(swap ? "two rows swapped" : "a row past its separator");
        Disk disk(&mm);
        ASSERT_EQ(Format(&disk.dev, 4096), api::OK);
        // Names near the longest fill a leaf with few rows.
        constexpr int kFiles = 40;
        const std::string stem(200, 'n');
        {
            Session s(&mm, &sm, &time, &disk.dev);
            ASSERT_EQ(s.status, api::OK);
            ASSERT_EQ(s.vol.CreateDirectory(api::ENC_UTF8, "/sub", nullptr), api::OK);
            for (int i = 0; i < kFiles; ++i) {
                char number[8];
                std::snprintf(number, sizeof(number), "%03d", i);
                ASSERT_NO_FATAL_FAILURE(s.Write("/sub/f" + std::string(number) + stem, 0));
            }
        }
        {
            RefsClusterCount count;
            ASSERT_EQ(RefsCountClusters(&mm, &sm, &time, &disk.dev, nullptr, &count), api::OK);
            EXPECT_EQ(count.order.nodes, 0u);
            EXPECT_EQ(count.incomplete, 0u);
        }
        {
            CFileSystemRefs* v = nullptr;
            ASSERT_NO_FATAL_FAILURE(OpenWritable(&disk.dev, &v));
            ASSERT_EQ(v->OpenObjects(), api::OK);
            CDir* sub = nullptr;
            ASSERT_EQ(v->GetRoot()->OpenDir(api::ENC_UTF8, "sub", 3, &sub), api::OK);
            CmsBPlusTable* table = static_cast<CDirRefs*>(sub)->Node()->DirectoryTable();
            ASSERT_NE(table, nullptr);
            CmsTrCtx* tr = v->Transaction();
            // Every node copied for this change: what is edited below is
            // written back, checksums and all.
            ASSERT_EQ(table->Touch(tr), api::OK);
            // The leaf of the first name row (id rows sort before them).
            CmsRow row{};
            CmsNodeRef ref{};
            Bytes key;
            api::status_t st = table->FindAt(tr, {0, nullptr, 0, nullptr}, REFS_FIND_FIRST, &row, &ref, nullptr);
            while (!st && !(row.keyLength > 4 && api::GetLe16(row.key) == REFS_ROW_NAME)) {
                key.assign(row.key, row.key + row.keyLength);
                tr->ReleaseNodeRef(&ref);
                st = table->GetNextFrom(tr, {uint32_t(key.size()), key.data(), 0, nullptr}, REFS_STEP_FORWARD, &row,
                                        &ref, nullptr);
            }
            ASSERT_EQ(st, api::OK);
            ASSERT_NE(ref.node, nullptr);
            CmsNodeView view{};
            ASSERT_EQ(RefsParseNode(ref.node->data, v->Io()->nodeBytes, &view), api::OK);
            ASSERT_EQ(view.level, 0u);
            // The leaf's name rows by index.
            std::vector<uint32_t> names;
            for (uint32_t i = 0; i < view.count; ++i) {
                CmsNodeRow r{};
                ASSERT_EQ(RefsNodeRowAt(view, i, false, &r), api::OK);
                if (r.view.keyLength > 4 && api::GetLe16(r.view.key) == REFS_ROW_NAME) names.push_back(i);
            }
            ASSERT_GE(names.size(), 2u);
            ASSERT_LT(names.size(), size_t{kFiles}) << "one leaf holds every name";
            uint8_t* entries = ref.node->data + view.header + view.keyIndex;
            if (swap) {
                const uint32_t a = names[0], b = names[1];
                uint8_t held[4];
                std::memcpy(held, entries + 4 * a, 4);
                std::memcpy(entries + 4 * a, entries + 4 * b, 4);
                std::memcpy(entries + 4 * b, held, 4);
            } else {
                CmsNodeRow last{};
                ASSERT_EQ(RefsNodeRowAt(view, names.back(), false, &last), api::OK);
                ASSERT_EQ(RowName(last.view)[0], 'f');
                api::PutLe16(const_cast<uint8_t*>(last.view.key) + 4, 'z');
            }
            tr->ReleaseNodeRef(&ref);
            ASSERT_EQ(tr->Commit(), api::OK);
            ASSERT_EQ(v->GetRoot()->CloseDir(sub), api::OK);
            ASSERT_EQ(v->Flush(0), api::OK);
            v->Destroy();
        }
        disk.dev.writes.clear();
        RefsClusterCount count;
        const api::status_t counted = RefsCountClusters(&mm, &sm, &time, &disk.dev, nullptr, &count);
        EXPECT_EQ(count.order.nodes, 1u);
        EXPECT_NE(count.order.firstNode, 0u);
        if (!counted) {
            EXPECT_NE(count.incomplete, 0u);
        }
        mainttest::RecordingSink sink;
        FsCheckResult r{};
        const api::status_t checked = CheckRefs3(&mm, &disk.dev, &sm, &time, &sink, nullptr, nullptr, &r);
        EXPECT_TRUE(checked != api::OK || r.status == FS_CHECK_ERRORS) << checked << " " << r.status;
        const std::string line = "1 table nodes hold rows out of key order (the first at cluster " +
                                 std::to_string(count.order.firstNode) + ").";
        EXPECT_NE(std::find(sink.lines.begin(), sink.lines.end(), line), sink.lines.end());
        EXPECT_TRUE(disk.dev.writes.empty());
    }
}

// A name row "." in a directory (a real directory never stores one) holding
// a file's data: the tree walk passes such names over, so what the row
// holds is reached by nothing. The count must not take it as followed (a
// writable mount would give the file's clusters back); the check reports
// it as an error.
TEST_F(RefsCheck, ADotNameRowIsDamageAndKeepsWhatItHolds) {
    for (const char* dot : {".", ".."}) {
        SCOPED_TRACE(dot);
        Disk disk(&mm);
        ASSERT_EQ(Format(&disk.dev, 4096), api::OK);
        {
            Session s(&mm, &sm, &time, &disk.dev);
            ASSERT_EQ(s.status, api::OK);
            ASSERT_EQ(s.vol.CreateDirectory(api::ENC_UTF8, "/sub", nullptr), api::OK);
            ASSERT_NO_FATAL_FAILURE(s.Write("/sub/x", 5 * 4096));
        }
        std::vector<RefsRange> runs;
        uint64_t directoryId = 0;
        {
            CFileSystemRefs* v = nullptr;
            ASSERT_NO_FATAL_FAILURE(OpenWritable(&disk.dev, &v));
            ASSERT_EQ(v->OpenObjects(), api::OK);
            CDir* sub = nullptr;
            ASSERT_EQ(v->GetRoot()->OpenDir(api::ENC_UTF8, "sub", 3, &sub), api::OK);
            CFile* f = nullptr;
            ASSERT_EQ(sub->OpenFile(api::ENC_UTF8, "x", 1, &f), api::OK);
            ASSERT_NO_FATAL_FAILURE(FileRuns(f, v->ClusterShift(), &runs));
            ASSERT_EQ(sub->CloseFile(f), api::OK);
            const CRefsNode* node = static_cast<CDirRefs*>(sub)->Node();
            directoryId = node->DirectoryId();
            CmsBPlusTable* table = node->DirectoryTable();
            CmsTrCtx* tr = v->Transaction();
            // The row of "x" taken under the name given.
            CmsRow row{};
            CmsNodeRef ref{};
            Bytes key, value;
            api::status_t st = table->FindAt(tr, {0, nullptr, 0, nullptr}, REFS_FIND_FIRST, &row, &ref, nullptr);
            while (!st) {
                key.assign(row.key, row.key + row.keyLength);
                const bool found = row.keyLength > 4 && api::GetLe16(row.key) == REFS_ROW_NAME && RowName(row) == "x";
                if (found) value.assign(row.value, row.value + row.valueLength);
                tr->ReleaseNodeRef(&ref);
                if (found) break;
                st = table->GetNextFrom(tr, {uint32_t(key.size()), key.data(), 0, nullptr}, REFS_STEP_FORWARD, &row,
                                        &ref, nullptr);
            }
            tr->ReleaseNodeRef(&ref);
            ASSERT_FALSE(value.empty());
            ASSERT_EQ(RefsDeletePlain(table, tr, {uint32_t(key.size()), key.data(), 0, nullptr}), api::OK);
            key.resize(4);
            for (const char* c = dot; *c; ++c) key.insert(key.end(), {uint8_t(*c), 0});
            ASSERT_EQ(RefsInsertPlain(table, tr, {uint32_t(key.size()), key.data(), uint32_t(value.size()), value.data()},
                                      0x5A),
                      api::OK);
            ASSERT_EQ(tr->Commit(), api::OK);
            ASSERT_EQ(v->GetRoot()->CloseDir(sub), api::OK);
            ASSERT_EQ(v->Flush(0), api::OK);
            v->Destroy();
        }
        RefsClusterCount count;
        ASSERT_EQ(RefsCountClusters(&mm, &sm, &time, &disk.dev, nullptr, &count), api::OK);
        EXPECT_EQ(count.dotNames, 1u);
        EXPECT_EQ(count.firstDotDirectory, directoryId);
        EXPECT_NE(count.incomplete, 0u);
        disk.dev.writes.clear();
        mainttest::RecordingSink sink;
        FsCheckResult r{};
        ASSERT_EQ(CheckRefs3(&mm, &disk.dev, &sm, &time, &sink, nullptr, nullptr, &r), api::OK);
        EXPECT_EQ(r.status, FS_CHECK_ERRORS);
        const std::string line = "1 directory entries are named \".\" or \"..\" (the first in directory " +
                                 std::to_string(directoryId) + ").";
        EXPECT_NE(std::find(sink.lines.begin(), sink.lines.end(), line), sink.lines.end());
        EXPECT_TRUE(disk.dev.writes.empty());
        ASSERT_NO_FATAL_FAILURE(ExpectHeldAfterMount(&disk.dev, runs));
    }
}

// A file whose extent rows reach past its allocated size (the sizes in its
// stream's header cut to half by hand, every row kept): the clusters the
// rows past it hold are in use. The count reaches them, and a writable
// mount keeps them held. (The count walked the file's map, which stops at
// the allocated size: they read as held for nothing and the mount gave
// them back while the rows still named them.)
TEST_F(RefsCheck, ExtentRowsPastTheAllocatedSizeKeepTheirClusters) {
    constexpr uint64_t kCluster = 4096, kClusters = 8;
    Disk disk(&mm);
    ASSERT_EQ(Format(&disk.dev, uint32_t(kCluster)), api::OK);
    {
        Session s(&mm, &sm, &time, &disk.dev);
        ASSERT_EQ(s.status, api::OK);
        ASSERT_EQ(s.vol.CreateDirectory(api::ENC_UTF8, "/sub", nullptr), api::OK);
        // Its second half written after another file took the clusters
        // next to its first: two extent rows.
        ASSERT_NO_FATAL_FAILURE(s.Write("/sub/file", kClusters / 2 * kCluster));
        ASSERT_NO_FATAL_FAILURE(s.Write("/sub/other", kCluster));
        FileHandle* h = nullptr;
        ASSERT_EQ(s.vol.OpenFile(&h, api::ENC_UTF8, "/sub/file", 0), api::OK);
        h->position = kClusters / 2 * kCluster;
        const Bytes body(kClusters / 2 * kCluster, 7);
        uint64_t done = 0;
        EXPECT_EQ(s.vol.Write(&done, body.data(), body.size(), h), api::OK);
        EXPECT_EQ(s.vol.CloseFile(h), api::OK);
        ASSERT_EQ(s.Allocated("/sub/file"), kClusters * kCluster);
    }
    std::vector<RefsRange> runs;
    {
        CFileSystemRefs* v = nullptr;
        ASSERT_NO_FATAL_FAILURE(OpenWritable(&disk.dev, &v));
        ASSERT_EQ(v->OpenObjects(), api::OK);
        CDir* sub = nullptr;
        ASSERT_EQ(v->GetRoot()->OpenDir(api::ENC_UTF8, "sub", 3, &sub), api::OK);
        CFile* f = nullptr;
        ASSERT_EQ(sub->OpenFile(api::ENC_UTF8, "file", 4, &f), api::OK);
        ASSERT_NO_FATAL_FAILURE(FileRuns(f, v->ClusterShift(), &runs));
        ASSERT_GE(runs.size(), 2u) << "one extent row holds the whole file";
        CmsStream* stream = static_cast<CFileRefs*>(f)->Node()->DataStream();
        ASSERT_NE(stream, nullptr);
        CmsTrCtx* tr = v->Transaction();
        const uint64_t half = kClusters / 2 * kCluster;
        uint8_t sizes[32];
        api::PutLe64(sizes, half);
        api::PutLe64(sizes + 8, half);
        api::PutLe64(sizes + 16, half);
        api::PutLe64(sizes + 24, stream->allocationCounter);
        ASSERT_EQ(stream->Table()->WriteRootData(tr, sizes, sizeof(sizes), REFS_STREAM_SIZES_AT), api::OK);
        ASSERT_EQ(tr->Commit(), api::OK);
        ASSERT_EQ(sub->CloseFile(f), api::OK);
        ASSERT_EQ(v->GetRoot()->CloseDir(sub), api::OK);
        ASSERT_EQ(v->Flush(0), api::OK);
        v->Destroy();
    }
    disk.dev.readOnly = true;
    {
        // The file as a reader sees it now: half its rows past its size.
        Session s(&mm, &sm, &time, &disk.dev);
        ASSERT_EQ(s.status, api::OK);
        EXPECT_EQ(s.Allocated("/sub/file"), kClusters / 2 * kCluster);
    }
    disk.dev.readOnly = false;
    RefsClusterCount count;
    ASSERT_EQ(RefsCountClusters(&mm, &sm, &time, &disk.dev, nullptr, &count), api::OK);
    EXPECT_EQ(count.leaked, 0u) << "first " << count.firstLeaked;
    EXPECT_EQ(count.unheld, 0u) << "first " << count.firstUnheld;
    EXPECT_EQ(count.shared, 0u) << "first " << count.firstShared;
    ASSERT_NO_FATAL_FAILURE(ExpectHeldAfterMount(&disk.dev, runs));
}
