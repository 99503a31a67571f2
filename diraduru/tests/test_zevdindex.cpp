// The block index of the block format: level-one table, "Zea:" pages, the
// eight-page cache and explicit flushing.
#include <gtest/gtest.h>
#include "im_support.h"
#include "zevd/zevdindex.h"
#include "zevd_support.h"

using namespace diraduru;
using zevdtest::MemFile;

namespace {

constexpr uint64_t kBase = 4096;     // level-one table
constexpr uint64_t kPagesAt = 65536; // allocation end at the start

struct Index {
    imtest::Job job;
    MemFile file;
    // The index gets the address and moves the value forward when it allocates a page, so it has
    // to stay valid while the index is in use.
    uint64_t end = kPagesAt;
    ImAllocTableIndex* index = nullptr;
    // A test that expects a refused Init passes the status in; the object exists even then, and
    // the destructor still destroys it.
    explicit Index(uint64_t blocks, api::IChecksum* checksum = nullptr, uint32_t perPage = 1024,
                   api::status_t want = api::OK) {
        index = ImBase::Make<ImAllocTableIndex>(&job.mm, job.log(), checksum);
        EXPECT_EQ(index->Init(&file, kBase, blocks, 3, perPage, &end), want);
    }
    ~Index() { index->Destroy(); }
    // A second index over the same file, as after reopening.
    ImAllocTableIndex* Reopen(uint64_t blocks, api::IChecksum* checksum = nullptr) {
        ImAllocTableIndex* i = ImBase::Make<ImAllocTableIndex>(&job.mm, job.log(), checksum);
        EXPECT_EQ(i->Init(&file, kBase, blocks, 3, 1024, &end), api::OK);
        return i;
    }
};

ZevdIndexEntry Entry(uint64_t offset, uint32_t size) { return ZevdIndexEntry{offset, ~0ull, size, ~0u}; }

api::status_t Set(ImAllocTableIndex* i, uint64_t block, uint64_t offset, uint32_t size) {
    const ZevdIndexEntry e = Entry(offset, size);
    return i->SetEntry(block, &e);
}

ZevdIndexEntry Get(ImAllocTableIndex* i, uint64_t block, api::status_t want = api::OK) {
    // Starts at zero, so after a refused look-up the offset is still 0, while an unset entry reads
    // as all ones.
    ZevdIndexEntry e{};
    EXPECT_EQ(i->GetEntry(block, &e), want) << block;
    return e;
}

} // namespace

TEST(ZevdIndex, PagesAreAllocatedAtTheEndWhenFirstUsed) {
    Index t(3000);
    ASSERT_EQ(t.index->ResetPages(), api::OK);
    // 3000 blocks at 1024 per page need 3 pages, and the table has one 8-byte offset for each, 24
    // bytes in total.
    EXPECT_EQ(t.index->GetTableBytes(), 24u);
    EXPECT_EQ(ZevdGet64(t.file.bytes.data(), kBase + 16), ~0ull);
    const uint64_t reads = t.file.reads;
    // A block of a page that does not exist: all ones, the file untouched.
    EXPECT_EQ(Get(t.index, 1500).offset, ~0ull);
    EXPECT_EQ(Get(t.index, 1500).size, ~0u);
    EXPECT_EQ(t.file.reads, reads);

    // Block 1023 is the last of page 0 and 1024 the first of page 1, so two neighbouring blocks
    // allocate two pages. A page has 32 + 20 + 1024 * 24 = 24,628 bytes and takes a slot of
    // 0x7000, the next multiple of 4096.
    ASSERT_EQ(Set(t.index, 1023, 8192, 4096), api::OK);
    EXPECT_EQ(t.end, kPagesAt + 0x7000);
    ASSERT_EQ(Set(t.index, 1024, 12288, 8192), api::OK);
    EXPECT_EQ(t.end, kPagesAt + 2 * 0x7000);
    EXPECT_EQ(Get(t.index, 1023).offset, 8192u);
    EXPECT_EQ(Get(t.index, 1022).offset, ~0ull);
    const uint64_t written = t.file.written;
    ASSERT_EQ(t.index->FlushAll(), api::OK);
    // A page is written up to the next multiple of 512, 25,088 bytes for the 24,628 in use, and
    // not to the end of its slot. The third page was never touched and costs nothing.
    EXPECT_EQ(t.file.written - written, 24u + 2 * 25088u); // the whole window, two pages

    // Page 1: index word 2, first block 1024, checksums over 24,596 bytes.
    const uint8_t* p1 = t.file.bytes.data() + kPagesAt + 0x7000;
    const ZevdRecordHead h = ZevdLoadHead(p1);
    EXPECT_EQ(h.tag, ZevdTag("Zea:"));
    EXPECT_EQ(h.recordSize, 0x7000u);
    EXPECT_EQ(h.index, 2u);
    EXPECT_EQ(h.dataLength, 24596u);
    EXPECT_EQ(ZevdGet32(p1, 32), 3u);
    EXPECT_EQ(ZevdGet64(p1, 36), 1024u);
    EXPECT_EQ(ZevdGet32(p1, 44), 1024u);
    // Entries start at offset 52 and are 24 bytes long. Block 1024 is entry 0 of this page, and
    // the next entry is still all ones.
    EXPECT_EQ(ZevdGet64(p1, 52), 12288u);
    EXPECT_EQ(ZevdGet64(p1, 52 + 24), ~0ull);
    EXPECT_TRUE(ZevdVerifyRecordChecksums(nullptr, p1, 24628, true));
    EXPECT_EQ(t.file.bytes.size(), kPagesAt + 0x7000 + 25088); // the rest of the slot is never written
    EXPECT_EQ(ZevdGet64(t.file.bytes.data(), kBase), kPagesAt);
    EXPECT_EQ(ZevdGet64(t.file.bytes.data(), kBase + 8), kPagesAt + 0x7000);

    // Read back by a fresh index.
    ImAllocTableIndex* again = t.Reopen(3000);
    EXPECT_EQ(Get(again, 1024).size, 8192u);
    EXPECT_EQ(Get(again, 1023).offset, 8192u);
    EXPECT_EQ(Get(again, 2999).offset, ~0ull);
    // 3072 is 3 * 1024, the first block past the last page.
    EXPECT_EQ(Get(again, 3072, api::ERR_INVALIDARG).offset, 0u);
    again->Destroy();
}

TEST(ZevdIndex, DamagedPagesAreRefused) {
    struct Case {
        const char* name;
        uint32_t at;
        uint64_t value;
        bool fixChecksums;
    } cases[] = {
        {"first block", 36, 0, true},
        {"index word", 8, 1, true},
        {"tag", 0, ZevdTag("Zeb:"), true},
        {"data length", 16, 24597, true},
        {"record size", 4, 24627, true},
        {"data checksum", 28, 12345, false},
        {"entry under the data checksum", 60, 7, false},
    };
    for (const Case& c : cases) {
        Index t(2048);
        ASSERT_EQ(t.index->ResetPages(), api::OK);
        // Block 1030 belongs to page 1, but it is the first page allocated, so it lies at
        // kPagesAt. Its head must say index word 2 and first block 1024, which is what the first
        // two cases break.
        ASSERT_EQ(Set(t.index, 1030, 4096, 4096), api::OK);
        ASSERT_EQ(t.index->FlushAll(), api::OK);
        uint8_t* page = t.file.bytes.data() + kPagesAt;
        if (c.at == 36) ZevdPut64(page, c.at, c.value);
        else ZevdPut32(page, c.at, static_cast<uint32_t>(c.value));
        if (c.fixChecksums) {
            ASSERT_EQ(ZevdComputeRecordChecksums(nullptr, page, true), api::OK);
        }
        ImAllocTableIndex* again = t.Reopen(2048);
        Get(again, 1030, ERR_IMAGE_INVALID);
        // The slot stays empty: the next look-up reads the page again.
        const uint64_t reads = t.file.reads;
        Get(again, 1031, ERR_IMAGE_INVALID);
        EXPECT_GT(t.file.reads, reads) << c.name;
        again->Destroy();
    }
    // Two pages named at one offset.
    Index t(4096);
    ASSERT_EQ(t.index->ResetPages(), api::OK);
    ASSERT_EQ(Set(t.index, 0, 4096, 4096), api::OK);
    ASSERT_EQ(t.index->FlushAll(), api::OK);
    ZevdPut64(t.file.bytes.data(), kBase + 8, kPagesAt);
    ImAllocTableIndex* again = t.Reopen(4096);
    EXPECT_EQ(Get(again, 0).offset, 4096u);
    // The page found at that offset is intact but names block 0 as its first, not 1024. That check
    // is what keeps one page from serving two block ranges.
    Get(again, 1024, ERR_IMAGE_INVALID);
    again->Destroy();
}

TEST(ZevdIndex, EightPagesAreCachedAndTheNinthEvictsTheOldest) {
    zevdtest::TestChecksum checksum(8, 8);
    Index t(9 * 1024, &checksum);
    ASSERT_EQ(t.index->ResetPages(), api::OK);
    for (uint64_t p = 0; p < 9; ++p)
        ASSERT_EQ(Set(t.index, p * 1024 + p, 4096 * (p + 1), 4096), api::OK);
    // The ninth page took the slot of page 0, which was written first.
    EXPECT_EQ(ZevdGet32(t.file.bytes.data() + kPagesAt, 8), 1u);
    EXPECT_TRUE(ZevdVerifyRecordChecksums(&checksum, t.file.bytes.data() + kPagesAt, 24628, true));
    uint64_t reads = t.file.reads;
    for (uint64_t p = 1; p < 9; ++p) EXPECT_EQ(Get(t.index, p * 1024 + p).offset, 4096 * (p + 1));
    EXPECT_EQ(t.file.reads, reads); // pages 1-8 are cached
    EXPECT_EQ(Get(t.index, 0).offset, 4096u);
    EXPECT_EQ(t.file.reads, reads + 1); // page 0 read again
    ASSERT_EQ(t.index->FlushAll(), api::OK);
    ImAllocTableIndex* again = t.Reopen(9 * 1024, &checksum);
    for (uint64_t p = 0; p < 9; ++p) EXPECT_EQ(Get(again, p * 1024 + p).offset, 4096 * (p + 1)) << p;
    again->Destroy();
}

TEST(ZevdIndex, InitRefusals) {
    Index bad(1000, nullptr, 512, ERR_IMAGE_INVALID);
    Index t(1000);
    // An index that is already set up refuses a second Init, which would otherwise replace a table
    // in use.
    EXPECT_EQ(t.index->Init(&t.file, kBase, 1000, 3, 1024, &t.end), api::ERR_INVALIDARG);
    Index none(0, nullptr, 1024, api::ERR_INVALIDARG);
}

TEST(ZevdIndex, FlushAnswersTheFirstFailureAndDestructionWritesNothing) {
    Index t(2048);
    ASSERT_EQ(t.index->ResetPages(), api::OK);
    ASSERT_EQ(Set(t.index, 5, 4096, 4096), api::OK);
    ASSERT_EQ(Set(t.index, 1500, 8192, 4096), api::OK);
    t.file.failWrites = true;
    EXPECT_EQ(t.index->FlushAll(), api::ERR_WRITE);
    const uint64_t writes = t.file.writes;
    EXPECT_EQ(t.index->FlushAll(), api::ERR_WRITE); // still pending: nothing was lost
    // The counter also takes in failed attempts, so a higher value shows that the second flush
    // tried the write again and did not just repeat the old answer.
    EXPECT_GT(t.file.writes, writes);
    t.file.failWrites = false;
    ASSERT_EQ(t.index->FlushAll(), api::OK);
    ASSERT_EQ(Set(t.index, 6, 12288, 4096), api::OK);
    const uint64_t before = t.file.writes;
    t.index->Destroy();
    // The fixture's destructor destroys whatever index is set, so the destroyed one has to be
    // replaced. The new one then reads what the file really holds.
    t.index = ImBase::Make<ImAllocTableIndex>(&t.job.mm, t.job.log(), nullptr);
    EXPECT_EQ(t.file.writes, before);
    ASSERT_EQ(t.index->Init(&t.file, kBase, 2048, 3, 1024, &t.end), api::OK);
    EXPECT_EQ(Get(t.index, 5).offset, 4096u);
    EXPECT_EQ(Get(t.index, 6).offset, ~0ull); // never flushed
}

TEST(ZevdIndex, AFailedEvictionKeepsThePage) {
    Index t(9 * 1024);
    ASSERT_EQ(t.index->ResetPages(), api::OK);
    for (uint64_t p = 0; p < 8; ++p) ASSERT_EQ(Set(t.index, p * 1024, 4096 * (p + 1), 4096), api::OK);
    t.file.failWrites = true;
    // The cache holds eight changed pages, and room for a ninth means writing one out. If that
    // write fails, the old page must stay cached, as its entry exists nowhere else.
    EXPECT_EQ(Set(t.index, 8 * 1024, 1 << 20, 4096), api::ERR_WRITE);
    t.file.failWrites = false;
    ASSERT_EQ(Set(t.index, 8 * 1024, 1 << 20, 4096), api::OK);
    ASSERT_EQ(t.index->FlushAll(), api::OK);
    ImAllocTableIndex* again = t.Reopen(9 * 1024);
    for (uint64_t p = 0; p < 8; ++p) EXPECT_EQ(Get(again, p * 1024).offset, 4096 * (p + 1)) << p;
    EXPECT_EQ(Get(again, 8 * 1024).offset, 1u << 20);
    again->Destroy();
}

TEST(ZevdIndex, LargeTablesMoveTheirWindow) {
    // The table takes 65,539 * 8 = 524,312 bytes, 24 more than 512 KiB, so a few entries at its
    // end lie outside the first window.
    const uint64_t pages = 65536 + 3;
    Index t(pages * 1024);
    // The table ends at 4096 + 524,312 = 528,408, past the usual start of the pages at 65,536.
    // Without a later end, pages would be written over the table.
    t.end = 1 << 20; // behind the 512 KiB table
    ASSERT_EQ(t.index->ResetPages(), api::OK);
    EXPECT_EQ(t.file.bytes.size(), kBase + 8 * pages);
    ASSERT_EQ(Set(t.index, 5, 4096, 4096), api::OK);
    ASSERT_EQ(Set(t.index, (pages - 1) * 1024, 8192, 4096), api::OK); // moves the window, writing it first
    ASSERT_EQ(Set(t.index, 7, 12288, 4096), api::OK);
    ASSERT_EQ(t.index->FlushAll(), api::OK);
    EXPECT_EQ(ZevdGet64(t.file.bytes.data(), kBase), 1u << 20);
    // The last page of the table was the second to be allocated, so it follows the first by one
    // 0x7000 slot. Slots go by order of first use, not by page number.
    EXPECT_EQ(ZevdGet64(t.file.bytes.data(), kBase + 8 * (pages - 1)), (1u << 20) + 0x7000);
    ImAllocTableIndex* again = t.Reopen(pages * 1024);
    EXPECT_EQ(Get(again, (pages - 1) * 1024).offset, 8192u);
    EXPECT_EQ(Get(again, 7).offset, 12288u);
    EXPECT_EQ(Get(again, 5 * 1024).offset, ~0ull);
    again->Destroy();
}
