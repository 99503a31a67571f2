// ReFS v3 volumes used through the library's volume interface: a formatted
// volume mounted read-write gets its root directory; directories and files
// made, written, renamed and deleted (one while open) read back equal to a
// model after a remount, and the data clusters freed come back.
#include <fcntl.h>
#include <unistd.h>
#include <algorithm>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>
#include <gtest/gtest.h>
#include "api/byteorder.h"
#include "core/log.h"
#include "core/memmgr.h"
#include "core/strings.h"
#include "core/timemgr.h"
#include "fslib/maintenance.h"
#include "fslib/refscheck.h"
#include "fslib/refs3format.h"
#include "fslib/refsbplus.h"
#include "fslib/refscontainer.h"
#include "fslib/refsfileobj.h"
#include "fslib/refsfsnode.h"
#include "fslib/refsglobal.h"
#include "fslib/refsrefcount.h"
#include "fslib/refsstream.h"
#include "fslib/refstiermap.h"
#include "fslib/refsvolume.h"
#include "fslib/volume.h"
#include "imagedevice.h"
#include "maint_test_util.h"
#include "rawdisk.h"
#include "sanitized.h"
#include "scratch.h"
#include "unix_test_doubles.h"
#include "zerodevice.h"

namespace {

using namespace VORN;
using Bytes = std::vector<uint8_t>;
constexpr uint64_t kVolumeBytes = 1ull << 30;
constexpr uint8_t kUtf8 = uint8_t(api::ENC_UTF8);

Bytes Pattern(size_t n, uint8_t seed) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = uint8_t(seed + i * 13 + (i >> 11));
    return b;
}

class RefsRoundTrip : public ::testing::TestWithParam<uint32_t> {
protected:
    void SetUp() override { Format(); }
    // A fresh volume on a fresh device.
    void Format() {
        dev.reset();
        mem = std::make_unique<CRWBlockMemFsDump>(&mm, &zero);
        dev = std::make_unique<testsupport::ImageDevice>(mem.get());
        RefsFormatOptions options{};
        options.serial = 0x1234;
        options.serialLength = 8;
        ASSERT_EQ(FormatRefs3(&mm, dev.get(), &sm, &time, nullptr, nullptr, 0, GetParam(), api::ENC_UTF16, nullptr, 0,
                              &options),
                  api::OK);
    }
    void TearDown() override {
        dev.reset();
        mem.reset();
        api::MemoryStats st{};
        ASSERT_EQ(mm.GetStats(&st), api::OK);
        EXPECT_EQ(st.currentBytes, 0u);
    }

    struct Mounted {
        explicit Mounted(RefsRoundTrip* t, api::IMemoryManager* memory = nullptr, api::ILog* log = nullptr) {
            if (!memory) memory = &t->mm;
            const FsServices services{memory, &t->sm, log, nullptr, &t->time};
            vol.InitFrom(memory, &services);
            api::IDeviceRWBlock* list[1] = {t->dev.get()};
            uint64_t type = 0;
            status = vol.MountTypes(FS_TYPE_REFS3, list, 1, &t->time, nullptr, &type, 0, nullptr);
        }
        ~Mounted() { vol.Unmount(); }
        uint64_t Free() {
            uint64_t free = 0, total = 0;
            EXPECT_EQ(vol.GetVolumeInfo(&free, &total, nullptr, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, nullptr),
                      api::OK);
            return free;
        }
        CVolume vol{};
        api::status_t status;
    };

    // The free space a fresh mount of the device answers (0 when it fails).
    uint64_t FreeNow() {
        Mounted m(this);
        EXPECT_EQ(m.status, api::OK);
        return m.status == api::OK ? m.Free() : 0;
    }

    static void Write(CVolume& vol, const std::string& path, const Bytes& body) {
        FileHandle* h = nullptr;
        ASSERT_EQ(vol.OpenFile(&h, kUtf8, path.c_str(), FS_OPEN_CREATE), api::OK) << path;
        if (!body.empty()) {
            uint64_t done = 0;
            EXPECT_EQ(vol.Write(&done, body.data(), body.size(), h), api::OK) << path;
            EXPECT_EQ(done, body.size());
        }
        EXPECT_EQ(vol.CloseFile(h), api::OK);
    }
    static Bytes Read(CVolume& vol, const std::string& path) {
        FileHandle* h = nullptr;
        EXPECT_EQ(vol.OpenFile(&h, kUtf8, path.c_str(), 0), api::OK) << path;
        if (!h) return {};
        Bytes out;
        Bytes chunk(70000);
        for (;;) {
            uint64_t done = 0;
            EXPECT_EQ(vol.Read(&done, chunk.data(), chunk.size(), h), api::OK);
            out.insert(out.end(), chunk.begin(), chunk.begin() + done);
            if (done < chunk.size()) break;
        }
        EXPECT_EQ(vol.CloseFile(h), api::OK);
        return out;
    }
    // Every entry below path, by its path, with the files' contents; a
    // directory's value is "<dir>".
    static void Walk(CVolume& vol, const std::string& path, std::map<std::string, Bytes>* out) {
        FSObjectInfo info{};
        FindHandle* f = nullptr;
        std::vector<std::pair<std::string, bool>> found;
        api::status_t st = vol.FindFirst(kUtf8, (path + "/*").c_str(), &info, &f, 0);
        while (st == api::OK) {
            // ASCII names: each unit one character, whatever the encoding.
            std::string name;
            for (uint16_t i = 0; i < info.longNameLength; ++i)
                name.push_back(info.longNameEncoding == api::ENC_UTF8 ? char(info.LongNameBytes()[i])
                                                                      : char(info.longName[i]));
            if (name != "." && name != "..") found.emplace_back(name, (info.attributes & FS_ATTR_DIRECTORY) != 0);
            st = vol.FindNext(f, &info);
        }
        EXPECT_EQ(st, api::ERR_NOFILEEXISTS) << path;
        if (f) {
            EXPECT_EQ(vol.FindClose(&f), api::OK);
        }
        for (const auto& [name, dir] : found) {
            const std::string p = path + "/" + name;
            if (dir) {
                (*out)[p] = Bytes{'<', 'd', 'i', 'r', '>'};
                Walk(vol, p, out);
            } else {
                (*out)[p] = Read(vol, p);
            }
        }
    }

    // The image as it stands: every range written since the format, each
    // byte once however often it was written (ranges that meet joined).
    using Image = std::vector<std::pair<uint64_t, Bytes>>;
    void TakeImage(Image* image) {
        std::map<uint64_t, uint64_t> ranges;   // start: end
        for (const auto& [offset, length] : dev->writes) {
            uint64_t start = offset, end = offset + length;
            auto it = ranges.upper_bound(start);
            if (it != ranges.begin() && std::prev(it)->second >= start) --it;
            while (it != ranges.end() && it->first <= end) {
                start = std::min(start, it->first);
                end = std::max(end, it->second);
                it = ranges.erase(it);
            }
            ranges.emplace(start, end);
        }
        for (const auto& [start, end] : ranges) {
            Bytes b(end - start);
            uint64_t at = start;
            ASSERT_EQ(dev->ReadBytes(&at, b.data(), b.size(), 0), api::OK);
            image->emplace_back(start, std::move(b));
        }
    }
    // A fresh device holding just that image, for the next cut.
    void Restore(const Image& image) {
        dev.reset();
        mem = std::make_unique<CRWBlockMemFsDump>(&mm, &zero);
        for (const auto& [offset, b] : image) {
            uint64_t at = offset;
            ASSERT_EQ(mem->WriteBytes(&at, b.data(), b.size(), 0), api::OK);
        }
        dev = std::make_unique<testsupport::ImageDevice>(mem.get());
    }

    // No cluster leaked or in use unheld on the device (mounted by nobody).
    void ExpectNoClusterAstray() {
        RefsClusterCount count;
        ASSERT_EQ(RefsCountClusters(&mm, &sm, &time, dev.get(), nullptr, &count), api::OK);
        EXPECT_EQ(count.leaked, 0u) << "first " << count.firstLeaked;
        EXPECT_EQ(count.unheld, 0u) << "first " << count.firstUnheld;
    }
    // Two files, /d/a and /d/b, holding body: the pair the append workloads grow.
    void MakePair(const Bytes& body) {
        Mounted m(this);
        ASSERT_EQ(m.status, api::OK);
        ASSERT_EQ(m.vol.CreateDirectory(kUtf8, "/d", nullptr), api::OK);
        Write(m.vol, "/d/a", body);
        Write(m.vol, "/d/b", body);
    }
    // Appends body to each of the pair (their runs alternate, so every append
    // adds a run and moves nodes); true when every step answered OK.
    static bool AppendToPair(CVolume& vol, const Bytes& body) {
        bool ok = true;
        for (const char* path : {"/d/a", "/d/b"}) {
            FileHandle* h = nullptr;
            if (vol.OpenFile(&h, kUtf8, path, 0) != api::OK || !h) {
                ok = false;
                continue;
            }
            uint64_t end = 0, written = 0;
            ok &= vol.Seek(h, &end, FS_SEEK_END) == api::OK &&
                  vol.Write(&written, body.data(), body.size(), h) == api::OK;
            ok &= vol.CloseFile(h) == api::OK;
        }
        return ok;
    }

    // Where a clone's clusters are counted: nowhere (then they are simply
    // claimed twice), by the address the rows name, or by the disk address.
    enum class CountAt { nowhere, rows, disk };
    // A clone another writer made: /d/b's rows name /d/a's second and third
    // clusters, each counted once more where `at` says; /d/b is two clusters
    // long (or `to`, made the same way). The counted and the named addresses
    // go to the arrays.
    static void CloneTail(CVolume& vol, uint64_t cluster, CountAt at, uint64_t counted[2], uint64_t named[2],
                          const char* to = "/d/b") {
        auto* fs = static_cast<CFileSystemRefs*>(vol.GetFileSystem());
        FileHandle *a = nullptr, *b = nullptr;
        ASSERT_EQ(vol.OpenFile(&a, kUtf8, "/d/a", 0), api::OK);
        ASSERT_EQ(vol.OpenFile(&b, kUtf8, to, 0), api::OK);
        struct Clone {
            CFileSystemRefs* fs;
            CRefsNode *a, *b;
            uint64_t cluster;
            CountAt at;
            uint64_t* counted;
            uint64_t* named;
        } clone{fs, static_cast<CFileRefs*>(a->file)->Node(), static_cast<CFileRefs*>(b->file)->Node(), cluster, at,
                counted, named};
        EXPECT_EQ(fs->RunOperation(
                      [](void* c, CmsTrCtx* tr) -> api::status_t {
                          const auto* x = static_cast<Clone*>(c);
                          for (uint64_t i = 0; i < 2; ++i) {
                              RefsExtentInfo e{};
                              if (api::status_t st = x->a->DataStream()->LookupExtent(tr, i + 1, false, &e)) return st;
                              if (api::status_t st = x->b->DataStream()->InsertExtentRows(tr, {i, 1}, e.start, 0, true,
                                                                                         false, false, nullptr))
                                  return st;
                              RefsRange disk{e.start, 1};
                              if (x->at == CountAt::disk && x->fs->Containers())
                                  if (api::status_t st = x->fs->Containers()->GetRangeRecord(tr, {e.start, 1}, &disk))
                                      return st;
                              x->named[i] = e.start;
                              x->counted[i] = disk.start;
                              if (x->at == CountAt::nowhere) continue;
                              if (api::status_t st = x->fs->RefCounts()->ChangeCounts(tr, {disk.start, 1}, true, 1))
                                  return st;
                          }
                          // Over rows that are there: nothing is allocated.
                          const uint64_t size = 2 * x->cluster;
                          return x->b->SetDataSize(tr, size, &size);
                      },
                      &clone),
                  api::OK);
        EXPECT_EQ(vol.CloseFile(a), api::OK);
        EXPECT_EQ(vol.CloseFile(b), api::OK);
    }

    // The counts of the clusters at two addresses; a cluster without a row
    // answers all ones.
    static void CountsAt(CFileSystemRefs* fs, const uint64_t at[2], uint16_t out[2]) {
        struct Body {
            CFileSystemRefs* fs;
            const uint64_t* at;
            uint16_t* out;
        } b{fs, at, out};
        ASSERT_EQ(fs->RunOperation(
                      [](void* c, CmsTrCtx* tr) -> api::status_t {
                          const auto* b = static_cast<Body*>(c);
                          for (int i = 0; i < 2; ++i) {
                              RefsCountRun run{};
                              bool found = false;
                              if (api::status_t st = b->fs->RefCounts()->GetCount(tr, {b->at[i], 1}, &run, &found))
                                  return st;
                              b->out[i] = found ? run.count : 0xFFFF;
                          }
                          return api::OK;
                      },
                      &b),
                  api::OK);
    }

    // The volume's checker over the device (mounted by nobody): clean, with
    // these counts of files and directories below the root.
    void ExpectChecked(uint64_t files, uint64_t directories) {
        mainttest::RecordingSink sink;
        FsCheckResult r{};
        ASSERT_EQ(CheckRefs3(&mm, dev.get(), &sm, &time, &sink, nullptr, nullptr, &r), api::OK);
        EXPECT_EQ(r.status, FS_CHECK_CLEAN);
        EXPECT_EQ(r.files, files);
        EXPECT_EQ(r.directories, directories);
    }

    core::TMemMgr mm{nullptr, 0};
    core::StringManager sm{&mm, nullptr};
    // The system clock, moved on by the test where times must differ.
    struct SteppedTime final : core::TimeManager {
        uint64_t ahead = 0;   // 100 ns units
        uint64_t GetTime() override { return core::TimeManager::GetTime() + ahead; }
    } time;
    testsupport::ZeroDevice zero{kVolumeBytes};
    std::unique_ptr<CRWBlockMemFsDump> mem;
    std::unique_ptr<testsupport::ImageDevice> dev;
};

INSTANTIATE_TEST_SUITE_P(Clusters, RefsRoundTrip, ::testing::Values(4096u, 65536u),
                         [](const auto& info) { return info.param == 4096 ? "K4" : "K64"; });

TEST_P(RefsRoundTrip, FormatMountWorkloadRemountEqualsTheModel) {
    std::map<std::string, Bytes> model;
    const Bytes dirMark{'<', 'd', 'i', 'r', '>'};
    uint64_t freeWithRoot = 0;
    // The first writable mount makes the root. Its session still counts
    // the object table's row reserve as taken, so the figure to keep is
    // that of the next, plain mount.
    for (int session = 0; session < 2; ++session) {
        Mounted m(this);
        ASSERT_EQ(m.status, api::OK);
        freeWithRoot = m.Free();
        std::map<std::string, Bytes> found;
        Walk(m.vol, "", &found);
        EXPECT_TRUE(found.empty());
    }
    {
        Mounted m(this);
        ASSERT_EQ(m.status, api::OK);
        EXPECT_EQ(m.Free(), freeWithRoot);
        for (const char* d : {"/a", "/a/b", "/c"}) {
            ASSERT_EQ(m.vol.CreateDirectory(kUtf8, d, nullptr), api::OK) << d;
            model[d] = dirMark;
        }
        uint8_t seed = 1;
        for (const std::string p : {"/top.bin", "/a/one.txt", "/a/b/deep.dat", "/c/empty", "/c/big.bin"}) {
            const size_t size = p == "/c/empty" ? 0 : p == "/c/big.bin" ? 300000 : 5000 + 777 * seed;
            model[p] = Pattern(size, seed++);
            Write(m.vol, p, model[p]);
        }
        // Renames within a directory and across, of open objects and of
        // closed ones, and deletions.
        FileHandle* held = nullptr;
        ASSERT_EQ(m.vol.OpenFile(&held, kUtf8, "/a/one.txt", 0), api::OK);
        ASSERT_EQ(m.vol.Rename(kUtf8, "/a/one.txt", "/a/uno.txt"), api::OK);
        EXPECT_EQ(m.vol.CloseFile(held), api::OK);
        model["/a/uno.txt"] = model["/a/one.txt"];
        model.erase("/a/one.txt");
        ASSERT_EQ(m.vol.Rename(kUtf8, "/top.bin", "/c/moved.bin"), api::OK);
        model["/c/moved.bin"] = model["/top.bin"];
        model.erase("/top.bin");
        // A closed file across and back under another name, and a closed
        // directory with its subtree across directories.
        ASSERT_EQ(m.vol.Rename(kUtf8, "/c/empty", "/a/b/void"), api::OK);
        ASSERT_EQ(m.vol.Rename(kUtf8, "/a/b/void", "/c/nothing"), api::OK);
        model["/c/nothing"] = model["/c/empty"];
        model.erase("/c/empty");
        ASSERT_EQ(m.vol.Rename(kUtf8, "/a/b", "/c/b2"), api::OK);
        for (const std::string p : {"/a/b", "/a/b/deep.dat"}) {
            model["/c/b2" + p.substr(4)] = model[p];
            model.erase(p);
        }
        // Into its own subtree: refused, nothing changed.
        EXPECT_EQ(m.vol.Rename(kUtf8, "/c", "/c/b2/c"), api::ERR_INVALIDARG);
        ASSERT_EQ(m.vol.DeleteFile(kUtf8, "/c/big.bin"), api::OK);
        model.erase("/c/big.bin");
        std::map<std::string, Bytes> found;
        Walk(m.vol, "", &found);
        EXPECT_EQ(found, model);
    }
    uint64_t freePopulated = 0, dataClusters = 0;
    for (const auto& [path, body] : model)
        if (body != dirMark) dataClusters += (body.size() + GetParam() - 1) / GetParam();
    {
        Mounted m(this);
        ASSERT_EQ(m.status, api::OK);
        freePopulated = m.Free();
        EXPECT_LE(freePopulated, freeWithRoot - dataClusters);
        std::map<std::string, Bytes> found;
        Walk(m.vol, "", &found);
        EXPECT_EQ(found, model);
        // Everything taken away again: the files' data comes back.
        for (const char* p : {"/a/uno.txt", "/c/b2/deep.dat", "/c/nothing", "/c/moved.bin"})
            EXPECT_EQ(m.vol.DeleteFile(kUtf8, p), api::OK) << p;
        for (const char* p : {"/c/b2", "/a", "/c"}) EXPECT_EQ(m.vol.DeleteDirectory(kUtf8, p), api::OK) << p;
    }
    {
        Mounted m(this);
        ASSERT_EQ(m.status, api::OK);
        std::map<std::string, Bytes> found;
        Walk(m.vol, "", &found);
        EXPECT_TRUE(found.empty());
        // Data clusters, held while checkpoints still named them, are free
        // again after the close, and so are the nodes of the files' and
        // directories' tables: the volume is back to its root alone.
        EXPECT_GE(m.Free(), freePopulated + dataClusters);
        EXPECT_EQ(m.Free(), freeWithRoot);
    }
    ExpectChecked(0, 0);
}

// A directory creation that runs out of memory at any of its allocations
// rolls back: the directory is not there and the free space is what it was
// before (the object table's row reserve the creation took comes back);
// the creation then succeeds, and after a remount the tree holds it alone.
TEST_P(RefsRoundTrip, RolledBackCreationGivesItsSpaceBack) {
    {
        // The first mount makes the root directory.
        Mounted m(this);
        ASSERT_EQ(m.status, api::OK);
    }
    unixtest::FailingMemory memory;
    {
        Mounted m(this, &memory);
        ASSERT_EQ(m.status, api::OK);
        const uint64_t before = m.Free();
        uint32_t refused = 0;
        bool made = false;
        for (uint64_t k = 1; k < 400 && !made; ++k) {
            SCOPED_TRACE(k);
            memory.failFrom = memory.allocations + k;
            const api::status_t st = m.vol.CreateDirectory(kUtf8, "/second", nullptr);
            memory.failFrom = 0;
            if (st == api::OK) {
                made = true;
                break;
            }
            ++refused;
            EXPECT_EQ(m.Free(), before);
            std::map<std::string, Bytes> found;
            Walk(m.vol, "", &found);
            EXPECT_TRUE(found.empty());
        }
        EXPECT_TRUE(made);
        EXPECT_GT(refused, 2u);
        ASSERT_EQ(m.vol.CreateDirectory(kUtf8, "/first", nullptr), api::OK);
    }
    EXPECT_EQ(memory.live, 0);
    {
        Mounted m(this);
        ASSERT_EQ(m.status, api::OK);
        std::map<std::string, Bytes> found;
        Walk(m.vol, "", &found);
        const Bytes dirMark{'<', 'd', 'i', 'r', '>'};
        EXPECT_EQ(found, (std::map<std::string, Bytes>{{"/first", dirMark}, {"/second", dirMark}}));
    }
    // The checker finds the volume clean with the two directories.
    FsCheckOptions options{};
    FsCheckResult r{};
    mainttest::RecordingSink sink;
    ASSERT_EQ(CheckRefs3(&mm, dev.get(), &sm, &time, &sink, nullptr, &options, &r), api::OK);
    EXPECT_EQ(r.status, FS_CHECK_CLEAN);
    EXPECT_EQ(r.directories, 2u);
}

// Data clusters freed before the last flush go back at the start of the
// next one. When that flush fails and rolls back, its give-backs are undone
// and the runs must stay held for a later flush (a run dropped from the list
// before its give-back committed stayed used and reached by nothing). The
// file has two runs, so a failure also falls between their give-backs.
TEST_P(RefsRoundTrip, FreedDataStaysHeldThroughAFlushRolledBack) {
    {
        Mounted m(this);
        ASSERT_EQ(m.status, api::OK);
    }
    unixtest::FailingMemory memory;
    const Bytes head = Pattern(200000, 1), tail = Pattern(150000, 2), other = Pattern(5000, 3);
    {
        Mounted m(this, &memory);
        ASSERT_EQ(m.status, api::OK);
        uint32_t failed = 0;
        bool flushed = false;
        for (uint64_t k = 1; k < 3000 && !flushed; ++k) {
            SCOPED_TRACE(k);
            Write(m.vol, "/f", head);
            Write(m.vol, "/g", other);
            // Appended after /g's clusters: /f's second run.
            FileHandle* h = nullptr;
            ASSERT_EQ(m.vol.OpenFile(&h, kUtf8, "/f", 0), api::OK);
            const uint64_t end = head.size();
            ASSERT_EQ(m.vol.Seek(h, &end, FS_SEEK_SET), api::OK);
            uint64_t done = 0;
            ASSERT_EQ(m.vol.Write(&done, tail.data(), tail.size(), h), api::OK);
            ASSERT_EQ(m.vol.CloseFile(h), api::OK);
            ASSERT_EQ(m.vol.DeleteFile(kUtf8, "/g"), api::OK);
            ASSERT_EQ(m.vol.DeleteFile(kUtf8, "/f"), api::OK);
            // /f's runs are ready now: this flush gives them back, or fails.
            memory.failAt = memory.allocations + k;
            const api::status_t st = m.vol.GetFileSystem()->Flush(1);
            flushed = memory.allocations < memory.failAt;
            memory.failAt = 0;
            if (flushed) {
                ASSERT_EQ(st, api::OK);
            } else {
                ++failed;
            }
            ASSERT_EQ(m.vol.GetFileSystem()->Flush(1), api::OK);
            ASSERT_EQ(m.vol.GetFileSystem()->Flush(1), api::OK);
        }
        EXPECT_TRUE(flushed);
        EXPECT_GT(failed, 2u);
    }
    EXPECT_EQ(memory.live, 0);
    ASSERT_NO_FATAL_FAILURE(ExpectNoClusterAstray());
}

// A deleted file's clusters are trimmed on the device when they go back to
// the allocator (with the flush after the delete's own, whose checkpoints
// stopped naming them), each once, as are the node places the flushes moved
// away; what was trimmed is nobody's:
// overwritten after the session, the volume still counts and checks clean
// and the kept file reads whole. A device without discard is asked once.
TEST_P(RefsRoundTrip, FreedDataIsTrimmedWhenItGoesBack) {
    const size_t cluster = GetParam();
    const Bytes keep = Pattern(3 * cluster + 100, 11), gone = Pattern(9 * cluster, 12);
    for (const bool accept : {true, false}) {
        SCOPED_TRACE(accept);
        ASSERT_NO_FATAL_FAILURE(Format());
        dev->acceptDiscards = accept;
        std::set<uint64_t> trimmed;
        {
            Mounted m(this);
            ASSERT_EQ(m.status, api::OK);
            auto* fs = m.vol.GetFileSystem();
            Write(m.vol, "/keep", keep);
            ASSERT_EQ(fs->Flush(1), api::OK);
            // The second file takes the first one's clusters again.
            for (const char* path : {"/gone", "/gone2"}) {
                SCOPED_TRACE(path);
                Write(m.vol, path, gone);
                ASSERT_EQ(fs->Flush(1), api::OK);
                FSObjectInfo info{};
                ASSERT_EQ(m.vol.GetObjectInfo(kUtf8, path, &info), api::OK);
                std::set<uint64_t> data;
                FileHandle* h = nullptr;
                ASSERT_EQ(m.vol.OpenFile(&h, kUtf8, path, 0), api::OK);
                for (uint64_t c = 0; c < info.allocatedSize / cluster; ++c) {
                    const uint64_t offset = c * cluster, length = cluster;
                    FsMapInfo map{};
                    EXPECT_EQ(h->file->GetMap(&offset, &length, 0, &map), api::OK);
                    data.insert(uint64_t(map.deviceOffset) / cluster);
                }
                EXPECT_EQ(m.vol.CloseFile(h), api::OK);
                const size_t before = dev->discards.size();
                ASSERT_EQ(m.vol.DeleteFile(kUtf8, path), api::OK);
                ASSERT_EQ(fs->Flush(1), api::OK);
                std::set<uint64_t> round;
                for (size_t i = before; i < dev->discards.size(); ++i) {
                    const auto [offset, length] = dev->discards[i];
                    EXPECT_EQ(offset % cluster, 0u);
                    EXPECT_EQ(length % cluster, 0u);
                    for (uint64_t c = offset / cluster; c < (offset + length) / cluster; ++c) {
                        EXPECT_TRUE(round.insert(c).second) << "trimmed twice: " << c;
                        trimmed.insert(c);
                    }
                }
                // The file's clusters, and the node places the flushes moved away.
                if (accept) {
                    EXPECT_TRUE(std::includes(round.begin(), round.end(), data.begin(), data.end()));
                    EXPECT_GT(round.size(), data.size());
                } else {
                    EXPECT_TRUE(round.empty());
                }
            }
        }
        if (!accept) {
            EXPECT_EQ(dev->refusedDiscards, 1u);
            EXPECT_TRUE(dev->discards.empty());
            continue;
        }
        EXPECT_EQ(dev->refusedDiscards, 0u);
        // What a real device may leave there.
        const Bytes junk(cluster, 0x5A);
        for (const uint64_t c : trimmed) {
            uint64_t at = c * cluster;
            ASSERT_EQ(mem->WriteBytes(&at, junk.data(), junk.size(), 0), api::OK);
        }
        ASSERT_NO_FATAL_FAILURE(ExpectNoClusterAstray());
        ASSERT_NO_FATAL_FAILURE(ExpectChecked(1, 0));
        Mounted m(this);
        ASSERT_EQ(m.status, api::OK);
        EXPECT_EQ(Read(m.vol, "/keep"), keep);
    }
}

// Node places a flush moves away are trimmed once neither checkpoint on disk
// names them, as freed data is: rounds that only make directories trim
// though no data was freed. Every trimmed cluster then reads as junk (what
// a device may leave there): the volume still counts no cluster astray,
// checks clean and reads back, from the newest checkpoint and, with that
// one damaged, from the other.
TEST_P(RefsRoundTrip, NodePlacesAreTrimmedOnceNoCheckpointNamesThem) {
    const size_t cluster = GetParam();
    const Bytes keep = Pattern(3 * cluster + 100, 41);
    dev->acceptDiscards = true;
    {
        Mounted m(this);
        ASSERT_EQ(m.status, api::OK);
        auto* fs = m.vol.GetFileSystem();
        ASSERT_EQ(m.vol.CreateDirectory(kUtf8, "/d", nullptr), api::OK);
        Write(m.vol, "/d/keep", keep);
        ASSERT_EQ(fs->Flush(1), api::OK);
        ASSERT_EQ(fs->Flush(1), api::OK);
        const size_t before = dev->discards.size();
        for (int i = 0; i < 4; ++i) {
            ASSERT_EQ(m.vol.CreateDirectory(kUtf8, ("/d/s" + std::to_string(i)).c_str(), nullptr), api::OK);
            ASSERT_EQ(fs->Flush(1), api::OK);
        }
        EXPECT_GT(dev->discards.size(), before) << "no node place was trimmed";
    }
    std::set<uint64_t> trimmed;
    for (const auto& [offset, length] : dev->discards) {
        EXPECT_EQ(offset % cluster, 0u);
        EXPECT_EQ(length % cluster, 0u);
        for (uint64_t c = offset / cluster; c < (offset + length) / cluster; ++c) trimmed.insert(c);
    }
    const Bytes junk(cluster, 0x5A);
    for (const uint64_t c : trimmed) {
        uint64_t at = c * cluster;
        ASSERT_EQ(mem->WriteBytes(&at, junk.data(), junk.size(), 0), api::OK);
    }
    ASSERT_NO_FATAL_FAILURE(ExpectNoClusterAstray());
    ASSERT_NO_FATAL_FAILURE(ExpectChecked(1, 5));
    RefsCheckpointSlot newest{};
    {
        dev->readOnly = true;
        Mounted m(this);
        ASSERT_EQ(m.status, api::OK);
        EXPECT_EQ(Read(m.vol, "/d/keep"), keep);
        auto* fs = static_cast<CFileSystemRefs*>(m.vol.GetFileSystem());
        newest = fs->Slot(fs->NextSlot() ^ 1);
    }
    const Bytes zero(size_t(newest.clusters) * cluster, 0);
    uint64_t at = newest.cluster * cluster;
    ASSERT_EQ(mem->WriteBytes(&at, zero.data(), zero.size(), 0), api::OK);
    Mounted m(this);   // read-only still
    ASSERT_EQ(m.status, api::OK);
    EXPECT_EQ(Read(m.vol, "/d/keep"), keep);
    FSObjectInfo info{};
    EXPECT_EQ(m.vol.GetObjectInfo(kUtf8, "/d/s2", &info), api::OK);
}

// Clusters another file shares carry a count (another writer's clones):
// when one of the files sharing them is deleted they are never trimmed,
// while the clusters of a file of its own are.
TEST_P(RefsRoundTrip, SharedClustersAreNeverTrimmed) {
    const uint64_t cluster = GetParam();
    dev->acceptDiscards = true;
    Mounted m(this);
    ASSERT_EQ(m.status, api::OK);
    auto* fs = static_cast<CFileSystemRefs*>(m.vol.GetFileSystem());
    const auto clustersOf = [&](const char* path) {
        std::set<uint64_t> out;
        FileHandle* h = nullptr;
        EXPECT_EQ(m.vol.OpenFile(&h, kUtf8, path, 0), api::OK) << path;
        if (!h) return out;
        for (uint64_t c = 0; c < 3; ++c) {
            const uint64_t offset = c * cluster, length = cluster;
            FsMapInfo map{};
            EXPECT_EQ(h->file->GetMap(&offset, &length, 0, &map), api::OK);
            EXPECT_GE(map.deviceOffset, 0);
            out.insert(uint64_t(map.deviceOffset) / cluster);
        }
        EXPECT_EQ(m.vol.CloseFile(h), api::OK);
        return out;
    };
    Write(m.vol, "/shared", Pattern(3 * cluster, 21));
    Write(m.vol, "/own", Pattern(3 * cluster, 22));
    const std::set<uint64_t> shared = clustersOf("/shared"), own = clustersOf("/own");
    ASSERT_EQ(shared.size(), 3u);
    ASSERT_EQ(own.size(), 3u);
    struct Body {
        CFileSystemRefs* fs;
        const std::set<uint64_t>* clusters;
    } body{fs, &shared};
    ASSERT_EQ(fs->RunOperation(
                  [](void* c, CmsTrCtx* tr) -> api::status_t {
                      const auto* b = static_cast<Body*>(c);
                      for (const uint64_t x : *b->clusters)
                          if (api::status_t st = b->fs->RefCounts()->ChangeCounts(tr, {x, 1}, true, 1)) return st;
                      return api::OK;
                  },
                  &body),
              api::OK);
    for (const char* path : {"/shared", "/own"}) ASSERT_EQ(m.vol.DeleteFile(kUtf8, path), api::OK);
    // Each operation flushed; two more flushes give both files' runs back.
    ASSERT_EQ(fs->Flush(1), api::OK);
    ASSERT_EQ(fs->Flush(1), api::OK);
    std::set<uint64_t> trimmed;
    for (const auto& [offset, length] : dev->discards)
        for (uint64_t c = offset / cluster; c < (offset + length) / cluster; ++c) trimmed.insert(c);
    for (const uint64_t c : shared) EXPECT_EQ(trimmed.count(c), 0u) << "shared cluster trimmed: " << c;
    for (const uint64_t c : own) EXPECT_EQ(trimmed.count(c), 1u) << "own cluster kept: " << c;
}

// Clones another writer made: /b's rows name /a's last two clusters, which
// carry a count of one, keyed by the address the rows name or by the disk
// address. Deleting /a, or cutting it below them, leaves them to /b: held,
// the count dropped (its row gone) - a count only at the disk address is
// left as found, and the clusters stay held even once /b goes, since that
// count may be another cluster's. Clusters counted by the rows' address
// are free once /b goes too.
TEST_P(RefsRoundTrip, SharedClustersStayWithTheFileLeft) {
    const uint64_t cluster = GetParam();
    struct Case {
        const char* name;
        bool byDisk, truncate;
    };
    const Case cases[] = {{"delete", false, false},
                          {"truncate", false, true},
                          {"delete, counted at the disk address", true, false},
                          {"truncate, counted at the disk address", true, true}};
    const Bytes body = Pattern(3 * cluster, 31);
    const Bytes tail(body.begin() + cluster, body.end());
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        if (&k != cases) {
            ASSERT_NO_FATAL_FAILURE(Format());
        }
        // The files go in a directory of their own (made by the first
        // mount); the free space to come back to is the next mount's.
        uint64_t freeAtStart = 0;
        for (int session = 0; session < 2; ++session) {
            Mounted m(this);
            ASSERT_EQ(m.status, api::OK);
            if (session == 0) {
                ASSERT_EQ(m.vol.CreateDirectory(kUtf8, "/d", nullptr), api::OK);
            }
            freeAtStart = m.Free();
        }
        // The counted addresses, and the rows' addresses of the clusters.
        uint64_t counted[2] = {}, named[2] = {};
        const auto countsOf = [&](CFileSystemRefs* fs, uint16_t* out) { CountsAt(fs, counted, out); };
        {
            Mounted m(this);
            ASSERT_EQ(m.status, api::OK);
            auto* fs = static_cast<CFileSystemRefs*>(m.vol.GetFileSystem());
            Write(m.vol, "/d/a", body);
            Write(m.vol, "/d/b", {});
            ASSERT_NO_FATAL_FAILURE(CloneTail(m.vol, cluster, k.byDisk ? CountAt::disk : CountAt::rows, counted, named));
            ASSERT_NE(counted[0], counted[1]);
            if (k.byDisk) {
                ASSERT_NE(counted[0], named[0]) << "the disk address is the rows' address";
            }
            EXPECT_EQ(Read(m.vol, "/d/b"), tail);
            {
                // Written in place, the clusters would change under /d/a:
                // refused, both files as they were.
                FileHandle* h = nullptr;
                ASSERT_EQ(m.vol.OpenFile(&h, kUtf8, "/d/b", 0), api::OK);
                const Bytes other = Pattern(100, 7);
                uint64_t at = cluster + 10, done = 0;
                ASSERT_EQ(m.vol.Seek(h, &at, FS_SEEK_SET), api::OK);
                EXPECT_NE(m.vol.Write(&done, other.data(), other.size(), h), api::OK);
                EXPECT_EQ(done, 0u);
                EXPECT_EQ(m.vol.CloseFile(h), api::OK);
                EXPECT_EQ(Read(m.vol, "/d/a"), body);
                EXPECT_EQ(Read(m.vol, "/d/b"), tail);
            }
            if (k.truncate) {
                FileHandle* h = nullptr;
                ASSERT_EQ(m.vol.OpenFile(&h, kUtf8, "/d/a", 0), api::OK);
                uint64_t at = cluster;
                ASSERT_EQ(m.vol.Seek(h, &at, FS_SEEK_SET), api::OK);
                ASSERT_EQ(m.vol.SetFileSize(h), api::OK);
                EXPECT_EQ(m.vol.CloseFile(h), api::OK);
            } else {
                ASSERT_EQ(m.vol.DeleteFile(kUtf8, "/d/a"), api::OK);
            }
            uint16_t now[2] = {};
            countsOf(fs, now);
            // One owner left: no row (by the rows' address), or as found.
            for (int i = 0; i < 2; ++i) EXPECT_EQ(now[i], k.byDisk ? 1 : 0xFFFF) << i;
        }
        // The unmount's flushes gave back what was freed: /b's clusters are
        // not among it.
        ExpectChecked(k.truncate ? 2 : 1, 1);
        ExpectNoClusterAstray();
        {
            Mounted m(this);
            ASSERT_EQ(m.status, api::OK);
            EXPECT_EQ(Read(m.vol, "/d/b"), tail);
            ASSERT_EQ(m.vol.DeleteFile(kUtf8, "/d/b"), api::OK);
            if (k.truncate) {
                EXPECT_EQ(Read(m.vol, "/d/a"), Bytes(body.begin(), body.begin() + cluster));
                ASSERT_EQ(m.vol.DeleteFile(kUtf8, "/d/a"), api::OK);
            }
        }
        Mounted m(this);
        ASSERT_EQ(m.status, api::OK);
        auto* fs = static_cast<CFileSystemRefs*>(m.vol.GetFileSystem());
        uint16_t last[2] = {};
        countsOf(fs, last);
        for (int i = 0; i < 2; ++i) EXPECT_EQ(last[i], k.byDisk ? 1 : 0xFFFF) << i;
        EXPECT_EQ(m.Free(), freeAtStart - (k.byDisk ? 2 : 0));
    }
}

// Two files whose rows name the same clusters: a clone when the clusters
// carry a count, by the rows' address or by the disk address, which the
// cluster count and the checker accept (before, a volume with another
// writer's clones checked as damaged); without a count the clusters are
// claimed twice, which both report. A third file naming them is damage
// unless the rows' count was raised for it too: a count of one lets two
// deletes free clusters the third still reads (a count only at the disk
// address keeps them for good).
TEST_P(RefsRoundTrip, ClustersTwoFilesReachAreDamageUnlessCounted) {
    const uint64_t cluster = GetParam();
    struct Case {
        const char* name;
        CountAt at;
        bool third;
        CountAt thirdAt;
        uint64_t twice;
    };
    const Case cases[] = {
        {"counted by the rows' address", CountAt::rows, false, CountAt::nowhere, 0},
        {"counted by the disk address", CountAt::disk, false, CountAt::nowhere, 0},
        {"not counted", CountAt::nowhere, false, CountAt::nowhere, 2},
        {"a third owner the rows' count leaves out", CountAt::rows, true, CountAt::nowhere, 2},
        {"a third owner counted too", CountAt::rows, true, CountAt::rows, 0},
        {"a third owner of clusters counted by the disk address", CountAt::disk, true, CountAt::nowhere, 0},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        if (&k != cases) {
            ASSERT_NO_FATAL_FAILURE(Format());
        }
        {
            Mounted m(this);
            ASSERT_EQ(m.status, api::OK);
            ASSERT_EQ(m.vol.CreateDirectory(kUtf8, "/d", nullptr), api::OK);
            Write(m.vol, "/d/a", Pattern(3 * cluster, 61));
            Write(m.vol, "/d/b", {});
            uint64_t counted[2] = {}, named[2] = {};
            ASSERT_NO_FATAL_FAILURE(CloneTail(m.vol, cluster, k.at, counted, named));
            if (k.third) {
                Write(m.vol, "/d/c", {});
                ASSERT_NO_FATAL_FAILURE(CloneTail(m.vol, cluster, k.thirdAt, counted, named, "/d/c"));
            }
        }
        RefsClusterCount count;
        ASSERT_EQ(RefsCountClusters(&mm, &sm, &time, dev.get(), nullptr, &count), api::OK);
        EXPECT_EQ(count.shared, k.twice) << "first " << count.firstShared;
        EXPECT_EQ(count.unheld, 0u) << "first " << count.firstUnheld;
        mainttest::RecordingSink sink;
        FsCheckResult r{};
        ASSERT_EQ(CheckRefs3(&mm, dev.get(), &sm, &time, &sink, nullptr, nullptr, &r), api::OK);
        EXPECT_EQ(r.status, k.twice ? FS_CHECK_ERRORS : FS_CHECK_CLEAN);
    }
}

// Deleting one of two files that share clusters (another writer's clone,
// counted by the rows' address), cut short at every write in turn (nothing
// written from that write on; the second time round, the cut write torn).
// Mounted again: /d/a is there whole with the shared clusters counted once
// more, or gone with their count rows; /d/b reads its bytes either way and
// none of its clusters is free; the free space is the state's, the count
// finds no cluster astray and the checker reads the volume clean. Under the
// sanitizers a sample of the cuts runs.
TEST_P(RefsRoundTrip, SharedDeletionCutAtEveryWriteKeepsTheClone) {
    const uint64_t cluster = GetParam();
    const Bytes body = Pattern(3 * cluster, 51);
    const Bytes tail(body.begin() + cluster, body.end());
    uint64_t counted[2] = {}, named[2] = {};
    {
        Mounted m(this);
        ASSERT_EQ(m.status, api::OK);
        ASSERT_EQ(m.vol.CreateDirectory(kUtf8, "/d", nullptr), api::OK);
        Write(m.vol, "/d/a", body);
        Write(m.vol, "/d/b", {});
        ASSERT_NO_FATAL_FAILURE(CloneTail(m.vol, cluster, CountAt::rows, counted, named));
    }
    {
        Mounted m(this);
        ASSERT_EQ(m.status, api::OK);
    }
    Image image;
    ASSERT_NO_FATAL_FAILURE(TakeImage(&image));
    auto session = [&](int cut, bool torn) {
        dev->tearFailingWrite = torn;
        dev->failFromWrite = cut;
        {
            Mounted m(this);
            if (m.status == api::OK) (void)m.vol.DeleteFile(kUtf8, "/d/a");
        }
        dev->failFromWrite = -1;
        dev->tearFailingWrite = false;
    };
    // The free space of both states, reached without a cut.
    ASSERT_NO_FATAL_FAILURE(Restore(image));
    const uint64_t freeBefore = FreeNow();
    ASSERT_NO_FATAL_FAILURE(Restore(image));
    session(-1, false);
    const size_t total = dev->writes.size();
    ASSERT_GT(total, 0u);
    const uint64_t freeAfter = FreeNow();
    EXPECT_LT(freeBefore, freeAfter);
    std::set<bool> reached;
    for (size_t n = 0; n < 2 * total; ++n) {
        const size_t k = n % total;
        const bool torn = n >= total;
        if (!testsupport::Picked(n, 2 * total, 8)) continue;
        SCOPED_TRACE(testing::Message() << "cut at write " << k << (torn ? ", torn" : ""));
        ASSERT_NO_FATAL_FAILURE(Restore(image));
        session(int(k), torn);
        bool kept = false;
        {
            Mounted m(this);
            ASSERT_EQ(m.status, api::OK);
            std::map<std::string, Bytes> found;
            Walk(m.vol, "", &found);
            kept = found.count("/d/a") != 0;
            reached.insert(kept);
            if (kept) {
                EXPECT_EQ(found["/d/a"], body);
            }
            EXPECT_EQ(found["/d/b"], tail);
            EXPECT_EQ(found.size(), kept ? 3u : 2u);
            uint16_t now[2] = {};
            ASSERT_NO_FATAL_FAILURE(CountsAt(static_cast<CFileSystemRefs*>(m.vol.GetFileSystem()), counted, now));
            for (int i = 0; i < 2; ++i) EXPECT_EQ(now[i], kept ? 1 : 0xFFFF) << i;
            EXPECT_EQ(m.Free(), kept ? freeBefore : freeAfter);
        }
        RefsClusterCount count;
        ASSERT_EQ(RefsCountClusters(&mm, &sm, &time, dev.get(), nullptr, &count), api::OK);
        EXPECT_EQ(count.unheld, 0u) << "first " << count.firstUnheld;
        EXPECT_EQ(count.leaked, 0u) << "first " << count.firstLeaked;
        // Clusters both files reach are counted: not claimed twice.
        EXPECT_EQ(count.shared, 0u) << "first " << count.firstShared;
        ASSERT_NO_FATAL_FAILURE(ExpectChecked(kept ? 2 : 1, 1));
        if (HasFailure()) break;
    }
    EXPECT_EQ(reached.size(), 2u) << "the cuts reach both states";
}

// Writes that land in a cluster /a shares with its clone /b, where the
// check must look: an append starting in the clone's partly used last
// cluster (bytes past its size that /a holds as data), and a write into a
// clone row that names the cluster without data yet (it would be zeroed
// around the bytes written). Refused, both files as they were.
TEST_P(RefsRoundTrip, WritesIntoSharedClustersAreRefused) {
    const uint64_t cluster = GetParam();
    const Bytes body = Pattern(2 * cluster, 41);
    struct Case {
        const char* name;
        bool data;
        uint64_t size, at;
    };
    const Case cases[] = {{"append into the last cluster", true, cluster - 100, cluster - 100},
                          {"into a row without data", false, cluster, 10}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        if (&k != cases) {
            ASSERT_NO_FATAL_FAILURE(Format());
        }
        Mounted m(this);
        ASSERT_EQ(m.status, api::OK);
        auto* fs = static_cast<CFileSystemRefs*>(m.vol.GetFileSystem());
        Write(m.vol, "/a", body);
        Write(m.vol, "/b", {});
        FileHandle *a = nullptr, *b = nullptr;
        ASSERT_EQ(m.vol.OpenFile(&a, kUtf8, "/a", 0), api::OK);
        ASSERT_EQ(m.vol.OpenFile(&b, kUtf8, "/b", 0), api::OK);
        struct Clone {
            CFileSystemRefs* fs;
            CRefsNode *a, *b;
            const Case* k;
        } clone{fs, static_cast<CFileRefs*>(a->file)->Node(), static_cast<CFileRefs*>(b->file)->Node(), &k};
        // /b's one cluster is /a's second, counted once more.
        ASSERT_EQ(fs->RunOperation(
                      [](void* c, CmsTrCtx* tr) -> api::status_t {
                          const auto* x = static_cast<Clone*>(c);
                          RefsExtentInfo e{};
                          if (api::status_t st = x->a->DataStream()->LookupExtent(tr, 1, false, &e)) return st;
                          if (api::status_t st = x->b->DataStream()->InsertExtentRows(tr, {0, 1}, e.start, 0,
                                                                                     x->k->data, false, false, nullptr))
                              return st;
                          if (api::status_t st = x->fs->RefCounts()->ChangeCounts(tr, {e.start, 1}, true, 1))
                              return st;
                          return x->b->SetDataSize(tr, x->k->size, &x->k->size);
                      },
                      &clone),
                  api::OK);
        EXPECT_EQ(m.vol.CloseFile(a), api::OK);
        const Bytes before = Read(m.vol, "/b");
        ASSERT_EQ(before.size(), k.size);
        const Bytes more = Pattern(50, 9);
        uint64_t at = k.at, done = 0;
        ASSERT_EQ(m.vol.Seek(b, &at, FS_SEEK_SET), api::OK);
        EXPECT_NE(m.vol.Write(&done, more.data(), more.size(), b), api::OK);
        EXPECT_EQ(done, 0u);
        EXPECT_EQ(m.vol.CloseFile(b), api::OK);
        EXPECT_EQ(Read(m.vol, "/a"), body);
        EXPECT_EQ(Read(m.vol, "/b"), before);
    }
}

// A growth records the allocation it reached after every step; when that
// record cannot be written the growth ends with its failure. Going on left
// the size written at the end larger than the allocation on record, and
// reads past the allocation found no clusters.
TEST_P(RefsRoundTrip, GrowthEndsWhenItsAllocationCannotBeRecorded) {
    {
        Mounted m(this);
        ASSERT_EQ(m.status, api::OK);
        Write(m.vol, "/f", Pattern(5000, 1));
    }
    unixtest::FailingMemory memory;
    {
        Mounted m(this, &memory);
        ASSERT_EQ(m.status, api::OK);
        uint32_t failed = 0;
        bool grown = false;
        uint64_t size = 5000;
        for (uint64_t k = 1; k < 3000 && !grown; ++k) {
            SCOPED_TRACE(k);
            FileHandle* h = nullptr;
            ASSERT_EQ(m.vol.OpenFile(&h, kUtf8, "/f", 0), api::OK);
            const uint64_t to = size + 3 * 65536;
            uint64_t at = to;
            ASSERT_EQ(m.vol.Seek(h, &at, FS_SEEK_SET), api::OK);
            memory.failAt = memory.allocations + k;
            const api::status_t st = m.vol.SetFileSize(h);
            grown = memory.allocations < memory.failAt;
            memory.failAt = 0;
            if (st == api::OK) size = to;
            failed += st != api::OK;
            (void)m.vol.CloseFile(h);
            FSObjectInfo info{};
            ASSERT_EQ(m.vol.GetObjectInfo(kUtf8, "/f", &info), api::OK);
            EXPECT_EQ(info.dataSize, size);
            EXPECT_GE(info.allocatedSize, info.dataSize);
            if (HasFailure()) break;
        }
        EXPECT_TRUE(grown);
        EXPECT_GT(failed, 2u);
    }
    {
        Mounted m(this);
        ASSERT_EQ(m.status, api::OK);
        FSObjectInfo info{};
        ASSERT_EQ(m.vol.GetObjectInfo(kUtf8, "/f", &info), api::OK);
        EXPECT_GE(info.allocatedSize, info.dataSize);
        const Bytes body = Read(m.vol, "/f");
        ASSERT_EQ(body.size(), info.dataSize);
        EXPECT_EQ(Bytes(body.begin(), body.begin() + 5000), Pattern(5000, 1));
    }
    ASSERT_NO_FATAL_FAILURE(ExpectChecked(1, 0));
}

// Renames failing short of memory at every allocation in turn: a node
// place kept for want of memory goes back with the next flush, and a
// write-back that fails after writing a table's children at their new
// places (the object-table row of the root not updated) takes their old
// places with it into the retry. None is lost or leaked, none freed twice
// (before, each such failure left two places of the directory table used
// and reached by nothing).
TEST_P(RefsRoundTrip, RenamesShortOfMemoryLeaveNoNodePlaceBehind) {
    {
        Mounted m(this);
        ASSERT_EQ(m.status, api::OK);
        ASSERT_EQ(m.vol.CreateDirectory(kUtf8, "/d", nullptr), api::OK);
        for (int i = 0; i < 40; ++i) Write(m.vol, "/d/f" + std::to_string(i), Pattern(3000, uint8_t(i)));
    }
    unixtest::FailingMemory memory;
    {
        Mounted m(this, &memory);
        ASSERT_EQ(m.status, api::OK);
        auto* refs = static_cast<CFileSystemRefs*>(m.vol.GetFileSystem());
        bool done = false;
        for (uint64_t k = 1; k < 5000 && !done; ++k) {
            SCOPED_TRACE(k);
            const std::string from = "/d/f" + std::to_string(k % 40), to = "/d/g" + std::to_string(k % 40);
            memory.failAt = memory.allocations + k;
            const api::status_t st = m.vol.Rename(kUtf8, from.c_str(), to.c_str());
            done = memory.allocations < memory.failAt;
            memory.failAt = 0;
            if (st == api::OK) {
                ASSERT_EQ(m.vol.Rename(kUtf8, to.c_str(), from.c_str()), api::OK);
            }
            // Whatever was kept goes back with the next flush.
            ASSERT_EQ(m.vol.GetFileSystem()->Flush(1), api::OK);
            EXPECT_EQ(refs->KeptNodePlaces(), 0u);
            ASSERT_EQ(refs->LostNodePlaces(), 0u);
            ASSERT_FALSE(refs->RefusesWrites());
        }
        EXPECT_TRUE(done);
    }
    EXPECT_EQ(memory.live, 0);
    ASSERT_NO_FATAL_FAILURE(ExpectNoClusterAstray());
    ASSERT_NO_FATAL_FAILURE(ExpectChecked(40, 1));
}

// Two files whose clusters alternate, one run per append, grow run tables
// of more than one level: every write-back moves a leaf below the root kept
// in the data row, and the old places of those leaves must come back.
TEST_P(RefsRoundTrip, RunTablesPastOneLevelGiveBackTheirOldLeafPlaces) {
    const size_t cluster = GetParam();
    // The row-kept root holds about 7 runs per file; the rounds past it each
    // move leaves below it, so a dozen more show any place not given back.
    const int runs = 20;
    const Bytes body = Pattern(cluster, 7);
    {
        Mounted m(this);
        ASSERT_EQ(m.status, api::OK);
        ASSERT_EQ(m.vol.CreateDirectory(kUtf8, "/d", nullptr), api::OK);
        Write(m.vol, "/d/a", {});
        Write(m.vol, "/d/b", {});
        for (int i = 0; i < runs; ++i)
            for (const char* path : {"/d/a", "/d/b"}) {
                FileHandle* h = nullptr;
                ASSERT_EQ(m.vol.OpenFile(&h, kUtf8, path, 0), api::OK) << path;
                uint64_t end = 0, done = 0;
                ASSERT_EQ(m.vol.Seek(h, &end, FS_SEEK_END), api::OK);
                EXPECT_EQ(m.vol.Write(&done, body.data(), body.size(), h), api::OK);
                EXPECT_EQ(m.vol.CloseFile(h), api::OK);
            }
    }
    ASSERT_NO_FATAL_FAILURE(ExpectNoClusterAstray());
    ASSERT_NO_FATAL_FAILURE(ExpectChecked(2, 1));
}

// Appends and their flushes short of memory at each allocation in turn
// (two files whose runs alternate, so every append adds a run and moves
// nodes): whatever a failure left taken or kept goes back by the next
// flushes, and after the unmount no cluster is leaked or unheld and the
// checker finds the volume clean.
TEST_P(RefsRoundTrip, AppendsAndFlushesShortOfMemoryLeaveNoClusterBehind) {
    const size_t cluster = GetParam();
    const Bytes body = Pattern(2 * cluster, 5);
    ASSERT_NO_FATAL_FAILURE(MakePair(body));
    unixtest::FailingMemory memory;
    {
        Mounted m(this, &memory);
        ASSERT_EQ(m.status, api::OK);
        auto* refs = static_cast<CFileSystemRefs*>(m.vol.GetFileSystem());
        auto round = [&] {
            const bool appended = AppendToPair(m.vol, body);
            return m.vol.GetFileSystem()->Flush(1) == api::OK && appended;
        };
        // Every point in the plain run; about 20 spread over a round when
        // the run samples its sweeps.
        const uint64_t first = memory.allocations;
        ASSERT_TRUE(round());
        const uint64_t stride =
            testsupport::SampleSweeps() ? std::max<uint64_t>(1, (memory.allocations - first) / 20) : 1;
        uint32_t failed = 0;
        bool done = false;
        for (uint64_t k = 1; k < 100000 && !done; k += stride) {
            SCOPED_TRACE(k);
            memory.failAt = memory.allocations + k;
            const bool ok = round();
            done = memory.allocations < memory.failAt;
            memory.failAt = 0;
            if (done) {
                EXPECT_TRUE(ok);
            }
            failed += !ok;
            // Whatever a failure kept goes back with the next flushes.
            ASSERT_EQ(m.vol.GetFileSystem()->Flush(1), api::OK);
            ASSERT_EQ(m.vol.GetFileSystem()->Flush(1), api::OK);
            EXPECT_EQ(refs->KeptNodePlaces(), 0u);
            ASSERT_EQ(refs->LostNodePlaces(), 0u);
            ASSERT_FALSE(refs->RefusesWrites());
            for (const char* path : {"/d/a", "/d/b"}) {
                FSObjectInfo info{};
                ASSERT_EQ(m.vol.GetObjectInfo(kUtf8, path, &info), api::OK);
                EXPECT_GE(info.allocatedSize, info.dataSize);
            }
            if (HasFailure()) break;
        }
        EXPECT_TRUE(done);
        EXPECT_GT(failed, 2u);
    }
    EXPECT_EQ(memory.live, 0);
    ASSERT_NO_FATAL_FAILURE(ExpectNoClusterAstray());
    ASSERT_NO_FATAL_FAILURE(ExpectChecked(2, 1));
}

// A mounted flush with memory failing from each of its allocations on in
// turn, the append before it made with memory to spare: where the failure
// meets the give-back of node places the previous checkpoint held, those
// places are kept (the flush goes on or fails on its own), and the next flush
// gives them back. Nothing is lost, nothing is given back twice, and the
// volume counts and checks clean after it all.
TEST_P(RefsRoundTrip, NodePlacesKeptInAMountedFlushGoBackWithTheNext) {
    const Bytes body = Pattern(GetParam(), 10);
    ASSERT_NO_FATAL_FAILURE(MakePair(body));
    unixtest::FailingMemory memory;
    uint32_t kept = 0;
    {
        Mounted m(this, &memory);
        ASSERT_EQ(m.status, api::OK);
        auto* refs = static_cast<CFileSystemRefs*>(m.vol.GetFileSystem());
        // Places are kept in runs of a few points in a row: a sampled run
        // still meets them.
        const uint64_t stride = testsupport::SampleSweeps() ? 3 : 1;
        bool done = false;
        for (uint64_t k = 1; k < 100000 && !done; k += stride) {
            SCOPED_TRACE(k);
            ASSERT_TRUE(AppendToPair(m.vol, body));
            memory.failFrom = memory.allocations + k;
            (void)refs->Flush(1);
            done = memory.allocations < memory.failFrom;
            memory.failFrom = 0;
            kept += refs->KeptNodePlaces() != 0;
            ASSERT_EQ(refs->LostNodePlaces(), 0u);
            ASSERT_FALSE(refs->RefusesWrites());
            ASSERT_EQ(refs->Flush(1), api::OK);
            EXPECT_EQ(refs->KeptNodePlaces(), 0u);
            ASSERT_EQ(refs->LostNodePlaces(), 0u);
        }
        EXPECT_TRUE(done);
        EXPECT_GT(kept, 2u);
    }
    EXPECT_EQ(memory.live, 0);
    ASSERT_NO_FATAL_FAILURE(ExpectNoClusterAstray());
    ASSERT_NO_FATAL_FAILURE(ExpectChecked(2, 1));
}

// Appends with memory failing from each allocation on, every operation of
// the round refused or cut short: once memory comes back, a flush succeeds
// and the volume, almost empty, still has its space (what the failed
// operations reserved or set aside for later is given back).
TEST_P(RefsRoundTrip, FlushAfterRoundsThatKeepFailingFindsTheSpace) {
    const size_t cluster = GetParam();
    const Bytes body = Pattern(2 * cluster, 6);
    uint64_t before = 0;
    ASSERT_NO_FATAL_FAILURE(MakePair(body));
    unixtest::FailingMemory memory;
    {
        Mounted m(this, &memory);
        ASSERT_EQ(m.status, api::OK);
        before = m.Free();
        auto round = [&] {
            (void)AppendToPair(m.vol, body);
            (void)m.vol.GetFileSystem()->Flush(1);
        };
        // Every file grows with each round that gets through, so the failure
        // points are spread over one round's allocations: about 150 of them
        // (15 when the run samples its sweeps).
        const uint64_t first = memory.allocations;
        round();
        const uint64_t stride =
            std::max<uint64_t>(1, (memory.allocations - first) / (testsupport::SampleSweeps() ? 15 : 150));
        bool done = false;
        uint32_t rounds = 0;
        for (uint64_t k = 1; k < 100000 && !done; k += stride, ++rounds) {
            SCOPED_TRACE(k);
            memory.failFrom = memory.allocations + k;
            round();
            done = memory.allocations < memory.failFrom;
            memory.failFrom = 0;
            ASSERT_EQ(m.vol.GetFileSystem()->Flush(1), api::OK);
            ASSERT_FALSE(static_cast<CFileSystemRefs*>(m.vol.GetFileSystem())->RefusesWrites());
        }
        EXPECT_TRUE(done);
        EXPECT_GT(rounds, 10u);
        // The files grew by at most two clusters per append each round; the
        // rest of the volume is still free.
        FSObjectInfo a{}, b{};
        ASSERT_EQ(m.vol.GetObjectInfo(kUtf8, "/d/a", &a), api::OK);
        ASSERT_EQ(m.vol.GetObjectInfo(kUtf8, "/d/b", &b), api::OK);
        const uint64_t grown = (a.allocatedSize + b.allocatedSize) / cluster - 4;
        EXPECT_GE(m.Free() + grown + 64, before) << "grown " << grown;
        // And a large write finds its room.
        Write(m.vol, "/d/big", Pattern(64 * cluster, 7));
    }
    EXPECT_EQ(memory.live, 0);
    ASSERT_NO_FATAL_FAILURE(ExpectNoClusterAstray());
    ASSERT_NO_FATAL_FAILURE(ExpectChecked(3, 1));
}

// Rounds of appends whose memory fails from each of the first allocations
// on, every point in turn: a flush cut short while it writes back a table
// whose root lives in a row (a file's extents) leaves no node place behind
// once memory comes back.
TEST_P(RefsRoundTrip, RowKeptWriteBackCutShortLeavesNoNodePlaceBehind) {
    const size_t cluster = GetParam();
    const Bytes body = Pattern(2 * cluster, 8);
    ASSERT_NO_FATAL_FAILURE(MakePair(body));
    unixtest::FailingMemory memory;
    {
        Mounted m(this, &memory);
        ASSERT_EQ(m.status, api::OK);
        for (uint64_t k = 1; k <= 80; ++k) {
            SCOPED_TRACE(k);
            memory.failFrom = memory.allocations + k;
            (void)AppendToPair(m.vol, body);
            (void)m.vol.GetFileSystem()->Flush(1);
            memory.failFrom = 0;
            ASSERT_EQ(m.vol.GetFileSystem()->Flush(1), api::OK);
        }
    }
    EXPECT_EQ(memory.live, 0);
    ASSERT_NO_FATAL_FAILURE(ExpectNoClusterAstray());
    ASSERT_NO_FATAL_FAILURE(ExpectChecked(2, 1));
}

// After a session of work the volume is still one that blkid, which we did
// not write, names ReFS (it reads the boot sector: the mount's marks there
// keep it valid).
TEST_P(RefsRoundTrip, BlkidStillNamesTheVolumeAfterAWorkload) {
    if (!testsupport::HaveTool("blkid")) GTEST_SKIP() << "blkid (util-linux) is not installed";
    {
        Mounted m(this);
        ASSERT_EQ(m.status, api::OK);
        ASSERT_EQ(m.vol.CreateDirectory(kUtf8, "/d", nullptr), api::OK);
        Write(m.vol, "/d/f", Pattern(20000, 9));
    }
    char path[] = "/tmp/bc-refs-blkid-XXXXXX";
    const int fd = ::mkstemp(path);
    ASSERT_GE(fd, 0);
    testsupport::RemovedAtEnd removed(path);
    // Sparse: the volume's two ends (boot sector, its backup, superblock
    // copies) are what a prober reads.
    Bytes chunk(1 << 20);
    for (const uint64_t at : {uint64_t{0}, kVolumeBytes - chunk.size()}) {
        uint64_t offset = at;
        ASSERT_EQ(dev->ReadBytes(&offset, chunk.data(), chunk.size(), 0), api::OK);
        ASSERT_EQ(::pwrite(fd, chunk.data(), chunk.size(), off_t(at)), ssize_t(chunk.size()));
    }
    ASSERT_EQ(::ftruncate(fd, off_t(kVolumeBytes)), 0);
    ::close(fd);
    std::string out;
    ASSERT_EQ(testsupport::RunCommand("blkid -p -o export " + testsupport::Quote(path), &out), 0) << out;
    EXPECT_NE(out.find("TYPE=ReFS\n"), std::string::npos) << out;
}

// The volume's flush slot, called while files are open and written: what
// they hold is on the device when it answers, so a power cut right after
// it (every later write refused) loses none of it.
TEST_P(RefsRoundTrip, TheFlushSlotMakesOpenFilesDurable) {
    const Bytes body = Pattern(150000, 3), small = Pattern(100, 4);
    std::map<std::string, FSObjectInfo> seen;
    {
        Mounted m(this);
        ASSERT_EQ(m.status, api::OK);
        ASSERT_EQ(m.vol.CreateDirectory(kUtf8, "/d", nullptr), api::OK);
        Write(m.vol, "/d/grown", small);
        FileHandle* created = nullptr;
        FileHandle* grown = nullptr;
        ASSERT_EQ(m.vol.OpenFile(&created, kUtf8, "/d/new", FS_OPEN_CREATE), api::OK);
        ASSERT_EQ(m.vol.OpenFile(&grown, kUtf8, "/d/grown", 0), api::OK);
        uint64_t done = 0;
        EXPECT_EQ(m.vol.Write(&done, body.data(), body.size(), created), api::OK);
        const uint64_t end = small.size();
        EXPECT_EQ(m.vol.Seek(grown, &end, FS_SEEK_SET), api::OK);
        EXPECT_EQ(m.vol.Write(&done, body.data(), body.size(), grown), api::OK);
        ASSERT_NE(m.vol.GetFileSystem(), nullptr);
        ASSERT_EQ(m.vol.GetFileSystem()->Flush(1), api::OK);
        // The power goes: the look-ups, closes and the unmount write
        // nothing more.
        dev->failFromWrite = int(dev->writes.size());
        for (const char* p : {"/d/new", "/d/grown"}) {
            FSObjectInfo info{};
            EXPECT_EQ(m.vol.GetObjectInfo(kUtf8, p, &info), api::OK);
            seen[p] = info;
        }
        (void)m.vol.CloseFile(created);
        (void)m.vol.CloseFile(grown);
    }
    dev->failFromWrite = -1;
    Mounted m(this);
    ASSERT_EQ(m.status, api::OK);
    EXPECT_EQ(Read(m.vol, "/d/new"), body);
    Bytes both = small;
    both.insert(both.end(), body.begin(), body.end());
    EXPECT_EQ(Read(m.vol, "/d/grown"), both);
    for (const auto& [path, before] : seen) {
        SCOPED_TRACE(path);
        FSObjectInfo after{};
        ASSERT_EQ(m.vol.GetObjectInfo(kUtf8, path.c_str(), &after), api::OK);
        EXPECT_EQ(after.dataSize, before.dataSize);
        EXPECT_EQ(after.allocatedSize, before.allocatedSize);
        EXPECT_EQ(after.creationTime, before.creationTime);
        EXPECT_EQ(after.writeTime, before.writeTime);
        EXPECT_EQ(after.changeTime, before.changeTime);
        EXPECT_EQ(after.attributes, before.attributes);
    }
}

// A flush that the device refuses, then the unmount: every table, node and
// object the volume holds is let go all the same (a file's attribute table
// and its directory's table stayed allocated), and the volume mounts again
// with what the last good checkpoint named.
TEST_P(RefsRoundTrip, FlushRefusedByTheDeviceLetsEverythingGoAtUnmount) {
    {
        Mounted m(this);
        ASSERT_EQ(m.status, api::OK);
        ASSERT_EQ(m.vol.CreateDirectory(kUtf8, "/d", nullptr), api::OK);
        ASSERT_EQ(m.vol.GetFileSystem()->Flush(1), api::OK);
        Write(m.vol, "/d/f", Pattern(70000, 9));
        dev->failWrites = api::ERR_WRITE;
        EXPECT_NE(m.vol.GetFileSystem()->Flush(1), api::OK);
    }
    dev->failWrites = api::OK;
    Mounted m(this);
    ASSERT_EQ(m.status, api::OK);
    FSObjectInfo info{};
    EXPECT_EQ(m.vol.GetObjectInfo(kUtf8, "/d", &info), api::OK);
}

// A file of the root directory deleted in a later mount than the one that
// wrote it: the unmount lets go of every table the delete touched, empty
// file or not. (The file's attribute table led the delete's write-back
// group, the root directory's table joined it, and the group link and the
// root's row held each other: both stayed allocated.)
TEST_P(RefsRoundTrip, RootFileDeletedInALaterMountLeavesNoTableBehind) {
    for (const size_t size : {size_t{0}, size_t{70000}}) {
        SCOPED_TRACE(size);
        const std::string path = "/a" + std::to_string(size);
        {
            Mounted m(this);
            ASSERT_EQ(m.status, api::OK);
            Write(m.vol, path, Pattern(size, 5));
        }
        // The volume's own memory, apart from the device's.
        core::TMemMgr own{nullptr, 0};
        {
            Mounted m(this, &own);
            ASSERT_EQ(m.status, api::OK);
            ASSERT_EQ(m.vol.DeleteFile(kUtf8, path.c_str()), api::OK);
        }
        api::MemoryStats st{};
        ASSERT_EQ(own.GetStats(&st), api::OK);
        EXPECT_EQ(st.currentBytes, 0u);
        Mounted m(this);
        ASSERT_EQ(m.status, api::OK);
        FSObjectInfo info{};
        EXPECT_NE(m.vol.GetObjectInfo(kUtf8, path.c_str(), &info), api::OK);
    }
    ASSERT_NO_FATAL_FAILURE(ExpectChecked(0, 0));
}

// The mount lays the metadata band over the first 7 % of the volume (rounded
// up to 64 MiB, half of a volume that small) and the global allocator
// searches through it: a file's data goes past the band. The first
// writable mount records the band in the allocator's header (its table
// rewritten once); a later writable mount of the unchanged volume changes no
// byte on the device outside the checkpoint slots and the log (no table is
// rewritten for the band).
TEST_P(RefsRoundTrip, MetadataBandKeepsDataOutAndAnUnchangedMountRewritesNoTable) {
    const uint64_t cluster = GetParam();
    uint64_t band = 0;
    // What every mount rewrites: the checkpoint slots and the log.
    std::vector<RefsRange> kept;
    {
        Mounted m(this);
        ASSERT_EQ(m.status, api::OK);
        auto* fs = static_cast<CFileSystemRefs*>(m.vol.GetFileSystem());
        for (uint32_t i = 0; i < 2; ++i) kept.push_back({fs->Slot(i).cluster, fs->Slot(i).clusters});
        ASSERT_TRUE(fs->LogfileInfoRead());
        const RefsLogfileInfo& log = fs->LogfileInfo();
        kept.push_back({log.firstCluster, log.clusters});
        kept.push_back({log.control0, 1});
        kept.push_back({log.control1, 1});
        const uint64_t n = fs->ClusterCount(), g = uint64_t{1} << (26 - fs->ClusterShift());
        const uint64_t perNode = fs->Geometry().clustersPerNode;
        band = (n * 7 / 100 + g - 1) / g * g;
        if (band >= n) band = n / 2 / perNode * perNode;
        ASSERT_GT(band, 0u);
        ASSERT_EQ(m.vol.CreateDirectory(kUtf8, "/d", nullptr), api::OK);
        Write(m.vol, "/d/f", Pattern(6 * cluster, 31));
        FileHandle* h = nullptr;
        ASSERT_EQ(m.vol.OpenFile(&h, kUtf8, "/d/f", 0), api::OK);
        for (uint64_t c = 0; c < 6; ++c) {
            const uint64_t offset = c * cluster, length = cluster;
            FsMapInfo map{};
            EXPECT_EQ(h->file->GetMap(&offset, &length, 0, &map), api::OK);
            EXPECT_GE(map.deviceOffset, int64_t(band * cluster)) << "cluster " << c;
        }
        EXPECT_EQ(m.vol.CloseFile(h), api::OK);
    }
    // Everything on the device now, on a device of its own.
    Image before;
    ASSERT_NO_FATAL_FAILURE(TakeImage(&before));
    CRWBlockMemFsDump copy(&mm, &zero);
    for (const auto& [offset, b] : before) {
        uint64_t at = offset;
        ASSERT_EQ(copy.WriteBytes(&at, b.data(), b.size(), 0), api::OK);
    }
    const size_t from = dev->writes.size();
    {
        Mounted m(this);
        ASSERT_EQ(m.status, api::OK);
    }
    size_t changed = 0;
    for (size_t i = from; i < dev->writes.size(); ++i) {
        const uint64_t offset = dev->writes[i].first, length = dev->writes[i].second;
        Bytes was(length), is(length);
        uint64_t at = offset;
        ASSERT_EQ(copy.ReadBytes(&at, was.data(), length, 0), api::OK);
        at = offset;
        ASSERT_EQ(dev->ReadBytes(&at, is.data(), length, 0), api::OK);
        const auto inside = [&](uint64_t first, uint64_t count) {
            return offset >= first * cluster && offset + length <= (first + count) * cluster;
        };
        if (was != is && !std::any_of(kept.begin(), kept.end(), [&](const RefsRange& r) { return inside(r.start, r.length); }))
            ++changed;
    }
    EXPECT_EQ(changed, 0u) << "of " << dev->writes.size() - from << " writes";
    Mounted m(this);
    ASSERT_EQ(m.status, api::OK);
    EXPECT_EQ(Read(m.vol, "/d/f"), Pattern(6 * cluster, 31));
}

// A metadata band without a free cluster: the nodes of new directories and
// files go on past it (the search covers the whole volume), and nothing is
// handed out twice. The band is filled with runs held for nothing (too many
// for a mount to give back): the tree reads back, and the checker finds
// those runs held for nothing and no other fault.
TEST_P(RefsRoundTrip, FullMetadataBandSendsNewNodesPastIt) {
    uint64_t taken = 0;
    {
        Mounted m(this);
        ASSERT_EQ(m.status, api::OK);
        auto* fs = static_cast<CFileSystemRefs*>(m.vol.GetFileSystem());
        const uint64_t n = fs->ClusterCount(), g = uint64_t{1} << (26 - fs->ClusterShift());
        uint64_t band = (n * 7 / 100 + g - 1) / g * g;
        if (band >= n) band = n / 2 / fs->Geometry().clustersPerNode * fs->Geometry().clustersPerNode;
        // Every free cluster of the band taken, run by run from its first
        // cluster, once nothing waits to come free.
        ASSERT_EQ(fs->Flush(1), api::OK);
        ASSERT_EQ(fs->Flush(1), api::OK);
        struct Fill {
            CFileSystemRefs* fs;
            uint64_t band, group, taken = 0;
        } fill{fs, band, g};
        ASSERT_EQ(fs->RunOperation(
                      [](void* c, CmsTrCtx* tr) -> api::status_t {
                          auto* f = static_cast<Fill*>(c);
                          CmsGlobalAllocator* g = f->fs->GlobalAllocator();
                          // Free as the search sees it: not pending, not excluded.
                          auto free = [&](uint64_t x, bool* out) {
                              bool used = true;
                              const api::status_t st = g->IsAllocated(tr, {x, 1}, &used);
                              *out = !used;
                              return st;
                          };
                          for (uint64_t first = 0; first < f->band;) {
                              bool ok = false;
                              if (api::status_t st = free(first, &ok)) return st;
                              if (!ok) {
                                  ++first;
                                  continue;
                              }
                              // Within one 64 MiB group: a contiguous run does not
                              // cross from one region row into the next.
                              const uint64_t limit = std::min(f->band, (first / f->group + 1) * f->group);
                              uint64_t end = first + 1;
                              for (; end < limit && end - first < 1024; ++end) {
                                  if (api::status_t st = free(end, &ok)) return st;
                                  if (!ok) break;
                              }
                              // From the hint on (no tier map's best fit elsewhere).
                              RefsRange got[REFS_ALLOC_EXTENTS];
                              if (api::status_t st = g->Allocate(tr, got, {first, end - first}, 0,
                                                                 REFS_ALLOC_CLASS1 | REFS_ALLOC_CONTIGUOUS,
                                                                 REFS_TIER_UNMAPPED))
                                  return st;
                              // Looked at again: it must be used now.
                              f->taken += end - first;
                          }
                          return api::OK;
                      },
                      &fill),
                  api::OK);
        ASSERT_GT(fill.taken, 0u);
        taken = fill.taken;
        ASSERT_EQ(m.vol.CreateDirectory(kUtf8, "/d", nullptr), api::OK);
        for (const char* dir : {"/d/e", "/d/e/f"}) ASSERT_EQ(m.vol.CreateDirectory(kUtf8, dir, nullptr), api::OK);
        Write(m.vol, "/d/e/f/x", Pattern(3 * GetParam(), 41));
    }
    {
        Mounted m(this);
        ASSERT_EQ(m.status, api::OK);
        EXPECT_EQ(Read(m.vol, "/d/e/f/x"), Pattern(3 * GetParam(), 41));
    }
    // Held for nothing: the filler, and only it; no cluster in use twice or
    // unheld.
    RefsClusterCount count;
    ASSERT_EQ(RefsCountClusters(&mm, &sm, &time, dev.get(), nullptr, &count), api::OK);
    EXPECT_EQ(count.leaked, taken);
    EXPECT_EQ(count.unheld, 0u) << "first " << count.firstUnheld;
    EXPECT_EQ(count.shared, 0u) << "first " << count.firstShared;
    EXPECT_EQ(count.incomplete, 0u);
    mainttest::RecordingSink sink;
    FsCheckResult r{};
    ASSERT_EQ(CheckRefs3(&mm, dev.get(), &sm, &time, &sink, nullptr, nullptr, &r), api::OK);
    EXPECT_EQ(r.status, FS_CHECK_MINOR);
    EXPECT_EQ(r.files, 1u);
    EXPECT_EQ(r.directories, 3u);
}

// A directory held open while entries are made in it keeps its new change
// and write times in memory until its table is written back: the flush
// slot writes them, so after a power cut right behind it the directory
// and the root read back with the times they had.
TEST_P(RefsRoundTrip, TheFlushSlotWritesTheTimesOfOpenDirectories) {
    std::map<std::string, FSObjectInfo> seen;
    {
        Mounted m(this);
        ASSERT_EQ(m.status, api::OK);
        ASSERT_EQ(m.vol.CreateDirectory(kUtf8, "/d", nullptr), api::OK);
        ASSERT_EQ(m.vol.GetFileSystem()->Flush(1), api::OK);
        FSObjectInfo first{};
        ASSERT_EQ(m.vol.GetObjectInfo(kUtf8, "/d", &first), api::OK);
        CDir* d = nullptr;
        ASSERT_EQ(m.vol.OpenObject(kUtf8, "/d", &d), api::OK);
        ASSERT_NE(d, nullptr);
        time.ahead += 100'000'000;   // ten seconds on
        Write(m.vol, "/d/file", Pattern(3000, 5));
        ASSERT_EQ(m.vol.CreateDirectory(kUtf8, "/d/sub", nullptr), api::OK);
        for (const char* p : {"/", "/d"}) {
            FSObjectInfo info{};
            ASSERT_EQ(m.vol.GetObjectInfo(kUtf8, p, &info), api::OK) << p;
            seen[p] = info;
        }
        ASSERT_GT(seen["/d"].writeTime, first.writeTime) << "making entries moves the directory's write time";
        ASSERT_EQ(m.vol.GetFileSystem()->Flush(1), api::OK);
        dev->failFromWrite = int(dev->writes.size());
        (void)m.vol.ReleaseObject(d);
    }
    dev->failFromWrite = -1;
    Mounted m(this);
    ASSERT_EQ(m.status, api::OK);
    EXPECT_EQ(Read(m.vol, "/d/file"), Pattern(3000, 5));
    for (const auto& [path, before] : seen) {
        SCOPED_TRACE(path);
        FSObjectInfo after{};
        ASSERT_EQ(m.vol.GetObjectInfo(kUtf8, path.c_str(), &after), api::OK);
        EXPECT_EQ(after.writeTime, before.writeTime);
        EXPECT_EQ(after.changeTime, before.changeTime);
        EXPECT_EQ(after.creationTime, before.creationTime);
        EXPECT_EQ(after.attributes, before.attributes);
    }
}

// Code 51's runs of a written file are its GetMap runs, and the device
// bytes there are the file's.
TEST_P(RefsRoundTrip, RetrievalPointersEqualGetMapAndTheDeviceBytes) {
    Mounted m(this);
    ASSERT_EQ(m.status, api::OK);
    const uint64_t cluster = GetParam();
    const Bytes body = Pattern(size_t(3 * cluster + cluster / 2), 7);
    Write(m.vol, "/f", body);
    FileHandle* h = nullptr;
    ASSERT_EQ(m.vol.OpenFile(&h, kUtf8, "/f", 0), api::OK);
    uint8_t in[32] = {};
    api::PutLe64(in, uint64_t(reinterpret_cast<uintptr_t>(h->file)));
    Bytes out(16 + 8 * 8, 0xEE);
    uint64_t returned = 0;
    ASSERT_EQ(m.vol.IoControl(51, in, sizeof(in), out.data(), out.size(), &returned), api::OK);
    const uint32_t count = api::GetLe32(out.data(), 0);
    ASSERT_GE(count, 1u);
    EXPECT_EQ(returned, 16 + 8 * uint64_t{count - 1});
    uint64_t vcn = api::GetLe32(out.data(), 4);
    EXPECT_EQ(vcn, 0u);
    for (uint32_t i = 0; i < count; ++i) {
        const uint64_t next = api::GetLe32(out.data(), 8 + 8 * i), lcn = api::GetLe32(out.data(), 12 + 8 * i);
        ASSERT_GT(next, vcn);
        const uint64_t offset = vcn * cluster, length = (next - vcn) * cluster;
        FsMapInfo map{};
        ASSERT_EQ(h->file->GetMap(&offset, &length, 0, &map), api::OK);
        EXPECT_EQ(uint64_t(map.deviceOffset), lcn * cluster) << i;
        const uint64_t bytes = std::min<uint64_t>(length, body.size() - offset);
        Bytes onDevice(bytes);
        uint64_t at = lcn * cluster;
        ASSERT_EQ(dev->ReadBytes(&at, onDevice.data(), bytes, 0), api::OK);
        EXPECT_TRUE(std::equal(onDevice.begin(), onDevice.end(), body.begin() + std::ptrdiff_t(offset))) << i;
        vcn = next;
    }
    EXPECT_EQ(vcn, 4u);
    EXPECT_EQ(m.vol.CloseFile(h), api::OK);
}

// Code 51's refusals and its empty answer through the volume: a directory
// or a nonzero word at 20 is not answered, an input shorter than its own
// count of extra bytes is refused, and a first virtual cluster at or past
// the file's length answers no extents in 16 bytes.
TEST_P(RefsRoundTrip, RetrievalPointersRefusalsAndThePastTheEndAnswer) {
    Mounted m(this);
    ASSERT_EQ(m.status, api::OK);
    const uint64_t cluster = GetParam();
    Write(m.vol, "/f", Pattern(size_t(2 * cluster), 3));
    ASSERT_EQ(m.vol.CreateDirectory(kUtf8, "/d", nullptr), api::OK);
    FileHandle* h = nullptr;
    ASSERT_EQ(m.vol.OpenFile(&h, kUtf8, "/f", 0), api::OK);
    CDir* d = nullptr;
    ASSERT_EQ(m.vol.OpenObject(kUtf8, "/d", &d), api::OK);
    struct Case {
        const char* name;
        const void* object;
        uint16_t extra;    // the u16 at 16
        uint32_t at20, firstVcn;
        api::status_t answer;
        uint64_t returned;
    };
    const Case cases[] = {
        {"a directory", d, 0, 0, 0, api::ERR_NOTSUPPORTED, 0},
        {"a nonzero word at 20", h->file, 0, 1, 0, api::ERR_NOTSUPPORTED, 0},
        {"an input short of its extra bytes", h->file, 1, 0, 0, api::ERR_INVALIDARG, 0},
        {"the first cluster at the length", h->file, 0, 0, 2, api::OK, 16},
        {"the first cluster past the length", h->file, 0, 0, 7, api::OK, 16},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        uint8_t in[32] = {};
        api::PutLe64(in, uint64_t(reinterpret_cast<uintptr_t>(c.object)));
        api::PutLe16(in + 16, c.extra);
        api::PutLe32(in + 20, c.at20);
        api::PutLe32(in + 28, c.firstVcn);
        Bytes out(64, 0xEE);
        uint64_t returned = 99;
        EXPECT_EQ(m.vol.IoControl(51, in, sizeof(in), out.data(), out.size(), &returned), c.answer);
        EXPECT_EQ(returned, c.returned);
        if (c.answer == api::OK) {
            EXPECT_EQ(api::GetLe32(out.data(), 0), 0u);
        }
    }
    EXPECT_EQ(m.vol.ReleaseObject(d), api::OK);
    EXPECT_EQ(m.vol.CloseFile(h), api::OK);
}

// A file deleted while a handle holds it: its entry goes at once, the
// handle reads and writes on, a new file takes the name (the old one moves
// aside, out of every listing), and the last close deletes it for good:
// after a remount the model is what is listed and the data clusters of
// both the deleted file and what it grew to are free again.
TEST_P(RefsRoundTrip, DeletedOpenFileGoesAtItsLastClose) {
    const Bytes old = Pattern(70000, 3), fresh = Pattern(9000, 5), tail = Pattern(5000, 8);
    // The tree the session below leaves, made plainly on a volume of its
    // own: what it takes, "$Orphan" aside, is what the session may use.
    uint64_t freeOfTree = 0;
    {
        {
            Mounted m(this);
            ASSERT_EQ(m.status, api::OK);
            ASSERT_EQ(m.vol.CreateDirectory(kUtf8, "/d", nullptr), api::OK);
            Write(m.vol, "/d/a", fresh);
            Write(m.vol, "/d/keep", Pattern(1234, 9));
        }
        Mounted m(this);
        ASSERT_EQ(m.status, api::OK);
        freeOfTree = m.Free();
    }
    ASSERT_NO_FATAL_FAILURE(Format());
    uint64_t freeBefore = 0;
    for (int session = 0; session < 2; ++session) {
        Mounted m(this);
        ASSERT_EQ(m.status, api::OK);
        freeBefore = m.Free();
    }
    // What an empty directory takes ("$Orphan" stays): all of it comes
    // back when it is deleted.
    uint64_t directoryCost = 0;
    {
        Mounted m(this);
        ASSERT_EQ(m.status, api::OK);
        ASSERT_EQ(m.vol.CreateDirectory(kUtf8, "/empty", nullptr), api::OK);
    }
    {
        Mounted m(this);
        ASSERT_EQ(m.status, api::OK);
        directoryCost = freeBefore - m.Free();
        EXPECT_GT(directoryCost, 0u);
        ASSERT_EQ(m.vol.DeleteDirectory(kUtf8, "/empty"), api::OK);
    }
    {
        Mounted m(this);
        ASSERT_EQ(m.status, api::OK);
        EXPECT_EQ(m.Free(), freeBefore);
    }
    std::map<std::string, Bytes> model;
    {
        Mounted m(this);
        ASSERT_EQ(m.status, api::OK);
        ASSERT_EQ(m.vol.CreateDirectory(kUtf8, "/d", nullptr), api::OK);
        model["/d"] = Bytes{'<', 'd', 'i', 'r', '>'};
        Write(m.vol, "/d/a", old);
        model["/d/keep"] = Pattern(1234, 9);
        Write(m.vol, "/d/keep", model["/d/keep"]);
        FileHandle* held = nullptr;
        ASSERT_EQ(m.vol.OpenFile(&held, kUtf8, "/d/a", 0), api::OK);
        ASSERT_EQ(m.vol.DeleteFile(kUtf8, "/d/a"), api::OK);
        FSObjectInfo info{};
        EXPECT_EQ(m.vol.GetObjectInfo(kUtf8, "/d/a", &info), api::ERR_NOFILEEXISTS);
        std::map<std::string, Bytes> found;
        Walk(m.vol, "", &found);
        EXPECT_EQ(found, model);
        // A new "a" while the old one is open.
        Write(m.vol, "/d/a", fresh);
        model["/d/a"] = fresh;
        // The old handle goes on: it grows and reads its own data.
        const uint64_t end = old.size();
        ASSERT_EQ(m.vol.Seek(held, &end, FS_SEEK_SET), api::OK);
        uint64_t done = 0;
        ASSERT_EQ(m.vol.Write(&done, tail.data(), tail.size(), held), api::OK);
        const uint64_t zero = 0;
        ASSERT_EQ(m.vol.Seek(held, &zero, FS_SEEK_SET), api::OK);
        Bytes back(old.size() + tail.size() + 10);
        ASSERT_EQ(m.vol.Read(&done, back.data(), back.size(), held), api::OK);
        back.resize(done);
        Bytes want = old;
        want.insert(want.end(), tail.begin(), tail.end());
        EXPECT_EQ(back, want);
        found.clear();
        Walk(m.vol, "", &found);
        EXPECT_EQ(found, model);
        // "$Orphan", never listed, is counted.
        uint64_t dirs = 0, files = 0;
        EXPECT_EQ(m.vol.GetFileSystem()->GetRoot()->GetSubDirAndFilesCount(nullptr, &dirs, &files), api::OK);
        EXPECT_EQ(dirs, 2u);
        EXPECT_EQ(files, 0u);
        EXPECT_EQ(m.vol.CloseFile(held), api::OK);
        found.clear();
        Walk(m.vol, "", &found);
        EXPECT_EQ(found, model);
    }
    {
        Mounted m(this);
        ASSERT_EQ(m.status, api::OK);
        std::map<std::string, Bytes> found;
        Walk(m.vol, "", &found);
        EXPECT_EQ(found, model);
        // The old file's clusters and nodes are back: what is used is the
        // model's tree and "$Orphan".
        EXPECT_EQ(m.Free(), freeOfTree - directoryCost);
        for (const char* p : {"/d/a", "/d/keep"}) EXPECT_EQ(m.vol.DeleteFile(kUtf8, p), api::OK) << p;
        EXPECT_EQ(m.vol.DeleteDirectory(kUtf8, "/d"), api::OK);
        // Deleted while open and still open at the unmount: the unmount's
        // close is its last.
        Write(m.vol, "/late", old);
        FileHandle* late = nullptr;
        ASSERT_EQ(m.vol.OpenFile(&late, kUtf8, "/late", 0), api::OK);
        ASSERT_EQ(m.vol.DeleteFile(kUtf8, "/late"), api::OK);
    }
    {
        Mounted m(this);
        ASSERT_EQ(m.status, api::OK);
        std::map<std::string, Bytes> found;
        Walk(m.vol, "", &found);
        EXPECT_TRUE(found.empty());
        EXPECT_EQ(m.Free(), freeBefore - directoryCost);
    }
    ExpectChecked(0, 0);
}


// A file renamed out of its home directory keeps the home's id: the home
// stays while the file lives (it refuses deletion), the file renames and
// deletes after a remount, a later directory never takes an id a living
// object carries, and then the home goes.
TEST_P(RefsRoundTrip, RenamedFileOutlivesItsHomeAndIdsStayUnique) {
    auto idOf = [](CVolume& vol, const char* path) {
        FSObjectInfo info{};
        EXPECT_EQ(vol.GetObjectInfo(kUtf8, path, &info), api::OK) << path;
        return info.id;
    };
    const Bytes body = Pattern(3000, 6), other = Pattern(500, 7);
    uint64_t movedId = 0;
    {
        Mounted m(this);
        ASSERT_EQ(m.status, api::OK);
        ASSERT_EQ(m.vol.CreateDirectory(kUtf8, "/d", nullptr), api::OK);
        Write(m.vol, "/d/f", body);
        ASSERT_EQ(m.vol.Rename(kUtf8, "/d/f", "/g"), api::OK);
        movedId = idOf(m.vol, "/g");
        EXPECT_EQ(m.vol.DeleteDirectory(kUtf8, "/d"), api::ERR_DIRNOTEMPTY);
        ASSERT_EQ(m.vol.Rename(kUtf8, "/g", "/h"), api::OK);
        EXPECT_EQ(idOf(m.vol, "/h"), movedId);
        // A home that does not exist is a lost row, never a raw table status.
        auto* volume = static_cast<CRefsObjectVolume*>(static_cast<CFileSystemRefs*>(m.vol.GetFileSystem()));
        CDirRefs* made = nullptr;
        EXPECT_EQ(RefsOpenHome(volume, 0x7777, &made), api::ERR_INCONSISTENT);
        EXPECT_EQ(made, nullptr);
    }
    {
        Mounted m(this);
        ASSERT_EQ(m.status, api::OK);
        ASSERT_EQ(m.vol.CreateDirectory(kUtf8, "/e", nullptr), api::OK);
        Write(m.vol, "/e/x", other);
        EXPECT_NE(idOf(m.vol, "/e/x"), movedId);
        EXPECT_NE(idOf(m.vol, "/e"), idOf(m.vol, "/d"));
        EXPECT_EQ(Read(m.vol, "/h"), body);
        ASSERT_EQ(m.vol.Rename(kUtf8, "/h", "/e/h"), api::OK);
    }
    {
        Mounted m(this);
        ASSERT_EQ(m.status, api::OK);
        EXPECT_EQ(idOf(m.vol, "/e/h"), movedId);
        EXPECT_EQ(m.vol.DeleteFile(kUtf8, "/e/h"), api::OK);
        EXPECT_EQ(m.vol.DeleteDirectory(kUtf8, "/d"), api::OK);
    }
    {
        Mounted m(this);
        ASSERT_EQ(m.status, api::OK);
        std::map<std::string, Bytes> found;
        Walk(m.vol, "", &found);
        const std::map<std::string, Bytes> model{{"/e", Bytes{'<', 'd', 'i', 'r', '>'}}, {"/e/x", other}};
        EXPECT_EQ(found, model);
        // A new directory after the home went: above every id still used.
        ASSERT_EQ(m.vol.CreateDirectory(kUtf8, "/n", nullptr), api::OK);
        EXPECT_GT(idOf(m.vol, "/n"), idOf(m.vol, "/e"));
    }
    ExpectChecked(1, 2);
}

// Objects opened by id on a volume where nothing but the root is open: a
// directory, a file in it, a file renamed away from its home (reached
// through the home's link row), each read back; flag 0x2 finds only open
// objects; a link back to its own directory or a second link is refused.
TEST_P(RefsRoundTrip, OpenByIdReachesClosedObjects) {
    const Bytes body = Pattern(20000, 4), moved = Pattern(300, 1);
    std::map<std::string, Bytes> model;
    auto idOf = [](CVolume& vol, const char* path) {
        FSObjectInfo info{};
        EXPECT_EQ(vol.GetObjectInfo(kUtf8, path, &info), api::OK) << path;
        return info.id;
    };
    uint64_t dirId = 0, fileId = 0, movedId = 0;
    {
        Mounted m(this);
        ASSERT_EQ(m.status, api::OK);
        ASSERT_EQ(m.vol.CreateDirectory(kUtf8, "/d", nullptr), api::OK);
        ASSERT_EQ(m.vol.CreateDirectory(kUtf8, "/d/in", nullptr), api::OK);
        Write(m.vol, "/d/f", body);
        Write(m.vol, "/d/g", moved);
        ASSERT_EQ(m.vol.Rename(kUtf8, "/d/g", "/d/in/g2"), api::OK);
        dirId = idOf(m.vol, "/d");
        fileId = idOf(m.vol, "/d/f");
        movedId = idOf(m.vol, "/d/in/g2");
        model = {{"/d", Bytes{'<', 'd', 'i', 'r', '>'}}, {"/d/in", Bytes{'<', 'd', 'i', 'r', '>'}},
                 {"/d/f", body}, {"/d/in/g2", moved}};
    }
    auto readAll = [](CFSObject* o) {
        auto* f = static_cast<CFile*>(o);
        Bytes out(100000);
        uint64_t at = 0, done = 0;
        EXPECT_EQ(f->Read(&at, &done, out.data(), out.size()), api::OK);
        out.resize(done);
        return out;
    };
    {
        Mounted m(this);
        ASSERT_EQ(m.status, api::OK);
        CFileSystem* fs = m.vol.GetFileSystem();
        CFSObject* o = nullptr;
        for (uint64_t id : {dirId, fileId, movedId}) EXPECT_EQ(fs->OpenById(&id, 2, nullptr, &o), api::ERR_NOFILEEXISTS);
        uint64_t root = RefsPackFileId(0, 0x600);
        ASSERT_EQ(fs->OpenById(&root, 2, nullptr, &o), api::OK);
        EXPECT_EQ(o, fs->GetRoot());
        EXPECT_EQ(o->Flush(1), api::OK);   // only the hold it got

        uint64_t id = dirId;
        ASSERT_EQ(fs->OpenById(&id, 0, nullptr, &o), api::OK);
        ASSERT_EQ(o->GetKind(), FS_KIND_DIR);
        EXPECT_EQ(o->GetId(), dirId);
        uint64_t dirs = 0, files = 0;
        EXPECT_EQ(static_cast<CDir*>(o)->GetSubDirAndFilesCount(nullptr, &dirs, &files), api::OK);
        EXPECT_EQ(dirs, 1u);
        EXPECT_EQ(files, 1u);
        CFSObject* again = nullptr;
        EXPECT_EQ(fs->OpenById(&id, 2, nullptr, &again), api::OK);
        EXPECT_EQ(again, o);
        EXPECT_EQ(again->Flush(1), api::OK);
        EXPECT_EQ(o->Flush(1), api::OK);

        for (const auto& [wanted, want] : {std::pair{fileId, body}, std::pair{movedId, moved}}) {
            id = wanted;
            ASSERT_EQ(fs->OpenById(&id, 0, nullptr, &o), api::OK);
            ASSERT_EQ(o->GetKind(), FS_KIND_FILE);
            EXPECT_EQ(o->GetId(), wanted);
            EXPECT_EQ(readAll(o), want);
            EXPECT_EQ(fs->OpenById(&id, 2, nullptr, &again), api::OK);
            EXPECT_EQ(again, o);
            EXPECT_EQ(again->Flush(1), api::OK);
            EXPECT_EQ(o->Flush(1), api::OK);
        }

        // Link rows made by hand in /d: one back to /d itself, and one to
        // /d/in whose row there links on again.
        struct Links {
            CRefsNode *d, *in;
            uint64_t dId, inId;
        };
        CDir* d = nullptr;
        CDir* in = nullptr;
        ASSERT_EQ(m.vol.OpenObject(kUtf8, "/d/in", &in), api::OK);
        d = in->GetParentDir();
        Links links{static_cast<CDirRefs*>(d)->Node(), static_cast<CDirRefs*>(in)->Node(), 0, 0};
        links.dId = links.d->DirectoryId();
        links.inId = links.in->DirectoryId();
        auto* refs = static_cast<CFileSystemRefs*>(fs);
        ASSERT_EQ(refs->RunOperation(
                      [](void* c, CmsTrCtx* tr) -> api::status_t {
                          auto* l = static_cast<Links*>(c);
                          api::status_t st = CRefsNode::SetIdRow(tr, l->d, 0x7700, nullptr, 0x7700, l->dId);
                          if (!st) st = CRefsNode::SetIdRow(tr, l->d, 0x7701, nullptr, 0x7702, l->inId);
                          if (!st) st = CRefsNode::SetIdRow(tr, l->in, 0x7702, nullptr, 0x7703, l->dId);
                          return st;
                      },
                      &links),
                  api::OK);
        EXPECT_EQ(m.vol.ReleaseObject(in), api::OK);
        for (const uint64_t number : {0x7700u, 0x7701u}) {
            id = RefsPackFileId(number, links.dId);
            EXPECT_EQ(fs->OpenById(&id, 0, nullptr, &o), api::ERR_INVALIDARG) << number;
        }
        id = RefsPackFileId(0x7777, links.dId);
        EXPECT_EQ(fs->OpenById(&id, 0, nullptr, &o), api::ERR_NOFILEEXISTS);
        id = RefsPackFileId(0, 0x7777);
        EXPECT_EQ(fs->OpenById(&id, 0, nullptr, &o), api::ERR_NOFILEEXISTS);
    }
    Mounted m(this);
    ASSERT_EQ(m.status, api::OK);
    std::map<std::string, Bytes> found;
    Walk(m.vol, "", &found);
    EXPECT_EQ(found, model);
    m.vol.Unmount();
    ExpectChecked(2, 2);
}



// An object the volume holds open, opened again by id: each holder closes
// its own, in either order, and the other goes on reading; the root too.
TEST_P(RefsRoundTrip, OpenByIdOfAnOpenObjectLeavesItsHolderAlone) {
    const Bytes body = Pattern(5000, 2);
    Mounted m(this);
    ASSERT_EQ(m.status, api::OK);
    ASSERT_EQ(m.vol.CreateDirectory(kUtf8, "/d", nullptr), api::OK);
    Write(m.vol, "/d/f", body);
    CFileSystem* fs = m.vol.GetFileSystem();
    auto readAt = [&body](CFile* f) {
        Bytes out(body.size() + 10);
        uint64_t at = 0, done = 0;
        EXPECT_EQ(f->Read(&at, &done, out.data(), out.size()), api::OK);
        out.resize(done);
        return out;
    };
    FSObjectInfo info{};
    ASSERT_EQ(m.vol.GetObjectInfo(kUtf8, "/d/f", &info), api::OK);
    for (const bool byIdFirst : {true, false}) {
        FileHandle* h = nullptr;
        ASSERT_EQ(m.vol.OpenFile(&h, kUtf8, "/d/f", 0), api::OK);
        uint64_t id = info.id;
        CFSObject* o = nullptr;
        ASSERT_EQ(fs->OpenById(&id, 0, nullptr, &o), api::OK);
        ASSERT_EQ(o->GetKind(), FS_KIND_FILE);
        if (byIdFirst) {
            EXPECT_EQ(o->Flush(1), api::OK);
            Bytes back(body.size() + 10);
            uint64_t done = 0;
            ASSERT_EQ(m.vol.Read(&done, back.data(), back.size(), h), api::OK);
            back.resize(done);
            EXPECT_EQ(back, body);
            EXPECT_EQ(m.vol.CloseFile(h), api::OK);
        } else {
            EXPECT_EQ(m.vol.CloseFile(h), api::OK);
            EXPECT_EQ(readAt(static_cast<CFile*>(o)), body);
            EXPECT_EQ(o->Flush(1), api::OK);
        }
    }
    for (uint64_t id : {RefsPackFileId(0, 0x600), uint64_t(0)}) {
        if (!id) {
            ASSERT_EQ(m.vol.GetObjectInfo(kUtf8, "/d", &info), api::OK);
            id = info.id;
        }
        CDir* d = nullptr;
        ASSERT_EQ(m.vol.OpenObject(kUtf8, "/d", &d), api::OK);
        CFSObject* o = nullptr;
        ASSERT_EQ(fs->OpenById(&id, 0, nullptr, &o), api::OK);
        ASSERT_EQ(o->GetKind(), FS_KIND_DIR);
        EXPECT_EQ(o->Flush(1), api::OK);
        uint64_t dirs = 0, files = 0;
        EXPECT_EQ(d->GetSubDirAndFilesCount(nullptr, &dirs, &files), api::OK);
        EXPECT_EQ(files, 1u);
        EXPECT_EQ(m.vol.ReleaseObject(d), api::OK);
    }
    EXPECT_EQ(Read(m.vol, "/d/f"), body);
}

// One count for every holder of a file: a handle (holding the chain up to
// the root) and a holder by id (a reference on the object alone), the by-id
// open made before or after the handle's, the file unlinked while both hold
// it or not. Whatever the order of the closes (handle first, by id first,
// flushes between), each holder reads the file's data until its own close,
// the file goes with the last one, the root's count comes back, and after
// a remount the tree equals the model and the checker finds it clean.
TEST_P(RefsRoundTrip, HandlesAndHoldersByIdShareOneCount) {
    enum class Order { HandleFirst, ByIdFirst, FlushBetween };
    struct Case {
        Order order;
        bool byIdFirstOpened;
        bool unlinked;
    };
    std::vector<Case> cases;
    for (const Order order : {Order::HandleFirst, Order::ByIdFirst, Order::FlushBetween})
        for (const bool byIdFirstOpened : {true, false})
            for (const bool unlinked : {false, true}) cases.push_back({order, byIdFirstOpened, unlinked});
    const Bytes body = Pattern(40000, 6);
    std::map<std::string, Bytes> model{{"/d", Bytes{'<', 'd', 'i', 'r', '>'}}};
    {
        Mounted m(this);
        ASSERT_EQ(m.status, api::OK);
        CFileSystem* fs = m.vol.GetFileSystem();
        ASSERT_EQ(m.vol.CreateDirectory(kUtf8, "/d", nullptr), api::OK);
        const int32_t rootRefs = fs->GetRoot()->GetRefCount();
        for (size_t i = 0; i < cases.size(); ++i) {
            const Case& c = cases[i];
            SCOPED_TRACE(testing::Message() << "case " << i);
            const std::string path = "/d/f" + std::to_string(i);
            const Bytes data = Pattern(body.size() - i, uint8_t(i));
            Write(m.vol, path, data);
            FSObjectInfo info{};
            ASSERT_EQ(m.vol.GetObjectInfo(kUtf8, path.c_str(), &info), api::OK);
            FileHandle* h = nullptr;
            CFSObject* o = nullptr;
            uint64_t id = info.id;
            auto openById = [&] { ASSERT_EQ(fs->OpenById(&id, 0, nullptr, &o), api::OK); };
            if (c.byIdFirstOpened) {
                ASSERT_NO_FATAL_FAILURE(openById());
            }
            ASSERT_EQ(m.vol.OpenFile(&h, kUtf8, path.c_str(), 0), api::OK);
            if (!c.byIdFirstOpened) {
                ASSERT_NO_FATAL_FAILURE(openById());
            }
            ASSERT_EQ(o, h->file);
            if (c.unlinked) {
                ASSERT_EQ(m.vol.DeleteFile(kUtf8, path.c_str()), api::OK);
                EXPECT_EQ(m.vol.GetObjectInfo(kUtf8, path.c_str(), &info), api::ERR_NOFILEEXISTS);
            } else {
                model[path] = data;
            }
            auto byId = [&] {
                Bytes out(data.size() + 10);
                uint64_t at = 0, done = 0;
                EXPECT_EQ(static_cast<CFile*>(o)->Read(&at, &done, out.data(), out.size()), api::OK);
                out.resize(done);
                return out;
            };
            auto byHandle = [&] {
                const uint64_t zero = 0;
                EXPECT_EQ(m.vol.Seek(h, &zero, FS_SEEK_SET), api::OK);
                Bytes out(data.size() + 10);
                uint64_t done = 0;
                EXPECT_EQ(m.vol.Read(&done, out.data(), out.size(), h), api::OK);
                out.resize(done);
                return out;
            };
            EXPECT_EQ(byId(), data);
            EXPECT_EQ(byHandle(), data);
            switch (c.order) {
            case Order::HandleFirst:
                EXPECT_EQ(m.vol.CloseFile(h), api::OK);
                EXPECT_EQ(byId(), data);
                EXPECT_EQ(o->Flush(1), api::OK);
                break;
            case Order::ByIdFirst:
                EXPECT_EQ(o->Flush(1), api::OK);
                EXPECT_EQ(byHandle(), data);
                EXPECT_EQ(m.vol.CloseFile(h), api::OK);
                break;
            case Order::FlushBetween:
                EXPECT_EQ(m.vol.Flush(), api::OK);
                EXPECT_EQ(fs->Flush(1), api::OK);
                EXPECT_EQ(byId(), data);
                EXPECT_EQ(o->Flush(1), api::OK);
                EXPECT_EQ(m.vol.Flush(), api::OK);
                EXPECT_EQ(byHandle(), data);
                EXPECT_EQ(m.vol.CloseFile(h), api::OK);
                break;
            }
            EXPECT_EQ(fs->GetRoot()->GetRefCount(), rootRefs);
            // Nothing holds the file any more: it is closed.
            id = info.id;
            EXPECT_EQ(fs->OpenById(&id, 2, nullptr, &o), api::ERR_NOFILEEXISTS);
            if (c.unlinked) {
                EXPECT_EQ(m.vol.GetObjectInfo(kUtf8, path.c_str(), &info), api::ERR_NOFILEEXISTS);
            } else {
                EXPECT_EQ(Read(m.vol, path), data);
            }
        }
        // "$Orphan", which the volume keeps open by itself, handed out by id:
        // its holder's release leaves it to the volume.
        FileHandle* h = nullptr;
        Write(m.vol, "/d/o", body);
        ASSERT_EQ(m.vol.OpenFile(&h, kUtf8, "/d/o", 0), api::OK);
        ASSERT_EQ(m.vol.DeleteFile(kUtf8, "/d/o"), api::OK);
        Write(m.vol, "/d/o", body);
        model["/d/o"] = body;
        EXPECT_EQ(m.vol.CloseFile(h), api::OK);
        FSObjectInfo info{};
        ASSERT_EQ(m.vol.GetObjectInfo(kUtf8, "/$Orphan", &info), api::OK);
        for (int round = 0; round < 2; ++round) {
            uint64_t id = info.id;
            CFSObject* o = nullptr;
            ASSERT_EQ(fs->OpenById(&id, round ? 2 : 0, nullptr, &o), api::OK) << round;
            EXPECT_EQ(o->Flush(1), api::OK);
        }
        EXPECT_EQ(fs->GetRoot()->GetRefCount(), rootRefs);
    }
    Mounted m(this);
    ASSERT_EQ(m.status, api::OK);
    std::map<std::string, Bytes> found;
    Walk(m.vol, "", &found);
    EXPECT_EQ(found, model);
    m.vol.Unmount();
    ExpectChecked(model.size() - 1, 1);
}

// Directories kept open only for an object below held by id go with that
// holder's release, and a by-id object found by a delete's own look-up does
// not stay listed under the name that is gone:
//  - /a/b/f held by a handle and by id, the handle closed first; then a
//    handle on /a/x comes and goes;
//  - a directory opened by id, then a file in it by id, released in that
//    order;
//  - /d/g opened by id while /d is closed, deleted, made again and deleted
//    again (the new file goes), then made once more and renamed.
// Nothing is left open (the fixture expects no memory in use after the
// unmount), and after a remount the tree equals the model and checks clean.
TEST_P(RefsRoundTrip, HoldersByIdReleaseTheDirectoriesKeptForThem) {
    const Bytes body = Pattern(9000, 3);
    const Bytes other = Pattern(7000, 8);
    std::map<std::string, Bytes> model{{"/a", Bytes{'<', 'd', 'i', 'r', '>'}},
                                       {"/a/b", Bytes{'<', 'd', 'i', 'r', '>'}},
                                       {"/d", Bytes{'<', 'd', 'i', 'r', '>'}}};
    {
        Mounted m(this);
        ASSERT_EQ(m.status, api::OK);
        CFileSystem* fs = m.vol.GetFileSystem();
        for (const char* d : {"/a", "/a/b", "/d"}) {
            ASSERT_EQ(m.vol.CreateDirectory(kUtf8, d, nullptr), api::OK) << d;
        }
        Write(m.vol, "/a/b/f", body);
        model["/a/b/f"] = body;
        auto idOf = [&](const char* path) {
            FSObjectInfo info{};
            EXPECT_EQ(m.vol.GetObjectInfo(kUtf8, path, &info), api::OK) << path;
            return info.id;
        };
        auto isOpen = [&](uint64_t id) {
            CFSObject* o = nullptr;
            const api::status_t st = fs->OpenById(&id, 2, nullptr, &o);
            if (st == api::OK) {
                EXPECT_EQ(o->Flush(1), api::OK);
            }
            return st == api::OK;
        };
        const uint64_t aId = idOf("/a"), bId = idOf("/a/b"), fId = idOf("/a/b/f");

        FileHandle* h = nullptr;
        ASSERT_EQ(m.vol.OpenFile(&h, kUtf8, "/a/b/f", 0), api::OK);
        uint64_t id = fId;
        CFSObject* o = nullptr;
        ASSERT_EQ(fs->OpenById(&id, 0, nullptr, &o), api::OK);
        EXPECT_EQ(m.vol.CloseFile(h), api::OK);
        EXPECT_EQ(o->Flush(1), api::OK);
        EXPECT_FALSE(isOpen(bId));
        EXPECT_FALSE(isOpen(aId));
        Write(m.vol, "/a/x", other);
        model["/a/x"] = other;
        EXPECT_EQ(Read(m.vol, "/a/b/f"), body);

        id = bId;
        CFSObject* dir = nullptr;
        ASSERT_EQ(fs->OpenById(&id, 0, nullptr, &dir), api::OK);
        id = fId;
        ASSERT_EQ(fs->OpenById(&id, 0, nullptr, &o), api::OK);
        EXPECT_EQ(dir->Flush(1), api::OK);
        EXPECT_EQ(o->Flush(1), api::OK);
        EXPECT_FALSE(isOpen(fId));
        EXPECT_FALSE(isOpen(bId));

        Write(m.vol, "/d/g", body);
        id = idOf("/d/g");
        ASSERT_EQ(fs->OpenById(&id, 0, nullptr, &o), api::OK);
        FSObjectInfo info{};
        ASSERT_EQ(m.vol.DeleteFile(kUtf8, "/d/g"), api::OK);
        EXPECT_EQ(m.vol.GetObjectInfo(kUtf8, "/d/g", &info), api::ERR_NOFILEEXISTS);
        Write(m.vol, "/d/g", other);
        EXPECT_EQ(Read(m.vol, "/d/g"), other);
        ASSERT_EQ(m.vol.DeleteFile(kUtf8, "/d/g"), api::OK);
        EXPECT_EQ(m.vol.GetObjectInfo(kUtf8, "/d/g", &info), api::ERR_NOFILEEXISTS);
        Write(m.vol, "/d/g", other);
        ASSERT_EQ(m.vol.Rename(kUtf8, "/d/g", "/d/h"), api::OK);
        EXPECT_EQ(m.vol.GetObjectInfo(kUtf8, "/d/g", &info), api::ERR_NOFILEEXISTS);
        EXPECT_EQ(Read(m.vol, "/d/h"), other);
        model["/d/h"] = other;
        // The first file, still held by id, reads on until its release.
        Bytes out(body.size() + 10);
        uint64_t at = 0, done = 0;
        EXPECT_EQ(static_cast<CFile*>(o)->Read(&at, &done, out.data(), out.size()), api::OK);
        out.resize(done);
        EXPECT_EQ(out, body);
        EXPECT_EQ(o->Flush(1), api::OK);
    }
    Mounted m(this);
    ASSERT_EQ(m.status, api::OK);
    std::map<std::string, Bytes> found;
    Walk(m.vol, "", &found);
    EXPECT_EQ(found, model);
    m.vol.Unmount();
    ExpectChecked(3, 3);
}

// Objects held only by id (their directories closed) when the volume is
// unmounted close with it: an unlinked one is deleted then (a directory
// released by its holder before goes at that release), a kept one stays
// as it was, nothing stays in memory, and after a remount the tree
// equals the model, the free space is back and the checker finds it clean.
TEST_P(RefsRoundTrip, HoldersByIdAtUnmountCloseWithTheVolume) {
    struct Case {
        const char* path;
        bool dir;
        bool unlinked;
        bool released;   // by its holder before the unmount
    };
    const Case cases[] = {{"/d/f", false, true, false}, {"/d/g", false, false, false}, {"/d/e", true, true, false},
                          {"/d/r", true, true, true},   {"/d/k", true, false, false}};
    const Bytes body = Pattern(25000, 5);
    const Bytes dirMark{'<', 'd', 'i', 'r', '>'};
    uint64_t freeBefore = 0;
    for (int session = 0; session < 2; ++session) {
        Mounted m(this);
        ASSERT_EQ(m.status, api::OK);
        if (!session) {
            ASSERT_EQ(m.vol.CreateDirectory(kUtf8, "/d", nullptr), api::OK);
            ASSERT_EQ(m.vol.CreateDirectory(kUtf8, "/d/k", nullptr), api::OK);
            Write(m.vol, "/d/g", body);
        }
        freeBefore = m.Free();
    }
    const std::map<std::string, Bytes> model{{"/d", dirMark}, {"/d/k", dirMark}, {"/d/g", body}};
    {
        Mounted m(this);
        ASSERT_EQ(m.status, api::OK);
        CFileSystem* fs = m.vol.GetFileSystem();
        for (const Case& c : cases) {
            SCOPED_TRACE(c.path);
            if (c.unlinked && c.dir) {
                ASSERT_EQ(m.vol.CreateDirectory(kUtf8, c.path, nullptr), api::OK);
            } else if (c.unlinked) {
                Write(m.vol, c.path, body);
            }
            FSObjectInfo info{};
            ASSERT_EQ(m.vol.GetObjectInfo(kUtf8, c.path, &info), api::OK);
            uint64_t id = info.id;
            CFSObject* o = nullptr;
            ASSERT_EQ(fs->OpenById(&id, 0, nullptr, &o), api::OK);
            ASSERT_EQ(o->GetKind(), c.dir ? FS_KIND_DIR : FS_KIND_FILE);
            if (c.unlinked) {
                ASSERT_EQ(c.dir ? m.vol.DeleteDirectory(kUtf8, c.path) : m.vol.DeleteFile(kUtf8, c.path), api::OK);
                EXPECT_EQ(m.vol.GetObjectInfo(kUtf8, c.path, &info), api::ERR_NOFILEEXISTS);
            }
            if (c.released) {
                EXPECT_EQ(o->Flush(1), api::OK);
            }
        }
        // The other holders keep their objects past the unmount below.
    }
    {
        Mounted m(this);
        ASSERT_EQ(m.status, api::OK);
        std::map<std::string, Bytes> found;
        Walk(m.vol, "", &found);
        EXPECT_EQ(found, model);
        EXPECT_EQ(m.Free(), freeBefore);
    }
    ExpectChecked(1, 2);
}

// A directory deleted while a file in it is open: the handle reads on, its
// close gives back the chain it held and deletes the file, and after a
// remount nothing is left of either.
TEST_P(RefsRoundTrip, DeletedDirectoryWithAnOpenFileGoesAtTheFilesClose) {
    const Bytes body = Pattern(30000, 9);
    uint64_t freeBefore = 0;
    for (int session = 0; session < 2; ++session) {
        Mounted m(this);
        ASSERT_EQ(m.status, api::OK);
        freeBefore = m.Free();
    }
    {
        Mounted m(this);
        ASSERT_EQ(m.status, api::OK);
        ASSERT_EQ(m.vol.CreateDirectory(kUtf8, "/d", nullptr), api::OK);
        Write(m.vol, "/d/f", body);
        CDir* root = m.vol.GetFileSystem()->GetRoot();
        const int32_t rootRefs = root->GetRefCount();
        FileHandle* h = nullptr;
        ASSERT_EQ(m.vol.OpenFile(&h, kUtf8, "/d/f", 0), api::OK);
        ASSERT_EQ(m.vol.DeleteDirectory(kUtf8, "/d"), api::OK);
        FSObjectInfo info{};
        EXPECT_EQ(m.vol.GetObjectInfo(kUtf8, "/d", &info), api::ERR_NOFILEEXISTS);
        Bytes back(body.size() + 10);
        uint64_t done = 0;
        ASSERT_EQ(m.vol.Read(&done, back.data(), back.size(), h), api::OK);
        back.resize(done);
        EXPECT_EQ(back, body);
        EXPECT_EQ(m.vol.CloseFile(h), api::OK);
        EXPECT_EQ(root->GetRefCount(), rootRefs);
    }
    {
        Mounted m(this);
        ASSERT_EQ(m.status, api::OK);
        std::map<std::string, Bytes> found;
        Walk(m.vol, "", &found);
        EXPECT_TRUE(found.empty());
        EXPECT_EQ(m.Free(), freeBefore);
    }
    ExpectChecked(0, 0);
}

// A session deleting a file and then its directory, cut short at every
// write in turn (nothing written from that write on; or, the second time
// round, the cut write torn, its first half stored): mounted again, the
// volume lists the tree before the session, after the file went, or after
// both went, the checker reads it clean, and no memory stays behind. Under
// the sanitizers a sample of the cuts runs.
TEST_P(RefsRoundTrip, DeletionCutAtEveryWriteLeavesOneOfItsStates) {
    const Bytes dirMark{'<', 'd', 'i', 'r', '>'};
    const std::map<std::string, Bytes> before{{"/d", dirMark}, {"/d/f", Pattern(40000, 2)}, {"/keep", Pattern(900, 3)}};
    std::map<std::string, Bytes> fileGone = before, bothGone = before;
    fileGone.erase("/d/f");
    bothGone.erase("/d/f");
    bothGone.erase("/d");
    {
        Mounted m(this);
        ASSERT_EQ(m.status, api::OK);
        ASSERT_EQ(m.vol.CreateDirectory(kUtf8, "/d", nullptr), api::OK);
        Write(m.vol, "/d/f", before.at("/d/f"));
        Write(m.vol, "/keep", before.at("/keep"));
    }
    {
        Mounted m(this);
        ASSERT_EQ(m.status, api::OK);
    }
    Image image;
    ASSERT_NO_FATAL_FAILURE(TakeImage(&image));
    auto session = [&](int cut, bool directoryToo = true, bool torn = false) {
        dev->tearFailingWrite = torn;
        dev->failFromWrite = cut;
        {
            Mounted m(this);
            if (m.status == api::OK) {
                (void)m.vol.DeleteFile(kUtf8, "/d/f");
                if (directoryToo) (void)m.vol.DeleteDirectory(kUtf8, "/d");
            }
        }
        dev->failFromWrite = -1;
    };
    // The free space of each state, reached without a cut.
    ASSERT_NO_FATAL_FAILURE(Restore(image));
    const uint64_t freeBefore = FreeNow();
    ASSERT_NO_FATAL_FAILURE(Restore(image));
    session(-1, false);
    const uint64_t freeFileGone = FreeNow();
    ASSERT_NO_FATAL_FAILURE(Restore(image));
    session(-1);
    const size_t total = dev->writes.size();
    ASSERT_GT(total, 0u);
    const uint64_t freeBothGone = FreeNow();
    EXPECT_LT(freeBefore, freeFileGone);
    EXPECT_LT(freeFileGone, freeBothGone);
    for (size_t n = 0; n < 2 * total; ++n) {
        const size_t k = n % total;
        const bool torn = n >= total;
        if (!testsupport::Picked(n, 2 * total, 8)) continue;
        SCOPED_TRACE(testing::Message() << "cut at write " << k << (torn ? ", torn" : ""));
        ASSERT_NO_FATAL_FAILURE(Restore(image));
        session(int(k), true, torn);
        std::map<std::string, Bytes> found;
        uint64_t free = 0;
        {
            Mounted m(this);
            ASSERT_EQ(m.status, api::OK);
            Walk(m.vol, "", &found);
            free = m.Free();
        }
        EXPECT_TRUE(found == before || found == fileGone || found == bothGone) << found.size();
        // Exactly the free space of the state found without a cut: what a
        // checkpoint held or a deletion freed when the power went is given
        // back by the mount after.
        EXPECT_EQ(free, found == before ? freeBefore : found == fileGone ? freeFileGone : freeBothGone);
        RefsClusterCount count;
        ASSERT_EQ(RefsCountClusters(&mm, &sm, &time, dev.get(), nullptr, &count), api::OK);
        EXPECT_EQ(count.leaked, 0u) << "first " << count.firstLeaked;
        EXPECT_EQ(count.unheld, 0u) << "first " << count.firstUnheld;
        EXPECT_EQ(count.shared, 0u) << "first " << count.firstShared;
        ASSERT_NO_FATAL_FAILURE(ExpectChecked(found.count("/d/f") + 1, found.count("/d")));
        // Objects whose close failed on the refusing volume went too.
        dev.reset();
        mem.reset();
        api::MemoryStats st{};
        ASSERT_EQ(mm.GetStats(&st), api::OK);
        EXPECT_EQ(st.currentBytes, 0u) << "cut at write " << k << " of " << total;
        if (st.currentBytes) break;
    }
}

// A session that creates, writes, renames across directories, deletes and
// makes a directory, cut short at every write in turn (nothing written from
// that write on; a sample of the cuts under the sanitizers). Mounted again
// writable, the volume lists one of the session's states with exactly that
// state's free space; a file written then fills clusters the mount gave
// back and reads back with the rest; the count finds no cluster held that
// nothing reaches, none reached and free, none claimed twice, and the
// checker reads it clean.
TEST_P(RefsRoundTrip, SessionCutAtEveryWriteKeepsNoClusterHeldForNothing) {
    const Bytes dirMark{'<', 'd', 'i', 'r', '>'};
    using Tree = std::map<std::string, Bytes>;
    const Tree start{{"/d", dirMark}, {"/d/a", Pattern(30000, 5)}, {"/b", Pattern(5000, 6)}};
    {
        Mounted m(this);
        ASSERT_EQ(m.status, api::OK);
        ASSERT_EQ(m.vol.CreateDirectory(kUtf8, "/d", nullptr), api::OK);
        Write(m.vol, "/d/a", start.at("/d/a"));
        Write(m.vol, "/b", start.at("/b"));
    }
    Image image;
    ASSERT_NO_FATAL_FAILURE(TakeImage(&image));
    // The session's steps, each one call of the volume interface, and the
    // tree after each.
    const Bytes fresh = Pattern(20000, 7), grown = Pattern(90000, 8);
    std::vector<Tree> states{start};
    auto step = [&](auto change) {
        Tree t = states.back();
        change(t);
        states.push_back(t);
    };
    step([&](Tree& t) { t["/d/new"] = fresh; });
    step([&](Tree& t) {
        t["/a2"] = t["/d/a"];
        t.erase("/d/a");
    });
    step([&](Tree& t) { t.erase("/b"); });
    // The overwrite lands in place before the growth is on the disk: a cut
    // between leaves the old length with the new bytes.
    const size_t overwritten = states.size();
    step([&](Tree& t) { t["/a2"] = Bytes(grown.begin(), grown.begin() + 30000); });
    step([&](Tree& t) { t["/a2"] = grown; });
    step([&](Tree& t) { t["/e"] = dirMark; });
    step([&](Tree& t) { t.erase("/d/new"); });
    // Runs the first `steps` steps; failures are the cut's.
    auto session = [&](int cut, size_t steps) {
        dev->failFromWrite = cut;
        {
            Mounted m(this);
            if (m.status == api::OK) {
                const std::vector<std::function<void()>> calls{
                    [&] {
                        FileHandle* h = nullptr;
                        if (m.vol.OpenFile(&h, kUtf8, "/d/new", FS_OPEN_CREATE) == api::OK) {
                            uint64_t done = 0;
                            (void)m.vol.Write(&done, fresh.data(), fresh.size(), h);
                            (void)m.vol.CloseFile(h);
                        }
                    },
                    [&] { (void)m.vol.Rename(kUtf8, "/d/a", "/a2"); },
                    [&] { (void)m.vol.DeleteFile(kUtf8, "/b"); },
                    [&] {
                        FileHandle* h = nullptr;
                        if (m.vol.OpenFile(&h, kUtf8, "/a2", 0) == api::OK) {
                            uint64_t done = 0;
                            (void)m.vol.Write(&done, grown.data(), grown.size(), h);
                            (void)m.vol.CloseFile(h);
                        }
                    },
                    [&] { (void)m.vol.CreateDirectory(kUtf8, "/e", nullptr); },
                    [&] { (void)m.vol.DeleteFile(kUtf8, "/d/new"); }};
                // The in-place state has no call of its own.
                for (size_t i = 0, c = 0; i < steps && c < calls.size(); ++i)
                    if (i + 1 != overwritten) calls[c++]();
            }
        }
        dev->failFromWrite = -1;
    };
    // Each state's tree and free space, reached without a cut.
    std::vector<uint64_t> freeOf;
    size_t total = 0;
    for (size_t i = 0; i < states.size(); ++i) {
        if (i == overwritten) {
            freeOf.push_back(freeOf.back());   // the old length's clusters
            continue;
        }
        ASSERT_NO_FATAL_FAILURE(Restore(image));
        dev->writes.clear();
        session(-1, i);
        total = dev->writes.size();
        Mounted m(this);
        ASSERT_EQ(m.status, api::OK);
        Tree found;
        Walk(m.vol, "", &found);
        ASSERT_TRUE(found == states[i]) << "state " << i;
        freeOf.push_back(m.Free());
    }
    ASSERT_GT(total, 0u);
    const Bytes after = Pattern(100000, 9);
    std::set<size_t> reached;
    for (size_t k = 0; k < total; ++k) {
        if (!testsupport::Picked(k, total, 8)) continue;
        SCOPED_TRACE(k);
        ASSERT_NO_FATAL_FAILURE(Restore(image));
        session(int(k), states.size());
        Tree found;
        size_t which = states.size();
        {
            Mounted m(this);
            ASSERT_EQ(m.status, api::OK);
            Walk(m.vol, "", &found);
            for (size_t i = 0; i < states.size(); ++i)
                if (found == states[i]) which = i;
            std::string seen;
            for (const auto& [path, body] : found) {
                size_t same = 0;
                for (const Tree& t : states)
                    if (t.count(path) && t.at(path) == body) ++same;
                seen += " " + path + ":" + std::to_string(body.size()) + (same ? "" : "?");
            }
            ASSERT_LT(which, states.size()) << seen;
            reached.insert(which);
            EXPECT_EQ(m.Free(), freeOf[which]);
            // New data over whatever the mount gave back.
            Write(m.vol, "/after", after);
        }
        found["/after"] = after;
        {
            Mounted m(this);
            ASSERT_EQ(m.status, api::OK);
            Tree back;
            Walk(m.vol, "", &back);
            EXPECT_TRUE(back == found);
        }
        RefsClusterCount count;
        ASSERT_EQ(RefsCountClusters(&mm, &sm, &time, dev.get(), nullptr, &count), api::OK);
        EXPECT_EQ(count.leaked, 0u) << "first " << count.firstLeaked;
        EXPECT_EQ(count.unheld, 0u) << "first " << count.firstUnheld;
        EXPECT_EQ(count.shared, 0u) << "first " << count.firstShared;
        EXPECT_EQ(count.used, count.reached);
        uint64_t files = 0, dirs = 0;
        for (const auto& [path, body] : found) (body == dirMark ? dirs : files) += 1;
        ASSERT_NO_FATAL_FAILURE(ExpectChecked(files, dirs));
        if (HasFailure()) break;
    }
    // The cuts land all through the session (the in-place state only
    // where a cut falls inside the overwrite); a sample reaches fewer.
    EXPECT_GE(reached.size(), testsupport::SampleSweeps() ? size_t{3} : states.size() - 1);
}

// Closing a file is its durable point: a session making files one after
// another, cut short at every write in turn, mounts again with the checker
// clean and every file whose close answered OK there with its bytes; the
// only other file that may be found is the one being closed at the cut,
// whole. The sweep runs twice: the cut write lost whole, then torn (its
// first half stored). Under the sanitizers a sample of the cuts runs.
TEST_P(RefsRoundTrip, ClosedFilesSurviveACutAtEveryWrite) {
    const Bytes dirMark{'<', 'd', 'i', 'r', '>'};
    const std::vector<std::pair<std::string, Bytes>> files{
        {"/d/a", Pattern(20000, 1)}, {"/d/b", Pattern(70000, 2)}, {"/c", Pattern(5000, 3)}, {"/d/e", Bytes{}}};
    // The formatted volume's first mount makes its root: kept as the image.
    {
        Mounted m(this);
        ASSERT_EQ(m.status, api::OK);
    }
    Image image;
    ASSERT_NO_FATAL_FAILURE(TakeImage(&image));
    // Makes the files in turn; answers how many closes answered OK.
    auto session = [&](int cut, bool torn = false) {
        dev->failFromWrite = cut;
        dev->tearFailingWrite = torn;
        size_t closed = 0;
        {
            Mounted m(this);
            if (m.status == api::OK && m.vol.CreateDirectory(kUtf8, "/d", nullptr) == api::OK)
                for (const auto& [path, body] : files) {
                    FileHandle* h = nullptr;
                    if (m.vol.OpenFile(&h, kUtf8, path.c_str(), FS_OPEN_CREATE) != api::OK) break;
                    uint64_t done = 0;
                    const bool written = body.empty() || m.vol.Write(&done, body.data(), body.size(), h) == api::OK;
                    if (m.vol.CloseFile(h) != api::OK || !written) break;
                    ++closed;
                }
        }
        dev->failFromWrite = -1;
        return closed;
    };
    ASSERT_NO_FATAL_FAILURE(Restore(image));
    ASSERT_EQ(session(-1), files.size());
    const size_t total = dev->writes.size();
    ASSERT_GT(total, 0u);
    for (size_t n = 0; n < 2 * total; ++n) {
        const size_t k = n % total;
        const bool torn = n >= total;
        if (!testsupport::Picked(n, 2 * total, 8)) continue;
        SCOPED_TRACE(testing::Message() << "cut at write " << k << (torn ? ", torn" : ""));
        ASSERT_NO_FATAL_FAILURE(Restore(image));
        const size_t closed = session(int(k), torn);
        std::map<std::string, Bytes> found;
        {
            Mounted m(this);
            ASSERT_EQ(m.status, api::OK);
            Walk(m.vol, "", &found);
        }
        for (size_t i = 0; i < closed; ++i) {
            const auto& [path, body] = files[i];
            ASSERT_TRUE(found.count(path)) << path << " closed before the cut at write " << k;
            EXPECT_EQ(found.at(path), body) << path;
        }
        EXPECT_TRUE(!closed || found.count("/d") == 1) << "a file was closed in /d";
        for (const auto& [path, body] : found) {
            if (body == dirMark) {
                EXPECT_EQ(path, "/d");
                continue;
            }
            size_t i = 0;
            while (i < files.size() && files[i].first != path) ++i;
            ASSERT_LT(i, files.size()) << path;
            EXPECT_LE(i, closed) << path << " found, but it was made after the one being closed at the cut";
            EXPECT_EQ(body, files[i].second) << path;
        }
        uint64_t inD = 0, inRoot = 0;
        for (const auto& [path, body] : found)
            if (body != dirMark) ++(path.rfind("/d/", 0) == 0 ? inD : inRoot);
        ASSERT_NO_FATAL_FAILURE(ExpectChecked(inD + inRoot, found.count("/d")));
        dev.reset();
        mem.reset();
        api::MemoryStats st{};
        ASSERT_EQ(mm.GetStats(&st), api::OK);
        EXPECT_EQ(st.currentBytes, 0u) << "cut at write " << k << " of " << total;
        if (st.currentBytes) break;
    }
}

} // namespace

namespace {

// A file changed, closed, opened again and changed once more in one
// session, its directory large enough for a tree of several nodes, cut
// short at every write from the first close on (nothing written from that
// write on; a sample under the sanitizers): mounted again, the volume lists
// the tree after one of the closes, and the checker reads it clean. Nodes written at the first close and still cached when the
// directory is opened again must not be changed where the last checkpoint
// has them. The write generations run past 32 bits all through.
TEST_P(RefsRoundTrip, ReopenedFileChangedUnderACutAtEveryWrite) {
    CmsBPlusTable::SkipGenerations(uint64_t{1} << 32);
    const Bytes dirMark{'<', 'd', 'i', 'r', '>'};
    using Tree = std::map<std::string, Bytes>;
    // Long names fill the directory's nodes with few files.
    constexpr int kFiles = 100;
    const std::string stem = "/d/" + std::string(200, 'n');
    Tree start{{"/d", dirMark}};
    {
        Mounted m(this);
        ASSERT_EQ(m.status, api::OK);
        ASSERT_EQ(m.vol.CreateDirectory(kUtf8, "/d", nullptr), api::OK);
        for (int i = 0; i < kFiles; ++i) {
            const std::string path = stem + std::to_string(i);
            start[path] = Pattern(size_t(i % 7) * 100, uint8_t(i));
            Write(m.vol, path, start[path]);
        }
    }
    Image image;
    ASSERT_NO_FATAL_FAILURE(TakeImage(&image));
    const std::string target = stem + "50";
    const Bytes first = Pattern(9000, 40), second = Pattern(30000, 41);
    std::vector<Tree> states{start, start, start};
    states[1][target] = first;
    states[2][target] = second;
    size_t firstClosed = 0;   // writes up to the first close
    auto session = [&](int cut) {
        dev->failFromWrite = cut;
        {
            Mounted m(this);
            if (m.status == api::OK)
                for (const Bytes* body : {&first, &second}) {
                    FileHandle* h = nullptr;
                    if (m.vol.OpenFile(&h, kUtf8, target.c_str(), FS_OPEN_TRUNCATE) != api::OK) break;
                    uint64_t done = 0;
                    (void)m.vol.Write(&done, body->data(), body->size(), h);
                    if (m.vol.CloseFile(h) != api::OK) break;
                    if (body == &first) firstClosed = dev->writes.size();
                }
        }
        dev->failFromWrite = -1;
    };
    ASSERT_NO_FATAL_FAILURE(Restore(image));
    dev->writes.clear();
    session(-1);
    const size_t total = dev->writes.size(), from = firstClosed;
    ASSERT_GT(total, from);
    {
        Mounted m(this);
        ASSERT_EQ(m.status, api::OK);
        Tree found;
        Walk(m.vol, "", &found);
        ASSERT_TRUE(found == states[2]);
    }
    // Cuts before the first close are other tests' matter: the sweep runs
    // from the opening again on.
    for (size_t k = from; k < total; ++k) {
        if (!testsupport::Picked(k - from, total - from, 8)) continue;
        SCOPED_TRACE(testing::Message() << "cut at write " << k << " of " << total);
        ASSERT_NO_FATAL_FAILURE(Restore(image));
        session(int(k));
        Tree found;
        {
            Mounted m(this);
            ASSERT_EQ(m.status, api::OK);
            Walk(m.vol, "", &found);
        }
        EXPECT_TRUE(found == states[1] || found == states[2])
            << target << " holds " << (found.count(target) ? found.at(target).size() : 0) << " bytes";
        ASSERT_NO_FATAL_FAILURE(ExpectChecked(kFiles, 1));
        if (HasFailure()) break;
    }
}


// The dump front end over a populated volume: the dump written, then
// restored onto a zeroed image; the restored image mounts read-only and
// lists the whole tree with every file's size, the contents reading as
// zeros (only metadata is dumped). Directories big enough for tables of
// their own and files whose runs outgrow their row are what a walk of the
// system tables alone would miss.
TEST_P(RefsRoundTrip, DumpRestoredOntoAZeroedImageListsTheWholeTree) {
    const uint64_t cluster = GetParam();
    ASSERT_NO_FATAL_FAILURE(MakePair(Pattern(cluster, 1)));
    {
        Mounted m(this);
        ASSERT_EQ(m.status, api::OK);
        ASSERT_EQ(m.vol.CreateDirectory(kUtf8, "/d/e", nullptr), api::OK);
        ASSERT_EQ(m.vol.CreateDirectory(kUtf8, "/d/e/g", nullptr), api::OK);
        for (int i = 0; i < 40; ++i) Write(m.vol, "/d/e/file" + std::to_string(i), Pattern(100 + i, uint8_t(i)));
        Write(m.vol, "/d/e/g/last", Pattern(3 * cluster + 5, 9));
        for (int i = 0; i < 30; ++i) ASSERT_TRUE(AppendToPair(m.vol, Pattern(cluster, uint8_t(i))));
    }
    std::map<std::string, Bytes> want;
    {
        Mounted m(this);
        ASSERT_EQ(m.status, api::OK);
        Walk(m.vol, "", &want);
    }
    ASSERT_EQ(want.size(), 46u);
    for (auto& [path, body] : want)
        if (body != Bytes{'<', 'd', 'i', 'r', '>'}) body.assign(body.size(), 0);

    // The dump's stream, in memory.
    testsupport::ZeroDevice empty{kVolumeBytes};
    CRWBlockMemFsDump stream(&mm, &empty);
    mainttest::RecordingSink sink;
    dev->readOnly = true;
    dev->writes.clear();
    ASSERT_EQ(FsDumpWrite(&mm, dev.get(), &stream, &sink, "v3", &std::snprintf), api::OK);
    EXPECT_TRUE(dev->writes.empty());
    dev.reset();
    mem = std::make_unique<CRWBlockMemFsDump>(&mm, &zero);
    ASSERT_EQ(FsDumpRestore(&mm, mem.get(), &stream, &sink, "v3", &std::sscanf), api::OK);
    dev = std::make_unique<testsupport::ImageDevice>(mem.get());
    dev->readOnly = true;
    std::map<std::string, Bytes> got;
    {
        Mounted m(this);
        ASSERT_EQ(m.status, api::OK);
        Walk(m.vol, "", &got);
    }
    EXPECT_TRUE(dev->writes.empty());
    EXPECT_EQ(got.size(), want.size());
    for (const auto& [path, body] : want) {
        ASSERT_TRUE(got.count(path)) << path;
        EXPECT_TRUE(got.at(path) == body) << path << ": " << got.at(path).size() << " bytes of " << body.size();
    }
}


// A sparse file whose allocation ends in a hole (its last cluster given
// back, the size kept): the map of that hole runs past the file's end, which
// the dump's walk takes as the end of the file, not as damage.
TEST_P(RefsRoundTrip, DumpWalksAFileEndingInAHole) {
    const uint64_t cluster = GetParam();
    {
        Mounted m(this);
        ASSERT_EQ(m.status, api::OK);
        Write(m.vol, "/s", Pattern(3 * cluster, 7));
        FileHandle* h = nullptr;
        ASSERT_EQ(m.vol.OpenFile(&h, kUtf8, "/s", 0), api::OK);
        auto* fs = static_cast<CFileSystemRefs*>(m.vol.GetFileSystem());
        CRefsNode* node = static_cast<CFileRefs*>(h->file)->Node();
        ASSERT_EQ(fs->RunOperation(
                      [](void* c, CmsTrCtx* tr) -> api::status_t {
                          uint64_t freed = 0;
                          return static_cast<CRefsNode*>(c)->DataStream()->FreeRange(tr, {2, 1}, 0, &freed);
                      },
                      node),
                  api::OK);
        const uint64_t at = 2 * cluster, length = cluster;
        FsMapInfo map{};
        ASSERT_EQ(h->file->GetMap(&at, &length, 0, &map), api::OK);
        ASSERT_EQ(map.deviceOffset, FS_MAP_HOLE);
        ASSERT_GT(map.length, length) << "the hole must run past the file's end";
        EXPECT_EQ(m.vol.CloseFile(h), api::OK);
    }
    const FsDumpHookFn hook = GetFsMaintenanceHooks(FS_TYPE_REFS3).dump;
    ASSERT_NE(hook, nullptr);
    dev->readOnly = true;
    dev->writes.clear();
    uint8_t* bitmap = nullptr;
    uint32_t count = 0, shift = 0, outside = 0;
    ASSERT_EQ(hook(&mm, dev.get(), nullptr, &bitmap, &count, &shift, &outside, 0), api::OK);
    ASSERT_NE(bitmap, nullptr);
    mm.Free(bitmap);
    EXPECT_TRUE(dev->writes.empty());
}


// A delete whose flush (every operation ends with one) fails at its second
// checkpoint: the first one landed and names the deletion, the other slot
// still holds the checkpoint before it, which names the deleted file's
// clusters. None of them is trimmed or written over, neither then nor at the
// unmount; the volume takes no further writes; mounted again, the device
// reads the kept file whole and counts no cluster astray.
TEST_P(RefsRoundTrip, SecondCheckpointFailingKeepsTheDeletedFilesClusters) {
    const uint64_t cluster = GetParam();
    const Bytes keep = Pattern(3 * cluster + 100, 21), gone = Pattern(9 * cluster, 22);
    std::set<uint64_t> data;
    {
        Mounted m(this);
        ASSERT_EQ(m.status, api::OK);
        ASSERT_EQ(m.vol.CreateDirectory(kUtf8, "/d", nullptr), api::OK);
        Write(m.vol, "/d/keep", keep);
        Write(m.vol, "/d/gone", gone);
        FileHandle* h = nullptr;
        ASSERT_EQ(m.vol.OpenFile(&h, kUtf8, "/d/gone", 0), api::OK);
        for (uint64_t c = 0; c < gone.size() / cluster; ++c) {
            const uint64_t offset = c * cluster, length = cluster;
            FsMapInfo map{};
            ASSERT_EQ(h->file->GetMap(&offset, &length, 0, &map), api::OK);
            data.insert(uint64_t(map.deviceOffset) / cluster);
        }
        EXPECT_EQ(m.vol.CloseFile(h), api::OK);
    }
    ASSERT_EQ(data.size(), gone.size() / cluster);
    Image image;
    ASSERT_NO_FATAL_FAILURE(TakeImage(&image));
    // The session: the delete; `fail` is the index of the first write that
    // fails (-1: none). Answers the index of the delete's second checkpoint
    // block write.
    const auto session = [&](int fail, api::status_t* deleted) {
        Mounted m(this);
        EXPECT_EQ(m.status, api::OK);
        auto* fs = static_cast<CFileSystemRefs*>(m.vol.GetFileSystem());
        const std::set<uint64_t> slots = {fs->Slot(0).cluster, fs->Slot(1).cluster};
        const size_t from = dev->writes.size();
        dev->failFromWrite = fail;
        *deleted = m.vol.DeleteFile(kUtf8, "/d/gone");
        int second = -1, seen = 0;
        for (size_t i = from; i < dev->writes.size() && second < 0; ++i)
            if (slots.count(dev->writes[i].first / cluster) && ++seen == 2) second = int(i);
        if (fail >= 0) {
            EXPECT_NE(m.vol.CreateDirectory(kUtf8, "/d/later", nullptr), api::OK) << "the volume takes no more writes";
        }
        return second;
    };
    api::status_t deleted = api::OK;
    ASSERT_NO_FATAL_FAILURE(Restore(image));
    const int second = session(-1, &deleted);
    ASSERT_EQ(deleted, api::OK);
    ASSERT_GT(second, 0);

    ASSERT_NO_FATAL_FAILURE(Restore(image));
    dev->acceptDiscards = true;
    session(second, &deleted);
    EXPECT_NE(deleted, api::OK);
    for (const auto& [offset, length] : dev->discards)
        for (uint64_t c = offset / cluster; c < (offset + length + cluster - 1) / cluster; ++c)
            EXPECT_FALSE(data.count(c)) << "trimmed: " << c;
    dev->failFromWrite = -1;
    for (const uint64_t c : data) {
        Bytes b(cluster);
        uint64_t at = c * cluster;
        ASSERT_EQ(dev->ReadBytes(&at, b.data(), b.size(), 0), api::OK);
        bool found = false;
        for (uint64_t k = 0; k < gone.size() / cluster && !found; ++k)
            found = std::equal(b.begin(), b.end(), gone.begin() + std::ptrdiff_t(k * cluster));
        EXPECT_TRUE(found) << "written over: " << c;
    }
    ASSERT_NO_FATAL_FAILURE(ExpectNoClusterAstray());
    Mounted m(this);
    ASSERT_EQ(m.status, api::OK);
    EXPECT_EQ(Read(m.vol, "/d/keep"), keep);
}


// The close writes the last checkpoints; when they cannot be written it logs
// so (there is no one left to answer). Through the volume interface the
// unmount flushes first, which answers the failure, and the close then tries
// no more. Nothing of either session reaches the device.
TEST_P(RefsRoundTrip, LastCheckpointFailingAtTheCloseIsLoggedAndAFlushAnswersIt) {
    struct Lines final : core::TLogStream {
        Lines() : core::TLogStream(~0u) {}
        void Write(core::LogRecord&, const char* line) override { text += line; }
        std::string text;
    };
    for (const bool throughTheVolume : {false, true}) {
        SCOPED_TRACE(throughTheVolume);
        ASSERT_NO_FATAL_FAILURE(Format());
        {
            Mounted m(this);
            ASSERT_EQ(m.status, api::OK);
            Write(m.vol, "/f", Pattern(100, 5));
        }
        Lines lines;
        core::TLog log("refs", ~0u);
        ASSERT_EQ(log.AddStream(&lines), api::OK);
        if (throughTheVolume) {
            Mounted m(this, nullptr, &log);
            ASSERT_EQ(m.status, api::OK);
            dev->failFromWrite = int(dev->writes.size());
            EXPECT_NE(m.vol.GetFileSystem()->Flush(1), api::OK);
        } else {
            CFileSystem* fs = CreateRefs3FileSystem(&mm, &sm, &time, &log);
            ASSERT_NE(fs, nullptr);
            api::IDeviceRWBlock* devs[] = {dev.get()};
            ASSERT_EQ(fs->Init(devs, 1, 0, nullptr), api::OK);
            dev->failFromWrite = int(dev->writes.size());
            fs->Destroy();
        }
        const size_t written = dev->writes.size();
        EXPECT_EQ(lines.text.find("the last checkpoint failed") != std::string::npos, !throughTheVolume);
        log.RemoveStream(&lines);
        dev->failFromWrite = -1;
        Mounted m(this);
        ASSERT_EQ(m.status, api::OK);
        EXPECT_EQ(Read(m.vol, "/f"), Pattern(100, 5));
        EXPECT_GT(dev->writes.size(), written);
    }
}

} // namespace
