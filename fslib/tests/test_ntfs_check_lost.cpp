// The NTFS checker's directory phases on mkntfs volumes damaged through our
// own mount: an orphan back into its directory, files of freed directories
// gathered in found.000, cycles cut, wrong link counts, found.FFF taken,
// lost files deleted on request. Without fix nothing is written; with fix
// a second check is clean, ntfsfix -n is clean, ntfsls and fls list the
// names and the files keep their contents.
#include <gtest/gtest.h>
#include <string>
#include "fslib/fsutil.h"
#include "fslib/ntfscheck.h"
#include "fslib/ntfsdir.h"
#include "fslib/ntfsfile.h"
#include "fslib/ntfsfileobj.h"
#include "fslib/ntfsindex.h"
#include "ntfs_check_run.h"
#include "ntfs_mounted_fixture.h"

namespace {

using namespace VORN;
using testsupport::Quote;

// The casts are needed because AddLinkName takes UTF-16 names as uint16_t units, while u""
// literals are made of char16_t. The length is passed apart from the pointer, in units: u"back"
// goes with 4.
const uint16_t* U(const char16_t* s) { return reinterpret_cast<const uint16_t*>(s); }

// Tests build a tree through the mounted volume, damage it with the helpers, and then call
// CloseAll and Unmount before the checker runs on the memory device. The outside tools read the
// image file at path instead, so a repaired image has to go through Save first.
class NtfsCheckLost : public ntfstest::NtfsMounted {
protected:
    void SetUp() override {
        NtfsMounted::SetUp();
        // GTEST_SKIP in the base SetUp returns from that function alone. Without this test the
        // code would go on to Mount() although the fixture has not been set up.
        if (IsSkipped()) return;
        for (const char* tool : {"ntfsls", "ntfscat", "fls"})
            if (!testsupport::HaveTool(tool)) GTEST_SKIP() << tool << " is not installed";
        Mount();
    }
    CDirNtfs* Root() { return static_cast<CDirNtfs*>(vol->GetRoot()); }
    // The directory comes back open, and the caller has to close it: through CloseAll when it lies
    // in the root, through its parent's CloseDir when it is nested. A failed creation is recorded
    // as a test failure and gives null.
    CDirNtfs* MakeDir(CDir* in, const std::string& name) {
        CDir* d = nullptr;
        EXPECT_EQ(in->CreateDir(api::ENC_UTF8, name.data(), name.size(), &d), api::OK) << name;
        return static_cast<CDirNtfs*>(d);
    }
    // A file with contents; its record stays referenced.
    CFileRecord* MakeFile(CDir* in, const std::string& name, size_t size) {
        CFile* f = nullptr;
        EXPECT_EQ(in->CreateFile(api::ENC_UTF8, name.data(), name.size(), &f), api::OK) << name;
        std::string data(size, 0);
        // The pattern depends on the position and on the length of the name. "lost.txt" has 8
        // characters and starts with 'a' + 8 = 'i', then (7 + 8) % 26 = 15 gives 'p'. Names of
        // equal length share a pattern, so a.txt and b.txt differ by their sizes, 5000 and 300.
        for (size_t i = 0; i < size; ++i) data[i] = static_cast<char>('a' + (i * 7 + name.size()) % 26);
        uint64_t offset = 0, done = 0;
        EXPECT_EQ(f->Write(&offset, &done, data.data(), data.size()), api::OK);
        CFileRecord* r = static_cast<CFileNtfs*>(f)->GetRecord();
        // The extra reference is taken before CloseFile so that the record outlives the file
        // object. The held list owns it until CloseAll releases it.
        r->AddRef();
        EXPECT_EQ(in->CloseFile(f), api::OK);
        held.push_back(r);
        return r;
    }
    static CFileRecord* RecordOf(CDirNtfs* d) { return d->GetRecord(); }
    // The file's entry leaves the directory; the file keeps its name.
    void DropEntry(CDirNtfs* in, CFileRecord* file) {
        // The name value in the file's own record serves as the key for the index deletion. Its
        // attribute is left in the record, and that is what makes the file an orphan: it still
        // names a parent that no longer lists it.
        const uint8_t* v = file->FindNameInParent(in->GetRecord()->GetNumber(), nullptr);
        ASSERT_NE(v, nullptr);
        ASSERT_EQ(in->GetIndex()->DeleteFileName(v), api::OK);
        ASSERT_EQ(in->GetIndex()->Flush(), api::OK);
        // The directory's record is flushed as well as its index, since the root node of an NTFS
        // index is an attribute inside that record.
        ASSERT_EQ(in->GetRecord()->Flush(nullptr, 0), api::OK);
    }
    // The directory's record is marked free: its children have no usable parent.
    void FreeRecord(CFileRecord* r) {
        uint8_t* b = r->GetBase()->GetBuffer();
        // Just the in-use flag is cleared here. The helper does not touch the directory's index or
        // the children's records, so the children go on naming this record number as their parent.
        NtfsPut16(b + NTFS_REC_FLAGS, NtfsGet16(b + NTFS_REC_FLAGS) & ~NTFS_REC_IN_USE);
        r->GetBase()->SetDirty();
        ASSERT_EQ(r->GetBase()->Write(), api::OK);
    }
    // Has to run before Unmount, because the held records and the open directories belong to the
    // mounted volume. The directories are closed through the root, so nested ones must have been
    // closed by the test already. Clearing the list keeps a second call from releasing a record
    // twice.
    void CloseAll(std::initializer_list<CDirNtfs*> dirs) {
        for (CFileRecord* r : held) r->Release();
        held.clear();
        for (CDirNtfs* d : dirs) EXPECT_EQ(Root()->CloseDir(d), api::OK);
    }
    void Save() {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(dev->Memory().data()), std::streamsize(dev->Memory().size()));
    }
    // Reads by path, so it needs a working directory entry, whereas IcatMd5 reads by record number
    // and also works for a file that no directory lists. Both pipe into md5sum, which prints the
    // same form for standard input, so their strings can be compared directly.
    std::string Md5(const std::string& name) { return Tool("ntfscat -f " + Quote(path) + " " + Quote(name) + " | md5sum"); }
    std::string IcatMd5(uint32_t n) { return Tool("icat " + Quote(path) + " " + std::to_string(n) + " | md5sum"); }
    std::string Ls(const std::string& where) { return Tool("ntfsls -a -f " + Quote(path) + " -p " + Quote(where)); }
    // Found without a write, repaired with fix, clean the second time, and
    // clean for ntfsfix; the repair run's lines come back.
    std::unique_ptr<ntfstest::CheckRun> Repair(const std::string& text, uint64_t bits = 0) {
        // The first run must leave the device untouched, as the write count proves, so that the
        // second run meets the same damage. The same option bits go to all three runs. EXPECT is
        // used rather than ASSERT because the function returns a value.
        auto ro = ntfstest::RunCheck(dev.get(), false, bits);
        EXPECT_EQ(ro->status, api::OK) << ro->Lines();
        EXPECT_EQ(ro->result.status, FS_CHECK_ERRORS) << ro->Lines();
        EXPECT_TRUE(ro->Has(text)) << text << "\n" << ro->Lines();
        EXPECT_EQ(ro->writes, 0u);
        auto fix = ntfstest::RunCheck(dev.get(), true, bits);
        EXPECT_EQ(fix->status, api::OK) << fix->Lines();
        EXPECT_EQ(fix->result.status, FS_CHECK_REPAIRED) << fix->Lines();
        EXPECT_TRUE(fix->Has(text)) << fix->Lines();
        auto again = ntfstest::RunCheck(dev.get(), false, bits);
        EXPECT_EQ(again->result.status, FS_CHECK_CLEAN) << again->Lines();
        // The checker changed the device's memory, not the file. Without this step ntfsfix and
        // fls, and the tools a test calls after Repair, would still see the damaged image.
        Save();
        ExpectClean();
        // The listing itself is thrown away. The shell prints the exit status of fls, and that
        // text is what gets compared.
        EXPECT_EQ(Tool("fls -r " + Quote(path) + " >/dev/null; echo $?"), "0\n");
        return fix;
    }

    // Records that MakeFile or a test has taken an extra reference on. CloseAll gives the
    // references back.
    std::vector<CFileRecord*> held;
};

TEST_F(NtfsCheckLost, OrphanGoesBackIntoItsDirectory) {
    CDirNtfs* docs = MakeDir(Root(), "docs");
    CFileRecord* lost = MakeFile(docs, "lost.txt", 9000);
    MakeFile(docs, "kept.txt", 10);
    DropEntry(docs, lost);
    // The record number is read while the reference is still held, as CloseAll releases the record
    // in the next step.
    const uint32_t n = lost->GetNumber();
    CloseAll({docs});
    Unmount();
    const std::string md5 = IcatMd5(n);
    // Proves that the damage is in place before the repair. Otherwise an entry that was never
    // removed would pass for a recovered one.
    ASSERT_EQ(Ls("/docs").find("lost.txt"), std::string::npos);
    auto fix = Repair("Recovering orphaned file \"lost.txt\"");
    EXPECT_TRUE(fix->Has("into directory \"docs\"")) << fix->Lines();
    EXPECT_TRUE(fix->Has("Recovered 1 orphans.")) << fix->Lines();
    EXPECT_NE(Ls("/docs").find("lost.txt"), std::string::npos) << Ls("/docs");
    EXPECT_EQ(Md5("/docs/lost.txt"), md5);
    EXPECT_NE(Tool("fls -r " + Quote(path)).find("lost.txt"), std::string::npos);
}

// An orphan's name that another file holds in the directory: the name goes,
// the file keeps its other name and its contents, the other file its entry.
TEST_F(NtfsCheckLost, NameHeldByAnotherFileIsRemoved) {
    CDirNtfs* docs = MakeDir(Root(), "docs");
    MakeFile(docs, "dupA.txt", 10);
    CFile* f = nullptr;
    // Made by hand instead of with MakeFile because CreateLink needs the file while it is still
    // open. The path "docs/dupB.txt" is 4 + 1 + 8 = 13 characters long.
    ASSERT_EQ(Root()->CreateFile(api::ENC_UTF8, "keep.txt", 8, &f), api::OK);
    const std::string data(5000, 'k');
    uint64_t offset = 0, done = 0;
    ASSERT_EQ(f->Write(&offset, &done, data.data(), data.size()), api::OK);
    ASSERT_EQ(Root()->CreateLink(f, api::ENC_UTF8, "docs/dupB.txt", 13), api::OK);
    CFileRecord* file = static_cast<CFileNtfs*>(f)->GetRecord();
    file->AddRef();
    held.push_back(file);
    ASSERT_EQ(Root()->CloseFile(f), api::OK);
    // The entry has to go before the name is edited. DropEntry uses the stored name as its key, so
    // with the name already changed to dupA.txt it would look for the other file's entry.
    DropEntry(docs, file);
    // The name without an entry becomes the other file's name.
    uint8_t* v = file->FindNameInParent(RecordOf(docs)->GetNumber(), nullptr);
    ASSERT_NE(v, nullptr);
    // Names are stored as 2-byte units, so byte 6 is unit 3, the 'B' of "dupB.txt". The record now
    // claims "dupA.txt" in docs, a name whose index entry belongs to the other file.
    NtfsPut16(v + NTFS_FN_NAME + 6, 'A');
    file->GetBase()->SetDirty();
    ASSERT_EQ(file->GetBase()->Write(), api::OK);
    const uint32_t n = file->GetNumber();
    CloseAll({docs});
    Unmount();
    const std::string md5 = IcatMd5(n);
    const std::string other = Md5("/docs/dupA.txt");
    auto fix = Repair("Recovering 1 orphan files...");
    EXPECT_EQ(Md5("/keep.txt"), md5);
    EXPECT_EQ(Md5("/docs/dupA.txt"), other);
    // grep -c prints 0 when no line matches, so the recovered file's record must no longer carry
    // the colliding name.
    EXPECT_EQ(Tool("istat " + Quote(path) + " " + std::to_string(n) + " | grep -c 'dupA'"), "0\n");
}

// Three shapes of loss meet here. Two files with the same lost parent share dir000.chk, a single
// file becomes fil000.chk, and a lost directory becomes dir001.chk with its contents. The count is
// 4, for a.txt, b.txt, alone.txt and sub; deep.txt is not counted because its parent sub is still
// in use and lists it.
TEST_F(NtfsCheckLost, FilesOfFreedDirectoriesAreGatheredInFound000) {
    CDirNtfs* gone = MakeDir(Root(), "gone");
    const uint32_t a = MakeFile(gone, "a.txt", 5000)->GetNumber();
    const uint32_t b = MakeFile(gone, "b.txt", 300)->GetNumber();
    CDirNtfs* gone2 = MakeDir(Root(), "gone2");
    const uint32_t alone = MakeFile(gone2, "alone.txt", 7000)->GetNumber();
    CDirNtfs* gone3 = MakeDir(Root(), "gone3");
    CDirNtfs* sub = MakeDir(gone3, "sub");
    MakeFile(sub, "deep.txt", 100);
    MakeFile(Root(), "keep.txt", 4000);
    // sub lies in gone3 and not in the root, so it is closed through gone3 before CloseAll closes
    // the rest.
    ASSERT_EQ(gone3->CloseDir(sub), api::OK);
    for (CDirNtfs* d : {gone, gone2, gone3}) {
        // The root's entry goes along with the record. That way the root does not list a freed
        // directory, and the damage left is the children's missing parent.
        DropEntry(Root(), RecordOf(d));
        FreeRecord(RecordOf(d));
    }
    CloseAll({gone, gone2, gone3});
    Unmount();
    // No path leads to these files any more, so their contents are hashed by record number. The
    // same hashes must come back under the new paths in found.000.
    const std::string md5a = IcatMd5(a), md5b = IcatMd5(b), md5alone = IcatMd5(alone);
    const std::string keep = Md5("/keep.txt");
    auto fix = Repair("Recovering 4 lost files/directories...");
    for (const char* line : {"Created \"found.000\" folder for lost files.", "Created \"dir000.chk\" subfolder for lost files.",
                             "  Insert orphan \"a.txt\".", "  Insert orphan \"b.txt\".",
                             "Lost files recovering is completed. Recovered 4 files."})
        EXPECT_TRUE(fix->Has(line)) << line << "\n" << fix->Lines();
    const std::string found = Ls("/found.000");
    for (const char* name : {"dir000.chk", "fil000.chk", "dir001.chk"})
        EXPECT_NE(found.find(name), std::string::npos) << name << "\n" << found;
    EXPECT_EQ(Md5("/found.000/dir000.chk/a.txt"), md5a);
    EXPECT_EQ(Md5("/found.000/dir000.chk/b.txt"), md5b);
    EXPECT_EQ(Md5("/found.000/fil000.chk"), md5alone);
    EXPECT_NE(Ls("/found.000/dir001.chk").find("deep.txt"), std::string::npos);
    EXPECT_EQ(Md5("/keep.txt"), keep);
    const std::string fls = Tool("fls -r -p " + Quote(path));
    EXPECT_NE(fls.find("found.000/dir000.chk/a.txt"), std::string::npos) << fls;
    EXPECT_NE(fls.find("found.000/dir001.chk/deep.txt"), std::string::npos) << fls;
}

TEST_F(NtfsCheckLost, DirectoryIndexingItsAncestorIsCut) {
    CDirNtfs* a = MakeDir(Root(), "A");
    CDirNtfs* b = MakeDir(a, "B");
    MakeFile(b, "inner.txt", 2000);
    // A gets a second name in B: A -> B -> A.
    ASSERT_EQ(RecordOf(a)->AddLinkName(U(u"back"), 4, b), api::OK);
    ASSERT_EQ(RecordOf(a)->Flush(nullptr, 0), api::OK);
    // The new link touches two places: A's record holds the second name, and B's index holds the
    // entry. Both must reach the device, with B's record for the index root, or the checker would
    // see half a link.
    ASSERT_EQ(b->GetIndex()->Flush(), api::OK);
    ASSERT_EQ(RecordOf(b)->Flush(nullptr, 0), api::OK);
    ASSERT_EQ(a->CloseDir(b), api::OK);
    CloseAll({a});
    Unmount();
    auto fix = Repair("Detected 1 cycle(s) in directories tree.");
    // One cycle must give one report, even though it could be entered from A or from B.
    EXPECT_EQ(fix->Count("Detected"), 1u) << fix->Lines();
    EXPECT_EQ(Ls("/A/B").find("back"), std::string::npos) << Ls("/A/B");
}

TEST_F(NtfsCheckLost, RootListedByAnotherDirectoryIsACycle) {
    CDirNtfs* x = MakeDir(Root(), "x");
    // Record 5 is the root directory, so this gives it a second name inside x, one of its own
    // subdirectories.
    ASSERT_EQ(vol->GetRootFile()->AddLinkName(U(u"root"), 4, x), api::OK);
    ASSERT_EQ(vol->GetRootFile()->Flush(nullptr, 0), api::OK);
    ASSERT_EQ(x->GetIndex()->Flush(), api::OK);
    ASSERT_EQ(RecordOf(x)->Flush(nullptr, 0), api::OK);
    CloseAll({x});
    Unmount();
    // A system record's name outside the root goes before the folders are
    // walked, so the link never becomes a cycle; the root's own "." entry
    // stays, as a clean volume shows.
    auto fix = Repair("Remove name root from file 0x5.");
    EXPECT_EQ(Ls("/x").find("root"), std::string::npos) << Ls("/x");
    EXPECT_NE(Ls("/").find("x"), std::string::npos);
}

TEST_F(NtfsCheckLost, WrongLinkCountIsSetToTheEntriesCounted) {
    CDirNtfs* d = MakeDir(Root(), "d");
    CFileRecord* f = MakeFile(d, "two.txt", 100);
    ASSERT_EQ(f->AddLinkName(U(u"second.txt"), 10, d), api::OK);
    // Two names exist, two.txt and second.txt. The stored count is overwritten after AddLinkName,
    // so that 3 is the value that gets flushed.
    NtfsPut16(f->GetBase()->GetBuffer() + NTFS_REC_LINK_COUNT, 3);
    f->GetBase()->SetDirty();
    ASSERT_EQ(f->Flush(nullptr, 0), api::OK);
    ASSERT_EQ(d->GetIndex()->Flush(), api::OK);
    const uint32_t n = f->GetNumber();
    CloseAll({d});
    Unmount();
    // A 64-bit number takes up to 16 hex digits, and one more byte holds the terminating zero.
    char hex[17];
    const std::string line = std::string("minor error: record 0x") + U64ToHex(n, hex) +
                             " \"two.txt\" has incorrect hardlinks count. Should be 2 instead of 3.";
    // Repair() is not used, because this test looks at the reported lines of the first two runs
    // and not at their status. The link-count bit is passed to all three runs.
    auto ro = ntfstest::RunCheck(dev.get(), false, NTFS_CHECK_LINK_COUNTS);
    EXPECT_TRUE(ro->Has(line)) << ro->Lines();
    EXPECT_TRUE(ro->Has("Minor inconsistencies detected on the volume. 1 file contains incorrect links count."));
    EXPECT_EQ(ro->writes, 0u);
    auto fix = ntfstest::RunCheck(dev.get(), true, NTFS_CHECK_LINK_COUNTS);
    EXPECT_TRUE(fix->Has(line)) << fix->Lines();
    auto again = ntfstest::RunCheck(dev.get(), false, NTFS_CHECK_LINK_COUNTS);
    EXPECT_FALSE(again->Has("hardlinks")) << again->Lines();
    EXPECT_EQ(again->result.status, FS_CHECK_CLEAN) << again->Lines();
    Save();
    ExpectClean();
    EXPECT_NE(Tool("istat " + Quote(path) + " " + std::to_string(n)).find("Links: 2"), std::string::npos);
}

TEST_F(NtfsCheckLost, LostFilesAreDeletedOnlyWhenAsked) {
    CDirNtfs* gone = MakeDir(Root(), "gone");
    const uint32_t a = MakeFile(gone, "a.txt", 5000)->GetNumber();
    MakeFile(Root(), "keep.txt", 4000);
    DropEntry(Root(), RecordOf(gone));
    FreeRecord(RecordOf(gone));
    CloseAll({gone});
    Unmount();
    const std::string keep = Md5("/keep.txt");
    auto fix = Repair("Deleted 1 orphans.", NTFS_CHECK_DELETE_LOST);
    EXPECT_EQ(Ls("/").find("found.000"), std::string::npos);
    // Deleting has to free the file's own record, not just leave it out of found.000.
    EXPECT_NE(Tool("istat " + Quote(path) + " " + std::to_string(a)).find("Not Allocated"), std::string::npos);
    EXPECT_EQ(Md5("/keep.txt"), keep);
}

TEST_F(NtfsCheckLost, AllFoundNamesTakenGathersNothing) {
    // 4096 is 0x1000, so the loop takes the names found.000 to found.FFF. Each is 6 + 3 = 9
    // characters long, the length passed below. The null last argument asks for no open directory,
    // so there is nothing to close afterwards.
    for (uint32_t i = 0; i < 4096; ++i) {
        char name[16];
        std::snprintf(name, sizeof(name), "found.%03X", i);
        ASSERT_EQ(Root()->CreateDir(api::ENC_UTF8, name, 9, nullptr), api::OK) << name;
    }
    CDirNtfs* gone = MakeDir(Root(), "gone");
    MakeFile(gone, "a.txt", 100);
    DropEntry(Root(), RecordOf(gone));
    FreeRecord(RecordOf(gone));
    CloseAll({gone});
    Unmount();
    // Only the fix run is made here. Repair() would also demand a repaired status and a clean
    // second check, while this test is about a lost file that finds no folder to go to.
    auto fix = ntfstest::RunCheck(dev.get(), true);
    EXPECT_TRUE(fix->Has("Can't create \"found.FFF\" to restore lost files.")) << fix->Lines();
    EXPECT_FALSE(fix->Has("folder for lost files")) << fix->Lines();
}

} // namespace
