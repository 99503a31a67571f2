// The NTFS checker under a memory limit: on a volume whose rebuilt cluster
// map needs several windows, the verdict, the difference lines and the
// repaired $Bitmap are the same as without a limit; the MFT growth of the
// checker and the rebuilds of damaged allocation files.
#include <gtest/gtest.h>
#include <algorithm>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include "fslib/fsutil.h"
#include "wholefile.h"
#include "fslib/ntfscheck.h"
#include "ntfs_check_run.h"
#include "ntfs_test_util.h"
#include "rawdisk.h"

namespace {

using namespace VORN;
using ntfstest::Bytes;

using ntfstest::CheckOutcome;

// Runs the checker once through RunChecker and adds the leak check that the tests of this fixture
// share. The check is an EXPECT, so a leak fails the test but the outcome still comes back for the
// caller's own comparisons. A limit of 0 means no memory limit, and the callback, when given,
// receives the live checker object.
CheckOutcome Check(ntfstest::ImageDevice* dev, bool fix, uint64_t limit,
                   const std::function<void(CCheckNtfs*)>& after = nullptr) {
    CheckOutcome run = ntfstest::RunChecker(dev, fix, limit, after);
    EXPECT_FALSE(run.leaked);
    return run;
}

// The redirection is appended to the end of the command, so in a pipeline such as "ntfscat ... |
// md5sum" it applies to the last program; messages of the earlier ones do not land in the returned
// text.
std::string Tool(const std::string& cmd, int* rc = nullptr) {
    std::string out;
    const int status = testsupport::RunHashing(cmd + " 2>&1", &out);
    if (rc) *rc = status;
    return out;
}

// With -n ntfsfix makes no change to the image, so the exit code is the whole verdict and the
// image can still be compared afterwards.
void ExpectNtfsfixClean(const std::string& image) {
    int rc = 0;
    const std::string out = Tool("ntfsfix -n " + testsupport::Quote(image), &rc);
    EXPECT_EQ(rc, 0) << out;
}

// A volume of 512-byte clusters: its cluster map spans eight 4096-byte
// fragments, and the system files and the files lie in several of them, so
// a limit of 8192 bytes needs three windows.
class NtfsCheckWindow : public ::testing::Test {
protected:
    // At 512 bytes a cluster this gives 262144 clusters, one bit each: 32768 bytes of map, or
    // eight fragments of 4096. One fragment thus stands for 32768 clusters, 16 MiB of volume.
    static constexpr uint64_t kImageBytes = 128ull << 20;
    // Room for two fragments at a time. The tests see the three windows as two cycles, because a
    // run that holds the whole map counts none.
    static constexpr uint64_t kLimit = 8192;

    // Builds the volume with the ntfs-3g tools and loads it into memory. A skip or a failed ASSERT
    // here keeps the test body from running, so the bodies can rely on a complete image.
    void SetUp() override {
        for (const char* tool : {"mkntfs", "ntfscp", "ntfsfix", "ntfscat", "ntfsls"})
            if (!testsupport::HaveTool(tool)) GTEST_SKIP() << tool << " is not installed";
        path = dir / "window.img";
        ASSERT_TRUE(testsupport::MakeImage(path, kImageBytes));
        // The cluster size must be forced: with 4096-byte clusters the same volume would need a
        // map of just 4096 bytes, which fits into the limit and would leave nothing to divide into
        // windows.
        ASSERT_EQ(testsupport::RunCommand("mkntfs -F -f -q -c 512 " + testsupport::Quote(path) + " >/dev/null 2>&1"), 0);
        // The middle file spans a whole fragment: the small ones after it start another mixed one.
        for (int i = 0; i < 4; ++i) {
            const std::string name = "f" + std::to_string(i) + ".bin";
            const std::string src = dir / name;
            // The sizes are 5000 bytes, 17 MiB, 11000 and 14000 bytes. 17 MiB is 34816 clusters,
            // more than the 32768 of one fragment. Even the smallest file is larger than a
            // 1024-byte record, so its data lies in clusters and has a run list.
            const size_t bytes = i == 1 ? size_t{17} << 20 : size_t(5000 + 3000 * i);
            // A different letter fills each file, so a checksum tells whose clusters were read.
            std::ofstream(src, std::ios::binary) << std::string(bytes, static_cast<char>('a' + i));
            ASSERT_EQ(testsupport::RunCommand("ntfscp -f " + testsupport::Quote(path) + " " + testsupport::Quote(src) +
                                              " /" + name + " >/dev/null 2>&1"),
                      0);
        }
        // The tests damage copies of these bytes. The file at path stays as mkntfs and ntfscp left
        // it and serves as the reference for later comparisons.
        image = testsupport::ReadWhole<Bytes>(path);
        ASSERT_EQ(image.size(), kImageBytes);
    }
    uint64_t ClusterSize() const { return uint64_t{NtfsGet16(image.data() + 11)} * image[13]; }
    // Takes the start of $MFT from the boot sector and counts in records of 1024 bytes, which
    // holds as long as $MFT is contiguous up to record n. The cluster size comes from the
    // untouched image, as no test alters the boot sector.
    uint64_t RecordOffset(const Bytes& img, uint32_t n) const {
        return NtfsGet64(img.data() + 0x30) * ClusterSize() + uint64_t{n} * 1024;
    }
    // The first LCN of record n's attribute of that type (non-resident).
    uint64_t FirstLcn(const Bytes& img, uint32_t n, uint32_t type) const {
        // Works on a copy of the record, because undoing the fixups changes the last two bytes of
        // its sectors and img must stay as it is on disk.
        Bytes r(img.begin() + static_cast<std::ptrdiff_t>(RecordOffset(img, n)),
                img.begin() + static_cast<std::ptrdiff_t>(RecordOffset(img, n) + 1024));
        EXPECT_TRUE(ntfstest::UndoFixup(r.data(), 1024));
        // Goes from attribute to attribute by the length at offset 4, until the end marker or the
        // end of the record.
        for (uint32_t at = NtfsGet16(r.data() + 20); at + 8 <= 1024 && NtfsGet32(r.data() + at) != 0xFFFFFFFF;
             at += NtfsGet32(r.data() + at + 4)) {
            const uint8_t* h = r.data() + at;
            // A length of zero would keep the loop on the same attribute forever.
            if (NtfsGet32(h + 4) == 0) break;
            // Resident attributes are passed over: they have no run list, and offset 32 would not
            // point to one.
            if (NtfsGet32(h) != type || !h[8]) continue;
            const uint8_t* p = h + NtfsGet16(h + 32);
            // The first byte of a run holds two sizes: 0x31 means one length byte and three LCN
            // bytes, so the LCN starts at p[2].
            const uint32_t lengthBytes = p[0] & 15, lcnBytes = p[0] >> 4;
            // The LCN of a first run counts from cluster 0, so it needs no base added. Sign
            // extension can be left out because a valid first LCN is positive.
            uint64_t lcn = 0;
            for (uint32_t i = 0; i < lcnBytes; ++i) lcn |= uint64_t{p[1 + lengthBytes + i]} << (8 * i);
            return lcn;
        }
        // The test is marked as failed but goes on with LCN 0; the caller gets no other signal.
        ADD_FAILURE() << "no attribute " << type << " in record " << n;
        return 0;
    }
    // Flips a bit of $Bitmap (its data is one run on a new volume).
    void FlipCluster(Bytes& img, uint64_t cluster) const {
        // Cluster 10, for example, is bit 2 of byte 1. The XOR turns a used cluster free and a
        // free one used, so the same helper makes both kinds of damage.
        img[FirstLcn(img, 6, 0x80) * ClusterSize() + cluster / 8] ^= static_cast<uint8_t>(1u << (cluster % 8));
    }
    // The outside tools need a file, so a device's memory is written under its own name in the
    // temporary directory, beside the original image.
    std::string Save(const Bytes& img, const std::string& name) {
        const std::string out = dir / name;
        EXPECT_TRUE(testsupport::WriteWhole(out, img)) << out;
        return out;
    }

    testsupport::TempDir dir;
    std::string path;
    Bytes image;
};

// The unlimited run is the yardstick: the limited ones must report the same counts of free
// clusters and files, not merely the same verdict.
TEST_F(NtfsCheckWindow, CleanVolumeGivesTheSameVerdict) {
    ntfstest::ImageDevice dev(image);
    const CheckOutcome whole = Check(&dev, false, 0);
    ASSERT_EQ(whole.status, api::OK) << whole.Lines();
    EXPECT_EQ(whole.result.status, FS_CHECK_CLEAN) << whole.Lines();
    EXPECT_EQ(whole.cycles, 0u);
    // A limit of 1 is taken as 8192; one that holds the whole map needs no cycle.
    for (const uint64_t limit : {kLimit, uint64_t{1}, uint64_t{1} << 30}) {
        const CheckOutcome limited = Check(&dev, false, limit);
        ASSERT_EQ(limited.status, api::OK) << limit << "\n" << limited.Lines();
        EXPECT_EQ(limited.result.status, FS_CHECK_CLEAN) << limit << "\n" << limited.Lines();
        EXPECT_EQ(limited.result.freeClusters, whole.result.freeClusters) << limit;
        EXPECT_EQ(limited.result.files, whole.result.files) << limit;
        EXPECT_EQ(limited.writes, 0u) << limit;
        if (limit == uint64_t{1} << 30) {
            EXPECT_EQ(limited.cycles, 0u);
        } else {
            EXPECT_EQ(limited.cycles, 2u) << limit;
        }
    }
    // A repair run under the limit finds nothing either and writes nothing but the usual.
    const CheckOutcome fix = Check(&dev, true, kLimit);
    EXPECT_EQ(fix.result.status, FS_CHECK_CLEAN) << fix.Lines();
}

TEST_F(NtfsCheckWindow, DamagedBitmapIsFoundAndRepairedAlike) {
    // The last sector holds the backup boot sector and belongs to no cluster of the volume:
    // 134217728 - 512 bytes make 262143 clusters. So total - 5 and total - 300 lie in the eighth
    // fragment, which starts at cluster 229376.
    const uint64_t total = (kImageBytes - 512) / ClusterSize();
    const uint64_t mft = FirstLcn(image, 0, 0x80), mirror = FirstLcn(image, 1, 0x80);
    const struct {
        const char* what;
        std::vector<uint64_t> clusters;
    } cases[] = {
        {"free marked used in the last window", {total - 5, total - 300}},
        {"used marked free in several windows", {mft + 1, mirror}},
        {"both ways, far apart", {mft, total / 2 + 777, total - 40000}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Bytes damaged = image;
        for (const uint64_t cluster : c.clusters) FlipCluster(damaged, cluster);
        // Two devices with the same damage, since the repairs further down write to them and must
        // start from equal states.
        ntfstest::ImageDevice plainDev(damaged), limitDev(damaged);
        const CheckOutcome plain = Check(&plainDev, false, 0);
        const CheckOutcome limited = Check(&limitDev, false, kLimit);
        EXPECT_EQ(plain.result.status, FS_CHECK_ERRORS) << plain.Lines();
        EXPECT_EQ(limited.result.status, FS_CHECK_ERRORS) << limited.Lines();
        EXPECT_EQ(limited.cycles, 2u);
        EXPECT_EQ(limited.writes, 0u);
        EXPECT_EQ(limited.Differences(), plain.Differences()) << plain.Lines() << "----\n" << limited.Lines();
        // The flipped clusters are not neighbours, so one difference line is expected for each of
        // them.
        EXPECT_EQ(limited.Differences().size(), c.clusters.size()) << limited.Lines();

        // The repairs can reuse the devices because the check-only runs before them wrote nothing.
        const CheckOutcome plainFix = Check(&plainDev, true, 0);
        const CheckOutcome limitFix = Check(&limitDev, true, kLimit);
        EXPECT_EQ(plainFix.result.status, FS_CHECK_REPAIRED) << plainFix.Lines();
        EXPECT_EQ(limitFix.result.status, FS_CHECK_REPAIRED) << limitFix.Lines();
        EXPECT_EQ(limitFix.result.freeClusters, plainFix.result.freeClusters);
        // The volume repaired under the limit is also checked without one, so that a mistake
        // common to both windowed runs cannot pass unnoticed.
        for (const uint64_t limit : {uint64_t{0}, kLimit}) {
            const CheckOutcome again = Check(&limitDev, false, limit);
            EXPECT_EQ(again.result.status, FS_CHECK_CLEAN) << limit << "\n" << again.Lines();
        }
        // Both repairs leave the same $Bitmap, and ntfs-3g accepts it.
        const std::string a = Save(plainDev.Memory(), "plain.img"), b = Save(limitDev.Memory(), "limited.img");
        EXPECT_EQ(Tool("ntfscat -i 6 " + testsupport::Quote(a) + " | md5sum"),
                  Tool("ntfscat -i 6 " + testsupport::Quote(b) + " | md5sum"));
        ExpectNtfsfixClean(b);
    }
}

// Two files claim the same clusters, with the claims far apart in the map. The repair must
// separate them under the limit just as it does with the whole map in memory.
TEST_F(NtfsCheckWindow, CrossLinkIsRepairedAlike) {
    // f3.bin's clusters are pointed at the end of f1.bin, two fragments further on.
    const std::string listing = Tool("ntfsls -i " + testsupport::Quote(path));
    // Finds the name in the listing, goes back to the start of its line and reads the record
    // number there; stoul skips leading blanks and stops after the digits.
    auto recordOf = [&](const std::string& name) {
        const size_t at = listing.find(name);
        EXPECT_NE(at, std::string::npos) << listing;
        const size_t start = listing.rfind('\n', at);
        return static_cast<uint32_t>(std::stoul(listing.substr(start == std::string::npos ? 0 : start + 1)));
    };
    const uint32_t big = recordOf("f1.bin"), small = recordOf("f3.bin");
    // 17 MiB are 34816 clusters, so this is the 64th cluster from the end of f1.bin. The 14000
    // bytes of f3.bin take 28 clusters and stay within that file.
    const uint64_t target = FirstLcn(image, big, 0x80) + (uint64_t{17} << 20) / ClusterSize() - 64;
    Bytes damaged = image;
    uint8_t* r = damaged.data() + RecordOffset(damaged, small);
    ASSERT_TRUE(ntfstest::UndoFixup(r, 1024));
    uint8_t* h = r + NtfsGet16(r + 20);
    while (NtfsGet32(h) != 0x80) h += NtfsGet32(h + 4);
    ASSERT_NE(h[8], 0);
    uint8_t* p = h + NtfsGet16(h + 32);
    const uint32_t lengthBytes = p[0] & 15, lcnBytes = p[0] >> 4;
    // The new LCN is written over the old one in the same width, as the run list has no room to
    // grow. Run offsets are signed, so LCNs above 32767 need the third byte.
    ASSERT_EQ(lcnBytes, 3u);
    for (uint32_t i = 0; i < lcnBytes; ++i) p[1 + lengthBytes + i] = static_cast<uint8_t>(target >> (8 * i));
    ASSERT_TRUE(ntfstest::ApplyFixup(r, 1024));
    // Taken after the damage: f3.bin now reads the letters of f1.bin, and this is the content that
    // the repair has to preserve, not the one first copied in.
    const std::string before = Tool("ntfscat -f " + testsupport::Quote(Save(damaged, "x.img")) + " /f3.bin | md5sum");

    ntfstest::ImageDevice plainDev(damaged), limitDev(damaged);
    const CheckOutcome plain = Check(&plainDev, false, 0), limited = Check(&limitDev, false, kLimit);
    EXPECT_EQ(limited.result.status, FS_CHECK_ERRORS) << limited.Lines();
    EXPECT_TRUE(limited.Has("error \"cross-link\"")) << limited.Lines();
    // Under a limit $Bitmap is compared during the record pass: its lines come on top.
    for (const auto& line : plain.lines) EXPECT_TRUE(limited.Has(line)) << line << "\n" << limited.Lines();
    const CheckOutcome plainFix = Check(&plainDev, true, 0), limitFix = Check(&limitDev, true, kLimit);
    EXPECT_EQ(limitFix.result.status, FS_CHECK_REPAIRED) << limitFix.Lines();
    EXPECT_TRUE(limitFix.Has("were copied for file")) << limitFix.Lines();
    EXPECT_EQ(Check(&limitDev, false, kLimit).result.status, FS_CHECK_CLEAN);
    EXPECT_EQ(Check(&limitDev, false, 0).result.status, FS_CHECK_CLEAN);
    // Both repairs give the later file a copy of what it read before.
    const std::string a = Save(plainDev.Memory(), "plain.img"), b = Save(limitDev.Memory(), "limited.img");
    EXPECT_EQ(Tool("ntfscat -f " + testsupport::Quote(b) + " /f3.bin | md5sum"), before);
    EXPECT_EQ(Tool("ntfscat -f " + testsupport::Quote(a) + " /f3.bin | md5sum"), before);
    // The owner of the shared clusters must be untouched, so f1.bin is compared with the original
    // image.
    EXPECT_EQ(Tool("ntfscat -f " + testsupport::Quote(b) + " /f1.bin | md5sum"),
              Tool("ntfscat -f " + testsupport::Quote(path) + " /f1.bin | md5sum"));
    ExpectNtfsfixClean(b);
}

TEST_F(NtfsCheckWindow, ShortBitmapRefusesTheLimit) {
    // Under a limit $Bitmap itself must be usable: later windows are compared with it.
    Bytes damaged = image;
    uint8_t* r = damaged.data() + RecordOffset(damaged, 6);
    ASSERT_TRUE(ntfstest::UndoFixup(r, 1024));
    uint8_t* h = r + NtfsGet16(r + 20);
    while (NtfsGet32(h) != 0x80) h += NtfsGet32(h + 4);
    // Eight bytes hold the bits of 64 clusters. The initialized size at 0x38 is lowered too, since
    // it may not exceed the data size at 0x30.
    NtfsPut64(h + 0x30, NtfsGet64(h + 0x30) - 8);
    NtfsPut64(h + 0x38, NtfsGet64(h + 0x30));
    ASSERT_TRUE(ntfstest::ApplyFixup(r, 1024));
    ntfstest::ImageDevice dev(damaged);
    // A repair run is refused as well. The unlimited run below uses the same device and must still
    // find the wrong size there.
    const CheckOutcome run = Check(&dev, true, kLimit);
    EXPECT_EQ(run.status, api::ERR_INVALIDARG) << run.Lines();
    EXPECT_TRUE(run.Has("Can not use memory limit 'cause $Bitmap is not valid.")) << run.Lines();
    // Without a limit the size is corrected.
    const CheckOutcome plain = Check(&dev, true, 0);
    EXPECT_EQ(plain.result.status, FS_CHECK_REPAIRED) << plain.Lines();
    EXPECT_TRUE(plain.Has("Invalid bitmap size. Must be 0x")) << plain.Lines();
    // Once the size is corrected, the limit is accepted.
    EXPECT_EQ(Check(&dev, false, kLimit).result.status, FS_CHECK_CLEAN);
}

TEST_F(NtfsCheckWindow, GrowMftTakesWholeSteps) {
    ntfstest::ImageDevice dev(image);
    uint32_t before = 0, after = 0;
    // Starts as an error, so the ASSERT below also fails if the callback is never called.
    api::status_t grown = api::ERR_INVALIDARG;
    const CheckOutcome run = Check(&dev, true, 0, [&](CCheckNtfs* checker) {
        before = checker->GetRecordCount();
        grown = checker->GrowMft(1);
        after = checker->GetRecordCount();
        // What the phases after a growth do: both maps go to disk.
        bool changed = false;
        EXPECT_EQ(checker->CheckMftBitmap(&changed), api::OK);
        EXPECT_EQ(checker->CheckVolumeBitmap(&changed), api::OK);
        EXPECT_TRUE(changed);
        // Growing changes the $MFT record itself, and $MFTMirr holds a copy of it that has to
        // match.
        EXPECT_EQ(checker->UpdateMftMirror(), api::OK);
    });
    EXPECT_EQ(run.result.status, FS_CHECK_CLEAN) << run.Lines();
    ASSERT_EQ(grown, api::OK);
    // The count is rounded up to a multiple of 128: 27 records become 128, and 128 become 256
    // since one more is asked for.
    EXPECT_EQ(after, (before + 1 + 127) / 128 * 128) << before;
    // The grown MFT reads well: ntfs-3g, and a second check with the new records.
    ExpectNtfsfixClean(Save(dev.Memory(), "grown.img"));
    const CheckOutcome again = Check(&dev, false, 0);
    EXPECT_EQ(again.result.status, FS_CHECK_CLEAN) << again.Lines();
    // The record count is read as a 64-bit value at its byte offset in the result; it must include
    // the added records.
    EXPECT_EQ(reinterpret_cast<const uint64_t*>(reinterpret_cast<const uint8_t*>(&again.result) +
                                                NTFS_RESULT_MFT_RECORDS)[0],
              after);
}

// Without -c mkntfs uses 4096-byte clusters, so 64 GiB need a map of 2 MiB against a limit of 8192
// bytes. The device is opened on the file by its path instead of on bytes in memory.
TEST(NtfsCheckWindowLarge, SixtyFourGigabytesGiveTheSameVerdict) {
    for (const char* tool : {"mkntfs", "ntfsinfo"})
        if (!testsupport::HaveTool(tool)) GTEST_SKIP() << tool << " is not installed";
    testsupport::TempDir dir;
    const std::string path = dir / "large.img";
    ASSERT_TRUE(testsupport::MakeImage(path, 64ull << 30));
    ASSERT_EQ(testsupport::RunCommand("mkntfs -F -f -q " + testsupport::Quote(path) + " >/dev/null 2>&1"), 0);
    ntfstest::ImageDevice dev(path);
    ASSERT_TRUE(dev.Ok());
    const CheckOutcome whole = Check(&dev, false, 0), limited = Check(&dev, false, 8192);
    EXPECT_EQ(whole.result.status, FS_CHECK_CLEAN) << whole.Lines();
    EXPECT_EQ(limited.result.status, FS_CHECK_CLEAN) << limited.Lines();
    // The exact number depends on how mkntfs lays out the volume, so the test asks just for more
    // than one window.
    EXPECT_GT(limited.cycles, 0u);
    EXPECT_EQ(limited.writes, 0u);
    const std::string info = Tool("ntfsinfo -m " + testsupport::Quote(path));
    const size_t at = info.find("Free Clusters:");
    ASSERT_NE(at, std::string::npos) << info;
    // 14 is the length of "Free Clusters:"; stoull skips the blanks after it. ntfsinfo gives a
    // count independent of the checker, and the check-only runs left the image unchanged for it.
    EXPECT_EQ(whole.result.freeClusters, std::stoull(info.substr(at + 14))) << info;
    EXPECT_EQ(limited.result.freeClusters, whole.result.freeClusters);
}

} // namespace
