// An HFS+ allocation whose bitmap window cannot be read when it is marked:
// its blocks must not go to the next file, whatever the failed flush left.
#include <cstring>
#include <string>
#include "fslib/chkhfs.h"
#include "fslib/mkhfs.h"
#include "hfs_check_run.h"
#include "hfs_fresh_volume.h"
#include "hfs_spread_volume.h"
#include "hfs_tree_snapshot.h"

namespace {

using namespace VORN;
using hfstest::kMiB;
using hfstest::MemDisk;

// Fails the next read of bytes in [failFrom, failTo) once armed.
class OnceDisk : public MemDisk {
public:
    explicit OnceDisk(uint64_t size) : MemDisk(size) {}
    api::status_t ReadBytes(const uint64_t* off, void* buf, uint64_t len, uint32_t flags) override {
        if (armed && *off < failTo && *off + len > failFrom) {
            armed = false;
            return api::ERR_READ;
        }
        return MemDisk::ReadBytes(off, buf, len, flags);
    }
    bool armed = false;
    uint64_t failFrom = 0, failTo = 0;
};

std::string Pattern(size_t n, uint8_t seed) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; i++) s[i] = char(seed + i * 7 + (i >> 9));
    return s;
}

class HfsAllocFail : public ::testing::Test {
protected:
    void TearDown() override { hfstest::ExpectNoLeak(mm); }
    CFileSystemHfs* Mount(MemDisk* d) {
        auto* fs = static_cast<CFileSystemHfs*>(CreateHfsFileSystem(&mm, &sm, &time, nullptr));
        api::IDeviceRWBlock* devs[1] = {d};
        const api::status_t st = fs->Init(devs, 1, 0, nullptr);
        EXPECT_EQ(st, api::OK);
        if (st) {
            fs->Destroy();
            return nullptr;
        }
        return fs;
    }
    core::TMemMgr mm{nullptr, 0};
    core::StringManager sm{&mm, nullptr};
    hfstest::FixedTime time;
};

TEST_F(HfsAllocFail, BlocksOfAnAllocationNotYetMarkedGoToNoOtherFile) {
    // 512-byte blocks: a bitmap window of 512 bytes covers 2 MiB.
    OnceDisk disk(8 * kMiB);
    HfsFormatOptions o{};
    ASSERT_EQ(FormatHfs(&mm, &disk, &sm, &time, nullptr, nullptr, 0, 512, api::ENC_UTF8, "Alloc", 5, nullptr, &o),
              api::OK);
    CFileSystemHfs* fs = Mount(&disk);
    ASSERT_TRUE(fs);
    hfstest::ReserveFile(fs->GetRoot(), "a", 2 * kMiB + 256 * 1024); // into the second window
    const uint64_t alloc = uint64_t(fs->Header()->allocationFile.extents[0].startBlock) * 512;
    fs->Destroy();

    fs = Mount(&disk);
    ASSERT_TRUE(fs);
    disk.failFrom = alloc + 512; // the second window of the bitmap
    disk.failTo = alloc + 1024;
    disk.armed = true;
    const std::string b = Pattern(64 * 1024, 1), c = Pattern(64 * 1024, 2);
    {
        CFile* f = nullptr;
        ASSERT_EQ(fs->GetRoot()->CreateFile(api::ENC_UTF8, "b", 1, &f), api::OK);
        const uint64_t zero = 0;
        uint64_t done = 0;
        (void)f->Write(&zero, &done, b.data(), b.size());
        (void)f->Flush(1); // may answer the failure
    }
    EXPECT_FALSE(disk.armed) << "the bitmap window was never read: the case is not reached";
    uint64_t atC = 0;
    hfstest::WriteFileAt(fs->GetRoot(), "c", c, &atC);
    fs->Destroy();

    fs = Mount(&disk);
    ASSERT_TRUE(fs);
    // b's name may be gone with the flush that failed; when it is there it
    // holds b's data or none, never c's.
    CFile* f = nullptr;
    const api::status_t opened = fs->GetRoot()->OpenFile(api::ENC_UTF8, "b", 1, &f);
    ASSERT_TRUE(opened == api::OK || opened == api::ERR_NOFILEEXISTS) << std::hex << uint32_t(opened);
    ASSERT_EQ(f != nullptr, opened == api::OK);
    const std::string got = f ? hfstest::ReadAll(f) : std::string();
    EXPECT_TRUE(got.empty() || got == b) << "b holds other data: its blocks were given to c";
    if (f) (void)f->Flush(1);
    ASSERT_EQ(fs->GetRoot()->OpenFile(api::ENC_UTF8, "c", 1, &f), api::OK);
    EXPECT_TRUE(hfstest::ReadAll(f) == c) << "c reads other data: its blocks are another file's";
    (void)f->Flush(1);
    fs->Destroy();
    auto run = hfscheck::Check(&disk, {});
    ASSERT_EQ(run->status, api::OK) << run->Lines();
    EXPECT_EQ(run->result.status, FS_CHECK_CLEAN) << run->Lines();
}

} // namespace
