/*
 * Tests the file layer from mode translation to descriptors, link status, removal and tree copies.
 * Success is often compared with a zero code in the system category, because error_code equality
 * covers the category as well as the value.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>
#include "mcom/FileDescriptor.h"
#include "scratch.h"
using testsupport::Scratch;

namespace {

TEST(OpenMode, Translation) {
    using namespace mcom;
    struct Case {
        OpenMode mode;
        int flags;
    } cases[] = {
        {OpenRead, O_RDONLY},
        {OpenWrite, O_WRONLY},
        {OpenRead | OpenWrite, O_RDWR},
        {0, O_RDONLY},
        {OpenWrite | OpenCreate, O_WRONLY | O_CREAT},
        {OpenWrite | OpenExclusive, O_WRONLY}, // exclusive only with create
        {OpenWrite | OpenCreate | OpenExclusive, O_WRONLY | O_CREAT | O_EXCL},
    };
    // O_CLOEXEC is expected for every mode, so it is added here and not repeated in the table.
    for (auto& c : cases) EXPECT_EQ(openFlags(c.mode), c.flags | O_CLOEXEC) << c.mode;
    // The permission bits travel in the same mode word as the open flags and must come out
    // unchanged.
    EXPECT_EQ(openPermissionsOf(OpenCreate | openPermissions(0640)), 0640u);
}

TEST_F(Scratch, DescriptorReadWriteStatusClose) {
    auto f = mcom::openFile(at("f"), mcom::OpenRead | mcom::OpenWrite | mcom::OpenCreate | mcom::openPermissions(0600));
    ASSERT_TRUE(f) << f.error().message();
    mcom::FileDescriptor fd = std::move(f).value();
    EXPECT_TRUE(fcntl(fd.get(), F_GETFD) & FD_CLOEXEC);
    EXPECT_EQ(fd.writeAll("hello", 5), std::error_code(0, std::system_category()));
    auto st = fd.status();
    ASSERT_TRUE(st);
    EXPECT_EQ(st.value().size, 5);
    EXPECT_EQ(st.value().kind, mcom::FileStatus::Regular);
    struct stat raw;
    ASSERT_EQ(stat(at("f").c_str(), &raw), 0);
    EXPECT_EQ(raw.st_mode & 0777, 0600u);
    // The write left the offset at 5, so without this seek the first read would already be at the
    // end.
    ASSERT_EQ(lseek(fd.get(), 0, SEEK_SET), 0);
    char buf[8];
    EXPECT_EQ(fd.read(buf, sizeof buf).value(), 5u);
    // Zero bytes without an error is how the end of the file is reported.
    EXPECT_EQ(fd.read(buf, sizeof buf).value(), 0u);
    EXPECT_FALSE(fd.close());
    // close resets the stored number to -1, so a second close cannot hit a descriptor that has
    // since been reused.
    EXPECT_EQ(fd.get(), -1);
    // Closing again fails and reports EBADF.
    EXPECT_EQ(fd.close(), std::error_code(EBADF, std::system_category()));

    auto ro = mcom::openFile(at("f"), mcom::OpenRead);
    ASSERT_TRUE(ro);
    EXPECT_EQ(ro.value().writeAll("x", 1), std::error_code(EBADF, std::system_category()));
    EXPECT_EQ(mcom::linkStatus(dir).value().kind, mcom::FileStatus::Directory);
    ASSERT_EQ(symlink("f", at("l").c_str()), 0);
    // The link points to a regular file, so Other shows that the link itself is examined and not
    // followed.
    EXPECT_EQ(mcom::linkStatus(at("l")).value().kind, mcom::FileStatus::Other);
    EXPECT_FALSE(mcom::removeFile(at("l")));
    EXPECT_EQ(mcom::removeFile(at("l")), std::errc::no_such_file_or_directory);
    EXPECT_EQ(mcom::openFile(at("nope"), mcom::OpenRead).error(), std::errc::no_such_file_or_directory);
}

TEST_F(Scratch, CopyPathCopiesABundleTree) {
    ASSERT_EQ(mkdir(at("B.app").c_str(), 0755), 0);
    write("B.app/x", "data");
    ASSERT_EQ(setxattr(at("B.app/x").c_str(), "user.t", "1", 1, 0), 0);
    // The relative target "x" must arrive as a link: readlink on the copy returns 1, the length of
    // the target without a terminator.
    ASSERT_EQ(symlink("x", at("B.app/l").c_str()), 0);
    EXPECT_EQ(mcom::copyPath(at("B.app"), at("C.app")), std::error_code(0, std::system_category()));
    EXPECT_EQ(read("C.app/x"), "data");
    char v[2] = {};
    EXPECT_EQ(getxattr(at("C.app/x").c_str(), "user.t", v, 2), 1);
    char target[8] = {};
    EXPECT_EQ(readlink(at("C.app/l").c_str(), target, sizeof target), 1);
    EXPECT_EQ(mcom::copyPath(at("none"), at("D")).category(), std::system_category());
    EXPECT_EQ(mcom::copyPath(at("none"), at("D")).value(), ENOENT);
}

} // namespace
