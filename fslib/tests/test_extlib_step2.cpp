// The ext checker after step 1: blocks claimed by two inodes (attributed,
// cloned, or the file deleted when no block is left) and step 2's checks of
// directory blocks and hashed indexes; whole checks over damaged copies of
// genext2fs volumes, our formats (bad blocks, resize inode) filled by the
// kernel and the forensics ext2 volume: found check-only, repaired, checked
// again, and cross-checked with the kernel's loop mount, fls and icat.
#include <algorithm>
#include <cstring>
#include <functional>
#include "ext2fs/extfschk/extchk.h"
#include "ext2fs/extfschk/extchk_stores.h"
#include "extkernel.h"
#include "extlib_check_util.h"
#include "extlib_repair_util.h"
#include "extlib_test_util.h"
#include "fslib/e2fs_dir.h"
#include "fslib/e2fs_dir_blocks.h"

namespace {

using namespace extlib;
using extcheck::ExtCheck;
using exttest::ImageDevice;
using VORN::ExtFS2::ExtGet;
using VORN::ExtFS2::ExtPut;
namespace Ext = VORN::ExtFS2;

// a.txt, sub/big.bin, b.txt (one block), c.bin (three blocks), an empty directory.
std::string MakeVolume(const testsupport::TempDir& dir, const std::string& name) {
    // This command adds b.txt, c.bin and the empty directory; a.txt and sub/big.bin are not made
    // here and come from MakeImage. The line echoed into b.txt is 20 bytes with its newline, which
    // the shared block test compares literally, and 3000 random bytes fill two 1 KiB blocks and
    // 952 bytes of a third.
    return MakeImage(dir, name, 4096, 1024, 128,
                     "echo second-file-content > b.txt && head -c 3000 /dev/urandom > c.bin && mkdir empty");
}

// The digest takes a detour through md5.in in the test directory, rewritten by each call, so that
// it comes from the same kind of tool output as the lines of KernelView. The text "<no file>"
// cannot equal a digest, so a failed write shows up as a mismatch.
std::string Md5(const testsupport::TempDir& dir, const std::string& data) {
    const std::string path = dir / "md5.in";
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return "<no file>";
    std::fwrite(data.data(), 1, data.size(), f);
    std::fclose(f);
    std::string out;
    RunCommand("md5sum < " + Quote(path), &out);
    // md5sum prints 32 hexadecimal digits and then a name for standard input; cutting there lets a
    // caller append its own "  ./path".
    return out.substr(0, 32);
}

// The text with the first `from` replaced by `to` (unchanged when absent).
std::string Replaced(std::string text, const std::string& from, const std::string& to) {
    // Callers include the separators around a name in `from`, such as a tab before and a newline
    // after, so that a name which is the tail of a longer path is not hit.
    const size_t at = text.find(from);
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
}

// 5 MiB is block 5120, and 3000 bytes further lies in block 5122. The 100 bytes marked bad run up
// to offset 3099 and so cross the boundary at 3072 into block 5123, which makes one short range
// cost two blocks.
constexpr uint64_t kBadAt = 5 * extcheck::kMiB + 3000; // a bad range over blocks 5122 and 5123 of 1 KiB

// Most tests here follow one pattern: build a clean volume, copy it, damage the copy through its
// raw bytes, then compare what sleuthkit and the kernel read before and after the repair. The
// inherited members `result` and `repairText` and the text from Printed() belong to the latest
// run, so they must be read before the next one is started.
class ExtCheckDup : public ExtRepairCheck {
protected:
    // One damage of a copy of a clean volume: what the runs report, what no
    // run may print, and the files whose bytes the damage itself changed
    // (they keep what sleuthkit read of them before the repair).
    struct Damage {
        // Shown through SCOPED_TRACE, so a failure inside the shared helpers still tells which
        // damage it belongs to.
        const char* name;
        // Receives the path of a fresh copy and edits it in place; it must look up inodes and
        // blocks in that path, not in the clean volume.
        std::function<void(const std::string&)> make;
        std::vector<std::string> findings;
        // Paths are relative to the root with no leading slash, because they are used both for
        // InodeOf and, with "./" put in front, to find lines in the kernel's sums.
        std::vector<std::string> changed = {};
        // Compared with the output of the repair run alone, not with that of the check-only run.
        std::vector<std::string> never = {};
        const char* gone = nullptr; // a file the repair removes
    };
    // Each damage is found check-only and repaired; after it the kernel reads
    // every undamaged file's bytes as on the clean volume, fls lists the same
    // names and the kernel, fls and icat agree on the changed files.
    void RunDamages(const std::string& clean, const std::vector<Damage>& cases) {
        // A finding can be put down to a damage only when the volume had none before, so a volume
        // that does not check clean ends the helper here. The ASSERT macros return from the
        // enclosing function, which is why this helper has to return void.
        ASSERT_EQ(Check(clean, false), api::OK) << Printed();
        ASSERT_EQ(result.status, VORN::FS_CHECK_CLEAN) << Printed();
        const std::string listing = Fls(clean);
        const bool kernel = testsupport::KernelMountMissing().empty();
        // Without a usable mount this stays empty, and the loop below moves on before it would be
        // compared.
        const std::string cleanSums = kernel ? KernelView(clean, dir / "mnt0") : std::string();
        for (const Damage& c : cases) {
            SCOPED_TRACE(c.name);
            const std::string img = dir / "damaged.img";
            ASSERT_TRUE(exttest::CopyFile(clean, img));
            c.make(img);
            std::vector<std::string> sums;
            // The sums are taken after the damage and before the repair. A file pointed at a
            // foreign block already reads different bytes, and the repair has to preserve those,
            // not the bytes of the clean volume.
            for (const std::string& path : c.changed) sums.push_back(Md5(dir, Icat(img, InodeOf(img, path.c_str()))));
            FindRepairAndRecheck(img, c.findings);
            for (const std::string& n : c.never) EXPECT_FALSE(Contains(repairText, n)) << n << "\n" << repairText;
            // A file in `gone` has lost its inode along with its name, so the listing is expected
            // to be shorter by that entry, with nothing turning up in lost+found.
            EXPECT_EQ(Fls(img), c.gone ? Without(listing, c.gone) : listing);
            // A cloned file now names a different block, so equal sums show that the contents were
            // copied before the pointer was changed. The inode is looked up again through the
            // repaired directories, which tests the path to the file as well.
            for (size_t i = 0; i < c.changed.size(); ++i)
                EXPECT_EQ(Md5(dir, Icat(img, InodeOf(img, c.changed[i].c_str()))), sums[i]) << c.changed[i];
            if (!kernel) continue;
            std::string got = KernelView(img, dir / "mnt");
            // KernelView names files as "./path", so the prefix is needed for the line to be
            // found.
            std::string expect = c.gone ? Without(cleanSums, std::string("./") + c.gone) : cleanSums;
            for (size_t i = 0; i < c.changed.size(); ++i) {
                // A changed file is checked by its own digest first, then its line is taken out of
                // both texts. The final comparison can then demand equality for all the files the
                // damage did not touch.
                EXPECT_TRUE(Contains(got, sums[i] + "  ./" + c.changed[i])) << c.changed[i] << "\n" << got;
                got = Without(got, "./" + c.changed[i]);
                expect = Without(expect, "./" + c.changed[i]);
            }
            EXPECT_EQ(got, expect);
        }
        // Skipping at the end lets the checks that need no mount run on every machine. GTEST_SKIP
        // returns from this helper only, so statements after a call to it still run.
        if (!kernel) GTEST_SKIP() << testsupport::KernelMountMissing();
    }
    // Our format (1 KiB blocks, resize inode, attributes) with a bad range,
    // checked clean, then filled by the kernel: f1..f3 of 3000 bytes, an
    // attribute on f3 (and on f1 with `sharedAttr`, the kernel then shares one block).
    std::string FormatAndFill(bool sharedAttr) {
        // ASSERT macros cannot be used in a function that returns a value; setup that fails is
        // reported through an empty string, which the callers assert against.
        const std::string img = dir / "formatted.img";
        if (!testsupport::MakeImage(img, 8 * extcheck::kMiB)) return {};
        {
            // The scope ends the life of the device object before the image is opened again by
            // path for the checks below.
            mainttest::FileDevice dev(img);
            VORN::ExtFormatOptions o{};
            const VORN::FsBadArea bad[] = {{kBadAt, 100}, {0, 0}};
            EXPECT_EQ(VORN::FormatExtfs(64, &mm, &dev, &sm, &time, &sink, &clog.log, 512, 1024,
                                        api::ENC_UTF8, "bad", 3, bad, &o),
                      api::OK);
        }
        // Checks the arithmetic of the bad range end to end: 5242880 + 3000 divided by 1024 gives
        // 5122, and the range touches that block and the next one, in this order.
        EXPECT_EQ(Istat(img, 1).data, (std::vector<uint64_t>{kBadAt / 1024, kBadAt / 1024 + 1}))
            << "inode 1 holds them";
        EXPECT_EQ(Check(img, false), api::OK);
        EXPECT_EQ(result.status, VORN::FS_CHECK_CLEAN) << "our format checks clean\n" << Printed();
        // The user_xattr option lets setfattr store attributes in the user namespace on this
        // mount.
        testsupport::KernelMount mount(img, dir / "fill", "rw,user_xattr");
        if (!mount.Ok()) return {};
        // Both files get the same name and value, which is what allows the kernel to keep one
        // block with two references. With f3 alone the block has a single user.
        const std::string attrs = sharedAttr ? "f1 f3" : "f3";
        if (RunCommand("cd " + Quote(dir / "fill") +
                       " && for f in f1 f2 f3; do head -c 3000 /dev/urandom > $f; done && " +
                       "for f in " + attrs + "; do setfattr -n user.note -v shared-value-of-some-length $f; done") != 0)
            return {};
        // Unmounting makes the kernel write its changes to the image; the callers read inodes and
        // blocks straight from the file and would otherwise see stale contents.
        mount.Unmount();
        return img;
    }
};

// Two files sharing a block: the first is given its own copy, the second
// then holds the last claim; each reads what it read before.
TEST_F(ExtCheckDup, SharedBlockIsClonedAndBothFilesKeepTheirBytes) {
    const std::string clean = MakeVolume(dir, "clean.img");
    if (clean.empty()) GTEST_SKIP() << "genext2fs is missing";
    const uint32_t b = InodeOf(clean, "b.txt"), c = InodeOf(clean, "c.bin");
    // Files are settled in order of inode number, so this order decides who gets the copy. The
    // expectations on `copy` and on c.bin's unchanged pointer rest on it.
    ASSERT_LT(b, c);
    const uint32_t shared = InodeField(clean, b, Ext::EXT_I_BLOCK);
    const std::string img = dir / "dup.img";
    ASSERT_TRUE(exttest::CopyFile(clean, img));
    // Only the first pointer of c.bin is changed; its other two blocks remain its own, and the
    // block it named before now has no owner.
    PatchInode(img, c, [&](uint8_t* i) { ExtPut<uint32_t>(i, Ext::EXT_I_BLOCK, shared); });
    // Read after the damage: c.bin now begins with the text of b.txt, and that mixture is what the
    // repair must keep.
    const std::string bBefore = Icat(img, b), cBefore = Icat(img, c), listing = Fls(img);
    ASSERT_EQ(cBefore.substr(0, 20), "second-file-content\n");
    const std::string blocks = " " + std::to_string(shared) + "\n";
    // Both claims of the block are listed, but the totals and the /b.txt entry describe it from
    // the side of the lower inode: b.txt has one such block, shared with one other file.
    FindRepairAndRecheck(img, {"Running additional steps to resolve blocks claimed by more than one inode...\n"
                               "Step 1.2: Rescanning for multiply-claimed blocks\n",
                               "Multiply claimed block(s) in inode " + std::to_string(b) + ":" + blocks,
                               "Multiply claimed block(s) in inode " + std::to_string(c) + ":" + blocks,
                               "Step 1.3: Scanning directories for inodes with multiply-claimed blocks\n",
                               "(There are 2 inodes containing multiply claimed blocks.)\n\n",
                               "File /b.txt (inode #" + std::to_string(b) + ", mod time ",
                               "  has 1 multiply claimed block(s), shared with 1 file(s):\n\t/c.bin (inode #" +
                                   std::to_string(c)});
    // Looked for in the repair output alone: this line depends on b.txt having really been moved
    // to its copy, which leaves c.bin as the sole owner by the time its turn comes.
    EXPECT_TRUE(Contains(repairText, "Multiply claimed blocks already reassigned or cloned.\n\n")) << repairText;
    const uint32_t copy = InodeField(img, b, Ext::EXT_I_BLOCK);
    EXPECT_NE(copy, shared) << "the first file got the copy";
    EXPECT_EQ(InodeField(img, c, Ext::EXT_I_BLOCK), shared);
    EXPECT_EQ(Icat(img, b), bBefore);
    EXPECT_EQ(Icat(img, c), cBefore);
    EXPECT_EQ(Fls(img), listing);
    // Looks at the bitmap on the image, not at the inode. A pointer to a block still marked free
    // would let the next allocation hand the same block out again.
    EXPECT_TRUE(exttest::AllocatedBlocks(img).count(copy)) << "the copy is allocated in the bitmap";
    if (std::string why = testsupport::KernelMountMissing(); !why.empty()) GTEST_SKIP() << why;
    const std::string sums = KernelView(img, dir / "mnt");
    EXPECT_TRUE(Contains(sums, "./b.txt") && Contains(sums, "./c.bin")) << sums;
}

// A file sharing a block with the inode table: the metadata line, a count
// one higher than its list of files, never already settled; cloned.
TEST_F(ExtCheckDup, BlockSharedWithTheInodeTableIsCloned) {
    const std::string clean = MakeVolume(dir, "clean.img");
    if (clean.empty()) GTEST_SKIP() << "genext2fs is missing";
    const uint32_t a = InodeOf(clean, "a.txt");
    uint32_t table = 0;
    {
        ImageDevice dev(clean, false);
        Handle h(&dev, 0);
        // The start of the table comes from the group descriptor of the clean volume; the scope
        // closes this volume before the image is copied.
        table = group_desc(h.v, 0)->bg_inode_table;
    }
    const std::string img = dir / "meta.img";
    ASSERT_TRUE(exttest::CopyFile(clean, img));
    // The second block of the inode table is taken, so the file's data and a block of inode
    // records are the same bytes.
    PatchInode(img, a, [&](uint8_t* i) { ExtPut<uint32_t>(i, Ext::EXT_I_BLOCK, table + 1); });
    FindRepairAndRecheck(img, {"  has 1 multiply claimed block(s), shared with 1 file(s):\n\t<filesystem metadata>\n",
                               "(There are 1 inodes containing multiply claimed blocks.)\n\n"});
    // Settling a claim means that the other owner has gone, and the inode table cannot give up its
    // block; a clone is the way out here.
    EXPECT_FALSE(Contains(repairText, "already reassigned")) << repairText;
    const uint32_t copy = InodeField(img, a, Ext::EXT_I_BLOCK);
    // The copy has to lie clear of the table: with a table at block 40, for instance, anything
    // from 40 to 60 would fail.
    EXPECT_TRUE(copy < table || copy > table + 20) << copy;
    const std::set<uint64_t> used = exttest::AllocatedBlocks(img);
    // Cloning must release the file's claim without clearing the bit of the table block, since the
    // inode table still needs it.
    EXPECT_TRUE(used.count(copy) && used.count(table + 1)) << "the copy and the table block stay in use";
    if (std::string why = testsupport::KernelMountMissing(); !why.empty()) GTEST_SKIP() << why;
    EXPECT_TRUE(Contains(KernelView(img, dir / "mnt"), "./a.txt"));
}

// With no free block a clone fails and the file is deleted: the block it
// shared stays in use for the other file, whose bytes are intact; the
// entry left naming the deleted inode goes in step 2.
int FillVolume(CheckContext* ctx, int step, uint64_t current, uint64_t maximum) {
    // Acts on the progress call that reports step 1 as complete. Marking everything earlier would
    // mix these bits with the claims still being collected. Testing `current` for nonzero leaves
    // out a call of 0 out of 0, which would also satisfy the equality.
    if (step == 1 && current == maximum && current) {
        e2fs_volume* v = ctx->volume;
        // The range begins at the first data block, which is 1 and not 0 on a volume with 1 KiB
        // blocks, and stops before the block count. Bits already set are passed over, so the
        // claims of real owners stay as they were.
        for (uint32_t blk = sb_first_data_block(v); blk < sb_blocks_count(v); ++blk)
            if (e2fs_test_bit(ctx->usedBlocks, blk) <= 0) e2fs_mark_bit(ctx->usedBlocks, blk);
    }
    return 0;
}

TEST_F(ExtCheckDup, NoFreeBlockDeletesTheFileAndKeepsTheSharedBlock) {
    const std::string clean = MakeVolume(dir, "clean.img");
    if (clean.empty()) GTEST_SKIP() << "genext2fs is missing";
    const uint32_t b = InodeOf(clean, "b.txt"), c = InodeOf(clean, "c.bin");
    // b.txt has the lower inode number and is therefore offered first; it is the file that cannot
    // be cloned and gets deleted, while c.bin survives.
    const uint32_t shared = InodeField(clean, b, Ext::EXT_I_BLOCK);
    const std::string img = dir / "full.img";
    ASSERT_TRUE(exttest::CopyFile(clean, img));
    PatchInode(img, c, [&](uint8_t* i) { ExtPut<uint32_t>(i, Ext::EXT_I_BLOCK, shared); });
    const std::string cBefore = Icat(img, c), listing = Fls(img);
    {
        // This call takes no context, so what it resets is shared by the runs in this process;
        // each run driven by hand makes it before opening the volume.
        reset_latch_groups();
        ImageDevice dev(img, true);
        Handle h(&dev, E2FS_VOL_WRITABLE);
        ASSERT_EQ(h.rc, 0);
        CheckContext* ctx = nullptr;
        ASSERT_EQ(create_check_context(&ctx), 0);
        // Questions are answered yes without anyone to ask, so the failed clone leads straight on
        // to the deletion.
        ctx->options = CHK_OPT_YES;
        ctx->sink = &sink;
        ctx->volume = h.v;
        ctx->progress = FillVolume;
        // The link has to go both ways: the steps start from the context, and code that is handed
        // only the volume finds the context through this pointer.
        h.v->context = ctx;
        // Drops the output of earlier runs, so that Printed() below holds the text of this step
        // alone.
        sink.lines.clear();
        // Running step 1 by itself allows the maps and the cached inode to be inspected before
        // step 2 removes the directory entry.
        check_step1(ctx);
        const std::string text = Printed();
        EXPECT_TRUE(Contains(text, "Couldn't clone file: ")) << text;
        // The inode is read through the volume's cache, which holds the state as step 1 left it;
        // the handler taken here is given back by the release that follows.
        EXPECT_EQ(ExtGet<uint16_t>(h.v->icache->handler(b)->inode, Ext::EXT_I_LINKS_COUNT), 0) << "deleted";
        (void)h.v->icache->release(b);
        EXPECT_TRUE(Contains(text, "Multiply claimed blocks already reassigned or cloned.")) << text;
        // Either the map of shared blocks no longer exists or the bit of this block is clear in
        // it; both mean that the block has one owner left.
        EXPECT_EQ(ctx->sharedBlocks ? e2fs_test_bit(ctx->sharedBlocks, shared) : 0, 0) << "no claim conflict left";
        EXPECT_EQ(e2fs_test_bit(ctx->usedBlocks, shared), 1);
        // Two maps are checked: the one the checker collects and the one the volume will write.
        // Deleting b.txt must not free the block in either of them.
        EXPECT_EQ(e2fs_test_bit(h.v->block_map, shared), 1) << "still in use for the other file";
        EXPECT_EQ(e2fs_test_bit(h.v->inode_map, b), 0);
        // The context is freed while the volume it refers to is still open. Closing by hand then
        // makes the result of the close testable before the image is read again.
        free_check_context(ctx);
        ASSERT_EQ(h.Close(), 0);
    }
    EXPECT_TRUE(exttest::AllocatedBlocks(img).count(shared));
    EXPECT_EQ(Icat(img, c), cBefore);
    // The whole check clears the entry of the deleted file; a second one finds nothing.
    ASSERT_EQ(Check(img, true), api::OK) << Printed();
    // Step 1 deleted the inode but left its name in the root directory, so this entry is what the
    // whole check still has to remove.
    EXPECT_TRUE(Has("Entry 'b.txt' in / (2) has deleted/unused inode " + std::to_string(b))) << Printed();
    ASSERT_EQ(Check(img, false), api::OK) << Printed();
    EXPECT_EQ(result.status, VORN::FS_CHECK_CLEAN) << Printed();
    EXPECT_EQ(Fls(img), Without(listing, "b.txt"));
    EXPECT_EQ(Icat(img, c), cBefore);
    EXPECT_TRUE(exttest::AllocatedBlocks(img).count(shared));
    if (std::string why = testsupport::KernelMountMissing(); !why.empty()) GTEST_SKIP() << why;
    const std::string sums = KernelView(img, dir / "mnt");
    EXPECT_FALSE(Contains(sums, "./b.txt")) << sums;
    // The digest of the bytes read before the repair must match what the kernel reads now, which
    // shows that c.bin's data were not touched by the deletion.
    EXPECT_TRUE(Contains(sums, Md5(dir, cBefore) + "  ./c.bin")) << sums;
}

// A directory sharing its block with a file is cloned first (lower inode);
// step 2 then reads the copy through the updated directory block list.
TEST_F(ExtCheckDup, ClonedDirectoryBlockIsListedForStep2) {
    const std::string clean = MakeVolume(dir, "clean.img");
    if (clean.empty()) GTEST_SKIP() << "genext2fs is missing";
    const uint32_t empty = InodeOf(clean, "empty"), a = InodeOf(clean, "a.txt");
    // The directory must come first to be the one that is cloned. With the order reversed a.txt
    // would get the copy and the directory's listed block would not change.
    ASSERT_LT(empty, a);
    const uint32_t shared = InodeField(clean, empty, Ext::EXT_I_BLOCK);
    const std::string img = dir / "dirdup.img";
    ASSERT_TRUE(exttest::CopyFile(clean, img));
    PatchInode(img, a, [&](uint8_t* i) { ExtPut<uint32_t>(i, Ext::EXT_I_BLOCK, shared); });
    // The saved bytes of a.txt begin with the raw directory block, so its '.' and '..' records are
    // now file data that must survive.
    const std::string aBefore = Icat(img, a), listing = Fls(img);
    {
        reset_latch_groups();
        ImageDevice dev(img, true);
        Handle h(&dev, E2FS_VOL_WRITABLE);
        ASSERT_EQ(h.rc, 0);
        CheckContext* ctx = nullptr;
        ASSERT_EQ(create_check_context(&ctx), 0);
        ctx->options = CHK_OPT_YES;
        ctx->sink = &sink;
        ctx->volume = h.v;
        h.v->context = ctx;
        check_step1(ctx);
        // The pointer comes from the cached inode, since at this moment the change is being
        // examined before the volume is closed.
        const uint32_t copy = ExtGet<uint32_t>(h.v->icache->handler(empty)->inode, Ext::EXT_I_BLOCK);
        (void)h.v->icache->release(empty);
        EXPECT_NE(copy, shared) << "the directory got the copy";
        const auto* list = static_cast<e2fs_dir_block_list*>(h.v->dir_block_list);
        ASSERT_NE(list, nullptr);
        int listed = 0;
        // The list holds an inode and a block for each directory block. A stale entry would send
        // step 2 to the old block, which now belongs to a.txt, and repairs to the directory would
        // then be written into that file.
        for (uint32_t i = 0; i < list->count; ++i) {
            if (list->entries[i].inode != empty) continue;
            EXPECT_EQ(list->entries[i].block, copy);
            ++listed;
        }
        // The directory has one block, so exactly one entry must remain: the old one changed in
        // place, with no second one added for the copy.
        EXPECT_EQ(listed, 1);
        free_check_context(ctx);
        ASSERT_EQ(h.Close(), 0);
    }
    // No particular finding is demanded here. The volume has been through step 1 only, so a
    // complete repair and recheck follows to bring it to a clean state.
    FindRepairAndRecheck(img, {});
    EXPECT_EQ(Icat(img, a), aBefore) << "the file keeps the directory's old block and bytes";
    EXPECT_EQ(Fls(img), listing);
    if (std::string why = testsupport::KernelMountMissing(); !why.empty()) GTEST_SKIP() << why;
    // The length of the kernel log is noted before mounting, so that messages left by earlier
    // mounts are not counted against this one.
    const uint64_t from = testsupport::KernelLogLines();
    testsupport::KernelMount mount(img, dir / "mnt", "ro");
    ASSERT_TRUE(mount.Ok());
    std::string names;
    EXPECT_EQ(RunCommand("ls -a " + Quote(dir / "mnt/empty"), &names), 0);
    EXPECT_EQ(names, ".\n..\n");
    mount.Unmount();
    EXPECT_TRUE(testsupport::KernelErrors(mount.Name(), from).empty());
}

// Real volumes step 2 finds nothing in: the dftt ext3 fixture and the
// forensics samples' ext2 volume (at sector 2048).
TEST_F(ExtCheckDup, RealVolumesPassStep2Unchanged) {
    std::vector<std::string> images;
    // A size of ~0 stands for a file that is not there; the test goes on with whichever volumes it
    // can find.
    if (testsupport::HostSize(exttest::Ext3Fixture()) != ~0ull) {
        images.push_back(dir / "dftt.dd");
        ASSERT_TRUE(exttest::CopyFile(exttest::Ext3Fixture(), images.back()));
    }
    if (const std::string sample = exttest::ExtractExt2Sample(dir); !sample.empty()) images.push_back(sample);
    if (images.empty()) GTEST_SKIP() << "neither the dftt fixture nor the forensics ext2 sample is here";
    for (const std::string& image : images) {
        SCOPED_TRACE(image);
        (void)Check(image, false);
        const std::string text = Printed();
        const std::string heading = "Step 2: Checking directory structure\n";
        const size_t at = text.find(heading);
        // If step 1 stopped the check, the heading would be missing and the text after it could
        // not be judged.
        ASSERT_NE(at, std::string::npos) << text;
        // The later steps print their headings and nothing else.
        std::istringstream rest(text.substr(at + heading.size()));
        std::string line, findings;
        while (std::getline(rest, line))
            if (line.rfind("Step ", 0) != 0) findings += line + "\n";
        // With the headings of steps 3 to 5 dropped, the first line left has to be the closing
        // one; 15 characters are the 14 of "Check finished" and its newline. Whatever the summary
        // prints after that line is not compared.
        EXPECT_EQ(findings.compare(0, 15, "Check finished\n"), 0) << "steps 2 to 5 find nothing\n" << text;
        EXPECT_EQ(result.status, VORN::FS_CHECK_CLEAN) << text;
    }
}

// An attribute block two files share (made by the kernel) also claimed as
// a data block: the first file's clone moves both attribute users to one
// copy, the data file keeps the old block; every attribute stays readable.
TEST_F(ExtCheckDup, SharedAttributeBlockIsClonedForAllItsUsers) {
    if (std::string why = testsupport::KernelMountMissing(); !why.empty()) GTEST_SKIP() << why;
    if (!testsupport::HaveTool("setfattr") || !testsupport::HaveTool("getfattr")) GTEST_SKIP() << "attr tools missing";
    const std::string clean = MakeVolume(dir, "clean.img");
    if (clean.empty()) GTEST_SKIP() << "genext2fs is missing";
    // The feature bit has to be set before the volume is mounted, because the attributes are
    // written by the kernel through that mount.
    exttest::SetSuperBits(clean, 0x5C, 0x8); // extended attributes
    {
        testsupport::KernelMount mount(clean, dir / "fill", "rw,user_xattr");
        ASSERT_TRUE(mount.Ok());
        ASSERT_EQ(RunCommand("cd " + Quote(dir / "fill") + " && for f in b.txt c.bin; do setfattr -n user.note -v " +
                             "shared-value-of-some-length $f; done"),
                  0);
        mount.Unmount();
    }
    // The attribute users b.txt and c.bin come before the data file a.txt.
    const uint32_t a = InodeOf(clean, "b.txt"), b = InodeOf(clean, "c.bin"), c = InodeOf(clean, "a.txt");
    // The names differ from the other tests: here `a` is b.txt and `b` is c.bin, the two attribute
    // users, while `c` is a.txt, the data file.
    const uint32_t attr = InodeField(clean, a, Ext::EXT_I_FILE_ACL_LO);
    ASSERT_NE(attr, 0u);
    ASSERT_EQ(InodeField(clean, b, Ext::EXT_I_FILE_ACL_LO), attr) << "the kernel shares one attribute block";
    // One of the attribute users must be reached before the data file. Otherwise a.txt would get
    // the copy and the attribute block would stay where it is.
    ASSERT_LT(a, c);
    ASSERT_LT(b, c);
    const std::string img = dir / "ea.img";
    ASSERT_TRUE(exttest::CopyFile(clean, img));
    // The same block is now claimed in two roles: as an attribute block by two inodes and as file
    // data by a third.
    PatchInode(img, c, [&](uint8_t* i) { ExtPut<uint32_t>(i, Ext::EXT_I_BLOCK, attr); });
    const std::string cBefore = Icat(img, c);
    // There are three claimants, and the file being reported does not count itself, which leaves
    // two.
    FindRepairAndRecheck(img, {"shared with 2 file(s):\n"});
    const uint32_t copy = InodeField(img, std::min(a, b), Ext::EXT_I_FILE_ACL_LO);
    EXPECT_NE(copy, attr);
    // Moving just the inode being cloned would leave the other user on a block that now holds
    // a.txt's data.
    EXPECT_EQ(InodeField(img, std::max(a, b), Ext::EXT_I_FILE_ACL_LO), copy) << "both users moved to the copy";
    EXPECT_EQ(InodeField(img, c, Ext::EXT_I_BLOCK), attr);
    EXPECT_EQ(Icat(img, c), cBefore);
    const uint64_t from = testsupport::KernelLogLines();
    testsupport::KernelMount mount(img, dir / "mnt", "ro,user_xattr");
    ASSERT_TRUE(mount.Ok());
    for (const char* f : {"b.txt", "c.bin"}) {
        std::string value;
        EXPECT_EQ(RunCommand("getfattr --only-values -n user.note " + Quote(dir / "mnt/" + f), &value), 0) << f;
        // With --only-values getfattr adds no newline, so the value is compared as it is.
        EXPECT_EQ(value, "shared-value-of-some-length") << f;
    }
    mount.Unmount();
    const auto errors = testsupport::KernelErrors(mount.Name(), from);
    // A message after the macro is evaluated only when the expectation fails, which here means the
    // list is not empty and front() has an element to return.
    EXPECT_TRUE(errors.empty()) << errors.front();
}

// One damage of a directory block: what the check-only run reports, and
// what is listed after the repair (the original, or without one name).
struct DirDamage {
    const char* name;
    // An empty string stands for the root directory, which is inode 2.
    const char* dir; // path of the directory whose first block is edited
    // Gets the bytes of the block and its size, and changes them in place; record lengths must be
    // kept consistent by the edit unless breaking them is the purpose.
    std::function<void(uint8_t*, uint32_t)> edit;
    std::vector<std::string> findings;
    // A name directly in the root. Unlike `gone` in RunDamages, the inode survives here, so the
    // file is expected to reappear under lost+found.
    const char* gone = nullptr; // a name the repair removes
    // Findings kept apart from those of the check-only run. A '.' whose record covers the whole
    // block is the case in point: '..' is reported missing as a separate problem.
    std::vector<std::string> later = {};
};

TEST_F(ExtCheckDup, DamagedDirectoryBlocksAreRepaired) {
    const std::string clean = MakeVolume(dir, "clean.img");
    if (clean.empty()) GTEST_SKIP() << "genext2fs is missing";
    const std::string listing = Fls(clean);
    const bool kernel = testsupport::KernelMountMissing().empty();
    const std::string cleanSums = kernel ? KernelView(clean, dir / "mnt0") : std::string();
    const std::string sub = std::to_string(InodeOf(clean, "sub")), empty = std::to_string(InodeOf(clean, "empty"));
    // Turns a change to one named entry into an edit of the whole block. The inner function
    // captures by copy, since it is stored in the table and called long after `change`, a
    // reference parameter, has gone out of scope.
    const auto entry = [](const char* name, const std::function<void(e2fs_dir_entry*)>& change) {
        return [=](uint8_t* block, uint32_t bs) {
            e2fs_dir_entry* e = FindEntry(block, bs, name);
            ASSERT_NE(e, nullptr) << name;
            change(e);
        };
    };
    // Each case expects the original listing unless it names a lost entry. For the slash this
    // means that the repair has to put a dot where the slash was, so that a/txt is a.txt again.
    // Inode 100 is an unused one, while inode 5 lies in the reserved range below 11.
    const DirDamage cases[] = {
        {"'..' as the first entry", "sub",
         [](uint8_t* block, uint32_t) {
             // The first record of a directory is '.'. Its name becomes '..' and its inode the
             // root, while its length of record is left alone, so the fault is confined to the
             // entry's meaning.
             auto* e = reinterpret_cast<e2fs_dir_entry*>(block);
             e->inode = 2;
             e->name_len = 2;
             e->name[1] = '.';
         },
         {"First entry '..' (inode=2) in directory inode " + sub + " (/sub) should be '.'\n"}},
        {"'.' covering the block", "empty",
         [](uint8_t* block, uint32_t bs) { reinterpret_cast<e2fs_dir_entry*>(block)->rec_len = uint16_t(bs); },
         {"(" + empty + ") is big.\n"}, nullptr, {"Missing '..' in directory inode " + empty + ".\n"}},
        {"an 8-byte record", "",
         [](uint8_t* block, uint32_t bs) {
             // '.' and '..' take the first 24 bytes of the root block. The rest moves up by 8 to
             // open a gap behind them, and the last 8 bytes of the block fall off the end. The
             // areas overlap, so memmove is required.
             std::memmove(block + 32, block + 24, bs - 32);
             auto* hole = reinterpret_cast<e2fs_dir_entry*>(block + 24);
             hole->inode = 0;
             // Eight bytes hold the fixed header and no name at all; an ext2 record needs at least
             // 12.
             hole->rec_len = 8;
             hole->name_len = 0;
             hole->file_type = 0;
             // After the move the last record would end 8 bytes past the block. The walk finds it
             // and cuts it to fit: in a block of 1024, a record now at 108 with length 924 would
             // end at 1032 and is shortened to 916. The bad gap is then the one flaw in the chain.
             for (uint32_t off = 32;;) {
                 auto* e = reinterpret_cast<e2fs_dir_entry*>(block + off);
                 if (off + e->rec_len >= bs) {
                     e->rec_len = uint16_t(bs - off);
                     break;
                 }
                 off += e->rec_len;
             }
         },
         {"Directory inode 2, block #0, offset 24: directory corrupted\n"}},
        {"a slash in a name", "", entry("a.txt", [](e2fs_dir_entry* e) { e->name[1] = '/'; }),
         {"Entry 'a/txt' in / (2) has illegal characters in its name.\n"}},
        {"a free inode", "", entry("c.bin", [](e2fs_dir_entry* e) { e->inode = 100; }),
         {"Entry 'c.bin' in / (2) has deleted/unused inode 100."}, "c.bin"},
        {"a reserved inode", "", entry("c.bin", [](e2fs_dir_entry* e) { e->inode = 5; }),
         {"Entry 'c.bin' in / (2) has invalid inode #: 5.\n"}, "c.bin"},
        {"a file type without the feature", "", entry("a.txt", [](e2fs_dir_entry* e) { e->file_type = 1; }),
         {"Entry 'a.txt' in / (2) has filetype set.\n"}},
    };
    for (const DirDamage& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string img = dir / "damaged.img";
        ASSERT_TRUE(exttest::CopyFile(clean, img));
        EditDirBlock(img, *c.dir ? InodeOf(img, c.dir) : 2, c.edit);
        FindRepairAndRecheck(img, c.findings, c.later);
        // A removed name leaves its file unattached: the repair links it
        // into /lost+found as #inode with its bytes unchanged.
        const std::string found = c.gone ? "lost+found/#" + std::to_string(InodeOf(clean, c.gone)) : "";
        // Only the path in the line changes: "\tc.bin\n" turns into "\tlost+found/#N\n" with
        // c.bin's inode number. Both sides are sorted because the renamed file is listed at
        // another place.
        EXPECT_EQ(SortedLines(Fls(img)),
                  SortedLines(c.gone ? Replaced(listing, std::string("\t") + c.gone + "\n", "\t" + found + "\n") : listing));
        if (!kernel) continue;
        const std::string sums = KernelView(img, dir / "mnt");
        // The digest at the start of the line is kept, so the file found under its new name must
        // still have the bytes it had on the clean volume.
        EXPECT_EQ(sums, c.gone ? Replaced(cleanSums, std::string("  ./") + c.gone + "\n", "  ./" + found + "\n")
                               : cleanSums);
    }
    if (!kernel) GTEST_SKIP() << testsupport::KernelMountMissing();
}

// Two names alike in one block: the directory is marked for rebuilding, once.
TEST_F(ExtCheckDup, DuplicateNameMarksTheDirectoryOnce) {
    const std::string clean = MakeVolume(dir, "clean.img");
    if (clean.empty()) GTEST_SKIP() << "genext2fs is missing";
    const std::string img = dir / "dup.img";
    ASSERT_TRUE(exttest::CopyFile(clean, img));
    // Both renamed entries keep a name of five characters, so neither name_len nor the record
    // lengths need to change. Together with the real a.txt the block then holds three equal names,
    // which must still lead to a single report.
    EditDirBlock(img, 2, [](uint8_t* block, uint32_t bs) {
        e2fs_dir_entry* e = FindEntry(block, bs, "b.txt");
        ASSERT_NE(e, nullptr);
        e->name[0] = 'a';
        e = FindEntry(block, bs, "c.bin");
        ASSERT_NE(e, nullptr);
        std::memcpy(e->name, "a.txt", 5);
    });
    // The check-only pass comes first and leaves the duplicates for the repair pass; both have to
    // print the same message once.
    for (bool repair : {false, true}) {
        (void)Check(img, repair);
        const std::string text = Printed();
        const std::string line = "Duplicate entry 'a.txt' found.\n\tMarking / (2) to be rebuilt.\n\n";
        const size_t at = text.find(line);
        EXPECT_NE(at, std::string::npos) << text;
        EXPECT_EQ(text.find(line, at + 1), std::string::npos) << "reported once\n" << text;
    }
    if (std::string why = testsupport::KernelMountMissing(); !why.empty()) GTEST_SKIP() << why;
    EXPECT_TRUE(Contains(KernelView(img, dir / "mnt"), "./a.txt"));
}

// A 3 GiB file on a revision 0 volume: the large-file feature and the revision change.
TEST_F(ExtCheckDup, LargeFileOnRevisionZero) {
    const std::string clean = MakeVolume(dir, "clean.img");
    if (clean.empty()) GTEST_SKIP() << "genext2fs is missing";
    const std::string img = dir / "large.img";
    ASSERT_TRUE(exttest::CopyFile(clean, img));
    // genext2fs's layout (128-byte inodes, first inode 11) is that of revision 0.
    exttest::PatchLe(img, 1024 + 0x4C, 0, 4);
    // 0xC0000000 is 3221225472, or 3 GiB, beyond the 2 GiB limit for files without the feature. No
    // blocks are added, so the file is sparse and the small image can hold it.
    PatchInode(img, InodeOf(img, "c.bin"), [](uint8_t* i) { ExtPut<uint32_t>(i, Ext::EXT_I_SIZE_LO, 0xC0000000u); });
    FindRepairAndRecheck(img, {"Filesystem contains large files, but lacks LARGE_FILE flag in superblock.\n",
                               "Filesystem has feature flag(s) set, but is a revision 0 filesystem.  "});
    // The superblock starts at byte 1024. The field at 0x4C is the revision, which must have risen
    // to 1, and bit 0x2 at 0x64 is the large-file feature.
    EXPECT_EQ(exttest::ReadLe(img, 1024 + 0x4C, 4), 1u);
    EXPECT_EQ(exttest::ReadLe(img, 1024 + 0x64, 4) & 0x2, 0x2u);
    if (std::string why = testsupport::KernelMountMissing(); !why.empty()) GTEST_SKIP() << why;
    const uint64_t from = testsupport::KernelLogLines();
    testsupport::KernelMount mount(img, dir / "mnt", "ro");
    ASSERT_TRUE(mount.Ok());
    std::string size;
    EXPECT_EQ(RunCommand("stat -c %s " + Quote(dir / "mnt/c.bin"), &size), 0);
    EXPECT_EQ(size, "3221225472\n");
    mount.Unmount();
    EXPECT_TRUE(testsupport::KernelErrors(mount.Name(), from).empty());
}

// A hashed directory of 10,000 names made by the kernel checks clean; each
// damage of its index root is found, the index is cleared on repair and the
// kernel still lists every name.
TEST_F(ExtCheckDup, KernelMadeHashedDirectoryAndDamagedIndexes) {
    if (std::string why = testsupport::KernelMountMissing(); !why.empty()) GTEST_SKIP() << why;
    if (!testsupport::HaveTool("genext2fs")) GTEST_SKIP() << "genext2fs is missing";
    const std::string clean = dir / "htree.img";
    // 4096 blocks of 4096 bytes make 16 MiB, and 10100 inodes leave room for the 10,000 files, the
    // directory and the reserved inodes.
    ASSERT_EQ(RunCommand("genext2fs -B 4096 -b 4096 -N 10100 " + Quote(clean)), 0);
    // Set before the directory is created, because the kernel builds an index only when the volume
    // has this feature.
    exttest::PatchLe(clean, 1024 + 0x5C, exttest::ReadLe(clean, 1024 + 0x5C, 4) | 0x20, 4); // dir_index
    {
        testsupport::KernelMount mount(clean, dir / "fill", "rw");
        ASSERT_TRUE(mount.Ok());
        ASSERT_EQ(RunCommand("cd " + Quote(dir / "fill") + " && mkdir big && cd big && seq -f 'name-number-%05g' 1 10000 | "
                             "xargs touch"),
                  0);
        mount.Unmount();
    }
    const uint32_t big = InodeOf(clean, "big");
    // 0x1000 is the inode flag of a hashed directory. Without it the offsets edited below would
    // fall on ordinary directory entries.
    ASSERT_TRUE(InodeField(clean, big, Ext::EXT_I_FLAGS) & 0x1000) << "the kernel made an index";
    ASSERT_EQ(Check(clean, false), api::OK) << Printed();
    EXPECT_EQ(result.status, VORN::FS_CHECK_CLEAN) << Printed();
    uint32_t limit = 0, count = 0, hash1 = 0;
    // The edit changes nothing and serves to read the root: after the records for '.' and '..', 24
    // bytes, come 8 bytes of root information and then the index entries of 8 bytes each. The
    // first entry holds limit, count and a block; the second has its hash at 40 and its block at
    // 44.
    EditDirBlock(clean, big, [&](uint8_t* block, uint32_t) {
        EXPECT_EQ(block[29], 8) << "root information length";
        limit = ExtGet<uint16_t>(block, 32);
        count = ExtGet<uint16_t>(block, 34);
        hash1 = ExtGet<uint32_t>(block, 40);
    });
    ASSERT_EQ(limit, (4096u - 32) / 8);
    // The cases below overwrite the hash of the third entry at 48, so it must be in use; the last
    // part also takes two entries away and needs one to remain.
    ASSERT_GE(count, 3u);
    const std::string d = "Problem in htree directory inode " + std::to_string(big) + ": ";
    const std::string invalid = "Invalid htree directory inode " + std::to_string(big) + " (/big).  ";
    // Limit and count are moved just one away from 508 and over it, giving 507 and 509. At 48, the
    // value 2 is lower than the hash before it and breaks the order, whereas hash1 + 2 keeps the
    // order but leaves the second block a range too narrow for its names. Zero at 44 makes the
    // root refer to itself, and the block it named there is then referenced by nothing.
    const struct {
        const char* name;
        std::function<void(uint8_t*)> edit;
        std::vector<std::string> findings;
    } cases[] = {
        {"limit", [&](uint8_t* b) { ExtPut<uint16_t>(b, 32, uint16_t(limit - 1)); },
         {d + "block #0 has invalid limit (" + std::to_string(limit - 1) + ")\n"}},
        {"count above the limit", [&](uint8_t* b) { ExtPut<uint16_t>(b, 34, uint16_t(limit + 1)); },
         {d + "block #0 has invalid count (" + std::to_string(limit + 1) + ")\n"}},
        {"block past the directory", [&](uint8_t* b) { ExtPut<uint32_t>(b, 44, 0xFFFFFFu); },
         {"Problem in htree directory inode " + std::to_string(big) + " (/big): bad block number 16777215.\n"}},
        {"hashes out of order", [&](uint8_t* b) { ExtPut<uint32_t>(b, 48, 2); },
         {d + "block #0 has an unordered hash table\n"}},
        {"a range cut short", [&](uint8_t* b) { ExtPut<uint32_t>(b, 48, hash1 + 2); },
         {"has bad max hash\n", invalid}},
        {"the root referenced again", [&](uint8_t* b) { ExtPut<uint32_t>(b, 44, 0); },
         {d + "block #0 referenced twice\n", " not referenced\n", invalid}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string img = dir / "damaged.img";
        ASSERT_TRUE(exttest::CopyFile(clean, img));
        EditDirBlock(img, big, [&](uint8_t* block, uint32_t) { c.edit(block); });
        FindRepairAndRecheck(img, c.findings);
        // Cleared by step 2, which marks the directory; step 3.1 builds a fresh index.
        EXPECT_TRUE(Contains(repairText, "Step 3.1: Optimizing directories\n")) << repairText;
        EXPECT_EQ(InodeField(img, big, Ext::EXT_I_FLAGS) & 0x1000, 0x1000u) << "the index is rebuilt";
        const uint64_t from = testsupport::KernelLogLines();
        testsupport::KernelMount mount(img, dir / "mnt", "ro");
        ASSERT_TRUE(mount.Ok());
        std::string names;
        EXPECT_EQ(RunCommand("ls " + Quote(dir / "mnt/big") + " | wc -l", &names), 0);
        // The count covers all the leaves, so names in a block that the damaged index no longer
        // reached must be listed again.
        EXPECT_EQ(names, "10000\n");
        mount.Unmount();
        const auto errors = testsupport::KernelErrors(mount.Name(), from);
        EXPECT_TRUE(errors.empty()) << errors.front();
        std::string fls;
        // sleuthkit reads the directory blocks by itself, which gives a second opinion on the
        // rebuilt directory.
        EXPECT_EQ(RunCommand("fls -p " + Quote(img) + " " + std::to_string(big) + " | grep -c name-number-", &fls), 0);
        EXPECT_EQ(fls, "10000\n");
    }
    // A restart asked for by the block checks skips the index verification.
    const std::string img = dir / "restart.img";
    // One copy serves both rounds, because the volume is opened without write access and the
    // answers are all no.
    ASSERT_TRUE(exttest::CopyFile(clean, img));
    EditDirBlock(img, big, [&](uint8_t* b, uint32_t) { ExtPut<uint32_t>(b, 48, hash1 + 2); });
    for (bool restart : {false, true}) {
        reset_latch_groups();
        ImageDevice dev(img, false);
        Handle h(&dev, 0);
        ASSERT_EQ(h.rc, 0);
        CheckContext* ctx = nullptr;
        ASSERT_EQ(create_check_context(&ctx), 0);
        ctx->options = CHK_OPT_NO | CHK_OPT_READ_ONLY;
        ctx->sink = &sink;
        ctx->volume = h.v;
        h.v->context = ctx;
        sink.lines.clear();
        check_step1(ctx);
        // The request has to be in place between the two steps. Step 2 is expected to finish its
        // block checks, skip the index and turn the request into the general restart flag.
        if (restart) ctx->runFlags |= CHK_RUN_RESTART_AFTER_2;
        check_step2(ctx);
        // The same damage is present in both rounds, so the missing message in the second one is
        // due to the request alone.
        EXPECT_EQ(Has("has bad max hash"), !restart) << Printed();
        EXPECT_EQ((ctx->runFlags & CHK_RUN_RESTART) != 0, restart);
        free_check_context(ctx);
    }
    // Counts the names through the kernel and requires the same count from fls. Both outputs are a
    // number with a newline, so the strings compare directly, and strtoull stops at the newline.
    const auto kernelNames = [&](const std::string& image) {
        const uint64_t from = testsupport::KernelLogLines();
        testsupport::KernelMount mount(image, dir / "mnt", "ro");
        EXPECT_TRUE(mount.Ok());
        std::string names;
        EXPECT_EQ(RunCommand("ls " + Quote(dir / "mnt/big") + " | wc -l", &names), 0);
        mount.Unmount();
        const auto errors = testsupport::KernelErrors(mount.Name(), from);
        EXPECT_TRUE(errors.empty()) << errors.front();
        std::string fls;
        EXPECT_EQ(RunCommand("fls -p " + Quote(image) + " " + std::to_string(big) + " | grep -c name-number-", &fls), 0);
        EXPECT_EQ(fls, names) << "fls and the kernel list the same names";
        return std::strtoull(names.c_str(), nullptr, 10);
    };
    // Root information of length 7: step 1 asks first and, answered yes,
    // clears the index, so step 2's question comes only after a no there:
    // check-only runs ask both, a run answering step 2 alone clears it there.
    const std::string seven = dir / "seven.img";
    ASSERT_TRUE(exttest::CopyFile(clean, seven));
    // Byte 29 is the length of the root information, seen above to be 8.
    EditDirBlock(seven, big, [](uint8_t* b, uint32_t) { b[29] = 7; });
    const std::string rootInvalid = d + "root node is invalid\n";
    FindRepairAndRecheck(seven, {"Htree directory inode " + std::to_string(big) + " has an invalid root node.\n"});
    // The repair answers yes in step 1, so the index is already gone when step 2 arrives and its
    // own question must not come up.
    EXPECT_FALSE(Contains(repairText, rootInvalid)) << repairText;
    EXPECT_EQ(InodeField(seven, big, Ext::EXT_I_FLAGS) & 0x1000, 0x1000u) << "the cleared index is built afresh";
    EXPECT_EQ(kernelNames(seven), 10000u);
    // The repair above rewrote the image, so the damage is applied to a fresh copy for the runs
    // that refuse step 1's question.
    ASSERT_TRUE(exttest::CopyFile(clean, seven));
    EditDirBlock(seven, big, [](uint8_t* b, uint32_t) { b[29] = 7; });
    (void)Check(seven, false);
    EXPECT_TRUE(Has(rootInvalid)) << Printed();
    {
        reset_latch_groups();
        ImageDevice dev(seven, true);
        Handle h(&dev, E2FS_VOL_WRITABLE);
        ASSERT_EQ(h.rc, 0);
        CheckContext* ctx = nullptr;
        ASSERT_EQ(create_check_context(&ctx), 0);
        // The answer is no without the read-only option: step 1 must leave the index alone, yet
        // the volume has to stay writable for the repair made in step 2.
        ctx->options = CHK_OPT_NO;
        ctx->sink = &sink;
        ctx->volume = h.v;
        h.v->context = ctx;
        sink.lines.clear();
        check_step1(ctx);
        // Changing the answer between the steps sends the invalid root on to step 2, which now is
        // the one to clear it.
        ctx->options = CHK_OPT_YES;
        check_step2(ctx);
        EXPECT_TRUE(Has(rootInvalid)) << Printed();
        free_check_context(ctx);
        ASSERT_EQ(h.Close(), 0);
    }
    // The flag stays off in this run, unlike after a whole repair, because step 3.1, which builds
    // new indexes, is not run.
    EXPECT_EQ(InodeField(seven, big, Ext::EXT_I_FLAGS) & 0x1000, 0u) << "step 2 cleared the index";
    // A directory without an index is valid and is searched linearly, so the volume checks clean
    // even with 10,000 names in it.
    ASSERT_EQ(Check(seven, false), api::OK) << Printed();
    EXPECT_EQ(result.status, VORN::FS_CHECK_CLEAN) << Printed();
    EXPECT_EQ(kernelNames(seven), 10000u);
    // A leaf below an interior node that names itself: its parent chain never
    // reaches the root, the walk stops at 32000 steps and the leaf is
    // reported with the directory's depth. The root drops its last two
    // entries; the first of their blocks becomes that node, over the second.
    const std::string deep = dir / "deep.img";
    ASSERT_TRUE(exttest::CopyFile(clean, deep));
    uint32_t node = 0, leaf = 0;
    // Entry i lies at 32 + 8 * i, with its block number 4 bytes in. For a count of 5 the last two
    // entries are 3 and 4, with blocks at 60 and 68, and the count drops to 3.
    EditDirBlock(deep, big, [&](uint8_t* b, uint32_t) {
        node = ExtGet<uint32_t>(b, 32 + 8 * (count - 2) + 4);
        leaf = ExtGet<uint32_t>(b, 32 + 8 * (count - 1) + 4);
        ExtPut<uint16_t>(b, 34, uint16_t(count - 2));
    });
    const std::vector<uint64_t> blocks = Istat(deep, big).data;
    // Index entries hold block positions within the directory, so `node` has to be turned into a
    // block of the volume through the inode's list.
    ASSERT_LT(node, blocks.size());
    uint64_t lost = 0;
    {
        ImageDevice dev(deep, true);
        Handle h(&dev, E2FS_VOL_WRITABLE);
        ASSERT_EQ(h.rc, 0);
        std::vector<uint8_t> b(4096);
        ASSERT_EQ(io_read(h.v->channel, blocks[node], 1, b.data()), 0);
        // The block is about to be overwritten, so the names in it are counted first; records with
        // inode 0 are unused and do not count. The check on rec_len keeps the walk moving forward.
        for (uint32_t off = 0; off + 8 <= 4096;) {
            const auto* e = reinterpret_cast<const e2fs_dir_entry*>(b.data() + off);
            ASSERT_GE(e->rec_len, 8);
            lost += e->inode != 0;
            off += e->rec_len;
        }
        // Builds an interior index node: an unused directory record with a length of 4096 covers
        // the block, so it looks empty to a plain reader. Behind its 8 bytes stand the limit of
        // 511 and a count of 2. The first entry points to the node itself and the second to the
        // leaf.
        std::fill(b.begin(), b.end(), 0);
        ExtPut<uint16_t>(b.data(), 4, 4096);
        ExtPut<uint16_t>(b.data(), 8, (4096 - 8) / 8);
        ExtPut<uint16_t>(b.data(), 10, 2);
        ExtPut<uint32_t>(b.data(), 12, node);
        ExtPut<uint32_t>(b.data(), 16, hash1);
        ExtPut<uint32_t>(b.data(), 20, leaf);
        ASSERT_EQ(io_write(h.v->channel, blocks[node], 1, b.data()), 0);
        ASSERT_EQ(h.Close(), 0);
    }
    ASSERT_GT(lost, 0u);
    FindRepairAndRecheck(deep, {d + "block #" + std::to_string(leaf) + " has invalid depth (1)\n", invalid});
    EXPECT_EQ(InodeField(deep, big, Ext::EXT_I_FLAGS) & 0x1000, 0x1000u) << "the cleared index is built afresh";
    // The leaf keeps its names even though nothing valid led to it; just those overwritten by the
    // node are lost.
    EXPECT_EQ(kernelNames(deep), 10000u - lost) << "the names of the block made a node are gone";
}

// Block [0] of `path` made to name `block` (a block another owner holds).
std::function<void(const std::string&)> PointAt(const char* path, std::function<uint32_t(const std::string&)> block) {
    // The target is looked up when the damage is applied, in the copy being damaged. It is read
    // before the inode is patched, and both arguments are captured by copy so that the returned
    // function can outlive this call.
    return [=](const std::string& img) {
        const uint32_t target = block(img);
        PatchInode(img, InodeOf(img, path), [&](uint8_t* i) { ExtPut<uint32_t>(i, Ext::EXT_I_BLOCK, target); });
    };
}
std::function<uint32_t(const std::string&)> FirstBlockOf(const char* path) {
    return [=](const std::string& img) { return InodeField(img, InodeOf(img, path), Ext::EXT_I_BLOCK); };
}
// The resize inode's doubly indirect block.
uint32_t ResizeBlock(const std::string& img) { return InodeField(img, 7, Ext::EXT_I_BLOCK + 13 * 4); }

// Our format's bad blocks, its resize inode and a kernel-made attribute
// block, each damaged: a file naming a bad block or the resize inode's block
// is cloned (the bad-block and resize inodes are rescanned but never offered),
// a damaged attribute block is dropped from its file.
TEST_F(ExtCheckDup, FormattedVolumeBadBlocksResizeInodeAndAttributeBlock) {
    if (std::string why = testsupport::KernelMountMissing(); !why.empty()) GTEST_SKIP() << why;
    if (!testsupport::HaveTool("setfattr") || !testsupport::HaveTool("getfattr")) GTEST_SKIP() << "attr tools missing";
    const std::string clean = FormatAndFill(false);
    ASSERT_FALSE(clean.empty());
    const uint32_t f1 = InodeOf(clean, "f1"), f2 = InodeOf(clean, "f2"), f3 = InodeOf(clean, "f3");
    const uint32_t attr = InodeField(clean, f3, Ext::EXT_I_FILE_ACL_LO);
    ASSERT_NE(attr, 0u);
    // The file's own bytes change in the first two cases, so f1 and f2 are listed as changed. The
    // text "File <" would mean that a special inode was offered for cloning, and must not appear.
    // In the last case the overwritten word is the magic number at the start of the attribute
    // block; f3's data are not affected.
    RunDamages(clean, {
        {"a file naming a bad block", PointAt("f1", [](const std::string&) { return uint32_t(kBadAt / 1024); }),
         {"Multiply claimed block(s) in inode " + std::to_string(f1) + ": " + std::to_string(kBadAt / 1024) + "\n",
          "File /f1 (inode #" + std::to_string(f1) + ", mod time ",
          "  has 1 multiply claimed block(s), shared with 1 file(s):\n\t<bad blocks inode> (inode #1, mod time "},
         {"f1"},
         {"Multiply claimed block(s) in inode 1:", "File <"}},
        // Inode 7 is rescanned (its block is listed) but never offered.
        {"a file naming the resize inode's block", PointAt("f2", ResizeBlock),
         {"Multiply claimed block(s) in inode 7: " + std::to_string(ResizeBlock(clean)) + "\n",
          "File /f2 (inode #" + std::to_string(f2) + ", mod time ",
          "  has 1 multiply claimed block(s), shared with 1 file(s):\n\t<group descriptor inode> (inode #7, mod time "},
         {"f2"},
         {"File <"}},
        {"a damaged attribute block",
         [&](const std::string& img) { exttest::PatchLe(img, uint64_t(attr) * 1024, 0x12345678, 4); },
         {"Inode " + std::to_string(f3) + " has a bad extended attribute block " + std::to_string(attr) + ".  "}},
    });
    // After the last repair f3 names no attribute block; the bad blocks stay inode 1's.
    EXPECT_EQ(InodeField(dir / "damaged.img", f3, Ext::EXT_I_FILE_ACL_LO), 0u);
    EXPECT_EQ(Istat(dir / "damaged.img", 1).data, (std::vector<uint64_t>{kBadAt / 1024, kBadAt / 1024 + 1}));
}

// The forensics samples' ext2 volume, each damage on a fresh copy.
TEST_F(ExtCheckDup, ForensicsExt2SampleDamages) {
    const std::string clean = exttest::ExtractExt2Sample(dir);
    if (clean.empty()) GTEST_SKIP() << "the forensics ext2 sample is missing";
    // Adds to the field instead of setting it. For fields that are 0, such as the deletion time or
    // the attribute block, this amounts to setting them; for the size or i_blocks it makes the
    // value wrong by a known amount.
    const auto field = [](const char* path, uint32_t offset, uint32_t add) {
        return [=](const std::string& img) {
            PatchInode(img, InodeOf(img, path),
                       [&](uint8_t* i) { ExtPut<uint32_t>(i, offset, ExtGet<uint32_t>(i, offset) + add); });
        };
    };
    const auto ino = [&](const char* path) { return std::to_string(InodeOf(clean, path)); };
    const std::set<uint64_t> used = exttest::AllocatedBlocks(clean);
    // The attribute block field must name a block that nobody uses, or the case would turn into
    // one of shared blocks. The search goes upwards from 40000 until it meets a block missing from
    // the bitmap.
    uint32_t free = 40000;
    while (used.count(free)) ++free;
    // In the shared block cases the changed file is the one whose pointer was patched; the owner
    // of the block reads as before and is covered by the comparison with the clean sums. The two
    // cases with a file in `gone` destroy the inode itself, so there is nothing to reattach.
    RunDamages(clean, {
        {"dtime", field("pic1/debian.png", 0x14, 1600000000u),
         {"Inode " + ino("pic1/debian.png") + " is in use, but has dtime set.  "}},
        {"i_blocks", field("text1/a-text.pdf", Ext::EXT_I_BLOCKS_LO, 2),
         {"Inode " + ino("text1/a-text.pdf") + ", i_blocks is "}},
        {"flags", field("pic1", Ext::EXT_I_FLAGS, 0x2000),
         {"Inode " + ino("pic1") + " has imagic flag set.  "}},
        {"a directory's size", field("pic1", Ext::EXT_I_SIZE_LO, 1), {"Inode " + ino("pic1") + ", i_size is "}},
        {"an attribute block field naming a free block", field("pic1/empty.jpg", Ext::EXT_I_FILE_ACL_LO, free),
         {"Inode " + ino("pic1/empty.jpg") + " has a bad extended attribute block " + std::to_string(free) + ".  "}},
        {"links count 0", [&](const std::string& img) {
             // The deletion time remains 0, which is why the inode is reported as deleted with a
             // zero dtime before its directory entry is dropped.
             PatchInode(img, InodeOf(img, "pic1/debian_logo.jpg"),
                        [](uint8_t* i) { ExtPut<uint16_t>(i, Ext::EXT_I_LINKS_COUNT, 0); });
         },
         {"Deleted inode " + ino("pic1/debian_logo.jpg") + " has zero dtime.  ",
          "Entry 'debian_logo.jpg' in /pic1 (" + ino("pic1") + ") has deleted/unused inode " +
              ino("pic1/debian_logo.jpg")},
         {}, {}, "pic1/debian_logo.jpg"},
        {"a cleared inode record", [&](const std::string& img) {
             // Clears the 128 bytes of the basic inode record, links count and mode included, so
             // the directory entry points to an inode that is not in use.
             PatchInode(img, InodeOf(img, "text1/a-text-pass-A5d.pdf"), [](uint8_t* i) { std::memset(i, 0, 128); });
         },
         {"Entry 'a-text-pass-A5d.pdf' in /text1 (" + ino("text1") + ") has deleted/unused inode " +
          ino("text1/a-text-pass-A5d.pdf")},
         {}, {}, "text1/a-text-pass-A5d.pdf"},
        {"two files on one block", PointAt("pic1/debian.ppm", FirstBlockOf("pic1/debian.png")),
         {"File /pic1/debian.png (inode #" + ino("pic1/debian.png") + ", mod time ",
          "shared with 1 file(s):\n\t/pic1/debian.ppm (inode #" + ino("pic1/debian.ppm")},
         {"pic1/debian.ppm"}},
        {"a file on the resize inode's block", PointAt("text1/a-text.odt", ResizeBlock),
         {"File /text1/a-text.odt (inode #" + ino("text1/a-text.odt") + ", mod time ",
          "shared with 1 file(s):\n\t<group descriptor inode> (inode #7, mod time "},
         {"text1/a-text.odt"},
         {"File <"}},
    });
}

// Deleting a file (no block left to clone into) whose attribute block
// another file still names: the block's count falls to one and it stays in
// use for the other file, which still reads its attribute.
TEST_F(ExtCheckDup, DeletedFileLeavesItsSharedAttributeBlockToTheOther) {
    if (std::string why = testsupport::KernelMountMissing(); !why.empty()) GTEST_SKIP() << why;
    if (!testsupport::HaveTool("setfattr") || !testsupport::HaveTool("getfattr")) GTEST_SKIP() << "attr tools missing";
    const std::string img = FormatAndFill(true);
    ASSERT_FALSE(img.empty());
    const uint32_t f1 = InodeOf(img, "f1"), f2 = InodeOf(img, "f2"), f3 = InodeOf(img, "f3");
    // f1 has to be offered first for it to be the file that is deleted when no block is left.
    ASSERT_LT(f1, f2);
    const uint32_t attr = InodeField(img, f1, Ext::EXT_I_FILE_ACL_LO);
    ASSERT_NE(attr, 0u);
    ASSERT_EQ(InodeField(img, f3, Ext::EXT_I_FILE_ACL_LO), attr) << "the kernel shares one attribute block";
    // The attribute block's header has its magic number at byte 0 and its reference count at byte
    // 4; two files use it at this point.
    ASSERT_EQ(exttest::ReadLe(img, uint64_t(attr) * 1024 + 4, 4), 2u);
    // f1 is given f2's first block while keeping its attribute block, so deleting it touches one
    // block shared as data and another shared as attributes.
    PointAt("f1", FirstBlockOf("f2"))(img);
    const std::string f2Before = Icat(img, f2), f3Before = Icat(img, f3), listing = Fls(img);
    {
        reset_latch_groups();
        ImageDevice dev(img, true);
        Handle h(&dev, E2FS_VOL_WRITABLE);
        ASSERT_EQ(h.rc, 0);
        CheckContext* ctx = nullptr;
        ASSERT_EQ(create_check_context(&ctx), 0);
        ctx->options = CHK_OPT_YES;
        ctx->sink = &sink;
        ctx->volume = h.v;
        ctx->progress = FillVolume;
        h.v->context = ctx;
        sink.lines.clear();
        check_step1(ctx);
        EXPECT_TRUE(Has("Couldn't clone file: ")) << Printed();
        EXPECT_EQ(e2fs_test_bit(h.v->inode_map, f1), 0) << "deleted";
        // With one user remaining, the attribute block must keep its bit both in the checker's map
        // and in the volume's.
        EXPECT_EQ(e2fs_test_bit(ctx->usedBlocks, attr), 1);
        EXPECT_EQ(e2fs_test_bit(h.v->block_map, attr), 1) << "still in use for f3";
        free_check_context(ctx);
        ASSERT_EQ(h.Close(), 0);
    }
    // Deleting f1 has to lower the stored count as well. A count left at 2 would disagree with f3
    // being the single user.
    EXPECT_EQ(exttest::ReadLe(img, uint64_t(attr) * 1024 + 4, 4), 1u);
    ASSERT_EQ(Check(img, true), api::OK) << Printed();
    EXPECT_TRUE(Has("Entry 'f1' in / (2) has deleted/unused inode " + std::to_string(f1))) << Printed();
    ASSERT_EQ(Check(img, false), api::OK) << Printed();
    EXPECT_EQ(result.status, VORN::FS_CHECK_CLEAN) << Printed();
    EXPECT_EQ(Fls(img), Without(listing, "f1"));
    EXPECT_EQ(Icat(img, f2), f2Before);
    EXPECT_EQ(Icat(img, f3), f3Before);
    EXPECT_TRUE(exttest::AllocatedBlocks(img).count(attr));
    EXPECT_EQ(InodeField(img, f3, Ext::EXT_I_FILE_ACL_LO), attr);
    const uint64_t from = testsupport::KernelLogLines();
    testsupport::KernelMount mount(img, dir / "mnt", "ro,user_xattr");
    ASSERT_TRUE(mount.Ok());
    std::string value, sums;
    EXPECT_EQ(RunCommand("getfattr --only-values -n user.note " + Quote(dir / "mnt/f3"), &value), 0);
    EXPECT_EQ(value, "shared-value-of-some-length");
    EXPECT_EQ(RunCommand("cd " + Quote(dir / "mnt") + " && md5sum f2 f3 && ls", &sums), 0);
    // The output of md5sum for f2 and f3 is followed by the listing, in which f1 is missing and
    // lost+found has remained.
    EXPECT_EQ(sums, Md5(dir, f2Before) + "  f2\n" + Md5(dir, f3Before) + "  f3\nf2\nf3\nlost+found\n");
    mount.Unmount();
    const auto errors = testsupport::KernelErrors(mount.Name(), from);
    EXPECT_TRUE(errors.empty()) << errors.front();
}

} // namespace
