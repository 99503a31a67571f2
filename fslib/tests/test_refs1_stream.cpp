// The data path of ReFS v1 streams: sizes in the root data, byte reads and
// writes split at extent runs onto the device, holes, reads past the size
// and the valid size, and a seeded sequence against a model byte array.
#include <cstring>
#include <optional>
#include <set>
#include <map>
#include <array>
#include <random>
#include <vector>
#include <gtest/gtest.h>
#include "api/byteorder.h"
#include "fslib/refs1stream.h"
#include "fslib/refsstatus.h"
#include "fslib/refs1checkpoint.h"
#include "fslib/refs1table.h"
#include "imagedevice.h"
#include "refs1_test_util.h"
#include "sanitized.h"
#include "refs1allocstack.h"
#include "refs1cowtree.h"
#include "refs1extentrows.h"

namespace {

using namespace VORN;
using Bytes = std::vector<uint8_t>;
constexpr uint64_t kBlock = 16384;

Bytes Pattern(uint64_t bytes, uint32_t seed) {
    Bytes b(bytes);
    for (uint64_t i = 0; i < bytes; ++i) b[i] = uint8_t((i * 131 + seed) ^ (i >> 9));
    return b;
}

// Virtual 0..1 at 10, 2 at 40, a hole at 3..4, 5..7 at 20 (blocks).
struct Stream {
    Stream() : device(Pattern(64 * kBlock, 7)), rows({{0, 2, 10}, {2, 1, 40}, {5, 3, 20}}) {}
    // The stream's bytes as the runs place them (holes zero).
    Bytes Expected(uint64_t position, uint64_t length) {
        static const uint64_t where[] = {10, 11, 40, ~0ull, ~0ull, 20, 21, 22};
        Bytes out(length);
        for (uint64_t i = 0; i < length; ++i) {
            const uint64_t at = position + i, block = at / kBlock;
            out[i] = block < 8 && where[block] != ~0ull ? device.Memory()[where[block] * kBlock + at % kBlock] : 0;
        }
        return out;
    }
    testsupport::ImageDevice device;
    refs1test::ExtentRows rows;
    CmsStreamSizes1 sizes{8 * kBlock, 8 * kBlock, 8 * kBlock};
};

TEST(Refs1Stream, SizesLiveAtTwelveOfTheRootData) {
    uint8_t root[REFS1_STREAM_ROOT_MIN] = {};
    RefsBuildStreamSizes1({0x30000, 0x2A000, 0x1000}, root + REFS1_STREAM_SIZES_AT);
    EXPECT_EQ(api::GetLe64(root + 12), 0x30000u);
    EXPECT_EQ(api::GetLe64(root + 20), 0x2A000u);
    EXPECT_EQ(api::GetLe64(root + 28), 0x1000u);
    CmsStreamSizes1 s{1, 2, 3};
    EXPECT_EQ(RefsParseStreamSizes1(root, REFS1_STREAM_ROOT_MIN - 1, &s), api::ERR_INVALIDARG);
    EXPECT_EQ(s.size, 2u) << "left alone";
    EXPECT_EQ(RefsParseStreamSizes1(nullptr, 64, &s), api::ERR_INVALIDARG);
    ASSERT_EQ(RefsParseStreamSizes1(root, REFS1_STREAM_ROOT_MIN, &s), api::OK);
    EXPECT_EQ(s.allocated, 0x30000u);
    EXPECT_EQ(s.size, 0x2A000u);
    EXPECT_EQ(s.valid, 0x1000u);
}

TEST(Refs1Stream, ReadsCrossRunsAndHolesReadAsZeros) {
    Stream s;
    struct Case {
        uint64_t position, length;
    } cases[] = {{0, 8 * kBlock}, {kBlock + 100, 3 * kBlock}, {3 * kBlock - 1, 2}, {4 * kBlock + 5, 10},
                 {7 * kBlock + 16000, 384}, {0, 1}};
    for (const Case& c : cases) {
        Bytes got(c.length, 0xEE);
        ASSERT_EQ(RefsStreamIo1(&s.rows, &s.device, &s.sizes, c.position, got.data(), c.length, false), api::OK)
            << c.position;
        EXPECT_EQ(got, s.Expected(c.position, c.length)) << c.position;
    }
    // Each run is one device read: 0..1 joined, 2, 5..7 (the hole reads none).
    s.device.reads.clear();
    Bytes all(8 * kBlock);
    ASSERT_EQ(RefsStreamIo1(&s.rows, &s.device, &s.sizes, 0, all.data(), all.size(), false), api::OK);
    const std::vector<std::pair<uint64_t, uint64_t>> want = {{10 * kBlock, 2 * kBlock}, {40 * kBlock, kBlock},
                                                             {20 * kBlock, 3 * kBlock}};
    EXPECT_EQ(s.device.reads, want);
    EXPECT_TRUE(s.device.writes.empty());
}

TEST(Refs1Stream, WritesLandInTheirRunsAndNeverInAHole) {
    Stream s;
    s.sizes.valid = kBlock;
    const Bytes data = Pattern(2 * kBlock, 99);
    ASSERT_EQ(RefsStreamIo1(&s.rows, &s.device, &s.sizes, kBlock + 10, const_cast<uint8_t*>(data.data()),
                            data.size() - 20, true),
              api::OK);
    EXPECT_EQ(s.sizes.valid, 3 * kBlock - 10) << "the valid size follows the write";
    EXPECT_EQ(std::memcmp(&s.device.Memory()[11 * kBlock + 10], data.data(), kBlock - 10), 0);
    EXPECT_EQ(std::memcmp(&s.device.Memory()[40 * kBlock], data.data() + kBlock - 10, kBlock - 10), 0);
    // A write below the valid size leaves it.
    ASSERT_EQ(RefsStreamIo1(&s.rows, &s.device, &s.sizes, 0, const_cast<uint8_t*>(data.data()), 5, true), api::OK);
    EXPECT_EQ(s.sizes.valid, 3 * kBlock - 10);
    // Without a buffer zeros are written.
    ASSERT_EQ(RefsStreamIo1(&s.rows, &s.device, &s.sizes, 5 * kBlock + 3, nullptr, 2 * kBlock, true), api::OK);
    EXPECT_EQ(s.Expected(5 * kBlock + 3, 2 * kBlock), Bytes(2 * kBlock, 0));
    EXPECT_EQ(s.sizes.valid, 7 * kBlock + 3);

    // Ranges touching the hole or past the last row are refused with nothing written.
    s.device.writes.clear();
    const Bytes before = s.device.Memory();
    for (uint64_t position : {2 * kBlock + 1, 3 * kBlock, 4 * kBlock + kBlock - 1, 8 * kBlock, uint64_t{1} << 40}) {
        EXPECT_EQ(RefsStreamIo1(&s.rows, &s.device, &s.sizes, position, const_cast<uint8_t*>(data.data()),
                                kBlock, true),
                  api::ERR_INVALIDARG)
            << position;
    }
    EXPECT_TRUE(s.device.writes.empty());
    EXPECT_EQ(s.device.Memory(), before);
    EXPECT_EQ(s.sizes.valid, 7 * kBlock + 3);
    // A range that wraps is refused.
    uint8_t one = 0;
    EXPECT_EQ(RefsStreamIo1(&s.rows, &s.device, &s.sizes, ~0ull, &one, 2, false), api::ERR_INVALIDARG);
}

// Runs of one block each, none touching the next on the device, so that no
// two join: virtual block v lies at 2v + 1.
TEST(Refs1Stream, AWriteLooksEachRunUpOnceAndAHoleAnywhereStopsIt) {
    constexpr uint64_t kRuns = 200;
    struct Case {
        uint64_t first, runs; // blocks written
        int64_t hole;         // virtual block without a row, or -1
        uint64_t zeroFrom;    // blocks, zeros up to the write
    } cases[] = {{3, 10, -1, 3}, {0, 60, -1, 0}, {0, kRuns, -1, 0}, {5, 40, 30, 5}, {0, kRuns, 190, 0}, {20, 30, -1, 2}};
    for (const Case& c : cases) {
        std::vector<CmsExtent1> list;
        for (uint64_t v = 0; v < kRuns; ++v)
            if (int64_t(v) != c.hole) list.push_back({v, 1, 2 * v + 1});
        refs1test::ExtentRows rows(list);
        testsupport::ImageDevice device(Pattern((2 * kRuns + 2) * kBlock, 3));
        const Bytes before = device.Memory();
        CmsStreamSizes1 sizes{kRuns * kBlock, kRuns * kBlock, c.zeroFrom * kBlock};
        const Bytes data = Pattern(c.runs * kBlock, uint32_t(c.first));
        const api::status_t st = RefsStreamWriteFrom1(&rows, &device, &sizes, c.zeroFrom * kBlock, c.first * kBlock,
                                                      data.data(), data.size());
        const uint64_t walked = c.first + c.runs - c.zeroFrom;
        if (c.hole >= 0) {
            EXPECT_EQ(st, api::ERR_INVALIDARG) << c.first;
            EXPECT_TRUE(device.writes.empty()) << "nothing written before the hole was seen";
            EXPECT_EQ(device.Memory(), before);
            EXPECT_EQ(sizes.valid, c.zeroFrom * kBlock);
            continue;
        }
        ASSERT_EQ(st, api::OK) << c.first;
        // A write gathers 64 separate runs; those after them are looked up again.
        EXPECT_EQ(rows.lookups, walked > 64 ? 2 * walked - 64 : walked) << c.first;
        EXPECT_EQ(sizes.valid, (c.first + c.runs) * kBlock);
        for (uint64_t v = 0; v < kRuns; ++v) {
            const uint8_t* at = &device.Memory()[(2 * v + 1) * kBlock];
            const uint8_t* want = &before[(2 * v + 1) * kBlock];
            static const Bytes zeros(kBlock, 0);
            if (v >= c.zeroFrom && v < c.first) want = zeros.data();
            if (v >= c.first && v < c.first + c.runs) want = &data[(v - c.first) * kBlock];
            EXPECT_EQ(std::memcmp(at, want, kBlock), 0) << v;
        }
    }
}

TEST(Refs1Stream, RowsBeyondTheDeviceAreDamage) {
    struct Case {
        uint64_t physical, length;
    } cases[] = {{63, 2}, {64, 1}, {1ull << 50, 1}, {~0ull >> 14, 1}, {(~0ull >> 14) + 1, 4}};
    for (const Case& c : cases) {
        testsupport::ImageDevice device(Bytes(64 * kBlock, 0));
        refs1test::ExtentRows rows({{0, c.length, c.physical}});
        CmsStreamSizes1 sizes{};
        Bytes buffer(c.length * kBlock);
        EXPECT_EQ(RefsStreamIo1(&rows, &device, &sizes, 0, buffer.data(), buffer.size(), false), REFS_DISK_CORRUPT)
            << c.physical;
        EXPECT_EQ(RefsStreamIo1(&rows, &device, &sizes, 0, buffer.data(), buffer.size(), true), REFS_DISK_CORRUPT)
            << c.physical;
        EXPECT_TRUE(device.reads.empty());
        EXPECT_TRUE(device.writes.empty());
        EXPECT_EQ(sizes.valid, 0u);
    }
}

TEST(Refs1Stream, ReadsStopAtTheSizeAndGiveZerosPastTheValidSize) {
    Stream s;
    const CmsStreamSizes1 sizes{8 * kBlock, 6 * kBlock + 100, kBlock + 7};
    struct Case {
        uint64_t position, length, count;
    } cases[] = {{0, 8 * kBlock, 6 * kBlock + 100}, {kBlock, 10, 10}, {kBlock + 3, 10, 10},
                 {6 * kBlock + 99, 50, 1},      {6 * kBlock + 100, 50, 0}, {1ull << 62, 5, 0}, {5, 0, 0}};
    for (const Case& c : cases) {
        Bytes got(c.length, 0xEE);
        uint64_t count = 99;
        ASSERT_EQ(RefsReadStreamData1(&s.rows, &s.device, sizes, c.position, got.data(), c.length, &count), api::OK)
            << c.position;
        EXPECT_EQ(count, c.count) << c.position;
        Bytes want = s.Expected(c.position, c.count);
        for (uint64_t i = 0; i < c.count; ++i)
            if (c.position + i >= sizes.valid) want[i] = 0;
        want.resize(c.length, 0xEE);
        EXPECT_EQ(got, want) << c.position;
    }
    // Past the valid size nothing is read from the device, even over a hole.
    s.device.reads.clear();
    Bytes got(kBlock);
    uint64_t count = 0;
    ASSERT_EQ(RefsReadStreamData1(&s.rows, &s.device, sizes, 3 * kBlock, got.data(), kBlock, &count), api::OK);
    EXPECT_EQ(count, kBlock);
    EXPECT_TRUE(s.device.reads.empty());
    EXPECT_EQ(got, Bytes(kBlock, 0));
}

TEST(Refs1Stream, SeededWritesAndReadsMatchAModel) {
    constexpr uint64_t kVirtual = 48, kPhysical = 96;
    std::mt19937_64 rng(0x126C);
    for (uint32_t layout = 0; layout < 6; ++layout) {
        // Rows of 1..6 blocks on distinct physical blocks, some gaps left as holes.
        std::vector<uint64_t> free(kPhysical);
        for (uint64_t i = 0; i < kPhysical; ++i) free[i] = i;
        std::shuffle(free.begin(), free.end(), rng);
        std::vector<CmsExtent1> list;
        std::vector<int64_t> where(kVirtual, -1);
        uint64_t next = 0;
        for (uint64_t v = 0; v < kVirtual;) {
            const uint64_t n = std::min<uint64_t>(1 + rng() % 6, kVirtual - v);
            if (rng() % 5) {
                // Physical runs of n blocks: take a start whose run is free.
                const uint64_t start = free[next++] % (kPhysical - n);
                bool clash = false;
                for (const CmsExtent1& e : list)
                    clash |= start < e.physicalStart + e.length && e.physicalStart < start + n;
                if (!clash) {
                    list.push_back({v, n, start});
                    for (uint64_t i = 0; i < n; ++i) where[v + i] = int64_t(start + i);
                }
            }
            v += n;
        }
        refs1test::ExtentRows rows(list);
        testsupport::ImageDevice device(Pattern(kPhysical * kBlock, layout));
        CmsStreamSizes1 sizes{};
        for (uint32_t op = 0; op < 120; ++op) {
            const uint64_t position = rng() % (kVirtual * kBlock);
            const uint64_t length = 1 + rng() % std::min<uint64_t>(kVirtual * kBlock - position, 3 * kBlock);
            bool crossesHole = false;
            for (uint64_t b = position / kBlock; b <= (position + length - 1) / kBlock; ++b) crossesHole |= where[b] < 0;
            // Block by block: the per-byte model is too slow for a sanitizer build.
            auto modelBytes = [&] {
                Bytes m(length);
                for (uint64_t done = 0; done < length;) {
                    const uint64_t at = position + done, in = at % kBlock;
                    const uint64_t n = std::min(length - done, kBlock - in);
                    const int64_t p = where[at / kBlock];
                    if (p >= 0) std::memcpy(&m[done], &device.Memory()[uint64_t(p) * kBlock + in], n);
                    done += n;
                }
                return m;
            };
            if (rng() % 2) {
                const Bytes data = Pattern(length, op);
                const size_t writes = device.writes.size();
                const api::status_t st =
                    RefsStreamIo1(&rows, &device, &sizes, position, const_cast<uint8_t*>(data.data()), length, true);
                if (crossesHole) {
                    ASSERT_EQ(st, api::ERR_INVALIDARG);
                    ASSERT_EQ(device.writes.size(), writes) << "nothing written";
                    continue;
                }
                ASSERT_EQ(st, api::OK);
                ASSERT_EQ(modelBytes(), data) << layout << " " << op;
            } else {
                Bytes got(length);
                ASSERT_EQ(RefsStreamIo1(&rows, &device, &sizes, position, got.data(), length, false), api::OK);
                ASSERT_EQ(got, modelBytes()) << layout << " " << op;
            }
        }
    }
}

// Rows in a B+ extent table (range keys) answer every look-up as the same
// rows in a map do, across leaves, joins, holes and the end. The table has
// the range map's schema: the streams' own asks for an owning table.
TEST(Refs1Stream, ExtentTableAnswersAsTheRowList) {
    refs1test::World w;
    testsupport::ImageDevice device(Bytes(4096 * kBlock, 0));
    CmsSpace1 space;
    CmsCheckpoints1 checkpoints(&w.mm, &device, &space);
    ASSERT_EQ(checkpoints.Init(), api::OK);
    std::vector<CmsExtent1> list;
    std::mt19937_64 rng(0x120);
    uint64_t v = 0, p = 100;
    for (uint32_t i = 0; i < 600; ++i) {
        const uint64_t n = 1 + rng() % 40;
        // Now and then a hole, or a physical jump that stops a join.
        if (rng() % 4 == 0) v += 1 + rng() % 9;
        if (rng() % 3 == 0) p += 1 + rng() % 5;
        list.push_back({v, n, p});
        v += n;
        p += n;
    }
    refs1test::ExtentRows plain(list);
    {
        refs1store::CowTree tree(&w.mm, w.ctx.get(), refs1test::Fixed(kRefs1RangeMapSchema, 0x120), &device,
                                 &checkpoints, nullptr, 10, 20);
        ASSERT_EQ(tree.opened, api::OK);
        for (const CmsExtent1& e : list) {
            uint8_t value[REFS1_EXTENT_VALUE];
            RefsBuildExtent1(e, value);
            ASSERT_EQ(tree.table->Insert(w.ctx.get(), {16, value, REFS1_EXTENT_VALUE, value}, 50, 0, nullptr, nullptr),
                      api::OK);
        }
        ASSERT_EQ(w.ctx->Commit(false), api::OK);
        ASSERT_GE(tree.table->nodeCount, 3u) << "rows over several leaves";
        EXPECT_EQ(tree.table->rowCount, list.size());
        CmsExtentTableSource1 table(w.ctx.get(), tree.table);
        // Every block near a row's ends, where runs start, stop and join.
        std::set<uint64_t> blocks = {v, v + 1, v + 2};
        for (const CmsExtent1& e : list)
            for (uint64_t b : {e.virtualStart, e.virtualStart + 1, e.virtualStart + e.length - 1,
                               e.virtualStart + e.length})
                blocks.insert(b);
        if (list[0].virtualStart) blocks.insert(0);
        for (uint64_t block : blocks) {
            for (bool offset : {false, true}) {
                uint64_t p1 = 0, l1 = 0, o1 = 7, p2 = 1, l2 = 1, o2 = 8;
                ASSERT_EQ(RefsLookupExtent1(&plain, block, &p1, &l1, offset ? &o1 : nullptr), api::OK);
                ASSERT_EQ(RefsLookupExtent1(&table, block, &p2, &l2, offset ? &o2 : nullptr), api::OK) << block;
                ASSERT_EQ(p1, p2) << block;
                ASSERT_EQ(l1, l2) << block;
                if (offset) {
                    ASSERT_EQ(o1, o2) << block;
                }
            }
        }
        // And a read through either gives the same bytes.
        for (uint64_t i = 0; i < 4096 * kBlock; i += 4096) device.Memory()[i] = uint8_t(i >> 12);
        CmsStreamSizes1 sizes{};
        Bytes a(3 * 64 * kBlock), b(a.size());
        ASSERT_EQ(RefsStreamIo1(&plain, &device, &sizes, 5 * kBlock + 77, a.data(), a.size(), false), api::OK);
        ASSERT_EQ(RefsStreamIo1(&table, &device, &sizes, 5 * kBlock + 77, b.data(), b.size(), false), api::OK);
        EXPECT_EQ(a, b);
    }
}

// A stream's extent table beside the allocator stack, in one transaction
// context.
struct AllocatedStream {
    // volumePages: what the first allocator holds; deviceBlocks: the data device.
    explicit AllocatedStream(uint64_t volumePages = 64 * 4096, uint64_t deviceBlocks = 64)
        : stack(&memory), device(Bytes(deviceBlocks * kBlock, 0)), checkpoints(&memory, &device, &space),
          tree(&memory, stack.ctx.get(), refs1test::Fixed(kRefs1RangeMapSchema, 0x120), &device, &checkpoints,
               nullptr, 10, 20) {
        stack.host.pages = volumePages;
        EXPECT_EQ(stack.Init(), api::OK);
        EXPECT_EQ(checkpoints.Init(), api::OK);
        EXPECT_EQ(tree.opened, api::OK);
    }
    CmsTrCtx1* ctx() { return stack.ctx.get(); }
    CmsExtentTableSource1& source() {
        rows.emplace(ctx(), tree.table);
        return *rows;
    }
    std::optional<CmsExtentTableSource1> rows;
    uint64_t Used() const { return stack.second->totalPages - stack.second->freePages; }
    // Every row from the start, in order.
    std::vector<CmsExtent1> Rows() {
        std::vector<CmsExtent1> out;
        CmsExtentTableSource1 source(ctx(), tree.table);
        CmsExtent1 e{};
        api::status_t st = source.AtOrBefore(0, &e);
        if (st == REFS_NOT_FOUND) st = source.After(0, &e);
        while (st == api::OK) {
            out.push_back(e);
            st = source.Next(&e);
        }
        EXPECT_EQ(st, REFS_END_OF_WALK);
        return out;
    }
    api::status_t Allocate(uint64_t first, uint64_t count) {
        const api::status_t st = RefsAllocateStreamRange1(ctx(), tree.table, stack.second, 0x700, first, count);
        EXPECT_EQ(ctx()->Commit(false), api::OK);
        return st;
    }
    api::status_t Free(uint64_t first, uint64_t count) {
        const api::status_t st = RefsFreeStreamRange1(ctx(), tree.table, stack.second, 0x700, 4, first, count);
        EXPECT_EQ(ctx()->Commit(false), api::OK);
        return st;
    }
    core::TMemMgr memory{nullptr, 0};
    refs1store::AllocatorStack stack;
    testsupport::ImageDevice device;
    CmsSpace1 space;
    CmsCheckpoints1 checkpoints;
    refs1store::CowTree tree;
};

bool SameRows(const std::vector<CmsExtent1>& got, const std::vector<std::array<uint64_t, 3>>& want) {
    if (got.size() != want.size()) return false;
    for (size_t i = 0; i < got.size(); ++i)
        if (got[i].virtualStart != want[i][0] || got[i].length != want[i][1] || got[i].physicalStart != want[i][2])
            return false;
    return true;
}

TEST(Refs1StreamAlloc, AdjacentRunsJoinAndAMiddleFreeLeavesTwoRows) {
    AllocatedStream s;
    const uint64_t base = s.Used();
    ASSERT_EQ(s.Allocate(0, 8), api::OK);
    const std::vector<CmsExtent1> one = s.Rows();
    ASSERT_EQ(one.size(), 1u);
    const uint64_t p = one[0].physicalStart;
    // The allocator hands out the next blocks: one row.
    ASSERT_EQ(s.Allocate(8, 24), api::OK);
    EXPECT_TRUE(SameRows(s.Rows(), {{0, 32, p}}));
    EXPECT_EQ(s.Used() - base, 32u);
    // A middle free: head and tail stay, the blocks go back.
    ASSERT_EQ(s.Free(8, 8), api::OK);
    EXPECT_TRUE(SameRows(s.Rows(), {{0, 8, p}, {16, 16, p + 16}}));
    EXPECT_EQ(s.Used() - base, 24u);
    // Less than a whole unit, or a range whose units lie outside every row: nothing.
    ASSERT_EQ(s.Free(1, 3), api::OK);
    ASSERT_EQ(s.Free(33, 20), api::OK);
    EXPECT_EQ(s.Rows().size(), 2u);
    // Filling the gap: whatever blocks come, the rows cover 0..31 again.
    ASSERT_EQ(s.Allocate(8, 8), api::OK);
    uint64_t covered = 0;
    for (const CmsExtent1& e : s.Rows()) covered += e.virtualStart == covered ? e.length : 0;
    EXPECT_EQ(covered, 32u);
    // Freeing across rows and past the end takes everything back.
    ASSERT_EQ(s.Free(0, 1000), api::OK);
    EXPECT_TRUE(s.Rows().empty());
    EXPECT_EQ(s.Used(), base);
}

// Commits the context at each step; counts steps and write-backs, and
// fails the commit numbered failAt. hold: the steps commit nothing (the
// whole operation is one transaction step); failBeforeData fails a write
// just before its data goes down.
struct Steps final : CmsStreamSteps1 {
    explicit Steps(CmsTrCtx1* c) : ctx(c) {}
    api::status_t Commit() override {
        if (++commits == failAt) return api::ERR_WRITE;
        return hold ? api::OK : ctx->Commit(false);
    }
    api::status_t WriteBack() override {
        ++writeBacks;
        return api::OK;
    }
    api::status_t BeforeData(const CmsStreamSizes1&) override { return failBeforeData ? api::ERR_NOMEMORY : api::OK; }
    CmsTrCtx1* ctx;
    uint32_t commits = 0, writeBacks = 0, failAt = 0;
    bool hold = false, failBeforeData = false;
};

// A stream whose table keeps CRC-64 checksums of its data, or none.
struct SummedStream : AllocatedStream {
    explicit SummedStream(bool sums) : AllocatedStream(4096, 4096), steps(ctx()) {
        EXPECT_EQ(tree.table->SetChecksumMethod(ctx(), sums ? REFS1_CHECKSUM_CRC64 : 0, sums), api::OK);
        EXPECT_EQ(ctx()->Commit(false), api::OK);
    }
    api::status_t Write(uint64_t position, const Bytes& data) {
        uint64_t count = 0;
        api::status_t st = RefsWriteStream1(ctx(), tree.table, stack.second, 0x700, &steps, &device, &sizes, position,
                                            data.data(), data.size(), &count);
        if (!st) st = ctx()->Commit(false);
        return st;
    }
    api::status_t Read(uint64_t position, uint64_t length, Bytes* out) {
        out->assign(length, 0xEE);
        uint64_t count = 0;
        const api::status_t st =
            RefsReadStreamChecked1(ctx(), tree.table, &device, sizes, position, out->data(), length, &count);
        out->resize(count);
        return st;
    }
    // The device byte of a stream byte.
    uint8_t& DeviceByte(uint64_t position) {
        for (const CmsExtent1& e : Rows())
            if (position / kBlock >= e.virtualStart && position / kBlock < e.virtualStart + e.length)
                return device.Memory()[(e.physicalStart + position / kBlock - e.virtualStart) * kBlock +
                                       position % kBlock];
        ADD_FAILURE() << "no row holds " << position;
        static uint8_t none;
        return none;
    }
    Steps steps;
    CmsStreamSizes1 sizes{};
};

TEST(Refs1StreamAlloc, ChecksummedWritesCutRowsAndReadsCatchADamagedBlock) {
    for (const bool sums : {true, false}) {
        SCOPED_TRACE(sums ? "with checksums" : "without");
        SummedStream s(sums);
        // 300 blocks and a bit from byte 100: the zeros before it count too.
        const Bytes data = Pattern(300 * kBlock + 5000, 3);
        ASSERT_EQ(s.Write(100, data), api::OK);
        Bytes model(100, 0);
        model.insert(model.end(), data.begin(), data.end());
        uint64_t summed = 0;
        for (const CmsExtent1& e : s.Rows()) {
            EXPECT_EQ((e.flags & REFS1_EXTENT_CHECKSUMS) != 0, sums) << e.virtualStart;
            EXPECT_EQ(e.virtualStart % 4, 0u) << "rows are cut on whole clusters";
            if (e.flags & REFS1_EXTENT_CHECKSUMS) {
                EXPECT_LE(e.length, 128u) << "one 1024-byte record of CRC-64 covers 128 blocks";
                summed += e.length;
            }
        }
        EXPECT_EQ(summed, sums ? 304u : 0u) << "the 76 clusters written in, whole";
        Bytes got;
        ASSERT_EQ(s.Read(0, model.size(), &got), api::OK);
        ASSERT_EQ(got, model);
        // A few bytes inside one block: that block's checksum follows.
        const Bytes patch = Pattern(10, 9);
        ASSERT_EQ(s.Write(200 * kBlock + 7, patch), api::OK);
        std::copy(patch.begin(), patch.end(), model.begin() + 200 * kBlock + 7);
        ASSERT_EQ(s.Read(0, model.size(), &got), api::OK);
        ASSERT_EQ(got, model);
        // One damaged byte on the device: reads that take its block fail,
        // the others do not.
        s.DeviceByte(150 * kBlock + 3) ^= 0x40;
        model[150 * kBlock + 3] ^= 0x40;
        EXPECT_EQ(s.Read(0, model.size(), &got), sums ? REFS1_CHECKSUM_MISMATCH : api::OK);
        EXPECT_EQ(s.Read(150 * kBlock + 1000, 1, &got), sums ? REFS1_CHECKSUM_MISMATCH : api::OK);
        ASSERT_EQ(s.Read(0, 150 * kBlock, &got), api::OK);
        EXPECT_EQ(got, Bytes(model.begin(), model.begin() + 150 * kBlock));
        ASSERT_EQ(s.Read(151 * kBlock, 10 * kBlock, &got), api::OK);
        EXPECT_EQ(got, Bytes(model.begin() + 151 * kBlock, model.begin() + 161 * kBlock));
        // Rewriting the block mends it.
        const Bytes whole(model.begin() + 150 * kBlock, model.begin() + 151 * kBlock);
        ASSERT_EQ(s.Write(150 * kBlock, whole), api::OK);
        ASSERT_EQ(s.Read(0, model.size(), &got), api::OK);
        EXPECT_EQ(got, model);
    }
}

TEST(Refs1StreamAlloc, AFreeKeepsTheChecksumsOfTheBlocksKept) {
    SummedStream s(true);
    const Bytes data = Pattern(64 * kBlock, 5);
    ASSERT_EQ(s.Write(0, data), api::OK);
    // A middle free (two clusters) and the last cluster of the stream.
    ASSERT_EQ(s.Free(20, 8), api::OK);
    ASSERT_EQ(s.Free(60, 4), api::OK);
    const std::vector<CmsExtent1> rows = s.Rows();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].virtualStart, 0u);
    EXPECT_EQ(rows[0].length, 20u);
    EXPECT_EQ(rows[1].virtualStart, 28u);
    EXPECT_EQ(rows[1].length, 32u);
    for (const CmsExtent1& e : rows) EXPECT_TRUE(e.flags & REFS1_EXTENT_CHECKSUMS);
    // The kept blocks read back checked: their checksums moved with them.
    Bytes got;
    ASSERT_EQ(s.Read(0, 20 * kBlock, &got), api::OK);
    EXPECT_EQ(got, Bytes(data.begin(), data.begin() + 20 * kBlock));
    ASSERT_EQ(s.Read(28 * kBlock, 32 * kBlock, &got), api::OK);
    EXPECT_EQ(got, Bytes(data.begin() + 28 * kBlock, data.begin() + 60 * kBlock));
    // The hole the free left reads as zeros, also in a read across it.
    s.sizes = {60 * kBlock, 60 * kBlock, 60 * kBlock};
    Bytes model(data.begin(), data.begin() + 60 * kBlock);
    std::fill(model.begin() + 20 * kBlock, model.begin() + 28 * kBlock, 0);
    ASSERT_EQ(s.Read(0, model.size(), &got), api::OK);
    EXPECT_EQ(got, model);
    ASSERT_EQ(s.Read(22 * kBlock + 5, kBlock, &got), api::OK);
    EXPECT_EQ(got, Bytes(kBlock, 0));
    // And the tail's checksums are its own: a damaged tail block is caught.
    s.DeviceByte(40 * kBlock) ^= 1;
    EXPECT_EQ(s.Read(40 * kBlock, 1, &got), REFS1_CHECKSUM_MISMATCH);
    EXPECT_EQ(s.Read(0, model.size(), &got), REFS1_CHECKSUM_MISMATCH);
}

// A stream kept under CRC-32C (as the disk may say) takes writes: the
// pieces they cut carry CRC-32C of their blocks, so the data reads back,
// and a damaged block is caught.
TEST(Refs1StreamAlloc, AStreamUnderCrc32cReadsBackWhatWasWritten) {
    SummedStream s(true);
    // As a table read from the disk says: the writer sets only CRC-64.
    s.tree.table->dataMethod = REFS1_CHECKSUM_CRC32C;
    const Bytes data = Pattern(70000, 11);
    ASSERT_EQ(s.Write(0, data), api::OK);
    for (const CmsExtent1& e : s.Rows()) EXPECT_TRUE(e.flags & REFS1_EXTENT_CHECKSUMS) << e.virtualStart;
    Bytes got;
    ASSERT_EQ(s.Read(0, data.size(), &got), api::OK);
    EXPECT_EQ(got, data);
    // A rewrite inside a row that already has them.
    const Bytes patch = Pattern(100, 12);
    ASSERT_EQ(s.Write(33000, patch), api::OK);
    Bytes model = data;
    std::copy(patch.begin(), patch.end(), model.begin() + 33000);
    ASSERT_EQ(s.Read(0, model.size(), &got), api::OK);
    EXPECT_EQ(got, model);
    s.DeviceByte(50000) ^= 4;
    EXPECT_EQ(s.Read(0, model.size(), &got), REFS1_CHECKSUM_MISMATCH);
}

// A damaged row whose stored checksums do not cover its blocks (one entry
// for 64 blocks) is refused by a free that would carry them, before any row
// or cluster changes.
TEST(Refs1StreamAlloc, AFreeRefusesChecksumsShorterThanTheirRow) {
    SummedStream s(true);
    const uint64_t base = s.Used();
    ASSERT_EQ(s.Allocate(0, 64), api::OK);
    std::vector<CmsExtent1> rows = s.Rows();
    ASSERT_EQ(rows.size(), 1u);
    const CmsExtent1 plain = rows[0];
    uint8_t value[REFS1_EXTENT_VALUE + 8]{};
    RefsBuildExtent1(plain, value);
    api::PutLe16(value + 24, REFS1_EXTENT_CHECKSUMS);
    value[26] = REFS1_CHECKSUM_CRC64;
    value[27] = REFS1_CHECKSUM_HEADER;
    api::PutLe32(value + 28, 8);
    ASSERT_EQ(s.tree.table->Delete(s.ctx(), {16, value}, 0), api::OK);
    ASSERT_EQ(s.tree.table->Insert(s.ctx(), {16, value, sizeof(value), value}, 50, 0, nullptr, nullptr), api::OK);
    ASSERT_EQ(s.ctx()->Commit(false), api::OK);
    rows = s.Rows();
    ASSERT_EQ(rows.size(), 1u);
    ASSERT_TRUE(rows[0].flags & REFS1_EXTENT_CHECKSUMS);
    EXPECT_EQ(s.Free(20, 8), REFS_DISK_CORRUPT);
    EXPECT_EQ(s.Free(0, 4), REFS_DISK_CORRUPT);
    rows = s.Rows();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_TRUE(SameRows(rows, {{plain.virtualStart, plain.length, plain.physicalStart}}));
    EXPECT_TRUE(rows[0].flags & REFS1_EXTENT_CHECKSUMS);
    EXPECT_EQ(s.Used() - base, 64u);
    // A checked read of it answers the same.
    s.sizes = {64 * kBlock, 64 * kBlock, 64 * kBlock};
    Bytes got;
    EXPECT_EQ(s.Read(0, kBlock, &got), REFS_DISK_CORRUPT);
}

TEST(Refs1StreamAlloc, SeededGrowthAndFreesMatchAModel) {
    AllocatedStream s;
    const uint64_t base = s.Used();
    std::mt19937_64 rng(0x126C);
    std::map<uint64_t, uint64_t> model; // virtual block -> physical block
    constexpr uint64_t kClusters = 96;
    size_t most = 0, joined = 0;
    for (uint32_t op = 0; op < 400; ++op) {
        if (rng() % 3) {
            // A run of unallocated clusters.
            const uint64_t c = rng() % kClusters;
            uint64_t n = 0;
            while (n < 1 + rng() % 6 && c + n < kClusters && !model.count((c + n) * 4)) ++n;
            if (!n) continue;
            ASSERT_EQ(s.Allocate(c * 4, n * 4), api::OK) << op;
            // The new blocks are whatever the rows now say.
            for (const CmsExtent1& e : s.Rows())
                for (uint64_t i = 0; i < e.length; ++i)
                    if (e.virtualStart + i >= c * 4 && e.virtualStart + i < (c + n) * 4)
                        model[e.virtualStart + i] = e.physicalStart + i;
        } else {
            const uint64_t first = rng() % (kClusters * 4), count = 1 + rng() % 40;
            ASSERT_EQ(s.Free(first, count), api::OK) << op;
            uint64_t from = 0, n = 0;
            if (RefsRoundFreeRange1(first, count, 4, &from, &n))
                for (uint64_t b = from; b < from + n; ++b) model.erase(b);
        }
        // The rows say exactly what the model holds, on distinct blocks.
        std::map<uint64_t, uint64_t> seen;
        std::set<uint64_t> physical;
        uint64_t lastEnd = 0;
        for (const CmsExtent1& e : s.Rows()) {
            ASSERT_GE(e.virtualStart, lastEnd) << op;
            lastEnd = e.virtualStart + e.length;
            for (uint64_t i = 0; i < e.length; ++i) {
                seen[e.virtualStart + i] = e.physicalStart + i;
                ASSERT_TRUE(physical.insert(e.physicalStart + i).second) << op;
            }
        }
        ASSERT_EQ(seen, model) << op;
        ASSERT_EQ(s.Used() - base, model.size()) << op;
        most = std::max(most, model.size());
        for (const CmsExtent1& e : s.Rows()) joined += e.length > 24;
    }
    EXPECT_GT(most, 150u) << "the stream grew well past a few runs";
    EXPECT_GT(joined, 0u) << "runs were joined";
}

TEST(Refs1StreamAlloc, SizeChangesGoInClusterBatchesWithCommits) {
    AllocatedStream s;
    const uint64_t base = s.Used();
    constexpr uint64_t kGiB = 1ull << 30;
    Steps steps(s.ctx());
    CmsStreamSizes1 sizes{};
    bool changed = false;
    ASSERT_EQ(RefsSetStreamSize1(s.ctx(), s.tree.table, s.stack.second, 0x700, &steps, &sizes, kGiB, nullptr,
                                 &changed),
              api::OK);
    EXPECT_TRUE(changed);
    EXPECT_EQ(steps.commits, 128u + 16u) << "128 steps of 128 clusters, a write-back and commit every 1024";
    EXPECT_EQ(steps.writeBacks, 16u);
    EXPECT_EQ(sizes.allocated, kGiB);
    EXPECT_EQ(sizes.size, kGiB);
    EXPECT_EQ(sizes.valid, 0u) << "nothing written yet";
    EXPECT_EQ(s.Used() - base, kGiB / kBlock);
    uint64_t covered = 0;
    for (const CmsExtent1& e : s.Rows()) covered += e.virtualStart == covered ? e.length : 0;
    EXPECT_EQ(covered, kGiB / kBlock);

    // The same size in the same clusters: nothing to store.
    steps = Steps(s.ctx());
    ASSERT_EQ(RefsSetStreamSize1(s.ctx(), s.tree.table, s.stack.second, 0x700, &steps, &sizes, kGiB, nullptr,
                                 &changed),
              api::OK);
    EXPECT_FALSE(changed);
    EXPECT_EQ(steps.commits, 0u);

    // A shrink within the last cluster frees nothing; one to 100 KiB keeps 2 clusters.
    sizes.valid = 5000;
    ASSERT_EQ(RefsSetStreamSize1(s.ctx(), s.tree.table, s.stack.second, 0x700, &steps, &sizes, kGiB - 1, nullptr,
                                 &changed),
              api::OK);
    EXPECT_TRUE(changed);
    EXPECT_EQ(steps.commits, 0u);
    EXPECT_EQ(s.Used() - base, kGiB / kBlock);
    const uint64_t limit = 70000;
    ASSERT_EQ(RefsSetStreamSize1(s.ctx(), s.tree.table, s.stack.second, 0x700, &steps, &sizes, 100 * 1024, &limit,
                                 &changed),
              api::OK);
    EXPECT_EQ(sizes.allocated, 2 * REFS1_STREAM_CLUSTER_BYTES);
    EXPECT_EQ(sizes.size, 100u * 1024);
    EXPECT_EQ(sizes.valid, 70000u) << "the limit, below the new size";
    EXPECT_EQ(s.Used() - base, 8u);
    EXPECT_TRUE(SameRows(s.Rows(), {{0, 8, s.Rows()[0].physicalStart}}));
}

TEST(Refs1StreamAlloc, AFailedStepKeepsWhatTheStepsBeforeIt) {
    AllocatedStream s;
    Steps steps(s.ctx());
    steps.failAt = 3;
    CmsStreamSizes1 sizes{};
    bool changed = false;
    EXPECT_EQ(RefsSetStreamSize1(s.ctx(), s.tree.table, s.stack.second, 0x700, &steps, &sizes, 1000 * 65536ull,
                                 nullptr, &changed),
              api::ERR_WRITE);
    s.ctx()->Abort();
    EXPECT_TRUE(changed) << "two steps were committed";
    EXPECT_EQ(sizes.allocated, 256 * REFS1_STREAM_CLUSTER_BYTES);
    EXPECT_EQ(sizes.size, 0u);
    uint64_t covered = 0;
    for (const CmsExtent1& e : s.Rows()) covered += e.virtualStart == covered ? e.length : 0;
    EXPECT_EQ(covered, 256u * 4) << "the failed step's rows were rolled back";
    // A retry goes on from the clusters held.
    steps = Steps(s.ctx());
    ASSERT_EQ(RefsSetStreamSize1(s.ctx(), s.tree.table, s.stack.second, 0x700, &steps, &sizes, 1000 * 65536ull,
                                 nullptr, &changed),
              api::OK);
    EXPECT_EQ(sizes.allocated, 1000 * REFS1_STREAM_CLUSTER_BYTES);
    EXPECT_EQ(sizes.size, 1000 * 65536ull);
    covered = 0;
    for (const CmsExtent1& e : s.Rows()) covered += e.virtualStart == covered ? e.length : 0;
    EXPECT_EQ(covered, 1000u * 4);
    // More than the volume holds: the allocator's answer, the size kept.
    const CmsStreamSizes1 before = sizes;
    const api::status_t st = RefsSetStreamSize1(s.ctx(), s.tree.table, s.stack.second, 0x700, &steps, &sizes,
                                                5ull << 30, nullptr, &changed);
    s.ctx()->Abort();
    EXPECT_NE(st, api::OK);
    EXPECT_EQ(sizes.size, before.size);
    EXPECT_EQ(sizes.allocated % REFS1_STREAM_CLUSTER_BYTES, 0u);
    EXPECT_LE(sizes.allocated, 4ull << 30);
}

// Writes anywhere (growing the stream, zeros before them), truncations and
// growth by size, some of them rolled back, read back against a model byte
// array; with and without data checksums. A roll-back comes either from a
// write failing just before its data goes down (nothing changes) or after
// an operation that ran as one step: the rows and the allocator come back,
// and a write's bytes stay only where they overwrote blocks the stream
// held (data is written in place); with checksums only the first kind runs,
// since blocks rewritten under rolled-back checksums are damage by design.
TEST(Refs1StreamAlloc, SeededWritesTruncationsAndRollbacksMatchAModel) {
    for (const bool sums : {false, true}) {
        SCOPED_TRACE(sums ? "with checksums" : "without");
        SummedStream s(sums);
        const uint64_t base = s.Used();
        std::mt19937_64 rng(sums ? 0x126C6 : 0x126C5);
        Bytes model;
        const uint32_t ops = testsupport::SampleSweeps() ? 60 : 250;
        uint32_t rolledBack = 0;
        for (uint32_t op = 0; op < ops; ++op) {
            const uint32_t kind = rng() % 4;
            const uint32_t rollback = rng() % 4 == 0 ? 1 + (rng() % 2) : 0; // 1: before the data, 2: after
            const bool late = rollback == 2 && !sums;
            const CmsStreamSizes1 before = s.sizes;
            s.steps.hold = rollback != 0;
            s.steps.failBeforeData = rollback != 0 && !late && kind < 2;
            if (kind < 2) {
                const uint64_t position = rng() % (3 << 20), length = 1 + rng() % (200 << 10);
                const Bytes data = Pattern(length, op);
                uint64_t count = 0;
                const api::status_t st = RefsWriteStream1(s.ctx(), s.tree.table, s.stack.second, 0x700, &s.steps,
                                                          &s.device, &s.sizes, position, data.data(), length, &count);
                if (s.steps.failBeforeData) {
                    ASSERT_EQ(st, api::ERR_NOMEMORY) << op;
                } else {
                    ASSERT_EQ(st, api::OK) << op;
                    EXPECT_EQ(count, length);
                }
                if (!rollback) {
                    if (model.size() < position + length) model.resize(position + length, 0);
                    std::copy(data.begin(), data.end(), model.begin() + position);
                } else if (late) {
                    // In place: the bytes below the old valid size changed.
                    const uint64_t end = std::min<uint64_t>(position + length, std::min(before.valid, before.size));
                    for (uint64_t at = position; at < end; ++at) model[at] = data[at - position];
                }
            } else if (kind == 2) {
                const uint64_t size = rng() % (4 << 20);
                bool changed = false;
                ASSERT_EQ(RefsSetStreamSize1(s.ctx(), s.tree.table, s.stack.second, 0x700, &s.steps, &s.sizes, size,
                                             nullptr, &changed),
                          api::OK)
                    << op;
                if (!rollback) model.resize(size, 0);
            } else {
                const uint64_t position = rng() % (4 << 20), length = rng() % (300 << 10);
                Bytes got;
                ASSERT_EQ(s.Read(position, length, &got), api::OK) << op;
                const uint64_t want = position < model.size() ? std::min<uint64_t>(length, model.size() - position) : 0;
                ASSERT_EQ(got.size(), want) << op;
                const uint64_t from = std::min<uint64_t>(position, model.size());
                ASSERT_EQ(got, Bytes(model.begin() + from, model.begin() + from + want)) << op;
            }
            if (rollback && kind < 3) {
                s.ctx()->Abort();
                s.sizes = before;
                ++rolledBack;
            } else {
                ASSERT_EQ(s.ctx()->Commit(false), api::OK);
            }
            s.steps.hold = s.steps.failBeforeData = false;
            ASSERT_EQ(s.sizes.size, model.size()) << op;
            ASSERT_LE(s.sizes.valid, s.sizes.size) << op;
            ASSERT_EQ(s.sizes.allocated, (model.size() + 0xFFFF) / 0x10000 * 0x10000) << op;
            // The rows hold exactly the allocated blocks, and the allocator
            // no more than those.
            uint64_t held = 0;
            for (const CmsExtent1& e : s.Rows()) held += e.length;
            ASSERT_EQ(held, s.sizes.allocated / kBlock) << op;
            ASSERT_EQ(s.Used() - base, held) << op;
        }
        EXPECT_GT(rolledBack, ops / 10) << "roll-backs ran";
        // The whole stream at the end.
        Bytes all;
        ASSERT_EQ(s.Read(0, model.size(), &all), api::OK);
        EXPECT_EQ(all, model);
        // A write the volume cannot hold fails, the size kept.
        const CmsStreamSizes1 before = s.sizes;
        uint8_t one = 1;
        uint64_t count = 0;
        EXPECT_NE(RefsWriteStream1(s.ctx(), s.tree.table, s.stack.second, 0x700, &s.steps, &s.device, &s.sizes,
                                   1ull << 40, &one, 1, &count),
                  api::OK);
        s.ctx()->Abort();
        EXPECT_EQ(s.sizes.size, before.size);
    }
}

TEST(Refs1StreamAlloc, MapsGiveTheDeviceBytesToTheRowEnd) {
    AllocatedStream s;
    Steps steps(s.ctx());
    CmsStreamSizes1 sizes{};
    CmsStreamMap1 map{};
    uint32_t outFlags = 7;
    // Empty, nothing asked: nothing.
    ASSERT_EQ(RefsGetStreamMap1(s.ctx(), s.tree.table, s.stack.second, 0x700, &steps, &sizes, 0, 0, 0, &map,
                                &outFlags),
              api::OK);
    EXPECT_EQ(outFlags, 0u);
    EXPECT_EQ(map.bytes, 0u);
    // Empty and asked for bytes without growing: no blocks there.
    EXPECT_EQ(RefsGetStreamMap1(s.ctx(), s.tree.table, s.stack.second, 0x700, &steps, &sizes, 0, 10, 0, &map,
                                &outFlags),
              api::ERR_INVALIDARG);
    // Grown to 200 KiB: 4 clusters, one row.
    ASSERT_EQ(RefsGetStreamMap1(s.ctx(), s.tree.table, s.stack.second, 0x700, &steps, &sizes, 5 * kBlock + 100,
                                200 * 1024 - (5 * kBlock + 100), REFS1_MAP_GROW, &map, &outFlags),
              api::OK);
    ASSERT_EQ(s.ctx()->Commit(false), api::OK);
    EXPECT_EQ(outFlags, REFS1_MAP_GROW);
    EXPECT_EQ(sizes.size, 200u * 1024);
    const std::vector<CmsExtent1> rows = s.Rows();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(map.deviceOffset, (rows[0].physicalStart + 5) * kBlock + 100);
    EXPECT_EQ(map.bytes, 16 * kBlock - 5 * kBlock - 100);
    EXPECT_EQ(map.allocated[0], 4 * REFS1_STREAM_CLUSTER_BYTES);
    EXPECT_EQ(map.allocated[1], 4 * REFS1_STREAM_CLUSTER_BYTES);
    EXPECT_EQ(map.offsetInExtent, 5u);
    // Past the blocks held: a hole.
    EXPECT_EQ(RefsGetStreamMap1(s.ctx(), s.tree.table, s.stack.second, 0x700, &steps, &sizes, 16 * kBlock, 1, 0,
                                &map, &outFlags),
              api::ERR_INVALIDARG);
}

} // namespace
