#include <gtest/gtest.h>
#include <unistd.h>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>
#include "api/byteorder.h"
#include "capture_log.h"
#include "core/memmgr.h"
#include "fslib/hfstree.h"
#include "fslib/hfsunicode.h"
#include "hfs_test_util.h"
#include "sanitized.h"

namespace {

using namespace VORN;
using hfstest::RamTreeHost;

HfsCatalogKey CatKey(uint32_t parent, const std::string& name) {
    HfsCatalogKey k{};
    k.parentID = parent;
    k.nameLength = uint16_t(name.size());
    for (size_t i = 0; i < name.size(); i++) k.name[i] = uint8_t(name[i]);
    k.keyLength = uint16_t(6 + 2 * name.size());
    return k;
}

// A thread record: its size follows the name, every byte converts.
std::vector<uint8_t> Thread(uint32_t parent, uint32_t nameUnits, uint32_t seed) {
    HfsCatalogThread t{};
    t.recordType = HFS_REC_FILE_THREAD;
    t.parentID = parent;
    t.nameLength = uint16_t(nameUnits);
    for (uint32_t i = 0; i < nameUnits; i++) t.name[i] = uint16_t('a' + (seed + i) % 26);
    std::vector<uint8_t> v(10 + 2 * nameUnits);
    std::memcpy(v.data(), &t, v.size());
    return v;
}

class HfsTree : public ::testing::Test {
protected:
    void TearDown() override {
        tree.reset();
        hfstest::ExpectNoLeak(mm);
    }
    void Make(uint32_t id, uint32_t shift, uint16_t version = 4, uint8_t cmp = HFS_KEY_CASE_FOLDING) {
        host = std::make_unique<RamTreeHost>(4096, 262144, version, &log.log);
        tree = std::make_unique<CTreeHfs>(&mm, host.get(), id);
        ASSERT_EQ(tree->Create(shift, cmp, 0), api::OK);
    }
    // Flushes and opens the same file again in a fresh tree object.
    void Reopen() {
        ASSERT_EQ(tree->Flush(), api::OK);
        const uint32_t id = tree->fileId();
        tree = std::make_unique<CTreeHfs>(&mm, host.get(), id);
        ASSERT_EQ(tree->Open(), api::OK);
    }
    // A fresh catalog tree object on a saved copy of its file, reads
    // failing from the failAt-th on.
    void ReopenSaved(const std::vector<uint8_t>& saved, const HfsForkData& fork, uint64_t failAt) {
        // Into the buffer already there: a vector assignment copies byte by
        // byte under ASan, and sweeps reopen thousands of times.
        if (host->file.size() == saved.size())
            std::memcpy(host->file.data(), saved.data(), saved.size());
        else
            host->file = saved;
        host->fork = fork;
        host->failReadsAt = ~0ull;
        tree = std::make_unique<CTreeHfs>(&mm, host.get(), HFS_ID_CATALOG);
        ASSERT_EQ(tree->Open(), api::OK);
        host->reads = 0;
        host->failReadsAt = failAt;
    }
    bool Logged(const std::string& text) { return hfstest::Logged(log, text); }

    testsupport::CapturedLog log{"hfs", 0xFF};
    core::TMemMgr mm{nullptr, 0};
    std::unique_ptr<RamTreeHost> host;
    std::unique_ptr<CTreeHfs> tree;
};

// Walks the whole tree by node numbers (not through the engine's search) and
// checks its structure; returns the leaf records in chain order.
struct Walked {
    std::vector<std::pair<std::vector<uint8_t>, std::vector<uint8_t>>> leaves; // disk key, disk data
};

void CheckTree(CTreeHfs& t, Walked* out) {
    const uint32_t ns = t.nodeSize();
    // Nodes in use by number (the header, node 0, always): a flat table, as
    // the map check below looks up every bit of the map.
    std::vector<uint8_t> used(1, 1);
    auto markUsed = [&used](uint32_t n) {
        if (n >= used.size()) used.resize(size_t(n) + 1, 0);
        used[n] = 1;
    };
    auto node = [&](uint32_t n) {
        HfsNode* p = nullptr;
        EXPECT_EQ(t.GetNode(n, false, &p), api::OK);
        return p;
    };
    // Map nodes.
    std::vector<uint8_t> map;
    {
        HfsNode* n = nullptr;
        ASSERT_EQ(t.NextMapNode(nullptr, &n), api::OK);
        while (n) {
            HfsRecordRef ref;
            ASSERT_EQ(t.GetRecordRef(n, n->data[8] == HFS_NODE_HEADER ? 2 : 0, &ref), api::OK);
            map.insert(map.end(), ref.data, ref.data + ref.dataSize);
            if (n->number) markUsed(n->number);
            HfsNode* next = nullptr;
            ASSERT_EQ(t.NextMapNode(n, &next), api::OK);
            t.ReleaseNode(n);
            n = next;
        }
    }
    if (t.treeDepth() == 0) {
        EXPECT_EQ(t.rootNode(), 0u);
        EXPECT_EQ(t.leafRecords(), 0u);
    } else {
        // Level by level from the root: heights, kinds, order, index keys.
        std::vector<uint32_t> level{t.rootNode()};
        for (int h = t.treeDepth(); h >= 1; h--) {
            std::vector<uint32_t> next;
            for (size_t i = 0; i < level.size(); i++) {
                HfsNode* n = node(level[i]);
                ASSERT_NE(n, nullptr);
                markUsed(n->number);
                EXPECT_EQ(n->data[9], h);
                EXPECT_EQ(int8_t(n->data[8]), h == 1 ? HFS_NODE_LEAF : HFS_NODE_INDEX);
                EXPECT_EQ(api::GetBe32(n->data + 4), i ? level[i - 1] : 0u) << "bLink of " << n->number;
                EXPECT_EQ(api::GetBe32(n->data), i + 1 < level.size() ? level[i + 1] : 0u) << "fLink of " << n->number;
                const uint16_t nr = api::GetBe16(n->data + 10);
                EXPECT_GT(nr, 0u);
                HfsRecordRef prev{};
                for (uint16_t r = 0; r < nr; r++) {
                    HfsRecordRef ref;
                    ASSERT_EQ(t.GetRecordRef(n, r, &ref), api::OK);
                    if (r) {
                        // prev < this, by the tree's own order.
                        alignas(8) uint8_t host[600] = {};
                        HfsTreeConverters c{};
                        InitTreeConverters(&c, t.fileId());
                        uint8_t disk[600] = {};
                        std::memcpy(disk, prev.record, prev.keySize);
                        c.keyFromDisk(host, disk);
                        uint32_t first;
                        std::memcpy(&first, host + (t.fileId() == HFS_ID_CATALOG ? 2 : 4), 4);
                        EXPECT_LT(t.compare()(host, first, ref.record, ref.keySize), 0) << "order in " << n->number;
                    }
                    if (h > 1) {
                        uint32_t child;
                        ASSERT_EQ(t.GetChildPointer(n, r, &child), api::OK);
                        HfsNode* c = node(child);
                        HfsRecordRef cref;
                        ASSERT_EQ(t.GetRecordRef(c, 0, &cref), api::OK);
                        EXPECT_EQ(std::vector<uint8_t>(ref.record + 2, ref.record + ref.keySize),
                                  std::vector<uint8_t>(cref.record + 2, cref.record + cref.keySize))
                            << "index key of child " << child;
                        t.ReleaseNode(c);
                        next.push_back(child);
                    } else if (out) {
                        out->leaves.emplace_back(std::vector<uint8_t>(ref.record, ref.record + ref.keySize),
                                                 std::vector<uint8_t>(ref.data, ref.data + ref.dataSize));
                    }
                    prev = ref;
                }
                t.ReleaseNode(n);
            }
            if (h == 1) {
                EXPECT_EQ(t.firstLeafNode(), level.front());
                EXPECT_EQ(t.lastLeafNode(), level.back());
            }
            level = next;
        }
        if (out) { EXPECT_EQ(out->leaves.size(), t.leafRecords()); }
    }
    // Map bits: exactly the nodes in use, none at or past totalNodes.
    uint32_t set = 0;
    for (uint32_t n = 0; n < map.size() * 8; n++) {
        const bool bit = map[n / 8] & (0x80 >> (n % 8));
        if (n >= t.totalNodes()) {
            if (bit) ADD_FAILURE() << "map bit " << n << " is set at or past totalNodes";
            continue;
        }
        const bool inUse = n < used.size() && used[n];
        if (bit != inUse) ADD_FAILURE() << "map bit " << n << " is " << bit << ", the node is " << (inUse ? "" : "not ") << "in use";
        set += bit;
    }
    EXPECT_EQ(t.freeNodes(), t.totalNodes() - set);
    (void)ns;
}

std::vector<uint8_t> DiskCatKey(const HfsCatalogKey& k) {
    std::vector<uint8_t> d(k.keyLength + 2);
    uint8_t buf[600] = {};
    SwapCatalogKeyToDisk(buf, &k);
    std::memcpy(d.data(), buf, d.size());
    return d;
}

TEST_F(HfsTree, CreateLaysOutTheHeaderNode) {
    Make(HFS_ID_CATALOG, 12);
    ASSERT_EQ(tree->Flush(), api::OK);
    const uint8_t* n0 = host->file.data();
    EXPECT_EQ(int8_t(n0[8]), HFS_NODE_HEADER);
    EXPECT_EQ(api::GetBe16(n0 + 10), 3);
    EXPECT_EQ(api::GetBe16(n0 + 4096 - 2), 14);
    EXPECT_EQ(api::GetBe16(n0 + 4096 - 4), 120);
    EXPECT_EQ(api::GetBe16(n0 + 4096 - 6), 248);
    EXPECT_EQ(api::GetBe16(n0 + 4096 - 8), 4096 - 8);
    EXPECT_EQ(api::GetBe16(n0 + 14 + 18), 4096);      // nodeSize
    EXPECT_EQ(api::GetBe16(n0 + 14 + 20), 516);       // maxKeyLength
    EXPECT_EQ(n0[14 + 37], 0xCF);             // keyCompareType
    EXPECT_EQ(api::GetBe32(n0 + 14 + 38), 6u);        // attributes
    EXPECT_EQ(n0[248], 0x80);
    // 1 GiB volume: catalog clump 4 MiB, the file one clump.
    EXPECT_EQ(tree->clumpSize(), 4u << 20);
    EXPECT_EQ(host->fork.logicalSize, 4u << 20);
    EXPECT_EQ(tree->totalNodes(), 1024u);
    EXPECT_EQ(tree->freeNodes(), 1023u);
    // The nodes after node 0 are zero on disk.
    EXPECT_EQ(std::count(host->file.begin() + 4096, host->file.end(), 0), ptrdiff_t(host->file.size() - 4096));
    CheckTree(*tree, nullptr);

    Make(HFS_ID_EXTENTS, 10);
    ASSERT_EQ(tree->Flush(), api::OK);
    EXPECT_EQ(api::GetBe16(host->file.data() + 14 + 20), 10);
    EXPECT_EQ(api::GetBe32(host->file.data() + 14 + 38), 2u);
    Make(HFS_ID_ATTRIBUTES, 12);
    EXPECT_EQ(tree->maxKeyLength(), 266);
    // HFSX with an unknown comparison type has no key order.
    host = std::make_unique<RamTreeHost>(4096, 1000, 5);
    tree = std::make_unique<CTreeHfs>(&mm, host.get(), HFS_ID_CATALOG);
    EXPECT_EQ(tree->Create(12, 0x11, 0), api::ERR_INVALIDARG);
    EXPECT_EQ(tree->Create(8, HFS_KEY_BINARY, 0), api::ERR_INVALIDARG);
    EXPECT_EQ(tree->Create(12, HFS_KEY_BINARY, 0), api::OK);
    EXPECT_EQ(tree->compare(), &CompareCatalogKeysBinary);
}

TEST(HfsTreeClump, DefaultClumpSizes) {
    constexpr uint64_t G = 1ull << 30;
    struct Case {
        uint64_t volume;
        uint32_t id;
        uint32_t mib;
    } cases[] = {{G, 4, 4},          {2 * G, 4, 6},     {4 * G, 4, 8},        {8 * G, 8, 11},
                 {16 * G, 8, 64},    {16 * G, 3, 5},    {1ull << 60, 4, 512}, {1ull << 60, 3, 32},
                 {3 * G, 4, 6}};
    for (const auto& c : cases)
        EXPECT_EQ(CTreeHfs::DefaultClumpSize(4096, 8192, c.volume, c.id), c.mib << 20) << c.volume << " " << c.id;
    // Below 1 GiB: volume / 128, at least 8 nodes, whole units.
    EXPECT_EQ(CTreeHfs::DefaultClumpSize(4096, 8192, 64ull << 20, 4), 512u << 10);
    EXPECT_EQ(CTreeHfs::DefaultClumpSize(4096, 8192, 1 << 20, 4), 65536u);
    EXPECT_EQ(CTreeHfs::DefaultClumpSize(512, 512, 100000, 4), 4096u);
    EXPECT_EQ(CTreeHfs::DefaultClumpSize(4096, 512, 100ull << 20, 4), 800u << 10);
}

TEST_F(HfsTree, OpenRefusesBadHeaders) {
    struct Case {
        const char* name;
        uint32_t off;  // in the header record
        uint32_t size;
        uint32_t value;
        const char* text;
    } cases[] = {
        {"node size 1000", 18, 2, 1000, "Unsupported node size 1000"},
        {"small keys", 38, 4, 0, "HFS+ tree must use big keys"},
        {"free = total", 26, 4, 1024, "HFS+ tree header: (f=400, r=0, fL=0, lL=0) >= total 400"},
        {"depth 17", 0, 2, 17, "HFS+ tree depth 11 is too big (max=10)"},
        {"type 7", 36, 1, 7, "Unknown HFS+ tree type 7"},
        {"total past file", 22, 4, 5000, "HFS+ tree total nodes 1388 is out of logical size 400 nodes"},
    };
    for (const auto& c : cases) {
        Make(HFS_ID_CATALOG, 12);
        ASSERT_EQ(tree->Flush(), api::OK);
        uint8_t* h = host->file.data() + 14 + c.off;
        if (c.size == 1) h[0] = uint8_t(c.value);
        else if (c.size == 2) api::PutBe16(h, uint16_t(c.value));
        else api::PutBe32(h, c.value);
        if (c.off == 22) api::PutBe32(host->file.data() + 14 + 26, 10); // keep free below total
        tree = std::make_unique<CTreeHfs>(&mm, host.get(), HFS_ID_CATALOG);
        EXPECT_EQ(tree->Open(), api::ERR_INCONSISTENT) << c.name;
        EXPECT_TRUE(Logged(c.text)) << c.name << ": " << c.text;
    }
    // Depth 16 opens; a tree id other than 3, 4, 8 does not.
    Make(HFS_ID_CATALOG, 12);
    ASSERT_EQ(tree->Flush(), api::OK);
    api::PutBe16(host->file.data() + 14, 16);
    tree = std::make_unique<CTreeHfs>(&mm, host.get(), HFS_ID_CATALOG);
    EXPECT_EQ(tree->Open(), api::OK);
    tree = std::make_unique<CTreeHfs>(&mm, host.get(), 9);
    EXPECT_EQ(tree->Open(), api::ERR_INVALIDARG);
}

TEST_F(HfsTree, SmallNodeTreesSmallerThanTheProvisionalReadOpen) {
    // A 2 KiB extents file of four 512-byte nodes.
    host = std::make_unique<RamTreeHost>(512, 4096);
    tree = std::make_unique<CTreeHfs>(&mm, host.get(), HFS_ID_EXTENTS);
    ASSERT_EQ(tree->Create(9, 0, 0), api::OK);
    ASSERT_EQ(tree->Flush(), api::OK);
    api::PutBe32(host->file.data() + 14 + 22, 4);
    api::PutBe32(host->file.data() + 14 + 26, 3);
    host->file.resize(2048);
    host->fork.totalBlocks = 4;
    tree = std::make_unique<CTreeHfs>(&mm, host.get(), HFS_ID_EXTENTS);
    EXPECT_EQ(tree->Open(), api::OK);
    EXPECT_EQ(tree->nodeSize(), 512u);
    // The largest node size opens too.
    Make(HFS_ID_CATALOG, 15);
    Reopen();
    EXPECT_EQ(tree->nodeSize(), 32768u);
}

TEST_F(HfsTree, EmptyTreeFirstRecordAndDuplicates) {
    Make(HFS_ID_CATALOG, 12);
    const auto k = CatKey(2, "file");
    bool found = true;
    ASSERT_EQ(tree->Search(&k, 2, nullptr, &found, nullptr, nullptr, nullptr, nullptr), api::OK);
    EXPECT_FALSE(found);
    const auto rec = Thread(2, 4, 0);
    ASSERT_EQ(tree->InsertRecord(&k, 2, rec.data(), uint32_t(rec.size())), api::OK);
    EXPECT_EQ(tree->treeDepth(), 1);
    EXPECT_EQ(tree->rootNode(), tree->firstLeafNode());
    EXPECT_EQ(tree->rootNode(), tree->lastLeafNode());
    EXPECT_EQ(tree->InsertRecord(&k, 2, rec.data(), uint32_t(rec.size())), api::ERR_ALREADYEXISTS);
    EXPECT_EQ(tree->leafRecords(), 1u);
    // Caseless: the same name in other case exists too.
    const auto upper = CatKey(2, "FILE");
    EXPECT_EQ(tree->InsertRecord(&upper, 2, rec.data(), uint32_t(rec.size())), api::ERR_ALREADYEXISTS);
    // Too large for a node.
    std::vector<uint8_t> huge(5000, 0);
    const auto k2 = CatKey(2, "huge");
    EXPECT_EQ(tree->InsertRecord(&k2, 2, huge.data(), uint32_t(huge.size())), api::ERR_NAMETOOLONG);

    uint8_t out[520];
    uint32_t len = 0;
    ASSERT_EQ(tree->SearchRecord(&upper, 2, out, sizeof(out), &len, nullptr), api::OK);
    EXPECT_EQ(len, rec.size());
    EXPECT_EQ(std::memcmp(out, rec.data(), len), 0);
    const auto none = CatKey(3, "file");
    EXPECT_EQ(tree->SearchRecord(&none, 3, out, sizeof(out), &len, nullptr), api::ERR_NOFILEEXISTS);

    ASSERT_EQ(tree->DeleteRecord(&k, 2, false), api::OK);
    EXPECT_EQ(tree->treeDepth(), 0);
    EXPECT_EQ(tree->rootNode(), 0u);
    EXPECT_TRUE(Logged("Tree 4 is empty"));
    EXPECT_EQ(tree->DeleteRecord(&k, 2, false), api::ERR_NOFILEEXISTS);
    CheckTree(*tree, nullptr);
}

// Random inserts, deletes and replaces checked against an ordered map.
TEST_F(HfsTree, RandomOperationsMatchAnOrderedMap) {
    Make(HFS_ID_CATALOG, 9);
    std::mt19937 rng(22);
    std::map<std::pair<uint32_t, std::string>, std::vector<uint8_t>> ref;
    auto randomName = [&]() {
        std::string s(1 + rng() % 14, 'a');
        for (auto& ch : s) ch = char('a' + rng() % 6);
        return s;
    };
    // The sanitizer pass runs a shorter sequence through the same phases.
    const int kOps = testsupport::SampleSweeps() ? 30000 : 100000;
    int fullChecks = 0;
    uint32_t maxDepth = 0, emptied = 0;
    HfsTreeStats seen{};
    for (int op = 0; op < kOps; op++) {
        // Phases: grow, churn, shrink to empty, grow again.
        const int phase = op < kOps / 5 ? 0 : op < kOps * 35 / 100 ? 1 : op < kOps * 3 / 4 ? 2 : 3;
        const uint32_t r = rng() % 100;
        const bool insert = phase == 2 ? r < 15 : (phase == 1 ? r < 45 : r < 70);
        const uint32_t parent = 16 + rng() % 8;
        const std::string name = randomName();
        const auto k = CatKey(parent, name);
        auto it = ref.find({parent, name});
        if (r >= 90 && !ref.empty()) {
            // Replace an existing record's data in place (same length).
            auto pick = ref.begin();
            std::advance(pick, rng() % ref.size());
            const auto pk = CatKey(pick->first.first, pick->first.second);
            bool found = false;
            ASSERT_EQ(tree->Search(&pk, pk.parentID, nullptr, &found, nullptr, nullptr, nullptr, nullptr), api::OK);
            ASSERT_TRUE(found);
            auto rec = Thread(rng(), (uint32_t(pick->second.size()) - 10) / 2, rng());
            ASSERT_EQ(tree->ReplaceRecord(nullptr, rec.data(), nullptr), api::OK);
            pick->second = rec;
        } else if (insert) {
            const auto rec = Thread(rng(), rng() % 40, op);
            const api::status_t st = tree->InsertRecord(&k, parent, rec.data(), uint32_t(rec.size()));
            if (it != ref.end()) {
                ASSERT_EQ(st, api::ERR_ALREADYEXISTS);
            } else {
                ASSERT_EQ(st, api::OK) << op;
                ref[{parent, name}] = rec;
            }
        } else {
            // Mostly an existing key (the next one in order), else the
            // random key, which may be absent.
            auto target = it;
            if (!ref.empty() && rng() % 5) {
                target = ref.lower_bound({parent, name});
                if (target == ref.end()) target = ref.begin();
            }
            if (target == ref.end()) {
                ASSERT_EQ(tree->DeleteRecord(&k, parent, false), api::ERR_NOFILEEXISTS);
                continue;
            }
            const auto dk = CatKey(target->first.first, target->first.second);
            ASSERT_EQ(tree->DeleteRecord(&dk, dk.parentID, false), api::OK) << op;
            ref.erase(target);
        }
        ASSERT_EQ(tree->leafRecords(), ref.size());
        maxDepth = std::max<uint32_t>(maxDepth, tree->treeDepth());
        if (ref.empty() && op > 1000) emptied++;
        if (op < 1000 || op % 211 == 0 || ref.size() < 3) {
            Walked w;
            CheckTree(*tree, &w);
            ASSERT_FALSE(HasFailure()) << "after op " << op;
            ASSERT_EQ(w.leaves.size(), ref.size());
            size_t i = 0;
            for (const auto& [key, rec] : ref) {
                ASSERT_EQ(w.leaves[i].first, DiskCatKey(CatKey(key.first, key.second))) << op;
                std::vector<uint8_t> disk(rec.size());
                SwapCatalogRecordToDisk(disk.data(), rec.data(), uint32_t(rec.size()));
                ASSERT_EQ(w.leaves[i].second, disk) << op;
                i++;
            }
            fullChecks++;
        }
        if (op % 5000 == 4999) {
            const HfsTreeStats s = tree->stats();
            seen.rotations += s.rotations;
            seen.splits += s.splits;
            seen.newRoots += s.newRoots;
            seen.collapses += s.collapses;
            Reopen();
        }
    }
    const HfsTreeStats s = seen;
    EXPECT_GT(s.rotations, 0u);
    EXPECT_GT(s.splits, 0u);
    EXPECT_GT(s.newRoots, 0u);
    EXPECT_GT(s.collapses, 0u);
    EXPECT_GE(maxDepth, 3u);
    EXPECT_GT(emptied, 0u);
    Reopen();
    Walked w;
    CheckTree(*tree, &w);
    EXPECT_EQ(w.leaves.size(), ref.size());
    EXPECT_GT(fullChecks, 1000);
}

TEST_F(HfsTree, MovingAlongTheLeavesAndPositions) {
    Make(HFS_ID_EXTENTS, 9);
    // 200 records: 512-byte nodes hold 6 or so.
    for (uint32_t i = 0; i < 200; i++) {
        HfsExtentKey k{10, 0, 0, 100, i * 8};
        HfsExtentDescriptor ext[8] = {{i, 1}};
        ASSERT_EQ(tree->InsertRecord(&k, 100, ext, sizeof(ext)), api::OK);
    }
    EXPECT_GE(tree->treeDepth(), 2);
    HfsExtentKey first{10, 0, 0, 100, 0};
    bool found;
    HfsExtentDescriptor ext[8];
    uint32_t len = sizeof(ext);
    ASSERT_EQ(tree->Search(&first, 100, nullptr, &found, ext, &len, nullptr, nullptr), api::OK);
    uint32_t seen = 1;
    HfsExtentKey key;
    uint32_t keyLen = 0;
    for (;;) {
        api::status_t st = tree->GetRecord(1, ext, sizeof(ext), &len, &key, sizeof(key), &keyLen, nullptr);
        if (st == api::ERR_NOFILEEXISTS) break;
        ASSERT_EQ(st, api::OK);
        EXPECT_EQ(key.startBlock, seen * 8);
        EXPECT_EQ(ext[0].startBlock, seen);
        seen++;
    }
    EXPECT_EQ(seen, 200u);
    // Back by 5, forward by 3; -1 from the first leaf's first record ends.
    ASSERT_EQ(tree->GetRecord(-5, ext, sizeof(ext), &len, &key, sizeof(key), &keyLen, nullptr), api::OK);
    EXPECT_EQ(key.startBlock, 194u * 8);
    const int64_t pos = tree->GetPosition(nullptr, nullptr, nullptr);
    ASSERT_GT(pos, 0);
    ASSERT_EQ(tree->Search(&first, 100, nullptr, &found, nullptr, nullptr, nullptr, nullptr), api::OK);
    EXPECT_EQ(tree->GetRecord(-1, ext, sizeof(ext), &len, nullptr, 0, nullptr, nullptr), api::ERR_NOFILEEXISTS);
    ASSERT_EQ(tree->SeekPosition(uint64_t(pos), ext, sizeof(ext), &len, &key, sizeof(key), &keyLen, nullptr),
              api::OK);
    EXPECT_EQ(key.startBlock, 194u * 8);
    EXPECT_EQ(tree->SeekPosition(0, ext, sizeof(ext), &len, nullptr, 0, nullptr, nullptr), api::ERR_NOFILEEXISTS);
    // -1 from a leaf's first record lands on the previous leaf's last.
    HfsExtentKey mid{10, 0, 0, 100, 0};
    HfsNode* leaf2;
    ASSERT_EQ(tree->GetNode(tree->firstLeafNode(), false, &leaf2), api::OK);
    const uint32_t n0 = api::GetBe16(leaf2->data + 10);
    tree->ReleaseNode(leaf2);
    mid.startBlock = n0 * 8;
    ASSERT_EQ(tree->Search(&mid, 100, nullptr, &found, nullptr, nullptr, nullptr, nullptr), api::OK);
    ASSERT_TRUE(found);
    ASSERT_EQ(tree->GetRecord(-1, ext, sizeof(ext), &len, &key, sizeof(key), &keyLen, nullptr), api::OK);
    EXPECT_EQ(key.startBlock, (n0 - 1) * 8);
    CheckTree(*tree, nullptr);
}

TEST_F(HfsTree, AscendingInsertsRotateThenSplitAtTheRightEnd) {
    Make(HFS_ID_CATALOG, 9);
    for (uint32_t i = 0; i < 400; i++) {
        char name[16];
        std::snprintf(name, sizeof(name), "n%05u", i);
        const auto k = CatKey(16, name);
        const auto rec = Thread(1, 4, i);
        ASSERT_EQ(tree->InsertRecord(&k, 16, rec.data(), uint32_t(rec.size())), api::OK);
        if (i == 40) {
            // Leaves fill from the left: the last leaf is the newest node.
            HfsNode* last;
            ASSERT_EQ(tree->GetNode(tree->lastLeafNode(), false, &last), api::OK);
            EXPECT_EQ(api::GetBe32(last->data), 0u);
            tree->ReleaseNode(last);
        }
    }
    EXPECT_GT(tree->stats().rotations, 0u);
    EXPECT_GT(tree->stats().splits, 0u);
    // Every leaf but the last is well filled.
    uint32_t n = tree->firstLeafNode(), leaves = 0;
    while (n) {
        HfsNode* p;
        ASSERT_EQ(tree->GetNode(n, false, &p), api::OK);
        uint32_t freeBytes;
        ASSERT_EQ(tree->GetFreeSpace(p, &freeBytes), api::OK);
        if (api::GetBe32(p->data)) { EXPECT_LE(freeBytes, 512u / 2) << n; }
        n = api::GetBe32(p->data);
        tree->ReleaseNode(p);
        leaves++;
    }
    EXPECT_GT(leaves, 20u);
    // Deleting down to one record collapses the root repeatedly.
    for (uint32_t i = 0; i < 399; i++) {
        char name[16];
        std::snprintf(name, sizeof(name), "n%05u", i);
        const auto k = CatKey(16, name);
        ASSERT_EQ(tree->DeleteRecord(&k, 16, false), api::OK);
    }
    EXPECT_EQ(tree->treeDepth(), 1);
    EXPECT_GT(tree->stats().collapses, 1u);
    CheckTree(*tree, nullptr);
}

// The cache finds nodes through slots by number and, past them, through its
// tree: each node number has one object, whatever the route, across
// releases, flushes on the same object and a fresh object on a tree far
// larger than its few cached nodes. What each mid-way flush wrote is read
// back by a second object, which has nothing cached.
TEST_F(HfsTree, OneCachedObjectPerNodeAcrossFlushes) {
    Make(HFS_ID_CATALOG, 9);
    std::mt19937 rng(5);
    std::vector<uint32_t> order(12000);
    for (uint32_t i = 0; i < order.size(); i++) order[i] = i;
    std::shuffle(order.begin(), order.end(), rng);
    auto keyOf = [](uint32_t i) {
        char name[16];
        std::snprintf(name, sizeof(name), "f%05u", i);
        return CatKey(16 + i % 7, name);
    };
    auto findAll = [&](CTreeHfs& t, uint32_t upTo) {
        for (uint32_t j = 0; j < upTo; j++) {
            const auto k = keyOf(order[j]);
            std::vector<uint8_t> rec(64);
            uint32_t len = 0;
            ASSERT_EQ(t.SearchRecord(&k, k.parentID, rec.data(), uint32_t(rec.size()), &len, nullptr), api::OK)
                << j;
            rec.resize(len);
            ASSERT_EQ(rec, Thread(order[j], 3 + order[j] % 5, order[j])) << j;
        }
    };
    for (uint32_t j = 0; j < order.size(); j++) {
        const auto rec = Thread(order[j], 3 + order[j] % 5, order[j]);
        const auto k = keyOf(order[j]);
        ASSERT_EQ(tree->InsertRecord(&k, k.parentID, rec.data(), uint32_t(rec.size())), api::OK) << j;
        // Flushes on the same object mid-way; the clean nodes stay cached
        // in it, so the file is read through a fresh object.
        if (j % 997 == 996) {
            ASSERT_EQ(tree->Flush(), api::OK);
            CTreeHfs fresh(&mm, host.get(), tree->fileId());
            ASSERT_EQ(fresh.Open(), api::OK);
            findAll(fresh, j + 1);
            ASSERT_FALSE(HasFailure());
        }
    }
    CheckTree(*tree, nullptr);
    Reopen();
    ASSERT_GT(tree->totalNodes(), 1024u); // more nodes than a near-empty cache gives slots
    auto checkOne = [&](uint32_t number) {
        const HfsTreeStats before = tree->stats();
        HfsNode* a;
        HfsNode* b;
        ASSERT_EQ(tree->GetNode(number, false, &a), api::OK);
        ASSERT_EQ(tree->GetNode(number, false, &b), api::OK);
        EXPECT_EQ(a, b) << number;
        EXPECT_EQ(tree->stats().cached, before.cached + 1) << number;
        EXPECT_EQ(tree->stats().reads, before.reads + 1) << number;
        const std::vector<uint8_t> seen(a->data, a->data + tree->nodeSize());
        tree->ReleaseNode(b);
        tree->ReleaseNode(a);
        EXPECT_EQ(tree->stats().cached, before.cached) << number;
        // Clean and released: kept, so the next request reads nothing.
        ASSERT_EQ(tree->GetNode(number, false, &a), api::OK);
        EXPECT_EQ(a, b) << number;
        EXPECT_EQ(tree->stats().reads, before.reads + 1) << number;
        EXPECT_EQ(std::vector<uint8_t>(a->data, a->data + tree->nodeSize()), seen) << number;
        tree->ReleaseNode(a);
        // Once the cache is discarded the node is read again, same bytes.
        tree->DiscardCache();
        ASSERT_EQ(tree->GetNode(number, false, &a), api::OK);
        EXPECT_EQ(tree->stats().reads, before.reads + 2) << number;
        EXPECT_EQ(std::vector<uint8_t>(a->data, a->data + tree->nodeSize()), seen) << number;
        tree->ReleaseNode(a);
    };
    for (const uint32_t number : {tree->lastLeafNode(), tree->firstLeafNode(), tree->rootNode(), 1u})
        checkOne(number);
    findAll(*tree, uint32_t(order.size()));
    Walked w;
    CheckTree(*tree, &w);
    EXPECT_EQ(w.leaves.size(), order.size());
}

// Clean nodes stay cached across flushes, so a search after a flush reads
// nothing; a walk over a tree far larger than the cache keeps no more of
// them than the cache ever held at once.
TEST_F(HfsTree, CleanNodesStayCachedWithinTheLimit) {
    Make(HFS_ID_CATALOG, 9);
    auto keyOf = [](uint32_t i) { return CatKey(16, "f" + std::to_string(100000 + i)); };
    const uint32_t count = 4000;
    for (uint32_t i = 0; i < count; i++) {
        const auto k = keyOf(i);
        const auto rec = Thread(i, 3, i);
        ASSERT_EQ(tree->InsertRecord(&k, k.parentID, rec.data(), uint32_t(rec.size())), api::OK) << i;
    }
    Reopen();
    ASSERT_GT(tree->totalNodes(), 1000u);
    std::vector<uint8_t> rec(64);
    uint32_t len = 0;
    auto find = [&](uint32_t i) {
        const auto k = keyOf(i);
        ASSERT_EQ(tree->SearchRecord(&k, k.parentID, rec.data(), uint32_t(rec.size()), &len, nullptr), api::OK) << i;
        rec.resize(len);
        ASSERT_EQ(rec, Thread(i, 3, i)) << i;
        rec.resize(64);
    };
    ASSERT_NO_FATAL_FAILURE(find(1234));
    const uint32_t reads = tree->stats().reads;
    ASSERT_EQ(tree->Flush(), api::OK);
    EXPECT_EQ(tree->stats().cached, 0u);
    EXPECT_GE(tree->stats().kept, uint32_t(tree->treeDepth())); // at least the path
    ASSERT_NO_FATAL_FAILURE(find(1234));
    EXPECT_EQ(tree->stats().reads, reads);
    for (uint32_t i = 0; i < count; i++) ASSERT_NO_FATAL_FAILURE(find(i));
    ASSERT_EQ(tree->Flush(), api::OK);
    EXPECT_EQ(tree->stats().cached, 0u);
    EXPECT_GT(tree->stats().kept, 0u);
    EXPECT_LE(tree->stats().kept, std::max(tree->stats().peak, 64u));
    EXPECT_LT(tree->stats().kept, tree->totalNodes() / 2);
    // A change to a kept node is written, and read back by a fresh object.
    const auto k = keyOf(count);
    const auto added = Thread(count, 3, count);
    ASSERT_EQ(tree->InsertRecord(&k, k.parentID, added.data(), uint32_t(added.size())), api::OK);
    Reopen();
    ASSERT_NO_FATAL_FAILURE(find(count));
    ASSERT_NO_FATAL_FAILURE(find(1234));
    CheckTree(*tree, nullptr);
}

// Kept nodes and spare objects together stay within the cache's limit
// (the most nodes in use at once, at least 64): a walk along the leaves
// turns kept leaves into spares, and a flush then makes every node it wrote
// a kept one.
TEST_F(HfsTree, KeptNodesAndSparesStayWithinTheLimit) {
    Make(HFS_ID_CATALOG, 9);
    auto keyOf = [](uint32_t i) { return CatKey(16, "f" + std::to_string(100000 + i)); };
    const uint32_t count = 6000;
    auto insert = [&](uint32_t i) {
        const auto k = keyOf(i);
        const auto rec = Thread(i, 3, i);
        ASSERT_EQ(tree->InsertRecord(&k, k.parentID, rec.data(), uint32_t(rec.size())), api::OK) << i;
    };
    for (uint32_t i = 0; i < count; i += 2) ASSERT_NO_FATAL_FAILURE(insert(i));
    Reopen();
    auto withinLimit = [&](const char* when) {
        const HfsTreeStats s = tree->stats();
        EXPECT_LE(s.kept + s.spares, std::max(s.peak, 64u)) << when << ": kept " << s.kept << ", spares " << s.spares;
    };
    for (int round = 0; round < 3; round++) {
        SCOPED_TRACE(round);
        // Changes in the second half, written: its leaves are kept. Then
        // changes in the first half, which stay dirty in the cache.
        for (uint32_t i = count / 2 + 1 + 2 * round; i < count; i += 6) ASSERT_NO_FATAL_FAILURE(insert(i));
        ASSERT_EQ(tree->Flush(), api::OK);
        withinLimit("after the first flush");
        for (uint32_t i = 1 + 2 * round; i < count / 2; i += 6) ASSERT_NO_FATAL_FAILURE(insert(i));
        withinLimit("after the insertions");
        // A walk from the first record to the last passes the clean leaves
        // of the second half.
        const auto first = keyOf(0);
        bool found = false;
        ASSERT_EQ(tree->Search(&first, first.parentID, nullptr, &found, nullptr, nullptr, nullptr, nullptr), api::OK);
        ASSERT_TRUE(found);
        std::vector<uint8_t> rec(64);
        uint32_t len = 0, walked = 1;
        api::status_t st;
        while ((st = tree->GetRecord(1, rec.data(), uint32_t(rec.size()), &len, nullptr, 0, nullptr, nullptr)) ==
               api::OK)
            walked++;
        EXPECT_EQ(st, api::ERR_NOFILEEXISTS);
        EXPECT_EQ(walked, tree->leafRecords());
        withinLimit("after the walk");
        ASSERT_EQ(tree->Flush(), api::OK);
        withinLimit("after the flush");
        ASSERT_FALSE(HasFailure());
    }
    EXPECT_GT(tree->stats().kept, 64u);
    CheckTree(*tree, nullptr);
}

// Node writes are pinned to the bytes this tree engine wrote when its splits
// moved one record at a time and every buffer was freshly allocated: seeded
// sequences (ascending, random with deletes, descending; three node sizes;
// flushes that free and retake node buffers; free space left dirty by
// another writer) must leave the same tree file, byte for byte, and the
// same number of node writes.
TEST_F(HfsTree, SeededSequencesWriteTheSameBytes) {
    enum Order { kAscending, kRandom, kDescending };
    struct Case {
        const char* name;
        uint32_t id, shift;
        Order order;
        uint32_t ops, flushEvery;
        bool dirtyFree;
        uint64_t hash;
        uint32_t writes;
    };
    const Case cases[] = {
        {"catalog 512 random", HFS_ID_CATALOG, 9, kRandom, 20000, 1500, true, 0xf3bda96c0fdbe3cfull, 13548},
        {"catalog 4096 ascending", HFS_ID_CATALOG, 12, kAscending, 40000, 16384, false, 0x21c055fc61e9194eull, 691},
        {"catalog 8192 random", HFS_ID_CATALOG, 13, kRandom, 30000, 65536, true, 0x7fe38bbbb7e38356ull, 256},
        {"extents 512 descending", HFS_ID_EXTENTS, 9, kDescending, 5000, 1000, true, 0x722a73a5d5dc3dd7ull, 1420},
    };
    // Fills the free space of every leaf and index node in the file with a
    // pattern and makes the tree read its nodes again.
    auto dirtyFreeSpace = [&]() {
        ASSERT_EQ(tree->Flush(), api::OK);
        const uint32_t ns = tree->nodeSize();
        for (uint32_t number = 1; number < tree->totalNodes(); number++) {
            uint8_t* p = host->file.data() + uint64_t(number) * ns;
            const int8_t kind = int8_t(p[8]);
            const uint32_t nr = api::GetBe16(p + 10);
            if ((kind != HFS_NODE_LEAF && kind != HFS_NODE_INDEX) || nr == 0 || 2 * nr + 2 > ns - 14) continue;
            const uint32_t tableStart = ns - 2 * (nr + 1), freeStart = api::GetBe16(p + tableStart);
            for (uint32_t at = freeStart; at < tableStart; at++) p[at] = uint8_t(0xA5 ^ at ^ number);
        }
        ASSERT_EQ(tree->Reload(), api::OK);
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Make(c.id, c.shift);
        std::mt19937 rng(c.shift * 1000 + c.ops);
        std::vector<uint32_t> live;
        for (uint32_t op = 0; op < c.ops; op++) {
            if (c.order == kRandom && !live.empty() && rng() % 5 == 0) {
                const size_t at = rng() % live.size();
                const auto k = CatKey(16 + live[at] % 5, "f" + std::to_string(live[at]));
                ASSERT_EQ(tree->DeleteRecord(&k, k.parentID, false), api::OK) << op;
                live[at] = live.back();
                live.pop_back();
            } else if (c.id == HFS_ID_EXTENTS) {
                const uint32_t start = (c.ops - op) * 8;
                HfsExtentKey k{10, 0, 0, 100 + op % 3, start};
                HfsExtentDescriptor ext[8] = {{start, 1 + op % 7}, {op, 2}};
                ASSERT_EQ(tree->InsertRecord(&k, k.fileID, ext, sizeof(ext)), api::OK) << op;
            } else {
                const uint32_t id = c.order == kAscending ? 100000 + op : rng() % 1000000;
                const auto k = CatKey(16 + id % 5, "f" + std::to_string(id));
                const auto rec = Thread(id, 1 + id % 30, id);
                const api::status_t st = tree->InsertRecord(&k, k.parentID, rec.data(), uint32_t(rec.size()));
                ASSERT_TRUE(st == api::OK || st == api::ERR_ALREADYEXISTS) << op;
                if (st == api::OK) live.push_back(id);
            }
            if (op % c.flushEvery == c.flushEvery - 1) {
                ASSERT_EQ(tree->Flush(), api::OK);
            }
            if (c.dirtyFree && op == c.ops / 3) {
                ASSERT_NO_FATAL_FAILURE(dirtyFreeSpace());
            }
        }
        ASSERT_EQ(tree->Flush(), api::OK);
        EXPECT_GT(tree->stats().splits, 0u);
        uint64_t hash = 1469598103934665603ull;
        for (const uint8_t b : host->file) hash = (hash ^ b) * 1099511628211ull;
        EXPECT_EQ(hash, c.hash) << std::hex << "0x" << hash;
        EXPECT_EQ(host->writes, c.writes);
        // The other writer's bytes are still there in some nodes' free space.
        uint32_t stillDirty = 0;
        const uint32_t ns = tree->nodeSize();
        for (uint32_t number = 1; number < tree->totalNodes(); number++) {
            const uint8_t* p = host->file.data() + uint64_t(number) * ns;
            const uint32_t nr = api::GetBe16(p + 10);
            if (int8_t(p[8]) != HFS_NODE_LEAF || nr == 0 || 2 * nr + 2 > ns - 14) continue;
            const uint32_t tableStart = ns - 2 * (nr + 1);
            stillDirty += std::any_of(p + api::GetBe16(p + tableStart), p + tableStart, [](uint8_t b) { return b; });
        }
        EXPECT_EQ(stillDirty > 0, c.dirtyFree) << stillDirty;
        CheckTree(*tree, nullptr);
    }
}

// Flushes of a tree far larger than the cache (kept nodes evicted, spares
// reused) write their nodes in ascending order; a flush whose writes fail
// keeps every dirty node for the next one, which leaves the same file as a
// run where nothing failed.
TEST_F(HfsTree, FlushesWriteAscendingAndFailedWritesAreRetried) {
    std::vector<uint8_t> files[2];
    for (int failing = 0; failing < 2; failing++) {
        SCOPED_TRACE(failing);
        Make(HFS_ID_CATALOG, 9);
        host->recordWrites = true;
        std::mt19937 rng(77);
        for (uint32_t op = 0; op < 6000; op++) {
            const uint32_t id = rng() % 100000;
            const auto k = CatKey(16 + id % 5, "f" + std::to_string(id));
            const auto rec = Thread(id, 1 + id % 30, id);
            const api::status_t st = tree->InsertRecord(&k, k.parentID, rec.data(), uint32_t(rec.size()));
            ASSERT_TRUE(st == api::OK || st == api::ERR_ALREADYEXISTS) << op;
            if (op % 400 != 399) continue;
            if (failing && op % 800 == 399) {
                host->failWrites = true;
                EXPECT_EQ(tree->Flush(), api::ERR_WRITEPROTECTED) << op;
                host->failWrites = false;
            }
            host->written.clear();
            ASSERT_EQ(tree->Flush(), api::OK) << op;
            EXPECT_EQ(tree->stats().cached, 0u) << op;
            EXPECT_TRUE(std::is_sorted(host->written.begin(), host->written.end())) << op;
            EXPECT_EQ(std::adjacent_find(host->written.begin(), host->written.end()), host->written.end()) << op;
        }
        EXPECT_GT(tree->stats().kept, 64u);
        CheckTree(*tree, nullptr);
        files[failing] = host->file;
    }
    EXPECT_TRUE(files[0] == files[1]);
}

// Deletes that empty leaves and index nodes of a tree read from its file,
// reads failing from some point on: each delete is done whole or not at
// all, and the tree stays sound (links, index keys, map, counts).
TEST_F(HfsTree, DeleteWithFailingReadsIsWholeOrNothing) {
    Make(HFS_ID_CATALOG, 9);
    std::map<std::pair<uint32_t, std::string>, std::vector<uint8_t>> all;
    for (uint32_t i = 0; i < 400; i++) {
        const std::string name = "n" + std::to_string(1000 + i);
        const auto k = CatKey(16 + i % 2, name);
        const auto rec = Thread(i, 20, i);
        ASSERT_EQ(tree->InsertRecord(&k, k.parentID, rec.data(), uint32_t(rec.size())), api::OK);
        all[{uint32_t{k.parentID}, name}] = rec;  // a copy: the key is packed
    }
    ASSERT_GE(tree->treeDepth(), 3u);
    ASSERT_EQ(tree->Flush(), api::OK);
    const std::vector<uint8_t> saved = host->file;
    const HfsForkData fork = host->fork;
    // Every record of parent 16 goes, in order, from a tree just opened.
    auto run = [&](uint64_t failAt, std::map<std::pair<uint32_t, std::string>, std::vector<uint8_t>>* left) {
        *left = all;
        ASSERT_NO_FATAL_FAILURE(ReopenSaved(saved, fork, failAt));
        for (const auto& [key, rec] : all) {
            if (key.first != 16) continue;
            const auto k = CatKey(key.first, key.second);
            const api::status_t st = tree->DeleteRecord(&k, k.parentID, false);
            if (st == api::OK) left->erase(key);
            else if (st != api::ERR_READ) ADD_FAILURE() << "delete answered " << std::hex << st;
        }
        host->failReadsAt = ~0ull;
    };
    std::map<std::pair<uint32_t, std::string>, std::vector<uint8_t>> left;
    run(~0ull, &left);
    const uint64_t total = host->reads;
    ASSERT_GT(total, 10u);
    ASSERT_EQ(left.size(), 200u);
    for (uint64_t k = 0; k < total; k++) {
        SCOPED_TRACE("reads failing from read " + std::to_string(k) + " of " + std::to_string(total));
        run(k, &left);
        ASSERT_GT(left.size(), 200u);
        Walked w;
        CheckTree(*tree, &w);
        ASSERT_EQ(w.leaves.size(), left.size());
        size_t i = 0;
        for (const auto& [key, rec] : left) {
            ASSERT_EQ(w.leaves[i].first, DiskCatKey(CatKey(key.first, key.second)));
            i++;
        }
        Reopen();
        CheckTree(*tree, nullptr);
        if (HasFailure()) return;
    }
}

TEST_F(HfsTree, NodeAllocationAndExtension) {
    // A 32 KiB volume: the tree's clump is 8 nodes.
    host = std::make_unique<RamTreeHost>(512, 64);
    host->fork.clumpSize = 4096;
    tree = std::make_unique<CTreeHfs>(&mm, host.get(), HFS_ID_EXTENTS);
    ASSERT_EQ(tree->Create(9, 0, 0), api::OK);
    EXPECT_EQ(tree->totalNodes(), 8u);
    // The lowest free node is taken; all taken gives 0xA0000123.
    std::vector<uint32_t> got;
    for (;;) {
        HfsNode* n;
        const api::status_t st = tree->AllocateNode(&n);
        if (st) {
            EXPECT_EQ(st, api::ERR_FS_NOCLUSTERS);
            break;
        }
        got.push_back(n->number);
        tree->ReleaseNode(n);
    }
    EXPECT_EQ(got, (std::vector<uint32_t>{1, 2, 3, 4, 5, 6, 7}));
    ASSERT_EQ(tree->FreeNode(3), api::OK);
    HfsNode* n;
    ASSERT_EQ(tree->AllocateNode(&n), api::OK);
    EXPECT_EQ(n->number, 3u);
    tree->ReleaseNode(n);
    // Freed nodes are taken lowest first, whatever was taken last.
    ASSERT_EQ(tree->FreeNode(5), api::OK);
    ASSERT_EQ(tree->FreeNode(2), api::OK);
    for (const uint32_t want : {2u, 5u}) {
        ASSERT_EQ(tree->AllocateNode(&n), api::OK);
        EXPECT_EQ(n->number, want);
        tree->ReleaseNode(n);
    }
    // A bit cleared in the map record itself (as a repair does) is found
    // although nothing past the last node taken is free.
    HfsNode* head;
    ASSERT_EQ(tree->GetNode(0, false, &head), api::OK);
    HfsRecordRef bits;
    ASSERT_EQ(tree->GetRecordRef(head, 2, &bits), api::OK);
    bits.data[0] &= uint8_t(~(0x80 >> 4));
    tree->MarkDirty(head);
    tree->ReleaseNode(head);
    ASSERT_EQ(tree->AllocateNode(&n), api::OK);
    EXPECT_EQ(n->number, 4u);
    tree->ReleaseNode(n);
    EXPECT_EQ(tree->AllocateNode(&n), api::ERR_FS_NOCLUSTERS);
    // The header map of 512-byte nodes holds 2048 bits; growing past it adds
    // map nodes at the old end of the file, marked used; the rest is zero.
    EXPECT_EQ(tree->MapCapacity(2048), 2048u);
    EXPECT_EQ(tree->MapCapacity(2049), 2048u + 4096 - 160);
    ASSERT_EQ(tree->Extend(3000, 0, HFS_TREE_NO_CLUMP), api::OK);
    EXPECT_EQ(tree->totalNodes(), 3000u);
    HfsNode* map;
    ASSERT_EQ(tree->GetNode(8, false, &map), api::OK);
    EXPECT_EQ(int8_t(map->data[8]), HFS_NODE_MAP);
    EXPECT_EQ(api::GetBe16(map->data + 512 - 4), 512 - 6);
    tree->ReleaseNode(map);
    EXPECT_EQ(tree->freeNodes(), 3000u - 9);
    ASSERT_EQ(tree->Flush(), api::OK);
    EXPECT_EQ(api::GetBe32(host->file.data()), 8u); // header fLink
    EXPECT_TRUE(std::all_of(host->file.begin() + 9 * 512, host->file.end(), [](uint8_t b) { return b == 0; }));
    for (uint32_t i = 9; i < 3000; i++) {
        ASSERT_EQ(tree->AllocateNode(&n), api::OK);
        ASSERT_EQ(n->number, i);
        tree->ReleaseNode(n);
    }
    ASSERT_EQ(tree->Flush(), api::OK);
}

TEST_F(HfsTree, ReservationsFollowTheFreeSpace) {
    Make(HFS_ID_CATALOG, 12);
    // 262144 blocks: the volume keeps back 16384 (a sixteenth < 250 MiB).
    host->freeBlocks = 16384;
    HfsTreeReservation r;
    const uint32_t total = tree->totalNodes();
    EXPECT_EQ(tree->ReserveNodes(2000, &r), api::ERR_FS_NOCLUSTERS);
    // With deletes the tree still grows, by the volume's data clump.
    host->vh.dataClumpSize = 1 << 20;
    host->fork.clumpSize = 0;
    ASSERT_EQ(tree->ReserveNodes(2000 | (1u << 16), &r), api::OK);
    EXPECT_GT(tree->totalNodes(), total);
    EXPECT_TRUE(r.owner);
    EXPECT_EQ(r.count, 2000u * 1 + 1);
    // A nested step within what the reservation still holds takes its
    // nodes from it; a larger one adds to it.
    HfsTreeReservation nested;
    ASSERT_EQ(tree->ReserveNodes(1, &nested), api::OK);
    EXPECT_FALSE(nested.owner);
    EXPECT_EQ(nested.count, 2u);
    EXPECT_EQ(tree->reservedNodes(), 2001u);
    ASSERT_EQ(tree->ReserveNodes(2001 | (1u << 16), &nested), api::OK);
    EXPECT_FALSE(nested.owner);
    EXPECT_EQ(tree->reservedNodes(), 2001u + 2002);
    tree->EndReservation();
    EXPECT_FALSE(tree->reservationActive());
    // d = max(depth, 2): deletes cost depth - 2, inserts depth - 1.
    host->freeBlocks = 1 << 20;
    ASSERT_EQ(tree->ReserveNodes(3 | (5u << 16), &r), api::OK);
    EXPECT_EQ(r.count, 5u * 0 + 3u * 1 + 1);
    tree->EndReservation();
}

TEST_F(HfsTree, BadInputIsRefusedNotFollowed) {
    Make(HFS_ID_CATALOG, 9);
    for (uint32_t i = 0; i < 60; i++) {
        const auto k = CatKey(16, "name" + std::to_string(i));
        const auto rec = Thread(1, 3, i);
        ASSERT_EQ(tree->InsertRecord(&k, 16, rec.data(), uint32_t(rec.size())), api::OK);
    }
    ASSERT_GE(tree->treeDepth(), 2);
    ASSERT_EQ(tree->Flush(), api::OK);
    const std::vector<uint8_t> good = host->file;
    const auto k = CatKey(16, "name7");
    struct Damage {
        const char* what;
        uint32_t off;
        uint8_t value;
    } damages[] = {
        {"root height", 9, 7}, {"root kind", 8, 0xFF}, {"offset table", 512 - 2, 0xFF}, {"record count", 10, 0x7F},
    };
    for (const auto& d : damages) {
        host->file = good;
        host->file[tree->rootNode() * 512 + d.off] = d.value;
        auto t = std::make_unique<CTreeHfs>(&mm, host.get(), HFS_ID_CATALOG);
        ASSERT_EQ(t->Open(), api::OK);
        bool found;
        EXPECT_EQ(t->Search(&k, 16, nullptr, &found, nullptr, nullptr, nullptr, nullptr), api::ERR_INCONSISTENT)
            << d.what;
    }
    // A table spoiled in the cache after a search passed it: the change marked
    // dirty makes the next search look at the table again.
    for (const auto& d : damages) {
        host->file = good;
        auto t = std::make_unique<CTreeHfs>(&mm, host.get(), HFS_ID_CATALOG);
        ASSERT_EQ(t->Open(), api::OK);
        bool found;
        ASSERT_EQ(t->Search(&k, 16, nullptr, &found, nullptr, nullptr, nullptr, nullptr), api::OK);
        ASSERT_TRUE(found);
        HfsNode* root;
        ASSERT_EQ(t->GetNode(t->rootNode(), false, &root), api::OK);
        root->data[d.off] = d.value;
        t->MarkDirty(root);
        EXPECT_EQ(t->Search(&k, 16, nullptr, &found, nullptr, nullptr, nullptr, nullptr), api::ERR_INCONSISTENT)
            << d.what << " in the cache";
        t->ReleaseNode(root);
        t->DiscardCache();
    }
    // A child pointer to node 0 or past the tree.
    host->file = good;
    for (uint32_t bad : {0u, 100000u}) {
        HfsRecordRef ref;
        auto t = std::make_unique<CTreeHfs>(&mm, host.get(), HFS_ID_CATALOG);
        ASSERT_EQ(t->Open(), api::OK);
        HfsNode* root;
        ASSERT_EQ(t->GetNode(t->rootNode(), false, &root), api::OK);
        for (uint32_t i = 0; i < api::GetBe16(root->data + 10); i++) {
            ASSERT_EQ(t->GetRecordRef(root, i, &ref), api::OK);
            api::PutBe32(ref.data, bad);
        }
        bool found;
        EXPECT_EQ(t->Search(&k, 16, nullptr, &found, nullptr, nullptr, nullptr, nullptr), api::ERR_INCONSISTENT);
        t->ReleaseNode(root);
        t->DiscardCache();
    }
    // A write failure keeps the node dirty and cached, reported once.
    host->file = good;
    tree = std::make_unique<CTreeHfs>(&mm, host.get(), HFS_ID_CATALOG);
    ASSERT_EQ(tree->Open(), api::OK);
    const auto nk = CatKey(16, "zzz");
    const auto rec = Thread(1, 3, 1);
    ASSERT_EQ(tree->InsertRecord(&nk, 16, rec.data(), uint32_t(rec.size())), api::OK);
    host->failWrites = true;
    EXPECT_EQ(tree->Flush(), api::ERR_WRITEPROTECTED);
    EXPECT_GT(tree->stats().cached, 0u);
    host->failWrites = false;
    EXPECT_EQ(tree->Flush(), api::OK);
    EXPECT_EQ(tree->stats().cached, 0u);
}

// Depth 16 is the deepest a path holds: a chain of single-record index nodes
// over one leaf is searched to the bottom.
TEST_F(HfsTree, DepthSixteenIsSearchable) {
    Make(HFS_ID_EXTENTS, 9);
    HfsExtentKey k{10, 0, 0, 77, 0};
    HfsExtentDescriptor ext[8] = {{5, 5}};
    ASSERT_EQ(tree->InsertRecord(&k, 77, ext, sizeof(ext)), api::OK);
    ASSERT_EQ(tree->Flush(), api::OK);
    uint8_t* f = host->file.data();
    const uint32_t leaf = tree->rootNode();
    uint8_t diskKey[12];
    SwapExtentKey(diskKey, &k);
    uint32_t child = leaf;
    for (uint32_t h = 2; h <= 16; h++) {
        uint8_t* n = f + (leaf + h - 1) * 512;
        std::memset(n, 0, 512);
        n[8] = 0;
        n[9] = uint8_t(h);
        api::PutBe16(n + 10, 1);
        std::memcpy(n + 14, diskKey, 12);
        api::PutBe32(n + 26, child);
        api::PutBe16(n + 510, 14);
        api::PutBe16(n + 508, 30);
        child = leaf + h - 1;
    }
    api::PutBe16(f + 14, 16);
    api::PutBe32(f + 16, child);
    tree = std::make_unique<CTreeHfs>(&mm, host.get(), HFS_ID_EXTENTS);
    ASSERT_EQ(tree->Open(), api::OK);
    bool found = false;
    uint32_t len = sizeof(ext);
    ASSERT_EQ(tree->Search(&k, 77, nullptr, &found, ext, &len, nullptr, nullptr), api::OK);
    EXPECT_TRUE(found);
    EXPECT_EQ(ext[0].startBlock, 5u);
}

// Real trees made by macOS: every tree opens, its leaves are in our key
// order, and names read back through the name conversion.
TEST_F(HfsTree, RealImagesReadInOurOrder) {
    int opened = 0;
    std::set<std::string> names;
    for (const auto& img : hfstest::kImages) {
        hfstest::ImageTreeHost ih(hfstest::Fixture(img.name), img.base);
        if (!ih.ok) continue;
        for (uint32_t id : {HFS_ID_EXTENTS, HFS_ID_CATALOG, HFS_ID_ATTRIBUTES}) {
            const HfsForkData* f = ih.GetTreeFork(id);
            if (!f || f->totalBlocks == 0) continue;
            CTreeHfs t(&mm, &ih, id);
            ASSERT_EQ(t.Open(), api::OK) << img.name << " tree " << id;
            opened++;
            {
                // Walk the leaf chain through the engine and check the order.
                if (t.leafRecords() == 0) continue;
                alignas(8) uint8_t key[600], prev[600];
                uint8_t rec[1024];
                uint32_t len = sizeof(rec), keyLen = sizeof(key);
                HfsTreePath path;
                // Position on the first leaf record: search the smallest key.
                alignas(8) uint8_t zero[600] = {};
                api::PutBe16(zero, 0);
                uint16_t kl = id == HFS_ID_EXTENTS ? 10 : (id == HFS_ID_CATALOG ? 6 : 12);
                std::memcpy(zero, &kl, 2);
                bool found;
                ASSERT_EQ(t.Search(zero, 0, &path, &found, nullptr, nullptr, nullptr, nullptr), api::OK);
                ASSERT_EQ(t.GetRecord(0, rec, sizeof(rec), &len, key, sizeof(key), &keyLen, &path), api::OK);
                uint32_t count = 1;
                for (;;) {
                    std::memcpy(prev, key, sizeof(key));
                    if (id == HFS_ID_CATALOG) {
                        HfsCatalogKey ck;
                        std::memcpy(&ck, key, sizeof(ck));
                        uint16_t host16[255];
                        uint32_t n = 0;
                        HfsNameFromDisk(ck.name, ck.nameLength, host16, &n, 255);
                        std::string s;
                        for (uint32_t i = 0; i < n; i++) s += host16[i] < 0x80 ? char(host16[i]) : '?';
                        names.insert(s);
                    }
                    len = sizeof(rec);
                    keyLen = sizeof(key);
                    const api::status_t st = t.GetRecord(1, rec, sizeof(rec), &len, key, sizeof(key), &keyLen, &path);
                    if (st == api::ERR_NOFILEEXISTS) break;
                    ASSERT_EQ(st, api::OK);
                    // prev < key in the tree's order.
                    uint8_t disk[600] = {};
                    HfsTreeConverters c{};
                    InitTreeConverters(&c, id);
                    c.keyToDisk(disk, key);
                    uint32_t first;
                    std::memcpy(&first, prev + (id == HFS_ID_CATALOG ? 2 : 4), 4);
                    EXPECT_LT(t.compare()(prev, first, disk, keyLen), 0) << img.name << " tree " << id;
                    count++;
                }
                EXPECT_EQ(count, t.leafRecords()) << img.name << " tree " << id;
                CTreeHfs::ReleasePath(&path);
            }
        }
    }
    if (!opened) GTEST_SKIP() << "no HFS+ fixtures under " << BC_FIXTURES_DIR;
    for (const char* n : {"file1.txt", "file2.txt", "HELLO.TXT", "a_directory", "forward:slash", "file-a.txt",
                          "case_folding_?", "testfile1"})
        EXPECT_TRUE(names.count(n)) << n;
}

} // namespace

namespace {

std::string Output(const std::string& cmd) {
    std::string out;
    FILE* p = ::popen(cmd.c_str(), "r");
    if (!p) return out;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof(buf), p)) > 0) out.append(buf, n);
    ::pclose(p);
    return out;
}

// Sleuthkit reads the catalogs we rewrote: new files in the root appear next
// to the old ones, and after they are deleted again the listing is the
// original one.
TEST_F(HfsTree, SleuthkitReadsCatalogsWeChanged) {
    if (std::system("command -v fls > /dev/null 2>&1") != 0) GTEST_SKIP() << "fls (sleuthkit) is not installed";
    const hfstest::ImageInfo images[] = {{"nps-hfsj-2009.raw", 0}, {"hdimac-hfsp.raw", 40 * 512}};
    for (const auto& img : images)
        if (::access(hfstest::Fixture(img.name).c_str(), R_OK) != 0) GTEST_SKIP() << "the fixture " << img.name << " is missing";
    for (const auto& img : images) {
        const std::string src = hfstest::Fixture(img.name);
        char tmpl[] = "/tmp/hfstree-XXXXXX";
        const int fd = ::mkstemp(tmpl);
        ASSERT_GE(fd, 0);
        ::close(fd);
        const std::string copy = tmpl;
        ASSERT_EQ(std::system(("cp --sparse=always '" + src + "' " + copy).c_str()), 0);
        const std::string fls = "fls -r -o " + std::to_string(img.base / 512) + " " + copy + " 2>&1";
        const std::string before = Output(fls);
        ASSERT_NE(before.find("$CatalogFile"), std::string::npos) << before;
        {
            hfstest::ImageTreeHost ih(copy, img.base, true);
            ASSERT_TRUE(ih.ok);
            CTreeHfs t(&mm, &ih, HFS_ID_CATALOG);
            ASSERT_EQ(t.Open(), api::OK);
            const uint32_t room = t.freeNodes();
            // File records in the root, as many as the free nodes take.
            uint32_t added = 0;
            for (uint32_t i = 0; i < 400; i++) {
                if (t.freeNodes() < uint32_t(t.treeDepth()) + 4) break;
                char name[40];
                std::snprintf(name, sizeof(name), "added-%04u-%s", i, std::string(20, 'x').c_str());
                const auto k = CatKey(HFS_ID_ROOT_FOLDER, name);
                HfsCatalogFile f{};
                f.recordType = HFS_REC_FILE;
                f.fileID = 100000 + i;
                f.permissions.fileMode = 0100644;
                ASSERT_EQ(t.InsertRecord(&k, HFS_ID_ROOT_FOLDER, &f, sizeof(f)), api::OK) << i;
                // Its thread: readers find a file by id through it.
                const auto tk = CatKey(f.fileID, "");
                HfsCatalogThread th{};
                th.recordType = HFS_REC_FILE_THREAD;
                th.parentID = HFS_ID_ROOT_FOLDER;
                th.nameLength = k.nameLength;
                std::memcpy(th.name, k.name, 2 * k.nameLength);
                ASSERT_EQ(t.InsertRecord(&tk, f.fileID, &th, 10 + 2 * th.nameLength), api::OK) << i;
                added++;
            }
            EXPECT_GT(added, 20u) << img.name << " free nodes " << room;
            EXPECT_GT(t.stats().splits, 0u) << img.name;
            ASSERT_EQ(t.Flush(), api::OK);
            const std::string with = Output(fls);
            for (uint32_t i = 0; i < added; i += 7) {
                char line[64];
                std::snprintf(line, sizeof(line), "r/r %u:\tadded-%04u-", 100000 + i, i);
                EXPECT_NE(with.find(line), std::string::npos) << img.name << ": " << line;
            }
            if (::testing::Test::HasFailure()) std::printf("%s\n", with.c_str());
            for (uint32_t i = 0; i < added; i++) {
                char name[40];
                std::snprintf(name, sizeof(name), "added-%04u-%s", i, std::string(20, 'x').c_str());
                const auto k = CatKey(HFS_ID_ROOT_FOLDER, name);
                ASSERT_EQ(t.DeleteRecord(&k, HFS_ID_ROOT_FOLDER, false), api::OK) << i;
                const auto tk = CatKey(100000 + i, "");
                ASSERT_EQ(t.DeleteRecord(&tk, 100000 + i, false), api::OK) << i;
            }
            ASSERT_EQ(t.Flush(), api::OK);
            // Nodes are not merged on delete: split leaves stay.
            EXPECT_LE(t.freeNodes(), room);
            CheckTree(t, nullptr);
        }
        EXPECT_EQ(Output(fls), before) << img.name;
        ::unlink(copy.c_str());
    }
}

} // namespace

namespace {

// Bad blocks come back at their own volume blocks over a hole spanning the
// volume; records of other files end the walk.
TEST_F(HfsTree, BadBlocksAtTheirVolumeBlocks) {
    Make(HFS_ID_EXTENTS, 12);
    HfsExtentKey k1{10, 0, 0, HFS_ID_BAD_BLOCKS, 0};
    HfsExtentDescriptor e1[8] = {{100, 2}, {500, 1}};
    HfsExtentKey k2{10, 0, 0, HFS_ID_BAD_BLOCKS, 3};
    HfsExtentDescriptor e2[8] = {{9000, 4}};
    HfsExtentKey k3{10, 0, 0, 16, 0};
    HfsExtentDescriptor e3[8] = {{7000, 4}};
    ASSERT_EQ(tree->InsertRecord(&k1, k1.fileID, e1, sizeof(e1)), api::OK);
    ASSERT_EQ(tree->InsertRecord(&k2, k2.fileID, e2, sizeof(e2)), api::OK);
    ASSERT_EQ(tree->InsertRecord(&k3, k3.fileID, e3, sizeof(e3)), api::OK);
    CRunList bad(&mm, CRunList::NO_LIMIT);
    ASSERT_EQ(tree->LoadBadBlocks(&bad), api::OK);
    uint32_t lcn, left;
    for (uint32_t b : {100u, 101u, 500u, 9003u}) {
        ASSERT_TRUE(bad.Lookup(b, &lcn, &left, nullptr, nullptr)) << b;
        EXPECT_EQ(lcn, b);
    }
    for (uint32_t b : {0u, 102u, 7000u, 9004u}) {
        ASSERT_TRUE(bad.Lookup(b, &lcn, &left, nullptr, nullptr)) << b;
        EXPECT_EQ(lcn, CRunList::SPARSE_LCN) << b;
    }
    EXPECT_TRUE(Logged("Bad block 2: [0x2328 0x232c)"));
    // No bad-block records: nothing is added.
    Make(HFS_ID_EXTENTS, 12);
    CRunList none(&mm, CRunList::NO_LIMIT);
    ASSERT_EQ(tree->LoadBadBlocks(&none), api::OK);
    EXPECT_EQ(none.GetCount(), 0u);
}

// A delete that empties the last other child of the root while the child
// that stays holds a single record: the root gives way twice. Reads failing
// from each point of every such delete, on a tree just opened: the delete is
// done whole (the record gone, OK) or not at all (the record there, failed).
TEST_F(HfsTree, DeleteCollapsingTheRootTwiceWithFailingReadsIsWholeOrNothing) {
    Make(HFS_ID_CATALOG, 9);
    std::vector<std::string> names;
    for (uint32_t i = 0; i < 400; i++) {
        names.push_back("n" + std::to_string(1000 + i));
        const auto k = CatKey(16, names.back());
        const auto rec = Thread(i, 20, i);
        ASSERT_EQ(tree->InsertRecord(&k, k.parentID, rec.data(), uint32_t(rec.size())), api::OK);
    }
    ASSERT_GE(tree->treeDepth(), 3u);
    bool twice = false;
    // The first leaf keeps its records: its parent ends with one child.
    std::vector<uint8_t> saved; // one buffer: a vector copy goes byte by byte under ASan
    for (size_t i = 3; i < names.size(); i++) {
        ASSERT_EQ(tree->Flush(), api::OK);
        saved.resize(host->file.size());
        std::memcpy(saved.data(), host->file.data(), saved.size());
        const HfsForkData fork = host->fork;
        const uint32_t depth = tree->treeDepth();
        const auto k = CatKey(16, names[i]);
        // The sanitizer run sweeps a sample of the deletes and every one
        // that makes the root give way; the others just go.
        if (!testsupport::Picked(i - 3, names.size() - 3, 8)) {
            ASSERT_NO_FATAL_FAILURE(ReopenSaved(saved, fork, ~0ull));
            ASSERT_EQ(tree->DeleteRecord(&k, k.parentID, false), api::OK) << names[i];
            if (tree->treeDepth() == depth) continue;
        }
        for (uint64_t failAt = 0;; failAt++) {
            ASSERT_NO_FATAL_FAILURE(ReopenSaved(saved, fork, failAt));
            const api::status_t st = tree->DeleteRecord(&k, k.parentID, false);
            host->failReadsAt = ~0ull;
            SCOPED_TRACE(names[i] + ", reads failing from read " + std::to_string(failAt));
            uint8_t rec[600];
            uint32_t len = 0;
            const api::status_t found = tree->SearchRecord(&k, k.parentID, rec, sizeof(rec), &len, nullptr);
            EXPECT_EQ(found, st == api::OK ? api::ERR_NOFILEEXISTS : api::OK) << "delete answered " << std::hex << st;
            CheckTree(*tree, nullptr);
            if (HasFailure()) return;
            if (st == api::OK) break;
            ASSERT_EQ(st, api::ERR_READ);
        }
        if (uint32_t(tree->treeDepth()) + 1 < depth) twice = true;
    }
    EXPECT_TRUE(twice) << "no delete made the root give way twice";
}

} // namespace
