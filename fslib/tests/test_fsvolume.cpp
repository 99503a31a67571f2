/*
 * Exercises CVolume against an in-memory file system, from mounting through paths, files and
 * enumeration to unmounting. A fixture gives each test a fresh volume, a small directory tree and
 * a device over that tree; the test mounts, calls the volume, and then checks both the returned
 * status and the tree behind it. The running theme is reference counting: with nothing open, a
 * mounted root has a count of 2 and no open children, and tests come back to that state after
 * successes and failures alike. File system factories sit in a table that outlives a test, so the
 * fixture saves and restores it around each one. Teardown also expects the memory manager to be
 * back at zero bytes, which turns a forgotten object into a failure.
 */
#include <gtest/gtest.h>
#include <cstring>
#include <set>
#include <string>
#include <vector>
#include "capture_log.h"
#include "core/memmgr.h"
#include "core/strings.h"
#include "core/timemgr.h"
#include "fslib/emptymessage.h"
#include "fslib/volume.h"
#include "memfs.h"

namespace {

using memfs::MemDevice;
using memfs::MemFs;
using memfs::MemTree;
using VORN::CDir;
using VORN::CFSObject;
using VORN::CVolume;
using VORN::FileHandle;
using VORN::FindHandle;
using VORN::FSObjectInfo;

// The order of the two values matters: 0x4 is below 0x40, so a mask with both bits reaches A
// first. A does not recognise the fixture's device and B does, which makes every such mount pass
// through one refusal.
constexpr uint64_t kTypeA = VORN::FS_TYPE_FAT16; // 0x4
constexpr uint64_t kTypeB = VORN::FS_TYPE_EXT;   // 0x40

// Records the ids a volume asks for.
class RecordingRegistry final : public api::IInterface {
public:
    // The inner registry is borrowed: Destroy does nothing here, and whoever created the inner one
    // still has to destroy it.
    explicit RecordingRegistry(api::IInterface* inner) : m_inner(inner) {}
    void Destroy() override {}
    void* GetInterface(uint32_t id) override {
        // Recorded before the call is forwarded, so an id counts as asked for even if the inner
        // registry has nothing under it.
        ids.push_back(id);
        return m_inner->GetInterface(id);
    }
    api::status_t SetInterface(uint32_t id, void* iface) override { return m_inner->SetInterface(id, iface); }
    std::vector<uint32_t> ids;

private:
    api::IInterface* m_inner;
};

// Shared setting for the tests below. Changes to the tree show through a mounted volume, because
// the device only points at it; several tests add entries or set switches on it after Mount().
class Volume : public ::testing::Test {
protected:
    // Order matters here: the services are registered before vol.Init, which asks the registry for
    // them, and the old factories are saved before two of them are replaced.
    void SetUp() override {
        registry = api::CreateUInterface(&mm);
        ASSERT_NE(registry, nullptr);
        ASSERT_EQ(registry->SetInterface(api::IID_STRING_MANAGER, static_cast<api::IStringManager*>(&sm)), api::OK);
        ASSERT_EQ(registry->SetInterface(api::IID_TIME, static_cast<api::ITime*>(&time)), api::OK);
        ASSERT_EQ(registry->SetInterface(api::IID_LOG, static_cast<api::ILog*>(&cap.log)), api::OK);
        ASSERT_EQ(registry->SetInterface(api::IID_MESSAGE, static_cast<api::IMessage*>(&message)), api::OK);
        // The counters are global, so calls made by an earlier test would otherwise be added to
        // this one's.
        memfs::g_stats = {};
        // Doubling from 0x2 up to and including 0x10000 gives 16 single bits, exactly the size of
        // savedFactories. The loop in TearDown must walk the same range in the same order, since
        // only the index ties a factory to its bit.
        for (uint64_t bit = 2, i = 0; bit <= 0x10000; bit <<= 1) savedFactories[i++] = VORN::GetFsFactory(bit);
        ASSERT_EQ(VORN::SetFsFactory(kTypeA, &MemFs::Factory<'A'>), api::OK);
        ASSERT_EQ(VORN::SetFsFactory(kTypeB, &MemFs::Factory<'B'>), api::OK);
        vol.Init(&mm, registry);
        // A second argument of true makes the last element a file. The tree is then a with b/c and
        // the file g, an empty directory d, and the file f in the root.
        tree.AddPath("a/b/c");
        tree.AddPath("a/g", true);
        tree.AddPath("d");
        tree.AddPath("f", true);
    }
    // Runs after every test, including those that have unmounted already or never mounted, so it
    // relies on Unmount tolerating a repeated call.
    void TearDown() override {
        vol.Unmount();
        // The library's own file systems stay registered for the tests that follow.
        for (uint64_t bit = 2, i = 0; bit <= 0x10000; bit <<= 1)
            ASSERT_EQ(VORN::SetFsFactory(bit, savedFactories[i++]), api::OK);
        // Must come before the statistics are read: the registry was created with mm, and its
        // memory would still be counted.
        registry->Destroy();
        api::MemoryStats st{};
        ASSERT_EQ(mm.GetStats(&st), api::OK);
        EXPECT_EQ(st.currentBytes, 0u);
    }

    // Mounts with both types in the mask and expects B. The assertions end only this helper when
    // they fail, not the test that called it.
    void Mount() {
        uint64_t type = 0;
        ASSERT_EQ(vol.Mount(devices, 1, kTypeA | kTypeB, &type, 0, nullptr), api::OK);
        ASSERT_EQ(type, kTypeB);
    }
    // Needs a mounted volume; after a failed mount GetFileSystem() is null.
    CDir* Root() { return vol.GetFileSystem()->GetRoot(); }
    int RootRefs() { return Root()->GetRefCount(); }
    // Looks for a piece of text within single captured lines. The text has to match the library's
    // spelling exactly, because a check that something was not logged would pass unnoticed with a
    // different one.
    bool Logged(const std::string& text) const {
        for (const auto& l : cap.stream.lines)
            if (l.find(text) != std::string::npos) return true;
        return false;
    }
    // Names of an enumeration in order.
    std::vector<std::string> List(const char* path, api::status_t* first = nullptr) {
        // Collects names until a call returns something other than OK, without telling the end of
        // the directory from an error. The status of FindFirst goes out through first for callers
        // who need to know why the list is empty.
        std::vector<std::string> names;
        FSObjectInfo info{};
        FindHandle* h = nullptr;
        api::status_t st = vol.FindFirst(api::ENC_UTF8, path, &info, &h, 0);
        if (first) *first = st;
        while (st == api::OK) {
            // The name is taken by its length, so nothing depends on a terminator in the record.
            names.emplace_back(reinterpret_cast<const char*>(info.LongNameBytes()), info.longNameLength);
            // Cleared between entries so that a field FindNext failed to fill cannot pass with the
            // previous entry's value.
            std::memset(&info, 0, sizeof(info));
            st = vol.FindNext(h, &info);
        }
        // A FindFirst that fails is expected to leave h null, in which case there is nothing to
        // close. FindClose takes the address and is expected to null the handle, so the check
        // below holds on both routes.
        if (h) {
            EXPECT_EQ(vol.FindClose(&h), api::OK);
        }
        EXPECT_EQ(h, nullptr);
        return names;
    }
    // For a path that is present, AddPath returns the existing node, which makes it usable as a
    // lookup. The empty path stands for the root, whose id is 1.
    uint64_t NodeId(const std::string& path) { return path.empty() ? 1 : tree.AddPath(path)->id; }

    // Declared first and therefore destroyed last, after the members that were given its address.
    core::TMemMgr mm{nullptr, 0};
    core::StringManager sm{&mm, nullptr};
    core::TimeManager time;
    testsupport::CapturedLog cap{"vol", 0xFF};
    VORN::CEmptyMessage message;
    MemTree tree;
    MemDevice deviceB{"MEMFS-B", &tree};
    api::IDeviceRWBlock* devices[1] = {&deviceB};
    api::UInterface* registry = nullptr;
    VORN::FsFactory savedFactories[16] = {};
    // Declared last, so it is destroyed first, while the services, the device and the tree it uses
    // still exist.
    CVolume vol{};
};

// --- mounting -----------------------------------------------------------------------------------

TEST_F(Volume, RegistryIsAskedInOrder) {
    // Wraps the fixture's registry, so the volume gets the real services while its requests are
    // noted. It is declared before v and so outlives it.
    RecordingRegistry rec(registry);
    CVolume v{};
    v.Init(&mm, &rec);
    // The whole sequence is compared: a missing, extra or reordered request fails. One id, 0xFB02,
    // is expected twice, at the start and again at the end.
    EXPECT_EQ(rec.ids, (std::vector<uint32_t>{0xFB02, 0xFB04, 0xFB03, 0xFB05, 0xFB02}));
    EXPECT_EQ(v.GetServices()->strMgr, &sm);
    EXPECT_EQ(v.GetServices()->message, &message);

    // Without a registry nothing is there to mount with.
    CVolume bare{};
    bare.Init(&mm, nullptr);
    EXPECT_EQ(bare.Mount(devices, 1, kTypeB, nullptr, 0, nullptr), api::ERR_INVALIDARG);
    // A volume made from another's services mounts.
    CVolume copy{};
    copy.InitFrom(&mm, vol.GetServices());
    ASSERT_EQ(copy.Mount(devices, 1, kTypeB, nullptr, 0, nullptr), api::OK);
    // TearDown unmounts only vol, so this volume has to give back its mount itself before the
    // bytes are counted.
    copy.Unmount();
}

// Mount goes through the mask from the lowest bit up and calls the factory of each selected type
// until one accepts the device. Bits without a factory are passed over and do not count as calls.
TEST_F(Volume, MaskSelectsTypesInAscendingOrder) {
    struct Case {
        uint64_t mask;
        api::status_t status;
        uint64_t type;
        int factoryCalls;
    };
    // In the last row, 0x4 is tried and refused, then 0x40 accepts: two calls, type 0x40. The
    // extra bit 0x200000 lies above the table and changes nothing. In the first two rows no
    // factory is reached at all, yet the status is the same as after a refusal.
    const Case cases[] = {
        {0, api::ERR_NOTRECOGNIZED, 0, 0},
        {0x100 | 0x1, api::ERR_NOTRECOGNIZED, 0, 0}, // bits without factories
        {kTypeA, api::ERR_NOTRECOGNIZED, 0, 1},
        {kTypeB, api::OK, kTypeB, 1},
        {kTypeA | kTypeB | 0x200000, api::OK, kTypeB, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mask);
        memfs::g_stats = {};
        // Both start at 99 so that a value left unwritten is noticed. The failing rows expect type
        // 0, so Mount must write it even when no type fits.
        uint64_t type = 99, flags = 99;
        EXPECT_EQ(vol.Mount(devices, 1, c.mask, &type, 0x2000040, &flags), c.status);
        EXPECT_EQ(type, c.type);
        EXPECT_EQ(memfs::g_stats.factoryCalls, c.factoryCalls);
        if (c.status == api::OK) {
            EXPECT_EQ(flags, 0u);
            // The options reach the file system unchanged, while the flags handed back are a
            // separate value and stay 0 here.
            EXPECT_EQ(vol.GetFileSystem()->GetOptions(), 0x2000040u);
            EXPECT_STREQ(vol.GetFileSystem()->GetFsName(), "MEMFS-B");
            // The factory got the type's module log, which stays until unmount.
            ASSERT_NE(vol.GetModuleLog(), nullptr);
            EXPECT_EQ(memfs::g_stats.lastFactoryLog, vol.GetModuleLog());
            EXPECT_EQ(RootRefs(), 2); // mount reference and current directory
        }
        // Also called after the rows whose mount failed, so that the next mask starts from an
        // unmounted volume.
        vol.Unmount();
        EXPECT_EQ(vol.GetModuleLog(), nullptr);
    }
    EXPECT_FALSE(Logged("Refference"));
}

// Only "not recognised" lets Mount go on to the next type. Any other failure is final, since it
// says nothing about whether the device belongs to another type.
TEST_F(Volume, FailureOtherThanNotRecognisedStopsTheLoop) {
    // This slot is not one that SetUp replaces, but TearDown restores the complete table and so
    // undoes it too.
    ASSERT_EQ(VORN::SetFsFactory(VORN::FS_TYPE_FAT32, &MemFs::Factory<'B', 0xA0001007>), api::OK);
    uint64_t type = 0;
    EXPECT_EQ(vol.Mount(devices, 1, VORN::FS_TYPE_FAT32 | kTypeB, &type, 0, nullptr), api::ERR_NOMEMORY);
    // The type names the one that failed, unlike a mask that runs out of candidates, which reports
    // 0.
    EXPECT_EQ(type, VORN::FS_TYPE_FAT32);
    EXPECT_EQ(memfs::g_stats.factoryCalls, 1); // type 0x40 never tried
    EXPECT_EQ(vol.GetFileSystem(), nullptr);

    // The table only has slots for 0x2 to 0x10000.
    EXPECT_EQ(VORN::SetFsFactory(0x1, &MemFs::Factory<'B'>), api::ERR_INVALIDARG);
    EXPECT_EQ(VORN::SetFsFactory(0x20000, &MemFs::Factory<'B'>), api::ERR_INVALIDARG);
    // 0x6 lies within the range but is 0x2 and 0x4 together; a slot is chosen by exactly one bit.
    EXPECT_EQ(VORN::SetFsFactory(0x6, &MemFs::Factory<'B'>), api::ERR_INVALIDARG);
}

// Leaves a directory open on purpose. Unmount must report it and still close it, or the byte count
// in TearDown would not reach zero.
TEST_F(Volume, UnmountReportsALeakedReference) {
    Mount();
    CDir* a = nullptr;
    ASSERT_EQ(vol.OpenObject(api::ENC_UTF8, "/a", &a), api::OK);
    // Opening /a also takes a reference on the root: mount, current directory and the chain of a
    // make 3. One of them is gone again when Unmount writes its message, which is why the text
    // below says 2.
    EXPECT_EQ(RootRefs(), 3);
    vol.Unmount();
    EXPECT_TRUE(Logged("Error: Refference counter of Root Directory is 2!"));
    EXPECT_TRUE(Logged("Close lost dir"));
    EXPECT_TRUE(Logged("CloseAll: Fs "));
}

// --- paths ------------------------------------------------------------------------------------------

TEST_F(Volume, LookupResolvesPathsAndKeepsCountsBalanced) {
    Mount();
    const std::string longComponent(512, 'x');
    // Needs a variable of its own, because the table below keeps the pointer from c_str().
    const std::string longPath = "/" + longComponent + "/y";
    struct Case {
        const char* path;
        bool lastName;
        api::status_t status;
        const char* answer; // node path of the answered directory
        const char* name;
    };
    // Dots are resolved before the last name is split off. "/a/b/.." goes to a, to b and back to
    // a, so the answer is the root with the name "a". The root has no holder: "/" and "/.." both
    // answer the root itself with the name ".", and ".." at the root stays there.
    const Case cases[] = {
        {"/", true, api::OK, "", "."},
        {"/", false, api::OK, "", ""},
        {"/a/b", false, api::OK, "a/b", ""},
        {"/a/b", true, api::OK, "a", "b"},
        {"a/b/c", false, api::OK, "a/b/c", ""},
        {"//a///b/", false, api::OK, "a/b", ""},
        {"/a/./b/.", false, api::OK, "a/b", ""},
        {"a/../d", false, api::OK, "d", ""},
        {"/../..", false, api::OK, "", ""},
        {"/a/.", true, api::OK, "", "a"},
        {"/a/b/..", true, api::OK, "", "a"},
        {"/..", true, api::OK, "", "."},
        {"/a/*", true, api::OK, "a", "*"},
        {"/f/x", false, api::ERR_NOFILEEXISTS, nullptr, nullptr},   // through a file
        {"/a/nope/x", true, api::ERR_NOFILEEXISTS, nullptr, nullptr},
        {"", false, api::ERR_INVALIDARG, nullptr, nullptr},
        {longPath.c_str(), false, api::ERR_NAMETOOLONG, nullptr, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        CDir* dir = nullptr;
        // Filled with junk, like the length, so a result that was never written cannot pass by
        // chance.
        char name[64] = "junk";
        uint64_t length = 99;
        ASSERT_EQ(vol.Lookup(api::ENC_UTF8, c.path, &dir, c.lastName, name, sizeof(name), &length), c.status);
        if (c.status == api::OK) {
            EXPECT_EQ(dir->GetId(), NodeId(c.answer));
            if (c.lastName) {
                EXPECT_STREQ(name, c.name);
                EXPECT_EQ(length, std::strlen(c.name));
            }
            EXPECT_EQ(vol.ReleaseObject(dir), api::OK);
        }
        // Everything the lookup opened is closed again.
        EXPECT_EQ(RootRefs(), 2);
        EXPECT_FALSE(Root()->HasOpenChildren());
    }

    // Bad encodings and missing paths.
    CDir* dir = nullptr;
    EXPECT_EQ(vol.Lookup(3, "/a", &dir, false, nullptr, 0, nullptr), api::ERR_INVALIDARG);
    EXPECT_EQ(vol.Lookup(api::ENC_UTF8, nullptr, &dir, false, nullptr, 0, nullptr), api::ERR_INVALIDARG);
    // A name buffer too small for the last name.
    char tiny[2];
    // Two bytes hold one character and its terminator, while "bb" needs three. The directory a is
    // already open by the time the name fails to fit, so the checks that follow make sure it was
    // closed again.
    EXPECT_EQ(vol.Lookup(api::ENC_UTF8, "/a/bb", &dir, true, tiny, sizeof(tiny), nullptr), api::ERR_NAMETOOLONG);
    EXPECT_EQ(RootRefs(), 2);
    EXPECT_FALSE(Root()->HasOpenChildren());

    // UTF-16 paths: names are converted for the file system and copied back in UTF-16.
    const char16_t path16[] = u"/a/b";
    char16_t name16[8] = {};
    uint64_t length = 0;
    // The buffer size is given in bytes, 16 here, but the length comes back in characters: 1 for
    // "b".
    ASSERT_EQ(vol.Lookup(api::ENC_UTF16, path16, &dir, true, name16, sizeof(name16), &length), api::OK);
    EXPECT_EQ(dir->GetId(), NodeId("a"));
    EXPECT_EQ(std::u16string(name16), u"b");
    EXPECT_EQ(length, 1u);
    EXPECT_EQ(vol.ReleaseObject(dir), api::OK);
}

TEST_F(Volume, DotDotClosesWhatNothingElseHolds) {
    Mount();
    CDir* d = nullptr;
    ASSERT_EQ(vol.OpenObject(api::ENC_UTF8, "a/../d", &d), api::OK);
    // a was opened and closed again; only d is open below the root.
    EXPECT_EQ(Root()->FirstOpenChild(VORN::FS_KIND_DIR), d);
    // d being the first open directory and having no sibling means a is not open any more,
    // although the path went through it.
    EXPECT_EQ(d->NextOpenSibling(), nullptr);
    EXPECT_EQ(vol.ReleaseObject(d), api::OK);

    // Held by someone else, a stays open and keeps its count.
    CDir* a = nullptr;
    ASSERT_EQ(vol.OpenObject(api::ENC_UTF8, "/a", &a), api::OK);
    ASSERT_EQ(vol.OpenObject(api::ENC_UTF8, "a/../d", &d), api::OK);
    // The walk through a and back must return precisely the reference it took. One too many would
    // close a under its holder; one too few would leave 2 here.
    EXPECT_EQ(a->GetRefCount(), 1);
    EXPECT_EQ(vol.ReleaseObject(d), api::OK);
    EXPECT_EQ(vol.ReleaseObject(a), api::OK);
    EXPECT_FALSE(Root()->HasOpenChildren());
    EXPECT_EQ(RootRefs(), 2);
}

// A release gives back a reference at each level up to the root. These cases upset a count by hand
// to see that the release reports it.
TEST_F(Volume, ReleaseReportsDamagedCounts) {
    Mount();
    CDir *b1 = nullptr, *b2 = nullptr;
    ASSERT_EQ(vol.OpenObject(api::ENC_UTF8, "/a/b", &b1), api::OK);
    ASSERT_EQ(vol.OpenObject(api::ENC_UTF8, "/a/b", &b2), api::OK);
    ASSERT_EQ(b1, b2);
    CFSObject* a = b1->GetParentDir();
    a->AdjustRefCount(-1); // damage: a loses a reference b still needs
    // Two opens of b give a two references; the damage leaves 1, and this release takes it to 0
    // while b is still open through b2. The failing release still goes on to the root: only one
    // more follows, and the root ends at 2.
    EXPECT_EQ(vol.ReleaseObject(b1), api::ERR_INCONSISTENT);
    EXPECT_TRUE(Logged("Error: No File System Integrity!"));
    a->AdjustRefCount(+1);
    EXPECT_EQ(vol.ReleaseObject(b2), api::OK);
    EXPECT_EQ(RootRefs(), 2);

    // Here the root goes from 2 to 1, and the release takes it to 0. Adding 2 afterwards restores
    // the mount's and the current directory's references, which Unmount needs.
    Root()->AdjustRefCount(-1); // only the mount's reference left
    EXPECT_EQ(vol.ReleaseObject(Root()), api::ERR_INCONSISTENT);
    EXPECT_TRUE(Logged("Error: Root is zero!"));
    Root()->AdjustRefCount(+2);

    EXPECT_EQ(vol.ReleaseObject(nullptr), api::ERR_INVALIDARG);
}

TEST_F(Volume, CurrentDirectoryAndItsText) {
    Mount();
    char text[32];
    uint64_t length = 0;
    ASSERT_EQ(vol.GetCurrentDirectory(api::ENC_UTF8, text, sizeof(text), &length), api::OK);
    EXPECT_STREQ(text, "/");
    EXPECT_EQ(length, 1u);

    ASSERT_EQ(vol.ChangeDirectory(api::ENC_UTF8, "/a/b"), api::OK);
    EXPECT_EQ(RootRefs(), 2); // the root's current reference went with the old current directory
    ASSERT_EQ(vol.GetCurrentDirectory(api::ENC_UTF8, text, sizeof(text), &length), api::OK);
    EXPECT_STREQ(text, "/a/b");
    EXPECT_EQ(length, 4u);
    char16_t text16[8];
    ASSERT_EQ(vol.GetCurrentDirectory(api::ENC_UTF16, text16, sizeof(text16), &length), api::OK);
    EXPECT_EQ(std::u16string(text16), u"/a/b");
    char cut[3];
    // Truncation is not an error: three bytes take "/a" and the terminator, the status is OK, and
    // the length is still that of the full text. Comparing length with the buffer is how a caller
    // finds out.
    ASSERT_EQ(vol.GetCurrentDirectory(api::ENC_UTF8, cut, sizeof(cut), &length), api::OK);
    EXPECT_STREQ(cut, "/a");
    EXPECT_EQ(length, 4u);
    // The same unknown encoding gives ERR_INVALIDARG from Lookup but a status of its own here.
    EXPECT_EQ(vol.GetCurrentDirectory(3, text, sizeof(text), &length), api::ERR_UNKNOWNENCODING);
    EXPECT_EQ(vol.GetCurrentDirectory(api::ENC_UTF8, nullptr, 8, &length), api::ERR_INVALIDARG);

    // Relative paths start at the current directory.
    CDir* c = nullptr;
    ASSERT_EQ(vol.OpenObject(api::ENC_UTF8, "c", &c), api::OK);
    EXPECT_EQ(c->GetId(), NodeId("a/b/c"));
    EXPECT_TRUE(vol.SetCurrentObject(c)); // its chain now belongs to the current directory
    ASSERT_EQ(vol.GetCurrentDirectory(api::ENC_UTF8, text, sizeof(text), &length), api::OK);
    EXPECT_STREQ(text, "/a/b/c");
    // The release for this test's OpenObject is still due after SetCurrentObject; with it, the
    // change to "/" below ends with no open child and a root count of 2.
    EXPECT_EQ(vol.ReleaseObject(c), api::OK);

    ASSERT_EQ(vol.ChangeDirectory(api::ENC_UTF8, "/"), api::OK);
    EXPECT_FALSE(Root()->HasOpenChildren());
    EXPECT_EQ(RootRefs(), 2);
}

// --- path operations ----------------------------------------------------------------------------------

TEST_F(Volume, RenameOfAnOpenDirectoryMovesItsCount) {
    Mount();
    ASSERT_EQ(vol.ChangeDirectory(api::ENC_UTF8, "/a/b"), api::OK);
    CDir* b = vol.GetFileSystem()->GetCurrentDir();
    CDir* a = b->GetParentDir();
    // The test holds nothing itself; this one reference belongs to the current directory's chain
    // through b.
    EXPECT_EQ(a->GetRefCount(), 1);

    ASSERT_EQ(vol.Rename(api::ENC_UTF8, "/a/b", "/d/b2"), api::OK);
    // The open object survives the rename, so b stays valid, but its parent is a different one and
    // has to be read again.
    CDir* d = b->GetParentDir();
    EXPECT_EQ(d->GetId(), NodeId("d"));
    EXPECT_EQ(d->GetRefCount(), 1);   // the current directory's chain runs through d now
    EXPECT_EQ(b->GetRefCount(), 1);
    EXPECT_EQ(Root()->FirstOpenChild(VORN::FS_KIND_DIR), d); // a was closed
    EXPECT_EQ(d->NextOpenSibling(), nullptr);
    char text[32];
    uint64_t length = 0;
    ASSERT_EQ(vol.GetCurrentDirectory(api::ENC_UTF8, text, sizeof(text), &length), api::OK);
    EXPECT_STREQ(text, "/d/b2");

    ASSERT_EQ(vol.ChangeDirectory(api::ENC_UTF8, "/"), api::OK);
    EXPECT_FALSE(Root()->HasOpenChildren());
    EXPECT_EQ(RootRefs(), 2);
    EXPECT_EQ(vol.Rename(api::ENC_UTF8, "/nope", "/x"), api::ERR_NOFILEEXISTS);
    EXPECT_EQ(vol.Rename(api::ENC_UTF8, "", "/x"), api::ERR_INVALIDARG);
}

TEST_F(Volume, CreateDeleteAndAttributes) {
    Mount();
    EXPECT_EQ(vol.CreateDirectory(api::ENC_UTF8, "/n", nullptr), api::OK);
    EXPECT_EQ(vol.CreateDirectory(api::ENC_UTF8, "/n", nullptr), api::ERR_ALREADYEXISTS);
    EXPECT_EQ(vol.DeleteFile(api::ENC_UTF8, "/a"), api::ERR_WRONGOBJECTKIND);
    EXPECT_EQ(vol.DeleteDirectory(api::ENC_UTF8, "/f"), api::ERR_WRONGOBJECTKIND);
    EXPECT_EQ(vol.DeleteFile(api::ENC_UTF8, "/f"), api::OK);
    // Looks into the tree directly, so that the volume's own answer is not the only evidence of
    // the deletion.
    EXPECT_EQ(tree.root.children.count("f"), 0u);
    EXPECT_EQ(vol.DeleteFile(api::ENC_UTF8, "/f"), api::ERR_NOFILEEXISTS);

    // A tree with several entries per directory takes more than one pass.
    tree.AddPath("t/u/1", true);
    tree.AddPath("t/u/2", true);
    tree.AddPath("t/u/3", true);
    tree.AddPath("t/v");
    tree.AddPath("t/w", true);
    // Makes the directory about to be deleted the current one, so the volume has to let go of it
    // first.
    ASSERT_EQ(vol.ChangeDirectory(api::ENC_UTF8, "/t"), api::OK);
    ASSERT_EQ(vol.DeleteDirectory(api::ENC_UTF8, "/t"), api::OK);
    EXPECT_EQ(tree.root.children.count("t"), 0u);
    // The deleted current directory's place went to the root.
    char text[16];
    uint64_t length = 0;
    ASSERT_EQ(vol.GetCurrentDirectory(api::ENC_UTF8, text, sizeof(text), &length), api::OK);
    EXPECT_STREQ(text, "/");
    EXPECT_EQ(RootRefs(), 2);
    EXPECT_FALSE(Root()->HasOpenChildren());

    // Three different values, so times stored or returned in the wrong order are caught.
    const uint64_t c = 111, a = 222, w = 333;
    ASSERT_EQ(vol.SetTimes(api::ENC_UTF8, "/a/g", &c, &a, &w), api::OK);
    uint64_t times[3] = {};
    ASSERT_EQ(vol.GetTimes(api::ENC_UTF8, "/a/g", &times[0], &times[1], &times[2]), api::OK);
    EXPECT_EQ(times[0], c);
    EXPECT_EQ(times[1], a);
    EXPECT_EQ(times[2], w);
    ASSERT_EQ(vol.SetAttributes(api::ENC_UTF8, "/a/g", VORN::FS_ATTR_READONLY | VORN::FS_ATTR_HIDDEN), api::OK);
    uint32_t attributes = 0, flags = 0;
    ASSERT_EQ(vol.GetAttributes(api::ENC_UTF8, "/a/g", &attributes, &flags), api::OK);
    EXPECT_EQ(attributes, VORN::FS_ATTR_READONLY | VORN::FS_ATTR_HIDDEN);
    // The flags pointer may be null when only the attributes are wanted.
    ASSERT_EQ(vol.GetAttributes(api::ENC_UTF8, "/a", &attributes, nullptr), api::OK);
    EXPECT_EQ(attributes, VORN::FS_ATTR_DIRECTORY);

    FSObjectInfo info{};
    ASSERT_EQ(vol.GetObjectInfo(api::ENC_UTF8, "/", &info), api::OK); // the root's own record
    EXPECT_EQ(info.longNameLength, 0u);
    ASSERT_EQ(vol.GetObjectInfo(api::ENC_UTF8, "/a/b", &info), api::OK);
    EXPECT_EQ(info.id, NodeId("a/b"));
    EXPECT_EQ(vol.GetObjectInfo(api::ENC_UTF8, "/a/zz", &info), api::ERR_NOFILEEXISTS);
    EXPECT_EQ(RootRefs(), 2);
    EXPECT_FALSE(Root()->HasOpenChildren());
}

// --- files --------------------------------------------------------------------------------------------

TEST_F(Volume, OpenFileFlags) {
    Mount();
    // Set after the mount; the three bytes let the rows below tell a file left alone from a
    // truncated one.
    tree.AddPath("a/g", true)->data = {1, 2, 3};
    struct Case {
        const char* path;
        uint32_t flags;
        api::status_t status;
        uint64_t size; // after the call
    };
    // The rows share one tree and depend on their order: new1 is missing before the second row
    // creates it, and g must still have 3 bytes after the refused CREATE_NEW, until TRUNCATE
    // brings it to 0. The size is checked only where the open succeeds.
    const Case cases[] = {
        {"/a/new1", 0, api::ERR_NOFILEEXISTS, 0},
        {"/a/new1", VORN::FS_OPEN_CREATE, api::OK, 0},
        {"/a/new2", VORN::FS_OPEN_CREATE_NEW, api::OK, 0},
        {"/a/g", 0, api::OK, 3},
        {"/a/g", VORN::FS_OPEN_CREATE_NEW, api::ERR_ALREADYEXISTS, 3},
        {"/a/g", VORN::FS_OPEN_CREATE | VORN::FS_OPEN_TRUNCATE, api::OK, 0},
        {"/a", 0, api::ERR_NOFILEEXISTS, 0}, // a directory
        {"", VORN::FS_OPEN_CREATE, api::ERR_INVALIDARG, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.path) + " " + std::to_string(c.flags));
        // Starts as a non-null value that is never followed, so the failing rows prove that
        // OpenFile writes null.
        FileHandle* h = reinterpret_cast<FileHandle*>(0x1);
        ASSERT_EQ(vol.OpenFile(&h, api::ENC_UTF8, c.path, c.flags), c.status);
        if (c.status == api::OK) {
            ASSERT_TRUE(vol.IsFileHandle(h));
            uint64_t position = 1;
            EXPECT_EQ(vol.GetPosition(h, &position), api::OK);
            EXPECT_EQ(position, 0u);
            EXPECT_EQ(h->file->GetRefCount(), 1);
            // Seeking to the end needs no offset, and the position afterwards is the file size.
            EXPECT_EQ(vol.Seek(h, nullptr, VORN::FS_SEEK_END), api::OK);
            EXPECT_EQ(vol.GetPosition(h, &position), api::OK);
            EXPECT_EQ(position, c.size);
            EXPECT_EQ(vol.CloseFile(h), api::OK);
        } else {
            EXPECT_EQ(h, nullptr);
        }
        // No reference is left behind, whatever the answer.
        EXPECT_EQ(RootRefs(), 2);
        EXPECT_FALSE(Root()->HasOpenChildren());
    }
}

TEST_F(Volume, ReadWriteSeekThroughAHandle) {
    Mount();
    FileHandle* h = nullptr;
    const char16_t path[] = u"/d/x\u00e9";
    ASSERT_EQ(vol.OpenFile(&h, api::ENC_UTF16, path, VORN::FS_OPEN_CREATE), api::OK);
    uint64_t n = 0;
    ASSERT_EQ(vol.Write(&n, "hello world", 11, h), api::OK);
    EXPECT_EQ(n, 11u);
    // The path went in as UTF-16, and the file is found in the tree under its UTF-8 name, where
    // the last letter takes two bytes.
    EXPECT_EQ(tree.AddPath("d/x\xc3\xa9", true)->data.size(), 11u);
    EXPECT_EQ(vol.IsEndOfFile(h), 1u);

    const uint64_t six = 6, two = 2, three = 3;
    ASSERT_EQ(vol.Seek(h, &six, VORN::FS_SEEK_SET), api::OK);
    EXPECT_EQ(vol.IsEndOfFile(h), 0u);
    char buf[16] = {};
    // Asks for 16 bytes with only 5 left after position 6. A short read is OK, and n alone tells
    // how much of the buffer counts.
    ASSERT_EQ(vol.Read(&n, buf, sizeof(buf), h), api::OK);
    EXPECT_EQ(std::string(buf, n), "world");

    ASSERT_EQ(vol.Seek(h, &two, VORN::FS_SEEK_SET), api::OK);
    ASSERT_EQ(vol.Seek(h, &three, VORN::FS_SEEK_ADD), api::OK);
    uint64_t position = 0;
    ASSERT_EQ(vol.GetPosition(h, &position), api::OK);
    EXPECT_EQ(position, 5u);
    // Position 2 plus 3 is 5, so the file shrinks from 11 bytes to 5. The seek to the end below
    // then gives 5 again, whatever offset is passed.
    ASSERT_EQ(vol.SetFileSize(h), api::OK); // size = position
    ASSERT_EQ(vol.Seek(h, &three, VORN::FS_SEEK_END), api::OK); // the offset is not used
    ASSERT_EQ(vol.GetPosition(h, &position), api::OK);
    EXPECT_EQ(position, 5u);
    EXPECT_EQ(vol.Seek(h, &three, 7), api::ERR_INVALIDARG);
    EXPECT_EQ(vol.FlushFile(h), api::OK);
    EXPECT_EQ(vol.Flush(), api::OK);
    EXPECT_EQ(vol.Read(&n, nullptr, 1, h), api::ERR_INVALIDARG);

    // A closed handle is only compared, never followed.
    FileHandle* stale = h;
    // The handle is passed by value, so h keeps its old address too; the caller has to forget it.
    ASSERT_EQ(vol.CloseFile(h), api::OK);
    EXPECT_FALSE(vol.IsFileHandle(stale));
    EXPECT_EQ(vol.Read(&n, buf, 1, stale), api::ERR_FS_BADHANDLE);
    EXPECT_EQ(vol.Write(&n, buf, 1, stale), api::ERR_FS_BADHANDLE);
    EXPECT_EQ(vol.Seek(stale, &two, VORN::FS_SEEK_SET), api::ERR_FS_BADHANDLE);
    EXPECT_EQ(vol.GetPosition(stale, &position), api::ERR_FS_BADHANDLE);
    // The result is a uint32_t that carries either 0 or 1 or a status code, hence the cast.
    EXPECT_EQ(vol.IsEndOfFile(stale), static_cast<uint32_t>(api::ERR_FS_BADHANDLE));
    EXPECT_EQ(vol.CloseFile(stale), api::ERR_FS_BADHANDLE);
    // Null is answered as a bad argument, distinct from a handle the volume does not know.
    EXPECT_EQ(vol.Read(&n, buf, 1, nullptr), api::ERR_INVALIDARG);
    EXPECT_EQ(RootRefs(), 2);
}

// A file system that lets go of a file unlinked while open (the file stays
// usable until its last close): the handle reads on, its close closes the
// file and gives back the chain it held, and one still open at the unmount
// is closed there.
TEST_F(Volume, FileDeletedWhileOpenClosesAtItsLastHandle) {
    Mount();
    tree.detachUnlinked = true;
    FileHandle* h = nullptr;
    ASSERT_EQ(vol.OpenFile(&h, api::ENC_UTF8, "/a/g", 0), api::OK);
    EXPECT_EQ(vol.DeleteFile(api::ENC_UTF8, "/a/g"), api::OK);
    // A null parent marks the file as detached: it no longer has a path to the root to walk on
    // release.
    EXPECT_EQ(h->file->GetParentDir(), nullptr);
    uint8_t buf[4];
    uint64_t n = 0;
    EXPECT_EQ(vol.Read(&n, buf, sizeof(buf), h), api::OK);
    EXPECT_EQ(vol.CloseFile(h), api::OK);
    EXPECT_FALSE(vol.IsFileHandle(h));
    EXPECT_EQ(RootRefs(), 2);
    EXPECT_FALSE(Root()->HasOpenChildren());
    ASSERT_EQ(vol.OpenFile(&h, api::ENC_UTF8, "/f", 0), api::OK);
    EXPECT_EQ(vol.DeleteFile(api::ENC_UTF8, "/f"), api::OK);
    // The count is 2 while h is still open, so the deletion has already returned the handle's
    // chain, and closing the file at the unmount must not return it again.
    EXPECT_EQ(RootRefs(), 2);
    vol.Unmount();   // the memory check at the end finds the file closed
    EXPECT_FALSE(Logged("Refference"));
}

// A file system that lets go of the open file and then fails the unlink:
// the handle still gives its chain back exactly once, at its close.
TEST_F(Volume, FileLetGoByAFailingUnlinkGivesItsChainBackOnce) {
    Mount();
    tree.detachUnlinked = true;
    tree.failAfterDetach = true;
    FileHandle* h = nullptr;
    ASSERT_EQ(vol.OpenFile(&h, api::ENC_UTF8, "/a/g", 0), api::OK);
    EXPECT_NE(vol.DeleteFile(api::ENC_UTF8, "/a/g"), api::OK);
    EXPECT_EQ(h->file->GetParentDir(), nullptr);
    // Already 2 before the close and still 2 after it: a chain given back a second time would
    // leave the root at 1.
    EXPECT_EQ(RootRefs(), 2);
    EXPECT_EQ(vol.CloseFile(h), api::OK);
    EXPECT_EQ(RootRefs(), 2);
    EXPECT_FALSE(Root()->HasOpenChildren());
    vol.Unmount();
    EXPECT_FALSE(Logged("Refference"));
}

// Deleting a directory that holds a file still open: the file is handed
// over like DeleteFile's, its handle's chain through the directory given
// back, and its close leaves the root as before.
TEST_F(Volume, DeleteDirectoryWithAnOpenFileGivesTheHandlesChainBack) {
    Mount();
    tree.detachUnlinked = true;
    FileHandle* h = nullptr;
    ASSERT_EQ(vol.OpenFile(&h, api::ENC_UTF8, "/a/g", 0), api::OK);
    // Removes everything below a as well, so the file is detached as part of emptying the
    // directory, not by a call that names it.
    EXPECT_EQ(vol.DeleteDirectory(api::ENC_UTF8, "/a"), api::OK);
    EXPECT_EQ(h->file->GetParentDir(), nullptr);
    EXPECT_EQ(RootRefs(), 2);
    uint8_t buf[4];
    uint64_t n = 0;
    EXPECT_EQ(vol.Read(&n, buf, sizeof(buf), h), api::OK);
    EXPECT_EQ(vol.CloseFile(h), api::OK);
    EXPECT_EQ(RootRefs(), 2);
    EXPECT_FALSE(Root()->HasOpenChildren());
    vol.Unmount();
    EXPECT_FALSE(Logged("Refference"));
}

// Unlike a directory leaked through OpenObject, files and finds are known to the volume by their
// handles. Unmount closes them before it checks the root, so neither message of the leak test may
// appear.
TEST_F(Volume, UnmountClosesOpenHandles) {
    Mount();
    FileHandle* h = nullptr;
    ASSERT_EQ(vol.OpenFile(&h, api::ENC_UTF8, "/a/g", 0), api::OK);
    FSObjectInfo info{};
    FindHandle* fh = nullptr;
    ASSERT_EQ(vol.FindFirst(api::ENC_UTF8, "/a/b/*", &info, &fh, 0), api::OK);
    vol.Unmount();
    EXPECT_FALSE(Logged("Refference"));
    EXPECT_FALSE(Logged("Close lost"));
}

// --- enumeration ---------------------------------------------------------------------------------------

TEST_F(Volume, FindFirstEnumeratesTheHolderOfTheLastName) {
    Mount();
    const std::vector<std::string> root = {".", "..", "a", "d", "f"};
    EXPECT_EQ(List("/"), root);
    EXPECT_EQ(List("/a"), root);
    EXPECT_EQ(List("/a/*"), (std::vector<std::string>{".", "..", "b", "g"}));
    EXPECT_EQ(List("/a/"), (std::vector<std::string>{".", "..", "b", "g"}));
    EXPECT_EQ(RootRefs(), 2);
    EXPECT_FALSE(Root()->HasOpenChildren());

    // Without dot entries the empty directory d has nothing to return, so FindFirst itself fails.
    // The status is the same as for the missing directory below, so it cannot tell the two apart.
    tree.dotEntries = false;
    api::status_t first = api::OK;
    EXPECT_TRUE(List("/d/*", &first).empty());
    EXPECT_EQ(first, api::ERR_NOFILEEXISTS);
    EXPECT_EQ(RootRefs(), 2);
    EXPECT_FALSE(Root()->HasOpenChildren());
    EXPECT_TRUE(List("/nope/*", &first).empty());
    EXPECT_EQ(first, api::ERR_NOFILEEXISTS);

    // A find handle keeps its directory open; CloseFindOn closes it.
    FSObjectInfo info{};
    FindHandle* h = nullptr;
    ASSERT_EQ(vol.FindFirst(api::ENC_UTF8, "/a/*", &info, &h, 0), api::OK);
    EXPECT_TRUE(vol.IsFindHandle(h));
    // Read out while the handle is open, since h must not be followed once CloseFindOn has closed
    // it.
    CDir* a = h->dir;
    EXPECT_EQ(a->GetRefCount(), 1);
    // OK means there was no find on that directory. Having closed one is reported by the separate
    // status on the next line, so a result other than OK is not a failure here.
    EXPECT_EQ(vol.CloseFindOn(Root()), api::OK);
    EXPECT_EQ(vol.CloseFindOn(a), api::ERR_FINDHANDLECLOSED);
    EXPECT_FALSE(vol.IsFindHandle(h));
    // A closed find handle is answered with ERR_INVALIDARG, where a closed file handle gets
    // ERR_FS_BADHANDLE.
    EXPECT_EQ(vol.FindNext(h, &info), api::ERR_INVALIDARG);
    EXPECT_EQ(vol.FindClose(&h), api::ERR_INVALIDARG);
    EXPECT_FALSE(Root()->HasOpenChildren());
    EXPECT_EQ(vol.FindFirst(api::ENC_UTF8, nullptr, &info, &h, 0), api::ERR_INVALIDARG);
}

TEST_F(Volume, ForwardersNeedAMountedVolume) {
    uint32_t state = 0;
    // The status before a mount is not uniform: this call answers ERR_INVALIDARG, while Flush and
    // Lookup answer ERR_FS_NOTMOUNTED.
    EXPECT_EQ(vol.QueryVolumeInfo(&state), api::ERR_INVALIDARG);
    EXPECT_EQ(vol.Flush(), api::ERR_FS_NOTMOUNTED);
    CDir* dir = nullptr;
    EXPECT_EQ(vol.Lookup(api::ENC_UTF8, "/", &dir, false, nullptr, 0, nullptr), api::ERR_FS_NOTMOUNTED);
    Mount();
    ASSERT_EQ(vol.QueryVolumeInfo(&state), api::OK);
    EXPECT_EQ(state, 2u);
    uint64_t type = 0, returned = 0;
    // Gives back the type that Mount settled on, 0x40, not the mask it was asked with.
    ASSERT_EQ(vol.IoControl(VORN::FSCTL_FS_TYPE, nullptr, 0, &type, sizeof(type), &returned), api::OK);
    EXPECT_EQ(type, kTypeB);
    EXPECT_EQ(vol.IoControl(999, nullptr, 0, &type, sizeof(type), &returned), api::ERR_NOTSUPPORTED);
}

} // namespace
