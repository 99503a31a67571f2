#include <gtest/gtest.h>
#include <random>
#include <thread>
#include <vector>
#include "cache_env.h"
#include "rig.h"

namespace {

using namespace cachetest;

// The medium as the threads have written it, and which bytes are known
// (discarded ranges are not). Each thread owns one region, so each byte has
// one writer and the shadow needs no lock; the regions do not follow block
// boundaries, so the threads share blocks.
struct Shadow {
    explicit Shadow(const std::vector<uint8_t>& start) : data(start), known(start.size(), 1) {}
    std::vector<uint8_t> data;
    std::vector<uint8_t> known;
};

struct Region {
    uint64_t begin;
    uint64_t end;
};

void Worker(api::IDeviceRWBlock* dev, Shadow* shadow, Region region, uint32_t seed, int ops, uint32_t bs,
            std::vector<std::string>* errors) {
    std::mt19937_64 rng(seed);
    auto pick = [&](uint64_t lo, uint64_t hi) { return lo + rng() % (hi - lo + 1); };
    auto fail = [&](const std::string& what) {
        if (errors->size() < 10) errors->push_back(what);
    };
    const uint64_t span = region.end - region.begin;
    std::vector<uint8_t> buf;
    struct Op {
        int i;
        uint64_t kind, off, len;
    };
    std::vector<Op> history;
    for (int i = 0; i < ops && errors->empty(); ++i) {
        const uint64_t kind = rng() % 100;
        // Mostly a few blocks; sometimes more than either list holds.
        uint64_t len = kind % 10 == 0 ? pick(20 * bs, 40 * bs) : pick(1, 3 * bs);
        if (len > span) len = span;
        const uint64_t off = pick(region.begin, region.end - len);
        const uint32_t meta = rng() % 4 == 0 ? api::RW_FLAG_METADATA : 0;
        history.push_back({i, kind, off, len});
        api::status_t st = api::OK;
        if (kind < 35) {
            buf.assign(len, 0);
            st = ReadAt(dev, off, buf.data(), len, meta);
            for (uint64_t j = 0; st == api::OK && j < len; ++j) {
                if (shadow->known[off + j] && buf[j] != shadow->data[off + j]) {
                    // Name the operations that touched the byte.
                    std::string what = "read mismatch at " + std::to_string(off + j) + " op " + std::to_string(i) + ";";
                    for (const auto& h : history)
                        if (h.off <= off + j && off + j < h.off + h.len)
                            what += " op " + std::to_string(h.i) + " kind " + std::to_string(h.kind);
                    fail(what);
                    break;
                }
            }
        } else if (kind < 70) {
            buf.resize(len);
            for (auto& b : buf) b = uint8_t(rng());
            const uint32_t through = rng() % 8 == 0 ? api::RW_FLAG_WRITE_THROUGH : 0;
            st = WriteAt(dev, off, buf.data(), len, meta | through);
            if (st == api::OK) {
                std::copy(buf.begin(), buf.end(), shadow->data.begin() + off);
                std::fill(shadow->known.begin() + off, shadow->known.begin() + off + len, 1);
            }
        } else if (kind < 78) {
            st = WriteAt(dev, off, nullptr, len, meta | api::RW_FLAG_ZERO);
            if (st == api::OK) {
                std::fill(shadow->data.begin() + off, shadow->data.begin() + off + len, 0);
                std::fill(shadow->known.begin() + off, shadow->known.begin() + off + len, 1);
            }
        } else if (kind < 83) {
            const uint64_t o = off, l = len;
            st = dev->Discard(&o, &l, 0);
            if (st == api::OK) std::fill(shadow->known.begin() + off, shadow->known.begin() + off + len, 0);
        } else if (kind < 88) {
            st = dev->Flush();
        } else {
            st = ReadAt(dev, off, nullptr, len, meta | api::RW_FLAG_PREFETCH);
        }
        if (st != api::OK) fail("op " + std::to_string(i) + " kind " + std::to_string(kind) + " failed");
    }
}

void CheckMedium(FileDevice* file, const Shadow& shadow, const char* when) {
    const auto bytes = file->FileBytes(0, shadow.data.size());
    uint64_t bad = 0, first = 0;
    for (uint64_t j = 0; j < bytes.size(); ++j) {
        if (shadow.known[j] && bytes[j] != shadow.data[j] && bad++ == 0) first = j;
    }
    EXPECT_EQ(bad, 0u) << when << ": first difference at " << first;
}

void RunStress(uint32_t bs, uint64_t dataBlocks, uint64_t metaBlocks, int threads, int ops) {
    const uint64_t size = uint64_t(threads) * 96 * bs + 1234; // the last block is short
    Rig r(bs, dataBlocks, size, metaBlocks);
    ASSERT_TRUE(r.Ok());
    const auto start = Pattern(size, 99);
    r.file->FillFile(0, start);
    Shadow shadow(start);

    std::vector<Region> regions;
    for (int t = 0; t < threads; ++t) {
        const uint64_t b = t == 0 ? 0 : uint64_t(t) * (size / threads) + 777 * t;
        const uint64_t e = t + 1 == threads ? size : uint64_t(t + 1) * (size / threads) + 777 * (t + 1);
        regions.push_back({b, e});
    }
    std::vector<std::vector<std::string>> errors(threads);
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t)
        pool.emplace_back(Worker, r.dev, &shadow, regions[t], 1000 + t, ops, bs, &errors[t]);
    for (auto& th : pool) th.join();
    for (int t = 0; t < threads; ++t)
        for (const auto& e : errors[t]) ADD_FAILURE() << "thread " << t << ": " << e;

    // Through the cache, then on the medium after a flush and after closing.
    std::vector<uint8_t> all(size);
    ASSERT_EQ(ReadAt(r.dev, 0, all.data(), size), api::OK);
    uint64_t bad = 0;
    for (uint64_t j = 0; j < size; ++j) bad += shadow.known[j] && all[j] != shadow.data[j];
    EXPECT_EQ(bad, 0u) << "read back through the cache";
    ASSERT_EQ(r.dev->Flush(), api::OK);
    EXPECT_EQ(r.Dirty(), 0u);
    CheckMedium(r.file.get(), shadow, "after flush");
    ASSERT_EQ(r.dev->Close(), api::OK);
    CheckMedium(r.file.get(), shadow, "after close");
}

TEST(CacheStress, RandomMixFromSeveralThreadsMatchesTheShadow) {
    // Small lists: constant replacement, many requests past the cache, the
    // flush thread busy (two dirty data blocks wake it).
    RunStress(4096, 24, 8, 4, 2000);
}

TEST(CacheStress, SmallBlocksAndDataOnly) { RunStress(512, 40, 0, 3, 2000); }

} // namespace
