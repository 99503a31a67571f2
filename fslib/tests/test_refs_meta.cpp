// The ReFS v3 volume's own tables over in-memory tables: upcase rows and
// their layout per cluster size, logfile information, the volume
// information record, label and copy place, and security descriptors with
// ids per hash, the cache and the two built-in descriptors.
#include <cstring>
#include <list>
#include <string>
#include <vector>
#include <gtest/gtest.h>
#include "api/byteorder.h"
#include "core/log.h"
#include "core/memmgr.h"
#include "fslib/fsutil.h"
#include "fslib/ntfssecure.h"
#include "fslib/refsavltable.h"
#include "fslib/refscursor.h"
#include "fslib/refs3format.h"
#include "fslib/refsmeta.h"
#include "fslib/refsstatus.h"
#include "fslib/upcase.h"

namespace {

using namespace VORN;
using Bytes = std::vector<uint8_t>;

// A schema record: key type (1 u64, 2 u32) and descriptor flags.
Bytes Schema(uint32_t keyType, uint32_t flags) {
    // Bytes not stored below stay zero. The stores are little-endian on any host, so a table reads
    // the record the same way everywhere.
    Bytes r(80, 0);
    api::PutLe32(r.data(), 80);
    api::PutLe32(r.data() + 4, 24);
    api::PutLe32(r.data() + 24, 56);
    api::PutLe32(r.data() + 28, keyType);
    api::PutLe32(r.data() + 64, 0xFFFFFFFF);
    api::PutLe32(r.data() + 68, flags);
    api::PutLe32(r.data() + 72, 1);
    api::PutLe16(r.data() + 76, 75);
    return r;
}

Bytes U32(uint32_t v) {
    Bytes b(4);
    api::PutLe32(b.data(), v);
    return b;
}

Bytes U64(uint64_t v) {
    Bytes b(8);
    api::PutLe64(b.data(), v);
    return b;
}

// Shared fixture: one memory manager, volume, node cache and transaction for the tables a test
// makes. Members are destroyed in reverse order, so tr goes before nodes, nodes before volume, and
// mm last of all; keep mm declared first.
struct RefsMeta : ::testing::Test {
    // The member initialisers have already handed &volume to nodes and tr by the time this body
    // runs, so memMgr is set through the same object they point to.
    RefsMeta() { volume.memMgr = &mm; }
    ~RefsMeta() override {
        // Drops the fixture's reference on each table here in the body, while mm, which the tables
        // were made from, is still alive.
        for (CmsTable* t : tables) t->Release();
    }
    CmsTable* NewTable(const Bytes& schema) {
        // Callers pass a temporary, so the schema is copied into the fixture first and the table
        // gets a pointer to that copy. The elements of a std::list do not move when more are
        // added, so earlier pointers stay valid.
        schemas.push_back(schema);
        tables.push_back(CmsTable::New<CmsAvlTable>(&mm, schemas.back().data()));
        return tables.back();
    }
    // Every row in key order (keys without their header).
    std::vector<std::pair<Bytes, Bytes>> Rows(CmsTable* t, uint32_t keyBytes) {
        std::vector<std::pair<Bytes, Bytes>> rows;
        CmsMatchAllCursor cursor(&mm);
        // An all-zero key is the lowest unsigned one, so the walk starts at the first row.
        // keyBytes has to match the schema's key type: 8 for type 1, 4 for type 2.
        const Bytes start(keyBytes, 0);
        cursor.start = {keyBytes, start.data()};
        CmsRowBuffer out(&mm);
        // Any status other than api::OK ends the walk, a read error as well as the end of the
        // table, so callers check the number of rows before they index into the result.
        while (t->ReadNext(&tr, &cursor, REFS_READ_FORWARD | REFS_READ_CONTINUE, &out, false) == api::OK) {
            const CmsRow r = out.View();
            // Key and value are copied because the view points into out, which the next read fills
            // again.
            rows.emplace_back(Bytes(r.key, r.key + r.keyLength), Bytes(r.value, r.value + r.valueLength));
        }
        return rows;
    }
    void Put(CmsTable* t, const Bytes& key, const Bytes& value) {
        const CmsRow row{uint32_t(key.size()), key.data(), uint32_t(value.size()), value.data()};
        // The table itself says which insert call suits its keys. A failed assertion here returns
        // from Put only; the calling test goes on with the row missing and the failure recorded.
        ASSERT_EQ(t->HasKeyHeader() ? t->InsertRow(&tr, row, 0, 0, nullptr) : t->Insert(&tr, row, 0, 0, nullptr, nullptr),
                  api::OK);
    }
    core::TMemMgr mm{nullptr, 0};
    CmsVolumeIo volume;
    CmsNodeCache nodes{&volume};
    CmsTrCtx tr{&mm, &volume, &nodes};
    std::list<Bytes> schemas;
    // Holds one reference per table, dropped in the destructor; tests use the pointers from
    // NewTable without releasing them.
    std::vector<CmsTable*> tables;
};

TEST_F(RefsMeta, UpcaseLayoutAndRoundTrip) {
    std::vector<uint16_t> upcase(REFS_UPCASE_ENTRIES);
    BuildUpcaseTable(upcase.data());
    // The table is 0x10000 units of 2 bytes, 131072 bytes, cut into rows from key 2 on. Both chunk
    // sizes equal cluster / 12 rounded down. For 4096: keys 2 to 386 are 385 rows, and 384 * 341 +
    // 128 = 131072. For 65536: 24 * 5461 + 8 = 131072.
    struct Case {
        uint32_t cluster, lastKey, chunk, lastChunk;
    } cases[] = {{4096, 386, 341, 128}, {65536, 26, 5461, 8}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.cluster);
        CmsTable* t = NewTable(Schema(2, 0));
        ASSERT_EQ(RefsWriteUpcaseRows(&tr, t, c.cluster, upcase.data(), REFS_UPCASE_ENTRIES), api::OK);
        const auto rows = Rows(t, 4);
        // Keys run from 0 to lastKey without a gap: the name row, the count row, then the data
        // rows. That makes 387 rows for 4096 and 27 for 65536.
        ASSERT_EQ(rows.size(), c.lastKey + 1);
        EXPECT_EQ(std::string(rows[0].second.begin(), rows[0].second.end()), "Upcase Table");
        // The count row holds the number of 16-bit entries, not of bytes.
        EXPECT_EQ(rows[1].second, U32(0x10000));
        for (uint32_t k = 2; k <= c.lastKey; ++k) {
            EXPECT_EQ(rows[k].first, U32(k));
            // Only the last row is shorter. Both full sizes are odd, so the first data row ends in
            // the middle of a 16-bit unit and the reader has to join rows as bytes.
            EXPECT_EQ(rows[k].second.size(), k == c.lastKey ? c.lastChunk : c.chunk) << k;
        }
        CRefsUpcaseReader reader(&mm);
        ASSERT_EQ(RefsReadUpcaseRows(&tr, t, &reader), api::OK);
        ASSERT_EQ(reader.Count(), REFS_UPCASE_ENTRIES);
        EXPECT_EQ(std::memcmp(reader.Table(), upcase.data(), upcase.size() * 2), 0);
    }
}

TEST_F(RefsMeta, DamagedUpcaseRowsRefused) {
    const Bytes data(9, 0x41);
    // The count is in units of 2 bytes, the data in bytes. A count of 5 needs 10 bytes and gets 9;
    // a count of 4 needs 8, so 9 run past it. With no row of key 1, the data row of key 2 is the
    // first thing the reader meets.
    struct Case {
        const char* name;
        std::vector<std::pair<Bytes, Bytes>> rows;
    } cases[] = {
        {"sum one byte short", {{U32(1), U32(5)}, {U32(2), Bytes(9, 0x41)}}},
        {"sum past the count", {{U32(1), U32(4)}, {U32(2), data}}},
        {"count above 0x10000", {{U32(1), U32(0x10001)}}},
        {"no count", {{U32(0), Bytes(12, 'U')}}},
        {"data before the count", {{U32(2), data}}},
        {"short count value", {{U32(1), Bytes(3, 0)}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CmsTable* t = NewTable(Schema(2, 0));
        for (const auto& [k, v] : c.rows) Put(t, k, v);
        // A new reader for each case, because it keeps the count and the bytes filled so far
        // between rows.
        CRefsUpcaseReader reader(&mm);
        EXPECT_EQ(RefsReadUpcaseRows(&tr, t, &reader), REFS_DISK_CORRUPT);
    }
    CRefsUpcaseReader reader(&mm);
    // Three bytes cannot hold a u32 key. AddRow is called directly here, so the refusal does not
    // depend on what the table would accept as a key.
    const Bytes shortKey(3, 1);
    EXPECT_EQ(reader.AddRow(shortKey.data(), 3, data.data(), 2), REFS_DISK_CORRUPT);
    // Two count rows would resize a table being filled.
    const Bytes one = U32(1), two = U32(2);
    ASSERT_EQ(reader.AddRow(one.data(), 4, two.data(), 4), api::OK);
    EXPECT_EQ(reader.AddRow(one.data(), 4, two.data(), 4), REFS_DISK_CORRUPT);
}

TEST_F(RefsMeta, LogfileInformation) {
    CmsTable* t = NewTable(Schema(2, 0));
    // The start, end and length agree: 0x800 + 0x100 = 0x900. The length in clusters is the third
    // field, checked at byte 16 of the stored value below.
    const RefsLogfileInfo info{0x800, 0x900, 0x100, 0x40, 0x41, 7};
    ASSERT_EQ(RefsWriteLogfileInformation(&tr, t, info), api::OK);
    const auto rows = Rows(t, 4);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(std::string(rows[0].second.begin(), rows[0].second.end()), "Logfile Information Table");
    ASSERT_EQ(rows[1].second.size(), 48u);
    EXPECT_EQ(api::GetLe64(rows[1].second.data() + 16), 0x100u);
    RefsLogfileInfo back{};
    bool read = false;
    ASSERT_EQ(RefsReadLogfileInformation(&tr, t, &back, &read), api::OK);
    EXPECT_TRUE(read);
    // Compares the whole structure at once, so a field swapped or lost on either the write or the
    // read shows up.
    EXPECT_EQ(std::memcmp(&back, &info, sizeof info), 0);

    // Below 80 clusters refused; a short or missing row leaves the fields.
    uint8_t v[48];
    // 79 is one below the smallest length accepted.
    RefsPutLogfileInfo({1, 2, 79, 3, 4, 5}, v);
    read = false;
    EXPECT_EQ(RefsParseLogfileInfo(v, 48, &back, &read), REFS_DISK_CORRUPT);
    // The flag says that a full-sized value was found and read, even when its contents are then
    // refused.
    EXPECT_TRUE(read);
    back = info;
    read = false;
    // One byte short of 48 is not an error: the answer is api::OK with the flag left false and the
    // fields as they were. Callers must look at the flag as well as the status.
    EXPECT_EQ(RefsParseLogfileInfo(v, 47, &back, &read), api::OK);
    EXPECT_FALSE(read);
    EXPECT_EQ(back.clusters, info.clusters);
    CmsTable* empty = NewTable(Schema(2, 0));
    // An empty table also answers api::OK, the same as a short row, so the status alone does not
    // tell that information was found.
    EXPECT_EQ(RefsReadLogfileInformation(&tr, empty, &back, &read), api::OK);
    EXPECT_FALSE(read);
}

// The redo log's area must lie inside the volume, past cluster 0, and end
// where its start and length say.
TEST(RefsLogfileBounds, AreaInsideTheVolume) {
    struct Case {
        RefsLogfileInfo info;
        bool fits;
    };
    const uint64_t n = 0x10000;
    // The end is exclusive, so it may equal n: 0xFF00 + 0x100 = 0x10000 fits, 0xFF01 + 0x100 =
    // 0x10001 does not. In the wrapping case the start is 2^64 - 0x11, and adding 0x100 gives 0xEF
    // modulo 2^64. That matches the stated end, so comparing the end with the sum is not enough to
    // refuse it.
    const Case cases[] = {
        {{0x800, 0x900, 0x100, 0, 0, 1}, true},
        {{n - 0x100, n, 0x100, 0, 0, 1}, true},            // ends at the last cluster
        {{n - 0xFF, n + 1, 0x100, 0, 0, 1}, false},        // one past the end
        {{0, 0x100, 0x100, 0, 0, 1}, false},               // over the boot sector
        {{0x800, 0x901, 0x100, 0, 0, 1}, false},           // end disagrees
        {{~0ull - 0x10, 0xEF, 0x100, 0, 0, 1}, false},     // start + length wraps
        {{0x800, 0x800 + n + 1, n + 1, 0, 0, 1}, false},   // longer than the volume
    };
    for (const Case& c : cases)
        EXPECT_EQ(RefsLogfileInfoFits(c.info, n), c.fits) << std::hex << c.info.firstCluster << " " << c.info.clusters;
}

// Adds a table with one volume information record to the base fixture, and keeps the record's
// bytes so that tests can compare the stored row against them.
struct RefsVolInfo : RefsMeta {
    RefsVolInfo() {
        t = NewTable(Schema(1, 0));
        record.assign(REFS_VOLINFO_RECORD_BYTES, 0);
        // The filler differs from byte to byte, so a write that strays outside the intended fields
        // shows when the whole record is compared. The version bytes and the flags are then set
        // over it.
        for (uint32_t i = 0; i < record.size(); ++i) record[i] = static_cast<uint8_t>(i * 13);
        record[128] = 3;
        record[129] = 14;
        api::PutLe32(record.data() + 132, REFS_VOLFLAG_NEW | REFS_VOLFLAG_FORMAT_80 | REFS_VOLFLAG_FORMAT_100);
        // The assertion sits inside Put, a void function, which lets a constructor use it; gtest's
        // ASSERT macros cannot stand in a constructor directly.
        Put(t, U64(REFS_VOLINFO_RECORD), record);
    }
    // Also listed in the base fixture's tables, which releases it; do not release it here.
    CmsTable* t;
    Bytes record;
};

TEST_F(RefsVolInfo, VersionRewrittenOnlyWhenWritable) {
    CRefsVolumeInfo vi(&mm);
    uint32_t flags = 0;
    // Starts true, so the first EXPECT_FALSE shows that the call itself wrote false.
    bool rewritten = true;
    // Matching versions: nothing written.
    ASSERT_EQ(vi.LoadVolumeInformation(&tr, t, 3, 14, false, &flags, &rewritten), api::OK);
    EXPECT_FALSE(rewritten);
    EXPECT_EQ(flags, 0x184u);
    // Read-only: the record stays as found.
    ASSERT_EQ(vi.LoadVolumeInformation(&tr, t, 3, 1, true, &flags, &rewritten), api::OK);
    EXPECT_FALSE(rewritten);
    uint8_t back[REFS_VOLINFO_RECORD_BYTES];
    ASSERT_EQ(vi.ReadVolumeInfoRecord(&tr, t, back), api::OK);
    EXPECT_EQ(back[129], 14);
    // Writable: only the version bytes change.
    ASSERT_EQ(vi.LoadVolumeInformation(&tr, t, 3, 1, false, &flags, &rewritten), api::OK);
    EXPECT_TRUE(rewritten);
    ASSERT_EQ(vi.ReadVolumeInfoRecord(&tr, t, back), api::OK);
    // The expected record is the original with one byte changed, so the comparison covers the
    // filler and the flags as well as the version.
    Bytes want = record;
    want[129] = 1;
    EXPECT_EQ(Bytes(back, back + sizeof back), want);
    // Flags set and cleared, the rest kept.
    ASSERT_EQ(vi.SetVolumeInfoFlags(&tr, t, REFS_VOLFLAG_NEW, false), api::OK);
    ASSERT_EQ(vi.SetVolumeInfoFlags(&tr, t, REFS_VOLFLAG_CLEARED_RW, true), api::OK);
    ASSERT_EQ(vi.ReadVolumeInfoRecord(&tr, t, back), api::OK);
    // 0x184 without the new-volume bit 0x4 is 0x180, and with the cleared bit 0x10 added it is
    // 0x190.
    EXPECT_EQ(api::GetLe32(back + 132), 0x190u);
    api::PutLe32(want.data() + 132, 0x190);
    EXPECT_EQ(Bytes(back, back + sizeof back), want);
}

// What a format writes into a new volume's information table reads back
// through the mount's own reader: version 3.1, the new-volume flags, the
// label (or none), the record copy's place; a second write finds the rows
// already there.
TEST_F(RefsMeta, NewVolumeInformationReadsBack) {
    const std::u16string name = u"Data";
    const struct {
        const char16_t* label;
        uint32_t units;
        uint8_t flagByte;
        uint32_t flags;
    } cases[] = {{name.data(), 4, 0, 0x184}, {nullptr, 0, 1, 0x1C4}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.units);
        CmsTable* t = NewTable(Schema(1, 0));
        // Only volumeFlags is given a value; the other geometry fields stay zero.
        CmsFormatGeometry3 g{};
        g.volumeFlags = c.flagByte ? REFS3_NEW_VOLUME_FLAGS_MARKED : REFS3_NEW_VOLUME_FLAGS;
        const auto* units = reinterpret_cast<const uint16_t*>(c.label);
        ASSERT_EQ(RefsWriteNewVolumeInfo(&tr, t, g, 0x01DB123456789ABCull, units, c.units), api::OK);
        CRefsVolumeInfo vi(&mm);
        uint32_t flags = 0;
        bool rewritten = true;
        // The version asked for is the one the format wrote, so even a writable load has nothing
        // to rewrite.
        ASSERT_EQ(vi.LoadVolumeInformation(&tr, t, 3, 1, false, &flags, &rewritten), api::OK);
        EXPECT_FALSE(rewritten);
        EXPECT_EQ(flags, c.flags);
        EXPECT_EQ(vi.LabelUnits(), c.units);
        if (c.units) {
            ASSERT_NE(vi.Label(), nullptr);
            // Building the string from a bare pointer relies on Label() ending in a zero unit,
            // although the label was passed in with a count.
            EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(vi.Label())), name);
        } else {
            EXPECT_EQ(vi.Label(), nullptr);
        }
        uint8_t record[REFS_VOLINFO_RECORD_BYTES];
        ASSERT_EQ(vi.ReadVolumeInfoRecord(&tr, t, record), api::OK);
        EXPECT_EQ(api::GetLe64(record + REFS3_VOLREC_CREATED_AT), 0x01DB123456789ABCull);
        bool usable = false;
        // 0x1000 is the limit the copy must lie within; cluster 35 with a count of 1 is well
        // inside it.
        ASSERT_EQ(vi.ReadRecordCopy(&tr, t, 0x1000, &usable), api::OK);
        EXPECT_TRUE(usable);
        EXPECT_EQ(vi.Copy().cluster, 35u);
        EXPECT_EQ(vi.Copy().count, 1u);
        EXPECT_NE(RefsWriteNewVolumeInfo(&tr, t, g, 0, nullptr, 0), api::OK);
    }
    CmsTable* t = NewTable(Schema(1, 0));
    CmsFormatGeometry3 g{};
    // A null label is accepted only with a count of 0.
    EXPECT_EQ(RefsWriteNewVolumeInfo(&tr, t, g, 0, nullptr, 2), api::ERR_INVALIDARG);
}

// A refused write of the information rows is traced where it was refused,
// with the code answered, on the log of the transaction's volume.
TEST_F(RefsMeta, NewVolumeInformationFailuresAreTraced) {
    struct Errors final : core::TLogStream {
        Errors() : core::TLogStream(~0u) {}
        void Write(core::LogRecord& r, const char*) override {
            // Keeps only errors whose source file name contains "mkrefs", so errors logged from
            // other files do not count. The file pointer is tested first, because a std::string
            // cannot be built from null.
            if (r.kind == core::LOGREC_ERROR && r.file && std::string(r.file).find("mkrefs") != std::string::npos)
                codes.push_back(r.code);
        }
        std::vector<uint32_t> codes;
    } errors;
    core::TLog log("refs", ~0u);
    ASSERT_EQ(log.AddStream(&errors), api::OK);
    // The writer finds its log through the transaction's volume, so this has to be set before the
    // first write.
    volume.log = &log;
    CmsTable* t = NewTable(Schema(1, 0));
    const CmsFormatGeometry3 g{};
    EXPECT_EQ(RefsWriteNewVolumeInfo(&tr, t, g, 0, nullptr, 2), api::ERR_INVALIDARG);
    ASSERT_EQ(RefsWriteNewVolumeInfo(&tr, t, g, 0, nullptr, 0), api::OK);
    const api::status_t again = RefsWriteNewVolumeInfo(&tr, t, g, 0, nullptr, 0);   // rows already there
    EXPECT_NE(again, api::OK);
    // Exactly two codes, in order: the successful write in between must trace no error, and the
    // second code must equal the status returned, whichever one that is.
    EXPECT_EQ(errors.codes, (std::vector<uint32_t>{api::ERR_INVALIDARG, again}));
    // The volume belongs to the fixture and outlives this function, while log and errors are
    // locals, so the pointer is cleared before they go away.
    volume.log = nullptr;
    log.RemoveStream(&errors);
}

TEST_F(RefsVolInfo, ShortRecordAndLabels) {
    CRefsVolumeInfo vi(&mm);
    uint32_t flags = 0;
    bool rewritten = false;
    // No label row, then an empty one: no label either way.
    ASSERT_EQ(vi.LoadVolumeInformation(&tr, t, 3, 14, false, &flags, &rewritten), api::OK);
    EXPECT_EQ(vi.Label(), nullptr);
    // A row with the label key but no bytes, as distinct from no row at all.
    Put(t, U64(REFS_VOLINFO_LABEL), {});
    ASSERT_EQ(vi.LoadVolumeInformation(&tr, t, 3, 14, false, &flags, &rewritten), api::OK);
    EXPECT_EQ(vi.Label(), nullptr);
    EXPECT_EQ(vi.LabelUnits(), 0u);

    const std::u16string name = u"Data";
    // The empty label row is already there, so setting a label has to work over an existing row as
    // well as a missing one.
    ASSERT_EQ(vi.SetLabel(&tr, t, reinterpret_cast<const uint16_t*>(name.data()), 4), api::OK);
    ASSERT_NE(vi.Label(), nullptr);
    EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(vi.Label())), name);
    // A second object has no label of its own yet, so what it returns must come from the table and
    // not from what vi keeps in memory.
    CRefsVolumeInfo fresh(&mm);
    ASSERT_EQ(fresh.LoadVolumeInformation(&tr, t, 3, 14, false, &flags, &rewritten), api::OK);
    EXPECT_EQ(fresh.LabelUnits(), 4u);
    EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(fresh.Label())), name);
    ASSERT_EQ(vi.SetLabel(&tr, t, nullptr, 0), api::OK);
    EXPECT_EQ(vi.Label(), nullptr);
    CRefsVolumeInfo cleared(&mm);
    ASSERT_EQ(cleared.LoadVolumeInformation(&tr, t, 3, 14, false, &flags, &rewritten), api::OK);
    EXPECT_EQ(cleared.Label(), nullptr);

    uint32_t units = 0;
    // The argument is a length in bytes: 0xFFFE / 2 = 0x7FFF units. An odd length such as 0xFFFF
    // would end in half a unit and is refused.
    EXPECT_EQ(RefsParseLabel(0xFFFE, &units), api::OK);
    EXPECT_EQ(units, 0x7FFFu);
    EXPECT_EQ(RefsParseLabel(0xFFFF, &units), REFS_DISK_CORRUPT);

    CmsTable* shortTable = NewTable(Schema(1, 0));
    // 447 bytes is one short of the record. The load passes on the same status as the direct read.
    Put(shortTable, U64(REFS_VOLINFO_RECORD), Bytes(447, 0));
    uint8_t back[REFS_VOLINFO_RECORD_BYTES];
    EXPECT_EQ(vi.ReadVolumeInfoRecord(&tr, shortTable, back), REFS_RECORD_TOO_SHORT);
    EXPECT_EQ(vi.LoadVolumeInformation(&tr, shortTable, 3, 14, false, &flags, &rewritten), REFS_RECORD_TOO_SHORT);
}

TEST_F(RefsVolInfo, RecordCopyClusters) {
    CRefsVolumeInfo vi(&mm);
    // The 0xEE filler shows that the space after the 448 record bytes is cleared and not merely
    // left alone.
    Bytes clusters(4096, 0xEE);
    ASSERT_EQ(vi.FillRecordCopy(&tr, t, clusters.data(), clusters.size()), api::OK);
    EXPECT_EQ(Bytes(clusters.begin(), clusters.begin() + 448), record);
    EXPECT_EQ(Bytes(clusters.begin() + 448, clusters.end()), Bytes(4096 - 448, 0));
    EXPECT_EQ(vi.FillRecordCopy(&tr, t, clusters.data(), 447), REFS_INVALID_PARAMETER);
}

TEST_F(RefsVolInfo, RecordCopyPlace) {
    // The value is two u64 fields, the cluster at 0 and the count at 8. A short value, or a count
    // of 0 or 0xFFFFFFFF, is corrupt. A well-formed place that cannot be used, at cluster 0 or
    // past the limit, answers api::OK with usable false. The 24-byte case shows that extra bytes
    // are accepted.
    struct Case {
        const char* name;
        Bytes value;
        api::status_t st;
        bool usable;
    } cases[] = {
        {"formatter's", [] { Bytes v(16); api::PutLe64(v.data(), 35); api::PutLe64(v.data() + 8, 1); return v; }(),
         api::OK, true},
        {"short", Bytes(15, 1), REFS_DISK_CORRUPT, false},
        {"count 0", [] { Bytes v(16); api::PutLe64(v.data(), 35); return v; }(), REFS_DISK_CORRUPT, false},
        {"count too large",
         [] { Bytes v(16); api::PutLe64(v.data(), 35); api::PutLe64(v.data() + 8, 0xFFFFFFFFull); return v; }(),
         REFS_DISK_CORRUPT, false},
        {"past the metadata",
         [] { Bytes v(16); api::PutLe64(v.data(), 100); api::PutLe64(v.data() + 8, 0xFFFFFF00ull); return v; }(),
         api::OK, false},
        {"cluster 0", [] { Bytes v(24); api::PutLe64(v.data() + 8, 1); return v; }(), api::OK, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CmsTable* table = NewTable(Schema(1, 0));
        Put(table, U64(REFS_VOLINFO_COPY), c.value);
        CRefsVolumeInfo vi(&mm);
        // Starts as the opposite of the expected answer, so the call has to set it in every case,
        // including the ones that fail.
        bool usable = !c.usable;
        EXPECT_EQ(vi.ReadRecordCopy(&tr, table, 0x1000, &usable), c.st);
        EXPECT_EQ(usable, c.usable);
    }
}

// The two built-in descriptors: sizes, hand-checked layout and the
// well-formedness check the NTFS side uses.
TEST(RefsSecurityDefaults, BuiltinDescriptors) {
    uint32_t rootLength = 0, metaLength = 0;
    const uint8_t* root = RefsRootDescriptor(&rootLength);
    const uint8_t* meta = RefsMetadataDescriptor(&metaLength);
    // The parts follow one another without gaps. Root: 20 header + 164 DACL = 184, + 16 owner =
    // 200, + 12 group = 212. Metadata: 20 + 52 = 72, + 16 = 88, + 12 = 100.
    ASSERT_EQ(rootLength, 212u);
    ASSERT_EQ(metaLength, 100u);
    EXPECT_TRUE(CheckSecurityDescriptor(root, rootLength));
    EXPECT_TRUE(CheckSecurityDescriptor(meta, metaLength));
    // Header: revision 1, control 0x8004, owner, group, no SACL, DACL at 20.
    const uint8_t metaHead[20] = {1, 0, 0x04, 0x80, 72, 0, 0, 0, 88, 0, 0, 0, 0, 0, 0, 0, 20, 0, 0, 0};
    EXPECT_EQ(std::memcmp(meta, metaHead, 20), 0);
    // DACL revision 2, 52 bytes, 2 ACEs; the first allows 0x1F01FF to S-1-5-18.
    const uint8_t metaAcl[28] = {2, 0, 52, 0, 2, 0, 0, 0, 0, 0, 20, 0, 0xFF, 0x01, 0x1F, 0,
                                 1, 1, 0, 0, 0, 0, 0, 5, 18, 0, 0, 0};
    // Covers the 8-byte ACL header and the first ACE of 20 bytes. The remaining 24 of the 52 bytes
    // belong to the second ACE, which is not compared here.
    EXPECT_EQ(std::memcmp(meta + 20, metaAcl, 28), 0);
    // Owner S-1-5-32-544, group S-1-5-18.
    const uint8_t owner[16] = {1, 2, 0, 0, 0, 0, 0, 5, 32, 0, 0, 0, 0x20, 2, 0, 0};
    const uint8_t group[12] = {1, 1, 0, 0, 0, 0, 0, 5, 18, 0, 0, 0};
    EXPECT_EQ(std::memcmp(meta + 72, owner, 16), 0);
    EXPECT_EQ(std::memcmp(meta + 88, group, 12), 0);
    EXPECT_EQ(std::memcmp(root + 184, owner, 16), 0);
    EXPECT_EQ(std::memcmp(root + 200, group, 12), 0);
    // Root: 7 ACEs; the masks and flags in order.
    EXPECT_EQ(api::GetLe16(root + 22), 164);
    EXPECT_EQ(api::GetLe16(root + 24), 7);
    const uint32_t masks[7] = {0x1F01FF, 0x1F01FF, 0x10000000, 0x1200A9, 0x4, 0x2, 0x1200A9};
    const uint8_t flags[7] = {3, 3, 0xB, 3, 2, 3, 3};
    // The DACL starts at 20 and its header takes 8 bytes, so the first ACE is at 28.
    const uint8_t* ace = root + 28;
    for (int i = 0; i < 7; ++i) {
        EXPECT_EQ(ace[0], 0) << i;
        EXPECT_EQ(ace[1], flags[i]) << i;
        EXPECT_EQ(api::GetLe32(ace + 4), masks[i]) << i;
        // Each ACE gives its own size at offset 2. Stepping by it must end exactly at the owner,
        // at 184, which also checks the seven sizes together.
        ace += api::GetLe16(ace + 2);
    }
    EXPECT_EQ(ace, root + 184);
    // The last ACE's SID is S-1-1-0.
    const uint8_t everyone[12] = {1, 1, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0};
    // The last SID takes 12 bytes and ends where the owner begins: 184 - 12 = 172.
    EXPECT_EQ(std::memcmp(root + 172, everyone, 12), 0);
}

TEST(RefsSecurityDefaults, HashIsTheSharedOne) {
    // Two whole words, 1 and 2: the first is rotated left by 3 to give 8, then 2 is added, making
    // 10. Three bytes hold no whole word, so that hash is 0.
    const uint8_t d[9] = {1, 0, 0, 0, 2, 0, 0, 0, 0xFF};
    EXPECT_EQ(NtfsSecurityHash(d, 9), (1u << 3) + 2u);   // the tail byte ignored
    EXPECT_EQ(NtfsSecurityHash(d, 3), 0u);
}

// Two descriptors of one hash: words a, b and the same words swapped in a
// way that keeps rotate-and-add equal (rol3(a) + b == rol3(a') + b').
Bytes Descriptor(uint32_t w0, uint32_t w1) {
    // Not a valid security descriptor, just two words chosen for their hash; the tests that use it
    // rely on the store taking the bytes as they are.
    Bytes d(8);
    api::PutLe32(d.data(), w0);
    api::PutLe32(d.data() + 4, w1);
    return d;
}

TEST_F(RefsMeta, SecurityIdsPerHashAndCache) {
    CmsTable* t = NewTable(Schema(1, 0x81));
    CRefsSecurity sec(&mm);
    sec.Attach(t, false);
    // Both hash to 0x18: 1 rotated by 3 is 8, plus 0x10; 2 rotated by 3 is 0x10, plus 8. They
    // share a bucket and a hash but differ in bytes, so each needs its own id.
    const Bytes a = Descriptor(1, 0x10), b = Descriptor(2, 0x8);
    const uint32_t hash = NtfsSecurityHash(a.data(), 8);
    ASSERT_EQ(hash, NtfsSecurityHash(b.data(), 8));
    RefsSecurityEntry* ea = nullptr;
    RefsSecurityEntry* eb = nullptr;
    ASSERT_EQ(sec.GetOrAddDescriptor(&tr, a.data(), 8, &ea), api::OK);
    ASSERT_EQ(sec.GetOrAddDescriptor(&tr, b.data(), 8, &eb), api::OK);
    EXPECT_EQ(ea->id, 1u);
    EXPECT_EQ(eb->id, 2u);
    EXPECT_EQ(ea->hash, hash);
    EXPECT_EQ(ea->kind, 3u);
    // 12 bytes of hash, id and length, then the 8 descriptor bytes.
    EXPECT_EQ(ea->length, 20u);
    // b replaced a in the bucket: a keeps only the caller's reference.
    EXPECT_EQ(sec.Bucket(hash & 127), eb);
    EXPECT_EQ(ea->refs, 1u);
    // One reference is held by the bucket and one by the caller.
    EXPECT_EQ(eb->refs, 2u);

    const auto rows = Rows(t, 8);
    // The id is the low half of the u64 key and the hash the high half, so the rows of one hash
    // lie together in id order, and rows[1] is b.
    ASSERT_EQ(rows.size(), 2u);
    RefsSecurityRow row{};
    ASSERT_EQ(RefsParseSecurityRow(rows[1].first.data(), uint32_t(rows[1].first.size()), rows[1].second.data(),
                                   uint32_t(rows[1].second.size()), &row),
              api::OK);
    EXPECT_EQ(row.id, 2u);
    EXPECT_EQ(row.hash, hash);
    EXPECT_EQ(row.length, 20u);
    EXPECT_EQ(Bytes(row.descriptor, row.descriptor + 8), b);

    // The same bytes again: the stored id, no new row.
    RefsSecurityEntry* again = nullptr;
    // b has taken the bucket, so a has to be found again among the table's rows.
    ASSERT_EQ(sec.GetOrAddDescriptor(&tr, a.data(), 8, &again), api::OK);
    EXPECT_EQ(again->id, 1u);
    EXPECT_EQ(Rows(t, 8).size(), 2u);

    // By id: cached, then from the table into a fresh cache.
    RefsSecurityEntry* byId = nullptr;
    ASSERT_EQ(sec.GetDescriptorById(&tr, RefsSecurityId(hash, 1), &byId), api::OK);
    // The same pointer shows that the lookup was answered from the bucket, which now holds a
    // again.
    EXPECT_EQ(byId, again);
    CRefsSecurity other(&mm);
    // Attached read-only to the same table, with an empty cache of its own.
    other.Attach(t, true);
    RefsSecurityEntry* read = nullptr;
    ASSERT_EQ(other.GetDescriptorById(&tr, RefsSecurityId(hash, 2), &read), api::OK);
    EXPECT_EQ(Bytes(read->Descriptor(), read->Descriptor() + read->DescriptorLength()), b);
    // A missing row answers the root descriptor.
    RefsSecurityEntry* missing = nullptr;
    ASSERT_EQ(other.GetDescriptorById(&tr, RefsSecurityId(hash, 9), &missing), api::OK);
    EXPECT_EQ(missing->DescriptorLength(), 212u);
    // Read-only: a new descriptor cannot be stored.
    RefsSecurityEntry* none = nullptr;
    // Hashes to 7 * 8 + 7 = 63, for which the table has no row. It would have to be added, and a
    // read-only store cannot do that.
    const Bytes c = Descriptor(7, 7);
    EXPECT_EQ(other.GetOrAddDescriptor(&tr, c.data(), 8, &none), REFS_NO_SUCH_DESCRIPTOR);
    EXPECT_EQ(none, nullptr);
    // Each successful call returned a reference, and each goes back to the object that gave it.
    // again and byId are the same entry with two references, so it is released twice.
    for (RefsSecurityEntry* e : {ea, eb, again, byId}) sec.Release(e);
    for (RefsSecurityEntry* e : {read, missing}) other.Release(e);
}

TEST_F(RefsMeta, SecurityIdTakenIsSkipped) {
    // A row of the hash with id 2 but none with id 1: counting gives id 2,
    // which is taken; the descriptor gets 3 instead of overwriting it.
    CmsTable* t = NewTable(Schema(1, 0x81));
    const Bytes a = Descriptor(1, 0x10), b = Descriptor(2, 0x8);
    const uint32_t hash = NtfsSecurityHash(a.data(), 8);
    // Builds the row by hand: the key is id 2 then the hash; the value is hash, id, total length
    // 20, then the descriptor from offset 12.
    Bytes key(8), value(20);
    api::PutLe32(key.data(), 2);
    api::PutLe32(key.data() + 4, hash);
    api::PutLe32(value.data(), hash);
    api::PutLe32(value.data() + 4, 2);
    api::PutLe32(value.data() + 8, 20);
    std::memcpy(value.data() + 12, a.data(), 8);
    Put(t, key, value);
    CRefsSecurity sec(&mm);
    sec.Attach(t, false);
    RefsSecurityEntry* e = nullptr;
    ASSERT_EQ(sec.GetOrAddDescriptor(&tr, b.data(), 8, &e), api::OK);
    EXPECT_EQ(e->id, 3u);
    RefsSecurityEntry* found = nullptr;
    // Found by its bytes, so it gets the stored id 2 although no row has id 1.
    ASSERT_EQ(sec.GetOrAddDescriptor(&tr, a.data(), 8, &found), api::OK);
    EXPECT_EQ(found->id, 2u);
    sec.Release(e);
    sec.Release(found);
}

TEST(RefsSecurityRows, DamagedRowsRefused) {
    // A sound row to start from, with an 8-byte key and a value of 12 + 8 bytes, whose hash and id
    // agree with the key. Each case below damages one thing.
    Bytes key(8), value(20);
    api::PutLe32(key.data(), 1);
    api::PutLe32(key.data() + 4, 0x55);
    api::PutLe32(value.data(), 0x55);
    api::PutLe32(value.data() + 4, 1);
    api::PutLe32(value.data() + 8, 20);
    RefsSecurityRow row{};
    EXPECT_EQ(RefsParseSecurityRow(key.data(), 8, value.data(), 20, &row), api::OK);
    EXPECT_EQ(RefsParseSecurityRow(key.data(), 7, value.data(), 20, &row), REFS_DISK_CORRUPT);
    // The length field still says 20, so 19 bytes do not hold the row; 11 bytes do not even hold
    // its 12-byte head.
    EXPECT_EQ(RefsParseSecurityRow(key.data(), 8, value.data(), 19, &row), REFS_DISK_CORRUPT);
    EXPECT_EQ(RefsParseSecurityRow(key.data(), 8, value.data(), 11, &row), REFS_DISK_CORRUPT);
    // A stated length of 11 is less than the head alone, although 20 bytes are present.
    api::PutLe32(value.data() + 8, 11);
    EXPECT_EQ(RefsParseSecurityRow(key.data(), 8, value.data(), 20, &row), REFS_DISK_CORRUPT);
    // The length is put back first, so that the id, 1 in the key against 2 in the value, is the
    // only thing wrong.
    api::PutLe32(value.data() + 8, 20);
    api::PutLe32(value.data() + 4, 2);
    EXPECT_EQ(RefsParseSecurityRow(key.data(), 8, value.data(), 20, &row), REFS_DISK_CORRUPT);
}

} // namespace
