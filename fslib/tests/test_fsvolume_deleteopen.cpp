// A file deleted through the volume while a handle has it open, on each file
// system that lets go of such a file at unlink: the name goes at once, the
// handle reads on, its close gives the chain back and deletes the file; after
// a remount the file is gone, the other file reads back, the free space is
// what it was before the file was made (after a closed file's make and
// delete, which some file systems keep a grown table of), and outside tools
// agree: sleuthkit's fls lists the names, then the file system's own checker
// (or, where none may run, an outside reader) takes the whole volume.
#include <cctype>
#include <gtest/gtest.h>
#include <string>
#include <vector>
#include "core/memmgr.h"
#include "core/strings.h"
#include "core/timemgr.h"
#include "fslib/mkhfs.h"
#include "fslib/unixfs.h"
#include "fslib/volume.h"
#include "imagedevice.h"
#include "rawdisk.h"
#include "sanitized.h"
#include "unix_test_doubles.h"

namespace {

using namespace VORN;
using Bytes = std::vector<uint8_t>;
using testsupport::Quote;
using testsupport::RunCommand;
constexpr uint8_t kUtf8 = uint8_t(api::ENC_UTF8);

Bytes Pattern(size_t n, uint8_t seed) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = uint8_t(seed + i * 7 + (i >> 9));
    return b;
}

struct FsCase {
    const char* title;
    uint64_t type;
    const char* maker;     // tool the image needs (null: our own formatter)
    std::string make;      // the command making $IMG
    const char* checker;   // an outside checker or reader of the volume
    std::string check;     // run on $IMG, 0 when clean
};

const FsCase kCases[] = {
    {"NTFS", FS_TYPE_NTFS, "mkntfs", "truncate -s 16M $IMG && mkntfs -q -F -f $IMG", "ntfsfix", "ntfsfix -n $IMG"},
    {"exFAT", FS_TYPE_EXFAT, "mkfs.exfat", "truncate -s 64M $IMG && mkfs.exfat $IMG", "fsck.exfat",
     "fsck.exfat -n $IMG"},
    {"FAT16", FS_TYPE_FAT16, "mkfs.fat", "truncate -s 20M $IMG && mkfs.fat -F 16 $IMG", "fsck.fat",
     "fsck.fat -n $IMG"},
    // No checker of their own may run here (ext) or is packaged (HFS+):
    // sleuthkit and libfshfs read the whole volume instead.
    {"ext2", FS_TYPE_EXT, "genext2fs", "genext2fs -B 4096 -b 2048 $IMG", "fsstat", "fsstat $IMG >/dev/null"},
    {"HFS+", FS_TYPE_HFS, nullptr, "", "fshfsinfo", "fshfsinfo $IMG >/dev/null"},
};

class VolumeDeleteOpen : public ::testing::TestWithParam<FsCase> {
public:
    api::IStringManager* Strings() { return &sm; }
    api::ITime* Clock() { return &time; }

protected:
    void TearDown() override {
        api::MemoryStats st{};
        ASSERT_EQ(mm.GetStats(&st), api::OK);
        EXPECT_EQ(st.currentBytes, 0u);
    }

    struct Mounted {
        Mounted(VolumeDeleteOpen* t, const std::string& image, uint64_t type) : disk(image, 512, true) {
            const FsServices services{&t->mm, &t->sm, nullptr, nullptr, &t->time};
            vol.InitFrom(&t->mm, &services);
            api::IDeviceRWBlock* list[1] = {&disk};
            uint64_t found = 0;
            status = vol.Mount(list, 1, type, &found, 0, nullptr);
        }
        ~Mounted() { vol.Unmount(); }
        uint64_t Free() {
            uint64_t free = 0, total = 0;
            EXPECT_EQ(vol.GetVolumeInfo(&free, &total, nullptr, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, nullptr),
                      api::OK);
            return free;
        }
        testsupport::FileDisk disk;
        CVolume vol{};
        api::status_t status = api::ERR_NOTRECOGNIZED;
    };

    static void Write(CVolume& vol, const char* path, const Bytes& body) {
        FileHandle* h = nullptr;
        ASSERT_EQ(vol.OpenFile(&h, kUtf8, path, FS_OPEN_CREATE), api::OK) << path;
        uint64_t done = 0;
        EXPECT_EQ(vol.Write(&done, body.data(), body.size(), h), api::OK) << path;
        EXPECT_EQ(done, body.size());
        EXPECT_EQ(vol.CloseFile(h), api::OK);
    }
    // The case's empty volume in image.
    void MakeVolume(const FsCase& c, const std::string& image) {
        if (c.maker) {
            ASSERT_EQ(RunCommand("IMG=" + Quote(image) + " && (" + c.make + ") >/dev/null 2>&1"), 0) << c.make;
            return;
        }
        ASSERT_TRUE(testsupport::MakeImage(image, 16 << 20));
        testsupport::FileDisk disk(image, 512, true);
        ASSERT_EQ(FormatHfs(&mm, &disk, &sm, &time, nullptr, nullptr, 0, 4096, api::ENC_UTF8, "H", 1, nullptr,
                            nullptr),
                  api::OK);
    }
    static Bytes ReadHandle(CVolume& vol, FileHandle* h, size_t room) {
        Bytes out(room);
        uint64_t done = 0;
        EXPECT_EQ(vol.Read(&done, out.data(), out.size(), h), api::OK);
        out.resize(done);
        return out;
    }

    core::TMemMgr mm{nullptr, 0};
    core::StringManager sm{&mm, nullptr};
    core::TimeManager time;
    testsupport::TempDir dir;
};

TEST_P(VolumeDeleteOpen, FileDeletedWhileOpenGoesAtItsClose) {
    const FsCase& c = GetParam();
    for (const char* tool : {c.maker, "fls"})
        if (tool && !testsupport::HaveTool(tool)) GTEST_SKIP() << tool << " is not installed";
    const std::string image = dir / "v.img";
    ASSERT_NO_FATAL_FAILURE(MakeVolume(c, image));
    const Bytes keep = Pattern(5000, 1), gone = Pattern(70000, 2), tail = Pattern(3000, 3);
    uint64_t freeBefore = 0;
    {
        Mounted m(this, image, c.type);
        ASSERT_EQ(m.status, api::OK);
        Write(m.vol, "/keep", keep);
        // A first file made and deleted closed: what a file system keeps
        // of such a cycle for good (grown tables) is in the baseline.
        Write(m.vol, "/warm", gone);
        ASSERT_EQ(m.vol.DeleteFile(kUtf8, "/warm"), api::OK);
    }
    {
        Mounted m(this, image, c.type);
        ASSERT_EQ(m.status, api::OK);
        freeBefore = m.Free();
        Write(m.vol, "/gone", gone);
        CDir* root = m.vol.GetFileSystem()->GetRoot();
        const int32_t rootRefs = root->GetRefCount();
        FileHandle* h = nullptr;
        ASSERT_EQ(m.vol.OpenFile(&h, kUtf8, "/gone", 0), api::OK);
        ASSERT_EQ(m.vol.DeleteFile(kUtf8, "/gone"), api::OK);
        FSObjectInfo info{};
        EXPECT_EQ(m.vol.GetObjectInfo(kUtf8, "/gone", &info), api::ERR_NOFILEEXISTS);
        EXPECT_EQ(ReadHandle(m.vol, h, gone.size() + 10), gone);
        // Writes through the handle still land in the file.
        uint64_t done = 0;
        EXPECT_EQ(m.vol.Write(&done, tail.data(), tail.size(), h), api::OK);
        const uint64_t at = gone.size();
        ASSERT_EQ(m.vol.Seek(h, &at, FS_SEEK_SET), api::OK);
        EXPECT_EQ(ReadHandle(m.vol, h, tail.size() + 10), tail);
        EXPECT_EQ(m.vol.CloseFile(h), api::OK);
        EXPECT_EQ(root->GetRefCount(), rootRefs);
        EXPECT_EQ(m.vol.GetObjectInfo(kUtf8, "/gone", &info), api::ERR_NOFILEEXISTS);
    }
    {
        Mounted m(this, image, c.type);
        ASSERT_EQ(m.status, api::OK);
        FSObjectInfo info{};
        EXPECT_EQ(m.vol.GetObjectInfo(kUtf8, "/gone", &info), api::ERR_NOFILEEXISTS);
        FileHandle* h = nullptr;
        ASSERT_EQ(m.vol.OpenFile(&h, kUtf8, "/keep", 0), api::OK);
        EXPECT_EQ(ReadHandle(m.vol, h, keep.size() + 10), keep);
        EXPECT_EQ(m.vol.CloseFile(h), api::OK);
        EXPECT_EQ(m.Free(), freeBefore);
    }
    std::string names;
    ASSERT_EQ(RunCommand("fls -r -u " + Quote(image), &names), 0);
    EXPECT_NE(names.find("keep"), std::string::npos) << names;
    EXPECT_EQ(names.find("gone"), std::string::npos) << names;
    if (!testsupport::HaveTool(c.checker)) GTEST_SKIP() << c.checker << " is not installed";
    std::string report;
    EXPECT_EQ(RunCommand("IMG=" + Quote(image) + " && " + c.check + " 2>&1", &report), 0) << report;
}

// The delete of an open file failing at each of its device writes in turn,
// and at each of its memory allocations in turn, on the file systems that
// first let go of such a file and then finish the delete: a delete that
// answers a failure leaves the name, which still opens and reads the
// file's data; the handle's close deletes nothing; after a remount the file
// reads back whole and the outside reader takes the volume.
class VolumeFailedDeleteOpen : public VolumeDeleteOpen {};

TEST_P(VolumeFailedDeleteOpen, AFailedDeleteLeavesTheOpenFile) {
    const FsCase& c = GetParam();
    for (const char* tool : {c.maker, c.checker})
        if (tool && !testsupport::HaveTool(tool)) GTEST_SKIP() << tool << " is not installed";
    const std::string image = dir / "v.img";
    ASSERT_NO_FATAL_FAILURE(MakeVolume(c, image));
    const Bytes keep = Pattern(5000, 1), body = Pattern(70000, 2);
    // Free space with the file kept, and after a remount with it deleted
    // (the run without a fault tells).
    uint64_t freeDeleted = 0, freeKept = 0;
    {
        Mounted m(this, image, c.type);
        ASSERT_EQ(m.status, api::OK);
        Write(m.vol, "/keep", keep);
        Write(m.vol, "/f", body);
        freeKept = m.Free();
    }
    struct Session {
        Session(api::IMemoryManager* memory, VolumeFailedDeleteOpen* t, testsupport::ImageDevice* dev,
                uint64_t type) {
            const FsServices services{memory, t->Strings(), nullptr, nullptr, t->Clock()};
            vol.InitFrom(memory, &services);
            api::IDeviceRWBlock* list[1] = {dev};
            uint64_t found = 0;
            status = vol.Mount(list, 1, type, &found, 0, nullptr);
        }
        ~Session() { vol.Unmount(); }
        CVolume vol{};
        api::status_t status = api::ERR_NOTRECOGNIZED;
    };
    auto readPath = [](CVolume& vol, const char* path, size_t room) {
        FileHandle* h = nullptr;
        EXPECT_EQ(vol.OpenFile(&h, kUtf8, path, 0), api::OK) << path;
        if (!h) return Bytes{};
        Bytes out = ReadHandle(vol, h, room);
        EXPECT_EQ(vol.CloseFile(h), api::OK);
        return out;
    };
    // One delete of the open file with a fault armed around it; answers
    // whether the delete failed.
    // FromWrite fails every write from the k-th on until the delete
    // answers: what the delete does to take back a failure fails too.
    enum class Fault { None, Write, FromWrite, Allocation };
    struct Counts {
        size_t writes = 0, allocations = 0;
    };
    // closed: the file is deleted with no handle on it.
    auto attempt = [&](Fault fault, size_t k, Counts* counts, bool closed = false) -> bool {
        unixtest::FailingMemory memory;
        testsupport::ImageDevice dev(testsupport::ImageDevice::PrivateCopy{}, image);
        EXPECT_TRUE(dev.Ok());
        bool deleted = false;
        {
            Session s(&memory, this, &dev, c.type);
            EXPECT_EQ(s.status, api::OK);
            if (s.status) return false;
            // ext keeps one released block at most: the delete reads its
            // directory block again, and each fault can reach that.
            if (c.type == FS_TYPE_EXT)
                static_cast<CUnixFileSystem*>(s.vol.GetFileSystem())->GetSuperBlock()->SetLruLimit(1);
            FileHandle* h = nullptr;
            if (!closed) {
                EXPECT_EQ(s.vol.OpenFile(&h, kUtf8, "/f", 0), api::OK);
                if (!h) return false;
            }
            const size_t writes = dev.writes.size();
            const uint64_t allocations = memory.allocations;
            if (fault == Fault::Write) dev.failOnlyWrite = int(writes + k);
            if (fault == Fault::FromWrite) dev.failFromWrite = int(writes + k);
            if (fault == Fault::Allocation) memory.failAt = allocations + k + 1;
            const api::status_t st = s.vol.DeleteFile(kUtf8, "/f");
            dev.failOnlyWrite = -1;
            dev.failFromWrite = -1;
            memory.failAt = 0;
            if (counts) *counts = {dev.writes.size() - writes, size_t(memory.allocations - allocations)};
            deleted = st == api::OK;
            if (!closed) {
                EXPECT_EQ(ReadHandle(s.vol, h, body.size() + 10), body);
            }
            FSObjectInfo info{};
            if (!deleted) {
                EXPECT_EQ(s.vol.GetObjectInfo(kUtf8, "/f", &info), api::OK);
                EXPECT_EQ(readPath(s.vol, "/f", body.size() + 10), body);
            }
            if (!closed) {
                EXPECT_EQ(s.vol.CloseFile(h), api::OK);
            }
            EXPECT_EQ(s.vol.GetObjectInfo(kUtf8, "/f", &info), deleted ? api::ERR_NOFILEEXISTS : api::OK);
            if (!deleted) {
                EXPECT_EQ(readPath(s.vol, "/f", body.size() + 10), body);
            }
        }
        {
            Session s(&memory, this, &dev, c.type);
            EXPECT_EQ(s.status, api::OK);
            if (s.status) return !deleted;
            FSObjectInfo info{};
            EXPECT_EQ(s.vol.GetObjectInfo(kUtf8, "/f", &info), deleted ? api::ERR_NOFILEEXISTS : api::OK);
            if (!deleted) {
                EXPECT_EQ(readPath(s.vol, "/f", body.size() + 10), body);
            }
            EXPECT_EQ(readPath(s.vol, "/keep", keep.size() + 10), keep);
            // The space of a deleted file is back, none of a kept one lost.
            uint64_t free = 0, total = 0;
            EXPECT_EQ(s.vol.GetVolumeInfo(&free, &total, nullptr, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, nullptr),
                      api::OK);
            if (fault == Fault::None) {
                EXPECT_TRUE(deleted);
                freeDeleted = free;
            } else {
                EXPECT_EQ(free, deleted ? freeDeleted : freeKept);
            }
        }
        EXPECT_EQ(memory.live, 0);
        if (fault == Fault::None) return !deleted;
        // The device as the outside reader sees it, holes kept.
        const std::string copy = dir / "copy.img";
        std::remove(copy.c_str());
        EXPECT_TRUE(testsupport::MakeImage(copy, dev.GetSize()));
        {
            testsupport::FileDisk out(copy, 512, true);
            Bytes chunk(1 << 16), zeros(1 << 16);
            for (uint64_t at = 0; at < dev.GetSize(); at += chunk.size()) {
                EXPECT_EQ(dev.ReadBytes(&at, chunk.data(), chunk.size(), 0), api::OK);
                if (chunk == zeros) continue;
                EXPECT_EQ(out.WriteBytes(&at, chunk.data(), chunk.size(), 0), api::OK);
            }
        }
        std::string report;
        EXPECT_EQ(RunCommand("IMG=" + Quote(copy) + " && " + c.check + " 2>&1", &report), 0) << report;
        return !deleted;
    };
    size_t failed = 0;
    // A closed file too on ext, whose inode is freed after its name goes.
    // (HFS+ empties a closed file before its name goes, by design.)
    for (const bool closed : {false, true}) {
        if (closed && c.type != FS_TYPE_EXT) break;
        SCOPED_TRACE(closed ? "closed file" : "open file");
        Counts counts;
        EXPECT_FALSE(attempt(Fault::None, 0, &counts, closed));
        ASSERT_GT(counts.allocations, 0u);
        for (const Fault fault : {Fault::Write, Fault::FromWrite, Fault::Allocation}) {
            const size_t n = fault == Fault::Allocation ? counts.allocations : counts.writes;
            for (size_t k = 0; k < n; ++k) {
                if (!testsupport::Picked(k, n, 4)) continue;
                SCOPED_TRACE(testing::Message() << (fault == Fault::Write       ? "write "
                                                    : fault == Fault::FromWrite ? "every write from "
                                                                                : "allocation ")
                                                << k << " of " << n << " fails");
                failed += attempt(fault, k, nullptr, closed) ? 1 : 0;
            }
        }
    }
    // Some of the faults reached the caller.
    EXPECT_GT(failed, 0u);
}

INSTANTIATE_TEST_SUITE_P(FileSystems, VolumeFailedDeleteOpen, ::testing::Values(kCases[3], kCases[4]),
                         [](const auto& info) {
                             std::string name;
                             for (const char* p = info.param.title; *p; ++p)
                                 if (std::isalnum(static_cast<unsigned char>(*p))) name.push_back(*p);
                             return name;
                         });

INSTANTIATE_TEST_SUITE_P(FileSystems, VolumeDeleteOpen, ::testing::ValuesIn(kCases), [](const auto& info) {
    std::string name;
    for (const char* p = info.param.title; *p; ++p)
        if (std::isalnum(static_cast<unsigned char>(*p))) name.push_back(*p);
    return name;
});

} // namespace
