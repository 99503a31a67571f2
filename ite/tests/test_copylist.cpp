// The copy list: ordering of equal keys, the 2 GiB cap of one run, and the
// runs of a file whose valid length ends inside a cluster.
#include <gtest/gtest.h>
#include <algorithm>
#include <cstring>
#include <vector>
#include "ite/copyhints.h"
#include "ite/copylist.h"
#include "ite/filetree.h"
#include "fslib/lznt1.h"
#include "job.h"
#include "memdisk.h"

namespace {

struct Job : testsupport::JobBase {
    Job() : JobBase("ite") {}
};

std::vector<ite::CopyRun> Runs(const ite::SCopyList& l) {
    std::vector<ite::CopyRun> out;
    for (ite::CopyRun* r = l.First(); r; r = l.Next(r)) out.push_back(*r);
    return out;
}

// The copy's read-ahead hints reach the source ascending, neighbours within
// the gap as one, whatever order the copy list gives them in; a full batch
// goes out before it takes more.
TEST(CopyHints, GoOutAscendingAndJoinedWithinTheGap) {
    struct Case {
        std::vector<std::pair<uint64_t, uint64_t>> added; // [from, to)
        std::vector<std::pair<uint64_t, uint64_t>> sent;  // (offset, length)
    } cases[] = {
        // Falling, as small files stored in reverse give them.
        {{{9000, 9500}, {5000, 5600}, {1000, 1200}}, {{1000, 200}, {5000, 600}, {9000, 500}}},
        // Within the gap of 100 (also over a range added out of order), and an empty range dropped.
        {{{400, 500}, {100, 200}, {250, 300}, {700, 700}, {280, 450}}, {{100, 400}}},
        // One past the gap stays apart; a range inside another adds nothing.
        {{{0, 1000}, {1101, 1200}, {10, 20}}, {{0, 1000}, {1101, 99}}},
    };
    for (const Case& c : cases) {
        itetest::MemDisk disk(1 << 20);
        ite::CCopyHints<8> hints(100);
        for (const auto& [from, to] : c.added) hints.Add(&disk, from, to);
        EXPECT_TRUE(disk.reads.empty()); // nothing before the batch is sent
        hints.Send(&disk);
        EXPECT_EQ(disk.reads, c.sent);
        disk.reads.clear();
        hints.Send(&disk); // empty now
        EXPECT_TRUE(disk.reads.empty());
    }
    // A full batch of falling ranges goes out ascending as the next one comes.
    itetest::MemDisk disk(1 << 20);
    ite::CCopyHints<3> hints(0);
    for (uint64_t i = 5; i > 0; --i) hints.Add(&disk, i * 1000, i * 1000 + 10);
    const std::vector<std::pair<uint64_t, uint64_t>> first = {{3000, 10}, {4000, 10}, {5000, 10}};
    EXPECT_EQ(disk.reads, first);
    hints.Send(&disk);
    const std::vector<std::pair<uint64_t, uint64_t>> all = {{3000, 10}, {4000, 10}, {5000, 10}, {1000, 10}, {2000, 10}};
    EXPECT_EQ(disk.reads, all);
    // Neighbouring ranges, either way, take no room of their own: a batch of
    // two holds the runs of a buffer that join.
    itetest::MemDisk joined(1 << 20);
    ite::CCopyHints<2> two(0);
    for (uint64_t at : {40, 30, 50, 20, 60}) two.Add(&joined, at, at + 10);
    two.Add(&joined, 500, 510);
    EXPECT_TRUE(joined.reads.empty());
    two.Send(&joined);
    const std::vector<std::pair<uint64_t, uint64_t>> runs = {{20, 50}, {500, 10}};
    EXPECT_EQ(joined.reads, runs);
}

TEST(CopyList, EqualKeysKeepInsertionOrderAcrossTheIndex) {
    Job job;
    ite::SCopyList l;
    l.Setup(&job.mm, nullptr);
    l.Reset(0, 4096, 4096, 0, 0, 0, 0);
    // Enough runs for the index and a second chunk.
    for (uint32_t i = 0; i < 9000; ++i) {
        ite::CopyRun r{};
        r.targetCluster = (i * 7919u) % 5000u;
        r.sourceCluster = i;
        r.length = 8 << 1;
        ASSERT_EQ(l.Add(r), api::OK);
    }
    const auto runs = Runs(l);
    ASSERT_EQ(runs.size(), 9000u);
    for (size_t i = 1; i < runs.size(); ++i) {
        ASSERT_LE(runs[i - 1].targetCluster, runs[i].targetCluster) << i;
        if (runs[i - 1].targetCluster == runs[i].targetCluster) {
            EXPECT_LT(runs[i - 1].sourceCluster, runs[i].sourceCluster);
        }
    }
    EXPECT_EQ(l.totalBytes, 9000ull * 8 * 512);
    l.Clear();
}

struct TreeCase : ::testing::Test {
    Job job;
    ite::UFileTree* t = nullptr;
    ite::SCopyList l;
    void SetUp() override {
        t = ite::CreateUFileTree(&job.mm, job.reg);
        l.Setup(&job.mm, nullptr);
        l.Reset(0, 4096, 4096, 0, 0, 0, 0);
    }
    void TearDown() override {
        l.Clear();
        t->Release();
    }
    ite::AttrRecord* RunList(ite::FileInfo* fi, std::vector<ite::RunEntry> runs) {
        EXPECT_EQ(t->AddRunList(fi, ite::FATR_DATA_EXT, runs.data(), static_cast<uint32_t>(runs.size())), api::OK);
        ite::AttrRecord* last = fi->attrs;
        while (last->next) last = last->next;
        return last;
    }
};

TEST_F(TreeCase, ThreeGiBRunBecomesTwoAndOneGiB) {
    ite::FileInfo* src = t->GetOrAddFileInfo(100);
    ite::FileInfo* dst = t->GetOrAddFileInfo(200);
    const uint32_t clusters = uint32_t((3ull << 30) / 4096);
    auto* s = RunList(src, {{1000, clusters}});
    auto* d = RunList(dst, {{5000, clusters}});
    ASSERT_EQ(t->CopyAttribute(&l, src, s, d, 3ull << 30, false), api::OK);
    const auto runs = Runs(l);
    ASSERT_EQ(runs.size(), 2u);
    EXPECT_EQ(runs[0].Bytes(), 2ull << 30);
    EXPECT_EQ(runs[1].Bytes(), 1ull << 30);
    EXPECT_EQ(runs[1].sourceCluster, 1000u + (2u << 30) / 4096);
    EXPECT_EQ(runs[1].targetCluster, 5000u + (2u << 30) / 4096);
}

TEST_F(TreeCase, ValidLengthInsideAClusterCopiesUpToItsBoundary) {
    ite::FileInfo* src = t->GetOrAddFileInfo(100);
    ite::FileInfo* dst = t->GetOrAddFileInfo(200);
    auto* s = RunList(src, {{10, 4}});
    auto* d = RunList(dst, {{50, 4}});
    ASSERT_EQ(t->CopyAttribute(&l, src, s, d, 4096 + 10, false), api::OK);
    const auto runs = Runs(l);
    // The rest of the file is left to the tail-zero entries.
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].sourceCluster, 10u);
    EXPECT_EQ(runs[0].Bytes(), 8192u);
}

// Compression units read from the source: a whole unit as stored, a sparse
// one as zeros, a compressed one decompressed (to the file's end in the
// last unit), and one that fails to decompress left as read.
TEST_F(TreeCase, CompressionUnitsReadWholeSparseCompressedAndBroken) {
    constexpr uint64_t S = 4096, U = 16 * S;
    itetest::MemDisk disk(128 * S);
    t->SetGeometry(ite::FS_NTFS, 512, S, 128, 0);
    t->SetCopyDevices(&disk, nullptr);
    const std::vector<uint8_t> whole = itetest::Bytes(U, 3);
    std::memcpy(disk.data.data() + 10 * S, whole.data(), U);
    std::vector<uint8_t> plain(U);
    for (size_t i = 0; i < U; ++i) plain[i] = static_cast<uint8_t>("compressible text "[i % 18]);
    auto pack = [](const std::vector<uint8_t>& in, size_t n) {
        std::vector<uint8_t> out(n + 4096);
        uint32_t len = 0, work = 0;
        (void)VORN::Lznt1GetWorkspaceSize(2, &work);
        std::vector<uint8_t> ws(work + 1);
        EXPECT_GE(VORN::Lznt1Compress(nullptr, 2, in.data(), static_cast<uint32_t>(n), out.data(),
                                      static_cast<uint32_t>(out.size()), &len, ws.data()),
                  0);
        out.resize(len);
        return out;
    };
    const std::vector<uint8_t> packed = pack(plain, U), tail = pack(plain, 5000);
    const uint32_t k = static_cast<uint32_t>((packed.size() + S - 1) / S);
    ASSERT_LT(k, 16u);
    ASSERT_LE(tail.size(), S);
    std::memcpy(disk.data.data() + 40 * S, packed.data(), packed.size());
    // A chunk header that claims more bytes than the unit stores.
    disk.data[60 * S] = 0xFF;
    disk.data[60 * S + 1] = 0xBF;
    std::memcpy(disk.data.data() + 70 * S, tail.data(), tail.size());
    ite::FileInfo* fi = t->GetOrAddFileInfo(100);
    auto* runs = RunList(fi, {{10, 16}, {40, k}, {ite::SPARSE_RUN, 16 - k}, {ite::SPARSE_RUN, 16}, {60, 1},
                              {ite::SPARSE_RUN, 15}, {70, 1}, {ite::SPARSE_RUN, 1}});
    const uint64_t size = 4 * U + 5000;
    std::vector<uint8_t> buffer(U, 0xEE);
    uint64_t length = 0;
    ASSERT_EQ(t->ReadCompressionUnit(size, runs, buffer.data(), 0, &length), api::OK);
    EXPECT_EQ(length, U);
    EXPECT_EQ(buffer, whole);
    ASSERT_EQ(t->ReadCompressionUnit(size, runs, buffer.data(), 1, &length), api::OK);
    EXPECT_EQ(length, U);
    EXPECT_EQ(buffer, plain);
    ASSERT_EQ(t->ReadCompressionUnit(size, runs, buffer.data(), 2, &length), api::OK);
    EXPECT_EQ(length, U);
    EXPECT_EQ(buffer, std::vector<uint8_t>(U, 0));
    ASSERT_EQ(t->ReadCompressionUnit(size, runs, buffer.data(), 3, &length), api::OK);
    EXPECT_EQ(length, S);
    EXPECT_EQ(buffer[0], 0xFF);
    ASSERT_EQ(t->ReadCompressionUnit(size, runs, buffer.data(), 4, &length), api::OK);
    EXPECT_EQ(length, 5000u);
    EXPECT_TRUE(std::equal(plain.begin(), plain.begin() + 5000, buffer.begin()));
    disk.failReads = true;
    EXPECT_EQ(t->ReadCompressionUnit(size, runs, buffer.data(), 0, &length), api::ERR_READ);
}

TEST_F(TreeCase, SparseTargetAgainstDataIsRefused) {
    ite::FileInfo* src = t->GetOrAddFileInfo(100);
    ite::FileInfo* dst = t->GetOrAddFileInfo(200);
    auto* s = RunList(src, {{10, 4}});
    auto* d = RunList(dst, {{ite::SPARSE_RUN, 4}});
    EXPECT_EQ(t->CopyAttribute(&l, src, s, d, 4 * 4096, false), api::ERR_INVALIDARG);
}

} // namespace

namespace {

struct Side {
    explicit Side(Job& job) {
        tree = ite::CreateUFileTree(&job.mm, job.reg);
        tree->SetGeometry(ite::FS_HFSPLUS, 512, 4096, 1000, 0);
        EXPECT_EQ(tree->CreateRoot(2, &root), api::OK);
    }
    ~Side() { tree->Release(); }
    ite::FileLink* Add(ite::FileLink* parent, const char* name, uint64_t id, bool dir, uint64_t size = 0) {
        ite::UFileTree::ObjectInfo oi{id, size, 100, 200, 300, dir ? ite::FA_DIRECTORY : 0u};
        ite::FileLink* l = nullptr;
        EXPECT_EQ(tree->AddObject(oi, api::ENC_UTF8, name, std::strlen(name), parent, 0, &l), api::OK) << name;
        return l;
    }
    ite::UFileTree* tree;
    ite::FileLink* root = nullptr;
};

TEST(Pairing, NamesFirstExactThenInexactForDirectoriesAndSizesMustAgree) {
    Job job;
    Side src(job), dst(job);
    ite::FileLink* docs = src.Add(src.root, "Docs", 10, true);
    ite::FileLink* a = src.Add(docs, "a.txt", 11, false, 100);
    ite::FileLink* b = src.Add(docs, "b.txt", 12, false, 200);
    ite::FileLink* link = src.Add(src.root, "gone", 13, false, 5);
    link->info->attributes |= ite::FA_LINK;
    src.Add(src.root, "only", 14, false, 5);
    ite::FileLink* DOCS = dst.Add(dst.root, "DOCS", 20, true);
    ite::FileLink* ta = dst.Add(DOCS, "A.TXT", 21, false, 100);
    ite::FileLink* tb = dst.Add(DOCS, "b.txt", 22, false, 999);
    ASSERT_EQ(src.tree->MarkEntries(src.root, 1, true), api::OK);
    ASSERT_EQ(src.tree->LinkSubdirs(dst.tree, src.root, dst.root, true, true), api::OK);
    EXPECT_EQ(docs->comparedId, 20u);
    EXPECT_EQ(DOCS->comparedId, 10u);
    EXPECT_TRUE(DOCS->name->flags & ite::NAME_MARKED);
    // Files look again without case when sizes are checked.
    EXPECT_EQ(a->comparedId, 21u);
    EXPECT_EQ(ta->comparedId, 11u);
    EXPECT_EQ(b->comparedId, 0u);
    EXPECT_EQ(tb->comparedId, 0u);
    EXPECT_TRUE(job.HasLine("LinkSubdirs: Not found 0xe"));
    EXPECT_FALSE(job.HasLine("LinkSubdirs: Not found 0xc"));
    EXPECT_FALSE(job.HasLine("LinkSubdirs: Not found 0xd"));
    // Two files cannot pair with a directory.
    EXPECT_EQ(src.tree->LinkSubdirs(dst.tree, a, DOCS, true, true), api::ERR_INVALIDARG);
}

} // namespace
