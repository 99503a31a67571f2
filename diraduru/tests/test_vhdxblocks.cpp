// VHDX sector bitmaps and payload blocks on synthetic files: windows, block
// allocation on first change, reads by block state, partial sectors from a
// parent, and a random model of a differencing disk.
#include <gtest/gtest.h>
#include <cstring>
#include <random>
#include "api/byteorder.h"
#include "diraduru/im.h"
#include "diraduru/imstatus.h"
#include "im_support.h"
#include "vhdx/vhdxblocks.h"
#include "vhdx_support.h"

using namespace diraduru;
using namespace diraduru::VHDX;
using namespace vhdxtest;

namespace {

constexpr uint64_t M = 1ull << 20;

// A file with its BAT at 1 MiB and 2 MiB of room before payload space.
struct Disk {
    Disk(imtest::Job& job, uint64_t virtualSize, uint32_t blockSize, bool parent, uint32_t sector = 512)
        : file(3 * M), alloc(&job.mm, job.log()), bat(&job.mm, job.log()), bitmap(&job.mm, job.log()),
          blocks(&job.mm, job.log()) {
        EXPECT_EQ(alloc.Init(&file, nullptr), api::OK);
        EXPECT_EQ(bat.InitForDisk(&file, M, M, virtualSize, blockSize, sector, parent), api::OK);
        if (parent) {
            EXPECT_EQ(bitmap.Init(&bat, &file, &alloc, virtualSize / sector), api::OK);
        }
        EXPECT_EQ(blocks.Init(&file, &alloc, &bat, parent ? &bitmap : nullptr, blockSize / sector, sector,
                              virtualSize / sector, parent, 0),
                  api::OK);
    }
    uint64_t Entry(uint64_t block) {
        uint64_t e = 0;
        EXPECT_EQ(bat.GetPayloadEntry(block, &e), api::OK);
        return e;
    }
    uint64_t BitmapEntry(uint64_t block) {
        uint64_t e = 0;
        EXPECT_EQ(bat.GetBitmapEntry(block, &e), api::OK);
        return e;
    }
    TestFile file;
    FileAllocator alloc;
    VhdxBat bat;
    ConcatenatedSectorBitmap bitmap;
    ConcatenatedDataBlock blocks;
};

} // namespace

TEST(VhdxBitmap, WindowPlacementAndWriteBack) {
    imtest::Job job;
    TestFile f(2 * M);
    {
        BitmapProxy p(&job.mm, job.log());
        EXPECT_EQ(p.Attach(&f, M, 4095, 4096), api::ERR_INVALIDARG);
        ASSERT_EQ(p.Attach(&f, M, 4096, 4096), api::OK);
        bool v = true;
        ASSERT_EQ(p.GetBit(4096 * 8 - 1, &v), api::OK);
        EXPECT_EQ(p.WindowFirst(), 0u); // the only window, whatever byte is asked
        EXPECT_EQ(p.GetBit(4096 * 8, &v), api::ERR_INVALIDARG);
    }
    BitmapProxy p(&job.mm, job.log());
    ASSERT_EQ(p.Attach(&f, M, M, 4096), api::OK);
    ASSERT_EQ(p.SetRange(3, 1, true), api::OK); // least significant bit first
    bool v = false;
    ASSERT_EQ(p.GetBit(0xFFFFF * 8, &v), api::OK);
    EXPECT_EQ(p.WindowFirst(), 0xFF000u); // never past the end
    // The dirty window went to the file before the next one was read.
    ASSERT_EQ(f.writes.size(), 1u);
    EXPECT_EQ(f.writes[0], std::make_pair(M, uint64_t(4096)));
    EXPECT_EQ(uint8_t(f.data[M]), 0x08);
    // Runs across windows.
    ASSERT_EQ(p.SetRange(4096 * 8 - 5, 10, true), api::OK);
    uint64_t run = 0;
    ASSERT_EQ(p.CountRun(4096 * 8 - 5, 100, false, &run), api::OK);
    EXPECT_EQ(run, 10u);
    ASSERT_EQ(p.CountRun(4, 100, true, &run), api::OK);
    EXPECT_EQ(run, 100u);
    EXPECT_EQ(p.CountRun(M * 8 - 1, 2, true, &run), api::ERR_INVALIDARG);
    EXPECT_EQ(p.SetRange(0, 0, true), api::ERR_INVALIDARG);
    ASSERT_EQ(p.Flush(), api::OK);
    EXPECT_EQ(uint8_t(f.data[M + 4095]), 0xF8);
    EXPECT_EQ(uint8_t(f.data[M + 4096]), 0x1F);
}

TEST(VhdxBitmap, BlocksAllocatedOnFirstChange) {
    imtest::Job job;
    // 8 GiB, 32 MiB blocks: two sector bitmap blocks of 4 GiB each.
    Disk d(job, 8ull << 30, 32 << 20, true);
    ConcatenatedSectorBitmap& b = d.bitmap;
    EXPECT_EQ(b.GetBitCount(), 1ull << 24);
    bool v = true;
    ASSERT_EQ(b.GetBit(5, &v), api::OK);
    EXPECT_FALSE(v);
    uint64_t run = 0;
    ASSERT_EQ(b.CountRun(100, 100, true, &run), api::OK);
    EXPECT_EQ(run, 100u);
    ASSERT_EQ(b.CountRun(100, 100, false, &run), api::OK);
    EXPECT_EQ(run, 0u);
    EXPECT_EQ(d.file.data.size(), 3 * M); // nothing allocated by reading
    ASSERT_EQ(b.SetRange(SECTOR_BITMAP_BITS + 7, 1, true), api::OK);
    EXPECT_EQ(d.file.data.size(), 4 * M);
    EXPECT_EQ(d.BitmapEntry(1), (3 * M) | SB_BLOCK_PRESENT);
    EXPECT_EQ(d.BitmapEntry(0), 0u);
    ASSERT_EQ(b.SetRange(9, 1, false), api::OK); // clearing allocates too
    EXPECT_EQ(d.BitmapEntry(0), (4 * M) | SB_BLOCK_PRESENT);
    ASSERT_EQ(b.GetBit(SECTOR_BITMAP_BITS + 7, &v), api::OK);
    EXPECT_TRUE(v);
    // A set run across the two blocks.
    ASSERT_EQ(b.SetRange(SECTOR_BITMAP_BITS - 10, 17, true), api::OK);
    ASSERT_EQ(b.CountRun(SECTOR_BITMAP_BITS - 10, 100, false, &run), api::OK);
    EXPECT_EQ(run, 18u); // 10 + 7 set now + the one set before
    ASSERT_EQ(b.Flush(), api::OK);
    EXPECT_EQ(uint8_t(d.file.data[3 * M]), 0xFF);
    EXPECT_EQ(b.GetBit(1ull << 24, &v), api::ERR_INVALIDARG);
    // Without a parent, a present sector bitmap entry is damage.
    Disk plain(job, 8ull << 30, 32 << 20, false);
    api::PutLe64(plain.file.At(M + 128 * 8), (5 * M) | 6);
    plain.bat.SetBaseOffset(M); // drop the cached entries
    SectorBitmap s(&job.mm, job.log());
    EXPECT_EQ(s.Init(&plain.file, &plain.bat, &plain.alloc, 0), ERR_IMAGE_INVALID);
}

TEST(VhdxBlocks, ReadsByState) {
    imtest::Job job;
    Disk child(job, 64 * M, 32 << 20, true);
    Disk plain(job, 64 * M, 32 << 20, false);
    std::string buf(8192, 'x');
    uint64_t done = 99;
    ASSERT_EQ(child.blocks.Read(100, 5000, buf.data(), &done, 0), api::OK);
    EXPECT_EQ(done, 0u); // all the parent's
    ASSERT_EQ(plain.blocks.Read(100, 5000, buf.data(), &done, 0), api::OK);
    EXPECT_EQ(done, 5000u);
    EXPECT_TRUE(buf.substr(0, 5000) == std::string(5000, '\0'));
    // States 1, 2 and 3 read as zeros, even on a differencing disk; 4 and 5 are refused.
    for (uint64_t state : {1, 2, 3, 4, 5, 7}) {
        ASSERT_EQ(child.bat.SetPayloadEntry(1, state == 7 ? 0 : state), api::OK);
        ASSERT_EQ(plain.bat.SetPayloadEntry(1, state), api::OK);
        ASSERT_EQ(child.blocks.Block().Bind(1, true), api::OK);
        buf.assign(8192, 'x');
        const api::status_t st = child.blocks.Read((32 << 20) + 512, 4096, buf.data(), &done, 0);
        if (state == 4 || state == 5) {
            EXPECT_EQ(st, api::ERR_INVALIDARG);
        } else if (state != 7) {
            EXPECT_EQ(st, api::OK);
            EXPECT_EQ(done, 4096u);
            EXPECT_TRUE(buf.substr(0, 4096) == std::string(4096, '\0'));
        }
        if (state == 7) {
            EXPECT_EQ(plain.blocks.Block().Bind(1, true), ERR_IMAGE_INVALID);
        }
    }
    EXPECT_EQ(plain.blocks.Read(64 * M - 10, 11, buf.data(), &done, 0), api::ERR_INVALIDARG);
    EXPECT_EQ(plain.blocks.Read(0, 0, buf.data(), &done, 0), api::ERR_INVALIDARG);
    ConcatenatedDataBlock wrong(&job.mm, job.log());
    EXPECT_EQ(wrong.Init(&plain.file, &plain.alloc, &plain.bat, nullptr, 65536, 512, 65536 * 3, false, 0),
              api::ERR_INVALIDARG); // the BAT has two payload blocks, not three
}

TEST(VhdxBlocks, WritesAllocateAndSetBits) {
    imtest::Job job;
    {
        // First write of a dynamic disk: the whole block, fully present.
        Disk plain(job, 64 * M, 32 << 20, false);
        std::string data(512, 'd');
        ASSERT_EQ(plain.blocks.Write(512, 512, data.data()), api::OK);
        EXPECT_EQ(plain.Entry(0), (3 * M) | PAYLOAD_BLOCK_FULLY_PRESENT);
        EXPECT_EQ(plain.file.data.size(), 35 * M);
        EXPECT_TRUE(plain.file.data.substr(3 * M + 512, 512) == data);
    }
    Disk child(job, 64 * M, 32 << 20, true);
    std::string data = testsupport::Pattern(4096, 3);
    ASSERT_EQ(child.blocks.Write(8192, 4096, data.data()), api::OK);
    EXPECT_EQ(child.Entry(0) & BAT_STATE_MASK, PAYLOAD_BLOCK_PARTIALLY_PRESENT);
    uint64_t run = 0;
    ASSERT_EQ(child.bitmap.CountRun(0, 65536, true, &run), api::OK);
    EXPECT_EQ(run, 16u);
    ASSERT_EQ(child.bitmap.CountRun(16, 65536, false, &run), api::OK);
    EXPECT_EQ(run, 8u);
    ASSERT_EQ(child.bitmap.CountRun(24, 65536 - 24, true, &run), api::OK);
    EXPECT_EQ(run, 65536u - 24);
    std::string back(8192, 'x');
    uint64_t done = 0;
    ASSERT_EQ(child.blocks.Read(8192, 8192, back.data(), &done, 0), api::OK);
    EXPECT_EQ(done, 4096u);
    EXPECT_TRUE(back.substr(0, 4096) == data);
    // 1000 bytes at 100 touch sectors 0 to 2; the partial sectors come from
    // the parent (none open here: zeros).
    ASSERT_EQ(child.blocks.Write(100, 1000, data.data()), api::OK);
    ASSERT_EQ(child.bitmap.CountRun(0, 100, false, &run), api::OK);
    EXPECT_EQ(run, 3u);
    ASSERT_EQ(child.blocks.Read(0, 1536, back.data(), &done, 0), api::OK);
    EXPECT_TRUE(back.substr(0, 100) == std::string(100, '\0'));
    EXPECT_TRUE(back.substr(100, 1000) == data.substr(0, 1000));
    EXPECT_TRUE(back.substr(1100, 436) == std::string(436, '\0'));
    // A whole block at once: fully present, no bits touched.
    const uint64_t bitmapEntry = child.BitmapEntry(0);
    std::string whole(32 << 20, 'w');
    ASSERT_EQ(child.blocks.Write(32 << 20, whole.size(), whole.data()), api::OK);
    EXPECT_EQ(child.Entry(1) & BAT_STATE_MASK, PAYLOAD_BLOCK_FULLY_PRESENT);
    EXPECT_EQ(child.BitmapEntry(0), bitmapEntry);
    ASSERT_EQ(child.bitmap.CountRun(65536, 65536, true, &run), api::OK);
    EXPECT_EQ(run, 65536u);
    // Sectors 0 and 1 present, 2 not: a read of 1000 bytes at 100 stops after sector 1.
    Disk fresh(job, 64 * M, 32 << 20, true);
    ASSERT_EQ(fresh.blocks.Write(0, 1024, data.data()), api::OK);
    ASSERT_EQ(fresh.blocks.Read(100, 1000, back.data(), &done, 0), api::OK);
    EXPECT_EQ(done, 924u);
    // A read over a present block into a block that is not present stops at the boundary.
    Disk other(job, 96 * M, 32 << 20, true);
    ASSERT_EQ(other.blocks.Write(0, whole.size(), whole.data()), api::OK);
    ASSERT_EQ(other.blocks.Read((32 << 20) - 512, 4096, back.data(), &done, 0), api::OK);
    EXPECT_EQ(done, 512u);
}

TEST(VhdxBlocks, PartialSectorsFromTheParent) {
    imtest::Job job;
    imtest::TempDir dir;
    const std::string parentPath = dir / "parent.img", childPath = dir / "child.img";
    const std::string parentBytes = testsupport::Pattern(8 * M, 9);
    // Raw images this small are not taken for disks: pad both.
    imtest::MakeFile(parentPath, 32 * M, parentBytes);
    imtest::MakeFile(childPath, 32 * M);
    ImageDisk* parent = nullptr;
    ImageDisk* stand = nullptr; // the child disk object only lends its parent link
    ASSERT_EQ(OpenVirtualDisk(job.services(), IM_VENDOR_RAW, parentPath.c_str(), IM_OPEN_RAW | IM_OPEN_READONLY, nullptr,
                              0, &parent),
              api::OK);
    ASSERT_EQ(OpenVirtualDisk(job.services(), IM_VENDOR_RAW, childPath.c_str(), IM_OPEN_RAW, nullptr, 0, &stand),
              api::OK);
    stand->SetParent(parent);
    {
        Disk d(job, 8 * M, 1 << 20, true);
        ASSERT_EQ(d.blocks.Block().Init(&d.file, &d.alloc, &d.bat, &d.bitmap, 2048, 512, true, 0, stand), api::OK);
        // Model: the disk reads its own sector where the bit is set, else the parent's.
        std::string model = parentBytes;
        std::mt19937 rng(5);
        for (int i = 0; i < 60; ++i) {
            const uint64_t at = rng() % (8 * M - 20000), n = 1 + rng() % 20000;
            const std::string data = testsupport::Pattern(n, 100 + i);
            ASSERT_EQ(d.blocks.Write(at, n, data.data()), api::OK);
            model.replace(at, n, data);
        }
        // Read back as the disk's extent does: own bytes, then the parent's where it stops.
        std::string got(8 * M, '\0');
        for (uint64_t at = 0; at < got.size();) {
            uint64_t done = 0;
            ASSERT_EQ(d.blocks.Read(at, got.size() - at, got.data() + at, &done, 0), api::OK);
            at += done;
            if (at == got.size()) break;
            bool present = true;
            ASSERT_EQ(d.bitmap.GetBit(at / 512, &present), api::OK);
            ASSERT_FALSE(present);
            std::memcpy(got.data() + at, parentBytes.data() + at, 512 - at % 512);
            at += 512 - at % 512;
        }
        EXPECT_TRUE(got == model);
    }
    EXPECT_EQ(stand->Close(), api::OK); // closes the parent too
}
