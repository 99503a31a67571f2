// The ext checker's steps 3 and 4 run on a check record of the test's own:
// option bits the check front end never sets (rebuild every directory), and
// stores changed between steps to reach what no volume leads to (a missing
// directory record, link counts that disagree with the inode, more than
// 65,000 entries naming a directory).
#include <sys/types.h>
#include <tdb.h>
#include <algorithm>
#include <cstring>
#include <functional>
#include <sstream>
#include "ext2fs/extfschk/extchk.h"
#include "ext2fs/extfschk/extchk_stores.h"
#include "extlib_repair_util.h"

namespace {

using namespace extlib;
using VORN::ExtFS2::ExtGet;

constexpr int64_t kNow = 1700000000;
using StepHook = std::function<void(CheckContext*, int step)>;

// The hook of the running check: called with the step at each step's first
// progress call (the stores of the earlier steps are filled then), and with
// minus the step that just ended between steps.
const StepHook* g_hook = nullptr;
int g_step = 0;
int HookProgress(CheckContext* ctx, int step, uint64_t current, uint64_t) {
    if (!g_hook) return 0;
    if (!step) {
        (*g_hook)(ctx, -g_step);
    } else if (!current && step != g_step) {
        g_step = step;
        (*g_hook)(ctx, step);
    }
    return 0;
}

// Every step on an image: check-only (answers no, writes nothing) or a
// repair written back at the end.
struct StepsRun {
    StepsRun(const std::string& image, bool repair, uint32_t extraOptions, const StepHook& hook = {})
        : dev(image, repair), h(&dev, repair ? E2FS_VOL_WRITABLE : 0) {
        reset_latch_groups();
        EXPECT_EQ(h.rc, 0);
        if (h.rc) return;
        CheckContext* ctx = nullptr;
        EXPECT_EQ(create_check_context(&ctx), 0);
        ctx->options = (repair ? CHK_OPT_YES : (CHK_OPT_NO | CHK_OPT_READ_ONLY)) | extraOptions;
        ctx->sink = &sink;
        ctx->volume = h.v;
        ctx->now = kNow;
        ctx->progress = HookProgress;
        h.v->context = ctx;
        h.v->fixed_time = kNow;
        e2fs_mark_valid(h.v);
        g_hook = hook ? &hook : nullptr;
        g_step = 0;
        (void)run_passes(ctx);
        g_hook = nullptr;
        runFlags = ctx->runFlags;
        valid = e2fs_test_valid(h.v);
        free_check_context(ctx);
        h.v->context = nullptr;
        if (repair) {
            EXPECT_EQ(h.Close(), 0);
        }
        text = extcheck::Joined(sink.lines);
    }
    ImageDevice dev;
    Handle h;
    mainttest::RecordingSink sink;
    uint32_t runFlags = 0;
    bool valid = false;
    std::string text;
};

std::string Md5(const std::string& image) {
    std::string sum;
    RunCommand("md5sum < " + Quote(image), &sum);
    return sum;
}

// The numbers of the per-directory line, "Optimizing directories:  2 12 ...\n", in the order printed.
std::vector<uint32_t> OptimizedDirectories(const std::string& text) {
    const std::string head = "Optimizing directories: ";
    const size_t at = text.find(head);
    if (at == std::string::npos) return {};
    const size_t end = text.find('\n', at);
    std::istringstream in(text.substr(at + head.size(), end - at - head.size()));
    std::vector<uint32_t> dirs;
    for (uint32_t n = 0; in >> n;) dirs.push_back(n);
    return dirs;
}

class ExtStepsRecord : public ExtRepairCheck {};

// Option 0x400: every directory but /lost+found is rebuilt, each named on
// one progress line. Small ones are packed without an index, the one of
// several blocks gets a fresh index the kernel looks names up through.
TEST_F(ExtStepsRecord, EveryDirectoryIsRebuiltWhenAsked) {
    const std::string img =
        MakeImage(dir, "all.img", 8192, 1024, 512,
                  "mkdir many small && touch small/x small/y && echo body > small/z && "
                  "for i in $(seq 1 120); do echo $i > many/file-with-a-rather-long-name-$i; done");
    if (img.empty()) GTEST_SKIP() << "genext2fs is missing";
    exttest::PatchLe(img, 1024 + 0x5C, exttest::ReadLe(img, 1024 + 0x5C, 4) | 0x20, 4); // dir_index
    const uint32_t many = InodeOf(img, "many"), small = InodeOf(img, "small"), sub = InodeOf(img, "sub");
    const uint32_t lf = InodeOf(img, "lost+found");
    const uint32_t lfSize = InodeField(img, lf, Ext::EXT_I_SIZE_LO), lfBlock = InodeField(img, lf, Ext::EXT_I_BLOCK);
    ASSERT_GE(InodeField(img, many, Ext::EXT_I_SIZE_LO), 4u * 1024) << "several blocks";
    std::vector<uint32_t> expected{2, many, small, sub};
    std::sort(expected.begin(), expected.end());
    const std::string listing = SortedLines(Fls(img)), before = Md5(img);

    const std::string kLine = "Step 3.1: Optimizing directories\n";
    {
        // A rebuild that fails ends the line before its message.
        const std::string bad = dir / "bad.img";
        ASSERT_TRUE(exttest::CopyFile(img, bad));
        PatchInode(bad, small, [](uint8_t* i) { VORN::ExtFS2::ExtPut<uint32_t>(i, Ext::EXT_I_SIZE_LO, 40 * 1024); });
        StepsRun check(bad, false, CHK_OPT_COMPRESS_DIRS);
        const std::string S = std::to_string(small);
        EXPECT_TRUE(Contains(check.text, " " + S + "\nFailed to optimize directory /small (" + S + "): err="))
            << check.text;
    }
    {
        StepsRun check(img, false, CHK_OPT_COMPRESS_DIRS);
        EXPECT_EQ(Md5(img), before) << "a check-only run writes nothing";
        EXPECT_TRUE(Contains(check.text, kLine)) << check.text;
        std::vector<uint32_t> named = OptimizedDirectories(check.text);
        std::sort(named.begin(), named.end()); // the scratch database walks in its own order
        EXPECT_EQ(named, expected) << "every directory but lost+found\n" << check.text;
        EXPECT_TRUE(check.valid) << check.text;
    }
    {
        StepsRun repair(img, true, CHK_OPT_COMPRESS_DIRS);
        EXPECT_TRUE(Contains(repair.text, kLine + "Optimizing directories: ")) << repair.text;
        const size_t line = repair.text.find("Optimizing directories: ");
        ASSERT_NE(line, std::string::npos);
        EXPECT_EQ(repair.text.find('\n', line), repair.text.find("Step 4:") - 1) << "one line, closed before step 4\n"
                                                                                << repair.text;
        std::vector<uint32_t> named = OptimizedDirectories(repair.text);
        std::sort(named.begin(), named.end());
        EXPECT_EQ(named, expected) << repair.text;
        EXPECT_FALSE(Contains(repair.text, "Failed to optimize")) << repair.text;
    }
    EXPECT_NE(Md5(img), before);
    EXPECT_TRUE(InodeField(img, many, Ext::EXT_I_FLAGS) & 0x1000) << "several blocks: an index";
    for (uint32_t d : {2u, small, sub}) {
        EXPECT_FALSE(InodeField(img, d, Ext::EXT_I_FLAGS) & 0x1000) << d;
        EXPECT_EQ(InodeField(img, d, Ext::EXT_I_SIZE_LO), 1024u) << d << " packed into one block";
    }
    EXPECT_EQ(InodeField(img, lf, Ext::EXT_I_SIZE_LO), lfSize) << "lost+found is never rebuilt";
    EXPECT_EQ(InodeField(img, lf, Ext::EXT_I_BLOCK), lfBlock);
    ASSERT_EQ(Check(img, false), api::OK) << Printed();
    EXPECT_EQ(result.status, VORN::FS_CHECK_CLEAN) << Printed();
    EXPECT_EQ(SortedLines(Fls(img)), listing) << "the same names for the same inodes";
    EXPECT_EQ(Icat(img, InodeOf(img, "small/z")), "body\n");
    if (std::string why = testsupport::KernelMountMissing(); !why.empty()) GTEST_SKIP() << why;
    const uint64_t from = testsupport::KernelLogLines();
    testsupport::KernelMount mount(img, dir / "mnt", "ro");
    ASSERT_TRUE(mount.Ok());
    std::string out;
    EXPECT_EQ(RunCommand("cd " + Quote(dir / "mnt") + " && ls many | wc -l && cat many/file-with-a-rather-long-name-1 "
                         "many/file-with-a-rather-long-name-77 many/file-with-a-rather-long-name-120 && ls small",
                         &out),
              0);
    EXPECT_EQ(out, "120\n1\n77\n120\nx\ny\nz\n");
    mount.Unmount();
    const auto errors = testsupport::KernelErrors(mount.Name(), from);
    EXPECT_TRUE(errors.empty()) << errors.front();
}

// Removes a directory's record from the store, whichever mode it is in.
void DropDirInfo(CheckContext* ctx, uint32_t ino) {
    DirInfoStore* s = ctx->dirInfo;
    ASSERT_NE(s, nullptr);
    if (s->db) {
        TDB_DATA key{reinterpret_cast<unsigned char*>(&ino), sizeof ino};
        ASSERT_EQ(tdb_delete(s->db, key), 0);
        return;
    }
    DirInfo* end = s->array + s->count;
    DirInfo* at = std::find_if(s->array, end, [&](const DirInfo& d) { return d.ino == ino; });
    ASSERT_NE(at, end);
    std::memmove(at, at + 1, (end - at - 1) * sizeof(DirInfo));
    --s->count;
    s->lastFound = nullptr;
}

// Faults put into the stores as a step starts; each is a check-only run.
TEST_F(ExtStepsRecord, StoreFaultsBetweenSteps) {
    const std::string img = MakeImage(dir, "tree.img", 4096, 1024, 128, "mkdir -p d1/d2 && echo one > d1/f1");
    if (img.empty()) GTEST_SKIP() << "genext2fs is missing";
    const uint32_t d1 = InodeOf(img, "d1"), d2 = InodeOf(img, "d1/d2"), a = InodeOf(img, "a.txt");
    const std::string D1 = std::to_string(d1), D2 = std::to_string(d2), A = std::to_string(a);
    const struct {
        const char* name;
        StepHook hook;
        std::vector<std::string> printed, absent;
        bool aborted;
    } cases[] = {
        {"the record of a parent is missing: the walk up from its child stops the check",
         [&](CheckContext* ctx, int step) {
             if (step == 3) {
                 DropDirInfo(ctx, d1);
             }
         },
         {"Internal error: couldn't find dir_info for " + D1 + ".\n"},
         {"Step 4:"},
         true},
        {"the stored link count of a file differs from the inode's",
         [&](CheckContext* ctx, int step) {
             if (step == 4) {
                 ASSERT_EQ(e2fs_icnt_store(ctx->linkCounts, a, 3), 0);
             }
         },
         {"WARNING: BUG!\ninode_link_info[" + A + "] is 3, inode.i_links_count is 1.  They should be the same!\n"},
         {},
         false},
        {"more than 65000 entries name a directory: it counts as one, a file keeps its count",
         [&](CheckContext* ctx, int step) {
             if (step != 4) return;
             ASSERT_EQ(e2fs_icnt_store(ctx->entryCounts, d2, 65001), 0);
             ASSERT_EQ(e2fs_icnt_store(ctx->entryCounts, a, 65001), 0);
         },
         {"Inode " + D2 + " ref count is 2, should be 1.  ", "Inode " + A + " ref count is 1, should be 65001.  "},
         {"WARNING: BUG!"},
         false},
        {"65000 entries exactly: the directory's count stands",
         [&](CheckContext* ctx, int step) {
             if (step == 4) {
                 ASSERT_EQ(e2fs_icnt_store(ctx->entryCounts, d2, 65000), 0);
             }
         },
         {"Inode " + D2 + " ref count is 2, should be 65000.  "},
         {},
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string before = Md5(img);
        StepsRun run(img, false, 0, c.hook);
        EXPECT_EQ(Md5(img), before);
        for (const std::string& t : c.printed) EXPECT_TRUE(Contains(run.text, t)) << t << "\n" << run.text;
        for (const std::string& t : c.absent) EXPECT_FALSE(Contains(run.text, t)) << t << "\n" << run.text;
        EXPECT_EQ((run.runFlags & CHK_RUN_ABORT) != 0, c.aborted) << run.text;
        if (!c.aborted) {
            EXPECT_FALSE(run.valid) << "a question answered no";
        }
    }
}

// Step 3's two inode maps failing to be made stop the check, each with its
// number: the done map as the step starts, the loop map at the walk's cut.
// Zeroing the volume's inode count in memory makes the making fail.
TEST_F(ExtStepsRecord, MapsStep3CannotMakeStopTheCheck) {
    constexpr int kDirs = 2100;
    const std::string img =
        MakeImage(dir, "flat.img", 8192, 1024, 2300, "mkdir $(seq -f 'd%g' 1 " + std::to_string(kDirs) + ")");
    if (img.empty()) GTEST_SKIP() << "genext2fs is missing";
    std::vector<uint32_t> dirs;
    for (int i = 1; i <= kDirs; ++i) dirs.push_back(InodeOf(img, ("d" + std::to_string(i)).c_str()));
    const auto noInodes = [](CheckContext* ctx) { sb_put<uint32_t>(ctx->volume, Ext::EXT_SB_INODES_COUNT, 0); };
    const struct {
        const char* name;
        StepHook hook;
        const char* printed;
    } cases[] = {
        {"the done map", [&](CheckContext* ctx, int step) { if (step == -2) noInodes(ctx); },
         "Error alloc inode bitmap (2): err="},
        {"the loop map: a loop of more directories than the cut",
         [&](CheckContext* ctx, int step) {
             if (step != 3) return;
             for (size_t i = 0; i < dirs.size(); ++i)
                 ASSERT_EQ(dir_info_set_parent(ctx, dirs[i], dirs[(i + 1) % dirs.size()]), 0);
             noInodes(ctx);
         },
         "Error alloc inode bitmap (1): err="},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string before = Md5(img);
        StepsRun run(img, false, 0, c.hook);
        EXPECT_EQ(Md5(img), before);
        EXPECT_TRUE(Contains(run.text, c.printed)) << run.text;
        EXPECT_FALSE(Contains(run.text, "Step 4:")) << run.text;
        EXPECT_TRUE(run.runFlags & CHK_RUN_ABORT) << run.text;
    }
}

} // namespace
