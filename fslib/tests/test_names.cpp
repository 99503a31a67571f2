/*
 * Checks three helpers: a holder for UTF-16 names, a linked list of named records, and the
 * conversion between DOS and NT time. The holder and list tests share a fixture whose memory
 * manager must be back at zero bytes after the test, so they check ownership as well as results.
 * The holder is taken through its inline, borrowed and heap buffers, and the list is built,
 * searched, trimmed and packed into bytes. The time tests need no fixture: they pack DOS values by
 * hand and compare them with the C library's calendar or with offsets from the DOS epoch.
 */
#include <gtest/gtest.h>
#include <cstring>
#include <ctime>
#include <string>
#include "core/memmgr.h"
#include "core/strings.h"
#include "fslib/dostime.h"
#include "fslib/namelist.h"
#include "fslib/ustr.h"

namespace {

class Names : public ::testing::Test {
protected:
    void TearDown() override {
        api::MemoryStats st{};
        ASSERT_EQ(mm.GetStats(&st), api::OK);
        // Holders local to a test body are already destroyed here, so bytes still counted belong
        // to something the test or the code under test did not free.
        EXPECT_EQ(st.currentBytes, 0u);
    }
    static std::u16string Held(const VORN::CUStr& s) {
        return std::u16string(reinterpret_cast<const char16_t*>(s.GetBuffer()), s.GetLength());
    }
    core::TMemMgr mm{nullptr, 0};
    core::StringManager sm{&mm, nullptr};
};

// --- UTF-16 name holder ---------------------------------------------------------------

TEST_F(Names, HolderKeepsShortNamesInline) {
    VORN::CUStr s(&mm);
    // 31 units are the most that stay inline; the 32nd moves the name to the heap. A count of -1
    // takes the length from the terminator.
    const std::string n31(31, 'a'), n32(32, 'b');
    ASSERT_EQ(s.Assign(api::ENC_UTF8, n31.c_str(), -1, &sm), api::OK);
    EXPECT_TRUE(s.IsInline());
    EXPECT_EQ(s.GetLength(), 31u);
    ASSERT_EQ(s.Assign(api::ENC_UTF8, n32.c_str(), 32, &sm), api::OK);
    EXPECT_TRUE(s.IsOnHeap());
    EXPECT_EQ(Held(s), std::u16string(32, u'b'));
    // The unit after the name is a terminator that the length does not count.
    EXPECT_EQ(s.GetBuffer()[32], 0);

    // 32 bytes that convert to 16 units go back inline.
    std::string e;
    // Each of these characters takes two bytes in UTF-8 but one UTF-16 unit, so the converted
    // length decides where the name is kept.
    for (int i = 0; i < 16; ++i) e += "\xC3\xA9";
    ASSERT_EQ(s.Assign(api::ENC_UTF8, e.c_str(), 32, &sm), api::OK);
    EXPECT_TRUE(s.IsInline());
    EXPECT_FALSE(s.IsOnHeap());
    EXPECT_EQ(Held(s), std::u16string(16, u'\u00E9'));
}

TEST_F(Names, HolderBorrowsOrCopiesUtf16) {
    char16_t caller[] = u"name";
    VORN::CUStr s(&mm);
    ASSERT_EQ(s.Assign(api::ENC_UTF16, caller, 4, &sm), api::OK);
    // Without the copy flag the holder points at the caller's array, which must then outlive its
    // use.
    EXPECT_EQ(s.GetBuffer(), reinterpret_cast<uint16_t*>(caller));
    ASSERT_EQ(s.Assign(api::ENC_UTF16, caller, 4, &sm, true), api::OK);
    EXPECT_NE(s.GetBuffer(), reinterpret_cast<uint16_t*>(caller));
    EXPECT_EQ(Held(s), u"name");
    EXPECT_EQ(std::u16string(caller), u"name");

    // Setting units directly never writes into a borrowed buffer.
    ASSERT_EQ(s.Assign(api::ENC_UTF16, caller, 4, &sm), api::OK);
    const uint16_t other[] = {'x', 'y'};
    ASSERT_EQ(s.AssignUtf16(other, 2), api::OK);
    EXPECT_EQ(Held(s), u"xy");
    EXPECT_EQ(std::u16string(caller), u"name");

    // A long name on the heap, then a shorter one reuses that buffer.
    const std::u16string lng(40, u'q');
    ASSERT_EQ(s.AssignUtf16(reinterpret_cast<const uint16_t*>(lng.data()), 40), api::OK);
    const uint16_t* heap = s.GetBuffer();
    EXPECT_TRUE(s.IsOnHeap());
    ASSERT_EQ(s.AssignUtf16(other, 2), api::OK);
    // The shorter name would fit inline, yet the pointer stays the same because the heap buffer is
    // kept.
    EXPECT_EQ(s.GetBuffer(), heap);
    EXPECT_EQ(Held(s), u"xy");
    // Null with a count of zero empties the holder; null with a count above zero is refused, as
    // HolderRefusals checks.
    ASSERT_EQ(s.AssignUtf16(nullptr, 0), api::OK);
    EXPECT_EQ(s.GetLength(), 0u);
}

TEST_F(Names, HolderRefusals) {
    VORN::CUStr s(&mm);
    // "\xC0\x80" is an overlong form of zero and so not valid UTF-8. The 70000 row has only four
    // bytes behind it, so the length has to be refused before the data are read.
    const struct {
        uint32_t encoding;
        const void* data;
        int64_t count;
        api::status_t want;
    } cases[] = {
        {api::ENC_UTF8, "abc", 0, api::ERR_INVALIDARG},
        {api::ENC_UTF8, "", -1, api::ERR_INVALIDARG},
        {3, "abc", 3, api::ERR_INVALIDARG},
        {api::ENC_UTF8, nullptr, 3, api::ERR_INVALIDARG},
        {api::ENC_UTF8, "\xC0\x80", 2, api::ERR_INVALIDARG},
        {api::ENC_UTF8, "abc", 70000, api::ERR_NAMETOOLONG},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(s.Assign(c.encoding, c.data, c.count, &sm), c.want) << c.encoding << " " << c.count;
        EXPECT_EQ(s.GetBuffer(), nullptr);
        EXPECT_EQ(s.GetLength(), 0u);
    }
    EXPECT_EQ(s.AssignUtf16(nullptr, 3), api::ERR_INVALIDARG);
    // UTF-8 has to be converted, and without a string manager there is nothing to do it.
    EXPECT_EQ(s.Assign(api::ENC_UTF8, "abc", 3, nullptr), api::ERR_NOSERVICE);
}

// --- name list ---------------------------------------------------------------------------

TEST_F(Names, ListFindAddAndPack) {
    VORN::CNameList* head = nullptr;
    // Built back to front at the head: (9, 500), (5, 100), (5, 800).
    const struct {
        const char* name;
        uint32_t count;
        uint64_t key;
    } recs[] = {{"c", 5, 800}, {"b", 5, 100}, {"a", 9, 500}};
    // A null position inserts at the head, so the list ends up in the reverse of the array's
    // order.
    for (const auto& r : recs) {
        VORN::CNameList* rec = VORN::CNameList::Add(&head, nullptr, r.name, 1, &mm, false);
        ASSERT_NE(rec, nullptr);
        rec->count = r.count;
        rec->key = r.key;
    }
    // Find gives the last record of the leading run that meets both minimums. For 200 and 5 the
    // head passes with (9, 500) and the next record fails on its key. If the head itself fails, as
    // with 600, the result is null, and minimums of zero reach the end of the list.
    EXPECT_EQ(VORN::CNameList::Find(head, 200, 5), head); // stops at (5, 100) though (5, 800) would pass
    EXPECT_EQ(VORN::CNameList::Find(head, 600, 5), nullptr);
    EXPECT_EQ(VORN::CNameList::Find(head, 0, 0), head->next->next);
    EXPECT_EQ(VORN::CNameList::Find(nullptr, 0, 0), nullptr);

    // Insert after the first and drop the last: a, new, b.
    VORN::CNameList* mid = VORN::CNameList::Add(&head, head, "hello", 5, &mm, true);
    ASSERT_NE(mid, nullptr);
    mid->count = 7;
    mid->key = 0x0102030405060708ull;
    EXPECT_STREQ(head->Name(), "a");
    EXPECT_EQ(head->next, mid);
    EXPECT_STREQ(mid->next->Name(), "b");
    // The record "c" is gone. The test has no pointer to it any more, so Add must have freed it
    // for TearDown to pass.
    EXPECT_EQ(mid->next->next, nullptr);

    uint64_t size = 0;
    auto* packed = static_cast<uint8_t*>(VORN::CNameList::Pack(mid, &mm, &size)); // from mid: 2 records
    ASSERT_NE(packed, nullptr);
    // 160 zero bytes, two entries and a 4-byte zero end mark. An entry has 4 bytes of size, 4 of
    // count, 8 of key and 2 of name length, then the name with a zero byte, padded to a multiple
    // of 8. "hello" gives 18 + 6 = 24, and "b" gives 18 + 2 = 20, padded to 24.
    EXPECT_EQ(size, 160u + 24 + 24 + 4);
    for (int i = 0; i < 160; ++i) ASSERT_EQ(packed[i], 0);
    const uint8_t entry[24] = {24, 0, 0, 0, 7, 0, 0, 0, 8, 7, 6, 5, 4, 3, 2, 1, 5, 0, 'h', 'e', 'l', 'l', 'o', 0};
    EXPECT_EQ(std::memcmp(packed + 160, entry, 24), 0);
    // Starts at 1 so that the check passes only if zeros were really copied in.
    uint32_t end = 1;
    std::memcpy(&end, packed + 160 + 48, 4);
    EXPECT_EQ(end, 0u);
    // The packed block belongs to the caller and is separate from the list.
    mm.Free(packed);

    VORN::CNameList* one = nullptr;
    ASSERT_NE(VORN::CNameList::Add(&one, nullptr, "abcde", 5, &mm, false), nullptr);
    packed = static_cast<uint8_t*>(VORN::CNameList::Pack(one, &mm, &size));
    EXPECT_EQ(size, 160u + 24 + 4);
    mm.Free(packed);
    VORN::CNameList::Free(one, &mm);
    VORN::CNameList::Free(head, &mm);
}

// --- DOS time -------------------------------------------------------------------------------

uint32_t Pack(int year, int month, int day, int hour, int minute, int second) {
    return static_cast<uint32_t>((year - 1980) << 25 | month << 21 | day << 16 | hour << 11 | minute << 5 |
                                 second / 2);
}

// The same moment from the C library's calendar.
uint64_t Expected(int year, int month, int day, int hour, int minute, int second) {
    tm t{};
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = minute;
    t.tm_sec = second;
    // timegm counts seconds from 1970 in UTC. 11644473600 seconds lie between 1601 and 1970, and
    // NT time counts units of 100 ns.
    return (static_cast<uint64_t>(timegm(&t)) + 11644473600ull) * 10000000ull;
}

TEST(DosTime, AgreesWithTheCalendar) {
    // The seconds are even because DOS time cannot hold odd ones, so the way back must give
    // exactly the same value.
    const int dates[][6] = {{1980, 1, 1, 0, 0, 0},    {1980, 2, 29, 12, 30, 58}, {1980, 12, 31, 23, 59, 58},
                            {1999, 12, 31, 23, 59, 58}, {2000, 3, 1, 0, 0, 0},     {2001, 3, 1, 6, 7, 8},
                            {2024, 2, 29, 1, 2, 4},     {2038, 1, 19, 3, 14, 6},   {2100, 3, 1, 0, 0, 0},
                            {2107, 12, 31, 23, 59, 58}};
    for (const auto& d : dates) {
        const uint32_t dt = Pack(d[0], d[1], d[2], d[3], d[4], d[5]);
        const uint64_t nt = VORN::DosTimeToNtTime(dt, 0, 0, 0);
        if (d[0] < 2100 || (d[0] == 2100 && d[1] <= 2)) { // 2100 is no leap year; DOS time thinks it is
            EXPECT_EQ(nt, Expected(d[0], d[1], d[2], d[3], d[4], d[5])) << d[0] << "-" << d[1] << "-" << d[2];
        }
        uint8_t cs = 99;
        // Holds after February 2100 too, since both directions use the same leap year rule.
        EXPECT_EQ(VORN::NtTimeToDosTime(nt, 0, &cs), dt) << d[0] << "-" << d[1] << "-" << d[2];
        EXPECT_EQ(cs, 0);
        EXPECT_TRUE(VORN::IsValidDosTime(dt, 0));
    }
    EXPECT_EQ(VORN::DosTimeToNtTime(Pack(1980, 1, 1, 0, 0, 0), 0, 0, 0), VORN::kDosEpoch);
    EXPECT_EQ(VORN::kDosEpoch, Expected(1980, 1, 1, 0, 0, 0));
}

TEST(DosTime, OffsetsAndHundredths) {
    const uint64_t hour = 3600ull * 10000000;
    const uint32_t jan2 = Pack(1980, 1, 2, 0, 0, 0);
    // The top bit marks the offset as present, and the low seven bits are a signed number of
    // quarter hours. 0x84 is +4, so 60 minutes are taken off the local time to get UTC; 0xFC is -4
    // and adds them.
    EXPECT_EQ(VORN::DosTimeToNtTime(jan2, 0, 0x84, 0), VORN::kDosEpoch + 23 * hour); // +60 minutes
    EXPECT_EQ(VORN::DosTimeToNtTime(jan2, 0, 0xFC, 0), VORN::kDosEpoch + 25 * hour); // -60 minutes
    EXPECT_EQ(VORN::DosTimeToNtTime(jan2, 0, 0x80, 120), VORN::kDosEpoch + 24 * hour); // set bit, no offset
    EXPECT_EQ(VORN::DosTimeToNtTime(jan2, 0, 0x04, 60), VORN::kDosEpoch + 25 * hour);  // bias used
    const uint32_t jan1 = Pack(1980, 1, 1, 0, 0, 0);
    EXPECT_EQ(VORN::DosTimeToNtTime(jan1, 150, 0, 0), VORN::kDosEpoch + 15000000);
    // Hundredths run from 0 to 199. The out-of-range 250 adds one second here, not two and a half.
    EXPECT_EQ(VORN::DosTimeToNtTime(jan1, 250, 0, 0), VORN::kDosEpoch + 10000000);
    EXPECT_EQ(VORN::DosTimeToNtTime(jan1, 0, 0x84, 0), VORN::kDosEpoch - hour); // stays before the epoch

    const uint64_t t = VORN::kDosEpoch + 15000000; // 00:00:01.5
    uint8_t cs = 0;
    EXPECT_EQ(VORN::NtTimeToDosTime(t, 0, &cs), jan1);
    // The two-second field stays 0 and the remaining 1.5 seconds go out as 150 hundredths.
    EXPECT_EQ(cs, 150);
    // With nowhere to put the remainder the time is rounded up to the next even second: 1.5
    // becomes 2 and 2.5 becomes 4, while an exact 2 stays.
    EXPECT_EQ(VORN::NtTimeToDosTime(t, 0, nullptr), Pack(1980, 1, 1, 0, 0, 2));
    EXPECT_EQ(VORN::NtTimeToDosTime(VORN::kDosEpoch + 25000000, 0, nullptr), Pack(1980, 1, 1, 0, 0, 4));
    EXPECT_EQ(VORN::NtTimeToDosTime(VORN::kDosEpoch + 20000000, 0, nullptr), Pack(1980, 1, 1, 0, 0, 2));
    EXPECT_EQ(VORN::NtTimeToDosTime(VORN::kDosEpoch + 25 * hour, 60, nullptr), jan2); // UTC to local
    // DOS time cannot express a moment before 1980, so the result is 0.
    EXPECT_EQ(VORN::NtTimeToDosTime(VORN::kDosEpoch - 1, 0, &cs), 0u);
}

TEST(DosTime, Validity) {
    EXPECT_FALSE(VORN::IsValidDosTime(Pack(2000, 1, 1, 24, 0, 0), 0));
    EXPECT_FALSE(VORN::IsValidDosTime(Pack(2000, 1, 1, 0, 60, 0), 0));
    // The seconds field counts in twos, so 30 would mean second 60.
    EXPECT_FALSE(VORN::IsValidDosTime(Pack(2000, 1, 1, 0, 0, 0) | 30, 0));
    EXPECT_FALSE(VORN::IsValidDosTime(Pack(2000, 13, 1, 0, 0, 0), 0));
    // 199 hundredths is the last valid value, because 200 would be a full two-second step.
    EXPECT_FALSE(VORN::IsValidDosTime(Pack(2000, 1, 1, 0, 0, 0), 200));
    EXPECT_TRUE(VORN::IsValidDosTime(Pack(2000, 1, 0, 0, 0, 0), 199)); // day 0 passes
}

} // namespace
