// The write hold a writable ReFS v3 mount writes through: reads see the held
// bytes over the device's while the device is untouched; Keep hands the
// device every write, flush and discard in the order they came (so a cut
// during it leaves what a cut of the unheld writes would); Drop leaves the
// device as it was; the cap, no memory and a device refusing a write are
// answered with their status.
#include <algorithm>
#include <random>
#include <utility>
#include <vector>
#include <gtest/gtest.h>
#include "api/status_fs.h"
#include "core/memmgr.h"
#include "fslib/refswritehold.h"
#include "imagedevice.h"
#include "unix_test_doubles.h"

namespace {

using namespace VORN;
using Bytes = std::vector<uint8_t>;
constexpr uint64_t kDeviceBytes = 64 * 1024;

Bytes Pattern(uint64_t n, uint32_t seed) {
    Bytes b(n);
    for (uint64_t i = 0; i < n; ++i) b[i] = uint8_t(seed * 131 + i * 7 + (i >> 9));
    return b;
}

class RefsWriteHold : public ::testing::Test {
protected:
    void TearDown() override {
        api::MemoryStats st{};
        ASSERT_EQ(mm.GetStats(&st), api::OK);
        EXPECT_EQ(st.currentBytes, 0u);
    }
    core::TMemMgr mm{nullptr, 0};
    const Bytes initial = Pattern(kDeviceBytes, 1);
    testsupport::ImageDevice dev{Bytes(initial)};
};

// Random writes (some of zeros), flushes and discards against a model of
// the bytes: every read through the hold matches the model while the device
// keeps its bytes and sees no write; Keep then leaves the model on the
// device, its writes and flushes in the order they were made, repeats
// included.
TEST_F(RefsWriteHold, HeldWritesReadBackAndReachTheDeviceInOrder) {
    std::mt19937 rng(7);
    Bytes model = initial;
    std::vector<std::pair<uint64_t, uint64_t>> issued, discards;
    std::vector<size_t> flushes;
    // A flush with nothing held before it, or right after another, asks the
    // device for nothing more.
    bool held = false, flushed = false;
    {
        CRefsWriteHold hold(&mm, &dev);
        for (int step = 0; step < 400; ++step) {
            const uint64_t at = rng() % kDeviceBytes;
            const uint64_t n = 1 + rng() % std::min<uint64_t>(9000, kDeviceBytes - at);
            switch (rng() % 8) {
            case 0: {
                ASSERT_EQ(hold.WriteBytes(&at, nullptr, n, api::RW_FLAG_ZERO), api::OK);
                std::fill(model.begin() + at, model.begin() + at + n, 0);
                issued.emplace_back(at, n);
                held = true, flushed = false;
                break;
            }
            case 1:
                ASSERT_EQ(hold.Flush(), api::OK);
                if (held && !flushed) flushes.push_back(issued.size());
                flushed = true;
                break;
            case 2:
                ASSERT_EQ(hold.Discard(&at, &n, 0), api::OK);
                discards.emplace_back(at, n);
                held = true, flushed = false;
                break;
            case 3:
            case 4: {
                const Bytes data = Pattern(n, uint32_t(step + 2));
                ASSERT_EQ(hold.WriteBytes(&at, data.data(), n, 0), api::OK);
                std::copy(data.begin(), data.end(), model.begin() + at);
                issued.emplace_back(at, n);
                held = true, flushed = false;
                break;
            }
            default: {
                Bytes got(n);
                ASSERT_EQ(hold.ReadBytes(&at, got.data(), n, 0), api::OK);
                ASSERT_TRUE(std::equal(got.begin(), got.end(), model.begin() + at)) << "step " << step;
            }
            }
        }
        Bytes all(kDeviceBytes);
        const uint64_t zero = 0;
        ASSERT_EQ(hold.ReadBytes(&zero, all.data(), all.size(), 0), api::OK);
        EXPECT_TRUE(all == model);
        EXPECT_TRUE(dev.writes.empty());
        EXPECT_TRUE(dev.discards.empty());
        EXPECT_TRUE(dev.Memory() == initial);
        dev.acceptDiscards = true;
        EXPECT_EQ(hold.Keep(), api::OK);
        EXPECT_FALSE(hold.Holding());
    }
    EXPECT_TRUE(dev.Memory() == model);
    EXPECT_EQ(dev.writes, issued);
    EXPECT_EQ(dev.flushes, flushes);
    EXPECT_EQ(dev.discards, discards);
}

// Dropped, the hold leaves the device byte for byte; reads go to the device
// again.
TEST_F(RefsWriteHold, DropLeavesTheDeviceAsItWas) {
    CRefsWriteHold hold(&mm, &dev);
    const Bytes data = Pattern(8192, 9);
    const uint64_t at = 4096;
    ASSERT_EQ(hold.WriteBytes(&at, data.data(), data.size(), 0), api::OK);
    ASSERT_EQ(hold.Flush(), api::OK);
    EXPECT_EQ(hold.HeldBytes(), 8192u);
    hold.Drop();
    EXPECT_FALSE(hold.Holding());
    Bytes got(8192);
    ASSERT_EQ(hold.ReadBytes(&at, got.data(), got.size(), 0), api::OK);
    EXPECT_TRUE(std::equal(got.begin(), got.end(), initial.begin() + at));
    EXPECT_TRUE(dev.writes.empty());
    EXPECT_TRUE(dev.flushes.empty());
    EXPECT_TRUE(dev.Memory() == initial);
}

// What the hold refuses (a write past its cap, or one without memory) it
// answers, refuses every write after it, and is never kept: Keep writes
// nothing and answers the refusal.
TEST_F(RefsWriteHold, RefusedWritesAreNeverKept) {
    const Bytes data = Pattern(4096, 3);
    struct Case {
        const char* name;
        uint64_t limit;
        uint64_t failAt;   // the memory manager's allocation to refuse
        api::status_t status;
    };
    const Case cases[] = {
        {"past the cap", 8192, 0, api::ERR_FS_TRANSTOOBIG},
        {"no memory for the bytes", CRefsWriteHold::kDefaultLimit, 5, api::ERR_NOMEMORY},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        unixtest::FailingMemory memory;
        {
            CRefsWriteHold hold(&memory, &dev, c.limit);
            uint64_t at = 0;
            // The first write takes the two arrays and its bytes.
            ASSERT_EQ(hold.WriteBytes(&at, data.data(), data.size(), 0), api::OK);
            memory.failAt = c.failAt;
            at = 8192;
            EXPECT_EQ(hold.WriteBytes(&at, data.data(), data.size(), 0), api::OK);   // room for one more
            at = 16384;
            EXPECT_EQ(hold.WriteBytes(&at, data.data(), data.size(), 0), c.status);
            EXPECT_EQ(hold.Refusal(), c.status);
            at = 0;
            EXPECT_EQ(hold.WriteBytes(&at, data.data(), 1, 0), c.status);
            EXPECT_EQ(hold.Flush(), c.status);
            EXPECT_EQ(hold.Keep(), c.status);
        }
        EXPECT_EQ(memory.live, 0);
        EXPECT_TRUE(dev.writes.empty());
        EXPECT_TRUE(dev.Memory() == initial);
    }
}

// A device refusing a write during Keep stops it there with its status:
// the writes before it are on the device, none after it, and the hold
// holds nothing more.
TEST_F(RefsWriteHold, DeviceRefusingAWriteStopsKeep) {
    CRefsWriteHold hold(&mm, &dev);
    Bytes model = initial;
    for (uint64_t i = 0; i < 4; ++i) {
        const Bytes data = Pattern(4096, uint32_t(10 + i));
        const uint64_t at = i * 8192;
        ASSERT_EQ(hold.WriteBytes(&at, data.data(), data.size(), 0), api::OK);
        if (i < 2) std::copy(data.begin(), data.end(), model.begin() + at);
    }
    dev.failOnlyWrite = 2;
    EXPECT_EQ(hold.Keep(), api::ERR_WRITE);
    EXPECT_FALSE(hold.Holding());
    EXPECT_EQ(dev.writes.size(), 3u);
    EXPECT_TRUE(dev.Memory() == model);
}

} // namespace

// A write reaching past the device's end is refused at once with the
// status the device answers such a write with (it was held and failed only
// at Keep): nothing of it is held, and the hold goes on holding and keeps
// the writes around it.
TEST_F(RefsWriteHold, WritesPastTheDeviceEndAreRefusedAtOnce) {
    const Bytes data = Pattern(4096, 5);
    CRefsWriteHold hold(&mm, &dev);
    uint64_t at = 0;
    ASSERT_EQ(hold.WriteBytes(&at, data.data(), data.size(), 0), api::OK);
    const std::pair<uint64_t, uint64_t> past[] = {
        {kDeviceBytes - 512, 1024}, {kDeviceBytes, 1}, {kDeviceBytes + 4096, 4096}, {UINT64_MAX - 10, 10}};
    for (const auto& [offset, length] : past) {
        SCOPED_TRACE(offset);
        at = offset;
        EXPECT_EQ(hold.WriteBytes(&at, data.data(), length, 0), api::ERR_INVALIDARG);
        EXPECT_EQ(hold.WriteBytes(&at, nullptr, length, api::RW_FLAG_ZERO), api::ERR_INVALIDARG);
        EXPECT_EQ(hold.Refusal(), api::OK);
    }
    EXPECT_EQ(hold.HeldBytes(), data.size());
    // The last byte of the device is still the hold's to take.
    at = kDeviceBytes - 1;
    ASSERT_EQ(hold.WriteBytes(&at, data.data(), 1, 0), api::OK);
    EXPECT_TRUE(dev.writes.empty());
    EXPECT_EQ(hold.Keep(), api::OK);
    Bytes model = initial;
    std::copy(data.begin(), data.end(), model.begin());
    model[kDeviceBytes - 1] = data[0];
    EXPECT_EQ(dev.writes.size(), 2u);
    EXPECT_TRUE(dev.Memory() == model);
}
