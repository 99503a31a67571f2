// Names made in NTFS directories through our mount of an mkntfs volume: new
// directories and files, hard links (also by path), the parent directory of
// a file; refusals answer statuses. ntfs-3g (ntfsls, ntfscat, ntfsfix) and
// sleuthkit (fls, istat) read what we wrote.
#include <gtest/gtest.h>
#include <algorithm>
#include <cstring>
#include <regex>
#include <string>
#include <vector>
#include "fslib/ntfsdir.h"
#include "fslib/ntfsfileobj.h"
#include "ntfs_mounted_fixture.h"

namespace {

using namespace VORN;
using testsupport::Quote;

class NtfsDirChange : public ntfstest::NtfsMounted {
protected:
    CDirNtfs* Root() { return static_cast<CDirNtfs*>(vol->GetRoot()); }
    static api::status_t MakeDir(CDir* in, const std::string& name, CDir** out) {
        return in->CreateDir(api::ENC_UTF8, name.data(), name.size(), out);
    }
    static api::status_t MakeFile(CDir* in, const std::string& name, CFile** out) {
        return in->CreateFile(api::ENC_UTF8, name.data(), name.size(), out);
    }
    std::vector<std::string> Names(CDir* d) {
        std::vector<std::string> names;
        CEntryNumerator* e = nullptr;
        EXPECT_EQ(d->OpenEnumerator(&e, 0), api::OK);
        for (FSObjectInfo info{}; d->FindNext(e, &info) == api::OK; info = FSObjectInfo{})
            names.push_back(vol->NameToText(info.longName, info.longNameLength, nullptr));
        e->Destroy();
        return names;
    }
};

TEST_F(NtfsDirChange, CreatedDirectoriesFilesAndLinksReadByOutsideTools) {
    for (const char* tool : {"ntfsls", "ntfscat", "fls"})
        if (!testsupport::HaveTool(tool)) GTEST_SKIP() << tool << " is not installed";
    Mount();
    CDir* docs = nullptr;
    ASSERT_EQ(MakeDir(Root(), "docs", &docs), api::OK);
    ASSERT_NE(docs, nullptr);
    CFile* file = nullptr;
    ASSERT_EQ(MakeFile(docs, "Read Me.txt", &file), api::OK);
    const std::string text = "hello from our mount\n";
    uint64_t offset = 0, done = 0;
    ASSERT_EQ(file->Write(&offset, &done, text.data(), text.size()), api::OK);
    EXPECT_EQ(done, text.size());
    ASSERT_EQ(MakeDir(docs, "sub", nullptr), api::OK);
    // Hard links: one in the root, one by path, an existing name of the same file.
    ASSERT_EQ(Root()->CreateLink(file, api::ENC_UTF8, "link.txt", 8), api::OK);
    ASSERT_EQ(Root()->CreateLink(file, api::ENC_UTF8, "docs/sub/deep.txt", 17), api::OK);
    EXPECT_EQ(docs->CreateLink(file, api::ENC_UTF8, "READ ME.TXT", 11), api::OK);
    // The parent of the file's first name is docs.
    CDirNtfs* parent = nullptr;
    ASSERT_EQ(static_cast<CFileNtfs*>(file)->GetRecord()->OpenParentDir(&parent), api::OK);
    ASSERT_NE(parent, nullptr);
    EXPECT_EQ(parent->GetId(), docs->GetId());
    parent->Destroy();

    // Refusals.
    CFile* other = nullptr;
    EXPECT_EQ(MakeFile(docs, "read me.TXT", &other), api::ERR_ALREADYEXISTS);
    EXPECT_EQ(other, nullptr);
    EXPECT_EQ(MakeDir(Root(), "DOCS", nullptr), api::ERR_ALREADYEXISTS);
    EXPECT_EQ(MakeFile(docs, "", nullptr), api::ERR_INVALIDARG);
    EXPECT_EQ(MakeFile(docs, std::string(256, 'n'), nullptr), api::ERR_NAMETOOLONG);
    ASSERT_EQ(MakeFile(Root(), "other", &other), api::OK);
    EXPECT_EQ(Root()->CreateLink(file, api::ENC_UTF8, "other", 5), api::ERR_ALREADYEXISTS);
    EXPECT_EQ(Root()->CreateLink(nullptr, api::ENC_UTF8, "x", 1), api::ERR_INVALIDARG);
    EXPECT_EQ(Root()->CreateLink(file, api::ENC_UTF8, "nowhere/x", 9), api::ERR_NOFILEEXISTS);
    EXPECT_EQ(Root()->CloseFile(other), api::OK);
    CDir* extend = nullptr;
    ASSERT_EQ(Root()->OpenDir(api::ENC_UTF8, "$Extend", 7, &extend), api::OK);
    EXPECT_EQ(MakeFile(extend, "nope", nullptr), api::ERR_WRITEPROTECTED);
    EXPECT_EQ(Root()->CloseDir(extend), api::OK);

    // Enough names for index blocks.
    CDir* many = nullptr;
    ASSERT_EQ(MakeDir(Root(), "many", &many), api::OK);
    std::vector<std::string> made;
    for (int i = 0; i < 300; ++i) {
        made.push_back("entry_" + std::to_string(i * 7919 % 1000));
        ASSERT_EQ(MakeFile(many, made.back(), nullptr), api::OK) << made.back();
    }
    std::sort(made.begin(), made.end());
    EXPECT_EQ(Names(many), made);
    EXPECT_GT(many->QueryState(), 0u);
    EXPECT_EQ(docs->CloseFile(file), api::OK);
    EXPECT_EQ(Root()->CloseDir(many), api::OK);
    EXPECT_EQ(Root()->CloseDir(docs), api::OK);
    Unmount();
    ExpectClean();

    int rc = 0;
    EXPECT_EQ(Tool("ntfscat " + Quote(path) + " /docs/Read\\ Me.txt", &rc), text);
    EXPECT_EQ(Tool("ntfscat " + Quote(path) + " /docs/sub/deep.txt", &rc), text);
    EXPECT_EQ(Tool("ntfscat " + Quote(path) + " /link.txt", &rc), text);
    const std::string listed = Tool("ntfsls -p /many " + Quote(path), &rc);
    EXPECT_EQ(rc, 0) << listed;
    for (const std::string& name : made) {
        EXPECT_NE(listed.find(name + "\n"), std::string::npos) << name;
    }
    const std::string fls = Tool("fls -r -p " + Quote(path), &rc);
    EXPECT_EQ(rc, 0) << fls;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(fls, m, std::regex(R"(r/r (\d+)-128-\d+:\tdocs/Read Me.txt)"))) << fls;
    const std::string inode = m[1].str();
    for (const char* name : {"link.txt", "docs/sub/deep.txt"}) {
        EXPECT_NE(fls.find("r/r " + inode + "-128-"), std::string::npos);
        EXPECT_TRUE(std::regex_search(fls, std::regex("r/r " + inode + R"(-128-\d+:\t)" + name))) << name;
    }
    EXPECT_TRUE(std::regex_search(fls, std::regex(R"(d/d \d+-144-\d+:\tdocs/sub)"))) << fls;
    const std::string istat = Tool("istat " + Quote(path) + " " + inode, &rc);
    EXPECT_NE(istat.find("Links: 3"), std::string::npos) << istat;

    // Our mount reads it all back.
    cap.stream.lines.clear();
    Mount();
    CDir* again = nullptr;
    ASSERT_EQ(Root()->OpenDir(api::ENC_UTF8, "many", 4, &again), api::OK);
    EXPECT_EQ(Names(again), made);
    EXPECT_EQ(Root()->CloseDir(again), api::OK);
}

// Special files keep their kind in Interix data that ntfs-3g reads back;
// our mount reports their modes, device numbers and link targets.
TEST_F(NtfsDirChange, SpecialFiles) {
    if (!testsupport::HaveTool("ntfscat")) GTEST_SKIP() << "ntfscat is not installed";
    Mount();
    const struct {
        const char* name;
        uint16_t mode;
        uint32_t device;
        const char* target;
    } cases[] = {
        {"fifo", 0x1000 | 0644, 0, nullptr},
        {"sock", 0xC000 | 0644, 0, nullptr},
        {"chr", 0x2000 | 0444, 0x501, nullptr},
        {"blk", 0x6000 | 0644, 0x0803, nullptr},
        {"lnk", 0xA000 | 0777, 0, "some/where else"},
        {"plain", 0x8000 | 0644, 0, nullptr},
        {"folder", 0x4000 | 0755, 0, nullptr},
    };
    for (const auto& c : cases) {
        CFSObject* object = nullptr;
        ASSERT_EQ(Root()->CreateSpecial(api::ENC_UTF8, c.name, std::strlen(c.name), c.mode, c.device, c.target, &object),
                  api::OK)
            << c.name;
        ASSERT_NE(object, nullptr);
        EXPECT_EQ(object->GetKind(), (c.mode & 0xF000) == 0x4000 ? FS_KIND_DIR : FS_KIND_FILE) << c.name;
        EXPECT_EQ(CloseObject(object), api::OK);
    }
    EXPECT_TRUE(Has("Create fifo") && Has("Create socket") && Has("Create char dev=501") && Has("Create 40") &&
                Has("Create symlink \"some/where else\""));
    EXPECT_EQ(Root()->CreateSpecial(api::ENC_UTF8, "fifo", 4, 0x1000 | 0644, 0, nullptr, nullptr), api::ERR_ALREADYEXISTS);
    EXPECT_EQ(Root()->CreateSpecial(api::ENC_UTF8, "lnk2", 4, 0xA000 | 0777, 0, nullptr, nullptr), api::ERR_INVALIDARG);
    Unmount();
    ExpectClean();
    int rc = 0;
    const std::string chr = Tool("ntfscat " + Quote(path) + " /chr", &rc);
    ASSERT_EQ(chr.size(), 24u) << chr;
    EXPECT_EQ(chr.substr(0, 8), std::string("IntxCHR\0", 8));
    EXPECT_EQ(NtfsGet64(reinterpret_cast<const uint8_t*>(chr.data()) + 8), 5u); // major
    EXPECT_EQ(NtfsGet64(reinterpret_cast<const uint8_t*>(chr.data()) + 16), 1u); // minor
    EXPECT_EQ(Tool("ntfscat " + Quote(path) + " /fifo", &rc), "");
    EXPECT_EQ(Tool("ntfscat " + Quote(path) + " /sock", &rc), std::string(1, '\0'));

    Mount();
    for (const auto& c : cases) {
        FSObjectInfo info{};
        ASSERT_EQ(Root()->GetObjectInfo(api::ENC_UTF8, c.name, std::strlen(c.name), &info), api::OK) << c.name;
        CFSObject* object = nullptr;
        ASSERT_EQ(Root()->Open(api::ENC_UTF8, c.name, std::strlen(c.name), &object), api::OK) << c.name;
        info = FSObjectInfo{};
        ASSERT_EQ(object->GetInfo(&info), api::OK);
        const uint16_t type = c.mode & 0xF000;
        if (type != 0x8000 && type != 0x4000) {
            EXPECT_EQ(info.mode & 0xF000, type) << c.name;
        }
        if (c.device) {
            EXPECT_EQ(info.device, c.device) << c.name;
        }
        EXPECT_EQ((info.fsFlags & 0x1) != 0, (c.mode & 0222) == 0) << c.name;
        if (c.target) {
            char buffer[64] = {};
            uint64_t length = 0;
            ASSERT_EQ(object->ReadLink(buffer, sizeof(buffer), &length), api::OK);
            EXPECT_STREQ(buffer, c.target);
        }
        EXPECT_EQ(CloseObject(object), api::OK);
    }
}

} // namespace
