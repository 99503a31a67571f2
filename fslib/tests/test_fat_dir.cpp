// FAT directories against dosfstools and mtools: trees mtools made read
// through the volume API, trees written here checked by fsck.fat and copied
// out by mcopy, and the rules of names, moves, deletes, full directories
// and the dump map.
#include <gtest/gtest.h>
#include <cstring>
#include <set>
#include <string>
#include <vector>
#include "fat_tree_util.h"
#include "fslib/fatdir.h"
#include "fslib/fatentry.h"
#include "fslib/fatfile.h"

namespace {

using namespace fattest;

// Googletest builds a new fixture object for each test, so each one works in its own temporary
// directory and image names may repeat between tests.
class FatDir : public ::testing::Test {
protected:
    // A skip raised in SetUp keeps the test body from running, so a machine without the tools
    // reports skipped tests instead of failed ones.
    void SetUp() override {
        const std::string missing = ToolsMissing();
        if (!missing.empty()) GTEST_SKIP() << missing;
        if (!testsupport::HaveTool("mmd")) GTEST_SKIP() << "mmd (mtools) is not installed";
    }
    testsupport::TempDir dir;
};

// The options go to mkfs.fat, where -F sets the width of the table entries and -s the sectors per
// cluster. Size and cluster size must agree with the width: 24 MiB in 512-byte clusters is at most
// 49152 clusters, below the FAT16 limit of 65525, while 40 MiB gives about 80000 and so needs
// FAT32.
struct Layout {
    const char* title;
    uint64_t size;
    const char* options;
};
// Small clusters, so that folders and files span many of them.
const Layout kLayouts[] = {
    {"FAT12", 4 << 20, "-F 12 -s 2"},
    {"FAT16", 24 << 20, "-F 16 -s 1"},
    {"FAT32", 40 << 20, "-F 32 -s 1"},
};

// Keys are paths without a leading slash, and a value of nullopt stands for a folder. Tests create
// the items in the order of iteration, so a folder has to come before what lies in it, as "Docs"
// does before "Docs/Deeper".
Tree SampleTree() {
    Tree t;
    t["README.TXT"] = Content(100, 1);
    t["empty.txt"] = "";
    t["A Long File Name With Spaces.data"] = Content(5000, 3);
    t["Docs"] = std::nullopt;
    // One byte more than 1024, so the last cluster holds a single byte: 2 clusters of 1024 bytes
    // on the FAT12 layout, 3 of 512 on the others.
    t["Docs/Mixed.Case"] = Content(1025, 4);
    t["Docs/Deeper"] = std::nullopt;
    // The 124 characters take 10 long-name entries of 13 characters and a short entry. The 70000
    // bytes make a chain of 137 clusters of 512 bytes.
    t["Docs/Deeper/" + std::string(120, 'n') + ".bin"] = Content(70000, 5);
    t["Docs/Deeper/empty folder"] = std::nullopt;
    // More entries than one cluster holds.
    t["many"] = std::nullopt;
    // File 0 is empty. Names 0 to 9 have 13 characters and take 2 entries, names 10 to 39 have 14
    // and take 3, so with the two dot entries the folder holds 2 + 20 + 90 = 112 entries. That is
    // 3584 bytes, or 7 clusters of 512.
    for (int i = 0; i < 40; ++i) t["many/file number " + std::to_string(i)] = Content(size_t(i) * 37, 10 + i);
    return t;
}

// Returns an empty string for equal trees, otherwise one line per path, without the contents,
// which may be large. A folder and an empty file under the same path differ, because nullopt is
// not equal to an empty string.
std::string Diff(const Tree& a, const Tree& b) {
    std::string out;
    for (const auto& [k, v] : a)
        if (!b.count(k))
            out += "only first: " + k + "\n";
        else if (b.at(k) != v)
            out += "differs: " + k + "\n";
    // The second pass looks just for missing paths, since paths in both trees were compared by the
    // first.
    for (const auto& [k, v] : b)
        if (!a.count(k)) out += "only second: " + k + "\n";
    return out;
}

// What mtools made reads the same through the library.
TEST_F(FatDir, MtoolsTreesReadThroughTheVolumeApi) {
    const Tree sample = SampleTree();
    // Written once, as the host side is the same for all layouts.
    WriteHostTree(dir / "host", sample);
    for (const Layout& l : kLayouts) {
        SCOPED_TRACE(l.title);
        const std::string image = dir / "m.img";
        ASSERT_TRUE(MakeFat(image, l.size, l.options));
        // The shell changes into the host folder so that * names the top-level items themselves,
        // and -s copies folders with their contents. The * passes over names that start with a
        // dot, so the sample must not have one at the top level.
        ASSERT_EQ(RunCommand("cd " + Quote(dir / "host") + " && MTOOLS_SKIP_CHECK=1 mcopy -s -i " + Quote(image) +
                             " * ::/"),
                  0);
        // The volume is a local of the loop body, so it is gone before the next pass formats the
        // same path again.
        ApiVolume v(image);
        ASSERT_EQ(v.status, api::OK);
        Tree read;
        ASSERT_TRUE(v.ReadTree(&read));
        EXPECT_EQ(Diff(read, sample), "");
    }
}

// What the library writes, moves, deletes and cuts is what fsck.fat finds
// clean and mcopy copies out.
TEST_F(FatDir, TreesWrittenHereCheckedByFsckAndMtools) {
    for (const Layout& l : kLayouts) {
        SCOPED_TRACE(l.title);
        const std::string image = dir / "w.img";
        ASSERT_TRUE(MakeFat(image, l.size, l.options));
        // The model gets the same changes as the volume, step by step, and in the end is compared
        // with what the library reads and with what mcopy copies out.
        Tree model = SampleTree();
        {
            // The block destroys the volume before fsck.fat and mcopy open the image, so they
            // judge what was really written out.
            ApiVolume v(image);
            ASSERT_EQ(v.status, api::OK);
            for (const auto& [path, content] : model) {
                SCOPED_TRACE(path);
                ASSERT_EQ(content ? v.Put("/" + path, *content) : v.MkDir("/" + path), api::OK);
            }
            // Across folders, a folder to the root, a delete, a cut and a growth.
            ASSERT_EQ(v.vol.Rename(api::ENC_UTF8, "/README.TXT", "/Docs/Moved Readme.txt"), api::OK);
            model["Docs/Moved Readme.txt"] = model["README.TXT"];
            model.erase("README.TXT");
            // A single rename takes the whole subtree along, so in the model each path below the
            // folder needs a new prefix.
            ASSERT_EQ(v.vol.Rename(api::ENC_UTF8, "/Docs/Deeper", "/Deeper Moved"), api::OK);
            Tree moved;
            // The renamed items are gathered in a second tree and inserted after the loop, so the
            // walk does not meet its own new keys. erase returns the next position, which is why
            // the iterator advances by hand in the other branch.
            for (auto it = model.begin(); it != model.end();) {
                if (it->first.rfind("Docs/Deeper", 0) == 0) {
                    // "Docs/Deeper" has 11 characters, so the folder itself leaves an empty rest
                    // and becomes "Deeper Moved", while "Docs/Deeper/empty folder" becomes "Deeper
                    // Moved/empty folder".
                    moved["Deeper Moved" + it->first.substr(11)] = it->second;
                    it = model.erase(it);
                } else {
                    ++it;
                }
            }
            model.insert(moved.begin(), moved.end());
            ASSERT_EQ(v.vol.DeleteFile(api::ENC_UTF8, "/many/file number 3"), api::OK);
            model.erase("many/file number 3");
            ASSERT_EQ(v.vol.DeleteDirectory(api::ENC_UTF8, "/Deeper Moved/empty folder"), api::OK);
            model.erase("Deeper Moved/empty folder");
            const std::string big = "Deeper Moved/" + std::string(120, 'n') + ".bin";
            // Put on an existing file must leave exactly the new content. Going from 70000 to 3000
            // bytes leaves 6 of 137 clusters of 512 in use, and fsck.fat would complain if the
            // chain stayed longer than the size.
            ASSERT_EQ(v.Put("/" + big, Content(3000, 9)), api::OK);
            model[big] = Content(3000, 9);
            // An empty FAT file has no cluster at all, so this growth must also record a first
            // cluster in the directory entry.
            ASSERT_EQ(v.Put("/empty.txt", Content(9000, 8)), api::OK);
            model["empty.txt"] = Content(9000, 8);
            Tree read;
            ASSERT_TRUE(v.ReadTree(&read));
            EXPECT_EQ(Diff(read, model), "");
        }
        std::string fsck;
        // The output of fsck.fat is collected so that a failure shows what it found.
        EXPECT_EQ(Fsck(image, &fsck), 0) << fsck;
        Tree copied;
        ASSERT_TRUE(MtoolsTree(image, dir / "out", &copied));
        EXPECT_EQ(Diff(copied, model), "");
        std::string mdir;
        ASSERT_EQ(RunCommand("MTOOLS_SKIP_CHECK=1 mdir -i " + Quote(image) + " ::/Docs", &mdir), 0);
        EXPECT_NE(mdir.find("Moved Readme.txt"), std::string::npos) << mdir;
    }
}

// The fixed root of FAT16 holds what it holds; a folder grows instead, and
// a name that does not fit even then is refused.
TEST_F(FatDir, FullDirectories) {
    const std::string image = dir / "r.img";
    // With -r 16 the root has 16 entries of 32 bytes, a single sector. SUB and F0.TXT to F14.TXT
    // are upper-case short names of one entry each and fill it exactly.
    ASSERT_TRUE(MakeFat(image, 8 << 20, "-F 16 -s 1 -r 16"));
    {
        ApiVolume v(image);
        ASSERT_EQ(v.status, api::OK);
        ASSERT_EQ(v.MkDir("/SUB"), api::OK);
        for (int i = 0; i < 15; ++i) ASSERT_EQ(v.Put("/F" + std::to_string(i) + ".TXT", "x"), api::OK);
        EXPECT_EQ(v.Put("/F15.TXT", "x"), api::ERR_ROOTDIRFULL);
        ASSERT_EQ(v.vol.DeleteFile(api::ENC_UTF8, "/F3.TXT"), api::OK);
        // Fails although a slot is free: the 15 characters need two long-name entries ahead of the
        // short one, and F3.TXT left one slot.
        EXPECT_EQ(v.Put("/a long name.txt", "x"), api::ERR_ROOTDIRFULL); // two entries, one free
        // The earlier refusal left nothing behind under this name, and a short name fits into the
        // slot of F3.TXT.
        EXPECT_EQ(v.Put("/F15.TXT", "y"), api::OK);

        // 14 short names fill the folder's cluster of 16 entries; a name of
        // 21 entries does not fit even after one more cluster.
        for (int i = 0; i < 14; ++i) ASSERT_EQ(v.Put("/SUB/S" + std::to_string(i) + ".TXT", "s"), api::OK);
        // The folder stays open during the next writes, so its object has to show the growth made
        // through the volume.
        VORN::CDir* sub = nullptr;
        ASSERT_EQ(v.vol.OpenObject(api::ENC_UTF8, "/SUB", &sub), api::OK);
        // 512 bytes are 16 entries of 32: the two dot entries and the 14 files.
        EXPECT_EQ(sub->QueryState(), 512u);
        // 255 characters need 20 long-name entries and a short one. The folder grows from 16 to 32
        // entries, which gives 16 free slots for 21 entries, so the name is refused.
        EXPECT_EQ(v.Put("/SUB/" + std::string(255, 'L'), "l"), api::ERR_NODIRSLOT);
        // The added cluster stays although the name was refused.
        EXPECT_EQ(sub->QueryState(), 1024u);
        // 100 characters take 8 long-name entries and a short one, and these 9 fit into the 16
        // slots of the added cluster.
        EXPECT_EQ(v.Put("/SUB/" + std::string(100, 'M'), "m"), api::OK);
        ASSERT_EQ(v.vol.ReleaseObject(sub), api::OK);
    }
    std::string fsck;
    EXPECT_EQ(Fsck(image, &fsck), 0) << fsck;
    Tree copied;
    ASSERT_TRUE(MtoolsTree(image, dir / "out", &copied));
    // SUB itself, 15 files in the root (F3.TXT gone, F15.TXT added) and 15 in SUB. The size comes
    // before the lookups below, because operator[] would add a missing path to the tree.
    EXPECT_EQ(copied.size(), 1u + 15 + 15);
    EXPECT_EQ(copied["SUB/" + std::string(100, 'M')], "m");
    EXPECT_EQ(copied["F15.TXT"], "y");
}

// Names: errors of creation, case-blind lookups, renames in place.
TEST_F(FatDir, NameRules) {
    const std::string image = dir / "n.img";
    ASSERT_TRUE(MakeFat(image, 16 << 20, "-F 16"));
    ApiVolume v(image);
    ASSERT_EQ(v.status, api::OK);
    VORN::CFatDir* root = v.Fs()->GetRootDir();
    // Calls the directory object directly, without path parsing, so odd names such as an empty one
    // or ".." reach the name checks as they are.
    auto create = [&](const std::string& name) { return root->CreateFile(api::ENC_UTF8, name.data(), name.size(), nullptr); };
    struct Case {
        std::string name;
        api::status_t expected;
    };
    // The order matters, because all cases share one directory: "ReadMe.Txt" must exist before its
    // other spellings can collide with it. The names "." and ".." count as taken although a FAT
    // root stores no such entries.
    const Case cases[] = {
        {"", api::ERR_INVALIDVALUE},           {std::string(256, 'x'), api::ERR_NAMETOOLONG},
        {"ReadMe.Txt", api::OK},               {"README.TXT", api::ERR_ALREADYEXISTS},
        {"readme.txt", api::ERR_ALREADYEXISTS}, {".", api::ERR_ALREADYEXISTS},
        {"..", api::ERR_ALREADYEXISTS},        {std::string(255, 'y'), api::OK},
        {"a+b.txt", api::OK},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(create(c.name), c.expected);
    }
    VORN::FSObjectInfo info{};
    // The lookup ignores case, but the record gives the name as it was created. The length passed
    // leaves out the terminator.
    ASSERT_EQ(root->GetObjectInfo(api::ENC_UTF8, "readme.txt", 10, &info), api::OK);
    EXPECT_EQ(ApiVolume::Utf8(info.longName, info.longNameLength), "ReadMe.Txt");
    ASSERT_EQ(root->GetObjectInfo(api::ENC_UTF8, "A_B~1.TXT", 9, &info), api::OK); // by the short name
    EXPECT_EQ(ApiVolume::Utf8(info.longName, info.longNameLength), "a+b.txt");

    // Renaming an item to exactly its own name succeeds and does not collide with itself.
    EXPECT_EQ(root->Rename(api::ENC_UTF8, "a+b.txt", 7, nullptr, root, "a+b.txt", 7), api::OK);
    // A new spelling in other case is refused, because the case-blind lookup of the target finds
    // the item itself.
    EXPECT_EQ(root->Rename(api::ENC_UTF8, "ReadMe.Txt", 10, nullptr, root, "README.TXT", 10), api::ERR_ALREADYEXISTS);
    EXPECT_EQ(root->Rename(api::ENC_UTF8, "ReadMe.Txt", 10, nullptr, root, "other.txt", 9), api::OK);
    EXPECT_EQ(root->GetObjectInfo(api::ENC_UTF8, "readme.txt", 10, &info), api::ERR_NOFILEEXISTS);

    ASSERT_EQ(v.MkDir("/Folder"), api::OK);
    ASSERT_EQ(v.Put("/Folder/inside", "i"), api::OK);
    // The refusal must leave the folder in place, which the next line checks.
    EXPECT_EQ(root->Unlink(api::ENC_UTF8, "Folder", 6, nullptr), api::ERR_DIRNOTEMPTY);
    EXPECT_EQ(root->GetObjectInfo(api::ENC_UTF8, "Folder", 6, &info), api::OK);
    VORN::CDir* d = nullptr;
    VORN::CFile* f = nullptr;
    // Opening an item as the wrong kind gives the same error as a missing name, for a file opened
    // as a folder and the other way round.
    EXPECT_EQ(root->OpenDir(api::ENC_UTF8, "other.txt", 9, &d), api::ERR_NOFILEEXISTS);
    EXPECT_EQ(root->OpenFile(api::ENC_UTF8, "Folder", 6, &f), api::ERR_NOFILEEXISTS);
    EXPECT_EQ(root->CreateSpecial(api::ENC_UTF8, "fifo", 4, 0x1000, 0, nullptr, nullptr), api::ERR_NOTSUPPORTED);
    // Starts at 1 so that the 0 expected below must have been written by the call.
    uint8_t empty = 1;
    uint64_t dirs = 0, files = 0;
    ASSERT_EQ(root->GetSubDirAndFilesCount(&empty, &dirs, &files), api::OK);
    EXPECT_EQ(empty, 0);
    EXPECT_EQ(dirs, 1u);
    // The files are other.txt, the one of 255 characters and a+b.txt. The file inside Folder is
    // not counted, so the count does not go down into subfolders.
    EXPECT_EQ(files, 3u);

    ASSERT_EQ(root->GetInfo(&info), api::OK);
    EXPECT_EQ(info.longName[0], '.');
    // The size of a folder is that of its whole entry table, free slots included, at 32 bytes an
    // entry.
    EXPECT_EQ(info.dataSize, uint64_t(root->EntryCount()) * 32);
    EXPECT_EQ(info.attributes, 0x4000016u);
}

// Moving a folder points its ".." at the new parent (0 for the root), on
// disk when it is closed and through its object when it is open; a folder
// does not move below itself.
TEST_F(FatDir, MovedFoldersFollowTheirParent) {
    const std::string image = dir / "mv.img";
    ASSERT_TRUE(MakeFat(image, 40 << 20, "-F 32 -s 1"));
    {
        ApiVolume v(image);
        ASSERT_EQ(v.status, api::OK);
        for (const char* p : {"/A", "/A/B", "/C"}) ASSERT_EQ(v.MkDir(p), api::OK);
        ASSERT_EQ(v.Put("/A/B/file", Content(2000, 1)), api::OK);
        // Releases the folder again, because the first moves below are meant for closed folders.
        // It uses EXPECT and a null check, as ASSERT returns no value and cannot stand in a lambda
        // that gives one back.
        auto cluster = [&](const char* path) {
            VORN::CDir* d = nullptr;
            EXPECT_EQ(v.vol.OpenObject(api::ENC_UTF8, path, &d), api::OK);
            const uint32_t c = d ? static_cast<VORN::CFatDir*>(d)->FirstCluster() : 0;
            if (d) (void)v.vol.ReleaseObject(d);
            return c;
        };
        VORN::CFileSystemFat* fs = v.Fs();
        std::vector<uint8_t> buffer(fs->GetBytesPerCluster());
        // Reads the folder's cluster through the file system instead of its object. The "." entry
        // takes the first 32 bytes, so ".." starts at offset 32.
        auto dotdot = [&](uint32_t c) {
            EXPECT_EQ(fs->ReadWriteClusters(c, 1, buffer.data(), false), api::OK);
            EXPECT_TRUE(VORN::IsDotDotEntry(buffer.data() + 32));
            return fs->GetEntryCluster(buffer.data() + 32);
        };
        // A move changes entries and not the place of the data, so these numbers stay valid
        // through all the renames below.
        const uint32_t a = cluster("/A"), b = cluster("/A/B"), c = cluster("/C");
        EXPECT_EQ(dotdot(b), a);
        EXPECT_EQ(dotdot(a), 0u); // a child of the root, on FAT32 too

        ASSERT_EQ(v.vol.Rename(api::ENC_UTF8, "/A/B", "/C/B"), api::OK);
        EXPECT_EQ(dotdot(b), c);
        ASSERT_EQ(v.vol.Rename(api::ENC_UTF8, "/C/B", "/B2"), api::OK);
        EXPECT_EQ(dotdot(b), 0u);

        VORN::CDir* open = nullptr;
        ASSERT_EQ(v.vol.OpenObject(api::ENC_UTF8, "/B2", &open), api::OK);
        ASSERT_EQ(v.vol.Rename(api::ENC_UTF8, "/B2", "/A/B3"), api::OK);
        // Entry 1 is the ".." in the table of the open object. The next line checks the same entry
        // in the cluster itself, and both must name the new parent.
        EXPECT_EQ(fs->GetEntryCluster(static_cast<VORN::CFatDir*>(open)->EntryAt(1)), a);
        EXPECT_EQ(dotdot(b), a);
        // Such a move would cut the subtree off from the root and leave it hanging below itself.
        EXPECT_EQ(v.vol.Rename(api::ENC_UTF8, "/A", "/A/B3/A"), api::ERR_INVALIDARG);
        ASSERT_EQ(v.vol.ReleaseObject(open), api::OK);
        EXPECT_EQ(v.Get("/A/B3/file"), Content(2000, 1));
    }
    std::string fsck;
    EXPECT_EQ(Fsck(image, &fsck), 0) << fsck;
    Tree copied;
    ASSERT_TRUE(MtoolsTree(image, dir / "out", &copied));
    EXPECT_EQ(copied["A/B3/file"], Content(2000, 1));
    EXPECT_EQ(copied.count("C"), 1u);
}

// An open file that is deleted is gone for lookups and enumeration at
// once, and gives up its clusters when it is closed.
TEST_F(FatDir, OpenFilesAreDeletedOnClose) {
    const std::string image = dir / "d.img";
    ASSERT_TRUE(MakeFat(image, 2 << 20, "-F 12 -s 1"));
    {
        ApiVolume v(image);
        ASSERT_EQ(v.status, api::OK);
        ASSERT_EQ(v.MkDir("/dir"), api::OK);
        // 1500 bytes at 512 a cluster.
        ASSERT_EQ(v.Put("/dir/victim.bin", Content(1500, 2)), api::OK); // 3 clusters
        ASSERT_EQ(v.Put("/dir/other", "o"), api::OK);
        // Taken with both files in place, so the changes below are due to the delete, the new file
        // and the close.
        const uint64_t freeBefore = v.Fs()->GetFreeClusters();
        VORN::FileHandle* h = nullptr;
        ASSERT_EQ(v.vol.OpenFile(&h, api::ENC_UTF8, "/dir/victim.bin", 0), api::OK);
        ASSERT_EQ(v.vol.DeleteFile(api::ENC_UTF8, "/dir/victim.bin"), api::OK);
        VORN::FSObjectInfo info{};
        EXPECT_EQ(v.vol.GetObjectInfo(api::ENC_UTF8, "/dir/victim.bin", &info), api::ERR_NOFILEEXISTS);
        Tree listed;
        // Just the other file may be listed. The deleted one is hidden although its handle is
        // still open.
        ASSERT_TRUE(v.ReadTree(&listed, "dir"));
        EXPECT_EQ(listed.size(), 1u);
        VORN::CDir* d = nullptr;
        ASSERT_EQ(v.vol.OpenObject(api::ENC_UTF8, "/dir", &d), api::OK);
        uint64_t files = 0;
        // Null may be passed for the results that are not wanted.
        ASSERT_EQ(d->GetSubDirAndFilesCount(nullptr, nullptr, &files), api::OK);
        EXPECT_EQ(files, 1u);
        ASSERT_EQ(v.vol.ReleaseObject(d), api::OK);
        // Still readable through the handle, and the name is free again.
        std::string data(1500, 0);
        uint64_t done = 0;
        ASSERT_EQ(v.vol.Read(&done, data.data(), data.size(), h), api::OK);
        EXPECT_EQ(data, Content(1500, 2));
        // The delete has not freed a cluster yet, as the open handle still reads them.
        EXPECT_EQ(v.Fs()->GetFreeClusters(), freeBefore);
        // Old and new file now exist side by side under one name, so closing the old one must not
        // touch the entry of the new one.
        ASSERT_EQ(v.Put("/dir/victim.bin", "new"), api::OK);
        ASSERT_EQ(v.vol.CloseFile(h), api::OK);
        // The close gives back the 3 clusters of the old file, and the 3 bytes of the new one have
        // taken 1.
        EXPECT_EQ(v.Fs()->GetFreeClusters(), freeBefore + 3 - 1);
        EXPECT_EQ(v.Get("/dir/victim.bin"), "new");
    }
    std::string fsck;
    EXPECT_EQ(Fsck(image, &fsck), 0) << fsck;
    Tree copied;
    ASSERT_TRUE(MtoolsTree(image, dir / "out", &copied));
    EXPECT_EQ(copied["dir/victim.bin"], "new");
    EXPECT_EQ(copied.size(), 3u);
}

// The defragmenter's moves of open objects: a folder's first cluster is
// written into its ".", its entry in the parent and the ".." of its open
// subfolder; a file's into its entry.
TEST_F(FatDir, RelocatedFirstClustersAreRecordedEverywhere) {
    const std::string image = dir / "rel.img";
    ASSERT_TRUE(MakeFat(image, 24 << 20, "-F 16 -s 1"));
    Tree model;
    model["dir"] = std::nullopt;
    model["dir/sub"] = std::nullopt;
    // Each name needs 3 entries, so with "sub" and the dot entries the folder has 93 entries and
    // takes 6 clusters of 512. Moving its first cluster leaves the rest of the chain where it is.
    for (int i = 0; i < 30; ++i) model["dir/entry with a long name " + std::to_string(i)] = Content(10, i);
    model["big.bin"] = Content(10 * 512, 4);
    {
        ApiVolume v(image);
        ASSERT_EQ(v.status, api::OK);
        for (const auto& [path, content] : model)
            ASSERT_EQ(content ? v.Put("/" + path, *content) : v.MkDir("/" + path), api::OK);
        VORN::CFileSystemFat* fs = v.Fs();
        VORN::CDir* d = nullptr;
        VORN::CDir* s = nullptr;
        ASSERT_EQ(v.vol.OpenObject(api::ENC_UTF8, "/dir", &d), api::OK);
        ASSERT_EQ(v.vol.OpenObject(api::ENC_UTF8, "/dir/sub", &s), api::OK);
        auto* folder = static_cast<VORN::CFatDir*>(d);
        auto* sub = static_cast<VORN::CFatDir*>(s);
        VORN::FileHandle* h = nullptr;
        ASSERT_EQ(v.vol.OpenFile(&h, api::ENC_UTF8, "/big.bin", 0), api::OK);
        auto* file = static_cast<VORN::CFatFile*>(h->file);

        // Starts the search 500 clusters before the end, in space this small tree is not expected
        // to have reached, so the targets lie apart from the old clusters.
        auto reserve = [&](uint32_t count) {
            uint32_t first = 0, length = 0;
            EXPECT_EQ(fs->AllocateRun(fs->GetClusterEnd() - 500, count, &first, &length, true), api::OK);
            return first;
        };
        // Must be read before the move, which changes FirstCluster.
        const uint32_t oldFolder = folder->FirstCluster();
        const uint32_t folderTo = reserve(1);
        ASSERT_EQ(VORN::CFatDir::RelocateClusters(folder, 0, folderTo, 1, nullptr, nullptr), api::OK);
        // The move does not free the old cluster, so the caller does it. Left marked, it would
        // belong to no chain.
        fs->MarkClusters(oldFolder, 1, false);
        EXPECT_EQ(folder->FirstCluster(), folderTo);
        // Entry 0 of the folder is its "." and entry 1 of the subfolder its "..", and both hold
        // the folder's first cluster.
        EXPECT_EQ(fs->GetEntryCluster(folder->EntryAt(0)), folderTo);
        EXPECT_EQ(fs->GetEntryCluster(sub->EntryAt(1)), folderTo);

        std::vector<uint32_t> old;
        // The old clusters are looked up one at a time, since they need not lie in one run, and
        // before the move, since afterwards the run list gives the new ones.
        for (uint32_t vcn = 0; vcn < 10; ++vcn) {
            uint32_t c = 0, left = 0;
            ASSERT_TRUE(file->Runs()->Lookup(vcn, &c, &left, nullptr, nullptr));
            old.push_back(c);
        }
        const uint32_t fileTo = reserve(10);
        ASSERT_EQ(VORN::CFatFile::RelocateClusters(file, 0, fileTo, 10, nullptr, nullptr), api::OK);
        for (uint32_t c : old) fs->MarkClusters(c, 1, false);
        EXPECT_EQ(file->FirstCluster(), fileTo);

        ASSERT_EQ(v.vol.CloseFile(h), api::OK);
        ASSERT_EQ(v.vol.ReleaseObject(s), api::OK);
        ASSERT_EQ(v.vol.ReleaseObject(d), api::OK);
        // This reading goes by path, so it reaches the moved data through the first clusters
        // stored in the parent entries.
        Tree read;
        ASSERT_TRUE(v.ReadTree(&read));
        EXPECT_EQ(Diff(read, model), "");
    }
    std::string fsck;
    EXPECT_EQ(Fsck(image, &fsck), 0) << fsck;
    Tree copied;
    ASSERT_TRUE(MtoolsTree(image, dir / "out", &copied));
    EXPECT_EQ(Diff(copied, model), "");
}

// The dump map holds everything before the data area and the clusters of
// every folder, with one more cluster after each run when the data area
// starts inside a cluster of the map.
TEST_F(FatDir, DumpMapMarksFolders) {
    const std::string image = dir / "dump.img";
    // Three reserved sectors with -a, which turns off the alignment done by mkfs.fat, let the data
    // area start inside a cluster of 4 sectors. An assertion below makes sure that it does.
    ASSERT_TRUE(MakeFat(image, 16 << 20, "-F 16 -s 4 -R 3 -a"));
    ASSERT_EQ(RunCommand("MTOOLS_SKIP_CHECK=1 mmd -i " + Quote(image) + " ::/one ::/one/two ::/three"), 0);
    HostFile(dir / "f", 10000, 3);
    ASSERT_TRUE(Mcopy(image, dir / "f", "/one/file"));
    // Filled in while the volume is open and compared with the map after it is closed.
    uint32_t one = 0, two = 0, three = 0, file = 0, firstData = 0, clusterEnd = 0;
    {
        ApiVolume v(image);
        ASSERT_EQ(v.status, api::OK);
        auto cluster = [&](const char* path) {
            VORN::CDir* d = nullptr;
            EXPECT_EQ(v.vol.OpenObject(api::ENC_UTF8, path, &d), api::OK);
            const uint32_t c = d ? static_cast<VORN::CFatDir*>(d)->FirstCluster() : 0;
            if (d) (void)v.vol.ReleaseObject(d);
            return c;
        };
        one = cluster("/one");
        two = cluster("/one/two");
        three = cluster("/three");
        VORN::FileHandle* h = nullptr;
        ASSERT_EQ(v.vol.OpenFile(&h, api::ENC_UTF8, "/one/file", 0), api::OK);
        file = static_cast<VORN::CFatFile*>(h->file)->FirstCluster();
        ASSERT_EQ(v.vol.CloseFile(h), api::OK);
        firstData = v.Fs()->GetFirstDataSector();
        clusterEnd = v.Fs()->GetClusterEnd();
    }
    ASSERT_NE(firstData % 4, 0u) << "the layout must start the data area inside a cluster";
    FatDevice dev(image);
    core::TMemMgr mm(nullptr, 0);
    uint8_t* bitmap = nullptr;
    uint32_t bits = 0, shift = 0, errors = 0;
    // The map is made from the device alone, without a mounted volume. Its memory comes from the
    // manager passed in and goes back to the same one at the end.
    ASSERT_EQ(VORN::GetFatDumpBitmap(&mm, &dev, nullptr, &bitmap, &bits, &shift, &errors), api::OK);
    // The bit of cluster 2, the first one of the data area. Cluster c has bit base + c - 2, so
    // cluster 5 has base + 3 and its extra one is base + 4.
    const uint32_t base = firstData / 4 + 1;
    // A bit stands for 4 sectors of 512 bytes, and 2048 is 1 << 11.
    EXPECT_EQ(shift, 11u);
    EXPECT_EQ(errors, 0u);
    // Leaves room for the extra bit of cluster clusterEnd - 1, which is base + clusterEnd - 2 and
    // so the last bit of the map.
    EXPECT_EQ(bits, base + clusterEnd - 1);
    // The lowest bit of a byte comes first: bit 10 is bit 2 of byte 1.
    auto bit = [&](uint32_t b) { return (bitmap[b / 8] >> (b % 8)) & 1; };
    for (uint32_t b = 0; b < base; ++b) EXPECT_TRUE(bit(b)) << b;
    for (uint32_t c : {one, two, three}) {
        EXPECT_TRUE(bit(base + c - 2)) << c;
        EXPECT_TRUE(bit(base + c - 1)) << c; // the extra cluster
    }
    // Nothing else of the data area: the file's clusters stay out.
    std::set<uint32_t> expected;
    // A set, because the bits of neighbouring clusters overlap: the extra bit of one is the own
    // bit of the next.
    for (uint32_t c : {one, two, three}) expected.insert({base + c - 2, base + c - 1});
    for (uint32_t b = base; b < bits; ++b) EXPECT_EQ(bit(b) != 0, expected.count(b) != 0) << b << " file " << file;
    mm.Free(bitmap);
}

} // namespace
