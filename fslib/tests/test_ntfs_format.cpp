// New NTFS volumes: format limits, geometry, boot sector, layout and the
// fixed contents of the system files.
#include <gtest/gtest.h>
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>
#include "api/status_fs.h"
#include "capture_log.h"
#include "core/memmgr.h"
#include "core/strings.h"
#include "core/timemgr.h"
#include "fslib/fsutil.h"
#include "fslib/ntfsformat.h"
#include "fslib/ntfsmaint.h"
#include "fslib/upcase.h"
#include "maint_test_util.h"
#include "ntfs_test_util.h"

namespace {

using namespace VORN;
using mainttest::RecordingSink;
using ntfstest::Bytes;

// These are 64-bit so that products such as 4096 * GiB, or GiB itself times a few, do not wrap in
// 32-bit arithmetic.
constexpr uint64_t KiB = 1024, MiB = KiB * 1024, GiB = MiB * 1024;

// Each test gets its own memory manager, with the string manager and the code under test drawing
// on it, so whatever a test leaves allocated shows up in that test's own teardown. The captured
// log is also new for each test, but it is shared by all cases inside one test.
class NtfsFormat : public ::testing::Test {
protected:
    // Runs after the test body has ended, so local labels have already released their buffers, but
    // before the fixture's members are destroyed. Bytes still counted here belong to something the
    // test did not free, for example a bitmap without its Destroy().
    void TearDown() override {
        api::MemoryStats st{};
        ASSERT_EQ(mm.GetStats(&st), api::OK);
        EXPECT_EQ(st.currentBytes, 0u);
    }
    // The 512 is the device's own sector size, while `sector` is the size asked for in its place,
    // and a `record` of 0 leaves the choice to the formatter. EXPECT is used because ASSERT can
    // only return from a void function. After a failure the caller goes on with whatever is in
    // `g`, which starts out zeroed.
    NtfsFormatGeometry Geometry(uint64_t size, uint32_t sector, uint32_t cluster, uint32_t record = 0) {
        NtfsFormatGeometry g{};
        EXPECT_EQ(NtfsChooseGeometry(size, 512, sector, cluster, record, &g), api::OK) << size << " " << cluster;
        return g;
    }

    // Must stay ahead of `sm`: members are built in declaration order and destroyed in reverse, so
    // the manager outlives the string manager that holds its address.
    core::TMemMgr mm{nullptr, 0};
    core::StringManager sm{&mm, nullptr};
    core::TimeManager time;
    testsupport::CapturedLog cap{"ntfsformat", 0xFF};
};

// --- the caller's label and flags ----------------------------------------------------------------

TEST_F(NtfsFormat, LabelIsConvertedAndCutAt128Units) {
    // `units` is the length given to the call, and `cut` tells whether the notice about shortening
    // is expected.
    struct Case {
        size_t units;
        bool cut;
    };
    // 128 and 129 sit on either side of the limit: a label of exactly 128 units passes without a
    // notice, one unit more is shortened and reported.
    for (const Case& c : {Case{1, false}, Case{128, false}, Case{129, true}, Case{300, true}}) {
        std::string text;
        for (size_t i = 0; i < c.units; ++i) text += static_cast<char>('a' + i % 26);
        RecordingSink sink;
        CUStr label(&mm);
        ASSERT_EQ(NtfsPrepareLabel(&sm, &sink, &cap.log, api::ENC_UTF8, text.data(), text.size(), &label), api::OK);
        EXPECT_EQ(label.GetLength(), std::min<size_t>(c.units, 128));
        // The letters repeat every 26 places, so the last kept unit shows that the head of the
        // text survived. With 300 units in, 128 are kept and the last one is index 127, 127 % 26 =
        // 23, an 'x'.
        EXPECT_EQ(label.GetBuffer()[label.GetLength() - 1], 'a' + (label.GetLength() - 1) % 26);
        EXPECT_EQ(sink.lines, c.cut ? std::vector<std::string>{"Truncate label at length 128."}
                                    : std::vector<std::string>{});
    }
    // UTF-16 labels are taken as they are; no length means no label.
    const uint16_t wide[] = {0x00C4, 'b', 0x4E2D};
    CUStr label(&mm);
    // The length counts 16-bit units for this encoding, not bytes: 3 covers the whole array. The
    // missing sink must be tolerated too.
    ASSERT_EQ(NtfsPrepareLabel(&sm, nullptr, &cap.log, api::ENC_UTF16, wide, 3, &label), api::OK);
    EXPECT_EQ(std::vector<uint16_t>(label.GetBuffer(), label.GetBuffer() + 3), std::vector<uint16_t>(wide, wide + 3));
    CUStr none(&mm);
    // A null pointer is acceptable only together with a length of zero; the same pointer with
    // length 4 is an error rather than an empty label.
    EXPECT_EQ(NtfsPrepareLabel(&sm, nullptr, &cap.log, api::ENC_UTF8, nullptr, 0, &none), api::OK);
    EXPECT_EQ(none.GetLength(), 0);
    EXPECT_EQ(NtfsPrepareLabel(&sm, nullptr, &cap.log, api::ENC_UTF8, nullptr, 4, &none), api::ERR_INVALIDARG);
}

TEST_F(NtfsFormat, CompressionNeedsSmallClusters) {
    NtfsFormatOptions o{};
    o.compress = 1;
    RecordingSink sink;
    // 4096 is still allowed, since the limit is on sizes above it. The sink is shared by these
    // calls, so the single line expected after the 8192 case also shows that the two accepted
    // calls printed nothing.
    EXPECT_EQ(NtfsCheckCompression(&o, 4096, &sink, &cap.log), api::OK);
    EXPECT_EQ(NtfsCheckCompression(&o, 512, &sink, &cap.log), api::OK);
    EXPECT_TRUE(sink.lines.empty());
    EXPECT_EQ(NtfsCheckCompression(&o, 8192, &sink, &cap.log), api::ERR_INVALIDARG);
    const char* refusal = "Impossible to create an compressed NTFS when cluster size is more than 4096!.";
    EXPECT_EQ(sink.lines, std::vector<std::string>{refusal});
    o.compress = 0;
    // The cluster size matters only when compression is asked for. Without the flag, or without
    // any options at all, even 65536 passes.
    EXPECT_EQ(NtfsCheckCompression(&o, 65536, &sink, &cap.log), api::OK);
    EXPECT_EQ(NtfsCheckCompression(nullptr, 65536, &sink, &cap.log), api::OK);
}

// --- limits --------------------------------------------------------------------------------------

TEST_F(NtfsFormat, FormatLimitsByVolumeAndSectorSize) {
    // `sectors` counts units of `sectorSize`, so the same volume gives different counts. `limits`
    // is compared only when `ok` is set, and a null `line` means that nothing may be printed.
    struct Case {
        uint64_t sectors;
        uint16_t sectorSize;
        bool ok;
        FsFormatLimits limits;
        const char* line;
    };
    // The minimum cluster is the smallest one that keeps the cluster count within 32 bits, and the
    // default is that minimum or 4096, whichever is larger. For 20 TiB, 4 KiB clusters would give
    // about 5.4 billion, more than 2^32, while 8 KiB gives about 2.7 billion, hence 0x2000. 4 TiB
    // in 1 KiB clusters would be exactly 2^32, one too many, hence 2048. The first two rows are
    // the lower bound: 0x1300000 bytes is refused and one sector more is accepted.
    const Case cases[] = {
        {0x1300000 / 512, 512, false, {}, "Volume too small to be formatted as NTFS."},
        {0x1300200 / 512, 512, true, {512, 0x10000, 0x1000}, nullptr},
        {100 * GiB / 4096, 4096, true, {4096, 0x10000, 4096}, nullptr},
        {uint64_t{1} << 33, 512, true, {2048, 0x10000, 4096}, nullptr},   // 4 TiB
        {uint64_t{1} << 41, 512, false, {}, nullptr},                     // 1 PiB: above 64 KiB clusters
        {(20ull << 40) / 512, 512, true, {0x2000, 0x10000, 0x2000}, nullptr},
        {(40ull << 40) / 512, 512, true, {0x4000, 0x10000, 0x4000}, nullptr},
        {(100ull << 40) / 512, 512, true, {0x8000, 0x10000, 0x8000}, nullptr},
        {(200ull << 40) / 512, 512, true, {0x10000, 0x10000, 0x10000}, nullptr},
        {GiB / 520, 520, true, {512, 0x10000, 0x1000}, nullptr},          // counted as 512-byte sectors
        {GiB / 256, 256, false, {}, "Unsupported sector size 256."},
        {GiB / 0x8000, 0x8000, true, {0x8000, 0x10000, 0x8000}, nullptr},
        {100 * GiB / 0x8000, 0x8200, false, {}, "Unsupported sector size 33280."},
    };
    for (const Case& c : cases) {
        RecordingSink sink;
        FsFormatLimits limits{};
        EXPECT_EQ(GetNtfsFormatLimits(&c.sectors, c.sectorSize, &sink, &limits), c.ok) << c.sectors;
        if (c.ok) {
            EXPECT_EQ(limits.minClusterSize, c.limits.minClusterSize) << c.sectors;
            EXPECT_EQ(limits.maxClusterSize, c.limits.maxClusterSize) << c.sectors;
            EXPECT_EQ(limits.defaultClusterSize, c.limits.defaultClusterSize) << c.sectors;
        }
        // A refusal is not always explained: the 1 PiB row fails with no line printed, so callers
        // must go by the return value and not by the output.
        EXPECT_EQ(sink.lines, c.line ? std::vector<std::string>{c.line} : std::vector<std::string>{}) << c.sectors;
    }
    const uint64_t small = 0x9801;
    // 0x9801 sectors of 512 bytes is 0x1300200 bytes, the smallest size accepted above. Both the
    // sink and the result may be null when only the verdict is wanted, but the sector count itself
    // may not.
    EXPECT_TRUE(GetNtfsFormatLimits(&small, 512, nullptr, nullptr));
    EXPECT_FALSE(GetNtfsFormatLimits(nullptr, 512, nullptr, nullptr));
}

TEST_F(NtfsFormat, MinimumVolumeSize) {
    struct Case {
        // `used` is in clusters, `files` and `dirs` are plain counts, and the result is in sectors
        // of the first column's size.
        uint32_t sector, cluster, used;
        uint64_t files, dirs, sectors;
    };
    // The sum is made in bytes: log room, used clusters, one record plus 256 bytes for each file
    // or directory, and a fixed 0xA00000. Only then is it divided, rounding down. The first row is
    // 8 MiB + 10 MiB = 18 MiB, or 36864 sectors. The second is 19327488 bytes, which is 4718.6
    // sectors of 4096 and so expected as 4718.
    const Case cases[] = {
        {512, 4096, 0, 0, 0, 36864},
        // The records count one sector each from 2048-byte sectors up.
        {4096, 4096, 100, 5, 5, (0x800000 + 100 * 4096 + 10 * (256 + 4096) + 0xA00000) / 4096},
        // 256 GiB used: the log room grows by 8 MiB.
        {512, 4096, 1u << 26, 0, 0, (24 * MiB + (256 * GiB) + 0xA00000) / 512},
        // At most 512 MiB of log room.
        {512, 65536, 0xFFFFFFFF, 0, 0, (512 * MiB + 0xFFFFFFFFull * 65536 + 0xA00000) / 512},
        // Sizes that are not powers of two count as 512.
        {520, 3000, 8, 0, 0, (0x800000 + 8 * 512 + 0xA00000) / 512},
    };
    for (const Case& c : cases) {
        uint64_t sectors = 0;
        EXPECT_EQ(GetNtfsMinVolumeSize(c.sector, c.cluster, c.used, c.files, c.dirs, &sectors), api::OK);
        EXPECT_EQ(sectors, c.sectors) << c.sector << " " << c.cluster << " " << c.used;
    }
    EXPECT_EQ(GetNtfsMinVolumeSize(512, 4096, 0, 0, 0, nullptr), api::ERR_INVALIDARG);
}

// --- geometry and boot sector ---------------------------------------------------------------------

TEST_F(NtfsFormat, GeometryByDeviceAndOptions) {
    // The first four numbers are what is asked for, the `want` columns and the rest are what comes
    // out. `perRecord` and `perIndex` are the clusters per record and per index block.
    struct Case {
        uint64_t size;
        uint32_t sector, cluster, record;
        uint32_t wantCluster, wantRecord, index, perRecord, perIndex, mirror;
        uint64_t clusters;
    };
    // The last sector is kept out of the volume before clusters are counted: (1 GiB - 512) / 4096
    // gives 262143, not 262144. In the last row 1000 extra bytes make one whole sector, which
    // becomes the reserved one, so the full 20 MiB yields 5120. The mirror holds four records or
    // one cluster's worth if that is more: 65536 / 1024 = 64. When a cluster is larger than the
    // index block, `perIndex` counts 512-byte units instead, 4096 / 512 = 8.
    const Case cases[] = {
        {GiB, 512, 4096, 0, 4096, 1024, 4096, 1, 1, 4, 262143},
        {GiB, 4096, 4096, 0, 4096, 4096, 4096, 1, 1, 4, 262143},
        {GiB, 512, 512, 0, 512, 1024, 4096, 2, 8, 4, 2097151},
        {GiB, 512, 65536, 0, 65536, 1024, 4096, 1, 8, 64, 16383},
        {GiB, 512, 65536, 4096, 65536, 4096, 4096, 1, 8, 16, 16383},
        {GiB, 512, 4096, 2048, 4096, 2048, 4096, 1, 1, 4, 262143},
        {GiB, 2048, 1024, 0, 2048, 2048, 4096, 1, 2, 4, 524287},   // cluster raised to the sector
        {GiB, 512, 4096, 3000, 4096, 1024, 4096, 1, 1, 4, 262143}, // unusable record sizes: the default
        {GiB, 512, 4096, 512, 4096, 1024, 4096, 1, 1, 4, 262143},
        {GiB, 512, 4096, 0x20000, 4096, 1024, 4096, 1, 1, 4, 262143},
        {GiB, 0x8000, 0x8000, 0, 0x8000, 0x8000, 0x8000, 1, 1, 4, 32767},
        {20 * MiB + 1000, 512, 4096, 0, 4096, 1024, 4096, 1, 1, 4, 5120}, // partial last sector not counted
    };
    for (const Case& c : cases) {
        const NtfsFormatGeometry g = Geometry(c.size, c.sector, c.cluster, c.record);
        EXPECT_EQ(g.clusterSize, c.wantCluster) << c.size << " " << c.cluster;
        EXPECT_EQ(g.recordSize, c.wantRecord) << c.cluster << " " << c.record;
        EXPECT_EQ(g.indexBlockSize, c.index);
        EXPECT_EQ(g.clustersPerRecord, c.perRecord);
        EXPECT_EQ(g.clustersPerIndexBlock, c.perIndex) << c.cluster;
        EXPECT_EQ(g.mirrorRecords, c.mirror);
        EXPECT_EQ(g.totalClusters, c.clusters) << c.size << " " << c.cluster;
    }
    struct Bad {
        uint64_t size;
        uint32_t sector, cluster;
    };
    // The sizes 512 and 1023 hold one whole sector each, and nothing is left once the last sector
    // is set aside. The other rows have a sector or cluster size that is too small, too large or
    // not a power of two, no device at all, or too many clusters.
    const Bad bad[] = {
        {GiB, 256, 4096},    {GiB, 768, 4096},      {GiB, 512, 3000}, {GiB, 512, 0x20000},
        {512, 512, 512},     {1023, 512, 512},      {0, 512, 4096},
        {(uint64_t{1} << 32) * 512 + 1024, 512, 512}, // 2^32 clusters
    };
    for (const Bad& b : bad) {
        NtfsFormatGeometry g{};
        EXPECT_EQ(NtfsChooseGeometry(b.size, 512, b.sector, b.cluster, 0, &g), api::ERR_INVALIDARG) << b.size;
    }
    NtfsFormatGeometry g{};
    EXPECT_EQ(NtfsChooseGeometry(GiB, 4096, 0, 0, 0, &g), api::OK); // the device's sector, clusters raised to it
    EXPECT_EQ(g.sectorSize, 4096u);
    EXPECT_EQ(g.clusterSize, 4096u);
    // Exactly 2^32 sectors still fits, because setting one aside leaves 0xFFFFFFFF clusters, the
    // largest count this test expects to be accepted.
    EXPECT_EQ(NtfsChooseGeometry((uint64_t{1} << 32) * 512, 512, 512, 512, 0, &g), api::OK);
    EXPECT_EQ(g.totalClusters, 0xFFFFFFFFu);
}

TEST_F(NtfsFormat, BootSectorBytes) {
    // `bps` is the high byte of the little-endian sector size (512 = 0x0200 gives 0x02). `spc` is
    // sectors per cluster.
    struct Case {
        uint32_t sector, cluster, record;
        uint8_t bps, spc, recordByte, indexByte;
    };
    // The record and index bytes hold a cluster count when the block is at least one cluster,
    // otherwise minus the base-2 logarithm of its size. 1024 = 2^10 in a 4 KiB cluster gives -10,
    // stored as 0xF6, and 4096 = 2^12 in a 64 KiB cluster gives -12, 0xF4. With 512-byte clusters
    // they are plain counts, 2 and 8.
    const Case cases[] = {
        {512, 4096, 1024, 0x02, 8, 0xF6, 1},
        {4096, 4096, 4096, 0x10, 1, 1, 1},
        {512, 1024, 1024, 0x02, 2, 1, 4},
        {512, 512, 1024, 0x02, 1, 2, 8},
        {512, 65536, 1024, 0x02, 128, 0xF6, 0xF4},
        {4096, 65536, 4096, 0x10, 16, 0xF4, 0xF4},
    };
    for (const Case& c : cases) {
        const NtfsFormatGeometry g = Geometry(GiB, c.sector, c.cluster, c.record);
        uint8_t b[512];
        // Null options select the defaults checked below: media byte 0xF8, 63 sectors per track,
        // 255 heads and no hidden sectors.
        NtfsBuildBootSector(g, nullptr, 0x0123456789ABCDEFull, 6, b);
        EXPECT_EQ(Bytes(b, b + 11), (Bytes{0xEB, 0x52, 0x90, 'N', 'T', 'F', 'S', ' ', ' ', ' ', ' '}));
        EXPECT_EQ(b[0x0B], 0);
        EXPECT_EQ(b[0x0C], c.bps) << c.sector;
        EXPECT_EQ(b[0x0D], c.spc) << c.cluster;
        EXPECT_EQ(b[0x15], 0xF8);
        EXPECT_EQ(NtfsGet16(b + 0x18), 63);
        EXPECT_EQ(NtfsGet16(b + 0x1A), 255);
        EXPECT_EQ(NtfsGet32(b + 0x1C), 0u);
        EXPECT_EQ(b[0x24], 0x80);
        EXPECT_EQ(b[0x26], 0x80);
        // One sector less than the device has, matching the sector the geometry sets aside at the
        // end.
        EXPECT_EQ(NtfsGet64(b + 0x28), GiB / c.sector - 1);
        // The start clusters of $MFT and of its mirror are zero at this stage, because the builder
        // gets only the geometry and no layout.
        EXPECT_EQ(NtfsGet64(b + 0x30), 0u);
        EXPECT_EQ(NtfsGet64(b + 0x38), 0u);
        EXPECT_EQ(b[0x40], c.recordByte) << c.cluster << " " << c.record;
        EXPECT_EQ(b[0x44], c.indexByte) << c.cluster;
        EXPECT_EQ(NtfsGet64(b + 0x48), 0x0123456789ABCDEFull);
        EXPECT_EQ(NtfsGet32(b + 0x50), 0u); // the checksum comes with the first write
        EXPECT_EQ(b[0x54], 0xFA);           // the boot code's first instruction
        EXPECT_EQ(b[0x1FE], 0x55);
        EXPECT_EQ(b[0x1FF], 0xAA);
        // The check has to accept a sector whose $MFT positions and checksum are still zero, as
        // that is the state the builder leaves it in.
        EXPECT_TRUE(NtfsCheckBoot(b, nullptr, nullptr));
    }

    NtfsFormatOptions o{};
    o.hiddenSectors = 2048;
    // The high half is the number of heads, which ends up at 0x1A, and the low half the sectors
    // per track, at 0x18.
    o.geometry = 16u << 16 | 32u;
    o.media = 0xF0;
    o.bcfs = 1;
    uint8_t b[512];
    NtfsBuildBootSector(Geometry(GiB, 512, 4096), &o, 1, 6, b);
    // The other signature takes the place of "NTFS" but is padded to the same eight bytes, and the
    // boot check at the end of this test must accept it as well.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(b + 3), 8), "BCFS    ");
    EXPECT_EQ(NtfsGet32(b + 0x1C), 2048u);
    EXPECT_EQ(NtfsGet16(b + 0x18), 32);
    EXPECT_EQ(NtfsGet16(b + 0x1A), 16);
    EXPECT_EQ(b[0x15], 0xF0);
    EXPECT_TRUE(NtfsCheckBoot(b, nullptr, nullptr));
}

TEST_F(NtfsFormat, SerialAndObjectIdDraws) {
    uint64_t serial = 0;
    NtfsFormatOptions o{};
    o.serial = 0x1122334455667788ull;
    o.serialKind = NTFS_SERIAL_GIVEN;
    ASSERT_EQ(NtfsChooseSerial(&o, &time, &serial), api::OK);
    EXPECT_EQ(serial, 0x1122334455667788ull);
    // `o.serial` keeps the given value, so the comparison below shows that the random kind ignores
    // it.
    o.serialKind = NTFS_SERIAL_RANDOM;
    ASSERT_EQ(NtfsChooseSerial(&o, &time, &serial), api::OK);
    EXPECT_NE(serial, 0x1122334455667788ull);
    // Each 32-bit half is checked by itself, since a nonzero 64-bit value could still have an
    // empty half.
    EXPECT_NE(static_cast<uint32_t>(serial), 0u);
    EXPECT_NE(static_cast<uint32_t>(serial >> 32), 0u);
    // Without options the call must still succeed; only an unknown kind is refused, never a
    // missing structure.
    ASSERT_EQ(NtfsChooseSerial(nullptr, &time, &serial), api::OK);
    for (uint8_t kind : {1, 4, 7, 9, 0xFF}) {
        o.serialKind = kind;
        EXPECT_EQ(NtfsChooseSerial(&o, &time, &serial), api::ERR_INVALIDARG) << int(kind);
    }
    uint8_t id[16] = {};
    NtfsMakeVolumeObjectId(&time, id);
    for (int i = 0; i < 4; ++i) EXPECT_NE(NtfsGet32(id + 4 * i), 0u);
    // Each value is drawn from the one before.
    EXPECT_EQ(NtfsGet32(id + 4), NextRandom32(NtfsGet32(id), &time));
    // Repeating the draw from the stored value gives the same number, so a draw from a nonzero
    // value must not depend on when it is made. The step from the second value to the third is not
    // compared.
    EXPECT_EQ(NtfsGet32(id + 12), NextRandom32(NtfsGet32(id + 8), &time));
}

TEST_F(NtfsFormat, TargetSystems) {
    // `generation` governs the contents of the system files, `bootCode` the boot sector's code;
    // the two can differ, as for targets 60 and 61.
    struct Case {
        uint32_t target;
        uint32_t flavour, generation, bootCode;
        const char* message;
    };
    // 600 and 610 give generation 6. 60 and 61 take the same upcase tables and boot code but stay
    // at generation 5. Other values tried here, 0 and 62, fall back to the oldest set.
    const Case cases[] = {
        {610, UPCASE_WIN7, 6, 6, "Creating $UpCase for use in Windows 7 and later versions"},
        {600, UPCASE_VISTA, 6, 6, "Creating $UpCase for use in Windows Vista"},
        {61, UPCASE_WIN7, 5, 6, "Creating $UpCase for use in Windows 7 and later versions"},
        {60, UPCASE_VISTA, 5, 6, "Creating $UpCase for use in Windows Vista"},
        {0, UPCASE_XP, 5, 5, "Creating $UpCase for use in Windows NT/2000/XP"},
        {62, UPCASE_XP, 5, 5, "Creating $UpCase for use in Windows NT/2000/XP"},
    };
    for (const Case& c : cases) {
        NtfsFormatOptions o{};
        o.targetSystem = c.target;
        const NtfsTarget t = NtfsChooseTarget(&o);
        EXPECT_EQ(t.upcaseFlavour, c.flavour) << c.target;
        EXPECT_EQ(t.generation, c.generation) << c.target;
        EXPECT_EQ(t.bootCode, c.bootCode) << c.target;
        EXPECT_STREQ(NtfsUpcaseMessage(t.upcaseFlavour), c.message);
        EXPECT_EQ(NtfsFormatDescriptorCount(t.generation), c.generation == 6 ? 5u : 2u);
    }
    // Null options and zeroed options are not the same request: null gives the newest set, while a
    // zero `targetSystem` gives the XP one, as the table above shows.
    const NtfsTarget none = NtfsChooseTarget(nullptr);
    EXPECT_EQ(none.upcaseFlavour, UPCASE_WIN7);
    EXPECT_EQ(none.generation, 6u);
}

// --- $Boot ------------------------------------------------------------------------------------------

TEST_F(NtfsFormat, BootFileByClusterSize) {
    uint8_t boot[512];
    NtfsBuildBootSector(Geometry(GiB, 512, 4096), nullptr, 7, 6, boot);
    for (uint32_t generation : {4u, 5u, 6u}) {
        for (uint8_t shift : {9, 12, 13, 14, 16}) {
            // A null buffer only asks for the size, so the caller can allocate before the second
            // call. `shift` is the logarithm of the cluster size: 9 to 13 all give the 8192-byte
            // minimum, 14 gives 16384 and 16 gives 65536.
            const uint32_t size = CNtfsFormat::MakeBootFile(nullptr, boot, shift, generation);
            EXPECT_EQ(size, std::max<uint32_t>(8192, 1u << shift));
            // The 0xEE filling makes a byte that the builder skips differ from the zeros expected
            // further down.
            Bytes file(size, 0xEE);
            EXPECT_EQ(CNtfsFormat::MakeBootFile(file.data(), boot, shift, generation), size);
            EXPECT_EQ(Bytes(file.begin(), file.begin() + 512), Bytes(boot, boot + 512));
            EXPECT_EQ(file[512], 0xFA); // the second stage
            // The stretch between the end of the code and the marker in the last bytes must be
            // zero, and the code ends at a different offset from generation 6 on.
            const uint32_t codeEnd = generation > 5 ? NTFS_BOOT_CODE_END_NEW : NTFS_BOOT_CODE_END_OLD;
            const uint32_t markerAt = size - NTFS_BOOT_MARKER_SIZE;
            EXPECT_EQ(std::string(reinterpret_cast<char*>(file.data()) + markerAt, NTFS_BOOT_MARKER_SIZE),
                      std::string(NtfsBootMarker(), NTFS_BOOT_MARKER_SIZE));
            for (uint32_t i = codeEnd; i < markerAt; ++i) {
                // Stops at the first wrong byte, so one misplaced block gives one message and not
                // thousands.
                if (file[i]) {
                    ADD_FAILURE() << "byte " << i << " of $Boot is not zero";
                    break;
                }
            }
        }
    }
    // The marker is compared by length above, without its terminator, so the constant has to match
    // the string exactly.
    EXPECT_EQ(std::strlen(NtfsBootMarker()), NTFS_BOOT_MARKER_SIZE);
}

TEST_F(NtfsFormat, BootCodePrintsAndHalts) {
    if (!testsupport::HaveTool("objdump")) GTEST_SKIP() << "objdump (binutils) is not installed";
    uint8_t boot[512];
    // The sector is written to a raw file at offset 0, so the addresses in the listing are offsets
    // in the sector. The first two bytes, 0xEB 0x52, jump 0x52 bytes past offset 2, which is the
    // 0x54 looked for below.
    NtfsBuildBootSector(Geometry(GiB, 512, 4096), nullptr, 7, 6, boot);
    testsupport::TempDir dir;
    const std::string path = dir / "boot.bin";
    FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(std::fwrite(boot, 1, sizeof(boot), f), sizeof(boot));
    // Closed before objdump starts, because the bytes may still be in the stream's buffer until
    // then.
    std::fclose(f);
    std::string listing;
    ASSERT_EQ(testsupport::RunCommand("objdump -D -b binary -mi8086 --start-address=0 --stop-address=0x79 " +
                                          testsupport::Quote(path),
                                      &listing),
              0);
    // The jump lands on the stub, which prints through the video BIOS and halts.
    EXPECT_NE(listing.find("jmp    0x54"), std::string::npos) << listing;
    EXPECT_NE(listing.find("int    $0x10"), std::string::npos) << listing;
    EXPECT_NE(listing.find("hlt"), std::string::npos) << listing;
    // The stub takes 37 bytes from 0x54, so its text starts at 0x79, which is also where the
    // disassembly stops. Decoding the text as instructions would add meaningless lines to the
    // listing. The string runs to the first zero byte.
    const std::string text(reinterpret_cast<char*>(boot) + 0x54 + 37);
    EXPECT_NE(text.find("This volume is not bootable."), std::string::npos);
}

// --- layout -----------------------------------------------------------------------------------------

TEST_F(NtfsFormat, LogFileSizeByVolume) {
    struct Case {
        uint64_t device;
        uint32_t option, size;
    };
    // The expected sizes fit 4 MiB for each whole GiB, held between 8 and 512 MiB. The call gets
    // the device less one sector, so 4 GiB counts as 3 whole ones and gives 12 MiB, and 128 GiB
    // gives 127 * 4 = 508 MiB. A nonzero option is taken as it is, without these bounds.
    const Case cases[] = {
        {20 * MiB, 0, 8 * MiB},     {GiB, 0, 8 * MiB},          {4 * GiB, 0, 12 * MiB},
        {8 * GiB, 0, 28 * MiB},     {128 * GiB, 0, 508 * MiB},  {129 * GiB, 0, 512 * MiB},
        {4096 * GiB, 0, 512 * MiB}, {GiB, 0x123000, 0x123000},
    };
    for (const Case& c : cases) EXPECT_EQ(NtfsDefaultLogSize(c.device - 512, c.option), c.size) << c.device;
}

// No two extents share a cluster and all lie inside the volume.
void ExpectDisjoint(const NtfsFormatLayout& l, uint32_t total) {
    const NtfsExtent all[] = {l.boot,   l.mftBitmap, l.mft,       l.mftMirr,  l.logFile,
                              l.attrDef, l.bitmap,   l.secure,    l.upcase,   l.tops,
                              l.txfLogBlf, l.txfContainer[0], l.txfContainer[1], l.rootIndex};
    for (size_t i = 0; i < std::size(all); ++i) {
        // Widened to 64 bits because the largest volume has 2^32 - 1 clusters and a bad extent
        // could wrap a 32-bit sum past the check. An extent that passes cannot wrap in the pair
        // test below.
        EXPECT_LE(uint64_t{all[i].lcn} + all[i].clusters, total) << i;
        for (size_t j = i + 1; j < std::size(all); ++j) {
            const bool apart = all[i].lcn + all[i].clusters <= all[j].lcn || all[j].lcn + all[j].clusters <= all[i].lcn;
            // Extents without clusters are skipped: in generation 5 the transaction files take no
            // space, so where they start does not matter.
            EXPECT_TRUE(apart || !all[i].clusters || !all[j].clusters) << i << " and " << j;
        }
    }
}

TEST_F(NtfsFormat, LayoutFollowsTheAllocationHints) {
    const NtfsFormatGeometry g = Geometry(GiB, 512, 4096);
    NtfsFormatLayout l{};
    // Each file goes to the first free room from its hint, and in this layout each start is a
    // multiple of 8. The mirror is aimed at the middle: 262143 / 2 = 131071, rounded up to 131072.
    // It takes one cluster, so the log starts at 131080, and the files after it follow in the same
    // way.
    ASSERT_EQ(NtfsPlanLayout(&mm, g, NtfsChooseTarget(nullptr), NtfsDefaultLogSize(GiB - 512, 0), nullptr,
                             &cap.log, &l),
              api::OK);
    EXPECT_EQ(l.mftRecords, 256u);
    EXPECT_EQ(l.bootBytes, 8192u);
    EXPECT_EQ(l.boot.lcn, 0u);
    EXPECT_EQ(l.boot.clusters, 2u);
    EXPECT_EQ(l.mftBitmap.lcn, 8u);
    EXPECT_EQ(l.mftBitmap.clusters, 1u);
    EXPECT_EQ(l.mft.lcn, 128u);
    EXPECT_EQ(l.mft.clusters, 64u); // 256 records of 1 KiB
    EXPECT_EQ(l.mftMirr.lcn, 131072u);
    EXPECT_EQ(l.mftMirr.clusters, 1u);
    EXPECT_EQ(l.logFile.lcn, 131080u);
    EXPECT_EQ(l.logFile.clusters, 2048u);
    EXPECT_EQ(l.attrDef.lcn, 133128u);
    EXPECT_EQ(l.bitmap.lcn, 133136u);
    // 262143 bits fill 32768 bytes, which is exactly 8 clusters of 4 KiB.
    EXPECT_EQ(l.bitmap.clusters, 8u);  // 262143 bits
    EXPECT_EQ(l.secure.lcn, 133144u);
    EXPECT_EQ(l.secure.clusters, 64u);
    EXPECT_EQ(l.upcase.lcn, 133208u);
    EXPECT_EQ(l.upcase.clusters, 32u);
    EXPECT_EQ(l.tops.lcn, 133240u);
    EXPECT_EQ(l.tops.clusters, 256u);
    EXPECT_EQ(l.txfLogBlf.clusters, 16u);
    EXPECT_EQ(l.txfContainer[1].clusters, 768u);
    EXPECT_EQ(l.txfContainer[1].lcn, l.txfContainer[0].lcn + 768);
    // Three quarters into the volume, dividing first: 262143 / 4 = 65535, times 3 is 196605,
    // rounded up to 196608.
    EXPECT_EQ(l.rootIndex.lcn, (262143u / 4 * 3 + 7) & ~7u);
    EXPECT_EQ(l.rootIndex.clusters, 1u);
    EXPECT_EQ(l.mftZone.lcn, 192u);   // right behind the $MFT, up to the mirror
    EXPECT_EQ(l.mftZone.clusters, 262143u / 8);
    EXPECT_EQ(l.badClusters, 0u);
    // Each allocated extent is taken off, but the $MFT zone is not: its clusters are set aside
    // only as a preference and still count as free.
    EXPECT_EQ(l.freeClusters, 262143u - (2 + 1 + 64 + 1 + 2048 + 1 + 8 + 64 + 32 + 256 + 16 + 768 * 2 + 1));
    ExpectDisjoint(l, g.totalClusters);

    // Generation 5 has no transaction metadata; 64 KiB clusters take $Boot in one cluster.
    const NtfsFormatGeometry big = Geometry(GiB, 512, 65536);
    NtfsFormatOptions o{};
    o.targetSystem = 60;
    // `l` still holds the generation 6 plan, so the zero sizes expected below also show that a new
    // plan leaves nothing of the old one behind.
    ASSERT_EQ(NtfsPlanLayout(&mm, big, NtfsChooseTarget(&o), 8 * MiB, nullptr, &cap.log, &l), api::OK);
    EXPECT_EQ(l.bootBytes, 65536u);
    EXPECT_EQ(l.boot.clusters, 1u);
    // The hint is a cluster number, not a byte offset: the $MFT starts at 128 here too, although
    // that is now 8 MiB into the volume.
    EXPECT_EQ(l.mft.lcn, 128u);
    EXPECT_EQ(l.mft.clusters, 4u);
    EXPECT_EQ(l.mftMirr.lcn, (16383u / 2 + 7) & ~7u);
    EXPECT_EQ(l.tops.clusters + l.txfLogBlf.clusters + l.txfContainer[0].clusters, 0u);
    ExpectDisjoint(l, big.totalClusters);
}

TEST_F(NtfsFormat, LayoutOfTheLargestVolume) {
    // 2^32 - 1 clusters of 4 KiB: the bitmaps stay sparse, $Bitmap is 512 MiB.
    const NtfsFormatGeometry g = Geometry((uint64_t{1} << 44), 512, 4096);
    // 2^44 bytes are 2^32 clusters of 4 KiB, and the sector kept back at the end brings that down
    // to the largest count that fits.
    ASSERT_EQ(g.totalClusters, 0xFFFFFFFFu);
    NtfsFormatLayout l{};
    const uint32_t log = NtfsDefaultLogSize(g.deviceSize - 512, 0);
    EXPECT_EQ(log, 512 * MiB);
    ASSERT_EQ(NtfsPlanLayout(&mm, g, NtfsChooseTarget(nullptr), log, nullptr, &cap.log, &l), api::OK);
    EXPECT_EQ(l.bitmap.clusters, 0x20000000u / 4096);
    EXPECT_EQ(l.mftMirr.lcn, 0x80000000u);
    // An eighth of this volume would be 0x1FFFFFFF clusters; the zone is held to 131072, or 512
    // MiB.
    EXPECT_EQ(l.mftZone.clusters, 0x20000000u / 4096);
    // Dividing before multiplying keeps this within 32 bits: 0x3FFFFFFF * 3 = 0xBFFFFFFD, rounded
    // up to 0xC0000000.
    EXPECT_EQ(l.rootIndex.lcn, (0xFFFFFFFFu / 4 * 3 + 7) & ~7u);
    ExpectDisjoint(l, g.totalClusters);
}

TEST_F(NtfsFormat, LayoutOnSmallVolumesWraps) {
    // 20 MiB: the containers and the root block find room below the hints.
    for (uint32_t cluster : {512u, 4096u, 65536u}) {
        // With 4 KiB clusters there are 5119. Spaced as in the 1 GiB layout, the log runs from
        // 2568 to 4616 and the small files reach about 5000, so a 768-cluster container no longer
        // fits behind them. The room between the $MFT and the mirror has to take it. The root
        // block's hint, 3840, lies inside the log.
        const NtfsFormatGeometry g = Geometry(20 * MiB, 512, cluster);
        NtfsFormatLayout l{};
        ASSERT_EQ(NtfsPlanLayout(&mm, g, NtfsChooseTarget(nullptr), 8 * MiB, nullptr, &cap.log, &l), api::OK)
            << cluster;
        ExpectDisjoint(l, g.totalClusters);
        EXPECT_GT(l.freeClusters, 0u);
    }
    // Too much for the volume.
    const NtfsFormatGeometry g = Geometry(20 * MiB, 512, 4096);
    NtfsFormatLayout l{};
    // A 16 MiB log is 4096 clusters, and the transaction files want 256 + 2 * 768 more: already
    // 5888, against the 5119 there are.
    EXPECT_EQ(NtfsPlanLayout(&mm, g, NtfsChooseTarget(nullptr), 16 * MiB, nullptr, &cap.log, &l),
              api::ERR_FS_NOCLUSTERS);
}

TEST_F(NtfsFormat, BadRangesInTheLayout) {
    const NtfsFormatGeometry g = Geometry(GiB, 512, 4096);
    const NtfsTarget t = NtfsChooseTarget(nullptr);
    NtfsFormatLayout l{};
    struct Case {
        // Byte offset and length pairs, closed by an entry with both zero. An entry at offset 0
        // with a length is therefore still a real one.
        std::vector<FsBadArea> ranges;
        api::status_t status;
        bool bootMessage;
    };
    // $Boot covers bytes 0 to 8191, so one bad byte at 8191 is enough for a refusal. The last 4096
    // bytes of the device belong to no cluster, as the count stops at 262143. One bad entry
    // refuses the whole list, even after a good one. With the wrapping length, offset plus length
    // comes to 1 MiB - 1, which would look like a valid end if only the sum were tested.
    const Case refused[] = {
        {{{0, 512}, {0, 0}}, api::ERR_INVALIDARG, true},                       // cluster 0
        {{{8191, 1}, {0, 0}}, api::ERR_INVALIDARG, true},                      // the last byte of $Boot
        {{{GiB - 4096, 512}, {0, 0}}, api::ERR_INVALIDARG, false},             // behind the last cluster
        {{{1 * MiB, 4096}, {GiB, 1}, {0, 0}}, api::ERR_INVALIDARG, false},     // beyond the volume
        {{{1 * MiB, ~uint64_t{0}}, {0, 0}}, api::ERR_INVALIDARG, false},       // wrapping length
    };
    for (const Case& c : refused) {
        // The captured log is shared by all cases, so lines of the case before would otherwise be
        // found again.
        cap.stream.lines.clear();
        EXPECT_EQ(NtfsPlanLayout(&mm, g, t, 8 * MiB, c.ranges.data(), &cap.log, &l), c.status);
        bool said = false;
        for (const auto& line : cap.stream.lines)
            said |= line.find("Boot sector is in bad cluster list.") != std::string::npos;
        EXPECT_EQ(said, c.bootMessage);
    }
    // Bad clusters where the $MFT would go (and overlapping ranges) push it on.
    const std::vector<FsBadArea> ranges = {{129 * 4096, 4096}, {129 * 4096 + 100, 8192}, {8192, 1}, {0, 0}};
    ASSERT_EQ(NtfsPlanLayout(&mm, g, t, 8 * MiB, ranges.data(), &cap.log, &l), api::OK);
    // The first range is cluster 129. The second starts 100 bytes into it and is 8192 long, so it
    // reaches into 131. The third is a single byte in cluster 2. Clusters hit twice count once: 2,
    // 129, 130 and 131.
    EXPECT_EQ(l.badClusters, 4u);
    EXPECT_EQ(l.mftBitmap.lcn, 8u);
    // The $MFT needs 64 clusters in a row, which 128 no longer offers, so it starts right behind
    // the last bad one and is not moved on to a multiple of 8.
    EXPECT_EQ(l.mft.lcn, 132u);
    ExpectDisjoint(l, g.totalClusters);
}

// What the write callback received: the joined bytes, the length of each accepted piece, and the
// number of the piece to refuse.
struct Collected {
    Bytes bytes;
    std::vector<uint32_t> pieces;
    // Compared with the number of pieces accepted so far, so -1 never matches and nothing is
    // refused.
    int failAt = -1;
};

// Stands in for the device when the bitmap is written. The refusal is tested before anything is
// stored, so a refused piece leaves no trace in `bytes` or `pieces`.
api::status_t Collect(void* context, uint64_t offset, const uint8_t* data, uint32_t length) {
    auto* c = static_cast<Collected*>(context);
    if (int(c->pieces.size()) == c->failAt) return api::ERR_WRITE;
    // The pieces must come in order and without gaps, otherwise joining them would not give the
    // bitmap.
    EXPECT_EQ(offset, c->bytes.size());
    c->bytes.insert(c->bytes.end(), data, data + length);
    c->pieces.push_back(length);
    return api::OK;
}

TEST_F(NtfsFormat, VolumeBitmapIsWrittenInPieces) {
    const NtfsFormatGeometry g = Geometry(GiB, 512, 512); // 2097151 clusters: 256 KiB of bitmap
    const std::vector<FsBadArea> bad = {{1000 * 512, 512}, {0, 0}};
    IBitmap* bitmap = nullptr;
    // The 8192 is the size of $Boot, which bad ranges must not touch. The caller owns the bitmap
    // that comes back and has to call Destroy() on it.
    ASSERT_EQ(NtfsBuildFormatBitmap(&mm, g, 8192, bad.data(), &cap.log, &bitmap), api::OK);

    RecordingSink sink;
    Collected c;
    ASSERT_EQ(NtfsWriteVolumeBitmap(bitmap, &mm, &sink, &cap.log, &Collect, &c), api::OK);
    // 2097151 bits round up to 262144 bytes, sent as four pieces of 64 KiB.
    EXPECT_EQ(c.pieces, (std::vector<uint32_t>{65536, 65536, 65536, 65536}));
    EXPECT_EQ(sink.totals, std::vector<std::string>{"Creating $Bitmap (256 kBytes)"});
    EXPECT_EQ(sink.position, 262144u);
    // Bits count from the lowest one in each byte: 1000 / 8 = 125 with no remainder, so it is bit
    // 0.
    EXPECT_EQ(c.bytes[125], 0x01);   // cluster 1000
    EXPECT_EQ(c.bytes.back(), 0x80); // past the last cluster: used
    // All bytes but the two above are zero. At this stage the bitmap marks only bad clusters and
    // the bit past the end, and not yet the clusters of $Boot or other system files.
    EXPECT_EQ(std::count(c.bytes.begin(), c.bytes.end(), 0), 262142);

    RecordingSink stop;
    // The break comes back as an error after two pieces have already gone out, so a cancelled
    // write leaves a partly written bitmap.
    stop.breakAfter = 1;
    Collected d;
    EXPECT_EQ(NtfsWriteVolumeBitmap(bitmap, &mm, &stop, &cap.log, &Collect, &d), api::ERR_USERBREAK);
    EXPECT_EQ(d.pieces.size(), 2u);
    Collected e;
    e.failAt = 2;
    // The callback's own error is returned unchanged, and the third piece is not tried again. The
    // same bitmap serves all three runs, so writing must not alter it.
    EXPECT_EQ(NtfsWriteVolumeBitmap(bitmap, &mm, nullptr, &cap.log, &Collect, &e), api::ERR_WRITE);
    EXPECT_EQ(e.pieces.size(), 2u);
    bitmap->Destroy();
}

// --- default contents ------------------------------------------------------------------------------

std::string Name160(const uint8_t* e) {
    std::string s;
    // A name has room for 64 units and need not end in a zero, so both limits are needed.
    // Narrowing to char is enough because the names compared are plain ASCII.
    for (int i = 0; i < 64 && NtfsGet16(e + 2 * i); ++i) s += static_cast<char>(NtfsGet16(e + 2 * i));
    return s;
}

TEST_F(NtfsFormat, AttrDefTables) {
    // 0xA00 is 16 entries of 160 bytes, of which the last is blank. 36000 is 225 entries, with
    // only the first 14 in use.
    EXPECT_EQ(CNtfsFormat::MakeAttrDef(nullptr, true), 0xA00u);
    EXPECT_EQ(CNtfsFormat::MakeAttrDef(nullptr, false), 36000u);
    Bytes t(0xA00, 0xEE);
    ASSERT_EQ(CNtfsFormat::MakeAttrDef(t.data(), true), 0xA00u);
    EXPECT_EQ(Name160(t.data() + 14 * 160), "$LOGGED_UTILITY_STREAM");
    EXPECT_EQ(NtfsGet32(t.data() + 14 * 160 + NTFS_ATTRDEF_TYPE), 0x100u);
    EXPECT_EQ(Bytes(t.begin() + 15 * 160, t.end()), Bytes(160, 0));

    Bytes old(36000, 0xEE);
    ASSERT_EQ(CNtfsFormat::MakeAttrDef(old.data(), false), 36000u);
    EXPECT_EQ(Name160(old.data()), "$STANDARD_INFORMATION");
    EXPECT_EQ(NtfsGet64(old.data() + NTFS_ATTRDEF_MAX), 0x30u);
    EXPECT_EQ(Name160(old.data() + 3 * 160), "$VOLUME_VERSION");
    // Minimum and maximum are equal, so an attribute of this type has one permitted size, 8 bytes.
    EXPECT_EQ(NtfsGet64(old.data() + 3 * 160 + NTFS_ATTRDEF_MIN), 8u);
    EXPECT_EQ(NtfsGet64(old.data() + 3 * 160 + NTFS_ATTRDEF_MAX), 8u);
    EXPECT_EQ(Name160(old.data() + 11 * 160), "$SYMBOLIC_LINK");
    EXPECT_EQ(NtfsGet64(old.data() + 11 * 160 + NTFS_ATTRDEF_MAX), ~uint64_t{0});
    EXPECT_EQ(Name160(old.data() + 13 * 160), "$EA");
    EXPECT_EQ(Bytes(old.begin() + 14 * 160, old.end()), Bytes(36000 - 14 * 160, 0));
    // The rest of both tables is the same.
    for (int i : {1, 2, 4, 5, 6, 7, 8, 9, 10, 12, 13})
        EXPECT_EQ(Bytes(old.begin() + i * 160, old.begin() + (i + 1) * 160),
                  Bytes(t.begin() + i * 160, t.begin() + (i + 1) * 160))
            << i;
}

struct Sid {
    std::string text;
    uint32_t size;
};

// Reads a security identifier as text: revision, number of sub-authorities, a six-byte big-endian
// authority, then the 32-bit parts. Only the last authority byte is used, which is enough for
// values below 256 like those here. The size is 8 bytes plus 4 for each part, so S-1-5-18 takes 12
// and S-1-5-32-544 takes 16.
Sid ParseSid(const uint8_t* p) {
    std::string s = "S-" + std::to_string(p[0]) + "-" + std::to_string(p[7]);
    for (int i = 0; i < p[1]; ++i) s += "-" + std::to_string(NtfsGet32(p + 8 + 4 * i));
    return {s, 8u + 4u * p[1]};
}

TEST_F(NtfsFormat, FormatterSecurityDescriptors) {
    struct Case {
        uint32_t size;
        bool accountOwner;
        std::string owner, group;
        uint32_t systemMask, adminMask, aclSize;
    };
    // Each size is the 20-byte header, the list, the owner and the group. The first row is 20 + 52
    // + 28 + 16 = 116 and the last 20 + 52 + 12 + 12 = 96. The two entries need 8 + 20 + 24 = 52
    // bytes; the list of 60 carries 8 bytes beyond them.
    const Case cases[] = {
        {116, true, "", "S-1-5-32-544", 0x120089, 0x120089, 52},
        {116, true, "", "S-1-5-32-544", 0x12019F, 0x12019F, 52},
        {100, false, "S-1-5-32-544", "S-1-5-18", 0x1F01FF, 0x120089, 52},
        {108, false, "S-1-5-32-544", "S-1-5-18", 0x1F01FF, 0x1200A9, 60},
        {96, false, "S-1-5-18", "S-1-5-18", 0x1F01FF, 0x1200A9, 52},
    };
    std::string account;
    for (uint32_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        ASSERT_EQ(NtfsMakeFormatDescriptor(i, nullptr), c.size) << i;
        Bytes d(c.size, 0xEE);
        ASSERT_EQ(NtfsMakeFormatDescriptor(i, d.data()), c.size);
        EXPECT_EQ(d[0], 1);
        EXPECT_EQ(NtfsGet16(d.data() + 2), 0x8004);
        EXPECT_EQ(NtfsGet32(d.data() + 12), 0u); // no SACL
        // Stops the test on a mismatch, because all reads of the list below start from this fixed
        // offset.
        ASSERT_EQ(NtfsGet32(d.data() + 16), 20u);
        const uint8_t* acl = d.data() + 20;
        EXPECT_EQ(acl[0], 2);
        EXPECT_EQ(NtfsGet16(acl + 2), c.aclSize);
        EXPECT_EQ(NtfsGet16(acl + 4), 2);
        const uint8_t* ace = acl + 8;
        EXPECT_EQ(ace[0], 0);
        EXPECT_EQ(NtfsGet16(ace + 2), 20);
        EXPECT_EQ(NtfsGet32(ace + 4), c.systemMask);
        EXPECT_EQ(ParseSid(ace + 8).text, "S-1-5-18");
        ace += 20;
        EXPECT_EQ(NtfsGet16(ace + 2), 24);
        EXPECT_EQ(NtfsGet32(ace + 4), c.adminMask);
        EXPECT_EQ(ParseSid(ace + 8).text, "S-1-5-32-544");
        const uint32_t ownerAt = NtfsGet32(d.data() + 4), groupAt = NtfsGet32(d.data() + 8);
        // The owner follows the list's stated size and not its last entry, which matters for the
        // list of 60 bytes.
        EXPECT_EQ(ownerAt, 20 + c.aclSize);
        const Sid owner = ParseSid(d.data() + ownerAt), group = ParseSid(d.data() + groupAt);
        EXPECT_EQ(groupAt, ownerAt + owner.size);
        EXPECT_EQ(groupAt + group.size, c.size);
        EXPECT_EQ(group.text, c.group);
        if (c.accountOwner) {
            EXPECT_EQ(owner.text.rfind("S-1-5-21-", 0), 0u) << owner.text;
            EXPECT_EQ(owner.text.substr(owner.text.size() - 5), "-1000");
            // The account part is not fixed in the table, so the first descriptor supplies the
            // value that the second must repeat.
            if (account.empty()) account = owner.text;
            EXPECT_EQ(owner.text, account); // both descriptors share the account
        } else {
            EXPECT_EQ(owner.text, c.owner);
        }
    }
    // Five is the number of descriptors that generation 6 uses; an index past them gives size 0,
    // not an error code.
    EXPECT_EQ(NtfsMakeFormatDescriptor(5, nullptr), 0u);
}

TEST_F(NtfsFormat, BuiltinSecurityDescriptors) {
    struct Case {
        uint32_t size, aclSize, aces;
        uint8_t aceFlags;
        uint32_t mask;
        const char* first;
    };
    // 104 is 20 + 52 + 16 + 16. The second row has a single entry of 20 bytes, so its list is 28
    // and the whole is 80.
    const Case cases[] = {
        {104, 52, 2, 0, 0x1F01FF, "S-1-5-18"},
        {80, 28, 1, 3, 0x1F01FF, "S-1-1-0"},
        {104, 52, 2, 0, 0x120089, "S-1-5-18"},
        {104, 52, 2, 0, 0x12019F, "S-1-5-18"},
    };
    for (uint32_t kind = 0; kind < std::size(cases); ++kind) {
        const Case& c = cases[kind];
        ASSERT_EQ(NtfsMakeBuiltinDescriptor(kind, nullptr), c.size) << kind;
        Bytes d(c.size, 0xEE);
        ASSERT_EQ(NtfsMakeBuiltinDescriptor(kind, d.data()), c.size);
        EXPECT_EQ(d[0], 1);
        EXPECT_EQ(NtfsGet16(d.data() + 2), 0x8004);
        EXPECT_EQ(NtfsGet32(d.data() + 12), 0u);
        EXPECT_EQ(NtfsGet32(d.data() + 16), 20u);
        const uint8_t* acl = d.data() + 20;
        EXPECT_EQ(acl[0], 2);
        EXPECT_EQ(NtfsGet16(acl + 2), c.aclSize);
        EXPECT_EQ(NtfsGet16(acl + 4), c.aces);
        EXPECT_EQ(acl[8 + 1], c.aceFlags);
        EXPECT_EQ(NtfsGet32(acl + 8 + 4), c.mask);
        EXPECT_EQ(ParseSid(acl + 16).text, c.first);
        // With a single entry the list ends at 28, where the owner already begins, so reading a
        // second entry there would take the owner for one. The first entry is 20 bytes long, which
        // puts the second at 8 + 20 and its identifier 8 bytes further.
        if (c.aces == 2) {
            EXPECT_EQ(NtfsGet32(acl + 28 + 4), c.mask);
            EXPECT_EQ(ParseSid(acl + 36).text, "S-1-5-32-544");
        }
        const uint32_t ownerAt = NtfsGet32(d.data() + 4), groupAt = NtfsGet32(d.data() + 8);
        EXPECT_EQ(ownerAt, 20 + c.aclSize);
        EXPECT_EQ(groupAt, ownerAt + 16);
        EXPECT_EQ(ParseSid(d.data() + ownerAt).text, "S-1-5-32-544");
        EXPECT_EQ(ParseSid(d.data() + groupAt).text, "S-1-5-32-544");
    }
    EXPECT_EQ(NtfsMakeBuiltinDescriptor(4, nullptr), 0u);
}

TEST_F(NtfsFormat, TransactionAndQuotaValues) {
    uint8_t txf[NTFS_TXF_DATA_BYTES];
    // Filled with a nonzero value so that bytes which should be zero are seen to be written and
    // not just left alone.
    std::memset(txf, 0xEE, sizeof(txf));
    NtfsMakeTxfData(txf);
    Bytes want(56, 0);
    want[0] = 5;
    want[6] = 5;
    want[8] = 1;
    want[12] = 1;
    want[48] = 2;
    EXPECT_EQ(Bytes(txf, txf + 56), want);

    uint8_t config[NTFS_REPAIR_CONFIG_BYTES];
    NtfsMakeRepairConfig(config);
    EXPECT_EQ(Bytes(config, config + 8), (Bytes{1, 0, 0, 0, 1, 0, 0, 0}));

    uint8_t q[NTFS_QUOTA_ENTRY_BYTES];
    std::memset(q, 0xEE, sizeof(q));
    NtfsMakeDefaultQuotaEntry(0x01D4D1BD804240ACull, q);
    // The header gives the data's offset, 20, and length, 48. The four-byte key sits at 16, just
    // before the data. The data ends at 68 and the entry is 72 long, so the last four bytes are
    // padding and must be zero.
    EXPECT_EQ(NtfsGet16(q + 0), 20);
    EXPECT_EQ(NtfsGet16(q + 2), 48);
    EXPECT_EQ(NtfsGet16(q + 8), 72);
    EXPECT_EQ(NtfsGet16(q + 10), 4);
    EXPECT_EQ(NtfsGet32(q + 12), 0u);
    EXPECT_EQ(NtfsGet32(q + 16), 1u);  // owner id 1
    EXPECT_EQ(NtfsGet32(q + 20), 2u);  // version
    EXPECT_EQ(NtfsGet64(q + 0x24), 0x01D4D1BD804240ACull);
    EXPECT_EQ(NtfsGet64(q + 0x2C), ~uint64_t{0});
    EXPECT_EQ(NtfsGet64(q + 0x34), ~uint64_t{0});
    EXPECT_EQ(Bytes(q + 0x44, q + 72), Bytes(4, 0));
}

TEST_F(NtfsFormat, UpcaseFileOfEachFlavour) {
    // Used again for each flavour, so the builder has to fill all of it; values left from the
    // round before would show up as differences.
    std::vector<uint16_t> flat(kUpcaseFlatSize);
    for (uint32_t flavour : {UPCASE_XP, UPCASE_VISTA, UPCASE_WIN7}) {
        std::vector<uint16_t> table(kUpcaseFlatSize);
        NtfsMakeUpcaseFile(flavour, table.data());
        BuildUpcaseTableByType(flavour, flat.data());
        const auto* b = reinterpret_cast<const uint8_t*>(table.data());
        for (uint32_t i = 0; i < kUpcaseFlatSize; ++i) {
            // The units are read back byte by byte, as they would lie on disk, and not as the
            // host's own 16-bit numbers. Only the first difference in each flavour is reported.
            if (NtfsGet16(b + 2 * i) != flat[i]) {
                ADD_FAILURE() << "flavour " << flavour << " unit " << i;
                break;
            }
        }
        EXPECT_EQ(NtfsGet16(b + 2 * 'a'), 'A');
    }
}

// --- the formatter volume and its summary ------------------------------------------------------------

TEST_F(NtfsFormat, PrepareSetsTheVolumeUp) {
    testsupport::TempDir dir;
    const std::string path = dir / "dev";
    ASSERT_TRUE(testsupport::MakeImage(path, GiB));
    ntfstest::ImageDevice dev(path);
    ASSERT_TRUE(dev.Ok());

    CNtfsFormat* f = CFileSystem::New<CNtfsFormat>(&mm, &sm, &time, &cap.log);
    ASSERT_NE(f, nullptr);
    NtfsFormatOptions o{};
    o.serialKind = NTFS_SERIAL_GIVEN;
    o.serial = 0xAABBCCDD11223344ull;
    o.targetSystem = 600;
    o.recordSize = 4096;
    // Works out geometry, serial, target and boot image from the options, and the getters below
    // are read only after it has succeeded. (1 GiB - 512) / 8192 gives the 131071 clusters
    // expected, and a 4096-byte record still takes one whole cluster.
    ASSERT_EQ(f->Prepare(&dev, 0, 8192, &o), api::OK);
    EXPECT_EQ(f->GetClusterSize(), 8192u);
    EXPECT_EQ(f->GetRecordSize(), 4096u);
    EXPECT_EQ(f->GetClustersPerRecord(), 1u);
    EXPECT_EQ(f->GetIndexBlockSize(), 4096u);
    EXPECT_EQ(f->GetTotalClusters(), 131071u);
    EXPECT_EQ(f->GetVolumeSize(), GiB - 512);
    EXPECT_EQ(f->GetSerialNumber(), 0xAABBCCDD11223344ull);
    EXPECT_EQ(f->GetNtfsVersion(), 0x0301);
    EXPECT_EQ(f->GetTarget().upcaseFlavour, UPCASE_VISTA);
    EXPECT_EQ(f->GetTarget().generation, 6u);
    EXPECT_NE(f->GetFormatTime(), 0u);
    uint8_t want[512];
    NtfsBuildBootSector(f->GetGeometry(), &o, o.serial, 6, want);
    EXPECT_EQ(Bytes(f->GetBootImage(), f->GetBootImage() + 512), Bytes(want, want + 512));

    // The boot sector the volume writes is the image; a second update changes nothing.
    uint8_t onDisk[512] = {};
    // The return value tells whether the caller's buffer was changed: true while it is blank,
    // false once it equals the image. It works on that buffer alone, and the device sees no write.
    EXPECT_TRUE(f->UpdateBootFields(onDisk));
    EXPECT_EQ(Bytes(onDisk, onDisk + 512), Bytes(want, want + 512));
    EXPECT_FALSE(f->UpdateBootFields(onDisk));
    EXPECT_TRUE(dev.writes.empty());

    // Refused parameters leave the device unwritten.
    o.serialKind = 3;
    EXPECT_EQ(f->Prepare(&dev, 0, 4096, &o), api::ERR_INVALIDARG);
    // One refusal after another: unknown serial kind, a cluster size that is no power of two, a
    // sector size that is too small, and no device. All of them go to an object that was already
    // prepared once.
    EXPECT_EQ(f->Prepare(&dev, 0, 3000, nullptr), api::ERR_INVALIDARG);
    EXPECT_EQ(f->Prepare(&dev, 256, 4096, nullptr), api::ERR_INVALIDARG);
    EXPECT_EQ(f->Prepare(nullptr, 0, 4096, nullptr), api::ERR_INVALIDARG);
    EXPECT_TRUE(dev.writes.empty());
    // Nothing was read either, so Prepare takes the size from the device and not from the old
    // contents of the volume.
    EXPECT_TRUE(dev.reads.empty());
    // Returns the object to the memory manager, without which the teardown would count it as left
    // over.
    f->Destroy();
}

TEST_F(NtfsFormat, SummaryLines) {
    struct Case {
        uint32_t sector, cluster;
        // `free` is in clusters, not bytes.
        uint64_t size, free;
        std::vector<std::string> lines;
    };
    // Sizes are cut to two decimals, not rounded: 262143 clusters of 4 KiB are 0.99999 GiB,
    // printed as 0.99. 200000 free clusters are 819200000 bytes, or 0.762 GiB, printed as 0.76.
    // The serial number shows its high half first, and sizes below 1024 keep their plain number
    // instead of a K.
    const Case cases[] = {
        {512, 4096, GiB, 200000,
         {"NTFS format complete.", "Serial number         01234567-89ABCDEF.", "Bytes per sector      512.",
          "Bytes per cluster     4K.", "Bytes per MFT segment 1K.", "0.99 GB total disk space.",
          "0.76 GB available."}},
        {4096, 4096, 2 * GiB, 524287,
         {"NTFS format complete.", "Serial number         01234567-89ABCDEF.", "Bytes per sector      4K.",
          "Bytes per cluster     4K.", "Bytes per MFT segment 4K.", "1.99 GB total disk space.",
          "1.99 GB available."}},
        {512, 512, GiB, 0,
         {"NTFS format complete.", "Serial number         01234567-89ABCDEF.", "Bytes per sector      512.",
          "Bytes per cluster     512.", "Bytes per MFT segment 1K.", "0.99 GB total disk space.",
          "0.00 GB available."}},
    };
    for (const Case& c : cases) {
        RecordingSink sink;
        NtfsPrintFormatSummary(&sink, Geometry(c.size, c.sector, c.cluster), 0x0123456789ABCDEFull, c.free);
        EXPECT_EQ(sink.lines, c.lines);
    }
}

} // namespace
