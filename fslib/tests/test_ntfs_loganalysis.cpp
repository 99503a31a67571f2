// The analysis pass of $LogFile recovery: transactions opened, committed,
// forgotten and left active, dirty pages with their LCNs and oldest LSNs,
// attributes opened by the log, the redo LSN; tables that a hostile record
// would grow without bound; and the Windows logs walked from their checkpoint.
#include <gtest/gtest.h>
#include <algorithm>
#include <cstring>
#include <string>
#include <tuple>
#include <vector>
#include "core/memmgr.h"
#include "fslib/ntfs.h"
#include "fslib/ntfslog.h"
#include "fslib/ntfslogrecovery.h"
// GCC (12, -O2) misreads the size of the builder's record buffer here.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wstringop-overflow"
#endif
#include "ntfs_log_builder.h"
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
#include "ntfs_log_fixture.h"

namespace {

using namespace VORN;
using Bytes = std::vector<uint8_t>;
using ntfstest::LogBuilder;
using ntfstest::LogOp;


// A version-1 open attribute entry as the log carries it.
Bytes OpenEntry(uint32_t type, uint32_t record) {
    Bytes e(NTFS_OA_SIZE, 0);
    NtfsPut32(e.data() + NTFS_OA_INDEX_BUFFER, type == 0xA0 ? 4096 : 0);
    NtfsPut32(e.data() + NTFS_OA_TYPE, type);
    NtfsPut64(e.data() + NTFS_OA_FILE_REF, record | uint64_t{1} << 48);
    return e;
}

NtfsRecoveryTables Tables(ntfstest::MemLog& l, uint32_t clustersPerPage = 1) {
    NtfsRecoveryTables t;
    t.mm = &l.mm;
    t.limit = l.log.logSize;
    t.clustersPerPage = clustersPerPage;
    return t;
}

TEST(NtfsLogAnalysis, TablesFollowTheRecords) {
    LogBuilder b;
    const Bytes i30 = {'$', 0, 'I', 0, '3', 0, '0', 0};
    const uint64_t first = b.Append(LogOp(NTFS_OP_OPEN_NONRESIDENT, 0, 0x18, 0, {}, OpenEntry(0xA0, 5), i30), 0, 0, 24);
    b.Append(LogOp(NTFS_OP_OPEN_NONRESIDENT, 0, 0x40, 0, {}, OpenEntry(0x80, 0)), 0, 0, 24);
    // Transaction 24 changes two pages and stays active.
    const uint64_t change = b.Append(LogOp(0x0E, 0x0F, 0x18, 4, {300}), first, first, 24);
    const uint64_t active = b.Append(LogOp(0x07, 0x07, 0x40, 9, {77}), change, change, 24);
    // Transaction 64 commits, 104 is forgotten, a compensation record keeps
    // the undo chain of 144 where the undone record left it.
    const uint64_t committed = b.Append(LogOp(0x15, 0x16, 0x18, 5, {301}), 0, 0, 64);
    b.Append(LogOp(NTFS_OP_COMMIT, 0), committed, committed, 64);
    b.Append(LogOp(0x02, 0x00, 0x40, 12, {500}), 0, 0, 104);
    b.Append(LogOp(NTFS_OP_FORGET, 0), 0, 0, 104);
    const uint64_t undone = b.Append(LogOp(0x05, 0x06, 0x40, 13, {501}), 0, 0, 144);
    b.Append(LogOp(0x06, NTFS_OP_COMPENSATION, 0x40, 13, {501}), undone, 0x77, 144);
    // Cluster 500 is no longer dirty; a hot fix moves cluster 301.
    Bytes range(16);
    NtfsPut64(range.data(), 500);
    NtfsPut64(range.data() + 8, 1);
    b.Append(LogOp(NTFS_OP_DELETE_DIRTY_CLUSTERS, 0, 0, 0, {}, range), 0, 0, 184);
    b.Append(LogOp(NTFS_OP_HOT_FIX, 0, 0x18, 5, {999}), 0, 0, 184);
    b.Finish(b.last);
    ntfstest::MemLog l(b.bytes);
    ASSERT_EQ(l.Load(), api::OK);
    NtfsRecoveryTables t = Tables(l);
    uint64_t redo = 0;
    ASSERT_EQ(NtfsAnalysisPass(&l.log, first, &t, &redo), api::OK);
    EXPECT_EQ(redo, first);

    const uint8_t* tr = t.transactions.Get();
    EXPECT_TRUE(NtfsRestartTableInUse(t.transactions, 24));
    EXPECT_EQ(tr[24 + NTFS_TE_STATE], 1);
    EXPECT_EQ(NtfsGet64(tr + 24 + NTFS_TE_FIRST_LSN), first);
    EXPECT_EQ(NtfsGet64(tr + 24 + NTFS_TE_UNDO_NEXT), active);
    EXPECT_EQ(tr[64 + NTFS_TE_STATE], 3);
    EXPECT_FALSE(NtfsRestartTableInUse(t.transactions, 104));
    EXPECT_EQ(NtfsGet64(tr + 144 + NTFS_TE_UNDO_NEXT), 0x77u);

    // One page per target and VCN, LCNs in their slots.
    auto page = [&](uint32_t target, uint64_t vcn) -> const uint8_t* {
        for (uint32_t at = NTFS_RT_HEADER; at < t.dirtyPages.Size(); at += NtfsGet16(t.dirtyPages.Get())) {
            const uint8_t* e = t.dirtyPages.Get() + at;
            if (NtfsGet32(e) == NTFS_RT_ENTRY_USED && NtfsGet32(e + NTFS_DP_TARGET_ATTR) == target &&
                NtfsGet64(e + NTFS_DP_VCN) == vcn)
                return e;
        }
        return nullptr;
    };
    ASSERT_NE(page(0x18, 4), nullptr);
    EXPECT_EQ(NtfsGet64(page(0x18, 4) + NTFS_DP_LCNS), 300u);
    EXPECT_EQ(NtfsGet64(page(0x18, 4) + NTFS_DP_OLDEST_LSN), change);
    ASSERT_NE(page(0x18, 5), nullptr);
    EXPECT_EQ(NtfsGet64(page(0x18, 5) + NTFS_DP_LCNS), 999u);
    ASSERT_NE(page(0x40, 12), nullptr);
    EXPECT_EQ(NtfsGet64(page(0x40, 12) + NTFS_DP_LCNS), 0u);
    EXPECT_EQ(NtfsGet16(t.dirtyPages.Get() + NTFS_RT_IN_USE), 5);

    // Attributes the log opened, found by record, type and name.
    const uint16_t name[] = {'$', 'I', '3', '0'};
    EXPECT_EQ(NtfsFindOpenAttribute(t, 5, 0xA0, name, 4), 0x18u);
    EXPECT_EQ(NtfsFindOpenAttribute(t, 0, 0x80, nullptr, 0), 0x40u);
    EXPECT_EQ(NtfsFindOpenAttribute(t, 5, 0xA0, nullptr, 0), 0u);
    EXPECT_EQ(NtfsFindOpenAttribute(t, 6, 0xA0, name, 4), 0u);

    // The redo pass starts at the oldest LSN still needed.
    EXPECT_EQ(NtfsRedoLsn(t, active), first);
}

TEST(NtfsLogAnalysis, HostileRecordsCannotGrowTablesWithoutBound) {
    LogBuilder b;
    const uint64_t first = b.Append(LogOp(NTFS_OP_COMMIT, 0), 0, 0, 24 + 40 * 1000);
    b.Append(LogOp(NTFS_OP_COMMIT, 0), 0, 0, 24 + 40 * 0xFFF0);
    b.Finish(b.last);
    ntfstest::MemLog l(b.bytes);
    ASSERT_EQ(l.Load(), api::OK);
    NtfsRecoveryTables t = Tables(l);
    NtfsLogRecordContext ctx;
    ASSERT_EQ(l.log.OpenRecord(first, NTFS_WALK_FORWARD, &ctx), api::OK);
    // A transaction table of a thousand entries fits a 256 KiB log.
    ASSERT_EQ(NtfsAnalyseRecord(&t, ctx.header.Get(), ctx.data, ctx.DataLength(), nullptr), api::OK);
    EXPECT_EQ(NtfsGet16(t.transactions.Get() + NTFS_RT_ENTRIES), 1001);
    uint64_t next = 0;
    ASSERT_EQ(l.log.ReadNextRecord(&ctx, &next), api::OK);
    EXPECT_EQ(NtfsAnalyseRecord(&t, ctx.header.Get(), ctx.data, ctx.DataLength(), nullptr), api::ERR_INCONSISTENT);
    uint64_t redo = 0;
    NtfsRecoveryTables fresh = Tables(l);
    EXPECT_EQ(NtfsAnalysisPass(&l.log, first, &fresh, &redo), api::ERR_INCONSISTENT);
    // A record that fails its check, and an open attribute beyond any table.
    const Bytes bad = LogOp(0x07, 0x07, 0, 0, {1});
    Bytes header(NTFS_LR_HEADER, 0);
    NtfsPut32(header.data() + NTFS_LR_TRANSACTION, 24);
    EXPECT_EQ(NtfsAnalyseRecord(&t, header.data(), bad.data(), uint32_t(bad.size()), nullptr), api::ERR_INCONSISTENT);
    const Bytes far = LogOp(NTFS_OP_OPEN_NONRESIDENT, 0, 0xFFF0, 0, {}, OpenEntry(0x80, 0));
    NtfsRecoveryTables small = Tables(l);
    small.limit = 4096;
    EXPECT_EQ(NtfsAnalyseRecord(&small, header.data(), far.data(), uint32_t(far.size()), nullptr),
              api::ERR_INCONSISTENT);
}

// What the passes handed over: LSN (0 on undo), operation, data length.
struct Handed {
    std::vector<std::tuple<uint64_t, uint16_t, uint32_t>> steps;
    api::status_t answer = api::OK;
    static api::status_t Apply(void* context, const NtfsLogStep& step) {
        auto* self = static_cast<Handed*>(context);
        self->steps.emplace_back(step.action.lsn, step.action.op, step.action.length);
        return self->answer;
    }
};

TEST(NtfsLogAnalysis, RedoAndUndoPassesHandOverWhatIsStillToDo) {
    LogBuilder b;
    const uint64_t open = b.Append(LogOp(NTFS_OP_OPEN_NONRESIDENT, 0, 0x18, 0, {}, OpenEntry(0x80, 9)), 0, 0, 24);
    // Transaction 24 stays active: its two changes are redone, then undone.
    const uint64_t a = b.Append(LogOp(0x08, 0x08, 0x18, 4, {300}, Bytes(16, 1), Bytes(16, 2)), open, open, 24);
    // Two clusters, the second no longer dirty: the redo data is cut at it.
    const uint64_t c = b.Append(LogOp(0x08, 0x08, 0x18, 8, {400, 401}, Bytes(6000, 3), Bytes(8, 4)), a, a, 24);
    // Transaction 64 commits and is not undone; a record with no clusters is passed over.
    const uint64_t d = b.Append(LogOp(0x08, 0x08, 0x18, 5, {301}, Bytes(8, 5), Bytes(8, 6)), 0, 0, 64);
    b.Append(LogOp(NTFS_OP_COMMIT, 0, 0x18), d, d, 64);
    b.Append(LogOp(NTFS_OP_NOOP, 0x08, 0x18, 0, {}, {}, Bytes(8, 7)), 0, 0, 104);
    b.Append(LogOp(NTFS_OP_COMMIT, 0), 0, 0, 104);
    Bytes range(16);
    NtfsPut64(range.data(), 401);
    NtfsPut64(range.data() + 8, 1);
    b.Append(LogOp(NTFS_OP_DELETE_DIRTY_CLUSTERS, 0, 0, 0, {}, range), 0, 0, 144);
    b.Append(LogOp(NTFS_OP_COMMIT, 0), 0, 0, 144);
    b.Finish(b.last);
    ntfstest::MemLog l(b.bytes);
    ASSERT_EQ(l.Load(), api::OK);
    NtfsRecoveryTables t = Tables(l, 2);
    uint64_t redo = 0;
    ASSERT_EQ(NtfsAnalysisPass(&l.log, open, &t, &redo), api::OK);

    Handed handed;
    uint32_t actions = 0;
    bool dirty = false;
    ASSERT_EQ(NtfsRedoPass(&l.log, t, redo, &Handed::Apply, &handed, &actions, &dirty), api::OK);
    using Step = std::tuple<uint64_t, uint16_t, uint32_t>;
    EXPECT_EQ(handed.steps, (std::vector<Step>{{a, 0x08, 16}, {c, 0x08, 4096}, {d, 0x08, 8}}));
    EXPECT_EQ(actions, 3u);
    EXPECT_FALSE(dirty);

    Handed undone;
    ASSERT_EQ(NtfsUndoPass(&l.log, &t, &Handed::Apply, &undone, &actions, &dirty), api::OK);
    EXPECT_EQ(undone.steps, (std::vector<Step>{{0, 0x08, 8}, {0, 0x08, 16}}));
    EXPECT_EQ(NtfsGet16(t.transactions.Get() + NTFS_RT_IN_USE), 0);

    // A failing apply fails either pass with its status.
    Handed failing;
    failing.answer = api::ERR_WRITE;
    EXPECT_EQ(NtfsRedoPass(&l.log, t, redo, &Handed::Apply, &failing, &actions, &dirty), api::ERR_WRITE);
    NtfsRecoveryTables again = Tables(l, 2);
    ASSERT_EQ(NtfsAnalysisPass(&l.log, open, &again, &redo), api::OK);
    EXPECT_EQ(NtfsUndoPass(&l.log, &again, &Handed::Apply, &failing, &actions, &dirty), api::ERR_WRITE);
}

// A restart table's bytes with the given entries in use (the rest free).
Bytes Table(core::TMemMgr& mm, uint32_t entrySize, uint32_t entries, const std::vector<Bytes>& used) {
    NtfsLogBuffer t;
    EXPECT_TRUE(NtfsRestartTableCreate(&mm, &t, entrySize, entries));
    for (const Bytes& e : used) {
        const uint32_t at = NtfsRestartTableAllocate(&t);
        EXPECT_NE(at, 0u);
        std::memcpy(t.Get() + at + 4, e.data() + 4, std::min<size_t>(e.size(), entrySize) - 4);
    }
    return Bytes(t.Get(), t.Get() + t.Size());
}

Bytes DirtyEntry(uint32_t target, uint64_t vcn, uint64_t oldest, uint64_t lcn) {
    Bytes e(NTFS_DP_LCNS + 8, 0);
    NtfsPut32(e.data() + NTFS_DP_TARGET_ATTR, target);
    NtfsPut32(e.data() + NTFS_DP_LENGTH, 4096);
    NtfsPut32(e.data() + NTFS_DP_LCN_COUNT, 1);
    NtfsPut64(e.data() + NTFS_DP_VCN, vcn);
    NtfsPut64(e.data() + NTFS_DP_OLDEST_LSN, oldest);
    NtfsPut64(e.data() + NTFS_DP_LCNS, lcn);
    return e;
}

TEST(NtfsLogAnalysis, DumpsLoadMergeAndNameTheirEntries) {
    core::TMemMgr mm(nullptr, 0);
    LogBuilder b;
    Bytes transaction(NTFS_TE_SIZE, 0);
    transaction[NTFS_TE_STATE] = 1;
    NtfsPut64(transaction.data() + NTFS_TE_FIRST_LSN, 0x8000);
    const uint64_t tr = b.Append(LogOp(NTFS_OP_TRANSACTION_DUMP, 0, 0, 0, {}, Table(mm, NTFS_TE_SIZE, 4, {transaction})), 0, 0, 24);
    // Two entries of one page (a log page smaller than a cluster) become one.
    const uint64_t dp = b.Append(LogOp(NTFS_OP_DIRTY_PAGE_DUMP, 0, 0, 0, {},
                                    Table(mm, NTFS_DP_LCNS + 8, 4,
                                          {DirtyEntry(0x18, 2, 0x9000, 40), DirtyEntry(0x40, 2, 0x9100, 41),
                                           DirtyEntry(0x18, 2, 0x8800, 40)})),
                                 0, 0, 24);
    Bytes names = {0x18, 0, 8, 0, '$', 0, 'I', 0, '3', 0, '0', 0, 0, 0, 0, 0};
    const uint64_t nm = b.Append(LogOp(NTFS_OP_ATTRIBUTE_NAMES_DUMP, 0, 0, 0, {}, names), 0, 0, 24);
    const uint64_t oa = b.Append(LogOp(NTFS_OP_OPEN_ATTRIBUTE_DUMP, 0, 0, 0, {},
                                    Table(mm, NTFS_OA_SIZE, 3, {OpenEntry(0xA0, 5), OpenEntry(0x80, 0)})),
                                 0, 0, 24);
    b.Finish(b.last);
    ntfstest::MemLog l(b.bytes);
    ASSERT_EQ(l.Load(), api::OK);
    Bytes area(NTFS_NRA_SIZE, 0);
    NtfsPut32(area.data() + NTFS_NRA_MAJOR, 1);
    const uint64_t dumps[4][3] = {{NTFS_NRA_TRANSACTIONS, NTFS_NRA_TRANSACTIONS_LEN, tr},
                                  {NTFS_NRA_DIRTY_PAGES, NTFS_NRA_DIRTY_PAGES_LEN, dp},
                                  {NTFS_NRA_ATTRIBUTE_NAMES, NTFS_NRA_ATTRIBUTE_NAMES_LEN, nm},
                                  {NTFS_NRA_OPEN_ATTRIBUTES, NTFS_NRA_OPEN_ATTRIBUTES_LEN, oa}};
    for (const auto& d : dumps) {
        NtfsPut64(&area.at(d[0]), d[2]);
        NtfsPut32(&area.at(d[1]), 1);
    }
    NtfsRecoveryTables t = Tables(l);
    ASSERT_EQ(NtfsLoadDumps(&l.log, area.data(), &t, true), api::OK);
    EXPECT_EQ(t.transactions.Get()[24 + NTFS_TE_STATE], 1);
    EXPECT_EQ(NtfsGet16(t.dirtyPages.Get() + NTFS_RT_IN_USE), 2);
    EXPECT_EQ(NtfsGet64(t.dirtyPages.Get() + 24 + NTFS_DP_OLDEST_LSN), 0x8800u);
    EXPECT_FALSE(NtfsRestartTableInUse(t.dirtyPages, 24 + 2 * 40));
    const uint16_t i30[] = {'$', 'I', '3', '0'};
    EXPECT_EQ(NtfsFindOpenAttribute(t, 5, 0xA0, i30, 4), 0x18u);
    EXPECT_EQ(NtfsFindOpenAttribute(t, 0, 0x80, nullptr, 0), 0x40u);
    EXPECT_EQ(t.openAttributes.Get()[0x18 + NTFS_OA_KIND], 2);
    EXPECT_EQ(NtfsRedoLsn(t, 0xA000), 0x8000u);
    // The tables go on growing in the analysis pass.
    uint64_t redo = 0;
    ASSERT_EQ(NtfsAnalysisPass(&l.log, tr, &t, &redo), api::OK);
    EXPECT_EQ(redo, 0x8000u);

    // A dump whose table fails its check refuses the load.
    Bytes broken = area;
    NtfsPut64(broken.data() + NTFS_NRA_DIRTY_PAGES, nm);
    NtfsRecoveryTables u = Tables(l);
    EXPECT_EQ(NtfsLoadDumps(&l.log, broken.data(), &u, false), api::ERR_INCONSISTENT);
}

// Windows logs walked from their checkpoint: every record passes and the
// redo pass would start no later than the checkpoint.
class NtfsLogAnalysisWindows : public ::testing::TestWithParam<const char*> {};

TEST_P(NtfsLogAnalysisWindows, CheckpointToEnd) {
    if (!testsupport::HaveTool("icat")) GTEST_SKIP() << "sleuthkit's icat is missing";
    testsupport::TempDir dir;
    BC_SKIP_WITHOUT_FIXTURE(ntfstest::FixtureSource(GetParam()));
    ntfstest::MemLog l(ntfstest::FixtureLog(GetParam(), dir), true);
    ASSERT_EQ(l.Load(), api::OK);
    NtfsLogBuffer area;
    uint64_t restartLsn = 0;
    ASSERT_EQ(l.log.ReadClientRestart(&area, &restartLsn), api::OK);
    const uint64_t checkpoint = NtfsGet64(area.Get() + NTFS_NRA_CHECKPOINT);
    NtfsRecoveryTables t = Tables(l);
    ASSERT_EQ(NtfsLoadDumps(&l.log, area.Get(), &t, false), api::OK);
    uint64_t redo = 0;
    ASSERT_EQ(NtfsAnalysisPass(&l.log, checkpoint, &t, &redo), api::OK);
    EXPECT_LE(redo, checkpoint);
    EXPECT_NE(redo, 0u);
}

INSTANTIATE_TEST_SUITE_P(Windows, NtfsLogAnalysisWindows, ::testing::Values("lastaccess", "ramslack"));

} // namespace
