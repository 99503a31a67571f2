// Volume split and merge with NTFS: mkntfs images filled through an ntfs-3g
// mount are split into a shrunk first part and a new volume behind it, and
// an NTFS volume grows over an HFS+ volume behind it and takes its files.
// Results are read back with ntfs-3g's tools and sleuthkit against a
// pristine copy of the source and checked with our NTFS checker.
#include <gtest/gtest.h>
#include <unistd.h>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>
#include "apfswriter/tests/apfsentries.h"
#include "apfswriter/tests/apfs_checkers.h"
#include "fslib/maintenance.h"
#include "ite/commands.h"
#include "ite/filetree.h"
#include "ite/mergesplit.h"
#include "ite/views.h"
#include "hfsimage.h"
#include "sinkjob.h"
#include "tskread.h"
#include "fuseunmount.h"

namespace {

using itetest::Read;
using testsupport::Quote;
using testsupport::RunCommand;
using Job = itetest::SinkJob;

constexpr uint64_t MiB = 1ull << 20;

std::string Sha(const std::string& path) { return apfstest::ShaOf("cat " + Quote(path)); }

struct Content {
    std::string path, text;
};

class MergeSplitNtfs : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* tool : {"mkntfs", "ntfs-3g", "fusermount", "ntfsfix", "ntfsls", "ntfscluster", "ntfsinfo",
                                 "fls", "icat", "fsstat"})
            if (!testsupport::HaveTool(tool)) GTEST_SKIP() << tool << " is not installed";
        if (access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "no /dev/fuse here";
    }

    // mkntfs over the first bytes of image (4 KiB clusters), filled in order
    // through ntfs-3g; an entry without a path is a command run in the mount point.
    void MakeNtfs(const std::string& image, uint64_t bytes, const std::vector<Content>& steps) {
        ASSERT_EQ(RunCommand("mkntfs -q -F -f -c 4096 " + Quote(image) + " " + std::to_string(bytes / 512) +
                             " >/dev/null 2>&1"),
                  0);
        const std::string mnt = dir / "mnt";
        RunCommand("mkdir -p " + Quote(mnt));
        if (RunCommand("ntfs-3g " + Quote(image) + " " + Quote(mnt)) != 0) GTEST_SKIP() << "ntfs-3g cannot mount here";
        for (const Content& f : steps) {
            if (f.path.empty()) {
                EXPECT_EQ(RunCommand("cd " + Quote(mnt) + " && " + f.text), 0) << f.text;
                continue;
            }
            const size_t slash = f.path.rfind('/');
            if (slash != std::string::npos) RunCommand("mkdir -p " + Quote(mnt + "/" + f.path.substr(0, slash)));
            testsupport::WriteHost(mnt + "/" + f.path, f.text);
        }
        ASSERT_EQ(testsupport::FuseUnmount(mnt), 0);
    }

    // A copy of bytes bytes of image from byte at, for the tools that take
    // no offset.
    std::string Cut(const std::string& image, uint64_t at, uint64_t bytes, const std::string& name) {
        const std::string out = dir / name;
        EXPECT_EQ(RunCommand("rm -f " + Quote(out) + " && dd if=" + Quote(image) + " of=" + Quote(out) +
                             " bs=1M iflag=skip_bytes,count_bytes conv=sparse status=none skip=" + std::to_string(at) +
                             " count=" + std::to_string(bytes)),
                  0);
        return out;
    }

    // ntfsfix -n and our checker find nothing to fix.
    void ExpectClean(Job& job, const std::string& volume) {
        std::string out;
        EXPECT_EQ(RunCommand("ntfsfix -n " + Quote(volume) + " 2>&1", &out), 0) << out;
        testsupport::FileDisk disk(volume, 512, false);
        itetest::PrintSink sink;
        VORN::FsCheckOptions options{};
        VORN::FsCheckResult result{};
        const api::status_t st = VORN::CheckVolume(VORN::FS_TYPE_NTFS, &job.mm, &job.sm, &disk, &job.clock, &sink,
                                                   nullptr, &options, "t", &result);
        EXPECT_EQ(st, api::OK) << sink.shown;
        EXPECT_EQ(result.status, VORN::FS_CHECK_CLEAN) << sink.shown;
    }

    testsupport::TempDir dir;
};

// Paths `ntfsls -R` lists below the root, folders included.
std::set<std::string> NtfsLs(const std::string& volume) {
    std::set<std::string> out;
    std::istringstream lines(apfstest::Shell("ntfsls -R " + Quote(volume)));
    std::string folder, line;
    while (std::getline(lines, line)) {
        if (line.empty()) continue;
        if (line.back() == ':' && line[0] == '/') {
            folder = line.substr(1, line.size() - 2);
            if (!folder.empty()) folder += "/";
        } else if (line != "." && line != "..") {
            out.insert(folder + line);
        }
    }
    return out;
}

// The folders on the way to every file.
std::set<std::string> WithFolders(const std::vector<Content>& files, bool (*take)(const std::string&)) {
    std::set<std::string> out;
    for (const Content& f : files) {
        if (!take(f.path)) continue;
        out.insert(f.path);
        for (size_t slash = f.path.find('/'); slash != std::string::npos; slash = f.path.find('/', slash + 1))
            out.insert(f.path.substr(0, slash));
    }
    return out;
}

bool Moves(const std::string& path) { return path.rfind("moved/", 0) == 0; }
bool Stays(const std::string& path) { return !Moves(path); }

const std::vector<Content>& SplitFiles() {
    static const std::vector<Content> files = {
        {"other/low.bin", testsupport::Pattern(1000000, 2)},
        {"keep.txt", "stays in the first part\n"},
        {"other/high.bin", testsupport::Pattern(2000000, 4)},
        {"other/big.bin", testsupport::Pattern(14000000, 6)},
        {"moved/a.bin", testsupport::Pattern(3000000, 3)},
        {"moved/sub/b.txt", "second level\n"},
        {"moved/sub/c.bin", testsupport::Pattern(500000, 5)},
    };
    return files;
}

// The free bytes a refused split names in its log line.
uint64_t RefusedFree(const Job& job) {
    static const char kText[] = "No free space 0x";
    for (const std::string& l : job.cap.stream.lines) {
        const size_t at = l.find(kText);
        if (at != std::string::npos) return std::strtoull(l.c_str() + at + sizeof kText - 1, nullptr, 16);
    }
    return ~0ull;
}

// The split source's files in the order they are written: mkntfs puts
// $LogFile in the middle of a 64 MiB volume and ntfs-3g fills the upper half
// first, so a filler of the upper half sends other/low.bin below it; the
// others land in the upper half, past the first part's end.
std::vector<Content> SplitFill() {
    std::vector<Content> steps;
    for (const Content& f : SplitFiles()) {
        const bool low = f.path == "other/low.bin";
        if (low) steps.push_back({"", "head -c 31457280 /dev/zero > pad"});
        steps.push_back(f);
        if (low) steps.push_back({"", "rm pad"});
    }
    return steps;
}

TEST_F(MergeSplitNtfs, SplitShrinksAndMakesANewVolumeBehind) {
    // The second part runs over the upper half of the volume and past its end.
    const uint64_t volume = 64 * MiB, size1 = 32 * MiB, room = 48 * MiB;
    static const char paths[] = "/moved\0";
    const auto& files = SplitFiles();
    uint64_t size2 = 0; // sectors: found on the first pass
    for (bool backstore : {true, false}) {
        SCOPED_TRACE(backstore ? "backstore" : "free clusters");
        Job job;
        const std::string image = dir / "split.img", pristine = dir / "pristine.img", tmpPath = dir / "backstore.tmp";
        ASSERT_EQ(RunCommand("rm -f " + Quote(image)), 0);
        ASSERT_TRUE(testsupport::MakeImage(image, size1 + room));
        ASSERT_TRUE(testsupport::MakeImage(tmpPath, 64 * MiB));
        MakeNtfs(image, volume, SplitFill());
        if (IsSkipped() || HasFatalFailure()) return;
        ASSERT_EQ(RunCommand("cp --sparse=always " + Quote(image) + " " + Quote(pristine)), 0);
        if (!size2) {
            // A new NTFS part must keep more than 0x13FFFFF bytes free once the
            // moved objects are in: 32 MiB is too small; the free space it
            // names gives the size that keeps one cluster too few, which is
            // refused with that number, and one cluster more goes on.
            const std::string before = Sha(image);
            testsupport::FileDisk disk(image, 512, true);
            EXPECT_EQ(ITE_SplitFs(job.reg, &disk, size1 / 512, size1 / 512, 32 * MiB / 512, 0, nullptr, 1, paths, nullptr),
                      api::ERR_NOSPACE);
            const uint64_t free = RefusedFree(job);
            ASSERT_LT(free, 0x13FF000u) << job.Log();
            const uint64_t tight = 32 * MiB / 512 + (0x13FF000 - free) / 4096 * 8;
            ASSERT_LT(tight + 8, room / 512);
            EXPECT_EQ(ITE_SplitFs(job.reg, &disk, size1 / 512, size1 / 512, tight, 0, nullptr, 1, paths, nullptr),
                      api::ERR_NOSPACE);
            EXPECT_TRUE(job.HasLine("No free space 0x13ff000 for /$Extend/$RmMetadata")) << job.Log();
            EXPECT_EQ(Sha(image), before);
            size2 = tight + 8;
        }
        {
            testsupport::FileDisk disk(image, 512, true);
            testsupport::FileDisk tmp(tmpPath, 512, true);
            ASSERT_EQ(ITE_SplitFs(job.reg, &disk, size1 / 512, size1 / 512, size2, 0, backstore ? &tmp : nullptr, 1,
                                  paths, nullptr),
                      api::OK)
                << job.Log();
        }
        EXPECT_TRUE(job.HasLine("ioctl:Shrink NTFS volume")) << job.Log();
        EXPECT_TRUE(job.HasLine("DelExcludes "));
        // Source data lay under the new places: parked in the backstore, or on free clusters.
        EXPECT_FALSE(job.HasLine("CheckSwapSpace need=0x0 ")) << job.Log();
        EXPECT_EQ(job.HasLine("~CFreeRWBlock used=0x0"), backstore);
        EXPECT_TRUE(job.HasLine("~CFreeRWBlock used=0x"));
        const std::string one = Cut(image, 0, size1, "one.img"), two = Cut(image, size1, size2 * 512, "two.img");
        ExpectClean(job, one);
        ExpectClean(job, two);
        EXPECT_NE(apfstest::Shell("fsstat -f ntfs " + Quote(two)).find("Volume Name: SPLITVOL"), std::string::npos);
        // The first part ends at its new size: 8191 clusters and the backup boot sector.
        EXPECT_NE(apfstest::Shell("fsstat -f ntfs " + Quote(one)).find("Total Cluster Range: 0 - 8190"),
                  std::string::npos);
        EXPECT_EQ(NtfsLs(one), WithFolders(files, &Stays));
        EXPECT_EQ(NtfsLs(two), WithFolders(files, &Moves));
        // fls -u: the filler's deleted name is not a file.
        const std::string src = "-f ntfs " + Quote(pristine);
        const auto want = Read("-u " + src, src, false);
        const std::string first = "-f ntfs " + Quote(image);
        const std::string second = "-f ntfs -o " + std::to_string(size1 / 512) + " " + Quote(image);
        const auto got1 = Read("-u " + first, first, false), got2 = Read("-u " + second, second, false);
        ASSERT_EQ(want.size(), files.size());
        for (const Content& f : files) {
            const auto& in = Moves(f.path) ? got2 : got1;
            const auto& out = Moves(f.path) ? got1 : got2;
            auto it = in.find(f.path);
            if (it == in.end()) {
                ADD_FAILURE() << "missing " << f.path;
                continue;
            }
            EXPECT_EQ(it->second, want.at(f.path)) << f.path;
            EXPECT_EQ(it->second, "r" + itetest::Sha256(f.text)) << f.path;
            EXPECT_EQ(out.count(f.path), 0u) << f.path;
        }
    }
}

// Clusters the volume bitmap of an NTFS image marks used, as sleuthkit reads $Bitmap.
uint64_t UsedClusters(const std::string& image, uint64_t clusters) {
    std::string bitmap;
    EXPECT_EQ(RunCommand("icat -f ntfs " + Quote(image) + " 6", &bitmap), 0);
    uint64_t used = 0;
    for (uint64_t c = 0; c < clusters && c / 8 < bitmap.size(); ++c) used += (uint8_t(bitmap[c / 8]) >> (c % 8)) & 1;
    return used;
}

// A number behind a label in a tool's output.
uint64_t NumberAfter(const std::string& text, const std::string& label) {
    const size_t at = text.find(label);
    return at == std::string::npos ? ~0ull : std::strtoull(text.c_str() + at + label.size(), nullptr, 10);
}

TEST_F(MergeSplitNtfs, SplitMinSizesKeep21MiBAboveTheUsedSectors) {
    Job job;
    const std::string image = dir / "min.img";
    ASSERT_TRUE(testsupport::MakeImage(image, 64 * MiB));
    const auto& files = SplitFiles();
    MakeNtfs(image, 64 * MiB, SplitFill());
    if (IsSkipped() || HasFatalFailure()) return;
    // The outside view: clusters in use from $Bitmap, the data clusters of
    // user files from ntfscluster, and of the listed folder from the sizes
    // written (a few bytes live in the file record).
    const uint64_t total = NumberAfter(apfstest::Shell("fsstat -f ntfs " + Quote(image)), "Total Cluster Range: 0 - ") + 1;
    const uint64_t used = UsedClusters(image, total);
    const std::string info = apfstest::Shell("ntfscluster -i " + Quote(image));
    EXPECT_EQ(total - used, NumberAfter(info, "clusters of free space  : ")) << info;
    const uint64_t userData = NumberAfter(info, "clusters of user data   : ");
    uint64_t marked = 0;
    for (const Content& f : files)
        if (Moves(f.path) && f.text.size() > 1024) marked += (f.text.size() + 4095) / 4096;
    ASSERT_LT(marked, userData) << info;
    // The volume's own shrink limit (used + 1024 clusters) lies below the
    // floor of used sectors + 21 MiB, so the floor is the minimum.
    const uint64_t minimum = (used + 21 * MiB / 4096) * 8;
    const std::string before = Sha(image);
    uint64_t first = 0, second = 0;
    {
        testsupport::FileDisk disk(image, 512, true);
        ite::UFileTree* tree = ite::CreateUFileTree(&job.mm, job.reg);
        ASSERT_NE(tree, nullptr);
        EXPECT_EQ(tree->Init(&disk, nullptr, true), api::OK);
        EXPECT_EQ(tree->ScanFS(ite::SCAN_CONVERSION, api::ENC_UTF8, nullptr, nullptr), api::OK) << job.Log();
        EXPECT_EQ(ite::GetSplitMinSizes(tree, api::ENC_UTF8, "/moved\0", &first, &second), api::OK) << job.Log();
        tree->Release();
    }
    char line[128];
    std::snprintf(line, sizeof line, "minsize 0x%llx excl 0x0 mark 0x%llx notmark 0x%llx",
                  static_cast<unsigned long long>(minimum), static_cast<unsigned long long>(marked),
                  static_cast<unsigned long long>(userData - marked));
    EXPECT_TRUE(job.HasLine(line)) << line << "\n" << job.Log();
    EXPECT_EQ(first, minimum - marked * 8);
    EXPECT_EQ(second, minimum - (userData - marked) * 8);
    EXPECT_EQ(Sha(image), before);
}

std::vector<std::pair<std::string, std::string>> MergedFiles() {
    return {
        {"notes.txt", "merged in\n"},
        {"docs/big.bin", testsupport::Pattern(3000000, 7)},
        {"bulk/b0", testsupport::Pattern(2 * MiB + 4096, 30)},
        {"bulk/b1", testsupport::Pattern(2 * MiB + 8192, 31)},
        {"bulk/b2", testsupport::Pattern(1500000, 32)},
    };
}

TEST_F(MergeSplitNtfs, MergeGrowsAnNtfsTargetOverAnHfsVolume) {
    const uint64_t targetBytes = 16 * MiB, sourceBytes = 16 * MiB, offset = targetBytes / 512;
    const uint64_t size = (targetBytes + sourceBytes) / 512;
    const auto merged = MergedFiles();
    for (bool backstore : {true, false}) {
        SCOPED_TRACE(backstore ? "backstore" : "free clusters");
        Job job;
        const std::string image = dir / "merge.img", src = dir / "src.img", tmpPath = dir / "backstore.tmp";
        ASSERT_EQ(RunCommand("rm -f " + Quote(image) + " " + Quote(src)), 0);
        ASSERT_TRUE(testsupport::MakeImage(image, targetBytes + sourceBytes));
        ASSERT_TRUE(testsupport::MakeImage(src, sourceBytes));
        ASSERT_TRUE(testsupport::MakeImage(tmpPath, 64 * MiB));
        MakeNtfs(image, targetBytes, {{"kept.txt", "the target's own file\n"}});
        if (IsSkipped() || HasFatalFailure()) return;
        itetest::MakeHfs(job, &job.clock, src, sourceBytes, "Merged", merged);
        ASSERT_EQ(RunCommand("dd if=" + Quote(src) + " of=" + Quote(image) + " bs=1M seek=" +
                             std::to_string(targetBytes / MiB) + " conv=notrunc,sparse status=none"),
                  0);
        {
            testsupport::FileDisk disk(image, 512, true);
            testsupport::FileDisk tmp(tmpPath, 512, true);
            ite::CShiftRWBlock shifted(&disk, static_cast<int64_t>(offset));
            ite::CSizedRWBlock source(&shifted, sourceBytes / 512);
            ASSERT_EQ(ITE_MergeFs(job.reg, &disk, &source, offset, size, 0, backstore ? &tmp : nullptr, 1, nullptr,
                                  nullptr),
                      api::OK)
                << job.Log();
        }
        EXPECT_TRUE(job.HasLine("ioctl:Extend NTFS volume")) << job.Log();
        EXPECT_TRUE(job.HasLine("MergeVolumes Time: resize="));
        // Source data lay under the new places: parked in the backstore, or on free clusters.
        EXPECT_FALSE(job.HasLine("CheckSwapSpace need=0x0 ")) << job.Log();
        EXPECT_EQ(job.HasLine("~CFreeRWBlock used=0x0"), backstore);
        EXPECT_TRUE(job.HasLine("~CFreeRWBlock used=0x"));
        ExpectClean(job, image);
        // The grown volume spans both: 8191 clusters and the backup boot sector.
        EXPECT_EQ(NumberAfter(apfstest::Shell("ntfsinfo -m " + Quote(image)), "Volume Size in Clusters: "), 8191u);
        EXPECT_NE(apfstest::Shell("fsstat -f ntfs " + Quote(image)).find("Total Cluster Range: 0 - 8190"),
                  std::string::npos);
        const std::string hfs = "-f hfsp " + Quote(src), ntfs = "-f ntfs " + Quote(image);
        const auto want = Read(hfs, hfs, false), got = Read("-u " + ntfs, ntfs, false);
        ASSERT_EQ(want.size(), merged.size());
        const std::set<std::string> listed = NtfsLs(image);
        EXPECT_EQ(listed.count("kept.txt"), 1u);
        for (const auto& [path, text] : merged) {
            auto it = got.find("merged_files/" + path);
            if (it == got.end()) {
                ADD_FAILURE() << "missing " << path;
                continue;
            }
            EXPECT_EQ(it->second, want.at(path)) << path;
            EXPECT_EQ(it->second, "r" + itetest::Sha256(text)) << path;
            EXPECT_EQ(listed.count("merged_files/" + path), 1u) << path;
        }
        EXPECT_EQ(got.count("kept.txt") ? got.at("kept.txt") : "", "r" + itetest::Sha256("the target's own file\n"));
    }
}

} // namespace
