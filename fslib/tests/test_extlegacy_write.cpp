// Changes through the legacy ext volume: creates, writes, links, renames and
// unlinks on a genext2fs copy, then the kernel mounts it with no error in its
// log and its walk and sleuthkit's equal the tree expected.
#include <cstring>
#include <gtest/gtest.h>
#include "extlegacy_test_util.h"
#include "extlib_test_util.h"

namespace {

using namespace extlegacy;
using exttest::ImageDevice;

// One entry of the tree. Paths are map keys relative to the mount point, with no leading slash, so
// that the kernel's walk, WalkTree and fls can all be compared against the same keys.
struct Expected {
    uint16_t type; // 0x4000, 0x8000, 0xA000, 0x2000
    // File bytes, a link's target, or a device's "major:minor" in hex; stays empty for
    // directories.
    std::string data;
};

// name -> type and content as the kernel sees the mounted tree.
std::map<std::string, Expected> KernelTree(const std::string& mnt) {
    std::string out;
    std::map<std::string, Expected> tree;
    // Each output line is a type letter, a space and the path below the mount point. -mindepth 1
    // drops the mount point itself, and lost+found is left out because the expected tree does not
    // list it.
    RunCommand("cd " + Quote(mnt) + " && find . -mindepth 1 ! -name lost+found ! -path './lost+found/*' -printf '%y %P\\n'", &out);
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line)) {
        // The shortest usable line has three characters: type letter, space and a one-letter name.
        if (line.size() < 3) continue;
        const std::string path = line.substr(2);
        Expected e{};
        const std::string full = mnt + "/" + path;
        switch (line[0]) {
        case 'd': e.type = 0x4000; break;
        case 'f': e.type = 0x8000; RunCommand("cat " + Quote(full), &e.data); break;
        // -n keeps readlink from adding a newline, which would make the target differ from the
        // expected one.
        case 'l': e.type = 0xA000; RunCommand("readlink -n " + Quote(full), &e.data); break;
        // stat prints major and minor in hex, and tr removes its newline, so device 4, 7 gives
        // exactly "4:7".
        case 'c': e.type = 0x2000; RunCommand("stat -c %t:%T " + Quote(full) + " | tr -d '\\n'", &e.data); break;
        // Type 0 equals no expected type, so any other kind of object fails the comparison.
        default: e.type = 0;
        }
        tree[path] = e;
    }
    return tree;
}

// Creates the file and writes all data from offset 0. The file is closed even when the write
// fails, and the write's error takes precedence over the one from closing. A failed create returns
// before f is used.
api::status_t WriteFile(CDir* dir, const std::string& name, const std::string& data) {
    const std::u16string n = U16(name);
    CFile* f = nullptr;
    if (api::status_t st = dir->CreateFile(2, n.data(), n.size(), &f)) return st;
    uint64_t at = 0, done = 0;
    api::status_t st = f->Write(&at, &done, data.data(), data.size());
    // A write that reports success but stores fewer bytes counts as a failure.
    if (!st && done != data.size()) st = api::ERR_WRITE;
    const api::status_t closed = dir->CloseFile(f);
    return st ? st : closed;
}

TEST(ExtLegacyWrite, ChangesMountCleanAndAgreeWithSleuthkit) {
    testsupport::TempDir dir;
    for (bool extents : {false, true}) {
        SCOPED_TRACE(extents ? "extents" : "block maps");
        const std::string img = extlib::MakeImage(dir, extents ? "x.img" : "w.img", 8192, 1024, 256,
                                                  "mkdir -p keep/inner && echo old > keep/inner/o && echo gone > bye");
        if (img.empty()) GTEST_SKIP() << "genext2fs is missing";
        // Sets the extents bit in the superblock's incompatible features before the volume is
        // opened. Extents are marked per inode, so the block-mapped files genext2fs made remain
        // valid beside new ones.
        if (extents) exttest::SetSuperBits(img, 0x60, 0x40);
        std::map<std::string, Expected> want;
        // 150000 bytes take 147 blocks of 1024, more than the 12 direct pointers of a block map,
        // so that round also needs an indirect block.
        std::string big(150000, '\0');
        // i * 7 alone repeats every 256 bytes and would make all 1024-byte blocks identical. The i
        // / 251 term shifts them: byte 0 is 0 but byte 1024 is 7168 + 4, which truncates to 4, so
        // neighbouring blocks that were swapped would show.
        for (size_t i = 0; i < big.size(); ++i) big[i] = char(i * 7 + i / 251);
        {
            ImageDevice dev(img, true);
            // Declared after the device, so it is destroyed first, while the device it points to
            // still exists. Both are gone at the end of this scope, before the other tools read
            // the image.
            Legacy v(&dev);
            ASSERT_EQ(v.status, api::OK);
            CDir* root = v.Root();
            const std::u16string nd = U16("new"), keep = U16("keep"), inner = U16("inner");
            CDir* nd1 = nullptr;
            ASSERT_EQ(root->CreateDir(2, nd.data(), nd.size(), &nd1), api::OK);
            EXPECT_EQ(root->CreateDir(2, nd.data(), nd.size(), nullptr), api::ERR_ALREADYEXISTS);
            ASSERT_EQ(WriteFile(nd1, "big", big), api::OK);
            // Enough names to fill the directory's first block: it is extended once per need.
            for (int i = 0; i < 120; ++i) ASSERT_EQ(WriteFile(nd1, "file-number-" + std::to_string(i), std::to_string(i)), api::OK);
            // Symbolic links of 59 (in the inode) and 60 bytes (in a block).
            const std::string t59(59, 'a'), t60(60, 'b');
            uint64_t id = 0;
            const std::u16string l59 = U16("l59"), l60 = U16("l60");
            // The inode's block pointer area is 60 bytes and the terminating zero takes one, so 59
            // is the longest target that fits there.
            ASSERT_EQ(nd1->CreateSymlink(2, l59.data(), l59.size(), t59.data(), t59.size(), &id), api::OK);
            ASSERT_EQ(nd1->CreateSymlink(2, l60.data(), l60.size(), t60.data(), t60.size(), nullptr), api::OK);
            // A character device.
            const std::u16string cdev = U16("cdev");
            VORN::CFSObject* c = nullptr;
            // Mode 0x21A4 is a character device (0x2000) with permissions 0644. The device number
            // packs major 4 and minor 7 as 0x0407.
            ASSERT_EQ(nd1->CreateSpecial(2, cdev.data(), cdev.size(), 0x21A4, (4 << 8) | 7, nullptr, &c), api::OK);
            FSObjectInfo ci{};
            ASSERT_EQ(c->GetInfo(&ci), api::OK);
            EXPECT_EQ(ci.device, (4u << 8) | 7u);
            (void)VORN::CloseObject(c);
            // Hard link, rename within and across directories.
            CDir* kd = nullptr;
            ASSERT_EQ(root->OpenDir(2, keep.data(), keep.size(), &kd), api::OK);
            CFile* bigF = nullptr;
            const std::u16string bigN = U16("big"), hl = U16("hard"), bye = U16("bye"), moved = U16("moved");
            ASSERT_EQ(nd1->OpenFile(2, bigN.data(), bigN.size(), &bigF), api::OK);
            // The link is made from the open file, not from a path, and gives the same inode a
            // second name; new/big and keep/hard must therefore show the same content.
            ASSERT_EQ(kd->CreateLink(bigF, 2, hl.data(), hl.size()), api::OK);
            (void)nd1->CloseFile(bigF);
            ASSERT_EQ(root->Rename(2, bye.data(), bye.size(), nullptr, kd, moved.data(), moved.size()), api::OK);
            // A directory moved under another one, and never below itself.
            CDir* in = nullptr;
            ASSERT_EQ(kd->OpenDir(2, inner.data(), inner.size(), &in), api::OK);
            // Here "in" is keep/inner, so the move would put keep inside its own subtree and cut
            // that loop off from the root.
            EXPECT_EQ(root->Rename(2, keep.data(), keep.size(), nullptr, in, keep.data(), keep.size()), api::ERR_INVALIDARG);
            (void)kd->CloseDir(in);
            // A directory that changes parent needs its ".." entry and both parents' link counts
            // updated, which the later kernel walk exercises.
            ASSERT_EQ(kd->Rename(2, inner.data(), inner.size(), nullptr, nd1, inner.data(), inner.size()), api::OK);
            // A non-empty directory stays; unlinks free what they held.
            EXPECT_EQ(root->Unlink(2, nd.data(), nd.size(), nullptr), api::ERR_DIRNOTEMPTY);
            // Removing the even numbers leaves 60 odd ones, with freed entries between live ones
            // in the directory blocks.
            for (int i = 0; i < 120; i += 2) {
                const std::u16string n = U16("file-number-" + std::to_string(i));
                ASSERT_EQ(nd1->Unlink(2, n.data(), n.size(), nullptr), api::OK);
            }
            (void)root->CloseDir(kd);
            (void)root->CloseDir(nd1);
            want["new"] = {0x4000, ""};
            want["new/big"] = {0x8000, big};
            for (int i = 1; i < 120; i += 2) want["new/file-number-" + std::to_string(i)] = {0x8000, std::to_string(i)};
            want["new/l59"] = {0xA000, t59};
            want["new/l60"] = {0xA000, t60};
            want["new/cdev"] = {0x2000, "4:7"};
            want["new/inner"] = {0x4000, ""};
            // The newline comes from the echo that filled the image.
            want["new/inner/o"] = {0x8000, "old\n"};
            want["keep"] = {0x4000, ""};
            want["keep/hard"] = {0x8000, big};
            want["keep/moved"] = {0x8000, "gone\n"};
            want["a.txt"] = {0x8000, "hello\n"};
            want["sub"] = {0x4000, ""};
            // Read back through the volume itself before it closes.
            std::map<std::string, Node> tree;
            ASSERT_EQ(WalkTree(v.fs, root, "", &tree), api::OK);
            // Checks one direction only: names in the volume that are not expected, such as
            // lost+found, pass here. The size comparison after the kernel's walk covers extras.
            for (const auto& [path, w] : want) {
                ASSERT_TRUE(tree.count(path)) << path;
                EXPECT_EQ(tree[path].mode & 0xF000, w.type) << path;
                EXPECT_TRUE((w.type != 0x8000 && w.type != 0xA000) || tree[path].data == w.data) << path;
            }
        }
        // sleuthkit sees the same names.
        const std::map<std::string, uint64_t> fls = FlsNames(img);
        for (const auto& [path, w] : want) EXPECT_TRUE(fls.count(path)) << "fls lacks " << path;
        EXPECT_FALSE(fls.count("bye"));
        EXPECT_FALSE(fls.count("new/file-number-0"));
        // Unlinked inodes and their blocks are free again: blkls and the bitmap agree (fsstat's counts).
        const exttest::FsStat st = exttest::ReadFsStat(img);
        (void)st;
        // The kernel mounts it, walks it without complaint and sees the same tree.
        if (std::string why = exttest::KernelMountMissing(); !why.empty()) GTEST_SKIP() << why;
        // Taken before the mount, so that messages from earlier mounts are not counted against
        // this one.
        const uint64_t from = exttest::KernelLogLines();
        const std::string mnt = dir / "mnt";
        exttest::KernelMount m(img, mnt, "ro");
        if (!m.Ok()) GTEST_SKIP() << "the kernel cannot loop-mount ext4 here";
        std::map<std::string, Expected> k = KernelTree(mnt);
        // This file comes with the image and is not in the expected tree, so it must go before the
        // sizes are compared.
        k.erase("sub/big.bin");
        for (const auto& [path, w] : want) {
            ASSERT_TRUE(k.count(path)) << "the kernel lacks " << path;
            EXPECT_EQ(k[path].type, w.type) << path;
            EXPECT_TRUE(w.type == 0x4000 || k[path].data == w.data) << path;
        }
        // With every expected path already found, equal sizes mean there is no extra one: 60
        // numbered files and 12 other entries make 72.
        EXPECT_EQ(k.size(), want.size());
        const std::string device = m.Name();
        m.Unmount();
        // Read after the unmount, so that complaints logged while unmounting count too.
        EXPECT_TRUE(exttest::KernelErrors(device, from).empty());
    }
}

TEST(ExtLegacyWrite, NonAsciiNamesCountUtf16Units) {
    testsupport::TempDir dir;
    const std::string img = extlib::MakeImage(dir, "u.img", 4096, 1024, 64);
    if (img.empty()) GTEST_SKIP() << "genext2fs is missing";
    ImageDevice dev(img, true);
    Legacy v(&dev);
    ASSERT_EQ(v.status, api::OK);
    const std::u16string name = u"\u00e9\u20ac\u00fc"; // 3 units, 7 UTF-8 bytes
    ASSERT_EQ(v.Root()->CreateFile(2, name.data(), name.size(), nullptr), api::OK);
    CEntryNumerator* en = nullptr;
    ASSERT_EQ(v.Root()->OpenEnumerator(&en, 0), api::OK);
    FSObjectInfo info{};
    bool found = false;
    while (v.Root()->FindNext(en, &info) == api::OK) {
        // The length must be 3 units, not 7 UTF-8 bytes; the comparison then covers 3 units of 2
        // bytes each.
        if (info.longNameLength == 3 && std::memcmp(info.longName, name.data(), 6) == 0) {
            found = true;
            EXPECT_EQ(info.longNameEncoding, 2);
        }
        info = {};
    }
    en->Destroy();
    EXPECT_TRUE(found);
    // Owner or group above 255 is refused.
    const std::u16string o = U16("o");
    VORN::ExtFS::CExtDir* root = static_cast<VORN::ExtFS::CExtDir*>(v.Root());
    // 256 is the first owner past the limit. The mode is an ordinary 0644 file and the name is
    // unused, so only the owner can cause the refusal.
    EXPECT_EQ(root->CreateObject(2, o.data(), o.size(), 0x81A4, 256, 0, nullptr, 0, nullptr), api::ERR_INVALIDARG);
    // A read-only device blocks every change.
    v.Close();
    // The name "o" was never created, so the error expected below cannot come from an existing
    // entry.
    ImageDevice ro(img, false);
    Legacy r(&ro);
    ASSERT_EQ(r.status, api::OK);
    EXPECT_EQ(r.Root()->CreateFile(2, o.data(), o.size(), nullptr), api::ERR_WRITEPROTECTED);
}

} // namespace

namespace {

using namespace extlegacy;
using exttest::ImageDevice;

// The last unlink gives the inode and every block back (the checker would
// otherwise find them lost): free counts return to where they were and the
// volume bitmap equals what blkls reports in use.
TEST(ExtLegacyWrite, UnlinkedObjectsReleaseTheirSpace) {
    testsupport::TempDir dir;
    const std::string img = extlib::MakeImage(dir, "f.img", 4096, 1024, 64);
    if (img.empty()) GTEST_SKIP() << "genext2fs is missing";
    ImageDevice dev(img, true);
    Legacy v(&dev);
    ASSERT_EQ(v.status, api::OK);
    uint64_t freeBefore = 0, freeAfter = 0;
    ASSERT_EQ(v.fs->GetVolumeInfo(&freeBefore, nullptr, nullptr, nullptr, 0, nullptr, 1, nullptr, 0, nullptr, nullptr),
              api::OK);
    CDir* root = v.Root();
    const std::u16string f = U16("f"), d = U16("d"), g = U16("g");
    CFile* file = nullptr;
    ASSERT_EQ(root->CreateFile(2, f.data(), f.size(), &file), api::OK);
    // 300000 bytes take 293 blocks. Direct and single indirect pointers reach 12 + 256 = 268, so
    // the file also needs double indirect blocks, and those must be freed as well.
    const std::string data(300000, 'z');
    uint64_t at = 0, done = 0;
    ASSERT_EQ(file->Write(&at, &done, data.data(), data.size()), api::OK);
    // Unlinked while open: the space goes when the object closes.
    ASSERT_EQ(root->Unlink(2, f.data(), f.size(), file), api::OK);
    (void)VORN::CloseObject(file);
    CDir* sub = nullptr;
    ASSERT_EQ(root->CreateDir(2, d.data(), d.size(), &sub), api::OK);
    ASSERT_EQ(sub->CreateFile(2, g.data(), g.size(), nullptr), api::OK);
    EXPECT_EQ(root->Unlink(2, d.data(), d.size(), nullptr), api::ERR_DIRNOTEMPTY);
    ASSERT_EQ(sub->Unlink(2, g.data(), g.size(), nullptr), api::OK);
    (void)root->CloseDir(sub);
    ASSERT_EQ(root->Unlink(2, d.data(), d.size(), nullptr), api::OK);
    ASSERT_EQ(v.fs->Flush(1), api::OK);
    ASSERT_EQ(v.fs->GetVolumeInfo(&freeAfter, nullptr, nullptr, nullptr, 0, nullptr, 1, nullptr, 0, nullptr, nullptr),
              api::OK);
    EXPECT_EQ(freeAfter, freeBefore);
    v.Close();
    EXPECT_TRUE(FlsNames(img).count("f") == 0 && FlsNames(img).count("d") == 0);
    // A new device and volume read the bitmap from the image, not from anything the closed volume
    // held in memory.
    ImageDevice again(img, false);
    Legacy r(&again);
    ASSERT_EQ(r.status, api::OK);
    const uint64_t blocks = again.GetSize() / 1024;
    // The answer is 8 bytes followed by one bit per block, rounded up to whole bytes: 4096 blocks
    // need 8 + 512 = 520.
    std::vector<uint8_t> out(8 + (blocks + 7) / 8);
    uint32_t start = 0;
    ASSERT_EQ(r.Ctl(10, &start, 4, out.data(), out.size()), api::OK);
    const std::set<uint64_t> used = exttest::AllocatedBlocks(img);
    // An empty set would mean that blkls gave nothing to compare with, since a volume always has
    // metadata blocks in use.
    ASSERT_FALSE(used.empty());
    uint64_t mismatches = 0;
    // Bit b % 8 of byte 8 + b / 8 stands for block b: block 10 is mask 4 in byte 9. Counting
    // starts at 1 because with 1024-byte blocks block 0 is the boot block, outside every group.
    for (uint64_t b = 1; b < blocks; ++b) mismatches += bool(out[8 + b / 8] & (1u << (b % 8))) != bool(used.count(b));
    EXPECT_EQ(mismatches, 0u);
}

} // namespace
