// FAT directory entries and names: the short form and case flags chosen for
// a long name, numeric tails, long-name sets, stamps and the information
// record; items written here read back by mdir, fls and fsck.fat, and items
// written by mtools read here.
#include <gtest/gtest.h>
#include <strings.h>
#include <cstring>
#include <set>
#include <sstream>
#include <string>
#include <vector>
#include "fat_test_util.h"
#include "fslib/dostime.h"
#include "fslib/fatentry.h"

namespace {

using namespace fattest;

// Expects well-formed UTF-8, as neither the lead byte nor the bytes after it are checked.
std::u16string U16(const std::string& utf8) {
    std::u16string out;
    for (size_t i = 0; i < utf8.size();) {
        uint32_t c = uint8_t(utf8[i]);
        int extra = c < 0x80 ? 0 : c < 0xE0 ? 1 : c < 0xF0 ? 2 : 3;
        // Keeps the payload bits of the lead byte: 0x1F, 0x0F or 0x07 for one, two or three
        // further bytes. For C3 A9, C3 gives 3, and 3 << 6 with 0x29 added gives 0xE9.
        if (extra) c &= 0x3F >> extra;
        for (int k = 1; k <= extra; ++k) c = (c << 6) | (uint8_t(utf8[i + k]) & 0x3F);
        i += 1 + extra;
        if (c >= 0x10000) {
            // Splits the value into a surrogate pair: 0x1F600 becomes 0xF600, and from it D83D and
            // DE00.
            c -= 0x10000;
            out += char16_t(0xD800 + (c >> 10));
            out += char16_t(0xDC00 + (c & 0x3FF));
        } else {
            out += char16_t(c);
        }
    }
    return out;
}

std::string Utf8(const uint16_t* units, uint32_t n) {
    std::string out;
    for (uint32_t i = 0; i < n; ++i) {
        uint32_t c = units[i];
        // Joins a surrogate pair and steps over its second unit. The check of i + 1 keeps a high
        // surrogate at the very end from reading past the name, and it is then encoded alone in
        // three bytes.
        if (c >= 0xD800 && c < 0xDC00 && i + 1 < n) c = 0x10000 + ((c - 0xD800) << 10) + (units[++i] - 0xDC00);
        if (c < 0x80) {
            out += char(c);
        } else if (c < 0x800) {
            out += char(0xC0 | (c >> 6));
            out += char(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += char(0xE0 | (c >> 12));
            out += char(0x80 | ((c >> 6) & 0x3F));
            out += char(0x80 | (c & 0x3F));
        } else {
            out += char(0xF0 | (c >> 18));
            out += char(0x80 | ((c >> 12) & 0x3F));
            out += char(0x80 | ((c >> 6) & 0x3F));
            out += char(0x80 | (c & 0x3F));
        }
    }
    return out;
}

// A short entry named by its 11 bytes.
std::vector<uint8_t> ShortEntry(const char* name11, uint8_t attr = VORN::FAT_ATTR_ARCHIVE) {
    // The name must have all 11 bytes, padded with blanks and without the dot. The other fields
    // stay zero, so there are no case flags, no size and no cluster.
    std::vector<uint8_t> e(32, 0);
    std::memcpy(e.data(), name11, 11);
    e[11] = attr;
    return e;
}

// The entry routines need a file system object but no volume here, so it is created and never
// mounted. It gets pointers to mm and sm, and TearDown destroys it before those members go.
class FatEntry : public ::testing::Test {
protected:
    void SetUp() override {
        fs = static_cast<VORN::CFileSystemFat*>(VORN::CreateFat16FileSystem(&mm, &sm, nullptr, nullptr));
        ASSERT_NE(fs, nullptr);
    }
    void TearDown() override {
        // TearDown runs even when the assertion in SetUp has failed, so the pointer may be null.
        if (fs) fs->Destroy();
    }
    // Takes the directory as raw entries of 32 bytes, and an empty vector stands for an empty
    // directory. The result comes back by value and the status through the pointer.
    VORN::FatNewName Choose(const std::string& name, const std::vector<uint8_t>& entries, api::status_t* status) {
        const std::u16string u = U16(name);
        VORN::FatNewName out{};
        *status = VORN::ChooseShortName(fs, entries.data(), uint32_t(entries.size() / 32),
                                        reinterpret_cast<const uint16_t*>(u.data()), uint32_t(u.size()), &out);
        return out;
    }
    core::TMemMgr mm{nullptr, 0};
    core::StringManager sm{&mm, nullptr};
    VORN::CFileSystemFat* fs = nullptr;
};

TEST_F(FatEntry, ShortNamesCaseFlagsAndEntryCounts) {
    struct Case {
        const char* name;
        const char* stored;
        uint8_t caseFlags;
        uint32_t entries;
    };
    // A name that fits 8.3 with each part in one case needs a single entry: flag 0x08 marks a
    // lower-case base, 0x10 a lower-case extension. A base of digits next to a lower-case
    // extension gets its flag too. Mixed case, blanks, a leading dot or characters a short name
    // cannot hold call for long-name entries and a numeric tail. Blanks and the leading dot are
    // dropped, while + and non-ASCII letters become an underscore.
    const Case cases[] = {
        {"README.TXT", "README  TXT", 0x00, 1},
        {"readme.txt", "README  TXT", 0x18, 1},
        {"readme.TXT", "README  TXT", 0x08, 1},
        {"README.txt", "README  TXT", 0x10, 1},
        {"readme", "README     ", 0x08, 1},
        {"123.txt", "123     TXT", 0x18, 1},
        {"ReadMe.txt", "README~1TXT", 0x00, 2},
        {"a+b.txt", "A_B~1   TXT", 0x00, 2},
        {"a b.txt", "AB~1    TXT", 0x00, 2},
        {"Ab.c", "AB~1    C  ", 0x00, 2},
        {"Caf\xc3\xa9.txt", "CAF_~1  TXT", 0x00, 2},
        {".profile", "PROFIL~1   ", 0x00, 2},
        {"verylongname1.txt", "VERYLO~1TXT", 0x00, 3},
        {"abcdefghijklm", "ABCDEF~1   ", 0x00, 2},
        {"abcdefghijklmn", "ABCDEF~1   ", 0x00, 3},
        {"\xc3\xa5", "_~1        ", 0x00, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        api::status_t st;
        const VORN::FatNewName n = Choose(c.name, {}, &st);
        ASSERT_EQ(st, api::OK);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(n.name), 11), c.stored);
        EXPECT_EQ(n.caseFlags, c.caseFlags);
        // The count is the short entry and one more for every 13 characters begun: 17 characters
        // give 3, 13 give 2 and 14 give 3.
        EXPECT_EQ(n.entries, c.entries);
        EXPECT_EQ(n.longName != 0, c.entries > 1);
    }
    api::status_t st;
    // A name of nothing but dots leaves no character for a short name.
    Choose("...", {}, &st);
    EXPECT_EQ(st, api::ERR_INVALIDVALUE);
    Choose(std::string(257, 'a'), {}, &st);
    EXPECT_EQ(st, api::ERR_NAMETOOLONG);
    const VORN::FatNewName longest = Choose(std::string(255, 'a'), {}, &st);
    ASSERT_EQ(st, api::OK);
    // 255 characters fill 19 long-name entries and part of a twentieth, and the short entry makes
    // 21.
    EXPECT_EQ(longest.entries, 21u);
}

// The directory is built up by hand between the calls, and each call has to pick the lowest number
// not yet in use.
TEST_F(FatEntry, NumericTailsAvoidEveryTailInUse) {
    std::vector<uint8_t> dir;
    auto add = [&](const char* name11, uint8_t attr = VORN::FAT_ATTR_ARCHIVE) {
        const auto e = ShortEntry(name11, attr);
        dir.insert(dir.end(), e.begin(), e.end());
    };
    api::status_t st;
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(Choose("verylongname1.txt", dir, &st).name), 11), "VERYLO~1TXT");
    add("VERYLO~1TXT");
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(Choose("verylongname2.txt", dir, &st).name), 11), "VERYLO~2TXT");
    // A deleted entry and the volume label hold no name; a free ~1 is taken again.
    dir[0] = VORN::FAT_SLOT_DELETED;
    add("VERYLO~1TXT", VORN::FAT_ATTR_LABEL);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(Choose("verylongname2.txt", dir, &st).name), 11), "VERYLO~1TXT");
    dir.clear();
    // With ~1 to ~9 taken the next tail has three characters, so the base shrinks from six to five
    // to stay within eight: VERYLO~9, then VERYL~10.
    for (int i = 1; i <= 9; ++i) {
        char name[12];
        std::snprintf(name, sizeof(name), "VERYLO~%dTXT", i);
        add(name);
    }
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(Choose("verylongname3.txt", dir, &st).name), 11), "VERYL~10TXT");
    // Tails of other bases count too, and a long-name set is skipped whole.
    dir.clear();
    add("AB~1    C  ");
    // This tail belongs to another base and still blocks the number 2, so with 1 and 4 taken the
    // answer below is 3.
    add("XY~2    Z  ");
    std::vector<uint8_t> lfn(32, 0);
    // Order number 1 with the bit 0x40 that marks the last part of a name, so this is a set of one
    // entry.
    lfn[0] = 0x41;
    lfn[11] = VORN::FAT_ATTR_LONG_NAME;
    // The octal escape ends after three digits, so \0003 is a zero byte and the character 3. Were
    // this tail counted, 3 would be taken too and the result would be ~5.
    std::memcpy(lfn.data() + 1, "A\0B\0~\0003\0", 8); // would look like a tail if taken for a short entry
    dir.insert(dir.end(), lfn.begin(), lfn.end());
    add("AB~4    C  ");
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(Choose("Ab.c", dir, &st).name), 11), "AB~3    C  ");
    // The end mark stops the walk.
    dir.clear();
    // An entry of zeros is the end mark. The ~1 added behind it is not seen, so the number is
    // given out again.
    dir.resize(32, 0);
    add("VERYLO~1TXT");
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(Choose("verylongname1.txt", dir, &st).name), 11), "VERYLO~1TXT");
}

TEST_F(FatEntry, LongNameSetsAsWritten) {
    VORN::FatItemTimes times{};
    // 13 characters fill one entry to the last unit, without a terminator. The fourteenth opens a
    // second entry that also holds the terminator and the filling.
    for (uint32_t units : {13u, 14u}) {
        SCOPED_TRACE(units);
        std::u16string name;
        for (uint32_t i = 0; i < units; ++i) name += char16_t('a' + i);
        api::status_t st;
        // Copying the units into bytes is right just for ASCII, and these names run from a to at
        // most n.
        const VORN::FatNewName n = Choose(std::string(name.begin(), name.end()), {}, &st);
        ASSERT_EQ(st, api::OK);
        // Filled with 0xAA so that a byte the writer leaves out does not pass for a zero.
        std::vector<uint8_t> slots(n.entries * 32, 0xAA);
        VORN::WriteItemEntries(fs, slots.data(), n, reinterpret_cast<const uint16_t*>(name.data()), units, nullptr, false,
                               0, times);
        const uint8_t sum = VORN::LongNameChecksum(n.name);
        const uint32_t longEntries = n.entries - 1;
        for (uint32_t j = 0; j < longEntries; ++j) {
            const uint8_t* e = slots.data() + j * 32;
            // The parts are stored last one first. For 14 characters the order bytes are 0x42 and
            // 0x01, for 13 a single 0x41.
            EXPECT_EQ(e[0], (longEntries - j) | (j == 0 ? 0x40 : 0));
            EXPECT_EQ(e[11], 0x0F);
            EXPECT_EQ(e[12], 0);
            EXPECT_EQ(e[13], sum);
            EXPECT_EQ(VORN::FatGet16(e + 26), 0);
        }
        // The 13 units lie in three groups of 5, 6 and 2, around the attribute, type, checksum and
        // cluster fields.
        static const int kOffsets[13] = {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30};
        const uint8_t* first = slots.data();
        if (units == 13) {
            for (int k = 0; k < 13; ++k) EXPECT_EQ(VORN::FatGet16(first + kOffsets[k]), 'a' + k);
        } else {
            // The first entry on disk holds the end of the name: the letter n, the terminator,
            // then 0xFFFF in the 11 units left.
            EXPECT_EQ(VORN::FatGet16(first + kOffsets[0]), 'a' + 13);
            EXPECT_EQ(VORN::FatGet16(first + kOffsets[1]), 0);
            for (int k = 2; k < 13; ++k) EXPECT_EQ(VORN::FatGet16(first + kOffsets[k]), 0xFFFF);
        }
        VORN::FatObjectInfo record;
        uint32_t next = 0;
        ASSERT_EQ(VORN::ReadItem(fs, slots.data(), n.entries, 0, 5, &record, &next), api::OK);
        // Points behind the whole item, so it can be passed as the start of the next read.
        EXPECT_EQ(next, n.entries);
        EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(record.info.longName), record.info.longNameLength),
                  name);
        // The upper half is the directory number passed in, the lower half the index where the set
        // begins, which is not that of the short entry.
        EXPECT_EQ(record.info.id, (uint64_t(5) << 32) | 0);
        EXPECT_EQ(record.entryCount, n.entries);
    }
    // The checksum over the stored bytes, as the format defines it.
    EXPECT_EQ(VORN::LongNameChecksum(reinterpret_cast<const uint8_t*>("README  TXT")), 0x73);
}

TEST_F(FatEntry, ReadingForgivesChecksumsAndDropsBrokenSets) {
    // A set whose checksum and order numbers are wrong is still the name.
    const std::u16string name = u"Long Name Here.txt";
    api::status_t st;
    const VORN::FatNewName n = Choose("Long Name Here.txt", {}, &st);
    ASSERT_EQ(st, api::OK);
    // The 18 characters take two long-name entries and a short one. The five entries after them
    // stay zero and act as the end mark.
    std::vector<uint8_t> dir(8 * 32, 0);
    VORN::FatItemTimes times{};
    VORN::WriteItemEntries(fs, dir.data(), n, reinterpret_cast<const uint16_t*>(name.data()), uint32_t(name.size()),
                           nullptr, false, 0, times);
    // Flips the checksum in the first entry of the set, and the next line spoils the order number
    // of the second, which should be 1. The name has to come out whole all the same.
    dir[13] ^= 0xFF;
    dir[32] = 0x07;
    VORN::FatObjectInfo record;
    uint32_t next = 0;
    ASSERT_EQ(VORN::ReadItem(fs, dir.data(), 8, 0, 0, &record, &next), api::OK);
    EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(record.info.longName), record.info.longNameLength), name);
    EXPECT_EQ(record.info.id, uint64_t(1) << 32); // items of the fixed root count as directory 1
    // The next index is 3, where the end mark stands.
    EXPECT_EQ(VORN::ReadItem(fs, dir.data(), 8, next, 0, &record, &next), api::ERR_NOFILEEXISTS);

    // A set running past the last entry is dropped; its short entry is read alone.
    std::vector<uint8_t> cut(dir.begin(), dir.begin() + 3 * 32);
    // Announces five long-name entries where the table has three entries in all, so the set cannot
    // be complete.
    cut[0] = 0x45;
    ASSERT_EQ(VORN::ReadItem(fs, cut.data(), 3, 0, 0, &record, &next), api::OK);
    EXPECT_EQ(record.index, 2u);
    EXPECT_EQ(record.entryCount, 1u);
    // Without its set the item takes its long name from the short one, tail included.
    EXPECT_EQ(Utf8(record.info.longName, record.info.longNameLength), "LONGNA~1.TXT");

    // A set followed by a deleted entry is dropped and the walk goes on.
    std::vector<uint8_t> gap = dir;
    // Entry 2 was the short entry that closes the set, so the two long-name entries before it
    // belong to nothing. The next item sits at index 3.
    gap[2 * 32] = VORN::FAT_SLOT_DELETED;
    const auto plain = ShortEntry("PLAIN   TXT");
    std::memcpy(gap.data() + 3 * 32, plain.data(), 32);
    ASSERT_EQ(VORN::ReadItem(fs, gap.data(), 8, 0, 0, &record, &next), api::OK);
    EXPECT_EQ(record.index, 3u);
    EXPECT_EQ(Utf8(record.info.longName, record.info.longNameLength), "PLAIN.TXT");

    // A first byte 0x05 shows as 0xE5; labels are passed over; case flags make the long name.
    std::vector<uint8_t> misc;
    // The literal is split after \x05 because a hex escape would otherwise take in the letters B
    // and C.
    for (const auto& e : {ShortEntry("MYDISK     ", VORN::FAT_ATTR_LABEL), ShortEntry("\x05" "BC     TXT")}) {
        misc.insert(misc.end(), e.begin(), e.end());
    }
    auto lower = ShortEntry("README  TXT");
    // Both case flags: the long name is shown in lower case, while the short name stays as stored.
    lower[12] = 0x18;
    misc.insert(misc.end(), lower.begin(), lower.end());
    ASSERT_EQ(VORN::ReadItem(fs, misc.data(), 3, 0, 0, &record, &next), api::OK);
    EXPECT_EQ(record.index, 1u);
    EXPECT_EQ(record.info.ShortNameBytes()[0], 0xE5);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(record.info.ShortNameBytes()) + 1), "BC.TXT");
    // Goes on from where the last read stopped, at index 2.
    ASSERT_EQ(VORN::ReadItem(fs, misc.data(), 3, next, 0, &record, &next), api::OK);
    EXPECT_EQ(Utf8(record.info.longName, record.info.longNameLength), "readme.txt");
    EXPECT_EQ(std::string(reinterpret_cast<char*>(record.info.ShortNameBytes())), "README.TXT");
    // A name starting with 0xE5 is stored as 0x05, checksummed as stored.
    uint8_t stored[11];
    // 0xE5 as a first byte marks a deleted entry, so a real name that begins with it needs the
    // substitute.
    VORN::CandidateToName("\xe5" "AB.C", 5, stored);
    EXPECT_EQ(stored[0], 0x05);
}

TEST_F(FatEntry, StampsOfANewItemAndTheRecord) {
    // The date lies in the upper 16 bits, with years counted from 1980, and the time in the lower
    // 16 is zero. The day is not the last of its month, so date + 1 below is the next day.
    const uint64_t day = VORN::DosTimeToNtTime((44u << 25) | (5u << 21) | (6u << 16), 0, 0, 0); // 2024-05-06
    // Works in units of 100 nanoseconds, 10000 to a millisecond.
    auto at = [&](uint32_t h, uint32_t m, uint32_t s, uint32_t ms) {
        return day + ((uint64_t(h) * 3600 + m * 60 + s) * 1000 + ms) * 10000;
    };
    // A stamp stores seconds halved, so odd seconds cannot be kept.
    auto dosTime = [](uint32_t h, uint32_t m, uint32_t s) { return uint16_t(h << 11 | m << 5 | s / 2); };
    VORN::FatItemTimes t{};
    // 59.250 seconds as creation time are 58 and a rest of 1.25 s, kept as 125 steps of 10 ms. The
    // write time has no such field and goes up to the next even second, here into the next minute.
    VORN::MakeItemTimes(fs, at(10, 15, 59, 250), &t);
    EXPECT_EQ(t.createTime, dosTime(10, 15, 58));
    EXPECT_EQ(t.createFine, 125);
    EXPECT_EQ(t.writeTime, dosTime(10, 16, 0));
    EXPECT_EQ(t.writeDate, t.createDate);
    // A time that fits exactly must not be rounded up.
    VORN::MakeItemTimes(fs, at(10, 15, 20, 0), &t);
    EXPECT_EQ(t.createTime, dosTime(10, 15, 20));
    EXPECT_EQ(t.createFine, 0);
    EXPECT_EQ(t.writeTime, t.createTime);
    // The rest may exceed a second: 21.5 is 20 and 150 steps of 10 ms.
    VORN::MakeItemTimes(fs, at(10, 15, 21, 500), &t);
    EXPECT_EQ(t.createFine, 150);
    EXPECT_EQ(t.writeTime, dosTime(10, 15, 22));
    EXPECT_EQ(t.accessDate, t.writeDate);
    // Rounding up carries over midnight, so the date has to move along with the time.
    VORN::MakeItemTimes(fs, at(23, 59, 59, 10), &t);
    EXPECT_EQ(t.writeTime, 0); // the next day at midnight
    EXPECT_EQ(t.writeDate, t.createDate + 1);

    // The record of a written entry.
    VORN::MakeItemTimes(fs, at(10, 15, 21, 500), &t);
    api::status_t st;
    const VORN::FatNewName n = Choose("data.bin", {}, &st);
    std::vector<uint8_t> slot(32);
    // A name that fits the short form needs no characters passed in, so the pointer is null and
    // the length 0.
    VORN::WriteItemEntries(fs, slot.data(), n, nullptr, 0, nullptr, false, 0x1234, t);
    // The writer takes no size, so the test puts it into the field at offset 28 itself.
    VORN::FatPut32(slot.data() + 28, 5000);
    VORN::FatObjectInfo record;
    uint32_t next = 0;
    ASSERT_EQ(VORN::ReadItem(fs, slot.data(), 1, 0, 9, &record, &next), api::OK);
    // Creation comes back to the hundredth of a second, the write time as it was rounded. The
    // access stamp is a date without a time and reads as midnight.
    EXPECT_EQ(record.info.creationTime, at(10, 15, 21, 500));
    EXPECT_EQ(record.info.writeTime, at(10, 15, 22, 0));
    EXPECT_EQ(record.info.changeTime, record.info.writeTime);
    EXPECT_EQ(record.info.accessTime, day);
    EXPECT_EQ(record.info.dataSize, 5000u);
    EXPECT_EQ(record.info.attributes, VORN::FAT_ATTR_ARCHIVE);
    EXPECT_EQ(record.info.linkCount, 1);
    EXPECT_EQ(record.firstCluster, 0x1234u);
    // Upper case in the entry, lower case again through its case flags.
    EXPECT_EQ(Utf8(record.info.longName, record.info.longNameLength), "data.bin");
    EXPECT_EQ(record.info.longNameEncoding, api::ENC_UTF16);
    EXPECT_EQ(record.info.shortNameEncoding, api::ENC_LOCALE);

    // Applying a record by its flags.
    VORN::FSObjectInfo info{};
    // All bits are set in the record, but 0x37 is what the entry ends up with: the volume label
    // bit 0x08 and the two highest bits must not get in.
    info.attributes = 0xFF;
    info.dataSize = 77;
    info.writeTime = at(8, 0, 1, 0);
    slot[11] = 0x10 | 0x20;
    EXPECT_TRUE(VORN::ApplyInfoToEntry(fs, slot.data(), &info, VORN::FS_SET_ATTRIBUTES | VORN::FS_SET_DATASIZE |
                                                                     VORN::FS_SET_WRITETIME));
    EXPECT_EQ(slot[11], 0x37);
    EXPECT_EQ(VORN::FatGet32(slot.data() + 28), 77u);
    EXPECT_EQ(VORN::FatGet16(slot.data() + 22), dosTime(8, 0, 2)); // rounded up to an even second
    // A FAT entry has no place for an owner, so nothing is applied and the call says so.
    EXPECT_FALSE(VORN::ApplyInfoToEntry(fs, slot.data(), &info, VORN::FS_SET_OWNER));
    // A null entry is allowed, and the access time is accepted even then.
    EXPECT_TRUE(VORN::ApplyInfoToEntry(fs, nullptr, &info, VORN::FS_SET_ACCESSTIME));
}

// --- against mtools and sleuthkit -------------------------------------------------------------------

class FatEntryImage : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string missing = ToolsMissing();
        if (!missing.empty()) GTEST_SKIP() << missing;
        if (!testsupport::HaveTool("mdir")) GTEST_SKIP() << "mdir (mtools) is not installed";
    }
    testsupport::TempDir dir;
};

// Names written into a root directory by the entry routines are what mdir,
// fls and fsck.fat read.
TEST_F(FatEntryImage, ItemsWrittenHereReadBackByMtoolsAndSleuthkit) {
    // The names cover case flags, characters outside ASCII, a surrogate pair, 13 and 14
    // characters, shared bases and a very long one. Literals are split where a letter after a hex
    // escape would be read as part of it.
    const std::vector<std::string> names = {
        "Hello World.txt", "readme.txt", "UPPER.TXT", "Mixed.Txt", "\xc3\x9cn\xc3\xaf" "c\xc3\xb6" "d\xc3\xa9 \xc3\xb1" "ame.dat",
        "exactly13chrs", "fourteen-chars", "verylongname1.txt", "verylongname2.txt", "a+b.txt",
        std::string(200, 'x') + ".long", "\xf0\x9f\x98\x80 smile",
    };
    // The FAT32 root is one cluster: 4096-byte sectors give it room for every name.
    for (const char* options : {"-F 16 -s 1 -n LABEL16", "-F 32 -S 4096 -s 1", "-F 12"}) {
        SCOPED_TRACE(options);
        const std::string image = dir / "w.img";
        // 300 MiB in clusters of 4096 bytes gives about 76000 of them, more than the 65525 that
        // FAT32 needs at least. The two other layouts make do with 8 MiB.
        ASSERT_TRUE(MakeFat(image, std::strstr(options, "32") ? 300 << 20 : 8 << 20, options));
        std::map<std::string, std::string> shortNames;
        {
            // Declared before the mounted volume, so it outlives it and is still there when the
            // volume writes back its root.
            FatDevice dev(image, true);
            Mounted m(&dev, WidthOf(std::string("FAT") + (std::strstr(options, "32") ? "32" : std::strstr(options, "16") ? "16" : "12")).factory);
            ASSERT_EQ(m.status, api::OK);
            VORN::CFileSystemFat* fs = m.fs;
            VORN::CFatDir* root = fs->GetRootDir();
            VORN::FatItemTimes times{};
            VORN::MakeItemTimes(fs, VORN::DosTimeToNtTime((44u << 25) | (5u << 21) | (6u << 16) | (10u << 11), 0, 0, 0),
                                &times);
            // Does the steps of a creation by hand: choose the short name, find room, prepare a
            // folder's cluster, write the entries. An ASSERT in here leaves just the lambda and
            // not the test.
            auto place = [&](const std::string& utf8, bool directory) {
                const std::u16string u = U16(utf8);
                VORN::FatNewName n{};
                // Looks at the root as filled so far, which is how the second of the two long
                // names gets ~2.
                ASSERT_EQ(VORN::ChooseShortName(fs, root->Entries(), root->EntryCount(),
                                                reinterpret_cast<const uint16_t*>(u.data()), uint32_t(u.size()), &n),
                          api::OK);
                // The first run of free slots.
                uint32_t at = 0, run = 0;
                // A used slot sets the run back to zero, since the entries of one item must lie
                // side by side. The loop ends as soon as the run is long enough, with its start in
                // at.
                for (uint32_t i = 0; i < root->EntryCount() && run < n.entries; ++i) {
                    const uint8_t b = root->Entries()[i * 32];
                    if (b == 0 || b == 0xE5) {
                        if (!run) at = i;
                        ++run;
                    } else {
                        run = 0;
                    }
                }
                ASSERT_EQ(run, n.entries);
                uint32_t cluster = 0;
                if (directory) {
                    uint32_t last = 0;
                    ASSERT_EQ(fs->AllocateChain(0, 1, &cluster, &last), api::OK);
                    // Zeros behind the dot entries serve as the end mark, so nothing left over in
                    // the cluster is taken for an entry.
                    std::vector<uint8_t> buffer(fs->GetBytesPerCluster(), 0);
                    // The parent is given as 0 because it is the root, on FAT32 as well.
                    VORN::WriteDotEntries(fs, buffer.data(), cluster, 0, times);
                    ASSERT_EQ(fs->ReadWriteClusters(cluster, 1, buffer.data(), true), api::OK);
                }
                VORN::WriteItemEntries(fs, root->Entries() + uint64_t(at) * 32, n,
                                       reinterpret_cast<const uint16_t*>(u.data()), uint32_t(u.size()), nullptr,
                                       directory, cluster, times);
                // The entries were changed directly in the directory's table, so it has to be told
                // that there is something to write back.
                root->MarkDirty();
                char text[13];
                // The short entry is the last one of the item. The buffer holds 8 + 1 + 3
                // characters and a terminator, and the case flags are left out, so readme.txt
                // gives README.TXT.
                VORN::ShortNameToText(root->Entries() + uint64_t(at + n.entries - 1) * 32, text, false, nullptr);
                shortNames[utf8] = text;
            };
            for (const std::string& name : names) place(name, false);
            place("Sub Directory", true);
        }
        // By now the volume and the device are closed, and the tools read what is on disk.
        EXPECT_EQ(Fsck(image), 0);
        std::string fls;
        ASSERT_EQ(RunCommand("fls -f fat " + Quote(image), &fls), 0);
        std::string mdir;
        ASSERT_EQ(RunCommand("MTOOLS_SKIP_CHECK=1 mdir -i " + Quote(image) + " ::", &mdir), 0);
        for (const std::string& name : names) {
            SCOPED_TRACE(name);
            // fls keeps the first 200 or so characters of a name; mdir shows ASCII ones whole.
            if (name.size() < 100) {
                // fls puts a tab before the name, and with the line end included a name cannot
                // match as a part of a longer one.
                EXPECT_NE(fls.find(":\t" + name + "\n"), std::string::npos) << fls;
            } else {
                EXPECT_NE(mdir.find(name + "\n"), std::string::npos) << mdir;
            }
            const std::string& s = shortNames[name];
            const size_t dot = s.find('.');
            // mdir prints the base padded to 8 and the extension.
            std::string shown = dot == std::string::npos ? s : s.substr(0, dot);
            shown.resize(8, ' ');
            if (dot != std::string::npos) shown += " " + s.substr(dot + 1);
            // A name that differs from its short form at most in case may be listed by mdir in
            // lower case, so the search for the upper-case form is left out for it.
            if (strcasecmp(name.c_str(), s.c_str()) != 0) {
                EXPECT_NE(mdir.find(shown), std::string::npos) << mdir;
            }
        }
        EXPECT_NE(fls.find("d/d"), std::string::npos);
        EXPECT_NE(fls.find(":\tSub Directory\n"), std::string::npos);
        EXPECT_EQ(shortNames["verylongname1.txt"], "VERYLO~1.TXT");
        EXPECT_EQ(shortNames["verylongname2.txt"], "VERYLO~2.TXT");
        EXPECT_EQ(shortNames["a+b.txt"], "A_B~1.TXT");
        EXPECT_EQ(shortNames["readme.txt"], "README.TXT");
        EXPECT_NE(mdir.find("readme   txt"), std::string::npos) << mdir; // shown by its case flags
    }
}

// Items mtools wrote read here as fls lists them.
TEST_F(FatEntryImage, ItemsWrittenByMtoolsReadHere) {
    const std::string image = dir / "m.img";
    // The label takes an entry in the root that must not turn up as an item.
    ASSERT_TRUE(MakeFat(image, 20 << 20, "-F 16 -n MYLABEL"));
    HostFile(dir / "x", 10, 1);
    for (const char* name : {"Mixed Case Name.Text", "lower.txt", "UPPER.TXT", "with space", "a.b.c.d", "x"}) {
        ASSERT_TRUE(Mcopy(image, dir / "x", std::string("/") + name));
    }
    ASSERT_EQ(RunCommand("mmd -i " + Quote(image) + " ::/Folder"), 0);
    // Leaves a deleted entry among the live ones, which the reading below has to pass over.
    ASSERT_EQ(RunCommand("mdel -i " + Quote(image) + " ::/x"), 0);
    std::set<std::string> expected;
    std::string fls;
    ASSERT_EQ(RunCommand("fls -f fat " + Quote(image), &fls), 0);
    std::istringstream in(fls);
    std::string line;
    while (std::getline(in, line)) {
        // Leaves out deleted items, which fls marks with an asterisk, its own virtual files with a
        // $ in the name, and the label. The test names contain none of these marks.
        if (line.find(" * ") != std::string::npos || line.find('$') != std::string::npos ||
            line.find("(Volume Label Entry)") != std::string::npos)
            continue;
        const size_t tab = line.find('\t');
        if (tab != std::string::npos) expected.insert(line.substr(tab + 1));
    }
    FatDevice dev(image);
    Mounted m(&dev, &VORN::CreateFat16FileSystem);
    ASSERT_EQ(m.status, api::OK);
    VORN::CFatDir* root = m.fs->GetRootDir();
    std::set<std::string> read;
    VORN::FatObjectInfo record;
    // The index is both start and result: it goes in by value and comes back pointing behind the
    // item. The loop ends with the first status that is not OK, normally at the end mark.
    for (uint32_t i = 0; VORN::ReadItem(m.fs, root->Entries(), root->EntryCount(), i, 0, &record, &i) == api::OK;) {
        read.insert(Utf8(record.info.longName, record.info.longNameLength));
        if (record.info.attributes & VORN::FAT_ATTR_DIRECTORY) {
            // Data clusters are numbered from 2, so a lower number could not hold a folder.
            EXPECT_GE(record.firstCluster, 2u);
        }
    }
    EXPECT_EQ(read, expected);
    // Five of the six files, without the deleted x, and the folder. The fixed count keeps two
    // empty sets from passing as equal.
    EXPECT_EQ(read.size(), 6u);
}

} // namespace
