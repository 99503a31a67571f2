// Fresh formats in use: the kernel fills each (files of every size, many
// names, links, renames, deletes), then sleuthkit and our ext volume reached
// through the mount loop must read back exactly what the kernel wrote; bad
// blocks stay inode 1's; the volume grows online (code 30) and the kernel
// and sleuthkit read the grown volume, which takes new data.
#include <fstream>
#include <sstream>
#include "capture_log.h"
#include "core/memmgr.h"
#include "core/strings.h"
#include "extkernel.h"
#include "extlegacy_test_util.h"
#include "extlib_test_util.h"
#include "fslib/emptymessage.h"
#include "fslib/extmaint.h"
#include "fslib/volume.h"
#include "hfs_fresh_volume.h"
#include "maint_test_util.h"

namespace {

using namespace VORN::ExtFS2;
using extlib::Istat;
using extlib::IstatBlocks;
using testsupport::Quote;
using testsupport::RunCommand;

constexpr uint64_t kMiB = 1ull << 20;

// What the kernel writes: sizes that need direct, indirect and double
// indirect blocks (or several extents), a directory of many names, links.
constexpr const char* kFill =
    "mkdir -p a/b c && head -c 0 /dev/urandom > a/empty && head -c 1 /dev/urandom > a/one && "
    "head -c 4095 /dev/urandom > a/b/page && head -c 70000 /dev/urandom > a/b/mid && "
    "head -c 1500000 /dev/urandom > big && for i in $(seq 1 120); do echo name$i > c/file-with-a-long-name-$i; done && "
    "ln -s a/b/mid short && ln -s $(printf 'x%.0s' $(seq 1 100)) long && ln a/one a/hard && "
    "mv a/b/mid a/moved && mv c/file-with-a-long-name-7 a/b/renamed && rm c/file-with-a-long-name-9 a/empty && "
    "sync -f .";

// path -> bytes of every regular file below root (lost+found left out).
std::map<std::string, std::string> FilesBelow(const std::string& mnt) {
    std::map<std::string, std::string> files;
    std::string list;
    if (RunCommand("cd " + Quote(mnt) + " && find . -type f ! -path './lost+found/*' | sort", &list) != 0) return files;
    std::istringstream in(list);
    std::string line;
    while (std::getline(in, line)) {
        std::ifstream f(mnt + "/" + line, std::ios::binary);
        std::ostringstream bytes;
        bytes << f.rdbuf();
        files[line.substr(2)] = bytes.str();
    }
    return files;
}

// The paths where two file maps differ (missing, extra or other bytes), for the failure message.
std::string Differences(const std::map<std::string, std::string>& got, const std::map<std::string, std::string>& want) {
    std::string out;
    for (const auto& [name, bytes] : want) {
        const auto it = got.find(name);
        if (it == got.end()) out += " missing " + name;
        else if (it->second != bytes) out += " differs " + name;
    }
    for (const auto& [name, bytes] : got)
        if (!want.count(name)) out += " extra " + name;
    return out;
}

struct Case {
    const char* name;
    uint64_t size;
    uint32_t blockSize;
    uint32_t inodeSize;
    bool journal, ext4, lazy;
    uint32_t flex;
    bool bad;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class ExtFormatRoundTrip : public ::testing::TestWithParam<Case> {
protected:
    core::TMemMgr mm{nullptr, 0};
    core::StringManager sm{&mm, nullptr};
    hfstest::FixedTime time;
    mainttest::RecordingSink sink;
    testsupport::CapturedLog clog{"ext", 0xFF};
    testsupport::TempDir dir;
};

TEST_P(ExtFormatRoundTrip, KernelDataReadsBackInSleuthkitAndOurVolumeThenGrows) {
    const Case& c = GetParam();
    if (std::string why = testsupport::KernelMountMissing(); !why.empty()) GTEST_SKIP() << why;
    const std::string path = dir / "vol.raw", mnt = dir / "mnt";
    ASSERT_TRUE(testsupport::MakeImage(path, c.size));
    VORN::ExtFormatOptions o{};
    o.inodeSize = c.inodeSize;
    o.journal = c.journal;
    o.ext4 = c.ext4;
    o.lazyInodeTables = c.lazy;
    o.flexGroupSize = c.flex;
    // Ranges ending on a block boundary: the next block is marked too. The
    // first lies where the kernel puts the first files, the second in the
    // first backup descriptors (1 KiB blocks: two groups at least).
    const uint64_t badBlock = kMiB / c.blockSize, backupBad = 8194;
    const VORN::FsBadArea bad[] = {{badBlock * c.blockSize, c.blockSize}, {backupBad * 1024, 1024}, {0, 0}};
    {
        mainttest::FileDevice dev(path);
        ASSERT_EQ(VORN::FormatExtfs(64, &mm, &dev, &sm, &time, &sink, &clog.log, 512, c.blockSize, api::ENC_UTF8,
                                    "rt", 2, c.bad ? bad : nullptr, &o),
                  api::OK);
    }

    const uint64_t from = testsupport::KernelLogLines();
    std::map<std::string, std::string> files;
    {
        testsupport::KernelMount mount(path, mnt, "rw");
        ASSERT_TRUE(mount.Ok()) << "the kernel refuses our format";
        ASSERT_EQ(RunCommand("cd " + Quote(mnt) + " && " + kFill), 0);
        mount.Unmount();
        testsupport::KernelMount again(path, mnt, "ro");
        ASSERT_TRUE(again.Ok());
        files = FilesBelow(mnt);
        again.Unmount();
        EXPECT_TRUE(testsupport::KernelErrors(mount.Name(), from).empty());
        EXPECT_TRUE(testsupport::KernelErrors(again.Name(), from).empty());
    }
    ASSERT_EQ(files.size(), 124u) << "118 names left in c, big, one and its hard link, page, moved, renamed";

    // Sleuthkit's walk: the same files, the same bytes.
    const std::string recovered = dir / "tsk";
    ASSERT_EQ(RunCommand("tsk_recover -a " + Quote(path) + " " + Quote(recovered) + " > /dev/null"), 0);
    std::map<std::string, std::string> tskFiles = FilesBelow(recovered);
    // It writes links as files (a fast link's as zeros): their targets are checked through our volume.
    tskFiles.erase("short");
    tskFiles.erase("long");
    EXPECT_EQ(Differences(tskFiles, files), "") << "sleuthkit";
    if (c.bad) {
        // istat lists only the first two; ifind below finds inode 1 owning each of the four.
        EXPECT_EQ(Istat(path, 1).size, 4ull * c.blockSize) << "four bad blocks";
        bool logged = false;
        for (const std::string& l : clog.stream.lines)
            logged = logged || l.find("backup superblock/group descriptors at block 8193 contain bad blocks") !=
                                   std::string::npos;
        EXPECT_TRUE(logged);
        for (uint64_t b : {badBlock, badBlock + 1, backupBad, backupBad + 1}) {
            std::string owner;
            ASSERT_EQ(RunCommand("ifind -d " + std::to_string(b) + " " + Quote(path), &owner), 0);
            EXPECT_EQ(std::strtoull(owner.c_str(), nullptr, 10), 1u) << "no kernel file holds bad block " << b;
            std::string state;
            ASSERT_EQ(RunCommand("blkstat " + Quote(path) + " " + std::to_string(b), &state), 0);
            EXPECT_NE(state.find("\nAllocated"), std::string::npos) << "bad block " << b << " is used: " << state;
        }
    }

    // Our ext volume through the mount loop: the kernel's tree, then an online grow.
    const uint64_t grown = c.size * 2;
    ASSERT_EQ(::truncate(path.c_str(), off_t(grown)), 0);
    {
        core::TimeManager clock;
        VORN::CEmptyMessage message;
        api::IInterface* registry = api::CreateUInterface(&mm);
        ASSERT_NE(registry, nullptr);
        (void)registry->SetInterface(api::IID_STRING_MANAGER, static_cast<api::IStringManager*>(&sm));
        (void)registry->SetInterface(api::IID_TIME, static_cast<api::ITime*>(&clock));
        (void)registry->SetInterface(api::IID_LOG, static_cast<api::ILog*>(&clog.log));
        (void)registry->SetInterface(api::IID_MESSAGE, static_cast<api::IMessage*>(&message));
        exttest::ImageDevice dev(path, true);
        VORN::CVolume vol;
        vol.Init(&mm, registry);
        api::IDeviceRWBlock* devices[1] = {&dev};
        uint64_t type = 0;
        ASSERT_EQ(vol.Mount(devices, 1, ~0ull, &type, 0, nullptr), api::OK);
        EXPECT_EQ(type, VORN::FS_TYPE_EXT);
        VORN::CFileSystem* fs = vol.GetFileSystem();
        std::map<std::string, extlegacy::Node> tree;
        ASSERT_EQ(extlegacy::WalkTree(fs, fs->GetRoot(), "", &tree), api::OK);
        std::map<std::string, std::string> ours;
        for (const auto& [name, n] : tree)
            if ((n.mode & 0xF000) == 0x8000 && name.rfind("lost+found/", 0) != 0) ours[name] = n.data;
        EXPECT_EQ(Differences(ours, files), "") << "our volume";
        EXPECT_EQ(tree["short"].data, "a/b/mid") << "a link inside its inode";
        EXPECT_EQ(tree["long"].data, std::string(100, 'x')) << "a link in a block";
        std::vector<uint8_t> input(24, 0);
        std::memcpy(input.data(), &grown, 8);
        uint64_t returned = 0;
        EXPECT_EQ(fs->IoControl(30, input.data(), input.size(), nullptr, 0, &returned), api::OK);
        EXPECT_EQ(fs->Flush(0), api::OK);
        vol.Unmount();
        registry->Destroy();
    }
    const exttest::FsStat st = exttest::ReadFsStat(path);
    ASSERT_TRUE(st.ok);
    EXPECT_GT(st.lastBlock + 1, (c.size / c.blockSize) * 3 / 2) << "the grow added groups";
    EXPECT_LE(st.lastBlock + 1, grown / c.blockSize);
    uint64_t free = 0;
    for (const auto& g : st.groups) free += g.freeBlocks;
    EXPECT_EQ(free, st.freeBlocks);
    {
        // More than the old free space: part of it must land in the new groups.
        testsupport::KernelMount mount(path, mnt, "rw");
        ASSERT_TRUE(mount.Ok()) << "the kernel refuses the grown volume";
        EXPECT_EQ(Differences(FilesBelow(mnt), files), "") << "the kernel after the grow";
        ASSERT_EQ(RunCommand("head -c " + std::to_string(c.size * 3 / 4) + " /dev/zero > " + Quote(mnt + "/after") +
                             " && sync -f " + Quote(mnt)),
                  0);
        mount.Unmount();
        EXPECT_TRUE(testsupport::KernelErrors(mount.Name(), from).empty());
    }
    std::string after;
    ASSERT_EQ(RunCommand("ifind -n after " + Quote(path), &after), 0);
    const IstatBlocks ist = Istat(path, std::strtoull(after.c_str(), nullptr, 10));
    EXPECT_EQ(ist.size, c.size * 3 / 4);
}

// ext2, ext3 with a journal and 256-byte inodes, ext4 with and without
// flexible groups, lazy tables; 1, 2 and 4 KiB blocks; bad blocks.
INSTANTIATE_TEST_SUITE_P(
    Formats, ExtFormatRoundTrip,
    ::testing::Values(Case{"ext2_1k_bad", 16 * kMiB, 1024, 128, false, false, false, 0, true},
                      Case{"ext3_2k_inode256", 48 * kMiB, 2048, 256, true, false, false, 0, false},
                      Case{"ext4_1k_bad", 24 * kMiB, 1024, 256, true, true, false, 0, true},
                      Case{"ext4_4k_flex16_lazy", 160 * kMiB, 4096, 256, true, true, true, 16, false}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

} // namespace


