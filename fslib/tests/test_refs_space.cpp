// The v3 volume's cluster I/O (modes, zero writes, the dump's cluster map),
// its free-space reckoning (free clusters, accounting records, the space
// check's grants and disk-full / log-full answers, the reserves) and the
// way freed clusters pass epochs, checkpoint slots and the pending set
// before the global allocator has them again (with device discards).
#include <algorithm>
#include <cstring>
#include <deque>
#include <map>
#include <random>
#include <string>
#include <vector>
#include <gtest/gtest.h>
#include "api/byteorder.h"
#include "fslib/refsfrees.h"
#include "fslib/refsobjecttable.h"
#include "fslib/refsreadcache.h"
#include "fslib/refsspace.h"
#include "fslib/refsstatus.h"
#include "imagedevice.h"
#include "maint_test_util.h"
#include "refs_global_rig.h"
#include "sanitized.h"
#include "scratch.h"

namespace {

using namespace VORN;
using refstest::GlobalRig;
using testsupport::ImageDevice;

TEST(RefsSpace, ClusterIoModes) {
    ImageDevice dev(std::vector<uint8_t>(8 * 4096, 0xAB));
    CmsVolumeIo v;
    v.device = &dev;
    uint8_t buf[4096];
    const uint64_t at = 4096;
    struct Case {
        uint32_t mode;
        bool buffer, readOnly;
        api::status_t expect;
        size_t reads, writes;
    };
    const Case cases[] = {
        {REFS_IO_NONE, true, false, api::OK, 0, 0},
        {3, true, false, api::ERR_INVALIDARG, 0, 0},
        {0xFFFF, true, false, api::ERR_INVALIDARG, 0, 0},
        {REFS_IO_READ, true, false, api::OK, 1, 0},
        {REFS_IO_READ, true, true, api::OK, 1, 0},    // a read-only volume still reads
        {REFS_IO_WRITE, true, true, api::OK, 0, 0},   // and writes nothing
        {REFS_IO_WRITE, true, false, api::OK, 0, 1},
        {REFS_IO_WRITE, false, false, api::OK, 0, 1}, // zeros
    };
    for (const Case& c : cases) {
        dev.reads.clear();
        dev.writes.clear();
        v.readOnly = c.readOnly;
        std::memset(buf, 0x5A, sizeof(buf));
        EXPECT_EQ(v.ClusterIo(&at, 4096, c.buffer ? buf : nullptr, c.mode), c.expect) << c.mode;
        EXPECT_EQ(dev.reads.size(), c.reads) << c.mode;
        EXPECT_EQ(dev.writes.size(), c.writes) << c.mode;
    }
    // The zero write reached the device as zeros, the read before it saw 0xAB.
    ASSERT_EQ(v.ClusterIo(&at, 4096, buf, REFS_IO_READ), api::OK);
    EXPECT_EQ(buf[0], 0);
    EXPECT_EQ(buf[4095], 0);
}

// With a dump map every read sets its clusters' bits, unless it begins at
// or reaches past the volume's clusters: then only the outside count rises.
TEST(RefsSpace, DumpMapCountsOutsideReads) {
    ImageDevice dev(std::vector<uint8_t>(16 * 4096, 0));
    CmsVolumeIo v;
    v.device = &dev;
    uint8_t map[2] = {};
    v.dumpBitmap = map;
    v.dumpClusters = 10;
    uint8_t buf[3 * 4096];
    struct Case {
        uint64_t offset, length;
        uint32_t outside;
        uint16_t bits;   // the map after the read
    };
    const Case cases[] = {
        {2 * 4096, 2 * 4096, 0, 0x000C},
        {5 * 4096 + 100, 10, 0, 0x002C},    // within one cluster
        {8 * 4096 + 4000, 200, 0, 0x032C},  // across the boundary: clusters 8 and 9
        {9 * 4096, 2 * 4096, 1, 0x032C},    // ends past N
        {10 * 4096, 4096, 2, 0x032C},       // begins at N
        {12 * 4096, 4096, 3, 0x032C},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(v.ClusterIo(&c.offset, c.length, buf, REFS_IO_READ), api::OK) << c.offset;
        EXPECT_EQ(v.outsideReads, c.outside) << c.offset;
        EXPECT_EQ(api::GetLe16(map), c.bits) << c.offset;
    }
    // Writes never mark.
    const uint64_t at = 0;
    ASSERT_EQ(v.ClusterIo(&at, 4096, buf, REFS_IO_WRITE), api::OK);
    EXPECT_EQ(api::GetLe16(map), 0x032C);
}

struct SpaceRig {
    explicit SpaceRig(uint64_t total, uint64_t used) : frees(&r.mm, &io, &r.volume), space(r.g, &frees) {
        r.g->Header().SetTotal(total);
        r.g->Header().SetFree(total - used);
    }
    GlobalRig r{1000};
    CmsVolumeIo io;
    CmsFreeStages frees;
    CmsSpaceAccount space;
};

TEST(RefsSpace, FreeClustersAndRecords) {
    SpaceRig s(1000, 100);
    EXPECT_EQ(s.space.FreeClusters(), 900u);
    s.space.generalHeld = 10;
    s.space.logHeld = 20;
    s.space.granted = 30;
    s.space.objectReserve = 1;
    s.space.companionReserve = 2;
    s.space.containerReserve = 3;
    s.r.g->Header().SetCountOnly(4);
    EXPECT_EQ(s.space.FreeClusters(), 900u - 4 - 66);
    s.space.containerReserve = 5000;   // never below 0
    EXPECT_EQ(s.space.FreeClusters(), 0u);
    s.space.containerReserve = 0;

    struct Case {
        uint32_t flags;
        uint64_t clusters;
        uint64_t granted, surplus, objectReserve, companionReserve, countOnly;
    };
    // From granted 30, surplus 8, reserves 1 and 2, count-only 4.
    const Case cases[] = {
        {REFS_ACCOUNT_ADD_GRANTED, 5, 35, 8, 1, 2, 4},
        {REFS_ACCOUNT_TAKE_GRANTED, 5, 25, 8, 1, 2, 4},
        {REFS_ACCOUNT_TAKE_GRANTED, 33, 0, 5, 1, 2, 4},   // the shortfall from the surplus
        {REFS_ACCOUNT_TAKE_GRANTED, 50, 0, 0, 1, 2, 4},   // never below 0
        {REFS_ACCOUNT_ADD_OBJECT_RESERVE, 5, 30, 8, 6, 2, 4},
        {REFS_ACCOUNT_ADD_COMPANION_RESERVE, 5, 30, 8, 1, 7, 4},
        {REFS_ACCOUNT_ADD_ALLOCATED, 5, 30, 8, 1, 2, 9},
        {REFS_ACCOUNT_TAKE_ALLOCATED, 5, 30, 8, 1, 2, 0},
        {REFS_ACCOUNT_ADD_GRANTED | REFS_ACCOUNT_ADD_ALLOCATED, 2, 32, 8, 1, 2, 6},
    };
    for (const Case& c : cases) {
        s.space.granted = 30;
        s.space.surplus = 8;
        s.space.objectReserve = 1;
        s.space.companionReserve = 2;
        s.r.g->Header().SetCountOnly(4);
        RefsAccountRecord rec{c.clusters, c.flags};
        s.space.Account(&rec);
        EXPECT_EQ(rec.flags, 0u);
        EXPECT_EQ(s.space.granted, c.granted) << std::hex << c.flags;
        EXPECT_EQ(s.space.surplus, c.surplus) << std::hex << c.flags;
        EXPECT_EQ(s.space.objectReserve, c.objectReserve) << std::hex << c.flags;
        EXPECT_EQ(s.space.companionReserve, c.companionReserve) << std::hex << c.flags;
        EXPECT_EQ(s.r.g->Header().CountOnly(), c.countOnly) << std::hex << c.flags;
    }
}

TEST(RefsSpace, CheckFreeSpaceCases) {
    struct Case {
        const char* what;
        uint64_t available;   // of 1000 clusters in the allocator (held and pending frees are inside the used part)
        uint64_t held, pending, freedByCommits, generalTarget;
        uint32_t state;
        uint64_t wanted;
        bool exact, wholeNodes;
        api::status_t expect;
        uint64_t granted;     // and the wanted count after the call
        uint64_t generalHeld;
    };
    const Case cases[] = {
        {"10 wanted of 6, not exact: 6", 6, 0, 0, 0, 0, 0, 10, false, false, api::OK, 6, 0},
        {"10 wanted of 6, exact, nothing comes back: disk full", 6, 0, 0, 0, 0, 0, 10, true, false, REFS_DISK_FULL, 10,
         0},
        {"exact, held frees would cover: log full", 6, 4, 0, 0, 0, 0, 10, true, false, REFS_LOG_FULL, 10, 0},
        {"exact, commits' frees would cover: log full", 6, 0, 0, 4, 0, 0, 10, true, false, REFS_LOG_FULL, 10, 0},
        {"exact, no wait: disk full even so", 6, 4, 0, 0, 0, REFS_TR_NO_WAIT, 10, true, false, REFS_DISK_FULL, 10, 0},
        {"whole nodes: 7 count as 4", 7, 0, 0, 0, 0, 0, 10, false, true, api::OK, 4, 0},
        {"nothing available: lowered to 1", 0, 0, 0, 0, 0, 0, 10, false, false, REFS_DISK_FULL, 1, 0},
        {"nothing available, whole nodes: one node", 0, 0, 0, 0, 0, 0, 10, false, true, REFS_DISK_FULL, 4, 0},
        {"pending frees would cover: log full", 6, 0, 3, 0, 0, 0, 8, true, false, REFS_LOG_FULL, 8, 0},
        {"held and pending frees are not taken off twice", 6, 2, 3, 0, 0, 0, 5, true, false, api::OK, 5, 0},
        {"the general reserve is topped up first", 6, 0, 0, 0, 5, 0, 3, true, false, REFS_DISK_FULL, 3, 5},
        {"and may be used with its flag", 6, 0, 0, 0, 5, REFS_TR_USE_GENERAL_RESERVE, 3, true, false, api::OK, 3, 3},
        {"enough: granted", 500, 0, 0, 0, 0, 0, 20, true, false, api::OK, 20, 0},
    };
    for (const Case& c : cases) {
        SpaceRig s(1000, 1000 - c.available);
        s.frees.Epoch(0).count = c.held;
        s.r.volume.pendingRelease = c.pending;
        s.space.freedByCommits = c.freedByCommits;
        s.space.generalTarget = c.generalTarget;
        s.space.opsSinceCheck = 3;
        s.r.tr.state = c.state;
        uint64_t wanted = c.wanted;
        RefsAccountRecord rec;
        EXPECT_EQ(s.space.CheckFreeSpace(&s.r.tr, &wanted, c.exact, &rec, c.wholeNodes, false), c.expect) << c.what;
        EXPECT_EQ(wanted, c.granted) << c.what;
        EXPECT_EQ(s.space.generalHeld, c.generalHeld) << c.what;
        EXPECT_EQ(s.space.opsSinceCheck, 0u) << c.what;
        if (c.expect == api::OK) {
            EXPECT_EQ(s.space.granted, c.granted) << c.what;
            EXPECT_EQ(rec.clusters, c.granted) << c.what;
            EXPECT_EQ(rec.flags, REFS_ACCOUNT_TAKE_GRANTED) << c.what;
            // Applying the record after the allocation gives the grant back.
            s.space.Account(&rec);
            EXPECT_EQ(s.space.granted, 0u) << c.what;
        } else {
            EXPECT_EQ(s.space.granted, 0u) << c.what;
        }
    }
}

// What a global allocation takes from the volume's free space: the pool
// while it holds the count (and no recount is due), else the space check,
// which may lower a count that is not exact; nothing for internal or nested
// allocations; a skipped check charges the object reserve (the pool makes
// up what it lacks), which a rollback gives back.
TEST(RefsSpace, GlobalAllocationsTakeTheirGrant) {
    constexpr uint64_t kBefore = UINT64_MAX;
    struct Case {
        const char* what;
        uint32_t state, flags;
        uint64_t recounts, surplus, objectReserve, generalTarget, count;
        api::status_t expect;
        uint64_t given, surplusAfter, objectAfter;
        uint64_t reservedBefore = 0, reservedAfter = 0;   // count-only reservations in the header
        // The pool after a rollback: what it held before, unless a check
        // set it anew.
        uint64_t surplusRolledBack = kBefore;
        bool scattered = false;   // five free runs of 2 clusters: four extents hold 8
        bool full = false;        // every cluster used
    };
    const Case cases[] = {
        {"taken from the pool", 0, 0, 0, 100, 0, 0, 10, api::OK, 10, 90, 0},
        {"a recount due runs the check", 0, 0, 1, 100, 0, 0, 10, api::OK, 10, 990, 0, 0, 0, 990},
        {"the check lowers what is asked", 0, 0, 0, 0, 0, 995, 10, api::OK, 5, 0, 0},
        {"a count-only reservation is exact", 0, REFS_ALLOC_COUNT_ONLY, 0, 0, 0, 995, 10, REFS_DISK_FULL, 0, 0, 0},
        {"internal operations take no grant", REFS_TR_INTERNAL, 0, 0, 0, 0, 995, 10, api::OK, 10, 0, 0},
        {"nested in a global allocation: no grant", REFS_TR_GLOBAL_ALLOCATING, 0, 0, 0, 0, 995, 10, api::OK, 10, 0, 0},
        {"an object-table insert is charged to its reserve", REFS_TR_CHARGE_OBJECT_RESERVE, 0, 0, 100, 50, 0, 10,
         api::OK, 10, 100, 40},
        {"a reserve short of the count: the pool makes it up", REFS_TR_CHARGE_OBJECT_RESERVE, 0, 0, 100, 4, 0, 10,
         api::OK, 10, 94, 0},
        {"no wait keeps the pool", REFS_TR_CHARGE_OBJECT_RESERVE | REFS_TR_NO_WAIT, 0, 0, 100, 50, 0, 10, api::OK, 10,
         90, 50},
        // Pre-counted: the check leaves no pool behind.
        {"a forced request spends a count-only reservation", 0, REFS_ALLOC_FORCE_CHECK, 0, 100, 0, 0, 10, api::OK, 10,
         0, 0, 100, 90, 0},
        {"a forced request spending a whole reservation", 0, REFS_ALLOC_FORCE_CHECK, 0, 100, 0, 0, 10, api::OK, 10,
         0, 0, 10, 0, 0},
        {"a forced request spending part of a short reservation", 0, REFS_ALLOC_FORCE_CHECK, 0, 100, 0, 0, 10,
         api::OK, 10, 0, 0, 15, 5, 0},
        {"a count-only reservation is counted", 0, REFS_ALLOC_COUNT_ONLY, 0, 0, 0, 0, 10, api::OK, 10, 990, 0, 0, 10,
         990},
        {"the pool keeps only what was handed out", 0, 0, 0, 100, 0, 0, 10, api::OK, 8, 92, 0, 0, 0, kBefore, true},
        {"disk full gives the pool back", 0, 0, 0, 100, 0, 0, 10, REFS_DISK_FULL, 0, 100, 0, 0, 0, kBefore, false,
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        GlobalRig r(1000);
        if (c.scattered)
            for (uint64_t first = 0; first < 50; first += 10) r.Row(first, 2, false);
        else
            r.Row(0, 1000, false, c.full);
        ASSERT_EQ(r.tr.Commit(), api::OK);
        CmsSpaceAccount space(r.g, nullptr);
        r.volume.space = &space;
        r.volume.recounts = c.recounts;
        space.surplus = c.surplus;
        space.objectReserve = c.objectReserve;
        space.generalTarget = c.generalTarget;
        r.g->Header().SetCountOnly(c.reservedBefore);
        const uint64_t freeBefore = r.g->Header().Free();
        CmsSavepoint* sp = r.tr.CreateSavepoint(false);
        r.tr.state |= c.state;
        RefsRange got[REFS_ALLOC_EXTENTS];
        EXPECT_EQ(r.g->Allocate(&r.tr, got, {0, c.count}, 0, c.flags, 0), c.expect);
        uint64_t given = 0;
        for (const RefsRange& e : got) given += e.length;
        if (c.flags & REFS_ALLOC_COUNT_ONLY) given = got[0].length;
        EXPECT_EQ(given, c.given);
        EXPECT_EQ(space.surplus, c.surplusAfter);
        EXPECT_EQ(space.objectReserve, c.objectAfter);
        EXPECT_EQ(space.granted, 0u) << "the grant is settled";
        EXPECT_EQ(r.g->Header().CountOnly(), c.reservedAfter);
        EXPECT_EQ(r.tr.state & REFS_TR_GLOBAL_ALLOCATING, c.state & REFS_TR_GLOBAL_ALLOCATING);
        r.tr.state &= ~c.state;
        ASSERT_EQ(r.tr.RollbackToSavepoint(sp), api::OK);
        EXPECT_EQ(r.g->Header().Free(), freeBefore);
        EXPECT_EQ(r.g->Header().CountOnly(), c.reservedBefore) << "a rollback restores the reservations exactly";
        EXPECT_EQ(space.objectReserve, c.objectReserve);
        EXPECT_EQ(space.surplus, c.surplusRolledBack == kBefore ? c.surplus : c.surplusRolledBack);
        EXPECT_EQ(space.poolUsed, 0u) << "a rollback gives the pool back what it lent";
        r.volume.space = nullptr;
    }
}

// The object table's and its companion's reserves follow the object
// table's reservations inside the space check: topped up after the
// general and log reserves out of what is left, given back when above.
TEST(RefsSpace, ObjectReservesTopUp) {
    struct Case {
        const char* what;
        uint64_t available, generalTarget, rowTarget, secondaryTarget, objectHeld, companionHeld, wanted;
        bool preCounted;
        api::status_t expect;
        uint64_t generalHeld, objectReserve, companionReserve, surplus;
    };
    const Case cases[] = {
        {"both topped up, the rest granted", 100, 0, 8, 4, 0, 0, 10, false, api::OK, 0, 8, 4, 78},
        {"topped up from what they hold", 100, 0, 8, 4, 5, 3, 10, false, api::OK, 0, 8, 4, 86},
        {"general first, then the object table", 6, 5, 8, 4, 0, 0, 1, false, REFS_DISK_FULL, 5, 1, 0, 0},
        {"nothing left for the companion", 6, 0, 8, 4, 0, 0, 1, false, REFS_DISK_FULL, 0, 6, 0, 0},
        {"above the target: given back", 100, 0, 4, 0, 10, 2, 10, false, api::OK, 0, 4, 0, 90},   // what comes back shows at the next check
        {"pre-counted: left alone", 100, 0, 8, 4, 0, 0, 10, true, api::OK, 0, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SpaceRig s(1000, 1000 - c.available);
        s.r.g->Header().SetCountOnly(c.preCounted ? 50 : 0);
        CmsSpaceReserve targets;
        targets.rowUpdates = c.rowTarget;
        targets.secondaryUpdates = c.secondaryTarget;
        s.space.objectTable = &targets;
        s.space.generalTarget = c.generalTarget;
        s.space.objectReserve = c.objectHeld;
        s.space.companionReserve = c.companionHeld;
        // What the two reserves already hold is counted against the allocator.
        s.r.g->Header().SetFree(s.r.g->Header().Free() + c.objectHeld + c.companionHeld);
        uint64_t wanted = c.wanted;
        RefsAccountRecord rec;
        EXPECT_EQ(s.space.CheckFreeSpace(&s.r.tr, &wanted, true, &rec, false, c.preCounted), c.expect) << c.what;
        EXPECT_EQ(s.space.generalHeld, c.generalHeld) << c.what;
        EXPECT_EQ(s.space.objectReserve, c.objectReserve) << c.what;
        EXPECT_EQ(s.space.companionReserve, c.companionReserve) << c.what;
        EXPECT_EQ(s.space.surplus, c.surplus) << c.what;
    }
}

// A transaction holding less than the volume's reservations waits (log
// full) rather than fail; the pre-counted form takes its grant from the
// count-only reservations and gives it back through the record.
TEST(RefsSpace, ReservationsAndPreCounted) {
    SpaceRig s(1000, 994);
    s.space.transactionReservations = 8;
    s.r.tr.reservation = 2;
    uint64_t wanted = 10;
    RefsAccountRecord rec;
    EXPECT_EQ(s.space.CheckFreeSpace(&s.r.tr, &wanted, true, &rec, false, false), REFS_LOG_FULL);
    s.r.tr.reservation = 8;
    EXPECT_EQ(s.space.CheckFreeSpace(&s.r.tr, &wanted, true, &rec, false, false), REFS_DISK_FULL);

    SpaceRig p(1000, 500);
    p.r.g->Header().SetCountOnly(30);
    wanted = 20;
    ASSERT_EQ(p.space.CheckFreeSpace(&p.r.tr, &wanted, true, &rec, false, true), api::OK);
    EXPECT_EQ(p.r.g->Header().CountOnly(), 10u);
    EXPECT_EQ(rec.flags, REFS_ACCOUNT_TAKE_GRANTED | REFS_ACCOUNT_ADD_ALLOCATED);
    EXPECT_EQ(p.space.surplus, 0u);
    p.space.Account(&rec);
    EXPECT_EQ(p.r.g->Header().CountOnly(), 30u);
    EXPECT_EQ(p.space.granted, 0u);
}

// A shortfall taken from the log reserve counts in the transaction's and
// the volume's reservations until the transaction ends, also when a
// released or rolled-back savepoint or a commit moved the context's
// counter into its volume share; after that a short transaction holding nothing is disk
// full again, not told to wait for a share no open transaction holds.
// Only a committed transaction's frees count as freed by commits.
TEST(RefsSpace, EndedTransactionGivesItsReservationBack) {
    enum Grant { kPlain, kInReleasedSavepoint, kInRolledBackSavepoint, kThenCommitted };
    struct Case {
        const char* what;
        Grant grant;
        bool committed;
        uint64_t freedByCommits;
    } cases[] = {
        {"plain, committed", kPlain, true, 7},
        {"plain, rolled back", kPlain, false, 0},
        {"inside a released savepoint", kInReleasedSavepoint, true, 7},
        {"inside a savepoint rolled back", kInRolledBackSavepoint, true, 7},
        {"committed before the end", kThenCommitted, true, 7},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SpaceRig s(1000, 994);
        s.space.logTarget = 4;
        s.space.opsSinceCheck = 1;
        uint64_t wanted = 1;
        RefsAccountRecord rec;
        ASSERT_EQ(s.space.CheckFreeSpace(&s.r.tr, &wanted, true, &rec, false, false), api::OK);
        s.space.Account(&rec);
        EXPECT_EQ(s.space.logHeld, 4u);
        CmsSavepoint* sp = nullptr;
        if (c.grant == kInReleasedSavepoint || c.grant == kInRolledBackSavepoint) {
            ASSERT_NE(sp = s.r.tr.CreateSavepoint(false), nullptr);
        }
        s.r.tr.state = REFS_TR_USE_LOG_RESERVE;
        wanted = 5;   // 2 left beside the reserve, the shortfall 3 from it
        ASSERT_EQ(s.space.CheckFreeSpace(&s.r.tr, &wanted, true, &rec, false, false), api::OK);
        s.space.Account(&rec);
        EXPECT_EQ(s.space.logHeld, 1u);
        EXPECT_EQ(s.r.tr.reservation, 5u);
        EXPECT_EQ(s.space.transactionReservations, 5u);
        if (sp && c.grant == kInReleasedSavepoint) s.r.tr.ReleaseSavepoint(sp);
        if (sp && c.grant == kInRolledBackSavepoint) {
            ASSERT_EQ(s.r.tr.RollbackToSavepoint(sp), api::OK);
        }
        if (c.grant == kThenCommitted) {
            ASSERT_EQ(s.r.tr.Commit(), api::OK);
        }
        EXPECT_EQ(s.r.tr.reservation + s.r.tr.volumeReservation, 5u);
        s.space.EndTransaction(&s.r.tr, 7, c.committed);
        EXPECT_EQ(s.r.tr.reservation, 0u);
        EXPECT_EQ(s.r.tr.volumeReservation, 0u);
        EXPECT_EQ(s.space.transactionReservations, 0u);
        EXPECT_EQ(s.space.freedByCommits, c.freedByCommits);
        s.space.freedByCommits = 0;
        s.r.tr.state = 0;
        wanted = 50;
        EXPECT_EQ(s.space.CheckFreeSpace(&s.r.tr, &wanted, true, &rec, false, false), REFS_DISK_FULL);
    }
    // Never below 0: a context holding more than the volume counts.
    SpaceRig s(1000, 994);
    s.r.tr.reservation = 9;
    s.space.transactionReservations = 3;
    s.space.EndTransaction(&s.r.tr, 0, true);
    EXPECT_EQ(s.space.transactionReservations, 0u);
}

TEST(RefsSpace, ReserveSpace) {
    // One log cluster of 4 KiB is 16 sectors of 512 bytes, twice that 16.
    SpaceRig s(1000, 0);
    s.space.logAreaClusters = 1;
    ASSERT_EQ(s.space.ReserveSpace(&s.r.tr, 100, 10, false), api::OK);
    EXPECT_EQ(s.space.logTarget, 16u);
    EXPECT_EQ(s.space.logHeld, 16u);
    EXPECT_EQ(s.space.generalHeld, 10u);
    EXPECT_EQ(s.space.granted, 0u);
    EXPECT_EQ(s.space.FreeClusters(), 1000u - 26);
    EXPECT_EQ(api::GetLe64(s.r.g->Header().raw + 168), 100u);
    EXPECT_EQ(api::GetLe64(s.r.g->Header().raw + 176), 10u);
    // A request within the surplus of the last check takes no new check.
    ASSERT_EQ(s.space.ReserveSpace(&s.r.tr, 4, 2, true), api::OK);
    EXPECT_EQ(s.space.logHeld, 4u);
    EXPECT_EQ(s.space.generalHeld, 2u);
    EXPECT_EQ(api::GetLe64(s.r.g->Header().raw + 168), 100u);   // at mount: not stored

    SpaceRig t(20, 0);
    t.space.logAreaClusters = 1;
    EXPECT_EQ(t.space.ReserveSpace(&t.r.tr, 100, 10, true), REFS_DISK_FULL);
    EXPECT_EQ(t.space.generalHeld, 10u);
    EXPECT_EQ(t.space.logHeld, 0u);
    EXPECT_EQ(t.space.granted, 0u);
}

class RefsFrees : public testsupport::Scratch {};

struct FreesRig {
    explicit FreesRig(const std::string& path) : dev(path), frees(&r.mm, &io, &r.volume) {
        io.device = &dev;
        io.log = nullptr;
        r.Row(0, 1000, false);
        r.Mark({0, 400}, true);
        EXPECT_EQ(frees.Init(14), api::OK);
        frees.SetAllocator(r.g);
    }
    static api::status_t Write(void* user) { return *static_cast<api::status_t*>(user); }
    api::status_t Checkpoint(uint32_t slot, api::status_t result) {
        return frees.Checkpoint(&r.tr, slot, &FreesRig::Write, &result);
    }
    bool Used(const RefsRange& range) {
        bool used = false;
        EXPECT_EQ(r.g->IsAllocated(&r.tr, range, &used), api::OK);
        return used;
    }
    GlobalRig r{1000};
    mainttest::FileDevice dev;
    CmsVolumeIo io;
    CmsFreeStages frees;
};

// Frees reach the allocator only at the checkpoint after the one that
// carried them, each extent discarded first.
TEST_F(RefsFrees, HeldBackOneCheckpoint) {
    FreesRig f(at("dev"));
    f.dev.discardStatus = api::OK;
    ASSERT_EQ(f.frees.AddFrees(&f.r.tr, {10, 5}, true), api::OK);
    ASSERT_EQ(f.frees.AddFrees(&f.r.tr, {16380, 0}, false), REFS_INVALID_PARAMETER);
    ASSERT_EQ(f.frees.AddFrees(&f.r.tr, {100, 20}, false), api::OK);
    EXPECT_EQ(f.frees.HeldCount(), 25u);
    ASSERT_EQ(f.Checkpoint(0, api::OK), api::OK);
    EXPECT_TRUE(f.frees.Slot(0).holds);
    EXPECT_EQ(f.frees.Slot(0).count, 25u);
    EXPECT_TRUE(f.Used({10, 5}));
    EXPECT_TRUE(f.Used({100, 20}));
    EXPECT_TRUE(f.dev.discards.empty());
    // Frees of the next epoch wait for the checkpoint after the next.
    ASSERT_EQ(f.frees.AddFrees(&f.r.tr, {200, 8}, false), api::OK);
    ASSERT_EQ(f.Checkpoint(1, api::OK), api::OK);
    EXPECT_FALSE(f.Used({10, 5}));
    EXPECT_FALSE(f.Used({100, 20}));
    EXPECT_TRUE(f.Used({200, 8}));
    EXPECT_EQ(f.frees.HeldCount(), 8u);
    EXPECT_EQ(f.frees.PendingCount(), 0u);
    const std::vector<std::pair<uint64_t, uint64_t>> discarded = {{10 * 4096, 5 * 4096}, {100 * 4096, 20 * 4096}};
    auto got = f.dev.discards;
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, discarded);
    ASSERT_EQ(f.Checkpoint(0, api::OK), api::OK);
    EXPECT_FALSE(f.Used({200, 8}));
    EXPECT_EQ(f.dev.discards.size(), 3u);
    EXPECT_EQ(f.frees.HeldCount(), 0u);
}

// A checkpoint that hands the epoch to a slot turns the commits' frees
// into held ones: they are no longer counted as freed by commits too. A
// failed checkpoint hands nothing over.
TEST_F(RefsFrees, CheckpointEndsFreedByCommits) {
    FreesRig f(at("dev"));
    CmsSpaceAccount space(f.r.g, &f.frees);
    f.frees.SetSpaceAccount(&space);
    ASSERT_EQ(f.frees.AddFrees(&f.r.tr, {10, 7}, false), api::OK);
    space.EndTransaction(&f.r.tr, 7, true);
    EXPECT_EQ(space.freedByCommits, 7u);
    ASSERT_EQ(f.Checkpoint(0, REFS_DISK_FULL), REFS_DISK_FULL);
    EXPECT_EQ(space.freedByCommits, 7u);
    f.io.failed = false;
    ASSERT_EQ(f.Checkpoint(1, api::OK), api::OK);
    EXPECT_EQ(space.freedByCommits, 0u);
    EXPECT_EQ(f.frees.HeldCount(), 7u);
}

// Released frees marked for the read cache reach its read-ahead as one
// set (the others do not), which is emptied afterwards.
TEST_F(RefsFrees, ReleasedFreesReachTheReadCache) {
    FreesRig f(at("dev"));
    f.dev.discardStatus = api::OK;
    struct Seen {
        int calls = 0;
        uint64_t extents = 0;
        bool marked = false, unmarked = false;
    } seen;
    int device = 0;
    CmsReadCacheVolume volume;
    volume.cacheDevice = &device;
    volume.context = &seen;
    volume.readAhead = [](void* context, const void* request) {
        auto* s = static_cast<Seen*>(context);
        auto* set = static_cast<CmsExtentSet*>(const_cast<void*>(request));
        ++s->calls;
        s->extents = set->Extents();
        s->marked = set->FindExtent({10, 5}) && set->FindExtent({300, 3});
        s->unmarked = set->FindExtent({100, 20}) != nullptr;
        return api::status_t(api::OK);
    };
    auto* cache = CmsReferenced::New<CmsReadCache>(&f.r.mm);
    ASSERT_NE(cache, nullptr);
    cache->Attach(&volume);
    f.frees.SetReadCache(cache);
    ASSERT_EQ(f.frees.AddFrees(&f.r.tr, {10, 5}, true), api::OK);
    ASSERT_EQ(f.frees.AddFrees(&f.r.tr, {100, 20}, false), api::OK);
    ASSERT_EQ(f.frees.AddFrees(&f.r.tr, {300, 3}, true), api::OK);
    ASSERT_EQ(f.Checkpoint(0, api::OK), api::OK);
    EXPECT_EQ(seen.calls, 0);
    ASSERT_EQ(f.Checkpoint(1, api::OK), api::OK);
    EXPECT_EQ(seen.calls, 1);
    EXPECT_EQ(seen.extents, 2u);
    EXPECT_TRUE(seen.marked);
    EXPECT_FALSE(seen.unmarked);
    EXPECT_EQ(f.frees.Slot(0).cacheFrees->Extents(), 0u);
    EXPECT_FALSE(f.Used({300, 3}));
    f.frees.SetReadCache(nullptr);
    cache->Release();
}

// A device without discard is asked once; later frees skip the discard.
TEST_F(RefsFrees, DiscardAskedOnce) {
    FreesRig f(at("dev"));
    f.dev.discardStatus = api::ERR_NOTSUPPORTED;
    ASSERT_EQ(f.frees.AddFrees(&f.r.tr, {10, 5}, false), api::OK);
    ASSERT_EQ(f.frees.AddFrees(&f.r.tr, {100, 5}, false), api::OK);
    ASSERT_EQ(f.Checkpoint(0, api::OK), api::OK);
    ASSERT_EQ(f.Checkpoint(1, api::OK), api::OK);
    EXPECT_EQ(f.dev.discards.size(), 1u);
    EXPECT_TRUE(f.frees.DiscardUnsupported());
    EXPECT_FALSE(f.Used({10, 5}));
    EXPECT_FALSE(f.Used({100, 5}));
    ASSERT_EQ(f.frees.AddFrees(&f.r.tr, {300, 5}, false), api::OK);
    ASSERT_EQ(f.Checkpoint(0, api::OK), api::OK);
    ASSERT_EQ(f.Checkpoint(1, api::OK), api::OK);
    EXPECT_FALSE(f.Used({300, 5}));
    EXPECT_EQ(f.dev.discards.size(), 1u);
}

// A failed checkpoint write keeps its epoch's frees back and makes the
// volume refuse writes; what the standing checkpoint freed may go.
TEST_F(RefsFrees, FailedCheckpointKeepsEpochFrees) {
    FreesRig f(at("dev"));
    f.dev.discardStatus = api::OK;
    ASSERT_EQ(f.frees.AddFrees(&f.r.tr, {10, 5}, false), api::OK);
    ASSERT_EQ(f.Checkpoint(0, api::OK), api::OK);
    ASSERT_EQ(f.frees.AddFrees(&f.r.tr, {50, 6}, false), api::OK);
    EXPECT_EQ(f.Checkpoint(1, api::ERR_WRITE), api::ERR_WRITE);
    EXPECT_TRUE(f.io.failed);
    EXPECT_TRUE(f.Used({50, 6}));
    EXPECT_EQ(f.frees.Epoch(f.frees.CurrentEpoch()).count, 6u);
    EXPECT_FALSE(f.frees.Slot(1).holds);
    for (const auto& d : f.dev.discards) EXPECT_TRUE(d.first + d.second <= 50 * 4096 || d.first >= 56 * 4096);
    // Refusing writes, held frees are freed at once (nothing will be written
    // that could reference them).
    EXPECT_EQ(f.frees.ReleaseHeldFrees(&f.r.tr, &f.frees.Epoch(f.frees.CurrentEpoch())), api::OK);
    EXPECT_FALSE(f.Used({50, 6}));
}

// The unmount frees the pending set and, from then on, held frees at once.
TEST_F(RefsFrees, SettleNowAtClose) {
    FreesRig f(at("dev"));
    f.frees.busy = true;   // a release running: the slot's frees stay pending
    ASSERT_EQ(f.frees.AddFrees(&f.r.tr, {10, 5}, false), api::OK);
    ASSERT_EQ(f.Checkpoint(0, api::OK), api::OK);
    ASSERT_EQ(f.Checkpoint(1, api::OK), api::OK);
    EXPECT_EQ(f.frees.PendingCount(), 5u);
    EXPECT_TRUE(f.Used({10, 5}));
    f.frees.busy = false;
    ASSERT_EQ(f.frees.AddFrees(&f.r.tr, {60, 5}, false), api::OK);
    ASSERT_EQ(f.frees.SettleFreesNow(&f.r.tr), api::OK);
    EXPECT_TRUE(f.frees.Closing());
    EXPECT_FALSE(f.Used({10, 5}));
    EXPECT_EQ(f.frees.PendingCount(), 0u);
    EXPECT_EQ(f.frees.ReleaseHeldFrees(&f.r.tr, &f.frees.Epoch(f.frees.CurrentEpoch())), api::OK);
    EXPECT_FALSE(f.Used({60, 5}));
}

// A free that fails keeps what did not go back: held frees stay in their
// record, pending ones stay pending and counted; a later try frees them.
TEST_F(RefsFrees, FailedFreeKeepsItsClusters) {
    FreesRig f(at("dev"));
    // The marks reach the table, whose writes fail.
    ASSERT_EQ(f.r.g->Flush(&f.r.tr), api::OK);
    f.r.g->DropCache(&f.r.tr);
    f.r.g->SetCacheInUse(false);
    const std::map<std::string, std::deque<api::status_t>> failing = {
        {"Insert", {api::ERR_READ}}, {"Update", {api::ERR_READ}}, {"Delete", {api::ERR_READ}}};
    f.io.failed = true;
    RefsFreeRecord& e = f.frees.Epoch(f.frees.CurrentEpoch());
    ASSERT_EQ(f.frees.AddFrees(&f.r.tr, {50, 6}, false), api::OK);
    f.r.table->plan = failing;
    EXPECT_NE(f.frees.ReleaseHeldFrees(&f.r.tr, &e), api::OK);
    EXPECT_EQ(e.count, 6u);
    EXPECT_EQ(f.frees.PendingCount(), 0u);
    EXPECT_TRUE(f.Used({50, 6}));
    f.r.table->plan.clear();
    EXPECT_EQ(f.frees.ReleaseHeldFrees(&f.r.tr, &e), api::OK);
    EXPECT_EQ(e.count, 0u);
    EXPECT_FALSE(f.Used({50, 6}));

    f.io.failed = false;
    f.frees.busy = true;   // a release running: the slot's frees stay pending
    ASSERT_EQ(f.frees.AddFrees(&f.r.tr, {10, 5}, false), api::OK);
    ASSERT_EQ(f.Checkpoint(0, api::OK), api::OK);
    ASSERT_EQ(f.Checkpoint(1, api::OK), api::OK);
    f.frees.busy = false;
    ASSERT_EQ(f.frees.PendingCount(), 5u);
    f.r.table->plan = failing;
    EXPECT_NE(f.frees.SettleFreesNow(&f.r.tr), api::OK);
    EXPECT_EQ(f.frees.PendingCount(), 5u);
    EXPECT_TRUE(f.Used({10, 5}));
    f.r.table->plan.clear();
    EXPECT_EQ(f.frees.SettleFreesNow(&f.r.tr), api::OK);
    EXPECT_EQ(f.frees.PendingCount(), 0u);
    EXPECT_FALSE(f.Used({10, 5}));
}

// A seeded run of frees and checkpoints (some failing, after which the
// volume is taken as opened again) against a model of each cluster: a freed
// cluster stays used, and is never discarded, until a checkpoint has
// carried its free and a later checkpoint begins; then it is discarded
// exactly once and free.
TEST_F(RefsFrees, RandomAgainstModel) {
    constexpr uint64_t kClusters = 400;
    FreesRig f(at("dev"));
    f.dev.discardStatus = api::OK;
    enum State : uint8_t { kUsed, kFreed, kCarried, kReleased };
    std::vector<State> state(kClusters, kUsed);
    std::vector<uint32_t> discarded(kClusters, 0);
    std::mt19937_64 rng(116);
    const uint32_t steps = testsupport::SampleSweeps() ? 300 : 3000;
    uint32_t slot = 0, failures = 0;
    for (uint32_t step = 0; step < steps; ++step) {
        const uint32_t op = rng() % 10;
        if (op < 6) {
            // A free of a run nobody freed yet.
            const uint64_t c = rng() % kClusters, n = 1 + rng() % std::min<uint64_t>(12, kClusters - c);
            bool clean = true;
            for (uint64_t i = c; i < c + n; ++i) clean = clean && state[i] == kUsed;
            if (!clean) continue;
            ASSERT_EQ(f.frees.AddFrees(&f.r.tr, {c, n}, rng() & 1), api::OK);
            for (uint64_t i = c; i < c + n; ++i) state[i] = kFreed;
        } else {
            const bool ok = rng() % 5 != 0;
            // Carried frees are released as the checkpoint begins.
            for (State& s : state)
                if (s == kCarried) s = kReleased;
            ASSERT_EQ(f.Checkpoint(slot, ok ? api::OK : api::ERR_WRITE), ok ? api::OK : api::ERR_WRITE);
            if (ok) {
                for (State& s : state)
                    if (s == kFreed) s = kCarried;
                slot ^= 1;
            } else {
                ++failures;
                ASSERT_TRUE(f.io.failed);
                f.io.failed = false;   // opened again
            }
        }
        uint64_t held = 0;
        for (State s : state) held += s == kFreed || s == kCarried;
        ASSERT_EQ(f.frees.HeldCount() + f.frees.PendingCount(), held) << step;
    }
    for (const auto& [at, bytes] : f.dev.discards)
        for (uint64_t c = at / 4096; c < (at + bytes) / 4096; ++c) ++discarded[c];
    for (uint64_t c = 0; c < kClusters; ++c) {
        EXPECT_EQ(f.Used({c, 1}), state[c] != kReleased) << c;
        EXPECT_EQ(discarded[c], state[c] == kReleased ? 1u : 0u) << c;
    }
    EXPECT_GT(failures, 0u);
}

} // namespace
