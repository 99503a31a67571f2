// The file tree over a mounted volume: binding, mounting through the
// library's type loop, geometry and closing.
#include <gtest/gtest.h>
#include "core/timemgr.h"
#include "fslib/emptymessage.h"
#include "fslib/volume.h"
#include "ite/filetree.h"
#include "ite/protectedrwblock.h"
#include "asksink.h"
#include "job.h"
#include "treefs.h"
#include "treetest.h"

namespace {

// The library mounts only with a clock and a message sink.
struct MountJob : testsupport::JobBase {
    // The members are built before this body runs, so their addresses can be registered here. The
    // registry is handed these pointers, so the job has to outlive each tree made from job.reg.
    MountJob() : JobBase("ite") {
        (void)reg->SetInterface(api::IID_MESSAGE, static_cast<api::IMessage*>(&sink));
        (void)reg->SetInterface(api::IID_TIME, static_cast<api::ITime*>(&clock));
    }
    VORN::CEmptyMessage sink;
    core::TimeManager clock;
};

// One tree goes through its whole cycle: refused while unbound, mounted, opened a second time with
// no error, measured, closed, and mounted again on the device that Init bound.
TEST(FileTreeMount, OpenVornMountsThroughTheLibrary) {
    itetest::TreeFsInstalled fs;
    MountJob job;
    memfs::MemTree files;
    files.AddPath("docs/a.txt", true);
    itetest::TreeDevice dev("TREEFS", &files);
    ite::UFileTree* t = ite::CreateUFileTree(&job.mm, job.reg);
    ASSERT_EQ(t->OpenVorn(nullptr, false), api::ERR_INVALIDARG); // nothing bound
    ASSERT_EQ(t->Init(&dev, nullptr, false), api::OK);
    EXPECT_TRUE(job.HasLine("RWBlock rw  prot 0"));
    ASSERT_EQ(t->OpenVorn(nullptr, false), api::OK);
    EXPECT_EQ(t->OpenVorn(nullptr, false), api::OK); // already open
    EXPECT_EQ(t->GetState(), ite::TREE_OPENED);
    EXPECT_EQ(t->GetFsType(), ite::FS_EXT);
    EXPECT_EQ(t->GetCapabilities(), 0x9Fu);
    EXPECT_EQ(t->GetClusterCount(), 64u);
    EXPECT_EQ(t->GetClusterSize(), 4096u);
    uint64_t w[12];
    ASSERT_EQ(t->GetStat(w), api::OK);
    // The first two words each pack two 32-bit values: w[0] has the type in its low half and 512
    // in its high half. The ull suffix is needed, as shifting a 32-bit constant by 32 is
    // undefined.
    EXPECT_EQ(w[0], ite::FS_EXT | (512ull << 32));
    EXPECT_EQ(w[1], 16u | (4096ull << 32)); // cluster 0 at sector 16
    EXPECT_EQ(w[2], 64u);
    ASSERT_NE(t->GetFileSystem(), nullptr);
    // With true the tree gives up the volume it mounted itself, so the file system pointer turns
    // null. The flush count below covers the device's whole life up to here, mounting included.
    ASSERT_EQ(t->CloseVorn(true), api::OK);
    EXPECT_EQ(t->GetFileSystem(), nullptr);
    EXPECT_TRUE(job.HasLine("UFileTree::CloseVorn del=1"));
    EXPECT_EQ(dev.flushes, 1);
    // No device is passed, so closing must leave the one from Init bound.
    ASSERT_EQ(t->ReopenVorn(), api::OK); // again with the stored type
    EXPECT_TRUE(job.HasLine("_OpenVorn"));
    EXPECT_NE(t->GetFileSystem(), nullptr);
    t->Release();
}

TEST(FileTreeMount, UnknownVolumeAndProtection) {
    itetest::TreeFsInstalled fs;
    MountJob job;
    memfs::MemTree files;
    itetest::TreeDevice other("NOTHING", &files);
    ite::UFileTree* t = ite::CreateUFileTree(&job.mm, job.reg);
    ASSERT_EQ(t->Init(&other, &other, true), api::OK);
    // The second device argument puts TmpRW into the line. The first test passes null there, and
    // its line has only two spaces in that place.
    EXPECT_TRUE(job.HasLine("RWBlock rw TmpRW prot 1"));
    ASSERT_NE(t->GetProtected(), nullptr);
    // With protection on, the current device is the wrapper and not the bound device, so comparing
    // device pointers gives a different answer than without it.
    EXPECT_EQ(t->GetCurrentDevice(), t->GetProtected());
    EXPECT_NE(t->OpenVorn(nullptr, true), api::OK);
    EXPECT_TRUE(t->GetProtected()->IsReadOnly());
    t->Release(); // frees the volume left attached by the failed mount
}

TEST(FileTreeMount, AttachesToACallersVolume) {
    itetest::TreeFsInstalled fs;
    MountJob job;
    memfs::MemTree files;
    itetest::TreeDevice dev("TREEFS", &files);
    // The block comes from the job's memory manager, so delete must not be used on it: the test
    // ends with an explicit destructor call and then Free, in that order.
    void* mem = job.mm.Alloc(sizeof(VORN::CVolume), api::MEM_ZERO);
    auto* vol = ::new (mem) VORN::CVolume();
    vol->Init(&job.mm, job.reg);
    api::IDeviceRWBlock* devs[1] = {&dev};
    uint64_t type = 0;
    ASSERT_EQ(vol->Mount(devs, 1, ite::FS_MASK_ALL, &type, ite::MOUNT_OPTIONS, nullptr), api::OK);
    ite::UFileTree* t = ite::CreateUFileTree(&job.mm, job.reg);
    // No Init is needed before this call: given a volume, the tree takes both the type and the
    // device from it.
    ASSERT_EQ(t->OpenVorn(vol, false), api::OK);
    EXPECT_EQ(t->GetFsType(), ite::FS_EXT);
    EXPECT_EQ(t->GetCurrentDevice(), &dev);
    // False detaches the tree and leaves the volume mounted. The tree is released before the
    // caller unmounts, so it cannot refer to a volume that is gone.
    ASSERT_EQ(t->CloseVorn(false), api::OK);
    t->Release();
    EXPECT_NE(vol->GetFileSystem(), nullptr); // still the caller's
    vol->Unmount();
    vol->~CVolume();
    job.mm.Free(vol);
}

// The bitmap comes from the volume's allocation bitmap, or from an image of it.
TEST(FileTreeMount, BitmapFromTheVolume) {
    itetest::TreeFsInstalled fs;
    MountJob job;
    itetest::g_treeFsBitmap = {0xFF, 0x0F, 0, 0, 0xF0, 0, 0, 0x80};
    // Bits count from the lowest of each byte. 0xFF and 0x0F give clusters 0 to 11, 0xF0 in byte 4
    // gives 36 to 39 (4 * 8 + 4 onward), and 0x80 in byte 7 gives cluster 63.
    const std::vector<std::pair<uint64_t, uint64_t>> want{{0, 12}, {36, 4}, {63, 1}};
    memfs::MemTree files;
    itetest::TreeDevice dev("TREEFS", &files);
    ite::UFileTree* t = ite::CreateUFileTree(&job.mm, job.reg);
    EXPECT_NE(t->ReloadBitmap(nullptr, false), api::OK); // no volume
    ASSERT_EQ(t->Init(&dev, nullptr, false), api::OK);
    ASSERT_EQ(t->OpenVorn(nullptr, false), api::OK);
    ASSERT_EQ(t->ReloadBitmap(nullptr, false), api::OK);
    EXPECT_EQ(itetest::RunsOf(t), want);
    uint64_t w[12];
    ASSERT_EQ(t->GetStat(w), api::OK);
    // The used count is the sum of the runs: 12 + 4 + 1.
    EXPECT_EQ(w[3], 17u);
    t->Release();

    ite::UFileTree* img = ite::CreateUFileTree(&job.mm, job.reg);
    // This tree has no device and no mount. The count of 60 cuts the image short: cluster 63 lies
    // beyond it, so the last run of the list above must vanish.
    ASSERT_EQ(img->SetBitmap(itetest::g_treeFsBitmap.data(), ite::FS_EXT, 60, 4096), api::OK);
    EXPECT_TRUE(job.HasLine("SetBitmap fstype=0x40 ClustersPerVolume=0x3c BytesPerCluster=0x1000"));
    EXPECT_EQ(itetest::RunsOf(img), (std::vector<std::pair<uint64_t, uint64_t>>{{0, 12}, {36, 4}}));
    img->Release();
}

// A tree that mirrors the files of the double, as a scan would make it.
bool Mirror(ite::UFileTree* t, memfs::Node* node, ite::FileLink* link) {
    // Depth first: a directory is added before its children, because the link AddObject returns
    // for it is their parent. The first failure ends the walk and leaves the tree partly filled.
    for (auto& [name, child] : node->children) {
        // The object keeps the node's own id, so a node of the double can later be looked up in
        // the tree with FindLinkById.
        ite::UFileTree::ObjectInfo oi{child->id, 0, 0, 0, 0, child->dir ? ite::FA_DIRECTORY : 0u};
        ite::FileLink* l = nullptr;
        if (t->AddObject(oi, api::ENC_UTF8, name.c_str(), name.size(), link, 0, &l) != api::OK) return false;
        if (child->dir && !Mirror(t, child.get(), l)) return false;
    }
    return true;
}

// A tree over the double's device, mounted and filled; null on failure.
ite::UFileTree* MountedMirror(MountJob& job, itetest::TreeDevice* dev) {
    // The order matters and the || chain keeps it: bind, mount, create the root, then fill below
    // the root link. On success the caller owns the tree and must release it.
    ite::UFileTree* t = ite::CreateUFileTree(&job.mm, job.reg);
    if (t->Init(dev, nullptr, false) != api::OK || t->OpenVorn(nullptr, false) != api::OK ||
        t->CreateRoot(dev->Tree()->root.id) != api::OK || !Mirror(t, &dev->Tree()->root, t->GetRootLink())) {
        t->Release();
        return nullptr;
    }
    return t;
}

TEST(FileTreeMount, DeletesExcludedNames) {
    itetest::TreeFsInstalled fs;
    MountJob job;
    memfs::MemTree files;
    files.AddPath("Users/a/Caches/x.bin", true);
    files.AddPath("Users/a/Caches/deep/y.bin", true);
    files.AddPath("Users/a/keep.txt", true);
    files.AddPath("tmp/one.tmp", true);
    files.AddPath("gone.tmp", true);
    itetest::TreeDevice dev("TREEFS", &files);
    ite::UFileTree* t = MountedMirror(job, &dev);
    ASSERT_NE(t, nullptr);
    files.root.children.erase("gone.tmp"); // missing on the volume: logged, taken as removed
    // The list is a row of zero-terminated strings closed by an empty one. The written \0 ends the
    // last pattern, and the literal's own terminator supplies the empty string.
    ASSERT_EQ(t->DelExcludeList(api::ENC_UTF8, "/Users/a/Caches\0*.tmp\0", true), api::OK);
    // An excluded directory counts with everything below it: Caches, x.bin, deep and y.bin make 4,
    // one.tmp and the missing gone.tmp the other 2.
    EXPECT_EQ(t->GetExcludeCounter(), 6u);
    EXPECT_TRUE(job.HasLine("ERR_NOFILEEXISTS id="));
    EXPECT_TRUE(job.HasLine("~DelExcludes"));
    auto& a = files.root.children["Users"]->children["a"]->children;
    EXPECT_EQ(a.count("Caches"), 0u);
    EXPECT_EQ(a.count("keep.txt"), 1u);
    EXPECT_TRUE(files.root.children["tmp"]->children.empty());
    // Goes from the double's node to its directory's id, then to that directory in the tree, and
    // looks the name up there.
    ite::FileLink* keep = t->FindLink(t->FindLinkById(a["keep.txt"]->parent->id)->info->id, api::ENC_UTF8, "keep.txt",
                                      false, false, true);
    ASSERT_NE(keep, nullptr);
    EXPECT_FALSE(keep->name->flags & ite::NAME_REMOVED);
    t->Release();
}

// Asked after every 100 removals; a confirmed break ends the deletion.
TEST(FileTreeMount, ConfirmedBreakEndsTheDeletion) {
    itetest::TreeFsInstalled fs;
    MountJob job;
    itetest::AskSink brk;
    brk.requested = true;
    brk.answer = 6;
    (void)job.reg->SetInterface(api::IID_MESSAGE, static_cast<api::IMessage*>(&brk));
    memfs::MemTree files;
    for (int i = 0; i < 150; ++i) files.AddPath("junk/f" + std::to_string(i) + ".tmp", true);
    itetest::TreeDevice dev("TREEFS", &files);
    ite::UFileTree* t = MountedMirror(job, &dev);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->DelExcludeList(api::ENC_UTF8, "*.tmp\0", true), api::ERR_USERBREAK);
    // 150 files less the first 100 removals. The request was pending from the start, so this also
    // shows that nothing is asked before the hundredth.
    EXPECT_EQ(files.root.children["junk"]->children.size(), 50u);
    t->Release();
}

} // namespace
