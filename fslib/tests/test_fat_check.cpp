// The FAT checker through the check front end: volumes made by mkfs.fat and
// filled by mtools check clean with the counts fsck.fat and the staged tree
// give; damage planted in them where fsstat and istat place things is
// found, beside what fsck.fat -n says of it; lost boot sectors are
// recovered from the FAT32 backup or from where the FATs start; the OS/2 EA
// file is checked; fixtures made by other systems get their verdicts; and
// no run changes a byte of its image.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>
#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>
#include "capture_log.h"
#include "core/memmgr.h"
#include "core/strings.h"
#include "core/timemgr.h"
#include "fat_check_util.h"
#include "fat_test_util.h"
#include "fslib/chkfat.h"
#include "fslib/fatentry.h"
#include "fslib/fatformat.h"
#include "fslib/maintenance.h"
#include "maint_test_util.h"

namespace {

using namespace fattest;
using VORN::FatGet16;
using VORN::FatGet32;
using VORN::FatPut16;
using VORN::FatPut32;

// The check's answer, its result status and lines it must have shown; it wrote nothing.
void ExpectFindings(const CheckRun& run, api::status_t status, uint32_t resultStatus,
                    const std::vector<std::string>& printed) {
    // EXPECT is used instead of ASSERT so one failing case still reports all its mismatches. Each
    // status failure also shows the lines the check printed, which usually tell which finding went
    // missing.
    EXPECT_EQ(run.status, status) << run.Lines();
    EXPECT_EQ(run.result.status, resultStatus) << run.Lines();
    for (const std::string& line : printed) EXPECT_TRUE(run.Printed(line)) << line << "\n" << run.Lines();
    EXPECT_EQ(run.writes, 0u);
}

// Where things lie in an image, read from its boot sector.
struct Layout {
    // The whole image is kept in memory. The methods that edit it change only this buffer, and
    // nothing reaches the disk until Save. The offsets that the methods return index into it.
    std::vector<uint8_t> bytes;
    // reserved, fatSectors and firstData count sectors, and spc is sectors per cluster. The values
    // are read once in the constructor, so they stay valid after a case wipes the boot sector
    // inside bytes.
    uint32_t bps = 0, spc = 0, reserved = 0, fats = 0, fatSectors = 0, rootEntries = 0, firstData = 0, width = 0;
    // Stays 0 on FAT12 and FAT16, where DirEntries takes 0 to mean the fixed root. Passing
    // rootCluster therefore reaches the root directory at any width.
    uint32_t rootCluster = 0;

    // The image must still have a good boot sector here, since bps and spc are used as divisors
    // below. Build the Layout first and plant damage afterwards.
    explicit Layout(const std::string& image) : bytes(ReadImage(image)) {
        const uint8_t* b = bytes.data();
        bps = FatGet16(b + 11);
        spc = b[13];
        reserved = FatGet16(b + 14);
        fats = b[16];
        rootEntries = FatGet16(b + 17);
        // The 16-bit FAT size is zero on FAT32, which keeps its size in the 32-bit field at 36.
        fatSectors = FatGet16(b + 22) ? FatGet16(b + 22) : FatGet32(b + 36);
        // The fixed root is rounded up to whole sectors: 512 entries of 32 bytes in 512-byte
        // sectors give (16384 + 511) / 512 = 32. On FAT32 rootEntries is 0, the term becomes 511 /
        // 512 = 0, and the data area starts right after the FATs.
        firstData = reserved + fats * fatSectors + (rootEntries * 32 + bps - 1) / bps;
        const uint32_t total = FatGet16(b + 19) ? FatGet16(b + 19) : FatGet32(b + 32);
        const uint32_t clusters = (total - firstData) / spc;
        // The width follows from the cluster count alone, as the FAT format defines it, and not
        // from any type text in the boot sector. A 16 MiB volume with 2 KiB clusters has at most
        // 8192 clusters and so reads as FAT16.
        width = clusters < 4085 ? 12 : clusters < 65525 ? 16 : 32;
        rootCluster = width == 32 ? FatGet32(b + 44) : 0;
    }
    // Cluster numbers start at 2, so cluster 2 lies at firstData. c must be at least 2, because
    // the unsigned c - 2 would wrap to a huge offset. The widening to 64 bits keeps the
    // multiplication from overflowing on large volumes.
    uint64_t ClusterOffset(uint32_t c) const { return (uint64_t(firstData) + uint64_t(c - 2) * spc) * bps; }
    uint32_t ClusterBytes() const { return bps * spc; }
    uint32_t Fat(uint32_t c) const {
        // Lookups read the first FAT only, so a change planted in the second copy is not seen by
        // Fat, Chain or HighFree.
        const uint8_t* f = bytes.data() + uint64_t(reserved) * bps;
        if (width == 12) {
            // FAT12 packs two entries into three bytes, so entry c starts at byte c * 1.5 rounded
            // down. Entry 5 is read from byte 7 and, being odd, takes the upper 12 bits of the
            // word; an even entry takes the lower 12.
            const uint32_t w = FatGet16(f + c + c / 2);
            return c & 1 ? w >> 4 : w & 0xFFF;
        }
        // The top four bits of a FAT32 entry are reserved and are not part of the cluster number,
        // hence the mask.
        return width == 16 ? FatGet16(f + 2 * c) : FatGet32(f + 4 * c) & 0x0FFFFFFF;
    }
    // Sets an entry in every FAT copy, or in copy only.
    void SetFat(uint32_t c, uint32_t v, int copy = -1) {
        for (uint32_t i = 0; i < fats; ++i) {
            // The default of -1 lets every copy through, which keeps the FATs equal. Naming one
            // copy is how a case makes the FATs differ.
            if (copy >= 0 && uint32_t(copy) != i) continue;
            uint8_t* f = bytes.data() + (uint64_t(reserved) + uint64_t(i) * fatSectors) * bps;
            if (width == 12) {
                uint8_t* p = f + c + c / 2;
                const uint32_t w = FatGet16(p);
                // The word also holds four bits of the neighbouring entry, which must survive.
                // With w = 0xABCD and v = 0x123, an odd entry gives 0x123D and an even one 0xA123.
                FatPut16(p, c & 1 ? (w & 0x000F) | (v << 4) : (w & 0xF000) | (v & 0xFFF));
            } else if (width == 16) {
                FatPut16(f + 2 * c, v);
            } else {
                // The whole 32-bit word is replaced, so the reserved top four bits become whatever
                // v carries, which is zero for EndMark().
                FatPut32(f + 4 * c, v);
            }
        }
    }
    // The highest value of each width, which lies in the range that Chain treats as the end.
    uint32_t EndMark() const { return width == 12 ? 0xFFF : width == 16 ? 0xFFFF : 0x0FFFFFFF; }
    // The entries of a directory: the fixed root or a chain's clusters in order.
    std::vector<uint64_t> DirEntries(uint32_t cluster) const {
        // Holds byte offsets into bytes, one for each 32-byte slot, whether the slot is used,
        // deleted or empty. Callers inspect the slot themselves.
        std::vector<uint64_t> at;
        if (cluster == 0) {
            const uint64_t root = (uint64_t(reserved) + uint64_t(fats) * fatSectors) * bps;
            for (uint32_t i = 0; i < rootEntries; ++i) at.push_back(root + i * 32);
            return at;
        }
        // The limit of 1000 clusters ends the walk even when the links form a loop.
        for (uint32_t c = cluster, n = 0; c >= 2 && c < 0x0FFFFFF0 && n < 1000; c = Fat(c), ++n)
            for (uint32_t i = 0; i < ClusterBytes() / 32; ++i) at.push_back(ClusterOffset(c) + i * 32);
        return at;
    }
    // The short entry of an 11-byte name in a directory (0 when absent).
    uint64_t Find(uint32_t dirCluster, const char* name) const {
        // name is the on-disk form: eight characters and three more, padded with spaces and
        // without a dot, as in "ROOT1   DAT". An offset of 0 can stand for "absent" because the
        // boot sector lies there and no directory entry can.
        for (uint64_t at : DirEntries(dirCluster))
            if (std::memcmp(bytes.data() + at, name, 11) == 0) return at;
        return 0;
    }
    // The short entry of an item whose long name has one long entry.
    uint64_t FindLong(uint32_t dirCluster, const std::string& name) const {
        // Byte offsets of the 13 UTF-16 units in a long-name entry: five from 1, six from 14 and
        // two from 28. The gaps hold the attribute, type, checksum and cluster fields.
        static constexpr uint8_t kUnits[13] = {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30};
        for (uint64_t at : DirEntries(dirCluster)) {
            const uint8_t* e = bytes.data() + at;
            // Attribute 0x0F marks a long-name entry. Sequence byte 0x41 is number 1 with the
            // "last" bit 0x40 set, so the set consists of this one entry and the name has at most
            // 13 units.
            if (e[11] != 0x0F || e[0] != 0x41) continue;
            std::string units;
            for (uint8_t o : kUnits) {
                const uint16_t u = FatGet16(e + o);
                // A zero unit ends a name shorter than 13 units; a name that fills all 13 has no
                // terminator.
                if (u == 0) break;
                // Only the low byte of each unit is kept, so the comparison suits ASCII names
                // only.
                units += char(u);
            }
            // The short entry follows its long entry directly, 32 bytes on. Callers that want the
            // long entry itself subtract 32 from this result.
            if (units == name) return at + 32;
        }
        return 0;
    }
    // The clusters of a chain in order.
    std::vector<uint32_t> Chain(uint32_t first) const {
        std::vector<uint32_t> out;
        // Stops at a free or reserved link below 2 and at the reserved, bad and end values on top
        // of each width's range. The size limit ends a chain that loops.
        for (uint32_t c = first; c >= 2 && c < (width == 12 ? 0xFF0u : width == 16 ? 0xFFF0u : 0x0FFFFFF0u) &&
                                 out.size() < 100000;
             c = Fat(c))
            out.push_back(c);
        return out;
    }
    // The highest cluster the FAT marks free.
    uint32_t HighFree() const {
        const uint32_t total = FatGet16(bytes.data() + 19) ? FatGet16(bytes.data() + 19) : FatGet32(bytes.data() + 32);
        // The last cluster is the count plus 1, since numbering starts at 2: 100 clusters are
        // numbered 2 to 101. Each call searches again, so after SetFat has marked the result used,
        // the next call gives a lower cluster.
        for (uint32_t c = (total - firstData) / spc + 1; c >= 2; --c)
            if (Fat(c) == 0) return c;
        return 0;
    }
    uint32_t FirstCluster(uint64_t entry) const {
        const uint8_t* e = bytes.data() + entry;
        // Only FAT32 keeps the upper half of the cluster number at offset 20. On FAT16 the same
        // two bytes can hold an OS/2 EA handle, as the EA test plants them, and must not be mixed
        // into the cluster number.
        return (width == 32 ? uint32_t(FatGet16(e + 20)) << 16 : 0) | FatGet16(e + 26);
    }
    void SetFirstCluster(uint64_t entry, uint32_t c) {
        FatPut16(bytes.data() + entry + 26, c);
        // On FAT12 and FAT16 bytes 20 and 21 are left alone, so an EA handle stored there
        // survives.
        if (width == 32) FatPut16(bytes.data() + entry + 20, c >> 16);
    }
    // Written sparse: blocks of zeros are left as holes.
    void Save(const std::string& image) const {
        // Truncating first matters: the loop below skips zero blocks, and without it data from an
        // earlier image of the same name would show through.
        const int fd = ::open(image.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ASSERT_GE(fd, 0);
        // Sets the full length at once, because a tail of zeros is never written and would
        // otherwise leave the image short.
        ASSERT_EQ(::ftruncate(fd, off_t(bytes.size())), 0);
        static const std::vector<uint8_t> zeros(4096);
        for (size_t at = 0; at < bytes.size(); at += zeros.size()) {
            // The last block may be shorter than 4096 bytes when the image size is not a multiple
            // of it.
            const size_t n = std::min(zeros.size(), bytes.size() - at);
            if (std::memcmp(bytes.data() + at, zeros.data(), n) == 0) continue;
            ASSERT_EQ(::pwrite(fd, bytes.data() + at, n, off_t(at)), ssize_t(n));
        }
        ::close(fd);
    }
};

// What a filled image holds.
struct Tree {
    // The counts the checker must report. Stage adds to files and bytes while Filled sets
    // directories by hand, so a change to the staged folders needs a matching change there.
    uint64_t files = 0, directories = 0, bytes = 0;
};

// Tests call Filled to make a volume and then compare the check's counts with tree, which
// describes the volume filled last. Damage tests load the image into a Layout, change it and save
// it again before checking.
class FatCheck : public ::testing::Test {
protected:
    void SetUp() override {
        // A skip raised in SetUp keeps the test body from running, so the tests can use the tools
        // without asking again.
        std::string missing = ToolsMissing();
        if (missing.empty() && !testsupport::HaveTool("mmd")) missing = "mmd is not installed (mtools)";
        if (!missing.empty()) GTEST_SKIP() << missing;
    }

    // Makes a host file under the stage folder and counts it. path must start with a slash, since
    // it is appended directly to "stage". A file that reaches the volume by another way has to be
    // added to tree separately, as Filled does for D.BIN.
    void Stage(const std::string& path, size_t size) {
        const std::string host = dir / ("stage" + path);
        std::filesystem::create_directories(std::filesystem::path(host).parent_path());
        HostFile(host, size, unsigned(tree.files + 3));
        ++tree.files;
        tree.bytes += size;
    }

    // An image from mkfs.fat with options (or from our formatter when
    // ourType is given), filled by mtools: nested folders (one empty), long
    // and short names, a name outside ASCII, files of many sizes, a folder
    // of several clusters and a fragmented file.
    std::string Filled(const std::string& name, uint64_t size, const std::string& options, uint64_t ourType = 0) {
        const std::string image = dir / name;
        // A test may call Filled several times. Without resetting the counts and emptying the
        // stage, files of the earlier round would be counted again on top of the new ones.
        tree = {};
        std::filesystem::remove_all(dir / "stage");
        std::filesystem::create_directories(dir / "stage/Empty folder");
        // With ourType set, options is not passed to a tool: exactly "-s 1" selects 512-byte
        // clusters and any other text 2048. An empty result reports failure here and below, so
        // callers must test for it before using the image.
        if (ourType ? !Format(image, size, ourType, options == "-s 1" ? 512 : 2048) : !MakeFat(image, size, options))
            return {};
        // The sizes sit on and around boundaries: 0 needs no cluster, 511 and 512 fit one sector,
        // 513 needs a second, and 2048 fills one cluster exactly at four sectors per cluster.
        for (size_t n : {0, 1, 511, 512, 513, 2048, 10000, 33000}) Stage("/Size " + std::to_string(n) + ".bin", n);
        // This is the folder of several clusters. A name of 36 or 37 characters needs three long
        // entries plus the short one, so 40 files and the two dot entries make 162 entries or 5184
        // bytes: three clusters of 2 KiB, or eleven of 512 bytes.
        for (int i = 0; i < 40; ++i) Stage("/Many/A rather long file name number " + std::to_string(i) + ".dat", 700);
        Stage("/Docs/Reports of the year/Quarter one in depth/Figures.tab", 70000);
        // The literal is split before the "e" because a hex escape takes as many hex digits as
        // follow, and "e" is one.
        Stage("/Docs/Gr\xc3\xb6\xc3\x9f" "e.txt", 30);
        Stage("/ROOT1.DAT", 1500);
        Stage("/A.BIN", 5000);
        Stage("/C.BIN", 7000);
        // Empty folder, Many, Docs, Reports..., Quarter...
        tree.directories = 5;
        // The wildcard stays outside the quotes so that the shell expands it and the stage folder
        // itself is not copied. The UTF-8 locale lets mcopy read the name outside ASCII.
        if (RunCommand("LC_ALL=C.UTF-8 mcopy -s -i " + Quote(image) + " " + Quote(dir / "stage") + "/* ::/") != 0)
            return {};
        // D fills the hole B leaves and goes on after C.
        HostFile(dir / "B.BIN", 3000, 2);
        HostFile(dir / "D.BIN", 40000, 4);
        // B.BIN exists only to leave a hole. It is deleted again at once, so it is not counted in
        // tree.
        if (!Mcopy(image, dir / "B.BIN", "/B.BIN") ||
            RunCommand("mdel -i " + Quote(image) + " ::/B.BIN") != 0)
            return {};
        auto bytes = ReadImage(image);
        // A root entry count of zero identifies FAT32 here. The hint is written to the FSInfo
        // sector, which is taken to be sector 1, at byte 512.
        if (FatGet16(bytes.data() + 17) == 0) {
            // mtools starts FAT32 searches at the FSInfo hint: point it at the hole.
            FatPut32(bytes.data() + 512 + VORN::FAT_FSINFO_NEXT, 2);
            WriteImage(image, bytes);
        }
        if (!Mcopy(image, dir / "D.BIN", "/D.BIN")) return {};
        // D.BIN was not made through Stage, so its file and its 40000 bytes are added by hand.
        ++tree.files;
        tree.bytes += 40000;
        return image;
    }

    // Our formatter with a label.
    static bool Format(const std::string& image, uint64_t size, uint64_t type, uint32_t clusterSize) {
        if (!testsupport::MakeImage(image, size)) return false;
        // The order of declarations matters: locals are destroyed in reverse, so the string
        // manager goes before the memory manager it points to.
        core::TMemMgr mm{nullptr, 0};
        core::StringManager sm{&mm, nullptr};
        core::TimeManager time;
        FatDevice dev(image, true);
        return VORN::FormatFat(type, &mm, &dev, &sm, &time, nullptr, nullptr, 512, clusterSize, api::ENC_UTF8, "OURS", 4,
                               nullptr, nullptr) == api::OK;
    }

    // Holds the stage folder, the loose host files and the images of a test. Reusing an image name
    // within a test replaces the earlier image.
    testsupport::TempDir dir;
    Tree tree;
};

// --- clean volumes --------------------------------------------------------------------------------

TEST_F(FatCheck, CleanVolumesOfEveryWidthMatchFsck) {
    // Size and cluster size are chosen together to suit the width. 40 MiB in 512-byte clusters
    // gives somewhat fewer than 81920 clusters, still above the 65525 from which Layout reads a
    // volume as FAT32.
    const struct {
        const char* options;
        uint64_t size;
    } cases[] = {{"-F 12 -s 2", 4 << 20}, {"-F 16 -s 4", 16 << 20}, {"-F 32 -s 1", 40 << 20}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.options);
        const std::string image = Filled("v.img", c.size, c.options);
        ASSERT_FALSE(image.empty());
        auto run = ExpectCheckersClean(image);
        EXPECT_EQ(run->result.files, tree.files);
        EXPECT_EQ(run->result.directories, tree.directories);
        EXPECT_EQ(run->result.fileBytes, tree.bytes);
        // The expected size comes from the boot sector through Layout, so the checker's own
        // reading is compared with a separate one.
        EXPECT_EQ(run->result.clusterSize, Layout(image).ClusterBytes());
        EXPECT_EQ(run->result.badClusters, 0u);
        EXPECT_TRUE(run->Printed("No repairs were necessary for volume t."));
    }
}

// --- damage ---------------------------------------------------------------------------------------

TEST_F(FatCheck, PlantedDamageIsFoundAndNothingIsWritten) {
    // status is what the call returns and resultStatus what the result structure reports. They are
    // separate: several cases return OK while the result still says errors. plant edits a Layout
    // in memory, before the image is saved.
    struct Case {
        const char* title;
        bool fat32;
        std::function<void(Layout&)> plant;
        std::vector<std::string> printed;
        std::vector<std::string> logged;
        api::status_t status;
        uint32_t resultStatus;
        const char* fsck; // what fsck.fat -n says of it (null: nothing)
    };
    // Looks in directory 0, the fixed root, so it serves only the cases that start from the FAT16
    // image.
    auto chainOf = [](const Layout& l, const char* name) { return l.Chain(l.FirstCluster(l.Find(0, name))); };
    const api::status_t stop = api::ERR_INCONSISTENT;
    const uint32_t clean = VORN::FS_CHECK_CLEAN, errors = VORN::FS_CHECK_ERRORS;
    const Case cases[] = {
        {"'..' of a folder names the folder itself", false,
         [](Layout& l) {
             // Docs lies in the root, so its ".." entry normally holds cluster 0. Pointing it at
             // Docs' own cluster makes the folder its own parent.
             const uint32_t docs = l.FirstCluster(l.Find(0, "DOCS       "));
             l.SetFirstCluster(l.Find(docs, "..         "), docs);
         },
         {"Error bad direntry 0x1 in /Docs/"}, {".. entry has incorect lcn=0x"}, api::OK, errors, "Invalid '..' entry in the second slot."},
        {"a chain one cluster short of its size", false,
         [&](Layout& l) {
             // 7000 bytes take four clusters of 2048. Ending the chain at the third leaves 6144
             // bytes, less than the size in the entry, and the fourth cluster stays marked used
             // with no chain leading to it.
             const auto chain = chainOf(l, "C       BIN");
             l.SetFat(chain[chain.size() - 2], l.EndMark());
         },
         {"Error bad file size SIZE=7000 CLUSTERS=3 in /C.BIN"}, {}, stop, errors, "File size is 7000 bytes, cluster chain length is 6144 bytes."},
        {"two long names that differ only in case", false,
         [](Layout& l) {
             // Units 0 and 7 of the long name lie at offsets 1 and 18, so "Size 513.bin" becomes
             // "size 511.bin". The short entry is untouched, and since the long-name checksum
             // covers only the short name, it still matches.
             const uint64_t set = l.FindLong(0, "Size 513.bin") - 32;
             FatPut16(l.bytes.data() + set + 1, 's');
             FatPut16(l.bytes.data() + set + 18, '1');
         },
         {"Error name already exist /size 511.bin"}, {"Name already exists"}, api::OK, errors, nullptr},
        {"a cluster used in the FAT that no chain reaches", false,
         [](Layout& l) { l.SetFat(l.HighFree(), l.EndMark()); }, {"Error FAT table incorrect"},
         {"are free but marked as used."}, stop, errors, "Reclaimed 1 unused cluster"},
        {"two files that share a cluster", false,
         [](Layout& l) { l.SetFirstCluster(l.FindLong(0, "Size 512.bin"), l.FirstCluster(l.FindLong(0, "Size 511.bin"))); },
         {"Error intersect LCN=0x", "LEN=0x1 in /Size 512.bin", "Error FAT table incorrect"},
         {"are free but marked as used."}, stop, errors, "share clusters."},
        {"a chain that loops back to its start", false,
         [&](Layout& l) {
             // The last cluster now links to the first instead of ending the chain. No cluster is
             // lost by this, so only the intersection is expected.
             const auto chain = chainOf(l, "C       BIN");
             l.SetFat(chain.back(), chain.front());
         },
         {"Error intersect LCN=0x", "in /C.BIN"}, {}, api::OK, errors, "Circular cluster chain."},
        {"FAT copies that differ", false, [](Layout& l) { l.SetFat(l.HighFree(), l.EndMark(), 1); },
         {"FAT tables are differ at offset=0 sectors"}, {}, stop, errors, "FATs differ but appear to be intact."},
        {"a long-name set whose checksum is not its short entry's", false,
         [](Layout& l) { l.bytes[l.FindLong(0, "Size 512.bin") - 32 + 13] ^= 0x55; },
         {"Error bad LFN direntry 0x"}, {}, api::OK, errors, "Wrong checksum for long file name \"Size 512.bin\"."},
        {"a short name with a character short names never hold", false,
         [](Layout& l) { l.bytes[l.Find(0, "ROOT1   DAT") + 2] = '+'; },
         {"Error bad short file name in /", "Error bad direntry 0x"}, {}, stop, errors, nullptr},
        {"a write date in month 13", false,
         [](Layout& l) {
             // In the date word at offset 24 the month takes bits 5 to 8, above the day and below
             // the year. Only those bits are replaced, by 13 << 5 = 0x1A0, so day and year stay
             // valid.
             uint8_t* e = l.bytes.data() + l.Find(0, "ROOT1   DAT");
             FatPut16(e + 24, (FatGet16(e + 24) & ~(0xF << 5)) | (13 << 5));
         },
         {"Error date format incorrect /"}, {}, stop, errors, nullptr},
        {"a first cluster past the end", false,
         [](Layout& l) { l.SetFirstCluster(l.Find(0, "ROOT1   DAT"), l.HighFree() + 10); },
         {"Error bad direntry 0x"}, {}, stop, errors, "Start cluster beyond limit"},
        {"an entry after the end of the root", false,
         [](Layout& l) {
             // A first byte of zero marks the end of a directory. The loop finds the first such
             // slot and leaves it in place, and the bound keeps i + 1 inside the root.
             const auto entries = l.DirEntries(0);
             for (size_t i = 0; i + 1 < entries.size(); ++i)
                 if (l.bytes[entries[i]] == 0) {
                     // Only the first byte of the following slot is set, so the entry behind the
                     // end mark has a name of "X" followed by whatever the slot held.
                     l.bytes[entries[i + 1]] = 'X';
                     break;
                 }
         },
         {"Error bad direntry 0x"}, {"tail of dirdata at entry 0x"}, api::OK, errors, "Bad short file name (X)."},
        {"only the dirty value in FAT entry 1", false, [](Layout& l) { l.SetFat(1, 0x7FFF); },
         {"Volume dirty flag is set", "No repairs were necessary for volume t."}, {}, api::OK, clean, "Dirty bit is set."},
        {"a bad-cluster mark", false, [](Layout& l) { l.SetFat(l.HighFree(), 0xFFF7); },
         {"2 KB in bad blocks in 1 fragments.", "No repairs were necessary for volume t."}, {}, api::OK, clean, nullptr},
        {"FAT32: the FSInfo sector lost its signature", true, [](Layout& l) { l.bytes[512] = 0; },
         {"Incorrect FAT32 info sector"}, {}, stop, errors, "FSINFO sector has bad magic number(s):"},
        {"FAT32: the backup boot sector differs", true, [](Layout& l) { l.bytes[6 * 512 + 0x18] ^= 1; },
         {"FAT32 backup BOOT sector differ"}, {}, stop, errors, "There are differences between boot sector and its backup."},
    };
    // The two bases are built once and never changed afterwards. Each case loads one of them into
    // a new Layout and saves under another name, so damage does not carry over from case to case.
    const std::string base16 = Filled("base16.img", 16 << 20, "-F 16 -s 4");
    ASSERT_FALSE(base16.empty());
    const std::string base32 = Filled("base32.img", 40 << 20, "-F 32 -s 1");
    ASSERT_FALSE(base32.empty());
    // The damage goes where fsstat and istat put things.
    for (const std::string& base : {base16, base32}) {
        // Compares Layout with the Sleuth Kit's view before any damage is planted. If Layout's
        // arithmetic were wrong, the cases would hit other bytes than their titles say.
        const Layout l(base);
        const auto fs = Fsstat(base);
        // A missing key becomes an empty string here, because at() would throw and end the test
        // without a useful message.
        EXPECT_EQ(Range(fs.count("* FAT 0") ? fs.at("* FAT 0") : "").first, l.reserved);
        EXPECT_EQ(Range(fs.count("** Cluster Area") ? fs.at("** Cluster Area") : "").first, l.firstData);
        const uint64_t entry = l.Find(l.rootCluster, "C       BIN");
        ASSERT_NE(entry, 0u);
        std::vector<uint64_t> sectors;
        for (uint32_t c : l.Chain(l.FirstCluster(entry)))
            for (uint32_t i = 0; i < l.spc; ++i) sectors.push_back(l.ClusterOffset(c) / l.bps + i);
        // istat lists only the sectors that the file's size covers, so the unused sectors of the
        // last cluster are cut: 7000 bytes need (7000 + 511) / 512 = 14 sectors, while four
        // clusters of four sectors hold 16.
        sectors.resize((FatGet32(l.bytes.data() + entry + 28) + l.bps - 1) / l.bps);
        std::vector<uint64_t> listed = IstatSectors(base, FlsInode(base, "C.BIN"));
        while (!listed.empty() && listed.back() == 0) listed.pop_back(); // istat pads its last line with 0
        EXPECT_EQ(listed, sectors);
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title);
        Layout layout(c.fat32 ? base32 : base16);
        c.plant(layout);
        const std::string image = dir / "damaged.img";
        layout.Save(image);
        auto run = CheckImage(image);
        ExpectFindings(*run, c.status, c.resultStatus, c.printed);
        for (const std::string& line : c.logged) EXPECT_TRUE(run->Logged(line)) << line;
        // The exit status of fsck.fat is ignored and its text is compared, since the text tells
        // which damage it saw.
        std::string report;
        (void)Fsck(image, &report);
        // A null entry is an expectation too: fsck.fat must then say nothing about damage that our
        // check reports.
        if (c.fsck) {
            EXPECT_NE(report.find(c.fsck), std::string::npos) << report;
        } else {
            EXPECT_TRUE(FsckSaysNothing(report)) << report;
        }
    }
}

TEST_F(FatCheck, RepairAndBadBlockOptionsOnlySayTheyAreNotMade) {
    const std::string image = Filled("v.img", 4 << 20, "-F 12 -s 2");
    ASSERT_FALSE(image.empty());
    Layout layout(image);
    // One cluster marked used that no chain reaches gives the check an error it could be asked to
    // repair.
    layout.SetFat(layout.HighFree(), layout.EndMark());
    layout.Save(image);
    auto plain = CheckImage(image);
    VORN::FsCheckOptions options{};
    options.repair = 1;
    options.badBlocks = 1;
    auto asked = CheckImage(image, options);
    EXPECT_EQ(asked->status, plain->status);
    EXPECT_EQ(asked->result.status, VORN::FS_CHECK_ERRORS);
    EXPECT_TRUE(asked->Printed("Check FAT fix error is not implemented"));
    EXPECT_TRUE(asked->Printed("Bad blocks recovery is not implemented"));
    // The plain run proves that the two messages come from the options and not from the damage.
    EXPECT_FALSE(plain->Printed("is not implemented"));
    EXPECT_EQ(asked->writes, 0u);
}

// --- lost boot sectors ----------------------------------------------------------------------------

TEST_F(FatCheck, BootSectorComesFromTheBackupOrFromWhereTheFatsStart) {
    struct Case {
        const char* title;
        const char* options;
        uint64_t ourType; // our formatter made the volume
        std::function<void(Layout&)> damage;
        std::vector<std::string> printed;
        const char* fsck; // what fsck.fat -n says of the damage
    };
    // For our own formatter the option text only selects the cluster size in Filled: "-s 4" gives
    // 2048 bytes and "-s 1" gives 512, which are the 0x800 and 0x200 in the expected lines.
    const Case cases[] = {
        {"FAT32 with a broken signature in sector 0", "-F 32 -s 1", 0, [](Layout& l) { l.bytes[510] = 0; },
         {"Incorrect boot signature 0x0 0xaa", "Try to init from backup BOOT.", "Init FAT from BOOT sector 6"},
         "There are differences between boot sector and its backup."},
        {"FAT16 without a boot sector", "-s 4", VORN::FS_TYPE_FAT16,
         [](Layout& l) { std::memset(l.bytes.data(), 0, 512); },
         {"BOOT sector not found. Try to guess FAT parameters.", "Try as FAT16 0x800 bytes per cluster ROOT size "},
         "Logical sector size is zero."},
        {"FAT32 without a boot sector", "-s 1", VORN::FS_TYPE_FAT32,
         [](Layout& l) { std::memset(l.bytes.data(), 0, 512); },
         {"BOOT sector not found. Try to guess FAT parameters.", "Try as FAT32 0x200 bytes per cluster"},
         "Logical sector size is zero."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title);
        const std::string image = Filled("v.img", c.ourType == VORN::FS_TYPE_FAT16 ? 16 << 20 : 40 << 20, c.options,
                                         c.ourType);
        ASSERT_FALSE(image.empty());
        // The undamaged volume is checked first. Its free and total cluster counts are what the
        // run without a good boot sector has to reach again.
        auto intact = ExpectCheckersClean(image);
        ASSERT_EQ(intact->result.status, VORN::FS_CHECK_CLEAN) << intact->Lines();

        Layout layout(image);
        // The number of root sectors that the guess must find, since the wiped boot sector no
        // longer tells it. It is taken from Layout's fields, which the damage does not touch.
        const uint32_t rootSectors = layout.rootEntries * 32 / layout.bps;
        c.damage(layout);
        layout.Save(image);
        auto run = CheckImage(image);
        // FAT32 keeps its root in an ordinary chain, so there is no fixed root size to guess.
        if (c.ourType == VORN::FS_TYPE_FAT16) {
            EXPECT_TRUE(run->Printed("ROOT size " + std::to_string(rootSectors) + " sectors")) << run->Lines();
        }
        // Once the parameters are recovered, the volume counts as clean: losing the boot sector
        // alone does not make the result an error.
        ASSERT_EQ(run->status, api::OK) << run->Lines();
        EXPECT_EQ(run->result.status, VORN::FS_CHECK_CLEAN) << run->Lines();
        for (const std::string& line : c.printed) EXPECT_TRUE(run->Printed(line)) << line << "\n" << run->Lines();
        EXPECT_EQ(run->result.files, tree.files);
        EXPECT_EQ(run->result.directories, tree.directories);
        EXPECT_EQ(run->result.fileBytes, tree.bytes);
        // Equal free and total counts show that the recovered parameters describe the same data
        // area. A wrong root size or cluster size would shift these numbers.
        EXPECT_EQ(run->result.freeClusters, intact->result.freeClusters);
        EXPECT_EQ(run->result.totalClusters, intact->result.totalClusters);
        std::string report;
        (void)Fsck(image, &report);
        EXPECT_NE(report.find(c.fsck), std::string::npos) << report;
    }
}

TEST_F(FatCheck, DevicesWithoutFatAreLeftToTheNextType) {
    const std::string zeros = dir / "zeros.img";
    ASSERT_TRUE(testsupport::MakeImage(zeros, 1 << 20));
    auto run = CheckImage(zeros);
    EXPECT_EQ(run->status, api::ERR_NOTRECOGNIZED);
    // The status stays at "started" because no checker took the device, so there is no verdict on
    // it.
    EXPECT_EQ(run->result.status, VORN::FS_CHECK_STARTED);
    EXPECT_TRUE(run->Printed("FAT table not found. This is not FAT volume.")) << run->Lines();

    // FAT16 and FAT32 decline, then the HFS+ checker takes the volume.
    const std::string hfs = Fixture("hfsplus/dfvfs-hfsplus.raw");
    if (!std::filesystem::exists(hfs)) GTEST_SKIP() << "fixture missing: " << hfs;
    // The last argument widens the set of types to try. The FAT message must still appear, which
    // shows that FAT was tried and declined before HFS+ gave its answer.
    auto other = CheckImage(hfs, {}, -1, kFatTypes | VORN::FS_TYPE_HFS);
    EXPECT_TRUE(other->Printed("FAT table not found. This is not FAT volume.")) << other->Lines();
    EXPECT_EQ(other->status, api::OK) << other->Lines();
    EXPECT_EQ(other->result.status, VORN::FS_CHECK_CLEAN) << other->Lines();
    EXPECT_EQ(other->result.files, 8u);
}

// --- the OS/2 EA file -----------------------------------------------------------------------------

TEST_F(FatCheck, EaFileSetsMatchTheirOwners) {
    // 1 KiB clusters: the header cluster, then the set of handle 1 (one
    // cluster) and of handle 2 (two clusters); OWNER1.TXT and OWNER2.TXT
    // carry the handles.
    const uint32_t kb = 1024;
    // Starts as four clusters of zeros. The terminators behind the owner names and element names
    // below are never written and rely on this.
    std::string ea(4 * kb, '\0');
    auto* p = reinterpret_cast<uint8_t*>(ea.data());
    p[0] = 'E';
    p[1] = 'D';
    // Two tables turn a handle into a cluster: 240 base words from byte 32, which end exactly at
    // 32 + 480 = 512, and a word per handle from there. The two are added. Base 0 is 1, past the
    // header cluster, and the other bases are 4, the end of the file.
    FatPut16(p + 32, 1);
    for (uint32_t g = 1; g < 240; ++g) FatPut16(p + 32 + g * 2, 4);
    // Fills the handle table with 0xFFFF, which stands for a handle without a set. Only handles 1
    // and 2 get a real value below, which is why handle 3 can serve later as one without a set.
    std::memset(p + 512, 0xFF, 512);
    const struct {
        uint32_t handle, cluster, nameLength, valueLength;
        const char* owner;
    } sets[] = {{1, 1, 4, 5, "OWNER1.TXT"}, {2, 2, 8, 1500, "OWNER2.TXT"}};
    for (const auto& set : sets) {
        // The base of 1 is added on lookup, so one less is stored: handle 2 holds 1 and resolves
        // to 1 + 1 = cluster 2.
        FatPut16(p + 512 + set.handle * 2, set.cluster - 1);
        uint8_t* at = p + set.cluster * kb;
        at[0] = 'E';
        at[1] = 'A';
        FatPut16(at + 2, set.handle);
        std::memcpy(at + 8, set.owner, std::strlen(set.owner));
        // The length counts its own four bytes, the element's four fixed bytes, the name, its
        // terminator and the value. Handle 2 gives 4 + 4 + 8 + 1 + 1500 = 1517 from byte 26, which
        // runs past 1024 and so needs the second cluster.
        FatPut32(at + 26, 4 + 4 + set.nameLength + 1 + set.valueLength);
        at[31] = uint8_t(set.nameLength);
        FatPut16(at + 32, set.valueLength);
        std::memset(at + 34, 'N', set.nameLength);
        // The value starts at 35 plus the name length, not 34, to leave the zero byte that ends
        // the name.
        std::memset(at + 35 + set.nameLength, 'v', set.valueLength);
    }
    const std::string base = dir / "ea.img";
    // Two sectors per cluster make 1 KiB, the unit in which the EA data above is laid out. Another
    // cluster size would put the sets at the wrong cluster numbers.
    ASSERT_TRUE(MakeFat(base, 8 << 20, "-F 16 -s 2"));
    {
        // Written directly because HostFile takes only a size and a number, while this file needs
        // exact contents.
        FILE* f = std::fopen((dir / "EADATA.SF").c_str(), "wb");
        ASSERT_NE(f, nullptr);
        std::fwrite(ea.data(), 1, ea.size(), f);
        std::fclose(f);
    }
    HostFile(dir / "OWNER1.TXT", 100, 1);
    HostFile(dir / "OWNER2.TXT", 200, 2);
    for (const char* name : {"EADATA.SF", "OWNER1.TXT", "OWNER2.TXT"})
        ASSERT_TRUE(Mcopy(base, dir / name, std::string("/") + name));
    {
        // mtools cannot name the EA file: its entry is renamed in place.
        Layout l(base);
        // The entry is looked up under the name mtools gave it, with the extension padded to three
        // characters. After the rename it can be found only as FAT_EA_FILE_NAME.
        std::memcpy(l.bytes.data() + l.Find(0, "EADATA  SF "), VORN::FAT_EA_FILE_NAME, 11);
        // On FAT16 the word at offset 20 of a directory entry holds the EA handle. On FAT32 it is
        // the upper half of the first cluster, so this test needs a FAT16 volume.
        FatPut16(l.bytes.data() + l.Find(0, "OWNER1  TXT") + 20, 1);
        FatPut16(l.bytes.data() + l.Find(0, "OWNER2  TXT") + 20, 2);
        l.Save(base);
    }

    struct Case {
        const char* title;
        std::function<void(Layout&)> plant;
        std::vector<std::string> printed;
        api::status_t status;
        uint32_t resultStatus;
    };
    // Gives the start of the nth KiB of the EA file: 0 is the header, 1 and 2 are the two sets. It
    // adds to the offset of the first cluster without following the chain, so it relies on the
    // file's clusters being consecutive.
    auto setAt = [](Layout& l, uint32_t n) {
        return l.bytes.data() + l.ClusterOffset(l.FirstCluster(l.Find(0, VORN::FAT_EA_FILE_NAME))) + n * 1024;
    };
    // The first case plants nothing and must be clean, so that the findings of the others can be
    // put down to their damage. Giving OWNER1.TXT handle 3 yields two findings, since set 1 loses
    // its owner and handle 3 has no set.
    const Case cases[] = {
        {"sets and owners agree", [](Layout&) {}, {"Check EA file", "No repairs were necessary for volume t."},
         api::OK, VORN::FS_CHECK_CLEAN},
        {"an owner was renamed", [](Layout& l) { l.bytes[l.Find(0, "OWNER2  TXT") + 5] = 'X'; },
         {"EA Owner File OWNERX.TXT name changed"}, api::OK, VORN::FS_CHECK_ERRORS},
        {"an owner names a handle without a set",
         [](Layout& l) { FatPut16(l.bytes.data() + l.Find(0, "OWNER1  TXT") + 20, 3); },
         {"File with EA handle 0x1 not found", "File OWNER1.TXT has incorrect EA handle0x3"}, api::OK,
         VORN::FS_CHECK_ERRORS},
        {"an element without a value", [&](Layout& l) { FatPut16(setAt(l, 1) + 32, 0); }, {"Incorrect EA element"},
         api::OK, VORN::FS_CHECK_ERRORS},
        {"a set claims more than the file holds", [&](Layout& l) { FatPut32(setAt(l, 2) + 26, 3000); },
         {"Ea entry at offset 0x800 (Vcn 0x2) is too big (0xbd6)"},
         api::OK, VORN::FS_CHECK_ERRORS},
        {"the header lost its mark", [&](Layout& l) { setAt(l, 0)[0] = 'X'; },
         {"Error \"EA DATA. SF\" file incorrect"}, api::ERR_INCONSISTENT, VORN::FS_CHECK_ERRORS},
        {"the EA file has a handle of its own",
         [](Layout& l) { FatPut16(l.bytes.data() + l.Find(0, VORN::FAT_EA_FILE_NAME) + 20, 7); },
         {"Error \"EA DATA. SF\" file incorrect"}, api::ERR_INCONSISTENT, VORN::FS_CHECK_ERRORS},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title);
        Layout layout(base);
        c.plant(layout);
        const std::string image = dir / "v.img";
        layout.Save(image);
        auto run = CheckImage(image);
        ExpectFindings(*run, c.status, c.resultStatus, c.printed);
    }
}

// --- fixtures, stops and arguments ----------------------------------------------------------------

// Volumes made by other systems: our verdict beside what fsck.fat -n says
// of them, and the clusters it counts.
TEST(FatCheckFixtures, VerdictsBesideFsck) {
    for (const char* tool : {"fsck.fat", "unzip"})
        if (!testsupport::HaveTool(tool)) GTEST_SKIP() << tool << " is not installed (dosfstools, unzip)";
    struct Case {
        const char* file;
        const char* zipped; // the image inside the zip
        api::status_t status;
        uint32_t resultStatus;
        uint64_t files;
        const char* logged; // what our check only logs
        const char* fsck;   // what fsck.fat -n says (null: nothing)
    };
    const Case cases[] = {
        {"dftt-5-fat12-daylight.dd", nullptr, api::OK, VORN::FS_CHECK_CLEAN, 2, nullptr, nullptr},
        // A label entry in the root and none in the boot sector: not an
        // error to us; fsck.fat would copy the label over.
        {"dftt-6-fat16-undel.dd", nullptr, api::OK, VORN::FS_CHECK_CLEAN, 0,
         "Volume Label entry 0 \"FAT_REC_1  \" differ with BOOT \"NO NAME    \"",
         "There is no label in boot sector, but there is volume label 'FAT_REC_1' stored in root directory"},
        // Label entries with clusters, which the FAT holds for no chain: lost
        // clusters to us. fsck.fat only minds that the two labels differ.
        {"dftt-9-fat16-label.zip", "9-fat-label/9-fat-label.dd", api::ERR_INCONSISTENT, VORN::FS_CHECK_ERRORS, 0,
         "are free but marked as used.",
         "Volume label 'LABEL2' stored in root directory and label 'LABEL1' stored in boot sector and different."},
    };
    testsupport::TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        std::string image = Fixture((std::string("fat/") + c.file).c_str());
        if (!std::filesystem::exists(image)) GTEST_SKIP() << "fixture missing: " << image;
        if (c.zipped) {
            // From here on image names the unpacked file in the temporary folder, so the zip
            // itself is not opened by the checkers.
            ASSERT_EQ(RunCommand("unzip -o -q " + Quote(image) + " -d " + Quote(dir.Path())), 0);
            image = dir / c.zipped;
        }
        std::string report;
        const int fsck = Fsck(image, &report);
        uint64_t used = 0, total = 0;
        // The counts are parsed from fsck.fat's text. ASSERT stops here if they are absent,
        // because the comparisons below would otherwise run against zeros.
        ASSERT_TRUE(FsckClusterCounts(report, &used, &total)) << report;
        if (c.fsck) {
            EXPECT_NE(report.find(c.fsck), std::string::npos) << report;
        } else {
            // Exit status 0 is required only where fsck.fat should have nothing to say. Where a
            // message is expected, the text alone decides.
            EXPECT_EQ(fsck, 0) << report;
            EXPECT_TRUE(FsckSaysNothing(report)) << report;
        }
        auto run = CheckImage(image);
        EXPECT_EQ(run->status, c.status) << run->Lines();
        EXPECT_EQ(run->result.status, c.resultStatus) << run->Lines();
        if (c.logged) {
            EXPECT_TRUE(run->Logged(c.logged)) << c.logged;
        }
        EXPECT_EQ(run->result.files, c.files);
        // Our total is two higher than fsck.fat's. That fits a count which includes FAT entries 0
        // and 1, which stand for no data cluster.
        EXPECT_EQ(run->result.totalClusters, total + 2);
        // On a damaged volume what no chain reaches is not free to fsck.fat.
        if (c.resultStatus == VORN::FS_CHECK_CLEAN) {
            EXPECT_EQ(run->result.freeClusters, total - used);
        }
    }
}

// A FAT32 volume the Linux driver filled (forensics-samples-vfat), in the
// first partition of its image: the items fls lists as allocated and the
// clusters fsck.fat counts.
TEST(FatCheckFixtures, LinuxMadeSampleMatchesFlsAndFsck) {
    const std::string sample = "/usr/share/forensics-samples/fs.vfat.xz";
    if (!std::filesystem::exists(sample)) GTEST_SKIP() << "forensics-samples-vfat is not installed";
    for (const char* tool : {"fsck.fat", "fls", "xz"})
        if (!testsupport::HaveTool(tool)) GTEST_SKIP() << tool << " is not installed (dosfstools, sleuthkit, xz-utils)";
    testsupport::TempDir dir;
    const std::string whole = dir / "whole.img", image = dir / "p1.img";
    ASSERT_EQ(RunCommand("xz -dc " + Quote(sample) + " > " + Quote(whole)), 0);
    const std::vector<uint8_t> mbr = ReadImage(whole);
    ASSERT_GE(mbr.size(), 512u);
    // The first partition entry of an MBR starts at 0x1BE, with its first sector 8 bytes in and
    // its sector count 12 bytes in. Both count 512-byte sectors, which is why dd below uses that
    // block size.
    const uint32_t start = FatGet32(mbr.data() + 0x1C6), count = FatGet32(mbr.data() + 0x1CA);
    ASSERT_EQ(RunCommand("dd if=" + Quote(whole) + " of=" + Quote(image) + " bs=512 skip=" + std::to_string(start) +
                         " count=" + std::to_string(count) + " conv=sparse status=none"),
              0);
    std::string listing;
    ASSERT_EQ(RunCommand("fls -r -f fat " + Quote(image), &listing), 0);
    uint64_t files = 0, directories = 0;
    std::istringstream in(listing);
    for (std::string line; std::getline(in, line);) {
        // fls marks deleted items with an asterisk. FAT names cannot contain one, so the test does
        // not drop a live file by mistake.
        if (line.find('*') != std::string::npos) continue; // deleted
        // The comparison yields 0 or 1, so each line adds at most one to each count.
        files += line.find("r/r ") != std::string::npos;
        directories += line.find("d/d ") != std::string::npos;
    }
    auto run = ExpectCheckersClean(image);
    EXPECT_TRUE(run->Printed("Type of the FAT is FAT32.")) << run->Lines();
    // Guards against a listing that was empty or not understood, where zero on both sides would
    // pass as a match.
    EXPECT_GT(files, 0u);
    EXPECT_EQ(run->result.files, files);
    EXPECT_EQ(run->result.directories, directories);
}

TEST(FatCheckFixtures, StopRequestAndMissingArguments) {
    const std::string image = Fixture("fat/dftt-5-fat12-daylight.dd");
    if (!std::filesystem::exists(image)) GTEST_SKIP() << "fixture missing: " << image;
    // The 0 makes the run end with a user break, where the other calls leave the argument out or
    // pass -1. A stopped check must not claim that the volume needs no repairs.
    auto stopped = CheckImage(image, {}, 0);
    EXPECT_EQ(stopped->status, api::ERR_USERBREAK);
    EXPECT_FALSE(stopped->Printed("No repairs were necessary"));

    // This memory manager serves all the direct calls below, so its statistics at the end cover
    // the refused calls as well as the full runs.
    core::TMemMgr mm{nullptr, 0};
    FatDevice dev(image);
    VORN::FsCheckOptions options{};
    VORN::FsCheckResult result{};
    // Each of the three calls leaves out one required argument: memory manager, device, then
    // options. The result pointer is not required, as the later call with null for it succeeds.
    EXPECT_EQ(VORN::CheckFat(nullptr, &dev, nullptr, nullptr, nullptr, nullptr, &options, &result),
              api::ERR_INVALIDARG);
    EXPECT_EQ(VORN::CheckFat(&mm, nullptr, nullptr, nullptr, nullptr, nullptr, &options, &result),
              api::ERR_INVALIDARG);
    EXPECT_EQ(VORN::CheckFat(&mm, &dev, nullptr, nullptr, nullptr, nullptr, nullptr, &result), api::ERR_INVALIDARG);
    // Without services of its own beyond memory the check still runs.
    EXPECT_EQ(VORN::CheckFat(&mm, &dev, nullptr, nullptr, nullptr, nullptr, &options, nullptr), api::OK);
    EXPECT_EQ(VORN::CheckFat(&mm, &dev, nullptr, nullptr, nullptr, nullptr, &options, &result), api::OK);
    EXPECT_EQ(result.status, VORN::FS_CHECK_CLEAN);
    api::MemoryStats st{};
    ASSERT_EQ(mm.GetStats(&st), api::OK);
    // Nothing may stay allocated after the calls, whether they were refused or ran to the end, so
    // a leak on either path shows up here.
    EXPECT_EQ(st.currentBytes, 0u);
}

} // namespace
