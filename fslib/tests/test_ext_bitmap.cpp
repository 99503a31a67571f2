// The ext allocation bitmaps: the window bitmap's search rules on its own,
// and block and inode allocations and frees on writable copies of genext2fs
// images and of Debian's ext4 sample (flex_bg, 64-bit descriptors, metadata
// checksums), written back and then read by sleuthkit and the kernel.
#include <gtest/gtest.h>
#include <cstring>
#include "core/memmgr.h"
#include "ext_test_util.h"
#include "unix_test_doubles.h"

namespace {

using namespace exttest;
using namespace VORN::ExtFS2;
using VORN::BITMAP_FIND_MARK;
using VORN::BITMAP_FIND_WHOLE;

// A window bitmap of three 64-bit windows and a short last one, all free,
// whose group bitmaps lie in memory.
struct Windows {
    core::TMemMgr mm{nullptr, 0};
    CExtWndBitmap* bits = nullptr;
    std::vector<uint8_t> disk = std::vector<uint8_t>(32, 0);
    int failReads = 0, failWrites = 0; // the next ones that fail
    static api::status_t Read(void* context, uint64_t* offset, uint32_t count, void* buffer) {
        auto* self = static_cast<Windows*>(context);
        if (self->failReads > 0 && self->failReads--) return api::ERR_READ;
        std::memcpy(buffer, self->disk.data() + *offset, count);
        return api::OK;
    }
    static api::status_t Write(void* context, uint64_t* offset, uint32_t count, void* buffer) {
        auto* self = static_cast<Windows*>(context);
        if (self->failWrites > 0 && self->failWrites--) return api::ERR_WRITE;
        std::memcpy(self->disk.data() + *offset, buffer, count);
        return api::OK;
    }
    bool DiskBit(uint64_t bit) const { return (disk[bit / 8] >> (bit % 8)) & 1; }
    VORN::BitmapIo io{&Read, &Write};
    // mem: the bitmap's memory, the fixture's own when null.
    explicit Windows(api::IMemoryManager* mem = nullptr) {
        bits = CExtWndBitmap::New<CExtWndBitmap>(mem ? mem : &mm);
        if (!bits) return;
        bits->SetTailBitsUsed(true);
        if (bits->Init(3 * 64 + 40, 8, &io, this) != api::OK) {
            bits->Destroy();
            bits = nullptr;
            return;
        }
        for (uint64_t w = 0; w < bits->WindowCount(); ++w) bits->SetWindowFreeCount(w, uint16_t(bits->WindowBits(w)));
        bits->SetFreeCount(3 * 64 + 40);
    }
    ~Windows() {
        if (bits) bits->Destroy();
    }
};

TEST(ExtBitmap, WindowSearchRules) {
    Windows w;
    ASSERT_NE(w.bits, nullptr);
    CExtWndBitmap* b = w.bits;
    EXPECT_EQ(b->GetFreeCount(), 232u);
    b->MarkUsed(10, 20);  // window 0: free 0-9, 30-63
    b->MarkUsed(64, 100); // windows 1 and 2 up to 163
    EXPECT_EQ(b->GetFreeCount(), 112u);
    EXPECT_EQ(b->WindowFreeCount(1), 0);
    EXPECT_TRUE(b->IsUsed(64, 64));
    EXPECT_TRUE(b->IsFree(164, 68));
    EXPECT_TRUE(b->IsFree(232, 5)); // past the end counts as free
    uint64_t first = 0;
    // A run of 50 is found after the used windows, wrapping from a late hint.
    EXPECT_EQ(b->FindFree(50, 200, nullptr, nullptr, 0, &first), 50u);
    EXPECT_EQ(first, 164u);
    // No run of 100: the longest one (164-231) unless the whole count is required.
    EXPECT_EQ(b->FindFree(100, 0, nullptr, nullptr, 0, &first), 68u);
    EXPECT_EQ(first, 164u);
    EXPECT_EQ(b->FindFree(100, 0, nullptr, nullptr, BITMAP_FIND_WHOLE, &first), 0u);
    EXPECT_EQ(b->FindFree(200, 0, nullptr, nullptr, BITMAP_FIND_WHOLE, &first), 0u);
    // Without wrapping, a hint at the limit finds nothing; before it, only what lies below the limit.
    const uint64_t limit = 40;
    EXPECT_EQ(b->FindFree(5, 40, &limit, nullptr, EXT_FIND_NOWRAP, &first), 0u);
    EXPECT_EQ(b->FindFree(5, 12, &limit, nullptr, EXT_FIND_NOWRAP, &first), 5u);
    EXPECT_EQ(first, 30u);
    // A hint inside the zone starts after it; no run straddles it.
    b->SetZone(164, 30);
    EXPECT_EQ(b->FindFree(10, 170, nullptr, nullptr, 0, &first), 10u);
    EXPECT_EQ(first, 194u);
    EXPECT_EQ(b->FindFree(60, 0, nullptr, nullptr, 0, &first), 38u);
    EXPECT_EQ(first, 194u);
    b->SetZone(0, 0);
    // Marking through the search.
    EXPECT_EQ(b->FindFree(4, 0, nullptr, nullptr, BITMAP_FIND_MARK, &first), 4u);
    EXPECT_EQ(first, 0u);
    EXPECT_TRUE(b->IsUsed(0, 4));
    EXPECT_EQ(b->FindFirstFree(), 4u);
    // The last window's bits past the end read as used.
    uint8_t bytes[8] = {};
    b->MarkUsed(192, 1);
    ASSERT_EQ(b->Flush(nullptr, nullptr), api::OK);
    ASSERT_EQ(b->GetBits(bytes, 24, 8), api::OK);
    EXPECT_EQ(bytes[0], 0x01);
    EXPECT_EQ(bytes[4], 0x00);
    EXPECT_EQ(bytes[5], 0xFF);
    EXPECT_EQ(w.disk[24 + 7], 0xFF); // stored with the tail set
    EXPECT_EQ(w.disk[0], 0x0F);      // window 0 went to disk when the search left it
    uint64_t used = 0;
    ASSERT_EQ(b->GetUsedCountFrom(64, &used), api::OK);
    EXPECT_EQ(used, 101u);
}

// Window 1 (bits 64-127) mixed on disk: bits 64-71 used.
void MixWindowOne(Windows* w) {
    w->disk[8] = 0xFF;
    w->bits->SetWindowFreeCount(1, 56);
    w->bits->SetFreeCount(232 - 8);
}

// A mark the device keeps from being applied (its window cannot be read,
// or the window in memory cannot be written out to make room) is held: its
// bits read as used, no search answers them again, and the next Flush
// writes them.
TEST(ExtBitmap, MarkUsedThatCannotBeAppliedIsNotLost) {
    const struct {
        const char* name;
        bool failRead;
        uint64_t hint; // where the allocation is asked for
    } cases[] = {{"read of its window fails", true, 72},
                 {"write of the window in memory fails, the next all free", false, 128},
                 {"write of the window in memory fails, the next mixed", false, 72}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Windows w;
        ASSERT_NE(w.bits, nullptr);
        CExtWndBitmap* b = w.bits;
        MixWindowOne(&w);
        b->MarkUsed(0, 4); // window 0 in memory, changed
        if (c.failRead) {
            ASSERT_EQ(b->Flush(nullptr, nullptr), api::OK);
            w.failReads = 1;
        } else {
            w.failWrites = 1;
        }
        const uint64_t first = c.hint;
        uint64_t second = 0;
        b->MarkUsed(first, 8);
        EXPECT_EQ(b->HeldCount(), 1u);
        EXPECT_FALSE(b->IsFree(first, 8));
        EXPECT_TRUE(b->IsUsed(first, 8));
        EXPECT_TRUE(b->IsDirty());
        // The device answers again; nothing is flushed yet.
        ASSERT_EQ(b->FindFree(8, c.hint, nullptr, nullptr, BITMAP_FIND_MARK, &second), 8u);
        EXPECT_TRUE(second >= first + 8 || second + 8 <= first) << "allocated twice from " << second;
        EXPECT_EQ(b->GetFreeCount(), 232u - 8 - 4 - 16);
        uint8_t image[32] = {};
        ASSERT_EQ(b->GetBits(image, 0, 32), api::OK);
        EXPECT_EQ(image[first / 8], 0xFF);
        ASSERT_EQ(b->Flush(nullptr, nullptr), api::OK);
        EXPECT_EQ(b->HeldCount(), 0u);
        EXPECT_FALSE(b->IsDirty());
        for (uint64_t i = first; i < first + 8; i++) EXPECT_TRUE(w.DiskBit(i)) << "bit " << i;
        for (uint64_t i = 0; i < 4; i++) EXPECT_TRUE(w.DiskBit(i)) << "bit " << i;
        uint64_t used = 0;
        ASSERT_EQ(b->GetUsedCountFrom(0, &used), api::OK);
        EXPECT_EQ(used, 232u - b->GetFreeCount());
    }
}

// A free the device keeps from being applied is held and applied at the
// next Flush, not dropped with its blocks left used; one that still cannot
// be applied is reported and kept. Later marks over held ones give them up.
TEST(ExtBitmap, MarkFreeThatCannotBeAppliedIsNotLost) {
    Windows w;
    ASSERT_NE(w.bits, nullptr);
    CExtWndBitmap* b = w.bits;
    MixWindowOne(&w);
    w.failReads = 1;
    b->MarkFree(64, 4);
    EXPECT_EQ(b->HeldCount(), 1u);
    w.failReads = 1;
    EXPECT_EQ(b->Flush(nullptr, nullptr), api::ERR_READ);
    EXPECT_EQ(b->HeldCount(), 1u);
    EXPECT_FALSE(b->IsFree(64, 1)); // still used on the disk until applied
    ASSERT_EQ(b->Flush(nullptr, nullptr), api::OK);
    EXPECT_EQ(b->HeldCount(), 0u);
    for (uint64_t i = 64; i < 72; i++) EXPECT_EQ(w.DiskBit(i), i >= 68) << "bit " << i;
    EXPECT_EQ(b->WindowFreeCount(1), 60);
    EXPECT_EQ(b->GetFreeCount(), 232u - 4);

    // A held free marked used again, and a held allocation freed again: both given up.
    b->MarkUsed(0, 2); // window 0 in memory, changed
    w.failWrites = 1;
    b->MarkFree(68, 2);
    w.failWrites = 1;
    b->MarkUsed(72, 2);
    EXPECT_EQ(b->HeldCount(), 2u);
    b->MarkUsed(68, 2);
    b->MarkFree(72, 2);
    EXPECT_EQ(b->HeldCount(), 0u);
    ASSERT_EQ(b->Flush(nullptr, nullptr), api::OK);
    for (uint64_t i = 64; i < 76; i++) EXPECT_EQ(w.DiskBit(i), i >= 68 && i < 72) << "bit " << i;
    EXPECT_TRUE(w.DiskBit(0) && w.DiskBit(1));
    EXPECT_EQ(b->WindowFreeCount(1), 60);
    EXPECT_EQ(b->GetFreeCount(), 232u - 6);
}

// With no memory left, room for what a failing device holds back was made
// beforehand; a search that would mark a run it has no room to hold hands
// nothing out (the run would be neither marked nor held: the next search
// would hand it out again).
TEST(ExtBitmap, MarksHeldWithoutMemoryAreKeptOrRefused) {
    unixtest::FailingMemory mem;
    {
        Windows w(&mem);
        ASSERT_NE(w.bits, nullptr);
        CExtWndBitmap* b = w.bits;
        MixWindowOne(&w);
        mem.failFrom = mem.allocations + 1;
        // Held allocations in window 1, apart, fill the room made at Init.
        for (uint64_t k = 0; k < 8; k++) {
            w.failReads = 1;
            b->MarkUsed(72 + 2 * k, 1);
            ASSERT_TRUE(b->IsUsed(72 + 2 * k, 1)) << k;
        }
        EXPECT_EQ(b->HeldCount(), 8u);
        w.failReads = 0;
        b->MarkUsed(2, 1); // window 0 in memory, changed
        const uint64_t freeBefore = b->GetFreeCount();
        // Window 2 can only be made current by writing window 0 out.
        w.failWrites = 1;
        uint64_t first = 0;
        EXPECT_EQ(b->FindFree(4, 128, nullptr, nullptr, BITMAP_FIND_MARK, &first), 0u);
        w.failWrites = 0;
        EXPECT_EQ(b->GetFreeCount(), freeBefore);
        EXPECT_TRUE(b->IsFree(128, 4));
        // With memory and the device back, the search marks it and every
        // held mark reaches the disk.
        mem.failFrom = 0;
        ASSERT_EQ(b->FindFree(4, 128, nullptr, nullptr, BITMAP_FIND_MARK, &first), 4u);
        EXPECT_EQ(first, 128u);
        ASSERT_EQ(b->Flush(nullptr, nullptr), api::OK);
        EXPECT_EQ(b->HeldCount(), 0u);
        for (uint64_t k = 0; k < 8; k++) EXPECT_TRUE(w.DiskBit(72 + 2 * k)) << k;
        for (uint64_t i = 128; i < 132; i++) EXPECT_TRUE(w.DiskBit(i)) << "bit " << i;
        EXPECT_TRUE(w.DiskBit(2));
        EXPECT_EQ(b->GetFreeCount(), freeBefore - 4);
    }
    EXPECT_EQ(mem.live, 0);
}

struct RoundTrip {
    std::string name, image;
    uint64_t goal; // where the large allocation is asked for
};

// Allocations and frees through the superblock object; answers the runs kept.
void AllocateAndFree(CExtSuperBlock* sb, uint64_t goal, std::vector<std::pair<uint64_t, uint64_t>>* kept) {
    uint64_t first = 0, got = 0;
    ASSERT_EQ(sb->AllocateBlocks(0, 10, &first, &got), api::OK);
    ASSERT_EQ(got, 10u);
    ASSERT_TRUE(sb->BlockManager()->IsUsed(first, 10));
    // Two adjacent frees wait as one pending run until the next query.
    ASSERT_EQ(sb->FreeBlocks(first + 6, 4, false), api::OK);
    ASSERT_EQ(sb->FreeBlocks(first + 2, 4, false), api::OK);
    EXPECT_EQ(sb->BlockManager()->PendingLength(), 8u);
    EXPECT_TRUE(sb->BlockManager()->IsFree(first + 2, 8));
    EXPECT_EQ(sb->BlockManager()->PendingLength(), 0u);
    kept->push_back({first, 2});
    // More than a group asks for: at most one group's worth comes back.
    const uint64_t freeBefore = sb->GetFreeBlocks();
    ASSERT_EQ(sb->AllocateBlocks(goal, uint64_t(sb->BlocksPerGroup()) + 100, &first, &got), api::OK);
    EXPECT_GT(got, 0u);
    EXPECT_LE(got, sb->BlocksPerGroup());
    EXPECT_EQ(sb->GetFreeBlocks(), freeBefore - got);
    ASSERT_EQ(sb->FreeBlocks(first + got / 2, got - got / 2, false), api::OK);
    kept->push_back({first, got / 2});
    // Inodes: two allocated, the first given back.
    uint64_t a = 0, b = 0;
    ASSERT_EQ(sb->AllocateInodeId(&a), api::OK);
    ASSERT_EQ(sb->AllocateInodeId(&b), api::OK);
    EXPECT_GE(a, 11u);
    EXPECT_EQ(b, a + 1);
    sb->InodeManager()->MarkFree(a, 1);
}

TEST(ExtBitmap, AllocationsReadBackBySleuthkitAndTheKernel) {
    if (!testsupport::HaveTool("fsstat") || !testsupport::HaveTool("blkls")) GTEST_SKIP() << "sleuthkit is missing";
    if (const std::string why = KernelMountMissing(); !why.empty()) GTEST_SKIP() << why;
    testsupport::TempDir dir;
    std::vector<RoundTrip> trips;
    for (auto [blocks, bs] : {std::pair{8192, 1024}, std::pair{70000, 4096}}) {
        const std::string p = MakeGenext2fs(dir, "r" + std::to_string(bs) + ".img", blocks, bs, 4000);
        if (p.empty()) GTEST_SKIP() << "genext2fs is missing";
        trips.push_back({std::to_string(bs), p, bs == 4096 ? 40000u : 0u});
    }
    const std::string sample = ExtractExt4Sample(dir);
    if (sample.empty()) GTEST_SKIP() << "forensics-samples-ext4 is not installed";
    trips.push_back({"ext4 sample", sample, 20000});
    for (const RoundTrip& t : trips) {
        SCOPED_TRACE(t.name);
        const std::set<uint64_t> before = AllocatedBlocks(t.image);
        std::vector<std::pair<uint64_t, uint64_t>> kept;
        uint64_t freeBlocks = 0, freeInodes = 0;
        {
            ImageDevice dev(t.image, true);
            Mounted m(&dev);
            ASSERT_EQ(m.status, api::OK);
            ASSERT_FALSE(m.Volume()->IsReadOnly());
            AllocateAndFree(m.Sb(), t.goal, &kept);
            if (HasFailure()) return;
            ASSERT_EQ(m.fs->Flush(0), api::OK);
            freeBlocks = m.Sb()->GetFreeBlocks();
            freeInodes = m.Sb()->GetFreeInodes();
            // The volume bitmap after the changes equals what blkls reads from the disk.
            std::vector<uint8_t> bits;
            ASSERT_EQ(VolumeBitmap(m.fs, 0, &bits), api::OK);
            const std::set<uint64_t> after = AllocatedBlocks(t.image);
            uint64_t differ = 0;
            for (uint64_t n = 0; n < m.Sb()->GetTotalBlocks(); ++n)
                differ += ((bits[8 + n / 8] >> (n % 8)) & 1) != (after.count(n) ? 1 : 0);
            EXPECT_EQ(differ, 0u);
            std::set<uint64_t> expected = before;
            for (auto [first, count] : kept)
                for (uint64_t n = first; n < first + count; ++n) expected.insert(n);
            EXPECT_EQ(after, expected);
        }
        const FsStat stat = ReadFsStat(t.image);
        ASSERT_TRUE(stat.ok);
        EXPECT_EQ(stat.freeBlocks, freeBlocks);
        EXPECT_EQ(stat.freeInodes, freeInodes);
        uint64_t groupBlocks = 0, groupInodes = 0;
        for (const auto& g : stat.groups) groupBlocks += g.freeBlocks, groupInodes += g.freeInodes;
        EXPECT_EQ(groupBlocks, freeBlocks);
        EXPECT_EQ(groupInodes, freeInodes);
        // The kernel reads it: mounted read-only, then written to (which
        // reads and checks the bitmaps it allocates from).
        const uint64_t from = KernelLogLines();
        const std::string mnt = dir / "mnt";
        {
            KernelMount ro(t.image, mnt, "ro");
            ASSERT_TRUE(ro.Ok());
            std::string out;
            ASSERT_EQ(RunCommand("stat -f -c %f " + Quote(mnt), &out), 0);
            EXPECT_EQ(FirstNumber(out), freeBlocks);
            EXPECT_TRUE(KernelErrors(ro.Name(), from).empty());
        }
        {
            KernelMount rw(t.image, mnt, "rw");
            ASSERT_TRUE(rw.Ok());
            EXPECT_EQ(RunCommand("head -c 300000 /dev/urandom > " + Quote(mnt + "/new.bin") + " && sync -f " + Quote(mnt)), 0);
            const auto errors = KernelErrors(rw.Name(), from);
            EXPECT_TRUE(errors.empty()) << errors.front();
        }
    }
}

} // namespace
