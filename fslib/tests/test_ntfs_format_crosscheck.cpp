// New-volume choices checked against what others make: mkntfs (ntfs-3g) on
// sparse images of the same size, and volumes Windows formatted.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>
#include "core/memmgr.h"
#include "fslib/ntfsformat.h"
#include "fslib/ntfsmaint.h"
#include "fslib/upcase.h"
#include "rawdisk.h"
#include "unpacked.h"

namespace {

using namespace VORN;
using Bytes = std::vector<uint8_t>;
using testsupport::Quote;

constexpr uint64_t MiB = 1ull << 20, GiB = 1ull << 30;

std::string Fixture(const char* rel) { return std::string(BC_FIXTURES_DIR) + "/" + rel; }

Bytes ReadAt(const std::string& path, uint64_t offset, size_t length) {
    Bytes b(length);
    const int fd = ::open(path.c_str(), O_RDONLY);
    if (fd < 0 || ::pread(fd, b.data(), length, static_cast<off_t>(offset)) != static_cast<ssize_t>(length)) b.clear();
    if (fd >= 0) ::close(fd);
    return b;
}

bool WriteAt(const std::string& path, uint64_t offset, const uint8_t* data, size_t length) {
    const int fd = ::open(path.c_str(), O_WRONLY);
    const bool ok = fd >= 0 && ::pwrite(fd, data, length, static_cast<off_t>(offset)) == static_cast<ssize_t>(length);
    if (fd >= 0) ::close(fd);
    return ok;
}

Bytes Icat(const std::string& image, const std::string& what, const char* offset = nullptr) {
    std::string out;
    const std::string o = offset ? std::string(" -o ") + offset : "";
    testsupport::RunCommand("icat -f ntfs" + o + " " + Quote(image) + " " + what, &out);
    return Bytes(out.begin(), out.end());
}

// The byte count of a stream without holding it.
uint64_t IcatSize(const std::string& image, const std::string& what) {
    std::string out;
    testsupport::RunCommand("icat -f ntfs " + Quote(image) + " " + what + " | wc -c", &out);
    return std::strtoull(out.c_str(), nullptr, 10);
}

class NtfsFormatCrossCheck : public ::testing::Test {
protected:
    void SetUp() override {
        if (!testsupport::HaveTool("mkntfs")) GTEST_SKIP() << "mkntfs (ntfs-3g) is not installed";
        if (!testsupport::HaveTool("icat")) GTEST_SKIP() << "icat (sleuthkit) is not installed";
    }
    // A sparse image formatted by mkntfs; empty when mkntfs fails.
    std::string Mkntfs(const std::string& name, uint64_t size, uint32_t sector, uint32_t cluster) {
        const std::string path = dir / name;
        if (!testsupport::MakeImage(path, size)) return "";
        std::string cmd = "mkntfs -F -f -q -p 0 -H 255 -S 63 -L t -s " + std::to_string(sector) + " " + Quote(path);
        if (cluster) cmd += " -c " + std::to_string(cluster);
        return testsupport::RunCommand(cmd) == 0 ? path : "";
    }

    core::TMemMgr mm{nullptr, 0};
    testsupport::TempDir dir;
};

// Geometry and boot sector against mkntfs on devices of the same size. Where
// the two formatters choose differently by design the test says so: the
// mirror goes to the middle rounded up to 8 clusters (mkntfs: the middle),
// the $MFT behind $Boot aligned to 128 clusters (mkntfs: 16 KiB in), the
// $LogFile by our own size rule (8 MiB to 512 MiB; mkntfs 2 MiB to 64 MiB),
// and $Boot takes a whole cluster above 8 KiB (mkntfs: 8 KiB of one).
TEST_F(NtfsFormatCrossCheck, GeometryAgreesWithMkntfs) {
    struct Case {
        uint64_t size;
        uint32_t sector, cluster;
    };
    const Case cases[] = {
        {20 * MiB, 512, 4096},  {100 * MiB, 512, 512},   {100 * MiB, 512, 65536}, {100 * MiB, 4096, 4096},
        {100 * MiB, 4096, 65536}, {GiB, 512, 1024},      {GiB, 512, 4096},        {64 * GiB, 512, 4096},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.size) + " " + std::to_string(c.sector) + " " + std::to_string(c.cluster));
        const std::string img = Mkntfs("g.img", c.size, c.sector, c.cluster);
        ASSERT_FALSE(img.empty());
        const Bytes theirs = ReadAt(img, 0, 512);
        ASSERT_EQ(theirs.size(), 512u);

        NtfsFormatGeometry g{};
        ASSERT_EQ(NtfsChooseGeometry(c.size, c.sector, c.sector, c.cluster, 0, &g), api::OK);
        uint8_t ours[512];
        NtfsBuildBootSector(g, nullptr, NtfsGet64(theirs.data() + NTFS_BOOT_SERIAL), 6, ours);
        for (uint32_t at : {0x0Bu, 0x0Cu, 0x0Du, 0x15u, 0x18u, 0x1Au, 0x24u, 0x26u, 0x40u, 0x44u, 0x1FEu, 0x1FFu})
            EXPECT_EQ(ours[at], theirs[at]) << "boot sector byte " << at;
        EXPECT_EQ(NtfsGet64(ours + NTFS_BOOT_TOTAL_SECTORS), NtfsGet64(theirs.data() + NTFS_BOOT_TOTAL_SECTORS));
        EXPECT_EQ(g.totalClusters, NtfsGet64(theirs.data() + NTFS_BOOT_TOTAL_SECTORS) * c.sector / g.clusterSize);

        NtfsFormatLayout l{};
        ASSERT_EQ(NtfsPlanLayout(&mm, g, NtfsChooseTarget(nullptr), NtfsDefaultLogSize(c.size - 512, 0), nullptr,
                                 nullptr, &l),
                  api::OK);
        const uint64_t theirMirror = NtfsGet64(theirs.data() + NTFS_BOOT_MFTMIRR_LCN);
        EXPECT_EQ(l.mftMirr.lcn, (theirMirror + 7) & ~7ull);
        EXPECT_EQ(uint64_t{l.mftMirr.clusters} * g.clusterSize, IcatSize(img, "1"));
        // Bits past the last cluster are used in both bitmaps.
        IBitmap* bitmap = nullptr;
        ASSERT_EQ(NtfsBuildFormatBitmap(&mm, g, l.bootBytes, nullptr, nullptr, &bitmap), api::OK);
        uint8_t last = 0;
        const uint64_t lastByte = g.totalClusters / 8;
        EXPECT_EQ(bitmap->GetBits(&last, lastByte, 1), api::OK);
        bitmap->Destroy();
        std::string tail;
        testsupport::RunCommand("icat -f ntfs " + Quote(img) + " 6 | tail -c +" + std::to_string(lastByte + 1) +
                                    " | head -c 1",
                                &tail);
        ASSERT_EQ(tail.size(), 1u);
        const uint8_t pastEnd = static_cast<uint8_t>(0xFF << (g.totalClusters % 8));
        EXPECT_EQ(last & pastEnd, static_cast<uint8_t>(tail[0]) & pastEnd);
        EXPECT_EQ(last & pastEnd, pastEnd);
        if (g.clusterSize <= 8192) {
            EXPECT_EQ(l.bootBytes, IcatSize(img, "7"));
        }
        std::remove(img.c_str());
    }
}

TEST_F(NtfsFormatCrossCheck, DefaultClusterSizeAgreesWithMkntfs) {
    for (uint64_t size : {100 * MiB, 64 * GiB}) {
        const std::string img = Mkntfs("d.img", size, 512, 0);
        ASSERT_FALSE(img.empty());
        const Bytes theirs = ReadAt(img, 0, 512);
        ASSERT_EQ(theirs.size(), 512u);
        const uint64_t sectors = size / 512;
        FsFormatLimits limits{};
        ASSERT_TRUE(GetNtfsFormatLimits(&sectors, 512, nullptr, &limits));
        EXPECT_EQ(limits.defaultClusterSize, 512u * theirs[NTFS_BOOT_SECTORS_PER_CLUSTER]) << size;
        std::remove(img.c_str());
    }
}

// Our boot sector in place of mkntfs's (its $MFT places kept): ntfs-3g and
// sleuthkit read our geometry and serial from it.
TEST_F(NtfsFormatCrossCheck, OurBootSectorServesAnMkntfsVolume) {
    if (!testsupport::HaveTool("ntfsfix") || !testsupport::HaveTool("fsstat"))
        GTEST_SKIP() << "ntfsfix (ntfs-3g) or fsstat (sleuthkit) is not installed";
    struct Case {
        uint64_t size;
        uint32_t sector, cluster;
    };
    for (const Case& c : {Case{100 * MiB, 512, 4096}, Case{100 * MiB, 4096, 4096}, Case{100 * MiB, 512, 65536}}) {
        SCOPED_TRACE(std::to_string(c.sector) + " " + std::to_string(c.cluster));
        const std::string img = Mkntfs("b.img", c.size, c.sector, c.cluster);
        ASSERT_FALSE(img.empty());
        const Bytes theirs = ReadAt(img, 0, 512);
        NtfsFormatGeometry g{};
        ASSERT_EQ(NtfsChooseGeometry(c.size, c.sector, c.sector, c.cluster, 0, &g), api::OK);
        NtfsFormatOptions o{};
        o.serialKind = NTFS_SERIAL_GIVEN;
        o.serial = 0x0123456789ABCDEFull;
        o.geometry = 255u << 16 | 63u;
        o.media = 0xF8;
        uint8_t ours[512];
        NtfsBuildBootSector(g, &o, o.serial, 6, ours);
        std::memcpy(ours + NTFS_BOOT_MFT_LCN, theirs.data() + NTFS_BOOT_MFT_LCN, 16);
        NtfsPut32(ours + NTFS_BOOT_CHECKSUM, NtfsBootChecksum(ours));
        ASSERT_TRUE(WriteAt(img, 0, ours, 512));
        // ntfs-3g looks for the copy at the start of the last sector, which is
        // the last 512 bytes only for 512-byte sectors.
        ASSERT_TRUE(WriteAt(img, c.size - c.sector, ours, 512));

        std::string out;
        EXPECT_EQ(testsupport::RunCommand("ntfsfix -n " + Quote(img), &out), 0) << out;
        ASSERT_EQ(testsupport::RunCommand("fsstat -f ntfs " + Quote(img), &out), 0);
        EXPECT_NE(out.find("Volume Serial Number: 0123456789ABCDEF"), std::string::npos) << out;
        EXPECT_NE(out.find("Cluster Size: " + std::to_string(c.cluster)), std::string::npos) << out;
        EXPECT_NE(out.find("Sector Size: " + std::to_string(c.sector)), std::string::npos) << out;
        std::remove(img.c_str());
    }
}

// The first entry of "$Q" is the default quota entry; all of it but the time stamp is fixed.
void ExpectDefaultQuotaEntry(const std::string& image, const char* offset) {
    const Bytes root = Icat(image, "24-144-2", offset);
    ASSERT_GE(root.size(), 0x20u + NTFS_QUOTA_ENTRY_BYTES) << image;
    const uint8_t* theirs = root.data() + 0x20;
    uint8_t entry[NTFS_QUOTA_ENTRY_BYTES];
    NtfsMakeDefaultQuotaEntry(NtfsGet64(theirs + 0x24), entry);
    EXPECT_EQ(Bytes(entry, entry + sizeof(entry)), Bytes(theirs, theirs + NTFS_QUOTA_ENTRY_BYTES)) << image;
}

// Windows XP, Windows 10 and mkntfs all write the same $AttrDef and default quota entry.
TEST_F(NtfsFormatCrossCheck, AttrDefMatchesWindowsAndMkntfs) {
    Bytes ours(NTFS_ATTRDEF_BYTES);
    CNtfsFormat::MakeAttrDef(ours.data(), true);
    const std::string img = Mkntfs("a.img", 100 * MiB, 512, 4096);
    ASSERT_FALSE(img.empty());
    EXPECT_EQ(Icat(img, "4"), ours);
    ExpectDefaultQuotaEntry(img, nullptr);

    const std::string xp = Fixture("ntfs/dftt-7-ntfs-undel.dd");
    if (access(xp.c_str(), R_OK) == 0) {
        EXPECT_EQ(Icat(xp, "4"), ours);
    }
    const std::string w10 = Fixture("ntfs/msuhanov-ntfs-lastaccess.raw.gz");
    if (access(w10.c_str(), R_OK) != 0 || !testsupport::HaveTool("gzip"))
        GTEST_SKIP() << "Windows 10 fixture or gzip missing";
    const std::string raw = dir / "w10.raw";
    ASSERT_TRUE(testsupport::UnpackFixture(w10, "gzip -dc", 0, raw));
    EXPECT_EQ(Icat(raw, "4", "128"), ours);

    ExpectDefaultQuotaEntry(raw, "128");
}

// mkntfs writes the table of Windows 7 and later; Windows XP its own.
TEST_F(NtfsFormatCrossCheck, UpcaseMatchesMkntfsAndWindowsXp) {
    std::vector<uint16_t> table(kUpcaseFlatSize);
    NtfsMakeUpcaseFile(NtfsChooseTarget(nullptr).upcaseFlavour, table.data());
    const auto* b = reinterpret_cast<const uint8_t*>(table.data());
    const std::string img = Mkntfs("u.img", 100 * MiB, 512, 4096);
    ASSERT_FALSE(img.empty());
    EXPECT_TRUE(Icat(img, "10") == Bytes(b, b + NTFS_UPCASE_BYTES));

    const std::string xp = Fixture("ntfs/dftt-7-ntfs-undel.dd");
    if (access(xp.c_str(), R_OK) != 0) GTEST_SKIP() << "fixture missing: " << xp;
    NtfsFormatOptions o{};
    o.targetSystem = 51;
    NtfsMakeUpcaseFile(NtfsChooseTarget(&o).upcaseFlavour, table.data());
    EXPECT_TRUE(Icat(xp, "10") == Bytes(b, b + NTFS_UPCASE_BYTES));
}

} // namespace
