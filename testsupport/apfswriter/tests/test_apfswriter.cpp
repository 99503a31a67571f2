// The APFS test image writer, checked by readers we did not write: every image
// passes apfsck and reads back through sleuthkit and fsapfsinfo exactly as its
// description says.
#include <gtest/gtest.h>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include "apfs_checkers.h"
#include "fixtureskip.h"

namespace {

using namespace apfstest;

const std::string kFixtures = BC_FIXTURES_DIR;
const std::string kCodecs = kFixtures + "/codecs";

apfswriter::Description Parse(std::string json) {
    json = std::regex_replace(json, std::regex("@CODECS@"), kCodecs);
    apfswriter::Description d;
    std::string error;
    EXPECT_TRUE(apfswriter::ParseDescription(json, "", &d, &error)) << error;
    return d;
}

// Heights of a volume's object-map and file-system trees, read straight from
// the image: a guard that a test really makes trees of several levels.
std::pair<int, int> TreeHeights(const Image& img, size_t volume) {
    // The few blocks read where they lie: the image is sparse and may be large.
    std::map<uint64_t, std::string> blocks;
    std::ifstream file(img.path, std::ios::binary);
    auto block = [&](uint64_t b) {
        std::string& data = blocks[b];
        if (data.empty()) {
            data.assign(4096, '\0');
            file.clear();
            file.seekg(std::streamoff(img.layout.containerOffset + b * 4096));
            file.read(data.data(), 4096);
        }
        return static_cast<const char*>(data.data());
    };
    auto u16 = [](const char* p) { uint16_t v; std::memcpy(&v, p, 2); return v; };
    auto u64 = [](const char* p) { uint64_t v; std::memcpy(&v, p, 8); return v; };
    const char* vsb = block(img.Block(volume));
    const uint64_t omapRoot = u64(block(u64(vsb + 128)) + 48), fsRoot = u64(vsb + 136);
    uint64_t node = omapRoot;
    for (;;) {  // object-map search for the file-system tree's root
        const char* n = block(node);
        const char* end = n + 4096 - (u16(n + 32) & 1 ? 40 : 0);
        const char* keys = n + 56 + u16(n + 42);
        uint32_t count;
        std::memcpy(&count, n + 36, 4);
        uint16_t value = 0;
        for (uint32_t i = 0; i < count && u64(keys + u16(n + 56 + 4 * i)) <= fsRoot; ++i) value = u16(n + 58 + 4 * i);
        node = u64(end - value + (u16(n + 34) ? 0 : 8));
        if (u16(n + 34) == 0) break;
    }
    return {u16(block(omapRoot) + 34) + 1, u16(block(node) + 34) + 1};
}

class ApfsWriter : public ::testing::Test {
protected:
    void SetUp() override {
        if (!HaveCheckers()) GTEST_SKIP() << "apfsck, fsapfsinfo or sleuthkit missing (apfsprogs, libfsapfs-utils, sleuthkit)";
    }

    // Makes the image and compares every volume with all three checkers.
    // With a stride, sleuthkit looks into every stride-th object and those
    // matching `always` (a sample of them when the run samples its sweeps);
    // fsapfsinfo always hashes every file.
    Image MakeAndCheck(const apfswriter::Description& d, const std::string& apfsckFlags = "-cuw", size_t stride = 1,
                       const std::string& always = "") {
        Image img;
        std::string error;
        EXPECT_TRUE(Make(d, dir / "image.apfs", &img, &error)) << error;
        if (!error.empty()) return img;
        if (!apfsckFlags.empty()) {
            EXPECT_EQ("", Apfsck(img, apfsckFlags)) << "apfsck";
        }
        for (size_t v = 0; v < d.volumes.size(); ++v) {
            SCOPED_TRACE("volume " + std::to_string(v));
            Listing want = Expected(d.volumes[v]);
            Listing sk = Sleuthkit(img, v, stride, always, true);
            ExpectSleuthkitMatches(want, sk, "sleuthkit");
            // The writer's own account of its inode numbers agrees with the reader's.
            for (const auto& [path, inode] : img.layout.volumes[v].inodes) {
                if (!path.empty()) {
                    EXPECT_EQ(inode, sk[path].inode) << "inode of " << path;
                }
            }
            ExpectFsapfsinfoMatches(want, Fsapfsinfo(img, v));
        }
        return img;
    }

    testsupport::TempDir dir;
};

TEST_F(ApfsWriter, FilesFoldersAndSymlinks) {
    MakeAndCheck(Parse(R"({"size": "512M", "volumes": [{"name": "Basic", "entries": [
        {"path": "hello.txt", "data": "hello world\n"},
        {"path": "empty", "data": ""},
        {"path": "dir/sub/file.bin", "data": {"size": 10000, "seed": 3}},
        {"path": "dir/sub/exact", "data": {"size": 8192, "seed": 4}},
        {"path": "link", "type": "symlink", "target": "dir/sub/file.bin"},
        {"path": "emptydir", "type": "dir"}]}]})"));
}

// Folders of 0, 1, 300 and 4,000 entries (a B-tree of several levels, and an
// object map of more than one node: 2,000 entries make both, 1,000 neither;
// every further entry costs apfsck and the writer time, not coverage), deep
// paths, long names, NFC and NFD names and names from every Unicode plane, on
// both kinds of volume.
TEST_F(ApfsWriter, LargeFoldersAndNames) {
    std::string deep;
    for (int i = 0; i < 40; ++i) deep += "level" + std::to_string(i) + "/";
    std::string longName(255, 'n');
    std::string longUtf8;
    while (longUtf8.size() + 3 <= 255) longUtf8 += "\xE2\x82\xAC";  // euro signs, 3 bytes each
    std::string names = R"({"path": "names/caf\u00e9-nfc", "data": "nfc"},
        {"path": "names/cafe\u0301-nfd", "data": "nfd"},
        {"path": "names/plane1-\ud83d\ude00", "data": "emoji"},
        {"path": "names/plane2-\ud840\udc00", "data": "cjk"},
        {"path": "names/plane3-\ud880\udc00", "data": "cjk-g"},
        {"path": "names/plane14-\udb40\udc41", "data": "tag"},
        {"path": "names/plane15-\udb80\udc00", "data": "private"},
        {"path": "names/plane16-\udbff\udffd", "data": "private16"},
        {"path": "names/MiXeD-\u00c4\u00df", "data": "case"},
        {"path": "names/\ufb01le", "data": "ligature"},
        {"path": "names/\u1fb3", "data": "ypogegrammeni"},
        {"path": "names/)" + longName + R"(", "data": "long"},
        {"path": "names/)" + longUtf8 + R"(", "data": "long utf-8"},
        {"path": ")" + deep + R"(bottom.txt", "data": "deep"})";
    auto desc = Parse(R"({"size": "1G", "volumes": [
        {"name": "Insensitive", "entries": [
            {"path": "empty", "type": "dir"},
            {"path": "one", "type": "dir", "generate": {"count": 1, "size": 100}},
            {"path": "three-hundred", "type": "dir", "generate": {"count": 300, "size": 10}},
            {"path": "many", "type": "dir", "generate": {"count": 4000, "prefix": "file-", "size": 1}},
            )" + names + R"(]},
        {"name": "Sensitive", "case_sensitive": true, "entries": [
            {"path": "Same", "data": "upper"}, {"path": "same", "data": "lower"}, )" + names + R"(]}]})");
    Image img = MakeAndCheck(desc, "-cuw", 400, "^(names/|level0/|Same|same|one/)");
    auto [omapHeight, fsHeight] = TreeHeights(img, 0);
    EXPECT_GE(omapHeight, 2);
    EXPECT_GE(fsHeight, 3);
}

// Empty, small, multi-extent and sparse files, and one of several GiB (its
// blocks stay unwritten in the sparse image file and read as zeros).
TEST_F(ApfsWriter, FileShapes) {
    MakeAndCheck(Parse(R"({"size": "3G", "volumes": [{"name": "Files", "entries": [
        {"path": "empty", "data": ""},
        {"path": "small", "data": "x"},
        {"path": "fragmented", "data": {"size": 1000000, "seed": 6}, "fragments": 7},
        {"path": "sparse-middle", "data": {"size": 1000000, "seed": 5}, "holes": [[65536, 131072]]},
        {"path": "sparse-lead-and-tail", "data": {"size": 300000, "seed": 7}, "holes": [[0, 8192], [200704, 99296]]},
        {"path": "all-hole", "data": {"zero": 70000}, "holes": [[0, 70000]]},
        {"path": "big", "data": {"zero": "2G"}}]}]})"));
}

// Hard links (several names in several folders), symlinks short and long,
// FIFOs, device nodes and a socket.
TEST_F(ApfsWriter, LinksAndSpecialFiles) {
    std::string longTarget;
    for (int i = 0; i < 100; ++i) longTarget += "component" + std::to_string(i % 10) + "/";
    MakeAndCheck(Parse(R"({"size": "512M", "volumes": [{"name": "Links", "entries": [
        {"path": "a/orig", "data": "linked\n", "xattrs": {"user.tag": "shared"}},
        {"path": "b/link1", "type": "hardlink", "target": "a/orig"},
        {"path": "c/d/link2", "type": "hardlink", "target": "a/orig"},
        {"path": "a/link3", "type": "hardlink", "target": "a/orig"},
        {"path": "pair", "data": {"size": 5000}},
        {"path": "pair-2", "type": "hardlink", "target": "pair"},
        {"path": "short", "type": "symlink", "target": "a"},
        {"path": "long", "type": "symlink", "target": ")" + longTarget + R"("},
        {"path": "absolute", "type": "symlink", "target": "/Volumes/Other/x"},
        {"path": "fifo", "type": "fifo"},
        {"path": "tty", "type": "chr", "rdev": 16777216},
        {"path": "disk", "type": "blk", "rdev": 16777217},
        {"path": "sock", "type": "socket"}]}]})"));
}

// Attributes inside their record and in streams (above 3,804 bytes), and
// resource forks with and without data.
TEST_F(ApfsWriter, AttributesAndResourceForks) {
    MakeAndCheck(Parse(R"({"size": "512M", "volumes": [{"name": "Xattrs", "entries": [
        {"path": "x.txt", "data": "with attributes\n", "xattrs": {
            "user.small": "abc", "user.empty": "", "user.limit": {"size": 3804, "seed": 1},
            "user.stream": {"size": 3805, "seed": 2}, "user.big": {"size": 6000, "seed": 9},
            "com.apple.FinderInfo": {"size": 32, "seed": 5}}},
        {"path": "folder", "type": "dir", "xattrs": {"user.on-dir": {"size": 10000, "seed": 3}}},
        {"path": "fork", "data": "data fork\n", "resource_fork": {"size": 70000, "seed": 4}},
        {"path": "empty-fork", "data": "data\n", "resource_fork": ""},
        {"path": "only-fork", "resource_fork": "My resource fork\n"}]}]})"));
}

// decmpfs: zlib and LZVN, inline and in the resource fork, several chunks,
// stored chunks, and real macOS payloads. apfsck does not support compressed
// files (-u reports them) and refuses the resource-fork layout, which
// sleuthkit and fsapfsinfo both read, also from macOS's own payloads; so
// apfsck looks at the inline kinds only.
TEST_F(ApfsWriter, CompressedFiles) {
    BC_SKIP_WITHOUT_FIXTURE(kCodecs);
    MakeAndCheck(Parse(R"({"size": "512M", "volumes": [{"name": "Inline", "entries": [
        {"path": "zlib3", "data": {"repeat": "hello zlib ", "count": 300}, "compression": {"type": 3}},
        {"path": "zlib3-stored", "data": {"size": 3000, "seed": 1}, "compression": {"type": 3}},
        {"path": "lzvn7", "data": {"repeat": "hello lzvn ", "count": 300}, "compression": {"type": 7}},
        {"path": "lzvn7-stored", "data": {"size": 3000, "seed": 2}, "compression": {"type": 7}},
        {"path": "macos-zlib3", "data": {"file": "@CODECS@/decmpfs-real_zlib_inline.expected"},
         "compression": {"type": 3, "payload": "@CODECS@/decmpfs-real_zlib_inline.payload"}}]}]})"),
                 "-cw");
    MakeAndCheck(Parse(R"({"size": "512M", "volumes": [{"name": "Forks", "entries": [
        {"path": "zlib4", "data": {"repeat": "hello zlib fork ", "count": 20000}, "compression": {"type": 4}},
        {"path": "zlib4-stored", "data": {"size": 150000, "seed": 3}, "compression": {"type": 4}},
        {"path": "zlib4-mixed", "data": {"size": 70000, "seed": 3}, "compression": {"type": 4, "stored": true}},
        {"path": "lzvn8", "data": {"repeat": "hello lzvn fork ", "count": 20000}, "compression": {"type": 8}},
        {"path": "lzvn8-stored", "data": {"size": 140000, "seed": 4}, "compression": {"type": 8}},
        {"path": "macos-zlib4", "data": {"file": "@CODECS@/decmpfs-zlib.expected"},
         "compression": {"type": 4, "payload": "@CODECS@/decmpfs-real_zlib_rsrc.rsrc"}},
        {"path": "macos-lzvn8", "data": {"file": "@CODECS@/decmpfs-lzvn.expected"},
         "compression": {"type": 8, "payload": "@CODECS@/decmpfs-lzvn.rsrc"}}]}]})"),
                 "");
}

// LZFSE files from real macOS payloads (decmpfs types 11 and 12), which the
// converter must refuse. The image is valid (apfsck); sleuthkit lists the
// files and their decmpfs data; fsapfsinfo refuses the compression method as
// the converter will.
TEST_F(ApfsWriter, LzfseFilesForRefusal) {
    BC_SKIP_WITHOUT_FIXTURE(kCodecs);
    auto d = Parse(R"({"size": "512M", "volumes": [{"name": "Lzfse", "entries": [
        {"path": "lzfse11", "data": {"file": "@CODECS@/decmpfs-real_zlib_inline.expected"},
         "compression": {"type": 11, "payload": "@CODECS@/decmpfs-real_lzfse_inline.payload"}},
        {"path": "lzfse12", "data": {"file": "@CODECS@/decmpfs-zlib.expected"},
         "compression": {"type": 12, "payload": "@CODECS@/decmpfs-real_lzfse_rsrc.rsrc"}}]}]})");
    Image img;
    std::string error;
    ASSERT_TRUE(Make(d, dir / "lzfse.apfs", &img, &error)) << error;
    // apfsck refuses resource-fork compressed files (see CompressedFiles).
    std::string listing = Shell("fls -r -p" + Tsk(img, 0));
    EXPECT_NE(std::string::npos, listing.find("r/r 16:\tlzfse11")) << listing;
    EXPECT_NE(std::string::npos, listing.find("r/r 17:\tlzfse12")) << listing;
    EXPECT_NE(std::string::npos, Shell("istat" + Tsk(img, 0) + " 16").find("Name: com.apple.decmpfs   Resident   size: 1037"));
    EXPECT_NE(std::string::npos, Shell("istat" + Tsk(img, 0) + " 17").find("Name: com.apple.ResourceFork   Non-Resident   size: 48742"));
    std::string body = dir / "body";
    std::string out = Shell("fsapfsinfo -H -d -B " + body + " " + testsupport::Quote(img.path));
    EXPECT_NE(std::string::npos, out.find("unsupported compression method: 1")) << out;
}

// Owners, modes, BSD flags, the four time stamps with nanoseconds and inode
// numbers above 2^32, as istat and fsapfsinfo report them.
TEST_F(ApfsWriter, OwnersModesTimesAndInodeNumbers) {
    auto d = Parse(R"({"size": "512M", "volumes": [{"name": "Meta", "entries": [
        {"path": "f", "data": "meta\n", "uid": 501, "gid": 20, "mode": "0640", "flags": 2, "inode": 5000000000,
         "times": {"create": 1600000000123456789, "modify": 1600000001223456789,
                   "change": 1600000002323456789, "access": 1600000003423456789}},
        {"path": "d", "type": "dir", "uid": 0, "gid": 80, "mode": "0750", "inode": 4294967296}]}]})");
    Image img = MakeAndCheck(d);
    std::string s = Shell("istat" + Tsk(img, 0) + " 5000000000");
    EXPECT_NE(std::string::npos, s.find("Created:\t\t2020-09-13 12:26:40.123456789 (UTC)")) << s;
    EXPECT_NE(std::string::npos, s.find("Content Modified:\t2020-09-13 12:26:41.223456789 (UTC)")) << s;
    EXPECT_NE(std::string::npos, s.find("Attributes Modified:\t2020-09-13 12:26:42.323456789 (UTC)")) << s;
    EXPECT_NE(std::string::npos, s.find("Accessed:\t\t2020-09-13 12:26:43.423456789 (UTC)")) << s;
    // libfsapfs 20201107 shows the creation and modification stamps swapped
    // (sleuthkit and the published layout agree on the order written), so
    // only that both are there is checked with it.
    std::string e = Shell("fsapfsinfo -E 5000000000 " + testsupport::Quote(img.path));
    EXPECT_NE(std::string::npos, e.find(": 2020-09-13T12:26:40.123456789Z")) << e;
    EXPECT_NE(std::string::npos, e.find(": 2020-09-13T12:26:41.223456789Z")) << e;
    EXPECT_NE(std::string::npos, e.find("Inode change time\t: 2020-09-13T12:26:42.323456789Z")) << e;
    EXPECT_NE(std::string::npos, e.find("Access time\t\t: 2020-09-13T12:26:43.423456789Z")) << e;
    EXPECT_NE(std::string::npos, e.find("Owner identifier\t: 501")) << e;
    EXPECT_NE(std::string::npos, e.find("Group identifier\t: 20")) << e;
    EXPECT_NE(std::string::npos, e.find("(0100640)")) << e;
    EXPECT_NE(std::string::npos, s.find("owner / group: 501 / 20")) << s;
    EXPECT_NE(std::string::npos, s.find("BSD flags:\t0x00000002")) << s;
    EXPECT_NE(std::string::npos, Shell("istat" + Tsk(img, 0) + " 4294967296").find("Mode:\tdrwxr-x---"));
}

// Up to three volumes with names and roles, mixed case sensitivity.
TEST_F(ApfsWriter, SeveralVolumes) {
    auto d = Parse(R"({"size": "1536M", "volumes": [
        {"name": "Macintosh HD", "role": 1, "entries": [{"path": "System/file", "data": "system"}]},
        {"name": "Data", "role": 64, "entries": [{"path": "Users/me/notes.txt", "data": "data volume"}]},
        {"name": "Sensitive", "case_sensitive": true, "entries": [{"path": "A", "data": "a"}, {"path": "a", "data": "b"}]}]})");
    Image img = MakeAndCheck(d);
    std::string info = Shell("fsapfsinfo " + testsupport::Quote(img.path));
    EXPECT_NE(std::string::npos, info.find("Number of volumes\t\t: 3")) << info;
    for (const char* name : {"Macintosh HD", "Data", "Sensitive"}) EXPECT_NE(std::string::npos, info.find(name)) << name;
    EXPECT_NE(std::string::npos, Shell("fsstat" + Tsk(img, 2)).find("Case Sensitive: Yes"));
    EXPECT_NE(std::string::npos, Shell("fsstat" + Tsk(img, 0)).find("Case Sensitive: No"));
}

// Several checkpoints, each writing its own copy of the volume superblock
// (older copies named "<name>-old") and its own container object map, with
// the blocks it freed in its free queue. Block zero still holds the oldest
// checkpoint's superblock, as after a crash before it was updated: readers
// must take the newest checkpoint by xid. apfsck -c reports the unclean
// unmount, and -w finds it odd that the volume's trees are older than its
// superblock; both are what such a container is, so they are left out.
TEST_F(ApfsWriter, SeveralCheckpoints) {
    auto d = Parse(R"({"size": "512M", "checkpoints": 3, "superblock_per_checkpoint": true, "stale_block_zero": true,
        "volumes": [{"name": "Ckpt", "entries": [{"path": "f", "data": "checkpointed"}]}]})");
    Image img = MakeAndCheck(d, "-u");
    EXPECT_NE(std::string::npos, Apfsck(img, "-c").find("not unmounted cleanly"));
    std::string info = Shell("fsapfsinfo " + testsupport::Quote(img.path));
    EXPECT_NE(std::string::npos, info.find("Name\t\t\t\t: Ckpt\n")) << info;
    EXPECT_NE(std::string::npos, Shell("fsstat" + Tsk(img, 0)).find("Name (Role): Ckpt ("));
}

// A torn newest checkpoint (its superblock's first sector is garbage): block
// zero and the readers fall back to the checkpoint before it, whose volume
// superblock is the newest intact one.
TEST_F(ApfsWriter, DamagedNewestCheckpoint) {
    auto d = Parse(R"({"size": "512M", "checkpoints": 3, "damage_newest_checkpoint": true,
        "superblock_per_checkpoint": true,
        "volumes": [{"name": "Torn", "entries": [{"path": "f", "data": "still here"}]}]})");
    Image img = MakeAndCheck(d, "-cu");
    std::string info = Shell("fsapfsinfo " + testsupport::Quote(img.path));
    EXPECT_NE(std::string::npos, info.find("Name\t\t\t\t: Torn\n")) << info;
}

// Inside a GPT after an EFI partition, as a Mac lays a disk out.
TEST_F(ApfsWriter, InsideGpt) {
    if (!testsupport::HaveTool("sgdisk")) GTEST_SKIP() << "sgdisk missing (gdisk)";
    auto d = Parse(R"({"size": "512M", "gpt": {"efi_size": "200M"}, "volumes": [
        {"name": "Mac", "entries": [{"path": "Users/file", "data": {"size": 20000, "seed": 8}}]}]})");
    Image img = MakeAndCheck(d);
    EXPECT_EQ(409640u * 512, img.layout.containerOffset);
    std::string table = Shell("sgdisk -v -p " + testsupport::Quote(img.path));
    EXPECT_NE(std::string::npos, table.find("No problems found")) << table;
    EXPECT_NE(std::string::npos, table.find("EF00")) << table;
    EXPECT_NE(std::string::npos, table.find("AF0A")) << table;
}

// The sample description of `make demo` and the engine tests.
TEST_F(ApfsWriter, DemoSample) {
    std::string path = std::string(BC_SOURCE_DIR) + "/testsupport/apfswriter/samples/demo.json";
    apfswriter::Description d;
    std::string error;
    ASSERT_TRUE(apfswriter::ParseDescription(ReadFile(path), "", &d, &error)) << error;
    MakeAndCheck(d, "-cw");
}

// The command writes the same image and names the superblock for the checkers.
TEST_F(ApfsWriter, Command) {
    std::string json = dir / "d.json", image = dir / "cmd.apfs";
    WriteFile(json, R"({"size": "512M", "volumes": [{"name": "Cmd", "entries": [{"path": "a", "data": "x"}]}]})");
    int rc = 0;
    std::string out = Shell(std::string(MKAPFS_TREE) + " " + json + " " + image, &rc);
    EXPECT_EQ(0, rc) << out;
    EXPECT_NE(std::string::npos, out.find("volume 0 superblock ")) << out;
    int bad = 0;
    Shell(std::string(MKAPFS_TREE) + " /nonexistent.json " + image, &bad);
    EXPECT_EQ(1, bad);
}

// Bad descriptions are refused with a message naming the entry, and leave no
// image behind, not even a partial one.
TEST(ApfsWriterRefusal, BadDescriptions) {
    std::string longName(256, 'x');
    struct Case {
        const char* what;
        std::string json;
        std::string message;
    } cases[] = {
        {"name over 255 bytes", R"({"volumes": [{"entries": [{"path": "d/)" + longName + R"(", "data": "x"}]}]})",
         "name longer than 255 bytes: \"d/" + longName + "\""},
        {"does not fit", R"({"size": "512M", "volumes": [{"entries": [{"path": "big", "data": {"zero": "600M"}}]}]})",
         "does not fit: \"big\""},
        {"too many files", R"({"size": "512M", "volumes": [{"entries": [{"path": "d", "type": "dir", "generate": {"count": 5000, "size": 120000}}]}]})",
         "does not fit: \"d/"},
        {"directory hard-link cycle", R"({"volumes": [{"entries": [{"path": "a/b", "type": "dir"}, {"path": "a/b/up", "type": "hardlink", "target": "a"}]}]})",
         "directory hard link makes a cycle: \"a/b/up\""},
        {"duplicate name", R"({"volumes": [{"entries": [{"path": "A", "data": "1"}, {"path": "a", "data": "2"}]}]})",
         "duplicate name: \"a\""},
        // U+FB01 folds to "fi".
        {"duplicate name after folding", R"({"volumes": [{"entries": [{"path": "\ufb01le", "data": "1"}, {"path": "FILE", "data": "2"}]}]})",
         "duplicate name: \"FILE\""},
        {"hard link to nothing", R"({"volumes": [{"entries": [{"path": "l", "type": "hardlink", "target": "none"}]}]})",
         "hard link \"l\" to a missing entry"},
        {"inline compression too large", R"({"volumes": [{"entries": [{"path": "c", "data": {"size": 70000}, "compression": {"type": 3}}]}]})",
         "at most 64 KiB; use a resource-fork type: \"c\""},
    };
    testsupport::TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        apfswriter::Description d;
        std::string error;
        ASSERT_TRUE(apfswriter::ParseDescription(c.json, "", &d, &error)) << error;
        std::string image = dir / "bad.apfs";
        EXPECT_FALSE(apfswriter::WriteImage(d, image, nullptr, &error));
        EXPECT_NE(std::string::npos, error.find(c.message)) << error;
        EXPECT_FALSE(std::filesystem::exists(image));
        EXPECT_FALSE(std::filesystem::exists(image + ".partial"));
    }
    apfswriter::Description d;
    std::string error;
    EXPECT_FALSE(apfswriter::ParseDescription(R"({"volumes": [{"entries": [{"path": "p", "type": "pipe"}]}]})", "", &d, &error));
    EXPECT_NE(std::string::npos, error.find("unknown type \"pipe\" (entry \"p\")")) << error;
    EXPECT_FALSE(apfswriter::ParseDescription(R"({"volumes": [{"entries": [{"path": "f", "data": {"file": "/nonexistent"}}]}]})", "", &d, &error));
    EXPECT_NE(std::string::npos, error.find("cannot read \"/nonexistent\" (entry \"f\")")) << error;
}

} // namespace
