// The ext library's reserved inodes: the journal the kernel and our ext
// volume load, the resize inode rebuilt to what the forensics sample's
// maker wrote, and the bad-block inode istat lists.
#include <map>
#include "extkernel.h"
#include "extlib_test_util.h"
#include "job.h"
#include "fslib/e2fs_block_list.h"
#include "fslib/e2fs_reserved_inodes.h"
#include "fslib/extjbd.h"
#include "fslib/extjournal.h"
#include "fslib/extsuper.h"

namespace {

using namespace extlib;
using namespace VORN::ExtFS2;
using exttest::ImageDevice;

constexpr uint32_t kRW = E2FS_VOL_WRITABLE;

// Reads one whole block through the volume's own channel. A failed read is recorded as a test
// failure but does not stop the caller, which still gets a buffer of full size.
std::vector<uint8_t> ReadBlock(e2fs_volume* v, uint32_t block) {
    std::vector<uint8_t> b(v->block_size);
    EXPECT_EQ(io_read(v->channel, block, 1, b.data()), 0);
    return b;
}

TEST(ExtLibReserved, JournalSizesAndBackupGroups) {
    // Pairs on both sides of a limit pin down where the journal size changes: 2047 blocks are too
    // few for a journal, while 2048 get 1024. The last pair needs a 64-bit block count and shows
    // that the size stays at 32768.
    const std::pair<uint64_t, int64_t> sizes[] = {{2047, -1},     {2048, 1024},    {32767, 1024},   {32768, 4096},
                                                  {262143, 4096}, {262144, 8192},  {524288, 16384}, {1048575, 16384},
                                                  {1048576, 32768}, {1ull << 40, 32768}};
    for (const auto& [blocks, journal] : sizes) EXPECT_EQ(e2fs_default_journal_blocks(blocks), journal) << blocks;

    std::vector<uint8_t> super(1024, 0);
    // A volume with nothing but a zeroed superblock is enough here, since the backup list depends
    // only on feature bits. The vector owns the bytes and has to outlive v.
    e2fs_volume v{};
    v.super = super.data();
    // The three counters carry the position between calls, so each listing starts with fresh ones.
    // three starts at 1, the zeroth power, which is how group 1 gets in. The sequence has no end
    // of its own; the loop stops at the first group not below the limit.
    const auto list = [&](uint32_t groups) {
        std::vector<uint32_t> out;
        uint32_t three = 1, five = 5, seven = 7;
        for (uint32_t g = e2fs_list_backups(&v, &three, &five, &seven); g < groups;
             g = e2fs_list_backups(&v, &three, &five, &seven))
            out.push_back(g);
        return out;
    };
    // Without the sparse feature, every group after 0 holds a backup.
    EXPECT_EQ(list(6), (std::vector<uint32_t>{1, 2, 3, 4, 5}));
    sb_put<uint32_t>(&v, EXT_SB_FEATURE_RO_COMPAT, EXT_RO_COMPAT_SPARSE_SUPER);
    // Only powers of 3, 5 and 7 remain, merged in rising order. After 27 the next is 49, which is
    // past the limit of 30.
    EXPECT_EQ(list(30), (std::vector<uint32_t>{1, 3, 5, 7, 9, 25, 27}));
    EXPECT_EQ(list(130), (std::vector<uint32_t>{1, 3, 5, 7, 9, 25, 27, 49, 81, 125}));
}

// The sample's resize inode (made by the outside maker) is rebuilt to the
// same blocks: intact it writes nothing; cleared it comes back equal.
TEST(ExtLibReserved, ResizeInodeRebuildsTheSamplesLayout) {
    testsupport::TempDir dir;
    const std::string sample = dir / "ext2.img";
    if (testsupport::HostSize("/usr/share/forensics-samples/fs.ext2.xz") == ~0ull)
        GTEST_SKIP() << "forensics-samples-ext2 is missing";
    ASSERT_EQ(RunCommand("xz -dc /usr/share/forensics-samples/fs.ext2.xz > " + Quote(sample)), 0);
    ImageDevice dev(sample, true, 2048 * 512);
    std::vector<uint8_t> dindBefore;
    std::map<uint32_t, std::vector<uint8_t>> reserved;
    uint8_t inodeBefore[128];
    {
        Handle h(&dev, kRW);
        ASSERT_EQ(h.rc, 0);
        e2fs_volume* v = h.v;
        ASSERT_EQ(e2fs_read_bitmaps(v), 0);
        const uint32_t count = sb_get<uint16_t>(v, EXT_SB_RESERVED_GDT);
        // With no reserved blocks the loops below would compare nothing and still pass.
        ASSERT_GT(count, 0u);
        {
            // Inode 7 is ext's resize inode. Its bytes are copied out because the cache entry is
            // given back before they are compared.
            e2fs_icache_entry* e = v->icache->handler(7);
            ASSERT_NE(e, nullptr);
            std::memcpy(inodeBefore, e->inode, 128);
            (void)v->icache->release(7);
        }
        // Of the 15 block pointers in an inode, 0 to 11 are direct, 12 is the indirect block and
        // 13 the double-indirect one.
        dindBefore = ReadBlock(v, ExtGet<uint32_t>(inodeBefore, EXT_I_BLOCK + 13 * 4));
        for (uint32_t i = 0; i < count; ++i) {
            // The reserved blocks follow the superblock and the descriptors: with first data block
            // 1 and one descriptor block, they start at block 1 + 1 + 1 = 3.
            const uint32_t b = sb_first_data_block(v) + 1 + uint32_t(v->desc_blocks) + i;
            reserved[b] = ReadBlock(v, b);
        }
        const uint64_t writes = dev.writes;
        ASSERT_EQ(e2fs_build_resize_inode(v), 0);
        EXPECT_EQ(dev.writes, writes) << "an intact resize inode is not written";
        {
            e2fs_icache_entry* e = v->icache->handler(7);
            EXPECT_EQ(std::memcmp(e->inode, inodeBefore, 128), 0) << "nor its times changed";
            // Cleared: the inode, its double-indirect block and the reserved blocks' lists.
            std::memset(e->inode, 0, 128);
            // The entry was changed directly in the cache, so it has to be marked dirty before it
            // is released.
            e->dirty = 1;
            (void)v->icache->release(7);
        }
        // The cleared inode no longer refers to its double-indirect block, so the block is given
        // back in the allocation counts too. The rebuilt block is later compared by content, not
        // by number.
        ext2fs_block_alloc_stats(v, ExtGet<uint32_t>(inodeBefore, EXT_I_BLOCK + 13 * 4), -1);
        std::vector<uint8_t> zero(1024, 0);
        for (const auto& [b, bytes] : reserved) ASSERT_EQ(io_write(v->channel, b, 1, zero.data()), 0);
        ASSERT_EQ(e2fs_build_resize_inode(v), 0);
        e2fs_icache_entry* e = v->icache->handler(7);
        ASSERT_NE(e, nullptr);
        const uint8_t* inode = e->inode;
        // 0x8180 is a regular file (0x8000) with owner read and write permission (octal 600, or
        // 0x180).
        EXPECT_EQ(ExtGet<uint16_t>(inode, EXT_I_MODE), 0x8180);
        EXPECT_EQ(ExtGet<uint32_t>(inode, EXT_I_SIZE_LO), ExtGet<uint32_t>(inodeBefore, EXT_I_SIZE_LO));
        EXPECT_EQ(ExtGet<uint32_t>(inode, EXT_I_SIZE_HIGH), ExtGet<uint32_t>(inodeBefore, EXT_I_SIZE_HIGH));
        EXPECT_EQ(ExtGet<uint32_t>(inode, EXT_I_BLOCKS_LO), ExtGet<uint32_t>(inodeBefore, EXT_I_BLOCKS_LO));
        // The block number is taken from the cached inode, so this has to come before the release.
        const std::vector<uint8_t> dind = ReadBlock(v, ExtGet<uint32_t>(inode, EXT_I_BLOCK + 13 * 4));
        (void)v->icache->release(7);
        EXPECT_EQ(dind, dindBefore);
        for (const auto& [b, bytes] : reserved) EXPECT_EQ(ReadBlock(v, b), bytes) << "reserved block " << b;
        // A reserved block listing a wrong copy is corrupt.
        std::vector<uint8_t> bad = reserved.begin()->second;
        // Raising the first listed block number by one makes it point at the wrong copy. This
        // check comes last because it leaves the damaged block in place.
        ExtPut<uint32_t>(bad.data(), 0, ExtGet<uint32_t>(bad.data(), 0) + 1);
        ASSERT_EQ(io_write(v->channel, reserved.begin()->first, 1, bad.data()), 0);
        EXPECT_EQ(e2fs_build_resize_inode(v), E2FS_RESIZE_INODE_CORRUPT);
    }
}

// A journal and bad blocks on a genext2fs image: the kernel journals through
// it, fsstat and istat see them, and our ext volume loads the journal clean.
TEST(ExtLibReserved, JournalAndBadBlocksReadBackEverywhere) {
    testsupport::TempDir dir;
    const std::string img = MakeImage(dir, "j.img", 16384, 1024, 512);
    if (img.empty()) GTEST_SKIP() << "genext2fs is missing";
    // In rising order, because the lists read back are compared element by element; two neighbours
    // and two lone blocks.
    const std::vector<uint32_t> bad = {9000, 9001, 9100, 12000};
    std::vector<uint8_t> jsb;
    {
        ImageDevice dev(img, true);
        Handle h(&dev, kRW);
        ASSERT_EQ(h.rc, 0);
        e2fs_volume* v = h.v;
        // Adding the journal and testing for free blocks both rely on the block bitmap, so it is
        // loaded first.
        ASSERT_EQ(e2fs_read_bitmaps(v), 0);
        uint8_t* made = nullptr;
        // 1023 is one block short of the smallest journal, 1024.
        EXPECT_EQ(e2fs_make_journal_superblock(v, 1023, 0, &made), E2FS_JOURNAL_TOO_SMALL);
        // The image's 16384 blocks lie between 2048 and 32767, so the default is 1024 blocks, the
        // size checked from here on.
        ASSERT_EQ(e2fs_add_journal_inode(v, uint32_t(e2fs_default_journal_blocks(sb_blocks_count(v))), 0), 0);
        const uint64_t writes = dev.writes;
        EXPECT_EQ(e2fs_add_journal_inode(v, 1024, 0), E2FS_POSIX_EEXIST);
        // The refused second journal must leave the device untouched.
        EXPECT_EQ(dev.writes, writes);
        EXPECT_EQ(sb_get<uint32_t>(v, EXT_SB_JOURNAL_INUM), 8u);
        EXPECT_TRUE(sb_get<uint32_t>(v, EXT_SB_FEATURE_COMPAT) & EXT_COMPAT_HAS_JOURNAL);
        e2fs_block_list* list = nullptr;
        ASSERT_EQ(e2fs_block_list_create(4, &list), 0);
        for (uint32_t b : bad) {
            // The journal has already taken its blocks, so this also shows that none of the bad
            // blocks went to it.
            ASSERT_EQ(e2fs_test_bit(v->block_map, b), 0) << "a block the image does not use";
            ASSERT_EQ(e2fs_block_list_add(list, b), 0);
        }
        ASSERT_EQ(e2fs_update_bb_inode(v, list), 0);
        e2fs_block_list_free(list);
        list = nullptr;
        ASSERT_EQ(e2fs_read_bb_list(v, &list), 0);
        // Room for 50 entries although only four are stored.
        EXPECT_EQ(list->capacity, 50u);
        EXPECT_EQ(std::vector<uint32_t>(list->numbers, list->numbers + list->count), bad);
        e2fs_block_list_free(list);
        // The room a 60000-block inode asks for.
        e2fs_icache_entry* one = v->icache->handler(1);
        const uint32_t blocksWas = ExtGet<uint32_t>(one->inode, EXT_I_BLOCKS_LO);
        // The inode's block count is in 512-byte sectors, so 60000 blocks of 1 KiB are 120000.
        // Only the cached copy is changed, and the old value goes back before the release. The
        // capacity of 500 shows that the count does not set the room directly.
        ExtPut<uint32_t>(one->inode, EXT_I_BLOCKS_LO, 60000 * 2);
        list = nullptr;
        ASSERT_EQ(e2fs_read_bb_list(v, &list), 0);
        EXPECT_EQ(list->capacity, 500u);
        e2fs_block_list_free(list);
        ExtPut<uint32_t>(one->inode, EXT_I_BLOCKS_LO, blocksWas);
        (void)v->icache->release(1);
        e2fs_icache_entry* j = v->icache->handler(8);
        // 60 bytes are the inode's 15 block pointers of 4 bytes each.
        EXPECT_EQ(std::memcmp(v->super + 268, j->inode + EXT_I_BLOCK, 60), 0) << "the journal's block backup";
        EXPECT_EQ(sb_get<uint32_t>(v, 332), 1024u * 1024u);
        EXPECT_EQ(sb_get<uint8_t>(v, 253), 1);
        uint64_t first = 0;
        // Maps the journal's logical block 0, its superblock, to a block on the volume.
        ASSERT_EQ(e2fs_bmap(v, 8, j->inode, nullptr, 0, 0, nullptr, &first), 0);
        jsb = ReadBlock(v, uint32_t(first));
        (void)v->icache->release(8);
        // Closed explicitly so that its result is checked before the outside tools open the same
        // image.
        ASSERT_EQ(h.Close(), 0);
    }
    // Journal fields are big-endian on disk, unlike the rest of ext, hence GetBe32.
    EXPECT_EQ(api::GetBe32(jsb.data()), EXT_JOURNAL_MAGIC);
    EXPECT_EQ(api::GetBe32(jsb.data() + EXT_JSB_BLOCKTYPE), EXT_JBLOCK_SUPER_V2);
    EXPECT_EQ(api::GetBe32(jsb.data() + EXT_JSB_MAXLEN), 1024u);
    EXPECT_EQ(api::GetBe32(jsb.data() + EXT_JSB_FIRST), 1u);
    EXPECT_EQ(api::GetBe32(jsb.data() + EXT_JSB_SEQUENCE), 1u);
    EXPECT_EQ(api::GetBe32(jsb.data() + EXT_JSB_NR_USERS), 1u);

    std::string fsstat;
    ASSERT_EQ(RunCommand("fsstat " + Quote(img), &fsstat), 0);
    EXPECT_NE(fsstat.find("Journal Inode: 8"), std::string::npos) << fsstat;
    const IstatBlocks journal = Istat(img, 8), badInode = Istat(img, 1);
    EXPECT_EQ(journal.size, 1024u * 1024u);
    EXPECT_EQ(badInode.data, std::vector<uint64_t>(bad.begin(), bad.end()));
    {
        ImageDevice dev(img, true);
        exttest::Mounted m(&dev);
        ASSERT_EQ(m.status, api::OK);
        CExtJournal* j = m.Sb()->Journal();
        ASSERT_NE(j, nullptr) << "our ext volume loads the journal";
        EXPECT_TRUE(j->IsLoaded());
        EXPECT_TRUE(j->IsReady());
        // The sequence number written at creation is still the next one, and no recovery is
        // logged: the new journal holds nothing to replay.
        EXPECT_EQ(j->NextTransactionId(), 1u);
        EXPECT_FALSE(m.Logged("Begin recovering from journal"));
    }

    if (std::string why = testsupport::KernelMountMissing(); !why.empty()) GTEST_SKIP() << why;
    // Only kernel lines logged after this point count, so messages from earlier mounts cannot fail
    // the test.
    const uint64_t from = testsupport::KernelLogLines();
    // The first round writes the file; the second mounts again and has to find it at the same
    // size, so the data has passed through an unmount.
    for (int round = 0; round < 2; ++round) {
        testsupport::KernelMount mount(img, dir / "mnt", "rw");
        if (!mount.Ok()) GTEST_SKIP() << "the kernel cannot loop-mount ext4 here";
        if (round == 0) {
            ASSERT_EQ(RunCommand("head -c 300000 /dev/urandom > " + Quote(dir / "mnt/x") + " && sync -f " + Quote(dir / "mnt")), 0);
        }
        std::string size;
        ASSERT_EQ(RunCommand("stat -c %s " + Quote(dir / "mnt/x"), &size), 0);
        EXPECT_EQ(std::strtoull(size.c_str(), nullptr, 10), 300000u);
        mount.Unmount();
        const std::string log = testsupport::KernelLinesAbout(mount.Name(), from);
        EXPECT_EQ(log.find("without journal"), std::string::npos) << log;
        EXPECT_TRUE(testsupport::KernelErrors(mount.Name(), from).empty()) << log;
    }
    std::string blocks;
    for (uint32_t b : bad) {
        ASSERT_EQ(RunCommand("ifind -d " + std::to_string(b) + " " + Quote(img), &blocks), 0);
        // ifind prints the number of the inode that owns the block. Output that does not start
        // with a number parses as 0 and fails the check as well.
        EXPECT_EQ(std::strtoull(blocks.c_str(), nullptr, 10), 1u) << "bad block " << b << " stays inode 1's";
    }
}

} // namespace
