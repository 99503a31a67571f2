// Attribute clusters placed by a caller over a memory volume: given extents,
// the bad-cluster stream, moves (remap-only, broken off, failing), the
// reclaim of a volume's tail and the wipe beyond the valid data.
#include <gtest/gtest.h>
#include <cstring>
#include <memory>
#include <string>
#include <vector>
#include "api/status_fs.h"
#include "capture_log.h"
#include "core/memmgr.h"
#include "fslib/ntfsattr.h"
#include "fslib/ntfsfile.h"
#include "fslib/spbitmap.h"
#include "maint_test_util.h"
#include "ntfs_test_util.h"

namespace {

using namespace VORN;
using ntfstest::Bytes;
using ntfstest::NonResident;
using ntfstest::Pairs;
using ntfstest::ReadAll;
using ntfstest::Resident;

// Runs the cluster operations of CAttribute on a volume held in memory, where a test can inspect
// bytes, bitmap and device requests directly. A test builds a file record from hand-made headers,
// opens its unnamed $DATA (type 0x80), performs an operation and then compares the views that have
// to agree: the VCN to LCN mapping, the volume's bitmap and the data read back. Failures come from
// the device's failWrites and failFromWrite or from a sink that breaks off, and the tests then
// check which clusters are still held.
constexpr uint32_t S = CRunList::SPARSE_LCN;
constexpr uint32_t kCluster = 4096;
constexpr uint32_t kClusters = 2048;

// Builds the list SetExtents takes: a 32-bit count, the 32-bit first VCN, then a pair per extent
// holding the VCN just past its end and its LCN. From start 0, {4, 100}, {6, S}, {9, 200} puts VCN
// 0-3 at 100, makes 4-5 sparse and puts 6-8 at 200.
Bytes Extents(uint32_t start, std::vector<std::pair<uint32_t, uint32_t>> list) {
    Bytes b(8 + 8 * list.size());
    NtfsPut32(b.data(), uint32_t(list.size()));
    NtfsPut32(b.data() + 4, start);
    for (size_t i = 0; i < list.size(); ++i) {
        NtfsPut32(b.data() + 8 + 8 * i, list[i].first);
        NtfsPut32(b.data() + 12 + 8 * i, list[i].second);
    }
    return b;
}

class NtfsAttrExtents : public ntfstest::MemoryVolumeTest<kClusters> {
protected:
    // Failures are reported with EXPECT because gtest's ASSERT macros cannot be used in a function
    // that returns a value.
    CAttribute* Open(uint32_t n, const std::vector<Bytes>& headers) {
        CAttribute* a = nullptr;
        EXPECT_EQ(ntfstest::MakeFile(files, &mm, &vol, n, headers)->OpenAttribute(&a, 0x80, nullptr, 0, nullptr, false),
                  api::OK);
        return a;
    }
    // A plain $DATA of clusters at lcn (marked used) filled with a pattern per cluster.
    CAttribute* Plain(uint32_t n, uint32_t lcn, uint32_t clusters) {
        bitmap->MarkUsed(lcn, clusters);
        // Neighbouring clusters get different letters, so clusters that end up in the wrong order
        // show when the data are compared.
        for (uint32_t c = 0; c < clusters; ++c)
            std::memset(dev.Memory().data() + uint64_t(lcn + c) * kCluster, int('a' + c % 26), kCluster);
        // The highest VCN is inclusive, hence clusters - 1, while the size in bytes covers the
        // full allocation.
        return Open(n, {Resident(0x10, 48), NonResident(0x80, 0, clusters - 1, 0, Pairs({{clusters, lcn}}), u"",
                                                           uint64_t(clusters) * kCluster)});
    }
    uint32_t Lcn(CAttribute* a, uint32_t vcn) {
        uint32_t lcn = 0;
        EXPECT_TRUE(a->VcnToLcn(vcn, 1, &lcn));
        return lcn;
    }
};

TEST_F(NtfsAttrExtents, GivenExtentsAreCheckedThenApplied) {
    // The first list would cover clusters 2044-2047, and 2047 is the one that may not be given
    // away. The second covers 100-103 and 103-106, so cluster 103 would have two owners. In the
    // last, a 12-byte buffer claims 0xFFFFFFFF extents.
    struct Case {
        const char* what;
        Bytes list;
        api::status_t expect;
    } cases[] = {
        {"ends at the volume's last cluster", Extents(0, {{4, kClusters - 4}}), api::ERR_INVALIDARG},
        {"shares a cluster", Extents(0, {{4, 100}, {8, 103}}), api::ERR_INVALIDARG},
        {"repeats an end", Extents(0, {{4, 100}, {4, 200}}), api::ERR_INVALIDARG},
        {"goes backwards", Extents(0, {{4, 100}, {2, 200}}), api::ERR_INVALIDARG},
        {"short buffer", Bytes(12, 0xFF), api::ERR_INVALIDARG},
    };
    uint32_t n = 30;
    for (auto& c : cases) {
        CAttribute* a = Open(n++, {Resident(0x10, 48), Resident(0x80, 0)});
        const uint64_t used = bitmap->GetUsedCount();
        EXPECT_EQ(a->SetExtents(c.list.data(), c.list.size()), c.expect) << c.what;
        // A refused list must leave nothing marked, even when its first extent was acceptable by
        // itself.
        EXPECT_EQ(bitmap->GetUsedCount(), used) << c.what;
    }
    CAttribute* a = Open(n++, {Resident(0x10, 48), Resident(0x80, 0)});
    const Bytes good = Extents(0, {{4, 100}, {6, S}, {9, 200}});
    ASSERT_EQ(a->SetExtents(good.data(), good.size()), api::OK);
    EXPECT_FALSE(a->IsResident());
    // The size spans the two sparse clusters as well: 4 + 2 + 3 = 9.
    EXPECT_EQ(NtfsGet64(a->GetHeader() + NTFS_AH_DATA_SIZE), 9ull * kCluster);
    EXPECT_EQ(Lcn(a, 0), 100u);
    EXPECT_EQ(Lcn(a, 6), 200u);
    EXPECT_TRUE(bitmap->IsUsed(100, 4));
    EXPECT_TRUE(bitmap->IsUsed(200, 3));
    // The fixture starts with 16 clusters in use; the extents add 4 and 3, and the sparse one adds
    // none.
    EXPECT_EQ(bitmap->GetUsedCount(), 16u + 7u);
    // The last cluster but one is the last usable one.
    CAttribute* edge = Open(n++, {Resident(0x10, 48), Resident(0x80, 0)});
    const Bytes last = Extents(0, {{1, kClusters - 2}});
    EXPECT_EQ(edge->SetExtents(last.data(), last.size()), api::OK);
}

TEST_F(NtfsAttrExtents, BadClusterStreamMapsRangesOntoThemselves) {
    CAttribute* a = Open(8, {Resident(0x10, 48), NonResident(0x80, 0, 0, NTFS_ATTR_SPARSE, Pairs({{1, S}}))});
    // Ranges are pairs of byte offset and byte length, closed by a pair of zeros. A range that
    // touches part of a cluster takes all of it: one byte at offset 10 of cluster 300 maps the
    // whole cluster.
    const uint64_t ranges[] = {100ull * kCluster, 2 * kCluster, 300ull * kCluster + 10, 1, 0, 0};
    ASSERT_EQ(a->AppendExtents(kClusters, ranges), api::OK);
    EXPECT_EQ(Lcn(a, 100), 100u);
    EXPECT_EQ(Lcn(a, 101), 101u);
    EXPECT_EQ(Lcn(a, 300), 300u);
    // VCN 102-299, the 198 clusters between the two ranges, remain a hole.
    EXPECT_FALSE(a->VcnToLcn(102, 198, nullptr));
    EXPECT_TRUE(bitmap->IsUsed(100, 2));
    EXPECT_TRUE(bitmap->IsUsed(300, 1));
    // The stream spans the whole volume whatever the ranges are, so that a VCN in it equals the
    // LCN it stands for.
    EXPECT_EQ(NtfsGet64(a->GetHeader() + NTFS_AH_HIGHEST_VCN), kClusters - 1ull);
    // The range starts at cluster 2048, one past the last cluster of the volume.
    const uint64_t outside[] = {uint64_t(kClusters) * kCluster, kCluster, 0, 0};
    CAttribute* b = Open(31, {Resident(0x10, 48), NonResident(0x80, 0, 0, NTFS_ATTR_SPARSE, Pairs({{1, S}}))});
    EXPECT_EQ(b->AppendExtents(kClusters, outside), api::ERR_INVALIDARG);
}

TEST_F(NtfsAttrExtents, RemapOnlyMoveTouchesNoData) {
    CAttribute* a = Plain(30, 100, 0x300);
    // Both logs are emptied so that the checks below see the move's requests and not those of the
    // setup.
    dev.reads.clear();
    dev.writes.clear();
    mainttest::RecordingSink sink;
    // A remap changes the runs and the bitmap but copies nothing, so it needs no buffer.
    ASSERT_EQ(a->MoveClusters(0, 1000, 0x300, &sink, nullptr, 0, true), api::OK);
    EXPECT_TRUE(dev.reads.empty());
    EXPECT_TRUE(dev.writes.empty());
    EXPECT_EQ(Lcn(a, 0), 1000u);
    EXPECT_EQ(Lcn(a, 0x2FF), 1000u + 0x2FF);
    EXPECT_TRUE(bitmap->IsFree(100, 0x300));
    EXPECT_TRUE(bitmap->IsUsed(1000, 0x300));
    EXPECT_EQ(sink.position, 0x300u);
    EXPECT_TRUE(a->IsDirty());
    // The attribute ends at VCN 0x2FF, so two clusters from there reach one past its end.
    EXPECT_EQ(a->MoveClusters(0x2FF, 1500, 2, nullptr, nullptr, 0, true), api::ERR_INVALIDARG);
}

TEST_F(NtfsAttrExtents, BrokenMoveKeepsWhatMoved) {
    CAttribute* a = Plain(30, 100, 8);
    const Bytes before = ReadAll(*a, 0, 8 * kCluster);
    mainttest::RecordingSink sink;
    // The four-cluster buffer splits the move into two pieces, and the sink breaks it off after
    // the first. VCN 0-3 then lie at 500-503 while VCN 4-7 keep 104-107, and each piece owns its
    // clusters just once.
    sink.breakAfter = 0;
    Bytes buffer(4 * kCluster);
    EXPECT_EQ(a->MoveClusters(0, 500, 8, &sink, buffer.data(), 4, false), api::ERR_USERBREAK);
    EXPECT_EQ(Lcn(a, 0), 500u);
    EXPECT_EQ(Lcn(a, 3), 503u);
    EXPECT_EQ(Lcn(a, 4), 104u);
    EXPECT_TRUE(bitmap->IsFree(100, 4));
    EXPECT_TRUE(bitmap->IsUsed(104, 4));
    EXPECT_TRUE(bitmap->IsUsed(500, 4));
    EXPECT_TRUE(bitmap->IsFree(504, 4));
    EXPECT_EQ(ReadAll(*a, 0, 8 * kCluster), before);
}

TEST_F(NtfsAttrExtents, FailedMoveLeavesEverythingInPlace) {
    CAttribute* a = Plain(30, 100, 8);
    const uint64_t used = bitmap->GetUsedCount();
    dev.failWrites = api::ERR_WRITE;
    Bytes buffer(2 * kCluster);
    // The very first write fails, so the target clusters have to be given back and the old runs
    // stay valid.
    EXPECT_EQ(a->MoveClusters(0, 500, 8, nullptr, buffer.data(), 2, false), api::ERR_WRITE);
    dev.failWrites = api::OK;
    EXPECT_EQ(Lcn(a, 0), 100u);
    EXPECT_TRUE(bitmap->IsUsed(100, 8));
    EXPECT_TRUE(bitmap->IsFree(500, 8));
    EXPECT_EQ(bitmap->GetUsedCount(), used);
}

TEST_F(NtfsAttrExtents, ReclaimMovesTheTailBelowTheLimit) {
    CAttribute* a = Plain(30, 1800, 6);
    const Bytes before = ReadAll(*a, 0, 6 * kCluster);
    mainttest::RecordingSink sink;
    NtfsShrinkContext ctx;
    // The file occupies 1800-1805. With the limit at 1802 the first two clusters may stay, and the
    // four from 1802 on have to move.
    ctx.limit = 1802;
    ctx.fileName = "/tail";
    ctx.announce = true;
    ASSERT_EQ(a->Reclaim(&sink, &ctx), api::OK);
    EXPECT_EQ(ctx.moved, 4u);
    EXPECT_TRUE(sink.Has("Reclaiming \"/tail\"."));
    EXPECT_EQ(Lcn(a, 0), 1800u);
    EXPECT_LT(Lcn(a, 2), 1802u);
    EXPECT_TRUE(bitmap->IsFree(1802, 4));
    EXPECT_EQ(ReadAll(*a, 0, 6 * kCluster), before);
    // Read back from the record: the new runs were saved.
    CFileRecord again(&mm, &vol);
    ASSERT_EQ(again.Load(30), api::OK);
    CAttribute* b = nullptr;
    ASSERT_EQ(again.OpenAttribute(&b, 0x80, nullptr, 0, nullptr, false), api::OK);
    EXPECT_EQ(ReadAll(*b, 0, 6 * kCluster), before);
}

TEST_F(NtfsAttrExtents, FailedReclaimUndoesItsMoves) {
    // Below the limit only two free runs: the tail moves in two pieces.
    bitmap->MarkUsed(16, 100 - 16);
    // Of clusters 16-99 this leaves three separate pairs free, exactly the six clusters the file
    // needs.
    for (uint32_t at : {50u, 60u, 70u}) bitmap->MarkFree(at, 2);
    CAttribute* a = Plain(30, 1800, 6);
    const uint64_t used = bitmap->GetUsedCount();
    Bytes buffer(kCluster);
    NtfsShrinkContext ctx;
    ctx.limit = 100;
    ctx.fileName = "/tail";
    ctx.buffer = buffer.data();
    ctx.bufferClusters = 1;
    // The first piece is written, the second meets a device error.
    dev.writes.clear();
    // With a one-cluster buffer each cluster is a write of its own. Three succeed and the fourth
    // fails, so one pair has been moved completely and the next is half copied.
    dev.failFromWrite = 3;
    EXPECT_EQ(a->Reclaim(nullptr, &ctx), api::ERR_WRITE);
    dev.failFromWrite = -1;
    // The failed write is logged too. None follows it: the old clusters still hold their data, so
    // undoing takes only the mapping and the bitmap.
    EXPECT_EQ(dev.writes.size(), 4u);
    EXPECT_EQ(bitmap->GetUsedCount(), used);
    EXPECT_TRUE(bitmap->IsUsed(1800, 6));
    for (uint32_t at : {50u, 60u, 70u}) {
        EXPECT_TRUE(bitmap->IsFree(at, 2)) << at;
    }
    EXPECT_FALSE(a->IsDirty());
}

TEST_F(NtfsAttrExtents, ReclaimRefusesAFragmentedMft) {
    // Everything below the limit is taken but two clusters: 8 records of 1 KiB.
    bitmap->MarkUsed(16, 100 - 16);
    bitmap->MarkFree(50, 2);
    CAttribute* a = Plain(0, 1000, 8);
    const uint64_t used = bitmap->GetUsedCount();
    mainttest::RecordingSink sink;
    NtfsShrinkContext ctx;
    ctx.limit = 100;
    ctx.fileName = "$MFT";
    // The refusal has to come before anything changes, as the unchanged bitmap and the clean
    // attribute show.
    EXPECT_EQ(a->Reclaim(&sink, &ctx), api::ERR_FS_BADSTATE);
    ASSERT_EQ(sink.asks.size(), 1u);
    EXPECT_EQ(sink.asks[0], "New $MFT will be too fragmented. Defragment volume and try again.");
    EXPECT_EQ(bitmap->GetUsedCount(), used);
    EXPECT_TRUE(bitmap->IsUsed(1000, 8));
    EXPECT_FALSE(a->IsDirty());
}

TEST_F(NtfsAttrExtents, WipeCoversOnlyTheBytesPastTheValidData) {
    CAttribute* a = Plain(30, 100, 2);
    // Of the 8192 allocated bytes 5000 are valid, so the wipe starts 904 bytes into the second
    // cluster and covers 3192 bytes.
    NtfsPut64(a->GetHeader() + NTFS_AH_INIT_SIZE, 5000);
    const Bytes image = dev.Memory();
    bool wiped = false;
    ASSERT_EQ(a->WipeUnused(nullptr, nullptr, nullptr, &wiped), api::OK);
    EXPECT_TRUE(wiped);
    const Bytes& now = dev.Memory();
    // Comparing the whole device also catches a write that strays outside the attribute.
    for (uint64_t i = 0; i < now.size(); ++i) {
        const bool inside = i >= 100ull * kCluster + 5000 && i < 102ull * kCluster;
        if (inside) {
            ASSERT_EQ(now[i], 0) << i;
        } else {
            ASSERT_EQ(now[i], image[i]) << i;
        }
    }
    // Valid up to the allocation: nothing to do.
    CAttribute* full = Plain(31, 200, 2);
    dev.writes.clear();
    // wiped still holds true from the first call, so this also shows that the call resets it.
    ASSERT_EQ(full->WipeUnused(nullptr, nullptr, nullptr, &wiped), api::OK);
    EXPECT_FALSE(wiped);
    EXPECT_TRUE(dev.writes.empty());
}

TEST_F(NtfsAttrExtents, WipeRangeFinishesAndReportsAWriteFailure) {
    mainttest::RecordingSink sink;
    Bytes buffer(2 * kCluster, 0);
    dev.failWrites = api::ERR_WRITE;
    // Five clusters with a two-cluster buffer take three writes: 100-101, 102-103 and 104. A
    // failure does not end the loop, yet the error is still returned at the end.
    EXPECT_EQ(vol.WipeRange(&sink, 100, 5, buffer.data(), 2, nullptr, nullptr), api::ERR_WRITE);
    EXPECT_EQ(dev.writes.size(), 3u);
    // The range is half open and in hexadecimal: 0x64 to 0x66 means clusters 100 and 101.
    EXPECT_TRUE(sink.Has("Can't wipe range [0x64-0x66), Error 0xa000100d."));
    dev.failWrites = api::OK;
    // A user break, unlike a write error, ends the wipe at once, after one of the three writes.
    sink.breakAfter = 1;
    dev.writes.clear();
    EXPECT_EQ(vol.WipeRange(&sink, 100, 5, buffer.data(), 2, nullptr, nullptr), api::ERR_USERBREAK);
    EXPECT_EQ(dev.writes.size(), 1u);
}

} // namespace
