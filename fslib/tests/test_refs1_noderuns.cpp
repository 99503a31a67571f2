// Device writes of a v1 write-back batch: which entries join one run, what
// is never written, and a failed run among good ones.
#include <vector>
#include <gtest/gtest.h>
#include "fslib/refs1noderuns.h"
#include "fslib/refs1page.h"
#include "imagedevice.h"

namespace {

using namespace VORN;
using Writes = std::vector<std::pair<uint64_t, uint64_t>>;

constexpr uint64_t P = REFS1_PAGE_BYTES;

TEST(Refs1NodeRuns, RunsJoinOnlyWhatFollowsOnDiskAndInMemory) {
    std::vector<uint8_t> mem(8 * P, 0);
    for (size_t i = 0; i < mem.size(); ++i) mem[i] = uint8_t(i / P + 1);
    const uint8_t* b = mem.data();
    int ownerA = 0, ownerB = 0;
    const CmsWriteBatchEntry1 batch[] = {
        {10, 1, b, &ownerA, false, false},
        {11, 1, b + P, &ownerA, false, false},         // joins
        {12, 1, b + 3 * P, &ownerA, false, false},     // buffer does not follow
        {13, 1, b + 4 * P, &ownerB, false, false},     // other owner
        {14, 1, b + 5 * P, &ownerB, true, false},      // kept out: never written
        {15, 1, b + 6 * P, &ownerB, false, true},      // excluded
        {20, 1, b + 7 * P, &ownerB, false, false},     // page does not follow
    };
    testsupport::ImageDevice dev(std::vector<uint8_t>(32 * P, 0));
    bool wrote = false;
    EXPECT_EQ(RefsWriteNodeRuns1(batch, 7, &dev, true, &wrote), api::OK);
    EXPECT_TRUE(wrote);
    EXPECT_EQ(dev.writes, (Writes{{10 * P, 2 * P}, {12 * P, P}, {13 * P, P}, {20 * P, P}}));
    EXPECT_EQ(dev.Memory()[11 * P + 5], 2);
    EXPECT_EQ(dev.Memory()[12 * P + 5], 4);
    EXPECT_EQ(dev.Memory()[14 * P + 5], 0);

    testsupport::ImageDevice closed(std::vector<uint8_t>(32 * P, 0));
    EXPECT_EQ(RefsWriteNodeRuns1(batch, 7, &closed, false, &wrote), api::OK);
    EXPECT_FALSE(wrote);
    EXPECT_TRUE(closed.writes.empty());
}

TEST(Refs1NodeRuns, AFailedRunDoesNotStopTheOthersAndIsAnswered) {
    std::vector<uint8_t> mem(3 * P, 7);
    int owner = 0;
    const CmsWriteBatchEntry1 batch[] = {
        {1, 1, mem.data(), &owner, false, false},
        {5, 1, mem.data() + P, &owner, false, false},
        {9, 1, mem.data() + 2 * P, &owner, false, false},
    };
    testsupport::ImageDevice dev(std::vector<uint8_t>(16 * P, 0));
    dev.failFromWrite = 1; // the second and later writes fail
    bool wrote = false;
    EXPECT_EQ(RefsWriteNodeRuns1(batch, 3, &dev, true, &wrote), api::ERR_WRITE);
    EXPECT_TRUE(wrote);
    EXPECT_EQ(dev.writes.size(), 3u);
    EXPECT_EQ(dev.Memory()[1 * P], 7);
}

} // namespace
