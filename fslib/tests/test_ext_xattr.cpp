// Extended attributes of ext inodes: attributes the kernel set through a
// loop mount (small and block-sized values, blocks shared by identical
// sets) read back as getfattr shows them; attributes set, replaced and
// removed through the library (a shared block copied first) read back by
// the kernel's getfattr with no ext error in dmesg.
#include <gtest/gtest.h>
#include "ext_test_util.h"
#include "fslib/extinode.h"

namespace {

using namespace exttest;
using namespace VORN::ExtFS2;

using Attrs = std::map<std::string, std::string>; // name -> hex value without 0x

// Digits are lower case and the high nibble comes first, to compare equal with the text of
// getfattr -e hex: the two bytes of "hi" give "6869".
std::string Hex(const void* data, size_t size) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < size; ++i) {
        const uint8_t b = static_cast<const uint8_t*>(data)[i];
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

// Runs getfattr over all namespaces (-m -) and parses its name=0x... lines. Its error output is
// dropped, so a file without attributes and a failed call both come back as an empty map.
Attrs KernelAttrs(const std::string& path) {
    std::string out;
    RunCommand("getfattr -d -e hex -m - " + Quote(path) + " 2>/dev/null", &out);
    Attrs attrs;
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line)) {
        const size_t eq = line.find('=');
        // Skips the "# file:" header and the blank line that ends the listing; neither holds an
        // attribute.
        if (line.empty() || line[0] == '#' || eq == std::string::npos) continue;
        std::string value = line.substr(eq + 1);
        // Without the 0x prefix the value has the same form as the output of Hex, so both maps can
        // be compared directly.
        if (value.rfind("0x", 0) == 0) value = value.substr(2);
        attrs[line.substr(0, eq)] = value;
    }
    return attrs;
}

// The library's counterpart to KernelAttrs: lists the names, then fetches each value by name. If
// the inode cannot be had the map is empty, which for a file with no attributes looks like a
// match.
Attrs LibraryAttrs(CExtSuperBlock* sb, uint64_t ino) {
    Attrs attrs;
    VORN::CUnixInode* inode = nullptr;
    if (sb->GetInode(ino, false, &inode) != api::OK) return attrs;
    std::vector<char> names(8192);
    uint64_t used = 0;
    EXPECT_EQ(inode->ListEa(names.data(), names.size(), &used), api::OK);
    for (uint64_t at = 0; at < used;) {
        const std::string name(names.data() + at);
        // The names lie one after another, each ended by a NUL: after "user.small" at 0 the next
        // one starts at 10 + 1 = 11.
        at += name.size() + 1;
        std::vector<uint8_t> value(8192);
        uint64_t size = 0;
        EXPECT_EQ(inode->GetEa(name.data(), name.size(), value.data(), value.size(), &size), api::OK) << name;
        // Only the size bytes that GetEa reported are converted, not the whole 8192-byte buffer.
        attrs[name] = Hex(value.data(), size);
    }
    inode->Release();
    return attrs;
}

// Gives repeatable text of lower-case letters only, so it can stand unquoted in a shell command.
// Seed 1 starts b, e, h, since each step adds 3 modulo 26; different seeds keep the test values
// apart.
std::string Value(size_t size, char seed) {
    std::string v(size, ' ');
    for (size_t i = 0; i < size; ++i) v[i] = char('a' + (seed + i * 3) % 26);
    return v;
}

// The library side looks files up by inode number, not by path, so the numbers are noted while the
// kernel has the volume mounted.
struct Volume {
    std::string image;
    std::map<std::string, uint64_t> inodes; // file -> inode number
};

// Files a, b, c, d on an image; through the kernel: a holds a small and a
// larger value, b and c hold the same set (one block serves both), d none.
bool Prepare(const testsupport::TempDir& dir, const std::string& image, Volume* v) {
    v->image = image;
    KernelMount km(image, dir / "mnt", "rw");
    if (!km.Ok()) return false;
    const std::string m = dir / "mnt";
    // Once a step fails, the setfattr calls after it are skipped and the function returns false.
    bool ok = RunCommand("cd " + Quote(m) + " && touch a b c d") == 0;
    ok = ok && RunCommand("setfattr -n user.small -v hi " + Quote(m + "/a")) == 0;
    ok = ok && RunCommand("setfattr -n user.large -v " + Value(900, 1) + " " + Quote(m + "/a")) == 0;
    // setfattr decodes a value that begins with 0x, so this stores five binary bytes, not the
    // text.
    ok = ok && RunCommand("setfattr -n trusted.t -v 0x0102030405 " + Quote(m + "/a")) == 0;
    for (const char* f : {"b", "c"}) {
        // Both files must get the same names and values, or the kernel has no identical sets to
        // share a block for.
        ok = ok && RunCommand("setfattr -n user.shared -v " + Value(300, 2) + " " + Quote(m + "/" + f)) == 0;
        ok = ok && RunCommand("setfattr -n user.z -v zz " + Quote(m + "/" + f)) == 0;
    }
    for (const char* f : {"a", "b", "c", "d"}) {
        std::string out;
        RunCommand("stat -c %i " + Quote(m + "/" + f), &out);
        v->inodes[f] = FirstNumber(out);
    }
    return ok;
}

// The volumes both ways are tried on; *missing names what could not be had.
std::vector<std::pair<std::string, std::string>> Images(const testsupport::TempDir& dir, std::string* missing) {
    std::vector<std::pair<std::string, std::string>> images = {
        {"genext2fs 4 KiB", MakeGenext2fs(dir, "g4.img", 4096, 4096, 64)},
        {"genext2fs 1 KiB", MakeGenext2fs(dir, "g1.img", 8192, 1024, 64)},
        {"ext4 sample", ExtractExt4Sample(dir)},
    };
    // Only the first image that is missing sets the reason; the tests then skip as a whole.
    for (const auto& [name, image] : images)
        if (image.empty() && missing->empty())
            *missing = name == "ext4 sample" ? "forensics-samples-ext4 is not installed" : "genext2fs is missing";
    return images;
}

TEST(ExtXattr, KernelSetLibraryReads) {
    if (const std::string why = KernelMountMissing(); !why.empty()) GTEST_SKIP() << why;
    if (!testsupport::HaveTool("setfattr") || !testsupport::HaveTool("getfattr")) GTEST_SKIP() << "attr tools missing";
    testsupport::TempDir dir;
    std::string missing;
    const auto images = Images(dir, &missing);
    if (!missing.empty()) GTEST_SKIP() << missing;
    for (const auto& [name, image] : images) {
        SCOPED_TRACE(name);
        Volume v;
        ASSERT_TRUE(Prepare(dir, image, &v));
        std::map<std::string, Attrs> want;
        {
            // The expected values come from a second, read-only mount, whose scope ends before the
            // library opens the image.
            KernelMount km(image, dir / "ro", "ro");
            ASSERT_TRUE(km.Ok());
            for (const auto& [f, ino] : v.inodes) want[f] = KernelAttrs(dir / "ro" + "/" + f);
        }
        // Guards against an empty result on both sides passing as equal: Prepare gave a exactly
        // three attributes.
        EXPECT_EQ(want["a"].size(), 3u);
        ImageDevice dev(image, false);
        Mounted m(&dev);
        ASSERT_EQ(m.status, api::OK);
        for (const auto& [f, ino] : v.inodes) EXPECT_EQ(LibraryAttrs(m.Sb(), ino), want[f]) << f;
        VORN::CUnixInode* inode = nullptr;
        ASSERT_EQ(m.Sb()->GetInode(v.inodes["a"], false, &inode), api::OK);
        char small[4];
        uint64_t size = 0;
        // The value has 900 bytes and the buffer 4, so the call must fail and still report the
        // full size.
        EXPECT_EQ(inode->GetEa("user.large", 10, small, sizeof(small), &size), api::ERR_MOREDATA);
        EXPECT_EQ(size, 900u);
        EXPECT_EQ(inode->GetEa("user.none", 9, small, sizeof(small), &size), api::ERR_NOFILEEXISTS);
        std::vector<char> names(8);
        uint64_t used = 0;
        EXPECT_EQ(inode->ListEa(names.data(), names.size(), &used), api::ERR_MOREDATA);
        // The needed size counts one NUL for each name: 10 + 10 + 9 + 3 = 32 bytes, against a
        // buffer of 8.
        EXPECT_EQ(used, std::string("user.small").size() + std::string("user.large").size() +
                            std::string("trusted.t").size() + 3);
        inode->Release();
    }
}

TEST(ExtXattr, LibrarySetKernelReads) {
    if (const std::string why = KernelMountMissing(); !why.empty()) GTEST_SKIP() << why;
    if (!testsupport::HaveTool("setfattr") || !testsupport::HaveTool("getfattr")) GTEST_SKIP() << "attr tools missing";
    testsupport::TempDir dir;
    std::string missing;
    const auto images = Images(dir, &missing);
    if (!missing.empty()) GTEST_SKIP() << missing;
    for (const auto& [name, image] : images) {
        SCOPED_TRACE(name);
        Volume v;
        ASSERT_TRUE(Prepare(dir, image, &v));
        std::map<std::string, Attrs> before;
        {
            KernelMount km(image, dir / "ro", "ro");
            ASSERT_TRUE(km.Ok());
            for (const auto& [f, ino] : v.inodes) before[f] = KernelAttrs(dir / "ro" + "/" + f);
        }
        // Starts from what the kernel showed and is edited beside each successful set below, so
        // untouched attributes are checked too.
        std::map<std::string, Attrs> want = before;
        {
            ImageDevice dev(image, true);
            Mounted m(&dev);
            ASSERT_EQ(m.status, api::OK);
            ASSERT_FALSE(m.Volume()->IsReadOnly());
            // Opens the inode afresh for each change. As the calls below show, flag 1 demands a
            // new name, flag 2 an existing one, and an empty value with flag 2 removes the
            // attribute.
            auto set = [&](const std::string& f, const std::string& n, const std::string& value, uint32_t flags) {
                VORN::CUnixInode* inode = nullptr;
                EXPECT_EQ(m.Sb()->GetInode(v.inodes[f], false, &inode), api::OK);
                const api::status_t st = inode->SetEa(n.data(), n.size(), value.data(), value.size(), flags);
                inode->Release();
                return st;
            };
            // a: one removed, a new one, a longer value for an old one
            // (a 1 KiB block has no room for all of them at once).
            EXPECT_EQ(set("a", "user.large", "", 2), api::OK);
            EXPECT_EQ(set("a", "user.new", "fresh", 1), api::OK);
            EXPECT_EQ(set("a", "user.small", Value(200, 5), 2), api::OK);
            want["a"]["user.new"] = Hex("fresh", 5);
            want["a"]["user.small"] = Hex(Value(200, 5).data(), 200);
            want["a"].erase("user.large");
            // b shares its block with c: b gets a copy of its own.
            EXPECT_EQ(set("b", "user.extra", "x1", 0), api::OK);
            // The entry for c stays as it was, so the later comparisons fail if the change to b
            // reaches the block c still uses.
            want["b"]["user.extra"] = Hex("x1", 2);
            // d: a first attribute makes a block.
            EXPECT_EQ(set("d", "security.s", Value(64, 7), 0), api::OK);
            want["d"]["security.s"] = Hex(Value(64, 7).data(), 64);
            // Refusals.
            EXPECT_EQ(set("a", "user.new", "again", 1), api::ERR_ALREADYEXISTS);
            EXPECT_EQ(set("a", "user.absent", "v", 2), api::ERR_NOFILEEXISTS);
            EXPECT_EQ(set("a", "foo.", "v", 0), api::ERR_NAMETOOLONG);
            // One byte more than a block, 1025 on the 1 KiB volume, can never fit in a single
            // attribute block.
            EXPECT_EQ(set("a", "user.big", std::string(m.Sb()->GetBlockSize() + 1, 'x'), 0), api::ERR_FS_NOCLUSTERS);
            // Runs after the refused calls, so it also shows that they left the attributes of a
            // unchanged.
            for (const auto& [f, ino] : v.inodes) EXPECT_EQ(LibraryAttrs(m.Sb(), ino), want[f]) << f;
        }
        // Counted before the mount, so that messages about this mount come after the mark handed
        // to KernelErrors.
        const uint64_t lines = KernelLogLines();
        KernelMount km(image, dir / "ro", "ro");
        ASSERT_TRUE(km.Ok());
        for (const auto& [f, ino] : v.inodes) EXPECT_EQ(KernelAttrs(dir / "ro" + "/" + f), want[f]) << f;
        // Unmounted before the log is searched, so that errors reported during the unmount count
        // as well, and before ReadFsStat reads the image.
        km.Unmount();
        EXPECT_TRUE(KernelErrors(km.Name(), lines).empty());
        const FsStat stat = ReadFsStat(image);
        EXPECT_TRUE(stat.ok);
    }
}

} // namespace
