// The ext library's allocation, extent trees, block walks and mapping, file
// I/O and truncation, against genext2fs and kernel-filled images, icat,
// istat, blkls and the kernel.
#include <algorithm>
#include <map>
#include <set>
#include "capture_log.h"
#include "extlib_test_util.h"
#include "filedigest.h"

namespace {

using namespace extlib;
using namespace VORN::ExtFS2;
using exttest::ImageDevice;

constexpr uint32_t kRW = E2FS_VOL_WRITABLE;

// A writable copy of a 1 KiB genext2fs image with three groups (6672 blocks,
// 88 inodes each), the extents feature on, and its handle.
class ExtLibRw : public ::testing::Test {
protected:
    // Requests pass from the handle through logged, which records them in ops, to dev, which owns
    // the image file. The bitmaps are read here because the tests look at and change their bits
    // directly.
    void SetUp() override {
        // The file f13 is 13 blocks of 1 KiB, one more than the 12 direct pointers reach, so it
        // has exactly one indirect block.
        img = MakeImage(dir, "rw.img", 20000, 1024, 256,
                        "head -c 13312 /dev/urandom > f13 && head -c 100 /dev/urandom > b100");
        if (img.empty()) GTEST_SKIP() << "genext2fs is missing";
        // The bit is set on the image before the handle opens it. The files that genext2fs made
        // stay block-mapped, so both kinds of mapping can be tested on one volume.
        exttest::SetSuperBits(img, EXT_SB_FEATURE_INCOMPAT, EXT_INCOMPAT_EXTENTS);
        dev = std::make_unique<ImageDevice>(img, true);
        logged = std::make_unique<testsupport::ImageDevice>(dev.get());
        h = std::make_unique<Handle>(logged.get(), kRW);
        ASSERT_EQ(h->rc, 0);
        v = h->v;
        ASSERT_EQ(e2fs_read_bitmaps(v), 0);
        inodes = exttest::ListInodes(img, false);
    }
    // A new regular inode (links 1) whose entry stays referenced.
    uint32_t NewInode() {
        uint32_t ino = 0;
        EXPECT_EQ(e2fs_new_inode(v, 0, 0, nullptr, &ino), 0);
        // The search hands out a number, and this call books it in the bitmap and the counts, so
        // that the next search passes over it.
        ext2fs_inode_alloc_stats2(v, ino, +1, false);
        e2fs_icache_entry* e = v->icache->create(ino);
        // 0x81A4 is octal 100644: a regular file with mode 644.
        ExtPut<uint16_t>(e->inode, EXT_I_MODE, 0x81A4);
        ExtPut<uint16_t>(e->inode, EXT_I_LINKS_COUNT, 1);
        return ino;
    }
    // Walks the whole tree from the top and keeps the leaf entries; index entries come by on the
    // same walk and are dropped. The walk moves the handle's own cursor, so a test that needs a
    // certain extent seeks again afterwards.
    std::vector<e2fs_extent> Leaves(e2fs_extent_handle* eh) {
        std::vector<e2fs_extent> out;
        e2fs_extent e;
        for (e2fs_code rc = e2fs_extent_move(eh, EXT2_EXTENT_TOP, &e); !rc; rc = e2fs_extent_move(eh, EXT2_EXTENT_FORWARD, &e))
            if (e.e_flags & E2FS_EXTENT_FLAGS_LEAF) out.push_back(e);
        return out;
    }
    // Looks from block 8000, in the second group, and returns the start of the run without booking
    // it. A test that wants the blocks counted as used has to do that itself, as the truncation
    // test does.
    uint32_t FreeRun(uint32_t length) {
        uint32_t at = 0;
        EXPECT_EQ(e2fs_get_free_blocks(v, 8000, 0, length, nullptr, &at), 0);
        return at;
    }
    // Members are destroyed in reverse order, and this order relies on it: the handle goes first
    // while both devices still exist, and the temporary directory with the image goes last.
    testsupport::TempDir dir;
    std::string img;
    std::unique_ptr<ImageDevice> dev;
    std::unique_ptr<testsupport::ImageDevice> logged;
    std::unique_ptr<Handle> h;
    e2fs_volume* v = nullptr;
    std::map<std::string, uint64_t> inodes;
};

TEST_F(ExtLibRw, BlockSearchesWrapAndInodeSearchesStartAtTheParentsGroup) {
    uint32_t b = 0;
    ASSERT_EQ(e2fs_new_block(v, 0, nullptr, &b), 0);
    // The count starts at 1 because on 1 KiB blocks the volume's first data block is 1 and block 0
    // belongs to no group.
    uint32_t lowest = 1;
    while (e2fs_test_bit(v->block_map, lowest)) ++lowest;
    EXPECT_EQ(b, lowest) << "goal 0 on 1 KiB blocks starts at block 1";
    // The last group full: the search wraps to the first data block.
    const uint32_t g2 = e2fs_group_first_block(v, 2);
    e2fs_bitmap* copy = nullptr;
    ASSERT_EQ(e2fs_copy_bitmap(v->block_map, &copy), 0);
    // Group 2 starts at 1 + 2 * 6672 = 13345, so this fills 13345 to 19999. It is done in a copy
    // passed to the search, which leaves the handle's own map alone.
    e2fs_mark_bit_range(copy, g2, 20000 - g2);
    ASSERT_EQ(e2fs_new_block(v, g2 + 10, copy, &b), 0);
    EXPECT_EQ(b, lowest);
    e2fs_mark_bit_range(copy, 1, 19999);
    EXPECT_EQ(e2fs_new_block(v, g2 + 10, copy, &b), E2FS_BLOCK_ALLOC_FAIL);
    e2fs_free_bitmap(copy);

    uint32_t ino = 0;
    ASSERT_EQ(e2fs_new_inode(v, 2, 0, nullptr, &ino), 0);
    EXPECT_GE(ino, 11u) << "never below the first ordinary inode";
    // The second argument is the parent's inode. Inode 181 lies in group 2, since (181 - 1) / 88 =
    // 2, and that group holds inodes 177 to 264.
    ASSERT_EQ(e2fs_new_inode(v, 2 * 88 + 5, 0, nullptr, &ino), 0);
    EXPECT_GE(ino, 2u * 88 + 1);
    EXPECT_LE(ino, 3u * 88);
    e2fs_bitmap* inodesFull = nullptr;
    ASSERT_EQ(e2fs_copy_bitmap(v->inode_map, &inodesFull), 0);
    // Three groups of 88 make 264 inodes, so nothing is left to find.
    e2fs_mark_bit_range(inodesFull, 1, 264);
    EXPECT_EQ(e2fs_new_inode(v, 0, 0, inodesFull, &ino), E2FS_INODE_ALLOC_FAIL);
    e2fs_free_bitmap(inodesFull);

    // Accounting: a run across a group boundary, one hook call, and out-of-range numbers.
    static std::vector<std::pair<uint64_t, int64_t>> calls;
    // The vector is static so that the lambda, which captures nothing, can reach it. It outlives
    // the fixture and is therefore emptied first.
    calls.clear();
    e2fs_set_alloc_stats_hook(v, [](e2fs_volume*, uint64_t block, int64_t count) { calls.push_back({block, count}); },
                              nullptr);
    const uint16_t free0 = group_desc(v, 0)->bg_free_blocks_count, free1 = group_desc(v, 1)->bg_free_blocks_count;
    const uint32_t total = sb_get<uint32_t>(v, EXT_SB_FREE_BLOCKS_LO);
    // Group 1 starts at block 6673, so blocks 6670 to 6672 count against group 0 and 6673 and 6674
    // against group 1.
    e2fs_block_run_alloc_stats(v, 6670, 5);
    EXPECT_EQ(group_desc(v, 0)->bg_free_blocks_count, free0 - 3);
    EXPECT_EQ(group_desc(v, 1)->bg_free_blocks_count, free1 - 2);
    EXPECT_EQ(sb_get<uint32_t>(v, EXT_SB_FREE_BLOCKS_LO), total - 5);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0], std::make_pair(uint64_t(6670), int64_t(5)));
    e2fs_block_run_alloc_stats(v, 6670, -5);
    EXPECT_EQ(sb_get<uint32_t>(v, EXT_SB_FREE_BLOCKS_LO), total);
    // Valid numbers end at 19999. Block 20000 is one past the volume, and booking it must not move
    // the free count.
    ext2fs_block_alloc_stats(v, 20000, +1);
    EXPECT_EQ(sb_get<uint32_t>(v, EXT_SB_FREE_BLOCKS_LO), total) << "block s_blocks_count is not accounted";
    // A zeroed block through the caller's buffer.
    std::vector<uint8_t> buf(1024, 0xEE);
    // The buffer is filled with 0xEE beforehand, so a zero in its middle shows that the call
    // cleared it. The allocation also marks the block in the map, unlike the plain searches above.
    ASSERT_EQ(e2fs_alloc_block(v, 0, buf.data(), &b), 0);
    EXPECT_EQ(buf[500], 0);
    EXPECT_EQ(e2fs_test_bit(v->block_map, b), 1);
    EXPECT_EQ(calls.size(), 3u);
}

// Marks the last group as uninitialised, reloads the bitmaps and allocates an inode there, which
// must turn the group into an ordinary one with a correct bitmap, cleared flags and a matching
// checksum.
TEST_F(ExtLibRw, UninitGroupsExpandToTheirMetadataAndUnusedInodesShrink) {
    sb_put<uint32_t>(v, EXT_SB_FEATURE_RO_COMPAT, sb_ro_compat(v) | EXT_RO_COMPAT_GDT_CSUM);
    e2fs_group_desc* gd = group_desc(v, 2);
    gd->bg_flags |= EXT_BG_BLOCK_UNINIT | EXT_BG_INODE_UNINIT;
    // The checksum covers the descriptor's flags, so it is brought up to date after they change
    // and before the bitmaps are read again.
    e2fs_update_group_checksum(v, 2);
    e2fs_free_bitmap(v->block_map);
    e2fs_free_bitmap(v->inode_map);
    // The maps have just been freed, so both pointers are cleared before the reload, which has to
    // build the maps from the changed descriptor.
    v->block_map = v->inode_map = nullptr;
    ASSERT_EQ(e2fs_read_bitmaps(v), 0);
    uint32_t ino = 0;
    // The parent number 177 selects group 2, and 177 is also that group's first inode. Getting
    // exactly this number shows that no old bit in the group survived.
    ASSERT_EQ(e2fs_new_inode(v, 2 * 88 + 1, 0, nullptr, &ino), 0);
    EXPECT_EQ(ino, 2u * 88 + 1) << "the group's inodes were cleared";
    EXPECT_EQ(gd->bg_flags & 3, 0);
    EXPECT_TRUE(e2fs_group_desc_checksum_ok(v, 2));
    // Superblock copy, descriptors, two bitmaps and 11 inode-table blocks; the rest clear.
    const uint32_t start = e2fs_group_first_block(v, 2);
    // The metadata takes 1 + 1 + 2 + 11 = 15 blocks. The inode table accounts for 11 of them, as
    // 88 inodes of 128 bytes are 11264 bytes.
    for (uint32_t b = start; b < 20000; ++b) EXPECT_EQ(e2fs_test_bit(v->block_map, b), b < start + 15 ? 1 : 0) << b;

    gd = group_desc(v, 1);
    gd->bg_itable_unused = 80; // inodes 89..96 in use
    ext2fs_inode_alloc_stats2(v, 99, +1, false);
    // Inode 99 is the 11th of group 1, so 88 - 11 = 77 inodes behind it remain unused, the same as
    // 176 - 99. Had the old value 80 stayed, the table part in use would end at inode 96 and leave
    // 99 out.
    EXPECT_EQ(gd->bg_itable_unused, 2 * 88 - 99);
    EXPECT_TRUE(e2fs_group_desc_checksum_ok(v, 1));
}

// Runs one tree through merging, splitting by unmapping, joining and the length limits, all within
// the root in the inode. The steps build on each other, as the tree one step leaves is the next
// one's input.
TEST_F(ExtLibRw, ExtentTreesMergeSplitAndPushTheRootDown) {
    const uint32_t ino = NewInode();
    e2fs_extent_handle* eh = nullptr;
    ASSERT_EQ(e2fs_extent_open(v, ino, &eh), 0);
    e2fs_icache_entry* e = v->icache->find(ino);
    // Opening an extent handle on a fresh inode sets the extents flag and lays out an empty root.
    EXPECT_TRUE(ExtGet<uint32_t>(e->inode, EXT_I_FLAGS) & EXT_EXTENTS_FL);
    // The inode's 60 bytes for block pointers hold a 12-byte header and four 12-byte entries.
    EXPECT_EQ(eh->path[0].max_entries, 4);
    // Logical blocks 0 to 2 go to 100 to 102. Both sides are consecutive, so the second and third
    // calls lengthen the first extent instead of adding entries.
    for (uint64_t i = 0; i < 3; ++i) ASSERT_EQ(e2fs_extent_map_block(eh, i, 100 + i, 0), 0);
    std::vector<e2fs_extent> l = Leaves(eh);
    ASSERT_EQ(l.size(), 1u);
    EXPECT_EQ(l[0].e_len, 3u);
    // Unmapping the middle block leaves two 1-block extents.
    ASSERT_EQ(e2fs_extent_map_block(eh, 1, 0, 0), 0);
    l = Leaves(eh);
    ASSERT_EQ(l.size(), 2u);
    EXPECT_EQ(l[0].e_len + l[1].e_len, 2u);
    ASSERT_EQ(e2fs_extent_map_block(eh, 0, 0, 0), 0);
    ASSERT_EQ(e2fs_extent_map_block(eh, 2, 0, 0), 0);
    EXPECT_TRUE(Leaves(eh).empty());

    // {0..4 -> 200..204} and {6..9 -> 206..209}: block 5 -> 205 joins the first.
    e2fs_extent a{200, 0, 5, E2FS_EXTENT_FLAGS_LEAF}, b{206, 6, 4, E2FS_EXTENT_FLAGS_LEAF};
    ASSERT_EQ(e2fs_extent_insert(eh, 0, &a), 0);
    ASSERT_EQ(e2fs_extent_insert(eh, E2FS_EXTENT_INSERT_AFTER, &b), 0);
    // Block 5 also touches the second extent on both sides, as 6 maps to 206, but the two are not
    // fused into one: the first grows to 6 blocks and the second stays as it was.
    ASSERT_EQ(e2fs_extent_map_block(eh, 5, 205, 0), 0);
    l = Leaves(eh);
    ASSERT_EQ(l.size(), 2u);
    EXPECT_EQ(l[0].e_len, 6u);
    EXPECT_EQ(l[1].e_lblk, 6u);
    EXPECT_EQ(l[1].e_len, 4u);
    // Seeking a block before the first extent answers 132 and stays on it.
    e2fs_extent here;
    // Block 1000 lies past the last extent, which ends at 9, so the seek finds nothing.
    ASSERT_EQ(e2fs_extent_goto(eh, 1000), E2FS_EXTENT_NOT_FOUND);
    e2fs_extent far{5000, 100, 1, E2FS_EXTENT_FLAGS_LEAF};
    // Lengths: 32768 initialised at most, 32767 uninitialised.
    far.e_len = 32769;
    // Replacing works on the current extent, so the cursor is put on the last one in the node
    // first.
    ASSERT_EQ(e2fs_extent_move(eh, EXT2_EXTENT_SIB_LAST, &here), 0);
    EXPECT_EQ(e2fs_extent_replace(eh, 0, &far), E2FS_EXTENT_INVALID_LENGTH);
    far.e_len = 32768;
    far.e_flags |= E2FS_EXTENT_FLAGS_UNINIT;
    // On disk both kinds share a 16-bit length, and values above 32768 mean an uninitialised
    // extent with 32768 added. An uninitialised length of 32768 would therefore need 65536, one
    // more than fits.
    EXPECT_EQ(e2fs_extent_replace(eh, 0, &far), E2FS_EXTENT_INVALID_LENGTH);
    // Cutting block 0 off {0..5} moves the extent's start to 1. Seeking 0 then fails, but the
    // cursor rests on that extent, which the move in place reads back.
    ASSERT_EQ(e2fs_extent_map_block(eh, 0, 0, 0), 0);
    ASSERT_EQ(e2fs_extent_goto(eh, 0), E2FS_EXTENT_NOT_FOUND);
    ASSERT_EQ(e2fs_extent_move(eh, EXT2_EXTENT_THIS, &here), 0);
    EXPECT_EQ(here.e_lblk, 1u);
    e2fs_extent_close(eh);
    // Gives back the reference that NewInode left open, after the extent handle is closed.
    EXPECT_EQ(v->icache->release(ino), 0);
}

// Fills the four root slots with extents that cannot merge, adds a fifth and follows the root into
// a block of its own, then checks the length limit on a tree of two levels.
TEST_F(ExtLibRw, TheFifthExtentPushesTheRootDownAndLongExtentsStop) {
    const uint32_t ino = NewInode();
    e2fs_extent_handle* eh = nullptr;
    ASSERT_EQ(e2fs_extent_open(v, ino, &eh), 0);
    uint8_t* inode = v->icache->find(ino)->inode;
    const uint32_t base = FreeRun(64);
    // Logical blocks 0, 2, 4 and 6 leave a hole after them, so no two can merge and the root is
    // full after four.
    for (uint64_t i = 0; i < 4; ++i) ASSERT_EQ(e2fs_extent_map_block(eh, i * 2, base + i * 2, 0), 0);
    EXPECT_EQ(eh->max_depth, 0);
    // Mapping a block into the tree does not count it in the inode. The count below comes from the
    // new tree node alone.
    EXPECT_EQ(ExtGet<uint32_t>(inode, EXT_I_BLOCKS_LO), 0u);
    ASSERT_EQ(e2fs_extent_map_block(eh, 8, base + 8, 0), 0);
    EXPECT_EQ(eh->max_depth, 1);
    // The old root entries moved to the new node and the fifth joined them there. The root keeps a
    // single index entry that points to the node.
    EXPECT_EQ(eh->path[0].entries, 1);
    EXPECT_EQ(eh->path[1].entries, 5);
    EXPECT_EQ(ExtGet<uint32_t>(inode, EXT_I_BLOCKS_LO), 2u) << "one 1 KiB node in 512-byte units";
    // Forward from the top: the index, five extents, the index again, then the end.
    std::vector<uint32_t> flags;
    e2fs_extent e;
    e2fs_code rc = e2fs_extent_move(eh, EXT2_EXTENT_TOP, &e);
    for (; !rc; rc = e2fs_extent_move(eh, EXT2_EXTENT_FORWARD, &e)) flags.push_back(e.e_flags);
    EXPECT_EQ(rc, E2FS_EXTENT_NO_NEXT);
    // The index entry comes by twice, once on the way down with flags 0 and again on the way up
    // with the second-visit flag. Code that counts index blocks must leave out one of the two
    // visits.
    EXPECT_EQ(flags, (std::vector<uint32_t>{0, 1, 1, 1, 1, 1, E2FS_EXTENT_FLAGS_SECOND_VISIT}));
    // The node on disk holds the five extents.
    std::vector<uint8_t> node(1024);
    // The first index entry follows the root's 12-byte header, and the node's block number is at
    // byte 4 within that entry.
    ASSERT_EQ(e2fs_read_meta_block(v, ExtGet<uint32_t>(inode, EXT_I_BLOCK + 12 + 4), node.data()), 0);
    EXPECT_EQ(ExtGet<uint16_t>(node.data(), EXT_EH_ENTRIES), 5u);
    EXPECT_EQ(ExtGet<uint16_t>(node.data(), EXT_EH_MAX), (1024u - 12) / 12);

    // An initialised extent of 32768 blocks does not grow.
    e2fs_extent big{100000, 1000, 32768, E2FS_EXTENT_FLAGS_LEAF};
    ASSERT_EQ(e2fs_extent_goto(eh, 8), 0);
    ASSERT_EQ(e2fs_extent_insert(eh, E2FS_EXTENT_INSERT_AFTER, &big), 0);
    // Block 33768 continues the long extent on both the logical and the physical side, so nothing
    // but the length limit keeps it out. It becomes the seventh extent, with length 1.
    ASSERT_EQ(e2fs_extent_map_block(eh, 1000 + 32768, 100000 + 32768, 0), 0);
    const std::vector<e2fs_extent> l = Leaves(eh);
    ASSERT_EQ(l.size(), 7u);
    EXPECT_EQ(l[5].e_len, 32768u);
    EXPECT_EQ(l[6].e_len, 1u);
    e2fs_extent_close(eh);
}

// Uses one inode to check an allocated run, a hole that is merely reported and an allocation cut
// short by a used block. The runs come back through p and run, with p as 0 for a hole.
TEST_F(ExtLibRw, MapBlocksAllocatesRunsAndFindsHoles) {
    const uint32_t ino = NewInode();
    uint8_t* inode = v->icache->find(ino)->inode;
    ExtPut<uint32_t>(inode, EXT_I_FLAGS, EXT_EXTENTS_FL);
    // An empty root written by hand: no entries, room for four, depth 0. The call below gets no
    // extent handle and has to work from these bytes in the inode.
    const e2fs_extent_header root{EXT_EXTENT_MAGIC, 0, 4, 0, 0};
    std::memcpy(inode + EXT_I_BLOCK, &root, sizeof root);
    v->fixed_time = 777;
    uint64_t p = 0, run = 0;
    int allocated = 0;
    const uint32_t goal = FreeRun(200);
    ASSERT_EQ(e2fs_map_blocks(v, ino, inode, nullptr, E2FS_MAP_ALLOC, 0, 100, goal, &p, &run, &allocated), 0);
    EXPECT_EQ(run, 100u);
    EXPECT_EQ(p, goal);
    EXPECT_EQ(allocated, 1);
    EXPECT_EQ(ExtGet<uint32_t>(inode, EXT_I_MTIME), 777u);
    // The inode counts in units of 512 bytes, so 100 blocks of 1 KiB are 200.
    EXPECT_EQ(ExtGet<uint32_t>(inode, EXT_I_BLOCKS_LO), 200u);
    e2fs_extent_handle* eh = nullptr;
    ASSERT_EQ(e2fs_extent_open(v, ino, &eh), 0);
    const std::vector<e2fs_extent> l = Leaves(eh);
    ASSERT_EQ(l.size(), 1u) << "one extent of 100 blocks";
    EXPECT_EQ(l[0].e_len, 100u);
    // A hole: its length up to the next extent, without allocation.
    e2fs_extent later{goal + 150, 150, 10, E2FS_EXTENT_FLAGS_LEAF};
    // The walk in Leaves left the cursor at the end, so it is put back on the first extent before
    // inserting behind it.
    ASSERT_EQ(e2fs_extent_goto(eh, 0), 0);
    ASSERT_EQ(e2fs_extent_insert(eh, E2FS_EXTENT_INSERT_AFTER, &later), 0);
    // Asks for 500 blocks from 120, but the next extent starts at 150, so the answer is a hole of
    // 150 - 120 = 30 blocks.
    ASSERT_EQ(e2fs_map_blocks(v, ino, inode, eh, 0, 120, 500, 0, &p, &run, nullptr), 0);
    EXPECT_EQ(p, 0u);
    EXPECT_EQ(run, 30u);
    // Three blocks into the hole, block by block, up to the first used one.
    const uint32_t at = FreeRun(3);
    // The third block of the free run is booked, so the request for three gets two. Callers must
    // go by the run returned and ask again for the rest.
    ext2fs_block_alloc_stats(v, at + 2, +1);
    ASSERT_EQ(e2fs_map_blocks(v, ino, inode, eh, E2FS_MAP_ALLOC, 120, 3, at, &p, &run, &allocated), 0);
    EXPECT_EQ(p, at);
    EXPECT_EQ(run, 2u);
    e2fs_extent_close(eh);
}

// Damaged trees answer codes: too deep, a child of the wrong depth, more
// entries than room, an index entry outside the volume.
TEST_F(ExtLibRw, HostileExtentTreesAnswerCodes) {
    const uint32_t ino = NewInode();
    uint8_t* inode = v->icache->find(ino)->inode;
    ExtPut<uint32_t>(inode, EXT_I_FLAGS, EXT_EXTENTS_FL);
    const uint32_t child = FreeRun(1);
    std::vector<uint8_t> node(1024, 0);
    // The child is a valid leaf node with depth 0, room for (1024 - 12) / 12 = 84 entries and one
    // extent for logical blocks 0 to 3. It is written once, and the cases differ in the root that
    // points to it.
    const e2fs_extent_header childHeader{EXT_EXTENT_MAGIC, 1, 84, 0, 0};
    std::memcpy(node.data(), &childHeader, sizeof childHeader);
    const e2fs_extent_leaf leaf{0, 4, 0, child};
    std::memcpy(node.data() + 12, &leaf, sizeof leaf);
    ASSERT_EQ(io_write(v->channel, child, 1, node.data()), 0);
    struct Case {
        const char* what;
        e2fs_extent_header root;
        uint32_t indexBlock;
        e2fs_code open, walk;
    } cases[] = {
        {"depth 6", {EXT_EXTENT_MAGIC, 1, 4, 6, 0}, child, E2FS_EXTENT_HEADER_BAD, 0},
        {"more entries than room", {EXT_EXTENT_MAGIC, 5, 4, 0, 0}, child, E2FS_EXTENT_HEADER_BAD, 0},
        {"child of the wrong depth", {EXT_EXTENT_MAGIC, 1, 4, 2, 0}, child, 0, E2FS_EXTENT_HEADER_BAD},
        {"index outside the volume", {EXT_EXTENT_MAGIC, 1, 4, 1, 0}, 0x7FFFFFFF, 0, E2FS_EXTENT_HEADER_BAD},
        {"index on block 0", {EXT_EXTENT_MAGIC, 1, 4, 1, 0}, 0, 0, E2FS_EXTENT_HEADER_BAD},
        {"a sound depth-1 tree", {EXT_EXTENT_MAGIC, 1, 4, 1, 0}, child, 0, 0},
    };
    // Damage that the root header shows by itself is refused when the tree is opened. Damage that
    // shows on the way down to the child lets the open succeed and must give the same code from
    // the walk, the file read and the mapping.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::memcpy(inode + EXT_I_BLOCK, &c.root, sizeof c.root);
        const e2fs_extent_index ix{0, c.indexBlock, 0, 0};
        std::memcpy(inode + EXT_I_BLOCK + 12, &ix, sizeof ix);
        e2fs_extent_handle* eh = nullptr;
        ASSERT_EQ(e2fs_extent_open(v, ino, &eh), c.open);
        // A refused open leaves no handle to close and no tree to walk.
        if (c.open) continue;
        e2fs_extent_close(eh);
        Walked w;
        EXPECT_EQ(Walk(v, ino, 0, &w), c.walk);
        uint64_t p = 0, run = 0;
        std::vector<char> buf(4096);
        e2fs_file* f = nullptr;
        ASSERT_EQ(e2fs_file_open(v, ino, nullptr, 0, &f), 0);
        // A new inode has size 0, and a read would end there without looking at the tree. With
        // 4096 bytes the read needs logical blocks 0 to 3, which are the four that the child's
        // extent covers.
        ExtPut<uint32_t>(inode, EXT_I_SIZE_LO, 4096);
        uint64_t got = 0;
        EXPECT_EQ(e2fs_file_read(f, buf.data(), buf.size(), &got), c.walk);
        ASSERT_EQ(e2fs_file_close(f), 0);
        EXPECT_EQ(e2fs_map_blocks(v, ino, inode, nullptr, 0, 2, 10, 0, &p, &run, nullptr), c.walk);
    }
    // No space: the extent allocation is traced to the log.
    testsupport::CapturedLog cap("extlib", 0xFF);
    v->log = &cap.log;
    // The inode still has the root of the last case, the sound tree, so the failure comes from the
    // full block map and not from the tree.
    e2fs_mark_bit_range(v->block_map, 1, 19999);
    uint64_t p = 0, run = 0;
    EXPECT_EQ(e2fs_map_blocks(v, ino, inode, nullptr, E2FS_MAP_ALLOC, 100, 5, 0, &p, &run, nullptr),
              E2FS_BLOCK_ALLOC_FAIL);
    bool traced = false;
    for (const std::string& l : cap.stream.lines) traced = traced || l.find("ext4 extents alloc new NOSPACE") != std::string::npos;
    EXPECT_TRUE(traced);
    // The captured log ends with this test body, while the fixture closes the handle later.
    // Without the reset the handle would keep a pointer to a destroyed log.
    v->log = nullptr;
}

// Walks a block-mapped file in the three visiting orders, then rewrites the pointers in its cached
// inode to reach the damaged, triple-indirect and unmapped cases.
TEST_F(ExtLibRw, BlockMappedWalksAndMapping) {
    const uint32_t ino = uint32_t(inodes.at("f13"));
    Walked plain, depth, data;
    ASSERT_EQ(Walk(v, ino, 0, &plain), 0);
    ASSERT_EQ(Walk(v, ino, E2FS_ITER_DEPTH_FIRST, &depth), 0);
    ASSERT_EQ(Walk(v, ino, E2FS_ITER_DATA_ONLY, &data), 0);
    std::vector<int64_t> expected;
    for (int64_t i = 0; i < 12; ++i) expected.push_back(i);
    std::vector<int64_t> first = expected, deep = expected, only = expected;
    // Mapping blocks are reported with count -1. In the plain order the indirect block comes
    // before block 12, which it points to; depth first it comes after; a data-only walk leaves it
    // out.
    first.push_back(-1), first.push_back(12);
    deep.push_back(12), deep.push_back(-1);
    only.push_back(12);
    EXPECT_EQ(plain.counts, first);
    EXPECT_EQ(depth.counts, deep);
    EXPECT_EQ(data.counts, only);
    const IstatBlocks st = Istat(img, ino);
    ASSERT_TRUE(st.ok);
    EXPECT_EQ(plain.data, st.data);
    EXPECT_EQ(plain.meta, st.meta);

    // Read-only walks refuse a change.
    e2fs_inode_ref ref{v, v->icache->handler(ino), ino};
    // Claims to have moved a block. On a read-only walk this must end in an error and not in a
    // changed pointer.
    auto change = [](e2fs_volume*, uint32_t* b, int64_t, uint32_t, int, void*) {
        *b += 1;
        return E2FS_ITER_CHANGED;
    };
    EXPECT_EQ(e2fs_block_iterate(v, &ref, E2FS_ITER_READ_ONLY, nullptr, change, nullptr), E2FS_RO_BLOCK_ITERATE);
    // Mapping pointers outside the volume end the walk with their level's code.
    uint32_t* iblock = reinterpret_cast<uint32_t*>(ref.entry->inode + EXT_I_BLOCK);
    const uint32_t saved = iblock[12];
    const e2fs_code codes[3] = {E2FS_BAD_IND_BLOCK, E2FS_BAD_DIND_BLOCK, E2FS_BAD_TIND_BLOCK};
    for (int level = 0; level < 3; ++level) {
        iblock[12] = iblock[13] = iblock[14] = 0;
        // One bad pointer at a time, with the other two levels cleared, so the code that comes
        // back belongs to the level under test.
        iblock[12 + level] = 0xFFFFFFFF;
        Walked w;
        EXPECT_EQ(e2fs_block_iterate(v, &ref, 0, nullptr, CollectBlock, &w), codes[level]) << level;
    }
    // Without single and double trees, the first triple-indirect data block counts 12 + A + A*A.
    uint32_t chain[4];
    // The four blocks form a chain: triple, double and single indirect block, then the data block.
    // In the loop below the first three get one pointer each, in slot 0, to the next.
    for (uint32_t& b : chain) ASSERT_EQ(e2fs_alloc_block(v, 0, nullptr, &b), 0);
    for (int i = 0; i < 3; ++i) {
        std::vector<uint32_t> block(256, 0);
        block[0] = chain[i + 1];
        ASSERT_EQ(io_write(v->channel, chain[i], 1, block.data()), 0);
    }
    iblock[12] = iblock[13] = 0;
    iblock[14] = chain[0];
    Walked tind;
    ASSERT_EQ(e2fs_block_iterate(v, &ref, E2FS_ITER_DATA_ONLY, nullptr, CollectBlock, &tind), 0);
    ASSERT_FALSE(tind.counts.empty());
    // A pointer block holds 1024 / 4 = 256 numbers, so the data block counts as 12 + 256 + 65536 =
    // 65804. The missing trees still move the count forward by all the blocks they could map.
    EXPECT_EQ(tind.counts.back(), 12 + 256 + 256 * 256);
    EXPECT_EQ(tind.data.back(), chain[3]);
    // Without allocation an unmapped single-indirect range maps to 0 for the rest of it.
    uint64_t p = 1, run = 0;
    // The single-indirect range ends at block 267. From block 20 on, 268 - 20 = 248 blocks are
    // unmapped, although 1000 were asked for. The result starts at 1 to show that 0 is written.
    ASSERT_EQ(e2fs_map_blocks(v, ino, ref.entry->inode, nullptr, 0, 20, 1000, 0, &p, &run, nullptr), 0);
    EXPECT_EQ(p, 0u);
    EXPECT_EQ(run, 256u + 12 - 20);
    uint32_t narrow = 0;
    iblock[12] = saved;
    ASSERT_EQ(e2fs_bmap32(v, ino, ref.entry->inode, nullptr, 0, 12, nullptr, &narrow), 0);
    EXPECT_EQ(narrow, st.data[12]);
    (void)v->icache->release(ino);
}

// Covers the file handle on a small block-mapped file for reads and seeks, then on a new extent
// file for writes, holes and sizes. The string data models what the new file must hold after each
// step.
TEST_F(ExtLibRw, FileReadsWritesSizesAndTruncation) {
    const uint32_t b100 = uint32_t(inodes.at("b100"));
    std::string icat;
    ASSERT_TRUE(exttest::Icat(img, b100, &icat));
    e2fs_file* f = nullptr;
    ASSERT_EQ(e2fs_file_open(v, b100, nullptr, 0, &f), 0);
    char buf[300];
    uint64_t got = 0;
    ASSERT_EQ(e2fs_file_seek(f, 5, 0, nullptr), 0);
    ASSERT_EQ(e2fs_file_read(f, buf, 10, &got), 0);
    EXPECT_EQ(std::string(buf, got), icat.substr(5, 10));
    ASSERT_EQ(e2fs_file_seek(f, 50, 0, nullptr), 0);
    // From position 50 of a 100-byte file 50 bytes are left. The short read is no error; got tells
    // how much came.
    ASSERT_EQ(e2fs_file_read(f, buf, 200, &got), 0);
    EXPECT_EQ(got, 50u);
    EXPECT_EQ(e2fs_file_seek(f, 0, 3, nullptr), E2FS_INVALID_ARGUMENT);
    // The 32-bit form over the 100-byte file.
    struct {
        uint32_t offset;
        int origin;
        e2fs_code rc;
        uint32_t pos;
    } const seeks[] = {
        {7, 0, 0, 7}, {3, 1, 0, 10}, {5, 2, 0, 105}, {0, 3, E2FS_INVALID_ARGUMENT, 105},
        {UINT32_MAX, 0, 0, UINT32_MAX}, {1, 1, E2FS_FILE_TOO_BIG, UINT32_MAX},
    };
    // The rows depend on each other, as the position carries over: 7, then 7 + 3 = 10, then 100 +
    // 5 = 105 from the end. The bad origin keeps 105, and one step past the largest 32-bit
    // position is refused.
    for (const auto& c : seeks) {
        uint32_t pos = 0;
        EXPECT_EQ(e2fs_file_seek32(f, c.offset, c.origin, &pos), c.rc) << c.offset << "/" << c.origin;
        uint64_t now = 0;
        // Moving by 0 from the current place reports the position without changing it.
        ASSERT_EQ(e2fs_file_seek(f, 0, 1, &now), 0);
        EXPECT_EQ(now, c.pos) << "refusals leave the position alone";
        if (!c.rc) {
            EXPECT_EQ(pos, c.pos);
        }
    }
    EXPECT_EQ(e2fs_file_seek32(nullptr, 0, 0, nullptr), E2FS_MAGIC_FILE);
    EXPECT_EQ(e2fs_file_write(f, buf, 1, nullptr), E2FS_FILE_RO);
    ASSERT_EQ(e2fs_file_close(f), 0);

    // A new extent file: three aligned blocks go out in one request.
    const uint32_t ino = NewInode();
    uint8_t* inode = nullptr;
    // The open hands back the inode through the second pointer, and the root written there below
    // is in place before the first write needs it.
    ASSERT_EQ(e2fs_file_open(v, ino, &inode, E2FS_FILE_WRITE, &f), 0);
    ExtPut<uint32_t>(inode, EXT_I_FLAGS, EXT_EXTENTS_FL);
    const e2fs_extent_header root{EXT_EXTENT_MAGIC, 0, 4, 0, 0};
    std::memcpy(inode + EXT_I_BLOCK, &root, sizeof root);
    std::string data(3072, 'x');
    // The 26-letter pattern does not line up with 1024-byte blocks, as 1024 % 26 = 10, so swapped
    // blocks would show in the comparison.
    for (size_t i = 0; i < data.size(); ++i) data[i] = char('a' + i % 26);
    // Drops the requests logged so far, so that the search below sees those of this write.
    logged->ops.clear();
    uint64_t wrote = 0;
    ASSERT_EQ(e2fs_file_write(f, data.data(), data.size(), &wrote), 0);
    EXPECT_EQ(wrote, 3072u);
    bool one = false;
    for (const testsupport::ImageDevice::Op& op : logged->ops) one = one || (op.write && op.length == 3072);
    EXPECT_TRUE(one) << "one request for the three blocks";
    EXPECT_EQ(ExtGet<uint32_t>(inode, EXT_I_SIZE_LO), 0u) << "writing leaves the size";
    // 100 bytes at 10: read, patched and written back.
    ASSERT_EQ(e2fs_file_seek(f, 10, 0, nullptr), 0);
    ASSERT_EQ(e2fs_file_write(f, std::string(100, 'Q').data(), 100, &wrote), 0);
    data.replace(10, 100, std::string(100, 'Q'));
    // Block 6 written past a hole; the hole reads as zeros without the device.
    ASSERT_EQ(e2fs_file_seek(f, 6 * 1024, 0, nullptr), 0);
    ASSERT_EQ(e2fs_file_write(f, "tail", 4, &wrote), 0);
    // Writing does not move the end of the file, so the size is set by hand. With the size still
    // at 0 the reads below would return nothing.
    ASSERT_EQ(e2fs_file_set_size(f, 6 * 1024 + 4, false), 0);
    data.resize(6 * 1024, '\0');
    data += "tail";
    ASSERT_EQ(e2fs_file_seek(f, 3 * 1024, 0, nullptr), 0);
    logged->ops.clear();
    // Starting from 'z' shows that the read clears the buffer itself for blocks 3 and 4, which
    // were skipped.
    std::string hole(2048, 'z');
    ASSERT_EQ(e2fs_file_read(f, hole.data(), hole.size(), &got), 0);
    EXPECT_TRUE(hole == std::string(2048, '\0'));
    // Requests that write are let through here, as the block last written may still be on its way
    // out. A read would mean the hole was looked up on the device.
    EXPECT_TRUE(std::none_of(logged->ops.begin(), logged->ops.end(), [](const auto& op) { return !op.write; }));
    ASSERT_EQ(e2fs_file_seek(f, 0, 0, nullptr), 0);
    std::string back(data.size(), '\0');
    ASSERT_EQ(e2fs_file_read(f, back.data(), back.size(), &got), 0);
    EXPECT_TRUE(back == data);
    // A smaller size in the same last block frees nothing.
    const uint32_t freeBefore = sb_get<uint32_t>(v, EXT_SB_FREE_BLOCKS_LO);
    // Both 6148 and 6146 bytes end in block 6, so the same blocks stay in use.
    ASSERT_EQ(e2fs_file_set_size(f, 6 * 1024 + 2, false), 0);
    EXPECT_EQ(sb_get<uint32_t>(v, EXT_SB_FREE_BLOCKS_LO), freeBefore);
    // 5 GiB turns the large-file feature on.
    ASSERT_EQ(e2fs_file_set_size(f, 5ull << 30, false), 0);
    EXPECT_TRUE(sb_ro_compat(v) & EXT_RO_COMPAT_LARGE_FILE);
    // The feature bit is in the superblock, which must be marked as changed or the bit would not
    // be written out at close.
    EXPECT_TRUE(v->flags & E2FS_VOL_SUPER_DIRTY);
    ASSERT_EQ(e2fs_file_set_size(f, 0, false), 0);
    // Four data blocks come back: 0, 1, 2 and 6. The two extents fit in the inode, so there is no
    // tree node to free, and the 5 GiB size allocated nothing.
    EXPECT_EQ(sb_get<uint32_t>(v, EXT_SB_FREE_BLOCKS_LO), freeBefore + 4);
    ASSERT_EQ(e2fs_file_close(f), 0);
}

// Cuts one file of each mapping kind and checks the bitmap, the inode's block count and what is
// left of the mapping.
TEST_F(ExtLibRw, TruncationOfBlockMapsAndExtents) {
    // A 13-block block-mapped file cut from block 12: the indirect block and block 12 go.
    const uint32_t f13 = uint32_t(inodes.at("f13"));
    // The tool reads the image before the cut, so the list still has the blocks that are about to
    // go.
    const IstatBlocks st = Istat(img, f13);
    ASSERT_EQ(st.data.size(), 13u);
    e2fs_icache_entry* e = v->icache->handler(f13);
    ASSERT_EQ(ext2fs_inode_trunc(v, f13, e->inode, 12, nullptr), 0);
    EXPECT_EQ(e2fs_test_bit(v->block_map, uint32_t(st.data[12])), 0);
    EXPECT_EQ(e2fs_test_bit(v->block_map, uint32_t(st.meta[0])), 0);
    EXPECT_EQ(e2fs_test_bit(v->block_map, uint32_t(st.data[11])), 1);
    // Twelve direct blocks of 1 KiB remain, 24 units of 512 bytes. The cleared word below, at byte
    // 48 of the pointers, is number 12, the single-indirect one.
    EXPECT_EQ(ExtGet<uint32_t>(e->inode, EXT_I_BLOCKS_LO), 24u);
    EXPECT_EQ(ExtGet<uint32_t>(e->inode, EXT_I_BLOCK + 48), 0u);
    (void)v->icache->release(f13);

    // Extents {0..9} and {10..19} cut from 15: the second keeps five blocks.
    const uint32_t ino = NewInode();
    e2fs_extent_handle* eh = nullptr;
    ASSERT_EQ(e2fs_extent_open(v, ino, &eh), 0);
    const uint32_t base = FreeRun(40);
    // Inserting an extent books no data blocks, so both runs are booked by hand and the inode's
    // count is set to 20 * 2 = 40. The gap of ten blocks between the runs keeps the two extents
    // apart.
    e2fs_block_run_alloc_stats(v, base, 10);
    e2fs_block_run_alloc_stats(v, base + 20, 10);
    e2fs_extent a{base, 0, 10, E2FS_EXTENT_FLAGS_LEAF}, b{base + 20, 10, 10, E2FS_EXTENT_FLAGS_LEAF};
    ASSERT_EQ(e2fs_extent_insert(eh, 0, &a), 0);
    ASSERT_EQ(e2fs_extent_insert(eh, E2FS_EXTENT_INSERT_AFTER, &b), 0);
    uint8_t* inode = v->icache->find(ino)->inode;
    ExtPut<uint32_t>(inode, EXT_I_BLOCKS_LO, 40);
    ASSERT_EQ(ext2fs_inode_trunc(v, ino, inode, 15, eh), 0);
    const std::vector<e2fs_extent> l = Leaves(eh);
    ASSERT_EQ(l.size(), 2u);
    EXPECT_EQ(l[0].e_len, 10u);
    EXPECT_EQ(l[1].e_len, 5u);
    // Blocks base + 25 to base + 29 are free again. The inode count drops by 5 * 2 to 30, in step
    // with the bitmap.
    for (uint32_t i = 0; i < 10; ++i) EXPECT_EQ(e2fs_test_bit(v->block_map, base + 20 + i), i < 5 ? 1 : 0) << i;
    EXPECT_EQ(ExtGet<uint32_t>(inode, EXT_I_BLOCKS_LO), 30u);
    e2fs_extent_close(eh);
}

// Deleting on the last release only what this handle unlinked.
TEST_F(ExtLibRw, OnlyInodesUnlinkedHereAreDeletedOnRelease) {
    const uint32_t a = uint32_t(inodes.at("a.txt"));
    const IstatBlocks st = Istat(img, a);
    ASSERT_EQ(st.data.size(), 1u);
    // A 0-link inode read from disk frees nothing.
    std::vector<uint8_t> raw(v->icache->inode_size);
    // The link count is changed in a raw copy and stored, not in a cache entry. To the handle the
    // inode therefore looks as if it came from disk with 0 links.
    ASSERT_EQ(v->icache->load(a, raw.data()), 0);
    ExtPut<uint16_t>(raw.data(), EXT_I_LINKS_COUNT, 0);
    ASSERT_EQ(v->icache->store(a, raw.data()), 0);
    e2fs_icache_entry* e = v->icache->handler(a);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(ExtGet<uint16_t>(e->inode, EXT_I_LINKS_COUNT), 0u);
    // Taken before the first release, this count is the base for both halves of the test.
    const uint32_t freeBlocks = sb_get<uint32_t>(v, EXT_SB_FREE_BLOCKS_LO);
    ASSERT_EQ(v->icache->release(a), 0);
    EXPECT_EQ(e2fs_test_bit(v->block_map, uint32_t(st.data[0])), 1);
    EXPECT_EQ(e2fs_test_bit(v->inode_map, a), 1);
    EXPECT_EQ(sb_get<uint32_t>(v, EXT_SB_FREE_BLOCKS_LO), freeBlocks);
    // One this handle brings to 0 links goes with its blocks.
    const uint32_t big = uint32_t(inodes.at("sub/big.bin"));
    // The block list is fetched while the file still exists, since it is needed after the deletion
    // to check what was freed.
    const IstatBlocks bigBlocks = Istat(img, big);
    e = v->icache->handler(big);
    ExtPut<uint16_t>(e->inode, EXT_I_LINKS_COUNT, 0);
    e->dirty = 1;
    ASSERT_EQ(v->icache->release(big), 0);
    e = v->icache->handler(big);
    EXPECT_EQ(ExtGet<uint16_t>(e->inode, EXT_I_LINKS_COUNT), 0u);
    ExtPut<uint16_t>(e->inode, EXT_I_LINKS_COUNT, 1);
    ASSERT_EQ(v->icache->release(big), 0);
    e = v->icache->handler(big);
    ExtPut<uint16_t>(e->inode, EXT_I_LINKS_COUNT, 0);
    e->dirty = 1;
    ASSERT_EQ(v->icache->release(big), 0);
    EXPECT_EQ(e2fs_test_bit(v->inode_map, big), 0);
    // Across the three releases of this inode its data and mapping blocks are added to the free
    // count exactly once.
    EXPECT_EQ(sb_get<uint32_t>(v, EXT_SB_FREE_BLOCKS_LO),
              freeBlocks + bigBlocks.data.size() + bigBlocks.meta.size());
    // The outside tools below read the image file, so the handle's bitmaps and counts must be
    // written out first.
    ASSERT_EQ(h->Close(), 0);
    // blkls agrees with what the handle counted.
    const std::set<uint64_t> used = exttest::AllocatedBlocks(img);
    for (uint64_t b : bigBlocks.data) EXPECT_EQ(used.count(b), 0u) << b;
    EXPECT_EQ(used.count(st.data[0]), 1u);
    // The volume has 19999 countable blocks, 1 to 19999. Block 0 is taken out of the used set if
    // the tool lists it, as the free count does not cover it.
    EXPECT_EQ(exttest::ReadFsStat(img).freeBlocks, 19999 - (used.size() - used.count(0)));
}

// The sparse file's tail: `yes` lines, so the test knows its bytes.
constexpr const char* kSparseLine = "sparse-tail-0123456789";

// Gives the same bytes as yes cut by head. A line has 23 bytes with its newline, so 3072 bytes are
// 133 whole lines and the first 13 bytes of another.
std::string Repeated(const std::string& line, size_t length) {
    std::string out;
    while (out.size() < length) out += line + "\n";
    out.resize(length);
    return out;
}

// Kernel-filled images: our reads and walks against icat and istat, our
// writes and truncations against the kernel.
TEST(ExtLibKernel, FilesMatchIcatIstatAndTheKernel) {
    testsupport::TempDir dir;
    struct Image {
        const char* name;
        uint32_t blockSize;
        bool extents;
        uint64_t blocks;
        // KiB; just past 12 + 256 + 65536 KiB on 1 KiB blocks: a triple-indirect
        // file (icat and istat take time growing faster than its length).
        uint64_t sparseAt;
    } images[] = {{"ext 1k extents", 1024, true, 16384, 9000},
                  {"ext 4k extents", 4096, true, 4096, 9000},
                  {"ext 1k indirect", 1024, false, 80000, 65810}};
    for (const Image& image : images) {
        SCOPED_TRACE(image.name);
        // Characters 4 and 5 of the case name give the block size, so the images are called
        // 1ke.img, 4ke.img and 1ki.img.
        const std::string path = dir / (std::string(image.name).substr(4, 2) + (image.extents ? "e.img" : "i.img"));
        bool skip = false;
        // Writing every second KiB of many leaves 16 separate blocks on 1 KiB images, more extents
        // than the four the inode holds. Appending to one and two in turn lets their allocations
        // compete. The fullblock flag keeps dd from taking a short read from the pipe as a whole
        // block.
        const std::string fill =
            "for i in $(seq 0 2 30); do dd if=/dev/urandom of=many bs=1k count=1 seek=$i conv=notrunc status=none; done; "
            "for i in $(seq 1 40); do head -c 3000 /dev/urandom >> one; head -c 5000 /dev/urandom >> two; done; "
            "head -c 7777 /dev/urandom > small; yes " + std::string(kSparseLine) +
            " | head -c 3072 | dd of=sparse bs=1k count=3 iflag=fullblock seek=" + std::to_string(image.sparseAt) +
            " status=none; head -c 300000 /dev/urandom > cut; "
            "head -c 50000 /dev/urandom > grow; sync -f .";
        const std::string why = testsupport::MakeKernelFilledExt(path, image.blocks, image.blockSize, 256, image.extents,
                                                                 fill, &skip);
        // A missing tool or right skips the test, while a failure to fill the image falls through
        // to the assertion below.
        if (skip) GTEST_SKIP() << why;
        ASSERT_TRUE(why.empty()) << why;
        const std::map<std::string, uint64_t> files = exttest::ListInodes(path, false);
        ASSERT_EQ(files.size(), 7u);
        // sleuthkit walks every hole of the sparse triple-indirect file (icat alone
        // takes many seconds): its bytes are known, the kernel wrote them and reads
        // them back below; its block list is still istat's.
        std::map<std::string, std::string> model;
        std::map<std::string, IstatBlocks> listed;
        for (const auto& [name, ino] : files) {
            if (name == "sparse")
                model[name] = std::string(image.sparseAt * 1024, '\0') + Repeated(kSparseLine, 3072);
            else
                ASSERT_TRUE(exttest::Icat(path, ino, &model[name]));
            listed[name] = Istat(path, ino);
        }
        // The files that our handle changes. Their block lists are fetched again later, while the
        // other files must still match the first lists.
        const std::set<std::string> changed = {"grow", "cut", "many"};
        {
            ImageDevice dev(path, false);
            Handle h(&dev, 0);
            ASSERT_EQ(h.rc, 0);
            for (const auto& [name, ino] : files) {
                SCOPED_TRACE(name);
                EXPECT_TRUE(ReadFile(h.v, uint32_t(ino), 4096 + 13) == model[name]) << "file handle vs icat";
                Walked w;
                ASSERT_EQ(Walk(h.v, uint32_t(ino), 0, &w), 0);
                const IstatBlocks& st = listed[name];
                std::vector<uint64_t> stData;
                for (uint64_t b : st.data)
                    if (b) stData.push_back(b);
                EXPECT_EQ(w.data, stData);
                // Mapping blocks are compared as sets, because the walk and istat may list them in
                // a different order. The data blocks above must agree in order too.
                std::set<uint64_t> stMeta(st.meta.begin(), st.meta.end());
                stMeta.erase(0);
                EXPECT_EQ(std::set<uint64_t>(w.meta.begin(), w.meta.end()), stMeta);
            }
        }
        // Our changes, then the kernel's view of them.
        {
            ImageDevice dev(path, true);
            Handle h(&dev, kRW);
            ASSERT_EQ(h.rc, 0);
            e2fs_file* f = nullptr;
            ASSERT_EQ(e2fs_file_open(h.v, uint32_t(files.at("grow")), nullptr, E2FS_FILE_WRITE, &f), 0);
            std::string more(123456, '\0');
            for (size_t i = 0; i < more.size(); ++i) more[i] = char(i * 7 + 3);
            // Origin 2 with offset 0 starts the write at the old end, byte 50000. The size set
            // afterwards is 50000 + 123456 = 173456.
            ASSERT_EQ(e2fs_file_seek(f, 0, 2, nullptr), 0);
            uint64_t wrote = 0;
            ASSERT_EQ(e2fs_file_write(f, more.data(), more.size(), &wrote), 0);
            ASSERT_EQ(e2fs_file_set_size(f, 50000 + more.size(), false), 0);
            model["grow"] += more;
            ASSERT_EQ(e2fs_file_seek(f, 1000, 0, nullptr), 0);
            ASSERT_EQ(e2fs_file_write(f, "overwritten", 11, &wrote), 0);
            model["grow"].replace(1000, 11, "overwritten");
            ASSERT_EQ(e2fs_file_close(f), 0);
            ASSERT_EQ(e2fs_file_open(h.v, uint32_t(files.at("cut")), nullptr, E2FS_FILE_WRITE, &f), 0);
            // With 1 KiB blocks the new end lies in block 12, the first one behind the indirect
            // block. On the indirect image that block must stay, while the double-indirect tree of
            // the 300000-byte file goes.
            ASSERT_EQ(e2fs_file_set_size(f, 12345, false), 0);
            model["cut"].resize(12345);
            ASSERT_EQ(e2fs_file_close(f), 0);
            ASSERT_EQ(e2fs_file_open(h.v, uint32_t(files.at("many")), nullptr, E2FS_FILE_WRITE, &f), 0);
            // 5220 bytes end in KiB 5, which was never written, so on 1 KiB blocks the file now
            // ends inside a hole and blocks 0, 2 and 4 remain. The model has zeros there.
            ASSERT_EQ(e2fs_file_set_size(f, 5 * 1024 + 100, false), 0);
            model["many"].resize(5 * 1024 + 100);
            ASSERT_EQ(e2fs_file_close(f), 0);
            ASSERT_EQ(h.Close(), 0);
        }
        const std::set<uint64_t> used = exttest::AllocatedBlocks(path);
        const exttest::FsStat fs = exttest::ReadFsStat(path);
        const uint64_t first = image.blockSize == 1024 ? 1 : 0;
        // On 1 KiB blocks block 0 is outside the count and is taken off both sides: one from the
        // total through first, and one from the used set if it is listed there.
        EXPECT_EQ(fs.freeBlocks, fs.lastBlock + 1 - first - (used.size() - (first ? used.count(0) : 0)))
            << "free count vs blkls";
        for (const std::string& name : changed) {
            std::string icat;
            ASSERT_TRUE(exttest::Icat(path, files.at(name), &icat));
            EXPECT_TRUE(icat == model[name]) << name;
            listed[name] = Istat(path, files.at(name));
        }
        // The position in the kernel log is noted before the mount, so that older messages are not
        // taken for errors of this image.
        const uint64_t from = exttest::KernelLogLines();
        exttest::KernelMount mount(path, dir / "mnt", "ro");
        ASSERT_TRUE(mount.Ok());
        for (const auto& [name, ino] : files) {
            std::string text, blocks;
            ASSERT_EQ(RunCommand("cat " + Quote(dir / ("mnt/" + name)), &text), 0);
            EXPECT_TRUE(text == model[name]) << name;
            ASSERT_EQ(RunCommand("stat -c %b " + Quote(dir / ("mnt/" + name)), &blocks), 0);
            const IstatBlocks& st = listed[name];
            // The kernel's block count for a file includes its mapping blocks, so data and mapping
            // blocks go into one set. Zeros stand for holes and take no space.
            std::set<uint64_t> listedBlocks(st.meta.begin(), st.meta.end());
            listedBlocks.insert(st.data.begin(), st.data.end());
            listedBlocks.erase(0);
            const uint64_t listed = listedBlocks.size();
            // The stat tool counts in units of 512 bytes: a 4 KiB block counts as 8, a 1 KiB block
            // as 2.
            EXPECT_EQ(std::strtoull(blocks.c_str(), nullptr, 10), listed * image.blockSize / 512) << name;
        }
        EXPECT_TRUE(exttest::KernelErrors(mount.Name(), from).empty());
    }
}

} // namespace

namespace {

// The forensics-samples-ext2 volume (sparse_super, resize_inode): every file
// read through our file handle against fsextinfo's MD5s and icat, and every
// block list against istat.
TEST(ExtLibSample, FilesMatchFsextinfoIcatAndIstat) {
    testsupport::TempDir dir;
    const std::string sample = dir / "ext2.vol";
    // For tail, a count with a plus sign starts at 1, so adding one to 2048 * 512 skips exactly
    // 1048576 bytes, the part of the disk image before the volume.
    ASSERT_EQ(RunCommand("xz -dc /usr/share/forensics-samples/fs.ext2.xz | tail -c +" + std::to_string(2048 * 512 + 1) +
                         " > " + Quote(sample)),
              0)
        << "forensics-samples-ext2 is missing";
    std::string body;
    ASSERT_EQ(RunCommand("fsextinfo -H -B " + Quote(dir / "body.txt") + " -d " + Quote(sample) + " > /dev/null && cat " +
                             Quote(dir / "body.txt"),
                         &body),
              0);
    ImageDevice dev(sample, false);
    Handle h(&dev, 0);
    ASSERT_EQ(h.rc, 0);
    std::istringstream in(body);
    std::string line;
    int files = 0;
    while (std::getline(in, line)) {
        std::vector<std::string> f;
        std::istringstream fields(line);
        // Splits a row at the bars. The fields used below are 0 for the MD5, 1 for the name, 2 for
        // the inode, 3 for the mode and 6 for the size.
        for (std::string part; std::getline(fields, part, '|');) f.push_back(part);
        // Rows with too few fields are dropped before field 6 is read. A mode that starts with a
        // dash marks a regular file, so directories and links are passed over.
        if (f.size() < 7 || f[3].empty() || f[3][0] != '-') continue;
        SCOPED_TRACE(f[1]);
        const uint32_t ino = uint32_t(std::strtoul(f[2].c_str(), nullptr, 10));
        const std::string data = ReadFile(h.v, ino);
        EXPECT_EQ(data.size(), std::strtoull(f[6].c_str(), nullptr, 10));
        EXPECT_EQ(testsupport::DigestHex(EVP_md5(), data), f[0]);
        std::string icat;
        ASSERT_TRUE(exttest::Icat(sample, ino, &icat));
        EXPECT_TRUE(icat == data);
        Walked w;
        ASSERT_EQ(Walk(h.v, ino, 0, &w), 0);
        // istat shows holes as 0; the walk (without holes) leaves them out.
        const IstatBlocks st = Istat(sample, ino);
        std::vector<uint64_t> stData;
        for (uint64_t b : st.data)
            if (b) stData.push_back(b);
        EXPECT_EQ(w.data, stData);
        EXPECT_EQ(std::set<uint64_t>(w.meta.begin(), w.meta.end()), std::set<uint64_t>(st.meta.begin(), st.meta.end()));
        ++files;
    }
    // If the listing came out empty or in another format, the loop would check nothing and still
    // pass; this lower bound catches that.
    EXPECT_GT(files, 10);
}

} // namespace
