// The HFS+ checker on real images: clean volumes check clean; copies
// corrupted here (header fields, tree links, bitmap bits, shared runs) are
// found and, with repair, come out clean on the recheck and still read the
// same through fshfsinfo.
#include <gtest/gtest.h>
#include <algorithm>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include "api/byteorder.h"
#include "core/memmgr.h"
#include "fslib/chkhfs.h"
#include "fslib/chkhfstree.h"
#include "fslib/fsobject.h"
#include "hfs_check_run.h"
#include "hfs_fresh_volume.h"
#include "hfs_test_util.h"
#include "maint_test_util.h"
#include "rawdisk.h"

namespace {

using namespace VORN;
using hfstest::MemDisk;
using namespace hfscheck;

// Bit of a block in the allocation file (fixtures keep it in one run). Byte
// and mask come as one value: a mask handed back through an out-parameter
// is read before the call sets it in `*Byte(&mask) &= ~mask`, whose right
// operand is evaluated first.
struct BitmapBit {
    // Points straight into the image's byte buffer, so Set, Clear and Flip change the volume in
    // place. The pointer holds only as long as that buffer is not replaced or resized.
    uint8_t* byte;
    uint8_t mask;
    bool Used() const { return (*byte & mask) != 0; }
    void Set() { *byte |= mask; }
    void Clear() { *byte &= uint8_t(~mask); }
    void Flip() { *byte ^= mask; }
};

// Turns a block number into its bit in the allocation file, most significant bit first. Block 10
// gives byte 10 / 8 = 1 and mask 0x80 >> 2 = 0x20. The header is parsed again on each call, so a
// changed allocation file start is honoured; only the first extent is used.
BitmapBit BitOf(MemDisk& disk, uint32_t block) {
    HfsVolumeHeader vh{};
    SwapVolumeHeader(&vh, disk.bytes.data() + 1024);
    // The start block is widened before the multiplication, so the byte offset is computed in 64
    // bits and cannot wrap at 4 GiB.
    return {disk.bytes.data() + uint64_t(vh.allocationFile.extents[0].startBlock) * vh.blockSize + block / 8,
            uint8_t(0x80 >> (block % 8))};
}

// Looks the name up in the shared image table and loads a new copy, so each caller may damage its
// own. An unknown name gives null, which the tests treat like a missing fixture and skip.
std::unique_ptr<MemDisk> Fixture(const char* name) {
    for (const auto& img : hfstest::kImages)
        if (std::strcmp(img.name, name) == 0) return hfstest::LoadImage(img);
    return nullptr;
}

// Two unrelated fields are damaged in the main volume header, and a single repair must report and
// correct both. The alternate header at the end of the volume is left as it was.
TEST(HfsCheckRepair, PatchedHeaderFields) {
    auto disk = Fixture("dfvfs-hfsplus.raw");
    if (!disk) GTEST_SKIP() << "fixture missing";
    HfsVolumeHeader vh{};
    SwapVolumeHeader(&vh, disk->bytes.data() + 1024);
    // Kept before the field is zeroed, because both the expected message and the last comparison
    // need the original value.
    const uint32_t rsrcClump = vh.rsrcClumpSize;
    // Offset 48 of the header is the free block count. Raising it by 3 leaves the bitmap
    // untouched, so the bitmap remains the witness for the right number.
    api::PutBe32(disk->bytes.data() + 1024 + 48, vh.freeBlocks + 3);
    api::PutBe32(disk->bytes.data() + 1024 + 56, 0); // rsrcClumpSize
    char free[64], clump[64];
    std::snprintf(free, sizeof free, "Fix Free blocks count: %u => %u.", vh.freeBlocks + 3, vh.freeBlocks);
    std::snprintf(clump, sizeof clump, "Fix volume rsrcClumpSize: 0x0 => 0x%x.", rsrcClump);
    FoundAndRepaired(disk.get(), {free, clump});
    // The header is parsed again from the image. Without this, vh would still hold the values read
    // before the damage and the comparison would prove nothing.
    SwapVolumeHeader(&vh, disk->bytes.data() + 1024);
    EXPECT_EQ(vh.rsrcClumpSize, rsrcClump);
}

// A block owned by a file loses its bit in the allocation file. The repair has to set the bit
// again rather than take the block away from the file.
TEST(HfsCheckRepair, BitmapBitFlipped) {
    auto disk = Fixture("dfvfs-hfsplus.raw");
    if (!disk) GTEST_SKIP() << "fixture missing";
    const auto files = Files(*disk);
    ASSERT_FALSE(files.empty());
    // Zero means no block was found. It cannot be a file's block, since the start of an HFS+
    // volume holds the boot area and the volume header.
    uint32_t block = 0;
    // Files without data have an empty first extent and are passed over. The last file that has
    // one decides the block.
    for (const auto& f : files)
        if (f.data.extents[0].blockCount) block = f.data.extents[0].startBlock;
    ASSERT_NE(block, 0u);
    BitOf(*disk, block).Clear();
    char line[64];
    std::snprintf(line, sizeof line, "Used cluster 0x%x marked as Free.", block);
    FoundAndRepaired(disk.get(), {line});
    EXPECT_TRUE(BitOf(*disk, block).Used());
}

TEST(HfsCheckRepair, TwoFilesShareARun) {
    auto disk = Fixture("dfvfs-hfsplus.raw");
    if (!disk) GTEST_SKIP() << "fixture missing";
    std::vector<FileRecord> withData;
    // Identifiers below 16 are reserved for the file system's own files. Taking one-block files
    // lets one fork be pointed at the other's block by changing the start alone, while block count
    // and size stay consistent.
    for (const auto& f : Files(*disk))
        if (f.data.extents[0].blockCount == 1 && f.id > 15) withData.push_back(f);
    ASSERT_GE(withData.size(), 2u);
    const FileRecord &a = withData[0], &b = withData[1];
    // b's data fork now points at a's block.
    api::PutBe32(disk->bytes.data() + b.offset + 88 + 16, a.data.extents[0].startBlock);
    char line[160];
    // The range is half open, so a single shared block 0x50 is printed as [0x50,0x51).
    std::snprintf(line, sizeof line, "Crosslinked blocks [0x%x,0x%x)!", a.data.extents[0].startBlock,
                  a.data.extents[0].startBlock + 1);
    // This pass changes nothing and looks for the crosslink text anywhere inside a line. The image
    // also holds a second difference: b's former block is still marked used though no fork claims
    // it any more.
    auto found = Check(disk.get(), {});
    bool seen = false;
    for (const auto& l : found->sink.lines) seen = seen || l.find(line) != std::string::npos;
    EXPECT_TRUE(seen) << found->Lines();
    // No lines are passed, since the crosslink text was already searched for above. What counts
    // here is the repair and the state after it.
    FoundAndRepaired(disk.get(), {});
    // Each file has its own block now, neither of them the shared one.
    const auto after = Files(*disk);
    // Zero stands for a file that was not met in the catalog after the repair. If both were gone,
    // the first comparison below would fail on 0 against 0.
    uint32_t startA = 0, startB = 0;
    for (const auto& f : after) {
        if (f.id == a.id) startA = f.data.extents[0].startBlock;
        if (f.id == b.id) startB = f.data.extents[0].startBlock;
    }
    EXPECT_NE(startA, startB);
    // Neither file keeps the shared block, so the test demands a new place for both claimants, not
    // just for the second one.
    EXPECT_NE(startA, a.data.extents[0].startBlock);
    EXPECT_NE(startB, a.data.extents[0].startBlock);
    bool damaged = false;
    for (const auto& r : CatalogRecords(*disk))
        damaged = damaged || (r.kind == HFS_REC_FOLDER && r.parent == HFS_ID_ROOT_FOLDER && r.name == "DamagedFiles");
    EXPECT_TRUE(damaged) << "the repair makes sure of the DamagedFiles folder";
}

// The catalog file's single header extent of a fixture, checked to be one.
HfsExtentDescriptor OnlyCatalogExtent(const MemDisk& disk) {
    HfsVolumeHeader vh{};
    SwapVolumeHeader(&vh, disk.bytes.data() + 1024);
    // EXPECT is used because the ASSERT macros return without a value and so cannot stand in a
    // function that returns one. Two blocks are the minimum, because the callers split off the
    // last block and the first extent must not become empty.
    EXPECT_GE(vh.catalogFile.extents[0].blockCount, 2u);
    EXPECT_EQ(vh.catalogFile.extents[1].blockCount, 0u);
    return vh.catalogFile.extents[0];
}

// Sets the catalog file's first two extents in both volume headers.
void SetCatalogExtents(MemDisk* disk, uint32_t count0, uint32_t start1, uint32_t count1) {
    // The main header lies 1024 bytes from the start and the alternate one 1024 bytes before the
    // end. Both are changed alike, so the two copies do not disagree about the catalog.
    for (const uint64_t header : {uint64_t(1024), uint64_t(disk->bytes.size() - 1024)}) {
        // The catalog's fork data begins at 272 in the volume header. Its extents follow 16 bytes
        // later, after the 8-byte logical size, the clump size and the total block count.
        uint8_t* ext = disk->bytes.data() + header + 272 + 16;
        // The first extent's start at ext + 0 and the fork's total block count are not touched.
        // The caller therefore has to pass counts that add up to the old total.
        api::PutBe32(ext + 4, count0);
        api::PutBe32(ext + 8, start1);
        api::PutBe32(ext + 12, count1);
    }
}

// A crosslink on the catalog file's second extent: the moved run is read at
// its own file block afterwards, so the catalog stays whole.
TEST(HfsCheckRepair, MovedSecondExtentOfTheCatalog) {
    auto disk = Fixture("dfvfs-hfsplus.raw");
    if (!disk) GTEST_SKIP() << "fixture missing";
    HfsVolumeHeader vh{};
    SwapVolumeHeader(&vh, disk->bytes.data() + 1024);
    const HfsExtentDescriptor cat = OnlyCatalogExtent(*disk);
    // The catalog's last block moves to a free block F, as a second extent.
    uint32_t f = 0;
    // Searches downwards and stops at the first free block. Starting 8 blocks below the end keeps
    // clear of the alternate header, and the lower bound keeps F behind the catalog.
    for (uint32_t b = vh.totalBlocks - 8; b > cat.startBlock + cat.blockCount && !f; b--)
        if (!BitOf(*disk, b).Used()) f = b;
    ASSERT_NE(f, 0u);
    // With a start of 100 and 8 blocks the catalog covers 100 to 107, so the last block is 100 + 8
    // - 1 = 107.
    const uint32_t last = cat.startBlock + cat.blockCount - 1;
    // The contents must be in F before the extents name it; otherwise the catalog's last nodes
    // would be read from whatever the free block held.
    std::memcpy(disk->bytes.data() + uint64_t(f) * vh.blockSize, disk->bytes.data() + uint64_t(last) * vh.blockSize,
                vh.blockSize);
    // One bit is set and one cleared, so the number of used blocks is the same and the header's
    // free block count needs no change.
    BitOf(*disk, f).Set();
    BitOf(*disk, last).Clear();
    SetCatalogExtents(disk.get(), cat.blockCount - 1, f, 1);
    // The reference copy is taken after the move but before the crosslink. It is a sound volume
    // with the split catalog, against which the repaired one can be compared.
    const auto original = std::make_unique<MemDisk>(disk->bytes.size());
    original->bytes = disk->bytes;
    // The moved catalog has to check clean by itself. Otherwise the findings further down could
    // come from the preparation instead of the crosslink.
    ASSERT_EQ(Check(disk.get(), {})->result.status, FS_CHECK_CLEAN);
    // A file now claims F too.
    FileRecord b{};
    // The records are read after the move, because a record inside the moved block now has a
    // different offset in the image. The last matching file is taken.
    for (const auto& r : Files(*disk))
        if (r.id > 15 && r.data.extents[0].blockCount == 1) b = r;
    ASSERT_NE(b.id, 0u);
    // Offset 88 of a file record is the data fork and 16 more is its first extent's start block.
    // The count stays 1, so the claim covers exactly F.
    api::PutBe32(disk->bytes.data() + b.offset + 88 + 16, f);
    char line[64];
    std::snprintf(line, sizeof line, "Crosslinked blocks [0x%x,0x%x)!", f, f + 1);
    auto found = Check(disk.get(), {});
    EXPECT_TRUE(found->Lines().find(line) != std::string::npos) << found->Lines();
    FoundAndRepaired(disk.get(), {}, original.get());
    SwapVolumeHeader(&vh, disk->bytes.data() + 1024);
    // The catalog's second extent must have left the shared block, while the first extent, which
    // nobody else claimed, stays where it was.
    EXPECT_NE(vh.catalogFile.extents[1].startBlock, f);
    EXPECT_EQ(vh.catalogFile.extents[0].startBlock, cat.startBlock);
}

// A catalog of two leaves under one index node, damaged in its links: the
// tree is rebuilt into new blocks and every file reads as before.
TEST(HfsCheckRepair, SwappedSiblingLinks) {
    auto disk = Fixture("keramics-hfsplus-unicode.img");
    if (!disk) GTEST_SKIP() << "fixture missing";
    const auto original = Fixture("keramics-hfsplus-unicode.img");
    // The B-tree header record follows the 14-byte node descriptor of node 0. The fields used from
    // it here are the depth at 0, the first leaf at 10 and the last leaf at 14.
    const uint8_t* h = disk->bytes.data() + NodeOffset(*disk, HFS_ID_CATALOG, 0) + 14;
    // Depth 2 means an index root directly above the leaves. With two leaves, the first and last
    // leaf fields name both of them.
    ASSERT_EQ(api::GetBe16(h), 2u);
    for (uint32_t leaf : {api::GetBe32(h + 10), api::GetBe32(h + 14)}) {
        // A node starts with its forward link in bytes 0 to 3 and its backward link in bytes 4 to
        // 7. Exchanging them turns a first leaf with next 2 and previous 0 into one with next 0
        // and previous 2, so the chain runs the wrong way.
        uint8_t* n = disk->bytes.data() + NodeOffset(*disk, HFS_ID_CATALOG, leaf);
        uint8_t links[8];
        std::memcpy(links, n + 4, 4);
        std::memcpy(links + 4, n, 4);
        std::memcpy(n, links, 8);
    }
    FoundAndRepaired(disk.get(), {"Invalid left sibling link."}, original.get());
}

// Both entries of the index root are made to lead to the same leaf. The second leaf is then no
// longer reachable from the root, though its records are still intact for a rebuild.
TEST(HfsCheckRepair, DuplicatedChildPointer) {
    auto disk = Fixture("keramics-hfsplus-unicode.img");
    if (!disk) GTEST_SKIP() << "fixture missing";
    const uint8_t* h = disk->bytes.data() + NodeOffset(*disk, HFS_ID_CATALOG, 0) + 14;
    uint8_t* root = disk->bytes.data() + NodeOffset(*disk, HFS_ID_CATALOG, api::GetBe32(h + 2));
    // Byte 8 of the descriptor is the node kind and bytes 10 and 11 are the record count. Exactly
    // two entries are needed, as the test copies entry 0 over entry 1.
    ASSERT_EQ(int8_t(root[8]), HFS_NODE_INDEX);
    ASSERT_EQ(api::GetBe16(root + 10), 2u);
    const uint32_t nodeSize = api::GetBe16(h + 18);
    // Finds the child number of index record i. Record offsets are stored backwards from the end
    // of the node, so record 0 is in the last two bytes. The child number follows the key, padded
    // to an even length: a key length of 7 gives (7 + 2 + 1) & ~1 = 10 bytes to skip.
    auto child = [&](uint32_t i) {
        const uint32_t off = api::GetBe16(root + nodeSize - 2 * (i + 1));
        return root + off + ((api::GetBe16(root + off) + 2 + 1) & ~1u);
    };
    std::memcpy(child(1), child(0), 4);
    // Loaded from the fixture again, because the image in disk is already damaged at this point.
    const auto original = Fixture("keramics-hfsplus-unicode.img");
    FoundAndRepaired(disk.get(), {"overlapped node allocation."}, original.get());
}

// Differences of the bitmap: up to 20 runs listed, more summed up, more than
// 50 of one kind only counted.
TEST(HfsCheckRepair, BitmapDifferencesListedSummedOrCounted) {
    // The three values sit on the edges of the reporting rules: 20 is the last count that is
    // listed, 21 the first that is summed up, and 51 the first that is only counted.
    for (const uint32_t runs : {20u, 21u, 51u}) {
        auto disk = Fixture("nps-hfsj-2009.raw");
        if (!disk) GTEST_SKIP() << "fixture missing";
        HfsVolumeHeader vh{};
        SwapVolumeHeader(&vh, disk->bytes.data() + 1024);
        uint32_t made = 0;
        // Goes down in steps of two so that each bit becomes a run of its own. After block 1000
        // the next candidate is 998, and 999 stays free between them. The start leaves room to
        // look at b + 1.
        for (uint32_t b = vh.totalBlocks - 4; b > 2 && made < runs; b -= 2) {
            // A block is taken only if it and both neighbours are free. A used neighbour would
            // join the new bit to an existing run of used blocks.
            if (BitOf(*disk, b).Used() || BitOf(*disk, b - 1).Used() || BitOf(*disk, b + 1).Used()) continue;
            BitOf(*disk, b).Set();
            made++;
        }
        ASSERT_EQ(made, runs);
        auto run = Check(disk.get(), {});
        EXPECT_EQ(run->result.status, FS_CHECK_ERRORS);
        uint32_t single = 0;
        // Searching backwards from position 0 can match only at the start of the line, so this is
        // a prefix test. Its truth value adds 1 or 0.
        for (const auto& l : run->sink.lines) single += l.rfind("Free cluster 0x", 0) == 0;
        // Listing is all or nothing: at 21 runs no single line may appear, not even for the first
        // 20.
        const uint32_t listed = runs == 20 ? 20 : 0;
        EXPECT_EQ(single, listed) << run->Lines();
        // The count is printed in hexadecimal, so 21 blocks read 0x15. Comparing with the
        // condition also demands that the line is absent for the other two counts.
        EXPECT_EQ(run->Has("Free 0x15 clusters marked as used."), runs == 21) << run->Lines();
        EXPECT_EQ(run->Has("Incorrect clusters bitmap. More than 50 differences."), runs == 51) << run->Lines();
    }
}

// A header that counts two leaf records less than the leaves hold is
// corrected; the header compare names both values.
TEST(HfsCheckTree, LeafCountCorrected) {
    auto disk = Fixture("keramics-hfsplus-unicode.img");
    if (!disk) GTEST_SKIP() << "fixture missing";
    uint8_t* h = disk->bytes.data() + NodeOffset(*disk, HFS_ID_CATALOG, 0) + 14;
    // The leaf record count is at offset 6 of the header record. Only this number is changed; the
    // leaves themselves stay valid, which lets the checker count them and find the right value.
    const uint32_t leaves = api::GetBe32(h + 6);
    api::PutBe32(h + 6, leaves - 2);
    char line[96];
    std::snprintf(line, sizeof line, "Invalid leaf records. Must be %u instead of %u.", leaves, leaves - 2);
    FoundAndRepaired(disk.get(), {line});
    // The position is worked out again instead of using h, so the test does not depend on the
    // header node staying in place during the repair.
    EXPECT_EQ(api::GetBe32(disk->bytes.data() + NodeOffset(*disk, HFS_ID_CATALOG, 0) + 14 + 6), leaves);
}

// Nodes in use by nothing that hold bytes are listed in runs and erased by
// a repair; they alone do not make the volume unclean.
TEST(HfsCheckTree, UnusedNodesReportedInRunsAndErased) {
    auto disk = Fixture("keramics-hfsplus-unicode.img");
    if (!disk) GTEST_SKIP() << "fixture missing";
    const uint8_t* h = disk->bytes.data() + NodeOffset(*disk, HFS_ID_CATALOG, 0) + 14;
    const uint32_t total = api::GetBe32(h + 22);
    ASSERT_GE(total, 12u);
    // One nonzero byte at offset 100 is enough to make a node count as not erased. Three
    // neighbouring nodes should form one run, while the last node of the tree is reported by
    // itself.
    for (uint32_t node : {8u, 9u, 10u, total - 1}) disk->bytes[NodeOffset(*disk, HFS_ID_CATALOG, node) + 100] = 0x5A;
    auto run = Check(disk.get(), {});
    EXPECT_EQ(run->result.status, FS_CHECK_CLEAN) << run->Lines();
    // The run is half open: nodes 8, 9 and 10 are printed as [0x8 0xb). A single node has its own
    // wording, checked below.
    EXPECT_TRUE(run->Has("Unused nodes [0x8 0xb) are not erased.")) << run->Lines();
    char one[64];
    std::snprintf(one, sizeof one, "Unused node 0x%x is not erased.", total - 1);
    EXPECT_TRUE(run->Has(one)) << run->Lines();
    // A repair pass (here for a flipped map bit) erases them.
    uint8_t* map = disk->bytes.data() + NodeOffset(*disk, HFS_ID_CATALOG, 0) + 248;
    map[0] &= 0x7F; // node 0 claimed free
    auto repaired = Check(disk.get(), {0, 0, true});
    EXPECT_TRUE(repaired->Has("Invalid map node.")) << repaired->Lines();
    EXPECT_EQ(repaired->result.status, FS_CHECK_REPAIRED) << repaired->Lines();
    EXPECT_EQ(disk->bytes[NodeOffset(*disk, HFS_ID_CATALOG, 8) + 100], 0);
    auto recheck = Check(disk.get(), {});
    EXPECT_EQ(recheck->result.status, FS_CHECK_CLEAN) << recheck->Lines();
    // The prefix covers both wordings, the one for a run and the one for a single node.
    EXPECT_FALSE(recheck->HasPrefix("Unused node")) << recheck->Lines();
}

TEST(HfsCheckTree, HeaderNodeWithTwoRecordsCannotBeRepaired) {
    auto disk = Fixture("dfvfs-hfsplus.raw");
    if (!disk) GTEST_SKIP() << "fixture missing";
    uint8_t* head = disk->bytes.data() + NodeOffset(*disk, HFS_ID_CATALOG, 0);
    // The record count is a big-endian 16-bit value at offset 10, so byte 11 is its low half. A
    // B-tree header node has three records: header, user data and map.
    head[11] = 2;
    auto run = Check(disk.get(), {0, 0, true});
    EXPECT_TRUE(run->Has("Invalid header node (kind 1, records 2.")) << run->Lines();
    // A repair was asked for, yet the result stays at errors: without a valid header node there is
    // no description of the tree to work from.
    EXPECT_EQ(run->result.status, FS_CHECK_ERRORS);
    EXPECT_TRUE(run->Has("The volume \"hfsplus_test\" can't be repaired.")) << run->Lines();
}

// A record the rebuild cannot take (a folder record marked as a file) makes
// the damaged tree unrepairable.
TEST(HfsCheckTree, FailedRebuildLeavesTheVolumeUnrepaired) {
    auto disk = Fixture("keramics-hfsplus-unicode.img");
    if (!disk) GTEST_SKIP() << "fixture missing";
    const uint8_t* h = disk->bytes.data() + NodeOffset(*disk, HFS_ID_CATALOG, 0) + 14;
    const uint32_t nodeSize = api::GetBe16(h + 18);
    bool marked = false;
    for (uint32_t leaf : {api::GetBe32(h + 10), api::GetBe32(h + 14)}) {
        uint8_t* n = disk->bytes.data() + NodeOffset(*disk, HFS_ID_CATALOG, leaf);
        std::swap_ranges(n, n + 4, n + 4); // swapped sibling links: a rebuild is needed
        // Once a record has been marked, the remaining ones are skipped, but the outer loop still
        // goes on, so the links of both leaves are swapped.
        for (uint32_t i = 0; i < api::GetBe16(n + 10) && !marked; i++) {
            const uint32_t off = api::GetBe16(n + nodeSize - 2 * (i + 1));
            // The record's data begins after the key length field and the key, rounded up to an
            // even number of bytes.
            uint8_t* data = n + off + ((api::GetBe16(n + off) + 2 + 1) & ~1u);
            if (api::GetBe16(data) == HFS_REC_FOLDER) {
                // Only the low byte of the big-endian type is written. The record keeps the length
                // of a folder record, which is shorter than the file record it now claims to be.
                data[1] = HFS_REC_FILE;
                marked = true;
            }
        }
    }
    ASSERT_TRUE(marked);
    const std::vector<uint8_t> before = disk->bytes;
    auto run = Check(disk.get(), {0, 0, true});
    // The call itself succeeds. That the volume could not be repaired is told by the result's
    // status, not by the returned code.
    EXPECT_EQ(run->status, api::OK);
    EXPECT_TRUE(run->Has("Failed to rebuild tree.")) << run->Lines();
    EXPECT_EQ(run->result.status, FS_CHECK_ERRORS);
    EXPECT_TRUE(run->HasPrefix("The volume \"hfsplus_test\" can't be repaired.")) << run->Lines();
}

// Findings of extents: each stops its record and is listed once; the repair
// cuts the fork before the bad extent.
TEST(HfsCheckExtents, FindingsStopTheRecord) {
    // The four numbers replace the first two extents of the file's data fork, and word is the
    // reason the checker is expected to print after "is".
    struct Case {
        uint32_t start0, count0, start1, count1;
        const char* word;
    };
    // Serves only to find the file and its offset. Each case loads its own copy of the same image,
    // in which the record lies at the same place.
    auto disk0 = Fixture("dfvfs-hfsplus.raw");
    if (!disk0) GTEST_SKIP() << "fixture missing";
    FileRecord file{};
    for (const auto& f : Files(*disk0))
        if (f.id > 15 && f.data.extents[0].blockCount == 1) file = f;
    ASSERT_NE(file.id, 0u);
    HfsVolumeHeader vh{};
    SwapVolumeHeader(&vh, disk0->bytes.data() + 1024);
    const uint32_t s = file.data.extents[0].startBlock;
    // The first case starts at block 0, which belongs to the volume header area. The second has an
    // empty extent before one that is in use. The third starts at totalBlocks, one past the last
    // valid block number, totalBlocks - 1.
    const Case cases[] = {
        {0, 1, 0, 0, "zero"},
        {s, 0, s, 1, "empty"},
        {vh.totalBlocks, 1, 0, 0, "out of volume"},
    };
    for (const Case& c : cases) {
        auto disk = Fixture("dfvfs-hfsplus.raw");
        uint8_t* ext = disk->bytes.data() + file.offset + 88 + 16;
        api::PutBe32(ext, c.start0);
        api::PutBe32(ext + 4, c.count0);
        api::PutBe32(ext + 8, c.start1);
        api::PutBe32(ext + 12, c.count1);
        {
            // The record is listed for the record fixes, once.
            core::TMemMgr mm{nullptr, 0};
            // The checker is driven directly here because its list of bad extents is read from the
            // object itself. The inner scope ends it before the repair run below opens the same
            // disk.
            CCheckHfs checker(&mm, nullptr, nullptr);
            mainttest::RecordingSink sink;
            ASSERT_EQ(checker.Check(&sink, disk.get(), nullptr), api::OK);
            // One entry is expected per damaged record, although in the second case another extent
            // follows the bad one.
            ASSERT_EQ(checker.BadExtents().Count(), 1u) << c.word;
            const uint32_t id = checker.BadExtents()[0].fileId, index = checker.BadExtents()[0].index;
            EXPECT_EQ(id, file.id);
            EXPECT_EQ(index, 0u); // the first extent of the record is the bad one in every case
        }
        // The repair drops the bad extent and all after it; the fork's sizes follow.
        auto run = Check(disk.get(), {0, 0, true});
        bool seen = false;
        for (const auto& l : run->sink.lines) seen = seen || (l.find(std::string(" is ") + c.word + ".") != std::string::npos);
        EXPECT_TRUE(seen) << c.word << "\n" << run->Lines();
        EXPECT_TRUE(run->Has("Fixing 1 bad extent errors.")) << run->Lines();
        EXPECT_EQ(run->result.status, FS_CHECK_REPAIRED) << c.word << "\n" << run->Lines();
        // A clean recheck also shows that the file's old block was released in the bitmap; a used
        // bit without an owner would be reported as a difference.
        EXPECT_EQ(Check(disk.get(), {})->result.status, FS_CHECK_CLEAN) << c.word;
        HfsForkData fork{};
        // Because the first extent is already bad, nothing of the fork is left: size and block
        // count become 0, and in the second case the valid run after the empty extent goes as
        // well.
        SwapForkData(&fork, disk->bytes.data() + file.offset + 88);
        EXPECT_EQ(fork.totalBlocks, 0u);
        EXPECT_EQ(fork.logicalSize, 0u);
        EXPECT_EQ(fork.extents[0].blockCount, 0u);
        EXPECT_EQ(fork.extents[1].blockCount, 0u);
    }
}

TEST(HfsCheckExtents, WrongTotalBlocksOfTheCatalogIsUnrepairable) {
    auto disk = Fixture("dfvfs-hfsplus.raw");
    if (!disk) GTEST_SKIP() << "fixture missing";
    HfsVolumeHeader vh{};
    SwapVolumeHeader(&vh, disk->bytes.data() + 1024);
    // Offset 12 of the fork data is the total block count. The extents still add up to the old
    // value, so the two disagree by one block.
    api::PutBe32(disk->bytes.data() + 1024 + 272 + 12, vh.catalogFile.totalBlocks + 1);
    auto run = Check(disk.get(), {0, 0, true});
    char line[128];
    std::snprintf(line, sizeof line, "File \"CatalogFile\" contains invalid totalBlocks 0x%x instead of 0x%x!",
                  vh.catalogFile.totalBlocks + 1, vh.catalogFile.totalBlocks);
    EXPECT_TRUE(run->Has(line)) << run->Lines();
    EXPECT_EQ(run->result.status, FS_CHECK_ERRORS);
    EXPECT_TRUE(run->HasPrefix("The volume \"")) << run->Lines(); // the name needs the catalog, not yet open
    // No repair pass took place, so there must be no recheck either.
    EXPECT_FALSE(run->Has("Rechecking volume.")) << run->Lines();
}

// Mark-clean mode writes only the unmounted bit, in both headers.
TEST(HfsCheckDriver, MarkCleanWritesOnlyTheUnmountedBit) {
    auto disk = Fixture("dfvfs-hfsplus.raw");
    if (!disk) GTEST_SKIP() << "fixture missing";
    const std::vector<uint8_t> original = disk->bytes;
    const uint64_t alt = disk->bytes.size() - 1024;
    // The attributes are a big-endian 32-bit field at offset 4 and the unmounted flag is bit 8.
    // That makes it the lowest bit of byte 6.
    disk->bytes[1024 + 6] &= uint8_t(~1);
    disk->bytes[alt + 6] &= uint8_t(~1);
    auto run = Check(disk.get(), {HFS_CHECK_MARK_CLEAN, 0, true});
    EXPECT_TRUE(run->Has("Volume is marked as dirty.")) << run->Lines();
    EXPECT_EQ(run->result.status, FS_CHECK_CLEAN) << run->Lines();
    // Comparing the whole image proves both halves of the claim: the bit is back in both headers
    // and no other byte was written.
    EXPECT_TRUE(disk->bytes == original);
    // With a finding nothing is written at all.
    disk->bytes[1024 + 6] &= uint8_t(~1);
    // A zero resource clump size is a finding of its own, so the volume now has a fault besides
    // the dirty mark.
    api::PutBe32(disk->bytes.data() + 1024 + 56, 0);
    const std::vector<uint8_t> damaged = disk->bytes;
    auto found = Check(disk.get(), {HFS_CHECK_MARK_CLEAN, 0, true});
    EXPECT_EQ(found->result.status, FS_CHECK_ERRORS);
    // Even the dirty mark must remain, since marking a volume with findings as clean would hide
    // them from the next check.
    EXPECT_TRUE(disk->bytes == damaged);
}

TEST(HfsCheckDriver, DirtyVolumeIsMarkedCleanByARepair) {
    auto disk = Fixture("hfsfor-volume.raw");
    if (!disk) GTEST_SKIP() << "fixture missing";
    disk->bytes[1024 + 6] &= uint8_t(~1);
    auto run = Check(disk.get(), {0, 0, true});
    // The status is clean and not repaired: the missing unmounted bit alone does not count as an
    // error, although the run writes it.
    EXPECT_EQ(run->result.status, FS_CHECK_CLEAN) << run->Lines();
    EXPECT_TRUE(disk->bytes[1024 + 6] & 1);
    auto again = Check(disk.get(), {});
    EXPECT_FALSE(again->Has("Volume is marked as dirty."));
}

TEST(HfsCheckDriver, NotHfsAndMemoryLimitAdmission) {
    MemDisk blank(1 << 20);
    auto run = Check(&blank, {});
    // The refusal shows in three places: the returned code, the printed line and the result's
    // status.
    EXPECT_EQ(run->status, api::ERR_NOTRECOGNIZED);
    EXPECT_TRUE(run->Has("This is not an HFS+ volume."));
    EXPECT_EQ(run->result.status, FS_CHECK_ERRORS);
    // An allocation file spilling past its header extents cannot be counted in ranges.
    auto disk = Fixture("dfvfs-hfsplus.raw");
    if (!disk) GTEST_SKIP() << "fixture missing";
    HfsVolumeHeader vh{};
    SwapVolumeHeader(&vh, disk->bytes.data() + 1024);
    // Offset 112 is the allocation file's fork and 20 more its first extent's block count. Only
    // that count grows, so it no longer agrees with the fork's total of blocks.
    api::PutBe32(disk->bytes.data() + 1024 + 112 + 20, vh.allocationFile.extents[0].blockCount + 1);
    auto limited = Check(disk.get(), {0, 100, false});
    // The limit is refused with an error before any counting; the checker does not quietly fall
    // back to an unlimited run.
    EXPECT_EQ(limited->status, api::ERR_INVALIDARG);
    EXPECT_TRUE(limited->Has("Can not use memory limit 'cause AllocationFile is not valid."));
}

// A device failing reads inside the allocation file: the checker answers the
// read error, never a free count or bit finding built on the unread bits,
// and a repair writes nothing.
TEST(HfsCheckDriver, BitmapReadErrorIsAnsweredNotRepaired) {
    for (const bool repair : {false, true}) {
        SCOPED_TRACE(repair ? "repair" : "check");
        auto disk = Fixture("dfvfs-hfsplus.raw");
        if (!disk) GTEST_SKIP() << "fixture missing";
        HfsVolumeHeader vh{};
        SwapVolumeHeader(&vh, disk->bytes.data() + 1024);
        // The failing span is exactly the allocation file's first extent in bytes. The headers and
        // the catalog stay readable, so the check gets as far as the bitmap.
        disk->readFailFrom = uint64_t(vh.allocationFile.extents[0].startBlock) * vh.blockSize;
        disk->readFailTo = disk->readFailFrom + uint64_t(vh.allocationFile.extents[0].blockCount) * vh.blockSize;
        const std::vector<uint8_t> before = disk->bytes;
        auto run = Check(disk.get(), {0, 0, repair});
        EXPECT_EQ(run->status, api::ERR_READ) << run->Lines();
        EXPECT_FALSE(run->HasPrefix("Fix Free blocks count")) << run->Lines();
        EXPECT_FALSE(run->HasPrefix("Free cluster")) << run->Lines();
        // Holds in both rounds. In the repair round it shows that missing bits were not taken for
        // free ones and written back.
        EXPECT_TRUE(disk->bytes == before);
    }
}

// The check front end reaches the checker for type bit 0x20.
TEST(HfsCheckDriver, ReachedThroughTheCheckFrontEnd) {
    auto disk = Fixture("hfsfor-nested.raw");
    if (!disk) GTEST_SKIP() << "fixture missing";
    core::TMemMgr mm{nullptr, 0};
    mainttest::RecordingSink sink;
    FsCheckResult result{};
    EXPECT_EQ(CheckVolume(FS_TYPE_HFS, &mm, nullptr, disk.get(), nullptr, &sink, nullptr, nullptr, "n", &result),
              api::OK);
    EXPECT_EQ(result.status, FS_CHECK_CLEAN);
    // This line is printed by the HFS+ checker, so its presence shows that the front end passed
    // the call on together with the sink.
    EXPECT_TRUE(sink.Has("Type of the filesystem is HFS+."));
}

// A memory limit (1 counts as 8192) that holds the whole bitmap needs no
// further cycle; differences are found and repaired range by range.
TEST(HfsCheckDriver, MemoryLimitedCount) {
    auto disk = Fixture("dfvfs-hfsplus.raw");
    if (!disk) GTEST_SKIP() << "fixture missing";
    {
        core::TMemMgr mm{nullptr, 0};
        CCheckHfs checker(&mm, nullptr, nullptr);
        FsCheckOptions options{};
        const uint64_t limit = 1;
        // The limit travels as a 64-bit value at byte 8 of the reserved option bytes. Copying it
        // with memcpy puts no demand on the alignment of that array.
        std::memcpy(options.reserved + 8, &limit, 8);
        mainttest::RecordingSink sink;
        ASSERT_EQ(checker.Check(&sink, disk.get(), &options), api::OK);
        EXPECT_EQ(checker.Result().status, FS_CHECK_CLEAN);
        // The whole bitmap fits the limit, so the first pass covers it all and no further cycle is
        // started.
        EXPECT_EQ(checker.Cycles(), 0u);
    }
    const auto files = Files(*disk);
    uint32_t block = 0;
    for (const auto& f : files)
        if (f.data.extents[0].blockCount) block = f.data.extents[0].startBlock;
    BitOf(*disk, block).Clear();
    // The same damage as in the unlimited test, now counted in ranges. The wording of the finding
    // must not depend on the way of counting.
    auto found = Check(disk.get(), {0, 8192, false});
    char line[64];
    std::snprintf(line, sizeof line, "Used cluster 0x%x marked as Free.", block);
    EXPECT_TRUE(found->Has(line)) << found->Lines();
    EXPECT_EQ(found->result.status, FS_CHECK_ERRORS);
    auto repaired = Check(disk.get(), {0, 8192, true});
    EXPECT_EQ(repaired->result.status, FS_CHECK_REPAIRED) << repaired->Lines();
    EXPECT_TRUE(BitOf(*disk, block).Used());
    EXPECT_EQ(Check(disk.get(), {0, 8192, false})->result.status, FS_CHECK_CLEAN);
}

// Rechecks do not count the bytes of files again.
TEST(HfsCheckDriver, BytesInFilesCountedOncePerPass) {
    auto disk = Fixture("dfvfs-hfsplus.raw");
    if (!disk) GTEST_SKIP() << "fixture missing";
    // The total of the undamaged volume is the yardstick for the run with a recheck.
    const uint64_t clean = Check(disk.get(), {})->result.fileBytes;
    EXPECT_GT(clean, 0u);
    // Any difference in the bitmap will do here. It serves to bring about a repair and with it a
    // second walk over the files.
    BitOf(*disk, Files(*disk)[0].data.extents[0].startBlock).Flip();
    auto repaired = Check(disk.get(), {0, 0, true});
    EXPECT_TRUE(repaired->Has("Rechecking volume.") || repaired->result.status == FS_CHECK_REPAIRED);
    // Counting in both passes would give double the value, for example 2000 instead of 1000.
    EXPECT_EQ(repaired->result.fileBytes, clean);
}

// A system file's extents split in the header where its run is whole is a
// minor finding: state 4, printed only when asked, merged by a repair.
TEST(HfsCheckDriver, SplitSystemExtentsAreMinor) {
    auto disk = Fixture("dfvfs-hfsplus.raw");
    if (!disk) GTEST_SKIP() << "fixture missing";
    const HfsExtentDescriptor x = OnlyCatalogExtent(*disk);
    // An extent of 8 blocks at 100 becomes 7 at 100 and 1 at 107. The same blocks are covered in
    // the same order, so neither the bitmap nor the contents change.
    SetCatalogExtents(disk.get(), x.blockCount - 1, x.startBlock + x.blockCount - 1, 1);
    auto quiet = Check(disk.get(), {});
    EXPECT_EQ(quiet->result.status, FS_CHECK_MINOR) << quiet->Lines();
    // The status tells of the minor finding even when no line is printed. The line itself needs
    // the reporting flag used in the next run.
    EXPECT_FALSE(quiet->HasPrefix("Volume header: minor errors")) << quiet->Lines();
    auto told = Check(disk.get(), {HFS_CHECK_REPORT_MINOR, 0, false});
    EXPECT_TRUE(told->Has("Volume header: minor errors in catalog extents.")) << told->Lines();
}

// The read helpers of the catalog checks against the catalog's raw leaves.
TEST(HfsCheckTree, ReadHelpers) {
    const hfstest::ImageInfo& img = hfstest::kImages[6]; // keramics: a catalog of depth 2
    hfstest::ImageTreeHost host(hfstest::Fixture(img.name), img.base);
    if (!host.ok) GTEST_SKIP() << "fixture missing";
    core::TMemMgr mm{nullptr, 0};
    {
        CTreeHfs tree(&mm, &host, HFS_ID_CATALOG);
        ASSERT_EQ(tree.Open(), api::OK);
        // Raw count of folder records under the root and of file records.
        auto disk = hfstest::LoadImage(img);
        uint32_t folders = 0;
        const uint8_t* h = disk->bytes.data() + NodeOffset(*disk, HFS_ID_CATALOG, 0) + 14;
        const uint32_t nodeSize = api::GetBe16(h + 18);
        // Follows the forward links from the first leaf. Link 0 ends the chain, as node 0 is the
        // header node, and the limit of 100 steps keeps a circular chain from hanging the test.
        for (uint32_t node = api::GetBe32(h + 10), steps = 0; node && steps < 100; steps++) {
            const uint8_t* n = disk->bytes.data() + NodeOffset(*disk, HFS_ID_CATALOG, node);
            for (uint32_t i = 0; i < api::GetBe16(n + 10); i++) {
                const uint32_t off = api::GetBe16(n + nodeSize - 2 * (i + 1));
                const uint8_t* data = n + off + ((api::GetBe16(n + off) + 2 + 1) & ~1u);
                // A catalog key holds its 2-byte length and then the parent identifier. Counting
                // the folders whose parent is the root gives its direct subfolders.
                if (api::GetBe32(n + off + 2) == HFS_ID_ROOT_FOLDER && api::GetBe16(data) == HFS_REC_FOLDER) folders++;
            }
            node = api::GetBe32(n);
        }
        uint32_t count = 0;
        ASSERT_EQ(CHfsTreeChecker::CountSubfolders(&tree, HFS_ID_ROOT_FOLDER, 0, &count), api::OK);
        EXPECT_EQ(count, folders);
        EXPECT_GE(count, 1u);
        // An identifier that is not in the catalog must give an error, which is different from an
        // existing folder with a count of 0.
        EXPECT_EQ(CHfsTreeChecker::CountSubfolders(&tree, 0x7FFFFFF0, 0, &count), api::ERR_NOFILEEXISTS);

        HfsTreePath path;
        // A thread record with a 255-character name is the longest catalog record: 8 bytes, a
        // 2-byte length and 510 bytes of name make 520.
        alignas(8) uint8_t record[520];
        alignas(8) HfsCatalogKey key{};
        uint32_t length = 0, keyLength = 0;
        ASSERT_EQ(CHfsTreeChecker::GetFirstRecord(&tree, record, sizeof record, &length, &key, sizeof key, &keyLength,
                                                  &path),
                  api::OK);
        // The path must be given back before the tree goes away; nodes still held by it would show
        // up in the leak check at the end.
        CTreeHfs::ReleasePath(&path);
        const uint32_t parent = key.parentID; // packed: read before comparing
        EXPECT_EQ(parent, HFS_ID_ROOT_PARENT); // the root folder's own record sorts first
        uint16_t type = 0;
        // Read in the machine's own byte order, so the helper is expected to return records
        // already converted. Raw volume bytes would need GetBe16, as in the loop above.
        std::memcpy(&type, record, 2);
        EXPECT_EQ(type, HFS_REC_FOLDER);

        std::vector<uint32_t> ids;
        // A lambda without captures converts to a plain function pointer, so the vector has to
        // come in through the context argument.
        ASSERT_EQ(CHfsTreeChecker::ScanCatalogFiles(
                      &tree, nullptr,
                      [](const HfsCatalogFile* f, void* c) { static_cast<std::vector<uint32_t>*>(c)->push_back(f->fileID); },
                      &ids),
                  api::OK);
        std::vector<uint32_t> raw;
        for (const auto& f : Files(*disk)) raw.push_back(f.id);
        // Both lists are sorted so that only their contents matter. A file missed or delivered
        // twice still makes them differ.
        std::sort(ids.begin(), ids.end());
        std::sort(raw.begin(), raw.end());
        EXPECT_EQ(ids, raw);
    }
    hfstest::ExpectNoLeak(mm);
}

// A node bitmap whose bits are all set and whose reads fail from the
// failAt-th on.
class FailingNodeBitmap final : public IBitmap {
public:
    FailingNodeBitmap(uint64_t bits, uint32_t failAt) : m_bits(bits), m_failAt(failAt) {}
    uint32_t calls = 0;
    api::status_t Init(uint64_t, uint32_t, const BitmapIo*, void*) override { return api::OK; }
    void Destroy() override {}
    bool IsDirty() override { return false; }
    uint64_t GetUsedCount() override { return m_bits; }
    uint64_t GetFreeCount() override { return 0; }
    api::status_t GetBits(void* dst, uint64_t, uint64_t byteCount) override {
        // The counter goes up before the comparison, so the failing call is counted too. With
        // failAt 2 the first read delivers set bits and the second one fails.
        if (++calls >= m_failAt) return api::ERR_READ;
        std::memset(dst, 0xFF, size_t(byteCount));
        return api::OK;
    }
    bool IsFree(uint64_t, uint64_t) override { return false; }
    bool IsUsed(uint64_t, uint64_t) override { return true; }
    uint64_t FindFirstFree() override { return m_bits; }
    uint64_t FindFree(uint64_t, uint64_t, const uint64_t*, const uint32_t*, uint32_t, uint64_t*) override { return 0; }
    void MarkFree(uint64_t, uint64_t) override {}
    void MarkUsed(uint64_t, uint64_t) override {}
    api::status_t Flush(const BitmapIo*, void*) override { return api::OK; }
    api::status_t Resize(uint64_t) override { return api::ERR_INVALIDARG; }
    uint64_t GetZoneStart() override { return 0; }
    uint64_t GetZoneLength() override { return 0; }
    void SetZone(uint64_t, uint64_t) override {}
    void GetFreeRunStats(FreeRunStats* stats) override { *stats = {0, 0, 0, m_bits, m_bits - 1}; }
    api::status_t GetUsedCountFrom(uint64_t first, uint64_t* count) override {
        *count = first < m_bits ? m_bits - first : 0;
        return api::OK;
    }

private:
    uint64_t m_bits;
    uint32_t m_failAt;
};

// A map repair whose bitmap read fails part-way through a map record leaves
// the cached map node as the file holds it, so no later write of that node
// carries half the new bits.
TEST(HfsCheckTree, FailedBitmapReadLeavesTheMapNodeUnchanged) {
    core::TMemMgr mm{nullptr, 0};
    hfstest::RamTreeHost host;
    {
        CTreeHfs tree(&mm, &host, HFS_ID_CATALOG);
        ASSERT_EQ(tree.Create(12, HFS_KEY_CASE_FOLDING, 0), api::OK);
        // Written out first, so that the file holds the header node and the cached copy starts
        // without pending changes.
        ASSERT_EQ(tree.Flush(), api::OK);
        ASSERT_GE(host.file.size(), tree.nodeSize());
        const std::vector<uint8_t> disk(host.file.begin(), host.file.begin() + tree.nodeSize());
        // The header node's map record is longer than one 512-byte read.
        FailingNodeBitmap nodes(8 * 4096, 2);
        // The first read has already delivered bits that differ from the stored map when the
        // second one fails. The error has to reach the caller unchanged.
        EXPECT_EQ(CHfsTreeChecker::RepairMap(&tree, &nodes, nullptr), api::ERR_READ);
        // Exactly two calls show that the repair stopped at the first failure and did not try the
        // rest of the map.
        EXPECT_EQ(nodes.calls, 2u);
        HfsNode* header = nullptr;
        ASSERT_EQ(tree.GetNode(0, false, &header), api::OK);
        // Both conditions matter: a clean flag over altered data would mislead later readers, and
        // a set flag would send the node to the file with the next flush.
        EXPECT_FALSE(header->dirty);
        EXPECT_TRUE(std::equal(disk.begin(), disk.end(), header->data));
        // Given back before the flush and before the tree is destroyed, as GetNode handed out a
        // reference.
        tree.ReleaseNode(header);
        ASSERT_EQ(tree.Flush(), api::OK);
        EXPECT_TRUE(std::equal(disk.begin(), disk.end(), host.file.begin()));
    }
    hfstest::ExpectNoLeak(mm);
}

class HfsCheck : public ::testing::TestWithParam<hfstest::ImageInfo> {};

TEST_P(HfsCheck, CleanVolumeChecksClean) {
    auto disk = hfstest::LoadImage(GetParam());
    if (!disk) GTEST_SKIP() << "fixture missing: " << GetParam().name;
    const std::vector<uint8_t> before = disk->bytes;
    auto run = Check(disk.get(), {});
    ASSERT_EQ(run->status, api::OK) << run->Lines();
    EXPECT_EQ(run->result.status, FS_CHECK_CLEAN) << run->Lines();
    EXPECT_TRUE(run->Has("Type of the filesystem is HFS+."));
    EXPECT_TRUE(disk->bytes == before) << "a check without repair wrote to the volume";
    HfsVolumeHeader vh{};
    SwapVolumeHeader(&vh, disk->bytes.data() + 1024);
    // The checker's own counts are compared with the header's fields, which ties the result to
    // values that the volume itself records.
    EXPECT_EQ(run->result.totalClusters, vh.totalBlocks);
    EXPECT_EQ(run->result.freeClusters, vh.freeBlocks);
    EXPECT_EQ(run->result.clusterSize, vh.blockSize);
    EXPECT_EQ(run->result.files, vh.fileCount);
    EXPECT_EQ(run->result.directories, vh.folderCount);
    // Journal bytes have to be present exactly when the journaled attribute is set, so both
    // directions are tested.
    EXPECT_EQ(run->result.journalBytes > 0, (vh.attributes & HFS_ATTR_JOURNALED) != 0);
    // With repair nothing needs doing either.
    auto again = Check(disk.get(), {0, 0, true});
    EXPECT_EQ(again->result.status, FS_CHECK_CLEAN) << again->Lines();
    EXPECT_TRUE(disk->bytes == before) << "a clean volume was rewritten";
}

INSTANTIATE_TEST_SUITE_P(Fixtures, HfsCheck, ::testing::ValuesIn(hfstest::kImages),
                         [](const ::testing::TestParamInfo<hfstest::ImageInfo>& info) {
                             // Test names may hold only letters, digits and underscores, so
                             // "dfvfs-hfsplus.raw" becomes "dfvfs_hfsplus_raw". The cast to
                             // uint8_t is needed because isalnum is undefined for negative values.
                             std::string n = info.param.name;
                             for (char& c : n)
                                 if (!isalnum(uint8_t(c))) c = '_';
                             return n;
                         });

} // namespace

namespace {

// The first folder (below the root) or file record of a fixture.
const CatalogRecord* FirstOf(const std::vector<CatalogRecord>& all, uint16_t kind) {
    // Parent 1 belongs to the root folder's own record, which is passed over. The result points
    // into the given vector, so that must outlive it; null means there is no such record.
    for (const auto& r : all)
        if (r.kind == kind && r.parent != 1) return &r;
    return nullptr;
}

TEST(HfsCheckCatalog, FixturesCheckClean) {
    for (const auto& img : hfstest::kImages) {
        auto disk = hfstest::LoadImage(img);
        // A missing image is passed over here and the others are still checked, where a skip would
        // end the whole test.
        if (!disk) continue;
        auto run = Check(disk.get(), {});
        EXPECT_EQ(run->status, api::OK) << img.name;
        EXPECT_EQ(run->result.status, FS_CHECK_CLEAN) << img.name << "\n" << run->Lines();
    }
}

TEST(HfsCheckCatalog, WrongValenceIsFoundAndSet) {
    auto disk = Fixture("dfvfs-hfsplus.raw");
    if (!disk) GTEST_SKIP() << "fixture missing";
    const auto all = CatalogRecords(*disk);
    const CatalogRecord* folder = FirstOf(all, HFS_REC_FOLDER);
    ASSERT_NE(folder, nullptr);
    // The valence, the number of entries in a folder, is at offset 4 of the folder record. The
    // pointer is used again after the repair, so the test expects the record to be corrected in
    // place.
    uint8_t* valence = disk->bytes.data() + folder->offset + 4;
    const uint32_t right = api::GetBe32(valence);
    api::PutBe32(valence, right + 1);
    char line[600];
    std::snprintf(line, sizeof line, "Incorrect folder \"%s\" valence %u. Should be %u.", folder->name.c_str(),
                  right + 1, right);
    FoundAndRepaired(disk.get(), {line});
    EXPECT_EQ(api::GetBe32(valence), right);
    // The same damage is done a second time so that the lines of the repairing run itself can be
    // examined.
    api::PutBe32(valence, right + 1);
    auto repaired = Check(disk.get(), {0, 0, true});
    EXPECT_TRUE(repaired->Has("Fixing valence error.")) << repaired->Lines();
}

TEST(HfsCheckCatalog, BsdModeAndFolderFlagsAreRepaired) {
    struct Case {
        uint16_t kind;
        uint32_t at;    // offset in the record
        uint16_t value; // 16-bit value written there
        const char* line; // %s: the name
        uint16_t after;   // value after the repair
    };
    // The mode is at 10 within the permissions, which start at 32. 0x41A4 is octal 040644, a
    // directory mode put on a file; 0x81ED is octal 0100755, a regular file's mode put on a
    // folder. A repair clears the whole mode, not only its type bits.
    const Case cases[] = {
        {HFS_REC_FILE, 32 + 10, 0x41A4, "Invalid bsd permissions 40000 of \"%s\".", 0},
        {HFS_REC_FOLDER, 32 + 10, 0x81ED, "Invalid bsd permissions 100000 of \"%s\".", 0},
        {HFS_REC_FOLDER, 2, 0x2, "Catalog flags 0x2 should not have bits kHFSFileLockedMask | kHFSThreadExistsMask.", 0},
    };
    for (const Case& c : cases) {
        auto disk = Fixture("dfvfs-hfsplus.raw");
        if (!disk) GTEST_SKIP() << "fixture missing";
        const auto all = CatalogRecords(*disk);
        const CatalogRecord* r = FirstOf(all, c.kind);
        ASSERT_NE(r, nullptr);
        MemDisk original(disk->bytes.size());
        original.bytes = disk->bytes;
        uint8_t* p = disk->bytes.data() + r->offset + c.at;
        p[0] = uint8_t(c.value >> 8);
        p[1] = uint8_t(c.value);
        char line[600];
        // The third message has no place for a name; printf functions ignore arguments left over.
        std::snprintf(line, sizeof line, c.line, r->name.c_str());
        FoundAndRepaired(disk.get(), {line}, &original);
        EXPECT_EQ(api::GetBe16(p), c.after) << c.line;
    }
}

TEST(HfsCheckCatalog, BadThreadRecordsAreUnrepairable) {
    struct Case {
        uint32_t at;     // offset in the thread record
        uint32_t value;  // 32-bit value written there
        const char* line;
    };
    // Offset 4 of a thread is its parent identifier; 5 is one of the reserved numbers and 0
    // belongs to nothing. The last case writes four bytes at offset 0, which sets the type to 9
    // and clears the reserved field after it.
    const Case cases[] = {
        {4, 5, "Invalid thread parent id 0x5."},
        {4, 0, "Invalid thread parent id 0x0."},
        {0, 0x00090000, "Invalid catalog record type 0x9 of length 0x%x."},
    };
    for (const Case& c : cases) {
        auto disk = Fixture("dfvfs-hfsplus.raw");
        if (!disk) GTEST_SKIP() << "fixture missing";
        const auto all = CatalogRecords(*disk);
        const CatalogRecord* thread = nullptr;
        for (const auto& r : all)
            if (r.kind == HFS_REC_FILE_THREAD && !thread) thread = &r;
        ASSERT_NE(thread, nullptr);
        api::PutBe32(disk->bytes.data() + thread->offset + c.at, c.value);
        char line[128];
        std::snprintf(line, sizeof line, c.line, thread->length);
        const std::vector<uint8_t> before = disk->bytes;
        auto run = Check(disk.get(), {0, 0, true});
        EXPECT_EQ(run->result.status, FS_CHECK_ERRORS) << run->Lines();
        EXPECT_TRUE(run->Has(line)) << line << "\n" << run->Lines();
        // Although a repair was requested, the image must be unchanged byte for byte: an
        // unrepairable catalog forbids partial corrections.
        EXPECT_TRUE(disk->bytes == before);
    }
}

TEST(HfsCheckCatalog, ThreadOfTheWrongKindIsRecreated) {
    auto disk = Fixture("dfvfs-hfsplus.raw");
    if (!disk) GTEST_SKIP() << "fixture missing";
    const auto all = CatalogRecords(*disk);
    const CatalogRecord* folder = nullptr;
    for (const auto& r : all)
        if (r.kind == HFS_REC_FOLDER && r.name == "a_directory") folder = &r;
    ASSERT_NE(folder, nullptr);
    const uint32_t id = api::GetBe32(disk->bytes.data() + folder->offset + 8);
    const CatalogRecord* thread = nullptr;
    for (const auto& r : all)
        if (r.kind == HFS_REC_FOLDER_THREAD && r.parent == id) thread = &r;
    ASSERT_NE(thread, nullptr);
    // Changes the low byte of the type, which makes the folder's thread claim to belong to a file.
    // The checker treats such a thread as missing.
    disk->bytes[thread->offset + 1] = HFS_REC_FILE_THREAD;
    char missing[64];
    std::snprintf(missing, sizeof missing, "Missing thread record 0x%x.", id);
    FoundAndRepaired(disk.get(), {missing});
    bool threadBack = false;
    // The catalog is read anew, because the recreated record need not lie where the old one was.
    for (const auto& r : CatalogRecords(*disk))
        if (r.kind == HFS_REC_FOLDER_THREAD && r.parent == id) threadBack = true;
    EXPECT_TRUE(threadBack);
}

// A has-attributes or has-security flag without attributes is cleared.
TEST(HfsCheckCatalog, AttributeFlagsWithoutAttributesAreCleared) {
    for (const uint8_t flag : {uint8_t(0x4), uint8_t(0x8)}) {
        auto disk = Fixture("dfvfs-hfsplus.raw");
        if (!disk) GTEST_SKIP() << "fixture missing";
        const auto all = CatalogRecords(*disk);
        const CatalogRecord* file = nullptr;
        for (const auto& r : all)
            if (r.kind == HFS_REC_FILE && r.name == "passwords.txt") file = &r;
        ASSERT_NE(file, nullptr);
        // The record's flags are a big-endian 16-bit value at offset 2, so both tested bits are in
        // the byte at offset 3.
        uint8_t* flags = disk->bytes.data() + file->offset + 3;
        // Both bits must be clear beforehand; otherwise setting one would be no damage and the
        // last check could not hold.
        ASSERT_EQ(*flags & 0xC, 0);
        *flags |= flag;
        auto found = Check(disk.get(), {});
        EXPECT_TRUE(found->HasPrefix(flag == 0x4 ? "Incorrect extended attributes count:"
                                                 : "Incorrect security extended attributes count:"))
            << found->Lines();
        FoundAndRepaired(disk.get(), {});
        EXPECT_EQ(*flags & 0xC, 0);
    }
}

// Folder counts are kept on HFSX only: a wrong one is set there and ignored on HFS+.
TEST(HfsCheckCatalog, FolderCountOnlyOnHfsx) {
    for (const char* name : {"hdimac-hfsx.raw", "hdimac-hfsp.raw"}) {
        auto disk = Fixture(name);
        if (!disk) GTEST_SKIP() << "fixture missing";
        const bool hfsx = std::strcmp(name, "hdimac-hfsx.raw") == 0;
        const auto all = CatalogRecords(*disk);
        const CatalogRecord* folder = FirstOf(all, HFS_REC_FOLDER);
        ASSERT_NE(folder, nullptr);
        uint8_t* count = disk->bytes.data() + folder->offset + 84;
        const uint32_t right = api::GetBe32(count);
        api::PutBe32(count, right + 2);
        if (!hfsx) {
            // On plain HFS+ the wrong number is no finding, so there is nothing to repair and the
            // loop goes on.
            EXPECT_EQ(Check(disk.get(), {})->result.status, FS_CHECK_CLEAN) << name;
            continue;
        }
        FoundAndRepaired(disk.get(), {});
        EXPECT_EQ(api::GetBe32(count), right);
    }
}

// "." and ".." (patched over names of the same length in a fresh volume of
// our formatter) move to "dot" or "dotdot", with the first free character
// appended when the plain name is taken; the data stays.
class HfsCheckFresh : public hfstest::FreshVolume {
protected:
    // The unmounted image in memory.
    std::unique_ptr<MemDisk> Image() { return ImageOf(path); }
};

TEST_F(HfsCheckFresh, DotNamesGetNamesOfTheirOwn) {
    Create(32 * hfstest::kMiB, "Names");
    CDir* sub = nullptr;
    ASSERT_EQ(fs->GetRoot()->CreateDir(api::ENC_UTF8, "sub", 3, &sub), api::OK);
    // "a" will become "." and "ab" will become "..". The file "dot" occupies the first replacement
    // name, so that one of them has to take a name with a character appended.
    for (const std::string name : {"a", "ab", "dot"}) {
        CFile* f = nullptr;
        ASSERT_EQ(sub->CreateFile(api::ENC_UTF8, name.data(), name.size(), &f), api::OK);
        const std::string content = "content of " + name;
        const uint64_t at = 0;
        uint64_t done = 0;
        ASSERT_EQ(f->Write(&at, &done, content.data(), content.size()), api::OK);
        ASSERT_EQ(f->Flush(1), api::OK);
    }
    ASSERT_EQ(sub->Flush(1), api::OK);
    Unmount();
    auto image = Image();
    MemDisk& disk = *image;
    ASSERT_EQ(Check(&disk, {})->result.status, FS_CHECK_CLEAN);
    const auto before = OutsideMd5s(disk);

    // The key's name and the thread's name of "a" and "ab" become dots.
    for (const auto& r : CatalogRecords(disk)) {
        // Two places hold each name: the key of the file record and the body of its thread. Both
        // are patched, since changing one alone would add a mismatch between them to the findings.
        const bool record = r.kind == HFS_REC_FILE && (r.name == "a" || r.name == "ab");
        const bool thread = r.kind == HFS_REC_FILE_THREAD;
        // In a key the name follows the 2-byte length and the 4-byte parent; in a thread it
        // follows the type, a reserved field and the parent, 8 bytes in all. It starts with its
        // count of 16-bit units.
        const uint8_t* n = disk.bytes.data() + (record ? r.keyOffset + 6 : r.offset + 8);
        if (!record && !thread) continue;
        const uint32_t units = api::GetBe16(n);
        // Threads carry no name in the selection above, so they are recognised here by their text:
        // exactly "a" or "ab". The thread of "dot" is left alone.
        if (thread && (units > 2 || api::GetBe16(n + 2) != 'a' || (units == 2 && api::GetBe16(n + 4) != 'b'))) continue;
        // Character i is at n + 2 + 2 * i and its low byte one further. The lengths stay the same
        // and the order ".", "..", "dot" matches "a", "ab", "dot", so the keys remain sorted.
        for (uint32_t i = 0; i < units; i++) disk.bytes[(n - disk.bytes.data()) + 3 + 2 * i] = '.';
    }
    auto found = Check(&disk, {});
    EXPECT_EQ(found->result.status, FS_CHECK_ERRORS);
    // The sentence ends with a full stop after the name, so two dots mean the name "." and three
    // mean "..".
    EXPECT_TRUE(found->Has("Illegal name ..")) << found->Lines();
    EXPECT_TRUE(found->Has("Illegal name ...")) << found->Lines();
    auto repaired = Check(&disk, {0, 0, true});
    EXPECT_EQ(repaired->result.status, FS_CHECK_REPAIRED) << repaired->Lines();
    EXPECT_TRUE(repaired->Has("Fixing 2 illegal name errors.")) << repaired->Lines();
    auto recheck = Check(&disk, {});
    EXPECT_EQ(recheck->result.status, FS_CHECK_CLEAN) << recheck->Lines();
    if (!testsupport::HaveTool("fshfsinfo")) GTEST_SKIP() << "fshfsinfo missing";
    const auto after = OutsideMd5s(disk);
    // The plain name "dot" is taken, so the first free character, 0, is appended. "dotdot" is free
    // and used as it is. Equal checksums show that the contents moved along with the names.
    EXPECT_EQ(after.at("/sub/dot0"), before.at("/sub/a"));
    EXPECT_EQ(after.at("/sub/dotdot"), before.at("/sub/ab"));
    EXPECT_EQ(after.at("/sub/dot"), before.at("/sub/dot"));
}

// Deep hierarchies are checked whole; a folder that is its own parent is a
// loop nobody can repair.
TEST_F(HfsCheckFresh, DeepHierarchyAndLoop) {
    Create(32 * hfstest::kMiB, "Deep");
    CDir* at = fs->GetRoot();
    // Each round creates a folder inside the one made before, giving a single chain of 1003 levels
    // that all have the same name.
    for (int i = 0; i < 1003; i++) {
        CDir* next = nullptr;
        ASSERT_EQ(at->CreateDir(api::ENC_UTF8, "d", 1, &next), api::OK) << i;
        at = next;
    }
    ASSERT_EQ(at->Flush(1), api::OK);
    Unmount();
    auto image = Image();
    MemDisk& disk = *image;
    auto deep = Check(&disk, {});
    EXPECT_EQ(deep->result.status, FS_CHECK_CLEAN) << deep->Lines();

    // The first subfolder's record names its own folder as parent.
    const auto records = CatalogRecords(disk);
    const CatalogRecord* first = nullptr;
    for (const auto& r : records)
        if (r.kind == HFS_REC_FOLDER && r.parent == HFS_ID_ROOT_FOLDER && r.name == "d") first = &r;
    ASSERT_NE(first, nullptr);
    const CatalogRecord* child = nullptr;
    // The folder inside the first one is found by its key's parent, which equals the first
    // folder's identifier at offset 8.
    for (const auto& r : records)
        if (r.kind == HFS_REC_FOLDER && r.parent == api::GetBe32(disk.bytes.data() + first->offset + 8)) child = &r;
    ASSERT_NE(child, nullptr);
    // The child's own identifier is overwritten with that of the folder containing it. Going down
    // the tree from there leads back to the same folder without end.
    api::PutBe32(disk.bytes.data() + child->offset + 8, child->parent);
    auto loop = Check(&disk, {0, 0, true});
    // A repair was requested and must give up with errors; it also has to come back at all instead
    // of following the loop.
    EXPECT_EQ(loop->result.status, FS_CHECK_ERRORS) << loop->Lines();
    EXPECT_TRUE(loop->Has("Loop in directory hierarchy.")) << loop->Lines();
}

} // namespace
