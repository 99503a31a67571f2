// The ReFS v1 hook of the dump front end: the blocks a read-only mount and a
// walk of the directories read, one bit per 16 KiB block; a dump restored
// onto a zeroed image mounts and lists the same directories. Our writer and
// our reader only: no other v1 implementation exists.
#include <cstdio>
#include <string>
#include <vector>
#include <gtest/gtest.h>
#include "api/byteorder.h"
#include "core/memmgr.h"
#include "core/timemgr.h"
#include "fslib/maintenance.h"
#include "fslib/refs1dir.h"
#include "fslib/refs1dump.h"
#include "fslib/refs1format.h"
#include "fslib/refs1volume.h"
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

    core::TMemMgr mm{nullptr, 0};
    core::TimeManager time;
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
