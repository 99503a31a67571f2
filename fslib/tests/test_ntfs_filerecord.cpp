// File records over a memory volume: references and retention, the flush
// list, created and deleted attributes, deleting a whole file, and the flush
// with its order, name updates, re-entry and subrecord release.
#include <gtest/gtest.h>
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>
#include "api/status_fs.h"
#include "capture_log.h"
#include "core/memmgr.h"
#include "fslib/ntfsattr.h"
#include "fslib/ntfsattrlist.h"
#include "fslib/ntfsfile.h"
#include "fslib/spbitmap.h"
#include "ntfs_test_util.h"

namespace {

using namespace VORN;
using ntfstest::Bytes;
using ntfstest::NonResident;
using ntfstest::Pairs;
using ntfstest::Resident;

constexpr uint32_t kCluster = 4096;

// A $FILE_NAME value naming parent.
Bytes FileName(uint32_t parent) {
    Bytes h = Resident(0x30, 68, u"", true);
    NtfsPut64(h.data() + 24, parent);
    h[24 + 64] = 1; // one unit of name
    return h;
}

class NtfsFileRecord : public ::testing::Test {
protected:
    void SetUp() override {
        vol.SetGeometry(1024, kCluster, 100);
        vol.SetClusterGeometry(kCluster, 12, 256);
        ASSERT_EQ(vol.Attach(&dev), api::OK);
        ASSERT_EQ(clusters->Init(256, 64, nullptr, nullptr), api::OK);
        ASSERT_EQ(mft->Init(100, 64, nullptr, nullptr), api::OK);
        vol.SetClusterBitmap(clusters, 0);
        vol.SetMftBitmap(mft);
        mft->MarkUsed(0, 60);
    }
    void TearDown() override {
        vol.SetClusterBitmap(nullptr, 0);
        clusters->Destroy();
    }
    int Lines(const std::string& text) {
        int n = 0;
        for (const auto& l : cap.stream.lines) n += l.find(text) != std::string::npos;
        return n;
    }
    void Put(uint32_t n, const std::vector<Bytes>& headers, uint16_t flags = 0, const uint64_t* base = nullptr) {
        CMftRecord r(&mm, &vol);
        ASSERT_TRUE(r.Format(n, flags, base));
        for (const Bytes& h : headers) ASSERT_TRUE(r.InsertAttribute(nullptr, h.data(), nullptr));
        ASSERT_EQ(r.Write(), api::OK);
    }
    // An open file record of the volume, loaded.
    CFileRecord* Get(uint32_t n) {
        CFileRecord* f = vol.GetFileRecord(n);
        EXPECT_TRUE(f);
        if (f && !f->GetBase()->GetBuffer()) {
            EXPECT_EQ(f->Load(n), api::OK);
        }
        return f;
    }
    bool InUse(uint32_t n) { return NtfsGet16(vol.records[n].data() + NTFS_REC_FLAGS) & NTFS_REC_IN_USE; }

    core::TMemMgr mm{nullptr, 0};
    testsupport::CapturedLog cap{"ntfs", 0xFF};
    ntfstest::ImageDevice dev{Bytes(256 * kCluster, 0)};
    ntfstest::TestVolume vol{&mm, &cap.log};
    IBitmap* clusters = api::CMemBased<CSpBitmap>::New(&mm);
    IBitmap* mft = api::CMemBased<CSpBitmap>::New(&mm);
};

TEST_F(NtfsFileRecord, ReferencesAndRetention) {
    Put(30, {Resident(0x10, 48)});
    CFileRecord* f = Get(30);
    EXPECT_EQ(vol.GetFileRecord(30), f);
    EXPECT_EQ(f->GetRefCount(), 2);
    f->Release();
    f->Release(); // gone: the next one is a new, unloaded record
    CFileRecord* g = vol.GetFileRecord(30);
    EXPECT_EQ(g->GetBase()->GetBuffer(), nullptr);
    ASSERT_EQ(g->Load(30), api::OK);
    vol.SetRetention(1);
    g->Release(); // kept while the volume asks for it
    EXPECT_EQ(vol.GetFileRecord(30), g);
    EXPECT_NE(g->GetBase()->GetBuffer(), nullptr);
    vol.SetRetention(0);
    CFileRecord* h = Get(30);
    EXPECT_EQ(h, g);
    // Close of the volume releases what nobody released.
    vol.CloseFileRecords();
    EXPECT_EQ(Lines("Close lost record r=1e, 2"), 1);
}

TEST_F(NtfsFileRecord, FlushListWritesFilesBeforeDirectories) {
    Put(40, {Resident(0x10, 48)}, NTFS_REC_DIRECTORY);
    Put(41, {Resident(0x10, 48)});
    Put(42, {Resident(0x10, 48)});
    CFileRecord* dir = Get(40);
    CFileRecord* a = Get(41);
    CFileRecord* b = Get(42);
    for (CFileRecord* f : {dir, a, b}) {
        f->GetBase()->SetDirty();
        f->MarkDirty();
    }
    EXPECT_TRUE(vol.IsChanged());
    vol.writeOrder.clear();
    ASSERT_EQ(vol.FlushFileRecords(), api::OK);
    ASSERT_EQ(vol.writeOrder.size(), 3u);
    EXPECT_EQ(vol.writeOrder.back(), 40u);
    EXPECT_FALSE(vol.GetDirtyList()->IsLinked());
    // A failed write keeps the record listed and is answered.
    a->GetBase()->SetDirty();
    a->MarkDirty();
    vol.failRecordWrites = api::ERR_WRITE;
    EXPECT_EQ(vol.FlushFileRecords(), api::ERR_WRITE);
    EXPECT_TRUE(vol.GetDirtyList()->IsLinked());
    vol.failRecordWrites = api::OK;
    EXPECT_EQ(vol.FlushFileRecords(), api::OK);
    for (CFileRecord* f : {dir, a, b}) f->Release();
}

TEST_F(NtfsFileRecord, OpenAttributeCreates) {
    Put(30, {Resident(0x10, 48)});
    CFileRecord* f = Get(30);
    CAttribute* a = nullptr;
    const uint16_t name[] = {'s'};
    EXPECT_EQ(f->OpenAttribute(&a, 0x80, name, 1, nullptr, false), api::ERR_NOFILEEXISTS);
    EXPECT_EQ(f->GetOtherSlot(), nullptr);
    ASSERT_EQ(f->OpenAttribute(&a, 0x80, name, 1, nullptr, true, NTFS_ATTR_SPARSE, 16), api::OK);
    EXPECT_EQ(f->GetOtherSlot(), a);
    const uint8_t* h = f->FindAttribute(nullptr, nullptr, 0x80, name, 1, nullptr, nullptr);
    ASSERT_TRUE(h);
    EXPECT_EQ(NtfsGet16(h + NTFS_AH_FLAGS), NTFS_ATTR_SPARSE);
    EXPECT_EQ(NtfsGet32(h + NTFS_AH_VALUE_LENGTH), 16u);
    EXPECT_EQ(vol.GetUpdateDepth(), 0u);
    EXPECT_TRUE(f->IsDirty());
    // The unnamed $DATA has its own slot.
    CAttribute* d = nullptr;
    ASSERT_EQ(f->OpenAttribute(&d, 0x80, nullptr, 0, nullptr, true), api::OK);
    EXPECT_EQ(f->GetDataSlot(), d);
    EXPECT_EQ(f->GetOtherSlot(), a);
    f->Release();
}

TEST_F(NtfsFileRecord, DeleteAttributeFreesClusters) {
    clusters->MarkUsed(10, 8);
    Put(30, {Resident(0x10, 48), NonResident(0x80, 0, 7, 0, Pairs({{8, 10}}), u"", 8 * kCluster),
             Resident(0x80, 8, u"ads")});
    CFileRecord* f = Get(30);
    CAttribute* d = nullptr;
    ASSERT_EQ(f->OpenAttribute(&d, 0x80, nullptr, 0, nullptr, false), api::OK);
    ASSERT_EQ(f->DeleteAttribute(0x80, nullptr, 0, nullptr), api::OK);
    EXPECT_TRUE(clusters->IsFree(10, 8));
    EXPECT_EQ(f->GetDataSlot(), nullptr);
    EXPECT_FALSE(f->FindAttribute(nullptr, nullptr, 0x80, nullptr, 0, nullptr, nullptr));
    const uint16_t ads[] = {'a', 'd', 's'};
    EXPECT_TRUE(f->FindAttribute(nullptr, nullptr, 0x80, ads, 3, nullptr, nullptr));
    EXPECT_EQ(f->DeleteAttribute(0x40, nullptr, 0, nullptr), api::OK); // missing: fine
    ASSERT_EQ(f->Flush(nullptr, 0), api::OK);
    CFileRecord check(&mm, &vol);
    ASSERT_EQ(check.Load(30), api::OK);
    EXPECT_FALSE(check.FindAttribute(nullptr, nullptr, 0x80, nullptr, 0, nullptr, nullptr));
    f->Release();
}

TEST_F(NtfsFileRecord, DeletedFileGoesAtTheLastClose) {
    clusters->MarkUsed(20, 4);
    Put(50, {Resident(0x10, 48), NonResident(0x80, 0, 3, 0, Pairs({{4, 20}}), u"", 4 * kCluster)});
    CFileRecord* f = Get(50);
    f->AddRef(); // two holders
    f->SetStateFlags(NTFS_FR_DELETED | NTFS_FR_ORPHAN, 0);
    ASSERT_EQ(f->Flush(nullptr, 1), api::OK); // not the last holder: kept, put on the orphan chain
    EXPECT_TRUE(clusters->IsUsed(20, 4));
    EXPECT_TRUE(InUse(50));
    EXPECT_TRUE(f->GetOrphanLink()->IsLinked());
    f->Release();
    ASSERT_EQ(f->Flush(nullptr, 1), api::OK);
    EXPECT_TRUE(clusters->IsFree(20, 4));
    EXPECT_FALSE(InUse(50));
    EXPECT_TRUE(mft->IsFree(50, 1));
    EXPECT_FALSE(f->GetOrphanLink()->IsLinked());
    EXPECT_EQ(f->GetStateFlags() & (NTFS_FR_DELETED | NTFS_FR_ORPHAN), 0u);
    f->Release();
}

TEST_F(NtfsFileRecord, FreeAllClustersAnswersTheFirstFailure) {
    Put(50, {Resident(0x10, 48)});
    CFileRecord* f = Get(50);
    vol.failRecordWrites = api::ERR_WRITE;
    EXPECT_EQ(f->FreeAllClusters(), api::ERR_WRITE);
    vol.failRecordWrites = api::OK;
    f->Release();
}

TEST_F(NtfsFileRecord, FlushReentryAndNames) {
    Put(40, {Resident(0x10, 48)}, NTFS_REC_DIRECTORY);
    Put(30, {Resident(0x10, 48), FileName(30)});
    Put(31, {Resident(0x10, 48), FileName(40), FileName(77)});
    CFileRecord* self = Get(30);
    self->SetStateFlags(NTFS_FR_NAMES_CHANGED | NTFS_FR_FLUSHING, 0);
    self->GetBase()->SetDirty();
    vol.writeOrder.clear();
    EXPECT_EQ(self->Flush(nullptr, 0), api::OK); // re-entered: nothing happens
    EXPECT_TRUE(vol.writeOrder.empty());
    self->SetStateFlags(0, NTFS_FR_FLUSHING);
    ASSERT_EQ(self->Flush(nullptr, 0), api::OK);
    EXPECT_EQ(Lines("Recursive loop found. r=1e"), 1);
    EXPECT_EQ(vol.writeOrder, std::vector<uint32_t>{30});
    EXPECT_EQ(self->GetStateFlags() & NTFS_FR_NAMES_CHANGED, 0u);

    CFileRecord* file = Get(31);
    file->SetStateFlags(NTFS_FR_NAMES_CHANGED, 0);
    ASSERT_EQ(file->Flush(nullptr, 0), api::OK);
    ASSERT_EQ(vol.parentUpdates.size(), 1u);
    EXPECT_EQ(vol.parentUpdates[0].first, 40u);
    EXPECT_EQ(Lines("Lost parent directory r=28"), 1);
    EXPECT_EQ(Lines("Can't open parent directory r=4d to update indexes"), 1);
    // With the parent held by the caller, its record is used directly.
    CFileRecord* dir = Get(40);
    vol.parentUpdates.clear();
    file->SetStateFlags(NTFS_FR_NAMES_CHANGED, 0);
    ASSERT_EQ(file->Flush(dir, 0), api::OK);
    EXPECT_EQ(vol.parentUpdates.size(), 1u);
    EXPECT_EQ(Lines("Lost parent directory r=28"), 1);
    for (CFileRecord* f : {self, file, dir}) f->Release();
}

TEST_F(NtfsFileRecord, SaveOutOfClustersFailsTheFlush) {
    clusters->MarkUsed(0, 256);
    Put(30, {Resident(0x10, 48), Resident(0x80, 10, u"", false, 'a')});
    CFileRecord* f = Get(30);
    CAttribute* d = nullptr;
    ASSERT_EQ(f->OpenAttribute(&d, 0x80, nullptr, 0, nullptr, false), api::OK);
    ASSERT_EQ(d->SetAllocatedSize(1000, 0, false), api::OK); // resident, too big for a 1 KiB record
    EXPECT_EQ(f->Flush(nullptr, 0), api::ERR_FS_NOCLUSTERS);
    EXPECT_TRUE(d->IsDirty());
    EXPECT_TRUE(d->IsResident());
    EXPECT_TRUE(vol.GetDirtyList()->IsLinked());
    EXPECT_EQ(Lines("Failed to allocate 1, free 0"), 1);
    // Space comes back: the next flush stores the value out of the record.
    clusters->MarkFree(100, 10);
    ASSERT_EQ(f->Flush(nullptr, 0), api::OK);
    EXPECT_FALSE(d->IsResident());
    EXPECT_FALSE(vol.GetDirtyList()->IsLinked());
    uint8_t back[10] = {};
    uint64_t at = 0, done = 0;
    CFileRecord check(&mm, &vol);
    ASSERT_EQ(check.Load(30), api::OK);
    CAttribute* c = nullptr;
    ASSERT_EQ(check.OpenAttribute(&c, 0x80, nullptr, 0, nullptr, false), api::OK);
    ASSERT_EQ(c->Read(&at, back, 10, &done), api::OK);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(back), 10), std::string(10, 'a'));
    f->Release();
}

// An attribute-list entry of a named attribute.
Bytes Entry(uint32_t type, uint32_t record, uint16_t instance, std::u16string name = u"") {
    Bytes e((26 + 2 * name.size() + 7) & ~size_t{7}, 0);
    NtfsPut32(e.data(), type);
    NtfsPut16(e.data() + 4, uint16_t(e.size()));
    e[6] = uint8_t(name.size());
    e[7] = 26;
    NtfsPut32(e.data() + 16, record);
    NtfsPut16(e.data() + 24, instance);
    std::memcpy(e.data() + 26, name.data(), 2 * name.size());
    return e;
}

TEST_F(NtfsFileRecord, EmptiedSubrecordIsReleased) {
    Bytes list;
    for (const Bytes& e : {Entry(0x10, 60, 0), Entry(0x80, 61, 0, u"s")}) list.insert(list.end(), e.begin(), e.end());
    Bytes al = Resident(0x20, uint32_t(list.size()));
    std::memcpy(al.data() + 24, list.data(), list.size());
    Put(60, {Resident(0x10, 48), al});
    const uint64_t base = 60;
    Put(61, {Resident(0x80, 8, u"s")}, 0, &base);
    mft->MarkUsed(60, 2);
    CFileRecord* f = Get(60);
    ASSERT_NE(f->GetAttrList(), nullptr);
    const uint16_t s[] = {'s'};
    ASSERT_EQ(f->DeleteAttribute(0x80, s, 1, nullptr), api::OK);
    ASSERT_EQ(f->Flush(nullptr, 0), api::OK);
    EXPECT_FALSE(InUse(61));
    EXPECT_TRUE(mft->IsFree(61, 1));
    // What is left fits the base record: the list is gone on disk too.
    CFileRecord check(&mm, &vol);
    ASSERT_EQ(check.Load(60), api::OK);
    EXPECT_EQ(check.GetAttrList(), nullptr);
    EXPECT_FALSE(check.GetBase()->FindAttribute(nullptr, 0x20, nullptr, 0, nullptr));
    EXPECT_FALSE(check.FindAttribute(nullptr, nullptr, 0x80, s, 1, nullptr, nullptr));
    f->Release();
}

// A header one byte over the base record's room goes to a new subrecord; the
// first move creates the list with an entry per existing header, and the
// flushed file reads back with every header reachable.
TEST_F(NtfsFileRecord, HeaderOverflowGoesToSubrecord) {
    Put(62, {Resident(0x10, 72), FileName(5)});
    mft->MarkUsed(62, 1);
    CFileRecord* f = Get(62);
    CMftRecord* base = f->GetBase();
    const uint32_t room = base->GetAllocatedSize() - base->GetUsedSize();
    // Exact fit stays in the base record.
    Bytes fits = Resident(0x80, room - 24 - 8, u"a");
    fits.resize(room);
    NtfsPut32(fits.data() + 4, room);
    NtfsPut32(fits.data() + 16, room - 32);
    ASSERT_EQ(f->InsertHeader(fits.data()), api::OK);
    EXPECT_EQ(f->GetAttrList(), nullptr);
    const Bytes more = Resident(0x80, 16, u"b");
    ASSERT_EQ(f->InsertHeader(more.data()), api::OK);
    ASSERT_NE(f->GetAttrList(), nullptr);
    EXPECT_TRUE(mft->IsUsed(60, 1)); // the first free number
    ASSERT_EQ(f->Flush(nullptr, 0), api::OK);
    EXPECT_TRUE(InUse(60));
    f->Release();
    CFileRecord check(&mm, &vol);
    ASSERT_EQ(check.Load(62), api::OK);
    ASSERT_NE(check.GetAttrList(), nullptr);
    // Entries: SI, name, a, b; sorted, the list's own header has none.
    std::vector<uint32_t> types;
    for (const uint8_t* e = check.GetAttrList()->Next(nullptr); e; e = check.GetAttrList()->Next(e))
        types.push_back(NtfsGet32(e));
    EXPECT_EQ(types, (std::vector<uint32_t>{0x10, 0x30, 0x80, 0x80}));
    const uint16_t b[] = {'b'}, a[] = {'a'};
    uint8_t* hb = check.FindAttribute(nullptr, nullptr, 0x80, b, 1, nullptr, nullptr);
    ASSERT_NE(hb, nullptr);
    EXPECT_NE(check.Holder(hb), check.GetBase());
    EXPECT_EQ(static_cast<uint32_t>(NtfsGet64(check.Holder(hb)->GetBuffer() + NTFS_REC_BASE)), 62u);
    EXPECT_NE(check.FindAttribute(nullptr, nullptr, 0x80, a, 1, nullptr, nullptr), nullptr);
}

TEST_F(NtfsFileRecord, PlacementRefusals) {
    Put(2, {Resident(0x10, 72)});
    CFileRecord* log = Get(2);
    const Bytes big = Resident(0x80, 1024 - 150, u"x");
    EXPECT_EQ(log->InsertHeader(big.data()), api::ERR_INVALIDARG);
    EXPECT_EQ(log->PlaceInSubrecord(Resident(0x80, 8, u"y").data(), nullptr), api::ERR_INVALIDARG);
    log->Release();
    Put(63, {Resident(0x10, 72)});
    mft->MarkUsed(63, 1);
    CFileRecord* f = Get(63);
    EXPECT_EQ(f->PlaceInSubrecord(Resident(0x10, 48).data(), nullptr), api::ERR_INVALIDARG);
    vol.failAllocate = true;
    EXPECT_EQ(f->InsertHeader(big.data(), true), api::ERR_NOSPACE);
    vol.failAllocate = false;
    // Two names share one subrecord; two streams do not.
    ASSERT_EQ(f->PlaceInSubrecord(FileName(5).data(), nullptr), api::OK);
    ASSERT_EQ(f->PlaceInSubrecord(FileName(6).data(), nullptr), api::OK);
    ASSERT_EQ(f->PlaceInSubrecord(Resident(0x80, 8, u"s").data(), nullptr), api::OK);
    ASSERT_EQ(f->PlaceInSubrecord(Resident(0x80, 8, u"s").data(), nullptr), api::OK);
    const uint16_t s[] = {'s'};
    const uint8_t* cursor = nullptr;
    uint8_t* s1 = f->FindAttribute(nullptr, &cursor, 0x80, s, 1, nullptr, nullptr);
    uint8_t* s2 = f->FindAttribute(s1, &cursor, 0x80, s, 1, nullptr, nullptr);
    ASSERT_TRUE(s1 && s2);
    EXPECT_NE(f->Holder(s1), f->Holder(s2));
    cursor = nullptr;
    uint8_t* n1 = f->FindAttribute(nullptr, &cursor, 0x30, nullptr, 0, nullptr, nullptr);
    uint8_t* n2 = f->FindAttribute(n1, &cursor, 0x30, nullptr, 0, nullptr, nullptr);
    ASSERT_TRUE(n1 && n2);
    EXPECT_EQ(f->Holder(n1), f->Holder(n2));
    f->Release();
}

// A run list too long for one record: first segment in the base record, the
// rest in subrecords, every VCN covered once; a failed write leaves nothing
// behind; a shorter run list drops the extra segments.
TEST_F(NtfsFileRecord, LongRunListIsSegmented) {
    CRunList runs(&mm, CRunList::NO_LIMIT), shorter(&mm, CRunList::NO_LIMIT), changed(&mm, CRunList::NO_LIMIT);
    constexpr uint32_t kRuns = 600; // more pairs than one record holds
    for (uint32_t i = 0; i < kRuns; ++i) ASSERT_TRUE(runs.Add(i, 100 + 2 * i, 1));
    for (uint32_t i = 0; i < 10; ++i) ASSERT_TRUE(shorter.Add(i, 100 + 2 * i, 1));
    const Bytes templ = NonResident(0x80, 0, kRuns - 1, 0, {0x00}, u"", uint64_t{kRuns} * kCluster);
    Put(64, {Resident(0x10, 72), FileName(5)});
    mft->MarkUsed(64, 1);
    CFileRecord* f = Get(64);
    const uint64_t freeBefore = mft->GetFreeCount();
    vol.failAllocate = true;
    EXPECT_EQ(f->InsertNonResidentHeader(templ.data(), &runs, kRuns), api::ERR_NOSPACE);
    vol.failAllocate = false;
    EXPECT_EQ(f->GetAttrList(), nullptr);
    EXPECT_EQ(mft->GetFreeCount(), freeBefore);
    EXPECT_EQ(f->GetBase()->FindAttribute(nullptr, 0x80, nullptr, 0, nullptr), nullptr);
    ASSERT_EQ(f->InsertNonResidentHeader(templ.data(), &runs, kRuns), api::OK);
    ASSERT_EQ(f->Flush(nullptr, 0), api::OK);
    f->Release();
    auto segments = [&](CFileRecord& file) {
        std::vector<std::pair<uint64_t, uint64_t>> out;
        const uint8_t* cursor = nullptr;
        for (uint8_t* h = file.FindAttribute(nullptr, &cursor, 0x80, nullptr, 0, nullptr, nullptr); h;
             h = file.FindAttribute(h, &cursor, 0x80, nullptr, 0, nullptr, nullptr))
            out.emplace_back(NtfsGet64(h + NTFS_AH_LOWEST_VCN), NtfsGet64(h + NTFS_AH_HIGHEST_VCN));
        return out;
    };
    {
        CFileRecord check(&mm, &vol);
        ASSERT_EQ(check.Load(64), api::OK);
        ASSERT_NE(check.GetAttrList(), nullptr);
        const auto segs = segments(check);
        ASSERT_GE(segs.size(), 2u);
        uint64_t next = 0;
        for (const auto& [low, high] : segs) {
            EXPECT_EQ(low, next);
            next = high + 1;
        }
        EXPECT_EQ(next, kRuns);
        const Bytes small = NonResident(0x80, 0, 9, 0, {0x00}, u"", 10ull * kCluster);
        ASSERT_EQ(check.RewriteSegments(small.data(), &shorter, &changed, 10), api::OK);
        ASSERT_EQ(check.Flush(nullptr, 0), api::OK);
    }
    CFileRecord again(&mm, &vol);
    ASSERT_EQ(again.Load(64), api::OK);
    const auto segs = segments(again);
    ASSERT_EQ(segs.size(), 1u);
    EXPECT_EQ(segs[0].second, 9u);
}

// A changed run rewrites only the segment that maps it: the others keep
// their bytes; pairs that outgrow the segment's record spill over, and every
// VCN stays mapped once.
TEST_F(NtfsFileRecord, ChangedRunRewritesOnlyItsSegment) {
    constexpr uint32_t kRuns = 600;
    CRunList runs(&mm, CRunList::NO_LIMIT);
    for (uint32_t i = 0; i < kRuns; ++i) ASSERT_TRUE(runs.Add(i, 100 + 2 * i, 1));
    const Bytes templ = NonResident(0x80, 0, kRuns - 1, 0, {0x00}, u"", uint64_t{kRuns} * kCluster);
    Put(64, {Resident(0x10, 72), FileName(5)});
    mft->MarkUsed(64, 1);
    CFileRecord* f = Get(64);
    ASSERT_EQ(f->InsertNonResidentHeader(templ.data(), &runs, kRuns), api::OK);
    ASSERT_EQ(f->Flush(nullptr, 0), api::OK);
    f->Release();
    using Segment = std::pair<uint64_t, Bytes>; // lowest VCN, header bytes
    auto segments = [&](CFileRecord& file) {
        std::vector<Segment> out;
        const uint8_t* cursor = nullptr;
        for (uint8_t* h = file.FindAttribute(nullptr, &cursor, 0x80, nullptr, 0, nullptr, nullptr); h;
             h = file.FindAttribute(h, &cursor, 0x80, nullptr, 0, nullptr, nullptr))
            out.emplace_back(NtfsGet64(h + NTFS_AH_LOWEST_VCN), Bytes(h, h + NtfsGet32(h + NTFS_AH_LENGTH)));
        std::sort(out.begin(), out.end());
        return out;
    };
    struct Case {
        uint32_t vcn, lcn;
        bool spills; // the longer pair no longer fits the segment's full record
    };
    for (const Case c : {Case{kRuns - 1, 5000, false}, Case{0, 0, false}, Case{0, 0, true}}) {
        CFileRecord before(&mm, &vol);
        ASSERT_EQ(before.Load(64), api::OK);
        const std::vector<Segment> old = segments(before);
        ASSERT_GE(old.size(), 3u);
        // The case's run: the last one, or the middle segment's first one.
        const uint32_t vcn = c.vcn ? c.vcn : static_cast<uint32_t>(old[1].first);
        size_t hit = 0;
        while (hit + 1 < old.size() && old[hit + 1].first <= vcn) ++hit;
        CRunList now(&mm, CRunList::NO_LIMIT), changed(&mm, CRunList::NO_LIMIT);
        for (uint32_t i = 0; i < kRuns; ++i) {
            uint32_t lcn = 0, left = 0;
            ASSERT_TRUE(runs.Lookup(i, &lcn, &left, nullptr, nullptr));
            if (i == vcn) lcn = c.spills ? 0x7FFFFF00 : (c.lcn ? c.lcn : 7000);
            ASSERT_TRUE(now.Add(i, lcn, 1));
        }
        ASSERT_TRUE(changed.Add(vcn, vcn, 1));
        ASSERT_EQ(before.RewriteSegments(templ.data(), &now, &changed, kRuns), api::OK);
        ASSERT_EQ(before.Flush(nullptr, 0), api::OK);
        CFileRecord after(&mm, &vol);
        ASSERT_EQ(after.Load(64), api::OK);
        const std::vector<Segment> fresh = segments(after);
        if (!c.spills) {
            EXPECT_EQ(fresh.size(), old.size());
        }
        for (size_t i = 0; i < old.size(); ++i) {
            // The spilled VCNs may join the next segment when the list is packed.
            if (i == hit || (c.spills && i == hit + 1)) continue;
            const auto same = std::find(fresh.begin(), fresh.end(), old[i]);
            EXPECT_NE(same, fresh.end()) << "segment " << i << " was rewritten";
        }
        EXPECT_EQ(std::find(fresh.begin(), fresh.end(), old[hit]), fresh.end());
        uint64_t next = 0;
        for (const Segment& seg : fresh) {
            EXPECT_EQ(seg.first, next);
            next = NtfsGet64(seg.second.data() + NTFS_AH_HIGHEST_VCN) + 1;
        }
        EXPECT_EQ(next, kRuns);
        ASSERT_TRUE(runs.Assign(now));
    }
}

} // namespace

namespace {

// A resident $ATTRIBUTE_LIST header holding entries.
Bytes ListHeader(const std::vector<Bytes>& entries) {
    Bytes list;
    for (const Bytes& e : entries) list.insert(list.end(), e.begin(), e.end());
    Bytes al = Resident(0x20, uint32_t(list.size()));
    std::memcpy(al.data() + 24, list.data(), list.size());
    return al;
}

// Two subrecords holding one stream each are merged by the next flush; the
// emptied one goes back to the MFT and both entries name the survivor.
TEST_F(NtfsFileRecord, FlushMergesNeighbouringSubrecords) {
    const uint64_t base = 60;
    Put(60, {Resident(0x10, 48),
             ListHeader({Entry(0x10, 60, 0), Entry(0x80, 60, 2, u"a"), Entry(0x80, 61, 0, u"b"), Entry(0x80, 62, 0, u"c")}),
             Resident(0x80, 688, u"a")});
    Put(61, {Resident(0x80, 200, u"b")}, 0, &base);
    Put(62, {Resident(0x80, 200, u"c")}, 0, &base);
    mft->MarkUsed(60, 3);
    CFileRecord* f = Get(60);
    ASSERT_NE(f->GetAttrList(), nullptr);
    ASSERT_EQ(f->LoadSubrecords(), api::OK);
    f->GetAttrList()->GetAttribute()->MarkDirty();
    ASSERT_EQ(f->Flush(nullptr, 0), api::OK);
    f->Release();
    EXPECT_FALSE(InUse(62));
    EXPECT_TRUE(mft->IsFree(62, 1));
    EXPECT_EQ(NtfsGet16(vol.records[62].data() + NTFS_REC_FIRST_ATTR), 48u); // 42 + 2 x 3, rounded to 8
    CFileRecord check(&mm, &vol);
    ASSERT_EQ(check.Load(60), api::OK);
    ASSERT_NE(check.GetAttrList(), nullptr);
    for (const char16_t c : {u'b', u'c'}) {
        const uint16_t n[] = {c};
        uint8_t* h = check.FindAttribute(nullptr, nullptr, 0x80, n, 1, nullptr, nullptr);
        ASSERT_NE(h, nullptr);
        EXPECT_EQ(check.Holder(h)->GetNumber(), 61u);
    }
}

// A resident list that grows from 248 to 280 bytes leaves the record.
TEST_F(NtfsFileRecord, LongListBecomesNonResident) {
    Put(63, {Resident(0x10, 48)});
    mft->MarkUsed(63, 1);
    CFileRecord* f = Get(63);
    ASSERT_TRUE(f->CreateAttrList());
    CAttrList* list = f->GetAttrList();
    for (const char16_t* name : {u"abc", u"abd", u"abe", u"abcd", u"abce", u"abcf"}) {
        const Bytes h = Resident(0x80, 8, name);
        ASSERT_EQ(list->AddEntry(h.data(), 63, 1), api::OK);
    }
    EXPECT_EQ(list->GetLength(), 248u);
    EXPECT_TRUE(list->GetAttribute()->IsResident());
    const Bytes h = Resident(0x80, 8, u"x");
    ASSERT_EQ(list->AddEntry(h.data(), 63, 1), api::OK);
    EXPECT_EQ(list->GetLength(), 280u);
    EXPECT_FALSE(list->GetAttribute()->IsResident());
    EXPECT_GT(clusters->GetUsedCount(), 0u);
    // Every entry names the base record: the flush dissolves the list and
    // gives its cluster back.
    ASSERT_EQ(f->Flush(nullptr, 0), api::OK);
    EXPECT_EQ(f->GetAttrList(), nullptr);
    EXPECT_FALSE(f->GetBase()->FindAttribute(nullptr, 0x20, nullptr, 0, nullptr));
    EXPECT_EQ(clusters->GetUsedCount(), 0u);
    f->Release();
}

// Lists naming one header twice or a record out of the MFT are refused.
TEST_F(NtfsFileRecord, HostileListsAreRefused) {
    struct Case {
        const char* what;
        std::vector<Bytes> entries;
    } cases[] = {
        {"same header twice", {Entry(0x10, 64, 0), Entry(0x80, 64, 2), Entry(0x80, 64, 2)}},
        {"record out of the MFT", {Entry(0x10, 64, 0), Entry(0x80, 5000, 0)}},
    };
    for (const Case& c : cases) {
        Put(64, {Resident(0x10, 48), ListHeader(c.entries), Resident(0x80, 8)});
        CFileRecord f(&mm, &vol);
        EXPECT_EQ(f.Load(64), api::ERR_INCONSISTENT) << c.what;
        EXPECT_EQ(f.GetAttrList(), nullptr) << c.what;
    }
}

TEST(NtfsOrder, AttributesAndResidentValues) {
    std::vector<uint16_t> upcase(65536);
    for (uint32_t i = 0; i < 65536; ++i) upcase[i] = uint16_t(i >= 'a' && i <= 'z' ? i - 32 : i);
    const Bytes name = Resident(0x30, 8), data = Resident(0x80, 8), ab = Resident(0x80, 8, u"ab"),
                AB = Resident(0x80, 8, u"AB"), a = Resident(0x80, 8, u"a");
    EXPECT_LT(CompareAttributes(name.data(), data.data(), upcase.data()), 0);
    EXPECT_LT(CompareAttributes(AB.data(), ab.data(), upcase.data()), 0);
    EXPECT_GT(CompareAttributes(ab.data(), AB.data(), upcase.data()), 0);
    EXPECT_LT(CompareAttributes(a.data(), ab.data(), upcase.data()), 0);
    Bytes high = Resident(0x80, 1), low = Resident(0x80, 1), longer = Resident(0x80, 2);
    high[24] = 0x80;
    low[24] = 0x7F;
    longer[24] = 0x7F;
    EXPECT_LT(CompareResidentValues(high.data(), low.data()), 0);
    EXPECT_LT(CompareResidentValues(low.data(), longer.data()), 0);
    EXPECT_EQ(CompareResidentValues(low.data(), low.data()), 0);
}

} // namespace

namespace {

// A $FILE_NAME header with a name in a name space.
Bytes Named(uint64_t parent, std::u16string name, uint8_t space) {
    Bytes h = Resident(0x30, uint32_t(66 + 2 * name.size()), u"", true);
    NtfsPut64(h.data() + 24, parent);
    h[24 + 64] = uint8_t(name.size());
    h[24 + 65] = space;
    std::memcpy(h.data() + 24 + 66, name.data(), 2 * name.size());
    return h;
}

TEST_F(NtfsFileRecord, NamesAndDuplicatedInformation) {
    auto* table = static_cast<uint16_t*>(mm.Alloc(65536 * 2, 0));
    for (uint32_t i = 0; i < 65536; ++i) table[i] = uint16_t(i >= 'a' && i <= 'z' ? i - 32 : i);
    vol.SetUpcase(table);
    const uint64_t root = 5 | uint64_t{5} << 48;
    Bytes shortValue = Named(root, u"x", 0);
    NtfsPut32(shortValue.data() + 16, 60); // a value below 68 bytes is no name
    Bytes data = Resident(0x80, 100);
    Put(65, {Resident(0x10, 72), Named(root, u"Long Name.txt", 1), Named(root, u"LONGNA~1.TXT", 2),
             Named(30 | uint64_t{2} << 48, u"link", 0), shortValue, data});
    mft->MarkUsed(65, 1);
    CFileRecord* f = Get(65);
    const std::u16string lower = u"long name.TXT", exact = u"Long Name.txt";
    auto units = [](const std::u16string& s) { return reinterpret_cast<const uint16_t*>(s.data()); };
    EXPECT_EQ(f->FindFileName(units(lower), uint32_t(lower.size())), api::OK);
    EXPECT_EQ(f->FindFileName(units(u"other"), 5), api::ERR_INCONSISTENT);
    EXPECT_EQ(f->FindFileNameByParent(units(lower), uint32_t(lower.size()), nullptr, nullptr), nullptr);
    EXPECT_NE(f->FindFileNameByParent(units(exact), uint32_t(exact.size()), &root, nullptr), nullptr);
    const uint64_t otherSequence = 5 | uint64_t{6} << 48;
    EXPECT_EQ(f->FindFileNameByParent(units(exact), uint32_t(exact.size()), &otherSequence, nullptr), nullptr);
    const uint8_t* dos = f->FindFileNameByNamespace(NTFS_NS_DOS, nullptr);
    ASSERT_NE(dos, nullptr);
    EXPECT_EQ(dos[64], 12);
    const uint8_t* inRoot = f->FindNameInParent(5, nullptr);
    ASSERT_NE(inRoot, nullptr);
    EXPECT_EQ(inRoot[65], NTFS_NS_WIN32);
    ASSERT_NE(f->GetParentName(1), nullptr);
    EXPECT_EQ(NtfsGet32(f->GetParentName(1)), 30u);
    EXPECT_EQ(f->GetParentName(2), nullptr);
    EXPECT_EQ(Lines("Can't find parent for record r=41"), 1);
    EXPECT_EQ(f->CountNames(false), 4u);
    EXPECT_EQ(f->CountNames(true), 3u);

    // Duplicated information: times and sizes reach every name once.
    uint8_t dup[NTFS_DUP_SIZE];
    ASSERT_EQ(f->GetStandardInfo(nullptr, dup), api::OK);
    EXPECT_EQ(NtfsGet64(dup + NTFS_DUP_DATA_SIZE), 100u);
    EXPECT_EQ(NtfsGet64(dup + NTFS_DUP_ALLOCATED), 104u);
    EXPECT_EQ(NtfsGet32(dup + NTFS_DUP_ATTRIBUTES), 0u);
    f->SetStateFlags(0, NTFS_FR_NAMES_CHANGED);
    const uint64_t when = 0x01D0000000000000;
    const uint32_t attributes = 0x20 | 0x10;
    NtfsStandardInfoUpdate u;
    u.modification = &when;
    u.attributes = &attributes;
    ASSERT_EQ(f->SetStandardInfo(u), api::OK);
    EXPECT_TRUE(f->GetStateFlags() & NTFS_FR_NAMES_CHANGED);
    EXPECT_EQ(NtfsGet32(f->StandardInfo(nullptr) + NTFS_SI_ATTRIBUTES), 0x20u); // 0x10 is never stored
    const uint8_t* cursor = nullptr;
    for (uint8_t* h = f->FindAttribute(nullptr, &cursor, 0x30, nullptr, 0, nullptr, nullptr); h;
         h = f->FindAttribute(h, &cursor, 0x30, nullptr, 0, nullptr, nullptr)) {
        if (NtfsGet32(h + 16) < 68) continue;
        EXPECT_EQ(NtfsGet64(h + 24 + 16), when);
        EXPECT_EQ(NtfsGet64(h + 24 + 48), 100u);
    }
    f->SetStateFlags(0, NTFS_FR_NAMES_CHANGED);
    ASSERT_EQ(f->SetStandardInfo(u), api::OK);
    EXPECT_FALSE(f->GetStateFlags() & NTFS_FR_NAMES_CHANGED);

    // Object information: add hidden, then the mode clears read-only; a
    // missing $STANDARD_INFORMATION is refused.
    FSObjectInfo info{};
    info.attributes = FS_ATTR_HIDDEN | FS_ATTR_READONLY;
    ASSERT_EQ(f->SetObjectInfo(&info, 0x80), api::OK);
    EXPECT_EQ(NtfsGet32(f->StandardInfo(nullptr) + NTFS_SI_ATTRIBUTES), 0x23u);
    info.mode = 0644;
    info.attributes = FS_ATTR_SYSTEM;
    ASSERT_EQ(f->SetObjectInfo(&info, 0x80 | 0x100 | FS_SET_OWNER), api::OK); // adding wins over removing
    EXPECT_EQ(NtfsGet32(f->StandardInfo(nullptr) + NTFS_SI_ATTRIBUTES), 0x26u);
    f->Release();
    Put(66, {Named(root, u"n", 1)});
    CFileRecord bare(&mm, &vol);
    ASSERT_EQ(bare.Load(66), api::OK);
    EXPECT_EQ(bare.SetObjectInfo(&info, FS_SET_ATTRIBUTES), api::ERR_INCONSISTENT);
    EXPECT_EQ(bare.GetStandardInfo(nullptr, dup), api::ERR_INVALIDARG);
}

} // namespace

namespace {

// The system-file builders lay out a $Volume record; its label is cut to the
// $AttrDef maximum and the dirty flag follows the request.
TEST_F(NtfsFileRecord, BuildersAndVolumeState) {
    Bytes def(NTFS_ATTRDEF_SIZE, 0);
    NtfsPut32(def.data() + NTFS_ATTRDEF_TYPE, 0x60);
    NtfsPut64(def.data() + NTFS_ATTRDEF_MAX, 20); // ten characters
    vol.SetAttrDef(def);
    CFileRecord f(&mm, &vol);
    ASSERT_EQ(f.Create(3, 0), api::OK);
    Bytes si(72, 0);
    ASSERT_EQ(f.AddStandardInfo(si.data(), true), api::OK);
    const Bytes name = Named(5, u"$Volume", 3);
    ASSERT_EQ(f.AddFileName(name.data() + 24, nullptr), api::OK);
    ASSERT_EQ(f.AddVolumeInfo(3, 1, true), api::OK);
    ASSERT_EQ(f.AddData(false, true), api::OK);
    uint8_t* h = f.GetBase()->FindAttribute(nullptr, 0x10, nullptr, 0, nullptr);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(NtfsGet32(h + 16), 72u);
    h = f.GetBase()->FindAttribute(nullptr, 0x30, nullptr, 0, nullptr);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(NtfsGet32(h + 16), 66u + 14);
    EXPECT_EQ(h[22] & 1, 1);
    EXPECT_EQ(NtfsGet16(f.GetBase()->GetBuffer() + NTFS_REC_LINK_COUNT), 1u);
    h = f.GetBase()->FindAttribute(nullptr, 0x80, nullptr, 0, nullptr);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(NtfsGet16(h + 12), NTFS_ATTR_SPARSE);
    h = f.GetBase()->FindAttribute(nullptr, 0x70, nullptr, 0, nullptr);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h[24 + 8], 3);
    EXPECT_EQ(h[24 + 9], 1);
    EXPECT_EQ(NtfsGet16(h + 24 + 10), 1u);

    const std::u16string label = u"A label far too long";
    bool changed = false;
    ASSERT_EQ(f.SetVolumeNameAndState(reinterpret_cast<const uint16_t*>(label.data()), uint32_t(label.size()), 2,
                                      &changed),
              api::OK);
    EXPECT_TRUE(changed);
    h = f.GetBase()->FindAttribute(nullptr, 0x60, nullptr, 0, nullptr);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(NtfsGet32(h + 16), 20u);
    EXPECT_EQ(std::memcmp(h + 24, label.data(), 20), 0);
    h = f.GetBase()->FindAttribute(nullptr, 0x70, nullptr, 0, nullptr);
    EXPECT_EQ(NtfsGet16(h + 24 + 10), 0u);
    ASSERT_EQ(f.SetVolumeNameAndState(nullptr, 0, 2, &changed), api::OK);
    EXPECT_FALSE(changed);
    ASSERT_EQ(f.SetVolumeNameAndState(nullptr, 0, 1, &changed), api::OK);
    EXPECT_TRUE(changed);
    EXPECT_EQ(NtfsGet16(f.GetBase()->FindAttribute(nullptr, 0x70, nullptr, 0, nullptr) + 24 + 10), 1u);
    // Written through the record hook.
    CFileRecord check(&mm, &vol);
    ASSERT_EQ(check.Load(3), api::OK);
    EXPECT_NE(check.GetBase()->FindAttribute(nullptr, 0x60, nullptr, 0, nullptr), nullptr);

    // A non-resident stream reports the clusters it took.
    CFileRecord g(&mm, &vol);
    ASSERT_EQ(g.Create(67, 0), api::OK);
    ASSERT_EQ(g.AddStandardInfo(si.data(), false), api::OK);
    CRunList used(&mm, CRunList::NO_LIMIT);
    ASSERT_EQ(g.AddNonResident(0x80, nullptr, 0, false, 3 * kCluster + 1, &used), api::OK);
    EXPECT_EQ(used.GetEndVcn() > 0, true);
    EXPECT_EQ(clusters->GetUsedCount(), 4u);
    h = g.GetBase()->FindAttribute(nullptr, 0x80, nullptr, 0, nullptr);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(NtfsGet64(h + NTFS_AH_INIT_SIZE), 3u * kCluster + 1);
}

} // namespace

namespace {

// Pairs that overflow the base record of a file without a list but fit one
// subrecord move there whole: one segment, none left in the base record.
TEST_F(NtfsFileRecord, OverflowingAttributeMovesWhole) {
    CRunList runs(&mm, CRunList::NO_LIMIT);
    constexpr uint32_t kRuns = 250;
    for (uint32_t i = 0; i < kRuns; ++i) ASSERT_TRUE(runs.Add(i, 100 + 2 * i, 1));
    const Bytes templ = NonResident(0x80, 0, kRuns - 1, 0, {0x00}, u"", uint64_t{kRuns} * kCluster);
    Put(68, {Resident(0x10, 72), FileName(5), Resident(0x80, 400, u"big")});
    mft->MarkUsed(68, 1);
    CFileRecord* f = Get(68);
    ASSERT_EQ(f->InsertNonResidentHeader(templ.data(), &runs, kRuns), api::OK);
    ASSERT_EQ(f->Flush(nullptr, 0), api::OK);
    f->Release();
    CFileRecord check(&mm, &vol);
    ASSERT_EQ(check.Load(68), api::OK);
    ASSERT_NE(check.GetAttrList(), nullptr);
    EXPECT_EQ(check.GetBase()->FindAttribute(nullptr, 0x80, nullptr, 0, nullptr), nullptr);
    const uint8_t* cursor = nullptr;
    uint8_t* h = check.FindAttribute(nullptr, &cursor, 0x80, nullptr, 0, nullptr, nullptr);
    ASSERT_NE(h, nullptr);
    EXPECT_NE(check.Holder(h), check.GetBase());
    EXPECT_EQ(NtfsGet64(h + NTFS_AH_HIGHEST_VCN), kRuns - 1u);
    EXPECT_EQ(check.FindAttribute(h, &cursor, 0x80, nullptr, 0, nullptr, nullptr), nullptr);
}

} // namespace

namespace {

// Descriptors in the record: a written one resets the security id of a
// 72-byte standard information, a shorter one replaces a longer one whole,
// removing clears the id, and system records keep theirs.
TEST_F(NtfsFileRecord, SecurityDescriptors) {
    Bytes si = Resident(0x10, 72);
    NtfsPut32(si.data() + 24 + NTFS_SI_SECURITY_ID, 0x105);
    Put(24, {si});
    Put(5, {Resident(0x10, 72)});
    Put(9, {Resident(0x10, 72)});
    CFileRecord f(&mm, &vol);
    ASSERT_EQ(f.Load(24), api::OK);
    EXPECT_TRUE(f.UsesSecure());
    const Bytes longer(100, 0x11), shorter(40, 0x22);
    ASSERT_EQ(f.SetSecurityDescriptor(longer.data(), uint32_t(longer.size())), api::OK);
    EXPECT_EQ(NtfsGet32(f.StandardInfo(nullptr) + NTFS_SI_SECURITY_ID), 0u);
    EXPECT_EQ(Lines("Reset Security Id due to implicit writing security descriptor"), 1);
    ASSERT_EQ(f.SetSecurityDescriptor(shorter.data(), uint32_t(shorter.size())), api::OK);
    uint8_t* back = nullptr;
    uint32_t length = 0;
    ASSERT_EQ(f.GetSecurityDescriptor(&back, &length), api::OK);
    ASSERT_EQ(length, shorter.size());
    EXPECT_TRUE(std::equal(shorter.begin(), shorter.end(), back));
    mm.Free(back);
    NtfsPut32(f.StandardInfo(nullptr) + NTFS_SI_SECURITY_ID, 0x106);
    ASSERT_EQ(f.SetSecurityDescriptor(nullptr, 0), api::OK);
    EXPECT_EQ(NtfsGet32(f.StandardInfo(nullptr) + NTFS_SI_SECURITY_ID), 0u);
    EXPECT_EQ(f.GetBase()->FindAttribute(nullptr, 0x50, nullptr, 0, nullptr), nullptr);
    ASSERT_EQ(f.GetSecurityDescriptor(&back, &length), api::OK);
    EXPECT_EQ(back, nullptr);

    CFileRecord root(&mm, &vol), secure(&mm, &vol);
    ASSERT_EQ(root.Load(5), api::OK);
    EXPECT_FALSE(root.UsesSecure());
    ASSERT_EQ(root.SetSecurityDescriptor(longer.data(), uint32_t(longer.size())), api::OK);
    EXPECT_NE(root.GetBase()->FindAttribute(nullptr, 0x50, nullptr, 0, nullptr), nullptr);
    ASSERT_EQ(secure.Load(9), api::OK);
    EXPECT_EQ(secure.SetSecurityDescriptor(nullptr, 0), api::ERR_INVALIDARG);
}

} // namespace

namespace {

// The $MFT's data is re-segmented around its first subrecord: the first
// segment maps that record whole, the rest lives in it, and the segments
// read back contiguous.
TEST_F(NtfsFileRecord, MftDataSplitsAroundItsSubrecord) {
    std::vector<std::pair<uint32_t, uint32_t>> runs;
    for (uint32_t i = 0; i < 40; ++i) runs.emplace_back(1, 100 + 2 * i);
    Put(0, {Resident(0x10, 72), FileName(5), NonResident(0x80, 0, 39, 0, Pairs(runs), u"", 40ull * kCluster)});
    CFileRecord* f = Get(0);
    auto data = [&]() {
        const uint64_t first = 0;
        return f->FindAttribute(nullptr, nullptr, 0x80, nullptr, 0, &first, nullptr);
    };
    ASSERT_NE(data(), nullptr);
    // No subrecord yet: one is made for the next attempt.
    ASSERT_EQ(f->SplitMftData(data()), api::OK);
    EXPECT_TRUE(mft->IsUsed(60, 1));
    ASSERT_EQ(f->SplitMftData(data()), api::OK);
    const uint8_t* head = f->GetBase()->FindAttribute(nullptr, 0x80, nullptr, 0, nullptr);
    ASSERT_NE(head, nullptr);
    EXPECT_EQ(NtfsGet64(head + NTFS_AH_HIGHEST_VCN), 15u); // record 60 lies in cluster 15
    ASSERT_EQ(f->Flush(nullptr, 0), api::OK);
    f->Release();
    CFileRecord check(&mm, &vol);
    ASSERT_EQ(check.Load(0), api::OK);
    std::vector<std::pair<uint64_t, uint32_t>> segments;
    const uint8_t* cursor = nullptr;
    for (uint8_t* h = check.FindAttribute(nullptr, &cursor, 0x80, nullptr, 0, nullptr, nullptr); h;
         h = check.FindAttribute(h, &cursor, 0x80, nullptr, 0, nullptr, nullptr))
        segments.emplace_back(NtfsGet64(h + NTFS_AH_LOWEST_VCN), check.Holder(h)->GetNumber());
    EXPECT_EQ(segments, (std::vector<std::pair<uint64_t, uint32_t>>{{0, 0}, {16, 60}}));
    CAttribute a(&mm, &vol);
    const uint64_t first = 0;
    ASSERT_EQ(a.Init(check.FindAttribute(nullptr, nullptr, 0x80, nullptr, 0, &first, nullptr), &check, 0), api::OK);
    ASSERT_EQ(a.LoadAllRuns(), api::OK);
    uint32_t lcn = 0;
    EXPECT_TRUE(a.VcnToLcn(39, 1, &lcn));
    EXPECT_EQ(lcn, 178u);
}

// A re-segmenting that cannot finish (no record for the rest) puts the
// $MFT's original segments back: its data stays mapped.
TEST_F(NtfsFileRecord, FailedMftDataSplitRestoresTheSegments) {
    std::vector<std::pair<uint32_t, uint32_t>> first, second;
    for (uint32_t i = 0; i < 20; ++i) first.emplace_back(1, 100 + 2 * i);
    for (uint32_t i = 20; i < 40; ++i) second.emplace_back(1, 100 + 2 * i);
    Bytes tail = Entry(0x80, 60, 0);
    NtfsPut64(tail.data() + NTFS_AL_LOWEST_VCN, 20);
    Put(0, {Resident(0x10, 72),
            ListHeader({Entry(0x10, 0, 0), Entry(0x30, 0, 2), Entry(0x80, 0, 3), tail, Entry(0x80, 60, 1, u"x")}),
            FileName(5), NonResident(0x80, 0, 19, 0, Pairs(first), u"", 40ull * kCluster)});
    const uint64_t base = uint64_t{1} << 48;
    // The other stream leaves record 60 too little room for the rest once it is emptied.
    Put(60, {NonResident(0x80, 20, 39, 0, Pairs(second)), Resident(0x80, 800, u"x")}, 0, &base);
    mft->MarkUsed(60, 1);
    CFileRecord* f = Get(0);
    ASSERT_NE(f->GetAttrList(), nullptr);
    auto segments = [](CFileRecord& file) {
        std::vector<std::pair<uint64_t, uint32_t>> out;
        const uint8_t* cursor = nullptr;
        for (uint8_t* h = file.FindAttribute(nullptr, &cursor, 0x80, nullptr, 0, nullptr, nullptr); h;
             h = file.FindAttribute(h, &cursor, 0x80, nullptr, 0, nullptr, nullptr))
            out.emplace_back(NtfsGet64(h + NTFS_AH_LOWEST_VCN), file.Holder(h)->GetNumber());
        return out;
    };
    const std::vector<std::pair<uint64_t, uint32_t>> before{{0, 0}, {20, 60}};
    ASSERT_EQ(segments(*f), before);
    const uint64_t zero = 0;
    vol.failAllocate = true;
    EXPECT_NE(f->SplitMftData(f->FindAttribute(nullptr, nullptr, 0x80, nullptr, 0, &zero, nullptr)), api::OK);
    vol.failAllocate = false;
    EXPECT_EQ(segments(*f), before);
    ASSERT_EQ(f->Flush(nullptr, 0), api::OK);
    f->Release();
    CFileRecord check(&mm, &vol);
    ASSERT_EQ(check.Load(0), api::OK);
    EXPECT_EQ(segments(check), before);
    CAttribute a(&mm, &vol);
    ASSERT_EQ(a.Init(check.FindAttribute(nullptr, nullptr, 0x80, nullptr, 0, &zero, nullptr), &check, 0), api::OK);
    ASSERT_EQ(a.LoadAllRuns(), api::OK);
    for (uint32_t vcn = 0; vcn < 40; ++vcn) {
        uint32_t lcn = 0;
        EXPECT_TRUE(a.VcnToLcn(vcn, 1, &lcn));
        EXPECT_EQ(lcn, 100 + 2 * vcn);
    }
}

} // namespace
