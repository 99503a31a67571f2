// MFT records: format, walk, search, sorted changes, instances, release and
// the extent operations.
#include <gtest/gtest.h>
#include <string>
#include <vector>
#include "capture_log.h"
#include "core/memmgr.h"
#include "fslib/ntfsrecord.h"
#include "fslib/ntfsruns.h"
#include "fslib/spbitmap.h"
#include "fslib/upcase.h"
#include "ntfs_test_util.h"

namespace {

using namespace VORN;
using ntfstest::Bytes;
using ntfstest::TestVolume;

using ntfstest::NonResident;
using ntfstest::Resident;

// Shared fixture for these tests. Each test builds records in memory against a test volume, then
// reads raw header fields back by byte offset, so the expected numbers are on-disk offsets and
// sizes, not values taken from accessors.
class NtfsRecord : public ::testing::Test {
protected:
    // 1024-byte records and an MFT of 100 records. Tests rely on both: record 99 is the last one
    // inside the MFT, and 100 is the first beyond it.
    void SetUp() override { vol.SetGeometry(1024, 4096, 100); }
    // Counts the captured log lines that contain the text; a line with several matches still
    // counts once.
    int Lines(const std::string& text) {
        int n = 0;
        for (const auto& l : cap.stream.lines) n += l.find(text) != std::string::npos;
        return n;
    }
    // The types (and instances) of the attributes in walk order.
    std::vector<uint32_t> Types(CMftRecord& r) {
        // The walk ends at the first header it refuses, so the result is the readable front part
        // of the record. Tests use a shortened list as the sign that a header was rejected.
        std::vector<uint32_t> t;
        for (uint8_t* h = r.NextAttribute(nullptr); h; h = r.NextAttribute(h)) t.push_back(NtfsGet32(h));
        return t;
    }
    // Passes the prepared header bytes straight to the record. A base record is given only when
    // the test follows the link count kept there.
    uint8_t* Insert(CMftRecord& r, const Bytes& h, CMftRecord* base = nullptr) {
        return r.InsertAttribute(nullptr, h.data(), base);
    }

    // The order of these members matters: vol holds pointers to mm and cap.log, so it has to be
    // built after them and destroyed before them.
    core::TMemMgr mm{nullptr, 0};
    testsupport::CapturedLog cap{"ntfs", 0xFF};
    TestVolume vol{&mm, &cap.log};
};

TEST_F(NtfsRecord, FormatLayoutAndSequence) {
    CMftRecord r(&mm, &vol);
    ASSERT_TRUE(r.Format(0, 0, nullptr));
    const uint8_t* b = r.GetBuffer();
    EXPECT_EQ(NtfsGet32(b), NTFS_FILE_SIGNATURE);
    // The update sequence array starts at 42 and has 3 two-byte entries: one check value and one
    // for each 512-byte sector of a 1024-byte record. It ends at 42 + 6 = 48, which is where the
    // attributes begin.
    EXPECT_EQ(NtfsGet16(b + 4), 42);
    EXPECT_EQ(NtfsGet16(b + 6), 3);
    EXPECT_EQ(NtfsGet16(b + 16), 1);
    EXPECT_EQ(NtfsGet16(b + 20), 48);
    EXPECT_EQ(NtfsGet16(b + 22), 1);
    // The used size counts the end marker as 8 bytes, so an empty record uses 48 + 8 = 56.
    EXPECT_EQ(NtfsGet32(b + 24), 56u);
    EXPECT_EQ(NtfsGet32(b + 28), 1024u);
    EXPECT_EQ(NtfsGet32(b + 48), NTFS_ATTR_END);
    EXPECT_TRUE(r.IsDirty());
    // Record 7 gets its own number as its sequence number, while record 0 above got 1. The flags
    // become 1 for in use plus 2 for directory.
    ASSERT_TRUE(r.Format(7, NTFS_REC_DIRECTORY, nullptr));
    EXPECT_EQ(NtfsGet16(b + 16), 7);
    EXPECT_EQ(NtfsGet16(b + 22), 3);
    const uint64_t base = 0x0005000000000123ull;
    // An extension record stores the 64-bit reference of its base, whose top 16 bits are the
    // base's sequence number, here 5.
    ASSERT_TRUE(r.Format(9, 0, &base));
    EXPECT_EQ(NtfsGet64(b + 32), base);

    // Old sequence numbers: +1, 0xFFFF -> 1, unreadable -> 1, beyond the MFT -> 1 unread.
    Bytes old(1024, 0);
    // A signature and a sequence number are all that this old image needs for Format to pick up
    // the number and go on from 41 to 42.
    NtfsPut32(old.data(), NTFS_FILE_SIGNATURE);
    NtfsPut16(old.data() + 16, 41);
    vol.records[40] = old;
    ASSERT_TRUE(r.Format(40, 0, nullptr));
    EXPECT_EQ(NtfsGet16(b + 16), 42);
    // 0 is skipped on wrap-around, so 0xFFFF is followed by 1.
    NtfsPut16(vol.records[40].data() + 16, 0xFFFF);
    ASSERT_TRUE(r.Format(40, 0, nullptr));
    EXPECT_EQ(NtfsGet16(b + 16), 1);
    ASSERT_TRUE(r.Format(41, 0, nullptr));
    EXPECT_EQ(NtfsGet16(b + 16), 1);
    // The log prints record numbers in hexadecimal: 41 is 0x29.
    EXPECT_EQ(Lines("Failed to read old record r=29 to get sequence. Use default sequence (1)"), 1);
    // The read counter shows that Format did not even try to read record 100; the sequence number
    // alone could not tell this from a failed read.
    const int reads = vol.recordReads;
    ASSERT_TRUE(r.Format(100, 0, nullptr));
    EXPECT_EQ(NtfsGet16(b + 16), 1);
    EXPECT_EQ(vol.recordReads, reads);

    TestVolume big(&mm, nullptr);
    // With 4096-byte records there are 8 sectors, so 9 entries. The array ends at 42 + 18 = 60,
    // the attributes start at the next multiple of 8, 64, and the end marker brings the used size
    // to 72.
    big.SetGeometry(4096, 4096, 10);
    CMftRecord r4(&mm, &big);
    ASSERT_TRUE(r4.Format(3, 0, nullptr));
    EXPECT_EQ(NtfsGet16(r4.GetBuffer() + 6), 9);
    EXPECT_EQ(NtfsGet16(r4.GetBuffer() + 20), 64);
    EXPECT_EQ(r4.GetUsedSize(), 72u);
}

TEST_F(NtfsRecord, WalkRefusesBadHeaders) {
    CMftRecord r(&mm, &vol);
    // Record 20 appears as r=14 in the log messages checked below.
    ASSERT_TRUE(r.Format(20, 0, nullptr));
    ASSERT_TRUE(Insert(r, Resident(0x10, 48)));
    ASSERT_EQ(Types(r), std::vector<uint32_t>{0x10});
    uint8_t* b = r.GetBuffer();
    struct Case {
        // One damaged header field: its offset, the bad value and its width in bytes, 2 or 4.
        uint32_t at, value, size;
    } cases[] = {{20, 41, 2}, {20, 46, 2}, {28, 2048, 4}, {24, 1032, 4}};
    // In turn: an attribute offset before the end of the fixed header, one inside the update
    // sequence array (42 to 48), a record size of 2048 in a 1024-byte record, and a used size 8
    // bytes past the record's end.
    for (const auto& c : cases) {
        // Each case damages the header in place, so the good image is put back afterwards;
        // otherwise a later case could fail because of an earlier one.
        const Bytes saved(b, b + 1024);
        cap.stream.lines.clear();
        if (c.size == 2) NtfsPut16(b + c.at, uint16_t(c.value));
        else NtfsPut32(b + c.at, c.value);
        EXPECT_TRUE(Types(r).empty()) << c.at;
        EXPECT_EQ(Lines("Incorrect header of record r=14"), 1) << c.at;
        std::memcpy(b, saved.data(), 1024);
    }
    cap.stream.lines.clear();
    // A record that is not in use is a normal state, not damage: the walk yields nothing and logs
    // nothing.
    NtfsPut16(b + 22, 0);
    EXPECT_TRUE(Types(r).empty());
    EXPECT_EQ(Lines("Incorrect header"), 0);
}

TEST_F(NtfsRecord, WalkMinimumLengths) {
    CMftRecord r(&mm, &vol);
    ASSERT_TRUE(r.Format(20, 0, nullptr));
    // A sparse first extent carries an extra 8-byte total allocated size at offset 64, so its
    // header takes 72 bytes. With the length cut to 64 the walk must stop at it.
    Bytes sparse = NonResident(0x80, 0, 0, NTFS_ATTR_SPARSE, {0x01, 0x01, 0x00});
    NtfsPut32(sparse.data() + 4, 64); // too short for the total allocated size
    NtfsPut16(sparse.data() + 32, 64);
    sparse.resize(64);
    ASSERT_TRUE(Insert(r, Resident(0x10, 48)));
    // Insertion takes the short header as it is; only the walk afterwards refuses it.
    uint8_t* h = Insert(r, sparse);
    ASSERT_TRUE(h);
    EXPECT_EQ(Types(r), std::vector<uint32_t>{0x10});
    // Offset 16 is the first cluster of the extent. Once it is not 0, the 64-byte header is enough
    // and the same attribute becomes visible.
    NtfsPut64(h + 16, 1); // a later extent has no total allocated size
    EXPECT_EQ(Types(r), (std::vector<uint32_t>{0x10, 0x80}));
    // Lengths that run past the used size or below the resident minimum end the walk.
    NtfsPut32(h + 4, 1024);
    EXPECT_EQ(Types(r), std::vector<uint32_t>{0x10});
    NtfsPut32(h + 4, 16);
    // Clearing the non-resident flag makes this a resident attribute, whose header alone takes 24
    // bytes, so a length of 16 is too small.
    h[8] = 0;
    EXPECT_EQ(Types(r), std::vector<uint32_t>{0x10});
}

TEST_F(NtfsRecord, SortedInsertionFindAndRemove) {
    std::vector<uint16_t> flat(kUpcaseFlatSize);
    BuildUpcaseTable(flat.data());
    const uint16_t* pages[1] = {flat.data()};
    uint16_t* table = nullptr;
    uint32_t size = 0, type = 0;
    ASSERT_TRUE(CompressUpcaseTable(&mm, pages, 17, &table, &size, &type));
    // Names are compared through this upcase table; the search for "A" below finds "a" because of
    // it.
    vol.SetUpcase(table);
    CMftRecord base(&mm, &vol), sub(&mm, &vol);
    ASSERT_TRUE(base.Format(30, 0, nullptr));
    ASSERT_TRUE(sub.Format(31, 0, nullptr));
    // The attributes are inserted out of order on purpose. Instances follow insertion order: "b"
    // 0, 0x10 1, the first "a" 2, the second "a" 3, 0x30 4.
    ASSERT_TRUE(Insert(sub, Resident(0x80, 10, u"b")));
    ASSERT_TRUE(Insert(sub, Resident(0x10, 48)));
    ASSERT_TRUE(Insert(sub, Resident(0x80, 10, u"a")));
    uint8_t* second = Insert(sub, Resident(0x80, 12, u"a"));
    // The last argument of Resident marks the attribute as indexed. Inserting it with a base
    // record raises the link count in the base, not in the record that holds the attribute.
    ASSERT_TRUE(Insert(sub, Resident(0x30, 70, u"", true), &base));
    EXPECT_EQ(Types(sub), (std::vector<uint32_t>{0x10, 0x30, 0x80, 0x80, 0x80}));
    EXPECT_EQ(NtfsGet16(base.GetBuffer() + 18), 1);
    // Five insertions used instances 0 to 4, so 5 is the next one to hand out.
    EXPECT_EQ(NtfsGet16(sub.GetBuffer() + 40), 5);

    // Equal headers go after the ones present: the second "a" follows the first.
    const char16_t a[] = u"A";
    uint8_t* found = sub.FindAttribute(nullptr, 0x80, reinterpret_cast<const uint16_t*>(a), 1, nullptr);
    ASSERT_TRUE(found);
    // The two "a" attributes differ only in value length, 10 and 12, which tells them apart here.
    EXPECT_EQ(NtfsGet32(found + 16), 10u);
    // Only null is checked. Inserting 0x30 afterwards moved the 0x80 attributes up, so this
    // pointer no longer marks the start of the second "a"; it is looked up by instance instead.
    ASSERT_TRUE(second);
    const uint16_t inst = 3;
    uint8_t* byInstance = sub.FindAttribute(nullptr, 0x80, reinterpret_cast<const uint16_t*>(u"a"), 1, &inst);
    ASSERT_TRUE(byInstance);
    EXPECT_EQ(NtfsGet32(byInstance + 16), 12u);
    EXPECT_FALSE(sub.FindAttribute(nullptr, 0x40, nullptr, 0, nullptr));

    // Removing the indexed name lowers the base link count, never below 0.
    uint8_t* fn = sub.FindAttribute(nullptr, 0x30, nullptr, 0, nullptr);
    ASSERT_TRUE(fn);
    ASSERT_TRUE(sub.RemoveAttribute(fn, &base));
    EXPECT_EQ(NtfsGet16(base.GetBuffer() + 18), 0);
    // Inserted without a base, so the count stays at 0. Removing it with the base then tries to
    // lower a count that is already 0.
    ASSERT_TRUE(Insert(sub, Resident(0x30, 70, u"", true)));
    fn = sub.FindAttribute(nullptr, 0x30, nullptr, 0, nullptr);
    ASSERT_TRUE(sub.RemoveAttribute(fn, &base));
    EXPECT_EQ(NtfsGet16(base.GetBuffer() + 18), 0);

    // Removing the last attribute makes its place the end marker.
    uint8_t* last = nullptr;
    for (uint8_t* h = sub.NextAttribute(nullptr); h; h = sub.NextAttribute(h)) last = h;
    const uint32_t used = sub.GetUsedSize();
    const uint32_t length = NtfsGet32(last + 4);
    // Removal closes the gap by moving down what follows. After the last attribute that is only
    // the end marker, so the old pointer can still be read and now shows the marker.
    ASSERT_TRUE(sub.RemoveAttribute(last, nullptr));
    EXPECT_EQ(NtfsGet32(last), NTFS_ATTR_END);
    EXPECT_EQ(sub.GetUsedSize(), used - length);
    // A header outside the used part is refused.
    EXPECT_FALSE(sub.RemoveAttribute(sub.GetBuffer() + 1000, nullptr));
}

TEST_F(NtfsRecord, FullRecordRefusesAndStaysUnchanged) {
    CMftRecord r(&mm, &vol);
    ASSERT_TRUE(r.Format(20, 0, nullptr));
    // At least 56 + 24 + 900 = 980 bytes are now used, leaving at most 44. The next attribute
    // needs 72 and the append more than 100, so both have to fail.
    ASSERT_TRUE(Insert(r, Resident(0x80, 900)));
    const Bytes before(r.GetBuffer(), r.GetBuffer() + 1024);
    EXPECT_FALSE(Insert(r, Resident(0x10, 48)));
    EXPECT_FALSE(r.AppendResident(100, nullptr, 0));
    // The whole record is compared, so a refused call may not leave behind a moved byte, a new
    // used size or a consumed instance number.
    EXPECT_EQ(Bytes(r.GetBuffer(), r.GetBuffer() + 1024), before);
}

TEST_F(NtfsRecord, AppendReplaceRoomLargestSwap) {
    CMftRecord r(&mm, &vol);
    ASSERT_TRUE(r.Format(20, 0, nullptr));
    const uint16_t name[] = {'$', 'I', '3', '0'};
    // The value starts after the 24-byte header and 8 bytes of name, at 32. With 5 value bytes
    // that makes 37, rounded up to a length of 40.
    uint8_t* h = r.AppendResident(5, name, 4);
    ASSERT_TRUE(h);
    EXPECT_EQ(NtfsGet32(h), NTFS_ATTR_END); // the caller fills the type
    EXPECT_EQ(NtfsGet32(h + 4), 40u);
    EXPECT_EQ(NtfsGet16(h + 20), 32);
    EXPECT_EQ(NtfsGet16(h + 10), 24);
    // Until the type is set, the new attribute reads as the end marker, so a walk would stop
    // there.
    NtfsPut32(h, 0x90);
    EXPECT_EQ(r.GetUsedSize(), 56u + 40);

    // Room for a value: free - 24 - 8 without the attribute, plus its own room with it.
    const uint32_t free = 1024 - r.GetUsedSize();
    // 96 bytes are used and 928 are free, so a new unnamed value may take 928 - 32 = 896 bytes.
    EXPECT_EQ(r.GetResidentRoom(0x80, nullptr, 0), free - 32);
    // The attribute already holds 40 - 24 - 8 = 8 value bytes after its header and name. With 928
    // - 8 = 920 from the free space, its value may reach 928.
    EXPECT_EQ(r.GetResidentRoom(0x90, name, 4), 40 - 24 - 8 + free - 8);

    ASSERT_TRUE(Insert(r, Resident(0x10, 48)));
    ASSERT_TRUE(Insert(r, Resident(0x80, 200)));
    ASSERT_TRUE(Insert(r, Resident(0x40, 16)));
    uint8_t* top[3];
    r.FindLargestAttributes(top);
    ASSERT_TRUE(top[0] && top[1] && top[2]);
    // The 0x10 attribute is left out although its 72 bytes or more exceed the 40 of 0x40 and 0x90.
    EXPECT_EQ(NtfsGet32(top[0]), 0x80u);
    EXPECT_EQ(NtfsGet32(top[1]), 0x40u); // 40 bytes each: the earlier keeps the higher place
    EXPECT_EQ(NtfsGet32(top[2]), 0x90u);

    uint8_t* objId = r.FindAttribute(nullptr, 0x40, nullptr, 0, nullptr);
    // The replacement has to keep the old instance number, whatever the new header carries,
    // because the instance identifies the attribute within the record.
    const uint16_t instance = NtfsGet16(objId + 14);
    ASSERT_TRUE(r.ReplaceAttribute(objId, Resident(0x40, 64, u"", false, 0xAB).data()));
    objId = r.FindAttribute(nullptr, 0x40, nullptr, 0, nullptr);
    EXPECT_EQ(NtfsGet32(objId + 16), 64u);
    EXPECT_EQ(NtfsGet16(objId + 14), instance);
    EXPECT_FALSE(r.ReplaceAttribute(objId, Resident(0x40, 900).data()));
    EXPECT_EQ(Types(r), (std::vector<uint32_t>{0x10, 0x40, 0x80, 0x90}));

    // The swap exchanges neighbours by position and ignores the type order that insertion keeps,
    // so 0x80 now stands before 0x40.
    ASSERT_TRUE(r.SwapWithNext(objId));
    EXPECT_EQ(Types(r), (std::vector<uint32_t>{0x10, 0x80, 0x40, 0x90}));
    uint8_t* last = r.FindAttribute(nullptr, 0x90, name, 4, nullptr);
    EXPECT_FALSE(r.SwapWithNext(last));
}

TEST_F(NtfsRecord, InstanceRollover) {
    CMftRecord r(&mm, &vol);
    ASSERT_TRUE(r.Format(20, 0, nullptr));
    ASSERT_TRUE(Insert(r, Resident(0x10, 48)));  // 0
    ASSERT_TRUE(Insert(r, Resident(0x30, 70)));  // 1
    ASSERT_TRUE(Insert(r, Resident(0x80, 8)));   // 2
    // Gives the third attribute instance 5, so that 0, 1 and 5 are taken and 2 to 4 are free. The
    // field is little-endian, and its high byte is already 0.
    r.FindAttribute(nullptr, 0x80, nullptr, 0, nullptr)[14] = 5;
    NtfsPut16(r.GetBuffer() + 40, 0x7FFE);
    EXPECT_EQ(r.NextInstance(), 0x7FFE);
    EXPECT_EQ(NtfsGet16(r.GetBuffer() + 40), 0x7FFF);
    r.ClearDirty();
    // With the counter at 0x7FFF the numbers in use are searched: the lowest free one, 2, is
    // returned, and the counter restarts one past the highest, at 6.
    EXPECT_EQ(r.NextInstance(), 2);
    EXPECT_EQ(NtfsGet16(r.GetBuffer() + 40), 6);
    EXPECT_TRUE(r.IsDirty());
}

TEST_F(NtfsRecord, SlackAndWrite) {
    CMftRecord r(&mm, &vol);
    ASSERT_TRUE(r.Format(20, 0, nullptr));
    ASSERT_EQ(r.Write(), api::OK);
    EXPECT_FALSE(r.IsDirty());
    bool changed = true;
    // Without a fill function the slack is zeroed. It is zero already, so nothing changes and the
    // record must not become dirty, which would cause a needless write.
    ASSERT_TRUE(r.WipeSlack(nullptr, nullptr, &changed));
    EXPECT_FALSE(changed);
    EXPECT_FALSE(r.IsDirty());
    // Offset 900 lies in the slack, since the empty record uses only 56 bytes.
    r.GetBuffer()[900] = 7;
    ASSERT_TRUE(r.WipeSlack(nullptr, nullptr, &changed));
    EXPECT_TRUE(changed);
    EXPECT_EQ(r.GetBuffer()[900], 0);
    r.ClearDirty();
    // With a fill function the slack receives that pattern instead of zeros, up to the last byte
    // of the record.
    ASSERT_TRUE(r.WipeSlack([](uint8_t* p, uint32_t n, void*) { std::memset(p, 0x5A, n); }, nullptr, &changed));
    EXPECT_TRUE(changed && r.IsDirty());
    EXPECT_EQ(r.GetBuffer()[1023], 0x5A);

    // A failed write keeps the record dirty so that it is written later.
    vol.failRecordWrites = api::ERR_WRITE;
    EXPECT_EQ(r.Write(), api::ERR_WRITE);
    EXPECT_TRUE(r.IsDirty());
    vol.failRecordWrites = api::OK;
    EXPECT_EQ(r.Write(), api::OK);
    EXPECT_FALSE(r.IsDirty());
    EXPECT_EQ(vol.records[20][1023], 0x5A);
    CMftRecord loaded(&mm, &vol);
    ASSERT_EQ(loaded.Load(20), api::OK);
    EXPECT_EQ(NtfsGet16(loaded.GetBuffer() + 20), 48);
    // Record 99 is inside the MFT, but nothing was ever stored there, so the read fails.
    EXPECT_EQ(loaded.Load(99), api::ERR_READ);
}

TEST_F(NtfsRecord, FreeKeepsReservedRecords) {
    auto* bitmap = api::CMemBased<CSpBitmap>::New(&mm);
    ASSERT_TRUE(bitmap);
    ASSERT_EQ(bitmap->Init(100, 64, nullptr, nullptr), api::OK);
    bitmap->MarkUsed(0, 40);
    vol.SetMftBitmap(bitmap);

    CMftRecord reserved(&mm, &vol), plain(&mm, &vol);
    ASSERT_TRUE(reserved.Format(12, 0, nullptr));
    // Records below 16 are reserved. Freeing one writes a valid in-use placeholder to the volume
    // and leaves its bitmap bit set.
    reserved.Free();
    EXPECT_FALSE(reserved.IsDirty());
    EXPECT_TRUE(bitmap->IsUsed(12, 1));
    const Bytes& r12 = vol.records[12];
    EXPECT_EQ(NtfsGet16(r12.data() + 16), 12);
    EXPECT_EQ(NtfsGet16(r12.data() + 22), 1);
    // The attributes start at 48; the 232 bytes after that hold three attributes and the 8-byte
    // end marker, 280 in all. They took instances 0 to 2, so the next is 3.
    EXPECT_EQ(NtfsGet32(r12.data() + 24), 48u + 232);
    EXPECT_EQ(NtfsGet16(r12.data() + 40), 3);
    CMftRecord check(&mm, &vol);
    ASSERT_EQ(check.Load(12), api::OK);
    EXPECT_EQ(Types(check), (std::vector<uint32_t>{0x10, 0x50, 0x80}));

    ASSERT_TRUE(plain.Format(30, 0, nullptr));
    plain.Free();
    // An ordinary record does give its bit back, and its stored image loses the in-use flag.
    EXPECT_TRUE(bitmap->IsFree(30, 1));
    EXPECT_EQ(NtfsGet16(vol.records[30].data() + 22), 0);
}

TEST_F(NtfsRecord, EmptyRecordsFromElevenToTwenty) {
    ASSERT_EQ(vol.InitFreeRecords(11, 20), api::OK);
    // The range crosses the reserved limit: 11 to 15 get the same 280-byte placeholder that Free
    // writes, 16 to 19 are unused records with sequence number 0 and no attributes.
    for (uint32_t n = 11; n < 20; ++n) {
        const Bytes& r = vol.records[n];
        ASSERT_EQ(r.size(), 1024u);
        EXPECT_EQ(NtfsGet16(r.data() + 16), n < 16 ? n : 0) << n;
        EXPECT_EQ(NtfsGet16(r.data() + 22), n < 16 ? 1 : 0) << n;
        EXPECT_EQ(NtfsGet32(r.data() + 24), n < 16 ? 280u : 56u) << n;
        EXPECT_EQ(NtfsGet32(r.data() + 48), n < 16 ? 0x10u : NTFS_ATTR_END) << n;
    }
    // The plain records carry nothing after the end marker.
    const Bytes& plain = vol.records[19];
    for (uint32_t i = 52; i < 1024; ++i) ASSERT_EQ(plain[i], 0) << i;
}

// --- extents ---

class NtfsExtents : public NtfsRecord {
protected:
    // Cluster mapping of the attribute under test: virtual cluster, first disk cluster, length.
    CRunList runs{&mm, CRunList::NO_LIMIT};
    // Clusters whose mapping is not yet stored in the record's pairs. An update puts here what did
    // not fit.
    CRunList pending{&mm, CRunList::NO_LIMIT};
};

TEST_F(NtfsExtents, InsertFirstAndLaterExtents) {
    CMftRecord r(&mm, &vol);
    ASSERT_TRUE(r.Format(20, 0, nullptr));
    // 32 runs of 0x10 clusters cover 0 to 0x1FF. Their disk positions advance by 0x20, leaving
    // gaps, so neighbouring runs can't merge and each needs a pair of its own.
    for (uint32_t i = 0; i < 0x20; ++i) ASSERT_TRUE(runs.Add(i * 0x10, 0x1000 + i * 0x20, 0x10));
    const Bytes templ = NonResident(0x80, 0, 0x1FF, NTFS_ATTR_COMPRESSED, {0x00}, u"", 0x200000);
    // The end is exclusive, while the header stores the last cluster: 0x200 becomes 0x1FF. Only a
    // first extent describes the sizes and the compression unit, so here those fields are 0 and
    // the pairs start at 64.
    uint8_t* later = r.InsertNonResident(templ.data(), &runs, 0x100, 0x200);
    ASSERT_TRUE(later);
    EXPECT_EQ(NtfsGet16(later + 32), 64);
    EXPECT_EQ(NtfsGet64(later + 40), 0u);
    EXPECT_EQ(later[34], 0);
    EXPECT_EQ(NtfsGet64(later + 16), 0x100u);
    EXPECT_EQ(NtfsGet64(later + 24), 0x1FFu);
    // The first extent of a compressed attribute also holds the total allocated size, which moves
    // its pairs to 72.
    uint8_t* first = r.InsertNonResident(templ.data(), &runs, 0, 0x100);
    ASSERT_TRUE(first);
    EXPECT_EQ(NtfsGet16(first + 32), 72);
    EXPECT_EQ(NtfsGet64(first + 48), 0x200000u);
    EXPECT_EQ(Types(r), (std::vector<uint32_t>{0x80, 0x80}));

    // The pairs decode back to the runs.
    CRunList back(&mm, CRunList::NO_LIMIT);
    for (uint8_t* h = r.NextAttribute(nullptr); h; h = r.NextAttribute(h)) {
        // The pairs start at 72 in one extent and at 64 in the other, so the offset has to come
        // from each header.
        const uint32_t mpo = NtfsGet16(h + 32);
        ASSERT_EQ(UnPackRuns(&back, NtfsGet64(h + 16), NtfsGet64(h + 16), NtfsGet64(h + 24), h + mpo,
                             NtfsGet32(h + 4) - mpo, nullptr, nullptr, nullptr, nullptr),
                  api::OK);
    }
    EXPECT_TRUE(back.IsEqual(runs));

    // A nearly full record maps only what fits.
    CMftRecord full(&mm, &vol);
    ASSERT_TRUE(full.Format(21, 0, nullptr));
    ASSERT_TRUE(Insert(full, Resident(0x10, 800)));
    // All 32 runs would need 98 bytes of pairs (4 for the first, 3 for each other, 1 to end) after
    // a 72-byte header, but at most 144 bytes are free. The caller must read the last cluster to
    // learn how far the mapping got.
    uint8_t* part = full.InsertNonResident(templ.data(), &runs, 0, 0x200);
    ASSERT_TRUE(part);
    const uint64_t high = NtfsGet64(part + 24);
    EXPECT_LT(high, 0x1FFu);
    // The cut falls between runs, never inside one.
    EXPECT_EQ((high + 1) % 0x10, 0u);
    // No room at all: nothing changes.
    const Bytes before(full.GetBuffer(), full.GetBuffer() + 1024);
    EXPECT_FALSE(full.InsertNonResident(templ.data(), &runs, 0, 0x200));
    EXPECT_EQ(Bytes(full.GetBuffer(), full.GetBuffer() + 1024), before);
}

TEST_F(NtfsExtents, UpdateSizesShrinkAndPending) {
    CMftRecord r(&mm, &vol);
    ASSERT_TRUE(r.Format(20, 0, nullptr));
    for (uint32_t i = 0; i < 0x20; ++i) ASSERT_TRUE(runs.Add(i * 0x10, 0x1000 + i * 0x20, 0x10));
    Bytes templ = NonResident(0x80, 0, 0x1FF, 0, {0x00}, u"", 0x200000);
    uint8_t* h = r.InsertNonResident(templ.data(), &runs, 0, 0x200);
    ASSERT_TRUE(h);
    ASSERT_EQ(NtfsGet64(h + 24), 0x1FFu);

    // Same count, nothing pending: only the sizes are copied.
    NtfsPut64(templ.data() + 48, 0x1FF000);
    const uint32_t length = NtfsGet32(h + 4);
    uint64_t mapped = 0;
    // The runs are left alone here, so the attribute keeps its length while the new data size, one
    // cluster smaller, is taken from the template.
    ASSERT_EQ(r.UpdateNonResident(h, templ.data(), 0x200, &runs, &pending, &mapped), api::OK);
    EXPECT_EQ(mapped, 0x200u);
    EXPECT_EQ(NtfsGet64(h + 48), 0x1FF000u);
    EXPECT_EQ(NtfsGet32(h + 4), length);

    // A compressed template against an uncompressed first extent is refused.
    Bytes framed = NonResident(0x80, 0, 0x1FF, NTFS_ATTR_COMPRESSED, {0x00});
    EXPECT_EQ(r.UpdateNonResident(h, framed.data(), 0x200, &runs, &pending, &mapped), api::ERR_INVALIDARG);

    // Shrinking to 0x100 clusters rewrites the pairs.
    ASSERT_EQ(r.UpdateNonResident(h, templ.data(), 0x100, &runs, &pending, &mapped), api::OK);
    EXPECT_EQ(mapped, 0x100u);
    EXPECT_EQ(NtfsGet64(h + 24), 0xFFu);
    EXPECT_LT(NtfsGet32(h + 4), length);

    // Growing back in a full record: what does not fit is pending.
    ASSERT_TRUE(Insert(r, Resident(0x10, 800)));
    // The new 0x10 attribute sorts before 0x80 and moves it, so the old pointer can't be used any
    // more.
    h = r.FindAttribute(nullptr, 0x80, nullptr, 0, nullptr);
    // Marks the second half as not yet stored. Pending entries here use the virtual cluster as the
    // disk cluster too, which is what the lookup below checks.
    pending.Add(0x100, 0x100, 0x100);
    ASSERT_EQ(r.UpdateNonResident(h, templ.data(), 0x200, &runs, &pending, &mapped), api::OK);
    EXPECT_LT(mapped, 0x200u);
    EXPECT_EQ(NtfsGet64(h + 24), mapped - 1);
    uint32_t lcn = 0, left = 0;
    // Mapping and pending list must meet without a gap: the first cluster that did not fit is
    // still pending.
    EXPECT_TRUE(pending.Lookup(mapped, &lcn, &left, nullptr, nullptr));
    EXPECT_EQ(lcn, mapped);
}

TEST_F(NtfsExtents, RepackFromTheOldPairs) {
    CMftRecord r(&mm, &vol);
    ASSERT_TRUE(r.Format(20, 0, nullptr));
    for (uint32_t i = 0; i < 8; ++i) ASSERT_TRUE(runs.Add(i * 0x10, 0x1000 + i * 0x20, 0x10));
    Bytes templ = NonResident(0x80, 0, 0x7F, 0, {0x00}, u"", 0x80000);
    uint8_t* h = r.InsertNonResident(templ.data(), &runs, 0, 0x80);
    ASSERT_TRUE(h);
    // The run list forgot the start: the old pairs fill it in.
    CRunList tail(&mm, CRunList::NO_LIMIT);
    // Matches the fifth run, 0x1000 + 4 * 0x20 = 0x1080. Clusters 0 to 0x3F and 0x50 to 0x7F are
    // unknown to this list.
    ASSERT_TRUE(tail.Add(0x40, 0x1080, 0x10));
    // The count stays at 0x80, so this pending entry is what makes the update rewrite the pairs
    // instead of only copying sizes.
    pending.Add(0x40, 0x40, 0x10);
    uint64_t mapped = 0;
    ASSERT_EQ(r.UpdateNonResident(h, templ.data(), 0x80, &tail, &pending, &mapped), api::OK);
    EXPECT_EQ(mapped, 0x80u);
    EXPECT_EQ(Lines("Repack runs: [0 7f]"), 1);
    uint32_t lcn = 0;
    // The caller's own list was completed from the old pairs, not a private copy.
    EXPECT_TRUE(tail.Lookup(0, &lcn, nullptr, nullptr, nullptr));
    EXPECT_EQ(lcn, 0x1000u);
}

TEST_F(NtfsExtents, MergeAdjacentExtents) {
    CMftRecord target(&mm, &vol), source(&mm, &vol);
    ASSERT_TRUE(target.Format(20, 0, nullptr));
    ASSERT_TRUE(source.Format(21, 0, nullptr));
    for (uint32_t i = 0; i < 0x20; ++i) ASSERT_TRUE(runs.Add(i * 0x10, 0x1000 + i * 0x20, 0x10));
    const Bytes templ = NonResident(0x80, 0, 0x1FF, 0, {0x00}, u"", 0x200000);
    ASSERT_TRUE(Insert(target, Resident(0x10, 48)));
    ASSERT_TRUE(target.InsertNonResident(templ.data(), &runs, 0, 0x100));
    ASSERT_TRUE(source.InsertNonResident(templ.data(), &runs, 0x100, 0x200));
    ASSERT_TRUE(Insert(source, Resident(0x30, 70)));
    const Bytes sourceBefore(source.GetBuffer(), source.GetBuffer() + 1024);

    MftMoveList moves{};
    // The list is a ring through its head, so it has to be linked to itself before entries are
    // added.
    moves.Reset();
    // The 0x80 extents meet at cluster 0x100 and become one, while 0x30 has no partner and is
    // copied to its sorted place. Each gives one entry in the move list, and only the first is
    // marked as joined.
    ASSERT_TRUE(target.MergeFrom(&source, &moves));
    EXPECT_EQ(Types(target), (std::vector<uint32_t>{0x10, 0x30, 0x80}));
    uint8_t* h = target.FindAttribute(nullptr, 0x80, nullptr, 0, nullptr);
    EXPECT_EQ(NtfsGet64(h + 16), 0u);
    EXPECT_EQ(NtfsGet64(h + 24), 0x1FFu);
    EXPECT_EQ(NtfsGet64(h + 48), 0x200000u);
    int entries = 0, joined = 0;
    // The ring ends at the head itself, not at null, hence the comparison with the list's own
    // address.
    for (MftMoveEntry* e = moves.next; e != reinterpret_cast<MftMoveEntry*>(&moves); e = e->next) {
        ++entries;
        joined += e->joined;
    }
    EXPECT_EQ(entries, 2);
    EXPECT_EQ(joined, 1);
    // The list is used again below without another Reset, so after freeing it must be an empty
    // ring.
    FreeMoveList(&mm, &moves);
    // The source is only read: its attributes are still there after a successful merge, and the
    // caller has to deal with them.
    EXPECT_EQ(Bytes(source.GetBuffer(), source.GetBuffer() + 1024), sourceBefore);

    // Extents that are not adjacent leave the target as it was.
    CMftRecord t2(&mm, &vol), s2(&mm, &vol);
    ASSERT_TRUE(t2.Format(22, 0, nullptr));
    ASSERT_TRUE(s2.Format(23, 0, nullptr));
    ASSERT_TRUE(t2.InsertNonResident(templ.data(), &runs, 0, 0x100));
    // Starts at 0x180 while the target ends at 0xFF, so clusters 0x100 to 0x17F are missing
    // between them.
    ASSERT_TRUE(s2.InsertNonResident(templ.data(), &runs, 0x180, 0x200));
    // Format and the insertion left the record dirty; clearing the flag lets the test see whether
    // the failed merge sets it.
    t2.ClearDirty();
    const Bytes before(t2.GetBuffer(), t2.GetBuffer() + 1024);
    EXPECT_FALSE(t2.MergeFrom(&s2, &moves));
    EXPECT_EQ(Bytes(t2.GetBuffer(), t2.GetBuffer() + 1024), before);
    EXPECT_FALSE(t2.IsDirty());
    EXPECT_TRUE(moves.Empty());
}

} // namespace
