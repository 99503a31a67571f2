// Deduplication round trip on an APFS volume made by the test image writer:
// dedup, wipe the deduplicated files' clusters in the image, restore, and
// compare every file through sleuthkit with the pristine image; apfsck must
// find the volume clean.
#include <gtest/gtest.h>
#include <cstring>
#include <string>
#include <vector>
#include "apfswriter/tests/apfsentries.h"
#include "fslib/mkhfs.h"
#include "ite/creation.h"
#include "ite/dedup.h"
#include "ite/filedevice.h"
#include "ite/filetree.h"
#include "dedupstore.h"
#include "itejob.h"
#include "rawdisk.h"
#include "tskread.h"

namespace {

using apfswriter::Entry;

struct ApfsDedupJob : itetest::EngineJob {
    ApfsDedupJob() : EngineJob(true) {}
};

// Zeros the clusters of every deduplicated file: their data now lives in the store only.
void WipeDeduplicated(ite::UFileTree* t, testsupport::FileDisk& disk) {
    // The cast comes before the multiplication, so the byte offset is worked out in 64 bits and
    // cannot wrap when cluster 0 lies beyond 4 GiB. The factor 512 matches the sector size with
    // which both callers open the image.
    const uint64_t c0 = uint64_t(t->GetCluster0Sector()) * 512, cs = t->GetClusterSize();
    t->ForEachInfo([&](ite::FileInfo* fi, ite::FileLink*) {
        // Files that were not deduplicated have no copy in the store, so zeroing their clusters
        // would lose data that no restore could bring back.
        if (!(fi->state & ite::FST_DEDUPED)) return;
        for (ite::AttrRecord* r = fi->attrs; r; r = r->next) {
            const ite::RunWord* rl = ite::RunListOf(r);
            // Records without a run list give null and have no clusters to wipe here. FATR_STM_EXT
            // records are passed over too, so whatever their runs cover stays in the image.
            if (!rl || r->tag == ite::FATR_STM_EXT) continue;
            // The list is one 32-bit count with the runs directly behind it, so the entries start
            // one word further on and rl[0] is the loop's limit.
            const auto* runs = reinterpret_cast<const ite::RunEntry*>(rl + 1);
            for (uint32_t i = 0; i < rl[0]; ++i) {
                // A hole has a length but no place on the disk. Its marker taken as a cluster
                // number would put the write far away from the file's data.
                if (runs[i].first == ite::SPARSE_RUN) continue;
                const uint64_t at = c0 + runs[i].first * cs;
                const std::vector<uint8_t> zeros(uint64_t(runs[i].length) * cs, 0);
                EXPECT_EQ(disk.WriteBytes(&at, zeros.data(), zeros.size(), 0), api::OK);
            }
        }
    });
}

// The reference listing is taken first, then the tree is deduplicated, wiped and restored through
// one open device, and a second listing is compared with the first. A listing in the middle shows
// that the wipe reached the data, so the final match can only come from the restore.
TEST(DedupApfs, WipedFilesComeBackAsSleuthkitReadsThem) {
    if (!apfstest::HaveCheckers()) GTEST_SKIP() << "apfsck, fsapfsinfo or sleuthkit is missing";
    testsupport::TempDir dir;
    std::vector<Entry> v;
    v.push_back(itetest::Typed("docs", Entry::Type::Dir));
    // In blocks of 65536 bytes this is 48 full blocks and a rest of 1000 bytes, so the last block
    // is a short one.
    v.push_back(itetest::Pattern("docs/frag.bin", 3 * 1048576 + 1000, 1, 5));
    v.push_back(itetest::Pattern("docs/one.bin", 300001, 2));
    v.push_back(itetest::Pattern("docs/copy.bin", 300001, 2)); // the same blocks again
    Entry sparse = itetest::Pattern("sparse.bin", 6 * 65536, 3);
    sparse.holes.push_back({65536, 3 * 65536});
    v.push_back(sparse);
    Entry zlib = itetest::File("docs/zlib.txt", std::string(30000, 'z'));
    zlib.compression.type = 3;
    v.push_back(zlib);
    v.push_back(itetest::File("small.txt", "a few bytes\n"));
    // A second name for one.bin's object, not a file with data of its own. It adds nothing to the
    // count of marked files, yet its contents are compared at the end like those of the others.
    v.push_back(itetest::Typed("docs/hard", Entry::Type::HardLink, "docs/one.bin"));
    apfstest::Image img;
    std::string error;
    ASSERT_TRUE(itetest::MakeDataVolume(v, dir / "c.img", &img, &error)) << error;
    const apfstest::Listing want = apfstest::Sleuthkit(img, 0);
    // The final loop walks this listing. If sleuthkit had returned nothing, the loop would have
    // nothing to compare and would pass, so a known file must be there.
    ASSERT_TRUE(want.count("docs/frag.bin"));

    ApfsDedupJob job;
    // Declared outside the inner block because the dedup fills it and the restore reads it back;
    // it also outlives the tree and the device.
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
        // At 65536 bytes a block, 300001 bytes need 5 blocks (4 hold 262144), which is what each 5
        // in the sum stands for. The sum is 61. Storing copy.bin's blocks a second time would add
        // 5 to the count.
        EXPECT_LT(store.blocks.size(), 3u * 16 + 5 + 5 + 3); // one.bin and copy.bin share their blocks
        WipeDeduplicated(t, disk);
        // Sleuthkit opens the image by its path while this device is still open, so the zeros have
        // to reach the file before the next listing.
        ASSERT_EQ(disk.Flush(), api::OK);
        // Without this check a wipe that missed the file would go unnoticed, and a restore that
        // wrote nothing would still look right.
        EXPECT_NE(apfstest::Sleuthkit(img, 0).at("docs/frag.bin").sha256, want.at("docs/frag.bin").sha256);
        ASSERT_EQ(ite::FBDedupRestoreVolume(t, &store, 0), api::OK) << job.Log();
        EXPECT_TRUE(job.HasLine("DEDUP restored 4"));
        // The tree was given the address of disk, so it is released while that object still
        // exists.
        t->Release();
        ASSERT_EQ(disk.Flush(), api::OK);
    }
    const apfstest::Listing got = apfstest::Sleuthkit(img, 0);
    for (const auto& [path, facts] : want) {
        // Directories and other entries have no file contents to compare. The hard link is listed
        // as a regular file of its own path.
        if (facts.type != 'r') continue;
        // Stops here if the path is gone, because the at() calls below would throw.
        ASSERT_TRUE(got.count(path)) << path;
        EXPECT_EQ(got.at(path).sha256, facts.sha256) << path;
        EXPECT_EQ(got.at(path).size, facts.size) << path;
    }
    const std::string fsck = apfstest::Apfsck(img, "-cw");
    EXPECT_EQ(fsck.find("(exit"), std::string::npos) << fsck;
}

// A deduplicated tree re-created on HFS+ after its clusters were wiped: the
// contents come from the store, file for file as sleuthkit read the source.
TEST(DedupApfs, RecreatedTreeTakesItsFilesFromTheStore) {
    if (!apfstest::HaveCheckers()) GTEST_SKIP() << "apfsck, fsapfsinfo or sleuthkit is missing";
    testsupport::TempDir dir;
    std::vector<Entry> v;
    v.push_back(itetest::Typed("docs", Entry::Type::Dir));
    v.push_back(itetest::Pattern("docs/frag.bin", 3 * 1048576 + 1000, 1, 5));
    v.push_back(itetest::Pattern("docs/one.bin", 300001, 2));
    v.push_back(itetest::Pattern("docs/copy.bin", 300001, 2));
    v.push_back(itetest::File("small.txt", "a few bytes\n"));
    apfstest::Image img;
    std::string error;
    ASSERT_TRUE(itetest::MakeDataVolume(v, dir / "c.img", &img, &error)) << error;
    const std::string apfs = " -f apfs" + apfstest::Tsk(img, 0);
    // Read before the dedup and the wipe, so it describes the source as it was written. It is the
    // only record of the expected contents once the clusters are zeroed.
    const auto want = itetest::Read(apfs, apfs, true);
    ASSERT_TRUE(want.count("docs/frag.bin"));
    const std::string target = dir / "hfs.img";
    ASSERT_TRUE(testsupport::MakeImage(target, 64ull << 20));
    ApfsDedupJob job;
    {
        testsupport::FileDisk dev(target, 512, true);
        const char label[] = "Restored";
        // The label length leaves out the terminating zero: sizeof label is 9, so 8 is passed for
        // "Restored". The surrounding block ends this device's life before the target is opened
        // again for the copy.
        ASSERT_EQ(VORN::FormatHfs(&job.mm, &dev, &job.sm, &job.clock, nullptr, nullptr, 0, 4096, api::ENC_UTF8, label,
                                  sizeof label - 1, nullptr, nullptr),
                  api::OK);
    }
    itetest::MapStore store(65536, 4096);
    {
        testsupport::FileDisk disk(img.path, 512, true);
        ite::UFileTree* t = ite::CreateUFileTree(&job.mm, job.reg);
        ASSERT_EQ(t->Init(&disk, nullptr, false), api::OK);
        ASSERT_EQ(t->ScanFS(ite::SCAN_CONVERSION, api::ENC_UTF8, nullptr, nullptr), api::OK) << job.Log();
        ASSERT_EQ(ite::FBDedupVolume(t, &store, 0, 0, nullptr), api::OK) << job.Log();
        // The source's clusters of deduplicated files are gone.
        WipeDeduplicated(t, disk);
        ASSERT_EQ(disk.Flush(), api::OK);
        // Hands the store to the tree. It has to come before the target is built and filled, since
        // the source clusters of the deduplicated files now hold zeros.
        ASSERT_EQ(ite::SetRestoreParams(t, &store), api::OK);
        // Every file's contents now, through the target's files.
        t->SetResidentLimit(0);
        testsupport::FileDisk dest(target, 512, true);
        ASSERT_EQ(t->BuildTargetTree(&dest, ite::CF_TARGET_MOUNTED, api::ENC_UTF8, nullptr, nullptr, nullptr), api::OK)
            << job.Log();
        // Runs after BuildTargetTree, which creates the entries on the target that this step
        // fills. Both devices and the tree must still be alive here.
        ASSERT_EQ(t->CopyData(&dest, false), api::OK) << job.Log();
        t->Release();
    }
    const std::string hfs = "-f hfsp " + testsupport::Quote(target);
    const auto got = itetest::Read(hfs, hfs, false);
    for (const auto& [path, facts] : want) {
        // The loop looks up the source's paths in the target, not the other way round, so entries
        // that the target has besides them do not fail the test.
        ASSERT_TRUE(got.count(path)) << path;
        EXPECT_EQ(got.at(path), facts) << path;
    }
}

// Through the file system: the same records as from the clusters for plain
// files, and a compressed file's decompressed bytes, read back as a device.
TEST(DedupApfs, ThroughTheFileSystem) {
    if (!apfstest::HaveCheckers()) GTEST_SKIP() << "apfsck, fsapfsinfo or sleuthkit is missing";
    testsupport::TempDir dir;
    std::vector<Entry> v;
    v.push_back(itetest::Typed("docs", Entry::Type::Dir));
    v.push_back(itetest::Pattern("docs/frag.bin", 700001, 1, 4));
    // The different last three bytes show a read that is cut short or shifted, which a run of
    // equal letters would hide. The whole is 100003 bytes, the size of the read buffers below.
    Entry zlib = itetest::File("docs/zlib.txt", std::string(100000, 'z') + "end");
    zlib.compression.type = 4; // zlib in the resource fork
    v.push_back(zlib);
    // Lies outside /docs, as does tiny.txt, so the run limited to that directory must report 2
    // files: frag.bin and zlib.txt.
    v.push_back(itetest::Pattern("skip.bin", 90000, 2));
    v.push_back(itetest::File("tiny.txt", "tiny"));
    apfstest::Image img;
    std::string error;
    ASSERT_TRUE(itetest::MakeDataVolume(v, dir / "c.img", &img, &error)) << error;
    ApfsDedupJob job;
    testsupport::FileDisk disk(img.path);
    // Gives the caller a fresh tree that it must release. The checks are EXPECT because the ASSERT
    // macros return without a value and cannot be used in a function that returns one.
    auto scan = [&]() {
        ite::UFileTree* t = ite::CreateUFileTree(&job.mm, job.reg);
        EXPECT_EQ(t->Init(&disk, nullptr, false), api::OK);
        EXPECT_EQ(t->ScanFS(ite::SCAN_INFO | ite::SCAN_RUNS | ite::SCAN_BITMAP, api::ENC_UTF8, nullptr, nullptr), api::OK);
        return t;
    };
    auto records = [](ite::UFileTree* t, const char* dirName, const char* name) {
        // Object number 0 yields the root, whose id starts the search. The last two arguments
        // choose directories or files, so this lookup accepts a directory and the next one a file.
        ite::FileLink* dl = t->FindLink(t->GetFileInfo(0)->id, api::ENC_UTF8, dirName, true, true, false);
        ite::FileLink* l = dl ? t->FindLink(dl->info->id, api::ENC_UTF8, name, true, false, true) : nullptr;
        std::string out;
        // Joins the 32-byte entries of the file's FATR_BLOCKID records and leaves out the count
        // word in front of them; a count of 2 adds 64 bytes. A missing directory or file ends as
        // an empty string.
        for (ite::AttrRecord* r = l ? l->info->attrs : nullptr; r; r = r->next)
            if (r->tag == ite::FATR_BLOCKID) out.append(reinterpret_cast<const char*>(r->Payload() + 4), 32 * *reinterpret_cast<uint32_t*>(r->Payload()));
        return out;
    };
    itetest::MapStore store(65536, 4096);
    ite::UFileTree* byClusters = scan();
    ASSERT_EQ(ite::FBDedupVolume(byClusters, &store, 0, 0, nullptr), api::OK);
    // A second scan of the same image gives a tree without block records, so those found in it
    // later come from FBDedupFs alone.
    ite::UFileTree* byName = scan();
    // The path list ends with an empty entry: the written \0 closes the path and the literal's own
    // zero closes the list.
    ASSERT_EQ(ite::FBDedupFs(byName, &store, api::ENC_UTF8, "/docs\0"), api::OK) << job.Log();
    EXPECT_TRUE(job.HasLine("DEDUP marked 2 files, deduped 2")) << job.Log();
    // Two files that were not found would both give empty strings and compare as equal, so one
    // side must be shown to hold something.
    EXPECT_FALSE(records(byName, "docs", "frag.bin").empty());
    EXPECT_EQ(records(byName, "docs", "frag.bin"), records(byClusters, "docs", "frag.bin"));
    ite::ITEFileRWBlock* dev = nullptr;
    ASSERT_EQ(ite::OpenFileRWBlock(byName, api::ENC_UTF8, "/docs/zlib.txt\0", &store, &dev), api::OK);
    std::string got(100003, '\0');
    ASSERT_EQ(dev->ReadUnits(0, got.data(), got.size()), api::OK);
    // Compared inside EXPECT_TRUE, since a failing EXPECT_EQ would print both strings of 100003
    // characters.
    EXPECT_TRUE(got == std::string(100000, 'z') + "end");
    dev->Release();
    // Without records: the compressed file through the volume, decompressed.
    ASSERT_EQ(ite::OpenFileRWBlock(byClusters, api::ENC_UTF8, "/docs/zlib.txt\0", nullptr, &dev), api::OK);
    // Clears the result of the first read; otherwise a second read that delivered nothing would
    // still pass.
    got.assign(100003, '\0');
    ASSERT_EQ(dev->ReadUnits(0, got.data(), got.size()), api::OK) << job.Log();
    EXPECT_TRUE(got == std::string(100000, 'z') + "end");
    dev->Release();
    EXPECT_EQ(ite::FBDedupFs(byName, nullptr, 0, nullptr), api::ERR_INVALIDARG);
    // Both trees were set up on disk, a local object, so they are released before it goes out of
    // scope.
    byName->Release();
    byClusters->Release();
}

} // namespace
