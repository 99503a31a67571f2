/*
 * Drives directory handles against a real filesystem: listing, operations by name relative to an
 * open handle, copying a file in, and recursive removal. Calls that return an error code are true
 * on failure, so EXPECT_FALSE around them means success, while a Result is true when it holds a
 * value. Temporary directories carry a duty to delete themselves on close, and the later tests
 * follow that duty through a move, a rename, planted links and a failed open. Log text is compared
 * as well, because it shows which path was removed and how often.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <algorithm>
#include "log_capture.h"
#include "mcom/Directory.h"
#include "scratch.h"
using testsupport::Scratch;

namespace {

using Names = std::vector<std::string>;

// Directory order is not defined by the system, so listings are compared with expected names only
// after sorting.
Names sorted(Names n) {
    std::sort(n.begin(), n.end());
    return n;
}

// Uses lstat, so a symlink counts as present by itself, whatever its target is. The link tests
// depend on this.
bool exists(const std::string& p) {
    struct stat st;
    return lstat(p.c_str(), &st) == 0;
}

TEST_F(Scratch, ListingTwiceGivesTheSameNames) {
    auto d = mcom::Directory::open(dir);
    ASSERT_TRUE(d);
    auto empty = d.value().list();
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty.value().empty());
    write("a", "1");
    ASSERT_FALSE(d.value().makeDirectoryAt("sub"));
    auto first = d.value().list();
    // Both listings use one handle and are compared unsorted: the second must start from the
    // beginning again, not from where the first stopped.
    auto second = d.value().list();
    EXPECT_EQ(sorted(first.value()), (Names{"a", "sub"}));
    EXPECT_EQ(first.value(), second.value());
    struct stat st;
    ASSERT_EQ(stat(at("sub").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755u & ~0u & 0755u);

    // A plain file opens at, and fails when listed.
    auto file = d.value().openAt("a");
    ASSERT_TRUE(file);
    EXPECT_EQ(file.value().list().error(), std::errc::not_a_directory);
    EXPECT_FALSE(d.value().openAt("missing"));
}

TEST_F(Scratch, RelativeOperations) {
    auto r = mcom::Directory::open(dir);
    ASSERT_TRUE(r);
    mcom::Directory& d = r.value();
    auto f = d.createFileAt("new", mcom::OpenWrite | mcom::OpenCreate | mcom::openPermissions(0600));
    ASSERT_TRUE(f);
    EXPECT_TRUE(d.existsAt("new"));
    // The handle from createFileAt is still open here; renaming acts on the name in the directory
    // and does not need the file closed.
    EXPECT_FALSE(d.renameAt("new", "renamed"));
    EXPECT_FALSE(d.existsAt("new"));
    EXPECT_TRUE(d.existsAt("renamed"));
    EXPECT_FALSE(d.removeAt("renamed"));
    EXPECT_EQ(d.removeAt("renamed"), std::errc::no_such_file_or_directory);
    EXPECT_FALSE(d.makeDirectoryAt("x"));
    EXPECT_EQ(d.makeDirectoryAt("x"), std::errc::file_exists);
    EXPECT_FALSE(d.removeDirectoryAt("x"));
    EXPECT_EQ(d.path().value().string(), dir);
    EXPECT_FALSE(mcom::Directory::makeDirectory(at("y")));
    EXPECT_TRUE(exists(at("y")));
}

TEST_F(Scratch, CopyIntoRefusesAnExistingName) {
    write("src", "new data");
    // Mode 0700 differs from what a newly written file normally gets, so finding it on the copy
    // shows that it was carried over.
    ASSERT_EQ(chmod(at("src").c_str(), 0700), 0);
    ASSERT_EQ(setxattr(at("src").c_str(), "user.k", "v", 1, 0), 0);
    ASSERT_EQ(mkdir(at("into").c_str(), 0755), 0);
    write("into/taken", "old");
    auto d = mcom::Directory::open(at("into"));
    ASSERT_TRUE(d);
    EXPECT_EQ(d.value().copyFileInto(at("src"), std::string("taken")), std::errc::file_exists);
    EXPECT_EQ(read("into/taken"), "old");
    // With no name given, the copy takes the last component of the source path, here "src".
    EXPECT_FALSE(d.value().copyFileInto(at("src")));
    EXPECT_EQ(read("into/src"), "new data");
    struct stat st;
    ASSERT_EQ(stat(at("into/src").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u); // the copy takes the source's mode
    char v[2] = {};
    // The attribute value is the single byte "v" without a terminator, so the returned length is
    // 1.
    EXPECT_EQ(getxattr(at("into/src").c_str(), "user.k", v, 2), 1);
    EXPECT_EQ(d.value().copyFileInto(at("missing")), std::errc::no_such_file_or_directory);
}

TEST(TemporaryDirectory, RemovesEverythingOnCloseAndLogs) {
    LogCapture log;
    auto t = mcom::openTemporaryDirectory();
    ASSERT_TRUE(t);
    std::string path = t.value().path().value().string();
    EXPECT_EQ(path.rfind("/tmp/.", 0), 0u);
    // The prefix "/tmp/." has 6 characters and the random part 6 more, so the path is 12 long.
    EXPECT_EQ(path.size(), strlen("/tmp/.XXXXXX"));
    // A subdirectory with a file in it makes a plain rmdir fail, so only a recursive removal can
    // pass.
    ASSERT_FALSE(t.value().makeDirectoryAt("d"));
    std::ofstream(path + "/d/f") << "x";
    EXPECT_TRUE(t.value().removeOnClose());
    {
        // The move hands over the removal duty. The moved-from handle must report false, or two
        // handles would both try to delete the same tree.
        mcom::Directory moved(std::move(t.value()));
        EXPECT_FALSE(t.value().removeOnClose());
        EXPECT_FALSE(moved.close());
    }
    EXPECT_FALSE(exists(path));
    // Exact equality proves a single removal: neither the explicit close followed by the
    // destructor nor the moved-from handle adds a second line.
    EXPECT_EQ(log.text(), "debug: did recursively remove " + path + "\n");

    // A plain opened directory removes nothing.
    auto made = mcom::makeTemporaryDirectory();
    ASSERT_TRUE(made);
    {
        auto plain = mcom::Directory::open(made.value());
        ASSERT_TRUE(plain);
    }
    EXPECT_TRUE(exists(made.value().string()));
    EXPECT_FALSE(mcom::removeDirectory(made.value()));
    // The directory is already gone, so this call fails with ENOENT, which is the 2 in the error
    // line expected below.
    EXPECT_EQ(mcom::removeDirectory(made.value()).value(), ENOENT);
    std::string text = log.text();
    EXPECT_NE(text.find("debug: did remove directory " + made.value().string() + "\n"), std::string::npos);
    EXPECT_NE(text.find("error: failed to remove directory " + made.value().string() + ": 2 (No such file or directory)\n"),
              std::string::npos)
        << text;
}

// A link planted inside points out of the directory, and the directory is
// renamed with a link put in its old place: close removes what the open
// descriptor holds and nothing the links lead to.
TEST_F(Scratch, RemovalFollowsNeitherPlantedLinksNorRenames) {
    ASSERT_EQ(mkdir(at("victim").c_str(), 0700), 0);
    write("victim/keep", "x");
    auto t = mcom::openTemporaryDirectory();
    ASSERT_TRUE(t);
    std::string path = t.value().path().value().string();
    ASSERT_EQ(symlink(at("victim").c_str(), (path + "/link").c_str()), 0);
    ASSERT_EQ(mkdir((path + "/sub").c_str(), 0700), 0);
    ASSERT_EQ(symlink(at("victim/keep").c_str(), (path + "/sub/filelink").c_str()), 0);
    std::string moved = at("moved");
    // rename works only within one filesystem, so the scratch directory has to share one with
    // /tmp.
    ASSERT_EQ(rename(path.c_str(), moved.c_str()), 0);
    ASSERT_EQ(symlink(at("victim").c_str(), path.c_str()), 0);
    // Capture starts after the setup, so the log comparison below covers close alone.
    LogCapture log;
    EXPECT_FALSE(t.value().close());
    EXPECT_FALSE(exists(moved));
    EXPECT_TRUE(exists(at("victim/keep")));
    EXPECT_TRUE(exists(path)); // the planted link at the old path is not ours
    // The log names the new location, not the one the directory was opened under, so the path
    // cannot be one remembered from the open.
    EXPECT_EQ(log.text(), "debug: did recursively remove " + moved + "\n");
    // The link sits in /tmp under the old temporary name and close left it there, so the test has
    // to remove it.
    unlink(path.c_str());

    // removeTree of a link removes the link only.
    ASSERT_EQ(symlink(at("victim").c_str(), at("alias").c_str()), 0);
    EXPECT_FALSE(mcom::removeTree(at("alias")));
    EXPECT_TRUE(exists(at("victim/keep")));
    EXPECT_EQ(mcom::removeTree(at("alias")).value(), ENOENT);
}

// When the new directory cannot be opened (no descriptor left), nothing
// stays behind.
TEST(TemporaryDirectory, FailedOpenLeavesNothing) {
    LogCapture log;
    struct rlimit old;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
    // open returns the lowest free number, so the probe tells which descriptor comes next. If it
    // is 5, a limit of 5 allows only 0 to 4, all in use, and the next open fails with EMFILE.
    // Nothing may free a lower descriptor between the probe and the call under test.
    int probe = open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(probe, 0);
    close(probe);
    struct rlimit tight = old;
    tight.rlim_cur = rlim_t(probe); // the next descriptor would be over the limit
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
    auto t = mcom::openTemporaryDirectory();
    // The limit is restored before the result is checked, because a failed ASSERT returns at once
    // and would leave later tests with the tight limit.
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &old), 0);
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error(), std::errc::too_many_files_open);
    std::string text = log.text();
    const std::string prefix = "debug: did remove directory ";
    ASSERT_EQ(text.rfind(prefix, 0), 0u) << text;
    // Cuts off the prefix and the final newline. With a 28-character prefix and a 12-character
    // path the text is 41 long, and 41 - 28 - 1 = 12. This relies on the log holding just that one
    // line.
    std::string path = text.substr(prefix.size(), text.size() - prefix.size() - 1);
    EXPECT_FALSE(exists(path));
}

} // namespace
