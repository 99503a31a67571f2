// Files and directories of a ReFS v1 volume through the library's volume
// interface: a formatted volume mounted read-write takes a tree of
// directories, files of many sizes and special files, which a second mount
// reads back equal to a model; maps name the device bytes of the data; ids
// and counters are where the directory rows keep them. Every image is
// walked by the test-side walker. No other v1 reader exists: this is our
// writer read back by our reader.
#include <fcntl.h>
#include <unistd.h>
#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>
#include <gtest/gtest.h>
#include "api/byteorder.h"
#include "api/status_fs.h"
#include "core/memmgr.h"
#include "core/strings.h"
#include "core/timemgr.h"
#include "fslib/refs1btable.h"
#include "fslib/refs1check.h"
#include "fslib/refs1checksum.h"
#include "fslib/refs1dir.h"
#include "fslib/refs1file.h"
#include "fslib/refs1format.h"
#include "fslib/refs1metadata.h"
#include "fslib/refs1objtable.h"
#include "fslib/refs1rowstream.h"
#include "fslib/refs1volinfo.h"
#include "fslib/refs1volume.h"
#include "fslib/refsobject.h"
#include "fslib/volume.h"
#include "imagedevice.h"
#include "maint_test_util.h"
#include "rawdisk.h"
#include "refs1_test_volume.h"
#include "refs1_walker.h"
#include "sanitized.h"
#include "unix_test_doubles.h"

namespace {

using namespace VORN;
constexpr uint64_t kMiB = 1ull << 20;

// What the tree should hold: path -> data (files) or a directory.
struct Model {
    std::map<std::string, std::vector<uint8_t>> files;
    std::set<std::string> dirs;
    std::map<std::string, std::string> links;
};

std::vector<uint8_t> Pattern(uint64_t size, uint32_t seed) {
    std::vector<uint8_t> d(size);
    uint32_t x = seed * 2654435761u + 1;
    for (auto& b : d) {
        x = x * 1103515245u + 12345u;
        b = uint8_t(x >> 16);
    }
    return d;
}

class Refs1Objects : public Refs1VolumeTest {
protected:
    void Format(api::IDeviceRWBlock* d) { ASSERT_EQ(Refs1VolumeTest::Format(d, u"Objects"), api::OK); }
    // mem: the volume's memory (a failing one for the sweeps), else the fixture's.
    void Mount(CVolume* vol, api::IDeviceRWBlock* d, api::IMemoryManager* mem = nullptr) {
        if (!mem) mem = &mm;
        const FsServices services{mem, &sm, nullptr, nullptr, &time};
        vol->InitFrom(mem, &services);
        api::IDeviceRWBlock* list[1] = {d};
        uint64_t type = 0;
        ASSERT_EQ(vol->MountTypes(FS_TYPE_REFS1, list, 1, &time, nullptr, &type, 0, nullptr), api::OK);
        ASSERT_EQ(type, FS_TYPE_REFS1);
    }
    // The image as a power cut would leave it: copied while the volume is
    // still mounted, only its data stretches (the holes stay holes).
    std::string CopyImage(const std::string& from) {
        const std::string to = dir / ("cut" + std::to_string(++images));
        const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
        const int out = ::open(to.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        EXPECT_GE(in, 0);
        EXPECT_GE(out, 0);
        const off_t size = ::lseek(in, 0, SEEK_END);
        EXPECT_EQ(::ftruncate(out, size), 0);
        std::vector<char> buf(kMiB);
        for (off_t at = 0; at < size;) {
            const off_t data = ::lseek(in, at, SEEK_DATA);
            if (data < 0) break;
            const off_t hole = ::lseek(in, data, SEEK_HOLE);
            for (off_t p = data; p < hole;) {
                const ssize_t n = ::pread(in, buf.data(), size_t(std::min<off_t>(hole - p, off_t(buf.size()))), p);
                EXPECT_GT(n, 0);
                if (n <= 0) break;
                EXPECT_EQ(::pwrite(out, buf.data(), size_t(n), p), n);
                p += n;
            }
            at = hole;
        }
        ::close(in);
        ::close(out);
        return to;
    }
    // The device byte ranges of a file's data, from its maps.
    std::vector<std::pair<uint64_t, uint64_t>> Runs(CVolume* vol, const std::string& path) {
        std::vector<std::pair<uint64_t, uint64_t>> runs;
        FileHandle* h = nullptr;
        EXPECT_EQ(vol->OpenFile(&h, api::ENC_UTF8, path.c_str(), 0), api::OK) << path;
        if (!h) return runs;
        uint64_t size = 0;
        EXPECT_EQ(h->file->GetSize(&size, nullptr, nullptr), api::OK);
        for (uint64_t at = 0; at < size;) {
            const uint64_t want = size - at;
            FsMapInfo map{};
            EXPECT_EQ(h->file->GetMap(&at, &want, 0, &map), api::OK);
            if (map.length == 0) break;
            if (map.deviceOffset >= 0) runs.emplace_back(uint64_t(map.deviceOffset), std::min(map.length, want));
            at += std::min(map.length, want);
        }
        EXPECT_EQ(vol->CloseFile(h), api::OK);
        return runs;
    }
    static bool Overlap(const std::vector<std::pair<uint64_t, uint64_t>>& a,
                        const std::vector<std::pair<uint64_t, uint64_t>>& b) {
        for (const auto& [x, n] : a)
            for (const auto& [y, m] : b)
                if (x < y + m && y < x + n) return true;
        return false;
    }
    static CFileSystemRefs1* Fs(CVolume* vol) { return static_cast<CFileSystemRefs1*>(vol->GetFileSystem()); }
    // Free blocks of the volume's allocators, the table pages' one too (its
    // free pages sit inside units the others count as used).
    // "/big" grown, without data written, until the volume has no cluster left.
    void FillToTheBrim(CVolume* vol) {
        FileHandle* big = nullptr;
        ASSERT_EQ(vol->OpenFile(&big, api::ENC_UTF8, "/big", FS_OPEN_CREATE), api::OK);
        uint64_t size = 0;
        for (const uint64_t step : {16 * kMiB, uint64_t{65536}}) {
            for (;;) {
                const uint64_t next = size + step;
                const api::status_t st = big->file->SetSize(&next, nullptr, nullptr);
                if (st) {
                    ASSERT_EQ(st, api::ERR_FS_NOCLUSTERS);
                    break;
                }
                size = next;
            }
        }
        ASSERT_EQ(big->file->SetSize(&size, nullptr, nullptr), api::OK);
        ASSERT_EQ(vol->CloseFile(big), api::OK);
    }
    static uint64_t Free(CVolume* vol) {
        CmsMetadata1* md = Fs(vol)->Metadata();
        return md->FreeBlocks() + md->Allocator(REFS1_VOLUME_ALLOCATORS - 1)->freePages;
    }

    void WriteFile(CVolume* vol, const std::string& path, const std::vector<uint8_t>& data) {
        FileHandle* h = nullptr;
        ASSERT_EQ(vol->OpenFile(&h, api::ENC_UTF8, path.c_str(), FS_OPEN_CREATE), api::OK) << path;
        // In chunks of odd sizes, so writes start inside clusters.
        for (uint64_t at = 0; at < data.size();) {
            const uint64_t n = std::min<uint64_t>(data.size() - at, 100003);
            uint64_t done = 0;
            ASSERT_EQ(vol->Write(&done, data.data() + at, n, h), api::OK) << path;
            ASSERT_EQ(done, n);
            at += n;
        }
        ASSERT_EQ(vol->CloseFile(h), api::OK);
    }
    std::vector<uint8_t> ReadFile(CVolume* vol, const std::string& path) {
        FileHandle* h = nullptr;
        EXPECT_EQ(vol->OpenFile(&h, api::ENC_UTF8, path.c_str(), 0), api::OK) << path;
        if (!h) return {};
        uint64_t size = 0;
        EXPECT_EQ(h->file->GetSize(&size, nullptr, nullptr), api::OK);
        std::vector<uint8_t> out(size + 7);
        uint64_t done = 0;
        EXPECT_EQ(vol->Read(&done, out.data(), out.size(), h), api::OK);
        EXPECT_EQ(done, size) << path;
        out.resize(done);
        EXPECT_EQ(vol->CloseFile(h), api::OK);
        return out;
    }
    // The tree below path as (path -> kind, size) through FindNext.
    void List(CDir* d, const std::string& path, std::map<std::string, FSObjectInfo>* out) {
        CEntryNumerator* e = nullptr;
        ASSERT_EQ(d->OpenEnumerator(&e, 0), api::OK);
        std::vector<std::string> subdirs;
        for (;;) {
            FSObjectInfo info{};
            const api::status_t st = d->FindNext(e, &info);
            if (st == api::ERR_NOFILEEXISTS) break;
            ASSERT_EQ(st, api::OK);
            std::string name;
            for (uint32_t i = 0; i < info.longNameLength; ++i) name += char(info.longName[i]);
            (*out)[path + "/" + name] = info;
            if (info.attributes & FS_ATTR_DIRECTORY) subdirs.push_back(name);
        }
        e->Destroy();
        for (const std::string& s : subdirs) {
            CDir* sub = nullptr;
            ASSERT_EQ(d->OpenDir(api::ENC_UTF8, s.c_str(), s.size(), &sub), api::OK) << s;
            List(sub, path + "/" + s, out);
        }
    }

    // Rounds of a memory sweep over one step on a file just written: round
    // n makes "/d/f<n>" with `bytes` of a pattern on a mount short of
    // memory, and `step` (handed the mount, its device, the open handle, the
    // path and a runner that fails the n-th allocation after its start)
    // answers what it did; the file reads whole in the same mount and after
    // its flush, no memory is left, and every round's file reads whole
    // after a remount. The rounds end at the first the failure no longer
    // reaches; the answer is their number.
    using FailingRun = std::function<api::status_t(const std::function<api::status_t()>&)>;
    using SweepStep = std::function<api::status_t(CVolume*, testsupport::ImageDevice*, FileHandle*,
                                                  const std::string&, const FailingRun&)>;
    size_t SweepFileRounds(api::IDeviceRWBlock* disk, uint64_t limit, uint64_t bytes, const SweepStep& step) {
        {
            CVolume vol{};
            Mount(&vol, disk);
            EXPECT_EQ(vol.CreateDirectory(api::ENC_UTF8, "/d", nullptr), api::OK);
            vol.Unmount();
        }
        std::map<std::string, std::vector<uint8_t>> made;
        for (uint64_t n = 1;; n += testsupport::SampleSweeps() ? 3 : 1) {
            SCOPED_TRACE(::testing::Message() << "allocation " << n);
            EXPECT_LT(n, limit);
            if (n >= limit) break;
            const std::string path = "/d/f" + std::to_string(n);
            const std::vector<uint8_t> data = Pattern(bytes, uint32_t(n));
            bool reached = false;
            {
                testsupport::ImageDevice dev(disk);
                unixtest::FailingMemory mem;
                CVolume vol{};
                Mount(&vol, &dev, &mem);
                FileHandle* h = nullptr;
                EXPECT_EQ(vol.OpenFile(&h, api::ENC_UTF8, path.c_str(), FS_OPEN_CREATE), api::OK);
                if (!h) break;
                uint64_t done = 0;
                EXPECT_EQ(vol.Write(&done, data.data(), data.size(), h), api::OK);
                const FailingRun failing = [&](const std::function<api::status_t()>& run) {
                    const uint64_t at = mem.allocations + n;
                    mem.failAt = at;
                    const api::status_t st = run();
                    reached = mem.allocations >= at;
                    mem.failAt = 0;
                    return st;
                };
                const api::status_t st = step(&vol, &dev, h, path, failing);
                // Whatever the step answered, the file is there and whole.
                EXPECT_TRUE(ReadFile(&vol, path) == data) << "answered " << std::hex << st;
                EXPECT_EQ(vol.Flush(), api::OK) << "answered " << std::hex << st;
                vol.Unmount();
                EXPECT_EQ(mem.live, 0);
            }
            made[path] = data;
            CVolume vol{};
            Mount(&vol, disk);
            for (const auto& [p, d] : made) EXPECT_TRUE(ReadFile(&vol, p) == d) << p;
            vol.Unmount();
            if (!reached || HasFailure()) break;
        }
        return made.size();
    }

    // Every table the checkpoint and the object table name (the volume's
    // and every directory made so far), walked from its root: no fault, no
    // page in two trees.
    void WalkClean(api::IDeviceRWBlock* d) {
        testsupport::ImageDevice ro(d);
        ro.readOnly = true;
        CFileSystemRefs1* fs = static_cast<CFileSystemRefs1*>(CreateRefs1FileSystem(&mm, nullptr, &time, nullptr));
        api::IDeviceRWBlock* devs[] = {&ro};
        ASSERT_EQ(fs->Init(devs, 1, 0, nullptr), api::OK);
        EXPECT_TRUE(ro.writes.empty());
        std::vector<uint64_t> objects = {REFS1_VOLINFO_OBJECT, 0x530, REFS1_ROOT_DIRECTORY_ID,
                                         REFS1_METADATA_DIRECTORY_ID};
        // A deleted directory's id names no row any more.
        for (uint64_t id = REFS1_FIRST_USER_ID + 1; id <= fs->Metadata()->Objects()->lastId[1]; ++id) {
            std::vector<uint8_t> ref(64);
            uint32_t length = uint32_t(ref.size());
            const api::status_t st = fs->Metadata()->Objects()->ReadObject(fs->Context(), id, ref.data(), &length);
            if (st != REFS_NOT_FOUND) objects.push_back(id);
        }
        fs->Context()->Reset();
        std::set<uint64_t> seen;
        WalkTables(fs, d, objects, true, &seen);
        fs->Destroy();
    }
};

// format -> mount -> a tree of directories, files of all sizes, a resized
// file and special files -> unmount -> mount -> the listing, every file's
// bytes and the link's target equal the model; the walker finds every table
// whole after each mount.
TEST_F(Refs1Objects, ModelTreeSurvivesRemount) {
    testsupport::FileDisk disk(Image(kMiB * 1024), 512, true);
    Format(&disk);
    Model model;
    {
        CVolume vol{};
        Mount(&vol, &disk);
        for (const char* d : {"/a", "/a/b", "/c", "/a/b/deep"}) {
            ASSERT_EQ(vol.CreateDirectory(api::ENC_UTF8, d, nullptr), api::OK) << d;
            model.dirs.insert(d);
        }
        EXPECT_EQ(vol.CreateDirectory(api::ENC_UTF8, "/a", nullptr), api::ERR_ALREADYEXISTS);
        const uint64_t sizes[] = {0, 1, 4095, 16384, 65535, 65536, 65537, 300001, 1 * kMiB + 3, 4 * kMiB};
        uint32_t seed = 0;
        for (const char* d : {"", "/a", "/a/b/deep", "/c"})
            for (const uint64_t size : sizes) {
                const std::string path = std::string(d) + "/f" + std::to_string(size);
                model.files[path] = Pattern(size, ++seed);
                WriteFile(&vol, path, model.files[path]);
            }
        // Grown with a hole of zeros, then cut inside a cluster.
        {
            FileHandle* h = nullptr;
            ASSERT_EQ(vol.OpenFile(&h, api::ENC_UTF8, "/a/f65537", 0), api::OK);
            uint64_t size = 200000;
            ASSERT_EQ(h->file->SetSize(&size, nullptr, nullptr), api::OK);
            model.files["/a/f65537"].resize(200000, 0);
            size = 70001;
            ASSERT_EQ(h->file->SetSize(&size, nullptr, nullptr), api::OK);
            model.files["/a/f65537"].resize(70001);
            ASSERT_EQ(vol.CloseFile(h), api::OK);
        }
        // A write past the end leaves zeros between.
        {
            FileHandle* h = nullptr;
            ASSERT_EQ(vol.OpenFile(&h, api::ENC_UTF8, "/c/f1", 0), api::OK);
            const uint64_t at = 150000;
            const std::vector<uint8_t> tail = Pattern(5000, 99);
            uint64_t done = 0;
            ASSERT_EQ(h->file->Write(&at, &done, tail.data(), tail.size()), api::OK);
            auto& m = model.files["/c/f1"];
            m.resize(at, 0);
            m.insert(m.end(), tail.begin(), tail.end());
            ASSERT_EQ(vol.CloseFile(h), api::OK);
        }
        // Special files are files with their data made at creation.
        CDir* c = nullptr;
        ASSERT_EQ(vol.OpenObject(api::ENC_UTF8, "/c", &c), api::OK);
        CFSObject* made = nullptr;
        ASSERT_EQ(c->CreateSpecial(api::ENC_UTF8, "link", 4, 0xA1FF, 0, "../a/f1", &made), api::OK);
        ASSERT_NE(made, nullptr);
        char target[64]{};
        uint64_t length = 0;
        EXPECT_EQ(made->ReadLink(target, sizeof(target), &length), api::OK);
        EXPECT_STREQ(target, "../a/f1");
        ASSERT_EQ(made->Flush(1), api::OK);
        model.links["/c/link"] = "../a/f1";
        ASSERT_EQ(c->CreateSpecial(api::ENC_UTF8, "fifo", 4, 0x11A4, 0, nullptr, nullptr), api::OK);
        ASSERT_EQ(c->CreateSpecial(api::ENC_UTF8, "dev", 3, 0x21A4, 0x0801, nullptr, nullptr), api::OK);
        EXPECT_EQ(c->CreateSpecial(api::ENC_UTF8, "fifo", 4, 0x11A4, 0, nullptr, nullptr), api::ERR_ALREADYEXISTS);
        ASSERT_EQ(vol.ReleaseObject(c), api::OK);
        vol.Unmount();
    }
    WalkClean(&disk);
    CVolume vol{};
    Mount(&vol, &disk);
    std::map<std::string, FSObjectInfo> listed;
    List(Fs(&vol)->GetRoot(), "", &listed);
    std::set<std::string> names;
    for (const auto& [path, info] : listed) names.insert(path);
    std::set<std::string> want(model.dirs);
    for (const auto& [path, data] : model.files) want.insert(path);
    for (const auto& [path, target] : model.links) want.insert(path);
    want.insert("/c/fifo");
    want.insert("/c/dev");
    EXPECT_EQ(names, want);
    for (const auto& [path, data] : model.files) {
        SCOPED_TRACE(path);
        ASSERT_TRUE(listed.count(path));
        EXPECT_EQ(listed[path].dataSize, data.size()) << "the listing reads the size from the entry";
        EXPECT_FALSE(listed[path].attributes & FS_ATTR_DIRECTORY);
        EXPECT_TRUE(ReadFile(&vol, path) == data);
    }
    for (const std::string& d : model.dirs) EXPECT_TRUE(listed[d].attributes & FS_ATTR_DIRECTORY) << d;
    EXPECT_TRUE(listed["/c/fifo"].attributes & 0x4);
    EXPECT_TRUE(listed["/c/dev"].attributes & 0x40);
    CDir* c = nullptr;
    ASSERT_EQ(vol.OpenObject(api::ENC_UTF8, "/c", &c), api::OK);
    CFSObject* link = nullptr;
    ASSERT_EQ(c->Open(api::ENC_UTF8, "link", 4, &link), api::OK);
    char target[64]{};
    uint64_t length = 0;
    EXPECT_EQ(link->ReadLink(target, sizeof(target), &length), api::OK);
    EXPECT_STREQ(target, "../a/f1");
    EXPECT_EQ(length, 7u);
    ASSERT_EQ(link->Flush(1), api::OK);
    // A name is one kind only.
    CDir* notDir = nullptr;
    EXPECT_EQ(c->OpenDir(api::ENC_UTF8, "f1", 2, &notDir), api::ERR_NOFILEEXISTS);
    CFile* notFile = nullptr;
    EXPECT_EQ(Fs(&vol)->GetRoot()->OpenFile(api::ENC_UTF8, "c", 1, &notFile), api::ERR_NOFILEEXISTS);
    ASSERT_EQ(vol.ReleaseObject(c), api::OK);
    vol.Unmount();
    WalkClean(&disk);
}

// Directories take the volume's next directory id, files (this directory,
// its next file number); the number is kept at +104 of the directory's
// standard information and goes on after a remount.
TEST_F(Refs1Objects, IdsComeFromTheCounters) {
    testsupport::FileDisk disk(Image(kMiB * 1024), 512, true);
    Format(&disk);
    uint64_t firstDir = 0, firstFile = 0;
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        CVolume vol{};
        Mount(&vol, &disk);
        CFileSystemRefs1* fs = Fs(&vol);
        const uint64_t last = fs->Metadata()->Objects()->lastId[1];
        CDir* d = nullptr;
        const std::string dname = "d" + std::to_string(round);
        ASSERT_EQ(fs->GetRoot()->CreateDir(api::ENC_UTF8, dname.c_str(), dname.size(), &d), api::OK);
        uint64_t dirId = 0, fileNumber = 0;
        ASSERT_EQ(RefsUnpackFileId1(d->GetId(), &dirId, &fileNumber), api::OK);
        EXPECT_EQ(dirId, last + 1);
        EXPECT_EQ(fileNumber, 0u);
        if (round == 0) firstDir = dirId;
        else EXPECT_EQ(dirId, firstDir + 1);
        CRefsNode1* root = static_cast<CDirRefs1*>(fs->GetRoot())->Node();
        for (int i = 0; i < 3; ++i) {
            CFile* f = nullptr;
            const std::string name = "f" + std::to_string(round) + std::to_string(i);
            ASSERT_EQ(fs->GetRoot()->CreateFile(api::ENC_UTF8, name.c_str(), name.size(), &f), api::OK);
            uint64_t a = 0, b = 0;
            ASSERT_EQ(RefsUnpackFileId1(f->GetId(), &a, &b), api::OK);
            EXPECT_EQ(a, REFS1_ROOT_DIRECTORY_ID);
            if (round == 0 && i == 0) firstFile = b;
            EXPECT_EQ(b, firstFile + 3 * round + i);
            EXPECT_EQ(root->info.nextFileNumber, b + 1);
            // The counter is in the root's standard information on disk.
            uint8_t* data = nullptr;
            uint32_t length = 0;
            CmsNodeRef1 ref{};
            ASSERT_EQ(root->attributes->ReadRootData(fs->Context(), false, &data, &length, &ref, 0), api::OK);
            EXPECT_EQ(api::GetLe64(data, 104), b + 1);
            root->attributes->ReleaseNodeRef(fs->Context(), &ref, false);
            fs->Context()->Reset();
            ASSERT_EQ(f->Flush(1), api::OK);
        }
        ASSERT_EQ(d->Flush(1), api::OK);
        vol.Unmount();
    }
    WalkClean(&disk);
}

// A map names the device bytes of the data; a map that grows the stream
// leaves the standard information's sizes as they were, and a file too
// large for the volume answers "no clusters" with its size kept.
TEST_F(Refs1Objects, MapsNameTheDataAndFullDiskKeepsTheSize) {
    testsupport::FileDisk disk(Image(kMiB * 1024), 512, true);
    Format(&disk);
    CVolume vol{};
    Mount(&vol, &disk);
    const std::vector<uint8_t> data = Pattern(3 * 65536 + 17, 5);
    WriteFile(&vol, "/m", data);
    FileHandle* h = nullptr;
    ASSERT_EQ(vol.OpenFile(&h, api::ENC_UTF8, "/m", 0), api::OK);
    for (uint64_t at = 0; at < data.size();) {
        const uint64_t want = data.size() - at;
        FsMapInfo map{};
        ASSERT_EQ(h->file->GetMap(&at, &want, 0, &map), api::OK);
        ASSERT_GE(map.deviceOffset, 0);
        ASSERT_GT(map.length, 0u);
        const uint64_t n = std::min(map.length, want);
        std::vector<uint8_t> got(n);
        const uint64_t dev = uint64_t(map.deviceOffset);
        ASSERT_EQ(disk.ReadBytes(&dev, got.data(), n, 0), api::OK);
        EXPECT_TRUE(std::equal(got.begin(), got.end(), data.begin() + int64_t(at))) << at;
        at += n;
    }
    // Grown by a map: the stream is larger, the entry's size is not.
    const uint64_t at = data.size() + 65536, len = 10;
    FsMapInfo map{};
    ASSERT_EQ(h->file->GetMap(&at, &len, FS_GETMAP_ALLOCATE, &map), api::OK);
    EXPECT_EQ(map.flags, FS_MAP_ALLOCATED);
    uint64_t size = 0;
    ASSERT_EQ(h->file->GetSize(&size, nullptr, nullptr), api::OK);
    EXPECT_EQ(size, at + len);
    FSObjectInfo info{};
    ASSERT_EQ(Fs(&vol)->GetRoot()->GetObjectInfo(api::ENC_UTF8, "m", 1, &info), api::OK);
    EXPECT_EQ(info.dataSize, data.size());
    // More than the volume holds: the clusters the growth took go back.
    uint64_t allocated = 0, allocatedAfter = 0;
    ASSERT_EQ(h->file->GetSize(&size, &allocated, nullptr), api::OK);
    const uint64_t sizeBefore = size, freeBefore = Fs(&vol)->Metadata()->FreeBlocks();
    const uint64_t huge = 2048 * kMiB;
    EXPECT_EQ(h->file->SetSize(&huge, nullptr, nullptr), api::ERR_FS_NOCLUSTERS);
    ASSERT_EQ(h->file->GetSize(&size, &allocatedAfter, nullptr), api::OK);
    EXPECT_EQ(size, sizeBefore);
    EXPECT_EQ(allocatedAfter, allocated);
    // Within what the tables' own copies take.
    EXPECT_GE(Fs(&vol)->Metadata()->FreeBlocks() + 32, freeBefore);
    std::vector<uint8_t> back(data.size());
    uint64_t zero = 0, done = 0;
    ASSERT_EQ(h->file->Read(&zero, &done, back.data(), back.size()), api::OK);
    EXPECT_TRUE(back == data);
    ASSERT_EQ(vol.CloseFile(h), api::OK);
    vol.Unmount();
    WalkClean(&disk);
}

// Code 51 on a file still open after its writes, before any write-back of
// its tables: the runs answered are the file's own (equal to its maps) and
// the device bytes at them are the data written.
TEST_F(Refs1Objects, RetrievalPointersOfAnOpenFileNameItsData) {
    testsupport::FileDisk disk(Image(kMiB * 1024), 512, true);
    Format(&disk);
    CVolume vol{};
    Mount(&vol, &disk);
    const std::vector<uint8_t> data = Pattern(3 * 65536, 11);
    FileHandle* h = nullptr;
    ASSERT_EQ(vol.OpenFile(&h, api::ENC_UTF8, "/r", FS_OPEN_CREATE), api::OK);
    uint64_t done = 0;
    ASSERT_EQ(vol.Write(&done, data.data(), data.size(), h), api::OK);
    ASSERT_EQ(done, data.size());

    std::vector<uint8_t> in(32, 0), out(64, 0);
    const uint64_t handle = reinterpret_cast<uintptr_t>(static_cast<CFSObject*>(h->file));
    std::memcpy(in.data(), &handle, 8);
    uint64_t returned = 0;
    ASSERT_EQ(Fs(&vol)->IoControl(FSCTL_RETRIEVAL_POINTERS, in.data(), in.size(), out.data(), out.size(), &returned),
              api::OK);
    const uint32_t count = api::GetLe32(out.data());
    ASSERT_GE(count, 1u);
    ASSERT_EQ(returned, 8u + 8u * count);
    EXPECT_EQ(api::GetLe32(out.data() + 4), 0u);
    std::vector<std::pair<uint64_t, uint64_t>> answered;
    uint64_t vcn = 0;
    for (uint32_t i = 0; i < count; ++i) {
        const uint64_t next = api::GetLe32(out.data() + 8 + 8 * i), lcn = api::GetLe32(out.data() + 12 + 8 * i);
        ASSERT_GT(next, vcn);
        const uint64_t bytes = std::min<uint64_t>((next - vcn) * 65536, data.size() - vcn * 65536);
        std::vector<uint8_t> got(bytes);
        const uint64_t at = lcn * 65536;
        ASSERT_EQ(disk.ReadBytes(&at, got.data(), bytes, 0), api::OK);
        EXPECT_TRUE(std::equal(got.begin(), got.end(), data.begin() + int64_t(vcn * 65536))) << i;
        if (!answered.empty() && answered.back().first + answered.back().second == at)
            answered.back().second += bytes;
        else
            answered.emplace_back(at, bytes);
        vcn = next;
    }
    EXPECT_EQ(vcn, 3u);
    ASSERT_EQ(vol.CloseFile(h), api::OK);
    // The maps name the same device bytes.
    std::vector<std::pair<uint64_t, uint64_t>> mapped;
    for (const auto& r : Runs(&vol, "/r")) {
        if (!mapped.empty() && mapped.back().first + mapped.back().second == r.first)
            mapped.back().second += r.second;
        else
            mapped.push_back(r);
    }
    EXPECT_EQ(answered, mapped);
    vol.Unmount();
    WalkClean(&disk);
}

// Renames within and across directories and back keep the file's id and
// data; a move leaves a redirect row (target, 0) where the file was; a
// directory moves with its subtree but never into it; a closed file is
// unlinked at once, an open one stays readable under "$Orphan" until its
// last close; a directory with entries stays. All of it holds after a
// remount and the walker finds every table whole.
TEST_F(Refs1Objects, RenamesAndUnlinksSurviveRemount) {
    testsupport::FileDisk disk(Image(kMiB * 1024), 512, true);
    Format(&disk);
    const std::vector<uint8_t> x = Pattern(200000, 7), y = Pattern(5000, 8), z = Pattern(70000, 9);
    uint64_t xId = 0;
    {
        CVolume vol{};
        Mount(&vol, &disk);
        for (const char* d : {"/a", "/b", "/b/sub"}) ASSERT_EQ(vol.CreateDirectory(api::ENC_UTF8, d, nullptr), api::OK);
        WriteFile(&vol, "/a/x", x);
        WriteFile(&vol, "/a/y", y);
        WriteFile(&vol, "/a/z", z);
        FSObjectInfo info{};
        ASSERT_EQ(vol.GetObjectInfo(api::ENC_UTF8, "/a/x", &info), api::OK);
        xId = info.id;
        uint64_t home = 0, number = 0;
        ASSERT_EQ(RefsUnpackFileId1(xId, &home, &number), api::OK);
        // Across, back and across again; the id stays.
        ASSERT_EQ(vol.Rename(api::ENC_UTF8, "/a/x", "/b/x1"), api::OK);
        ASSERT_EQ(vol.Rename(api::ENC_UTF8, "/b/x1", "/a/x2"), api::OK);
        ASSERT_EQ(vol.Rename(api::ENC_UTF8, "/a/x2", "/b/sub/x"), api::OK);
        ASSERT_EQ(vol.GetObjectInfo(api::ENC_UTF8, "/b/sub/x", &info), api::OK);
        EXPECT_EQ(info.id, xId);
        EXPECT_EQ(vol.GetObjectInfo(api::ENC_UTF8, "/a/x", &info), api::ERR_NOFILEEXISTS);
        // The directory it left last names where it went.
        CDir* a = nullptr;
        ASSERT_EQ(vol.OpenObject(api::ENC_UTF8, "/a", &a), api::OK);
        CDir* bsub = nullptr;
        ASSERT_EQ(vol.OpenObject(api::ENC_UTF8, "/b/sub", &bsub), api::OK);
        uint8_t key[REFS1_IDKEY_BYTES];
        RefsBuildIdKey1(home, number, key);
        CmsRowBuffer row(&mm);
        CFileSystemRefs1* fs = Fs(&vol);
        ASSERT_EQ(static_cast<CDirRefs1*>(a)->Node()->children->FindRow(fs->Context(), {sizeof(key), key}, &row, 0),
                  api::OK);
        ASSERT_GE(row.View().valueLength, 24u);
        EXPECT_EQ(api::GetLe16(row.View().value), 1u);
        EXPECT_EQ(api::GetLe64(row.View().value, 8), static_cast<CDirRefs1*>(bsub)->Node()->directoryId);
        EXPECT_EQ(api::GetLe64(row.View().value, 16), 0u);
        fs->Context()->Reset();
        ASSERT_EQ(vol.ReleaseObject(bsub), api::OK);
        ASSERT_EQ(vol.ReleaseObject(a), api::OK);
        // A directory with its subtree, but not into it.
        EXPECT_EQ(vol.Rename(api::ENC_UTF8, "/b", "/b/sub/b"), api::ERR_INVALIDARG);
        ASSERT_EQ(vol.Rename(api::ENC_UTF8, "/b", "/a/b"), api::OK);
        // A closed file goes at once; a directory with entries stays.
        ASSERT_EQ(vol.DeleteFile(api::ENC_UTF8, "/a/y"), api::OK);
        CDir* a2 = nullptr;
        ASSERT_EQ(vol.OpenObject(api::ENC_UTF8, "/a", &a2), api::OK);
        EXPECT_EQ(a2->Unlink(api::ENC_UTF8, "b", 1, nullptr), api::ERR_DIRNOTEMPTY);
        ASSERT_EQ(vol.ReleaseObject(a2), api::OK);
        // An open file: readable after its unlink, gone after its close.
        FileHandle* h = nullptr;
        ASSERT_EQ(vol.OpenFile(&h, api::ENC_UTF8, "/a/z", 0), api::OK);
        ASSERT_EQ(vol.DeleteFile(api::ENC_UTF8, "/a/z"), api::OK);
        EXPECT_EQ(vol.GetObjectInfo(api::ENC_UTF8, "/a/z", &info), api::ERR_NOFILEEXISTS);
        std::vector<uint8_t> back(z.size());
        uint64_t zero = 0, done = 0;
        ASSERT_EQ(h->file->Read(&zero, &done, back.data(), back.size()), api::OK);
        EXPECT_TRUE(back == z);
        // The name is free for a new file meanwhile.
        WriteFile(&vol, "/a/z", y);
        ASSERT_EQ(vol.CloseFile(h), api::OK);
        vol.Unmount();
    }
    WalkClean(&disk);
    CVolume vol{};
    Mount(&vol, &disk);
    std::map<std::string, FSObjectInfo> listed;
    List(Fs(&vol)->GetRoot(), "", &listed);
    std::set<std::string> names;
    for (const auto& [path, info] : listed) names.insert(path);
    // "$Orphan" is kept but not listed; its closed file is gone.
    const std::set<std::string> want = {"/a", "/a/b", "/a/b/sub", "/a/b/sub/x", "/a/z"};
    EXPECT_EQ(names, want);
    EXPECT_EQ(listed["/a/b/sub/x"].id, xId);
    EXPECT_TRUE(ReadFile(&vol, "/a/b/sub/x") == x);
    EXPECT_TRUE(ReadFile(&vol, "/a/z") == y);
    CDir* orphans = nullptr;
    ASSERT_EQ(vol.OpenObject(api::ENC_UTF8, "/$Orphan", &orphans), api::OK);
    uint8_t empty = 0;
    ASSERT_EQ(orphans->GetSubDirAndFilesCount(&empty, nullptr, nullptr), api::OK);
    EXPECT_EQ(empty, 1);
    ASSERT_EQ(vol.ReleaseObject(orphans), api::OK);
    // Empty now: the directory goes.
    ASSERT_EQ(vol.DeleteFile(api::ENC_UTF8, "/a/b/sub/x"), api::OK);
    ASSERT_EQ(vol.DeleteDirectory(api::ENC_UTF8, "/a/b/sub"), api::OK);
    FSObjectInfo gone{};
    EXPECT_EQ(vol.GetObjectInfo(api::ENC_UTF8, "/a/b/sub", &gone), api::ERR_NOFILEEXISTS);
    vol.Unmount();
    WalkClean(&disk);
}

// A flush that relocates the pages of a directory table more than one level
// deep (files made and deleted across its leaves), cut off at each of its
// writes in turn: the flush answers the failure; the image holds the files
// as the last checkpoint before the cut left them or as this one leaves
// them, whole (names and bytes), the checker finds it clean and the walker
// whole; healed, the same mount's next flush gives the new state.
TEST_F(Refs1Objects, AFlushRelocatingATallDirectoryCutAtAnyWriteKeepsACheckpointWhole) {
    const std::string base = Image(kMiB * 1024);
    constexpr int kFiles = 120;
    using Files = std::map<std::string, std::vector<uint8_t>>;
    Files before;
    const auto name = [](int i, const char* tail = "") { return "/d/f" + std::to_string(i) + tail; };
    uint64_t dirId = 0;
    // The pages of /d's table an image's last checkpoint names, walked.
    const auto pagesOfDir = [&](api::IDeviceRWBlock* d) {
        testsupport::ImageDevice ro(d);
        ro.readOnly = true;
        auto* fs = static_cast<CFileSystemRefs1*>(CreateRefs1FileSystem(&mm, nullptr, &time, nullptr));
        api::IDeviceRWBlock* devs[] = {&ro};
        EXPECT_EQ(fs->Init(devs, 1, 0, nullptr), api::OK);
        std::vector<uint8_t> ref(64);
        uint32_t length = uint32_t(ref.size());
        EXPECT_EQ(fs->Metadata()->Objects()->ReadObject(fs->Context(), dirId, ref.data(), &length), api::OK);
        fs->Context()->Reset();
        fs->Destroy();
        static constexpr uint8_t kIdentity[16] = {};
        const std::vector<uint8_t> none;
        std::map<uint64_t, std::vector<uint8_t>> pages;
        refs1walk::Walk walk{none, kIdentity, {}, 0, 0, {}};
        walk.read = PagesOf(d, &pages);
        EXPECT_TRUE(walk.Root(ref.data())) << walk.error;
        return walk.pages;
    };
    {
        testsupport::FileDisk disk(base, 512, true);
        Format(&disk);
        CVolume vol{};
        Mount(&vol, &disk);
        ASSERT_EQ(vol.CreateDirectory(api::ENC_UTF8, "/d", nullptr), api::OK);
        for (int i = 0; i < kFiles; ++i) {
            before[name(i)] = Pattern(100 + uint64_t(i) * 37 % 3000, uint32_t(i));
            ASSERT_NO_FATAL_FAILURE(WriteFile(&vol, name(i), before[name(i)]));
        }
        CDir* dir = nullptr;
        ASSERT_EQ(vol.OpenObject(api::ENC_UTF8, "/d", &dir), api::OK);
        EXPECT_GE(static_cast<CDirRefs1*>(dir)->Node()->children->height, 1u) << "a directory of one page";
        dirId = static_cast<CDirRefs1*>(dir)->Node()->directoryId;
        ASSERT_EQ(vol.ReleaseObject(dir), api::OK);
        vol.Unmount();
    }
    // Every fourth file deleted, every eighth gains a neighbour: changes
    // across the leaves of the table.
    Files after = before;
    const auto change = [&](CVolume* vol) {
        for (int i = 0; i < kFiles; ++i) {
            if (i % 4 == 0) {
                ASSERT_EQ(vol->DeleteFile(api::ENC_UTF8, name(i).c_str()), api::OK);
                after.erase(name(i));
            }
            if (i % 8 == 1) {
                after[name(i, "n")] = Pattern(5000, uint32_t(1000 + i));
                ASSERT_NO_FATAL_FAILURE(WriteFile(vol, name(i, "n"), after[name(i, "n")]));
            }
        }
    };
    // Which of the two the image holds (0 before, 1 after), checked whole.
    const auto look = [&](api::IDeviceRWBlock* d) {
        int state = -1;
        {
            testsupport::ImageDevice ro(d);
            ro.readOnly = true;
            CVolume vol{};
            Mount(&vol, &ro);
            std::map<std::string, FSObjectInfo> listed;
            List(Fs(&vol)->GetRoot(), "", &listed);
            std::set<std::string> names;
            for (const auto& [p, info] : listed)
                if (p.rfind("/d/", 0) == 0) names.insert(p);
            for (int s = 0; s < 2; ++s) {
                std::set<std::string> want;
                for (const auto& [p, data] : s ? after : before) want.insert(p);
                if (names == want) state = s;
            }
            EXPECT_GE(state, 0) << names.size() << " files";
            // The bytes of the files made and of every fifth of the others.
            int i = 0;
            for (const auto& [p, data] : state < 0 ? Files{} : state ? after : before) {
                if (p.back() == 'n' || i++ % 5 == 0) {
                    EXPECT_TRUE(ReadFile(&vol, p) == data) << p;
                }
            }
            vol.Unmount();
            EXPECT_TRUE(ro.writes.empty());
        }
        testsupport::ImageDevice w(d);
        mainttest::RecordingSink sink;
        FsCheckResult r{};
        EXPECT_EQ(CheckRefs1(&mm, &w, &sm, &time, &sink, nullptr, nullptr, &r), api::OK);
        EXPECT_EQ(r.status, FS_CHECK_CLEAN);
        EXPECT_TRUE(w.writes.empty());
        WalkClean(d);
        return state;
    };
    size_t total = 0;
    {
        testsupport::ImageDevice d(testsupport::ImageDevice::PrivateCopy{}, base);
        const std::set<uint64_t> old = pagesOfDir(&d);
        CVolume vol{};
        Mount(&vol, &d);
        ASSERT_NO_FATAL_FAILURE(change(&vol));
        d.writes.clear();
        ASSERT_EQ(vol.Flush(), api::OK);
        total = d.writes.size();
        vol.Unmount();
        EXPECT_EQ(look(&d), 1);
        // The flush moved the table's pages: most of those the new
        // checkpoint names are none the old one named (a leaf no change
        // reached keeps its place).
        const std::set<uint64_t> now = pagesOfDir(&d);
        size_t moved = 0;
        for (const uint64_t p : now) moved += old.count(p) == 0;
        EXPECT_GE(old.size(), 3u);
        EXPECT_GE(moved, 3u);
        EXPECT_GT(2 * moved, now.size()) << moved << " of " << now.size() << " pages moved";
    }
    ASSERT_GT(total, 4u);
    size_t old = 0, now = 0;
    for (size_t k = 0; k < total; ++k) {
        if (!testsupport::Picked(k, total, 6)) continue;
        SCOPED_TRACE(::testing::Message() << "cut at write " << k << " of " << total);
        testsupport::ImageDevice d(testsupport::ImageDevice::PrivateCopy{}, base);
        CVolume vol{};
        Mount(&vol, &d);
        ASSERT_NO_FATAL_FAILURE(change(&vol));
        d.writes.clear();
        d.failFromWrite = int(k);
        EXPECT_NE(vol.Flush(), api::OK) << "a lost write fails the flush";
        d.failFromWrite = -1;
        (look(&d) == 1 ? now : old) += 1;
        EXPECT_EQ(vol.Flush(), api::OK) << "a flush after the device healed";
        vol.Unmount();
        EXPECT_EQ(look(&d), 1);
        if (HasFailure()) break;
    }
    EXPECT_GT(old, 0u);
    EXPECT_GT(now, 0u);
}

// A file moved on from a directory it was not made in keeps one redirect,
// in the directory it was made in, pointing where it lies now: it opens by
// id after two moves, and its deletion leaves no id row anywhere.
TEST_F(Refs1Objects, AMovedFileKeepsOneRedirectUntilItsDeletion) {
    testsupport::FileDisk disk(Image(kMiB * 1024), 512, true);
    Format(&disk);
    const std::vector<uint8_t> data = Pattern(70000, 61);
    CVolume vol{};
    Mount(&vol, &disk);
    for (const char* d : {"/a", "/b", "/c"}) ASSERT_EQ(vol.CreateDirectory(api::ENC_UTF8, d, nullptr), api::OK);
    WriteFile(&vol, "/a/f", data);
    FSObjectInfo info{};
    ASSERT_EQ(vol.GetObjectInfo(api::ENC_UTF8, "/a/f", &info), api::OK);
    uint64_t id = info.id, home = 0, number = 0;
    ASSERT_EQ(RefsUnpackFileId1(id, &home, &number), api::OK);
    CFileSystemRefs1* fs = Fs(&vol);
    // The id row of the file in each directory: its kind (1 redirect) and
    // where it points, or -1 without one.
    const auto idRows = [&](std::map<std::string, std::pair<int, uint64_t>>* out) {
        for (const char* d : {"/a", "/b", "/c"}) {
            CDir* dir = nullptr;
            ASSERT_EQ(vol.OpenObject(api::ENC_UTF8, d, &dir), api::OK);
            uint8_t key[REFS1_IDKEY_BYTES];
            RefsBuildIdKey1(home, number, key);
            CmsRowBuffer row(&mm);
            const api::status_t st =
                static_cast<CDirRefs1*>(dir)->Node()->children->FindRow(fs->Context(), {sizeof(key), key}, &row, 0);
            if (st == REFS_NOT_FOUND) {
                (*out)[d] = {-1, 0};
            } else {
                ASSERT_EQ(st, api::OK);
                ASSERT_GE(row.View().valueLength, 16u);
                (*out)[d] = {api::GetLe16(row.View().value), api::GetLe64(row.View().value, 8)};
            }
            fs->Context()->Reset();
            ASSERT_EQ(vol.ReleaseObject(dir), api::OK);
        }
    };
    const auto dirId = [&](const char* d) {
        FSObjectInfo i{};
        EXPECT_EQ(vol.GetObjectInfo(api::ENC_UTF8, d, &i), api::OK);
        uint64_t dirNumber = 0, zero = 0;
        EXPECT_EQ(RefsUnpackFileId1(i.id, &dirNumber, &zero), api::OK);
        return dirNumber;
    };
    ASSERT_EQ(vol.Rename(api::ENC_UTF8, "/a/f", "/b/f"), api::OK);
    ASSERT_EQ(vol.Rename(api::ENC_UTF8, "/b/f", "/c/f"), api::OK);
    std::map<std::string, std::pair<int, uint64_t>> rows;
    ASSERT_NO_FATAL_FAILURE(idRows(&rows));
    EXPECT_EQ(rows["/a"], std::make_pair(1, dirId("/c")));
    EXPECT_EQ(rows["/b"].first, -1);
    EXPECT_EQ(rows["/c"].first, 0);
    CFSObject* o = nullptr;
    ASSERT_EQ(fs->OpenById(&id, 0, nullptr, &o), api::OK);
    ASSERT_NE(o, nullptr);
    EXPECT_EQ(o->GetId(), id);
    ASSERT_EQ(o->Flush(1), api::OK);
    ASSERT_EQ(vol.DeleteFile(api::ENC_UTF8, "/c/f"), api::OK);
    rows.clear();
    ASSERT_NO_FATAL_FAILURE(idRows(&rows));
    for (const auto& [d, r] : rows) EXPECT_EQ(r.first, -1) << d;
    CFSObject* gone = nullptr;
    EXPECT_EQ(fs->OpenById(&id, 0, nullptr, &gone), api::ERR_NOFILEEXISTS);
    vol.Unmount();
    WalkClean(&disk);
}

// Redirect chains older builds left (a row in every directory a file moved
// on from): a search by id follows them; a read-only volume changes
// nothing, a writable one cuts the chain to one hop in the same call (the
// home names where the file lies, the directories passed keep no row for
// it) and the file opens by id and by path after a remount. A circle and a
// chain longer than the search goes are refused with a status.
TEST_F(Refs1Objects, RedirectChainsOlderBuildsLeftAreFollowedAndCut) {
    const std::string image = Image(kMiB * 1024);
    testsupport::FileDisk disk(image, 512, true);
    Format(&disk);
    const std::vector<uint8_t> data = Pattern(70000, 67);
    constexpr int kDirs = 18, kLies = 16;
    const auto path = [](int i) { return "/d" + std::to_string(i); };
    std::vector<uint64_t> dirIds(kDirs);
    uint64_t id = 0, home = 0, number = 0;
    {
        CVolume vol{};
        Mount(&vol, &disk);
        for (int i = 0; i < kDirs; ++i) {
            ASSERT_EQ(vol.CreateDirectory(api::ENC_UTF8, path(i).c_str(), nullptr), api::OK);
            FSObjectInfo info{};
            ASSERT_EQ(vol.GetObjectInfo(api::ENC_UTF8, path(i).c_str(), &info), api::OK);
            uint64_t zero = 0;
            ASSERT_EQ(RefsUnpackFileId1(info.id, &dirIds[i], &zero), api::OK);
        }
        WriteFile(&vol, "/d0/f", data);
        ASSERT_EQ(vol.Rename(api::ENC_UTF8, "/d0/f", (path(kLies) + "/f").c_str()), api::OK);
        FSObjectInfo info{};
        ASSERT_EQ(vol.GetObjectInfo(api::ENC_UTF8, (path(kLies) + "/f").c_str(), &info), api::OK);
        id = info.id;
        ASSERT_EQ(RefsUnpackFileId1(id, &home, &number), api::OK);
        vol.Unmount();
    }
    uint8_t key[REFS1_IDKEY_BYTES];
    RefsBuildIdKey1(home, number, key);
    const auto table = [&](CVolume* vol, int i, CDir** dir) {
        EXPECT_EQ(vol->OpenObject(api::ENC_UTF8, path(i).c_str(), dir), api::OK);
        return *dir ? static_cast<CDirRefs1*>(*dir)->Node()->children : nullptr;
    };
    // The file's id row in directory i: its kind and where it points (-1
    // without one).
    const auto rowIn = [&](CVolume* vol, int i) {
        CDir* dir = nullptr;
        CmsBPlusTable1* t = table(vol, i, &dir);
        std::pair<int, uint64_t> out{-2, 0};
        CmsRowBuffer row(&mm);
        const api::status_t st = t ? t->FindRow(Fs(vol)->Context(), {sizeof(key), key}, &row, 0) : api::ERR_NOFILEEXISTS;
        if (st == REFS_NOT_FOUND) {
            out = {-1, 0};
        } else if (st == api::OK && row.View().valueLength >= 16) {
            out = {api::GetLe16(row.View().value), api::GetLe64(row.View().value, 8)};
        }
        Fs(vol)->Context()->Reset();
        if (dir) {
            EXPECT_EQ(vol->ReleaseObject(dir), api::OK);
        }
        return out;
    };
    // Redirects from directory chain[k] to chain[k + 1], as older builds
    // wrote them, flushed.
    const auto setChain = [&](const std::vector<int>& chain) {
        CVolume vol{};
        Mount(&vol, &disk);
        CmsTrCtx1* ctx = Fs(&vol)->Context();
        for (size_t k = 0; k + 1 < chain.size(); ++k) {
            CDir* dir = nullptr;
            CmsBPlusTable1* t = table(&vol, chain[k], &dir);
            ASSERT_NE(t, nullptr);
            const api::status_t st = t->Delete(ctx, {sizeof(key), key}, 0);
            EXPECT_TRUE(st == api::OK || st == REFS_NOT_FOUND) << st;
            uint8_t redirect[24]{};
            api::PutLe16(redirect, 1);
            api::PutLe64(redirect + 8, dirIds[size_t(chain[k + 1])]);
            ASSERT_EQ(t->InsertRow(ctx, {sizeof(key), key, sizeof(redirect), redirect}, 50, 0), api::OK);
            ASSERT_EQ(ctx->Commit(false), api::OK);
            ctx->Reset();
            ASSERT_EQ(vol.ReleaseObject(dir), api::OK);
        }
        ASSERT_EQ(Fs(&vol)->Flush(1), api::OK);
        vol.Unmount();
    };
    std::vector<int> longest;
    for (int i = 0; i <= kLies; ++i) longest.push_back(i);
    ASSERT_NO_FATAL_FAILURE(setChain(longest));
    {
        SCOPED_TRACE("read-only");
        testsupport::ImageDevice ro(&disk);
        ro.readOnly = true;
        CVolume vol{};
        Mount(&vol, &ro);
        CFSObject* o = nullptr;
        ASSERT_EQ(Fs(&vol)->OpenById(&id, 0, nullptr, &o), api::OK);
        ASSERT_NE(o, nullptr);
        EXPECT_EQ(o->GetId(), id);
        ASSERT_EQ(o->Flush(1), api::OK);
        for (int i = 0; i < kLies; ++i) EXPECT_EQ(rowIn(&vol, i), std::make_pair(1, dirIds[size_t(i) + 1])) << i;
        vol.Unmount();
        EXPECT_TRUE(ro.writes.empty());
    }
    {
        // The search and its cut failing at each of their allocations in
        // turn, on copies of the image: whatever the search answered, the
        // flushed image holds the chain as it was or the home pointing
        // where the file lies (rows in between left or gone), and the file
        // opens by id and by path. Every fifth allocation: each step of the
        // cut takes some twenty.
        size_t cuts = 0;
        for (uint64_t n = 1;; n += testsupport::SampleSweeps() ? 37 : 5) {
            SCOPED_TRACE(::testing::Message() << "allocation " << n);
            ASSERT_LT(n, 20000u);
            testsupport::ImageDevice d(testsupport::ImageDevice::PrivateCopy{}, image);
            bool reached = false;
            {
                unixtest::FailingMemory mem;
                CVolume vol{};
                Mount(&vol, &d, &mem);
                const uint64_t at = mem.allocations + n;
                mem.failAt = at;
                CFSObject* o = nullptr;
                const api::status_t st = Fs(&vol)->OpenById(&id, 0, nullptr, &o);
                reached = mem.allocations >= at;
                mem.failAt = 0;
                if (st == api::OK) {
                    ASSERT_NE(o, nullptr);
                    EXPECT_EQ(o->GetId(), id);
                    EXPECT_EQ(o->Flush(1), api::OK);
                } else {
                    EXPECT_EQ(o, nullptr) << std::hex << st;
                }
                EXPECT_EQ(vol.Flush(), api::OK);
                vol.Unmount();
                EXPECT_EQ(mem.live, 0);
            }
            testsupport::ImageDevice ro(&d);
            ro.readOnly = true;
            CVolume vol{};
            Mount(&vol, &ro);
            const std::pair<int, uint64_t> home = rowIn(&vol, 0);
            const bool cut = home == std::make_pair(1, dirIds[kLies]);
            EXPECT_TRUE(cut || home == std::make_pair(1, dirIds[1])) << home.first << " " << home.second;
            cuts += cut;
            for (int i = 1; i < kLies; ++i) {
                const std::pair<int, uint64_t> r = rowIn(&vol, i);
                EXPECT_TRUE(r == std::make_pair(1, dirIds[size_t(i) + 1]) || (cut && r.first == -1)) << i;
            }
            EXPECT_EQ(rowIn(&vol, kLies).first, 0);
            CFSObject* o = nullptr;
            EXPECT_EQ(Fs(&vol)->OpenById(&id, 0, nullptr, &o), api::OK);
            if (o) {
                EXPECT_EQ(o->GetId(), id);
                EXPECT_EQ(o->Flush(1), api::OK);
            }
            EXPECT_TRUE(ReadFile(&vol, path(kLies) + "/f") == data);
            vol.Unmount();
            if (!reached || HasFailure()) break;
        }
        EXPECT_GT(cuts, 0u);
    }
    {
        SCOPED_TRACE("writable");
        CVolume vol{};
        Mount(&vol, &disk);
        CFSObject* o = nullptr;
        ASSERT_EQ(Fs(&vol)->OpenById(&id, 0, nullptr, &o), api::OK);
        ASSERT_NE(o, nullptr);
        EXPECT_EQ(o->GetId(), id);
        ASSERT_EQ(o->Flush(1), api::OK);
        vol.Unmount();
    }
    {
        SCOPED_TRACE("after the remount");
        testsupport::ImageDevice ro(&disk);
        ro.readOnly = true;
        CVolume vol{};
        Mount(&vol, &ro);
        EXPECT_EQ(rowIn(&vol, 0), std::make_pair(1, dirIds[kLies]));
        for (int i = 1; i < kLies; ++i) EXPECT_EQ(rowIn(&vol, i).first, -1) << i;
        EXPECT_EQ(rowIn(&vol, kLies).first, 0);
        CFSObject* o = nullptr;
        ASSERT_EQ(Fs(&vol)->OpenById(&id, 0, nullptr, &o), api::OK);
        ASSERT_NE(o, nullptr);
        EXPECT_EQ(o->GetParentDir()->GetId(), RefsPackFileId1(dirIds[kLies], 0));
        ASSERT_EQ(o->Flush(1), api::OK);
        EXPECT_EQ(ReadFile(&vol, path(kLies) + "/f"), data);
        vol.Unmount();
    }
    WalkClean(&disk);
    // Refused, and left as they are: round in a circle, one hop too many.
    const std::vector<int> refused[] = {{0, 1, 2, 1}, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17}};
    for (const auto& chain : refused) {
        SCOPED_TRACE(chain.size());
        ASSERT_NO_FATAL_FAILURE(setChain(chain));
        CVolume vol{};
        Mount(&vol, &disk);
        CFSObject* o = nullptr;
        EXPECT_EQ(Fs(&vol)->OpenById(&id, 0, nullptr, &o), api::ERR_INVALIDARG);
        EXPECT_EQ(o, nullptr);
        EXPECT_EQ(rowIn(&vol, 0), std::make_pair(1, dirIds[1]));
        EXPECT_EQ(rowIn(&vol, 1), std::make_pair(1, dirIds[2]));
        vol.Unmount();
    }
    WalkClean(&disk);
}

// A move on from a directory the file was not made in, failing at any one
// of its allocations, with the file closed or held open: the answer is
// what a remount finds (answered done, the file lies in the target only;
// answered with a failure, where it was), and wherever its name lies, its
// id finds it (the redirect where it was made names that directory, never
// the one it left). Held open, the object has the parent and name the
// tables give it and reads its data in the same mount. (A move that
// committed but could not reopen the file's tables answered the failure
// and left the open object under its old parent.)
TEST_F(Refs1Objects, AMoveOnThatFailsKeepsItsRedirect) {
    testsupport::FileDisk disk(Image(kMiB * 1024), 512, true);
    Format(&disk);
    const std::vector<uint8_t> data = Pattern(1000, 71);
    uint64_t id = 0;
    {
        CVolume vol{};
        Mount(&vol, &disk);
        for (const char* d : {"/a", "/b", "/c"}) ASSERT_EQ(vol.CreateDirectory(api::ENC_UTF8, d, nullptr), api::OK);
        WriteFile(&vol, "/a/f", data);
        ASSERT_EQ(vol.Rename(api::ENC_UTF8, "/a/f", "/b/f"), api::OK);
        FSObjectInfo info{};
        ASSERT_EQ(vol.GetObjectInfo(api::ENC_UTF8, "/b/f", &info), api::OK);
        id = info.id;
        vol.Unmount();
    }
    const auto nameOf = [](CFSObject* o) {
        uint8_t encoding = 0;
        uint64_t length = 0;
        const auto* units = static_cast<const uint16_t*>(o->GetNameRef(&encoding, false, &length));
        return units ? std::string(units, units + length) : std::string();
    };
    for (const bool held : {false, true}) {
        SCOPED_TRACE(held ? "held open" : "closed");
        uint32_t moved = 0, failed = 0;
        // The sanitizer pass takes every third allocation.
        for (uint64_t n = 1;; n += testsupport::SampleSweeps() ? 3 : 1) {
            SCOPED_TRACE(::testing::Message() << "allocation " << n);
            ASSERT_LT(n, 2000u);
            bool reached = false;
            api::status_t st = api::OK;
            {
                unixtest::FailingMemory mem;
                CVolume vol{};
                Mount(&vol, &disk, &mem);
                FileHandle* h = nullptr;
                // Both parents held too: the rename answers for itself, not
                // for a parent's close after it.
                CDir* parents[2] = {};
                if (held) {
                    ASSERT_EQ(vol.OpenFile(&h, api::ENC_UTF8, "/b/f", 0), api::OK);
                    ASSERT_EQ(vol.OpenObject(api::ENC_UTF8, "/b", &parents[0]), api::OK);
                    ASSERT_EQ(vol.OpenObject(api::ENC_UTF8, "/c", &parents[1]), api::OK);
                }
                const uint64_t failing = mem.allocations + n;
                mem.failAt = failing;
                st = vol.Rename(api::ENC_UTF8, "/b/f", "/c/f");
                reached = mem.allocations >= failing;
                mem.failAt = 0;
                // The same mount names the file where the answer puts it,
                // and a flush takes that to the disk.
                FSObjectInfo info{};
                EXPECT_EQ(vol.GetObjectInfo(api::ENC_UTF8, "/c/f", &info) == api::OK, st == api::OK)
                    << "answered " << std::hex << st;
                EXPECT_EQ(vol.GetObjectInfo(api::ENC_UTF8, "/b/f", &info) == api::OK, st != api::OK)
                    << "answered " << std::hex << st;
                EXPECT_EQ(vol.Flush(), api::OK);
                if (held) {
                    const int now = st == api::OK;
                    EXPECT_EQ(h->file->GetParentDir(), parents[now]) << "answered " << std::hex << st;
                    EXPECT_EQ(nameOf(h->file), "f");
                    std::vector<uint8_t> back(data.size() + 1);
                    uint64_t zero = 0, done = 0;
                    EXPECT_EQ(h->file->Read(&zero, &done, back.data(), back.size()), api::OK);
                    back.resize(done);
                    EXPECT_TRUE(back == data) << "answered " << std::hex << st;
                    for (CDir* p : parents) EXPECT_EQ(vol.ReleaseObject(p), api::OK);
                    EXPECT_EQ(vol.CloseFile(h), api::OK);
                }
                vol.Unmount();
                EXPECT_EQ(mem.live, 0);
            }
            moved += !st;
            failed += st != api::OK;
            // What the image keeps: the file under the one name the answer
            // gives, found by its id.
            CVolume vol{};
            Mount(&vol, &disk);
            FSObjectInfo info{};
            const bool inB = vol.GetObjectInfo(api::ENC_UTF8, "/b/f", &info) == api::OK;
            const bool inC = vol.GetObjectInfo(api::ENC_UTF8, "/c/f", &info) == api::OK;
            SCOPED_TRACE(::testing::Message() << "rename answered " << std::hex << st << ", in b " << inB
                                              << ", in c " << inC);
            EXPECT_EQ(inC, st == api::OK);
            EXPECT_NE(inB, inC);
            if (inB != inC) {
                uint64_t wanted = id;
                CFSObject* o = nullptr;
                EXPECT_EQ(Fs(&vol)->OpenById(&wanted, 0, nullptr, &o), api::OK);
                if (o) {
                    EXPECT_EQ(o->GetId(), id);
                    EXPECT_EQ(o->Flush(1), api::OK);
                }
            }
            // Moved: back again for the next try.
            if (inC && !inB) {
                EXPECT_EQ(vol.Rename(api::ENC_UTF8, "/c/f", "/b/f"), api::OK);
            }
            vol.Unmount();
            if (!reached || HasFailure()) break;
        }
        EXPECT_GT(moved, 5u);
        EXPECT_GT(failed, 5u);
    }
    WalkClean(&disk);
}

// The last close of a written file (and of its directory) running short of
// memory at any one allocation, its write-back included: what the same
// mount then lists and reads is what the next flush puts on the disk and a
// remount finds. (A last release whose write-back failed dropped the node's
// tables and refused every checkpoint until remount: the mount went on
// showing files and names the disk would never get.)
TEST_F(Refs1Objects, AWriteBackThatFailsAtTheLastCloseIsWrittenByTheNextFlush) {
    testsupport::FileDisk disk(Image(kMiB * 1024), 512, true);
    Format(&disk);
    const size_t rounds =
        SweepFileRounds(&disk, 2000, 90000,
                        [](CVolume* vol, testsupport::ImageDevice*, FileHandle* h, const std::string&,
                           const FailingRun& failing) { return failing([&] { return vol->CloseFile(h); }); });
    EXPECT_GT(rounds, testsupport::SampleSweeps() ? 4u : 10u);
    WalkClean(&disk);
}

// A rename by another spelling of an open file's name, failing at any one
// of its allocations: the open object stays open, under the parent the
// answer gives, and the parents' reference counts follow it; the handles
// close and the mount ends with nothing left.
TEST_F(Refs1Objects, ARenameByAnotherSpellingKeepsTheOpenFileOpen) {
    testsupport::FileDisk disk(Image(kMiB * 1024), 512, true);
    Format(&disk);
    const std::vector<uint8_t> data = Pattern(3000, 9);
    {
        CVolume vol{};
        Mount(&vol, &disk);
        for (const char* d : {"/b", "/c"}) ASSERT_EQ(vol.CreateDirectory(api::ENC_UTF8, d, nullptr), api::OK);
        WriteFile(&vol, "/b/f", data);
        vol.Unmount();
    }
    uint32_t moved = 0, failed = 0;
    for (uint64_t n = 1;; n += testsupport::SampleSweeps() ? 3 : 1) {
        SCOPED_TRACE(::testing::Message() << "allocation " << n);
        ASSERT_LT(n, 2000u);
        bool reached = false;
        api::status_t st = api::OK;
        {
            unixtest::FailingMemory mem;
            CVolume vol{};
            Mount(&vol, &disk, &mem);
            FileHandle* h = nullptr;
            ASSERT_EQ(vol.OpenFile(&h, api::ENC_UTF8, "/b/f", 0), api::OK);
            CDir* parents[2] = {};
            ASSERT_EQ(vol.OpenObject(api::ENC_UTF8, "/b", &parents[0]), api::OK);
            ASSERT_EQ(vol.OpenObject(api::ENC_UTF8, "/c", &parents[1]), api::OK);
            const int32_t counts[2] = {parents[0]->GetRefCount(), parents[1]->GetRefCount()};
            const uint64_t failing = mem.allocations + n;
            mem.failAt = failing;
            st = vol.Rename(api::ENC_UTF8, "/b/F", "/c/f");
            reached = mem.allocations >= failing;
            mem.failAt = 0;
            const int now = st == api::OK;
            EXPECT_EQ(h->file->GetParentDir(), parents[now]) << "answered " << std::hex << st;
            EXPECT_EQ(parents[0]->GetRefCount(), counts[0] - now);
            EXPECT_EQ(parents[1]->GetRefCount(), counts[1] + now);
            std::vector<uint8_t> back(data.size() + 1);
            uint64_t zero = 0, done = 0;
            EXPECT_EQ(h->file->Read(&zero, &done, back.data(), back.size()), api::OK);
            back.resize(done);
            EXPECT_TRUE(back == data);
            EXPECT_EQ(vol.CloseFile(h), api::OK);
            for (CDir* p : parents) EXPECT_EQ(vol.ReleaseObject(p), api::OK);
            EXPECT_EQ(vol.Flush(), api::OK);
            vol.Unmount();
            EXPECT_EQ(mem.live, 0);
        }
        moved += !st;
        failed += st != api::OK;
        CVolume vol{};
        Mount(&vol, &disk);
        FSObjectInfo info{};
        EXPECT_EQ(vol.GetObjectInfo(api::ENC_UTF8, "/c/f", &info) == api::OK, st == api::OK);
        EXPECT_EQ(vol.GetObjectInfo(api::ENC_UTF8, "/b/f", &info) == api::OK, st != api::OK);
        if (!st) {
            EXPECT_EQ(vol.Rename(api::ENC_UTF8, "/c/f", "/b/f"), api::OK);
        }
        vol.Unmount();
        if (!reached || HasFailure()) break;
    }
    EXPECT_GT(moved, 0u);
    EXPECT_GT(failed, 0u);
}

// A file whose last close could not write it back, opened again in the
// same mount while memory runs short at any one allocation: a failed open
// leaves its unwritten changes for the next flush, which the same mount
// and a remount then read. (A failed open let the node go as one it had
// half made: its data's rows were dropped unwritten and the file read
// empty, in the same mount and after it.)
TEST_F(Refs1Objects, AFailedOpenOfAFileLeftUnwrittenKeepsItsChanges) {
    testsupport::FileDisk disk(Image(kMiB * 1024), 512, true);
    Format(&disk);
    uint32_t failedOpens = 0;
    SweepFileRounds(&disk, 500, 20000,
                    [&](CVolume* vol, testsupport::ImageDevice* dev, FileHandle* h, const std::string& path,
                        const FailingRun& failing) {
                        dev->failWrites = api::ERR_WRITE;
                        static_cast<void>(vol->CloseFile(h));
                        dev->failWrites = api::OK;
                        FileHandle* again = nullptr;
                        const api::status_t opened =
                            failing([&] { return vol->OpenFile(&again, api::ENC_UTF8, path.c_str(), 0); });
                        failedOpens += opened != api::OK;
                        if (!opened) {
                            EXPECT_EQ(vol->CloseFile(again), api::OK);
                        }
                        return opened;
                    });
    EXPECT_GT(failedOpens, 0u);
    WalkClean(&disk);
}

// A rename across directories whose own write-backs (at the closes after
// it) meet a device write that fails once, each write in turn: the names
// the same mount shows are what a flush puts on the disk and a remount
// finds. (The failed write-back used to leave the mount refusing every
// checkpoint: it showed the move, the remount did not.)
TEST_F(Refs1Objects, NamesAfterAFailedWriteBackAreWhatARemountShows) {
    testsupport::FileDisk disk(Image(kMiB * 1024), 512, true);
    Format(&disk);
    const std::vector<uint8_t> data = Pattern(30000, 5);
    {
        CVolume vol{};
        Mount(&vol, &disk);
        for (const char* d : {"/a", "/b"}) ASSERT_EQ(vol.CreateDirectory(api::ENC_UTF8, d, nullptr), api::OK);
        WriteFile(&vol, "/a/f", data);
        vol.Unmount();
    }
    const auto names = [&](CVolume* vol) {
        std::map<std::string, FSObjectInfo> listed;
        List(Fs(vol)->GetRoot(), "", &listed);
        std::set<std::string> out;
        for (const auto& [path, info] : listed) out.insert(path);
        return out;
    };
    std::string at = "/a/f", other = "/b/f";
    uint32_t failed = 0;
    for (int k = 0;; ++k) {
        SCOPED_TRACE(::testing::Message() << "write " << k);
        ASSERT_LT(k, 500);
        std::set<std::string> shown;
        bool reached = false;
        {
            testsupport::ImageDevice dev(&disk);
            CVolume vol{};
            Mount(&vol, &dev);
            dev.failOnlyWrite = int(dev.writes.size()) + k;
            const api::status_t st = vol.Rename(api::ENC_UTF8, at.c_str(), other.c_str());
            reached = int(dev.writes.size()) > dev.failOnlyWrite;
            dev.failOnlyWrite = -1;
            failed += reached;
            ASSERT_EQ(st, api::OK);
            shown = names(&vol);
            EXPECT_EQ(shown.count(other), 1u);
            EXPECT_EQ(vol.Flush(), api::OK);
            vol.Unmount();
        }
        CVolume vol{};
        Mount(&vol, &disk);
        EXPECT_EQ(names(&vol), shown);
        EXPECT_TRUE(ReadFile(&vol, other) == data);
        vol.Unmount();
        std::swap(at, other);
        if (!reached || HasFailure()) break;
    }
    EXPECT_GE(failed, 2u);
    WalkClean(&disk);
}

// A creation (a directory; a symbolic link, whose data is written as part
// of it) that fails at any one of its allocations leaves nothing: no name,
// no leaked memory, the tables whole after a flush and a remount; the last
// one, which no failure reaches, is kept and reads back.
TEST_F(Refs1Objects, ACreationThatFailsLeavesNothing) {
    testsupport::FileDisk disk(Image(kMiB * 1024), 512, true);
    Format(&disk);
    {
        CFileSystemRefs1* fs = static_cast<CFileSystemRefs1*>(CreateRefs1FileSystem(&mm, nullptr, &time, nullptr));
        api::IDeviceRWBlock* devs[] = {&disk};
        ASSERT_EQ(fs->Init(devs, 1, 0, nullptr), api::OK);
        fs->Destroy();
    }
    // One allocation failing, or every one from it on.
    const std::pair<bool, uint16_t> cases[] = {{false, 0x41FF}, {false, 0xA1FF}, {true, 0x41FF}, {true, 0xA1FF}};
    for (const auto& [every, mode] : cases) {
        SCOPED_TRACE(::testing::Message() << std::hex << "mode " << mode << (every ? ", every allocation on" : ""));
        const std::u16string name = std::u16string(mode == 0x41FF ? u"dir" : u"link") + (every ? u"2" : u"");
        uint32_t failures = 0;
        for (uint64_t n = 1;; ++n) {
            SCOPED_TRACE(::testing::Message() << "allocation " << n);
            ASSERT_LT(n, 2000u);
            unixtest::FailingMemory mem;
            // The link's text is converted through the string manager.
            auto* fs = static_cast<CFileSystemRefs1*>(CreateRefs1FileSystem(&mem, &sm, &time, nullptr));
            api::IDeviceRWBlock* devs[] = {&disk};
            ASSERT_EQ(fs->Init(devs, 1, 0, nullptr), api::OK);
            const uint64_t failing = mem.allocations + n;
            (every ? mem.failFrom : mem.failAt) = failing;
            CFSObject* made = nullptr;
            const api::status_t st =
                fs->GetRoot()->CreateSpecial(api::ENC_UTF16, name.data(), name.size(), mode, 0, "target", &made);
            const bool reached = mem.allocations >= failing;
            mem.failAt = mem.failFrom = 0;
            EXPECT_EQ(st == api::OK, made != nullptr) << std::hex << st;
            const api::status_t closed = made ? made->Flush(1) : api::OK;
            EXPECT_EQ(closed, api::OK);
            // Only a failed creation whose roll-back ran short of memory too
            // leaves a volume that refuses to write.
            EXPECT_TRUE(st != api::OK || !fs->RefusesWrites());
            EXPECT_EQ(fs->Flush(1), fs->RefusesWrites() ? REFS1_REFUSES_WRITES : api::OK);
            FSObjectInfo info{};
            EXPECT_EQ(fs->GetRoot()->GetObjectInfo(api::ENC_UTF16, name.data(), name.size(), &info),
                      st ? api::ERR_NOFILEEXISTS : api::OK) << std::hex << info.id << " size " << info.dataSize;
            fs->Destroy();
            EXPECT_EQ(mem.live, 0);
            if (st) {
                // Not even a row without an id reached the image under the
                // name (a roll-back short of memory keeps the volume from
                // writing instead).
                testsupport::ImageDevice ro(&disk);
                ro.readOnly = true;
                auto* check = static_cast<CFileSystemRefs1*>(CreateRefs1FileSystem(&mm, &sm, &time, nullptr));
                api::IDeviceRWBlock* roDevs[] = {&ro};
                ASSERT_EQ(check->Init(roDevs, 1, 0, nullptr), api::OK);
                std::vector<uint8_t> key(4 + 2 * name.size());
                RefsBuildEntryKey1(REFS1_ROW_NAME, mode == 0x41FF ? REFS1_ENTRY_DIRECTORY : REFS1_ENTRY_FILE,
                                   reinterpret_cast<const uint16_t*>(name.data()), uint32_t(name.size()), key.data());
                CmsRowBuffer row(&mm);
                EXPECT_EQ(static_cast<CDirRefs1*>(check->GetRoot())->Node()->children->FindRow(
                              check->Context(), {uint32_t(key.size()), key.data()}, &row, 0),
                          REFS_NOT_FOUND);
                check->Context()->Reset();
                check->Destroy();
            }
            ASSERT_NO_FATAL_FAILURE(WalkClean(&disk));
            if (!reached) break;
            failures += st != api::OK;
            // A creation that took the failure in its stride is undone for the next try.
            if (!st) {
                CFileSystemRefs1* again = static_cast<CFileSystemRefs1*>(CreateRefs1FileSystem(&mm, &sm, &time, nullptr));
                ASSERT_EQ(again->Init(devs, 1, 0, nullptr), api::OK);
                ASSERT_EQ(again->GetRoot()->Unlink(api::ENC_UTF16, name.data(), name.size(), nullptr), api::OK);
                again->Destroy();
            }
        }
        EXPECT_GT(failures, 5u);
    }
    CVolume vol{};
    Mount(&vol, &disk);
    CFSObject* link = nullptr;
    ASSERT_EQ(Fs(&vol)->GetRoot()->Open(api::ENC_UTF8, "link", 4, &link), api::OK);
    char target[32]{};
    uint64_t length = 0;
    EXPECT_EQ(link->ReadLink(target, sizeof(target), &length), api::OK);
    EXPECT_STREQ(target, "target");
    ASSERT_EQ(link->Flush(1), api::OK);
    CDir* d = nullptr;
    EXPECT_EQ(Fs(&vol)->GetRoot()->OpenDir(api::ENC_UTF8, "dir", 3, &d), api::OK);
    vol.Unmount();
}

// A creation whose roll-back runs short of memory as well leaves tables
// half restored in memory: from then on nothing reaches the disk (no flush,
// no checkpoint, no page, not at unmount either) and every change answers
// REFS1_REFUSES_WRITES, while reads are served and closed objects still go
// (an open file unlinked earlier too). The image keeps the last checkpoint:
// the next mount reads the flushed file back, finds no trace of the
// creation, writes again.
TEST_F(Refs1Objects, ARollBackShortOfMemoryStopsEveryWrite) {
    testsupport::FileDisk disk(Image(kMiB * 1024), 512, true);
    Format(&disk);
    const std::vector<uint8_t> kept = Pattern(300000, 7);
    {
        CVolume vol{};
        Mount(&vol, &disk);
        WriteFile(&vol, "/kept", kept);
        vol.Unmount();
    }
    const std::u16string name = u"link";
    bool refused = false;
    for (uint64_t n = 1; !refused; ++n) {
        SCOPED_TRACE(::testing::Message() << "allocations from " << n << " fail");
        ASSERT_LT(n, 2000u) << "no roll-back ran short of memory";
        unixtest::FailingMemory mem;
        testsupport::ImageDevice rec(&disk);
        auto* fs = static_cast<CFileSystemRefs1*>(CreateRefs1FileSystem(&mem, &sm, &time, nullptr));
        api::IDeviceRWBlock* devs[] = {&rec};
        ASSERT_EQ(fs->Init(devs, 1, 0, nullptr), api::OK);
        // A file unlinked while open is deleted at its last close; once
        // writes are refused that close still lets it go.
        CFile* doomed = nullptr;
        ASSERT_EQ(fs->GetRoot()->CreateFile(api::ENC_UTF8, "doomed", 6, &doomed), api::OK);
        ASSERT_EQ(fs->GetRoot()->Unlink(api::ENC_UTF8, "doomed", 6, nullptr), api::OK);
        const size_t writes = rec.writes.size();
        mem.failFrom = mem.allocations + n;
        CFSObject* made = nullptr;
        const api::status_t st =
            fs->GetRoot()->CreateSpecial(api::ENC_UTF16, name.data(), name.size(), 0xA1FF, 0, "target", &made);
        mem.failFrom = 0;
        refused = fs->RefusesWrites();
        if (made) {
            ASSERT_EQ(made->Flush(1), api::OK);
        }
        if (refused) {
            EXPECT_NE(st, api::OK);
            EXPECT_EQ(fs->Flush(1), REFS1_REFUSES_WRITES);
            CFile* f = nullptr;
            EXPECT_EQ(fs->GetRoot()->CreateFile(api::ENC_UTF8, "more", 4, &f), REFS1_REFUSES_WRITES);
            EXPECT_EQ(f, nullptr);
            EXPECT_EQ(fs->SetVolumeInfo(nullptr, 0, api::ENC_UTF8, "label", 0), REFS1_REFUSES_WRITES);
            const uint8_t serial[8] = {1};
            EXPECT_EQ(fs->SetVolumeInfo(serial, sizeof(serial), 0, nullptr, 0), REFS1_REFUSES_WRITES);
            std::vector<uint8_t> trim(40), trimOut(24);
            api::PutLe64(trim.data() + 24, ~uint64_t{0});
            EXPECT_EQ(fs->IoControl(FSCTL_TRIM, trim.data(), trim.size(), trimOut.data(), trimOut.size(), nullptr),
                      REFS1_REFUSES_WRITES);
            // What the disk holds is still served.
            CFSObject* k = nullptr;
            ASSERT_EQ(fs->GetRoot()->Open(api::ENC_UTF8, "kept", 4, &k), api::OK);
            std::vector<uint8_t> back(kept.size() + 1);
            uint64_t at = 0, read = 0;
            EXPECT_EQ(static_cast<CFile*>(k)->Read(&at, &read, back.data(), back.size()), api::OK);
            back.resize(read);
            EXPECT_EQ(back, kept);
            EXPECT_EQ(k->Flush(1), api::OK);
        }
        EXPECT_EQ(doomed->Flush(1), refused ? REFS1_REFUSES_WRITES : api::OK);
        fs->Destroy();
        EXPECT_EQ(mem.live, 0);
        if (refused) {
            EXPECT_EQ(rec.writes.size(), writes) << "a half-undone state reached the disk";
        }
        if (!st) {
            // A creation that took the failure in its stride is undone for the next try.
            CVolume vol{};
            Mount(&vol, &disk);
            ASSERT_EQ(Fs(&vol)->GetRoot()->Unlink(api::ENC_UTF16, name.data(), name.size(), nullptr), api::OK);
            vol.Unmount();
        }
    }
    ASSERT_NO_FATAL_FAILURE(WalkClean(&disk));
    CVolume vol{};
    Mount(&vol, &disk);
    EXPECT_FALSE(Fs(&vol)->RefusesWrites());
    EXPECT_EQ(ReadFile(&vol, "/kept"), kept);
    FSObjectInfo info{};
    EXPECT_EQ(Fs(&vol)->GetRoot()->GetObjectInfo(api::ENC_UTF16, name.data(), name.size(), &info),
              api::ERR_NOFILEEXISTS);
    WriteFile(&vol, "/after", Pattern(5000, 8));
    vol.Unmount();
    ASSERT_NO_FATAL_FAILURE(WalkClean(&disk));
}

// A volume that refuses writes after a roll-back short of memory is read
// again by ReInit: the half-restored tables go with the refusal, the
// creation left no trace, and writes reach the disk again.
TEST_F(Refs1Objects, ReInitReadsAVolumeRefusingWritesAgain) {
    testsupport::FileDisk disk(Image(kMiB * 1024), 512, true);
    Format(&disk);
    const std::vector<uint8_t> kept = Pattern(300000, 9);
    {
        CVolume vol{};
        Mount(&vol, &disk);
        WriteFile(&vol, "/kept", kept);
        vol.Unmount();
    }
    const std::u16string name = u"link";
    bool refused = false;
    for (uint64_t n = 1; !refused; ++n) {
        SCOPED_TRACE(::testing::Message() << "allocations from " << n << " fail");
        ASSERT_LT(n, 2000u) << "no roll-back ran short of memory";
        unixtest::FailingMemory mem;
        auto* fs = static_cast<CFileSystemRefs1*>(CreateRefs1FileSystem(&mem, &sm, &time, nullptr));
        api::IDeviceRWBlock* devs[] = {&disk};
        ASSERT_EQ(fs->Init(devs, 1, 0, nullptr), api::OK);
        mem.failFrom = mem.allocations + n;
        CFSObject* made = nullptr;
        const api::status_t st =
            fs->GetRoot()->CreateSpecial(api::ENC_UTF16, name.data(), name.size(), 0xA1FF, 0, "target", &made);
        mem.failFrom = 0;
        if (made) {
            ASSERT_EQ(made->Flush(1), api::OK);
        }
        refused = fs->RefusesWrites();
        if (refused) {
            ASSERT_EQ(fs->ReInit(0, nullptr), api::OK);
            EXPECT_FALSE(fs->RefusesWrites());
            FSObjectInfo info{};
            EXPECT_EQ(fs->GetRoot()->GetObjectInfo(api::ENC_UTF16, name.data(), name.size(), &info),
                      api::ERR_NOFILEEXISTS);
            CFile* f = nullptr;
            ASSERT_EQ(fs->GetRoot()->CreateFile(api::ENC_UTF8, "after", 5, &f), api::OK);
            ASSERT_EQ(f->Flush(1), api::OK);
            EXPECT_EQ(fs->Flush(1), api::OK);
        }
        fs->Destroy();
        EXPECT_EQ(mem.live, 0);
        if (!st) {
            CVolume vol{};
            Mount(&vol, &disk);
            ASSERT_EQ(Fs(&vol)->GetRoot()->Unlink(api::ENC_UTF16, name.data(), name.size(), nullptr), api::OK);
            vol.Unmount();
        }
    }
    ASSERT_NO_FATAL_FAILURE(WalkClean(&disk));
    CVolume vol{};
    Mount(&vol, &disk);
    EXPECT_EQ(ReadFile(&vol, "/kept"), kept);
    FSObjectInfo info{};
    EXPECT_EQ(vol.GetObjectInfo(api::ENC_UTF8, "/after", &info), api::OK);
    vol.Unmount();
}

// Each change of a directory's table reserves one object-table update for
// its root; the row rewrite at its write-back uses it up, and a table that
// goes without one (a deleted directory) gives it back. Once the operations
// are written, the count is where the mount left it, however many ran, and
// the pages reserved for them follow the count down.
TEST_F(Refs1Objects, ObjectTableReservationsGoBack) {
    testsupport::FileDisk disk(Image(kMiB * 1024), 512, true);
    Format(&disk);
    CVolume vol{};
    Mount(&vol, &disk);
    const CmsObjectTable1* objects = Fs(&vol)->Metadata()->Objects();
    const int32_t start = objects->pending;
    ASSERT_EQ(vol.CreateDirectory(api::ENC_UTF8, "/d", nullptr), api::OK);
    constexpr int kFiles = 40;
    for (int i = 0; i < kFiles; ++i) {
        FileHandle* h = nullptr;
        ASSERT_EQ(vol.OpenFile(&h, api::ENC_UTF8, ("/d/f" + std::to_string(i)).c_str(), FS_OPEN_CREATE), api::OK);
        ASSERT_EQ(vol.CloseFile(h), api::OK);
        // Only tables still open may hold one: the root's and the volume's.
        ASSERT_LE(objects->pending, start + 2) << i;
    }
    for (int i = 0; i < kFiles; i += 2)
        ASSERT_EQ(vol.DeleteFile(api::ENC_UTF8, ("/d/f" + std::to_string(i)).c_str()), api::OK);
    ASSERT_EQ(vol.CreateDirectory(api::ENC_UTF8, "/e", nullptr), api::OK);
    ASSERT_EQ(vol.CreateDirectory(api::ENC_UTF8, "/e/sub", nullptr), api::OK);
    ASSERT_EQ(vol.DeleteDirectory(api::ENC_UTF8, "/e/sub"), api::OK);
    ASSERT_EQ(vol.DeleteDirectory(api::ENC_UTF8, "/e"), api::OK);
    const uint64_t peak = objects->reserved;
    ASSERT_EQ(vol.Flush(), api::OK);
    EXPECT_EQ(objects->pending, start);
    // The checkpoint settles the reservation: what the updates still to come
    // need, no longer the peak.
    EXPECT_EQ(objects->reserved, objects->PagesPerUpdate() * uint64_t(objects->pending));
    EXPECT_LT(objects->reserved, peak);
    vol.Unmount();
    WalkClean(&disk);
}

// Clusters a file gave up (unlinked, or cut to nothing) are not handed out
// again while the checkpoint on the disk still names them: a power cut
// before the next checkpoint brings the file back whole.
TEST_F(Refs1Objects, FreedClustersWaitForTheNextCheckpoint) {
    for (const bool unlink : {true, false}) {
        SCOPED_TRACE(unlink ? "unlinked" : "cut to nothing");
        const std::string path = Image(kMiB * 1024);
        testsupport::FileDisk disk(path, 512, true);
        Format(&disk);
        const std::vector<uint8_t> a = Pattern(kMiB, 21), b = Pattern(kMiB, 22);
        std::vector<std::pair<uint64_t, uint64_t>> aRuns;
        {
            CVolume vol{};
            Mount(&vol, &disk);
            WriteFile(&vol, "/A", a);
            aRuns = Runs(&vol, "/A");
            ASSERT_FALSE(aRuns.empty());
            vol.Unmount();
        }
        std::string cut;
        {
            CVolume vol{};
            Mount(&vol, &disk);
            if (unlink) {
                ASSERT_EQ(vol.DeleteFile(api::ENC_UTF8, "/A"), api::OK);
            } else {
                FileHandle* h = nullptr;
                ASSERT_EQ(vol.OpenFile(&h, api::ENC_UTF8, "/A", 0), api::OK);
                const uint64_t zero = 0;
                ASSERT_EQ(h->file->SetSize(&zero, nullptr, nullptr), api::OK);
                ASSERT_EQ(vol.CloseFile(h), api::OK);
            }
            WriteFile(&vol, "/B", b);
            EXPECT_FALSE(Overlap(aRuns, Runs(&vol, "/B")));
            cut = CopyImage(path);
            vol.Unmount();
        }
        testsupport::FileDisk copy(cut, 512, true);
        CVolume vol{};
        Mount(&vol, &copy);
        EXPECT_TRUE(ReadFile(&vol, "/A") == a);
        vol.Unmount();
        WalkClean(&copy);
    }
}

// On a full volume whose space waits as pending frees, writes run out of
// room, take a checkpoint and run again. That checkpoint is the volume's
// whole flush: an image copied right after (a power cut) mounts with every
// table whole and the files written before the fill intact.
TEST_F(Refs1Objects, WritesOnAFullVolumeRetryAfterAWholeFlush) {
    const std::string path = Image(kMiB * 512);
    testsupport::FileDisk disk(path, 512, true);
    Format(&disk);
    const std::vector<uint8_t> keep = Pattern(300000, 31), victim = Pattern(8 * kMiB, 32), w = Pattern(kMiB, 33);
    std::string cut;
    {
        CVolume vol{};
        Mount(&vol, &disk);
        ASSERT_EQ(vol.CreateDirectory(api::ENC_UTF8, "/d", nullptr), api::OK);
        WriteFile(&vol, "/d/keep", keep);
        WriteFile(&vol, "/victim", victim);
        ASSERT_EQ(vol.Flush(), api::OK);
        // Filled without writing data: sizes grown until nothing is left.
        ASSERT_NO_FATAL_FAILURE(FillToTheBrim(&vol));
        ASSERT_EQ(vol.DeleteFile(api::ENC_UTF8, "/victim"), api::OK);
        const uint64_t before = Fs(&vol)->Metadata()->Checkpoints().sequence;
        // A link's data is written as part of its creation.
        CDir* d = nullptr;
        ASSERT_EQ(vol.OpenObject(api::ENC_UTF8, "/d", &d), api::OK);
        CFSObject* link = nullptr;
        ASSERT_EQ(d->CreateSpecial(api::ENC_UTF8, "link", 4, 0xA1FF, 0, "keep", &link), api::OK);
        EXPECT_GT(Fs(&vol)->Metadata()->Checkpoints().sequence, before) << "the link did not run out of room";
        char target[16]{};
        uint64_t length = 0;
        EXPECT_EQ(link->ReadLink(target, sizeof(target), &length), api::OK);
        EXPECT_STREQ(target, "keep");
        ASSERT_EQ(link->Flush(1), api::OK);
        ASSERT_EQ(vol.ReleaseObject(d), api::OK);
        for (int i = 0; i < 4; ++i) WriteFile(&vol, "/d/w" + std::to_string(i), w);
        EXPECT_GT(Fs(&vol)->Metadata()->Checkpoints().sequence, before) << "no write ran out of room";
        cut = CopyImage(path);
        vol.Unmount();
    }
    testsupport::FileDisk copy(cut, 512, true);
    WalkClean(&copy);
    CVolume vol{};
    Mount(&vol, &copy);
    EXPECT_TRUE(ReadFile(&vol, "/d/keep") == keep);
    vol.Unmount();
    WalkClean(&copy);
}

// On a full volume whose space waits as pending frees, the directory
// tables' pages run out before any data cluster is asked for: creations
// take the checkpoint that frees the space and run again instead of
// answering "full". Every file is there after a remount; the image walks
// clean.
TEST_F(Refs1Objects, CreationsOnAFullVolumeRetryWhenTablePagesRunOut) {
    const std::string path = Image(kMiB * 512);
    testsupport::FileDisk disk(path, 512, true);
    Format(&disk);
    const std::vector<uint8_t> victim = Pattern(8 * kMiB, 71);
    constexpr uint32_t kFiles = 400;
    {
        CVolume vol{};
        Mount(&vol, &disk);
        ASSERT_EQ(vol.CreateDirectory(api::ENC_UTF8, "/d", nullptr), api::OK);
        WriteFile(&vol, "/victim", victim);
        ASSERT_EQ(vol.Flush(), api::OK);
        ASSERT_NO_FATAL_FAILURE(FillToTheBrim(&vol));
        ASSERT_EQ(vol.Flush(), api::OK);
        ASSERT_EQ(vol.DeleteFile(api::ENC_UTF8, "/victim"), api::OK);
        const uint64_t before = Fs(&vol)->Metadata()->Checkpoints().sequence;
        for (uint32_t i = 0; i < kFiles; ++i) {
            const std::string name = "/d/file-with-a-long-name-" + std::to_string(i);
            FileHandle* h = nullptr;
            ASSERT_EQ(vol.OpenFile(&h, api::ENC_UTF8, name.c_str(), FS_OPEN_CREATE), api::OK) << name;
            ASSERT_EQ(vol.CloseFile(h), api::OK);
        }
        EXPECT_GT(Fs(&vol)->Metadata()->Checkpoints().sequence, before) << "no creation ran out of room";
        vol.Unmount();
    }
    WalkClean(&disk);
    CVolume vol{};
    Mount(&vol, &disk);
    for (uint32_t i = 0; i < kFiles; ++i) {
        const std::string name = "/d/file-with-a-long-name-" + std::to_string(i);
        FSObjectInfo info{};
        EXPECT_EQ(vol.GetObjectInfo(api::ENC_UTF8, name.c_str(), &info), api::OK) << name;
    }
    vol.Unmount();
    WalkClean(&disk);
}

// On a full volume whose room waits for the next checkpoints, a flush and
// a rename of an open file (which write tables back outside any operation)
// answer done or "volume full", never the internal "log full" code. The
// image walks clean and mounts again.
TEST_F(Refs1Objects, AFullVolumeNeverAnswersLogFull) {
    const std::string path = Image(kMiB * 512);
    testsupport::FileDisk disk(path, 512, true);
    Format(&disk);
    constexpr uint32_t kDirs = 24, kFiles = 40;
    const auto answered = [](api::status_t st) { return st == api::OK || st == api::ERR_FS_NOCLUSTERS; };
    {
        CVolume vol{};
        Mount(&vol, &disk);
        for (uint32_t i = 0; i < kDirs; ++i)
            ASSERT_EQ(vol.CreateDirectory(api::ENC_UTF8, ("/d" + std::to_string(i)).c_str(), nullptr), api::OK);
        WriteFile(&vol, "/victim", Pattern(8 * kMiB, 91));
        WriteFile(&vol, "/d0/open", Pattern(5000, 92));
        ASSERT_EQ(vol.Flush(), api::OK);
        ASSERT_NO_FATAL_FAILURE(FillToTheBrim(&vol));
        ASSERT_EQ(vol.Flush(), api::OK);
        FileHandle* open = nullptr;
        ASSERT_EQ(vol.OpenFile(&open, api::ENC_UTF8, "/d0/open", 0), api::OK);
        ASSERT_EQ(vol.DeleteFile(api::ENC_UTF8, "/victim"), api::OK);
        // Every directory's table dirty, their pages asked for only at the flush.
        for (uint32_t f = 0; f < kFiles; ++f)
            for (uint32_t i = 0; i < kDirs; ++i) {
                const std::string name = "/d" + std::to_string(i) + "/file-with-a-long-name-" + std::to_string(f);
                FileHandle* h = nullptr;
                const api::status_t st = vol.OpenFile(&h, api::ENC_UTF8, name.c_str(), FS_OPEN_CREATE);
                ASSERT_TRUE(answered(st)) << name << std::hex << " " << st;
                if (h) {
                    ASSERT_EQ(vol.CloseFile(h), api::OK);
                }
            }
        const api::status_t flushed = vol.Flush();
        EXPECT_TRUE(answered(flushed)) << std::hex << flushed;
        const api::status_t renamed = vol.Rename(api::ENC_UTF8, "/d0/open", "/d1/moved");
        EXPECT_TRUE(answered(renamed)) << std::hex << renamed;
        ASSERT_EQ(vol.CloseFile(open), api::OK);
        vol.Unmount();
    }
    WalkClean(&disk);
    CVolume vol{};
    Mount(&vol, &disk);
    vol.Unmount();
}

// A volume filled to the brim by a writer of data, and then by creations
// until they too find no room, still deletes, renames and checkpoints: the
// room their table pages need is kept back (the grants) from data and new
// objects. After a remount the image walks and checks clean, and the
// deleted file's room takes data again.
TEST_F(Refs1Objects, AFullVolumeStillDeletesRenamesAndCheckpoints) {
    const std::string path = Image(kMiB * 512);
    testsupport::FileDisk disk(path, 512, true);
    Format(&disk);
    // Each directory's table is changed by its own deletion: more pages
    // than a full volume's table allocator has left.
    constexpr uint32_t kDirs = 8;
    const std::vector<uint8_t> a = Pattern(4 * kMiB, 51), b = Pattern(70000, 52);
    const auto name = [](uint32_t i) { return "/d" + std::to_string(i); };
    {
        CVolume vol{};
        Mount(&vol, &disk);
        for (uint32_t i = 0; i < kDirs; ++i) {
            ASSERT_EQ(vol.CreateDirectory(api::ENC_UTF8, name(i).c_str(), nullptr), api::OK);
            WriteFile(&vol, name(i) + "/f", i ? std::vector<uint8_t>{} : b);
        }
        WriteFile(&vol, "/a", a);
        ASSERT_NO_FATAL_FAILURE(FillToTheBrim(&vol));
        // Nothing left pending: only the room kept back is there.
        ASSERT_EQ(vol.Flush(), api::OK);
        ASSERT_EQ(vol.Flush(), api::OK);
        // Creations take table pages until none are left for them.
        uint32_t made = 0;
        for (api::status_t st = api::OK; st == api::OK && made < 20000; ++made) {
            const std::string f = "/d0/a-file-with-a-name-long-enough-to-fill-pages-" + std::to_string(made);
            FileHandle* h = nullptr;
            st = vol.OpenFile(&h, api::ENC_UTF8, f.c_str(), FS_OPEN_CREATE);
            if (st) {
                ASSERT_EQ(st, api::ERR_FS_NOCLUSTERS) << f;
            } else {
                ASSERT_EQ(vol.CloseFile(h), api::OK);
            }
        }
        ASSERT_LT(made, 20000u);
        for (uint32_t i = 1; i < kDirs; ++i)
            EXPECT_EQ(vol.DeleteFile(api::ENC_UTF8, (name(i) + "/f").c_str()), api::OK) << i;
        EXPECT_EQ(vol.Rename(api::ENC_UTF8, "/d0/f", "/d1/moved"), api::OK);
        EXPECT_EQ(vol.DeleteFile(api::ENC_UTF8, "/a"), api::OK);
        EXPECT_EQ(vol.Flush(), api::OK);
        vol.Unmount();
    }
    ASSERT_NO_FATAL_FAILURE(WalkClean(&disk));
    {
        testsupport::ImageDevice d(&disk);
        mainttest::RecordingSink sink;
        FsCheckResult r{};
        ASSERT_EQ(CheckRefs1(&mm, &d, &sm, &time, &sink, nullptr, nullptr, &r), api::OK);
        EXPECT_EQ(r.status, FS_CHECK_CLEAN);
        EXPECT_TRUE(d.writes.empty());
    }
    {
        CVolume vol{};
        Mount(&vol, &disk);
        FSObjectInfo info{};
        EXPECT_EQ(vol.GetObjectInfo(api::ENC_UTF8, "/a", &info), api::ERR_NOFILEEXISTS);
        EXPECT_EQ(vol.GetObjectInfo(api::ENC_UTF8, "/d2/f", &info), api::ERR_NOFILEEXISTS);
        EXPECT_TRUE(ReadFile(&vol, "/d1/moved") == b);
        // Most of the deleted file's room: some went to the tables.
        const std::vector<uint8_t> c(a.begin(), a.begin() + 3 * kMiB);
        WriteFile(&vol, "/c", c);
        EXPECT_TRUE(ReadFile(&vol, "/c") == c);
        vol.Unmount();
    }
    ASSERT_NO_FATAL_FAILURE(WalkClean(&disk));
}

// Two files grown in turns have their runs interleaved: their extent
// tables grow past the root into pages of their own. Deleting both gives
// back every cluster of data and every one of those pages: two
// checkpoints later the free count (the table pages' allocator too) is
// what it was before they were made, also after a remount.
TEST_F(Refs1Objects, DeletedFilesGiveBackTheirTablesPages) {
    testsupport::FileDisk disk(Image(kMiB * 1024), 512, true);
    Format(&disk);
    constexpr uint32_t kSteps = 1500;
    const std::vector<uint8_t> chunk = Pattern(65536, 81);
    uint64_t start = 0, end = 0;
    {
        CVolume vol{};
        Mount(&vol, &disk);
        ASSERT_EQ(vol.CreateDirectory(api::ENC_UTF8, "/d", nullptr), api::OK);
        ASSERT_EQ(vol.Flush(), api::OK);
        ASSERT_EQ(vol.Flush(), api::OK);
        start = Free(&vol);
        FileHandle* h[2] = {};
        ASSERT_EQ(vol.OpenFile(&h[0], api::ENC_UTF8, "/d/a", FS_OPEN_CREATE), api::OK);
        ASSERT_EQ(vol.OpenFile(&h[1], api::ENC_UTF8, "/d/b", FS_OPEN_CREATE), api::OK);
        for (uint32_t i = 0; i < kSteps; ++i)
            for (FileHandle* f : h) {
                uint64_t done = 0;
                ASSERT_EQ(vol.Write(&done, chunk.data(), chunk.size(), f), api::OK);
            }
        for (FileHandle* f : h) {
            const CmsBPlusTable1* extents = static_cast<CFileRefs1*>(f->file)->Node()->stream;
            ASSERT_NE(extents, nullptr);
            EXPECT_GT(extents->height, 0u) << "the extent table stayed in its root";
            EXPECT_GT(extents->nodeCount, 2u);
            ASSERT_EQ(vol.CloseFile(f), api::OK);
        }
        ASSERT_EQ(vol.Flush(), api::OK);
        EXPECT_LT(Free(&vol) + 2 * kSteps * 4, start);
        ASSERT_EQ(vol.DeleteFile(api::ENC_UTF8, "/d/a"), api::OK);
        ASSERT_EQ(vol.DeleteFile(api::ENC_UTF8, "/d/b"), api::OK);
        ASSERT_EQ(vol.Flush(), api::OK);
        ASSERT_EQ(vol.Flush(), api::OK);
        end = Free(&vol);
        EXPECT_EQ(end, start);
        vol.Unmount();
    }
    WalkClean(&disk);
    CVolume vol{};
    Mount(&vol, &disk);
    EXPECT_EQ(Free(&vol), end);
    vol.Unmount();
}

// A deleted directory no longer opens by its id, in the same mount (its
// table still cached) or after a remount; a directory still there does.
TEST_F(Refs1Objects, ADeletedDirectoryDoesNotOpenById) {
    testsupport::FileDisk disk(Image(kMiB * 1024), 512, true);
    Format(&disk);
    uint64_t gone = 0, kept = 0;
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        CVolume vol{};
        Mount(&vol, &disk);
        if (round == 0) {
            for (const char* d : {"/gone", "/kept"}) ASSERT_EQ(vol.CreateDirectory(api::ENC_UTF8, d, nullptr), api::OK);
            FSObjectInfo info{};
            ASSERT_EQ(vol.GetObjectInfo(api::ENC_UTF8, "/gone", &info), api::OK);
            gone = info.id;
            ASSERT_EQ(vol.GetObjectInfo(api::ENC_UTF8, "/kept", &info), api::OK);
            kept = info.id;
            CFSObject* o = nullptr;
            uint64_t id = gone;
            ASSERT_EQ(Fs(&vol)->OpenById(&id, 0, nullptr, &o), api::OK);
            static_cast<void>(o->Flush(1));
            // Open by path while it is deleted: not among the open ones either.
            CDir* open = nullptr;
            ASSERT_EQ(vol.OpenObject(api::ENC_UTF8, "/gone", &open), api::OK);
            ASSERT_EQ(vol.DeleteDirectory(api::ENC_UTF8, "/gone"), api::OK);
            o = nullptr;
            id = gone;
            constexpr uint32_t kOnlyOpen = 0x2;
            EXPECT_EQ(Fs(&vol)->OpenById(&id, kOnlyOpen, nullptr, &o), api::ERR_NOFILEEXISTS);
            EXPECT_EQ(o, nullptr);
            ASSERT_EQ(vol.ReleaseObject(open), api::OK);
        }
        CFSObject* o = nullptr;
        uint64_t id = gone;
        EXPECT_EQ(Fs(&vol)->OpenById(&id, 0, nullptr, &o), api::ERR_NOFILEEXISTS);
        EXPECT_EQ(o, nullptr);
        id = kept;
        ASSERT_EQ(Fs(&vol)->OpenById(&id, 0, nullptr, &o), api::OK);
        static_cast<void>(o->Flush(1));
        vol.Unmount();
        WalkClean(&disk);
    }
}

// A deleted directory takes its object-table row and every page of its
// tables with it: its table, grown past its root by many files and emptied,
// has every page the walker finds in it free in the allocators after the
// deletion (two checkpoints later), in this mount and the next, and the
// free count rose by at least as much. A file id of the directory, asked for
// while the deleted directory is still open, names nothing.
TEST_F(Refs1Objects, ADeletedDirectoryGivesBackEveryPage) {
    testsupport::FileDisk disk(Image(kMiB * 1024), 512, true);
    Format(&disk);
    constexpr uint32_t kFiles = 300;
    const std::string stem = "/d/a-rather-long-name-so-that-the-directory-table-needs-pages-";
    uint64_t directoryId = 0, fileId = 0;
    {
        CVolume vol{};
        Mount(&vol, &disk);
        ASSERT_EQ(vol.CreateDirectory(api::ENC_UTF8, "/d", nullptr), api::OK);
        for (uint32_t i = 0; i < kFiles; ++i) WriteFile(&vol, stem + std::to_string(i), Pattern(100, i));
        CDir* d = nullptr;
        ASSERT_EQ(vol.OpenObject(api::ENC_UTF8, "/d", &d), api::OK);
        EXPECT_GT(static_cast<CDirRefs1*>(d)->Node()->children->height, 0u);
        ASSERT_EQ(vol.ReleaseObject(d), api::OK);
        FSObjectInfo info{};
        ASSERT_EQ(vol.GetObjectInfo(api::ENC_UTF8, (stem + "0").c_str(), &info), api::OK);
        fileId = info.id;
        uint64_t number = 0;
        ASSERT_EQ(RefsUnpackFileId1(fileId, &directoryId, &number), api::OK);
        // Every other file goes: the table keeps inner pages.
        for (uint32_t i = 1; i < kFiles; i += 2)
            ASSERT_EQ(vol.DeleteFile(api::ENC_UTF8, (stem + std::to_string(i)).c_str()), api::OK) << i;
        vol.Unmount();
    }
    // The directory's own pages, as the walker finds them on the disk.
    std::set<uint64_t> pages;
    {
        testsupport::ImageDevice ro(&disk);
        ro.readOnly = true;
        auto* fs = static_cast<CFileSystemRefs1*>(CreateRefs1FileSystem(&mm, nullptr, &time, nullptr));
        api::IDeviceRWBlock* devs[] = {&ro};
        ASSERT_EQ(fs->Init(devs, 1, 0, nullptr), api::OK);
        std::set<uint64_t> volumeOnly, all;
        WalkTables(fs, &disk, {}, false, &volumeOnly);
        WalkTables(fs, &disk, {directoryId}, false, &all);
        fs->Destroy();
        for (const uint64_t p : all)
            if (!volumeOnly.count(p)) pages.insert(p);
        ASSERT_GT(pages.size(), 2u);
    }
    auto allFree = [&](CVolume* vol) {
        CFileSystemRefs1* fs = Fs(vol);
        for (const uint64_t p : pages) {
            bool used = true;
            EXPECT_EQ(fs->Metadata()->Allocator(REFS1_VOLUME_ALLOCATORS - 1)->IsRangeUsed(fs->Context(), {p, 1}, true,
                                                                                        &used),
                      api::OK);
            EXPECT_FALSE(used) << "page " << p;
        }
        fs->Context()->Reset();
    };
    {
        CVolume vol{};
        Mount(&vol, &disk);
        CDir* d = nullptr;
        ASSERT_EQ(vol.OpenObject(api::ENC_UTF8, "/d", &d), api::OK);
        for (uint32_t i = 0; i < kFiles; i += 2)
            ASSERT_EQ(vol.DeleteFile(api::ENC_UTF8, (stem + std::to_string(i)).c_str()), api::OK) << i;
        ASSERT_EQ(vol.Flush(), api::OK);
        ASSERT_EQ(vol.Flush(), api::OK);
        const uint64_t before = Free(&vol);
        ASSERT_EQ(vol.DeleteDirectory(api::ENC_UTF8, "/d"), api::OK);
        std::vector<uint8_t> ref(64);
        uint32_t length = uint32_t(ref.size());
        EXPECT_EQ(Fs(&vol)->Metadata()->Objects()->ReadObject(Fs(&vol)->Context(), directoryId, ref.data(), &length),
                  REFS_NOT_FOUND);
        Fs(&vol)->Context()->Reset();
        // Its file ids, and its own, name nothing while it is still open.
        for (const uint64_t id : {fileId, static_cast<CDirRefs1*>(d)->GetId()}) {
            CFSObject* o = nullptr;
            uint64_t asked = id;
            EXPECT_EQ(Fs(&vol)->OpenById(&asked, 0, nullptr, &o), api::ERR_NOFILEEXISTS) << std::hex << id;
            EXPECT_EQ(o, nullptr);
        }
        uint8_t empty = 0;
        uint64_t dirs = 9, files = 9;
        EXPECT_EQ(d->GetSubDirAndFilesCount(&empty, &dirs, &files), api::OK);
        EXPECT_EQ(d->CreateFile(api::ENC_UTF8, "x", 1, nullptr), api::ERR_NOFILEEXISTS);
        ASSERT_EQ(vol.ReleaseObject(d), api::OK);
        ASSERT_EQ(vol.Flush(), api::OK);
        ASSERT_EQ(vol.Flush(), api::OK);
        EXPECT_GE(Free(&vol), before + pages.size());
        allFree(&vol);
        vol.Unmount();
    }
    WalkClean(&disk);
    CVolume vol{};
    Mount(&vol, &disk);
    allFree(&vol);
    FSObjectInfo info{};
    EXPECT_EQ(vol.GetObjectInfo(api::ENC_UTF8, "/d", &info), api::ERR_NOFILEEXISTS);
    ASSERT_EQ(vol.CreateDirectory(api::ENC_UTF8, "/d", nullptr), api::OK);
    WriteFile(&vol, "/d/again", Pattern(5000, 7));
    EXPECT_TRUE(ReadFile(&vol, "/d/again") == Pattern(5000, 7));
    vol.Unmount();
    WalkClean(&disk);
}

// Many pages given back at once (a directory of many files emptied and
// deleted) change the allocators' tables while a checkpoint writes them
// back: every page still goes out with the checksum its parent names.
TEST_F(Refs1Objects, AMassGiveBackWritesEveryTableSealedLast) {
    testsupport::FileDisk disk(Image(kMiB * 1024), 512, true);
    Format(&disk);
    const std::string stem = "/d/a-rather-long-name-so-that-the-directory-table-needs-pages-";
    {
        CVolume vol{};
        Mount(&vol, &disk);
        ASSERT_EQ(vol.CreateDirectory(api::ENC_UTF8, "/d", nullptr), api::OK);
        for (uint32_t i = 0; i < 300; ++i) WriteFile(&vol, stem + std::to_string(i), Pattern(100, i));
        ASSERT_EQ(vol.Flush(), api::OK);
        for (uint32_t i = 0; i < 300; ++i)
            ASSERT_EQ(vol.DeleteFile(api::ENC_UTF8, (stem + std::to_string(i)).c_str()), api::OK) << i;
        if (getenv("CONTROL")) { ASSERT_EQ(vol.Flush(), api::OK); ASSERT_EQ(vol.Flush(), api::OK); }
        ASSERT_EQ(vol.DeleteDirectory(api::ENC_UTF8, "/d"), api::OK);
        ASSERT_EQ(vol.Flush(), api::OK);
        ASSERT_EQ(vol.Flush(), api::OK);
        vol.Unmount();
    }
    WalkClean(&disk);
}

// A directory emptied and deleted before its table's changes were written
// (or before the table was ever written) leaves nothing of it: no object row,
// no name, a clean image, and as much free as when everything was written
// before the deletion.
TEST_F(Refs1Objects, ADirectoryDeletedWithUnwrittenChangesLeavesNothing) {
    constexpr uint32_t kFiles = 200;
    const std::string stem = "/d/a-rather-long-name-so-that-the-directory-table-needs-pages-";
    // The free count two checkpoints after the deletion.
    auto run = [&](bool writtenFirst, bool flushBeforeDelete, uint64_t* free) {
        testsupport::FileDisk disk(Image(kMiB * 1024), 512, true);
        Format(&disk);
        CVolume vol{};
        Mount(&vol, &disk);
        ASSERT_EQ(vol.CreateDirectory(api::ENC_UTF8, "/d", nullptr), api::OK);
        for (uint32_t i = 0; i < kFiles; ++i) WriteFile(&vol, stem + std::to_string(i), Pattern(100, i));
        FSObjectInfo info{};
        ASSERT_EQ(vol.GetObjectInfo(api::ENC_UTF8, "/d", &info), api::OK);
        uint64_t directoryId = 0, number = 0;
        ASSERT_EQ(RefsUnpackFileId1(info.id, &directoryId, &number), api::OK);
        if (writtenFirst) {
            ASSERT_EQ(vol.Flush(), api::OK);
        }
        for (uint32_t i = 0; i < kFiles; ++i)
            ASSERT_EQ(vol.DeleteFile(api::ENC_UTF8, (stem + std::to_string(i)).c_str()), api::OK) << i;
        if (flushBeforeDelete) {
            ASSERT_EQ(vol.Flush(), api::OK);
            ASSERT_EQ(vol.Flush(), api::OK);
        }
        ASSERT_EQ(vol.DeleteDirectory(api::ENC_UTF8, "/d"), api::OK);
        ASSERT_EQ(vol.Flush(), api::OK);
        ASSERT_EQ(vol.Flush(), api::OK);
        std::vector<uint8_t> ref(64);
        uint32_t length = uint32_t(ref.size());
        EXPECT_EQ(Fs(&vol)->Metadata()->Objects()->ReadObject(Fs(&vol)->Context(), directoryId, ref.data(), &length),
                  REFS_NOT_FOUND);
        Fs(&vol)->Context()->Reset();
        *free = Free(&vol);
        vol.Unmount();
        ASSERT_NO_FATAL_FAILURE(WalkClean(&disk));
        CVolume again{};
        Mount(&again, &disk);
        EXPECT_EQ(again.GetObjectInfo(api::ENC_UTF8, "/d", &info), api::ERR_NOFILEEXISTS);
        EXPECT_EQ(Free(&again), *free);
        again.Unmount();
    };
    for (const bool writtenFirst : {true, false}) {
        SCOPED_TRACE(writtenFirst ? "table written before" : "table never written");
        uint64_t unwritten = 0, written = 0;
        ASSERT_NO_FATAL_FAILURE(run(writtenFirst, false, &unwritten));
        ASSERT_NO_FATAL_FAILURE(run(writtenFirst, true, &written));
        EXPECT_GE(unwritten, written);
    }
}

// A directory deletion that fails anywhere (every allocation in turn, or
// every one from it on) is rolled back whole: the directory is still there
// with its table, nothing of it was given back or left pending for the next
// checkpoint, and the image walks clean.
TEST_F(Refs1Objects, ADirectoryDeletionThatFailsLeavesItWhole) {
    testsupport::FileDisk disk(Image(kMiB * 1024), 512, true);
    Format(&disk);
    const std::u16string name = u"d";
    auto make = [&] {
        CVolume vol{};
        Mount(&vol, &disk);
        ASSERT_EQ(vol.CreateDirectory(api::ENC_UTF8, "/d", nullptr), api::OK);
        vol.Unmount();
    };
    make();
    for (const bool every : {false, true}) {
        SCOPED_TRACE(every ? "every allocation on" : "one allocation");
        uint32_t failures = 0;
        for (uint64_t n = 1;; ++n) {
            SCOPED_TRACE(::testing::Message() << "allocation " << n);
            ASSERT_LT(n, 2000u);
            unixtest::FailingMemory mem;
            auto* fs = static_cast<CFileSystemRefs1*>(CreateRefs1FileSystem(&mem, &sm, &time, nullptr));
            api::IDeviceRWBlock* devs[] = {&disk};
            ASSERT_EQ(fs->Init(devs, 1, 0, nullptr), api::OK);
            const uint64_t before = fs->Metadata()->FreeBlocks();
            // The directory's root page, which the deletion gives back.
            FSObjectInfo dirInfo{};
            ASSERT_EQ(fs->GetRoot()->GetObjectInfo(api::ENC_UTF16, name.data(), name.size(), &dirInfo), api::OK);
            uint64_t directoryId = 0, number = 0;
            ASSERT_EQ(RefsUnpackFileId1(dirInfo.id, &directoryId, &number), api::OK);
            uint8_t ref[64];
            uint32_t refLength = sizeof(ref);
            ASSERT_EQ(fs->Metadata()->Objects()->ReadObject(fs->Context(), directoryId, ref, &refLength), api::OK);
            fs->Context()->Reset();
            const uint64_t rootPage = api::GetLe64(ref);
            const uint64_t failing = mem.allocations + n;
            (every ? mem.failFrom : mem.failAt) = failing;
            const api::status_t st = fs->GetRoot()->Unlink(api::ENC_UTF16, name.data(), name.size(), nullptr);
            const bool reached = mem.allocations >= failing;
            mem.failAt = mem.failFrom = 0;
            FSObjectInfo info{};
            EXPECT_EQ(fs->GetRoot()->GetObjectInfo(api::ENC_UTF16, name.data(), name.size(), &info),
                      st ? api::OK : api::ERR_NOFILEEXISTS) << std::hex << st;
            if (st) {
                EXPECT_EQ(fs->Metadata()->FreeBlocks(), before);
                // Its pages are not pending for the next checkpoints, and the
                // amount counted as coming free then is what the slots hold.
                bool pending = true;
                fs->Metadata()->PendingRun(rootPage, 1, &pending);
                EXPECT_FALSE(pending) << "page " << rootPage;
                uint64_t held = 0;
                for (uint32_t i = 0; i < 2; ++i) {
                    CmsRangeMap1* frees = fs->Metadata()->Checkpoints().Slot(i).pendingFrees;
                    CmsRange1 r{};
                    for (uint64_t at = 0; frees && frees->RowAt(fs->Context(), at, true, &r); at = r.first + r.count)
                        held += r.count;
                }
                fs->Context()->Reset();
                EXPECT_EQ(fs->Metadata()->Checkpoints().PendingAmount(), held);
                EXPECT_FALSE(fs->RefusesWrites());
            }
            EXPECT_EQ(fs->Flush(1), api::OK);
            fs->Destroy();
            EXPECT_EQ(mem.live, 0);
            ASSERT_NO_FATAL_FAILURE(WalkClean(&disk));
            if (!reached) break;
            failures += st != api::OK;
            if (!st) {
                ASSERT_NO_FATAL_FAILURE(make());
            }
        }
        EXPECT_GT(failures, 3u);
        ASSERT_NO_FATAL_FAILURE(make());
    }
}

// A directory deletion whose operation fails after the deletion gave its
// pages back is rolled back whole: its pages leave the checkpoint slot
// again, so the amount counted as coming free at the next checkpoints is
// what the slots hold (they were granted back twice). Deleted for real
// afterwards, every page comes back once.
TEST_F(Refs1Objects, ARolledBackDirectoryDeletionLeavesNothingPending) {
    testsupport::FileDisk disk(Image(kMiB * 1024), 512, true);
    Format(&disk);
    CVolume vol{};
    Mount(&vol, &disk);
    ASSERT_EQ(vol.CreateDirectory(api::ENC_UTF8, "/d", nullptr), api::OK);
    ASSERT_EQ(vol.Flush(), api::OK);
    ASSERT_EQ(vol.Flush(), api::OK);
    CFileSystemRefs1* fs = Fs(&vol);
    CmsMetadata1* md = fs->Metadata();
    FSObjectInfo info{};
    ASSERT_EQ(vol.GetObjectInfo(api::ENC_UTF8, "/d", &info), api::OK);
    uint64_t directoryId = 0, number = 0;
    ASSERT_EQ(RefsUnpackFileId1(info.id, &directoryId, &number), api::OK);
    uint8_t ref[64];
    uint32_t refLength = sizeof(ref);
    ASSERT_EQ(md->Objects()->ReadObject(fs->Context(), directoryId, ref, &refLength), api::OK);
    fs->Context()->Reset();
    const uint64_t rootPage = api::GetLe64(ref);
    const uint64_t before = Free(&vol);
    auto held = [&] {
        uint64_t n = 0;
        for (uint32_t i = 0; i < 2; ++i) {
            CmsRangeMap1* frees = md->Checkpoints().Slot(i).pendingFrees;
            CmsRange1 r{};
            for (uint64_t at = 0; frees && frees->RowAt(fs->Context(), at, true, &r); at = r.first + r.count)
                n += r.count;
        }
        fs->Context()->Reset();
        return n;
    };
    auto* root = static_cast<CDirRefs1*>(fs->GetRoot());
    CRefsNode1* node = nullptr;
    ASSERT_EQ(fs->GetObjectNode(directoryId, 0, &node), api::OK);
    const std::u16string name = u"d";
    ASSERT_EQ(node->SetName(reinterpret_cast<const uint16_t*>(name.data()), uint32_t(name.size())), api::OK);
    bool deleted = false;
    const api::status_t st = RefsRunNodeStep1(fs, root->Node(), [&](CmsTrCtx1* c) -> api::status_t {
        api::status_t s = node->children ? api::OK : node->OpenDirectory(c, root->Node(), false);
        if (!s) s = node->DeleteDirectory(c);
        deleted = s == api::OK;
        return s ? s : api::ERR_NOMEMORY;
    });
    fs->ReleaseNode(node, true);
    EXPECT_EQ(st, api::ERR_NOMEMORY);
    EXPECT_TRUE(deleted);
    EXPECT_FALSE(fs->RefusesWrites());
    bool pending = true;
    md->PendingRun(rootPage, 1, &pending);
    EXPECT_FALSE(pending) << "page " << rootPage;
    EXPECT_EQ(md->Checkpoints().PendingAmount(), held());
    ASSERT_EQ(vol.GetObjectInfo(api::ENC_UTF8, "/d", &info), api::OK);
    ASSERT_EQ(vol.DeleteDirectory(api::ENC_UTF8, "/d"), api::OK);
    md->PendingRun(rootPage, 1, &pending);
    EXPECT_TRUE(pending);
    EXPECT_EQ(md->Checkpoints().PendingAmount(), held());
    ASSERT_EQ(vol.Flush(), api::OK);
    ASSERT_EQ(vol.Flush(), api::OK);
    EXPECT_EQ(md->Checkpoints().PendingAmount(), held());
    EXPECT_GT(Free(&vol), before);
    vol.Unmount();
    WalkClean(&disk);
}

// An unlink whose first run ran out of log room after the file's clusters
// were given back: the frame rolls the run back, takes the volume's flush
// and runs it again. The run given up leaves nothing in memory for that
// flush to write or the retry to trust: the file's clusters all come back
// (two checkpoints later), the other file reads back equal, and the image
// walks clean.
TEST_F(Refs1Objects, AnUnlinkRetriedAfterTheLogFilledGivesEveryClusterBack) {
    testsupport::FileDisk disk(Image(kMiB * 1024), 512, true);
    Format(&disk);
    const std::vector<uint8_t> keep = Pattern(300000, 61), gone = Pattern(3 * kMiB + 12345, 62);
    uint64_t before = 0, after = 0;
    {
        CVolume vol{};
        Mount(&vol, &disk);
        ASSERT_EQ(vol.CreateDirectory(api::ENC_UTF8, "/d", nullptr), api::OK);
        WriteFile(&vol, "/d/keep", keep);
        WriteFile(&vol, "/d/gone", gone);
        ASSERT_EQ(vol.Flush(), api::OK);
        FSObjectInfo info{};
        ASSERT_EQ(vol.GetObjectInfo(api::ENC_UTF8, "/d/gone", &info), api::OK);
        uint64_t home = 0, number = 0;
        ASSERT_EQ(RefsUnpackFileId1(info.id, &home, &number), api::OK);
        CFileSystemRefs1* fs = Fs(&vol);
        const uint64_t sequence = fs->Metadata()->Checkpoints().sequence;
        before = fs->Metadata()->FreeBlocks();
        CDir* d = nullptr;
        ASSERT_EQ(vol.OpenObject(api::ENC_UTF8, "/d", &d), api::OK);
        CRefsNode1* dir = static_cast<CDirRefs1*>(d)->Node();
        CRefsNode1* node = nullptr;
        ASSERT_EQ(fs->GetObjectNode(home, number, &node), api::OK);
        const std::u16string name = u"gone";
        ASSERT_EQ(node->SetName(reinterpret_cast<const uint16_t*>(name.data()), uint32_t(name.size())), api::OK);
        uint32_t runs = 0;
        const api::status_t st = RefsRunNodeStep1(fs, dir, [&](CmsTrCtx1* c) -> api::status_t {
            api::status_t s = node->attributes ? api::OK : node->OpenFile(c, dir, false);
            if (!s && !node->stream) s = node->OpenDataStream(c);
            if (!s) s = node->DeleteFile(c);
            if (s) return s;
            return runs++ == 0 ? REFS_LOG_FULL : api::OK;
        });
        fs->ReleaseNode(node, true);
        EXPECT_EQ(st, api::OK);
        EXPECT_EQ(runs, 2u);
        EXPECT_GT(fs->Metadata()->Checkpoints().sequence, sequence) << "no flush between the runs";
        ASSERT_EQ(vol.ReleaseObject(d), api::OK);
        ASSERT_EQ(vol.Flush(), api::OK);
        ASSERT_EQ(vol.Flush(), api::OK);
        after = fs->Metadata()->FreeBlocks();
        vol.Unmount();
    }
    WalkClean(&disk);
    // 16 KiB blocks in whole 64 KiB clusters, less a few pages of tables
    // the flushes moved.
    const uint64_t goneBlocks = (gone.size() + 65535) / 65536 * 4;
    EXPECT_GE(after + 16, before + goneBlocks);
    CVolume vol{};
    Mount(&vol, &disk);
    EXPECT_TRUE(ReadFile(&vol, "/d/keep") == keep);
    FSObjectInfo info{};
    EXPECT_EQ(vol.GetObjectInfo(api::ENC_UTF8, "/d/gone", &info), api::ERR_NOFILEEXISTS);
    vol.Unmount();
    WalkClean(&disk);
}

// A file deletion rolled back after the file's clusters were given back:
// they are the file's again, so they leave the checkpoint slot's pending
// frees and are not counted as coming free at its next checkpoints.
TEST_F(Refs1Objects, ARolledBackFileDeletionLeavesNothingPending) {
    testsupport::FileDisk disk(Image(kMiB * 1024), 512, true);
    Format(&disk);
    const std::vector<uint8_t> gone = Pattern(kMiB + 4321, 65);
    CVolume vol{};
    Mount(&vol, &disk);
    ASSERT_EQ(vol.CreateDirectory(api::ENC_UTF8, "/d", nullptr), api::OK);
    WriteFile(&vol, "/d/gone", gone);
    ASSERT_EQ(vol.Flush(), api::OK);
    ASSERT_EQ(vol.Flush(), api::OK);
    FSObjectInfo info{};
    ASSERT_EQ(vol.GetObjectInfo(api::ENC_UTF8, "/d/gone", &info), api::OK);
    uint64_t home = 0, number = 0;
    ASSERT_EQ(RefsUnpackFileId1(info.id, &home, &number), api::OK);
    CFileSystemRefs1* fs = Fs(&vol);
    CmsCheckpoints1& checkpoints = fs->Metadata()->Checkpoints();
    const uint64_t pendingBefore = checkpoints.PendingAmount(), freeBefore = Free(&vol);
    CDir* d = nullptr;
    ASSERT_EQ(vol.OpenObject(api::ENC_UTF8, "/d", &d), api::OK);
    CRefsNode1* dir = static_cast<CDirRefs1*>(d)->Node();
    CRefsNode1* node = nullptr;
    ASSERT_EQ(fs->GetObjectNode(home, number, &node), api::OK);
    const std::u16string name = u"gone";
    ASSERT_EQ(node->SetName(reinterpret_cast<const uint16_t*>(name.data()), uint32_t(name.size())), api::OK);
    bool deleted = false;
    const api::status_t st = RefsRunNodeStep1(fs, dir, [&](CmsTrCtx1* c) -> api::status_t {
        api::status_t s = node->attributes ? api::OK : node->OpenFile(c, dir, false);
        if (!s && !node->stream) s = node->OpenDataStream(c);
        if (!s) s = node->DeleteFile(c);
        deleted = s == api::OK;
        return s ? s : api::ERR_NOMEMORY;
    });
    fs->ReleaseNode(node, true);
    ASSERT_EQ(vol.ReleaseObject(d), api::OK);
    EXPECT_EQ(st, api::ERR_NOMEMORY);
    EXPECT_TRUE(deleted);
    EXPECT_FALSE(fs->RefusesWrites());
    // Table pages a copy replaced change hands for good and wait; the
    // file's clusters (72 blocks) do not.
    EXPECT_LT(checkpoints.PendingAmount(), pendingBefore + 16);
    ASSERT_EQ(vol.Flush(), api::OK);
    ASSERT_EQ(vol.Flush(), api::OK);
    EXPECT_EQ(Free(&vol), freeBefore);
    EXPECT_TRUE(ReadFile(&vol, "/d/gone") == gone);
    vol.Unmount();
    WalkClean(&disk);
}

// A run given up puts back what open files held in memory and had not
// written yet: the file's node, its new write time and size unwritten, is
// not read back from the tables over them by the retry of an operation on
// another directory. After a remount the file shows them and reads back.
TEST_F(Refs1Objects, UnwrittenChangesOfAnOpenFileOutliveARetriedRun) {
    testsupport::FileDisk disk(Image(kMiB * 1024), 512, true);
    Format(&disk);
    const std::vector<uint8_t> first = Pattern(300, 63), more = Pattern(5000, 64);
    constexpr uint64_t kWriteTime = 0x01D0'0000'1234'5678;
    {
        CVolume vol{};
        Mount(&vol, &disk);
        ASSERT_EQ(vol.CreateDirectory(api::ENC_UTF8, "/d", nullptr), api::OK);
        WriteFile(&vol, "/a", first);
        ASSERT_EQ(vol.Flush(), api::OK);
        FileHandle* h = nullptr;
        ASSERT_EQ(vol.OpenFile(&h, api::ENC_UTF8, "/a", 0), api::OK);
        uint64_t done = 0;
        ASSERT_EQ(vol.Write(&done, more.data(), more.size(), h), api::OK);
        CRefsNode1* a = static_cast<CFileRefs1*>(h->file)->Node();
        a->info.times[1] = kWriteTime;
        a->changed = true;
        CFileSystemRefs1* fs = Fs(&vol);
        const uint64_t sequence = fs->Metadata()->Checkpoints().sequence;
        CDir* d = nullptr;
        ASSERT_EQ(vol.OpenObject(api::ENC_UTF8, "/d", &d), api::OK);
        uint32_t runs = 0;
        EXPECT_EQ(RefsRunNodeStep1(fs, static_cast<CDirRefs1*>(d)->Node(),
                                   [&](CmsTrCtx1*) -> api::status_t { return runs++ == 0 ? REFS_LOG_FULL : api::OK; }),
                  api::OK);
        EXPECT_EQ(runs, 2u);
        EXPECT_GT(fs->Metadata()->Checkpoints().sequence, sequence) << "no flush between the runs";
        ASSERT_EQ(vol.ReleaseObject(d), api::OK);
        EXPECT_EQ(a->info.times[1], kWriteTime);
        ASSERT_EQ(vol.CloseFile(h), api::OK);
        vol.Unmount();
    }
    WalkClean(&disk);
    CVolume vol{};
    Mount(&vol, &disk);
    FSObjectInfo info{};
    ASSERT_EQ(vol.GetObjectInfo(api::ENC_UTF8, "/a", &info), api::OK);
    EXPECT_EQ(info.writeTime, kWriteTime);
    EXPECT_EQ(info.dataSize, more.size());
    EXPECT_TRUE(ReadFile(&vol, "/a") == more);
    vol.Unmount();
}

// A directory's file counter behind its id rows (a damaged image) hands
// out a free number, also when more numbers than a few probes are taken:
// the file holding the counter's number keeps its id row and opens by id,
// the new file reads back after a remount.
TEST_F(Refs1Objects, AStaleFileCounterSkipsTakenNumbers) {
    for (const uint32_t taken : {1u, 70u}) {
        SCOPED_TRACE(taken);
        testsupport::FileDisk disk(Image(kMiB * 1024), 512, true);
        Format(&disk);
        const std::vector<uint8_t> e = Pattern(70000, 41), n = Pattern(5000, 42), small = Pattern(100, 43);
        uint64_t eId = 0, number = 0;
        std::set<uint64_t> ids;
        {
            CVolume vol{};
            Mount(&vol, &disk);
            WriteFile(&vol, "/e", e);
            for (uint32_t i = 1; i < taken; ++i) WriteFile(&vol, "/e" + std::to_string(i), small);
            FSObjectInfo info{};
            ASSERT_EQ(vol.GetObjectInfo(api::ENC_UTF8, "/e", &info), api::OK);
            eId = info.id;
            ids.insert(eId);
            for (uint32_t i = 1; i < taken; ++i) {
                ASSERT_EQ(vol.GetObjectInfo(api::ENC_UTF8, ("/e" + std::to_string(i)).c_str(), &info), api::OK);
                ids.insert(info.id);
            }
            uint64_t home = 0;
            ASSERT_EQ(RefsUnpackFileId1(eId, &home, &number), api::OK);
            CRefsNode1* root = static_cast<CDirRefs1*>(Fs(&vol)->GetRoot())->Node();
            ASSERT_GT(root->info.nextFileNumber, number);
            root->info.nextFileNumber = number;
            root->changed = true;
            vol.Unmount();
        }
        for (int round = 0; round < 2; ++round) {
            SCOPED_TRACE(round);
            CVolume vol{};
            Mount(&vol, &disk);
            if (round == 0) {
                EXPECT_EQ(static_cast<CDirRefs1*>(Fs(&vol)->GetRoot())->Node()->info.nextFileNumber, number);
                WriteFile(&vol, "/n", n);
            }
            FSObjectInfo info{};
            ASSERT_EQ(vol.GetObjectInfo(api::ENC_UTF8, "/n", &info), api::OK);
            EXPECT_EQ(ids.count(info.id), 0u);
            // e's id row still names e.
            uint8_t key[REFS1_IDKEY_BYTES];
            RefsBuildIdKey1(REFS1_ROOT_DIRECTORY_ID, number, key);
            CmsRowBuffer row(&mm);
            CFileSystemRefs1* fs = Fs(&vol);
            ASSERT_EQ(static_cast<CDirRefs1*>(fs->GetRoot())->Node()->children->FindRow(fs->Context(),
                                                                                       {sizeof(key), key}, &row, 0),
                      api::OK);
            ASSERT_GE(row.View().valueLength, 14u);
            EXPECT_EQ(api::GetLe16(row.View().value, 8), 12u);
            EXPECT_EQ(api::GetLe16(row.View().value, 10), 2u);
            EXPECT_EQ(api::GetLe16(row.View().value, 12), uint16_t('e'));
            fs->Context()->Reset();
            EXPECT_TRUE(ReadFile(&vol, "/e") == e);
            EXPECT_TRUE(ReadFile(&vol, "/n") == n);
            for (uint32_t i = 1; i < taken; ++i) EXPECT_TRUE(ReadFile(&vol, "/e" + std::to_string(i)) == small);
            vol.Unmount();
            WalkClean(&disk);
        }
    }
}

// A file row whose standard information names id (0, 0) (a creation that
// never got that far) is no entry: the directory counts it as nothing, its
// unlink drops the row, a file renamed onto its name takes it, and the
// directory holding it can be deleted.
TEST_F(Refs1Objects, AFileRowWithoutIdIsNoEntry) {
    enum Way { kDropped, kDirectoryDeleted, kRenamedOnto };
    for (const Way way : {kDropped, kDirectoryDeleted, kRenamedOnto}) {
        SCOPED_TRACE(way == kDropped ? "name dropped first" : way == kRenamedOnto ? "renamed onto" : "directory deleted");
        const std::vector<const char*> unlinks = way == kDropped ? std::vector<const char*>{"x"} : std::vector<const char*>{};
        testsupport::FileDisk disk(Image(kMiB * 1024), 512, true);
        Format(&disk);
        {
            CVolume vol{};
            Mount(&vol, &disk);
            ASSERT_EQ(vol.CreateDirectory(api::ENC_UTF8, "/d", nullptr), api::OK);
            WriteFile(&vol, "/d/x", {});
            FSObjectInfo info{};
            ASSERT_EQ(vol.GetObjectInfo(api::ENC_UTF8, "/d/x", &info), api::OK);
            uint64_t home = 0, number = 0;
            ASSERT_EQ(RefsUnpackFileId1(info.id, &home, &number), api::OK);
            // The row made blank: its id zeroed, its id row gone.
            CDir* d = nullptr;
            ASSERT_EQ(vol.OpenObject(api::ENC_UTF8, "/d", &d), api::OK);
            CRefsNode1* node = static_cast<CDirRefs1*>(d)->Node();
            CmsTrCtx1* ctx = Fs(&vol)->Context();
            const uint16_t x = 'x';
            uint8_t nameKey[6];
            RefsBuildEntryKey1(REFS1_ROW_NAME, REFS1_ENTRY_FILE, &x, 1, nameKey);
            CmsRowBuffer row(&mm);
            ASSERT_EQ(node->children->FindRow(ctx, {sizeof(nameKey), nameKey}, &row, 0), api::OK);
            std::vector<uint8_t> value(row.View().value, row.View().value + row.View().valueLength);
            ASSERT_GE(value.size(), size_t{REFS1_FILE_ENTRY_MIN});
            std::fill(value.begin() + 80, value.begin() + 96, uint8_t{0});
            ASSERT_EQ(node->children->Update(ctx, {sizeof(nameKey), nameKey, uint32_t(value.size()), value.data()}),
                      api::OK);
            uint8_t idKey[REFS1_IDKEY_BYTES];
            RefsBuildIdKey1(home, number, idKey);
            ASSERT_EQ(node->children->Delete(ctx, {sizeof(idKey), idKey}, 0), api::OK);
            ASSERT_EQ(ctx->Commit(false), api::OK);
            ctx->Reset();
            ASSERT_EQ(vol.ReleaseObject(d), api::OK);
            vol.Unmount();
        }
        {
            CVolume vol{};
            Mount(&vol, &disk);
            FSObjectInfo info{};
            EXPECT_EQ(vol.GetObjectInfo(api::ENC_UTF8, "/d/x", &info), api::ERR_NOFILEEXISTS);
            CDir* d = nullptr;
            ASSERT_EQ(vol.OpenObject(api::ENC_UTF8, "/d", &d), api::OK);
            uint8_t empty = 0;
            uint64_t dirs = 9, files = 9;
            ASSERT_EQ(d->GetSubDirAndFilesCount(&empty, &dirs, &files), api::OK);
            EXPECT_EQ(empty, 1);
            EXPECT_EQ(files, 0u);
            EXPECT_EQ(dirs, 0u);
            for (const char* name : unlinks) {
                EXPECT_EQ(d->Unlink(api::ENC_UTF8, name, 1, nullptr), api::OK);
                EXPECT_EQ(d->Unlink(api::ENC_UTF8, name, 1, nullptr), api::ERR_NOFILEEXISTS);
                CmsRowBuffer row(&mm);
                const uint16_t x = 'x';
                uint8_t nameKey[6];
                RefsBuildEntryKey1(REFS1_ROW_NAME, REFS1_ENTRY_FILE, &x, 1, nameKey);
                EXPECT_EQ(static_cast<CDirRefs1*>(d)->Node()->children->FindRow(
                              Fs(&vol)->Context(), {sizeof(nameKey), nameKey}, &row, 0),
                          REFS_NOT_FOUND);
                Fs(&vol)->Context()->Reset();
            }
            ASSERT_EQ(vol.ReleaseObject(d), api::OK);
            const std::vector<uint8_t> moved = Pattern(way == kRenamedOnto ? 3000 : 0, 44);
            if (way == kRenamedOnto) {
                WriteFile(&vol, "/f", moved);
                EXPECT_EQ(vol.Rename(api::ENC_UTF8, "/f", "/d/x"), api::OK);
                EXPECT_TRUE(ReadFile(&vol, "/d/x") == moved);
                EXPECT_EQ(vol.DeleteFile(api::ENC_UTF8, "/d/x"), api::OK);
            }
            EXPECT_EQ(vol.DeleteDirectory(api::ENC_UTF8, "/d"), api::OK);
            vol.Unmount();
        }
        WalkClean(&disk);
        CVolume vol{};
        Mount(&vol, &disk);
        FSObjectInfo info{};
        EXPECT_EQ(vol.GetObjectInfo(api::ENC_UTF8, "/d", &info), api::ERR_NOFILEEXISTS);
        WriteFile(&vol, "/x", Pattern(1000, 44));
        vol.Unmount();
        WalkClean(&disk);
    }
}

// A file flush that answered OK survives a power cut: the image copied
// right after it reads the file back whole, in a new directory too.
TEST_F(Refs1Objects, AFlushedFileSurvivesAPowerCut) {
    const std::string path = Image(kMiB * 1024);
    testsupport::FileDisk disk(path, 512, true);
    Format(&disk);
    const std::vector<uint8_t> data = Pattern(300000, 51);
    std::string cut;
    {
        testsupport::ImageDevice dev(&disk);
        CVolume vol{};
        Mount(&vol, &dev);
        ASSERT_EQ(vol.CreateDirectory(api::ENC_UTF8, "/d", nullptr), api::OK);
        FileHandle* h = nullptr;
        ASSERT_EQ(vol.OpenFile(&h, api::ENC_UTF8, "/d/f", FS_OPEN_CREATE), api::OK);
        uint64_t done = 0;
        ASSERT_EQ(vol.Write(&done, data.data(), data.size(), h), api::OK);
        dev.flushes.clear();
        const size_t before = dev.writes.size();
        ASSERT_EQ(vol.FlushFile(h), api::OK);
        // The device's own cache is flushed before the checkpoint page (what
        // it names is on the disk first) and after it, before the answer.
        ASSERT_GT(dev.writes.size(), before);
        ASSERT_FALSE(dev.flushes.empty());
        EXPECT_EQ(dev.flushes.back(), dev.writes.size());
        EXPECT_NE(std::find(dev.flushes.begin(), dev.flushes.end(), dev.writes.size() - 1), dev.flushes.end());
        cut = CopyImage(path);
        ASSERT_EQ(vol.CloseFile(h), api::OK);
        vol.Unmount();
    }
    testsupport::FileDisk copy(cut, 512, true);
    WalkClean(&copy);
    CVolume vol{};
    Mount(&vol, &copy);
    EXPECT_TRUE(ReadFile(&vol, "/d/f") == data);
    vol.Unmount();
}

// A file opens by id, also after a rename into another directory and a
// remount; handles and the holder by id share one count (either may go
// first); a file deleted while held by id stays readable and goes with the
// last release, for good.
TEST_F(Refs1Objects, FilesOpenByIdOnOneCountWithHandles) {
    testsupport::FileDisk disk(Image(kMiB * 1024), 512, true);
    Format(&disk);
    const std::vector<uint8_t> data = Pattern(200000, 63);
    uint64_t id = 0, freeBefore = 0;
    auto readAll = [&](CFSObject* o) {
        std::vector<uint8_t> got(data.size() + 5);
        uint64_t at = 0, done = 0;
        EXPECT_EQ(static_cast<CFile*>(o)->Read(&at, &done, got.data(), got.size()), api::OK);
        got.resize(done);
        return got;
    };
    {
        CVolume vol{};
        Mount(&vol, &disk);
        ASSERT_EQ(vol.CreateDirectory(api::ENC_UTF8, "/a", nullptr), api::OK);
        ASSERT_EQ(vol.CreateDirectory(api::ENC_UTF8, "/b", nullptr), api::OK);
        ASSERT_EQ(vol.Flush(), api::OK);
        freeBefore = Fs(&vol)->Metadata()->FreeBlocks();
        WriteFile(&vol, "/a/f", data);
        FSObjectInfo info{};
        ASSERT_EQ(vol.GetObjectInfo(api::ENC_UTF8, "/a/f", &info), api::OK);
        id = info.id;
        // Opened by id in the directory it was made in.
        CFSObject* o = nullptr;
        ASSERT_EQ(Fs(&vol)->OpenById(&id, 0, nullptr, &o), api::OK);
        ASSERT_NE(o, nullptr);
        EXPECT_EQ(o->GetKind(), FS_KIND_FILE);
        EXPECT_TRUE(readAll(o) == data);
        ASSERT_EQ(o->Flush(1), api::OK);
        ASSERT_EQ(vol.Rename(api::ENC_UTF8, "/a/f", "/b/f"), api::OK);
        vol.Unmount();
    }
    WalkClean(&disk);
    {
        CVolume vol{};
        Mount(&vol, &disk);
        // Through the redirect the move left in "/a".
        CFSObject* o = nullptr;
        ASSERT_EQ(Fs(&vol)->OpenById(&id, 0, nullptr, &o), api::OK);
        ASSERT_NE(o, nullptr);
        EXPECT_EQ(o->GetId(), id);
        EXPECT_TRUE(readAll(o) == data);
        // A handle on it is the same object; the holder by id goes first.
        FileHandle* h = nullptr;
        ASSERT_EQ(vol.OpenFile(&h, api::ENC_UTF8, "/b/f", 0), api::OK);
        EXPECT_EQ(h->file, o);
        ASSERT_EQ(o->Flush(1), api::OK);
        EXPECT_TRUE(readAll(h->file) == data);
        // Now the handle goes first.
        ASSERT_EQ(Fs(&vol)->OpenById(&id, 0, nullptr, &o), api::OK);
        EXPECT_EQ(o, h->file);
        ASSERT_EQ(vol.CloseFile(h), api::OK);
        EXPECT_TRUE(readAll(o) == data);
        // Deleted while held by id: no name, still readable.
        ASSERT_EQ(vol.DeleteFile(api::ENC_UTF8, "/b/f"), api::OK);
        FSObjectInfo info{};
        EXPECT_EQ(vol.GetObjectInfo(api::ENC_UTF8, "/b/f", &info), api::ERR_NOFILEEXISTS);
        EXPECT_TRUE(readAll(o) == data);
        ASSERT_EQ(o->Flush(1), api::OK);
        CFSObject* gone = nullptr;
        EXPECT_EQ(Fs(&vol)->OpenById(&id, 0, nullptr, &gone), api::ERR_NOFILEEXISTS);
        EXPECT_EQ(gone, nullptr);
        ASSERT_EQ(vol.Flush(), api::OK);
        vol.Unmount();
    }
    WalkClean(&disk);
    CVolume vol{};
    Mount(&vol, &disk);
    CFSObject* gone = nullptr;
    EXPECT_EQ(Fs(&vol)->OpenById(&id, 0, nullptr, &gone), api::ERR_NOFILEEXISTS);
    CDir* orphans = nullptr;
    ASSERT_EQ(vol.OpenObject(api::ENC_UTF8, "/$Orphan", &orphans), api::OK);
    uint8_t empty = 0;
    ASSERT_EQ(orphans->GetSubDirAndFilesCount(&empty, nullptr, nullptr), api::OK);
    EXPECT_EQ(empty, 1);
    ASSERT_EQ(vol.ReleaseObject(orphans), api::OK);
    // The file's clusters are back (within what the tables' own copies take).
    EXPECT_GE(Fs(&vol)->Metadata()->FreeBlocks() + 32, freeBefore);
    vol.Unmount();
}

// Deleting a file held only by id takes nothing from the directories
// above it: a directory the caller holds stays open with its count, and
// "$Orphan" keeps no reference once the file is released.
TEST_F(Refs1Objects, DeletingAFileHeldByIdLeavesItsDirectoryOpen) {
    testsupport::FileDisk disk(Image(kMiB * 1024), 512, true);
    Format(&disk);
    {
        CVolume vol{};
        Mount(&vol, &disk);
        ASSERT_EQ(vol.CreateDirectory(api::ENC_UTF8, "/b", nullptr), api::OK);
        WriteFile(&vol, "/b/f", Pattern(1000, 64));
        FSObjectInfo info{};
        ASSERT_EQ(vol.GetObjectInfo(api::ENC_UTF8, "/b/f", &info), api::OK);
        uint64_t id = info.id;
        CDir* b = nullptr;
        ASSERT_EQ(vol.OpenObject(api::ENC_UTF8, "/b", &b), api::OK);
        CFSObject* f = nullptr;
        ASSERT_EQ(Fs(&vol)->OpenById(&id, 0, nullptr, &f), api::OK);
        ASSERT_NE(f, nullptr);
        const int32_t held = b->GetRefCount();
        const uint64_t bId = b->GetId();
        ASSERT_EQ(vol.DeleteFile(api::ENC_UTF8, "/b/f"), api::OK);
        CDir* root = Fs(&vol)->GetRoot();
        // Still the open child of the root the caller holds (not freed).
        ASSERT_EQ(root->FindOpenById(bId), b);
        EXPECT_EQ(b->GetRefCount(), held);
        ASSERT_EQ(f->Flush(1), api::OK);
        EXPECT_EQ(b->GetRefCount(), held);
        CDir* again = nullptr;
        ASSERT_EQ(vol.OpenObject(api::ENC_UTF8, "/b", &again), api::OK);
        EXPECT_EQ(again, b);
        ASSERT_EQ(vol.ReleaseObject(again), api::OK);
        ASSERT_EQ(vol.ReleaseObject(b), api::OK);
        // Nothing is left open under "$Orphan" nor through it.
        CFSObject* orphans = root->FindOpenChild(Fs(&vol)->GetStringManager(), api::ENC_UTF8, "$Orphan", 7, 1);
        EXPECT_EQ(orphans ? orphans->GetRefCount() : 0, 0);
        vol.Unmount();
    }
    WalkClean(&disk);
    CVolume vol{};
    Mount(&vol, &disk);
    FSObjectInfo info{};
    EXPECT_EQ(vol.GetObjectInfo(api::ENC_UTF8, "/b/f", &info), api::ERR_NOFILEEXISTS);
    CDir* orphans = nullptr;
    ASSERT_EQ(vol.OpenObject(api::ENC_UTF8, "/$Orphan", &orphans), api::OK);
    uint8_t empty = 0;
    ASSERT_EQ(orphans->GetSubDirAndFilesCount(&empty, nullptr, nullptr), api::OK);
    EXPECT_EQ(empty, 1);
    ASSERT_EQ(vol.ReleaseObject(orphans), api::OK);
    vol.Unmount();
}

TEST(Refs1OrphanName, IsThePackedIdInHexadecimal) {
    const struct {
        uint64_t id;
        std::u16string name;
    } cases[] = {{0x1A2B, u"1A2B"}, {0x0100, u"100"}, {0, u"0"}, {~0ull, u"FFFFFFFFFFFFFFFF"},
                 {0xABCDEF0123456789ull, u"ABCDEF0123456789"}};
    for (const auto& c : cases) {
        uint16_t out[16];
        const uint32_t units = RefsOrphanName1(c.id, out);
        EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(out), units), c.name) << std::hex << c.id;
    }
}

// An open file unlinked goes into "$Orphan" under that name.
TEST_F(Refs1Objects, AnUnlinkedOpenFileTakesItsIdAsName) {
    testsupport::FileDisk disk(Image(kMiB * 1024), 512, true);
    Format(&disk);
    CVolume vol{};
    Mount(&vol, &disk);
    WriteFile(&vol, "/a", Pattern(1000, 62));
    FileHandle* h = nullptr;
    ASSERT_EQ(vol.OpenFile(&h, api::ENC_UTF8, "/a", 0), api::OK);
    const uint64_t id = h->file->GetId();
    ASSERT_EQ(vol.DeleteFile(api::ENC_UTF8, "/a"), api::OK);
    uint16_t name[16];
    const uint32_t units = RefsOrphanName1(id, name);
    char path[40] = "/$Orphan/";
    for (uint32_t i = 0; i < units; ++i) path[9 + i] = char(name[i]);
    FSObjectInfo info{};
    EXPECT_EQ(vol.GetObjectInfo(api::ENC_UTF8, path, &info), api::OK) << path;
    EXPECT_EQ(info.id, id);
    ASSERT_EQ(vol.CloseFile(h), api::OK);
    EXPECT_EQ(vol.GetObjectInfo(api::ENC_UTF8, path, &info), api::ERR_NOFILEEXISTS);
    vol.Unmount();
}

// A file unlinked while open keeps its id in "$Orphan" until its last close:
// a new file of the directory it came from never takes that number, even
// when the directory's counter stands on it.
TEST_F(Refs1Objects, ANewFileNeverTakesAnOpenOrphansNumber) {
    testsupport::FileDisk disk(Image(kMiB * 1024), 512, true);
    Format(&disk);
    const std::vector<uint8_t> held = Pattern(3000, 63), fresh = Pattern(2000, 64);
    {
        CVolume vol{};
        Mount(&vol, &disk);
        ASSERT_EQ(vol.CreateDirectory(api::ENC_UTF8, "/d", nullptr), api::OK);
        WriteFile(&vol, "/d/held", held);
        FileHandle* h = nullptr;
        ASSERT_EQ(vol.OpenFile(&h, api::ENC_UTF8, "/d/held", 0), api::OK);
        const uint64_t id = h->file->GetId();
        uint64_t home = 0, number = 0;
        ASSERT_EQ(RefsUnpackFileId1(id, &home, &number), api::OK);
        ASSERT_EQ(vol.DeleteFile(api::ENC_UTF8, "/d/held"), api::OK);
        CDir* d = nullptr;
        ASSERT_EQ(vol.OpenObject(api::ENC_UTF8, "/d", &d), api::OK);
        CRefsNode1* node = static_cast<CDirRefs1*>(d)->Node();
        node->info.nextFileNumber = number;
        node->changed = true;
        WriteFile(&vol, "/d/fresh", fresh);
        FSObjectInfo info{};
        ASSERT_EQ(vol.GetObjectInfo(api::ENC_UTF8, "/d/fresh", &info), api::OK);
        EXPECT_NE(info.id, id);
        EXPECT_GT(node->info.nextFileNumber, number + 1);
        ASSERT_EQ(vol.ReleaseObject(d), api::OK);
        // The orphan still reads its own bytes.
        std::vector<uint8_t> back(held.size());
        uint64_t done = 0;
        ASSERT_EQ(vol.Read(&done, back.data(), back.size(), h), api::OK);
        EXPECT_EQ(done, held.size());
        EXPECT_TRUE(back == held);
        ASSERT_EQ(vol.CloseFile(h), api::OK);
        vol.Unmount();
    }
    WalkClean(&disk);
    CVolume vol{};
    Mount(&vol, &disk);
    EXPECT_TRUE(ReadFile(&vol, "/d/fresh") == fresh);
    vol.Unmount();
}

// A file unlinked while open waits in "$Orphan" for its last close; a power
// cut before it leaves it there, and the next read-write mount deletes it:
// "$Orphan" is empty and the clusters are free again.
TEST_F(Refs1Objects, OrphansLeftByAPowerCutGoAtTheNextMount) {
    const std::string path = Image(kMiB * 1024);
    testsupport::FileDisk disk(path, 512, true);
    Format(&disk);
    std::string cut;
    uint64_t before = 0;
    {
        CVolume vol{};
        Mount(&vol, &disk);
        // "$Orphan" made once, ahead of the count.
        WriteFile(&vol, "/first", Pattern(1000, 60));
        FileHandle* h = nullptr;
        ASSERT_EQ(vol.OpenFile(&h, api::ENC_UTF8, "/first", 0), api::OK);
        ASSERT_EQ(vol.DeleteFile(api::ENC_UTF8, "/first"), api::OK);
        ASSERT_EQ(vol.CloseFile(h), api::OK);
        ASSERT_EQ(vol.Flush(), api::OK);
        before = Fs(&vol)->Metadata()->FreeBlocks();
        WriteFile(&vol, "/z", Pattern(4 * kMiB, 61));
        ASSERT_EQ(vol.OpenFile(&h, api::ENC_UTF8, "/z", 0), api::OK);
        ASSERT_EQ(vol.DeleteFile(api::ENC_UTF8, "/z"), api::OK);
        ASSERT_EQ(vol.Flush(), api::OK);
        EXPECT_LT(Fs(&vol)->Metadata()->FreeBlocks() + 200, before) << "the open file holds its clusters";
        cut = CopyImage(path);
        ASSERT_EQ(vol.CloseFile(h), api::OK);
        vol.Unmount();
    }
    testsupport::FileDisk copy(cut, 512, true);
    {
        CVolume vol{};
        Mount(&vol, &copy);
        CDir* orphans = nullptr;
        ASSERT_EQ(vol.OpenObject(api::ENC_UTF8, "/$Orphan", &orphans), api::OK);
        uint8_t empty = 0;
        ASSERT_EQ(orphans->GetSubDirAndFilesCount(&empty, nullptr, nullptr), api::OK);
        EXPECT_EQ(empty, 1);
        ASSERT_EQ(vol.ReleaseObject(orphans), api::OK);
        // Within what the tables' own copies take.
        EXPECT_GE(Fs(&vol)->Metadata()->FreeBlocks() + 32, before);
        vol.Unmount();
    }
    WalkClean(&copy);
}

// A file whose stream keeps data checksums reads back after a remount; one
// damaged byte in its data makes reads of it answer the checksum mismatch,
// while the same damage in a file without checksums goes unseen.
TEST_F(Refs1Objects, DataChecksumsCatchADamagedClusterAfterARemount) {
    testsupport::FileDisk disk(Image(kMiB * 1024), 512, true);
    Format(&disk);
    const std::vector<uint8_t> data = Pattern(300000, 61);
    {
        CVolume vol{};
        Mount(&vol, &disk);
        for (const char* path : {"/summed", "/plain"}) {
            FileHandle* h = nullptr;
            ASSERT_EQ(vol.OpenFile(&h, api::ENC_UTF8, path, FS_OPEN_CREATE), api::OK);
            if (path[1] == 's') {
                CmsTrCtx1* ctx = Fs(&vol)->Context();
                CmsBPlusTable1* stream = static_cast<CFileRefs1*>(h->file)->Node()->stream;
                ASSERT_NE(stream, nullptr);
                ASSERT_EQ(stream->SetChecksumMethod(ctx, REFS1_CHECKSUM_CRC64, 1), api::OK);
                ASSERT_EQ(ctx->Commit(false), api::OK);
                ctx->Reset();
            }
            uint64_t done = 0;
            ASSERT_EQ(vol.Write(&done, data.data(), data.size(), h), api::OK);
            ASSERT_EQ(vol.CloseFile(h), api::OK);
        }
        vol.Unmount();
    }
    WalkClean(&disk);
    std::vector<std::pair<uint64_t, uint64_t>> summed, plain;
    {
        CVolume vol{};
        Mount(&vol, &disk);
        EXPECT_TRUE(ReadFile(&vol, "/summed") == data);
        EXPECT_TRUE(ReadFile(&vol, "/plain") == data);
        summed = Runs(&vol, "/summed");
        plain = Runs(&vol, "/plain");
        vol.Unmount();
    }
    ASSERT_FALSE(summed.empty());
    ASSERT_FALSE(plain.empty());
    // Byte 70000 of each file: in its second cluster.
    for (const auto& runs : {summed, plain}) {
        ASSERT_GT(runs[0].second, 70000u);
        uint8_t byte = 0;
        uint64_t at = runs[0].first + 70000;
        ASSERT_EQ(disk.ReadBytes(&at, &byte, 1, 0), api::OK);
        byte ^= 0x10;
        at = runs[0].first + 70000;
        ASSERT_EQ(disk.WriteBytes(&at, &byte, 1, 0), api::OK);
    }
    CVolume vol{};
    Mount(&vol, &disk);
    for (const char* path : {"/summed", "/plain"}) {
        FileHandle* h = nullptr;
        ASSERT_EQ(vol.OpenFile(&h, api::ENC_UTF8, path, 0), api::OK);
        std::vector<uint8_t> got(data.size());
        uint64_t done = 0;
        if (path[1] == 's') {
            EXPECT_EQ(vol.Read(&done, got.data(), got.size(), h), REFS1_CHECKSUM_MISMATCH);
            // The first cluster is whole: it reads.
            ASSERT_EQ(vol.CloseFile(h), api::OK);
            ASSERT_EQ(vol.OpenFile(&h, api::ENC_UTF8, path, 0), api::OK);
            ASSERT_EQ(vol.Read(&done, got.data(), 65536, h), api::OK);
            EXPECT_TRUE(std::equal(got.begin(), got.begin() + 65536, data.begin()));
        } else {
            ASSERT_EQ(vol.Read(&done, got.data(), got.size(), h), api::OK);
            EXPECT_EQ(got[70000], data[70000] ^ 0x10);
        }
        ASSERT_EQ(vol.CloseFile(h), api::OK);
    }
    vol.Unmount();
}

// The volume's reserved stream (row 0x540 of the volume information) gets
// data checksums at the first read-write mount: its rows carry them, a read
// checks them and a damaged byte of its cluster is caught.
TEST_F(Refs1Objects, TheReservedStreamKeepsDataChecksums) {
    testsupport::FileDisk disk(Image(kMiB * 1024), 512, true);
    Format(&disk);
    {
        CVolume vol{};
        Mount(&vol, &disk);
        vol.Unmount();
    }
    WalkClean(&disk);
    CVolume vol{};
    Mount(&vol, &disk);
    CFileSystemRefs1* fs = Fs(&vol);
    CmsTrCtx1* ctx = fs->Context();
    CmsMetadata1* md = fs->Metadata();
    CmsBPlusTable1* info = nullptr;
    ASSERT_EQ(md->OpenSchemaTable(ctx, REFS1_VOLINFO_OBJECT, REFS1_VOLINFO_SCHEMA, false, &info), api::OK);
    CmsBPlusTable1* rows = nullptr;
    CmsStreamSizes1 sizes{};
    ASSERT_EQ(RefsOpenRowStream1(&mm, ctx, *md->Schemas(), info, REFS1_ROW_METADATA_STREAM, false, &rows, &sizes),
              api::OK);
    EXPECT_EQ(rows->dataMethod, REFS1_CHECKSUM_CRC64);
    EXPECT_TRUE(rows->integrity);
    CmsExtent1 first{};
    {
        CmsExtentTableSource1 source(ctx, rows);
        ASSERT_EQ(source.AtOrBefore(0, &first), api::OK);
    }
    EXPECT_TRUE(first.flags & REFS1_EXTENT_CHECKSUMS);
    EXPECT_EQ(first.length, 4u);
    const CmsStreamSizes1 whole{REFS1_CLUSTER_BYTES, REFS1_CLUSTER_BYTES, REFS1_CLUSTER_BYTES};
    std::vector<uint8_t> got(REFS1_CLUSTER_BYTES);
    uint64_t count = 0;
    EXPECT_EQ(RefsReadStreamChecked1(ctx, rows, &disk, whole, 0, got.data(), got.size(), &count), api::OK);
    EXPECT_EQ(count, got.size());
    uint8_t byte = 0;
    uint64_t at = fs->ReservedFirstCluster() * REFS1_CLUSTER_BYTES + 40000;
    ASSERT_EQ(disk.ReadBytes(&at, &byte, 1, 0), api::OK);
    byte ^= 1;
    ASSERT_EQ(disk.WriteBytes(&at, &byte, 1, 0), api::OK);
    EXPECT_EQ(RefsReadStreamChecked1(ctx, rows, &disk, whole, 0, got.data(), got.size(), &count),
              REFS1_CHECKSUM_MISMATCH);
    byte ^= 1;
    ASSERT_EQ(disk.WriteBytes(&at, &byte, 1, 0), api::OK);
    ASSERT_EQ(ctx->Commit(false), api::OK);
    ctx->Reset();
    md->Cache().DropPages(rows, true);
    rows->Release();
    info->ForgetGroup();
    md->Cache().DropPages(info, true);
    info->Release();
    vol.Unmount();
}

// The metadata directory's direct-I/O file has no data stream: its size,
// data and map answer "bad argument"; the security file has one.
TEST_F(Refs1Objects, TheDirectIoFileHasNoStream) {
    testsupport::FileDisk disk(Image(kMiB * 1024), 512, true);
    Format(&disk);
    CVolume vol{};
    Mount(&vol, &disk);
    CDirRefs1* meta = Fs(&vol)->MetadataDirectory();
    ASSERT_NE(meta, nullptr);
    const std::u16string direct = u"Volume Direct IO File";
    CFile* f = nullptr;
    ASSERT_EQ(meta->OpenFile(api::ENC_UTF16, direct.data(), direct.size(), &f), api::OK);
    uint64_t size = 0, zero = 0, done = 0, one = 1;
    uint8_t byte = 0;
    FsMapInfo map{};
    EXPECT_EQ(f->GetSize(&size, nullptr, nullptr), api::ERR_INVALIDARG);
    EXPECT_EQ(f->SetSize(&one, nullptr, nullptr), api::ERR_INVALIDARG);
    EXPECT_EQ(f->Read(&zero, &done, &byte, 1), api::ERR_INVALIDARG);
    EXPECT_EQ(f->Write(&zero, &done, &byte, 1), api::ERR_INVALIDARG);
    EXPECT_EQ(f->GetMap(&zero, &one, 0, &map), api::ERR_INVALIDARG);
    ASSERT_EQ(f->Flush(1), api::OK);
    const std::u16string security = u"Security Descriptor Stream";
    ASSERT_EQ(meta->OpenFile(api::ENC_UTF16, security.data(), security.size(), &f), api::OK);
    EXPECT_EQ(f->GetSize(&size, nullptr, nullptr), api::OK);
    ASSERT_EQ(f->Flush(1), api::OK);
    vol.Unmount();
}

// Files of hundreds of extents (two written in turns, 64 KiB at a time)
// unlinked give back every cluster, their extent tables' pages too: after
// a remount the volume has the free space it had before them.
TEST_F(Refs1Objects, UnlinkedFilesGiveBackAllTheirSpace) {
    testsupport::FileDisk disk(Image(kMiB * 1024), 512, true);
    Format(&disk);
    uint64_t before = 0;
    {
        CVolume vol{};
        Mount(&vol, &disk);
        before = Fs(&vol)->Metadata()->FreeBlocks();
        FileHandle* h[2] = {};
        for (int i = 0; i < 2; ++i) {
            const std::string name = "/f" + std::to_string(i);
            ASSERT_EQ(vol.OpenFile(&h[i], api::ENC_UTF8, name.c_str(), FS_OPEN_CREATE), api::OK);
        }
        const std::vector<uint8_t> piece = Pattern(65536, 70);
        for (int n = 0; n < 600; ++n) {
            uint64_t done = 0;
            ASSERT_EQ(vol.Write(&done, piece.data(), piece.size(), h[n & 1]), api::OK);
        }
        for (FileHandle* f : h) ASSERT_EQ(vol.CloseFile(f), api::OK);
        ASSERT_EQ(vol.Flush(), api::OK);
        EXPECT_LT(Fs(&vol)->Metadata()->FreeBlocks() + 2 * 300 * 4, before);
        for (const char* name : {"/f0", "/f1"}) ASSERT_EQ(vol.DeleteFile(api::ENC_UTF8, name), api::OK);
        vol.Unmount();
    }
    WalkClean(&disk);
    CVolume vol{};
    Mount(&vol, &disk);
    // Within what the tables' own copies take.
    EXPECT_GE(Fs(&vol)->Metadata()->FreeBlocks() + 32, before);
    vol.Unmount();
}

// blkid still names the volume ReFS after a tree was written.
TEST_F(Refs1Objects, BlkidStillSeesReFS) {
    if (!testsupport::HaveTool("blkid")) GTEST_SKIP() << "blkid (util-linux) is not installed";
    const std::string path = Image(kMiB * 1024);
    testsupport::FileDisk disk(path, 512, true);
    Format(&disk);
    {
        CVolume vol{};
        Mount(&vol, &disk);
        ASSERT_EQ(vol.CreateDirectory(api::ENC_UTF8, "/x", nullptr), api::OK);
        WriteFile(&vol, "/x/y", Pattern(100000, 1));
        vol.Unmount();
    }
    std::string out;
    ASSERT_EQ(testsupport::RunCommand("blkid -p -o export " + testsupport::Quote(path), &out), 0);
    EXPECT_NE(out.find("TYPE=ReFS"), std::string::npos) << out;
}

// Format, a model workload through the volume (nested directories, files
// of several sizes, special types, a move across directories and back, an
// open file unlinked and closed), unmount, mount: the listing equals the
// model, and the checker counts the model's directories and files, finds
// the volume clean with the free clusters the volume reports, and writes
// nothing.
TEST_F(Refs1Objects, ACheckAfterAModelWorkloadCountsItAndWritesNothing) {
    testsupport::FileDisk disk(Image(kMiB * 1024), 512, true);
    Format(&disk);
    Model model;
    {
        CVolume vol{};
        Mount(&vol, &disk);
        for (const char* d : {"/a", "/a/b", "/c"}) {
            ASSERT_EQ(vol.CreateDirectory(api::ENC_UTF8, d, nullptr), api::OK) << d;
            model.dirs.insert(d);
        }
        uint32_t seed = 0;
        for (const char* d : {"", "/a/b", "/c"})
            for (const uint64_t size : {uint64_t{0}, uint64_t{1}, uint64_t{65537}, uint64_t{300001}}) {
                const std::string path = std::string(d) + "/f" + std::to_string(size);
                model.files[path] = Pattern(size, ++seed);
                ASSERT_NO_FATAL_FAILURE(WriteFile(&vol, path, model.files[path]));
            }
        ASSERT_EQ(vol.Rename(api::ENC_UTF8, "/c/f65537", "/a/moved"), api::OK);
        ASSERT_EQ(vol.Rename(api::ENC_UTF8, "/a/moved", "/c/back"), api::OK);
        model.files["/c/back"] = model.files["/c/f65537"];
        model.files.erase("/c/f65537");
        FileHandle* h = nullptr;
        ASSERT_EQ(vol.OpenFile(&h, api::ENC_UTF8, "/a/b/f1", 0), api::OK);
        ASSERT_EQ(vol.DeleteFile(api::ENC_UTF8, "/a/b/f1"), api::OK);
        ASSERT_EQ(vol.CloseFile(h), api::OK);
        model.files.erase("/a/b/f1");
        CDir* c = nullptr;
        ASSERT_EQ(vol.OpenObject(api::ENC_UTF8, "/c", &c), api::OK);
        ASSERT_EQ(c->CreateSpecial(api::ENC_UTF8, "fifo", 4, 0x11A4, 0, nullptr, nullptr), api::OK);
        ASSERT_EQ(c->CreateSpecial(api::ENC_UTF8, "dev", 3, 0x21A4, 0x0801, nullptr, nullptr), api::OK);
        ASSERT_EQ(vol.ReleaseObject(c), api::OK);
        vol.Unmount();
    }
    uint64_t free = 0;
    {
        CVolume vol{};
        Mount(&vol, &disk);
        std::map<std::string, FSObjectInfo> listed;
        ASSERT_NO_FATAL_FAILURE(List(Fs(&vol)->GetRoot(), "", &listed));
        std::set<std::string> names, want(model.dirs);
        for (const auto& [path, info] : listed) names.insert(path);
        for (const auto& [path, data] : model.files) want.insert(path);
        want.insert({"/c/fifo", "/c/dev"});
        EXPECT_EQ(names, want);
        for (const auto& [path, data] : model.files) EXPECT_TRUE(ReadFile(&vol, path) == data) << path;
        uint64_t total = 0;
        uint32_t clusterSize = 0;
        ASSERT_EQ(Fs(&vol)->GetVolumeInfo(&free, &total, &clusterSize, nullptr, 0, nullptr, 0, nullptr, 0, nullptr,
                                          nullptr),
                  api::OK);
        vol.Unmount();
    }
    WalkClean(&disk);
    testsupport::ImageDevice d(&disk);
    mainttest::RecordingSink sink;
    FsCheckResult r{};
    ASSERT_EQ(CheckRefs1(&mm, &d, &sm, &time, &sink, nullptr, nullptr, &r), api::OK);
    EXPECT_EQ(r.status, FS_CHECK_CLEAN);
    EXPECT_EQ(sink.lines, std::vector<std::string>{"Type of the filesystem is REFS 1.1."});
    EXPECT_EQ(r.directories, model.dirs.size());
    EXPECT_EQ(r.files, model.files.size() + 2) << "the files and the two special ones";
    EXPECT_EQ(r.freeClusters, free);
    EXPECT_TRUE(d.writes.empty());
}

// A redirect row a chain cut that failed part way leaves in a directory it
// passed (the home already names where the file lies) is never read and
// never in the way: a search by id goes from the home straight to the
// file; a move into that directory replaces the row with the file's own;
// the directory, emptied of names, is deleted with it; the volume walks
// and checks clean. Such rows are left where they are.
TEST_F(Refs1Objects, ARedirectRowLeftByAFailedCutIsNeverReadNorInTheWay) {
    testsupport::FileDisk disk(Image(kMiB * 1024), 512, true);
    Format(&disk);
    const std::vector<uint8_t> data = Pattern(70000, 71);
    uint64_t id = 0, home = 0, number = 0, elsewhere = 0;
    const auto dirId = [&](CVolume* vol, const char* d) {
        FSObjectInfo i{};
        EXPECT_EQ(vol->GetObjectInfo(api::ENC_UTF8, d, &i), api::OK);
        uint64_t dirNumber = 0, zero = 0;
        EXPECT_EQ(RefsUnpackFileId1(i.id, &dirNumber, &zero), api::OK);
        return dirNumber;
    };
    {
        CVolume vol{};
        Mount(&vol, &disk);
        for (const char* d : {"/a", "/b", "/c"}) ASSERT_EQ(vol.CreateDirectory(api::ENC_UTF8, d, nullptr), api::OK);
        WriteFile(&vol, "/a/f", data);
        ASSERT_EQ(vol.Rename(api::ENC_UTF8, "/a/f", "/c/f"), api::OK);
        FSObjectInfo info{};
        ASSERT_EQ(vol.GetObjectInfo(api::ENC_UTF8, "/c/f", &info), api::OK);
        id = info.id;
        ASSERT_EQ(RefsUnpackFileId1(id, &home, &number), api::OK);
        elsewhere = dirId(&vol, "/c");
        vol.Unmount();
    }
    uint8_t key[REFS1_IDKEY_BYTES];
    RefsBuildIdKey1(home, number, key);
    // The file's id row in /b: its kind, or -1 without one.
    const auto rowInB = [&](CVolume* vol, bool plant) {
        CDir* dir = nullptr;
        EXPECT_EQ(vol->OpenObject(api::ENC_UTF8, "/b", &dir), api::OK);
        if (!dir) return -2;
        CmsBPlusTable1* t = static_cast<CDirRefs1*>(dir)->Node()->children;
        CmsTrCtx1* ctx = Fs(vol)->Context();
        if (plant) {
            uint8_t redirect[24]{};
            api::PutLe16(redirect, 1);
            api::PutLe64(redirect + 8, elsewhere);
            EXPECT_EQ(t->InsertRow(ctx, {sizeof(key), key, sizeof(redirect), redirect}, 50, 0), api::OK);
            EXPECT_EQ(ctx->Commit(false), api::OK);
        }
        CmsRowBuffer row(&mm);
        const api::status_t st = t->FindRow(ctx, {sizeof(key), key}, &row, 0);
        const int kind = st == REFS_NOT_FOUND ? -1 : st == api::OK ? int(api::GetLe16(row.View().value)) : -2;
        ctx->Reset();
        EXPECT_EQ(vol->ReleaseObject(dir), api::OK);
        return kind;
    };
    const auto opensById = [&](CVolume* vol) {
        CFSObject* o = nullptr;
        ASSERT_EQ(Fs(vol)->OpenById(&id, 0, nullptr, &o), api::OK);
        ASSERT_NE(o, nullptr);
        EXPECT_EQ(o->GetId(), id);
        EXPECT_EQ(o->Flush(1), api::OK);
    };
    {
        CVolume vol{};
        Mount(&vol, &disk);
        ASSERT_EQ(rowInB(&vol, true), 1);
        ASSERT_EQ(vol.Flush(), api::OK);
        vol.Unmount();
    }
    {
        CVolume vol{};
        Mount(&vol, &disk);
        ASSERT_NO_FATAL_FAILURE(opensById(&vol));
        EXPECT_EQ(rowInB(&vol, false), 1) << "left as it was";
        ASSERT_EQ(vol.Rename(api::ENC_UTF8, "/c/f", "/b/f"), api::OK);
        EXPECT_EQ(rowInB(&vol, false), 0) << "the file's own row";
        ASSERT_NO_FATAL_FAILURE(opensById(&vol));
        ASSERT_EQ(vol.Rename(api::ENC_UTF8, "/b/f", "/c/g"), api::OK);
        EXPECT_EQ(rowInB(&vol, false), -1);
        // Left again, then the directory goes with it.
        ASSERT_EQ(rowInB(&vol, true), 1);
        ASSERT_EQ(vol.DeleteDirectory(api::ENC_UTF8, "/b"), api::OK);
        ASSERT_NO_FATAL_FAILURE(opensById(&vol));
        EXPECT_TRUE(ReadFile(&vol, "/c/g") == data);
        vol.Unmount();
    }
    WalkClean(&disk);
    CVolume vol{};
    Mount(&vol, &disk);
    ASSERT_NO_FATAL_FAILURE(opensById(&vol));
    EXPECT_TRUE(ReadFile(&vol, "/c/g") == data);
    FSObjectInfo gone{};
    EXPECT_EQ(vol.GetObjectInfo(api::ENC_UTF8, "/b", &gone), api::ERR_NOFILEEXISTS);
    vol.Unmount();
    testsupport::ImageDevice d(&disk);
    mainttest::RecordingSink sink;
    FsCheckResult r{};
    ASSERT_EQ(CheckRefs1(&mm, &d, &sm, &time, &sink, nullptr, nullptr, &r), api::OK);
    EXPECT_EQ(r.status, FS_CHECK_CLEAN);
    EXPECT_TRUE(d.writes.empty());
}

// A file moved into another directory keeps its whole id; the target's
// times are left as they were (in this mount and after a remount) and its
// next file number goes one up in memory.
TEST_F(Refs1Objects, AMoveLeavesTheTargetsTimesAndRaisesItsCounter) {
    testsupport::FileDisk disk(Image(kMiB * 1024), 512, true);
    Format(&disk);
    FSObjectInfo before{}, moved{};
    uint64_t id = 0;
    {
        CVolume vol{};
        Mount(&vol, &disk);
        for (const char* d : {"/a", "/b"}) ASSERT_EQ(vol.CreateDirectory(api::ENC_UTF8, d, nullptr), api::OK);
        WriteFile(&vol, "/a/f", Pattern(5000, 81));
        ASSERT_EQ(vol.Flush(), api::OK);
        FSObjectInfo info{};
        ASSERT_EQ(vol.GetObjectInfo(api::ENC_UTF8, "/a/f", &info), api::OK);
        id = info.id;
        ASSERT_EQ(vol.GetObjectInfo(api::ENC_UTF8, "/b", &before), api::OK);
        CDir* b = nullptr;
        ASSERT_EQ(vol.OpenObject(api::ENC_UTF8, "/b", &b), api::OK);
        const uint64_t next = static_cast<CDirRefs1*>(b)->Node()->info.nextFileNumber;
        ASSERT_EQ(vol.Rename(api::ENC_UTF8, "/a/f", "/b/g"), api::OK);
        EXPECT_EQ(static_cast<CDirRefs1*>(b)->Node()->info.nextFileNumber, next + 1);
        ASSERT_EQ(vol.ReleaseObject(b), api::OK);
        ASSERT_EQ(vol.GetObjectInfo(api::ENC_UTF8, "/b/g", &moved), api::OK);
        EXPECT_EQ(moved.id, id);
        FSObjectInfo after{};
        ASSERT_EQ(vol.GetObjectInfo(api::ENC_UTF8, "/b", &after), api::OK);
        EXPECT_EQ(after.writeTime, before.writeTime);
        EXPECT_EQ(after.changeTime, before.changeTime);
        EXPECT_EQ(after.creationTime, before.creationTime);
        vol.Unmount();
    }
    WalkClean(&disk);
    CVolume vol{};
    Mount(&vol, &disk);
    FSObjectInfo after{};
    ASSERT_EQ(vol.GetObjectInfo(api::ENC_UTF8, "/b", &after), api::OK);
    EXPECT_EQ(after.writeTime, before.writeTime);
    EXPECT_EQ(after.changeTime, before.changeTime);
    ASSERT_EQ(vol.GetObjectInfo(api::ENC_UTF8, "/b/g", &moved), api::OK);
    EXPECT_EQ(moved.id, id);
    vol.Unmount();
}

} // namespace
