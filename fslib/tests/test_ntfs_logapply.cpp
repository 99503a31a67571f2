// Redo and undo of $LogFile operations on MFT records and attribute pages:
// synthetic records and blocks (every operation, redo then undo gives the
// original bytes back), hostile offsets and lengths (a status, never a write
// outside the buffer), and the records of the Windows fixtures, whose last
// logged change must be what their MFT records hold.
#include <gtest/gtest.h>
#include <algorithm>
#include <cstring>
#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>
#include "core/memmgr.h"
#include "fslib/ntfs.h"
#include "fslib/ntfslog.h"
#include "fslib/ntfslogapply.h"
#include "fslib/ntfsrecord.h"
#include "capture_log.h"
#include "ntfs_log_fixture.h"
#include "ntfs_test_util.h"

namespace {

using namespace VORN;
using Bytes = std::vector<uint8_t>;
using ntfstest::NonResident;
using ntfstest::Pairs;
using ntfstest::Resident;

constexpr uint32_t kRecord = 1024, kBlock = 4096;
// A redo is applied only to a record with an older LSN, so the LSN built into the samples (0x100)
// must stay below the one the redo carries (0x200).
constexpr uint64_t kRecordLsn = 0x100, kRedoLsn = 0x200;
// Records of 1024 bytes, clusters of 1 << 12 = 4096 bytes, and 0x10000 clusters in the volume.
const NtfsLogGeometry kGeometry{kRecord, 12, 0x10000};

Bytes Cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

Bytes Pad8(Bytes b) {
    // Rounds up to a multiple of 8: 13 bytes become 16, and 16 stay 16.
    b.resize((b.size() + 7) & ~size_t{7}, 0);
    return b;
}

// A directory entry keyed by a file name (node entries end with a VCN).
Bytes NameEntry(uint32_t record, const std::u16string& name, uint8_t flags = 0, uint64_t vcn = 0) {
    // The key is 0x42 fixed bytes and two bytes per character. For "alpha.txt" that is 66 + 18 =
    // 84 bytes; with the 16-byte entry header it makes 100, padded to 104.
    Bytes key(0x42 + 2 * name.size(), 0);
    NtfsPut64(key.data(), 5);
    // Key bytes 8 to 63 get a pattern that depends on the record number, so the 56 bytes which the
    // file name updates replace differ between entries.
    for (uint32_t i = 0; i < 56; ++i) key[8 + i] = uint8_t(record + i);
    key[0x40] = uint8_t(name.size());
    key[0x41] = 1;
    std::memcpy(key.data() + 0x42, name.data(), 2 * name.size());
    Bytes e = Pad8(Cat({Bytes(16, 0), key}));
    // Flag 1 marks an entry with a sub-node. Its VCN takes the last 8 bytes of the entry, after
    // the padding, so it is found from the entry's size and not from the key's.
    if (flags & 1) e.resize(e.size() + 8, 0);
    NtfsPut64(e.data(), record | uint64_t{1} << 48);
    NtfsPut16(e.data() + 8, uint16_t(e.size()));
    // The key length leaves out the padding, while the entry length before it includes the padding
    // and the VCN.
    NtfsPut16(e.data() + 10, uint16_t(key.size()));
    e[12] = flags;
    if (flags & 1) NtfsPut64(e.data() + e.size() - 8, vcn);
    return e;
}

Bytes LastEntry(uint8_t flags = 0, uint64_t vcn = 0) {
    // The end entry has no key: 16 bytes alone, or 24 with the VCN of a sub-node. Flag 2 marks it
    // as the last.
    Bytes e((flags & 1) ? 24 : 16, 0);
    NtfsPut16(e.data() + 8, uint16_t(e.size()));
    e[12] = uint8_t(flags | 2);
    if (flags & 1) NtfsPut64(e.data() + 16, vcn);
    return e;
}

// An entry of a view index: a 4-byte key and 8 bytes of data.
Bytes DataEntry(uint32_t key, uint64_t data) {
    Bytes e(0x20, 0);
    // The data sits at 0x18, behind the 4-byte key at 0x10 and its padding, so the entry is 0x18 +
    // 8 = 0x20 bytes long.
    NtfsPut16(e.data(), 0x18);
    NtfsPut16(e.data() + 2, 8);
    NtfsPut16(e.data() + 8, 0x20);
    NtfsPut16(e.data() + 10, 4);
    NtfsPut32(e.data() + 0x10, key);
    NtfsPut64(e.data() + 0x18, data);
    return e;
}

// An index header (16 bytes) followed by the entries, with room to grow.
Bytes IndexHeader(const Bytes& entries, uint32_t allocated, uint8_t flags) {
    Bytes h(16, 0);
    NtfsPut32(h.data(), 16);
    // Offsets and lengths in the index header count from the header itself, so its own 16 bytes
    // are part of the used size. An allocated size of 0 means no spare room: it is then made equal
    // to the used size.
    NtfsPut32(h.data() + 4, uint32_t(16 + entries.size()));
    NtfsPut32(h.data() + 8, allocated ? allocated : uint32_t(16 + entries.size()));
    h[12] = flags;
    return Cat({h, entries});
}

Bytes IndexRootAttr(const Bytes& entries, uint32_t indexedType = 0x30, uint8_t flags = 0) {
    // The value is 16 bytes of root header, 16 of index header and then the entries. The entries
    // therefore start 0x20 bytes into the value, which the offset calculations below rely on.
    Bytes value(16, 0);
    NtfsPut32(value.data(), indexedType);
    NtfsPut32(value.data() + 4, indexedType ? 1 : 0x10);
    NtfsPut32(value.data() + 8, kBlock);
    value[12] = 1;
    value = Cat({value, IndexHeader(entries, 0, flags)});
    Bytes a = Resident(0x90, uint32_t(value.size()), u"$I30");
    // The value's place is read from the attribute header at offset 20, because the name stands in
    // front of it.
    std::memcpy(a.data() + NtfsGet16(a.data() + 20), value.data(), value.size());
    return a;
}

// An MFT record of the attributes in order; offsets[i] is attribute i's.
Bytes Record(const std::vector<Bytes>& attrs, std::vector<uint32_t>* offsets = nullptr) {
    // Builds the record in memory form, with no update sequence protection applied, which is the
    // form the record functions take. Attribute sizes must be multiples of 8 and their sum must
    // fit in 1024 bytes, as nothing here checks the copy.
    Bytes r(kRecord, 0);
    NtfsPut32(r.data(), NTFS_FILE_SIGNATURE);
    NtfsPut16(r.data() + NTFS_REC_USA_OFFSET, 0x30);
    // 1024 / 512 + 1 = 3 words of update sequence array fill 0x30 to 0x35, so the first attribute
    // can start at 0x38, the next multiple of 8.
    NtfsPut16(r.data() + NTFS_REC_USA_COUNT, kRecord / 512 + 1);
    NtfsPut64(r.data() + NTFS_REC_LSN, kRecordLsn);
    NtfsPut16(r.data() + NTFS_REC_SEQUENCE, 5);
    NtfsPut16(r.data() + NTFS_REC_LINK_COUNT, 1);
    NtfsPut16(r.data() + NTFS_REC_FIRST_ATTR, 0x38);
    NtfsPut16(r.data() + NTFS_REC_FLAGS, NTFS_REC_IN_USE);
    NtfsPut32(r.data() + NTFS_REC_ALLOCATED, kRecord);
    uint32_t at = 0x38;
    for (size_t i = 0; i < attrs.size(); ++i) {
        if (offsets) offsets->push_back(at);
        std::memcpy(r.data() + at, attrs[i].data(), attrs[i].size());
        // The instance number of the source attribute is overwritten with its position. Undo data
        // for a whole attribute must therefore be cut from the finished record, not from the
        // attribute passed in.
        NtfsPut16(r.data() + at + NTFS_AH_INSTANCE, uint16_t(i));
        at += uint32_t(attrs[i].size());
    }
    NtfsPut32(r.data() + at, NTFS_ATTR_END);
    // The used size takes in the 4-byte end mark and the 4 bytes after it.
    NtfsPut32(r.data() + NTFS_REC_USED, at + 8);
    NtfsPut16(r.data() + NTFS_REC_NEXT_INSTANCE, uint16_t(attrs.size()));
    return r;
}

// An index block of the entries, on disk (protected).
Bytes Block(const Bytes& entries, uint8_t flags = 0) {
    Bytes b(kBlock, 0);
    NtfsPut32(b.data(), NTFS_INDX);
    NtfsPut16(b.data() + 4, 0x28);
    // 4096 / 512 + 1 = 9 words from 0x28 end at 0x3A, which leaves 0x40 as the next aligned place
    // for the entries.
    NtfsPut16(b.data() + 6, kBlock / 512 + 1);
    NtfsPut64(b.data() + 8, kRecordLsn);
    // The index header is at 0x18 and its fields count from there: 0x18 + 0x28 = 0x40 is the first
    // entry, and the used size starts from 0x28 for the same reason.
    NtfsPut32(b.data() + 0x18, 0x28);
    NtfsPut32(b.data() + 0x1C, uint32_t(0x28 + entries.size()));
    NtfsPut32(b.data() + 0x20, kBlock - 0x18);
    b[0x24] = flags;
    std::memcpy(b.data() + 0x40, entries.data(), entries.size());
    // Protection comes last, since it moves the last two bytes of each 512-byte sector into the
    // array and puts the sequence number in their place; a later change to the block would have to
    // undo it first.
    EXPECT_TRUE(PreWriteFixup(b.data(), kBlock));
    return b;
}

// An NTFS log record with its redo and undo data.
Bytes LogRecord(uint16_t redoOp, uint16_t undoOp, const Bytes& redo, const Bytes& undo, uint16_t ro, uint16_t ao,
                uint16_t lcns = 1, uint16_t redoLength = 0xFFFF, uint16_t undoLength = 0xFFFF) {
    const uint32_t header = NtfsLogRecordHeaderSize(lcns);
    // The header grows with the number of LCNs. Redo data follows it directly and undo data
    // follows the padded redo data, so both start on multiples of 8 when the header size is one.
    Bytes r = Cat({Bytes(header, 0), Pad8(redo), Pad8(undo)});
    NtfsPut16(r.data() + NTFS_NLR_REDO_OP, redoOp);
    NtfsPut16(r.data() + NTFS_NLR_UNDO_OP, undoOp);
    NtfsPut16(r.data() + NTFS_NLR_REDO_OFFSET, uint16_t(header));
    // 0xFFFF stands for the true length of the data given. Another value is written as it is,
    // which lets a test state a length that differs from the data present.
    NtfsPut16(r.data() + NTFS_NLR_REDO_LENGTH, redoLength != 0xFFFF ? redoLength : uint16_t(redo.size()));
    NtfsPut16(r.data() + NTFS_NLR_UNDO_OFFSET, uint16_t(header + Pad8(redo).size()));
    NtfsPut16(r.data() + NTFS_NLR_UNDO_LENGTH, undoLength != 0xFFFF ? undoLength : uint16_t(undo.size()));
    NtfsPut16(r.data() + NTFS_NLR_TARGET_ATTR, 0x18);
    NtfsPut16(r.data() + NTFS_NLR_LCN_COUNT, lcns);
    NtfsPut16(r.data() + NTFS_NLR_RECORD_OFFSET, ro);
    NtfsPut16(r.data() + NTFS_NLR_ATTR_OFFSET, ao);
    for (uint32_t i = 0; i < lcns; ++i) NtfsPut64(r.data() + NTFS_NLR_LCNS + 8 * i, 100 + i);
    return r;
}

// Applies one half of a log record to an MFT record or a page (by its operation).
NtfsApplyResult Apply(Bytes& target, const Bytes& log, bool redo, uint64_t lsn = kRedoLsn,
                      uint32_t type = 0xA0, NtfsApplyEffect* effect = nullptr) {
    NtfsLogAction a;
    // The chosen half decides the operation: with redo false, a.op is the record's undo operation.
    // The action is taken from the log bytes, so the log must live until the apply call returns.
    EXPECT_TRUE(NtfsLogActionOf(log.data(), uint32_t(log.size()), redo, lsn, &a));
    // A page call gets the buffer's size, while a record call relies on kGeometry and needs a
    // target of at least 1024 bytes. The effect is filled for record operations alone.
    if (NtfsLogOpOnPage(a.op)) return NtfsApplyToPage(target.data(), uint32_t(target.size()), a, {type, 7}, kGeometry, nullptr);
    NtfsApplyEffect ignored;
    return NtfsApplyToFileRecord(target.data(), a, kGeometry, nullptr, effect ? effect : &ignored);
}

// The bytes that redo and undo must give back: the LSN stays the redo's, a
// record's next instance number only grows, the bytes past the end of a
// record or index are not part of it, and a block carries a fresh update
// sequence number.
Bytes Comparable(Bytes b, bool block) {
    if (block) {
        // The protection is undone first, because the changed sequence number would otherwise show
        // up at the end of each sector as a difference.
        EXPECT_TRUE(ntfstest::UndoFixup(b.data(), uint32_t(b.size())));
        NtfsPut16(b.data() + NtfsGet16(b.data() + 4), 0);
        NtfsPut64(b.data() + 8, 0);
        // The used size counts from 0x18, so 0x18 is added to find the end of the entries; the
        // minimum keeps the fill inside the block if that size is too large.
        if (NtfsGet32(b.data()) == NTFS_INDX)
            std::fill(b.begin() + std::min<uint32_t>(0x18 + NtfsGet32(b.data() + 0x1C), kBlock), b.end(), 0);
    } else if (b.size() == kRecord && NtfsGet32(b.data()) == NTFS_FILE_SIGNATURE) {
        NtfsPut64(b.data() + NTFS_REC_LSN, 0);
        NtfsPut16(b.data() + NTFS_REC_NEXT_INSTANCE, 0);
        std::fill(b.begin() + std::min<uint32_t>(NtfsGet32(b.data() + NTFS_REC_USED), kRecord), b.end(), 0);
    }
    return b;
}

// The fixture record of every round trip: standard information, a file name,
// a resident index root, a small resident stream and non-resident data.
struct Sample {
    // Must stay the first member. Members are set up in the order of declaration, and the
    // initializer of record, the last one, both reads the attributes above and appends their
    // offsets here.
    std::vector<uint32_t> at;
    Bytes si = Resident(0x10, 0x48, u"", false, 0x11);
    // A file name attribute holds the same key as a directory entry, so one is built and its
    // 16-byte entry header is left out. The copy goes to offset 24, where the value of an
    // attribute without a name starts.
    Bytes fn = [] {
        Bytes key = NameEntry(7, u"file.txt");
        Bytes a = Resident(0x30, uint32_t(key.size() - 16), u"", true);
        std::memcpy(a.data() + 24, key.data() + 16, key.size() - 16);
        return a;
    }();
    Bytes entryA = NameEntry(20, u"alpha.txt"), entryB = NameEntry(21, u"beta.txt");
    Bytes root = IndexRootAttr(Cat({entryA, entryB, LastEntry()}));
    Bytes small = Resident(0x100, 8, u"$TXF", false, 0x33);
    // Two runs of 4 and 2 clusters cover VCN 0 to 5, and the three sizes are 6 * 4096 bytes. The
    // size and mapping cases below depend on these numbers.
    Bytes data = NonResident(0x80, 0, 5, 0, Pad8(Pairs({{4, 100}, {2, 200}})), u"", 6 * 4096);
    Bytes record = Record({si, fn, root, small, data}, &at);
    uint32_t SI() const { return at[0]; }
    uint32_t FN() const { return at[1]; }
    uint32_t Root() const { return at[2]; }
    uint32_t Small() const { return at[3]; }
    uint32_t Data() const { return at[4]; }
    // Offset of the root's entries inside the root attribute.
    uint32_t RootEntries() const { return NtfsGet16(root.data() + 20) + 0x20; }
};

// One case: the redo half of log is applied to target, check compares the bytes before and after
// it, and the undo half must then restore them. check may be null when the round trip alone is
// enough.
struct RoundTrip {
    std::string name;
    Bytes target;
    Bytes log;
    uint32_t type = 0xA0;
    std::function<void(const Bytes& before, const Bytes& after)> check;
};

std::vector<RoundTrip> RecordTrips() {
    Sample s;
    std::vector<RoundTrip> trips;
    auto add = [&](std::string name, Bytes target, Bytes log, std::function<void(const Bytes&, const Bytes&)> check) {
        trips.push_back({std::move(name), std::move(target), std::move(log), 0xA0, std::move(check)});
    };
    auto used = [](const Bytes& r) { return NtfsGet32(r.data() + NTFS_REC_USED); };
    auto links = [](const Bytes& r) { return NtfsGet16(r.data() + NTFS_REC_LINK_COUNT); };

    Bytes link = s.fn;
    // Instance 9 is above the five numbers in use (0 to 4), so creating the attribute must raise
    // the record's next instance number to 9 + 1 = 10.
    NtfsPut16(link.data() + NTFS_AH_INSTANCE, 9);
    // The insertion point is the start of an existing attribute, which moves up to make room. A
    // file name attribute also counts as a hard link, so the link count rises by one.
    add("CreateAttribute", s.record, LogRecord(0x05, 0x06, link, {}, uint16_t(s.Small()), 0),
        [=](const Bytes& b, const Bytes& a) {
            EXPECT_EQ(used(a), used(b) + link.size());
            EXPECT_EQ(links(a), links(b) + 1);
            EXPECT_EQ(NtfsGet16(a.data() + NTFS_REC_NEXT_INSTANCE), 10);
        });
    // Cut from the record and not from s.fn, because Record() stamped instance number 1 into it
    // and the undo must bring back exactly those bytes.
    const Bytes fnInRecord(s.record.begin() + s.FN(), s.record.begin() + s.FN() + s.fn.size());
    add("DeleteAttribute", s.record, LogRecord(0x06, 0x05, {}, fnInRecord, uint16_t(s.FN()), 0),
        [=](const Bytes& b, const Bytes& a) {
            EXPECT_EQ(used(a) + s.fn.size(), used(b));
            EXPECT_EQ(links(a) + 1, links(b));
        });
    // The value of this unnamed attribute starts at 0x18, so the attribute offset 0x38 is byte
    // 0x20 of the value. The undo bytes are 0x11, the fill of the sample's standard information.
    add("UpdateResidentValueInPlace", s.record,
        LogRecord(0x07, 0x07, {0x20, 0, 0, 0}, {0x11, 0x11, 0x11, 0x11}, uint16_t(s.SI()), 0x18 + 0x20),
        [=](const Bytes& b, const Bytes& a) { EXPECT_EQ(used(a), used(b)); });
    const uint32_t smallValue = NtfsGet16(s.small.data() + 20);
    // Redo and undo lengths differ, so the value is resized: from 8 to 40 bytes makes the record
    // 32 bytes longer, and the undo takes the 32 bytes out again.
    add("UpdateResidentValueGrows", s.record,
        LogRecord(0x07, 0x07, Bytes(40, 0x44), Bytes(8, 0x33), uint16_t(s.Small()), uint16_t(smallValue)),
        [=](const Bytes& b, const Bytes& a) {
            EXPECT_EQ(used(a), used(b) + 32);
            EXPECT_EQ(NtfsGet32(a.data() + s.Small() + NTFS_AH_VALUE_LENGTH), 40u);
        });
    Bytes grown = s.record;
    {
        NtfsApplyEffect effect;
        Bytes up = LogRecord(0x07, 0x07, Bytes(40, 0x44), Bytes(8, 0x33), uint16_t(s.Small()), uint16_t(smallValue));
        // The growth is applied at LSN 0x150, between the sample's 0x100 and the redo's 0x200.
        // With 0x200 here, the shrinking redo below would find the record already up to date and
        // be skipped.
        EXPECT_EQ(Apply(grown, up, true, 0x150, 0xA0, &effect), NtfsApplyResult::Changed);
        EXPECT_EQ(effect.change, NtfsHeaderChange::Reinit);
        EXPECT_EQ(effect.headerAt, s.Small());
    }
    add("UpdateResidentValueShrinks", grown,
        LogRecord(0x07, 0x07, Bytes(8, 0x33), Bytes(40, 0x44), uint16_t(s.Small()), uint16_t(smallValue)),
        [=](const Bytes& b, const Bytes& a) { EXPECT_EQ(used(a) + 32, used(b)); });
    const uint32_t pairsAt = NtfsGet16(s.data.data() + NTFS_AH_PAIRS_OFFSET);
    // Reaches from the mapping pairs to the end of the attribute, padding included, so the undo
    // restores its full length.
    const Bytes oldPairs(s.data.begin() + pairsAt, s.data.end());
    // The new runs cover 4 + 2 + 3 + 1 = 10 clusters, so the highest VCN, stored apart from the
    // pairs, must follow from 5 to 9.
    add("UpdateMappingPairs", s.record,
        LogRecord(0x09, 0x09, Pad8(Pairs({{4, 100}, {2, 200}, {3, 300}, {1, 400}})), oldPairs, uint16_t(s.Data()),
                  uint16_t(pairsAt)),
        [=](const Bytes&, const Bytes& a) { EXPECT_EQ(NtfsGet64(a.data() + s.Data() + NTFS_AH_HIGHEST_VCN), 9u); });
    // The data holds three 8-byte sizes in the order allocated, initialized, data. The new values
    // all differ, so a swap of two fields would fail the check; the old ones are all 6 * 4096, as
    // the sample has them.
    Bytes sizes(24), oldSizes(24);
    NtfsPut64(sizes.data(), 0x10000);
    NtfsPut64(sizes.data() + 8, 0x5000);
    NtfsPut64(sizes.data() + 16, 0x8000);
    for (uint32_t i = 0; i < 3; ++i) NtfsPut64(oldSizes.data() + 8 * i, 6 * 4096);
    add("SetNewAttributeSizes", s.record, LogRecord(0x0B, 0x0B, sizes, oldSizes, uint16_t(s.Data()), 0),
        [=](const Bytes&, const Bytes& a) {
            EXPECT_EQ(NtfsGet64(a.data() + s.Data() + NTFS_AH_ALLOCATED_SIZE), 0x10000u);
            EXPECT_EQ(NtfsGet64(a.data() + s.Data() + NTFS_AH_INIT_SIZE), 0x5000u);
            EXPECT_EQ(NtfsGet64(a.data() + s.Data() + NTFS_AH_DATA_SIZE), 0x8000u);
        });
    const Bytes entryC = NameEntry(22, u"gamma-with-a-long-name.txt");
    // Skips both named entries (104 + 104 bytes) to reach the end entry. The new entry goes in
    // front of it, so the end entry stays last, and the record grows by the 136 bytes of the added
    // entry.
    const uint32_t last = uint32_t(s.RootEntries() + s.entryA.size() + s.entryB.size());
    add("AddIndexEntryRoot", s.record, LogRecord(0x0C, 0x0D, entryC, {}, uint16_t(s.Root()), uint16_t(last)),
        [=](const Bytes& b, const Bytes& a) {
            EXPECT_EQ(used(a), used(b) + entryC.size());
            EXPECT_EQ(0, std::memcmp(a.data() + s.Root() + last, entryC.data(), entryC.size()));
        });
    // Removes the first entry, which makes the second entry and the end entry move down. The undo
    // inserts the whole entry again at the same offset.
    add("DeleteIndexEntryRoot", s.record,
        LogRecord(0x0D, 0x0C, {}, s.entryA, uint16_t(s.Root()), uint16_t(s.RootEntries())),
        [=](const Bytes& b, const Bytes& a) { EXPECT_EQ(used(a) + s.entryA.size(), used(b)); });
    // The 56 bytes start 0x18 into the entry, after the 16-byte header and the 8-byte parent
    // reference, and end at 0x18 + 56 = 0x50. The name behind them is not touched.
    add("UpdateFileNameRoot", s.record,
        LogRecord(0x13, 0x13, Bytes(56, 0x5A), Bytes(s.entryB.begin() + 0x18, s.entryB.begin() + 0x50),
                  uint16_t(s.Root()), uint16_t(s.RootEntries() + s.entryA.size())),
        [=](const Bytes& b, const Bytes& a) { EXPECT_EQ(used(a), used(b)); });
    // A node root whose sub-node VCN passes 2^32.
    std::vector<uint32_t> nodeAt;
    const Bytes node = Record({s.si, IndexRootAttr(Cat({NameEntry(30, u"n", 1, 3), LastEntry(1, 4)}), 0x30, 1)}, &nodeAt);
    Bytes vcn(8), oldVcn(8);
    NtfsPut64(vcn.data(), 0x123456789ull);
    // Must match the VCN given to the entry in node, as the undo writes this value and the result
    // is compared with the original bytes.
    NtfsPut64(oldVcn.data(), 3);
    // 0x20 skips the root header and the index header within the value. The offset is relative to
    // the attribute, like the log record's attribute offset.
    const uint32_t nodeEntry = NtfsGet16(node.data() + nodeAt[1] + 20) + 0x20;
    add("SetIndexEntryVcnRoot", node, LogRecord(0x11, 0x11, vcn, oldVcn, uint16_t(nodeAt[1]), uint16_t(nodeEntry)),
        [=](const Bytes&, const Bytes& a) {
            // The VCN is read back from the last 8 bytes of the entry, using the entry's own
            // length at offset 8.
            const uint8_t* e = a.data() + nodeAt[1] + nodeEntry;
            EXPECT_EQ(NtfsGet64(e + NtfsGet16(e + 8) - 8), 0x123456789ull);
        });
    std::vector<uint32_t> viewAt;
    const Bytes view = Record({s.si, IndexRootAttr(Cat({DataEntry(1, 0x1111), LastEntry()}), 0)}, &viewAt);
    const uint32_t viewEntry = NtfsGet16(view.data() + viewAt[1] + 20) + 0x20;
    Bytes newData(8), oldData(8);
    NtfsPut64(newData.data(), 0x2222);
    NtfsPut64(oldData.data(), 0x1111);
    add("UpdateRecordDataRoot", view, LogRecord(0x21, 0x21, newData, oldData, uint16_t(viewAt[1]), uint16_t(viewEntry)),
        [=](const Bytes&, const Bytes& a) { EXPECT_EQ(NtfsGet64(a.data() + viewAt[1] + viewEntry + 0x18), 0x2222u); });
    const Bytes end = {0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0};
    // The redo ends the record at the data attribute, so just the 8 bytes of the end mark count
    // beyond that offset. The undo data is everything from there to the old used size, the old end
    // mark included, which also restores the used size.
    add("WriteEndOfFileRecordSegment", s.record,
        LogRecord(0x04, 0x04, end, Bytes(s.record.begin() + s.Data(), s.record.begin() + used(s.record)),
                  uint16_t(s.Data()), 0),
        [=](const Bytes&, const Bytes& a) { EXPECT_EQ(used(a), s.Data() + 8); });
    return trips;
}

std::vector<RoundTrip> PageTrips() {
    std::vector<RoundTrip> trips;
    const Bytes a = NameEntry(20, u"alpha.txt"), b = NameEntry(21, u"beta.txt");
    const Bytes c = NameEntry(22, u"gamma-with-a-long-name.txt");
    const Bytes block = Block(Cat({a, b, LastEntry()}));
    // Works on a copy: the field at 0x1C is read after the protection is undone, while the block
    // under test stays in its protected form.
    auto length = [](const Bytes& x) {
        Bytes p = x;
        EXPECT_TRUE(ntfstest::UndoFixup(p.data(), uint32_t(p.size())));
        return NtfsGet32(p.data() + 0x1C);
    };
    auto plain = [](Bytes x) {
        EXPECT_TRUE(ntfstest::UndoFixup(x.data(), uint32_t(x.size())));
        return x;
    };
    // The entries start at 0x40 and the first is 104 bytes long, so the new one goes in at 0x40 +
    // 104 = 0xA8, between the two names. Its 136 bytes are the expected growth, and the block
    // takes the redo's LSN.
    trips.push_back({"AddIndexEntryAllocation", block, LogRecord(0x0E, 0x0F, c, {}, 0, uint16_t(0x40 + a.size())), 0xA0,
                     [=](const Bytes& before, const Bytes& after) {
                         EXPECT_EQ(length(after), length(before) + c.size());
                         EXPECT_EQ(NtfsGet64(plain(after).data() + 8), kRedoLsn);
                     }});
    trips.push_back({"DeleteIndexEntryAllocation", block, LogRecord(0x0F, 0x0E, {}, a, 0, 0x40), 0xA0,
                     [=](const Bytes& before, const Bytes& after) { EXPECT_EQ(length(after) + a.size(), length(before)); }});
    trips.push_back({"UpdateFileNameAllocation", block,
                     LogRecord(0x14, 0x14, Bytes(56, 0x77), Bytes(a.begin() + 0x18, a.begin() + 0x50), 0, 0x40), 0xA0,
                     [=](const Bytes& before, const Bytes& after) { EXPECT_EQ(length(after), length(before)); }});
    const Bytes tail = Cat({b, LastEntry()});
    // The second entry and the end entry, 104 + 16 = 120 bytes, are replaced by an end entry of
    // 16. The used size falls by 104, and the undo data puts the whole tail back.
    trips.push_back({"WriteEndOfIndexBuffer", block, LogRecord(0x10, 0x10, LastEntry(), tail, 0, uint16_t(0x40 + a.size())),
                     0xA0, [=](const Bytes& before, const Bytes& after) {
                         EXPECT_EQ(length(after) + tail.size() - 16, length(before));
                     }});
    const Bytes nodeBlock = Block(Cat({NameEntry(30, u"n", 1, 3), LastEntry(1, 4)}), 1);
    Bytes vcn(8), oldVcn(8);
    NtfsPut64(vcn.data(), 0x987654321ull);
    NtfsPut64(oldVcn.data(), 4);
    // Changes the sub-node of the end entry, which lies behind the first entry's 88 + 8 = 96
    // bytes. The old VCN 4 is the one given to LastEntry above.
    trips.push_back({"SetIndexEntryVcnAllocation", nodeBlock,
                     LogRecord(0x12, 0x12, vcn, oldVcn, 0, uint16_t(0x40 + NameEntry(30, u"n", 1, 3).size())), 0xA0,
                     nullptr});
    Bytes data8(8), old8(8);
    NtfsPut64(data8.data(), 0x4444);
    NtfsPut64(old8.data(), 0x3333);
    trips.push_back({"UpdateRecordDataAllocation", Block(Cat({DataEntry(7, 0x3333), LastEntry()})),
                     LogRecord(0x22, 0x22, data8, old8, 0, 0x40), 0xA0, nullptr});
    // Raw bytes and bitmap bits of a plain attribute page.
    Bytes raw(kBlock, 0x5C);
    // Replaces 100 bytes at 0x200. The undo bytes repeat the page's fill of 0x5C, so they restore
    // it exactly.
    trips.push_back({"UpdateNonResidentValue", raw, LogRecord(0x08, 0x08, Bytes(100, 0xA5), Bytes(100, 0x5C), 0x200, 0),
                     0x80, nullptr});
    Bytes bits(kBlock, 0), range(8);
    NtfsPut32(range.data(), 13);
    NtfsPut32(range.data() + 4, 70);
    // The range is a first bit and a count: 13 and 70 cover bits 13 to 82. Byte 1 gets bits 5 to 7
    // (0xE0), byte 10 holds bits 80 to 82 (0x07) and byte 11 stays clear. The undo clears the same
    // range.
    trips.push_back({"SetBitsInNonresidentBitMap", bits, LogRecord(0x15, 0x16, range, range, 0, 0), 0xB0,
                     [](const Bytes&, const Bytes& after) {
                         EXPECT_EQ(after[1], 0xE0);
                         EXPECT_EQ(after[10], 0x07);
                         EXPECT_EQ(after[11], 0x00);
                     }});
    return trips;
}

TEST(NtfsLogApply, RedoThenUndoGivesTheOriginalBytes) {
    for (bool pages : {false, true}) {
        for (RoundTrip& t : pages ? PageTrips() : RecordTrips()) {
            SCOPED_TRACE(t.name);
            // Found from the signature before anything is applied, as a plain page has neither
            // update sequence protection nor an LSN to leave out of the comparison.
            const bool block = NtfsGet32(t.target.data()) == NTFS_INDX;
            const Bytes before = t.target;
            ASSERT_EQ(Apply(t.target, t.log, true, kRedoLsn, t.type), NtfsApplyResult::Changed);
            // Compared in the reduced form, so a redo that changed nothing but the LSN or the
            // sequence number would fail here.
            EXPECT_NE(Comparable(t.target, block), Comparable(before, block));
            if (t.check) t.check(before, t.target);
            // The record check and the LSN test apply to MFT records alone; the page cases include
            // raw pages, which carry no LSN.
            if (!pages) {
                EXPECT_TRUE(NtfsLogCheckFileRecord(t.target.data(), kGeometry, nullptr));
                EXPECT_EQ(NtfsGet64(t.target.data() + NTFS_REC_LSN), kRedoLsn);
                // A second redo of the same record finds the page already newer.
                Bytes again = t.target;
                EXPECT_EQ(Apply(again, t.log, true, kRedoLsn, t.type), NtfsApplyResult::Skipped);
                EXPECT_EQ(again, t.target);
            }
            // The undo half gets LSN 0, and must be applied although the record already carries
            // the redo's higher LSN.
            ASSERT_EQ(Apply(t.target, t.log, false, 0, t.type), NtfsApplyResult::Changed);
            const Bytes got = Comparable(t.target, block), want = Comparable(before, block);
            const auto diff = std::mismatch(got.begin(), got.end(), want.begin());
            EXPECT_EQ(diff.first, got.end()) << "first difference at " << std::hex << (diff.first - got.begin());
        }
    }
}

TEST(NtfsLogApply, RecordLayoutFreeingAndZeroing) {
    Sample s;
    // A record laid out from nothing, then freed: the sequence number wraps to 1.
    Bytes fresh(kRecord, 0);
    // The redo data is the sample up to its used size, read at offset 24. It still contains the
    // LSN 0x100, and the LSN check below shows that the redo's own is stored over it.
    Bytes init = LogRecord(0x02, 0x00, Bytes(s.record.begin(), s.record.begin() + NtfsGet32(s.record.data() + 24)), {}, 0, 0);
    ASSERT_EQ(Apply(fresh, init, true), NtfsApplyResult::Changed);
    EXPECT_TRUE(NtfsLogCheckFileRecord(fresh.data(), kGeometry, nullptr));
    EXPECT_EQ(NtfsGet64(fresh.data() + NTFS_REC_LSN), kRedoLsn);
    NtfsPut16(fresh.data() + NTFS_REC_SEQUENCE, 0xFFFF);
    // The record now holds LSN 0x200, so freeing it needs a higher one; an equal LSN would be
    // skipped. The sequence number steps from 0xFFFF to 1, passing over 0.
    ASSERT_EQ(Apply(fresh, LogRecord(0x03, 0x00, {}, {}, 0, 0), true, kRedoLsn + 1), NtfsApplyResult::Changed);
    EXPECT_EQ(NtfsGet16(fresh.data() + NTFS_REC_SEQUENCE), 1);
    EXPECT_FALSE(NtfsGet16(fresh.data() + NTFS_REC_FLAGS) & NTFS_REC_IN_USE);
    // A layout longer than the record is refused.
    EXPECT_EQ(Apply(fresh, LogRecord(0x02, 0x00, Bytes(16, 1), {}, uint16_t(kRecord - 8), 0), true),
              NtfsApplyResult::Invalid);
    // The slack after the end mark is zeroed.
    Bytes r = s.record;
    std::memset(r.data() + 0x300, 0xEE, 0x40);
    // The range is 0x300 to 0x33F, so the byte tested below is the last one of the 64.
    ASSERT_EQ(Apply(r, LogRecord(0x25, 0x00, Bytes(0x40, 0), {}, 0x300, 0, 1, 0x40), true),
              NtfsApplyResult::Changed);
    EXPECT_EQ(r[0x33F], 0);
}

TEST(NtfsLogApply, SkipsAndRefusals) {
    Sample s;
    Bytes newer = s.record;
    NtfsPut64(newer.data() + NTFS_REC_LSN, kRedoLsn + 5);
    // The undo bytes are deliberately not the old content: the 9 looked for below can come from
    // the undo half alone.
    const Bytes update = LogRecord(0x07, 0x07, {1, 2, 3, 4}, {9, 9, 9, 9}, uint16_t(s.SI()), 0x38);
    // Redo leaves a newer record alone; undo applies and keeps its LSN.
    Bytes r = newer;
    EXPECT_EQ(Apply(r, update, true), NtfsApplyResult::Skipped);
    EXPECT_EQ(r, newer);
    EXPECT_EQ(Apply(r, update, false, 0), NtfsApplyResult::Changed);
    EXPECT_EQ(NtfsGet64(r.data() + NTFS_REC_LSN), kRedoLsn + 5);
    EXPECT_EQ(r[s.SI() + 0x38], 9);
    // A hole is skipped on redo; "BAAD" and an unknown signature do not validate.
    for (auto [signature, result] : {std::pair{NTFS_HOLE, NtfsApplyResult::Skipped},
                                     std::pair{NTFS_LOG_BAAD, NtfsApplyResult::Invalid},
                                     std::pair{0x12345678u, NtfsApplyResult::Invalid}}) {
        Bytes x = s.record;
        NtfsPut32(x.data(), signature);
        // LSN 0 is older than the redo's, so a Skipped answer can come only from the signature and
        // not from the LSN comparison.
        NtfsPut64(x.data() + 8, 0);
        EXPECT_EQ(Apply(x, update, true), result) << std::hex << signature;
    }
    // An insertion point between attributes does not validate.
    Bytes y = s.record;
    EXPECT_EQ(Apply(y, LogRecord(0x05, 0x06, s.fn, {}, uint16_t(s.Small() + 8), 0), true), NtfsApplyResult::Invalid);
    // A refused change must leave the record as it was, without a part of it applied.
    EXPECT_EQ(y, s.record);
    // Equal lengths never resize: a value beyond the attribute is refused.
    EXPECT_EQ(Apply(y, LogRecord(0x07, 0x07, Bytes(64, 1), Bytes(64, 2), uint16_t(s.Small()), 0x18), true),
              NtfsApplyResult::Invalid);
    // Bits beyond the clusters the record covers are refused.
    Bytes bits(kBlock, 0), range(8);
    // One cluster of bitmap holds 4096 * 8 = 32768 bits. The range starts at 32764 and counts 8,
    // so its last four bits lie beyond the page.
    NtfsPut32(range.data(), kBlock * 8 - 4);
    NtfsPut32(range.data() + 4, 8);
    EXPECT_EQ(Apply(bits, LogRecord(0x15, 0x16, range, range, 0, 0), true, kRedoLsn, 0xB0), NtfsApplyResult::Invalid);
    // A raw update of an index block protects it afresh but keeps its LSN.
    Bytes block = Block(Cat({NameEntry(20, u"a"), LastEntry()}));
    // Block() puts the update sequence array at 0x28, and its first word is the current sequence
    // number.
    const uint16_t usn = NtfsGet16(block.data() + 0x28);
    Bytes image = block;
    ASSERT_TRUE(ntfstest::UndoFixup(image.data(), kBlock));
    // Changes one byte away from the sector ends, so the block stays readable and the update can
    // be told from the old content.
    image[0x100] ^= 0xFF;
    ASSERT_EQ(Apply(block, LogRecord(0x08, 0x08, image, image, 0, 0), true), NtfsApplyResult::Changed);
    EXPECT_NE(NtfsGet16(block.data() + 0x28), usn);
    ASSERT_TRUE(ntfstest::UndoFixup(block.data(), kBlock));
    // The LSN is that of the image written over the block, and the redo's 0x200 is not stored,
    // unlike after the index operations.
    EXPECT_EQ(NtfsGet64(block.data() + 8), kRecordLsn);
    EXPECT_EQ(block[0x100], image[0x100]);
    // Buffers too small for their target are refused.
    Bytes tiny(2, 0);
    EXPECT_EQ(Apply(tiny, LogRecord(0x0E, 0x0F, {}, {}, 0, 0x40), true), NtfsApplyResult::Invalid);
    NtfsLogAction dealloc;
    const Bytes freeing = LogRecord(0x03, 0x00, {}, {}, 0, 0);
    // The Apply helper is not used here: it passes kGeometry, which would describe the 2-byte
    // buffer as a record of 1024. The record size of 16 is given directly, and it must be refused
    // before the buffer is read.
    ASSERT_TRUE(NtfsLogActionOf(freeing.data(), uint32_t(freeing.size()), true, kRedoLsn, &dealloc));
    NtfsApplyEffect effect;
    EXPECT_EQ(NtfsApplyToFileRecord(tiny.data(), dealloc, {16, 12, 0}, nullptr, &effect), NtfsApplyResult::Invalid);
    // Operations with no effect on a page are skipped.
    Bytes noop = s.record;
    EXPECT_EQ(Apply(noop, LogRecord(0x23, 0x23, {1}, {1}, 0, 0), true), NtfsApplyResult::Skipped);
    EXPECT_EQ(noop, s.record);
}

// The log lines name the operation, the record, the attribute and the entry.
TEST(NtfsLogApply, LogLines) {
    Sample s;
    testsupport::CapturedLog captured;
    auto has = [&](const std::string& text) {
        // The lines are read under the stream's own lock, as that is what guards the list while
        // log output is added.
        std::lock_guard<std::mutex> guard(captured.stream.lock);
        return std::any_of(captured.stream.lines.begin(), captured.stream.lines.end(),
                           [&](const std::string& l) { return l.find(text) != std::string::npos; });
    };
    const uint32_t last = uint32_t(s.RootEntries() + s.entryA.size() + s.entryB.size());
    // Like the Apply helper, but with the capturing log instead of none, and for record operations
    // only.
    auto apply = [&](Bytes& target, const Bytes& rec, uint64_t lsn) {
        NtfsLogAction a;
        EXPECT_TRUE(NtfsLogActionOf(rec.data(), uint32_t(rec.size()), true, lsn, &a));
        NtfsApplyEffect effect;
        return NtfsApplyToFileRecord(target.data(), a, kGeometry, &captured.log, &effect);
    };
    Bytes r = s.record;
    const Bytes add = LogRecord(0x0C, 0x0D, NameEntry(22, u"gamma-with-a-long-name.txt"), {}, uint16_t(s.Root()),
                                uint16_t(last));
    ASSERT_EQ(apply(r, add, kRedoLsn), NtfsApplyResult::Changed);
    // The expected numbers are hexadecimal without a prefix. len is the redo length at offset 6 of
    // the log record, here 136 = 88 in hex, and lrl is the length of the whole log record.
    EXPECT_TRUE(has("200: ro=" + ([&] {
        char b[64];
        std::snprintf(b, sizeof(b), "%x ao=%x len=%x lrl=%x", s.Root(), last, NtfsGet16(add.data() + 6), uint32_t(add.size()));
        return std::string(b);
    })()));
    EXPECT_TRUE(has("200: AddIndexEntryRoot: r=0, \"gamma-with-a-long-name.txt\""));
    // The same LSN again is refused as not newer, which is why the message shows 200 >= 200.
    EXPECT_EQ(apply(r, add, kRedoLsn), NtfsApplyResult::Skipped);
    EXPECT_TRUE(has("Skipping Page with Lsn: 200 >= 200"));
    // Each later call needs a higher LSN, or it would stop at the LSN comparison and never reach
    // the message under test.
    EXPECT_EQ(apply(r, LogRecord(0x23, 0x24, {1}, {1}, 0, 0), kRedoLsn + 1), NtfsApplyResult::Skipped);
    EXPECT_TRUE(has("Unknown operation 23, Redo 23, Undo 24"));
    EXPECT_EQ(apply(r, LogRecord(0x06, 0x05, {}, {}, uint16_t(s.SI()), 0), kRedoLsn + 2), NtfsApplyResult::Changed);
    EXPECT_TRUE(has("202: DeleteAttribute r=0,a=10:"));
}

// Hostile log records against every target: a status for each, and not one
// byte written outside the buffer (guard bytes on both sides).
TEST(NtfsLogApply, HostileRecordsStayInsideTheBuffer) {
    Sample s;
    // The number with each target is the attribute type handed to page operations; 0 marks the MFT
    // record.
    const std::vector<std::pair<Bytes, uint32_t>> targets = {
        {s.record, 0}, {Block(Cat({NameEntry(20, u"alpha"), LastEntry()})), 0xA0}, {Bytes(kBlock, 0x5C), 0xB0}};
    std::mt19937 rng(64);
    const std::vector<uint16_t> ops = {0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F,
                                       0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x21, 0x22, 0x25};
    // Values on and next to the limits of sectors (0x1FF), records (0x400) and pages (0x1000).
    // Half the draws come from here, the rest from 0 to 0x10FF, so offsets just inside and just
    // outside the targets both occur.
    const std::vector<uint16_t> edges = {0, 1, 7, 8, 0x18, 0x38, 0x40, 0x1FF, 0x3F8, 0x3FF, 0x400, 0xFF8, 0x1000, 0xFFFF};
    auto pick = [&]() -> uint16_t { return rng() % 2 ? edges[rng() % edges.size()] : uint16_t(rng() % 0x1100); };
    uint32_t cut = 0;
    for (uint32_t round = 0; round < 4000; ++round) {
        const auto& [base, type] = targets[round % targets.size()];
        Bytes data(rng() % 96, 0);
        for (uint8_t& b : data) b = uint8_t(rng() % 3 ? rng() : 0xFF);
        // Bytes 8 and 9 are an index entry's length, and the four bytes from 4 are the bit count
        // of a bitmap range. Drawn values there test lengths inside the data as well as those in
        // the log record's header.
        if (data.size() >= 10) NtfsPut16(data.data() + 8, pick());
        if (data.size() >= 8) NtfsPut32(data.data() + 4, pick());
        // One record in four states a drawn redo length instead of the true one, which can reach
        // beyond the record and make the decoding below fail.
        Bytes log = LogRecord(ops[rng() % ops.size()], 0, data, {}, pick(), pick(), uint16_t(1 + rng() % 3),
                              rng() % 4 ? 0xFFFF : pick());
        NtfsPut16(log.data() + NTFS_NLR_BLOCK_OFFSET, uint16_t(rng() % 4 ? 0 : pick()));
        const uint32_t guard = 64;
        // The target is placed between two strips of 64 bytes of 0xAB, and the apply calls get a
        // pointer behind the first, so a write shortly before or after the target changes a strip.
        Bytes padded(base.size() + 2 * guard, 0xAB);
        std::copy(base.begin(), base.end(), padded.begin() + guard);
        NtfsLogAction a;
        if (!NtfsLogActionOf(log.data(), uint32_t(log.size()), rng() % 2, kRedoLsn, &a)) {
            ++cut;
            continue;
        }
        // Page operations run on all three targets, with the target's real size. Record operations
        // run on the MFT record alone, since that call takes no buffer size and expects a whole
        // record.
        if (NtfsLogOpOnPage(a.op)) {
            (void)NtfsApplyToPage(padded.data() + guard, uint32_t(base.size()), a, {type, 1}, kGeometry, nullptr);
        } else if (type == 0) {
            NtfsApplyEffect effect;
            (void)NtfsApplyToFileRecord(padded.data() + guard, a, kGeometry, nullptr, &effect);
        }
        for (uint32_t i = 0; i < guard; ++i) {
            ASSERT_EQ(padded[i], 0xAB) << round;
            ASSERT_EQ(padded[padded.size() - 1 - i], 0xAB) << round;
        }
    }
    // Data that runs past its record is never applied.
    EXPECT_GT(cut, 0u);
    EXPECT_LT(cut, 2000u);
}

// The Windows logs: the last logged change of an MFT record whose LSN names
// that change is what the record holds. Undoing it and doing it again (or
// doing it again on a record made older, where the undo is no inverse) must
// give the record's own bytes.
class NtfsLogApplyWindows : public ::testing::TestWithParam<const char*> {};

TEST_P(NtfsLogApplyWindows, LastLoggedChangeOfARecordIsWhatItHolds) {
    if (!testsupport::HaveTool("icat")) GTEST_SKIP() << "sleuthkit's icat is missing";
    testsupport::TempDir dir;
    BC_SKIP_WITHOUT_FIXTURE(ntfstest::FixtureSource(GetParam()));
    const std::string image = ntfstest::FixtureImage(GetParam(), dir);
    // File 0 is the MFT itself and file 2 is $LogFile, both taken from the same image so that
    // their LSNs belong together.
    const Bytes mft = ntfstest::FixtureFile(image, 0);
    ntfstest::MemLog l(ntfstest::FixtureFile(image, 2), true);
    ASSERT_FALSE(mft.empty());
    ASSERT_EQ(l.Load(), api::OK);
    Bytes boot(512);
    std::ifstream(image, std::ios::binary).read(reinterpret_cast<char*>(boot.data()), 512);
    NtfsLogGeometry g;
    // Bytes per sector times sectors per cluster: 512 * 8 = 4096 gives a shift of 12.
    g.clusterShift = NtfsShiftOf(uint64_t{NtfsGet16(boot.data() + NTFS_BOOT_BYTES_PER_SECTOR)} *
                                 boot[NTFS_BOOT_SECTORS_PER_CLUSTER]);
    const int8_t recordCode = static_cast<int8_t>(boot[NTFS_BOOT_RECORD_SIZE]);
    // A negative code is a power of two in bytes, so -10 means 1 << 10 = 1024. A positive one
    // counts clusters.
    g.recordSize = recordCode < 0 ? 1u << -recordCode : uint32_t(recordCode) << g.clusterShift;
    // Turns sectors into clusters for sectors of 512 bytes (1 << 9): with a shift of 12, the
    // sector count is divided by 8.
    g.totalClusters = uint32_t(NtfsGet64(boot.data() + NTFS_BOOT_TOTAL_SECTORS) >> (g.clusterShift - 9));
    const uint8_t recordShift = NtfsShiftOf(g.recordSize);

    // Every record the log still holds, from the end of the second written page on.
    CNtfsLogFile& log = l.log;
    uint32_t page = log.firstPage;
    while (NtfsGet32(l.bytes.data() + page) != NTFS_LOG_RCRD) page += 4096;
    // A copy is used, as undoing the protection changes the page and the log's own bytes must stay
    // in their stored form for the walk.
    Bytes second(l.bytes.begin() + page + 4096, l.bytes.begin() + page + 8192);
    ASSERT_EQ(PostReadFixup(second.data(), 4096, false), 1u);
    log.oldestLsn = NtfsGet64(second.data() + NTFS_RCRD_LAST_END_LSN);
    // The client entry gets the same LSN as the log object, so both name the same oldest record
    // before the walk begins there.
    NtfsPut64(log.Client(0) + NTFS_LC_OLDEST_LSN, log.oldestLsn);
    // Maps an MFT record number to the LSN and bytes of its latest change. The walk goes forward,
    // so a later change simply replaces an earlier one.
    std::map<uint32_t, std::pair<uint64_t, Bytes>> last;
    NtfsLogRecordContext ctx;
    uint64_t lsn = log.oldestLsn;
    ASSERT_EQ(log.OpenRecord(lsn, NTFS_WALK_FORWARD, &ctx), api::OK);
    while (lsn) {
        const uint32_t length = ctx.DataLength();
        // The length is tested before the operation is read from the data. The record number is
        // the target's byte offset in the MFT divided by the record size: 0x5400 >> 10 = 21. The
        // bytes are copied, because the context is reused for the next record.
        if (NtfsGet32(ctx.header.Get() + NTFS_LR_TYPE) == NTFS_LR_TYPE_CLIENT && length >= NTFS_NLR_MIN_SIZE &&
            NtfsLogOpOnFileRecord(NtfsGet16(ctx.data)))
            last[uint32_t(NtfsLogTargetOffset(ctx.data, g.clusterShift) >> recordShift)] = {
                lsn, Bytes(ctx.data, ctx.data + length)};
        // An LSN of 0 after the last record ends the loop.
        ASSERT_EQ(log.ReadNextRecord(&ctx, &lsn), api::OK);
    }

    uint32_t checked = 0, incomplete = 0;
    std::map<std::string, uint32_t> ops;
    for (const auto& [number, logged] : last) {
        const auto& [at, rec] = logged;
        if (uint64_t{number + 1} * g.recordSize > mft.size()) continue;
        Bytes held(mft.begin() + uint64_t{number} * g.recordSize, mft.begin() + uint64_t{number + 1} * g.recordSize);
        // A record whose LSN is not that of the last change found is passed over: its content
        // cannot be compared with this log record alone.
        if (!ntfstest::UndoFixup(held.data(), g.recordSize) || NtfsGet64(held.data() + NTFS_REC_LSN) != at) continue;
        SCOPED_TRACE(testing::Message() << "record " << number << " lsn " << std::hex << at << " ops "
                                        << NtfsGet32(rec.data()) << " ro " << NtfsGet16(rec.data() + 0x10) << " ao "
                                        << NtfsGet16(rec.data() + 0x12) << " redo " << NtfsGet32(rec.data() + 4)
                                        << " undo " << NtfsGet32(rec.data() + 8) << " length " << rec.size());
        NtfsLogAction redo, undo;
        // Both halves must decode. If the log record lacks the data of either, it is counted and
        // left out instead of failing the test.
        if (!NtfsLogActionOf(rec.data(), uint32_t(rec.size()), true, at, &redo) ||
            !NtfsLogActionOf(rec.data(), uint32_t(rec.size()), false, 0, &undo)) {
            ++incomplete;
            continue;
        }
        Bytes x = held;
        NtfsApplyEffect effect;
        // The undo is run when it has its own operation, or for the listed ones that use the same
        // operation both ways with old and new data. For the others, only the LSN is set back and
        // the redo is repeated over its own result.
        if (undo.op != redo.op || undo.op == 0x07 || undo.op == 0x09 || undo.op == 0x0B || undo.op == 0x13) {
            // An undo operation that does not work on MFT records, such as 0, has nothing to apply
            // here.
            if (NtfsLogOpOnFileRecord(undo.op)) {
                ASSERT_EQ(NtfsApplyToFileRecord(x.data(), undo, g, nullptr, &effect), NtfsApplyResult::Changed);
            }
        }
        // The undo leaves the LSN alone, so it is lowered by one by hand; with the LSN still at
        // its old value, the redo would be skipped.
        NtfsPut64(x.data() + NTFS_REC_LSN, at - 1);
        ASSERT_EQ(NtfsApplyToFileRecord(x.data(), redo, g, nullptr, &effect), NtfsApplyResult::Changed)
            << NtfsLogOpName(redo.op);
        // Bytes behind the used size are not part of the record and may differ. The LSN is inside
        // the compared range, so the redo must also have stored it again.
        const uint32_t used = std::min(NtfsGet32(held.data() + NTFS_REC_USED), g.recordSize);
        EXPECT_EQ(Bytes(x.begin(), x.begin() + used), Bytes(held.begin(), held.begin() + used)) << NtfsLogOpName(redo.op);
        ++ops[NtfsLogOpName(redo.op)];
        ++checked;
    }
    std::string seen;
    for (const auto& [name, count] : ops) seen += name + "=" + std::to_string(count) + " ";
    // The counts per operation go into the test report, showing which operations the fixture
    // really exercised.
    RecordProperty("operations", seen);
    std::printf("%s: %u records checked, %u without their data: %s\n", GetParam(), checked, incomplete, seen.c_str());
    // Without this, a fixture in which no record qualified would pass without having compared
    // anything.
    EXPECT_GT(checked, 0u);
}

INSTANTIATE_TEST_SUITE_P(Windows, NtfsLogApplyWindows, ::testing::Values("lastaccess", "ramslack"));

} // namespace
