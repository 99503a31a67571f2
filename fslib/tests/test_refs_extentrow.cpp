// When two stream extent rows may be joined.
#include <vector>
#include <gtest/gtest.h>
#include "api/byteorder.h"
#include "fslib/refsextentrow.h"

namespace {

using namespace VORN;

// Checks when two neighbouring extent rows may become one. Record lays the fields of a Row out as
// little-endian bytes, and the tests hand two such records and a RefsChecksumVolume to
// RefsExtentRowsMergeable and compare its yes or no. The table covers flags, adjacency, joined
// count and checksum size; the last test cuts the records short.
struct Row {
    uint64_t volumeCluster;
    uint16_t flags;
    uint64_t streamCluster;
    uint32_t count;
};

// The fields end at byte 24 (offset 20 plus a 4-byte count), so REFS_EXTENT_ROW_HEADER must be at
// least that. No checksum values follow, even in rows whose flags call for them, so the size limit
// has to be judged from the cluster counts.
std::vector<uint8_t> Record(const Row& r) {
    std::vector<uint8_t> b(REFS_EXTENT_ROW_HEADER);
    api::PutLe64(b.data(), r.volumeCluster);
    api::PutLe16(b.data() + 8, r.flags);
    api::PutLe16(b.data() + 10, REFS_EXTENT_ROW_HEADER);
    api::PutLe64(b.data() + 12, r.streamCluster);
    api::PutLe32(b.data() + 20, r.count);
    return b;
}

TEST(RefsExtentRow, MergeRules) {
    // A CRC-64 value covers 16 KiB, which is four clusters on v4k but a quarter of one on v64k:
    // 1792 / 4 and 112 * 4 both give 448 values of 8 bytes, 3584 in all.
    const RefsChecksumVolume v4k{12, 14, 2}, v64k{16, 16, 0};
    struct Case {
        const char* what;
        const RefsChecksumVolume* volume;
        Row row, next;
        bool mergeable;
    };
    // Adjacent rows continue on both sides: 100 + 10 = 110 on the volume, 0 + 10 = 10 in the
    // stream. A joined count of 0x7FFFFFFF + 1 = 0x80000000 has bit 30 clear, so a test of that
    // bit alone would let it through. In the wrap rows 2^64 - 5 plus 10 comes to 5, just where the
    // next row starts, so comparing the sums is not enough.
    const Case cases[] = {
        {"contiguous plain rows", &v4k, {100, 0x50, 0, 10}, {110, 0x50, 10, 5}, true},
        {"data beside reserved", &v4k, {100, 0x50 | 0x800, 0, 10}, {110, 0x40 | 0x20, 10, 5}, false},
        {"data beside no data", &v4k, {100, 0x50, 0, 10}, {110, 0x40, 10, 5}, false},
        {"carried on one only", &v4k, {100, 0x850, 0, 10}, {110, 0x50, 10, 5}, false},
        {"flags differ outside 0x0BB0", &v4k, {100, 0x50 | 0x4000, 0, 10}, {110, 0x50, 10, 5}, true},
        {"tail on the first", &v4k, {100, 0x250, 0, 10}, {110, 0x250, 10, 5}, false},
        {"tail on the second", &v4k, {100, 0x50, 0, 10}, {110, 0x250, 10, 5}, false},
        {"gap in the stream", &v4k, {100, 0x50, 0, 10}, {110, 0x50, 11, 5}, false},
        {"gap on the volume", &v4k, {100, 0x50, 0, 10}, {111, 0x50, 10, 5}, false},
        {"next before the row", &v4k, {110, 0x50, 10, 5}, {100, 0x50, 0, 10}, false},
        {"checksum kinds differ", &v4k, {100, 0xD0, 0, 10}, {110, 0x150, 10, 5}, false},
        {"checksum on one only", &v4k, {100, 0xD0, 0, 10}, {110, 0x50, 10, 5}, false},
        {"both kind bits", &v4k, {100, 0x1D0, 0, 10}, {110, 0x1D0, 10, 5}, false},
        {"joined count 0x7FFFFFFE has bit 30", &v4k, {0, 0x50, 0, 0x3FFFFFFF}, {0x3FFFFFFF, 0x50, 0x3FFFFFFF, 0x3FFFFFFF}, false},
        {"joined count just below bit 30", &v4k, {0, 0x50, 0, 0x20000000}, {0x20000000, 0x50, 0x20000000, 0x1FFFFFFF}, true},
        {"joined count of bit 30", &v4k, {0, 0x50, 0, 0x20000000}, {0x20000000, 0x50, 0x20000000, 0x20000000}, false},
        {"joined count above 0x7FFFFFFE", &v4k, {0, 0x50, 0, 0x7FFFFFFF}, {0x7FFFFFFF, 0x50, 0x7FFFFFFF, 1}, false},
        // 3584 value bytes: 896 CRC-32C values of 4 KiB, 448 CRC-64 values of 16 KiB.
        {"CRC-32C 896 clusters of 4 KiB", &v4k, {100, 0xD0, 0, 800}, {900, 0xD0, 800, 96}, true},
        {"CRC-32C 897 clusters of 4 KiB", &v4k, {100, 0xD0, 0, 800}, {900, 0xD0, 800, 97}, false},
        {"CRC-64 1792 clusters of 4 KiB", &v4k, {100, 0x150, 0, 1000}, {1100, 0x150, 1000, 792}, true},
        {"CRC-64 1793 clusters of 4 KiB", &v4k, {100, 0x150, 0, 1000}, {1100, 0x150, 1000, 793}, false},
        {"CRC-64 112 clusters of 64 KiB", &v64k, {100, 0x150, 0, 100}, {200, 0x150, 100, 12}, true},
        {"CRC-64 113 clusters of 64 KiB", &v64k, {100, 0x150, 0, 100}, {200, 0x150, 100, 13}, false},
        {"stream end wraps", &v4k, {100, 0x50, ~0ull - 4, 10}, {110, 0x50, 5, 5}, false},
        {"volume end wraps", &v4k, {~0ull - 4, 0x50, 0, 10}, {5, 0x50, 10, 5}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::vector<uint8_t> a = Record(c.row), b = Record(c.next);
        EXPECT_EQ(RefsExtentRowsMergeable(a.data(), a.size(), c.volume, b.data(), b.size()), c.mergeable);
    }
}

TEST(RefsExtentRow, ShortRecordsNeverMerge) {
    const RefsChecksumVolume v{12, 14, 2};
    const std::vector<uint8_t> a = Record({100, 0x50, 0, 10}), b = Record({110, 0x50, 10, 5});
    // The whole records must merge first, or the refusals below could have a cause other than the
    // missing byte.
    ASSERT_TRUE(RefsExtentRowsMergeable(a.data(), a.size(), &v, b.data(), b.size()));
    EXPECT_FALSE(RefsExtentRowsMergeable(a.data(), a.size() - 1, &v, b.data(), b.size()));
    EXPECT_FALSE(RefsExtentRowsMergeable(a.data(), a.size(), &v, b.data(), b.size() - 1));
}

} // namespace
