// Attribute data reads: resident, plain, sparse and LZNT1-compressed values,
// the initialized-size tail, encrypted values, the frame cache and damaged
// frames, over a memory volume.
#include <gtest/gtest.h>
#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>
#include "capture_log.h"
#include "core/memmgr.h"
#include "fslib/lznt1.h"
#include "fslib/ntfsattr.h"
#include "fslib/ntfsattrbitmap.h"
#include "fslib/ntfsfile.h"
#include "ntfs_test_util.h"

namespace {

using namespace VORN;
using ntfstest::Bytes;
using ntfstest::ReadAll;
using ntfstest::NonResident;
using ntfstest::Pairs;
using ntfstest::Resident;

constexpr uint32_t S = CRunList::SPARSE_LCN;
constexpr uint32_t kCluster = 4096;
constexpr uint32_t kFrame = 16 * kCluster;

class NtfsAttrData : public ::testing::Test {
protected:
    void SetUp() override {
        // Cluster c of the device holds bytes (c * 7 + i) & 0xFF.
        for (size_t i = 0; i < dev.Memory().size(); ++i) dev.Memory()[i] = uint8_t(i / kCluster * 7 + i);
        vol.SetGeometry(1024, kCluster, 100);
        vol.SetClusterGeometry(kCluster, 12, 128);
        ASSERT_EQ(vol.Attach(&dev), api::OK);
    }
    bool Has(const std::string& text) {
        for (const auto& l : cap.stream.lines)
            if (l.find(text) != std::string::npos) return true;
        return false;
    }
    // An attribute over the only header of a new file record n.
    std::unique_ptr<CAttribute> Open(uint32_t n, Bytes header) {
        CMftRecord r(&mm, &vol);
        EXPECT_TRUE(r.Format(n, 0, nullptr));
        EXPECT_TRUE(r.InsertAttribute(nullptr, header.data(), nullptr));
        EXPECT_EQ(r.Write(), api::OK);
        files.push_back(std::make_unique<CFileRecord>(&mm, &vol));
        EXPECT_EQ(files.back()->Load(n), api::OK);
        auto a = std::make_unique<CAttribute>(&mm, &vol);
        const uint8_t* h = files.back()->FindAttribute(nullptr, nullptr, NtfsGet32(header.data()), nullptr, 0,
                                                       nullptr, nullptr);
        EXPECT_TRUE(h);
        if (h) {
            EXPECT_EQ(a->Init(h, files.back().get(), 0), api::OK);
        }
        return a;
    }
    static Bytes Sized(Bytes h, uint64_t allocated, uint64_t size, uint64_t initialized, uint8_t unit = 0) {
        NtfsPut64(h.data() + NTFS_AH_ALLOCATED_SIZE, allocated);
        NtfsPut64(h.data() + NTFS_AH_DATA_SIZE, size);
        NtfsPut64(h.data() + NTFS_AH_INIT_SIZE, initialized);
        h[NTFS_AH_COMPRESSION_UNIT] = unit;
        return h;
    }
    Bytes DeviceBytes(uint32_t lcn, uint64_t length) {
        return Bytes(dev.Memory().begin() + uint64_t{lcn} * kCluster, dev.Memory().begin() + lcn * kCluster + length);
    }
    // Stores a compressed frame at lcn; returns its clusters.
    uint32_t StoreCompressed(const Bytes& plain, uint32_t lcn) {
        Bytes packed(kFrame);
        std::vector<uint8_t> work(LZNT1_WORKSPACE_HASH);
        uint32_t length = 0;
        EXPECT_EQ(Lznt1Compress(nullptr, LZNT1_ENGINE_HASH, plain.data(), uint32_t(plain.size()), packed.data(),
                                uint32_t(packed.size()), &length, work.data()),
                  LZNT1_OK);
        const uint32_t clusters = (length + kCluster - 1) / kCluster;
        EXPECT_LT(clusters, 16u);
        std::fill(dev.Memory().begin() + lcn * kCluster, dev.Memory().begin() + (lcn + clusters) * kCluster, 0);
        std::copy(packed.begin(), packed.begin() + length, dev.Memory().begin() + lcn * kCluster);
        return clusters;
    }

    core::TMemMgr mm{nullptr, 0};
    testsupport::CapturedLog cap{"ntfs", 0xFF};
    ntfstest::ImageDevice dev{Bytes(128 * kCluster)};
    ntfstest::TestVolume vol{&mm, &cap.log};
    std::vector<std::unique_ptr<CFileRecord>> files;
};

TEST_F(NtfsAttrData, ResidentAndEncryptedValues) {
    auto a = Open(30, Resident(0x80, 10, u"", false, 0x5A));
    EXPECT_EQ(ReadAll(*a, 4, 100), Bytes(6, 0x5A));
    EXPECT_TRUE(ReadAll(*a, 10, 5).empty());
    Bytes empty = Resident(0x80, 0);
    NtfsPut16(empty.data() + NTFS_AH_FLAGS, 0x4000);
    EXPECT_TRUE(ReadAll(*Open(31, empty), 0, 10).empty());
    Bytes secret = Resident(0x80, 10);
    NtfsPut16(secret.data() + NTFS_AH_FLAGS, 0x4000);
    ReadAll(*Open(32, secret), 0, 10, api::ERR_INCONSISTENT);
    // Non-resident ciphertext reads raw up to the allocated size, past the data size.
    Bytes raw = Sized(NonResident(0x80, 0, 1, 0x4000, Pairs({{2, 20}})), 2 * kCluster, 100, 100);
    const Bytes cipher = DeviceBytes(20, 2 * kCluster);
    EXPECT_EQ(ReadAll(*Open(33, raw), 50, 3 * kCluster), Bytes(cipher.begin() + 50, cipher.end()));
}

TEST_F(NtfsAttrData, PlainAndSparseWithInitializedTail) {
    // 2 clusters at 10, a hole of 2, 1 cluster at 40; initialized to 4.5 clusters, data to 4.75.
    const uint64_t size = 4 * kCluster + 3 * kCluster / 4, init = 4 * kCluster + kCluster / 2;
    auto a = Open(30, Sized(NonResident(0x80, 0, 4, NTFS_ATTR_SPARSE, Pairs({{2, 10}, {2, S}, {1, 40}})), 5 * kCluster,
                            size, init));
    Bytes expect = DeviceBytes(10, 2 * kCluster);
    expect.resize(4 * kCluster, 0);
    Bytes tail = DeviceBytes(40, kCluster / 2);
    expect.insert(expect.end(), tail.begin(), tail.end());
    expect.resize(size, 0);
    EXPECT_EQ(ReadAll(*a, 0, 1 << 20), expect);
    EXPECT_EQ(ReadAll(*a, 100, 3 * kCluster), Bytes(expect.begin() + 100, expect.begin() + 100 + 3 * kCluster));
    // At or past the data size: nothing, successfully; past the initialized size: zeros without I/O.
    EXPECT_TRUE(ReadAll(*a, size, 10).empty());
    EXPECT_TRUE(ReadAll(*a, size + 5000, 10).empty());
    dev.reads.clear();
    EXPECT_EQ(ReadAll(*a, init, 100), Bytes(100, 0));
    EXPECT_TRUE(dev.reads.empty());
}

TEST_F(NtfsAttrData, RunsPastTheVolumeAreRefused) {
    auto a = Open(30, Sized(NonResident(0x80, 0, 3, 0, Pairs({{4, 126}})), 4 * kCluster, 4 * kCluster, 4 * kCluster));
    ReadAll(*a, 0, 100, api::ERR_INCONSISTENT);
    uint64_t at = 0;
    Bytes b(100);
    EXPECT_EQ(a->ReadWriteClusters(&at, b.data(), b.size(), true), api::ERR_INCONSISTENT);
}

TEST_F(NtfsAttrData, CompressedFramesAndTheCache) {
    Bytes text;
    for (int i = 0; text.size() < kFrame; ++i) {
        const std::string line = "line " + std::to_string(i * 37 % 1000) + " of the compressed frame\n";
        text.insert(text.end(), line.begin(), line.end());
    }
    text.resize(kFrame);
    // Frame 0 compressed at 20, frame 1 empty, frame 2 raw at 60 (ending inside the frame).
    const uint32_t k = StoreCompressed(text, 20);
    const uint64_t size = 2 * kFrame + 5000;
    Bytes header = Sized(NonResident(0x80, 0, 47, NTFS_ATTR_COMPRESSED, Pairs({{k, 20}, {16 - k, S}, {16, S}, {16, 60}})),
                         3 * kFrame, size, size, 4);
    auto a = Open(30, header);
    Bytes expect = text;
    expect.resize(2 * kFrame, 0);
    Bytes raw = DeviceBytes(60, 5000);
    expect.insert(expect.end(), raw.begin(), raw.end());
    EXPECT_EQ(ReadAll(*a, 0, size), expect);
    // One byte, then its neighbour: the second comes from the cached frame.
    EXPECT_EQ(ReadAll(*a, 1000, 1), Bytes(1, text[1000]));
    dev.reads.clear();
    EXPECT_EQ(ReadAll(*a, 1001, 1), Bytes(1, text[1001]));
    EXPECT_TRUE(dev.reads.empty());
    // A damaged stream is an error, never data; the cache is invalid after it.
    dev.Memory()[20 * kCluster + 2] = 0xFF; // the first token a back-reference: before the chunk's start
    auto b = Open(31, header);
    ReadAll(*b, 0, 100, api::ERR_DECODE);
    EXPECT_TRUE(Has("**** Failed to decompress frame 0"));
    dev.reads.clear();
    ReadAll(*b, 0, 100, api::ERR_DECODE);
    EXPECT_FALSE(dev.reads.empty());
}

TEST_F(NtfsAttrData, CompressionNeedsUnitFourAndSmallClusters) {
    Bytes header = Sized(NonResident(0x80, 0, 15, NTFS_ATTR_COMPRESSED, Pairs({{16, 20}})), kFrame, kFrame, kFrame, 4);
    vol.SetClusterGeometry(8192, 13, 64);
    ReadAll(*Open(30, header), 0, 100, api::ERR_WRITE);
    vol.SetClusterGeometry(kCluster, 12, 128);
    header[NTFS_AH_COMPRESSION_UNIT] = 3;
    ReadAll(*Open(31, header), 0, 100, api::ERR_WRITE);
}

TEST_F(NtfsAttrData, WritesWithinThePresentSize) {
    auto r = Open(30, Resident(0x80, 10, u"", false, 0x11));
    uint64_t at = 2, done = 0;
    ASSERT_EQ(r->Write(&at, "abc", 3, &done, false), api::OK);
    EXPECT_EQ(done, 3u);
    EXPECT_TRUE(r->IsDirty());
    EXPECT_EQ(ReadAll(*r, 0, 10), (Bytes{0x11, 0x11, 'a', 'b', 'c', 0x11, 0x11, 0x11, 0x11, 0x11}));
    at = 8;
    ASSERT_EQ(r->Write(&at, "abc", 3, &done, false), api::OK); // a resident value grows in place
    EXPECT_EQ(ReadAll(*r, 8, 10), (Bytes{'a', 'b', 'c'}));

    // Plain: 4 clusters at 10, initialized to 100 bytes; a write at 9000 zeroes [100, 9000) first.
    auto a = Open(31, Sized(NonResident(0x80, 0, 3, 0, Pairs({{4, 10}})), 4 * kCluster, 4 * kCluster, 100));
    const Bytes head = DeviceBytes(10, 100), text(500, 'x');
    at = 9000;
    ASSERT_EQ(a->Write(&at, text.data(), text.size(), &done, false), api::OK);
    EXPECT_EQ(NtfsGet64(a->GetHeader() + NTFS_AH_INIT_SIZE), 9500u);
    Bytes expect = head;
    expect.resize(9000, 0);
    expect.insert(expect.end(), text.begin(), text.end());
    EXPECT_EQ(ReadAll(*a, 0, 9500), expect);
    EXPECT_EQ(DeviceBytes(10, 9500), expect);
    // 0xFF over 64 KiB from a cluster boundary: cluster-sized pieces.
    auto b = Open(32, Sized(NonResident(0x80, 0, 15, 0, Pairs({{16, 60}})), kFrame, kFrame, kFrame));
    dev.writes.clear();
    ASSERT_EQ(b->FillRange(0, kFrame, 0xFF, 0), api::OK);
    EXPECT_EQ(dev.writes.size(), 16u);
    for (auto [offset, length] : dev.writes) EXPECT_EQ(length, kCluster);
    EXPECT_EQ(DeviceBytes(60, kFrame), Bytes(kFrame, 0xFF));
}

TEST_F(NtfsAttrData, ResidentBitmaps) {
    auto z = Open(30, Resident(0xB0, 8));
    EXPECT_EQ(AttrBitmapFindLastUsed(z.get()), NTFS_NO_BIT);
    EXPECT_EQ(AttrBitmapFindFirstFree(z.get()), 0u);
    EXPECT_EQ(AttrBitmapFindNextUsed(64, z.get()), NTFS_NO_BIT); // past the end
    EXPECT_TRUE(AttrBitmapSetBit(0, z.get()));
    EXPECT_EQ(AttrBitmapFindLastUsed(z.get()), 0u);
    EXPECT_TRUE(AttrBitmapSetBit(1, z.get()));
    EXPECT_TRUE(AttrBitmapSetBit(42, z.get()));
    EXPECT_FALSE(AttrBitmapSetBit(64, z.get()));
    EXPECT_EQ(AttrBitmapFindFirstFree(z.get()), 2u);
    EXPECT_EQ(AttrBitmapFindNextUsed(2, z.get()), 42u);
    EXPECT_EQ(AttrBitmapFindLastUsed(z.get()), 42u);
    EXPECT_FALSE(AttrBitmapTestFree(42, z.get()));
    EXPECT_TRUE(AttrBitmapClearBit(42, z.get()));
    EXPECT_TRUE(AttrBitmapTestFree(42, z.get()));
    EXPECT_FALSE(AttrBitmapTestFree(64, z.get()));
    EXPECT_EQ(z->GetHeader()[NtfsGet16(z->GetHeader() + NTFS_AH_VALUE_OFFSET)], 0x03);
    // A value laid over the header's own fields is refused, never changed.
    Bytes overlap = Resident(0xB0, 8);
    NtfsPut16(overlap.data() + NTFS_AH_VALUE_OFFSET, 0);
    auto o = Open(31, Resident(0xB0, 8));
    std::memcpy(o->GetHeader(), overlap.data(), overlap.size());
    EXPECT_FALSE(AttrBitmapSetBit(64, o.get()));
    EXPECT_EQ(o->GetHeader()[NTFS_AH_NONRESIDENT], 0);
    ReadAll(*o, 0, 8, api::ERR_INCONSISTENT);
}

TEST_F(NtfsAttrData, NonResidentBitmaps) {
    // Three clusters at 50, data 3 clusters minus 96 bytes, initialized to 100 bytes of ones.
    const uint64_t size = 3 * kCluster - 96;
    std::fill(dev.Memory().begin() + 50 * kCluster, dev.Memory().begin() + 50 * kCluster + 100, 0xFF);
    auto a = Open(30, Sized(NonResident(0xB0, 0, 2, 0, Pairs({{3, 50}})), 3 * kCluster, size, 100));
    EXPECT_EQ(AttrBitmapFindFirstFree(a.get()), 800u);
    EXPECT_EQ(AttrBitmapFindLastUsed(a.get()), 799u);
    EXPECT_EQ(AttrBitmapFindNextUsed(100, a.get()), 100u);
    EXPECT_EQ(AttrBitmapFindNextUsed(800, a.get()), NTFS_NO_BIT);
    // Clearing between the initialized and the data size: nothing to do.
    dev.writes.clear();
    EXPECT_TRUE(AttrBitmapClearBit(900, a.get()));
    EXPECT_TRUE(AttrBitmapTestFree(900, a.get()));
    EXPECT_TRUE(dev.writes.empty());
    EXPECT_FALSE(AttrBitmapTestFree(size * 8, a.get()));
    // A bit in the first cluster past the initialized size: zeros to the cluster's end.
    EXPECT_TRUE(AttrBitmapSetBit(2000 * 8 + 3, a.get()));
    EXPECT_EQ(NtfsGet64(a->GetHeader() + NTFS_AH_INIT_SIZE), kCluster);
    Bytes first = DeviceBytes(50, kCluster);
    EXPECT_EQ(first[2000], 0x08);
    EXPECT_EQ(std::count(first.begin() + 100, first.end(), 0), kCluster - 101);
    // Two clusters on: the one between is zeroed, the initialized size ends at the data size.
    EXPECT_TRUE(AttrBitmapSetBit((2 * kCluster + 5) * 8, a.get()));
    EXPECT_EQ(NtfsGet64(a->GetHeader() + NTFS_AH_INIT_SIZE), size);
    EXPECT_EQ(DeviceBytes(51, kCluster), Bytes(kCluster, 0));
    EXPECT_EQ(dev.Memory()[52 * kCluster + 5], 0x01);
    EXPECT_EQ(AttrBitmapFindLastUsed(a.get()), (2 * kCluster + 5) * 8);
    EXPECT_EQ(AttrBitmapFindNextUsed(801, a.get()), 2000u * 8 + 3);
    EXPECT_EQ(AttrBitmapFindFirstFree(a.get()), 800u);
    EXPECT_TRUE(AttrBitmapClearBit(2000 * 8 + 3, a.get()));
    EXPECT_EQ(dev.Memory()[50 * kCluster + 2000], 0);
    EXPECT_FALSE(AttrBitmapSetBit(size * 8, a.get()));
    // Full up to a data size that equals the initialized size: no clear bit.
    std::fill(dev.Memory().begin() + 60 * kCluster, dev.Memory().begin() + 61 * kCluster, 0xFF);
    auto full = Open(31, Sized(NonResident(0xB0, 0, 0, 0, Pairs({{1, 60}})), kCluster, 64, 64));
    EXPECT_EQ(AttrBitmapFindFirstFree(full.get()), NTFS_NO_BIT);
    EXPECT_EQ(AttrBitmapFindLastUsed(full.get()), 64u * 8 - 1);
    // The storage read of a window past the data size leaves no stale bytes.
    Bytes window(256, 0xEE);
    uint64_t at = 0;
    ASSERT_EQ(AttrBitmapStorage.read(full.get(), &at, 256, window.data()), api::OK);
    EXPECT_EQ(std::count(window.begin(), window.end(), 0xFF), 64);
    EXPECT_EQ(std::count(window.begin(), window.end(), 0), 192);
}

} // namespace
