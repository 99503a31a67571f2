// Deduplication and restore over a volume laid out by hand on a disk in
// memory: which files are taken, the block records, the bitmap, and data put
// back byte for byte (with and without the worker thread, and from a tree
// loaded from an index file).
#include <gtest/gtest.h>
#include <algorithm>
#include <cstring>
#include <string>
#include <tuple>
#include <vector>
#include "fslib/lznt1.h"
#include "ite/copylist.h"
#include "ite/dedup.h"
#include "ite/filedevice.h"
#include "ite/filetree.h"
#include "ite/indexfile.h"
#include "dedupstore.h"
#include "itejob.h"
#include "memdisk.h"
#include "treetest.h"

namespace {

using ite::FileInfo;
using ite::FileLink;
using ite::UFileTree;

constexpr uint32_t CS = 4096;

using DedupJob = itetest::EngineJob;

struct Piece {
    uint32_t first; // SPARSE_RUN for a hole
    uint32_t clusters;
};

// A volume of 1024 clusters whose files are placed by hand.
struct Volume {
    Volume(DedupJob& j, uint64_t type = ite::FS_EXT) : job(j), disk(1024ull * CS) {
        tree = ite::CreateUFileTree(&job.mm, job.reg);
        EXPECT_EQ(tree->Init(&disk, nullptr, false), api::OK);
        tree->SetGeometry(type, 512, CS, 1024, 0);
        EXPECT_EQ(tree->CreateRoot(2), api::OK);
        EXPECT_EQ(tree->ResetClusterBitmap(), api::OK);
        tree->MarkClustersUsed(0, 10); // metadata
        tree->SetState(ite::TREE_SCANNED);
    }
    ~Volume() {
        if (tree) tree->Release();
    }
    // A file of size bytes laid on pieces; its bytes (data) go to the disk.
    FileLink* Add(const std::string& name, const std::vector<uint8_t>& data, const std::vector<Piece>& pieces,
                  uint32_t attributes = 0) {
        UFileTree::ObjectInfo oi{nextId++, data.size(), 1, 2, 3, attributes};
        FileLink* l = nullptr;
        EXPECT_EQ(tree->AddObject(oi, api::ENC_UTF8, name.data(), name.size(), tree->GetRootLink(), 0, &l), api::OK);
        if (pieces.empty()) return l;
        std::vector<ite::RunEntry> runs;
        for (const Piece& p : pieces) runs.push_back({p.first, p.clusters});
        EXPECT_EQ(tree->AddRunList(l->info, ite::FATR_DATA_EXT, runs.data(), uint32_t(runs.size())), api::OK);
        uint64_t at = 0;
        for (const Piece& p : pieces) {
            const uint64_t n = std::min<uint64_t>(uint64_t(p.clusters) * CS, data.size() > at ? data.size() - at : 0);
            if (p.first != ite::SPARSE_RUN) {
                std::memcpy(disk.data.data() + uint64_t(p.first) * CS, data.data() + at, n);
                tree->MarkClustersUsed(p.first, p.clusters);
            }
            at += uint64_t(p.clusters) * CS;
        }
        return l;
    }
    FileLink* AddDir(const std::string& name) {
        UFileTree::ObjectInfo oi{nextId++, 0, 1, 2, 3, ite::FA_DIRECTORY};
        FileLink* l = nullptr;
        EXPECT_EQ(tree->AddObject(oi, api::ENC_UTF8, name.data(), name.size(), tree->GetRootLink(), 0, &l), api::OK);
        return l;
    }
    DedupJob& job;
    itetest::MemDisk disk;
    UFileTree* tree = nullptr;
    uint64_t nextId = 0x100;
};

std::vector<api::DedupBlockRecord> Records(FileInfo* fi) {
    std::vector<api::DedupBlockRecord> out;
    for (ite::AttrRecord* r = fi->attrs; r; r = r->next) {
        if (r->tag != ite::FATR_BLOCKID) continue;
        uint32_t n;
        std::memcpy(&n, r->Payload(), 4);
        EXPECT_LE(n, ite::BLOCKIDS_PER_RECORD);
        for (uint32_t i = 0; i < n; ++i) {
            api::DedupBlockRecord rec;
            std::memcpy(&rec, r->Payload() + 4 + 32ull * i, 32);
            out.push_back(rec);
        }
    }
    return out;
}

std::vector<uint8_t> HalfZero(size_t n, unsigned seed) {
    std::vector<uint8_t> v = itetest::Bytes(n, seed);
    std::fill(v.begin() + n / 2, v.end(), 0);
    return v;
}

// The files of the main case, with what deduplication must make of them.
struct Layout {
    FileLink *data, *last1000, *zeros, *half, *pagefile, *tiny, *sparse, *many, *dir;
    void Build(Volume& v) {
        data = v.Add("data.bin", itetest::Bytes(3 * 16384 + 5000, 1), {{20, 4}, {100, 6}, {40, 4}});
        last1000 = v.Add("last1000", itetest::Bytes(16384 + 1000, 2), {{200, 5}});
        zeros = v.Add("zeros.bin", std::vector<uint8_t>(8192, 0), {{300, 2}});
        half = v.Add("half.bin", HalfZero(16384, 3), {{310, 4}});
        pagefile = v.Add("pagefile.sys", itetest::Bytes(8192, 4), {{320, 2}});
        tiny = v.Add("tiny", itetest::Bytes(100, 5), {{330, 1}});
        sparse = v.Add("sparse.bin", itetest::Bytes(10 * CS, 6), {{340, 2}, {ite::SPARSE_RUN, 6}, {350, 2}});
        // 70 equal blocks: more than one FATR_BLOCKID record, one block in the store.
        std::vector<uint8_t> same(70 * 16384);
        for (size_t i = 0; i < same.size(); ++i) same[i] = uint8_t(i % 16384 % 251 + 1);
        many = v.Add("many.bin", same, {{400, 280}});
        dir = v.AddDir("folder");
    }
};

void ZeroClusters(itetest::MemDisk& disk, FileInfo* fi) {
    for (ite::AttrRecord* r = fi->attrs; r; r = r->next) {
        const ite::RunWord* rl = ite::RunListOf(r);
        if (!rl) continue;
        const auto* runs = reinterpret_cast<const ite::RunEntry*>(rl + 1);
        for (uint32_t i = 0; i < rl[0]; ++i)
            if (runs[i].first != ite::SPARSE_RUN)
                std::memset(disk.data.data() + uint64_t(runs[i].first) * CS, 0, uint64_t(runs[i].length) * CS);
    }
}

class Dedup : public ::testing::TestWithParam<bool> {};

TEST_P(Dedup, RecordsBitmapAndByteExactRestore) {
    DedupJob job(GetParam());
    Volume v(job);
    Layout f;
    f.Build(v);
    const std::vector<uint8_t> original = v.disk.data;
    itetest::MapStore store(16384, 1024);
    ASSERT_EQ(ite::FBDedupVolume(v.tree, &store, 0, 0, nullptr), api::OK) << job.Log();
    EXPECT_TRUE(job.HasLine("DEDUP marked 6 files, processed 6"));
    EXPECT_TRUE(job.HasLine("Exclude from dedup 1 from 7 files"));
    // Taken: data, last1000, zeros, half, sparse, many; left: pagefile, tiny, the folder.
    for (FileLink* l : {f.data, f.last1000, f.zeros, f.half, f.sparse, f.many})
        EXPECT_TRUE(l->info->state & ite::FST_DEDUPED) << std::string(reinterpret_cast<char*>(l->name->Chars()));
    for (FileLink* l : {f.pagefile, f.tiny, f.dir}) {
        EXPECT_FALSE(l->info->state & (ite::FST_DEDUPED | ite::FST_DEDUP_MARKED));
        EXPECT_TRUE(Records(l->info).empty());
    }
    EXPECT_TRUE(Records(f.zeros->info).empty());
    auto rl = Records(f.last1000->info);
    ASSERT_EQ(rl.size(), 2u);
    EXPECT_EQ(api::DedupOffset(rl[1]), 32u);
    EXPECT_EQ(api::DedupLength(rl[1]), 2u); // 1000 bytes: two 512-byte pieces
    EXPECT_EQ(api::DedupLength(rl[0]), 32u);
    auto rh = Records(f.half->info);
    ASSERT_EQ(rh.size(), 1u);
    EXPECT_EQ(api::DedupLength(rh[0]), 16u);
    auto rs = Records(f.sparse->info);
    ASSERT_EQ(rs.size(), 2u); // the hole's whole block has none
    EXPECT_EQ(api::DedupOffset(rs[0]), 0u);
    EXPECT_EQ(api::DedupOffset(rs[1]), 64u);
    EXPECT_EQ(Records(f.many->info).size(), 70u);
    EXPECT_EQ(Records(f.data->info).size(), 4u);
    // Only metadata and the files left out stay in the bitmap.
    EXPECT_EQ(itetest::RunsOf(v.tree), (std::vector<std::pair<uint64_t, uint64_t>>{{0, 10}, {320, 2}, {330, 1}}));
    EXPECT_EQ(v.tree->GetBitmapMode(), 2u);

    // The deduplicated files' clusters lost, then put back from the store.
    for (FileLink* l : {f.data, f.last1000, f.zeros, f.half, f.sparse, f.many}) ZeroClusters(v.disk, l->info);
    ASSERT_NE(v.disk.data, original);
    const int before = store.getCalls;
    ASSERT_EQ(ite::FBDedupRestoreVolume(v.tree, &store, 0), api::OK) << job.Log();
    EXPECT_TRUE(job.HasLine("DEDUP restored 6"));
    EXPECT_TRUE(v.disk.data == original);
    // 79 records come in batches of eight, each asked for once.
    EXPECT_LE(store.getCalls - before, 10);
    EXPECT_EQ(store.fetched, 79u);
}

INSTANTIATE_TEST_SUITE_P(WorkerOrNot, Dedup, ::testing::Values(false, true));

TEST(DedupIndex, RestoreFromATreeLoadedWithoutItsVolume) {
    DedupJob job(true);
    Volume v(job);
    Layout f;
    f.Build(v);
    const std::vector<uint8_t> original = v.disk.data;
    itetest::MapStore store(16384, 1024);
    ASSERT_EQ(ite::FBDedupVolume(v.tree, &store, 0, 0, nullptr), api::OK);
    ite::CMemIndexStream s(&job.mm);
    ASSERT_EQ(v.tree->SaveIndexFile(&s, 1), api::OK);
    for (FileLink* l : {f.data, f.last1000, f.zeros, f.half, f.sparse, f.many}) ZeroClusters(v.disk, l->info);
    v.tree->Release();
    v.tree = nullptr;
    UFileTree* u = ite::CreateUFileTree(&job.mm, job.reg);
    ASSERT_EQ(u->Init(&v.disk, nullptr, false), api::OK);
    ASSERT_EQ(u->LoadIndexFile(&s, 0), api::OK) << job.Log();
    ASSERT_EQ(ite::FBDedupRestoreVolume(u, &store, 0), api::OK) << job.Log();
    EXPECT_TRUE(v.disk.data == original);
    u->Release();
}

TEST(Dedup, HashOnlyLeavesBitmapAndStateAndSkipsFilesWithRecords) {
    DedupJob job(false);
    Volume v(job);
    Layout f;
    f.Build(v);
    const auto runs = itetest::RunsOf(v.tree);
    itetest::MapStore store(16384, 1024);
    ASSERT_EQ(job.reg->SetInterface(api::IID_ENGINE_0xFB0C, static_cast<api::IDedupStore*>(&store)), api::OK);
    // The scan's pass finds the store in the registry.
    UFileTree* none = ite::CreateUFileTree(&job.mm, job.reg);
    EXPECT_EQ(ite::CalcFilesHash(none, 0), api::OK); // no store asked for yet: nothing to do
    none->Release();
    ASSERT_EQ(ite::SetDedupParams(v.tree, &store, 0, nullptr), api::OK);
    ASSERT_EQ(ite::FBDedupVolumeProcess(v.tree, 0, true), api::OK);
    EXPECT_EQ(store.putCalls, 0);
    EXPECT_GT(store.hashCalls, 0);
    EXPECT_EQ(itetest::RunsOf(v.tree), runs);
    EXPECT_FALSE(f.data->info->state & ite::FST_DEDUPED);
    EXPECT_EQ(Records(f.data->info).size(), 4u);
    const int calls = store.hashCalls;
    ASSERT_EQ(ite::FBDedupVolumeProcess(v.tree, 0, true), api::OK);
    EXPECT_EQ(store.hashCalls, calls); // every file has its records already
    EXPECT_EQ(Records(f.data->info).size(), 4u);
    ASSERT_EQ(ite::SetDedupParams(v.tree, &store, 0, nullptr), api::OK);
    EXPECT_EQ(store.added, 4u + 2 + 1 + 2 + 70);
}

TEST(Dedup, RefusalsFailuresAndBreaks) {
    DedupJob job(false);
    {
        // NTFS keeps compression units whole in a block: 4 KiB blocks are refused.
        Volume v(job, ite::FS_NTFS);
        v.Add("a", itetest::Bytes(8192, 1), {{20, 2}});
        itetest::MapStore store(4096, 512);
        EXPECT_EQ(ite::FBDedupVolume(v.tree, &store, 0, 0, nullptr), api::ERR_INVALIDARG);
        EXPECT_EQ(ite::FBDedupVolume(v.tree, nullptr, 0, 0, nullptr), api::ERR_INVALIDARG);
    }
    {
        // A store that fails to keep a block stops the pass with its code.
        Volume v(job);
        FileLink* a = v.Add("a", itetest::Bytes(20000, 1), {{20, 5}});
        itetest::MapStore store(16384, 512);
        store.failPut = api::ERR_WRITE;
        EXPECT_EQ(ite::FBDedupVolume(v.tree, &store, 0, 0, nullptr), api::ERR_WRITE);
        EXPECT_FALSE(a->info->state & ite::FST_DEDUPED);
        EXPECT_TRUE(job.HasLine("ERROR ProcessFileBlocks"));
    }
    {
        // A store that fails a fetch ends the restore with its code; a break ends it with 0xA0001028.
        Volume v(job);
        v.Add("a", itetest::Bytes(200000, 1), {{20, 49}});
        itetest::MapStore store(16384, 512);
        ASSERT_EQ(ite::FBDedupVolume(v.tree, &store, 0, 0, nullptr), api::OK);
        store.failGetAfter = 0;
        EXPECT_EQ(ite::FBDedupRestoreVolume(v.tree, &store, 0), api::ERR_READ);
        EXPECT_FALSE(job.HasLine("DEDUP restored"));
        store.failGetAfter = -1;
        job.sink.requested = true;
        job.sink.answer = api::MSG_ANSWER_YES;
        EXPECT_EQ(ite::FBDedupRestoreVolume(v.tree, &store, 0), api::ERR_USERBREAK);
    }
    {
        Volume v(job);
        v.Add("a", itetest::Bytes(200000, 1), {{20, 49}});
        itetest::MapStore store(16384, 512);
        EXPECT_EQ(ite::FBDedupVolume(v.tree, &store, 0, 0, nullptr), api::ERR_USERBREAK);
    }
}

// A file of the tree read as a device: from the store, from its clusters, or zeros.
TEST(Dedup, FileDevices) {
    DedupJob job(false);
    Volume v(job);
    Layout f;
    f.Build(v);
    itetest::MapStore store(16384, 1024);
    ASSERT_EQ(ite::FBDedupVolume(v.tree, &store, 0, 0, nullptr), api::OK);
    for (FileLink* l : {f.data, f.sparse}) ZeroClusters(v.disk, l->info); // the store has them
    struct Case {
        const char* path;
        std::vector<uint8_t> want;
    } cases[] = {
        {"/data.bin", itetest::Bytes(3 * 16384 + 5000, 1)},
        {"/sparse.bin", itetest::Bytes(10 * CS, 6)},
        {"/pagefile.sys", itetest::Bytes(8192, 4)},
    };
    std::fill(cases[1].want.begin() + 2 * CS, cases[1].want.begin() + 8 * CS, 0); // the hole
    for (const Case& c : cases) {
        ite::ITEFileRWBlock* dev = nullptr;
        ASSERT_EQ(ite::OpenFileRWBlock(v.tree, api::ENC_UTF8, std::string(c.path).append(1, '\0').c_str(), &store, &dev),
                  api::OK)
            << c.path;
        EXPECT_TRUE(dev->IsReadOnly());
        EXPECT_EQ(dev->GetSize(), c.want.size());
        std::vector<uint8_t> all(c.want.size() + 3000, 0xEE);
        ASSERT_EQ(dev->ReadUnits(0, all.data(), all.size()), api::OK) << c.path;
        EXPECT_TRUE(std::equal(c.want.begin(), c.want.end(), all.begin())) << c.path;
        EXPECT_TRUE(std::all_of(all.begin() + c.want.size(), all.end(), [](uint8_t b) { return b == 0; }));
        // From the middle of one block into the middle of a later one, in units of 512.
        dev->SetUnitSize(512);
        const uint64_t from = c.want.size() > 30 * 512 + 5 * 4096 ? 30 : 3;
        std::vector<uint8_t> part(c.want.size() > 30 * 512 + 5 * 4096 ? 5 * 4096 : 4096);
        EXPECT_EQ(dev->ReadUnits(from, part.data(), part.size() / 512), api::OK);
        EXPECT_TRUE(std::equal(part.begin(), part.end(), c.want.begin() + from * 512));
        EXPECT_EQ(dev->ReadUnits(c.want.size() / 512 + 1, part.data(), 1), api::ERR_INVALIDARG);
        uint64_t zero = 0;
        EXPECT_EQ(dev->ReadBytes(&zero, part.data(), 512, 0), api::ERR_NOTSUPPORTED);
        EXPECT_EQ(dev->WriteUnits(0, part.data(), 1), api::ERR_WRITEPROTECTED);
        dev->Release();
    }
    ite::ITEFileRWBlock* dev = nullptr;
    EXPECT_EQ(ite::OpenFileRWBlock(v.tree, api::ENC_UTF8, "/nothing\0", &store, &dev), api::ERR_NOFILEEXISTS);
    EXPECT_EQ(ite::OpenFileRWBlock(v.tree, api::ENC_UTF8, "/*.bin\0", &store, &dev), api::ERR_INVALIDARG);
    EXPECT_EQ(ite::OpenFileRWBlock(v.tree, api::ENC_UTF8, nullptr, &store, &dev), api::ERR_INVALIDARG);
}

// Two scans of a volume: unchanged files take the earlier tree's records,
// changes are marked up to the root.
TEST(Dedup, TwoScans) {
    DedupJob job(false);
    Volume before(job), after(job);
    Layout a, b;
    a.Build(before);
    b.Build(after);
    itetest::MapStore store(16384, 1024);
    ASSERT_EQ(ite::FBDedupVolume(before.tree, &store, 0, 0, nullptr), api::OK);
    uint8_t unchanged = 9;
    ASSERT_EQ(ite::MarkModifiedObjects(before.tree, after.tree, &unchanged, true), api::OK);
    EXPECT_EQ(unchanged, 1);
    // half.bin was written again later; a new file appears in the folder.
    b.half->info->writeTime = 99;
    after.nextId = 0x900;
    UFileTree::ObjectInfo oi{0x900, 10, 1, 2, 3, 0};
    FileLink* fresh = nullptr;
    ASSERT_EQ(after.tree->AddObject(oi, api::ENC_UTF8, "new", 3, b.dir, 0, &fresh), api::OK);
    ASSERT_EQ(ite::CopyBlockIds(after.tree, before.tree, false), api::OK) << job.Log();
    EXPECT_TRUE(b.data->info->state & ite::FST_DEDUPED);
    EXPECT_EQ(Records(b.data->info).size(), Records(a.data->info).size());
    EXPECT_EQ(0, std::memcmp(Records(b.many->info).data(), Records(a.many->info).data(), 70 * 32));
    EXPECT_FALSE(b.half->info->state & ite::FST_DEDUPED);
    EXPECT_TRUE(Records(b.half->info).empty());
    EXPECT_FALSE(b.pagefile->info->state & ite::FST_DEDUPED);
    EXPECT_EQ(after.tree->GetBitmapMode(), 2u);
    EXPECT_EQ(itetest::RunsOf(after.tree),
              (std::vector<std::pair<uint64_t, uint64_t>>{{0, 10}, {310, 4}, {320, 2}, {330, 1}}));
    EXPECT_TRUE(b.zeros->info->state & ite::FST_DEDUPED); // all zero: in the store without a record
    // Without comparing, the changed file takes the records too.
    ASSERT_EQ(ite::CopyBlockIds(after.tree, before.tree, true), api::OK);
    EXPECT_TRUE(b.half->info->state & ite::FST_DEDUPED);
    b.half->info->state &= ~ite::FST_DEDUPED;
    // half.bin's records differ now only in time: its block records say it is the same data.
    ASSERT_EQ(ite::MarkModifiedObjects(before.tree, after.tree, &unchanged, true), api::OK);
    EXPECT_EQ(unchanged, 0); // the new file
    EXPECT_TRUE(a.dir->info->state & 0x0040);
    EXPECT_FALSE(a.data->info->state & 0x0040);
    EXPECT_FALSE(a.half->info->state & 0x0040);
    // The new file (marked in the new tree against the earlier one) becomes a
    // removed placeholder in the earlier tree.
    ASSERT_EQ(ite::MarkModifiedObjects(after.tree, before.tree, &unchanged, true), api::OK);
    EXPECT_TRUE(fresh->info->state & 0x0040);
    ASSERT_EQ(ite::MergeModifiedObjects(before.tree, after.tree, &unchanged), api::OK);
    EXPECT_EQ(unchanged, 0);
    FileLink* placeholder = before.tree->FindLink(a.dir->info->id, api::ENC_UTF8, "new", true, true, true);
    ASSERT_NE(placeholder, nullptr);
    EXPECT_EQ(placeholder->info->nameCount, 0);
    EXPECT_EQ(placeholder->info->id >> 60, 0xFu);
    EXPECT_TRUE(placeholder->name->flags & ite::NAME_REMOVED);
    // Deduplicated files whose data may differ from the earlier scan's are selected.
    b.data->info->writeTime = 77;
    ASSERT_EQ(ite::MarkDiffDedupData(after.tree, before.tree), api::OK);
    EXPECT_TRUE(b.data->info->state & ite::FST_SELECTED);
    EXPECT_FALSE(b.many->info->state & ite::FST_SELECTED);
}

ite::AttrRecord* FirstRecord(FileInfo* fi, uint16_t tag) {
    for (ite::AttrRecord* r = fi->attrs; r; r = r->next)
        if (r->tag == tag) return r;
    return nullptr;
}

// Version 1 and 2 of one file, deduplicated: block 2 changed, block 4 became all zero.
struct TwoVersions {
    DedupJob job{false};
    Volume v{job};
    std::vector<uint8_t> one = itetest::Bytes(6 * 16384, 1), two = one;
    itetest::MapStore store{16384, 1024};
    FileLink *a = nullptr, *b = nullptr;
    TwoVersions() {
        two[2 * 16384 + 5] ^= 1;
        std::fill(two.begin() + 4 * 16384, two.begin() + 5 * 16384, 0);
        a = v.Add("one", one, {{20, 24}});
        b = v.Add("two", two, {{60, 24}});
        EXPECT_EQ(ite::FBDedupVolume(v.tree, &store, 0, 0, nullptr), api::OK);
    }
};

TEST(Dedup, UnchangedBlocksBetweenVersions) {
    TwoVersions w;
    ite::UnchangedCursor c;
    c.now = FirstRecord(w.b->info, ite::FATR_BLOCKID);
    c.before = FirstRecord(w.a->info, ite::FATR_BLOCKID);
    c.blockUnits = 32;
    uint64_t s = 0, n = 0;
    ASSERT_EQ(ite::FindUnchangedBlocks(&c, 1000, 6 * 16384 - 1000, &s, &n), 1);
    EXPECT_EQ(s, 1000u);
    EXPECT_EQ(n, 2u * 16384 - 1000);
    ASSERT_EQ(ite::FindUnchangedBlocks(&c, 2 * 16384, 4 * 16384, &s, &n), 1);
    EXPECT_EQ(s, 3u * 16384);
    EXPECT_EQ(n, 16384u);
    ASSERT_EQ(ite::FindUnchangedBlocks(&c, 5 * 16384, 16384, &s, &n), 1);
    EXPECT_EQ(s, 5u * 16384);
    EXPECT_EQ(ite::FindUnchangedBlocks(&c, 2 * 16384, 100, &s, &n), 0);
    c.before = nullptr;
    EXPECT_EQ(ite::FindUnchangedBlocks(&c, 0, 100, &s, &n), 0);
}

// The copy list of a file's second version against its first: only the
// changed block and the block that became zeros get copy runs.
TEST(Dedup, CopyListSkipsBlocksUnchangedSinceTheEarlierVersion) {
    TwoVersions w;
    FileInfo* target = w.v.tree->GetOrAddFileInfo(0x900);
    const ite::RunEntry targetRun{200, 24};
    ASSERT_EQ(w.v.tree->AddRunList(target, ite::FATR_DATA_EXT, &targetRun, 1), api::OK);
    ite::SCopyList list;
    list.Setup(&w.job.mm, nullptr);
    list.Reset(0, CS, CS, 0, 0, 0, 0);
    FileInfo* two = w.b->info;
    ite::AttrRecord* source = FirstRecord(two, ite::FATR_DATA_EXT);
    ite::AttrRecord* dest = FirstRecord(target, ite::FATR_DATA_EXT);
    ite::AttrRecord* now = FirstRecord(two, ite::FATR_BLOCKID);
    ASSERT_EQ(w.v.tree->CopyAttribute(&list, two, source, dest, two->size, false,
                                      FirstRecord(w.a->info, ite::FATR_BLOCKID), now, 16384),
              api::OK);
    std::vector<std::pair<uint32_t, uint32_t>> got;
    for (ite::CopyRun* r = list.First(); r; r = list.Next(r)) got.emplace_back(r->sourceCluster, r->targetCluster);
    EXPECT_EQ(got, (std::vector<std::pair<uint32_t, uint32_t>>{{68, 208}, {76, 216}}));
    EXPECT_EQ(list.totalBytes, 2u * 16384);
    // Without the earlier version's records the whole file is copied.
    list.Reset(0, CS, CS, 0, 0, 0, 0);
    ASSERT_EQ(w.v.tree->CopyAttribute(&list, two, source, dest, two->size, false, nullptr, now, 16384), api::OK);
    EXPECT_EQ(list.totalBytes, two->size);
    list.Clear();
}

// NTFS compressed files: units read as LZNT1 where fewer than 16 clusters
// are allocated, and written back recompressed to fit them.
TEST(Dedup, CompressedUnitsRoundTrip) {
    for (bool threads : {false, true}) {
        DedupJob job(threads);
        Volume v(job, ite::FS_NTFS);
        const uint32_t unit = 16 * CS;
        // Unit 0 incompressible (16 clusters), unit 1 compressible into 3
        // clusters, unit 2 all zero (sparse), unit 3 the short last one.
        std::vector<uint8_t> data = itetest::Bytes(unit, 7);
        std::vector<uint8_t> text(unit);
        for (size_t i = 0; i < text.size(); ++i) text[i] = "compressible text "[i % 18];
        data.insert(data.end(), text.begin(), text.end());
        data.insert(data.end(), unit, 0);
        std::vector<uint8_t> tail(10000);
        for (size_t i = 0; i < tail.size(); ++i) tail[i] = uint8_t(i / 100);
        data.insert(data.end(), tail.begin(), tail.end());
        std::vector<uint8_t> ws(VORN::LZNT1_WORKSPACE_HASH);
        auto compress = [&](const uint8_t* p, uint32_t n, uint32_t* len) {
            std::vector<uint8_t> out(unit);
            EXPECT_EQ(VORN::Lznt1Compress(nullptr, 1, p, n, out.data(), unit, len, ws.data()), 0);
            return out;
        };
        uint32_t l1 = 0, l3 = 0;
        const auto c1 = compress(text.data(), unit, &l1);
        const auto c3 = compress(tail.data(), uint32_t(tail.size()), &l3);
        const uint32_t k1 = (l1 + CS - 1) / CS, k3 = (l3 + CS - 1) / CS;
        ASSERT_LT(k1, 16u);
        // Disk image as NTFS keeps it: compressed units in their first clusters.
        std::vector<uint8_t> onDisk(4 * unit, 0);
        std::memcpy(onDisk.data(), data.data(), unit);
        std::memcpy(onDisk.data() + unit, c1.data(), l1);
        std::memcpy(onDisk.data() + 3 * unit, c3.data(), l3);
        // Lay the units: the pieces follow each other on the disk.
        FileLink* file = v.Add("c.bin", std::vector<uint8_t>(), {}, ite::FA_COMPRESSED);
        file->info->size = data.size();
        std::vector<ite::RunEntry> runs = {{100, 16}, {200, k1}, {ite::SPARSE_RUN, 16 - k1}, {ite::SPARSE_RUN, 16},
                                           {300, k3}, {ite::SPARSE_RUN, 16 - k3}};
        ASSERT_EQ(v.tree->AddRunList(file->info, ite::FATR_DATA_EXT, runs.data(), uint32_t(runs.size())), api::OK);
        std::memcpy(v.disk.data.data() + 100ull * CS, onDisk.data(), unit);
        std::memcpy(v.disk.data.data() + 200ull * CS, onDisk.data() + unit, uint64_t(k1) * CS);
        std::memcpy(v.disk.data.data() + 300ull * CS, onDisk.data() + 3 * unit, uint64_t(k3) * CS);
        const std::vector<uint8_t> original = v.disk.data;
        itetest::MapStore store(0x20000, 512);
        ASSERT_EQ(ite::FBDedupVolume(v.tree, &store, 0, 0, nullptr), api::OK) << job.Log();
        ASSERT_TRUE(file->info->state & ite::FST_DEDUPED);
        // The records hold the plain data: block 0 = units 0 and 1, block 1 = unit 3 only.
        std::string plain;
        for (const api::DedupBlockRecord& r : Records(file->info)) plain += store.blocks.at(itetest::MapStore::Key(r));
        ASSERT_EQ(plain.size(), 2u * 0x20000);
        EXPECT_EQ(0, std::memcmp(plain.data(), data.data(), 2 * unit));
        EXPECT_EQ(0, std::memcmp(plain.data() + 0x20000 + unit, tail.data(), tail.size()));
        ZeroClusters(v.disk, file->info);
        ASSERT_EQ(ite::FBDedupRestoreVolume(v.tree, &store, 0), api::OK) << job.Log();
        // Unit 0 plain; the others decompress to the original bytes.
        EXPECT_EQ(0, std::memcmp(v.disk.data.data() + 100ull * CS, data.data(), unit));
        for (auto [cluster, k, at, n] : {std::tuple{200u, k1, unit, unit}, std::tuple{300u, k3, 3 * unit, uint32_t(tail.size())}}) {
            std::vector<uint8_t> out(n);
            uint32_t got = 0;
            ASSERT_EQ(VORN::Lznt1Decompress(nullptr, out.data(), n, v.disk.data.data() + uint64_t(cluster) * CS, k * CS, &got),
                      0);
            EXPECT_EQ(got, n);
            EXPECT_EQ(0, std::memcmp(out.data(), data.data() + at, n)) << cluster;
        }
        EXPECT_TRUE(v.disk.data == original); // same engine, same bytes
    }
}

} // namespace
