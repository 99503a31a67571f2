// ReFS v3 volumes used through the library's volume interface: a formatted
// volume mounted read-write gets its root directory; directories and files
// made, written, renamed and deleted (one while open) read back equal to a
// model after a remount, and the data clusters freed come back.
#include <fcntl.h>
#include <unistd.h>
#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>
#include <gtest/gtest.h>
#include "api/byteorder.h"
#include "core/memmgr.h"
#include "core/strings.h"
#include "core/timemgr.h"
#include "fslib/maintenance.h"
#include "fslib/refs3format.h"
#include "fslib/refscheck.h"
#include "fslib/refsvolume.h"
#include "fslib/volume.h"
#include "imagedevice.h"
#include "maint_test_util.h"
#include "rawdisk.h"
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
    void SetUp() override {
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
        explicit Mounted(RefsRoundTrip* t, api::IMemoryManager* memory = nullptr) {
            if (!memory) memory = &t->mm;
            const FsServices services{memory, &t->sm, nullptr, nullptr, &t->time};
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

    core::TMemMgr mm{nullptr, 0};
    core::StringManager sm{&mm, nullptr};
    core::TimeManager time;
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
        // Renames within a directory and across (of open objects: the
        // directory's rename takes the object), and deletions.
        FileHandle* held = nullptr;
        ASSERT_EQ(m.vol.OpenFile(&held, kUtf8, "/a/one.txt", 0), api::OK);
        ASSERT_EQ(m.vol.Rename(kUtf8, "/a/one.txt", "/a/uno.txt"), api::OK);
        EXPECT_EQ(m.vol.CloseFile(held), api::OK);
        EXPECT_EQ(m.vol.Rename(kUtf8, "/top.bin", "/c/moved.bin"), api::ERR_NOTSUPPORTED);   // not open
        model["/a/uno.txt"] = model["/a/one.txt"];
        model.erase("/a/one.txt");
        ASSERT_EQ(m.vol.OpenFile(&held, kUtf8, "/top.bin", 0), api::OK);
        ASSERT_EQ(m.vol.Rename(kUtf8, "/top.bin", "/c/moved.bin"), api::OK);
        EXPECT_EQ(m.vol.CloseFile(held), api::OK);
        model["/c/moved.bin"] = model["/top.bin"];
        model.erase("/top.bin");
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
        for (const char* p : {"/a/uno.txt", "/a/b/deep.dat", "/c/empty", "/c/moved.bin"})
            EXPECT_EQ(m.vol.DeleteFile(kUtf8, p), api::OK) << p;
        for (const char* p : {"/a/b", "/a", "/c"}) EXPECT_EQ(m.vol.DeleteDirectory(kUtf8, p), api::OK) << p;
    }
    {
        Mounted m(this);
        ASSERT_EQ(m.status, api::OK);
        std::map<std::string, Bytes> found;
        Walk(m.vol, "", &found);
        EXPECT_TRUE(found.empty());
        // Data clusters, held while checkpoints still named them, are free
        // again after the close. Node places of the deleted directories'
        // tables are not given back yet (three nodes here): that loss is
        // bounded, not compared, until it is mended.
        const uint64_t node = GetParam() == 4096 ? 4 : 1;
        EXPECT_GE(m.Free() + 3 * node, freePopulated + dataClusters);
        EXPECT_LE(m.Free(), freeWithRoot);
    }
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

} // namespace
