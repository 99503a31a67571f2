// Volume copy and move of an NTFS volume made by mkntfs and filled through an
// ntfs-3g mount: every copy and moved volume passes ntfsfix -n and our
// checker, and sleuthkit reads each file as it reads it in the source.
#include <gtest/gtest.h>
#include <unistd.h>
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <utility>
#include <vector>
#include "copymovetest.h"
#include "fslib/fsobject.h"
#include "fslib/maintenance.h"
#include "fslib/volume.h"
#include "hfsimage.h"
#include "ite/copymove.h"
#include "memdisk.h"
#include "tskread.h"
#include "fuseunmount.h"

namespace {

using itetest::CopyJob;
using testsupport::Quote;
using testsupport::RunCommand;

constexpr uint64_t kVolumeBytes = 48ull << 20;
constexpr uint32_t kCluster = 4096;
constexpr uint32_t kHidden = 2048; // the partition start the boot sector names

// The source volume, made once for the suite.
struct Source {
    testsupport::TempDir dir;
    std::string image, skip;
    std::map<std::string, std::string> files; // what sleuthkit reads in it
    std::vector<uint8_t> bytes;
};
Source* g_source = nullptr;

void WriteFile(const std::string& path, size_t size, unsigned seed, bool append = false) {
    std::ofstream(path, std::ios::binary | (append ? std::ios::app : std::ios::trunc))
        << testsupport::Pattern(size, seed);
}

// Files of several sizes in folders; the file "frag" grows in turns with
// others, some of which go again.
std::string MakeSource(Source* s) {
    for (const char* tool : {"mkntfs", "ntfs-3g", "fusermount", "ntfsfix", "fls", "icat"})
        if (!testsupport::HaveTool(tool)) return std::string(tool) + " is not installed";
    if (access("/dev/fuse", R_OK | W_OK) != 0) return "no /dev/fuse here";
    s->image = s->dir / "ntfs.img";
    const std::string mnt = s->dir / "mnt";
    const std::string mkntfs = "mkntfs -q -F -f -p " + std::to_string(kHidden) + " -c " + std::to_string(kCluster);
    if (RunCommand("truncate -s " + std::to_string(kVolumeBytes) + " " + Quote(s->image) + " && " + mkntfs + " " +
                   Quote(s->image) + " >/dev/null 2>&1 && mkdir -p " + Quote(mnt)) != 0)
        return "mkntfs failed";
    if (RunCommand("ntfs-3g " + Quote(s->image) + " " + Quote(mnt)) != 0) return "ntfs-3g cannot mount here";
    RunCommand("mkdir -p " + Quote(mnt + "/d1/d2") + " " + Quote(mnt + "/empty dir"));
    WriteFile(mnt + "/small.txt", 100, 2); // resident
    WriteFile(mnt + "/zero", 0, 3);
    WriteFile(mnt + "/d1/f5k", 5000, 4);
    WriteFile(mnt + "/d1/d2/f300k", 300000, 5);
    WriteFile(mnt + "/big", 3000000, 6);
    for (unsigned i = 1; i <= 16; ++i) {
        WriteFile(mnt + "/frag", 8192, 100 + i, true);
        WriteFile(mnt + "/d1/s" + std::to_string(i), 8192, 200 + i);
    }
    RunCommand("rm " + Quote(mnt + "/d1/s1") + " " + Quote(mnt + "/d1/s3"));
    if (testsupport::FuseUnmount(mnt) != 0) return "fusermount failed";
    s->files = itetest::Read("-u -f ntfs " + Quote(s->image), "-f ntfs " + Quote(s->image), false);
    s->bytes = itetest::ReadFile(s->image);
    return s->files.size() == 20 ? "" : "fls reads " + std::to_string(s->files.size()) + " files";
}

// A file holding the bytes of the volume at byte offset at of image.
std::string VolumeFile(const std::string& image, uint64_t at, uint64_t bytes) {
    const std::string out = image + ".vol";
    const std::vector<uint8_t> all = itetest::ReadFile(image);
    std::ofstream(out, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(all.data() + at),
               std::streamsize(std::min<uint64_t>(bytes, all.size() - at)));
    return out;
}

// ntfsfix -n, our checker and sleuthkit on the volume of bytes at byte
// offset at of image.
void ExpectReadsAsSource(const std::string& image, uint64_t at, uint64_t bytes, const std::string& what) {
    SCOPED_TRACE(what);
    const std::string volume = VolumeFile(image, at, bytes);
    std::string fix;
    EXPECT_EQ(RunCommand("ntfsfix -n " + Quote(volume) + " 2>&1", &fix), 0) << fix;
    EXPECT_EQ(fix.find("FAILED"), std::string::npos) << fix;
    {
        testsupport::FileDisk disk(volume, 512, false);
        core::TMemMgr mm{nullptr, 0};
        core::StringManager sm{&mm, nullptr};
        core::TimeManager clock;
        itetest::PrintSink sink;
        VORN::FsCheckOptions options{};
        VORN::FsCheckResult result{};
        EXPECT_EQ(VORN::CheckVolume(VORN::FS_TYPE_NTFS, &mm, &sm, &disk, &clock, &sink, nullptr, &options, "copy",
                                    &result),
                  api::OK)
            << sink.shown;
        EXPECT_EQ(result.status, VORN::FS_CHECK_CLEAN) << sink.shown;
    }
    EXPECT_EQ(itetest::Read("-u -f ntfs " + Quote(volume), "-f ntfs " + Quote(volume), false), g_source->files);
    std::remove(volume.c_str());
}

uint64_t BootTotalSectors(const uint8_t* boot) {
    uint64_t n = 0;
    std::memcpy(&n, boot + 0x28, 8);
    return n;
}

class CopyMoveNtfs : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        g_source = new Source;
        g_source->skip = MakeSource(g_source);
    }
    static void TearDownTestSuite() {
        delete g_source;
        g_source = nullptr;
    }
    void SetUp() override {
        if (!g_source->skip.empty()) GTEST_SKIP() << g_source->skip;
    }
    const std::string& Image() const { return g_source->image; }
    testsupport::TempDir dir;
};

TEST_F(CopyMoveNtfs, CopyFsSameSizeWithAndWithoutWriterThread) {
    for (bool threads : {true, false}) {
        CopyJob job;
        if (threads) job.WithThreads();
        const std::string dst = dir / "copy.img";
        ASSERT_TRUE(testsupport::MakeImage(dst, kVolumeBytes));
        testsupport::FileDisk src(Image()), out(dst, 512, true);
        ASSERT_EQ(ite::ITE_CopyFs(job.reg, &src, &out, nullptr, threads ? 0 : ite::COPY_NO_PERFTEST, 0, nullptr,
                                  nullptr),
                  api::OK)
            << job.Log();
        EXPECT_EQ(job.HasLine("CreateThread"), threads);
        EXPECT_TRUE(job.HasLine("CopyByCluster offset 0")) << job.Log();
        EXPECT_TRUE(job.HasLine("Copy rest 8 sectors")); // the backup boot sector
        const itetest::Used u = itetest::ScanUsed(job, &src);
        const std::vector<uint8_t> copy = itetest::ReadFile(dst);
        itetest::ExpectSameUsed(u, g_source->bytes.data(), copy.data(), threads ? "threads" : "single");
        ExpectReadsAsSource(dst, 0, kVolumeBytes, threads ? "threads" : "single");
    }
}

// The smallest size the source can shrink to, as the file system answers it.
uint64_t MinimalSize(testsupport::JobBase& job) {
    itetest::MemDisk disk(g_source->bytes.size());
    disk.data = g_source->bytes;
    VORN::CVolume volume{};
    volume.Init(&job.mm, job.reg);
    api::IDeviceRWBlock* devices[1] = {&disk};
    uint64_t type = 0, flags = 0, minimal = 0, returned = 0;
    EXPECT_EQ(volume.Mount(devices, 1, ite::FS_NTFS, &type, 0, &flags), api::OK);
    EXPECT_EQ(volume.IoControl(VORN::FSCTL_SHRINK_QUERY, nullptr, 0, &minimal, sizeof minimal, &returned), api::OK);
    volume.Unmount();
    return minimal;
}

TEST_F(CopyMoveNtfs, CopyFsOntoSmallerDeviceShrinks) {
    CopyJob job;
    job.WithThreads();
    // The file system names the end of its last used cluster as its
    // smallest size; the destination lies between that and the source's size.
    const uint64_t minimal = MinimalSize(job);
    const uint64_t size = (minimal + (1 << 20)) / (1 << 20) * (1 << 20);
    ASSERT_GT(minimal, 0u);
    ASSERT_LE(size, kVolumeBytes - (4 << 20));
    const std::string dst = dir / "small.img";
    ASSERT_TRUE(testsupport::MakeImage(dst, size));
    {
        testsupport::FileDisk src(Image()), out(dst, 512, true);
        ASSERT_EQ(ite::ITE_CopyFs(job.reg, &src, &out, nullptr, 0, 0, nullptr, nullptr), api::OK) << job.Log();
    }
    EXPECT_TRUE(job.HasLine("ioctl:OnFsShrink")) << job.Log();
    EXPECT_EQ(testsupport::HostSize(dst), size);
    // The copy's sector count is the destination's less the backup boot sector.
    EXPECT_EQ(BootTotalSectors(itetest::ReadFile(dst).data()), size / 512 - 1);
    EXPECT_EQ(BootTotalSectors(g_source->bytes.data()), kVolumeBytes / 512 - 1);
    ExpectReadsAsSource(dst, 0, size, "shrunk");
    // Below the used data, and just below the smallest size: refused, nothing written.
    for (uint64_t bytes : {uint64_t(2) << 20, (minimal - kCluster) / 512 * 512}) {
        CopyJob refused;
        itetest::MemDisk out(bytes);
        testsupport::FileDisk src(Image());
        EXPECT_EQ(ite::ITE_CopyFs(refused.reg, &src, &out, nullptr, 0, 0, nullptr, nullptr), api::ERR_NOSPACE) << bytes;
        EXPECT_EQ(out.writeCalls, 0) << bytes;
    }
}

// The boot sector's count of hidden sectors (the partition's start).
uint32_t HiddenSectors(const uint8_t* boot) {
    uint32_t n = 0;
    std::memcpy(&n, boot + 0x1C, 4);
    return n;
}

TEST_F(CopyMoveNtfs, MovesBothWaysReadAsTheSource) {
    // The device holds the volume and its new place: for a move towards the
    // start the volume begins |shift| sectors into it. An odd shift moves
    // the clusters off their alignment.
    struct Case { int64_t shift; bool threads; } cases[] = {{4099, false}, {-2048, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.shift);
        const uint64_t room = uint64_t(c.shift < 0 ? -c.shift : c.shift) * 512;
        const uint64_t at = c.shift < 0 ? room : 0;
        const std::string image = dir / "disk.img";
        ASSERT_TRUE(testsupport::MakeImage(image, kVolumeBytes + room));
        {
            testsupport::FileDisk disk(image, 512, true);
            ASSERT_EQ(disk.WriteBytes(&at, g_source->bytes.data(), g_source->bytes.size(), 0), api::OK);
        }
        CopyJob job;
        if (c.threads) job.WithThreads();
        {
            testsupport::FileDisk disk(image, 512, true);
            ite::CCopyMoveContext ctx(&job.mm, job.reg, nullptr);
            ASSERT_EQ(ctx.MoveVolume(&disk, c.shift, false), api::OK) << job.Log();
        }
        EXPECT_EQ(job.HasLine("Fast move algorithm"), !c.threads);
        const uint64_t now = c.shift > 0 ? room : 0;
        const std::vector<uint8_t> moved = itetest::ReadFile(image);
        // The move copies the boot sector as it is: the partition start it
        // names is the host's to set; neither ntfsfix nor sleuthkit read it.
        EXPECT_EQ(HiddenSectors(moved.data() + now), kHidden);
        CopyJob scan;
        itetest::MemDisk original(g_source->bytes.size());
        original.data = g_source->bytes;
        const itetest::Used u = itetest::ScanUsed(scan, &original);
        itetest::ExpectSameUsed(u, g_source->bytes.data(), moved.data() + now, "moved");
        ExpectReadsAsSource(image, now, kVolumeBytes, "moved");
    }
}

TEST_F(CopyMoveNtfs, InterruptedMoveResumes) {
    CopyJob scanJob;
    itetest::MemDisk original(g_source->bytes.size());
    original.data = g_source->bytes;
    const itetest::Used u = itetest::ScanUsed(scanJob, &original);
    struct Case { int64_t shift; uint64_t capacity; bool threads; } cases[] = {
        {8, 1 << 20, false},    // chunks saved before they are written
        {4099, 1 << 20, true},  // steps of the shift, which stop inside clusters
        {-4097, 1 << 20, false},
        {-3, 1 << 20, true},
    };
    itetest::RerunBytes bytes;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.shift);
        itetest::FileSaveArea area(dir / "area", c.capacity);
        const uint64_t at = c.shift < 0 ? uint64_t(-c.shift) * 512 : 0;
        // The result holds until the next run.
        auto run = [&](int failAfter, int* writes) -> const std::vector<uint8_t>& {
            itetest::MemDisk disk(0);
            bytes.Lay(&disk, g_source->bytes, at, g_source->bytes.size() + (4 << 20));
            CopyJob job;
            if (c.threads) job.WithThreads();
            disk.failWriteAfter = failAfter;
            api::status_t st;
            {
                ite::CCopyMoveContext ctx(&job.mm, job.reg, nullptr);
                ctx.SetSaveArea(&area);
                st = ctx.MoveVolume(&disk, c.shift, false);
            }
            *writes = disk.writeCalls;
            if (failAfter >= 0) {
                EXPECT_NE(st, api::OK) << failAfter;
                disk.failWriteAfter = -1;
                ite::CCopyMoveContext ctx(&job.mm, job.reg, nullptr);
                ctx.SetSaveArea(&area);
                EXPECT_EQ(ctx.MoveRI(&disk), api::OK) << job.Log();
            } else {
                EXPECT_EQ(st, api::OK) << job.Log();
            }
            return bytes.Keep(&disk);
        };
        int writes = 0, ignored = 0;
        (void)run(-1, &writes);
        const uint64_t now = c.shift > 0 ? uint64_t(c.shift) * 512 : 0;
        // Interrupted at the first write, half way and at the last one.
        for (int failAfter : {0, writes / 2, writes - 1}) {
            const std::string what = "resumed after " + std::to_string(failAfter) + " of " + std::to_string(writes);
            const std::vector<uint8_t>& resumed = run(failAfter, &ignored);
            itetest::ExpectSameUsed(u, g_source->bytes.data(), resumed.data() + now, what.c_str());
            // The backup boot sector is no used cluster: compared on its own.
            const uint64_t backup = BootTotalSectors(g_source->bytes.data()) * 512;
            EXPECT_EQ(std::memcmp(resumed.data() + now + backup, g_source->bytes.data() + backup, 512), 0) << what;
            if (failAfter != writes / 2) continue; // the outside tools once per case
            const std::string image = dir / "resumed.img";
            std::ofstream(image, std::ios::binary | std::ios::trunc)
                .write(reinterpret_cast<const char*>(resumed.data()), std::streamsize(resumed.size()));
            ExpectReadsAsSource(image, now, kVolumeBytes, what);
        }
    }
}

} // namespace
