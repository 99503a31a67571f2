/*
 * Drives JnlHfs on an in-memory disk and checks both what it reports and the raw bytes it leaves.
 * A journal goes through Open, Start and SetActive before it takes transactions; blocks are added
 * between BeginTransaction and EndTransaction, and Flush carries them into the journal area and on
 * to their home blocks. Tests that need a journal with work left in it make the home writes fail
 * through the disk's failFrom and failTo, then open a new JnlHfs on the same bytes. Others patch
 * the stored header or block list by hand to imitate journals written elsewhere.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>
#include <cstring>
#include <string>
#include <vector>
#include "api/byteorder.h"
#include "capture_log.h"
#include "core/memmgr.h"
#include "fslib/hfsjournal.h"
#include "hfs_test_util.h"

namespace {

using namespace VORN;

using hfstest::MemDisk;

constexpr uint32_t kBlock = 4096;
constexpr uint64_t kVolume = 32ull << 20;
// The volume has 8192 blocks (32 MiB / 4096). The info block is block 1 and the journal fills
// blocks 2 to 2049, as 8 MiB / 4096 = 2048.
constexpr uint64_t kJournalOffset = 2 * kBlock;
constexpr uint64_t kJournalSize = 8ull << 20;

// Info block at block 1, needing initialisation.
void WriteInfo(MemDisk& d, uint32_t flags = HFS_JNL_INFO_IN_FS | HFS_JNL_INFO_NEEDS_INIT) {
    // The info block is big-endian on disk, unlike the journal header, which the tests read and
    // patch in host order. The flags are at byte 0, and the journal's offset and size are 8-byte
    // fields at 36 and 44.
    uint8_t* p = d.bytes.data() + kBlock;
    std::memset(p, 0, 512);
    api::PutBe32(p, flags);
    api::PutBe64(p + 36, kJournalOffset);
    api::PutBe64(p + 44, kJournalSize);
}

// jnl is declared after the log and the memory manager it points to, so it is destroyed before
// them.
class HfsJournal : public ::testing::Test {
protected:
    // The journal is built on mm, so it has to go before the leak check, or memory it still holds
    // would count as lost.
    void TearDown() override {
        jnl.reset();
        hfstest::ExpectNoLeak(mm);
    }
    // The new journal is constructed before the assignment destroys the old one, and both are over
    // before the caller's Open. The default info block, 1, is the one WriteInfo fills.
    void Make(MemDisk& d, uint64_t volume = kVolume, uint32_t block = kBlock, uint32_t info = 1) {
        jnl = std::make_unique<JnlHfs>(&mm, &log.log, nullptr, &d, volume, block, info);
    }
    bool Logged(const std::string& text) { return hfstest::Logged(log, text); }
    // Opens and starts a fresh journal and makes it active.
    void Fresh(MemDisk& d) {
        // WriteInfo leaves the needs-initialisation flag set, so a zeroed disk without any journal
        // header is enough for Open and Start.
        WriteInfo(d);
        Make(d);
        ASSERT_EQ(jnl->Open(), api::OK);
        ASSERT_EQ(jnl->Start(), api::OK);
        jnl->SetActive(true);
    }
    api::status_t Put(uint32_t block, uint8_t fill, uint32_t blocks = 1) {
        std::vector<uint8_t> data(size_t(blocks) * kBlock, fill);
        // AddBlock counts in 512-byte sectors, 8 to a block: block 100 starts at sector 800, and
        // 63 blocks are 504 sectors.
        const uint64_t sector = uint64_t(block) * (kBlock / 512);
        return jnl->AddBlock(&sector, data.data(), blocks * (kBlock / 512));
    }

    testsupport::CapturedLog log{"hfs", 0xFF};
    core::TMemMgr mm{nullptr, 0};
    std::unique_ptr<JnlHfs> jnl;
};

// Both values follow from sum = (sum << 8) ^ (sum + byte), starting at 0 and inverted at the end.
// For "abc" the sum runs 0x61, 0x61C3, 0x61A126, which inverts to 0xFF9E5ED9. Zero bytes leave the
// sum at 0, hence all ones; 44 is the length the header checksum covers.
TEST(HfsJournalChecksum, KnownValues) {
    EXPECT_EQ(HfsJournalChecksum("abc", 3), 0xFF9E5ED9u);
    const uint8_t zeros[44] = {};
    EXPECT_EQ(HfsJournalChecksum(zeros, 44), 0xFFFFFFFFu);
}

TEST_F(HfsJournal, SizesOfAnEightMiBJournal) {
    MemDisk d(kVolume);
    Fresh(d);
    EXPECT_EQ(jnl->transactionBlocks(), 64u);
    EXPECT_EQ(jnl->blhdrSize(), 8192u);
    EXPECT_EQ(jnl->journalBlocks(), 2048u);
    EXPECT_EQ(jnl->header().jhdrSize, kBlock);
    jnl->BeginTransaction();
    EXPECT_EQ(Put(100, 1, 63), api::OK);
    EXPECT_EQ(jnl->EndTransaction(), api::OK);
    jnl->BeginTransaction();
    // The limit is on the size of one add and excludes transactionBlocks itself: 63 blocks pass
    // and 64 fail. It does not cap the transaction, since BlockListsHold510Entries puts 600 single
    // blocks into one.
    EXPECT_EQ(Put(100, 1, 64), api::ERR_FS_TRANSTOOBIG);
    EXPECT_EQ(jnl->AbortTransaction(), api::OK);
    // A flush writes 63 blocks as one run: one list, one entry.
    ASSERT_EQ(jnl->Flush(), api::OK);
    // The flushed journal starts over at its first unit after the header. Had the end stayed
    // behind the data it would be 4096 + 8192 + 63 * 4096 = 270336.
    EXPECT_EQ(jnl->header().end, kBlock);
}

// 600 separate blocks: a first list of 510 entries, then one of 90.
TEST_F(HfsJournal, BlockListsHold510Entries) {
    MemDisk d(kVolume);
    Fresh(d);
    jnl->BeginTransaction();
    // Steps of 2 keep the blocks apart, so that no two can share an entry. The homes, blocks 3000
    // to 4198, lie past the journal's last block, 2049, and cannot overwrite the lists read back
    // below.
    for (uint32_t i = 0; i < 600; i++) ASSERT_EQ(Put(3000 + 2 * i, uint8_t(i)), api::OK) << i;
    ASSERT_EQ(jnl->EndTransaction(), api::OK);
    ASSERT_EQ(jnl->Flush(), api::OK);
    // The first list sits one unit after the journal header. It can still be read after the flush
    // because emptying the journal moves its start and end and leaves the old bytes in place.
    const uint8_t* first = d.bytes.data() + kJournalOffset + kBlock;
    uint16_t max, num;
    uint32_t flags, used;
    std::memcpy(&max, first, 2);
    std::memcpy(&num, first + 2, 2);
    std::memcpy(&used, first + 4, 4);
    std::memcpy(&flags, first + 12, 4);
    // An 8192-byte list has 512 slots of 16 bytes. The list header takes two of them, which leaves
    // 510 entries, and both max and num count one more than the entries: 510 + 1 = 511.
    EXPECT_EQ(max, 511);
    EXPECT_EQ(num, 511);
    EXPECT_EQ(flags, 3u);
    EXPECT_EQ(used, 8192u + 510 * kBlock);

    // The used size covers the list and the data blocks behind it, so adding it leads to the next
    // list, here 8192 + 510 * 4096 = 2 MiB further on.
    const uint8_t* second = first + used;
    std::memcpy(&num, second + 2, 2);
    std::memcpy(&flags, second + 12, 4);
    EXPECT_EQ(num, 91);
    // Both lists have bit 0 set; of the two, only the transaction's first has bit 1 as well.
    EXPECT_EQ(flags, 1u);
    // Slots 0 and 1 are the list header and the 90 entries take slots 2 to 91, so slot 92 is the
    // first one free.
    EXPECT_EQ(second[16 * 92], 0xFF); // slots not in use
    EXPECT_EQ(d.bytes[(3000 + 2 * 599) * uint64_t(kBlock)], uint8_t(599));
}

TEST_F(HfsJournal, TransactionsGoThroughTheJournalThenHome) {
    MemDisk d(kVolume);
    Fresh(d);
    jnl->BeginTransaction();
    ASSERT_EQ(Put(200, 0x11), api::OK);
    ASSERT_EQ(Put(201, 0x22), api::OK);
    ASSERT_EQ(Put(200, 0x33), api::OK); // rewritten: one node, last data
    EXPECT_EQ(jnl->currentCount(), 2u);
    // Reads see the transaction before it reaches home.
    std::vector<uint8_t> got(kBlock);
    const uint64_t s200 = 200 * 8;
    ASSERT_EQ(jnl->ReadBlock(&s200, got.data(), 8), api::OK);
    EXPECT_EQ(got[0], 0x33);
    // The read above was answered from the open transaction: the home block is still zero.
    EXPECT_EQ(d.bytes[200 * kBlock], 0);
    ASSERT_EQ(jnl->EndTransaction(), api::OK);
    EXPECT_EQ(jnl->pendingCount(), 2u);
    // The info block's needs-initialisation flag is cleared by the first add.
    EXPECT_EQ(d.bytes[kBlock + 3], HFS_JNL_INFO_IN_FS);
    ASSERT_EQ(jnl->Flush(), api::OK);
    EXPECT_EQ(d.bytes[200 * kBlock], 0x33);
    EXPECT_EQ(d.bytes[201 * kBlock + 100], 0x22);
    // Equal start and end mean an empty journal; NeedsReplay depends on the same state when the
    // journal is opened again.
    EXPECT_EQ(jnl->header().start, jnl->header().end);
    EXPECT_GE(d.syncWrites, 2u);
    // The header on disk: "JNLx", little-endian, empty, good checksum.
    const uint8_t* h = d.bytes.data() + kJournalOffset;
    uint32_t magic, sum;
    std::memcpy(&magic, h, 4);
    std::memcpy(&sum, h + 36, 4);
    EXPECT_EQ(magic, HFS_JNL_MAGIC);
    // The checksum covers the first 44 bytes with its own field, at 36, taken as zero. It has to
    // be cleared in a copy before the sum can be compared. The word at 44 is outside the sum.
    uint8_t copy[44];
    std::memcpy(copy, h, 44);
    std::memset(copy + 36, 0, 4);
    EXPECT_EQ(sum, HfsJournalChecksum(copy, 44));
    // Aborted transactions leave nothing behind.
    jnl->BeginTransaction();
    ASSERT_EQ(Put(300, 0x44), api::OK);
    ASSERT_EQ(jnl->AbortTransaction(), api::OK);
    EXPECT_EQ(jnl->currentCount(), 0u);
    jnl->Close();
    // Checked after Close, so that a block left over from the aborted transaction would have had
    // its chance to be written home.
    EXPECT_EQ(d.bytes[300 * kBlock], 0);
}

// A flush whose home writes fail keeps the transaction in the journal; the
// next open replays it.
TEST_F(HfsJournal, FailedHomeWritesLeaveTheJournalForReplay) {
    MemDisk d(kVolume);
    Fresh(d);
    jnl->BeginTransaction();
    for (uint32_t b = 0; b < 5; b++) ASSERT_EQ(Put(400 + b * 2, uint8_t(0x50 + b)), api::OK);
    ASSERT_EQ(Put(401, 0x60, 1), api::OK);
    ASSERT_EQ(jnl->EndTransaction(), api::OK);
    // The range takes in the six home blocks, 400 to 402, 404, 406 and 408, but not the front of
    // the journal. The transaction is therefore stored in the journal in full before the first
    // home write fails.
    d.failFrom = 400ull * kBlock;
    d.failTo = 420ull * kBlock;
    EXPECT_EQ(jnl->Flush(), api::ERR_WRITEPROTECTED);
    EXPECT_TRUE(jnl->flags() & HFS_JNL_INVALID);
    jnl->BeginTransaction();
    // A failed flush makes the journal invalid, and from then on adds are refused. Taking more
    // blocks could overwrite the transaction that the next open has to replay.
    EXPECT_EQ(Put(500, 1), api::ERR_INVALIDARG);
    jnl->Close();
    EXPECT_TRUE(Logged("is invalid.  aborting outstanding transactions"));
    EXPECT_EQ(d.bytes[400 * kBlock], 0);

    // A replay whose home writes fail keeps the journal too.
    Make(d);
    ASSERT_EQ(jnl->Open(), api::OK);
    ASSERT_TRUE(jnl->NeedsReplay());
    EXPECT_EQ(jnl->Replay(), api::ERR_WRITEPROTECTED);
    jnl.reset();

    // No write reaches offset ~0, so this turns the failures off.
    d.failFrom = d.failTo = ~0ull;
    Make(d);
    ASSERT_EQ(jnl->Open(), api::OK);
    ASSERT_TRUE(jnl->NeedsReplay());
    ASSERT_EQ(jnl->Replay(), api::OK);
    EXPECT_TRUE(Logged("Journal replay done."));
    for (uint32_t b = 0; b < 5; b++) EXPECT_EQ(d.bytes[(400 + b * 2) * kBlock + 7], 0x50 + b);
    EXPECT_EQ(d.bytes[401 * kBlock], 0x60);
    EXPECT_FALSE(jnl->NeedsReplay());
    // A new object has to learn the state from the disk, which shows that the replay stored the
    // emptied header and did not just change it in memory.
    jnl.reset();
    Make(d);
    ASSERT_EQ(jnl->Open(), api::OK);
    EXPECT_FALSE(jnl->NeedsReplay());
}

TEST_F(HfsJournal, HeadersThatAreOldBigEndianOrBad) {
    MemDisk d(kVolume);
    Fresh(d);
    jnl->BeginTransaction();
    // This add clears the needs-initialisation flag in the info block, so the copy taken below is
    // of a journal in use, and each reopening has a stored header to judge.
    ASSERT_EQ(Put(50, 5), api::OK);
    ASSERT_EQ(jnl->EndTransaction(), api::OK);
    jnl->Close();
    const std::vector<uint8_t> good = d.bytes;
    // The pointer outlives each reset of the disk: good has the same size as d.bytes, so assigning
    // it copies into the storage already there.
    uint8_t* h = d.bytes.data() + kJournalOffset;
    // "JHDR" with any checksum opens and is rewritten as "JNLx".
    uint32_t jhdr = HFS_JNL_MAGIC_OLD, junk = 0x1234;
    std::memcpy(h, &jhdr, 4);
    std::memcpy(h + 36, &junk, 4);
    Make(d);
    ASSERT_EQ(jnl->Open(), api::OK);
    EXPECT_EQ(jnl->header().magic, HFS_JNL_MAGIC);
    EXPECT_FALSE(jnl->flags() & HFS_JNL_FRESH);
    // A size above 1 GiB gives a fresh header that Start writes.
    d.bytes = good;
    // One byte above 1 GiB (0x40000000). The log prints start, end and size in hex, and start and
    // end are both 0x1000, the first unit after the header.
    uint64_t big = 0x40000001;
    std::memcpy(h + 24, &big, 8);
    Make(d);
    ASSERT_EQ(jnl->Open(), api::OK);
    EXPECT_TRUE(jnl->flags() & HFS_JNL_FRESH);
    EXPECT_TRUE(Logged("Journal [start,end,size] looks bad [1000, 1000, 40000001]"));
    // Open only builds the fresh header in memory. The stored size is the bad one until Start
    // writes the header, with the size from the info block.
    ASSERT_EQ(jnl->Start(), api::OK);
    uint64_t size;
    std::memcpy(&size, h + 24, 8);
    EXPECT_EQ(size, kJournalSize);
    // A bad magic: fresh too, with its message.
    d.bytes = good;
    uint32_t bad = 0x11111111;
    std::memcpy(h, &bad, 4);
    Make(d);
    ASSERT_EQ(jnl->Open(), api::OK);
    EXPECT_TRUE(Logged("Can't open journal: journal magic is bad (11111111 != 4a4e4c78)"));
    // Big-endian: every field swapped in memory.
    d.bytes = good;
    // Six 4-byte words and three 8-byte ones make up the 48-byte header. Each is swapped at its
    // own width, so the values stay the same and only their byte order changes.
    for (uint32_t off : {0u, 4u, 32u, 36u, 40u, 44u}) {
        uint32_t v;
        std::memcpy(&v, h + off, 4);
        v = __builtin_bswap32(v);
        std::memcpy(h + off, &v, 4);
    }
    for (uint32_t off : {8u, 16u, 24u}) {
        uint64_t v;
        std::memcpy(&v, h + off, 8);
        v = __builtin_bswap64(v);
        std::memcpy(h + off, &v, 8);
    }
    Make(d);
    ASSERT_EQ(jnl->Open(), api::OK);
    EXPECT_TRUE(jnl->flags() & HFS_JNL_BIG_ENDIAN);
    EXPECT_EQ(jnl->header().size, kJournalSize);
    EXPECT_EQ(jnl->header().start, kBlock);
    // A journal on another device is not ours to use.
    d.bytes = good;
    WriteInfo(d, HFS_JNL_INFO_ON_OTHER_DEVICE);
    Make(d);
    EXPECT_EQ(jnl->Open(), api::ERR_NOTSUPPORTED);
}

// A journal left big-endian (as PowerPC Macs wrote it) replays the same.
TEST_F(HfsJournal, BigEndianJournalReplays) {
    MemDisk d(kVolume);
    Fresh(d);
    jnl->BeginTransaction();
    ASSERT_EQ(Put(700, 0x70), api::OK);
    ASSERT_EQ(Put(701, 0x71), api::OK);
    ASSERT_EQ(Put(900, 0x90), api::OK);
    ASSERT_EQ(jnl->EndTransaction(), api::OK);
    // The failing range spans homes 700, 701 and 900, so the flush leaves all three waiting in the
    // journal for the replay.
    d.failFrom = 700ull * kBlock;
    d.failTo = 901ull * kBlock;
    ASSERT_NE(jnl->Flush(), api::OK);
    jnl.reset();
    d.failFrom = d.failTo = ~0ull;
    uint8_t* h = d.bytes.data() + kJournalOffset;
    uint64_t start;
    uint32_t blhdr;
    // The start and, below, the entry count are read while the bytes are still in host order;
    // after the swaps they would come out reversed.
    std::memcpy(&start, h + 8, 8);
    std::memcpy(&blhdr, h + 32, 4);
    // The block list: fields and entries swapped, checksum over the new bytes.
    uint8_t* bl = d.bytes.data() + kJournalOffset + start;
    uint16_t num;
    std::memcpy(&num, bl + 2, 2);
    auto swap16 = [](uint8_t* p) { uint16_t v; std::memcpy(&v, p, 2); v = __builtin_bswap16(v); std::memcpy(p, &v, 2); };
    auto swap32 = [](uint8_t* p) { uint32_t v; std::memcpy(&v, p, 4); v = __builtin_bswap32(v); std::memcpy(p, &v, 4); };
    auto swap64 = [](uint8_t* p) { uint64_t v; std::memcpy(&v, p, 8); v = __builtin_bswap64(v); std::memcpy(p, &v, 8); };
    swap16(bl);
    swap16(bl + 2);
    swap32(bl + 4);
    swap32(bl + 12);
    swap32(bl + 28);
    // Entry i lies at slot i + 1, behind the two header slots, and num counts one more than the
    // entries, so the loop runs from 1 to num - 1. An entry is one 8-byte field and two 4-byte
    // ones.
    for (uint32_t i = 1; i < num; i++) {
        swap64(bl + 16 * (i + 1));
        swap32(bl + 16 * (i + 1) + 8);
        swap32(bl + 16 * (i + 1) + 12);
    }
    // The sum covers the 32 bytes of the list header with the field at 8 zeroed, so it can only be
    // taken once those fields are swapped. It is then stored big-endian like the rest.
    std::memset(bl + 8, 0, 4);
    uint32_t sum = __builtin_bswap32(HfsJournalChecksum(bl, 32));
    std::memcpy(bl + 8, &sum, 4);
    // The header's own checksum word, at 36, is only swapped with the others, while the list's sum
    // had to be computed anew.
    for (uint32_t off : {0u, 4u, 32u, 36u, 40u, 44u}) swap32(h + off);
    for (uint32_t off : {8u, 16u, 24u}) swap64(h + off);
    Make(d);
    ASSERT_EQ(jnl->Open(), api::OK);
    EXPECT_TRUE(jnl->flags() & HFS_JNL_BIG_ENDIAN);
    ASSERT_TRUE(jnl->NeedsReplay());
    ASSERT_EQ(jnl->Replay(), api::OK);
    EXPECT_EQ(d.bytes[700 * kBlock], 0x70);
    EXPECT_EQ(d.bytes[701 * kBlock + 9], 0x71);
    EXPECT_EQ(d.bytes[900 * kBlock], 0x90);
    // Rewritten in our own order.
    uint32_t magic;
    std::memcpy(&magic, h, 4);
    EXPECT_EQ(magic, HFS_JNL_MAGIC);
    (void)blhdr;
}

// A journal made elsewhere in 512-byte units: opened as it is, then rebased
// on the volume block before our own transactions go in.
TEST_F(HfsJournal, ForeignUnitsAreRebased) {
    MemDisk d(kVolume);
    WriteInfo(d, HFS_JNL_INFO_IN_FS);
    uint8_t* h = d.bytes.data() + kJournalOffset;
    const uint32_t magic = HFS_JNL_MAGIC, endian = HFS_JNL_ENDIAN, unit = 512, blhdr = 4096, seq = 7;
    // Start and end both point to the first 512-byte unit after the header, so the journal is
    // empty and nothing is waiting in it when Start changes the unit.
    const uint64_t pos = 512, size = kJournalSize;
    std::memcpy(h, &magic, 4);
    std::memcpy(h + 4, &endian, 4);
    std::memcpy(h + 8, &pos, 8);
    std::memcpy(h + 16, &pos, 8);
    std::memcpy(h + 24, &size, 8);
    std::memcpy(h + 32, &blhdr, 4);
    std::memcpy(h + 40, &unit, 4);
    std::memcpy(h + 44, &seq, 4);
    Make(d);
    ASSERT_EQ(jnl->Open(), api::OK);
    EXPECT_EQ(jnl->header().jhdrSize, 512u);
    EXPECT_FALSE(jnl->NeedsReplay());
    ASSERT_EQ(jnl->Start(), api::OK);
    EXPECT_EQ(jnl->header().jhdrSize, kBlock);
    EXPECT_EQ(jnl->header().start, kBlock);
    jnl->SetActive(true);
    jnl->BeginTransaction();
    ASSERT_EQ(Put(600, 0x61), api::OK);
    ASSERT_EQ(jnl->EndTransaction(), api::OK);
    ASSERT_EQ(jnl->Flush(), api::OK);
    EXPECT_EQ(d.bytes[600 * kBlock], 0x61);
    uint32_t onDisk;
    std::memcpy(&onDisk, h + 40, 4);
    EXPECT_EQ(onDisk, kBlock);
}

TEST_F(HfsJournal, AlternateHeaderIsOneUnit) {
    MemDisk d(kVolume);
    Fresh(d);
    const uint64_t alt = jnl->alternateSector();
    // The header's sector is 65534 of 65536, the last but one. It does not begin a block, so it
    // cannot go in as a whole block like the other adds.
    EXPECT_EQ(alt, (kVolume - 1024) / 512);
    std::vector<uint8_t> hdr(512, 0x77);
    // The fill shows which parts of the last block the home write touches: its start comes out
    // zero, sector 6 holds the header's 0x77 and sector 7 keeps 0x99.
    std::memset(d.bytes.data() + kVolume - kBlock, 0x99, kBlock);
    jnl->BeginTransaction();
    ASSERT_EQ(jnl->AddBlock(&alt, hdr.data(), 1), api::OK);
    EXPECT_EQ(jnl->currentCount(), 1u);
    std::vector<uint8_t> back(512);
    ASSERT_EQ(jnl->ReadBlock(&alt, back.data(), 1), api::OK);
    EXPECT_EQ(back, hdr);
    ASSERT_EQ(jnl->EndTransaction(), api::OK);
    ASSERT_EQ(jnl->Flush(), api::OK);
    // The block before the header is zero, the last sector untouched.
    EXPECT_EQ(d.bytes[kVolume - kBlock], 0);
    EXPECT_EQ(d.bytes[kVolume - 1024], 0x77);
    EXPECT_EQ(d.bytes[kVolume - 512], 0x99);
}

// Journals of macOS-made volumes: clean ones open with nothing to replay.
TEST_F(HfsJournal, MacOsJournalsOpen) {
    int seen = 0;
    for (const auto& img : hfstest::kImages) {
        hfstest::ImageTreeHost ih(hfstest::Fixture(img.name), img.base);
        if (!ih.ok || !(ih.vh.attributes & HFS_ATTR_JOURNALED)) continue;
        const std::string path = hfstest::Fixture(img.name);
        const int fd = ::open(path.c_str(), O_RDONLY);
        ASSERT_GE(fd, 0);
        const uint64_t bytes = uint64_t(ih.vh.totalBlocks) * ih.vh.blockSize;
        // The volume is copied from its place in the image into memory, so the fixture itself is
        // opened for reading only.
        MemDisk d(bytes);
        ASSERT_EQ(::pread(fd, d.bytes.data(), bytes, off_t(img.base)), ssize_t(bytes));
        ::close(fd);
        // A clean journal has to open without a single write to the device.
        d.readOnly = true;
        Make(d, bytes, ih.vh.blockSize, ih.vh.journalInfoBlock);
        ASSERT_EQ(jnl->Open(), api::OK) << img.name;
        EXPECT_EQ(jnl->header().magic, HFS_JNL_MAGIC) << img.name;
        EXPECT_FALSE(jnl->flags() & HFS_JNL_FRESH) << img.name;
        EXPECT_FALSE(jnl->NeedsReplay()) << img.name;
        EXPECT_GE(jnl->journalSize(), 512u * 1024) << img.name;
        jnl.reset();
        seen++;
    }
    // Without fixtures the loop checks nothing, so the test reports a skip rather than a pass.
    if (!seen) GTEST_SKIP() << "no journaled HFS+ fixtures under " << BC_FIXTURES_DIR;
}

} // namespace
