/*
 * Runs the image-backed block device against a fake image library that records opens, creations
 * and closes, so no real container files are needed. A typical test registers images by path,
 * opens a device through the manager with a connection string, and compares device answers,
 * library calls and log lines. Creation keys, the parent's connection string and disk chains are
 * also tested directly, without the manager. Where all three are used, the fake is declared before
 * the job and the job before the manager, so they are torn down in the reverse order.
 */
#include <gtest/gtest.h>
#include <cstring>
#include <string>
#include "fake_image.h"
#include "rwmgm/imagerwblock.h"
#include "rwmgm/rwmgm.h"
#include "rwmgm_support.h"

namespace {

using rwtest::Job;

// Owns the manager for one test. Declared after the job, it is destroyed before the registry that
// its Open calls hand over. A device it returns belongs to the test, which releases it before the
// manager goes.
struct Manager {
    explicit Manager(Job& job) { EXPECT_EQ(rwmgm::CreateRWBlockManager(job.reg, &mgr), api::OK); }
    ~Manager() { mgr->Release(); }
    api::status_t Open(Job& job, const std::string& text, uint32_t flags, api::IDeviceRWBlock** dev) {
        return mgr->Open(flags, text.c_str(), job.reg, dev);
    }
    rwmgm::IRWBlockManager* mgr = nullptr;
};

// Reads a field by its byte offset in the raw creation record. The memcpy avoids an unaligned or
// wrongly typed access, and the value comes out in host byte order.
uint32_t U32(const diraduru::ImCreateParams& p, size_t off) {
    uint32_t v;
    std::memcpy(&v, reinterpret_cast<const uint8_t*>(&p) + off, 4);
    return v;
}

uint64_t U64(const diraduru::ImCreateParams& p, size_t off) {
    uint64_t v;
    std::memcpy(&v, reinterpret_cast<const uint8_t*>(&p) + off, 8);
    return v;
}

uint8_t U8(const diraduru::ImCreateParams& p, size_t off) {
    return reinterpret_cast<const uint8_t*>(&p)[off];
}

TEST(ImageRWBlock, OpensAnImageAndTransfersThroughIt) {
    fakeimg::Installed fake;
    fakeimg::Image& img = fake.Add("/img/a.vhd", diraduru::IM_VENDOR_VHD, 2048);
    img.changeTime = 0x01D9000012345678ull;
    Job job;
    Manager m(job);
    api::IDeviceRWBlock* dev = nullptr;
    ASSERT_EQ(m.Open(job, "devtype=container;path=/img/a.vhd;disknum=5;password=hunter2", 0, &dev), api::OK);
    EXPECT_EQ(dev->GetSize(), 2048u * 512);
    EXPECT_EQ(dev->GetSectorSize(), 512u);
    EXPECT_FALSE(dev->IsReadOnly());
    ASSERT_EQ(fake.lib.calls.size(), 1u);
    EXPECT_EQ(fake.lib.calls[0].flags, 0u);
    // The password reaches the library unchanged, while the last check of this test demands that
    // the log does not contain it.
    EXPECT_EQ(fake.lib.calls[0].password, "hunter2");
    EXPECT_TRUE(job.HasLine("Disk path: /img/a.vhd"));

    char buf[700];
    // Bytes 1000 to 1699 begin inside sector 1 and end inside sector 3, so transfers have to work
    // without sector alignment.
    const uint64_t off = 1000;
    ASSERT_EQ(dev->ReadBytes(&off, buf, sizeof(buf), 0), api::OK);
    EXPECT_EQ(std::memcmp(buf, img.data.data() + 1000, sizeof(buf)), 0);
    std::memset(buf, 0xA5, sizeof(buf));
    ASSERT_EQ(dev->WriteBytes(&off, buf, sizeof(buf), 0), api::OK);
    EXPECT_EQ(img.data[1000], 0xA5);
    EXPECT_EQ(dev->WriteBytes(&off, nullptr, 10, 0), api::ERR_INVALIDARG);
    ASSERT_EQ(dev->WriteBytes(&off, nullptr, 10, api::RW_FLAG_ZERO), api::OK);
    EXPECT_EQ(img.data[1009], 0);
    EXPECT_EQ(dev->ReadBytes(&off, nullptr, 0, 0), api::OK);

    // Geometry from the image's information record.
    api::RWBlockGeometry g;
    uint64_t ret = 0;
    // The record takes 160 bytes; 159 is one too few and is refused with a log line.
    EXPECT_EQ(dev->IoControl(api::RWIOCTL_GET_GEOMETRY, nullptr, 0, &g, 159, &ret), api::ERR_INVALIDARG);
    EXPECT_TRUE(job.HasLine("Insufficient output buffer."));
    ASSERT_EQ(dev->IoControl(api::RWIOCTL_GET_GEOMETRY, nullptr, 0, &g, sizeof(g), &ret), api::OK);
    EXPECT_EQ(ret, 160u);
    EXPECT_STREQ(g.Model, "VHD image");
    EXPECT_EQ(g.MediaType, api::MEDIA_FIXED);
    EXPECT_EQ(g.DiskNumber, 5u);
    EXPECT_EQ(g.TotalSectors, 2048u);
    EXPECT_EQ(g.BytesPerSector, 512u);
    EXPECT_EQ(g.TracksPerCylinder, 16u);
    EXPECT_EQ(g.SectorsPerTrack, 63u);
    // 16 tracks of 63 sectors make 1008 sectors per cylinder, and 2048 / 1008 = 2.03 is cut to 2.
    EXPECT_EQ(g.Cylinders, 2u);

    // The disk id: the fixed GUID with each word XORed by low + high of the time.
    uint8_t id[16];
    EXPECT_EQ(dev->IoControl(api::RWIOCTL_GET_DISK_ID, nullptr, 0, id, 15, nullptr), api::ERR_INVALIDARG);
    ASSERT_EQ(dev->IoControl(api::RWIOCTL_GET_DISK_ID, nullptr, 0, id, 16, nullptr), api::OK);
    // Here w = 0x12345678 + 0x01D90000 = 0x140D5678, so the first word of the id is 0xA1FF2BEA ^
    // 0x140D5678 = 0xB5F27D92.
    const uint32_t w = 0x12345678u + 0x01D90000u;
    const uint32_t base[4] = {0xA1FF2BEAu, 0x460B5588u, 0x66505D84u, 0x01944710u};
    for (int i = 0; i < 4; ++i) {
        uint32_t v;
        std::memcpy(&v, id + 4 * i, 4);
        EXPECT_EQ(v, base[i] ^ w) << i;
    }
    uint8_t cached = 9;
    EXPECT_EQ(dev->IoControl(api::RWIOCTL_IS_CACHED, nullptr, 0, &cached, 1, nullptr), api::OK);
    EXPECT_EQ(cached, 0);
    // Only the own block format answers the image query.
    uint32_t q = 0;
    // Two refusals are kept apart: ERR_UNSUPPORTED for a known query on an image of another
    // format, and ERR_NOTSUPPORTED for a code the device does not handle.
    EXPECT_EQ(dev->IoControl(api::RWIOCTL_IMAGE_QUERY, &q, 4, nullptr, 0, nullptr), api::ERR_UNSUPPORTED);
    EXPECT_EQ(dev->IoControl(1234, nullptr, 0, nullptr, 0, nullptr), api::ERR_NOTSUPPORTED);

    EXPECT_EQ(dev->Close(), api::OK);
    // Close gives the disk back to the library at once, and a second Close does no harm. Transfers
    // then report ERR_NODEVICE, but the object itself lives until Release.
    EXPECT_EQ(fake.lib.openDisks, 0);
    EXPECT_EQ(dev->Close(), api::OK);
    EXPECT_EQ(dev->ReadBytes(&off, buf, 1, 0), api::ERR_NODEVICE);
    EXPECT_EQ(dev->WriteBytes(&off, buf, 1, 0), api::ERR_NODEVICE);
    dev->Release();
    EXPECT_EQ(job.Log().find("hunter2"), std::string::npos);
}

TEST(ImageRWBlock, OwnFormatQueryAndMediaType) {
    fakeimg::Installed fake;
    fake.Add("/img/b.zevd", diraduru::IM_VENDOR_ZEVD, 64).zevdMedia = 11;
    Job job;
    Manager m(job);
    api::IDeviceRWBlock* dev = nullptr;
    ASSERT_EQ(m.Open(job, "devtype=container;path=/img/b.zevd", 0, &dev), api::OK);
    uint32_t q = 0;
    EXPECT_EQ(dev->IoControl(api::RWIOCTL_IMAGE_QUERY, &q, 4, nullptr, 0, nullptr), api::OK);
    EXPECT_EQ(dev->IoControl(api::RWIOCTL_IMAGE_QUERY, &q, 3, nullptr, 0, nullptr), api::ERR_UNSUPPORTED);
    api::RWBlockGeometry g;
    ASSERT_EQ(dev->IoControl(api::RWIOCTL_GET_GEOMETRY, nullptr, 0, &g, sizeof(g), nullptr), api::OK);
    // The media type follows the value set on the image here, whereas the VHD image in the test
    // above reports MEDIA_FIXED.
    EXPECT_EQ(g.MediaType, 11u);
    EXPECT_STREQ(g.Model, "ZEVD image");
    dev->Release();
}

TEST(ImageRWBlock, DeviceSectorSize) {
    struct Case {
        const char* value;
        api::status_t want;
    };
    // Of the values tried, 512, 4096 and 16384 pass. 3 is not a power of two, and 0 and 32768 lie
    // below and above the accepted values.
    const Case cases[] = {{"4096", api::OK}, {"512", api::OK}, {"16384", api::OK},
                          {"3", api::ERR_INVALIDARG}, {"0", api::ERR_INVALIDARG}, {"32768", api::ERR_INVALIDARG}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        fakeimg::Installed fake;
        fake.Add("/img/a.vdi", diraduru::IM_VENDOR_VDI, 100);
        Job job;
        Manager m(job);
        api::IDeviceRWBlock* dev = nullptr;
        ASSERT_EQ(m.Open(job, std::string("devtype=container;path=/img/a.vdi;sectorsize=") + c.value, 0, &dev), c.want);
        if (c.want != api::OK) continue;
        EXPECT_EQ(dev->GetSectorSize(), std::stoul(c.value));
        // The key changes only the reported unit: the capacity stays 51200 bytes, even though
        // 51200 / 16384 = 3.125 is not a whole number of sectors.
        EXPECT_EQ(dev->GetSize(), 100u * 512);
        dev->Release();
    }
}

TEST(ImageRWBlock, OpenFlagsFromKeys) {
    struct Case {
        const char* text;
        uint32_t deviceFlags;
        uint32_t imageFlags;
    };
    // Device flag 0x2 (read-only) becomes image flag 0x1, format=flat adds 0x4 and level=1 adds
    // 0x100. The flags key is read as hexadecimal and merged in, so the last row gives 0x100 |
    // 0x10 | 0x1 = 0x111. The format word is case-sensitive: Flat adds nothing.
    const Case cases[] = {
        {"devtype=container;path=/img/a.vmdk", 0, 0},
        {"devtype=container;path=/img/a.vmdk", 0x2, 0x1},
        {"devtype=container;path=/img/a.vmdk;format=flat", 0, 0x4},
        {"devtype=container;path=/img/a.vmdk;format=Flat", 0, 0},
        {"devtype=container;path=/img/a.vmdk;flags=2000", 0, 0x2000},
        {"devtype=container;path=/img/a.vmdk;level=1;flags=10", 0x2, 0x111},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        fakeimg::Installed fake;
        fake.Add("/img/a.vmdk", diraduru::IM_VENDOR_VMDK, 10);
        Job job;
        Manager m(job);
        api::IDeviceRWBlock* dev = nullptr;
        ASSERT_EQ(m.Open(job, c.text, c.deviceFlags, &dev), api::OK);
        ASSERT_EQ(fake.lib.calls.size(), 1u);
        EXPECT_EQ(fake.lib.calls[0].flags, c.imageFlags);
        EXPECT_EQ(dev->IsReadOnly(), (c.deviceFlags & 0x2) != 0);
        dev->Release();
    }
}

TEST(ImageRWBlock, StreamOptimisedVmdkOpensReadOnly) {
    fakeimg::Installed fake;
    fake.Add("/img/s.vmdk", diraduru::IM_VENDOR_VMDK, 10).vmdkType = diraduru::IM_VMDK_STREAM_OPTIMIZED;
    Job job;
    Manager m(job);
    api::IDeviceRWBlock* dev = nullptr;
    // The device flags are 0, so the read-only state comes from the type of the image alone.
    // Writes are refused with a log line, while reads go on working.
    ASSERT_EQ(m.Open(job, "devtype=container;path=/img/s.vmdk", 0, &dev), api::OK);
    EXPECT_TRUE(dev->IsReadOnly());
    const uint64_t off = 0;
    EXPECT_EQ(dev->WriteBytes(&off, "x", 1, 0), api::ERR_WRITEPROTECTED);
    EXPECT_TRUE(job.HasLine("Write error: this RWBlock is read only."));
    char c;
    EXPECT_EQ(dev->ReadBytes(&off, &c, 1, 0), api::OK);
    dev->Release();
}

TEST(ImageRWBlock, ParentLevels) {
    struct Case {
        const char* level;
        api::status_t want;
        size_t disks;
        const char* message;
    };
    const Case cases[] = {
        {"", api::OK, 2, nullptr},           // all parents, opened by the library
        {";level=0", api::OK, 2, nullptr},
        {";level=1", api::OK, 1, nullptr},   // the image alone
        {";level=2", api::OK, 2, nullptr},
        {";level=3", api::ERR_INVALIDARG, 0,
         "Wrong 'level' parameter. The 'level' is 1, but virtual container has 1 parents."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.level);
        fakeimg::Installed fake;
        // The child names two candidates for its parent, but only the first is registered below;
        // the level=2 checks expect that path to be opened.
        fake.Add("/img/child.vhd", diraduru::IM_VENDOR_VHD, 50).parentPaths = {"/img/base.vhd", "/other/base.vhd"};
        fake.Add("/img/base.vhd", diraduru::IM_VENDOR_VHD, 50);
        Job job;
        Manager m(job);
        api::IDeviceRWBlock* dev = nullptr;
        ASSERT_EQ(m.Open(job, std::string("devtype=container;path=/img/child.vhd") + c.level, 0, &dev), c.want);
        if (c.message) {
            EXPECT_TRUE(job.HasLine(c.message)) << job.Log();
        }
        // A failed open has to give back what it opened on the way: no disk may stay open in the
        // library.
        if (c.want != api::OK) {
            EXPECT_EQ(fake.lib.openDisks, 0);
            continue;
        }
        auto* img = static_cast<rwmgm::ImageRWBlock*>(dev);
        EXPECT_EQ(img->GetChain()->GetCount(), c.disks);
        EXPECT_EQ(fake.lib.openDisks, static_cast<int>(c.disks));
        // With level=2 the device opens each level by a call of its own. Flag 0x100 keeps the
        // library from following the parents, as level=1 shows with its single disk. The parent
        // gets 0x1 as well and is thus read-only, while the child stays writable.
        if (std::string(c.level) == ";level=2") {
            ASSERT_EQ(fake.lib.calls.size(), 2u);
            EXPECT_EQ(fake.lib.calls[0].flags, 0x100u);
            EXPECT_EQ(fake.lib.calls[1].path, "/img/base.vhd");
            EXPECT_EQ(fake.lib.calls[1].flags, 0x101u);
        }
        // Each disk closes once, the child first.
        dev->Release();
        ASSERT_EQ(fake.lib.closed.size(), c.disks);
        EXPECT_EQ(fake.lib.closed[0], "/img/child.vhd");
    }
}

TEST(ImageRWBlock, PlainPathTexts) {
    fakeimg::Installed fake;
    fake.Add("/img/p.hdd", diraduru::IM_VENDOR_HDD, 8);
    Job job;
    api::IDeviceRWBlock* dev = nullptr;
    // The tests below call Create directly, because a bare path has no devtype key; the number 2
    // selects the image device instead.
    Manager m(job);
    // Opening: a text that is not a connection string is the path itself.
    ASSERT_EQ(m.mgr->Create(2, 0, "/img/p.hdd", job.reg, &dev), api::OK);
    EXPECT_EQ(dev->GetSize(), 8u * 512);
    dev->Release();
    // Creating with such a text fails with the parser's status.
    EXPECT_EQ(m.mgr->Create(2, 0x1, "/img/new.hdd", job.reg, &dev), api::ERR_INVALIDARG);
    // Keys without "path" are no use for creating.
    EXPECT_EQ(m.mgr->Create(2, 0x1, "format=vhd;size=8", job.reg, &dev), api::ERR_INVALIDARG);
    EXPECT_TRUE(job.HasLine("Cannot find the key 'path' in ConnectionString."));
    // The one recorded call is the opening above: both creation texts were turned down before the
    // library was asked.
    EXPECT_EQ(fake.lib.calls.size(), 1u);
}

TEST(ImageRWBlock, ServicesAndLibraryRequired) {
    fakeimg::Installed fake;
    fake.Add("/img/a.vhd", diraduru::IM_VENDOR_VHD, 8);
    {
        // The helper registers no cipher factory: no image device starts.
        Job job(false);
        Manager m(job);
        api::IDeviceRWBlock* dev = nullptr;
        EXPECT_EQ(m.Open(job, "devtype=container;path=/img/a.vhd", 0, &dev), api::ERR_INVALIDARG);
        EXPECT_TRUE(fake.lib.calls.empty());
    }
    {
        Job job;
        Manager m(job);
        api::IDeviceRWBlock* dev = nullptr;
        // Nothing in this test puts the library back, so this block has to come last. The cipher
        // factory is present here, which leaves the missing library as the only cause, for opening
        // and creating alike.
        rwmgm::SetImageLibrary(nullptr);
        EXPECT_EQ(m.Open(job, "devtype=container;path=/img/a.vhd", 0, &dev), api::ERR_UNSUPPORTED);
        EXPECT_EQ(m.Open(job, "devtype=container;path=/img/n.vhd;format=vhd;size=8", 0x1, &dev),
                  api::ERR_UNSUPPORTED);
    }
}

TEST(ImageRWBlock, CreationParameters) {
    struct Case {
        const char* keys;
        api::status_t want;
        const char* message;
        uint32_t vendor;
        uint64_t sectors;
    };
    // The size key counts sectors, while size_in_bytes is divided by the sector size: 1024 / 512 =
    // 2 and 8192 / 4096 = 2, but 1000 leaves a remainder. Giving both is an error even when they
    // agree, as 10 * 512 = 5120 does. Without a format, and for qcow, the vendor is 128. A sector
    // size of 4096 passes for vhdx and zevd but not for vhd.
    const Case cases[] = {
        {"size_in_bytes=1000", api::ERR_INVALIDARG, "Incorrect container size: 1000 bytes. Sector size: 512 bytes.", 0, 0},
        {"size_in_bytes=1024", api::OK, "Disk size: 1024 bytes.", 128, 2},
        {"size=10;size_in_bytes=5120", api::ERR_INVALIDARG, "Keys 'size' and 'size_in_bytes' can not be used together.", 0, 0},
        {"format=vhd", api::ERR_INVALIDARG, "Cannot find the key 'size' or 'size_in_bytes' in ConnectionString.", 0, 0},
        {"format=vhd;size=8;sector_size=4096", api::ERR_INVALIDARG, "Disk sector size: 4096", 0, 0},
        {"format=vhdx;size=8;sector_size=4096", api::OK, "Disk vendor: vhdx (0x00000200)", 512, 8},
        {"format=zevd;size_in_bytes=8192;sector_size=4096", api::OK, nullptr, 128, 2},
        {"format=qcow;size=9", api::OK, "Disk vendor: qcow (0x00000080)", 128, 9},
        {"size=9", api::OK, "Disk vendor: default (0x00000080)", 128, 9},
        {"format=flat;size=9", api::OK, nullptr, 2, 9},
        {"format=vmdk;sector_size=0;size=9", api::ERR_INVALIDARG, nullptr, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.keys);
        fakeimg::Installed fake;
        Job job;
        Manager m(job);
        api::IDeviceRWBlock* dev = nullptr;
        ASSERT_EQ(m.Open(job, std::string("devtype=container;path=/img/new;") + c.keys, 0x1, &dev), c.want);
        if (c.message) {
            EXPECT_TRUE(job.HasLine(c.message)) << job.Log();
        }
        if (c.want != api::OK) {
            // Bad keys have to be found before the library is called, so that no container is
            // started. The vendor and sectors columns play no part in such rows.
            EXPECT_TRUE(fake.lib.calls.empty());
            continue;
        }
        EXPECT_TRUE(job.HasLine("Creating base disk..."));
        ASSERT_EQ(fake.lib.calls.size(), 1u);
        EXPECT_TRUE(fake.lib.calls[0].create);
        EXPECT_TRUE(fake.lib.calls[0].hasParams);
        EXPECT_EQ(fake.lib.calls[0].vendor, c.vendor);
        EXPECT_EQ(fake.lib.calls[0].params.sizeInSectors, c.sectors);
        dev->Release();
    }
}

TEST(ImageRWBlock, PerFormatFields) {
    namespace cp = diraduru::cp;
    // Runs one key text through the parser with no device or image library involved. With false as
    // the last argument a text passes without a size, which the creation test above treats as an
    // error. The lambda releases the key list itself, so callers deal only with the vendor id and
    // the parameters.
    auto parse = [](const std::string& text, uint32_t* vendor, diraduru::ImCreateParams* p) {
        Job job;
        core::IArgList* keys = nullptr;
        EXPECT_EQ(core::CreateArgList(nullptr, &job.mm, text.c_str(), &keys), api::OK);
        const api::status_t st = rwmgm::ParseCreateParams(&job.mm, &job.cap.log, &job.sm, keys, vendor, p, false);
        keys->Release();
        return st;
    };
    uint32_t id = 0;
    // One record serves all the calls below, so each parse has to overwrite what the one before
    // left in it.
    diraduru::ImCreateParams p;

    ASSERT_EQ(parse("format=vmdk;vmdk:type=streamOptimized;vmdk:adapter=lsilogic;vmdk:hw=7", &id, &p), api::OK);
    EXPECT_EQ(id, 4u);
    EXPECT_EQ(U32(p, cp::VMDK_TYPE), 12u);
    EXPECT_EQ(U32(p, cp::VMDK_ADAPTER), 3u);
    EXPECT_EQ(U32(p, cp::VMDK_HW), 7u);
    EXPECT_EQ(U8(p, cp::VMDK_CONST24), 24);
    EXPECT_EQ(U8(p, cp::VMDK_VERSION_FLAGS), 1);
    EXPECT_EQ(U8(p, cp::VMDK_STREAM_FLAGS), 1);
    ASSERT_EQ(parse("format=vmdk;vmdk:type=nonsense;vmdk:tools=3", &id, &p), api::OK);
    EXPECT_EQ(U32(p, cp::VMDK_TYPE), 1u); // an unknown word keeps the default
    EXPECT_EQ(U32(p, cp::VMDK_ADAPTER), 1u);
    EXPECT_EQ(U8(p, cp::VMDK_VERSION_FLAGS), 2);
    EXPECT_EQ(U8(p, cp::VMDK_STREAM_FLAGS), 0);

    ASSERT_EQ(parse("format=vhd", &id, &p), api::OK);
    EXPECT_EQ(U32(p, cp::VHD_TYPE), 1u);
    EXPECT_EQ(U32(p, cp::VHD_APP), 0x77737620u);
    EXPECT_EQ(U32(p, cp::VHD_HOST), 0x5769326Bu);
    // The app and ver values are read as hexadecimal without a prefix, so a0001 becomes 0xA0001.
    // The 32 digits of unique_id are stored pair by pair in text order, which puts 0xAA at byte 10
    // and 0xFF at byte 15.
    ASSERT_EQ(parse("format=vhd;vhd:type=fixed;vhd:app=41424344;vhd:ver=a0001;vhd:os=mac;"
                    "vhd:unique_id=00112233445566778899aabbccddeeff",
                    &id, &p),
              api::OK);
    EXPECT_EQ(U32(p, cp::VHD_TYPE), 0u);
    EXPECT_EQ(U32(p, cp::VHD_APP), 0x41424344u);
    EXPECT_EQ(U32(p, cp::VHD_VERSION), 0xA0001u);
    EXPECT_EQ(U32(p, cp::VHD_HOST), 0x4D616320u);
    EXPECT_EQ(U8(p, cp::VHD_UNIQUE_ID), 0x00);
    EXPECT_EQ(U8(p, cp::VHD_UNIQUE_ID + 15), 0xFF);
    EXPECT_EQ(U8(p, cp::VHD_UNIQUE_ID + 10), 0xAA);

    ASSERT_EQ(parse("format=hdd;hdd:type=plain", &id, &p), api::OK);
    EXPECT_EQ(U32(p, cp::HDD_TYPE), 1u);
    ASSERT_EQ(parse("format=vdi;vdi:type=diff", &id, &p), api::OK);
    EXPECT_EQ(U32(p, cp::VDI_ONE), 1u);
    EXPECT_EQ(U32(p, cp::VDI_TYPE), 3u);

    // No format key is present, so the vendor falls back to 128. The block size is hexadecimal,
    // 10000 giving 0x10000 = 65536, and crypt=2 is stored as 0x10002.
    ASSERT_EQ(parse("zevd:blocksize=10000;zevd:crypt=2;zevd:compress=1;zevd:clevel=9;zevd:flags=5;"
                    "zevd:label=" + std::string(70, 'L'),
                    &id, &p),
              api::OK);
    EXPECT_EQ(id, 128u);
    EXPECT_EQ(U64(p, cp::ZEVD_MAXPART), 0xFFFFFFFFu);
    EXPECT_EQ(U32(p, cp::ZEVD_SECTOR_SIZE), 512u);
    EXPECT_EQ(U32(p, cp::ZEVD_BLOCK_SIZE), 0x10000u);
    EXPECT_EQ(U32(p, cp::ZEVD_CIPHER), 0x10002u);
    EXPECT_EQ(U32(p, cp::ZEVD_COMPRESS), 1u);
    EXPECT_EQ(U32(p, cp::ZEVD_CLEVEL), 9u);
    EXPECT_EQ(U32(p, cp::ZEVD_FLAGS), 5u);
    EXPECT_EQ(U8(p, cp::ZEVD_LABEL + 63), 'L');
    // The record still holds compress = 1 from the call before. This text names no compression, so
    // the 0 below shows that the field was reset and that the overlong label did not spill into
    // it.
    ASSERT_EQ(parse("zevd:label=" + std::string(70, 'L'), &id, &p), api::OK);
    EXPECT_EQ(U32(p, cp::ZEVD_COMPRESS), 0u); // at most 64 characters

    ASSERT_EQ(parse("format=vhdx;allocation_policy=all;sector_size=4096;"
                    "vhdx:page83=00112233-4455-6677-8899-AABBCCDDEEFF",
                    &id, &p),
              api::OK);
    EXPECT_EQ(U32(p, cp::VHDX_TYPE), 1u);
    EXPECT_EQ(U32(p, cp::VHDX_SECTOR_SIZE), 4096u);
    EXPECT_EQ(U32(p, cp::VHDX_SECTOR_SIZE2), 4096u);
    // Unlike vhd:unique_id, the first group of this GUID is stored as a 32-bit number, so its
    // bytes in memory follow the order of the host and not that of the text.
    EXPECT_EQ(U32(p, cp::VHDX_PAGE83), 0x00112233u);
    ASSERT_EQ(parse("format=vhdx", &id, &p), api::OK);
    EXPECT_EQ(U32(p, cp::VHDX_TYPE), 2u);
}

TEST(ImageRWBlock, DifferencingChildOfAParentContainer) {
    fakeimg::Installed fake;
    fake.Add("/img/base.vhd", diraduru::IM_VENDOR_VHD, 40);
    Job job;
    Manager m(job);
    api::IDeviceRWBlock* dev = nullptr;
    ASSERT_EQ(m.Open(job,
                     "devtype=container;format=vhd;path=/img/child.vhd;password=pw;"
                     "parent_container=/img/base.vhd",
                     0x1, &dev),
              api::OK);
    // Creating with parent_container takes two library calls: the parent is opened first, then the
    // child is created on top of it.
    ASSERT_EQ(fake.lib.calls.size(), 2u);
    // The parent opens read-only from the rebuilt string (its own path, same password).
    EXPECT_FALSE(fake.lib.calls[0].create);
    EXPECT_EQ(fake.lib.calls[0].path, "/img/base.vhd");
    EXPECT_EQ(fake.lib.calls[0].flags, 0x1u);
    EXPECT_EQ(fake.lib.calls[0].password, "pw");
    // Same format as the parent: no parameters.
    EXPECT_TRUE(fake.lib.calls[1].create);
    EXPECT_EQ(fake.lib.calls[1].parentPath, "/img/base.vhd");
    EXPECT_FALSE(fake.lib.calls[1].hasParams);
    EXPECT_EQ(fake.lib.calls[1].vendor, 8u);
    EXPECT_TRUE(job.HasLine("Creating differential disk ..."));
    EXPECT_EQ(dev->GetSize(), 40u * 512);
    EXPECT_EQ(static_cast<rwmgm::ImageRWBlock*>(dev)->GetChain()->GetCount(), 2u);
    dev->Release();
    EXPECT_EQ(fake.lib.closed, (std::vector<std::string>{"/img/child.vhd", "/img/base.vhd"}));

    // Another format gets parameters, size optional; a failure closes the parent again.
    fake.lib.calls.clear();
    ASSERT_EQ(m.Open(job, "devtype=container;format=vhdx;path=/img/c2.vhdx;parent_container=/img/base.vhd", 0x1, &dev),
              api::OK);
    EXPECT_TRUE(fake.lib.calls[1].hasParams);
    EXPECT_EQ(fake.lib.calls[1].vendor, 512u);
    dev->Release();
    EXPECT_EQ(m.Open(job, "devtype=container;path=/img/c3;parent_container=/img/base.vhd;sectorsize=3", 0x1, &dev),
              api::ERR_INVALIDARG);
    EXPECT_EQ(m.Open(job, "devtype=container;path=/img/c4;parent_container=/img/none.vhd", 0x1, &dev),
              api::ERR_NOFILEEXISTS);
    // Looks for the value with its equals sign, since so short a password could turn up by chance
    // inside another word.
    EXPECT_EQ(job.Log().find("=pw"), std::string::npos);
}

TEST(ImageRWBlock, ParentStringKeepsEveryOtherKey) {
    core::TMemMgr mm(nullptr, 0);
    core::IArgList* keys = nullptr;
    // Backslashes grow when escaped again: the text is measured, not guessed.
    const std::string text = "path=/c;format=vhd;parent_container=/p@sq;password=\\\\\\\\\\\\;flags=1";
    ASSERT_EQ(core::CreateArgList(nullptr, &mm, text.c_str(), &keys), api::OK);
    // With no output buffer the call only measures: it returns the length without the terminator,
    // here 41. The buffer therefore needs n + 1 bytes for the second call.
    const uint64_t n = rwmgm::BuildParentConnectionString(nullptr, keys, nullptr);
    std::string out(n + 1, '\xEE');
    EXPECT_EQ(rwmgm::BuildParentConnectionString(nullptr, keys, out.data()), n);
    // The child's own path and format are dropped, parent_container moves to the end as path, and
    // the other keys keep their order. Each of the six backslashes takes two characters as @b, 12
    // in all. Because of the 0xEE filling, the closing zero can only come from the call.
    EXPECT_EQ(out, std::string("password=@b@b@b@b@b@b;flags=1;path=/p@sq;") + '\0');
    keys->Release();
}

TEST(DiskChain, LinksAndUnlinks) {
    fakeimg::Installed fake;
    for (const char* p : {"/c/top", "/c/mid", "/c/low", "/c/extra"}) fake.Add(p, diraduru::IM_VENDOR_VHD, 4);
    Job job;
    rwtest::StubIo io;
    const diraduru::ImInterfaces services{&job.mm, nullptr, &io, nullptr, nullptr, nullptr};
    // Disks are opened without their parents, so the parent links checked below are the work of
    // the chain.
    auto open = [&](const char* path) {
        diraduru::ImageDisk* d = nullptr;
        EXPECT_EQ(fakeimg::Open(&services, 0, path, diraduru::IM_OPEN_NO_PARENTS, nullptr, 0, &d), api::OK);
        return d;
    };
    rwmgm::IDiskChain* chain = nullptr;
    ASSERT_EQ(rwmgm::CreateDiskChain(&job.cap.log, &job.mm, &chain), api::OK);
    // On an empty chain removing the base is an error, while detaching its parent has nothing to
    // do and succeeds.
    EXPECT_EQ(chain->RemoveBase(), api::ERR_INVALIDARG);
    EXPECT_EQ(chain->DetachBaseParent(), api::OK);
    diraduru::ImageDisk* mid = open("/c/mid");
    EXPECT_EQ(chain->AddTop(nullptr, &io), api::ERR_INVALIDARG);
    ASSERT_EQ(chain->AddTop(mid, &io), api::OK);
    EXPECT_EQ(chain->RemoveBase(), api::ERR_INVALIDARG); // one disk
    diraduru::ImageDisk* top = open("/c/top");
    ASSERT_EQ(chain->AddTop(top, &io), api::OK);
    EXPECT_EQ(top->GetParent(), mid);
    EXPECT_EQ(chain->GetCount(), 2u);

    // A new base records the link in the old base's own metadata first.
    diraduru::ImageDisk* low = open("/c/low");
    ASSERT_EQ(chain->AddBase(low, &io, 1), api::OK);
    EXPECT_EQ(fake.lib.images["/c/mid"].linkedParent, "/c/low");
    EXPECT_EQ(mid->GetParent(), low);
    EXPECT_EQ(low->GetParent(), nullptr);
    EXPECT_EQ(chain->GetCount(), 3u);

    // A refused link adds nothing.
    diraduru::ImageDisk* extra = open("/c/extra");
    fake.lib.setParentLinkAnswer = api::ERR_WRITEPROTECTED;
    // The refused disk still belongs to the caller, who closes it below. Detaching also has to
    // change the stored link through the library, so it fails with the same answer.
    EXPECT_EQ(chain->AddBase(extra, &io, 1), api::ERR_WRITEPROTECTED);
    EXPECT_EQ(chain->DetachBaseParent(), api::ERR_WRITEPROTECTED);
    fake.lib.setParentLinkAnswer = api::OK;
    EXPECT_EQ(chain->GetCount(), 3u);
    (void)extra->Close();

    EXPECT_EQ(chain->DetachBaseParent(), api::OK);
    EXPECT_EQ(chain->RemoveBase(), api::OK);
    // The count is exactly 1, so the refused AddTop and AddBase calls above did not release the
    // service they were given.
    EXPECT_EQ(io.releases, 1); // the base node's file service goes with it
    EXPECT_EQ(mid->GetParent(), nullptr);
    EXPECT_EQ(chain->GetCount(), 2u);

    // Closing unlinks each disk before closing it: every disk closes once.
    fake.lib.closed.clear();
    // The list was emptied just before, so it shows only what this Close does: it works from the
    // top down and no longer includes the removed base.
    EXPECT_EQ(chain->Close(), api::OK);
    EXPECT_EQ(fake.lib.closed, (std::vector<std::string>{"/c/top", "/c/mid"}));
    EXPECT_EQ(io.releases, 1);
}

} // namespace
