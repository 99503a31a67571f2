/*
 * Checks the base behaviour of open file system objects: their names, their links to a parent,
 * walks over the open tree, and how they are closed. The fixture builds a small in-memory tree
 * with the directories a, a/b and d and the file a/f, and opens its root. Tests open children
 * through the root or link a Bare object below it with Init, and leave them open; TearDown closes
 * the tree and then expects the memory manager to be empty. Two plain tests at the end cover the
 * type names and the message sink that does nothing.
 */
#include <gtest/gtest.h>
#include <cstring>
#include <string>
#include <vector>
#include "capture_log.h"
#include "core/memmgr.h"
#include "core/strings.h"
#include "fslib/emptymessage.h"
#include "fslib/fsobject.h"
#include "memfs.h"

namespace {

using memfs::MemDir;
using memfs::MemFs;
using memfs::MemTree;
using VORN::CDir;
using VORN::CFile;
using VORN::CFSObject;
using VORN::FSObjectInfo;

// An object with nothing but the base behaviour.
class Bare final : public CFile {
public:
    explicit Bare(api::IMemoryManager* mm) : CFile(mm) {}
    ~Bare() = default;
    // The object hands its own memory back, so no pointer to it may be used after this call.
    void Destroy() override { Delete(this); }
    api::status_t SetObjInfo(const FSObjectInfo*, uint32_t) override { return api::OK; }
    uint64_t GetId() override { return 7; }
    // A nonzero release ends the object as part of the flush. The status is a constant and not a
    // member, so nothing is read from the object once it is gone.
    api::status_t Flush(uint32_t release) override {
        if (release) Destroy();
        return api::OK;
    }
    // Size and data calls are refused, which keeps Bare useful for names, links and info records
    // alone.
    api::status_t GetSize(uint64_t*, uint64_t*, uint64_t*) override { return api::ERR_NOTSUPPORTED; }
    api::status_t SetSize(const uint64_t*, const uint64_t*, const uint64_t*) override { return api::ERR_NOTSUPPORTED; }
    api::status_t Read(const uint64_t*, uint64_t*, void*, uint64_t) override { return api::ERR_NOTSUPPORTED; }
    api::status_t Write(const uint64_t*, uint64_t*, const void*, uint64_t) override { return api::ERR_NOTSUPPORTED; }
};

class Objects : public ::testing::Test {
protected:
    void SetUp() override {
        tree.AddPath("a/b");
        tree.AddPath("a/f", true);
        tree.AddPath("d");
        root = VORN::UMemBased<CFSObject>::New<MemDir>(&mm, &tree, &tree.root, nullptr, &sm);
        ASSERT_NE(root, nullptr);
    }
    // The order is children, root, loose objects, memory count. A test may leave linked objects
    // open, but one it takes out of the tree must be added to loose, or its bytes are still
    // counted at the end.
    void TearDown() override {
        root->CloseLostChildren(nullptr); // everything still linked below the root
        (void)VORN::CloseObject(root);
        for (CFSObject* o : loose) (void)VORN::CloseObject(o);
        api::MemoryStats st{};
        ASSERT_EQ(mm.GetStats(&st), api::OK);
        EXPECT_EQ(st.currentBytes, 0u);
    }
    // Linked below the root by its Init; TearDown closes it from there.
    Bare* NewBare() { return VORN::UMemBased<CFSObject>::New<Bare>(&mm); }
    // A failed open is recorded without ending the test, and the caller then gets whatever the
    // call left in d, which starts as null. The length passed on leaves out the NUL.
    CDir* Dir(CDir* parent, const char* name) {
        CDir* d = nullptr;
        EXPECT_EQ(parent->OpenDir(api::ENC_UTF8, name, std::strlen(name), &d), api::OK);
        return d;
    }
    CFile* File(CDir* parent, const char* name) {
        CFile* f = nullptr;
        EXPECT_EQ(parent->OpenFile(api::ENC_UTF8, name, std::strlen(name), &f), api::OK);
        return f;
    }
    // Matches a part of a line, over everything captured since the fixture was built. A check that
    // something was not logged must therefore come before the step that logs it.
    bool Logged(const std::string& text) const {
        for (const auto& l : cap.stream.lines)
            if (l.find(text) != std::string::npos) return true;
        return false;
    }

    // First member, so it is destroyed last, after the string manager built on it. TearDown
    // expects 0 bytes while sm still exists, so sm may not hold memory from mm at that point.
    core::TMemMgr mm{nullptr, 0};
    core::StringManager sm{&mm, nullptr};
    testsupport::CapturedLog cap{"obj", 0xFF};
    MemTree tree;
    MemDir* root = nullptr;
    std::vector<CFSObject*> loose; // objects no parent will close
};

// --- names ------------------------------------------------------------------------------------

TEST_F(Objects, InitChecksKindEncodingAndName) {
    struct Case {
        uint8_t encoding;
        const void* name;
        uint8_t kind;
        api::status_t status;
    };
    // One base encoding bit must be set: 3 is 1 and 2 together and fails, and so do 0 and 0x23.
    // The high bits 0x40 and 0x80 may be added, as in 0x41 and 0x82. Kinds 1 and 2 pass, 0 and 3
    // do not.
    const Case cases[] = {
        {1, "ab", 2, api::OK},      {2, u"ab", 2, api::OK},  {4, u"ab", 1, api::OK},
        {8, "ab", 2, api::OK},      {16, "ab", 2, api::OK},  {0x41, "ab", 2, api::OK},
        {0x82, u"ab", 2, api::OK},  {3, "ab", 2, api::ERR_UNKNOWNENCODING},
        {0, "ab", 2, api::ERR_UNKNOWNENCODING}, {0x23, "ab", 2, api::ERR_UNKNOWNENCODING},
        {1, nullptr, 2, api::ERR_INVALIDARG},    {1, "ab", 3, api::ERR_WRONGKIND},
        {1, "ab", 0, api::ERR_WRONGKIND},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(int(c.encoding) * 100 + c.kind);
        Bare* o = NewBare();
        ASSERT_EQ(o->Init(root, c.encoding, c.name, c.kind, 2, 0, nullptr, 0), c.status);
        // A wrong kind leaves the object without a parent, so the test has to destroy it. After
        // the other failures the object is already linked below the root and is closed in
        // TearDown.
        if (c.status == api::ERR_WRONGKIND) {
            EXPECT_EQ(o->GetParentDir(), nullptr); // refused before anything was stored
            o->Destroy();
        }
        if (c.status != api::OK) continue;
        uint8_t encoding = 0;
        uint64_t length = 0;
        const void* name = o->GetNameRef(&encoding, false, &length);
        EXPECT_EQ(encoding, c.encoding); // case bits travel with the name
        EXPECT_EQ(length, 2u);
        const uint32_t unit = VORN::FsNameUnitSize(c.encoding);
        EXPECT_EQ(std::memcmp(name, c.name, 2 * unit), 0);
        // The stored name ends in one zero unit: one byte at offset 2 for byte encodings, two
        // bytes at offset 4 for 16-bit ones.
        const uint8_t zero[2] = {};
        EXPECT_EQ(std::memcmp(static_cast<const uint8_t*>(name) + 2 * unit, zero, unit), 0);
    }
}

// The limits are 512 units for a long name and 12 for a short one. They fail in different ways: a
// long name that is too long gives an error and keeps the old name, while a bad short name is left
// out and the call still succeeds.
TEST_F(Objects, NameLengthLimits) {
    Bare* o = NewBare();
    const std::u16string n512(512, u'x'), n513(513, u'y');
    ASSERT_EQ(o->Init(root, 2, n512.c_str(), 2, 512, 1, "SHORTNAM.TXT", 12), api::OK);
    uint64_t length = 0;
    EXPECT_NE(o->GetNameRef(nullptr, true, &length), nullptr);
    EXPECT_EQ(length, 12u);
    EXPECT_EQ(o->SetLongName(2, n513.c_str(), 513), api::ERR_NAMETOOLONG);
    const void* kept = o->GetNameRef(nullptr, false, &length);
    EXPECT_EQ(length, 512u);
    // 512 units of two bytes each, so the whole old name is compared.
    EXPECT_EQ(std::memcmp(kept, n512.c_str(), 1024), 0);

    // A 13-unit short name (or one in an unknown encoding) is dropped without complaint.
    ASSERT_EQ(o->Init(root, 1, "long name", 2, 9, 1, "THIRTEENCHAR.", 13), api::OK);
    // The earlier SHORTNAM.TXT is gone as well: Init on an object that already has a short name
    // does not keep the old one when the new one is dropped.
    EXPECT_EQ(o->GetNameRef(nullptr, true, nullptr), nullptr);
    ASSERT_EQ(o->SetShortName(3, "A", 1), api::OK);
    EXPECT_EQ(o->GetNameRef(nullptr, true, nullptr), nullptr);
    EXPECT_EQ(o->GetName(true, nullptr, nullptr), nullptr);
}

// ERR_DECODE is how CompareName says that the names differ. Lengths count units of the caller's
// encoding, so the same name is 4 units in UTF-16 and 5 bytes in UTF-8, where the last letter
// takes two. An unknown encoding, a null name or a length of 0 is refused with a status of its
// own.
TEST_F(Objects, CompareNameIsExactAfterConversion) {
    Bare* o16 = NewBare();
    ASSERT_EQ(o16->Init(root, 2, u"abc\u00e9", 2, 4, 0, nullptr, 0), api::OK);
    struct Case {
        uint8_t encoding;
        const void* name;
        uint64_t length;
        api::status_t status;
    };
    const Case cases[] = {
        {2, u"abc\u00e9", 4, api::OK},
        {0x42, u"abc\u00e9", 4, api::OK},
        {1, "abc\xc3\xa9", 5, api::OK},          // converted to UTF-16 first
        {2, u"abc", 3, api::ERR_DECODE},         // shorter
        {2, u"abc\u00e8", 4, api::ERR_DECODE},   // last unit differs
        {2, u"ABC\u00e9", 4, api::ERR_DECODE},   // case counts
        {2, u"abc", 0, api::ERR_INVALIDARG},
        {2, nullptr, 4, api::ERR_INVALIDARG},
        {5, u"abc", 3, api::ERR_UNKNOWNENCODING},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.length);
        EXPECT_EQ(o16->CompareName(&sm, c.encoding, c.name, c.length), c.status);
    }
}

// A directory and a file of the same name are open at once, so the selector decides: 0 finds the
// file, 1 the directory, and -1 takes either kind, here the file. The name may come in another
// encoding than the one stored.
TEST_F(Objects, FindOpenChildBySelector) {
    CDir* a = Dir(root, "a");
    Bare* fileA = NewBare();
    ASSERT_EQ(fileA->Init(root, 1, "a", 2, 1, 0, nullptr, 0), api::OK);
    EXPECT_EQ(root->FindOpenChild(&sm, 1, "a", 1, 0), fileA);
    EXPECT_EQ(root->FindOpenChild(&sm, 1, "a", 1, 1), a);
    EXPECT_EQ(root->FindOpenChild(&sm, 1, "a", 1, -1), fileA);
    EXPECT_EQ(root->FindOpenChild(&sm, 2, u"a", 1, 1), a);
    EXPECT_EQ(root->FindOpenChild(&sm, 1, "b", 1, -1), nullptr);
    EXPECT_EQ(root->OpenDir(1, "a", 1, &a), api::OK); // an open directory is handed out again
    EXPECT_EQ(a, root->FindOpenChild(&sm, 1, "a", 1, 1));
}

TEST_F(Objects, GetInfoCopiesNamesWithTheirNul) {
    Bare* o = NewBare();
    std::u16string n256(256, u'n');
    ASSERT_EQ(o->Init(root, 2, n256.c_str(), 2, 256, 1, "N~1", 3), api::OK);
    FSObjectInfo info;
    // Filling the record with 0xEE first shows which fields GetInfo really writes; a terminator
    // left out would read as 0xEEEE and not 0.
    std::memset(&info, 0xEE, sizeof(info));
    ASSERT_EQ(o->GetInfo(&info), api::OK);
    EXPECT_EQ(info.longNameEncoding, 2u);
    EXPECT_EQ(info.longNameLength, 256u);
    EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(info.longName), 256), n256);
    EXPECT_EQ(info.longName[256], 0u); // the whole field
    EXPECT_EQ(info.shortNameLength, 3u);
    EXPECT_STREQ(reinterpret_cast<const char*>(info.ShortNameBytes()), "N~1");

    // A longer UTF-16 name is cut to what the record holds.
    std::u16string n300(300, u'm');
    // The object keeps a name of up to 512 units, but the record has room for 256 and a NUL. 300
    // units are cut to 256 without an error, and the short name set earlier is still reported.
    ASSERT_EQ(o->SetLongName(2, n300.c_str(), 300), api::OK);
    std::memset(&info, 0xEE, sizeof(info));
    ASSERT_EQ(o->GetInfo(&info), api::OK);
    EXPECT_EQ(info.longNameLength, 256u);
    EXPECT_EQ(info.longName[256], 0u);
    EXPECT_EQ(info.shortNameEncoding, 1u);
}

// Slots that a file system need not fill fall into three groups. The list calls succeed with an
// empty result, reading a stream says that it does not exist, and the rest answer that they are
// not supported. The outputs start at 9 so that a written 0 can be told from an untouched value.
TEST_F(Objects, DefaultBodiesOfOptionalSlots) {
    Bare* o = NewBare();
    ASSERT_EQ(o->Init(root, 1, "x", 2, 1, 0, nullptr, 0), api::OK);
    uint64_t used = 9, n = 0, off = 0, len = 1;
    VORN::FsMapInfo map{};
    uint8_t flag = 9;
    char buf[4];
    EXPECT_EQ(o->ListStreams(buf, sizeof(buf), &used, &flag), api::OK);
    EXPECT_EQ(used, 0u);
    EXPECT_EQ(flag, 0u);
    used = 9;
    EXPECT_EQ(o->ListEa(buf, sizeof(buf), &used), api::OK);
    EXPECT_EQ(used, 0u);
    EXPECT_EQ(o->ReadStream(1, "s", 1, &off, buf, 1, &n), api::ERR_NOFILEEXISTS);
    const api::status_t unsupported[] = {
        o->WriteStream(1, "s", 1, &off, buf, 1, &n), o->DeleteStream(1, "s", 1),
        o->GetEa("e", 1, buf, sizeof(buf), &n),      o->SetEa("e", 1, buf, 1, 0),
        o->ReadLink(buf, sizeof(buf), &n),           o->GetMap(&off, &len, 0, &map),
        o->Allocate(&off, &len, 0, &map),
    };
    for (api::status_t st : unsupported) EXPECT_EQ(st, api::ERR_NOTSUPPORTED);
    // Index 0 asks for the parent the object is linked to. ~0 means that there is none, which is
    // the answer for a second parent and for the root itself.
    EXPECT_EQ(o->GetParentId(0), tree.root.id);
    EXPECT_EQ(o->GetParentId(1), ~0ull);
    EXPECT_EQ(root->GetParentId(0), ~0ull);
    EXPECT_EQ(root->QueryState(), 0u);
    EXPECT_EQ(root->CloseDir(nullptr), api::ERR_INVALIDARG);
    EXPECT_EQ(VORN::CloseObject(nullptr), api::ERR_INVALIDARG);
}

// --- the open tree ------------------------------------------------------------------------------

TEST_F(Objects, WalksOfTheOpenTree) {
    CDir* a = Dir(root, "a");
    CDir* b = Dir(a, "b");
    CDir* d = Dir(root, "d");
    CFile* f = File(a, "f");
    std::vector<CFSObject*> seen;
    // Returning 0 lets the walk go on; another value ends it and is handed back through stop.
    auto collect = [](CFSObject* o, void* ctx) -> uint8_t {
        static_cast<std::vector<CFSObject*>*>(ctx)->push_back(o);
        return 0;
    };
    uint8_t stop = 9;
    // The walk goes level by level. a and d lie directly below the root and d was opened later, so
    // the order is d, a and then b from the level below.
    EXPECT_EQ(root->ForEachOpenDir(collect, &seen, &stop), 3u);
    EXPECT_EQ(stop, 0u);
    EXPECT_EQ(seen, (std::vector<CFSObject*>{d, a, b})); // newest first, then one level down
    seen.clear();
    EXPECT_EQ(root->ForEachOpenFile(collect, &seen, &stop), 1u);
    EXPECT_EQ(seen, (std::vector<CFSObject*>{f}));
    auto stopAtFirst = [](CFSObject*, void*) -> uint8_t { return 5; };
    // The object at which the walk stops is counted too, so the answer is 1 and not 0.
    EXPECT_EQ(root->ForEachOpenDir(stopAtFirst, nullptr, &stop), 1u);
    EXPECT_EQ(stop, 5u);
    EXPECT_EQ(root->FlushOpenChildren(), api::OK);

    // Moving f relinks it from a to the root. This has to come before a lets go of its children,
    // or f would lose its parent as well and would need a place in loose.
    f->MoveTo(root);
    EXPECT_EQ(f->GetParentDir(), root);
    EXPECT_EQ(root->FirstOpenChild(VORN::FS_KIND_FILE), f);
    EXPECT_EQ(a->FirstOpenChild(VORN::FS_KIND_FILE), nullptr);

    a->DetachChildren();
    EXPECT_EQ(b->GetParentDir(), nullptr);
    EXPECT_EQ(a->FirstOpenChild(VORN::FS_KIND_DIR), nullptr);
    loose.push_back(b); // no parent closes it now
}

// The first output is a flag for an empty directory and the other two are counts. Directory a
// holds b and f, so it reports one of each. Null may be passed for the counts when the flag alone
// is wanted.
TEST_F(Objects, SubDirectoryAndFileCounts) {
    uint8_t empty = 9;
    uint64_t dirs = 9, files = 9;
    CDir* d = Dir(root, "d");
    ASSERT_EQ(d->GetSubDirAndFilesCount(&empty, &dirs, &files), api::OK);
    EXPECT_EQ(empty, 1u); // only "." and ".."
    EXPECT_EQ(dirs, 0u);
    EXPECT_EQ(files, 0u);
    CDir* a = Dir(root, "a");
    ASSERT_EQ(a->GetSubDirAndFilesCount(&empty, &dirs, &files), api::OK);
    EXPECT_EQ(empty, 0u);
    EXPECT_EQ(dirs, 1u);
    EXPECT_EQ(files, 1u);
    empty = 9;
    ASSERT_EQ(root->GetSubDirAndFilesCount(&empty, nullptr, nullptr), api::OK);
    EXPECT_EQ(empty, 0u);
}

// A directory's path ends in a slash and a file's does not. GetObjectPath returns the full length
// without the NUL even if the buffer is too small, and then writes nothing: "/a/f" has length 4,
// fits in 5 bytes and leaves a buffer of 4 untouched.
TEST_F(Objects, PathsForLogLines) {
    CDir* a = Dir(root, "a");
    CFile* f = File(a, "f");
    Bare* wide = NewBare();
    // Three UTF-16 units, as the second character is a surrogate pair. In UTF-8 they take 2 + 4
    // bytes, which with "/a/" makes the 9 expected below.
    ASSERT_EQ(wide->Init(a, 2, u"\u00e9\U0001F600", 2, 3, 0, nullptr, 0), api::OK);
    struct Case {
        CFSObject* object;
        uint64_t size;
        uint64_t length;
        const char* text; // null: nothing written
    };
    const Case cases[] = {
        {root, 8, 1, "/"},  {a, 8, 3, "/a/"},          {f, 8, 4, "/a/f"}, {f, 5, 4, "/a/f"},
        {f, 4, 4, nullptr}, {f, 1, 4, nullptr},        {wide, 16, 9, "/a/\xc3\xa9\xf0\x9f\x98\x80"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.length * 100 + c.size);
        char buf[16];
        std::memset(buf, '#', sizeof(buf));
        EXPECT_EQ(VORN::GetObjectPath(c.object, &sm, buf, c.size), c.length);
        if (c.text)
            EXPECT_STREQ(buf, c.text);
        else
            EXPECT_EQ(buf[0], '#');
    }

    auto* fs = static_cast<MemFs*>(MemFs::Factory<'A'>(&mm, &sm, nullptr, &cap.log));
    ASSERT_NE(fs, nullptr);
    EXPECT_STREQ(fs->ObjectNameToText(f), "/a/f");
    EXPECT_STREQ(fs->NameToText(reinterpret_cast<const uint16_t*>(u"h\u00e9llo"), 5, nullptr), "h\xc3\xa9llo");
    // No size is passed with a caller's buffer, so the caller must make it large enough. With null
    // the text comes back in a buffer that the test does not free.
    char mine[256];
    EXPECT_EQ(fs->NameToText(reinterpret_cast<const uint16_t*>(u"xy"), 2, mine), mine);
    EXPECT_STREQ(mine, "xy");
    const char* abc = "abc";
    // A UTF-8 name that ends in a NUL right after its length is returned as the same pointer, and
    // -1 means up to the NUL. With length 2 the next byte is 'c', so the pointer cannot serve as
    // the text and the result is empty. An unknown encoding gives an empty text too.
    EXPECT_EQ(VORN::NameToTextOrSelf(fs, 1, abc, -1), abc);
    EXPECT_EQ(VORN::NameToTextOrSelf(fs, 1, abc, 3), abc);
    EXPECT_STREQ(VORN::NameToTextOrSelf(fs, 1, abc, 2), "");
    EXPECT_STREQ(VORN::NameToTextOrSelf(fs, 2, u"w\u00e9", 2), "w\xc3\xa9");
    EXPECT_STREQ(VORN::NameToTextOrSelf(fs, 3, abc, 3), "");
    fs->Destroy();
}

// The counters are global and are cleared first. With nothing open below the root CloseAll skips
// the flush; with lost objects it closes them and flushes once. In both cases the root is dropped,
// so AttachRoot must run again before the file system is used further.
TEST_F(Objects, CloseAllClosesLostObjectsAndFlushesOnlyThen) {
    memfs::g_stats = {};
    auto* fs = static_cast<MemFs*>(MemFs::Factory<'A'>(&mm, &sm, nullptr, &cap.log));
    fs->AttachRoot(&tree);
    fs->CloseAll();
    EXPECT_EQ(memfs::g_stats.fsFlushCalls, 0);
    EXPECT_EQ(fs->GetRoot(), nullptr);
    EXPECT_TRUE(Logged("CloseAll: Fs "));
    EXPECT_FALSE(Logged("Close lost"));

    fs->AttachRoot(&tree);
    CDir* a = Dir(fs->GetRoot(), "a");
    (void)File(a, "f");
    // The extra reference must not keep the directory open: CloseAll closes it anyway and reports
    // the count in the log line.
    a->AddRef();
    fs->CloseAll();
    EXPECT_EQ(memfs::g_stats.fsFlushCalls, 1);
    EXPECT_TRUE(Logged("Close lost dir"));
    EXPECT_TRUE(Logged(", rf=1"));
    EXPECT_TRUE(Logged("Close lost file"));

    // The destructor closes whatever is still open.
    fs->AttachRoot(&tree);
    (void)Dir(fs->GetRoot(), "d");
    // Directory d is still open here. If the destructor missed it, the byte count in TearDown
    // would not be 0.
    fs->Destroy();
}

// --- vocabularies and the empty sink ------------------------------------------------------------------

TEST(FsTypes, DisplayAndLogNames) {
    struct Case {
        uint64_t bit;
        const char* display;
        const char* log;
    };
    // The value has to be a single known bit: 0x6 joins two known ones and gets the general log
    // name and no display name. Some types, such as 0x2000, have a log name of their own but no
    // display name.
    const Case cases[] = {
        {0x2, "NTFS", "vorn.ntfs"},     {0x4, "FAT16", "vorn.fat"},    {0x8, "FAT32", "vorn.fat"},
        {0x10, "EXFAT", "vorn.exfat"},  {0x20, "HFS+", "vorn.hfs"},    {0x40, "EXT2", "vorn.ext2"},
        {0x80, "LSWAP", "vorn.lswap"},  {0x200, "FAT12", "vorn.fat"},  {0x1000, "REFS3", "vorn.refs3"},
        {0x2000, nullptr, "vorn.xfs"},  {0x4000, "REFS1", "vorn.refs"}, {0x8000, nullptr, "vorn.btrfs"},
        {0x10000, nullptr, "vorn.apfs"}, {0x200000, nullptr, "vorn.isofs"}, {0x100, nullptr, "vorn"},
        {0x1, nullptr, "vorn"},         {0x6, nullptr, "vorn"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bit);
        const char* display = VORN::GetFsTypeName(c.bit);
        if (c.display)
            EXPECT_STREQ(display, c.display);
        else
            EXPECT_EQ(display, nullptr);
        EXPECT_STREQ(VORN::GetFsLogName(c.bit), c.log);
    }
}

TEST(EmptyMessage, AnswersNoAndNothing) {
    VORN::CEmptyMessage sink;
    // The calls go through the interface, as a user of the sink would make them.
    api::IMessage* m = &sink;
    const uint64_t v = 5;
    EXPECT_EQ(m->Begin(nullptr), 0u);
    EXPECT_EQ(m->SetTotal(0, &v, "x %d", 1), 0u);
    m->SetPos(&v);
    m->AddPos(&v);
    EXPECT_EQ(m->GetTotal(), 0u);
    EXPECT_EQ(m->GetPos(), 0u);
    EXPECT_EQ(m->GetPercent(), 0u);
    // A question must not be answered with yes, so code that asks whether to stop goes on when no
    // user is there.
    EXPECT_NE(m->Ask(api::MSG_ASK_YESNO, "stop?"), api::MSG_ANSWER_YES);
    EXPECT_FALSE(m->IsBreak(1));
    EXPECT_EQ(m->Print(1, "line"), 0u);
    EXPECT_EQ(m->Reserved8() | m->Reserved11() | m->End(), 0u);
    // The sink lives on the stack, so Release must not free it.
    m->Release();
}

} // namespace
