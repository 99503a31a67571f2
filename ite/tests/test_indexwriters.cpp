// Index files written on the way by other work: the copy list saves the
// target tree it scanned, the metadata volume copy the source tree. Each
// loads back without its volume to the statistics of a fresh scan.
#include <gtest/gtest.h>
#include <string>
#include <vector>
#include "dedupstore.h"
#include "hfsimage.h"
#include "ite/dedup.h"
#include "ite/copymove.h"
#include "ite/filetree.h"
#include "ite/indexfile.h"
#include "rawdisk.h"
#include "sinkjob.h"

namespace {

constexpr uint64_t MiB = 1ull << 20;

std::vector<uint64_t> Stat(ite::UFileTree* t) {
    std::vector<uint64_t> w(12);
    EXPECT_EQ(t->GetStat(w.data()), api::OK);
    return w;
}

// The statistics of a tree loaded from the index file (bt 1: with the
// files' clusters back in the bitmap).
std::vector<uint64_t> Loaded(itetest::SinkJob& job, ite::CMemIndexStream& s, uint32_t bt) {
    ite::UFileTree* u = ite::CreateUFileTree(&job.mm, job.reg);
    EXPECT_EQ(u->LoadIndexFile(&s, bt), api::OK) << job.Log();
    std::vector<uint64_t> w = Stat(u);
    u->Release();
    return w;
}

// The statistics of a fresh scan of an image with the given flags.
std::vector<uint64_t> Scanned(itetest::SinkJob& job, const std::string& image, uint64_t flags, bool clearFiles) {
    testsupport::FileDisk disk(image, 512, false);
    ite::UFileTree* t = ite::CreateUFileTree(&job.mm, job.reg);
    EXPECT_EQ(t->Init(&disk, nullptr, false), api::OK);
    EXPECT_EQ(t->ScanFS(flags, api::ENC_UTF8, nullptr, nullptr), api::OK) << job.Log();
    if (clearFiles) t->ClearFilesFromBitmap(true);
    std::vector<uint64_t> w = Stat(t);
    t->Release();
    return w;
}

class IndexWriters : public ::testing::Test {
protected:
    void SetUp() override {
        source = dir / "src.img";
        target = dir / "dst.img";
        const std::vector<std::pair<std::string, std::string>> files = {
            {"a.txt", "first file\n"}, {"d/b.bin", std::string(300000, 'b')}, {"d/c.txt", "third\n"}};
        ASSERT_TRUE(testsupport::MakeImage(source, 24 * MiB));
        ASSERT_TRUE(testsupport::MakeImage(target, 24 * MiB));
        itetest::MakeHfs(job, &job.clock, source, 24 * MiB, "Source", files);
        itetest::MakeHfs(job, &job.clock, target, 24 * MiB, "Target", files);
    }
    testsupport::TempDir dir;
    itetest::SinkJob job;
    std::string source, target;
};

TEST_F(IndexWriters, CopyListSavesTheScannedTargetTree) {
    ite::CMemIndexStream s(&job.mm);
    {
        testsupport::FileDisk src(source, 512, false), dst(target, 512, true);
        ite::UFileTree* t = ite::CreateUFileTree(&job.mm, job.reg);
        ASSERT_EQ(t->Init(&src, nullptr, false), api::OK);
        ASSERT_EQ(t->ScanFS(0x1B, api::ENC_UTF8, nullptr, nullptr), api::OK) << job.Log();
        ASSERT_EQ(t->GenCopyList(&dst, api::ENC_UTF8, nullptr, nullptr, nullptr, false, &s, false, nullptr), api::OK)
            << job.Log();
        t->Release();
    }
    ASSERT_TRUE(s.Closed());
    EXPECT_TRUE(job.HasLine("SaveIndexFile bt=0"));
    EXPECT_EQ(Loaded(job, s, 1), Scanned(job, target, 0x41B, false));
}

TEST_F(IndexWriters, CopyListWithoutIndexFileWritesNone) {
    testsupport::FileDisk src(source, 512, false), dst(target, 512, true);
    ite::UFileTree* t = ite::CreateUFileTree(&job.mm, job.reg);
    ASSERT_EQ(t->Init(&src, nullptr, false), api::OK);
    ASSERT_EQ(t->ScanFS(0x1B, api::ENC_UTF8, nullptr, nullptr), api::OK);
    ASSERT_EQ(t->GenCopyList(&dst, api::ENC_UTF8, nullptr, nullptr, nullptr, false, nullptr, true, nullptr), api::OK);
    EXPECT_FALSE(job.HasLine("SaveIndexFile"));
    t->Release();
}

// An earlier tree of the target whose files went to a store: the copy
// list's fresh target scan takes their block records over, and the saved
// target tree carries them.
TEST_F(IndexWriters, CopyListTakesOverRecordsOfAnEarlierTree) {
    itetest::MapStore store(16384, 1024);
    ite::CMemIndexStream s(&job.mm);
    {
        testsupport::FileDisk src(source, 512, false), dst(target, 512, true);
        ite::UFileTree* earlier = ite::CreateUFileTree(&job.mm, job.reg);
        ASSERT_EQ(earlier->Init(&dst, nullptr, false), api::OK);
        ASSERT_EQ(earlier->ScanFS(0x41B, api::ENC_UTF8, nullptr, nullptr), api::OK);
        ASSERT_EQ(ite::FBDedupVolume(earlier, &store, 0, 0, nullptr), api::OK) << job.Log();
        ite::UFileTree* t = ite::CreateUFileTree(&job.mm, job.reg);
        ASSERT_EQ(t->Init(&src, nullptr, false), api::OK);
        ASSERT_EQ(t->ScanFS(0x1B, api::ENC_UTF8, nullptr, nullptr), api::OK);
        ASSERT_EQ(t->GenCopyList(&dst, api::ENC_UTF8, nullptr, nullptr, nullptr, false, &s, false, earlier), api::OK)
            << job.Log();
        // The 300000-byte file is the one large enough for the store.
        EXPECT_TRUE(job.HasLine("CopyBlockIds taken 1")) << job.Log();
        t->Release();
        earlier->Release();
    }
    ite::UFileTree* u = ite::CreateUFileTree(&job.mm, job.reg);
    ASSERT_EQ(u->LoadIndexFile(&s, 0), api::OK) << job.Log();
    int deduped = 0, records = 0;
    u->ForEachInfo([&](ite::FileInfo* fi, ite::FileLink*) {
        if (fi->state & ite::FST_DEDUPED) ++deduped;
        for (ite::AttrRecord* r = fi->attrs; r; r = r->next) records += r->tag == ite::FATR_BLOCKID;
    });
    EXPECT_EQ(deduped, 1);
    EXPECT_EQ(records, 1);
    u->Release();
}

TEST_F(IndexWriters, MetadataCopySavesTheScannedSourceTree) {
    ite::CMemIndexStream s(&job.mm);
    {
        testsupport::FileDisk src(source, 512, false), dst(target, 512, true);
        ASSERT_EQ(ite::ITE_CopyFs(job.reg, &src, &dst, &s, 0x10, 0, nullptr, nullptr), api::OK) << job.Log();
    }
    ASSERT_TRUE(s.Closed());
    EXPECT_TRUE(job.HasLine("ITE_CopyFs Metadata"));
    EXPECT_EQ(Loaded(job, s, 0), Scanned(job, source, 0x841B, true));
}

} // namespace
