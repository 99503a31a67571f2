// ReFS v3 node reads and writes through the volume's cluster I/O over a
// memory device: a real page verified against its real reference, our own
// nodes written, read back and damaged, and a dump's reads cluster by cluster.
#include <cstring>
#include <string>
#include <vector>
#include <gtest/gtest.h>
#include "api/byteorder.h"
#include "core/memmgr.h"
#include "fslib/crc.h"
#include "fslib/refsnodeio.h"
#include "fslib/refsstatus.h"
#include "imagedevice.h"
#include "wholefile.h"

namespace {

using Bytes = std::vector<uint8_t>;
using namespace VORN;
using testsupport::ImageDevice;

struct Volume : CmsVolumeIo {
    Volume(ImageDevice* dev, uint8_t shift) {
        memMgr = &mm;
        device = dev;
        clusterShift = shift;
        checksum = shift == 12 ? RefsChecksumVolume{12, 14, 2} : RefsChecksumVolume{16, 16, 0};
    }
    core::TMemMgr mm{nullptr, 0};
};

// Virtual addresses as the node's header names them; physical ones where the
// device holds them (the container translation is not ours here).
RefsNodeLocation Place(const uint64_t virt[4], const uint64_t phys[4], uint32_t clusters, uint64_t id) {
    RefsNodeLocation w{};
    for (int i = 0; i < 4; ++i) {
        w.addresses[i] = virt[i];
        w.physical[i] = phys[i];
    }
    w.clusters = clusters;
    w.identity[1] = id;
    return w;
}

TEST(RefsNodeIo, RealPageAgainstItsReference) {
    const std::string dir = std::string(BC_FIXTURES_DIR) + "/refs/";
    const Bytes page = testsupport::ReadWhole<Bytes>(dir + "refsfor-refs_v314_dir_0x600_root.bin");
    const Bytes objects = testsupport::ReadWhole<Bytes>(dir + "refsfor-refs_v314_object_table_0x600.bin");
    if (page.size() != 16384 || objects.size() != 16384) GTEST_SKIP() << "the ReFS page fixtures are missing";
    // The object table's last row is id (0, 0x600); its reference lies at 32 of the value.
    CmsNodeView ih;
    ASSERT_EQ(RefsParseNode(objects.data(), objects.size(), &ih), api::OK);
    RefsIndexEntry e;
    ASSERT_EQ(RefsIndexEntryAt(objects.data(), objects.size(), ih.count - 1, &e), api::OK);
    ASSERT_EQ(api::GetLe64(objects.data() + e.keyAt + 8), 0x600u);
    RefsPageReference ref;
    ASSERT_EQ(RefsParsePageReference(objects.data() + e.valueAt + 32, e.valueLength - 32, &ref), api::OK);

    Bytes disk(12 * 4096, 0);
    std::copy(page.begin(), page.end(), disk.begin() + 4 * 4096);
    ImageDevice dev(disk);
    Volume v(&dev, 12);
    v.volumeSignature = 0x936E6F4C;
    const uint64_t virt[4] = {0x13A00, 0x13A01, 0x13A02, 0x13A03}, phys[4] = {4, 5, 6, 7};
    RefsNodeLocation where = Place(virt, phys, 4, 0x600);
    uint8_t* block = nullptr;
    ASSERT_EQ(RefsLoadNode(&v, where, &ref, true, &block), api::OK);
    EXPECT_EQ(std::memcmp(block, page.data(), page.size()), 0);
    v.memMgr->Free(block);
    // Four adjacent clusters: one read of all of them.
    ASSERT_EQ(dev.reads.size(), 1u);
    EXPECT_EQ(dev.reads[0], std::make_pair(uint64_t{4} * 4096, uint64_t{4} * 4096));

    struct Bad {
        const char* what;
        size_t flip;          // byte of the device flipped, or 0
        uint64_t identity;
        uint32_t signature;
        uint32_t length;      // checksum bytes the reference claims
    };
    for (const Bad& b : {Bad{"page byte", 4 * 4096 + 5000, 0x600, 0x936E6F4C, 8},
                         Bad{"last byte", 8 * 4096 - 1, 0x600, 0x936E6F4C, 8},
                         Bad{"identity", 0, 0x601, 0x936E6F4C, 8},
                         Bad{"volume signature", 0, 0x600, 0xF890EC89, 8},
                         Bad{"values for two chunks", 0, 0x600, 0x936E6F4C, 16}}) {
        SCOPED_TRACE(b.what);
        ImageDevice bad(disk);
        if (b.flip) bad.Memory()[b.flip] ^= 0x01;
        Volume w(&bad, 12);
        w.volumeSignature = b.signature;
        RefsPageReference r = ref;
        r.length = b.length;
        const Bytes values(32, 0); // room for the longer claim
        if (b.length != 8) r.values = values.data();
        EXPECT_EQ(RefsLoadNode(&w, Place(virt, phys, 4, b.identity), &r, true, &block), api::ERR_INCONSISTENT);
        EXPECT_EQ(block, nullptr);
    }
}

// The real page's CRC-64, as its real reference stores it, is what both
// CRC-64 paths compute: the folded one and the tables.
TEST(RefsNodeIo, RealPageCrc64ByBothPaths) {
    const std::string dir = std::string(BC_FIXTURES_DIR) + "/refs/";
    const Bytes page = testsupport::ReadWhole<Bytes>(dir + "refsfor-refs_v314_dir_0x600_root.bin");
    const Bytes objects = testsupport::ReadWhole<Bytes>(dir + "refsfor-refs_v314_object_table_0x600.bin");
    if (page.size() != 16384 || objects.size() != 16384) GTEST_SKIP() << "the ReFS page fixtures are missing";
    CmsNodeView ih;
    ASSERT_EQ(RefsParseNode(objects.data(), objects.size(), &ih), api::OK);
    RefsIndexEntry e;
    ASSERT_EQ(RefsIndexEntryAt(objects.data(), objects.size(), ih.count - 1, &e), api::OK);
    RefsPageReference ref;
    ASSERT_EQ(RefsParsePageReference(objects.data() + e.valueAt + 32, e.valueLength - 32, &ref), api::OK);
    ASSERT_EQ(ref.type, REFS_CHECKSUM_CRC64);
    ASSERT_EQ(ref.length, 8u);
    const uint64_t stored = api::GetLe64(ref.values);
    EXPECT_EQ(Crc64(page.data(), page.size()), stored);
    EXPECT_EQ(Crc64Portable(page.data(), page.size()), stored);
}

TEST(RefsNodeIo, WriteReadBackAndDamage) {
    struct Geometry {
        uint8_t shift;
        uint32_t clusters;
        uint8_t type;
    };
    for (const Geometry g : {Geometry{12, 4, REFS_CHECKSUM_CRC64}, Geometry{12, 4, REFS_CHECKSUM_CRC32C},
                             Geometry{16, 1, REFS_CHECKSUM_CRC64}}) {
        SCOPED_TRACE(testing::Message() << "cluster shift " << int(g.shift) << " type " << int(g.type));
        const uint64_t cluster = uint64_t{1} << g.shift;
        ImageDevice dev(Bytes(8 * cluster, 0));
        Volume v(&dev, g.shift);
        v.volumeSignature = 0x11223344;
        v.headerCounter = 300; // stored capped at 255
        v.sequence[0] = 7;
        v.sequence[1] = 9;
        const uint64_t virt[4] = {0x500, g.clusters > 1 ? 0x501u : 0u, g.clusters > 1 ? 0x502u : 0u,
                                  g.clusters > 1 ? 0x503u : 0u};
        const uint64_t phys[4] = {2, 3, 5, 6}; // two runs on the device
        const RefsNodeLocation where = Place(virt, phys, g.clusters, 0x700);
        uint8_t* block = nullptr;
        ASSERT_EQ(RefsLoadNode(&v, where, nullptr, false, &block), api::OK);
        RefsBlockHeader h;
        ASSERT_TRUE(RefsReadBlockHeader(block, 80, &h));
        EXPECT_EQ(h.signature, REFS_NODE_SIGNATURE);
        EXPECT_EQ(h.counter, 255);
        EXPECT_EQ(h.sequence[1], 9u);
        EXPECT_EQ(h.addresses[0], 0x500u);
        EXPECT_EQ(h.identity[1], 0x700u);
        EXPECT_EQ(block[80], 0); // the body starts zeroed
        const uint64_t bytes = uint64_t{g.clusters} << g.shift;
        for (uint64_t i = 80; i < bytes; i += 97) block[i] = uint8_t(i);
        uint8_t refBytes[40 + 64];
        const uint32_t refSize = RefsMakePageReference(&v, where, block, g.type, refBytes);
        EXPECT_EQ(refSize, g.type == REFS_CHECKSUM_CRC64 ? 48u : 56u);
        ASSERT_EQ(RefsWriteNodeClusters(&v, where, block), api::OK);
        // One write per run of adjacent clusters: (2, 3) and (5, 6), or the one cluster.
        const std::vector<std::pair<uint64_t, uint64_t>> runs =
            g.clusters > 1 ? std::vector<std::pair<uint64_t, uint64_t>>{{2 * cluster, 2 * cluster},
                                                                          {5 * cluster, 2 * cluster}}
                           : std::vector<std::pair<uint64_t, uint64_t>>{{2 * cluster, cluster}};
        ASSERT_EQ(dev.writes, runs);
        // Each run's bytes where the device holds them, the second run from
        // the block's third cluster on.
        for (uint32_t c = 0; c < g.clusters; ++c)
            EXPECT_EQ(std::memcmp(dev.Memory().data() + phys[c] * cluster, block + c * cluster, cluster), 0) << c;

        RefsPageReference ref;
        ASSERT_EQ(RefsParsePageReference(refBytes, refSize, &ref), api::OK);
        uint8_t* back = nullptr;
        const size_t reads = dev.reads.size();
        ASSERT_EQ(RefsLoadNode(&v, where, &ref, true, &back), api::OK);
        EXPECT_EQ(dev.reads.size() - reads, runs.size());   // one read per run, as written
        EXPECT_EQ(std::memcmp(back, block, bytes), 0);
        v.memMgr->Free(back);
        dev.Memory()[phys[g.clusters - 1] * cluster + 123] ^= 0x80;
        EXPECT_EQ(RefsLoadNode(&v, where, &ref, true, &back), api::ERR_INCONSISTENT);
        // The header against the location: signature, version, volume
        // signature, each address and the identity refused on their own.
        EXPECT_EQ(RefsCheckNodeHeader(&v, block, bytes, where), api::OK);
        for (uint32_t at : {0u, 4u, 12u, 32u, 40u, 48u, 56u, 64u, 72u}) {
            Bytes copy(block, block + bytes);
            copy[at] ^= 1;
            EXPECT_EQ(RefsCheckNodeHeader(&v, copy.data(), bytes, where), REFS_CHECKSUM_MISMATCH) << at;
        }
        v.memMgr->Free(block);
    }
}

TEST(RefsNodeIo, ClusterIoModesAndFailures) {
    ImageDevice dev(Bytes(8 * 4096, 0xAB));
    Volume v(&dev, 12);
    uint8_t buf[4096];
    const uint64_t at = 4096;
    EXPECT_EQ(v.ClusterIo(&at, 4096, buf, 5), api::ERR_INVALIDARG);
    EXPECT_EQ(v.ClusterIo(&at, 4096, buf, REFS_IO_NONE), api::OK);
    EXPECT_TRUE(dev.reads.empty());
    v.readOnly = true;
    std::memset(buf, 0, sizeof(buf));
    EXPECT_EQ(v.ClusterIo(&at, 4096, buf, REFS_IO_WRITE), api::OK);
    EXPECT_TRUE(dev.writes.empty());
    // A read-only volume still reads (it once answered success with the
    // buffer untouched).
    EXPECT_EQ(v.ClusterIo(&at, 4096, buf, REFS_IO_READ), api::OK);
    EXPECT_EQ(dev.reads.size(), 1u);
    EXPECT_EQ(buf[0], 0xAB);
    EXPECT_EQ(buf[4095], 0xAB);
    v.readOnly = false;

    // No clusters, and a read past the device.
    const uint64_t virt[4] = {1, 2, 3, 4}, phys[4] = {6, 7, 8, 9};
    uint8_t* block = nullptr;
    EXPECT_EQ(RefsLoadNode(&v, Place(virt, phys, 0, 1), nullptr, true, &block), api::ERR_INVALIDARG);
    EXPECT_EQ(RefsLoadNode(&v, Place(virt, phys, 4, 1), nullptr, true, &block), api::ERR_READ);
    EXPECT_EQ(block, nullptr);
    // A write stops at the first failing run.
    const uint64_t apart[4] = {1, 3, 5, 7};
    Bytes node(16384, 0);
    dev.failFromWrite = 2;
    EXPECT_EQ(RefsWriteNodeClusters(&v, Place(virt, apart, 4, 1), node.data()), api::ERR_WRITE);
    EXPECT_EQ(dev.writes.size(), 3u);
    // Adjacent clusters go as one request, and its failure is the node's.
    const uint64_t adjacent[4] = {1, 2, 3, 4};
    dev.writes.clear();
    dev.failFromWrite = 0;
    EXPECT_EQ(RefsWriteNodeClusters(&v, Place(virt, adjacent, 4, 1), node.data()), api::ERR_WRITE);
    EXPECT_EQ(dev.writes, (std::vector<std::pair<uint64_t, uint64_t>>{{4096, 16384}}));
}

// A dump reads a node one cluster at a time even where its clusters are
// adjacent, so the clusters inside the dump's range are marked and only
// the one past it counts as outside.
TEST(RefsNodeIo, DumpReadsEachClusterOnItsOwn) {
    ImageDevice dev(Bytes(8 * 4096, 0));
    Volume v(&dev, 12);
    const uint64_t virt[4] = {0x600, 0x601, 0x602, 0x603}, phys[4] = {4, 5, 6, 7};
    const RefsNodeLocation where = Place(virt, phys, 4, 0x42);
    uint8_t* block = nullptr;
    ASSERT_EQ(RefsLoadNode(&v, where, nullptr, false, &block), api::OK);
    ASSERT_EQ(RefsWriteNodeClusters(&v, where, block), api::OK);
    v.memMgr->Free(block);
    uint8_t bitmap[1] = {};
    v.dumpBitmap = bitmap;
    v.dumpClusters = 7;
    ASSERT_EQ(RefsLoadNode(&v, where, nullptr, true, &block), api::OK);
    v.memMgr->Free(block);
    EXPECT_EQ(dev.reads, (std::vector<std::pair<uint64_t, uint64_t>>{
                             {4 * 4096, 4096}, {5 * 4096, 4096}, {6 * 4096, 4096}, {7 * 4096, 4096}}));
    EXPECT_EQ(bitmap[0], 0x70);
    EXPECT_EQ(v.outsideReads, 1u);
    // Without a dump the same node is one read.
    v.dumpBitmap = nullptr;
    dev.reads.clear();
    ASSERT_EQ(RefsLoadNode(&v, where, nullptr, true, &block), api::OK);
    v.memMgr->Free(block);
    EXPECT_EQ(dev.reads, (std::vector<std::pair<uint64_t, uint64_t>>{{4 * 4096, 16384}}));
}

} // namespace
