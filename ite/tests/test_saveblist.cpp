// The saved-block list on its own: runs, markers, the memory limit, spilling
// to a temporary device and the commit.
#include <gtest/gtest.h>
#include <cstdio>
#include <string>
#include <vector>
#include "ite/saveblist.h"
#include "job.h"
#include "memdisk.h"

namespace {

using ite::SaveBListNew;
using itetest::MemDisk;
constexpr uint32_t BS = 512;

using itetest::Bytes;

struct ListJob : testsupport::JobBase {
    ListJob() : JobBase("ite") {}
    // count MiB of pattern data from block 0, pattern seed base + i for MiB i.
    void FillMiB(SaveBListNew& l, unsigned count, unsigned base) {
        const uint64_t mib = (1 << 20) / BS;
        for (unsigned i = 0; i < count; ++i) {
            const auto d = Bytes(1 << 20, base + i);
            ASSERT_EQ(l.WriteBuffers(i * mib, d.data(), mib, true), api::OK) << i;
        }
    }
    std::vector<uint8_t> Read(SaveBListNew& l, uint64_t first, uint64_t count, uint8_t fill = 0xAA) {
        std::vector<uint8_t> b(count * BS, fill);
        EXPECT_EQ(l.ReadBuffers(first, b.data(), count, 0, 0), api::OK);
        return b;
    }
};

TEST(SaveBList, FindBufferNeedsRunsWithoutGaps) {
    ListJob job;
    SaveBListNew adj, gap;
    ASSERT_EQ(adj.Init(&job.mm, nullptr, BS, nullptr), api::OK);
    ASSERT_EQ(gap.Init(&job.mm, nullptr, BS, nullptr), api::OK);
    const auto d = Bytes(10 * BS, 1);
    ASSERT_EQ(adj.WriteBuffers(10, d.data(), 4, true), api::OK);
    ASSERT_EQ(adj.WriteBuffers(14, d.data(), 6, true), api::OK);
    ASSERT_EQ(gap.WriteBuffers(10, d.data(), 4, true), api::OK);
    ASSERT_EQ(gap.WriteBuffers(15, d.data(), 5, true), api::OK);
    struct Case { uint64_t first, count; bool adj, gap; } cases[] = {
        {10, 10, true, false}, {12, 5, true, false}, {15, 5, true, true}, {9, 2, false, false},
        {19, 2, false, false}, {10, 4, true, true}, {14, 1, true, false}, {0, 1, false, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(adj.FindBuffer(c.first, c.count), c.adj) << c.first << "+" << c.count;
        EXPECT_EQ(gap.FindBuffer(c.first, c.count), c.gap) << c.first << "+" << c.count;
    }
    // A write into the gap runs up to the next run and is not merged.
    ASSERT_EQ(gap.WriteBuffers(12, d.data(), 4, true), api::OK);
    std::vector<std::pair<uint64_t, uint32_t>> runs;
    (void)gap.EnumBuffers([](uint64_t s, uint32_t n, void* c) -> uint32_t {
        static_cast<std::vector<std::pair<uint64_t, uint32_t>>*>(c)->emplace_back(s, n);
        return 0;
    }, &runs);
    const std::vector<std::pair<uint64_t, uint32_t>> want{{10, 4}, {14, 1}, {15, 5}};
    EXPECT_EQ(runs, want);
    EXPECT_EQ(gap.EnumBuffers([](uint64_t s, uint32_t, void*) -> uint32_t { return s == 14 ? 7 : 0; }, nullptr), 7u);
}

TEST(SaveBList, MarkerRunsCostNoMemory) {
    ListJob job;
    SaveBListNew l;
    ASSERT_EQ(l.Init(&job.mm, &job.cap.log, BS, nullptr), api::OK);
    std::vector<uint8_t> ff(4 * BS, 0xFF);
    ASSERT_EQ(l.WriteBuffers(0, nullptr, 8, true), api::OK);   // zeros
    ASSERT_EQ(l.WriteBuffers(8, ff.data(), 4, true), api::OK); // 0xFF
    EXPECT_EQ(l.GetStats().memBytes, 0u);
    EXPECT_EQ(l.GetStats().zeroBlocks, 8u);
    EXPECT_EQ(l.GetStats().ffBlocks, 4u);
    std::vector<uint8_t> want(12 * BS, 0);
    std::fill(want.begin() + 8 * BS, want.end(), 0xFF);
    EXPECT_EQ(job.Read(l, 0, 12), want);

    // Data into part of a marker run turns the run into data with its marker around.
    const auto d = Bytes(BS, 3);
    ASSERT_EQ(l.WriteBuffers(9, d.data(), 1, true), api::OK);
    EXPECT_EQ(l.GetStats().memBytes, 4u * BS);
    std::copy(d.begin(), d.end(), want.begin() + 9 * BS);
    EXPECT_EQ(job.Read(l, 0, 12), want);
    // Zeros over the whole run free its memory again; zeros into a zero run change nothing.
    ASSERT_EQ(l.WriteBuffers(8, nullptr, 4, true), api::OK);
    ASSERT_EQ(l.WriteBuffers(2, nullptr, 1, true), api::OK);
    EXPECT_EQ(l.GetStats().memBytes, 0u);
    EXPECT_EQ(l.GetStats().runs, 2u);
    EXPECT_EQ(l.GetUsedSize(true), 12u * BS);
    EXPECT_TRUE(job.HasLine("GetUsedSize tmpbl=0x0 bl=0x200 alloc=0x0"));
}

// Without a temporary device the list holds up to its limit and then refuses
// a write whole: nothing of it is saved.
TEST(SaveBList, OverTheLimitWithoutTemporaryDeviceSavesNothing) {
    ListJob job;
    SaveBListNew l;
    ASSERT_EQ(l.Init(&job.mm, &job.cap.log, BS, nullptr, 4 * BS), api::OK);
    EXPECT_EQ(l.GetStats().limit, 4u * BS);
    const auto a = Bytes(4 * BS, 1), b = Bytes(6 * BS, 2);
    ASSERT_EQ(l.WriteBuffers(0, a.data(), 4, true), api::OK);
    EXPECT_EQ(l.WriteBuffers(2, b.data(), 6, true), api::ERR_NOMEMORY);
    EXPECT_EQ(job.Read(l, 0, 4), a);
    EXPECT_FALSE(l.FindBuffer(4, 1));
    EXPECT_EQ(l.GetStats().runs, 1u);
    EXPECT_EQ(l.GetStats().blocks, 4u);
    // Writes into memory already held and marker writes still go.
    ASSERT_EQ(l.WriteBuffers(1, b.data(), 2, true), api::OK);
    ASSERT_EQ(l.WriteBuffers(10, nullptr, 100, true), api::OK);
    EXPECT_EQ(l.WriteBuffers(200, b.data(), 1, true), api::ERR_NOMEMORY);

    SaveBListNew dflt;
    ASSERT_EQ(dflt.Init(&job.mm, nullptr, BS, nullptr), api::OK);
    EXPECT_EQ(dflt.GetStats().limit, 0x400000000ull);
    MemDisk tmp(1 << 20);
    SaveBListNew withTmp;
    ASSERT_EQ(withTmp.Init(&job.mm, nullptr, BS, &tmp, 4 * BS), api::OK);
    EXPECT_EQ(withTmp.GetStats().limit, 0x2000000u);
}

// The commit coalesces adjacent runs up to the staging buffer, writes a
// larger run alone and leaves the list answering reads.
TEST(SaveBList, CommitCoalescesAndKeepsTheList) {
    ListJob job;
    SaveBListNew l;
    ASSERT_EQ(l.Init(&job.mm, &job.cap.log, BS, nullptr), api::OK);
    const auto d = Bytes(16 * BS, 5);
    ASSERT_EQ(l.WriteBuffers(0, d.data(), 2, true), api::OK);
    ASSERT_EQ(l.WriteBuffers(2, nullptr, 2, true), api::OK);
    ASSERT_EQ(l.WriteBuffers(4, d.data() + 4 * BS, 2, true), api::OK);
    ASSERT_EQ(l.WriteBuffers(10, d.data(), 2, true), api::OK);
    ASSERT_EQ(l.WriteBuffers(20, d.data(), 8, true), api::OK);
    MemDisk disk(64 * BS, BS, 0x11);
    ASSERT_EQ(l.SaveBuffers(&disk, 4 * BS, true), api::OK);
    const std::vector<std::pair<uint64_t, uint64_t>> want{
        {0, 4 * BS}, {4 * BS, 2 * BS}, {10 * BS, 2 * BS}, {20 * BS, 8 * BS}};
    EXPECT_EQ(disk.writes, want);
    EXPECT_TRUE(job.HasLine("SaveBList::SaveBuffers tmpbl=0x0 bl=0x200 alloc="));
    EXPECT_EQ(0, std::memcmp(disk.data.data(), d.data(), 2 * BS));
    EXPECT_EQ(disk.data[2 * BS], 0);
    EXPECT_EQ(disk.data[6 * BS], 0x11);
    EXPECT_TRUE(l.FindBuffer(0, 6));
    EXPECT_EQ(job.Read(l, 20, 8), std::vector<uint8_t>(d.begin(), d.begin() + 8 * BS));

    // A failing write is no success.
    MemDisk bad(64 * BS);
    bad.failWriteAfter = 1;
    EXPECT_EQ(l.SaveBuffers(&bad, 4 * BS, false), api::ERR_WRITE);
}

// Spilling: beyond 32 MiB the least recently used runs go to the temporary
// device and come back when touched.
TEST(SaveBList, SpillsAndReadsBack) {
    ListJob job;
    MemDisk tmp(96 << 20);
    {
        SaveBListNew l;
        ASSERT_EQ(l.Init(&job.mm, &job.cap.log, BS, &tmp), api::OK);
        const uint64_t mib = (1 << 20) / BS;
        job.FillMiB(l, 40, 100);
        EXPECT_LE(l.GetStats().memBytes, 33u << 20);
        EXPECT_GT(l.GetStats().written, 0u);
        for (unsigned i = 0; i < 40; ++i)
            ASSERT_EQ(job.Read(l, i * mib, mib), Bytes(1 << 20, 100 + i)) << i;
        EXPECT_GT(l.GetStats().readBack, 0u);

        // A run read back, changed and committed keeps its change when it is
        // spilled again.
        const auto fresh = Bytes(1 << 20, 999);
        ASSERT_EQ(l.WriteBuffers(0, fresh.data(), mib, true), api::OK);
        MemDisk disk(48 << 20);
        ASSERT_EQ(l.SaveBuffers(&disk, 1 << 20, false), api::OK);
        for (unsigned i = 1; i < 40; ++i) ASSERT_EQ(job.Read(l, i * mib, mib), Bytes(1 << 20, 100 + i)) << i;
        EXPECT_EQ(job.Read(l, 0, mib), fresh);
        EXPECT_EQ(0, std::memcmp(disk.data.data(), fresh.data(), fresh.size()));
    }
    // The statistics line: blocks written to and read back from the temporary device.
    unsigned long ts = 0, tr = 0;
    bool found = false;
    for (const std::string& line : job.cap.stream.lines) {
        const size_t at = line.find("~SaveBListNew bs=0x200 n=40 ");
        if (at == std::string::npos) continue;
        const size_t t = line.find("ts=", at);
        ASSERT_EQ(std::sscanf(line.c_str() + t, "ts=%lu tr=%lu", &ts, &tr), 2);
        found = true;
    }
    ASSERT_TRUE(found);
    EXPECT_GT(ts, 0u);
    EXPECT_GT(tr, 0u);
}

// A temporary device that fails: the write that needed the room fails and
// nothing is lost; reads of runs that cannot come back fail.
TEST(SaveBList, FailingTemporaryDevice) {
    ListJob job;
    MemDisk tmp(64 << 20);
    SaveBListNew l;
    ASSERT_EQ(l.Init(&job.mm, &job.cap.log, BS, &tmp), api::OK);
    const uint64_t mib = (1 << 20) / BS;
    job.FillMiB(l, 32, 0);
    tmp.failWrites = true;
    const auto extra = Bytes(1 << 20, 77);
    EXPECT_EQ(l.WriteBuffers(40 * mib, extra.data(), mib, true), api::ERR_WRITE);
    EXPECT_FALSE(l.FindBuffer(40 * mib, 1));
    for (unsigned i = 0; i < 32; ++i) ASSERT_EQ(job.Read(l, i * mib, mib), Bytes(1 << 20, i)) << i;
    tmp.failWrites = false;
    ASSERT_EQ(l.WriteBuffers(40 * mib, extra.data(), mib, true), api::OK);
    EXPECT_GT(l.GetStats().written, 0u);

    // Run 0 now lies on the temporary device only.
    tmp.failReads = true;
    std::vector<uint8_t> b(BS);
    EXPECT_NE(l.ReadBuffers(0, b.data(), 1, 0, 0), api::OK);
    MemDisk disk(64 << 20);
    EXPECT_NE(l.SaveBuffers(&disk, 1 << 20, false), api::OK);
    tmp.failReads = false;
    EXPECT_EQ(job.Read(l, 0, mib), Bytes(1 << 20, 0));
}

TEST(SaveBList, LogLines) {
    ListJob job;
    {
        SaveBListNew l;
        ASSERT_EQ(l.Init(&job.mm, &job.cap.log, BS, nullptr), api::OK);
        ASSERT_EQ(l.WriteBuffers(0, nullptr, 3, true), api::OK);
        const std::vector<uint8_t> ff(BS, 0xFF);
        ASSERT_EQ(l.WriteBuffers(5, ff.data(), 1, true), api::OK);
        const auto d = Bytes(2 * BS, 1);
        ASSERT_EQ(l.WriteBuffers(9, d.data(), 2, true), api::OK);
        EXPECT_EQ(l.EnumBuffers(nullptr, nullptr), 0u);
    }
    EXPECT_TRUE(job.HasLine("SaveBListNew bs=0x200 rw=(nil) maxsize=0x400000000"));
    EXPECT_TRUE(job.HasLine("SaveBList::EnumBuffers"));
    EXPECT_TRUE(job.HasLine("~SaveBListNew bs=0x200 n=3 asize=0x400 tb=6 ts=0 tr=0 ftmpb=0x0 t_0=3 t_ff=1 t_=2"));
}

} // namespace
