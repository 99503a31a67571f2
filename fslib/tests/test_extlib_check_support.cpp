// What the ext checker's steps share: the ordered dictionary, the journal's
// block buffers and mapping, the shortcuts the library asks about the inode
// in hand, allocation against the checker's map, and the entry-name order.
#include <algorithm>
#include <cstring>
#include <random>
#include <vector>
#include "ext2fs/extfschk/extchk.h"
#include "ext2fs/extfschk/extchk_journal.h"
#include "ext2fs/extfschk/extchk_rbdict.h"
#include "ext_journal_log.h"
#include "extlib_test_util.h"
#include "fslib/e2fs_dir.h"
#include "fslib/e2fs_inode_scan.h"

namespace {

using namespace extlib;
using namespace VORN::E2fs;

// Orders keys that are plain numbers carried in pointers and are not dereferenced. It compares
// instead of subtracting, as the difference of two pointer-sized values may not fit an int.
int CompareNumbers(const void* a, const void* b) {
    const auto x = reinterpret_cast<uintptr_t>(a), y = reinterpret_cast<uintptr_t>(b);
    return x < y ? -1 : x > y ? 1 : 0;
}
const void* Key(uintptr_t n) { return reinterpret_cast<const void*>(n); }

// Black heights equal on every path, no red node with a red child, links consistent.
int BlackHeight(const RbDict* d, const RbNode* n) {
    // The sentinel stands for every missing child and counts as one black node, which ends the
    // recursion.
    if (n == &d->nil) return 1;
    // Colour 0 is red and 1 is black. The sentinel has to be black as well, or a red node without
    // children would fail here.
    if (n->colour == 0) {
        EXPECT_EQ(n->left->colour, 1);
        EXPECT_EQ(n->right->colour, 1);
    }
    // The sentinel is shared by many nodes, so its parent says nothing about this one and is left
    // out of the link check.
    if (n->left != &d->nil) {
        EXPECT_EQ(n->left->parent, n);
    }
    if (n->right != &d->nil) {
        EXPECT_EQ(n->right->parent, n);
    }
    const int l = BlackHeight(d, n->left), r = BlackHeight(d, n->right);
    EXPECT_EQ(l, r);
    // Counts the black nodes down to and including the sentinel: a black node without children
    // gives 2, a red one 1. A mismatch is recorded above and the walk goes on with the left
    // height.
    return l + (n->colour == 1 ? 1 : 0);
}

TEST(ExtCheckDictionary, OrderDuplicatesAndBalance) {
    RbDict d;
    rbdict_init(&d, 5000, CompareNumbers);
    EXPECT_EQ(rbdict_first(&d), nullptr);
    EXPECT_EQ(rbdict_last(&d), nullptr);
    EXPECT_TRUE(rbdict_isempty(&d));
    // A fixed seed keeps the keys and the insertion order the same from run to run for a given
    // standard library.
    std::mt19937 rng(7);
    std::vector<uintptr_t> keys;
    // Keys lie between 1 and 100000, so no key is a null pointer and 100001 is sure to be missing
    // when it is looked up later.
    for (int i = 0; i < 3000; ++i) keys.push_back(rng() % 100000 + 1);
    std::sort(keys.begin(), keys.end());
    // Repeated draws are removed because this first dictionary has not been told to accept
    // duplicates. The sorted list left over is also the expected order of the walk.
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
    std::vector<uintptr_t> shuffled = keys;
    std::shuffle(shuffled.begin(), shuffled.end(), rng);
    // Each key carries twice its value as data, so a lookup that lands on the wrong node shows.
    // Inserting in shuffled order makes the tree do its balancing.
    for (uintptr_t k : shuffled) ASSERT_EQ(rbdict_alloc_insert(&d, Key(k), reinterpret_cast<void*>(k * 2)), 1);
    EXPECT_EQ(rbdict_count(&d), keys.size());
    // The root hangs off the sentinel's left link, so the sentinel doubles as the root's parent.
    EXPECT_EQ(d.nil.left->colour, 1) << "a black root";
    (void)BlackHeight(&d, d.nil.left);
    // In order both ways.
    std::vector<uintptr_t> forward, backward;
    for (RbNode* n = rbdict_first(&d); n; n = rbdict_next(&d, n)) forward.push_back(reinterpret_cast<uintptr_t>(rbnode_key(n)));
    for (RbNode* n = rbdict_last(&d); n; n = rbdict_prev(&d, n)) backward.push_back(reinterpret_cast<uintptr_t>(rbnode_key(n)));
    EXPECT_EQ(forward, keys);
    std::reverse(backward.begin(), backward.end());
    EXPECT_EQ(backward, keys);
    for (uintptr_t k : {keys.front(), keys[keys.size() / 2], keys.back()}) {
        RbNode* n = rbdict_find(&d, Key(k));
        ASSERT_NE(n, nullptr);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(rbnode_data(n)), k * 2);
        EXPECT_EQ(rbdict_contains(&d, n), 1);
    }
    EXPECT_EQ(rbdict_find(&d, Key(100001)), nullptr);
    // A node that was created but not inserted must be told apart from the members. The tree does
    // not own it, so it is freed by hand.
    RbNode* loose = rbnode_create(nullptr);
    EXPECT_EQ(rbdict_contains(&d, loose), 0);
    EXPECT_FALSE(rbnode_is_linked(loose));
    rbnode_free(loose);
    EXPECT_FALSE(rbdict_isfull(&d));
    rbdict_free_nodes(&d);
    EXPECT_TRUE(rbdict_isempty(&d));
    EXPECT_EQ(rbdict_first(&d), nullptr);

    // Duplicates: find answers the first inserted, next walks the rest in insertion order.
    rbdict_init(&d, 3, CompareNumbers);
    rbdict_allow_duplicates(&d);
    int seen = 0;
    // Takes over the node it is given, so it must delete it as well as count it. The counter
    // arrives through the context pointer registered with the allocator.
    const auto count = [](RbNode* n, void* ctx) {
        ++*static_cast<int*>(ctx);
        delete n;
    };
    rbdict_set_allocator(&d, nullptr, count, &seen);
    // Three nodes with the same key, told apart by their data, which records the order in which
    // they went in.
    for (uintptr_t tag : {1, 2, 3}) ASSERT_EQ(rbdict_alloc_insert(&d, Key(42), reinterpret_cast<void*>(tag)), 1);
    EXPECT_TRUE(rbdict_isfull(&d)) << "the limit is reported, never enforced";
    // This fourth node goes past the limit of 3 and is accepted all the same. Key 7 sorts before
    // 42, so the walk that starts at the first 42 still ends after the third.
    ASSERT_EQ(rbdict_alloc_insert(&d, Key(7), nullptr), 1);
    RbNode* n = rbdict_find(&d, Key(42));
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(rbnode_data(n)), 1u);
    n = rbdict_next(&d, n);
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(rbnode_data(n)), 2u);
    n = rbdict_next(&d, n);
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(rbnode_data(n)), 3u);
    EXPECT_EQ(rbdict_next(&d, n), nullptr);
    rbdict_free_nodes(&d);
    EXPECT_EQ(seen, 4) << "every node through the caller's free routine";
}

TEST(ExtCheckSupport, EntryNamesOrderByLengthThenBytes) {
    alignas(4) uint8_t a[16] = {}, b[16] = {};
    auto* x = reinterpret_cast<e2fs_dir_entry*>(a);
    auto* y = reinterpret_cast<e2fs_dir_entry*>(b);
    // Plain string order would put "aaa" before "zz"; the length has to win.
    x->name_len = 2;
    std::memcpy(x->name, "zz", 2);
    y->name_len = 3;
    std::memcpy(y->name, "aaa", 3);
    EXPECT_LT(entry_name_compare(x, y), 0) << "shorter first";
    // Cuts the second name to "aa". With equal lengths the bytes decide, and "zz" comes after it.
    y->name_len = 2;
    EXPECT_GT(entry_name_compare(x, y), 0);
    std::memcpy(y->name, "zz", 2);
    EXPECT_EQ(entry_name_compare(x, y), 0);
}

// A genext2fs volume opened writable with a check context attached.
struct Opened {
    // The device is declared before the handle because the handle is opened on it and must be
    // destroyed first. When the open fails the context is left unattached, so a test has to check
    // h.rc before it uses the volume.
    explicit Opened(const std::string& image) : dev(image, true), h(&dev, E2FS_VOL_WRITABLE) {
        EXPECT_EQ(create_check_context(&ctx), 0);
        if (h.rc) return;
        ctx->volume = h.v;
        ctx->options = CHK_OPT_YES;
        // The link goes both ways: the context finds its volume, and hooks that are handed just
        // the volume find the context.
        h.v->context = ctx;
    }
    ~Opened() {
        // Detached first so that freeing the context does not involve the volume, which the handle
        // still holds: members are destroyed after this body has run.
        ctx->volume = nullptr;
        free_check_context(ctx);
    }
    exttest::ImageDevice dev;
    Handle h;
    CheckContext* ctx = nullptr;
};

TEST(ExtCheckSupport, JournalBuffersAndShortcuts) {
    testsupport::TempDir dir;
    const std::string image = MakeImage(dir, "v.img", 8192, 4096, 128);
    if (image.empty()) GTEST_SKIP() << "genext2fs is missing";
    Opened o(image);
    ASSERT_EQ(o.h.rc, 0);
    e2fs_volume* v = o.h.v;
    JournalDevice dev{o.ctx, JDEV_VOLUME};
    // A buffer of a short size still holds a whole block; the size asked is kept.
    JournalBuffer* b = journal_get_buffer(&dev, 100, 1024);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->size, 1024);
    EXPECT_EQ(b->channel, v->channel);
    std::memset(b->data, 0xA5, v->block_size);
    // The last byte differs from the rest and lies well past the 1024 bytes asked for, so reading
    // it back shows that the whole 4096-byte block was written.
    b->data[v->block_size - 1] = 0x5A;
    journal_buffer_mark_dirty(b);
    journal_buffer_release(b); // written, then freed
    // The block is read back from the image file, not through the channel, so it has to have
    // reached the file first.
    ASSERT_EQ(journal_sync_device(&dev), 0);
    const std::vector<uint8_t> back = exttest::ReadAt(image, 100ull * 4096, 4096);
    EXPECT_EQ(back[0], 0xA5);
    EXPECT_EQ(back[4095], 0x5A);
    b = journal_get_buffer(&dev, 100, 4096);
    ASSERT_NE(b, nullptr);
    journal_buffer_wait(b);
    EXPECT_TRUE(journal_buffer_is_current(b));
    EXPECT_EQ(b->data[4095], 0x5A);
    journal_buffer_release(b);
    // Without a journal inode a log block maps to itself; through an inode, as the library maps it.
    Journal j{};
    uint32_t mapped = 0;
    ASSERT_EQ(journal_map_block(&j, 77, &mapped), 0);
    EXPECT_EQ(mapped, 77u);
    const uint32_t bigIno = uint32_t(exttest::ListInodes(image, false).at("sub/big.bin"));
    const IstatBlocks big = Istat(image, bigIno);
    ASSERT_TRUE(big.ok);
    // The mapping below is compared at index 2, so the file needs at least three data blocks.
    ASSERT_GE(big.data.size(), 3u);
    JournalInode ji{o.ctx, bigIno, {}};
    ASSERT_EQ(CheckReadInodeFull(o.ctx, bigIno, ji.inode, 256, "test"), 0);
    j.inode = &ji;
    ASSERT_EQ(journal_map_block(&j, 2, &mapped), 0);
    EXPECT_EQ(mapped, big.data[2]);

    // The shortcuts answer for the inode in hand only.
    uint8_t inode[128] = {};
    // Mode 0x41ED is a directory with permissions 0755. The block number goes into the third slot,
    // 2 x 4 = 8 bytes into the array.
    VORN::ExtFS2::ExtPut<uint16_t>(inode, 0, 0x41ED);
    VORN::ExtFS2::ExtPut<uint32_t>(inode, VORN::ExtFS2::EXT_I_BLOCK + 8, 4242);
    use_scan_shortcuts(o.ctx, true);
    // The number and the buffer together make the inode in hand. The buffer exists only in memory,
    // so 4242 can come back for inode 12 only if the shortcut answered and not the volume.
    o.ctx->currentInodeNumber = 12;
    o.ctx->currentInode = inode;
    uint32_t blocks[15] = {};
    ASSERT_EQ(e2fs_inode_block_array(v, 12, blocks), 0);
    EXPECT_EQ(blocks[2], 4242u);
    using DirTest = e2fs_code (*)(e2fs_volume*, uint32_t);
    EXPECT_EQ(reinterpret_cast<DirTest>(v->dir_check_hook)(v, 12), 0);
    EXPECT_EQ(reinterpret_cast<DirTest>(v->dir_check_hook)(v, bigIno), ExtError(65)) << "not the inode in hand";
    ASSERT_EQ(e2fs_inode_block_array(v, bigIno, blocks), 0) << "the library answers for the others";
    EXPECT_EQ(blocks[0], big.data[0]);
    // Allocation against the checker's map: a block free there but used on the volume is not handed out twice.
    ASSERT_EQ(e2fs_read_bitmaps(v), 0);
    ASSERT_EQ(e2fs_allocate_block_bitmap(v, "in-use block map", &o.ctx->usedBlocks), 0);
    // Starts at the first data block and stops before the block count, which is the range of
    // blocks the volume has.
    for (uint32_t blk = sb_first_data_block(v); blk < sb_blocks_count(v); ++blk)
        if (e2fs_test_bit(v->block_map, blk)) (void)e2fs_mark_bit(o.ctx->usedBlocks, blk);
    uint64_t got = 0;
    ASSERT_EQ(check_alloc_block(v, 0, &got), 0);
    EXPECT_FALSE(e2fs_test_bit(o.ctx->usedBlocks, uint32_t(got))) << "allocation only marks the volume's map";
    EXPECT_TRUE(e2fs_test_bit(v->block_map, uint32_t(got)));
    // Allocating marked the volume's map alone. This second step brings the checker's map into
    // line, and until it has run the two differ on the new block.
    check_block_alloc_stats(v, got, 1);
    EXPECT_TRUE(e2fs_test_bit(o.ctx->usedBlocks, uint32_t(got)));
    uint32_t slot = uint32_t(got);
    const uint32_t freeBefore = sb_get<uint32_t>(v, VORN::ExtFS2::EXT_SB_FREE_BLOCKS_LO);
    // Undoes both steps for one block: its bit in the checker's map is cleared and the
    // superblock's free count goes up by one.
    EXPECT_EQ(release_block_callback(v, &slot, 0, 0, 0, o.ctx), 0);
    EXPECT_FALSE(e2fs_test_bit(o.ctx->usedBlocks, uint32_t(got)));
    EXPECT_EQ(sb_get<uint32_t>(v, VORN::ExtFS2::EXT_SB_FREE_BLOCKS_LO), freeBefore + 1);
    slot = 0xFFFFFFFFu;
    EXPECT_EQ(release_block_callback(v, &slot, 0, 0, 0, o.ctx), 0) << "a hole marker is skipped";
    // The context still points at the local inode array, which is destroyed before the opened
    // volume, so the shortcuts are taken off while the array is alive.
    use_scan_shortcuts(o.ctx, false);
    EXPECT_EQ(v->block_list_hook, nullptr);
}

// A channel over 16 numbered blocks of 8 bytes: multi-block transfers fail
// when `refuseRuns` is set, and block `bad` always fails.
struct FakeDisk {
    // The state is static because the plain callbacks below have no object to work on. It carries
    // over from step to step, so each step sets the fields it depends on.
    static inline uint8_t blocks[16][8];
    static inline bool refuseRuns = false;
    // The largest block number stands for no bad block, since no run used here reaches it.
    static inline uint64_t bad = ~0ull;
    static inline std::vector<uint64_t> flushedAfter; // the block each flush followed
    static inline uint64_t lastWrite = ~0ull;
    static e2fs_code Read(e2fs_io_channel*, uint64_t block, int64_t count, void* buffer) {
        // Fails when the bad block lies anywhere in the run. With block 4, count 4 and bad 6, the
        // test 4 <= 6 < 8 holds.
        if ((refuseRuns && count > 1) || (block <= bad && bad < block + uint64_t(count))) return E2FS_SHORT_READ;
        std::memcpy(buffer, blocks[block], size_t(count) * 8);
        return 0;
    }
    static e2fs_code Write(e2fs_io_channel*, uint64_t block, int64_t count, const void* buffer) {
        if ((refuseRuns && count > 1) || (block <= bad && bad < block + uint64_t(count))) return E2FS_BITMAP_WRITE;
        std::memcpy(blocks[block], buffer, size_t(count) * 8);
        lastWrite = block + uint64_t(count) - 1;
        return 0;
    }
    static e2fs_code Flush(e2fs_io_channel*) {
        flushedAfter.push_back(lastWrite);
        return 0;
    }
};

// A failed run is done again block by block: only a block that fails alone
// fails the transfer, and each rewritten block is flushed through at once.
TEST(ExtCheckIoHooks, FailedRunsRetryOneBlockAtATime) {
    e2fs_io_manager manager{};
    manager.read_blk = FakeDisk::Read;
    manager.write_blk = FakeDisk::Write;
    manager.flush = FakeDisk::Flush;
    e2fs_io_channel ch{};
    ch.manager = &manager;
    ch.block_size = 8;
    // The handlers retry through the manager's own read, write and flush, so the channel is given
    // its manager and block size beforehand.
    install_error_handlers(&ch);
    ASSERT_NE(ch.read_error, nullptr);
    ASSERT_NE(ch.write_error, nullptr);
    // Block b is filled with b + 1, so block 4 reads as 5, and a block that is not overwritten can
    // be recognised later.
    for (int b = 0; b < 16; ++b) std::memset(FakeDisk::blocks[b], b + 1, 8);

    struct Case {
        bool refuseRuns;
        uint64_t bad;
        e2fs_code want;
    } cases[] = {
        {true, ~0ull, 0},              // the device only refuses runs: every block is read
        {false, 6, E2FS_SHORT_READ},   // a bad block in the run keeps its failure
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bad);
        FakeDisk::refuseRuns = c.refuseRuns;
        FakeDisk::bad = c.bad;
        uint8_t buffer[4 * 8];
        // A filler that no block contains shows which parts of the buffer a retry really filled.
        std::memset(buffer, 0xEE, sizeof buffer);
        EXPECT_EQ(ch.read_error(&ch, 4, 4, buffer, 0, E2FS_SHORT_READ), c.want);
        EXPECT_EQ(buffer[0], 5);
        EXPECT_EQ(buffer[8], 6);
        // Byte 16 is where block 6 belongs, the third of the run from 4. When that block fails,
        // the filler is still there, while blocks 4 and 5 have been delivered.
        EXPECT_EQ(buffer[16], c.want ? 0xEE : 7) << "a failed block holds bytes it never read";
    }
    // A single block has nothing to split: its own failure stands.
    FakeDisk::bad = ~0ull;
    uint8_t one[8];
    // Block 2 would read without trouble now, so getting the old error back shows that a single
    // block is not tried again.
    EXPECT_EQ(ch.read_error(&ch, 2, 1, one, 0, E2FS_SHORT_READ), E2FS_SHORT_READ);

    uint8_t data[3 * 8];
    std::memset(data, 0x77, sizeof data);
    FakeDisk::refuseRuns = true;
    // Clears the record so that it holds just the flushes of the next call. One entry after each
    // of 10, 11 and 12 shows that no two blocks shared a flush.
    FakeDisk::flushedAfter.clear();
    EXPECT_EQ(ch.write_error(&ch, 10, 3, data, 0, E2FS_BITMAP_WRITE), 0);
    EXPECT_EQ(FakeDisk::flushedAfter, (std::vector<uint64_t>{10, 11, 12}));
    EXPECT_EQ(FakeDisk::blocks[12][0], 0x77);
    // The second block of the run 0 to 2 now fails. Block 2 still holds its first filling, 2 + 1 =
    // 3, so the retry stopped at the failure.
    FakeDisk::bad = 1;
    EXPECT_EQ(ch.write_error(&ch, 0, 3, data, 0, E2FS_BITMAP_WRITE), E2FS_BITMAP_WRITE);
    EXPECT_EQ(FakeDisk::blocks[2][0], 3) << "a write after the failed block was reported or done";
}

} // namespace
