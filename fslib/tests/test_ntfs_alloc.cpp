// NTFS allocation and flush on a mounted mkntfs volume: the MFT zone, cluster
// allocation with its zone give-up rules, record allocation with the record
// zone and the reserved records, $MFT growth, and the flush that writes both
// bitmaps and $MFTMirr, checked with ntfsfix, ntfsinfo and sleuthkit.
#include <gtest/gtest.h>
#include <regex>
#include <string>
#include "core/memmgr.h"
#include "wholefile.h"
#include "core/strings.h"
#include "fslib/ntfsattr.h"
#include "fslib/ntfsdefrag.h"
#include "fslib/ntfsdefragfast.h"
#include "fslib/ntfsdump.h"
#include "fslib/ntfsfile.h"
#include "fslib/wndbitmap.h"
#include "maint_test_util.h"
#include "ntfs_mounted_fixture.h"
#include "ntfs_test_util.h"

namespace {

using namespace VORN;
using ntfstest::Bytes;
using ntfstest::ImageDevice;
using testsupport::Quote;
using testsupport::RunCommand;

// A volume whose $MFT cannot grow.
class NoGrowVolume : public CFileSystemNtfs {
public:
    using CFileSystemNtfs::CFileSystemNtfs;
    api::status_t GrowMft(uint32_t) override { return api::ERR_FS_NOCLUSTERS; }
};

// A volume whose record writes flush the volume again.
class ReentrantVolume : public CFileSystemNtfs {
public:
    using CFileSystemNtfs::CFileSystemNtfs;
    api::status_t ReadWriteRecord(uint32_t number, uint8_t* buffer, uint32_t mode, uint8_t* torn) override {
        if (mode == NTFS_IO_WRITE && reenter) {
            reenter = false;
            inner = Flush(false);
        }
        return CFileSystemNtfs::ReadWriteRecord(number, buffer, mode, torn);
    }
    bool reenter = false;
    api::status_t inner = api::ERR_INVALIDARG;
};

using NtfsAlloc = ntfstest::NtfsMounted;

// The first cluster of $Bitmap's data and of the $MFT bitmap.
void FirstBitmapClusters(VORN::CFileSystemNtfs* vol, uint32_t* clusters, uint32_t* records) {
    ASSERT_TRUE(vol->GetBitmapData()->GetFirstLcn(clusters));
    VORN::CAttribute* mftBits = nullptr;
    ASSERT_EQ(vol->GetMftFile()->OpenAttribute(&mftBits, 0xB0, nullptr, 0, nullptr, false), api::OK);
    ASSERT_TRUE(mftBits->GetFirstLcn(records));
}

TEST_F(NtfsAlloc, ZoneBehindTheMftClustersHintAndFullVolume) {
    Mount();
    IBitmap* clusters = vol->GetClusterBitmap();
    uint32_t last = 0;
    ASSERT_TRUE(vol->GetMftFile()->GetDataSlot()->GetLastLcn(&last));
    // One eighth of the volume behind the $MFT's last cluster.
    EXPECT_EQ(clusters->GetZoneStart(), last + 1u);
    const uint64_t zone = clusters->GetZoneLength();
    EXPECT_GT(zone, 0u);
    EXPECT_LE(zone, vol->GetTotalClusters() / 8);
    if (zone < vol->GetTotalClusters() / 8) {
        EXPECT_TRUE(clusters->IsUsed(clusters->GetZoneStart() + zone, 1)); // the free run ends there
    }
    EXPECT_TRUE(Has("MftZone: ["));

    uint32_t first = 0, got = 0;
    ASSERT_EQ(vol->AllocateClusters(0, 10, &first, &got, 0), api::OK);
    EXPECT_EQ(got, 10u);
    EXPECT_TRUE(first >= clusters->GetZoneStart() + clusters->GetZoneLength() || first + got <= clusters->GetZoneStart());
    EXPECT_EQ(vol->GetClusterHint(), first + 10);
    // Freeing the last clusters before the hint moves it back.
    clusters->MarkFree(first + 6, 4);
    vol->TrimClusters(first + 6, 4);
    EXPECT_EQ(vol->GetClusterHint(), first + 6);

    // The last cluster of the volume (the bitmap's boundary).
    const uint32_t end = vol->GetTotalClusters() - 1;
    uint32_t tail = 0;
    ASSERT_TRUE(clusters->IsFree(end, 1));
    ASSERT_EQ(vol->AllocateClusters(end, 1, &tail, &got, 0), api::OK);
    EXPECT_EQ(tail, end);

    // More than free and zone together: refused, nothing taken.
    const uint64_t free = clusters->GetFreeCount();
    const uint32_t wanted = static_cast<uint32_t>(free + clusters->GetZoneLength() + 1);
    uint32_t none = 1;
    EXPECT_EQ(vol->AllocateClusters(0, wanted, &none, &got, 0), api::ERR_FS_NOCLUSTERS);
    EXPECT_EQ(got, 0u);
    EXPECT_EQ(clusters->GetFreeCount(), free);
    EXPECT_TRUE(Has("Can not allocate "));
    Unmount();
    ExpectClean();
    EXPECT_NE(Tool("blkstat " + Quote(path) + " " + std::to_string(end)).find("Allocated"), std::string::npos);
    EXPECT_NE(Tool("blkstat " + Quote(path) + " " + std::to_string(first + 5)).find("Allocated"), std::string::npos);
    const std::string freed = Tool("blkstat " + Quote(path) + " " + std::to_string(first + 6));
    EXPECT_NE(freed.find("Not Allocated"), std::string::npos) << freed;
}

TEST_F(NtfsAlloc, GrowMftFromTheZoneThenFlushAgreesWithOutsideReaders) {
    Mount();
    IBitmap* clusters = vol->GetClusterBitmap();
    const uint32_t records = vol->GetMftRecordsAllocated();
    const uint64_t zoneStart = clusters->GetZoneStart(), zone = clusters->GetZoneLength();
    const uint64_t heldBefore = vol->GetMftFile()->GetDataSlot()->GetAllocatedClusters();
    ASSERT_EQ(vol->GrowMft(1), api::OK);
    const uint32_t total = (records + 1 + 127) / 128 * 128;
    EXPECT_EQ(vol->GetMftRecordsAllocated(), total);
    ASSERT_EQ(vol->GrowMft(1024), api::OK);
    EXPECT_EQ(vol->GetMftRecordsAllocated(), total + 1024);
    EXPECT_TRUE(Has("Increase MFT: "));
    const uint64_t held = vol->GetMftFile()->GetDataSlot()->GetAllocatedClusters();
    EXPECT_EQ(held, (uint64_t{total} + 1024) * 1024 / 4096);
    // Taken from the zone's start; the zone keeps what is left.
    EXPECT_EQ(clusters->GetZoneStart(), zoneStart + (held - heldBefore));
    EXPECT_EQ(clusters->GetZoneLength(), zone - (held - heldBefore));
    EXPECT_TRUE(clusters->IsUsed(zoneStart, held - heldBefore));
    EXPECT_EQ(vol->GetMftBitmap()->GetUsedCount() + vol->GetMftBitmap()->GetFreeCount(), total + 1024u);
    // $LogFile emptied: all 0xFF.
    ASSERT_EQ(vol->ResetLogFile(nullptr), api::OK);
    EXPECT_EQ(vol->Flush(0u), api::OK);
    EXPECT_EQ(vol->GetState() & NTFS_STATE_MIRROR_STALE, 0u);
    Unmount();
    ExpectClean();
    ExpectMirrorEqual();
    const std::string istat = Tool("istat " + Quote(path) + " 0");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(istat, m, std::regex(R"(\$DATA \(128-\d+\)\s+Name: N/A\s+Non-Resident\s+size: (\d+))"))) << istat;
    ASSERT_TRUE(std::regex_search(istat, m, std::regex(R"(\$BITMAP \(176-\d+\)\s+Name: N/A\s+Non-Resident\s+size: (\d+))"))) << istat;
    EXPECT_EQ(std::stoul(m[1].str()), (total + 1024u) / 8);
    const std::string info = Tool("ntfsinfo -i 0 " + Quote(path));
    EXPECT_NE(info.find(std::to_string(held * 4096)), std::string::npos) << info;
    EXPECT_NE(Tool("blkstat " + Quote(path) + " " + std::to_string(zoneStart + 1)).find("Allocated"), std::string::npos);
    std::string log;
    ASSERT_EQ(RunCommand("icat " + Quote(path) + " 2 | tr -d '\\377' | wc -c", &log), 0);
    EXPECT_EQ(std::stoul(log), 0u);
}

TEST_F(NtfsAlloc, RecordZoneHintAndFreedRecords) {
    Mount();
    IBitmap* bits = vol->GetMftBitmap();
    ASSERT_TRUE(bits->IsFree(16, 8));
    uint32_t n = 0;
    // The first record for the $MFT sets up the record zone 16-23.
    ASSERT_EQ(vol->AllocateRecord(&n, 1, nullptr), api::OK);
    EXPECT_EQ(n, 16u);
    EXPECT_EQ(bits->GetZoneStart(), 17u);
    EXPECT_EQ(bits->GetZoneLength(), 7u);
    ASSERT_EQ(vol->AllocateRecord(&n, 1, nullptr), api::OK);
    EXPECT_EQ(n, 17u);
    // Ordinary records skip the zone and move the hint.
    const uint32_t allocated = vol->GetMftRecordsAllocated();
    std::vector<uint32_t> ordinary;
    while (vol->GetMftRecordsAllocated() == allocated) {
        ASSERT_EQ(vol->AllocateRecord(&n, 0, nullptr), api::OK);
        EXPECT_GE(n, 24u);
        EXPECT_EQ(vol->GetRecordHint(), n + 1u);
        ordinary.push_back(n);
    }
    // The last one came after the $MFT grew by 1024 records.
    EXPECT_EQ(vol->GetMftRecordsAllocated(), (allocated + 1024 + 127) / 128 * 128);
    EXPECT_GE(ordinary.back(), allocated);
    // A freed record below the zone becomes the zone.
    bits->SetZone(30, 0);
    vol->FreeRecord(ordinary.front());
    EXPECT_EQ(bits->GetZoneStart(), ordinary.front());
    EXPECT_EQ(bits->GetZoneLength(), 1u);
    ASSERT_EQ(vol->AllocateRecord(&n, 1, nullptr), api::OK);
    EXPECT_EQ(n, ordinary.front());
    // A limit keeps the search below it.
    const uint32_t limit = 16;
    bits->SetZone(0, 0);
    EXPECT_NE(vol->AllocateRecord(&n, 0, &limit), api::OK);
    for (uint32_t r : ordinary) vol->FreeRecord(r);
    for (uint32_t r : {16u, 17u}) vol->FreeRecord(r);
    EXPECT_FALSE(Has("Mark volume as dirty"));
    Unmount();
    ExpectClean();
    EXPECT_NE(Tool("ntfsinfo -m " + Quote(path)).find("Volume Flags: 0x0000"), std::string::npos);
}

TEST_F(NtfsAlloc, ReservedRecordsWhenTheMftCannotGrow) {
    Mount<NoGrowVolume>();
    IBitmap* bits = vol->GetMftBitmap();
    const uint64_t size = bits->GetUsedCount() + bits->GetFreeCount();
    for (uint64_t r = 16; r < size; ++r)
        if (bits->IsFree(r, 1)) bits->MarkUsed(r, 1);
    uint32_t n = 0;
    EXPECT_EQ(vol->AllocateRecord(&n, 0, nullptr), api::ERR_FS_NOCLUSTERS);
    // Record 11 is $Extend; 12-15 are empty reserved records.
    for (uint32_t want : {12u, 13u, 14u, 15u}) {
        ASSERT_EQ(vol->AllocateRecord(&n, 1, nullptr), api::OK);
        EXPECT_EQ(n, want);
    }
    EXPECT_EQ(Count("Invalid reserved record 11"), 1);
    EXPECT_EQ(vol->AllocateRecord(&n, 1, nullptr), api::ERR_FS_NOCLUSTERS);
    EXPECT_EQ(vol->GetNextReserved(), 16u);
    EXPECT_EQ(vol->AllocateRecord(&n, 1, nullptr), api::ERR_FS_NOCLUSTERS);
    EXPECT_EQ(Count("Invalid reserved record"), 1);
    // A freed reserved record is the next one handed out for the $MFT.
    vol->FreeRecord(13);
    EXPECT_EQ(vol->GetReservedMask() & 0x04, 0);
}

TEST_F(NtfsAlloc, RecordMarkedFreeButInUseMarksTheVolumeDirtyOnce) {
    Mount();
    IBitmap* bits = vol->GetMftBitmap();
    const uint64_t size = bits->GetUsedCount() + bits->GetFreeCount();
    for (uint64_t r = 16; r < size; ++r)
        if (bits->IsFree(r, 1)) bits->MarkUsed(r, 1);
    // Record 24 is an mkntfs system file; its bit is cleared by mistake.
    bits->MarkFree(24, 1);
    uint32_t n = 0;
    ASSERT_EQ(vol->AllocateRecord(&n, 1, nullptr), api::OK);
    EXPECT_EQ(n, size); // after the in-use record, the $MFT grew
    EXPECT_TRUE(bits->IsUsed(24, 1));
    EXPECT_EQ(Count("Record 18 is marked as free but really it is used"), 1);
    // Freeing a free record is an inconsistency too, but the dirty bit is written once.
    vol->FreeRecord(static_cast<uint32_t>(size) + 5);
    vol->FreeRecord(static_cast<uint32_t>(size) + 5);
    EXPECT_EQ(Count("Mark volume as dirty due to NTFS errors"), 0);
    EXPECT_TRUE(vol->GetState() & NTFS_STATE_DIRTY_ON_DISK);
    vol->FreeRecord(n);
    Unmount();
    const std::string info = Tool("ntfsinfo -f -m " + Quote(path));
    EXPECT_NE(info.find("Volume Flags: 0x0001"), std::string::npos) << info;
}

TEST_F(NtfsAlloc, FlushFailuresKeepChangesAndTheMirrorFollows) {
    Mount();
    EXPECT_EQ(vol->BeginUpdate(), api::OK);
    EXPECT_EQ(vol->BeginUpdate(), api::OK);
    EXPECT_EQ(vol->GetUpdateDepth(), 2u);
    EXPECT_EQ(vol->EndUpdate(), api::OK);
    EXPECT_EQ(vol->EndUpdate(), api::OK);
    EXPECT_EQ(vol->GetUpdateDepth(), 0u);
    EXPECT_EQ(vol->GetUpdateCount(), 0u); // no own journal: only the depth counts

    uint32_t first = 0, got = 0;
    ASSERT_EQ(vol->AllocateClusters(0, 3, &first, &got, 0), api::OK);
    vol->GetMftFile()->GetBase()->SetDirty();
    vol->GetMftFile()->MarkDirty();
    dev->failWrites = api::ERR_WRITE;
    EXPECT_NE(vol->Flush(false), api::OK);
    EXPECT_TRUE(vol->GetClusterBitmap()->IsDirty());
    EXPECT_TRUE(vol->GetMftFile()->IsDirty());
    dev->failWrites = api::OK;
    cap.stream.lines.clear();
    ASSERT_EQ(vol->Flush(false), api::OK);
    EXPECT_FALSE(vol->GetClusterBitmap()->IsDirty());
    EXPECT_FALSE(vol->GetMftFile()->IsDirty());
    ExpectMirrorEqual();
    EXPECT_FALSE(vol->GetState() & NTFS_STATE_MIRROR_STALE);

    vol->GetClusterBitmap()->MarkFree(first, got);
    Unmount();
    ExpectClean();
}

// The zone give-up rules on a synthetic bitmap: 30 free clusters outside
// the zone, the zone at [1000, 1000 + Z).
struct ZoneCase {
    uint32_t zone;
    int32_t mode;
    api::status_t status;
    uint32_t obtained;
    uint32_t zoneAfter;
};

TEST(NtfsAllocZone, RequestsThatOnlyTheZoneCanServe) {
    const ZoneCase cases[] = {
        {1000, 0, api::OK, 50, 500},   // half the zone goes
        {150, 0, api::OK, 50, 100},    // never below 100
        {100, 0, api::ERR_FS_NOCLUSTERS, 0, 100},
        {100, 1, api::OK, 30, 100},    // the biggest block outside
        {100, -2, api::OK, 50, 50},    // everything may go
    };
    for (const ZoneCase& c : cases) {
        core::TMemMgr mm(nullptr, 0);
        testsupport::CapturedLog cap("ntfs", 0xFF);
        ntfstest::TestVolume vol(&mm, &cap.log);
        auto* bitmap = api::CMemBased<CWndBitmap>::New(&mm);
        ASSERT_NE(bitmap, nullptr);
        ASSERT_EQ(bitmap->Init(4096, 4096, nullptr, nullptr), api::OK); // one window: no storage behind it
        bitmap->MarkUsed(0, 500);
        bitmap->MarkUsed(530, 4096 - 530);
        bitmap->MarkFree(1000, c.zone);
        bitmap->SetZone(1000, c.zone);
        vol.SetClusterGeometry(4096, 12, 4096);
        vol.SetClusterBitmap(bitmap, 0);
        uint32_t first = 0, got = 0;
        EXPECT_EQ(vol.AllocateClusters(0, 50, &first, &got, c.mode), c.status) << c.zone << " " << c.mode;
        EXPECT_EQ(got, c.obtained) << c.zone << " " << c.mode << " at " << first << " free " << bitmap->GetFreeCount();
        EXPECT_EQ(bitmap->GetZoneLength(), c.zoneAfter) << c.zone << " " << c.mode;
        vol.SetClusterBitmap(nullptr, 0);
        bitmap->Destroy();
    }
}

TEST_F(NtfsAlloc, FlushInsideFlushIsRefused) {
    Mount<ReentrantVolume>();
    auto* v = static_cast<ReentrantVolume*>(vol);
    v->GetMftFile()->GetBase()->SetDirty();
    v->GetMftFile()->MarkDirty();
    v->reenter = true;
    ASSERT_EQ(v->Flush(false), api::OK);
    EXPECT_EQ(v->inner, api::OK);
    EXPECT_EQ(Count("Recursive flush!"), 1);
    EXPECT_FALSE(v->GetState() & NTFS_STATE_FLUSHING);
    Unmount();
    ExpectClean();
    ExpectMirrorEqual();
}

TEST_F(NtfsAlloc, SystemRecordsShownFreeAreNeverHandedOut) {
    Mount();
    IBitmap* bits = vol->GetMftBitmap();
    bits->MarkFree(5, 1);
    bits->MarkFree(12, 1);
    for (int i = 0; i < 40; ++i) {
        uint32_t n = 0;
        ASSERT_EQ(vol->AllocateRecord(&n, i % 2, nullptr), api::OK);
        EXPECT_GE(n, 16u);
    }
    EXPECT_TRUE(bits->IsUsed(0, 16));
    EXPECT_EQ(Count("Mark volume as dirty due to NTFS errors"), 1);
}

TEST_F(NtfsAlloc, GrowthWhoseWritesFailIsNotReportedDone) {
    Mount();
    const uint32_t records = vol->GetMftRecordsAllocated();
    dev->failWrites = api::ERR_WRITE;
    EXPECT_NE(vol->GrowMft(1), api::OK);
    EXPECT_EQ(vol->GetMftRecordsAllocated(), records);
    EXPECT_NE(vol->Flush(false), api::OK);
    dev->failWrites = api::OK;
    EXPECT_EQ(vol->Flush(false), api::OK);
    Unmount();
    ExpectClean();
    ExpectMirrorEqual();
}

} // namespace

namespace {

// When no record is free, the $MFT grows and the first new records are
// written as empty records before the records in use take them in; ntfs-3g
// and sleuthkit read the volume afterwards (with a file made in it), and
// those records, in the $MFT that icat reads back, are free and empty.
TEST_F(NtfsAlloc, RecordsPastTheRecordsInUseAreWrittenEmpty) {
    for (const char* tool : {"ntfsls", "fls"})
        if (!testsupport::HaveTool(tool)) GTEST_SKIP() << tool << " is not installed";
    Mount();
    IBitmap* bits = vol->GetMftBitmap();
    const uint32_t allocated = vol->GetMftRecordsAllocated();
    std::vector<uint32_t> taken;
    for (uint32_t r = 16; r < allocated; ++r)
        if (bits->IsFree(r, 1)) {
            bits->MarkUsed(r, 1);
            taken.push_back(r);
        }
    bits->SetZone(0, 0);
    uint32_t n = 0;
    ASSERT_EQ(vol->AllocateRecord(&n, 0, nullptr), api::OK);
    taken.push_back(n);
    EXPECT_TRUE(Has("Increase MFT: "));
    EXPECT_GT(vol->GetMftRecordsAllocated(), allocated);
    // The first four records of the growth are formatted and in the records in use.
    const uint32_t grown = vol->GetMftRecordsInUse();
    EXPECT_EQ(grown, allocated + 4);
    for (uint32_t r : taken) vol->FreeRecord(r);
    CFile* file = nullptr;
    ASSERT_EQ(vol->GetRoot()->CreateFile(api::ENC_UTF8, "beyond", 6, &file), api::OK);
    const auto beyond = static_cast<uint32_t>(file->GetId());
    EXPECT_EQ(vol->GetRoot()->CloseFile(file), api::OK);
    ASSERT_EQ(vol->Flush(0u), api::OK);
    Unmount();
    ExpectClean();
    ExpectMirrorEqual();
    const std::string copy = dir / "mft";
    ASSERT_EQ(RunCommand("icat " + Quote(path) + " 0 > " + Quote(copy)), 0);
    Bytes data = testsupport::ReadWhole<Bytes>(copy);
    ASSERT_EQ(data.size(), size_t{grown} * 1024);
    for (uint32_t r = allocated; r < grown; ++r) {
        uint8_t* rec = data.data() + size_t{r} * 1024;
        ASSERT_EQ(NtfsGet32(rec), NTFS_FILE_SIGNATURE) << r;
        ASSERT_TRUE(ntfstest::UndoFixup(rec, 1024)) << r;
        EXPECT_EQ(NtfsGet16(rec + NTFS_REC_USA_COUNT), 3u);
        EXPECT_EQ(NtfsGet16(rec + NTFS_REC_FLAGS), 0u) << r;
        EXPECT_EQ(NtfsGet16(rec + NTFS_REC_FIRST_ATTR), 48u);
        EXPECT_EQ(NtfsGet32(rec + NTFS_REC_USED), 56u);
        EXPECT_EQ(NtfsGet32(rec + NTFS_REC_ALLOCATED), 1024u);
        EXPECT_EQ(NtfsGet32(rec + 48), NTFS_ATTR_END);
    }
    int rc = 0;
    const std::string listed = Tool("ntfsls -a -l " + Quote(path), &rc);
    EXPECT_EQ(rc, 0) << listed;
    EXPECT_NE(listed.find("beyond"), std::string::npos) << listed;
    const std::string fls = Tool("fls -r " + Quote(path), &rc);
    EXPECT_EQ(rc, 0) << fls;
    EXPECT_TRUE(std::regex_search(fls, std::regex("r/r " + std::to_string(beyond) + R"(-128-\d+:\tbeyond)"))) << fls;
}

// A device failing reads inside $Bitmap or the $MFT bitmap: the clusters or
// records not read would count as used. A writable mount answers the read
// error; a read-only one reads its files back and answers the read error for
// the free count, the volume's counting controls and a remount to writable.
// Neither writes anything.
TEST_F(NtfsAlloc, BitmapReadErrorKeepsOnlyAReadOnlyMount) {
    Mount();
    if (HasFatalFailure()) return;
    Bytes content(10000);
    for (size_t i = 0; i < content.size(); ++i) content[i] = uint8_t(i * 7 + 1);
    CFile* file = nullptr;
    ASSERT_EQ(vol->GetRoot()->CreateFile(api::ENC_UTF8, "kept.bin", 8, &file), api::OK);
    uint64_t zero = 0, done = 0;
    ASSERT_EQ(file->Write(&zero, &done, content.data(), content.size()), api::OK);
    ASSERT_EQ(vol->GetRoot()->CloseFile(file), api::OK);
    uint32_t clusters = 0, records = 0;
    ASSERT_NO_FATAL_FAILURE(FirstBitmapClusters(vol, &clusters, &records));
    vol->Destroy();
    vol = nullptr;
    const Bytes before = dev->Memory();
    for (const uint32_t lcn : {clusters, records}) {
        for (const bool readOnly : {false, true}) {
            SCOPED_TRACE(testing::Message() << (lcn == clusters ? "$Bitmap" : "$MFT bitmap")
                                            << (readOnly ? " read-only" : " writable"));
            dev->readOnly = readOnly;
            ntfstest::FailingRange failing(dev.get(), uint64_t(lcn) * 4096, uint64_t(lcn + 1) * 4096);
            vol = CFileSystem::New<CFileSystemNtfs>(&mm, &sm, nullptr, &cap.log);
            ASSERT_NE(vol, nullptr);
            api::IDeviceRWBlock* list[1] = {&failing};
            uint64_t flags = 0;
            const api::status_t st = vol->Init(list, 1, 0, &flags);
            if (!readOnly) {
                EXPECT_EQ(st, api::ERR_READ);
            } else {
                ASSERT_EQ(st, api::OK);
                ASSERT_EQ(vol->GetRoot()->OpenFile(api::ENC_UTF8, "kept.bin", 8, &file), api::OK);
                Bytes back(content.size() + 10, 0);
                EXPECT_EQ(file->Read(&zero, &done, back.data(), back.size()), api::OK);
                back.resize(done);
                EXPECT_TRUE(back == content);
                EXPECT_EQ(vol->GetRoot()->CloseFile(file), api::OK);
                uint64_t free = 0, total = 0;
                EXPECT_EQ(vol->GetVolumeInfo(&free, &total, nullptr, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, nullptr),
                          api::ERR_READ);
                uint8_t out[256] = {};
                uint64_t returned = 0;
                for (const uint64_t code : {21, 154, 157})
                    EXPECT_EQ(vol->IoControl(code, nullptr, 0, out, sizeof(out), &returned), api::ERR_READ) << code;
                EXPECT_EQ(vol->IoControl(12, nullptr, 0, out, sizeof(out), &returned), api::OK);
                dev->readOnly = false;
                EXPECT_EQ(vol->ReInit(0, &flags), api::ERR_READ);
                EXPECT_EQ(vol->Flush(0u), api::OK);
            }
            vol->Destroy();
            vol = nullptr;
            EXPECT_TRUE(dev->Memory() == before);
        }
    }
    dev->readOnly = false;
    // The dump goes by the records' own flags: the $MFT bitmap read error
    // changes nothing in its map.
    auto dumpMap = [&](api::IDeviceRWBlock* device) {
        uint8_t* map = nullptr;
        uint32_t count = 0, shift = 0, problems = 0;
        EXPECT_EQ(GetNtfsDumpBitmap(&mm, device, nullptr, 0, &map, &count, &shift, &problems), api::OK);
        Bytes out = map ? Bytes(map, map + (count + 7) / 8) : Bytes{};
        if (map) mm.Free(map);
        return out;
    };
    ntfstest::FailingRange failing(dev.get(), uint64_t(records) * 4096, uint64_t(records + 1) * 4096);
    const Bytes sound = dumpMap(dev.get());
    EXPECT_FALSE(sound.empty());
    EXPECT_TRUE(dumpMap(&failing) == sound);
}

// The defragmenters mount through a gate that stays read-only until their
// analysis accepts the volume, and then write: a $Bitmap or $MFT bitmap they
// could not read whole refuses them with the read error before any write.
TEST_F(NtfsAlloc, BitmapReadErrorRefusesTheDefragmenters) {
    Mount();
    if (HasFatalFailure()) return;
    uint32_t clusters = 0, records = 0;
    ASSERT_NO_FATAL_FAILURE(FirstBitmapClusters(vol, &clusters, &records));
    vol->Destroy();
    vol = nullptr;
    const Bytes before = dev->Memory();
    auto start = [&](bool fast, api::IDeviceRWBlock* device) {
        CNtfsDefragBase* defrag = nullptr;
        api::status_t st = api::ERR_NOMEMORY;
        if (fast) {
            auto* d = CFileSystem::New<CNtfsDefrag>(&mm, &sm, nullptr, &cap.log);
            if (d) st = d->Init(device, nullptr, nullptr);
            defrag = d;
        } else {
            auto* d = CFileSystem::New<CNtfsDfrg>(&mm, &sm, nullptr, &cap.log);
            if (d) st = d->Init(device, nullptr, nullptr);
            defrag = d;
        }
        if (defrag) defrag->Destroy();
        return st;
    };
    for (const bool fast : {false, true}) {
        EXPECT_EQ(start(fast, dev.get()), api::OK) << fast;
        for (const uint32_t lcn : {clusters, records}) {
            ntfstest::FailingRange failing(dev.get(), uint64_t(lcn) * 4096, uint64_t(lcn + 1) * 4096);
            EXPECT_EQ(start(fast, &failing), api::ERR_READ) << fast << " " << lcn;
        }
    }
    EXPECT_TRUE(dev->Memory() == before);
}

} // namespace
