// JBD2 transactions written through the journal object into copies of the
// dftt ext3 image and left in the log: the kernel's recovery on one copy
// and our mount-time replay on another give the same bytes in every block
// a committed, unrevoked tag names, equal to what was logged; revoked
// blocks and aborted transactions leave the volume as it was. The counters'
// edge cases (duplicate adds, budget, full log, empty commit) and the
// refusal of checksummed journals are checked through the same API.
#include <gtest/gtest.h>
#include "ext_test_util.h"
#include "fslib/extinode.h"
#include "fslib/extjournal.h"

namespace {

using namespace exttest;
using namespace VORN::ExtFS2;

using Block = std::vector<uint8_t>;

Block Pattern(uint32_t size, uint32_t seed) {
    Block b(size);
    for (uint32_t i = 0; i < size; ++i) b[i] = uint8_t(seed * 131 + i * 7 + (i >> 8));
    return b;
}

Block ReadBlock(const std::string& image, uint64_t block, uint32_t size) {
    Block b(size);
    int fd = ::open(image.c_str(), O_RDONLY);
    (void)::pread(fd, b.data(), size, off_t(block * size));
    ::close(fd);
    return b;
}

class ExtJTransaction : public ::testing::Test {
protected:
    void SetUp() override {
        image = dir / "ext3.dd";
        BC_SKIP_WITHOUT_FIXTURE(Ext3Fixture());
        ASSERT_TRUE(CopyFile(Ext3Fixture(), image));
    }
    // Free blocks of the volume, from its end down.
    std::vector<uint64_t> FreeBlocks(CExtSuperBlock* sb, size_t n) {
        std::vector<uint64_t> out;
        for (uint64_t b = sb->GetTotalBlocks() - 1; b > 0 && out.size() < n; --b)
            if (sb->BlockManager()->IsFree(b, 1)) out.push_back(b);
        return out;
    }
    testsupport::TempDir dir;
    std::string image;
};

// What a sequence of transactions leaves for replay: home block -> bytes.
struct Logged {
    std::map<uint64_t, Block> expect;
    std::set<uint64_t> revoked;
    uint32_t blockSize = 0;
};

Logged WriteTransactions(const std::string& image, const std::vector<uint64_t>& blocks) {
    Logged out;
    ImageDevice dev(image, true);
    Mounted m(&dev);
    EXPECT_EQ(m.status, api::OK);
    if (m.status) return out;
    CExtJournal* j = m.Sb()->Journal();
    EXPECT_NE(j, nullptr);
    if (!j) return out;
    const uint32_t bs = m.Sb()->GetBlockSize();
    out.blockSize = bs;
    // First transaction: 230 blocks, so that the first descriptor fills (a
    // 1 KiB descriptor holds 124 tags) and the pending copies are flushed on
    // the way; block 0 added twice while pending (one tag, the newer bytes),
    // block 5 again after its copy went to the log (a second tag, replayed
    // last), block 1 starting with the journal magic; blocks 200-229 are
    // revoked by the second transaction.
    EXPECT_EQ(j->StartTransaction(), api::OK);
    for (size_t i = 0; i < 230; ++i) {
        Block b = Pattern(bs, uint32_t(i));
        if (i == 1) api::PutBe32(b.data(), 0, EXT_JOURNAL_MAGIC);
        EXPECT_EQ(j->AddBlock(blocks[i], b.data()), api::OK) << i;
        if (i < 200) out.expect[blocks[i]] = b;
        if (i == 10) {
            const Block newer = Pattern(bs, 999);
            EXPECT_EQ(j->AddBlock(blocks[0], newer.data()), api::OK);
            out.expect[blocks[0]] = newer;
        }
    }
    const Block again = Pattern(bs, 777);
    EXPECT_EQ(j->AddBlock(blocks[5], again.data()), api::OK);
    out.expect[blocks[5]] = again;
    Block read(bs);
    bool found = false;
    EXPECT_EQ(j->ReadLoggedBlock(blocks[5], read.data(), &found), api::OK);
    EXPECT_TRUE(found);
    EXPECT_EQ(read, again);
    EXPECT_EQ(j->CommitTransaction(), api::OK);
    // Tags 0-123 follow the first descriptor, the next ones a second descriptor.
    const uint32_t start = api::GetBe32(j->SuperBlock(), EXT_JSB_START);
    uint64_t position = 0;
    EXPECT_EQ(j->FindBlockInLog(blocks[123], &position), api::OK);
    EXPECT_EQ(position, start + 1 + 123u);
    EXPECT_EQ(j->FindBlockInLog(blocks[124], &position), api::OK);
    EXPECT_EQ(position, start + 2 + 124u);
    EXPECT_EQ(j->FindBlockInLog(blocks[5], &position), api::OK);
    EXPECT_EQ(position, start + 2 + 230u); // the second copy
    // Second transaction: one more block, revoke records for blocks 200-229
    // and 270 more numbers, which fill a 1 KiB revoke block (252 records).
    EXPECT_EQ(j->StartTransaction(), api::OK);
    const Block late = Pattern(bs, 500);
    EXPECT_EQ(j->AddBlock(blocks[230], late.data()), api::OK);
    out.expect[blocks[230]] = late;
    for (size_t i = 200; i < 230; ++i) {
        EXPECT_EQ(j->RevokeBlock(blocks[i]), api::OK);
        out.revoked.insert(blocks[i]);
    }
    for (uint64_t b = 0; b < 270; ++b) EXPECT_EQ(j->RevokeBlock(blocks[231] - b), api::OK);
    EXPECT_EQ(j->CommitTransaction(), api::OK);
    EXPECT_EQ(j->FindBlockInLog(1, &position), api::ERR_NOMATCH);
    return out;
}

TEST_F(ExtJTransaction, KernelRecoveryAndOurReplayAgree) {
    if (std::string why = testsupport::KernelMountMissing(); !why.empty()) GTEST_SKIP() << why;
    std::vector<uint64_t> blocks;
    {
        ImageDevice dev(image, false);
        Mounted m(&dev);
        ASSERT_EQ(m.status, api::OK);
        blocks = FreeBlocks(m.Sb(), 232);
    }
    ASSERT_EQ(blocks.size(), 232u);
    std::map<uint64_t, Block> before;
    for (uint64_t b : blocks) before[b] = ReadBlock(image, b, 1024);
    const Logged logged = WriteTransactions(image, blocks);
    ASSERT_EQ(logged.blockSize, 1024u);
    // The log is in use and the volume needs recovery.
    EXPECT_NE(ReadLe(image, 1024 + EXT_SB_FEATURE_INCOMPAT, 4) & EXT_INCOMPAT_RECOVER, 0u);
    const std::string ours = dir / "ours.dd";
    ASSERT_TRUE(CopyFile(image, ours));
    {
        const uint64_t from = testsupport::KernelLogLines();
        testsupport::KernelMount km(image, dir / "mnt", "rw");
        ASSERT_TRUE(km.Ok());
        km.Unmount();
        EXPECT_TRUE(testsupport::KernelErrors(km.Name(), from).empty());
    }
    {
        ImageDevice dev(ours, true);
        Mounted m(&dev);
        ASSERT_EQ(m.status, api::OK);
    }
    for (const auto& [block, bytes] : logged.expect) {
        EXPECT_EQ(ReadBlock(image, block, 1024), bytes) << "kernel, block " << block;
        EXPECT_EQ(ReadBlock(ours, block, 1024), bytes) << "ours, block " << block;
    }
    for (uint64_t block : logged.revoked) {
        EXPECT_EQ(ReadBlock(image, block, 1024), before[block]) << "kernel, revoked block " << block;
        EXPECT_EQ(ReadBlock(ours, block, 1024), before[block]) << "ours, revoked block " << block;
    }
    EXPECT_EQ(ReadLe(image, 1024 + EXT_SB_FEATURE_INCOMPAT, 4) & EXT_INCOMPAT_RECOVER, 0u);
    EXPECT_EQ(ReadLe(ours, 1024 + EXT_SB_FEATURE_INCOMPAT, 4) & EXT_INCOMPAT_RECOVER, 0u);
}

TEST_F(ExtJTransaction, AbortLeavesVolumeAndEmptyLog) {
    if (!testsupport::HaveTool("fls")) GTEST_SKIP() << "fls is missing";
    std::string tree;
    RunCommand("fls -r -p " + Quote(image), &tree);
    std::vector<uint64_t> blocks;
    std::map<uint64_t, Block> before;
    {
        ImageDevice dev(image, true);
        Mounted m(&dev);
        ASSERT_EQ(m.status, api::OK);
        blocks = FreeBlocks(m.Sb(), 200);
        for (uint64_t b : blocks) before[b] = ReadBlock(image, b, 1024);
        CExtJournal* j = m.Sb()->Journal();
        ASSERT_NE(j, nullptr);
        ASSERT_EQ(j->StartTransaction(), api::OK);
        for (size_t i = 0; i < blocks.size(); ++i) {
            const Block b = Pattern(1024, uint32_t(i));
            ASSERT_EQ(j->AddBlock(blocks[i], b.data()), api::OK);
        }
        // More than one descriptor went to the log already.
        ASSERT_EQ(j->FlushDescriptors(), api::OK);
        EXPECT_NE(api::GetBe32(j->SuperBlock(), EXT_JSB_START), 0u);
        ASSERT_EQ(j->AbortTransaction(), api::OK);
        EXPECT_EQ(api::GetBe32(j->SuperBlock(), EXT_JSB_START), 0u);
        EXPECT_FALSE(j->IsTransactionOpen());
        uint64_t position = 0;
        EXPECT_EQ(j->FindBlockInLog(blocks[0], &position), api::ERR_NOMATCH);
    }
    EXPECT_EQ(ReadLe(image, 1024 + EXT_SB_FEATURE_INCOMPAT, 4) & EXT_INCOMPAT_RECOVER, 0u);
    std::string after;
    RunCommand("fls -r -p " + Quote(image), &after);
    EXPECT_EQ(tree, after);
    for (uint64_t b : blocks) EXPECT_EQ(ReadBlock(image, b, 1024), before[b]) << b;
}

TEST_F(ExtJTransaction, CountersAndLimits) {
    ImageDevice dev(image, true);
    Mounted m(&dev);
    ASSERT_EQ(m.status, api::OK);
    CExtJournal* j = m.Sb()->Journal();
    ASSERT_NE(j, nullptr);
    const uint32_t sequence = api::GetBe32(j->SuperBlock(), EXT_JSB_SEQUENCE);
    const std::vector<uint64_t> blocks = FreeBlocks(m.Sb(), 600);
    ASSERT_EQ(blocks.size(), 600u);
    const Block data = Pattern(1024, 7);

    // An empty transaction writes nothing and gives its id back.
    const uint64_t writes = dev.writes;
    ASSERT_EQ(j->StartTransaction(), api::OK);
    EXPECT_EQ(j->NextTransactionId(), sequence + 1);
    EXPECT_EQ(j->StartTransaction(), api::ERR_INVALIDARG); // one open at a time
    ASSERT_EQ(j->CommitTransaction(), api::OK);
    EXPECT_EQ(dev.writes, writes);
    EXPECT_EQ(j->NextTransactionId(), sequence);
    EXPECT_EQ(j->CommitTransaction(), api::ERR_INVALIDARG);
    EXPECT_EQ(j->AddBlock(blocks[0], data.data()), api::ERR_INVALIDARG);

    // The budget of one transaction is half the log less its descriptor and commit.
    const uint32_t maxlen = api::GetBe32(j->SuperBlock(), EXT_JSB_MAXLEN);
    ASSERT_EQ(j->StartTransaction(), api::OK);
    const int64_t budget = j->Budget();
    EXPECT_EQ(budget, int64_t(maxlen / 2) - 2);
    api::status_t st = api::OK;
    size_t added = 0;
    for (; added < blocks.size() && (st = j->AddBlock(blocks[added], data.data())) == api::OK; ++added) {}
    EXPECT_EQ(st, api::ERR_BUFFERTOOSMALL);
    EXPECT_GT(added, size_t(budget) - 8);
    EXPECT_LE(added, size_t(budget));
    // A second copy after a flush gets a second tag; the log answers the last.
    uint64_t first = 0, second = 0;
    ASSERT_EQ(j->CommitTransaction(), api::OK);
    EXPECT_EQ(j->FindBlockInLog(blocks[0], &first), api::OK);
    ASSERT_EQ(j->StartTransaction(), api::OK);
    ASSERT_EQ(j->AddBlock(blocks[0], data.data()), api::OK);
    ASSERT_EQ(j->CommitTransaction(), api::OK);
    EXPECT_EQ(j->FindBlockInLog(blocks[0], &second), api::OK);
    EXPECT_GT(second, first);
    // Transactions until the log is full.
    for (int round = 0; round < 20 && st != api::ERR_FS_TRANSTOOBIG; ++round) {
        if ((st = j->StartTransaction()) != api::OK) break;
        for (size_t i = 0; i < 100; ++i) ASSERT_EQ(j->AddBlock(blocks[i], data.data()), api::OK);
        ASSERT_EQ(j->CommitTransaction(), api::OK);
    }
    EXPECT_EQ(st, api::ERR_FS_TRANSTOOBIG);
    EXPECT_LT(j->FreeLogBlocks(), int64_t(j->TagsPerDescriptor()));
}

TEST_F(ExtJTransaction, StartAfterReplayTakesNextId) {
    {
        ImageDevice dev(image, true);
        Mounted m(&dev);
        ASSERT_EQ(m.status, api::OK);
        CExtJournal* j = m.Sb()->Journal();
        ASSERT_EQ(j->StartTransaction(), api::OK);
        const Block data = Pattern(1024, 3);
        ASSERT_EQ(j->AddBlock(FreeBlocks(m.Sb(), 1)[0], data.data()), api::OK);
        ASSERT_EQ(j->CommitTransaction(), api::OK);
    }
    ImageDevice dev(image, true);
    Mounted m(&dev);
    ASSERT_EQ(m.status, api::OK);
    EXPECT_TRUE(m.Logged("Begin recovering from journal"));
    CExtJournal* j = m.Sb()->Journal();
    const uint32_t sequence = api::GetBe32(j->SuperBlock(), EXT_JSB_SEQUENCE);
    ASSERT_EQ(j->StartTransaction(), api::OK);
    EXPECT_EQ(j->NextTransactionId(), sequence + 1);
    EXPECT_EQ(j->AbortTransaction(), api::OK);
}

TEST(ExtJTransactionSample, ChecksummedJournalRefused) {
    testsupport::TempDir dir;
    const std::string img = ExtractExt4Sample(dir);
    if (img.empty()) GTEST_SKIP() << "forensics-samples-ext4 is not installed";
    ImageDevice dev(img, true);
    Mounted m(&dev);
    ASSERT_EQ(m.status, api::OK);
    CExtJournal* j = m.Sb()->Journal();
    ASSERT_NE(j, nullptr);
    EXPECT_NE(api::GetBe32(j->SuperBlock(), EXT_JSB_FEATURE_INCOMPAT) & EXT_JINCOMPAT_CSUM_V3, 0u);
    EXPECT_EQ(j->StartTransaction(), api::ERR_NOTSUPPORTED);
}

} // namespace
