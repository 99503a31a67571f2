// The format-limits and minimum-size answers for FAT volumes: tables of
// sizes with what they allow, including too small and too large ones.
#include <gtest/gtest.h>
#include "api/status.h"
#include "fslib/fatformat.h"
#include "fslib/fsobject.h"
#include "fslib/maintenance.h"

namespace {

// Two tests walk a table of cases, compare the FAT-specific query with the expected numbers, and
// then ask the general front end for the same case when an answer is expected. A third test has no
// expected table: it sweeps volume sizes through the layout functions and checks rules that must
// hold for every layout they return. The tests share just this constant, and they work on numbers
// alone, with no device or image, so their order does not matter.
constexpr uint64_t kMiB = 1ull << 20;

TEST(FatFormatQueries, LimitsBySize) {
    struct Case {
        const char* title;
        uint64_t type;
        uint64_t sectors;
        uint32_t sectorSize;
        bool feasible;
        // Listed as smallest, largest and default cluster size in bytes; left empty for infeasible
        // cases, where it is not compared.
        VORN::FsFormatLimits limits;
    };
    // 2048 sectors to the MiB, so a count written as 20 * s512 is 40960 sectors. Cases with other
    // sector sizes divide the byte size themselves.
    const uint64_t s512 = kMiB / 512;
    const Case cases[] = {
        // The table's 2K for small FAT16 volumes does not fit 8 MiB (4079 clusters): the largest feasible wins.
        {"FAT16 8 MiB", VORN::FS_TYPE_FAT16, 8 * s512, 512, true, {512, 1024, 1024}},
        {"FAT16 20 MiB", VORN::FS_TYPE_FAT16, 20 * s512, 512, true, {512, 4096, 512}},
        {"FAT16 100 MiB", VORN::FS_TYPE_FAT16, 100 * s512, 512, true, {2048, 16384, 2048}},
        {"FAT16 1000 MiB", VORN::FS_TYPE_FAT16, 1000 * s512, 512, true, {16384, 65536, 16384}},
        {"FAT16 3 GiB", VORN::FS_TYPE_FAT16, 3072 * s512, 512, true, {65536, 65536, 65536}},
        {"FAT16 1 GiB of 4K sectors", VORN::FS_TYPE_FAT16, 1024 * kMiB / 4096, 4096, true, {16384, 65536, 32768}},
        {"FAT16 too small", VORN::FS_TYPE_FAT16, 2 * s512, 512, false, {}},
        {"FAT16 too large", VORN::FS_TYPE_FAT16, 8192 * s512, 512, false, {}},
        {"FAT32 32 MiB is too small", VORN::FS_TYPE_FAT32, 32 * s512, 512, false, {}},
        {"FAT32 40 MiB", VORN::FS_TYPE_FAT32, 40 * s512, 512, true, {512, 512, 512}},
        {"FAT32 300 MiB", VORN::FS_TYPE_FAT32, 300 * s512, 512, true, {512, 4096, 4096}},
        {"FAT32 1 GiB", VORN::FS_TYPE_FAT32, 1024 * s512, 512, true, {512, 8192, 4096}},
        {"FAT32 10 GiB", VORN::FS_TYPE_FAT32, 10240 * s512, 512, true, {512, 65536, 8192}},
        {"FAT32 2 TiB less a sector", VORN::FS_TYPE_FAT32, 0xFFFFFFFEull, 512, true, {8192, 65536, 65536}},
        {"FAT32 300 MiB of 4K sectors", VORN::FS_TYPE_FAT32, 300 * kMiB / 4096, 4096, true, {4096, 4096, 4096}},
        {"0xFFFFFFFF sectors", VORN::FS_TYPE_FAT32, 0xFFFFFFFFull, 512, false, {}},
        {"2^32 sectors", VORN::FS_TYPE_FAT32, 1ull << 32, 512, false, {}},
        {"FAT12", VORN::FS_TYPE_FAT12, 20 * s512, 512, false, {}},
        {"exFAT", VORN::FS_TYPE_EXFAT, 20 * s512, 512, false, {}},
        {"sector of 768 bytes", VORN::FS_TYPE_FAT16, 20 * kMiB / 768, 768, false, {}},
        {"sector of 8K", VORN::FS_TYPE_FAT32, 1024 * kMiB / 8192, 8192, false, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title);
        // Filled with 1, which is no valid cluster size, so a field the query forgets to set fails
        // the comparisons below.
        VORN::FsFormatLimits limits{1, 1, 1};
        // An assertion that ends the test, because the limits mean nothing once the verdict itself
        // is wrong.
        ASSERT_EQ(VORN::QueryFatFormat(c.type, &c.sectors, c.sectorSize, &limits), c.feasible);
        if (!c.feasible) continue;
        EXPECT_EQ(limits.minClusterSize, c.limits.minClusterSize);
        EXPECT_EQ(limits.maxClusterSize, c.limits.maxClusterSize);
        EXPECT_EQ(limits.defaultClusterSize, c.limits.defaultClusterSize);
        // The front end answers the same through the maintenance table.
        VORN::FsFormatLimits front{};
        // The front end takes a 16-bit sector size; the feasible cases use 512 or 4096, so the
        // cast loses nothing.
        EXPECT_TRUE(VORN::GetFormatLimits(c.type, &c.sectors, uint16_t(c.sectorSize), nullptr, nullptr, &front));
        EXPECT_EQ(front.defaultClusterSize, c.limits.defaultClusterSize);
    }
    EXPECT_FALSE(VORN::QueryFatFormat(VORN::FS_TYPE_FAT16, nullptr, 512, nullptr));

    // A larger root or reserved area can make a size infeasible for a cluster.
    const uint64_t edge = 17 * s512;
    // The volume has 34816 sectors, at most 4352 clusters of 4K, which is just above the 4085 that
    // FAT16 needs. Clusters of 8K would give no more than 2176.
    VORN::FsFormatLimits limits{};
    ASSERT_TRUE(VORN::QueryFatFormat(VORN::FS_TYPE_FAT16, &edge, 512, &limits, 0));
    EXPECT_EQ(limits.maxClusterSize, 4096u);
    // Taking 4000 sectors away leaves 30816. That is 3852 clusters of 4K, too few for FAT16, but
    // 7704 of 2K, so the maximum drops one step.
    ASSERT_TRUE(VORN::QueryFatFormat(VORN::FS_TYPE_FAT16, &edge, 512, &limits, 4000));
    EXPECT_EQ(limits.maxClusterSize, 2048u);
}

TEST(FatFormatQueries, MinimumSizes) {
    struct Case {
        const char* title;
        uint64_t type;
        uint32_t sectorSize, cluster, used;
        // The 5 % reserve is taken from the clusters in use alone: 8000 in use with 300 extra
        // reserves 400, not 415. The bytes are divided rounding down, so 2000032 / 4096 adds 488
        // clusters.
        uint64_t bytes, extra;
        api::status_t status;
        uint64_t sectors;
    };
    // A count below the minimum of the type is raised to it, as with 10 clusters becoming 4085 on
    // FAT16, while a count above its maximum is refused.
    const Case cases[] = {
        // 65525 clusters of 8 sectors, (2 x (512 + 4 x 65525) - 2) / 512 FAT sectors and 32 reserved.
        {"FAT32 with 1000 clusters in use", VORN::FS_TYPE_FAT32, 512, 4096, 1000, 0, 0, api::OK,
         65525 * 8 + 1025 + 32},
        // 5000 + 5 % + 32 / 2048 -> 5250 clusters of 4 sectors and 43 + 1 system sectors.
        {"FAT16 with 5000 clusters in use", VORN::FS_TYPE_FAT16, 512, 2048, 5000, 0, 0, api::OK, 5250 * 4 + 44},
        {"FAT16 at least 4085 clusters", VORN::FS_TYPE_FAT16, 512, 512, 10, 0, 0, api::OK, 4085 + 34},
        // 100 + 5 clusters and ((315 + 1022) rounded to even) / 512 + 1 system sectors.
        {"FAT12 with 100 clusters", VORN::FS_TYPE_FAT12, 512, 512, 100, 0, 0, api::OK, 105 + 3},
        // Bytes count as 2n + 32 over the cluster, the extra clusters as they are.
        {"FAT16 with bytes and extras", VORN::FS_TYPE_FAT16, 512, 4096, 8000, 1000000, 300, api::OK,
         (8000 + 300 + 488 + 400) * 8ull + (2 * (512 + 2 * 9188) - 2) / 512 + 1},
        // The reserve is at most 256 MiB of clusters.
        {"FAT32 reserve capped", VORN::FS_TYPE_FAT32, 512, 65536, 200000, 0, 0, api::OK,
         (200000 + 4096) * 128ull + (2 * (512 + 4 * 204096ull) - 2) / 512 + 32},
        {"FAT16 too large", VORN::FS_TYPE_FAT16, 512, 2048, 70000, 0, 0, api::ERR_INVALIDARG, 0},
        {"FAT12 too large", VORN::FS_TYPE_FAT12, 512, 512, 5000, 0, 0, api::ERR_INVALIDARG, 0},
        {"FAT32 too large", VORN::FS_TYPE_FAT32, 512, 512, 0xFFFFFFFF, 0, 0, api::ERR_INVALIDARG, 0},
        {"other type", VORN::FS_TYPE_EXFAT, 512, 4096, 100, 0, 0, api::ERR_INVALIDARG, 0},
        {"cluster below the sector", VORN::FS_TYPE_FAT16, 4096, 512, 100, 0, 0, api::ERR_INVALIDARG, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title);
        uint64_t sectors = 0;
        EXPECT_EQ(VORN::QueryFatMinSize(c.type, c.sectorSize, c.cluster, c.used, c.bytes, c.extra, &sectors),
                  c.status);
        // Relies on api::OK being zero. Refused cases stop here, so their sector count is not
        // compared.
        if (c.status) continue;
        EXPECT_EQ(sectors, c.sectors);
        // The front end reaches the same answer for the FAT types.
        uint64_t front = 0;
        EXPECT_EQ(VORN::GetMinVolumeSize(c.type, c.sectorSize, c.cluster, c.used, c.bytes, c.extra, &front), api::OK);
        EXPECT_EQ(front, c.sectors);
    }
    // The other arguments describe a valid small volume, so the null result pointer is what gets
    // refused.
    EXPECT_EQ(VORN::QueryFatMinSize(VORN::FS_TYPE_FAT16, 512, 2048, 10, 0, 0, nullptr), api::ERR_INVALIDARG);
}

// Every FAT16 layout fits the volume and starts its data on a multiple of 8 sectors.
TEST(FatFormatQueries, LayoutsFitAndAlign) {
    // The step of 977 leaves remainder 1 when divided by 8, so successive sizes pass through every
    // remainder and the alignment is not tested on round sizes alone.
    for (uint32_t t = 4000; t < 200000; t += 977) {
        for (uint32_t s : {1u, 2u, 4u}) {
            uint32_t root = 0, fat = 0;
            // Zero clusters means that no layout exists, and the checks are skipped. With 4000
            // sectors and one sector per cluster, 4085 clusters cannot fit.
            if (const uint32_t c = VORN::Fat16Layout(t, s, 2, 32, 512, true, &root, &fat)) {
                // One boot sector, two FATs, the root folder and the data must not exceed the
                // volume; some sectors may stay unused at the end.
                EXPECT_LE(1 + 2ull * fat + root + uint64_t(c) * s, t) << t << " " << s;
                EXPECT_EQ((1 + 2 * fat + root) % 8, 0u) << t << " " << s;
                // Entries take 2 bytes, and the two reserved ones before cluster 2 add 4. For 4085
                // clusters that is 8174 bytes, or 16 sectors.
                EXPECT_GE(fat * 512ull, 2ull * c + 4);
                // The cluster count alone decides the FAT width, so a count outside 4085 to 65524
                // would be mounted as another type.
                EXPECT_GE(c, 4085u);
                EXPECT_LE(c, 65524u);
            }
            uint32_t reserved = 0;
            // Eight times the size, since FAT32 needs at least 65525 clusters and most of the
            // plain sizes would be too small. The product stays below 1600000 and fits 32 bits.
            if (const uint32_t c = VORN::Fat32Layout(t * 8, s, 2, 32, 512, true, &reserved, &fat)) {
                EXPECT_LE(reserved + 2ull * fat + uint64_t(c) * s, uint64_t(t) * 8) << t << " " << s;
                // FAT32 has no fixed root area, so the reserved sectors and the FATs must reach
                // the multiple of 8 by themselves.
                EXPECT_EQ((reserved + 2 * fat) % 8, 0u);
                // Four bytes an entry, with 8 for the two reserved ones.
                EXPECT_GE(fat * 512ull, 4ull * c + 8);
                // One cluster fewer and the volume would count as FAT16.
                EXPECT_GE(c, 65525u);
            }
        }
    }
}

} // namespace
