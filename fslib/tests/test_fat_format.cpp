// The FAT formatter on sparse image files: what it writes is read back by
// fsck.fat, fsstat and mtools, compared with mkfs.fat's layout for the same
// geometry, mounted by our own mount loop and found clean by our checker.
#include <gtest/gtest.h>
#include <cstring>
#include <string>
#include <vector>
#include "capture_log.h"
#include "core/memmgr.h"
#include "core/strings.h"
#include "core/timemgr.h"
#include "fat_check_util.h"
#include "fat_test_util.h"
#include "fslib/fatformat.h"
#include "fslib/maintenance.h"
#include "fslib/volume.h"
#include "maint_test_util.h"

namespace {

using fattest::FatDevice;
using fattest::Fsstat;
using fattest::Range;
using mainttest::RecordingSink;
using testsupport::Quote;
using testsupport::RunCommand;

constexpr uint64_t kMiB = 1ull << 20;

// Clusters fsstat lists as allocated (chains and bad clusters).
uint64_t FsstatUsedClusters(const std::string& image, uint32_t sectorsPerCluster) {
    std::string out;
    // A failed run returns the largest 64-bit value, which cannot equal a real cluster count, so
    // the caller's comparison fails instead of passing by chance.
    if (RunCommand("fsstat -f fat " + Quote(image), &out) != 0) return ~0ull;
    std::istringstream in(out);
    std::string line;
    bool listing = false;
    uint64_t sectors = 0;
    while (std::getline(in, line)) {
        // The heading line itself contains " (" followed by a word, so it must be skipped before
        // the number is parsed; std::stoull throws on text that is not a number. Lines before the
        // heading are ignored for the same reason.
        if (line.rfind("FAT CONTENTS", 0) == 0) {
            listing = true;
            continue;
        }
        const size_t open = line.find(" (");
        if (!listing || open == std::string::npos) continue;
        // fsstat prints a run as its first and last sector followed by the length in parentheses,
        // as in "100-107 (8)". Adding up the lengths gives sectors, and the division after the
        // loop turns them into clusters.
        sectors += std::stoull(line.substr(open + 2));
    }
    return sectors / sectorsPerCluster;
}

// Each call opens the image anew, so the result is what the file holds at that moment. The sector
// number is 64 bits wide, which keeps the byte offset from wrapping on large images. A failed read
// is recorded, but the caller still gets a buffer of full length and may index it.
std::vector<uint8_t> ReadSector(const std::string& image, uint64_t sector, uint32_t bytesPerSector) {
    FatDevice dev(image);
    std::vector<uint8_t> data(bytesPerSector);
    const uint64_t at = sector * bytesPerSector;
    EXPECT_EQ(dev.ReadBytes(&at, data.data(), data.size(), 0), api::OK);
    return data;
}

class FatFormat : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string missing = fattest::ToolsMissing();
        if (!missing.empty()) GTEST_SKIP() << missing;
        if (!testsupport::HaveTool("mdir")) GTEST_SKIP() << "mdir is not installed (mtools)";
    }
    // TearDown runs after the locals of the test body are gone but while the fixture's members
    // still live. The string manager shares this memory manager, so it must not be holding memory
    // at this point either.
    void TearDown() override {
        api::MemoryStats st{};
        ASSERT_EQ(mm.GetStats(&st), api::OK);
        EXPECT_EQ(st.currentBytes, 0u) << "the formatter keeps nothing";
    }

    // The size is in bytes. Tests that loop over cases reuse one name, so the path returned for a
    // later case is the same as for the one before.
    std::string Image(const std::string& name, uint64_t size) {
        const std::string path = dir / name;
        EXPECT_TRUE(testsupport::MakeImage(path, size));
        return path;
    }
    // FormatFat with a fixed serial (options given) or the clock's.
    api::status_t Format(const std::string& image, uint64_t type, uint32_t bytesPerSector, uint32_t cluster,
                         const char* label, const VORN::FatFormatOptions* options = nullptr,
                         const VORN::FsBadArea* bad = nullptr, RecordingSink* sink = nullptr) {
        FatDevice dev(image, true, bytesPerSector);
        // A null label is passed with length 0, because strlen must not be given a null pointer.
        // The device gets the same sector size as the formatter, since both have to count in the
        // same unit.
        return VORN::FormatFat(type, &mm, &dev, &sm, &time, sink, &cap.log, bytesPerSector, cluster, api::ENC_UTF8,
                               label, label ? std::strlen(label) : 0, bad, options);
    }
    // Mounts through the mount loop with every FAT type offered; the width and the free clusters.
    api::status_t Mount(const std::string& image, uint32_t bytesPerSector, uint64_t* type, uint64_t* freeClusters,
                        uint64_t* totalClusters) {
        FatDevice dev(image, false, bytesPerSector);
        const VORN::FsServices services{&mm, &sm, &cap.log, nullptr, &time};
        api::IDeviceRWBlock* devices[1] = {&dev};
        VORN::CVolume vol;
        vol.InitFrom(&mm, &services);
        // Offering all three widths makes the mount decide from the volume itself. The type it
        // reports is therefore a real check on the formatter, not an echo of what the test asked
        // for.
        const uint64_t all = VORN::FS_TYPE_FAT12 | VORN::FS_TYPE_FAT16 | VORN::FS_TYPE_FAT32;
        api::status_t st = vol.Mount(devices, 1, all, type, 0, nullptr);
        // When the mount fails there is nothing to unmount, and the free and total counts are left
        // as the caller set them.
        if (st) return st;
        st = vol.GetFileSystem()->GetVolumeInfo(freeClusters, totalClusters, nullptr, nullptr, 0, nullptr, 0,
                                                 nullptr, 0, nullptr, nullptr);
        // The status of GetVolumeInfo is kept in st across the unmount, so a failed query still
        // reaches the caller. The device was declared before the volume and outlives it on each
        // way out.
        vol.Unmount();
        return st;
    }

    // The memory manager comes first because the string manager is built with its address. Members
    // are destroyed in reverse order, so the string manager goes while its memory manager still
    // exists.
    core::TMemMgr mm{nullptr, 0};
    core::StringManager sm{&mm, nullptr};
    core::TimeManager time;
    testsupport::CapturedLog cap{"mkfat", 0xFF};
    testsupport::TempDir dir;
};

// --- formats checked by the outside readers -----------------------------------------------------

TEST_F(FatFormat, MatrixPassesOutsideReadersAndOurMount) {
    // Both sizes are in bytes: `cluster` is not a count of sectors, and the test divides it by
    // sectorSize to get sectors per cluster.
    struct Case {
        const char* title;
        uint64_t type;
        uint64_t bytes;
        uint32_t sectorSize;
        uint32_t cluster;
        const char* label; // null: none
    };
    // The labels cover different paths: none at all, lower case, exactly 11 characters ("BIG
    // SECTORS") and too long ("LONG LABEL NAME", 15 characters).
    const Case cases[] = {
        {"FAT16 20 MiB, 2K clusters, no label", VORN::FS_TYPE_FAT16, 20 * kMiB, 512, 2048, nullptr},
        {"FAT16 32 MiB, 512-byte clusters", VORN::FS_TYPE_FAT16, 32 * kMiB, 512, 512, "small"},
        {"FAT16 200 MiB, 1K sectors, 4K clusters", VORN::FS_TYPE_FAT16, 200 * kMiB, 1024, 4096, "KILO"},
        {"FAT16 1 GiB, 4K sectors, 16K clusters", VORN::FS_TYPE_FAT16, 1024 * kMiB, 4096, 16384, "BIG SECTORS"},
        {"FAT16 2000 MiB, 32K clusters", VORN::FS_TYPE_FAT16, 2000 * kMiB, 512, 32768, "TOP"},
        {"FAT32 40 MiB, 512-byte clusters", VORN::FS_TYPE_FAT32, 40 * kMiB, 512, 512, "F32"},
        {"FAT32 300 MiB, 4K sectors and clusters", VORN::FS_TYPE_FAT32, 300 * kMiB, 4096, 4096, "four"},
        {"FAT32 1 GiB, 2K sectors, 8K clusters", VORN::FS_TYPE_FAT32, 1024 * kMiB, 2048, 8192, nullptr},
        {"FAT32 5 GiB, 64K clusters", VORN::FS_TYPE_FAT32, 5120 * kMiB, 512, 65536, "LONG LABEL NAME"},
    };
    const std::string host = dir / "host.bin";
    const std::string data = fattest::HostFile(host, 300000, 7);
    // The serial goes up by one before each use, so the first case gets 0x1234ABCE. As no two
    // cases share a serial, one left over from an earlier case cannot pass for the current one.
    uint32_t serial = 0x1234ABCD;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title);
        const std::string image = Image("v.img", c.bytes);
        VORN::FatFormatOptions options{};
        options.serial = ++serial;
        options.serialKind = VORN::FAT_SERIAL_GIVEN;
        ASSERT_EQ(Format(image, c.type, c.sectorSize, c.cluster, c.label, &options), api::OK);
        const bool fat32 = c.type == VORN::FS_TYPE_FAT32;

        // The boot sector we wrote, read back as the layout the readers must find.
        const auto boot = ReadSector(image, 0, c.sectorSize);
        // These are the standard boot sector fields: reserved sectors at 14, root entries at 17,
        // and the FAT length at 22 on FAT16 or as 32 bits at 36 on FAT32. A root entry takes 32
        // bytes. FAT32 has 0 root entries, so rootSectors becomes 0 there and the sum for the data
        // start holds for both widths.
        const uint32_t reserved = VORN::FatGet16(&boot[14]);
        const uint32_t fatSectors = fat32 ? VORN::FatGet32(&boot[36]) : VORN::FatGet16(&boot[22]);
        const uint32_t rootSectors = VORN::FatGet16(&boot[17]) * 32 / c.sectorSize;
        const uint32_t spc = c.cluster / c.sectorSize;
        const uint64_t dataStart = reserved + 2ull * fatSectors + rootSectors;
        // The alignment is counted in sectors, not bytes: with 512-byte sectors the data area
        // starts on a multiple of 4 KiB, with 4096-byte sectors on a multiple of 32 KiB.
        EXPECT_EQ(dataStart % 8, 0u) << "data area aligned";
        // The division drops sectors at the end of the volume that do not fill a whole cluster.
        const uint64_t clusters = (c.bytes / c.sectorSize - dataStart) / spc;

        fattest::ExpectCheckersClean(image, c.sectorSize);
        auto st = Fsstat(image);
        EXPECT_EQ(st["File System Type"], fat32 ? "FAT32" : "FAT16");
        EXPECT_EQ(st["Sector Size"], std::to_string(c.sectorSize));
        EXPECT_EQ(st["Cluster Size"], std::to_string(c.cluster));
        // Ranges name their last sector, not the one after it, hence the minus one.
        EXPECT_EQ(Range(st["* FAT 0"]), std::make_pair(uint64_t(reserved), uint64_t(reserved) + fatSectors - 1));
        // Cluster numbers start at 2, so a volume with N clusters ends at number N + 1.
        EXPECT_EQ(Range(st["Total Cluster Range"]).second, clusters + 1);
        char id[16];
        std::snprintf(id, sizeof id, "0x%08x", serial);
        EXPECT_EQ(st["Volume ID"], id);
        // The label is expected in upper case, cut to 11 characters and padded with spaces:
        // "small" becomes "SMALL" and six spaces, and "LONG LABEL NAME" is cut after the second
        // space. Without a label both places hold "NO NAME".
        std::string label = c.label ? c.label : "NO NAME";
        for (char& ch : label) ch = char(std::toupper(static_cast<unsigned char>(ch)));
        label = label.substr(0, 11);
        const std::string padded = label + std::string(11 - label.size(), ' ');
        EXPECT_EQ(st["Volume Label (Boot Sector)"], padded);
        EXPECT_EQ(st["Volume Label (Root Directory)"], padded);
        // On FAT16 the root directory is a fixed area between the second FAT and the data. 16384
        // bytes are 512 entries of 32 bytes. On FAT32 the root is an ordinary cluster chain, which
        // starts at cluster 2, the first of the data area.
        if (!fat32) {
            EXPECT_EQ(Range(st["** Root Directory"]),
                      std::make_pair(uint64_t(reserved) + 2 * fatSectors, dataStart - 1));
            EXPECT_GE(rootSectors * c.sectorSize, 16384u);
            EXPECT_EQ(reserved, 1u);
        } else {
            EXPECT_GE(reserved, 32u);
            EXPECT_EQ(VORN::FatGet32(&boot[44]), 2u) << "root cluster";
        }

        std::string listing;
        ASSERT_EQ(RunCommand("mdir -i " + Quote(image) + " ::", &listing), 0);
        EXPECT_NE(listing.find("Volume in drive : is " + label), std::string::npos) << listing;
        EXPECT_NE(listing.find("No files"), std::string::npos) << listing;

        // A file written by mtools reads back, and the volume stays clean.
        ASSERT_TRUE(fattest::Mcopy(image, host, "DATA.BIN"));
        const std::string back = dir / "back.bin";
        ASSERT_EQ(RunCommand("mcopy -o -i " + Quote(image) + " ::DATA.BIN " + Quote(back)), 0);
        EXPECT_EQ(fattest::ReadImage(back), std::vector<uint8_t>(data.begin(), data.end()));
        fattest::ExpectCheckersClean(image, c.sectorSize);

        uint64_t type = 0, freeClusters = 0, total = 0;
        ASSERT_EQ(Mount(image, c.sectorSize, &type, &freeClusters, &total), api::OK);
        EXPECT_EQ(type, c.type);
        EXPECT_EQ(total, clusters);
        // Our free count must be what fsstat leaves over. That takes in the clusters of DATA.BIN
        // and, on FAT32, the one of the root directory.
        EXPECT_EQ(freeClusters, clusters - FsstatUsedClusters(image, spc));
    }
}

// The smallest and largest volumes of each width, found by the layout
// functions, are what the readers and our mount take them for.
TEST_F(FatFormat, WidthBoundaries) {
    // Smallest total in [lo, hi] for which the layout fits (hi fits, lo does not).
    auto smallest = [](auto layout, uint32_t s, uint32_t lo, uint32_t hi) {
        while (lo + 1 < hi) {
            const uint32_t mid = lo + (hi - lo) / 2;
            (layout(mid, s) ? hi : lo) = mid;
        }
        return hi;
    };
    // The layout functions return the number of clusters, or 0 when the total does not fit this
    // width. That is why the result serves both as the condition of the search and as the expected
    // count in the cases below.
    auto fat16 = [](uint32_t t, uint32_t s) {
        return VORN::Fat16Layout(t, s, 2, 32, 512, true, nullptr, nullptr);
    };
    auto fat32 = [](uint32_t t, uint32_t s) {
        return VORN::Fat32Layout(t, s, 2, 32, 512, true, nullptr, nullptr);
    };
    struct Case {
        const char* title;
        uint64_t type;
        uint32_t sectors;
        uint32_t spc;
        uint32_t clusters;
    };
    const uint32_t min16 = smallest(fat16, 1, 1, 66000), min32 = smallest(fat32, 1, 1, 0x800000);
    // The largest total that still fits, and the total with the most
    // clusters below it (the alignment may drop a few near the top).
    uint32_t max16 = 66000;
    // The loop after this climbs from a total that fits to the last one before the first that does
    // not, so its starting point has to fit.
    ASSERT_NE(fat16(max16, 1), 0u);
    while (fat16(max16 + 1, 1)) ++max16;
    // The cluster count need not be highest at the largest total, because alignment can cost
    // sectors there. The scan goes down through the 1000 totals ending at max16, and its strict
    // comparison keeps the larger of two totals with equal counts.
    uint32_t full16 = max16;
    for (uint32_t t = max16; t > max16 - 1000; --t)
        if (fat16(t, 1) > fat16(full16, 1)) full16 = t;
    // FAT16 can have at most 65524 clusters. Rounding the data start up to a multiple of 8 sectors
    // loses at most 7 sectors, which are 7 clusters at one sector each.
    EXPECT_GE(fat16(full16, 1), 65524u - 7);
    // Readers tell the FAT width from the cluster count alone: fewer than 4085 is FAT12 and 65525
    // or more is FAT32. A volume one cluster off these limits would be taken for another width, so
    // the counts are given as exact numbers.
    const Case cases[] = {
        {"smallest FAT16", VORN::FS_TYPE_FAT16, min16, 1, 4085},
        {"most FAT16 clusters", VORN::FS_TYPE_FAT16, full16, 1, fat16(full16, 1)},
        {"largest FAT16 volume", VORN::FS_TYPE_FAT16, max16, 1, fat16(max16, 1)},
        {"smallest FAT32", VORN::FS_TYPE_FAT32, min32, 1, 65525},
        {"smallest FAT32, 8 sectors per cluster", VORN::FS_TYPE_FAT32, smallest(fat32, 8, 1, 0x800000), 8, 65525},
    };
    // Together with the successful formats below, these two checks show that the totals found are
    // true minimums: one sector less has no layout.
    EXPECT_EQ(fat16(min16 - 1, 1), 0u);
    EXPECT_EQ(fat32(min32 - 1, 1), 0u);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title);
        const std::string image = Image("edge.img", uint64_t(c.sectors) * 512);
        ASSERT_EQ(Format(image, c.type, 512, c.spc * 512, "EDGE"), api::OK);
        fattest::ExpectCheckersClean(image);
        auto st = Fsstat(image);
        EXPECT_EQ(st["File System Type"], c.type == VORN::FS_TYPE_FAT32 ? "FAT32" : "FAT16");
        EXPECT_EQ(Range(st["Total Cluster Range"]).second, c.clusters + 1u);
        uint64_t type = 0, freeClusters = 0, total = 0;
        ASSERT_EQ(Mount(image, 512, &type, &freeClusters, &total), api::OK);
        EXPECT_EQ(type, c.type);
        EXPECT_EQ(total, c.clusters);
        // An empty FAT32 volume already uses one cluster for its root directory. The FAT16 root
        // lies outside the data area and uses none.
        EXPECT_EQ(freeClusters, c.clusters - (c.type == VORN::FS_TYPE_FAT32 ? 1u : 0u));
    }
}

// For the reserved sectors and root entries we chose, mkfs.fat lays out the
// same FAT16 volume. On FAT32 it sizes the FAT as 4 x (clusters + 2) bytes
// rounded up once, ours rounds the 4 x clusters bytes and the 8 bytes of the
// two reserved entries each up to whole sectors: our FAT may be one sector
// longer, and then the cluster count a little lower. Our checker and resizers
// compute the FAT size the same way, so ours stays.
TEST_F(FatFormat, LayoutAgreesWithMkfsFat) {
    struct Case {
        uint64_t type;
        uint64_t bytes;
        uint32_t sectorSize;
        uint32_t cluster;
    };
    const Case cases[] = {
        {VORN::FS_TYPE_FAT16, 20 * kMiB, 512, 2048},   {VORN::FS_TYPE_FAT16, 100 * kMiB, 512, 2048},
        {VORN::FS_TYPE_FAT16, 500 * kMiB, 4096, 8192}, {VORN::FS_TYPE_FAT32, 100 * kMiB, 512, 512},
        {VORN::FS_TYPE_FAT32, 1024 * kMiB, 512, 4096}, {VORN::FS_TYPE_FAT32, 2000 * kMiB, 4096, 16384},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.bytes >> 20) + " MiB, type " + std::to_string(c.type) + ", cluster " +
                     std::to_string(c.cluster) + ", sector " + std::to_string(c.sectorSize));
        const std::string ours = Image("ours.img", c.bytes);
        ASSERT_EQ(Format(ours, c.type, c.sectorSize, c.cluster, nullptr), api::OK);
        const auto boot = ReadSector(ours, 0, c.sectorSize);
        const uint32_t reserved = VORN::FatGet16(&boot[14]);
        const uint32_t rootEntries = VORN::FatGet16(&boot[17]);
        const std::string theirs = dir / "theirs.img";
        // Our image is formatted first because its reserved sectors and root entries are passed on
        // with -R and -r. The option -a turns off the alignment of mkfs.fat, which could otherwise
        // change these numbers. FAT32 has 0 root entries, so -r is left out there.
        const std::string options = std::string("-a -F ") + (c.type == VORN::FS_TYPE_FAT32 ? "32" : "16") +
                                    " -S " + std::to_string(c.sectorSize) + " -s " +
                                    std::to_string(c.cluster / c.sectorSize) + " -R " + std::to_string(reserved) +
                                    (rootEntries ? " -r " + std::to_string(rootEntries) : "");
        ASSERT_TRUE(fattest::MakeFat(theirs, c.bytes, options));
        for (const std::string& image : {ours, theirs}) fattest::ExpectCheckersClean(image, c.sectorSize);
        auto a = Fsstat(ours), b = Fsstat(theirs);
        const auto fatA = Range(a["* FAT 0"]), fatB = Range(b["* FAT 0"]);
        EXPECT_EQ(fatA.first, fatB.first) << "reserved sectors";
        // The range ends at the highest cluster number, which is one more than the count because
        // numbering starts at 2.
        const uint64_t clustersA = Range(a["Total Cluster Range"]).second - 1;
        const uint64_t clustersB = Range(b["Total Cluster Range"]).second - 1;
        if (c.type == VORN::FS_TYPE_FAT16) {
            EXPECT_EQ(a["* FAT 0"], b["* FAT 0"]);
            EXPECT_EQ(a["* FAT 1"], b["* FAT 1"]);
            EXPECT_EQ(clustersA, clustersB);
            EXPECT_EQ(a["* Data Area"], b["* Data Area"]);
            continue;
        }
        const uint64_t fatSectorsA = fatA.second - fatA.first + 1, fatSectorsB = fatB.second - fatB.first + 1;
        // With 512-byte sectors and 1000 clusters, ours is (4000 + 511) / 512 = 8 plus 1, so 9
        // sectors, and theirs is (4008 + 511) / 512 = 8. With 1023 clusters both come to 9, since
        // the two reserved entries push theirs over a sector boundary.
        EXPECT_EQ(fatSectorsA, (4 * clustersA + c.sectorSize - 1) / c.sectorSize + 1);
        EXPECT_EQ(fatSectorsB, (4 * (clustersB + 2) + c.sectorSize - 1) / c.sectorSize);
        EXPECT_TRUE(fatSectorsA == fatSectorsB || fatSectorsA == fatSectorsB + 1) << fatSectorsA << " " << fatSectorsB;
        // A longer FAT can only take room away from the data area, so our count may be lower than
        // theirs but not higher.
        EXPECT_LE(clustersA, clustersB);
        EXPECT_LE(clustersB - clustersA, 2u) << "two FAT sectors at most";
    }
}

// --- the boot area in detail --------------------------------------------------------------------

TEST_F(FatFormat, Fat32BootAreaOfOneGigabyte) {
    const std::string image = Image("f32.img", 1024 * kMiB);
    VORN::FatFormatOptions options{};
    options.serial = 0xCAFE0001;
    options.serialKind = VORN::FAT_SERIAL_GIVEN;
    options.hidden = 2048;
    // The geometry packs two values: heads in the upper 16 bits and sectors per track in the lower
    // 16. They come back below as 32 at offset 24 and 16 at offset 26.
    options.geometry = (16u << 16) | 32u;
    options.media = 0xF0;
    options.bootCode = VORN::FAT_BOOT_CODE_MANAGER;
    RecordingSink sink;
    ASSERT_EQ(Format(image, VORN::FS_TYPE_FAT32, 512, 4096, "Boot", &options, nullptr, &sink), api::OK);

    const auto boot = ReadSector(image, 0, 512);
    const uint32_t reserved = VORN::FatGet16(&boot[14]);
    const uint32_t fat = VORN::FatGet32(&boot[36]);
    EXPECT_GE(reserved, 32u);
    // FAT32 has no fixed root area, so the data starts right after the second FAT, and reserved
    // sectors plus both FATs must be a multiple of 8.
    EXPECT_EQ((reserved + 2 * fat) % 8, 0u);
    // The first three bytes are a short jump: 0x58 counted from offset 2 leads to offset 90, which
    // is where the boot code is compared below. The eight bytes after them are the OEM name.
    EXPECT_EQ(std::vector<uint8_t>(boot.begin(), boot.begin() + 11),
              (std::vector<uint8_t>{0xEB, 0x58, 0x90, 'M', 'S', 'D', 'O', 'S', '5', '.', '0'}));
    EXPECT_EQ(VORN::FatGet16(&boot[11]), 512u);
    EXPECT_EQ(boot[13], 8);
    EXPECT_EQ(boot[16], 2);
    // FAT32 leaves the older 16-bit fields at zero: root entries at 17, total sectors at 19 and
    // FAT length at 22. The real values are in the 32-bit fields at 32 and 36, where 1 GiB is
    // 2097152 sectors of 512 bytes.
    EXPECT_EQ(VORN::FatGet16(&boot[17]), 0u);
    EXPECT_EQ(VORN::FatGet16(&boot[19]), 0u);
    EXPECT_EQ(boot[21], 0xF0);
    EXPECT_EQ(VORN::FatGet16(&boot[22]), 0u);
    EXPECT_EQ(VORN::FatGet16(&boot[24]), 32u);
    EXPECT_EQ(VORN::FatGet16(&boot[26]), 16u);
    EXPECT_EQ(VORN::FatGet32(&boot[28]), 2048u);
    EXPECT_EQ(VORN::FatGet32(&boot[32]), 2097152u);
    // The FSInfo sector is number 1 and the backup boot sector number 6. The backup repeats the
    // order of the first sectors, so the copies checked below lie six sectors further on, at 7 and
    // 8.
    EXPECT_EQ(VORN::FatGet16(&boot[48]), 1u);
    EXPECT_EQ(VORN::FatGet16(&boot[50]), 6u);
    EXPECT_EQ(boot[64], 0x80);
    // The value 0x29 announces that serial, label and type name follow it. Without it readers do
    // not take those fields as filled in.
    EXPECT_EQ(boot[66], 0x29);
    EXPECT_EQ(VORN::FatGet32(&boot[67]), 0xCAFE0001u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&boot[71]), 11), "BOOT       ");
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&boot[82]), 8), "FAT32   ");
    EXPECT_EQ(std::memcmp(&boot[90], VORN::FatBootCode(true, true), VORN::FAT_BOOT_CODE_SIZE), 0);
    EXPECT_EQ(VORN::FatGet16(&boot[510]), 0xAA55u);

    // FSInfo and its copy, the signature sectors, the backup and the continuation.
    const auto dataStart = reserved + 2 * fat;
    // A cluster has 8 sectors here, 4096 / 512.
    const uint64_t clusters = (2097152 - dataStart) / 8;
    for (uint32_t at : {1u, 7u}) {
        const auto info = ReadSector(image, at, 512);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(info.data()), 4), "RRaA") << at;
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(&info[484]), 4), "rrAa") << at;
        // One cluster is already taken by the root directory, so the free count is one less than
        // the total. The hint for the next free cluster is 3, the one after the root's cluster 2.
        EXPECT_EQ(VORN::FatGet32(&info[488]), clusters - 1) << at;
        EXPECT_EQ(VORN::FatGet32(&info[492]), 3u) << at;
    }
    for (uint32_t at : {2u, 8u}) {
        auto sig = ReadSector(image, at, 512);
        EXPECT_EQ(VORN::FatGet16(&sig[510]), 0xAA55u) << at;
        // Once the checked signature is cleared, one comparison with zeros shows that nothing else
        // was put into the sector.
        sig[510] = sig[511] = 0;
        EXPECT_EQ(sig, std::vector<uint8_t>(512, 0)) << at;
    }
    EXPECT_EQ(ReadSector(image, 6, 512), boot);
    const auto twelve = ReadSector(image, 12, 512);
    EXPECT_EQ(std::memcmp(twelve.data(), VORN::Fat32BootContinuation(true), 512), 0);
    for (uint32_t at : {3u, 4u, 5u, 9u, 10u, 11u, 13u})
        EXPECT_EQ(ReadSector(image, at, 512), std::vector<uint8_t>(512, 0)) << at;

    // FAT entries 0 to 2 in both copies; the root cluster holds the label only.
    for (uint32_t copy = 0; copy < 2; ++copy) {
        const auto f = ReadSector(image, reserved + copy * fat, 512);
        // The low byte of entry 0 repeats the media byte, 0xF0 as set in the options. Entry 1 is
        // reserved, entry 2 ends the one-cluster chain of the root directory, and entry 3 must
        // still be free.
        EXPECT_EQ(VORN::FatGet32(&f[0]), 0x0FFFFFF0u);
        EXPECT_EQ(VORN::FatGet32(&f[4]), 0x0FFFFFFFu);
        EXPECT_EQ(VORN::FatGet32(&f[8]), 0x0FFFFFFFu);
        EXPECT_EQ(VORN::FatGet32(&f[12]), 0u);
    }
    // Attribute 0x08 marks a volume label. The whole 32-byte entry is compared, so its time,
    // cluster and size fields have to be zero too, and the zeros after it mean that no further
    // entries follow in this sector.
    const auto root = ReadSector(image, dataStart, 512);
    std::vector<uint8_t> entry(32, 0);
    std::memcpy(entry.data(), "BOOT       ", 11);
    entry[11] = 0x08;
    EXPECT_EQ(std::vector<uint8_t>(root.begin(), root.begin() + 32), entry);
    EXPECT_EQ(std::vector<uint8_t>(root.begin() + 32, root.end()), std::vector<uint8_t>(480, 0));

    // The FAT and reserved sizes come from the boot sector read above, so the report is checked
    // against what was written and not against fixed numbers.
    char fatLine[64];
    std::snprintf(fatLine, sizeof fatLine, "Sectors per fat     2 x %u.", fat);
    char reservedLine[64];
    std::snprintf(reservedLine, sizeof reservedLine, "Reserved sectors    %u.", reserved);
    EXPECT_EQ(sink.lines, (std::vector<std::string>{"FAT32 format complete.", reservedLine, fatLine,
                                                     "Bytes per cluster   4K.", "1.00 GB total disk space.",
                                                     "0.99 GB available."}));
    EXPECT_EQ(sink.totals, (std::vector<std::string>{"Creating file system structures"}));
    // Progress is counted in sectors: the reserved area, both FATs and the 8 sectors of the root
    // cluster. Ending with the position equal to the total means that no step was left out of the
    // count.
    EXPECT_EQ(sink.total, 2ull * fat + reserved + 8);
    EXPECT_EQ(sink.position, sink.total);
    fattest::ExpectCheckersClean(image);
}

TEST_F(FatFormat, Fat16BootAreaOfTwentyMegabytes) {
    const std::string image = Image("f16.img", 20 * kMiB);
    RecordingSink sink;
    ASSERT_EQ(Format(image, VORN::FS_TYPE_FAT16, 512, 2048, nullptr, nullptr, nullptr, &sink), api::OK);
    const auto boot = ReadSector(image, 0, 512);
    EXPECT_EQ(VORN::FatGet16(&boot[14]), 1u);
    // 20 MiB are 40960 sectors, which fit in 16 bits. The count then belongs in the field at 19,
    // and the 32-bit field at 32 stays zero.
    EXPECT_EQ(VORN::FatGet16(&boot[19]), 40960u) << "small volumes use the 16-bit count";
    EXPECT_EQ(VORN::FatGet32(&boot[32]), 0u);
    // No options are given here, so this and the two geometry fields after it are the formatter's
    // defaults.
    EXPECT_EQ(boot[21], 0xF8);
    EXPECT_EQ(VORN::FatGet16(&boot[24]), 63u);
    EXPECT_EQ(VORN::FatGet16(&boot[26]), 255u);
    // FAT16 has no FAT32 block in between, so the drive number, the 0x29 mark, the label and the
    // type name start at 36 here instead of 64.
    EXPECT_EQ(boot[36], 0x80);
    EXPECT_EQ(boot[38], 0x29);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&boot[43]), 11), "NO NAME    ");
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&boot[54]), 8), "FAT16   ");
    // The FAT16 header ends at offset 62, but the boot code begins at 90 on both widths. The bytes
    // between are therefore checked separately.
    EXPECT_EQ(std::memcmp(&boot[62], VORN::Fat16BootGap(false), VORN::FAT16_BOOT_GAP_SIZE), 0);
    EXPECT_EQ(std::memcmp(&boot[90], VORN::FatBootCode(false, false), VORN::FAT_BOOT_CODE_SIZE), 0);
    const uint32_t fat = VORN::FatGet16(&boot[22]);
    const uint32_t rootEntries = VORN::FatGet16(&boot[17]);
    EXPECT_GE(rootEntries, 512u);
    // A 512-byte sector holds 16 root entries of 32 bytes. One reserved sector, two FATs and the
    // root directory together must end on a multiple of 8.
    EXPECT_EQ((1 + 2 * fat + rootEntries / 16) % 8, 0u);
    const auto f = ReadSector(image, 1, 512);
    // Entry 0 carries the media byte 0xF8 in its low half and entry 1 is reserved. Entry 2 is
    // free, unlike on FAT32, because the FAT16 root directory uses no cluster.
    EXPECT_EQ(VORN::FatGet16(&f[0]), 0xFFF8u);
    EXPECT_EQ(VORN::FatGet16(&f[2]), 0xFFFFu);
    EXPECT_EQ(VORN::FatGet16(&f[4]), 0u);
    const auto root = ReadSector(image, 1 + 2 * fat, 512);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(root.data()), 11), "NO NAME    ");
    EXPECT_EQ(root[11], 0x08);
    EXPECT_EQ(sink.lines[0], "FAT16 format complete.");
    EXPECT_EQ(sink.lines[3], "Bytes per cluster   2K.");
    EXPECT_EQ(sink.position, sink.total);
    fattest::ExpectCheckersClean(image);
}

// --- bad areas ----------------------------------------------------------------------------------

TEST_F(FatFormat, BadAreasInTheDataAreaAreMarkedAndInTheSystemAreaRefuse) {
    const std::string image = Image("bad.img", 64 * kMiB);
    // Learn the layout from a clean format first.
    ASSERT_EQ(Format(image, VORN::FS_TYPE_FAT32, 512, 512, "BAD"), api::OK);
    const auto boot = ReadSector(image, 0, 512);
    const uint32_t reserved = VORN::FatGet16(&boot[14]);
    const uint64_t dataStart = reserved + 2ull * VORN::FatGet32(&boot[36]);

    // Clusters 10 and 11, then 11 to 13: the areas overlap.
    const VORN::FsBadArea areas[] = {{(dataStart + 8) * 512, 1024}, {(dataStart + 9) * 512, 3 * 512}, {0, 0}};
    RecordingSink sink;
    ASSERT_EQ(Format(image, VORN::FS_TYPE_FAT32, 512, 512, "BAD", nullptr, areas, &sink), api::OK);
    const auto f = ReadSector(image, reserved, 512);
    // 0x0FFFFFF7 is the FAT32 mark for a bad cluster. The neighbours 9 and 14 are checked as free,
    // so an area rounded too far to either side would show.
    for (uint32_t cluster = 10; cluster <= 13; ++cluster)
        EXPECT_EQ(VORN::FatGet32(&f[cluster * 4]), 0x0FFFFFF7u) << cluster;
    EXPECT_EQ(VORN::FatGet32(&f[9 * 4]), 0u);
    EXPECT_EQ(VORN::FatGet32(&f[14 * 4]), 0u);
    EXPECT_TRUE(fattest::FatCopiesEqual(image));
    const uint64_t clusters = 131072 - dataStart;
    const auto info = ReadSector(image, 1, 512);
    // Two and three clusters share number 11, so four are bad and not five; counting the areas one
    // by one would give a wrong free count. The other one subtracted is the root directory's
    // cluster.
    EXPECT_EQ(VORN::FatGet32(&info[488]), clusters - 1 - 4);
    fattest::ExpectCheckersClean(image);
    // The root directory's cluster and the four bad ones.
    EXPECT_EQ(FsstatUsedClusters(image, 1), 5u);
    uint64_t type = 0, freeClusters = 0, total = 0;
    ASSERT_EQ(Mount(image, 512, &type, &freeClusters, &total), api::OK);
    EXPECT_EQ(freeClusters, clusters - 5);

    // A bad sector of a FAT, of the FAT16 root or of the FAT32 root cluster
    // refuses the format before anything is written.
    struct Refusal {
        uint64_t type;
        uint32_t cluster;
        int64_t offset; // sectors from the data start
    };
    // On FAT32, -1000 lies in the second FAT, which is about 1009 sectors long here, and 0 is the
    // root cluster itself. On FAT16, -1 is the last sector of the root directory, and -40 lies
    // further back in the system area.
    const Refusal refusals[] = {{VORN::FS_TYPE_FAT32, 512, -1000}, {VORN::FS_TYPE_FAT32, 512, 0},
                                {VORN::FS_TYPE_FAT16, 1024, -1}, {VORN::FS_TYPE_FAT16, 1024, -40}};
    for (const Refusal& r : refusals) {
        FatDevice dev(std::vector<uint8_t>(64 * kMiB, 0));
        // The two layout functions report different things: FAT32 its reserved sectors, FAT16 its
        // root directory sectors. The starting values fill in the other part, one reserved sector
        // for FAT16 and no root area for FAT32, so one sum gives the data start for both.
        uint32_t systemReserved = 1, fatSectors = 0, root = 0;
        if (r.type == VORN::FS_TYPE_FAT32)
            ASSERT_NE(VORN::Fat32Layout(131072, 1, 2, 32, 512, true, &systemReserved, &fatSectors), 0u);
        else
            ASSERT_NE(VORN::Fat16Layout(131072, 2, 2, 32, 512, true, &root, &fatSectors), 0u);
        // The sum is signed because the offsets from the data start can be negative. It becomes
        // unsigned only after the offset has been added.
        const int64_t start = int64_t(systemReserved) + 2 * int64_t(fatSectors) + root;
        const VORN::FsBadArea bad[] = {{uint64_t(start + r.offset) * 512, 512}, {0, 0}};
        RecordingSink refused;
        EXPECT_EQ(VORN::FormatFat(r.type, &mm, &dev, &sm, &time, &refused, nullptr, 512, r.cluster, api::ENC_UTF8,
                                  nullptr, 0, bad, nullptr),
                  api::ERR_INVALIDARG)
            << r.type << " " << r.offset;
        // An empty list of writes shows that the bad areas are checked against the layout before
        // the first sector goes out, so a refused format leaves the old contents in place.
        EXPECT_TRUE(dev.writes.empty());
        EXPECT_EQ(refused.asks, (std::vector<std::string>{"Can't format FAT due to bad blocks"}));
    }
    // One sector past the FAT32 root cluster is data: accepted.
    FatDevice dev(std::vector<uint8_t>(64 * kMiB, 0));
    // The device has the same size as the image formatted above, so its data start still applies.
    // The root cluster is a single sector, which makes the next sector cluster 3.
    const VORN::FsBadArea data[] = {{(dataStart + 1) * 512, 512}, {0, 0}};
    EXPECT_EQ(VORN::FormatFat(VORN::FS_TYPE_FAT32, &mm, &dev, &sm, &time, nullptr, nullptr, 512, 512, api::ENC_UTF8,
                              nullptr, 0, data, nullptr),
              api::OK);
}

// --- refusals, breaks and failures ----------------------------------------------------------------

// A device of any size that keeps nothing and can fail its writes.
class NullDevice final : public api::IDeviceRWBlock {
public:
    NullDevice(uint64_t size, uint32_t sectorSize = 512) : m_size(size), m_sectorSize(sectorSize) {}
    int writes = 0;
    // The write counter starts at 0 and only goes up, so -1 is not reached and no write fails by
    // default.
    int failWrite = -1; // the write that fails
    bool IsReadOnly() override { return false; }
    uint32_t GetSectorSize() override { return m_sectorSize; }
    uint64_t GetSize() override { return m_size; }
    api::status_t Discard(const uint64_t*, const uint64_t*, uint32_t) override { return api::ERR_NOTSUPPORTED; }
    // Nothing is kept, so there is nothing to read back. An error makes a formatter that depends
    // on reading visible, where made-up zeros would hide it.
    api::status_t ReadBytes(const uint64_t*, void*, uint64_t, uint32_t) override { return api::ERR_READ; }
    api::status_t WriteBytes(const uint64_t*, const void*, uint64_t, uint32_t) override {
        // The counter goes up for the failing write as well. With failWrite = 2, writes 0 and 1
        // succeed, the third call fails, and the counter then stands at 3.
        return writes++ == failWrite ? api::ERR_WRITE : api::OK;
    }
    api::status_t Flush() override { return api::OK; }
    api::status_t IoControl(uint64_t, const void*, uint64_t, void*, uint64_t, uint64_t*) override {
        return api::ERR_NOTSUPPORTED;
    }
    api::status_t Close() override { return api::OK; }
    void Release() override {}

private:
    uint64_t m_size;
    uint32_t m_sectorSize;
};

TEST_F(FatFormat, RefusalsWriteNothing) {
    struct Case {
        const char* title;
        uint64_t type;
        uint64_t bytes;
        uint32_t sectorSize;
        uint32_t cluster;
        uint8_t serialKind;
        const char* line; // what the sink shows, or null
    };
    // The size limits follow from the cluster counts. 2 MiB are 4096 sectors, and one reserved
    // sector and a 32-sector root already leave 4063, below 4085. 200 MiB in 2 KiB clusters would
    // be about 102400, above 65524. 32 MiB are 65536 sectors, and after the reserved sectors and
    // FATs fewer than 65525 remain.
    const Case cases[] = {
        {"FAT12", VORN::FS_TYPE_FAT12, 20 * kMiB, 512, 2048, 0, nullptr},
        {"cluster of 3072 bytes", VORN::FS_TYPE_FAT16, 20 * kMiB, 512, 3072, 0, nullptr},
        {"cluster of 128K", VORN::FS_TYPE_FAT32, 2048 * kMiB, 512, 131072, 0, nullptr},
        {"sector of 8K", VORN::FS_TYPE_FAT32, 2048 * kMiB, 8192, 16384, 0, nullptr},
        {"sector of 768 bytes", VORN::FS_TYPE_FAT16, 20 * kMiB, 768, 3072, 0, nullptr},
        {"serial kind 3", VORN::FS_TYPE_FAT16, 20 * kMiB, 512, 2048, 3, nullptr},
        {"FAT16 too small", VORN::FS_TYPE_FAT16, 2 * kMiB, 512, 512, 0, nullptr},
        {"FAT16 too large for 2K clusters", VORN::FS_TYPE_FAT16, 200 * kMiB, 512, 2048, 0, nullptr},
        {"FAT32 too small", VORN::FS_TYPE_FAT32, 32 * kMiB, 512, 512, 0, nullptr},
        {"2^32 sectors", VORN::FS_TYPE_FAT32, 2048ull << 30, 512, 65536, 0,
         "Volume is too big to be formatted as FAT."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title);
        NullDevice dev(c.bytes, c.sectorSize);
        VORN::FatFormatOptions options{};
        options.serialKind = c.serialKind;
        RecordingSink sink;
        EXPECT_EQ(VORN::FormatFat(c.type, &mm, &dev, &sm, &time, &sink, nullptr, c.sectorSize, c.cluster,
                                  api::ENC_UTF8, "L", 1, nullptr, &options),
                  api::ERR_INVALIDARG);
        EXPECT_EQ(dev.writes, 0);
        // Only the oversized volume tells the user why; for the other refusals the status is the
        // whole answer and the sink must stay empty.
        EXPECT_EQ(sink.lines, c.line ? std::vector<std::string>{c.line} : std::vector<std::string>{});
    }
    NullDevice dev(20 * kMiB);
    // With neither options nor a time manager, the formatter has nothing to make a volume serial
    // from, and it must refuse instead of writing a made-up one.
    EXPECT_EQ(VORN::FormatFat(VORN::FS_TYPE_FAT16, &mm, &dev, &sm, nullptr, nullptr, nullptr, 512, 2048, 0, nullptr,
                              0, nullptr, nullptr),
              api::ERR_INVALIDARG)
        << "no serial source";
    EXPECT_EQ(VORN::FormatFat(VORN::FS_TYPE_FAT16, nullptr, &dev, &sm, &time, nullptr, nullptr, 512, 2048, 0,
                              nullptr, 0, nullptr, nullptr),
              api::ERR_INVALIDARG);
    EXPECT_EQ(dev.writes, 0);
}

TEST_F(FatFormat, SmallClustersAreRaisedToTheSector) {
    const std::string image = Image("raise.img", 64 * kMiB);
    // A 512-byte cluster is smaller than the 1024-byte sector. This is not refused like the sizes
    // in the test above: the cluster becomes one whole sector, which the boot sector records as 1
    // at offset 13.
    ASSERT_EQ(Format(image, VORN::FS_TYPE_FAT16, 1024, 512, "RAISED"), api::OK);
    EXPECT_EQ(ReadSector(image, 0, 1024)[13], 1);
    EXPECT_EQ(Fsstat(image)["Cluster Size"], "1024");
    fattest::ExpectCheckersClean(image, 1024);
}

TEST_F(FatFormat, BreaksAndWriteFailuresEndTheFormat) {
    // The number of writes equals the number of steps the sink let through. A break at 0 therefore
    // leaves the device untouched, and a later one stops before the next chunk goes out.
    for (int at : {0, 1, 3}) {
        NullDevice dev(64 * kMiB);
        RecordingSink sink;
        sink.breakAfter = at;
        EXPECT_EQ(VORN::FormatFat(VORN::FS_TYPE_FAT32, &mm, &dev, &sm, &time, &sink, nullptr, 512, 512, 0, nullptr,
                                  0, nullptr, nullptr),
                  api::ERR_USERBREAK);
        EXPECT_EQ(dev.writes, at) << "one chunk per progress step";
    }
    // The failing write must be the last one tried, hence at + 1 writes. The positions are spread
    // so that the error is passed on from different stages of the format.
    for (int at : {0, 1, 2, 5, 8, 11}) {
        NullDevice dev(64 * kMiB);
        dev.failWrite = at;
        EXPECT_EQ(VORN::FormatFat(VORN::FS_TYPE_FAT32, &mm, &dev, &sm, &time, nullptr, &cap.log, 512, 512, 0,
                                  nullptr, 0, nullptr, nullptr),
                  api::ERR_WRITE)
            << at;
        EXPECT_EQ(dev.writes, at + 1);
    }
}

// The format front end reaches the formatter for both widths and picks the default cluster.
TEST_F(FatFormat, FormatVolumeFrontEnd) {
    // The cluster size is kept as text because it is compared with what fsstat prints.
    struct Case {
        uint64_t type;
        uint64_t bytes;
        const char* cluster;
    };
    // At 100 MiB, 2 KiB clusters give at most 51200, which FAT16 can hold. At 600 MiB, 4 KiB
    // clusters give about 153600, well above the 65525 that FAT32 needs.
    for (const Case& c : {Case{VORN::FS_TYPE_FAT16, 100 * kMiB, "2048"}, Case{VORN::FS_TYPE_FAT32, 600 * kMiB, "4096"}}) {
        const std::string image = Image("front.img", c.bytes);
        FatDevice dev(image, true);
        RecordingSink sink;
        ASSERT_EQ(VORN::FormatVolume(c.type, &mm, &sm, &dev, &time, &sink, &cap.log, 1, 0, 0, api::ENC_UTF8,
                                     "front", 5, nullptr, "v"),
                  api::OK);
        EXPECT_TRUE(sink.Has("Formatting Volume v..."));
        EXPECT_EQ(Fsstat(image)["Cluster Size"], c.cluster);
        fattest::ExpectCheckersClean(image);
    }
    // FAT12 has no layout: the front end says so and leaves the device alone.
    NullDevice dev(20 * kMiB);
    RecordingSink sink;
    EXPECT_EQ(VORN::FormatVolume(VORN::FS_TYPE_FAT12, &mm, &sm, &dev, &time, &sink, nullptr, 1, 0, 0, api::ENC_UTF8,
                                 nullptr, 0, nullptr, "v"),
              api::ERR_INVALIDARG);
    // 20 MiB are 0.0195 GB, shown with two decimals as 0.02. The exact list also shows that no
    // "Formatting Volume" line came before the refusal.
    EXPECT_EQ(sink.lines, (std::vector<std::string>{"Impossible to format FAT12 volume of size 0.02 GB."}));
    EXPECT_EQ(dev.writes, 0);
}

} // namespace
