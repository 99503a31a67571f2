// The ext dump hook: a dump written from a volume and restored onto a
// zeroed image of the same size mounts in the kernel with the same tree and
// no ext error, sleuthkit's fls and fsextinfo agree on it, and file data
// read back as zeros; the index blocks of a sparse triple-indirect file are
// marked (as istat lists them) and its data blocks are not.
#include <cstdio>
#include <gtest/gtest.h>
#include "core/memmgr.h"
#include "ext_test_util.h"
#include "fslib/extmaint.h"
#include "fslib/maintenance.h"
#include "maint_test_util.h"

namespace {

using namespace exttest;

struct Bitmap {
    api::status_t status = api::ERR_INVALIDARG;
    std::vector<uint8_t> bits;
    uint32_t count = 0, shift = 0, errors = 0;
    std::vector<std::string> lines;
    bool Has(uint64_t block) const { return block < count && (bits[block / 8] >> (block % 8) & 1); }
};

Bitmap DumpBitmap(const std::string& image) {
    core::TMemMgr mm{nullptr, 0};
    ImageDevice dev(image, false);
    mainttest::RecordingSink sink;
    Bitmap out;
    uint8_t* map = nullptr;
    out.status = VORN::GetExtDumpBitmap(&mm, &dev, &sink, &map, &out.count, &out.shift, &out.errors);
    if (map) {
        out.bits.assign(map, map + (out.count + 7) / 8);
        mm.Free(map);
    }
    out.lines = sink.lines;
    EXPECT_EQ(dev.writes, 0u);
    return out;
}

// The tree as the kernel lists it: path, type, size, mode and attributes.
std::string KernelTree(const std::string& image, const std::string& mnt, std::string* errors) {
    const uint64_t from = testsupport::KernelLogLines();
    testsupport::KernelMount km(image, mnt, "ro");
    if (!km.Ok()) return "(no mount)";
    std::string tree, attrs;
    RunCommand("cd " + Quote(mnt) + " && find . -printf '%P|%y|%s|%m|%n\\n' | sort", &tree);
    RunCommand("cd " + Quote(mnt) + " && getfattr -R -d -m - -e hex . 2>/dev/null", &attrs);
    km.Unmount();
    for (const std::string& line : testsupport::KernelErrors(km.Name(), from)) *errors += line + "\n";
    return tree + attrs;
}

std::string Tool(const std::string& command) {
    std::string out;
    EXPECT_EQ(RunCommand(command, &out), 0) << command;
    return out;
}

// Dumps image, restores it onto a zeroed image of the same size and compares
// both; fsextinfo must read the original when readable (it refuses volumes
// that genext2fs made without backup superblocks, and then the restored copy alike).
void RoundTrip(const std::string& image, const std::string& dir, const std::string& largest, bool readable) {
    core::TMemMgr mm{nullptr, 0};
    const std::string stream = dir + "/dump", restored = dir + "/restored";
    {
        ImageDevice source(image, false);
        mainttest::FileDevice out(stream);
        mainttest::RecordingSink sink;
        ASSERT_EQ(VORN::FsDumpWrite(&mm, &source, &out, &sink, "ext", &std::snprintf), api::OK);
        EXPECT_EQ(source.writes, 0u);
        bool recognised = false;
        for (const std::string& l : sink.lines) recognised |= l == "Recognized as ExtFs.";
        EXPECT_TRUE(recognised);
    }
    ASSERT_TRUE(testsupport::MakeImage(restored, testsupport::HostSize(image)));
    {
        mainttest::FileDevice target(restored), in(stream);
        mainttest::RecordingSink sink;
        ASSERT_EQ(VORN::FsDumpRestore(&mm, &target, &in, &sink, "ext", &std::sscanf), api::OK);
    }
    std::string errorsBefore, errorsAfter;
    const std::string before = KernelTree(image, dir + "/m1", &errorsBefore);
    const std::string after = KernelTree(restored, dir + "/m2", &errorsAfter);
    EXPECT_NE(before, "(no mount)");
    EXPECT_EQ(before, after);
    EXPECT_EQ(errorsAfter, "");
    EXPECT_EQ(Tool("fls -r -p " + Quote(image)), Tool("fls -r -p " + Quote(restored)));
    const std::string hierarchy = Tool("fsextinfo -H " + Quote(image) + " 2>&1 | grep -v '^fsextinfo'");
    EXPECT_EQ(hierarchy, Tool("fsextinfo -H " + Quote(restored) + " 2>&1 | grep -v '^fsextinfo' | sed 's/restored/" +
                              image.substr(image.rfind('/') + 1) + "/'"));
    if (readable) {
        EXPECT_NE(hierarchy.find("File system hierarchy:"), std::string::npos) << hierarchy;
    }
    if (!largest.empty()) {
        // The data of a file is not part of the dump.
        std::string out;
        EXPECT_EQ(RunCommand("icat " + Quote(restored) + " $(ifind -n " + Quote(largest) + " " + Quote(restored) +
                                 ") | tr -d '\\000' | wc -c",
                             &out),
                  0);
        EXPECT_EQ(FirstNumber(out), 0u) << largest;
        RunCommand("icat " + Quote(image) + " $(ifind -n " + Quote(largest) + " " + Quote(image) + ") | wc -c", &out);
        EXPECT_GT(FirstNumber(out), 0u) << largest;
    }
}

std::string Missing() {
    if (std::string why = testsupport::KernelMountMissing(); !why.empty()) return why;
    for (const char* tool : {"genext2fs", "fls", "fsextinfo", "icat", "ifind", "getfattr"})
        if (!testsupport::HaveTool(tool)) return std::string(tool) + " is missing";
    return {};
}

// A genext2fs image with a sparse file whose last byte lies in the triple
// indirect range, a small file and a subdirectory.
std::string SparseTriple(const testsupport::TempDir& dir, uint32_t blockSize, uint64_t blocks) {
    const std::string src = dir / "src", img = dir / "vol.img";
    const uint64_t p = blockSize / 4;
    const uint64_t at = (12 + p + p * p + 5) * blockSize;
    const std::string cmd = "mkdir -p " + Quote(src + "/d/e") + " && echo small > " + Quote(src + "/d/e/s.txt") +
                            " && head -c 300000 /dev/urandom > " + Quote(src + "/d/mid.bin") +
                            " && head -c 5000 /dev/urandom | dd of=" + Quote(src + "/sparse") + " bs=1 seek=" +
                            std::to_string(at) + " conv=notrunc status=none" + " && genext2fs -z -B " +
                            std::to_string(blockSize) + " -b " + std::to_string(blocks) + " -N 64 -d " + Quote(src) +
                            " " + Quote(img);
    return RunCommand(cmd) == 0 ? img : std::string();
}

// The block numbers istat lists under a heading of its report.
std::vector<uint64_t> IstatBlocks(const std::string& report, const std::string& heading) {
    std::vector<uint64_t> blocks;
    const size_t at = report.find(heading);
    if (at == std::string::npos) return blocks;
    std::istringstream in(report.substr(at + heading.size()));
    std::string word;
    while (in >> word && std::isdigit(static_cast<unsigned char>(word[0]))) blocks.push_back(std::stoull(word));
    return blocks;
}

TEST(ExtDump, SparseTripleIndirectMarksIndexBlocksOnly) {
    if (!testsupport::HaveTool("genext2fs") || !testsupport::HaveTool("istat") || !testsupport::HaveTool("ifind"))
        GTEST_SKIP() << "genext2fs or sleuthkit is missing";
    testsupport::TempDir dir;
    const std::string img = SparseTriple(dir, 1024, 4096);
    ASSERT_FALSE(img.empty());
    const Bitmap map = DumpBitmap(img);
    ASSERT_EQ(map.status, api::OK);
    EXPECT_EQ(map.count, 4096u);
    EXPECT_EQ(map.shift, 10u);
    EXPECT_EQ(map.errors, 0u);
    ASSERT_EQ(map.lines.size(), 1u);
    EXPECT_EQ(map.lines[0].rfind("ExtFS param BS=1024 Blocks=4096 Isize=128 ", 0), 0u) << map.lines[0];
    std::string out;
    RunCommand("ifind -n sparse " + Quote(img), &out);
    std::string report;
    RunCommand("istat " + Quote(img) + " " + std::to_string(FirstNumber(out)), &report);
    const auto index = IstatBlocks(report, "Indirect Blocks:");
    const auto data = IstatBlocks(report, "Direct Blocks:");
    ASSERT_GE(index.size(), 3u);
    ASSERT_FALSE(data.empty());
    for (uint64_t b : index) EXPECT_TRUE(map.Has(b)) << "index block " << b;
    for (uint64_t b : data) EXPECT_FALSE(map.Has(b)) << "data block " << b;
    // Superblock, descriptors and the root directory's block.
    EXPECT_TRUE(map.Has(1));
    EXPECT_TRUE(map.Has(2));
    EXPECT_FALSE(map.Has(0));
}

TEST(ExtDump, NotExt) {
    testsupport::TempDir dir;
    ASSERT_TRUE(testsupport::MakeImage(dir / "blank", 1 << 20));
    const Bitmap map = DumpBitmap(dir / "blank");
    EXPECT_EQ(map.status, api::ERR_NOTRECOGNIZED);
    EXPECT_TRUE(map.bits.empty());
}

struct RoundTripCase {
    const char* name;
    uint32_t blockSize;
};

class ExtDumpRoundTrip : public ::testing::TestWithParam<RoundTripCase> {};

TEST_P(ExtDumpRoundTrip, RestoredVolumeMatches) {
    if (std::string why = Missing(); !why.empty()) GTEST_SKIP() << why;
    testsupport::TempDir dir;
    const std::string name = GetParam().name;
    std::string img, largest;
    if (name == "genext2fs") {
        img = SparseTriple(dir, GetParam().blockSize, GetParam().blockSize == 1024 ? 4096 : 2048);
        largest = "d/mid.bin";
    } else if (name == "dftt") {
        img = dir / "dftt.dd";
        BC_SKIP_WITHOUT_FIXTURE(Ext3Fixture());
        ASSERT_TRUE(CopyFile(Ext3Fixture(), img));
    } else if (name == "sample") {
        img = ExtractExt4Sample(dir);
        if (img.empty()) GTEST_SKIP() << "forensics-samples-ext4 is not installed";
    } else {
        // Fragmented files written by the kernel: every other block, so the
        // extent tree (more than 4 x 84 extents of 1 KiB blocks) grows two levels deep.
        img = dir / "kernel.img";
        bool skip = false;
        const std::string why = testsupport::MakeKernelFilledExt(
            img, 16384, 1024, 256, true,
            "mkdir -p a/b; for i in $(seq 0 350); do dd if=/dev/urandom of=a/frag bs=1k count=1 seek=$((i*2)) "
            "conv=notrunc status=none; done; setfattr -n user.k -v value a/frag; head -c 70000 /dev/urandom > a/b/plain",
            &skip);
        if (skip) GTEST_SKIP() << why;
        ASSERT_EQ(why, "");
        largest = "a/b/plain";
    }
    ASSERT_FALSE(img.empty());
    const Bitmap map = DumpBitmap(img);
    ASSERT_EQ(map.status, api::OK);
    EXPECT_EQ(map.errors, 0u);
    RoundTrip(img, dir.Path(), largest, name == "dftt" || name == "sample");
}

INSTANTIATE_TEST_SUITE_P(Images, ExtDumpRoundTrip,
                         ::testing::Values(RoundTripCase{"genext2fs", 1024}, RoundTripCase{"genext2fs", 4096},
                                           RoundTripCase{"dftt", 0}, RoundTripCase{"sample", 0},
                                           RoundTripCase{"kernel", 1024}),
                         [](const auto& info) {
                             return std::string(info.param.name) + std::to_string(info.param.blockSize);
                         });

} // namespace
