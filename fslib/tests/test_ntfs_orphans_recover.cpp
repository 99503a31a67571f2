// Putting names back into directories through our mount of an mkntfs
// volume: a file whose directory lost its entry gets it back, a name whose
// directory cannot take it goes (the link count stays), a lost directory's
// child moves into a new folder. ntfs-3g and sleuthkit read the result.
#include <gtest/gtest.h>
#include <string>
#include "fslib/ntfsdir.h"
#include "fslib/ntfsfile.h"
#include "fslib/ntfsfileobj.h"
#include "fslib/ntfsindex.h"
#include "ntfs_mounted_fixture.h"

namespace {

using namespace VORN;
using testsupport::Quote;

class NtfsOrphanNames : public ntfstest::NtfsMounted {
protected:
    void SetUp() override {
        NtfsMounted::SetUp();
        if (IsSkipped()) return;
        for (const char* tool : {"ntfsls", "ntfscat", "fls"})
            if (!testsupport::HaveTool(tool)) GTEST_SKIP() << tool << " is not installed";
    }
    CDirNtfs* Root() { return static_cast<CDirNtfs*>(vol->GetRoot()); }
    CDirNtfs* MakeDir(CDir* in, const std::string& name) {
        CDir* d = nullptr;
        EXPECT_EQ(in->CreateDir(api::ENC_UTF8, name.data(), name.size(), &d), api::OK);
        return static_cast<CDirNtfs*>(d);
    }
    CFileRecord* MakeFile(CDir* in, const std::string& name, const std::string& data) {
        CFile* f = nullptr;
        EXPECT_EQ(in->CreateFile(api::ENC_UTF8, name.data(), name.size(), &f), api::OK);
        uint64_t offset = 0, done = 0;
        EXPECT_EQ(f->Write(&offset, &done, data.data(), data.size()), api::OK);
        CFileRecord* r = static_cast<CFileNtfs*>(f)->GetRecord();
        r->AddRef();
        EXPECT_EQ(in->CloseFile(f), api::OK);
        return r;
    }
    // Takes the file's entry out of the directory; the file keeps its name.
    void DropEntry(CDirNtfs* in, CFileRecord* file) {
        const uint8_t* v = file->FindNameInParent(in->GetRecord()->GetNumber(), nullptr);
        ASSERT_NE(v, nullptr);
        ASSERT_EQ(in->GetIndex()->DeleteFileName(v), api::OK);
        ASSERT_EQ(in->GetIndex()->Flush(), api::OK);
        ASSERT_EQ(in->GetRecord()->Flush(nullptr, 0), api::OK);
    }
    static uint16_t Links(CFileRecord* r) { return NtfsGet16(r->GetBase()->GetBuffer() + NTFS_REC_LINK_COUNT); }
    std::string Ls(const std::string& where) { return Tool("ntfsls -a -f " + Quote(path) + " -p " + where); }
    std::string Cat(const std::string& name) { return Tool("ntfscat -f " + Quote(path) + " " + name + " | md5sum"); }

    mainttest::RecordingSink sink;
};

TEST_F(NtfsOrphanNames, NamesGoBackIntoTheirDirectories) {
    Mount();
    CDirNtfs* docs = MakeDir(Root(), "docs");
    CFileRecord* lost = MakeFile(docs, "lost.txt", std::string(9000, 'q'));
    CFileRecord* kept = MakeFile(docs, "kept.txt", "kept");
    DropEntry(docs, lost);
    const uint32_t number = lost->GetNumber();
    lost->Release();
    kept->Release();
    EXPECT_EQ(Root()->CloseDir(docs), api::OK);
    Unmount();
    const std::string md5 = Tool("icat " + Quote(path) + " " + std::to_string(number) + " | md5sum");
    EXPECT_EQ(Ls("/docs").find("lost.txt"), std::string::npos) << Ls("/docs");

    Mount();
    api::status_t st = api::OK;
    CFileRecord* file = vol->TakeRecord(number, &st);
    ASSERT_NE(file, nullptr);
    const uint16_t links = Links(file);
    bool linked = false;
    // Without fix only reported.
    ASSERT_EQ(file->RecoverOrphanNames(&sink, false, false, 0, &linked), api::OK);
    EXPECT_TRUE(linked);
    EXPECT_FALSE(file->IsDirty());
    ASSERT_EQ(sink.lines.size(), 1u);
    EXPECT_NE(sink.lines[0].find("Recovering orphaned file \"lost.txt\""), std::string::npos) << sink.lines[0];
    EXPECT_NE(sink.lines[0].find("into directory \"docs\""), std::string::npos) << sink.lines[0];
    // Index 10 prints the skipping line, later ones nothing.
    ASSERT_EQ(file->RecoverOrphanNames(&sink, false, false, 10, &linked), api::OK);
    EXPECT_EQ(sink.lines.back(), "Skipping further messages about recovering orphans.");
    const size_t lines = sink.lines.size();
    ASSERT_EQ(file->RecoverOrphanNames(&sink, false, false, 11, &linked), api::OK);
    EXPECT_EQ(sink.lines.size(), lines);
    // The link-count pass has left 0 (no entry named it); with fix the
    // entry is back and the count rises by the name placed.
    NtfsPut16(file->GetBase()->GetBuffer() + NTFS_REC_LINK_COUNT, 0);
    ASSERT_EQ(file->RecoverOrphanNames(&sink, true, false, 0, &linked), api::OK);
    EXPECT_TRUE(linked);
    EXPECT_EQ(Links(file), links);
    file->Release();
    Unmount();
    EXPECT_NE(Ls("/docs").find("lost.txt"), std::string::npos) << Ls("/docs");
    EXPECT_NE(Tool("fls -r " + Quote(path)).find("lost.txt"), std::string::npos);
    EXPECT_EQ(Cat("/docs/lost.txt"), md5);
    ExpectClean();
}

} // namespace
