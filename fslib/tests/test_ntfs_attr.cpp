// The attribute object: header copies, builders, run loading, frame states,
// retrieval pointers, run walks, and the header check.
#include <gtest/gtest.h>
#include <string>
#include <vector>
#include "capture_log.h"
#include "core/memmgr.h"
#include "fslib/ntfsattr.h"
#include "fslib/ntfsattrlist.h"
#include "fslib/ntfsfile.h"
#include "fslib/spbitmap.h"
#include "maint_test_util.h"
#include "ntfs_test_util.h"

namespace {

using namespace VORN;
using ntfstest::Bytes;
using ntfstest::NonResident;
using ntfstest::Pairs;
using ntfstest::Resident;
using ntfstest::TestVolume;

// An $AttrDef entry.
void AddDef(Bytes& table, uint32_t type, uint32_t flags, int64_t minimum = 0, int64_t maximum = -1) {
    // The old size is the offset of the new entry, and the resize may move the storage, so the
    // writes below take table.data() afresh. The default maximum of -1 is stored as 64 one bits.
    const size_t at = table.size();
    table.resize(at + NTFS_ATTRDEF_SIZE, 0);
    NtfsPut32(table.data() + at + NTFS_ATTRDEF_TYPE, type);
    NtfsPut32(table.data() + at + NTFS_ATTRDEF_FLAGS, flags);
    NtfsPut64(table.data() + at + NTFS_ATTRDEF_MIN, uint64_t(minimum));
    NtfsPut64(table.data() + at + NTFS_ATTRDEF_MAX, uint64_t(maximum));
}

class NtfsAttr : public ::testing::Test {
protected:
    void SetUp() override {
        // Record size is 1024 and cluster size 4096, which is 1 << 12. The 0x10000 clusters put
        // the highest valid LCN at 0xFFFF, a limit that the bad-cluster and bad-runs tests rely
        // on.
        vol.SetGeometry(1024, 4096, 100);
        vol.SetClusterGeometry(4096, 12, 0x10000);
    }
    // Searches the lines captured since the test began, by substring. A match shows that the
    // message was logged at some point, not that the latest call logged it.
    bool Has(const std::string& text) {
        for (const auto& l : cap.stream.lines)
            if (l.find(text) != std::string::npos) return true;
        return false;
    }
    // Record n holding the given headers, loaded as a file.
    CFileRecord* File(uint32_t n, const std::vector<Bytes>& headers) {
        return ntfstest::MakeFile(files, &mm, &vol, n, headers);
    }
    // An attribute object over the file's first header of the type.
    void Open(CAttribute& a, CFileRecord* f, uint32_t type) {
        // The null name asks for the unnamed attribute. A failed ASSERT here returns from this
        // helper alone, so the calling test goes on with an object that was not initialised.
        const uint8_t* h = f->FindAttribute(nullptr, nullptr, type, nullptr, 0, nullptr, nullptr);
        ASSERT_TRUE(h);
        ASSERT_EQ(a.Init(h, f, 0), api::OK);
    }

    // Order matters: vol is built from the addresses of mm and cap.log, and members are destroyed
    // in reverse. The file records therefore go first, while the volume, log and memory manager
    // they use still exist.
    core::TMemMgr mm{nullptr, 0};
    testsupport::CapturedLog cap{"ntfs", 0xFF};
    TestVolume vol{&mm, &cap.log};
    std::vector<std::unique_ptr<CFileRecord>> files;
};

TEST_F(NtfsAttr, InitCopiesTheFirstSegmentOnly) {
    CAttribute a(&mm, &vol);
    const Bytes resident = Resident(0x80, 40);
    ASSERT_EQ(a.Init(resident.data(), nullptr, 0), api::OK);
    EXPECT_EQ(std::memcmp(a.GetHeader(), resident.data(), resident.size()), 0);
    EXPECT_EQ(a.GetRunList(), nullptr);
    // The pairs decode as one run: 0x11 announces one length byte and one offset byte, giving 0x10
    // clusters at LCN 0x20, and the zero ends the list. That fills VCNs 0 to 15. The other bytes
    // are padding that makes the header longer than its fixed part.
    Bytes pairs(200, 0x00);
    pairs[0] = 0x11, pairs[1] = 0x10, pairs[2] = 0x20, pairs[3] = 0;
    const Bytes nr = NonResident(0x80, 0, 15, 0, pairs);
    ASSERT_EQ(a.Init(nr.data(), nullptr, 0), api::OK);
    // The copy ends at the pairs, and its length field says so.
    EXPECT_EQ(std::memcmp(a.GetHeader(), nr.data(), 4), 0);
    // Bytes 4 to 7 are skipped because they hold the length, which the copy rewrites from 264 to
    // 64. The remaining 56 bytes complete the 64-byte fixed part.
    EXPECT_EQ(std::memcmp(a.GetHeader() + 8, nr.data() + 8, 56), 0);
    EXPECT_EQ(NtfsGet32(a.GetHeader() + 4), 64u);
    EXPECT_EQ(NtfsGet32(nr.data() + 4), 64u + 200);
    EXPECT_NE(a.GetRunList(), nullptr);
    EXPECT_FALSE(a.IsDirty());
    // A lowest VCN of 1 marks a continuation segment. Init must start from the segment at VCN 0,
    // so it refuses this one and logs the VCN.
    const Bytes later = NonResident(0x80, 1, 15, 0, pairs);
    EXPECT_EQ(a.Init(later.data(), nullptr, 0), api::ERR_INVALIDARG);
    EXPECT_TRUE(Has("CAttribute nonprimary attribute segment 1"));
}

TEST_F(NtfsAttr, ResidentAndNonResidentBuilders) {
    CAttribute a(&mm, &vol);
    const uint16_t name[5] = {'a', 'b', 'c', 'd', 'e'};
    // The name follows the 24-byte header and is padded to 8 bytes: 3 units take 6 bytes and 4
    // take 8, so both use 8, while 5 take 10 and use 16. The 10-byte value is padded to 16, so the
    // total length is 48, 48 and 56.
    for (auto [units, area] : {std::pair{3u, 8u}, {4u, 8u}, {5u, 16u}}) {
        uint8_t* v = a.InitResident(0x80, "xyz", 3, 10, name, units, 0);
        ASSERT_TRUE(v);
        const uint8_t* h = a.GetHeader();
        EXPECT_EQ(NtfsGet32(h + 4), 24 + area + 16) << units;
        EXPECT_EQ(NtfsGet16(h + 20), 24 + area);
        EXPECT_EQ(NtfsGet16(h + 10), 24);
        EXPECT_EQ(v - h, 24 + area);
        // Three bytes were supplied for a ten-byte value, so the bytes after them must be zero and
        // not leftovers from an earlier build in the same object.
        EXPECT_EQ(std::memcmp(v, "xyz\0\0", 5), 0);
        EXPECT_EQ(h[22], 0);
        EXPECT_TRUE(a.IsDirty());
    }
    // Type 0x30 gets the indexed flag in byte 22, unlike 0x80 above. Without a name, the name
    // offset is stored as 0 instead of 24.
    ASSERT_TRUE(a.InitResident(0x30, nullptr, 0, 68, nullptr, 0, 0));
    EXPECT_EQ(a.GetHeader()[22], 1);
    EXPECT_EQ(NtfsGet16(a.GetHeader() + 10), 0);

    // An empty stream has no last cluster, so its highest VCN is -1, stored as all ones. The pairs
    // offset is 64, right after the fixed header.
    uint8_t* h = a.InitNonResident(0x80, 0, nullptr, 0, 0);
    ASSERT_TRUE(h);
    EXPECT_EQ(NtfsGet64(h + 24), ~0ull);
    EXPECT_EQ(NtfsGet64(h + 40), 0u);
    EXPECT_EQ(NtfsGet16(h + 32), 64);
    // 5000 bytes need two 4096-byte clusters, hence allocated size 8192 and highest VCN 1. The
    // compressed header is 8 bytes longer, so the name starts at 72 and the pairs at 80. Unit 4
    // means frames of 1 << 4 = 16 clusters; the allocated size is not rounded up to a frame here.
    h = a.InitNonResident(0x80, 5000, name, 4, NTFS_ATTR_COMPRESSED);
    EXPECT_EQ(NtfsGet32(h + 4), 80u);
    EXPECT_EQ(NtfsGet16(h + 10), 72);
    EXPECT_EQ(NtfsGet16(h + 32), 80);
    EXPECT_EQ(h[34], 4);
    EXPECT_EQ(NtfsGet64(h + 24), 1u);
    EXPECT_EQ(NtfsGet64(h + 40), 8192u);
    EXPECT_EQ(NtfsGet64(h + 48), 5000u);
    h = a.InitNonResident(0x80, 0, nullptr, 0, NTFS_ATTR_SPARSE);
    EXPECT_EQ(h[34], 4);
    // With this mount option, a sparse attribute gets compression unit 0 instead of 4. The option
    // stays set on the volume for the rest of the test.
    vol.SetOptions(NTFS_MOUNT_SPARSE_UNIT0);
    h = a.InitNonResident(0x80, 0, nullptr, 0, NTFS_ATTR_SPARSE);
    EXPECT_EQ(h[34], 0);
}

TEST_F(NtfsAttr, IndexRoots) {
    CAttribute a(&mm, &vol);
    const uint8_t root[16] = {0x30, 0, 0, 0, 1, 0, 0, 0, 0, 0x10, 0, 0, 1, 0, 0, 0};
    const uint16_t i30[4] = {'$', 'I', '3', '0'};
    ASSERT_EQ(a.InitIndexRoot(root, nullptr, i30, 4, 0), api::OK);
    const uint8_t* h = a.GetHeader();
    const uint8_t* v = h + NtfsGet16(h + 20);
    // The value is the 16-byte root, a 16-byte index header and a 16-byte end entry, 48 in total.
    // The sizes at 0x14 and 0x18 count from the index header, so they are 32. The end entry starts
    // at 0x20, with its length at 0x28 and flags at 0x2C.
    EXPECT_EQ(NtfsGet32(h + 16), 48u);
    EXPECT_EQ(std::memcmp(v, root, 16), 0);
    EXPECT_EQ(NtfsGet32(v + 0x10), 16u);
    EXPECT_EQ(NtfsGet32(v + 0x14), 32u);
    EXPECT_EQ(NtfsGet32(v + 0x18), 32u);
    EXPECT_EQ(NtfsGet16(v + 0x28), 16);
    EXPECT_EQ(NtfsGet16(v + 0x2C), 2);
    const uint64_t child = 7;
    // A child adds 8 bytes to the end entry for its VCN: the entry grows from 16 to 24, the used
    // size from 32 to 40 and the value from 48 to 56. The VCN fills the last 8 bytes, at 0x30, and
    // both flag fields gain the has-children bit.
    ASSERT_EQ(a.InitIndexRoot(root, &child, i30, 4, 0), api::OK);
    h = a.GetHeader();
    v = h + NtfsGet16(h + 20);
    EXPECT_EQ(NtfsGet32(h + 16), 56u);
    EXPECT_EQ(NtfsGet32(v + 0x14), 40u);
    EXPECT_EQ(v[0x1C], 1);
    EXPECT_EQ(NtfsGet16(v + 0x28), 24);
    EXPECT_EQ(NtfsGet16(v + 0x2C), 3);
    EXPECT_EQ(NtfsGet64(v + 0x30), 7u);
    // Reset in place to an empty root without a child, then grow with one.
    uint8_t* reset = a.ResetIndexRoot(nullptr);
    ASSERT_TRUE(reset);
    // Header 24, name 8 and value 48 make 80, which is 0x50. With a child the value is 56 and the
    // total 0x58. The reset returns a pointer to the value and keeps the 16 root bytes and the
    // name.
    EXPECT_EQ(NtfsGet32(a.GetHeader() + 4), 0x48u + 8);
    EXPECT_EQ(NtfsGet32(a.GetHeader() + 16), 0x30u);
    EXPECT_EQ(std::memcmp(reset, root, 16), 0);
    const uint32_t sub = 9;
    // The header may have grown, so the pointer returned by this call replaces the earlier one.
    // The child is passed as 32 bits but stored as a 64-bit VCN.
    reset = a.ResetIndexRoot(&sub);
    EXPECT_EQ(NtfsGet32(a.GetHeader() + 4), 0x48u + 16);
    EXPECT_EQ(NtfsGet64(reset + 0x30), 9u);
    EXPECT_EQ(NtfsGet16(a.GetHeader() + 24), '$');
}

TEST_F(NtfsAttr, BadClusStream) {
    CAttribute a(&mm, &vol);
    // Without ranges the stream is one hole over the whole volume: highest VCN 0xFFFF, data size
    // equal to the volume size and valid size 0. A hole has no LCN, so the lookup below fails.
    ASSERT_EQ(a.InitBadClus(nullptr, false), api::OK);
    const uint8_t* h = a.GetHeader();
    EXPECT_EQ(NtfsGet64(h + 24), 0xFFFFu);
    EXPECT_EQ(NtfsGet64(h + 56), 0u);
    EXPECT_EQ(NtfsGet64(h + 48), 0x10000ull * 4096);
    ASSERT_EQ(a.GetRunList()->GetCount(), 1u);
    uint32_t lcn = 0;
    EXPECT_FALSE(a.VcnToLcn(0, 0x10000, &lcn));
    auto* bitmap = api::CMemBased<CSpBitmap>::New(&mm);
    ASSERT_EQ(bitmap->Init(0x10000, 64, nullptr, nullptr), api::OK);
    vol.SetClusterBitmap(bitmap, 0);
    // Ranges are pairs of byte offset and byte length, ended by a zero pair because no count is
    // passed. Offset 0x5000 is cluster 5 and length 0x2000 is two clusters, so clusters 5 and 6
    // become used in the bitmap and 7 stays free.
    const uint64_t ranges[] = {0x5000, 0x2000, 0, 0};
    ASSERT_EQ(a.InitBadClus(ranges, true), api::OK);
    EXPECT_TRUE(a.VcnToLcn(0, 0x10000, &lcn));
    EXPECT_EQ(lcn, 5u);
    EXPECT_TRUE(bitmap->IsUsed(5, 2));
    EXPECT_TRUE(bitmap->IsFree(7, 1));
    // The offset equals the volume size, so it names cluster 0x10000, one past the last.
    const uint64_t outside[] = {0x10000ull * 4096, 1, 0, 0};
    EXPECT_EQ(a.InitBadClus(outside, false), api::ERR_INVALIDARG);
    // The volume is still pointing at the bitmap, so it must be detached before the bitmap is
    // destroyed.
    vol.SetClusterBitmap(nullptr, 0);
    bitmap->Destroy();
}

TEST_F(NtfsAttr, FrameStatesRetrievalAndWalks) {
    const uint32_t S = CRunList::SPARSE_LCN;
    // The runs are laid out in 16-cluster frames: 5 clusters plus an 11-cluster hole, then a frame
    // that is all hole, then 16 clusters. Together they cover VCNs 0 to 47.
    CFileRecord* f = File(30, {NonResident(0x80, 0, 47, NTFS_ATTR_SPARSE,
                                           Pairs({{5, 100}, {11, S}, {16, S}, {16, 300}}), u"", 48 * 4096)});
    CAttribute a(&mm, &vol);
    Open(a, f, 0x80);
    uint32_t allocated = 9;
    bool compressed = false;
    // A frame is reported as compressed when fewer clusters are allocated than it holds: 5 of 16,
    // then 0 of 16. Frame 2 has all 16 and is stored plain. The odd starting value of allocated
    // exposes a call that never writes it.
    ASSERT_EQ(a.GetFrameState(0, 16, &allocated, &compressed), api::OK);
    EXPECT_EQ(allocated, 5u);
    EXPECT_TRUE(compressed);
    ASSERT_EQ(a.GetFrameState(1, 16, &allocated, &compressed), api::OK);
    EXPECT_EQ(allocated, 0u);
    EXPECT_TRUE(compressed);
    ASSERT_EQ(a.GetFrameState(2, 16, &allocated, &compressed), api::OK);
    EXPECT_EQ(allocated, 16u);
    EXPECT_FALSE(compressed);

    uint8_t rp[8 + 8 * 4];
    uint32_t bytes = 0;
    // The buffer holds a count, then 8-byte entries from offset 8 with the VCN where the run ends
    // and its LCN. The 11- and 16-cluster holes merge, so the second entry ends at 5 + 27 = 32.
    // Two of three entries fit, which gives ERR_MOREDATA with 8 + 2 * 8 = 24 bytes filled.
    EXPECT_EQ(a.GetRetrievalPointers(0, rp, 2, false, &bytes), api::ERR_MOREDATA);
    EXPECT_EQ(NtfsGet32(rp), 2u);
    EXPECT_EQ(bytes, 24u);
    EXPECT_EQ(NtfsGet32(rp + 8), 5u);
    EXPECT_EQ(NtfsGet32(rp + 12), 100u);
    EXPECT_EQ(NtfsGet32(rp + 16), 32u);
    EXPECT_EQ(NtfsGet32(rp + 20), S);
    ASSERT_EQ(a.GetRetrievalPointers(0, rp, 4, true, &bytes), api::OK);
    EXPECT_EQ(NtfsGet32(rp), 3u);
    EXPECT_EQ(bytes, 32u);
    // VCN 48 is one past the end. That is a success with no entries, not an error.
    ASSERT_EQ(a.GetRetrievalPointers(48, rp, 4, true, &bytes), api::OK);
    EXPECT_EQ(NtfsGet32(rp), 0u);

    NtfsRunStats stats{};
    ASSERT_EQ(a.EnumRuns(nullptr, &stats), api::OK);
    // Holes do not count as fragments or clusters: 5 + 16 = 21 clusters in two pieces. The next
    // LCN is one past the last run, 300 + 16 = 316, so the last LCN is 315.
    EXPECT_EQ(stats.fragments, 2u);
    EXPECT_EQ(stats.firstLcn, 100u);
    EXPECT_EQ(stats.nextLcn, 316u);
    EXPECT_EQ(stats.clusters, 21u);
    uint32_t first = 0, last = 0;
    EXPECT_TRUE(a.GetFirstLcn(&first));
    EXPECT_EQ(first, 100u);
    EXPECT_TRUE(a.GetLastLcn(&last));
    EXPECT_EQ(last, 315u);
    ASSERT_EQ(a.LoadAllRuns(), api::OK);
    int calls = 0;
    // The callback's ERR_USERBREAK ends the walk and comes back as the result of EnumRuns. The
    // lambda captures nothing, so its counter travels through the context pointer.
    EXPECT_EQ(a.EnumRuns([](uint32_t, uint32_t, uint32_t, void* c) -> api::status_t {
        return ++*static_cast<int*>(c) == 2 ? api::ERR_USERBREAK : api::OK;
    }, &calls), api::ERR_USERBREAK);
    EXPECT_EQ(calls, 2);

    // Contiguous runs are one fragment.
    CFileRecord* g = File(31, {NonResident(0x80, 0, 19, 0, Pairs({{10, 100}, {10, 110}}), u"", 20 * 4096)});
    CAttribute b(&mm, &vol);
    Open(b, g, 0x80);
    NtfsRunStats one{};
    // The first run covers LCNs 100 to 109 and the second starts at 110, so the walk joins them
    // although they are separate pairs.
    ASSERT_EQ(b.EnumRuns(nullptr, &one), api::OK);
    EXPECT_EQ(one.fragments, 1u);
    EXPECT_EQ(one.clusters, 20u);
}

TEST_F(NtfsAttr, LoadRunsTexts) {
    const uint16_t bad[4] = {'$', 'B', 'a', 'd'};
    CFileRecord* f = File(8, {NonResident(0x80, 0, 9, 0, Pairs({{10, CRunList::SPARSE_LCN}}), u"$Bad", 0x20 * 4096)});
    CAttribute a(&mm, &vol);
    const uint8_t* h = f->FindAttribute(nullptr, nullptr, 0x80, bad, 4, nullptr, nullptr);
    ASSERT_TRUE(h);
    ASSERT_EQ(a.Init(h, f, 0), api::OK);
    uint32_t lcn = 0, length = 0;
    // The header ends at VCN 9, yet VCN 0x10 is answered with a hole. This is the $Bad stream of
    // record 8, whose data size is 0x20 clusters, so 0x20 - 0x10 = 0x10 clusters remain.
    ASSERT_EQ(a.LoadRuns(a.GetRunList(), 0x10, &lcn, &length, nullptr), api::OK);
    EXPECT_EQ(lcn, CRunList::SPARSE_LCN);
    EXPECT_EQ(length, 0x10u);

    CFileRecord* g = File(40, {Resident(0x10, 48), NonResident(0x80, 0, 9, 0, Pairs({{10, 50}}), u"", 0x20 * 4096)});
    CAttribute b(&mm, &vol);
    Open(b, g, 0x80);
    // Record 40 has the same VCN range and data size, but an ordinary stream gets no such
    // allowance, so the VCN is refused. The numbers in these messages are hexadecimal.
    EXPECT_EQ(b.LoadRuns(b.GetRunList(), 0x10, &lcn, &length, nullptr), api::ERR_INVALIDARG);
    EXPECT_TRUE(Has("Vcn 10 is out of attribute [0 - 9]"));
    CAttribute c(&mm, &vol);
    // This header was never inserted in the file. Init accepts it, and the mismatch shows up when
    // LoadRuns looks for type 0xA0 in the record; r=28 is record 40.
    const Bytes missing = NonResident(0xA0, 0, 9, 0, {0});
    ASSERT_EQ(c.Init(missing.data(), g, 0), api::OK);
    EXPECT_EQ(c.LoadRuns(c.GetRunList(), 0, &lcn, &length, nullptr), api::ERR_INCONSISTENT);
    EXPECT_TRUE(Has("Can't find attribute a0 in r=28"));
    CAttribute d(&mm, &vol);
    // The header handed to Init is non-resident, but the attribute of type 0x10 that the file
    // really holds is resident. LoadRuns goes by the one in the file and refuses it.
    Bytes resident = NonResident(0x10, 0, 9, 0, {0});
    ASSERT_EQ(d.Init(resident.data(), g, 0), api::OK);
    EXPECT_EQ(d.LoadRuns(d.GetRunList(), 0, &lcn, &length, nullptr), api::ERR_INCONSISTENT);
    EXPECT_TRUE(Has("LoadRuns attribute 10 in r=28 is resident"));

    // Runs past the volume are refused.
    vol.SetClusterGeometry(4096, 12, 55);
    // The run covers LCNs 50 to 59, but the volume now has just 55 clusters, so the last valid LCN
    // is 54.
    CFileRecord* h2 = File(41, {NonResident(0x80, 0, 9, 0, Pairs({{10, 50}}), u"", 10 * 4096)});
    CAttribute e(&mm, &vol);
    Open(e, h2, 0x80);
    EXPECT_EQ(e.LoadRuns(e.GetRunList(), 0, &lcn, &length, nullptr), api::ERR_INCONSISTENT);
}

TEST_F(NtfsAttr, ClusterCheckMarksUsed) {
    auto* bitmap = api::CMemBased<CSpBitmap>::New(&mm);
    ASSERT_EQ(bitmap->Init(0x10000, 64, nullptr, nullptr), api::OK);
    // Clusters 52 and 53 are already used while the other eight of the run at 50 to 59 are free,
    // so the bitmap disagrees with the file.
    bitmap->MarkUsed(52, 2);
    vol.SetClusterBitmap(bitmap, NTFS_STATE_BITMAP_LOADED);
    CFileRecord* f = File(40, {NonResident(0x80, 0, 9, 0, Pairs({{10, 50}}), u"", 10 * 4096)});
    CAttribute a(&mm, &vol);
    Open(a, f, 0x80);
    EXPECT_FALSE(vol.IsMarkedDirty());
    ASSERT_EQ(a.LoadAllRuns(), api::OK);
    // Loading the runs marks the clusters the bitmap had as free, so that they cannot be handed
    // out again, and flags the volume dirty because the two disagreed.
    EXPECT_TRUE(bitmap->IsUsed(50, 10));
    EXPECT_TRUE(vol.IsMarkedDirty());
    vol.SetClusterBitmap(nullptr, 0);
    bitmap->Destroy();
}

TEST_F(NtfsAttr, SubrecordIsNoFile) {
    CMftRecord r(&mm, &vol);
    const uint64_t base = 5;
    // A base reference of 5 makes record 33 an extension of file 5, so it cannot be loaded as a
    // file itself. A search after the failed load must return null.
    ASSERT_TRUE(r.Format(33, 0, &base));
    ASSERT_EQ(r.Write(), api::OK);
    CFileRecord f(&mm, &vol);
    EXPECT_EQ(f.Load(33), api::ERR_INCONSISTENT);
    EXPECT_EQ(f.FindAttribute(nullptr, nullptr, 0x10, nullptr, 0, nullptr, nullptr), nullptr);
}

class NtfsCheckHeader : public NtfsAttr {
protected:
    void SetUp() override {
        // The override replaces the base SetUp, so it must call it: the run checks depend on the
        // cluster size and count set there.
        NtfsAttr::SetUp();
        Bytes defs;
        // Each entry gives the flags and size limits that CheckHeader looks up by type. Type 0x70
        // is left out so that a test can meet an undefined type.
        AddDef(defs, 0x10, NTFS_ATTRDEF_RESIDENT, 48, 72);
        AddDef(defs, 0x30, NTFS_ATTRDEF_INDEXABLE | NTFS_ATTRDEF_RESIDENT, 68, 578);
        AddDef(defs, 0x40, NTFS_ATTRDEF_RESIDENT, 0, 256);
        AddDef(defs, 0x80, 0);
        AddDef(defs, 0x90, NTFS_ATTRDEF_RESIDENT | NTFS_ATTRDEF_NAMED, 0);
        AddDef(defs, 0xA0, NTFS_ATTRDEF_NAMED);
        vol.SetAttrDef(defs);
    }
    // "" when the header passes, else the message printed.
    std::string Check(const Bytes& h, bool runs = true, uint32_t record = 40) {
        mainttest::RecordingSink sink;
        // Separates four outcomes: passed silently, passed but printed something ("?"), refused
        // without a message ("(none)") and refused with one. Expecting "" therefore also proves
        // that nothing was printed.
        if (CAttribute::CheckHeader(h.data(), &vol, &sink, runs, record)) return sink.lines.empty() ? "" : "?";
        return sink.lines.empty() ? "(none)" : sink.lines.back();
    }
};

TEST_F(NtfsCheckHeader, Rules) {
    EXPECT_EQ(Check(Resident(0x80, 0)), "");
    // 60 lies within the 48 to 72 that the table allows for 0x10, so this refusal comes from a
    // separate rule for the type and not from the table limits.
    EXPECT_EQ(Check(Resident(0x10, 60)), "The standard information is too small.");
    EXPECT_EQ(Check(Resident(0x10, 72)), "");
    EXPECT_EQ(Check(Resident(0x40, 16, u"x")), "Attribute 0x40 should not have a name.");
    Bytes small = Resident(0x80, 0);
    NtfsPut32(small.data() + 4, 8);
    EXPECT_EQ(Check(small), "Attribute 0x80 has too little size 0x8.");
    Bytes code = Resident(0x80, 0);
    code[8] = 2;
    EXPECT_EQ(Check(code), "Attribute 0x80 has invalid resident/nonresident code 2.");
    // The header carries a name, as the table demands for 0xA0, so the residency rule is the one
    // that reports.
    EXPECT_EQ(Check(Resident(0xA0, 8, u"$I30")), "Index allocation should not be resident.");
    EXPECT_EQ(Check(Resident(0x70, 8)), "Attribute 0x70 does not exist in the definition table.");
    EXPECT_EQ(Check(Resident(0x90, 8)), "Attribute 0x90 MUST have a name.");
    EXPECT_EQ(Check(NonResident(0x40, 0, ~0ull, 0, {0})), "Attribute 0x40 MUST be resident.");
    EXPECT_EQ(Check(Resident(0x40, 300)), "Attribute 0x40 has length 0x12c greater than the maximum 0x100.");
    // The explicit length of 3 is needed because building the string from the literal alone would
    // stop at the embedded zero.
    EXPECT_EQ(Check(Resident(0x80, 8, std::u16string(u"a\0b", 3))), "Name of attribute 0x80 contains zero.");
    Bytes corrupt = Resident(0x80, 8);
    // Offset 16 holds the value length. Claiming 100 bytes in a header built for 8 takes the value
    // past the attribute's end.
    NtfsPut32(corrupt.data() + 16, 100);
    EXPECT_EQ(Check(corrupt), "Attribute 0x80 has corrupt resident value.");

    // $FILE_NAME values: 66 + 2n bytes exactly.
    Bytes fn = Resident(0x30, 70, u"", true);
    // The value starts at 24, with the name length at its byte 64 and the name from byte 66. Two
    // characters need 66 + 2 * 2 = 70 bytes, 0x46 in the message, so the 72-byte value below is
    // refused for its two spare bytes.
    fn[24 + 64] = 2;
    NtfsPut16(fn.data() + 24 + 66, 'a');
    NtfsPut16(fn.data() + 24 + 68, 'b');
    EXPECT_EQ(Check(fn), "");
    Bytes longer = Resident(0x30, 72, u"", true);
    longer[24 + 64] = 2;
    EXPECT_EQ(Check(longer), "Corrupt file name attribute. Need 46 bytes, uses 48");
    // Clears the second character in the header that has just passed, so the zero is the one thing
    // wrong with it.
    NtfsPut16(fn.data() + 24 + 68, 0);
    EXPECT_EQ(Check(fn), "File name attribute contains null characters.");
    EXPECT_EQ(Check(Resident(0x30, 70)), "Attribute 0x30 MUST be indexed.");
}

TEST_F(NtfsCheckHeader, NonResidentRules) {
    const Bytes runs = Pairs({{17, 100}});
    // Unit 4 gives frames of 16 clusters, 0x10000 bytes, and 17 clusters are 0x11000 bytes, which
    // is not a multiple. With the runs argument false the same header passes.
    Bytes c = NonResident(0x80, 0, 16, NTFS_ATTR_COMPRESSED, runs, u"", 17 * 4096);
    c[34] = 4;
    EXPECT_EQ(Check(c), "Attribute 0x80 has AllocatedSize 0x11000 not multiple of frame size 0x10000.");
    EXPECT_EQ(Check(c, false), "");
    // The same 17 clusters and unit 4 pass for a sparse stream named $Bad when the record number
    // is 8.
    Bytes bad = NonResident(0x80, 0, 16, NTFS_ATTR_SPARSE, runs, u"$Bad", 17 * 4096);
    bad[34] = 4;
    EXPECT_EQ(Check(bad, true, 8), "");
    // The unit byte stays 0 here. A sparse attribute may have unit 0, but a compressed one needs a
    // real frame size.
    Bytes sparse0 = NonResident(0x80, 0, 15, NTFS_ATTR_SPARSE, Pairs({{16, 100}}), u"", 16 * 4096);
    EXPECT_EQ(Check(sparse0), "");
    Bytes compressed0 = NonResident(0x80, 0, 15, NTFS_ATTR_COMPRESSED, Pairs({{16, 100}}), u"", 16 * 4096);
    EXPECT_EQ(Check(compressed0), "Attribute 0x80 has incorrect compression unit 0.");
    // VCNs 16 to 32 are 17 clusters, matching the run. A continuation segment passes although no
    // data size is given for it.
    Bytes later = NonResident(0x80, 16, 32, 0, Pairs({{17, 100}}));
    EXPECT_EQ(Check(later), "");
    Bytes offset = NonResident(0x80, 0, 16, 0, runs, u"", 17 * 4096);
    NtfsPut16(offset.data() + 32, 56);
    EXPECT_EQ(Check(offset), "Attribute 0x80 has too small offset to runs 0x38.");
    // LCN 0xFFF8 + 17 = 0x10009, which passes the volume's end at 0x10000.
    Bytes past = NonResident(0x80, 0, 16, 0, Pairs({{17, 0xFFF8}}), u"", 17 * 4096);
    EXPECT_EQ(Check(past), "Attribute 0x80 has bad runs.");
    Bytes sizes = NonResident(0x80, 0, 16, 0, runs, u"", 17 * 4096);
    // Offset 56 holds the valid size. Raising it to 18 clusters, 0x12000, puts it above the data
    // and allocated sizes of 0x11000.
    NtfsPut64(sizes.data() + 56, 18 * 4096);
    EXPECT_EQ(Check(sizes), "Attribute 0x80 has inconsistent sizes 0x12000 0x11000 0x11000.");
    // The highest VCN no longer fits in 32 bits. The run list covers just 17 clusters, but the VCN
    // is what gets reported.
    Bytes high = NonResident(0x80, 0, 0x100000000ull, 0, runs, u"", 17 * 4096);
    EXPECT_EQ(Check(high), "Attribute 0x80 has invalid highest vcn 0x100000000.");
}

} // namespace

namespace {

// An unnamed attribute-list entry.
Bytes Entry(uint32_t type, uint64_t lowest, uint32_t record, uint16_t instance) {
    // The fixed part is 26 bytes, rounded up to 32. The name offset is 26 even with no name, and
    // the name length stays zero. The record number goes in the low 32 bits of the reference, and
    // its other bytes stay zero.
    Bytes e(32, 0);
    NtfsPut32(e.data(), type);
    NtfsPut16(e.data() + 4, 32);
    e[7] = 26;
    NtfsPut64(e.data() + 8, lowest);
    NtfsPut32(e.data() + 16, record);
    NtfsPut16(e.data() + 24, instance);
    return e;
}

class NtfsAttrList : public NtfsAttr {
protected:
    // File 40: $STANDARD_INFORMATION and the list in the base record, $DATA in
    // two extents held by records 41 and 42 (and 43 as the list says).
    void Build(const std::vector<Bytes>& entries, uint64_t subBase43 = 40) {
        // The records written below are the same for every list apart from record 43's base, so a
        // test can pass entries that disagree with them.
        Bytes list;
        for (const Bytes& e : entries) list.insert(list.end(), e.begin(), e.end());
        Bytes al = Resident(0x20, uint32_t(list.size()));
        std::memcpy(al.data() + 24, list.data(), list.size());
        CMftRecord base(&mm, &vol), s41(&mm, &vol), s42(&mm, &vol), s43(&mm, &vol);
        ASSERT_TRUE(base.Format(40, 0, nullptr));
        ASSERT_TRUE(base.InsertAttribute(nullptr, Resident(0x10, 48).data(), nullptr));
        ASSERT_TRUE(base.InsertAttribute(nullptr, al.data(), nullptr));
        const uint64_t ref = 40;
        ASSERT_TRUE(s41.Format(41, 0, &ref));
        // The first extent carries the data size of the whole stream, 32 clusters, though its own
        // run holds 16.
        ASSERT_TRUE(s41.InsertAttribute(nullptr, NonResident(0x80, 0, 15, 0, Pairs({{16, 100}}), u"", 32 * 4096).data(),
                                        nullptr));
        ASSERT_TRUE(s42.Format(42, 0, &ref));
        // One run of 0x10 clusters at LCN 0x50. Offsets start again from zero in each extent, so
        // this is not relative to LCN 100 in record 41.
        Bytes second = NonResident(0x80, 16, 31, 0, {0x11, 0x10, 0x50, 0x00});
        ASSERT_TRUE(s42.InsertAttribute(nullptr, second.data(), nullptr));
        ASSERT_TRUE(s43.Format(43, 0, &subBase43));
        ASSERT_TRUE(s43.InsertAttribute(nullptr, Resident(0x40, 16).data(), nullptr));
        for (CMftRecord* r : {&base, &s41, &s42, &s43}) ASSERT_EQ(r->Write(), api::OK);
    }
};

TEST_F(NtfsAttrList, AttributesAcrossSubrecords) {
    Build({Entry(0x10, 0, 40, 0), Entry(0x80, 0, 41, 0), Entry(0x80, 16, 42, 0)});
    CFileRecord f(&mm, &vol);
    ASSERT_EQ(f.Load(40), api::OK);
    ASSERT_NE(f.GetAttrList(), nullptr);
    const uint8_t* h = f.FindAttribute(nullptr, nullptr, 0x80, nullptr, 0, nullptr, nullptr);
    ASSERT_TRUE(h);
    EXPECT_EQ(NtfsGet64(h + 24), 15u);
    const uint64_t later = 16;
    // A null VCN pointer returns the first extent; a pointer to 16 selects the extent whose lowest
    // VCN is 16. FindAttributeForVcn takes a VCN inside an extent instead: 0x18 falls in 16 to 31
    // and 3 in 0 to 15.
    const uint8_t* h2 = f.FindAttribute(nullptr, nullptr, 0x80, nullptr, 0, &later, nullptr);
    ASSERT_TRUE(h2);
    EXPECT_EQ(NtfsGet64(h2 + 16), 16u);
    EXPECT_EQ(f.FindAttributeForVcn(0x80, nullptr, 0, 0x18, nullptr), h2);
    EXPECT_EQ(f.FindAttributeForVcn(0x80, nullptr, 0, 3, nullptr), h);

    CAttribute a(&mm, &vol);
    ASSERT_EQ(a.Init(h, &f, 0), api::OK);
    // The object was initialised from the first extent's header, so the runs of the second must be
    // fetched through the file from record 42.
    ASSERT_EQ(a.LoadAllRuns(), api::OK);
    NtfsRunStats stats{};
    ASSERT_EQ(a.EnumRuns(nullptr, &stats), api::OK);
    EXPECT_EQ(stats.fragments, 2u);
    EXPECT_EQ(stats.clusters, 32u);
    uint32_t last = 0;
    EXPECT_TRUE(a.GetLastLcn(&last));
    // The last LCN follows VCN order, not the highest number: the second extent ends at 0x50 + 15
    // = 0x5F, although the first reaches LCN 115.
    EXPECT_EQ(last, 0x5Fu);
    // Beyond the last extent.
    EXPECT_EQ(f.FindAttributeForVcn(0x80, nullptr, 0, 0x40, nullptr), nullptr);
    EXPECT_TRUE(Has("NonResident attribute 80 does not contains Vcn 40 in question [10-1f]"));
}

TEST_F(NtfsAttrList, HostileLists) {
    // An entry naming a record of another file, and one naming a missing header.
    Build({Entry(0x10, 0, 40, 0), Entry(0x40, 0, 43, 0), Entry(0x80, 0, 41, 7)}, 99);
    CFileRecord f(&mm, &vol);
    // Load accepts such a list; its entries are checked when a search follows them. Record 43 (2b)
    // gives 99 as its base instead of 40, and record 41 (29) has no $DATA with instance 7.
    ASSERT_EQ(f.Load(40), api::OK);
    EXPECT_EQ(f.FindAttribute(nullptr, nullptr, 0x40, nullptr, 0, nullptr, nullptr), nullptr);
    EXPECT_TRUE(Has("No attribute was found in subrecord r=2b of record r=28, type 40, Id 0"));
    EXPECT_EQ(f.FindAttribute(nullptr, nullptr, 0x80, nullptr, 0, nullptr, nullptr), nullptr);
    EXPECT_EQ(f.FindAttributeForVcn(0x80, nullptr, 0, 0, nullptr), nullptr);
    EXPECT_TRUE(Has("Can't find attribute 80 in subrecord 29 of record r=28"));
    // An entry that runs past the list ends the walk with a line.
    Bytes broken = Entry(0x80, 0, 41, 0);
    // The broken entry starts at offset 32 of a 64-byte list but claims 200 bytes. The entry
    // before it is intact, so the walk stops exactly there.
    NtfsPut16(broken.data() + 4, 200);
    Build({Entry(0x10, 0, 40, 0), broken});
    CFileRecord g(&mm, &vol);
    ASSERT_EQ(g.Load(40), api::OK);
    EXPECT_EQ(g.FindAttribute(nullptr, nullptr, 0x80, nullptr, 0, nullptr, nullptr), nullptr);
    EXPECT_TRUE(Has("Invalid attribute list, offset 32, size 64"));
}

} // namespace

namespace {

TEST_F(NtfsAttr, CachedAttributeSlots) {
    CFileRecord* f = File(50, {Resident(0x10, 48), Resident(0x40, 16),
                               NonResident(0x80, 0, 9, 0, Pairs({{10, 50}}), u"", 10 * 4096),
                               Resident(0x80, 8, u"ads")});
    CAttribute *data = nullptr, *again = nullptr, *other = nullptr, *ads = nullptr;
    // Opening the same type and name twice returns the same cached object, so callers share it.
    ASSERT_EQ(f->OpenAttribute(&data, 0x80, nullptr, 0, nullptr, false), api::OK);
    ASSERT_EQ(f->OpenAttribute(&again, 0x80, nullptr, 0, nullptr, false), api::OK);
    EXPECT_EQ(data, again);
    EXPECT_FALSE(data->IsResident());
    ASSERT_EQ(f->OpenAttribute(&other, 0x40, nullptr, 0, nullptr, false), api::OK);
    EXPECT_NE(other, data);
    const uint16_t name[3] = {'a', 'd', 's'};
    // The name is part of the match, so this does not return the unnamed $DATA. The slot of 0x40
    // is taken over, so the pointer in other now shows the "ads" attribute: a cached pointer may
    // change its meaning after a later open.
    ASSERT_EQ(f->OpenAttribute(&ads, 0x80, name, 3, nullptr, false), api::OK);
    EXPECT_EQ(ads, other); // the other slot is reused
    EXPECT_EQ(ads->GetHeader()[NTFS_AH_NAME_LENGTH], 3);
    CAttribute* none = nullptr;
    EXPECT_EQ(f->OpenAttribute(&none, 0xC0, nullptr, 0, nullptr, false), api::ERR_NOFILEEXISTS);
    EXPECT_EQ(none, nullptr);
    // The unnamed $DATA has kept its slot through the reuse and the failed open.
    ASSERT_EQ(f->OpenAttribute(&data, 0x80, nullptr, 0, nullptr, false), api::OK);
    EXPECT_EQ(data, again);
}

} // namespace

namespace {

TEST_F(NtfsAttrList, RemoveAttributesAcrossRecords) {
    Build({Entry(0x10, 0, 40, 0), Entry(0x80, 0, 41, 0), Entry(0x80, 16, 42, 0)});
    CFileRecord f(&mm, &vol);
    ASSERT_EQ(f.Load(40), api::OK);
    ASSERT_EQ(f.RemoveAttributes(0x80, nullptr, 0), api::OK);
    // Three 32-byte entries shrink to one, the entry for 0x10: both extents of the stream leave
    // the list. The list and record 41 are left dirty.
    EXPECT_EQ(f.GetAttrList()->GetLength(), 32u);
    EXPECT_TRUE(f.GetAttrList()->IsDirty());
    EXPECT_EQ(f.FindAttribute(nullptr, nullptr, 0x80, nullptr, 0, nullptr, nullptr), nullptr);
    CMftRecord* sub = nullptr;
    ASSERT_EQ(f.GetSubrecord(41, &sub), api::OK);
    EXPECT_TRUE(sub->IsDirty());
    EXPECT_EQ(sub->NextAttribute(nullptr), nullptr);
    // Without a list only the base record is searched; an indexed name lowers the links.
    CFileRecord* g = File(60, {Resident(0x10, 48), Resident(0x30, 70, u"", true), Resident(0x30, 70, u"", true)});
    // Offset 18 is the link count. It is set to 2 to match the two indexed names, so removing both
    // brings it to 0.
    NtfsPut16(g->GetBase()->GetBuffer() + 18, 2);
    ASSERT_EQ(g->RemoveAttributes(0x30, nullptr, 0), api::OK);
    EXPECT_EQ(NtfsGet16(g->GetBase()->GetBuffer() + 18), 0);
    EXPECT_EQ(g->FindAttribute(nullptr, nullptr, 0x30, nullptr, 0, nullptr, nullptr), nullptr);
    uint8_t outside[64] = {};
    // The pointer lies outside the file's records, so it must be refused before any bytes are
    // moved.
    EXPECT_EQ(g->RemoveAttributeHeader(outside, nullptr), api::ERR_INVALIDARG);
}

} // namespace
