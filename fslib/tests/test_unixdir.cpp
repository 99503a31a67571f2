// Unix-family directories and enumerators on the tufs test file system.
#include <gtest/gtest.h>
#include <cstring>
#include "unix_test_fixture.h"

namespace {

using namespace unixtest;
using VORN::CDir;
using VORN::CFile;
using VORN::FSObjectInfo;

// Fixture for directory tests. SetUp mounts a volume and keeps its root directory, on which nearly
// all calls are made. MakeFile and MakeLink hand back ids and leave nothing for the caller to
// close, while MakeDir hands back an open directory. This matters to the tests that end by
// checking HasOpenChildren.
class UnixDir : public TufsTest {
protected:
    void SetUp() override {
        fs = Mount();
        root = fs->Root();
    }
    // The id is read before CloseFile, because f must not be used afterwards. EXPECT does not stop
    // the function when creation fails, so the null checks are needed, and the id is then 0.
    uint64_t MakeFile(CDir* in, const char* name) {
        CFile* f = nullptr;
        EXPECT_EQ(in->CreateFile(api::ENC_UTF8, name, std::strlen(name), &f), api::OK) << name;
        const uint64_t id = f ? f->GetId() : 0;
        if (f) {
            EXPECT_EQ(in->CloseFile(f), api::OK);
        }
        return id;
    }
    // The directory is returned open. The caller ends it with Flush(1), or with CloseDir on its
    // parent, and must not use the pointer after that.
    CDir* MakeDir(CDir* in, const char* name) {
        CDir* d = nullptr;
        EXPECT_EQ(in->CreateDir(api::ENC_UTF8, name, std::strlen(name), &d), api::OK) << name;
        return d;
    }
    // The target is stored as text and need not exist when the link is made: a later test links
    // "self" to itself.
    uint64_t MakeLink(CDir* in, const char* name, const char* target) {
        uint64_t id = 0;
        EXPECT_EQ(in->CreateSymlink(api::ENC_UTF8, name, std::strlen(name), target, std::strlen(target), &id),
                  api::OK)
            << name;
        return id;
    }
    // The last argument, 1, asks for links to be followed. With 0, as in the chain test below, the
    // same call gives the link's own id.
    api::status_t Follow(CDir* in, const char* name, uint64_t* id) {
        return in->GetIdByName(api::ENC_UTF8, name, std::strlen(name), id, 1);
    }
    TFs* fs = nullptr;
    TDir* root = nullptr;
};

// The length is checked first: 0 and 256 bytes are both answered with ERR_NAMETOOLONG, and the
// look-up counter stays where it was.
TEST_F(UnixDir, NamesOfNoOrTooManyBytesAreRefusedBeforeALookUp) {
    const std::string tooLong(256, 'n');
    VORN::CFSObject* out = nullptr;
    const int before = root->lookups;
    EXPECT_EQ(root->Open(api::ENC_UTF8, tooLong.c_str(), 256, &out), api::ERR_NAMETOOLONG);
    EXPECT_EQ(root->Open(api::ENC_UTF8, "", 0, &out), api::ERR_NAMETOOLONG);
    EXPECT_EQ(root->lookups, before);
    // The counterpart with a valid length: this name does reach the look-up, so the counter moves
    // by exactly one. It proves that the counter would have shown a look-up for the refused names.
    EXPECT_EQ(root->Open(api::ENC_UTF8, "absent", 6, &out), api::ERR_NOFILEEXISTS);
    EXPECT_EQ(root->lookups, before + 1);
}

TEST_F(UnixDir, CreationModesTakeTheUmaskAway) {
    struct Case {
        const char* name;
        int kind; // 0 dir, 1 file, 2 link
        // The expected mode is the type bits (04, 010 or 012 in front) over 0755. None of the bits
        // of umask 022 is left in 0755; the volume tests read that umask as 18 decimal.
        uint16_t mode;
    } cases[] = {{"d", 0, 040755}, {"f", 1, 0100755}, {"l", 2, 0120755}};
    for (const Case& c : cases) {
        if (c.kind == 0) {
            // Flush(1) also closes the directory here, so the pointer from MakeDir is not kept.
            EXPECT_EQ(MakeDir(root, c.name)->Flush(1), api::OK);
        }
        if (c.kind == 1) MakeFile(root, c.name);
        if (c.kind == 2) MakeLink(root, c.name, "f");
        // The mode is checked twice: as the test directory recorded it at creation, and as it
        // reads back through a look-up by name.
        EXPECT_EQ(root->lastMode, c.mode) << c.name;
        FSObjectInfo info{};
        // Length 1 fits because each name in the table is a single letter.
        ASSERT_EQ(root->GetObjectInfo(api::ENC_UTF8, c.name, 1, &info), api::OK);
        EXPECT_EQ(info.mode, c.mode) << c.name;
    }
    EXPECT_TRUE(Logged("Create dir in id=1"));
    EXPECT_TRUE(Logged("Create file in id=1"));
    EXPECT_TRUE(Logged("Create symlink to 'f'"));
}

TEST_F(UnixDir, OpenChecksTheKind) {
    MakeFile(root, "file");
    EXPECT_EQ(MakeDir(root, "dir")->Flush(1), api::OK);
    CDir* d = nullptr;
    CFile* f = nullptr;
    // An object of the wrong kind is reported as absent, not with a code of its own. The name
    // exists, so the open has to notice the kind and give the object back.
    EXPECT_EQ(root->OpenDir(api::ENC_UTF8, "file", 4, &d), api::ERR_NOFILEEXISTS);
    EXPECT_EQ(root->OpenFile(api::ENC_UTF8, "dir", 3, &f), api::ERR_NOFILEEXISTS);
    EXPECT_EQ(root->SetObjectInfo(api::ENC_UTF8, "dir", 3, nullptr, 0), api::ERR_NOFILEEXISTS);
    // The refused calls must leave no object open under the root.
    EXPECT_FALSE(root->HasOpenChildren());
    FSObjectInfo info{};
    VORN::CFSObject* o = nullptr;
    // OpenEx takes either kind and fills the information in the same call, so the caller can tell
    // from it what was opened.
    ASSERT_EQ(root->OpenEx(api::ENC_UTF8, u8"dir", 3, &o, &info), api::OK);
    EXPECT_TRUE(info.attributes & VORN::FS_ATTR_DIRECTORY);
    EXPECT_EQ(o->GetKind(), VORN::FS_KIND_DIR);
    EXPECT_EQ(o->GetParentId(0), 1u);
    // The length passed with this name counts 16-bit units, not bytes: 4 for "file".
    const char16_t wide[] = u"file";
    ASSERT_EQ(root->OpenFile(api::ENC_UTF16, wide, 4, &f), api::OK); // looked up in its own encoding
    EXPECT_EQ(root->CloseFile(f), api::OK);
    EXPECT_EQ(o->Flush(1), api::OK);
}

// Builds l1 -> target, l2 -> l1 and so on up to l7. Following l6 passes six links (l6 to l1) and
// arrives at the file. Following l7 would pass seven and is refused, so six is the limit.
TEST_F(UnixDir, SixChainedLinksResolveASeventhFails) {
    const uint64_t target = MakeFile(root, "target");
    MakeLink(root, "l1", "target");
    // Four bytes hold the longest name, "l7", with its terminator.
    char name[4], prev[4];
    for (int i = 2; i <= 7; ++i) {
        std::snprintf(name, sizeof(name), "l%d", i);
        std::snprintf(prev, sizeof(prev), "l%d", i - 1);
        MakeLink(root, name, prev);
    }
    uint64_t id = 0;
    ASSERT_EQ(Follow(root, "l6", &id), api::OK);
    EXPECT_EQ(id, target);
    // A chain that is too long gives ERR_NOTSYMLINK, the code that GetLinkInfo gives for an object
    // that is no link. A caller cannot tell the two apart by the code alone.
    EXPECT_EQ(Follow(root, "l7", &id), api::ERR_NOTSYMLINK);
    MakeLink(root, "self", "self");
    // The same limit ends a link that points to itself, so a loop needs no detection of its own to
    // come back with an error.
    EXPECT_EQ(Follow(root, "self", &id), api::ERR_NOTSYMLINK);
    EXPECT_EQ(root->GetLinkInfo(api::ENC_UTF8, "l6", 2), api::OK);
    EXPECT_EQ(root->GetLinkInfo(api::ENC_UTF8, "target", 6), api::ERR_NOTSYMLINK);
    // Without the follow flag the link's own id.
    const uint64_t l1 = MakeLink(root, "plain", "target");
    ASSERT_EQ(root->GetIdByName(api::ENC_UTF8, "plain", 5, &id, 0), api::OK);
    EXPECT_EQ(id, l1);
    // Following must close the objects it opened on the way, after success and after failure
    // alike.
    EXPECT_FALSE(root->HasOpenChildren());
}

TEST_F(UnixDir, ResolvePathOpensTheWayAndLooksTheLastUp) {
    CDir* a = MakeDir(root, "a");
    CDir* b = MakeDir(a, "b");
    const uint64_t c = MakeFile(b, "c");
    const uint64_t bId = b->GetId();
    // With a and b closed, ResolvePath has to open them itself, and the later checks on open
    // children count only what it opened.
    ASSERT_EQ(a->Flush(1), api::OK); // closes b too
    FSObjectInfo info{};
    VORN::CUnixDir* first = nullptr;
    VORN::CUnixDir* last = nullptr;
    const char path[] = "/a/b/c";
    // For "/a/b/c" the directories a and b are opened and stay open: first is a, the top of the
    // opened chain, and last is b, which holds the final name. The file c is only looked up, and
    // its data goes into info.
    ASSERT_EQ(root->ResolvePath(path, 6, &info, &first, &last), api::OK);
    EXPECT_EQ(info.id, c);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(std::string(static_cast<const char*>(first->GetNameRef(nullptr, false, nullptr))), "a");
    EXPECT_EQ(last->GetId(), bId);
    // A single component is looked up here; nothing is opened.
    VORN::CUnixDir* first2 = nullptr;
    VORN::CUnixDir* last2 = nullptr;
    ASSERT_EQ(last->ResolvePath("c", 1, &info, &first2, &last2), api::OK);
    EXPECT_EQ(first2, nullptr);
    EXPECT_EQ(last2, last);
    // Closing first is enough, because b is an open child of a and goes with it. From here on last
    // and last2 must not be used.
    EXPECT_EQ(first->Flush(1), api::OK);
    EXPECT_FALSE(root->HasOpenChildren());
    // Both output pointers are required, since the caller needs first to close what was opened.
    EXPECT_EQ(root->ResolvePath(path, 6, &info, nullptr, &last), api::ERR_INVALIDARG);
    // The look-up fails at x, after a has been opened. On failure ResolvePath must close a itself,
    // which the next check confirms.
    EXPECT_EQ(root->ResolvePath("/a/x/c", 6, &info, &first, &last), api::ERR_NOFILEEXISTS);
    EXPECT_FALSE(root->HasOpenChildren());
}

// A relative target is resolved in the directory that holds the link, also
// when an earlier link of the chain led there.
TEST_F(UnixDir, RelativeTargetsResolveWhereTheLinkLives) {
    CDir* a = MakeDir(root, "a");
    const uint64_t c = MakeFile(a, "c");
    MakeLink(a, "rel", "c");
    // Closed here, so that following the link has to open the directory itself, and the last check
    // can show that it was closed again.
    ASSERT_EQ(a->Flush(1), api::OK);
    // toRel leads to /a/rel, whose target is the bare name "c". The root has no "c", so the
    // look-up succeeds only if it takes place in /a.
    MakeLink(root, "toRel", "/a/rel");
    uint64_t id = 0;
    ASSERT_EQ(Follow(root, "toRel", &id), api::OK);
    EXPECT_EQ(id, c);
    EXPECT_FALSE(root->HasOpenChildren());
}

TEST_F(UnixDir, HardLinksShareTheInode) {
    // Without an open file there is no inode to link to, so null is refused as an argument.
    EXPECT_EQ(root->CreateLink(nullptr, api::ENC_UTF8, "h", 1), api::ERR_INVALIDARG);
    CFile* f = nullptr;
    ASSERT_EQ(root->CreateFile(api::ENC_UTF8, "orig", 4, &f), api::OK);
    ASSERT_EQ(root->CreateLink(f, api::ENC_UTF8, "hard", 4), api::OK);
    // Read before CloseFile, after which f must not be used.
    const uint64_t id = f->GetId();
    EXPECT_EQ(root->CloseFile(f), api::OK);
    FSObjectInfo info{};
    ASSERT_EQ(root->GetObjectInfo(api::ENC_UTF8, "hard", 4, &info), api::OK);
    EXPECT_EQ(info.id, id);
    // One for "orig" and one for "hard".
    EXPECT_EQ(info.linkCount, 2);
    EXPECT_TRUE(Logged("Create hard link in id=1 for"));
}

TEST_F(UnixDir, EnumeratorMaskAndHash) {
    MakeFile(root, "one");
    MakeFile(root, "two");
    VORN::CEntryNumerator* raw = nullptr;
    // hashCalls is a static counter that other code may already have moved, so this test compares
    // differences and not totals.
    const int before = TEnum::hashCalls;
    // An enumerator opened this way matches every name and costs no hash, as the two checks after
    // it show.
    ASSERT_EQ(root->OpenEnumerator(&raw, 0), api::OK);
    auto* e = static_cast<TEnum*>(raw);
    EXPECT_TRUE(e->MatchesAll());
    EXPECT_EQ(TEnum::hashCalls, before);
    FSObjectInfo info{};
    int seen = 0;
    while (root->FindNext(e, &info) == api::OK) ++seen;
    // Only the two files are reported; there are no entries for "." and "..".
    EXPECT_EQ(seen, 2);

    struct Case {
        const char* mask;
        bool matchAll;
        // Hash calls that one Start should cost. Only the mask "*" alone gets by without: "*x"
        // contains a star too, yet it is hashed and does not match everything.
        int hashes;
    } cases[] = {{"*", true, 0}, {"*x", false, 1}, {"two", false, 1}, {"?", false, 1}};
    for (const Case& c : cases) {
        const int calls = TEnum::hashCalls;
        // Start is called again on the same enumerator. It replaces the mask and sets the position
        // back to 0, so no new object is needed for another search.
        ASSERT_EQ(e->Start(fs, root->GetInode(), api::ENC_UTF8, c.mask, std::strlen(c.mask), nullptr), api::OK);
        EXPECT_EQ(e->MatchesAll(), c.matchAll) << c.mask;
        EXPECT_EQ(TEnum::hashCalls - calls, c.hashes) << c.mask;
        EXPECT_EQ(e->GetEntryOffset(), 0u);
    }
    std::memset(&info, 0, sizeof(info));
    EXPECT_EQ(root->FindNext(e, &info), api::ERR_NOFILEEXISTS); // tufs matches masks exactly: no "?" here
    const std::string tooLong(256, 'm');
    // A refused Start must leave the enumerator as it was. The same pointer and the same text "?",
    // set by the last round of the loop, show that the old mask was neither freed nor overwritten.
    const uint8_t* kept = e->GetMask();
    EXPECT_EQ(e->Start(fs, root->GetInode(), api::ENC_UTF8, tooLong.c_str(), 256, nullptr), api::ERR_NAMETOOLONG);
    EXPECT_EQ(e->Start(fs, root->GetInode(), api::ENC_UTF8, "", 0, nullptr), api::ERR_NAMETOOLONG);
    EXPECT_EQ(e->GetMask(), kept);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(e->GetMask()), e->GetMaskLength()), "?");
    const char16_t wide[] = u"two";
    ASSERT_EQ(e->Start(fs, root->GetInode(), api::ENC_UTF16, wide, 3, nullptr), api::OK);
    // The mask came in as three 16-bit units and is kept as bytes in UTF-8, so it can be compared
    // with the names stored on the volume.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(e->GetMask()), e->GetMaskLength()), "two");
    ASSERT_EQ(root->FindNext(e, &info), api::OK);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(info.LongNameBytes()), info.longNameLength), "two");
    EXPECT_EQ(root->FindNext(e, &info), api::ERR_NOFILEEXISTS);
    // The enumerator belongs to the caller, who must destroy it.
    e->Destroy();
}

TEST_F(UnixDir, DestroyingADirectoryClosesItsOpenChildren) {
    CDir* d = MakeDir(root, "d");
    CFile* f1 = nullptr;
    CFile* f2 = nullptr;
    ASSERT_EQ(d->CreateFile(api::ENC_UTF8, "f1", 2, &f1), api::OK);
    ASSERT_EQ(d->CreateFile(api::ENC_UTF8, "f2", 2, &f2), api::OK);
    CDir* sub = MakeDir(d, "sub");
    // The ids are copied now because the four objects are gone once d is closed.
    const uint64_t ids[] = {d->GetId(), sub->GetId(), f1->GetId(), f2->GetId()};
    // The list is static and may still hold ids from earlier work.
    TDir::destroyedIds.clear();
    ASSERT_EQ(root->CloseDir(d), api::OK);
    // The list takes in directories, d before its child sub. The files do not appear in it; they
    // are covered by the cache check below.
    EXPECT_EQ(TDir::destroyedIds, (std::vector<uint64_t>{ids[0], ids[1]}));
    EXPECT_FALSE(root->HasOpenChildren());
    for (uint64_t id : ids) {
        VORN::ICacheable* e = nullptr;
        // Find may hand back an entry with another key, so a non-null result alone does not mean
        // that the inode is still cached. The key has to be compared as well.
        fs->Sb()->GetInodeCache()->Find(id, &e);
        EXPECT_TRUE(!e || e->GetCacheKey() != id) << id; // every reference was given back
    }
}

// A relative target is not followed here: rel comes back as the link itself although following was
// asked for, and the call still succeeds. Callers must look at the mode to see whether they got a
// link.
TEST_F(UnixDir, OpenByIdFollowsOnlyAbsoluteTargets) {
    CDir* a = MakeDir(root, "a");
    const uint64_t c = MakeFile(a, "c");
    ASSERT_EQ(a->Flush(1), api::OK);
    const uint64_t abs = MakeLink(root, "abs", "/a/c");
    const uint64_t rel = MakeLink(root, "rel", "a/c");
    struct Case {
        uint64_t id;
        uint32_t follow;
        uint64_t finalId;
        uint16_t mode;
    } cases[] = {{abs, 1, c, 0100755}, {abs, 0, abs, 0120755}, {rel, 1, rel, 0120755}};
    for (const Case& t : cases) {
        uint64_t id = t.id;
        uint16_t mode = 0;
        VORN::CUnixInode* inode = nullptr;
        ASSERT_EQ(fs->OpenById(&id, t.follow, &mode, &inode), api::OK);
        EXPECT_EQ(id, t.finalId);
        EXPECT_EQ(mode, t.mode);
        EXPECT_EQ(inode->GetId(), t.finalId);
        // The caller gets exactly one reference and has to release it. The count after the release
        // shows that the inodes passed on the way were given back too.
        EXPECT_EQ(inode->References(), 1);
        inode->Release();
        EXPECT_EQ(fs->Sb()->GetInodeCache()->Count(), 1u) << "only the root's inode stays";
    }
    // As an object: a directory or a file bound to the id, open under the root.
    uint64_t id = abs;
    uint16_t mode = 0;
    VORN::CFSObject* object = nullptr;
    // The type of the last argument picks this overload, which gives an open object instead of an
    // inode. It must be closed, here with Flush(1).
    ASSERT_EQ(fs->OpenById(&id, 1, &mode, &object), api::OK);
    EXPECT_EQ(object->GetId(), c);
    EXPECT_EQ(object->GetKind(), VORN::FS_KIND_FILE);
    EXPECT_TRUE(fs->IsOpenObject(object));
    EXPECT_EQ(object->Flush(1), api::OK);
    id = 999;
    EXPECT_NE(fs->OpenById(&id, 0, &mode, &object), api::OK);
}

TEST_F(UnixDir, ReadLinkByNameAndDotNames) {
    MakeLink(root, "l", "some/where");
    char buf[32] = {};
    uint64_t n = 0;
    ASSERT_EQ(root->ReadLinkByName(api::ENC_UTF8, "l", 1, buf, sizeof(buf), &n), api::OK);
    // Built from the returned length, so the test does not depend on a terminator in the buffer.
    EXPECT_EQ(std::string(buf, n), "some/where");
    EXPECT_FALSE(root->HasOpenChildren());
    FSObjectInfo info{};
    struct Case {
        // With 2 the name is written as 16-bit units, otherwise as bytes. The value 3 checks that
        // a lone dot in another encoding counts as neither dot name.
        uint8_t encoding;
        std::u16string name;
        bool dot, dotdot;
    } cases[] = {{1, u".", true, false}, {1, u"..", false, true}, {2, u".", true, false},
                 {2, u"..", false, true}, {1, u"...", false, false}, {3, u".", false, false}};
    for (const Case& c : cases) {
        // Clears the name of the previous case, so that no old characters lie behind a shorter
        // one.
        std::memset(&info, 0, sizeof(info));
        info.longNameEncoding = c.encoding;
        info.longNameLength = uint16_t(c.name.size());
        for (size_t i = 0; i < c.name.size(); ++i) {
            if (c.encoding == 2)
                info.longName[i] = c.name[i];
            else
                info.LongNameBytes()[i] = uint8_t(c.name[i]);
        }
        EXPECT_EQ(VORN::IsDotName(&info), c.dot);
        EXPECT_EQ(VORN::IsDotDotName(&info), c.dotdot);
    }
    EXPECT_EQ(root->GetSubDirAndFilesCount(nullptr, nullptr, nullptr), api::ERR_NOTSUPPORTED);
}

// Each round mounts a new volume and lets one later allocation fail, at a point one further on
// than in the round before. The calls may succeed or fail; what counts is that nothing stays
// allocated.
TEST_F(UnixDir, EveryAllocationFailureIsAnsweredWithoutLeak) {
    for (uint64_t failAt = 1; failAt < 80; ++failAt) {
        FailingMemory local;
        // The string manager takes local.inner and not local, which keeps its memory out of the
        // count checked at the end.
        core::StringManager lsm{&local.inner, nullptr};
        RamDevice d(256 * 1024);
        Format(d, 1024, 256, 32);
        TFs* v = TFs::Create(&local, &lsm, &time, nullptr);
        api::IDeviceRWBlock* list[1] = {&d};
        ASSERT_EQ(v->Init(list, 1, 0, nullptr), api::OK);
        // Set after Init and counted from the allocations made so far, so the mount succeeds and
        // the failure falls into the directory work.
        local.failAt = local.allocations + failAt;
        CDir* sub = nullptr;
        if (v->Root()->CreateDir(api::ENC_UTF8, "s", 1, &sub) == api::OK) {
            CFile* f = nullptr;
            if (sub->CreateFile(api::ENC_UTF8, "f", 1, &f) == api::OK) (void)sub->CloseFile(f);
            uint64_t id = 0;
            (void)sub->CreateSymlink(api::ENC_UTF8, "l", 1, "/s/f", 4, &id);
            (void)sub->GetIdByName(api::ENC_UTF8, "l", 1, &id, 1);
            VORN::CEntryNumerator* e = nullptr;
            if (sub->OpenEnumerator(&e, 0) == api::OK) e->Destroy();
            (void)v->Root()->CloseDir(sub);
        }
        // Destroyed here and not left to the fixture, because local and d end with this round and
        // the count must be read after the volume is gone.
        v->Destroy();
        EXPECT_EQ(local.live, 0) << failAt;
    }
}

} // namespace
