/*
 * Runs the real bitmap, allocator, fork and B-tree classes against a small volume held in memory.
 * A resize takes blocks from the allocator, which works on the bitmap and the header's free count.
 * Extents beyond the eight inline ones go as records into the extents tree, and that tree's own
 * file is again a fork, reached through the volume's host callbacks. The tree therefore has to be
 * made before a fork may need more than eight fragments. The tests compare fork fields, record
 * counts and free blocks after each step.
 */
#include <gtest/gtest.h>
#include <memory>
#include <vector>
#include "capture_log.h"
#include "core/memmgr.h"
#include "fslib/hfsfork.h"
#include "fslib/wndbitmap.h"
#include "hfs_test_util.h"

namespace {

using namespace VORN;
using hfstest::MemDisk;

// A volume in memory: bitmap, allocator, forks, and the extents tree whose
// file is itself a fork of the volume.
class MiniVolume final : public IHfsTreeHost {
public:
    // Builds the parts in the order they depend on each other. HFS+ keeps the lowest block in the
    // highest bit of a bitmap byte, hence the bit order. The count callback is in place before
    // block 0 is marked, so that change already reaches the allocator. With block 0 taken, the
    // zone set up last begins at block 1.
    explicit MiniVolume(api::IMemoryManager* mm, api::ILog* log, uint32_t blocks = 4096)
        : disk(uint64_t(blocks) * 4096), m_mm(mm), m_log(log) {
        vh.signature = HFS_SIG_PLUS;
        vh.version = 4;
        vh.blockSize = 4096;
        vh.totalBlocks = blocks;
        vh.freeBlocks = blocks;
        bitmap = api::CMemBased<CWndBitmap>::New(mm);
        bitmap->SetMsbFirst(true);
        alloc = std::make_unique<CHfsAllocator>(bitmap, &vh, &dirty, log);
        bitmap->SetChangeCallback(&CHfsAllocator::OnBitmapCountChange, alloc.get());
        (void)bitmap->Init(blocks, 4096, nullptr, nullptr);
        bitmap->MarkUsed(0, 1);
        forks = std::make_unique<CHfsForks>(mm, log, &disk, &vh, &dirty, alloc.get());
        (void)alloc->SetupZone();
    }
    // The tree goes first, while the forks and the bitmap it works through still exist. The bitmap
    // is a plain pointer from the memory manager and needs its own Destroy.
    ~MiniVolume() {
        extents.reset();
        bitmap->Destroy();
    }
    api::ILog* GetTreeLog() override { return m_log; }
    const HfsVolumeHeader* GetTreeVolumeHeader() override { return &vh; }
    const HfsForkData* GetTreeFork(uint32_t id) override { return forks->SpecialFork(id); }
    // The tree's file has no fork record outside the volume header, so a null fork goes in and the
    // file id alone tells the fork layer which special file is meant.
    api::status_t TreeForkIo(uint32_t id, CRunList* runs, bool write, uint64_t offset, void* buffer, uint32_t length,
                             uint32_t* done) override {
        return forks->ForkIo(runs, nullptr, HFS_FORK_DATA, id, offset, buffer, length, done, write);
    }
    api::status_t TreeFillFork(uint32_t id, CRunList* runs, uint64_t offset, uint64_t length) override {
        return forks->FillFork(runs, nullptr, HFS_FORK_DATA, id, offset, length, 0, 0);
    }
    api::status_t TreeResizeFork(uint32_t id, CRunList* runs, uint64_t newSize, uint32_t clump) override {
        // The clump size is stored in the fork before the resize, so it is already in place while
        // blocks are allocated.
        forks->SpecialFork(id)->clumpSize = clump;
        return forks->ResizeFork(runs, nullptr, HFS_FORK_DATA, id, &newSize, HFS_RESIZE_FREE, nullptr);
    }
    uint64_t GetTreeFreeBlocks() override { return vh.freeBlocks; }
    // This volume has no journal: there is nothing to suspend, and the resume that follows can
    // ignore its argument.
    bool SuspendTreeJournal() override { return false; }
    void ResumeTreeJournal(bool) override {}

    // Create makes the tree's file grow through TreeResizeFork, so the forks must exist by now.
    // They learn of the tree only afterwards. Until then they have no place for overflow records,
    // and the tree's own first blocks must fit into the inline extents.
    api::status_t MakeExtentsTree() {
        extents = std::make_unique<CTreeHfs>(m_mm, this, HFS_ID_EXTENTS);
        api::status_t st = extents->Create(12, 0, 0);
        forks->SetExtentsTree(extents.get());
        return st;
    }

    MemDisk disk;
    HfsVolumeHeader vh{};
    uint32_t dirty = 0;
    CWndBitmap* bitmap;
    std::unique_ptr<CHfsAllocator> alloc;
    std::unique_ptr<CHfsForks> forks;
    std::unique_ptr<CTreeHfs> extents;

private:
    api::IMemoryManager* m_mm;
    api::ILog* m_log;
};

class HfsFork : public ::testing::Test {
protected:
    // The volume takes its memory from mm, so it has to be gone before the leak check.
    void TearDown() override {
        vol.reset();
        hfstest::ExpectNoLeak(mm);
    }
    testsupport::CapturedLog log{"hfs", 0xFF};
    core::TMemMgr mm{nullptr, 0};
    std::unique_ptr<MiniVolume> vol;
};

TEST_F(HfsFork, ExtentsTreeLivesInTheZone) {
    vol = std::make_unique<MiniVolume>(&mm, &log.log);
    EXPECT_EQ(vol->bitmap->GetZoneStart(), 1u);
    // An eighth of the volume: 4096 / 8 = 512 blocks, which makes blocks 1 to 512 with block 0 in
    // use.
    EXPECT_EQ(vol->bitmap->GetZoneLength(), 4096u / 8);
    ASSERT_EQ(vol->MakeExtentsTree(), api::OK);
    EXPECT_EQ(vol->vh.extentsFile.extents[0].startBlock, 1u); // taken from the zone's start
    EXPECT_EQ(vol->vh.extentsFile.logicalSize, uint64_t(vol->vh.extentsFile.totalBlocks) * 4096);
    EXPECT_TRUE(vol->dirty & 0x1002);
    ASSERT_EQ(vol->extents->Flush(), api::OK);
    // Node 0 is on the volume where the fork says.
    const uint8_t* n0 = vol->disk.bytes.data() + 4096;
    EXPECT_EQ(int8_t(n0[8]), HFS_NODE_HEADER);
}

TEST_F(HfsFork, NineFragmentsGrowShrinkAndReadBack) {
    vol = std::make_unique<MiniVolume>(&mm, &log.log);
    ASSERT_EQ(vol->MakeExtentsTree(), api::OK);
    // Fragment the free space outside the zone: 3 free blocks out of every 5.
    const uint32_t zoneEnd = uint32_t(vol->bitmap->GetZoneStart() + vol->bitmap->GetZoneLength());
    // Blocks b, b + 1 and b + 2 stay free while b + 3 and b + 4 are taken, so no free run made
    // here is longer than three blocks.
    for (uint32_t b = zoneEnd; b + 5 <= 4096; b += 5)
        if (vol->bitmap->IsFree(b + 3, 2)) vol->bitmap->MarkUsed(b + 3, 2);
    HfsForkData fork{};
    CRunList runs(&mm, CRunList::NO_LIMIT);
    // 163740 bytes need 40 blocks. In runs of three that is 13 full fragments and one block more:
    // eight fit into the fork record, and the other six share a single overflow record of up to
    // eight.
    uint64_t size = 40 * 4096 - 100; // 40 blocks: 14 fragments
    ASSERT_EQ(vol->forks->ResizeFork(&runs, &fork, HFS_FORK_DATA, 16, &size, HFS_RESIZE_FREE, nullptr), api::OK);
    EXPECT_EQ(fork.totalBlocks, 40u);
    EXPECT_EQ(fork.logicalSize, size);
    EXPECT_NE(fork.extents[7].blockCount, 0u);
    EXPECT_EQ(vol->extents->leafRecords(), 1u);
    // The overflow record starts where the inline extents end.
    uint32_t inl = 0;
    for (const auto& x : fork.extents) inl += x.blockCount;
    HfsExtentDescriptor rec[8];
    uint32_t start = 0;
    CRunList fresh(&mm, CRunList::NO_LIMIT);
    // Looks up the last block, number 39. The record found must begin at the sum of the inline
    // counts, since a gap or an overlap would map the later blocks wrongly.
    ASSERT_EQ(vol->forks->FindExtentRecord(&fork, HFS_FORK_DATA, 16, 39, rec, &start), api::OK);
    EXPECT_EQ(start, inl);
    // Data round trip across every fragment, read through a fresh run list.
    std::vector<uint8_t> data(static_cast<size_t>(size)), back(static_cast<size_t>(size));
    // i * 7 alone repeats every 256 bytes and would make all blocks alike. Adding the block number
    // lets a fragment read from the wrong place show up.
    for (size_t i = 0; i < data.size(); i++) data[i] = uint8_t(i * 7 + i / 4096);
    uint32_t done = 0;
    ASSERT_EQ(vol->forks->ForkIo(&runs, &fork, HFS_FORK_DATA, 16, 0, data.data(), uint32_t(data.size()), &done, true),
              api::OK);
    EXPECT_EQ(done, data.size());
    ASSERT_EQ(vol->forks->ForkIo(&fresh, &fork, HFS_FORK_DATA, 16, 0, back.data(), uint32_t(back.size()), &done, false),
              api::OK);
    EXPECT_EQ(back, data);
    // Past the logical size nothing moves.
    ASSERT_EQ(vol->forks->ForkIo(&fresh, &fork, HFS_FORK_DATA, 16, size + 5000, back.data(), 10, &done, false), api::OK);
    EXPECT_EQ(done, 0u);

    // The same size again only sets logicalSize.
    const uint32_t freeBefore = vol->vh.freeBlocks;
    // 163839 bytes still need 40 blocks, so nothing is allocated or given back.
    uint64_t same = 40 * 4096 - 1;
    ASSERT_EQ(vol->forks->ResizeFork(&runs, &fork, HFS_FORK_DATA, 16, &same, HFS_RESIZE_FREE, nullptr), api::OK);
    EXPECT_EQ(fork.logicalSize, same);
    EXPECT_EQ(vol->vh.freeBlocks, freeBefore);
    // Mode 2 keeps every block.
    uint32_t kept = 0;
    uint64_t small = 4096;
    // The last argument reports the blocks the new size needs, here 1, although the fork keeps all
    // 40.
    ASSERT_EQ(vol->forks->ResizeFork(&runs, &fork, HFS_FORK_DATA, 16, &small, HFS_RESIZE_KEEP, &kept), api::OK);
    EXPECT_EQ(kept, 1u);
    EXPECT_EQ(fork.totalBlocks, 40u);
    EXPECT_EQ(vol->vh.freeBlocks, freeBefore);
    // Below the inline extents: the overflow record goes, the blocks come back.
    ASSERT_EQ(vol->forks->ResizeFork(&runs, &fork, HFS_FORK_DATA, 16, &small, HFS_RESIZE_FREE, &kept), api::OK);
    EXPECT_EQ(fork.totalBlocks, 1u);
    EXPECT_EQ(fork.extents[1].blockCount, 0u);
    EXPECT_EQ(vol->extents->leafRecords(), 0u);
    // 40 - 1 = 39 blocks return to the free count.
    EXPECT_EQ(vol->vh.freeBlocks, freeBefore + 39);
    uint64_t zero = 0;
    ASSERT_EQ(vol->forks->ResizeFork(&runs, &fork, HFS_FORK_DATA, 16, &zero, HFS_RESIZE_FREE, nullptr), api::OK);
    EXPECT_EQ(fork.extents[0].blockCount, 0u);
    EXPECT_EQ(vol->vh.freeBlocks, freeBefore + 40);
}

// The extents file cannot keep overflow records about itself, so with all eight inline extents in
// use it can grow only by lengthening the last one.
TEST_F(HfsFork, FullExtentsFileGrowsOnlyInPlace) {
    vol = std::make_unique<MiniVolume>(&mm, &log.log);
    HfsForkData& f = vol->vh.extentsFile;
    for (uint32_t i = 0; i < 8; i++) {
        f.extents[i] = {1000 + i * 10, 2};
        vol->bitmap->MarkUsed(1000 + i * 10, 2);
    }
    f.totalBlocks = 16;
    f.logicalSize = 16 * 4096;
    // Four more blocks have to follow the last extent: 1070 with 2 blocks becomes 1070 with 6, up
    // to block 1075.
    uint64_t size = 20 * 4096;
    ASSERT_EQ(vol->forks->ResizeFork(nullptr, nullptr, HFS_FORK_DATA, HFS_ID_EXTENTS, &size, HFS_RESIZE_FREE, nullptr),
              api::OK);
    EXPECT_EQ(f.extents[7].blockCount, 6u);
    // Block 1076 is the next one needed. Once it is taken the growth must fail, although plenty of
    // blocks are free elsewhere.
    vol->bitmap->MarkUsed(1076, 1);
    size = 24 * 4096;
    EXPECT_EQ(vol->forks->ResizeFork(nullptr, nullptr, HFS_FORK_DATA, HFS_ID_EXTENTS, &size, HFS_RESIZE_FREE, nullptr),
              api::ERR_FS_NOCLUSTERS);
}

} // namespace

namespace {

// A fork of hundreds of one-block fragments (far more than 64 overflow
// records) grows in one call and shrinks to nothing; every run given back is
// offered for discard.
TEST_F(HfsFork, HundredsOfFragmentsShrinkToNothing) {
    vol = std::make_unique<MiniVolume>(&mm, &log.log, 16384);
    ASSERT_EQ(vol->MakeExtentsTree(), api::OK);
    const uint32_t zoneEnd = uint32_t(vol->bitmap->GetZoneStart() + vol->bitmap->GetZoneLength());
    // Taking every second block leaves only single free blocks outside the zone, so each block of
    // the fork becomes a fragment of its own.
    for (uint32_t b = zoneEnd + 1; b < 16384; b += 2)
        if (vol->bitmap->IsFree(b, 1)) vol->bitmap->MarkUsed(b, 1);
    uint64_t discarded = 0;
    uint32_t calls = 0;
    struct Sink {
        uint64_t* blocks;
        uint32_t* calls;
    } sink{&discarded, &calls};
    // A lambda without captures converts to a plain function pointer, so the counters are reached
    // through the context pointer instead.
    vol->forks->SetDiscard([](void* c, uint32_t, uint32_t n) {
        auto* s = static_cast<Sink*>(c);
        *s->blocks += n;
        ++*s->calls;
    }, &sink);
    const uint32_t freeBefore = vol->vh.freeBlocks;
    HfsForkData fork{};
    CRunList runs(&mm, CRunList::NO_LIMIT);
    uint64_t size = 700 * 4096;
    ASSERT_EQ(vol->forks->ResizeFork(&runs, &fork, HFS_FORK_DATA, 16, &size, HFS_RESIZE_FREE, nullptr), api::OK);
    EXPECT_EQ(fork.totalBlocks, 700u);
    // 700 fragments less the 8 inline ones leave 692, and at eight to a record that makes 87
    // records. The check leaves some room below that.
    EXPECT_GT(vol->extents->leafRecords(), 80u);
    // Blocks the extents tree took for itself while it grew. Emptying the fork removes the records
    // but does not shrink the tree's file, so these stay missing from the free count.
    const uint32_t treeBlocks = freeBefore - 700 - vol->vh.freeBlocks;
    uint64_t zero = 0;
    CRunList fresh(&mm, CRunList::NO_LIMIT); // mapped again from the records
    ASSERT_EQ(vol->forks->ResizeFork(&fresh, &fork, HFS_FORK_DATA, 16, &zero, HFS_RESIZE_FREE, nullptr), api::OK);
    EXPECT_EQ(fork.totalBlocks, 0u);
    EXPECT_EQ(vol->extents->leafRecords(), 0u);
    EXPECT_EQ(vol->vh.freeBlocks, freeBefore - treeBlocks);
    EXPECT_EQ(discarded, 700u);
    // No two of the blocks are neighbours, so each is offered in a call of its own.
    EXPECT_EQ(calls, 700u);
}

} // namespace
