// The file copy command from NTFS: a volume made by mkntfs and filled through
// an ntfs-3g FUSE mount (compressed, sparse and short-valid-length files
// among plain ones) copied onto HFS+ volumes of our formatter, then both read
// independently with sleuthkit (fls, icat) and compared file by file; the
// HFS+ checker must find the copy clean.
#include <gtest/gtest.h>
#include <unistd.h>
#include <fstream>
#include <map>
#include <string>
#include "asksink.h"
#include "core/thread.h"
#include "core/timemgr.h"
#include "fslib/fsobject.h"
#include "fslib/mkhfs.h"
#include "fslib/volume.h"
#include "hfsimage.h"
#include "ite/commands.h"
#include "ite/filetree.h"
#include "itejob.h"
#include "job.h"
#include "mountone.h"
#include "rawdisk.h"
#include "tskread.h"
#include "fuseunmount.h"

namespace {

using testsupport::Quote;
using testsupport::RunCommand;

using Job = itetest::EngineJob;

constexpr uint64_t kImageBytes = 64ull << 20, kTargetBytes = 32ull << 20;

void Put(const std::string& path, const std::string& bytes, uint64_t at = 0) {
    std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
    if (!f) f.open(path, std::ios::out | std::ios::binary);
    f.seekp(static_cast<std::streamoff>(at));
    f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    ASSERT_TRUE(f.good()) << path;
}

std::string Text(size_t n) {
    std::string s;
    for (size_t i = 0; s.size() < n; ++i) s += "line " + std::to_string(i % 97) + " of compressible text\n";
    s.resize(n);
    return s;
}

class CopyFilesNtfs : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* tool : {"mkntfs", "ntfs-3g", "fusermount", "setfattr", "fls", "icat"})
            if (!testsupport::HaveTool(tool)) GTEST_SKIP() << tool << " is not installed";
        if (access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "no /dev/fuse here";
        source = dir / "ntfs.img";
        ASSERT_TRUE(testsupport::MakeImage(source, kImageBytes));
        ASSERT_EQ(RunCommand("mkntfs -q -F -f -c 4096 " + Quote(source) + " >/dev/null 2>&1"), 0);
        const std::string mnt = dir / "mnt";
        ASSERT_EQ(RunCommand("mkdir -p " + Quote(mnt)), 0);
        if (RunCommand("ntfs-3g " + Quote(source) + " " + Quote(mnt)) != 0) GTEST_SKIP() << "ntfs-3g cannot mount here";
        Fill(mnt);
        ASSERT_EQ(testsupport::FuseUnmount(mnt), 0);
    }
    void Fill(const std::string& m) {
        ASSERT_EQ(RunCommand("mkdir -p " + Quote(m + "/docs/deep/er") + " " + Quote(m + "/comp")), 0);
        Put(m + "/empty", "");
        Put(m + "/one", "x");
        Put(m + "/docs/few.bin", testsupport::Pattern(3 * 4096 + 123, 2));
        Put(m + "/docs/big.bin", testsupport::Pattern(5 * 1000 * 1000 + 7, 3));
        Put(m + "/docs/deep/er/leaf.txt", "a leaf\n");
        ASSERT_EQ(::link((m + "/docs/few.bin").c_str(), (m + "/hard").c_str()), 0);
        // New files in a folder with the compressed attribute are compressed.
        ASSERT_EQ(RunCommand("setfattr -n system.ntfs_attrib_be -v 0x00000800 " + Quote(m + "/comp")), 0);
        Put(m + "/comp/text.txt", Text(300000));
        Put(m + "/comp/rand.bin", testsupport::Pattern(100000, 4));
        // A compressed file with a hole: whole sparse units between compressed ones.
        Put(m + "/comp/holed.txt", Text(70000));
        Put(m + "/comp/holed.txt", Text(20000), 400000);
        // Compressed and grown past its data.
        Put(m + "/comp/grown.txt", Text(30000));
        ASSERT_EQ(::truncate((m + "/comp/grown.txt").c_str(), 200000), 0);
        // Grown past its data: sparse, its valid length the end of the data.
        Put(m + "/sparse.bin", testsupport::Pattern(40960, 5), 1200 * 1024);
        ASSERT_EQ(::truncate((m + "/sparse.bin").c_str(), 3 << 20), 0);
        // A valid length inside a cluster whose bytes behind it are stale data.
        Put(m + "/tail.bin", testsupport::Pattern(8192, 6));
        ASSERT_EQ(::truncate((m + "/tail.bin").c_str(), 5000), 0);
        ASSERT_EQ(::truncate((m + "/tail.bin").c_str(), 100000), 0);
        if (::symlink("docs/few.bin", (m + "/link").c_str()) == 0) haveLink = true;
    }
    // Over bytes that are not zeros: a hole or a tail the copy leaves
    // unwritten would show in the comparison.
    std::string Format(Job& job, const std::string& name) {
        const std::string target = dir / name;
        testsupport::WriteHost(target, std::string(kTargetBytes, '\xA5'));
        testsupport::FileDisk dev(target, 512, true);
        const char label[] = "Copy";
        EXPECT_EQ(VORN::FormatHfs(&job.mm, &dev, &job.sm, &job.clock, nullptr, nullptr, 0, 4096, api::ENC_UTF8, label,
                                  sizeof label - 1, nullptr, nullptr),
                  api::OK);
        return target;
    }
    // Every source file, as sleuthkit reads it, must be on the copy with the
    // same content; the link as a link to its text; our checker finds it clean.
    void Compare(Job& job, const std::string& target, bool copiedClusters) {
        const std::string ntfs = "-f ntfs " + Quote(source), hfs = "-f hfsp " + Quote(target);
        std::map<std::string, std::string> want = itetest::Read(ntfs, ntfs, false);
        const std::map<std::string, std::string> got = itetest::Read(hfs, hfs, false);
        ASSERT_TRUE(want.count("comp/text.txt") && want.count("sparse.bin") && want.count("hard"));
        if (haveLink) want["link"] = "ldocs/few.bin";
        itetest::ExpectSame(want, got);
        std::string shown;
        EXPECT_TRUE(itetest::HfsClean(target, kTargetBytes, &shown)) << shown;
        // Copied as clusters, three compressed files pass through the
        // uncompress pass (ntfs-3g keeps the incompressible one's last unit as
        // stored chunks, which decompress too); the grown one, holding more
        // clusters than its plain size, is decoded at once instead. The valid
        // length inside a cluster gets a zeroed tail.
        if (copiedClusters) {
            EXPECT_TRUE(job.HasLine("Uncompress 3 files")) << job.Log();
            EXPECT_FALSE(job.HasLine("Error uncompress"));
            EXPECT_TRUE(job.HasLine("ValidSize unaligned id")) << job.Log();
        }
    }
    testsupport::TempDir dir;
    std::string source;
    bool haveLink = false;
};

TEST_F(CopyFilesNtfs, DeviceToDeviceWithAndWithoutTheWriter) {
    for (bool writer : {false, true}) {
        SCOPED_TRACE(writer ? "writer" : "one buffer");
        Job job;
        if (writer) job.UseWriter();
        const std::string target = Format(job, writer ? "w.img" : "o.img");
        {
            testsupport::FileDisk src(source, 512, false);
            testsupport::FileDisk dest(target, 512, true);
            ASSERT_EQ(ITE_CopyFiles(job.reg, &src, nullptr, &dest, nullptr, nullptr, 0, api::ENC_UTF8, nullptr, nullptr,
                                    nullptr, nullptr),
                      api::OK)
                << job.Log();
        }
        EXPECT_EQ(job.HasLine("~WriteProc"), writer);
        Compare(job, target, true);
    }
}

TEST_F(CopyFilesNtfs, FromAMountedSource) {
    Job job;
    const std::string target = Format(job, "t.img");
    {
        testsupport::FileDisk src(source, 512, false);
        testsupport::FileDisk dest(target, 512, true);
        VORN::CVolume vol;
        ASSERT_EQ(itetest::MountOne(job, vol, &src, VORN::FS_TYPE_NTFS), api::OK);
        ASSERT_EQ(ITE_CopyFiles(job.reg, nullptr, vol.GetFileSystem(), &dest, nullptr, nullptr, 0, api::ENC_UTF8,
                                nullptr, nullptr, nullptr, nullptr),
                  api::OK)
            << job.Log();
        EXPECT_TRUE(job.HasLine("FromFs"));
        VORN::FSObjectInfo info{};
        EXPECT_EQ(vol.GetObjectInfo(api::ENC_UTF8, "/comp/text.txt", &info), api::OK);
        vol.Unmount();
    }
    Compare(job, target, false);
}

TEST_F(CopyFilesNtfs, IntoAMountedTarget) {
    Job job;
    const std::string target = Format(job, "t.img");
    {
        testsupport::FileDisk src(source, 512, false);
        testsupport::FileDisk dest(target, 512, true);
        VORN::CVolume vol;
        ASSERT_EQ(itetest::MountOne(job, vol, &dest, VORN::FS_TYPE_HFS), api::OK);
        ASSERT_EQ(ITE_CopyFiles(job.reg, &src, nullptr, nullptr, vol.GetFileSystem(), nullptr, 0, api::ENC_UTF8,
                                nullptr, nullptr, nullptr, nullptr),
                  api::OK)
            << job.Log();
        EXPECT_TRUE(job.HasLine("ToFs"));
        vol.Unmount();
    }
    // A mounted target takes every file's bytes through its files at once.
    Compare(job, target, false);
}

// Onto NTFS with the same cluster size: compressed files stay compressed and
// sparse ones sparse (the target is told through its control codes), and the
// copy reads like the source, file for file.
TEST_F(CopyFilesNtfs, OntoNtfsKeepsCompressionAndSparseness) {
    if (!testsupport::HaveTool("ntfsfix") || !testsupport::HaveTool("istat")) GTEST_SKIP() << "ntfsfix or istat is missing";
    const std::string target = dir / "n.img";
    ASSERT_TRUE(testsupport::MakeImage(target, kImageBytes));
    ASSERT_EQ(RunCommand("mkntfs -q -F -f -c 4096 " + Quote(target) + " >/dev/null 2>&1"), 0);
    Job job;
    {
        testsupport::FileDisk src(source, 512, false);
        testsupport::FileDisk dest(target, 512, true);
        ASSERT_EQ(ITE_CopyFiles(job.reg, &src, nullptr, &dest, nullptr, nullptr, 0, api::ENC_UTF8, nullptr, nullptr,
                                nullptr, nullptr),
                  api::OK)
            << job.Log();
    }
    EXPECT_EQ(RunCommand("ntfsfix -n " + Quote(target) + " >/dev/null 2>&1"), 0);
    const std::string from = "-f ntfs " + Quote(source), to = "-f ntfs " + Quote(target);
    std::map<std::string, std::string> want = itetest::Read(from, from, false);
    const std::map<std::string, std::string> got = itetest::Read(to, to, false);
    // ntfs-3g made the link an Interix link (a system file holding the text);
    // NTFS targets create no symbolic links, so it is not copied.
    want.erase("link");
    ASSERT_TRUE(want.count("comp/text.txt") && want.count("sparse.bin") && want.count("hard"));
    itetest::ExpectSame(want, got);
    auto flags = [&](const std::string& path) {
        std::string inode, line;
        RunCommand("ifind " + to + " -n " + Quote(path), &inode);
        RunCommand("istat " + to + " " + inode.substr(0, inode.find('\n')) + " | grep -m1 '^Flags:'", &line);
        return line;
    };
    EXPECT_NE(flags("comp/text.txt").find("Compressed"), std::string::npos) << flags("comp/text.txt");
    EXPECT_NE(flags("sparse.bin").find("Sparse"), std::string::npos) << flags("sparse.bin");
    EXPECT_EQ(flags("docs/big.bin").find("Compressed"), std::string::npos);
}

} // namespace
