// The NTFS own journal on memory devices: sizes, the write/commit/flush
// cycle, reads through held blocks, and replays of journals built here
// (byte-swapped, damaged, wrapped, with extra transactions past the end).
#include <gtest/gtest.h>
#include <cstring>
#include <functional>
#include <vector>
#include "capture_log.h"
#include "core/memmgr.h"
#include "fslib/jnlformat.h"
#include "fslib/ntfsjournal.h"
#include "ntfs_test_util.h"

namespace {

using namespace VORN;
using ntfstest::Bytes;

// The test blocks equal 4096-byte clusters on 512-byte sectors, so the 4 MiB disk has blocks 0 to
// 1023 and the journal area takes 256 to 511. Home blocks used by the tests must stay below 256,
// or replayed data would land on the journal itself.
constexpr uint32_t kB = 4096, kS = 512;
constexpr uint64_t kArea = 1u << 20;     // the journal area at byte 1 MiB
constexpr uint64_t kAreaBytes = 1u << 20;
constexpr uint64_t kDisk = 4u << 20;

// One transaction to be laid down by JournalBuilder::Add. The two bad flags damage stored
// checksums and leave the data bytes intact, so a replay has to notice the mismatch by computing
// the sum again.
struct Txn {
    std::vector<std::pair<uint64_t, Bytes>> entries; // block number, data (a multiple of kB)
    uint32_t sequence = 0;
    uint32_t flags = JNL_BL_CHECKSUMS | JNL_BL_FIRST;
    bool badChecksum = false;
    bool badData = false;
};

uint16_t Sw16(uint16_t v, bool s) { return s ? __builtin_bswap16(v) : v; }
uint32_t Sw32(uint32_t v, bool s) { return s ? __builtin_bswap32(v) : v; }
uint64_t Sw64(uint64_t v, bool s) { return s ? __builtin_bswap64(v) : v; }
// Copies in host byte order without needing alignment. The field width on disk comes from T, which
// is why callers cast to the exact type first.
template <class T> void Put(uint8_t* p, T v) { std::memcpy(p, &v, sizeof v); }

// Journal bytes written as another system would: header at the area start,
// transactions from 'at' on, wrapping at 'size' back to jhdr.
class JournalBuilder {
public:
    // Keeps a reference to the disk bytes, so the vector must outlive the builder. The sizes given
    // here shape both the transactions and the header, which keeps the two consistent.
    JournalBuilder(Bytes& disk, uint64_t size, uint32_t blhdr = 2 * kB, uint32_t jhdr = kB)
        : m_disk(disk), m_size(size), m_blhdr(blhdr), m_jhdr(jhdr) {}
    // Advances 'at', an offset relative to the area, by n bytes. Wrapping goes to m_jhdr and not
    // to 0, because the journal header lies at the start and must survive.
    void WriteWrapped(uint64_t& at, const uint8_t* p, size_t n) {
        for (size_t i = 0; i < n; i++) {
            if (at >= m_size) at = m_jhdr;
            m_disk[kArea + at] = p[i];
            at++;
        }
        // Wraps once more after the last byte, so an offset handed back or stored as the header's
        // end is never equal to m_size.
        if (at >= m_size) at = m_jhdr;
    }
    // Writes a block list followed by the data of its entries and returns the offset behind them,
    // ready for the next Add or for Header. With the default 8 KiB list, a transaction of one
    // block takes 8192 + 4096 = 12288 bytes, so from 4096 it ends at 16384.
    uint64_t Add(uint64_t at, const Txn& t, bool swap = false) {
        Bytes bl(m_blhdr, 0xFF);
        // Each slot is 16 bytes and the list's own header uses up one of them: 8192 / 16 - 1 =
        // 511.
        const uint16_t maxBlocks = uint16_t(m_blhdr / 16 - 1);
        uint32_t used = m_blhdr;
        std::memset(bl.data(), 0, 32);
        for (size_t i = 0; i < t.entries.size(); i++) {
            // Data entries begin at byte 32. Bytes 0 to 15 are the list header, and the slot after
            // it carries the sequence number in its last four bytes.
            uint8_t* e = bl.data() + 16 * (i + 2);
            const Bytes& d = t.entries[i].second;
            // The sum is taken over the raw data, which is not swapped. Only the stored number
            // changes byte order.
            uint32_t sum = JnlChecksum(d.data(), uint32_t(d.size()));
            if (t.badData && i == 0) sum ^= 1;
            Put(e, Sw64(t.entries[i].first, swap));
            Put(e + 8, Sw32(uint32_t(d.size()), swap));
            Put(e + 12, Sw32(sum, swap));
            used += uint32_t(d.size());
        }
        Put(bl.data(), Sw16(maxBlocks, swap));
        // The count includes the reserved slot that holds the sequence, so two data entries are
        // stored as 3.
        Put(bl.data() + 2, Sw16(uint16_t(t.entries.size() + 1), swap));
        Put(bl.data() + 4, Sw32(used, swap));
        Put(bl.data() + 12, Sw32(t.flags, swap));
        Put(bl.data() + 28, Sw32(t.sequence, swap));
        // Covers the first 32 bytes as they lie on disk, already swapped, with the checksum field
        // still zero. It therefore has to follow the other Puts. The data entries from byte 32 on
        // are outside this sum.
        uint32_t sum = JnlChecksum(bl.data(), 32);
        if (t.badChecksum) sum ^= 0x100;
        Put(bl.data() + 8, Sw32(sum, swap));
        WriteWrapped(at, bl.data(), bl.size());
        for (const auto& e : t.entries) WriteWrapped(at, e.second.data(), e.second.size());
        return at;
    }
    // Writes the journal header. 'start' and 'end' are offsets within the area, and equal values
    // mean an empty journal. Callers pass the result of Add as 'end', so the transactions are in
    // place before the header is.
    void Header(uint64_t start, uint64_t end, uint32_t sequence, bool swap = false) {
        uint8_t* h = m_disk.data() + kArea;
        std::memset(h, 0, kS);
        Put(h, Sw32(JNL_MAGIC, swap));
        Put(h + 4, Sw32(JNL_ENDIAN, swap));
        Put(h + 8, Sw64(start, swap));
        Put(h + 16, Sw64(end, swap));
        Put(h + 24, Sw64(m_size, swap));
        Put(h + 32, Sw32(m_blhdr, swap));
        Put(h + 40, Sw32(m_jhdr, swap));
        Put(h + 44, Sw32(sequence, swap));
        // Has to come last, while its own field at 36 is still zero from the memset. The sum spans
        // bytes 0 to 43, so the sequence at 44 is not covered.
        Put(h + 36, Sw32(JnlChecksum(h, 44), swap));
    }

private:
    Bytes& m_disk;
    uint64_t m_size;
    uint32_t m_blhdr, m_jhdr;
};

Bytes Fill(uint8_t v, uint32_t blocks = 1) { return Bytes(size_t(blocks) * kB, v); }

class NtfsJournal : public ::testing::Test {
public:
    NtfsJournal() : dev(Bytes(kDisk, 0)) {}
    // Replaces the journal object but keeps device bytes, log lines and 'state', which is how a
    // test plays the next mount. Flags left in 'state' by an earlier object carry over.
    JnlNtfs* Make() {
        jnl = std::make_unique<JnlNtfs>(&mm, &cap.log, nullptr, &dev, &state, nullptr);
        jnl->SetGeometry(kB, kS, kDisk);
        return jnl.get();
    }
    // Opens and replays; the status of the replay.
    api::status_t OpenReplay() {
        Make();
        // EXPECT and not ASSERT, because the gtest ASSERT macros need a function returning void.
        EXPECT_EQ(jnl->OpenArea(kArea, kAreaBytes), api::OK);
        return jnl->Replay();
    }
    // Decodes the header from the device bytes, not from the journal object, so it shows what a
    // later mount would find.
    JnlHeader DiskHeader(bool* swappedOut = nullptr) {
        JnlHeader h{};
        // Starts as true so that a decoder that fails to set it is noticed where a test expects
        // native order.
        bool swapped = true;
        JnlDecodeHeader(dev.Memory().data() + kArea, 0, &h, &swapped, nullptr);
        if (swappedOut) *swappedOut = swapped;
        return h;
    }
    bool Block(uint64_t block, uint8_t v, uint32_t blocks = 1) {
        for (uint64_t i = 0; i < uint64_t(blocks) * kB; i++)
            if (dev.Memory()[block * kB + i] != v) return false;
        return true;
    }
    // Searches the lines logged since the last clear, so a test that loops over cases must clear
    // them or an earlier case could satisfy the search.
    bool Has(const std::string& text) {
        for (const auto& l : cap.stream.lines)
            if (l.find(text) != std::string::npos) return true;
        return false;
    }
    core::TMemMgr mm{nullptr, 0};
    testsupport::CapturedLog cap{"jnl", 0xFF};
    ntfstest::ImageDevice dev;
    uint64_t state = 0;
    // Declared last so that it is destroyed first: it was given pointers to mm, the log, dev and
    // state, which must still exist then.
    std::unique_ptr<JnlNtfs> jnl;
};

TEST(JnlFormat, ChecksumKnownValue) {
    // Pins the algorithm to an absolute value. The journals built above use the same JnlChecksum
    // as the code under test, so they would not reveal a change to it.
    EXPECT_EQ(JnlChecksum("abc", 3), 0xFF9E5ED9u);
    JnlHeader h{JNL_MAGIC, JNL_ENDIAN, 4096, 8192, 1 << 20, 4096, 0, 4096, 7};
    uint8_t disk[48];
    JnlEncodeHeader(&h, disk);
    EXPECT_EQ(std::memcmp(disk, "\x78\x4C\x4E\x4A", 4), 0);
    JnlHeader back{};
    bool swapped = true;
    uint32_t computed = 0;
    JnlDecodeHeader(disk, 0, &back, &swapped, &computed);
    EXPECT_FALSE(swapped);
    // The header went in with checksum 0, so this also shows that encoding fills in the field.
    EXPECT_EQ(back.checksum, computed);
    EXPECT_EQ(back.end, 8192u);
}

TEST_F(NtfsJournal, SizesFollowSectorAndBlockSize) {
    // In each row trBlocks times the block size is 256 KiB: 64 blocks of 4096 or 256 of 1024. The
    // 64 KiB cluster still gives 4096-byte blocks, since 2 MiB / 512 = 4096. The list size follows
    // the sector: 8192 for 512-byte sectors, 4096 for 4096-byte ones.
    struct Case {
        uint32_t cluster, sector;
        uint64_t area;
        uint32_t trBlocks, blhdr, blocks;
    } cases[] = {
        {4096, 512, 64u << 20, 64, 8192, 16384},
        {4096, 4096, 64u << 20, 64, 4096, 16384},
        {1024, 512, 4u << 20, 256, 8192, 4096},
        {65536, 512, 2u << 20, 64, 8192, 512},
    };
    for (const Case& c : cases) {
        Make();
        jnl->SetGeometry(c.cluster, c.sector, kDisk);
        ASSERT_EQ(jnl->OpenArea(kArea, c.area), api::OK);
        EXPECT_TRUE(state & NTFS_JNL_HEADER_NEW);
        ASSERT_EQ(jnl->InitSizes(), api::OK);
        EXPECT_EQ(jnl->transactionBlocks(), c.trBlocks) << c.cluster << "/" << c.sector;
        EXPECT_EQ(jnl->header().blhdrSize, c.blhdr) << c.cluster << "/" << c.sector;
        EXPECT_EQ(jnl->journalBlocks(), c.blocks) << c.cluster << "/" << c.sector;
        // An empty journal has start equal to end, here at the first block after the header.
        EXPECT_EQ(jnl->header().start, jnl->blockSize());
        EXPECT_EQ(jnl->header().end, jnl->blockSize());
    }
    // Nothing was written by opening and sizing.
    EXPECT_TRUE(dev.writes.empty());
}

// Opens a fresh journal, sized and active.
#define ACTIVE_JOURNAL()                                      \
    Make();                                                   \
    ASSERT_EQ(jnl->OpenArea(kArea, kAreaBytes), api::OK);     \
    ASSERT_EQ(jnl->InitSizes(), api::OK);                     \
    state |= NTFS_JNL_ACTIVE

TEST_F(NtfsJournal, WritesAreHeldCommittedFlushedAndMergedIntoOneEntry) {
    // Gives each block its own number as content, limited to 7 bits. The values journaled later,
    // 0xA1, 0xB2 and 0xC3, have the top bit set and so cannot be mistaken for device bytes.
    for (uint64_t i = 0; i < kDisk / kB; i++) std::memset(dev.Memory().data() + i * kB, int(i & 0x7F), kB);
    ACTIVE_JOURNAL();
    EXPECT_EQ(jnl->WriteBlock(40 * kB, Fill(1).data(), kB), api::ERR_INVALIDARG); // outside a transaction
    jnl->Begin();
    const Bytes three = Fill(0xA1, 3);
    ASSERT_EQ(jnl->WriteBlock(40 * kB, three.data(), 3 * kB), api::OK);
    // The first journaled write emptied the area and wrote the header.
    EXPECT_EQ(dev.Memory()[kArea + 2 * kB], 0xFF);
    EXPECT_EQ(DiskHeader().start, kB);
    EXPECT_FALSE(state & NTFS_JNL_HEADER_NEW);
    // A partial block is completed from the device; two writes, one block.
    const Bytes part(1024, 0xB2);
    ASSERT_EQ(jnl->WriteBlock(50 * kB + 1024, part.data(), 1024), api::OK);
    ASSERT_EQ(jnl->WriteBlock(50 * kB + 3072, part.data(), 1024), api::OK);
    // Three whole blocks plus block 50, which counts once although two writes touched it.
    EXPECT_EQ(jnl->openCount(), 4u);
    // Reads see the held bytes, and device bytes at their own offset.
    Bytes r(kB);
    ASSERT_EQ(jnl->Read(50 * kB, r.data(), kB), api::OK);
    EXPECT_EQ(r[0], 50);
    EXPECT_EQ(r[1024], 0xB2);
    EXPECT_EQ(r[2048], 50);
    ASSERT_EQ(jnl->Read(60 * kB + 1024, r.data(), 1024), api::OK);
    EXPECT_EQ(r[0], 60);
    // Home blocks stay untouched while the transaction is held in memory.
    EXPECT_TRUE(Block(40, 40));
    ASSERT_EQ(jnl->Commit(), api::OK);
    EXPECT_EQ(jnl->committedCount(), 4u);
    // A second transaction rewrites a committed block: the newer one wins.
    jnl->Begin();
    const Bytes newer = Fill(0xC3);
    ASSERT_EQ(jnl->WriteBlock(41 * kB, newer.data(), kB), api::OK);
    ASSERT_EQ(jnl->Commit(), api::OK);
    // Block 41 was already committed, so its data is replaced and the count does not grow.
    EXPECT_EQ(jnl->committedCount(), 4u);
    EXPECT_TRUE(Block(41, 41));
    // Home writes fail: the journal keeps the transaction.
    dev.failFromWrite = int(dev.writes.size()) + 3 + 4 + 1;
    EXPECT_EQ(jnl->Flush(), api::ERR_WRITE);
    EXPECT_TRUE(state & NTFS_JNL_INVALID);
    const JnlHeader kept = DiskHeader();
    EXPECT_NE(kept.start, kept.end);
    // The transaction as written: entries of 3 and 1 blocks.
    JnlBlockList l;
    uint32_t computed = 0;
    JnlDecodeBlockList(dev.Memory().data() + kArea + kB, false, &l, &computed);
    EXPECT_EQ(l.checksum, computed);
    EXPECT_EQ(l.numBlocks, 3);
    // 8192 / 16 - 1 = 511 slots, the same rule that JournalBuilder uses.
    EXPECT_EQ(l.maxBlocks, 2 * kB / 16 - 1);
    EXPECT_EQ(l.flags, 3u);
    // Index 1 is the first data entry, as slot 0 is reserved. Blocks 40 to 42 share one entry
    // although 41 came from the second transaction.
    EXPECT_EQ(JnlDecodeEntry(dev.Memory().data() + kArea + kB, 1, false).size, 3 * kB);
    EXPECT_EQ(JnlDecodeEntry(dev.Memory().data() + kArea + kB, 1, false).block, 40u);
    EXPECT_EQ(JnlDecodeEntry(dev.Memory().data() + kArea + kB, 2, false).block, 50u);
    jnl->Close();
    // The next mount replays it: one device write for the merged entry.
    dev.failFromWrite = -1;
    // Forgets the earlier writes so that the search for the merged write sees just those of the
    // replay.
    dev.writes.clear();
    ASSERT_EQ(OpenReplay(), api::OK);
    EXPECT_TRUE(Block(40, 0xA1));
    EXPECT_TRUE(Block(41, 0xC3));
    EXPECT_TRUE(Block(42, 0xA1));
    EXPECT_EQ(dev.Memory()[50 * kB], 50);
    EXPECT_EQ(dev.Memory()[50 * kB + 1024], 0xB2);
    bool merged = false;
    // Each record is an offset and a length: blocks 40 to 42 must go home as one write of 12288
    // bytes at 163840.
    for (const auto& w : dev.writes) merged |= w.first == 40 * kB && w.second == 3 * kB;
    EXPECT_TRUE(merged);
    EXPECT_EQ(DiskHeader().start, DiskHeader().end);
}

TEST_F(NtfsJournal, FlushWritesHomeAndEmptiesTheJournal) {
    ACTIVE_JOURNAL();
    jnl->Begin();
    // The temporary vector is gone after this statement, so the data checked after the flush must
    // come from a copy the journal made.
    ASSERT_EQ(jnl->WriteBlock(70 * kB, Fill(0x5A, 2).data(), 2 * kB), api::OK);
    ASSERT_EQ(jnl->Commit(), api::OK);
    ASSERT_EQ(jnl->Flush(), api::OK);
    EXPECT_TRUE(Block(70, 0x5A, 2));
    // The emptied journal starts again right after its header instead of continuing behind the
    // flushed transaction.
    EXPECT_EQ(DiskHeader().start, kB);
    EXPECT_EQ(DiskHeader().end, kB);
    EXPECT_TRUE(Has("jnlntfs+"));
    // An empty transaction commits without writing.
    jnl->Begin();
    EXPECT_EQ(jnl->Commit(), api::OK);
    EXPECT_EQ(jnl->committedCount(), 0u);
    // An abandoned transaction drops its blocks.
    jnl->Begin();
    ASSERT_EQ(jnl->WriteBlock(80 * kB, Fill(0x11).data(), kB), api::OK);
    // Ending without a Commit is what discards the open blocks.
    EXPECT_EQ(jnl->EndTransaction(), api::OK);
    EXPECT_EQ(jnl->openCount(), 0u);
}

TEST_F(NtfsJournal, TooBigWritesAreRefused) {
    Make();
    // 512 KiB makes 128 blocks, just twice the 64-block transaction limit, so both limits can be
    // reached with two writes.
    ASSERT_EQ(jnl->OpenArea(kArea, 512u << 10), api::OK);
    ASSERT_EQ(jnl->InitSizes(), api::OK);
    state |= NTFS_JNL_ACTIVE;
    const uint32_t T = jnl->transactionBlocks();
    ASSERT_EQ(T, 64u);
    ASSERT_EQ(jnl->journalBlocks(), 128u);
    jnl->Begin();
    const Bytes big = Fill(1, T);
    // A write of exactly T blocks is already refused; T - 1 is the largest accepted. The message
    // mixes units, in hex: 40000 is 262144 bytes and 40 is 64 blocks.
    EXPECT_EQ(jnl->WriteBlock(0, big.data(), T * kB), api::ERR_NOTRECOGNIZED);
    EXPECT_TRUE(Has("Transaction too big: 40000 > tr buffer 40 blocks"));
    EXPECT_EQ(jnl->openCount(), 0u);
    EXPECT_EQ(jnl->WriteBlock(0, big.data(), (T - 1) * kB), api::OK);
    // 128 blocks: a second such write would leave no room for its lists.
    EXPECT_EQ(jnl->WriteBlock(T * kB, big.data(), (T - 1) * kB), api::ERR_NOTRECOGNIZED);
    // 63 blocks are held and 3f000 is another 63 blocks in bytes. Their sum of 126 is below the
    // limit of 7f, or 127, so the refusal depends on the space for block lists being counted too.
    EXPECT_TRUE(Has("Transaction too big: 3f + 3f000 >= 7f blocks"));
    // A refused write leaves the blocks already held in the transaction as they were.
    EXPECT_EQ(jnl->openCount(), T - 1);
}

TEST_F(NtfsJournal, ReplaysTransactionsInJournalOrder) {
    JournalBuilder b(dev.Memory(), kAreaBytes);
    Txn t1, t2, t3;
    t1.sequence = 5;
    t1.entries = {{100, Fill(1, 3)}, {200, Fill(2)}};
    t2.sequence = 6;
    // The JNL_NO_HOME entry takes up a block of journal space but has no target. Replay must step
    // over its data to find t3.
    t2.entries = {{101, Fill(3)}, {200, Fill(4)}, {JNL_NO_HOME, Fill(9)}};
    t3.sequence = 7;
    t3.entries = {{100, Fill(5, 3)}};
    uint64_t at = kB;
    at = b.Add(at, t1);
    at = b.Add(at, t2);
    at = b.Add(at, t3);
    // With 8 KiB lists the transactions end at 28672, 49152 and 69632. The header's sequence, 8,
    // is one above the last transaction's.
    b.Header(kB, at, 8);
    ASSERT_EQ(OpenReplay(), api::OK);
    // The later 3-block copy is applied after the single block of t2.
    EXPECT_TRUE(Block(100, 5, 3));
    EXPECT_TRUE(Block(200, 4));
    EXPECT_EQ(DiskHeader().start, DiskHeader().end);
    EXPECT_TRUE(Has("Journal replay done."));
}

// Each case builds a journal on a zeroed disk, replays it, and checks the status, the home blocks
// and a log line. A home block still reading 0 means that its transaction was not applied.
TEST_F(NtfsJournal, ReplayCases) {
    struct Case {
        const char* name;
        std::function<void(JournalBuilder&)> build;
        api::status_t status;
        std::function<bool(NtfsJournal*)> check;
        const char* text;
    };
    auto txn = [](uint32_t seq, uint64_t block, uint8_t v) {
        Txn t;
        t.sequence = seq;
        t.entries = {{block, Fill(v)}};
        return t;
    };
    const Case cases[] = {
        {"byte-swapped",
         [&](JournalBuilder& b) { b.Header(kB, b.Add(kB, txn(3, 100, 0x42), true), 4, true); }, api::OK,
         [](NtfsJournal* t) { return t->Block(100, 0x42); }, "Journal replay done."},
        {"bad checksum at start",
         [&](JournalBuilder& b) {
             // With a damaged list right at the start there is nothing to replay, and that counts
             // as success with an empty journal, not as an error.
             Txn t = txn(3, 100, 0x42);
             t.badChecksum = true;
             b.Header(kB, b.Add(kB, t), 4);
         },
         api::OK, [](NtfsJournal* t) { return t->Block(100, 0); }, "Assume journal is empty"},
        {"extra transaction past end",
         [&](JournalBuilder& b) {
             const uint64_t end = b.Add(kB, txn(3, 100, 0x42));
             b.Add(end, txn(4, 101, 0x43));
             // The header ends the journal at 16384, before the second transaction. That one is
             // still applied because its list is valid and its sequence, 4, follows 3.
             b.Header(kB, end, 4);
         },
         api::OK, [](NtfsJournal* t) { return t->Block(100, 0x42) && t->Block(101, 0x43); },
         "examining extra transactions starting @"},
        {"extra transaction stops",
         [&](JournalBuilder& b) {
             const uint64_t end = b.Add(kB, txn(3, 100, 0x42));
             Txn bad = txn(4, 101, 0x43);
             bad.badChecksum = true;
             // The inner Add runs first, so the good transaction for block 102 lies at 16384 and
             // the damaged one at 28672. Replay keeps the former and stops at the latter.
             b.Add(b.Add(end, txn(4, 102, 0x44)), bad);
             b.Header(kB, end, 4);
         },
         api::OK, [](NtfsJournal* t) { return t->Block(102, 0x44) && t->Block(101, 0); }, "Extra txn replay stopped @"},
        {"old sequence past end",
         [&](JournalBuilder& b) {
             const uint64_t end = b.Add(kB, txn(3, 100, 0x42));
             // Sequence 1 is older than the 3 just replayed, so this is a leftover from earlier
             // use of the area, although its checksums are valid.
             b.Add(end, txn(1, 101, 0x43));
             b.Header(kB, end, 4);
         },
         api::OK, [](NtfsJournal* t) { return t->Block(100, 0x42) && t->Block(101, 0); }, "2: extra replay stopped"},
        {"sequence 0 not followed past end",
         [&](JournalBuilder& b) {
             const uint64_t end = b.Add(kB, txn(0, 100, 0x42));
             // With both sequences 0 there is no telling a newer transaction from a stale one, so
             // nothing past the end may be applied.
             b.Add(end, txn(0, 101, 0x43));
             b.Header(kB, end, 4);
         },
         api::OK, [](NtfsJournal* t) { return t->Block(100, 0x42) && t->Block(101, 0); }, "pre-sequence-num-enabled"},
        {"torn data in the only transaction",
         [&](JournalBuilder& b) {
             Txn t = txn(3, 100, 0x42);
             // FIRST is still set in the flags here, and the replay succeeds without applying the
             // block. The case "no good start" has the same damage without that flag and must
             // fail.
             t.badData = true;
             b.Header(kB, b.Add(kB, t), 4);
         },
         api::OK, [](NtfsJournal* t) { return t->Block(100, 0); }, "Restarting journal replay"},
        {"damaged second transaction",
         [&](JournalBuilder& b) {
             uint64_t at = b.Add(kB, txn(3, 100, 0x42));
             Txn bad = txn(4, 101, 0x43);
             // Damage in a later transaction must not cost the earlier one: block 100 is applied
             // and 101 is not.
             bad.badData = true;
             at = b.Add(at, bad);
             b.Header(kB, at, 5);
         },
         api::OK, [](NtfsJournal* t) { return t->Block(100, 0x42) && t->Block(101, 0); }, "Restarting journal replay"},
        {"sequence out of order",
         [&](JournalBuilder& b) {
             uint64_t at = b.Add(kB, txn(3, 100, 0x42));
             // 4 would have to follow 3. The jump to 9 ends the replay even though this
             // transaction lies before the header's end and has good checksums.
             at = b.Add(at, txn(9, 101, 0x43));
             b.Header(kB, at, 10);
         },
         api::OK, [](NtfsJournal* t) { return t->Block(100, 0x42) && t->Block(101, 0); }, "out of order"},
        {"no good start",
         [&](JournalBuilder& b) {
             Txn t = txn(3, 100, 0x42);
             t.flags = JNL_BL_CHECKSUMS;
             t.badData = true;
             b.Header(kB, b.Add(kB, t), 4);
         },
         api::ERR_INCONSISTENT, [](NtfsJournal* t) { return t->Block(100, 0); }, "no known good txn start"},
        {"block outside the device",
         [&](JournalBuilder& b) { b.Header(kB, b.Add(kB, txn(3, kDisk / kB, 0x42)), 4); }, api::ERR_INCONSISTENT,
         [](NtfsJournal*) { return true; }, "lies outside the volume"},
        {"wrapped transaction",
         [&](JournalBuilder& b) {
             Txn t;
             t.sequence = 3;
             t.entries = {{100, Fill(0x61, 4)}, {110, Fill(0x62)}};
             // Starts 12288 bytes before the end: the list takes 8192 and one data block fills the
             // rest. The other three blocks of the first entry continue at 4096, and block 110
             // lies at 16384, so the end offset, 20480, is smaller than the start.
             const uint64_t start = kAreaBytes - 3 * kB;
             b.Header(start, b.Add(start, t), 4);
         },
         api::OK, [](NtfsJournal* t) { return t->Block(100, 0x61, 4) && t->Block(110, 0x62); }, "Journal replay done."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears home blocks and journal remains of the previous case, which could otherwise be
        // taken for results or for extra transactions.
        std::fill(dev.Memory().begin(), dev.Memory().end(), 0);
        cap.stream.lines.clear();
        JournalBuilder b(dev.Memory(), kAreaBytes);
        c.build(b);
        const JnlHeader before = DiskHeader();
        EXPECT_EQ(OpenReplay(), c.status);
        EXPECT_TRUE(c.check(this));
        EXPECT_TRUE(Has(c.text)) << c.text;
        bool swapped = true;
        const JnlHeader after = DiskHeader(&swapped);
        if (c.status == api::OK) {
            EXPECT_FALSE(swapped); // written back in our own order
            EXPECT_EQ(after.start, after.end);
        } else {
            // After a failed replay the header keeps its range, so the transactions are not lost
            // to a later attempt.
            EXPECT_EQ(after.end, before.end);
            EXPECT_EQ(after.start, before.start);
        }
        jnl->Close();
    }
}

TEST_F(NtfsJournal, HostileHeadersAreReplacedNotFollowed) {
    struct Case {
        uint64_t start, end, size;
        uint32_t blhdr, jhdr;
    } cases[] = {
        {kB, 2 * kB, kAreaBytes, kB, uint32_t(kAreaBytes)}, // header as big as the journal
        {kB, 2 * kB, kAreaBytes, 8, kB},                    // block lists too small
        {kB, 2 * kB, kAreaBytes, uint32_t(kAreaBytes), kB}, // block lists too big
        {0, 2 * kB, kAreaBytes, kB, kB},
        {kB, kAreaBytes + kB, kAreaBytes, kB, kB},
        {kB, 2 * kB, 0, kB, kB},
        {16, 2 * kB, kAreaBytes, kB, kB},                   // start inside the header
    };
    for (const Case& c : cases) {
        std::fill(dev.Memory().begin(), dev.Memory().end(), 0);
        // Encoding stores a matching checksum, so these headers are refused for their field values
        // and not for a bad sum.
        JnlHeader h{JNL_MAGIC, JNL_ENDIAN, c.start, c.end, c.size, c.blhdr, 0, c.jhdr, 1};
        JnlEncodeHeader(&h, dev.Memory().data() + kArea);
        Make();
        ASSERT_EQ(jnl->OpenArea(kArea, kAreaBytes), api::OK);
        EXPECT_TRUE(state & NTFS_JNL_HEADER_NEW) << c.start << " " << c.jhdr << " " << c.blhdr;
        EXPECT_TRUE(jnl->IsEmpty());
    }
    // The log is not cleared inside the loop, so this asks for the message from at least one of
    // the cases.
    EXPECT_TRUE(Has("Can't open journal: [start,end,size] looks bad"));
    // A bad header checksum only warns; a journal bigger than its area is cut.
    JnlHeader h{JNL_MAGIC, JNL_ENDIAN, kB, kB, 2 * kAreaBytes, kB, 0, kB, 1};
    JnlEncodeHeader(&h, dev.Memory().data() + kArea);
    // Flips one bit of the stored checksum, at offset 36 of the header.
    dev.Memory()[kArea + 36] ^= 1;
    Make();
    ASSERT_EQ(jnl->OpenArea(kArea, kAreaBytes), api::OK);
    // The last refused header left this flag set, so it must be gone again once an existing header
    // is accepted.
    EXPECT_FALSE(state & NTFS_JNL_HEADER_NEW);
    EXPECT_EQ(jnl->header().size, kAreaBytes);
    EXPECT_TRUE(Has("Warning: journal checksum is bad"));
    EXPECT_TRUE(Has("Warning: truncate journal size"));
}

} // namespace
