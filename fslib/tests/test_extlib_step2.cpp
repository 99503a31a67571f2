// The ext checker after step 1: blocks claimed by two inodes (attributed,
// cloned, or the file deleted when no block is left) and step 2's checks of
// directory blocks and hashed indexes. Damaged copies of genext2fs and
// kernel-filled volumes are found check-only, repaired, checked again, and
// cross-checked with the kernel's loop mount, fls and icat.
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
    return MakeImage(dir, name, 4096, 1024, 128,
                     "echo second-file-content > b.txt && head -c 3000 /dev/urandom > c.bin && mkdir empty");
}

std::string Md5(const testsupport::TempDir& dir, const std::string& data) {
    const std::string path = dir / "md5.in";
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return "<no file>";
    std::fwrite(data.data(), 1, data.size(), f);
    std::fclose(f);
    std::string out;
    RunCommand("md5sum < " + Quote(path), &out);
    return out.substr(0, 32);
}

// The text with the first `from` replaced by `to` (unchanged when absent).
std::string Replaced(std::string text, const std::string& from, const std::string& to) {
    const size_t at = text.find(from);
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
}

std::string SortedLines(const std::string& text) {
    std::istringstream in(text);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    std::sort(lines.begin(), lines.end());
    std::string out;
    for (const std::string& l : lines) out += l + "\n";
    return out;
}

using ExtCheckDup = ExtRepairCheck;

// Two files sharing a block: the first is given its own copy, the second
// then holds the last claim; each reads what it read before.
TEST_F(ExtCheckDup, SharedBlockIsClonedAndBothFilesKeepTheirBytes) {
    const std::string clean = MakeVolume(dir, "clean.img");
    if (clean.empty()) GTEST_SKIP() << "genext2fs is missing";
    const uint32_t b = InodeOf(clean, "b.txt"), c = InodeOf(clean, "c.bin");
    ASSERT_LT(b, c);
    const uint32_t shared = InodeField(clean, b, Ext::EXT_I_BLOCK);
    const std::string img = dir / "dup.img";
    ASSERT_TRUE(exttest::CopyFile(clean, img));
    PatchInode(img, c, [&](uint8_t* i) { ExtPut<uint32_t>(i, Ext::EXT_I_BLOCK, shared); });
    const std::string bBefore = Icat(img, b), cBefore = Icat(img, c), listing = Fls(img);
    ASSERT_EQ(cBefore.substr(0, 20), "second-file-content\n");
    const std::string blocks = " " + std::to_string(shared) + "\n";
    FindRepairAndRecheck(img, {"Running additional steps to resolve blocks claimed by more than one inode...\n"
                               "Step 1.2: Rescanning for multiply-claimed blocks\n",
                               "Multiply claimed block(s) in inode " + std::to_string(b) + ":" + blocks,
                               "Multiply claimed block(s) in inode " + std::to_string(c) + ":" + blocks,
                               "Step 1.3: Scanning directories for inodes with multiply-claimed blocks\n",
                               "(There are 2 inodes containing multiply claimed blocks.)\n\n",
                               "File /b.txt (inode #" + std::to_string(b) + ", mod time ",
                               "  has 1 multiply claimed block(s), shared with 1 file(s):\n\t/c.bin (inode #" +
                                   std::to_string(c)});
    EXPECT_TRUE(Contains(repairText, "Multiply claimed blocks already reassigned or cloned.\n\n")) << repairText;
    const uint32_t copy = InodeField(img, b, Ext::EXT_I_BLOCK);
    EXPECT_NE(copy, shared) << "the first file got the copy";
    EXPECT_EQ(InodeField(img, c, Ext::EXT_I_BLOCK), shared);
    EXPECT_EQ(Icat(img, b), bBefore);
    EXPECT_EQ(Icat(img, c), cBefore);
    EXPECT_EQ(Fls(img), listing);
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
        table = group_desc(h.v, 0)->bg_inode_table;
    }
    const std::string img = dir / "meta.img";
    ASSERT_TRUE(exttest::CopyFile(clean, img));
    PatchInode(img, a, [&](uint8_t* i) { ExtPut<uint32_t>(i, Ext::EXT_I_BLOCK, table + 1); });
    FindRepairAndRecheck(img, {"  has 1 multiply claimed block(s), shared with 1 file(s):\n\t<filesystem metadata>\n",
                               "(There are 1 inodes containing multiply claimed blocks.)\n\n"});
    EXPECT_FALSE(Contains(repairText, "already reassigned")) << repairText;
    const uint32_t copy = InodeField(img, a, Ext::EXT_I_BLOCK);
    EXPECT_TRUE(copy < table || copy > table + 20) << copy;
    const std::set<uint64_t> used = exttest::AllocatedBlocks(img);
    EXPECT_TRUE(used.count(copy) && used.count(table + 1)) << "the copy and the table block stay in use";
    if (std::string why = testsupport::KernelMountMissing(); !why.empty()) GTEST_SKIP() << why;
    EXPECT_TRUE(Contains(KernelView(img, dir / "mnt"), "./a.txt"));
}

// With no free block a clone fails and the file is deleted: the block it
// shared stays in use for the other file, whose bytes are intact; the
// entry left naming the deleted inode goes in step 2.
int FillVolume(CheckContext* ctx, int step, uint64_t current, uint64_t maximum) {
    if (step == 1 && current == maximum && current) {
        e2fs_volume* v = ctx->volume;
        for (uint32_t blk = sb_first_data_block(v); blk < sb_blocks_count(v); ++blk)
            if (e2fs_test_bit(ctx->usedBlocks, blk) <= 0) e2fs_mark_bit(ctx->usedBlocks, blk);
    }
    return 0;
}

TEST_F(ExtCheckDup, NoFreeBlockDeletesTheFileAndKeepsTheSharedBlock) {
    const std::string clean = MakeVolume(dir, "clean.img");
    if (clean.empty()) GTEST_SKIP() << "genext2fs is missing";
    const uint32_t b = InodeOf(clean, "b.txt"), c = InodeOf(clean, "c.bin");
    const uint32_t shared = InodeField(clean, b, Ext::EXT_I_BLOCK);
    const std::string img = dir / "full.img";
    ASSERT_TRUE(exttest::CopyFile(clean, img));
    PatchInode(img, c, [&](uint8_t* i) { ExtPut<uint32_t>(i, Ext::EXT_I_BLOCK, shared); });
    const std::string cBefore = Icat(img, c), listing = Fls(img);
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
        const std::string text = Printed();
        EXPECT_TRUE(Contains(text, "Couldn't clone file: ")) << text;
        EXPECT_EQ(ExtGet<uint16_t>(h.v->icache->handler(b)->inode, Ext::EXT_I_LINKS_COUNT), 0) << "deleted";
        (void)h.v->icache->release(b);
        EXPECT_TRUE(Contains(text, "Multiply claimed blocks already reassigned or cloned.")) << text;
        EXPECT_EQ(ctx->sharedBlocks ? e2fs_test_bit(ctx->sharedBlocks, shared) : 0, 0) << "no claim conflict left";
        EXPECT_EQ(e2fs_test_bit(ctx->usedBlocks, shared), 1);
        EXPECT_EQ(e2fs_test_bit(h.v->block_map, shared), 1) << "still in use for the other file";
        EXPECT_EQ(e2fs_test_bit(h.v->inode_map, b), 0);
        free_check_context(ctx);
        ASSERT_EQ(h.Close(), 0);
    }
    EXPECT_TRUE(exttest::AllocatedBlocks(img).count(shared));
    EXPECT_EQ(Icat(img, c), cBefore);
    // The whole check clears the entry of the deleted file; a second one finds nothing.
    ASSERT_EQ(Check(img, true), api::OK) << Printed();
    EXPECT_TRUE(Has("Entry 'b.txt' in / (2) has deleted/unused inode " + std::to_string(b))) << Printed();
    ASSERT_EQ(Check(img, false), api::OK) << Printed();
    EXPECT_EQ(result.status, VORN::FS_CHECK_CLEAN) << Printed();
    EXPECT_EQ(Fls(img), Without(listing, "b.txt"));
    EXPECT_EQ(Icat(img, c), cBefore);
    EXPECT_TRUE(exttest::AllocatedBlocks(img).count(shared));
    if (std::string why = testsupport::KernelMountMissing(); !why.empty()) GTEST_SKIP() << why;
    const std::string sums = KernelView(img, dir / "mnt");
    EXPECT_FALSE(Contains(sums, "./b.txt")) << sums;
    EXPECT_TRUE(Contains(sums, Md5(dir, cBefore) + "  ./c.bin")) << sums;
}

// A directory sharing its block with a file is cloned first (lower inode);
// step 2 then reads the copy through the updated directory block list.
TEST_F(ExtCheckDup, ClonedDirectoryBlockIsListedForStep2) {
    const std::string clean = MakeVolume(dir, "clean.img");
    if (clean.empty()) GTEST_SKIP() << "genext2fs is missing";
    const uint32_t empty = InodeOf(clean, "empty"), a = InodeOf(clean, "a.txt");
    ASSERT_LT(empty, a);
    const uint32_t shared = InodeField(clean, empty, Ext::EXT_I_BLOCK);
    const std::string img = dir / "dirdup.img";
    ASSERT_TRUE(exttest::CopyFile(clean, img));
    PatchInode(img, a, [&](uint8_t* i) { ExtPut<uint32_t>(i, Ext::EXT_I_BLOCK, shared); });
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
        const uint32_t copy = ExtGet<uint32_t>(h.v->icache->handler(empty)->inode, Ext::EXT_I_BLOCK);
        (void)h.v->icache->release(empty);
        EXPECT_NE(copy, shared) << "the directory got the copy";
        const auto* list = static_cast<e2fs_dir_block_list*>(h.v->dir_block_list);
        ASSERT_NE(list, nullptr);
        int listed = 0;
        for (uint32_t i = 0; i < list->count; ++i) {
            if (list->entries[i].inode != empty) continue;
            EXPECT_EQ(list->entries[i].block, copy);
            ++listed;
        }
        EXPECT_EQ(listed, 1);
        free_check_context(ctx);
        ASSERT_EQ(h.Close(), 0);
    }
    FindRepairAndRecheck(img, {});
    EXPECT_EQ(Icat(img, a), aBefore) << "the file keeps the directory's old block and bytes";
    EXPECT_EQ(Fls(img), listing);
    if (std::string why = testsupport::KernelMountMissing(); !why.empty()) GTEST_SKIP() << why;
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
    if (testsupport::HostSize(exttest::Ext3Fixture()) != ~0ull) {
        images.push_back(dir / "dftt.dd");
        ASSERT_TRUE(exttest::CopyFile(exttest::Ext3Fixture(), images.back()));
    }
    const std::string sample = "/usr/share/forensics-samples/fs.ext2.xz";
    if (testsupport::HostSize(sample) != ~0ull && testsupport::HaveTool("xz")) {
        images.push_back(dir / "ext2.img");
        ASSERT_EQ(RunCommand("xz -dc " + Quote(sample) + " | dd of=" + Quote(images.back()) +
                             " bs=512 skip=2048 status=none"),
                  0);
    }
    if (images.empty()) GTEST_SKIP() << "neither the dftt fixture nor the forensics ext2 sample is here";
    for (const std::string& image : images) {
        SCOPED_TRACE(image);
        (void)Check(image, false);
        const std::string text = Printed();
        const std::string heading = "Step 2: Checking directory structure\n";
        const size_t at = text.find(heading);
        ASSERT_NE(at, std::string::npos) << text;
        // The later steps print their headings and nothing else.
        std::istringstream rest(text.substr(at + heading.size()));
        std::string line, findings;
        while (std::getline(rest, line))
            if (line.rfind("Step ", 0) != 0) findings += line + "\n";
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
    const uint32_t attr = InodeField(clean, a, Ext::EXT_I_FILE_ACL_LO);
    ASSERT_NE(attr, 0u);
    ASSERT_EQ(InodeField(clean, b, Ext::EXT_I_FILE_ACL_LO), attr) << "the kernel shares one attribute block";
    ASSERT_LT(a, c);
    ASSERT_LT(b, c);
    const std::string img = dir / "ea.img";
    ASSERT_TRUE(exttest::CopyFile(clean, img));
    PatchInode(img, c, [&](uint8_t* i) { ExtPut<uint32_t>(i, Ext::EXT_I_BLOCK, attr); });
    const std::string cBefore = Icat(img, c);
    FindRepairAndRecheck(img, {"shared with 2 file(s):\n"});
    const uint32_t copy = InodeField(img, std::min(a, b), Ext::EXT_I_FILE_ACL_LO);
    EXPECT_NE(copy, attr);
    EXPECT_EQ(InodeField(img, std::max(a, b), Ext::EXT_I_FILE_ACL_LO), copy) << "both users moved to the copy";
    EXPECT_EQ(InodeField(img, c, Ext::EXT_I_BLOCK), attr);
    EXPECT_EQ(Icat(img, c), cBefore);
    const uint64_t from = testsupport::KernelLogLines();
    testsupport::KernelMount mount(img, dir / "mnt", "ro,user_xattr");
    ASSERT_TRUE(mount.Ok());
    for (const char* f : {"b.txt", "c.bin"}) {
        std::string value;
        EXPECT_EQ(RunCommand("getfattr --only-values -n user.note " + Quote(dir / "mnt/" + f), &value), 0) << f;
        EXPECT_EQ(value, "shared-value-of-some-length") << f;
    }
    mount.Unmount();
    const auto errors = testsupport::KernelErrors(mount.Name(), from);
    EXPECT_TRUE(errors.empty()) << errors.front();
}

// One damage of a directory block: what the check-only run reports, and
// what is listed after the repair (the original, or without one name).
struct DirDamage {
    const char* name;
    const char* dir; // path of the directory whose first block is edited
    std::function<void(uint8_t*, uint32_t)> edit;
    std::vector<std::string> findings;
    const char* gone = nullptr; // a name the repair removes
    std::vector<std::string> later = {};
};

TEST_F(ExtCheckDup, DamagedDirectoryBlocksAreRepaired) {
    const std::string clean = MakeVolume(dir, "clean.img");
    if (clean.empty()) GTEST_SKIP() << "genext2fs is missing";
    const std::string listing = Fls(clean);
    const bool kernel = testsupport::KernelMountMissing().empty();
    const std::string cleanSums = kernel ? KernelView(clean, dir / "mnt0") : std::string();
    const std::string sub = std::to_string(InodeOf(clean, "sub")), empty = std::to_string(InodeOf(clean, "empty"));
    const auto entry = [](const char* name, const std::function<void(e2fs_dir_entry*)>& change) {
        return [=](uint8_t* block, uint32_t bs) {
            e2fs_dir_entry* e = FindEntry(block, bs, name);
            ASSERT_NE(e, nullptr) << name;
            change(e);
        };
    };
    const DirDamage cases[] = {
        {"'..' as the first entry", "sub",
         [](uint8_t* block, uint32_t) {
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
             std::memmove(block + 32, block + 24, bs - 32);
             auto* hole = reinterpret_cast<e2fs_dir_entry*>(block + 24);
             hole->inode = 0;
             hole->rec_len = 8;
             hole->name_len = 0;
             hole->file_type = 0;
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
        EXPECT_EQ(SortedLines(Fls(img)),
                  SortedLines(c.gone ? Replaced(listing, std::string("\t") + c.gone + "\n", "\t" + found + "\n") : listing));
        if (!kernel) continue;
        const std::string sums = KernelView(img, dir / "mnt");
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
    EditDirBlock(img, 2, [](uint8_t* block, uint32_t bs) {
        e2fs_dir_entry* e = FindEntry(block, bs, "b.txt");
        ASSERT_NE(e, nullptr);
        e->name[0] = 'a';
        e = FindEntry(block, bs, "c.bin");
        ASSERT_NE(e, nullptr);
        std::memcpy(e->name, "a.txt", 5);
    });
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
    PatchInode(img, InodeOf(img, "c.bin"), [](uint8_t* i) { ExtPut<uint32_t>(i, Ext::EXT_I_SIZE_LO, 0xC0000000u); });
    FindRepairAndRecheck(img, {"Filesystem contains large files, but lacks LARGE_FILE flag in superblock.\n",
                               "Filesystem has feature flag(s) set, but is a revision 0 filesystem.  "});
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
    ASSERT_EQ(RunCommand("genext2fs -B 4096 -b 4096 -N 10100 " + Quote(clean)), 0);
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
    ASSERT_TRUE(InodeField(clean, big, Ext::EXT_I_FLAGS) & 0x1000) << "the kernel made an index";
    ASSERT_EQ(Check(clean, false), api::OK) << Printed();
    EXPECT_EQ(result.status, VORN::FS_CHECK_CLEAN) << Printed();
    uint32_t limit = 0, count = 0, hash1 = 0;
    EditDirBlock(clean, big, [&](uint8_t* block, uint32_t) {
        EXPECT_EQ(block[29], 8) << "root information length";
        limit = ExtGet<uint16_t>(block, 32);
        count = ExtGet<uint16_t>(block, 34);
        hash1 = ExtGet<uint32_t>(block, 40);
    });
    ASSERT_EQ(limit, (4096u - 32) / 8);
    ASSERT_GE(count, 3u);
    const std::string d = "Problem in htree directory inode " + std::to_string(big) + ": ";
    const std::string invalid = "Invalid htree directory inode " + std::to_string(big) + " (/big).  ";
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
        EXPECT_EQ(names, "10000\n");
        mount.Unmount();
        const auto errors = testsupport::KernelErrors(mount.Name(), from);
        EXPECT_TRUE(errors.empty()) << errors.front();
        std::string fls;
        EXPECT_EQ(RunCommand("fls -p " + Quote(img) + " " + std::to_string(big) + " | grep -c name-number-", &fls), 0);
        EXPECT_EQ(fls, "10000\n");
    }
    // A restart asked for by the block checks skips the index verification.
    const std::string img = dir / "restart.img";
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
        if (restart) ctx->runFlags |= CHK_RUN_RESTART_AFTER_2;
        check_step2(ctx);
        EXPECT_EQ(Has("has bad max hash"), !restart) << Printed();
        EXPECT_EQ((ctx->runFlags & CHK_RUN_RESTART) != 0, restart);
        free_check_context(ctx);
    }
}

} // namespace
