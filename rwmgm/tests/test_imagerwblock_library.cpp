// The image device on the real image library: raw and HDD images opened and
// created from connection strings, cross-checked with qemu-img and a real
// image.
#include <gtest/gtest.h>
#include <cstring>
#include <filesystem>
#include <string>
#include "rwmgm/imagerwblock.h"
#include "rwmgm/rwmgm.h"
#include "rwmgm_support.h"

namespace {

using rwtest::Job;

// Holds the manager and at most one open device for a test. The destructor gives back the device
// before the manager that opened it. The job is only referenced, so it must be declared before the
// Device and outlive it.
struct Device {
    explicit Device(Job& job) : job(job) { EXPECT_EQ(rwmgm::CreateRWBlockManager(job.reg, &mgr), api::OK); }
    ~Device() {
        if (dev) dev->Release();
        mgr->Release();
    }
    // Drops the device still open before asking for the next one, so a test can reopen the same
    // image without two handles on it. dev is cleared first, so the old device is not released a
    // second time by Close or the destructor.
    api::status_t Open(const std::string& text, uint32_t flags = 0) {
        if (dev) dev->Release();
        dev = nullptr;
        return mgr->Open(flags, text.c_str(), job.reg, &dev);
    }
    void Close() {
        if (dev) dev->Release();
        dev = nullptr;
    }
    Job& job;
    rwmgm::IRWBlockManager* mgr = nullptr;
    api::IDeviceRWBlock* dev = nullptr;
};

} // namespace

TEST(ImageLibraryDevice, CreatesAndOpensHddImages) {
    if (!rwtest::HaveTool("qemu-img")) GTEST_SKIP() << "qemu-img (qemu-utils) is not installed";
    Job job;
    rwtest::TempDir dir;
    Device d(job);
    const std::string path = dir / "disk.hdd";
    // Flag 0x1 creates the image. The size key counts 512-byte sectors, so 4096 gives a disk of 2
    // MiB.
    ASSERT_EQ(d.Open("devtype=container;path=" + path + ";format=hdd;size=4096", 0x1), api::OK) << job.Log();
    EXPECT_EQ(d.dev->GetSize(), 4096u * 512);
    const std::string data = rwtest::Pattern(70000, 3);
    // The write starts on a sector boundary, 62976, but ends at 132976, which is 368 bytes into a
    // sector, so a partly covered last sector is tested too.
    const uint64_t at = 123 * 512;
    ASSERT_EQ(d.dev->WriteBytes(&at, data.data(), data.size(), 0), api::OK);
    d.Close();
    EXPECT_EQ(rwtest::ReadHost(path).substr(0, 16), "WithoutFreeSpace");
    // Flag 0x2 opens read-only. No format key is given this time, so the library has to recognise
    // the format from the file.
    ASSERT_EQ(d.Open("devtype=container;path=" + path, 0x2), api::OK) << job.Log();
    EXPECT_TRUE(d.dev->IsReadOnly());
    std::string back(data.size(), '\0');
    ASSERT_EQ(d.dev->ReadBytes(&at, back.data(), back.size(), 0), api::OK);
    EXPECT_TRUE(back == data);
    d.Close();
    // The model is the whole disk as a guest should see it: zeros everywhere except the written
    // range. A compare against it also catches stray data outside that range.
    std::string model(4096 * 512, '\0');
    model.replace(at, data.size(), data);
    rwtest::WriteHost(dir / "model.raw", model);
    EXPECT_EQ(rwtest::RunCommand("qemu-img compare -f parallels -F raw " + path + " " + (dir / "model.raw")), 0);
    // A plain HDD image and a plain path as the whole connection string.
    const std::string plain = dir / "plain.hdd";
    // 100 sectors of 512 bytes are 51200 bytes, exactly the host file size expected below, so a
    // plain image adds no header of its own.
    ASSERT_EQ(d.Open("devtype=container;path=" + plain + ";format=hdd;hdd:type=plain;size=100", 0x1), api::OK);
    d.Close();
    EXPECT_EQ(rwtest::HostSize(plain), 51200u);
}

TEST(ImageLibraryDevice, RawImagesNeedTheFlatFormat) {
    Job job;
    rwtest::TempDir dir;
    Device d(job);
    const std::string path = dir / "disk.img";
    // 40960 sectors of 512 bytes make 20 MiB, and the host file must have that full length.
    ASSERT_EQ(d.Open("devtype=container;path=" + path + ";format=flat;size=40960", 0x1), api::OK) << job.Log();
    const std::string data = rwtest::Pattern(4096, 8);
    const uint64_t at = 1 << 20;
    ASSERT_EQ(d.dev->WriteBytes(&at, data.data(), data.size(), 0), api::OK);
    d.Close();
    EXPECT_EQ(rwtest::HostSize(path), 20u << 20);
    // A flat image has no mapping: byte 1 MiB of the device is byte 1 MiB of the file.
    EXPECT_EQ(rwtest::ReadHost(path).substr(at, data.size()), data);
    // Without "format=flat" the probe of a raw file ends without a format.
    EXPECT_NE(d.Open("devtype=container;path=" + path), api::OK);
    ASSERT_EQ(d.Open("devtype=container;format=flat;path=" + path), api::OK) << job.Log();
    EXPECT_EQ(d.dev->GetSize(), 20u << 20);
    d.Close();
    // The default create format cannot be made in this system.
    EXPECT_EQ(d.Open("devtype=container;path=" + (dir / "x.zevd") + ";size=40000", 0x1), api::status_t(0xA0000E14));
    // A refused create must not leave a partial file behind.
    EXPECT_FALSE(std::filesystem::exists(dir / "x.zevd"));
}

TEST(ImageLibraryDevice, RealRawImage) {
    if (!rwtest::HaveTool("xz")) GTEST_SKIP() << "xz is not installed";
    const std::string fixture = std::string(BC_FIXTURES_DIR) + "/btrfs/btrfsprogs-compress.raw.xz";
    if (!std::filesystem::exists(fixture)) GTEST_SKIP() << "fixture missing: " << fixture;
    Job job;
    rwtest::TempDir dir;
    const std::string raw = dir / "btrfs.raw";
    // cp turns runs of zeros into holes, which keeps the unpacked image small on disk while its
    // length stays the same. The status of the pipeline is that of cp.
    ASSERT_EQ(rwtest::RunCommand("xz -dc " + fixture + " | cp --sparse=always /dev/stdin " + raw), 0);
    Device d(job);
    ASSERT_EQ(d.Open("devtype=container;format=flat;path=" + raw, 0x2), api::OK) << job.Log();
    EXPECT_EQ(d.dev->GetSize(), rwtest::HostSize(raw));
    // The btrfs superblock at 64 KiB, read through the device, equals the file's bytes.
    std::string sb(4096, '\0');
    const uint64_t at = 65536;
    ASSERT_EQ(d.dev->ReadBytes(&at, sb.data(), sb.size(), 0), api::OK);
    // The btrfs magic sits 64 bytes into the superblock, so a wrong device offset shows here at
    // once.
    EXPECT_EQ(sb.substr(64, 8), "_BHRfS_M");
    std::string cmp;
    // tail counts bytes from 1, so +65537 skips the first 65536 and starts at the same byte as the
    // device read.
    EXPECT_EQ(rwtest::RunCommand("tail -c +65537 " + raw + " | head -c 4096", &cmp), 0);
    EXPECT_TRUE(cmp == sb);
}

TEST(ImageLibraryDevice, CreatesAndOpensVhdxImages) {
    if (!rwtest::HaveTool("qemu-img")) GTEST_SKIP() << "qemu-img (qemu-utils) is not installed";
    Job job;
    rwtest::TempDir dir;
    Device d(job);
    // Fixed through the allocation policy, 4096-byte sectors and a given page 83 identifier.
    const std::string fixed = dir / "fixed.vhdx";
    ASSERT_EQ(d.Open("devtype=container;path=" + fixed + ";format=vhdx;allocation_policy=all;sector_size=4096;"
                     "size_in_bytes=67108864;vhdx:page83=01234567-89ab-cdef-0123-456789abcdef",
                     0x1),
              api::OK)
        << job.Log();
    // size_in_bytes is taken as bytes, unlike size: 67108864 is 64 MiB. The host file is 4 MiB
    // longer.
    EXPECT_EQ(d.dev->GetSize(), 64u << 20);
    d.Close();
    EXPECT_EQ(rwtest::HostSize(fixed), 68u << 20);
    // Dynamic: written, reopened read-only, checked by qemu-img.
    const std::string dyn = dir / "dyn.vhdx";
    // 81920 sectors are a 40 MiB disk. The write at 5 MiB + 512 stays inside the first 32 MiB, so
    // only one block has to be allocated.
    ASSERT_EQ(d.Open("devtype=container;path=" + dyn + ";format=vhdx;size=81920", 0x1), api::OK) << job.Log();
    const std::string data = rwtest::Pattern(70000, 5);
    const uint64_t at = (5 << 20) + 512;
    ASSERT_EQ(d.dev->WriteBytes(&at, data.data(), data.size(), 0), api::OK);
    d.Close();
    EXPECT_EQ(rwtest::HostSize(dyn), 36u << 20); // one 32 MiB block after the 4 MiB of structures
    ASSERT_EQ(d.Open("devtype=container;path=" + dyn, 0x2), api::OK) << job.Log();
    std::string back(data.size(), '\0');
    ASSERT_EQ(d.dev->ReadBytes(&at, back.data(), back.size(), 0), api::OK);
    EXPECT_TRUE(back == data);
    d.Close();
    std::string model(81920 * 512, '\0');
    model.replace(at, data.size(), data);
    rwtest::WriteHost(dir / "model.raw", model);
    // qemu-img check validates the image's own structures, while the compare after it validates
    // the contents.
    EXPECT_EQ(rwtest::RunCommand("qemu-img check " + dyn + " >/dev/null"), 0);
    EXPECT_EQ(rwtest::RunCommand("qemu-img compare -f vhdx -F raw " + dyn + " " + (dir / "model.raw")), 0);
}
