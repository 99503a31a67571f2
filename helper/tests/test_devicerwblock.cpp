/*
 * Checks byte-wise access through DeviceRWBlock on image files and, when run as root, on loop
 * devices. exercise fills the medium with a known pattern, then reads and overwrites ranges of
 * different alignment while a copy in memory records what the medium should hold. The last test
 * covers the flags, the unsupported calls and the IoControl answers, which need no real medium of
 * the stated size.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>
#include <cstdlib>
#include <cstring>
#include <vector>
#include "helper/DeviceRWBlock.h"
#include "platform/diskdev.h"
#include "rawdisk.h"

namespace {

// The k / 251 term keeps sectors apart. k * 7 alone repeats every 256 bytes, so a read from the
// wrong sector would look right; with the term, the bytes at 0 and 512 are 0 and 2.
std::vector<uint8_t> pattern(size_t n) {
    std::vector<uint8_t> v(n);
    for (size_t k = 0; k < n; ++k) v[k] = uint8_t(k * 7 + k / 251);
    return v;
}

// Gives null when the path cannot be opened, which callers must check. The block object gets a
// buffer of one sector together with the function that frees it.
helper::DeviceRWBlock* open(const std::string& path, uint32_t sector, uint64_t size) {
    int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return nullptr;
    return new helper::DeviceRWBlock(fd, sector, size, malloc(sector), free);
}

// Reads and writes in every shape against the bytes of the medium.
void exercise(const std::string& path, uint32_t sector, uint64_t size) {
    // Mirrors the medium from here on: each write below is repeated in it, and the final read of
    // the whole medium is compared with it.
    std::vector<uint8_t> content = pattern(size_t(size));
    {
        int fd = ::open(path.c_str(), O_WRONLY);
        ASSERT_EQ(pwrite(fd, content.data(), content.size(), 0), ssize_t(content.size()));
        close(fd);
    }
    helper::DeviceRWBlock* dev = open(path, sector, size);
    ASSERT_NE(dev, nullptr);
    // What a range touches depends on the sector size. {256, 1024} with 512-byte sectors is half
    // of sector 0, all of sector 1 and half of sector 2; with 4096-byte sectors it lies inside
    // one.
    struct Case {
        uint64_t offset, length;
    } cases[] = {
        {256, 1024},                        // head, middle, tail
        {0, sector},                        // one whole sector
        {10, 20},                           // inside one sector
        {uint64_t(sector) - 1, 2},          // across one boundary
        {uint64_t(sector), 3ull * sector},  // aligned
        {size - 100, 100},                  // the last bytes
        {7, 0},                             // nothing
    };
    for (auto& c : cases) {
        // The extra byte is a guard that shows a read running past its length; it also keeps the
        // buffer from being empty in the zero-length case.
        std::vector<uint8_t> buf(c.length + 1, 0xEE);
        ASSERT_EQ(dev->ReadBytes(&c.offset, buf.data(), c.length, 0), api::OK) << c.offset << "+" << c.length;
        EXPECT_EQ(memcmp(buf.data(), content.data() + c.offset, c.length), 0) << c.offset << "+" << c.length;
        EXPECT_EQ(buf[c.length], 0xEE) << "wrote past the length";
        // Write back changed bytes and read the whole medium.
        for (auto& b : buf) b ^= 0x5A;
        ASSERT_EQ(dev->WriteBytes(&c.offset, buf.data(), c.length, 0), api::OK);
        // The XOR changed every byte, so a write that did nothing would be found at the end, as
        // would one that damaged the rest of a partly written sector.
        for (uint64_t k = 0; k < c.length; ++k) content[c.offset + k] = buf[k];
    }
    std::vector<uint8_t> all(static_cast<size_t>(size));
    uint64_t zero = 0;
    ASSERT_EQ(dev->ReadBytes(&zero, all.data(), size, 0), api::OK);
    EXPECT_TRUE(all == content);
    // A range that passes the end gives ERR_READ, not a short read: here 20 bytes are asked for
    // and 10 are left, and below none are left.
    uint64_t past = size - 10;
    EXPECT_EQ(dev->ReadBytes(&past, all.data(), 20, 0), api::ERR_READ);
    past = size;
    EXPECT_EQ(dev->ReadBytes(&past, all.data(), sector, 0), api::ERR_READ);
    dev->Release();
}

TEST(DeviceRWBlock, ShapesOnAnImageFile) {
    testsupport::TempDir dir;
    std::string image = dir / "disk.img";
    ASSERT_TRUE(testsupport::MakeImage(image, 64 * 1024));
    exercise(image, 512, 64 * 1024);
    exercise(image, 4096, 64 * 1024);
}

TEST(DeviceRWBlock, ShapesOnLoopDevicesOf512And4096ByteSectors) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root for loop devices";
    testsupport::TempDir dir;
    std::string image = dir / "disk.img";
    ASSERT_TRUE(testsupport::MakeImage(image, 1 << 20));
    for (uint32_t sector : {512u, 4096u}) {
        testsupport::LoopDevice loop;
        if (!loop.Attach(image, sector)) GTEST_SKIP() << "no loop device";
        uint32_t ss = 0;
        uint64_t count = 0;
        int fd = platform::posix::openShared(loop.Path().c_str(), O_RDONLY);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(platform::posix::deviceBlockSize(fd, &ss), 0);
        ASSERT_EQ(platform::posix::deviceBlockCount(fd, &count), 0);
        close(fd);
        // Makes sure the kernel took the requested sector size before the shapes are tried: 1 MiB
        // is 2048 sectors of 512 bytes or 256 of 4096.
        EXPECT_EQ(ss, sector);
        EXPECT_EQ(count * ss, 1u << 20);
        exercise(loop.Path(), sector, count * ss);
    }
}

TEST(DeviceRWBlock, FlagsControlsAndGeometry) {
    testsupport::TempDir dir;
    std::string image = dir / "disk.img";
    ASSERT_TRUE(testsupport::MakeImage(image, 4096));
    // 2^33 sectors of 512 bytes: the size is only reported, never read.
    helper::DeviceRWBlock* dev = open(image, 512, 512ull << 33);
    ASSERT_NE(dev, nullptr);
    char buf[16];
    memset(buf, 'k', sizeof buf);
    uint64_t off = 0;
    // The buffer was filled with 'k' to show that with this flag the read answers OK and leaves
    // the data alone. WriteBytes refuses the same flag.
    EXPECT_EQ(dev->ReadBytes(&off, buf, 16, 0x40000000), api::OK);
    EXPECT_EQ(buf[0], 'k');
    EXPECT_EQ(dev->ReadBytes(&off, buf, 16, 1), api::ERR_NOTSUPPORTED);
    EXPECT_EQ(dev->WriteBytes(&off, buf, 16, 0x40000000), api::ERR_NOTSUPPORTED);
    EXPECT_EQ(dev->Discard(&off, &off, 0), api::ERR_NOTSUPPORTED);
    EXPECT_FALSE(dev->IsReadOnly());
    EXPECT_EQ(dev->Flush(), api::OK);
    EXPECT_EQ(dev->Close(), api::OK);

    api::RWBlockGeometry g;
    // Starts from 0xFF so that fields expected to be 0, such as MediaType and Model[0], pass only
    // if they were written.
    memset(&g, 0xFF, sizeof g);
    uint64_t returned = 0;
    ASSERT_EQ(dev->IoControl(api::RWIOCTL_GET_GEOMETRY, nullptr, 0, &g, sizeof g, &returned), api::OK);
    EXPECT_EQ(returned, 160u);
    EXPECT_EQ(g.Cylinders, 1u);
    EXPECT_EQ(g.TracksPerCylinder, 1u);
    // 2^33 sectors are more than this field can show, so it stays at 0xFFFFFFFF while TotalSectors
    // carries the true count.
    EXPECT_EQ(g.SectorsPerTrack, 0xFFFFFFFFu);
    EXPECT_EQ(g.BytesPerSector, 512u);
    EXPECT_EQ(g.TotalSectors, 1ull << 33);
    EXPECT_EQ(g.MediaType, 0u);
    EXPECT_EQ(g.Model[0], 0);
    // One byte less than the 160 that the call returned above.
    EXPECT_EQ(dev->IoControl(api::RWIOCTL_GET_GEOMETRY, nullptr, 0, &g, 159, &returned), api::ERR_BUFFERTOOSMALL);
    uint8_t cached = 7;
    ASSERT_EQ(dev->IoControl(api::RWIOCTL_IS_CACHED, nullptr, 0, &cached, 1, &returned), api::OK);
    EXPECT_EQ(cached, 0);
    EXPECT_EQ(returned, 1u);
    EXPECT_EQ(dev->IoControl(12345, nullptr, 0, &cached, 1, &returned), api::ERR_NOTSUPPORTED);
    dev->Release();
}

} // namespace
