// Btrfs tree access on real multi-level trees: every item in btrfs-progs'
// order, the search modes against that list, enumeration filters, the
// subvolume tree cache, object numbers, and damaged nodes.
#include <gtest/gtest.h>
#include <functional>
#include <random>
#include "btrfs_test_util.h"

namespace {

using namespace btrfstest;

class BtrfsTree : public ::testing::Test {
protected:
    void SetUp() override {
        if (Images::Mkfs().empty()) GTEST_SKIP() << "mkfs.btrfs (btrfs-progs) is not installed";
        m = std::make_unique<Mounted>(Images::Mkfs());
        ASSERT_EQ(m->trees, api::OK);
    }
    std::unique_ptr<Mounted> m;
};

bool Same(const BtrfsKey& a, const DumpKey& b) {
    return a.objectId == b.objectId && (b.type < 0 || a.type == b.type) && a.offset == b.offset;
}

TEST_F(BtrfsTree, WalkMatchesDumpTreeOnMultiLevelTree) {
    const std::vector<DumpKey> keys = DumpKeys(Images::Mkfs(), "fs");
    ASSERT_GT(keys.size(), 9000u);
    CBtrfsTree* fs = m->sb->FsTree();
    fs->SetFilter(0, 0, 0);
    size_t i = 0;
    for (; fs->NextMatch() == api::OK; ++i) {
        ASSERT_LT(i, keys.size());
        ASSERT_TRUE(Same(fs->CurrentKey(), keys[i])) << i;
    }
    EXPECT_EQ(i, keys.size());
    // The type alone visits the whole tree: every INODE_ITEM.
    size_t inodes = 0;
    for (const DumpKey& k : keys) inodes += k.type == BTRFS_INODE_ITEM;
    EXPECT_EQ(fs->CountMatches(BTRFS_KEY_TYPE, 0, BTRFS_INODE_ITEM), inodes);
    EXPECT_EQ(inodes, 3003u); // root, sub, 3000 files, sub/big
    // Object id and type: the DIR_INDEX items of the root directory.
    size_t indexes = 0;
    for (const DumpKey& k : keys) indexes += k.objectId == 256 && k.type == BTRFS_DIR_INDEX;
    EXPECT_EQ(fs->CountMatches(BTRFS_KEY_OBJECTID | BTRFS_KEY_TYPE, 256, BTRFS_DIR_INDEX), indexes);
}

TEST_F(BtrfsTree, SearchModesAgreeWithTheSortedItemList) {
    const std::vector<DumpKey> keys = DumpKeys(Images::Mkfs(), "fs");
    CBtrfsTree* fs = m->sb->FsTree();
    for (size_t i = 0; i < keys.size(); i += 7) {
        const DumpKey& k = keys[i];
        if (k.type < 0) continue;
        const uint8_t type = uint8_t(k.type);
        // Exact.
        BtrfsSearchKey exact{k.objectId, type, k.offset, 0x13};
        ASSERT_EQ(fs->Search(&exact), api::OK) << i;
        ASSERT_TRUE(Same(fs->CurrentKey(), k));
        // Last not greater from just above lands on the item itself.
        if (k.offset != ~0ull && (i + 1 == keys.size() || keys[i + 1].objectId != k.objectId ||
                                  keys[i + 1].type != k.type || keys[i + 1].offset > k.offset + 1)) {
            BtrfsSearchKey last{k.objectId, type, k.offset + 1, 0x07};
            ASSERT_EQ(fs->Search(&last), api::OK) << i;
            ASSERT_TRUE(Same(fs->CurrentKey(), k)) << i;
        }
        // First not less from just above answers the next item of the same
        // object and type, across leaves too.
        if (k.offset != ~0ull) {
            BtrfsSearchKey first{k.objectId, type, k.offset + 1, 0x0B};
            const bool next = i + 1 < keys.size() && keys[i + 1].objectId == k.objectId && keys[i + 1].type == k.type;
            const api::status_t st = fs->Search(&first);
            if (next) {
                ASSERT_EQ(st, api::OK) << i;
                ASSERT_TRUE(Same(fs->CurrentKey(), keys[i + 1])) << i;
            } else {
                ASSERT_EQ(st, api::ERR_NOMATCH) << i;
            }
        }
    }
    // Object id and type alone answer the first of several items.
    BtrfsSearchKey any{256, BTRFS_DIR_INDEX, 0, 0x03};
    ASSERT_EQ(fs->Search(&any), api::OK);
    for (const DumpKey& k : keys)
        if (k.objectId == 256 && k.type == BTRFS_DIR_INDEX) {
            EXPECT_TRUE(Same(fs->CurrentKey(), k));
            break;
        }
    // Before every key pointer of the internal root: a bad argument, not "no item".
    BtrfsSearchKey before{100, 1, 0, 0x13};
    EXPECT_EQ(fs->Search(&before), api::ERR_INVALIDARG);
    BtrfsSearchKey missing{256, BTRFS_INODE_ITEM, 5, 0x13};
    EXPECT_EQ(fs->Search(&missing), api::ERR_NOMATCH);
    BtrfsSearchKey beyond{~0ull >> 1, 1, 0, 0x0B};
    EXPECT_EQ(fs->Search(&beyond), api::ERR_NOMATCH);
    EXPECT_EQ(fs->Search(nullptr), api::ERR_INVALIDARG);
}

TEST_F(BtrfsTree, ChunkSearchLastNotGreater) {
    // An offset inside a chunk and a chunk's start both answer that chunk.
    for (const DumpChunk& c : DumpChunks(Images::Mkfs())) {
        for (uint64_t at : {c.logical, c.logical + c.length / 3}) {
            BtrfsSearchKey key{256, BTRFS_CHUNK_ITEM, at, 0x07};
            ASSERT_EQ(m->sb->ChunkTree()->Search(&key), api::OK);
            EXPECT_EQ(m->sb->ChunkTree()->CurrentKey().offset, c.logical);
        }
    }
}

TEST_F(BtrfsTree, CacheSharesTreesAndNeverHoldsTheDefaultTree) {
    CBtrfsTreeCache* cache = m->sb->TreeCache();
    CBtrfsTree* t = nullptr;
    ASSERT_EQ(cache->OpenTree(5, &t), api::OK);
    EXPECT_EQ(t, m->sb->DefaultTree());
    cache->CloseTree(t);
    EXPECT_EQ(cache->Count(), 0u);
    EXPECT_EQ(m->sb->DefaultTree()->Id(), 5u);
    EXPECT_EQ(cache->OpenTree(999, &t), api::ERR_INVALIDARG);
    // Tree 2 is not a subvolume, but any tree with a ROOT_ITEM opens.
    CBtrfsTree *a = nullptr, *b = nullptr, *c = nullptr;
    ASSERT_EQ(cache->OpenTree(7, &c), api::OK); // checksum tree
    ASSERT_EQ(cache->OpenTree(2, &a), api::OK);
    ASSERT_EQ(cache->OpenTree(2, &b), api::OK);
    EXPECT_EQ(a, b);
    EXPECT_EQ(a->References(), 2u);
    EXPECT_EQ(a->RootKey().objectId, 2u);
    EXPECT_EQ(a->RootKey().type, BTRFS_ROOT_ITEM);
    EXPECT_EQ(cache->Count(), 2u);
    cache->CloseTree(a);
    EXPECT_EQ(cache->Count(), 2u);
    cache->CloseTree(b);
    EXPECT_EQ(cache->Count(), 1u);
    cache->CloseTree(c);
    EXPECT_EQ(cache->Count(), 0u);
}

TEST(BtrfsObjectId, SplitsBothWays) {
    EXPECT_EQ(MakeObjectId(258, 257), (uint64_t(258) << 48) + 257);
    EXPECT_EQ(ObjectTree(MakeObjectId(258, 257)), 258u);
    EXPECT_EQ(ObjectInode(MakeObjectId(258, 257)), 257u);
    EXPECT_EQ(MakeObjectId(5, 256), (uint64_t(5) << 48) + 256);
}

TEST(BtrfsKeys, MaskedComparisons) {
    const BtrfsKey item{256, 84, 10};
    EXPECT_TRUE(BtrfsKeyNotAbove({256, 84, 10, 0x13}, item));
    EXPECT_TRUE(BtrfsKeyNotBelow({256, 84, 10, 0x13}, item));
    EXPECT_FALSE(BtrfsKeyNotAbove({256, 84, 11, 0x13}, item));
    EXPECT_TRUE(BtrfsKeyNotAbove({256, 84, 11, 0x03}, item)); // offset not selected
    EXPECT_TRUE(BtrfsKeyNotAbove({257, 1, 0, 0x00}, item));   // nothing selected
    EXPECT_FALSE(BtrfsKeyNotAbove({256, 96, 0, 0x02}, item));
}

// A device over an image that changes chosen bytes on the way.
class PatchedDisk : public testsupport::FileDisk {
public:
    using FileDisk::FileDisk;
    std::map<uint64_t, uint8_t> patch;
    api::status_t ReadBytes(const uint64_t* offset, void* buffer, uint64_t length, uint32_t flags) override {
        const api::status_t st = FileDisk::ReadBytes(offset, buffer, length, flags);
        if (st) return st;
        for (auto it = patch.lower_bound(*offset); it != patch.end() && it->first < *offset + length; ++it)
            static_cast<uint8_t*>(buffer)[it->first - *offset] = it->second;
        return st;
    }
};

// Walks every tree a mount opens; damaged input answers a status.
api::status_t MountAndWalk(const std::string& image, const std::map<uint64_t, uint8_t>& patch) {
    PatchedDisk disk(image);
    disk.patch = patch;
    Mounted m(image, &disk);
    if (m.init) return m.init;
    if (m.trees) return m.trees;
    CBtrfsTree* fs = m.sb->FsTree();
    fs->SetFilter(0, 0, 0);
    api::status_t st;
    while ((st = fs->NextMatch()) == api::OK) {
    }
    BtrfsSearchKey key{300, BTRFS_INODE_ITEM, 0, 0x13};
    (void)fs->Search(&key);
    return st == api::ERR_NOMATCH ? api::OK : st;
}

TEST_F(BtrfsTree, DamagedNodesGiveStatusCodes) {
    const std::string& image = Images::Mkfs();
    // Node addresses of the file-system tree: root and its first leaf.
    const uint64_t root = m->sb->FsTree() ? m->sb->MapLogical(0) : 0;
    (void)root;
    CBtrfsTree* fs = m->sb->FsTree();
    ASSERT_EQ(fs->First(), api::OK);
    // Find the device offsets of the nodes through the chunk map and dump-tree.
    std::string out;
    testsupport::RunCommand("btrfs inspect-internal dump-tree -t fs " + testsupport::Quote(image), &out);
    const uint64_t rootLogical = std::strtoull(out.c_str() + out.find("node ") + 5, nullptr, 10);
    const uint64_t leafLogical = std::strtoull(out.c_str() + out.find("leaf ") + 5, nullptr, 10);
    const uint64_t rootDev = m->sb->MapLogical(rootLogical), leafDev = m->sb->MapLogical(leafLogical);
    ASSERT_NE(rootDev, 0u);
    ASSERT_NE(leafDev, 0u);
    m.reset();
    auto put32 = [](std::map<uint64_t, uint8_t>& p, uint64_t at, uint32_t v) {
        for (int i = 0; i < 4; ++i) p[at + i] = uint8_t(v >> (8 * i));
    };
    struct Case {
        const char* name;
        std::function<void(std::map<uint64_t, uint8_t>&)> change;
        api::status_t expected;
    };
    const Case cases[] = {
        {"root nritems huge", [&](auto& p) { put32(p, rootDev + 96, 0xFFFFFF); }, api::ERR_INCONSISTENT},
        {"root fsid", [&](auto& p) { p[rootDev + 32] ^= 0xFF; }, api::ERR_INCONSISTENT},
        {"root bytenr", [&](auto& p) { p[rootDev + 49] ^= 0x10; }, api::ERR_INCONSISTENT},
        {"root level", [&](auto& p) { p[rootDev + 100] = 2; }, api::ERR_INCONSISTENT},
        {"leaf level", [&](auto& p) { p[leafDev + 100] = 1; }, api::ERR_INCONSISTENT},
        {"leaf nritems huge", [&](auto& p) { put32(p, leafDev + 96, 0x10000); }, api::ERR_INCONSISTENT},
        {"leaf data offset", [&](auto& p) { put32(p, leafDev + 101 + 17, 0xFFFFFF00); }, api::ERR_INCONSISTENT},
        {"leaf data size", [&](auto& p) { put32(p, leafDev + 101 + 21, 0x7FFFFFFF); }, api::ERR_INCONSISTENT},
        {"child pointer unmapped", [&](auto& p) { p[rootDev + 101 + 17 + 7] = 0x7F; }, api::ERR_INCONSISTENT},
    };
    for (const Case& c : cases) {
        std::map<uint64_t, uint8_t> patch;
        c.change(patch);
        EXPECT_EQ(MountAndWalk(image, patch), c.expected) << c.name;
    }
    // Random damage to both nodes: a status or success, never a crash or hang.
    std::mt19937_64 rng(44);
    for (int round = 0; round < 150; ++round) {
        std::map<uint64_t, uint8_t> patch;
        for (int n = 0; n < 6; ++n) {
            const uint64_t node = (rng() & 1) ? rootDev : leafDev;
            patch[node + 32 + rng() % (16384 - 32)] = uint8_t(rng());
            patch[node + 96 + rng() % 120] = uint8_t(rng()); // header and first entries
        }
        (void)MountAndWalk(image, patch);
    }
}

} // namespace
