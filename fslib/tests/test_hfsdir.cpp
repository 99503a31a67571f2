// HFS+ directories on fresh volumes of our formatter: enumeration with its
// hidden records and resumable positions, the kind checks of the directory
// operations, and a generated tree written through the object model and
// compared with what fshfsinfo reads back.
#include <gtest/gtest.h>
#include <cstring>
#include <map>
#include <string>
#include <vector>
#include "core/memmgr.h"
#include "core/strings.h"
#include "fslib/hfs.h"
#include "fslib/hfsdir.h"
#include "fslib/mkhfs.h"
#include "hfs_test_util.h"
#include "maint_test_util.h"
#include "rawdisk.h"

namespace {

using namespace VORN;

constexpr uint64_t kMiB = 1ull << 20;

class FixedTime final : public api::ITime {
public:
    uint64_t GetTime() override { return 132223104000000000ull; }
    int32_t GetTimeZoneBias() override { return 0; }
    void Release() override {}
};

std::string NameOf(const FSObjectInfo& info) {
    std::string s;
    for (uint16_t i = 0; i < info.longNameLength; i++) s += char(info.longName[i]);
    return s;
}

class HfsDirs : public ::testing::Test {
protected:
    void SetUp() override {
        path = dir / "dirs.raw";
        ASSERT_TRUE(testsupport::MakeImage(path, 64 * kMiB));
        HfsFormatOptions o{};
        o.journaled = 1;
        o.journalSize = 1 << 20;
        {
            mainttest::FileDevice dev(path);
            ASSERT_EQ(FormatHfs(&mm, &dev, &sm, &time, nullptr, nullptr, 0, 4096, api::ENC_UTF8, "Dirs", 4, nullptr,
                                &o),
                      api::OK);
        }
        Mount();
    }
    void TearDown() override {
        Unmount();
        hfstest::ExpectNoLeak(mm);
    }
    void Mount() {
        disk = std::make_unique<testsupport::FileDisk>(path, 512, true);
        fs = static_cast<CFileSystemHfs*>(CreateHfsFileSystem(&mm, &sm, &time, nullptr));
        api::IDeviceRWBlock* devs[1] = {disk.get()};
        ASSERT_EQ(fs->Init(devs, 1, 0, nullptr), api::OK);
    }
    void Unmount() {
        if (fs) fs->Destroy();
        fs = nullptr;
        disk.reset();
    }
    void MakeFile(CDir* in, const std::string& name, const std::string& content = "") {
        CFile* f = nullptr;
        ASSERT_EQ(in->CreateFile(api::ENC_UTF8, name.data(), name.size(), &f), api::OK) << name;
        if (!content.empty()) {
            const uint64_t at = 0;
            uint64_t done = 0;
            ASSERT_EQ(f->Write(&at, &done, content.data(), content.size()), api::OK);
        }
        ASSERT_EQ(f->Flush(1), api::OK);
    }
    // (name, position) of every entry from a position on (or from the start).
    std::vector<std::pair<std::string, uint64_t>> List(CDir* d, int64_t from = -1, size_t limit = ~size_t(0)) {
        std::vector<std::pair<std::string, uint64_t>> out;
        CEntryNumerator* e = nullptr;
        EXPECT_EQ(d->OpenEnumerator(&e, 0), api::OK);
        if (!e) return out;
        if (from >= 0) {
            const uint64_t p = uint64_t(from);
            EXPECT_EQ(e->SetPosition(&p), api::OK);
        }
        FSObjectInfo info{};
        while (out.size() < limit && d->FindNext(e, &info) == api::OK) {
            out.emplace_back(NameOf(info), e->GetPosition());
            info = FSObjectInfo{};
        }
        e->Destroy();
        return out;
    }

    core::TMemMgr mm{nullptr, 0};
    core::StringManager sm{&mm, nullptr};
    FixedTime time;
    testsupport::TempDir dir;
    std::string path;
    std::unique_ptr<testsupport::FileDisk> disk;
    CFileSystemHfs* fs = nullptr;
};

// The root hides the private directories and the journal files but counts
// them in its ordinals; a position set before the first call starts there.
TEST_F(HfsDirs, RootEnumerationAndPositions) {
    CDir* root = fs->GetRoot();
    for (const char* n : {"alpha", "beta", "gamma", "delta"}) MakeFile(root, n);
    CDir* sub = nullptr;
    ASSERT_EQ(root->CreateDir(api::ENC_UTF8, "sub", 3, &sub), api::OK);
    ASSERT_EQ(sub->Flush(1), api::OK);

    const auto all = List(root);
    std::vector<std::string> names;
    for (const auto& [n, p] : all) names.push_back(n);
    EXPECT_EQ(names, (std::vector<std::string>{"alpha", "beta", "delta", "gamma", "sub"}));
    // Four hidden records sort among them (two journal files, two private
    // directories): the ordinals leave room for them.
    EXPECT_GT(all.back().second, all.size() - 1);
    for (size_t i = 1; i < all.size(); i++) EXPECT_GT(all[i].second, all[i - 1].second);

    // A new enumerator positioned at an entry's ordinal starts with it.
    const auto from = List(root, int64_t(all[2].second));
    ASSERT_FALSE(from.empty());
    EXPECT_EQ(from.front().first, "delta");
    EXPECT_EQ(from.size(), 3u);

    // Once FindNext ran, SetPosition and Reset change nothing.
    CEntryNumerator* e = nullptr;
    ASSERT_EQ(root->OpenEnumerator(&e, 0), api::OK);
    FSObjectInfo info{};
    ASSERT_EQ(root->FindNext(e, &info), api::OK);
    EXPECT_EQ(NameOf(info), "alpha");
    const uint64_t late = all[3].second;
    EXPECT_EQ(e->SetPosition(&late), api::OK);
    e->Reset();
    info = FSObjectInfo{};
    ASSERT_EQ(root->FindNext(e, &info), api::OK);
    EXPECT_EQ(NameOf(info), "beta");
    e->Destroy();
}

// An enumeration handed back resumes at its position; a deletion before it
// keeps the position on the same entry.
TEST_F(HfsDirs, ResumeAndCorrectionAfterDeletion) {
    CDir* sub = nullptr;
    ASSERT_EQ(fs->GetRoot()->CreateDir(api::ENC_UTF8, "sub", 3, &sub), api::OK);
    for (const char* n : {"a", "b", "c", "d", "e", "f"}) MakeFile(sub, n);

    auto part = List(sub, -1, 3); // a, b, c: handed back at c
    ASSERT_EQ(part.size(), 3u);
    EXPECT_EQ(part.back(), (std::pair<std::string, uint64_t>{"c", 2}));
    auto resumed = List(sub, 2);
    ASSERT_FALSE(resumed.empty());
    EXPECT_EQ(resumed.front().first, "c");
    EXPECT_EQ(resumed.size(), 4u);

    part = List(sub, -1, 4); // handed back at d, ordinal 3
    EXPECT_EQ(part.back().first, "d");
    ASSERT_EQ(sub->Unlink(api::ENC_UTF8, "a", 1, nullptr), api::OK);
    resumed = List(sub, 3);
    ASSERT_FALSE(resumed.empty());
    EXPECT_EQ(resumed.front().first, "d");
    // Without a saved position the ordinal counts afresh.
    const auto fresh = List(sub, 3);
    ASSERT_FALSE(fresh.empty());
    EXPECT_EQ(fresh.front().first, "e");
    ASSERT_EQ(sub->Flush(1), api::OK);
}

TEST_F(HfsDirs, KindChecks) {
    CDir* root = fs->GetRoot();
    MakeFile(root, "file");
    CDir* sub = nullptr;
    ASSERT_EQ(root->CreateDir(api::ENC_UTF8, "folder", 6, &sub), api::OK);
    CFile* f = nullptr;
    CDir* d = nullptr;
    EXPECT_EQ(root->OpenFile(api::ENC_UTF8, "folder", 6, &f), api::ERR_NOFILEEXISTS);
    EXPECT_EQ(root->OpenDir(api::ENC_UTF8, "file", 4, &d), api::ERR_NOFILEEXISTS);
    EXPECT_EQ(root->CreateLink(sub, api::ENC_UTF8, "link", 4), api::ERR_INVALIDARG);
    char buffer[16];
    uint64_t length = 0;
    EXPECT_EQ(sub->ReadLink(buffer, sizeof(buffer), &length), api::ERR_INVALIDARG);
    FSObjectInfo info{};
    ASSERT_EQ(sub->GetInfo(&info), api::OK);
    EXPECT_EQ(info.mode, 040666);
    ASSERT_EQ(root->GetObjectInfo(api::ENC_UTF8, "file", 4, &info), api::OK);
    EXPECT_EQ(info.mode, 0100666);
    EXPECT_EQ(sub->GetParentId(0), uint64_t(HFS_ID_ROOT_FOLDER));
    EXPECT_EQ(sub->GetParentId(1), ~0ull);
    MakeFile(sub, "inner");
    ASSERT_EQ(sub->OpenFile(api::ENC_UTF8, "inner", 5, &f), api::OK);
    EXPECT_EQ(f->GetParentId(0), sub->GetId());
    EXPECT_EQ(f->GetParentId(1), ~0ull);
    f->Destroy();
    ASSERT_EQ(sub->Flush(1), api::OK);
}

// A generated tree written through the object model reads back from
// fshfsinfo with every file's MD5.
TEST_F(HfsDirs, GeneratedTreeMatchesFshfsinfo) {
    std::map<std::string, std::string> files;
    CDir* root = fs->GetRoot();
    for (int d = 0; d < 3; d++) {
        const std::string dname = "dir" + std::to_string(d);
        CDir* sub = nullptr;
        ASSERT_EQ(root->CreateDir(api::ENC_UTF8, dname.data(), dname.size(), &sub), api::OK);
        for (int i = 0; i < 12; i++) {
            const std::string name = "file" + std::to_string(i) + ".dat";
            std::string content;
            for (int k = 0; k < 1000 * i * (d + 1) + 17; k++) content += char('a' + (k * 31 + i + d) % 26);
            MakeFile(sub, name, content);
            files["/" + dname + "/" + name] = content;
        }
        ASSERT_EQ(sub->Flush(1), api::OK);
    }
    Unmount();
    if (!testsupport::HaveTool("fshfsinfo")) GTEST_SKIP() << "fshfsinfo (libfshfs-utils) is not installed";
    const std::string body = dir / "body.txt";
    std::string text;
    ASSERT_EQ(testsupport::RunCommand("fshfsinfo -H -d -B " + testsupport::Quote(body) + " " + testsupport::Quote(path),
                                      &text),
              0)
        << text;
    std::string lines;
    ASSERT_EQ(testsupport::RunCommand("cat " + testsupport::Quote(body), &lines), 0);
    size_t matched = 0;
    for (const auto& [name, content] : files) {
        const std::string copy = dir / "expected";
        FILE* f = std::fopen(copy.c_str(), "wb");
        std::fwrite(content.data(), 1, content.size(), f);
        std::fclose(f);
        std::string md5;
        ASSERT_EQ(testsupport::RunCommand("md5sum " + testsupport::Quote(copy), &md5), 0);
        const std::string want = md5.substr(0, 32) + "|" + name + "|";
        if (lines.find(want) != std::string::npos) matched++;
        else ADD_FAILURE() << want << "\n" << lines;
    }
    EXPECT_EQ(matched, files.size());
}

} // namespace
