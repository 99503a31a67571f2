// Growing FAT volumes that mkfs.fat made and mtools filled (nested folders,
// long names, files of many sizes, a fragmented file): FAT12 to FAT16, FAT16
// with a larger FAT, with doubled clusters and upgraded to FAT32, FAT32
// growing. Each grown image must pass fsck.fat -n and our checker, give
// back every file through mcopy and show its new size and type through
// minfo; the refusals leave the image untouched.
#include <gtest/gtest.h>
#include <filesystem>
#include <map>
#include <string>
#include "fat_check_util.h"
#include "fat_test_util.h"
#include "fslib/emptymessage.h"
#include "fslib/fatentry.h"

namespace {

using namespace fattest;

// "key: value" and key="value" lines of minfo.
std::map<std::string, std::string> Minfo(const std::string& image) {
    std::map<std::string, std::string> m;
    std::string out;
    if (RunCommand("minfo -i " + Quote(image) + " ::", &out) != 0) return m;
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line)) {
        size_t at = line.find(": ");
        size_t skip = 2;
        if (at == std::string::npos) {
            at = line.find('=');
            skip = 1;
        }
        if (at == std::string::npos) continue;
        std::string value = line.substr(at + skip);
        if (value.size() >= 2 && value.front() == '"') value = value.substr(1, value.find('"', 1) - 1);
        while (!value.empty() && value.back() == ' ') value.pop_back();
        m.emplace(line.substr(0, at), value);
    }
    return m;
}

// The FAT entries of a mounted volume equal to value.
uint32_t CountEntries(VORN::CFileSystemFat* fs, uint32_t value) {
    uint32_t n = 0;
    for (uint32_t c = 2; c < fs->GetClusterEnd(); ++c) {
        uint32_t v = 0;
        if (fs->GetFatEntry(c, &v) == api::OK && v == value) ++n;
    }
    return n;
}

// Code 30 through the control dispatcher.
api::status_t GrowThroughControl(VORN::CFileSystemFat* fs, uint64_t newSize, api::IMessage* sink) {
    uint64_t input[3] = {newSize, uint64_t(reinterpret_cast<uintptr_t>(sink)), 0};
    return fs->IoControl(30, input, sizeof(input), nullptr, 0, nullptr);
}

// Answers every question yes or no and may ask to stop.
class Sink final : public VORN::CEmptyMessage {
public:
    uint32_t Ask(uint32_t, const char* fmt, ...) override {
        asked.push_back(fmt);
        return yes ? api::MSG_ANSWER_YES : 7;
    }
    bool IsBreak(uint8_t) override { return stop; }
    bool yes = false;
    bool stop = false;
    std::vector<std::string> asked;
};

class FatGrow : public ::testing::Test {
protected:
    void SetUp() override {
        std::string missing = ToolsMissing();
        for (const char* tool : {"mmd", "mdel", "minfo", "truncate"})
            if (missing.empty() && !testsupport::HaveTool(tool)) missing = std::string(tool) + " is not installed";
        if (!missing.empty()) GTEST_SKIP() << missing;
    }

    // A host file under the staging folder, remembered for the comparison.
    void Stage(const std::string& path, size_t size) {
        const std::string host = dir / ("stage" + path);
        std::filesystem::create_directories(std::filesystem::path(host).parent_path());
        files[path] = HostFile(host, size, unsigned(files.size() + 7));
    }

    // An image of size bytes from mkfs.fat with options; filled, it holds
    // nested folders, long names, files of many sizes and a fragmented file.
    std::string Filled(uint64_t size, const std::string& options, bool full = true) {
        const std::string image = dir / "grow.img";
        files.clear();
        std::filesystem::remove_all(dir / "stage");
        std::filesystem::create_directories(dir / "stage/Empty folder");
        if (!MakeFat(image, size, options)) return {};
        const size_t sizes[] = {0, 1, 511, 512, 513, 2047, 4096, 10000, 33000};
        for (size_t n : sizes) Stage("/Size " + std::to_string(n) + " bytes.bin", n);
        if (full) {
            // Enough long names that the folder spans several clusters.
            for (int i = 0; i < 40; ++i)
                Stage("/Many/A rather long file name number " + std::to_string(i) + ".dat", size_t(i) * 997 % 5000);
            Stage("/Docs/Reports of the year/Quarter one in depth/Figures.tab", 70000);
            Stage("/Docs/PAGEFILE.SYS", 3000);
            Stage("/PAGEFILE.SYS", 2600);
        }
        if (RunCommand("mcopy -s -i " + Quote(image) + " " + Quote(dir / "stage") + "/* ::/") != 0) return {};
        // A fragmented file: d fills the hole b leaves and goes on elsewhere.
        files["/A.BIN"] = HostFile(dir / "A.BIN", 5000, 1);
        files["/C.BIN"] = HostFile(dir / "C.BIN", 7000, 3);
        files["/D.BIN"] = HostFile(dir / "D.BIN", 40000, 4);
        HostFile(dir / "B.BIN", 3000, 2);
        if (RunCommand("mcopy -i " + Quote(image) + " " + Quote(dir / "A.BIN") + " " + Quote(dir / "B.BIN") + " " +
                       Quote(dir / "C.BIN") + " ::/") != 0 ||
            RunCommand("mdel -i " + Quote(image) + " ::/B.BIN") != 0)
            return {};
        auto bytes = ReadImage(image);
        if (VORN::FatGet16(bytes.data() + 17) == 0) {
            // mtools starts FAT32 searches at the FSInfo hint: point it at the hole.
            VORN::FatPut32(bytes.data() + 512 + VORN::FAT_FSINFO_NEXT, 2);
            WriteImage(image, bytes);
        }
        return Mcopy(image, dir / "D.BIN", "/D.BIN") ? image : std::string();
    }

    // Every file read back by mcopy equals what was written; the root's
    // PAGEFILE.SYS keeps only its size.
    void ExpectSameFiles(const std::string& image) {
        const std::string out = dir / "out";
        std::filesystem::remove_all(out);
        std::filesystem::create_directory(out);
        ASSERT_EQ(RunCommand("mcopy -s -n -i " + Quote(image) + " '::/*' " + Quote(out + "/")), 0);
        size_t found = 0;
        for (const auto& e : std::filesystem::recursive_directory_iterator(out)) {
            if (!e.is_regular_file()) continue;
            const std::string path = e.path().string().substr(out.size());
            if (path == unnamed) continue;
            ++found;
            auto it = files.find(path);
            if (it == files.end()) {
                ADD_FAILURE() << "unexpected file " << path;
                continue;
            }
            const auto bytes = ReadImage(e.path().string());
            const std::string data(bytes.begin(), bytes.end());
            if (path == "/PAGEFILE.SYS")
                EXPECT_EQ(data.size(), it->second.size()) << path;
            else
                EXPECT_TRUE(data == it->second) << path;
        }
        EXPECT_EQ(found, files.size());
    }

    testsupport::TempDir dir;
    std::map<std::string, std::string> files;
    // What mcopy makes of "EA DATA. SF": not compared.
    std::string unnamed = "/EA";
};

TEST_F(FatGrow, GrownVolumesPassFsckAndKeepEveryFile) {
    struct Case {
        const char* title;
        const char* options;
        uint64_t size;
        uint64_t newSize;
        const char* type;        // as minfo shows it
        uint32_t clusterSectors; // after the grow
        bool largerClusters;
        bool badCluster; // one bad cluster high in the data area stays bad
        bool eaFile;     // an "EA DATA. SF" in the root, deleted on the FAT32 upgrade
    };
    const Case cases[] = {
        {"FAT12 becomes FAT16 with doubled clusters", "-F 12 -s 1", 2 << 20, 48 << 20, "FAT16", 2, true, false, false},
        {"FAT16 keeps its clusters with a larger FAT", "-F 16 -s 4", 20 << 20, 100 << 20, "FAT16", 4, false, true,
         false},
        {"FAT16 clusters grow four times", "-F 16 -s 1", 16 << 20, 80 << 20, "FAT16", 4, true, false, false},
        {"FAT16 is upgraded to FAT32", "-F 16 -s 4", 40 << 20, 2200ull << 20, "FAT32", 4, false, false, true},
        {"FAT32 grows", "-F 32 -s 1", 40 << 20, 100 << 20, "FAT32", 1, false, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title);
        const std::string image = Filled(c.size, c.options);
        ASSERT_FALSE(image.empty());
        if (c.eaFile) {
            // mtools cannot name it: the entry of EADATA.SF is renamed in place.
            HostFile(dir / "ea", 3000, 9);
            ASSERT_TRUE(Mcopy(image, dir / "ea", "/EADATA.SF"));
            auto bytes = ReadImage(image);
            const uint32_t root = (VORN::FatGet16(bytes.data() + 14) + bytes[16] * VORN::FatGet16(bytes.data() + 22)) * 512;
            bool renamed = false;
            for (uint32_t at = root; at < root + 512 * 32 && !renamed; at += 32) {
                if (std::memcmp(bytes.data() + at, "EADATA  SF ", 11) != 0) continue;
                std::memcpy(bytes.data() + at, VORN::FAT_EA_FILE_NAME, 11);
                renamed = true;
            }
            ASSERT_TRUE(renamed);
            WriteImage(image, bytes);
        }
        if (c.badCluster) SetFat16Entry(image, 4000, 0xFFF7);
        ASSERT_EQ(Fsck(image), 0);
        ASSERT_EQ(RunCommand("truncate -s " + std::to_string(c.newSize) + " " + Quote(image)), 0);
        {
            FatDevice dev(image, true);
            const Width* width = MountingWidth(&dev);
            ASSERT_NE(width, nullptr);
            Mounted m(&dev, width->factory);
            ASSERT_EQ(m.status, api::OK);
            Sink sink;
            sink.yes = true;
            ASSERT_EQ(GrowThroughControl(m.fs, c.newSize, &sink), api::OK);
            EXPECT_EQ(sink.asked.size(), c.eaFile ? 1u : 0u);
            EXPECT_EQ(m.Logged("We have to increase cluster size"), c.largerClusters);
            EXPECT_EQ(m.Logged("We have to upgrade volume to FAT32"), std::string(width->name) != c.type &&
                                                                         std::string(c.type) == "FAT32");
            // The same object, mounted again as the new width.
            EXPECT_STREQ(m.fs->GetFsName(), c.type);
            EXPECT_EQ(m.fs->GetTotalSectors(), uint32_t(c.newSize / 512));
            EXPECT_EQ(CountEntries(m.fs, VORN::FAT_BAD_CLUSTER), c.badCluster ? 1u : 0u);
            uint64_t largest = 0, returned = 0;
            ASSERT_EQ(m.fs->IoControl(29, nullptr, 0, &largest, sizeof(largest), &returned), api::OK);
            EXPECT_EQ(largest, 0x1FFFFFFFE00ull);
            EXPECT_EQ(returned, 8u);
        }
        ExpectCheckersClean(image);
        EXPECT_TRUE(FatCopiesEqual(image));
        const auto info = Minfo(image);
        const std::string sizeKey = c.newSize / 512 > 0xFFFF ? "big size" : "small size";
        EXPECT_EQ(info.count(sizeKey) ? info.at(sizeKey) : "", std::to_string(c.newSize / 512) + " sectors");
        EXPECT_EQ(info.count("disk type") ? info.at("disk type") : "", c.type);
        EXPECT_EQ(info.count("cluster size") ? info.at("cluster size") : "",
                  std::to_string(c.clusterSectors) + " sectors");
        ExpectSameFiles(image);
        if (std::string(c.type) == "FAT32") {
            std::vector<uint8_t> bytes(8 * 512);
            FatDevice dev(image);
            const uint64_t zero = 0;
            ASSERT_EQ(dev.ReadBytes(&zero, bytes.data(), bytes.size(), 0), api::OK);
            EXPECT_GE(VORN::FatGet16(bytes.data() + VORN::FAT_BS_RESERVED), 32u);
            EXPECT_EQ(VORN::FatGet16(bytes.data() + VORN::FAT32_BS_FSINFO), 1u);
            EXPECT_EQ(VORN::FatGet16(bytes.data() + VORN::FAT32_BS_BACKUP), 6u);
            EXPECT_EQ(std::memcmp(bytes.data() + 512, "RRaA", 4), 0);
            EXPECT_EQ(std::memcmp(bytes.data(), bytes.data() + 6 * 512, 90), 0);
        }
    }
}

TEST_F(FatGrow, RefusalsWriteNothing) {
    struct Case {
        const char* title;
        const char* options;
        uint64_t size;
        uint64_t deviceSize;
        uint64_t newSize;
        bool readOnly;
        bool stop;
        api::status_t status;
        const char* logged;
        uint32_t badCluster = 0; // marked bad before the grow
        bool openFile = false;
    };
    const uint64_t mb = 1 << 20;
    const Case cases[] = {
        {"same size", "-F 16", 20 * mb, 20 * mb, 20 * mb, false, false, api::OK, nullptr},
        {"smaller", "-F 16", 20 * mb, 20 * mb, 10 * mb, false, false, api::ERR_NOTSUPPORTED,
         "FAT resize down is not implemented"},
        {"beyond the device", "-F 16", 20 * mb, 20 * mb, 40 * mb, false, false, api::ERR_INVALIDARG,
         "RWBlock do not have an access to new sectors"},
        {"2^32 sectors", "-F 32", 40 * mb, 40 * mb, 1ull << 41, false, false, api::ERR_INVALIDARG,
         "FAT Volumes can not be greater than 2^32 sectors"},
        {"read-only device", "-F 16", 20 * mb, 40 * mb, 40 * mb, true, false, api::ERR_WRITEPROTECTED, nullptr},
        {"no layout fits", "-F 12 -s 4", 2 * mb, 4 * mb, 4 * mb, false, false, api::ERR_INVALIDARG,
         "Impossible to increase FAT to size"},
        {"break while planning", "-F 16 -s 1", 16 * mb, 80 * mb, 80 * mb, false, true, api::ERR_USERBREAK, nullptr},
        {"bad cluster under the new FAT", "-F 16 -s 4", 20 * mb, 100 * mb, 100 * mb, false, false, api::ERR_INVALIDARG,
         "Bad block in system area!", 3},
        {"an open file", "-F 16", 20 * mb, 40 * mb, 40 * mb, false, false, api::ERR_FS_BADSTATE, nullptr, 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title);
        const std::string image = Filled(c.size, c.options, c.stop);
        ASSERT_FALSE(image.empty());
        if (c.badCluster) SetFat16Entry(image, c.badCluster, 0xFFF7);
        ASSERT_EQ(RunCommand("truncate -s " + std::to_string(c.deviceSize) + " " + Quote(image)), 0);
        const auto before = ReadImage(image);
        {
            FatDevice dev(image, !c.readOnly);
            const Width* width = MountingWidth(&dev);
            ASSERT_NE(width, nullptr);
            Mounted m(&dev, width->factory);
            ASSERT_EQ(m.status, api::OK);
            Sink sink;
            sink.stop = c.stop;
            VORN::CFile* file = nullptr;
            if (c.openFile) {
                ASSERT_EQ(m.fs->GetRoot()->OpenFile(api::ENC_UTF8, "A.BIN", 5, &file), api::OK);
            }
            dev.writes.clear();
            EXPECT_EQ(m.fs->OnFsExtend(&sink, 0, c.newSize), c.status);
            if (file) (void)file->Flush(1);
            if (c.logged) {
                EXPECT_TRUE(m.Logged(c.logged));
            }
            EXPECT_TRUE(dev.writes.empty());
            EXPECT_TRUE(sink.asked.empty() || std::string(c.title) == "no layout fits");
            // The volume stays usable: after a refused grow a valid one works.
            if (c.status == api::ERR_USERBREAK) {
                sink.stop = false;
                EXPECT_EQ(m.fs->OnFsExtend(&sink, 0, c.newSize), api::OK);
            }
        }
        if (c.status != api::ERR_USERBREAK) {
            EXPECT_TRUE(ReadImage(image) == before);
        } else {
            ExpectCheckersClean(image);
            ExpectSameFiles(image);
        }
    }
}

// An "EA DATA. SF" of 1 KB clusters on a volume whose clusters grow to 4 KB:
// its sets are packed one to a cluster and the handle table follows them.
// Each set holds one element and belongs to a root file carrying its handle.
TEST_F(FatGrow, EaFileIsPackedForLargerClusters) {
    const std::string image = Filled(32 << 20, "-F 16 -s 2", false);
    ASSERT_FALSE(image.empty());
    // Header cluster, then sets of handles 1 (2 clusters), 2 (1) and 3 (3).
    const uint32_t kb = 1024;
    std::string ea(7 * kb, '\0');
    auto* p = reinterpret_cast<uint8_t*>(ea.data());
    p[0] = 'E';
    p[1] = 'D';
    VORN::FatPut16(p + 32, 1);
    for (uint32_t g = 1; g < 240; ++g) VORN::FatPut16(p + 32 + g * 2, 7);
    std::memset(p + 512, 0xFF, 512);
    const struct {
        uint32_t handle, cluster, listLength, newCluster;
    } sets[] = {{1, 1, 1500, 1}, {2, 3, 100, 2}, {3, 4, 3000, 3}};
    auto owner = [](uint32_t handle) { return "OWNER" + std::to_string(handle) + ".TXT"; };
    for (const auto& set : sets) {
        VORN::FatPut16(p + 512 + set.handle * 2, set.cluster - 1);
        uint8_t* at = p + set.cluster * kb;
        for (uint32_t i = 0; i < set.listLength + 30; ++i) at[i] = uint8_t(i * 7 + set.handle);
        at[0] = 'E';
        at[1] = 'A';
        VORN::FatPut16(at + 2, set.handle);
        VORN::FatPut32(at + 4, 0);
        std::memset(at + 8, 0, 18);
        std::memcpy(at + 8, owner(set.handle).data(), owner(set.handle).size());
        VORN::FatPut32(at + 26, set.listLength);
        // One element (flags, name length, value length, name, 0, value) fills the list.
        at[30] = 0;
        at[31] = 4;
        VORN::FatPut16(at + 32, uint16_t(set.listLength - 13));
        std::memcpy(at + 34, "DATA", 4);
        at[38] = 0;
        files["/" + owner(set.handle)] = HostFile(dir / owner(set.handle), 100 + set.handle, set.handle);
        ASSERT_TRUE(Mcopy(image, dir / owner(set.handle), "/" + owner(set.handle)));
    }
    const std::string host = dir / "ea";
    {
        FILE* f = std::fopen(host.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        std::fwrite(ea.data(), 1, ea.size(), f);
        std::fclose(f);
    }
    ASSERT_TRUE(Mcopy(image, host, "/EADATA.SF"));
    // The root entry of the file, renamed in place (mtools cannot name it).
    auto findEntry = [&](const std::vector<uint8_t>& bytes, const char* name) -> size_t {
        const uint32_t root = (VORN::FatGet16(bytes.data() + 14) + bytes[16] * VORN::FatGet16(bytes.data() + 22)) * 512;
        for (uint32_t at = root; at < root + VORN::FatGet16(bytes.data() + 17) * 32; at += 32)
            if (std::memcmp(bytes.data() + at, name, 11) == 0) return at;
        return 0;
    };
    auto bytes = ReadImage(image);
    const size_t at = findEntry(bytes, "EADATA  SF ");
    ASSERT_NE(at, 0u);
    std::memcpy(bytes.data() + at, VORN::FAT_EA_FILE_NAME, 11);
    for (const auto& set : sets) {
        const std::string name = "OWNER" + std::to_string(set.handle) + "  TXT";
        const size_t ownerAt = findEntry(bytes, name.c_str());
        ASSERT_NE(ownerAt, 0u) << name;
        VORN::FatPut16(bytes.data() + ownerAt + 20, uint16_t(set.handle));
    }
    WriteImage(image, bytes);
    EXPECT_TRUE(ExpectCheckersClean(image)->Printed("Check EA file"));
    const uint64_t newSize = 160ull << 20;
    ASSERT_EQ(RunCommand("truncate -s " + std::to_string(newSize) + " " + Quote(image)), 0);
    {
        FatDevice dev(image, true);
        Mounted m(&dev, &VORN::CreateFat16FileSystem);
        ASSERT_EQ(m.status, api::OK);
        Sink sink;
        ASSERT_EQ(m.fs->OnFsExtend(&sink, 0, newSize), api::OK);
        ASSERT_EQ(m.fs->GetBytesPerCluster(), 4 * kb);
        EXPECT_FALSE(m.Logged("is incorrect"));
    }
    // Our checker also follows every set to its owner through the handle table.
    EXPECT_TRUE(ExpectCheckersClean(image)->Printed("Check EA file"));
    ExpectSameFiles(image);

    bytes = ReadImage(image);
    const size_t entry = findEntry(bytes, VORN::FAT_EA_FILE_NAME);
    ASSERT_NE(entry, 0u);
    ASSERT_EQ(VORN::FatGet32(bytes.data() + entry + 28), 16 * kb);
    FatDevice dev(image);
    Mounted m(&dev, &VORN::CreateFat16FileSystem);
    ASSERT_EQ(m.status, api::OK);
    std::vector<uint8_t> data(16 * kb);
    VORN::CRunList runs(&m.mm, VORN::CRunList::NO_LIMIT);
    uint64_t done = 0;
    ASSERT_EQ(m.fs->TransferFileData(&runs, VORN::FatGet16(bytes.data() + entry + 26), 0, data.size(), data.data(),
                                     false, &done),
              api::OK);
    EXPECT_EQ(data[0], 'E');
    EXPECT_EQ(data[1], 'D');
    EXPECT_EQ(VORN::FatGet16(data.data() + 32), 1u);
    EXPECT_EQ(VORN::FatGet16(data.data() + 34), 4u);
    EXPECT_EQ(VORN::FatGet16(data.data() + 32 + 239 * 2), 4u);
    EXPECT_EQ(VORN::FatGet16(data.data() + 512), 0xFFFFu);
    for (const auto& set : sets) {
        SCOPED_TRACE(set.handle);
        EXPECT_EQ(VORN::FatGet16(data.data() + 512 + set.handle * 2), set.newCluster - 1);
        EXPECT_EQ(std::memcmp(data.data() + set.newCluster * 4 * kb, p + set.cluster * kb, set.listLength + 30), 0);
    }
}

} // namespace
