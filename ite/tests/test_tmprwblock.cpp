// The RAM disk and the engine's makers behind the block-device control layer.
#include <gtest/gtest.h>
#include <cstring>
#include <string>
#include <vector>
#include "ite/protectedrwblock.h"
#include "ite/tmprwblock.h"
#include "job.h"
#include "memdisk.h"
#include "rawdisk.h"
#include "core/fileio.h"
#include "core/thread.h"
#include "rwcontrol/rwcontrol.h"

namespace {

TEST(TmpRWBlock, GeometryAndIsCached) {
    testsupport::JobBase job("ite");
    api::IDeviceRWBlock* ram = nullptr;
    // A cylinder is 255 * 63 * 512 = 8225280 bytes. The extra 4096 bytes must not add a cylinder,
    // yet they count in TotalSectors: 3 * 16065 + 8 = 48203.
    const uint64_t size = 3 * 8225280ull + 4096;
    ASSERT_EQ(ite::CreateTmpRWBlock(job.reg, nullptr, size, &ram), api::OK);
    EXPECT_EQ(ram->GetSize(), size);
    EXPECT_EQ(ram->GetSectorSize(), 512u);
    EXPECT_FALSE(ram->IsReadOnly());

    std::vector<uint8_t> out(200, 0xEE);
    uint64_t ret = 0;
    // Each supported code is tried with a buffer one byte too small and with one that just fits. A
    // refused call must report 0 bytes returned.
    struct Case { uint64_t code; uint64_t outSize; api::status_t want; uint64_t ret; } cases[] = {
        {api::RWIOCTL_GET_GEOMETRY, 159, api::ERR_INVALIDARG, 0}, {api::RWIOCTL_GET_GEOMETRY, 160, api::OK, 160},
        {api::RWIOCTL_IS_CACHED, 0, api::ERR_INVALIDARG, 0},      {api::RWIOCTL_IS_CACHED, 1, api::OK, 1},
        {api::RWIOCTL_SET_BADBLOCKS, 200, api::ERR_NOTSUPPORTED, 0}, {api::RWIOCTL_GET_FREE_SPACE, 8, api::ERR_NOTSUPPORTED, 0},
    };
    for (const Case& c : cases) {
        // Cleared so that a count left by the previous case cannot pass for this one.
        ret = 0;
        EXPECT_EQ(ram->IoControl(c.code, nullptr, 0, out.data(), c.outSize, &ret), c.want) << c.code << "/" << c.outSize;
        EXPECT_EQ(ret, c.ret) << c.code;
    }
    // Asked again because the cases share one buffer and the cached query has since written to its
    // first byte.
    ASSERT_EQ(ram->IoControl(api::RWIOCTL_GET_GEOMETRY, nullptr, 0, out.data(), 160, &ret), api::OK);
    api::RWBlockGeometry g;
    std::memcpy(&g, out.data(), sizeof g);
    EXPECT_EQ(g.Cylinders, 3u);
    EXPECT_EQ(g.MediaType, 12u);
    EXPECT_EQ(g.TracksPerCylinder, 255u);
    EXPECT_EQ(g.SectorsPerTrack, 63u);
    EXPECT_EQ(g.BytesPerSector, 512u);
    EXPECT_EQ(g.TotalSectors, size / 512);
    EXPECT_STREQ(g.Model, "ITE RAM disk");
    // The byte after the 160 still has its fill value, so no call wrote past the geometry.
    EXPECT_EQ(out[160], 0xEE);
    ASSERT_EQ(ram->IoControl(api::RWIOCTL_IS_CACHED, nullptr, 0, out.data(), 1, &ret), api::OK);
    EXPECT_EQ(out[0], 0);

    // Empty at first; keeps what is written.
    std::vector<uint8_t> b(1000, 1);
    // Deliberately unaligned: 12345 is 57 bytes into sector 24, and 1000 bytes from there reach
    // into sector 26. The buffer starts as ones, so the zeros must come from the read.
    uint64_t off = 12345;
    ASSERT_EQ(ram->ReadBytes(&off, b.data(), b.size(), 0), api::OK);
    EXPECT_EQ(b, std::vector<uint8_t>(1000, 0));
    const std::string d = testsupport::Pattern(1000, 4);
    ASSERT_EQ(ram->WriteBytes(&off, d.data(), d.size(), 0), api::OK);
    ASSERT_EQ(ram->ReadBytes(&off, b.data(), b.size(), 0), api::OK);
    EXPECT_EQ(std::string(b.begin(), b.end()), d);
    EXPECT_EQ(ram->Flush(), api::OK);
    EXPECT_EQ(ram->Close(), api::OK);
    ram->Release();
}

// Beyond 32 MiB the RAM disk spills to its swap device and reads back.
TEST(TmpRWBlock, SpillsToSwap) {
    testsupport::JobBase job("ite");
    itetest::MemDisk swap(64 << 20);
    api::IDeviceRWBlock* ram = nullptr;
    ASSERT_EQ(ite::CreateTmpRWBlock(job.reg, &swap, 48 << 20, &ram), api::OK);
    // Writes 40 of the 48 MiB, 8 more than stay in memory. Each MiB has its own pattern, so blocks
    // swapped to the wrong place would show.
    for (uint64_t i = 0; i < 40; ++i) {
        const std::string d = testsupport::Pattern(1 << 20, unsigned(i));
        const uint64_t off = i << 20;
        ASSERT_EQ(ram->WriteBytes(&off, d.data(), d.size(), 0), api::OK);
    }
    EXPECT_GT(swap.writeCalls, 0);
    std::string b(1 << 20, '\0');
    for (uint64_t i = 0; i < 40; ++i) {
        const uint64_t off = i << 20;
        ASSERT_EQ(ram->ReadBytes(&off, b.data(), b.size(), 0), api::OK);
        ASSERT_EQ(b, testsupport::Pattern(1 << 20, unsigned(i))) << i;
    }
    ram->Release();
    // The swap device remains the caller's: releasing the RAM disk must not release it.
    EXPECT_EQ(swap.released, 0);
}

// The control layer gets its protected devices and RAM disks from the engine.
TEST(EngineDeviceMakers, ServeTheControlLayer) {
    testsupport::JobBase job("ite");
    // The registry gets a pointer to this local, so it must outlive the control layer. Both the
    // thread factory and the file service are registered before the control layer is created.
    core::SysThread threads{&job.mm, nullptr};
    (void)job.reg->SetInterface(api::IID_THREAD_FACTORY, static_cast<api::IThreadFactory*>(&threads));
    api::IFileIo* io = nullptr;
    ASSERT_EQ(core::CreateFileIo(job.reg, &io), api::OK);
    (void)job.reg->SetInterface(api::IID_FILE_IO, io);
    testsupport::TempDir dir;
    rwcontrol::CRwControl* control = nullptr;
    ASSERT_EQ(rwcontrol::CreateRwControl(job.reg, &control, 0x10000, 16, 0), api::OK);
    // Must come before the first Open or Wrap, which need the makers to build their devices.
    ite::InstallEngineDeviceMakers();

    api::IDeviceRWBlock* ram = nullptr;
    ASSERT_EQ(control->Open(0, "devtype=ram;size_in_bytes=1048576", job.reg, &ram), api::OK);
    std::vector<uint8_t> out(160);
    uint64_t ret = 0;
    EXPECT_EQ(ram->IoControl(api::RWIOCTL_GET_GEOMETRY, nullptr, 0, out.data(), out.size(), &ret), api::OK);
    EXPECT_EQ(ret, 160u);
    EXPECT_EQ(ram->GetSize(), 1048576u);
    ram->Release();

    // A caller's device behind the overlay: writes stay in the overlay and a
    // discard from the cache above never reaches the device.
    itetest::MemDisk disk(1 << 20, 512, 0x66);
    api::IDeviceRWBlock* dev = nullptr;
    const std::string conn = "swap_file=" + (dir / "swap");
    ASSERT_EQ(control->Wrap(rwcontrol::OPTION_PROTECT | rwcontrol::OPTION_CACHE, conn.c_str(), job.reg, &disk, &dev),
              api::OK);
    const std::string d = testsupport::Pattern(8192, 3);
    uint64_t off = 4096;
    ASSERT_EQ(dev->WriteBytes(&off, d.data(), d.size(), 0), api::OK);
    // Pushes the data out of the cache, so that the write count checked at the end speaks for the
    // overlay and not for a cache still holding the data.
    ASSERT_EQ(dev->Flush(), api::OK);
    const uint64_t len = 1 << 20, zero = 0;
    // The range covers the whole device, including the bytes just written. The call must fail, and
    // the read after it must still find the data.
    EXPECT_NE(dev->Discard(&zero, &len, 0), api::OK);
    std::string b(d.size(), '\0');
    ASSERT_EQ(dev->ReadBytes(&off, b.data(), b.size(), 0), api::OK);
    EXPECT_EQ(b, d);
    dev->Release();
    // Checked after the release, so that writes made while the layers are taken down would count
    // too. The caller's device must not be released with them.
    EXPECT_EQ(disk.writeCalls, 0);
    EXPECT_TRUE(disk.discards.empty());
    EXPECT_EQ(disk.released, 0);

    // The makers are set apart from this control object, so they are cleared here and do not carry
    // over into later tests.
    rwcontrol::SetEngineDeviceMakers(nullptr);
    control->Release();
    io->Release();
}

} // namespace
