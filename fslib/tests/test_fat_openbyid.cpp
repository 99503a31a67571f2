// FAT and exFAT objects handed out by id share one count with the volume's
// handles: a holder by id and a handle on the same file close in any order
// (handle first, by id first, flushes between), also while the file is
// unlinked, and the file goes with its last holder; the root handed out by
// id stays with the mount; directories kept open for a file held by id go
// with its release. fsck.fat / fsck.exfat check the volume afterwards and
// sleuthkit's fls lists what is left.
#include <gtest/gtest.h>
#include <string>
#include <vector>
#include "core/timemgr.h"
#include "exfat_test_util.h"
#include "fat_test_util.h"
#include "fslib/volume.h"

namespace {

using namespace fattest;
using namespace VORN;
using Bytes = std::vector<uint8_t>;
constexpr uint8_t kUtf8 = uint8_t(api::ENC_UTF8);

Bytes Pattern(size_t n, uint8_t seed) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = uint8_t(seed + i * 11 + (i >> 8));
    return b;
}

struct Kind {
    const char* name;
    uint64_t type;
    bool exfat;
};

class FatOpenById : public ::testing::TestWithParam<Kind> {
protected:
    void SetUp() override {
        const std::string missing = GetParam().exfat ? exfattest::ToolsMissing() : ToolsMissing();
        if (!missing.empty()) GTEST_SKIP() << missing;
    }
    bool Make(const std::string& image) const {
        return GetParam().exfat ? exfattest::MakeExFat(image, 20 << 20, "-L BC") : MakeFat(image, 20 << 20, "-F 16");
    }
    void ExpectFsckClean(const std::string& image) const {
        std::string report;
        const std::string tool = GetParam().exfat ? "fsck.exfat -n " : "fsck.fat -n ";
        EXPECT_EQ(RunCommand(tool + Quote(image) + " 2>&1", &report), 0) << report;
    }
    // The id OpenById takes: exFAT hands out open objects by their
    // 32-bit key, FAT by the object's id.
    uint64_t IdOf(CFSObject* o) const {
        if (!GetParam().exfat) return o->GetId();
        return o->GetKind() == FS_KIND_DIR ? static_cast<CDirExFat*>(o)->Id32() : static_cast<CFileExFat*>(o)->Id32();
    }
    api::status_t Mount(CVolume& vol, FatDevice& dev) {
        vol.InitFrom(&mm, &services);
        api::IDeviceRWBlock* list[1] = {&dev};
        uint64_t type = 0;
        return vol.Mount(list, 1, GetParam().type, &type, 0, nullptr);
    }
    void TearDown() override {
        api::MemoryStats st{};
        ASSERT_EQ(mm.GetStats(&st), api::OK);
        EXPECT_EQ(st.currentBytes, 0u);
    }

    static void Write(CVolume& vol, const std::string& path, const Bytes& body) {
        FileHandle* h = nullptr;
        ASSERT_EQ(vol.OpenFile(&h, kUtf8, path.c_str(), FS_OPEN_CREATE), api::OK) << path;
        uint64_t done = 0;
        EXPECT_EQ(vol.Write(&done, body.data(), body.size(), h), api::OK) << path;
        EXPECT_EQ(vol.CloseFile(h), api::OK);
    }
    static Bytes ReadHandle(CVolume& vol, FileHandle* h, size_t room) {
        const uint64_t zero = 0;
        EXPECT_EQ(vol.Seek(h, &zero, FS_SEEK_SET), api::OK);
        Bytes out(room);
        uint64_t done = 0;
        EXPECT_EQ(vol.Read(&done, out.data(), out.size(), h), api::OK);
        out.resize(done);
        return out;
    }
    static Bytes ReadObject(CFSObject* o, size_t room) {
        Bytes out(room);
        uint64_t at = 0, done = 0;
        EXPECT_EQ(static_cast<CFile*>(o)->Read(&at, &done, out.data(), out.size()), api::OK);
        out.resize(done);
        return out;
    }

    core::TMemMgr mm{nullptr, 0};
    core::StringManager sm{&mm, nullptr};
    core::TimeManager time;
    const FsServices services{&mm, &sm, nullptr, nullptr, &time};
    testsupport::TempDir dir;
};

TEST_P(FatOpenById, HandlesAndHoldersByIdShareOneCount) {
    enum class Order { HandleFirst, ByIdFirst, FlushBetween };
    const std::string image = dir / "v.img";
    ASSERT_TRUE(Make(image));
    std::vector<std::string> kept, gone;
    {
        FatDevice dev(image, true);
        ASSERT_TRUE(dev.Ok());
        CVolume vol{};
        ASSERT_EQ(Mount(vol, dev), api::OK);
        CFileSystem* fs = vol.GetFileSystem();
        ASSERT_EQ(vol.CreateDirectory(kUtf8, "/d", nullptr), api::OK);
        CDir* root = fs->GetRoot();
        const int32_t rootRefs = root->GetRefCount();

        // The root by id: its holder's release leaves it to the mount.
        uint64_t id = IdOf(root);
        CFSObject* o = nullptr;
        ASSERT_EQ(fs->OpenById(&id, 0, nullptr, &o), api::OK);
        EXPECT_EQ(o, root);
        EXPECT_EQ(o->Flush(1), api::OK);
        EXPECT_EQ(fs->GetRoot(), root);
        EXPECT_EQ(root->GetRefCount(), rootRefs);

        int n = 0;
        for (const Order order : {Order::HandleFirst, Order::ByIdFirst, Order::FlushBetween})
            for (const bool unlinked : {false, true}) {
                SCOPED_TRACE(testing::Message() << "order " << int(order) << (unlinked ? " unlinked" : ""));
                const std::string name = "F" + std::to_string(n);
                const std::string path = "/d/" + name;
                const Bytes data = Pattern(30000 + 100 * n, uint8_t(n));
                ++n;
                Write(vol, path, data);
                FileHandle* h = nullptr;
                ASSERT_EQ(vol.OpenFile(&h, kUtf8, path.c_str(), 0), api::OK);
                id = IdOf(h->file);
                ASSERT_EQ(fs->OpenById(&id, 0, nullptr, &o), api::OK);
                ASSERT_EQ(o, h->file);
                if (unlinked) {
                    ASSERT_EQ(vol.DeleteFile(kUtf8, path.c_str()), api::OK);
                    FSObjectInfo info{};
                    EXPECT_EQ(vol.GetObjectInfo(kUtf8, path.c_str(), &info), api::ERR_NOFILEEXISTS);
                }
                (unlinked ? gone : kept).push_back(name);
                EXPECT_EQ(ReadObject(o, data.size() + 10), data);
                EXPECT_EQ(ReadHandle(vol, h, data.size() + 10), data);
                switch (order) {
                case Order::HandleFirst:
                    EXPECT_EQ(vol.CloseFile(h), api::OK);
                    EXPECT_EQ(ReadObject(o, data.size() + 10), data);
                    EXPECT_EQ(o->Flush(1), api::OK);
                    break;
                case Order::ByIdFirst:
                    EXPECT_EQ(o->Flush(1), api::OK);
                    EXPECT_EQ(ReadHandle(vol, h, data.size() + 10), data);
                    EXPECT_EQ(vol.CloseFile(h), api::OK);
                    break;
                case Order::FlushBetween:
                    EXPECT_EQ(vol.Flush(), api::OK);
                    EXPECT_EQ(ReadObject(o, data.size() + 10), data);
                    EXPECT_EQ(o->Flush(1), api::OK);
                    EXPECT_EQ(vol.Flush(), api::OK);
                    EXPECT_EQ(ReadHandle(vol, h, data.size() + 10), data);
                    EXPECT_EQ(vol.CloseFile(h), api::OK);
                    break;
                }
                EXPECT_EQ(root->GetRefCount(), rootRefs);
                // Closed by its last holder: no longer found open.
                EXPECT_NE(fs->OpenById(&id, 0, nullptr, &o), api::OK);
                FSObjectInfo info{};
                EXPECT_EQ(vol.GetObjectInfo(kUtf8, path.c_str(), &info), unlinked ? api::ERR_NOFILEEXISTS : api::OK);
            }
        vol.Unmount();
    }
    ExpectFsckClean(image);
    std::string names;
    ASSERT_EQ(RunCommand("fls -r -u " + Quote(image), &names), 0);
    for (const std::string& name : kept) EXPECT_NE(names.find(name), std::string::npos) << name << "\n" << names;
    for (const std::string& name : gone) EXPECT_EQ(names.find(name), std::string::npos) << name << "\n" << names;
}

// /a/b/f held by a handle and by id, the handle closed first: b and a stay
// open only while the file is held, its release closes them, and a later
// handle on /a/x finds nothing left over (the fixture expects no memory in
// use after the unmount).
TEST_P(FatOpenById, ReleaseByIdClosesTheDirectoriesKeptForIt) {
    const std::string image = dir / "v.img";
    ASSERT_TRUE(Make(image));
    const Bytes body = Pattern(12000, 5);
    {
        FatDevice dev(image, true);
        ASSERT_TRUE(dev.Ok());
        CVolume vol{};
        ASSERT_EQ(Mount(vol, dev), api::OK);
        CFileSystem* fs = vol.GetFileSystem();
        ASSERT_EQ(vol.CreateDirectory(kUtf8, "/a", nullptr), api::OK);
        ASSERT_EQ(vol.CreateDirectory(kUtf8, "/a/b", nullptr), api::OK);
        Write(vol, "/a/b/f", body);
        FileHandle* h = nullptr;
        ASSERT_EQ(vol.OpenFile(&h, kUtf8, "/a/b/f", 0), api::OK);
        CDir* b = h->file->GetParentDir();
        ASSERT_NE(b, nullptr);
        ASSERT_NE(b->GetParentDir(), nullptr);
        const uint64_t ids[2] = {IdOf(b), IdOf(b->GetParentDir())};
        uint64_t id = IdOf(h->file);
        CFSObject* o = nullptr;
        ASSERT_EQ(fs->OpenById(&id, 0, nullptr, &o), api::OK);
        EXPECT_EQ(vol.CloseFile(h), api::OK);
        EXPECT_EQ(ReadObject(o, body.size() + 10), body);
        EXPECT_EQ(o->Flush(1), api::OK);
        for (uint64_t dirId : ids) {
            id = dirId;
            EXPECT_NE(fs->OpenById(&id, 0, nullptr, &o), api::OK) << "still open: " << dirId;
        }
        Write(vol, "/a/x", body);
        ASSERT_EQ(vol.OpenFile(&h, kUtf8, "/a/b/f", 0), api::OK);
        EXPECT_EQ(ReadHandle(vol, h, body.size() + 10), body);
        EXPECT_EQ(vol.CloseFile(h), api::OK);
        vol.Unmount();
    }
    ExpectFsckClean(image);
}

INSTANTIATE_TEST_SUITE_P(Kinds, FatOpenById,
                         ::testing::Values(Kind{"fat16", FS_TYPE_FAT16, false}, Kind{"exfat", FS_TYPE_EXFAT, true}),
                         [](const ::testing::TestParamInfo<Kind>& i) { return std::string(i.param.name); });

} // namespace
