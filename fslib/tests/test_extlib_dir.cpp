// The ext library's directories: record-length coding, the walk (removed
// entries included), growth, link, unlink, mkdir, path resolution and path
// names, against genext2fs images, the forensics ext2 sample, fls and the
// kernel; and the attribute-block hash and reference count.
#include <map>
#include <set>
#include "capture_log.h"
#include "extkernel.h"
#include "extlib_test_util.h"
#include "job.h"
#include "fslib/e2fs_attr.h"
#include "fslib/e2fs_dir.h"

namespace {

using namespace extlib;
using namespace VORN::ExtFS2;
using exttest::ImageDevice;

// Link, unlink and expand need this flag in the volume's flags:
// LinkFillsSplitsAndClearsTheIndexFlag clears it there and gets E2FS_READ_ONLY from all three.
constexpr uint32_t kRW = E2FS_VOL_WRITABLE;

// An inode taken from the cache for the scope.
struct Ref {
    e2fs_inode_ref r{};
    // The handler call here pairs with the release in the destructor, so a Ref is held by scope
    // and handed on through get(). A copy would release the same inode a second time.
    Ref(e2fs_volume* v, uint32_t ino) : r{v, v->icache->handler(ino), ino} {}
    ~Ref() {
        // A null entry means the cache gave no inode, so there is no hold to give back.
        if (r.entry) (void)r.volume->icache->release(r.ino);
    }
    e2fs_inode_ref* operator->() { return &r; }
    e2fs_inode_ref* get() { return &r; }
};

// The offset counts from the start of the entry's own block, not of the directory. Offset 0
// therefore comes up once per block, and the unlink test uses that to find the first entry of a
// later block.
struct Seen {
    int kind;
    std::string name;
    uint32_t inode;
    uint32_t offset;
};
int Collect(uint32_t, int kind, e2fs_dir_entry* e, uint32_t offset, uint32_t, uint8_t*, void* priv) {
    // The name in a record has no terminator, so its length comes from name_len. The entry points
    // into the walk's block, and the copy lets the list outlive it. Returning 0 instead of
    // E2FS_WALK_CHANGED reports the block as untouched.
    static_cast<std::vector<Seen>*>(priv)->push_back({kind, std::string(e->name, e->name_len), e->inode, offset});
    return 0;
}
// Without rc a failing walk fails the test; with rc the code goes to the caller, and the list
// holds whatever was visited before the walk ended.
std::vector<Seen> Entries(e2fs_volume* v, uint32_t dir, uint32_t flags, e2fs_code* rc = nullptr) {
    std::vector<Seen> out;
    Ref d(v, dir);
    const e2fs_code r = e2fs_walk_dir(v, d.get(), flags, nullptr, Collect, &out);
    if (rc) *rc = r;
    else EXPECT_EQ(r, 0);
    return out;
}

// name -> inode of one directory as fls lists it, the deleted names apart.
struct FlsDir {
    std::map<std::string, uint64_t> live, deleted;
    bool ok = false;
};
// Parses lines such as "r/r * 14:<tab>old". The search for digits starts at 4, behind the type
// letters, and strtoull stops at the first non-digit, giving 14. A failing fls leaves ok false,
// which keeps an empty directory apart from no answer.
FlsDir Fls(const std::string& image, uint64_t dir, const std::string& offset = "") {
    FlsDir r;
    std::string out;
    if (RunCommand("fls " + offset + Quote(image) + " " + std::to_string(dir), &out) != 0) return r;
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line)) {
        const size_t tab = line.find('\t'), colon = line.find(':');
        // $OrphanFiles is a virtual directory that fls adds to its listing. It has no entry on
        // disk, so a walk could not match it.
        if (tab == std::string::npos || colon == std::string::npos || line.find("$OrphanFiles") != std::string::npos)
            continue;
        // The star marks a deleted entry only when it stands before the colon; behind the colon, "
        // * " is part of a live file's name.
        const bool gone = line.find(" * ") != std::string::npos && line.find(" * ") < colon;
        const size_t num = line.find_first_of("0123456789", 4);
        (gone ? r.deleted : r.live)[line.substr(tab + 1)] = std::strtoull(line.c_str() + num, nullptr, 10);
    }
    r.ok = true;
    return r;
}

// Drops "." and "..", which fls leaves out unless asked for them, so that the result compares
// directly with FlsDir::live.
std::map<std::string, uint64_t> Live(e2fs_volume* v, uint32_t dir) {
    std::map<std::string, uint64_t> m;
    for (const Seen& s : Entries(v, dir, 0))
        if (s.kind == E2FS_ENTRY_OTHER) m[s.name] = s.inode;
    return m;
}

// The first data block of an inode.
uint32_t FirstBlock(e2fs_volume* v, uint32_t ino) {
    uint64_t b = 0;
    Ref r(v, ino);
    EXPECT_EQ(e2fs_bmap(v, ino, r->entry->inode, nullptr, 0, 0, nullptr, &b), 0);
    // The fixture's images have 8192 blocks, so the 64-bit block number fits the narrower type.
    return uint32_t(b);
}

// Writes the 8-byte header and the name, and leaves the bytes behind them alone, so old entries
// can be planted in slack. recLen goes in unencoded, which is right for these 1 KiB blocks, and
// nothing checks it, so a test can also store lengths that are invalid. The caller keeps at + 8 +
// the name's length within the block.
void PutEntry(uint8_t* block, uint32_t at, uint32_t ino, uint16_t recLen, const std::string& name) {
    auto* e = reinterpret_cast<e2fs_dir_entry*>(block + at);
    e->inode = ino;
    e->rec_len = recLen;
    e->name_len = uint8_t(name.size());
    e->file_type = 0;
    std::memcpy(e->name, name.data(), name.size());
}

// Lengths are multiples of four, so the field's two low bits are free to carry bits 16 and 17.
// 70000 is 65536 + 4464 and is stored as 4464 | 1 = 4465; 196608 is 3 * 65536 and is stored as 3.
// A length of 6 is no multiple of four, 4100 exceeds its block, and a 524288-byte block is larger
// than two extra bits can cover.
TEST(ExtLibDir, RecordLengthCoding) {
    struct Case {
        uint32_t blockSize, length;
        e2fs_code rc;
        uint16_t field;
    } cases[] = {{65536, 65536, 0, 0xFFFF},        {131072, 131072, 0, 0},       {131072, 70000, 0, (70000 & 0xFFFC) | 1},
                 {4096, 4084, 0, 4084},            {4096, 6, E2FS_POSIX_EINVAL, 0}, {4096, 4100, E2FS_POSIX_EINVAL, 0},
                 {524288, 12, E2FS_POSIX_EINVAL, 0}, {262144, 196608, 0, 3}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.blockSize) + "/" + std::to_string(c.length));
        uint16_t field = 0;
        ASSERT_EQ(e2fs_rec_len_encode(c.blockSize, c.length, &field), c.rc);
        // A refused length has no field to decode, so the way back is tried for the accepted ones
        // alone.
        if (c.rc) continue;
        EXPECT_EQ(field, c.field);
        uint32_t back = 0;
        EXPECT_EQ(e2fs_rec_len_decode(c.blockSize, field, &back), 0);
        EXPECT_EQ(back, c.length);
    }
    uint32_t len = 0;
    e2fs_rec_len_decode(65536, 0, &len);
    EXPECT_EQ(len, 65536u) << "0 also means the whole block";
    // A record takes 8 header bytes plus the name, rounded up to four: 9 becomes 12, 12 stays 12
    // and 13 becomes 16.
    EXPECT_EQ(e2fs_dir_rec_len(1), 12u);
    EXPECT_EQ(e2fs_dir_rec_len(4), 12u);
    EXPECT_EQ(e2fs_dir_rec_len(5), 16u);
}

TEST(ExtLibDir, AttributeHashAndReferenceCount) {
    uint8_t entry[32] = {1, 1};
    entry[16] = 0x61;
    EXPECT_EQ(e2fs_attr_entry_hash(entry, nullptr), 0x61u);
    // The hash takes name bytes as signed, so 0xE9 counts as -23 and extends to 0xFFFFFFE9.
    // Unsigned arithmetic would give 0xE9 and differ for names outside ASCII.
    entry[16] = 0xE9;
    EXPECT_EQ(e2fs_attr_entry_hash(entry, nullptr), 0xFFFFFFE9u);
    // A value in the block: name "a", value "xyz" (one padded word).
    entry[16] = 'a';
    ExtPut<uint32_t>(entry, 8, 3);
    const uint8_t value[4] = {'x', 'y', 'z', 0};
    // The name's hash 0x61 is rotated by 16 bits to 0x00610000 and combined with "xyz" and its
    // zero byte, read as the little-endian word 0x007A7978, which makes 0x001B7978.
    EXPECT_EQ(e2fs_attr_entry_hash(entry, value), ((0x61u << 16) | (0x61u >> 16)) ^ 0x007A7978u);
    ExtPut<uint32_t>(entry, 4, 99); // value in another block: the name alone
    EXPECT_EQ(e2fs_attr_entry_hash(entry, value), 0x61u);

    testsupport::TempDir dir;
    const std::string img = MakeImage(dir, "ea.img", 4096, 1024, 64);
    if (img.empty()) GTEST_SKIP() << "genext2fs is missing";
    ImageDevice dev(img, true);
    Handle h(&dev, kRW);
    ASSERT_EQ(h.rc, 0);
    const uint32_t block = 3000;
    std::vector<uint8_t> b(1024);
    ExtPut<uint32_t>(b.data(), 0, 0xEA020000);
    ExtPut<uint32_t>(b.data(), 4, 1);
    ASSERT_EQ(e2fs_write_attr_block(h.v, block, b.data()), 0);
    // Starts at a value the call cannot give, so a count that was not filled in shows. The stored
    // count 1 with -1 gives 0, and reading the block again proves that the change reached it and
    // not just the output argument.
    uint32_t count = 7;
    ASSERT_EQ(e2fs_adjust_ea_refcount(h.v, block, nullptr, -1, &count), 0);
    EXPECT_EQ(count, 0u);
    ASSERT_EQ(e2fs_read_attr_block(h.v, block, b.data()), 0);
    EXPECT_EQ(ExtGet<uint32_t>(b.data(), 4), 0u);
    // The volume has 4096 blocks numbered from 0, so 4096 is the first number past its end. Block
    // 0 is refused too, since it means that an inode has no attribute block.
    EXPECT_EQ(e2fs_adjust_ea_refcount(h.v, 4096, nullptr, 1, nullptr), E2FS_BAD_EA_BLOCK_NUM);
    EXPECT_EQ(e2fs_adjust_ea_refcount(h.v, 0, nullptr, 1, nullptr), E2FS_BAD_EA_BLOCK_NUM);
}

// A 1 KiB genext2fs image with a directory "w" holding files and the tree
// the path tests use: symlinks, a chain of seven links and 40 nested directories.
class ExtLibDirs : public ::testing::Test {
protected:
    void SetUp() override {
        std::string chain = "ln -s a.txt l7";
        // Built backwards from l7, so l1 needs seven links to reach a.txt and l2 needs six. The
        // tests use the two to pin the depth limit from both sides.
        for (int i = 6; i >= 1; --i) chain += " && ln -s l" + std::to_string(i + 1) + " l" + std::to_string(i);
        std::string deep = "d";
        for (int i = 1; i < 40; ++i) deep += "/d";
        // Names of 25 to 27 bytes take 36-byte records, at most 28 to a block, so w spans at least
        // 18 blocks and has the later blocks the unlink test looks for. The 100-byte link text is
        // longer than the 60 bytes an inode can hold, so it lies in a data block.
        img = MakeImage(dir, "dirs.img", 8192, 1024, 1024,
                        "mkdir w && for i in $(seq 1 500); do : > w/file_with_a_longer_name_$i; done && " + chain +
                            " && ln -s /sub abs && ln -s sub/big.bin rel && ln -s $(printf 'x%.0s' $(seq 1 100)) longlink"
                            " && mkdir -p " + deep + " && mkdir two");
        if (img.empty()) GTEST_SKIP() << "genext2fs is missing";
        // These paths and inode numbers come from fls and not from the library under test, which
        // makes them an independent reference.
        inodes = exttest::ListInodes(img, true);
        ASSERT_FALSE(inodes.empty()) << "fls is missing or failed";
        dev = std::make_unique<ImageDevice>(img, true);
        h = std::make_unique<Handle>(dev.get(), kRW);
        ASSERT_EQ(h->rc, 0);
        v = h->v;
        ASSERT_EQ(e2fs_read_bitmaps(v), 0);
    }
    // The first 2 is the root inode, where absolute paths start; cwd is where relative ones start.
    // ino begins at 0, and a test that expects an error ignores the result.
    uint32_t Resolve(const char* path, e2fs_code want = 0, bool follow = false, uint32_t cwd = 2) {
        uint32_t ino = 0;
        EXPECT_EQ(follow ? e2fs_resolve_path_follow(v, 2, cwd, path, &ino) : e2fs_resolve_path(v, 2, cwd, path, &ino), want)
            << path;
        return ino;
    }
    // An inode of 0 asks for the directory's own path. The library allocates the text and the
    // caller must free it, so it is copied into a string first.
    std::string PathOf(uint32_t dirIno, uint32_t ino) {
        Ref d(v, dirIno);
        char* text = nullptr;
        EXPECT_EQ(e2fs_inode_path(v, d.get(), ino, &text), 0);
        std::string s = text ? text : "<none>";
        e2fs_free_mem(&text);
        return s;
    }
    // A fresh regular inode with no blocks.
    uint32_t NewFile() {
        uint32_t ino = 0;
        EXPECT_EQ(e2fs_new_inode(v, 2, 0x81A4, nullptr, &ino), 0);
        // Counts the inode as taken, as a file and not a directory, so that the next search for a
        // free inode does not return the same number.
        ext2fs_inode_alloc_stats2(v, ino, +1, false);
        e2fs_icache_entry* e = v->icache->create(ino);
        ExtPut<uint16_t>(e->inode, EXT_I_MODE, 0x81A4);
        ExtPut<uint16_t>(e->inode, EXT_I_LINKS_COUNT, 1);
        EXPECT_EQ(v->icache->release(ino), 0);
        return ino;
    }
    // Members are destroyed in reverse order: the handle goes before the device it works on, and
    // the device before the temporary directory that holds the image.
    testsupport::TempDir dir;
    std::string img;
    std::map<std::string, uint64_t> inodes;
    std::unique_ptr<ImageDevice> dev;
    std::unique_ptr<Handle> h;
    e2fs_volume* v = nullptr;
};

TEST_F(ExtLibDirs, WalkKindsRemovedSlackAndCorruptBlocks) {
    const uint32_t two = Resolve("two");
    const uint32_t block = FirstBlock(v, two);
    std::vector<uint8_t> b(1024, 0);
    // "." spans 24 bytes; its slack holds an old entry "xy" of 12 bytes at 12.
    PutEntry(b.data(), 0, two, 24, ".");
    PutEntry(b.data(), 12, 77, 12, "xy");
    PutEntry(b.data(), 24, 2, 1000, "..");
    ASSERT_EQ(e2fs_write_dir_block(v, block, b.data()), 0);
    // The walk steps by record length, from 0 to 24, and so passes over "xy". With
    // E2FS_WALK_REMOVED it also looks into the 12 bytes that "." does not need, and reports what
    // it finds in offset order.
    std::vector<Seen> plain = Entries(v, two, 0), removed = Entries(v, two, E2FS_WALK_REMOVED);
    ASSERT_EQ(plain.size(), 2u);
    EXPECT_EQ(plain[0].kind, E2FS_ENTRY_DOT);
    EXPECT_EQ(plain[1].kind, E2FS_ENTRY_DOTDOT);
    ASSERT_EQ(removed.size(), 3u);
    EXPECT_EQ(removed[1].kind, E2FS_ENTRY_REMOVED);
    EXPECT_EQ(removed[1].name, "xy");
    EXPECT_EQ(removed[1].inode, 77u);
    EXPECT_EQ(removed[1].offset, 12u);
    EXPECT_EQ(removed[2].kind, E2FS_ENTRY_DOTDOT);

    // Hostile records: a visitor's change before the bad entry is not written.
    struct Bad {
        uint32_t at;
        uint16_t recLen;
        uint8_t nameLen;
    } bad[] = {{12, 4, 2}, {12, 0, 2}, {12, 14, 2}, {12, 2000, 2}, {12, 12, 9}, {24, 1004, 0}};
    // In turn: a record shorter than its own header, one of length 0 that would not advance the
    // walk, one that is no multiple of four, one past the block's end, and a 9-byte name that
    // needs 17 bytes in a record of 12. In the last case 24 + 1004 is 1028, four bytes past the
    // block.
    for (const Bad& c : bad) {
        SCOPED_TRACE(std::to_string(c.recLen) + "/" + std::to_string(c.nameLen));
        std::vector<uint8_t> x(1024, 0);
        PutEntry(x.data(), 0, two, 12, ".");
        PutEntry(x.data(), 12, 2, 1012, "..");
        auto* e = reinterpret_cast<e2fs_dir_entry*>(x.data() + c.at);
        // Shortens ".." to 12 bytes so that a record starts at 24. With its usual 1012 the walk
        // would end the block there and not meet the bad record.
        if (c.at == 24) PutEntry(x.data(), 12, 2, 12, "..");
        e->rec_len = c.recLen;
        e->name_len = c.nameLen;
        ASSERT_EQ(e2fs_write_dir_block(v, block, x.data()), 0);
        Ref d(v, two);
        const auto changeFirst = [](uint32_t, int kind, e2fs_dir_entry* en, uint32_t, uint32_t, uint8_t*, void*) {
            if (kind == E2FS_ENTRY_DOT) en->file_type = 7;
            return kind == E2FS_ENTRY_DOT ? E2FS_WALK_CHANGED : 0;
        };
        EXPECT_EQ(e2fs_walk_dir(v, d.get(), E2FS_WALK_REMOVED | E2FS_WALK_EMPTY, nullptr, changeFirst, nullptr),
                  E2FS_DIR_CORRUPTED);
        std::vector<uint8_t> back(1024);
        ASSERT_EQ(e2fs_read_dir_block(v, block, back.data()), 0);
        EXPECT_EQ(back, x);
    }
    Ref file(v, uint32_t(inodes.at("a.txt")));
    // Collect gets no list here, so the walk has to refuse a regular file before it visits an
    // entry.
    EXPECT_EQ(e2fs_walk_dir(v, file.get(), 0, nullptr, Collect, nullptr), E2FS_NOT_DIRECTORY);
}

TEST_F(ExtLibDirs, NamesResolveAsFlsListsThemAndPathsReadBack) {
    for (const auto& [path, ino] : inodes) {
        EXPECT_EQ(Resolve(path.c_str()), ino) << path;
        // Starting from a regular file shows that a leading slash makes the path ignore cwd; a
        // relative path from there could not resolve.
        EXPECT_EQ(Resolve(("/" + path).c_str(), 0, false, uint32_t(inodes.at("a.txt"))), ino);
    }
    const FlsDir w = Fls(img, Resolve("w"));
    ASSERT_TRUE(w.ok);
    EXPECT_EQ(Live(v, Resolve("w")), w.live);
    EXPECT_EQ(w.live.size(), 500u);

    const uint32_t sub = Resolve("sub"), big = uint32_t(inodes.at("sub/big.bin"));
    EXPECT_EQ(Resolve(""), 2u);
    EXPECT_EQ(Resolve("/"), 2u);
    EXPECT_EQ(Resolve("sub/"), sub);
    EXPECT_EQ(Resolve("abs/big.bin"), big) << "a link to an absolute directory";
    EXPECT_EQ(Resolve("rel"), uint32_t(inodes.at("rel"))) << "the last component is not followed";
    EXPECT_EQ(Resolve("rel", 0, true), big);
    EXPECT_EQ(Resolve("l2", 0, true), uint32_t(inodes.at("a.txt"))) << "six links";
    // Seven links are one too many, while the six from l2 still resolve. A link in front of a
    // slash is followed even when the last component is not, so l1/x runs into the same limit.
    Resolve("l1", E2FS_SYMLINK_LOOP, true);
    Resolve("l1/x", E2FS_SYMLINK_LOOP);
    Resolve("nothing", E2FS_NAME_NOT_FOUND);
    // An empty component in the middle is looked up as a name and not found, unlike the trailing
    // slash of "sub/", which is accepted.
    Resolve("sub//big.bin", E2FS_NAME_NOT_FOUND);
    Resolve("a.txt/x", E2FS_NOT_DIRECTORY);
    uint32_t out = 0;
    EXPECT_EQ(e2fs_follow_symlink(v, 2, 2, uint32_t(inodes.at("abs")), &out), 0);
    EXPECT_EQ(out, sub);
    EXPECT_EQ(e2fs_follow_symlink(v, 2, 2, uint32_t(inodes.at("longlink")), &out), E2FS_NAME_NOT_FOUND)
        << "a 100-byte link in its block";

    EXPECT_EQ(PathOf(2, 2), "/");
    EXPECT_EQ(PathOf(2, uint32_t(inodes.at("a.txt"))), "/a.txt");
    EXPECT_EQ(PathOf(sub, big), "/sub/big.bin");
    EXPECT_EQ(PathOf(sub, 0), "/sub");
    EXPECT_EQ(PathOf(sub, sub), "/sub");
    EXPECT_EQ(PathOf(sub, 999), "/sub/???");
    std::string deep = "d";
    for (int i = 1; i < 40; ++i) deep += "/d";
    const uint32_t bottom = Resolve(deep.c_str());
    const std::string text = PathOf(bottom, 0);
    // Forty levels are more than the path text climbs, so the upper ones are replaced by a leading
    // "...".
    EXPECT_EQ(text.rfind(".../d/d/", 0), 0u) << text;
}

TEST_F(ExtLibDirs, HostileSymlinksAnswerCodes) {
    const uint32_t fast = uint32_t(inodes.at("abs")), slow = uint32_t(inodes.at("longlink"));
    uint32_t out = 0;
    // The two Refs keep the inodes in the cache while their fields are changed there, and
    // e2fs_follow_symlink, which gets just the number, meets the changed copies. 61 is one more
    // than the 60 bytes inside an inode, 1025 one more than a block.
    Ref keepFast(v, fast), keepSlow(v, slow); // sizes past the areas the texts live in
    ExtPut<uint32_t>(keepFast->entry->inode, EXT_I_SIZE_LO, 61);
    ExtPut<uint32_t>(keepSlow->entry->inode, EXT_I_SIZE_LO, 1025);
    EXPECT_EQ(e2fs_follow_symlink(v, 2, 2, fast, &out), E2FS_INVALID_ARGUMENT);
    EXPECT_EQ(e2fs_follow_symlink(v, 2, 2, slow, &out), E2FS_INVALID_ARGUMENT);
    // A link to itself ends at the depth limit.
    ExtPut<uint32_t>(keepFast->entry->inode, EXT_I_SIZE_LO, 3);
    std::memcpy(keepFast->entry->inode + EXT_I_BLOCK, "abs", 3);
    EXPECT_EQ(e2fs_follow_symlink(v, 2, 2, fast, &out), E2FS_SYMLINK_LOOP);
    // A directory whose ".." names itself: "." for its text.
    const uint32_t two = Resolve("two");
    std::vector<uint8_t> b(1024, 0);
    PutEntry(b.data(), 0, two, 12, ".");
    PutEntry(b.data(), 12, two, 1012, "..");
    ASSERT_EQ(e2fs_write_dir_block(v, FirstBlock(v, two), b.data()), 0);
    EXPECT_EQ(PathOf(two, 0), ".");
    EXPECT_EQ(PathOf(two, 5), "/???");
}

// Link, unlink, expand and mkdir, then fls and the kernel read the result.
TEST_F(ExtLibDirs, LinkUnlinkExpandAndMkdirReadBackInFlsAndTheKernel) {
    const uint32_t w = Resolve("w");
    uint32_t blocks0 = 0;
    {
        Ref d(v, w);
        blocks0 = ExtGet<uint32_t>(d->entry->inode, EXT_I_SIZE_LO) / 1024;
    }
    std::map<std::string, uint64_t> model = Live(v, w);
    // Unlink: the first entry of a later block leaves a hole, another one is absorbed.
    std::vector<Seen> all = Entries(v, w, 0);
    // Offset 0 of the first block holds ".", so an ordinary entry at offset 0 belongs to a later
    // block. It has no record before it that could absorb its space, so unlinking it can only set
    // its inode to 0. The pointer refers into the list, which must stay unchanged while it is
    // used.
    const Seen* firstOfBlock = nullptr;
    for (const Seen& s : all)
        if (s.offset == 0 && s.kind == E2FS_ENTRY_OTHER) {
            firstOfBlock = &s;
            break;
        }
    ASSERT_NE(firstOfBlock, nullptr);
    {
        Ref d(v, w);
        ASSERT_EQ(e2fs_unlink(v, d.get(), firstOfBlock->name.c_str(), uint32_t(firstOfBlock->name.size()), 0), 0);
        model.erase(firstOfBlock->name);
        ASSERT_EQ(e2fs_unlink(v, d.get(), "file_with_a_longer_name_3", 25, 0), 0);
        model.erase("file_with_a_longer_name_3");
        // A name that is not there is answered with E2FS_DIR_NO_SPACE, the same code that link
        // gives for a full directory; callers must tell the two apart by the call they made.
        EXPECT_EQ(e2fs_unlink(v, d.get(), "file_with_a_longer_name_3", 25, 0), E2FS_DIR_NO_SPACE);
        const uint32_t by = uint32_t(model.at("file_with_a_longer_name_300"));
        // Without a name the entry is picked by its inode number. With neither, there is nothing
        // to search for and the call is refused.
        ASSERT_EQ(e2fs_unlink(v, d.get(), nullptr, 0, by), 0);
        model.erase("file_with_a_longer_name_300");
        EXPECT_EQ(e2fs_unlink(v, d.get(), nullptr, 0, 0), E2FS_INVALID_ARGUMENT);
    }
    // Records with inode 0 are skipped by a plain walk, so finding the hole needs E2FS_WALK_EMPTY.
    std::vector<Seen> after = Entries(v, w, E2FS_WALK_EMPTY);
    bool hole = false;
    for (const Seen& s : after) hole = hole || (s.offset == 0 && s.inode == 0);
    EXPECT_TRUE(hole);
    // Link until full, expand, and link again.
    int added = 0;
    for (;; ++added) {
        const std::string name = "new_entry_" + std::to_string(added);
        const uint32_t ino = NewFile();
        Ref d(v, w);
        const e2fs_code rc = e2fs_link(v, d.get(), name.c_str(), uint32_t(name.size()), ino, 1);
        if (rc == E2FS_DIR_NO_SPACE) {
            ASSERT_EQ(e2fs_expand_dir(v, d.get()), 0);
            // One block more than at the start shows both that expanding adds a single block and
            // that the links before it did not grow the directory.
            EXPECT_EQ(ExtGet<uint32_t>(d->entry->inode, EXT_I_SIZE_LO), (blocks0 + 1) * 1024);
            ASSERT_EQ(e2fs_link(v, d.get(), name.c_str(), uint32_t(name.size()), ino, 1), 0);
            model[name] = ino;
            break;
        }
        ASSERT_EQ(rc, 0);
        model[name] = ino;
    }
    // Each of the three unlinked records left 36 bytes, and "new_entry_0" needs 20, so at least
    // three links must fit before the directory is full.
    EXPECT_GT(added, 2) << "the freed space was reused first";
    // mkdir under w and the existing name.
    uint32_t newDir = 0;
    {
        Ref d(v, w);
        ASSERT_EQ(e2fs_new_inode(v, w, 0x41ED, nullptr, &newDir), 0);
        ASSERT_EQ(e2fs_mkdir(v, d.get(), newDir, "made", 4), 0);
        model["made"] = newDir;
        uint32_t other = 0;
        ASSERT_EQ(e2fs_new_inode(v, w, 0x41ED, nullptr, &other), 0);
        EXPECT_EQ(e2fs_mkdir(v, d.get(), other, "made", 4), E2FS_NAME_EXISTS);
        // Two links of its own and one from the ".." of "made". The refused second mkdir must not
        // have added another.
        EXPECT_EQ(ExtGet<uint16_t>(d->entry->inode, EXT_I_LINKS_COUNT), 3);
    }
    {
        Ref m(v, newDir);
        EXPECT_EQ(ExtGet<uint16_t>(m->entry->inode, EXT_I_MODE), 0x41ED);
        EXPECT_EQ(ExtGet<uint16_t>(m->entry->inode, EXT_I_LINKS_COUNT), 2);
        std::vector<Seen> dots = Entries(v, newDir, 0);
        ASSERT_EQ(dots.size(), 2u);
        EXPECT_EQ(dots[1].inode, w);
    }
    EXPECT_EQ(Live(v, w), model);
    // fls and the kernel read the image file, so the changes have to be written out before them.
    // From here on just the inode number and the model are used, not the volume.
    ASSERT_EQ(h->Close(), 0);

    const FlsDir listed = Fls(img, w);
    ASSERT_TRUE(listed.ok);
    EXPECT_EQ(listed.live, model);

    if (std::string why = testsupport::KernelMountMissing(); !why.empty()) GTEST_SKIP() << why;
    // Remembers where the kernel log stands, so that messages from earlier mounts are not counted
    // against this one.
    const uint64_t from = testsupport::KernelLogLines();
    testsupport::KernelMount mount(img, dir / "mnt", "rw");
    if (!mount.Ok()) GTEST_SKIP() << "the kernel cannot loop-mount ext4 here";
    std::string ls;
    ASSERT_EQ(RunCommand("ls -1ai " + Quote(dir / "mnt/w"), &ls), 0);
    std::map<std::string, uint64_t> kernel;
    std::istringstream in(ls);
    uint64_t ino = 0;
    std::string name;
    // Splitting at white space works because the names made here contain none.
    while (in >> ino >> name)
        if (name != "." && name != "..") kernel[name] = ino;
    EXPECT_EQ(kernel, model);
    EXPECT_EQ(RunCommand("cd " + Quote(dir / "mnt/w/made") + " && echo hi > inside && mkdir deeper && ls deeper"), 0);
    // Unmounting comes before the log is read, so errors reported while the kernel writes its
    // changes back are seen too.
    mount.Unmount();
    EXPECT_TRUE(testsupport::KernelErrors(mount.Name(), from).empty());
}

TEST_F(ExtLibDirs, LinkFillsSplitsAndClearsTheIndexFlag) {
    const uint32_t two = Resolve("two");
    const uint32_t block = FirstBlock(v, two);
    std::vector<uint8_t> full(1024, 0);
    PutEntry(full.data(), 0, two, 12, ".");
    PutEntry(full.data(), 12, 2, 12, "..");
    // The records leave no slack: 24 + 3 * 252 is 780, and 780 + 244 is 1024, with each name
    // filling its record exactly.
    for (uint32_t i = 0; i < 3; ++i) PutEntry(full.data(), 24 + 252 * i, 11, 252, std::string(244, 'a' + char(i)));
    PutEntry(full.data(), 780, 11, 244, std::string(236, 'z'));
    ASSERT_EQ(e2fs_write_dir_block(v, block, full.data()), 0);
    Ref d(v, two);
    ExtPut<uint32_t>(d->entry->inode, EXT_I_FLAGS, E2FS_INDEX_FL);
    EXPECT_EQ(e2fs_link(v, d.get(), "x", 1, 12, 1), E2FS_DIR_NO_SPACE);
    std::vector<uint8_t> back(1024);
    ASSERT_EQ(e2fs_read_dir_block(v, block, back.data()), 0);
    EXPECT_EQ(back, full) << "a full directory is left as it was";
    EXPECT_EQ(ExtGet<uint32_t>(d->entry->inode, EXT_I_FLAGS), E2FS_INDEX_FL);

    // ".." with slack: split, and the new name right behind it.
    PutEntry(full.data(), 12, 2, 1012, "..");
    ASSERT_EQ(e2fs_write_dir_block(v, block, full.data()), 0);
    ASSERT_EQ(e2fs_link(v, d.get(), "x", 1, 12, 0xF9), 0);
    ASSERT_EQ(e2fs_read_dir_block(v, block, back.data()), 0);
    const auto* dotdot = reinterpret_cast<const e2fs_dir_entry*>(back.data() + 12);
    const auto* x = reinterpret_cast<const e2fs_dir_entry*>(back.data() + 24);
    EXPECT_EQ(dotdot->rec_len, 12);
    EXPECT_EQ(x->rec_len, 1000);
    EXPECT_EQ(x->inode, 12u);
    EXPECT_EQ(x->file_type, (sb_incompat(v) & EXT_INCOMPAT_FILETYPE) ? 1 : 0) << "the low 3 bits with the file-type feature";
    // The new entry is not in the hash index, so a successful link has to drop the flag; otherwise
    // a lookup through the index could miss the name. The failed link above added nothing and kept
    // it.
    EXPECT_EQ(ExtGet<uint32_t>(d->entry->inode, EXT_I_FLAGS), 0u);
    // Unlinking "x" is absorbed by ".."; the next link merges nothing and fills the slack again.
    ASSERT_EQ(e2fs_unlink(v, d.get(), "x", 1, 0), 0);
    ASSERT_EQ(e2fs_read_dir_block(v, block, back.data()), 0);
    EXPECT_EQ(reinterpret_cast<const e2fs_dir_entry*>(back.data() + 12)->rec_len, 1012);
    // A handle opened for reading refuses both.
    v->flags &= ~E2FS_VOL_WRITABLE;
    EXPECT_EQ(e2fs_link(v, d.get(), "y", 1, 12, 1), E2FS_READ_ONLY);
    EXPECT_EQ(e2fs_unlink(v, d.get(), "y", 1, 0), E2FS_READ_ONLY);
    EXPECT_EQ(e2fs_expand_dir(v, d.get()), E2FS_READ_ONLY);
    // Put back because the Ref and the handle are still to be released, and they belong to a
    // volume opened for writing.
    v->flags |= E2FS_VOL_WRITABLE;
}

TEST_F(ExtLibDirs, NewDirectoryBlocksAndTheRoot) {
    uint8_t* b = nullptr;
    ASSERT_EQ(e2fs_new_dir_block(v, 20, 2, &b), 0);
    const auto* dot = reinterpret_cast<const e2fs_dir_entry*>(b);
    const auto* dotdot = reinterpret_cast<const e2fs_dir_entry*>(b + 12);
    EXPECT_EQ(dot->rec_len, 12);
    EXPECT_EQ(dotdot->rec_len, 1012);
    EXPECT_EQ(dotdot->inode, 2u);
    EXPECT_EQ(dot->file_type, (sb_incompat(v) & EXT_INCOMPAT_FILETYPE) ? 2 : 0);
    e2fs_free_mem(&b);
    ASSERT_EQ(e2fs_new_dir_block(v, 0, 0, &b), 0);
    // With no inode given, the block is one empty record over its whole length, so a walk can step
    // across it and a later link can fill it.
    EXPECT_EQ(reinterpret_cast<const e2fs_dir_entry*>(b)->rec_len, 1024);
    EXPECT_EQ(reinterpret_cast<const e2fs_dir_entry*>(b)->inode, 0u);
    e2fs_free_mem(&b);
    // A root made without a parent entry links nothing and keeps two links.
    uint32_t ino = 0;
    ASSERT_EQ(e2fs_new_inode(v, 2, 0x41ED, nullptr, &ino), 0);
    // The new directory serves as its own parent. Its entry is null because the inode is not in
    // the cache yet, and no name is passed since no entry is to be added. Both "." and ".." then
    // name it, which gives the two links.
    e2fs_inode_ref self{v, nullptr, ino};
    // The mode comes from 0777 less the umask: 0 gives 0x41FF here, where the directory made under
    // w got 0x41ED, which is 0755.
    v->umask = 0;
    ASSERT_EQ(e2fs_mkdir(v, &self, ino, nullptr, 0), 0);
    Ref r(v, ino);
    EXPECT_EQ(ExtGet<uint16_t>(r->entry->inode, EXT_I_LINKS_COUNT), 2);
    EXPECT_EQ(ExtGet<uint16_t>(r->entry->inode, EXT_I_MODE), 0x41FF);
    std::vector<Seen> dots = Entries(v, ino, 0);
    ASSERT_EQ(dots.size(), 2u);
    EXPECT_EQ(dots[1].inode, ino);
}

// Directories of 2 and 5,000 entries (genext2fs grows large ones slowly) resolve as fls lists them.
TEST(ExtLibDirSizes, SmallAndLargeDirectoriesMatchFls) {
    testsupport::TempDir dir;
    const std::string img = MakeImage(dir, "big.img", 4096, 1024, 5200,
                                      "mkdir small large && : > small/one && : > small/two && cd large && "
                                      "seq -f 'entry_%g' 1 5000 | xargs touch");
    if (img.empty()) GTEST_SKIP() << "genext2fs is missing";
    ImageDevice dev(img, false);
    Handle h(&dev, 0);
    ASSERT_EQ(h.rc, 0);
    for (const char* name : {"small", "large"}) {
        SCOPED_TRACE(name);
        uint32_t d = 0;
        ASSERT_EQ(e2fs_resolve_path(h.v, 2, 2, name, &d), 0);
        const FlsDir listed = Fls(img, d);
        ASSERT_TRUE(listed.ok);
        EXPECT_EQ(Live(h.v, d), listed.live);
    }
}

// The forensics ext2 sample: names resolve as fls lists them, and the walk
// finds the removed directories fls shows deleted in the root.
TEST(ExtLibDirSample, RemovedEntriesMatchFls) {
    testsupport::TempDir dir;
    const std::string sample = dir / "ext2.img";
    if (testsupport::HostSize("/usr/share/forensics-samples/fs.ext2.xz") == ~0ull)
        GTEST_SKIP() << "forensics-samples-ext2 is missing";
    ASSERT_EQ(RunCommand("xz -dc /usr/share/forensics-samples/fs.ext2.xz > " + Quote(sample)), 0);
    const std::string off = "-o 2048 ";
    // The device takes the volume's start in bytes, while fls takes it in sectors of 512 bytes, so
    // both must name the same place: 2048 * 512 = 1048576.
    ImageDevice dev(sample, false, 2048 * 512);
    Handle h(&dev, 0);
    ASSERT_EQ(h.rc, 0);
    const FlsDir root = Fls(sample, 2, off);
    ASSERT_TRUE(root.ok);
    // With no deleted names in the sample, the comparison below could pass without a removed entry
    // having been found.
    ASSERT_FALSE(root.deleted.empty());
    std::map<std::string, uint64_t> removed, live;
    for (const Seen& s : Entries(h.v, 2, E2FS_WALK_REMOVED)) {
        if (s.kind == E2FS_ENTRY_REMOVED) removed[s.name] = s.inode;
        if (s.kind == E2FS_ENTRY_OTHER) live[s.name] = s.inode;
    }
    EXPECT_EQ(removed, root.deleted);
    EXPECT_EQ(live, root.live);
    std::string out;
    // Lists the whole tree with full paths, so each live line also resolves through its parent
    // directories and not just in the root.
    ASSERT_EQ(RunCommand("fls -r -p " + off + Quote(sample), &out), 0);
    std::istringstream in(out);
    std::string line;
    int checked = 0;
    while (std::getline(in, line)) {
        const size_t tab = line.find('\t');
        if (tab == std::string::npos || line.find(" * ") != std::string::npos || line.find("$OrphanFiles") != std::string::npos)
            continue;
        uint32_t ino = 0;
        ASSERT_EQ(e2fs_resolve_path(h.v, 2, 2, line.substr(tab + 1).c_str(), &ino), 0) << line;
        EXPECT_EQ(ino, std::strtoull(line.c_str() + line.find_first_of("0123456789", 4), nullptr, 10)) << line;
        ++checked;
    }
    // Guards against a listing that is nearly empty or wholly skipped, for which the loop would
    // pass without having compared much.
    EXPECT_GT(checked, 10);
}

} // namespace
