// The orphan list of an mkntfs volume mounted writable through our volume:
// the "Orphan" stream of $Boot made at the first writable mount, files
// chained while open and taken off the chain when closed, leftovers deleted
// at the next mount, damaged chains cut. ntfsfix and ntfsinfo accept the
// volume throughout.
#include <gtest/gtest.h>
#include <cstring>
#include <string>
#include <vector>
#include "fslib/ntfsfile.h"
#include "ntfs_mounted_fixture.h"

namespace {

using namespace VORN;
using ntfstest::Bytes;
using testsupport::Quote;

// Puts nameless file records on the volume's orphan chain and off it again through flushes, then
// compares the head the volume reports, the links held in the records and the raw image. A chain
// entry is a file reference: record number in the low bits, sequence number from bit 48. The head
// lies in $Boot's "Orphan" stream, each link in the first eight bytes of a record's standard
// information, and 0 ends the chain. The image is trustworthy only after a flush or unmount, so
// tests save record numbers first and look there last.
class NtfsOrphans : public ntfstest::NtfsMounted {
protected:
    // A new file record in use without names (link count 0).
    CFileRecord* NewFile(bool directory = false) {
        uint32_t number = 0;
        if (vol->AllocateRecord(&number, 0, nullptr) != api::OK) return nullptr;
        CFileRecord* r = vol->GetFileRecord(number);
        if (!r) return nullptr;
        const Bytes si(72, 0);
        // Any non-OK status ends the chain of calls, and the half-made record is released here. On
        // success the caller holds the reference and must release it before unmounting.
        if (r->Create(number, directory ? NTFS_REC_DIRECTORY : 0) != api::OK || r->AddStandardInfo(si.data(), true) ||
            r->AddData(false, false)) {
            r->Release();
            return nullptr;
        }
        r->GetBase()->SetDirty();
        r->MarkDirty();
        return r;
    }
    static uint64_t Ref(CFileRecord* r) {
        // Record 64 with sequence 1 gives 0x0001000000000040. The sequence is read from the
        // record's buffer at each call.
        return r->GetNumber() | uint64_t{NtfsGet16(r->GetBase()->GetBuffer() + NTFS_REC_SEQUENCE)} << 48;
    }
    static uint64_t Link(CFileRecord* r) {
        uint32_t length = 0;
        const uint8_t* si = r->StandardInfo(&length);
        // Without standard information the answer is all ones, which a test cannot mistake for 0,
        // the end of the chain.
        return si ? NtfsGet64(si) : ~uint64_t{0};
    }
    static void SetLink(CFileRecord* r, uint64_t link) {
        uint32_t length = 0;
        // The link is overwritten in place, so the record must already have its standard
        // information.
        NtfsPut64(r->StandardInfo(&length), link);
        r->GetBase()->SetDirty();
        r->MarkDirty();
    }
    // Unlinked while open: the flush puts it on the chain.
    static api::status_t MakeOrphan(CFileRecord* r) {
        r->SetStateFlags(NTFS_FR_DELETED | NTFS_FR_ORPHAN, 0);
        // The second argument separates the two flushes: 0 here, the record's whole reference
        // count in CloseOrphan, which makes that one count as the last close.
        return r->Flush(nullptr, 0);
    }
    // The last close: deleted and taken off the chain.
    static api::status_t CloseOrphan(CFileRecord* r) { return r->Flush(nullptr, r->GetRefCount()); }
    // Writes the list head directly into $Boot's stream.
    void SetHead(uint64_t head) {
        CFileRecord* boot = vol->GetFileRecord(7);
        ASSERT_NE(boot, nullptr);
        const uint16_t name[6] = {'O', 'r', 'p', 'h', 'a', 'n'};
        uint8_t* h = boot->FindAttribute(nullptr, nullptr, 0x80, name, 6, nullptr, nullptr);
        ASSERT_NE(h, nullptr);
        // The stream is resident: its value starts at the offset given in the attribute header, so
        // the head can be replaced inside the record.
        NtfsPut64(h + NtfsGet16(h + NTFS_AH_VALUE_OFFSET), head);
        boot->GetBase()->SetDirty();
        ASSERT_EQ(boot->GetBase()->Write(), api::OK);
        boot->Release();
    }
    // In-use flag of record n in the image ($MFT contiguous on a fresh volume).
    bool InUse(uint32_t n) {
        const Bytes& img = dev->Memory();
        // Bytes per sector times sectors per cluster, from the boot sector. With 512 * 8 = 4096
        // and the MFT at cluster 4, record 64 lies at 16384 + 65536 = 81920.
        const uint64_t cluster = uint64_t{NtfsGet16(img.data() + 11)} * img[13];
        const uint64_t at = NtfsGet64(img.data() + 0x30) * cluster + uint64_t{n} * 1024;
        return NtfsGet16(img.data() + at + NTFS_REC_FLAGS) & NTFS_REC_IN_USE;
    }
    void Remount() {
        Unmount();
        // Cleared after the unmount, so that Has sees only what the new mount logs.
        cap.stream.lines.clear();
        Mount();
    }
};

TEST_F(NtfsOrphans, FirstWritableMountAddsAnEmptyStreamToBoot) {
    Mount();
    EXPECT_TRUE(vol->IsOrphanListOpen());
    EXPECT_EQ(vol->GetOrphanHead(), 0u);
    // The second writable mount must find the stream and not add another; the count of 1 below
    // proves it.
    Remount();
    Unmount();
    const std::string info = Tool("ntfsinfo -i 7 " + Quote(path));
    size_t at = info.find("'Orphan'"), count = 0;
    for (; at != std::string::npos; at = info.find("'Orphan'", at + 1)) ++count;
    EXPECT_EQ(count, 1u) << info;
    ExpectClean();
}

TEST_F(NtfsOrphans, OpenOrphansAreChainedAndLeaveTheChainWhenClosed) {
    Mount();
    CFileRecord* a = NewFile();
    CFileRecord* b = NewFile();
    CFileRecord* c = NewFile(true);
    ASSERT_TRUE(a && b && c);
    ASSERT_EQ(MakeOrphan(a), api::OK);
    EXPECT_EQ(vol->GetOrphanHead(), Ref(a));
    EXPECT_EQ(Link(a), 0u);
    char line[80];
    std::snprintf(line, sizeof line, "Add orphan r=%x,%x -> 0,0", a->GetNumber(),
                  NtfsGet16(a->GetBase()->GetBuffer() + NTFS_REC_SEQUENCE));
    EXPECT_TRUE(Has(line)) << line;
    ASSERT_EQ(MakeOrphan(b), api::OK);
    ASSERT_EQ(MakeOrphan(c), api::OK);
    EXPECT_EQ(MakeOrphan(c), api::OK); // already listed: nothing changes
    // New orphans go in at the front, so the chain now reads c, b, a, 0.
    EXPECT_EQ(vol->GetOrphanHead(), Ref(c));
    EXPECT_EQ(Link(c), Ref(b));
    EXPECT_EQ(Link(b), Ref(a));
    const uint32_t numbers[3] = {a->GetNumber(), b->GetNumber(), c->GetNumber()};
    // The middle one: its predecessor now names its successor.
    ASSERT_EQ(CloseOrphan(b), api::OK);
    EXPECT_TRUE(Has("Remove middle orphan"));
    EXPECT_EQ(Link(c), Ref(a));
    // c is the head and has no predecessor, so the head itself moves on to a.
    ASSERT_EQ(CloseOrphan(c), api::OK);
    EXPECT_TRUE(Has("Remove head orphan"));
    EXPECT_EQ(vol->GetOrphanHead(), Ref(a));
    ASSERT_EQ(CloseOrphan(a), api::OK);
    EXPECT_EQ(vol->GetOrphanHead(), 0u);
    for (CFileRecord* r : {a, b, c}) r->Release();
    Unmount();
    for (uint32_t n : numbers) EXPECT_FALSE(InUse(n)) << n;
    ExpectClean();
}

TEST_F(NtfsOrphans, OrphansLeftByACrashAreDeletedAtTheNextMount) {
    Mount();
    CFileRecord* keep = NewFile();
    CFileRecord* a = NewFile();
    CFileRecord* b = NewFile(true);
    ASSERT_TRUE(keep && a && b);
    ASSERT_EQ(MakeOrphan(a), api::OK);
    ASSERT_EQ(MakeOrphan(b), api::OK);
    const uint32_t numbers[3] = {keep->GetNumber(), a->GetNumber(), b->GetNumber()};
    // Chain and records must be in the image before it is copied as the crashed state.
    ASSERT_EQ(vol->Flush(0u), api::OK);
    // The crash: the image as it is now, the files still open.
    auto crashed = std::make_unique<ntfstest::ImageDevice>(dev->Memory());
    for (CFileRecord* r : {keep, a, b}) r->Release();
    // The old volume goes while it still has its own device, so nothing it writes on the way out
    // reaches the copy.
    vol->Destroy();
    vol = nullptr;
    dev = std::move(crashed);
    for (uint32_t n : numbers) EXPECT_TRUE(InUse(n)) << n;
    cap.stream.lines.clear();
    Mount();
    EXPECT_EQ(vol->GetOrphanHead(), 0u);
    // The chain ended by itself: nothing was cut.
    EXPECT_FALSE(Has("Removed"));
    Unmount();
    // keep has no names either, but was never chained: the mount deletes what the chain lists, not
    // every record with link count 0.
    EXPECT_TRUE(InUse(numbers[0]));
    EXPECT_FALSE(InUse(numbers[1]));
    EXPECT_FALSE(InUse(numbers[2]));
    ExpectClean();
}

TEST_F(NtfsOrphans, DamagedChainsAreCut) {
    enum Kind { kSystem, kOutside, kLinked, kSequence, kCycle };
    const struct {
        Kind kind;
        const char* line;
        const char* removed;
    } cases[] = {
        {kSystem, nullptr, "Removed 0 orphaned / unlinked files and 0 directories"},
        {kOutside, "**** record r=7fffff is out of MFT", "Removed 0 orphaned"},
        {kLinked, "is not orpah. 1", "Removed 0 orphaned"},
        {kSequence, "orphan record is not expected", "Removed 0 orphaned"},
        {kCycle, "orphan record is not expected", "Removed 2 orphaned / unlinked files and 0 directories"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(int(c.kind));
        Mount();
        CFileRecord* x = NewFile();
        CFileRecord* y = NewFile();
        ASSERT_TRUE(x && y);
        const uint32_t nx = x->GetNumber(), ny = y->GetNumber();
        uint64_t head = Ref(x);
        // One of the first 16 records, which NTFS reserves for itself.
        if (c.kind == kSystem) head = 12;
        if (c.kind == kOutside) head = 0x7FFFFF;
        if (c.kind == kLinked) {
            // A link count of 1 says the file still has a name, so the chain must not delete it.
            NtfsPut16(x->GetBase()->GetBuffer() + NTFS_REC_LINK_COUNT, 1);
            x->GetBase()->SetDirty();
        }
        // Raises only the sequence part: the record number still fits, but the reference is stale.
        if (c.kind == kSequence) head += uint64_t{1} << 48;
        if (c.kind == kCycle) {
            // x names y and y names x. Both are true orphans and get deleted before the walk comes
            // back to x, hence "Removed 2".
            SetLink(x, Ref(y));
            SetLink(y, Ref(x));
        }
        ASSERT_EQ(vol->Flush(0u), api::OK);
        SetHead(head);
        x->Release();
        y->Release();
        Remount();
        if (c.line) {
            EXPECT_TRUE(Has(c.line)) << c.line;
        }
        EXPECT_TRUE(Has(c.removed)) << c.removed;
        EXPECT_EQ(vol->GetOrphanHead(), 0u);
        Unmount();
        // In the other cases the chain is cut before anything is deleted, so x and y stay in use.
        EXPECT_EQ(InUse(nx), c.kind != kCycle);
        EXPECT_EQ(InUse(ny), c.kind != kCycle);
        ExpectClean();
        // The next case starts from this image.
        cap.stream.lines.clear();
    }
}

TEST_F(NtfsOrphans, ReadOnlyMountsKeepNoListAndRefuseOrphans) {
    dev->readOnly = true;
    Mount();
    EXPECT_FALSE(vol->IsOrphanListOpen());
    CFileRecord* root = vol->GetFileRecord(5);
    ASSERT_NE(root, nullptr);
    // The root directory serves as any valid record; the refusal comes from the list not being
    // open.
    EXPECT_EQ(vol->AddOrphan(root), api::ERR_INVALIDARG);
    root->Release();
    EXPECT_TRUE(dev->writes.empty());
}

} // namespace
