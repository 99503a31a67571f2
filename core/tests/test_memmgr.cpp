/*
 * Checks the memory managers by allocating and freeing through them and comparing their counters.
 * A child or limited manager passes its requests on to its parent, so the tests often read the
 * root's statistics to see what arrived there. The limited manager adds a header to each block and
 * refuses requests over its limit. Further tests cover use from several threads, the report a
 * manager logs when destroyed, and objects that live in a manager's memory.
 */
#include <gtest/gtest.h>
#include <cstring>
#include <thread>
#include <vector>
#include "capture_log.h"
#include "core/memmgr.h"

namespace {

// Uses EXPECT because gtest's ASSERT macros cannot be used in a function that returns a value. If
// the call fails, the zeroed structure is still returned.
api::MemoryStats Stats(api::IMemoryManager& mm) {
    api::MemoryStats s{};
    EXPECT_EQ(mm.GetStats(&s), api::OK);
    return s;
}

TEST(MemMgr, CountsAllocationsFreesAndPeak) {
    core::TMemMgr mm(nullptr, 0);
    void* a = mm.Alloc(100, 0);
    void* b = mm.Alloc(50, api::MEM_ZERO);
    void* z = mm.Alloc(0, 0); // size 0 is a usable block
    ASSERT_TRUE(a && b && z);
    for (int i = 0; i < 50; ++i) EXPECT_EQ(static_cast<uint8_t*>(b)[i], 0);
    mm.Free(a);
    mm.Free(nullptr); // ignored
    api::MemoryStats s = Stats(mm);
    EXPECT_EQ(s.allocCount, 3u);
    EXPECT_EQ(s.freeCount, 1u);
    EXPECT_EQ(s.currentBytes, 50u);
    // The peak was reached with 100 + 50 bytes in use and stays after the 100 are freed. The block
    // of size 0 counts as an allocation but adds no bytes.
    EXPECT_EQ(s.peakBytes, 150u);
    mm.Free(b);
    mm.Free(z);
    EXPECT_EQ(mm.GetStats(nullptr), api::ERR_INVALIDARG);
    // The size is 2^64 - 8, so adding the 8-byte header would wrap round to 0.
    EXPECT_EQ(mm.Alloc(~0ull - 7, 0), nullptr); // no room for the header
    EXPECT_EQ(mm.Verify(), api::OK);
}

TEST(MemMgr, ChildAllocatesThroughParent) {
    core::TMemMgr root(nullptr, 0);
    api::IMemoryManager* child = nullptr;
    ASSERT_EQ(root.CreateChild(7, &child), api::OK);
    EXPECT_EQ(root.AddRef(), 3u); // one from the child, one here
    EXPECT_EQ(root.Release(), 2u);
    void* p = child->Alloc(64, 0);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(Stats(root).currentBytes, 64u);
    EXPECT_EQ(Stats(*child).currentBytes, 64u);
    child->Free(p);
    EXPECT_EQ(Stats(root).currentBytes, 0u);
    EXPECT_EQ(Stats(*child).currentBytes, 0u);
    EXPECT_EQ(child->Release(), 0u); // destroyed; releases root
    // 2 here means the count was back at 1, so the child has given up its reference.
    EXPECT_EQ(root.AddRef(), 2u);
    EXPECT_EQ(root.Release(), 1u);
    EXPECT_EQ(root.CreateChild(0, nullptr), api::ERR_INVALIDARG);
    EXPECT_EQ(root.CreateLimited(0, 1, nullptr), api::ERR_INVALIDARG);
}

TEST(MemMgr, LimitedManagerKeepsToItsLimit) {
    core::TMemMgr root(nullptr, 0);
    api::ILimitedMManager* lim = nullptr;
    ASSERT_EQ(root.CreateLimited(0, 100, &lim), api::OK);
    EXPECT_EQ(lim->GetLimit(), 100u);
    // Size 0 is refused here, whereas the plain manager returns a usable block for it.
    EXPECT_EQ(lim->Alloc(0, 0), nullptr);
    void* a = lim->Alloc(60, 0);
    void* b = lim->Alloc(40, 0); // exactly the limit
    ASSERT_TRUE(a && b);
    EXPECT_EQ(lim->Alloc(1, 0), nullptr);
    // Two headers: the limited manager's own and the root's.
    EXPECT_EQ(Stats(root).currentBytes, 116u);
    lim->Free(a);
    void* c = lim->Alloc(60, 0);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(lim->Alloc(1, 0), nullptr);
    lim->Free(b);
    lim->Free(c);
    EXPECT_EQ(static_cast<core::TMemMgrLimit*>(lim)->GetBytesInUse(), 0u);
    EXPECT_EQ(Stats(root).currentBytes, 0u);

    lim->SetLimit(api::MEM_NO_LIMIT);
    void* big = lim->Alloc(1 << 20, 0);
    EXPECT_NE(big, nullptr);
    lim->Free(big);
    // The size is 2^64 - 9: one 8-byte header still fits in 64 bits, a second one for the root
    // does not. The request fails even though no limit is set.
    EXPECT_EQ(lim->Alloc(~0ull - 8, 0), nullptr);

    api::IMemoryManager* none = nullptr;
    EXPECT_EQ(lim->CreateChild(0, &none), api::ERR_UNSUPPORTED);
    EXPECT_EQ(none, nullptr);
    api::ILimitedMManager* nested = nullptr;
    ASSERT_EQ(lim->CreateLimited(0, 10, &nested), api::OK);
    // The nested manager applies its own limit of 10, although lim has none at this point.
    EXPECT_EQ(nested->Alloc(11, 0), nullptr);
    void* n = nested->Alloc(10, 0);
    EXPECT_NE(n, nullptr);
    nested->Free(n);
    EXPECT_GT(lim->GetPhysicalMemory(), 0u);
    nested->Release();
    lim->Release();
    EXPECT_EQ(Stats(root).currentBytes, 0u);
}

TEST(MemMgr, LimitedManagerWithoutParent) {
    core::TMemMgrLimit lim(nullptr, 0);
    api::MemoryStats s{};
    EXPECT_EQ(lim.GetStats(&s), api::ERR_NOSERVICE);
    EXPECT_EQ(lim.Verify(), api::ERR_NOSERVICE);
    EXPECT_EQ(lim.Alloc(8, 0), nullptr);
    lim.Free(nullptr);
}

TEST(MemMgr, ConcurrentUseKeepsCountsRight) {
    core::TMemMgr root(nullptr, 0);
    api::ILimitedMManager* lim = nullptr;
    // Each thread holds one 64-byte block at a time, so four threads stay far below this limit and
    // no request is refused on its account.
    ASSERT_EQ(root.CreateLimited(0, 1000 * 64, &lim), api::OK);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 2000; ++i) {
                void* p = lim->Alloc(64, 0);
                void* q = root.Alloc(32, 0);
                lim->Free(p);
                root.Free(q);
            }
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(static_cast<core::TMemMgrLimit*>(lim)->GetBytesInUse(), 0u);
    api::MemoryStats s = Stats(root);
    EXPECT_EQ(s.currentBytes, 0u);
    // 4 threads with 2000 rounds of two blocks each send 16000 allocations to the root. A lost
    // counter update would show as a difference here or as bytes left over above.
    EXPECT_EQ(s.allocCount, s.freeCount);
    lim->Release();
}

TEST(MemMgr, StatisticsAtDestruction) {
    testsupport::FixedClock clock;
    const struct {
        // Exactly 1048576 bytes still prints as 1024kB; one byte more switches to MB. The division
        // drops the remainder, so 1500 bytes become 1kB.
        uint64_t peak;
        const char* line;
    } cases[] = {
        {0x100000, "Peak usage 1024kB (1048576 bytes), leak 0 bytes"},
        {0x100001, "Peak usage 1MB (1048577 bytes), leak 0 bytes"},
        {1500, "Peak usage 1kB (1500 bytes), leak 0 bytes"},
    };
    for (const auto& c : cases) {
        testsupport::CapturedLog cap("", 0xFF);
        {
            // The inner block ends the manager's life before the lines are checked, as the
            // destructor is what writes them.
            core::TMemMgr mm(&cap.log, 0);
            mm.Free(mm.Alloc(c.peak, 0));
        }
        ASSERT_EQ(cap.stream.lines.size(), 4u);
        const std::string head = "2026-12-12 13:04:05.678,I,";
        EXPECT_EQ(cap.stream.lines[0].rfind(head, 0), 0u);
        // Empty name: 10 spaces plus the indentation delta of 4.
        auto text = [&](size_t i) { return cap.stream.lines[i].substr(cap.stream.lines[i].find(",,") + 2); };
        EXPECT_EQ(text(0), std::string(14, ' ') + "MemoryManager statistic:\n");
        EXPECT_EQ(text(1), std::string(14, ' ') + c.line + "\n");
        EXPECT_EQ(text(2), std::string(14, ' ') + "    Malloc   1\n");
        EXPECT_EQ(text(3), std::string(14, ' ') + "    Free     1\n");
    }
    // What is never freed is reported as the leak.
    testsupport::CapturedLog cap("", 0xFF);
    // Declared outside the block because the pointer is still needed after the manager is gone.
    void* leaked;
    {
        core::TMemMgr mm(&cap.log, 0);
        leaked = mm.Alloc(10, 0);
        std::memset(leaked, 1, 10);
    }
    EXPECT_NE(cap.stream.lines[1].find("leak 10 bytes"), std::string::npos);
    // Destroying the manager does not free the block. The pointer handed out lies 8 bytes past the
    // start of the real allocation, so free needs it moved back by the header.
    std::free(static_cast<uint8_t*>(leaked) - 8);
}

struct Widget : api::CMemBased<Widget> {
    // New passes the manager first and then its remaining arguments, so a class built on CMemBased
    // needs a constructor of this shape.
    Widget(api::IMemoryManager* mm, int v) : api::CMemBased<Widget>(mm), value(v) {}
    int value;
};

TEST(MemMgr, MemBasedObjectsLiveInTheirManager) {
    core::TMemMgr mm(nullptr, 0);
    Widget* w = Widget::New(&mm, 42);
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(w->value, 42);
    EXPECT_EQ(w->GetMemoryManager(), &mm);
    // Only the object's own size is counted, without the manager's header.
    EXPECT_EQ(Stats(mm).currentBytes, sizeof(Widget));
    Widget::Delete(w);
    EXPECT_EQ(Stats(mm).currentBytes, 0u);
    // Without a manager the result is null; there is no fallback to the global heap.
    EXPECT_EQ(Widget::New(nullptr, 1), nullptr);

    api::CMemBlock block(&mm);
    ASSERT_TRUE(block.Alloc(32, api::MEM_ZERO));
    EXPECT_EQ(block.Size(), 32u);
    EXPECT_EQ(Stats(mm).currentBytes, 32u);
    // Reset hands the memory back at once, without waiting for the block object to go out of
    // scope.
    block.Reset();
    EXPECT_EQ(Stats(mm).currentBytes, 0u);
}

} // namespace
