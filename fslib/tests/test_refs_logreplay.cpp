// ReFS log manager and replay: new, clean, read-only and unusable logs at
// mount, reservations, and the replay of redo groups onto B+ tables: which
// groups are redone or skipped, logs the replay must not restart, and a power
// cut at every page write of the log.
//
// Independent evidence: none. No real dirty log exists and no outside tool
// reads these records, so the logs here are made by refs_log_builder.h from
// our reading of the documented layout.
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>
#include <gtest/gtest.h>
#include "api/byteorder.h"
#include "core/memmgr.h"
#include "fslib/refsbplus.h"
#include "fslib/refscomposite.h"
#include "fslib/refslogdata.h"
#include "fslib/refslogrefs.h"
#include "fslib/refsschema.h"
#include "fslib/refsstatus.h"
#include "fslib/refsstream.h"
#include "fslib/refstrctx.h"
#include "imagedevice.h"
#include "refs_log_builder.h"
#include "refs_log_host.h"
#include "refs_test_tables.h"
#include "sanitized.h"

namespace {

using namespace VORN;
using refslogtest::Bytes;
using refslogtest::Lsn;
using refslogtest::Op;

constexpr uint32_t kSig = 0x5A17C0DE;
constexpr uint64_t kFirst = 64 * 1024;   // the area: clusters 16..47
constexpr uint32_t kPages = 32;

class RefsLogReplay : public ::testing::Test, protected refslogtest::Env {
protected:
    void SetUp() override {
        ASSERT_TRUE(Start(1 << 20, kSig));
        std::memset(guid, 0x5C, 16);
    }
    void TearDown() override {
        log.reset();
        Stop();
    }
    void Reset() {
        TearDown();
        SetUp();
    }
    Bytes RootData(const Bytes& name) {
        uint8_t* data = nullptr;
        uint32_t length = 0;
        EXPECT_EQ(host.tables.at(name)->ReadRootData(tr.get(), false, &data, &length), api::OK);
        return Bytes(data, data + length);
    }
    // Control copies of a log that must be scanned (or is clean).
    void PutControl(bool clean, uint64_t tail = Lsn(0, 1), uint64_t endPage = kFirst / 4096 + kPages) {
        refslogtest::Control c;
        c.sequence = 7;
        c.firstPage = kFirst / 4096;
        c.endPage = endPage;
        c.tail = c.head = tail;
        std::memcpy(c.guid, guid, 16);
        c.generation = 3;
        c.flags = uint8_t(clean ? 3 : 1);
        const Bytes p = refslogtest::ControlPage(c, kSig);
        for (uint64_t at : {4096u, 8192u}) std::memcpy(dev->Memory().data() + at, p.data(), p.size());
    }
    refslogtest::Control Copy(int i) {
        refslogtest::Control c;
        EXPECT_TRUE(refslogtest::ReadControlPage(dev->Memory().data() + 4096 * (1 + i), kSig, &c)) << i;
        return c;
    }
    api::status_t Mount(bool mount = true) {
        log = std::make_unique<CLogRefs>(&host);
        return log->Open(tr.get(), mount, kFirst / 4096, kPages, 1, 2, Lsn(0, 1));
    }
    // Top-level table 0x700 over its stored root, every logged change to it
    // newer than what it holds.
    void OpenTable700(CmsTable** t, CmsBPlusTable** b) {
        host.objectLsns = {{0x700, 0}};
        ASSERT_EQ(host.Open(tr.get(), refslogtest::U64s({0x700}), true, t, b), api::OK);
    }
    // Table 0x700 as the last checkpoint holds it: its root node on the
    // disk, where a read goes once the cached nodes are thrown away.
    void StoreTable700() {
        ASSERT_EQ(tr->Commit(), api::OK);
        const CmsNode* root = cache->Find(100);
        ASSERT_NE(root, nullptr);
        std::memcpy(dev->Memory().data() + (100u << volume.clusterShift), root->data, volume.nodeBytes);
    }
    // Starts again with table 0x700 open (its tree in `table` when asked)
    // and a log that must be scanned.
    void RestartOverTable700(CmsBPlusTable** table = nullptr) {
        Reset();
        CmsTable* t;
        CmsBPlusTable* b;
        ASSERT_NO_FATAL_FAILURE(OpenTable700(&t, &b));
        PutControl(false);
        if (table) *table = b;
    }
    refslogtest::LogWriter Writer() {
        return refslogtest::LogWriter(&dev->Memory(), kFirst, kPages, kSig, guid, 4, Lsn(0, 1));
    }
    Bytes Area() {
        return Bytes(dev->Memory().begin() + long(kFirst), dev->Memory().begin() + long(kFirst + kPages * 4096));
    }

    // One operation writing root data bytes {value} at offset in top-level
    // table `id`, with group flags.
    // An object-id record (type 18) older than the checkpoint's generation.
    static Op Created(uint64_t id) {
        Op op;
        op.type = 18;
        op.fields = {refslogtest::U64s({0, id})};
        return op;
    }
    static Op WriteRoot(uint64_t id, uint8_t value, uint32_t offset, uint32_t flags, uint32_t type = 4,
                        uint64_t generation = 9) {
        Op op;
        op.type = type;
        op.flags = flags;
        op.generation = generation;
        op.keys = {refslogtest::TopKey(refslogtest::kSchema, 0, id)};
        op.fields = {Bytes(1, value), Bytes{uint8_t(offset), 0, 0, 0}};
        return op;
    }

    // Root attributes (type 14) of table `id`, with group flags: the value
    // set, and the replaced one when a second field is given.
    static Op SetAttributes(uint64_t id, uint32_t flags, std::vector<Bytes> fields) {
        Op op;
        op.type = 14;
        op.flags = flags;
        op.generation = 9;
        op.keys = {refslogtest::TopKey(refslogtest::kSchema, 0, id)};
        op.fields = std::move(fields);
        return op;
    }
    // A table holding no root attributes in memory, nor any of their flags.
    static void ExpectNoAttributes(CmsBPlusTable* b) {
        EXPECT_FALSE(b->flags & (REFS_BTABLE_ATTRIBUTES | REFS_BTABLE_ATTRIBUTES_SAVED |
                                 REFS_BTABLE_ATTRIBUTES_AT_WRITE));
        const uint8_t zero[16] = {};
        EXPECT_EQ(std::memcmp(b->RootAttributes(), zero, 16), 0);
    }

    std::unique_ptr<CLogRefs> log;
    uint8_t guid[16];
};

TEST_F(RefsLogReplay, Reserve) {
    log = std::make_unique<CLogRefs>(&host);
    uint32_t got = 0;
    for (auto [ask, want] : {std::pair{1u, 4096u}, {4096u, 4096u}, {4097u, 8192u}}) {
        EXPECT_EQ(log->Reserve(ask, &got), api::OK);
        EXPECT_EQ(got, want) << ask;
    }
    EXPECT_EQ(log->ReservedBytes(), 16384u);
    RefsLogRecordBuffer b{{mm.Alloc(16, 0), nullptr}, 8192};
    log->FreeRecordBuffer(&b);
    EXPECT_EQ(log->ReservedBytes(), 8192u);
    EXPECT_EQ(b.reserved, 0u);
    EXPECT_EQ(b.data[0], nullptr);
}

TEST_F(RefsLogReplay, NewCleanAndReadOnlyLogs) {
    // A new volume's log: both copies written, its tail the checkpoint LSN.
    ASSERT_EQ(Mount(false), api::OK);
    EXPECT_TRUE(log->Active());
    EXPECT_EQ(log->GetNextLsn(), Lsn(0, 1));
    EXPECT_EQ(log->GetOldestLsn(), Lsn(0, 1));
    EXPECT_EQ(host.checkpointLsn, Lsn(0, 1));
    EXPECT_EQ(Copy(0).generation, 1u);
    EXPECT_EQ(Copy(1).sequence, 2u);
    EXPECT_TRUE(host.checkpoints.empty());

    // A clean log at mount: a checkpoint, and the log started (clean flag off on disk).
    PutControl(true, Lsn(2, 5));
    volume.state |= REFS_VOLUME_MOUNTING;
    ASSERT_EQ(Mount(), api::OK);
    EXPECT_EQ(host.checkpoints, std::vector<uint32_t>{0x11});
    EXPECT_EQ(host.checkpointLsn, Lsn(2, 5));
    EXPECT_EQ(volume.state & REFS_VOLUME_MOUNTING, 0u);
    EXPECT_EQ(log->Area()->state(), CLogAreaRefs::kActive);
    EXPECT_EQ(log->GetNextLsn(), 0u);
    EXPECT_EQ(Copy(0).flags & 2, 0);
    EXPECT_EQ(Copy(0).generation, 4u);
    EXPECT_EQ(Copy(1).generation, 4u);

    // A read-only mount writes nothing and keeps no log.
    PutControl(false);
    host.readOnly = true;
    dev->writes.clear();
    ASSERT_EQ(Mount(), api::OK);
    EXPECT_TRUE(dev->writes.empty());
    EXPECT_EQ(log->Area(), nullptr);
    EXPECT_EQ(log->GetNextLsn(), 0u);
}

TEST_F(RefsLogReplay, UnusableControlCopies) {
    // Pages that do not match the area: a writable mount makes a fresh log...
    PutControl(true, Lsn(0, 1), kFirst / 4096 + kPages + 1);
    ASSERT_EQ(Mount(), api::OK);
    EXPECT_TRUE(log->Active());
    EXPECT_EQ(Copy(0).generation, 1u);
    EXPECT_EQ(Copy(0).endPage, kFirst / 4096 + kPages);
    EXPECT_NE(std::memcmp(Copy(0).guid, guid, 16), 0);
    EXPECT_EQ(host.checkpoints, std::vector<uint32_t>{0x11});
    EXPECT_EQ(log->Area()->control().head, Lsn(0, 1));
    // ...a read-only one goes on without a log and writes nothing...
    PutControl(true, Lsn(0, 1), kFirst / 4096 + kPages + 1);
    host.readOnly = true;
    dev->writes.clear();
    ASSERT_EQ(Mount(), api::OK);
    EXPECT_EQ(log->Area(), nullptr);
    EXPECT_TRUE(dev->writes.empty());
    // ...and a writable one over an area holding records keeps it as found.
    host.readOnly = false;
    refslogtest::LogWriter w = Writer();
    w.Append(refslogtest::Data({{WriteRoot(0x700, 1, 0, 3)}}));
    const Bytes before = Area();
    ASSERT_EQ(Mount(), api::OK);
    EXPECT_EQ(log->Area(), nullptr);
    EXPECT_TRUE(volume.state & REFS_VOLUME_REFUSES_WRITES);
    EXPECT_EQ(Area(), before);
}

TEST_F(RefsLogReplay, GroupsRedoneOrSkipped) {
    const Bytes top = refslogtest::U64s({0x700}), other = refslogtest::U64s({0x710});
    // A group that is skipped is read no further than its first key: a
    // field its type could not apply does not refuse the log.
    Op misread = WriteRoot(0x710, 0xC3, 0, 3);
    misread.fields[1] = Bytes(2, 0);
    // An object created inside a group, by an operation other than its first.
    Op creates;
    creates.type = 0;
    creates.flags = 2;
    creates.generation = 9;
    creates.keys = {refslogtest::TopKey(refslogtest::kSchema, 0, 0x740)};
    struct Case {
        const char* name;
        std::vector<std::vector<std::vector<Op>>> records;   // records of blocks of operations
        std::map<uint64_t, uint64_t> objectLsns;
        uint64_t complete, redone, skipped;
        Bytes rootStart;   // the first bytes of table 0x700's root data afterwards
        uint64_t pairAfter = 0x600;   // the second half of the volume's object-id pair
    };
    std::vector<Case> cases = {
        {"a group without its end is not redone",
         {{{WriteRoot(0x700, 0xA1, 0, 3)}}, {{WriteRoot(0x700, 0xA2, 1, 1)}}},
         {{0x700, 0}}, 1, 1, 0, {0xA1, 0}, 0x701},
        {"a group over two blocks and two records",
         {{{WriteRoot(0x700, 0xB1, 0, 1)}, {WriteRoot(0x700, 0xB2, 1, 0)}}, {{WriteRoot(0x700, 0xB3, 2, 2)}}},
         {{0x700, 0}}, 1, 1, 0, {0xB1, 0xB2, 0xB3}, 0x701},
        {"an object newer than the record is skipped and counted",
         {{{WriteRoot(0x700, 0xC1, 0, 3)}}, {{WriteRoot(0x710, 0xC2, 0, 3)}}},
         {{0x700, 0}, {0x710, Lsn(5, 0)}}, 2, 1, 1, {0xC1}, 0x701},
        {"a group on an object an earlier group created",
         {{{WriteRoot(0x700, 0xC6, 0, 1), creates}}, {{WriteRoot(0x740, 0xC7, 0, 3)}}},
         {{0x700, 0}}, 2, 2, 0, {0xC6}, 0x741},
        {"a skipped group is not checked", {{{WriteRoot(0x700, 0xC4, 0, 3)}}, {{misread}}},
         {{0x700, 0}, {0x710, Lsn(5, 0)}}, 2, 1, 1, {0xC4}, 0x701},
        {"an object created after the record, by a later record, is skipped",
         {{{WriteRoot(0x700, 0xE1, 0, 3)}}, {{Created(0x700)}}},
         {{0x700, 0}}, 1, 0, 1, {0}},
        {"type 1 opens only",
         {{{WriteRoot(0x700, 0xD1, 0, 3, 1)}}},
         {{0x700, 0}}, 1, 1, 0, {0}, 0x701},
        // Objects of the volume's own (first half 0) go by their number.
        {"object 2 is never redone", {{{WriteRoot(2, 0xF1, 0, 3)}}}, {{2, 0}}, 1, 0, 1, {0}},
        {"objects 1, 11 and 14 by the operation's generation",
         {{{WriteRoot(1, 0xF2, 0, 3)}}, {{WriteRoot(11, 0xF3, 0, 3, 4, 4)}}, {{WriteRoot(14, 0xF4, 0, 3, 4, 5)}}},
         {{1, Lsn(9, 0)}, {11, 0}, {14, Lsn(9, 0)}}, 3, 2, 1, {0}},
        {"object 256 always", {{{WriteRoot(256, 0xF5, 0, 3)}}}, {{256, Lsn(9, 0)}}, 1, 1, 0, {0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Reset();
        host.objectLsns = c.objectLsns;
        CmsTable* t;
        CmsBPlusTable* b;
        ASSERT_EQ(host.Open(tr.get(), top, true, &t, &b), api::OK);
        ASSERT_EQ(host.Open(tr.get(), other, true, &t, &b), api::OK);
        for (uint64_t id : {1, 2, 11, 14, 256})
            ASSERT_EQ(host.Open(tr.get(), refslogtest::U64s({id}), true, &t, &b), api::OK);
        const int opensBefore = host.opens;
        PutControl(false);
        refslogtest::LogWriter w = Writer();
        for (const auto& blocks : c.records) w.Append(refslogtest::Data(blocks));
        ASSERT_EQ(Mount(), api::OK);
        const RefsReplayCounts& n = log->LastReplay();
        EXPECT_EQ(n.status, api::OK);
        EXPECT_FALSE(n.refused);
        EXPECT_EQ(n.complete, c.complete);
        EXPECT_EQ(n.redone, c.redone);
        EXPECT_EQ(n.skipped, c.skipped);
        EXPECT_EQ(host.opens > opensBefore, c.redone > 0);
        const Bytes root = RootData(top);
        EXPECT_EQ(Bytes(root.begin(), root.begin() + long(c.rootStart.size())), c.rootStart);
        // Restarted a lap ahead of the tail, a checkpoint asked for, top tables flushed.
        EXPECT_EQ(log->Area()->control().head, Lsn(1, 1));
        EXPECT_EQ(host.checkpoints.back(), 0x11u);
        if (c.redone) {
            ASSERT_FALSE(host.flushes.empty());
            EXPECT_EQ(host.flushes.front(), 1u);
        } else {
            EXPECT_TRUE(host.flushes.empty());
        }
        EXPECT_FALSE(volume.state & REFS_VOLUME_REFUSES_WRITES);
        // The high-water pair passed the object ids opened.
        EXPECT_EQ(host.pair[1], c.pairAfter);
    }
}

// A group creating an object with a child table, then setting the root
// attributes of the one and the root data of the other.
TEST_F(RefsLogReplay, CreatesTablesAndSetsRoots) {
    const Bytes top = refslogtest::TopKey(refslogtest::kSchema, 0, 0x720);
    const Bytes child = refslogtest::Key(refslogtest::kSchema, {'k', 'e', 'y'});
    Op create;
    create.type = 0;
    create.flags = 1;
    create.keys = {top};
    Op createChild;
    createChild.type = 0;
    createChild.keys = {top, child};
    Op attributes;
    attributes.type = 14;
    attributes.keys = {top};
    attributes.fields = {refslogtest::U64s({0x1111, 0x2222})};
    Op childAttributes = attributes;
    childAttributes.keys = {top, child};
    childAttributes.fields.push_back(refslogtest::U64s({0x3333, 0x4444}));
    // A later change names another replaced value: the one kept first stays.
    Op childAgain = childAttributes;
    childAgain.fields = {refslogtest::U64s({0x5555, 0x6666}), refslogtest::U64s({0x7777, 0x8888})};
    Op rootData;
    rootData.type = 16;
    rootData.keys = {top, child};
    rootData.fields = {Bytes{9, 8, 7}};
    Op check;
    check.type = 22;
    check.flags = 2;
    check.fields = {Bytes(16, 1)};
    PutControl(false);
    refslogtest::LogWriter w = Writer();
    w.Append(refslogtest::Data({{create, createChild, attributes, childAttributes, childAgain, rootData, check}}));
    ASSERT_EQ(Mount(), api::OK);
    EXPECT_EQ(log->LastReplay().status, api::OK);
    EXPECT_EQ(log->LastReplay().redone, 1u);
    ASSERT_EQ(host.tables.size(), 2u);
    CmsBPlusTable* made = host.tables.at(refslogtest::U64s({0x720}));
    ASSERT_NE(made->RootAttributes(), nullptr);
    EXPECT_EQ(Bytes(made->RootAttributes(), made->RootAttributes() + 16), refslogtest::U64s({0x1111, 0x2222}));
    Bytes childName = refslogtest::U64s({0x720});
    childName.push_back('/');
    childName.insert(childName.end(), {'k', 'e', 'y'});
    ASSERT_EQ(host.tables.count(childName), 1u);
    // One field sets the value as at write time; two change it, the second
    // field being the replaced value the table keeps (the first one given).
    EXPECT_TRUE(made->flags & REFS_BTABLE_ATTRIBUTES_AT_WRITE);
    CmsBPlusTable* inner = host.tables.at(childName);
    EXPECT_FALSE(inner->flags & REFS_BTABLE_ATTRIBUTES_AT_WRITE);
    EXPECT_TRUE(inner->flags & REFS_BTABLE_ATTRIBUTES_SAVED);
    EXPECT_EQ(Bytes(inner->RootAttributes(), inner->RootAttributes() + 16), refslogtest::U64s({0x5555, 0x6666}));
    EXPECT_EQ(Bytes(inner->SavedRootAttributes(), inner->SavedRootAttributes() + 16),
              refslogtest::U64s({0x3333, 0x4444}));
    EXPECT_EQ(host.pair[1], 0x721u);
    // Each table opened once: the later operations find it among the open ones.
    EXPECT_EQ(host.opens, 2);
}

// Damaged sizes past the last complete group end the walk as the end of
// the data would: the groups before are redone and the log restarted. A
// body size under the operation header counts as damage.
TEST_F(RefsLogReplay, DamagePastTheLastCompleteGroupEndsTheWalk) {
    Bytes shortBody = refslogtest::Data({{WriteRoot(0x700, 0xA2, 1, 3)}});
    const Bytes damage = {20, 0, 0, 0, 8, 0, 0, 0};
    shortBody.insert(shortBody.end(), damage.begin(), damage.end());
    shortBody.resize(shortBody.size() + 64);
    Bytes cutOp = refslogtest::Data({{WriteRoot(0x700, 0xA3, 2, 1), WriteRoot(0x700, 0xA4, 3, 2)}});
    api::PutLe32(cutOp.data() + 8, api::GetLe32(cutOp.data()) + 8);
    const struct Case {
        const char* name;
        std::vector<Bytes> records;
        uint64_t redone;
        Bytes rootStart;
    } cases[] = {
        {"a short block body behind a complete group", {shortBody}, 2, {0xA1, 0xA2, 0}},
        {"an operation past its block in a later record", {cutOp}, 1, {0xA1, 0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(RestartOverTable700());
        refslogtest::LogWriter w = Writer();
        w.Append(refslogtest::Data({{WriteRoot(0x700, 0xA1, 0, 3)}}));
        for (const Bytes& r : c.records) w.Append(r);
        ASSERT_EQ(Mount(), api::OK);
        EXPECT_EQ(log->LastReplay().status, api::OK);
        EXPECT_FALSE(log->LastReplay().refused);
        EXPECT_EQ(log->LastReplay().complete, c.redone);
        EXPECT_EQ(log->LastReplay().redone, c.redone);
        const Bytes root = RootData(refslogtest::U64s({0x700}));
        EXPECT_EQ(Bytes(root.begin(), root.begin() + long(c.rootStart.size())), c.rootStart);
        EXPECT_EQ(log->Area()->control().head, Lsn(1, 1));
        EXPECT_EQ(host.checkpoints.back(), 0x11u);
        EXPECT_FALSE(volume.state & REFS_VOLUME_REFUSES_WRITES);
    }
}

// Root attributes set as at write time by a group that never commits (it
// begins in the block that ends the last complete group) are undone with it.
// Both forms: one field (set as at write time) and two (a change with the
// replaced value the table keeps).
TEST_F(RefsLogReplay, AttributesOfAGroupLeftOpenAreUndone) {
    for (const size_t fields : {size_t(1), size_t(2)}) {
        SCOPED_TRACE(fields);
        Op attributes =
            SetAttributes(0x700, 1, {refslogtest::U64s({0x5555, 0x6666}), refslogtest::U64s({0x7777, 0x8888})});
        attributes.fields.resize(fields);
        CmsBPlusTable* b;
        ASSERT_NO_FATAL_FAILURE(RestartOverTable700(&b));
        refslogtest::LogWriter w = Writer();
        w.Append(refslogtest::Data({{WriteRoot(0x700, 0x31, 0, 3), attributes}}));
        ASSERT_EQ(Mount(), api::OK);
        EXPECT_EQ(log->LastReplay().status, api::OK);
        EXPECT_EQ(log->LastReplay().redone, 1u);
        EXPECT_EQ(RootData(refslogtest::U64s({0x700}))[0], 0x31);
        ExpectNoAttributes(b);
    }
}

// A replay refused by a group applied after another takes back what that
// group changed in the table's memory too: root attributes and their flags,
// both forms.
TEST_F(RefsLogReplay, RefusedReplayKeepsNoAttributes) {
    for (const size_t fields : {size_t(1), size_t(2)}) {
        SCOPED_TRACE(fields);
        Op attributes =
            SetAttributes(0x700, 3, {refslogtest::U64s({0x5555, 0x6666}), refslogtest::U64s({0x7777, 0x8888})});
        attributes.fields.resize(fields);
        // Refused only when applied: table 0x700 has no data stream.
        Op noStream = WriteRoot(0x700, 1, 0, 3, 8);
        noStream.fields = {refslogtest::U64s({0, 1})};
        CmsBPlusTable* b;
        ASSERT_NO_FATAL_FAILURE(RestartOverTable700(&b));
        refslogtest::LogWriter w = Writer();
        w.Append(refslogtest::Data({{attributes}}));
        w.Append(refslogtest::Data({{noStream}}));
        ASSERT_EQ(Mount(), api::OK);
        EXPECT_EQ(log->LastReplay().status, REFS_DISK_CORRUPT);
        EXPECT_TRUE(log->LastReplay().refused);
        EXPECT_EQ(log->LastReplay().redone, 1u);
        ExpectNoAttributes(b);
    }
}

// The analysis takes the clusters that complete groups name (types 20 and 24,
// with the container record of 24's virtual cluster) off the volume's log
// range table, but not those of operations older than the checkpoint's
// allocation generation or outside a group, nor a container record flagged 4.
TEST_F(RefsLogReplay, AnalysisTakesRangesOffTheLogRangeTable) {
    auto op = [](uint32_t type, uint64_t generation, std::vector<Bytes> fields, uint32_t flags = 0) {
        Op o;
        o.type = type;
        o.flags = flags;
        o.generation = generation;
        o.keys = {refslogtest::TopKey(refslogtest::kSchema, 0, 0x700)};
        o.fields = std::move(fields);
        return o;
    };
    using refslogtest::U64s;
    const Bytes any(8, 0);
    for (uint64_t start : {100, 200, 300, 400, 500, 600})
        ASSERT_EQ(host.logRanges->AddRange(nullptr, {start, 10, 0}), api::OK);
    host.containers[7] = {{400, 3}, 0};
    host.containers[8] = {{600, 3}, 4};
    host.objectLsns = {{0x700, 0}};
    CmsTable* t;
    CmsBPlusTable* b;
    ASSERT_EQ(host.Open(tr.get(), U64s({0x700}), true, &t, &b), api::OK);
    PutControl(false);
    refslogtest::LogWriter w = Writer();
    // Outside any group: ignored.
    w.Append(refslogtest::Data({{op(20, 9, {any, any, U64s({500, 10}), U64s({500, 10})})}}));
    w.Append(refslogtest::Data({{
        op(20, 9, {any, any, U64s({100, 4}), U64s({205, 5})}, 1),
        op(20, 4, {any, any, U64s({106, 2}), U64s({106, 2})}),
        op(24, 9, {U64s({300, 2, 0, 0, 310, 5}), any, U64s({7})}),
        op(24, 9, {Bytes(), any, U64s({8})}, 2),
    }}));
    std::vector<RefsRangeRow> left;
    uint64_t next = 0, oldest = 0;
    host.atDecision = [&] {
        if (!left.empty()) return;
        // While the replay runs the tables' LSNs follow the last record it went through.
        next = log->GetNextLsn();
        oldest = log->GetOldestLsn();
        RefsRangeRow row;
        CmsTablePosition position{};
        for (bool more = host.logRanges->FirstRow(&row, &position); more;
             more = host.logRanges->NextRow(&row, &position))
            left.push_back(row);
    };
    ASSERT_EQ(Mount(), api::OK);
    EXPECT_EQ(log->LastReplay().status, api::OK);
    EXPECT_EQ(log->LastReplay().redone, 1u);
    EXPECT_EQ(next, Lsn(0, 2));
    EXPECT_EQ(oldest, Lsn(0, 1));
    std::vector<std::pair<uint64_t, uint64_t>> got;
    for (const RefsRangeRow& r : left) got.emplace_back(r.start, r.length);
    EXPECT_EQ(got, (std::vector<std::pair<uint64_t, uint64_t>>{
                       {104, 6}, {200, 5}, {302, 8}, {403, 7}, {500, 10}, {600, 10}}));
    // The replay leaves the table empty.
    RefsRangeRow row;
    CmsTablePosition position{};
    EXPECT_FALSE(host.logRanges->FirstRow(&row, &position));
}

// A replay that cannot write what it redid keeps the log: a failed flush of
// a replayed table leaves it untouched, and the table the volume caches is
// dropped from its cache; a refused checkpoint after the restart is
// reported (the records stay in the area for the next mount), and as the
// flushed tables already lead to their replayed nodes, every table keeps
// the replay in memory, the cached one too: the volume shows one state.
// Either way nothing reaches the disk afterwards: no table's write-back, no
// control copy (the restart made in memory is taken back), even once the
// volume's refusal were lifted.
TEST_F(RefsLogReplay, FailuresWhileFinishing) {
    struct Case {
        const char* name;
        api::status_t flush, checkpoint, status;
        bool replayed;     // the tables show the replay in memory
    } cases[] = {
        {"flush fails", REFS_DISK_CORRUPT, api::OK, REFS_DISK_CORRUPT, false},
        {"checkpoint not found", api::OK, REFS_NOT_FOUND, REFS_CHECKPOINT_REFUSED, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Reset();
        host.objectLsns = {{0x700, 0}, {0x710, 0}};
        CmsTable* t;
        CmsBPlusTable* b;
        ASSERT_EQ(host.Open(tr.get(), refslogtest::U64s({0x700}), true, &t, &b), api::OK);
        ASSERT_EQ(host.Open(tr.get(), refslogtest::U64s({0x710}), true, &t, &b), api::OK);
        ASSERT_NO_FATAL_FAILURE(StoreTable700());
        // The cached table's root on the disk too, where a read goes once
        // its cached nodes are thrown away.
        const CmsNode* cachedRoot = cache->Find(104);
        ASSERT_NE(cachedRoot, nullptr);
        std::memcpy(dev->Memory().data() + (104u << volume.clusterShift), cachedRoot->data, volume.nodeBytes);
        host.cached.insert(t);
        host.flushFails = c.flush;
        host.checkpointFails = c.checkpoint;
        PutControl(false);
        refslogtest::LogWriter w = Writer();
        w.Append(refslogtest::Data({{WriteRoot(0x700, 0x31, 0, 3)}}));
        w.Append(refslogtest::Data({{WriteRoot(0x710, 0x32, 0, 3)}}));
        const Bytes before = Area();
        ASSERT_EQ(Mount(), api::OK);
        EXPECT_EQ(log->LastReplay().status, c.status);
        EXPECT_TRUE(log->LastReplay().refused);
        EXPECT_TRUE(volume.state & REFS_VOLUME_REFUSES_WRITES);
        EXPECT_EQ(Area(), before);
        // The log in memory is the one on disk: a restart is kept nowhere.
        EXPECT_EQ(log->Area()->control().head, Lsn(0, 1));
        EXPECT_FALSE(log->Area()->started());
        EXPECT_EQ(Copy(0).head, Lsn(0, 1));
        EXPECT_EQ(Copy(1).head, Lsn(0, 1));
        EXPECT_EQ(host.dropped, c.replayed ? std::vector<CmsTable*>{} : std::vector<CmsTable*>{t});
        // Only the cached table stays out of the flushes.
        EXPECT_EQ(host.flushes, std::vector<uint32_t>{1});
        // A flush failing takes the redone groups' root data back with the
        // refusal: the table reads as the checkpoint holds it.
        EXPECT_EQ(RootData(refslogtest::U64s({0x700}))[0], c.replayed ? 0x31 : 0);
        EXPECT_EQ(RootData(refslogtest::U64s({0x710}))[0], c.replayed ? 0x32 : 0) << "the cached table";
        const Bytes disk = dev->Memory();
        for (const auto& [name, table] : host.tables) {
            uint8_t made[168];
            uint32_t length = 0, written = 0;
            EXPECT_EQ(table->WriteDirtyNodes(tr.get(), made, &length, &written), REFS_VOLUME_FAILED);
        }
        volume.state &= ~REFS_VOLUME_REFUSES_WRITES;
        EXPECT_EQ(log->Area()->WriteControl(1, log->Area()->control()), REFS_VOLUME_FAILED);
        EXPECT_EQ(log->Area()->Start(Lsn(1, 1)), REFS_VOLUME_FAILED);
        EXPECT_TRUE(dev->Memory() == disk) << "the device as the refusal left it";
    }
}

// A refusal after the host read its tables again once the redo was through
// (its reading failing, as a replayed allocator header that does not fit
// the volume does): the host reads them once more after the rollback and
// finds them as the checkpoint holds them. A replay that goes through asks
// for no second reading.
TEST_F(RefsLogReplay, RefusalAfterTheTablesWereReadAgainReadsThemOnceMore) {
    for (const bool fails : {true, false}) {
        SCOPED_TRACE(fails ? "refused" : "replayed");
        Reset();
        CmsTable* t;
        CmsBPlusTable* b;
        ASSERT_NO_FATAL_FAILURE(OpenTable700(&t, &b));
        ASSERT_NO_FATAL_FAILURE(StoreTable700());
        std::vector<int> replayed, takenBack;
        host.replayed = [&](CmsTrCtx*) {
            replayed.push_back(RootData(refslogtest::U64s({0x700}))[0]);
            return fails ? REFS_DISK_CORRUPT : api::OK;
        };
        host.takenBack = [&](CmsTrCtx*) { takenBack.push_back(RootData(refslogtest::U64s({0x700}))[0]); };
        PutControl(false);
        refslogtest::LogWriter w = Writer();
        w.Append(refslogtest::Data({{WriteRoot(0x700, 0x31, 0, 3)}}));
        ASSERT_EQ(Mount(), api::OK);
        EXPECT_EQ(log->LastReplay().refused, fails);
        EXPECT_EQ(replayed, std::vector<int>{0x31});
        EXPECT_EQ(takenBack, fails ? std::vector<int>{0} : std::vector<int>{});
        host.replayed = nullptr;
        host.takenBack = nullptr;
    }
}

// A later table's flush failing takes back what was flushed before it: the
// table written first keeps nothing of the replay in memory (its root
// attributes here), as the one that failed.
TEST_F(RefsLogReplay, FailedFlushTakesBackTheTablesFlushedBefore) {
    host.objectLsns = {{0x700, 0}, {0x710, 0}};
    CmsTable* t;
    CmsBPlusTable* first;
    ASSERT_EQ(host.Open(tr.get(), refslogtest::U64s({0x700}), true, &t, &first), api::OK);
    ASSERT_EQ(host.Open(tr.get(), refslogtest::U64s({0x710}), true, &t, &first), api::OK);
    ASSERT_NO_FATAL_FAILURE(StoreTable700());
    const Op attributes = SetAttributes(0x710, 3, {refslogtest::U64s({0x5555, 0x6666})});
    // The replay flushes the table it opened last (0x710) first.
    host.flushFails = REFS_DISK_CORRUPT;
    host.flushesGood = 1;
    PutControl(false);
    refslogtest::LogWriter w = Writer();
    w.Append(refslogtest::Data({{WriteRoot(0x700, 0x31, 0, 3)}}));
    w.Append(refslogtest::Data({{attributes}}));
    ASSERT_EQ(Mount(), api::OK);
    EXPECT_EQ(log->LastReplay().status, REFS_DISK_CORRUPT);
    EXPECT_TRUE(log->LastReplay().refused);
    EXPECT_EQ(log->LastReplay().redone, 2u);
    EXPECT_EQ(host.flushes, (std::vector<uint32_t>{1, 1}));
    EXPECT_FALSE(first->flags & (REFS_BTABLE_ATTRIBUTES | REFS_BTABLE_ATTRIBUTES_AT_WRITE));
    const uint8_t zero[16] = {};
    EXPECT_EQ(std::memcmp(first->RootAttributes(), zero, 16), 0);
    EXPECT_EQ(RootData(refslogtest::U64s({0x700}))[0], 0);
}

// The device failing from each control write of a mount on: the log with
// its group is kept, and the next mount replays it.
TEST_F(RefsLogReplay, FailedControlWritesKeepTheLog) {
    for (int fail = 0; fail < 2; ++fail) {
        SCOPED_TRACE(fail);
        ASSERT_NO_FATAL_FAILURE(RestartOverTable700());
        refslogtest::LogWriter w = Writer();
        w.Append(refslogtest::Data({{WriteRoot(0x700, 0x77, 0, 3)}}));
        const Bytes area = Area();
        dev->failFromWrite = fail;
        ASSERT_EQ(Mount(), api::OK);
        EXPECT_EQ(log->Area(), nullptr);
        EXPECT_TRUE(volume.state & REFS_VOLUME_REFUSES_WRITES);
        EXPECT_EQ(Area(), area);
        EXPECT_TRUE(host.checkpoints.empty());
        dev->failFromWrite = -1;
        volume.state = 0;
        ASSERT_EQ(Mount(), api::OK);
        EXPECT_EQ(log->LastReplay().redone, 1u);
        EXPECT_EQ(RootData(refslogtest::U64s({0x700}))[0], 0x77);
    }
}

TEST_F(RefsLogReplay, NoCompleteGroupRestartsTheLog) {
    PutControl(false);
    refslogtest::LogWriter w = Writer();
    w.Append(refslogtest::Data({{WriteRoot(0x700, 1, 0, 1)}}));
    ASSERT_EQ(Mount(), api::OK);
    EXPECT_EQ(log->LastReplay().complete, 0u);
    EXPECT_EQ(host.opens, 0);
    EXPECT_EQ(log->Area()->state(), CLogAreaRefs::kActive);
    EXPECT_EQ(log->Area()->control().head, Lsn(1, 1));
    EXPECT_EQ(log->GetNextLsn(), Lsn(1, 1));
    // Once after the restart, once more in the clean-up.
    EXPECT_EQ(host.checkpoints, (std::vector<uint32_t>{0x11, 0x11}));
}

TEST_F(RefsLogReplay, LogsThatCannotBeReplayedAreKept) {
    Op badKey = WriteRoot(0x700, 1, 0, 3);
    badKey.keys.push_back(Bytes(8, 0));   // a key of 11 bytes or fewer
    Op noField = WriteRoot(0x700, 1, 0, 3);
    noField.fields.clear();
    Op looseNoField = noField;
    looseNoField.flags = 0;
    Op noStream = WriteRoot(0x700, 1, 0, 3, 8);
    noStream.fields = {refslogtest::U64s({0, 1})};
    Op badStart = WriteRoot(0x700, 1, 0, 3);
    badStart.flags = 1;
    // A group begun in a block that a block with sizes past the data follows,
    // and ended in the next record; and an operation reaching past its block.
    Bytes cutBlock = refslogtest::Data({{WriteRoot(0x700, 1, 0, 1)}});
    const Bytes tooLong = {0x00, 0x10, 0, 0, 8, 0, 0, 0};
    cutBlock.insert(cutBlock.end(), tooLong.begin(), tooLong.end());
    cutBlock.resize(cutBlock.size() + 64);
    Bytes cutOp = refslogtest::Data({{WriteRoot(0x700, 1, 0, 1), WriteRoot(0x700, 2, 1, 2)}});
    api::PutLe32(cutOp.data() + 8, api::GetLe32(cutOp.data()) + 8);
    struct Case {
        std::string name;
        std::vector<Op> ops;
        api::status_t status;
        Bytes raw = {};   // log data instead of the operations
        uint64_t redone = 0;   // groups committed before a failure only applying finds
    };
    std::vector<Case> cases = {
        {"unknown operation type", {WriteRoot(0x700, 1, 0, 3, 28)}, REFS_NOT_SUPPORTED},
        {"data-stream operation with a short range", {WriteRoot(0x700, 1, 0, 3, 8)}, REFS_DISK_CORRUPT},
        {"data-stream operation on a table without a stream", {noStream}, REFS_DISK_CORRUPT, {}, 1},
        {"short key", {badKey}, REFS_DISK_CORRUPT},
        {"missing field", {noField}, REFS_DISK_CORRUPT},
        {"group begun inside a group", {badStart, WriteRoot(0x700, 1, 0, 3)}, REFS_DISK_CORRUPT},
        {"an object id recorded twice", {Created(0x730), Created(0x730)}, REFS_KEY_EXISTS},
        {"a block past the data inside a group", {WriteRoot(0x700, 3, 1, 2)}, REFS_DISK_CORRUPT, cutBlock},
        {"an operation past its block, between complete groups", {WriteRoot(0x700, 4, 1, 3)}, REFS_DISK_CORRUPT,
         cutOp},
        // The redo pass runs a block whole, operations outside the group too.
        {"a type without an action behind a group in its block",
         {WriteRoot(0x700, 1, 0, 3), WriteRoot(0x700, 1, 0, 0, 2)}, REFS_NOT_SUPPORTED},
        {"a damaged operation behind a group in its block", {WriteRoot(0x700, 1, 0, 3), looseNoField},
         REFS_DISK_CORRUPT},
    };
    // Types that name a change the replay has no action for.
    for (uint32_t type : {2u, 3u, 5u, 10u, 11u, 12u, 13u, 15u, 17u, 21u, 25u, 26u, 27u})
        cases.push_back({"operation type " + std::to_string(type), {WriteRoot(0x700, 1, 0, 3, type)},
                         REFS_NOT_SUPPORTED});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(RestartOverTable700());
        ASSERT_NO_FATAL_FAILURE(StoreTable700());
        refslogtest::LogWriter w = Writer();
        w.Append(refslogtest::Data({{WriteRoot(0x700, 0xEE, 2, 3)}}));
        if (!c.raw.empty()) w.Append(c.raw);
        if (!c.ops.empty()) w.Append(refslogtest::Data({c.ops}));
        const Bytes before = Area();
        dev->writes.clear();
        ASSERT_EQ(Mount(), api::OK);
        EXPECT_EQ(log->LastReplay().status, c.status);
        EXPECT_TRUE(log->LastReplay().refused);
        EXPECT_TRUE(volume.state & REFS_VOLUME_REFUSES_WRITES);
        EXPECT_EQ(Area(), before);
        // Only the control copies were rewritten at open.
        for (auto [offset, length] : dev->writes) EXPECT_LT(offset, kFirst);
        for (uint32_t f : host.checkpoints) EXPECT_NE(f, 0x11u);
        // The clean-up's request of a volume refusing writes, nothing more.
        EXPECT_EQ(host.checkpoints, std::vector<uint32_t>{0x13});
        // Damage in the operations' own bytes refuses the log before any
        // group is applied; either way nothing of the complete group ahead
        // of the refused one is kept.
        EXPECT_EQ(log->LastReplay().redone, c.redone);
        EXPECT_EQ(RootData(refslogtest::U64s({0x700}))[2], 0);
    }
}

// An operation whose many keys all name the same bytes: the path it would
// open is longer than its u32 length holds. The log is refused before any
// group is applied. A larger area than the others' holds the operation.
TEST_F(RefsLogReplay, PathLongerThanItsLengthHolds) {
    constexpr uint64_t kBigFirst = 512 * 1024;
    constexpr uint32_t kBigPages = 120;
    Op op = WriteRoot(0x700, 1, 0, 3);
    op.keys[0].resize(225 * 1024, 0x4B);
    const uint32_t keys = 28000;   // 28000 keys of 225 KiB: over 6 GB of path
    CmsTable* t;
    CmsBPlusTable* b;
    ASSERT_NO_FATAL_FAILURE(OpenTable700(&t, &b));
    const int opensBefore = host.opens;
    PutControl(false, Lsn(0, 1), kBigFirst / 4096 + kBigPages);
    for (uint64_t at : {4096u, 8192u}) {
        refslogtest::Control c;
        ASSERT_TRUE(refslogtest::ReadControlPage(dev->Memory().data() + at, kSig, &c));
        c.firstPage = kBigFirst / 4096;
        const Bytes p = refslogtest::ControlPage(c, kSig);
        std::memcpy(dev->Memory().data() + at, p.data(), p.size());
    }
    refslogtest::LogWriter w(&dev->Memory(), kBigFirst, kBigPages, kSig, guid, 4, Lsn(0, 1));
    w.Append(refslogtest::Data({{WriteRoot(0x700, 0xEE, 2, 3)}}));
    w.Append(refslogtest::OverlappingKeysBlock(op, keys));
    log = std::make_unique<CLogRefs>(&host);
    ASSERT_EQ(log->Open(tr.get(), true, kBigFirst / 4096, kBigPages, 1, 2, Lsn(0, 1)), api::OK);
    EXPECT_EQ(log->LastReplay().status, REFS_DISK_CORRUPT);
    EXPECT_TRUE(log->LastReplay().refused);
    EXPECT_EQ(log->LastReplay().complete, 2u);
    EXPECT_EQ(log->LastReplay().redone, 0u);
    EXPECT_EQ(host.opens, opensBefore);
}

// Stream changes replayed onto an extent table that a top-level table holds:
// rows [0, 12) at cluster 200 with data and [20, 24) at 300 without.
TEST_F(RefsLogReplay, StreamOperations) {
    struct Row {
        uint64_t first, count, cluster;
        bool data;
        bool operator==(const Row&) const = default;
    };
    const std::vector<Row> seeded = {{0, 12, 200, true}, {20, 4, 300, false}};
    const Bytes top = refslogtest::TopKey(refslogtest::kSchema, 0, 0x700);
    const Bytes tail = {'s', 't', 'r', 'm'};
    const Bytes extents = refslogtest::Key(0x120, tail);
    auto streamOp = [&](uint32_t type, std::vector<Bytes> fields, uint32_t flags = 3) {
        Op op;
        op.type = type;
        op.flags = flags;
        op.keys = {top, extents};
        op.fields = std::move(fields);
        return op;
    };
    const Bytes one = Bytes(4, 0), two = refslogtest::U64s({0});
    Op brokenEnd = WriteRoot(0x700, 1, 0, 2);
    brokenEnd.fields.clear();
    Op onTop = streamOp(8, {refslogtest::U64s({0, 1})});
    onTop.keys = {top};
    struct Case {
        const char* name;
        std::vector<Op> ops;
        api::status_t status;
        std::vector<Row> rows;        // afterwards; the seeded rows when the log is kept
        std::vector<RefsRun> freed;   // runs handed on for release
        bool noServices = false;
    } cases[] = {
        {"type 7 frees the middle of an extent", {streamOp(7, {refslogtest::U64s({4, 3}), one})}, api::OK,
         {{0, 4, 200, true}, {7, 5, 207, true}, {20, 4, 300, false}}, {{204, 3}}},
        {"type 7 takes the start from field 2", {streamOp(7, {refslogtest::U64s({0, 2}), one, refslogtest::U64s({10})})},
         api::OK, {{0, 10, 200, true}, {20, 4, 300, false}}, {{210, 2}}},
        {"a trailing field outside the operation is no field 2",
         {streamOp(7, {refslogtest::U64s({4, 3}), one, refslogtest::U64s({10})}, 3 | REFS_LOGOP_EXTRA_FIELD)},
         api::OK, {{0, 4, 200, true}, {7, 5, 207, true}, {20, 4, 300, false}}, {{204, 3}}},
        {"type 8 gives part of an extent data", {streamOp(8, {refslogtest::U64s({21, 2})})}, api::OK,
         {{0, 12, 200, true}, {20, 1, 300, false}, {21, 2, 301, true}, {23, 1, 303, false}}, {}},
        {"type 9 takes it away, over a hole", {streamOp(9, {refslogtest::U64s({0, 22})})}, api::OK,
         {{0, 12, 200, false}, {20, 4, 300, false}}, {}},
        {"type 23 looks and changes nothing", {streamOp(23, {refslogtest::U64s({0, 40}), Bytes{2}, one})}, api::OK,
         seeded, {}},
        {"type 23 with a bad kind", {streamOp(23, {refslogtest::U64s({0, 40}), Bytes{3}, one})}, REFS_DISK_CORRUPT,
         seeded, {}},
        {"type 7 without its second field", {streamOp(7, {refslogtest::U64s({4, 3})})}, REFS_DISK_CORRUPT, seeded, {}},
        {"a range running over the end", {streamOp(8, {refslogtest::U64s({~0ull - 1, 4})})}, REFS_DISK_CORRUPT,
         seeded, {}},
        {"a range past the stream's clusters", {streamOp(9, {refslogtest::U64s({1ull << 60, 1})})},
         REFS_DISK_CORRUPT, seeded, {}},
        {"a table without a stream", {onTop}, REFS_DISK_CORRUPT, seeded, {}},
        {"a change undone with its group", {streamOp(9, {refslogtest::U64s({0, 12})}, 1), brokenEnd},
         REFS_DISK_CORRUPT, seeded, {}},
        {"a range freed in a group rolled back is not released", {streamOp(7, {refslogtest::U64s({4, 3}), one}, 1),
         brokenEnd}, REFS_DISK_CORRUPT, seeded, {}},
        {"a volume binding no streams", {streamOp(8, {refslogtest::U64s({21, 2})})}, REFS_NOT_SUPPORTED, seeded, {},
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Reset();
        CmsTable* t;
        CmsBPlusTable* b;
        ASSERT_NO_FATAL_FAILURE(OpenTable700(&t, &b));
        Bytes name = refslogtest::U64s({0x700});
        name.push_back('/');
        name.insert(name.end(), tail.begin(), tail.end());
        ASSERT_EQ(host.Open(tr.get(), name, true, &t, &b, 0x120), api::OK);
        {
            CmsStream seed(&mm, t, &streams, true, 0);
            ASSERT_EQ(seed.InsertExtentRows(tr.get(), {0, 12}, 200, 0, true, false, false, nullptr), api::OK);
            ASSERT_EQ(seed.InsertExtentRows(tr.get(), {20, 4}, 300, 0, false, false, false, nullptr), api::OK);
            ASSERT_EQ(tr->Commit(), api::OK);
        }
        if (c.noServices) host.streams = nullptr;
        PutControl(false);
        refslogtest::LogWriter w = Writer();
        w.Append(refslogtest::Data({c.ops}));
        const Bytes before = Area();
        ASSERT_EQ(Mount(), api::OK);
        EXPECT_EQ(log->LastReplay().status, c.status);
        EXPECT_EQ(log->LastReplay().refused, c.status != api::OK);
        if (c.status) EXPECT_EQ(Area(), before);
        else EXPECT_EQ(log->LastReplay().redone, 1u);
        // The rows as a fresh stream over the table finds them, one look-up per row or hole.
        CmsStream check(&mm, t, &streams, true, 0);
        check.bypassCache = true;
        std::vector<Row> rows;
        for (uint64_t at = 0; at < 40;) {
            RefsExtentInfo x{};
            ASSERT_EQ(check.LookupExtent(tr.get(), at, false, &x), api::OK);
            ASSERT_GT(x.length, 0u);
            if (x.start != ~0ull)
                rows.push_back({at - x.offset, x.offset + x.length, x.start - x.offset,
                                (x.flags & REFS_EXTENT_HAS_DATA) != 0});
            at += x.length;
        }
        EXPECT_EQ(rows, c.rows);
        ASSERT_EQ(streams.freed.size(), c.freed.size());
        for (size_t i = 0; i < c.freed.size(); ++i) {
            EXPECT_EQ(streams.freed[i].first, c.freed[i].first);
            EXPECT_EQ(streams.freed[i].count, c.freed[i].count);
        }
    }
}

// A volume that binds no data streams refuses a log holding stream changes
// before any group runs, not after the groups ahead of them were redone.
TEST_F(RefsLogReplay, StreamChangesWithoutStreamsAreRefusedBeforeAnyGroup) {
    Op change;
    change.type = 8;
    change.flags = 3;
    change.generation = 9;
    change.keys = {refslogtest::TopKey(refslogtest::kSchema, 0, 0x700), refslogtest::Key(0x120, {'s', 't', 'r', 'm'})};
    change.fields = {refslogtest::U64s({21, 2})};
    host.streams = nullptr;
    CmsTable* t;
    CmsBPlusTable* b;
    ASSERT_NO_FATAL_FAILURE(OpenTable700(&t, &b));
    const Bytes rootBefore = RootData(refslogtest::U64s({0x700}));
    PutControl(false);
    refslogtest::LogWriter w = Writer();
    w.Append(refslogtest::Data({{WriteRoot(0x700, 0x31, 0, 3)}}));
    w.Append(refslogtest::Data({{change}}));
    const Bytes before = Area();
    ASSERT_EQ(Mount(), api::OK);
    EXPECT_EQ(log->LastReplay().status, REFS_NOT_SUPPORTED);
    EXPECT_TRUE(log->LastReplay().refused);
    EXPECT_EQ(log->LastReplay().redone, 0u);
    EXPECT_EQ(RootData(refslogtest::U64s({0x700})), rootBefore);
    EXPECT_EQ(host.opens, 1);   // only the test's own
    EXPECT_EQ(Area(), before);
}

// A power cut after every page write of a log of single-group records, each
// two pages long: the replay redoes exactly the records written whole.
TEST_F(RefsLogReplay, PowerCutAtEveryLogWrite) {
    constexpr int kRecords = 6;
    PutControl(false);
    const Bytes base = dev->Memory();
    refslogtest::LogWriter w = Writer();
    for (int i = 0; i < kRecords; ++i) {
        // A checked operation with a long field fills the record's second page.
        Op check;
        check.type = 22;
        check.flags = 2;
        Bytes field(5000);
        uint32_t x = 0x9E3779B9u * uint32_t(i + 1);
        for (uint8_t& byte : field) byte = uint8_t((x = x * 1664525u + 1013904223u) >> 24);
        check.fields = {field};
        w.Append(refslogtest::Data({{WriteRoot(0x700, uint8_t(0x10 + i), uint32_t(i), 1), check}}), 2);
    }
    const auto writes = w.writes;
    const Bytes top = refslogtest::U64s({0x700});
    for (size_t cut = 0; cut <= writes.size(); ++cut) {
        if (!testsupport::Picked(cut, writes.size() + 1, 4)) continue;
        SCOPED_TRACE(cut);
        Reset();
        host.objectLsns = {{0x700, 0}};
        dev->Memory() = base;
        for (size_t i = 0; i < cut; ++i)
            std::memcpy(dev->Memory().data() + writes[i].first, writes[i].second.data(), writes[i].second.size());
        CmsTable* t;
        CmsBPlusTable* b;
        ASSERT_EQ(host.Open(tr.get(), top, true, &t, &b), api::OK);
        ASSERT_EQ(Mount(), api::OK);
        const uint64_t whole = cut / 2;
        EXPECT_EQ(log->LastReplay().complete, whole);
        EXPECT_EQ(log->LastReplay().redone, whole);
        EXPECT_FALSE(log->LastReplay().refused);
        const Bytes root = RootData(top);
        for (int i = 0; i < kRecords; ++i) EXPECT_EQ(root[size_t(i)], size_t(i) < whole ? 0x10 + i : 0) << i;
    }
}

} // namespace
