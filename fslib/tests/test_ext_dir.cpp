// Reading ext directories: genext2fs volumes with names of every length up
// to 255 bytes and in several scripts, directories the kernel indexed
// (every hash version, signed and unsigned, one and two index levels), the
// ext3 fixture and the ext4 sample, listed whole and looked up name by
// name against fls and the kernel; names of encrypted directories in
// their text form; damaged entries and index roots answer a status.
#include <gtest/gtest.h>
#include <algorithm>
#include <fstream>
#include <iostream>
#include "ext_dir_test_util.h"

namespace {

using namespace exttest;
using namespace extdirtest;
using namespace VORN::ExtFS2;

// One source tree is turned into a 1 KiB and a 4 KiB block image, and each image is checked three
// ways: the library's tree against fls, every listed name looked up again, and the library's tree
// against a read-only kernel mount. The checks before the kernel step read the image file
// directly.
TEST(ExtDir, NamesOfEveryLengthListedAndFoundAsFlsAndTheKernelSeeThem) {
    if (!testsupport::HaveTool("fls")) GTEST_SKIP() << "sleuthkit is missing";
    if (const std::string why = KernelMountMissing(); !why.empty()) GTEST_SKIP() << why;
    testsupport::TempDir dir;
    const std::string src = dir / "src";
    // The escaped bytes are a Cyrillic directory name in UTF-8, so multi-byte names occur for
    // directories as well as for the files made by CreateFiles.
    RunCommand("mkdir -p " + Quote(src + "/long") + " " + Quote(src + "/scripts/\xD0\x9F\xD0\xB0\xD0\xBF\xD0\xBA\xD0\xB0") +
               " " + Quote(src + "/a/b/c"));
    ASSERT_TRUE(CreateFiles(src + "/long", EveryLengthNames()));
    ASSERT_TRUE(CreateFiles(src + "/scripts", VariedNames(60, 3)));
    std::ofstream(src + "/a/b/c/deep.txt") << "deep";
    // An ext inode has 60 bytes of room for a link target. "../a" fits there, while the 200-byte
    // target needs a data block, so both storage forms are listed and looked up. The long target
    // need not exist: nothing follows it.
    RunCommand("ln -s ../a " + Quote(src + "/scripts/up") + " && ln -s " + std::string(200, 'x') + " " +
               Quote(src + "/a/slow"));
    for (uint32_t bs : {1024u, 4096u}) {
        SCOPED_TRACE(bs);
        const std::string img = MakeImage(dir, "n" + std::to_string(bs) + ".img", src, 8192, bs, 1024);
        if (img.empty()) GTEST_SKIP() << "genext2fs is missing";
        bool flsOk = false;
        const Tree fls = FlsTree(img, 0, &flsOk);
        ASSERT_TRUE(flsOk);
        ImageDevice dev(img, false);
        Mounted m(&dev);
        ASSERT_EQ(m.status, api::OK);
        Tree ours;
        api::status_t st = api::OK;
        ListTree(m.fs->GetRoot(), "", &ours, &st);
        ASSERT_EQ(st, api::OK);
        // The slash in the prefix leaves the directory "long" itself out of the count, so 255 is
        // one entry for each possible name length from 1 to 255.
        EXPECT_EQ(std::count_if(ours.begin(), ours.end(), [](const auto& p) { return p.first.rfind("long/", 0) == 0; }), 255);
        EXPECT_EQ(ours.size(), fls.size());
        EXPECT_EQ(Diff(ours, fls, "ours", "fls"), "");
        // LookUpAll answers a text of the failures, so an empty string means that every listed
        // name was also found by lookup.
        EXPECT_EQ(LookUpAll(m.fs, ours), "");
        // Absent names, and names differing in one byte or in case.
        VORN::FSObjectInfo info{};
        // The 255-byte name is the longest ext can store, so it must really be searched for and
        // answered as absent. One byte more is refused by length alone, as is the empty name, both
        // with the same status.
        for (const std::string& absent : std::vector<std::string>{"absent", "A", "DEEP.TXT", "deep.tx", std::string(255, 'z')}) {
            VORN::CDir* c = nullptr;
            ASSERT_EQ(m.fs->GetRoot()->OpenDir(api::ENC_UTF8, "a", 1, &c), api::OK);
            EXPECT_EQ(c->GetObjectInfo(api::ENC_UTF8, absent.data(), absent.size(), &info), api::ERR_NOFILEEXISTS);
            (void)c->Flush(1);
        }
        EXPECT_EQ(m.fs->GetRoot()->GetObjectInfo(api::ENC_UTF8, "", 0, &info), api::ERR_NAMETOOLONG);
        const std::string tooLong(256, 'a');
        EXPECT_EQ(m.fs->GetRoot()->GetObjectInfo(api::ENC_UTF8, tooLong.data(), tooLong.size(), &info),
                  api::ERR_NAMETOOLONG);
        const std::string mnt = dir / ("mnt" + std::to_string(bs));
        KernelMount ro(img, mnt, "ro");
        ASSERT_TRUE(ro.Ok());
        EXPECT_EQ(Diff(ours, KernelTree(mnt), "ours", "kernel"), "");
    }
}

// One kernel-built directory: how its names are hashed, how many there are, and the index depth
// they must lead to.
struct IndexCase {
    uint8_t version;
    // Matters for name bytes from 0x80 up: 0xD0 enters the hash as 208 when unsigned and as -48
    // when signed. A lookup using the wrong kind searches the wrong leaf for such names.
    bool unsignedHash;
    uint32_t names;
    uint32_t blockSize;
    // Node layers between the index root and the leaves. With 0 the root points straight at leaf
    // blocks, with 1 it points at index nodes that do.
    uint32_t levels;
};

class ExtDirIndex : public ::testing::TestWithParam<IndexCase> {};

// The kernel builds the directory and the library only reads it, so a lookup succeeds just when
// the library's hash and descent agree with the kernel's.
TEST_P(ExtDirIndex, KernelMadeIndexListedAndLookedUpNameByName) {
    const IndexCase c = GetParam();
    if (!KernelMountMissing().empty()) GTEST_SKIP() << KernelMountMissing();
    if (!testsupport::HaveTool("fls")) GTEST_SKIP() << "sleuthkit is missing";
    testsupport::TempDir dir;
    // Each file takes an inode even when empty, so the inode count follows the number of names,
    // with 256 to spare for the directories and the reserved inodes.
    const std::string img = MakeImage(dir, "h.img", "", c.blockSize == 1024 ? 16384 : 8192, c.blockSize, c.names + 256);
    if (img.empty()) GTEST_SKIP() << "genext2fs is missing";
    // Has to come before the mount, because the kernel takes the index feature and hash settings
    // from the superblock when it mounts.
    EnableIndex(img, c.version, c.unsignedHash, 0x5EED + c.version);
    // The second argument differs for each of the six cases, running from 0 to 5: version 2
    // unsigned gives 2 * 2 + 1 = 5.
    const std::vector<std::string> names = VariedNames(c.names, c.version * 2 + c.unsignedHash);
    const std::string mnt = dir / "mnt";
    Tree kernel;
    {
        // The kernel's tree is taken while the mount is up, and the scope closes before the
        // library opens the image, so the two do not work on it at once.
        KernelMount rw(img, mnt, "rw");
        ASSERT_TRUE(rw.Ok());
        RunCommand("mkdir " + Quote(mnt + "/big") + " " + Quote(mnt + "/big/sub"));
        ASSERT_TRUE(CreateFiles(mnt + "/big", names));
        ASSERT_TRUE(CreateFiles(mnt + "/big/sub", {"x", "y"}));
        kernel = KernelTree(mnt);
    }
    ImageDevice dev(img, false);
    Mounted m(&dev);
    ASSERT_EQ(m.status, api::OK);
    VORN::CDir* big = nullptr;
    ASSERT_EQ(m.fs->GetRoot()->OpenDir(api::ENC_UTF8, "big", 3, &big), api::OK);
    const IndexShape shape = ShapeOf(big);
    // Without this check a directory that stayed linear would pass all the listings and lookups
    // below, and the index would go untested.
    EXPECT_TRUE(shape.indexed);
    EXPECT_EQ(shape.levels, c.levels);
    (void)big->Flush(1);
    Tree ours;
    api::status_t st = api::OK;
    ListTree(m.fs->GetRoot(), "", &ours, &st);
    ASSERT_EQ(st, api::OK);
    EXPECT_EQ(ours.size(), kernel.size());
    EXPECT_EQ(Diff(ours, kernel, "ours", "kernel"), "");
    EXPECT_EQ(Diff(ours, FlsTree(img), "ours", "fls"), "");
    EXPECT_EQ(LookUpAll(m.fs, ours), "");
    // Names that are not there, some of them one byte off a present name.
    ASSERT_EQ(m.fs->GetRoot()->OpenDir(api::ENC_UTF8, "big", 3, &big), api::OK);
    for (size_t i = 0; i < 200; ++i) {
        std::string absent = names[i];
        // The last byte becomes 'q', or 'r' where it was 'q' already, so the result always differs
        // from the name it came from. It may still equal another present name, and such a hit is
        // skipped.
        absent.back() = absent.back() == 'q' ? 'r' : 'q';
        if (ours.count("big/" + absent)) continue;
        VORN::FSObjectInfo info{};
        EXPECT_EQ(big->GetObjectInfo(api::ENC_UTF8, absent.data(), absent.size(), &info), api::ERR_NOFILEEXISTS)
            << absent;
    }
    (void)big->Flush(1);
}

// The block size decides the depth. A root in a 1 KiB block has room for (1024 - 32) / 8 = 124
// entries against 508 in a 4 KiB block, so 1500 names need a second level in the small blocks
// while 3000 still fit under one root in the large ones.
INSTANTIATE_TEST_SUITE_P(ExtHashVersions, ExtDirIndex,
                         ::testing::Values(IndexCase{0, false, 1500, 1024, 1}, IndexCase{0, true, 1500, 4096, 0},
                                           IndexCase{1, false, 3000, 4096, 0}, IndexCase{1, true, 7000, 1024, 1},
                                           IndexCase{2, false, 3000, 1024, 1}, IndexCase{2, true, 2000, 4096, 0}),
                         [](const auto& info) {
                             const IndexCase& c = info.param;
                             // Test names may hold only letters, digits and underscores and must
                             // be unique; the first case becomes v0s_1500_1024.
                             return "v" + std::to_string(c.version) + (c.unsignedHash ? "u" : "s") + "_" +
                                    std::to_string(c.names) + "_" + std::to_string(c.blockSize);
                         });

TEST(ExtDir, SamplesListedWholeAsFlsListsThem) {
    if (!testsupport::HaveTool("fls")) GTEST_SKIP() << "sleuthkit is missing";
    testsupport::TempDir dir;
    struct Sample {
        std::string image;
        uint64_t sectorOffset;
    };
    std::vector<Sample> samples;
    if (testsupport::HostSize(Ext3Fixture()) == ~0ull) GTEST_SKIP() << "the dftt ext3 fixture is missing";
    samples.push_back({Ext3Fixture(), 0});
    const std::string ext4 = ExtractExt4Sample(dir);
    if (ext4.empty()) GTEST_SKIP() << "forensics-samples-ext4 is not installed";
    samples.push_back({ext4, 0});
    for (const Sample& s : samples) {
        SCOPED_TRACE(s.image);
        bool ok = false;
        const Tree fls = FlsTree(s.image, s.sectorOffset, &ok);
        ASSERT_TRUE(ok);
        // Two empty trees would compare as equal, so fls has to have found something first.
        ASSERT_FALSE(fls.empty());
        ImageDevice dev(s.image, false);
        // Without a journal replay the library lists the metadata as it lies on the disk, which is
        // also what fls reads.
        Mounted m(&dev, VORN::ExtFS2::EXT_MOUNT_NO_REPLAY);
        ASSERT_EQ(m.status, api::OK);
        Tree ours;
        api::status_t st = api::OK;
        ListTree(m.fs->GetRoot(), "", &ours, &st);
        ASSERT_EQ(st, api::OK);
        EXPECT_EQ(Diff(ours, fls, "ours", "fls"), "");
        EXPECT_EQ(LookUpAll(m.fs, ours), "");
        EXPECT_EQ(dev.writes, 0u);
    }
}

// The text form takes six bits per character, lowest bits first. For "abc" (0x61 0x62 0x63) the
// groups are 33, 9, 54 and 24, which are 'h', 'J', '2' and 'Y'. A rest of fewer than six bits
// still takes a character and there is no padding: "a" gives 33 and 1, so "hB".
TEST(ExtDir, EncodedNamesOfEncryptedDirectories) {
    const struct {
        std::string bytes, text;
    } cases[] = {{"abc", "hJ2Y"}, {std::string("\0\1\2", 3), "AEgA"}, {"a", "hB"}, {std::string(1, '\xFF'), ",D"}};
    for (const auto& c : cases) {
        char text[400];
        uint32_t n = 0;
        ExtEncodeName(reinterpret_cast<const uint8_t*>(c.bytes.data()), uint32_t(c.bytes.size()), text, &n);
        EXPECT_EQ(std::string(text, n), c.text);
        uint8_t back[300];
        ASSERT_EQ(ExtDecodeName(text, n, back, &n), api::OK);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(back), n), c.bytes);
    }
    const std::string full = testsupport::Pattern(255, 4);
    char text[400];
    uint32_t n = 0;
    ExtEncodeName(reinterpret_cast<const uint8_t*>(full.data()), 255, text, &n);
    // 255 bytes are 2040 bits, and 2040 / 6 = 340 characters with nothing left over; both buffers
    // are larger than their results.
    EXPECT_EQ(n, 340u);
    uint8_t back[300];
    ASSERT_EQ(ExtDecodeName(text, n, back, &n), api::OK);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(back), n), full);
    EXPECT_EQ(ExtDecodeName("ab*c", 4, back, &n), api::ERR_INVALIDARG);
    // n still held 255 from the decoding before, so the 0 shows that a refused text resets the
    // length.
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(ExtCharValue(','), 63);
    EXPECT_EQ(ExtCharValue('\0'), -1);

    // A directory marked encrypted shows names longer than 2 bytes as text and finds them by it.
    testsupport::TempDir dir;
    const std::string src = dir / "src";
    RunCommand("mkdir -p " + Quote(src + "/enc"));
    ASSERT_TRUE(CreateFiles(src + "/enc", {"abc", "xy", "hello"}));
    const std::string img = MakeImage(dir, "e.img", src, 2048, 1024, 64);
    if (img.empty()) GTEST_SKIP() << "genext2fs is missing";
    {
        ImageDevice dev(img, true);
        Mounted m(&dev);
        ASSERT_EQ(m.status, api::OK);
        VORN::FSObjectInfo info{};
        ASSERT_EQ(m.fs->GetRoot()->GetObjectInfo(api::ENC_UTF8, "enc", 3, &info), api::OK);
        VORN::CUnixInode* inode = nullptr;
        ASSERT_EQ(m.Sb()->GetInode(info.id, false, &inode), api::OK);
        // Only the flag changes: the entries keep their plain bytes on disk, and these stand in
        // for the encrypted names the library would show as text. The inode is marked dirty so
        // that the flush carries the flag to the image for the next mount.
        inode->AddFlags(EXT_ENCRYPT_FL);
        inode->SetDirty(true);
        inode->Release();
        ASSERT_EQ(m.fs->Flush(0), api::OK);
    }
    ImageDevice dev(img, false);
    Mounted m(&dev);
    ASSERT_EQ(m.status, api::OK);
    VORN::CDir* enc = nullptr;
    ASSERT_EQ(m.fs->GetRoot()->OpenDir(api::ENC_UTF8, "enc", 3, &enc), api::OK);
    Tree tree;
    api::status_t st = api::OK;
    ListTree(enc, "", &tree, &st);
    ASSERT_EQ(st, api::OK);
    char hello[16];
    ExtEncodeName(reinterpret_cast<const uint8_t*>("hello"), 5, hello, &n);
    EXPECT_EQ(tree.size(), 3u);
    EXPECT_TRUE(tree.count("hJ2Y") && tree.count("xy") && tree.count(std::string(hello, n)));
    VORN::FSObjectInfo info{};
    ASSERT_EQ(enc->GetObjectInfo(api::ENC_UTF8, "hJ2Y", 4, &info), api::OK);
    EXPECT_EQ(info.id, tree["hJ2Y"].inode);
    EXPECT_TRUE(info.attributes & VORN::FS_ATTR_ENCRYPTED);
    EXPECT_EQ(NameOf(info), "hJ2Y");
    EXPECT_EQ(enc->GetObjectInfo(api::ENC_UTF8, "xy", 2, &info), api::OK);
    // "abc" consists of valid text characters, so it is decoded and then matches no stored name.
    // '*' is outside the alphabet, so "a*c" fails before any search, with the status used for a
    // bad name length.
    EXPECT_EQ(enc->GetObjectInfo(api::ENC_UTF8, "abc", 3, &info), api::ERR_NOFILEEXISTS);
    EXPECT_EQ(enc->GetObjectInfo(api::ENC_UTF8, "a*c", 3, &info), api::ERR_NAMETOOLONG);
    (void)enc->Flush(1);
}

TEST(ExtDir, DamagedEntriesAndIndexAnswerAStatus) {
    if (!KernelMountMissing().empty()) GTEST_SKIP() << KernelMountMissing();
    testsupport::TempDir dir;
    const std::string img = MakeImage(dir, "d.img", "", 4096, 1024, 1024);
    if (img.empty()) GTEST_SKIP() << "genext2fs is missing";
    EnableIndex(img, 1, false, 77);
    const std::string mnt = dir / "mnt";
    {
        KernelMount rw(img, mnt, "rw");
        ASSERT_TRUE(rw.Ok());
        RunCommand("mkdir " + Quote(mnt + "/lin") + " " + Quote(mnt + "/idx"));
        ASSERT_TRUE(CreateFiles(mnt + "/lin", {"one", "two", "three"}));
        // 400 names overflow a 1 KiB block, which makes the kernel turn "idx" into an indexed
        // directory; the three names in "lin" stay in one linear block.
        ASSERT_TRUE(CreateFiles(mnt + "/idx", VariedNames(400, 9)));
    }
    // Device blocks of block 0 of both directories.
    uint64_t lin = 0, idx = 0;
    {
        ImageDevice dev(img, false);
        Mounted m(&dev);
        ASSERT_EQ(m.status, api::OK);
        for (auto [name, out] : {std::pair{"lin", &lin}, std::pair{"idx", &idx}}) {
            VORN::FSObjectInfo info{};
            ASSERT_EQ(m.fs->GetRoot()->GetObjectInfo(api::ENC_UTF8, name, 3, &info), api::OK);
            VORN::CUnixInode* inode = nullptr;
            ASSERT_EQ(m.Sb()->GetInode(info.id, false, &inode), api::OK);
            uint64_t run = 0;
            ASSERT_EQ(inode->MapBlocks(0, 1, out, &run, false), api::OK);
            inode->Release();
        }
    }
    // A record length that is not a multiple of 4 ("one" follows "." and "..").
    PatchLe(img, lin * 1024 + 24 + 4, 13, 2);
    // An index root whose limit is wrong.
    PatchLe(img, idx * 1024 + 32, 7, 2);
    ImageDevice dev(img, false);
    Mounted m(&dev);
    ASSERT_EQ(m.status, api::OK);
    VORN::CDir* d = nullptr;
    ASSERT_EQ(m.fs->GetRoot()->OpenDir(api::ENC_UTF8, "lin", 3, &d), api::OK);
    Tree tree;
    api::status_t st = api::OK;
    ListTree(d, "", &tree, &st);
    EXPECT_EQ(st, api::ERR_INCONSISTENT);
    VORN::FSObjectInfo info{};
    // "two" lies behind the damaged entry, so the scan has to pass it and must not answer that the
    // name is absent. The log shows the length in hexadecimal: the patched 13 appears as d.
    EXPECT_EQ(d->GetObjectInfo(api::ENC_UTF8, "two", 3, &info), api::ERR_INCONSISTENT);
    EXPECT_TRUE(m.Logged("nentry: name_len=3, rec_len=d"));
    (void)d->Flush(1);
    ASSERT_EQ(m.fs->GetRoot()->OpenDir(api::ENC_UTF8, "idx", 3, &d), api::OK);
    // The patched limit is 7 where a 1 KiB root has (1024 - 32) / 8 = 124, so the lookup stops at
    // the root before it hashes its way to a leaf.
    EXPECT_EQ(d->GetObjectInfo(api::ENC_UTF8, "0_", 2, &info), api::ERR_INCONSISTENT);
    // The listing walks the blocks and does not need the root.
    tree.clear();
    st = api::OK;
    ListTree(d, "", &tree, &st);
    EXPECT_EQ(st, api::OK);
    // To a block-by-block walk the index root looks like "." and a ".." whose record fills the
    // rest of the block, so the listing needs no valid index.
    EXPECT_EQ(tree.size(), 400u);
    (void)d->Flush(1);
    // Finding damage writes nothing back, not even an error mark.
    EXPECT_EQ(dev.writes, 0u);
}

} // namespace
