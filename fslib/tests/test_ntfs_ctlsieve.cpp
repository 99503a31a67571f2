// The sieve (code 38): every n-th cluster of each free stretch is taken, the
// count reported; with the file option the taken clusters belong to
// "$Sieve" in the root, which ntfsfix, ntfscluster, istat and blkstat accept,
// while every other file keeps its listing and contents.
#include <gtest/gtest.h>
#include <regex>
#include <set>
#include <string>
#include <vector>
#include "fslib/ntfsjournal.h"
#include "maint_test_util.h"
#include "ntfs_fuse_fixture.h"

namespace {

using namespace VORN;
using testsupport::Quote;

// The clusters the sieve should take: in each free stretch (zone clusters
// count as used) every step-th one.
std::vector<uint32_t> Expected(const std::vector<bool>& used, uint32_t step, uint64_t zoneStart, uint64_t zoneLength) {
    std::vector<uint32_t> taken;
    uint32_t run = 0;
    for (uint32_t c = 0; c < used.size(); ++c) {
        if (used[c] || (c >= zoneStart && c - zoneStart < zoneLength)) {
            run = 0;
            continue;
        }
        if (++run == step) {
            taken.push_back(c);
            run = 0;
        }
    }
    return taken;
}

std::vector<bool> UsedMap(IBitmap* bitmap, uint32_t total) {
    std::vector<bool> used(total);
    for (uint32_t c = 0; c < total; ++c) used[c] = bitmap->IsUsed(c, 1);
    return used;
}

using NtfsCtlSieve = ntfstest::NtfsMounted;

TEST_F(NtfsCtlSieve, StepTwoTakesEverySecondFreeCluster) {
    Mount();
    IBitmap* bitmap = vol->GetClusterBitmap();
    const uint32_t total = vol->GetTotalClusters();
    const std::vector<bool> before = UsedMap(bitmap, total);
    const uint64_t freeBefore = bitmap->GetFreeCount();
    const uint64_t zoneLength = bitmap->GetZoneLength();
    ASSERT_GT(zoneLength, 0u);

    // A sink that stops at once: nothing is taken.
    mainttest::RecordingSink stop;
    stop.breakAfter = 0;
    uint8_t in[16] = {};
    NtfsPut64(in, reinterpret_cast<uintptr_t>(static_cast<api::IMessage*>(&stop)));
    NtfsPut32(in + 8, 2);
    uint8_t out[8] = {};
    uint64_t returned = 0;
    EXPECT_EQ(vol->IoControl(38, in, sizeof(in), out, sizeof(out), &returned), api::ERR_USERBREAK);
    EXPECT_EQ(NtfsGet64(out), 0u);
    EXPECT_EQ(bitmap->GetFreeCount(), freeBefore);
    EXPECT_EQ(bitmap->GetZoneLength(), zoneLength);

    // No input: step 2 over the whole volume, the MFT zone included.
    const std::vector<uint32_t> expected = Expected(before, 2, 0, 0);
    ASSERT_GT(expected.size(), 1000u);
    ASSERT_EQ(vol->IoControl(38, nullptr, 0, out, sizeof(out), &returned), api::OK);
    EXPECT_EQ(returned, 8u);
    EXPECT_EQ(NtfsGet64(out), expected.size());
    EXPECT_EQ(bitmap->GetFreeCount(), freeBefore - expected.size());
    std::vector<bool> after = before;
    for (uint32_t c : expected) after[c] = true;
    EXPECT_TRUE(UsedMap(bitmap, total) == after);
    EXPECT_TRUE(Has("Sieved " + [&] {
        char hex[16];
        std::snprintf(hex, sizeof(hex), "%zx", expected.size());
        return std::string(hex);
    }() + " clusters"));
    // A step below 2 counts as 2: nothing is left to take.
    NtfsPut32(in, 1);
    ASSERT_EQ(vol->IoControl(38, in, 8, out, sizeof(out), &returned), api::OK);
    EXPECT_EQ(NtfsGet64(out), 0u);
    Unmount();
    ExpectClean();
    for (uint32_t c : {expected.front(), expected.back()})
        EXPECT_NE(Tool("blkstat " + Quote(path) + " " + std::to_string(c)).find("Allocated"), std::string::npos) << c;
}

// Under the own journal: what the journal held goes home before the sieve
// writes past it, so that none of its older blocks lands on the sieve's
// later (the root's index block with $Sieve's name among them); the journal
// is on again afterwards.
TEST_F(NtfsCtlSieve, OwnJournalIsEmptiedAndSuspendedWhileItWrites) {
    vol = CFileSystem::New<CFileSystemNtfs>(&mm, &sm, nullptr, &cap.log);
    ASSERT_NE(vol, nullptr);
    api::IDeviceRWBlock* list[1] = {dev.get()};
    uint64_t flags = 0;
    ASSERT_EQ(vol->Init(list, 1, NTFS_MOUNT_OWN_JOURNAL, &flags), api::OK);
    ASSERT_TRUE(vol->IsJournalActive());
    CFSObject* made = nullptr;
    ASSERT_EQ(vol->GetRoot()->CreateSpecial(api::ENC_UTF8, "before", 6, 0x8000 | 0644, 0, nullptr, &made), api::OK);
    ASSERT_EQ(made->Flush(1), api::OK);
    ASSERT_NE(vol->GetOwnJournal(), nullptr);
    ASSERT_GT(vol->GetOwnJournal()->committedCount(), 0u);
    const uint64_t freeBefore = vol->GetClusterBitmap()->GetFreeCount();
    uint8_t in[16] = {};
    NtfsPut32(in + 8, 2);
    NtfsPut32(in + 12, 1);
    uint8_t out[8] = {};
    uint64_t returned = 0;
    ASSERT_EQ(vol->IoControl(38, in, sizeof(in), out, sizeof(out), &returned), api::OK);
    EXPECT_TRUE(vol->IsJournalActive());
    EXPECT_GT(NtfsGet64(out), 1000u);
    Unmount();
    ExpectClean();
    const std::string listing = Tool("fls " + Quote(path));
    EXPECT_NE(listing.find("\tbefore\n"), std::string::npos) << listing;
    EXPECT_NE(listing.find("\t$Sieve\n"), std::string::npos) << listing;
    // The taken clusters are allocated on disk.
    Mount();
    EXPECT_LE(vol->GetClusterBitmap()->GetFreeCount(), freeBefore - NtfsGet64(out));
}

class NtfsCtlSieveFile : public ntfstest::NtfsFuseFilled {};

TEST_F(NtfsCtlSieveFile, TakenClustersFormSieveFileAndOtherFilesStay) {
    if (!testsupport::HaveTool("ntfscluster")) GTEST_SKIP() << "ntfscluster (ntfs-3g) is not installed";
    std::vector<std::string> names;
    Make(32, 4096, [&] {
        // Files written in turns, so that their runs interleave.
        for (int round = 0; round < 4; ++round)
            for (int i = 0; i < 6; ++i) {
                const std::string name = "f" + std::to_string(i);
                std::ofstream(mnt + "/" + name, std::ios::app) << std::string(9000 + 4096 * i, char('a' + round + i));
                if (round == 0) names.push_back(name);
            }
        testsupport::RunCommand("mkdir " + Quote(mnt + "/d") + " && echo inner > " + Quote(mnt + "/d/inner"));
        names.push_back("d/inner");
    });
    if (IsSkipped() || HasFatalFailure()) return;
    const std::string listing = Tool("ntfsls -R -a -l -p / " + Quote(path));
    std::vector<std::string> md5;
    for (const auto& n : names) md5.push_back(Tool("ntfscat " + Quote(path) + " /" + n + " | md5sum"));

    Mount();
    IBitmap* bitmap = vol->GetClusterBitmap();
    const uint64_t zoneStart = bitmap->GetZoneStart(), zoneLength = bitmap->GetZoneLength();
    ASSERT_GT(zoneLength, 16u);
    const uint64_t freeBefore = bitmap->GetFreeCount();
    mainttest::RecordingSink sink;
    uint8_t in[16] = {};
    NtfsPut64(in, reinterpret_cast<uintptr_t>(static_cast<api::IMessage*>(&sink)));
    NtfsPut32(in + 8, 3);
    NtfsPut32(in + 12, 1);
    uint8_t out[8] = {};
    uint64_t returned = 0;
    ASSERT_EQ(vol->IoControl(38, in, sizeof(in), out, sizeof(out), &returned), api::OK);
    const uint64_t taken = NtfsGet64(out);
    // Enough runs for several write-outs of $Sieve.
    EXPECT_GT(taken, 1000u);
    EXPECT_LE(bitmap->GetFreeCount(), freeBefore - taken);
    EXPECT_EQ(sink.totals.size(), 1u);
    EXPECT_EQ(sink.total, vol->GetTotalClusters());
    // The zone came back whole after its halving passes.
    EXPECT_GT(bitmap->GetZoneLength(), 1u);
    Unmount();

    ExpectClean();
    // $Sieve is the one new entry, of the taken clusters' size; no other file changed.
    std::string now = Tool("ntfsls -R -a -l -p / " + Quote(path));
    const size_t at = now.find(" $Sieve\n");
    ASSERT_NE(at, std::string::npos) << now;
    const size_t lineStart = now.rfind('\n', at) + 1;
    EXPECT_EQ(std::stoull(now.substr(lineStart)), taken * 4096);
    now.erase(lineStart, at + 8 - lineStart);
    EXPECT_EQ(now, listing);
    for (size_t i = 0; i < names.size(); ++i)
        EXPECT_EQ(Tool("ntfscat " + Quote(path) + " /" + names[i] + " | md5sum"), md5[i]) << names[i];
    EXPECT_EQ(Tool("ntfscat " + Quote(path) + " '/$Sieve' | wc -c"), std::to_string(taken * 4096) + "\n");
    // istat lists every cluster of $Sieve; each is allocated and ntfscluster names the file.
    const std::string record = Tool("ifind -n '/$Sieve' " + Quote(path));
    ASSERT_GT(std::atoi(record.c_str()), 26) << record;
    const std::string istat = Tool("istat " + Quote(path) + " " + std::to_string(std::atoi(record.c_str())));
    const size_t runs = istat.find("Type: $DATA (128-");
    ASSERT_NE(runs, std::string::npos) << istat;
    std::vector<uint64_t> clusters;
    const std::string tail = istat.substr(istat.find('\n', runs) + 1);
    const std::regex number(R"(\d+)");
    for (auto it = std::sregex_iterator(tail.begin(), tail.end(), number); it != std::sregex_iterator(); ++it) {
        if (it->position() > 0 && tail[it->position() - 1] != ' ' && tail[it->position() - 1] != '\n') break;
        clusters.push_back(std::stoull(it->str()));
    }
    ASSERT_EQ(clusters.size(), taken);
    EXPECT_TRUE(std::set<uint64_t>(clusters.begin(), clusters.end()).size() == taken);
    // Part of the zone was sieved in the later passes, never its first cluster.
    bool inZone = false;
    for (uint64_t c : clusters) {
        inZone = inZone || (c > zoneStart && c < zoneStart + zoneLength);
        EXPECT_NE(c, zoneStart);
    }
    EXPECT_TRUE(inZone);
    for (uint64_t c : {clusters.front(), clusters[clusters.size() / 2], clusters.back()}) {
        EXPECT_NE(Tool("ntfscluster -f -c " + std::to_string(c) + " " + Quote(path)).find("$Sieve"), std::string::npos)
            << c;
        EXPECT_NE(Tool("blkstat " + Quote(path) + " " + std::to_string(c)).find("Allocated"), std::string::npos) << c;
    }
}

} // namespace
