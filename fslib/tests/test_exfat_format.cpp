// The exFAT formatter: volumes we format pass fsck.exfat -n, mount through
// our volume and read in sleuthkit; the standard upcase table we write is
// byte for byte the one mkfs.exfat and the fixture carry; cluster-size
// defaults, the TexFAT fallback, BCFAT and label checks.
#include <gtest/gtest.h>
#include <algorithm>
#include <string>
#include <vector>
#include "exfat_test_util.h"
#include "fslib/chkexfat.h"
#include "fslib/exfatentry.h"
#include "fslib/exfatformat.h"
#include "fslib/maintenance.h"
#include "maint_test_util.h"

namespace {

using namespace exfattest;

// Each case works in a temporary directory of its own. The skip sits in SetUp because GoogleTest
// then leaves out the test body, so no case starts without the tools that ToolsMissing looks for.
class ExFatFormat : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string missing = ToolsMissing();
        if (!missing.empty()) GTEST_SKIP() << missing;
    }
    testsupport::TempDir dir;
};

// The stored upcase table of a volume, as its root entry gives it.
std::vector<uint8_t> StoredUpcase(const std::string& img) {
    // The device is opened read-only and declared before the mount, so the mount is torn down
    // first. The entry holds the table's first cluster at byte 20 and its length in bytes at 24;
    // the bytes are taken as one range of the image, which needs a table lying in consecutive
    // clusters. A failed mount gives an empty vector, unequal to our table.
    FatDevice dev(img, false);
    Mounted m(&dev);
    EXPECT_EQ(m.status, api::OK);
    if (m.status) return {};
    const uint8_t* e = m.fs->GetUpcaseEntry();
    return ReadRange(img, m.fs->ClusterOffset(VORN::ExGet32(e + 20)), VORN::ExGet64(e + 24));
}

TEST_F(ExFatFormat, UpcaseTableIsTheOneMkfsAndTheFixtureCarry) {
    std::vector<uint8_t> ours(VORN::EXFAT_UPCASE_BYTES);
    VORN::BuildExFatUpcaseTable(ours.data());
    uint32_t sum = 0;
    // The exFAT table checksum: rotate the 32-bit sum right by one, then add the byte. With sum 1
    // and byte 2 the low bit moves to the top, giving 0x80000002. The value is checked first, so a
    // wrong table and a wrong constant can be told apart from a wrong volume.
    for (uint8_t b : ours) sum = ((sum & 1) ? 0x80000000u : 0) + (sum >> 1) + b;
    EXPECT_EQ(sum, VORN::EXFAT_UPCASE_CHECKSUM);
    const std::string img = dir / "mkfs.img";
    ASSERT_TRUE(MakeExFat(img, 16 << 20, "-L up"));
    EXPECT_EQ(StoredUpcase(img), ours);
    const std::string go = dir / "go.img";
    // This stands after the mkfs comparison, so that half has already run where the fixture is
    // absent.
    BC_SKIP_WITHOUT_FIXTURE(Fixture());
    ASSERT_EQ(RunCommand("cp " + Quote(Fixture()) + " " + Quote(go)), 0);
    EXPECT_EQ(StoredUpcase(go), ours);
}

TEST_F(ExFatFormat, DefaultClusterSizes) {
    // Three volume sizes with three different defaults: 4 KiB clusters for 100 MiB, 32 KiB for 1
    // GiB and 128 KiB for 64 GiB.
    const struct {
        uint64_t bytes;
        uint32_t want;
    } cases[] = {{100ull << 20, 4096}, {1ull << 30, 32768}, {64ull << 30, 128 << 10}};
    for (const auto& c : cases) {
        VORN::FsFormatLimits limits{};
        // The size goes in as a count of 512-byte sectors, 2097152 for 1 GiB, and no device is
        // involved. The smallest cluster offered is one sector whatever the volume size.
        ASSERT_TRUE(VORN::QueryExFatFormat(c.bytes / 512, 512, nullptr, nullptr, &limits)) << c.bytes;
        EXPECT_EQ(limits.defaultClusterSize, c.want) << c.bytes;
        EXPECT_EQ(limits.minClusterSize, 512u) << c.bytes;
    }
}

struct FormatCase {
    const char* title;
    uint64_t bytes;
    uint32_t sectorSize, clusterSize;
    const char* label;
    // exFAT keeps at most 15 characters of label, so the 20-character one is expected back as
    // "TwentyCharacter", cut and not refused.
    const char* storedLabel;
    VORN::ExFatFormatOptions options;
    // False hands the formatter a null options pointer, which is another path than a structure
    // full of zeros.
    bool withOptions;
    const char* fsName;
    const char* printed; // a line the sink must show
};

TEST_F(ExFatFormat, FormattedVolumesPassFsckMountAndReadInSleuthkit) {
    VORN::ExFatFormatOptions texfat{};
    texfat.texFat = 1;
    VORN::ExFatFormatOptions serial{};
    serial.idLength = 4;
    serial.serial = 0x12345678;
    VORN::ExFatFormatOptions offset63{};
    // In sectors: 63 * 512 = 32256 = 0x7e00, the start that the warning prints and that is no
    // multiple of 64 KiB.
    offset63.partitionOffset = 63;
    const FormatCase cases[] = {
        {"8 MiB", 8 << 20, 512, 4096, "small", "small", {}, false, "exFAT", "exFAT format complete."},
        {"20-character label", 64 << 20, 512, 32768, "TwentyCharacterLabel", "TwentyCharacter", {}, false, "exFAT",
         "Bytes per cluster   32K."},
        {"serial", 32 << 20, 512, 4096, "ser", "ser", serial, true, "exFAT", "Serial number       1234-5678."},
        {"TexFAT", 64 << 20, 512, 4096, "tex", "tex", texfat, true, "TexFAT", "TexFAT format complete."},
        {"TexFAT too small", (1 << 20) + (64 << 10), 4096, 4096, "fb", "fb", texfat, true, "exFAT",
         "Creating exFAT instead of TexFAT."},
        {"63-sector offset", 32 << 20, 512, 4096, "off", "off", offset63, true, "exFAT",
         "Warning: Start of partition 0x7e00 is not aligned to 64KB."},
    };
    for (const FormatCase& c : cases) {
        SCOPED_TRACE(c.title);
        const std::string img = dir / "f.img";
        ASSERT_TRUE(testsupport::MakeImage(img, c.bytes));
        {
            FatDevice dev(img, true, c.sectorSize);
            // The status is left unchecked on purpose: the image is still blank, and only the
            // memory manager, string manager and clock of this object are used.
            Mounted m(&dev); // services only: an empty device is refused
            mainttest::RecordingSink sink;
            ASSERT_EQ(VORN::FormatExFat(&m.mm, &dev, &m.sm, &m.clock, &sink, nullptr, uint16_t(c.sectorSize),
                                        c.clusterSize, 1, c.label, std::strlen(c.label), nullptr,
                                        c.withOptions ? &c.options : nullptr),
                      api::OK);
            bool shown = false;
            // The whole line must match, but it may come anywhere in the output, so added messages
            // do not break the case.
            for (const std::string& l : sink.lines) shown |= l == c.printed;
            EXPECT_TRUE(shown) << c.printed;
        }
        std::string report;
        if (std::string(c.fsName) == "TexFAT") {
            // fsck.exfat refuses every volume with two FATs, after reading our boot region.
            EXPECT_NE(Fsck(img, &report), 0);
            // The message about two FATs shows that fsck stopped there and not at a damaged boot
            // region.
            EXPECT_NE(report.find("unsupported FAT count: 2"), std::string::npos) << report;
        } else {
            EXPECT_EQ(Fsck(img, &report), 0) << report;
        }
        // The formatting device has gone out of scope, so from here on only what reached the image
        // counts.
        FatDevice dev(img, false, c.sectorSize);
        Mounted m(&dev);
        ASSERT_EQ(m.status, api::OK);
        EXPECT_STREQ(m.fs->GetFsName(), c.fsName);
        char label[64] = {};
        ASSERT_EQ(m.fs->GetVolumeInfo(nullptr, nullptr, nullptr, nullptr, 0, nullptr, 1, label, sizeof label, nullptr,
                                      nullptr),
                  api::OK);
        EXPECT_STREQ(label, c.storedLabel);
        // Set in the 63-sector case alone. The field holds the offset as given, in sectors, not in
        // bytes.
        if (c.options.partitionOffset) {
            EXPECT_EQ(VORN::ExGet64(ReadRange(img, VORN::EXFAT_BS_PARTITION_OFFSET, 8).data()), 63u);
        }
        if (std::string(c.fsName) == "TexFAT") {
            // The root's first cluster is padding.
            const std::vector<uint8_t> first = ReadRange(img, m.fs->ClusterOffset(m.fs->GetRootCluster()), 64);
            // Bytes 0 and 32 are the types of the first two 32-byte slots of the root.
            EXPECT_EQ(first[0], 0xA1);
            EXPECT_EQ(first[32], 0xA1);
        }
        // (sleuthkit does not read a TexFAT root, whose first cluster is padding.)
        if (c.sectorSize == 512 && std::string(c.fsName) == "exFAT") {
            auto st = Fsstat(img);
            EXPECT_EQ(st["Volume Label (from root directory)"], c.storedLabel);
        }
    }
}

TEST_F(ExFatFormat, FormatFrontEndTakesTheDefaultClusterSize) {
    const std::string img = dir / "fe.img";
    ASSERT_TRUE(testsupport::MakeImage(img, 100 << 20));
    {
        FatDevice dev(img, true);
        Mounted services(&dev);
        mainttest::RecordingSink sink;
        ASSERT_EQ(VORN::FormatVolume(VORN::FS_TYPE_EXFAT, &services.mm, &services.sm, &dev, &services.clock, &sink,
                                     nullptr, 1, 0, 0, 1, "front", 5, nullptr, "vol"),
                  api::OK);
    }
    std::string report;
    EXPECT_EQ(Fsck(img, &report), 0) << report;
    FatDevice dev(img, false);
    Mounted m(&dev);
    ASSERT_EQ(m.status, api::OK);
    // The same 100 MiB and 4096 as the first row of DefaultClusterSizes, here read back from a
    // finished volume instead of asked of QueryExFatFormat.
    EXPECT_EQ(m.fs->GetClusterSize(), 4096u);
    EXPECT_EQ(Fsstat(img)["Volume Label (from root directory)"], "front");
}

TEST_F(ExFatFormat, BcfatMainRegionAndLabelCheck) {
    const std::string img = dir / "b.img";
    ASSERT_TRUE(testsupport::MakeImage(img, 32 << 20));
    FatDevice dev(img, true);
    Mounted services(&dev);
    mainttest::RecordingSink sink;
    // A question mark is not allowed in a label. Exactly one line may reach the sink, so the
    // refusal comes before any progress output; the same device is then formatted properly below.
    EXPECT_EQ(VORN::FormatExFat(&services.mm, &dev, &services.sm, &services.clock, &sink, nullptr, 512, 4096, 1, "why?",
                                4, nullptr, nullptr),
              api::ERR_INVALIDARG);
    ASSERT_EQ(sink.lines.size(), 1u);
    EXPECT_EQ(sink.lines[0], "Label contains not valid character.");
    VORN::ExFatFormatOptions bcfat{};
    bcfat.bcFat = 1;
    // The null sink also checks that a format can run without anybody to print to.
    ASSERT_EQ(VORN::FormatExFat(&services.mm, &dev, &services.sm, &services.clock, nullptr, nullptr, 512, 4096, 1, "bc",
                                2, nullptr, &bcfat),
              api::OK);
    // The name field starts at byte 3 of the boot sector. Only the main region carries BCFAT; the
    // backup, which starts at sector 12, byte 6144, keeps EXFAT.
    EXPECT_EQ(ReadRange(img, 3, 5), std::vector<uint8_t>({'B', 'C', 'F', 'A', 'T'}));
    EXPECT_EQ(ReadRange(img, 12 * 512 + 3, 5), std::vector<uint8_t>({'E', 'X', 'F', 'A', 'T'}));
    uint8_t region[12 * 512];
    // Both regions must verify on their own: the differing names give the two regions different
    // checksums, so the main one cannot simply carry the backup's.
    for (uint64_t first : {0ull, 12ull}) {
        uint32_t sum = 0;
        EXPECT_EQ(VORN::VerifyExFatBootRegion(&dev, nullptr, first, region, 512, &sum, nullptr), api::OK) << first;
    }
    Mounted m(&dev);
    EXPECT_EQ(m.status, api::OK);
}

} // namespace

namespace {

using namespace exfattest;

// Options the other cases leave out: the erase block from the options, bad
// areas in the heap, a 64 GiB sparse volume; each passes fsck.exfat -n, our
// mount and our checker.
TEST_F(ExFatFormat, EraseBlockBadAreasAndLargeVolumes) {
    VORN::ExFatFormatOptions erase{};
    erase.alignment = 4u << 20;
    erase.eraseBlock = 1;
    const uint64_t heap = 4ull << 20; // 32 MiB with 4 KiB clusters: the heap starts at the 4 MiB unit
    // An area marks each cluster it touches. The first covers one sector inside heap cluster 10,
    // which is cluster 12 as numbering starts at 2; the second covers 42 to 44. The pair of zeros
    // ends the list.
    const VORN::FsBadArea bad[] = {{heap + 10 * 4096 + 512, 512}, {heap + 40 * 4096, 3 * 4096}, {0, 0}};
    const struct {
        const char* title;
        uint64_t bytes;
        uint32_t clusterSize;
        const VORN::ExFatFormatOptions* options;
        const VORN::FsBadArea* bad;
        const char* printed;
    } cases[] = {
        {"erase block", 32 << 20, 4096, &erase, nullptr, "OEM erase block     4M."},
        {"bad areas", 32 << 20, 4096, nullptr, bad, "exFAT format complete."},
        {"64 GiB", 64ull << 30, 128 << 10, nullptr, nullptr, "Bytes per cluster   128K."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.title);
        const std::string img = dir / "x.img";
        ASSERT_TRUE(testsupport::MakeImage(img, c.bytes));
        {
            FatDevice dev(img, true);
            Mounted services(&dev);
            mainttest::RecordingSink sink;
            ASSERT_EQ(VORN::FormatExFat(&services.mm, &dev, &services.sm, &services.clock, &sink, nullptr, 512,
                                        c.clusterSize, 1, "opts", 4, c.bad, c.options),
                      api::OK);
            bool shown = false;
            for (const std::string& l : sink.lines) shown |= l == c.printed;
            EXPECT_TRUE(shown) << c.printed;
        }
        std::string report;
        EXPECT_EQ(Fsck(img, &report), 0) << report;
        // (fsstat lists the sectors of bad clusters without end.)
        if (!c.bad) {
            EXPECT_EQ(Fsstat(img)["Volume Label (from root directory)"], "opts");
        }
        FatDevice dev(img, false);
        {
            Mounted m(&dev);
            ASSERT_EQ(m.status, api::OK);
            if (c.options) {
                // Sector 9 carries the flash parameters with the erase block.
                const std::vector<uint8_t> s9 = ReadRange(img, 9 * 512, 20);
                // Sector 9 starts at byte 4608: 16 bytes of GUID, then the erase block as a 32-bit
                // byte count, here the alignment asked for.
                EXPECT_TRUE(std::equal(s9.begin(), s9.begin() + 16, VORN::EXFAT_FLASH_GUID));
                EXPECT_EQ(VORN::ExGet32(s9.data() + 16), 4u << 20);
            }
            if (c.bad) {
                // Clusters 12 and 42-44 are used and carry the bad-cluster mark.
                for (uint32_t cluster : {12u, 42u, 43u, 44u}) {
                    // Bit 0 of the bitmap stands for cluster 2, hence the subtraction. The FAT has
                    // no such shift: the four bytes of cluster 12 lie 48 bytes into it.
                    EXPECT_TRUE(m.fs->GetBitmap()->IsUsed(cluster - 2, 1)) << cluster;
                    const uint64_t fat = uint64_t(m.fs->GetFatOffset()) * 512 + 4ull * cluster;
                    EXPECT_EQ(VORN::ExGet32(ReadRange(img, fat, 4).data()), VORN::EXFAT_BAD_CLUSTER) << cluster;
                }
                // The cluster just before the first bad area must stay free, which catches an area
                // rounded down too far.
                EXPECT_FALSE(m.fs->GetBitmap()->IsUsed(11 - 2, 1));
            }
            mainttest::RecordingSink sink;
            VORN::FsCheckResult result{};
            // The checker gets a read-only device and no options, so it can report but not repair;
            // the result has to be clean as formatted.
            EXPECT_EQ(VORN::CheckExFat(&m.mm, &dev, &m.sm, &m.clock, &sink, nullptr, nullptr, &result), api::OK);
            EXPECT_EQ(result.status, VORN::FS_CHECK_CLEAN);
        }
    }
}

TEST_F(ExFatFormat, MisalignedPartitionWithAnAlignmentSizeAndABreakAreRefused) {
    const std::string img = dir / "r.img";
    ASSERT_TRUE(testsupport::MakeImage(img, 32 << 20));
    FatDevice dev(img, true);
    Mounted services(&dev);
    // The same offset of 63 only brings a warning in the case table above. Together with an
    // explicit alignment it becomes an error.
    VORN::ExFatFormatOptions strict{};
    strict.partitionOffset = 63;
    strict.alignment = 1u << 20;
    mainttest::RecordingSink sink;
    EXPECT_EQ(VORN::FormatExFat(&services.mm, &dev, &services.sm, &services.clock, &sink, nullptr, 512, 4096, 1, "a",
                                1, nullptr, &strict),
              api::ERR_INVALIDARG);
    ASSERT_EQ(sink.lines.size(), 1u);
    EXPECT_EQ(sink.lines[0],
              "Error: Start of partition 0x7e00 is not aligned to 64KB. You may be unable to mount the partition on "
              "some systems.");
    // The refusal has to come before the first write, so an existing volume would survive it.
    EXPECT_TRUE(dev.writes.empty());
    mainttest::RecordingSink breaking;
    // The arguments are otherwise valid, so the status can only come from the break that the sink
    // asks for.
    breaking.breakAfter = 0;
    EXPECT_EQ(VORN::FormatExFat(&services.mm, &dev, &services.sm, &services.clock, &breaking, nullptr, 512, 4096, 1,
                                "b", 1, nullptr, nullptr),
              api::ERR_USERBREAK);
}

} // namespace
