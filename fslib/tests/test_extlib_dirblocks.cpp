// The ext library's hashed-index name hash and its directory block list:
// hash version pairs, seeds and refusal; list capacity and growth, update,
// disk-order sort and the walk over the entries of listed blocks (against
// istat's block lists and fls's names).
#include <algorithm>
#include <fstream>
#include <set>
#include "extkernel.h"
#include "extlib_test_util.h"
#include "fslib/e2fs_dir_blocks.h"

namespace {

using namespace extlib;
using exttest::ImageDevice;

// Versions 0 to 2 take name bytes as signed and versions 3 to 5 are their unsigned twins, so
// version v is compared with v + 3. The checks are about relations between hashes, not fixed hash
// values.
TEST(ExtLibDirHash, VersionPairsSeedsAndRefusal) {
    const std::string ascii = "lost+found-Name_0123";
    const std::string high = "caf\xC3\xA9-\xE2\x82\xAC";
    const uint32_t zero[4] = {}, seed[4] = {0x11223344, 0x55667788, 0x99AABBCC, 0xDDEEFF00};
    // The output starts at 1, so the check that bit 0 is clear also fails if a call leaves the
    // output untouched. Callers get the hash back with a clear low bit, which directory indexes
    // keep for their own use.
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
        // Byte 0xC3 is 195 unsigned but -61 signed, so the two forms mix different numbers into
        // the hash from the first accented character on.
        EXPECT_NE(hash(v, high, seed), hash(v + 3, high, seed));
        // A zero seed is the null seed.
        EXPECT_EQ(hash(v, ascii, zero), hash(v, ascii, nullptr));
        EXPECT_EQ(hash(v + 3, high, zero), hash(v + 3, high, nullptr));
    }
    EXPECT_NE(hash(1, ascii, seed), hash(1, ascii, nullptr)) << "the seed enters half-MD4";
    // Starting at 7 shows that the call really writes 0 to the minor part instead of skipping it.
    uint32_t minor = 7;
    hash(0, ascii, nullptr, &minor);
    EXPECT_EQ(minor, 0u) << "the legacy hash has no minor part";
    uint32_t h = 5;
    // Version 6 is the first number past the six accepted above. The refusal also clears the
    // output, which went in as 5, so a caller that ignores the code does not go on with a stale
    // hash.
    EXPECT_EQ(e2fs_dirhash(6, "a", 1, nullptr, &h, nullptr), E2FS_DIRHASH_UNSUPP);
    EXPECT_EQ(h, 0u);
}

// Directories the kernel indexed: every name lies in the hash range of the
// leaf the index sends it to, for each hash version, signed and unsigned,
// with a seed.
TEST(ExtLibDirHash, FindsEveryNameInKernelIndexedDirectories) {
    if (std::string why = testsupport::KernelMountMissing(); !why.empty()) GTEST_SKIP() << why;
    if (!testsupport::HaveTool("genext2fs")) GTEST_SKIP() << "genext2fs is missing";
    testsupport::TempDir dir;
    for (uint32_t version = 0; version < 6; ++version) {
        SCOPED_TRACE(version);
        const std::string img = dir / ("h" + std::to_string(version));
        ASSERT_EQ(RunCommand("genext2fs -B 1024 -b 4096 -N 1024 " + Quote(img)), 0);
        exttest::SetSuperBits(img, 0x5C, 0x20); // dir_index
        // The superblock gets the hash number without its signedness, and the flag word below
        // carries that: version 4 is written as 1 here and 0x2 there.
        exttest::PatchLe(img, 1024 + 0xFC, version % 3, 1);
        exttest::PatchLe(img, 1024 + 0x160, version >= 3 ? 0x2 : 0x1, 4);
        // The last word changes with the version, so the six images have six different seeds. The
        // same array is passed to e2fs_dirhash further down and must match what the kernel reads
        // from the image.
        const uint32_t seed[4] = {0x01234567, 0x89ABCDEF, 0xFEDCBA98, 0x76543210 + version};
        for (int i = 0; i < 4; ++i) exttest::PatchLe(img, 1024 + 0xEC + 4 * i, seed[i], 4);
        {
            // The inner block destroys the mount object before ImageDevice opens the same image
            // below, so our reads come after the kernel's writes.
            testsupport::KernelMount mount(img, dir / "mnt", "rw");
            ASSERT_TRUE(mount.Ok()) << "the kernel refused the image";
            // Names with bytes above 0x7F tell the signed and unsigned forms
            // apart; the shell's own redirection makes them without a process each.
            const std::string script = dir / "fill.sh";
            // The stream is a temporary, so the script is flushed and closed at the end of this
            // statement, before bash runs it. A name of 17 to 19 bytes plus the 8-byte header
            // rounds up to 28 bytes, so 200 names take 5600 bytes and cannot fit one 1 KiB block.
            std::ofstream(script) << "cd \"$1\" && mkdir big && cd big && e=$'\\xc3\\xa9' && "
                                     "for i in $(seq 1 200); do : > \"name-$i-$e-padding\"; done\n";
            ASSERT_EQ(RunCommand("bash " + Quote(script) + " " + Quote(dir / "mnt")), 0);
        }
        ImageDevice dev(img, false);
        Handle h(&dev, 0);
        ASSERT_EQ(h.rc, 0);
        e2fs_volume* v = h.v;
        uint32_t big = 0;
        ASSERT_EQ(e2fs_resolve_path(v, 2, 2, "big", &big), 0);
        // This reference on the directory's inode is held while its blocks are mapped and given
        // back by the release after the walk.
        e2fs_icache_entry* e = v->icache->handler(big);
        ASSERT_NE(e, nullptr);
        ASSERT_TRUE(VORN::ExtFS2::ExtGet<uint32_t>(e->inode, VORN::ExtFS2::EXT_I_FLAGS) & E2FS_INDEX_FL)
            << "the kernel did not index the directory";
        std::vector<uint8_t> block(v->block_size);
        // Maps a logical block of the directory to its place on disk and reads it into the shared
        // buffer. The next call overwrites that buffer, so the index entries are copied out before
        // the first leaf is read.
        auto readLogical = [&](uint64_t logical) {
            uint64_t phys = 0;
            int flags = 0;
            EXPECT_EQ(e2fs_bmap(v, big, e->inode, nullptr, 0, logical, &flags, &phys), 0);
            EXPECT_EQ(e2fs_read_dir_block(v, uint32_t(phys), block.data()), 0);
        };
        readLogical(0);
        using VORN::ExtFS2::ExtGet;
        const uint8_t stored = block[0x1C];
        ASSERT_EQ(block[0x1E], 0) << "one index level expected";
        // The index root holds the number without signedness, so 3 is added for the unsigned
        // versions: a stored 1 in the image for version 4 gives 4 again.
        const uint32_t hashVersion = stored + (version >= 3 ? 3 : 0);
        EXPECT_EQ(hashVersion, version);
        const uint16_t count = ExtGet<uint16_t>(block.data(), 0x22);
        ASSERT_GE(count, 2u);
        std::vector<std::pair<uint32_t, uint32_t>> leaves; // (low hash, logical block)
        for (uint16_t i = 0; i < count; ++i) {
            // Entry 0 has no hash of its own, as the bytes at 0x20 to 0x23 hold the entry counts,
            // so its range starts at 0. Entry 1 has its hash at 0x28 and its block at 0x2C. Bit 0
            // is masked off because name hashes have it clear.
            const uint32_t low = i ? ExtGet<uint32_t>(block.data(), 0x20 + 8 * i) & ~1u : 0;
            leaves.push_back({low, ExtGet<uint32_t>(block.data(), 0x24 + 8 * i)});
        }
        uint32_t names = 0;
        for (size_t i = 0; i < leaves.size(); ++i) {
            // The upper bound is exclusive and the last leaf runs to 2^32, which does not fit 32
            // bits, hence the 64-bit type.
            const uint64_t high = i + 1 < leaves.size() ? leaves[i + 1].first : 0x100000000ull;
            readLogical(leaves[i].second);
            for (uint32_t at = 0; at + 8 <= v->block_size;) {
                const auto* d = reinterpret_cast<const e2fs_dir_entry*>(block.data() + at);
                uint32_t len = 0;
                ASSERT_EQ(e2fs_get_rec_len(v, d, &len), 0);
                // A record shorter than its 8-byte header would let the loop crawl or stand still,
                // so the length is checked before it is added to the offset.
                ASSERT_GE(len, 8u);
                if (d->inode) {
                    uint32_t hash = 0;
                    ASSERT_EQ(e2fs_dirhash(hashVersion, d->name, d->name_len, seed, &hash, nullptr), 0);
                    EXPECT_TRUE(hash >= leaves[i].first && hash < high) << std::string(d->name, d->name_len);
                    ++names;
                }
                at += len;
            }
        }
        (void)v->icache->release(big);
        // The leaves hold the 200 files and nothing else. A count that differs means a leaf was
        // missed or read twice, which the range check alone would not show.
        EXPECT_EQ(names, 200u);
    }
}

// Names in directory entries have no terminator, so the length comes from name_len. Returning 0
// lets the walk go on.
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
    // Updating needs an entry with the same inode and position. On the empty list there is none,
    // and the call does not add one.
    EXPECT_EQ(e2fs_set_dir_block(list, 2, 5, 0), E2FS_DIR_BLOCK_NOT_FOUND);
    // The listed blocks of root and d1, in reverse, as istat names them.
    std::vector<e2fs_dir_block> wanted;
    std::set<std::string> names;
    // The empty path stands for the root, whose inode number 2 is already set.
    for (const char* path : {"", "d1"}) {
        uint32_t ino = 2;
        if (*path) {
            ASSERT_EQ(e2fs_resolve_path(h.v, 2, 2, path, &ino), 0);
        }
        const IstatBlocks b = Istat(img, ino);
        ASSERT_TRUE(b.ok && !b.data.empty());
        // The index in istat's list becomes the entry's position, the block's logical number
        // within its directory.
        for (size_t i = 0; i < b.data.size(); ++i) wanted.push_back({ino, uint32_t(b.data[i]), int32_t(i)});
        std::string fls;
        ASSERT_EQ(RunCommand("fls " + Quote(img) + " " + std::to_string(ino), &fls), 0);
        std::istringstream in(fls);
        // The fls tool puts an asterisk before the inode number of a deleted entry, ahead of the
        // colon. Without an asterisk find returns npos, which is larger than any position, so live
        // names pass, and so do names that contain an asterisk themselves.
        for (std::string line; std::getline(in, line);)
            if (line.find('\t') != std::string::npos && line.find('*') > line.find(':'))
                names.insert(line.substr(line.find('\t') + 1));
        // The Sleuth Kit adds this virtual directory to the root listing; no directory block holds
        // it.
        names.erase("$OrphanFiles");
    }
    for (auto it = wanted.rbegin(); it != wanted.rend(); ++it)
        ASSERT_EQ(e2fs_add_dir_block(list, it->inode, it->block, it->position), 0);
    EXPECT_EQ(list->sorted, 0u);
    std::vector<uint32_t> order;
    // The walk has to sort the list first, as the entries went in backwards.
    ASSERT_EQ(e2fs_iterate_dir_block_list(list, Record, &order), 0);
    EXPECT_TRUE(std::is_sorted(order.begin(), order.end())) << "walked in disk order";
    EXPECT_EQ(order.size(), wanted.size());
    std::set<std::string> seen;
    ASSERT_EQ(e2fs_iterate_dir_block_list_entries(list, 0, nullptr, CollectName, &seen), 0);
    // The entry walk reports the dot entries, which fls leaves out of its listing.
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
    // The loop adds 301 entries to a list made for 300. At that size the list grows by half, from
    // 300 to 450.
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
