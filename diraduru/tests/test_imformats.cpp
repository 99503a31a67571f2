// Raw and HDD images, cross-checked with qemu-img (raw and parallels).
#include <gtest/gtest.h>
#include <cstring>
#include <filesystem>
#include "diraduru/im.h"
#include "diraduru/imdisk.h"
#include "diraduru/imstatus.h"
#include "im_support.h"

using namespace diraduru;
using namespace imtest;

namespace {

// The type goes into the first four bytes of format, and everything else is zero. For HDD images 0
// makes a dynamic image and 1 a plain one.
ImCreateParams Params(uint64_t sectors, uint32_t type = 0) {
    ImCreateParams p;
    std::memset(&p, 0, sizeof(p));
    p.sizeInSectors = sectors;
    std::memcpy(p.format, &type, 4);
    return p;
}

// Copies the bytes because the offset need not be aligned. The caller makes sure that four bytes
// exist at that place.
uint32_t U32(const std::string& s, size_t at) {
    uint32_t v;
    std::memcpy(&v, s.data() + at, 4);
    return v;
}

// GTEST_SKIP returns from the function it stands in, so this has to be used directly in the test
// body and before any work.
#define NEED_QEMU() \
    if (!HaveTool("qemu-img")) GTEST_SKIP() << "qemu-img (qemu-utils) is not installed"

} // namespace

TEST(ImRaw, SizesAndGeometry) {
    Job job;
    TempDir dir;
    // 20971520 bytes are exactly 20 MiB, the smallest raw image accepted, and one byte less is
    // refused. The 100 extra bytes of the last case do not fill a sector, so the count stays at
    // 40960.
    struct Case {
        uint64_t bytes;
        api::status_t want;
        uint64_t sectors;
    } cases[] = {{20971519, api::ERR_UNSUPPORTED, 0}, {20971520, api::OK, 40960}, {20971620, api::OK, 40960}};
    for (const Case& c : cases) {
        const std::string path = dir / ("r" + std::to_string(c.bytes));
        MakeFile(path, c.bytes, Pattern(4096));
        ImageDisk* d = nullptr;
        ASSERT_EQ(OpenVirtualDisk(job.services(), IM_VENDOR_ALL, path.c_str(), IM_OPEN_RAW, nullptr, 0, &d), c.want);
        if (c.want != api::OK) continue;
        EXPECT_EQ(d->GetTotalSectors(), c.sectors);
        uint64_t cyl = 0;
        uint32_t h = 0, s = 0;
        d->GetGeometry(&cyl, &h, &s);
        // One cylinder is 16 * 63 = 1008 sectors. 40960 / 1008 is 40.6, and the part cylinder is
        // dropped.
        EXPECT_EQ(cyl, 40u);
        EXPECT_EQ(h, 16u);
        EXPECT_EQ(s, 63u);
        std::string head(4096, '\0');
        uint64_t got = 0;
        ASSERT_EQ(d->Read(0, head.data(), head.size(), &got, 0), api::OK);
        EXPECT_EQ(head, Pattern(4096));
        ImDiskInfo info{};
        d->GetInfo(&info);
        EXPECT_EQ(info.vendorId, IM_VENDOR_RAW);
        EXPECT_EQ(info.extentCount, 1u);
        EXPECT_EQ(d->Close(), api::OK);
    }
    // A real image under 20 MiB is not raw.
    const std::string fixture = std::string(BC_FIXTURES_DIR) + "/apfs/hdimac-apfs.raw";
    // This check runs only where the fixture is present.
    if (std::filesystem::exists(fixture)) {
        ImageDisk* d = nullptr;
        EXPECT_EQ(OpenVirtualDisk(job.services(), IM_VENDOR_ALL, fixture.c_str(), IM_OPEN_RAW | IM_OPEN_READONLY,
                                  nullptr, 0, &d),
                  api::ERR_UNSUPPORTED);
    }
}

TEST(ImRaw, CreateAndFailedCreate) {
    Job job;
    TempDir dir;
    const std::string path = dir / "new.img";
    MakeFile(path, 4096, std::string(4096, 'x')); // an old file is truncated
    const ImCreateParams p = Params(2048);
    ImageDisk* d = nullptr;
    ASSERT_EQ(CreateVirtualDisk(job.services(), path.c_str(), nullptr, 0, IM_VENDOR_RAW, 0, &p, nullptr, &d), api::OK);
    // 2048 sectors of 512 bytes are 1 MiB, so the old 4096 bytes must be both gone and replaced by
    // zeros.
    EXPECT_EQ(HostSize(path), 1u << 20);
    EXPECT_TRUE(ReadHost(path) == std::string(1 << 20, '\0'));
    EXPECT_EQ(d->Close(), api::OK);
    // Setting a size no file system takes fails and leaves no file.
    const std::string bad = dir / "huge.img";
    // 2^54 sectors are 2^63 bytes, one more than a signed 64-bit file size can express.
    const ImCreateParams huge = Params(1ull << 54);
    EXPECT_NE(CreateVirtualDisk(job.services(), bad.c_str(), nullptr, 0, IM_VENDOR_RAW, 0, &huge, nullptr, &d), api::OK);
    EXPECT_FALSE(std::filesystem::exists(bad));
    const ImCreateParams zero = Params(0);
    EXPECT_EQ(CreateVirtualDisk(job.services(), bad.c_str(), nullptr, 0, IM_VENDOR_RAW, 0, &zero, nullptr, &d),
              api::ERR_INVALIDARG);
}

TEST(ImRaw, QemuImagesBothWays) {
    NEED_QEMU();
    Job job;
    TempDir dir;
    // qemu-img's raw image, filled by us, read back by cmp.
    const std::string q = dir / "q.img";
    // 24 MiB keeps the image above the 20 MiB limit for raw files.
    ASSERT_EQ(RunCommand("qemu-img create -f raw " + q + " 24M"), 0);
    ImageDisk* d = nullptr;
    ASSERT_EQ(OpenVirtualDisk(job.services(), IM_VENDOR_ALL, q.c_str(), IM_OPEN_RAW, nullptr, 0, &d), api::OK);
    EXPECT_EQ(d->GetTotalSectors(), 24u * 2048);
    const std::string data = Pattern(3 << 20, 4);
    uint64_t got = 0;
    ASSERT_EQ(d->Write(5 << 20, data.data(), data.size(), &got, 0), api::OK);
    // The disk is closed first because another process reads the file next.
    EXPECT_EQ(d->Close(), api::OK);
    const std::string model = dir / "model.bin";
    std::string m(24 << 20, '\0');
    m.replace(5 << 20, data.size(), data);
    WriteHost(model, m);
    EXPECT_EQ(RunCommand("cmp " + q + " " + model), 0);
    // Ours, compared by qemu-img.
    const std::string ours = dir / "ours.img";
    const ImCreateParams p = Params(24 * 2048);
    ASSERT_EQ(CreateVirtualDisk(job.services(), ours.c_str(), nullptr, 0, IM_VENDOR_RAW, 0, &p, nullptr, &d), api::OK);
    ASSERT_EQ(d->Write(5 << 20, data.data(), data.size(), &got, 0), api::OK);
    EXPECT_EQ(d->Close(), api::OK);
    EXPECT_EQ(RunCommand("qemu-img compare -f raw -F raw " + ours + " " + model), 0);
}

TEST(ImHdd, LayoutOfANewDynamicImage) {
    Job job;
    TempDir dir;
    const std::string path = dir / "d.hdd";
    // 1008 sectors are 16 blocks of 63 sectors, so the table has 16 entries.
    const ImCreateParams p = Params(1008);
    ImageDisk* d = nullptr;
    ASSERT_EQ(CreateVirtualDisk(job.services(), path.c_str(), nullptr, 0, IM_VENDOR_HDD, 0, &p, nullptr, &d), api::OK);
    std::string file = ReadHost(path);
    // The table starts at byte 64 and takes 16 * 4 bytes, so header and table end at 128 and are
    // padded to one sector. No data block exists yet.
    ASSERT_EQ(file.size(), 512u);
    EXPECT_EQ(file.substr(0, 16), "WithoutFreeSpace");
    EXPECT_EQ(U32(file, 16), 2u);
    EXPECT_EQ(U32(file, 20), 16u);
    // The cylinder count is 1008 / (16 * 63) + 1 = 2, so it is one higher than the whole cylinders
    // in the image. GetGeometry reports the same number further down.
    EXPECT_EQ(U32(file, 24), 2u);
    EXPECT_EQ(U32(file, 28), 63u);
    EXPECT_EQ(U32(file, 32), 32u);
    EXPECT_EQ(U32(file, 36), 1008u);
    EXPECT_EQ(file.substr(40), std::string(512 - 40, '\0'));
    EXPECT_EQ(d->GetTotalSectors(), 1008u);
    ImExtentInfo ei{};
    d->GetExtentInfo(0, &ei);
    EXPECT_EQ(ei.blockSectors, 63u);
    // Never-written blocks read as zeros with the full length done.
    std::string back(2048, 'x');
    uint64_t got = 0;
    // Sectors 70 to 73 are in block 1, whose table entry is still 0. The buffer starts as 'x', so
    // the zeros must come from the read.
    ASSERT_EQ(d->Read(512 * 70, back.data(), back.size(), &got, 0), api::OK);
    EXPECT_EQ(got, 2048u);
    EXPECT_EQ(back, std::string(2048, '\0'));
    // The first write to sector 100 allocates block 1 at file sector 1.
    const std::string data = Pattern(512, 3);
    // Sector 100 is sector 37 of block 1, as 100 = 63 + 37.
    ASSERT_EQ(d->Write(512 * 100, data.data(), 512, &got, 0), api::OK);
    file = ReadHost(path);
    // An entry holds the file sector where its block starts, and 0 means the block has no space.
    // Block 0 was not written and keeps its 0.
    EXPECT_EQ(U32(file, 64 + 4), 1u);
    EXPECT_EQ(U32(file, 64), 0u);
    // The file grows by the whole block, not just by the sector written, and the 37 sectors in
    // front of the data must be zeros.
    ASSERT_EQ(file.size(), 512u + 63 * 512);
    EXPECT_EQ(file.substr(512 + 37 * 512, 512), data);
    EXPECT_EQ(file.substr(512, 37 * 512), std::string(37 * 512, '\0'));
    // A write over blocks 3 to 5 (from inside 3 to inside 5) adds one run.
    const std::string span = Pattern(63 * 512 * 2, 5);
    // The write starts at sector 199 and covers 126 sectors: 53 in block 3, all 63 of block 4 and
    // 10 in block 5.
    ASSERT_EQ(d->Write(512 * (63 * 3 + 10), span.data(), span.size(), &got, 0), api::OK);
    file = ReadHost(path);
    // Block 1 occupies file sectors 1 to 63, so the new blocks start at 64, 127 and 190. Blocks
    // lie in the file in the order they were first written, not by their number.
    EXPECT_EQ(U32(file, 64 + 12), 64u);
    EXPECT_EQ(U32(file, 64 + 16), 127u);
    EXPECT_EQ(U32(file, 64 + 20), 190u);
    std::string all = ReadAll(d);
    EXPECT_EQ(all.substr(512 * 100, 512), data);
    EXPECT_TRUE(all.substr(512 * (63 * 3 + 10), span.size()) == span);
    uint64_t c = 0;
    uint32_t h = 0, s = 0;
    d->GetGeometry(&c, &h, &s);
    EXPECT_EQ(c, 2u);
    EXPECT_EQ(d->Close(), api::OK);
    // 1000 sectors: 16 entries, the last block partial, at create and at open.
    const std::string small = dir / "s.hdd";
    // 15 blocks hold 945 sectors, so the 16th is needed for the last 55.
    const ImCreateParams p1000 = Params(1000);
    ASSERT_EQ(CreateVirtualDisk(job.services(), small.c_str(), nullptr, 0, IM_VENDOR_HDD, 0, &p1000, nullptr, &d),
              api::OK);
    EXPECT_EQ(d->Close(), api::OK);
    ASSERT_EQ(OpenVirtualDisk(job.services(), IM_VENDOR_HDD, small.c_str(), 0, nullptr, 0, &d), api::OK);
    EXPECT_EQ(d->GetTotalSectors(), 1000u);
    ImDiskInfo info{};
    d->GetInfo(&info);
    EXPECT_EQ(info.vendorId, IM_VENDOR_HDD);
    EXPECT_EQ(U32(std::string(reinterpret_cast<char*>(info.format), 4), 0), 0u);
    // The extent counts whole blocks, 16 * 63 = 1008 sectors, while the disk reports the 1000 it
    // was created with.
    EXPECT_EQ(static_cast<ImDisk*>(d)->Extent(0)->GetSectorCount(nullptr), 16u * 63);
    EXPECT_EQ(d->Close(), api::OK);
}

TEST(ImHdd, PlainImagesAndModes) {
    Job job;
    TempDir dir;
    // The names differ only in case and the contents are the same, so the different results below
    // come from the name alone. This needs a file system that tells the two names apart.
    const std::string lower = dir / "disk.hdd", upper = dir / "disk.HDD";
    MakeFile(lower, 1 << 20, Pattern(1024));
    MakeFile(upper, 1 << 20, Pattern(1024));
    ImageDisk* d = nullptr;
    // The content has no header, so the file is taken as plain because of its lower-case .hdd
    // ending.
    ASSERT_EQ(OpenVirtualDisk(job.services(), IM_VENDOR_HDD, lower.c_str(), 0, nullptr, 0, &d), api::OK);
    EXPECT_EQ(d->GetTotalSectors(), 2048u);
    ImDiskInfo info{};
    d->GetInfo(&info);
    EXPECT_EQ(info.format[0], 1u); // plain
    EXPECT_EQ(info.heads, 16u);
    // 2048 / 1008 + 1 is 3, the same rule as for dynamic images.
    EXPECT_EQ(info.cylinders, 2048u / 1008 + 1);
    EXPECT_EQ(d->Close(), api::OK);
    EXPECT_EQ(OpenVirtualDisk(job.services(), IM_VENDOR_HDD, upper.c_str(), 0, nullptr, 0, &d), api::ERR_UNSUPPORTED);
    // Plain create: raw data, one zero sector written.
    const std::string plain = dir / "p.hdd";
    const ImCreateParams p = Params(100, 1);
    ASSERT_EQ(CreateVirtualDisk(job.services(), plain.c_str(), nullptr, 0, IM_VENDOR_HDD, 0, &p, nullptr, &d), api::OK);
    // The host file has its full size of 100 * 512 bytes at once, unlike a new dynamic image.
    EXPECT_EQ(HostSize(plain), 51200u);
    EXPECT_EQ(d->Close(), api::OK);

    // Mode 0x2 alone gives a block file space but leaves its entry 0.
    const std::string dyn = dir / "m.hdd";
    const ImCreateParams pd = Params(1008);
    ASSERT_EQ(CreateVirtualDisk(job.services(), dyn.c_str(), nullptr, 0, IM_VENDOR_HDD, 0, &pd, nullptr, &d), api::OK);
    // The extent is called directly because the disk's Write takes no write mode.
    ImExtent* e = static_cast<ImDisk*>(d)->Extent(0);
    uint64_t done = 0;
    ASSERT_EQ(e->WriteBytes(0, "abc", 3, IM_WRITE_DATA, &done, 0), api::OK);
    EXPECT_EQ(U32(ReadHost(dyn), 64), 0u);
    EXPECT_EQ(HostSize(dyn), 512u + 63 * 512);
    EXPECT_EQ(ReadHost(dyn).substr(512, 3), "abc");
    uint32_t k = 0;
    // Starts at 1 so that the 0 expected below has to come from the call.
    uint8_t a = 1;
    // Block 0 counts as not allocated because its entry is 0, although its data is already in the
    // file. From sector 5 of the block 63 - 5 = 58 sectors remain.
    ASSERT_EQ(e->GetAllocation(0, 5, &k, &a), api::OK);
    EXPECT_EQ(a, 0u);
    EXPECT_EQ(k, 58u);
    // Sectors within a block go from 0 to 62, so 63 is refused and not carried into the next
    // block.
    EXPECT_EQ(e->GetAllocation(0, 63, &k, &a), api::ERR_INVALIDARG);
    EXPECT_EQ(d->Close(), api::OK);
}

TEST(ImHdd, DamagedHeadersAndTables) {
    Job job;
    TempDir dir;
    const std::string good = dir / "g.hdd";
    // 300 entries need 64 + 1200 = 1264 bytes, which round up to three sectors, so the first data
    // block starts at file sector 3.
    const ImCreateParams p = Params(63 * 300); // a table of three sectors
    ImageDisk* d = nullptr;
    ASSERT_EQ(CreateVirtualDisk(job.services(), good.c_str(), nullptr, 0, IM_VENDOR_HDD, 0, &p, nullptr, &d), api::OK);
    const std::string data = Pattern(512, 9);
    uint64_t got = 0;
    // Gives block 0 a real entry, so that the cases which patch byte 64 replace one that the read
    // depends on.
    ASSERT_EQ(d->Write(0, data.data(), 512, &got, 0), api::OK);
    EXPECT_EQ(d->Close(), api::OK);
    const std::string image = ReadHost(good);
    // Works on a copy of the image, so each case has just one changed field: byte 28 is the
    // sectors per block, 36 the image size and 64 the first table entry.
    auto patched = [&](size_t at, uint32_t v) {
        std::string s = image;
        std::memcpy(s.data() + at, &v, 4);
        return s;
    };
    // Bad header fields must stop the open, and the read status of those cases is not used. Bad
    // table entries pass the open and are found when their block is read. The file has 3 + 63 = 66
    // sectors, so entry 5000 is past its end, and entry 1 points into the table's own sectors 0 to
    // 2.
    struct Case {
        const char* what;
        std::string content;
        api::status_t open, read;
    } cases[] = {
        {"spt 0", patched(28, 0), ERR_IMAGE_INVALID, api::OK},
        {"huge spt", patched(28, 0x7FFFFFFF), ERR_IMAGE_INVALID, api::OK},
        {"table past the file", patched(36, 0xFFFFFFF0), ERR_IMAGE_INVALID, api::OK},
        {"size 0", patched(36, 0), api::ERR_INVALIDARG, api::OK},
        {"entry past the file", patched(64, 5000), api::OK, ERR_IMAGE_INVALID},
        {"entry into the table", patched(64, 1), api::OK, ERR_IMAGE_INVALID},
        {"entry wrapping", patched(64, 0xFFFFFFFF), api::OK, ERR_IMAGE_INVALID},
        {"short file", image.substr(0, 100), api::ERR_UNSUPPORTED, api::OK},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = dir / "bad.hdd";
        WriteHost(path, c.content);
        ImageDisk* bad = nullptr;
        ASSERT_EQ(OpenVirtualDisk(job.services(), IM_VENDOR_HDD, path.c_str(), 0, nullptr, 0, &bad), c.open);
        if (c.open != api::OK) continue;
        std::string back(512, '\0');
        EXPECT_EQ(bad->Read(0, back.data(), 512, &got, 0), c.read);
        // A failed read must leave the disk in a state that closes normally.
        EXPECT_EQ(bad->Close(), api::OK);
    }
}

TEST(ImHdd, QemuWritesReadByUs) {
    NEED_QEMU();
    Job job;
    TempDir dir;
    // qemu-img makes only the extended variant of the format; it writes into
    // ours with its own allocator when converting into an existing image.
    const uint64_t sectors = 12288;
    const std::string raw = dir / "src.raw", hdd = dir / "q.hdd";
    std::string model(sectors * 512, '\0');
    // The image is 6 MiB, and the last of the four 8 KiB pieces ends exactly at its end. The rest
    // stays zero, so blocks without space are read as well.
    for (uint64_t at : {uint64_t(0), uint64_t(1) << 20, (uint64_t(3) << 20) + 4096, (uint64_t(6) << 20) - 8192})
        model.replace(at, 8192, Pattern(8192, static_cast<unsigned>(at + 1)));
    WriteHost(raw, model);
    const ImCreateParams p = Params(sectors);
    ImageDisk* d = nullptr;
    ASSERT_EQ(CreateVirtualDisk(job.services(), hdd.c_str(), nullptr, 0, IM_VENDOR_HDD, 0, &p, nullptr, &d), api::OK);
    // Our handle must be closed before qemu-img changes the file.
    EXPECT_EQ(d->Close(), api::OK);
    std::string out;
    // With -n qemu-img writes into the existing target and does not create one. Error output is
    // captured too, so that a failure shows it.
    ASSERT_EQ(RunCommand("qemu-img convert -n -f raw -O parallels " + raw + " " + hdd + " 2>&1", &out), 0) << out;
    // With all vendors allowed the format has to be detected from the file, and the vendor is
    // checked next.
    ASSERT_EQ(OpenVirtualDisk(job.services(), IM_VENDOR_ALL, hdd.c_str(), IM_OPEN_READONLY, nullptr, 0, &d), api::OK);
    EXPECT_EQ(d->GetVendorId(), IM_VENDOR_HDD);
    EXPECT_EQ(d->GetTotalSectors(), sectors);
    // Comparing inside EXPECT_TRUE keeps a failure from printing megabytes of data.
    EXPECT_TRUE(ReadAll(d) == model);
    EXPECT_EQ(d->Close(), api::OK);
    // The extended variant is not ours.
    const std::string ext = dir / "ext.img";
    // The .img ending keeps the rule for plain images, which goes by the .hdd ending, out of this
    // check.
    ASSERT_EQ(RunCommand("qemu-img create -f parallels " + ext + " 4M"), 0);
    EXPECT_EQ(OpenVirtualDisk(job.services(), IM_VENDOR_HDD, ext.c_str(), 0, nullptr, 0, &d), api::ERR_UNSUPPORTED);
}

TEST(ImHdd, OurImagesCheckedByQemu) {
    NEED_QEMU();
    Job job;
    TempDir dir;
    // Sizes whose table fits a sector and sizes where it grows past one.
    for (uint64_t sectors : {1008ull, 63ull * 100, 63ull * 2000 + 5, 1008ull * 7}) {
        // The sizes need 16, 100, 2001 and 112 entries. With the 64 bytes in front that is 128,
        // 464, 8068 and 512 bytes, so the third table takes 16 sectors and the last one fills a
        // single sector exactly.
        SCOPED_TRACE(sectors);
        const std::string path = dir / "o.hdd", model = dir / "o.raw";
        const ImCreateParams p = Params(sectors);
        ImageDisk* d = nullptr;
        ASSERT_EQ(CreateVirtualDisk(job.services(), path.c_str(), nullptr, 0, IM_VENDOR_HDD, 0, &p, nullptr, &d),
                  api::OK);
        std::string m(sectors * 512, '\0');
        // The second and third writes do not start on a sector border, so the bytes around them
        // must be kept. The last one ends 1000 bytes before the end of the image.
        for (uint64_t at : {uint64_t(0), sectors * 512 / 3 + 700, sectors * 512 - 5000}) {
            const std::string data = Pattern(4000, static_cast<unsigned>(at + 3));
            uint64_t got = 0;
            ASSERT_EQ(d->Write(at, data.data(), data.size(), &got, 0), api::OK);
            m.replace(at, data.size(), data);
        }
        // Our own reading is compared first, so a later difference in qemu-img points to the
        // file's layout.
        EXPECT_TRUE(ReadAll(d) == m);
        EXPECT_EQ(d->Close(), api::OK);
        WriteHost(model, m);
        std::string out;
        // The check looks at the structure of the image, and the compare that follows looks at its
        // contents.
        EXPECT_EQ(RunCommand("qemu-img check -f parallels " + path + " 2>&1", &out), 0) << out;
        EXPECT_EQ(RunCommand("qemu-img compare -f parallels -F raw " + path + " " + model + " 2>&1", &out), 0) << out;
    }
}
