// The XFS mount checks on a real mkfs.xfs image with chosen superblock and
// group-header bytes changed: each refusal or warning with its message.
#include <gtest/gtest.h>
#include <memory>
#include "xfs_test_util.h"

namespace {

using namespace xfstest;

// An image together with the temporary directory that holds it. An empty skip means the image is
// usable; otherwise it carries the reason, and path may be empty or name no image.
struct Made {
    std::unique_ptr<testsupport::TempDir> dir;
    std::string path, skip;
};

// Builds a new image on each call; the single run per image comes from callers keeping the result
// in a static. The skip reason is returned as text because GTEST_SKIP returns from the function it
// stands in and so belongs in the test body.
Made MakeOnce(const std::string& options) {
    Made m;
    if (!testsupport::HaveTool("mkfs.xfs")) {
        m.skip = "mkfs.xfs (xfsprogs) is not installed";
        return m;
    }
    m.dir = std::make_unique<testsupport::TempDir>();
    m.path = *m.dir / "sb.img";
    if (!MakeImage(m.path, options)) m.skip = "mkfs.xfs " + options + " failed";
    return m;
}

// The image is made on first use and shared by the tests that call this, so they must change bytes
// through their own FileDevice and not in the file. The label has 12 characters, the most XFS
// stores, which leaves no room for a terminator.
const Made& V5() {
    static Made m = MakeOnce("-m bigtime=0 -L abcdefghijkl");
    return m;
}

// One changed field and the answer expected from the mount. The offset counts from the start of
// the device: with 512-byte sectors, offsets below 512 lie in the superblock, 512 starts the AGF
// and 1024 the AGI. A width of 0 changes nothing.
struct Case {
    // Also becomes the test name, so it has to stay unique after punctuation is replaced.
    const char* what;
    uint32_t offset;
    // Stored big-endian in width bytes, the byte order of most XFS fields.
    uint64_t value;
    int width;
    api::status_t expected;
    const char* message; // logged text, or null
};

class XfsSuperblockChecks : public ::testing::TestWithParam<Case> {};

TEST_P(XfsSuperblockChecks, AnswerAndMessage) {
    const Made& img = V5();
    if (!img.skip.empty()) GTEST_SKIP() << img.skip;
    const Case& c = GetParam();
    FileDevice dev(img.path);
    if (c.width) dev.PatchBe(c.offset, c.value, c.width);
    Mounted v(&dev);
    EXPECT_EQ(v.status, c.expected) << c.what;
    if (c.message) {
        EXPECT_TRUE(v.Logged(c.message)) << c.what << ": " << c.message;
    }
    // The parameter dump is expected in every case, including refused images such as the one
    // without the magic number.
    EXPECT_TRUE(v.Logged("=== Parameters of xfs =========")) << c.what;
    EXPECT_EQ(dev.writes, 0u);
}

// The patches leave the superblock checksum stale, yet some of them still expect OK, so a wrong
// checksum may only warn. The checksum is little-endian, unlike its neighbours: the bytes 01 02 03
// 04 are reported as 4030201. For the version case, 0xB6 goes into the low byte of the version
// field, whose low four bits give 6.
INSTANTIATE_TEST_SUITE_P(
    Cases, XfsSuperblockChecks,
    ::testing::Values(
        Case{"clean image", 0, 0, 0, api::OK, "Fs is readonly because 0x8 flag present in m_super->s_feature_ro_compat"},
        Case{"not XFS", 0, 0x12345678, 4, api::ERR_NOTRECOGNIZED, "Invalid Magic Number"},
        Case{"CRC 0", 224, 0, 4, api::OK, nullptr},
        Case{"CRC wrong", 224, 0x01020304, 4, api::OK, "Invalid crc32c for superblock: on-disk value = 4030201"},
        Case{"incompat 0x8", 216, 0x8 | 0x3, 4, api::ERR_NOTRECOGNIZED, "Unsupported incompatible features: 0x8"},
        Case{"incompat known bits", 216, 0x7, 4, api::OK, nullptr},
        Case{"ro-compat 0x8", 212, 0x8, 4, api::OK, "RO mode activated"},
        Case{"version 6", 101, 0xB6, 1, api::ERR_NOTRECOGNIZED, "Superblock version is 6, supported verison is 5"},
        Case{"mkfs in progress", 126, 1, 1, api::ERR_INCONSISTENT, "mkfs in progress. Can't init fs"},
        Case{"inode size", 104, 300, 2, api::ERR_INCONSISTENT, "Incorrect inode size"},
        Case{"block size", 4, 4000, 4, api::ERR_INCONSISTENT, "Incorrect block size"},
        Case{"total blocks 0", 8, 0, 8, api::ERR_INCONSISTENT, "Invalid total blocks 0"},
        Case{"group count 0", 88, 0, 4, api::ERR_INCONSISTENT, "Incorrect number of allocation groups"},
        Case{"group count too large", 88, 0xFFFFFFF, 4, api::ERR_INCONSISTENT, "Incorrect number of allocation groups"},
        Case{"blocks per group 0", 84, 0, 4, api::ERR_INCONSISTENT, "Incorrect number of blocks per allocation groups"},
        Case{"inodes per block", 106, 3, 2, api::ERR_INCONSISTENT, "Incorrect inode or block size"},
        Case{"sector above block", 102, 8192, 2, api::ERR_INCONSISTENT, "Incorrect sector size"},
        Case{"AGI version 2", 512 * 2 + 4, 2, 4, api::ERR_NOTRECOGNIZED, nullptr},
        Case{"AGF magic", 512, 0, 4, api::ERR_NOTRECOGNIZED, nullptr}),
    [](const ::testing::TestParamInfo<Case>& info) {
        // GoogleTest accepts only letters, digits and underscores here, so "ro-compat 0x8" becomes
        // "ro_compat_0x8".
        std::string name = info.param.what;
        for (char& ch : name)
            if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
        return name;
    });

TEST(XfsSuperblock, DeviceSectorSizeWarnsAndTheSuperblockWins) {
    const Made& img = V5();
    if (!img.skip.empty()) GTEST_SKIP() << img.skip;
    FileDevice dev(img.path, 4096);
    Mounted v(&dev);
    EXPECT_EQ(v.status, api::OK);
    // The logged sizes are hexadecimal: 0x1000 is the device's 4096 and 0x200 the superblock's
    // 512.
    EXPECT_TRUE(v.Logged("rwblock sector size = 1000 and fs sector size = 200 are differ"));
    EXPECT_EQ(static_cast<VORN::CUnixFileSystem*>(v.fs)->GetSuperBlock()->GetSectorSize(), 512u);
}

TEST(XfsSuperblock, TwelveByteLabelAndIdentifier) {
    const Made& img = V5();
    if (!img.skip.empty()) GTEST_SKIP() << img.skip;
    FileDevice dev(img.path);
    Mounted v(&dev);
    ASSERT_EQ(v.status, api::OK);
    auto* ufs = static_cast<VORN::CUnixFileSystem*>(v.fs);
    uint64_t length = 0;
    const uint8_t* label = ufs->GetLabel(&length);
    // The string is built from the returned length, because a full label has no terminating zero
    // to stop at.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(label), length), "abcdefghijkl");
    std::string uuid;
    // xfs_db reads the identifier independently of the tested code. Its output has other text
    // around the value, hence the substring search below.
    ASSERT_EQ(RunCommand("xfs_db -r -c 'sb 0' -c 'p uuid' " + Quote(img.path), &uuid), 0);
    const uint8_t* id = ufs->GetVolumeId(&length);
    // Must hold before the sixteen bytes are indexed. Their text form takes 36 characters and a
    // terminator, which fits the 40-byte buffer.
    ASSERT_EQ(length, 16u);
    char text[40];
    std::snprintf(text, sizeof(text), "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", id[0],
                  id[1], id[2], id[3], id[4], id[5], id[6], id[7], id[8], id[9], id[10], id[11], id[12], id[13], id[14],
                  id[15]);
    EXPECT_NE(uuid.find(text), std::string::npos) << uuid;
    // Every change is refused and nothing is written.
    auto* root = v.fs->GetRoot();
    VORN::CDir* dir = nullptr;
    EXPECT_EQ(root->CreateDir(api::ENC_UTF8, "x", 1, &dir), api::ERR_NOTSUPPORTED);
    EXPECT_EQ(root->Unlink(api::ENC_UTF8, "x", 1, nullptr), api::ERR_NOTSUPPORTED);
    EXPECT_EQ(dev.writes, 0u);
}

TEST(XfsSuperblock, CurrentMkfsDefaultBigTimeIsRefused) {
    // Relies on the installed mkfs.xfs enabling bigtime by default, which sets the incompatible
    // bit 0x8.
    static Made img = MakeOnce("");
    if (!img.skip.empty()) GTEST_SKIP() << img.skip;
    FileDevice dev(img.path);
    Mounted v(&dev);
    EXPECT_EQ(v.status, api::ERR_NOTRECOGNIZED);
    EXPECT_TRUE(v.Logged("Unsupported incompatible features: 0x8"));
}

TEST(XfsSuperblock, TinyOrZeroDevicesAreNotXfs) {
    // 100 bytes cannot hold even one 512-byte sector, while 65536 zero bytes can be read but have
    // no magic number.
    for (size_t size : {size_t(100), size_t(65536)}) {
        FileDevice dev(std::vector<uint8_t>(size, 0));
        Mounted v(&dev);
        EXPECT_EQ(v.status, api::ERR_NOTRECOGNIZED) << size;
    }
}

TEST(XfsSuperblock, NameHash) {
    // For three bytes the hash is (0x61 << 14) ^ (0x62 << 7) ^ 0x63 = 0x187163. The second
    // function gives the same value with its four bytes reversed, 0x63711800.
    EXPECT_EQ(VORN::Xfs::XfsNameHashRaw(reinterpret_cast<const uint8_t*>("abc"), 3), 0x187163u);
    EXPECT_EQ(VORN::Xfs::XfsNameHash(reinterpret_cast<const uint8_t*>("abc"), 3), 0x63711800u);
}

} // namespace
