// The NTFS control codes: the dispatcher's buffer and handle checks, the
// volume queries against ntfsinfo and sleuthkit, the raw record and volume
// bitmap against the image bytes, and the name pages against fls.
#include <gtest/gtest.h>
#include <unistd.h>
#include <algorithm>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>
#include "capture_log.h"
#include "wholefile.h"
#include "core/memmgr.h"
#include "core/strings.h"
#include "fslib/ntfsdir.h"
#include "maint_test_util.h"
#include "ntfs_fixture_images.h"
#include "ntfs_test_util.h"

namespace {

using namespace VORN;
using ntfstest::ImageDevice;
using testsupport::Quote;
using testsupport::RunCommand;

// Fixture for tests that send control codes to a mounted NTFS image and compare the reply bytes
// with known values or with what outside tools print. A test first gets an image path from Made or
// a fixture, mounts it through MountImage or Remount, and then calls Control, which needs vol to
// be set. The temporary directory is shared by the whole suite, while the device, volume and
// captured log are new for each test. AllNames turns the paged replies of code 159 into one list
// that several tests check against other sources.
class NtfsControl : public ::testing::Test {
protected:
    static void SetUpTestSuite() { dir = new testsupport::TempDir(); }
    static void TearDownTestSuite() { delete dir; }
    // vol is still null when a test skipped before mounting. The volume goes here, ahead of the
    // members, so the device, log and memory manager it was mounted with still exist while it is
    // destroyed.
    void TearDown() override {
        if (vol) vol->Destroy();
    }
    // Mounts the image at path: read-only in place, or writable in memory.
    void MountImage(const std::string& path, bool writable) {
        if (writable) {
            // The writable device works on a copy of the image bytes in memory, so the file on
            // disk stays as it was. A test that wants the changes on disk must write dev->Memory()
            // back itself.
            dev = std::make_unique<ImageDevice>(testsupport::ReadWhole<ntfstest::Bytes>(path));
        } else {
            dev = std::make_unique<ImageDevice>(path);
            dev->readOnly = true;
        }
        api::status_t st;
        // The volume is mounted on the raw pointer of dev, so dev has to outlive vol.
        vol = ntfstest::MountNtfs(&mm, &sm, &cap.log, dev.get(), 0, &st);
        ASSERT_EQ(st, api::OK);
    }
    // The volume at path mounted read-only in place of the one before.
    void Remount(const std::string& path) {
        // The old volume goes first, because MountImage assigns dev and so frees the device the
        // old volume was mounted on.
        if (vol) vol->Destroy();
        vol = nullptr;
        MountImage(path, false);
    }
    // The fixture image of that name, mounted read-only; "" when it is missing.
    std::string MountFixture(const std::string& name) {
        const std::string path = ntfstest::FixtureImage(*dir, name);
        // With an empty path nothing is remounted and an earlier volume stays in place, so callers
        // must test the returned path.
        if (!path.empty()) Remount(path);
        return path;
    }
    // Makes a fresh 16 MiB image with 4096-byte clusters and the label "Made", and returns its
    // path, or "" when mkntfs is not there or the command fails. The extra text goes into the
    // command unquoted, so it can carry several options.
    std::string Made(const std::string& name, const char* extra = "") {
        if (!testsupport::HaveTool("mkntfs")) return "";
        const std::string path = *dir / name;
        // The old file is removed first because truncate alone would keep the contents of an image
        // of the same size. mkntfs needs -F to accept a plain file in place of a block device.
        if (RunCommand("rm -f " + Quote(path) + " && truncate -s 16M " + Quote(path) + " && mkntfs -q -F -f -c 4096 -L Made " +
                       extra + " " + Quote(path) + " >/dev/null 2>&1") != 0)
            return "";
        return path;
    }
    // Looks for text anywhere in a captured line. Lines pile up over all calls of a test, so clear
    // cap.stream.lines first when a match must come from the next call.
    bool Has(const std::string& text) {
        for (const auto& l : cap.stream.lines)
            if (l.find(text) != std::string::npos) return true;
        return false;
    }
    api::status_t Control(uint64_t code, const void* in, uint64_t inSize, void* out, uint64_t outSize,
                          uint64_t* returned = nullptr) {
        return vol->IoControl(code, in, inSize, out, outSize, returned);
    }
    // A failing command is recorded without ending the test, and whatever it printed is still
    // returned.
    std::string Tool(const std::string& cmd) {
        std::string out;
        EXPECT_EQ(RunCommand(cmd, &out), 0) << cmd;
        return out;
    }
    // Returns the number in the first capture group of pattern, so the pattern needs one group
    // that holds digits of the given base. Without a match the test is marked failed and all ones
    // come back, which keeps the caller running.
    static uint64_t Field(const std::string& text, const std::string& pattern, int base = 10) {
        std::smatch m;
        if (!std::regex_search(text, m, std::regex(pattern))) {
            ADD_FAILURE() << "no " << pattern;
            return ~0ull;
        }
        return std::stoull(m[1].str(), nullptr, base);
    }

    // Every page of code 159 from the start with outputs of size bytes.
    struct Name {
        uint32_t record, parent, attributes;
        uint64_t size;
        std::string name; // ASCII of the UTF-16 name
        // Four 8-byte times in the order created, modified, MFT modified, accessed.
        uint8_t times[32];
    };
    // Walks the pages by feeding the position at the head of one reply into the next request. The
    // input holds a record number at 0, a 16-bit name position within that record at 4 and a
    // 16-bit format at 6, which stays 0 here for UTF-16 names. The count at pages is added to, not
    // reset.
    std::vector<Name> AllNames(uint64_t size, int* pages = nullptr) {
        std::vector<Name> out;
        uint8_t in[8] = {};
        std::vector<uint8_t> page(size);
        // The bound ends the loop even if the returned position stopped moving forward.
        for (int guard = 0; guard < 100000; ++guard) {
            uint64_t got = 0;
            const api::status_t st = Control(159, in, 8, page.data(), size, &got);
            EXPECT_TRUE(st == api::OK) << std::hex << st;
            if (st) break;
            if (pages) ++*pages;
            // Entries start behind the 8-byte header and have a 60-byte fixed part. The test
            // against got matters because a full page may lack the terminator: an 88-byte entry in
            // a 96-byte page ends exactly at 96.
            for (uint64_t at = 8; at + 60 <= got;) {
                const uint8_t* e = page.data() + at;
                const uint16_t length = NtfsGet16(e);
                // A zero length marks the end of the page, and stopping on it also keeps the loop
                // from standing still.
                if (!length) break;
                Name n{NtfsGet32(e + 4), NtfsGet32(e + 8), NtfsGet32(e + 12), NtfsGet64(e + 16), "", {}};
                // The length at e + 2 is in bytes, so the step is 2 and the low byte of each unit
                // is kept: 24 bytes give 12 characters. Names outside ASCII would lose their high
                // bytes.
                for (uint32_t i = 0; i < NtfsGet16(e + 2); i += 2) n.name += char(e[60 + i]);
                std::memcpy(n.times, e + 24, 32);
                out.push_back(n);
                at += length;
            }
            const uint32_t next = NtfsGet32(page.data());
            // All ones in place of a next record means that the list is complete.
            if (next == 0xFFFFFFFF) break;
            NtfsPut32(in, next);
            // The name position must travel with the record number. Without it, a page that ends
            // between two hard links of one file would start that file again and repeat names.
            NtfsPut16(in + 4, NtfsGet16(page.data() + 4));
        }
        return out;
    }

    static testsupport::TempDir* dir;
    // sm, declared after mm, is built on it and destroyed before it, so this order must stay.
    core::TMemMgr mm{nullptr, 0};
    core::StringManager sm{&mm, nullptr};
    testsupport::CapturedLog cap{"ntfs", 0xFF};
    std::unique_ptr<ImageDevice> dev;
    // A raw pointer released through Destroy(), not delete. Whoever destroys it early must set it
    // to null, or TearDown destroys it a second time.
    CFileSystemNtfs* vol = nullptr;
};
testsupport::TempDir* NtfsControl::dir = nullptr;

// Sends calls that are wrong in one way at a time and checks the status, the returned size and the
// log line. The later part checks how object handles are taken from the first 8 input bytes.
TEST_F(NtfsControl, DispatcherChecksBuffersCodesAndHandles) {
    const std::string path = Made("checks.img");
    if (path.empty()) GTEST_SKIP() << "mkntfs (ntfs-3g) is not installed";
    MountImage(path, true);
    uint8_t out[256];
    uint64_t returned = 77;
    // The fill pattern shows whether a refused call wrote to the output.
    std::memset(out, 0xAB, sizeof(out));
    // Unknown codes, and codes of other file systems.
    for (uint64_t code : {0ull, 140ull, 512ull, 156ull, 160ull}) {
        // Set again in each round, so that the 0 below is known to come from this call.
        returned = 77;
        cap.stream.lines.clear();
        EXPECT_EQ(Control(code, out, 64, out, 64, &returned), api::ERR_NOTSUPPORTED) << code;
        EXPECT_EQ(returned, 0u);
        EXPECT_TRUE(Has("CFileSystemNtfs::IoControl(" + std::to_string(code) + "): is not implemented"));
    }
    // 191 bytes for code 21: nothing written.
    returned = 77;
    // One byte less than the 192 that this code returns.
    EXPECT_EQ(Control(21, nullptr, 0, out, 191, &returned), api::ERR_BUFFERTOOSMALL);
    EXPECT_EQ(returned, 0u);
    EXPECT_EQ(out[0], 0xAB);
    EXPECT_TRUE(Has("CFileSystemNtfs::IoControl(21): output buffer 191 is too small to return any data"));
    // A null output is refused as an invalid argument even with a size of 8, unlike a real buffer
    // that is too short.
    EXPECT_EQ(Control(1, nullptr, 0, nullptr, 8), api::ERR_INVALIDARG);
    EXPECT_TRUE(Has("CFileSystemNtfs::IoControl(1): output buffer required"));
    const uint32_t zero = 0;
    // A null input with a good size and a good pointer with a short size end in the same status.
    // The log gives the input size in hex, hence 0x3 below.
    EXPECT_EQ(Control(10, nullptr, 4, out, 64), api::ERR_INVALIDARG);
    EXPECT_EQ(Control(10, &zero, 3, out, 64), api::ERR_INVALIDARG);
    EXPECT_TRUE(Has("CFileSystemNtfs::IoControl(10): input buffer 0x3 is too small"));
    // 8 bytes hold just the two header fields of the bitmap reply and leave no room for a bitmap
    // byte.
    EXPECT_EQ(Control(10, &zero, 4, out, 8), api::ERR_BUFFERTOOSMALL);
    EXPECT_EQ(Control(159, &zero, 4, out, 256), api::ERR_INVALIDARG);
    EXPECT_EQ(Control(157, nullptr, 0, out, 23), api::ERR_BUFFERTOOSMALL);
    // Object codes: null, forged and foreign handles are refused; a real open file passes the check.
    uint8_t in[64] = {};
    cap.stream.lines.clear();
    // The input is still all zeros, so the handle is null.
    EXPECT_EQ(Control(55, in, 16, out, 4), api::ERR_INVALIDARG);
    EXPECT_TRUE(Has("invalid object handle"));
    // The address of a local variable is not null and points to readable memory, yet it is no open
    // object of the volume, so it must be refused too.
    uint64_t forged = reinterpret_cast<uintptr_t>(&forged);
    std::memcpy(in, &forged, 8);
    EXPECT_EQ(Control(55, in, 16, out, 4), api::ERR_INVALIDARG);
    CFSObject* object = nullptr;
    const char* name = "$MFT";
    ASSERT_EQ(vol->GetRoot()->Open(api::ENC_UTF8, name, 4, &object), api::OK);
    // A handle is the object's address, stored in 8 bytes.
    const uint64_t handle = reinterpret_cast<uintptr_t>(object);
    std::memcpy(in, &handle, 8);
    EXPECT_EQ(Control(55, in, 8, out, 4), api::ERR_INVALIDARG); // under the code's input minimum
    EXPECT_EQ(Control(55, in, 16, out, 4), api::OK);
    EXPECT_EQ(NtfsGet32(out), 0u);
    EXPECT_EQ(Control(73, in, 16, out, 32), api::OK);
    // The volume keeps the request it resolved last, so the test can see which object and record
    // the handle led to.
    EXPECT_EQ(vol->GetControlRequest().object, object);
    EXPECT_NE(vol->GetControlRequest().record, nullptr);
    // The input still holds this address, which makes the next call a test with the handle of a
    // closed object.
    object->Destroy();
    // Closed objects are no longer taken.
    EXPECT_EQ(Control(55, in, 16, out, 4), api::ERR_INVALIDARG);
    // For code 89 the handle names a directory, and the request carries it as the parent instead
    // of the object.
    const uint64_t root = reinterpret_cast<uintptr_t>(vol->GetRoot());
    std::memcpy(in, &root, 8);
    EXPECT_EQ(Control(89, in, 16, out, 32), api::OK);
    EXPECT_EQ(vol->GetControlRequest().parent, vol->GetRoot());
    // Operations that come later answer "not supported" after their checks.
    EXPECT_EQ(Control(30, in, 24, nullptr, 0), api::ERR_INVALIDARG); // a size (the address) past the device
    EXPECT_EQ(Control(30, in, 23, nullptr, 0), api::ERR_INVALIDARG);
    // Without a bytes-returned place the call still works.
    EXPECT_EQ(Control(1, nullptr, 0, out, 8, nullptr), api::OK);
    EXPECT_EQ(NtfsGet64(out), 2u);
}

// Code 13 turns a cluster into a byte offset, code 14 an offset into a cluster, and code 12 gives
// the volume size in bytes. Both conversions accept the end of the volume itself and refuse the
// next value.
TEST_F(NtfsControl, ClusterConversionsAtTheirBoundaries) {
    const std::string path = Made("conv.img");
    if (path.empty()) GTEST_SKIP() << "mkntfs (ntfs-3g) is not installed";
    MountImage(path, false);
    const uint32_t count = vol->GetTotalClusters();
    // Starting at 1 shows that the 0 expected below was written by the call.
    uint64_t offset = 1, returned = 0;
    // Without input, code 13 converts cluster 0.
    EXPECT_EQ(Control(13, nullptr, 0, &offset, 8, &returned), api::OK);
    EXPECT_EQ(offset, 0u);
    EXPECT_EQ(returned, 8u);
    // Clusters run from 0 to count - 1, so count is the end position and still converts; count + 1
    // does not.
    uint32_t cluster = count;
    EXPECT_EQ(Control(13, &cluster, 4, &offset, 8), api::OK);
    EXPECT_EQ(offset, uint64_t{count} * 4096);
    cluster = count + 1;
    EXPECT_EQ(Control(13, &cluster, 4, &offset, 8), api::ERR_INVALIDARG);
    uint64_t bytes = 0;
    // The size must be read before the table below, which uses it for its last two cases.
    ASSERT_EQ(Control(12, nullptr, 0, &bytes, 8), api::OK);
    EXPECT_EQ(bytes, vol->GetVolumeSize());
    struct Case {
        uint64_t offset;
        api::status_t status;
        // The offset is divided by the cluster size and rounded down: 4096 * 7 + 5 = 28677 lies in
        // cluster 7, and 4095 is the last byte of cluster 0.
        uint32_t cluster;
    } cases[] = {{0, api::OK, 0}, {4095, api::OK, 0}, {4096 * 7 + 5, api::OK, 7}, {bytes, api::OK, uint32_t(bytes / 4096)},
                 {bytes + 1, api::ERR_INVALIDARG, 0}};
    for (const Case& c : cases) {
        uint32_t got = 0xFFFFFFFF;
        EXPECT_EQ(Control(14, &c.offset, 8, &got, 4), c.status) << c.offset;
        // A refused offset has no cluster to compare, so only the status counts for it.
        if (c.status == api::OK) {
            EXPECT_EQ(got, c.cluster) << c.offset;
        }
    }
    EXPECT_TRUE(Has("ioctl:OnGetVolumeLcn2Lbo 0 => 0"));
}

// Codes 11, 21, 153 and 154 against ntfsinfo and fsstat.
TEST_F(NtfsControl, VolumeRecordsMatchNtfsinfoAndFsstat) {
    for (const char* tool : {"mkntfs", "ntfsinfo", "fsstat"})
        if (!testsupport::HaveTool(tool)) GTEST_SKIP() << tool << " is not installed";
    const std::string made = Made("info.img");
    ASSERT_FALSE(made.empty());
    for (const std::string& name : {std::string("made"), std::string("dftt"), std::string("lastaccess"), std::string("ramslack")}) {
        SCOPED_TRACE(name);
        BC_SKIP_WITHOUT_FIXTURE(name == "made" ? made : ntfstest::FixtureSource(name));
        const std::string path = name == "made" ? made : ntfstest::FixtureImage(*dir, name);
        ASSERT_FALSE(path.empty()) << "the fixture cannot be unpacked";
        // Remount, not MountImage, because from the second round on a volume is already mounted.
        Remount(path);
        const std::string info = Tool("ntfsinfo -m " + Quote(path) + " 2>/dev/null");
        // The text has several lines with "Range:", so the MFT pattern further down starts with a
        // newline to keep it from matching inside "Total Sector Range:".
        const std::string stat = Tool("fsstat " + Quote(path));
        uint8_t data[100];
        uint64_t returned = 0;
        ASSERT_EQ(Control(154, nullptr, 0, data, sizeof(data), &returned), api::OK);
        EXPECT_EQ(returned, 100u);
        EXPECT_EQ(NtfsGet64(data), Field(stat, "Volume Serial Number: ([0-9A-F]+)", 16));
        EXPECT_EQ(NtfsGet64(data + 16), Field(info, "Volume Size in Clusters: (\\d+)"));
        EXPECT_EQ(NtfsGet64(data + 24), Field(info, "Free Clusters: (\\d+)"));
        EXPECT_EQ(NtfsGet32(data + 40), Field(info, "Sector Size: (\\d+)"));
        EXPECT_EQ(NtfsGet32(data + 44), Field(info, "Cluster Size: (\\d+)"));
        EXPECT_EQ(NtfsGet32(data + 48), Field(info, "MFT Record Size: (\\d+)"));
        EXPECT_EQ(NtfsGet32(data + 52), 0u);
        EXPECT_EQ(NtfsGet64(data + 64), Field(stat, "First Cluster of MFT: (\\d+)"));
        EXPECT_EQ(NtfsGet64(data + 72), Field(stat, "First Cluster of MFT Mirror: (\\d+)"));
        // fsstat prints the last sector number, so one is added to get the count: a range of 0 - 9
        // is ten sectors.
        EXPECT_EQ(NtfsGet64(data + 8), Field(stat, "Total Sector Range: 0 - (\\d+)") + 1);
        // The engine's entry count: valid length over record size is every record fsstat knows
        // (its range ends with one virtual entry).
        EXPECT_EQ(NtfsGet64(data + 56) / NtfsGet32(data + 48), Field(stat, "\\nRange: 0 - (\\d+)"));
        // The pattern spans the whole text and replaces it with the captured version, such as
        // "3.1". It uses (?:.|\n) because a dot does not match a newline. Without a match the text
        // stays whole and the comparison fails.
        EXPECT_EQ(std::to_string(data[96]) + "." + std::to_string(data[97]),
                  std::regex_replace(info, std::regex("(?:.|\\n)*Volume Version: (\\d+\\.\\d+)(?:.|\\n)*"), "$1"));
        // $LogFile 1.1 in the Windows-made images; mkntfs leaves an emptied log without a version.
        EXPECT_EQ(data[98], name == "made" ? 0 : 1);
        EXPECT_EQ(data[99], name == "made" ? 0 : 1);
        uint8_t zone[8];
        ASSERT_EQ(Control(153, nullptr, 0, zone, 8), api::OK);
        EXPECT_EQ(NtfsGet64(data + 80), NtfsGet32(zone));
        // Code 153 gives the zone as start and length, code 154 as first and last cluster: start
        // 100 and length 50 end at 149.
        EXPECT_EQ(NtfsGet64(data + 88), uint64_t{NtfsGet32(zone)} + NtfsGet32(zone + 4) - 1);
        uint8_t version[4];
        ASSERT_EQ(Control(11, nullptr, 0, version, 4), api::OK);
        // Code 11 returns the same four version bytes that end the reply of code 154.
        EXPECT_EQ(std::memcmp(version, data + 96, 4), 0);

        uint8_t vi[192];
        // Filled with a nonzero byte, so that the zeros checked below must come from the reply.
        std::memset(vi, 0xCC, sizeof(vi));
        ASSERT_EQ(Control(21, nullptr, 0, vi, sizeof(vi), &returned), api::OK);
        EXPECT_EQ(returned, 192u);
        EXPECT_EQ(std::memcmp(vi, "NTFS\0\0\0\0\0\0\0\0\0\0\0\0", 16), 0);
        std::smatch m;
        ASSERT_TRUE(std::regex_search(info, m, std::regex("Volume Name: ([^\\n]*)")));
        // The label takes the 128 bytes from 16 to 143 and is read as a C string, which relies on
        // a zero byte inside that range.
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(vi + 16)), m[1].str());
        EXPECT_EQ(vi[143], 0);
        EXPECT_EQ(NtfsGet64(vi + 144), NtfsGet64(data));
        // This is the offset of the last byte, not the size: 1000 clusters of 4096 bytes give
        // 4095999.
        EXPECT_EQ(NtfsGet64(vi + 152), NtfsGet64(data + 16) * NtfsGet32(data + 44) - 1);
        EXPECT_EQ(NtfsGet64(vi + 160), 0x7FFFFFF8u);
        EXPECT_EQ(NtfsGet32(vi + 168), 255u);
        // Bit 0 of the NTFS volume flags marks a dirty volume, and the reply shows it as its top
        // bit.
        const uint32_t dirty = (Field(info, "Volume Flags: 0x([0-9a-fA-F]+)", 16) & 1) ? 0x80000000u : 0;
        // Bit 0x40000000 is masked out and may have either value. The rest must be 0x000F00FF on a
        // volume that is not dirty and 0x800F00FF on a dirty one.
        EXPECT_EQ(NtfsGet32(vi + 172) & ~0x40000000u, 0x000700FFu | 0x80000u | dirty);
        EXPECT_GE(NtfsGet64(vi + 176), 16u);
        EXPECT_GT(NtfsGet64(vi + 184), NtfsGet64(vi + 176));
        EXPECT_LE(NtfsGet64(vi + 184), 0xFFFFFFFFu);
        // 7 is neither of the two possible answers, so a call that wrote nothing would be noticed.
        uint32_t flag = 7;
        ASSERT_EQ(Control(16, nullptr, 0, &flag, 4), api::OK);
        EXPECT_EQ(flag, dirty ? 1u : 0u);
    }
}

// Code 17 sets the flag, 18 clears it and 16 reads it back. The flag is then set once more and the
// image saved, so that ntfsinfo can confirm that it reached the volume's own data.
TEST_F(NtfsControl, DirtyFlagSetAndClearedThroughControlCodes) {
    if (!testsupport::HaveTool("ntfsinfo")) GTEST_SKIP() << "ntfsinfo is not installed";
    const std::string path = Made("dirty.img");
    if (path.empty()) GTEST_SKIP() << "mkntfs (ntfs-3g) is not installed";
    MountImage(path, true);
    uint32_t flag = 7;
    ASSERT_EQ(Control(17, nullptr, 0, nullptr, 0), api::OK);
    ASSERT_EQ(Control(16, nullptr, 0, &flag, 4), api::OK);
    EXPECT_EQ(flag, 1u);
    ASSERT_EQ(Control(18, nullptr, 0, nullptr, 0), api::OK);
    ASSERT_EQ(Control(16, nullptr, 0, &flag, 4), api::OK);
    EXPECT_EQ(flag, 0u);
    ASSERT_EQ(Control(17, nullptr, 0, nullptr, 0), api::OK);
    // The volume is closed before its memory is saved, and vol is set to null so that TearDown
    // leaves it alone. The device stays alive and still holds the bytes.
    vol->Destroy();
    vol = nullptr;
    {
        // The writable mount worked on a copy, so the file still has the old contents and is
        // replaced as a whole.
        std::ofstream f(path, std::ios::binary | std::ios::trunc);
        f.write(reinterpret_cast<const char*>(dev->Memory().data()), std::streamsize(dev->Memory().size()));
    }
    std::string info;
    // ntfsinfo needs -f to open a volume that is marked dirty. Its exit status is not checked; the
    // flags it prints decide, and its messages are kept for the failure text.
    RunCommand("ntfsinfo -f -m " + Quote(path) + " 2>&1", &info);
    EXPECT_EQ(Field(info, "Volume Flags: 0x([0-9a-fA-F]+)", 16) & 1, 1u) << info;
}

// Code 10 against the $Bitmap bytes icat reads.
TEST_F(NtfsControl, VolumeBitmapEqualsBitmapFile) {
    if (!testsupport::HaveTool("icat")) GTEST_SKIP() << "icat is not installed";
    for (const std::string& name : {std::string("dftt"), std::string("ramslack")}) {
        SCOPED_TRACE(name);
        BC_SKIP_WITHOUT_FIXTURE(ntfstest::FixtureSource(name));
        const std::string path = MountFixture(name);
        ASSERT_FALSE(path.empty());
        std::string bitmap;
        // Record 6 of an NTFS volume is $Bitmap.
        ASSERT_EQ(RunCommand("icat " + Quote(path) + " 6", &bitmap), 0);
        const uint32_t n = vol->GetTotalClusters();
        // One bit for each cluster, rounded up to whole bytes: 13 clusters take 2 bytes.
        const uint64_t bytes = (n + 7) / 8;
        std::vector<uint8_t> out(bytes + 64);
        uint64_t returned = 0;
        uint32_t start = 0;
        ASSERT_EQ(Control(10, &start, 4, out.data(), out.size(), &returned), api::OK);
        // The reply is an 8-byte head, with the first cluster and the number of clusters covered,
        // followed by the bitmap.
        EXPECT_EQ(returned, 8 + bytes);
        EXPECT_EQ(NtfsGet32(out.data()), 0u);
        EXPECT_EQ(NtfsGet32(out.data() + 4), n);
        // The file may be longer than the volume needs, so its size is a lower bound and only the
        // first bytes are compared.
        ASSERT_GE(bitmap.size(), bytes);
        EXPECT_EQ(std::memcmp(out.data() + 8, bitmap.data(), bytes), 0);
        // The reply starts at a whole bitmap byte, so cluster 13 is rounded down to 8. It then
        // covers n - 8 clusters and leaves out the first byte of the bitmap.
        start = 13;
        ASSERT_EQ(Control(10, &start, 4, out.data(), out.size(), &returned), api::OK);
        EXPECT_EQ(NtfsGet32(out.data()), 8u);
        EXPECT_EQ(NtfsGet32(out.data() + 4), n - 8);
        EXPECT_EQ(returned, 8 + bytes - 1);
        EXPECT_EQ(std::memcmp(out.data() + 8, bitmap.data() + 1, bytes - 1), 0);
        // A short output takes what fits and says more is there.
        ASSERT_EQ(Control(10, &start, 4, out.data(), 20, &returned), api::ERR_MOREDATA);
        // 20 bytes are the 8-byte head and 12 bitmap bytes, enough for 96 clusters.
        EXPECT_EQ(returned, 20u);
        // Starting right at the end is accepted, one cluster further is not.
        start = n;
        EXPECT_EQ(Control(10, &start, 4, out.data(), out.size(), &returned), api::OK);
        start = n + 1;
        EXPECT_EQ(Control(10, &start, 4, out.data(), out.size(), &returned), api::ERR_INVALIDARG);
    }
}

// Code 152 against the image's record bytes with the update sequence undone.
TEST_F(NtfsControl, RawRecordEqualsImageBytes) {
    if (!testsupport::HaveTool("icat")) GTEST_SKIP() << "icat is not installed";
    BC_SKIP_WITHOUT_FIXTURE(ntfstest::FixtureSource("dftt"));
    const std::string path = ntfstest::FixtureImage(*dir, "dftt");
    MountImage(path, false);
    // The $MFT as icat reads it (its runs are fragmented).
    std::string mftBytes;
    // icat joins the fragments, so record r lies simply at r times the record size in this output.
    ASSERT_EQ(RunCommand("icat " + Quote(path) + " 0", &mftBytes), 0);
    const std::vector<uint8_t> image(mftBytes.begin(), mftBytes.end());
    const uint32_t size = vol->GetRecordSize();
    const uint64_t mft = 0;
    // The reply puts a 12-byte head before the record: the record number, a 1 and the record size.
    std::vector<uint8_t> out(size + 12);
    for (uint32_t r : {0u, 5u, 11u, 30u}) {
        SCOPED_TRACE(r);
        uint64_t returned = 0;
        ASSERT_EQ(Control(152, &r, 4, out.data(), out.size(), &returned), api::OK);
        EXPECT_EQ(returned, size + 12u);
        EXPECT_EQ(NtfsGet32(out.data()), r);
        EXPECT_EQ(NtfsGet32(out.data() + 4), 1u);
        EXPECT_EQ(NtfsGet32(out.data() + 8), size);
        std::vector<uint8_t> want(image.begin() + long(mft + uint64_t{r} * size), image.begin() + long(mft + uint64_t{r} * size + size));
        // The record header holds the offset of the update sequence array at 4 and its entry count
        // at 6. The count includes the check value in front, which is why the loop starts at 1.
        const uint16_t usa = NtfsGet16(want.data() + 4), count = NtfsGet16(want.data() + 6);
        // On disk the last two bytes of each 512-byte sector are replaced by the check value, and
        // the array keeps the real ones. For a 1024-byte record the count is 3, and bytes 510 and
        // 1022 onwards are restored from entries 1 and 2.
        for (uint32_t i = 1; i < count; ++i) std::memcpy(&want[i * 512 - 2], &want[usa + 2 * i], 2);
        EXPECT_EQ(std::memcmp(out.data() + 12, want.data(), size), 0);
        // One byte short: the head only, and the size needed.
        std::memset(out.data(), 0, out.size());
        EXPECT_EQ(Control(152, &r, 4, out.data(), size + 11, &returned), api::ERR_MOREDATA);
        // Here the returned size is what a full reply needs, unlike code 10, where a short call
        // returns what it wrote.
        EXPECT_EQ(returned, size + 12u);
        EXPECT_EQ(NtfsGet32(out.data() + 8), size);
    }
    // Records are numbered from 0, so the count itself is the first number that must be refused.
    uint32_t beyond = vol->GetMftRecordsInUse();
    EXPECT_EQ(Control(152, &beyond, 4, out.data(), out.size()), api::ERR_INVALIDARG);
    beyond = 0xFFFFFFFF;
    EXPECT_EQ(Control(152, &beyond, 4, out.data(), out.size()), api::ERR_INVALIDARG);
}

// The name pages of code 159, whatever the page size, list what fls lists.
TEST_F(NtfsControl, NamePagesListLikeFls) {
    if (!testsupport::HaveTool("fls")) GTEST_SKIP() << "fls is not installed";
    for (const std::string& name : {std::string("dftt"), std::string("lastaccess"), std::string("ramslack")}) {
        SCOPED_TRACE(name);
        BC_SKIP_WITHOUT_FIXTURE(ntfstest::FixtureSource(name));
        const std::string path = MountFixture(name);
        ASSERT_FALSE(path.empty());
        int pages = 0;
        const std::vector<Name> all = AllNames(64 * 1024, &pages);
        // The later comparisons take this list as the reference, so it must come from a single
        // page with no resumption.
        EXPECT_EQ(pages, 1);
        // Paths through the parents (directories have one name each here).
        std::map<uint32_t, const Name*> dirs;
        for (const Name& n : all)
            if (n.attributes & 0x10) dirs[n.record] = &n;
        // The maps point into all, which must not change while they are in use.
        std::map<std::string, const Name*> ours;
        for (const Name& n : all) {
            // Record 5 is the root directory, where the paths start, so it gets no path of its
            // own.
            if (n.record == 5) continue;
            std::string p = n.name;
            // Climbs from parent to parent and puts each directory in front: "f" becomes "b/f",
            // then "a/b/f". The guard ends the climb if the parents form a loop.
            for (uint32_t parent = n.parent, guard = 0; parent != 5 && guard < 64; ++guard) {
                auto it = dirs.find(parent);
                if (it == dirs.end()) {
                    // A parent without an entry gives a path that fls cannot have, so it shows up
                    // as a failure in the comparison below.
                    p = "?/" + p;
                    break;
                }
                p = it->second->name + "/" + p;
                parent = it->second->parent;
            }
            EXPECT_TRUE(ours.emplace(p, &n).second) << "twice: " << p;
        }
        std::string out;
        ASSERT_EQ(RunCommand("fls -l -r -p " + Quote(path), &out), 0);
        std::istringstream in(out);
        std::string line;
        std::smatch m;
        // The groups are the type in the name, the type in the record, the record number, the
        // attribute type, the path and the size.
        const std::regex re(R"(^(\S)/(\S) (\d+)-(\d+)-\d+:\t([^\t]*)\t[^\t]*\t[^\t]*\t[^\t]*\t[^\t]*\t(\d+)\t.*$)");
        std::set<std::string> theirs;
        while (std::getline(in, line)) {
            if (!std::regex_match(line, m, re)) continue; // deleted, reallocated and virtual entries
            std::string p = m[5];
            if (p.rfind("$OrphanFiles", 0) == 0) continue;
            const bool stream = p.find(':') != std::string::npos;
            // fls lists a named stream as "file:stream", while the name pages list files, so the
            // stream is folded into its file before the lookup.
            if (stream) p = p.substr(0, p.find(':'));
            theirs.insert(p);
            auto it = ours.find(p);
            if (it == ours.end()) {
                ADD_FAILURE() << "missing " << p;
                continue;
            }
            EXPECT_EQ(it->second->record, std::stoul(m[3])) << p;
            // Sizes are compared for the unnamed data of regular files, attribute type 128. The
            // line of a named stream gives that stream's size instead.
            if (!stream && m[4] == "128" && m[1] == "r") {
                EXPECT_EQ(it->second->size, std::stoull(m[6])) << p;
            }
        }
        // The loop above finds names missing from our list; this one finds names that fls does not
        // have.
        for (const auto& [p, n] : ours) EXPECT_TRUE(theirs.count(p)) << "not in fls: " << p;
        // Guards against passing with hardly any lines parsed, for instance if the output format
        // did not match the pattern.
        EXPECT_GE(theirs.size(), 15u);
        // The same names page by page, from pages that just take the longest name up.
        uint64_t longest = 0;
        // An entry is 60 bytes plus two for each character, rounded up to a multiple of 8. Adding
        // 67 is 60 plus 7 for the rounding: 12 characters give 24 + 67 = 91, cut down to 88.
        for (const Name& n : all) longest = std::max<uint64_t>(longest, (2 * n.name.size() + 67) & ~7ull);
        // The smallest page is the 8-byte header and the longest entry with nothing to spare. The
        // other sizes let pages end at different places in the list.
        for (uint64_t size : {8 + longest, 9 + longest, 50 + longest, 333 + longest, 1000 + longest}) {
            SCOPED_TRACE(size);
            const std::vector<Name> paged = AllNames(size);
            // The sizes must agree before the loop, which uses one index for both lists.
            ASSERT_EQ(paged.size(), all.size());
            for (size_t i = 0; i < all.size(); ++i) {
                EXPECT_EQ(paged[i].record, all[i].record);
                EXPECT_EQ(paged[i].name, all[i].name);
                EXPECT_EQ(std::memcmp(paged[i].times, all[i].times, 32), 0);
            }
        }
    }
}

// The $FILE_NAME times of an entry equal what istat prints for them.
TEST_F(NtfsControl, NameEntryTimesAndAttributesMatchIstat) {
    if (!testsupport::HaveTool("istat")) GTEST_SKIP() << "istat is not installed";
    BC_SKIP_WITHOUT_FIXTURE(ntfstest::FixtureSource("dftt"));
    const std::string path = ntfstest::FixtureImage(*dir, "dftt");
    MountImage(path, false);
    const std::vector<Name> all = AllNames(4096);
    int checked = 0;
    for (const Name& n : all) {
        // Skips the system records below 16 and stops comparing after four entries, since each one
        // runs istat.
        if (n.record < 16 || checked == 4) continue;
        const std::string out = Tool("istat -z UTC " + Quote(path) + " " + std::to_string(n.record));
        const size_t at = out.find("$FILE_NAME Attribute Values:");
        ASSERT_NE(at, std::string::npos);
        // istat prints the same labels earlier for $STANDARD_INFORMATION, so the text is cut to
        // start at the $FILE_NAME part before searching.
        const std::string fn = out.substr(at);
        std::smatch m;
        ASSERT_TRUE(std::regex_search(fn, m, std::regex("Created:\\s+([^\\n]*)\\n")));
        // The first 19 characters are the date and time down to the second. The fraction and zone
        // behind them are dropped, and " (UTC)" is added to match the form Utc returns.
        EXPECT_EQ(ntfstest::Utc(NtfsGet64(n.times)), m[1].str().substr(0, 19) + " (UTC)") << n.name;
        ASSERT_TRUE(std::regex_search(fn, m, std::regex("File Modified:\\s+([^\\n]*)\\n")));
        EXPECT_EQ(ntfstest::Utc(NtfsGet64(n.times + 8)), m[1].str().substr(0, 19) + " (UTC)") << n.name;
        ASSERT_TRUE(std::regex_search(fn, m, std::regex("MFT Modified:\\s+([^\\n]*)\\n")));
        EXPECT_EQ(ntfstest::Utc(NtfsGet64(n.times + 16)), m[1].str().substr(0, 19) + " (UTC)") << n.name;
        ASSERT_TRUE(std::regex_search(fn, m, std::regex("Accessed:\\s+([^\\n]*)\\n")));
        EXPECT_EQ(ntfstest::Utc(NtfsGet64(n.times + 24)), m[1].str().substr(0, 19) + " (UTC)") << n.name;
        ++checked;
    }
    // Makes sure that four entries were really compared and the loop did not just skip everything.
    EXPECT_EQ(checked, 4);
}

// Hard links each get their own entry; pages that end between the names of
// one file go on without repeating a name; 70 and 96 bytes are the edges.
TEST_F(NtfsControl, HardLinksAndPageEdges) {
    for (const char* tool : {"ntfs-3g", "fusermount", "fls"})
        if (!testsupport::HaveTool(tool)) GTEST_SKIP() << tool << " is not installed";
    if (access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "no /dev/fuse here";
    const std::string path = Made("links.img");
    ASSERT_FALSE(path.empty());
    const std::string mnt = *dir / "mnt";
    RunCommand("mkdir -p " + Quote(mnt));
    if (RunCommand("ntfs-3g " + Quote(path) + " " + Quote(mnt)) != 0) GTEST_SKIP() << "no FUSE mount here";
    RunCommand("mkdir " + Quote(mnt + "/a") + " " + Quote(mnt + "/b"));
    // The unnamed stream closes at the end of the statement, so the 5 bytes are written before the
    // links are made and the volume is unmounted.
    std::ofstream(mnt + "/a/twelve_chars") << "hello";
    std::ofstream(mnt + "/alone_twelve") << "x";
    // The file now has three names in three directories but a single record.
    RunCommand("ln " + Quote(mnt + "/a/twelve_chars") + " " + Quote(mnt + "/b/link_one") + " && ln " +
               Quote(mnt + "/a/twelve_chars") + " " + Quote(mnt + "/link_two"));
    // The image may be read only after the unmount has succeeded, since until then the driver may
    // still hold changes.
    ASSERT_EQ(testsupport::FuseUnmount(mnt), 0);
    MountImage(path, false);
    const std::vector<Name> all = AllNames(64 * 1024);
    uint32_t record = 0;
    std::set<std::string> names;
    for (const Name& n : all)
        if (n.name == "twelve_chars") record = n.record;
    // Record 0 is $MFT itself, so 0 can stand for "not found".
    ASSERT_NE(record, 0u);
    for (const Name& n : all)
        if (n.record == record) {
            names.insert(n.name);
            EXPECT_EQ(n.size, 5u);
        }
    EXPECT_EQ(names, (std::set<std::string>{"twelve_chars", "link_one", "link_two"}));
    // 96 bytes hold the header and one 88-byte entry, and 104 leave 8 bytes over. 180 take two of
    // the 80-byte link names (168 bytes) but not two 88-byte entries (184), so pages break in
    // different places among the names of one file.
    for (uint64_t size : {96ull, 104ull, 180ull}) {
        const std::vector<Name> paged = AllNames(size);
        ASSERT_EQ(paged.size(), all.size()) << size;
        for (size_t i = 0; i < all.size(); ++i) EXPECT_EQ(paged[i].name, all[i].name) << size;
    }
    // The 12-character name needs 88 bytes: 70 bytes take nothing, 96 take it without the terminator.
    for (const Name& n : all)
        if (n.name == "alone_twelve") record = n.record;
    uint8_t in[8] = {};
    NtfsPut32(in, record);
    uint8_t out[96];
    uint64_t returned = 0;
    EXPECT_EQ(Control(159, in, 8, out, 70, &returned), api::ERR_BUFFERTOOSMALL);
    // Even the refused call reports the record it stopped at, so the caller can ask again from
    // there with a larger buffer.
    EXPECT_EQ(NtfsGet32(out), record);
    EXPECT_EQ(returned, 10u); // the header and the terminator
    ASSERT_EQ(Control(159, in, 8, out, 96, &returned), api::OK);
    EXPECT_EQ(returned, 96u);
    EXPECT_EQ(NtfsGet16(out + 8), 88u);
    EXPECT_EQ(NtfsGet16(out + 10), 24u);
    EXPECT_EQ(NtfsGet32(out + 12), record);
    // This file has one name, so the next position is a later record with the name position back
    // at 0.
    EXPECT_GT(NtfsGet32(out), record);
    EXPECT_EQ(NtfsGet16(out + 4), 0u);
    // UTF-8 names.
    NtfsPut16(in + 6, 1);
    ASSERT_EQ(Control(159, in, 8, out, 96, &returned), api::OK);
    // With format 1 the name takes one byte for each of these characters, 12 in place of 24.
    EXPECT_EQ(NtfsGet16(out + 10), 12u);
    // The name starts at 8 + 60 = 68 and is read with an explicit length, because the reply gives
    // its length in the entry.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(out + 68), 12), "alone_twelve");
    // Starting beyond the MFT ends at once.
    NtfsPut32(in, 0x7FFFFFFF);
    ASSERT_EQ(Control(159, in, 8, out, 96, &returned), api::OK);
    EXPECT_EQ(NtfsGet32(out), 0xFFFFFFFFu);
    EXPECT_EQ(returned, 10u);
}

// Code 157: files, directories and user names against fls.
TEST_F(NtfsControl, EntryCountsMatchTheNamePages) {
    BC_SKIP_WITHOUT_FIXTURE(ntfstest::FixtureSource("dftt"));
    const std::string path = ntfstest::FixtureImage(*dir, "dftt");
    MountImage(path, false);
    uint8_t counts[24];
    uint64_t returned = 0;
    ASSERT_EQ(Control(157, nullptr, 0, counts, 24, &returned), api::OK);
    EXPECT_EQ(returned, 24u);
    EXPECT_EQ(NtfsGet32(counts), vol->GetMftRecordsInUse());
    const std::vector<Name> all = AllNames(64 * 1024);
    // Sets of record numbers count a file once however many names it has, while userNames counts
    // every name.
    std::set<uint32_t> files, dirs;
    uint32_t userNames = 0;
    for (const Name& n : all) {
        ((n.attributes & 0x10) ? dirs : files).insert(n.record);
        // User entries are those outside the system records below 16 and not directly inside
        // $Extend, which is record 11.
        if (!(n.attributes & 0x10) && n.record >= 16 && n.parent != 11) ++userNames;
    }
    std::set<uint32_t> userFiles, userDirs;
    for (const Name& n : all)
        if (n.record >= 16 && n.parent != 11) ((n.attributes & 0x10) ? userDirs : userFiles).insert(n.record);
    // Records 12-15 are in use without a name: files of the count, absent from the pages.
    EXPECT_GE(NtfsGet32(counts + 4), files.size());
    EXPECT_LE(NtfsGet32(counts + 4), files.size() + 4);
    EXPECT_EQ(NtfsGet32(counts + 8), userFiles.size());
    EXPECT_EQ(NtfsGet32(counts + 12), userNames);
    EXPECT_EQ(NtfsGet32(counts + 16), dirs.size());
    EXPECT_EQ(NtfsGet32(counts + 20), userDirs.size());
    // Without at least one user directory the comparison above could pass as 0 against 0.
    EXPECT_GT(NtfsGet32(counts + 20), 0u);
}

// Code 51 on $MFT: its runs as istat lists its clusters.
TEST_F(NtfsControl, RetrievalPointersOfMftEqualIstat) {
    if (!testsupport::HaveTool("istat")) GTEST_SKIP() << "istat is not installed";
    BC_SKIP_WITHOUT_FIXTURE(ntfstest::FixtureSource("dftt"));
    const std::string path = MountFixture("dftt");
    ASSERT_FALSE(path.empty());
    CFSObject* object = nullptr;
    ASSERT_EQ(vol->GetRoot()->Open(api::ENC_UTF8, "$MFT", 4, &object), api::OK);
    // The input has the handle at 0, the length in bytes of a stream name at 16, the attribute
    // type at 20 and the name itself from 32.
    uint8_t in[32] = {};
    const uint64_t handle = reinterpret_cast<uintptr_t>(object);
    std::memcpy(in, &handle, 8);
    in[27] = 2; // up to the allocated size, as istat lists the clusters
    uint8_t out[512];
    uint64_t returned = 0;
    ASSERT_EQ(Control(51, in, sizeof(in), out, sizeof(out), &returned), api::OK);
    std::vector<uint64_t> ours;
    uint32_t vcn = NtfsGet32(out + 4);
    for (uint32_t i = 0; i < NtfsGet32(out); ++i) {
        // The reply holds the extent count, the first cluster number within the file, and then
        // pairs of the next extent's start and the place on the volume. A run's length is the
        // difference of two starts: from 0, the pairs (4, 100) and (6, 200) give 100 to 103, then
        // 200 and 201.
        const uint32_t next = NtfsGet32(out + 8 + 8 * i), lcn = NtfsGet32(out + 12 + 8 * i);
        for (uint32_t c = 0; c < next - vcn; ++c) ours.push_back(lcn == 0xFFFFFFFF ? 0 : lcn + c); // istat: 0 for a hole
        vcn = next;
    }
    // A reply without extents still has the size of one pair, so it never goes below 16 bytes.
    EXPECT_EQ(returned, 8 + 8ull * NtfsGet32(out) + (NtfsGet32(out) ? 0 : 8));
    const std::string text = Tool("istat " + Quote(path) + " 0");
    std::vector<uint64_t> theirs;
    bool data = false;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        // A "Type:" line starts a new attribute, and numbers count only while that attribute is
        // $DATA. Lines of text give no numbers, because reading one from them fails at once.
        if (line.rfind("Type: ", 0) == 0) {
            data = line.find("$DATA") != std::string::npos;
            continue;
        }
        std::istringstream nums(line);
        for (uint64_t c; data && nums >> c;) theirs.push_back(c);
    }
    // istat shows 0 for the allocated clusters behind the data.
    size_t shown = 0;
    while (shown < theirs.size() && theirs[shown]) ++shown;
    ASSERT_GE(ours.size(), shown);
    EXPECT_GE(shown, 39u);
    // Only the clusters that istat really shows are compared, as the start of our longer or equal
    // list.
    EXPECT_TRUE(std::equal(theirs.begin(), theirs.begin() + long(shown), ours.begin()));
    EXPECT_GE(NtfsGet32(out), 2u);
    // One extent's room: the first, and more to come.
    ASSERT_EQ(Control(51, in, sizeof(in), out, 16, &returned), api::ERR_MOREDATA);
    // 16 bytes are the 8-byte head and a single pair, so the count tells how many extents were
    // written, not how many exist.
    EXPECT_EQ(NtfsGet32(out), 1u);
    EXPECT_EQ(NtfsGet32(out + 12), 2005u);
    // A type that is no multiple of 16 and a missing named stream.
    NtfsPut32(in + 20, 0x85);
    EXPECT_EQ(Control(51, in, sizeof(in), out, sizeof(out)), api::ERR_INVALIDARG);
    // The type is valid again, so the next refusal can only come from the name length.
    NtfsPut32(in + 20, 0x80);
    NtfsPut16(in + 16, 2);
    EXPECT_EQ(Control(51, in, sizeof(in), out, sizeof(out)), api::ERR_INVALIDARG); // the name is not in the input
    // Two bytes more hold the one-character UTF-16 name, so the request is well formed and fails
    // for another reason: the file has no stream "x".
    uint8_t named[34] = {};
    std::memcpy(named, in, 32);
    named[32] = 'x';
    EXPECT_EQ(Control(51, named, sizeof(named), out, sizeof(out)), api::ERR_NOFILEEXISTS);
    object->Destroy();
}

} // namespace
