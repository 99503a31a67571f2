// Reference counts over an in-memory table: the row shapes written, the
// limits, the zero cache, damaged rows, and random changes with rollbacks
// against a count per cluster.
#include <cstring>
#include <random>
#include <vector>
#include <gtest/gtest.h>
#include "api/byteorder.h"
#include "core/memmgr.h"
#include "fslib/refsavltable.h"
#include "fslib/refsnodeio.h"
#include "fslib/refsrefcount.h"
#include "fslib/refsstatus.h"
#include "sanitized.h"
#include "unix_test_doubles.h"

namespace {

using namespace VORN;

// A copy of one parsed row that no longer depends on the table's memory, so a snapshot taken
// before a change can be compared with one taken after it.
struct Row {
    uint64_t start, length;
    bool array;
    uint32_t sum;
    std::vector<uint16_t> counts;   // one for a run row, 1024 for an array row
};

// Walks the table from its first row in key order. An empty table gives an empty vector, because
// FindAt then returns a status other than OK; the walk ends at the first Step that does not return
// OK.
std::vector<Row> Rows(CmsTrCtx* tr, CmsAvlTable& t) {
    std::vector<Row> out;
    CmsRowBuffer b(tr->MemoryManager());
    CmsTablePosition p{};
    CmsRow r{};
    CmsNodeRef ref{};
    if (t.FindAt(tr, {}, REFS_FIND_FIRST, &r, &ref, &p)) return out;
    do {
        RefsCountRow c{};
        EXPECT_EQ(RefsParseCountRow(r, &c), api::OK);
        Row row{c.start, c.length, c.IsArray(), c.sum, {}};
        // An array row holds one little-endian 16-bit count per cluster of its block, so entry i
        // sits at byte 2 * i. A run row has a single count for its whole length.
        if (c.IsArray())
            for (uint32_t i = 0; i < 1024; ++i) row.counts.push_back(api::GetLe16(c.entries + 2 * i));
        else
            row.counts.push_back(c.count);
        out.push_back(row);
    } while (t.Rows().Step(REFS_STEP_FORWARD, &r, &ref, &p) == api::OK);
    return out;
}

class RefsRefCount : public ::testing::Test {
protected:
    // The order of these members matters: each is built from addresses of the ones above it, and
    // destruction runs the other way, so the memory manager goes last.
    core::TMemMgr mm{nullptr, 0};
    CmsVolumeIo volume;
    CmsNodeCache nodes{&volume};
    CmsTrCtx tr{&mm, &volume, &nodes};
    CmsAvlTable table{&mm, nullptr};
    CmsRefCountTable rc{&mm, &table};

    // Drops the found flag on purpose: a cluster without a row simply reads as 0 here.
    uint16_t Count(uint64_t c) {
        RefsCountRun run{};
        bool found = false;
        EXPECT_EQ(rc.GetCount(&tr, {c, 1}, &run, &found), api::OK);
        return run.count;
    }
};

TEST_F(RefsRefCount, PartialBlocksBecomeArrayRowsAndWholeOnesRunRows) {
    // Clusters 1000 to 1099 cross the block border at 1024: 24 of them (1000 to 1023) fall in the
    // first block and 76 (1024 to 1099) in the second, which gives the two sums below.
    ASSERT_EQ(rc.ChangeCounts(&tr, {1000, 100}, true, 1), api::OK);
    auto rows = Rows(&tr, table);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_TRUE(rows[0].array && rows[1].array);
    EXPECT_EQ(rows[0].start, 0u);
    EXPECT_EQ(rows[0].sum, 24u);
    EXPECT_EQ(rows[0].counts[999], 0);
    EXPECT_EQ(rows[0].counts[1000], 1);
    EXPECT_EQ(rows[0].counts[1023], 1);
    EXPECT_EQ(rows[1].start, 1024u);
    EXPECT_EQ(rows[1].sum, 76u);
    EXPECT_EQ(rows[1].counts[75], 1);
    EXPECT_EQ(rows[1].counts[76], 0);

    // A second, empty table, so the rows above cannot influence the shape. Four whole blocks with
    // the same count are written as one run row of 4096 clusters.
    CmsAvlTable other{&mm, nullptr};
    CmsRefCountTable whole{&mm, &other};
    ASSERT_EQ(whole.ChangeCounts(&tr, {0, 4096}, true, 1), api::OK);
    rows = Rows(&tr, other);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_FALSE(rows[0].array);
    EXPECT_EQ(rows[0].length, 4096u);
    // A cut inside a run row: the block holding the cut becomes an array row.
    ASSERT_EQ(whole.ChangeCounts(&tr, {1500, 10}, true, 2), api::OK);
    // The run of 4096 is now three rows: a run over 0 to 1023, an array over 1024 to 2047 and a
    // run from 2048 on. Ten clusters went from 1 to 3, so the array's sum is 1024 * 1 + 10 * 2 =
    // 1044, and cluster 1500 is entry 476.
    rows = Rows(&tr, other);
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0].start, 0u);
    EXPECT_EQ(rows[0].length, 1024u);
    EXPECT_TRUE(rows[1].array);
    EXPECT_EQ(rows[1].counts[1500 - 1024], 3);
    EXPECT_EQ(rows[1].sum, 1024u + 20u);
    EXPECT_EQ(rows[2].start, 2048u);
}

TEST_F(RefsRefCount, LimitsAndFloors) {
    struct Case {
        const char* name;
        uint64_t start, length;
    };
    // Clusters 0 to 2047 are two whole blocks and give a run row; 5000 to 5009 lie inside the
    // block starting at 4096 and give an array row. Both shapes must keep the same limits.
    const Case cases[] = {{"run row", 0, 2048}, {"array row", 5000, 10}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        // The limit itself is a legal count; only one more is refused, and that refusal must leave
        // the rows as they were.
        ASSERT_EQ(rc.ChangeCounts(&tr, {k.start, k.length}, true, REFS_REFCOUNT_MAX), api::OK);
        const auto before = Rows(&tr, table);
        EXPECT_EQ(rc.ChangeCounts(&tr, {k.start, k.length}, true, 1), REFS_COUNT_OVERFLOW);
        const auto after = Rows(&tr, table);
        ASSERT_EQ(before.size(), after.size());
        for (size_t i = 0; i < before.size(); ++i) EXPECT_EQ(before[i].counts, after[i].counts);
        EXPECT_EQ(Count(k.start), REFS_REFCOUNT_MAX);
        ASSERT_EQ(rc.ChangeCounts(&tr, {k.start, k.length}, false, REFS_REFCOUNT_MAX - 1), api::OK);
        EXPECT_EQ(Count(k.start), 1);
        // The count is 1 at this point, so dropping 3 has to stop at 0 instead of wrapping round
        // in 16 bits.
        ASSERT_EQ(rc.ChangeCounts(&tr, {k.start, k.length}, false, 3), api::OK);
        EXPECT_EQ(Count(k.start + k.length - 1), 0);
    }
    // Decrementing where there is no row writes nothing.
    ASSERT_EQ(rc.ChangeCounts(&tr, {100000, 50}, false, 1), api::OK);
    // The two rows from the cases are still there although their counts are 0: ChangeCounts lowers
    // a count but keeps the row. DecrementOne below is the path that removes it.
    EXPECT_EQ(Rows(&tr, table).size(), 2u);
    // A row the free path leaves at 0 goes: its clusters have one owner.
    ASSERT_EQ(rc.DecrementOne(&tr, {5000, 10}), api::OK);
    EXPECT_EQ(Rows(&tr, table).size(), 1u);
    ASSERT_EQ(tr.Commit(), api::OK);
}

TEST_F(RefsRefCount, TheTopOfTheClusterSpace) {
    const uint64_t top = ~uint64_t{0};
    // The range ends exactly at top, which is exclusive, so top - 1 is the last cluster that can
    // be counted. The range refused further down is one longer, and its end would wrap to 0.
    ASSERT_EQ(rc.ChangeCounts(&tr, {top - 3000, 3000}, true, 2), api::OK);
    ASSERT_EQ(rc.ChangeCounts(&tr, {top - 1500, 10}, true, 1), api::OK);
    EXPECT_EQ(Count(top - 3000), 2);
    EXPECT_EQ(Count(top - 1495), 3);
    EXPECT_EQ(Count(top - 1), 2);
    EXPECT_EQ(rc.ChangeCounts(&tr, {top - 10, 11}, true, 1), REFS_INVALID_PARAMETER);
    uint64_t end = 0;
    // Rows come in key order, so comparing each start with the previous end is enough to show that
    // the splits near the top left no overlap.
    for (const Row& r : Rows(&tr, table)) {
        EXPECT_GE(r.start, end);
        end = r.start + r.length;
    }
}

TEST_F(RefsRefCount, TheZeroCacheAnswersWithoutTheTable) {
    RefsCountRun run{};
    bool found = true;
    // Without a context only the zero cache can answer. It holds nothing yet, so the call asks for
    // a context instead of guessing a count.
    EXPECT_EQ(rc.GetCount(nullptr, {7, 1}, &run, &found), REFS_NEEDS_CONTEXT);
    ASSERT_EQ(rc.PrimeCache(&tr), api::OK);
    ASSERT_EQ(rc.GetCount(nullptr, {123456, 10}, &run, &found), api::OK);
    EXPECT_FALSE(found);
    EXPECT_EQ(run.count, 0);
    // Priming over an empty table leaves one zero range reaching the top, and the answer is that
    // whole remaining run, not just the 10 clusters asked for.
    EXPECT_EQ(run.start + run.length, ~uint64_t{0});
    // A count raised is no longer answered from the cache.
    ASSERT_EQ(rc.ChangeCounts(&tr, {123456, 10}, true, 4), api::OK);
    EXPECT_EQ(rc.GetCount(nullptr, {123460, 1}, &run, &found), REFS_NEEDS_CONTEXT);
    // The raised range covers 123456 to 123465, so from 123460 only 6 clusters share the count,
    // and the run is cut there even though 100 were asked for.
    ASSERT_EQ(rc.GetCount(&tr, {123460, 100}, &run, &found), api::OK);
    EXPECT_TRUE(found);
    EXPECT_EQ(run.count, 4);
    EXPECT_EQ(run.length, 6u);
    // Raising a count takes only the affected part out of the cache; cluster 0 is still answered
    // without a context.
    ASSERT_EQ(rc.GetCount(nullptr, {0, 1}, &run, &found), api::OK);
    EXPECT_EQ(run.count, 0);
    // More than 10240 ranges: emptied before the next one goes in.
    rc.ZeroCache().Clear();
    // The step of 2 leaves a gap after each one-cluster range, so neighbours cannot merge and the
    // number of ranges grows by one per turn. The <= brings it to one past the limit.
    for (uint64_t i = 0; i <= REFS_REFCOUNT_CACHE_LIMIT; ++i)
        ASSERT_EQ(rc.ZeroCache().AddRange(&tr, {1000000 + 2 * i, 1, 0}), api::OK);
    ASSERT_EQ(rc.ZeroCache().Count(), REFS_REFCOUNT_CACHE_LIMIT + 1);
    // This lookup misses the cache, reads the table and wants to store its answer. Finding the
    // cache over the limit, it empties it first, so one range remains.
    ASSERT_EQ(rc.GetCount(&tr, {0, 10}, &run, &found), api::OK);
    EXPECT_EQ(rc.ZeroCache().Count(), 1u);
}

TEST_F(RefsRefCount, DamagedRowsAnswerTheHighestCount) {
    // Writes a row byte by byte, past the checks ChangeCounts would make. The first 16 bytes,
    // start and length, serve as the key as well as the beginning of the row, which is why both
    // pointers are the same.
    auto put = [&](uint64_t start, uint64_t length, uint32_t flags, uint32_t sum, uint32_t bytes, uint16_t count) {
        std::vector<uint8_t> v(bytes, 0);
        api::PutLe64(v.data(), start);
        api::PutLe64(v.data() + 8, length);
        api::PutLe32(v.data() + 16, 1);
        api::PutLe32(v.data() + 20, flags);
        api::PutLe32(v.data() + 24, sum);
        api::PutLe16(v.data() + 28, count);
        ASSERT_EQ(table.Insert(&tr, {16, v.data(), bytes, v.data()}, 0, 0, nullptr, nullptr), api::OK);
    };
    // The sum says 5, while the bytes after it hold no more than a single 1.
    put(0, 1024, 1, 5, REFS_REFCOUNT_ARRAY_BYTES, 1);        // sum disagrees
    put(2000, 1024, 1, 0, REFS_REFCOUNT_ARRAY_BYTES, 0);     // not aligned
    put(4096, 1024, 1, 0, 40, 0);                             // too short
    put(8192, 10, 0, 0, 32, 9000);                            // count past the limit
    put(10000, 0, 0, 0, 32, 1);                               // empty (never found)
    // One cluster inside each of the first four rows, for example 2500 in 2000 to 3023. The empty
    // row covers no cluster, so no lookup can reach it.
    for (uint64_t c : {3, 2500, 4100, 8195}) {
        RefsCountRun run{};
        bool found = false;
        // Reading succeeds with the highest count, so the cluster looks shared and is kept,
        // whereas changing it fails: a damaged row must not be built upon.
        ASSERT_EQ(rc.GetCount(&tr, {c, 4}, &run, &found), api::OK) << c;
        EXPECT_EQ(run.count, REFS_REFCOUNT_MAX) << c;
        EXPECT_EQ(rc.ChangeCounts(&tr, {c, 1}, true, 1), api::ERR_INCONSISTENT) << c;
        // Shared to whoever frees: the release fails and frees nothing.
        uint64_t length = 0;
        bool shared = false;
        ASSERT_EQ(rc.SharedRun(&tr, {c, 4}, &length, &shared), api::OK) << c;
        EXPECT_TRUE(shared) << c;
        CmsExtentSet set(&mm), toFree(&mm);
        ASSERT_EQ(set.Init(8, 31), api::OK);
        ASSERT_EQ(toFree.Init(8, 31), api::OK);
        ASSERT_EQ(set.AddExtent(&tr, {c, 1}, 0, 0, false, false, false, nullptr), api::OK);
        EXPECT_NE(rc.ReleaseShared(&tr, &set, &toFree, nullptr), api::OK) << c;
        EXPECT_EQ(toFree.Extents(), 0u) << c;
    }
}

TEST_F(RefsRefCount, AFailedChangeLeavesEveryCount) {
    unixtest::FailingMemory fm;
    {
        // The inner scope destroys the table, its counts and the context before the check of live
        // allocations at the end.
        CmsTrCtx ftr{&fm, &volume, &nodes};
        CmsAvlTable t{&fm, nullptr};
        CmsRefCountTable r{&fm, &t};
        // Gives both row shapes: a run over 0 to 2047 and an array for the partial block from
        // 2048. The change to 500 to 2499 below then has to split the run and also rewrite the
        // array.
        ASSERT_EQ(r.ChangeCounts(&ftr, {0, 3000}, true, 2), api::OK);
        ASSERT_EQ(ftr.Commit(), api::OK);
        // Refuses the first allocation of the change, then the second, and so on, until the change
        // needs fewer than that and succeeds. Each failure must leave the rows equal to the
        // snapshot.
        for (uint64_t at = 1;; ++at) {
            const auto before = Rows(&ftr, t);
            // Set only after the snapshot, since reading the rows uses the same memory manager and
            // would shift the count. It goes back to 0, meaning no refusal, before the rows are
            // read again.
            fm.failAt = fm.allocations + at;
            const api::status_t st = r.ChangeCounts(&ftr, {500, 2000}, true, 1);
            fm.failAt = 0;
            if (st == api::OK) break;
            ASSERT_EQ(st, api::ERR_NOMEMORY) << at;
            const auto after = Rows(&ftr, t);
            ASSERT_EQ(before.size(), after.size()) << at;
            for (size_t i = 0; i < before.size(); ++i) {
                EXPECT_EQ(before[i].start, after[i].start);
                EXPECT_EQ(before[i].counts, after[i].counts);
            }
            // Bounds the loop in case the change never succeeds.
            ASSERT_LT(at, 200u);
        }
        ASSERT_EQ(ftr.Commit(), api::OK);
    }
    EXPECT_EQ(fm.live, 0);
}

// Freeing a set of extents over random counts: shared clusters lose one
// reference and stay, the others (with their contents) go to the list to
// free.
TEST_F(RefsRefCount, ReleaseSharedKeepsCountedClusters) {
    constexpr uint64_t kClusters = 4096;
    constexpr uint32_t kShift = 8;
    volume.clusterShift = 4;   // 16 bytes of contents per cluster
    // A fixed seed makes a failing round repeatable.
    std::mt19937_64 rng(9);
    const size_t rounds = testsupport::Entries(60, 10);
    for (size_t round = 0; round < rounds; ++round) {
        CmsAvlTable t{&mm, nullptr};
        CmsRefCountTable r{&mm, &t};
        std::vector<uint16_t> counts(kClusters, 0);
        for (int i = 0; i < 12; ++i) {
            // The remainder of the space limits n, so s + n never passes kClusters; s is below
            // kClusters, so the divisor is at least 1.
            const uint64_t s = rng() % kClusters, n = 1 + rng() % std::min<uint64_t>(300, kClusters - s);
            const uint16_t d = static_cast<uint16_t>(1 + rng() % 3);
            ASSERT_EQ(r.ChangeCounts(&tr, {s, n}, true, d), api::OK);
            for (uint64_t c = s; c < s + n; ++c) counts[c] += d;
        }
        CmsExtentSet set(&mm), toFree(&mm);
        ASSERT_EQ(set.Init(kShift, 31), api::OK);
        ASSERT_EQ(toFree.Init(kShift, 31), api::OK);
        std::vector<bool> listed(kClusters, false);
        uint64_t total = 0;
        for (uint64_t chunk = 0; chunk < kClusters >> kShift; ++chunk) {
            for (uint64_t at = chunk << kShift; at < (chunk + 1) << kShift;) {
                // An extent may not cross its chunk of 256 clusters, so its length is cut to the
                // room left. The gap added after it can be 0, which also produces touching
                // extents.
                const uint64_t n = 1 + rng() % 90, room = ((chunk + 1) << kShift) - at;
                const uint64_t len = std::min(n, room);
                if (rng() % 3) {
                    const bool data = rng() % 2;
                    ASSERT_EQ(set.AddExtent(&tr, {at, len}, data ? 1 : 0, data ? uint32_t(len << 4) : 0, false, false,
                                            false, nullptr),
                              api::OK);
                    if (data) {
                        // The extent just added is found at the head of its bucket. Each cluster
                        // is filled with the low byte of its own number, cluster 300 with 44 for
                        // instance, so contents that move to the wrong cluster when an extent is
                        // cut show up later.
                        CmsExtentNode* node = set.GetBucket(at)->head;
                        for (uint64_t c = 0; c < len; ++c) std::memset(node->Data() + (c << 4), int((at + c) & 0xFF), 16);
                    }
                    for (uint64_t c = at; c < at + len; ++c) listed[c] = true;
                    total += len;
                }
                at += len + rng() % 20;
            }
        }
        // Goes in as the number of clusters listed and comes back less those kept because they are
        // shared.
        uint64_t toBeFreed = total;
        ASSERT_EQ(r.ReleaseShared(&tr, &set, &toFree, &toBeFreed), api::OK);
        ASSERT_EQ(tr.Commit(), api::OK);
        EXPECT_EQ(set.Extents(), 0u);
        EXPECT_EQ(set.Buckets(), 0u);
        std::vector<int> freed(kClusters, 0);
        // Hides the fixture's node cache of the same name for the rest of the round.
        uint64_t nodes = 0;
        for (uint64_t chunk = 0; chunk < kClusters >> kShift; ++chunk) {
            CmsExtentBucket* b = toFree.GetBucket(chunk << kShift);
            if (!b) continue;
            uint32_t inBucket = 0;
            for (CmsExtentNode* n = b->head; n; n = n->next, ++inBucket) {
                ASSERT_FALSE(n->flags & REFS_EXTENT_DEAD);
                for (uint64_t c = 0; c < n->clusters; ++c) {
                    // Offsets are relative to the chunk: in chunk 2, offset 5 and c = 1 mean
                    // cluster 512 + 5 + 1 = 518.
                    const uint64_t cl = (chunk << kShift) + n->offset + c;
                    ++freed[cl];
                    if (n->flags & REFS_EXTENT_DATA) {
                        ASSERT_EQ(n->Data()[c << 4], uint8_t(cl & 0xFF)) << cl;
                    }
                }
            }
            ASSERT_EQ(inBucket, b->count);
            nodes += inBucket;
        }
        EXPECT_EQ(nodes, toFree.Extents());
        uint64_t kept = 0;
        for (uint64_t c = 0; c < kClusters; ++c) {
            if (!listed[c]) {
                ASSERT_EQ(freed[c], 0);
                continue;
            }
            const bool shared = counts[c] > 0;
            // A count above 0 means another owner, so the cluster stays. Otherwise it must be
            // freed exactly once; counting instead of flagging also catches a double free.
            ASSERT_EQ(freed[c], shared ? 0 : 1) << round << " at " << c;
            kept += shared;
        }
        EXPECT_EQ(toBeFreed, total - kept);
        for (uint64_t c = 0; c < kClusters; ++c) {
            RefsCountRun run{};
            bool found = false;
            ASSERT_EQ(r.GetCount(&tr, {c, 1}, &run, &found), api::OK);
            // Only listed clusters with a count lose a reference: 3 becomes 2, a listed 0 stays 0,
            // and unlisted ones keep their value.
            const uint16_t want = listed[c] && counts[c] ? counts[c] - 1 : counts[c];
            ASSERT_EQ(run.count, want) << round << " at " << c;
        }
        ASSERT_EQ(tr.Commit(), api::OK);
    }
}

// Random raises and drops against a count per cluster. A released
// savepoint commits its work, so the rollbacks are those of the changes
// themselves: every overflow and every allocation refused on purpose must
// leave all counts as they were.
TEST_F(RefsRefCount, AgreesWithACountArray) {
    // Not a multiple of 1024, so the last block, from 5120, is only partly in use.
    constexpr uint64_t kClusters = 6000;
    unixtest::FailingMemory fm;
    {
        CmsTrCtx ftr{&fm, &volume, &nodes};
        CmsAvlTable t{&fm, nullptr};
        CmsRefCountTable r{&fm, &t};
        std::vector<uint16_t> model(kClusters, 0);
        std::mt19937_64 rng(31);
        ASSERT_EQ(r.PrimeCache(&ftr), api::OK);
        const size_t steps = testsupport::Entries(100000, 6000);
        size_t rolledBack = 0;
        for (size_t step = 0; step < steps; ++step) {
            const uint64_t s = rng() % kClusters;
            const uint64_t n = 1 + rng() % std::min<uint64_t>(rng() % 2 ? 40 : 2500, kClusters - s);
            const bool inc = rng() % 3 != 0;
            // One step in five uses 4000, so counts reach the limit often enough to test the
            // refusal.
            const uint16_t delta = static_cast<uint16_t>(rng() % 5 == 0 ? 4000 : 1 + rng() % 3);
            bool overflow = false;
            // One cluster over the limit is enough to refuse the whole range. The sum is computed
            // as int, so it cannot wrap in 16 bits; drops never overflow.
            for (uint64_t c = s; c < s + n; ++c) overflow |= inc && model[c] + delta > REFS_REFCOUNT_MAX;
            const bool starve = rng() % 8 == 0;
            // Picks one of the next 12 allocations. A change that needs fewer still succeeds, so a
            // starved step may end in OK.
            if (starve) fm.failAt = fm.allocations + 1 + rng() % 12;
            const api::status_t st = r.ChangeCounts(&ftr, {s, n}, inc, delta);
            fm.failAt = 0;
            if (st == api::OK) {
                ASSERT_FALSE(overflow) << step;
                for (uint64_t c = s; c < s + n; ++c)
                    model[c] = inc ? model[c] + delta : model[c] - std::min(model[c], delta);
            } else {
                // An overflow must be one the model foresaw, and a memory error is accepted only
                // in a starved step. The model is left alone in both cases, so later reads check
                // the rollback.
                ASSERT_TRUE(st == REFS_COUNT_OVERFLOW ? overflow : (starve && st == api::ERR_NOMEMORY))
                    << step << " " << std::hex << st;
                ++rolledBack;
            }
            // A few reads, answered by the cache or the table.
            for (int i = 0; i < 3; ++i) {
                const uint64_t c = rng() % kClusters;
                RefsCountRun run{};
                bool found = false;
                ASSERT_EQ(r.GetCount(&ftr, {c, 64}, &run, &found), api::OK);
                ASSERT_EQ(run.count, model[c]) << step << " at " << c;
                // A run may reach past the model's end, as a query for 64 clusters from 5990
                // could, so the comparison is clipped.
                for (uint64_t x = c; x < std::min(c + run.length, kClusters); ++x) ASSERT_EQ(model[x], run.count);
            }
            ASSERT_EQ(ftr.Commit(), api::OK);
            // The full sweep is costly, so it runs every 53rd step and after the last one.
            if (step % 53 && step + 1 != steps) continue;
            for (uint64_t c = 0; c < kClusters;) {
                RefsCountRun run{};
                bool found = false;
                ASSERT_EQ(r.GetCount(&ftr, {c, kClusters - c}, &run, &found), api::OK);
                // An empty run would keep the sweep on the same cluster forever.
                ASSERT_GT(run.length, 0u);
                for (uint64_t x = c; x < std::min(c + run.length, kClusters); ++x)
                    ASSERT_EQ(model[x], run.count) << step << " at " << x;
                c += run.length;
            }
            // Rows never overlap.
            uint64_t end = 0;
            for (const Row& row : Rows(&ftr, t)) {
                ASSERT_GE(row.start, end);
                end = row.start + row.length;
            }
        }
        // Guards the test itself: unless more than 5% of the steps were refused, the rollbacks
        // were hardly exercised.
        EXPECT_GT(rolledBack, steps / 20);
    }
    EXPECT_EQ(fm.live, 0);
}

} // namespace
