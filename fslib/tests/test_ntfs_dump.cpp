// The NTFS dump map: with the data of all files it equals the volume's own
// $Bitmap (as icat reads it); without, it holds the system files and the
// non-data attributes but no user data; a dump written and restored lists
// like the original under fls.
#include <gtest/gtest.h>
#include <cstdio>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>
#include "core/memmgr.h"
#include "fslib/bitfuncs.h"
#include "fslib/emptymessage.h"
#include "fslib/maintenance.h"
#include "fslib/ntfs.h"
#include "fslib/ntfsdump.h"
#include "maint_test_util.h"
#include "ntfs_fixture_images.h"
#include "ntfs_test_util.h"

namespace {

using namespace VORN;
using ntfstest::ImageDevice;
using testsupport::Quote;
using testsupport::RunCommand;

// Checks the cluster map from GetNtfsDumpBitmap, and the dump and restore pair, against what The
// Sleuth Kit's tools read from the same image. In a map, cluster c is bit c % 8 of byte c / 8,
// counted from the low bit, the order NTFS uses in its own $Bitmap. One temporary directory serves
// the whole suite, while each test gets a fresh memory manager, which hands out the maps and must
// get them back through Free. Devices log their writes, so a test can also show that the source
// volume stayed untouched.
class NtfsDump : public ::testing::Test {
protected:
    static void SetUpTestSuite() { dir = new testsupport::TempDir(); }
    static void TearDownTestSuite() { delete dir; }
    // The clusters istat lists for the attributes of record r whose header line matches.
    std::vector<uint64_t> IstatClusters(const std::string& path, uint32_t r, const std::string& type) {
        std::string out;
        EXPECT_EQ(RunCommand("istat " + Quote(path) + " " + std::to_string(r), &out), 0);
        std::vector<uint64_t> clusters;
        bool in = false;
        std::istringstream lines(out);
        for (std::string line; std::getline(lines, line);) {
            // A "Type: " line starts a new attribute and decides whether the number lines after it
            // are collected. Resident attributes switch collection off even when the type matches,
            // since their data lie in the record and own no clusters.
            if (line.rfind("Type: ", 0) == 0) {
                in = line.find(type) != std::string::npos && line.find("Non-Resident") != std::string::npos;
                continue;
            }
            if (!in) continue;
            // Extraction stops at the first token that is not a number, so a line of text adds
            // nothing to the list.
            std::istringstream nums(line);
            for (uint64_t c; nums >> c;) clusters.push_back(c);
        }
        return clusters;
    }
    static testsupport::TempDir* dir;
    core::TMemMgr mm{nullptr, 0};
};
testsupport::TempDir* NtfsDump::dir = nullptr;

TEST_F(NtfsDump, AllDataEqualsTheVolumeBitmapAndMetadataLeavesUserDataOut) {
    for (const char* tool : {"icat", "istat", "fls"})
        if (!testsupport::HaveTool(tool)) GTEST_SKIP() << tool << " is not installed";
    for (const std::string& name : {std::string("dftt"), std::string("ramslack")}) {
        SCOPED_TRACE(name);
        BC_SKIP_WITHOUT_FIXTURE(ntfstest::FixtureSource(name));
        const std::string path = ntfstest::FixtureImage(*dir, name);
        ASSERT_FALSE(path.empty());
        ImageDevice dev(path);
        dev.readOnly = true;
        std::string bitmap;
        // Record 6 is $Bitmap, so icat's output is the volume's own allocation map, one bit per
        // cluster.
        ASSERT_EQ(RunCommand("icat " + Quote(path) + " 6", &bitmap), 0);
        uint8_t* all = nullptr;
        uint32_t count = 0, shift = 0, problems = 0;
        ASSERT_EQ(GetNtfsDumpBitmap(&mm, &dev, nullptr, NTFS_DUMP_ALL_DATA, &all, &count, &shift, &problems), api::OK);
        EXPECT_EQ(problems, 0u);
        // The bitmap file may be padded past the last cluster, so it may hold more bits than
        // count, but fewer would let the loop below read past its end.
        ASSERT_GE(bitmap.size() * 8, count);
        uint64_t differ = 0, used = 0;
        for (uint32_t c = 0; c < count; ++c) {
            // Cluster 13, for example, is bit 5 of byte 1 in both maps.
            const bool theirs = (uint8_t(bitmap[c / 8]) >> (c % 8)) & 1, ours = (all[c / 8] >> (c % 8)) & 1;
            differ += theirs != ours;
            used += theirs;
        }
        EXPECT_EQ(differ, 0u) << "of " << used << " used clusters";
        uint8_t* meta = nullptr;
        // With no flags the map is metadata only. This call also overwrites count, which from here
        // on bounds the walk through both maps.
        ASSERT_EQ(GetNtfsDumpBitmap(&mm, &dev, nullptr, 0, &meta, &count, &shift, &problems), api::OK);
        // Metadata is part of the whole; the system files are in, $BadClus:$Bad is not.
        for (uint32_t c = 0; c < count; ++c)
            if ((meta[c / 8] >> (c % 8)) & 1) {
                ASSERT_TRUE((all[c / 8] >> (c % 8)) & 1) << c;
            }
        // These records are $MFT, $MFTMirr, $LogFile, $Bitmap and $UpCase.
        for (uint32_t r : {0u, 1u, 2u, 6u, 10u})
            for (uint64_t c : IstatClusters(path, r, "$DATA")) EXPECT_TRUE((meta[c / 8] >> (c % 8)) & 1) << r << " " << c;
        // User data stays out unless asked for.
        uint32_t userClusters = 0;
        std::string listing;
        ASSERT_EQ(RunCommand("fls -r -p " + Quote(path), &listing), 0);
        // A set, because a file with several hard links is listed once per name under the same
        // record. The pattern takes allocated regular files with a 128 ($DATA) attribute; names
        // that start with $ or contain a colon, which marks a named stream, do not match.
        std::set<uint32_t> users;
        std::smatch m;
        std::istringstream lines(listing);
        for (std::string line; std::getline(lines, line);)
            if (std::regex_match(line, m, std::regex(R"(^r/r (\d+)-128-\d+:\t([^$][^:]*)$)"))) users.insert(std::stoul(m[1]));
        for (uint32_t r : users) {
            for (uint64_t c : IstatClusters(path, r, "$DATA (128-")) {
                // Cluster 0 belongs to the boot sector and not to user data, so skipping it loses
                // no real cluster.
                if (c == 0) continue; // istat's sparse runs
                EXPECT_FALSE((meta[c / 8] >> (c % 8)) & 1) << r << " " << c;
                EXPECT_TRUE((all[c / 8] >> (c % 8)) & 1) << r << " " << c;
                ++userClusters;
            }
        }
        // Without this the checks in the loop could pass on an image whose files are all resident.
        EXPECT_GT(userClusters, 0u);
        EXPECT_TRUE(dev.writes.empty());
        mm.Free(all);
        mm.Free(meta);
    }
}

TEST_F(NtfsDump, NotNtfsAnswersAStatusAndNoBitmap) {
    ImageDevice dev(ntfstest::Bytes(1 << 20, 0));
    // The outputs start out non-zero so that the test sees the failing call clear the pointer and
    // the count.
    uint8_t* map = reinterpret_cast<uint8_t*>(1);
    uint32_t count = 1, shift = 1, problems = 1;
    EXPECT_NE(GetNtfsDumpBitmap(&mm, &dev, nullptr, 0, &map, &count, &shift, &problems), api::OK);
    EXPECT_EQ(map, nullptr);
    EXPECT_EQ(count, 0u);
}

// A dump of dftt written and restored onto an empty image lists like the original.
TEST_F(NtfsDump, WrittenAndRestoredDumpListsLikeTheOriginal) {
    if (!testsupport::HaveTool("fls")) GTEST_SKIP() << "fls is not installed";
    BC_SKIP_WITHOUT_FIXTURE(ntfstest::FixtureSource("dftt"));
    const std::string path = ntfstest::FixtureImage(*dir, "dftt");
    ImageDevice source(path);
    source.readOnly = true;
    // The output device is 1 MiB larger than the volume, which leaves room for what the dump
    // stores besides cluster contents.
    ImageDevice out(ntfstest::Bytes(source.GetSize() + (1 << 20), 0));
    CEmptyMessage sink;
    ASSERT_EQ(FsDumpWrite(&mm, &source, &out, &sink, "vol", &std::snprintf), api::OK);
    EXPECT_TRUE(source.writes.empty());
    // Restoring starts from the written bytes alone and goes onto a zeroed target, so whatever fls
    // finds there must have come out of the dump.
    ImageDevice in(out.Memory());
    ImageDevice target(ntfstest::Bytes(source.GetSize(), 0));
    ASSERT_EQ(FsDumpRestore(&mm, &target, &in, &sink, "t", &std::sscanf), api::OK);
    const std::string restored = *dir / "restored.img";
    {
        // The inner scope closes the stream, and so flushes it, before fls opens the file.
        std::ofstream f(restored, std::ios::binary | std::ios::trunc);
        f.write(reinterpret_cast<const char*>(target.Memory().data()), std::streamsize(target.Memory().size()));
    }
    std::string want, got;
    ASSERT_EQ(RunCommand("fls -r -p " + Quote(path), &want), 0);
    ASSERT_EQ(RunCommand("fls -r -p " + Quote(restored), &got), 0);
    // Equal listings cover paths, types and record numbers, not the contents of the files.
    EXPECT_EQ(got, want);
}

} // namespace
