// The volume's record and byte I/O path: update-sequence protection, record
// placement at the boot's $MFT cluster, torn and unusable records, dropped
// writes and refused modes.
#include <gtest/gtest.h>
#include <string>
#include "capture_log.h"
#include "core/memmgr.h"
#include "fslib/ntfslog.h"
#include "fslib/ntfsrecord.h"
#include "fslib/ntfsattr.h"
#include "fslib/ntfsfile.h"
#include "ntfs_test_util.h"

namespace {

using namespace VORN;
using ntfstest::Bytes;
using ntfstest::ImageDevice;
using ntfstest::TestVolume;

// A protected structure of size bytes: array at 42 (record) with count size/512+1.
Bytes Protected(uint32_t size, uint16_t usn) {
    Bytes b(size, 0);
    NtfsPut32(b.data(), NTFS_FILE_SIGNATURE);
    NtfsPut16(b.data() + 4, 42);
    NtfsPut16(b.data() + 6, static_cast<uint16_t>(size / 512 + 1));
    NtfsPut16(b.data() + 42, usn);
    for (uint32_t i = 0; i < size / 512; ++i) NtfsPut16(b.data() + 512 * i + 510, static_cast<uint16_t>(0x1100 + i));
    return b;
}

TEST(NtfsFixup, SequenceNumbersWrapToOne) {
    const struct {
        uint16_t before, after;
    } cases[] = {{0x1234, 0x1235}, {0x7FFE, 0x7FFF}, {0x7FFF, 1}, {0, 1}, {0x9000, 1}};
    for (const auto& c : cases) {
        Bytes b = Protected(1024, c.before);
        ASSERT_TRUE(PreWriteFixup(b.data(), 1024));
        EXPECT_EQ(NtfsGet16(b.data() + 42), c.after) << c.before;
        EXPECT_EQ(NtfsGet16(b.data() + 510), c.after);
        EXPECT_EQ(NtfsGet16(b.data() + 1022), c.after);
        EXPECT_EQ(NtfsGet16(b.data() + 44), 0x1100);
        EXPECT_EQ(PostReadFixup(b.data(), 1024, false), NTFS_FIXUP_OK);
        EXPECT_EQ(NtfsGet16(b.data() + 1022), 0x1101);
    }
}

TEST(NtfsFixup, TornAndUnusableHeaders) {
    Bytes b = Protected(1024, 7);
    ASSERT_TRUE(PreWriteFixup(b.data(), 1024));
    NtfsPut16(b.data() + 1022, 0xBEEF);
    EXPECT_EQ(PostReadFixup(b.data(), 1024, false), NTFS_FIXUP_TORN);
    EXPECT_EQ(NtfsGet16(b.data() + 1022), 0x1101); // restored all the same

    const struct {
        uint16_t offset, count;
    } bad[] = {{43, 3}, {42, 0}, {1020, 3}, {42, 4}};
    for (const auto& c : bad) {
        Bytes x = Protected(1024, 7);
        NtfsPut16(x.data() + 4, c.offset);
        NtfsPut16(x.data() + 6, c.count);
        const Bytes before = x;
        EXPECT_FALSE(PreWriteFixup(x.data(), 1024)) << c.offset << "/" << c.count;
        EXPECT_EQ(PostReadFixup(x.data(), 1024, false), NTFS_FIXUP_UNUSABLE);
        EXPECT_EQ(x, before);
    }
    // With the size flag the header's count is not used.
    Bytes y = Protected(1024, 7);
    ASSERT_TRUE(PreWriteFixup(y.data(), 1024));
    NtfsPut16(y.data() + 6, 1);
    EXPECT_EQ(PostReadFixup(y.data(), 1024, true), NTFS_FIXUP_OK);
    EXPECT_EQ(NtfsGet16(y.data() + 510), 0x1100);
}

class NtfsRecordIo : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(vol.Attach(&dev), api::OK);
        vol.SetGeometry(1024, 4096, 64);
        vol.UseRealRecordIo(4); // $MFT at byte 16384
    }
    bool Logged(const std::string& text) {
        for (const auto& l : cap.stream.lines)
            if (l.find(text) != std::string::npos) return true;
        return false;
    }
    core::TMemMgr mm{nullptr, 0};
    testsupport::CapturedLog cap{"ntfs", 0xFF};
    ImageDevice dev{Bytes(1 << 20, 0)};
    TestVolume vol{&mm, &cap.log};
};

TEST_F(NtfsRecordIo, WriteProtectsOnDiskAndLeavesTheCallerBuffer) {
    Bytes r = Protected(1024, 0x1234);
    ASSERT_EQ(vol.ReadWriteRecord(3, r.data(), NTFS_IO_WRITE, nullptr), api::OK);
    // The caller's words are back; the sequence number moved on.
    EXPECT_EQ(NtfsGet16(r.data() + 42), 0x1235);
    EXPECT_EQ(NtfsGet16(r.data() + 510), 0x1100);
    const uint8_t* disk = dev.Memory().data() + 16384 + 3 * 1024;
    EXPECT_EQ(NtfsGet16(disk + 510), 0x1235);
    EXPECT_EQ(NtfsGet16(disk + 1022), 0x1235);
    EXPECT_NE(vol.GetState() & NTFS_STATE_MIRROR_STALE, 0u); // below the mirror's 4 records
    Bytes back(1024);
    uint8_t torn = 9;
    ASSERT_EQ(vol.ReadWriteRecord(3, back.data(), NTFS_IO_READ, &torn), api::OK);
    EXPECT_EQ(torn, 0);
    EXPECT_EQ(back, r);
}

TEST_F(NtfsRecordIo, TornRecordIsReportedCorrupt) {
    Bytes r = Protected(1024, 5);
    ASSERT_EQ(vol.ReadWriteRecord(9, r.data(), NTFS_IO_WRITE, nullptr), api::OK);
    NtfsPut16(dev.Memory().data() + 16384 + 9 * 1024 + 1022, 0x4444); // second sector from an older write
    Bytes back(1024);
    uint8_t torn = 0;
    EXPECT_EQ(vol.ReadWriteRecord(9, back.data(), NTFS_IO_READ, &torn), api::ERR_INCONSISTENT);
    EXPECT_EQ(torn, 1);
    EXPECT_TRUE(Logged("Torn record r=9"));
    dev.readOnly = true;
    vol.SetStateBits(NTFS_STATE_READONLY);
    EXPECT_EQ(vol.ReadWriteRecord(9, back.data(), NTFS_IO_READ, &torn), api::ERR_INCONSISTENT);
    EXPECT_EQ(torn, 0);
}

TEST_F(NtfsRecordIo, UnusableHeadersAreAcceptedAsRead) {
    uint8_t* disk = dev.Memory().data() + 16384 + 5 * 1024;
    std::memcpy(disk, "BAAD", 4);
    NtfsPut16(disk + 4, 43);
    Bytes back(1024);
    EXPECT_EQ(vol.ReadWriteRecord(5, back.data(), NTFS_IO_READ, nullptr), api::OK);
    EXPECT_EQ(std::memcmp(back.data(), "BAAD", 4), 0);
    std::memcpy(disk, "FILE", 4);
    EXPECT_EQ(vol.ReadWriteRecord(5, back.data(), NTFS_IO_READ, nullptr), api::OK); // the hook answers 0
}

TEST_F(NtfsRecordIo, DroppedWritesAndModes) {
    uint64_t at = 0;
    uint8_t byte = 1;
    EXPECT_EQ(vol.ReadWrite(&at, 1, &byte, 7), api::ERR_INVALIDARG);
    vol.SetStateBits(NTFS_STATE_DROP_WRITES);
    EXPECT_EQ(vol.ReadWrite(&at, 1, &byte, NTFS_IO_WRITE), api::OK);
    EXPECT_EQ(vol.ReadWrite(&at, 1, &byte, 7), api::OK);
    EXPECT_TRUE(dev.writes.empty());
}

TEST_F(NtfsRecordIo, InitFreeRecordsThroughTheRecordPath) {
    ASSERT_EQ(vol.InitFreeRecords(11, 20), api::OK);
    Bytes r(1024);
    for (uint32_t n = 11; n < 20; ++n) {
        ASSERT_EQ(vol.ReadWriteRecord(n, r.data(), NTFS_IO_READ, nullptr), api::OK);
        EXPECT_EQ(NtfsGet16(r.data() + 16), n < 16 ? n : 0u) << n;
        EXPECT_EQ(NtfsGet16(r.data() + 22), n < 16 ? 1u : 0u);
        EXPECT_EQ(NtfsGet32(r.data() + 24), n < 16 ? 48u + 232u : 56u);
    }
}

// Records placed through the $MFT runs: pieces end at run ends, and the
// first records leave the boot's cluster when the first run does not hold them.
TEST(NtfsRecordPlacement, PiecesFollowTheRuns) {
    core::TMemMgr mm{nullptr, 0};
    testsupport::CapturedLog cap{"ntfs", 0xFF};
    ImageDevice dev{Bytes(1 << 20, 0)};
    TestVolume vol{&mm, &cap.log};
    ASSERT_EQ(vol.Attach(&dev), api::OK);
    vol.SetGeometry(1024, 512, 64);
    vol.UseRealRecordIo(100);
    // $MFT data: clusters 0-2 at 100, 3-63 at 300 (record 1 spans both runs).
    CMftRecord r0(&mm, &vol);
    ASSERT_TRUE(r0.Format(0, 0, nullptr));
    const Bytes data = ntfstest::NonResident(0x80, 0, 127, 0, ntfstest::Pairs({{3, 100}, {125, 300}}), u"", 64 * 1024);
    ASSERT_NE(r0.InsertAttribute(nullptr, data.data(), nullptr), nullptr);
    ASSERT_EQ(vol.ReadWriteRecord(0, r0.GetBuffer(), NTFS_IO_WRITE, nullptr), api::OK);
    CFileRecord mft(&mm, &vol);
    ASSERT_EQ(mft.Load(0), api::OK);
    CAttribute* a = nullptr;
    ASSERT_EQ(mft.OpenAttribute(&a, 0x80, nullptr, 0, nullptr, false), api::OK);
    ASSERT_EQ(a->LoadAllRuns(), api::OK);
    vol.SetMftFile(&mft);

    Bytes rec = Protected(1024, 1);
    dev.writes.clear();
    ASSERT_EQ(vol.ReadWriteRecord(1, rec.data(), NTFS_IO_WRITE, nullptr), api::OK);
    ASSERT_EQ(dev.writes.size(), 2u);
    EXPECT_EQ(dev.writes[0], (std::pair<uint64_t, uint64_t>{102 * 512, 512}));
    EXPECT_EQ(dev.writes[1], (std::pair<uint64_t, uint64_t>{300 * 512, 512}));
    dev.reads.clear();
    Bytes back(1024);
    ASSERT_EQ(vol.ReadWriteRecord(1, back.data(), NTFS_IO_READ, nullptr), api::OK);
    EXPECT_EQ(back, rec);
    EXPECT_EQ(dev.reads.size(), 2u);
    // Record 0 lies wholly in the first run: read at the boot's cluster in one piece.
    dev.reads.clear();
    ASSERT_EQ(vol.ReadWriteRecord(0, back.data(), NTFS_IO_READ, nullptr), api::OK);
    ASSERT_EQ(dev.reads.size(), 1u);
    EXPECT_EQ(dev.reads[0].first, 100u * 512);
    // Record 5: VCNs 10-11 in the second run, one piece.
    dev.writes.clear();
    ASSERT_EQ(vol.ReadWriteRecord(5, rec.data(), NTFS_IO_WRITE, nullptr), api::OK);
    ASSERT_EQ(dev.writes.size(), 1u);
    EXPECT_EQ(dev.writes[0], (std::pair<uint64_t, uint64_t>{307 * 512, 1024}));
    vol.SetMftFile(nullptr);
}

} // namespace
