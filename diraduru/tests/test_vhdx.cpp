// VHDX header section: GUID layout, CRC-32C, file identifier, header
// generations (torn headers included) and both region-table copies.
#include <gtest/gtest.h>
#include <cstring>
#include "api/byteorder.h"
#include "diraduru/imstatus.h"
#include "diraduru/imutil.h"
#include "im_support.h"
#include "vhdx_support.h"

using namespace diraduru;
using namespace diraduru::VHDX;
using namespace vhdxtest;

namespace {

// Reads the sequence number straight from the file's bytes, without HeaderManager and without
// checking that the header is valid. This keeps the expected values independent of the code under
// test.
uint64_t Seq(TestFile& f, uint32_t i) { return f.U64(HEADER_OFFSETS[i] + vhdxh::SEQUENCE); }

} // namespace

TEST(Vhdx, GuidsAreStoredMixedEndian) {
    // The first three fields of the GUID are little-endian, so 2dc27766 is stored as 66 77 C2 2D,
    // while the last eight bytes keep the order of the text.
    const uint8_t bat[16] = {0x66, 0x77, 0xC2, 0x2D, 0x23, 0xF6, 0x00, 0x42,
                             0x9D, 0x64, 0x11, 0x5E, 0x9B, 0xFD, 0x4A, 0x08};
    EXPECT_EQ(std::memcmp(GUID_BAT_REGION.b, bat, 16), 0);
    struct Case {
        const GuidBytes* g;
        const char* text;
    } cases[] = {{&GUID_BAT_REGION, "2dc27766-f623-4200-9d64-115e9bfd4a08"},
                 {&GUID_METADATA_REGION, "8b7ca206-4790-4b9a-b8fe-575f050f886e"},
                 {&GUID_PARENT_LOCATOR, "a8d35f2d-b30b-454d-abf7-d3d84834ab0c"},
                 {&GUID_LOCATOR_TYPE_VHDX, "b04aefb7-d19e-4a81-b789-25b8e9445913"}};
    for (const Case& c : cases) {
        char t[40];
        // The function returns the length and the terminator is added at that place. The text is
        // then parsed back, so both directions must agree on the byte order.
        t[ImGuidToString(c.g->b, t)] = '\0';
        EXPECT_STREQ(t, c.text);
        uint8_t back[16];
        ASSERT_TRUE(ImStringToGuid(c.text, back));
        EXPECT_EQ(std::memcmp(back, c.g->b, 16), 0) << c.text;
    }
}

TEST(Vhdx, Crc32cWithAndWithoutWindow) {
    // 0xE3069283 is the published check value of CRC-32C for these nine digits. It fixes the
    // polynomial, the bit order and the final inversion.
    EXPECT_EQ(Crc32cCompute("123456789", 9, nullptr, 0, 0), 0xE3069283u);
    uint8_t a[64], b[64];
    for (int i = 0; i < 64; ++i) a[i] = b[i] = uint8_t(i * 7);
    std::memset(b + 4, 0, 4);
    // The window, here 4 bytes at offset 4, counts as zeros without changing the buffer. Headers
    // and region tables need this because their checksum field lies inside the range it covers.
    EXPECT_EQ(Crc32cCompute(a, 64, a + 4, 4, 0), Crc32cCompute(b, 64, nullptr, 0, 0));
    // Running values chain like one pass.
    EXPECT_EQ(Crc32cCompute(a + 10, 54, nullptr, 0, Crc32cCompute(a, 10, nullptr, 0, 0)),
              Crc32cCompute(a, 64, nullptr, 0, 0));
}

TEST(Vhdx, FileIdentifier) {
    imtest::Job job;
    TestFile f(0x100000);
    FileIdentifierManager id(&job.mm, job.log());
    uint8_t buf[IDENTIFIER_SIZE] = {};
    // Nothing can be read before a file has been set, and a null file is refused as well.
    EXPECT_EQ(id.Read(buf), api::ERR_INVALIDARG);
    EXPECT_EQ(id.SetFile(nullptr), api::ERR_INVALIDARG);
    ASSERT_EQ(id.SetFile(&f), api::OK);
    std::memcpy(buf, "vhdxfilE", 8);
    // Write checks the signature in the caller's buffer first, so a wrong one is a bad argument.
    // The same bytes found in the file by Read give ERR_UNSUPPORTED.
    EXPECT_EQ(id.Write(buf), api::ERR_INVALIDARG);
    std::memcpy(f.At(0), "vhdxfilE", 8); // one byte off: another format, not a damaged one
    EXPECT_EQ(id.Read(buf), api::ERR_UNSUPPORTED);
    std::memcpy(buf, "vhdxfile", 8);
    const std::string creator = Utf16(u"Velmora diraduru lib");
    std::memcpy(buf + 8, creator.data(), creator.size());
    ASSERT_EQ(id.Write(buf), api::OK);
    // One write of 520 bytes at offset 0: 8 for the signature and 512 for the creator text. The
    // rest of the identifier area isn't written.
    EXPECT_EQ(f.writes.back(), std::make_pair(uint64_t(0), uint64_t(520)));
    uint8_t back[IDENTIFIER_SIZE];
    ASSERT_EQ(id.Read(back), api::OK);
    EXPECT_EQ(std::memcmp(back, buf, IDENTIFIER_SIZE), 0);
    ASSERT_EQ(id.Dump(), api::OK);
    EXPECT_TRUE(job.HasLine("creator:                      Velmora diraduru lib"));
}

// Runs ReadCurrent and Update over pairs of header slots. Update writes the slot that isn't
// current with the next sequence number and then the other with the one after, so a valid header
// stays in the file at each moment. For 5 and 7, slot 0 gets 8 first and slot 1 then gets 9.
TEST(Vhdx, CurrentHeaderAndGenerations) {
    imtest::Job job;
    struct Case {
        int64_t s0, s1;           // -1: damaged
        api::status_t current;    // ReadCurrent
        uint64_t currentSeq;
        api::status_t update;     // unforced Update
        uint64_t after0, after1;  // sequence numbers afterwards
        uint32_t firstSlot;       // slot written first
    } cases[] = {
        {5, 7, api::OK, 7, api::OK, 8, 9, 0},
        {7, 5, api::OK, 7, api::OK, 9, 8, 1},
        {6, 6, api::OK, 6, api::OK, 7, 8, 0}, // equal: header 1 is current
        // A header torn by an interrupted update: the valid one is current
        // and the torn slot is rewritten first.
        {-1, 7, api::OK, 7, api::OK, 8, 9, 0},
        {4, -1, api::OK, 4, api::OK, 6, 5, 1},
        {-1, -1, ERR_IMAGE_INVALID, 0, ERR_IMAGE_INVALID, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.s0 << "/" << c.s1);
        TestFile f(0x100000);
        // A slot to be damaged is first written as a valid header with sequence 3; the flipped bit
        // below is all that makes it invalid.
        PutHeader(f, 0, c.s0 < 0 ? 3 : c.s0, 0x10);
        PutHeader(f, 1, c.s1 < 0 ? 3 : c.s1, 0x20);
        if (c.s0 < 0) f.At(HEADER_OFFSETS[0])[100] ^= 1;
        // This flips a bit in the stored checksum, while the line above flips one in the covered
        // bytes. Both kinds of mismatch must count as damage.
        if (c.s1 < 0) f.At(HEADER_OFFSETS[1] + 4)[0] ^= 1;
        HeaderManager hm(&job.mm, job.log());
        ASSERT_EQ(hm.SetFile(&f), api::OK);
        uint8_t h[HEADER_SIZE];
        ASSERT_EQ(hm.ReadCurrent(h), c.current);
        if (c.current == api::OK) {
            EXPECT_EQ(api::GetLe64(h + vhdxh::SEQUENCE), c.currentSeq);
        }
        std::memset(h, 0, sizeof(h));
        // 48 bytes cover three GUIDs in a row, the last of them the log GUID. The check of its
        // last byte further down shows that the caller's GUIDs reach the file.
        std::memset(h + vhdxh::FILE_WRITE_GUID, 0x33, 48);
        h[200] = 0xEE; // reserved bytes are cleared
        // Update sets the versions itself: the 3 must come back as 0 and the format version as 1,
        // though the buffer holds 0 for it.
        api::PutLe16(h + vhdxh::LOG_VERSION, 3);
        // Leaves only the writes of the following Update in the record, so their number and order
        // can be checked.
        f.writes.clear();
        ASSERT_EQ(hm.Update(h, false), c.update);
        if (c.update != api::OK) {
            // With no valid header there is no sequence number to continue, so an unforced update
            // refuses. Forcing it starts a new series.
            ASSERT_EQ(hm.Update(h, true), api::OK); // forced: 1 into slot 0, then 2 into slot 1
            EXPECT_EQ(Seq(f, 0), 1u);
            EXPECT_EQ(Seq(f, 1), 2u);
            EXPECT_EQ(f.writes[0].first, HEADER_OFFSETS[0]);
            continue;
        }
        EXPECT_EQ(Seq(f, 0), c.after0);
        EXPECT_EQ(Seq(f, 1), c.after1);
        ASSERT_EQ(f.writes.size(), 2u);
        // The order matters as much as the content: writing the current slot first would leave no
        // intact header if that write were cut off.
        EXPECT_EQ(f.writes[0].first, HEADER_OFFSETS[c.firstSlot]);
        for (uint32_t i = 0; i < 2; ++i) {
            bool valid = false;
            uint8_t r[HEADER_SIZE];
            ASSERT_EQ(hm.ReadHeader(i, r, &valid), api::OK);
            EXPECT_TRUE(valid);
            EXPECT_EQ(r[200], 0);
            EXPECT_EQ(api::GetLe16(r + vhdxh::LOG_VERSION), 0);
            EXPECT_EQ(api::GetLe16(r + vhdxh::VERSION), 1);
            EXPECT_EQ(r[vhdxh::LOG_GUID + 15], 0x33);
        }
        // The caller's buffer holds the last image written.
        EXPECT_EQ(api::GetLe64(h + vhdxh::SEQUENCE), std::max(c.after0, c.after1));
    }
}

// First shows that a header with a wrong checksum is neither valid nor accepted for writing, then
// cuts an update between its two writes.
TEST(Vhdx, HeaderChecksumAndUpdateStoppedHalfway) {
    imtest::Job job;
    TestFile f(0x100000);
    PutHeader(f, 0, 5);
    PutHeader(f, 1, 7);
    HeaderManager hm(&job.mm, job.log());
    ASSERT_EQ(hm.SetFile(&f), api::OK);
    uint8_t h[HEADER_SIZE];
    bool valid = false;
    ASSERT_EQ(hm.ReadHeader(0, h, &valid), api::OK);
    EXPECT_TRUE(valid);
    // A byte near the end of the 4 KiB header, which shows that the checksum covers more than the
    // used fields at its start.
    h[4000] ^= 0x80;
    EXPECT_FALSE(HeaderManager::IsValid(h));
    EXPECT_EQ(hm.WriteHeader(0, h), api::ERR_INVALIDARG);
    // There are two slots, so index 2 is out of range.
    EXPECT_EQ(hm.ReadHeader(2, h, &valid), api::ERR_INVALIDARG);
    // The second write fails: the old current header is still there and the
    // new generation beside it is current now.
    std::memset(h, 0, sizeof(h));
    // Lets one write through and fails the next. Slot 0 then has 8 and slot 1 still has its old 7,
    // and with both valid the higher number wins.
    f.failWritesAfter = 1;
    EXPECT_EQ(hm.Update(h, false), api::ERR_WRITE);
    f.failWritesAfter = -1;
    EXPECT_EQ(Seq(f, 0), 8u);
    EXPECT_EQ(Seq(f, 1), 7u);
    ASSERT_EQ(hm.ReadCurrent(h), api::OK);
    EXPECT_EQ(api::GetLe64(h + vhdxh::SEQUENCE), 8u);
    ASSERT_EQ(hm.Dump(), api::OK);
    EXPECT_EQ(job.LinesWith("Header[0x0] - VALID").size(), 1u);
    EXPECT_EQ(job.LinesWith(" SequenceNum:                 0x0000000000000007").size(), 1u);
    EXPECT_EQ(job.LinesWith(" checksumm:                   0x").size(), 2u);
}

// Each case puts the same table into both copies, so a refusal comes from the table's content and
// not from a difference between copies. Offsets must be whole MiB.
TEST(Vhdx, RegionTableLoadChecks) {
    imtest::Job job;
    const RegionTableEntry bat = Region(GUID_BAT_REGION, 0x300000, 0x100000);
    const GuidBytes unknown = MakeGuid(0x12345678, 1, 2, 3, 4);
    struct Case {
        std::vector<RegionTableEntry> entries;
        // The entry count to store in the header; -1 takes the real number of entries.
        int64_t claimed;
        api::status_t want;
    } cases[] = {
        {{}, -1, api::OK},
        {{bat}, -1, api::OK},
        {{Region(unknown, 0x500000, 0x200000, 1)}, -1, api::OK}, // unknown, required: kept
        {{Region(GUID_BAT_REGION, 0x180000, 0x100000)}, -1, ERR_IMAGE_INVALID},
        {{Region(GUID_BAT_REGION, 0x300000, 0)}, -1, ERR_IMAGE_INVALID},
        {{Region(GUID_BAT_REGION, 0, 0x100000)}, -1, ERR_IMAGE_INVALID},
        {{Region(GUID_BAT_REGION, 0xFFFFFFFFFFF00000ull, 0x200000)}, -1, ERR_IMAGE_INVALID},
        {{}, 2048, ERR_IMAGE_INVALID},
    };
    for (const Case& c : cases) {
        TestFile f(0x100000);
        // Both copies get the same data. In turn the bad entries have an offset that isn't a whole
        // MiB (0x180000), no length, an offset of 0 inside the header section, and an end that
        // wraps past 64 bits. The last case claims one entry too many.
        PutRegionTable(f, 0, c.entries, c.claimed);
        PutRegionTable(f, 1, c.entries, c.claimed);
        RegionTableComposite t(&job.mm, job.log());
        EXPECT_EQ(t.Load(&f, false), c.want) << c.entries.size();
        if (c.want != api::OK) continue;
        // Starts at a value that no case expects, so the 0 for an empty table must really have
        // been stored.
        uint32_t n = 9;
        ASSERT_EQ(t.ListIds(nullptr, 0, &n), api::OK);
        EXPECT_EQ(n, c.entries.size());
    }
    // 2047 entries pass the header check (the entries themselves are zero here).
    TestFile f(0x100000);
    // 2047 is the limit because 16 + 2047 * 32 = 65520 still fits the 64 KiB table; one more entry
    // would need 65552.
    PutRegionTable(f, 0, {}, 2047);
    RegionTableManager m(&job.mm, job.log());
    ASSERT_EQ(m.Init(&f, REGION_TABLE_OFFSETS[0]), api::OK);
    RegionTableHeader h;
    EXPECT_EQ(m.ReadHeader(&h), api::OK);
    EXPECT_EQ(h.entryCount, 2047u);
    RegionTableEntry e{};
    // Valid indexes run from 0 to 2046, for reading and writing alike.
    EXPECT_EQ(m.ReadEntry(2047, &e), api::ERR_INVALIDARG);
    EXPECT_EQ(m.WriteEntry(2047, &e), api::ERR_INVALIDARG);
    EXPECT_EQ(m.Init(&f, 0x30001), api::ERR_INVALIDARG);
    // A damaged checksum refuses the copy.
    PutRegionTable(f, 0, {bat});
    // Offset 0x8000 is far behind the single entry. The checksum covers the whole table, so a
    // change in unused space is noticed too.
    f.At(REGION_TABLE_OFFSETS[0])[0x8000] ^= 1;
    RegionTableProxy p(&job.mm, job.log());
    EXPECT_EQ(p.Load(&f, REGION_TABLE_OFFSETS[0], false), ERR_IMAGE_INVALID);
}

// The composite reads both copies and compares them when asked. A difference doesn't stop Load; it
// shows up in the call that touches it.
TEST(Vhdx, RegionCopiesKeptInStep) {
    imtest::Job job;
    const RegionTableEntry bat = Region(GUID_BAT_REGION, 0x300000, 0x100000);
    const RegionTableEntry meta = Region(GUID_METADATA_REGION, 0x200000, 0x100000);
    TestFile f(0x100000);
    PutRegionTable(f, 0, {bat, meta});
    PutRegionTable(f, 1, {bat, meta});
    // A slot beyond the count differs: each copy's checksum covers its own.
    f.At(REGION_TABLE_OFFSETS[1])[16 + 32 * 5] = 0x77;
    PutRegionTable(f, 1, {bat, meta});
    RegionTableComposite t(&job.mm, job.log());
    ASSERT_EQ(t.Load(&f, false), api::OK);
    RegionTableEntry e{};
    ASSERT_EQ(t.Find(GUID_BAT_REGION.b, &e), api::OK);
    EXPECT_EQ(e.fileOffset, 0x300000u);
    // A region that is in neither copy has its own status, apart from ERR_IMAGE_INVALID for copies
    // that disagree.
    EXPECT_EQ(t.Find(MakeGuid(1, 2, 3, 4, 5).b, &e), api::ERR_NOMATCH);
    GuidBytes ids[4];
    uint32_t n = 0;
    ASSERT_EQ(t.ListIds(ids, 4, &n), api::OK);
    ASSERT_EQ(n, 2u);
    EXPECT_TRUE(GuidEqual(ids[0].b, GUID_METADATA_REGION.b)); // newest first: reverse file order
    // A buffer that is too small is refused. To learn the count alone, pass null for the buffer,
    // as the calls with nullptr do.
    EXPECT_EQ(t.ListIds(ids, 0, &n), api::ERR_INVALIDARG);
    // Copies that disagree.
    PutRegionTable(f, 1, {Region(GUID_BAT_REGION, 0x400000, 0x100000), meta});
    ASSERT_EQ(t.Load(&f, false), api::OK);
    // Only the BAT entry differs between the copies, so looking it up fails while the metadata
    // region is still found.
    EXPECT_EQ(t.Find(GUID_BAT_REGION.b, &e), ERR_IMAGE_INVALID);
    EXPECT_EQ(t.Find(GUID_METADATA_REGION.b, &e), api::OK);
    PutRegionTable(f, 1, {meta, bat});
    ASSERT_EQ(t.Load(&f, false), api::OK);
    // Same two regions in another order: the lists are compared position by position, so this
    // counts as a difference.
    EXPECT_EQ(t.ListIds(ids, 4, &n), ERR_IMAGE_INVALID);
    PutRegionTable(f, 1, {bat});
    ASSERT_EQ(t.Load(&f, false), api::OK);
    EXPECT_EQ(t.ListIds(nullptr, 0, &n), ERR_IMAGE_INVALID);
    ASSERT_EQ(t.Dump(), api::OK);
    EXPECT_EQ(job.LinesWith("Region table[0x1]:").size(), 1u);
    // Copy 0 still has both regions and copy 1 only the BAT, so this GUID is printed once for each
    // copy.
    EXPECT_EQ(job.LinesWith("Region:                       2dc27766-f623-4200-9d64-115e9bfd4a08").size(), 2u);
    RegionTableComposite empty(&job.mm, job.log());
    ASSERT_EQ(empty.Dump(), api::OK);
    // Without a Load, Dump still succeeds and prints one such line for each copy, whereas Find
    // refuses as an invalid call.
    EXPECT_EQ(job.LinesWith("UNDEFINED!").size(), 2u);
    EXPECT_EQ(empty.Find(GUID_BAT_REGION.b, &e), api::ERR_INVALIDARG);
}

// Builds a table from nothing, flushes it and checks the bytes of both copies, then loads it again
// with a second composite to confirm that it passes the load checks.
TEST(Vhdx, RegionFlushPutsNewestFirst) {
    imtest::Job job;
    TestFile f(0x100000);
    std::memset(f.At(REGION_TABLE_OFFSETS[0] + 0x1000), 0xAB, 16); // kept and covered by the checksum
    RegionTableComposite t(&job.mm, job.log());
    // No table has been put into the file, so true asks for a new, empty one; the other tests pass
    // false and need valid copies.
    ASSERT_EQ(t.Load(&f, true), api::OK);
    RegionTableEntry bat = Region(GUID_BAT_REGION, 0x100000, 0x100000);
    RegionTableEntry meta = Region(GUID_METADATA_REGION, 0x200000, 0x100000);
    const GuidBytes unknown = MakeGuid(0xABCDEF01, 5, 6, 7, 8);
    ASSERT_EQ(t.Set(GUID_BAT_REGION.b, &bat), api::OK);
    ASSERT_EQ(t.Set(GUID_METADATA_REGION.b, &meta), api::OK);
    bat.length = 0x200000;
    bat.flags = 0xFF; // only the required bit is kept
    // The GUID is already known, so this replaces the entry. The count stays 2 and the BAT keeps
    // its place behind the newer metadata entry.
    ASSERT_EQ(t.Set(GUID_BAT_REGION.b, &bat), api::OK);
    ASSERT_EQ(t.Flush(), api::OK);
    for (uint32_t c = 0; c < 2; ++c) {
        const uint64_t at = REGION_TABLE_OFFSETS[c];
        EXPECT_EQ(f.U32(at), SIGNATURE_REGI);
        EXPECT_EQ(f.U32(at + 8), 2u);
        EXPECT_EQ(std::memcmp(f.At(at + 16), GUID_METADATA_REGION.b, 16), 0);
        // The header takes 16 bytes and each entry 32, so the second entry starts at 48. Within an
        // entry the length is at 24 and the flags at 28.
        EXPECT_EQ(std::memcmp(f.At(at + 48), GUID_BAT_REGION.b, 16), 0);
        EXPECT_EQ(f.U32(at + 48 + 24), 0x200000u);
        EXPECT_EQ(f.U32(at + 48 + 28), 1u);
        // Recomputed over the whole table with the checksum field as the window. For copy 0 this
        // includes the 0xAB filler, so Flush must sum the bytes it really leaves in the file.
        EXPECT_EQ(f.U32(at + 4), Crc32cCompute(f.At(at), REGION_TABLE_SIZE, f.At(at + 4), 4, 0));
    }
    EXPECT_EQ(f.At(REGION_TABLE_OFFSETS[0] + 0x1000)[0], 0xAB);
    // Unknown regions travel with the table.
    RegionTableEntry other = Region(unknown, 0x900000, 0x100000, 1);
    // A GUID the library doesn't know must be kept with its required flag. Dropping it would hide
    // from a later reader that the image needs that region.
    ASSERT_EQ(t.Set(unknown.b, &other), api::OK);
    ASSERT_EQ(t.Flush(), api::OK);
    RegionTableComposite back(&job.mm, job.log());
    ASSERT_EQ(back.Load(&f, false), api::OK);
    RegionTableEntry e{};
    ASSERT_EQ(back.Find(unknown.b, &e), api::OK);
    EXPECT_EQ(e.fileOffset, 0x900000u);
    uint32_t n = 0;
    ASSERT_EQ(back.ListIds(nullptr, 0, &n), api::OK);
    EXPECT_EQ(n, 3u);
    // Clear empties the loaded table, and both copies then agree on a count of 0.
    ASSERT_EQ(back.Clear(), api::OK);
    ASSERT_EQ(back.ListIds(nullptr, 0, &n), api::OK);
    EXPECT_EQ(n, 0u);
}
