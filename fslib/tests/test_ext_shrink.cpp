// The shrink of a mounted ext volume, which the volume hands to a legacy ext
// volume built on its device for the call (control code 34, and code 33 when
// it asks what a shrink can reach): the volume is mounted again afterwards
// and reads its tree as the kernel reads the shrunk image; refusals and
// failures leave the image as it was and the volume usable.
#include <cstring>
#include "ext_resize_test_util.h"
#include "maint_test_util.h"

namespace {

using namespace extresize;
using exttest::Mounted;

constexpr uint64_t kQueryShrink = 33, kShrink = 34;

uint64_t Query(VORN::CFileSystem* fs, const void* in, uint64_t inSize, api::status_t* status) {
    uint64_t out = 0, returned = 0;
    *status = fs->IoControl(kQueryShrink, in, inSize, &out, sizeof out, &returned);
    EXPECT_EQ(returned, *status == api::OK ? 8u : 0u);
    return out;
}

size_t Count(const Mounted& m, const std::string& text) {
    size_t n = 0;
    for (const std::string& l : m.cap.stream.lines) n += l.find(text) != std::string::npos;
    return n;
}

// The last lines of the volume's log, for a failure's message.
std::string LogText(const Mounted& m) {
    std::string text;
    const auto& lines = m.cap.stream.lines;
    for (size_t i = lines.size() > 80 ? lines.size() - 80 : 0; i < lines.size(); ++i) text += lines[i] + "\n";
    return text;
}

std::string Md5Of(const std::string& image) {
    std::string sum;
    RunCommand("md5sum < " + Quote(image), &sum);
    return sum;
}

// Code 33 asks the legacy planner only when bit 0 of an 8-byte input is
// clear; code 34 to that minimum shrinks the mounted volume, which then
// walks the same tree the kernel reads from the cut image.
void ShrinksMounted(const std::string& name, const std::string& image) {
    SCOPED_TRACE(name);
    const Tree before = KernelTree(image);
    ASSERT_EQ(before.error, "");
    const uint32_t count = BlocksOf(image), bs = BlockSizeOf(image), min = MinSizeOf(image);
    ASSERT_GT(min, 0u);
    ASSERT_LT(min, count);
    const uint64_t lastUsed = *exttest::AllocatedBlocks(image).rbegin() + 1;
    ImageDevice dev(image, true);
    Mounted m(&dev);
    ASSERT_EQ(m.status, api::OK);
    api::status_t st = api::ERR_INVALIDARG;
    const uint64_t planner = 0, own = 1;
    EXPECT_EQ(Query(m.fs, &planner, 8, &st), uint64_t(min) * bs);
    EXPECT_EQ(st, api::OK);
    EXPECT_TRUE(m.Logged("Redirecting IOCTL 33...")) << LogText(m);
    EXPECT_TRUE(m.Logged("OnQueryExtfsShrink 0x"));
    EXPECT_EQ(Count(m, "CExtFileSystem::CExtFileSystem"), 1u);
    // Bit 0 set, or no input: the volume's own end of the last used block.
    EXPECT_EQ(Query(m.fs, &own, 8, &st), lastUsed * bs);
    EXPECT_EQ(Query(m.fs, nullptr, 0, &st), lastUsed * bs);
    EXPECT_EQ(Count(m, "CExtFileSystem::CExtFileSystem"), 1u) << "no legacy volume for the own estimate";
    ASSERT_EQ(LibraryAgrees(m.fs, before), "");

    mainttest::Events events;
    mainttest::RecordingSink sink(&events);
    ShrinkInput in{&sink, 8, uint64_t(min) * bs};
    ASSERT_EQ(m.fs->IoControl(kShrink, &in, sizeof in, nullptr, 0, nullptr), api::OK) << LogText(m);
    EXPECT_TRUE(m.Logged("Redirecting IOCTL 34..."));
    EXPECT_TRUE(m.Logged("CUnixFs::ReInit rw"));
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.front(), "begin:Shrinking extfs volume...");
    const uint64_t reached = m.Volume()->GetTotalBlocks();
    EXPECT_LE(reached, min);
    EXPECT_EQ(BlocksOf(image), reached);
    // Mounted again: the cut image below is what the volume reads now.
    ASSERT_EQ(::truncate(image.c_str(), off_t(reached * bs)), 0);
    const Tree after = KernelTree(image);
    EXPECT_EQ(after.error, "");
    EXPECT_EQ(after.entries, before.entries);
    EXPECT_EQ(after.links, before.links);
    EXPECT_EQ(LibraryAgrees(m.fs, after), "");
    m.Close();
    EXPECT_EQ(KernelTree(image).entries, before.entries) << "the unmount wrote stale metadata";
    EXPECT_EQ(LayoutFits(image, uint32_t(reached)), "");
}

TEST(ExtShrink, CodeShrinkHandsOffAndMountsAgain) {
    if (std::string why = testsupport::KernelMountMissing(); !why.empty()) GTEST_SKIP() << why;
    if (!testsupport::HaveTool("genext2fs") || !testsupport::HaveTool("fls")) GTEST_SKIP() << "genext2fs or sleuthkit is missing";
    testsupport::TempDir dir;
    // Groups are dropped: inodes of the late directory are renumbered and
    // its blocks moved under the volume's caches.
    const std::string late = LateDataImage(dir, "late.img");
    ASSERT_FALSE(late.empty());
    ShrinksMounted("genext2fs ext2 with late data", late);
    // With a journal the volume mounts with its journal object open.
    const std::string flex = FormatImage(dir, "flex.img", 24 * kMiB, 1024, true);
    ASSERT_FALSE(flex.empty());
    ASSERT_EQ(KernelFill(flex, FillCommands(6, 8, 60)), "");
    ShrinksMounted("our ext4 with a journal, filled by the kernel", flex);
}

// Refusals before anything is built: a read-only mount, an object open
// under the root; a failure of the legacy volume after it has been reached
// (below its minimum) is answered and the volume is mounted again with its
// tree whole. Nothing is written.
TEST(ExtShrink, RefusalsAndFailuresKeepTheVolume) {
    testsupport::TempDir dir;
    const std::string img = LateDataImage(dir, "r.img");
    if (img.empty()) GTEST_SKIP() << "genext2fs is missing";
    const uint32_t min = MinSizeOf(img);
    const std::string sum = Md5Of(img);
    struct Case {
        const char* name;
        bool writable, openFile;
        uint32_t blocks;
        api::status_t status;
        bool handedOff;
    } cases[] = {
        {"read-only device", false, false, min, api::ERR_WRITEPROTECTED, false},
        {"a file open", true, true, min, api::ERR_FS_BADSTATE, false},
        {"below the minimum", true, false, min - 1, api::ERR_FS_NOCLUSTERS, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ImageDevice dev(img, c.writable);
        Mounted m(&dev);
        ASSERT_EQ(m.status, api::OK);
        std::map<std::string, extlegacy::Node> before, after;
        ASSERT_EQ(extlegacy::WalkTree(m.fs, m.fs->GetRoot(), "", &before), api::OK);
        VORN::CFile* file = nullptr;
        const std::u16string name = extlegacy::U16("a.txt");
        if (c.openFile) {
            ASSERT_EQ(m.fs->GetRoot()->OpenFile(2, name.data(), name.size(), &file), api::OK);
        }
        ShrinkInput in{nullptr, 8, uint64_t(c.blocks) * 1024};
        const uint64_t writes = dev.writes;
        EXPECT_EQ(m.fs->IoControl(kShrink, &in, sizeof in, nullptr, 0, nullptr), c.status) << LogText(m);
        EXPECT_EQ(m.Logged("Redirecting IOCTL 34..."), c.handedOff);
        EXPECT_EQ(m.Logged("CUnixFs::ReInit rw"), c.handedOff) << "mounted again once the legacy volume had the call";
        EXPECT_EQ(dev.writes, writes);
        if (file) {
            ASSERT_EQ(m.fs->GetRoot()->CloseFile(file), api::OK);
        }
        ASSERT_EQ(extlegacy::WalkTree(m.fs, m.fs->GetRoot(), "", &after), api::OK);
        EXPECT_EQ(after.size(), before.size());
        for (const auto& [path, n] : before) {
            ASSERT_TRUE(after.count(path)) << path;
            EXPECT_EQ(after.at(path).data, n.data) << path;
        }
        m.Close();
        EXPECT_EQ(BlocksOf(img), 40960u);
        EXPECT_EQ(Md5Of(img), sum);
    }
}

// The legacy library does not write 64-bit volumes nor metadata checksums:
// on Debian's ext4 sample both codes answer 0xA0001029 with the feature
// words logged, and nothing is written.
TEST(ExtShrink, FeaturesTheLibraryCannotWriteAreRefusedUntouched) {
    testsupport::TempDir dir;
    const std::string img = exttest::ExtractExt4Sample(dir);
    if (img.empty()) GTEST_SKIP() << "the forensics ext4 sample is not installed";
    const std::string sum = Md5Of(img);
    {
        ImageDevice dev(img, true);
        Mounted m(&dev);
        ASSERT_EQ(m.status, api::OK);
        const uint64_t writes = dev.writes;
        ShrinkInput in{nullptr, 8, 4ull << 20};
        EXPECT_EQ(m.fs->IoControl(kShrink, &in, sizeof in, nullptr, 0, nullptr), api::ERR_MALFORMED);
        api::status_t st = api::OK;
        const uint64_t planner = 0;
        (void)Query(m.fs, &planner, 8, &st);
        EXPECT_EQ(st, api::ERR_MALFORMED);
        EXPECT_TRUE(m.Logged("does not take the features compat 0x")) << LogText(m);
        EXPECT_FALSE(m.Logged("Redirecting IOCTL"));
        EXPECT_EQ(dev.writes, writes);
    }
    EXPECT_EQ(Md5Of(img), sum);
}

} // namespace
