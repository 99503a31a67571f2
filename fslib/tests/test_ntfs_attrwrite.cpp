// Attribute writes and sizes over a memory volume with a cluster bitmap:
// compressed and sparse frames, zeroing, allocation and release, residency
// changes and size changes in journal-sized passes.
#include <gtest/gtest.h>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>
#include "api/status_fs.h"
#include "capture_log.h"
#include "core/memmgr.h"
#include "fslib/lznt1.h"
#include "fslib/ntfsattr.h"
#include "fslib/ntfsfile.h"
#include "fslib/ntfsruns.h"
#include "fslib/spbitmap.h"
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
constexpr uint32_t kClusters = 512;

Bytes Text(size_t n, int seed) {
    Bytes text;
    for (int i = 0; text.size() < n; ++i) {
        const std::string line = "line " + std::to_string((i * 37 + seed) % 1000) + " of a compressed frame\n";
        text.insert(text.end(), line.begin(), line.end());
    }
    text.resize(n);
    return text;
}

Bytes Noise(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    Bytes b(n);
    for (auto& c : b) c = uint8_t(rng());
    return b;
}

uint32_t PackedLength(const Bytes& plain) {
    Bytes packed(kFrame);
    std::vector<uint8_t> work(LZNT1_WORKSPACE_HASH);
    uint32_t length = 0;
    if (Lznt1Compress(nullptr, LZNT1_ENGINE_HASH, plain.data(), uint32_t(plain.size()), packed.data(),
                      uint32_t(packed.size()), &length, work.data()) != LZNT1_OK)
        return kFrame;
    return length;
}

class NtfsAttrWrite : public ntfstest::MemoryVolumeTest<kClusters> {
protected:
    int Lines(const std::string& text) {
        int n = 0;
        for (const auto& l : cap.stream.lines) n += l.find(text) != std::string::npos;
        return n;
    }
    // The cached attribute object of a new file n holding the headers.
    CAttribute* Open(uint32_t n, const std::vector<Bytes>& headers, uint32_t type = 0x80) {
        CAttribute* a = nullptr;
        EXPECT_EQ(ntfstest::MakeFile(files, &mm, &vol, n, headers)->OpenAttribute(&a, type, nullptr, 0, nullptr, false),
                  api::OK);
        return a;
    }
    api::status_t Write(CAttribute& a, uint64_t offset, const Bytes& data) {
        uint64_t done = 0;
        const api::status_t st = a.Write(&offset, data.data(), data.size(), &done, false);
        if (st == api::OK) {
            EXPECT_EQ(done, data.size());
        }
        return st;
    }
    uint32_t FrameClusters(CAttribute& a, uint32_t frame) {
        uint32_t allocated = 0;
        bool compressed = false;
        EXPECT_EQ(a.GetFrameState(frame, 16, &allocated, &compressed), api::OK);
        return allocated;
    }
    static uint64_t Field(CAttribute& a, uint32_t at) { return NtfsGet64(a.GetHeader() + at); }
    // A fresh file's empty compressed (or sparse) $DATA.
    CAttribute* Framed(uint32_t n, uint16_t flags) {
        Bytes h = NonResident(0x80, 0, ~0ull, flags, {});
        h[NTFS_AH_COMPRESSION_UNIT] = 4;
        return Open(n, {Resident(0x10, 48), h});
    }
};

TEST_F(NtfsAttrWrite, CompressedFramesStoredByTheirSize) {
    CAttribute* a = Framed(30, NTFS_ATTR_COMPRESSED);
    const Bytes text = Text(kFrame, 1), noise = Noise(kFrame, 7);
    const uint32_t k = (PackedLength(text) + kCluster - 1) / kCluster;
    ASSERT_LT(k, 15u);
    ASSERT_EQ(Write(*a, 0, text), api::OK);
    ASSERT_EQ(Write(*a, kFrame, noise), api::OK);
    EXPECT_EQ(FrameClusters(*a, 0), k);      // compressed: k clusters, the rest sparse
    EXPECT_EQ(FrameClusters(*a, 1), 16u);    // does not compress: raw
    EXPECT_EQ(Field(*a, NTFS_AH_TOTAL_ALLOCATED), uint64_t(k + 16) * kCluster);
    EXPECT_EQ(Field(*a, NTFS_AH_DATA_SIZE), 2ull * kFrame);
    EXPECT_EQ(bitmap->GetUsedCount(), 16 + k + 16);
    Bytes both = text;
    both.insert(both.end(), noise.begin(), noise.end());
    EXPECT_EQ(ReadAll(*a, 0, 2 * kFrame), both);
    // 64 KiB of zeros at a frame boundary empties the frame.
    ASSERT_EQ(Write(*a, kFrame, Bytes(kFrame, 0)), api::OK);
    EXPECT_EQ(FrameClusters(*a, 1), 0u);
    EXPECT_EQ(Field(*a, NTFS_AH_TOTAL_ALLOCATED), uint64_t(k) * kCluster);
    EXPECT_EQ(bitmap->GetUsedCount(), 16 + k);
    // One byte in the middle: read, patch, recompress; the next one hits the cache.
    ASSERT_EQ(Write(*a, 1000, Bytes{'#'}), api::OK);
    dev.reads.clear();
    ASSERT_EQ(Write(*a, 1001, Bytes{'#'}), api::OK);
    EXPECT_TRUE(dev.reads.empty());
    Bytes expect = text;
    expect[1000] = expect[1001] = '#';
    EXPECT_EQ(ReadAll(*a, 0, kFrame), expect);
    // Zeroing 100 bytes in the middle keeps the rest of the frame.
    ASSERT_EQ(a->ZeroRange(2000, 100), api::OK);
    std::fill(expect.begin() + 2000, expect.begin() + 2100, 0);
    EXPECT_EQ(ReadAll(*a, 0, kFrame), expect);
    // Saved and read back through a fresh record.
    ASSERT_EQ(files.back()->Flush(nullptr, 0), api::OK);
    CFileRecord check(&mm, &vol);
    ASSERT_EQ(check.Load(30), api::OK);
    CAttribute* c = nullptr;
    ASSERT_EQ(check.OpenAttribute(&c, 0x80, nullptr, 0, nullptr, false), api::OK);
    expect.resize(2 * kFrame, 0);
    EXPECT_EQ(ReadAll(*c, 0, 2 * kFrame), expect);
}

TEST_F(NtfsAttrWrite, DamagedFrameIsNeverRewritten) {
    CAttribute* a = Framed(30, NTFS_ATTR_COMPRESSED);
    ASSERT_EQ(Write(*a, 0, Text(kFrame, 2)), api::OK);
    uint32_t lcn = 0;
    ASSERT_TRUE(a->VcnToLcn(0, 1, &lcn));
    dev.Memory()[uint64_t{lcn} * kCluster + 2] = 0xFF;
    ASSERT_EQ(files.back()->Flush(nullptr, 0), api::OK);
    CFileRecord other(&mm, &vol); // another file invalidates the cache
    CAttribute* b = Framed(31, NTFS_ATTR_COMPRESSED);
    ASSERT_EQ(Write(*b, 0, Bytes{1}), api::OK);
    const Bytes before(dev.Memory().begin() + lcn * kCluster, dev.Memory().begin() + (lcn + 1) * kCluster);
    EXPECT_EQ(Write(*a, 5, Bytes{'x'}), api::ERR_DECODE);
    EXPECT_EQ(Bytes(dev.Memory().begin() + lcn * kCluster, dev.Memory().begin() + (lcn + 1) * kCluster), before);
    ReadAll(*a, 0, 10, api::ERR_DECODE);
    EXPECT_GE(Lines("**** Failed to decompress frame 0"), 2);
}

TEST_F(NtfsAttrWrite, SparseWritePastTheEnd) {
    CAttribute* a = Framed(30, NTFS_ATTR_SPARSE);
    ASSERT_EQ(Write(*a, 0, Bytes(100, 'a')), api::OK);
    ASSERT_EQ(Write(*a, 5 * kFrame + 10, Bytes(10, 'b')), api::OK);
    EXPECT_EQ(Field(*a, NTFS_AH_DATA_SIZE), 5ull * kFrame + 20);
    EXPECT_EQ(Field(*a, NTFS_AH_INIT_SIZE), 5ull * kFrame + 20);
    EXPECT_EQ(FrameClusters(*a, 2), 0u); // the zeros between stay holes
    Bytes expect(100, 'a');
    expect.resize(5 * kFrame + 10, 0);
    expect.insert(expect.end(), 10, 'b');
    EXPECT_EQ(ReadAll(*a, 0, 6 * kFrame), expect);
    EXPECT_EQ(Field(*a, NTFS_AH_TOTAL_ALLOCATED), 2ull * kFrame);
}

TEST_F(NtfsAttrWrite, AllocationAndRelease) {
    CAttribute* a = Open(30, {Resident(0x10, 48), NonResident(0x80, 0, 3, 0, Pairs({{4, 100}}), u"", 4 * kCluster)});
    bitmap->MarkUsed(100, 4);
    // Growing a plain file allocates right after its last cluster.
    ASSERT_EQ(a->SetAllocatedSize(6 * kCluster, 0, false), api::OK);
    uint32_t lcn = 0;
    ASSERT_TRUE(a->GetLastLcn(&lcn));
    EXPECT_EQ(lcn, 105u);
    // 10 clusters with 9 free.
    bitmap->MarkUsed(0, kClusters);
    bitmap->MarkFree(300, 9);
    uint32_t given = 99;
    EXPECT_EQ(a->AllocateRange(6, 0, 10, 0, 0, &given), api::ERR_FS_NOCLUSTERS);
    EXPECT_EQ(Lines("Failed to allocate a, free 9"), 1);
    EXPECT_EQ(given, 0u);
    EXPECT_EQ(a->AllocateRange(6, 0, 3, 0, 2, &given), api::ERR_INVALIDARG);
    // Too few free clusters: nothing taken, sizes unchanged.
    ASSERT_EQ(a->SetAllocatedSize(20 * kCluster, 1, false), api::ERR_FS_NOCLUSTERS);
    EXPECT_EQ(Field(*a, NTFS_AH_ALLOCATED_SIZE), 6ull * kCluster);
    EXPECT_TRUE(bitmap->IsFree(300, 9));
    // Releasing clusters the bitmap already shows free marks the volume dirty and still makes them sparse.
    bitmap->MarkFree(100, 2);
    uint32_t released = 0;
    ASSERT_EQ(a->FreeRange(0, 4, &released, false), api::OK);
    EXPECT_EQ(released, 4u);
    EXPECT_TRUE(vol.IsMarkedDirty());
    EXPECT_TRUE(bitmap->IsFree(100, 4));
    uint32_t length = 0;
    ASSERT_TRUE(a->GetRunList()->Lookup(0, &lcn, &length, nullptr, nullptr));
    EXPECT_EQ(lcn, S);
    EXPECT_EQ(length, 4u);
}

TEST_F(NtfsAttrWrite, ResidencyFollowsTheSize) {
    CAttribute* a = Open(30, {Resident(0x10, 48), Resident(0x80, 1, u"", false, 'z')});
    uint64_t total = 0;
    ASSERT_EQ(a->SetSizeEx(1, nullptr, &total, false, false), api::OK); // same size, clean: nothing
    EXPECT_EQ(total, 0u);
    EXPECT_FALSE(a->IsDirty());
    ASSERT_EQ(a->SetSizeEx(2000, nullptr, &total, false, false), api::OK);
    EXPECT_FALSE(a->IsResident());
    EXPECT_EQ(total, kCluster);
    EXPECT_EQ(a->GetRunList()->GetCount(), 1u);
    Bytes expect(2000, 0);
    expect[0] = 'z';
    EXPECT_EQ(ReadAll(*a, 0, 4000), expect);
    ASSERT_EQ(a->SetSizeEx(10, nullptr, &total, false, false), api::OK);
    EXPECT_TRUE(a->IsResident());
    EXPECT_EQ(ReadAll(*a, 0, 100), Bytes(expect.begin(), expect.begin() + 10));
    EXPECT_EQ(bitmap->GetUsedCount(), 16u);
    ASSERT_EQ(files.back()->Flush(nullptr, 0), api::OK);
    // A $FILE_NAME stays resident: one that no longer fits is refused.
    CAttribute* n = Open(31, {Resident(0x10, 48), Resident(0x30, 68, u"", true)}, 0x30);
    EXPECT_EQ(n->SetSizeEx(1000, nullptr, nullptr, false, false), api::ERR_INVALIDARG);
    EXPECT_TRUE(n->IsResident());
}

TEST_F(NtfsAttrWrite, LargeShrinkTakesJournalSizedPasses) {
    // 1 GiB in one run: the bitmap and geometry grow for it (no data I/O happens).
    constexpr uint32_t kGiB = 262144;
    vol.SetClusterGeometry(kCluster, 12, kGiB + 1024);
    IBitmap* big = api::CMemBased<CSpBitmap>::New(&mm);
    ASSERT_EQ(big->Init(kGiB + 1024, 4096, nullptr, nullptr), api::OK);
    big->MarkUsed(1024, kGiB);
    vol.SetClusterBitmap(big, 0);
    CAttribute* a = Open(30, {Resident(0x10, 48),
                              NonResident(0x80, 0, kGiB - 1, 0, Pairs({{kGiB, 1024}}), u"", uint64_t{kGiB} * kCluster)});
    vol.SetJournalActive(true);
    const uint64_t updates = vol.GetUpdateCount();
    ASSERT_EQ(a->SetSizeEx(0, nullptr, nullptr, false, false), api::OK);
    EXPECT_EQ(vol.GetUpdateCount() - updates, 3u);
    EXPECT_EQ(Lines("SetSizeEx r=1e"), 3);
    EXPECT_EQ(big->GetUsedCount(), 0u);
    vol.SetJournalActive(false);
    vol.SetClusterBitmap(bitmap, 0);
    big->Destroy();
}

TEST_F(NtfsAttrWrite, KeepAllocationTrimsAtTheLastClose) {
    CAttribute* a = Open(30, {Resident(0x10, 48), NonResident(0x80, 0, 7, 0, Pairs({{8, 100}}), u"", 8 * kCluster)});
    bitmap->MarkUsed(100, 8);
    ASSERT_EQ(a->SetSizeEx(kCluster, nullptr, nullptr, true, false), api::OK);
    EXPECT_EQ(Field(*a, NTFS_AH_ALLOCATED_SIZE), 8ull * kCluster);
    EXPECT_TRUE(files.back()->GetStateFlags() & NTFS_FR_TRIM_AT_CLOSE);
    ASSERT_EQ(files.back()->Flush(nullptr, 1), api::OK);
    EXPECT_EQ(Field(*a, NTFS_AH_ALLOCATED_SIZE), 1ull * kCluster);
    EXPECT_TRUE(bitmap->IsFree(101, 7));
}

TEST_F(NtfsAttrWrite, MapMarksAndAllocation) {
    FsMapInfo m{};
    CAttribute* r = Open(30, {Resident(0x10, 48), Resident(0x80, 40)});
    ASSERT_EQ(r->Map(5, 10, 0, &m), api::OK);
    EXPECT_EQ(m.deviceOffset, FS_MAP_INLINE);
    EXPECT_EQ(m.length, 40u);
    // Compressed: a compressed frame has no direct location.
    CAttribute* c = Framed(31, NTFS_ATTR_COMPRESSED);
    ASSERT_EQ(Write(*c, 0, Text(kFrame, 3)), api::OK);
    ASSERT_EQ(c->Map(100, 10, 0, &m), api::OK);
    EXPECT_EQ(m.deviceOffset, FS_MAP_COMPRESSED);
    EXPECT_EQ(m.length, kFrame - 100u);
    EXPECT_EQ(c->Map(kFrame, 10, 0, &m), api::ERR_NOTBELOWROOT);
    // Sparse: a hole, then the hole given zeroed clusters and saved.
    CAttribute* s = Open(32, {Resident(0x10, 48),
                              NonResident(0x80, 0, 7, NTFS_ATTR_SPARSE, Pairs({{4, 100}, {4, S}}), u"", 8 * kCluster)});
    bitmap->MarkUsed(100, 4);
    ASSERT_EQ(s->Map(4 * kCluster + 10, 100, 0, &m), api::OK);
    EXPECT_EQ(m.deviceOffset, FS_MAP_HOLE);
    EXPECT_EQ(m.length, 4u * kCluster - 10);
    ASSERT_EQ(s->Map(kCluster + 7, 10, 0, &m), api::OK);
    EXPECT_EQ(m.deviceOffset, int64_t(101) * kCluster + 7);
    EXPECT_EQ(m.runOffset, kCluster + 7u);
    std::fill(dev.Memory().begin(), dev.Memory().end(), 0xAB);
    ASSERT_EQ(s->Map(4 * kCluster, 2 * kCluster, NTFS_MAP_ALLOCATE | NTFS_MAP_ZERO, &m), api::OK);
    EXPECT_EQ(m.flags & FS_MAP_ALLOCATED, FS_MAP_ALLOCATED);
    ASSERT_GE(m.deviceOffset, 0);
    EXPECT_EQ(m.length, 2u * kCluster);
    EXPECT_EQ(Bytes(dev.Memory().begin() + m.deviceOffset, dev.Memory().begin() + m.deviceOffset + 2 * kCluster),
              Bytes(2 * kCluster, 0));
    EXPECT_FALSE(s->IsDirty()); // saved
    EXPECT_EQ(m.size2, 2u * kCluster); // the header started with a total of 0
}

// Found by fuzzing: a sparse header without the compressed-size field (its
// pairs at 64) is saved from a copy that ends there.
TEST_F(NtfsAttrWrite, FramedHeaderWithoutTotalFieldSaves) {
    Bytes h = NonResident(0x80, 0, 15, 0, Pairs({{16, 100}}), u"", 16 * kCluster);
    NtfsPut16(h.data() + NTFS_AH_FLAGS, NTFS_ATTR_SPARSE);
    bitmap->MarkUsed(100, 16);
    CAttribute* a = Open(30, {Resident(0x10, 48), h});
    EXPECT_EQ(NtfsGet32(a->GetHeader() + NTFS_AH_LENGTH), 64u);
    ASSERT_EQ(a->SetAllocatedSize(kCluster, 0, false), api::OK);
    ASSERT_EQ(a->Save(nullptr), api::OK);
    EXPECT_TRUE(bitmap->IsFree(101, 15));
}

// Sizes within a cluster of 2^64 once rounded up to 0 clusters: a grow
// freed every cluster of the file and stored the size; an attribute ends at
// 2^32 clusters, so they and anything past that are refused, nothing changed.
TEST_F(NtfsAttrWrite, SizesPastTheLastVcnAreRefused) {
    CAttribute* a = Open(30, {Resident(0x10, 48), NonResident(0x80, 0, 3, 0, Pairs({{4, 100}}), u"", 4 * kCluster)});
    bitmap->MarkUsed(100, 4);
    for (const bool keep : {false, true})
        for (const uint64_t size : {~0ull, ~0ull - kCluster + 2, (1ull << 44) + 1}) {
            EXPECT_EQ(a->SetAllocatedSize(size, 0, keep), api::ERR_FS_TOOLARGE) << size << " " << keep;
            EXPECT_EQ(Field(*a, NTFS_AH_DATA_SIZE), 4ull * kCluster) << size;
            EXPECT_EQ(Field(*a, NTFS_AH_ALLOCATED_SIZE), 4ull * kCluster) << size;
            EXPECT_TRUE(bitmap->IsUsed(100, 4)) << size;
        }
    EXPECT_EQ(a->SetSizeEx(~0ull, nullptr, nullptr, false, false), api::ERR_FS_TOOLARGE);
    EXPECT_EQ(Field(*a, NTFS_AH_DATA_SIZE), 4ull * kCluster);
    EXPECT_TRUE(bitmap->IsUsed(100, 4));
}

// Found by fuzzing: a run past the volume stays in the run list after its
// segment was refused; releasing it must not walk clusters of no bitmap.
TEST_F(NtfsAttrWrite, RunsPastTheVolumeAreNotReleased) {
    CAttribute* a = Open(30, {Resident(0x10, 48),
                              NonResident(0x80, 0, 99999, 0, Pairs({{100000, 500}}), u"", 100000ull * kCluster)});
    uint32_t lcn = 0, length = 0;
    EXPECT_EQ(a->LoadRuns(a->GetRunList(), 0, &lcn, &length, nullptr), api::ERR_INCONSISTENT);
    EXPECT_EQ(a->FreeRange(0, 100000, nullptr, false), api::ERR_INCONSISTENT);
    EXPECT_EQ(a->SetAllocatedSize(0, 0, false), api::ERR_INCONSISTENT);
    EXPECT_EQ(bitmap->GetUsedCount(), 16u);
}

// An attribute of 2^32 clusters (its runs reach the last VCN): the record keeps
// its whole mapping and maps the new clusters (a save once wrote nothing, the
// cluster count read 0, and said OK; later it refused such an attribute).
TEST_F(NtfsAttrWrite, SaveKeepsAMappingUpToTheLastVcn) {
    const Bytes h = NonResident(0x80, 0, 0xFFFFFFFF, 0, Pairs({{0x80000000, S}, {0x80000000, S}}), u"",
                                uint64_t{1} << 44);
    CFileRecord* f = ntfstest::MakeFile(files, &mm, &vol, 30, {Resident(0x10, 48), h});
    CAttribute* a = nullptr;
    ASSERT_EQ(f->OpenAttribute(&a, 0x80, nullptr, 0, nullptr, false), api::OK);
    ASSERT_EQ(a->GetAllocatedClusters(), uint64_t{1} << 32);
    uint32_t given = 0;
    const api::status_t st = a->AllocateRange(0x10, 0, 4, 0, 0, &given);
    const api::status_t saved = a->Save(nullptr);
    const uint8_t* held = f->FindAttribute(nullptr, nullptr, 0x80, nullptr, 0, nullptr, nullptr);
    ASSERT_NE(held, nullptr);
    EXPECT_EQ(NtfsGet64(held + NTFS_AH_HIGHEST_VCN), 0xFFFFFFFFull) << st << " " << saved;
    CRunList runs(&mm, CRunList::NO_LIMIT);
    const uint32_t pairs = NtfsGet16(held + NTFS_AH_PAIRS_OFFSET);
    ASSERT_EQ(UnPackRuns(&runs, 0, 0, 0xFFFFFFFF, held + pairs, NtfsGet32(held + NTFS_AH_LENGTH) - pairs, nullptr,
                         nullptr, nullptr, nullptr),
              api::OK);
    // Saved, the record mapping the clusters taken.
    uint32_t lcn = 0, left = 0;
    ASSERT_EQ(st, api::OK);
    ASSERT_EQ(given, 4u);
    EXPECT_EQ(saved, api::OK);
    ASSERT_TRUE(runs.Lookup(0x10, &lcn, &left, nullptr, nullptr));
    EXPECT_NE(lcn, S);
    EXPECT_EQ(runs.GetEndVcn(), 0u) << "the mapping reaches the last VCN";
}

} // namespace
