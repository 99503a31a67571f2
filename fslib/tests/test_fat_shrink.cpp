// Shrinking FAT volumes: images made by mkfs.fat and filled by mtools
// (nested folders, long names, files whose clusters lie near the end) are
// shrunk through code 34 and cut to the new size, then checked by fsck.fat,
// read back by mtype and measured by minfo. Code 33's answers are checked
// against what the FAT of the image says of its used clusters.
#include <gtest/gtest.h>
#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <vector>
#include "api/status_fs.h"
#include "fat_check_util.h"
#include "fat_test_util.h"
#include "maint_test_util.h"

namespace {

using namespace fattest;

// What the image itself says, read without our volume code.
struct Layout {
    uint32_t bps = 0, spc = 0, firstData = 0, total = 0, clusters = 0, fats = 0;
    int bits = 0;
    std::vector<uint32_t> fat; // entries 0 .. clusters + 1

    uint32_t LastUsed() const {
        uint32_t last = 1;
        for (uint32_t c = 2; c < fat.size(); ++c)
            if (fat[c]) last = c;
        return last;
    }
    // Cluster numbers 0 and 1 count as used, as in the allocation bitmap.
    uint32_t UsedCount() const {
        uint32_t used = 2;
        for (uint32_t c = 2; c < fat.size(); ++c) used += fat[c] != 0;
        return used;
    }
    uint64_t Bytes(uint64_t clusterCount) const { return clusterCount * bps * spc + uint64_t(firstData) * bps; }
};

Layout ReadLayout(const std::string& image) {
    Layout l;
    const std::vector<uint8_t> d = ReadImage(image);
    if (d.size() < 512) return l;
    const uint8_t* b = d.data();
    l.bps = VORN::FatGet16(b + 11);
    l.spc = b[13];
    const uint32_t reserved = VORN::FatGet16(b + 14);
    l.fats = b[16];
    const uint32_t rootEntries = VORN::FatGet16(b + 17);
    uint32_t fatSectors = VORN::FatGet16(b + 22);
    if (!fatSectors) fatSectors = VORN::FatGet32(b + 36);
    l.total = VORN::FatGet16(b + 19) ? VORN::FatGet16(b + 19) : VORN::FatGet32(b + 32);
    l.firstData = reserved + l.fats * fatSectors + (rootEntries * 32 + l.bps - 1) / l.bps;
    l.clusters = (l.total - l.firstData) / l.spc;
    l.bits = l.clusters < 4085 ? 12 : l.clusters < 65525 ? 16 : 32;
    const uint8_t* f = b + uint64_t(reserved) * l.bps;
    for (uint32_t c = 0; c < l.clusters + 2; ++c) {
        uint32_t v;
        if (l.bits == 12) {
            const uint32_t w = VORN::FatGet16(f + c + c / 2);
            v = c & 1 ? w >> 4 : w & 0xFFF;
        } else if (l.bits == 16) {
            v = VORN::FatGet16(f + 2 * c);
        } else {
            v = VORN::FatGet32(f + 4 * c) & 0x0FFFFFFF;
        }
        l.fat.push_back(v);
    }
    return l;
}

// The record of code 34.
struct ShrinkInput {
    api::IMessage* sink;
    uint64_t reserved;
    uint64_t size;
};

class FatShrink : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* tool : {"mkfs.fat", "fsck.fat", "mcopy", "mtype", "minfo", "mmd", "mdel"})
            if (!testsupport::HaveTool(tool)) GTEST_SKIP() << tool << " is not installed (dosfstools, mtools)";
    }

    bool Put(const std::string& image, const std::string& name, size_t size, unsigned seed) {
        const std::string host = dir / ("h" + std::to_string(seed));
        files[name] = HostFile(host, size, seed);
        return Mcopy(image, host, name);
    }
    bool Mmd(const std::string& image, const std::string& name) {
        return RunCommand("mmd -i " + Quote(image) + " " + Quote("::" + name)) == 0;
    }
    bool Mdel(const std::string& image, const std::string& name) {
        files.erase(name);
        return RunCommand("mdel -i " + Quote(image) + " " + Quote("::" + name)) == 0;
    }

    // A volume whose later folders and files lie near its end: a filler
    // takes most of it first and is deleted at the end, so the space below
    // them is free. fill is the filler's share of the volume in percent.
    std::string Filled(uint64_t size, const std::string& options, unsigned fill) {
        const std::string image = dir / "v.img";
        files.clear();
        if (!MakeFat(image, size, options)) return {};
        if (!Mmd(image, "/Documents") || !Put(image, "/Documents/early report.txt", 7000, 1) ||
            !Put(image, "/ROOT1.DAT", 1500, 2) || !Mmd(image, "/Documents/Deep folder with a long name"))
            return {};
        if (!Put(image, "/FILLER.BIN", size_t(size / 100 * fill), 3)) return {};
        if (!Mmd(image, "/Late folder") || !Mmd(image, "/Late folder/nested one") ||
            !Mmd(image, "/Late folder/nested one/and deeper") ||
            !Put(image, "/Late folder/nested one/and deeper/a rather long file name.bin", 30000, 4) ||
            !Put(image, "/Late folder/small.txt", 100, 5) ||
            !Put(image, "/Documents/Deep folder with a long name/late data.bin", 45000, 6) ||
            !Put(image, "/Late folder/pagefile.sys", 5000, 7) || !Put(image, "/PAGEFILE.SYS", 9000, 8) ||
            !Put(image, "/late root file with long name.bin", 70000, 9))
            return {};
        // Many entries make the folders span several clusters (the FAT32 root too).
        for (unsigned i = 0; i < 40; ++i)
            if (!Put(image, "/Late folder/entry number " + std::to_string(i) + ".txt", 10 + i, 100 + i)) return {};
        for (unsigned i = 0; i < 24; ++i)
            if (!Put(image, "/root entry with a long name " + std::to_string(i) + ".txt", 700 + i, 200 + i)) return {};
        if (!Mdel(image, "/FILLER.BIN")) return {};
        return image;
    }

    // Mounts the image, runs code 34 with the size and unmounts.
    // The log and the sink's lines go to log.
    api::status_t Shrink(const std::string& image, uint64_t size, std::string* log = nullptr) {
        FatDevice dev(image, true);
        const Width* w = MountingWidth(&dev);
        if (!w) return api::ERR_NOTRECOGNIZED;
        Mounted m(&dev, w->factory);
        if (m.status) return m.status;
        mainttest::RecordingSink sink;
        ShrinkInput in{&sink, 0, size};
        const api::status_t st = m.fs->OnFsShrink(&in, sizeof(in));
        if (log) {
            std::lock_guard<std::mutex> g(m.cap.stream.lock);
            for (const std::string& l : m.cap.stream.lines) *log += l + "\n";
            for (const std::string& l : sink.lines) *log += l + "\n";
        }
        return st;
    }

    uint64_t Query(const std::string& image, const uint64_t* flags) {
        FatDevice dev(image);
        const Width* w = MountingWidth(&dev);
        if (!w) return 0;
        Mounted m(&dev, w->factory);
        uint64_t answer = 0;
        EXPECT_EQ(m.fs->OnQueryFsShrink(flags, flags ? 8 : 0, &answer), api::OK);
        return answer;
    }

    // The image cut to size is clean for fsck.fat and our checker, holds
    // every file as written, and minfo reports its new sector count.
    void Verify(const std::string& image, uint64_t size, const std::vector<std::string>& dropped = {}) {
        ASSERT_EQ(RunCommand("truncate -s " + std::to_string(size) + " " + Quote(image)), 0);
        ExpectCheckersClean(image);
        for (const auto& [name, data] : files) {
            bool skip = false;
            for (const std::string& d : dropped) skip = skip || d == name;
            std::string read;
            EXPECT_EQ(RunCommand("mtype -i " + Quote(image) + " " + Quote("::" + name), &read), 0) << name;
            if (!skip) {
                EXPECT_TRUE(read == data) << name << ": " << read.size() << " bytes read, " << data.size();
            }
        }
        std::string info;
        ASSERT_EQ(RunCommand("minfo -i " + Quote(image), &info), 0);
        const uint64_t sectors = size / 512;
        const std::string want = (sectors < 0x10000 ? "small size: " : "big size: ") + std::to_string(sectors) + " sectors";
        EXPECT_NE(info.find(want), std::string::npos) << want << "\n" << info;
    }

    testsupport::TempDir dir;
    std::map<std::string, std::string> files;
};

struct Kind {
    const char* title;
    uint64_t size;
    const char* options;
};
const Kind kKinds[] = {{"FAT12", 3 << 20, "-F 12 -s 2"}, {"FAT16", 24 << 20, "-F 16 -s 2"},
                       {"FAT32", 48 << 20, "-F 32 -s 1"}};

TEST_F(FatShrink, QueryAnswersWhatTheUsedClustersImply) {
    for (const Kind& k : kKinds) {
        SCOPED_TRACE(k.title);
        const std::string image = Filled(k.size, k.options, 60);
        ASSERT_FALSE(image.empty());
        const Layout l = ReadLayout(image);
        const uint32_t minCount = l.bits == 32 ? 65525 : l.bits == 16 ? 4085 : 2;
        // Only the free tail: the last used cluster stays.
        uint64_t tail = std::max<uint64_t>(l.LastUsed() + 1, minCount + 2) - 2;
        const uint64_t tailOnly = 1;
        EXPECT_EQ(Query(image, nullptr), l.Bytes(tail));
        EXPECT_EQ(Query(image, &tailOnly), l.Bytes(tail));
        // Everything may move: the used clusters and 1 %, at least the type's smallest count.
        const uint64_t used = l.UsedCount();
        uint64_t d = used + used / 100;
        if (used < minCount) d = std::max<uint64_t>(d, l.bits == 32 ? 4085 : minCount);
        const uint64_t zero = 0;
        EXPECT_EQ(Query(image, &zero), l.Bytes(std::min<uint64_t>(d, l.clusters)));
        if (l.bits == 32) {
            // Kept FAT32, the answer stays at FAT32's smallest count.
            const uint64_t keep = 0x10;
            EXPECT_EQ(Query(image, &keep), l.Bytes(std::max<uint64_t>(used + used / 100, 65525)));
        }
    }
}

TEST_F(FatShrink, QueryOnAlmostEmptyFat16AnswersItsSmallestCount) {
    const std::string image = dir / "e.img";
    ASSERT_TRUE(MakeFat(image, 40 << 20, "-F 16 -s 2"));
    ASSERT_TRUE(Put(image, "/ONE.BIN", 1000 * 1024, 1)); // 1000 clusters
    const Layout l = ReadLayout(image);
    const uint64_t zero = 0;
    EXPECT_EQ(Query(image, &zero), l.Bytes(4085));
}

TEST_F(FatShrink, FastShrinkCutsTheFreeTailOnly) {
    for (const Kind& k : kKinds) {
        SCOPED_TRACE(k.title);
        const std::string image = Filled(k.size, k.options, 20);
        ASSERT_FALSE(image.empty());
        const uint64_t tailOnly = 1;
        const uint64_t size = Query(image, &tailOnly);
        ASSERT_LT(size, k.size);
        const std::vector<uint8_t> before = ReadImage(image);
        std::string log;
        ASSERT_EQ(Shrink(image, size, &log), api::OK);
        EXPECT_NE(log.find("Fast shrinking"), std::string::npos);
        const std::vector<uint8_t> after = ReadImage(image);
        ASSERT_EQ(before.size(), after.size());
        if (std::string(k.title) != "FAT32") {
            // Only the total sector count of the boot sector changed.
            std::vector<size_t> changed;
            for (size_t i = 0; i < before.size(); ++i)
                if (before[i] != after[i]) changed.push_back(i);
            for (size_t i : changed) EXPECT_TRUE(i == 19 || i == 20 || (i >= 32 && i < 36)) << "byte " << i;
        }
        Verify(image, size);
        EXPECT_EQ(ReadLayout(image).total, size / 512);
    }
}

TEST_F(FatShrink, MovesChainsFromBeyondTheNewEnd) {
    struct Case {
        Kind kind;
        unsigned fill;
        uint32_t atLeast; // clusters the volume keeps at least, for the type to stay
    };
    // FAT32 goes down to its smallest count, code 33's answer when it must stay FAT32.
    for (const Case& c : {Case{kKinds[0], 60, 0}, Case{kKinds[1], 60, 5000}, Case{kKinds[2], 80, 65525}}) {
        SCOPED_TRACE(c.kind.title);
        const std::string image = Filled(c.kind.size, c.kind.options, c.fill);
        ASSERT_FALSE(image.empty());
        const Layout before = ReadLayout(image);
        const uint64_t used = before.UsedCount();
        const uint32_t clusters = std::max<uint32_t>(uint32_t(used + used / 100), c.atLeast);
        ASSERT_LT(clusters, before.LastUsed() - 1) << "nothing would move";
        const uint64_t size = before.Bytes(clusters);
        std::string log;
        ASSERT_EQ(Shrink(image, size, &log), api::OK) << log;
        EXPECT_NE(log.find(" Shrink Ok"), std::string::npos);
        // The root's PAGEFILE.SYS moved without its contents; the one in a folder kept them.
        Verify(image, size, {"/PAGEFILE.SYS"});
        std::string pagefile;
        ASSERT_EQ(RunCommand("mtype -i " + Quote(image) + " ::/PAGEFILE.SYS", &pagefile), 0);
        EXPECT_EQ(pagefile.size(), files["/PAGEFILE.SYS"].size());
        EXPECT_NE(pagefile, files["/PAGEFILE.SYS"]);
        const Layout after = ReadLayout(image);
        EXPECT_EQ(after.bits, before.bits);
        EXPECT_EQ(after.firstData, before.firstData);
        EXPECT_EQ(after.clusters, clusters);
        EXPECT_EQ(after.UsedCount(), used);
    }
}

TEST_F(FatShrink, BelowWhatTheFilesNeedIsRefusedBeforeAnythingMoves) {
    const Kind& k = kKinds[1];
    const std::string image = Filled(k.size, k.options, 60);
    ASSERT_FALSE(image.empty());
    const Layout l = ReadLayout(image);
    const std::vector<uint8_t> before = ReadImage(image);
    EXPECT_EQ(Shrink(image, l.Bytes(l.UsedCount() - 10)), api::ERR_FS_NOCLUSTERS);
    EXPECT_TRUE(ReadImage(image) == before);
    // 4084 clusters fit neither FAT16 nor FAT12.
    EXPECT_EQ(Shrink(image, l.Bytes(4084)), api::ERR_INCONSISTENT);
    EXPECT_TRUE(ReadImage(image) == before);
}

TEST_F(FatShrink, RebuildsAsASmallerType) {
    struct Case {
        const char* title;
        Kind kind;
        unsigned fill;
        uint32_t clusters; // 0: code 33's answer with flags 0
        int bits;
    };
    for (const Case& c : {Case{"FAT16 to FAT12", kKinds[1], 30, 3000, 12},
                          Case{"FAT16 with a smaller FAT", kKinds[1], 30, 0, 16},
                          Case{"FAT32 to FAT16", kKinds[2], 80, 0, 16}}) {
        SCOPED_TRACE(c.title);
        const std::string image = Filled(c.kind.size, c.kind.options, c.fill);
        ASSERT_FALSE(image.empty());
        const Layout before = ReadLayout(image);
        const uint64_t zero = 0;
        const uint64_t size = c.clusters ? before.Bytes(c.clusters) : Query(image, &zero);
        const uint32_t clusters = uint32_t((size - uint64_t(before.firstData) * 512) / (before.spc * 512));
        ASSERT_LT(clusters + 2, before.LastUsed()) << "nothing would move";
        std::string log;
        ASSERT_EQ(Shrink(image, size, &log), api::OK) << log;
        EXPECT_NE(log.find("Shrink Ok"), std::string::npos);
        Verify(image, size, {"/PAGEFILE.SYS"});
        // The data area stays where it was, with the same cluster size.
        const Layout after = ReadLayout(image);
        EXPECT_EQ(after.bits, c.bits);
        EXPECT_EQ(after.firstData, before.firstData);
        EXPECT_EQ(after.spc, before.spc);
        EXPECT_EQ(after.clusters, clusters);
        // Our own mount takes the new type.
        FatDevice dev(image);
        const Width* w = MountingWidth(&dev);
        ASSERT_NE(w, nullptr);
        EXPECT_EQ(w->bit, c.bits == 12 ? VORN::FS_TYPE_FAT12 : VORN::FS_TYPE_FAT16);
    }
}

TEST_F(FatShrink, ControlCodesReachTheShrink) {
    const std::string image = Filled(kKinds[1].size, kKinds[1].options, 20);
    ASSERT_FALSE(image.empty());
    const Layout l = ReadLayout(image);
    uint64_t size = 0;
    {
        FatDevice dev(image, true);
        Mounted m(&dev, &VORN::CreateFat16FileSystem);
        ASSERT_EQ(m.status, api::OK);
        uint64_t returned = 0;
        ASSERT_EQ(m.fs->IoControl(33, nullptr, 0, &size, 8, &returned), api::OK);
        EXPECT_EQ(returned, 8u);
        EXPECT_EQ(size, l.Bytes(l.LastUsed() - 1));
        // Without input the free tail goes.
        ASSERT_EQ(m.fs->IoControl(34, nullptr, 0, nullptr, 0, &returned), api::OK);
        uint64_t total = 0;
        ASSERT_EQ(m.fs->GetVolumeInfo(nullptr, &total, nullptr, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, nullptr),
                  api::OK);
        EXPECT_EQ(total, l.LastUsed() - 1);
    }
    Verify(image, size);
}

TEST_F(FatShrink, RefusesALargerSizeAndWritesNothingForTheSameSize) {
    const std::string image = dir / "s.img";
    ASSERT_TRUE(MakeFat(image, 8 << 20, "-F 16 -s 1"));
    ASSERT_TRUE(Put(image, "/A.BIN", 5000, 1));
    FatDevice dev(image, true);
    Mounted m(&dev, &VORN::CreateFat16FileSystem);
    ASSERT_EQ(m.status, api::OK);
    dev.writes.clear();
    ShrinkInput same{nullptr, 0, uint64_t(8) << 20};
    EXPECT_EQ(m.fs->OnFsShrink(&same, sizeof(same)), api::OK);
    EXPECT_TRUE(dev.writes.empty());
    ShrinkInput larger{nullptr, 0, (uint64_t(8) << 20) + 0x100000};
    EXPECT_EQ(m.fs->OnFsShrink(&larger, sizeof(larger)), api::ERR_INVALIDARG);
    ShrinkInput shortRecord{nullptr, 0, 0};
    EXPECT_EQ(m.fs->OnFsShrink(&shortRecord, 16), api::ERR_INVALIDARG);
    EXPECT_TRUE(dev.writes.empty());
}

} // namespace
