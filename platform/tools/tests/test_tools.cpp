// The disk-tool stand-ins, run as the programs run them and checked with
// outside tools: sgdisk and fshfsinfo on the partitioned disk, Python's
// plistlib on the listing, qemu-img on the compressed image.
#include <gtest/gtest.h>
#include <sys/xattr.h>
#include <sys/stat.h>
#include <fstream>
#include <iterator>
#include <string>
#include "recoverydisk.h"

namespace {

using testsupport::HaveTool;
using testsupport::Quote;
using testsupport::RunCommand;

// A failed stat gives the largest value, so a missing file fails both the equality and the
// less-than checks below.
uint64_t hostSize(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? uint64_t(st.st_size) : ~0ull;
}

// The trailing space lets callers append the arguments directly.
std::string tool(const char* path) { return Quote(path) + " "; }

// Reads sysfs without the project's own loop code, as an independent check. A missing file gives
// an empty string, which equals no expected number.
std::string sysfs(const std::string& name, const char* what) {
    std::ifstream f("/sys/class/block/" + name + "/loop/" + what);
    std::string s;
    std::getline(f, s);
    return s;
}

// Partitions a disk and then looks at the result from outside: sgdisk on the table, plistlib on
// the listing, sysfs on the loop ranges and fshfsinfo on the volumes. Where python3 or fshfsinfo
// is missing, the test skips from that point, after the earlier checks have run.
TEST(Diskutil, PartitionsAGptWithEfiRecoveryAndUserData) {
    testsupport::TargetDisk disk;
    if (!disk.Make() || !HaveTool("sgdisk")) GTEST_SKIP() << "needs root, a loop device and sgdisk";
    std::string out;
    // The request names two partitions, yet three are expected: the tool adds the EFI partition
    // itself.
    ASSERT_EQ(RunCommand(tool(BC_DISKUTIL_EXE) + "partitionDisk " + disk.Name() +
                             " 2 GPT jhfs+ Recovery 800M jhfs+ 'User Data' R",
                         &out),
              0)
        << out;
    // sgdisk reads the image and not the loop device, so the table must have reached the file.
    ASSERT_EQ(RunCommand("sgdisk -p " + Quote(disk.Image()), &out), 0);
    EXPECT_NE(out.find("200.0 MiB   EF00  EFI System Partition"), std::string::npos) << out;
    EXPECT_NE(out.find("800.0 MiB   AF00  Recovery"), std::string::npos) << out;
    EXPECT_NE(out.find("AF00  User Data"), std::string::npos) << out;
    EXPECT_EQ(RunCommand("sgdisk -v " + Quote(disk.Image()), &out), 0) << out;

    std::string plist;
    ASSERT_EQ(RunCommand(tool(BC_DISKUTIL_EXE) + "list -plist " + disk.Name(), &plist), 0);
    if (!HaveTool("python3")) GTEST_SKIP() << "python3 is not installed";
    std::string names;
    testsupport::TempDir dir;
    // Passing the listing as a file avoids quoting it for the shell.
    testsupport::MakeTree(dir.Path(), {{"list.plist", plist}});
    ASSERT_EQ(RunCommand("python3 -c 'import plistlib,sys; print(\" \".join(plistlib.load(open(sys.argv[1],\"rb\"))"
                         "[\"AllDisks\"]))' " + Quote(dir / "list.plist"),
                         &names),
              0);
    std::istringstream words(names);
    std::vector<std::string> all{std::istream_iterator<std::string>(words), {}};
    // The disk itself comes first, then EFI, Recovery and User Data, so index 2 is Recovery and
    // index 3 User Data.
    ASSERT_EQ(all.size(), 4u) << names;
    EXPECT_EQ(all[0], disk.Name());
    // The sum comes to 201 MiB, or 210763776 bytes: 1 MiB before the first partition and 200 MiB
    // of EFI.
    EXPECT_EQ(sysfs(all[2], "offset"), std::to_string((1 + 200 + 1) * 1048576ull - 1048576)) << "Recovery next to last";
    // 838860800 bytes; without this limit the device would run on into User Data.
    EXPECT_EQ(sysfs(all[2], "sizelimit"), std::to_string(800 * 1048576ull));

    if (!HaveTool("fshfsinfo")) GTEST_SKIP() << "fshfsinfo (libfshfs-utils) is not installed";
    for (size_t i : {2u, 3u}) {
        ASSERT_EQ(RunCommand("fshfsinfo /dev/" + all[i], &out), 0) << all[i];
        EXPECT_NE(out.find(i == 2 ? "Recovery" : "User Data"), std::string::npos) << out;
    }
}

// Each request must end with exit code 1, and the start of the disk must still be zero afterwards.
TEST(Diskutil, RefusesBadRequestsWithoutTouchingTheDisk) {
    testsupport::TargetDisk disk;
    if (!disk.Make(64 << 20)) GTEST_SKIP() << "needs root and a loop device";
    const std::string n = disk.Name();
    // In order: a dash before the name, a missing partition, MBR, exfat, R before the last
    // partition, a size beyond the disk, a path as name, an unknown disk and an unknown verb.
    for (const std::string& args : {"partitionDisk -" + n + " 2 GPT jhfs+ A 8M jhfs+ B R",
                                    "partitionDisk " + n + " 2 GPT jhfs+ A 8M",
                                    "partitionDisk " + n + " 2 MBR jhfs+ A 8M jhfs+ B R",
                                    "partitionDisk " + n + " 2 GPT exfat A 8M jhfs+ B R",
                                    "partitionDisk " + n + " 2 GPT jhfs+ A R jhfs+ B 8M",
                                    "partitionDisk " + n + " 2 GPT jhfs+ A 800M jhfs+ B R",
                                    "partitionDisk ../" + n + " 2 GPT jhfs+ A 8M jhfs+ B R",
                                    std::string("list -plist nosuchdisk9"), "format " + n}) {
        EXPECT_EQ(RunCommand(tool(BC_DISKUTIL_EXE) + args), 1) << args;
    }
    std::string zeros;
    // cmp is silent on equal input, so "same" appears only if it succeeded. The first MiB is where
    // the primary GPT header and entries would lie.
    ASSERT_EQ(RunCommand("cmp -n 1048576 " + Quote(disk.Image()) + " /dev/zero && echo same", &zeros), 0);
    EXPECT_EQ(zeros, "same\n");
}

// Takes one image through copying, growing, attaching, changing, detaching, compressing and
// expanding. Each stage works on the file left by an earlier one, so the stages that must succeed
// are asserted.
TEST(Hdiutil, ConvertsAttachesAndDetaches) {
    if (geteuid() != 0 || !HaveTool("genext2fs")) GTEST_SKIP() << "needs root and genext2fs";
    if (!HaveTool("qemu-img")) GTEST_SKIP() << "qemu-img (qemu-utils) is not installed";
    testsupport::TempDir dir;
    ASSERT_TRUE(testsupport::MakeBaseSystem(dir / "base.dmg"));
    std::string out;
    ASSERT_EQ(RunCommand(tool(BC_HDIUTIL_EXE) + "convert -format UDRW -o " + Quote(dir / "rw.dmg") +
                             " -puppetstrings " + Quote(dir / "base.dmg"),
                         &out),
              0);
    // Searching backwards from position 0 is a starts-with test: progress must open with this
    // line.
    EXPECT_EQ(out.rfind("PERCENT:-1.000000\n", 0), 0u) << out;
    EXPECT_NE(out.find("PERCENT:100.000000\n"), std::string::npos) << out;
    EXPECT_EQ(RunCommand("cmp " + Quote(dir / "base.dmg") + " " + Quote(dir / "rw.dmg")), 0);
    EXPECT_EQ(RunCommand(tool(BC_HDIUTIL_EXE) + "convert -format UDRW -o " + Quote(dir / "rw.dmg") +
                         " -puppetstrings " + Quote(dir / "base.dmg")),
              1)
        << "an existing destination stays";

    ASSERT_EQ(RunCommand(tool(BC_HDIUTIL_EXE) + "resize -size 2g -growonly " + Quote(dir / "rw.dmg")), 0);
    // 2147483648 bytes as the host sees the file, whatever the file system inside it covers.
    EXPECT_EQ(hostSize(dir / "rw.dmg"), 2ull << 30);
    std::filesystem::create_directories(dir / "mnt");
    ASSERT_EQ(RunCommand(tool(BC_HDIUTIL_EXE) + "attach -mount required -mountpoint " + Quote(dir / "mnt") +
                         " -noverify -noautoopen " + Quote(dir / "rw.dmg")),
              0);
    EXPECT_TRUE(std::filesystem::exists(dir / ("mnt/" + std::string(testsupport::kUtilitiesListPath))));
    // Written through the mount, so the later conversions work on changed contents.
    testsupport::MakeTree(dir / "mnt", {{"Applications/new.txt", "added"}});
    ASSERT_EQ(RunCommand(tool(BC_HDIUTIL_EXE) + "detach " + Quote(dir / "mnt")), 0);
    // After the unmount the empty directory below shows again.
    EXPECT_FALSE(std::filesystem::exists(dir / "mnt/Applications"));
    std::string loops;
    RunCommand("losetup -j " + Quote(dir / "rw.dmg"), &loops);
    EXPECT_EQ(loops, "") << "the loop device goes with the detach";

    ASSERT_EQ(RunCommand(tool(BC_HDIUTIL_EXE) + "convert -format UDZO -o " + Quote(dir / "ro.dmg") +
                         " -puppetstrings " + Quote(dir / "rw.dmg")),
              0);
    // The limit is 8388608 bytes for an image of 2 GiB.
    EXPECT_LT(hostSize(dir / "ro.dmg"), 8ull << 20) << "compressed";
    ASSERT_EQ(RunCommand(tool(BC_HDIUTIL_EXE) + "convert -format UDRW -o " + Quote(dir / "back.dmg") +
                         " -puppetstrings " + Quote(dir / "ro.dmg")),
              0);
    // The round trip through the compressed image must give back every byte.
    EXPECT_EQ(RunCommand("cmp " + Quote(dir / "rw.dmg") + " " + Quote(dir / "back.dmg")), 0);
    // qemu-img opens the compressed image as vmdk, so a decoder from outside the project confirms
    // the contents too.
    EXPECT_EQ(RunCommand("qemu-img compare -f vmdk -F raw " + Quote(dir / "ro.dmg") + " " + Quote(dir / "rw.dmg"), &out),
              0)
        << out;
    // An unsupported format, an attach without its options, a malformed size and a path where
    // nothing is mounted must all be refused.
    for (const std::string& bad : {std::string("convert -format UDBZ -o x -puppetstrings y"), "attach " + dir / "rw.dmg",
                                   "resize -size 2x -growonly " + dir / "rw.dmg", "detach " + dir / "nowhere"})
        EXPECT_EQ(RunCommand(tool(BC_HDIUTIL_EXE) + bad), 1) << bad;
}

// Attaches a volume, tries two boot files that must be refused, then a good one, and reads back
// what was recorded.
TEST(Bless, RecordsTheFolderOnItsVolume) {
    if (geteuid() != 0 || !HaveTool("genext2fs")) GTEST_SKIP() << "needs root and genext2fs";
    testsupport::TempDir dir;
    ASSERT_TRUE(testsupport::MakeBaseSystem(dir / "vol.img"));
    std::filesystem::create_directories(dir / "mnt");
    ASSERT_EQ(RunCommand(tool(BC_HDIUTIL_EXE) + "attach -mount required -mountpoint " + Quote(dir / "mnt") +
                         " -noverify -noautoopen " + Quote(dir / "vol.img")),
              0);
    testsupport::MakeTree(dir / "mnt", {{"f/boot.efi", "EFI"}});
    // This file exists but lies outside the mounted volume, so the refusal below cannot come from
    // its absence.
    testsupport::MakeTree(dir.Path(), {{"elsewhere.efi", "EFI"}});
    const std::string f = dir / "mnt/f";
    EXPECT_EQ(RunCommand(tool(BC_BLESS_EXE) + "--folder " + Quote(f) + " --bootefi " + Quote(dir / "elsewhere.efi")),
              1);
    EXPECT_EQ(RunCommand(tool(BC_BLESS_EXE) + "--folder " + Quote(f) + " --bootefi " + Quote(f + "/none.efi")), 1);
    ASSERT_EQ(RunCommand(tool(BC_BLESS_EXE) + "--folder " + Quote(f) + " --bootefi " + Quote(f + "/boot.efi")), 0);
    char value[256] = {};
    // The folder is stored relative to the volume, so mnt/f is recorded as /f on the volume's
    // root. A failed getxattr returns -1, which the next line turns into an empty string.
    ssize_t n = getxattr((dir / "mnt").c_str(), "user.bless.folder", value, sizeof value - 1);
    EXPECT_EQ(std::string(value, n > 0 ? size_t(n) : 0), "/f");
    // Detaching leaves no mount behind in the temporary directory.
    EXPECT_EQ(RunCommand(tool(BC_HDIUTIL_EXE) + "detach " + Quote(dir / "mnt")), 0);
}

} // namespace
