// ReFS redo log area: control copies chosen, checked and rewritten, record
// validation, LSN arithmetic and reading records back in order across a lap.
// The records are written by refs_log_builder.h from the documented layout;
// no outside writer of these logs exists to check them against.
#include <cstring>
#include <memory>
#include <set>
#include <vector>
#include <gtest/gtest.h>
#include "api/byteorder.h"
#include "core/memmgr.h"
#include "fslib/refslog.h"
#include "fslib/refsstatus.h"
#include "imagedevice.h"
#include "refs_log_builder.h"

namespace {

using namespace VORN;
using refslogtest::Bytes;
using refslogtest::Lsn;

// The volume, the stored control pages and the written records share this value; a record carrying
// another one is invalid.
constexpr uint32_t kSig = 0x5A17C0DE;

// The clock stands still, so identifiers that differ cannot owe it to the time. Release does
// nothing because the object is a fixture member and not on the heap.
class FixedTime final : public api::ITime {
public:
    uint64_t GetTime() override { return 132223104000000000ull; }
    int32_t GetTimeZoneBias() override { return 0; }
    void Release() override {}
};

struct Scanned {
    std::vector<uint64_t> lsns;
    std::vector<Bytes> data;
};

// Copies the bytes, so the results can be compared after the scan without relying on its buffer.
// It returns OK each time and so does not ask the scan to stop.
api::status_t Collect(void* c, uint64_t lsn, const uint8_t* data, uint32_t length) {
    auto* s = static_cast<Scanned*>(c);
    s->lsns.push_back(lsn);
    s->data.emplace_back(data, data + length);
    return api::OK;
}

// The tests write control copies and records straight into the image, then open the area on it.
// The area is held by a raw pointer and has to be closed before the next OpenArea overwrites that
// pointer, or before Make replaces the device under it.
class RefsLogArea : public ::testing::Test {
protected:
    // An image of `bytes`; control copies at pages 1 and 2, the area from
    // byte 64 KiB.
    void Make(uint64_t bytes = 1 << 20) {
        // Each call starts from a zeroed image and a new device with empty read and write lists.
        // volume.state is not reset.
        dev = std::make_unique<testsupport::ImageDevice>(Bytes(bytes, 0));
        volume.memMgr = &mm;
        volume.device = dev.get();
        volume.volumeSignature = kSig;
    }
    api::status_t OpenArea(bool create, uint32_t flags = REFS_LOG_WANT_CHECKSUMS, uint64_t pages = 32,
                           uint64_t first = kFirst) {
        return CLogAreaRefs::Open(&volume, &time, create, pages * 4096, first, 4096, 8192, flags, 8192, &area);
    }
    // TearDown calls this again after a test has closed the area itself or failed to open one, so
    // Destroy then gets a null pointer.
    void Close() {
        CLogAreaRefs::Destroy(area);
        area = nullptr;
    }
    void TearDown() override { Close(); }
    refslogtest::Control Copy(int i) {
        refslogtest::Control c;
        // The page must parse and verify. If it does not, the failure is recorded with the copy's
        // number and the test goes on with whatever the reader left in c.
        EXPECT_TRUE(refslogtest::ReadControlPage(dev->Memory().data() + 4096 * (1 + i), kSig, &c)) << i;
        return c;
    }
    // Goes to the memory directly and not through the device, so dev->writes lists only what the
    // code under test wrote.
    void PutCopy(int i, const refslogtest::Control& c) {
        const Bytes p = refslogtest::ControlPage(c, kSig);
        std::memcpy(dev->Memory().data() + 4096 * (1 + i), p.data(), p.size());
    }
    // A control copy that OpenArea accepts for the same page count. The end page is exclusive: 32
    // pages from page 16 give 48. The identifier's 0x5C bytes must match those of the records a
    // test writes.
    refslogtest::Control Stored(uint64_t sequence, uint32_t generation, bool clean, uint64_t pages = 32) {
        refslogtest::Control c;
        c.sequence = sequence;
        c.firstPage = kFirst / 4096;
        c.endPage = kFirst / 4096 + pages;
        c.tail = c.head = Lsn(0, 1);
        std::memset(c.guid, 0x5C, 16);
        c.generation = generation;
        // Bit 0 says that the log has checksums, bit 1 that it was closed clean.
        c.flags = uint8_t(1 | (clean ? 2 : 0));
        return c;
    }

    static constexpr uint64_t kFirst = 64 * 1024;
    core::TMemMgr mm{nullptr, 0};
    FixedTime time;
    CmsVolumeIo volume;
    std::unique_ptr<testsupport::ImageDevice> dev;
    CLogAreaRefs* area = nullptr;
};

TEST_F(RefsLogArea, CreateWritesBothCopies) {
    Make();
    ASSERT_EQ(OpenArea(true), api::OK);
    EXPECT_EQ(area->state(), CLogAreaRefs::kActive);
    const refslogtest::Control c0 = Copy(0), c1 = Copy(1);
    // Sequence n goes to copy n AND 1 as n + 1.
    EXPECT_EQ(c0.sequence, 1u);
    // Creation starts from sequence 0, so copy 0 is written with 1 and then copy 1 with 2. The
    // area goes on with the higher number.
    EXPECT_EQ(c1.sequence, 2u);
    for (const auto& c : {c0, c1}) {
        EXPECT_EQ(c.tail, Lsn(0, 1));
        EXPECT_EQ(c.head, Lsn(0, 1));
        EXPECT_EQ(c.generation, 1u);
        EXPECT_EQ(c.version, 1u);
        EXPECT_EQ(c.flags, 1u);
        // 64 KiB is page 16 of 4096 bytes, and 32 pages further on gives the exclusive end 48.
        EXPECT_EQ(c.firstPage, 16u);
        EXPECT_EQ(c.endPage, 48u);
        EXPECT_EQ(std::memcmp(c.guid, area->control().guid, 16), 0);
    }
    EXPECT_NE(Bytes(c0.guid, c0.guid + 16), Bytes(16, 0));
    EXPECT_EQ(area->control().sequence, 2u);
    // Without checksums the field stays zero.
    Close();
    Make();
    ASSERT_EQ(OpenArea(true, 0), api::OK);
    // Byte 128 of a control page holds the checksum; 4096 is the start of copy 0.
    EXPECT_EQ(api::GetLe64(dev->Memory().data() + 4096 + 128), 0u);
    EXPECT_EQ(Copy(0).flags, 0u);
}

// Logs made one after the other under a clock that does not move (it may
// count whole seconds) still get identifiers of their own: a record of the
// earlier log in the same area never passes for the new log's.
TEST_F(RefsLogArea, NewLogsGetIdentifiersOfTheirOwn) {
    std::set<Bytes> seen;
    for (int i = 0; i < 3; ++i) {
        // Each log gets a new zeroed image, so the generator cannot learn of earlier identifiers
        // from the disk.
        Make();
        ASSERT_EQ(OpenArea(true), api::OK);
        EXPECT_TRUE(seen.insert(Bytes(area->control().guid, area->control().guid + 16)).second) << i;
        Close();
    }
    // These go into the same set, so they must differ from one another and from the three logs'
    // identifiers.
    for (int i = 0; i < 4096; ++i) {
        uint8_t id[16];
        RefsNewLogIdentifier(&time, id);
        EXPECT_TRUE(seen.insert(Bytes(id, id + 16)).second) << i;
    }
}

TEST_F(RefsLogArea, AreaLimits) {
    Make();
    // Two pages are too few and 8193 bytes are not whole pages. The third call has enough pages
    // but starts 512 bytes off a page boundary. Three aligned pages are accepted below.
    EXPECT_EQ(CLogAreaRefs::Open(&volume, &time, true, 8192, kFirst, 4096, 8192, 1, 8192, &area),
              REFS_INVALID_PARAMETER);
    EXPECT_EQ(CLogAreaRefs::Open(&volume, &time, true, 8193, kFirst, 4096, 8192, 1, 8192, &area),
              REFS_INVALID_PARAMETER);
    EXPECT_EQ(CLogAreaRefs::Open(&volume, &time, true, 12288, kFirst + 512, 4096, 8192, 1, 8192, &area),
              REFS_INVALID_PARAMETER);
    EXPECT_EQ(area, nullptr);
    EXPECT_EQ(CLogAreaRefs::Open(&volume, &time, true, 12288, kFirst, 4096, 8192, 1, 8192, &area), api::OK);
}

TEST_F(RefsLogArea, CopyChoice) {
    // The rule behind the cases: a clean copy 0 wins whatever the sequences say. A dirty copy 0
    // loses to a clean copy 1, even an older one, and between two dirty copies the higher sequence
    // wins. An unreadable copy 0 leaves copy 1.
    struct Case {
        const char* name;
        bool clean0, clean1;
        uint64_t seq0, seq1;
        bool break0;
        int picked;
    } cases[] = {
        {"both clean, copy 1 newer", true, true, 4, 9, false, 0},
        {"copy 0 dirty, copy 1 clean", false, true, 9, 4, false, 1},
        {"copy 0 dirty, copy 1 newer", false, false, 4, 9, false, 1},
        {"copy 0 dirty and newer", false, false, 9, 4, false, 0},
        {"copy 0 clean, copy 1 newer dirty", true, false, 4, 9, false, 0},
        {"copy 0 unreadable", true, true, 4, 3, true, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Make();
        // The generations 10 and 20 mark the copies, so the value after opening, 11 or 21, tells
        // which one was picked.
        PutCopy(0, Stored(c.seq0, 10, c.clean0));
        PutCopy(1, Stored(c.seq1, 20, c.clean1));
        if (c.break0) dev->Memory()[4096 + 300] ^= 1;   // checksum mismatch
        ASSERT_EQ(OpenArea(false), api::OK);
        const uint64_t seq = c.picked ? c.seq1 : c.seq0;
        EXPECT_EQ(area->control().generation, (c.picked ? 20u : 10u) + 1);
        // Only a clean copy lets the log skip the scan; a dirty one means that its end has to be
        // found from the records.
        EXPECT_EQ(area->state(), (c.picked ? c.clean1 : c.clean0) ? CLogAreaRefs::kClean : CLogAreaRefs::kMustScan);
        // Both rewritten with the raised generation; the sequence rises by 2.
        EXPECT_EQ(area->control().sequence, seq + 2);
        // With sequence 9 picked, 10 goes to copy 9 & 1 = 1 and 11 to copy 0; with 4 picked, 5
        // goes to copy 0 and 6 to copy 1.
        const refslogtest::Control a = Copy(int(seq & 1)), b = Copy(int((seq + 1) & 1));
        EXPECT_EQ(a.sequence, seq + 1);
        EXPECT_EQ(b.sequence, seq + 2);
        EXPECT_EQ(a.generation, area->control().generation);
        EXPECT_EQ(b.generation, area->control().generation);
        Close();
    }
}

TEST_F(RefsLogArea, UnusableCopiesRefused) {
    struct Case {
        const char* name;
        // Lambdas without captures convert to plain function pointers, so each case can carry its
        // own change.
        void (*change)(refslogtest::Control*);
        uint32_t flags;
    } cases[] = {
        {"first page", [](refslogtest::Control* c) { ++c->firstPage; }, 1},
        {"end page", [](refslogtest::Control* c) { --c->endPage; }, 1},
        {"version", [](refslogtest::Control* c) { c->version = 2; }, 1},
        {"checksums wanted, log has none", [](refslogtest::Control* c) { c->flags &= 2; }, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Make();
        refslogtest::Control s = Stored(3, 5, true);
        c.change(&s);
        // Both copies get the same change, so there is no good one to fall back on.
        PutCopy(0, s);
        PutCopy(1, s);
        EXPECT_EQ(OpenArea(false, c.flags), REFS_DISK_CORRUPT);
        EXPECT_EQ(area, nullptr);
        // A refused open must leave the disk as it was; rewriting the copies would destroy what is
        // left of the log.
        EXPECT_TRUE(dev->writes.empty());
    }
    Make();   // both unreadable
    EXPECT_EQ(OpenArea(false), REFS_DISK_CORRUPT);
    // Without checksums wanted a log without them opens.
    Make();
    refslogtest::Control s = Stored(3, 5, true);
    // Keeps the clean bit and drops the checksum bit. Only copy 0 is stored, so this also shows
    // that one usable copy is enough.
    s.flags = 2;
    PutCopy(0, s);
    EXPECT_EQ(OpenArea(false, 0), api::OK);
}

TEST_F(RefsLogArea, ForbiddenOrRefusedWrites) {
    Make();
    refslogtest::Control s = Stored(3, 5, false);
    // Neighbouring bytes differ, so a field that is dropped, zeroed or moved shows up in the
    // comparison.
    for (size_t i = 0; i < sizeof s.carried; ++i) s.carried[i] = uint8_t(i * 7 + 1);
    PutCopy(0, s);
    PutCopy(1, s);
    // Forbidden writes do not make the open fail: the log can still be read, but the generation is
    // not raised on disk.
    ASSERT_EQ(OpenArea(false, REFS_LOG_WANT_CHECKSUMS | REFS_LOG_FORBID_WRITES), api::OK);
    EXPECT_EQ(area->state(), CLogAreaRefs::kMustScan);
    EXPECT_TRUE(dev->writes.empty());
    Close();
    // A writable open carries the unused fields through.
    ASSERT_EQ(OpenArea(false), api::OK);
    EXPECT_EQ(std::memcmp(Copy(0).carried, s.carried, sizeof s.carried), 0);
    EXPECT_EQ(std::memcmp(Copy(1).carried, s.carried, sizeof s.carried), 0);
    Close();
    volume.state |= REFS_VOLUME_REFUSES_WRITES;
    // The writable open above already wrote, so the count is compared instead of asking for an
    // empty list. Unlike the flag that forbids writes, a volume that refuses them makes the open
    // fail.
    const size_t before = dev->writes.size();
    EXPECT_EQ(OpenArea(false), REFS_VOLUME_FAILED);
    EXPECT_EQ(area, nullptr);
    EXPECT_EQ(dev->writes.size(), before);
}

TEST_F(RefsLogArea, NextLsnAndStart) {
    Make();
    ASSERT_EQ(OpenArea(true), api::OK);
    EXPECT_EQ(area->NextLsn(Lsn(0, 1), 3), Lsn(0, 4));
    EXPECT_EQ(area->lapEnd(), REFS_LOG_INVALID_LSN);
    // A record ending at the area's last page: the next lap, the lap end kept.
    EXPECT_EQ(area->NextLsn(Lsn(0, 29), 3), Lsn(1, 0));
    // Page 29 plus 3 pages is 32, the size of the area, so the next record starts lap 1 at page 0
    // and 32 is kept as the exclusive end of lap 0.
    EXPECT_EQ(area->lapEnd(), Lsn(0, 32));
    // The page number fills the low 32 bits, so adding one page here would carry into the lap.
    EXPECT_EQ(area->NextLsn(Lsn(0, 0xFFFFFFFF), 1), REFS_LOG_INVALID_LSN);
    // Pages within the area run from 0 to 31, so 32 is outside in any lap.
    EXPECT_EQ(area->Start(Lsn(1, 32)), REFS_INVALID_PARAMETER);
    ASSERT_EQ(area->Start(Lsn(1, 5)), api::OK);
    EXPECT_EQ(area->lapEnd(), Lsn(0, 32));
    EXPECT_EQ(area->control().head, Lsn(1, 5));
    // From the clean state a start clears the flag on disk.
    Close();
    // The area is closed first, because an open one holds its own control state and would not see
    // copies changed underneath it.
    PutCopy(0, Stored(1, 1, true));
    PutCopy(1, Stored(2, 1, true));
    ASSERT_EQ(OpenArea(false), api::OK);
    ASSERT_EQ(area->state(), CLogAreaRefs::kClean);
    ASSERT_EQ(area->Start(Lsn(0, 1)), api::OK);
    EXPECT_EQ(area->state(), CLogAreaRefs::kActive);
    EXPECT_EQ(area->lapEnd(), REFS_LOG_INVALID_LSN);
    EXPECT_EQ(Copy(0).flags & 2, 0);
    EXPECT_EQ(Copy(1).flags & 2, 0);
}

TEST_F(RefsLogArea, ValidateRecordOrder) {
    Make();
    PutCopy(0, Stored(1, 3, false));
    PutCopy(1, Stored(2, 3, false));
    ASSERT_EQ(OpenArea(false), api::OK);
    refslogtest::Header h;
    h.volumeSignature = kSig;
    std::memset(h.guid, 0x5C, 16);
    h.lsn = Lsn(0, 1);
    // Two pages make the record 8192 bytes long, the bound that the entry offset 8193 and the
    // short buffer below are measured against.
    h.totalPages = h.checksumPages = 2;
    const Bytes good = refslogtest::Record(h, Bytes(100, 7));
    struct Case {
        const char* name;
        uint32_t at, value;
        api::status_t want;
    } cases[] = {
        {"good", 0, 0x676F4C4D, api::OK},
        {"signature", 0, 0x676F4C4E, REFS_LOG_RECORD_INVALID},
        {"volume signature", 4, 1, REFS_LOG_RECORD_INVALID},
        {"page size", 12, 512, REFS_LOG_RECORD_INVALID},
        {"entry offset 6", 84, 6, REFS_LOG_RECORD_INVALID},
        {"entry offset past the record", 84, 8193, REFS_LOG_RECORD_INVALID},
        {"checksummed over total", 60, 3, REFS_LOG_RECORD_INVALID},
        {"identifier", 16, 0, REFS_LOG_RECORD_INVALID},
        {"lsn", 40, 2, REFS_LOG_RECORD_INVALID},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes r = good;
        // Replaces one u32 in a fresh copy of the record. The first case writes back the value
        // already there, which shows that the method itself does no harm. For the lsn case, 2 at
        // byte 40 turns Lsn(0, 1) into Lsn(0, 2).
        api::PutLe32(r.data() + c.at, c.value);
        EXPECT_EQ(area->ValidateRecord(Lsn(0, 1), 0, r.data(), r.size(), false), c.want);
    }
    // Longer than the bytes given; the expected previous LSN.
    EXPECT_EQ(area->ValidateRecord(Lsn(0, 1), 0, good.data(), 4096, false), REFS_LOG_RECORD_LONGER);
    // The record does not name Lsn(0, 9) as its predecessor. Too few bytes, as above, give a
    // status of their own, so a reader can tell a record it must read further from one that is
    // bad.
    EXPECT_EQ(area->ValidateRecord(Lsn(0, 1), Lsn(0, 9), good.data(), good.size(), false), REFS_LOG_RECORD_INVALID);
}

TEST_F(RefsLogArea, RecordsReadBackInOrderAcrossALap) {
    // The records need more pages than the area has, so the early ones are overwritten: 16 x 3 =
    // 48 over 32, and 25 x 300 = 7500 over 6000. Those from the tail record on still fit: 9 x 3 =
    // 27 and 18 x 300 = 5400 pages.
    struct Case {
        const char* name;
        uint32_t areaPages, recordPages, records, tailRecord;
        bool checksums;
    } cases[] = {
        {"small, checksums", 32, 3, 16, 7, true},
        {"small, no checksums", 32, 3, 16, 7, false},
        {"read-ahead moved past 8 MiB", 6000, 300, 25, 7, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The image ends exactly where the area ends, so nothing lies behind the last page.
        Make(kFirst + uint64_t(c.areaPages) * 4096);
        refslogtest::Control s = Stored(1, 3, false, c.areaPages);
        if (!c.checksums) s.flags = 0;
        uint8_t guid[16];
        std::memset(guid, 0x5C, 16);
        refslogtest::LogWriter w(&dev->Memory(), kFirst, c.areaPages, kSig, guid, 4, Lsn(0, 1), c.checksums);
        std::vector<uint64_t> lsns;
        std::vector<Bytes> data;
        for (uint32_t i = 0; i < c.records; ++i) {
            // Each record has its own length and fill byte, so a swapped, repeated or shortened
            // one is noticed.
            Bytes d(64 + i * 13, uint8_t(i + 1));
            const uint64_t lsn = w.Append(d, c.recordPages);
            if (i >= c.tailRecord) {
                lsns.push_back(lsn);
                data.push_back(d);
            }
        }
        // Without a second lap the test would not cover the wrap at all.
        ASSERT_GT(lsns.back() >> 32, 0u) << "the writer went round";
        // Only the tail is moved to the oldest record kept. The head stays at Lsn(0, 1), so the
        // scan has to find the end from the records themselves.
        s.tail = lsns.front();
        PutCopy(0, s);
        PutCopy(1, s);
        ASSERT_EQ(OpenArea(false, c.checksums ? 1 : 0, c.areaPages), api::OK);
        Scanned got;
        uint64_t end = 0;
        ASSERT_EQ(area->ScanLog(s.tail, Collect, &got, &end), api::OK);
        EXPECT_EQ(got.lsns, lsns);
        EXPECT_EQ(got.data, data);
        // The end is the place after the last record read, where the writer would put its next
        // one.
        EXPECT_EQ(end, w.at);
        EXPECT_EQ(area->state(), CLogAreaRefs::kScanning);
        EXPECT_EQ(area->ScanLog(s.tail - 1, Collect, &got, &end), REFS_LOG_BEFORE_TAIL);
        Close();
    }
}

TEST_F(RefsLogArea, RecordsWithoutDataAndCleanLogs) {
    Make();
    PutCopy(0, Stored(1, 3, false));
    PutCopy(1, Stored(2, 3, false));
    uint8_t guid[16];
    std::memset(guid, 0x5C, 16);
    refslogtest::LogWriter w(&dev->Memory(), kFirst, 32, kSig, guid, 4, Lsn(0, 1));
    const uint64_t a = w.Append(Bytes(40, 1));
    // The record yields no callback but still belongs to the chain: the scan has to step over it
    // to reach c.
    w.Append(Bytes(3656, 0), 1, 1);   // an entry of another type: passed over
    const uint64_t c = w.Append(Bytes(40, 3));
    ASSERT_EQ(OpenArea(false), api::OK);
    Scanned got;
    uint64_t end = 0;
    ASSERT_EQ(area->ScanLog(Lsn(0, 1), Collect, &got, &end), api::OK);
    EXPECT_EQ(got.lsns, (std::vector<uint64_t>{a, c}));
    EXPECT_EQ(end, w.at);
    Close();
    // A clean log reads nothing: its end is the tail.
    PutCopy(0, Stored(3, 3, true));
    PutCopy(1, Stored(4, 3, true));
    ASSERT_EQ(OpenArea(false), api::OK);
    got = {};
    // Counted after the open, which reads the control copies itself.
    const size_t reads = dev->reads.size();
    // The scan is asked to start at page 5, yet the end reported is the tail from the control
    // copy, not the start passed in.
    ASSERT_EQ(area->ScanLog(Lsn(0, 5), Collect, &got, &end), api::OK);
    EXPECT_EQ(end, Lsn(0, 1));
    EXPECT_TRUE(got.lsns.empty());
    EXPECT_EQ(dev->reads.size(), reads);
}

TEST_F(RefsLogArea, ScanStopsAtDamageAndStaleRecords) {
    Make();
    PutCopy(0, Stored(1, 3, false));
    PutCopy(1, Stored(2, 3, false));
    uint8_t guid[16];
    std::memset(guid, 0x5C, 16);
    refslogtest::LogWriter w(&dev->Memory(), kFirst, 32, kSig, guid, 4, Lsn(0, 1));
    std::vector<uint64_t> lsns;
    // Two pages each from page 1 on: the records start at pages 1, 3, 5, 7 and 9, which is where
    // the offsets of the cases below come from.
    for (int i = 0; i < 5; ++i) lsns.push_back(w.Append(Bytes(300, uint8_t(i)), 2));
    struct Case {
        const char* name;
        uint64_t at;   // byte changed in the area
        size_t read;   // records read before the end
    } cases[] = {
        {"clean", 0, 5},
        // Earlier pages reach the checksum through their low bit only.
        {"checksum of the third", 5 * 4096 + 704, 2},
        {"last record's second page", 10 * 4096 + 9, 4},
        {"lsn of the fourth", 7 * 4096 + 40, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes saved = dev->Memory();
        // Flips the lowest bit of one byte; offset 0 stands for no change. At 7 * 4096 + 40 this
        // turns the fourth record's page number 7 into 6.
        if (c.at) dev->Memory()[kFirst + c.at] ^= 0x01;
        ASSERT_EQ(OpenArea(false), api::OK);
        Scanned got;
        uint64_t end = 0;
        ASSERT_EQ(area->ScanLog(Lsn(0, 1), Collect, &got, &end), api::OK);
        EXPECT_EQ(got.lsns, std::vector<uint64_t>(lsns.begin(), lsns.begin() + long(c.read)));
        // The end is the LSN of the first record that could not be read, so damage in the third
        // record hides the two good ones behind it.
        EXPECT_EQ(end, c.read < lsns.size() ? lsns[c.read] : w.at);
        Close();
        // Opening rewrites the control copies, so the whole image is put back, not just the
        // changed byte. Assigning into the same vector also keeps the pointer held by w valid for
        // the append after the loop.
        dev->Memory() = saved;
    }
    // A lower generation than one already read ends the log.
    w.header.generation = 2;
    // This record follows directly on the fifth, so its generation is what keeps the count at 5.
    w.Append(Bytes(10, 1), 1);
    ASSERT_EQ(OpenArea(false), api::OK);
    Scanned got;
    uint64_t end = 0;
    ASSERT_EQ(area->ScanLog(Lsn(0, 1), Collect, &got, &end), api::OK);
    EXPECT_EQ(got.lsns.size(), 5u);
}

} // namespace
