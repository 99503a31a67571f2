/*
 * Checks GetFsStat on the live mount table: first counting and then filling, as a caller would,
 * and then the limits of a short buffer.
 */
#include <gtest/gtest.h>
#include <cstring>
#include <vector>
#include "platform/mounts.h"

using platform::mounts::FsStat;

TEST(FsStat, ListsTheRootWithItsFreeSpace) {
    const int count = platform::mounts::GetFsStat(nullptr, 0, platform::mounts::MNT_WAIT);
    ASSERT_GT(count, 0);
    std::vector<FsStat> all(static_cast<size_t>(count));
    const int got = platform::mounts::GetFsStat(all.data(), all.size() * sizeof(FsStat), platform::mounts::MNT_NOWAIT);
    ASSERT_GT(got, 0);
    ASSERT_LE(got, count);
    bool root = false;
    for (int i = 0; i < got; ++i) {
        if (std::strcmp(all[size_t(i)].f_mntonname, "/") != 0) continue;
        root = true;
        EXPECT_GT(all[size_t(i)].f_bsize, 0u);
        EXPECT_NE(all[size_t(i)].f_mntfromname[0], '\0');
    }
    EXPECT_TRUE(root);
}

TEST(FsStat, FillsNoMoreThanTheBufferHolds) {
    FsStat one[2] = {};
    std::memset(&one[1], 0x5A, sizeof one[1]);
    // Room for one and a half records must yield one; the 0x5A pattern shows that the second was
    // not begun.
    EXPECT_EQ(platform::mounts::GetFsStat(one, sizeof(FsStat) + sizeof(FsStat) / 2, platform::mounts::MNT_NOWAIT), 1);
    EXPECT_EQ(reinterpret_cast<const unsigned char*>(&one[1])[0], 0x5A);
    // No room means 0 records, whereas a null buffer would give the count.
    EXPECT_EQ(platform::mounts::GetFsStat(one, 0, platform::mounts::MNT_NOWAIT), 0);
}
