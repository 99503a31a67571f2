// The checkers read real macOS-made APFS containers as they should, so that
// their verdict on the writer's images means something. apfsck refuses every
// one of them, for the reasons recorded here: they are small, truncated or
// encrypted, or made by a macOS whose ephemeral-info word it does not know.
#include <gtest/gtest.h>
#include <filesystem>
#include "apfs_checkers.h"

namespace {

using namespace apfstest;

// Runs sleuthkit, fsapfsinfo and apfsck as command lines over stored APFS images and compares what
// they print with known inode numbers, file contents, digest prefixes and messages. The tests
// share a fixture class that skips them when the tools or images are absent and lends a scratch
// directory for unpacked or cut-out images. The expected values belong to these exact images, so
// replacing an image means updating its numbers here.
const std::string kApfs = std::string(BC_FIXTURES_DIR) + "/apfs/";

std::string Sha256(const std::string& cmd) { return ShaOf(cmd); }

class ApfsFixtures : public ::testing::Test {
protected:
    // A skip in SetUp keeps the test body from running. Only one image is probed for the whole
    // set, so a different missing image shows up as a failure, not a skip.
    void SetUp() override {
        if (!HaveCheckers()) GTEST_SKIP() << "apfsck, fsapfsinfo or sleuthkit missing";
        if (!std::filesystem::exists(kApfs + "dfvfs-apfs.raw")) GTEST_SKIP() << "fixtures missing";
    }
    // GoogleTest builds a new fixture object for each test, so two tests can both unpack to
    // encrypted.img.
    testsupport::TempDir dir;
};

std::string Q(const std::string& s) { return testsupport::Quote(s); }

TEST_F(ApfsFixtures, DfvfsVolumeThroughSleuthkitAndFsapfsinfo) {
    // -B gives the block of the volume superblock inside the container, so it differs from image
    // to image.
    const std::string img = kApfs + "dfvfs-apfs.raw", tsk = " -P apfs -B 107 " + Q(img);
    std::string fls = Shell("fls -r -p" + tsk);
    // Each entry is type, inode, tab and path as fls prints them. They are searched for one by
    // one, so extra entries and their order do not matter.
    for (const char* line : {"r/r 18:\tpasswords.txt", "l/l 20:\ta_link", "d/d 16:\ta_directory",
                             "r/r 23:\ta_directory/a_resourcefork", "r/r 19:\ta_directory/another_file",
                             "r/r 17:\ta_directory/a_file"})
        EXPECT_NE(std::string::npos, fls.find(line)) << line << "\n" << fls;
    EXPECT_EQ("This is a text file.\n\nWe should be able to parse it.\n", Shell("icat" + tsk + " 17"));
    EXPECT_EQ("This is another file.\n", Shell("icat" + tsk + " 19"));
    // The address is inode-type-id: type 4354 reads the extended attribute here, and 4353 below
    // reads the resource fork.
    EXPECT_EQ("My extended attribute", Shell("icat" + tsk + " 17-4354-1"));
    EXPECT_EQ("My resource fork\n", Shell("icat" + tsk + " 23-4353-1"));
    EXPECT_NE(std::string::npos, Shell("istat" + tsk + " 20").find("Symbolic link to:\ta_directory/another_file"));
    // rfind with position 0 can match only at the start, so a result of 0 means the output begins
    // with this text.
    EXPECT_EQ(0u, Shell("icat" + tsk + " 18").rfind("place,user,password", 0));

    Image fixture;
    fixture.path = img;
    Listing fs = Fsapfsinfo(fixture, 0);
    // ASSERT ends the test when the entry is missing, before its fields are read.
    ASSERT_TRUE(fs.count("a_directory/a_file"));
    // The text icat returned for inode 17 has 21 + 1 + 31 = 53 bytes, line feeds included.
    EXPECT_EQ(53u, fs["a_directory/a_file"].size);
    EXPECT_EQ(17u, fs["a_directory/a_file"].inode);
    EXPECT_EQ("a_directory/another_file", fs["a_link"].target);
    EXPECT_NE(std::string::npos, Shell("fsapfsinfo " + Q(img)).find("Name\t\t\t\t: apfs_test\n"));
}

TEST_F(ApfsFixtures, CaseInsensitiveAndSensitivePairInsideGpt) {
    for (const char* name : {"hdimac-apfs.raw", "hdimac-apfs-cs.raw"}) {
        SCOPED_TRACE(name);
        // sleuthkit counts -o in 512-byte sectors.
        const std::string img = kApfs + name, tsk = " -o 40 -P apfs -B 103 " + Q(img);
        std::string fls = Shell("fls -p" + tsk);
        for (const char* line : {"r/r 18:\tfile-a.txt", "r/r 17:\tfile-b.txt", "r/r 16:\tfile-c.txt"})
            EXPECT_NE(std::string::npos, fls.find(line)) << fls;
        EXPECT_EQ("file-a\n", Shell("icat" + tsk + " 18"));
        EXPECT_EQ("file-c\n", Shell("icat" + tsk + " 16"));
        // The suffix in the file name picks the expected answer: hdimac-apfs.raw has no "-cs", so
        // it must report No.
        bool sensitive = std::string(name).find("-cs") != std::string::npos;
        EXPECT_NE(std::string::npos, Shell("pstat -o 40 " + Q(img)).find(sensitive ? "Case Sensitive: Yes" : "Case Sensitive: No"));
        std::string body = dir / "body";
        // fsapfsinfo takes the same partition offset in bytes: 40 * 512 = 20480.
        Shell("fsapfsinfo -o 20480 -H -d -B " + body + " " + Q(img));
        std::string b = ReadFile(body);
        // Name and inode are neighbouring fields in the body file, so one search checks that they
        // belong together.
        EXPECT_NE(std::string::npos, b.find("/file-b.txt|17|")) << b;
    }
}

TEST_F(ApfsFixtures, TruncatedContainersStillList) {
    const std::string content = kApfs + "apfsfor-content-partial.bin", tsk = " -P apfs -B 438 " + Q(content);
    std::string fls = Shell("fls -r -p" + tsk);
    for (const char* line : {"r/r 18:\tplain.txt", "r/r 22:\tsparse.bin", "r/r 23:\tcompressed.txt",
                             "r/r 28:\tDir1/Beth.txt", "l/l 29:\tsymlink_to_beth"})
        EXPECT_NE(std::string::npos, fls.find(line)) << fls;
    // Only the first eight hex digits of each digest are compared.
    EXPECT_EQ(0u, Sha256("icat" + tsk + " 18").rfind("289af0a0"));
    EXPECT_EQ(0u, Sha256("icat" + tsk + " 22").rfind("fe0fc4fa"));
    EXPECT_EQ(0u, Sha256("icat" + tsk + " 23").rfind("3f58a418"));
    EXPECT_EQ(0u, Sha256("icat" + tsk + " 28").rfind("ee7c2682"));
    // The expected marker is 18 characters long; whatever follows it in the attribute is ignored.
    EXPECT_EQ("forensic-marker-P4", Shell("icat" + tsk + " 18-4354-1").substr(0, 18));
    EXPECT_NE(std::string::npos, Shell("fsapfsinfo " + Q(content)).find("Name\t\t\t\t: APFSP4\n"));

    const std::string tree = kApfs + "apfsfor-fstree-partial.bin";
    std::string t = Shell("fls -r -p -P apfs -B 371 " + Q(tree));
    // The leading tab ties each match to the start of the path, and inode numbers are left out.
    for (const char* path : {"\ttop.txt", "\tDir1/Beth.txt", "\tDir1/Sub/secret.bin"})
        EXPECT_NE(std::string::npos, t.find(path)) << t;
}

TEST_F(ApfsFixtures, EncryptedContainerIsReportedEncrypted) {
    std::string img = dir / "encrypted.img";
    Shell("zcat " + Q(kApfs + "gapfs-encrypted.img.gz") + " > " + Q(img));
    EXPECT_NE(std::string::npos, Shell("pstat " + Q(img)).find("Encrypted: Yes"));
}

// What apfsck (Debian apfsprogs 0+git20230206) says of each real container:
// it refuses them all, so its silence on the writer's images is its own.
TEST_F(ApfsFixtures, ApfsckVerdicts) {
    std::string enc = dir / "encrypted.img", part = dir / "part.img";
    Shell("zcat " + Q(kApfs + "gapfs-encrypted.img.gz") + " > " + Q(enc));
    // Skipping 40 sectors drops what precedes the partition, so the container starts at byte 0 of
    // the copy; apfsck is given only a path, with no offset.
    Shell("dd if=" + Q(kApfs + "hdimac-apfs.raw") + " of=" + Q(part) + " bs=512 skip=40 status=none");
    struct Case {
        std::string image, flags, verdict;
    } cases[] = {
        {kApfs + "dfvfs-apfs.raw", "-cuw", "Small container size: not supported."},
        {kApfs + "dfvfs-apfs.raw", "", "Container superblock: bad first entry in ephemeral info."},
        {part, "-cuw", "Small container size: not supported."},
        {part, "", "Container superblock: bad first entry in ephemeral info."},
        {kApfs + "apfsfor-content-partial.bin", "", "Container superblock: too many blocks for device."},
        {kApfs + "apfsfor-fstree-partial.bin", "", "Container superblock: too many blocks for device."},
        {enc, "-cuw", "Software encryption: not supported."},
    };
    // Flags decide which complaint comes first, so one image can appear twice with different
    // verdicts. Both the message and a nonzero status are required; rc starts at 0, so a status
    // that was never set fails too.
    for (const Case& c : cases) {
        int rc = 0;
        std::string out = Shell("apfsck " + c.flags + " " + Q(c.image), &rc);
        EXPECT_NE(std::string::npos, out.find(c.verdict)) << c.image << ": " << out;
        EXPECT_NE(0, rc) << c.image;
    }
}

} // namespace
