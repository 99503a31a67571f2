// The bad-cluster list and discard control codes on an mkntfs volume: the
// list replaced and read back (also when it does not fit), checked by
// ntfsfix, ntfscluster and sleuthkit's istat; discards rounded to whole
// clusters, only over free stretches, refused when the device refuses them.
#include <gtest/gtest.h>
#include <string>
#include <vector>
#include "ntfs_mounted_fixture.h"

namespace {

using namespace VORN;
using testsupport::Quote;

using NtfsCtlBadClus = ntfstest::NtfsMounted;

std::vector<uint8_t> Pairs(const std::vector<std::pair<uint32_t, uint32_t>>& runs) {
    std::vector<uint8_t> in(4 + 8 * runs.size());
    NtfsPut32(in.data(), static_cast<uint32_t>(runs.size()));
    size_t at = 4;
    for (auto [lcn, length] : runs) {
        NtfsPut32(in.data() + at, lcn);
        NtfsPut32(in.data() + at + 4, length);
        at += 8;
    }
    return in;
}

TEST_F(NtfsCtlBadClus, ListIsReplacedReadBackAndSeenByOutsideTools) {
    if (!testsupport::HaveTool("ntfscluster")) GTEST_SKIP() << "ntfscluster (ntfs-3g) is not installed";
    Mount();
    IBitmap* bitmap = vol->GetClusterBitmap();
    const uint32_t total = vol->GetTotalClusters();
    const uint32_t a = total - 40, b = total - 2; // b + 1 is the last cluster usable
    ASSERT_TRUE(bitmap->IsFree(a, 3));
    ASSERT_TRUE(bitmap->IsFree(b, 1));
    const uint64_t freeBefore = bitmap->GetFreeCount();
    uint8_t out[64] = {};
    uint64_t got = 0;
    ASSERT_EQ(vol->IoControl(40, nullptr, 0, out, sizeof(out), &got), api::OK);
    EXPECT_EQ(got, 4u);
    EXPECT_EQ(NtfsGet32(out), 0u);

    // Refused without a change: a run reaching the cluster count, a count beyond the input.
    for (const auto& bad : {Pairs({{a, 3}, {b, 2}}), Pairs({{total - 1, 1}}), Pairs({{a, 3}})}) {
        std::vector<uint8_t> in = bad;
        if (bad.size() == 12) NtfsPut32(in.data(), 2);
        EXPECT_EQ(vol->IoControl(41, in.data(), in.size(), nullptr, 0, nullptr), api::ERR_INVALIDARG);
        EXPECT_EQ(bitmap->GetFreeCount(), freeBefore);
    }
    // Clusters a file holds ($Boot's) never join the list.
    const std::vector<uint8_t> used = Pairs({{a, 3}, {0, 1}});
    EXPECT_EQ(vol->IoControl(41, used.data(), used.size(), nullptr, 0, nullptr), api::ERR_FS_BADSTATE);
    EXPECT_EQ(bitmap->GetFreeCount(), freeBefore);
    EXPECT_EQ(vol->GetBadClusters(), 0u);
    // Marked twice: the second request changes nothing (its clusters are bad already).
    const std::vector<uint8_t> list = Pairs({{a, 3}, {b, 1}});
    for (int i = 0; i < 2; ++i) {
        ASSERT_EQ(vol->IoControl(41, list.data(), list.size(), nullptr, 0, nullptr), api::OK);
        EXPECT_EQ(vol->GetBadClusters(), 4u);
        EXPECT_EQ(bitmap->GetFreeCount(), freeBefore - 4);
    }
    EXPECT_TRUE(bitmap->IsUsed(a, 3));
    EXPECT_TRUE(bitmap->IsUsed(b, 1));
    Unmount();
    ExpectClean();
    for (uint32_t c : {a, a + 2, b})
        EXPECT_NE(Tool("ntfscluster -f -c " + std::to_string(c) + " " + Quote(path)).find("/$BadClus/$DATA($Bad)"),
                  std::string::npos)
            << c;
    // sleuthkit sees the stream over the whole volume and the marked clusters allocated.
    EXPECT_NE(Tool("istat " + Quote(path) + " 8").find("Name: $Bad   Non-Resident   size: " + std::to_string(uint64_t{total} * 4096)),
              std::string::npos);
    for (uint32_t c : {a, b}) EXPECT_NE(Tool("blkstat " + Quote(path) + " " + std::to_string(c)).find("Allocated"), std::string::npos);

    // Read back after a mount; a 12-byte output holds one pair and still counts both.
    Mount();
    bitmap = vol->GetClusterBitmap();
    ASSERT_EQ(vol->IoControl(40, nullptr, 0, out, sizeof(out), &got), api::OK);
    EXPECT_EQ(got, 20u);
    EXPECT_EQ(NtfsGet32(out), 2u);
    EXPECT_EQ(NtfsGet32(out + 4), a);
    EXPECT_EQ(NtfsGet32(out + 8), 3u);
    EXPECT_EQ(NtfsGet32(out + 12), b);
    EXPECT_EQ(NtfsGet32(out + 16), 1u);
    std::memset(out, 0, sizeof(out));
    EXPECT_EQ(vol->IoControl(40, nullptr, 0, out, 12, &got), api::ERR_MOREDATA);
    EXPECT_EQ(got, 12u);
    EXPECT_EQ(NtfsGet32(out), 2u);
    EXPECT_EQ(NtfsGet32(out + 4), a);

    // An empty list frees every bad cluster.
    const std::vector<uint8_t> none = Pairs({});
    ASSERT_EQ(vol->IoControl(41, none.data(), none.size(), nullptr, 0, nullptr), api::OK);
    EXPECT_EQ(vol->GetBadClusters(), 0u);
    EXPECT_EQ(bitmap->GetFreeCount(), freeBefore);
    ASSERT_EQ(vol->IoControl(40, nullptr, 0, out, sizeof(out), &got), api::OK);
    EXPECT_EQ(NtfsGet32(out), 0u);
    Unmount();
    ExpectClean();
    EXPECT_EQ(Tool("ntfscluster -f -c " + std::to_string(a) + " " + Quote(path)).find("$BadClus"), std::string::npos);
}

// A replacement cut short by the device at each of its writes in turn: the
// list the volume then reports is the one the disk holds after a crash or
// after the device recovers, the old one or the new one whole, and every
// cluster it names stays allocated.
TEST_F(NtfsCtlBadClus, ReplacementCutShortKeepsOneWholeList) {
    Mount();
    const uint32_t total = vol->GetTotalClusters();
    const uint32_t a = total - 40;
    ASSERT_EQ(vol->IoControl(41, Pairs({{a, 3}}).data(), 12, nullptr, 0, nullptr), api::OK);
    // Single clusters apart: the new stream needs more than record 8.
    std::vector<std::pair<uint32_t, uint32_t>> many;
    for (uint32_t i = 0; i < 200; ++i) many.emplace_back(total - 1000 + 3 * i, 1);
    many.emplace_back(a + 1, 1); // one of the old list named again
    for (const auto& [lcn, length] : many) ASSERT_TRUE(vol->GetClusterBitmap()->IsFree(lcn, length) || lcn == a + 1);
    const std::vector<uint8_t> fresh = Pairs(many);
    Unmount();
    const ntfstest::Bytes base = dev->Memory();

    // The pairs code 40 reports (its count first).
    auto list = [&] {
        std::vector<uint8_t> out(4096);
        uint64_t got = 0;
        EXPECT_EQ(vol->IoControl(40, nullptr, 0, out.data(), out.size(), &got), api::OK);
        out.resize(got);
        return out;
    };
    auto allocated = [&](const std::vector<uint8_t>& pairs) {
        for (size_t at = 4; at + 8 <= pairs.size(); at += 8)
            if (!vol->GetClusterBitmap()->IsUsed(NtfsGet32(pairs.data() + at), NtfsGet32(pairs.data() + at + 4)))
                return false;
        return true;
    };
    dev->Memory() = base;
    Mount();
    const std::vector<uint8_t> before = list();
    ASSERT_EQ(vol->IoControl(41, fresh.data(), fresh.size(), nullptr, 0, nullptr), api::OK);
    const std::vector<uint8_t> after = list();
    ASSERT_EQ(NtfsGet32(after.data()), many.size());
    Unmount();

    bool completed = false;
    for (int n = 0; !completed && n < 64; ++n)
        for (bool crash : {true, false}) {
            SCOPED_TRACE(std::to_string(n) + (crash ? " crash" : " recovered"));
            dev->Memory() = base;
            // A crash is survived whole under the own journal: the change is one transaction.
            vol = CFileSystem::New<CFileSystemNtfs>(&mm, &sm, nullptr, &cap.log);
            ASSERT_NE(vol, nullptr);
            api::IDeviceRWBlock* devices[1] = {dev.get()};
            uint64_t flags = 0;
            ASSERT_EQ(vol->Init(devices, 1, crash ? NTFS_MOUNT_OWN_JOURNAL : 0, &flags), api::OK);
            ASSERT_EQ(vol->IsJournalActive(), crash);
            dev->writes.clear();
            dev->failFromWrite = n;
            const api::status_t st = vol->IoControl(41, fresh.data(), fresh.size(), nullptr, 0, nullptr);
            completed = st == api::OK;
            const std::vector<uint8_t> seen = list();
            EXPECT_TRUE(seen == before || seen == after);
            if (st != api::OK) {
                EXPECT_NE(dev->writes.size(), 0u);
            }
            EXPECT_TRUE(allocated(seen));
            if (crash) {
                vol->Destroy(); // the close's writes fail as well
                vol = nullptr;
                dev->failFromWrite = -1;
            } else {
                dev->failFromWrite = -1;
                Unmount();
            }
            Mount();
            const std::vector<uint8_t> disk = list();
            EXPECT_TRUE(disk == before || disk == after);
            if (!crash) {
                EXPECT_TRUE(disk == seen);
            }
            EXPECT_TRUE(allocated(disk));
            Unmount();
            ExpectClean();
        }
    EXPECT_TRUE(completed);
}

TEST_F(NtfsCtlBadClus, TrimDiscardsWholeFreeClustersOfTheRange) {
    Mount();
    IBitmap* bitmap = vol->GetClusterBitmap();
    const uint32_t total = vol->GetTotalClusters();
    const uint64_t cs = 4096;
    auto trim = [&](uint64_t start, uint64_t length, uint64_t least, uint64_t* bytes) {
        uint8_t in[40] = {}, out[24] = {};
        NtfsPut64(in + 16, start);
        NtfsPut64(in + 24, length);
        NtfsPut64(in + 32, least);
        const api::status_t st = vol->IoControl(44, in, sizeof(in), out, sizeof(out), nullptr);
        *bytes = NtfsGet64(out + 8);
        return st;
    };
    // A free stretch near the end with one used cluster inside it.
    const uint64_t f = total - 60;
    ASSERT_TRUE(bitmap->IsFree(f, 21));
    bitmap->MarkUsed(f + 5, 1);
    uint64_t bytes = 0;
    // Refusing device: nothing counts.
    EXPECT_EQ(trim(f * cs, 10 * cs, 0, &bytes), api::ERR_NOTSUPPORTED);
    EXPECT_EQ(bytes, 0u);
    dev->acceptDiscards = true;
    // Start rounded up to f + 1, end (f + 10) walked inclusively: runs [f+1,f+5) and [f+6,f+11).
    ASSERT_EQ(trim(f * cs + 1, 10 * cs - 1, 0, &bytes), api::OK);
    EXPECT_EQ(bytes, 9 * cs);
    ASSERT_EQ(dev->discards.size(), 2u);
    EXPECT_EQ(dev->discards[0], std::make_pair((f + 1) * cs, 4 * cs));
    EXPECT_EQ(dev->discards[1], std::make_pair((f + 6) * cs, 5 * cs));
    // A minimum of 5 clusters passes over the 4-cluster run.
    dev->discards.clear();
    ASSERT_EQ(trim(f * cs + 1, 10 * cs - 1, 4 * cs + 1, &bytes), api::OK);
    EXPECT_EQ(bytes, 5 * cs);
    EXPECT_EQ(dev->discards.size(), 1u);
    // Bounds: empty range, beyond the volume, overflowing values; all ones runs to the end.
    for (auto [start, length] : {std::pair<uint64_t, uint64_t>{f * cs, 0}, {uint64_t{total} * cs, cs},
                                 {~uint64_t{0} - 10, 20}, {f * cs, ~uint64_t{0} - 1}})
        EXPECT_EQ(trim(start, length, 0, &bytes), api::ERR_INVALIDARG) << start << " " << length;
    dev->discards.clear();
    ASSERT_EQ(trim((uint64_t{total} - 3) * cs, ~uint64_t{0}, 0, &bytes), api::OK);
    for (const auto& d : dev->discards) EXPECT_LE(d.first + d.second, uint64_t{total} * cs);
    EXPECT_TRUE(bitmap->IsUsed(f + 5, 1));
}

TEST_F(NtfsCtlBadClus, MarkClustersChecksEveryExtentFirst) {
    Mount();
    IBitmap* bitmap = vol->GetClusterBitmap();
    const uint32_t total = vol->GetTotalClusters();
    const uint32_t f = total - 60;
    ASSERT_TRUE(bitmap->IsFree(f, 20));
    const uint64_t freeBefore = bitmap->GetFreeCount();
    // count, starting VCN, then (next VCN, LCN) per extent.
    auto pointers = [](uint32_t start, std::initializer_list<std::pair<uint32_t, uint32_t>> extents) {
        std::vector<uint8_t> in = Pairs(extents);
        in.insert(in.begin() + 4, 4, 0);
        NtfsPut32(in.data() + 4, start);
        return in;
    };
    // Two extents with a hole between: 4 clusters at f, 3 at f + 10.
    const std::vector<uint8_t> mark = pointers(0, {{4, f}, {6, 0xFFFFFFFF}, {9, f + 10}});
    ASSERT_EQ(vol->IoControl(35, mark.data(), mark.size(), nullptr, 0, nullptr), api::OK);
    EXPECT_TRUE(bitmap->IsUsed(f, 4));
    EXPECT_TRUE(bitmap->IsUsed(f + 10, 3));
    EXPECT_EQ(bitmap->GetFreeCount(), freeBefore - 7);
    // Marked again: refused, nothing changes; a bad later extent keeps the first one unmarked.
    struct Case {
        uint64_t code;
        std::vector<uint8_t> in;
        api::status_t expected;
    };
    std::vector<uint8_t> beyond = pointers(0, {{2, f + 15}});
    NtfsPut32(beyond.data(), 2);
    const Case cases[] = {
        {35, mark, api::ERR_FS_BADSTATE},
        {35, pointers(0, {{2, f + 15}, {4, f}}), api::ERR_FS_BADSTATE},
        {35, pointers(0, {{2, f + 15}, {2, f + 18}}), api::ERR_INVALIDARG},  // empty extent
        {35, pointers(5, {{3, f + 15}}), api::ERR_INVALIDARG},               // going backwards
        {35, pointers(0, {{2, f + 15}, {3, total - 1}}), api::ERR_INVALIDARG}, // reaches the cluster count
        {35, pointers(0, {{1, total}}), api::ERR_INVALIDARG},
        {35, beyond, api::ERR_INVALIDARG}, // more extents than the input holds
        {36, pointers(0, {{5, f}}), api::ERR_FS_BADSTATE},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(vol->IoControl(c.code, c.in.data(), c.in.size(), nullptr, 0, nullptr), c.expected);
        EXPECT_EQ(bitmap->GetFreeCount(), freeBefore - 7);
    }
    EXPECT_TRUE(bitmap->IsFree(f + 15, 1));
    // The last usable cluster can be marked.
    const std::vector<uint8_t> last = pointers(0, {{1, total - 2}});
    ASSERT_EQ(vol->IoControl(35, last.data(), last.size(), nullptr, 0, nullptr), api::OK);
    // Freed: the same request again is refused.
    for (const auto& in : {mark, last}) {
        ASSERT_EQ(vol->IoControl(36, in.data(), in.size(), nullptr, 0, nullptr), api::OK);
        EXPECT_EQ(vol->IoControl(36, in.data(), in.size(), nullptr, 0, nullptr), api::ERR_FS_BADSTATE);
    }
    EXPECT_EQ(bitmap->GetFreeCount(), freeBefore);
    std::vector<uint8_t> none = pointers(0, {});
    none.resize(16);
    EXPECT_EQ(vol->IoControl(35, none.data(), none.size(), nullptr, 0, nullptr), api::OK);
    // Code 31 empties $LogFile.
    ASSERT_EQ(vol->IoControl(31, nullptr, 0, nullptr, 0, nullptr), api::OK);
    Unmount();
    ExpectClean();
    EXPECT_EQ(Tool("ntfscat " + Quote(path) + " '$LogFile' | tr -d '\\377' | wc -c"), "0\n");
}

} // namespace
