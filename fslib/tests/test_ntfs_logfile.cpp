// The $LogFile reader: logs written by Windows (the fixture images, their
// $LogFile read out by sleuthkit's icat), logs of mkntfs and ntfs-3g, and
// synthetic logs with the edge cases and hostile pages a real one rarely has.
#include <gtest/gtest.h>
#include <unistd.h>
#include <algorithm>
#include <cstdio>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>
#include "capture_log.h"
#include "core/memmgr.h"
#include "fslib/ntfs.h"
#include "fslib/ntfslog.h"
#include "ntfs_log_builder.h"
#include "ntfs_log_fixture.h"
#include "ntfs_test_util.h"
#include "rawdisk.h"

namespace {

using namespace VORN;
using Bytes = std::vector<uint8_t>;
using ntfstest::LogBuilder;
using testsupport::Quote;
using testsupport::RunCommand;

// The trailing slash matters: callers append a bare file name, as in kNtfs +
// "dftt-7-ntfs-undel.dd".
const std::string kNtfs = std::string(BC_FIXTURES_DIR) + "/ntfs/";

// Matches a fragment anywhere in a captured line, so callers can leave out prefixes and variable
// parts. The stream's lock is held for the whole search because the line list must not change
// under the iterators.
bool HasLine(testsupport::CapturedLog& log, const std::string& text) {
    std::lock_guard<std::mutex> guard(log.stream.lock);
    return std::any_of(log.stream.lines.begin(), log.stream.lines.end(),
                       [&](const std::string& l) { return l.find(text) != std::string::npos; });
}

using Log = ntfstest::MemLog;
using ntfstest::FixtureLog;

// --- logs written by Windows ---

class NtfsLogFixtures : public ::testing::TestWithParam<const char*> {};

// The steps build on each other: both restart pages are located, the first is loaded, the NTFS
// client is chosen, its restart area is read, and the LSNs in that area give the starting points
// for the walks. ASSERT is used where a later step would work on garbage if an earlier one failed.
TEST_P(NtfsLogFixtures, RestartAreaAndEveryRecordOfTheLog) {
    if (!testsupport::HaveTool("icat")) GTEST_SKIP() << "sleuthkit's icat is missing";
    testsupport::TempDir dir;
    BC_SKIP_WITHOUT_FIXTURE(ntfstest::FixtureSource(GetParam()));
    Bytes bytes = FixtureLog(GetParam(), dir);
    ASSERT_FALSE(bytes.empty());
    // The second argument makes the log read-only. FindLastLsn answers ERR_WRITEPROTECTED on such
    // a log when it would have to write, which gives the last check of this test its meaning.
    Log l(bytes, true);
    CNtfsLogFile& log = l.log;

    // Both restart pages, the second one read from 512 on.
    NtfsRestartPage first, second;
    ASSERT_EQ(log.FindRestartPage(uint32_t(bytes.size()), true, &first), api::OK);
    // Passing false asks for the second copy, a search that never looks at offset 0.
    ASSERT_EQ(log.FindRestartPage(uint32_t(bytes.size()), false, &second), api::OK);
    ASSERT_TRUE(first.found && first.validArea && !first.checkDisk);
    EXPECT_EQ(first.offset, 0u);
    ASSERT_TRUE(second.found);
    EXPECT_EQ(second.offset, 4096u);
    // The two copies need not be equally recent. The first must not be the older one here, because
    // it is the one loaded below.
    EXPECT_GE(first.lsn, second.lsn);
    EXPECT_TRUE(HasLine(l.captured, "RSRT at 0"));

    // Windows leaves version 1.1 with the NTFS client in use.
    ASSERT_EQ(log.LoadRestart(first), api::OK);
    ASSERT_TRUE(log.SelectNtfsClient());
    EXPECT_EQ(log.majorVersion, 1);
    EXPECT_EQ(log.minorVersion, 1);
    EXPECT_EQ(log.pageSize, 4096u);
    EXPECT_EQ(log.firstPage, 0x4000u);
    EXPECT_EQ(log.logSize, bytes.size());
    // An LSN is split in two: the upper sequenceBits count the passes over the log, the lower
    // fileBits give the position in units of 8 bytes. Together they fill the 64 bits.
    EXPECT_EQ(log.fileBits, 64 - log.sequenceBits);
    // The position part must be able to name every 8-byte unit of the log. With 18 file bits it
    // reaches 8 << 18 = 0x200000 bytes, just enough for a log of 2 MiB.
    EXPECT_EQ(uint64_t{8} << log.fileBits >= log.logSize, true);
    EXPECT_EQ(log.currentLsn, first.lsn);

    NtfsLogBuffer area;
    uint64_t restartLsn = 0;
    if (std::string(GetParam()) == "dftt") {
        // This image's log ends before the page its restart area names: that
        // page was never written (all 0xFF), so the restart record is not there.
        EXPECT_EQ(log.ReadClientRestart(&area, &restartLsn), api::ERR_INCONSISTENT);
        EXPECT_TRUE(HasLine(l.captured, "=== Restart area at 109d41 does not match ffffffffffffffff"));
        // Masking with ~4095 gives the start of the 4096-byte page that holds the named LSN; its
        // first four bytes are the signature.
        EXPECT_EQ(NtfsGet32(bytes.data() + (log.LsnToOffset(log.currentLsn) & ~4095u)), NTFS_LOG_UNUSED);
        return;
    }
    ASSERT_EQ(log.ReadClientRestart(&area, &restartLsn), api::OK);
    ASSERT_GE(area.Size(), NTFS_NRA_SIZE);
    EXPECT_TRUE(HasLine(l.captured, "Version         : 1.0"));
    // The checkpoint LSN is where the analysis walk starts. It must not be 0, which stands for "no
    // record", and cannot lie after the last LSN of the log.
    const uint64_t checkpoint = NtfsGet64(area.Get() + NTFS_NRA_CHECKPOINT);
    ASSERT_NE(checkpoint, 0u);
    ASSERT_LE(checkpoint, log.currentLsn);

    // Every dumped table passes its check.
    for (auto [lsnAt, lengthAt] : {std::pair{NTFS_NRA_OPEN_ATTRIBUTES, NTFS_NRA_OPEN_ATTRIBUTES_LEN},
                                   std::pair{NTFS_NRA_DIRTY_PAGES, NTFS_NRA_DIRTY_PAGES_LEN},
                                   std::pair{NTFS_NRA_TRANSACTIONS, NTFS_NRA_TRANSACTIONS_LEN}}) {
        // A length of 0 means that this table was not dumped, so its LSN is not opened.
        if (!NtfsGet32(area.Get() + lengthAt)) continue;
        NtfsLogRecordContext dump;
        ASSERT_EQ(log.OpenRecord(NtfsGet64(area.Get() + lsnAt), NTFS_WALK_PREVIOUS, &dump), api::OK);
        const uint32_t length = dump.DataLength();
        // A dump may carry transaction 0, which NtfsCheckLogRecord refuses. It is replaced by 24,
        // the offset of the first entry behind a table's 24-byte header, so that the rest of the
        // record still gets checked.
        const uint32_t transaction = NtfsGet32(dump.header.Get() + NTFS_LR_TRANSACTION);
        ASSERT_TRUE(NtfsCheckLogRecord(dump.data, length, transaction ? transaction : 24, NTFS_OA_SIZE, nullptr));
        // The redo offset counts from the start of the record's data, not from its log record
        // header. The table check gets the bytes from there to the end of the data as its limit.
        const uint32_t redo = NtfsGet16(dump.data + NTFS_NLR_REDO_OFFSET);
        EXPECT_TRUE(NtfsCheckRestartTable(dump.data + redo, length - redo, nullptr));
    }

    // The analysis walk from the checkpoint: the NTFS client's records up to
    // the restart record, the last one of the log, which has no successor.
    NtfsLogRecordContext ctx;
    ASSERT_EQ(log.OpenRecord(checkpoint, NTFS_WALK_FORWARD, &ctx), api::OK);
    // ReadNextRecord signals the end by setting the LSN to 0 while still answering OK. The loop
    // therefore tests lsn, and a bad status inside it is a real failure.
    uint64_t lsn = checkpoint;
    do {
        ASSERT_LE(lsn, log.currentLsn);
        EXPECT_TRUE(NtfsCheckLogRecord(ctx.data, ctx.DataLength(), NtfsGet32(ctx.header.Get() + NTFS_LR_TRANSACTION),
                                       NTFS_OA_SIZE, nullptr));
        ASSERT_EQ(log.ReadNextRecord(&ctx, &lsn), api::OK);
    } while (lsn);
    NtfsLogRecordContext restart;
    ASSERT_EQ(log.OpenRecord(restartLsn, NTFS_WALK_FORWARD, &restart), api::OK);
    // Starts at 1 so that the 0 expected below must have been stored by NextLsn and cannot be left
    // over from the initialisation.
    uint64_t next = 1;
    ASSERT_EQ(log.NextLsn(restart.header.Get(), restartLsn, &next), api::OK);
    EXPECT_EQ(next, 0u);

    // Nearly every record the log still holds: from the last one to end on
    // the second written page (the log has not wrapped yet), with the oldest
    // LSN lowered to reach them.
    uint32_t firstRecordPage = log.firstPage;
    while (NtfsGet32(bytes.data() + firstRecordPage) != NTFS_LOG_RCRD) firstRecordPage += 4096;
    // The loop above skipped the pages at the front that do not carry the RCRD signature. The
    // first written page may begin with the tail of something older, so the page after it is used.
    uint8_t* page2 = bytes.data() + firstRecordPage + 4096;
    // A result of 1 means that the sector ends matched and were put back; a torn page gives 2.
    ASSERT_EQ(PostReadFixup(page2, 4096, false), 1u);
    const uint64_t oldest = NtfsGet64(page2 + NTFS_RCRD_LAST_END_LSN);
    log.oldestLsn = oldest;
    // The bound is kept twice, in the log object and in the client's record within the restart
    // area, and both are lowered so that they agree.
    NtfsPut64(log.Client(0) + NTFS_LC_OLDEST_LSN, oldest);
    ASSERT_EQ(log.OpenRecord(oldest, NTFS_WALK_FORWARD, &ctx), api::OK);
    // The count starts at 1 because OpenRecord has already delivered the first record. The
    // variable spanning counts records copied to a buffer of their own, and cut those whose redo
    // data cannot be handed out.
    uint64_t records = 1, last = oldest, spanning = 0, cut = 0;
    for (;;) {
        ASSERT_EQ(log.ReadNextRecord(&ctx, &lsn), api::OK);
        if (!lsn) break;
        // Strictly rising LSNs show that the walk makes progress. A repeated LSN would keep this
        // loop running forever.
        ASSERT_GT(lsn, last);
        last = lsn;
        ++records;
        // ownedData is set when a record crosses a page boundary: its pieces are joined in a
        // separate buffer instead of being used in place in the page.
        spanning += ctx.ownedData ? 1 : 0;
        const uint8_t* payload = nullptr;
        uint32_t payloadLength = 0;
        cut += NtfsLogRecordPayload(ctx.data, ctx.DataLength(), true, &payload, &payloadLength) ? 0 : 1;
        const uint8_t* h = ctx.header.Get();
        EXPECT_TRUE(NtfsCheckLogRecord(ctx.data, ctx.DataLength(), NtfsGet32(h + NTFS_LR_TRANSACTION), NTFS_OA_SIZE,
                                       nullptr))
            << std::hex << lsn;
    }
    EXPECT_GT(records, 100u);
    EXPECT_GT(spanning, 0u);
    // Windows 10 leaves records whose redo length runs past their data.
    EXPECT_LT(cut, records);

    // Back along the previous-LSN chain of the last client record.
    NtfsLogRecordContext back;
    // The same record is opened in the other walking mode. ReadNextRecord then follows the link to
    // the previous record, so the LSNs have to fall strictly until the link is 0.
    ASSERT_EQ(log.OpenRecord(last, NTFS_WALK_PREVIOUS, &back), api::OK);
    uint64_t steps = 0, prev = last;
    for (;; ++steps) {
        ASSERT_EQ(log.ReadNextRecord(&back, &lsn), api::OK);
        if (!lsn) break;
        ASSERT_LT(lsn, prev);
        prev = lsn;
    }
    EXPECT_GT(steps, 0u);
    // The oldest LSN was lowered for the walks. It is moved up to the current LSN before the
    // search for the end of the log.
    log.oldestLsn = log.currentLsn;

    // A cleanly written end needs no repair, so a read-only log is fine.
    const uint64_t end = log.currentLsn;
    EXPECT_EQ(log.FindLastLsn(), api::OK);
    EXPECT_GE(log.currentLsn, end);
}

// The names select the fixture image through FixtureSource and FixtureLog. "dftt" also takes the
// early return in the test, since its restart record cannot be read; a new image normally runs the
// full walk.
INSTANTIATE_TEST_SUITE_P(Windows, NtfsLogFixtures, ::testing::Values("dftt", "lastaccess", "ramslack"));

// The LSNs ntfsinfo reads from the MFT records never lie beyond the log's end.
TEST(NtfsLogCrossCheck, RecordLsnsOfNtfsinfoPrecedeTheLogEnd) {
    if (!testsupport::HaveTool("icat") || !testsupport::HaveTool("ntfsinfo")) GTEST_SKIP() << "icat or ntfsinfo is missing";
    testsupport::TempDir dir;
    BC_SKIP_WITHOUT_FIXTURE(ntfstest::FixtureSource("dftt"));
    Log l(FixtureLog("dftt", dir), true);
    ASSERT_EQ(l.Load(), api::OK);
    // On NTFS, record 0 is $MFT, 2 is $LogFile and 5 is the root directory, so these records exist
    // on any volume.
    for (int record : {0, 2, 5}) {
        std::string out;
        ASSERT_EQ(RunCommand("ntfsinfo -i " + std::to_string(record) + " " + Quote(kNtfs + "dftt-7-ntfs-undel.dd"), &out), 0);
        const size_t at = out.find("LogFile Seq. Number:");
        ASSERT_NE(at, std::string::npos);
        // The search for "0x" begins at the label, so a hexadecimal number earlier in the output
        // is not picked up. With base 16, stoull accepts the prefix and stops at the first
        // character that is not a digit.
        const uint64_t lsn = std::stoull(out.substr(out.find("0x", at)), nullptr, 16);
        EXPECT_GT(lsn, 0u);
        EXPECT_LE(lsn, l.log.currentLsn) << record;
        // Equal sequence numbers mean that both LSNs come from the same pass over the log, so it
        // has not wrapped since these records were changed.
        EXPECT_EQ(l.log.LsnSequence(lsn), l.log.LsnSequence(l.log.currentLsn));
    }
}

// The log read from the image through its run list, as istat lists its
// clusters, gives icat's bytes.
TEST(NtfsLogCrossCheck, RunListReaderMatchesIcat) {
    if (!testsupport::HaveTool("icat") || !testsupport::HaveTool("istat") || !testsupport::HaveTool("fsstat"))
        GTEST_SKIP() << "sleuthkit is missing";
    testsupport::TempDir dir;
    const std::string image = kNtfs + "dftt-7-ntfs-undel.dd";
    BC_SKIP_WITHOUT_FIXTURE(ntfstest::FixtureSource("dftt"));
    const Bytes expected = FixtureLog("dftt", dir);
    std::string stat, fs;
    ASSERT_EQ(RunCommand("istat -f ntfs " + Quote(image) + " 2", &stat), 0);
    ASSERT_EQ(RunCommand("fsstat -f ntfs " + Quote(image), &fs), 0);
    const size_t cs = fs.find("Cluster Size: ");
    ASSERT_NE(cs, std::string::npos);
    // The 14 is the length of "Cluster Size: ", so the conversion begins at the number itself.
    const uint32_t clusterSize = uint32_t(std::stoul(fs.substr(cs + 14)));
    core::TMemMgr mm(nullptr, 0);
    CRunList runs(&mm, CRunList::NO_LIMIT);
    // Only the text from the $DATA attribute on is parsed, and the getline below drops that
    // heading line, leaving the cluster numbers as the next tokens.
    std::istringstream in(stat.substr(stat.find("Type: $DATA")));
    std::string line;
    std::getline(in, line);
    // Each listed cluster becomes a run of length 1 at the next VCN. The extraction fails at the
    // first token that is not a number, which ends the list.
    uint32_t vcn = 0, lcn = 0;
    while (in >> lcn) ASSERT_TRUE(runs.Add(vcn++, lcn, 1));
    // If istat listed too few clusters or the parse stopped early, the sizes differ here, before
    // any read goes through an incomplete run list.
    ASSERT_EQ(uint64_t{vcn} * clusterSize, expected.size());
    ntfstest::ImageDevice device(image);
    CNtfsLogRunIo io(&device, &runs, clusterSize, expected.size());
    Bytes got(expected.size());
    // Reads go in pieces of 64 KiB, and the last one is clipped to what is left. For 0x18000 bytes
    // these would be 0x10000 at offset 0 and 0x8000 at 0x10000.
    for (uint32_t at = 0; at < got.size(); at += 0x10000) {
        ASSERT_EQ(io.ReadWrite(at, got.data() + at, uint32_t(std::min<size_t>(0x10000, got.size() - at)), false), api::OK);
    }
    EXPECT_EQ(got, expected);
    // A request that starts inside the log but ends outside it is refused as a whole: 16 bytes
    // starting 8 before the end run 8 past it.
    EXPECT_EQ(io.ReadWrite(expected.size() - 8, got.data(), 16, false), api::ERR_READ);
}

// --- logs of the ntfs-3g tools ---

TEST(NtfsLogTools, MkntfsAndNtfs3gLeaveTheLogUninitialised) {
    if (!testsupport::HaveTool("mkntfs") || !testsupport::HaveTool("icat")) GTEST_SKIP() << "mkntfs or icat is missing";
    testsupport::TempDir dir;
    const std::string image = dir / "v.img";
    ASSERT_TRUE(testsupport::MakeImage(image, 16 << 20));
    ASSERT_EQ(RunCommand("mkntfs -q -F -Q " + Quote(image)), 0);
    std::string out;
    // $LogFile is MFT record 2. The std::string holds binary data, so it is turned into Bytes
    // through its iterators, and zero bytes do not cut it short.
    ASSERT_EQ(RunCommand("icat -f ntfs " + Quote(image) + " 2", &out), 0);
    Log l(Bytes(out.begin(), out.end()));
    ASSERT_GE(l.bytes.size(), 0x32000u);
    NtfsRestartPage rp;
    ASSERT_EQ(l.log.FindRestartPage(uint32_t(l.bytes.size()), true, &rp), api::OK);
    EXPECT_FALSE(rp.found);
    // found and seenWritten tell two situations apart. A log without a usable restart page but
    // with written pages is damaged; one without either was never initialised, as here.
    EXPECT_FALSE(rp.seenWritten);

    // ntfs-3g keeps no log: after changes through a mount it is still empty.
    if (access("/dev/fuse", F_OK) != 0 || !testsupport::HaveTool("ntfs-3g")) GTEST_SKIP() << "no FUSE or ntfs-3g";
    const std::string mnt = dir / "mnt";
    ASSERT_EQ(RunCommand("mkdir " + Quote(mnt) + " && ntfs-3g " + Quote(image) + " " + Quote(mnt)), 0);
    // The result is kept and tested after the umount. An ASSERT at this point would leave the
    // function with the volume still mounted in the temporary directory.
    const int changed = RunCommand("echo hi > " + Quote(mnt + "/a.txt") + " && mkdir " + Quote(mnt + "/d"));
    ASSERT_EQ(RunCommand("umount " + Quote(mnt)), 0);
    ASSERT_EQ(changed, 0);
    ASSERT_EQ(RunCommand("icat -f ntfs " + Quote(image) + " 2", &out), 0);
    Log after(Bytes(out.begin(), out.end()));
    ASSERT_EQ(after.log.FindRestartPage(uint32_t(after.bytes.size()), true, &rp), api::OK);
    EXPECT_FALSE(rp.found);
    EXPECT_FALSE(rp.seenWritten);
}

// --- synthetic logs ---

Bytes RecordData(uint16_t redo, uint16_t undo, uint32_t length = 0x28, uint16_t target = 0, uint16_t lcns = 0) {
    // The data is zero-filled, so the redo and undo lengths are 0. Both offsets point to 0x28,
    // which is the 0x20-byte header plus one LCN slot of 8 bytes. With the default length the
    // empty payloads therefore begin exactly at the end of the data, which the record check
    // accepts.
    Bytes d(length, 0);
    NtfsPut16(d.data() + NTFS_NLR_REDO_OP, redo);
    NtfsPut16(d.data() + NTFS_NLR_UNDO_OP, undo);
    NtfsPut16(d.data() + NTFS_NLR_REDO_OFFSET, 0x28);
    NtfsPut16(d.data() + NTFS_NLR_UNDO_OFFSET, 0x28);
    NtfsPut16(d.data() + NTFS_NLR_TARGET_ATTR, target);
    NtfsPut16(d.data() + NTFS_NLR_LCN_COUNT, lcns);
    return d;
}

// A small log: a restart record (an NTFS restart area of 64 bytes), a
// record of 0x1000 bytes spanning two pages, and commits.
struct SmallLog {
    // Append returns the LSN of the new record and takes the previous LSN to link to. The three
    // commits all link to big, not to one another, so a walk back from any of them goes to big and
    // then to restart, while a forward walk meets them in order.
    SmallLog() {
        Bytes area(NTFS_NRA_SIZE, 0);
        NtfsPut32(area.data() + NTFS_NRA_MINOR, 0);
        restart = b.Append(area);
        // 0x1000 bytes of data plus a record header cannot fit on one 4096-byte page behind the
        // page's own header, so this record has to cross a page boundary.
        big = b.Append(RecordData(NTFS_OP_NOOP, NTFS_OP_NOOP, 0x1000), restart);
        for (int i = 0; i < 3; ++i) commits.push_back(b.Append(RecordData(NTFS_OP_COMMIT, NTFS_OP_NOOP), big));
        b.Finish(restart);
    }
    LogBuilder b;
    uint64_t restart = 0, big = 0;
    std::vector<uint64_t> commits;
};

// The forward and backward walks give different sequences on this log. Forward from big come the
// three commits and then 0; backward from the last commit come big and restart, because the
// commits do not link to each other.
TEST(NtfsLogRecords, SpanningRecordIsCopiedPiecewiseAndChainsEnd) {
    SmallLog s;
    Log l(s.b.bytes);
    ASSERT_EQ(l.Load(), api::OK);
    NtfsLogBuffer area;
    uint64_t at = 0;
    ASSERT_EQ(l.log.ReadClientRestart(&area, &at), api::OK);
    EXPECT_EQ(at, s.restart);
    ASSERT_EQ(area.Size(), NTFS_NRA_SIZE);

    NtfsLogRecordContext ctx;
    ASSERT_EQ(l.log.OpenRecord(s.big, NTFS_WALK_FORWARD, &ctx), api::OK);
    ASSERT_EQ(ctx.DataLength(), 0x1000u);
    // The data crosses a page boundary, so the context must have joined the pieces in a buffer of
    // its own.
    EXPECT_TRUE(ctx.ownedData);
    EXPECT_EQ(NtfsGet16(ctx.data + NTFS_NLR_REDO_OFFSET), 0x28);
    uint64_t next = 0;
    for (uint64_t want : s.commits) {
        ASSERT_EQ(l.log.ReadNextRecord(&ctx, &next), api::OK);
        EXPECT_EQ(next, want);
        EXPECT_EQ(NtfsGet16(ctx.data + NTFS_NLR_REDO_OP), NTFS_OP_COMMIT);
    }
    // Reaching the end is not an error: the status stays OK and the LSN becomes 0.
    ASSERT_EQ(l.log.ReadNextRecord(&ctx, &next), api::OK);
    EXPECT_EQ(next, 0u);  // the successor of the last record lies beyond the end

    NtfsLogRecordContext back;
    ASSERT_EQ(l.log.OpenRecord(s.commits.back(), NTFS_WALK_PREVIOUS, &back), api::OK);
    ASSERT_EQ(l.log.ReadNextRecord(&back, &next), api::OK);
    EXPECT_EQ(next, s.big);
    ASSERT_EQ(l.log.ReadNextRecord(&back, &next), api::OK);
    EXPECT_EQ(next, s.restart);
}

TEST(NtfsLogRecords, RecordEndingAtThePageEndHasItsSuccessorOnTheNextPage) {
    LogBuilder b;
    const uint64_t r0 = b.Append(RecordData(0, 0));
    // Fill the first page exactly: its last record ends on its last byte.
    const uint32_t used = ((b.at + 7) & ~7u) % 4096;
    // Record starts are rounded up to 8 bytes, so used is where this record will begin within its
    // page. Subtracting it and the record header from 4096 leaves the data length that fills the
    // page to its last byte. With used = 0x98, header and data together take 0xF68 bytes.
    const uint64_t r1 = b.Append(RecordData(0, 0, 4096 - used - NTFS_LR_HEADER));
    // Guards the premise of the test: if the builder's layout changed and r1 no longer ended on
    // the page boundary, the checks below would prove nothing.
    ASSERT_EQ(b.at % 4096, 0u);
    const uint64_t r2 = b.Append(RecordData(0, 0));
    b.Finish(r0);
    Log l(b.bytes);
    ASSERT_EQ(l.Load(), api::OK);
    NtfsLogRecordContext ctx;
    ASSERT_EQ(l.log.OpenRecord(r1, NTFS_WALK_FORWARD, &ctx), api::OK);
    uint64_t next = 0;
    ASSERT_EQ(l.log.NextLsn(ctx.header.Get(), r1, &next), api::OK);
    EXPECT_EQ(next, r2);
    // The first record page is at 0x4000, so the next one is at 0x5000. The successor starts
    // behind that page's header, not at the page boundary where r1 ended.
    EXPECT_EQ(l.log.LsnToOffset(r2), 0x5000u + LogBuilder::kDataOff);
}

// The log is filled until the builder moves from sequence 2 to 3, and then a little further. A
// forward walk has to go from the last page back to the first record page, with LSNs that keep
// rising because the sequence part grew.
TEST(NtfsLogRecords, WalkWrapsToTheFirstPageInTheNextSequence) {
    LogBuilder b(0x40000);
    uint64_t prev = 0, lsn = 0;
    std::vector<uint64_t> all;
    while (b.seq == 2) {
        lsn = b.Append(RecordData(0, 0, 2000), prev);
        // The first pages are written again after the wrap: start behind them.
        if (b.at >= 0x8000 || !all.empty()) all.push_back(lsn);
        prev = lsn;
    }
    // Three more records go to the start of the record area, over what the first pass wrote there.
    // That is why the list of expected LSNs begins behind those pages.
    for (int i = 0; i < 3; ++i) all.push_back(prev = b.Append(RecordData(0, 0, 2000), prev));
    // The first kept record is passed for both LSNs, because the records before it lie where the
    // second pass has written and can no longer be relied on.
    b.Finish(all[0], all[0]);
    Log l(b.bytes);
    ASSERT_EQ(l.Load(), api::OK);
    NtfsLogRecordContext ctx;
    ASSERT_EQ(l.log.OpenRecord(all[0], NTFS_WALK_FORWARD, &ctx), api::OK);
    for (size_t i = 1; i < all.size(); ++i) {
        uint64_t next = 0;
        ASSERT_EQ(l.log.ReadNextRecord(&ctx, &next), api::OK) << i;
        ASSERT_EQ(next, all[i]) << i;
    }
    EXPECT_EQ(l.log.LsnSequence(all.back()), 3u);
}

// Each case starts from an intact log, damages one thing, and states the status of the open and of
// one step onwards. Damage must show up as a status, either when the record is opened or when its
// link is followed.
TEST(NtfsLogRecords, BadRequestsAndHostileRecordsAnswerStatuses) {
    SmallLog s;
    struct Case {
        const char* name;
        std::function<void(LogBuilder&)> damage;
        // Mode 2 follows successors, 1 the previous link and 0 the undo link; 3 is not a mode and
        // is refused. walkStatus counts only when the open succeeds.
        uint64_t open;
        uint32_t mode;
        api::status_t openStatus, walkStatus;
    };
    // The left shift drops the sequence number, and shifting back by 3 bits less multiplies the
    // position by 8. With 46 sequence bits, (5 << 18) + 0x900 loses the 5 and gives 0x900 * 8 =
    // 0x4800. The pointer leads into the undamaged bytes of s.b; subtracting their start gives an
    // offset that also fits a copy.
    auto lsnAt = [&](uint64_t lsn) { return s.b.bytes.data() + ((lsn << s.b.seqBits) >> (s.b.seqBits - 3)); };
    // Changes a record within a page of the copy. The sector ends are restored first and protected
    // again afterwards, so the page still reads as intact and the refusal must come from the check
    // of the record, not from the fixup.
    auto rewrite = [&](LogBuilder& b, uint64_t lsn, auto change) {
        const uint32_t page = uint32_t((lsnAt(lsn) - s.b.bytes.data())) & ~4095u;
        ASSERT_EQ(PostReadFixup(b.bytes.data() + page, 4096, false), 1u);
        change(b.bytes.data() + (lsnAt(lsn) - s.b.bytes.data()));
        LogBuilder::Protect(b.bytes.data() + page);
    };
    // Backward links must point to a lower LSN. A record linking to itself (c1 to c1) or to a
    // later one (c0 to c1) could keep a walk going round forever, so two of the cases expect these
    // to be refused.
    const uint64_t c0 = s.commits[0], c1 = s.commits[1];
    const std::vector<Case> cases = {
        {"LSN 0", nullptr, 0, 2, api::ERR_INCONSISTENT, api::OK},
        {"beyond the end", nullptr, s.commits.back() + 8, 2, api::ERR_INCONSISTENT, api::OK},
        {"bad mode", nullptr, c0, 3, api::ERR_INVALIDARG, api::OK},
        {"LSN not the one asked for", [&](LogBuilder& b) { rewrite(b, c0, [](uint8_t* h) { NtfsPut64(h, 8); }); }, c0, 2,
         api::ERR_INCONSISTENT, api::OK},
        {"longer than the log",
         [&](LogBuilder& b) { rewrite(b, c0, [](uint8_t* h) { NtfsPut32(h + NTFS_LR_DATA_LENGTH, 0x7FFFFFFF); }); }, c0, 2,
         api::ERR_INCONSISTENT, api::OK},
        {"previous link to itself",
         [&](LogBuilder& b) { rewrite(b, c1, [&](uint8_t* h) { NtfsPut64(h + NTFS_LR_PREV_LSN, c1); }); }, c1, 1, api::OK,
         api::ERR_INCONSISTENT},
        {"undo link forward",
         [&](LogBuilder& b) { rewrite(b, c0, [&](uint8_t* h) { NtfsPut64(h + NTFS_LR_UNDO_NEXT, c1); }); }, c0, 0, api::OK,
         api::ERR_INCONSISTENT},
        {"successor's page marked BAAD",
         [&](LogBuilder& b) {
             uint8_t* page = b.bytes.data() + (uint32_t(lsnAt(c1) - s.b.bytes.data()) & ~4095u);
             // The sector ends are restored before the signature is changed and protected again
             // after it, so the signature is the only thing wrong with this page.
             PostReadFixup(page, 4096, false);
             NtfsPut32(page, NTFS_LOG_BAAD);
             LogBuilder::Protect(page);
         },
         s.big, 2, api::OK, api::ERR_INCONSISTENT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Works on a copy, so the damage of one case does not reach the next, and lsnAt can go on
        // using the original.
        LogBuilder b = s.b;
        // An empty std::function converts to false. Cases with nullptr test a bad request on an
        // intact log.
        if (c.damage) c.damage(b);
        Log l(b.bytes);
        ASSERT_EQ(l.Load(), api::OK);
        NtfsLogRecordContext ctx;
        const api::status_t st = l.log.OpenRecord(c.open, c.mode, &ctx);
        ASSERT_EQ(st, c.openStatus);
        if (st) continue;
        uint64_t next = 0;
        EXPECT_EQ(l.log.ReadNextRecord(&ctx, &next), c.walkStatus);
    }
}

// The fuzz seed, laid out by a separate writer: a dirty log with a
// transaction table dump, read through to its end.
TEST(NtfsLogRecords, FuzzSeedReadsThrough) {
    std::string out;
    ASSERT_EQ(RunCommand("cat " + Quote(std::string(BC_SOURCE_DIR) + "/fslib/fuzz/seeds/ntfslog/dirty.log"), &out), 0);
    Bytes bytes(out.begin(), out.end());
    // Padded to 0x40000 bytes with 0xFF, the content of pages that were never written.
    bytes.resize(0x40000, 0xFF);
    Log l(bytes);
    ASSERT_EQ(l.Load(), api::OK);
    NtfsLogBuffer area;
    uint64_t restart = 0;
    ASSERT_EQ(l.log.ReadClientRestart(&area, &restart), api::OK);
    ASSERT_TRUE(area);
    NtfsLogRecordContext dump;
    ASSERT_EQ(l.log.OpenRecord(NtfsGet64(area.Get() + NTFS_NRA_TRANSACTIONS), NTFS_WALK_PREVIOUS, &dump), api::OK);
    ASSERT_TRUE(NtfsCheckLogRecord(dump.data, dump.DataLength(), 24, NTFS_OA_SIZE, nullptr));
    const uint8_t* table = nullptr;
    uint32_t length = 0;
    ASSERT_TRUE(NtfsLogRecordPayload(dump.data, dump.DataLength(), true, &table, &length));
    // The dump's length is recorded twice, as the redo length of the dump record and in the
    // restart area, and the two must agree.
    EXPECT_EQ(length, NtfsGet32(area.Get() + NTFS_NRA_TRANSACTIONS_LEN));
    EXPECT_TRUE(NtfsCheckRestartTable(table, length, nullptr));
    NtfsLogRecordContext ctx;
    ASSERT_EQ(l.log.OpenRecord(restart, NTFS_WALK_FORWARD, &ctx), api::OK);
    uint64_t next = 0, records = 0;
    do {
        ASSERT_EQ(l.log.ReadNextRecord(&ctx, &next), api::OK);
        // The final step delivers LSN 0 and is not counted, so the total is the number of records
        // after the restart record.
        records += next ? 1 : 0;
    } while (next);
    EXPECT_EQ(records, 2u);
    EXPECT_EQ(l.log.FindLastLsn(), api::OK);
}

// A log laid out here: 4096-byte pages, records from 0x4000, LSNs two
// sequences on from the old log's, one free client.
TEST(NtfsLogRestart, FreshGeometryAndRestartArea) {
    Log l(Bytes(0x200000, 0xFF));
    // Sequence 5 in the bits from 18 up, and an arbitrary position below them. The new log must
    // continue from sequence 7 whatever that position is.
    const uint64_t old = (uint64_t{5} << 18) + 0x1234;
    l.log.InitGeometry(0x200000, old, 41, false, true);
    CNtfsLogFile& g = l.log;
    // The smallest number of bits that covers the log: 8 << 18 is exactly 0x200000. The sequence
    // number gets the remaining 64 - 18 = 46.
    EXPECT_EQ(g.fileBits, 18u);
    EXPECT_EQ(g.sequenceBits, 46u);
    EXPECT_EQ(g.sequenceNumber, 7u);
    EXPECT_EQ(g.currentLsn, uint64_t{7} << 18);
    // Offset 0 lies in the restart pages, where no record can be, so this starting LSN names no
    // record.
    EXPECT_EQ(g.LsnToOffset(g.currentLsn), 0u);
    // Converting an offset to an LSN and back must not lose anything: 0x1F0048 / 8 = 0x3E009 goes
    // into the low 18 bits and sequence 7 above them.
    EXPECT_EQ(g.LsnToOffset(g.OffsetToLsn(0x1F0048, 7)), 0x1F0048u);
    EXPECT_EQ(g.restartOffset, 0x30u);
    // The record page header is 0x28 bytes long and is followed by nine 2-byte fixup entries, one
    // sequence number and one for each of the 8 sectors. That ends at 0x3A, rounded up to 0x40.
    EXPECT_EQ(g.dataOffset, 0x40u);
    // Each page offers 0x1000 - 0x40 = 0xFC0 bytes, and (0x200000 - 0x4000) / 4096 = 508 pages
    // hold records.
    EXPECT_EQ(g.totalAvailable, 0xFC0u * ((0x200000 - 0x4000) / 4096));
    EXPECT_EQ(g.state, NTFS_LOG_NO_CURRENT_PAGE | NTFS_LOG_MULTI_PAGE);
    bool wrapped = false;
    // The page after 0x1FF000 would start at 0x200000, the end of the log, so the next page is the
    // first record page and the wrap is reported.
    EXPECT_EQ(g.NextPageOf(0x1FF000, &wrapped), 0x4000u);
    EXPECT_TRUE(wrapped);
    const uint8_t* a = g.restartArea.Get();
    ASSERT_NE(a, nullptr);
    // The lists hold client indices. Client 0 heads the free list, and the list of clients in use
    // is empty.
    EXPECT_EQ(NtfsGet16(a + NTFS_RA_FREE_LIST), 0);
    EXPECT_EQ(NtfsGet16(a + NTFS_RA_USE_LIST), NTFS_LOG_NO_CLIENT);
    // The count passed in was 41, and the new restart area holds the next value.
    EXPECT_EQ(NtfsGet32(a + NTFS_RA_OPEN_LOG_COUNT), 42u);
    EXPECT_EQ(NtfsGet16(a + NTFS_RA_RESTART_LENGTH), NTFS_RA_SIZE);
    EXPECT_EQ(NtfsGet64(a + NTFS_RA_FILE_SIZE), 0x200000u);
    EXPECT_EQ(NtfsGet16(g.Client(0) + NTFS_LC_PREV), NTFS_LOG_NO_CLIENT);
    EXPECT_FALSE(g.SelectNtfsClient());  // no client in use yet
}

// --- restart pages ---

TEST(NtfsLogRestart, PageValidityRules) {
    // Both restart pages get the same change, since the scan could otherwise pass over the first
    // and accept the intact second one. The cases keep found apart from seen: a rejected page
    // still proves that something was written to the log.
    SmallLog s;
    struct Case {
        const char* name;
        std::function<void(uint8_t* page)> change;  // on both restart pages
        bool found, seen;
        const char* line;
    };
    // In the changes, 0x30 is the offset of the restart area within the page, and 0x30 + 0x40 that
    // of its first client record. A next index of 0 in client 0 makes it its own successor.
    // Restart offset 0x34 is not a multiple of 8; 0x28 is one, but lies within the fixup array.
    const std::vector<Case> cases = {
        {"as written", nullptr, true, true, nullptr},
        {"version 1.0", [](uint8_t* p) { NtfsPut16(p + NTFS_RP_MINOR, 0); }, false, true, "Invalid restart page header at 0"},
        {"version 2.0", [](uint8_t* p) { NtfsPut16(p + NTFS_RP_MAJOR, 2), NtfsPut16(p + NTFS_RP_MINOR, 0); }, true, true, nullptr},
        {"version 3.1", [](uint8_t* p) { NtfsPut16(p + NTFS_RP_MAJOR, 3); }, false, true, nullptr},
        {"two clients", [](uint8_t* p) { NtfsPut16(p + 0x30 + NTFS_RA_LOG_CLIENTS, 2); }, false, true,
         "Ra->Clients 2 is not supported"},
        {"page size not a power of two", [](uint8_t* p) { NtfsPut32(p + NTFS_RP_LOG_PAGE, 3000); }, false, true, nullptr},
        {"restart offset not aligned", [](uint8_t* p) { NtfsPut16(p + NTFS_RP_RESTART_OFF, 0x34); }, false, true, nullptr},
        {"restart offset inside the array", [](uint8_t* p) { NtfsPut16(p + NTFS_RP_RESTART_OFF, 0x28); }, false, true, nullptr},
        {"file size outside the LSN range", [](uint8_t* p) { NtfsPut64(p + 0x30 + NTFS_RA_FILE_SIZE, 0x1000); }, false, true,
         "Invalid restart area at 0"},
        {"client list loop", [](uint8_t* p) { NtfsPut16(p + 0x30 + 0x40 + NTFS_LC_NEXT, 0); }, false, true, nullptr},
        {"client list head with a previous", [](uint8_t* p) { NtfsPut16(p + 0x30 + 0x40 + NTFS_LC_PREV, 0); }, false, true,
         nullptr},
        {"checked by a disk checker", [](uint8_t* p) { NtfsPut32(p, NTFS_LOG_CHKD), NtfsPut64(p + NTFS_RP_LSN, 77); }, true,
         true, "CHKD at 0"},
        {"never written", [](uint8_t* p) { std::memset(p, 0xFF, 4096); }, false, true, "RCRD signature at offset 4000"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes bytes = s.b.bytes;
        for (uint32_t at : {0u, 4096u}) {
            uint8_t* p = bytes.data() + at;
            // The change has to be made on the plain page and protected afterwards, or the page
            // would be refused as torn before the rule under test is reached.
            ASSERT_EQ(PostReadFixup(p, 4096, false), 1u);
            if (c.change) c.change(p);
            // A page overwritten with 0xFF is left alone: it has to look never written, and
            // protecting it would change its bytes.
            if (NtfsGet32(p) != NTFS_LOG_UNUSED) LogBuilder::Protect(p);
        }
        // The record pages stay: a scan that meets one stops there.
        Log l(bytes);
        NtfsRestartPage rp;
        ASSERT_EQ(l.log.FindRestartPage(uint32_t(bytes.size()), true, &rp), api::OK);
        EXPECT_EQ(rp.found, c.found);
        EXPECT_EQ(rp.seenWritten, c.seen);
        if (c.line) { EXPECT_TRUE(HasLine(l.captured, c.line)); }
        if (std::string(c.name) == "checked by a disk checker") {
            EXPECT_TRUE(rp.checkDisk);
            // The LSN of a page marked CHKD comes from the page header, where the case stored 77,
            // and not from the restart area.
            EXPECT_EQ(rp.lsn, 77u);
        }
    }
}

TEST(NtfsLogRestart, SecondCopyIsNeverLookedForAtZeroAndSizesMustMatchTheOffset) {
    SmallLog s;
    Bytes bytes = s.b.bytes;
    std::memset(bytes.data() + 4096, 0xFF, 4096);  // only page 0 holds a restart page
    Log l(bytes);
    NtfsRestartPage rp;
    // With page 0 the only restart page, the search for the second copy must end empty-handed
    // rather than return the first copy again.
    ASSERT_EQ(l.log.FindRestartPage(uint32_t(bytes.size()), false, &rp), api::OK);
    EXPECT_FALSE(rp.found);
    EXPECT_FALSE(HasLine(l.captured, "RSRT at 0"));

    // A restart page at 512 is one only when its system page is 512.
    Bytes moved = s.b.bytes;
    std::memset(moved.data(), 0xFF, 8192);
    // The page is copied with its fixup in place, so it is intact and merely lies at the wrong
    // offset: its header names system pages of 4096 bytes, but it was found at 512. The message
    // gives that offset in hexadecimal, 200.
    std::memcpy(moved.data() + 512, s.b.bytes.data(), 4096);
    Log m(moved);
    ASSERT_EQ(m.log.FindRestartPage(uint32_t(moved.size()), true, &rp), api::OK);
    EXPECT_FALSE(rp.found);
    EXPECT_TRUE(HasLine(m.captured, "Invalid restart page header at 200"));
}

TEST(NtfsLogRestart, DirtyLogGeometryRefusals) {
    SmallLog s;
    struct Case {
        const char* name;
        std::function<void(uint8_t*)> change;
        // A size of 0 leaves the log at its full length.
        size_t size;
        const char* line;
    };
    const std::vector<Case> cases = {
        {"page size mismatch", [](uint8_t* p) { NtfsPut32(p + NTFS_RP_LOG_PAGE, 8192); }, 0, "Page size mismatch"},
        {"shrunk", nullptr, 0x3F000, "Log file has shrunk without clean shutdown"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes bytes = s.b.bytes;
        if (c.change) {
            ASSERT_EQ(PostReadFixup(bytes.data(), 4096, false), 1u);
            c.change(bytes.data());
            LogBuilder::Protect(bytes.data());
        }
        if (c.size) bytes.resize(c.size);
        Log l(bytes);
        NtfsRestartPage rp;
        // The scan is given the original size even when the bytes were cut, so that the page is
        // found and the refusal is left to LoadRestart.
        ASSERT_EQ(l.log.FindRestartPage(uint32_t(s.b.bytes.size()), true, &rp), api::OK);
        ASSERT_TRUE(rp.found);
        // Set by hand so that LoadRestart gets as far as its own comparison of the sizes, whatever
        // the scan concluded about the restart area.
        rp.validArea = true;
        EXPECT_EQ(l.log.LoadRestart(rp), api::ERR_INCONSISTENT);
        EXPECT_TRUE(HasLine(l.captured, c.line));
    }
}

// --- record and table checks ---

TEST(NtfsLogChecks, LogRecordCheck) {
    struct Case {
        const char* name;
        Bytes data;
        // The transaction is the byte offset of an entry in the transaction table, with 40-byte
        // entries behind a 24-byte header: 24, 64, 104 and so on. Neither 0 nor 30 is one of
        // these.
        uint32_t transaction;
        bool ok;
    };
    Bytes lcnNoTarget = RecordData(0x07, 0x07, 0x28, 0, 1);
    // Two LCNs of 8 bytes behind the 0x20-byte header end at 0x30, exactly the length of the data.
    // The same count in 0x28 bytes must fail, as one of the cases shows.
    Bytes withLcns = RecordData(0x07, 0x07, 0x30, 24 + 40, 2);
    Bytes redoOutside = RecordData(NTFS_OP_COMMIT, 0);
    // The redo data would cover 0x28 to 0x30 of a record that ends at 0x28.
    NtfsPut16(redoOutside.data() + NTFS_NLR_REDO_LENGTH, 8);
    Bytes oddOffset = RecordData(NTFS_OP_COMMIT, 0);
    // 0x2A is not a multiple of 8.
    NtfsPut16(oddOffset.data() + NTFS_NLR_UNDO_OFFSET, 0x2A);
    const std::vector<Case> cases = {
        {"commit without target", RecordData(NTFS_OP_COMMIT, NTFS_OP_NOOP), 24, true},
        {"short", RecordData(NTFS_OP_COMMIT, 0, 0x20), 24, false},
        {"transaction 0", RecordData(NTFS_OP_COMMIT, 0), 0, false},
        {"transaction not an entry", RecordData(NTFS_OP_COMMIT, 0), 30, false},
        {"LCNs without target", lcnNoTarget, 24, false},
        {"page change without target", RecordData(0x0E, 0x0F), 64, false},
        {"unknown codes need no target", RecordData(0x30, 0x31), 64, true},
        {"LCNs with target", withLcns, 64, true},
        {"LCN array beyond the data", RecordData(0x07, 0x07, 0x28, 64, 2), 64, false},
        {"unaligned undo offset", oddOffset, 24, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(NtfsCheckLogRecord(c.data.data(), uint32_t(c.data.size()), c.transaction, NTFS_OA_SIZE, nullptr), c.ok)
            << c.name;
    }
    // Redo data beyond the record passes the check but is not handed out.
    EXPECT_TRUE(NtfsCheckLogRecord(redoOutside.data(), 0x28, 24, 40, nullptr));
    const uint8_t* payload = nullptr;
    uint32_t payloadLength = 1;
    EXPECT_FALSE(NtfsLogRecordPayload(redoOutside.data(), 0x28, true, &payload, &payloadLength));
    // On failure the caller gets no pointer, so it cannot go on with a range outside the record.
    EXPECT_EQ(payload, nullptr);
    Bytes inside = RecordData(NTFS_OP_COMMIT, 0, 0x30);
    NtfsPut16(inside.data() + NTFS_NLR_REDO_LENGTH, 8);
    // Here the 8 bytes from 0x28 end at 0x30, the length of the data, so the payload just fits.
    ASSERT_TRUE(NtfsLogRecordPayload(inside.data(), 0x30, true, &payload, &payloadLength));
    EXPECT_EQ(payload, inside.data() + 0x28);
    EXPECT_EQ(payloadLength, 8u);
    // Passing false asks for the undo data. Its length field is 0, which counts as success with an
    // empty payload, unlike a payload out of range.
    ASSERT_TRUE(NtfsLogRecordPayload(inside.data(), 0x30, false, &payload, &payloadLength));
    EXPECT_EQ(payloadLength, 0u);
    testsupport::CapturedLog log;
    EXPECT_FALSE(NtfsCheckLogRecord(lcnNoTarget.data(), 0x28, 24, 40, &log.log));
    EXPECT_TRUE(HasLine(log, "TargetAttribute 0, 18 28"));
}

// Builds a table as a 24-byte header and count entries. The first four bytes of an entry are
// either the in-use mark or the offset of the next free entry, with 0 ending the list. The list
// heads are taken as given, so broken tables can be made too. There may be fewer marks than
// entries, the rest then being 0, but never more, as they are written without a bound.
Bytes Table(uint16_t entrySize, uint16_t count, std::vector<uint32_t> marks, uint32_t firstFree, uint32_t lastFree) {
    Bytes t(NTFS_RT_HEADER + entrySize * count, 0);
    NtfsPut16(t.data() + NTFS_RT_ENTRY_SIZE, entrySize);
    NtfsPut16(t.data() + NTFS_RT_ENTRIES, count);
    NtfsPut32(t.data() + NTFS_RT_FREE_GOAL, 0xFFFFFFFF);
    NtfsPut32(t.data() + NTFS_RT_FIRST_FREE, firstFree);
    NtfsPut32(t.data() + NTFS_RT_LAST_FREE, lastFree);
    uint16_t used = 0;
    for (size_t i = 0; i < marks.size(); ++i) {
        NtfsPut32(t.data() + NTFS_RT_HEADER + i * entrySize, marks[i]);
        // The comparison adds 1 for an entry in use, so the header's count fits the marks until a
        // test changes it.
        used = uint16_t(used + (marks[i] == NTFS_RT_ENTRY_USED));
    }
    NtfsPut16(t.data() + NTFS_RT_IN_USE, used);
    return t;
}

TEST(NtfsLogChecks, RestartTableCheck) {
    // The offsets of the three entries: 24 for the header, then steps of 40.
    const uint32_t e0 = 24, e1 = 64, e2 = 104;
    struct Case {
        const char* name;
        Bytes table;
        bool ok;
    };
    Bytes tooManyInUse = Table(40, 3, {NTFS_RT_ENTRY_USED, 0, 0}, 0, 0);
    NtfsPut16(tooManyInUse.data() + NTFS_RT_IN_USE, 4);
    // In the first case the list starts at e1 (64), whose mark leads to e2 (104), whose 0 ends it,
    // and e2 is also the recorded last free entry. In the loop case e0, e1 and e2 lead round to e0
    // again. The table is 24 + 3 * 40 = 144 bytes long, so a first free entry at 24 + 120 lies
    // just behind it.
    const std::vector<Case> cases = {
        {"free list in order", Table(40, 3, {NTFS_RT_ENTRY_USED, e2, 0}, e1, e2), true},
        {"all in use", Table(40, 3, {NTFS_RT_ENTRY_USED, NTFS_RT_ENTRY_USED, NTFS_RT_ENTRY_USED}, 0, 0), true},
        {"free list loops", Table(40, 3, {e1, e2, e0}, e0, e2), false},
        {"free list into an entry in use", Table(40, 3, {e1, NTFS_RT_ENTRY_USED, 0}, e0, e0), false},
        {"link between entries", Table(40, 3, {e1 + 4, 0, 0}, e0, e0), false},
        {"first free inside the header", Table(40, 3, {0, 0, 0}, 8, 0), false},
        {"first free past the table", Table(40, 3, {0, 0, 0}, 24 + 120, 0), false},
        {"more in use than entries", tooManyInUse, false},
        {"entry size 0", Table(0, 3, {}, 0, 0), false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(NtfsCheckRestartTable(c.table.data(), uint32_t(c.table.size()), nullptr), c.ok) << c.name;
    }
    // Entries that run past the bytes handed in.
    Bytes cut = Table(40, 3, {0, 0, 0}, 0, 0);
    // One byte short: the header promises 144 bytes but the caller vouches for 143.
    EXPECT_FALSE(NtfsCheckRestartTable(cut.data(), uint32_t(cut.size() - 1), nullptr));
}

TEST(NtfsLogChecks, VersionZeroTablesConvertToTheirVersionOneTwins) {
    // Dirty pages: one in use, one free; two LCN slots.
    Bytes v1 = Table(48, 2, {NTFS_RT_ENTRY_USED, 0}, 24 + 48, 24 + 48);
    Bytes v0 = v1;
    // Despite the names, e1 and e0 are not two entries: both point to the first entry, in the
    // version 1 and the version 0 table.
    uint8_t* e1 = v1.data() + 24;
    NtfsPut32(e1 + NTFS_DP_TARGET_ATTR, 0x40);
    NtfsPut32(e1 + NTFS_DP_LENGTH, 0x2000);
    NtfsPut32(e1 + NTFS_DP_LCN_COUNT, 2);
    NtfsPut64(e1 + NTFS_DP_VCN, 0x1234);
    NtfsPut64(e1 + NTFS_DP_OLDEST_LSN, 0x55667788);
    NtfsPut64(e1 + NTFS_DP_LCNS, 0x99);
    uint8_t* e0 = v0.data() + 24;
    // The first 0x10 bytes are the same in both versions. In version 0 the VCN, the oldest LSN and
    // the LCNs follow at 0x14, 0x1C and 0x24, and the conversion has to move them to their version
    // 1 places.
    std::memcpy(e0, e1, 0x10);
    NtfsPut64(e0 + 0x14, 0x1234);
    NtfsPut64(e0 + 0x1C, 0x55667788);
    NtfsPut64(e0 + 0x24, 0x99);
    NtfsConvertDirtyPagesV0(v0.data());
    // Compares the whole tables, so header, free entry and unused LCN slot must be unharmed and no
    // old bytes may remain in the converted entry.
    EXPECT_EQ(v0, v1);

    // Open attributes: 44-byte entries become the 40-byte layout in place.
    Bytes oa = Table(44, 1, {NTFS_RT_ENTRY_USED}, 0, 0);
    uint8_t* o = oa.data() + 24;
    // The fields are stored at their version 0 offsets, with a different value in each. Old and
    // new layouts overlap, so a field overwritten before it was moved would show up as a wrong
    // value below.
    NtfsPut64(o + 0x08, 0x0005000000000021ull);
    NtfsPut64(o + 0x10, 0xABCDEF);
    o[0x18] = 1;
    NtfsPut32(o + 0x1C, 0xA0);
    NtfsPut32(o + 0x28, 4096);
    NtfsConvertOpenAttributesV0(oa.data());
    EXPECT_EQ(NtfsGet32(o), NTFS_RT_ENTRY_USED);
    EXPECT_EQ(NtfsGet32(o + NTFS_OA_INDEX_BUFFER), 4096u);
    EXPECT_EQ(NtfsGet32(o + NTFS_OA_TYPE), 0xA0u);
    EXPECT_EQ(o[NTFS_OA_BYTE], 1);
    EXPECT_EQ(NtfsGet64(o + NTFS_OA_FILE_REF), 0x0005000000000021ull);
    EXPECT_EQ(NtfsGet64(o + NTFS_OA_LSN), 0xABCDEFu);
    // The pointer field must come out as 0, not as remains of the old layout.
    EXPECT_EQ(NtfsGet64(o + NTFS_OA_POINTER), 0u);
}

TEST(NtfsLogChecks, FixupRoundTripTornSectorAndUnusedPage) {
    Bytes page(4096);
    for (size_t i = 0; i < page.size(); ++i) page[i] = uint8_t(i * 7);
    // The header names the fixup array: at offset 0x28, with 9 entries, one sequence number and
    // one saved word for each of the 4096 / 512 = 8 sectors.
    NtfsPut16(page.data() + 4, 0x28);
    NtfsPut16(page.data() + 6, 9);
    const Bytes plain = page;
    ASSERT_TRUE(PreWriteFixup(page.data(), 4096));
    // PreWriteFixup moves the last two bytes of each sector into the array and puts the sequence
    // number in their place, so the word at 510 no longer holds the data.
    EXPECT_NE(NtfsGet16(page.data() + 510), NtfsGet16(plain.data() + 510));
    Bytes torn = page;
    EXPECT_EQ(PostReadFixup(page.data(), 4096, false), 1u);
    // The comparison starts behind the array, at 0x28 + 9 * 2 = 0x3A, since the array itself keeps
    // the new sequence number and the saved words.
    EXPECT_TRUE(std::equal(page.begin() + 0x3A, page.end(), plain.begin() + 0x3A));
    // One bit of the last word of sector 3 is flipped. It no longer equals the sequence number, as
    // if that sector had not been written with the others, and the result is 2 instead of 1.
    torn[3 * 512 + 510] ^= 1;
    EXPECT_EQ(PostReadFixup(torn.data(), 4096, false), 2u);
    Bytes bad = plain;
    NtfsPut16(bad.data() + 6, 10);  // the array runs past 4096 / 512 + 1 sectors
    EXPECT_FALSE(PreWriteFixup(bad.data(), 4096));
    // A page never written is read as it is.
    Log l(Bytes(0x40000, 0xFF));
    // No restart page is loaded here, so the size of the log is set by hand before ReadPage is
    // called.
    l.log.logSize = 0x40000;
    NtfsLogBuffer out;
    ASSERT_EQ(l.log.ReadPage(0x5000, &out, false, nullptr), api::OK);
    EXPECT_TRUE(std::all_of(out.Get(), out.Get() + out.Size(), [](uint8_t v) { return v == 0xFF; }));
    // ... and a log of nothing else is one never initialised.
    NtfsRestartPage rp;
    ASSERT_EQ(l.log.FindRestartPage(0x40000, true, &rp), api::OK);
    EXPECT_FALSE(rp.found);
    EXPECT_FALSE(rp.seenWritten);
}

TEST(NtfsLogChecks, TablesMadeHereTakeFreeAndGrow) {
    core::TMemMgr mm(nullptr, 0);
    NtfsLogBuffer t;
    ASSERT_TRUE(NtfsRestartTableCreate(&mm, &t, NTFS_TE_SIZE, 5));
    EXPECT_TRUE(NtfsCheckRestartTable(t.Get(), t.Size(), nullptr));
    // Entries are named by their byte offset, so the first one is 24. This also leaves 0 free to
    // mean "none".
    EXPECT_EQ(NtfsRestartTableAllocate(&t), 24u);
    ASSERT_TRUE(NtfsRestartTableTake(&t, 24 + 3 * 40));   // from the middle of the free list
    EXPECT_FALSE(NtfsRestartTableTake(&t, 24 + 3 * 40));  // no longer free
    EXPECT_FALSE(NtfsRestartTableTake(&t, 30));           // not an entry
    EXPECT_TRUE(NtfsRestartTableInUse(t, 24 + 3 * 40));
    // Two entries are in use now, 24 from the allocation and 24 + 3 * 40 = 144 from the take; the
    // two refused takes changed nothing.
    EXPECT_EQ(NtfsGet16(t.Get() + NTFS_RT_IN_USE), 2);
    EXPECT_TRUE(NtfsCheckRestartTable(t.Get(), t.Size(), nullptr));
    // Below the free goal a freed entry goes to the head, else to the tail.
    NtfsPut32(t.Get() + NTFS_RT_FREE_GOAL, 100);
    // With the goal at 100, entry 24 lies below it and becomes the head of the free list. Entry
    // 144 lies above it and goes to the tail.
    NtfsRestartTableFree(&t, 24);
    EXPECT_EQ(NtfsGet32(t.Get() + NTFS_RT_FIRST_FREE), 24u);
    NtfsRestartTableFree(&t, 24 + 3 * 40);
    EXPECT_EQ(NtfsGet32(t.Get() + NTFS_RT_LAST_FREE), 24u + 3 * 40);
    EXPECT_EQ(NtfsGet16(t.Get() + NTFS_RT_IN_USE), 0);
    EXPECT_TRUE(NtfsCheckRestartTable(t.Get(), t.Size(), nullptr));
    // Growth appends to the free list and stops at the limit.
    ASSERT_TRUE(NtfsRestartTableGrow(&mm, &t, 3, 0x1000));
    // 5 + 3 = 8 entries, the last at 24 + 7 * 40 = 304.
    EXPECT_EQ(NtfsGet16(t.Get() + NTFS_RT_ENTRIES), 8);
    EXPECT_EQ(NtfsGet32(t.Get() + NTFS_RT_LAST_FREE), 24u + 7 * 40);
    EXPECT_TRUE(NtfsCheckRestartTable(t.Get(), t.Size(), nullptr));
    // The limit is in bytes: 108 entries would need 24 + 108 * 40 = 4344 of them, more than
    // 0x1000. The failed call must leave the table usable, since the next line allocates from it.
    EXPECT_FALSE(NtfsRestartTableGrow(&mm, &t, 100, 0x1000));
    // All eight entries can be handed out once; after that the answer is 0.
    for (int i = 0; i < 8; ++i) { EXPECT_NE(NtfsRestartTableAllocate(&t), 0u); }
    EXPECT_EQ(NtfsRestartTableAllocate(&t), 0u);
}

// --- the end of the log ---

// A log whose restart area stops three records before the real end: the
// pages after it continue the log.
TEST(NtfsLogEnd, PagesWrittenAfterTheRestartAreaAreFound) {
    LogBuilder b;
    std::vector<uint64_t> lsns;
    for (int i = 0; i < 12; ++i) lsns.push_back(b.Append(RecordData(0, 0, 1500)));
    const uint64_t realEnd = lsns.back();
    b.Finish(lsns[0]);
    // Restart areas that still name the eighth record as the last.
    b.NameLast(lsns[7], 1500);
    Log l(b.bytes, true);
    // Loading takes the last LSN from the restart area as it stands. FindLastLsn then reads on
    // from there and finds lsns[8] to lsns[11].
    ASSERT_EQ(l.Load(), api::OK);
    EXPECT_EQ(l.log.currentLsn, lsns[7]);
    ASSERT_EQ(l.log.FindLastLsn(), api::OK);
    EXPECT_EQ(l.log.currentLsn, realEnd);
    // The new end has to reach the restart area too, not just the object, because that is what
    // gets written to the restart pages.
    EXPECT_EQ(NtfsGet64(l.log.restartArea.Get() + NTFS_RA_CURRENT_LSN), realEnd);
    // The last record ends in the middle of its page, so the next one continues there: nextPage
    // names this same page, and the state says that it has room.
    EXPECT_EQ(l.log.nextPage, b.at & ~4095u);
    EXPECT_TRUE(l.log.state & NTFS_LOG_PAGE_HAS_ROOM);
}

// A version 1.1 log whose last page was torn; its newer tail copy (at page 2
// or 3) holds what the page should.
struct TailedLog {
    // The order matters: the intact last page is saved and copied to 0x3000 before the page in its
    // home place is made stale. Otherwise the copy would be as old as the page it is meant to
    // replace.
    TailedLog() {
        for (int i = 0; i < 6; ++i) lsns.push_back(b.Append(RecordData(0, 0, 1500)));
        b.Finish(lsns[0]);
        lastPage = b.at & ~4095u;
        // Restart areas naming the fifth record; the page of the sixth reads
        // as an older page of that place (from an earlier write of it).
        b.NameLast(lsns[4], 1500);
        home = Bytes(b.bytes.begin() + lastPage, b.bytes.begin() + lastPage + 4096);
        std::memcpy(b.bytes.data() + 0x3000, home.data(), 4096);
        // In a version 1.1 tail copy this field does not hold an LSN but the offset of the page
        // the copy belongs to.
        b.Rewrite(0x3000, [&](uint8_t* copy) { NtfsPut64(copy + NTFS_RCRD_LAST_LSN, lastPage); });
        // The home page itself is stale: its last LSN is one of an older pass.
        b.Rewrite(lastPage, [](uint8_t* p) {
            NtfsPut64(p + NTFS_RCRD_LAST_LSN, 5);
            NtfsPut64(p + NTFS_RCRD_LAST_END_LSN, 5);
        });
    }
    LogBuilder b;
    std::vector<uint64_t> lsns;
    uint32_t lastPage = 0;
    Bytes home;
};

TEST(NtfsLogEnd, NewerTailCopyIsWrittenHomeOnAWritableLog) {
    TailedLog t;
    Log l(t.b.bytes);
    ASSERT_EQ(l.Load(), api::OK);
    ASSERT_EQ(l.log.FindLastLsn(), api::OK);
    EXPECT_EQ(l.log.currentLsn, t.lsns.back());
    // The offset is printed in hexadecimal without leading zeros, to match the text of the
    // message.
    EXPECT_TRUE(HasLine(l.captured, "Copying tail page to 0x" + [&] {
        char s[16];
        std::snprintf(s, sizeof(s), "%x", t.lastPage);
        return std::string(s);
    }()));
    uint8_t* p = l.bytes.data() + t.lastPage;
    ASSERT_EQ(PostReadFixup(p, 4096, false), 1u);
    // The field held the home offset in the copy. Once written home it must be an LSN again, or
    // the page could not be judged by its age later.
    EXPECT_EQ(NtfsGet64(p + NTFS_RCRD_LAST_LSN), t.lsns.back());
    EXPECT_EQ(NtfsGet64(p + NTFS_RCRD_LAST_END_LSN), t.lsns.back());
    // The page now counts as a transfer of its own, one page long.
    EXPECT_EQ(NtfsGet16(p + NTFS_RCRD_PAGE_COUNT), 1);
}

// After a replay the log is closed cleanly: a later scan finds the client
// free and nothing to replay.
TEST(NtfsLogEnd, CleanRestartPagesCloseTheLog) {
    SmallLog s;
    Log l(s.b.bytes);
    ASSERT_EQ(l.Load(), api::OK);
    // Read before the call, so that the increase by one can be checked in the written pages.
    const uint32_t count = NtfsGet32(l.log.restartArea.Get() + NTFS_RA_OPEN_LOG_COUNT);
    ASSERT_EQ(l.log.WriteCleanRestartPages(), api::OK);
    // Each copy is looked up separately, page 0 as the first and page 4096 as the second. Both
    // must describe a closed log, since a later scan may have to rely on either.
    for (uint32_t copy : {0u, 1u}) {
        Log again(l.bytes);
        NtfsRestartPage rp;
        ASSERT_EQ(again.log.FindRestartPage(uint32_t(l.bytes.size()), copy == 0, &rp), api::OK);
        ASSERT_TRUE(rp.found && rp.validArea);
        EXPECT_EQ(rp.offset, copy * 4096);
        const uint8_t* ra = rp.page.Get() + NtfsGet16(rp.page.Get() + NTFS_RP_RESTART_OFF);
        EXPECT_EQ(NtfsGet16(ra + NTFS_RA_USE_LIST), NTFS_LOG_NO_CLIENT);
        EXPECT_EQ(NtfsGet16(ra + NTFS_RA_FREE_LIST), 0);
        EXPECT_EQ(NtfsGet16(ra + NTFS_RA_FLAGS), 2);
        EXPECT_EQ(NtfsGet32(ra + NTFS_RA_OPEN_LOG_COUNT), count + 1);
        // The restart pages carry the LSN of the last record, so closing the log does not move its
        // end.
        EXPECT_EQ(rp.lsn, s.b.last);
    }
}

TEST(NtfsLogEnd, TailsOnAReadOnlyLogAreReportedAndNothingIsWritten) {
    TailedLog t;
    Log l(t.b.bytes, true);
    ASSERT_EQ(l.Load(), api::OK);
    // The tail copy is newer than its home page and would have to be written there. The read-only
    // log gets a status of its own for this, so the caller can tell it from a damaged log.
    EXPECT_EQ(l.log.FindLastLsn(), api::ERR_WRITEPROTECTED);
    EXPECT_TRUE(HasLine(l.captured, "Journal has tails"));
    EXPECT_EQ(l.bytes, t.b.bytes);
}

// A version 2.0 log whose last transfer of several pages never reached its
// home pages: the tail copies (pages 2 and up) stand in for them one after
// the other and are written home.
TEST(NtfsLogEnd, VersionTwoTailCopiesStandInForTheirHomePages) {
    for (bool readOnly : {false, true}) {
        SCOPED_TRACE(readOnly ? "read-only" : "writable");
        // Pages 2 and up hold the tail copies, so the records start 34 pages in, at 0x22000.
        LogBuilder b(0x40000, 34 * 4096);
        std::vector<uint64_t> lsns;
        for (int i = 0; i < 3; ++i) lsns.push_back(b.Append(RecordData(0, 0, 1500)));
        // The page on which the third record ended. It belongs to the transfer, because the
        // following records begin on it.
        const uint32_t start = b.at & ~4095u;
        for (int i = 0; i < 5; ++i) lsns.push_back(b.Append(RecordData(0, 0, 1500)));
        // The pages from start on are numbered as one transfer: they share the same count, and the
        // positions run from 1 to count.
        uint16_t count = 0, pos = 1;
        for (auto& [offset, page] : b.pages) count = uint16_t(count + (offset >= start));
        for (auto& [offset, page] : b.pages) {
            if (offset >= start) page.count = count, page.pos = pos++;
        }
        b.Finish(lsns[0], 0, 2, 0);
        b.NameLast(lsns[2], 1500);
        std::vector<Bytes> homes;
        uint32_t k = 0;
        for (uint32_t home = start; home < start + count * 4096u; home += 4096, ++k) {
            // The intact pages are kept for the comparison at the end, before their home places
            // are made stale.
            homes.emplace_back(b.bytes.begin() + home, b.bytes.begin() + home + 4096);
            std::memcpy(b.bytes.data() + (2 + k) * 4096, homes.back().data(), 4096);
            // Unlike version 1.1, a version 2.0 copy names its home in a separate field, so its
            // last LSN remains an LSN.
            b.Rewrite((2 + k) * 4096, [&](uint8_t* copy) { NtfsPut32(copy + NTFS_RCRD_V2_HOME, home); });
            b.Rewrite(home, [](uint8_t* p) {
                NtfsPut64(p + NTFS_RCRD_LAST_LSN, 5);
                NtfsPut64(p + NTFS_RCRD_LAST_END_LSN, 5);
            });
        }
        Log l(b.bytes, readOnly);
        ASSERT_EQ(l.Load(), api::OK);
        ASSERT_EQ(l.log.majorVersion, 2);
        if (readOnly) {
            EXPECT_EQ(l.log.FindLastLsn(), api::ERR_WRITEPROTECTED);
            EXPECT_EQ(l.bytes, b.bytes);
            continue;
        }
        ASSERT_EQ(l.log.FindLastLsn(), api::OK);
        EXPECT_EQ(l.log.currentLsn, lsns.back());
        for (uint32_t i = 0; i < count; ++i) {
            uint8_t* p = l.bytes.data() + start + i * 4096;
            ASSERT_EQ(PostReadFixup(p, 4096, false), 1u);
            EXPECT_EQ(NtfsGet64(p + NTFS_RCRD_LAST_LSN), NtfsGet64(homes[i].data() + NTFS_RCRD_LAST_LSN)) << i;
            // The home field has a meaning only in a tail copy and must be cleared when the page
            // is written to its place.
            EXPECT_EQ(NtfsGet32(p + NTFS_RCRD_V2_HOME), 0u);
            EXPECT_EQ(NtfsGet16(p + NTFS_RCRD_PAGE_COUNT), 1);
        }
    }
}

// A multi-page transfer torn after its first page: the rest of it is marked
// "BAAD"; a page beyond it that carries an LSN of this pass makes the log
// fatally flawed.
TEST(NtfsLogEnd, TornTransferIsInvalidatedOrFatal) {
    for (bool laterPage : {false, true}) {
        SCOPED_TRACE(laterPage ? "written page after the transfer" : "clean end");
        LogBuilder b;
        std::vector<uint64_t> lsns;
        for (int i = 0; i < 3; ++i) lsns.push_back(b.Append(RecordData(0, 0, 1500)));
        // The third record, which the restart area will name as the last, ends on this page, so
        // the torn transfer begins with a page that is still good.
        const uint32_t start = b.at & ~4095u;
        for (int i = 0; i < 5; ++i) lsns.push_back(b.Append(RecordData(0, 0, 1500)));
        // The pages from start on were one transfer of three pages.
        uint32_t pos = 1;
        for (auto& [offset, page] : b.pages)
            if (offset >= start) page.count = 3, page.pos = uint16_t(pos++);
        // Appended after the page counts were set, so the new pages this long record runs onto are
        // not part of the transfer. They lie beyond it with LSNs of the current pass.
        if (laterPage) lsns.push_back(b.Append(RecordData(0, 0, 6000)));
        b.Finish(lsns[0]);
        b.NameLast(lsns[2], 1500);
        // The second page of the transfer never reached the disk: it holds an
        // older pass's page.
        b.Rewrite(start + 4096, [](uint8_t* torn) { NtfsPut64(torn + NTFS_RCRD_LAST_LSN, 3); });
        Log l(b.bytes);
        ASSERT_EQ(l.Load(), api::OK);
        const api::status_t st = l.log.FindLastLsn();
        if (laterPage) {
            // A current page beyond a torn one means that later data did reach the disk. The
            // missing page then cannot be taken for an unfinished last write, and the log is
            // refused.
            EXPECT_EQ(st, api::ERR_INCONSISTENT);
            EXPECT_TRUE(HasLine(l.captured, "Log file is fatally flawed"));
            continue;
        }
        ASSERT_EQ(st, api::OK);
        // The log goes on from the page of the last good record, not from behind the torn
        // transfer.
        EXPECT_EQ(l.log.nextPage & ~4095u, start);
        // No page of the torn transfer after the good one reads as a log page.
        for (uint32_t at = start + 4096; at < start + 3 * 4096; at += 4096) {
            // The signature is in the first four bytes, which the fixup does not touch, so it can
            // be read without restoring the sector ends.
            const uint32_t sig = NtfsGet32(l.bytes.data() + at);
            EXPECT_NE(sig, NTFS_LOG_RCRD) << std::hex << at;
        }
    }
}

} // namespace
