// The ext library's hashed-index name hash and its directory block list:
// hash version pairs, seeds and refusal; list capacity and growth, update,
// disk-order sort and the walk over the entries of listed blocks (against
// istat's block lists and fls's names).
#include <algorithm>
#include <set>
#include "extlib_test_util.h"
#include "fslib/e2fs_dir_blocks.h"

namespace {

using namespace extlib;
using exttest::ImageDevice;

TEST(ExtLibDirHash, VersionPairsSeedsAndRefusal) {
    const std::string ascii = "lost+found-Name_0123";
    const std::string high = "caf\xC3\xA9-\xE2\x82\xAC";
    const uint32_t zero[4] = {}, seed[4] = {0x11223344, 0x55667788, 0x99AABBCC, 0xDDEEFF00};
    auto hash = [](uint32_t version, const std::string& name, const uint32_t* s, uint32_t* minor = nullptr) {
        uint32_t h = 1;
        EXPECT_EQ(e2fs_dirhash(version, name.data(), uint32_t(name.size()), s, &h, minor), 0);
        EXPECT_EQ(h & 1, 0u) << "version " << version;
        return h;
    };
    for (uint32_t v = 0; v < 3; ++v) {
        SCOPED_TRACE(v);
        // Signed and unsigned forms agree on ASCII names and differ above 0x7F.
        EXPECT_EQ(hash(v, ascii, seed), hash(v + 3, ascii, seed));
        EXPECT_NE(hash(v, high, seed), hash(v + 3, high, seed));
        // A zero seed is the null seed.
        EXPECT_EQ(hash(v, ascii, zero), hash(v, ascii, nullptr));
        EXPECT_EQ(hash(v + 3, high, zero), hash(v + 3, high, nullptr));
    }
    EXPECT_NE(hash(1, ascii, seed), hash(1, ascii, nullptr)) << "the seed enters half-MD4";
    uint32_t minor = 7;
    hash(0, ascii, nullptr, &minor);
    EXPECT_EQ(minor, 0u) << "the legacy hash has no minor part";
    uint32_t h = 5;
    EXPECT_EQ(e2fs_dirhash(6, "a", 1, nullptr, &h, nullptr), E2FS_DIRHASH_UNSUPP);
    EXPECT_EQ(h, 0u);
}

int CollectName(uint32_t, int, e2fs_dir_entry* e, uint32_t, uint32_t, uint8_t*, void* priv) {
    static_cast<std::set<std::string>*>(priv)->insert(std::string(e->name, e->name_len));
    return 0;
}
int StopAtOnce(uint32_t, int, e2fs_dir_entry*, uint32_t, uint32_t, uint8_t*, void* priv) {
    ++*static_cast<int*>(priv);
    return E2FS_WALK_ABORT;
}
int Record(e2fs_volume*, e2fs_dir_block* e, void* priv) {
    static_cast<std::vector<uint32_t>*>(priv)->push_back(e->block);
    return 0;
}

TEST(ExtLibDirBlockList, CapacityGrowthOrderAndEntryWalk) {
    testsupport::TempDir dir;
    // Root, lost+found, sub and seven more: ten directories, 1000 inodes.
    const std::string img = MakeImage(dir, "l.img", 4096, 1024, 1000,
                                      "mkdir -p d1 d2 d3 d4 d5 d6 d7 && for i in $(seq 1 300); do echo $i > d1/f$i; done");
    if (img.empty()) GTEST_SKIP() << "genext2fs is missing";
    ImageDevice dev(img, false);
    Handle h(&dev, 0);
    ASSERT_EQ(h.rc, 0);
    e2fs_dir_block_list* list = nullptr;
    ASSERT_EQ(e2fs_init_dir_block_list(h.v, &list), 0);
    EXPECT_EQ(list->capacity, 32u);
    EXPECT_EQ(list->sorted, 1u);
    EXPECT_EQ(e2fs_set_dir_block(list, 2, 5, 0), E2FS_DIR_BLOCK_NOT_FOUND);
    // The listed blocks of root and d1, in reverse, as istat names them.
    std::vector<e2fs_dir_block> wanted;
    std::set<std::string> names;
    for (const char* path : {"", "d1"}) {
        uint32_t ino = 2;
        if (*path) {
            ASSERT_EQ(e2fs_resolve_path(h.v, 2, 2, path, &ino), 0);
        }
        const IstatBlocks b = Istat(img, ino);
        ASSERT_TRUE(b.ok && !b.data.empty());
        for (size_t i = 0; i < b.data.size(); ++i) wanted.push_back({ino, uint32_t(b.data[i]), int32_t(i)});
        std::string fls;
        ASSERT_EQ(RunCommand("fls " + Quote(img) + " " + std::to_string(ino), &fls), 0);
        std::istringstream in(fls);
        for (std::string line; std::getline(in, line);)
            if (line.find('\t') != std::string::npos && line.find('*') > line.find(':'))
                names.insert(line.substr(line.find('\t') + 1));
        names.erase("$OrphanFiles");
    }
    for (auto it = wanted.rbegin(); it != wanted.rend(); ++it)
        ASSERT_EQ(e2fs_add_dir_block(list, it->inode, it->block, it->position), 0);
    EXPECT_EQ(list->sorted, 0u);
    std::vector<uint32_t> order;
    ASSERT_EQ(e2fs_iterate_dir_block_list(list, Record, &order), 0);
    EXPECT_TRUE(std::is_sorted(order.begin(), order.end())) << "walked in disk order";
    EXPECT_EQ(order.size(), wanted.size());
    std::set<std::string> seen;
    ASSERT_EQ(e2fs_iterate_dir_block_list_entries(list, 0, nullptr, CollectName, &seen), 0);
    seen.erase(".");
    seen.erase("..");
    EXPECT_EQ(seen, names);
    int visits = 0;
    ASSERT_EQ(e2fs_iterate_dir_block_list_entries(list, 0, nullptr, StopAtOnce, &visits), 0);
    EXPECT_EQ(visits, 1) << "a visitor that stops without an error ends the walk";
    // A moved block is found by inode and position.
    ASSERT_EQ(e2fs_set_dir_block(list, wanted[0].inode, 4000, wanted[0].position), 0);
    EXPECT_EQ(list->sorted, 0u);
    // Growth: +100 up to 200, then by half.
    while (list->count < 32) ASSERT_EQ(e2fs_add_dir_block(list, 9, 9, int32_t(list->count)), 0);
    ASSERT_EQ(e2fs_add_dir_block(list, 9, 9, 99), 0);
    EXPECT_EQ(list->capacity, 132u);
    e2fs_dir_block_list* big = nullptr;
    ASSERT_EQ(make_dir_block_list(h.v, 300, 0, nullptr, &big), 0);
    for (uint32_t i = 0; i <= 300; ++i) ASSERT_EQ(e2fs_add_dir_block(big, 1, i, 0), 0);
    EXPECT_EQ(big->capacity, 450u);
    e2fs_dir_block_list* copy = nullptr;
    ASSERT_EQ(e2fs_copy_dir_block_list(big, &copy), 0);
    EXPECT_EQ(copy->count, 301u);
    EXPECT_EQ(copy->entries[300].block, 300u);
    e2fs_free_dir_block_list(copy);
    e2fs_free_dir_block_list(big);
    e2fs_free_dir_block_list(list);
    // A list attached to the handle goes with it.
    ASSERT_EQ(e2fs_init_dir_block_list(h.v, nullptr), 0);
    EXPECT_NE(h.v->dir_block_list, nullptr);
}

} // namespace
