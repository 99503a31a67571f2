// The device views: offsets they pass on, sizes they report, what they refuse.
#include <gtest/gtest.h>
#include <string>
#include <utility>
#include <vector>
#include "ite/views.h"
#include "job.h"
#include "memdisk.h"

namespace {

using itetest::MemDisk;
using Reads = std::vector<std::pair<uint64_t, uint64_t>>;

// Runs each view over in-memory disks and checks the exact offset and length pairs that reach the
// disk as well as the bytes returned. Patterned disks give every position its own content, so a
// read from the wrong place shows up in the data even when the length is right. The recorded lists
// accumulate over a test, which makes the order of calls part of what each comparison expects.
// Failure flags on the disks then show which half of a split request is tried first and what is
// logged.
MemDisk Patterned(uint64_t size, uint32_t sector, unsigned seed) {
    MemDisk d(size, sector);
    const std::string p = testsupport::Pattern(size, seed);
    d.data.assign(p.begin(), p.end());
    return d;
}

TEST(Views, ShiftMovesOnlyItsOwnOffset) {
    MemDisk d4k = Patterned(128 << 10, 4096, 1);
    // The shift counts sectors of the inner device: -8 sectors of 4096 bytes is -32768 bytes, so
    // offset 0x10000 reaches the disk as 0x8000.
    ite::CShiftRWBlock v(&d4k, -8);
    EXPECT_EQ(v.GetSectorSize(), 4096u);
    EXPECT_EQ(v.GetSize(), 128u << 10);
    std::vector<uint8_t> b(100);
    const uint64_t off = 0x10000;
    ASSERT_EQ(v.ReadBytes(&off, b.data(), b.size(), 0), api::OK);
    // The caller's offset is passed by pointer and must come back unchanged; the view has to shift
    // a copy.
    EXPECT_EQ(off, 0x10000u);
    EXPECT_EQ(d4k.reads, (Reads{{0x10000 - 32768, 100}}));
    EXPECT_EQ(0, std::memcmp(b.data(), d4k.data.data() + 0x10000 - 32768, 100));
    ASSERT_EQ(v.WriteBytes(&off, b.data(), 10, 0), api::OK);
    // The same variable serves as offset and length here. Only the offset is shifted, so the disk
    // sees 0x8000 with a length still of 0x10000.
    ASSERT_EQ(v.Discard(&off, &off, 0), api::OK);
    EXPECT_EQ(d4k.writes, (Reads{{0x8000, 10}}));
    EXPECT_EQ(d4k.discards, (Reads{{0x8000, 0x10000}}));
    // 100 - 32768 would fall before the start of the device, so the view refuses it instead of
    // wrapping to a huge unsigned offset.
    const uint64_t before = 100;
    EXPECT_EQ(v.ReadBytes(&before, b.data(), 1, 0), api::ERR_INVALIDARG);

    // A device of sector size 1 is seen in 512-byte sectors.
    MemDisk file(8192, 1);
    ite::CShiftRWBlock f(&file, 3);
    EXPECT_EQ(f.GetSectorSize(), 512u);
    EXPECT_EQ(f.GetShiftBytes(), 1536);
    const uint64_t zero = 0;
    ASSERT_EQ(f.ReadBytes(&zero, b.data(), 1, 0), api::OK);
    EXPECT_EQ(file.reads, (Reads{{1536, 1}}));
}

TEST(Views, SplitRead) {
    // The split point p is 4096 and the shift is in 512-byte sectors. A positive shift adds to
    // offsets at or past p: 5000 becomes 5000 + 1024 = 6024. A negative one subtracts from offsets
    // below p: 2048 becomes 1024, while 5000 stays. A request across p is cut there, so 200 bytes
    // at 4000 become 96 and 104.
    struct Case { int64_t shift; uint64_t e, n; Reads reads; } cases[] = {
        {2, 0, 100, {{0, 100}}},
        {2, 4000, 96, {{4000, 96}, {4096 + 1024, 0}}}, // ends exactly at p: an empty second read
        {2, 4000, 200, {{4000, 96}, {5120, 104}}},
        {2, 5000, 10, {{6024, 10}}},
        {-2, 2048, 100, {{1024, 100}}},
        {-2, 4000, 200, {{2976, 96}, {4096, 104}}},
        {-2, 5000, 10, {{5000, 10}}},
    };
    for (const Case& c : cases) {
        MemDisk d = Patterned(16384, 512, 5);
        ite::CSplitRWBlock v(&d, nullptr, c.shift, 4096);
        std::vector<uint8_t> b(c.n);
        ASSERT_EQ(v.ReadBytes(&c.e, b.data(), c.n, 0), api::OK) << c.shift << " " << c.e;
        EXPECT_EQ(d.reads, c.reads) << c.shift << " " << c.e;
        // The pieces must land back to back in the caller's buffer, so the second is compared
        // right after the first.
        uint64_t at = 0;
        for (const auto& r : c.reads) {
            EXPECT_EQ(0, std::memcmp(b.data() + at, d.data.data() + r.first, r.second));
            at += r.second;
        }
        EXPECT_TRUE(v.IsReadOnly());
        EXPECT_EQ(v.WriteBytes(&c.e, b.data(), 1, 0), api::ERR_NOTSUPPORTED);
        EXPECT_EQ(v.GetSize(), 16384u);
    }
    MemDisk bad(16384);
    bad.failReads = true;
    ite::CSplitRWBlock v(&bad, nullptr, 2, 4096);
    std::vector<uint8_t> b(200);
    const uint64_t e = 4000;
    EXPECT_EQ(v.ReadBytes(&e, b.data(), 200, 0), api::ERR_READ);
    // The range crosses p, yet only one read is counted: a failed first half ends the request
    // before the second is tried.
    EXPECT_EQ(bad.readCalls, 1);
}

TEST(Views, CombinedStraddlesTheSplit) {
    testsupport::JobBase job("ite");
    MemDisk first = Patterned(4096, 512, 1), second = Patterned(16384, 512, 2);
    // The first disk's size sets the split at 4096, while the view's own size is the second
    // disk's. Offsets are not rebased: byte 4096 of the view is byte 4096 of the second disk.
    ite::CCombRWBlock v(&first, &job.cap.log, &second);
    EXPECT_EQ(v.GetSize(), 16384u);
    EXPECT_EQ(v.GetSectorSize(), 512u);
    EXPECT_FALSE(v.IsReadOnly());
    std::vector<uint8_t> b(200);
    const uint64_t e = 4000;
    ASSERT_EQ(v.ReadBytes(&e, b.data(), 200, 0), api::OK);
    EXPECT_EQ(0, std::memcmp(b.data(), first.data.data() + 4000, 96));
    EXPECT_EQ(0, std::memcmp(b.data() + 96, second.data.data() + 4096, 104));
    const uint64_t low = 100;
    ASSERT_EQ(v.ReadBytes(&low, b.data(), 200, 0), api::OK);
    // The read at 100 lies wholly below the split, so the second disk still has just the one entry
    // from the straddling read.
    EXPECT_EQ(second.reads, (Reads{{4096, 104}}));

    const std::string w = testsupport::Pattern(200, 9);
    ASSERT_EQ(v.WriteBytes(&e, w.data(), 200, 0), api::OK);
    EXPECT_EQ(0, std::memcmp(first.data.data() + 4000, w.data(), 96));
    EXPECT_EQ(0, std::memcmp(second.data.data() + 4096, w.data() + 96, 104));

    second.failReads = true;
    EXPECT_EQ(v.ReadBytes(&e, b.data(), 200, 0), api::ERR_READ);
    // The two halves log different texts, matched here letter for letter, so a line tells which
    // disk failed. 0x1000 and 0x68 are the 104 bytes past the split; 0xfa0 and 0x60 are the 96
    // before it.
    EXPECT_TRUE(job.HasLine("ReadBytess Offset=0x1000 Bytes=0x68"));
    first.failReads = true;
    EXPECT_EQ(v.ReadBytes(&e, b.data(), 200, 0), api::ERR_READ);
    EXPECT_TRUE(job.HasLine("ReadBytes Offset=0xfa0 BBytes=0x60"));
    first.failWrites = true;
    EXPECT_EQ(v.WriteBytes(&e, w.data(), 200, 0), api::ERR_WRITE);
    EXPECT_TRUE(job.HasLine("WriteBytes Offset=0xfa0 BBytes=0x60"));
    // The first disk must accept writes again, or the request would end there and never reach the
    // second.
    first.failWrites = false;
    second.failWrites = true;
    EXPECT_EQ(v.WriteBytes(&e, w.data(), 200, 0), api::ERR_WRITE);
    EXPECT_TRUE(job.HasLine("WriteBytes Offset=0x1000 Bytes=0x68"));

    v.SetReadOnly(true);
    EXPECT_TRUE(v.IsReadOnly());
    EXPECT_EQ(v.WriteBytes(&low, w.data(), 1, 0), api::ERR_NOTSUPPORTED);
}

TEST(Views, ReadOnlyAndSized) {
    MemDisk d(600000, 512, 0x42);
    ite::CRoRWBlock ro(&d);
    EXPECT_TRUE(ro.IsReadOnly());
    std::vector<uint8_t> b(10);
    // 512000 is exactly the end of the sized view below (1000 sectors of 512 bytes) but still
    // inside the 600000-byte disk.
    const uint64_t off = 512000, len = 10;
    EXPECT_EQ(ro.WriteBytes(&off, b.data(), 10, 0), api::ERR_WRITEPROTECTED);
    EXPECT_EQ(ro.Discard(&off, &len, 0), api::ERR_WRITEPROTECTED);
    // Refused writes must stop in the view; the disk's counter shows that none got through.
    EXPECT_EQ(d.writeCalls, 0);
    EXPECT_EQ(ro.ReadBytes(&off, b.data(), 10, 0), api::OK);

    ite::CSizedRWBlock sized(&d, 1000);
    EXPECT_EQ(sized.GetSize(), 512000u);
    EXPECT_FALSE(sized.IsReadOnly());
    ASSERT_EQ(sized.ReadBytes(&off, b.data(), 10, 0), api::OK); // beyond its size: passed on
    EXPECT_EQ(d.reads.back(), (std::pair<uint64_t, uint64_t>{512000, 10}));
    EXPECT_EQ(b, std::vector<uint8_t>(10, 0x42));
}

// Without an inner device a view answers as the forwarding base; dropping a
// view touches nothing, releasing it releases what it wraps.
TEST(Views, EmptyViewsAndOwnership) {
    ite::CShiftRWBlock shift(nullptr, 4);
    ite::CSplitRWBlock split(nullptr, nullptr, 1, 100);
    ite::CCombRWBlock comb(nullptr, nullptr, nullptr);
    ite::CRoRWBlock ro(nullptr);
    ite::CSizedRWBlock sized(nullptr, 10);
    api::IDeviceRWBlock* views[] = {&shift, &split, &comb, &ro, &sized};
    std::vector<uint8_t> b(16);
    const uint64_t off = 0;
    for (api::IDeviceRWBlock* v : views) {
        EXPECT_TRUE(v->IsReadOnly());
        EXPECT_EQ(v->GetSectorSize(), 1u);
        EXPECT_EQ(v->GetSize(), 1u);
        EXPECT_EQ(v->ReadBytes(&off, b.data(), 16, 0), api::ERR_INVALIDARG);
        EXPECT_EQ(v->Flush(), api::ERR_INVALIDARG);
        v->Release();
    }
    MemDisk d(4096);
    {
        // Both views go out of scope without Release, and the disk's release count must stay at
        // zero.
        ite::CShiftRWBlock a(&d, 1);
        ite::CCombRWBlock c(&d, nullptr, &d);
    }
    EXPECT_EQ(d.released, 0);
    ite::CSizedRWBlock s(&d, 8);
    s.Release();
    // The second call finds nothing left to release, so the disk is released once. The view is a
    // local variable, so Release must not free the view itself.
    s.Release();
    EXPECT_EQ(d.released, 1);
}

} // namespace
