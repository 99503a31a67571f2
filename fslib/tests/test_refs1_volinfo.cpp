// The ReFS v1 volume record, label row and reported figures: the record a
// format writes reads back byte for byte, also through the volume
// information table (plain and chunked), damaged records and labels are
// refused, grants never exceed what is free, and the figures reported stay
// within the caller's buffers.
#include <cstring>
#include <vector>
#include <gtest/gtest.h>
#include "api/byteorder.h"
#include "core/memmgr.h"
#include "core/strings.h"
#include "fslib/refs1volinfo.h"
#include "refs1_test_util.h"

namespace {

using namespace VORN;

TEST(Refs1VolumeRecord, FormatRecordReadsBackAtItsOffsets) {
    uint8_t rec[REFS1_VOLREC_BYTES];
    // Junk goes in first: a byte the builder leaves unwritten stays 0xAB and fails the comparison
    // with an image that is zero outside its named fields, so the gaps must be written as well.
    std::memset(rec, 0xAB, sizeof(rec));
    RefsBuildVolumeRecord1(0x01D2030405060708ull, rec);
    // The expected image is set by raw offsets and not through the parser, so an offset that
    // builder and parser both got wrong would still show here.
    std::vector<uint8_t> want(REFS1_VOLREC_BYTES, 0);
    want[128] = 1;
    want[129] = 1;
    api::PutLe32(want.data() + 132, 0x4);
    api::PutLe64(want.data() + 144, 0x01D2030405060708ull);
    api::PutLe64(want.data() + 176, 8192);
    api::PutLe64(want.data() + 184, 80);
    EXPECT_EQ(std::memcmp(rec, want.data(), REFS1_VOLREC_BYTES), 0);

    // The parser has to find the same values at the same places: major at 128, minor at 129, flags
    // at 132, the creation time at 144 and the two wanted amounts at 176 and 184.
    CmsVolumeRecord1 r{};
    ASSERT_EQ(RefsParseVolumeRecord1(rec, REFS1_VOLREC_BYTES, &r), api::OK);
    EXPECT_EQ(r.major, 1);
    EXPECT_EQ(r.minor, 1);
    EXPECT_EQ(r.mountWord, 0);
    EXPECT_EQ(r.flags, REFS1_VOLFLAG_UNINITIALISED);
    EXPECT_EQ(r.created, 0x01D2030405060708ull);
    EXPECT_EQ(r.wanted[0], 8192u);
    EXPECT_EQ(r.wanted[1], 80u);
    // A longer value is read by its first 464 bytes.
    std::vector<uint8_t> longer(rec, rec + REFS1_VOLREC_BYTES);
    // Appends 136 bytes of 0xFF, taking the value from 464 to 600 bytes. The extra length must not
    // cause a refusal, and the fields must read as before.
    longer.resize(600, 0xFF);
    ASSERT_EQ(RefsParseVolumeRecord1(longer.data(), uint32_t(longer.size()), &r), api::OK);
    EXPECT_EQ(r.wanted[1], 80u);
}

TEST(Refs1VolumeRecord, ShortOrOtherVersionRecordsAreRefusedAndLeaveTheOutputAlone) {
    uint8_t rec[REFS1_VOLREC_BYTES];
    RefsBuildVolumeRecord1(1, rec);
    // Each case has one reason to be refused: the short lengths keep the version byte as built,
    // and the wrong versions (0, 2 and 3) come with the full length.
    struct Case {
        uint32_t length;
        int major; // -1: as built
    } cases[] = {{REFS1_VOLREC_BYTES - 1, -1}, {0, -1}, {REFS1_VOLREC_BYTES, 0}, {REFS1_VOLREC_BYTES, 2},
                 {REFS1_VOLREC_BYTES, 3}};
    for (const Case& c : cases) {
        uint8_t v[REFS1_VOLREC_BYTES];
        std::memcpy(v, rec, sizeof(v));
        if (c.major >= 0) v[128] = uint8_t(c.major);
        CmsVolumeRecord1 r{};
        // A marker the parser would overwrite if it filled the output before it had checked the
        // length and the version.
        r.flags = 0x5A5A;
        EXPECT_EQ(RefsParseVolumeRecord1(v, c.length, &r), REFS1_BAD_VOLUME_RECORD) << c.length << " " << c.major;
        EXPECT_EQ(r.flags, 0x5A5Au);
    }
    CmsVolumeRecord1 r{};
    // A full length does not get a null record past the checks.
    EXPECT_EQ(RefsParseVolumeRecord1(nullptr, REFS1_VOLREC_BYTES, &r), REFS1_BAD_VOLUME_RECORD);
}

TEST(Refs1VolumeRecord, FirstReadWriteMountMarksTheRecordOnce) {
    uint8_t rec[REFS1_VOLREC_BYTES];
    RefsBuildVolumeRecord1(7, rec);
    // Adds a second flag beside the 0x4 the builder sets. Setting one flag must keep the other,
    // and the mark below then has a neighbour it could wrongly clear.
    RefsSetVolumeFlags(rec, REFS1_VOLFLAG_FRESH, true);
    EXPECT_EQ(api::GetLe32(rec + 132), REFS1_VOLFLAG_UNINITIALISED | REFS1_VOLFLAG_FRESH);
    // The mark does two things, setting the word at 130 and clearing flag 0x4 at 132. Its result
    // says whether either had to change, which tells the caller whether the record needs to be
    // written.
    ASSERT_TRUE(RefsMarkFirstMount1(rec));
    EXPECT_EQ(api::GetLe16(rec + 130), REFS1_VOLREC_MOUNTED);
    EXPECT_EQ(api::GetLe32(rec + 132), REFS1_VOLFLAG_FRESH) << "only flag 0x4 goes";
    EXPECT_FALSE(RefsMarkFirstMount1(rec)) << "nothing left to write";
    // The word alone, or the flag alone, still asks for a write.
    api::PutLe16(rec + 130, 1);
    // Flag 0x4 is already clear here, so the true can come only from the word at 130, which no
    // longer holds REFS1_VOLREC_MOUNTED.
    EXPECT_TRUE(RefsMarkFirstMount1(rec));
    RefsSetVolumeFlags(rec, REFS1_VOLFLAG_UNINITIALISED, true);
    // The call before put the word right again, so this time only the flag, set once more, asks
    // for the write.
    EXPECT_TRUE(RefsMarkFirstMount1(rec));
    RefsSetVolumeFlags(rec, REFS1_VOLFLAG_FRESH, false);
    EXPECT_EQ(api::GetLe32(rec + 132), 0u);
    CmsVolumeRecord1 r{};
    ASSERT_EQ(RefsParseVolumeRecord1(rec, REFS1_VOLREC_BYTES, &r), api::OK);
    EXPECT_EQ(r.created, 7u) << "the rest of the record is kept";
}

// Each wanted amount is cut on its own against the sum of both free counts. With 3000 and 2000
// free the sum is 5000, so 8192 becomes 5000 while 80 stays 80; with 40 and 30 free both become
// 70. In the fifth case ~0 + 5 would wrap to 4 in 64 bits and grant almost nothing, so the sum has
// to stop at the largest value.
TEST(Refs1VolumeRecord, GrantsAreTheWantedAmountsCutToWhatIsFree) {
    struct Case {
        uint64_t wanted1, wanted2, free1, free2, granted1, granted2;
    } cases[] = {
        {8192, 80, 100000, 0, 8192, 80},
        {8192, 80, 3000, 2000, 5000, 80},
        {8192, 80, 40, 30, 70, 70},
        {8192, 80, 0, 0, 0, 0},
        {8192, 80, ~0ull, 5, 8192, 80}, // a damaged count does not wrap
        {~0ull, 0, ~0ull, ~0ull, ~0ull, 0},
    };
    for (const Case& c : cases) {
        CmsVolumeRecord1 r{1, 1, 0, 0, 0, {c.wanted1, c.wanted2}};
        CmsSpace1 space;
        // The charge sits in the same structure as the grants. It is preset to 3 to show that
        // granting leaves it alone.
        space.charged1 = 3;
        RefsGrantReservations1(r, c.free1, c.free2, &space);
        EXPECT_EQ(space.wanted1, c.wanted1);
        EXPECT_EQ(space.wanted2, c.wanted2);
        EXPECT_EQ(space.granted1, c.granted1) << c.free1 << "+" << c.free2;
        EXPECT_EQ(space.granted2, c.granted2) << c.free1 << "+" << c.free2;
        EXPECT_EQ(space.charged1, 3u);
    }
}

// The limit has to be tested in bytes, before halving: 0xFFFE and 0xFFFF both halve to 0x7FFF
// units, yet only the first is accepted. Below the limit an odd last byte is dropped, so 7 bytes
// give 3 units.
TEST(Refs1VolumeRecord, LabelRowsOverTheLimitAreRefused) {
    struct Case {
        uint32_t bytes;
        api::status_t st;
        uint32_t units;
    } cases[] = {{0, api::OK, 0}, {7, api::OK, 3}, {0xFFFE, api::OK, 0x7FFF}, {0xFFFF, api::status_t(0xC0000032), 99},
                 {0x7FFFFFFF, api::status_t(0xC0000032), 99}};
    for (const Case& c : cases) {
        // The marker 99 must survive a refusal: the count is written only for an accepted length.
        uint32_t units = 99;
        EXPECT_EQ(RefsParseLabel(c.bytes, &units), c.st) << c.bytes;
        EXPECT_EQ(units, c.units) << c.bytes;
    }
}

// The volume information table in memory, with the file-system schema or a
// chunked one whose small rows split the record.
struct VolumeTable : refs1test::World {
    explicit VolumeTable(bool chunked) {
        const CmsSchemaDesc1 s =
            chunked ? refs1test::ChunkedSchema(128) : refs1test::Fixed(kRefs1FileSchemas[4], REFS1_VOLINFO_SCHEMA);
        EXPECT_EQ(CmsAvlTable1::Create(&mm, s, &table), api::OK);
    }
    // The context is reset first so that it lets go of tables it still lists; only then are the
    // rows removed and the table's own reference given up.
    ~VolumeTable() {
        ctx->Reset();
        CmsRowBuffer b(&mm);
        // Takes whichever row is last until the table has none, so the teardown needs no list of
        // keys and works for both schemas, whatever a test left behind.
        while (table->GetLastRow(ctx.get(), &b) == api::OK)
            EXPECT_EQ(table->Delete(ctx.get(), {b.View().keyLength, b.View().key}, 0), api::OK);
        table->Release();
    }
    // Returns the value stored under a key as one piece. With the chunked schema the lookup joins
    // the parts, so callers can compare whole records under either schema.
    refs1test::Bytes Row(uint64_t key) {
        const refs1test::Bytes k = refs1test::U64(key);
        CmsRowBuffer b(&mm);
        EXPECT_EQ(table->FindRow(ctx.get(), refs1test::Key(k), &b, 0), api::OK);
        return refs1test::ValueOf(b.View());
    }
    CmsAvlTable1* table = nullptr;
};

TEST(Refs1VolumeRows, FormatRowsReadBackAtMount) {
    // Six units with no terminator. The fifth has two different non-zero bytes, so a swapped byte
    // order would show in the stored row, where it must appear as 0x16, 0x04.
    const uint16_t label[] = {'A', 'r', 'c', 'h', 0x0416, 'v'};
    for (bool chunked : {false, true}) {
        SCOPED_TRACE(chunked);
        VolumeTable t(chunked);
        CmsTrCtx1* ctx = t.ctx.get();
        ASSERT_EQ(RefsWriteVolumeRows1(ctx, t.table, 0xABCDEF, label, 6), api::OK);
        uint8_t want[REFS1_VOLREC_BYTES];
        RefsBuildVolumeRecord1(0xABCDEF, want);
        EXPECT_EQ(t.Row(REFS1_ROW_VOLUME_RECORD), refs1test::Bytes(want, want + REFS1_VOLREC_BYTES));
        EXPECT_EQ(t.Row(REFS1_ROW_LABEL),
                  (refs1test::Bytes{'A', 0, 'r', 0, 'c', 0, 'h', 0, 0x16, 0x04, 'v', 0}));

        CmsVolumeRecord1 r{};
        uint16_t* text = nullptr;
        uint32_t units = 0;
        // The loaded label is a new buffer from the given memory manager, one unit longer than the
        // count for the terminator. The caller owns it and frees it, as below.
        ASSERT_EQ(RefsLoadVolumeRows1(ctx, t.table, &t.mm, &r, &text, &units), api::OK);
        EXPECT_EQ(r.flags, REFS1_VOLFLAG_UNINITIALISED);
        EXPECT_EQ(r.created, 0xABCDEFu);
        ASSERT_EQ(units, 6u);
        ASSERT_NE(text, nullptr);
        EXPECT_EQ(std::memcmp(text, label, sizeof(label)), 0);
        EXPECT_EQ(text[6], 0) << "terminated";
        t.mm.Free(text);

        // The first read-write mount marks the record once; flags change in place.
        bool changed = false;
        ASSERT_EQ(RefsMarkFirstMountRow1(ctx, t.table, &changed), api::OK);
        EXPECT_TRUE(changed);
        // The second call reads the row again, so a false here proves that the first call stored
        // its change in the table and not just in a copy.
        ASSERT_EQ(RefsMarkFirstMountRow1(ctx, t.table, &changed), api::OK);
        EXPECT_FALSE(changed);
        ASSERT_EQ(RefsUpdateVolumeFlag1(ctx, t.table, REFS1_VOLFLAG_FRESH, true), api::OK);
        // Null label outputs are allowed when only the record is wanted. The flags now equal
        // REFS1_VOLFLAG_FRESH alone: the mark took 0x4 away and the update added this one.
        ASSERT_EQ(RefsLoadVolumeRows1(ctx, t.table, &t.mm, &r, nullptr, nullptr), api::OK);
        EXPECT_EQ(r.flags, REFS1_VOLFLAG_FRESH);
        EXPECT_EQ(r.mountWord, REFS1_VOLREC_MOUNTED);
        EXPECT_EQ(r.created, 0xABCDEFu) << "the rest of the record is kept";
    }
}

TEST(Refs1VolumeRows, EmptyLongAndDamagedRows) {
    // Chunked, because this test stores labels of up to 0xFFFF bytes, far more than the record
    // that already has to be split.
    VolumeTable t(true);
    CmsTrCtx1* ctx = t.ctx.get();
    CmsVolumeRecord1 r{};
    uint16_t* text = nullptr;
    uint32_t units = 9;
    // Nothing stored: the table's answer.
    EXPECT_EQ(RefsLoadVolumeRows1(ctx, t.table, &t.mm, &r, &text, &units), REFS_NOT_FOUND);
    // Starts as true, so the false expected below must have been written by the call even though
    // it fails.
    bool changed = true;
    EXPECT_EQ(RefsMarkFirstMountRow1(ctx, t.table, &changed), REFS_NOT_FOUND);
    EXPECT_FALSE(changed);
    // A label the mount would refuse is not written, nor is anything else.
    std::vector<uint16_t> longLabel(0x8000, 'x');
    // 0x8000 units are 65536 bytes, one unit past the longest label. The same buffer is accepted
    // further down with 0x7FFF units, so only the count decides.
    EXPECT_EQ(RefsWriteVolumeRows1(ctx, t.table, 1, longLabel.data(), 0x8000), api::ERR_INVALIDARG);
    CmsRowBuffer b(&t.mm);
    // The volume record must be absent too: a refused label may not leave the table with half of
    // its rows.
    EXPECT_NE(t.table->GetLastRow(ctx, &b), api::OK);
    // The longest label and no label.
    ASSERT_EQ(RefsWriteVolumeRows1(ctx, t.table, 1, longLabel.data(), 0x7FFF), api::OK);
    ASSERT_EQ(RefsLoadVolumeRows1(ctx, t.table, &t.mm, &r, &text, &units), api::OK);
    EXPECT_EQ(units, 0x7FFFu);
    t.mm.Free(text);
    const refs1test::Bytes labelKey = refs1test::U64(REFS1_ROW_LABEL);
    ASSERT_EQ(t.table->DeleteChunked(ctx, refs1test::Key(labelKey), 0), api::OK);
    ASSERT_EQ(t.table->InsertChunked(ctx, refs1test::Row(labelKey, {}), 50, 0, nullptr, nullptr), api::OK);
    // The pointer still holds the address freed above, so finding it null afterwards shows that
    // the loader clears it for an empty label and does not just leave it.
    ASSERT_EQ(RefsLoadVolumeRows1(ctx, t.table, &t.mm, &r, &text, &units), api::OK);
    EXPECT_EQ(units, 0u);
    EXPECT_EQ(text, nullptr) << "no buffer for an empty label";
    // A label row over 0xFFFE bytes, a short record, another major version.
    ASSERT_EQ(t.table->DeleteChunked(ctx, refs1test::Key(labelKey), 0), api::OK);
    ASSERT_EQ(t.table->InsertChunked(ctx, refs1test::Row(labelKey, refs1test::Bytes(0xFFFF, 1)), 50, 0, nullptr,
                                     nullptr),
              api::OK);
    // The record itself is still sound here; the label alone, one byte over the limit, makes the
    // whole load fail.
    EXPECT_EQ(RefsLoadVolumeRows1(ctx, t.table, &t.mm, &r, &text, &units), REFS_DISK_CORRUPT);
    EXPECT_EQ(text, nullptr);
    const refs1test::Bytes recordKey = refs1test::U64(REFS1_ROW_VOLUME_RECORD);
    refs1test::Bytes record = t.Row(REFS1_ROW_VOLUME_RECORD);
    // Two damaged forms of the same good record: one byte short, and full length with major
    // version 3.
    for (const refs1test::Bytes& bad : {refs1test::Bytes(record.begin(), record.end() - 1),
                                        [&] {
                                            refs1test::Bytes v = record;
                                            v[128] = 3;
                                            return v;
                                        }()}) {
        ASSERT_EQ(t.table->UpdateChunked(ctx, refs1test::Row(recordKey, bad)), api::OK);
        // The oversized label is still in the table, but with no label outputs the status must be
        // the one for the bad record.
        EXPECT_EQ(RefsLoadVolumeRows1(ctx, t.table, &t.mm, &r, nullptr, nullptr), REFS1_BAD_VOLUME_RECORD);
        // A flag change has to check the record before it writes, or it would store a changed copy
        // of something it cannot read.
        EXPECT_EQ(RefsUpdateVolumeFlag1(ctx, t.table, REFS1_VOLFLAG_FRESH, true), REFS1_BAD_VOLUME_RECORD);
        EXPECT_EQ(t.Row(REFS1_ROW_VOLUME_RECORD), bad) << "left as it was";
    }
}

// The figures start at 1 so that a reported zero, such as the sector count, can be told from an
// output that was never written.
struct Reported {
    uint64_t free = 1, total = 1, serialLength = 0;
    uint32_t cluster = 1, sector = 1;
};

TEST(Refs1VolumeInfo, FiguresAreInClustersAndFreeSpaceLeavesOutGrantsAndCharges) {
    CmsSpace1 space;
    space.granted1 = 8192;
    space.granted2 = 80;
    space.charged1 = 4;
    // The total is three pages more than a multiple of four, to show that a last partial cluster
    // is not counted.
    const CmsVolumeInfo1 info{0x1122334455667788ull, 65536 + 3, 40000, &space, nullptr, 0};
    Reported r;
    uint8_t serial[12];
    std::memset(serial, 0xEE, sizeof(serial));
    ASSERT_EQ(RefsFillVolumeInfo1(info, nullptr, &r.free, &r.total, &r.cluster, serial, sizeof(serial),
                                  &r.serialLength, 2, nullptr, 0, &r.sector),
              api::OK);
    EXPECT_EQ(r.cluster, 0x10000u);
    // A cluster is four pages, so 65539 pages give 16384 clusters with the remainder dropped.
    EXPECT_EQ(r.total, 16384u);
    // Grants and charge come off in pages before the division: 40000 - 8192 - 80 - 4 = 31724
    // pages, or 7931 clusters.
    EXPECT_EQ(r.free, (40000u - 8192 - 80 - 4) / 4);
    EXPECT_EQ(r.sector, 0u);
    EXPECT_EQ(r.serialLength, 8u);
    EXPECT_EQ(api::GetLe64(serial), 0x1122334455667788ull);
    // The serial takes exactly eight bytes; the rest of a larger buffer is not touched.
    EXPECT_EQ(serial[8], 0xEE);

    // More granted than free reports none free, not a wrapped count.
    space.granted1 = 50000;
    // Here 50000 + 80 + 4 pages are to come off 40000, which in unsigned arithmetic would wrap to
    // a huge count unless it stops at zero.
    ASSERT_EQ(RefsFillVolumeInfo1(info, nullptr, &r.free, nullptr, nullptr, nullptr, 0, nullptr, 2, nullptr, 0,
                                  nullptr),
              api::OK);
    EXPECT_EQ(r.free, 0u);
    // Past 2^32 clusters the count is kept whole, not cut to its low word.
    space.granted1 = 8192;
    // The free count adds back the 8192 + 80 + 4 pages that will be taken off, leaving exactly
    // 0x100000005 clusters. Cut to 32 bits that would read as 5.
    const CmsVolumeInfo1 big{1, 4 * 0x180000000ull, 4 * 0x100000005ull + 8192 + 80 + 4, &space, nullptr, 0};
    ASSERT_EQ(RefsFillVolumeInfo1(big, nullptr, &r.free, &r.total, nullptr, nullptr, 0, nullptr, 2, nullptr, 0,
                                  nullptr),
              api::OK);
    EXPECT_EQ(r.free, 0x100000005ull);
    EXPECT_EQ(r.total, 0x180000000ull);
    // Available works in pages; the division by four is done when the figures are filled in.
    EXPECT_EQ(space.Available(4 * 0x100000005ull + 8192 + 80 + 4), 4 * 0x100000005ull);
    // A serial buffer under 8 bytes is refused and not written.
    std::memset(serial, 0xEE, sizeof(serial));
    EXPECT_EQ(RefsFillVolumeInfo1(info, nullptr, nullptr, nullptr, nullptr, serial, 7, nullptr, 2, nullptr, 0,
                                  nullptr),
              api::ERR_BUFFERTOOSMALL);
    EXPECT_EQ(serial[0], 0xEE);
    // Every output may be left out.
    EXPECT_EQ(RefsFillVolumeInfo1(info, nullptr, nullptr, nullptr, nullptr, nullptr, 0, nullptr, 1, nullptr, 0,
                                  nullptr),
              api::OK);
}

TEST(Refs1VolumeInfo, LabelIsCutToTheBufferAndAlwaysTerminated) {
    const uint16_t name[] = {'D', 'a', 't', 'e', 'n', 0x00E9}; // "Datené" without terminator
    const CmsVolumeInfo1 info{1, 4096, 0, nullptr, name, 6};
    core::TMemMgr mm(nullptr, 0);
    core::StringManager sm{&mm, nullptr};
    // Encodings 2 and 4 give 16-bit units and cut between units, keeping two bytes for the
    // terminator: 8 bytes hold three units and the zero. In 3 bytes only the terminator fits and
    // the odd byte is left as it was; a single byte is just set to zero.
    struct Case {
        uint8_t encoding;
        uint32_t size;
        // Encoding 1 gives UTF-8 and is not cut: the text needs seven bytes, so 4 bytes come back
        // all zero. When it does fit, the rest of the buffer is zeroed too.
        std::vector<uint8_t> want; // the buffer after the call
    } cases[] = {
        {2, 14, {'D', 0, 'a', 0, 't', 0, 'e', 0, 'n', 0, 0xE9, 0, 0, 0}},
        {4, 8, {'D', 0, 'a', 0, 't', 0, 0, 0}},
        {2, 3, {0, 0, 0xEE}},
        {2, 1, {0}},
        {1, 16, {'D', 'a', 't', 'e', 'n', 0xC3, 0xA9, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
        {1, 4, {0, 0, 0, 0}}, // does not fit: left empty
    };
    for (const Case& c : cases) {
        // Filled with 0xEE so that bytes the call leaves alone can be told from bytes it sets to
        // zero.
        std::vector<uint8_t> buffer(c.size, 0xEE);
        ASSERT_EQ(RefsFillVolumeInfo1(info, &sm, nullptr, nullptr, nullptr, nullptr, 0, nullptr, c.encoding,
                                      buffer.data(), buffer.size(), nullptr),
                  api::OK);
        EXPECT_EQ(buffer, c.want) << int(c.encoding) << " " << c.size;
    }
    // No label: a 16-bit zero, or an empty UTF-8 text.
    const CmsVolumeInfo1 none{1, 4096, 0, nullptr, nullptr, 3};
    // This label has a null pointer but a count of 3, so the pointer has to be checked before the
    // count is used.
    std::vector<uint8_t> buffer(6, 0xEE);
    ASSERT_EQ(RefsFillVolumeInfo1(none, &sm, nullptr, nullptr, nullptr, nullptr, 0, nullptr, 2, buffer.data(), 6,
                                  nullptr),
              api::OK);
    EXPECT_EQ(buffer, (std::vector<uint8_t>{0, 0, 0xEE, 0xEE, 0xEE, 0xEE}));
    // The buffer still ends in four bytes of 0xEE from the call before. UTF-8 clears them all,
    // where the 16-bit form wrote only its two-byte terminator.
    ASSERT_EQ(RefsFillVolumeInfo1(none, &sm, nullptr, nullptr, nullptr, nullptr, 0, nullptr, 1, buffer.data(), 6,
                                  nullptr),
              api::OK);
    EXPECT_EQ(buffer, std::vector<uint8_t>(6, 0));
}

} // namespace
