// ReFS v3 verified node blocks: a node read again at its place against the
// same checksum values comes from the kept block, and a write over any of
// its clusters sends the next load back to the device. Over a real page and
// the reference its object table holds for it.
#include <cstring>
#include <memory>
#include <string>
#include <vector>
#include <gtest/gtest.h>
#include "core/memmgr.h"
#include "fslib/refsnodeio.h"
#include "fslib/refsverifiednodes.h"
#include "refs_page_fixture.h"
#include "unix_test_doubles.h"
#include "wholefile.h"

namespace {

using Bytes = std::vector<uint8_t>;
using namespace VORN;

class RefsVerifiedNodesTest : public RefsPageFixture {
protected:
    void SetUp() override {
        RefsPageFixture::SetUp();
        if (!Ready()) return;
        ASSERT_NE(ref.type, REFS_CHECKSUM_NONE);
        volume.verified = &kept;
    }

    // Loads the node; the block's bytes, empty on failure.
    api::status_t Load(const RefsPageReference* r, Bytes* out) {
        uint8_t* block = nullptr;
        const api::status_t st = RefsLoadNode(&volume, where, r, true, &block);
        out->clear();
        if (block) {
            out->assign(block, block + 16384);
            mm.Free(block);
        }
        return st;
    }

    RefsVerifiedNodes kept{&mm, 1 << 20};
};

TEST_F(RefsVerifiedNodesTest, ALoadAgainComesFromTheKeptBlockUntilAWriteLandsOnIt) {
    // Writes (first cluster, clusters) and whether the node's kept block goes.
    const struct {
        uint64_t first, count;
        bool lands;
    } writes[] = {{4, 1, true}, {7, 1, true}, {2, 3, true}, {6, 4, true}, {0, 12, true},
                  {3, 1, false}, {8, 2, false}, {0, 4, false}};
    for (const auto& w : writes) {
        SCOPED_TRACE(std::to_string(w.first) + "+" + std::to_string(w.count));
        kept.Clear();
        Bytes read, again;
        std::copy(page.begin(), page.end(), dev->Memory().begin() + 4 * 4096);
        dev->reads.clear();
        ASSERT_EQ(Load(&ref, &read), api::OK);
        EXPECT_EQ(read, page);
        EXPECT_EQ(dev->reads.size(), 1u);
        EXPECT_EQ(kept.Kept(), 1u);
        // The same bytes as the read, without a read.
        ASSERT_EQ(Load(&ref, &again), api::OK);
        EXPECT_EQ(again, read);
        EXPECT_EQ(dev->reads.size(), 1u);
        // Other bytes over the clusters through the volume's cluster I/O.
        const Bytes junk(w.count * 4096, 0x5A);
        const uint64_t at = w.first * 4096;
        ASSERT_EQ(volume.ClusterIo(&at, junk.size(), const_cast<uint8_t*>(junk.data()), REFS_IO_WRITE), api::OK);
        const api::status_t st = Load(&ref, &again);
        if (w.lands) {
            // Read from the device again, where the checksum no longer holds.
            EXPECT_EQ(st, api::ERR_INCONSISTENT);
            EXPECT_EQ(dev->reads.size(), 2u);
        } else {
            EXPECT_EQ(st, api::OK);
            EXPECT_EQ(again, page);
            EXPECT_EQ(dev->reads.size(), 1u);
        }
    }
}

TEST_F(RefsVerifiedNodesTest, OnlyTheSamePlaceAndChecksumValuesAreAnsweredFromIt) {
    Bytes read;
    ASSERT_EQ(Load(&ref, &read), api::OK);
    ASSERT_EQ(dev->reads.size(), 1u);
    // Other checksum values: read and verified again, and refused.
    Bytes otherValues(ref.values, ref.values + ref.length);
    otherValues[0] ^= 1;
    RefsPageReference other = ref;
    other.values = otherValues.data();
    EXPECT_EQ(Load(&other, &read), api::ERR_INCONSISTENT);
    EXPECT_EQ(dev->reads.size(), 2u);
    // Another identity at the same place: read again, and its header refused.
    where.identity[1] = 0x601;
    EXPECT_EQ(Load(&ref, &read), api::ERR_INCONSISTENT);
    EXPECT_EQ(dev->reads.size(), 3u);
    where.identity[1] = 0x600;
    // A reference without a checksum is never answered from a kept block
    // nor keeps one.
    kept.Clear();
    RefsPageReference none = ref;
    none.type = REFS_CHECKSUM_NONE;
    none.length = 0;
    ASSERT_EQ(Load(&none, &read), api::OK);
    ASSERT_EQ(Load(&none, &read), api::OK);
    EXPECT_EQ(dev->reads.size(), 5u);
    EXPECT_EQ(kept.Kept(), 0u);
    // A node on clusters out of one run is not kept.
    std::copy(page.begin(), page.begin() + 4096, dev->Memory().begin() + 9 * 4096);
    where.physical[0] = 9;
    ASSERT_EQ(Load(&ref, &read), api::OK);
    EXPECT_EQ(read, page);
    EXPECT_EQ(kept.Kept(), 0u);
}

TEST_F(RefsVerifiedNodesTest, ADumpMarksTheClustersOfAKeptBlock) {
    Bytes read;
    ASSERT_EQ(Load(&ref, &read), api::OK);
    uint8_t bitmap[2] = {};
    volume.dumpBitmap = bitmap;
    volume.dumpClusters = 12;
    dev->reads.clear();
    ASSERT_EQ(Load(&ref, &read), api::OK);
    EXPECT_TRUE(dev->reads.empty());
    EXPECT_EQ(bitmap[0], 0xF0);
    EXPECT_EQ(bitmap[1], 0);
    EXPECT_EQ(volume.outsideReads, 0u);
    volume.dumpBitmap = nullptr;
}

TEST_F(RefsVerifiedNodesTest, NoRoomKeepsNothingAndLoadsAllTheSame) {
    RefsVerifiedNodes none{&mm, 0};
    volume.verified = &none;
    Bytes read;
    ASSERT_EQ(Load(&ref, &read), api::OK);
    ASSERT_EQ(Load(&ref, &read), api::OK);
    EXPECT_EQ(read, page);
    EXPECT_EQ(dev->reads.size(), 2u);
    EXPECT_EQ(none.Kept(), 0u);
    // Memory given back at the end: nothing left over.
    volume.verified = &kept;
    ASSERT_EQ(Load(&ref, &read), api::OK);
    EXPECT_EQ(kept.Kept(), 1u);
    kept.Clear();
    EXPECT_EQ(kept.Kept(), 0u);
}

// Room for every block is taken in one allocation with the first one kept:
// a session reading many nodes makes no more allocations than one reading
// a few (the memory sweeps step through every allocation). Without it,
// nothing is kept and nothing is asked again until Clear.
TEST(RefsVerifiedNodesRoom, TakenInOneAllocationAndNotAskedAgainWhenRefused) {
    unixtest::FailingMemory memory;
    RefsVerifiedNodes kept{&memory, 1 << 20};
    const uint64_t bytes = 16384;
    Bytes block(bytes), back(bytes);
    const uint8_t values[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    RefsPageReference ref{};
    ref.type = 2;
    ref.length = sizeof(values);
    ref.values = values;
    auto at = [](uint64_t first) {
        RefsNodeLocation w{};
        for (uint32_t i = 0; i < 4; ++i) w.addresses[i] = w.physical[i] = first + i;
        w.clusters = 4;
        return w;
    };
    for (uint64_t n = 0; n < 16; ++n) {
        block.assign(bytes, uint8_t(n + 1));
        kept.Keep(at(100 + 4 * n), ref, block.data(), bytes);
    }
    EXPECT_EQ(memory.allocations, 1u);
    EXPECT_EQ(kept.Kept(), 16u);
    for (uint64_t n = 0; n < 16; ++n) {
        ASSERT_TRUE(kept.Find(at(100 + 4 * n), ref, back.data(), bytes));
        EXPECT_EQ(back, Bytes(bytes, uint8_t(n + 1)));
    }
    kept.Clear();
    EXPECT_EQ(memory.live, 0);
    memory.failAt = memory.allocations + 1;
    for (uint64_t n = 0; n < 16; ++n) kept.Keep(at(100 + 4 * n), ref, block.data(), bytes);
    EXPECT_EQ(memory.allocations, 2u);
    EXPECT_EQ(kept.Kept(), 0u);
    EXPECT_FALSE(kept.Find(at(100), ref, back.data(), bytes));
    // A later mount asks again.
    kept.Clear();
    kept.Keep(at(100), ref, block.data(), bytes);
    EXPECT_EQ(memory.allocations, 3u);
    EXPECT_EQ(kept.Kept(), 1u);
    kept.Clear();
    EXPECT_EQ(memory.live, 0);
}

} // namespace
