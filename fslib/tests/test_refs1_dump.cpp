// The ReFS v1 hook of the dump front end: the blocks a read-only mount and a
// walk of the directories read, one bit per 16 KiB block; a dump restored
// onto a zeroed image mounts and lists the same directories. Our writer and
// our reader only: no other v1 implementation exists.
#include <cstdio>
#include <map>
#include <string>
#include <vector>
#include <gtest/gtest.h>
#include "api/byteorder.h"
#include "core/memmgr.h"
#include "core/strings.h"
#include "core/timemgr.h"
#include "fslib/maintenance.h"
#include "fslib/refs1dir.h"
#include "fslib/refs1dump.h"
#include "fslib/refs1format.h"
#include "fslib/refs1volume.h"
#include "fslib/volume.h"
#include "imagedevice.h"
#include "maint_test_util.h"
#include "rawdisk.h"
#include "refs1_tree_util.h"
#include "zerodevice.h"

namespace {

using namespace VORN;
constexpr uint64_t kGiB = 1ull << 30;

class Refs1Dump : public ::testing::Test {
protected:
    void TearDown() override {
        api::MemoryStats st{};
        ASSERT_EQ(mm.GetStats(&st), api::OK);
        EXPECT_EQ(st.currentBytes, 0u);
    }
    // A formatted volume whose first read-write mount made its directories.
    std::string Volume() {
        const std::string path = dir / "volume";
        EXPECT_TRUE(testsupport::MakeImage(path, kGiB));
        testsupport::FileDisk disk(path, 512, true);
        RefsFormatOptions options{};
        EXPECT_EQ(FormatRefs1(&mm, &disk, nullptr, &time, nullptr, nullptr, 0, 65536, api::ENC_UTF16, u"Dump", 4,
                              &options),
                  api::OK);
        CFileSystem* fs = CreateRefs1FileSystem(&mm, nullptr, &time, nullptr);
        api::IDeviceRWBlock* devs[] = {&disk};
        EXPECT_EQ(fs->Init(devs, 1, 0, nullptr), api::OK);
        fs->Destroy();
        return path;
    }
    // The metadata directory's entries of a read-only mount, by name.
    std::vector<std::u16string> MetadataFiles(api::IDeviceRWBlock* d) {
        std::vector<std::u16string> names;
        auto* fs = static_cast<CFileSystemRefs1*>(CreateRefs1FileSystem(&mm, nullptr, nullptr, nullptr));
        api::IDeviceRWBlock* devs[] = {d};
        EXPECT_EQ(fs->Init(devs, 1, 0, nullptr), api::OK);
        if (CDirRefs1* meta = fs->MetadataDirectory()) {
            CEntryNumerator* e = nullptr;
            EXPECT_EQ(meta->OpenEnumerator(&e, 0), api::OK);
            FSObjectInfo info{};
            while (e && meta->FindNext(e, &info) == api::OK)
                names.emplace_back(reinterpret_cast<const char16_t*>(info.longName), info.longNameLength);
            if (e) e->Destroy();
        }
        fs->Destroy();
        return names;
    }

    void Mount(CVolume* vol, api::IDeviceRWBlock* d) {
        const FsServices services{&mm, &sm, nullptr, nullptr, &time};
        vol->InitFrom(&mm, &services);
        api::IDeviceRWBlock* list[1] = {d};
        uint64_t type = 0;
        ASSERT_EQ(vol->MountTypes(FS_TYPE_REFS1, list, 1, &time, nullptr, &type, 0, nullptr), api::OK);
        ASSERT_EQ(type, FS_TYPE_REFS1);
    }
    // The tree below d as path -> (directory, size) through FindNext.
    void List(CDir* d, const std::string& path, std::map<std::string, std::pair<bool, uint64_t>>* out) {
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
            const bool directory = info.attributes & FS_ATTR_DIRECTORY;
            (*out)[path + "/" + name] = {directory, directory ? 0 : info.dataSize};
            if (directory) subdirs.push_back(name);
        }
        e->Destroy();
        for (const std::string& s : subdirs) {
            CDir* sub = nullptr;
            ASSERT_EQ(d->OpenDir(api::ENC_UTF8, s.c_str(), s.size(), &sub), api::OK) << s;
            List(sub, path + "/" + s, out);
        }
    }

    core::TMemMgr mm{nullptr, 0};
    core::TimeManager time;
    core::StringManager sm{&mm, nullptr};
    testsupport::TempDir dir;
};

bool Marked(const uint8_t* bits, uint64_t block) { return bits[block / 8] & (1u << (block % 8)); }

// Through the front end: the volume is recognised as ours, every block the
// mount needs is marked (boot sector, superblock, both checkpoints, the
// directory tables' roots), nothing is written, and a dump restored onto a
// zeroed image mounts with the same metadata files.
TEST_F(Refs1Dump, MarksWhatTheMountReadsAndRestoresToAMountableImage) {
    const std::string path = Volume();
    std::vector<uint64_t> needed = {0, 30};
    {
        testsupport::FileDisk disk(path, 512, false);
        auto* fs = static_cast<CFileSystemRefs1*>(CreateRefs1FileSystem(&mm, nullptr, nullptr, nullptr));
        api::IDeviceRWBlock* devs[] = {&disk};
        ASSERT_EQ(fs->Init(devs, 1, 0, nullptr), api::OK);
        for (const uint64_t slot : fs->Superblock().slots) needed.push_back(slot);
        for (const uint8_t* r : fs->Checkpoint().roots) needed.push_back(api::GetLe64(r));
        for (const uint64_t object : {REFS1_ROOT_DIRECTORY_ID, REFS1_METADATA_DIRECTORY_ID}) {
            uint8_t value[64];
            uint32_t length = sizeof(value);
            ASSERT_EQ(fs->Metadata()->Objects()->ReadObject(fs->Context(), object, value, &length), api::OK);
            needed.push_back(api::GetLe64(value));
        }
        fs->Destroy();
    }
    testsupport::FileDisk disk(path, 512, false);
    testsupport::ImageDevice d(&disk);
    mainttest::RecordingSink sink;
    uint8_t* bits = nullptr;
    uint32_t count = 0, shift = 0, outside = 7;
    uint64_t type = 0;
    ASSERT_EQ(FsDump(~0ull, &mm, &d, &sink, &bits, &count, &shift, &outside, &type, 0), api::OK);
    ASSERT_NE(bits, nullptr);
    EXPECT_EQ(type, FS_TYPE_REFS1);
    EXPECT_EQ(count, kGiB / REFS1_PAGE_BYTES);
    EXPECT_EQ(shift, 14u);
    EXPECT_EQ(outside, 0u);
    for (const uint64_t block : needed) EXPECT_TRUE(Marked(bits, block)) << "block " << block;
    uint64_t marked = 0;
    for (uint64_t b = 0; b < count; ++b) marked += Marked(bits, b);
    EXPECT_LT(marked, count / 16) << "only metadata is marked";
    mm.Free(bits);
    EXPECT_TRUE(d.writes.empty());

    const std::string stream = dir / "stream", restored = dir / "restored";
    {
        testsupport::FileDisk source(path, 512, false);
        mainttest::FileDevice out(stream);
        ASSERT_EQ(FsDumpWrite(&mm, &source, &out, &sink, "v1", &std::snprintf), api::OK);
    }
    ASSERT_TRUE(testsupport::MakeImage(restored, kGiB));
    {
        mainttest::FileDevice target(restored), in(stream);
        ASSERT_EQ(FsDumpRestore(&mm, &target, &in, &sink, "v1", &std::sscanf), api::OK);
    }
    testsupport::FileDisk copy(restored, 512, false);
    const std::vector<std::u16string> names = MetadataFiles(&copy);
    ASSERT_EQ(names.size(), 2u);
    EXPECT_EQ(names[0], u"Security Descriptor Stream");
    EXPECT_EQ(names[1], u"Volume Direct IO File");
}

// Only the end of a listing ends a directory's walk: a file entry whose
// stored attributes carry 0x10 is still a file, and the subdirectory listed
// after it is walked; a subdirectory that cannot be opened fails the dump
// instead of leaving its tables out of the bitmap.
TEST_F(Refs1Dump, WalksEverySubdirectoryOrFails) {
    const std::string path = Volume();
    const uint64_t kSub = REFS1_FIRST_USER_ID;
    uint64_t subPage = 0;
    {
        testsupport::FileDisk disk(path, 512, true);
        auto* fs = static_cast<CFileSystemRefs1*>(CreateRefs1FileSystem(&mm, nullptr, &time, nullptr));
        api::IDeviceRWBlock* devs[] = {&disk};
        ASSERT_EQ(fs->Init(devs, 1, 0, nullptr), api::OK);
        auto* root = static_cast<CDirRefs1*>(fs->GetRoot());
        refs1tree::AddFileEntry(fs, root, u"a", 5, FS_ATTR_DIRECTORY | FS_ATTR_HIDDEN);
        refs1tree::MakeSubdirectory(fs, root, u"z", kSub);
        ASSERT_EQ(fs->Flush(1), api::OK);
        uint8_t value[64];
        uint32_t length = sizeof(value);
        ASSERT_EQ(fs->Metadata()->Objects()->ReadObject(fs->Context(), kSub, value, &length), api::OK);
        subPage = api::GetLe64(value);
        fs->Destroy();
    }
    testsupport::FileDisk disk(path, 512, false);
    testsupport::ImageDevice d(&disk);
    d.readOnly = true;
    {
        auto* fs = static_cast<CFileSystemRefs1*>(CreateRefs1FileSystem(&mm, nullptr, nullptr, nullptr));
        api::IDeviceRWBlock* devs[] = {&d};
        ASSERT_EQ(fs->Init(devs, 1, 0, nullptr), api::OK);
        FSObjectInfo info{};
        ASSERT_EQ(fs->GetRoot()->GetObjectInfo(api::ENC_UTF16, u"a", 1, &info), api::OK);
        EXPECT_EQ(info.attributes & FS_ATTR_DIRECTORY, 0u) << "a file entry is no directory";
        EXPECT_NE(info.attributes & FS_ATTR_HIDDEN, 0u);
        fs->Destroy();
    }
    uint8_t* bits = nullptr;
    uint32_t count = 0, shift = 0, outside = 0;
    ASSERT_EQ(GetRefs1DumpBitmap(&mm, &d, nullptr, &bits, &count, &shift, &outside), api::OK);
    ASSERT_NE(bits, nullptr);
    ASSERT_LT(subPage, count);
    EXPECT_TRUE(Marked(bits, subPage)) << "the subdirectory's table";
    mm.Free(bits);

    // The link's directory has lost its tables: the walk cannot go on there.
    {
        testsupport::FileDisk w(path, 512, true);
        auto* fs = static_cast<CFileSystemRefs1*>(CreateRefs1FileSystem(&mm, nullptr, &time, nullptr));
        api::IDeviceRWBlock* devs[] = {&w};
        ASSERT_EQ(fs->Init(devs, 1, 0, nullptr), api::OK);
        auto* root = static_cast<CDirRefs1*>(fs->GetRoot());
        const std::vector<uint8_t> key = refs1tree::EntryKey(REFS1_ENTRY_DIRECTORY, u"lost");
        uint8_t link[REFS1_DIRLINK_BYTES]{};
        api::PutLe64(link, kSub + 1);
        ASSERT_EQ(root->Node()->children->InsertRow(fs->Context(),
                                                    {uint32_t(key.size()), key.data(), sizeof(link), link}, 50, 0),
                  api::OK);
        ASSERT_EQ(fs->Context()->Commit(false), api::OK);
        ASSERT_EQ(fs->Flush(1), api::OK);
        fs->Destroy();
    }
    const api::status_t st = GetRefs1DumpBitmap(&mm, &d, nullptr, &bits, &count, &shift, &outside);
    EXPECT_NE(st, api::OK);
    EXPECT_EQ(bits, nullptr);
    if (bits) mm.Free(bits);
    EXPECT_TRUE(d.writes.empty());
}

// A populated volume (nested directories, files of several sizes, a file
// moved away from its directory, one deleted) dumped and restored onto a
// zeroed image: the restored image mounts read-only, lists the same tree
// with the same sizes, and the moved file opens by id through its
// redirect. File data is not part of a dump: only names and sizes compare.
TEST_F(Refs1Dump, ARestoredPopulatedVolumeListsTheWholeTree) {
    const std::string path = Volume();
    uint64_t movedId = 0;
    {
        testsupport::FileDisk disk(path, 512, true);
        CVolume vol{};
        ASSERT_NO_FATAL_FAILURE(Mount(&vol, &disk));
        for (const char* d : {"/a", "/a/b", "/a/b/deep", "/c"})
            ASSERT_EQ(vol.CreateDirectory(api::ENC_UTF8, d, nullptr), api::OK) << d;
        uint32_t seed = 0;
        for (const char* d : {"", "/a", "/a/b/deep", "/c"})
            for (const uint64_t size : {uint64_t{0}, uint64_t{1}, uint64_t{70000}, uint64_t{300001}}) {
                const std::string name = std::string(d) + "/f" + std::to_string(size);
                const std::vector<uint8_t> data(size, uint8_t(++seed));
                FileHandle* h = nullptr;
                ASSERT_EQ(vol.OpenFile(&h, api::ENC_UTF8, name.c_str(), FS_OPEN_CREATE), api::OK) << name;
                uint64_t done = 0;
                if (size) {
                    ASSERT_EQ(vol.Write(&done, data.data(), size, h), api::OK) << name;
                }
                ASSERT_EQ(vol.CloseFile(h), api::OK);
            }
        ASSERT_EQ(vol.Rename(api::ENC_UTF8, "/a/f70000", "/c/moved"), api::OK);
        ASSERT_EQ(vol.DeleteFile(api::ENC_UTF8, "/a/b/deep/f1"), api::OK);
        FSObjectInfo info{};
        ASSERT_EQ(vol.GetObjectInfo(api::ENC_UTF8, "/c/moved", &info), api::OK);
        movedId = info.id;
        vol.Unmount();
    }
    // The tree a read-only mount of d lists, and the moved file's size by id.
    const auto tree = [&](api::IDeviceRWBlock* d, std::map<std::string, std::pair<bool, uint64_t>>* out,
                          uint64_t* movedSize) {
        testsupport::ImageDevice ro(d);
        ro.readOnly = true;
        CVolume vol{};
        ASSERT_NO_FATAL_FAILURE(Mount(&vol, &ro));
        ASSERT_NO_FATAL_FAILURE(List(vol.GetFileSystem()->GetRoot(), "", out));
        CFSObject* o = nullptr;
        uint64_t id = movedId;
        ASSERT_EQ(vol.GetFileSystem()->OpenById(&id, 0, nullptr, &o), api::OK);
        ASSERT_NE(o, nullptr);
        ASSERT_EQ(static_cast<CFile*>(o)->GetSize(movedSize, nullptr, nullptr), api::OK);
        EXPECT_EQ(o->Flush(1), api::OK);
        vol.Unmount();
        EXPECT_TRUE(ro.writes.empty());
    };
    std::map<std::string, std::pair<bool, uint64_t>> before, after;
    uint64_t movedBefore = 0, movedAfter = 0;
    {
        testsupport::FileDisk disk(path, 512, false);
        ASSERT_NO_FATAL_FAILURE(tree(&disk, &before, &movedBefore));
    }
    EXPECT_EQ(before.size(), 4u + 4 * 4 - 1);
    EXPECT_EQ(before.count("/a/f70000"), 0u);
    EXPECT_EQ(before.at("/c/moved"), std::make_pair(false, uint64_t{70000}));
    EXPECT_EQ(movedBefore, 70000u);

    mainttest::RecordingSink sink;
    const std::string stream = dir / "stream", restored = dir / "restored";
    {
        testsupport::FileDisk source(path, 512, false);
        mainttest::FileDevice out(stream);
        ASSERT_EQ(FsDumpWrite(&mm, &source, &out, &sink, "v1", &std::snprintf), api::OK);
    }
    ASSERT_TRUE(testsupport::MakeImage(restored, kGiB));
    {
        mainttest::FileDevice target(restored), in(stream);
        ASSERT_EQ(FsDumpRestore(&mm, &target, &in, &sink, "v1", &std::sscanf), api::OK);
    }
    testsupport::FileDisk copy(restored, 512, false);
    ASSERT_NO_FATAL_FAILURE(tree(&copy, &after, &movedAfter));
    EXPECT_EQ(after, before);
    EXPECT_EQ(movedAfter, movedBefore);
}

// The recorder: a read of 16 KiB + 1 byte from a block's start marks two
// blocks; a read reaching past the volume is counted, not marked.
TEST_F(Refs1Dump, ReadsMarkEveryBlockTheyTouch) {
    testsupport::ZeroDevice zero(1 << 20);
    std::vector<uint8_t> bits(1);
    CRefs1DumpRecorder recorder(&zero, bits.data(), 8);
    std::vector<uint8_t> buffer(3 * 16384);
    const struct {
        uint64_t at, length;
        uint8_t bits;
        uint32_t outside;
    } cases[] = {
        {16384, 16385, 0x06, 0},
        {0, 1, 0x07, 0},
        {7 * 16384 + 100, 10, 0x87, 0},
        {7 * 16384, 16385, 0x87, 1},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(recorder.ReadBytes(&c.at, buffer.data(), c.length, 0), api::OK);
        EXPECT_EQ(bits[0], c.bits) << c.at;
        EXPECT_EQ(recorder.OutsideReads(), c.outside) << c.at;
    }
    EXPECT_TRUE(recorder.IsReadOnly());
    const uint64_t at = 0;
    EXPECT_EQ(recorder.WriteBytes(&at, buffer.data(), 512, 0), api::ERR_WRITEPROTECTED);
}

// A volume of more than 2^32 blocks is refused with the line saying so; a
// device of another kind is not recognised.
TEST_F(Refs1Dump, RefusesAVolumeTooBigAndOtherDevices) {
    const uint64_t huge = (uint64_t{1} << 32) * REFS1_PAGE_BYTES + (64ull << 20);
    std::vector<uint8_t> boot(512);
    RefsBuildBoot1(boot.data(), huge, 512, 1);
    testsupport::ZeroDevice big(huge, boot);
    mainttest::RecordingSink sink;
    uint8_t* bits = nullptr;
    uint32_t count = 0, shift = 0, outside = 0;
    EXPECT_EQ(GetRefs1DumpBitmap(&mm, &big, &sink, &bits, &count, &shift, &outside), api::ERR_USERBREAK);
    EXPECT_EQ(bits, nullptr);
    ASSERT_FALSE(sink.lines.empty());
    EXPECT_EQ(sink.lines.back(), "Volume is too big to dump it");
    testsupport::ZeroDevice empty(kGiB);
    EXPECT_EQ(GetRefs1DumpBitmap(&mm, &empty, &sink, &bits, &count, &shift, &outside), api::ERR_NOTRECOGNIZED);
    EXPECT_EQ(bits, nullptr);
}

} // namespace
