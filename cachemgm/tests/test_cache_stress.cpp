#include <gtest/gtest.h>
#include <algorithm>
#include <atomic>
#include <random>
#include <thread>
#include <vector>
#include "cache_env.h"
#include "file_env.h"
#include "rig.h"
#include "sanitized.h"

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

// What the workers drive: a cached block device or a cached file.
class Target {
public:
    virtual ~Target() = default;
    virtual api::status_t Read(uint64_t off, void* buf, uint64_t len, bool meta) = 0;
    virtual api::status_t Write(uint64_t off, const void* buf, uint64_t len, bool meta, bool through) = 0;
    virtual api::status_t Zero(uint64_t off, uint64_t len, bool meta) = 0;
    // False when the target has no discard; the range then stays known.
    virtual bool Discard(uint64_t off, uint64_t len, api::status_t* st) = 0;
    virtual api::status_t Flush() = 0;
    virtual api::status_t Prefetch(uint64_t off, uint64_t len, bool meta) = 0;
};

class DeviceTarget final : public Target {
public:
    explicit DeviceTarget(api::IDeviceRWBlock* d) : m_d(d) {}
    api::status_t Read(uint64_t off, void* buf, uint64_t len, bool meta) override {
        return ReadAt(m_d, off, buf, len, meta ? api::RW_FLAG_METADATA : 0);
    }
    api::status_t Write(uint64_t off, const void* buf, uint64_t len, bool meta, bool through) override {
        return WriteAt(m_d, off, buf, len,
                       (meta ? api::RW_FLAG_METADATA : 0) | (through ? api::RW_FLAG_WRITE_THROUGH : 0));
    }
    api::status_t Zero(uint64_t off, uint64_t len, bool meta) override {
        return WriteAt(m_d, off, nullptr, len, (meta ? api::RW_FLAG_METADATA : 0) | api::RW_FLAG_ZERO);
    }
    bool Discard(uint64_t off, uint64_t len, api::status_t* st) override {
        *st = m_d->Discard(&off, &len, 0);
        return true;
    }
    api::status_t Flush() override { return m_d->Flush(); }
    api::status_t Prefetch(uint64_t off, uint64_t len, bool meta) override {
        return ReadAt(m_d, off, nullptr, len, (meta ? api::RW_FLAG_METADATA : 0) | api::RW_FLAG_PREFETCH);
    }

private:
    api::IDeviceRWBlock* m_d;
};

// Files are data only and never written through.
class FileTarget final : public Target {
public:
    explicit FileTarget(api::IFile* f) : m_f(f) {}
    api::status_t Read(uint64_t off, void* buf, uint64_t len, bool) override { return m_f->Read(&off, buf, len); }
    api::status_t Write(uint64_t off, const void* buf, uint64_t len, bool, bool) override {
        return m_f->Write(&off, buf, len);
    }
    api::status_t Zero(uint64_t off, uint64_t len, bool) override { return m_f->Zero(&off, len); }
    bool Discard(uint64_t, uint64_t, api::status_t* st) override {
        *st = api::OK;
        return false;
    }
    api::status_t Flush() override { return m_f->Flush(); }
    api::status_t Prefetch(uint64_t off, uint64_t len, bool) override { return m_f->Prefetch(&off, len, 0); }

private:
    api::IFile* m_f;
};

void Worker(Target* dev, Shadow* shadow, Region region, uint32_t seed, int ops, uint32_t bs,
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
        const bool meta = rng() % 4 == 0;
        history.push_back({i, kind, off, len});
        api::status_t st = api::OK;
        if (kind < 35) {
            buf.assign(len, 0);
            st = dev->Read(off, buf.data(), len, meta);
            // Plain pointers: the sanitizer tree builds without optimisation,
            // where every vector index is a call.
            const uint8_t* got = buf.data();
            const uint8_t* want = shadow->data.data() + off;
            const uint8_t* known = shadow->known.data() + off;
            for (uint64_t j = 0; st == api::OK && j < len; ++j) {
                if (known[j] && got[j] != want[j]) {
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
            for (uint8_t *b = buf.data(), *end = b + len; b != end; ++b) *b = uint8_t(rng());
            st = dev->Write(off, buf.data(), len, meta, rng() % 8 == 0);
            if (st == api::OK) {
                std::copy(buf.begin(), buf.end(), shadow->data.begin() + off);
                std::fill(shadow->known.begin() + off, shadow->known.begin() + off + len, 1);
            }
        } else if (kind < 78) {
            st = dev->Zero(off, len, meta);
            if (st == api::OK) {
                std::fill(shadow->data.begin() + off, shadow->data.begin() + off + len, 0);
                std::fill(shadow->known.begin() + off, shadow->known.begin() + off + len, 1);
            }
        } else if (kind < 83) {
            if (dev->Discard(off, len, &st) && st == api::OK)
                std::fill(shadow->known.begin() + off, shadow->known.begin() + off + len, 0);
        } else if (kind < 88) {
            st = dev->Flush();
        } else {
            st = dev->Prefetch(off, len, meta);
        }
        if (st != api::OK) fail("op " + std::to_string(i) + " kind " + std::to_string(kind) + " failed");
    }
}

// Several threads, each on its own region; the regions do not follow block
// boundaries. Ends with the whole range read back through the cache.
void RunWorkers(Target* target, Shadow* shadow, uint64_t size, int threads, int ops, uint32_t bs) {
    // Under the sanitizers each thread runs the first 30 % of its sequence.
    ops = static_cast<int>(testsupport::Entries(static_cast<size_t>(ops), static_cast<size_t>(ops) * 3 / 10));
    std::vector<Region> regions;
    for (int t = 0; t < threads; ++t) {
        const uint64_t b = t == 0 ? 0 : uint64_t(t) * (size / threads) + 777 * t;
        const uint64_t e = t + 1 == threads ? size : uint64_t(t + 1) * (size / threads) + 777 * (t + 1);
        regions.push_back({b, e});
    }
    std::vector<std::vector<std::string>> errors(threads);
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t)
        pool.emplace_back(Worker, target, shadow, regions[t], 1000 + t, ops, bs, &errors[t]);
    for (auto& th : pool) th.join();
    for (int t = 0; t < threads; ++t)
        for (const auto& e : errors[t]) ADD_FAILURE() << "thread " << t << ": " << e;

    std::vector<uint8_t> all(size);
    ASSERT_EQ(target->Read(0, all.data(), size, false), api::OK);
    uint64_t bad = 0;
    for (uint64_t j = 0; j < size; ++j) bad += shadow->known[j] && all[j] != shadow->data[j];
    EXPECT_EQ(bad, 0u) << "read back through the cache";
}

void CheckMedium(FileDevice* file, const Shadow& shadow, const char* when) {
    const auto bytes = file->FileBytes(0, shadow.data.size());
    uint64_t bad = 0, first = 0;
    for (uint64_t j = 0; j < bytes.size(); ++j) {
        if (shadow.known[j] && bytes[j] != shadow.data[j] && bad++ == 0) first = j;
    }
    EXPECT_EQ(bad, 0u) << when << ": first difference at " << first;
}

void RunStress(uint32_t bs, uint64_t dataBlocks, uint64_t metaBlocks, int threads, int ops,
               Transfers transfers = Transfers::Unsaid) {
    const uint64_t size = uint64_t(threads) * 96 * bs + 1234; // the last block is short
    Rig r(bs, dataBlocks, size, metaBlocks, 0x0F, false, transfers);
    ASSERT_TRUE(r.Ok());
    const auto start = Pattern(size, 99);
    r.file->FillFile(0, start);
    Shadow shadow(start);
    DeviceTarget target(r.dev);
    RunWorkers(&target, &shadow, size, threads, ops, bs);

    // On the medium after a flush and after closing.
    ASSERT_EQ(r.dev->Flush(), api::OK);
    EXPECT_EQ(r.Dirty(), 0u);
    CheckMedium(r.file.get(), shadow, "after flush");
    ASSERT_EQ(r.dev->Close(), api::OK);
    CheckMedium(r.file.get(), shadow, "after close");
    // A medium that did not vouch for itself sees one transfer at a time; one
    // that did sees them overlap, so a return to locking it fails here.
    if (transfers == Transfers::Parallel)
        EXPECT_GE(r.file->MostInFlight(), 2);
    else
        EXPECT_EQ(r.file->MostInFlight(), 1);
}

TEST(CacheStress, RandomMixFromSeveralThreadsMatchesTheShadow) {
    // Small lists: constant replacement, many requests past the cache, the
    // flush thread busy (two dirty data blocks wake it).
    RunStress(4096, 24, 8, 4, 2000);
}

TEST(CacheStress, SmallBlocksAndDataOnly) { RunStress(512, 40, 0, 3, 2000, Transfers::Forwarded); }

// The medium takes reads and writes from several threads at once: write-backs,
// fills, run reads and writes past the cache overlap on the medium.
TEST(CacheStress, ParallelMediumRandomMixMatchesTheShadow) {
    RunStress(4096, 24, 8, 4, 2000, Transfers::Parallel);
    RunStress(512, 40, 0, 3, 2000, Transfers::Parallel);
}

// Copies that outrun small lists: each copier streams whole blocks (and now
// and then a partial one) through its own block-aligned region, pass after
// pass, and reads back what it wrote; the regions are neighbours, so an
// eviction gathers blocks another copier has just written or still holds. A
// reader walks all regions (checking only one nobody writes) and changes the
// blocks' kind; another thread flushes and prefetches. With failSpan that
// thread has the medium refuse every write once the copiers are a quarter
// through, until twenty of their writes were refused (or they are done): a
// refused write is made again until it is taken, a refused read or flush is
// let be, and nothing may be lost. Seeded, no sleeps.
void RunCopies(bool failSpan) {
    constexpr uint32_t bs = 4096;
    constexpr int copiers = 3;
    constexpr uint64_t regionBlocks = 48;
    const uint64_t size = (copiers + 1) * regionBlocks * bs;
    const uint64_t fixed = copiers * regionBlocks * bs; // the region nobody writes
    Rig r(bs, 20, size, 12, 0x0F, false, Transfers::Parallel);
    ASSERT_TRUE(r.Ok());
    const auto start = Pattern(size, 97);
    r.file->FillFile(0, start);
    Shadow shadow(start);
    const int passes = int(testsupport::Entries(24, 4));
    // 0 before the span, 1 in it, 2 after: a refusal is a fault only for a
    // call that began once the span was over.
    std::atomic<int> span{failSpan ? 0 : 2};
    std::atomic<uint64_t> writesDone{0}, refusals{0};
    std::atomic<int> copiersDone{0};
    auto refused = [&](api::status_t st, int began) { return st == api::ERR_WRITE && began < 2; };
    std::vector<std::vector<std::string>> errors(copiers + 2);
    auto fail = [&](int t, const std::string& what) {
        if (errors[t].size() < 10) errors[t].push_back(what);
    };
    std::vector<std::thread> pool;
    for (int t = 0; t < copiers; ++t) {
        pool.emplace_back([&, t] {
            std::mt19937_64 rng(500 + t);
            const uint64_t begin = uint64_t(t) * regionBlocks * bs;
            const uint32_t flags = t % 2 == 0 ? api::RW_FLAG_METADATA : 0;
            std::vector<uint8_t> buf, back;
            for (int pass = 0; pass < passes && errors[t].empty(); ++pass) {
                for (uint64_t at = 0; at < regionBlocks * bs && errors[t].empty();) {
                    // Mostly 1-3 whole blocks; sometimes a block's head only.
                    uint64_t len = rng() % 8 == 0 ? 1 + rng() % (bs - 1) : (1 + rng() % 3) * bs;
                    len = std::min(len, regionBlocks * bs - at);
                    buf.resize(len);
                    for (auto& b : buf) b = uint8_t(rng());
                    const uint64_t off = begin + at;
                    for (;;) {
                        const int began = span.load();
                        const api::status_t st = WriteAt(r.dev, off, buf.data(), len, flags);
                        if (st == api::OK) break;
                        if (!refused(st, began)) {
                            fail(t, "write at " + std::to_string(off));
                            break;
                        }
                        ++refusals;
                        std::this_thread::yield();
                    }
                    if (!errors[t].empty()) break;
                    ++writesDone;
                    std::copy(buf.begin(), buf.end(), shadow.data.begin() + long(off));
                    at = (at + len + bs - 1) / bs * bs;
                    // Read back a stretch of the region this thread alone writes.
                    const uint64_t from = begin + rng() % (regionBlocks * bs - bs);
                    const uint64_t n = std::min<uint64_t>(1 + rng() % (3 * bs), begin + regionBlocks * bs - from);
                    back.assign(n, 0);
                    const int began = span.load();
                    const api::status_t st = ReadAt(r.dev, from, back.data(), n, flags);
                    if (st != api::OK) {
                        if (!refused(st, began)) fail(t, "read at " + std::to_string(from));
                    } else if (!std::equal(back.begin(), back.end(), shadow.data.begin() + long(from))) {
                        fail(t, "read back at " + std::to_string(from) + " pass " + std::to_string(pass));
                    }
                }
            }
            ++copiersDone;
        });
    }
    pool.emplace_back([&] {
        std::mt19937_64 rng(600);
        std::vector<uint8_t> buf;
        for (int i = 0; i < passes * 150 && errors[copiers].empty(); ++i) {
            const uint64_t len = 1 + rng() % (4 * bs);
            const bool own = rng() % 2 == 0;
            const uint64_t off = own ? fixed + rng() % (size - fixed - len) : rng() % (fixed - len);
            buf.assign(len, 0);
            const int began = span.load();
            const api::status_t st = ReadAt(r.dev, off, buf.data(), len, 0);
            if (st != api::OK) {
                if (!refused(st, began)) fail(copiers, "read at " + std::to_string(off));
            } else if (own && !std::equal(buf.begin(), buf.end(), start.begin() + long(off))) {
                fail(copiers, "unwritten region at " + std::to_string(off));
            }
        }
    });
    pool.emplace_back([&] {
        std::mt19937_64 rng(700);
        const int rounds = passes * 20;
        for (int i = 0; i < rounds; ++i) {
            if (failSpan && i == rounds / 4) {
                const uint64_t quarter = uint64_t(copiers) * uint64_t(passes) * regionBlocks / 8;
                while (writesDone.load() < quarter && copiersDone.load() < copiers) std::this_thread::yield();
                span = 1;
                r.file->failWrites = true;
                while (refusals.load() < 20 && copiersDone.load() < copiers) {
                    // The flush is refused too while the span lasts.
                    const api::status_t st = r.dev->Flush();
                    if (st != api::OK && st != api::ERR_WRITE) fail(copiers + 1, "flush in the span");
                }
                r.file->failWrites = false;
                span = 2;
            }
            const int began = span.load();
            const api::status_t st = r.dev->Flush();
            if (st != api::OK && !refused(st, began)) fail(copiers + 1, "flush " + std::to_string(i));
            const uint64_t off = rng() % (size - 8 * bs);
            if (ReadAt(r.dev, off, nullptr, 8 * bs, api::RW_FLAG_PREFETCH) != api::OK)
                fail(copiers + 1, "prefetch " + std::to_string(i));
        }
        r.file->failWrites = false;
        span = 2;
    });
    for (auto& th : pool) th.join();
    for (size_t t = 0; t < errors.size(); ++t)
        for (const auto& e : errors[t]) ADD_FAILURE() << "thread " << t << ": " << e;

    EXPECT_TRUE(!failSpan || refusals.load() >= 20) << refusals.load() << " writes refused";
    // Evictions took their dirty neighbours along: more blocks than writes.
    const auto ev = r.Manager()->GetEvictionCounts();
    EXPECT_GT(ev.writes, 0u);
    EXPECT_GT(ev.blocks, ev.writes);

    ASSERT_EQ(r.dev->Flush(), api::OK);
    EXPECT_EQ(r.Dirty(), 0u);
    CheckMedium(r.file.get(), shadow, "after flush");
    ASSERT_EQ(r.dev->Close(), api::OK);
    CheckMedium(r.file.get(), shadow, "after close");
}

TEST(CacheStress, CopiesOutrunningTheCacheWhileOthersReadAndFlush) {
    RunCopies(false);
}

TEST(CacheStress, CopiesOutrunningTheCacheThroughASpanOfRefusedWrites) {
    RunCopies(true);
}

TEST(CacheStress, CachedFileFromSeveralThreadsMatchesTheShadow) {
    const uint32_t bs = 4096;
    const int threads = 4;
    const uint64_t size = uint64_t(threads) * 96 * bs + 1234;
    FileRig r(bs, 24);
    ASSERT_TRUE(r.Ok());
    const auto start = Pattern(size, 98);
    r.SetHostBytes("stress", start);
    api::IFile* f = nullptr;
    ASSERT_EQ(r.Open("stress", api::FILE_OPEN_RW | cachemgm::FILE_OPEN_CACHED, &f), api::OK);
    Shadow shadow(start);
    FileTarget target(f);
    RunWorkers(&target, &shadow, size, threads, 2000, bs);
    ASSERT_EQ(f->Flush(), api::OK);
    ASSERT_EQ(f->Close(), api::OK);
    EXPECT_EQ(r.HostBytes("stress"), shadow.data) << "the file after close";
}

} // namespace
