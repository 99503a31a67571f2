// A mounted copy of an HFS+ fixture with the services catalog changes need
// (names through the string manager, dates from the clock), and short-hands
// for the catalog records the tests look at.
#pragma once
#include <gtest/gtest.h>
#include <cstring>
#include <string>
#include <vector>
#include "capture_log.h"
#include "core/memmgr.h"
#include "core/strings.h"
#include "core/timemgr.h"
#include "fslib/hfs.h"
#include "fslib/hfsdir.h"
#include "hfs_test_util.h"
#include "fixtureskip.h"
#include "rawdisk.h"

namespace hfstest {

// Records copied out aligned, so that their fields bind to references.
struct alignas(8) FileRecord : VORN::HfsCatalogFile {};
struct alignas(8) FolderRecord : VORN::HfsCatalogFolder {};

inline constexpr ImageInfo kDfvfs = {"dfvfs-hfsplus.raw", 0};            // 4 KiB blocks, no journal
inline constexpr ImageInfo kJournaled = {"hdimac-hfspj.raw", 40 * 512};  // journaled
inline constexpr ImageInfo kKeramics = {"keramics-hfsplus-unicode.img", 40 * 512};

class HfsCatalog : public ::testing::Test {
protected:
    // Every test here starts from one of these real volumes.
    void SetUp() override {
        for (const ImageInfo* img : {&kDfvfs, &kJournaled, &kKeramics}) BC_SKIP_WITHOUT_FIXTURE(Fixture(img->name));
    }
    void TearDown() override {
        Unmount();
        ExpectNoLeak(mm);
    }
    // Mounts a fresh copy of the image (or the current disk when img is null).
    void Mount(const ImageInfo* img, uint64_t flags = 0) {
        if (img) disk = LoadImage(*img);
        ASSERT_TRUE(disk);
        fs = static_cast<VORN::CFileSystemHfs*>(VORN::CreateHfsFileSystem(&mm, &sm, &time, &log.log));
        ASSERT_TRUE(fs);
        api::IDeviceRWBlock* devs[1] = {disk.get()};
        ASSERT_EQ(fs->Init(devs, 1, flags, nullptr), api::OK);
    }
    void Unmount() {
        if (fs) fs->Destroy();
        fs = nullptr;
    }
    VORN::CDirHfs* Root() { return static_cast<VORN::CDirHfs*>(fs->GetRoot()); }

    // The record and key of a name (UTF-8) under a parent id.
    api::status_t Look(uint32_t parent, const std::string& name, VORN::HfsCatalogRecord* rec,
                       VORN::HfsCatalogKey* key = nullptr) {
        VORN::HfsCatalogKey k{};
        return fs->LookupName(parent, api::ENC_UTF8, name.data(), name.size(), rec, key ? key : &k);
    }
    FileRecord File(uint32_t parent, const std::string& name) {
        VORN::HfsCatalogRecord r{};
        EXPECT_EQ(Look(parent, name, &r), api::OK) << name;
        FileRecord out;
        std::memcpy(static_cast<VORN::HfsCatalogFile*>(&out), &r.file, sizeof(r.file));
        return out;
    }
    FolderRecord Folder(uint32_t parent, const std::string& name) {
        VORN::HfsCatalogRecord r{};
        EXPECT_EQ(Look(parent, name, &r), api::OK) << name;
        FolderRecord out;
        std::memcpy(static_cast<VORN::HfsCatalogFolder*>(&out), &r.folder, sizeof(r.folder));
        return out;
    }
    VORN::CFileHfs* NewFile(VORN::CDirHfs* dir, const std::string& name, const std::string& data = "") {
        VORN::CFile* f = nullptr;
        EXPECT_EQ(dir->CreateFile(api::ENC_UTF8, name.data(), name.size(), &f), api::OK) << name;
        if (f && !data.empty()) {
            const uint64_t zero = 0;
            uint64_t done = 0;
            EXPECT_EQ(f->Write(&zero, &done, data.data(), data.size()), api::OK);
        }
        return static_cast<VORN::CFileHfs*>(f);
    }
    VORN::CDirHfs* NewDir(VORN::CDirHfs* dir, const std::string& name) {
        VORN::CDir* d = nullptr;
        EXPECT_EQ(dir->CreateDir(api::ENC_UTF8, name.data(), name.size(), &d), api::OK) << name;
        return static_cast<VORN::CDirHfs*>(d);
    }
    api::status_t Link(VORN::CDirHfs* dir, VORN::CFSObject* target, const std::string& name) {
        return dir->CreateLink(target, api::ENC_UTF8, name.data(), name.size());
    }
    // "iNode" + N under the file-link directory.
    FileRecord Inode(uint32_t n) {
        VORN::HfsCatalogRecord r{};
        VORN::HfsCatalogKey k{};
        EXPECT_EQ(fs->LookupPrivateName(n, VORN::HFS_PRIVATE_INODE, &r, &k), api::OK) << n;
        FileRecord out;
        std::memcpy(static_cast<VORN::HfsCatalogFile*>(&out), &r.file, sizeof(r.file));
        return out;
    }
    // Takes free nodes of a tree until left remain, as if records used them.
    static std::vector<uint32_t> HoldNodes(VORN::CTreeHfs* tree, uint32_t left) {
        std::vector<uint32_t> held;
        while (tree->freeNodes() > left) {
            VORN::HfsNode* n = nullptr;
            if (tree->AllocateNode(&n) != api::OK) break;
            held.push_back(n->number);
            tree->ReleaseNode(n);
        }
        return held;
    }
    static void GiveBackNodes(VORN::CTreeHfs* tree, const std::vector<uint32_t>& held) {
        for (uint32_t number : held) {
            VORN::HfsNode* n = nullptr;
            ASSERT_EQ(tree->GetNode(number, false, &n), api::OK);
            tree->ZeroNode(n);
            tree->ReleaseNode(n);
            ASSERT_EQ(tree->FreeNode(number), api::OK);
        }
    }
    // Marks every free block used (the volume is full); GiveBackBlocks undoes it.
    std::vector<uint32_t> TakeAllBlocks() {
        std::vector<uint32_t> taken;
        VORN::IBitmap* bm = fs->Bitmap();
        for (uint32_t b = 0; b < fs->Header()->totalBlocks; b++)
            if (bm->IsFree(b, 1)) {
                bm->MarkUsed(b, 1);
                taken.push_back(b);
            }
        return taken;
    }
    void GiveBackBlocks(const std::vector<uint32_t>& taken) {
        for (uint32_t b : taken) fs->Bitmap()->MarkFree(b, 1);
    }
    // Writes everything back and saves the volume for an outside reader.
    std::string Save() {
        EXPECT_EQ(fs->Flush(0), api::OK);
        return SaveImage(dir / "vol.raw", *disk);
    }

    core::TMemMgr textMem{nullptr, 0}; // the string manager's own, kept out of the leak count
    core::StringManager sm{&textMem, nullptr};
    core::TMemMgr mm{nullptr, 0};
    core::TimeManager time;
    testsupport::CapturedLog log{"hfs", 0xFF};
    testsupport::TempDir dir;
    std::unique_ptr<MemDisk> disk; // outlives the volume
    VORN::CFileSystemHfs* fs = nullptr;
};

inline constexpr uint32_t kHlnk = 0x686C6E6B, kHfsPlus = 0x6866732B;

} // namespace hfstest
