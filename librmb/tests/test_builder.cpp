// The recovery builder with the disk-tool stand-ins: the percent lines of
// the image tool, installing a signed application into a recovery image, and
// a whole build onto an ext2 partition, checked with Python's plistlib and
// diff; a second build fails without replacing anything.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>
#include "librmb/Builder.h"
#include "recoverydisk.h"
#include "signing_root.h"

namespace {

using testsupport::HaveTool;
using testsupport::Quote;
using testsupport::RunCommand;

constexpr char kId[] = "com.example.converter";
constexpr char kTeam[] = "TEAM123456";

// Titles are recorded with fraction 0, so one vector shows the order of titles and fractions
// together.
struct Event {
    std::string title; // "" for a fraction
    double fraction;
    bool operator==(const Event& o) const { return title == o.title && fraction == o.fraction; }
};

librmb::ProgressCallback recorder(std::vector<Event>& events) {
    // The vector is captured by reference and must outlive the callback. Each call has to carry
    // either a title or a fraction, not both and not neither.
    return [&events](const char* title, const mcom::Optional<double>& fraction) {
        if (title) {
            EXPECT_FALSE(fraction.hasValue());
            events.push_back({title, 0});
        } else {
            // A fatal assertion returns from the lambda, so the dereference below is not reached
            // with an empty value.
            ASSERT_TRUE(fraction.hasValue());
            events.push_back({"", *fraction});
        }
    };
}

std::string python(const std::string& program, const std::string& file) {
    std::string out;
    RunCommand("python3 -c " + Quote(program) + " " + Quote(file), &out);
    return out;
}

// Prints the button count, the value of Other and the first entry's fields, joined by bars. The
// count shows that the entry was added and not swapped in, and Other shows that unrelated keys
// survive.
std::string firstButton(const std::string& list) {
    return python("import plistlib,sys; d=plistlib.load(open(sys.argv[1],'rb')); b=d['Buttons'][0]; "
                  "print(len(d['Buttons']), d.get('Other'), b['BundlePath'], b['Path'], b['TitleKey'], "
                  "b['DescriptionKey'], sorted(b), sep='|')",
                  list);
}

TEST(Hdiutil, PercentLinesBecomeFractionsAndTheExitIsChecked) {
    testsupport::TempDir root;
    // Tool paths resolve below this root, so the script written next runs in place of the system's
    // hdiutil.
    platform::paths::SetRoot(root.Path());
    testsupport::MakeTree(root.Path(), {{"usr/bin/hdiutil",
                                         "#!/bin/sh\necho \"$@\" > \"$BRINDLECAST_ROOT/args\"\n"
                                         "echo PERCENT:-1\necho noise\necho PERCENT:12.5\necho PERCENT:abc\n"
                                         "echo 'PERCENT:100'\nexit ${STATUS:-0}\n"}});
    // The script has to be executable before it can be spawned.
    chmod((root / "usr/bin/hdiutil").c_str(), 0755);
    std::vector<Event> events;
    librmb::runHdiutil("/src image.dmg", "/work/dst.dmg", "UDRW", recorder(events));
    // Five lines give three events: "noise" and "PERCENT:abc" carry no number and are dropped.
    // Exact comparison works because each quotient rounds to the same double as the literal.
    EXPECT_EQ(events, (std::vector<Event>{{"", -0.01}, {"", 0.125}, {"", 1.0}}));
    std::ifstream args(root / "args");
    std::string line;
    std::getline(args, line);
    // The script joins its arguments with spaces, so this checks their order but not where one
    // ends and the next begins.
    EXPECT_EQ(line, "convert -format UDRW -o /work/dst.dmg -puppetstrings /src image.dmg");

    testsupport::MakeTree(root.Path(), {{"usr/bin/hdiutil", "#!/bin/sh\necho PERCENT:5\nexit 3\n"}});
    events.clear();
    try {
        librmb::runHdiutil("a", "b", "UDZO", recorder(events));
        ADD_FAILURE() << "a failed conversion throws";
    } catch (const std::system_error& e) {
        // The tool's exit status comes through as the error value.
        EXPECT_EQ(e.code().value(), 3);
    }
    // The fraction is delivered although the conversion fails, since lines are passed on before
    // the exit is known.
    EXPECT_EQ(events, (std::vector<Event>{{"", 0.05}}));
    platform::paths::SetRoot("");
}

// Gives each test an image directory with a utilities list and an empty Applications folder, and a
// separate directory for the bundles. The tests are skipped when the signing root could not be set
// up.
class Install : public ::testing::Test {
protected:
    void SetUp() override {
        if (signing.root().empty()) GTEST_SKIP() << "needs root for the signing anchors";
        testsupport::MakeTree(image.Path(), {{testsupport::kUtilitiesListPath, testsupport::UtilitiesList()},
                                             {"Applications/", ""}});
    }
    // Signs with the trusted key unless the test hands over another.
    std::string app(const std::string& key = {}) {
        return testsupport::MakeAppBundle(apps.Path(), "Converter", kId, kTeam, key.empty() ? signing.trustedKey() : key);
    }
    testsupport::SigningRoot signing;
    testsupport::TempDir image, apps;
};

TEST_F(Install, CopiesTheCheckedBundleAndListsItFirst) {
    std::string bundle = app();
    ASSERT_FALSE(bundle.empty());
    // The trailing slash must not cost the bundle its name: the copy is still expected as
    // Converter.app.
    librmb::installAppToRecovery(image.Path(), bundle + "/", kId, kTeam, "Title T", "Description D");
    EXPECT_EQ(RunCommand("diff -r " + Quote(bundle) + " " + Quote(image / "Applications/Converter.app")), 0);
    if (!HaveTool("python3")) GTEST_SKIP() << "python3 is not installed";
    EXPECT_EQ(firstButton(image / testsupport::kUtilitiesListPath),
              "2|kept|/Applications/Converter.app|/Applications/Converter.app/Contents/MacOS/Converter|Title T|"
              "Description D|['BundlePath', 'DescriptionKey', 'Path', 'TitleKey']\n");
}

// A list that cannot be extended does not fail the installation: the application is copied and the
// list keeps its exact bytes.
TEST_F(Install, AListWithoutButtonsStaysAsItIs) {
    std::string bundle = app();
    ASSERT_FALSE(bundle.empty());
    testsupport::MakeTree(image.Path(), {{testsupport::kUtilitiesListPath, testsupport::UtilitiesList(false)}});
    librmb::installAppToRecovery(image.Path(), bundle, kId, kTeam, "T", "D");
    EXPECT_TRUE(std::filesystem::exists(image / "Applications/Converter.app/Contents/MacOS/Converter"));
    std::ifstream in(image / testsupport::kUtilitiesListPath);
    std::string text((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(text, testsupport::UtilitiesList(false));
}

// The check runs on the staged copy before anything reaches the image, so both the Applications
// folder and the list must be as they were.
TEST_F(Install, AnApplicationThatFailsTheSignatureCheckIsNotInstalled) {
    // The first round uses a bundle signed with the foreign key, the second the one named
    // Unsigned.
    for (bool foreign : {true, false}) {
        std::string bundle = foreign ? app(signing.foreignKey())
                                     : testsupport::MakeAppBundle(apps.Path(), "Unsigned", "", "", "");
        ASSERT_FALSE(bundle.empty());
        EXPECT_THROW(librmb::installAppToRecovery(image.Path(), bundle, kId, kTeam, "T", "D"), std::system_error);
        EXPECT_TRUE(std::filesystem::is_empty(image / "Applications")) << foreign;
    }
    std::ifstream in(image / testsupport::kUtilitiesListPath);
    std::string text((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(text, testsupport::UtilitiesList());
}

// A whole build onto a loop device holding an ext2 file system.
TEST(Build, MakesTheRecoveryFolderAndASecondRunChangesNothing) {
    testsupport::SigningRoot signing;
    testsupport::RecoverySourceDisk source;
    testsupport::TempDir work;
    testsupport::LoopDevice target;
    if (signing.root().empty() || !source.Make() || !HaveTool("python3"))
        GTEST_SKIP() << "needs root, sgdisk, genext2fs, python3 and loop devices";
    ASSERT_TRUE(testsupport::InstallDiskTools(signing.root(), BC_DISKUTIL_EXE, BC_HDIUTIL_EXE, BC_BLESS_EXE, true));
    // 16384 blocks of 4096 bytes make a file system of 64 MiB.
    ASSERT_EQ(RunCommand("genext2fs -B 4096 -b 16384 -L Recovery " + Quote(work / "target.img")), 0);
    ASSERT_TRUE(target.Attach(work / "target.img"));
    std::string bundle = testsupport::MakeAppBundle(work.Path(), "Converter", kId, kTeam, signing.trustedKey());
    ASSERT_FALSE(bundle.empty());
    librmb::InstallCallback install = [&](const mcom::FilePath& root) -> std::error_code {
        // The callback reports failure through its return value, so the exception is turned into
        // its code here.
        try {
            librmb::installAppToRecovery(root, bundle, kId, kTeam, "Title", "Description");
        } catch (const std::system_error& e) {
            return e.code();
        }
        return {};
    };
    std::vector<Event> events;
    // Cuts "/dev/" off the path, as the builder takes a bare device name: "/dev/loop0" becomes
    // "loop0".
    std::string name = target.Path().substr(5);
    ASSERT_EQ(librmb::buildRecoveryMedia(name.c_str(), install, recorder(events)), std::error_code()) << name;

    // Two titles, each followed by at least one fraction, make four events; the fixed indexes
    // below rely on that.
    ASSERT_GE(events.size(), 4u);
    EXPECT_EQ(events.front(), (Event{"Create writable Base System image", 0}));
    // The image tool starts with a percentage of -1, which arrives as -0.01.
    EXPECT_EQ(events[1], (Event{"", -0.01}));
    // Ends up as the index of the last title after the first event, which is where the compression
    // starts.
    size_t second = 0;
    for (size_t i = 1; i < events.size(); ++i)
        if (!events[i].title.empty()) second = i;
    // An index above 1 means that at least one fraction lies between the two titles.
    ASSERT_GT(second, 1u);
    EXPECT_EQ(events[second], (Event{"Compress Base System image", 0}));
    EXPECT_EQ(events[second - 1], (Event{"", 1.0}));
    // Copying the boot files and blessing report no progress, so the end of the compression is the
    // last event.
    EXPECT_EQ(events.back(), (Event{"", 1.0}));

    // The target as the build left it, mounted again for the checks.
    std::filesystem::create_directories(work / "t");
    ASSERT_EQ(mount(target.Path().c_str(), (work / "t").c_str(), "ext2", 0, nullptr), 0);
    const std::string folder = work / "t/com.velmora-labs.recovery";
    for (const char* f : {"BaseSystem.dmg", "boot.efi", "prelinkedkernel", "com.apple.Boot.plist"})
        EXPECT_TRUE(std::filesystem::exists(folder + "/" + f)) << f;
    struct stat st;
    ASSERT_EQ(stat((folder + "/boot.efi").c_str(), &st), 0);
    // The mask takes in the set-id and sticky bits too, so none of them may be set on the copy.
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    // Python prints a backslash doubled and C++ doubles each again, so four here stand for one in
    // the file.
    EXPECT_EQ(python("import plistlib,sys; print(sorted(plistlib.load(open(sys.argv[1],'rb')).items()))",
                     folder + "/com.apple.Boot.plist"),
              "[('Kernel Cache', '\\\\com.velmora-labs.recovery\\\\prelinkedkernel'), "
              "('Kernel Flags', 'rp=file:///com.velmora-labs.recovery/BaseSystem.dmg')]\n");
    // getxattr adds no terminator; the zeroed buffer and the size less one keep the string
    // terminated.
    char blessed[128] = {};
    EXPECT_GT(getxattr((work / "t").c_str(), "user.bless.folder", blessed, sizeof blessed - 1), 0);
    // The recorded path starts at the volume's own root, not at the directory where the test
    // mounted it.
    EXPECT_STREQ(blessed, "/com.velmora-labs.recovery");

    // The compressed image holds the application, listed first.
    ASSERT_EQ(RunCommand(Quote(BC_HDIUTIL_EXE) + " convert -format UDRW -o " + Quote(work / "check.dmg") +
                         " -puppetstrings " + Quote(folder + "/BaseSystem.dmg")),
              0);
    // The image was first converted back to the writable format, and this directory serves as its
    // mount point.
    std::filesystem::create_directories(work / "img");
    ASSERT_EQ(RunCommand(Quote(BC_HDIUTIL_EXE) + " attach -mount required -mountpoint " + Quote(work / "img") +
                         " -noverify -noautoopen " + Quote(work / "check.dmg")),
              0);
    EXPECT_EQ(RunCommand("diff -r " + Quote(bundle) + " " + Quote(work / "img/Applications/Converter.app")), 0);
    // rfind with position 0 tests for a prefix, so the description and the key list after it are
    // not compared.
    EXPECT_EQ(firstButton(work / ("img/" + std::string(testsupport::kUtilitiesListPath))).rfind(
                  "2|kept|/Applications/Converter.app|/Applications/Converter.app/Contents/MacOS/Converter|Title|", 0),
              0u);
    // Detached before the temporary directory that holds both image and mount point is removed.
    EXPECT_EQ(RunCommand(Quote(BC_HDIUTIL_EXE) + " detach " + Quote(work / "img")), 0);

    // Again, onto the target mounted where it is: the image tool refuses to
    // overwrite the image, boot files are never replaced, and the target
    // stays mounted.
    std::string plistBefore = python("import sys; print(open(sys.argv[1]).read())", folder + "/com.apple.Boot.plist");
    events.clear();
    // The compression onto the existing image fails, and the tool's exit status 1 comes back as
    // the error value.
    EXPECT_EQ(librmb::buildRecoveryMedia(name.c_str(), install, recorder(events)).value(), 1);
    // With the image gone the compression succeeds, and the run gets as far as the files that
    // follow it, where EEXIST stops it.
    std::filesystem::remove(folder + "/BaseSystem.dmg");
    std::error_code again = librmb::buildRecoveryMedia(name.c_str(), install, recorder(events));
    EXPECT_EQ(again.value(), EEXIST) << again.message();
    EXPECT_EQ(python("import sys; print(open(sys.argv[1]).read())", folder + "/com.apple.Boot.plist"), plistBefore);
    EXPECT_TRUE(std::filesystem::exists(folder + "/boot.efi"));
    // Unmounting succeeds only if the builder left a volume it found mounted in place.
    EXPECT_EQ(umount((work / "t").c_str()), 0) << "still mounted where it was";
}

// The callback returns an error instead of throwing, which takes the path where build keeps the
// code until the detach is done.
TEST(Build, AFailedInstallIsReportedAfterTheImageIsDetached) {
    testsupport::TempDir rootDir;
    testsupport::RecoverySourceDisk source;
    testsupport::TempDir work;
    testsupport::LoopDevice target;
    if (!source.Make()) GTEST_SKIP() << "needs root, sgdisk, genext2fs and loop devices";
    platform::paths::SetRoot(rootDir.Path());
    ASSERT_TRUE(testsupport::InstallDiskTools(rootDir.Path(), BC_DISKUTIL_EXE, BC_HDIUTIL_EXE, BC_BLESS_EXE, true));
    // 4096 blocks of 4096 bytes make 16 MiB, enough here because the build stops before it writes
    // the compressed image.
    ASSERT_EQ(RunCommand("genext2fs -B 4096 -b 4096 -L Recovery " + Quote(work / "target.img")), 0);
    ASSERT_TRUE(target.Attach(work / "target.img"));
    std::string imageRoot;
    auto install = [&](const mcom::FilePath& root) {
        // Keeps the mount directory's path, so the test can look for it after the build.
        imageRoot = root.string();
        return std::error_code(EACCES, std::system_category());
    };
    std::vector<Event> events;
    std::error_code e = librmb::buildRecoveryMedia(target.Path().substr(5).c_str(), install, recorder(events));
    platform::paths::SetRoot("");
    // Code and category both have to match: the callback's error passes through unchanged.
    EXPECT_EQ(e, std::error_code(EACCES, std::system_category()));
    ASSERT_FALSE(imageRoot.empty());
    EXPECT_FALSE(std::filesystem::exists(imageRoot)) << "detached and removed";
    // The install result is checked before the second title is announced, so the compression must
    // not have started.
    for (const Event& ev : events) EXPECT_NE(ev.title, "Compress Base System image");
}

// The source disk is needed although the target is missing: the recovery volume is looked up
// first, and its absence would give ENOENT instead of the EINVAL expected here.
TEST(Build, EarlyFailuresChangeNothing) {
    testsupport::RecoverySourceDisk source;
    if (!source.Make()) GTEST_SKIP() << "needs root, sgdisk, genext2fs and loop devices";
    std::vector<Event> events;
    bool installed = false;
    auto install = [&](const mcom::FilePath&) {
        installed = true;
        return std::error_code();
    };
    std::error_code e = librmb::buildRecoveryMedia("nosuchdisk7", install, recorder(events));
    EXPECT_EQ(e, std::error_code(EINVAL, std::generic_category()));
    // Titles and the callback belong to build, which is not entered without a target disk.
    EXPECT_TRUE(events.empty());
    EXPECT_FALSE(installed);
}

} // namespace
