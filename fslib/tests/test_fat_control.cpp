// FAT control codes on volumes made by mkfs.fat and filled by mtools: type,
// sizes and cluster conversions against fsstat, the volume bitmap against
// blkls and fsck.fat, the dirty mark against fsck.fat and the FAT on disk,
// the volume information record against the boot sector, bad-cluster lists
// against the FAT entries, fsstat and fsck.fat, the trim, the wipe and the
// sieve against the bytes of the image, and the object codes on directories
// and files against istat, mdir, mattrib, mtype and fsck.fat.
#include <gtest/gtest.h>
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>
#include "fat_test_util.h"
#include "fslib/fatentry.h"
#include "fslib/fatfile.h"
#include "maint_test_util.h"

namespace {

using namespace fattest;
using VORN::CFileSystemFat;
using VORN::FatGet16;
using VORN::FatGet32;

// One volume to build. width is more than a label: it names the image file, is printed in traces,
// selects the file system factory through WidthOf, and is compared with "FAT32" where the on-disk
// layout differs.
struct ImageKind {
    const char* width;
    uint64_t size;
    const char* options;
};
// Tests pick single kinds by index, so the order FAT12, FAT16, FAT32 must stay. The sizes keep the
// cluster counts in the range of each width: 40 MiB at one 512-byte sector per cluster gives about
// 80,000 clusters, above the 65,525 that FAT32 needs, and 20 MiB at four sectors gives about
// 10,000, which is FAT16.
const ImageKind kKinds[] = {{"FAT12", 4 << 20, "-F 12 -n LABEL12"},
                            {"FAT16", 20 << 20, "-F 16 -s 4 -n LABEL16"},
                            {"FAT32", 40 << 20, "-F 32 -s 1 -n LABEL32"}};

// Sizes are in bytes and are passed on as given, even when a pointer is null, so a test can
// combine a null buffer with a large enough size. Callers that don't check the returned count
// leave it out.
api::status_t Io(CFileSystemFat* fs, uint64_t code, const void* in, uint64_t inSize, void* out, uint64_t outSize,
                 uint64_t* returned = nullptr) {
    return fs->IoControl(code, in, inSize, out, outSize, returned);
}

// Object codes expect this value in the first 8 bytes of their input. The step through uintptr_t
// keeps the result 64 bits wide whatever the pointer size of the build.
uint64_t Handle(const void* object) { return uint64_t(reinterpret_cast<uintptr_t>(object)); }

// One extra cluster's worth of bytes a file does not fill.
struct Tail {
    // A FAT cluster number, counted from 2. Subtract 2 to get the LCN that the bitmap and the byte
    // offsets use.
    uint32_t cluster;
    // Data bytes in the file's last cluster, the size modulo the cluster size: 3000 bytes in
    // 2048-byte clusters give 952. Zero would mean a full last cluster with no tail.
    uint32_t used;
};

// Each test gets its own temporary directory, builds its images there with outside tools, mounts
// them through the library and then lets the tools judge the result. Mounted volumes are kept in
// inner scopes where a tool has to read the image afterwards.
class FatControl : public ::testing::Test {
protected:
    // A skip raised in SetUp also keeps the test body from running, so the tests may assume that
    // the tools checked here exist.
    void SetUp() override {
        const std::string missing = ToolsMissing();
        if (!missing.empty()) GTEST_SKIP() << missing;
        if (!testsupport::HaveTool("blkls") || !testsupport::HaveTool("mtype"))
            GTEST_SKIP() << "blkls or mtype is not installed (sleuthkit, mtools)";
    }

    // A volume with a long file, a file with a long name, a directory with
    // a file, and a deleted file whose data is left in free clusters.
    std::string Filled(const ImageKind& k) {
        // The width in the name keeps the images of one loop apart, while a, b and c are
        // overwritten by each call. An empty result means a step failed. Callers assert on it,
        // because a fatal gtest assertion cannot be used in a function that returns a value.
        const std::string path = dir / (std::string(k.width) + ".img");
        if (!MakeFat(path, k.size, k.options)) return {};
        a = HostFile(dir / "a.bin", 70000, 1);
        b = HostFile(dir / "b.bin", 3000, 2);
        c = HostFile(dir / "c.bin", 10000, 3);
        HostFile(dir / "gone.bin", 5000, 4);
        // GONE.BIN is copied second but deleted last, so no later copy can reuse its clusters and
        // its 5000 bytes stay behind in free space. Its name is plain 8.3 and takes a single
        // directory entry, which the wipe test relies on when it expects exactly one deleted
        // entry.
        if (!Mcopy(path, dir / "a.bin", "/A.BIN") || !Mcopy(path, dir / "gone.bin", "/GONE.BIN") ||
            !Mcopy(path, dir / "b.bin", "/Some Long Name.bin") ||
            RunCommand("mmd -i " + Quote(path) + " ::/SUB") != 0 || !Mcopy(path, dir / "c.bin", "/SUB/C.BIN") ||
            RunCommand("mdel -i " + Quote(path) + " ::/GONE.BIN") != 0)
            return {};
        return path;
    }

    // The exit status is dropped on purpose of the comparison: a failed run yields text that does
    // not match the expected file content, and the caller's EXPECT_EQ reports it.
    std::string Mtype(const std::string& image, const std::string& name) {
        std::string out;
        RunCommand("mtype -i " + Quote(image) + " " + Quote("::" + name), &out);
        return out;
    }

    // The volume bitmap of code 10 from LCN 0 as one bool per cluster.
    static std::vector<bool> Bitmap(CFileSystemFat* fs) {
        // GetClusterEnd is one past the last cluster number and numbering starts at 2, so the
        // difference is the number of clusters.
        const uint32_t clusters = fs->GetClusterEnd() - 2;
        // The answer has an 8-byte header, the first LCN and the cluster count, followed by one
        // bit per cluster rounded up to whole bytes. Ten clusters need 8 + 2 = 10 bytes. A buffer
        // of exactly this size must give OK and not ERR_MOREDATA.
        std::vector<uint8_t> out(8 + (clusters + 7) / 8);
        uint32_t zero = 0;
        uint64_t returned = 0;
        EXPECT_EQ(Io(fs, 10, &zero, 4, out.data(), out.size(), &returned), api::OK);
        EXPECT_EQ(returned, out.size());
        std::vector<bool> used(clusters);
        // Bits run from the lowest upwards within each byte: LCN 13 is bit 5 of byte 9, the second
        // byte after the header.
        for (uint32_t i = 0; i < clusters; ++i) used[i] = (out[8 + i / 8] >> (i % 8)) & 1;
        return used;
    }

    // A file of the root, open.
    static VORN::CFatFile* OpenRootFile(CFileSystemFat* fs, const std::string& name) {
        // Returns null when the open fails, so callers check the pointer first. A file opened here
        // stays open on the volume until it is handed to CloseFile of the root directory.
        VORN::CFile* file = nullptr;
        if (fs->GetRootDir()->OpenFile(api::ENC_UTF8, name.data(), name.size(), &file) != api::OK) return nullptr;
        return static_cast<VORN::CFatFile*>(file);
    }

    // The runs (next virtual cluster, LCN) of the sectors istat lists.
    static std::vector<std::pair<uint32_t, uint32_t>> IstatRuns(const std::string& image, const std::string& name,
                                                                CFileSystemFat* fs, uint64_t* size = nullptr) {
        // Builds the same pairs that code 51 reports. The first number is the virtual cluster
        // after the run, a running total and not a length: LCNs 5, 6, 9 become (2, 5) and (3, 9).
        std::vector<std::pair<uint32_t, uint32_t>> runs;
        const std::vector<uint64_t> sectors = IstatSectors(image, FlsInode(image, name), size);
        // The sector of LCN 0. istat gives absolute sector numbers, so this is subtracted before
        // dividing by the cluster size: with first 100 and four sectors per cluster, sector 120 is
        // LCN 5.
        const uint64_t first = fs->GetDataOffset() / 512;
        const uint32_t perCluster = fs->GetBytesPerCluster() / 512;
        uint32_t vcn = 0, last = 0;
        // istat lists each sector of a cluster, so stepping by perCluster looks only at the first
        // sector of each one.
        for (size_t i = 0; i < sectors.size(); i += perCluster) {
            if (sectors[i] == 0) break; // istat pads its last line with zeros
            const uint32_t lcn = uint32_t((sectors[i] - first) / perCluster);
            ++vcn;
            // The empty check must come first. last starts at 0, so a file that begins at LCN 1
            // would otherwise pass for a continuation, and there would be no run to extend.
            if (!runs.empty() && lcn == last + 1)
                runs.back().first = vcn;
            else
                runs.emplace_back(vcn, lcn);
            last = lcn;
        }
        return runs;
    }

    testsupport::TempDir dir;
    // Contents of A.BIN, the long-named file and SUB/C.BIN as copied in by the last call of
    // Filled, kept for comparison with what mtype reads back.
    std::string a, b, c;
};

// --- type, sizes, conversions, statistics and the information record -------------------------------

TEST_F(FatControl, GeometryAndInformationMatchFsstatAndTheBootSector) {
    for (const ImageKind& k : kKinds) {
        SCOPED_TRACE(k.width);
        const std::string image = Filled(k);
        ASSERT_FALSE(image.empty());
        auto st = Fsstat(image);
        // Read before the mount, so the later comparisons use the boot sector exactly as mkfs.fat
        // wrote it.
        const std::vector<uint8_t> bytes = ReadImage(image);
        // The second argument makes the device accept writes. Without it the device is read-only,
        // and the volume reports that in its information flags.
        FatDevice dev(image, true);
        Mounted m(&dev, WidthOf(k.width).factory);
        ASSERT_EQ(m.status, api::OK);
        CFileSystemFat* fs = m.fs;
        uint8_t out[512] = {};
        uint64_t returned = 0;

        ASSERT_EQ(Io(fs, 1, nullptr, 0, out, 8, &returned), api::OK);
        EXPECT_EQ(returned, 8u);
        uint64_t type = 0;
        std::memcpy(&type, out, 8);
        EXPECT_EQ(type, WidthOf(k.width).bit);

        ASSERT_EQ(Io(fs, 12, nullptr, 0, out, 8, &returned), api::OK);
        uint64_t bytesPerVolume = 0;
        std::memcpy(&bytesPerVolume, out, 8);
        // fsstat gives an inclusive range, hence the plus one: a last sector of 40959 means 40960
        // sectors, or 20971520 bytes.
        EXPECT_EQ(bytesPerVolume, (Range(st["Total Range"]).second + 1) * 512);

        // LCN 0 is the first sector of the cluster area, the last LCN its
        // last cluster; one more is outside.
        const uint64_t areaStart = Range(st["** Cluster Area"]).first * 512;
        const auto clusterRange = Range(st["Total Cluster Range"]);
        // The range begins at cluster 2 and includes its end, so the count is the end minus 1: 2
        // to 10 is nine clusters.
        const uint32_t clusters = uint32_t(clusterRange.second - 1);
        ASSERT_EQ(clusters, fs->GetClusterEnd() - 2);
        const uint32_t bpc = fs->GetBytesPerCluster();
        struct Conversion {
            uint32_t lcn;
            uint64_t inSize;
            api::status_t expected;
        };
        // An input size of 0 stands for LCN 0, whatever the buffer holds: the 7 in the second case
        // must be ignored. The last two cases sit on both sides of the end, the last cluster and
        // the one after it.
        for (const Conversion& cv : {Conversion{0, 4, api::OK}, Conversion{7, 0, api::OK},
                                     Conversion{clusters - 1, 4, api::OK}, Conversion{clusters, 4, api::ERR_INVALIDARG}}) {
            uint64_t offset = 0;
            ASSERT_EQ(Io(fs, 13, &cv.lcn, cv.inSize, &offset, 8, &returned), cv.expected) << cv.lcn;
            // Any expected status other than OK is nonzero, and such a case has no offset to
            // convert back.
            if (cv.expected) continue;
            const uint32_t lcn = cv.inSize ? cv.lcn : 0;
            EXPECT_EQ(offset, areaStart + uint64_t(lcn) * bpc);
            EXPECT_EQ(returned, 8u);
            // Any byte of the cluster converts back.
            offset += bpc - 1;
            // Starts with a value that no valid cluster has, so a call that returns OK without
            // writing its result is noticed.
            uint32_t back = ~0u;
            ASSERT_EQ(Io(fs, 14, &offset, 8, &back, 4, &returned), api::OK);
            EXPECT_EQ(back, lcn);
            EXPECT_EQ(returned, 4u);
        }
        // Offsets before the cluster area (boot sector, FAT, the FAT12/16
        // root region) and past the last cluster have no LCN.
        const uint64_t bad[] = {0, areaStart - 1, areaStart + uint64_t(clusters) * bpc, ~0ull};
        // The values sit right at the borders: one byte before LCN 0 and the first byte after the
        // last cluster. The all-ones offset makes sure that the range check does not wrap around.
        for (uint64_t offset : bad) {
            uint32_t lcn = 0;
            EXPECT_EQ(Io(fs, 14, &offset, 8, &lcn, 4), api::ERR_INVALIDARG) << offset;
        }

        // The statistics record is exactly 320 bytes. The type bit is the 16-bit word at 312, and
        // the 64-bit read counter at 16 must cover at least the boot sector that the mount had to
        // read.
        ASSERT_EQ(Io(fs, 19, nullptr, 0, out, 320, &returned), api::OK);
        EXPECT_EQ(returned, 320u);
        EXPECT_EQ(FatGet16(out + 312), WidthOf(k.width).bit);
        EXPECT_EQ(FatGet16(out + 314), 1u);
        uint64_t bytesRead = 0;
        std::memcpy(&bytesRead, out + 16, 8);
        EXPECT_GE(bytesRead, 512u);

        VORN::FsVolumeInformation info;
        ASSERT_EQ(Io(fs, 21, nullptr, 0, &info, sizeof(info), &returned), api::OK);
        EXPECT_EQ(returned, 192u);
        EXPECT_STREQ(info.fsName, k.width);
        // FAT32 has 28 more bytes of parameters in the boot sector before these fields, so the
        // label moves from byte 43 to 71 and the volume ID from 39 to 67. The label is compared
        // with all its 11 characters, so the record must keep the trailing spaces.
        const bool fat32 = std::string(k.width) == "FAT32";
        const uint8_t* boot = bytes.data();
        // mkfs.fat writes the label both in the boot sector and as a root entry.
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(info.label)),
                  std::string(reinterpret_cast<const char*>(boot + (fat32 ? 71 : 43)), 11));
        EXPECT_EQ(info.volumeId, FatGet32(boot + (fat32 ? 67 : 39)));
        // The size field of a FAT directory entry has 32 bits, which sets this limit on a file's
        // length.
        EXPECT_EQ(info.maxFileSize, 0xFFFFFFFFu);
        EXPECT_EQ(info.maxFileSize2, 0xFFFFFFFFu);
        EXPECT_EQ(info.maxNameLength, 255u);
        // The exact value matters: a clean, writable volume has 6 and nothing more. The bitmap and
        // dirty-mark tests expect the same 6 with the read-only or not-clean bit added.
        EXPECT_EQ(info.flags, 6u);
        EXPECT_EQ(info.inodesUsed, 0u);
    }
}

// Runs on FAT16 alone, with sizes one byte under what each code needs and with null buffers. Each
// refused call must also set the returned count to 0.
TEST_F(FatControl, BufferChecksAndCodesWithoutAnswer) {
    const std::string image = Filled(kKinds[1]);
    ASSERT_FALSE(image.empty());
    FatDevice dev(image, true);
    Mounted m(&dev, &VORN::CreateFat16FileSystem);
    ASSERT_EQ(m.status, api::OK);
    uint8_t in[64] = {}, out[512] = {};
    const uint64_t root = Handle(m.fs->GetRootDir());
    // A false input or output passes a null pointer together with the size given. This separates a
    // missing buffer from a short one: code 1 fails both with 7 bytes and with 8 bytes at a null
    // address.
    struct Case {
        uint64_t code;
        bool input;
        uint64_t inSize;
        bool output;
        uint64_t outSize;
        api::status_t expected;
    };
    const Case cases[] = {
        {1, false, 0, true, 7, api::ERR_INVALIDARG},   {1, false, 0, false, 8, api::ERR_INVALIDARG},
        {10, false, 4, true, 64, api::ERR_INVALIDARG}, {14, true, 7, true, 4, api::ERR_INVALIDARG},
        {16, false, 0, true, 3, api::ERR_INVALIDARG},  {19, false, 0, true, 319, api::ERR_INVALIDARG},
        {21, false, 0, true, 191, api::ERR_INVALIDARG}, {40, false, 0, true, 11, api::ERR_INVALIDARG},
        {41, true, 11, false, 0, api::ERR_INVALIDARG}, {44, true, 39, true, 24, api::ERR_INVALIDARG},
        {44, true, 40, true, 23, api::ERR_INVALIDARG}, {51, true, 31, true, 16, api::ERR_INVALIDARG},
        {89, true, 16, true, 31, api::ERR_INVALIDARG}, {95, true, 15, true, 4, api::ERR_INVALIDARG},
        {29, false, 0, true, 7, api::ERR_INVALIDARG},  {30, true, 23, false, 0, api::ERR_INVALIDARG},
        {33, false, 0, true, 7, api::ERR_INVALIDARG},  {33, false, 0, false, 8, api::ERR_INVALIDARG},
        // Codes the volume has no answer for.
        {22, false, 0, false, 0, api::ERR_NOTSUPPORTED}, {11, false, 0, true, 8, api::ERR_NOTSUPPORTED},
        {67, true, 48, false, 0, api::ERR_NOTSUPPORTED},
    };
    // A valid handle goes in before the loop, so the object codes have only their sizes to object
    // to. It also lets code 67 get as far as ERR_NOTSUPPORTED. With a zero handle the same call
    // ends in ERR_INVALIDARG, as the end of this test shows.
    std::memcpy(in, &root, 8);
    for (const Case& cs : cases) {
        SCOPED_TRACE(cs.code);
        // A nonzero start makes a call that leaves the count untouched fail the check after it.
        uint64_t returned = 99;
        EXPECT_EQ(Io(m.fs, cs.code, cs.input ? in : nullptr, cs.inSize, cs.output ? out : nullptr, cs.outSize,
                     &returned),
                  cs.expected);
        EXPECT_EQ(returned, 0u);
    }
    EXPECT_TRUE(m.Logged("CFileSystemFat::IoControl: I/O code 22 is not implemented"));
    EXPECT_TRUE(m.Logged("Output buffer is too small to return any data"));
    EXPECT_TRUE(m.Logged("No output buffer"));

    // Handles: zero, or an address that is no open object of this volume.
    uint64_t notOpen = Handle(&m);
    // The address of m is a real address but not that of an open object, so the volume has to look
    // the handle up among its own objects and cannot just test for null.
    for (uint64_t handle : {uint64_t(0), notOpen}) {
        std::memcpy(in, &handle, 8);
        EXPECT_EQ(Io(m.fs, 95, in, 16, out, 4), api::ERR_INVALIDARG);
        EXPECT_EQ(Io(m.fs, 89, in, 16, out, 32), api::ERR_INVALIDARG);
    }
    EXPECT_TRUE(m.Logged("Invalid object handle"));
    // The loop above left the address of m in the buffer. Clearing it makes the next two calls
    // test the zero handle.
    std::memset(in, 0, 8);
    EXPECT_EQ(Io(m.fs, 44, in, 40, out, 24), api::ERR_INVALIDARG);
    EXPECT_EQ(Io(m.fs, 67, in, 48, nullptr, 0), api::ERR_INVALIDARG);
}

// --- the volume bitmap --------------------------------------------------------------------------------

TEST_F(FatControl, VolumeBitmapMatchesBlklsAndFsck) {
    for (const ImageKind& k : kKinds) {
        SCOPED_TRACE(k.width);
        const std::string image = Filled(k);
        ASSERT_FALSE(image.empty());
        std::string listing;
        ASSERT_EQ(RunCommand("blkls -l -e " + Quote(image), &listing), 0);
        std::map<uint64_t, char> state;
        std::istringstream lines(listing);
        std::string line;
        while (std::getline(lines, line)) {
            // Header lines are dropped by asking that the digits at the start run right up to the
            // first bar. A line such as "1234|a" passes and is stored as sector 1234 with state
            // 'a'.
            const size_t bar = line.find('|');
            if (bar == std::string::npos || line.find_first_not_of("0123456789") != bar) continue;
            state[std::stoull(line.substr(0, bar))] = line[bar + 1];
        }
        uint64_t fsckUsed = 0, fsckTotal = 0;
        ASSERT_TRUE(FsckClusters(image, &fsckUsed, &fsckTotal));

        // Mounted read-only: nothing here needs to write, and the flag check below depends on it.
        FatDevice dev(image);
        Mounted m(&dev, WidthOf(k.width).factory);
        ASSERT_EQ(m.status, api::OK);
        const std::vector<bool> used = Bitmap(m.fs);
        ASSERT_EQ(used.size(), fsckTotal);
        uint64_t count = 0;
        const uint32_t spc = m.fs->GetBytesPerCluster() / 512;
        const uint64_t firstSector = m.fs->GetDataOffset() / 512;
        for (uint32_t lcn = 0; lcn < used.size(); ++lcn) {
            // Adding a bool counts the used clusters, and the sum is compared with fsck.fat after
            // the loop, as a second check that does not depend on blkls.
            count += used[lcn];
            // Must come before the lookup below: operator[] on a map inserts a zero state for a
            // sector that was not listed, and that would pass for a free cluster.
            ASSERT_TRUE(state.count(firstSector + uint64_t(lcn) * spc));
            EXPECT_EQ(used[lcn], state[firstSector + uint64_t(lcn) * spc] == 'a') << "LCN " << lcn;
        }
        EXPECT_EQ(count, fsckUsed);
        // A volume on a device that refuses writes says so.
        VORN::FsVolumeInformation info;
        ASSERT_EQ(Io(m.fs, 21, nullptr, 0, &info, sizeof(info)), api::OK);
        EXPECT_EQ(info.flags, 6u | VORN::FS_VOLINFO_READONLY);

        // From LCN 13 the answer starts at LCN 8 and counts to the end.
        std::vector<uint8_t> out(8 + 4);
        // The start is rounded down to a multiple of 8 so that the first answer bit is bit 0 of a
        // byte. The 12-byte buffer has room for 32 bits, LCN 8 to 39, and the rest of the volume
        // is announced by ERR_MOREDATA.
        uint32_t from = 13;
        uint64_t returned = 0;
        ASSERT_EQ(Io(m.fs, 10, &from, 4, out.data(), out.size(), &returned), api::ERR_MOREDATA);
        EXPECT_EQ(returned, out.size());
        EXPECT_EQ(FatGet32(out.data()), 8u);
        // The count covers the clusters from the rounded start to the end of the volume, not just
        // the 32 that fit into the buffer.
        EXPECT_EQ(FatGet32(out.data() + 4), used.size() - 8);
        for (uint32_t i = 0; i < 32; ++i) EXPECT_EQ(bool((out[8 + i / 8] >> (i % 8)) & 1), used[8 + i]) << i;
        // Eight bytes hold the header but not one byte of bitmap, which is a different error from
        // a bitmap cut short.
        EXPECT_EQ(Io(m.fs, 10, &from, 4, out.data(), 8), api::ERR_BUFFERTOOSMALL);
        from = uint32_t(used.size()) + 1;
        EXPECT_EQ(Io(m.fs, 10, &from, 4, out.data(), out.size()), api::ERR_INVALIDARG);
    }
}

// --- the dirty mark -------------------------------------------------------------------------------------

TEST_F(FatControl, DirtyMarkGoesToFatEntryOneAndFsckSeesIt) {
    // FAT12 is left out: the clean-shutdown bit in FAT entry 1 is defined for FAT16 and FAT32
    // only.
    for (const ImageKind& k : {kKinds[1], kKinds[2]}) {
        SCOPED_TRACE(k.width);
        const std::string image = Filled(k);
        ASSERT_FALSE(image.empty());
        const bool fat32 = std::string(k.width) == "FAT32";
        const std::vector<uint8_t> before = ReadImage(image);
        // Reads the image again on every call, so it sees what is on disk and not what the mounted
        // volume holds in memory. A set bit means clean, the opposite of the value code 16
        // returns.
        auto entryOneClean = [&]() {
            const std::vector<uint8_t> now = ReadImage(image);
            // The 16-bit word at byte 14 of the boot sector is the number of reserved sectors,
            // which is also the sector where the first FAT starts. Entry 1 follows 4 bytes later
            // on FAT32 and 2 bytes later on FAT16.
            const uint64_t fat = uint64_t(FatGet16(now.data() + 14)) * 512;
            return fat32 ? (FatGet32(now.data() + fat + 4) & 0x08000000) != 0
                         : (FatGet16(now.data() + fat + 2) & 0x8000) != 0;
        };
        ASSERT_TRUE(entryOneClean());
        auto dirty = [](CFileSystemFat* fs) {
            // Starts as 7 so that both answers, 0 and 1, must really have been written by the
            // call.
            uint32_t value = 7;
            uint64_t returned = 0;
            EXPECT_EQ(Io(fs, 16, nullptr, 0, &value, 4, &returned), api::OK);
            EXPECT_EQ(returned, 4u);
            return value;
        };
        {
            FatDevice dev(image, true);
            Mounted m(&dev, WidthOf(k.width).factory);
            ASSERT_EQ(m.status, api::OK);
            EXPECT_EQ(dirty(m.fs), 0u);
            EXPECT_TRUE(m.Logged("ioctl:OnGetDirty -> no"));
            // Code 17 sets the mark and code 18 clears it. Neither takes a buffer.
            ASSERT_EQ(Io(m.fs, 17, nullptr, 0, nullptr, 0), api::OK);
            EXPECT_EQ(dirty(m.fs), 1u);
            VORN::FsVolumeInformation info;
            ASSERT_EQ(Io(m.fs, 21, nullptr, 0, &info, sizeof(info)), api::OK);
            EXPECT_EQ(info.flags, 6u | VORN::FS_VOLINFO_NOT_CLEAN);
        }
        // The volume is no longer mounted here, so a mark set by the caller must survive the
        // unmount. The second mount below then has to read it from the FAT.
        EXPECT_FALSE(entryOneClean());
        std::string report;
        EXPECT_NE(Fsck(image, &report), 0);
        EXPECT_NE(report.find("Dirty bit is set"), std::string::npos) << report;
        // The mark has to go into every copy of the FAT, otherwise the copies would differ.
        EXPECT_TRUE(FatCopiesEqual(image));
        {
            FatDevice dev(image, true);
            Mounted m(&dev, WidthOf(k.width).factory);
            ASSERT_EQ(m.status, api::OK);
            EXPECT_EQ(dirty(m.fs), 1u);
            EXPECT_TRUE(m.Logged("ioctl:OnGetDirty -> yes"));
            ASSERT_EQ(Io(m.fs, 18, nullptr, 0, nullptr, 0), api::OK);
            EXPECT_EQ(dirty(m.fs), 0u);
            // The mark is on disk at once, before any flush.
            EXPECT_TRUE(entryOneClean());
        }
        EXPECT_EQ(Fsck(image, &report), 0) << report;
        // The mark lives in the FAT alone: the boot sector is as it was.
        const std::vector<uint8_t> after = ReadImage(image);
        EXPECT_TRUE(std::equal(before.begin(), before.begin() + 512, after.begin()));
    }
}

// --- bad clusters ---------------------------------------------------------------------------------------

TEST_F(FatControl, BadClusterListsAreWrittenToTheFatAndReadBack) {
    for (const ImageKind& k : kKinds) {
        SCOPED_TRACE(k.width);
        const std::string image = Filled(k);
        ASSERT_FALSE(image.empty());
        uint64_t usedBefore = 0, total = 0;
        ASSERT_TRUE(FsckClusters(image, &usedBefore, &total));
        const std::string w = k.width;
        // Reads an entry straight from the first FAT on disk. FAT32 masks the top four bits, which
        // are reserved. FAT12 packs two entries into three bytes: entry 600 is the low 12 bits of
        // the word at byte 900, and entry 601 the high 12 bits of the word at byte 901.
        auto rawEntry = [&](uint32_t n) {
            const std::vector<uint8_t> img = ReadImage(image);
            const uint8_t* fat = img.data() + uint64_t(FatGet16(img.data() + 14)) * 512;
            if (w == "FAT32") return FatGet32(fat + 4 * n) & 0x0FFFFFFF;
            if (w == "FAT16") return uint32_t(FatGet16(fat + 2 * n));
            const uint32_t word = FatGet16(fat + n + n / 2);
            return n & 1 ? word >> 4 : word & 0xFFF;
        };
        const uint32_t badValue = w == "FAT32" ? 0x0FFFFFF7 : w == "FAT16" ? 0xFFF7 : 0xFF7;
        // A count, then pairs of LCN and length. LCN 598 with length 3 and LCN 698 with length 1
        // are the clusters 600 to 602 and 700 that the checks below look at.
        const uint32_t list[] = {2, 598, 3, 698, 1};
        {
            FatDevice dev(image, true);
            Mounted m(&dev, WidthOf(k.width).factory);
            ASSERT_EQ(m.status, api::OK);
            // Taken before the two refused calls, so the difference of exactly four also shows
            // that these changed nothing.
            const uint64_t freeBefore = m.fs->GetFreeClusters();
            // A cluster of a file never becomes bad.
            const uint32_t inUse[] = {1, 0, 1};
            EXPECT_EQ(Io(m.fs, 41, inUse, sizeof(inUse), nullptr, 0), api::ERR_INVALIDARG);
            // The records must lie inside the input.
            EXPECT_EQ(Io(m.fs, 41, list, 12, nullptr, 0), api::ERR_INVALIDARG);
            ASSERT_EQ(Io(m.fs, 41, list, sizeof(list), nullptr, 0), api::OK);
            EXPECT_EQ(m.fs->GetFreeClusters(), freeBefore - 4);
        }
        for (uint32_t n : {600u, 601u, 602u, 700u}) EXPECT_EQ(rawEntry(n), badValue) << n;
        // The neighbours on both sides must stay free, which catches a run that is off by one and,
        // on FAT12, an update that spills into the entry sharing a byte.
        for (uint32_t n : {599u, 603u, 699u, 701u}) EXPECT_EQ(rawEntry(n), 0u) << n;
        uint64_t usedAfter = 0;
        ASSERT_TRUE(FsckClusters(image, &usedAfter, &total));
        // fsck.fat counts bad clusters among the used ones, so its figure rises by the four marked
        // here.
        EXPECT_EQ(usedAfter, usedBefore + 4);
        std::string report;
        EXPECT_EQ(Fsck(image, &report), 0) << report;
        EXPECT_TRUE(FatCopiesEqual(image));
        std::string fsstat;
        RunCommand("fsstat " + Quote(image), &fsstat);
        size_t badLines = 0;
        // Counts the occurrences in the FAT listing. Each bad cluster has its own, so the adjacent
        // clusters 600 to 602 give three and 700 the fourth.
        for (size_t at = fsstat.find("-> BAD"); at != std::string::npos; at = fsstat.find("-> BAD", at + 1)) ++badLines;
        EXPECT_EQ(badLines, 4u);
        {
            FatDevice dev(image, true);
            Mounted m(&dev, WidthOf(k.width).factory);
            ASSERT_EQ(m.status, api::OK);
            uint8_t out[64] = {};
            uint64_t returned = 0;
            ASSERT_EQ(Io(m.fs, 40, nullptr, 0, out, sizeof(out), &returned), api::OK);
            // Four bytes for the count and eight for each of the two runs. The list comes from a
            // fresh mount, so it was rebuilt from the FAT.
            EXPECT_EQ(returned, 20u);
            EXPECT_EQ(0, std::memcmp(out, list, sizeof(list)));
            // A 12-byte output holds the count and the first run.
            std::memset(out, 0, sizeof(out));
            // The comparison with the first 12 bytes of list includes the count 2: a shortened
            // answer still gives the number of runs on the volume, not the number returned. Code
            // 51 differs here and counts only the extents it returns.
            ASSERT_EQ(Io(m.fs, 40, nullptr, 0, out, 12, &returned), api::ERR_MOREDATA);
            EXPECT_EQ(returned, 12u);
            EXPECT_EQ(0, std::memcmp(out, list, 12));
            // The list is replaced: one cluster stays bad.
            const uint32_t one[] = {1, 598, 1};
            ASSERT_EQ(Io(m.fs, 41, one, sizeof(one), nullptr, 0), api::OK);
            ASSERT_EQ(Io(m.fs, 40, nullptr, 0, out, sizeof(out), &returned), api::OK);
            EXPECT_EQ(returned, 12u);
            EXPECT_EQ(0, std::memcmp(out, one, sizeof(one)));
        }
        EXPECT_EQ(rawEntry(600), badValue);
        // Clusters missing from the new list become free again, so their entries go back to 0.
        for (uint32_t n : {601u, 602u, 700u}) EXPECT_EQ(rawEntry(n), 0u) << n;
        ASSERT_TRUE(FsckClusters(image, &usedAfter, &total));
        EXPECT_EQ(usedAfter, usedBefore + 1);
        EXPECT_EQ(Fsck(image, &report), 0) << report;
    }
}

// --- trim ---------------------------------------------------------------------------------------------------

TEST_F(FatControl, TrimDiscardsTheFreeRunsOfTheRange) {
    const std::string image = Filled(kKinds[1]);
    ASSERT_FALSE(image.empty());
    FatDevice dev(image, true);
    Mounted m(&dev, &VORN::CreateFat16FileSystem);
    ASSERT_EQ(m.status, api::OK);
    const std::vector<bool> used = Bitmap(m.fs);
    const uint64_t bpc = m.fs->GetBytesPerCluster();
    // Works out the discards to expect from the bitmap alone. first and last are LCNs, both
    // included, and runs shorter than least clusters are dropped. With LCNs 2 to 5 free and first
    // at 3, the run is 3 to 5. Offsets and lengths come out in bytes on the device, in the form
    // FatDevice records them.
    auto freeRuns = [&](uint64_t first, uint64_t last, uint64_t least) {
        std::vector<std::pair<uint64_t, uint64_t>> runs;
        for (uint64_t l = first; l <= last;) {
            if (used[l]) {
                ++l;
                continue;
            }
            uint64_t e = l;
            while (e <= last && !used[e]) ++e;
            if (e - l >= least) runs.emplace_back(m.fs->GetDataOffset() + l * bpc, (e - l) * bpc);
            l = e;
        }
        return runs;
    };
    // Five 64-bit values, 40 bytes in all, which is the smallest input code 44 accepts. start,
    // length and minimum are bytes relative to LCN 0.
    struct Trim {
        uint64_t handle, unused, start, length, minimum;
    };
    uint64_t out[3] = {};
    // The first three values are the request in bytes, the last three the same range as freeRuns
    // takes it, in clusters.
    struct Case {
        uint64_t start, length, minimum;
        uint64_t first, last, least;
    };
    const uint64_t last = used.size() - 1;
    // In the second case the range starts one byte into LCN 0, so the first whole cluster is LCN
    // 1, and a minimum of one byte less than five clusters lets runs of five pass but not runs of
    // four. The all-ones length must be cut at the end of the volume without wrapping.
    for (const Case& cs : {Case{0, ~0ull, 0, 0, last, 1}, Case{1, ~0ull, 5 * bpc - 1, 1, last, 5},
                           Case{3 * bpc, 40 * bpc, 0, 3, 43, 1}}) {
        dev.acceptDiscards = true;
        dev.discards.clear();
        Trim in{Handle(m.fs->GetRootDir()), 0, cs.start, cs.length, cs.minimum};
        ASSERT_EQ(Io(m.fs, 44, &in, sizeof(in), out, sizeof(out)), api::OK);
        const auto expected = freeRuns(cs.first, cs.last, cs.least);
        EXPECT_EQ(dev.discards, expected);
        uint64_t bytes = 0;
        for (const auto& r : expected) bytes += r.second;
        EXPECT_EQ(out[1], bytes);
        // Guards against a case without any matching run, where two empty lists would compare
        // equal.
        EXPECT_GT(bytes, 0u);
    }
    EXPECT_TRUE(m.Logged("Trim: 0, ffffffffffffffff, 0"));
    // A device without discards is asked once.
    dev.acceptDiscards = false;
    dev.discardCalls = 0;
    Trim in{Handle(m.fs->GetRootDir()), 0, 0, ~0ull, 0};
    // A device that refuses the first discard ends the walk, so one call is counted although the
    // volume has more than one free run to offer.
    EXPECT_EQ(Io(m.fs, 44, &in, sizeof(in), out, sizeof(out)), api::ERR_NOTSUPPORTED);
    EXPECT_EQ(dev.discardCalls, 1u);
    EXPECT_EQ(out[1], 0u);
    // Ranges outside the volume or without a cluster.
    for (const Trim& bad : {Trim{1, 0, bpc, 0, 0}, Trim{1, 0, used.size() * bpc, bpc, 0}, Trim{1, 0, ~0ull, ~0ull - 1, 0}})
        EXPECT_EQ(Io(m.fs, 44, &bad, sizeof(bad), out, sizeof(out)), api::ERR_INVALIDARG);
}

// --- wipe -------------------------------------------------------------------------------------------------

void FillA5(uint8_t* buffer, uint64_t bytes) { std::memset(buffer, 0xA5, bytes); }

// Collects the clusters and tails of the three files through a first mount, writes garbage into
// the tails of the unmounted image, wipes everything and compares each cluster with a copy taken
// before. A second wipe with a pattern then covers the free clusters only.
TEST_F(FatControl, WipeClearsFreeClustersTailsAndUnusedEntriesOnly) {
    for (const ImageKind& k : kKinds) {
        SCOPED_TRACE(k.width);
        const std::string image = Filled(k);
        ASSERT_FALSE(image.empty());
        // The clusters of the files, and where their last clusters end; the
        // tails get garbage the wipe must remove.
        std::vector<Tail> tails;
        std::set<uint32_t> fileClusters;
        std::vector<bool> used;
        uint64_t dataOffset = 0, bpc = 0;
        {
            FatDevice dev(image);
            Mounted m(&dev, WidthOf(k.width).factory);
            ASSERT_EQ(m.status, api::OK);
            used = Bitmap(m.fs);
            dataOffset = m.fs->GetDataOffset();
            bpc = m.fs->GetBytesPerCluster();
            // ReadItem gets index both as the place to start and as the place to store where the
            // next item begins, so each round continues after the item just read. An ASSERT inside
            // this lambda leaves only the lambda, and the count of tails checked later reveals an
            // early exit.
            auto collect = [&](VORN::CFatDir* d) {
                VORN::FatObjectInfo record;
                uint32_t index = 0;
                while (VORN::ReadItem(m.fs, d->Entries(), d->EntryCount(), index, d->FirstCluster(), &record, &index) ==
                       api::OK) {
                    // Directories have no tail in the sense used here. The "." and ".." entries of
                    // SUB carry the same attribute bit.
                    if (record.info.attributes & 0x10) continue;
                    // The chain ends at the first value that is not a valid cluster. That covers
                    // the end mark and also a file without clusters, whose first cluster is 0.
                    for (uint32_t cl = record.firstCluster; m.fs->IsValidCluster(cl);) {
                        fileClusters.insert(cl);
                        uint32_t next = 0;
                        ASSERT_EQ(m.fs->GetFatEntry(cl, &next), api::OK);
                        // GetFatEntry returns end marks in the 28-bit form for every width, which
                        // is why one limit serves FAT12 and FAT16 too.
                        if (next >= 0x0FFFFFF8) tails.push_back({cl, uint32_t(record.info.dataSize % bpc)});
                        cl = next;
                    }
                }
            };
            collect(m.fs->GetRootDir());
            VORN::FatObjectInfo record;
            uint32_t index = 0;
            while (VORN::ReadItem(m.fs, m.fs->GetRootDir()->Entries(), m.fs->GetRootDir()->EntryCount(), index,
                                  m.fs->GetRootDir()->FirstCluster(), &record, &index) == api::OK)
                if (std::memcmp(record.entry, "SUB        ", 11) == 0) break;
            auto* sub = VORN::CDir::New<VORN::CFatDir>(m.fs->GetMemoryManager(), m.fs);
            ASSERT_EQ(sub->InitFromInfo(m.fs->GetRootDir(), &record), api::OK);
            collect(sub);
            // Open, the directory stops the wipe.
            mainttest::RecordingSink sink;
            // The input is the address of a progress sink, a set of flags and the address of a
            // fill function. Flag value 3 wipes free clusters and tails, 2 only free clusters, and
            // a zero fill function means zeros are written.
            uint64_t in[3] = {Handle(&sink), 3, 0};
            EXPECT_EQ(Io(m.fs, 32, in, sizeof(in), nullptr, 0), api::ERR_FS_BADSTATE);
            EXPECT_TRUE(sink.Has("This operation requires no opened files and/or direcrories"));
            ASSERT_EQ(sub->Flush(1), api::OK);
        }
        ASSERT_EQ(tails.size(), 3u);
        std::vector<uint8_t> bytes = ReadImage(image);
        for (const Tail& t : tails) {
            // With used at 0 the last cluster would be full, and the next line would overwrite
            // file data instead of a tail.
            ASSERT_NE(t.used, 0u);
            std::memset(bytes.data() + dataOffset + (t.cluster - 2) * bpc + t.used, 0x5A, bpc - t.used);
        }
        WriteImage(image, bytes);
        const std::vector<uint8_t> before = bytes;
        auto clusterBytes = [&](const std::vector<uint8_t>& img, uint32_t lcn) {
            return img.data() + dataOffset + uint64_t(lcn) * bpc;
        };
        // The first byte of [p, p + n) that is not zero (n when none).
        auto firstNonZero = [](const uint8_t* p, uint64_t n) {
            return uint64_t(std::find_if(p, p + n, [](uint8_t v) { return v != 0; }) - p);
        };
        uint64_t freeNonZero = 0;
        // Counts the bytes in free clusters that are not zero. Without any, the check that the
        // wipe left only zeros there would pass on an image the wipe never touched.
        for (uint32_t l = 0; l < used.size(); ++l)
            if (!used[l]) freeNonZero += bpc - uint64_t(std::count(clusterBytes(before, l), clusterBytes(before, l) + bpc, 0));
        ASSERT_GT(freeNonZero, 0u); // the deleted file's data

        {
            FatDevice dev(image, true);
            Mounted m(&dev, WidthOf(k.width).factory);
            ASSERT_EQ(m.status, api::OK);
            mainttest::RecordingSink sink;
            const uint64_t in[3] = {Handle(&sink), 3, 0};
            ASSERT_EQ(Io(m.fs, 32, in, sizeof(in), nullptr, 0), api::OK);
            EXPECT_EQ(sink.totals, (std::vector<std::string>{"Clearing free clusters...",
                                                             "Wiping files and directories tails..."}));
            // Deleted entries keep only their mark.
            VORN::CFatDir* root = m.fs->GetRootDir();
            uint32_t deleted = 0;
            // Looks at the 32-byte entries the mounted root holds. A first byte of 0 marks an
            // entry never used and 0xE5 a deleted one. Of both kinds, the other 31 bytes must be
            // zero after the wipe.
            for (uint32_t i = 0; i < root->EntryCount(); ++i) {
                const uint8_t* e = root->Entries() + 32 * i;
                if (e[0] != 0 && e[0] != 0xE5) continue;
                deleted += e[0] == 0xE5;
                for (int j = 1; j < 32; ++j) ASSERT_EQ(e[j], 0) << i;
            }
            EXPECT_EQ(deleted, 1u);
        }
        const std::vector<uint8_t> after = ReadImage(image);
        for (uint32_t l = 0; l < used.size(); ++l) {
            const uint8_t* was = clusterBytes(before, l);
            const uint8_t* now = clusterBytes(after, l);
            if (!used[l]) {
                ASSERT_EQ(firstNonZero(now, bpc), bpc) << "free LCN " << l;
                continue;
            }
            if (!fileClusters.count(l + 2)) continue; // directories change their unused entries
            // Inner clusters of a file are kept whole, the last one up to its data. A.BIN has
            // 70000 bytes, so with 2048-byte clusters the first 368 bytes of its last cluster must
            // be unchanged and the other 1680 zero.
            uint64_t keep = bpc;
            for (const Tail& t : tails)
                if (t.cluster == l + 2) keep = t.used;
            EXPECT_EQ(0, std::memcmp(was, now, keep)) << "LCN " << l;
            ASSERT_EQ(firstNonZero(now + keep, bpc - keep), bpc - keep) << "tail of LCN " << l;
        }
        EXPECT_EQ(Mtype(image, "/A.BIN"), a);
        EXPECT_EQ(Mtype(image, "/Some Long Name.bin"), b);
        EXPECT_EQ(Mtype(image, "/SUB/C.BIN"), c);
        std::string report;
        EXPECT_EQ(Fsck(image, &report), 0) << report;

        // Only the free clusters, with the caller's pattern.
        {
            FatDevice dev(image, true);
            Mounted m(&dev, WidthOf(k.width).factory);
            ASSERT_EQ(m.status, api::OK);
            // The sink is 0 here: progress reporting is optional. FillA5 is called with a buffer
            // and its length and supplies the bytes that get written.
            const uint64_t in[3] = {0, 2, uint64_t(reinterpret_cast<uintptr_t>(&FillA5))};
            ASSERT_EQ(Io(m.fs, 32, in, sizeof(in), nullptr, 0), api::OK);
        }
        const std::vector<uint8_t> filled = ReadImage(image);
        // Compared with after and not with before, since the first wipe already changed tails and
        // directory entries. With the tails flag off, used clusters must now be identical to the
        // last byte.
        for (uint32_t l = 0; l < used.size(); ++l) {
            const uint8_t* now = clusterBytes(filled, l);
            if (!used[l])
                ASSERT_EQ(now[0], 0xA5) << l;
            else
                ASSERT_EQ(0, std::memcmp(now, clusterBytes(after, l), bpc)) << l;
        }
    }
}

// A device whose writes at chosen byte offsets fail.
class FailingDevice final : public api::IDeviceRWBlock {
public:
    // Does not own the inner device, which must outlive it. Reads and sizes pass through, so a
    // volume mounts on it as usual while failAt is empty.
    explicit FailingDevice(FatDevice* inner) : m_inner(inner) {}
    // Matched against the start of a write only. A write that begins earlier and covers the offset
    // still succeeds, so a test has to name the exact byte where the request begins. The set can
    // be changed while the volume is mounted.
    std::set<uint64_t> failAt;
    bool IsReadOnly() override { return false; }
    uint32_t GetSectorSize() override { return m_inner->GetSectorSize(); }
    uint64_t GetSize() override { return m_inner->GetSize(); }
    api::status_t Discard(const uint64_t* o, const uint64_t* l, uint32_t f) override { return m_inner->Discard(o, l, f); }
    api::status_t ReadBytes(const uint64_t* o, void* b, uint64_t l, uint32_t f) override {
        return m_inner->ReadBytes(o, b, l, f);
    }
    api::status_t WriteBytes(const uint64_t* o, const void* b, uint64_t l, uint32_t f) override {
        // Returns before the inner device is reached, so the list of writes kept there holds only
        // those that got through.
        if (failAt.count(*o)) return api::ERR_WRITE;
        return m_inner->WriteBytes(o, b, l, f);
    }
    api::status_t Flush() override { return api::OK; }
    api::status_t IoControl(uint64_t, const void*, uint64_t, void*, uint64_t, uint64_t*) override {
        return api::ERR_NOTSUPPORTED;
    }
    api::status_t Close() override { return api::OK; }
    // The device lives on the stack of the test, so releasing it must not delete it.
    void Release() override {}

private:
    FatDevice* m_inner;
};

// Uses the first free run and the tail of A.BIN as the places that fail. inner, dev and m are
// declared in this order so that the volume goes away before the devices it uses.
TEST_F(FatControl, WipeReportsTheFirstFailureAndStopsWhenAsked) {
    const std::string image = Filled(kKinds[1]);
    ASSERT_FALSE(image.empty());
    FatDevice inner(image, true);
    FailingDevice dev(&inner);
    Mounted m(&dev, &VORN::CreateFat16FileSystem);
    ASSERT_EQ(m.status, api::OK);
    const std::vector<bool> used = Bitmap(m.fs);
    const uint64_t bpc = m.fs->GetBytesPerCluster();
    uint32_t firstFree = 0;
    while (used[firstFree]) ++firstFree;
    // One past the end of the first free run. Both loops need no bound because the volume has used
    // clusters before and free ones after each other in the layout Filled creates.
    uint32_t runEnd = firstFree;
    while (!used[runEnd]) ++runEnd;
    mainttest::RecordingSink sink;
    // The flags are 2, free clusters only, so no write for a tail can blur the counts below.
    const uint64_t freeOnly[3] = {Handle(&sink), 2, 0};

    // A stop asked at the first run writes nothing.
    sink.breakAfter = 0;
    // Forgets the writes made so far, so that the list shows what this one wipe did.
    inner.writes.clear();
    EXPECT_EQ(Io(m.fs, 32, freeOnly, sizeof(freeOnly), nullptr, 0), api::ERR_USERBREAK);
    EXPECT_TRUE(inner.writes.empty());

    // A run that cannot be written is reported; the walk goes on and the
    // answer stays the failure although later runs are written.
    sink.breakAfter = -1;
    // The wipe writes a run from its first cluster on, so this offset is where the first request
    // of the run begins.
    dev.failAt = {m.fs->GetDataOffset() + firstFree * bpc};
    inner.writes.clear();
    EXPECT_EQ(Io(m.fs, 32, freeOnly, sizeof(freeOnly), nullptr, 0), api::ERR_WRITE);
    char line[80];
    // The message gives cluster numbers in hex with the end excluded. A free run of LCN 35 to 37
    // is printed as [25-28), since 35 + 2 is 0x25 and 38 + 2 is 0x28.
    std::snprintf(line, sizeof(line), "Can't wipe range [%x-%x), Error %x.", firstFree + 2, runEnd + 2,
                  uint32_t(api::ERR_WRITE));
    EXPECT_TRUE(sink.Has(line)) << line;
    EXPECT_GT(inner.writes.size(), 1u);

    // So is a tail that cannot be written, after free clusters that could.
    VORN::FatObjectInfo record;
    VORN::CFatDir* root = m.fs->GetRootDir();
    uint32_t index = 0;
    while (VORN::ReadItem(m.fs, root->Entries(), root->EntryCount(), index, root->FirstCluster(), &record, &index) ==
           api::OK)
        if (std::memcmp(record.entry, "A       BIN", 11) == 0) break;
    uint32_t last = 0;
    ASSERT_EQ(m.fs->FindLastCluster(record.firstCluster, &last), api::OK);
    // The offset is the start of the last cluster, not the start of its tail, because that is
    // where the write for the tail begins.
    dev.failAt = {m.fs->GetDataOffset() + (last - 2) * bpc};
    const uint64_t both[3] = {Handle(&sink), 3, 0};
    EXPECT_EQ(Io(m.fs, 32, both, sizeof(both), nullptr, 0), api::ERR_WRITE);
    std::snprintf(line, sizeof(line), "Can't wipe tail at cluster %x, Error %x.", last, uint32_t(api::ERR_WRITE));
    EXPECT_TRUE(sink.Has(line)) << line;
}

// --- sieve --------------------------------------------------------------------------------------------------

TEST_F(FatControl, SieveLeavesNoFreeRunOfTheLength) {
    // The input of code 38 is a list of 32-bit words. The third is the run length, and without it
    // the length is 2, as the short and the empty input show.
    struct Case {
        const ImageKind& kind;
        std::vector<uint32_t> input;
        uint32_t runLength;
    };
    for (const Case& cs : {Case{kKinds[0], {1, 0}, 2}, Case{kKinds[1], {0, 0, 4, 0}, 4}, Case{kKinds[2], {}, 2}}) {
        SCOPED_TRACE(cs.kind.width);
        const std::string image = Filled(cs.kind);
        ASSERT_FALSE(image.empty());
        uint64_t usedBefore = 0, total = 0;
        ASSERT_TRUE(FsckClusters(image, &usedBefore, &total));
        std::set<uint32_t> expected;
        {
            FatDevice dev(image, true);
            Mounted m(&dev, WidthOf(cs.kind.width).factory);
            ASSERT_EQ(m.status, api::OK);
            const std::vector<bool> used = Bitmap(m.fs);
            // Predicts the clusters the sieve takes: every time runLength free clusters have been
            // counted in a row, the last of them is taken and counting starts again. With length 4
            // and LCNs 10 to 18 free, 13 and 17 are taken, leaving runs of 3, 3 and 1.
            uint32_t count = 0;
            for (uint32_t l = 0; l < used.size(); ++l) {
                count = used[l] ? 0 : count + 1;
                if (count == cs.runLength) {
                    expected.insert(l);
                    count = 0;
                }
            }
            uint64_t changed = 0, returned = 0;
            ASSERT_EQ(Io(m.fs, 38, cs.input.empty() ? nullptr : cs.input.data(), cs.input.size() * 4, &changed, 8,
                         &returned),
                      api::OK);
            EXPECT_EQ(returned, 8u);
            EXPECT_EQ(changed, expected.size());
            const std::vector<bool> now = Bitmap(m.fs);
            count = 0;
            for (uint32_t l = 0; l < now.size(); ++l) {
                count = now[l] ? 0 : count + 1;
                ASSERT_LT(count, cs.runLength) << l;
                // The bitmap must be the old one plus exactly the predicted clusters, so a sieve
                // that takes more than it needs fails as well.
                ASSERT_EQ(now[l], used[l] || expected.count(l)) << l;
            }
            // One word for the count and two per run. The two spare words leave room for one run
            // too many, which then shows up in the count below.
            std::vector<uint32_t> out(1 + 2 * expected.size() + 2);
            ASSERT_EQ(Io(m.fs, 40, nullptr, 0, out.data(), out.size() * 4), api::OK);
            ASSERT_EQ(out[0], expected.size());
            uint32_t i = 0;
            // A set is walked in ascending order, the order in which code 40 lists its runs. Each
            // run has length 1 because the length is at least 2, so two taken clusters are never
            // neighbours.
            for (uint32_t l : expected) {
                EXPECT_EQ(out[1 + 2 * i], l);
                EXPECT_EQ(out[2 + 2 * i], 1u);
                ++i;
            }
        }
        uint64_t usedAfter = 0;
        ASSERT_TRUE(FsckClusters(image, &usedAfter, &total));
        EXPECT_EQ(usedAfter, usedBefore + expected.size());
        std::string report;
        EXPECT_EQ(Fsck(image, &report), 0) << report;
    }
}

// --- object codes -------------------------------------------------------------------------------------------

TEST_F(FatControl, ObjectCodesOnDirectories) {
    // A directory grown three times between files has three runs.
    const std::string image = dir / "obj.img";
    // One 512-byte sector per cluster holds 16 directory entries of 32 bytes, which makes it easy
    // to force the directory to grow at a known point.
    ASSERT_TRUE(MakeFat(image, 40 << 20, "-F 32 -s 1"));
    ASSERT_EQ(RunCommand("mmd -i " + Quote(image) + " ::/D"), 0);
    HostFile(dir / "x.bin", 512, 7);
    HostFile(dir / "e", 0, 0);
    // Starts at 2 for the "." and ".." entries. The short upper-case names add one entry each, so
    // the 17th entry needs a second cluster and the 33rd a third.
    uint32_t entries = 2;
    for (int grow = 0; grow < 2; ++grow) {
        // A file of one cluster is placed first each time, so it takes the space right behind the
        // directory and the next cluster of the directory cannot join the previous run. The files
        // inside D are empty and take no clusters themselves.
        ASSERT_TRUE(Mcopy(image, dir / "x.bin", "/X" + std::to_string(grow) + ".BIN"));
        for (uint32_t target = grow == 0 ? 17 : entries + 16; entries < target; ++entries)
            ASSERT_TRUE(Mcopy(image, dir / "e", "/D/E" + std::to_string(entries) + ".TXT"));
    }
    const uint64_t inode = FlsInode(image, "D");
    ASSERT_NE(inode, 0u);
    const std::vector<uint64_t> sectors = IstatSectors(image, inode);

    FatDevice dev(image, true);
    Mounted m(&dev, &VORN::CreateFat32FileSystem);
    ASSERT_EQ(m.status, api::OK);
    VORN::CFatDir* root = m.fs->GetRootDir();
    VORN::FatObjectInfo record;
    uint32_t index = 0;
    while (VORN::ReadItem(m.fs, root->Entries(), root->EntryCount(), index, root->FirstCluster(), &record, &index) ==
           api::OK)
        if (std::memcmp(record.entry, "D          ", 11) == 0) break;
    auto* d = VORN::CDir::New<VORN::CFatDir>(m.fs->GetMemoryManager(), m.fs);
    ASSERT_EQ(d->InitFromInfo(root, &record), api::OK);

    // The LCN runs istat lists.
    std::vector<std::pair<uint32_t, uint32_t>> runs; // next virtual cluster, LCN
    const uint64_t firstSector = m.fs->GetDataOffset() / 512;
    // No step by cluster size is needed here, since a cluster is one sector. For the same reason i
    // + 1 is directly the next virtual cluster.
    for (size_t i = 0; i < sectors.size(); ++i) {
        const uint32_t lcn = uint32_t(sectors[i] - firstSector);
        if (i && sectors[i] == sectors[i - 1] + 1)
            ++runs.back().first;
        else
            runs.emplace_back(uint32_t(i + 1), lcn);
    }
    ASSERT_EQ(runs.size(), 3u);

    // Layout for code 51: the handle at byte 0, a byte at 16 that must be 0, and the virtual
    // cluster to start from at 28. Codes 89 and 95 read the same handle from a 16-byte input.
    uint8_t in[32] = {};
    const uint64_t handle = Handle(d);
    std::memcpy(in, &handle, 8);
    uint32_t out[8] = {};
    uint64_t returned = 0;
    // Sixteen bytes are the 8-byte header and one extent. The count in the header is then 1, the
    // extents returned, while all three need 8 + 3 * 8 = 32 bytes.
    ASSERT_EQ(Io(m.fs, 51, in, 32, out, 16, &returned), api::ERR_MOREDATA);
    EXPECT_EQ(returned, 16u);
    EXPECT_EQ(out[0], 1u);
    EXPECT_EQ(out[1], 0u);
    EXPECT_EQ(out[2], runs[0].first);
    EXPECT_EQ(out[3], runs[0].second);
    ASSERT_EQ(Io(m.fs, 51, in, 32, out, 32, &returned), api::OK);
    EXPECT_EQ(returned, 32u);
    ASSERT_EQ(out[0], 3u);
    for (uint32_t i = 0; i < 3; ++i) {
        EXPECT_EQ(out[2 + 2 * i], runs[i].first);
        EXPECT_EQ(out[3 + 2 * i], runs[i].second);
    }
    // From the second cluster on; past the end of the chain.
    VORN::FatPut32(in + 28, 1);
    // The header repeats the starting virtual cluster. The ends of the extents stay counted from
    // the start of the directory, so the first one is still runs[1].first and not a length from
    // cluster 1.
    ASSERT_EQ(Io(m.fs, 51, in, 32, out, 32, &returned), api::OK);
    EXPECT_EQ(out[0], 2u);
    EXPECT_EQ(out[1], 1u);
    EXPECT_EQ(out[2], runs[1].first);
    EXPECT_EQ(out[3], runs[1].second);
    // The number of clusters is one past the last virtual cluster, the smallest start that lies
    // outside the chain.
    VORN::FatPut32(in + 28, uint32_t(sectors.size()));
    EXPECT_EQ(Io(m.fs, 51, in, 32, out, 32), api::ERR_INCONSISTENT);
    VORN::FatPut32(in + 28, 0);
    in[16] = 1;
    EXPECT_EQ(Io(m.fs, 51, in, 32, out, 32), api::ERR_INVALIDARG);
    // Reset because the same buffer is used for the root further down, where a leftover value
    // would make code 51 fail.
    in[16] = 0;

    uint64_t sizes[4] = {9, 9, 9, 9};
    ASSERT_EQ(Io(m.fs, 89, in, 16, sizes, 32, &returned), api::OK);
    EXPECT_EQ(returned, 32u);
    for (uint64_t s : sizes) EXPECT_EQ(s, 0u); // directories keep size 0 in their entry
    uint32_t attributes = 0;
    ASSERT_EQ(Io(m.fs, 95, in, 16, &attributes, 4, &returned), api::OK);
    EXPECT_EQ(attributes, 0x10u);
    EXPECT_EQ(Io(m.fs, 53, in, 28, nullptr, 0), api::ERR_INVALIDARG); // not a file
    // Short names: too long; the only name of an item without a long name.
    uint8_t name[64] = {};
    // Input of code 79: the handle at byte 0, the length at 16, the encoding at 18 and the
    // characters from 19 on. Encoding 1 uses one byte per character.
    std::memcpy(name, &handle, 8);
    name[18] = 1;
    std::memcpy(name + 19, "ABCDEFGHI.TXT", 13);
    VORN::FatPut16(name + 16, 13);
    EXPECT_EQ(Io(m.fs, 79, name, 32, nullptr, 0), api::ERR_NAMETOOLONG);
    // Cuts the same buffer to "ABCDE", a valid short name. The refusal now comes from D itself,
    // whose short name is the only one it has.
    VORN::FatPut16(name + 16, 5);
    EXPECT_EQ(Io(m.fs, 79, name, 32, nullptr, 0), api::ERR_ALREADYEXISTS);

    // The root: its clusters, no attribute byte, no parent for a short name.
    const uint64_t rootHandle = Handle(root);
    std::memcpy(in, &rootHandle, 8);
    ASSERT_EQ(Io(m.fs, 89, in, 16, sizes, 32), api::OK);
    // The FAT32 root has no directory entry that could hold a size, so its sizes come from the
    // clusters in its chain.
    EXPECT_EQ(sizes[0], uint64_t(root->Runs()->GetEndVcn()) * m.fs->GetBytesPerCluster());
    EXPECT_GT(sizes[0], 0u);
    EXPECT_EQ(sizes[1], sizes[0]);
    EXPECT_EQ(sizes[3], 0u);
    attributes = 7;
    ASSERT_EQ(Io(m.fs, 95, in, 16, &attributes, 4), api::OK);
    EXPECT_EQ(attributes, 0u);
    std::memcpy(name, &rootHandle, 8);
    EXPECT_EQ(Io(m.fs, 79, name, 32, nullptr, 0), api::ERR_INVALIDARG);
    ASSERT_EQ(Io(m.fs, 51, in, 32, out, 32, &returned), api::OK);
    EXPECT_EQ(out[0], 1u);
    // GetRootCluster is a cluster number from 2 upwards, while the extent holds an LCN.
    EXPECT_EQ(out[3], m.fs->GetRootCluster() - 2);
    ASSERT_EQ(d->Flush(1), api::OK);
}

// The root of FAT16 lies in a fixed region before the cluster area, so it has no chain. Its sizes
// are 0 and its extent list is empty, yet the calls succeed and code 51 still returns its 16
// bytes.
TEST_F(FatControl, FixedRootHasNoClusters) {
    const std::string image = Filled(kKinds[1]);
    ASSERT_FALSE(image.empty());
    FatDevice dev(image, true);
    Mounted m(&dev, &VORN::CreateFat16FileSystem);
    ASSERT_EQ(m.status, api::OK);
    uint8_t in[32] = {};
    const uint64_t root = Handle(m.fs->GetRootDir());
    std::memcpy(in, &root, 8);
    uint64_t sizes[4] = {9, 9, 9, 9}, returned = 0;
    ASSERT_EQ(Io(m.fs, 89, in, 16, sizes, 32), api::OK);
    for (uint64_t s : sizes) EXPECT_EQ(s, 0u);
    uint32_t out[4] = {9, 9, 9, 9};
    ASSERT_EQ(Io(m.fs, 51, in, 32, out, 16, &returned), api::OK);
    EXPECT_EQ(returned, 16u);
    EXPECT_EQ(out[0], 0u);
}

// --- object codes on files ---------------------------------------------------------------------------------

// Ten files, every other one deleted, then one large file that fills the holes.
std::string Fragmented(testsupport::TempDir& dir, const ImageKind& k) {
    // The caller must have created the host file "e" in dir beforehand, since it is copied as
    // EMPTY.TXT at the end. As in Filled, an empty result stands for a failed step.
    const std::string image = dir / (std::string(k.width) + "-frag.img");
    if (!MakeFat(image, k.size, k.options)) return {};
    for (int i = 0; i < 10; ++i) {
        HostFile(dir / "f.bin", 2500, 10 + i);
        if (!Mcopy(image, dir / "f.bin", "/F" + std::to_string(i) + ".BIN")) return {};
    }
    // Leaves five holes, each followed by a file that stays. A 2500-byte file takes two clusters
    // on FAT16 and five on FAT32, so the holes have 10 or 25 clusters. BIG.BIN needs 15 or 59, so
    // it fills them and goes on behind.
    for (int i = 0; i < 10; i += 2)
        if (RunCommand("mdel -i " + Quote(image) + " ::/F" + std::to_string(i) + ".BIN") != 0) return {};
    if (std::string(k.width) == "FAT32") {
        // mtools allocates after the FSInfo next-free hint: with the hint
        // unknown it fills the holes from the start.
        FILE* f = std::fopen(image.c_str(), "r+b");
        if (!f) return {};
        uint8_t boot[512] = {};
        const uint32_t unknown = 0xFFFFFFFF;
        // Byte 48 of the boot sector holds the number of the FSInfo sector, and the hint is at
        // byte 492 of that sector. The value is all ones, so the byte order of the host does not
        // matter. The result is kept in ok so that the file is closed before any return.
        const bool ok = std::fread(boot, 1, 512, f) == 512 &&
                        std::fseek(f, long(FatGet16(boot + 48)) * 512 + 492, SEEK_SET) == 0 &&
                        std::fwrite(&unknown, 4, 1, f) == 1;
        std::fclose(f);
        if (!ok) return {};
    }
    HostFile(dir / "big.bin", 30000, 9);
    if (!Mcopy(image, dir / "big.bin", "/BIG.BIN") ||
        RunCommand("mattrib -i " + Quote(image) + " +r +h ::/F1.BIN") != 0 || !Mcopy(image, dir / "e", "/EMPTY.TXT"))
        return {};
    return image;
}

TEST_F(FatControl, ObjectCodesOnFilesMatchIstatAndMdir) {
    // Needed before Fragmented, which copies this empty file into the image.
    HostFile(dir / "e", 0, 0);
    for (const ImageKind& k : {kKinds[1], kKinds[2]}) {
        SCOPED_TRACE(k.width);
        const std::string image = Fragmented(dir, k);
        ASSERT_FALSE(image.empty());
        FatDevice dev(image, true);
        Mounted m(&dev, WidthOf(k.width).factory);
        ASSERT_EQ(m.status, api::OK);
        uint64_t size = 0;
        const auto runs = IstatRuns(image, "BIG.BIN", m.fs, &size);
        // With fewer runs the image would not be fragmented, and the extent checks would prove
        // little.
        ASSERT_GE(runs.size(), 3u);
        EXPECT_EQ(size, 30000u);

        VORN::CFatFile* big = OpenRootFile(m.fs, "BIG.BIN");
        ASSERT_NE(big, nullptr);
        uint8_t in[32] = {};
        const uint64_t handle = Handle(big);
        std::memcpy(in, &handle, 8);
        std::vector<uint32_t> out(4 + 2 * runs.size());
        uint64_t returned = 0;
        ASSERT_EQ(Io(m.fs, 51, in, 32, out.data(), 16, &returned), api::ERR_MOREDATA);
        EXPECT_EQ(returned, 16u);
        EXPECT_EQ(out[0], 1u);
        EXPECT_EQ(out[3], runs[0].second);
        // The smallest output that fits: the header and 8 bytes per extent. It must give OK and
        // not ERR_MOREDATA.
        ASSERT_EQ(Io(m.fs, 51, in, 32, out.data(), 8 + 8 * runs.size(), &returned), api::OK);
        EXPECT_EQ(returned, 8 + 8 * runs.size());
        ASSERT_EQ(out[0], runs.size());
        EXPECT_EQ(out[1], 0u);
        for (size_t i = 0; i < runs.size(); ++i) {
            EXPECT_EQ(out[2 + 2 * i], runs[i].first) << i;
            EXPECT_EQ(out[3 + 2 * i], runs[i].second) << i;
        }
        const uint32_t bpc = m.fs->GetBytesPerCluster();
        uint64_t sizes[4] = {9, 9, 9, 9};
        ASSERT_EQ(Io(m.fs, 89, in, 16, sizes, 32, &returned), api::OK);
        EXPECT_EQ(returned, 32u);
        // The allocated size is rounded up to whole clusters: 30000 bytes become 30720 on
        // 2048-byte clusters and 30208 on 512-byte ones. It must also agree with the end of the
        // last extent, which is checked below.
        EXPECT_EQ(sizes[0], (size + bpc - 1) / bpc * bpc);
        EXPECT_EQ(sizes[1], size);
        EXPECT_EQ(sizes[2], size);
        EXPECT_EQ(sizes[3], 0u);
        EXPECT_EQ(sizes[0], uint64_t(runs.back().first) * bpc);

        // Attribute bytes: archive from mcopy, read-only and hidden from mattrib.
        struct Attr {
            const char* name;
            uint32_t bits;
        };
        // The value 0x23 is archive 0x20, hidden 0x02 and read-only 0x01.
        for (const Attr& at : {Attr{"F1.BIN", 0x23}, Attr{"F3.BIN", 0x20}, Attr{"EMPTY.TXT", 0x20}}) {
            VORN::CFatFile* f = OpenRootFile(m.fs, at.name);
            ASSERT_NE(f, nullptr) << at.name;
            const uint64_t h = Handle(f);
            std::memcpy(in, &h, 8);
            uint32_t attributes = 0;
            ASSERT_EQ(Io(m.fs, 95, in, 16, &attributes, 4, &returned), api::OK);
            EXPECT_EQ(attributes, at.bits) << at.name;
            EXPECT_EQ(returned, 4u);
            if (std::string(at.name) == "EMPTY.TXT") {
                // No clusters: no extents, sizes 0.
                uint32_t none[4] = {9, 9, 9, 9};
                ASSERT_EQ(Io(m.fs, 51, in, 32, none, 16, &returned), api::OK);
                EXPECT_EQ(returned, 16u);
                EXPECT_EQ(none[0], 0u);
                ASSERT_EQ(Io(m.fs, 89, in, 16, sizes, 32), api::OK);
                for (uint64_t v : sizes) EXPECT_EQ(v, 0u);
            }
            ASSERT_EQ(m.fs->GetRootDir()->CloseFile(f), api::OK);
        }
        ASSERT_EQ(m.fs->GetRootDir()->CloseFile(big), api::OK);
    }
}

// Attaches chosen free clusters to files with code 53 and follows them through the open objects,
// mtype, fsck.fat and istat. The clusters get their data before they are linked, so a call that
// cleared them or linked the wrong ones shows up as wrong content.
TEST_F(FatControl, NewClustersForAFileAreLinkedAndReadBack) {
    HostFile(dir / "e", 0, 0);
    const ImageKind& k = kKinds[2];
    const std::string image = Fragmented(dir, k);
    ASSERT_FALSE(image.empty());
    // The same size and seed as in Fragmented, repeated here to get the expected content of
    // BIG.BIN as a string.
    const std::string big = HostFile(dir / "big.bin", 30000, 9);
    std::string expectedBig, expectedEmpty;
    uint32_t freeStart = 0;
    {
        FatDevice dev(image, true);
        Mounted m(&dev, WidthOf(k.width).factory);
        ASSERT_EQ(m.status, api::OK);
        const uint32_t bpc = m.fs->GetBytesPerCluster();
        // A free stretch at the end of the volume for the new clusters.
        const std::vector<bool> used = Bitmap(m.fs);
        freeStart = uint32_t(used.size() - 40);
        // The last 40 clusters must really be free, or the cases meant to succeed would be refused
        // for using occupied ones.
        for (uint32_t l = freeStart; l < used.size(); ++l) ASSERT_FALSE(used[l]) << l;
        // The clusters hold their data before the file takes them.
        std::vector<uint8_t> data(40 * bpc);
        // The first term alone repeats every 256 bytes and would make all clusters equal. The
        // second shifts the pattern every 509 bytes, so cluster 0 begins with 0 and cluster 1, at
        // byte 512, with 1.
        for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i * 7 + i / 509);
        ASSERT_EQ(m.fs->ReadWriteClusters(freeStart + 2, 40, data.data(), true), api::OK);
        auto clusters = [&](uint32_t lcn, uint32_t count) {
            return std::string(reinterpret_cast<const char*>(data.data()) + uint64_t(lcn - freeStart) * bpc,
                               uint64_t(count) * bpc);
        };

        VORN::CFatFile* file = OpenRootFile(m.fs, "BIG.BIN");
        VORN::CFatFile* empty = OpenRootFile(m.fs, "EMPTY.TXT");
        ASSERT_NE(file, nullptr);
        ASSERT_NE(empty, nullptr);
        // With 512-byte clusters this is 58, or 29696 bytes. The partly filled 59th cluster is not
        // kept: new extents from virtual cluster 58 on take its place, so the last 304 bytes of
        // the old content go away.
        const uint32_t kept = 30000 / bpc; // the whole clusters of BIG.BIN stay
        struct Case {
            VORN::CFatFile* target;
            uint32_t start;
            std::vector<uint32_t> extents; // next virtual cluster, LCN
            api::status_t expected;
        };
        const uint32_t inUse = 0; // LCN 0 is the FAT32 root's cluster
        // The refused cases come first and the cases that change a file last, so the expected
        // content also shows that a refusal left the file alone. In the overlap case virtual
        // clusters 58 to 61 use LCNs freeStart to freeStart + 3, and the second extent begins at
        // freeStart + 3 again.
        const Case cases[] = {
            {file, kept, {kept + 2, inUse}, api::ERR_INVALIDARG},                            // a used cluster
            {file, kept, {kept + 4, freeStart, kept + 6, freeStart + 3}, api::ERR_INVALIDARG}, // extents overlap
            {file, kept, {kept + 2, uint32_t(used.size() - 1)}, api::ERR_INVALIDARG},        // past the end
            {file, kept, {kept + 2, freeStart, kept + 1, freeStart + 5}, api::ERR_INVALIDARG}, // goes back
            {file, kept, {}, api::OK},                                                       // nothing to do
            {file, kept, {kept, freeStart}, api::OK},                                        // ends at the start
            // Three clusters after the kept ones, then two more elsewhere.
            {file, kept, {kept + 3, freeStart, kept + 5, freeStart + 10}, api::OK},
            // A file without clusters takes its first ones.
            {empty, 0, {2, freeStart + 20}, api::OK},
        };
        for (const Case& cs : cases) {
            SCOPED_TRACE(&cs - cases);
            std::vector<uint8_t> in(32 + 8 + 4 * cs.extents.size() + 16);
            const uint64_t handle = Handle(cs.target);
            std::memcpy(in.data(), &handle, 8);
            // Tells the code where the extent list begins in the input. At that offset come the
            // number of extents, the starting virtual cluster and then the pairs from byte 40 on.
            VORN::FatPut16(in.data() + 18, 32);
            VORN::FatPut32(in.data() + 32, uint32_t(cs.extents.size() / 2));
            VORN::FatPut32(in.data() + 36, cs.start);
            for (size_t i = 0; i < cs.extents.size(); ++i) VORN::FatPut32(in.data() + 40 + 4 * i, cs.extents[i]);
            ASSERT_EQ(Io(m.fs, 53, in.data(), in.size(), nullptr, 0), cs.expected);
        }
        // A list reaching past the input.
        uint8_t shortIn[48] = {};
        const uint64_t handle = Handle(file);
        std::memcpy(shortIn, &handle, 8);
        VORN::FatPut16(shortIn + 18, 32);
        // Two extents would end at byte 40 + 16 = 56, but the input has only 48 bytes.
        VORN::FatPut32(shortIn + 32, 2);
        EXPECT_EQ(Io(m.fs, 53, shortIn, sizeof(shortIn), nullptr, 0), api::ERR_INVALIDARG);

        // The 58 kept clusters and the five new ones make 63 clusters, or 32256 bytes. The size of
        // the file follows its clusters here and ends on a cluster boundary.
        expectedBig = big.substr(0, kept * bpc) + clusters(freeStart, 3) + clusters(freeStart + 10, 2);
        expectedEmpty = clusters(freeStart + 20, 2);

        // The open objects read the new clusters too.
        uint64_t dataSize = 0;
        ASSERT_EQ(file->GetSize(&dataSize, nullptr, nullptr), api::OK);
        ASSERT_EQ(dataSize, expectedBig.size());
        std::string readBack(expectedBig.size(), 0);
        // Both reads below use the same at, so they depend on Read leaving the offset at 0.
        uint64_t at = 0, done = 0;
        ASSERT_EQ(file->Read(&at, &done, readBack.data(), readBack.size()), api::OK);
        EXPECT_EQ(readBack, expectedBig);
        std::string readEmpty(2 * bpc, 1);
        ASSERT_EQ(empty->Read(&at, &done, readEmpty.data(), readEmpty.size()), api::OK);
        EXPECT_EQ(done, 2u * bpc);
        EXPECT_EQ(readEmpty, expectedEmpty);
        ASSERT_EQ(m.fs->GetRootDir()->CloseFile(file), api::OK);
        ASSERT_EQ(m.fs->GetRootDir()->CloseFile(empty), api::OK);
    }
    std::string report;
    EXPECT_EQ(Fsck(image, &report), 0) << report;
    EXPECT_EQ(Mtype(image, "/BIG.BIN"), expectedBig);
    EXPECT_EQ(Mtype(image, "/EMPTY.TXT"), expectedEmpty);
    FatDevice dev(image, false);
    Mounted m(&dev, WidthOf(k.width).factory);
    ASSERT_EQ(m.status, api::OK);
    const auto runs = IstatRuns(image, "BIG.BIN", m.fs);
    ASSERT_GE(runs.size(), 2u);
    // The last two runs are the two extents of the successful case, in the order given, with the
    // kept clusters before them.
    EXPECT_EQ(runs[runs.size() - 2].second, freeStart);
    EXPECT_EQ(runs.back().second, freeStart + 10);
    EXPECT_EQ(runs.back().first, uint32_t(expectedBig.size() / m.fs->GetBytesPerCluster()));
}

// Covers the fixed root of FAT12 and the cluster-chain root of FAT32. Only the item with a long
// name can take a new short name, since the old one is then just its second name.
TEST_F(FatControl, ShortNamesChangeAndClashesAreRefused) {
    for (const ImageKind& k : {kKinds[0], kKinds[2]}) {
        SCOPED_TRACE(k.width);
        const std::string image = Filled(k);
        ASSERT_FALSE(image.empty());
        {
            FatDevice dev(image, true);
            Mounted m(&dev, WidthOf(k.width).factory);
            ASSERT_EQ(m.status, api::OK);
            VORN::CFatFile* file = OpenRootFile(m.fs, "Some Long Name.bin");
            VORN::CFatFile* plain = OpenRootFile(m.fs, "A.BIN");
            ASSERT_NE(file, nullptr);
            ASSERT_NE(plain, nullptr);
            struct Case {
                VORN::CFatFile* target;
                uint8_t encoding;
                std::string name;
                api::status_t expected;
            };
            // The order matters at the end: the last case repeats the name that the one before it
            // has just set, and the search for a clash must not count the file itself.
            const Case cases[] = {
                {file, 1, "A.BIN", api::ERR_ALREADYEXISTS},      // a sibling's name
                {file, 1, "sub", api::ERR_ALREADYEXISTS},        // a sibling directory, case ignored
                {file, 1, "ABCDEFGHI.X", api::ERR_INVALIDARG},   // base past 8 characters
                {file, 1, "A*B", api::ERR_INVALIDARG},           // no short name holds it
                {file, 1, "NAME.TOOLONGX", api::ERR_NAMETOOLONG},
                {plain, 1, "OTHER.BIN", api::ERR_ALREADYEXISTS}, // its short name is its only name
                {file, 2, "Renamed.bin", api::OK},               // UTF-16, stored upper-cased
                {file, 1, "RENAMED.BIN", api::OK},               // its own name again
            };
            for (const Case& cs : cases) {
                SCOPED_TRACE(cs.name);
                // Sized for two bytes per character. With encoding 1 the second half stays unused,
                // and the length field decides how much is read.
                std::vector<uint8_t> in(19 + 2 * cs.name.size());
                const uint64_t handle = Handle(cs.target);
                std::memcpy(in.data(), &handle, 8);
                // The length counts characters, not bytes: "Renamed.bin" is 11 in UTF-16 as well,
                // although it takes 22 bytes.
                VORN::FatPut16(in.data() + 16, uint32_t(cs.name.size()));
                in[18] = cs.encoding;
                for (size_t i = 0; i < cs.name.size(); ++i) {
                    if (cs.encoding == 1)
                        in[19 + i] = uint8_t(cs.name[i]);
                    else
                        VORN::FatPut16(in.data() + 19 + 2 * i, uint8_t(cs.name[i]));
                }
                EXPECT_EQ(Io(m.fs, 79, in.data(), in.size(), nullptr, 0), cs.expected);
            }
            ASSERT_EQ(m.fs->GetRootDir()->CloseFile(file), api::OK);
            ASSERT_EQ(m.fs->GetRootDir()->CloseFile(plain), api::OK);
        }
        std::string report, listing;
        EXPECT_EQ(Fsck(image, &report), 0) << report;
        ASSERT_EQ(RunCommand("mdir -i " + Quote(image) + " -a ::/", &listing), 0);
        // mdir pads the base name to 8 characters and adds a space before the extension, which
        // gives two spaces after the 7 letters of RENAMED.
        EXPECT_NE(listing.find("RENAMED  BIN"), std::string::npos) << listing;
        // Long-name entries carry a checksum of the short name they belong to. If the rename did
        // not update it, tools would no longer show the long name.
        EXPECT_NE(listing.find("Some Long Name.bin"), std::string::npos) << listing;
        EXPECT_EQ(listing.find("SOMELO~1"), std::string::npos) << listing;
        EXPECT_EQ(Mtype(image, "/RENAMED.BIN"), b);
        EXPECT_EQ(Mtype(image, "/Some Long Name.bin"), b);
    }
}

// The fourth input word set to 1 selects the mode that gives clusters to files instead of marking
// them bad. The volume must stay consistent for fsck.fat with the new file on it.
TEST_F(FatControl, SieveFileModeGivesFilesOneClusterInEveryRun) {
    for (const ImageKind& k : {kKinds[0], kKinds[2]}) {
        SCOPED_TRACE(k.width);
        const std::string image = Filled(k);
        ASSERT_FALSE(image.empty());
        uint64_t usedBefore = 0, total = 0;
        ASSERT_TRUE(FsckClusters(image, &usedBefore, &total));
        const uint32_t runLength = 3;
        uint64_t held = 0, taken = 0;
        {
            FatDevice dev(image, true);
            Mounted m(&dev, WidthOf(k.width).factory);
            ASSERT_EQ(m.status, api::OK);
            // Windows of r clusters from cluster 2 (LCN 0): the last cluster
            // of each, when free, goes to the sieve files; the others stay free.
            const std::vector<bool> used = Bitmap(m.fs);
            std::vector<bool> expected = used;
            // The windows are fixed, unlike the counted runs of the other mode, and a last window
            // may be shorter. With 10 clusters and length 3 they end at LCNs 2, 5, 8 and 9, and
            // those are taken when free.
            for (uint32_t w = 0; w < used.size(); w += runLength) {
                const uint32_t end = std::min<uint32_t>(w + runLength, uint32_t(used.size()));
                // Counts the free clusters that are not the last of their window. They stay free
                // afterwards.
                for (uint32_t l = w; l + 1 < end; ++l) held += used[l] ? 0 : 1;
                if (!used[end - 1]) {
                    expected[end - 1] = true;
                    ++taken;
                }
            }
            const uint32_t in[4] = {0, 0, runLength, 1};
            uint64_t changed = 0, returned = 0;
            ASSERT_EQ(Io(m.fs, 38, in, sizeof(in), &changed, 8, &returned), api::OK);
            EXPECT_EQ(returned, 8u);
            // In this mode the answer is the number of clusters kept free, not the number given to
            // files. With bad-cluster marking the same output counts the clusters that were
            // marked.
            EXPECT_EQ(changed, held);
            EXPECT_EQ(Bitmap(m.fs), expected);
            EXPECT_EQ(m.fs->GetFreeClusters(), total - usedBefore - taken);
        }
        std::string report, listing;
        EXPECT_EQ(Fsck(image, &report), 0) << report;
        uint64_t usedAfter = 0;
        ASSERT_TRUE(FsckClusters(image, &usedAfter, &total));
        EXPECT_EQ(usedAfter, usedBefore + taken);
        // One file took all free space; its name has its number.
        EXPECT_NE(FlsInode(image, "$Sieve0"), 0u);
        EXPECT_EQ(FlsInode(image, "$Sieve1"), 0u);
        if (std::string(k.width) == "FAT32") {
            // mtools counts one cluster less than fsck.fat and sleuthkit on
            // this FAT12 geometry and refuses a chain through the last one.
            ASSERT_EQ(RunCommand("mdir -i " + Quote(image) + " -a ::/", &listing), 0) << listing;
            EXPECT_NE(listing.find("$Sieve0"), std::string::npos) << listing;
            EXPECT_EQ(Mtype(image, "/A.BIN"), a);
        }
    }
}

} // namespace
