// Checkpoints of the ReFS v1 volume: slots written in turn, the page read
// back by the bounded reader, unchanged checkpoints not written, failed
// writes, the pending frees of each slot, and page sealing.
#include <cstring>
#include <set>
#include <utility>
#include <vector>
#include <gtest/gtest.h>
#include "api/byteorder.h"
#include "fslib/refs1bufpool.h"
#include "fslib/refs1checkpoint.h"
#include "fslib/refs1checksum.h"
#include "fslib/refs1page.h"
#include "fslib/refsstatus.h"
#include "imagedevice.h"
#include "refs1_test_util.h"

namespace {

using namespace VORN;
using refs1test::Bytes;
using refs1test::World;

// Page numbers of slot 0 and slot 1 on the 64-page test device. Volume places the slots here and
// Stored() reads from the same numbers, so both must stay below 64 and differ from each other.
constexpr uint64_t kSlotBlocks[2] = {31, 40};

struct Roots {
    // The base makes two sets of roots differ in their references. In Roots(100), root 3 names
    // page 103 and carries checksum 100003; bytes 10 to 15 describe that checksum as CRC-64,
    // starting at descriptor offset 8 and 8 bytes long.
    explicit Roots(uint64_t base) {
        for (uint32_t i = 0; i < REFS1_CKPT_ROOTS; ++i) {
            api::PutLe64(bytes[i], base + i);
            bytes[i][10] = REFS1_CHECKSUM_CRC64;
            bytes[i][11] = 8;
            api::PutLe32(bytes[i] + 12, 8);
            api::PutLe64(bytes[i] + 16, base * 1000 + i);
        }
    }
    // The result only points into this object, the string and the extras, so they must outlive the
    // Write() that uses it. The tests build it inside the call, where a defaulted extras vector
    // lives until the statement ends.
    CmsCheckpointContent1 Content(const char* data = "", const Bytes& extras = {}, uint32_t extraCount = 0) const {
        CmsCheckpointContent1 c{};
        for (uint32_t i = 0; i < REFS1_CKPT_ROOTS; ++i) c.roots[i] = bytes[i];
        c.data = reinterpret_cast<const uint8_t*>(data);
        // strlen sets the length, so data with a zero byte inside would be stored only up to that
        // byte.
        c.dataLength = uint32_t(std::strlen(data));
        c.extras = extras.data();
        c.extraBytes = uint32_t(extras.size());
        c.extraCount = extraCount;
        return c;
    }
    uint8_t bytes[REFS1_CKPT_ROOTS][REFS1_ROOT_REF_BYTES]{};
};

struct Volume {
    // ckpt is given the addresses of the memory manager, device and space, so it is declared after
    // them: members are built in declaration order and destroyed in reverse. The device starts as
    // zeros, which the reader must not accept as a checkpoint.
    Volume() : device(Bytes(64 * REFS1_PAGE_BYTES, 0)), ckpt(&w.mm, &device, &space) {
        EXPECT_EQ(ckpt.Init(), api::OK);
        for (uint32_t i = 0; i < 2; ++i) ckpt.Slot(i).block = kSlotBlocks[i];
        // The first checkpoint written takes sequence 8 and the next 9. A refused write must leave
        // this at 7.
        ckpt.sequence = 7;
    }
    // The page stored in slot i, read back; its status.
    api::status_t Stored(uint32_t i, CmsCheckpointView1* view) {
        // The page is copied into the member and the view points into that copy. Another call
        // replaces the bytes, so roots and data of an earlier view must be checked or moved first;
        // its plain numbers stay valid.
        page.assign(device.Memory().begin() + kSlotBlocks[i] * REFS1_PAGE_BYTES,
                    device.Memory().begin() + (kSlotBlocks[i] + 1) * REFS1_PAGE_BYTES);
        return RefsReadCheckpoint1(page.data(), REFS1_PAGE_BYTES, view);
    }
    World w;
    testsupport::ImageDevice device;
    CmsSpace1 space;
    CmsCheckpoints1 ckpt;
    Bytes page;
};

TEST(Refs1Checkpoint, ChangingCheckpointsAlternateSlotsWithRisingSequences) {
    Volume v;
    const Roots a(100), b(200);
    // Slot 0 is current at the start and a write goes to the other slot, so the first checkpoint
    // lands in slot 1 and the second in slot 0.
    ASSERT_EQ(v.ckpt.Write(v.w.ctx.get(), REFS1_CKPT_WRITE_PAGE, a.Content("first")), api::OK);
    ASSERT_EQ(v.ckpt.Write(v.w.ctx.get(), REFS1_CKPT_WRITE_PAGE, b.Content()), api::OK);
    CmsCheckpointView1 one{}, zero{};
    ASSERT_EQ(v.Stored(1, &one), api::OK);
    EXPECT_EQ(one.sequence, 8u);
    EXPECT_EQ(one.refCount, 6u);
    // This must stop the test on a wrong length, since the comparison below reads five bytes.
    ASSERT_EQ(one.dataLength, 5u);
    EXPECT_EQ(std::memcmp(one.data, "first", 5), 0);
    for (uint32_t i = 0; i < REFS1_CKPT_ROOTS; ++i)
        EXPECT_EQ(std::memcmp(one.roots[i], a.bytes[i], REFS1_ROOT_REF_BYTES), 0) << i;
    // The layout: self area at (4 x 0 + 131) & ~7, references behind it.
    const uint8_t* p = v.page.data();
    EXPECT_EQ(api::GetLe64(p), kSlotBlocks[1]);
    EXPECT_EQ(api::GetLe64(p + 8), 8u);
    EXPECT_EQ(api::GetLe64(p + 32), 1u);
    // With no extras, 131 & ~7 gives 128. The 24 bytes there hold the slot's own block number, an
    // 8-byte descriptor header and one CRC-64.
    EXPECT_EQ(api::GetLe32(p + REFS1_CKPT_SELF_AREA), 128u);
    EXPECT_EQ(api::GetLe32(p + REFS1_CKPT_SELF_AREA + 4), 24u);
    EXPECT_EQ(api::GetLe64(p + 128), kSlotBlocks[1]);
    // References follow the self area: 128 + 24 = 152. At 24 bytes apiece the sixth starts at 152
    // + 5 x 24 = 272, and the data begins behind it at 296.
    EXPECT_EQ(api::GetLe32(p + REFS1_CKPT_REF_OFFSETS), 152u);
    EXPECT_EQ(api::GetLe32(p + REFS1_CKPT_REF_OFFSETS + 20), 272u);
    EXPECT_EQ(api::GetLe32(p + REFS1_CKPT_DATA), 296u);

    // This call overwrites the page that p and the pointers in one refer to, so the checks of slot
    // 1 have to come before it.
    ASSERT_EQ(v.Stored(0, &zero), api::OK);
    EXPECT_EQ(zero.sequence, 9u);
    EXPECT_EQ(zero.dataLength, 0u);
    // A checkpoint without data stores offset 0, not the 296 where data would have started.
    EXPECT_EQ(api::GetLe32(v.page.data() + REFS1_CKPT_DATA), 0u);
    EXPECT_EQ(std::memcmp(zero.roots[3], b.bytes[3], REFS1_ROOT_REF_BYTES), 0);
}

TEST(Refs1Checkpoint, NothingChangedWritesNothingOnceBothSlotsHoldIt) {
    Volume v;
    const Roots a(100), b(200);
    ASSERT_EQ(v.ckpt.Write(v.w.ctx.get(), REFS1_CKPT_WRITE_PAGE, a.Content()), api::OK);
    ASSERT_EQ(v.ckpt.Write(v.w.ctx.get(), REFS1_CKPT_WRITE_PAGE, b.Content()), api::OK);
    // Slot 1 still holds a: b goes there too, so that both slots hold b.
    ASSERT_EQ(v.ckpt.Write(v.w.ctx.get(), REFS1_CKPT_WRITE_PAGE, b.Content()), api::OK);
    EXPECT_EQ(v.device.writes.size(), 3u);
    // The newest checkpoint and the slot next in turn now both hold b, so these calls succeed
    // without reaching the device.
    ASSERT_EQ(v.ckpt.Write(v.w.ctx.get(), REFS1_CKPT_WRITE_PAGE, b.Content()), api::OK);
    ASSERT_EQ(v.ckpt.Write(v.w.ctx.get(), REFS1_CKPT_WRITE_PAGE, b.Content()), api::OK);
    EXPECT_EQ(v.device.writes.size(), 3u);
    // Other data is a change.
    ASSERT_EQ(v.ckpt.Write(v.w.ctx.get(), REFS1_CKPT_WRITE_PAGE, b.Content("x")), api::OK);
    // The data is compared along with the roots: one added byte is enough to cause a write.
    EXPECT_EQ(v.device.writes.size(), 4u);
}

// A state equal to the older slot's but not to the newest checkpoint is
// written: skipping it would leave the newer, different one in charge.
TEST(Refs1Checkpoint, AStateBackToTheOlderSlotsIsStillWritten) {
    Volume v;
    const Roots a(100), b(200);
    ASSERT_EQ(v.ckpt.Write(v.w.ctx.get(), REFS1_CKPT_WRITE_PAGE, a.Content()), api::OK);
    ASSERT_EQ(v.ckpt.Write(v.w.ctx.get(), REFS1_CKPT_WRITE_PAGE, b.Content()), api::OK);
    // The target, slot 1, already holds a under sequence 8, but the newest is b in slot 0 under
    // sequence 9. Writing a again gives slot 1 sequence 10 and makes it the newest.
    ASSERT_EQ(v.ckpt.Write(v.w.ctx.get(), REFS1_CKPT_WRITE_PAGE, a.Content()), api::OK);
    EXPECT_EQ(v.device.writes.size(), 3u);
    CmsCheckpointView1 one{};
    ASSERT_EQ(v.Stored(1, &one), api::OK);
    EXPECT_EQ(one.sequence, 10u);
}

TEST(Refs1Checkpoint, ExtraReferencesAreStoredBehindTheData) {
    Volume v;
    const Roots a(100);
    // Two extra references lie back to back: the first takes 32 bytes and has 8 bytes of
    // checksums, the second takes 64 and has 20. Their length fields are at 12 and at 32 + 12 =
    // 44.
    Bytes extras(32 + 64, 0);
    api::PutLe64(extras.data(), 0x700);
    api::PutLe32(extras.data() + 12, 8);
    api::PutLe64(extras.data() + 16, 0x1122);
    api::PutLe64(extras.data() + 32, 0x701);
    api::PutLe32(extras.data() + 44, 20);
    ASSERT_EQ(v.ckpt.Write(v.w.ctx.get(), REFS1_CKPT_WRITE_PAGE, a.Content("abc", extras, 2)), api::OK);
    CmsCheckpointView1 one{};
    ASSERT_EQ(v.Stored(1, &one), api::OK);
    EXPECT_EQ(one.refCount, 8u);
    EXPECT_EQ(one.extraCount, 2u);
    const uint8_t* p = v.page.data();
    // The offset table takes 4 bytes more per extra, which pushes the self area back: 8 + 131 =
    // 139, rounded down to 136. The data then starts at 136 + 24 + 6 x 24 = 304.
    const uint32_t j = (4 * 2 + 131) & ~7u;
    EXPECT_EQ(api::GetLe32(p + REFS1_CKPT_SELF_AREA), j);
    EXPECT_EQ(api::GetLe32(p + REFS1_CKPT_DATA), j + 168);
    const uint32_t e0 = api::GetLe32(p + REFS1_CKPT_REF_OFFSETS + 24);
    const uint32_t e1 = api::GetLe32(p + REFS1_CKPT_REF_OFFSETS + 28);
    // The three data bytes end at 307, and the extras start at the next multiple of 8, which is
    // 312. The second follows 32 bytes later at 344.
    EXPECT_EQ(e0, (j + 168 + 3 + 7) & ~7u);
    EXPECT_EQ(e1, e0 + 32);
    EXPECT_EQ(api::GetLe64(p + e0 + 16), 0x1122u);
    EXPECT_EQ(api::GetLe64(p + e1), 0x701u);
    // Unchanged extras are recognised as such.
    ASSERT_EQ(v.ckpt.Write(v.w.ctx.get(), REFS1_CKPT_WRITE_PAGE, a.Content("abc", extras, 2)), api::OK);
    ASSERT_EQ(v.ckpt.Write(v.w.ctx.get(), REFS1_CKPT_WRITE_PAGE, a.Content("abc", extras, 2)), api::OK);
    // The first write filled slot 1 and the second slot 0; the third found the same state in both
    // and was skipped.
    EXPECT_EQ(v.device.writes.size(), 2u);
}

TEST(Refs1Checkpoint, ABodyTooBigForThePageIsRefusedNotCut) {
    Volume v;
    const Roots a(100);
    // The data would start at 296, so this length runs 96 bytes past the end of the page.
    const std::string big(REFS1_PAGE_BYTES - 200, 'd');
    EXPECT_EQ(v.ckpt.Write(v.w.ctx.get(), REFS1_CKPT_WRITE_PAGE, a.Content(big.c_str())), REFS_INVALID_PARAMETER);
    // The length field claims 4000 bytes of checksums in a 32-byte buffer. Trusting it would read
    // far beyond the extras, so the write has to compare it with extraBytes first.
    Bytes lying(32, 0);
    api::PutLe32(lying.data() + 12, 4000); // more than it holds
    EXPECT_EQ(v.ckpt.Write(v.w.ctx.get(), REFS1_CKPT_WRITE_PAGE, a.Content("", lying, 1)), REFS_INVALID_PARAMETER);
    EXPECT_TRUE(v.device.writes.empty());
    // A refused write must leave no trace: a used-up sequence or a switched slot would send the
    // next good checkpoint to slot 0, while the test expects it in slot 1.
    EXPECT_EQ(v.ckpt.sequence, 7u);
    EXPECT_EQ(v.ckpt.Current(), 0u);
    ASSERT_EQ(v.ckpt.Write(v.w.ctx.get(), REFS1_CKPT_WRITE_PAGE, a.Content()), api::OK);
    CmsCheckpointView1 one{};
    EXPECT_EQ(v.Stored(1, &one), api::OK);
}

TEST(Refs1Checkpoint, ReadOnlyWritesNothing) {
    Volume v;
    // A read-only volume answers OK without writing, so callers need no special case. The second
    // call shows that further flag bits do not change this.
    v.ckpt.readOnly = true;
    const Roots a(100);
    EXPECT_EQ(v.ckpt.Write(v.w.ctx.get(), REFS1_CKPT_WRITE_PAGE, a.Content()), api::OK);
    EXPECT_EQ(v.ckpt.Write(v.w.ctx.get(), REFS1_CKPT_WRITE_PAGE | 0xE, a.Content()), api::OK);
    EXPECT_TRUE(v.device.writes.empty());
}

// Pending frees of a slot go back only when its own last checkpoint and
// the newer one of the other slot are both on the disk.
TEST(Refs1Checkpoint, PendingFreesAreReleasedTwoCheckpointsLater) {
    Volume v;
    // This is more than the 12 blocks freed below, and granted1 ends at exactly those 12.
    v.space.wanted1 = 100;
    CmsTrCtx1* ctx = v.w.ctx.get();
    // Four different contents make sure that no write is skipped as unchanged; a skipped one would
    // not move the slots on, and the frees would stay pending.
    const Roots a(100), b(200), c(300), d(400);
    ASSERT_EQ(v.ckpt.Write(ctx, REFS1_CKPT_WRITE_PAGE, a.Content()), api::OK); // slot 1
    ASSERT_EQ(v.ckpt.AddPendingFree(ctx, 1000, 8), api::OK);                   // held by slot 1
    ASSERT_EQ(v.ckpt.AddPendingFree(ctx, 1010, 2), api::OK);
    EXPECT_EQ(v.ckpt.PendingAmount(), 10u);
    bool pending = false;
    // PendingRun() answers how far the state of the first block lasts, within the limit given.
    // Blocks 1000 to 1007 are pending, so 4 remain from 1004.
    EXPECT_EQ(v.ckpt.PendingRun(ctx, 1004, 100, &pending), 4u);
    EXPECT_TRUE(pending);
    // From 990 the run is the 10 blocks before 1000, and the flag says they are not pending.
    EXPECT_EQ(v.ckpt.PendingRun(ctx, 990, 100, &pending), 10u);
    EXPECT_FALSE(pending);
    // The gap covers 1008 and 1009, but the limit of 1 cuts the answer short.
    EXPECT_EQ(v.ckpt.PendingRun(ctx, 1008, 1, &pending), 1u);
    EXPECT_FALSE(pending);
    // Units of 4 blocks from 998: 1000..1007 -> units 0..2, 1010..1011 -> 3.
    uint8_t bitmap[4]{};
    // The shift of 2 makes units of 4 blocks, so 20 blocks are 5 units. The last, 1014 to 1017,
    // holds nothing pending, so its bit stays clear and the byte is 0x0F.
    v.ckpt.MarkPendingRanges(ctx, 998, 20, 2, bitmap);
    EXPECT_EQ(bitmap[0], 0x0F);
    // A whole region given back over pages already pending counts only the
    // pages new to the set.
    ASSERT_EQ(v.ckpt.AddPendingFree(ctx, 1000, 12), api::OK);
    // Only 1008 and 1009 are new in 1000 to 1011, so the amount grows from 10 to 12. Counting
    // blocks twice would later give back more space than was freed.
    EXPECT_EQ(v.ckpt.PendingAmount(), 12u);
    EXPECT_EQ(v.ckpt.PendingRun(ctx, 1000, 100, &pending), 12u);
    EXPECT_TRUE(pending);

    // This checkpoint goes to slot 0 and leaves slot 1 as it is, so the frees held by slot 1 have
    // to wait.
    ASSERT_EQ(v.ckpt.Write(ctx, REFS1_CKPT_WRITE_PAGE, b.Content()), api::OK); // slot 0
    EXPECT_EQ(v.ckpt.PendingAmount(), 12u);
    // Slot 1 is overwritten, so the checkpoint that could still refer to these blocks is gone, and
    // its 12 blocks go to the space.
    ASSERT_EQ(v.ckpt.Write(ctx, REFS1_CKPT_WRITE_PAGE, c.Content()), api::OK); // slot 1 again
    EXPECT_EQ(v.ckpt.PendingAmount(), 0u);
    EXPECT_EQ(v.space.granted1, 12u);
    EXPECT_EQ(v.ckpt.PendingRun(ctx, 1000, 12, &pending), 12u);
    EXPECT_FALSE(pending);
    ASSERT_EQ(v.ckpt.Write(ctx, REFS1_CKPT_WRITE_PAGE, d.Content()), api::OK);
}

// The pending-free units of a range come from the rows of both slots:
// every unit holding a pending page is set, no other, for rows that start
// before the range, run past it, touch each other or sit in either slot.
TEST(Refs1Checkpoint, PendingRangesMarkTheirUnits) {
    using Rows = std::vector<std::pair<uint64_t, uint64_t>>;
    // The shift is the base-2 logarithm of the unit size in pages: 0 gives 128 units of one page,
    // 2 gives 32 units of four, 7 a single unit. Rows are pairs of first page and count.
    struct Case {
        const char* name;
        uint32_t shift;
        Rows slot0, slot1;
    };
    constexpr uint64_t kFirst = 1000, kCount = 128;
    // Rows are clipped to pages 1000 to 1127. For example, {990, 13} reaches 1002 and marks only
    // unit 0, while {1126, 10} marks only unit 31. The last case ends at 999 and starts again at
    // 1128, just outside on both sides.
    const Case cases[] = {
        {"none", 2, {}, {}},
        {"one page in a unit's middle", 2, {{kFirst + 9, 1}}, {}},
        {"a row from before the range", 2, {{990, 13}}, {}},
        {"a row past the end", 2, {}, {{kFirst + 126, 10}}},
        {"adjacent rows", 2, {{kFirst + 20, 3}, {kFirst + 23, 2}}, {}},
        {"both slots", 2, {{kFirst + 4, 2}, {kFirst + 60, 1}}, {{kFirst + 6, 5}, {kFirst + 100, 8}}},
        {"page units", 0, {{kFirst + 3, 2}}, {{kFirst + 100, 1}}},
        {"one unit for the range", 7, {}, {{kFirst + 64, 1}}},
        {"outside only", 2, {{900, 100}}, {{kFirst + kCount, 50}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Volume v;
        CmsTrCtx1* ctx = v.w.ctx.get();
        // A plain set of pages serves as the model, so the expected bits do not depend on how the
        // checkpoint code stores or joins its rows.
        std::set<uint64_t> pending;
        for (uint32_t slot = 0; slot < 2; ++slot) {
            // AddPendingFree() files rows under the current slot. Setting it by hand fills either
            // slot without writing checkpoints, which could release rows.
            v.ckpt.SetCurrent(slot);
            for (const auto& [at, n] : slot ? c.slot1 : c.slot0) {
                ASSERT_EQ(v.ckpt.AddPendingFree(ctx, at, n), api::OK);
                for (uint64_t p = at; p < at + n; ++p) pending.insert(p);
            }
        }
        const uint64_t units = kCount >> c.shift;
        // One byte more than the units take: it must stay untouched.
        std::vector<uint8_t> got((units + 7) / 8 + 1), want(got.size());
        v.ckpt.MarkPendingRanges(ctx, kFirst, kCount, c.shift, got.data());
        // A unit is marked as soon as one of its pages is pending. Bits count from the lowest of
        // each byte, so unit 9 is bit 1 of byte 1.
        for (uint64_t u = 0; u < units; ++u)
            for (uint64_t p = kFirst + (u << c.shift); p < kFirst + ((u + 1) << c.shift); ++p)
                if (pending.count(p)) want[u >> 3] |= uint8_t(1u << (u & 7));
        EXPECT_EQ(got, want);
    }
}

// A failed checkpoint write is answered; the newest good checkpoint stays
// on the disk and the frees it still needs are kept.
TEST(Refs1Checkpoint, AFailedWriteIsAnsweredAndKeepsTheOlderCheckpoint) {
    // The number is the index of the first device write that fails: 0 leaves no checkpoint at all,
    // 1 leaves the first, 2 leaves the first two.
    for (int failAt = 0; failAt < 3; ++failAt) {
        SCOPED_TRACE(failAt);
        Volume v;
        CmsTrCtx1* ctx = v.w.ctx.get();
        const Roots roots[] = {Roots(100), Roots(200), Roots(300)};
        v.device.failFromWrite = failAt;
        api::status_t first = api::OK;
        int failed = -1;
        for (int i = 0; i < 3; ++i) {
            ASSERT_EQ(v.ckpt.AddPendingFree(ctx, 1000 + 10 * uint64_t(i), 4), api::OK);
            const api::status_t st = v.ckpt.Write(ctx, REFS1_CKPT_WRITE_PAGE, roots[i].Content());
            // Only the first failure is kept. The loop goes on afterwards to show that further
            // attempts do not release frees either.
            if (st && failed < 0) {
                first = st;
                failed = i;
            }
        }
        EXPECT_EQ(first, api::ERR_WRITE);
        EXPECT_EQ(failed, failAt);
        // Whatever checkpoint is newest on the disk is one that was written
        // in full, and nothing it references was released.
        CmsCheckpointView1 views[2]{};
        const bool ok0 = v.Stored(0, &views[0]) == api::OK;
        const Bytes page0 = v.page;
        // The root pointer leads into v.page, which the next Stored() overwrites. It is moved to
        // the same offset in the copy; root 0 is enough, as no other is compared.
        if (ok0) views[0].roots[0] = page0.data() + (views[0].roots[0] - v.page.data());
        const bool ok1 = v.Stored(1, &views[1]) == api::OK;
        if (failAt == 0) {
            EXPECT_FALSE(ok0 || ok1);
        } else {
            ASSERT_TRUE(ok0 || ok1);
            // With two readable slots the higher sequence wins. For failAt 2 these are 8 in slot 1
            // and 9 in slot 0, so the newest must hold Roots(200).
            const uint32_t newest = ok0 && ok1 ? (views[0].sequence > views[1].sequence ? 0 : 1) : ok0 ? 0 : 1;
            const uint32_t written = uint32_t(failAt - 1);
            EXPECT_EQ(std::memcmp(views[newest].roots[0], roots[written].bytes[0], REFS1_ROOT_REF_BYTES), 0);
        }
        // The frees given up after the first checkpoint went once the second
        // was on the disk; none went while the newest write had failed.
        EXPECT_EQ(v.ckpt.PendingAmount(), failAt == 2 ? 8u : 12u);
    }
}

TEST(Refs1Checkpoint, AFailedTablePageWriteStopsCheckpoints) {
    Volume v;
    const Roots a(100);
    int tableA = 0, tableB = 0;
    // The addresses only tell the failed tables apart; nothing is stored in the two integers.
    // While a failure is on record, Write() answers its status and does not touch the device,
    // since a checkpoint could refer to a table page that was not written.
    v.ckpt.MarkWriteFailed(api::ERR_WRITE, &tableA);
    v.ckpt.MarkWriteFailed(api::ERR_WRITE, &tableB);
    EXPECT_EQ(v.ckpt.Write(v.w.ctx.get(), REFS1_CKPT_WRITE_PAGE, a.Content()), api::ERR_WRITE);
    // Clearing one table must not clear the other's failure, so the next write is still refused.
    v.ckpt.ClearWriteFailure(&tableA);
    EXPECT_EQ(v.ckpt.Write(v.w.ctx.get(), REFS1_CKPT_WRITE_PAGE, a.Content()), api::ERR_WRITE);
    EXPECT_TRUE(v.device.writes.empty());
    v.ckpt.ClearWriteFailure(&tableB);
    EXPECT_EQ(v.ckpt.Write(v.w.ctx.get(), REFS1_CKPT_WRITE_PAGE, a.Content()), api::OK);
    EXPECT_EQ(v.device.writes.size(), 1u);
}

TEST(Refs1Checkpoint, DamagedPagesAreRefused) {
    Volume v;
    const Roots a(100);
    ASSERT_EQ(v.ckpt.Write(v.w.ctx.get(), REFS1_CKPT_WRITE_PAGE, a.Content("data")), api::OK);
    CmsCheckpointView1 view{};
    ASSERT_EQ(v.Stored(1, &view), api::OK);
    // A copy is kept so that every case starts from the same intact page and contains just one
    // kind of damage.
    const Bytes good = v.page;
    struct Damage {
        const char* name;
        uint32_t offset, value;
    };
    // The intact page has its self area at 128, its first reference at 152 and its data at 296. So
    // 112 lies before the self area, 156 is no multiple of 8, and byte 400 is beyond the data but
    // still under the checksum.
    const Damage damage[] = {
        {"flipped body byte", 400, 0x55},       {"self area outside", REFS1_CKPT_SELF_AREA, 16380},
        {"five references", REFS1_CKPT_REF_COUNT, 5}, {"reference too low", REFS1_CKPT_REF_OFFSETS, 112},
        {"reference unaligned", REFS1_CKPT_REF_OFFSETS, 156}, {"reference outside", REFS1_CKPT_REF_OFFSETS, 16376},
        {"data outside", REFS1_CKPT_DATA + 4, 16384},  {"too many references", REFS1_CKPT_REF_COUNT, 4097},
    };
    for (const Damage& d : damage) {
        SCOPED_TRACE(d.name);
        Bytes page = good;
        api::PutLe32(page.data() + d.offset, d.value);
        // Reseal so that only the bounds can refuse it (except the first).
        const uint32_t area = api::GetLe32(page.data() + REFS1_CKPT_SELF_AREA);
        // The area is read after the damage. When it was itself moved out of the page, sealing
        // there is impossible and the page is passed on unsealed.
        if (d.offset != 400 && area < REFS1_PAGE_BYTES - 24) {
            ASSERT_EQ(RefsSealPage1(page.data(), REFS1_PAGE_BYTES, kSlotBlocks[1], area, 24, false, 2), api::OK);
        }
        EXPECT_EQ(RefsReadCheckpoint1(page.data(), REFS1_PAGE_BYTES, &view), REFS_DISK_CORRUPT);
    }
}

TEST(Refs1Page, SealAndVerifyTheSelfArea) {
    // A non-zero filling shows that sealing sets the fields of the area itself and does not rely
    // on a cleared page.
    Bytes page(REFS1_PAGE_BYTES, 0x5A);
    ASSERT_EQ(RefsSealPage1(page.data(), REFS1_PAGE_BYTES, 77, 200, 24, false, REFS1_CHECKSUM_CRC64), api::OK);
    EXPECT_EQ(api::GetLe64(page.data() + 200), 77u);
    EXPECT_EQ(page[210], REFS1_CHECKSUM_CRC64);
    const Bytes sealed = page;
    // The last two arguments select verifying and method 0. The page was sealed with CRC-64 and a
    // changed bit is still found below, so verifying goes by the method stored in the page.
    EXPECT_EQ(RefsSealPage1(page.data(), REFS1_PAGE_BYTES, 77, 200, 24, true, 0), api::OK);
    EXPECT_EQ(page, sealed); // verifying leaves the page as it was
    page[5000] ^= 1;
    EXPECT_EQ(RefsSealPage1(page.data(), REFS1_PAGE_BYTES, 77, 200, 24, true, 0), REFS1_CHECKSUM_MISMATCH);
    // The 24-byte area would end 16 bytes past the page. Sealing and verifying answer this with
    // different statuses.
    EXPECT_EQ(RefsSealPage1(page.data(), REFS1_PAGE_BYTES, 77, REFS1_PAGE_BYTES - 8, 24, true, 0),
              REFS1_AREA_OUTSIDE_VERIFY);
    EXPECT_EQ(RefsSealPage1(page.data(), REFS1_PAGE_BYTES, 77, REFS1_PAGE_BYTES - 8, 24, false, 2),
              REFS1_AREA_OUTSIDE_SEAL);
    // An area too small for the method's descriptor cannot be sealed.
    EXPECT_EQ(RefsSealPage1(page.data(), REFS1_PAGE_BYTES, 77, 200, 16, false, 2), REFS1_AREA_OUTSIDE_SEAL);
}

TEST(Refs1Page, DataErrorsAreNotFailures) {
    // The function answers false for success and for the checksum and device data errors listed
    // here, and true for other failures such as a full disk. REFS_DISK_CORRUPT counts among the
    // latter.
    for (api::status_t st : {api::OK, REFS_CHECKSUM_ERROR_DATA, REFS_DEVICE_DATA_ERROR, REFS1_CHECKSUM_MISMATCH})
        EXPECT_FALSE(RefsIsDataError1(st)) << std::hex << st;
    for (api::status_t st : {REFS_DISK_FULL, api::ERR_NOMEMORY, REFS_DISK_CORRUPT})
        EXPECT_TRUE(RefsIsDataError1(st)) << std::hex << st;
}

TEST(Refs1BufferPool, TenBuffersThenNone) {
    World w;
    CmsBufferPool1 pool(&w.mm);
    ASSERT_EQ(pool.Init(10, REFS1_PAGE_BYTES), api::OK);
    // A second Init() succeeds but changes neither count nor size; otherwise the ten takes below
    // would run out after three.
    ASSERT_EQ(pool.Init(3, 1), api::OK); // kept as it is
    std::vector<uint8_t*> taken;
    for (int i = 0; i < 10; ++i) taken.push_back(pool.Take());
    for (uint8_t* b : taken) ASSERT_NE(b, nullptr);
    // An empty pool answers null and does not grow, so callers have to check the result.
    EXPECT_EQ(pool.Take(), nullptr);
    EXPECT_EQ(pool.InUse(), 10u);
    EXPECT_TRUE(pool.Return(taken[4]));
    // Returning a buffer twice is refused; accepting it could hand the same memory to two users
    // later. A pointer from outside the pool is refused too.
    EXPECT_FALSE(pool.Return(taken[4]));
    uint8_t other = 0;
    EXPECT_FALSE(pool.Return(&other));
    EXPECT_EQ(pool.Take(), taken[4]);
}

} // namespace
