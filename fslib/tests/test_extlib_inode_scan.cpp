// The ext library's inode scan: every inode in order against the inode
// cache and istat, bad table blocks, lazy groups, missing tables and the end.
#include <fstream>
#include <iterator>
#include "extlib_test_util.h"
#include "unix_test_doubles.h"
#include "fslib/e2fs_dir.h"
#include "fslib/e2fs_inode_scan.h"
#include "wholefile.h"

namespace {

using namespace extlib;
using exttest::ImageDevice;

// The scan hands priv back untouched, so it must point at the vector<uint32_t> given to
// e2fs_set_scan_group_callback; a pointer to anything else would be written through as a vector.
e2fs_code CountGroupEnds(e2fs_volume*, e2fs_inode_scan*, uint32_t group, void* priv) {
    static_cast<std::vector<uint32_t>*>(priv)->push_back(group);
    return 0;
}

// numbers, codes and records grow together, so one index describes one returned inode; when
// nothing is skipped, index i holds inode i + 1. end stays 0 after a normal end and otherwise
// holds the error that stopped the scan.
struct Scanned {
    std::vector<uint32_t> numbers;
    std::vector<e2fs_code> codes;
    std::vector<std::vector<uint8_t>> records;
    std::vector<uint32_t> groupEnds;
    e2fs_code end = 0;
};

// Runs one scan from open to close and keeps what it returned. If the scan cannot be opened, the
// failed expectation is recorded and an empty result comes back, so callers should check the sizes
// before indexing.
Scanned ScanAll(e2fs_volume* v, uint32_t bufferBlocks, uint32_t setFlags = 0) {
    Scanned r;
    e2fs_inode_scan* scan = nullptr;
    EXPECT_EQ(e2fs_open_inode_scan(v, bufferBlocks, &scan), 0);
    if (!scan) return r;
    e2fs_set_scan_group_callback(scan, CountGroupEnds, &r.groupEnds);
    e2fs_change_scan_flags(scan, setFlags, 0);
    std::vector<uint8_t> rec(256);
    // The bound stops a scan that never reports its end. Such a run leaves end at 0 but collects
    // far more numbers than the image has inodes, so the callers' size checks still catch it.
    for (uint32_t guard = 0; guard < 100000; ++guard) {
        uint32_t ino = 0;
        const e2fs_code rc = e2fs_next_inode_full(scan, &ino, rec.data(), 256);
        // A bad table block is not the end: the inode number is still delivered, so the code is
        // stored beside it and the loop goes on. Any other error stops the scan.
        if (rc && rc != E2FS_BAD_BLOCK_IN_INODE_TABLE) {
            r.end = rc;
            break;
        }
        if (!ino) break;
        r.numbers.push_back(ino);
        r.codes.push_back(rc);
        r.records.push_back(rec);
    }
    e2fs_close_inode_scan(scan);
    return r;
}

// All the steps share one open volume and change its descriptors, superblock fields or bad-block
// list in memory. Each step must put back what it changed, because the later ones count on the
// untouched layout.
TEST(ExtLibInodeScan, EveryInodeBadBlocksLazyGroupsAndTheEnd) {
    testsupport::TempDir dir;
    const std::string img = MakeImage(dir, "s.img", 10240, 1024, 512, "mkdir -p d && echo x > d/y");
    if (img.empty()) GTEST_SKIP() << "genext2fs is missing";
    ImageDevice dev(img, false);
    Handle h(&dev, 0);
    ASSERT_EQ(h.rc, 0);
    e2fs_volume* v = h.v;
    // With 1 KiB blocks, one bitmap block has 8192 bits and so limits a group to 8192 blocks;
    // 10240 blocks therefore need two groups.
    ASSERT_EQ(v->group_count, 2u);
    const uint32_t ipg = sb_inodes_per_group(v), isz = sb_inode_size(v);

    // Every inode in order, equal to the cache's record; istat agrees on a file's size.
    Scanned all = ScanAll(v, 0);
    EXPECT_EQ(all.end, 0);
    ASSERT_EQ(all.numbers.size(), sb_inodes_count(v));
    // This order is what lets the checks below find inode n at records[n - 1].
    for (uint32_t i = 0; i < all.numbers.size(); ++i) ASSERT_EQ(all.numbers[i], i + 1);
    // The root, the inodes on either side of the usual end of the reserved range, and the first
    // inode of group 1, where the scan has to move to another table.
    for (uint32_t ino : {2u, 11u, 12u, ipg + 1}) {
        e2fs_icache_entry* e = v->icache->handler(ino);
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(std::memcmp(e->inode, all.records[ino - 1].data(), 128), 0) << ino;
        (void)v->icache->release(ino);
    }
    uint32_t aTxt = 0;
    ASSERT_EQ(e2fs_resolve_path(v, 2, 2, "a.txt", &aTxt), 0);
    EXPECT_EQ(VORN::ExtFS2::ExtGet<uint32_t>(all.records[aTxt - 1].data(), 4), Istat(img, aTxt).size);
    EXPECT_EQ(all.groupEnds, (std::vector<uint32_t>{0, 1}));

    // The end repeats, with the group-end callback each time.
    {
        // ScanAll stops at the first end, so calling once more past it needs a scan driven by
        // hand. ino starts at 1 only to enter the loop.
        e2fs_inode_scan* scan = nullptr;
        ASSERT_EQ(e2fs_open_inode_scan(v, 0, &scan), 0);
        std::vector<uint32_t> ends;
        e2fs_set_scan_group_callback(scan, CountGroupEnds, &ends);
        std::vector<uint8_t> rec(128);
        uint32_t ino = 1;
        while (ino) ASSERT_EQ(e2fs_next_inode(scan, &ino, rec.data()), 0);
        ASSERT_EQ(e2fs_next_inode(scan, &ino, rec.data()), 0);
        EXPECT_EQ(ino, 0u);
        // The first pass reports groups 0 and 1; the extra call after the end reports group 1
        // again.
        EXPECT_EQ(ends, (std::vector<uint32_t>{0, 1, 1}));
        e2fs_close_inode_scan(scan);
    }

    // A bad block inside group 0's table: its inodes come back zeroed with
    // ext error 66, the others as before.
    const uint32_t badBlock = group_desc(v, 0)->bg_inode_table + 5;
    // With 128-byte inodes a 1 KiB block holds 8, so the table's block 5 covers indexes 40 to 47,
    // which are inodes 41 to 48.
    const uint32_t perBlock = v->block_size / isz;
    e2fs_block_list* bad = nullptr;
    ASSERT_EQ(e2fs_block_list_create(4, &bad), 0);
    ASSERT_EQ(e2fs_block_list_add(bad, badBlock), 0);
    // The volume holds a single list pointer, so the old list is freed before the new one takes
    // its place.
    if (v->badblocks) e2fs_block_list_free(v->badblocks);
    v->badblocks = bad;
    // With room for 8 blocks, a plain first read of the table would run across the bad one.
    Scanned withBad = ScanAll(v, 8);
    ASSERT_EQ(withBad.numbers.size(), all.numbers.size());
    for (uint32_t i = 0; i < withBad.numbers.size(); ++i) {
        const bool inBad = i / perBlock == 5;
        EXPECT_EQ(withBad.codes[i], inBad ? E2FS_BAD_BLOCK_IN_INODE_TABLE : 0) << i + 1;
        if (inBad) EXPECT_EQ(withBad.records[i], std::vector<uint8_t>(256, 0)) << i + 1;
        else EXPECT_EQ(withBad.records[i], all.records[i]) << i + 1;
    }
    e2fs_block_list_free(v->badblocks);
    v->badblocks = nullptr;
    ASSERT_EQ(e2fs_block_list_create(1, &v->badblocks), 0);

    // Lazy scan with descriptor checksums: group 1 flagged inode-uninit is
    // skipped (its end still reported), group 0 stops at its last used inode.
    const uint32_t roCompat = sb_ro_compat(v);
    sb_put<uint32_t>(v, VORN::ExtFS2::EXT_SB_FEATURE_RO_COMPAT, roCompat | VORN::ExtFS2::EXT_RO_COMPAT_GDT_CSUM);
    // Leaves 20 inodes in use in group 0: with 256 per group, 236 are declared unused and the scan
    // should end at inode 20.
    group_desc(v, 0)->bg_itable_unused = uint16_t(ipg - 20);
    group_desc(v, 1)->bg_flags |= 0x1;
    Scanned lazy = ScanAll(v, 0);
    EXPECT_EQ(lazy.end, 0);
    ASSERT_EQ(lazy.numbers.size(), 20u);
    EXPECT_EQ(lazy.numbers.back(), 20u);
    EXPECT_EQ(lazy.groupEnds, (std::vector<uint32_t>{0, 1}));
    // The next step expects all of group 0's inodes, so the unused count, the flag and the feature
    // bit all go back.
    group_desc(v, 0)->bg_itable_unused = 0;
    group_desc(v, 1)->bg_flags &= uint16_t(~0x1u);
    sb_put<uint32_t>(v, VORN::ExtFS2::EXT_SB_FEATURE_RO_COMPAT, roCompat);

    // A missing table: ext error 59, or skipped when asked.
    const uint32_t table = group_desc(v, 1)->bg_inode_table;
    group_desc(v, 1)->bg_inode_table = 0;
    Scanned missing = ScanAll(v, 0);
    EXPECT_EQ(missing.end, E2FS_MISSING_INODE_TABLE);
    // Group 0 is delivered in full before the error, which comes only when the scan reaches group
    // 1. The skipping scan below returns the same count, so end is what tells the two apart.
    EXPECT_EQ(missing.numbers.size(), ipg);
    Scanned skipped = ScanAll(v, 0, E2FS_SCAN_SKIP_MISSING_TABLE);
    EXPECT_EQ(skipped.end, 0);
    EXPECT_EQ(skipped.numbers.size(), ipg);
    group_desc(v, 1)->bg_inode_table = table;
}

// A failed table read answers ext error 33 and leaves the scan where it
// was: the next call reads the same run and returns inode 1.
TEST(ExtLibInodeScan, ReadFailureLeavesTheScanInPlace) {
    testsupport::TempDir dir;
    const std::string img = MakeImage(dir, "r.img", 2048, 1024, 64);
    if (img.empty()) GTEST_SKIP() << "genext2fs is missing";
    std::vector<uint8_t> bytes = testsupport::ReadWhole<std::vector<uint8_t>>(img);
    unixtest::RamDevice dev(bytes.size());
    dev.data = bytes;
    Handle h(&dev, 0);
    ASSERT_EQ(h.rc, 0);
    e2fs_inode_scan* scan = nullptr;
    ASSERT_EQ(e2fs_open_inode_scan(h.v, 0, &scan), 0);
    std::vector<uint8_t> rec(128);
    uint32_t ino = 77;
    // Reads fail only from here on, because opening the volume has to read its superblock and
    // descriptors first.
    dev.failReads = true;
    EXPECT_EQ(e2fs_next_inode(scan, &ino, rec.data()), E2FS_SHORT_READ);
    // The second failure shows that the first neither moved the scan forward nor ended it.
    EXPECT_EQ(e2fs_next_inode(scan, &ino, rec.data()), E2FS_SHORT_READ);
    dev.failReads = false;
    ASSERT_EQ(e2fs_next_inode(scan, &ino, rec.data()), 0);
    EXPECT_EQ(ino, 1u);
    ASSERT_EQ(e2fs_next_inode(scan, &ino, rec.data()), 0);
    EXPECT_EQ(ino, 2u);
    EXPECT_EQ(VORN::ExtFS2::ExtGet<uint16_t>(rec.data(), 0) & 0xF000, 0x4000) << "the root is a directory";
    e2fs_close_inode_scan(scan);
}

} // namespace
