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

// Gives the NTFS directory tests their mount fixture and three short helpers. Each test creates
// names through the mounted volume, checks the answered statuses, closes what it opened and
// unmounts; only then do command-line tools read the volume at path, so that a second NTFS
// implementation judges what is on disk. Two of the tests then mount again to see that the library
// reads its own work back. Record numbers needed by those tools are taken from the open objects,
// or from the fls listing, because the objects are gone after Unmount().
class NtfsDirChange : public ntfstest::NtfsMounted {
protected:
    // Asks vol for its root at each call, so that no root pointer is kept across Unmount() and a
    // later Mount(). The tests don't close what it returns. The cast is unchecked and relies on
    // the volume being NTFS.
    CDirNtfs* Root() { return static_cast<CDirNtfs*>(vol->GetRoot()); }
    // The length goes in separately, so an empty or overlong name reaches CreateDir as it is. With
    // a null out the caller gets no object and has nothing to close.
    static api::status_t MakeDir(CDir* in, const std::string& name, CDir** out) {
        return in->CreateDir(api::ENC_UTF8, name.data(), name.size(), out);
    }
    static api::status_t MakeFile(CDir* in, const std::string& name, CFile** out) {
        return in->CreateFile(api::ENC_UTF8, name.data(), name.size(), out);
    }
};

TEST_F(NtfsDirChange, CreatedDirectoriesFilesAndLinksReadByOutsideTools) {
    // The tools are looked for before Mount(), so a skipped test leaves no mounted volume behind.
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
    // The text is written through the first name only; reading it later through the two other
    // names shows that they lead to the same data.
    ASSERT_EQ(file->Write(&offset, &done, text.data(), text.size()), api::OK);
    EXPECT_EQ(done, text.size());
    ASSERT_EQ(MakeDir(docs, "sub", nullptr), api::OK);
    // Hard links: one in the root, one by path, an existing name of the same file.
    ASSERT_EQ(Root()->CreateLink(file, api::ENC_UTF8, "link.txt", 8), api::OK);
    // The name may be a path relative to the directory: 17 is the length of "docs/sub/deep.txt", 5
    // + 4 + 8. The directory docs/sub has to exist already.
    ASSERT_EQ(Root()->CreateLink(file, api::ENC_UTF8, "docs/sub/deep.txt", 17), api::OK);
    // Names are compared without regard to case, so this finds "Read Me.txt", which already
    // belongs to the same file. The call succeeds but adds no link, which is why istat must count
    // three links below and not four.
    EXPECT_EQ(docs->CreateLink(file, api::ENC_UTF8, "READ ME.TXT", 11), api::OK);
    // The parent of the file's first name is docs.
    CDirNtfs* parent = nullptr;
    // The parent comes back as an object that the caller has to give up with Destroy(). Ids are
    // compared rather than pointers, so the test doesn't demand that it be the same object as
    // docs.
    ASSERT_EQ(static_cast<CFileNtfs*>(file)->GetRecord()->OpenParentDir(&parent), api::OK);
    ASSERT_NE(parent, nullptr);
    EXPECT_EQ(parent->GetId(), docs->GetId());
    parent->Destroy();

    // Refusals.
    CFile* other = nullptr;
    // The name differs from "Read Me.txt" only in case and so is taken. A refused create must
    // leave the out pointer null.
    EXPECT_EQ(MakeFile(docs, "read me.TXT", &other), api::ERR_ALREADYEXISTS);
    EXPECT_EQ(other, nullptr);
    EXPECT_EQ(MakeDir(Root(), "DOCS", nullptr), api::ERR_ALREADYEXISTS);
    EXPECT_EQ(MakeFile(docs, "", nullptr), api::ERR_INVALIDARG);
    // An NTFS name holds at most 255 characters, so 256 is the shortest length that must be
    // refused.
    EXPECT_EQ(MakeFile(docs, std::string(256, 'n'), nullptr), api::ERR_NAMETOOLONG);
    ASSERT_EQ(MakeFile(Root(), "other", &other), api::OK);
    // Unlike "READ ME.TXT" above, this name belongs to a different file, so the link is refused
    // rather than taken as already made.
    EXPECT_EQ(Root()->CreateLink(file, api::ENC_UTF8, "other", 5), api::ERR_ALREADYEXISTS);
    EXPECT_EQ(Root()->CreateLink(nullptr, api::ENC_UTF8, "x", 1), api::ERR_INVALIDARG);
    // The last part of the path may be new, but the directories before it must exist; they are not
    // created on the way.
    EXPECT_EQ(Root()->CreateLink(file, api::ENC_UTF8, "nowhere/x", 9), api::ERR_NOFILEEXISTS);
    EXPECT_EQ(Root()->CloseFile(other), api::OK);
    CDir* extend = nullptr;
    // $Extend can be opened like other directories, but new names in it are refused.
    ASSERT_EQ(Root()->OpenDir(api::ENC_UTF8, "$Extend", 7, &extend), api::OK);
    EXPECT_EQ(MakeFile(extend, "nope", nullptr), api::ERR_WRITEPROTECTED);
    EXPECT_EQ(Root()->CloseDir(extend), api::OK);

    // Enough names for index blocks.
    CDir* many = nullptr;
    ASSERT_EQ(MakeDir(Root(), "many", &many), api::OK);
    std::vector<std::string> made;
    for (int i = 0; i < 300; ++i) {
        // 7919 and 1000 have no common factor, so the 300 numbers are all different, and they come
        // out of order: 0, 919, 838, 757 and so on. The index therefore gets inserts in the middle
        // and not just at its end.
        made.push_back("entry_" + std::to_string(i * 7919 % 1000));
        ASSERT_EQ(MakeFile(many, made.back(), nullptr), api::OK) << made.back();
    }
    // The order is by characters, not by number: entry_190 (i = 10) comes before entry_3 (i = 37).
    // Names() has to return the same order for the vectors to be equal.
    std::sort(made.begin(), made.end());
    EXPECT_EQ(Names(many), made);
    EXPECT_GT(many->QueryState(), 0u);
    EXPECT_EQ(docs->CloseFile(file), api::OK);
    EXPECT_EQ(Root()->CloseDir(many), api::OK);
    EXPECT_EQ(Root()->CloseDir(docs), api::OK);
    Unmount();
    ExpectClean();

    int rc = 0;
    // The C++ literal yields a single backslash, which keeps the shell from splitting the name at
    // its space.
    EXPECT_EQ(Tool("ntfscat " + Quote(path) + " /docs/Read\\ Me.txt", &rc), text);
    EXPECT_EQ(Tool("ntfscat " + Quote(path) + " /docs/sub/deep.txt", &rc), text);
    EXPECT_EQ(Tool("ntfscat " + Quote(path) + " /link.txt", &rc), text);
    const std::string listed = Tool("ntfsls -p /many " + Quote(path), &rc);
    EXPECT_EQ(rc, 0) << listed;
    for (const std::string& name : made) {
        // The newline marks the end of the name. Without it entry_3 would also be found inside
        // entry_31, and a missing entry could go unnoticed.
        EXPECT_NE(listed.find(name + "\n"), std::string::npos) << name;
    }
    const std::string fls = Tool("fls -r -p " + Quote(path), &rc);
    EXPECT_EQ(rc, 0) << fls;
    std::smatch m;
    // fls prints type, record number, attribute type and attribute id before the tab and the path;
    // 128 is 0x80, the data attribute. The group captures the record number. This is an ASSERT
    // because m[1] means nothing without a match. The match also points into fls, so that string
    // must stay alive while m is used.
    ASSERT_TRUE(std::regex_search(fls, m, std::regex(R"(r/r (\d+)-128-\d+:\tdocs/Read Me.txt)"))) << fls;
    const std::string inode = m[1].str();
    // A hard link is a further name for one MFT record, so the other two names must show the very
    // number captured from the first.
    for (const char* name : {"link.txt", "docs/sub/deep.txt"}) {
        EXPECT_NE(fls.find("r/r " + inode + "-128-"), std::string::npos);
        EXPECT_TRUE(std::regex_search(fls, std::regex("r/r " + inode + R"(-128-\d+:\t)" + name))) << name;
    }
    // 144 is 0x90, the index root attribute, which fls shows for a directory where a file has 128.
    EXPECT_TRUE(std::regex_search(fls, std::regex(R"(d/d \d+-144-\d+:\tdocs/sub)"))) << fls;
    const std::string istat = Tool("istat " + Quote(path) + " " + inode, &rc);
    EXPECT_NE(istat.find("Links: 3"), std::string::npos) << istat;

    // Our mount reads it all back.
    cap.stream.lines.clear();
    Mount();
    CDir* again = nullptr;
    // The sorted list must be the same after a remount, so the index blocks are now read from disk
    // and not from objects left in memory.
    ASSERT_EQ(Root()->OpenDir(api::ENC_UTF8, "many", 4, &again), api::OK);
    EXPECT_EQ(Names(again), made);
    EXPECT_EQ(Root()->CloseDir(again), api::OK);
}

// Special files keep their kind in Interix data that ntfs-3g reads back;
// our mount reports their modes, device numbers and link targets.
TEST_F(NtfsDirChange, SpecialFiles) {
    if (!testsupport::HaveTool("ntfscat")) GTEST_SKIP() << "ntfscat is not installed";
    Mount();
    // The bits under 0xF000 give the kind and the octal part gives the permissions. Only chr lacks
    // write permission, only chr and blk have a device number, and only lnk has a target; the
    // checks after the remount depend on these differences.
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
        // Only the folder row counts as a directory; devices, pipes, sockets and links are all of
        // the file kind.
        EXPECT_EQ(object->GetKind(), (c.mode & 0xF000) == 0x4000 ? FS_KIND_DIR : FS_KIND_FILE) << c.name;
        EXPECT_EQ(CloseObject(object), api::OK);
    }
    // The messages are checked as well as the statuses. The device number is logged in
    // hexadecimal, so 0x501 appears as 501.
    EXPECT_TRUE(Has("Create fifo") && Has("Create socket") && Has("Create char dev=501") && Has("Create 40") &&
                Has("Create symlink \"some/where else\""));
    EXPECT_EQ(Root()->CreateSpecial(api::ENC_UTF8, "fifo", 4, 0x1000 | 0644, 0, nullptr, nullptr), api::ERR_ALREADYEXISTS);
    // A symbolic link needs its target when it is created, so a null target is refused.
    EXPECT_EQ(Root()->CreateSpecial(api::ENC_UTF8, "lnk2", 4, 0xA000 | 0777, 0, nullptr, nullptr), api::ERR_INVALIDARG);
    Unmount();
    ExpectClean();
    int rc = 0;
    const std::string chr = Tool("ntfscat " + Quote(path) + " /chr", &rc);
    // Eight bytes of signature and two 64-bit numbers make 24. The size is asserted first because
    // the reads at offsets 8 and 16 need all of them.
    ASSERT_EQ(chr.size(), 24u) << chr;
    // The length is passed explicitly so that the closing zero byte is part of the comparison;
    // otherwise the string would end at seven characters.
    EXPECT_EQ(chr.substr(0, 8), std::string("IntxCHR\0", 8));
    // Device 0x501 is split into its high part, 0x501 >> 8 = 5, and its low byte, 1, each stored
    // as a 64-bit number.
    EXPECT_EQ(NtfsGet64(reinterpret_cast<const uint8_t*>(chr.data()) + 8), 5u); // major
    EXPECT_EQ(NtfsGet64(reinterpret_cast<const uint8_t*>(chr.data()) + 16), 1u); // minor
    // A fifo is an empty file and a socket holds a single zero byte, so only the length of the
    // data tells these two apart.
    EXPECT_EQ(Tool("ntfscat " + Quote(path) + " /fifo", &rc), "");
    EXPECT_EQ(Tool("ntfscat " + Quote(path) + " /sock", &rc), std::string(1, '\0'));

    Mount();
    for (const auto& c : cases) {
        FSObjectInfo info{};
        ASSERT_EQ(Root()->GetObjectInfo(api::ENC_UTF8, c.name, std::strlen(c.name), &info), api::OK) << c.name;
        CFSObject* object = nullptr;
        ASSERT_EQ(Root()->Open(api::ENC_UTF8, c.name, std::strlen(c.name), &object), api::OK) << c.name;
        // The structure is cleared between the two queries, so that the values checked below come
        // from the opened object and can't be left over from the lookup by name.
        info = FSObjectInfo{};
        ASSERT_EQ(object->GetInfo(&info), api::OK);
        const uint16_t type = c.mode & 0xF000;
        // The kind bits are checked for special files only; the plain file and the folder are left
        // out of this comparison.
        if (type != 0x8000 && type != 0x4000) {
            EXPECT_EQ(info.mode & 0xF000, type) << c.name;
        }
        if (c.device) {
            EXPECT_EQ(info.device, c.device) << c.name;
        }
        // Flag 0x1 must be set exactly when the mode has no write bit at all: 0444 & 0222 is 0 for
        // chr, while 0644, 0755 and 0777 each keep at least one.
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

namespace {

using namespace VORN;
using testsupport::Quote;

// Gives the removal tests a suite name of their own while keeping the mount and the Root(),
// MakeDir() and MakeFile() helpers.
class NtfsDirRemove : public NtfsDirChange {};

// Names removed, moved and given short names through our mount; stale
// entries repaired on the spot; ntfs-3g and sleuthkit read the result.
TEST_F(NtfsDirRemove, UnlinkRenameShortNamesAndStaleEntries) {
    for (const char* tool : {"ntfsls", "fls", "istat"})
        if (!testsupport::HaveTool(tool)) GTEST_SKIP() << tool << " is not installed";
    Mount();
    CDir *d1 = nullptr, *d2 = nullptr, *sub = nullptr;
    ASSERT_EQ(MakeDir(Root(), "d1", &d1), api::OK);
    ASSERT_EQ(MakeDir(Root(), "d2", &d2), api::OK);
    ASSERT_EQ(MakeDir(d1, "sub", &sub), api::OK);
    ASSERT_EQ(MakeFile(sub, "inner", nullptr), api::OK);
    CFile* big = nullptr;
    ASSERT_EQ(MakeFile(d1, "gone.bin", &big), api::OK);
    // 20000 bytes are too many to be stored inside an MFT record, so the file owns clusters whose
    // return can be seen in the free count.
    const std::string blob(20000, 'g');
    uint64_t offset = 0, done = 0;
    ASSERT_EQ(big->Write(&offset, &done, blob.data(), blob.size()), api::OK);
    // The upper 16 bits of an NTFS file reference are a sequence number. The cast leaves the
    // record number, which the MFT bitmap and istat work with.
    const auto goneRecord = static_cast<uint32_t>(big->GetId());
    EXPECT_EQ(d1->CloseFile(big), api::OK);
    ASSERT_EQ(MakeFile(d1, "a.txt", nullptr), api::OK);
    // Taken after the last create of the setup, so the growth checked below comes from unlinking
    // gone.bin.
    const uint64_t freeBefore = vol->GetClusterBitmap()->GetFreeCount();

    // Refusals change nothing.
    EXPECT_EQ(Root()->Unlink(api::ENC_UTF8, "d1", 2, nullptr), api::ERR_DIRNOTEMPTY);
    // The directory may be passed as an open object too; that doesn't get round the check, since
    // sub still holds "inner".
    EXPECT_EQ(d1->Unlink(api::ENC_UTF8, "sub", 3, sub), api::ERR_DIRNOTEMPTY);
    EXPECT_EQ(Root()->Unlink(api::ENC_UTF8, "$MFT", 4, nullptr), api::ERR_WRITE);
    EXPECT_EQ(Root()->Unlink(api::ENC_UTF8, "nothing", 7, nullptr), api::ERR_NOFILEEXISTS);
    EXPECT_EQ(Root()->Unlink(api::ENC_UTF8, "", 0, nullptr), api::ERR_INVALIDARG);
    EXPECT_TRUE(Has("Can't delete not empty directory r="));

    // A closed file goes at once with its clusters and record.
    EXPECT_EQ(d1->Unlink(api::ENC_UTF8, "gone.bin", 8, nullptr), api::OK);
    FSObjectInfo info{};
    EXPECT_EQ(d1->GetObjectInfo(api::ENC_UTF8, "gone.bin", 8, &info), api::ERR_NOFILEEXISTS);
    EXPECT_GT(vol->GetClusterBitmap()->GetFreeCount(), freeBefore);
    EXPECT_TRUE(vol->GetMftBitmap()->IsFree(goneRecord, 1));
    // An empty directory goes too.
    ASSERT_EQ(sub->Unlink(api::ENC_UTF8, "inner", 5, nullptr), api::OK);
    EXPECT_EQ(d1->Unlink(api::ENC_UTF8, "sub", 3, sub), api::OK);
    // The object outlives its name: sub was open while it was unlinked and must still be closed.
    EXPECT_EQ(CloseObject(sub), api::OK);

    // Move and rename; a change of case only is no rename; taken names are refused.
    EXPECT_EQ(d1->Rename(api::ENC_UTF8, "a.txt", 5, nullptr, d2, "b.txt", 5), api::OK);
    EXPECT_EQ(d1->GetObjectInfo(api::ENC_UTF8, "a.txt", 5, &info), api::ERR_NOFILEEXISTS);
    ASSERT_EQ(d2->GetObjectInfo(api::ENC_UTF8, "b.txt", 5, &info), api::OK);
    // Reports success, yet the old spelling stays: the tool listings at the end search for "b.txt"
    // with regard to case.
    EXPECT_EQ(d2->Rename(api::ENC_UTF8, "b.txt", 5, nullptr, d2, "B.TXT", 5), api::OK);
    ASSERT_EQ(MakeFile(d2, "c.txt", nullptr), api::OK);
    // "C.txt" clashes with "c.txt", as case doesn't count. The refusal must leave b.txt in place,
    // since it is looked for at the end.
    EXPECT_EQ(d2->Rename(api::ENC_UTF8, "b.txt", 5, nullptr, d2, "C.txt", 5), api::ERR_ALREADYEXISTS);
    EXPECT_EQ(d2->Rename(api::ENC_UTF8, "c.txt", 5, nullptr, Root(), "moved.txt", 9), api::OK);

    // A short name makes a Win32/DOS pair; unlinking the long name takes both.
    CFile* longFile = nullptr;
    ASSERT_EQ(MakeFile(d2, "Long File Name.txt", &longFile), api::OK);
    const uint16_t shortName[] = {'L', 'O', 'N', 'G', 'F', 'I', '~', '1', '.', 'T', 'X', 'T'};
    const uint16_t firstShort[] = {'F', 'I', 'R', 'S', 'T', '.', 'T', 'X', 'T'};
    // The file object's own slot, then the directory's, which replaces it.
    ASSERT_EQ(static_cast<CFileNtfs*>(longFile)->SetShortName(firstShort, 9, static_cast<CDirNtfs*>(d2)), api::OK);
    {
        uint8_t encoding = 0;
        uint64_t shown = 0;
        // The query for the short name returns the nine characters of FIRST.TXT, so the open file
        // object already knows it before anything is reopened.
        EXPECT_NE(longFile->GetNameRef(&encoding, true, &shown), nullptr);
        EXPECT_EQ(shown, 9u);
        uint64_t found = 0;
        EXPECT_EQ(d2->GetIdByName(api::ENC_UTF8, "FIRST.TXT", 9, &found, 0), api::OK);
    }
    ASSERT_EQ(static_cast<CDirNtfs*>(d2)->SetShortName(longFile, shortName, 12), api::OK);
    {
        uint64_t found = 0;
        // A file keeps one short name at a time, so setting the second one must take the first out
        // of the directory index.
        EXPECT_EQ(d2->GetIdByName(api::ENC_UTF8, "FIRST.TXT", 9, &found, 0), api::ERR_NOFILEEXISTS);
    }
    EXPECT_EQ(static_cast<CDirNtfs*>(d2)->SetShortName(longFile, shortName, 12), api::OK); // nothing changes
    // A short name has at most 8 + 1 + 3 = 12 characters, so a length of 13 is refused.
    EXPECT_EQ(static_cast<CDirNtfs*>(d2)->SetShortName(longFile, shortName, 13), api::ERR_NAMETOOLONG);
    const auto longRecord = static_cast<uint32_t>(longFile->GetId());
    EXPECT_EQ(d2->CloseFile(longFile), api::OK);
    uint64_t id = 0;
    ASSERT_EQ(d2->GetIdByName(api::ENC_UTF8, "LONGFI~1.TXT", 12, &id, 0), api::OK);
    EXPECT_EQ(uint32_t(id), longRecord);
    ASSERT_EQ(MakeFile(d2, "Pair Gone.txt", &longFile), api::OK);
    const uint16_t pairShort[] = {'P', 'A', 'I', 'R', 'G', 'O', '~', '1', '.', 'T', 'X', 'T'};
    ASSERT_EQ(static_cast<CDirNtfs*>(d2)->SetShortName(longFile, pairShort, 12), api::OK);
    EXPECT_EQ(d2->CloseFile(longFile), api::OK);
    EXPECT_EQ(d2->Unlink(api::ENC_UTF8, "Pair Gone.txt", 13, nullptr), api::OK);
    EXPECT_EQ(d2->GetIdByName(api::ENC_UTF8, "PAIRGO~1.TXT", 12, &id, 0), api::ERR_NOFILEEXISTS);

    // An entry whose record was freed behind its back is deleted when met.
    ASSERT_EQ(MakeFile(d2, "stale", nullptr), api::OK);
    ASSERT_EQ(d2->GetIdByName(api::ENC_UTF8, "stale", 5, &id, 0), api::OK);
    {
        // Clears the in-use flag in the record header alone. The directory entry and the bit in
        // the MFT bitmap stay as they were, which leaves an entry pointing at a dead record. The
        // record may come without its buffer, so it is loaded if needed, and the reference is
        // given back with Release().
        CFileRecord* r = vol->GetFileRecord(uint32_t(id));
        ASSERT_NE(r, nullptr);
        if (!r->GetBase()->GetBuffer()) {
            ASSERT_EQ(r->Load(uint32_t(id)), api::OK);
        }
        uint8_t* b = r->GetBase()->GetBuffer();
        NtfsPut16(b + NTFS_REC_FLAGS, uint16_t(NtfsGet16(b + NTFS_REC_FLAGS) & ~NTFS_REC_IN_USE));
        // The change is made in the buffer, so the record is marked dirty before Write() to have
        // it reach the disk.
        r->GetBase()->SetDirty();
        ASSERT_EQ(r->GetBase()->Write(), api::OK);
        r->Release();
    }
    EXPECT_EQ(d2->GetObjectInfo(api::ENC_UTF8, "stale", 5, &info), api::OK); // the entry alone is still there
    CFSObject* object = nullptr;
    // Opening needs the record and not just the entry, so this is where the mismatch is noticed.
    // The call fails, but it also removes the entry and frees the record's bit in the bitmap, as
    // the next checks show.
    EXPECT_EQ(d2->Open(api::ENC_UTF8, "stale", 5, &object), api::ERR_NOFILEEXISTS);
    EXPECT_TRUE(Has("**** orphan directory entry") && Has("Deleting orphan directory entry") &&
                Has("Mark MFT record"));
    EXPECT_EQ(d2->GetObjectInfo(api::ENC_UTF8, "stale", 5, &info), api::ERR_NOFILEEXISTS);
    EXPECT_TRUE(vol->GetMftBitmap()->IsFree(uint32_t(id), 1));
    EXPECT_EQ(Root()->CloseDir(d1), api::OK);
    EXPECT_EQ(Root()->CloseDir(d2), api::OK);
    Unmount();

    int rc = 0;
    // With -n ntfsfix only reports and writes nothing, so the later tools still see what our mount
    // left.
    const std::string fixed = Tool("ntfsfix -n " + Quote(path), &rc);
    EXPECT_EQ(rc, 0) << fixed;
    const std::string listed = Tool("ntfsls -f -R -a " + Quote(path), &rc); // dirty: the stale entry was repaired
    EXPECT_EQ(rc, 0) << listed;
    // The -x option lists DOS names, which shows that the short name is stored as one and not as
    // an ordinary second name.
    EXPECT_NE(Tool("ntfsls -f -x -p /d2 " + Quote(path)).find("LONGFI~1.TXT"), std::string::npos);
    for (const char* name : {"b.txt", "moved.txt", "Long File Name.txt"}) {
        EXPECT_NE(listed.find(name), std::string::npos) << name << "\n" << listed;
    }
    // These are plain substring searches over the whole listing, so a name kept on the volume must
    // not contain one of them. "c.txt" is absent because that file is now moved.txt.
    for (const char* name : {"gone.bin", "a.txt", "sub", "inner", "c.txt", "Pair Gone", "PAIRGO~1", "stale"}) {
        EXPECT_EQ(listed.find(name), std::string::npos) << name << "\n" << listed;
    }
    const std::string fls = Tool("fls -r -p " + Quote(path), &rc);
    EXPECT_EQ(rc, 0) << fls;
    EXPECT_TRUE(std::regex_search(fls, std::regex(R"(r/r \d+-128-\d+:\td2/b\.txt)"))) << fls;
    EXPECT_TRUE(std::regex_search(fls, std::regex(R"(r/r \d+-128-\d+:\tmoved\.txt)"))) << fls;
    const std::string istat = Tool("istat " + Quote(path) + " " + std::to_string(longRecord), &rc);
    EXPECT_NE(istat.find("LONGFI~1.TXT"), std::string::npos) << istat;
    EXPECT_NE(istat.find("Long File Name.txt"), std::string::npos) << istat;
}

} // namespace

namespace {

using namespace VORN;
using testsupport::Quote;

// A directory switched to compressed keeps the state on disk (its root flag,
// its attribute, its parent's entry) and passes it to new files.
TEST_F(NtfsDirChange, CompressedDirectoryPassesItsStateOn) {
    if (!testsupport::HaveTool("istat")) GTEST_SKIP() << "istat is not installed";
    Mount();
    CDir* packed = nullptr;
    ASSERT_EQ(MakeDir(Root(), "packed", &packed), api::OK);
    // The state is set while the directory is still empty and before "inside" is made, because the
    // file takes it over at its creation.
    ASSERT_EQ(static_cast<CDirNtfs*>(packed)->CompressTree(1, 0, nullptr, nullptr, true), api::OK);
    CFile* file = nullptr;
    ASSERT_EQ(MakeFile(packed, "inside", &file), api::OK);
    FSObjectInfo info{};
    ASSERT_EQ(file->GetInfo(&info), api::OK);
    // 0x820 is the compressed bit 0x800, tested alone further down, together with 0x20. Comparing
    // for equality also rules out any other flag.
    EXPECT_EQ(info.fsFlags, 0x820u);
    // 0x80 is the data attribute, searched without a name. Its header must carry the compressed
    // flag itself, since the file's own flags wouldn't prove that the data attribute was created
    // that way.
    const uint8_t* data = static_cast<CFileNtfs*>(file)->GetRecord()->FindAttribute(nullptr, nullptr, 0x80, nullptr, 0,
                                                                                  nullptr, nullptr);
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(NtfsGet16(data + NTFS_AH_FLAGS), NTFS_ATTR_COMPRESSED);
    // Both record numbers are saved while the objects are open, as istat needs them after the
    // unmount.
    const auto fileRecord = static_cast<uint32_t>(file->GetId()), dirRecord = static_cast<uint32_t>(packed->GetId());
    EXPECT_EQ(packed->CloseFile(file), api::OK);
    // The root's entry of the directory carries the compressed attribute too.
    ASSERT_EQ(Root()->GetObjectInfo(api::ENC_UTF8, "packed", 6, &info), api::OK);
    EXPECT_TRUE(info.fsFlags & 0x800) << std::hex << info.fsFlags;
    EXPECT_EQ(Root()->CloseDir(packed), api::OK);
    Unmount();
    ExpectClean();
    int rc = 0;
    EXPECT_NE(Tool("istat " + Quote(path) + " " + std::to_string(fileRecord), &rc).find("Compressed"), std::string::npos);
    EXPECT_NE(Tool("istat " + Quote(path) + " " + std::to_string(dirRecord), &rc).find("Compressed"), std::string::npos);
}

} // namespace
