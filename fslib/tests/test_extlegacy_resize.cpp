// The legacy ext volume's shrink and extend control codes: shrinks to the
// current size, the last used block and below
// the minimum, the extend limit, the break question, and volumes the resize
// refuses; results mounted by the kernel.
#include <cstring>
#include "ext_resize_test_util.h"
#include "maint_test_util.h"

namespace {

using namespace extresize;
using extlegacy::Legacy;

constexpr uint64_t kCodeExtend = 30, kCodeQueryShrink = 33, kCodeShrink = 34;

// The struct goes to the control code as raw bytes, so the order and width of its fields matter.
// The size is in bytes and comes first, while ShrinkInput starts with its sink and ends with its
// size.
struct ExtendInput {
    uint64_t size;
    api::IMessage* sink;
    // The extend code refuses an input of 16 bytes as too small, so this word has to be there
    // although the tests leave it 0.
    uint64_t unused;
};

// An empty string means that the kernel's mount and walk gave no error.
std::string MountsClean(const std::string& image) { return KernelTree(image).error; }

TEST(ExtLegacyResize, ShrinkToTheCurrentSizeTouchesNothing) {
    testsupport::TempDir dir;
    const std::string img = LateDataImage(dir, "same.img");
    if (img.empty()) GTEST_SKIP() << "genext2fs is missing";
    std::string before;
    RunCommand("md5sum < " + Quote(img), &before);
    {
        ImageDevice dev(img, true);
        Legacy v(&dev);
        ASSERT_EQ(v.status, api::OK);
        mainttest::Events events;
        mainttest::RecordingSink sink(&events);
        ShrinkInput in{&sink, 0, 40960ull * 1024};
        EXPECT_EQ(v.Ctl(kCodeShrink, &in, sizeof in, nullptr, 0), api::OK);
        EXPECT_TRUE(events.empty()) << "no Begin or End for a resize that does nothing";
        EXPECT_EQ(dev.writes, 0u);
    }
    std::string after;
    // This sum is taken after volume and device have gone out of scope, so it also covers anything
    // written on close, which the count of writes above could miss.
    RunCommand("md5sum < " + Quote(img), &after);
    EXPECT_EQ(before, after);
}

TEST(ExtLegacyResize, ShrinkEndsWhereAskedAndNotBelowTheMinimum) {
    if (std::string why = testsupport::KernelMountMissing(); !why.empty()) GTEST_SKIP() << why;
    testsupport::TempDir dir;
    const std::string img = LateDataImage(dir, "s.img");
    if (img.empty()) GTEST_SKIP() << "genext2fs is missing";
    const uint32_t min = MinSizeOf(img);
    ASSERT_GT(min, 0u);
    // Short inputs and sizes below the minimum are refused without a change.
    {
        ImageDevice dev(img, true);
        Legacy v(&dev);
        ASSERT_EQ(v.status, api::OK);
        // The size is the last member of ShrinkInput, and these 16 bytes end before it.
        const uint64_t shortInput[2] = {0, 0};
        EXPECT_EQ(v.Ctl(kCodeShrink, shortInput, sizeof shortInput, nullptr, 0), api::ERR_INVALIDARG);
        ShrinkInput below{nullptr, 0, uint64_t(min - 1) * 1024};
        EXPECT_NE(v.Ctl(kCodeShrink, &below, sizeof below, nullptr, 0), api::OK);
        EXPECT_EQ(dev.writes, 0u);
    }
    ASSERT_EQ(BlocksOf(img), 40960u);
    // At the minimum, with a sink that sees every phase.
    const std::string work = dir / "min.img";
    ASSERT_TRUE(exttest::CopyFile(img, work));
    const Tree before = KernelTree(img);
    {
        ImageDevice dev(work, true);
        Legacy v(&dev);
        ASSERT_EQ(v.status, api::OK);
        mainttest::RecordingSink sink;
        ShrinkInput in{&sink, 0, uint64_t(min) * 1024};
        ASSERT_EQ(v.Ctl(kCodeShrink, &in, sizeof in, nullptr, 0), api::OK);
        // Which phase has work depends on what lies past the new end, so either message will do.
        EXPECT_TRUE(sink.Has("Relocating blocks...\n") || sink.Has("Scanning inode table...\n"));
        EXPECT_TRUE(v.Logged("Resize to 0x"));
        // The volume let go of its handle: nothing more runs on it.
        uint64_t out = 0;
        EXPECT_EQ(v.Ctl(kCodeQueryShrink, nullptr, 0, &out, 8), api::ERR_FS_NOTMOUNTED);
    }
    // The result may be smaller than asked, so the steps below take the size from the superblock
    // and not from min.
    EXPECT_LE(BlocksOf(work), min);
    // The file is cut to the size the volume now claims. A block still in use past that end would
    // be lost, and the kernel's walk would show it.
    ASSERT_EQ(::truncate(work.c_str(), off_t(uint64_t(BlocksOf(work)) * 1024)), 0);
    const Tree after = KernelTree(work);
    EXPECT_EQ(after.error, "");
    EXPECT_EQ(after.entries, before.entries);
    // Without input: right after the last used block.
    const std::string last = dir / "last.img";
    ASSERT_TRUE(exttest::CopyFile(img, last));
    const std::set<uint64_t> used = exttest::AllocatedBlocks(last);
    {
        ImageDevice dev(last, true);
        Legacy v(&dev);
        ASSERT_EQ(v.status, api::OK);
        ASSERT_EQ(v.Ctl(kCodeShrink, nullptr, 0, nullptr, 0), api::OK);
    }
    // Blocks count from 0, so a highest used block of 9000 means a volume of 9001 blocks.
    EXPECT_EQ(BlocksOf(last), *used.rbegin() + 1);
    ASSERT_EQ(::truncate(last.c_str(), off_t(uint64_t(BlocksOf(last)) * 1024)), 0);
    EXPECT_EQ(MountsClean(last), "");
}

TEST(ExtLegacyResize, ExtendIsLimitedAndAsksBeforeABreak) {
    if (std::string why = testsupport::KernelMountMissing(); !why.empty()) GTEST_SKIP() << why;
    testsupport::TempDir dir;
    const std::string img = LateDataImage(dir, "e.img");
    if (img.empty()) GTEST_SKIP() << "genext2fs is missing";
    // The file grows to 80 MiB while the volume in it keeps its 40960 blocks, which gives the
    // extend room to work. Both cases start from a copy of this longer file.
    ASSERT_EQ(::truncate(img.c_str(), off_t(81920ull * 1024)), 0);
    const char* question =
        "If you break the operation file system may be inconsistancy.\nDo you really want to break the operation?";
    // Yes to the question ends the extend with ERR_USERBREAK; 0 lets it carry on to the full size.
    struct Case {
        uint32_t answer;
        api::status_t status;
    } cases[] = {{api::MSG_ANSWER_YES, api::ERR_USERBREAK}, {0, api::OK}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.answer);
        const std::string work = dir / "work.img";
        ASSERT_TRUE(exttest::CopyFile(img, work));
        ImageDevice dev(work, true);
        Legacy v(&dev);
        ASSERT_EQ(v.status, api::OK);
        mainttest::Events events;
        mainttest::RecordingSink sink(&events);
        sink.breakAfter = 0;
        sink.answer = c.answer;
        ExtendInput in{81920ull * 1024, &sink, 0};
        EXPECT_EQ(v.Ctl(kCodeExtend, &in, sizeof in, nullptr, 0), c.status);
        ASSERT_FALSE(sink.asks.empty());
        EXPECT_EQ(sink.asks.front(), question);
        ASSERT_FALSE(events.empty());
        EXPECT_EQ(events.front(), "begin:Extending extfs volume...");
        // End comes after a break as well, so a sink can rely on it to close what it opened at
        // Begin.
        EXPECT_EQ(events.back(), "end");
        EXPECT_TRUE(sink.Has("Extending the inode table...\n"));
        // Closed before the image is read below, so the checks see what the volume left on disk.
        v.Close();
        if (c.status == api::OK) {
            EXPECT_EQ(BlocksOf(work), 81920u);
            // Bit value 2 of the state is the error mark, which a finished extend leaves clear.
            EXPECT_EQ(StateOf(work) & 2, 0);
            EXPECT_EQ(MountsClean(work), "");
        } else {
            // After the break the superblock still gives the old size, although the file behind it
            // is twice as long.
            EXPECT_EQ(BlocksOf(work), 40960u);
            EXPECT_EQ(StateOf(work) & 2, 2) << "a broken resize leaves the error mark";
        }
    }
}

TEST(ExtLegacyResize, ExtendStopsAtTheDescriptorLimit) {
    testsupport::TempDir dir;
    const std::string img = FormatImage(dir, "flex.img", 24 * kMiB, 1024, true);
    ASSERT_FALSE(img.empty());
    // A 1 KiB block holds 1024 / 32 = 32 descriptors and a group has 8192 blocks, so one
    // descriptor block reaches 262144 blocks. With three such blocks, reserve included, and a
    // first data block of 1, the limit would be 786433.
    uint64_t limit = 0;
    {
        ImageDevice dev(img, false);
        extlib::Handle h(&dev, 0);
        ASSERT_EQ(h.rc, 0);
        // What the descriptor blocks and their reserve can describe.
        limit = (h.v->desc_blocks + sb_get<uint16_t>(h.v, VORN::ExtFS2::EXT_SB_RESERVED_GDT)) * (1024 / 32) * 8192 +
                sb_first_data_block(h.v);
    }
    ImageDevice dev(img, true);
    Legacy v(&dev);
    ASSERT_EQ(v.status, api::OK);
    // Asking for 5000 blocks more than the limit forces the request to be lowered; the log line
    // checked below gives the lowered block count in hex.
    ExtendInput in{(limit + 5000) * 1024, nullptr, 0};
    // Lowered to the limit, which still lies past this device.
    EXPECT_EQ(v.Ctl(kCodeExtend, &in, sizeof in, nullptr, 0), api::ERR_INVALIDARG);
    char text[32];
    std::snprintf(text, sizeof text, "Limit to 0x%x", unsigned(limit));
    EXPECT_TRUE(v.Logged(text));
    EXPECT_EQ(BlocksOf(img), 24u * 1024);
}

TEST(ExtLegacyResize, NoBreakOnceDataHasMoved) {
    if (std::string why = testsupport::KernelMountMissing(); !why.empty()) GTEST_SKIP() << why;
    testsupport::TempDir dir;
    const std::string img = LateDataImage(dir, "nb.img");
    if (img.empty()) GTEST_SKIP() << "genext2fs is missing";
    const uint32_t min = MinSizeOf(img);
    ImageDevice dev(img, true);
    Legacy v(&dev);
    ASSERT_EQ(v.status, api::OK);
    mainttest::RecordingSink sink;
    sink.breakAfter = 0;
    sink.answer = api::MSG_ANSWER_YES;
    ShrinkInput in{&sink, 0, uint64_t(min) * 1024};
    // Blocks move in phase 2 before any position is reported: from then on
    // a stop would leave a half-moved volume, so none is offered.
    EXPECT_EQ(v.Ctl(kCodeShrink, &in, sizeof in, nullptr, 0), api::OK);
    // A question would have been answered with yes and ended in ERR_USERBREAK, as in the extend
    // test. The empty list shows that none was put.
    EXPECT_TRUE(sink.asks.empty());
    v.Close();
    ASSERT_EQ(::truncate(img.c_str(), off_t(uint64_t(BlocksOf(img)) * 1024)), 0);
    EXPECT_EQ(MountsClean(img), "");
}

TEST(ExtLegacyResize, VolumesTheResizeRefuses) {
    testsupport::TempDir dir;
    const std::string img = LateDataImage(dir, "r.img");
    if (img.empty()) GTEST_SKIP() << "genext2fs is missing";
    using namespace VORN::ExtFS2;
    // A row sets bits in one superblock field that is width bytes long. printed is the line the
    // sink must get, or null where some line of any wording will do.
    struct Case {
        const char* name;
        uint32_t field;
        uint32_t bits;
        int width;
        api::status_t status;
        const char* printed;
    } cases[] = {
        {"unknown compatible feature", EXT_SB_FEATURE_COMPAT, 0x400, 4, api::ERR_INCONSISTENT,
         "ERROR init resize for unsupported feature\n"},
        {"flexible groups without a resize inode", EXT_SB_FEATURE_INCOMPAT, EXT_INCOMPAT_FLEX_BG, 4,
         api::ERR_INCONSISTENT, "ERROR init resize for unsupported combination FLEX_BG and RESIZE_INODE\n"},
        {"error mark", EXT_SB_STATE, 2, 2, api::ERR_INCONSISTENT, nullptr},
        {"orphans", EXT_SB_LAST_ORPHAN, 12, 4, api::ERR_INCONSISTENT, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string work = dir / "work.img";
        ASSERT_TRUE(exttest::CopyFile(img, work));
        // The superblock starts at byte 1024 and the field offsets count from there. The OR keeps
        // bits already set: a state of 1 becomes 3, clean with the error mark, and an empty orphan
        // list gets inode 12 as its head.
        exttest::PatchLe(work, 1024 + c.field, exttest::ReadLe(work, 1024 + c.field, c.width) | c.bits, c.width);
        std::string before;
        RunCommand("md5sum < " + Quote(work), &before);
        {
            ImageDevice dev(work, true);
            Legacy v(&dev);
            ASSERT_EQ(v.status, api::OK);
            mainttest::RecordingSink sink;
            // 30000 KiB is less than the 40960 KiB the image has, so this asks for a real shrink
            // and not for the case that does nothing.
            ShrinkInput in{&sink, 0, 30000ull * 1024};
            EXPECT_EQ(v.Ctl(kCodeShrink, &in, sizeof in, nullptr, 0), c.status);
            if (c.printed) EXPECT_TRUE(sink.Has(c.printed));
            else EXPECT_FALSE(sink.lines.empty()) << "a refusal names its reason";
        }
        std::string after;
        RunCommand("md5sum < " + Quote(work), &after);
        EXPECT_EQ(before, after);
    }
    // A read-only device.
    ImageDevice ro(img, false);
    // The original image was not patched, so the read-only device is what the refusal is about.
    Legacy v(&ro);
    ASSERT_EQ(v.status, api::OK);
    EXPECT_EQ(v.Ctl(kCodeShrink, nullptr, 0, nullptr, 0), api::ERR_WRITEPROTECTED);
}

} // namespace
