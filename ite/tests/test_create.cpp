// Target-tree creation against the test-double file system: names the
// target refuses, hard links a target cannot make, links it cannot make,
// directories without a child list, and a break after the first object.
#include <gtest/gtest.h>
#include <cstring>
#include <string>
#include <vector>
#include "asksink.h"
#include "core/timemgr.h"
#include "fslib/volume.h"
#include "ite/creation.h"
#include "ite/filetree.h"
#include "job.h"
#include "memdisk.h"
#include "sinkjob.h"
#include "treefs.h"

namespace {

using ite::FileLink;

// Holds a source tree that a test builds by hand instead of scanning a volume. The constructor
// sets the geometry and makes the root, so a test can call Add at once and then have the tree
// created on a target. The tree is released with the job, so links and infos taken from it must
// not be used afterwards.
struct CreateJob : itetest::SinkJob {
    CreateJob() {
        tree = ite::CreateUFileTree(&mm, reg);
        tree->SetGeometry(ite::FS_APFS, 512, 4096, 1000, 0);
        EXPECT_EQ(tree->CreateRoot(2, &root), api::OK);
    }
    ~CreateJob() { tree->Release(); }
    // The id says which object is meant and the name adds a link to it: three calls with id 11 and
    // the names h1, h2 and h3 give one file with three hard links. Tests that need a size or a
    // state set it afterwards through the returned link's info.
    FileLink* Add(FileLink* parent, const char* name, uint64_t id, uint32_t attributes = 0) {
        ite::UFileTree::ObjectInfo oi{id, 0, 100, 200, 300, attributes};
        FileLink* l = nullptr;
        EXPECT_EQ(tree->AddObject(oi, api::ENC_UTF8, name, std::strlen(name), parent, 0, &l), api::OK) << name;
        return l;
    }
    // Turns an object that was already added into a symbolic link. The payload is a four-byte
    // length followed by the text with its closing zero: for "target/x" that is n = 8, then nine
    // bytes from offset 4. The length leaves the zero out.
    void LinkText(FileLink* l, const char* text) {
        const uint32_t n = static_cast<uint32_t>(std::strlen(text));
        ite::AttrRecord* r = tree->AddAttr(ite::FATR_SLINK, n);
        std::memcpy(r->Payload(), &n, 4);
        std::memcpy(r->Payload() + 4, text, n + 1);
        tree->AppendAttr(l->info, r);
        l->info->attributes |= ite::FA_LINK;
        l->info->size = n; // a scanned link's size is its text's
    }
    ite::UFileTree* tree = nullptr;
    FileLink* root = nullptr;
};

// Locals are destroyed in reverse order: the job with its tree goes first, then the device, then
// the MemTree the device points to, and last the installed file system. A new test has to keep
// this order of declarations.
TEST(Create, NamesLinksAndDirectoriesOnATargetWithoutThem) {
    itetest::TreeFsInstalled installed(VORN::FS_TYPE_NTFS);
    itetest::g_treeFsOpenById = true;
    memfs::MemTree files;
    itetest::TreeDevice device("TREEFS", &files);
    CreateJob job;
    job.Add(job.root, "a:b", 10);
    for (const char* name : {"h1", "h2", "h3"}) job.Add(job.root, name, 11);
    FileLink* dir = job.Add(job.root, "sub", 13, ite::FA_DIRECTORY);
    job.Add(dir, "inner", 14);
    // A directory's size field stands for its child list, so the zero has to be set after Add has
    // made the object.
    job.Add(job.root, "nolist", 15, ite::FA_DIRECTORY)->info->size = 0; // no child list
    job.LinkText(job.Add(job.root, "nolink", 16), "target/y");
    ASSERT_EQ(job.tree->BuildTargetTree(&device, 0, api::ENC_UTF8, nullptr, nullptr, nullptr), api::OK) << job.Log();
    auto& top = files.root.children;
    // NTFS takes no ":": the name carries "#" instead.
    EXPECT_TRUE(top.count("a#b"));
    EXPECT_FALSE(top.count("a:b"));
    // No link support: three independent files.
    for (const char* name : {"h1", "h2", "h3"}) EXPECT_TRUE(top.count(name)) << name;
    EXPECT_NE(top.at("h1")->id, top.at("h2")->id);
    // NTFS keeps no symbolic links of this kind: not created at all.
    EXPECT_FALSE(top.count("nolink"));
    ASSERT_TRUE(top.count("sub"));
    EXPECT_TRUE(top.at("sub")->children.count("inner"));
    // A directory without a child list is neither created nor entered.
    EXPECT_FALSE(top.count("nolist"));
    // Times survive, set last.
    EXPECT_EQ(top.at("h1")->times[2], 200u);
}

TEST(Create, ALinkTheTargetCannotMakeBecomesAPlainFile) {
    itetest::TreeFsInstalled installed(VORN::FS_TYPE_EXT);
    memfs::MemTree files;
    itetest::TreeDevice device("TREEFS", &files);
    CreateJob job;
    job.LinkText(job.Add(job.root, "lnk", 12), "target/x");
    ASSERT_EQ(job.tree->BuildTargetTree(&device, 0, api::ENC_UTF8, nullptr, nullptr, nullptr), api::OK) << job.Log();
    auto& top = files.root.children;
    ASSERT_TRUE(top.count("lnk")) << job.Log();
    // The length counts too: the data must be the eight bytes of the text, without the closing
    // zero that LinkText stored behind them.
    EXPECT_EQ(std::string(top.at("lnk")->data.begin(), top.at("lnk")->data.end()), "target/x");
    EXPECT_TRUE(job.HasLine("stored as a file"));
}

TEST(Create, BreakAfterTheFirstObjectLeavesTheTargetUnflushed) {
    itetest::TreeFsInstalled installed(VORN::FS_TYPE_EXT);
    memfs::MemTree files;
    itetest::TreeDevice device("TREEFS", &files);
    CreateJob job;
    // name[1] is the digit's character code, 49 to 51, so the ids come out as 69, 70 and 71 and
    // the files are three separate objects, not hard links.
    for (const char* name : {"f1", "f2", "f3"}) job.Add(job.root, name, 20 + name[1]);
    // The break is pending before creation starts, yet one object is expected below: the request
    // takes effect after an object has been made.
    job.sink.requested = true;
    job.sink.answer = 6;
    EXPECT_EQ(job.tree->BuildTargetTree(&device, 0, api::ENC_UTF8, nullptr, nullptr, nullptr), api::ERR_USERBREAK);
    EXPECT_EQ(files.root.children.size(), 1u);
    EXPECT_EQ(device.flushes, 0);
}

// Closing a target object writes back what was set on it: a close that
// fails ends the creation with its status, whichever object it was (new
// files, folders on the way and below, a further name's first object, an
// existing folder, a link kept as a file).
TEST(Create, AFailedCloseOfAnyTargetObjectEndsTheCreation) {
    // The cast gives both list elements the type const char*; a bare nullptr beside a string
    // literal would leave the list without a common type to deduce.
    for (const char* targetSub : {static_cast<const char*>(nullptr), "/x/y"}) {
        SCOPED_TRACE(targetSub ? targetSub : "root");
        // Runs one complete creation in which close number failClose fails, or none for 0, and
        // reports how many closes there were. Files, device and job are new for each run, so a
        // failed run leaves nothing behind for the next.
        auto build = [&](int failClose, int* closes) {
            itetest::TreeFsInstalled installed(VORN::FS_TYPE_EXT);
            itetest::g_treeFsOpenById = true;
            memfs::MemTree files;
            // With "/x/y" the folder x is there beforehand and y has to be made; in the root run
            // the tree's own "dir" meets an existing folder of that name.
            files.Add(targetSub ? files.AddPath("x") : &files.root, "dir", true); // there already
            itetest::TreeDevice device("TREEFS", &files);
            CreateJob job;
            job.Add(job.root, "plain", 30);
            FileLink* dir = job.Add(job.root, "dir", 31, ite::FA_DIRECTORY);
            job.Add(job.Add(dir, "deeper", 32, ite::FA_DIRECTORY), "inner", 33);
            for (const char* name : {"h1", "h2"}) job.Add(dir, name, 34);
            job.LinkText(job.Add(job.root, "lnk", 35), "target/x");
            // The counters are global. They are reset right before the creation, so that close 1
            // is the creation's first and closes made while setting up do not shift the numbers.
            memfs::g_stats.closes = 0;
            memfs::g_stats.failClose = failClose;
            const api::status_t st = job.tree->BuildTargetTree(&device, 0, api::ENC_UTF8, nullptr, targetSub, nullptr);
            *closes = memfs::g_stats.closes;
            // Turned off before the checks and before the locals are destroyed, so that neither
            // they nor a later test runs into the failure.
            memfs::g_stats.failClose = 0;
            if (!failClose) {
                EXPECT_EQ(st, api::OK) << job.Log();
            } else if (st == api::OK) {
                ADD_FAILURE() << "close " << failClose << " failed, answer OK\n" << job.Log();
            } else {
                EXPECT_EQ(st, api::ERR_WRITE) << "close " << failClose;
            }
        };
        int closes = 0;
        // The first run fails nothing and counts the closes; the loop then repeats the creation
        // once for each close but the last. With nine closes k runs from 1 to 8.
        build(0, &closes);
        EXPECT_GE(closes, 9);
        // The last close is the volume's own, at the unmount after its flush.
        for (int k = 1; k < closes; ++k) {
            int ignored = 0;
            build(k, &ignored);
        }
    }
}

// An encrypted file's clusters are copied whole; setting its size again cuts
// the copy back to the file, and a failure there is the file's.
TEST(Create, AnEncryptedFileWhoseSizeCannotBeSetBackIsAFailure) {
    // The run with 0 fails nothing and shows that a size is set twice; the run with 2 makes the
    // second of these fail, which is the cut back after the copy.
    for (int failSize : {0, 2}) {
        SCOPED_TRACE(failSize);
        itetest::TreeFsInstalled installed(VORN::FS_TYPE_EXT);
        memfs::MemTree files;
        itetest::TreeDevice device("TREEFS", &files);
        itetest::MemDisk source(16 * 4096, 512, 0x5A);
        CreateJob job;
        ASSERT_EQ(job.tree->Init(&source, nullptr, false), api::OK);
        FileLink* secret = job.Add(job.root, "secret", 90);
        // 1000 is no multiple of the 512 or the 4096 given to SetGeometry, so a copy of whole
        // clusters writes more than the file holds and the size has to be set again.
        secret->info->size = 1000;
        secret->info->state |= ite::FST_ENCRYPTED;
        const ite::RunEntry run{3, 1};
        ASSERT_EQ(job.tree->AddRunList(secret->info, ite::FATR_DATA_EXT, &run, 1), api::OK);
        VORN::CVolume volume;
        volume.Init(&job.mm, job.reg);
        api::IDeviceRWBlock* devices[1] = {&device};
        uint64_t type = 0;
        ASSERT_EQ(volume.Mount(devices, 1, VORN::FS_TYPE_EXT, &type, 0, nullptr), api::OK);
        memfs::g_stats.sizes = 0;
        memfs::g_stats.failSize = failSize;
        const api::status_t st = job.tree->CreateTreeInVolume(volume.GetFileSystem(), ite::CF_TARGET_MOUNTED,
                                                              api::ENC_UTF8, nullptr, nullptr, nullptr);
        // Restored ahead of the checks: a failing ASSERT leaves the test at once and would
        // otherwise hand the armed failure to later tests.
        memfs::g_stats.failSize = 0;
        if (failSize) {
            EXPECT_EQ(st, api::ERR_WRITE) << job.Log();
        } else {
            ASSERT_EQ(st, api::OK) << job.Log();
            ASSERT_TRUE(files.root.children.count("secret"));
            EXPECT_EQ(files.root.children.at("secret")->data, std::vector<uint8_t>(1000, 0x5A));
            EXPECT_EQ(memfs::g_stats.sizes, 2);
        }
        volume.Unmount();
    }
}

// The target's file differs from the source's in both things checked: three bytes against none,
// and time 1 against 200. Had creation replaced it, or just set its times, a check would show it.
TEST(Create, PolicyLeaveAndTheEqualTest) {
    itetest::TreeFsInstalled installed(VORN::FS_TYPE_EXT);
    memfs::MemTree files;
    memfs::Node* old = files.Add(&files.root, "keep", false);
    old->data = {'o', 'l', 'd'};
    old->times[2] = 1;
    itetest::TreeDevice device("TREEFS", &files);
    CreateJob job;
    FileLink* keep = job.Add(job.root, "keep", 30);
    keep->info->size = 0;
    ASSERT_EQ(job.tree->BuildTargetTree(&device, ite::CF_POLICY_LEAVE, api::ENC_UTF8, nullptr, nullptr, nullptr), api::OK) << job.Log();
    EXPECT_EQ(files.root.children.at("keep")->data.size(), 3u);
    EXPECT_EQ(files.root.children.at("keep")->times[2], 1u);
}

} // namespace

namespace {

TEST(Create, TheIncludeListSelectsPathsWithTheirParents) {
    itetest::TreeFsInstalled installed(VORN::FS_TYPE_EXT);
    memfs::MemTree files;
    itetest::TreeDevice device("TREEFS", &files);
    CreateJob job;
    FileLink* a = job.Add(job.root, "a", 40, ite::FA_DIRECTORY);
    FileLink* b = job.Add(a, "b", 41, ite::FA_DIRECTORY);
    job.Add(b, "in", 42);
    job.Add(a, "out", 43);
    job.Add(job.root, "other", 44);
    // The include list is a row of zero-terminated paths closed by one more zero, which the
    // literal adds behind the written one. It holds one path here: /a/b is taken with what lies
    // below it and /a is made as its parent, but a's other child is not.
    ASSERT_EQ(job.tree->BuildTargetTree(&device, 0, api::ENC_UTF8, nullptr, nullptr, "/a/b\0"), api::OK) << job.Log();
    ASSERT_TRUE(files.root.children.count("a"));
    EXPECT_FALSE(files.root.children.count("other"));
    const auto& inA = files.root.children.at("a")->children;
    EXPECT_FALSE(inA.count("out"));
    ASSERT_TRUE(inA.count("b"));
    EXPECT_TRUE(inA.at("b")->children.count("in"));
}

} // namespace

namespace {

// a/b/in, a/out, other and a file big enough to matter for FAT targets.
void AddSmallTree(CreateJob& job) {
    FileLink* a = job.Add(job.root, "a", 50, ite::FA_DIRECTORY);
    FileLink* b = job.Add(a, "b", 51, ite::FA_DIRECTORY);
    job.Add(b, "in", 52);
    job.Add(a, "out", 53);
    job.Add(job.root, "other", 54);
}

TEST(Create, SubPathsPickTheSourceFolderAndTheTargetFolder) {
    itetest::TreeFsInstalled installed(VORN::FS_TYPE_EXT);
    memfs::MemTree files;
    files.AddPath("x"); // the first component exists already
    itetest::TreeDevice device("TREEFS", &files);
    CreateJob job;
    AddSmallTree(job);
    ASSERT_EQ(job.tree->BuildTargetTree(&device, 0, api::ENC_UTF8, "/a", "/x/./y/", nullptr), api::OK) << job.Log();
    EXPECT_EQ(files.root.children.size(), 1u);
    ASSERT_TRUE(files.root.children.at("x")->children.count("y"));
    const auto& y = files.root.children.at("x")->children.at("y")->children;
    EXPECT_TRUE(y.count("out"));
    ASSERT_TRUE(y.count("b"));
    EXPECT_TRUE(y.at("b")->children.count("in"));
    EXPECT_FALSE(y.count("other"));
}

// The cases include paths without a leading slash, wildcards, a missing folder, a file in place of
// a folder and a path that climbs above the root. A missing target folder would simply be made, as
// in the test above, so "/x?" has to be refused for its wildcard.
TEST(Create, SubPathsThatNameNoDirectoryAreRefused) {
    itetest::TreeFsInstalled installed(VORN::FS_TYPE_EXT);
    const struct {
        const char* source;
        const char* target;
    } cases[] = {{"a", nullptr},      {"/a/*", nullptr}, {"/nope", nullptr}, {"/other", nullptr},
                 {"/a/../..", nullptr}, {nullptr, "x"},  {nullptr, "/x?"},  {"/a\r:S", nullptr}};
    for (const auto& c : cases) {
        memfs::MemTree files;
        itetest::TreeDevice device("TREEFS", &files);
        CreateJob job;
        AddSmallTree(job);
        EXPECT_EQ(job.tree->BuildTargetTree(&device, 0, api::ENC_UTF8, c.source, c.target, nullptr),
                  api::ERR_INVALIDVALUE)
            << (c.source ? c.source : "") << " " << (c.target ? c.target : "");
        EXPECT_TRUE(files.root.children.empty());
    }
}

TEST(Create, FilesOfFourGigabytesAreRefusedOnFatBeforeAnythingIsMade) {
    itetest::TreeFsInstalled installed(VORN::FS_TYPE_FAT32);
    memfs::MemTree files;
    itetest::TreeDevice device("TREEFS", &files);
    CreateJob job;
    AddSmallTree(job);
    // 4ull << 30 is 4294967296, one more than the 4294967295 bytes that FAT32's 32-bit size field
    // can hold. The suffix matters: a plain int would overflow in the shift.
    job.Add(job.root, "big", 60)->info->size = 4ull << 30;
    EXPECT_EQ(job.tree->BuildTargetTree(&device, 0, api::ENC_UTF8, nullptr, nullptr, nullptr), api::status_t(0xA0001031));
    EXPECT_TRUE(files.root.children.empty());
}

TEST(Create, IntoAVolumeTheCallerMountedWhichStaysMounted) {
    itetest::TreeFsInstalled installed(VORN::FS_TYPE_EXT);
    memfs::MemTree files;
    itetest::TreeDevice device("TREEFS", &files);
    CreateJob job;
    AddSmallTree(job);
    VORN::CVolume volume;
    volume.Init(&job.mm, job.reg);
    api::IDeviceRWBlock* devices[1] = {&device};
    uint64_t type = 0;
    ASSERT_EQ(volume.Mount(devices, 1, VORN::FS_TYPE_EXT, &type, 0, nullptr), api::OK);
    VORN::CFileSystem* fs = volume.GetFileSystem();
    // Taken as a baseline: an equal count after the creation shows that it gave back the
    // references it took on the root.
    const int32_t refs = fs->GetRoot()->GetRefCount();
    EXPECT_EQ(job.tree->CreateTreeInVolume(nullptr, 0, api::ENC_UTF8, nullptr, nullptr, nullptr), api::ERR_INVALIDARG);
    ASSERT_EQ(job.tree->CreateTreeInVolume(fs, 0, api::ENC_UTF8, nullptr, "/copy", nullptr), api::OK) << job.Log();
    EXPECT_EQ(volume.GetFileSystem(), fs);
    EXPECT_EQ(fs->GetRoot()->GetRefCount(), refs);
    EXPECT_EQ(job.tree->GetCreationFlags() & (ite::CF_TARGET_MOUNTED | ite::CF_KEEP_EXISTING_FILES), 0u);
    ASSERT_TRUE(files.root.children.count("copy"));
    const auto& copy = files.root.children.at("copy")->children;
    EXPECT_TRUE(copy.count("other"));
    ASSERT_TRUE(copy.count("a"));
    EXPECT_TRUE(copy.at("a")->children.count("out"));
    // The caller's volume still works and unmounts cleanly.
    VORN::FSObjectInfo info{};
    EXPECT_EQ(volume.GetObjectInfo(api::ENC_UTF8, "/copy/a/b/in", &info), api::OK);
    volume.Unmount();
    // This checks that a line is absent, so the odd spelling has to match the log message letter
    // for letter; another text would pass without proving anything.
    EXPECT_FALSE(job.HasLine("Refference counter"));
}

TEST(Create, TheSecondPassCreatesWhatTheFirstLeftOutBelowCreatedFolders) {
    itetest::TreeFsInstalled installed(VORN::FS_TYPE_EXT);
    memfs::MemTree files;
    itetest::TreeDevice device("TREEFS", &files);
    CreateJob job;
    AddSmallTree(job);
    ASSERT_EQ(job.tree->BuildTargetTree(&device, 0, api::ENC_UTF8, nullptr, nullptr, "/a/b\0"), api::OK) << job.Log();
    ASSERT_TRUE(files.root.children.count("a"));
    EXPECT_FALSE(files.root.children.at("a")->children.count("out"));
    memfs::Node* in = files.root.children.at("a")->children.at("b")->children.at("in").get();
    // Four bytes that the source does not hold: a second pass that made the file again would lose
    // them or put a new node in place of the one remembered in the pointer.
    in->data = {'k', 'e', 'p', 't'};
    ASSERT_EQ(job.tree->CreateRestOfTree(&device, 0), api::OK) << job.Log();
    const auto& top = files.root.children;
    EXPECT_TRUE(top.count("other"));
    EXPECT_TRUE(top.at("a")->children.count("out")) << job.Log();
    // What the first pass made is left as it is.
    EXPECT_EQ(top.at("a")->children.at("b")->children.at("in").get(), in);
    EXPECT_EQ(in->data.size(), 4u);
    EXPECT_EQ(job.tree->CreateRestOfTree(nullptr, 0), api::ERR_INVALIDARG);
}

} // namespace

namespace {

TEST(Create, AReplacedNameThatDoesNotFitIsRefusedNotCut) {
    itetest::TreeFsInstalled installed(VORN::FS_TYPE_NTFS);
    memfs::MemTree files;
    itetest::TreeDevice device("TREEFS", &files);
    CreateJob job;
    // The colon makes the name one that needs replacing, and 602 characters are far above the 255
    // that NTFS allows, so the replaced name cannot fit.
    const std::string longName = "a:" + std::string(600, 'x');
    job.Add(job.root, longName.c_str(), 70);
    EXPECT_EQ(job.tree->BuildTargetTree(&device, 0, api::ENC_UTF8, nullptr, nullptr, nullptr), api::ERR_NAMETOOLONG);
    EXPECT_TRUE(files.root.children.empty());
    EXPECT_TRUE(job.HasLine("too long for the target"));
}

} // namespace

namespace {

TEST(Create, TrailingZeroSectorsAreTrimmed) {
    std::vector<uint8_t> b(4 * 512, 0);
    // The result is the length up to the end of the last sector with a non-zero byte, so a buffer
    // of zeros gives 0. The next line shows the same for 511 bytes, less than one sector.
    EXPECT_EQ(ite::TrimZeroSectors(b.data(), b.size()), 0u);
    EXPECT_EQ(ite::TrimZeroSectors(b.data(), 511), 0u);
    // Byte 1023 is the last of the second sector, so two sectors stay: 1024.
    b[512 + 511] = 1;
    EXPECT_EQ(ite::TrimZeroSectors(b.data(), b.size()), 1024u);
    // Byte 1536 is the first of the fourth sector, so one byte at its start keeps the whole buffer
    // of 2048.
    b[3 * 512] = 1;
    EXPECT_EQ(ite::TrimZeroSectors(b.data(), b.size()), 2048u);
}

} // namespace

namespace {

TEST(Create, WithoutDeviceOrSourceVolumeALiveTargetGetsZerosOfTheValidLength) {
    itetest::TreeFsInstalled installed(VORN::FS_TYPE_EXT);
    memfs::MemTree files;
    itetest::TreeDevice device("TREEFS", &files);
    CreateJob job;
    // 70000 is 17 times 4096 and 368 bytes more, so the zeros have to end inside a 4096-byte block
    // and not at its edge.
    job.Add(job.root, "sized", 80)->info->size = 70000;
    VORN::CVolume volume;
    volume.Init(&job.mm, job.reg);
    api::IDeviceRWBlock* devices[1] = {&device};
    uint64_t type = 0;
    ASSERT_EQ(volume.Mount(devices, 1, VORN::FS_TYPE_EXT, &type, 0, nullptr), api::OK);
    ASSERT_EQ(job.tree->CreateTreeInVolume(volume.GetFileSystem(), ite::CF_TARGET_MOUNTED, api::ENC_UTF8, nullptr,
                                           nullptr, nullptr),
              api::OK)
        << job.Log();
    ASSERT_TRUE(files.root.children.count("sized"));
    EXPECT_EQ(files.root.children.at("sized")->data, std::vector<uint8_t>(70000, 0));
    EXPECT_TRUE(job.tree->GetFileInfo(80)->state & ite::FST_DATA_COMPLETE);
    volume.Unmount();
}

TEST(Create, LinkTextIsNeverWrittenIntoAFolder) {
    itetest::TreeFsInstalled installed(VORN::FS_TYPE_EXT);
    memfs::MemTree files;
    itetest::TreeDevice device("TREEFS", &files);
    CreateJob job;
    // A folder link the target cannot make as a link becomes a folder, without the text.
    FileLink* d = job.Add(job.root, "dlink", 90, ite::FA_DIRECTORY);
    const uint64_t dirList = d->info->size; // a folder's size field holds its child list
    // LinkText writes the text length, 9, into the size field and so overwrites the folder's child
    // list; the saved value has to go back before the next Add hangs a child on the folder.
    job.LinkText(d, "elsewhere");
    d->info->size = dirList;
    job.Add(d, "inside", 91);
    ASSERT_EQ(job.tree->BuildTargetTree(&device, 0, api::ENC_UTF8, nullptr, nullptr, nullptr), api::OK) << job.Log();
    ASSERT_TRUE(files.root.children.count("dlink"));
    EXPECT_TRUE(files.root.children.at("dlink")->dir);
    EXPECT_TRUE(files.root.children.at("dlink")->data.empty());
}

} // namespace

