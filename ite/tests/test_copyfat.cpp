// Volume copies, moves, merges and splits of FAT volumes made by mkfs.fat
// and filled by mtools, checked by dosfstools and mtools: fsck.fat -n finds
// nothing, and the files mtools copies out of the result are those put in.
#include <gtest/gtest.h>
#include <string>
#include "ite/commands.h"
#include "ite/copymove.h"
#include "ite/views.h"
#include "copymovetest.h"
#include "job.h"
#include "rawdisk.h"
#include "sinkjob.h"

namespace {

using testsupport::Quote;
using testsupport::RunCommand;

// Callers divide by 512 to turn these byte sizes into sectors: 24 * MiB is 49152 sectors.
constexpr uint64_t MiB = 1ull << 20;

// Files of many sizes in nested folders, long names, and a file written
// into the holes left by deleted ones, so used clusters lie all over.
const char* const kFill =
    "mkdir -p d/sub 'Long folder name'; head -c 3000000 /dev/urandom > d/big;"
    "echo hi > 'Long folder name/A long file name.txt';"
    "for i in $(seq 1 40); do head -c $((i * 1531)) /dev/urandom > d/sub/f$i; done";

// Each test builds its volumes in its own temporary folder and compares what mtools extracts with
// a plain folder tree on the host. That tree has to go through the same deletions and late copy as
// the volume, so a change to the fill commands in Make needs the matching change in SetUp.
class FatVolume : public ::testing::Test {
protected:
    void SetUp() override {
        // GTEST_SKIP returns from SetUp at the first absent tool, and the test body then does not
        // run.
        for (const char* tool : {"mkfs.fat", "fsck.fat", "mcopy", "mdel", "diff"})
            if (!testsupport::HaveTool(tool)) GTEST_SKIP() << tool << " is missing (dosfstools, mtools)";
        files = dir / "files";
        ASSERT_EQ(RunCommand("mkdir -p " + Quote(files) + " && cd " + Quote(files) + " && bash -c " + Quote(kFill)), 0);
        want = dir / "want";
        // The pattern f1* takes f1 and f10 to f19, 11 of the 40 files. The folder late is copied
        // from the untouched files tree, so it still holds all 40 while d/sub keeps 29.
        ASSERT_EQ(RunCommand("cp -r " + Quote(files) + " " + Quote(want) + " && rm -f " + Quote(want) +
                             "/d/sub/f1* && cp -r " + Quote(files + "/d/sub") + " " + Quote(want + "/late")),
                  0);
    }

    // A FAT volume of the given width and size in an image file, holding
    // the files, with later files in the gaps of deleted ones.
    std::string Make(const std::string& name, int width, uint64_t bytes, const std::string& label = "SOURCE") {
        const std::string image = dir / name;
        // The glob behind the quoted folder is left to the shell, whereas '::/d/sub/f1*' is quoted
        // because only mdel can match names inside the image. The deletion frees 223526 bytes of
        // file data and late then brings 1255420, so late cannot fit into the gaps alone.
        const std::string i = " -i " + Quote(image);
        EXPECT_EQ(RunCommand("truncate -s " + std::to_string(bytes) + " " + Quote(image) + " && mkfs.fat -F " +
                             std::to_string(width) + " -n " + label + " " + Quote(image) + " && mcopy" + i + " -s " +
                             Quote(files) + "/* ::/ && mdel" + i + " '::/d/sub/f1*' && mcopy" + i + " -s " +
                             Quote(files + "/d/sub") + " ::/late"),
                  0);
        return image;
    }

    // fsck.fat -n of the volume at sector offset of image finds nothing.
    static std::string Fsck(const std::string& image, uint64_t offset = 0, uint64_t sectors = 0) {
        std::string path = image, out;
        // fsck.fat is given a whole file, so a volume inside a larger disk is first cut out beside
        // it. With an offset but no sector count the cut runs to the end of the image.
        if (offset || sectors) {
            path = image + ".cut";
            RunCommand("dd if=" + Quote(image) + " of=" + Quote(path) + " bs=512 skip=" + std::to_string(offset) +
                       (sectors ? " count=" + std::to_string(sectors) : "") + " conv=sparse status=none");
        }
        const int rc = RunCommand("fsck.fat -n " + Quote(path) + " 2>&1", &out);
        // Handing back the report instead of a flag lets a failed comparison with "" print what
        // fsck.fat complained about.
        return rc == 0 ? std::string() : out;
    }

    // What mtools copies out of the volume at sector offset, or of one folder of it.
    std::string Extract(const std::string& image, uint64_t offset, const std::string& folder = "") {
        // A new folder for every extraction keeps files of an earlier one from hiding a missing
        // file or showing up as extra in diff -r.
        const std::string out = dir / ("out" + std::to_string(++extracts));
        // mtools takes the start of a volume in bytes after @@, so sector 7999 becomes 4095488.
        const std::string at = image + "@@" + std::to_string(offset * 512);
        EXPECT_EQ(RunCommand("mkdir -p " + Quote(out) + " && mcopy -i " + Quote(at) + " -s -n " +
                             Quote("::/" + folder + (folder.empty() ? "*" : "/*")) + " " + Quote(out)),
                  0);
        return out;
    }

    // The files of the volume (or of one of its folders) are those put in:
    // the fill without the deleted ones, with the late copy.
    void ExpectFiles(const std::string& image, uint64_t offset = 0, const std::string& folder = "",
                     const std::string& part = "") {
        // diff -r fails on missing, extra and changed files alike. The part argument narrows the
        // expected side, so "/d" compares with want/d only, while folder picks the place inside
        // the volume.
        std::string diff;
        EXPECT_EQ(RunCommand("diff -r " + Quote(want + part) + " " + Quote(Extract(image, offset, folder)), &diff), 0)
            << diff;
    }

    static std::string Info(const std::string& image) {
        std::string out;
        RunCommand("minfo -i " + Quote(image), &out);
        return out;
    }

    testsupport::TempDir dir;
    std::string files, want;
    int extracts = 0;
};

TEST_F(FatVolume, CopiesReadAsTheSource) {
    struct Case {
        int width;
        uint64_t bytes, destBytes;
        uint64_t flags;
    } cases[] = {
        {16, 32 * MiB, 32 * MiB, 0},
        {32, 64 * MiB, 64 * MiB, 0},
        {32, 64 * MiB, 40 * MiB, 0},                 // smaller: shrunk through the combined view
        {16, 24 * MiB, 48 * MiB, ite::COPY_EXTEND},  // larger: grown
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + " " + std::to_string(c.destBytes));
        const std::string source = Make("src.img", c.width, c.bytes), dest = dir / "copy.img";
        // The cases share one file name, so the copy of the previous case is removed before the
        // next destination is made.
        ASSERT_EQ(RunCommand("rm -f " + Quote(dest)), 0);
        ASSERT_TRUE(testsupport::MakeImage(dest, c.destBytes));
        itetest::SinkJob job;
        {
            // The inner block ends both FileDisk objects before fsck.fat and mtools open the image
            // by its path.
            testsupport::FileDisk src(source, 512, false), dst(dest, 512, true);
            ASSERT_EQ(ite::ITE_CopyFs(job.reg, &src, &dst, nullptr, c.flags, 0, nullptr, nullptr), api::OK)
                << job.Log();
        }
        // Matching files alone would also result from copying every sector blindly; this log line
        // shows that the file tree was scanned.
        EXPECT_TRUE(job.HasLine("UFileTree::ScanFS")) << job.Log();
        EXPECT_EQ(Fsck(dest), "");
        ExpectFiles(dest);
        // A resized volume must also state its new length: 40 MiB reads as 81920 sectors and 48
        // MiB as 98304. Both exceed 65535, so the count stands in the 32-bit field that minfo
        // prints as big size.
        if (c.destBytes != c.bytes) {
            const std::string info = Info(dest);
            EXPECT_NE(info.find("big size: " + std::to_string(c.destBytes / 512) + " sectors"), std::string::npos)
                << info;
        }
    }
}

TEST_F(FatVolume, MovesBothWaysReadAsTheSource) {
    constexpr uint64_t kBefore = 3000, kSectors = 32 * MiB / 512;
    const std::string source = Make("src.img", 16, 32 * MiB), disk = dir / "disk.img";
    ASSERT_TRUE(testsupport::MakeImage(disk, (kBefore + kSectors + 5000) * 512));
    ASSERT_EQ(RunCommand("dd if=" + Quote(source) + " of=" + Quote(disk) + " bs=512 seek=" + std::to_string(kBefore) +
                         " conv=notrunc,sparse status=none"),
              0);
    uint64_t at = kBefore;
    // The second move starts from the result of the first: 3000 + 4999 = 7999, then 7999 - 7777 =
    // 222. Both shifts are shorter than the volume's 65536 sectors, so old and new place overlap,
    // and the 5000 sectors behind the volume just cover the first shift.
    for (int64_t shift : {int64_t(4999), int64_t(-7777)}) {
        SCOPED_TRACE(shift);
        itetest::SinkJob job;
        ASSERT_EQ(itetest::MoveInImage(job, disk, at, shift), api::OK) << job.Log();
        at = uint64_t(int64_t(at) + shift);
        EXPECT_EQ(Fsck(disk, at, kSectors), "");
        ExpectFiles(disk, at);
    }
}

TEST_F(FatVolume, MergeGrowsTheTargetAndTakesTheFilesIntoAFolder) {
    const uint64_t targetBytes = 24 * MiB, sourceBytes = 32 * MiB;
    const std::string disk = dir / "disk.img", tmp = dir / "backstore.tmp";
    ASSERT_EQ(RunCommand("truncate -s " + std::to_string(targetBytes) + " " + Quote(disk) + " && mkfs.fat -F 16 -n TARGET " +
                         Quote(disk) + " && echo own > " + Quote(dir / "own.txt") + " && mcopy -i " + Quote(disk) + " " +
                         Quote(dir / "own.txt") + " ::/"),
              0);
    const std::string source = Make("src.img", 16, sourceBytes);
    // The seek of 24 blocks of 1 MiB has to agree with targetBytes, so that the source starts
    // right where the target ends.
    ASSERT_EQ(RunCommand("dd if=" + Quote(source) + " of=" + Quote(disk) + " bs=1M seek=24 conv=notrunc,sparse status=none"), 0);
    ASSERT_TRUE(testsupport::MakeImage(tmp, 64 * MiB));
    // The source begins at sector 49152, and the merged volume spans 49152 + 65536 = 114688
    // sectors.
    const uint64_t offset = targetBytes / 512, size = (targetBytes + sourceBytes) / 512;
    itetest::SinkJob job;
    {
        testsupport::FileDisk file(disk, 512, true), spill(tmp, 512, true);
        // The two views present the source as a device of its own, starting at sector 0 and ending
        // after 65536 sectors, on top of the same FileDisk that serves the target.
        ite::CShiftRWBlock shifted(&file, int64_t(offset));
        ite::CSizedRWBlock merged(&shifted, sourceBytes / 512);
        ASSERT_EQ(ITE_MergeFs(job.reg, &file, &merged, offset, size, 0, &spill, 0, nullptr, nullptr), api::OK)
            << job.Log();
    }
    EXPECT_EQ(Fsck(disk), "");
    ExpectFiles(disk, 0, "merged_files");
    // The target's own file must survive in the root, next to the folder that received the
    // source's files.
    std::string own;
    EXPECT_EQ(RunCommand("mtype -i " + Quote(disk) + " ::/own.txt", &own), 0);
    EXPECT_EQ(own, "own\n");
    const std::string info = Info(disk);
    EXPECT_NE(info.find("big size: " + std::to_string(size) + " sectors"), std::string::npos) << info;
}

TEST_F(FatVolume, SplitMovesTheListedFolderIntoANewVolumeBehind) {
    // A FAT32 volume whose second part is too small for FAT32: it becomes FAT16.
    const uint64_t first = 80 * MiB / 512, second = 24 * MiB / 512;
    const std::string disk = Make("disk.img", 32, 80 * MiB), tmp = dir / "backstore.tmp";
    ASSERT_EQ(RunCommand("truncate -s " + std::to_string(104 * MiB) + " " + Quote(disk)), 0);
    ASSERT_TRUE(testsupport::MakeImage(tmp, 64 * MiB));
    // The written NUL ends the path and the literal's implicit one follows it, leaving an empty
    // string as the end of the list.
    static const char paths[] = "/d\0";
    itetest::SinkJob job;
    {
        testsupport::FileDisk file(disk, 512, true), spill(tmp, 512, true);
        ASSERT_EQ(ITE_SplitFs(job.reg, &file, first, first, second, 0, &spill, 1, paths, nullptr), api::OK)
            << job.Log();
    }
    EXPECT_EQ(Fsck(disk, 0, first), "");
    EXPECT_EQ(Fsck(disk, first, second), "");
    const std::string part2 = disk + "@@" + std::to_string(first * 512);
    std::string info;
    RunCommand("minfo -i " + Quote(part2), &info);
    // Label and type are fixed fields of 11 and 8 characters padded with spaces, so the padding
    // belongs to the expected text.
    EXPECT_NE(info.find("disk label=\"SPLITVOL   \""), std::string::npos) << info;
    EXPECT_NE(info.find("disk type=\"FAT16   \""), std::string::npos) << info;
    ExpectFiles(disk, first, "d", "/d");
    std::string list;
    RunCommand("mdir -i " + Quote(disk) + " -b ::/", &list);
    // This matches any root entry beginning with d, which is enough here because the fill puts no
    // other such name in the root.
    EXPECT_EQ(list.find("::/d"), std::string::npos) << list;
    EXPECT_NE(list.find("::/late"), std::string::npos) << list;
}

} // namespace
