// The copy-on-write overlay over a device: reads, partial writes, bad
// sectors, discards, failing devices and the factories.
#include <gtest/gtest.h>
#include <cstring>
#include <string>
#include <vector>
#include "core/memmgr.h"
#include "ite/protectedrwblock.h"
#include "job.h"
#include "memdisk.h"

namespace {

using ite::CProtectedRWBlock;
using itetest::MemDisk;

using itetest::Bytes;

// Owns one overlay and releases it at the end of the scope; the devices it is given must be
// declared before it so that they outlive it. Create is checked with EXPECT, which lets the test
// run on after a failure, hence the null check in the destructor.
struct Overlay {
    Overlay(testsupport::JobBase& job, api::IDeviceRWBlock* inner, api::IDeviceRWBlock* tmp, bool fresh,
            uint64_t limit = 0) {
        EXPECT_EQ(CProtectedRWBlock::Create(&job.mm, &job.cap.log, inner, tmp, fresh, &p, limit), api::OK);
    }
    ~Overlay() {
        if (p) p->Release();
    }
    std::vector<uint8_t> Read(uint64_t off, uint64_t n, api::status_t want = api::OK) {
        // Filled with 0xAA so that bytes the read leaves alone differ from the zeros many tests
        // expect.
        std::vector<uint8_t> b(n, 0xAA);
        EXPECT_EQ(p->ReadBytes(&off, b.data(), n, 0), want);
        return b;
    }
    // Hands the status back unchecked, since several tests expect the write to fail.
    api::status_t Write(uint64_t off, const void* d, uint64_t n, uint32_t flags = 0) {
        return p->WriteBytes(&off, d, n, flags);
    }
    CProtectedRWBlock* p = nullptr;
};

TEST(ProtectedRWBlock, FreshReadsZerosWithoutTheInnerDevice) {
    testsupport::JobBase job("ite");
    MemDisk disk(64 * 512, 512, 0x5A);
    {
        Overlay fresh(job, &disk, nullptr, true);
        EXPECT_EQ(fresh.Read(100, 3000), std::vector<uint8_t>(3000, 0));
        const auto d = Bytes(3, 1);
        ASSERT_EQ(fresh.Write(1000, d.data(), 3), api::OK);
        auto want = std::vector<uint8_t>(512, 0);
        // Offset 1000 is byte 488 of block 1 (512 to 1023). The other 509 bytes of that block must
        // be filled with zeros, not with the device's 0x5A.
        std::copy(d.begin(), d.end(), want.begin() + 1000 - 512);
        EXPECT_EQ(fresh.Read(512, 512), want);
        EXPECT_EQ(disk.readCalls, 0);
    }
    Overlay plain(job, &disk, nullptr, false);
    EXPECT_EQ(plain.Read(100, 3000), std::vector<uint8_t>(3000, 0x5A));
    // The whole unaligned range goes to the device in one call, as no block in it is saved. The
    // total of 1 also shows that the fresh overlay added none.
    EXPECT_EQ(disk.readCalls, 1);
    EXPECT_FALSE(plain.p->IsReadOnly());
    plain.p->SetReadOnly(true);
    EXPECT_TRUE(plain.p->IsReadOnly());
    EXPECT_EQ(plain.p->GetSize(), 64u * 512);
    EXPECT_EQ(plain.p->GetSectorSize(), 512u);
    EXPECT_EQ(plain.p->Flush(), api::OK);
    EXPECT_EQ(plain.p->Close(), api::OK);
}

// Partial-block writes keep the block's other bytes; the inner device is
// written only by the commit, and only with the blocks saved.
TEST(ProtectedRWBlock, PartialWritesAndCommit) {
    testsupport::JobBase job("ite");
    MemDisk disk(16 * 512, 512);
    const auto orig = Bytes(disk.data.size(), 9);
    disk.data = orig;
    Overlay o(job, &disk, nullptr, false);
    // In blocks of 512: the first lies inside block 1, the second covers 1524 to 2123 (blocks 2 to
    // 4), the third blocks 5 and 6, and the last starts one byte into block 8 and ends exactly
    // with block 9.
    struct Case { uint64_t off, len; } cases[] = {{612, 3}, {2 * 512 + 500, 600}, {5 * 512, 700}, {8 * 512 + 1, 1023}};
    auto want = orig;
    unsigned seed = 20;
    for (const Case& c : cases) {
        const auto d = Bytes(c.len, seed++);
        ASSERT_EQ(o.Write(c.off, d.data(), c.len), api::OK);
        std::copy(d.begin(), d.end(), want.begin() + c.off);
    }
    // Zeroing 10 bytes inside block 12 must keep the rest of that block, just as a write with data
    // does.
    ASSERT_EQ(o.Write(12 * 512 + 7, nullptr, 10, api::RW_FLAG_ZERO), api::OK);
    std::fill(want.begin() + 12 * 512 + 7, want.begin() + 12 * 512 + 17, 0);
    EXPECT_EQ(o.Read(0, want.size()), want);
    EXPECT_EQ(disk.data, orig);
    EXPECT_EQ(disk.writeCalls, 0);
    ASSERT_EQ(o.p->Commit(1 << 20), api::OK);
    EXPECT_EQ(disk.data, want);
    // Whole blocks are written back, and neighbours go out together although they came from
    // separate writes: blocks 1 to 6 from three of them, then 8 and 9, then 12.
    const std::vector<std::pair<uint64_t, uint64_t>> blocks{{512, 6 * 512}, {8 * 512, 2 * 512},
                                                           {12 * 512, 512}};
    EXPECT_EQ(disk.writes, blocks);
    // Out of the device: refused, nothing saved.
    EXPECT_EQ(o.Write(16 * 512 - 1, want.data(), 2), api::ERR_INVALIDARG);
    // An offset equal to the size is already outside, even for a single byte.
    o.Read(16 * 512, 1, api::ERR_INVALIDARG);
}

// Zeros passed as plain data, without the flag, are recognised by content: four blocks are
// recorded as zero and take no data memory. The commit must still write them, as the device holds
// 0x77 there, and must leave the bytes on both sides alone.
TEST(ProtectedRWBlock, ZeroWriteMakesAZeroRun) {
    testsupport::JobBase job("ite");
    MemDisk disk(16 * 512, 512, 0x77);
    Overlay o(job, &disk, nullptr, false);
    std::vector<uint8_t> z(4 * 512, 0);
    ASSERT_EQ(o.Write(4 * 512, z.data(), z.size()), api::OK);
    EXPECT_EQ(o.p->GetList().GetStats().memBytes, 0u);
    EXPECT_EQ(o.p->GetList().GetStats().zeroBlocks, 4u);
    EXPECT_EQ(o.Read(4 * 512, z.size()), z);
    ASSERT_EQ(o.p->Commit(1 << 20), api::OK);
    EXPECT_EQ(std::vector<uint8_t>(disk.data.begin() + 4 * 512, disk.data.begin() + 8 * 512), z);
    EXPECT_EQ(disk.data[4 * 512 - 1], 0x77);
    EXPECT_EQ(disk.data[8 * 512], 0x77);
}

TEST(ProtectedRWBlock, BadSectorControl) {
    testsupport::JobBase job("ite");
    MemDisk disk(16 * 512, 512, 0x33);
    Overlay o(job, &disk, nullptr, false);
    // Builds the control's input: a 4-byte kind, a 4-byte count, then entries of 12 bytes. The
    // count is given apart from the entries so that a list can claim more than it holds.
    auto list = [](uint32_t kind, uint32_t count, std::vector<api::BadBlockEntry> e) {
        std::vector<uint8_t> b(8 + 12 * e.size());
        std::memcpy(b.data(), &kind, 4);
        std::memcpy(b.data() + 4, &count, 4);
        if (!e.empty()) std::memcpy(b.data() + 8, e.data(), 12 * e.size());
        return b;
    };
    const auto one = list(0, 1, {{5, 0, 2}});
    // Claims two entries, which need 8 + 24 = 32 bytes, but holds only 20.
    const auto shortCount = list(0, 2, {{5, 0, 2}});
    // Starts at 99 so that the 0 expected below must have been stored by a call.
    uint64_t ret = 99;
    struct Case { const void* in; uint64_t size; api::status_t want; } cases[] = {
        {one.data(), 19, api::ERR_INVALIDARG}, {nullptr, 20, api::ERR_INVALIDARG},
        {shortCount.data(), shortCount.size(), api::ERR_INVALIDARG}, {one.data(), 0, api::ERR_INVALIDARG},
    };
    for (const Case& c : cases)
        EXPECT_EQ(o.p->IoControl(api::RWIOCTL_SET_BADBLOCKS, c.in, c.size, nullptr, 0, &ret), c.want) << c.size;
    EXPECT_TRUE(job.HasLine("Input buffer is too small"));
    // A list of kind 1 is accepted but marks nothing: block 1 still reads as the device's 0x33.
    const auto other = list(1, 1, {{1, 0, 1}});
    ASSERT_EQ(o.p->IoControl(api::RWIOCTL_SET_BADBLOCKS, other.data(), other.size(), nullptr, 0, &ret), api::OK);
    EXPECT_EQ(o.Read(512, 512), std::vector<uint8_t>(512, 0x33));
    ASSERT_EQ(o.p->IoControl(api::RWIOCTL_SET_BADBLOCKS, one.data(), one.size(), nullptr, 0, &ret), api::OK);
    EXPECT_EQ(ret, 0u);
    EXPECT_TRUE(job.HasLine("CProtectedRWBlock::RWIOCTL_SET_BADBLOCKS sect=0x5 cnt=0x2"));
    // Blocks 5 and 6 read as zeros, the others from the device in stretches.
    auto want = std::vector<uint8_t>(6 * 512 - 100, 0x33);
    // The read starts 100 bytes into block 4, so block 5 begins at index 412 and block 7 at 1436;
    // the zeros lie between.
    std::fill(want.begin() + 512 - 100, want.begin() + 3 * 512 - 100, 0);
    disk.reads.clear();
    EXPECT_EQ(o.Read(4 * 512 + 100, want.size()), want);
    // The bad blocks split the read in two: the last 412 bytes of block 4, then blocks 7 to 9.
    // Blocks 5 and 6 are never asked of the device.
    const std::vector<std::pair<uint64_t, uint64_t>> reads{{4 * 512 + 100, 412}, {7 * 512, 3 * 512}};
    EXPECT_EQ(disk.reads, reads);
    // Every other code goes to the device.
    EXPECT_EQ(o.p->IoControl(api::RWIOCTL_GET_GEOMETRY, nullptr, 0, nullptr, 0, &ret), api::ERR_NOTSUPPORTED);
    EXPECT_EQ(disk.lastIoctl, api::RWIOCTL_GET_GEOMETRY);
}

// A discard never reaches the device beneath: it could hold the only copy of
// data not yet committed.
TEST(ProtectedRWBlock, DiscardIsRefused) {
    testsupport::JobBase job("ite");
    MemDisk disk(16 * 512, 512, 0x44);
    Overlay o(job, &disk, nullptr, false);
    const auto d = Bytes(2 * 512, 4);
    ASSERT_EQ(o.Write(0, d.data(), d.size()), api::OK);
    const uint64_t off = 0, len = 16 * 512;
    // The range spans the whole device, including the two blocks just saved; those must still read
    // back afterwards.
    EXPECT_EQ(o.p->Discard(&off, &len, 0), api::ERR_NOTSUPPORTED);
    EXPECT_TRUE(disk.discards.empty());
    EXPECT_EQ(o.Read(0, d.size()), d);
}

// Failures of the devices beneath never read as success and lose nothing.
TEST(ProtectedRWBlock, FailingInnerDevice) {
    testsupport::JobBase job("ite");
    MemDisk disk(16 * 512, 512, 0x21);
    Overlay o(job, &disk, nullptr, false);
    disk.failReads = true;
    o.Read(0, 100, api::ERR_READ);
    EXPECT_TRUE(job.HasLine("CProtectedRWBlock::ReadBytes off=0x0 bytes=0x64"));
    const auto d = Bytes(700, 2);
    // Bytes 100 to 799 cover blocks 0 and 1 only in part, so the write first needs their old
    // contents from the device. When that read fails the write fails too, and no run may be left
    // behind.
    EXPECT_EQ(o.Write(100, d.data(), d.size()), api::ERR_READ);
    EXPECT_TRUE(job.HasLine("CProtectedRWBlock::WriteBytes off=64 bytes=2bc"));
    EXPECT_EQ(o.p->GetList().GetStats().runs, 0u);
    disk.failReads = false;
    ASSERT_EQ(o.Write(100, d.data(), d.size()), api::OK);

    // The commit's write fails: reported; committing again finishes the job.
    disk.failWrites = true;
    // The saved blocks must outlive a failed commit, or the second one would have nothing to
    // write.
    EXPECT_EQ(o.p->Commit(1 << 20), api::ERR_WRITE);
    disk.failWrites = false;
    ASSERT_EQ(o.p->Commit(1 << 20), api::OK);
    EXPECT_EQ(0, std::memcmp(disk.data.data() + 100, d.data(), d.size()));
}

TEST(ProtectedRWBlock, FailingTemporaryDeviceLosesNothing) {
    testsupport::JobBase job("ite");
    MemDisk disk(48 << 20, 4096, 0x10);
    MemDisk tmp(48 << 20, 512);
    Overlay o(job, &disk, &tmp, false);
    for (unsigned i = 0; i < 32; ++i) {
        const auto d = Bytes(1 << 20, i);
        ASSERT_EQ(o.Write(uint64_t(i) << 20, d.data(), d.size()), api::OK);
    }
    tmp.failWrites = true;
    const auto d = Bytes((1 << 20) + 100, 50);
    // This write depends on the temporary device, after the 32 MiB saved before it. It starts 50
    // bytes before 40 MiB and ends 50 bytes after 41 MiB, so the blocks at both ends are partial.
    EXPECT_EQ(o.Write((40ull << 20) - 50, d.data(), d.size()), api::ERR_WRITE);
    // A failed write must not show in part: the whole range still reads as the device's 0x10.
    EXPECT_EQ(o.Read((40ull << 20) - 50, d.size()), std::vector<uint8_t>(d.size(), 0x10));
    tmp.failWrites = false;
    ASSERT_EQ(o.Write((40ull << 20) - 50, d.data(), d.size()), api::OK);
    EXPECT_EQ(o.Read((40ull << 20) - 50, d.size()), d);
    ASSERT_EQ(o.p->Commit(1 << 20), api::OK);
    // Bytes gives the same data for the same seed, so each earlier MiB can be made again and
    // compared, wherever the overlay kept it.
    for (unsigned i = 0; i < 32; ++i)
        ASSERT_EQ(0, std::memcmp(disk.data.data() + (uint64_t(i) << 20), Bytes(1 << 20, i).data(), 1 << 20)) << i;
    EXPECT_EQ(0, std::memcmp(disk.data.data() + (40ull << 20) - 50, d.data(), d.size()));
}

TEST(ProtectedRWBlock, Factories) {
    testsupport::JobBase job("ite");
    MemDisk disk(16 * 512);
    api::IDeviceRWBlock* out = nullptr;
    EXPECT_EQ(ite::CreateProtectedRWBlock(nullptr, &disk, nullptr, &out), api::ERR_INVALIDARG);
    EXPECT_EQ(ite::CreateProtectedRWBlock(job.reg, nullptr, nullptr, &out), api::ERR_INVALIDARG);
    EXPECT_EQ(ite::CreateProtectedRWBlock(job.reg, &disk, nullptr, nullptr), api::ERR_INVALIDARG);
    EXPECT_EQ(ite::CreateTmpRWBlock(nullptr, nullptr, 4096, &out), api::ERR_INVALIDARG);
    EXPECT_EQ(ite::CreateTmpRWBlock(job.reg, nullptr, 4096, nullptr), api::ERR_INVALIDARG);
    {
        // A registry with nothing set in it is refused like a null one.
        api::UInterface* empty = api::CreateUInterface(&job.mm);
        EXPECT_EQ(ite::CreateProtectedRWBlock(empty, &disk, nullptr, &out), api::ERR_INVALIDARG);
        EXPECT_EQ(ite::CreateTmpRWBlock(empty, nullptr, 4096, &out), api::ERR_INVALIDARG);
        empty->Destroy();
    }
    {
        api::ILimitedMManager* lim = nullptr;
        // The limited manager is the only interface in this registry, yet the error must be the
        // one for memory, not the one for bad arguments.
        ASSERT_EQ(job.mm.CreateLimited(0, 64, &lim), api::OK);
        api::UInterface* poor = api::CreateUInterface(&job.mm);
        (void)poor->SetInterface(api::IID_MEMORY_MANAGER, static_cast<api::IMemoryManager*>(lim));
        EXPECT_EQ(ite::CreateProtectedRWBlock(poor, &disk, nullptr, &out), api::ERR_NOMEMORY);
        EXPECT_EQ(ite::CreateTmpRWBlock(poor, nullptr, 4096, &out), api::ERR_NOMEMORY);
        poor->Destroy();
        lim->Release();
    }
    // The temporary device is optional: null here still succeeds.
    ASSERT_EQ(ite::CreateProtectedRWBlock(job.reg, &disk, nullptr, &out), api::OK);
    const auto d = Bytes(512, 1);
    const uint64_t off = 512;
    ASSERT_EQ(out->WriteBytes(&off, d.data(), 512, 0), api::OK);
    // Releasing without a commit drops the saved block, and the inner device stays the caller's:
    // it is neither written nor released.
    out->Release();
    EXPECT_EQ(disk.released, 0);
    EXPECT_EQ(disk.writeCalls, 0);
}

} // namespace
