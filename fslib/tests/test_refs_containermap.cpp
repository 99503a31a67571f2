// Runs the global allocator hands out named through the container table:
// each extent one container's addresses, counted in its use (and run count)
// as the request asks; exact ranges likewise; all of it rolled back with
// the transaction, against a model of clusters, mappings and counts.
#include <algorithm>
#include <map>
#include <random>
#include <vector>
#include <gtest/gtest.h>
#include "api/byteorder.h"
#include "core/memmgr.h"
#include "fslib/refscontainer.h"
#include "fslib/refsextentset.h"
#include "fslib/refsfrees.h"
#include "fslib/refsglobal.h"
#include "fslib/refsrangeclass.h"
#include "fslib/refsvolnodehost.h"
#include "refs_alloc_rig.h"
#include "refs_container_rig.h"
#include "sanitized.h"

namespace {

using namespace VORN;
using Bytes = std::vector<uint8_t>;

constexpr uint64_t S = refstest::ContainerAllocRig::S;
constexpr uint64_t kClusters = refstest::ContainerAllocRig::kClusters;
constexpr uint64_t kRow = refstest::ContainerAllocRig::kRow;

// The global allocator with a container table, and the disk range a named
// one stands for.
struct Rig : refstest::ContainerAllocRig {
    RefsRange Disk(const RefsRange& named) {
        RefsRange d{};
        EXPECT_EQ(ct->GetRangeRecord(&tr, named, &d), api::OK) << std::hex << named.start;
        return d;
    }

    CmsGlobalAllocator*& g = alloc;
};

// What the volume should hold: used clusters, each disk container's id and
// its counts.
struct Model {
    std::vector<bool> used = std::vector<bool>(kClusters, false);
    std::map<uint64_t, uint64_t> idOf, inUse, runs;

    bool Free(uint64_t c, uint64_t n) const {
        return std::none_of(used.begin() + long(c), used.begin() + long(c + n), [](bool u) { return u; });
    }
    // One handed-out extent: named in one container, over free clusters.
    void Take(Rig& r, const RefsRange& named, uint32_t flags) {
        const RefsRange d = r.Disk(named);
        ASSERT_EQ(d.length, named.length);
        const uint64_t i = d.start / S;
        ASSERT_EQ((d.start + d.length - 1) / S, i) << "an extent crosses a container's end";
        ASSERT_TRUE(Free(d.start, d.length)) << d.start;
        std::fill(used.begin() + long(d.start), used.begin() + long(d.start + d.length), true);
        EXPECT_EQ(named.start >> 11, idOf.count(i) ? idOf.at(i) : (idOf[i] = named.start >> 11));
        EXPECT_EQ(named.start & (S - 1), d.start % S);
        if (flags & REFS_ALLOC_UNCOUNTED) return;
        inUse[i] += d.length;
        if (flags & REFS_ALLOC_COUNT_RUN) ++runs[i];
    }
    void Check(Rig& r, const char* when) {
        for (uint64_t c = 0; c < kClusters; c += 7) {
            bool u = false;
            ASSERT_EQ(r.g->IsAllocated(&r.tr, {c, 1}, &u), api::OK);
            ASSERT_EQ(u, used[c]) << when << " cluster " << c;
        }
        for (uint64_t i = 0; i * S < kClusters; ++i) {
            uint64_t id = 0;
            const api::status_t st = r.ct->Translate(i * S, &id);
            ASSERT_EQ(st == api::OK, idOf.count(i) == 1) << when << " container " << i;
            if (st) continue;
            ASSERT_EQ(id, idOf.at(i)) << when;
            CmsContainerRecord* rec = nullptr;
            ASSERT_EQ(r.ct->LoadRecord(&r.tr, id, &rec), api::OK);
            EXPECT_EQ(rec->Used(), inUse[i]) << when << " container " << i;
            EXPECT_EQ(api::GetLe64(rec->Value() + 40), runs[i]) << when << " container " << i;
            r.ct->Unpin(rec);
        }
    }
};

// The request flags: 0x10 leaves the container's counts alone, 0x80 adds
// the run to its run count; an extent never crosses a container's end even
// where the free clusters go on; an exact range is named the same way, and
// one across two containers is refused to a caller that wants its name.
TEST(RefsContainerMap, FlagsAndContainerEnds) {
    struct Case {
        const char* what;
        uint32_t flags;
        uint64_t hint, count;
        std::vector<uint64_t> lengths;   // of the extents handed out
    } cases[] = {
        {"counted", 0, 10, 20, {20}},
        {"uncounted", REFS_ALLOC_UNCOUNTED, 10, 20, {20}},
        {"counted with its run", REFS_ALLOC_COUNT_RUN, 10, 20, {20}},
        {"0x10 wins over 0x80", REFS_ALLOC_UNCOUNTED | REFS_ALLOC_COUNT_RUN, 10, 20, {20}},
        {"cut at the container's end", REFS_ALLOC_COUNT_RUN, S - 30, 100, {30, 70}},
        {"rows and containers ending apart", 0, S - 5, S + 10, {5, kRow - S, 2 * S - kRow, 5}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Rig r;
        Model m;
        RefsRange out[REFS_ALLOC_EXTENTS] = {};
        uint64_t hint = c.hint;
        ASSERT_EQ(r.g->Allocate(&r.tr, out, {c.hint, c.count}, 0, c.flags, 0, &hint), api::OK);
        uint32_t n = 0;
        for (; n < REFS_ALLOC_EXTENTS && out[n].length; ++n) {
            ASSERT_LT(n, c.lengths.size());
            EXPECT_EQ(out[n].length, c.lengths[n]);
            m.Take(r, out[n], c.flags);
        }
        EXPECT_EQ(n, c.lengths.size());
        m.Check(r, "after the allocation");
    }
    Rig r;
    Model m;
    RefsRange named{};
    ASSERT_EQ(r.g->AllocateRun(&r.tr, {S + 5, 40}, &named, REFS_ALLOC_COUNT_RUN, 0), api::OK);
    EXPECT_EQ(named.length, 40u);
    m.Take(r, named, REFS_ALLOC_COUNT_RUN);
    m.Check(r, "after an exact range");
    EXPECT_EQ(r.g->AllocateRun(&r.tr, {2 * S - 10, 20}, &named, 0, 0), REFS_INVALID_PARAMETER);
    EXPECT_EQ(named.length, 0u);
    m.Check(r, "after a refused exact range");
    // Without the name wanted, the range is claimed and counted per container.
    ASSERT_EQ(r.g->AllocateRun(&r.tr, {2 * S - 10, 20}, nullptr, 0, 0), api::OK);
    std::fill(m.used.begin() + long(2 * S - 10), m.used.begin() + long(2 * S + 10), true);
    uint64_t id = 0;
    ASSERT_EQ(r.ct->Translate(2 * S, &id), api::OK);
    m.idOf[2] = id;
    m.inUse[1] += 10;
    m.inUse[2] += 10;
    m.Check(r, "after an exact range over two containers");
}

// Seeded allocations with every flag mix and exact ranges, in blocks kept or
// rolled back: no cluster handed out twice, every extent names what was
// marked, and the containers' rows and counts follow the model.
TEST(RefsContainerMap, SeededRunsWithRollbacks) {
    Rig r;
    Model m;
    std::mt19937_64 rng(0x114c);
    const uint32_t flagMixes[] = {0, REFS_ALLOC_UNCOUNTED, REFS_ALLOC_COUNT_RUN,
                                  REFS_ALLOC_UNCOUNTED | REFS_ALLOC_COUNT_RUN};
    const size_t blocks = testsupport::Entries(60, 20);
    for (size_t b = 0; b < blocks; ++b) {
        const Model saved = m;
        CmsSavepoint* sp = r.tr.CreateSavepoint(false);
        ASSERT_NE(sp, nullptr);
        for (int op = 0; op < 5; ++op) {
            if (rng() % 3) {
                const uint32_t flags = flagMixes[rng() % 4];
                const uint64_t count = 1 + rng() % 16;
                uint64_t hint = rng() % kClusters;
                RefsRange out[REFS_ALLOC_EXTENTS] = {};
                const api::status_t st = r.g->Allocate(&r.tr, out, {hint, count}, 0, flags, 0, &hint);
                if (st == REFS_DISK_FULL) {
                    EXPECT_EQ(out[0].length, 0u);
                    continue;
                }
                ASSERT_EQ(st, api::OK);
                for (uint32_t n = 0; n < REFS_ALLOC_EXTENTS && out[n].length; ++n) m.Take(r, out[n], flags);
            } else {
                const uint64_t c = rng() % kClusters;
                const uint64_t n = 1 + rng() % std::min<uint64_t>(16, S - c % S);
                const uint32_t flags = rng() % 2 ? REFS_ALLOC_COUNT_RUN : 0;
                if (c + n > kClusters) continue;
                RefsRange named{};
                const api::status_t st = r.g->AllocateRun(&r.tr, {c, n}, &named, flags, 0);
                if (!m.Free(c, n)) {
                    EXPECT_EQ(st, REFS_RANGE_IN_USE) << c;
                    continue;
                }
                ASSERT_EQ(st, api::OK) << c;
                ASSERT_EQ(r.Disk(named).start, c);
                m.Take(r, named, flags);
            }
        }
        if (rng() % 4 == 0) {
            ASSERT_EQ(r.tr.RollbackToSavepoint(sp), api::OK);
            m = saved;
        } else {
            r.tr.ReleaseSavepoint(sp);
        }
        if (b % 10 == 9) m.Check(r, "after a block");
    }
    m.Check(r, "at the end");
    // The run reached every container without filling the volume.
    EXPECT_EQ(m.idOf.size(), 4u);
    EXPECT_LT(std::count(m.used.begin(), m.used.end(), true), long(kClusters));
}

// The volume's node host over the global allocator and the container table:
// a node's clusters are named by their container and read at the disk
// clusters behind them, counted in the container's use; given back, they
// are free and uncounted again; a refusing host takes nothing. A node the
// free space can give only in four pieces, or not at all, answers disk full
// with nothing kept.
TEST(RefsContainerMap, VolumeNodeHostPlacesThroughContainers) {
    Rig r;
    CmsVolumeNodeHost host(r.g, r.ct, kClusters, 4, 0);
    auto used = [&](uint64_t disk) {
        bool u = false;
        EXPECT_EQ(r.g->IsAllocated(&r.tr, {disk, 1}, &u), api::OK);
        return u;
    };
    auto inUse = [&](uint64_t disk) {
        uint64_t id = 0;
        if (r.ct->Translate(disk / S * S, &id)) return ~uint64_t{0};
        CmsContainerRecord* rec = nullptr;
        EXPECT_EQ(r.ct->LoadRecord(&r.tr, id, &rec), api::OK);
        const uint64_t n = rec ? rec->Used() : 0;
        if (rec) r.ct->Unpin(rec);
        return n;
    };
    RefsNodeRun runs[3] = {};
    uint32_t count = 0;
    ASSERT_EQ(host.AllocateRuns(&r.tr, nullptr, runs, &count), api::OK);
    ASSERT_EQ(count, 1u);
    ASSERT_EQ(runs[0].count, 4u);
    RefsNodeLocation where{};
    where.clusters = 4;
    for (uint32_t i = 0; i < 4; ++i) where.addresses[i] = runs[0].start + i;
    ASSERT_EQ(host.Translate(&r.tr, nullptr, &where), api::OK);
    const RefsRange disk = r.Disk({runs[0].start, 4});
    EXPECT_NE(disk.start, runs[0].start);   // a container address, not a disk cluster
    for (uint32_t i = 0; i < 4; ++i) {
        EXPECT_EQ(where.physical[i], disk.start + i);
        EXPECT_TRUE(used(disk.start + i));
    }
    EXPECT_EQ(inUse(disk.start), 4u);
    host.FreeRuns(&r.tr, nullptr, runs, count);
    EXPECT_EQ(host.LostRuns(), 0u);
    for (uint32_t i = 0; i < 4; ++i) EXPECT_FALSE(used(disk.start + i));
    EXPECT_EQ(inUse(disk.start), 0u);

    // Refusing, the host takes nothing, not even the place just given back.
    host.RefuseAllocation(true);
    EXPECT_EQ(host.AllocateRuns(&r.tr, nullptr, runs, &count), REFS_VOLUME_FAILED);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(host.RefusedRequests(), 1u);
    for (uint32_t i = 0; i < 4; ++i) EXPECT_FALSE(used(disk.start + i));
    EXPECT_EQ(inUse(disk.start), 0u);
    host.RefuseAllocation(false);

    // Only four single clusters free, then none.
    uint64_t marked = 0;
    ASSERT_EQ(r.g->MarkRange(&r.tr, {0, kClusters}, true, true, &marked), api::OK);
    const uint64_t singles[] = {10, 12, 14, 16};
    for (const uint64_t c : singles) ASSERT_EQ(r.g->MarkRange(&r.tr, {c, 1}, false, true, &marked), api::OK);
    const uint64_t before = inUse(10);
    EXPECT_EQ(host.AllocateRuns(&r.tr, nullptr, runs, &count), REFS_DISK_FULL);
    EXPECT_EQ(count, 0u);
    for (const uint64_t c : singles) EXPECT_FALSE(used(c)) << c;
    EXPECT_EQ(inUse(10), before);
    EXPECT_EQ(host.LostRuns(), 0u);
    for (const uint64_t c : singles) ASSERT_EQ(r.g->MarkRange(&r.tr, {c, 1}, true, true, &marked), api::OK);
    EXPECT_EQ(host.AllocateRuns(&r.tr, nullptr, runs, &count), REFS_DISK_FULL);
    EXPECT_EQ(count, 0u);
}

// A node whose clusters land on no disk place, behind a container without
// backing (the address with bit 63 set) or past the volume, is neither read
// nor written there nor given back: the place stays used and is counted lost.
TEST(RefsContainerMap, VolumeNodeHostRefusesPlacesOffTheVolume) {
    struct Case {
        const char* name;
        bool noBacking;
        uint64_t lessClusters;   // the host's volume this much shorter than the node's end
    };
    const Case cases[] = {{"no backing", true, 0}, {"past the volume", false, 2}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Rig r;
        RefsNodeRun runs[3] = {};
        uint32_t count = 0;
        {
            CmsVolumeNodeHost probe(r.g, r.ct, kClusters, 4, 0);
            ASSERT_EQ(probe.AllocateRuns(&r.tr, nullptr, runs, &count), api::OK);
        }
        ASSERT_EQ(count, 1u);
        const RefsRange disk = r.Disk({runs[0].start, 4});
        ASSERT_EQ(disk.length, 4u);
        CmsVolumeNodeHost host(r.g, r.ct, disk.start + 4 - c.lessClusters, 4, 0);
        if (c.noBacking) {
            CmsContainerRecord* rec = nullptr;
            ASSERT_EQ(r.ct->LoadRecord(&r.tr, runs[0].start >> 11, &rec), api::OK);
            api::PutLe32(rec->Value() + 20, rec->Flags() | REFS_CONTAINER_NO_BACKING);
            r.ct->Unpin(rec);
        }
        RefsNodeLocation where{};
        where.clusters = 4;
        for (uint32_t i = 0; i < 4; ++i) where.addresses[i] = runs[0].start + i;
        EXPECT_EQ(host.Translate(&r.tr, nullptr, &where), REFS_DISK_CORRUPT);
        host.FreeRuns(&r.tr, nullptr, runs, count);
        EXPECT_EQ(host.LostRuns(), 1u);
        for (uint32_t i = 0; i < 4; ++i) {
            bool used = false;
            ASSERT_EQ(r.g->IsAllocated(&r.tr, {disk.start + i, 1}, &used), api::OK);
            EXPECT_TRUE(used) << i;
        }
    }
}

// A run given back across two containers is given back whole or not at all:
// whichever allocation fails, the run is kept with the allocator's rows and
// both containers' use counts as they were, and goes back whole with the
// next give-back once memory is there (none lost).
TEST(RefsContainerMap, VolumeNodeHostGivesBackAllOrNothing) {
    uint32_t kept = 0;
    for (uint64_t k = 1;; ++k) {
        SCOPED_TRACE(k);
        Rig r;
        Model m;
        ASSERT_EQ(r.g->AllocateRun(&r.tr, {S - 2, 4}, nullptr, 0, 0), api::OK);
        std::fill(m.used.begin() + long(S - 2), m.used.begin() + long(S + 2), true);
        uint64_t ids[2] = {};
        for (uint64_t i = 0; i < 2; ++i) {
            ASSERT_EQ(r.ct->Translate(i * S, &ids[i]), api::OK);
            m.idOf[i] = ids[i];
            m.inUse[i] = 2;
        }
        // The container addresses of the run: the last two of the first
        // container's, then the first two of the next one's.
        ASSERT_EQ(ids[1], ids[0] + 1);
        const RefsNodeRun run{(ids[1] << 11) - 2, 4};
        ASSERT_EQ(r.Disk({run.start, 2}).start, S - 2);
        ASSERT_EQ(r.tr.Commit(), api::OK);
        CmsVolumeNodeHost host(r.g, r.ct, kClusters, 4, 0);
        r.mm.failAt = r.mm.allocations + k;
        host.FreeRuns(&r.tr, nullptr, &run, 1);
        r.mm.failAt = 0;
        EXPECT_EQ(host.LostRuns(), 0u);
        const bool wasKept = host.KeptRuns() != 0;
        if (wasKept) {
            ++kept;
            EXPECT_EQ(host.KeptRuns(), 1u);
            m.Check(r, "after a run kept");
            // A give-back that rolls back lists the run again.
            CmsSavepoint* sp = r.tr.CreateSavepoint(false);
            ASSERT_NE(sp, nullptr);
            ASSERT_EQ(host.GiveBackKept(&r.tr), api::OK);
            EXPECT_EQ(host.KeptRuns(), 0u);
            ASSERT_EQ(r.tr.RollbackToSavepoint(sp), api::OK);
            EXPECT_EQ(host.KeptRuns(), 1u);
            m.Check(r, "after a give-back rolled back");
            ASSERT_EQ(host.GiveBackKept(&r.tr), api::OK);
            EXPECT_EQ(host.KeptRuns(), 0u);
            EXPECT_EQ(host.LostRuns(), 0u);
        }
        std::fill(m.used.begin() + long(S - 2), m.used.begin() + long(S + 2), false);
        m.inUse[0] = m.inUse[1] = 0;
        m.Check(r, wasKept ? "after the kept run went back" : "after the run went back");
        if (!wasKept) break;
    }
    EXPECT_GT(kept, 1u);   // failures in both containers' turns
}

// Places given back short of memory are kept for a later give-back: in the
// fixed slots, then in the room the host took when it was made. A flush
// moving many nodes frees a place per node, and past the fixed slots they
// were counted lost (used for good, reached by nothing). Only past all the
// room is a place lost.
TEST(RefsContainerMap, VolumeNodeHostKeepsPlacesPastItsFixedSlots) {
    struct Case {
        uint32_t nodes;
        bool room;   // the host took its room
        uint32_t kept, lost;
    } cases[] = {{40, true, 40, 0}, {515, true, 512, 3}, {40, false, 32, 8}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.nodes);
        Rig r;
        CmsVolumeNodeHost host(r.g, r.ct, kClusters, 2, 0);
        if (c.room) {
            ASSERT_EQ(host.TakeKeptRoom(&r.mm), api::OK);
        }
        EXPECT_EQ(host.KeptRoom(), c.room ? 512u : 32u);
        std::vector<RefsNodeRun> places;
        for (uint32_t i = 0; i < c.nodes; ++i) {
            RefsNodeRun runs[3] = {};
            uint32_t count = 0;
            ASSERT_EQ(host.AllocateRuns(&r.tr, nullptr, runs, &count), api::OK);
            ASSERT_EQ(count, 1u);
            places.push_back(runs[0]);
        }
        ASSERT_EQ(r.tr.Commit(), api::OK);
        auto used = [&](const RefsNodeRun& p) {
            bool u = false;
            EXPECT_EQ(r.g->IsAllocated(&r.tr, r.Disk({p.start, p.count}), &u), api::OK);
            return u;
        };
        r.mm.failFrom = r.mm.allocations + 1;
        host.FreeRuns(&r.tr, nullptr, places.data(), uint32_t(places.size()));
        r.mm.failFrom = 0;
        EXPECT_EQ(host.KeptRuns(), c.kept);
        EXPECT_EQ(host.LostRuns(), c.lost);
        for (const RefsNodeRun& p : places) EXPECT_TRUE(used(p)) << p.start;
        ASSERT_EQ(host.GiveBackKept(&r.tr), api::OK);
        EXPECT_EQ(host.KeptRuns(), 0u);
        EXPECT_EQ(host.LostRuns(), c.lost);
        uint32_t free = 0;
        for (const RefsNodeRun& p : places) free += !used(p);
        EXPECT_EQ(free, c.kept);
    }
}

// A node's runs the allocator hands out in four pieces go back at once;
// short of memory there, they are left to the caller's rollback and never
// kept: the clusters then taken by a live node stay used through the next
// give-back.
TEST(RefsContainerMap, VolumeNodeHostKeepsNoRunOfARolledBackRequest) {
    const uint64_t singles[] = {10, 12, 14, 16};
    uint32_t shortOfMemory = 0;
    for (uint64_t k = 1;; ++k) {
        SCOPED_TRACE(k);
        Rig r;
        uint64_t marked = 0;
        ASSERT_EQ(r.g->MarkRange(&r.tr, {0, kClusters}, true, true, &marked), api::OK);
        for (const uint64_t c : singles) ASSERT_EQ(r.g->MarkRange(&r.tr, {c, 1}, false, true, &marked), api::OK);
        ASSERT_EQ(r.tr.Commit(), api::OK);
        CmsVolumeNodeHost host(r.g, r.ct, kClusters, 4, 0);
        CmsSavepoint* sp = r.tr.CreateSavepoint(false);
        ASSERT_NE(sp, nullptr);
        RefsNodeRun runs[3] = {};
        uint32_t count = 0;
        r.mm.failAt = r.mm.allocations + k;
        const api::status_t st = host.AllocateRuns(&r.tr, nullptr, runs, &count);
        const bool failed = r.mm.allocations >= r.mm.failAt;
        r.mm.failAt = 0;
        EXPECT_NE(st, api::OK);
        EXPECT_EQ(count, 0u);
        if (st == api::ERR_NOMEMORY) ++shortOfMemory;
        ASSERT_EQ(r.tr.RollbackToSavepoint(sp), api::OK);
        EXPECT_EQ(host.KeptRuns(), 0u);
        // A live node now on the same clusters, then the next give-back.
        for (const uint64_t c : singles) ASSERT_EQ(r.g->AllocateRun(&r.tr, {c, 1}, nullptr, 0, 0), api::OK) << c;
        host.FreeRuns(&r.tr, nullptr, nullptr, 0);
        for (const uint64_t c : singles) {
            bool used = false;
            ASSERT_EQ(r.g->IsAllocated(&r.tr, {c, 1}, &used), api::OK);
            EXPECT_TRUE(used) << c;
        }
        EXPECT_EQ(host.LostRuns(), 0u);
        if (!failed) {
            EXPECT_EQ(st, REFS_DISK_FULL);
            break;
        }
    }
    EXPECT_GT(shortOfMemory, 0u);
}

// Containers reserved at volume creation: whole free containers of the
// tier's layout ranges, up to the reserve target per layout kind (one less
// for tier 2), taken and set apart from the global allocator's searches;
// everything the call counted goes back with a rollback or a failure.
TEST(RefsContainerMap, RebalanceReservesWholeFreeContainers) {
    struct Case {
        const char* what;
        std::vector<RefsLayoutRange> layout;
        uint32_t tier;
        RefsRange used;           // marked before, {0, 0}: none
        bool markFirst;           // container 0 marked before
        std::vector<uint64_t> reserved;   // disk containers
        uint32_t taken[REFS_RANGE_CLASSES];   // per layout kind
    } cases[] = {
        {"tier 1 takes up to the target", {{0, kClusters, 0, 1, 0}}, 1, {}, false, {0, 1}, {2, 0, 0}},
        {"tier 2 keeps one back", {{0, kClusters, 0, 2, 0}}, 2, {}, false, {0}, {1, 0, 0}},
        {"a used cluster passes its container over", {{0, kClusters, 0, 1, 0}}, 1, {S + 10, 1}, false, {0, 2}, {2, 0, 0}},
        {"a marked container is passed over", {{0, kClusters, 0, 1, 0}}, 1, {}, true, {1, 2}, {2, 0, 0}},
        {"frozen ranges are passed over", {{0, kClusters, 0, 1, REFS_LAYOUT_FROZEN}}, 1, {}, false, {}, {}},
        {"another tier's ranges are passed over", {{0, kClusters, 0, 2, 0}}, 1, {}, false, {}, {}},
        {"only whole containers inside a range", {{500, 2000, 0, 1, 0}, {3000, 996, 1, 1, 0}}, 1, {}, false, {1}, {1, 0, 0}},
        {"each layout kind up to the target", {{0, S, 0, 1, 0}, {S, 2 * S, 1, 1, 1}}, 1, {}, false, {0, 1, 2},
         {1, 2, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Rig r;
        ASSERT_EQ(c.used.length ? r.g->AllocateRun(&r.tr, c.used, nullptr, 0, 0) : api::OK, api::OK);
        RefsRange named{};
        ASSERT_EQ(c.markFirst ? r.ct->MapRange(&r.tr, {0, S}, &named, true, 0) : api::OK, api::OK);
        ASSERT_EQ(c.markFirst ? r.ct->MarkContainer(&r.tr, named.start >> 11) : api::OK, api::OK);
        ASSERT_EQ(r.g->Flush(&r.tr), api::OK);
        ASSERT_EQ(r.tr.Commit(), api::OK);
        const uint64_t freeBefore = r.g->Header().Free();
        CmsSavepoint* sp = r.tr.CreateSavepoint(false);
        uint64_t reserved = 7;
        ASSERT_EQ(r.ct->Rebalance(&r.tr, c.tier, c.layout.data(), uint32_t(c.layout.size()), r.g, &reserved),
                  api::OK);
        const uint64_t n = c.reserved.size();
        EXPECT_EQ(reserved, 7 + n * S);
        EXPECT_EQ(r.ct->ReservedClusters(), n * S);
        for (uint32_t k = 0; k < REFS_RANGE_CLASSES; ++k) EXPECT_EQ(r.ct->Taken(k), c.taken[k]) << k;
        EXPECT_EQ(r.g->Header().Free(), freeBefore - n * S);
        for (uint64_t i : c.reserved) {
            bool u = false;
            ASSERT_EQ(r.g->IsAllocated(&r.tr, {i * S, S}, &u, false, false), api::OK);
            EXPECT_TRUE(u) << i;
            uint64_t id = 0;
            EXPECT_EQ(r.ct->Translate(i * S, &id), api::OK) << i;
        }
        // The searches never meet them, not even once every other cluster
        // is taken.
        RefsRange got[REFS_ALLOC_EXTENTS];
        while (r.g->Allocate(&r.tr, got, {0, 64}, 0, REFS_ALLOC_UNCOUNTED, 0) == api::OK)
            for (const RefsRange& e : got)
                for (uint64_t i : c.reserved) {
                    const RefsRange d = e.length ? r.Disk(e) : RefsRange{};
                    EXPECT_FALSE(e.length && d.start < (i + 1) * S && i * S < d.start + d.length) << i;
                }
        ASSERT_EQ(r.tr.RollbackToSavepoint(sp), api::OK);
        EXPECT_EQ(r.ct->ReservedClusters(), 0u);
        for (uint32_t k = 0; k < REFS_RANGE_CLASSES; ++k) EXPECT_EQ(r.ct->Taken(k), 0u) << k;
        EXPECT_EQ(r.g->Header().Free(), freeBefore);
        for (uint64_t i : c.reserved) {
            bool u = true;
            ASSERT_EQ(r.g->IsAllocated(&r.tr, {i * S, S}, &u, false, true), api::OK);
            EXPECT_FALSE(u) << i;
        }
    }
}

// A flush the region table refuses ends the reservation with nothing kept.
TEST(RefsContainerMap, RebalanceFailureKeepsNothing) {
    Rig r;
    ASSERT_EQ(r.g->Flush(&r.tr), api::OK);
    ASSERT_EQ(r.tr.Commit(), api::OK);
    const uint64_t freeBefore = r.g->Header().Free();
    const RefsLayoutRange layout{0, kClusters, 0, 1, 0};
    r.table->plan["Update"] = {REFS_DISK_FULL};
    r.table->plan["Insert"] = {REFS_DISK_FULL};
    uint64_t reserved = 0;
    EXPECT_EQ(r.ct->Rebalance(&r.tr, 1, &layout, 1, r.g, &reserved), REFS_DISK_FULL);
    EXPECT_EQ(reserved, 0u);
    EXPECT_EQ(r.ct->ReservedClusters(), 0u);
    EXPECT_EQ(r.ct->Taken(0), 0u);
    EXPECT_EQ(r.g->Header().Free(), freeBefore);
    bool u = true;
    ASSERT_EQ(r.g->IsAllocated(&r.tr, {0, 2 * S}, &u, false, true), api::OK);
    EXPECT_FALSE(u);
    EXPECT_EQ(r.ct->Rebalance(&r.tr, 1, &layout, 1, nullptr, &reserved), REFS_INVALID_PARAMETER);
}

// A child allocator grown from the global one keeps the container
// addresses it was handed: what it hands out translates to disk clusters
// the global allocator holds as used and counted in their containers, and
// a release gives them back to the child alone.
TEST(RefsContainerMap, ChildGrownFromTheGlobalAllocatorHandsOutContainerAddresses) {
    Rig r;
    refstest::DamagedTable* childTable = refstest::NewRegionTable(&r.mm);
    auto* child = CmsReferenced::New<CmsAllocatorBase>(&r.mm, &r.volume, r.g, false, false, 64u, 1u);
    ASSERT_EQ(child->Open(&r.tr, childTable, 32, true), api::OK);
    r.tr.state |= REFS_TR_INTERNAL;
    RefsRange got[REFS_ALLOC_EXTENTS];
    ASSERT_EQ(child->Allocate(&r.tr, got, {0, 3}, 0, 0, 0), api::OK);
    ASSERT_EQ(child->ReturnReserve(&r.tr), api::OK);
    r.tr.state &= ~REFS_TR_INTERNAL;
    // The growth: whole extents of the global allocator, in container
    // addresses, counted in their containers.
    const uint64_t grown = child->Header().Total();
    EXPECT_GE(grown, 3u);
    uint64_t counted = 0;
    for (uint64_t i = 0; i * S < kClusters; ++i) {
        uint64_t id = 0;
        if (r.ct->Translate(i * S, &id) != api::OK) continue;
        CmsContainerRecord* rec = nullptr;
        ASSERT_EQ(r.ct->LoadRecord(&r.tr, id, &rec), api::OK);
        counted += rec->Used();
        r.ct->Unpin(rec);
    }
    EXPECT_EQ(counted, grown);
    uint64_t handed = 0;
    for (const RefsRange& e : got) {
        if (!e.length) break;
        handed += e.length;
        EXPECT_GE(e.start, kClusters) << "a container address, not a disk cluster";
        const RefsRange d = r.Disk(e);
        EXPECT_EQ(d.length, e.length);
        bool used = false;
        ASSERT_EQ(r.g->IsAllocated(&r.tr, d, &used), api::OK);
        EXPECT_TRUE(used);
        bool childUsed = false;
        ASSERT_EQ(child->IsAllocated(&r.tr, e, &childUsed), api::OK);
        EXPECT_TRUE(childUsed);
    }
    EXPECT_EQ(handed, 3u);
    const uint64_t globalFree = r.g->Header().Free();
    for (const RefsRange& e : got) {
        if (!e.length) break;
        uint64_t freed = 0;
        ASSERT_EQ(child->Free(&r.tr, e, &freed), api::OK);
        EXPECT_EQ(freed, e.length);
        bool childUsed = true;
        ASSERT_EQ(child->IsAllocated(&r.tr, e, &childUsed), api::OK);
        EXPECT_FALSE(childUsed);
    }
    EXPECT_EQ(r.g->Header().Free(), globalFree);
    EXPECT_EQ(child->Header().Free(), grown);
    (void)r.tr.End();
    child->Release();
    childTable->Release();
}

// A child growing while the global allocator maps a run to a new
// container (its row's insert places a node from that child) never gets
// clusters of the run being mapped: every cluster the two hold is marked
// once in the global allocator, and the child grows once the mapping is
// done.
TEST(RefsContainerMap, GrowthNestedInAMappingTakesNothingTwice) {
    Rig r;
    refstest::DamagedTable* childTable = refstest::NewRegionTable(&r.mm);
    auto* child = CmsReferenced::New<CmsAllocatorBase>(&r.mm, &r.volume, r.g, false, false, 64u, 1u);
    ASSERT_EQ(child->Open(&r.tr, childTable, 32, true), api::OK);
    const auto usedInGlobal = [&] {
        uint64_t n = 0;
        for (uint64_t c = 0; c < kClusters; ++c) {
            bool u = false;
            EXPECT_EQ(r.g->IsAllocated(&r.tr, {c, 1}, &u), api::OK);
            n += u;
        }
        return n;
    };
    const auto grow = [&](CmsTrCtx* tr) {
        const uint32_t state = tr->state;
        tr->state |= REFS_TR_INTERNAL;
        RefsRange got[REFS_ALLOC_EXTENTS];
        const api::status_t st = child->Allocate(tr, got, {0, 3}, 0, 0, 0);
        if (!st) {
            EXPECT_EQ(child->ReturnReserve(tr), api::OK);
        }
        tr->state = state;
        return st;
    };
    bool nestedRan = false;
    r.ctable->beforeInsert = [&](CmsTrCtx* tr) {
        if (nestedRan) return;
        nestedRan = true;
        (void)grow(tr);
    };
    RefsRange out[REFS_ALLOC_EXTENTS] = {};
    ASSERT_EQ(r.g->Allocate(&r.tr, out, {0, 10}, 0, 0, 0), api::OK);
    r.ctable->beforeInsert = nullptr;
    ASSERT_TRUE(nestedRan);
    uint64_t handed = 0;
    for (const RefsRange& e : out) handed += e.length;
    EXPECT_EQ(handed, 10u);
    EXPECT_EQ(usedInGlobal(), handed + child->Header().Total());
    ASSERT_EQ(grow(&r.tr), api::OK);
    EXPECT_GE(child->Header().Total(), 3u);
    EXPECT_EQ(usedInGlobal(), handed + child->Header().Total());
    (void)r.tr.End();
    child->Release();
    childTable->Release();
}

// Clusters given back at a checkpoint leave their containers' use counts
// with their rows (a rollback puts both back); clusters handed out
// uncounted take nothing below 0.
TEST(RefsContainerMap, CheckpointReleaseUncountsContainers) {
    Rig r;
    Model m;
    std::vector<RefsRange> disks;
    for (const auto& [count, flags] : std::vector<std::pair<uint64_t, uint32_t>>{
             {40, 0u}, {30, 0u}, {20, REFS_ALLOC_UNCOUNTED}}) {
        RefsRange out[REFS_ALLOC_EXTENTS] = {};
        uint64_t hint = 700;
        ASSERT_EQ(r.g->Allocate(&r.tr, out, {hint, count}, 0, flags, 0, &hint), api::OK);
        for (uint32_t n = 0; n < REFS_ALLOC_EXTENTS && out[n].length; ++n) {
            m.Take(r, out[n], flags);
            disks.push_back(r.Disk(out[n]));
        }
    }
    ASSERT_EQ(r.g->Flush(&r.tr), api::OK);
    ASSERT_EQ(r.tr.Commit(), api::OK);
    m.Check(r, "allocated");
    const Model before = m;
    CmsExtentSet pending(&r.mm);
    ASSERT_EQ(pending.Init(10, 64), api::OK);
    uint64_t sum = 0;
    for (const RefsRange& d : disks) {
        ASSERT_EQ(pending.AddExtent(&r.tr, d, 0, 0, false, false, false, nullptr), api::OK);
        sum += d.length;
        std::fill(m.used.begin() + long(d.start), m.used.begin() + long(d.start + d.length), false);
    }
    // The counted runs leave their containers; the uncounted one had nothing there.
    for (size_t i = 0; i + 1 < disks.size(); ++i) m.inUse[disks[i].start / S] -= disks[i].length;
    r.volume.pendingRelease = sum;
    CmsSavepoint* sp = r.tr.CreateSavepoint(false);
    uint64_t released = 0;
    ASSERT_EQ(r.g->ReleasePendingExtents(&r.tr, &pending, nullptr, &released), api::OK);
    EXPECT_EQ(released, sum);
    m.Check(r, "released");
    ASSERT_EQ(r.tr.RollbackToSavepoint(sp), api::OK);
    Model back = before;
    back.Check(r, "rolled back");
}

// The frees remember how their clusters were taken: a run handed out
// uncounted and freed beside a counted one of the same container leaves
// the container's other counted clusters counted after the checkpoint
// release (it took the uncounted run's length off them).
TEST(RefsContainerMap, CheckpointReleaseGivesBackWhatWasCounted) {
    Rig r;
    Model m;
    struct Taken {
        RefsRange disk;
        uint32_t flags;
    };
    std::vector<Taken> taken;
    for (const uint32_t flags : {0u, uint32_t{REFS_ALLOC_UNCOUNTED}, 0u}) {
        RefsRange out[REFS_ALLOC_EXTENTS] = {};
        uint64_t hint = 700;
        ASSERT_EQ(r.g->Allocate(&r.tr, out, {hint, 30}, 0, flags, 0, &hint), api::OK);
        ASSERT_EQ(out[0].length, 30u);
        ASSERT_EQ(out[1].length, 0u);
        m.Take(r, out[0], flags);
        taken.push_back({r.Disk(out[0]), flags});
        ASSERT_EQ(taken.back().disk.start / S, taken.front().disk.start / S) << "one container for all three";
    }
    ASSERT_EQ(r.g->Flush(&r.tr), api::OK);
    ASSERT_EQ(r.tr.Commit(), api::OK);
    m.Check(r, "allocated");

    CmsFreeStages frees(&r.mm, nullptr, &r.volume);
    ASSERT_EQ(frees.Init(10), api::OK);
    frees.SetAllocator(r.g);
    for (size_t i = 1; i < taken.size(); ++i)
        ASSERT_EQ(frees.AddFrees(&r.tr, taken[i].disk, false, !(taken[i].flags & REFS_ALLOC_UNCOUNTED)), api::OK);
    auto written = [](void*) { return api::status_t(api::OK); };
    // Held back by the first checkpoint, released by the second.
    ASSERT_EQ(frees.Checkpoint(&r.tr, 0, written, nullptr), api::OK);
    m.Check(r, "held back");
    ASSERT_EQ(frees.Checkpoint(&r.tr, 1, written, nullptr), api::OK);
    for (size_t i = 1; i < taken.size(); ++i) {
        const RefsRange& d = taken[i].disk;
        std::fill(m.used.begin() + long(d.start), m.used.begin() + long(d.start + d.length), false);
        if (!(taken[i].flags & REFS_ALLOC_UNCOUNTED)) m.inUse[d.start / S] -= d.length;
    }
    m.Check(r, "released");
    EXPECT_EQ(r.volume.pendingRelease, 0u);
}

} // namespace
