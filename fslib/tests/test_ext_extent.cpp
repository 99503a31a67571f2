// Extent-mapped ext4 files: every file of the ext4 sample reads as icat
// reads it; files the kernel wrote (large, sparse, fragmented behind a tree
// of depth 1, preallocated) read as the kernel reads them; trees we grow in
// width and depth, split and truncate are read back by the kernel without
// complaint, with fsstat agreeing on the free blocks.
#include <gtest/gtest.h>
#include <cerrno>
#include "ext_test_util.h"
#include "tskrecover.h"
#include "fslib/extextent.h"
#include "fslib/extinode.h"

namespace {

using namespace exttest;
using namespace VORN::ExtFS2;

uint16_t RootDepth(CExtSuperBlock* sb, uint64_t number) {
    VORN::CUnixInode* inode = nullptr;
    if (sb->GetInode(number, false, &inode) != api::OK) return 0xFFFF;
    const uint16_t depth = ExtGet<uint16_t>(static_cast<CExtFsInode*>(inode)->Raw(), EXT_I_BLOCK + 6);
    inode->Release();
    return depth;
}

// A genext2fs image with the extents feature, filled through the kernel:
// a large file, a sparse one, two preallocated ones (one partly written),
// empty files to grow later, and a file written into the gaps left by
// deleting every other small file, which needs a tree of depth 1.
std::string MakeKernelFilled(const testsupport::TempDir& dir, const std::string& name) {
    const std::string img = dir / name;
    const std::string fill =
        "head -c 300000 /dev/urandom > large && truncate -s 2000000 sparse"
        " && dd if=/dev/urandom of=sparse bs=1k count=3 seek=100 conv=notrunc status=none"
        " && dd if=/dev/urandom of=sparse bs=1k count=5 seek=1500 conv=notrunc status=none"
        " && fallocate -l 100000 prealloc && fallocate -l 200000 mixed"
        " && dd if=/dev/urandom of=mixed bs=1k count=4 seek=50 conv=notrunc status=none"
        " && touch grow split && head -c 5000 /dev/urandom > cut"
        // 400 small files (or as many as fit) from one split, not a head process each.
        " && { head -c 3276800 /dev/urandom | split -b 8192 -d -a 3 - f 2>/dev/null || true; }; sync -f ."
        " && rm -f f*[02468] && sync -f . && head -c 700000 /dev/urandom > frag && sync -f .";
    bool skip = false;
    return testsupport::MakeKernelFilledExt(img, 4096, 1024, 512, true, fill, &skip).empty() ? img : std::string();
}

// Read here rather than by a cat process per file: the kernel reads either way.
std::string KernelRead(const std::string& mnt, const std::string& path) {
    const int fd = ::open((mnt + "/" + path).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return "<kernel read failed>";
    std::string got;
    char buf[1 << 16];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) got = "<kernel read failed>";
        if (n <= 0) break;
        got.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return got;
}

TEST(ExtExtent, SampleFilesReadAsIcatReadsThem) {
    if (!testsupport::HaveTool("fls") || !testsupport::HaveTool("icat")) GTEST_SKIP() << "sleuthkit is missing";
    testsupport::TempDir dir;
    const std::string img = ExtractExt4Sample(dir);
    if (img.empty()) GTEST_SKIP() << "the ext4 sample is missing";
    const auto files = ListInodes(img, false);
    ASSERT_GE(files.size(), 15u);
    ImageDevice dev(img, false);
    Mounted m(&dev);
    ASSERT_EQ(m.status, api::OK);
    uint64_t compared = 0;
    for (const auto& [path, number] : files) {
        std::string want;
        ASSERT_TRUE(Icat(img, number, &want)) << path;
        EXPECT_EQ(ReadInode(m.Sb(), number), want) << path;
        ++compared;
    }
    EXPECT_EQ(compared, files.size());
}

TEST(ExtExtent, KernelWrittenFilesReadAsTheKernelReadsThem) {
    if (!KernelMountMissing().empty()) GTEST_SKIP() << KernelMountMissing();
    if (!testsupport::HaveTool("genext2fs") || !testsupport::HaveTool("fls") || !testsupport::HaveTool("icat"))
        GTEST_SKIP() << "genext2fs or sleuthkit is missing";
    testsupport::TempDir dir;
    const std::string img = MakeKernelFilled(dir, "k.img");
    ASSERT_FALSE(img.empty());
    const auto files = ListInodes(img, false);
    ASSERT_TRUE(files.count("frag") && files.count("mixed") && files.count("sparse"));
    ImageDevice dev(img, false);
    Mounted m(&dev);
    ASSERT_EQ(m.status, api::OK);
    EXPECT_GE(RootDepth(m.Sb(), files.at("frag")), 1u);
    std::map<std::string, std::string> ours;
    // Every file as sleuthkit reads it from one tsk_recover run; where that
    // differs, icat decides as for every file before.
    testsupport::TskRecovered recovered;
    recovered.Recover(Quote(img), true);
    for (const auto& [path, number] : files) {
        ours[path] = ReadInode(m.Sb(), number);
        std::string want;
        if (recovered.Data(path, nullptr, &want) && want == ours[path]) continue;
        // sleuthkit gives up on some trees of depth 1; where it reads, it agrees.
        if (Icat(img, number, &want)) {
            EXPECT_EQ(ours[path], want) << path;
        }
    }
    EXPECT_EQ(ours.at("prealloc"), std::string(100000, '\0'));
    m.Close();
    const std::string mnt = dir / "ro";
    KernelMount ro(img, mnt, "ro");
    ASSERT_TRUE(ro.Ok());
    for (const auto& [path, data] : ours) EXPECT_EQ(data, KernelRead(mnt, path)) << path;
}

TEST(ExtExtent, GrownSplitAndTruncatedTreesReadBackByTheKernel) {
    if (!KernelMountMissing().empty()) GTEST_SKIP() << KernelMountMissing();
    if (!testsupport::HaveTool("genext2fs") || !testsupport::HaveTool("fls") || !testsupport::HaveTool("fsstat"))
        GTEST_SKIP() << "genext2fs or sleuthkit is missing";
    testsupport::TempDir dir;
    const std::string img = MakeKernelFilled(dir, "g.img");
    ASSERT_FALSE(img.empty());
    const auto files = ListInodes(img, false);
    std::map<std::string, std::string> want;
    {
        ImageDevice dev(img, false);
        Mounted m(&dev);
        ASSERT_EQ(m.status, api::OK);
        for (const auto& [path, number] : files) want[path] = ReadInode(m.Sb(), number);
    }
    const uint32_t bs = 1024;
    uint64_t freeBlocks = 0;
    {
        ImageDevice dev(img, true);
        Mounted m(&dev);
        ASSERT_EQ(m.status, api::OK);
        CExtSuperBlock* sb = m.Sb();
        auto write = [&](const std::string& path, uint64_t offset, const std::string& data) {
            WriteAndModel(sb, files.at(path), offset, data, &want[path]);
        };
        // Every other block: one extent each; the root grows in depth, the
        // leaves fill and the tree grows in width, then in depth again.
        for (uint64_t i = 0; i < 360; ++i) write("grow", 2 * i * bs, testsupport::Pattern(bs, uint32_t(i)));
        EXPECT_EQ(RootDepth(sb, files.at("grow")), 2u);
        // Between the extents of a full leaf: the leaf splits.
        for (uint64_t i = 0; i < 100; ++i) write("split", 2 * i * bs, testsupport::Pattern(bs, uint32_t(i + 500)));
        for (uint64_t i = 0; i < 100; i += 7) write("split", (2 * i + 1) * bs, testsupport::Pattern(bs, uint32_t(i + 900)));
        // Before the first extent, inside an extent, at the end, and into preallocated blocks.
        write("sparse", 10, "head of the sparse file");
        write("frag", 123456, testsupport::Pattern(70000, 3));
        write("large", 300000, testsupport::Pattern(40000, 4));
        write("prealloc", 5000, "written into preallocated blocks");
        write("mixed", 150000, testsupport::Pattern(3000, 5));
        // Truncation: inside an extent, at a leaf's first block, and to nothing.
        auto cut = [&](const std::string& path, uint64_t size) {
            VORN::CUnixInode* inode = nullptr;
            ASSERT_EQ(sb->GetInode(files.at(path), false, &inode), api::OK);
            const uint64_t blocksBefore = inode->GetBlockCount();
            const uint64_t freeBefore = sb->GetFreeBlocks();
            EXPECT_EQ(inode->SetSize(size), api::OK);
            EXPECT_EQ(inode->GetBlockCount(), blocksBefore - (sb->GetFreeBlocks() - freeBefore)) << path;
            inode->Release();
            want[path].resize(size);
        };
        cut("frag", 400000 + 17);
        cut("grow", 2 * 200 * bs + 5);
        cut("cut", 0);
        cut("split", 2 * 60 * bs);
        for (const auto& [path, number] : files) EXPECT_EQ(ReadInode(sb, number), want[path]) << path;
        ASSERT_EQ(m.fs->Flush(0), api::OK);
        freeBlocks = sb->GetFreeBlocks();
    }
    EXPECT_EQ(ReadFsStat(img).freeBlocks, freeBlocks);
    const uint64_t from = KernelLogLines();
    const std::string mnt = dir / "ro";
    KernelMount ro(img, mnt, "ro");
    ASSERT_TRUE(ro.Ok());
    for (const auto& [path, data] : want) EXPECT_EQ(KernelRead(mnt, path), data) << path;
    EXPECT_TRUE(KernelErrors(ro.Name(), from).empty());
}

} // namespace
