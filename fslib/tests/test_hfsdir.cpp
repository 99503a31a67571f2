// HFS+ directories on fresh volumes of our formatter: enumeration with its
// hidden records and resumable positions, the kind checks of the directory
// operations, and a generated tree written through the object model and
// compared with what fshfsinfo reads back.
#include <map>
#include <vector>
#include "hfs_fresh_volume.h"

namespace {

using namespace VORN;

using hfstest::kMiB;

std::string NameOf(const FSObjectInfo& info) {
    std::string s;
    for (uint16_t i = 0; i < info.longNameLength; i++) s += char(info.longName[i]);
    return s;
}

class HfsDirs : public hfstest::FreshVolume {
protected:
    void SetUp() override {
        HfsFormatOptions o{};
        o.journaled = 1;
        o.journalSize = 1 << 20;
        Create(64 * kMiB, "Dirs", &o);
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
    uint8_t empty = 0;
    uint64_t dirs = 9, files = 9;
    ASSERT_EQ(sub->GetSubDirAndFilesCount(&empty, &dirs, &files), api::OK);
    EXPECT_TRUE(empty);
    EXPECT_EQ(dirs + files, 0u);
    // The root counts its hidden entries too: two private directories and
    // the two journal files.
    ASSERT_EQ(root->GetSubDirAndFilesCount(&empty, &dirs, &files), api::OK);
    EXPECT_FALSE(empty);
    EXPECT_EQ(dirs, 3u);
    EXPECT_EQ(files, 3u);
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
    size_t matched = 0;
    for (const auto& [name, content] : files) {
        const std::string got = BodyMd5(name);
        EXPECT_EQ(got, Md5(content.data(), content.size())) << name;
        if (!got.empty()) matched++;
    }
    EXPECT_EQ(matched, files.size());
}

} // namespace
