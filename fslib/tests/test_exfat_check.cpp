// The exFAT checker: clean volumes made by mkfs.exfat, by our formatter and
// by others check clean; faults written into copies of populated volumes are
// found in check mode without a write, and after the repair fsck.exfat -n is
// clean, our check is clean and every undamaged file keeps its md5 (icat).
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <cstring>
#include <functional>
#include <string>
#include <vector>
#include "exfat_test_util.h"
#include "filedigest.h"
#include "fslib/chkexfat.h"
#include "fslib/exfatentry.h"
#include "fslib/exfatformat.h"
#include "fslib/maintenance.h"
#include "maint_test_util.h"
#include "unix_test_doubles.h"

namespace {

using namespace exfattest;

// What one run of the checker left behind. The status starts as an error, so a result that was
// never filled in cannot pass for a good one.
struct CheckRun {
    api::status_t status = api::ERR_INVALIDARG;
    VORN::FsCheckResult result{};
    std::vector<std::string> lines;
    size_t writes = 0;
    // Searches line by line, so a text that spans two printed lines is not found.
    bool Said(const std::string& text) const {
        for (const std::string& l : lines)
            if (l.find(text) != std::string::npos) return true;
        return false;
    }
    std::string All() const {
        std::string s;
        for (const std::string& l : lines) s += l + "\n";
        return s;
    }
};

// With memory, the checker takes its blocks from it instead.
CheckRun Check(const std::string& img, bool repair, uint64_t bits = 0, uint32_t sectorSize = 512,
               api::IMemoryManager* memory = nullptr) {
    CheckRun r;
    // The NO_REPAIR bit also needs a writable device: with it the checker clears the dirty flag on
    // the volume although repair is off.
    FatDevice dev(img, repair || (bits & VORN::EXFAT_CHECK_NO_REPAIR), sectorSize);
    Mounted services(&dev);
    mainttest::RecordingSink sink;
    VORN::FsCheckOptions options{};
    // The option bits travel in the first eight bytes of reserved. They are copied bytewise, which
    // makes no demand on the alignment of that field.
    std::memcpy(options.reserved, &bits, 8);
    options.repair = repair ? 1 : 0;
    // A memory manager passed in replaces the one given to the checker alone. The mounted services
    // keep their own, so setting them up does not use up the allocation count of a failing
    // manager.
    r.status = VORN::CheckExFat(memory ? memory : &services.mm, &dev, &services.sm, &services.clock, &sink, nullptr,
                                &options, &r.result);
    r.lines = sink.lines;
    // Counted by the device, not taken from the checker's result, so the tests do not rely on what
    // the checker says about itself.
    r.writes = dev.writes.size();
    return r;
}

// --- where things are on an image --------------------------------------------------------------

struct Geometry {
    uint64_t fat = 0, heap = 0;
    uint32_t clusterShift = 0, root = 0;
    // The heap starts with cluster 2, so Cluster(2) is heap itself and, with 4 KiB clusters,
    // Cluster(3000) is heap + 2998 * 4096. Values below 2 would wrap in the 32-bit subtraction.
    uint64_t Cluster(uint32_t c) const { return heap + (uint64_t(c - 2) << clusterShift); }
};

// Turns the boot sector's sector offsets into bytes with a factor of 512, so it fits images with
// 512-byte sectors; the 4 KiB one made below is never passed here. The cluster shift is the sum of
// two logarithms: 9 for the sector and 3 for eight sectors per cluster give 12.
Geometry GeometryOf(const std::string& img) {
    const std::vector<uint8_t> b = ReadRange(img, 0, 512);
    Geometry g;
    g.fat = uint64_t(VORN::ExGet32(b.data() + VORN::EXFAT_BS_FAT_OFFSET)) * 512;
    g.heap = uint64_t(VORN::ExGet32(b.data() + VORN::EXFAT_BS_HEAP_OFFSET)) * 512;
    g.clusterShift = b[VORN::EXFAT_BS_SECTOR_SHIFT] + b[VORN::EXFAT_BS_CLUSTER_SHIFT];
    g.root = VORN::ExGet32(b.data() + VORN::EXFAT_BS_ROOT_CLUSTER);
    return g;
}

// Device offset of the slot of type in the first cluster of a directory whose
// set carries name (an empty name: the first slot of that type).
uint64_t FindSlot(const std::string& img, uint32_t dirCluster, uint8_t type, const std::string& name = "") {
    const Geometry g = GeometryOf(img);
    const uint64_t base = g.Cluster(dirCluster);
    const std::vector<uint8_t> d = ReadRange(img, base, 1u << g.clusterShift);
    for (size_t off = 0; off + 32 <= d.size(); off += 32) {
        if (d[off] != type) continue;
        if (name.empty()) return base + off;
        std::string n;
        // The name entry is the third of the set, at off + 64, and its characters begin two bytes
        // in. They are UTF-16, so taking each second byte is enough for ASCII. One name entry
        // holds 15 characters, which the names used here do not exceed.
        for (size_t k = 0; k < name.size() && off + 66 + 2 * k < d.size(); ++k) n += char(d[off + 66 + 2 * k]);
        // The length in the stream entry rules out longer names that merely begin with the wanted
        // one. Reading it stays in range, because n can equal name only if the characters behind
        // that entry were in range too.
        if (n == name && d[off + 32 + VORN::EXFAT_SE_NAME_LENGTH] == name.size()) return base + off;
    }
    ADD_FAILURE() << "no slot " << std::hex << int(type) << " " << name;
    return 0;
}

// Recomputes the checksum after a set was edited, so that a test's damage is the edited field
// alone and not a checksum error as well. An exFAT set has at most 18 secondary entries behind its
// first, hence the 19 entries read; the second byte tells how many count.
void FixSetChecksum(const std::string& img, uint64_t set) {
    std::vector<uint8_t> e = ReadRange(img, set, 32 * 19);
    const uint32_t n = e[1];
    // The first entry is marked as such because it contains the checksum field itself, bytes 2 and
    // 3, which the sum leaves out.
    uint16_t sum = VORN::ExFatChecksumEntry(0, e.data(), true);
    for (uint32_t i = 1; i <= n; ++i) sum = VORN::ExFatChecksumEntry(sum, e.data() + 32 * i, false);
    WriteRange(img, set + 2, {uint8_t(sum), uint8_t(sum >> 8)});
}

// FAT entries are four bytes each and indexed by cluster number directly, without the offset of 2
// that the heap and the bitmap use.
void PutFat(const std::string& img, uint32_t cluster, uint32_t value) {
    std::vector<uint8_t> v(4);
    VORN::ExPut32(v.data(), value);
    WriteRange(img, GeometryOf(img).fat + 4ull * cluster, v);
}

// Turns a contiguous file into one with a FAT chain of the same clusters.
uint32_t Chain(const std::string& img, uint64_t set, uint32_t* count) {
    std::vector<uint8_t> s = ReadRange(img, set + 32, 32);
    const uint32_t first = VORN::ExGet32(s.data() + VORN::EXFAT_SE_FIRST);
    const uint64_t length = VORN::ExGet64(s.data() + VORN::EXFAT_SE_LENGTH);
    *count = uint32_t((length + (1u << GeometryOf(img).clusterShift) - 1) >> GeometryOf(img).clusterShift);
    // The file must be contiguous, as cluster k is taken to be first + k. For 9000 bytes in 4 KiB
    // clusters the count is 3: f points to f + 1, that to f + 2, and the last entry gets the end
    // mark 0xFFFFFFFF.
    for (uint32_t k = 0; k < *count; ++k) PutFat(img, first + k, k + 1 == *count ? 0xFFFFFFFF : first + k + 1);
    // Keeping just the allocation flag drops the mark for a contiguous file, so readers now follow
    // the FAT. The stream entry belongs to the set, so the set's checksum has to be renewed
    // afterwards.
    s[VORN::EXFAT_SE_FLAGS] = VORN::EXFAT_SF_ALLOC;
    WriteRange(img, set + 32, s);
    FixSetChecksum(img, set);
    return first;
}

// Marks a run of clusters as used or free in the allocation bitmap without touching the FAT or a
// directory. Bit 0 stands for cluster 2, so cluster 3000 is bit 2998: byte 374, bit 6. The
// bitmap's own clusters are taken to be contiguous.
void SetBitmapBits(const std::string& img, uint32_t first, uint32_t count, bool used) {
    const Geometry g = GeometryOf(img);
    const uint64_t entry = FindSlot(img, g.root, VORN::EXFAT_ENTRY_BITMAP);
    const uint32_t bitmap = VORN::ExGet32(ReadRange(img, entry + 20, 4).data());
    for (uint32_t c = first; c < first + count; ++c) {
        const uint64_t at = g.Cluster(bitmap) + (c - 2) / 8;
        std::vector<uint8_t> byte = ReadRange(img, at, 1);
        byte[0] = used ? uint8_t(byte[0] | 1u << ((c - 2) % 8)) : uint8_t(byte[0] & ~(1u << ((c - 2) % 8)));
        WriteRange(img, at, byte);
    }
}

// icat's md5 of each path (by the inodes fls gives); "missing" for a path fls does not list.
std::map<std::string, std::string> Md5s(const std::string& img, const std::vector<std::string>& paths) {
    std::map<std::string, std::string> out;
    // Each wanted path gets an entry up front, so a file that vanished compares as "missing" and
    // not as an empty string.
    for (const std::string& p : paths) out[p] = "missing";
    for (const std::string& line : FlsPaths(img)) {
        const size_t tab = line.find('\t');
        if (tab == std::string::npos || !out.count(line.substr(tab + 1))) continue;
        // The inode text lies between the first space and the first colon of the line, and the
        // path follows the tab.
        const size_t space = line.find(' '), colon = line.find(':');
        out[line.substr(tab + 1)] = IcatMd5(img, line.substr(space + 1, colon - space - 1));
    }
    return out;
}

class ExFatCheck : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string missing = ToolsMissing();
        if (!missing.empty()) GTEST_SKIP() << missing;
    }
    // mkfs.exfat's volume filled by our writer: two files and a directory in the root.
    std::string Populated(const std::string& name) {
        const std::string img = dir / name;
        // The numbers in the fault table depend on these 4 KiB clusters: victim.bin's 9000 bytes
        // take three of them.
        EXPECT_TRUE(MakeExFat(img, 16 << 20, "-c 4K -L check"));
        FatDevice dev(img, true);
        // Declared after the device, so it is destroyed first and never outlives the device it
        // works on.
        Mounted m(&dev);
        EXPECT_EQ(m.status, api::OK);
        // EXPECT_EQ does not end the function, so a failed mount has to leave here before the root
        // directory is used.
        if (m.status) return img;
        VORN::CDirExFat* root = m.Root();
        EXPECT_EQ(WriteFile(root, "keep.bin", Pattern(10000, 1)), api::OK);
        EXPECT_EQ(WriteFile(root, "victim.bin", Pattern(9000, 2)), api::OK);
        VORN::CDir* sub = nullptr;
        EXPECT_EQ(root->CreateDir(1, "sub", 3, &sub), api::OK);
        if (sub) {
            EXPECT_EQ(WriteFile(sub, "inner.txt", Pattern(5000, 3)), api::OK);
            EXPECT_EQ(root->CloseDir(sub), api::OK);
        }
        return img;
    }
    testsupport::TempDir dir;
};

// --- clean volumes ------------------------------------------------------------------------------

TEST_F(ExFatCheck, CleanVolumesOfOthersAndOursCheckClean) {
    struct Source {
        std::string title, path;
        uint32_t sectorSize;
    };
    std::vector<Source> sources;
    ASSERT_TRUE(MakeExFat(dir / "mkfs.img", 32 << 20, "-L clean"));
    sources.push_back({"mkfs.exfat", dir / "mkfs.img", 512});
    BC_SKIP_WITHOUT_FIXTURE(Fixture());
    ASSERT_EQ(RunCommand("cp " + Quote(Fixture()) + " " + Quote(dir / "go.img")), 0);
    sources.push_back({"goexfat fixture", dir / "go.img", 512});
    if (!UnpackSample(kForensicsExFat, dir / "fx.img")) GTEST_SKIP() << "forensics-samples-exfat is not installed";
    if (!UnpackSample(kForensicsMultiple, dir / "fm.img")) GTEST_SKIP() << "forensics-samples-multiple is not installed";
    sources.push_back({"forensics exfat", dir / "fx.img", 512});
    sources.push_back({"forensics multiple", dir / "fm.img", 512});
    sources.push_back({"populated", Populated("pop.img"), 512});
    // Ours: exFAT with 4 KiB sectors and TexFAT.
    VORN::ExFatFormatOptions texfat{};
    texfat.texFat = 1;
    const struct {
        const char* name;
        uint32_t sectorSize;
        const VORN::ExFatFormatOptions* options;
    } ours[] = {{"ours-4k.img", 4096, nullptr}, {"ours-tex.img", 512, &texfat}};
    for (const auto& o : ours) {
        ASSERT_TRUE(testsupport::MakeImage(dir / o.name, 32 << 20));
        FatDevice dev(dir / o.name, true, o.sectorSize);
        // The image is still blank, so its mount status is not looked at; the object only supplies
        // mm, sm and clock to the formatter.
        Mounted services(&dev);
        ASSERT_EQ(VORN::FormatExFat(&services.mm, &dev, &services.sm, &services.clock, nullptr, nullptr,
                                    uint16_t(o.sectorSize), 4096, 1, "ours", 4, nullptr, o.options),
                  api::OK);
        sources.push_back({o.name, dir / o.name, o.sectorSize});
    }
    for (const Source& s : sources) {
        SCOPED_TRACE(s.title);
        // The repair run on a clean volume must not write either, so both runs see the same image.
        for (bool repair : {false, true}) {
            const CheckRun r = Check(s.path, repair, 0, s.sectorSize);
            EXPECT_EQ(r.status, api::OK) << r.All();
            EXPECT_EQ(r.result.status, VORN::FS_CHECK_CLEAN) << r.All();
            EXPECT_EQ(r.writes, 0u) << "repair " << repair;
            EXPECT_TRUE(r.Said("File and folder verification is complete.")) << r.All();
            // Holds for an empty volume too, because the root directory is counted as a directory.
            EXPECT_GT(r.result.files + r.result.directories, 0u);
        }
    }
}

// --- faults and their repair --------------------------------------------------------------------

struct Fault {
    const char* title;
    std::function<void(const std::string&)> damage;
    std::vector<const char*> lines; // each must be printed, in both modes
    bool fsckSees;                  // fsck.exfat -n reports the damaged image
    bool victimKept;                // victim.bin reads the same after the repair
    bool recovered;                 // the repair makes found.000/file0000.chk
};

// Each fault goes into a fresh copy of one populated volume. The copy is checked without repair,
// which must report errors and write nothing, then repaired, then judged by fsck.exfat, by a
// second check and by the md5 sums taken before the damage.
TEST_F(ExFatCheck, FaultsAreFoundWithoutWritesAndRepairedClean) {
    const std::string pristine = Populated("pristine.img");
    const std::vector<std::string> paths = {"keep.bin", "victim.bin", "sub/inner.txt", "found.000/file0000.chk"};
    const auto before = Md5s(pristine, paths);
    const Geometry g = GeometryOf(pristine);
    // Gives the device offset of a file's entry set in the root directory. The helper after it
    // reads the first cluster from the set's stream entry, 32 bytes further on.
    auto set = [&](const std::string& img, const std::string& name) {
        return FindSlot(img, g.root, VORN::EXFAT_ENTRY_FILE, name);
    };
    auto first = [&](const std::string& img, const std::string& name) {
        return VORN::ExGet32(ReadRange(img, set(img, name) + 32 + VORN::EXFAT_SE_FIRST, 4).data());
    };
    const Fault faults[] = {
        {"bad set checksum",
         [&](const std::string& img) {
             const uint64_t s = set(img, "victim.bin");
             // The exclusive-or with a nonzero value changes the byte whatever it held, so the
             // stored checksum is sure to be wrong.
             WriteRange(img, s + 2, {uint8_t(ReadRange(img, s + 2, 1)[0] ^ 0x5A)});
         },
         {"Entry type 85. Checksum failed.", "Recovered 1 orphans."}, true, false, true},
        {"chain pointing back is cut at the pointing cluster",
         [&](const std::string& img) {
             uint32_t n = 0;
             const uint32_t f = Chain(img, set(img, "victim.bin"), &n);
             // The third cluster points back to the first. Cutting the chain there leaves 3 * 4096
             // = 0x3000 bytes, enough for the file's 9000, so its contents survive.
             PutFat(img, f + n - 1, f);
         },
         {"points to previous. Truncate at 0x3000."}, true, true, false},
        {"cross-linked chains: the later file is truncated",
         [&](const std::string& img) {
             uint32_t n = 0;
             const uint32_t keep = Chain(img, set(img, "keep.bin"), &n);
             const uint32_t victim = Chain(img, set(img, "victim.bin"), &n);
             // The second cluster of victim.bin now leads into the second of keep.bin. The third
             // one of victim.bin is left with no owner, which is why the repair recovers a file.
             PutFat(img, victim + 1, keep + 1);
         },
         {"Cross link detected at cluster 0x", "Cleaning up minor inconsistencies on the drive."}, true, false, true},
        {"contiguous file past the last cluster",
         [&](const std::string& img) {
             const uint64_t s = set(img, "victim.bin");
             const uint32_t count = VORN::ExGet32(ReadRange(img, VORN::EXFAT_BS_CLUSTER_COUNT, 4).data());
             std::vector<uint8_t> v(4);
             // Cluster numbers start at 2, so count + 1 is the last valid one. Just the first
             // 0x1000 bytes of the 0x2328 (9000) fit in, and the three clusters that really hold
             // the data become lost.
             VORN::ExPut32(v.data(), count + 1); // the last cluster; the file needs three
             WriteRange(img, s + 32 + VORN::EXFAT_SE_FIRST, v);
             FixSetChecksum(img, s);
         },
         {"is out of volume.", "Truncate stream size 0x2328 at 0x1000."}, true, false, true},
        {"lost 3-cluster run",
         [&](const std::string& img) { SetBitmapBits(img, 3000, 3, true); },
         {"Free clusters 0xbb8 - 0xbba marked as used.", "Correcting volume bitmap.", "Recovering lost files.",
          "Recovered 1 orphans."},
         false, true, true},
        {"used cluster marked free",
         [&](const std::string& img) { SetBitmapBits(img, first(img, "keep.bin"), 1, false); },
         {"Used cluster 0x", "marked as free.", "Correcting volume bitmap."}, true, true, false},
        {"damaged main boot sector",
         [&](const std::string& img) { WriteRange(img, 3, {'N', 'O', 'P', 'E'}); },
         {"Updating primary boot from backup boot."}, true, true, false},
        {"backup boot region differs",
         [&](const std::string& img) {
             // The backup boot region starts at sector 12. With its checksum renewed below, it is
             // valid by itself and differs from the main region only in the serial number.
             WriteRange(img, 12 * 512 + VORN::EXFAT_BS_SERIAL, {1, 2, 3, 4});
             FixRegionChecksum(img, 12, 512);
         },
         {"Updating backup boot from primary boot."}, false, true, false},
        {"missing upcase table",
         [&](const std::string& img) { WriteRange(img, FindSlot(img, g.root, VORN::EXFAT_ENTRY_UPCASE), {0x02}); },
         {"The upcase file content is incorrect.", "Creating file upcase."}, true, true, true},
        {"missing bitmap",
         [&](const std::string& img) { WriteRange(img, FindSlot(img, g.root, VORN::EXFAT_ENTRY_BITMAP), {0x01}); },
         {"0 bitmap entries found instead of 1.", "Creating volume bitmap."}, true, true, false},
        {"directory with FirstCluster 0",
         [&](const std::string& img) {
             const uint64_t s = set(img, "sub");
             // The set of "sub" has three entries: file, stream and name. With no first cluster
             // the folder cannot be read, so its entries are reset and the contents come back as
             // lost clusters.
             WriteRange(img, s + 32 + VORN::EXFAT_SE_FIRST, {0, 0, 0, 0});
             FixSetChecksum(img, s);
         },
         {"Reset 3 entries at off", "(sub) in directory \"/\"."}, true, true, true},
        {"bytes after the end marker",
         [&](const std::string& img) {
             const uint64_t end = FindSlot(img, g.root, 0x00);
             // Two slots past the end marker, so the marker and one more slot stay as they were
             // and the stray type byte stands alone in the tail.
             WriteRange(img, end + 64, {0x85});
         },
         {"Reset tail ["}, false, true, false},
    };
    for (const Fault& f : faults) {
        SCOPED_TRACE(f.title);
        const std::string img = dir / "damaged.img";
        ASSERT_EQ(RunCommand("cp --sparse=always " + Quote(pristine) + " " + Quote(img)), 0);
        f.damage(img);
        std::string report;
        if (f.fsckSees) {
            EXPECT_NE(Fsck(img, &report), 0) << "fsck.exfat did not see it";
        }
        const CheckRun check = Check(img, false);
        EXPECT_EQ(check.status, api::OK) << check.All();
        EXPECT_EQ(check.result.status, VORN::FS_CHECK_ERRORS) << check.All();
        EXPECT_EQ(check.writes, 0u);
        const CheckRun repair = Check(img, true);
        EXPECT_EQ(repair.status, api::OK) << repair.All();
        EXPECT_EQ(repair.result.status, VORN::FS_CHECK_REPAIRED) << repair.All();
        for (const char* line : f.lines) EXPECT_TRUE(repair.Said(line)) << line << "\n" << repair.All();
        EXPECT_EQ(Fsck(img, &report), 0) << report << repair.All();
        const CheckRun again = Check(img, false);
        EXPECT_EQ(again.result.status, VORN::FS_CHECK_CLEAN) << again.All();
        auto after = Md5s(img, paths);
        EXPECT_EQ(after["keep.bin"], before.at("keep.bin"));
        // This fault removes the folder that holds inner.txt, so the file has no path left to
        // compare. The title is made a std::string because comparing the char pointers would
        // compare addresses.
        if (std::string(f.title) != "directory with FirstCluster 0") {
            EXPECT_EQ(after["sub/inner.txt"], before.at("sub/inner.txt"));
        }
        if (f.victimKept) {
            EXPECT_EQ(after["victim.bin"], before.at("victim.bin"));
        }
        // Compares in both directions: a recovered file that appears where none is expected fails
        // as well.
        EXPECT_EQ(after["found.000/file0000.chk"] != "missing", f.recovered);
    }
}

// Whichever allocation fails, a check that answers done has found the
// cross-link: a mark its cluster bitmap lost for want of memory must not hide
// the first owner of the shared clusters (a repair would then keep them shared).
// The shared cluster is keep.bin's second, or its only one: then the mark that
// needs memory is the shared cluster's own.
TEST_F(ExFatCheck, CrossLinkIsFoundOrTheCheckFailsShortOfMemory) {
    struct Layout {
        const char* name;
        uint32_t keepBytes;
        uint32_t victimAt; // victim's cluster index that is sent into keep.bin
        uint32_t keepAt;   // keep.bin's cluster index it is sent to
    };
    // With 512-byte clusters victim.bin has 18. In the second layout its index 16, the 17th, leads
    // to keep.bin's single cluster, which ends the chain as the 18th. The chain length thus still
    // fits the file size, and the shared cluster is the sole fault.
    const Layout layouts[] = {{"second cluster", 10000, 1, 1}, {"only cluster", 500, 16, 0}};
    for (const Layout& l : layouts) {
        SCOPED_TRACE(l.name);
        // 512-byte clusters and a filler deleted again: both files lie alone in
        // the checker's second bitmap fragment (from cluster 32768), so the first
        // mark of keep.bin needs memory.
        const std::string img = dir / "crossed.img";
        ASSERT_TRUE(MakeExFat(img, 64 << 20, "-c 512 -L check"));
        {
            // The inner block unmounts the volume before the helpers below edit the image
            // directly.
            FatDevice dev(img, true);
            Mounted m(&dev);
            ASSERT_EQ(m.status, api::OK);
            // 17 MiB are 34816 clusters of 512 bytes, enough to push the two files that follow
            // past cluster 32768.
            ASSERT_EQ(WriteFile(m.Root(), "filler.bin", std::string(17 << 20, 'f')), api::OK);
            ASSERT_EQ(WriteFile(m.Root(), "keep.bin", Pattern(l.keepBytes, 1)), api::OK);
            ASSERT_EQ(WriteFile(m.Root(), "victim.bin", Pattern(9000, 2)), api::OK);
            ASSERT_EQ(m.Root()->Unlink(1, "filler.bin", 10, nullptr), api::OK);
        }
        const Geometry g = GeometryOf(img);
        uint32_t n = 0;
        const uint32_t keep = Chain(img, FindSlot(img, g.root, VORN::EXFAT_ENTRY_FILE, "keep.bin"), &n);
        const uint32_t victim = Chain(img, FindSlot(img, g.root, VORN::EXFAT_ENTRY_FILE, "victim.bin"), &n);
        PutFat(img, victim + l.victimAt, keep + l.keepAt);
        uint64_t failures = 0;
        bool injected = true;
        // Round k lets the k-th allocation of the checker fail. The loop ends with the first run
        // that makes fewer than k allocations, since nothing failed in it; 5000 merely bounds the
        // loop.
        for (uint64_t k = 1; injected && k < 5000; ++k) {
            unixtest::FailingMemory mm;
            mm.failAt = k;
            const CheckRun r = Check(img, false, 0, 512, &mm);
            // Set before the status is looked at, because the continue below would otherwise skip
            // it and the loop could not end on such a round.
            injected = mm.allocations >= k;
            EXPECT_EQ(r.writes, 0u) << k;
            // Giving up with an error is a valid answer to a failed allocation. What may not
            // happen is an OK that leaves out the cross-link.
            if (r.status != api::OK) {
                ++failures;
                continue;
            }
            EXPECT_EQ(r.result.status, VORN::FS_CHECK_ERRORS) << k << "\n" << r.All();
            EXPECT_TRUE(r.Said("Cross link detected at cluster 0x")) << k << "\n" << r.All();
        }
        // Shows that the loop ended because the failure points ran out and not because it reached
        // its bound.
        EXPECT_FALSE(injected);
        EXPECT_GT(failures, 0u);
    }
}

TEST_F(ExFatCheck, LostClustersBecomeOneFileOrStayUnrecoveredWithOptionBit1) {
    const std::string img = Populated("lost.img");
    const std::string copy = dir / "lost2.img";
    SetBitmapBits(img, 3000, 3, true);
    // Copied after the bitmap was changed but before the data is written, so both images have the
    // same lost run and just the first has known contents.
    ASSERT_EQ(RunCommand("cp --sparse=always " + Quote(img) + " " + Quote(copy)), 0);
    // Fills the three clusters exactly. A recovered file has no record of its old length and takes
    // whole clusters, so its md5 can match only if the data does too.
    const std::string data = Pattern(3 * 4096, 9);
    WriteRange(img, GeometryOf(img).Cluster(3000), std::vector<uint8_t>(data.begin(), data.end()));
    const CheckRun r = Check(img, true);
    ASSERT_EQ(r.result.status, VORN::FS_CHECK_REPAIRED) << r.All();
    FatDevice dev(img, false);
    Mounted m(&dev);
    ASSERT_EQ(m.status, api::OK);
    VORN::FSObjectInfo info{};
    VORN::CDir* found = nullptr;
    ASSERT_EQ(m.Root()->OpenDir(1, "found.000", 9, &found), api::OK);
    ASSERT_EQ(found->GetObjectInfo(1, "file0000.chk", 12, &info), api::OK);
    EXPECT_EQ(info.dataSize, 3u * 4096);
    (void)m.Root()->CloseDir(found);
    EXPECT_EQ(Md5s(img, {"found.000/file0000.chk"})["found.000/file0000.chk"],
              testsupport::DigestHex(EVP_md5(), data));

    // With this bit the repair just frees the three clusters in the bitmap: the run is still
    // reported, but no found.000 is made.
    const CheckRun skip = Check(copy, true, VORN::EXFAT_CHECK_SKIP_LOST);
    EXPECT_EQ(skip.result.status, VORN::FS_CHECK_REPAIRED);
    EXPECT_TRUE(skip.Said("Free clusters 0xbb8 - 0xbba marked as used.")) << skip.All();
    EXPECT_FALSE(skip.Said("Recovering lost files."));
    std::string report;
    EXPECT_EQ(Fsck(copy, &report), 0) << report;
    EXPECT_EQ(Md5s(copy, {"found.000"})["found.000"], "missing");
}

TEST_F(ExFatCheck, DirtyFlagIsReportedAndClearedOnRequest) {
    const std::string img = Populated("dirty.img");
    // The boot checksum needs no renewal here, since exFAT leaves the volume flags out of it.
    WriteRange(img, VORN::EXFAT_BS_FLAGS, {VORN::EXFAT_FLAG_DIRTY});
    const CheckRun check = Check(img, false);
    EXPECT_TRUE(check.Said("Volume is marked as dirty."));
    // The dirty flag alone is no error: a check without repair mentions it, answers clean and
    // leaves it set.
    EXPECT_EQ(check.result.status, VORN::FS_CHECK_CLEAN);
    EXPECT_EQ(check.writes, 0u);
    EXPECT_EQ(ReadRange(img, VORN::EXFAT_BS_FLAGS, 1)[0], VORN::EXFAT_FLAG_DIRTY);
    // Repair stays off, yet the flag is cleared on the volume, so this is the one run without
    // repair here that needs a writable device.
    const CheckRun clear = Check(img, false, VORN::EXFAT_CHECK_NO_REPAIR);
    EXPECT_EQ(clear.result.status, VORN::FS_CHECK_CLEAN);
    EXPECT_EQ(ReadRange(img, VORN::EXFAT_BS_FLAGS, 1)[0], 0);
    std::string report;
    EXPECT_EQ(Fsck(img, &report), 0) << report;
}

TEST_F(ExFatCheck, CheckFrontEndChecksExFat) {
    const std::string img = Populated("front.img");
    FatDevice dev(img, false);
    Mounted services(&dev);
    mainttest::RecordingSink sink;
    VORN::FsCheckResult result{};
    ASSERT_EQ(VORN::CheckVolume(VORN::FS_TYPE_EXFAT, &services.mm, &services.sm, &dev, &services.clock, &sink,
                                nullptr, nullptr, "vol", &result),
              api::OK);
    EXPECT_EQ(result.status, VORN::FS_CHECK_CLEAN);
    // The three files are keep.bin, victim.bin and sub/inner.txt. The two directories are "sub"
    // and the root, which is counted as well.
    EXPECT_EQ(result.files, 3u);
    EXPECT_EQ(result.directories, 2u);
    EXPECT_EQ(result.clusterSize, 4096u);
}

TEST_F(ExFatCheck, ForeignVolumeIsNotExFat) {
    const std::string img = dir / "zero.img";
    ASSERT_TRUE(testsupport::MakeImage(img, 4 << 20));
    // Runs with repair on, so the zero write count below shows that a volume the checker does not
    // recognise is left untouched even then.
    const CheckRun r = Check(img, true);
    EXPECT_EQ(r.status, api::ERR_NOTRECOGNIZED);
    EXPECT_TRUE(r.Said("This is not an exFAT volume."));
    EXPECT_EQ(r.writes, 0u);
}

} // namespace
