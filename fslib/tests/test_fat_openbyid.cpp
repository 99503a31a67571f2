// FAT objects handed out by id share one count with the volume's handles:
// a holder by id and a handle on the same file close in any order (handle
// first, by id first, flushes between), also while the file is unlinked,
// and the file goes with its last holder; the root handed out by id stays
// with the mount. fsck.fat checks the volume afterwards and sleuthkit's fls
// lists what is left.
#include <gtest/gtest.h>
#include <string>
#include <vector>
#include "core/timemgr.h"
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

class FatOpenById : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string missing = ToolsMissing();
        if (!missing.empty()) GTEST_SKIP() << missing;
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
    testsupport::TempDir dir;
};

TEST_F(FatOpenById, HandlesAndHoldersByIdShareOneCount) {
    enum class Order { HandleFirst, ByIdFirst, FlushBetween };
    const std::string image = dir / "v.img";
    ASSERT_TRUE(MakeFat(image, 20 << 20, "-F 16"));
    std::vector<std::string> kept, gone;
    {
        FatDevice dev(image, true);
        ASSERT_TRUE(dev.Ok());
        const FsServices services{&mm, &sm, nullptr, nullptr, &time};
        CVolume vol{};
        vol.InitFrom(&mm, &services);
        api::IDeviceRWBlock* list[1] = {&dev};
        uint64_t type = 0;
        ASSERT_EQ(vol.Mount(list, 1, FS_TYPE_FAT16, &type, 0, nullptr), api::OK);
        CFileSystem* fs = vol.GetFileSystem();
        ASSERT_EQ(vol.CreateDirectory(kUtf8, "/d", nullptr), api::OK);
        CDir* root = fs->GetRoot();
        const int32_t rootRefs = root->GetRefCount();

        // The root by id: its holder's release leaves it to the mount.
        uint64_t id = root->GetId();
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
                id = h->file->GetId();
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
                EXPECT_EQ(fs->OpenById(&id, 0, nullptr, &o), api::ERR_INVALIDARG);
                FSObjectInfo info{};
                EXPECT_EQ(vol.GetObjectInfo(kUtf8, path.c_str(), &info), unlinked ? api::ERR_NOFILEEXISTS : api::OK);
            }
        vol.Unmount();
    }
    std::string report;
    EXPECT_EQ(RunCommand("fsck.fat -n " + Quote(image) + " 2>&1", &report), 0) << report;
    std::string names;
    ASSERT_EQ(RunCommand("fls -r -u " + Quote(image), &names), 0);
    for (const std::string& name : kept) EXPECT_NE(names.find(name), std::string::npos) << name << "\n" << names;
    for (const std::string& name : gone) EXPECT_EQ(names.find(name), std::string::npos) << name << "\n" << names;
}

} // namespace
