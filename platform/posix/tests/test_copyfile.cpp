/*
 * Exercises copying, removal and path lookup on real files in a scratch directory. The tree copy
 * is judged by outside tools run on source and target, so the checks do not depend on the code
 * under test. The link tests place a link where following it would create or delete something
 * elsewhere, then look at that place.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include "platform/copyfile.h"
#include "platform/fdpath.h"
#include "scratch.h"

using testsupport::Scratch;

namespace {

// The tool's path goes to /dev/null, so "y" is printed only when the lookup succeeds.
bool have(const char* tool) {
    return Scratch::run(std::string("command -v ") + tool + " >/dev/null && echo y") == "y\n";
}

// A tree with modes, links, sparse data, attributes and an ACL, copied the
// way a whole application bundle is, compared with diff and getfattr.
TEST_F(Scratch, RecursiveCopyKeepsTreeLinksModesAndAttributes) {
    if (!have("getfattr") || !have("diff")) GTEST_SKIP() << "getfattr or diff missing (package attr)";
    if (!have("setfacl") || !have("getfacl")) GTEST_SKIP() << "setfacl or getfacl missing (package acl)";
    std::string src = dir + "/src";
    ASSERT_EQ(mkdir(src.c_str(), 0755), 0);
    ASSERT_EQ(mkdir((src + "/Contents").c_str(), 0750), 0);
    write("src/Contents/Info.plist", "<plist/>");
    write("src/Contents/run", "#!/bin/sh\n");
    ASSERT_EQ(chmod((src + "/Contents/run").c_str(), 0751), 0);
    ASSERT_EQ(symlink("run", (src + "/Contents/link").c_str()), 0);
    ASSERT_EQ(symlink("/etc/passwd", (src + "/outside").c_str()), 0);
    int fd = open((src + "/sparse").c_str(), O_WRONLY | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    // Writing 3 bytes at 64 MiB leaves everything before them as a hole.
    ASSERT_EQ(pwrite(fd, "end", 3, 64 << 20), 3);
    close(fd);
    ASSERT_EQ(setxattr((src + "/Contents/Info.plist").c_str(), "user.color", "blue", 4, 0), 0);
    ASSERT_EQ(setxattr((src + "/Contents").c_str(), "user.dir", "d", 1, 0), 0);
    run("setfacl -m u:nobody:r " + src + "/Contents/run");

    std::string dst = dir + "/dst";
    // The number is COPYFILE_ALL (0xF), COPYFILE_RECURSIVE (0x8000), COPYFILE_NOFOLLOW (0xC0000)
    // and COPYFILE_CLONE (0x1000000) added together.
    ASSERT_EQ(copyfile(src.c_str(), dst.c_str(), nullptr, 0x10C800F), 0) << strerror(errno);

    int status = -1;
    // With --no-dereference links are compared by their target text, so "outside" does not lead
    // diff to the file it names.
    std::string diff = run("diff -r --no-dereference " + src + " " + dst + " 2>&1", &status);
    EXPECT_EQ(status, 0) << diff;
    std::string a = run("cd " + src + " && getfattr -R -h -d -m - . 2>&1");
    std::string b = run("cd " + dst + " && getfattr -R -h -d -m - . 2>&1");
    // Equal output alone would prove little, as both runs could fail with the same message; this
    // makes sure the attribute was really listed.
    EXPECT_NE(a.find("user.color=\"blue\""), std::string::npos) << a;
    EXPECT_EQ(a, b);
    // Prints name, mode and link target. The sort is needed because find reports entries in
    // directory order, which can differ between the trees.
    std::string modes = "find . -printf '%p %M %l\\n' | sort";
    EXPECT_EQ(run("cd " + src + " && " + modes), run("cd " + dst + " && " + modes));
    const std::string acls = run("cd " + src + " && getfacl -R -p . 2>&1");
    // The result of setfacl is not checked above, so the source must be seen to carry the entry
    // before the two listings are compared.
    EXPECT_NE(acls.find("user:nobody:r--"), std::string::npos) << acls;
    EXPECT_EQ(acls, run("cd " + dst + " && getfacl -R -p . 2>&1"));
    struct stat st;
    ASSERT_EQ(lstat((dst + "/outside").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    ASSERT_EQ(stat((dst + "/sparse").c_str(), &st), 0);
    EXPECT_EQ(st.st_size, (64 << 20) + 3);
    // st_blocks counts units of 512 bytes: less than 1 MiB may be allocated for a file 64 MiB and
    // 3 bytes long.
    EXPECT_LT(st.st_blocks * 512, 1 << 20); // the hole stayed a hole
}

TEST_F(Scratch, NoFollowDestinationRefusesALink) {
    write("file", "data");
    // The link's target does not exist, so an open that followed the link would create it and the
    // access check below would notice.
    ASSERT_EQ(symlink((dir + "/victim").c_str(), (dir + "/trap").c_str()), 0);
    EXPECT_EQ(copyfile((dir + "/file").c_str(), (dir + "/trap").c_str(), nullptr, COPYFILE_ALL | COPYFILE_NOFOLLOW), -1);
    // This is what open reports when O_NOFOLLOW meets a link as the last part of the path.
    EXPECT_EQ(errno, ELOOP);
    EXPECT_NE(access((dir + "/victim").c_str(), F_OK), 0);
}

TEST_F(Scratch, FcopyfileCopiesDataModeAndAttributes) {
    write("a", "hello");
    ASSERT_EQ(chmod((dir + "/a").c_str(), 0640), 0);
    ASSERT_EQ(setxattr((dir + "/a").c_str(), "user.k", "v", 1, 0), 0);
    // Longer than the new text, so that any old bytes left behind would show up after "hello".
    write("b", "a much longer old text");
    int from = open((dir + "/a").c_str(), O_RDONLY);
    int to = open((dir + "/b").c_str(), O_WRONLY);
    ASSERT_EQ(fcopyfile(from, to, nullptr, COPYFILE_ALL), 0);
    close(from);
    close(to);
    std::ifstream in(dir + "/b");
    std::string text((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(text, "hello");
    struct stat st;
    ASSERT_EQ(stat((dir + "/b").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    char v[8] = {};
    // getxattr returns the length of the value, one byte for "v".
    EXPECT_EQ(getxattr((dir + "/b").c_str(), "user.k", v, sizeof v), 1);
}

// A link planted inside points at a directory outside: removal takes the
// link and leaves the target's contents alone.
TEST_F(Scratch, RecursiveRemovalNeverFollowsLinks) {
    ASSERT_EQ(mkdir((dir + "/keep").c_str(), 0700), 0);
    write("keep/precious", "x");
    ASSERT_EQ(mkdir((dir + "/tree").c_str(), 0700), 0);
    ASSERT_EQ(mkdir((dir + "/tree/sub").c_str(), 0700), 0);
    write("tree/sub/f", "y");
    // The link sits two levels down, so the removal meets it in its recursion, where it must be
    // unlinked as an entry and not opened as a directory.
    ASSERT_EQ(symlink((dir + "/keep").c_str(), (dir + "/tree/sub/evil").c_str()), 0);
    ASSERT_EQ(removefile((dir + "/tree").c_str(), nullptr, REMOVEFILE_RECURSIVE), 0) << strerror(errno);
    EXPECT_NE(access((dir + "/tree").c_str(), F_OK), 0);
    EXPECT_EQ(access((dir + "/keep/precious").c_str(), F_OK), 0);
    // The path itself a link: the link goes, never its target.
    ASSERT_EQ(symlink((dir + "/keep").c_str(), (dir + "/alias").c_str()), 0);
    ASSERT_EQ(removefile((dir + "/alias").c_str(), nullptr, REMOVEFILE_RECURSIVE), 0);
    // The directory behind the link must still hold its file, although the recursive flag was
    // given.
    EXPECT_EQ(access((dir + "/keep/precious").c_str(), F_OK), 0);
}

TEST_F(Scratch, PathOfADescriptorFollowsRenames) {
    ASSERT_EQ(mkdir((dir + "/old").c_str(), 0700), 0);
    int fd = open((dir + "/old").c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(fd, 0);
    // The descriptor was opened under the old name, so the new one can come only from the kernel's
    // current record.
    ASSERT_EQ(rename((dir + "/old").c_str(), (dir + "/new").c_str()), 0);
    std::string p;
    EXPECT_EQ(platform::posix::getPath(fd, p), 0);
    EXPECT_EQ(p, dir + "/new");
    ASSERT_EQ(rmdir((dir + "/new").c_str()), 0);
    // The removed directory is still open but has no links left, which getPath reports as ENOENT.
    EXPECT_EQ(platform::posix::getPath(fd, p), ENOENT);
    close(fd);
    // Once closed, the same number has no entry under /proc/self/fd, and the answer changes to
    // EBADF.
    EXPECT_EQ(platform::posix::getPath(fd, p), EBADF);
}

} // namespace
