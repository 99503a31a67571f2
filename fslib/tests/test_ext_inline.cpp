// Inline data: small files and directories that the kernel stored in their
// inodes read back through the library as the kernel reads them; appends
// and moves to extents made by the library mount in the kernel with no ext
// error and read back the same; the capacity of a 256-byte inode with
// i_extra_isize 32 is 128 bytes, and 128-byte inodes hold nothing inline.
// The 256-byte-inode volume is a genext2fs image whose inode table is
// relaid with 256-byte records here (the project has no ext formatter yet).
#include <gtest/gtest.h>
#include <fstream>
#include "ext_dir_test_util.h"
#include "ext_test_util.h"
#include "fslib/extinode.h"
#include "wholefile.h"

namespace {

using namespace exttest;
using namespace VORN::ExtFS2;

// Byte i is 'a' + (seed + 7i) % 26, so seed 1 gives "bip...". As 7 and 26 share no factor, the
// pattern repeats only after 26 bytes, and a piece read back from a slightly wrong offset differs
// from the expected text.
std::string Bytes(size_t n, char seed) {
    std::string s(n, ' ');
    for (size_t i = 0; i < n; ++i) s[i] = char('a' + (seed + i * 7) % 26);
    return s;
}

// A one-group genext2fs volume of 1 KiB blocks relaid with 256-byte inodes
// (i_extra_isize 32), with ext_attr, extents and filetype; inline_data as asked.
std::string Make256(const testsupport::TempDir& dir, bool inlineData) {
    const std::string img = dir / "inline.img";
    if (RunCommand("genext2fs -B 1024 -b 4096 -N 128 " + Quote(img)) != 0) return {};
    std::fstream f(img, std::ios::in | std::ios::out | std::ios::binary);
    // Reads width bytes, at most 4, as a little-endian number. The buffer starts zeroed, so a
    // 2-byte field comes back with a zero high half.
    auto get = [&](uint64_t at, int width) {
        uint8_t b[4] = {};
        f.seekg(std::streamoff(at));
        f.read(reinterpret_cast<char*>(b), width);
        return uint32_t(b[0] | b[1] << 8 | b[2] << 16 | uint32_t(b[3]) << 24);
    };
    auto put = [&](uint64_t at, uint32_t v, int width) {
        const uint8_t b[4] = {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
        f.seekp(std::streamoff(at));
        f.write(reinterpret_cast<const char*>(b), width);
    };
    // The primary superblock lies at byte 1024 whatever the block size. With 1 KiB blocks that is
    // block 1, and the group descriptors follow in block 2, at byte 2048.
    const uint64_t sb = 1024, gd = 2048;
    const uint32_t ipg = get(sb + 0x28, 4);
    // The relaying below rests on this geometry: 128 inodes of 128 bytes, and a group large enough
    // to hold all 4096 blocks. With more groups there would be more inode tables and descriptors
    // to rewrite, so another layout gives an empty path.
    if (ipg != 128 || get(sb + 0x58, 2) != 128 || get(sb + 0x20, 4) < 4096) return {};
    const uint64_t table = uint64_t(get(gd + 8, 4)) * 1024, ibitmap = uint64_t(get(gd + 4, 4)) * 1024;
    const uint32_t used = 11; // the reserved inodes and lost+found
    // Both buffers hold 16384 bytes: 128 records of 128 bytes become 64 of 256. The table keeps
    // its place and its blocks, so no block bitmap or descriptor pointer has to move.
    std::vector<char> old(size_t(ipg) * 128), relaid(size_t(ipg) * 128, 0);
    f.seekg(std::streamoff(table));
    f.read(old.data(), std::streamsize(old.size()));
    for (uint32_t i = 0; i < used; ++i) {
        // Record i moves from i * 128 to i * 256, so inode 11 (i = 10) goes from byte 1280 to
        // 2560. The byte set next, at offset 128 of the record, is the low byte of i_extra_isize;
        // the rest of the upper half stays zero, and so do the records past the eleventh.
        std::memcpy(&relaid[i * 256], &old[i * 128], 128);
        relaid[i * 256 + 128] = 32;
    }
    f.seekp(std::streamoff(table));
    f.write(relaid.data(), std::streamsize(relaid.size()));
    // Inodes past the new count are padding: set, as readers expect.
    std::vector<char> bitmap(1024);
    // The stream is shared by reads and writes, and a file stream needs a seek when it changes
    // from one to the other. Each transfer here therefore starts with its own seek.
    f.seekg(std::streamoff(ibitmap));
    f.read(bitmap.data(), 1024);
    for (uint32_t bit = ipg / 2; bit < 8192; ++bit) bitmap[bit / 8] = char(bitmap[bit / 8] | (1 << (bit % 8)));
    f.seekp(std::streamoff(ibitmap));
    f.write(bitmap.data(), 1024);
    // The inode totals in the superblock and the descriptor must agree with the halved table: 64
    // inodes, of which 64 - 11 = 53 are free. Change one count and the others have to follow.
    put(sb + 0x00, ipg / 2, 4);
    put(sb + 0x10, ipg / 2 - used, 4);
    put(sb + 0x28, ipg / 2, 4);
    put(sb + 0x58, 256, 2);
    put(sb + 0x15C, 32, 2);
    put(sb + 0x15E, 32, 2);
    put(gd + 0x0E, ipg / 2 - used, 2);
    put(sb + 0x5C, get(sb + 0x5C, 4) | 0x8, 4);
    put(sb + 0x60, get(sb + 0x60, 4) | 0x40 | 0x2 | (inlineData ? EXT_INCOMPAT_INLINE_DATA : 0), 4);
    // A failed read, write or seek leaves the stream in a failed state, so this single test covers
    // the steps above. An empty string tells the caller that no image was made.
    return f.good() ? img : std::string();
}

// Only the superblock bit changes; inodes that hold inline data keep their own flag and contents.
// It patches the image file directly, so call it while neither the kernel nor the library has the
// volume mounted.
void SetInlineFeature(const std::string& img, bool on) {
    const uint64_t v = ReadLe(img, 1024 + EXT_SB_FEATURE_INCOMPAT, 4);
    PatchLe(img, 1024 + EXT_SB_FEATURE_INCOMPAT, on ? v | EXT_INCOMPAT_INLINE_DATA : v & ~EXT_INCOMPAT_INLINE_DATA, 4);
}

// Failures come back as text in parentheses, which cannot equal a pattern from Bytes, so callers
// need just one comparison. An empty file skips the read, and flags may be null when the caller
// doesn't need them.
std::string ReadThrough(CExtSuperBlock* sb, uint64_t ino, uint32_t* flags) {
    VORN::CUnixInode* inode = nullptr;
    if (sb->GetInode(ino, false, &inode) != api::OK) return "(no inode)";
    std::string out(size_t(inode->GetSize()), '\0');
    uint64_t done = 0;
    const api::status_t st = out.empty() ? api::OK : inode->ReadWrite(0, &done, out.data(), out.size(), false, 0);
    if (flags) *flags = inode->GetFlags();
    inode->Release();
    return st == api::OK && done == out.size() ? out : "(read failed)";
}

std::string Missing() {
    if (std::string why = testsupport::KernelMountMissing(); !why.empty()) return why;
    if (!testsupport::HaveTool("genext2fs")) return "genext2fs is missing";
    return {};
}

struct Content {
    std::map<std::string, std::string> files; // path -> bytes
    std::vector<std::string> dirs;
};

// The sizes sit on both sides of the limits: 60 bytes fit in the inode's block area, 128 is the
// full inline capacity and 300 is beyond it. Errors are returned through the string, which stays
// as it was when all went well.
Content KernelFill(const std::string& img, const std::string& mnt, std::string* errors) {
    Content c;
    c.files = {{"f0", ""}, {"f10", Bytes(10, 1)}, {"f60", Bytes(60, 2)}, {"f100", Bytes(100, 3)},
               {"f128", Bytes(128, 4)}, {"f300", Bytes(300, 5)}, {"small/a", Bytes(20, 6)}};
    c.dirs = {"small", "wide"};
    // Each entry takes 8 bytes plus its name, rounded up to 4, so "entry-0" needs 16. Five of them
    // make 80 bytes, more than the block area holds but still within the inline capacity.
    for (int i = 0; i < 5; ++i) c.files["wide/entry-" + std::to_string(i)] = Bytes(5, char(i));
    // The position in the kernel log is taken before the mount, so messages from earlier mounts
    // are not counted against this one.
    const uint64_t from = testsupport::KernelLogLines();
    testsupport::KernelMount km(img, mnt, "rw");
    if (!km.Ok()) {
        *errors = "(no mount)";
        return c;
    }
    for (const std::string& d : c.dirs) RunCommand("mkdir -p " + Quote(mnt + "/" + d));
    for (const auto& [path, bytes] : c.files) {
        std::ofstream(mnt + "/" + path, std::ios::binary) << bytes;
    }
    // Unmounting writes the cached data out, and errors may be logged only then. The log is
    // therefore searched after this call.
    km.Unmount();
    for (const std::string& l : testsupport::KernelErrors(km.Name(), from)) *errors += l + "\n";
    return c;
}

// What the kernel reads: path -> bytes of every file, and the listing.
std::map<std::string, std::string> KernelRead(const std::string& img, const std::string& mnt, std::string* errors,
                                              extdirtest::Tree* tree, std::map<std::string, uint64_t>* inodes) {
    std::map<std::string, std::string> out;
    const uint64_t from = testsupport::KernelLogLines();
    testsupport::KernelMount km(img, mnt, "ro");
    if (!km.Ok()) {
        *errors = "(no mount)";
        return out;
    }
    *tree = extdirtest::KernelTree(mnt);
    for (const auto& [path, node] : *tree) {
        // Directories stay in the tree for the caller to compare, but only regular files have
        // bytes to read and get an entry in the inode map.
        if (node.type != 'r') continue;
        out[path] = testsupport::ReadWhole<std::string>(mnt + "/" + path);
        (*inodes)[path] = node.inode;
    }
    km.Unmount();
    for (const std::string& l : testsupport::KernelErrors(km.Name(), from)) *errors += l + "\n";
    return out;
}

// The kernel fills the volume and reads it back, the library reads and changes it with the feature
// bit off, and the kernel reads the result with the bit on again. Inode numbers from the first
// kernel read lead the library to the same files.
TEST(ExtInline, KernelInlineDataRoundTrip) {
    if (std::string why = Missing(); !why.empty()) GTEST_SKIP() << why;
    testsupport::TempDir dir;
    const std::string img = Make256(dir, true);
    ASSERT_FALSE(img.empty());
    std::string errors;
    Content c = KernelFill(img, dir / "mnt", &errors);
    ASSERT_EQ(errors, "");
    extdirtest::Tree kernelTree;
    std::map<std::string, uint64_t> inodes;
    const auto kernelBytes = KernelRead(img, dir / "mnt", &errors, &kernelTree, &inodes);
    ASSERT_EQ(errors, "");
    // The kernel must first agree with itself after a remount. Without this, a later mismatch
    // could not be laid to the library.
    for (const auto& [path, bytes] : c.files) ASSERT_EQ(kernelBytes.at(path), bytes) << path;

    SetInlineFeature(img, false);
    // This is the model of the volume: each change made through the library below is repeated
    // here, and the last kernel read is compared with it.
    std::map<std::string, std::string> expected = c.files;
    {
        ImageDevice dev(img, true);
        Mounted m(&dev);
        ASSERT_EQ(m.status, api::OK);
        // Every file reads as the kernel read it; the small ones are inline.
        for (const auto& [path, bytes] : c.files) {
            uint32_t flags = 0;
            EXPECT_EQ(ReadThrough(m.Sb(), inodes.at(path), &flags), bytes) << path;
            // An empty file is left out because it has no data to keep inline. f128 is the largest
            // that must carry the flag.
            if (bytes.size() <= 128 && bytes.size()) {
                EXPECT_NE(flags & EXT_INLINE_DATA_FL, 0u) << path;
            }
        }
        EXPECT_EQ(ReadThrough(m.Sb(), inodes.at("f300"), nullptr), c.files["f300"]);
        // The directories list as the kernel lists them.
        extdirtest::Tree ours;
        api::status_t st = api::OK;
        extdirtest::ListTree(m.fs->GetRoot(), "", &ours, &st);
        EXPECT_EQ(st, api::OK);
        for (const auto& [path, node] : kernelTree)
            if (path.rfind("lost+found", 0) != 0) {
                EXPECT_EQ(ours[path].inode, node.inode) << path;
            }

        // Appends: f100 stays inline with a value of (size - 60) bytes; f10
        // grows past the capacity and moves to extents.
        VORN::CUnixInode* inode = nullptr;
        ASSERT_EQ(m.Sb()->GetInode(inodes.at("f100"), false, &inode), api::OK);
        std::string more = Bytes(20, 9);
        uint64_t done = 0;
        // Offset 100 is the end of f100, which grows to 120 bytes: 60 in the block area and 60 in
        // the attribute.
        ASSERT_EQ(inode->ReadWrite(100, &done, more.data(), more.size(), true, 0), api::OK);
        EXPECT_EQ(done, 20u);
        std::vector<uint8_t> value(256);
        uint64_t size = 0;
        EXPECT_EQ(inode->GetEa("system.data", 11, value.data(), value.size(), &size), api::OK);
        EXPECT_EQ(size, 60u);
        EXPECT_NE(inode->GetFlags() & EXT_INLINE_DATA_FL, 0u);
        inode->Release();
        expected["f100"] += more;

        ASSERT_EQ(m.Sb()->GetInode(inodes.at("f10"), false, &inode), api::OK);
        more = Bytes(200, 11);
        // 10 + 200 = 210 bytes exceed the capacity of 128. The move has to clear one flag, set the
        // other and drop the "system.data" attribute, or the inode would describe its data twice.
        ASSERT_EQ(inode->ReadWrite(10, &done, more.data(), more.size(), true, 0), api::OK);
        EXPECT_EQ(inode->GetFlags() & EXT_INLINE_DATA_FL, 0u);
        EXPECT_NE(inode->GetFlags() & EXT_EXTENTS_FL, 0u);
        EXPECT_EQ(inode->GetEa("system.data", 11, value.data(), value.size(), &size), api::ERR_NOFILEEXISTS);
        inode->Release();
        expected["f10"] += more;

        // New names in the inline directories: one fits, many move "wide" to a block.
        VORN::CDir* small = nullptr;
        ASSERT_EQ(m.fs->GetRoot()->OpenDir(api::ENC_UTF8, "small", 5, &small), api::OK);
        VORN::CFile* file = nullptr;
        ASSERT_EQ(small->CreateFile(api::ENC_UTF8, "b", 1, &file), api::OK);
        ASSERT_EQ(small->CloseFile(file), api::OK);
        ASSERT_EQ(m.fs->GetRoot()->CloseDir(small), api::OK);
        expected["small/b"] = "";
        VORN::CDir* wide = nullptr;
        ASSERT_EQ(m.fs->GetRoot()->OpenDir(api::ENC_UTF8, "wide", 4, &wide), api::OK);
        // Ten names of 12 characters take 20 bytes each and two of 13 take 24, so 248 bytes are
        // added to the 80 already there. That cannot fit in 128 bytes.
        for (int i = 0; i < 12; ++i) {
            const std::string name = "added-name-" + std::to_string(i);
            ASSERT_EQ(wide->CreateFile(api::ENC_UTF8, name.data(), name.size(), &file), api::OK) << name;
            ASSERT_EQ(wide->CloseFile(file), api::OK);
            expected["wide/" + name] = "";
        }
        ASSERT_EQ(m.fs->GetRoot()->CloseDir(wide), api::OK);
        ASSERT_EQ(m.fs->Flush(1), api::OK);
        // "small" keeps its entries inline, "wide" moved to an extent-mapped block.
        for (const auto& [name, inlined] : {std::pair<std::string, bool>{"small", true}, {"wide", false}}) {
            // A directory keeps its inode number when its entries move to a block, so the number
            // the kernel listed earlier still finds it.
            ASSERT_EQ(m.Sb()->GetInode(kernelTree.at(name).inode, false, &inode), api::OK);
            EXPECT_EQ((inode->GetFlags() & EXT_INLINE_DATA_FL) != 0, inlined) << name;
            EXPECT_EQ((inode->GetFlags() & EXT_EXTENTS_FL) != 0, !inlined) << name;
            inode->Release();
        }
    }
    // The library's device and mount are gone with the block above. "small" and several files
    // still hold inline data, so the kernel needs the feature bit back before it reads them.
    SetInlineFeature(img, true);
    extdirtest::Tree after;
    inodes.clear();
    const auto back = KernelRead(img, dir / "mnt", &errors, &after, &inodes);
    EXPECT_EQ(errors, "");
    for (const auto& [path, bytes] : expected) {
        // Walking the expected names rather than the ones found makes a lost file fail here by
        // name, before at() could throw.
        ASSERT_TRUE(back.count(path)) << path;
        EXPECT_EQ(back.at(path), bytes) << path;
    }
}

TEST(ExtInline, CapacityOf256ByteInodes) {
    if (!testsupport::HaveTool("genext2fs")) GTEST_SKIP() << "genext2fs is missing";
    testsupport::TempDir dir;
    const std::string img = Make256(dir, false);
    ASSERT_FALSE(img.empty());
    ImageDevice dev(img, true);
    Mounted m(&dev);
    ASSERT_EQ(m.status, api::OK);
    // The volume's inline_data bit is set in memory only: the mount refuses it on disk.
    auto* raw = static_cast<uint8_t*>(m.Sb()->GetRawSuperBlock());
    ExtPut<uint32_t>(raw, EXT_SB_FEATURE_INCOMPAT, m.Sb()->Incompat() | EXT_INCOMPAT_INLINE_DATA);
    // The block area takes the first 60 bytes and the attribute the rest: 128 - 60 = 68 for c128.
    // One byte more and nothing stays inline, so c129 has no attribute and its size stays 0.
    struct Case {
        const char* name;
        size_t size;
        bool inlined;
        uint64_t value; // bytes of "system.data"
    } cases[] = {{"c0", 10, true, 0}, {"c60", 60, true, 0}, {"c128", 128, true, 68}, {"c129", 129, false, 0}};
    for (const Case& c : cases) {
        VORN::CFile* file = nullptr;
        ASSERT_EQ(m.fs->GetRoot()->CreateFile(api::ENC_UTF8, c.name, std::strlen(c.name), &file), api::OK);
        ASSERT_EQ(m.fs->GetRoot()->CloseFile(file), api::OK);
        uint64_t id = 0;
        {
            // The inode number is looked up by name in a fresh listing, since the handle from
            // CreateFile is already closed.
            extdirtest::Tree tree;
            api::status_t st = api::OK;
            extdirtest::ListTree(m.fs->GetRoot(), "", &tree, &st);
            id = tree[c.name].inode;
        }
        VORN::CUnixInode* inode = nullptr;
        ASSERT_EQ(m.Sb()->GetInode(id, false, &inode), api::OK);
        const std::string bytes = Bytes(c.size, 3);
        uint64_t done = 0;
        // ReadWrite takes one buffer pointer for both directions, hence the cast; with the write
        // argument true the bytes are only a source.
        ASSERT_EQ(inode->ReadWrite(0, &done, const_cast<char*>(bytes.data()), bytes.size(), true, 0), api::OK);
        EXPECT_EQ(done, c.size) << c.name;
        EXPECT_EQ((inode->GetFlags() & EXT_INLINE_DATA_FL) != 0, c.inlined) << c.name;
        std::vector<uint8_t> value(256);
        uint64_t size = 0;
        EXPECT_EQ(inode->GetEa("system.data", 11, value.data(), value.size(), &size),
                  c.inlined ? api::OK : api::ERR_NOFILEEXISTS)
            << c.name;
        EXPECT_EQ(size, c.value) << c.name;
        std::string back(c.size, '\0');
        ASSERT_EQ(inode->ReadWrite(0, &done, back.data(), back.size(), false, 0), api::OK);
        EXPECT_EQ(back, bytes) << c.name;
        uint32_t capacity = 0;
        // The capacity is what the inode could hold, not what it holds: 128 is expected for c129
        // too, though its data has already moved to extents.
        EXPECT_EQ(static_cast<CExtFsInode*>(inode)->InlineCapacity(&capacity), api::OK);
        EXPECT_EQ(capacity, 128u);
        inode->Release();
    }
    // The bit is taken out again while the mount is still open, so the in-memory superblock ends
    // without a feature that the disk never had.
    ExtPut<uint32_t>(raw, EXT_SB_FEATURE_INCOMPAT, m.Sb()->Incompat() & ~EXT_INCOMPAT_INLINE_DATA);
}

TEST(ExtInline, NothingInlineWith128ByteInodes) {
    testsupport::TempDir dir;
    const std::string img = MakeGenext2fs(dir, "small.img", 2048, 1024, 64);
    if (img.empty()) GTEST_SKIP() << "genext2fs is missing";
    ImageDevice dev(img, true);
    Mounted m(&dev);
    ASSERT_EQ(m.status, api::OK);
    VORN::CUnixInode* inode = nullptr;
    ASSERT_EQ(m.Sb()->GetInode(12, false, &inode), api::OK); // a.txt
    auto* ext = static_cast<CExtFsInode*>(inode);
    // Starting from 1 shows that the call sets the capacity to 0 even when it answers an error.
    uint32_t capacity = 1;
    EXPECT_EQ(ext->InlineCapacity(&capacity), api::ERR_FS_NOCLUSTERS);
    EXPECT_EQ(capacity, 0u);
    const char text[] = "abc";
    uint64_t done = 0;
    // InlineIo is called directly, without the choice between inline and block storage that
    // ReadWrite makes. It must refuse with the same status and report no bytes done.
    EXPECT_EQ(ext->InlineIo(0, &done, const_cast<char*>(text), 3, true), api::ERR_FS_NOCLUSTERS);
    EXPECT_EQ(done, 0u);
    inode->Release();
}

} // namespace
