// Changing ext directories on writable copies of genext2fs volumes: files,
// directories, hard links, fast and slow symbolic links, devices, fifos and
// sockets made; names removed, renamed within and across directories and
// directories moved; a directory growing over many blocks, and with the
// hashed index on, converted to an index, its leaves and nodes split. The
// kernel then mounts the volume and sees what was made (lstat, readlink,
// ls -laR, its own indexed lookups), logs no error, and fls lists the same
// tree; the kernel's own later changes read back through the library.
// Refused operations leave the volume as it was.
#include <gtest/gtest.h>
#include <sys/sysmacros.h>
#include <fstream>
#include "ext_dir_test_util.h"

namespace {

using namespace exttest;
using namespace extdirtest;
using namespace VORN::ExtFS2;

constexpr uint8_t kUtf8 = api::ENC_UTF8;

// Creates a file, writes the data in one call at offset 0 and closes it through the directory that
// made it. The close happens even after a failed write, so no open file is left behind, and the
// write's status then wins over the close's.
api::status_t MakeFile(VORN::CDir* dir, const std::string& name, const std::string& data = {}) {
    VORN::CFile* f = nullptr;
    // A nonzero status means failure; f is not touched in that case, as there is no file to close.
    if (api::status_t st = dir->CreateFile(kUtf8, name.data(), name.size(), &f)) return st;
    uint64_t done = 0;
    const uint64_t at = 0;
    api::status_t st = data.empty() ? api::OK : f->Write(&at, &done, data.data(), data.size());
    const api::status_t closed = dir->CloseFile(f);
    return st ? st : closed;
}

// The optional object is the moved entry when the caller holds it open; without it the library has
// only the name to go by.
api::status_t Rename(VORN::CDir* from, const std::string& name, VORN::CDir* to, const std::string& newName,
                     VORN::CFSObject* open = nullptr) {
    return from->Rename(kUtf8, name.data(), name.size(), open, to, newName.data(), newName.size());
}

api::status_t Unlink(VORN::CDir* dir, const std::string& name, VORN::CFSObject* open = nullptr) {
    return dir->Unlink(kUtf8, name.data(), name.size(), open);
}

// What the kernel should show: kind, size (device number for devices),
// links and link target; directory links follow from the tree.
struct Want {
    // All arguments have defaults because the map's operator[] builds an empty Want first. {'r'}
    // is thus an empty regular file with one link, and {'d'} a directory whose link count Compare
    // works out itself.
    Want(char t = '-', uint64_t s = 0, uint32_t l = 1, std::string to = {}) : type(t), size(s), links(l), target(to) {}
    char type;
    uint64_t size;
    uint32_t links;
    std::string target;
};

// Runs both ways, first each expected path against the kernel's tree and then each kernel path
// against the expected ones, and collects all differences in one text. An empty text means
// agreement.
std::string Compare(const std::map<std::string, Want>& want, const Tree& kernel) {
    std::string text;
    for (const auto& [path, w] : want) {
        auto it = kernel.find(path);
        if (it == kernel.end()) {
            text += path + " missing\n";
            continue;
        }
        uint32_t links = w.links;
        if (w.type == 'd') {
            // A directory has one link from its parent's entry, one from its own ".", and one from
            // the ".." of each direct subdirectory. "d2" ends with "submoved" and "sub2moved" and
            // so must show 4; "d2/submoved/deeper" has a further slash and counts only for
            // "submoved".
            links = 2;
            for (const auto& [p, o] : want)
                if (o.type == 'd' && p.size() > path.size() + 1 && p.rfind(path + "/", 0) == 0 &&
                    p.find('/', path.size() + 1) == std::string::npos)
                    ++links;
        }
        const Node& k = it->second;
        // Directory sizes are left out, as they depend on how the entries came to fill the blocks
        // and not on what the directory holds.
        if (k.type != w.type || (w.type != 'd' && k.size != w.size) || k.links != links || k.target != w.target)
            text += path + ": kernel " + k.type + " size " + std::to_string(k.size) + " links " +
                    std::to_string(k.links) + " -> '" + k.target + "'\n";
    }
    // "lost+found" is exempt because the image brings it along and the test never lists it as
    // expected.
    for (const auto& [path, node] : kernel)
        if (!want.count(path) && path.rfind("lost+found", 0) != 0) text += path + " not made\n";
    return text;
}

// The form in which the kernel's tree gives a device's number: major in the upper 32 bits, minor
// in the lower.
uint64_t Dev(uint32_t major, uint32_t minor) { return uint64_t(major) << 32 | minor; }
// The 32-bit form Linux uses: low eight minor bits, twelve major bits, then the remaining minor
// bits. For 259:70000 (0x103 and 0x11170) the parts are 0x70, 0x10300 and 0x11100000, together
// 0x11110370.
uint32_t LibraryDev(uint32_t major, uint32_t minor) {
    return (minor & 0xFF) | (major & 0xFFF) << 8 | (minor & ~0xFFu) << 12;
}

// One volume and the directory grown on it.
struct WriteCase {
    uint32_t blockSize;
    bool index;
    // Files made in "big". The volume's inode count is derived from it too, so a larger value
    // needs no other change there, though the block count may.
    uint32_t names;
    uint32_t levels; // of the grown directory's index
};

class ExtDirWrite : public ::testing::TestWithParam<WriteCase> {};

// The library makes all changes in one mount and flushes. A second, read-only mount checks what
// reached the disk, then fls and the kernel are asked, and at last the kernel changes the volume
// and the library reads it again. Beside each change the expected state is kept in "want", so a
// new step here needs its entry there.
TEST_P(ExtDirWrite, ObjectsMadeAndChangedAgreeWithTheKernelAndFls) {
    const WriteCase c = GetParam();
    if (!testsupport::HaveTool("fls")) GTEST_SKIP() << "sleuthkit is missing";
    if (const std::string why = KernelMountMissing(); !why.empty()) GTEST_SKIP() << why;
    testsupport::TempDir dir;
    const std::string src = dir / "src";
    RunCommand("mkdir -p " + Quote(src + "/old/sub") + " " + Quote(src + "/old/many"));
    std::ofstream(src + "/old/keep.txt") << "kept";
    const std::vector<std::string> oldNames = VariedNames(150, 11);
    ASSERT_TRUE(CreateFiles(src + "/old/many", oldNames));
    const std::string img = MakeImage(dir, "w.img", src, c.blockSize == 1024 ? 16384 : 6144, c.blockSize, c.names + 512);
    if (img.empty()) GTEST_SKIP() << "genext2fs is missing";
    // Turned on after genext2fs has filled "old/many", so that directory predates the index, while
    // "big" grows with the feature on from its first entry.
    if (c.index) EnableIndex(img, EXT_HASH_HALF_MD4, false, 0xC0FFEE);

    std::map<std::string, Want> want;
    want["old"] = {'d'};
    want["old/sub"] = {'d'};
    want["old/many"] = {'d'};
    want["old/keep.txt"] = {'r', 4};
    for (const std::string& n : oldNames) want["old/many/" + n] = {'r'};
    const std::vector<std::string> names = VariedNames(c.names, 5);
    {
        ImageDevice dev(img, true);
        Mounted m(&dev);
        ASSERT_EQ(m.status, api::OK);
        VORN::CDir* root = m.fs->GetRoot();
        VORN::CDir *d1 = nullptr, *d2 = nullptr;
        // With an out pointer the new directory stays open and must be closed before the mount
        // ends; the calls further down that pass a null pointer leave nothing to close.
        ASSERT_EQ(root->CreateDir(kUtf8, "d1", 2, &d1), api::OK);
        ASSERT_EQ(root->CreateDir(kUtf8, "d2", 2, &d2), api::OK);
        want["d1"] = {'d'};
        want["d2"] = {'d'};
        // A file with data and a second name in the other directory.
        VORN::CFile* f1 = nullptr;
        ASSERT_EQ(d1->CreateFile(kUtf8, "f1", 2, &f1), api::OK);
        uint64_t done = 0;
        const uint64_t zero = 0;
        ASSERT_EQ(f1->Write(&zero, &done, "hello world", 11), api::OK);
        // The link is made from the open file, before its close. Both names lead to one inode, so
        // both are expected with 11 bytes and two links.
        ASSERT_EQ(d2->CreateLink(f1, kUtf8, "hl", 2), api::OK);
        ASSERT_EQ(d1->CloseFile(f1), api::OK);
        want["d1/f1"] = want["d2/hl"] = {'r', 11, 2};
        // Symbolic links: the target in the inode, and in a block.
        const std::string slow = "d1/" + std::string(150, 'l') + "/" + std::string(150, 'm');
        uint64_t id = 0;
        ASSERT_EQ(root->CreateSymlink(kUtf8, "fast", 4, "d1/f1", 5, &id), api::OK);
        // The target is 3 + 150 + 1 + 150 = 304 bytes, too long for the 60 bytes in the inode, so
        // it takes a block; the five bytes of "d1/f1" do not.
        ASSERT_EQ(root->CreateSymlink(kUtf8, "slow", 4, slow.data(), slow.size(), &id), api::OK);
        want["fast"] = {'l', 5, 1, "d1/f1"};
        want["slow"] = {'l', slow.size(), 1, slow};
        // Special files.
        const struct {
            const char* name;
            // The upper four bits give the file type and the rest the permissions: 0x21A4 is a
            // character device (0x2000) with mode 0644.
            uint16_t mode;
            // 259:70000 does not fit in eight bits for each part, so "blkbig" needs the wider
            // device form in the inode, while 1:3 and 8:1 fit the short one.
            uint32_t major, minor;
            char type;
        } specials[] = {{"chr", 0x21A4, 1, 3, 'c'}, {"blk", 0x61A0, 8, 1, 'b'}, {"blkbig", 0x61A0, 259, 70000, 'b'},
                        {"fifo", 0x11A4, 0, 0, 'p'}, {"sock", 0xC1ED, 0, 0, 's'}};
        for (const auto& s : specials) {
            ASSERT_EQ(root->CreateSpecial(kUtf8, s.name, strlen(s.name), s.mode, LibraryDev(s.major, s.minor), nullptr,
                                          nullptr),
                      api::OK)
                << s.name;
            want[s.name] = {s.type, s.type == 'c' || s.type == 'b' ? Dev(s.major, s.minor) : 0};
        }
        // Removal of a file and of an empty directory.
        ASSERT_EQ(MakeFile(d1, "gone", "x"), api::OK);
        ASSERT_EQ(Unlink(d1, "gone"), api::OK);
        ASSERT_EQ(root->CreateDir(kUtf8, "emptydir", 8, nullptr), api::OK);
        ASSERT_EQ(Unlink(root, "emptydir"), api::OK);
        // Names are single components: a slash is not followed as a path, so this is a name that
        // does not exist, although the file does.
        EXPECT_EQ(Unlink(root, "old/keep.txt"), api::ERR_NOFILEEXISTS);
        // Renames within a directory and across, and over an existing name.
        ASSERT_EQ(MakeFile(d1, "f2", "two"), api::OK);
        ASSERT_EQ(Rename(d1, "f2", d1, "f2renamed"), api::OK);
        ASSERT_EQ(MakeFile(d1, "f3", "three"), api::OK);
        ASSERT_EQ(Rename(d1, "f3", d2, "f3moved"), api::OK);
        // An existing target is never replaced, even here, where both names already belong to the
        // same inode. Both must still be there afterwards, so "want" stays unchanged.
        EXPECT_EQ(Rename(d1, "f1", d2, "hl"), api::ERR_ALREADYEXISTS);
        EXPECT_EQ(Rename(d1, "nothere", d2, "x"), api::ERR_NOFILEEXISTS);
        want["d1/f2renamed"] = {'r', 3};
        want["d2/f3moved"] = {'r', 5};
        // Directories moved with and without their open object.
        VORN::CDir* sub = nullptr;
        ASSERT_EQ(d1->CreateDir(kUtf8, "sub", 3, &sub), api::OK);
        ASSERT_EQ(MakeFile(sub, "inner", "in"), api::OK);
        VORN::CDir* deeper = nullptr;
        ASSERT_EQ(sub->CreateDir(kUtf8, "deeper", 6, &deeper), api::OK);
        ASSERT_EQ(Rename(d1, "sub", d2, "submoved", sub), api::OK);
        // Made through the object opened before the move, which must go on working under its new
        // parent.
        ASSERT_EQ(MakeFile(sub, "after", "later"), api::OK);
        EXPECT_EQ(Rename(d2, "submoved", sub, "loop"), api::ERR_INVALIDARG);
        // Moving a directory below itself would cut the whole branch off from the root. "deeper"
        // is not the moved directory but its child, so comparing the target with the source alone
        // would not catch this.
        EXPECT_EQ(Rename(d2, "submoved", deeper, "loop"), api::ERR_INVALIDARG);
        ASSERT_EQ(sub->CloseDir(deeper), api::OK);
        // Closed through "d2", its parent since the move, and only after its own child "deeper"
        // has been closed.
        ASSERT_EQ(d2->CloseDir(sub), api::OK);
        ASSERT_EQ(d1->CreateDir(kUtf8, "sub2", 4, nullptr), api::OK);
        ASSERT_EQ(MakeFile(d1, "sub2/../probe"), api::ERR_INVALIDVALUE);
        ASSERT_EQ(Rename(d1, "sub2", d2, "sub2moved"), api::OK);
        want["d2/submoved"] = {'d'};
        want["d2/submoved/inner"] = {'r', 2};
        want["d2/submoved/after"] = {'r', 5};
        want["d2/submoved/deeper"] = {'d'};
        want["d2/sub2moved"] = {'d'};
        // An existing directory of genext2fs changed.
        VORN::CDir* many = nullptr;
        ASSERT_EQ(root->OpenDir(kUtf8, "old", 3, &many), api::OK);
        // "many" first receives the directory "old"; the pointer is saved here before the next
        // call reuses the variable for "old/many".
        VORN::CDir* old = many;
        ASSERT_EQ(old->OpenDir(kUtf8, "many", 4, &many), api::OK);
        // Every third of the 150 names goes, 50 in all, which leaves gaps between entries that
        // genext2fs laid out.
        for (size_t i = 0; i < oldNames.size(); i += 3) {
            ASSERT_EQ(Unlink(many, oldNames[i]), api::OK);
            want.erase("old/many/" + oldNames[i]);
        }
        ASSERT_EQ(MakeFile(many, "added"), api::OK);
        want["old/many/added"] = {'r'};
        ASSERT_EQ(old->CloseDir(many), api::OK);
        ASSERT_EQ(root->CloseDir(old), api::OK);
        // A directory growing over many blocks (indexed and split when the volume has the index).
        VORN::CDir* big = nullptr;
        ASSERT_EQ(root->CreateDir(kUtf8, "big", 3, &big), api::OK);
        want["big"] = {'d'};
        for (const std::string& n : names) {
            ASSERT_EQ(MakeFile(big, n), api::OK) << n;
            want["big/" + n] = {'r'};
        }
        for (size_t i = 0; i < names.size(); i += 3) {
            ASSERT_EQ(Unlink(big, names[i]), api::OK) << names[i];
            want.erase("big/" + names[i]);
        }
        for (size_t i = 1; i < names.size(); i += 7) {
            // The steps of 7 from 1 give 1, 8, 15 and so on; 15 is a multiple of 3, its name is
            // already unlinked and a rename would fail.
            if (i % 3 == 0) continue; // removed above
            // The new name has at most 201 bytes and so stays below the limit of 255 whatever the
            // old length was.
            const std::string moved = "m" + names[i].substr(0, 200);
            ASSERT_EQ(Rename(big, names[i], d2, moved), api::OK) << names[i];
            want.erase("big/" + names[i]);
            want["d2/" + moved] = {'r'};
        }
        const IndexShape shape = ShapeOf(big);
        // Read after the removals and renames, so these must not have dropped the index or changed
        // its depth.
        EXPECT_EQ(shape.indexed, c.index);
        EXPECT_EQ(shape.levels, c.levels);
        if (c.levels) {
            EXPECT_GE(shape.count, 2u); // a full index node was split
        }
        // The directories are closed before the flush, and the flush comes while the device is
        // still open, so the image is complete for the readers below.
        ASSERT_EQ(root->CloseDir(big), api::OK);
        ASSERT_EQ(root->CloseDir(d1), api::OK);
        ASSERT_EQ(root->CloseDir(d2), api::OK);
        ASSERT_EQ(m.fs->Flush(0), api::OK);
    }
    // The library's own view, the group counts and fls.
    Tree ours;
    {
        // A new mount on a read-only device, so that the tree comes from the disk and not from
        // objects the first mount still held.
        ImageDevice dev(img, false);
        Mounted m(&dev);
        ASSERT_EQ(m.status, api::OK);
        api::status_t st = api::OK;
        ListTree(m.fs->GetRoot(), "", &ours, &st);
        ASSERT_EQ(st, api::OK);
        EXPECT_EQ(LookUpAll(m.fs, ours), "");
        std::set<uint64_t> inodes;
        uint64_t dirs = 1; // the root
        for (const auto& [path, node] : ours) {
            // A set, because a hard-linked file appears under several paths: "d1/f1" and "d2/hl"
            // use one inode and must count once.
            inodes.insert(node.inode);
            if (node.type == 'd') ++dirs;
        }
        uint64_t used = 0;
        for (uint64_t g = 0; g < m.Sb()->GroupCount(); ++g)
            used += m.Sb()->GetGroupCounter(m.Sb()->GetDescriptor(g), EXT_COUNTER_USED_DIRS);
        EXPECT_EQ(used, dirs);
        // The first ten inodes of an ext volume are reserved and always in use. The root is one of
        // them and is not in the listing, so 10 is added and not 11.
        EXPECT_EQ(m.Sb()->GetTotalInodes() - m.Sb()->GetFreeInodes(), inodes.size() + 10);
        EXPECT_EQ(ReadFsStat(img).freeInodes, m.Sb()->GetFreeInodes());
    }
    EXPECT_EQ(Diff(ours, FlsTree(img), "ours", "fls"), "");
    const std::string mnt = dir / "mnt";
    const uint64_t from = KernelLogLines();
    {
        KernelMount ro(img, mnt, "ro");
        ASSERT_TRUE(ro.Ok());
        const Tree kernel = KernelTree(mnt);
        EXPECT_EQ(Compare(want, kernel), "");
        EXPECT_EQ(Diff(ours, kernel, "ours", "kernel"), "");
        // Moving a directory to another parent must also rewrite its "..", which no listing of
        // names would show; both have to lead to "d2" now.
        for (const char* moved : {"d2/submoved/..", "d2/sub2moved/.."}) {
            struct stat st{};
            ASSERT_EQ(::stat((mnt + "/" + moved).c_str(), &st), 0);
            EXPECT_EQ(st.st_ino, kernel.at("d2").inode) << moved;
        }
        std::string listing;
        EXPECT_EQ(RunCommand("ls -laR " + Quote(mnt), &listing), 0);
        // ls prints question marks in place of the mode and the other fields of an entry whose
        // inode it cannot read.
        EXPECT_EQ(listing.find("??"), std::string::npos);
        std::string content;
        RunCommand("cat " + Quote(mnt + "/d2/hl") + " " + Quote(mnt + "/fast"), &content);
        // The same 11 bytes twice: once by the second hard link and once through the symbolic link
        // to "d1/f1".
        EXPECT_EQ(content, "hello worldhello world");
        EXPECT_EQ(KernelErrors(ro.Name(), from), std::vector<std::string>{});
    }
    // The kernel adds to and removes from what the library built; the library reads it back.
    {
        KernelMount rw(img, mnt, "rw");
        ASSERT_TRUE(rw.Ok());
        // These inserts go down the index the library built, so its order, limits and split points
        // must be such that the kernel can work on from them.
        ASSERT_TRUE(CreateFiles(mnt + "/big", VariedNames(300, 21)));
        // The result is ignored because some of these names are gone from "big" already: number 12
        // was removed above and number 22 renamed into "d2".
        for (size_t i = 2; i < names.size(); i += 5) ::unlink((mnt + "/big/" + names[i]).c_str());
        // From here "ours" holds the kernel's tree as the expected state, and "after" holds the
        // library's reading of it.
        ours = KernelTree(mnt);
        EXPECT_EQ(KernelErrors(rw.Name(), from), std::vector<std::string>{});
    }
    ImageDevice dev(img, false);
    Mounted m(&dev);
    ASSERT_EQ(m.status, api::OK);
    Tree after;
    api::status_t st = api::OK;
    ListTree(m.fs->GetRoot(), "", &after, &st);
    ASSERT_EQ(st, api::OK);
    EXPECT_EQ(Diff(after, ours, "ours", "kernel"), "");
    EXPECT_EQ(LookUpAll(m.fs, after), "");
}

// The two index cases grow the same number of names: 2500 fill more leaves than a 1 KiB root can
// point at, which forces a level of nodes, while one 4 KiB root is enough. The linear cases must
// stay without an index at any size.
INSTANTIATE_TEST_SUITE_P(ExtVolumes, ExtDirWrite,
                         ::testing::Values(WriteCase{1024, false, 600, 0}, WriteCase{4096, false, 600, 0},
                                           WriteCase{1024, true, 2500, 1}, WriteCase{4096, true, 2500, 0}),
                         [](const auto& info) {
                             return std::to_string(info.param.blockSize) + (info.param.index ? "_index" : "_linear");
                         });

// Needs neither the kernel nor fls, as statuses, log lines and the volume's own counters tell
// whether a refusal changed anything. The later parts build on each other through "file", its
// inode and the open handle, so their order matters.
TEST(ExtDirWrite, RefusalsLeaveTheVolumeAsItWas) {
    testsupport::TempDir dir;
    const std::string src = dir / "src";
    RunCommand("mkdir -p " + Quote(src + "/full"));
    std::ofstream(src + "/full/x") << "x";
    std::ofstream(src + "/file") << "data";
    const std::string img = MakeImage(dir, "r.img", src, 4096, 1024, 128);
    if (img.empty()) GTEST_SKIP() << "genext2fs is missing";
    {
        ImageDevice dev(img, false);
        Mounted m(&dev);
        ASSERT_EQ(m.status, api::OK);
        // On a read-only device the refusal has to come before anything is written, which the
        // device's write count confirms.
        EXPECT_EQ(MakeFile(m.fs->GetRoot(), "new"), api::ERR_WRITEPROTECTED);
        EXPECT_EQ(Unlink(m.fs->GetRoot(), "file"), api::ERR_WRITEPROTECTED);
        EXPECT_EQ(dev.writes, 0u);
    }
    ImageDevice dev(img, true);
    Mounted m(&dev);
    ASSERT_EQ(m.status, api::OK);
    VORN::CDir* root = m.fs->GetRoot();
    CExtSuperBlock* sb = m.Sb();
    const uint64_t freeInodes = sb->GetFreeInodes();
    const uint64_t freeBlocks = sb->GetFreeBlocks();
    EXPECT_EQ(MakeFile(root, "file"), api::ERR_ALREADYEXISTS);
    EXPECT_EQ(root->CreateDir(kUtf8, "full", 4, nullptr), api::ERR_ALREADYEXISTS);
    EXPECT_EQ(MakeFile(root, "a/b"), api::ERR_INVALIDVALUE);
    // The explicit length 3 keeps the zero byte and what follows it in the name; built from the
    // literal alone, the string would end after "a".
    EXPECT_EQ(MakeFile(root, std::string("a\0b", 3)), api::ERR_INVALIDVALUE);
    EXPECT_EQ(MakeFile(root, ""), api::ERR_NAMETOOLONG);
    EXPECT_EQ(MakeFile(root, std::string(256, 'n')), api::ERR_NAMETOOLONG);
    EXPECT_EQ(Unlink(root, "."), api::ERR_NOFILEEXISTS);
    EXPECT_EQ(Unlink(root, ".."), api::ERR_NOFILEEXISTS);
    EXPECT_EQ(Unlink(root, "absent"), api::ERR_NOFILEEXISTS);
    EXPECT_EQ(Unlink(root, "full"), api::ERR_DIRNOTEMPTY);
    EXPECT_TRUE(m.Logged("Directory isn't empty - can't delete it!"));
    EXPECT_EQ(Rename(root, ".", root, "dot"), api::ERR_INVALIDARG);
    // "." and ".." do exist as entries. As a rename target ".." therefore counts as taken, while
    // Unlink above answers as if they were not there.
    EXPECT_EQ(Rename(root, "file", root, ".."), api::ERR_ALREADYEXISTS);
    // Renaming a name to itself succeeds and does nothing; it is the one call in this group that
    // is not refused.
    EXPECT_EQ(Rename(root, "file", root, "file"), api::OK);
    // A refused creation that had already taken an inode or a block and not given it back would
    // show up here.
    EXPECT_EQ(sb->GetFreeInodes(), freeInodes);
    EXPECT_EQ(sb->GetFreeBlocks(), freeBlocks);

    // The do-not-delete flag keeps a name.
    VORN::FSObjectInfo info{};
    ASSERT_EQ(root->GetObjectInfo(kUtf8, "file", 4, &info), api::OK);
    VORN::CUnixInode* inode = nullptr;
    ASSERT_EQ(sb->GetInode(info.id, false, &inode), api::OK);
    inode->AddFlags(EXT_NODUMP_FL);
    EXPECT_EQ(Unlink(root, "file"), api::ERR_DECODE);
    EXPECT_TRUE(m.Logged("has the 'do not delete' flag EXT2_NODUMP_FL"));
    EXPECT_EQ(root->GetObjectInfo(kUtf8, "file", 4, &info), api::OK);
    // Cleared directly in the raw inode, as AddFlags only sets bits. The flag must go, or the
    // unlink of "file" further down would be refused as well.
    ExtPut<uint32_t>(static_cast<CExtFsInode*>(inode)->Raw(), EXT_I_FLAGS, inode->GetFlags() & ~EXT_NODUMP_FL);

    // Hard links: up to 65000, never to a directory, the entry typed as the target.
    ExtPut<uint16_t>(static_cast<CExtFsInode*>(inode)->Raw(), EXT_I_LINKS_COUNT, 64999);
    VORN::CFile* file = nullptr;
    ASSERT_EQ(root->OpenFile(kUtf8, "file", 4, &file), api::OK);
    EXPECT_EQ(root->CreateLink(file, kUtf8, "link1", 5), api::OK);
    // The count was set to 64999 by hand, which saves making that many links. "link1" brings it to
    // exactly 65000, the last value allowed, and "link2" must then fail.
    EXPECT_EQ(inode->GetLinkCount(), 65000u);
    EXPECT_EQ(root->CreateLink(file, kUtf8, "link2", 5), api::ERR_FS_TOOMANYLINKS);
    EXPECT_TRUE(m.Logged("Can't create a hardlink for the file: too many links"));
    ASSERT_EQ(Unlink(root, "link1"), api::OK);
    // Back to the one name that really exists. With the high count left in place, the last unlink
    // below would not bring the links to zero and the inode would never be freed.
    ExtPut<uint16_t>(static_cast<CExtFsInode*>(inode)->Raw(), EXT_I_LINKS_COUNT, 1);
    inode->SetDirty(true);
    VORN::CDir* full = nullptr;
    ASSERT_EQ(root->OpenDir(kUtf8, "full", 4, &full), api::OK);
    EXPECT_EQ(root->CreateLink(full, kUtf8, "dirlink", 7), api::ERR_NOTSUPPORTED);

    // A new directory counts in its parent's links and its group; removing it takes both back.
    const uint32_t rootLinks = static_cast<VORN::CUnixDir*>(root)->GetInode()->GetLinkCount();
    // Summed over all groups, because a new directory may be placed in a group other than its
    // parent's.
    auto usedDirs = [&] {
        uint64_t used = 0;
        for (uint64_t g = 0; g < sb->GroupCount(); ++g)
            used += sb->GetGroupCounter(sb->GetDescriptor(g), EXT_COUNTER_USED_DIRS);
        return used;
    };
    const uint64_t dirsBefore = usedDirs();
    ASSERT_EQ(root->CreateDir(kUtf8, "nd", 2, nullptr), api::OK);
    // The extra link is the ".." of the new directory, which points back at the root.
    EXPECT_EQ(static_cast<VORN::CUnixDir*>(root)->GetInode()->GetLinkCount(), rootLinks + 1);
    EXPECT_EQ(usedDirs(), dirsBefore + 1);
    ASSERT_EQ(Unlink(root, "nd"), api::OK);
    EXPECT_EQ(static_cast<VORN::CUnixDir*>(root)->GetInode()->GetLinkCount(), rootLinks);
    EXPECT_EQ(usedDirs(), dirsBefore);

    // The last name of an open file goes; the inode stays until the file is closed.
    const uint64_t number = file->GetId();
    ASSERT_EQ(Unlink(root, "file"), api::OK);
    EXPECT_EQ(root->GetObjectInfo(kUtf8, "file", 4, &info), api::ERR_NOFILEEXISTS);
    EXPECT_FALSE(sb->InodeManager()->IsFree(number, 1));
    // Offset 0x14 of an ext inode holds the deletion time. It is set as soon as the last name
    // goes, although the inode is still marked in use for the open file.
    EXPECT_NE(ExtGet<uint32_t>(static_cast<CExtFsInode*>(inode)->Raw(), 0x14), 0u);
    // The test's own reference goes first, so that the close below drops the last one and can free
    // the inode.
    inode->Release();
    const uint64_t freeBefore = sb->GetFreeInodes();
    ASSERT_EQ(root->CloseFile(file), api::OK);
    EXPECT_TRUE(sb->InodeManager()->IsFree(number, 1));
    // Counted from after the unlink, so the one inode gained here was given back by the close and
    // not by removing the name.
    EXPECT_EQ(sb->GetFreeInodes(), freeBefore + 1);
    ASSERT_EQ(root->CloseDir(full), api::OK);
}

} // namespace
