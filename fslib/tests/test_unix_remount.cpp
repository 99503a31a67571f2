// A unix-family volume object mounted again over another device answers for
// that device only: nothing cached from the first may stand in for it.
#include <gtest/gtest.h>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include "fslib/btrfs.h"
#include "fslib/extfs2.h"
#include "fslib/unixfs.h"
#include "fslib/xfs.h"
#include "rawdisk.h"
#include "xfs_test_util.h"

namespace {

using testsupport::Quote;
using testsupport::RunCommand;

// Gathers the root's long names through an enumerator. A missing root or a failed open is recorded
// as a test failure without stopping the test. The null enumerator then skips the loop, and the
// caller gets an empty set.
std::set<std::string> RootNames(VORN::CFileSystem* fs) {
    std::set<std::string> names;
    VORN::CDir* root = fs->GetRoot();
    EXPECT_NE(root, nullptr);
    VORN::CEntryNumerator* en = nullptr;
    EXPECT_EQ(root ? root->OpenEnumerator(&en, 0) : api::ERR_NOROOTDIR, api::OK);
    auto info = std::make_unique<VORN::FSObjectInfo>();
    // Each name is built from bytes plus a length, so no terminator is relied on. Any status but
    // OK ends the walk.
    while (en && root->FindNext(en, info.get()) == api::OK)
        names.emplace(reinterpret_cast<const char*>(info->LongNameBytes()), info->longNameLength);
    if (en) en->Destroy();
    return names;
}

// One row per file system. The creators share a signature, so one loop can mount all three in the
// same way.
struct Case {
    const char* name;
    const char* tool;
    VORN::CFileSystem* (*create)(api::IMemoryManager*, api::IStringManager*, api::ITime*, api::ILog*);
    // Makes image from the folder src; 0 on success.
    std::function<int(const std::string& src, const std::string& image, int size)> make;
};

TEST(UnixRemount, AnObjectMountedAgainOverAnotherDeviceAnswersForThatDevice) {
    const Case cases[] = {
        {"ext", "genext2fs", VORN::CreateExtFsFileSystem,
         [](const std::string& src, const std::string& image, int size) {
             // The size is in MiB: 4 gives 4096 blocks of 1024 bytes.
             return RunCommand("genext2fs -B 1024 -b " + std::to_string(1024 * size) + " -N 64 -d " + Quote(src) +
                               " " + Quote(image));
         }},
        {"xfs", "mkfs.xfs", VORN::CreateXfsFileSystem,
         [](const std::string& src, const std::string& image, int size) {
             // The header of an mkfs.xfs prototype: a boot file, a line of block and inode counts,
             // then the mode and owner of the root directory.
             std::string proto = "/dev/null\n0 0\nd--755 0 0\n";
             for (const auto& e : std::filesystem::directory_iterator(src))
                 proto += e.path().filename().string() + " ---644 0 0 " + e.path().string() + "\n";
             proto += "$\n";
             // The temporary stream closes at the end of this statement, so the text is on disk
             // before mkfs.xfs reads it. The file lies beside src, not in it.
             std::ofstream(src + ".proto") << proto;
             // Sizes 4 and 8 become 304 and 308 MiB, above the 300 MB below which mkfs.xfs can
             // refuse a volume.
             return RunCommand("truncate -s " + std::to_string(300 + size) + "M " + Quote(image) +
                               " && mkfs.xfs -q -f -m bigtime=0 -p " + Quote(src + ".proto") + " " + Quote(image));
         }},
        {"btrfs", "mkfs.btrfs", VORN::Btrfs::CreateBtrFsFileSystem,
         [](const std::string& src, const std::string& image, int size) {
             return RunCommand("truncate -s " + std::to_string(128 + size) + "M " + Quote(image) +
                               " && mkfs.btrfs -q --rootdir " + Quote(src) + " " + Quote(image));
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (!testsupport::HaveTool(c.tool)) GTEST_SKIP() << c.tool << " is not installed";
        testsupport::TempDir dir;
        // Two volumes of different sizes whose roots hold different names.
        const std::string names[2] = {"only-in-first", "only-in-second"};
        std::unique_ptr<xfstest::FileDevice> devices[2];
        uint64_t sizes[2] = {};
        for (int i = 0; i < 2; ++i) {
            const std::string src = dir / ("src" + std::to_string(i));
            std::filesystem::create_directories(src);
            std::ofstream(src + "/" + names[i]) << names[i];
            const std::string image = dir / ("v" + std::to_string(i));
            // The images differ by 4 MiB, more than the 1 MiB of slack allowed below, so a block
            // count left over from the other device breaks one of the two bounds.
            ASSERT_EQ(c.make(src, image, 4 * (i + 1)), 0);
            devices[i] = std::make_unique<xfstest::FileDevice>(image);
            ASSERT_TRUE(devices[i]->Ok());
            sizes[i] = devices[i]->GetSize();
        }
        unixtest::FailingMemory mm;
        core::StringManager sm{&mm.inner, nullptr};
        core::TimeManager time;
        testsupport::CapturedLog cap{c.name, 0xFF};
        VORN::CFileSystem* fs = c.create(&mm, &sm, &time, &cap.log);
        ASSERT_NE(fs, nullptr);
        // Going back to device 0 checks the switch in both directions, from small to large and
        // from large to small.
        for (int i : {0, 1, 0}) {
            SCOPED_TRACE(i);
            api::IDeviceRWBlock* list[1] = {devices[i].get()};
            ASSERT_EQ(fs->Init(list, 1, 0, nullptr), api::OK);
            auto* unix = static_cast<VORN::CUnixFileSystem*>(fs);
            EXPECT_LE(unix->GetTotalBlocks() * unix->GetBlockSize(), sizes[i]);
            EXPECT_GT(unix->GetTotalBlocks() * unix->GetBlockSize(), sizes[i] - (1u << 20));
            const std::set<std::string> seen = RootNames(fs);
            // Names are counted, not compared as a whole set, because an ext root also holds
            // lost+found.
            EXPECT_EQ(seen.count(names[i]), 1u);
            EXPECT_EQ(seen.count(names[1 - i]), 0u);
        }
        fs->Destroy();
        EXPECT_EQ(mm.live, 0);
        // Mounting and listing must leave both devices unwritten.
        EXPECT_EQ(devices[0]->writes + devices[1]->writes, 0u);
    }
}

} // namespace
