// ReFS v3 special files and the volume's corner cases used through the
// library's volume interface on a formatted volume, read back after a
// remount: fifos, devices, sockets and symbolic links; link data of the
// bounding sizes; the volume information buffers; hard links and opening
// by id.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>
#include <gtest/gtest.h>
#include "api/byteorder.h"
#include "api/status_fs.h"
#include "core/memmgr.h"
#include "core/strings.h"
#include "core/timemgr.h"
#include "fslib/maintenance.h"
#include "fslib/refs3format.h"
#include "fslib/refsbplus.h"
#include "fslib/refscheck.h"
#include "fslib/refsfailover.h"
#include "fslib/refsobject.h"
#include "fslib/refsobjecttable.h"
#include "fslib/refsvolume.h"
#include "fslib/volume.h"
#include "imagedevice.h"
#include "maint_test_util.h"
#include "zerodevice.h"
#include "sanitized.h"
#include "unix_test_doubles.h"

namespace {

using namespace VORN;
using Bytes = std::vector<uint8_t>;
constexpr uint64_t kVolumeBytes = 1ull << 30;
constexpr uint8_t kUtf8 = uint8_t(api::ENC_UTF8);

class RefsVolumeOps : public ::testing::Test {
protected:
    void SetUp() override {
        mem = std::make_unique<CRWBlockMemFsDump>(&mm, &zero);
        dev = std::make_unique<testsupport::ImageDevice>(mem.get());
        RefsFormatOptions options{};
        options.serial = 0x0123456789ABCDEFull;
        options.serialLength = 8;
        ASSERT_EQ(FormatRefs3(&mm, dev.get(), &sm, &time, nullptr, nullptr, 0, 65536, api::ENC_UTF16, nullptr, 0,
                              &options),
                  api::OK);
    }
    void TearDown() override {
        dev.reset();
        mem.reset();
        api::MemoryStats st{};
        ASSERT_EQ(mm.GetStats(&st), api::OK);
        EXPECT_EQ(st.currentBytes, 0u);
    }

    // Mounts the device on vol with its memory from mem (a failing one for
    // the sweeps).
    api::status_t MountWith(CVolume* vol, api::IMemoryManager* mem, uint64_t options = 0) {
        const FsServices services{mem, &sm, nullptr, nullptr, &time};
        vol->InitFrom(mem, &services);
        api::IDeviceRWBlock* list[1] = {dev.get()};
        uint64_t type = 0;
        return vol->MountTypes(FS_TYPE_REFS3, list, 1, &time, nullptr, &type, options, nullptr);
    }
    struct Mounted {
        explicit Mounted(RefsVolumeOps* t, uint64_t options = 0) { status = t->MountWith(&vol, &t->mm, options); }
        ~Mounted() { vol.Unmount(); }
        CDir* Dir(const char* path) {
            CDir* d = nullptr;
            EXPECT_EQ(vol.OpenObject(kUtf8, path, &d), api::OK) << path;
            return d;
        }
        CVolume vol{};
        api::status_t status;
    };

    static void Write(CVolume& vol, const std::string& path, const Bytes& body) {
        FileHandle* h = nullptr;
        ASSERT_EQ(vol.OpenFile(&h, kUtf8, path.c_str(), FS_OPEN_CREATE), api::OK) << path;
        uint64_t done = 0;
        EXPECT_EQ(vol.Write(&done, body.data(), body.size(), h), api::OK) << path;
        EXPECT_EQ(done, body.size());
        EXPECT_EQ(vol.CloseFile(h), api::OK);
    }
    static Bytes Read(CVolume& vol, FileHandle* h) {
        Bytes out, chunk(70000);
        for (;;) {
            uint64_t done = 0;
            EXPECT_EQ(vol.Read(&done, chunk.data(), chunk.size(), h), api::OK);
            out.insert(out.end(), chunk.begin(), chunk.begin() + done);
            if (done < chunk.size()) return out;
        }
    }
    static Bytes Read(CVolume& vol, const std::string& path) {
        FileHandle* h = nullptr;
        EXPECT_EQ(vol.OpenFile(&h, kUtf8, path.c_str(), 0), api::OK) << path;
        if (!h) return {};
        Bytes out = Read(vol, h);
        EXPECT_EQ(vol.CloseFile(h), api::OK);
        return out;
    }
    // Names and information of a directory's entries ("." and ".." left out).
    static std::map<std::string, FSObjectInfo> List(CVolume& vol, const std::string& dir) {
        std::map<std::string, FSObjectInfo> out;
        FSObjectInfo info{};
        FindHandle* f = nullptr;
        api::status_t st = vol.FindFirst(kUtf8, (dir + "/*").c_str(), &info, &f, 0);
        while (st == api::OK) {
            std::string name;
            for (uint16_t i = 0; i < info.longNameLength; ++i)
                name.push_back(info.longNameEncoding == api::ENC_UTF8 ? char(info.LongNameBytes()[i])
                                                                      : char(info.longName[i]));
            if (name != "." && name != "..") out[name] = info;
            st = vol.FindNext(f, &info);
        }
        EXPECT_EQ(st, api::ERR_NOFILEEXISTS) << dir;
        if (f) {
            EXPECT_EQ(vol.FindClose(&f), api::OK);
        }
        return out;
    }
    // A link target as ReadLink gives it, through a file object of dir.
    static std::string ReadLink(CDir* dir, const char* name, uint64_t size, uint64_t* length) {
        CFile* f = nullptr;
        EXPECT_EQ(dir->OpenFile(kUtf8, name, std::strlen(name), &f), api::OK) << name;
        if (!f) return "<none>";
        std::vector<char> text(size, 'x');
        EXPECT_EQ(f->ReadLink(text.data(), size, length), api::OK) << name;
        EXPECT_EQ(dir->CloseFile(f), api::OK);
        return std::string(text.data(), ::strnlen(text.data(), size));
    }

    core::TMemMgr mm{nullptr, 0};
    core::StringManager sm{&mm, nullptr};
    core::TimeManager time;
    testsupport::ZeroDevice zero{kVolumeBytes};
    std::unique_ptr<CRWBlockMemFsDump> mem;
    std::unique_ptr<testsupport::ImageDevice> dev;
};

// Every special type made in a subdirectory reads back after a remount with
// its mode, device number and link target, in the listing and by path; the
// checker counts each as a file.
TEST_F(RefsVolumeOps, SpecialFilesReadBackAfterRemount) {
    struct Case {
        const char* name;
        uint16_t mode;
        uint32_t device;
        const char* target;
        uint16_t reportedMode;   // permissions are not kept: the type's fixed mode
        bool readOnly;           // no write permission in the mode
    };
    const Case cases[] = {
        {"fifo", 0x1000 | 0644, 0, nullptr, 0x11A4, false},
        {"chr", 0x2000 | 0644, 0x00100805, nullptr, 0x21A4, false},
        {"blk", 0x6000 | 0644, 0x00000801, nullptr, 0x61A4, false},
        {"link", 0xA000 | 0777, 0, "../sp/target file", 0xA1FF, false},
        {"sock", 0xC000 | 0644, 0, nullptr, 0xC1A4, false},
        {"ro fifo", 0x1000 | 0444, 0, nullptr, 0x11A4, true},
        {"ro chr", 0x2000 | 0400, 0x00010003, nullptr, 0x21A4, true},
    };
    {
        Mounted m(this);
        ASSERT_EQ(m.status, api::OK);
        CDir* sp = nullptr;
        ASSERT_EQ(m.vol.CreateDirectory(kUtf8, "/sp", &sp), api::OK);
        sp = m.Dir("/sp");
        ASSERT_NE(sp, nullptr);
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            CFSObject* o = nullptr;
            ASSERT_EQ(sp->CreateSpecial(kUtf8, c.name, std::strlen(c.name), c.mode, c.device, c.target, &o),
                      api::OK);
            ASSERT_EQ(o->Flush(1), api::OK);
        }
        EXPECT_EQ(m.vol.ReleaseObject(sp), api::OK);
    }
    Mounted m(this);
    ASSERT_EQ(m.status, api::OK);
    const auto listed = List(m.vol, "/sp");
    ASSERT_EQ(listed.size(), std::size(cases));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(listed.count(c.name));
        EXPECT_EQ(listed.at(c.name).mode, c.reportedMode);
        FSObjectInfo info{};
        ASSERT_EQ(m.vol.GetObjectInfo(kUtf8, ("/sp/" + std::string(c.name)).c_str(), &info), api::OK);
        EXPECT_EQ(info.mode, c.reportedMode);
        EXPECT_EQ(info.attributes & FS_ATTR_DIRECTORY, 0u);
        EXPECT_EQ((info.attributes & FS_ATTR_READONLY) != 0, c.readOnly);
        EXPECT_EQ(info.device, c.device);
    }
    CDir* sp = m.Dir("/sp");
    ASSERT_NE(sp, nullptr);
    uint64_t length = 0;
    EXPECT_EQ(ReadLink(sp, "link", 64, &length), "../sp/target file");
    EXPECT_EQ(length, std::strlen("../sp/target file"));
    // Cut to the buffer less one byte, terminated.
    EXPECT_EQ(ReadLink(sp, "link", 6, &length), "../sp");
    // Not a link: empty.
    EXPECT_EQ(ReadLink(sp, "fifo", 64, &length), "");
    EXPECT_EQ(m.vol.ReleaseObject(sp), api::OK);

    mainttest::RecordingSink sink;
    FsCheckResult r{};
    m.vol.Unmount();
    ASSERT_EQ(CheckRefs3(&mm, dev.get(), &sm, &time, &sink, nullptr, nullptr, &r), api::OK);
    EXPECT_EQ(r.status, FS_CHECK_CLEAN);
    EXPECT_EQ(r.files, std::size(cases));
    EXPECT_EQ(r.directories, 1u);
}

// Link data of the bounding sizes written as plain files: 8 bytes (the
// marker alone) and more than 16 KiB read as an empty text, 10 bytes as the
// one character after the marker, 16 KiB whole; a write of no bytes leaves
// the device alone.
TEST_F(RefsVolumeOps, LinkDataSizesAndEmptyWrites) {
    auto linkData = [](size_t bytes) {
        Bytes b(bytes, 0);
        std::memcpy(b.data(), "IntxLNK\x01", 8);
        for (size_t i = 8; i + 1 < bytes; i += 2) b[i] = 'q';
        return b;
    };
    {
        Mounted m(this);
        ASSERT_EQ(m.status, api::OK);
        ASSERT_EQ(m.vol.CreateDirectory(kUtf8, "/l", nullptr), api::OK);
        for (const size_t n : {size_t{8}, size_t{10}, size_t{16384}, size_t{16385}})
            ASSERT_NO_FATAL_FAILURE(Write(m.vol, "/l/s" + std::to_string(n), linkData(n)));
        FileHandle* h = nullptr;
        ASSERT_EQ(m.vol.OpenFile(&h, kUtf8, "/l/s10", 0), api::OK);
        const size_t writes = dev->writes.size();
        uint64_t done = 7;
        const uint8_t byte = 1;
        EXPECT_EQ(m.vol.Write(&done, &byte, 0, h), api::OK);
        EXPECT_EQ(done, 0u);
        EXPECT_EQ(dev->writes.size(), writes);
        EXPECT_EQ(m.vol.CloseFile(h), api::OK);
    }
    Mounted m(this);
    ASSERT_EQ(m.status, api::OK);
    CDir* l = m.Dir("/l");
    ASSERT_NE(l, nullptr);
    uint64_t length = 99;
    EXPECT_EQ(ReadLink(l, "s8", 64, &length), "");
    EXPECT_EQ(ReadLink(l, "s10", 64, &length), "q");
    EXPECT_EQ(length, 1u);
    // 16 KiB: all 8188 units after the marker.
    const std::string whole = ReadLink(l, "s16384", 20000, &length);
    EXPECT_EQ(whole.size(), 8188u);
    EXPECT_TRUE(whole == std::string(8188, 'q'));
    EXPECT_EQ(ReadLink(l, "s16385", 20000, &length), "");
    EXPECT_EQ(m.vol.ReleaseObject(l), api::OK);
}

// The volume information: a 7-byte serial buffer is refused after the
// sizes before it are filled, a one-byte label buffer gets the terminator
// alone, a label of encoding 3 is stored empty (also after a remount).
TEST_F(RefsVolumeOps, VolumeInformationBuffers) {
    {
        Mounted m(this);
        ASSERT_EQ(m.status, api::OK);
        const char label[] = "Named";
        ASSERT_EQ(m.vol.SetVolumeInfo(nullptr, 0, api::ENC_UTF8, label, 0), api::OK);
        uint64_t free = 0, total = 0;
        uint32_t cluster = 0;
        uint8_t serial[8] = {};
        EXPECT_EQ(m.vol.GetVolumeInfo(&free, &total, &cluster, serial, 7, nullptr, 0, nullptr, 0, nullptr, nullptr),
                  api::ERR_BUFFERTOOSMALL);
        EXPECT_GT(free, 0u);
        EXPECT_EQ(total, kVolumeBytes / 65536);
        EXPECT_EQ(cluster, 65536u);
        char one[1] = {'x'};
        EXPECT_EQ(m.vol.GetVolumeInfo(nullptr, nullptr, nullptr, nullptr, 0, nullptr, api::ENC_UTF8, one, 1, nullptr,
                                      nullptr),
                  api::OK);
        EXPECT_EQ(one[0], 0);
        char named[16] = {};
        EXPECT_EQ(m.vol.GetVolumeInfo(nullptr, nullptr, nullptr, nullptr, 0, nullptr, api::ENC_UTF8, named,
                                      sizeof(named), nullptr, nullptr),
                  api::OK);
        EXPECT_STREQ(named, "Named");
        EXPECT_EQ(m.vol.SetVolumeInfo(nullptr, 0, 3, "abc", 0), api::OK);
    }
    Mounted m(this);
    ASSERT_EQ(m.status, api::OK);
    char label[16];
    std::memset(label, 'x', sizeof(label));
    EXPECT_EQ(m.vol.GetVolumeInfo(nullptr, nullptr, nullptr, nullptr, 0, nullptr, api::ENC_UTF8, label,
                                  sizeof(label), nullptr, nullptr),
              api::OK);
    EXPECT_STREQ(label, "");
}

// Hard links are refused; a file no longer open is not found by its id
// (opening by id looks among the open objects only).
TEST_F(RefsVolumeOps, HardLinksRefusedAndClosedFileNotFoundById) {
    Mounted m(this);
    ASSERT_EQ(m.status, api::OK);
    ASSERT_NO_FATAL_FAILURE(Write(m.vol, "/File", Bytes(10, 1)));
    CDir* top = m.vol.GetFileSystem()->GetRoot();
    CFSObject* file = nullptr;
    ASSERT_EQ(top->Open(kUtf8, "File", 4, &file), api::OK);
    EXPECT_EQ(top->CreateLink(file, kUtf8, "hard", 4), api::ERR_NOTSUPPORTED);
    const uint64_t id = file->GetId();
    ASSERT_EQ(file->Flush(1), api::OK);
    EXPECT_FALSE(List(m.vol, "").count("hard"));
    uint64_t wanted = id;
    uint16_t mode = 0;
    CFSObject* byId = nullptr;
    EXPECT_EQ(m.vol.GetFileSystem()->OpenById(&wanted, 2, &mode, &byId), api::ERR_NOFILEEXISTS);
    EXPECT_EQ(byId, nullptr);
}

// The first writable mount of a new volume makes the volume's own directory
// "File System Metadata" (id 0x520) with its three files; after a remount it
// opens by id and lists them, each with an empty data stream, while the
// root's listing and the checker's tree walk (from the root) see nothing;
// the checker's cluster count reaches its tables.
TEST_F(RefsVolumeOps, MetadataDirectoryMadeAtTheFirstMount) {
    {
        Mounted m(this);
        ASSERT_EQ(m.status, api::OK);
    }
    Mounted m(this);
    ASSERT_EQ(m.status, api::OK);
    EXPECT_TRUE(List(m.vol, "").empty());
    uint64_t id = RefsPackFileId(0, 0x520);
    uint16_t mode = 0;
    CFSObject* object = nullptr;
    ASSERT_EQ(m.vol.GetFileSystem()->OpenById(&id, 0, &mode, &object), api::OK);
    ASSERT_NE(object, nullptr);
    ASSERT_EQ(object->GetKind(), FS_KIND_DIR);
    auto* dir = static_cast<CDir*>(object);
    CEntryNumerator* e = nullptr;
    ASSERT_EQ(dir->OpenEnumerator(&e, 0), api::OK);
    std::map<std::string, uint64_t> listed;
    FSObjectInfo info{};
    api::status_t st;
    while ((st = dir->FindNext(e, &info)) == api::OK) {
        std::string name;
        for (uint16_t i = 0; i < info.longNameLength; ++i) name.push_back(char(info.longName[i]));
        EXPECT_EQ(info.attributes & FS_ATTR_DIRECTORY, 0u) << name;
        EXPECT_EQ(info.dataSize, 0u) << name;
        listed[name] = info.id;
    }
    EXPECT_EQ(st, api::ERR_NOFILEEXISTS);
    e->Destroy();
    const std::map<std::string, uint64_t> expected = {
        {"Security Descriptor Stream", RefsPackFileId(0x200, 0x520)},
        {"Volume Direct IO File", RefsPackFileId(0x100, 0x520)},
        {"Reparse Index", RefsPackFileId(0x400, 0x520)},
    };
    EXPECT_EQ(listed, expected);
    CFile* f = nullptr;
    ASSERT_EQ(dir->OpenFile(kUtf8, "Reparse Index", 13, &f), api::OK);
    uint64_t size = 9, allocated = 9, valid = 9;
    EXPECT_EQ(f->GetSize(&size, &allocated, &valid), api::OK);
    EXPECT_EQ(size, 0u);
    EXPECT_EQ(dir->CloseFile(f), api::OK);
    EXPECT_EQ(object->Flush(1), api::OK);
    m.vol.Unmount();
    mainttest::RecordingSink sink;
    FsCheckResult r{};
    ASSERT_EQ(CheckRefs3(&mm, dev.get(), &sm, &time, &sink, nullptr, nullptr, &r), api::OK);
    EXPECT_EQ(r.status, FS_CHECK_CLEAN);
    EXPECT_EQ(r.files, 0u);
    EXPECT_EQ(r.directories, 0u);
    // The cluster count walks every table the object table names, the
    // volume's own directory and its files' tables among them: none of their
    // clusters is unreached, unheld or claimed twice.
    RefsClusterCount count;
    ASSERT_EQ(RefsCountClusters(&mm, &sm, &time, dev.get(), nullptr, &count), api::OK);
    EXPECT_EQ(count.leaked, 0u);
    EXPECT_EQ(count.unheld, 0u);
    EXPECT_EQ(count.shared, 0u);
}

// A file deleted while open gives its name to a new file: it moves into
// "$Orphan" under its packed id in upper-case hexadecimal without leading
// zeros, keeps its data for its handle and goes at its last close; the
// "$Orphan" an earlier mount made serves the next. "$Orphan" is never
// listed in the root but counted there, and opens by path.
TEST_F(RefsVolumeOps, OrphansOfReusedNamesAcrossRemounts) {
    auto reuse = [this](const std::string& path, uint8_t seed) {
        const Bytes first(5000, seed), second(300, uint8_t(seed + 1));
        Mounted m(this);
        ASSERT_EQ(m.status, api::OK);
        ASSERT_NO_FATAL_FAILURE(Write(m.vol, path, first));
        FSObjectInfo info{};
        ASSERT_EQ(m.vol.GetObjectInfo(kUtf8, path.c_str(), &info), api::OK);
        FileHandle* h = nullptr;
        ASSERT_EQ(m.vol.OpenFile(&h, kUtf8, path.c_str(), 0), api::OK);
        ASSERT_EQ(m.vol.DeleteFile(kUtf8, path.c_str()), api::OK);
        ASSERT_NO_FATAL_FAILURE(Write(m.vol, path, second));
        char hex[24];
        std::snprintf(hex, sizeof(hex), "%llX", static_cast<unsigned long long>(info.id));
        ASSERT_NE(hex[0], '0');
        CDir* orphans = m.Dir("/$Orphan");
        ASSERT_NE(orphans, nullptr);
        uint64_t id = 0;
        EXPECT_EQ(orphans->GetIdByName(kUtf8, hex, std::strlen(hex), &id, 0), api::OK);
        EXPECT_EQ(id, info.id);
        const std::string padded = "0" + std::string(hex);
        EXPECT_EQ(orphans->GetIdByName(kUtf8, padded.c_str(), padded.size(), &id, 0), api::ERR_NOFILEEXISTS);
        EXPECT_TRUE(List(m.vol, "/$Orphan").empty());
        EXPECT_EQ(m.vol.ReleaseObject(orphans), api::OK);
        EXPECT_EQ(Read(m.vol, h), first);
        EXPECT_EQ(m.vol.CloseFile(h), api::OK);
        EXPECT_EQ(Read(m.vol, path), second);
    };
    ASSERT_NO_FATAL_FAILURE(reuse("/a", 0x10));
    ASSERT_NO_FATAL_FAILURE(reuse("/b", 0x20));
    Mounted m(this);
    ASSERT_EQ(m.status, api::OK);
    const auto root = List(m.vol, "");
    EXPECT_EQ(root.size(), 2u);
    EXPECT_TRUE(root.count("a") && root.count("b"));
    EXPECT_EQ(Read(m.vol, "/b"), Bytes(300, 0x21));
    CDir* top = m.vol.GetFileSystem()->GetRoot();
    uint64_t dirs = 0, files = 0;
    ASSERT_EQ(top->GetSubDirAndFilesCount(nullptr, &dirs, &files), api::OK);
    EXPECT_EQ(dirs, 1u);
    EXPECT_EQ(files, 2u);
    CDir* orphans = m.Dir("/$Orphan");
    ASSERT_NE(orphans, nullptr);
    uint8_t empty = 0;
    ASSERT_EQ(orphans->GetSubDirAndFilesCount(&empty, nullptr, nullptr), api::OK);
    EXPECT_EQ(empty, 1);
    EXPECT_EQ(m.vol.ReleaseObject(orphans), api::OK);
    m.vol.Unmount();
    mainttest::RecordingSink sink;
    FsCheckResult r{};
    ASSERT_EQ(CheckRefs3(&mm, dev.get(), &sm, &time, &sink, nullptr, nullptr, &r), api::OK);
    EXPECT_EQ(r.status, FS_CHECK_CLEAN);
    EXPECT_EQ(r.files, 2u);
    EXPECT_EQ(r.directories, 0u);
}

// The volume's "$Orphan" outlives its holders through the volume interface:
// opened by id after a remount and let go while the volume keeps moving
// files into it, it stays the volume's until unmount. Its stored name is the volume's own: rename and delete refuse,
// and a user's directory named like it in another case is never used.
TEST_F(RefsVolumeOps, OrphanDirectoryHeldAndReleasedByOthers) {
    auto orphan = [](CVolume& vol, const std::string& path) {
        ASSERT_NO_FATAL_FAILURE(Write(vol, path, Bytes(900, 0x31)));
        FileHandle* h = nullptr;
        ASSERT_EQ(vol.OpenFile(&h, kUtf8, path.c_str(), 0), api::OK);
        ASSERT_EQ(vol.DeleteFile(kUtf8, path.c_str()), api::OK);
        ASSERT_NO_FATAL_FAILURE(Write(vol, path, Bytes(20, 0x32)));
        EXPECT_EQ(vol.CloseFile(h), api::OK);
    };
    uint64_t orphansId = 0;
    {
        Mounted m(this);
        ASSERT_EQ(m.status, api::OK);
        // Before any orphan exists, a user's directory of that name in
        // another case: the name cannot be given while the old file is open.
        ASSERT_EQ(m.vol.CreateDirectory(kUtf8, "/$orphan", nullptr), api::OK);
        ASSERT_NO_FATAL_FAILURE(Write(m.vol, "/a", Bytes(900, 0x31)));
        FileHandle* h = nullptr;
        ASSERT_EQ(m.vol.OpenFile(&h, kUtf8, "/a", 0), api::OK);
        ASSERT_EQ(m.vol.DeleteFile(kUtf8, "/a"), api::OK);
        FileHandle* again = nullptr;
        EXPECT_EQ(m.vol.OpenFile(&again, kUtf8, "/a", FS_OPEN_CREATE), api::ERR_ACCESSDENIED);
        EXPECT_TRUE(List(m.vol, "/$orphan").empty());
        EXPECT_EQ(m.vol.CloseFile(h), api::OK);
        EXPECT_EQ(m.vol.DeleteDirectory(kUtf8, "/$orphan"), api::OK);
        ASSERT_NO_FATAL_FAILURE(orphan(m.vol, "/a"));
        EXPECT_EQ(List(m.vol, "").size(), 1u);
    }
    {
        Mounted m(this);
        ASSERT_EQ(m.status, api::OK);
        FSObjectInfo info{};
        ASSERT_EQ(m.vol.GetObjectInfo(kUtf8, "/$Orphan", &info), api::OK);
        orphansId = info.id;
        EXPECT_EQ(m.vol.Rename(kUtf8, "/$Orphan", "/x"), api::ERR_ACCESSDENIED);
        EXPECT_EQ(m.vol.DeleteDirectory(kUtf8, "/$Orphan"), api::ERR_ACCESSDENIED);
    }
    {
        // Held by id after a remount and let go between two orphan moves.
        Mounted m(this);
        ASSERT_EQ(m.status, api::OK);
        uint64_t id = orphansId;
        uint16_t mode = 0;
        CFSObject* byId = nullptr;
        ASSERT_EQ(m.vol.GetFileSystem()->OpenById(&id, 0, &mode, &byId), api::OK);
        ASSERT_NE(byId, nullptr);
        ASSERT_NO_FATAL_FAILURE(orphan(m.vol, "/b"));
        EXPECT_EQ(byId->Flush(1), api::OK);
        ASSERT_NO_FATAL_FAILURE(orphan(m.vol, "/c"));
        EXPECT_NE(m.vol.Rename(kUtf8, "/$Orphan", "/y"), api::OK);
        EXPECT_FALSE(List(m.vol, "").count("y"));
    }
    mainttest::RecordingSink sink;
    FsCheckResult r{};
    ASSERT_EQ(CheckRefs3(&mm, dev.get(), &sm, &time, &sink, nullptr, nullptr, &r), api::OK);
    EXPECT_EQ(r.status, FS_CHECK_CLEAN);
    EXPECT_EQ(r.files, 3u);
    EXPECT_EQ(r.directories, 0u);
}

// Names compare through the volume's upcase table: a path in another case
// finds the entry, and a rename that changes only the case is no change;
// with mount option 0x4 (names compared byte for byte) it is stored.
// Either way it holds over a remount.
TEST_F(RefsVolumeOps, CaseOnlyRenameAfterRemount) {
    const Bytes body(777, 0x5A);
    {
        Mounted m(this);
        ASSERT_EQ(m.status, api::OK);
        ASSERT_NO_FATAL_FAILURE(Write(m.vol, "/File", body));
        ASSERT_EQ(m.vol.CreateDirectory(kUtf8, "/Dir", nullptr), api::OK);
        EXPECT_EQ(m.vol.Rename(kUtf8, "/File", "/FILE"), api::OK);
        EXPECT_EQ(m.vol.Rename(kUtf8, "/Dir", "/DIR"), api::OK);
        // Names equal in upper case are one name.
        EXPECT_EQ(m.vol.CreateDirectory(kUtf8, "/file", nullptr), api::ERR_ALREADYEXISTS);
    }
    {
        Mounted m(this);
        ASSERT_EQ(m.status, api::OK);
        const auto listed = List(m.vol, "");
        EXPECT_TRUE(listed.count("File") && listed.count("Dir")) << listed.size();
        EXPECT_EQ(listed.size(), 2u);
        EXPECT_EQ(Read(m.vol, "/FILE"), body);
    }
    {
        Mounted m(this, 0x4);
        ASSERT_EQ(m.status, api::OK);
        EXPECT_EQ(m.vol.Rename(kUtf8, "/File", "/FILE"), api::OK);
        EXPECT_EQ(m.vol.Rename(kUtf8, "/Dir", "/DIR"), api::OK);
    }
    Mounted m(this);
    ASSERT_EQ(m.status, api::OK);
    const auto listed = List(m.vol, "");
    EXPECT_TRUE(listed.count("FILE") && listed.count("DIR")) << listed.size();
    EXPECT_EQ(listed.size(), 2u);
    EXPECT_EQ(Read(m.vol, "/file"), body);
    m.vol.Unmount();
    mainttest::RecordingSink sink;
    FsCheckResult r{};
    ASSERT_EQ(CheckRefs3(&mm, dev.get(), &sm, &time, &sink, nullptr, nullptr, &r), api::OK);
    EXPECT_EQ(r.status, FS_CHECK_CLEAN);
    EXPECT_EQ(r.files, 1u);
    EXPECT_EQ(r.directories, 1u);
}

// An enumerator of a directory opened after a remount, destroyed after
// three entries, leaves position 2: a new enumerator given SetPosition(2)
// goes on with the fourth entry and ends at 0x7FFFFFF8.
TEST_F(RefsVolumeOps, EnumerationResumesAfterRemount) {
    const std::vector<std::string> names = {"e1", "e2", "e3", "e4", "e5", "e6"};
    {
        Mounted m(this);
        ASSERT_EQ(m.status, api::OK);
        ASSERT_EQ(m.vol.CreateDirectory(kUtf8, "/d", nullptr), api::OK);
        for (const std::string& n : names) ASSERT_NO_FATAL_FAILURE(Write(m.vol, "/d/" + n, Bytes(9, 1)));
    }
    Mounted m(this);
    ASSERT_EQ(m.status, api::OK);
    CDir* d = m.Dir("/d");
    ASSERT_NE(d, nullptr);
    auto name = [](const FSObjectInfo& info) {
        std::string s;
        for (uint16_t i = 0; i < info.longNameLength; ++i) s.push_back(char(info.longName[i]));
        return s;
    };
    std::vector<std::string> all;
    CEntryNumerator* e = nullptr;
    FSObjectInfo info{};
    ASSERT_EQ(d->OpenEnumerator(&e, 0), api::OK);
    while (d->FindNext(e, &info) == api::OK) all.push_back(name(info));
    e->Destroy();
    ASSERT_EQ(all.size(), names.size());
    ASSERT_EQ(d->OpenEnumerator(&e, 0), api::OK);
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(d->FindNext(e, &info), api::OK);
        EXPECT_EQ(e->GetPosition(), uint64_t(i));
    }
    e->Destroy();
    ASSERT_EQ(d->OpenEnumerator(&e, 0), api::OK);
    const uint64_t two = 2;
    ASSERT_EQ(e->SetPosition(&two), api::OK);
    ASSERT_EQ(d->FindNext(e, &info), api::OK);
    EXPECT_EQ(name(info), all[3]);
    EXPECT_EQ(e->GetPosition(), 3u);
    while (d->FindNext(e, &info) == api::OK) {
    }
    EXPECT_EQ(e->GetPosition(), 0x7FFFFFF8u);
    e->Destroy();
    EXPECT_EQ(m.vol.ReleaseObject(d), api::OK);
}

// Directories made and deleted leave nothing behind in the volume: each
// deleted one's table leaves the volume's list with the flush that drops
// its row, the reservation for rewriting that row comes back, and after a
// remount the free space is what it was and the checker finds it clean.
TEST_F(RefsVolumeOps, DeletedDirectoriesLeaveTheTableList) {
    constexpr int kDirectories = 40;
    auto freeClusters = [](CVolume& vol) {
        uint64_t free = 0;
        EXPECT_EQ(vol.GetVolumeInfo(&free, nullptr, nullptr, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, nullptr),
                  api::OK);
        return free;
    };
    {
        Mounted m(this);
        ASSERT_EQ(m.status, api::OK);
        ASSERT_EQ(m.vol.CreateDirectory(kUtf8, "/keep", nullptr), api::OK);
    }
    uint64_t freeAtMount = 0;
    {
        Mounted m(this);
        ASSERT_EQ(m.status, api::OK);
        freeAtMount = freeClusters(m.vol);
        auto* fs = static_cast<CFileSystemRefs*>(m.vol.GetFileSystem());
        CDir* keep = m.Dir("/keep");
        ASSERT_NE(keep, nullptr);
        // One directory made and deleted first: /keep's own table then
        // holds its reservation from here on.
        ASSERT_EQ(m.vol.CreateDirectory(kUtf8, "/keep/first", nullptr), api::OK);
        ASSERT_EQ(m.vol.DeleteDirectory(kUtf8, "/keep/first"), api::OK);
        ASSERT_EQ(m.vol.Flush(), api::OK);
        const uint64_t freeBefore = freeClusters(m.vol);
        const uint32_t base = fs->DirectoryTableCount();
        for (int i = 0; i < kDirectories; ++i)
            ASSERT_EQ(m.vol.CreateDirectory(kUtf8, ("/keep/d" + std::to_string(i)).c_str(), nullptr), api::OK) << i;
        EXPECT_EQ(fs->DirectoryTableCount(), base + kDirectories);
        for (int i = 0; i < kDirectories; ++i)
            ASSERT_EQ(m.vol.DeleteDirectory(kUtf8, ("/keep/d" + std::to_string(i)).c_str()), api::OK) << i;
        EXPECT_EQ(fs->DirectoryTableCount(), base);
        ASSERT_EQ(m.vol.Flush(), api::OK);
        EXPECT_EQ(fs->DirectoryTableCount(), base);
        EXPECT_EQ(freeClusters(m.vol), freeBefore);
        EXPECT_TRUE(List(m.vol, "/keep").empty());
        EXPECT_EQ(m.vol.ReleaseObject(keep), api::OK);
    }
    {
        Mounted m(this);
        ASSERT_EQ(m.status, api::OK);
        EXPECT_EQ(freeClusters(m.vol), freeAtMount);
    }
    mainttest::RecordingSink sink;
    FsCheckResult r{};
    ASSERT_EQ(CheckRefs3(&mm, dev.get(), &sm, &time, &sink, nullptr, nullptr, &r), api::OK);
    EXPECT_EQ(r.status, FS_CHECK_CLEAN);
    EXPECT_EQ(r.directories, 1u);
    EXPECT_EQ(r.files, 0u);
}

// A deleted directory's table leaves memory at the first flush after
// nothing holds it any more: whether it was open when deleted, held a file
// unlinked while open, or was emptied in the same mount. (Its listing in
// the volume's write-back group held it until unmount, one table per
// deleted directory.) The directories left keep working across a remount.
TEST_F(RefsVolumeOps, DeletedDirectoryTablesLeaveMemoryAtTheNextFlush) {
    struct Case {
        const char* name;
        bool dirOpen, fileOpen, file;
    };
    const Case cases[] = {
        {"open while deleted", true, false, false},
        {"a file unlinked while open", true, true, true},
        {"emptied in this mount", false, false, true},
    };
    {
        Mounted m(this);
        ASSERT_EQ(m.status, api::OK);
        auto* fs = static_cast<CFileSystemRefs*>(m.vol.GetFileSystem());
        for (size_t i = 0; i < std::size(cases); ++i) {
            const Case& c = cases[i];
            SCOPED_TRACE(c.name);
            const std::string a = "/a" + std::to_string(i), b = a + "/b", f = b + "/f";
            ASSERT_EQ(m.vol.CreateDirectory(kUtf8, a.c_str(), nullptr), api::OK);
            ASSERT_EQ(m.vol.CreateDirectory(kUtf8, b.c_str(), nullptr), api::OK);
            if (c.file) Write(m.vol, f, Bytes(5000, uint8_t(i)));
            ASSERT_EQ(m.vol.Flush(), api::OK);
            const uint32_t tables = fs->DirectoryTableCount();
            CDir* open = c.dirOpen ? m.Dir(b.c_str()) : nullptr;
            FileHandle* h = nullptr;
            if (c.fileOpen) {
                ASSERT_EQ(m.vol.OpenFile(&h, kUtf8, f.c_str(), 0), api::OK);
            }
            if (c.file) {
                ASSERT_EQ(m.vol.DeleteFile(kUtf8, f.c_str()), api::OK);
            }
            ASSERT_EQ(m.vol.DeleteDirectory(kUtf8, b.c_str()), api::OK);
            ASSERT_EQ(m.vol.Flush(), api::OK);
            if (h) {
                EXPECT_EQ(m.vol.CloseFile(h), api::OK);
            }
            if (open) {
                EXPECT_EQ(open->Flush(1), api::OK);
            }
            ASSERT_EQ(m.vol.Flush(), api::OK);
            EXPECT_EQ(fs->DirectoryTableCount(), tables - 1);
            EXPECT_EQ(fs->ParkedTableCount(), 0u);
            Write(m.vol, a + "/after", Bytes(3000, uint8_t(i + 1)));
        }
    }
    Mounted m(this);
    ASSERT_EQ(m.status, api::OK);
    for (size_t i = 0; i < std::size(cases); ++i) {
        const std::string a = "/a" + std::to_string(i);
        const auto listed = List(m.vol, a);
        EXPECT_EQ(listed.size(), 1u) << a;
        EXPECT_EQ(listed.count("after"), 1u) << a;
        FileHandle* h = nullptr;
        ASSERT_EQ(m.vol.OpenFile(&h, kUtf8, (a + "/after").c_str(), 0), api::OK);
        EXPECT_EQ(Read(m.vol, h), Bytes(3000, uint8_t(i + 1))) << a;
        EXPECT_EQ(m.vol.CloseFile(h), api::OK);
    }
    m.vol.Unmount();
    mainttest::RecordingSink sink;
    FsCheckResult r{};
    ASSERT_EQ(CheckRefs3(&mm, dev.get(), &sm, &time, &sink, nullptr, nullptr, &r), api::OK);
    EXPECT_EQ(r.status, FS_CHECK_CLEAN);
    EXPECT_EQ(r.directories, std::size(cases));
    EXPECT_EQ(r.files, std::size(cases));
}

// A directory create that runs out of memory at any allocation rolls back
// its new directory's table, or a table it could not open, and the next
// flush lets go of it: the write-back group's list holds no more tables
// than before and none stays parked. (That list held every such table until
// unmount, one per failed create.)
TEST_F(RefsVolumeOps, FailedDirectoryCreatesLeaveNoTableBehind) {
    {
        Mounted m(this);
        ASSERT_EQ(m.status, api::OK);
        ASSERT_EQ(m.vol.CreateDirectory(kUtf8, "/keep", nullptr), api::OK);
    }
    unixtest::FailingMemory fm;
    CVolume vol{};
    ASSERT_EQ(MountWith(&vol, &fm), api::OK);
    auto* fs = static_cast<CFileSystemRefs*>(vol.GetFileSystem());
    // The tables listed in the object table's write-back group.
    auto listed = [&]() -> uint32_t {
        CmsTable* t = fs->Objects()->Table();
        if (auto* pair = dynamic_cast<CmsFailoverBPlusTable*>(t)) t = pair->First();
        auto* table = dynamic_cast<CmsBPlusTable*>(t);
        return table ? table->Master()->DirtyCount() : 0;
    };
    ASSERT_EQ(vol.CreateDirectory(kUtf8, "/keep/warm", nullptr), api::OK);
    ASSERT_EQ(vol.DeleteDirectory(kUtf8, "/keep/warm"), api::OK);
    ASSERT_EQ(vol.Flush(), api::OK);
    const uint32_t base = listed();
    ASSERT_GT(base, 0u);
    uint32_t failed = 0;
    bool reached = true;
    for (uint64_t failAt = 1; reached; failAt += testsupport::SampleSweeps() ? 9 : 3) {
        SCOPED_TRACE(failAt);
        fm.failAt = fm.allocations + failAt;
        const api::status_t st = vol.CreateDirectory(kUtf8, "/keep/n", nullptr);
        reached = fm.allocations >= fm.failAt;
        fm.failAt = 0;
        if (st) ++failed;
        FSObjectInfo info{};
        if (vol.GetObjectInfo(kUtf8, "/keep/n", &info) == api::OK) {
            ASSERT_EQ(vol.DeleteDirectory(kUtf8, "/keep/n"), api::OK);
        }
        ASSERT_EQ(vol.Flush(), api::OK);
        EXPECT_EQ(listed(), base);
        EXPECT_EQ(fs->ParkedTableCount(), 0u);
    }
    EXPECT_GT(failed, 10u);
    vol.Unmount();
    EXPECT_EQ(fm.live, 0);
}

// Hundreds of files written in one mount of a 2 GiB volume: the metadata
// changes of so many operations move the allocator into regions it had not
// taken clusters from, whose rows then grow a bitmap; the allocator's table
// must take the longer rows at each flush (the in-place update refused
// them, and from then on the volume refused every change and its last
// checkpoint). All of them read back after a remount, and the checker's
// walk finds the volume clean.
TEST(RefsVolumeManyFiles, HundredsOfFilesInOneMount) {
    core::TMemMgr mm{nullptr, 0};
    core::StringManager sm{&mm, nullptr};
    core::TimeManager time;
    testsupport::ZeroDevice zero{2ull << 30};
    auto mem = std::make_unique<CRWBlockMemFsDump>(&mm, &zero);
    auto dev = std::make_unique<testsupport::ImageDevice>(mem.get());
    RefsFormatOptions options{};
    ASSERT_EQ(FormatRefs3(&mm, dev.get(), &sm, &time, nullptr, nullptr, 0, 4096, api::ENC_UTF16, nullptr, 0, &options),
              api::OK);
    constexpr int kFiles = 600;
    const Bytes body(4096, 0x3C);
    auto mount = [&](CVolume* vol) {
        const FsServices services{&mm, &sm, nullptr, nullptr, &time};
        vol->InitFrom(&mm, &services);
        api::IDeviceRWBlock* list[1] = {dev.get()};
        uint64_t type = 0;
        return vol->MountTypes(FS_TYPE_REFS3, list, 1, &time, nullptr, &type, 0, nullptr);
    };
    {
        CVolume vol{};
        ASSERT_EQ(mount(&vol), api::OK);
        ASSERT_EQ(vol.CreateDirectory(kUtf8, "/d", nullptr), api::OK);
        for (int i = 0; i < kFiles; ++i) {
            FileHandle* h = nullptr;
            ASSERT_EQ(vol.OpenFile(&h, kUtf8, ("/d/f" + std::to_string(i)).c_str(), FS_OPEN_CREATE), api::OK) << i;
            uint64_t done = 0;
            EXPECT_EQ(vol.Write(&done, body.data(), body.size(), h), api::OK) << i;
            ASSERT_EQ(vol.CloseFile(h), api::OK) << i;
        }
        EXPECT_EQ(vol.Flush(), api::OK);
        vol.Unmount();
    }
    {
        CVolume vol{};
        ASSERT_EQ(mount(&vol), api::OK);
        uint64_t files = 0, bytes = 0;
        FSObjectInfo info{};
        FindHandle* f = nullptr;
        api::status_t st = vol.FindFirst(kUtf8, "/d/*", &info, &f, 0);
        for (; st == api::OK; st = vol.FindNext(f, &info))
            if (!(info.attributes & FS_ATTR_DIRECTORY)) ++files, bytes += info.dataSize;
        EXPECT_EQ(st, api::ERR_NOFILEEXISTS);
        if (f) {
            EXPECT_EQ(vol.FindClose(&f), api::OK);
        }
        EXPECT_EQ(files, uint64_t{kFiles});
        EXPECT_EQ(bytes, uint64_t{kFiles} * body.size());
        // The directory's count steps along its leaves through a position
        // hint: the same entries as the listing.
        CDir* d = nullptr;
        ASSERT_EQ(vol.OpenObject(kUtf8, "/d", &d), api::OK);
        uint64_t counted = 0, subdirs = 9;
        ASSERT_EQ(d->GetSubDirAndFilesCount(nullptr, &subdirs, &counted), api::OK);
        EXPECT_EQ(counted, uint64_t{kFiles});
        EXPECT_EQ(subdirs, 0u);
        EXPECT_EQ(vol.ReleaseObject(d), api::OK);
        // Every file's bytes, not only its size.
        Bytes got(body.size() + 1);
        for (int i = 0; i < kFiles; ++i) {
            FileHandle* h = nullptr;
            ASSERT_EQ(vol.OpenFile(&h, kUtf8, ("/d/f" + std::to_string(i)).c_str(), 0), api::OK) << i;
            uint64_t done = 0;
            EXPECT_EQ(vol.Read(&done, got.data(), got.size(), h), api::OK) << i;
            EXPECT_EQ(done, body.size()) << i;
            EXPECT_TRUE(std::equal(body.begin(), body.end(), got.begin())) << i;
            EXPECT_EQ(vol.CloseFile(h), api::OK) << i;
        }
        vol.Unmount();
    }
    // The checker walks every table of the volume: clean, with the tree made.
    mainttest::RecordingSink sink;
    FsCheckResult r{};
    ASSERT_EQ(CheckRefs3(&mm, dev.get(), &sm, &time, &sink, nullptr, nullptr, &r), api::OK);
    EXPECT_EQ(r.status, FS_CHECK_CLEAN);
    EXPECT_EQ(r.files, uint64_t{kFiles});
    EXPECT_EQ(r.directories, 1u);
    dev.reset();
    mem.reset();
    api::MemoryStats st{};
    ASSERT_EQ(mm.GetStats(&st), api::OK);
    EXPECT_EQ(st.currentBytes, 0u);
}

} // namespace


// A directory delete (and, for a directory held open, its last close, which
// carries out the delete) that runs out of memory at any allocation, its
// own flush's included: the volume takes the next flush, and after a
// remount the directory is either there or gone, never half of it; once it
// is gone the free space is what a clean delete leaves, the checker finds
// the volume clean and no memory is left behind.
TEST_F(RefsVolumeOps, DirectoryDeleteOutOfMemoryAtEveryAllocation) {
    auto freeClusters = [](CVolume& vol) {
        uint64_t free = 0;
        EXPECT_EQ(vol.GetVolumeInfo(&free, nullptr, nullptr, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, nullptr),
                  api::OK);
        return free;
    };
    for (const bool held : {false, true}) {
        SCOPED_TRACE(held ? "held open" : "not open");
        uint64_t clean = 0;
        bool reached = true;
        // The first round fails nothing; the sanitizer pass then takes every
        // thirtieth allocation.
        const uint64_t stride = testsupport::SampleSweeps() ? 30 : 1;
        for (uint64_t failAt = 0; reached; failAt = failAt ? failAt + stride : 1) {
            SCOPED_TRACE(failAt);
            dev.reset();
            mem = std::make_unique<CRWBlockMemFsDump>(&mm, &zero);
            dev = std::make_unique<testsupport::ImageDevice>(mem.get());
            RefsFormatOptions options{};
            ASSERT_EQ(FormatRefs3(&mm, dev.get(), &sm, &time, nullptr, nullptr, 0, 65536, api::ENC_UTF16, nullptr, 0,
                                  &options),
                      api::OK);
            {
                Mounted m(this);
                ASSERT_EQ(m.status, api::OK);
                ASSERT_EQ(m.vol.CreateDirectory(kUtf8, "/keep", nullptr), api::OK);
                ASSERT_EQ(m.vol.CreateDirectory(kUtf8, "/keep/x", nullptr), api::OK);
            }
            unixtest::FailingMemory fm;
            {
                CVolume vol{};
                ASSERT_EQ(MountWith(&vol, &fm), api::OK);
                CDir* open = nullptr;
                if (held) {
                    ASSERT_EQ(vol.OpenObject(kUtf8, "/keep/x", &open), api::OK);
                    ASSERT_EQ(vol.DeleteDirectory(kUtf8, "/keep/x"), api::OK);
                }
                if (failAt) fm.failAt = fm.allocations + failAt;
                const api::status_t st = held ? open->Flush(1) : vol.DeleteDirectory(kUtf8, "/keep/x");
                reached = !failAt || fm.allocations >= fm.failAt;
                fm.failAt = 0;
                if (!failAt) {
                    EXPECT_EQ(st, api::OK);
                }
                EXPECT_EQ(vol.Flush(), api::OK);
                vol.Unmount();
            }
            EXPECT_EQ(fm.live, 0);
            {
                Mounted m(this);
                ASSERT_EQ(m.status, api::OK);
                FSObjectInfo info{};
                if (m.vol.GetObjectInfo(kUtf8, "/keep/x", &info) == api::OK) {
                    ASSERT_EQ(m.vol.DeleteDirectory(kUtf8, "/keep/x"), api::OK);
                }
                EXPECT_TRUE(List(m.vol, "/keep").empty());
            }
            {
                Mounted m(this);
                ASSERT_EQ(m.status, api::OK);
                if (!failAt) clean = freeClusters(m.vol);
                EXPECT_EQ(freeClusters(m.vol), clean);
            }
            mainttest::RecordingSink sink;
            FsCheckResult r{};
            ASSERT_EQ(CheckRefs3(&mm, dev.get(), &sm, &time, &sink, nullptr, nullptr, &r), api::OK);
            EXPECT_EQ(r.status, FS_CHECK_CLEAN);
            EXPECT_EQ(r.directories, 1u);
        }
    }
}

// A file or directory delete by name that runs out of memory at any
// allocation, the write-through of its durable commit included: the answer
// matches the outcome. Answered done, the object is gone at once and after
// a remount; answered with a failure, it is still there. (A delete whose
// write-through failed after its commit answered the failure although the
// delete stood.) The volume is made again between steps through its own
// mounts, and the checker finds it clean at the end.
TEST_F(RefsVolumeOps, DeleteAnswersWhatHappenedWhenMemoryRunsOut) {
    {
        Mounted m(this);
        ASSERT_EQ(m.status, api::OK);
        ASSERT_EQ(m.vol.CreateDirectory(kUtf8, "/keep", nullptr), api::OK);
    }
    for (const bool directory : {false, true}) {
        SCOPED_TRACE(directory ? "directory" : "file");
        const char* path = directory ? "/keep/x" : "/keep/f";
        bool reached = true, gone = true;
        uint32_t stood = 0, refused = 0;
        // The sanitizer pass takes every thirtieth allocation: still some
        // before the commit and several in its write-through.
        const uint64_t stride = testsupport::SampleSweeps() ? 30 : 1;
        for (uint64_t failAt = 1; reached; failAt += stride) {
            SCOPED_TRACE(failAt);
            {
                // What the last step answered is what a remount finds.
                Mounted m(this);
                ASSERT_EQ(m.status, api::OK);
                FSObjectInfo info{};
                ASSERT_EQ(m.vol.GetObjectInfo(kUtf8, path, &info), gone ? api::ERR_NOFILEEXISTS : api::OK);
                if (gone && directory) {
                    ASSERT_EQ(m.vol.CreateDirectory(kUtf8, path, nullptr), api::OK);
                } else if (gone) {
                    ASSERT_NO_FATAL_FAILURE(Write(m.vol, path, Bytes(70000, 7)));
                }
            }
            unixtest::FailingMemory fm;
            CVolume vol{};
            ASSERT_EQ(MountWith(&vol, &fm), api::OK);
            // The delete itself: the parent's unlink (its own close, a
            // plain one, answers for itself).
            CDir* keep = nullptr;
            ASSERT_EQ(vol.OpenObject(kUtf8, "/keep", &keep), api::OK);
            fm.failAt = fm.allocations + failAt;
            const api::status_t st = keep->Unlink(api::ENC_UTF8, path + 6, 1, nullptr);
            reached = fm.allocations >= fm.failAt;
            fm.failAt = 0;
            FSObjectInfo info{};
            const api::status_t there = vol.GetObjectInfo(kUtf8, path, &info);
            if (st == api::OK) {
                EXPECT_EQ(there, api::ERR_NOFILEEXISTS);
            } else {
                EXPECT_EQ(there, api::OK) << "answered " << st << " but gone";
            }
            gone = st == api::OK;
            if (gone && reached) ++stood;
            if (!gone) ++refused;
            (void)vol.ReleaseObject(keep);
            EXPECT_EQ(vol.Flush(), api::OK);
            vol.Unmount();
            EXPECT_EQ(fm.live, 0);
        }
        // Some failures fell before the commit, some after it, in the
        // write-through.
        EXPECT_GT(refused, 0u);
        EXPECT_GT(stood, 0u);
    }
    mainttest::RecordingSink sink;
    FsCheckResult r{};
    ASSERT_EQ(CheckRefs3(&mm, dev.get(), &sm, &time, &sink, nullptr, nullptr, &r), api::OK);
    EXPECT_EQ(r.status, FS_CHECK_CLEAN);
}

// A rename of an open file or directory across directories that runs out
// of memory at any allocation, the write-through of its durable commit
// included: the answer matches the outcome. Answered done, the object is
// under its new name at once and after a remount, and the open object has
// its new parent and name; answered with a failure, everything is where it
// was. (A rename whose write-through failed after its commit answered the
// failure and left the open object under its old parent and name although
// the tables had moved it.) Each step moves the object back the other way;
// the checker finds the volume clean at the end.
TEST_F(RefsVolumeOps, RenameAnswersWhatHappenedWhenMemoryRunsOut) {
    const Bytes body(70000, 9);
    {
        Mounted m(this);
        ASSERT_EQ(m.status, api::OK);
        ASSERT_EQ(m.vol.CreateDirectory(kUtf8, "/a", nullptr), api::OK);
        ASSERT_EQ(m.vol.CreateDirectory(kUtf8, "/b", nullptr), api::OK);
        ASSERT_EQ(m.vol.CreateDirectory(kUtf8, "/a/x", nullptr), api::OK);
        ASSERT_NO_FATAL_FAILURE(Write(m.vol, "/a/f", body));
    }
    auto nameOf = [](CFSObject* o) {
        uint8_t encoding = 0;
        uint64_t length = 0;
        const auto* units = static_cast<const uint16_t*>(o->GetNameRef(&encoding, false, &length));
        EXPECT_EQ(encoding, uint8_t(api::ENC_UTF16));
        return units ? std::string(units, units + length) : std::string();
    };
    for (const bool directory : {false, true}) {
        SCOPED_TRACE(directory ? "directory" : "file");
        const std::string paths[2] = {directory ? "/a/x" : "/a/f", directory ? "/b/y" : "/b/g"};
        int at = 0;
        bool reached = true;
        uint32_t stood = 0, refused = 0;
        const uint64_t stride = testsupport::SampleSweeps() ? 30 : 1;
        for (uint64_t failAt = 1; reached; failAt += stride) {
            SCOPED_TRACE(failAt);
            {
                // What the last step answered is what a remount finds.
                Mounted m(this);
                ASSERT_EQ(m.status, api::OK);
                FSObjectInfo info{};
                ASSERT_EQ(m.vol.GetObjectInfo(kUtf8, paths[at].c_str(), &info), api::OK);
                ASSERT_EQ(m.vol.GetObjectInfo(kUtf8, paths[1 - at].c_str(), &info), api::ERR_NOFILEEXISTS);
                if (!directory) {
                    EXPECT_EQ(Read(m.vol, paths[at]), body);
                }
            }
            unixtest::FailingMemory fm;
            CVolume vol{};
            ASSERT_EQ(MountWith(&vol, &fm), api::OK);
            FileHandle* h = nullptr;
            CDir* d = nullptr;
            if (directory) {
                ASSERT_EQ(vol.OpenObject(kUtf8, paths[at].c_str(), &d), api::OK);
            } else {
                ASSERT_EQ(vol.OpenFile(&h, kUtf8, paths[at].c_str(), 0), api::OK);
            }
            CFSObject* open = directory ? static_cast<CFSObject*>(d) : h->file;
            // Both parents held open: the rename answers for itself, not
            // for a parent's close (a plain one) after it.
            CDir* parents[2] = {};
            ASSERT_EQ(vol.OpenObject(kUtf8, "/a", &parents[0]), api::OK);
            ASSERT_EQ(vol.OpenObject(kUtf8, "/b", &parents[1]), api::OK);
            fm.failAt = fm.allocations + failAt;
            const api::status_t st = vol.Rename(kUtf8, paths[at].c_str(), paths[1 - at].c_str());
            reached = fm.allocations >= fm.failAt;
            fm.failAt = 0;
            const int now = st == api::OK ? 1 - at : at;
            FSObjectInfo info{};
            EXPECT_EQ(vol.GetObjectInfo(kUtf8, paths[now].c_str(), &info), api::OK) << "answered " << st;
            EXPECT_EQ(vol.GetObjectInfo(kUtf8, paths[1 - now].c_str(), &info), api::ERR_NOFILEEXISTS)
                << "answered " << st;
            // The open object where the tables have it.
            EXPECT_EQ(open->GetParentDir(), parents[now]) << "answered " << st;
            EXPECT_EQ(nameOf(open), paths[now].substr(3)) << "answered " << st;
            for (CDir* parent : parents) EXPECT_EQ(vol.ReleaseObject(parent), api::OK);
            if (st == api::OK && reached) ++stood;
            if (st != api::OK) ++refused;
            at = now;
            EXPECT_EQ(directory ? vol.ReleaseObject(d) : vol.CloseFile(h), api::OK);
            EXPECT_EQ(vol.Flush(), api::OK);
            vol.Unmount();
            EXPECT_EQ(fm.live, 0);
        }
        // Some failures fell before the commit, some after it, in the
        // write-through.
        EXPECT_GT(refused, 0u);
        EXPECT_GT(stood, 0u);
    }
    mainttest::RecordingSink sink;
    FsCheckResult r{};
    ASSERT_EQ(CheckRefs3(&mm, dev.get(), &sm, &time, &sink, nullptr, nullptr, &r), api::OK);
    EXPECT_EQ(r.status, FS_CHECK_CLEAN);
    EXPECT_EQ(r.directories, 3u);
    EXPECT_EQ(r.files, 1u);
}

// A file or directory delete by name, or rename into another directory,
// or the delete of a file moved away from its home (its home closed), cut
// short at every write of its own in turn (nothing written from that write
// on, as in a power cut): mounted again, the object is gone from its old
// place exactly when the change answered done, and a renamed one is at its
// new place. (A delete or rename whose write-through failed after its
// commit answered done on a device failure too, though no checkpoint naming
// it ever landed: the object was back where it was after the remount. The
// delete away from home answered done so even after that was mended: the
// home's close ran a frame that cleared the verdict first.)
TEST_F(RefsVolumeOps, ChangeAnsweredDoneUnderACutIsOnDisk) {
    enum Change { kDelete, kRename, kDeleteAway };
    for (const Change change : {kDelete, kRename, kDeleteAway})
    for (const bool directory : {false, true}) {
        if (change == kDeleteAway && directory) continue;   // a directory is its own home
        const bool rename = change == kRename, away = change == kDeleteAway;
        SCOPED_TRACE(rename ? "rename" : away ? "delete away from home" : "delete");
        SCOPED_TRACE(directory ? "directory" : "file");
        size_t total = 0;
        uint32_t done = 0, refused = 0;
        for (int cut = -1; cut < 0 || size_t(cut) < total; ++cut) {
            if (cut >= 0 && !testsupport::Picked(size_t(cut), total, 2)) continue;
            SCOPED_TRACE(cut);
            dev.reset();
            mem = std::make_unique<CRWBlockMemFsDump>(&mm, &zero);
            dev = std::make_unique<testsupport::ImageDevice>(mem.get());
            RefsFormatOptions options{};
            ASSERT_EQ(FormatRefs3(&mm, dev.get(), &sm, &time, nullptr, nullptr, 0, 65536, api::ENC_UTF16, nullptr, 0,
                                  &options),
                      api::OK);
            {
                Mounted m(this);
                ASSERT_EQ(m.status, api::OK);
                ASSERT_EQ(m.vol.CreateDirectory(kUtf8, "/keep", nullptr), api::OK);
                ASSERT_EQ(m.vol.CreateDirectory(kUtf8, "/other", nullptr), api::OK);
                if (directory) {
                    ASSERT_EQ(m.vol.CreateDirectory(kUtf8, "/keep/x", nullptr), api::OK);
                } else {
                    ASSERT_NO_FATAL_FAILURE(Write(m.vol, "/keep/x", Bytes(70000, 7)));
                }
                if (away) {
                    ASSERT_EQ(m.vol.Rename(kUtf8, "/keep/x", "/other/x"), api::OK);
                }
            }
            const std::string gone = away ? "/other/x" : "/keep/x";
            api::status_t st = api::OK;
            {
                Mounted m(this);
                ASSERT_EQ(m.status, api::OK);
                // Both directories held: the change answers for itself, not
                // for a directory's close after it.
                // (The home of a file away from it stays closed.)
                CDir* keep = away ? nullptr : m.Dir("/keep");
                CDir* other = m.Dir("/other");
                ASSERT_TRUE(away || keep);
                ASSERT_NE(other, nullptr);
                const size_t before = dev->writes.size();
                if (cut >= 0) dev->failFromWrite = int(before + size_t(cut));
                st = rename ? keep->Rename(api::ENC_UTF8, "x", 1, nullptr, other, "y", 1)
                            : (away ? other : keep)->Unlink(api::ENC_UTF8, "x", 1, nullptr);
                if (cut < 0) total = dev->writes.size() - before;
                (void)m.vol.ReleaseObject(other);
                if (keep) (void)m.vol.ReleaseObject(keep);
            }
            dev->failFromWrite = -1;
            Mounted m(this);
            ASSERT_EQ(m.status, api::OK);
            FSObjectInfo info{};
            EXPECT_EQ(m.vol.GetObjectInfo(kUtf8, gone.c_str(), &info), st == api::OK ? api::ERR_NOFILEEXISTS : api::OK)
                << "answered " << st;
            if (rename) {
                EXPECT_EQ(m.vol.GetObjectInfo(kUtf8, "/other/y", &info),
                          st == api::OK ? api::OK : api::ERR_NOFILEEXISTS)
                    << "answered " << st;
            }
            if (cut >= 0) ++(st == api::OK ? done : refused);
        }
        // Cuts before the first checkpoint landed are refused, later ones done.
        ASSERT_GT(total, 0u);
        EXPECT_GT(refused, 0u);
        EXPECT_GT(done, 0u);
    }
}
