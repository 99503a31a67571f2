// Deduplication round trip on an APFS volume made by the test image writer:
// dedup, wipe the deduplicated files' clusters in the image, restore, and
// compare every file through sleuthkit with the pristine image; apfsck must
// find the volume clean.
#include <gtest/gtest.h>
#include <cstring>
#include <string>
#include <vector>
#include "apfsentries.h"
#include "core/thread.h"
#include "core/timemgr.h"
#include "fslib/emptymessage.h"
#include "ite/dedup.h"
#include "ite/filetree.h"
#include "dedupstore.h"
#include "job.h"
#include "rawdisk.h"

namespace {

using apfswriter::Entry;

struct ApfsDedupJob : testsupport::JobBase {
    ApfsDedupJob() : JobBase("ite") {
        (void)reg->SetInterface(api::IID_MESSAGE, static_cast<api::IMessage*>(&sink));
        (void)reg->SetInterface(api::IID_TIME, static_cast<api::ITime*>(&clock));
        (void)reg->SetInterface(api::IID_THREAD_FACTORY, static_cast<api::IThreadFactory*>(&threads));
    }
    VORN::CEmptyMessage sink;
    core::TimeManager clock;
    core::SysThread threads{&mm, nullptr};
};

TEST(DedupApfs, WipedFilesComeBackAsSleuthkitReadsThem) {
    if (!apfstest::HaveCheckers()) GTEST_SKIP() << "apfsck, fsapfsinfo or sleuthkit is missing";
    testsupport::TempDir dir;
    apfswriter::Description d;
    d.containerBytes = 64ull << 20;
    apfswriter::Volume v;
    v.name = "Data";
    v.entries.push_back(itetest::Typed("docs", Entry::Type::Dir));
    v.entries.push_back(itetest::Pattern("docs/frag.bin", 3 * 1048576 + 1000, 1, 5));
    v.entries.push_back(itetest::Pattern("docs/one.bin", 300001, 2));
    v.entries.push_back(itetest::Pattern("docs/copy.bin", 300001, 2)); // the same blocks again
    Entry sparse = itetest::Pattern("sparse.bin", 6 * 65536, 3);
    sparse.holes.push_back({65536, 3 * 65536});
    v.entries.push_back(sparse);
    Entry zlib = itetest::File("docs/zlib.txt", std::string(30000, 'z'));
    zlib.compression.type = 3;
    v.entries.push_back(zlib);
    v.entries.push_back(itetest::File("small.txt", "a few bytes\n"));
    v.entries.push_back(itetest::Typed("docs/hard", Entry::Type::HardLink, "docs/one.bin"));
    d.volumes.push_back(v);
    apfstest::Image img;
    std::string error;
    ASSERT_TRUE(apfstest::Make(d, dir / "c.img", &img, &error)) << error;
    const apfstest::Listing want = apfstest::Sleuthkit(img, 0);
    ASSERT_TRUE(want.count("docs/frag.bin"));

    ApfsDedupJob job;
    itetest::MapStore store(65536, 4096);
    {
        testsupport::FileDisk disk(img.path, 512, true);
        ite::UFileTree* t = ite::CreateUFileTree(&job.mm, job.reg);
        ASSERT_EQ(t->Init(&disk, nullptr, false), api::OK);
        ASSERT_EQ(t->ScanFS(ite::SCAN_INFO | ite::SCAN_RUNS | ite::SCAN_BITMAP, api::ENC_UTF8, nullptr, nullptr),
                  api::OK)
            << job.Log();
        ASSERT_EQ(ite::FBDedupVolume(t, &store, 0, 0, nullptr), api::OK) << job.Log();
        EXPECT_TRUE(job.HasLine("DEDUP marked 4 files, processed 4")) << job.Log(); // frag, one, copy, sparse
        EXPECT_LT(store.blocks.size(), 3u * 16 + 5 + 5 + 3); // one.bin and copy.bin share their blocks
        // Wipe what now lives in the store.
        const uint64_t c0 = uint64_t(t->GetCluster0Sector()) * 512, cs = t->GetClusterSize();
        t->ForEachInfo([&](ite::FileInfo* fi, ite::FileLink*) {
            if (!(fi->state & ite::FST_DEDUPED)) return;
            for (ite::AttrRecord* r = fi->attrs; r; r = r->next) {
                const ite::RunWord* rl = ite::RunListOf(r);
                if (!rl || r->tag == ite::FATR_STM_EXT) continue;
                const auto* runs = reinterpret_cast<const ite::RunEntry*>(rl + 1);
                for (uint32_t i = 0; i < rl[0]; ++i) {
                    if (runs[i].first == ite::SPARSE_RUN) continue;
                    const uint64_t at = c0 + runs[i].first * cs;
                    const std::vector<uint8_t> zeros(uint64_t(runs[i].length) * cs, 0);
                    EXPECT_EQ(disk.WriteBytes(&at, zeros.data(), zeros.size(), 0), api::OK);
                }
            }
        });
        ASSERT_EQ(disk.Flush(), api::OK);
        EXPECT_NE(apfstest::Sleuthkit(img, 0).at("docs/frag.bin").sha256, want.at("docs/frag.bin").sha256);
        ASSERT_EQ(ite::FBDedupRestoreVolume(t, &store, 0), api::OK) << job.Log();
        EXPECT_TRUE(job.HasLine("DEDUP restored 4"));
        t->Release();
        ASSERT_EQ(disk.Flush(), api::OK);
    }
    const apfstest::Listing got = apfstest::Sleuthkit(img, 0);
    for (const auto& [path, facts] : want) {
        if (facts.type != 'r') continue;
        ASSERT_TRUE(got.count(path)) << path;
        EXPECT_EQ(got.at(path).sha256, facts.sha256) << path;
        EXPECT_EQ(got.at(path).size, facts.size) << path;
    }
    const std::string fsck = apfstest::Apfsck(img, "-cw");
    EXPECT_EQ(fsck.find("(exit"), std::string::npos) << fsck;
}

} // namespace
