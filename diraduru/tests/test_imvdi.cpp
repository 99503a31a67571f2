// VDI images: layout of new images, reads of VirtualBox- and qemu-made
// images, writes with a parent, odd headers; cross-checked with qemu-img.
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

// The format bytes carry the version first and the image type four bytes later; everything else is
// zeroed so that no stray value reaches the creator.
ImCreateParams VdiParams(uint64_t sectors, uint32_t version, uint32_t type) {
    ImCreateParams p;
    std::memset(&p, 0, sizeof(p));
    p.sizeInSectors = sectors;
    std::memcpy(p.format, &version, 4);
    std::memcpy(p.format + 4, &type, 4);
    return p;
}

// Copies the bytes because the offset need not be aligned. The value is taken in host byte order,
// so these checks expect a little-endian host, as VDI fields are little-endian.
uint32_t U32(const std::string& s, size_t at) {
    uint32_t v;
    std::memcpy(&v, s.data() + at, 4);
    return v;
}
uint64_t U64(const std::string& s, size_t at) {
    uint64_t v;
    std::memcpy(&v, s.data() + at, 8);
    return v;
}
void Set32(std::string& s, size_t at, uint32_t v) { std::memcpy(s.data() + at, &v, 4); }

// A macro, not a function, because GTEST_SKIP returns from the function it stands in and has to
// leave the test body itself.
#define NEED_QEMU() \
    if (!HaveTool("qemu-img")) GTEST_SKIP() << "qemu-img (qemu-utils) is not installed"

} // namespace

TEST(ImVdi, TenGibLayoutNormalAndFixed) {
    Job job;
    TempDir dir;
    // 20971520 sectors of 512 bytes are 10 GiB, or 10240 blocks of 1 MiB.
    const uint64_t sectors = 20971520;
    for (uint32_t type : {0u, 1u}) {
        const std::string path = dir / ("t" + std::to_string(type) + ".vdi");
        const ImCreateParams p = VdiParams(sectors, 1, type);
        ImageDisk* d = nullptr;
        ASSERT_EQ(CreateVirtualDisk(job.services(), path.c_str(), nullptr, 0, IM_VENDOR_VDI, 0, &p, nullptr, &d),
                  api::OK);
        EXPECT_EQ(d->GetTotalSectors(), sectors);
        EXPECT_EQ(d->Close(), api::OK);
        // Header area 512 plus 10240 map entries of 4 bytes is 41472. The fixed image adds all
        // 10240 blocks: 41472 + 10737418240 = 10737459712.
        EXPECT_EQ(HostSize(path), type == 0 ? 41472ull : 10737459712ull);
        // Only the header and block map are read, since the fixed image is over 10 GiB long.
        std::string head(41472, '\0');
        {
            FILE* f = std::fopen(path.c_str(), "rb");
            ASSERT_TRUE(f);
            ASSERT_EQ(std::fread(head.data(), 1, head.size(), f), head.size());
            std::fclose(f);
        }
        EXPECT_EQ(head.substr(0, 34), "<<< Sun VirtualBox Disk Image >>>\n");
        EXPECT_EQ(U32(head, 64), 0xBEDA107Fu);
        EXPECT_EQ(U32(head, 68), 0x00010001u);
        EXPECT_EQ(U32(head, 72), 400u);
        // The type in the header counts from 1, so 0 in the parameters is stored as 1 and 1 as 2.
        EXPECT_EQ(U32(head, 76), type + 1);
        EXPECT_EQ(U32(head, 340), 512u);
        EXPECT_EQ(U32(head, 344), 41472u);
        EXPECT_EQ(U64(head, 368), sectors * 512);
        EXPECT_EQ(U32(head, 376), 1u << 20);
        EXPECT_EQ(U32(head, 384), 10240u);
        EXPECT_EQ(U32(head, 388), type == 0 ? 0u : 10240u);
        EXPECT_EQ(head.substr(392, 16), head.substr(408, 16));
        // A dynamic image starts with every entry unallocated (0xFFFFFFFF). A fixed one maps each
        // block to the same index, so the last entry, at 512 + 4 * 10239, is 10239.
        EXPECT_EQ(U32(head, 512), type == 0 ? 0xFFFFFFFFu : 0u);
        EXPECT_EQ(U32(head, 512 + 4 * 10239), type == 0 ? 0xFFFFFFFFu : 10239u);
        d = OpenImage(job, path, IM_OPEN_READONLY);
        ASSERT_TRUE(d);
        uint64_t c = 0;
        uint32_t h = 0, s = 0;
        d->GetGeometry(&c, &h, &s);
        // One cylinder is 16 * 63 = 1008 sectors, and the remainder is dropped.
        EXPECT_EQ(c, sectors / 1008);
        EXPECT_EQ(h, 16u);
        EXPECT_EQ(s, 63u);
        EXPECT_EQ(d->Close(), api::OK);
    }
}

TEST(ImVdi, VirtualBoxFixtureIsEmpty) {
    const std::string path = std::string(BC_FIXTURES_DIR) + "/vdi/pyvbox-TestHD.vdi";
    if (!std::filesystem::exists(path)) GTEST_SKIP() << "fixture vdi/pyvbox-TestHD.vdi is missing";
    Job job;
    ImageDisk* d = OpenImage(job, path, IM_OPEN_READONLY);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->GetTotalSectors() * 512, 8ull << 30);
    EXPECT_EQ(d->GetVendorId(), IM_VENDOR_VDI);
    uint64_t run = 0;
    // Preset to 1 so that the 0 below must come from the call.
    uint32_t allocated = 1;
    // An image with nothing allocated has to be reported as one run over the whole disk, not block
    // by block.
    ASSERT_EQ(d->GetAllocation(0, d->GetTotalSectors(), 0, &run, &allocated), api::OK);
    EXPECT_EQ(run, d->GetTotalSectors());
    EXPECT_EQ(allocated, 0u);
    std::string buf(1 << 20, 'x');
    uint64_t got = 0;
    // Starts 512 bytes below 4 GiB and runs 1 MiB, so it crosses both a block boundary and the
    // point where a 32-bit byte offset would wrap.
    ASSERT_EQ(d->Read((4ull << 30) - 512, buf.data(), buf.size(), &got, 0), api::OK);
    EXPECT_EQ(buf, std::string(buf.size(), '\0'));
    d->DumpInfo();
    EXPECT_FALSE(job.LinesWith("VDI Header").empty());
    EXPECT_FALSE(job.LinesWith("uuidParentModify:").empty());
    EXPECT_EQ(d->Close(), api::OK);
}

TEST(ImVdi, QemuImagesReadEqualAndOursPassQemuCheck) {
    NEED_QEMU();
    Job job;
    TempDir dir;
    const std::string raw = dir / "src.raw";
    // Of the five 1 MiB blocks, 0, 1 and 3 hold data (block 1 only in its first half) and 2 and 4
    // are zero, so allocated and empty blocks both get tested.
    std::string model(5 << 20, '\0');
    model.replace(0, 3 << 19, Pattern(3 << 19, 7));
    model.replace(3 << 20, 300000, Pattern(300000, 8));
    WriteHost(raw, model);
    // The option text ends in a space because it is pasted straight before the source name.
    for (const char* opt : {"", "-o static=on "}) {
        const std::string q = dir / "q.vdi";
        ASSERT_EQ(RunCommand(std::string("qemu-img convert -f raw -O vdi ") + opt + raw + " " + q), 0);
        ImageDisk* d = OpenImage(job, q, IM_OPEN_READONLY);
        ASSERT_TRUE(d);
        EXPECT_TRUE(ReadAll(d) == model) << opt;
        EXPECT_EQ(d->Close(), api::OK);
    }
    // Ours: written by us, and by qemu through ours, checked and compared by qemu.
    for (uint32_t type : {0u, 1u}) {
        const std::string ours = dir / ("ours" + std::to_string(type) + ".vdi");
        const ImCreateParams p = VdiParams(model.size() / 512, 1, type);
        ImageDisk* d = nullptr;
        ASSERT_EQ(CreateVirtualDisk(job.services(), ours.c_str(), nullptr, 0, IM_VENDOR_VDI, 0, &p, nullptr, &d),
                  api::OK);
        uint64_t got = 0;
        // Block 3 is written first, so in the dynamic image file order differs from disk order.
        // The next write starts at byte 1000, off any sector boundary, and the last one fills the
        // bytes before it.
        ASSERT_EQ(d->Write(3 << 20, model.data() + (3 << 20), 300000, &got, 0), api::OK);
        ASSERT_EQ(d->Write(1000, model.data() + 1000, (3 << 19) - 1000, &got, 0), api::OK);
        ASSERT_EQ(d->Write(0, model.data(), 1000, &got, 0), api::OK);
        EXPECT_EQ(d->Close(), api::OK);
        EXPECT_EQ(RunCommand("qemu-img check -f vdi " + ours), 0);
        EXPECT_EQ(RunCommand("qemu-img compare -f vdi -F raw " + ours + " " + raw), 0);
        const std::string into = dir / ("into" + std::to_string(type) + ".vdi");
        ASSERT_EQ(CreateVirtualDisk(job.services(), into.c_str(), nullptr, 0, IM_VENDOR_VDI, 0, &p, nullptr, &d),
                  api::OK);
        EXPECT_EQ(d->Close(), api::OK);
        // The -n option keeps qemu-img from creating the target, so it writes into the empty image
        // made here and depends on that header and map.
        EXPECT_EQ(RunCommand("qemu-img convert -n -f raw -O vdi " + raw + " " + into), 0);
        EXPECT_EQ(RunCommand("qemu-img check -f vdi " + into), 0);
        d = OpenImage(job, into, IM_OPEN_READONLY);
        ASSERT_TRUE(d);
        EXPECT_TRUE(ReadAll(d) == model);
        EXPECT_EQ(d->Close(), api::OK);
    }
}

TEST(ImVdi, WriteIntoNewBlockCopiesTheParentBlock) {
    Job job;
    TempDir dir;
    const std::string base = dir / "base.vdi", child = dir / "child.vdi";
    const ImCreateParams p = VdiParams(4 * 2048, 1, 0);
    ImageDisk* parent = nullptr;
    ASSERT_EQ(CreateVirtualDisk(job.services(), base.c_str(), nullptr, 0, IM_VENDOR_VDI, 0, &p, nullptr, &parent),
              api::OK);
    const std::string pdata = Pattern(4 << 20, 3);
    uint64_t got = 0;
    ASSERT_EQ(parent->Write(0, pdata.data(), pdata.size(), &got, 0), api::OK);
    ImageDisk* d = nullptr;
    // No parameters are passed, only the parent, so the child's size has to come from there.
    ASSERT_EQ(CreateVirtualDisk(job.services(), child.c_str(), nullptr, 0, IM_VENDOR_VDI, 0, nullptr, parent, &d),
              api::OK);
    const std::string data = Pattern(4096, 9);
    // Touches 4096 bytes of block 1, starting 512 bytes in. The rest of that new block must be
    // filled from the parent, because once it is allocated reads no longer go to the parent for
    // it.
    ASSERT_EQ(d->Write((1 << 20) + 512, data.data(), data.size(), &got, 0), api::OK);
    std::string model = pdata;
    model.replace((1 << 20) + 512, data.size(), data);
    EXPECT_TRUE(ReadAll(d) == model);
    EXPECT_EQ(d->Close(), api::OK); // closes the parent too
    const std::string file = ReadHost(child);
    EXPECT_EQ(U32(file, 76), 4u);   // differencing
    EXPECT_EQ(U32(file, 388), 1u);  // one block allocated
    // Map entries count blocks in file order: disk block 1 was allocated first and so gets 0,
    // while block 0 stays unallocated.
    EXPECT_EQ(U32(file, 512 + 4), 0u);
    EXPECT_EQ(U32(file, 512), 0xFFFFFFFFu);
    const uint32_t offData = U32(file, 344);
    ASSERT_EQ(file.size(), offData + (1u << 20));
    // The stored block must hold the merged content, parent data around the new bytes, not just
    // the bytes written.
    EXPECT_TRUE(file.substr(offData, 1 << 20) == model.substr(1 << 20, 1 << 20));
    // Reopened with the parent given by hand: the chain reads the same.
    ImageDisk* p2 = OpenImage(job, base, IM_OPEN_READONLY);
    ImageDisk* c2 = OpenImage(job, child, IM_OPEN_READONLY);
    ASSERT_TRUE(p2 && c2);
    c2->SetParent(p2);
    EXPECT_TRUE(ReadAll(c2) == model);
    // Closing the child also closes the parent handed to it, so p2 must not be closed separately.
    EXPECT_EQ(c2->Close(), api::OK);
}

TEST(ImVdi, OddHeaders) {
    Job job;
    TempDir dir;
    const std::string path = dir / "h.vdi";
    const ImCreateParams p = VdiParams(8 * 2048, 1, 0);
    ImageDisk* d = nullptr;
    ASSERT_EQ(CreateVirtualDisk(job.services(), path.c_str(), nullptr, 0, IM_VENDOR_VDI, 0, &p, nullptr, &d), api::OK);
    const std::string data = Pattern(2 << 20, 5);
    uint64_t got = 0;
    ASSERT_EQ(d->Write(0, data.data(), data.size(), &got, 0), api::OK);
    EXPECT_EQ(d->Close(), api::OK);
    const std::string good = ReadHost(path);
    // Each case changes one 32-bit field in a fresh copy of a valid image, so the status can be
    // put down to that field. The image has 8 blocks of 1 MiB; a count of 2, for example, cannot
    // cover it.
    struct Case {
        const char* what;
        size_t at;
        uint32_t value;
        api::status_t want;
    } cases[] = {
        {"version 2.0", 68, 0x00020000, api::ERR_NOTSUPPORTED},
        {"no signature", 64, 0, api::ERR_UNSUPPORTED},
        {"block size 0", 376, 0, ERR_IMAGE_INVALID},
        {"block not a sector multiple", 376, (1 << 20) + 100, ERR_IMAGE_INVALID},
        {"blocks below the disk", 384, 2, ERR_IMAGE_INVALID},
        {"huge block count", 384, 0x7FFFFFFF, ERR_IMAGE_INVALID},
        {"map into the header", 340, 100, ERR_IMAGE_INVALID},
        {"differencing without linkage", 76, 4, ERR_IMAGE_INVALID},
    };
    for (const Case& c : cases) {
        std::string bad = good;
        Set32(bad, c.at, c.value);
        WriteHost(path, bad);
        ImageDisk* x = nullptr;
        EXPECT_EQ(OpenVirtualDisk(job.services(), IM_VENDOR_VDI, path.c_str(), IM_OPEN_READONLY, nullptr, 0, &x),
                  c.want)
            << c.what;
        // If a damaged image is opened after all, it is still closed, so the next case can rewrite
        // the file.
        if (x) {
            EXPECT_EQ(x->Close(), api::OK);
        }
    }
    // cbSector 0 falls back to the LCHS sector size.
    std::string odd = good;
    // Clears the sector size at 360 and puts 4096 into the one at 468. The 8 MiB disk then counts
    // 8 * 2048 / 8 = 2048 sectors.
    Set32(odd, 360, 0);
    Set32(odd, 468, 4096);
    WriteHost(path, odd);
    d = OpenImage(job, path, IM_OPEN_READONLY);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->GetSectorSize(), 4096u);
    EXPECT_EQ(d->GetTotalSectors(), 8u * 2048 / 8);
    EXPECT_EQ(d->Close(), api::OK);
    // A zero-block entry reads as zeros; an entry past the file is refused on use.
    std::string marks = good;
    // Block 0 really has data in the file, so zeros on reading show that the marker wins. Entry 7
    // points beyond the two blocks stored; the image still opens, and only a read of block 1
    // fails.
    Set32(marks, 512, 0xFFFFFFFE);
    Set32(marks, 512 + 4, 7);
    WriteHost(path, marks);
    d = OpenImage(job, path, IM_OPEN_READONLY);
    ASSERT_TRUE(d);
    std::string buf(4096, 'x');
    ASSERT_EQ(d->Read(0, buf.data(), buf.size(), &got, 0), api::OK);
    EXPECT_EQ(buf, std::string(4096, '\0'));
    EXPECT_EQ(d->Read(1 << 20, buf.data(), buf.size(), &got, 0), ERR_IMAGE_INVALID);
    EXPECT_EQ(d->Close(), api::OK);
}

TEST(ImVdi, VersionZeroImages) {
    Job job;
    TempDir dir;
    const std::string path = dir / "old.vdi";
    // Five sectors beyond 3 MiB make the last block a partial one, and the exact count has to
    // survive the reopen.
    const ImCreateParams p = VdiParams(3 * 2048 + 5, 0, 0);
    ImageDisk* d = nullptr;
    ASSERT_EQ(CreateVirtualDisk(job.services(), path.c_str(), nullptr, 0, IM_VENDOR_VDI, 0, &p, nullptr, &d), api::OK);
    const std::string data = Pattern(100000, 2);
    uint64_t got = 0;
    // Writes into block 2 only, so one block is allocated and the file ends at 1024 + 1 MiB; block
    // 0 stays empty for the read-ahead check.
    ASSERT_EQ(d->Write(2 << 20, data.data(), data.size(), &got, 0), api::OK);
    EXPECT_EQ(d->Close(), api::OK);
    std::string file = ReadHost(path);
    EXPECT_EQ(U32(file, 68), 0u);
    EXPECT_EQ(U32(file, 368), 0u); // version 0.x headers are not rewritten
    EXPECT_EQ(file.size(), 1024u + (1 << 20));
    d = OpenImage(job, path, IM_OPEN_READONLY);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->GetTotalSectors(), 3u * 2048 + 5);
    std::string back(data.size(), '\0');
    ASSERT_EQ(d->Read(2 << 20, back.data(), back.size(), &got, 0), api::OK);
    EXPECT_TRUE(back == data);
    // Read ahead over an unallocated block leaves the buffer as it was.
    std::string untouched(4096, 'x');
    // The same range would normally be filled with zeros; with the prefetch flag the call succeeds
    // without touching the caller's buffer.
    ASSERT_EQ(d->Read(0, untouched.data(), untouched.size(), &got, IM_READ_PREFETCH), api::OK);
    EXPECT_EQ(untouched, std::string(4096, 'x'));
    ImDiskInfo info{};
    d->GetInfo(&info);
    // The first four format bytes hold the version, as in VdiParams, so 0 confirms that the old
    // version is reported back.
    EXPECT_EQ(U32(std::string(reinterpret_cast<char*>(info.format), 8), 0), 0u);
    EXPECT_EQ(d->Close(), api::OK);
}
