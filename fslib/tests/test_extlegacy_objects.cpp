// Directories, files and the enumerator of the legacy ext volume: trees read
// back against fls/icat/istat and the kernel's view, and changes made here
// checked by the kernel (mount, walk, error log) and by sleuthkit.
#include <cstring>
#include <fstream>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include "extlegacy_test_util.h"
#include "extlib_test_util.h"

namespace {

using namespace extlegacy;
using exttest::ImageDevice;

// Trouble comes back as text in angle brackets and not as a failed assertion, so the caller's
// comparison fails and its message tells which step went wrong.
std::string IstatLinkTarget(const std::string& image, uint64_t inode) {
    std::string out;
    if (RunCommand("istat " + Quote(image) + " " + std::to_string(inode), &out) != 0) return "<istat failed>";
    const std::string key = "symbolic link to: ";
    const size_t at = out.find(key);
    if (at == std::string::npos) return "<no target>";
    // When the target ends the output there is no newline, find gives npos and the count becomes
    // huge; substr cuts it to what is left, so the target still comes back whole.
    return out.substr(at + key.size(), out.find('\n', at) - at - key.size());
}

// The tree our walk gives, against fls (names and inodes) and icat (bytes).
void ExpectTreeMatchesSleuthkit(CExtFileSystem* fs, const std::string& image) {
    std::map<std::string, Node> tree;
    // An ASSERT returns from this helper alone. The calling test goes on with its next step,
    // though it is already marked as failed.
    ASSERT_EQ(WalkTree(fs, fs->GetRoot(), "", &tree), api::OK);
    std::map<std::string, uint64_t> fls = FlsNames(image);
    ASSERT_FALSE(fls.empty()) << "fls gave nothing";
    std::map<std::string, uint64_t> ours;
    for (const auto& [path, n] : tree) ours[path] = n.inode;
    EXPECT_EQ(ours, fls);
    for (const auto& [path, n] : tree) {
        if ((n.mode & 0xF000) == 0xA000) {
            // icat reads no data of a fast link: istat names every target.
            EXPECT_EQ(IstatLinkTarget(image, n.inode), n.data) << path;
            continue;
        }
        // 0x8000 is a regular file and 0xA000, handled above, a symbolic link. Directories and
        // special files have no bytes to compare here; the map above covered their names and
        // inodes.
        if ((n.mode & 0xF000) != 0x8000) continue;
        std::string icat;
        ASSERT_TRUE(exttest::Icat(image, n.inode, &icat)) << path;
        EXPECT_TRUE(icat == n.data) << path << ": " << n.data.size() << " bytes here, " << icat.size() << " by icat";
    }
}

TEST(ExtLegacyObjects, GenextTreesReadLikeSleuthkit) {
    testsupport::TempDir dir;
    for (uint32_t bs : {1024u, 2048u, 4096u}) {
        SCOPED_TRACE(bs);
        // The block count keeps the image at 4 MiB: 4096 blocks of 1024 bytes, 2048 of 2048 or
        // 1024 of 4096. The target a.txt is short enough to sit in the inode, while 70 characters
        // exceed the 60 bytes there and take a data block. The 70000-byte file needs 69, 35 or 18
        // blocks, past the 12 direct pointers at every size, so indirect blocks are read too.
        const std::string img = extlib::MakeImage(
            dir, "t" + std::to_string(bs), 4096 * 1024 / bs, bs, 64,
            "ln -s a.txt short && ln -s " + std::string(70, 'x') + " long && mkdir -p d/e && "
            "head -c 70000 /dev/urandom > d/e/mid");
        if (img.empty()) GTEST_SKIP() << "genext2fs is missing";
        ImageDevice dev(img, false);
        Legacy v(&dev);
        ASSERT_EQ(v.status, api::OK);
        ExpectTreeMatchesSleuthkit(v.fs, img);
    }
}

TEST(ExtLegacyObjects, Dftt3FixtureReadsLikeSleuthkit) {
    const std::string img = exttest::Ext3Fixture();
    if (testsupport::HostSize(img) == ~0ull) GTEST_SKIP() << "fixture missing: " << img;
    ImageDevice dev(img, false);
    Legacy v(&dev);
    ASSERT_EQ(v.status, api::OK);
    EXPECT_STREQ(v.fs->GetFsName(), "ext3");
    ExpectTreeMatchesSleuthkit(v.fs, img);
}

TEST(ExtLegacyObjects, ForensicsExt2SampleReadsLikeSleuthkit) {
    const char* sample = "/usr/share/forensics-samples/fs.ext2.xz";
    if (testsupport::HostSize(sample) == ~0ull || !testsupport::HaveTool("xz"))
        GTEST_SKIP() << "the forensics-samples ext2 volume or xz is missing";
    testsupport::TempDir dir;
    const std::string img = dir / "ext2.vol";
    // tail counts bytes from 1, so the argument 1048577 starts the copy at byte offset 1048576,
    // sector 2048, and drops what lies before the volume.
    ASSERT_EQ(RunCommand("xz -dc " + std::string(sample) + " | tail -c +" + std::to_string(2048 * 512 + 1) + " > " +
                         Quote(img)),
              0);
    ImageDevice dev(img, false);
    Legacy v(&dev);
    ASSERT_EQ(v.status, api::OK);
    ExpectTreeMatchesSleuthkit(v.fs, img);
}

// The mounted ext volume lists the same tree: names, inodes, modes, sizes,
// times, file bytes and link targets.
TEST(ExtLegacyObjects, TreeEqualsTheMountedExtVolume) {
    testsupport::TempDir dir;
    std::vector<std::string> images;
    for (uint32_t bs : {1024u, 4096u}) {
        const std::string img = extlib::MakeImage(dir, "m" + std::to_string(bs), 4096 * 1024 / bs, bs, 64,
                                                  "ln -s a.txt short && ln -s " + std::string(70, 'y') +
                                                      " long && mkdir -p d/e && head -c 70000 /dev/urandom > d/e/mid");
        if (img.empty()) GTEST_SKIP() << "genext2fs is missing";
        images.push_back(img);
    }
    const std::string dftt = exttest::Ext3Fixture();
    if (testsupport::HostSize(dftt) == ~0ull) GTEST_SKIP() << "fixture missing: " << dftt;
    images.push_back(dftt);
    for (const std::string& img : images) {
        SCOPED_TRACE(img);
        std::map<std::string, Node> legacy, mounted;
        {
            // The scope ends this volume and its device before the mount opens the same image. The
            // trees stay usable after that.
            ImageDevice dev(img, false);
            Legacy v(&dev);
            ASSERT_EQ(v.status, api::OK);
            ASSERT_EQ(WalkTree(v.fs, v.Root(), "", &legacy), api::OK);
        }
        {
            ImageDevice dev(img, false);
            exttest::Mounted m(&dev);
            ASSERT_EQ(m.status, api::OK);
            ASSERT_EQ(WalkTree(m.fs, m.fs->GetRoot(), "", &mounted), api::OK);
        }
        // With equal counts, finding each of our paths in the other map proves both sets the same,
        // so no second loop in the other direction is needed.
        ASSERT_EQ(legacy.size(), mounted.size());
        for (const auto& [path, n] : legacy) {
            SCOPED_TRACE(path);
            auto it = mounted.find(path);
            ASSERT_NE(it, mounted.end());
            EXPECT_EQ(n.inode, it->second.inode);
            EXPECT_EQ(n.mode, it->second.mode);
            EXPECT_EQ(n.size, it->second.size);
            EXPECT_EQ(n.mtime, it->second.mtime);
            EXPECT_TRUE(n.data == it->second.data);
        }
    }
}

std::string Md5Hex(const std::string& data) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(data.data(), data.size(), md, &len, EVP_md5(), nullptr);
    std::string hex;
    char b[3];
    // Two digits and the terminator fill b exactly. %02x keeps the leading zero, so byte 0x0a
    // gives "0a" and the result has two digits for each byte, 32 for an MD5.
    for (unsigned i = 0; i < len; ++i) std::snprintf(b, sizeof b, "%02x", md[i]), hex += b;
    return hex;
}

// The ext2 volume of the VHD fixture against fsextinfo's body file: every
// path (with its link target), inode, permission bits, size, time and md5.
TEST(ExtLegacyObjects, VhdExt2FixtureEqualsFsextinfo) {
    const std::string vhd = std::string(BC_FIXTURES_DIR) + "/vhd/ext2.vhd";
    if (testsupport::HostSize(vhd) == ~0ull) GTEST_SKIP() << "fixture missing: " << vhd;
    if (!testsupport::HaveTool("qemu-img") || !testsupport::HaveTool("fsextinfo"))
        GTEST_SKIP() << "qemu-img or fsextinfo is missing";
    testsupport::TempDir dir;
    const std::string img = dir / "ext2.raw", body = dir / "body.txt";
    ASSERT_EQ(RunCommand("qemu-img convert -O raw " + Quote(vhd) + " " + Quote(img)), 0);
    ASSERT_EQ(RunCommand("fsextinfo -H -B " + Quote(body) + " -d " + Quote(img) + " > /dev/null"), 0);
    // Both sides take the same shape, a path as key and the other fields joined by bars, so one
    // map comparison covers the listing in both directions.
    std::map<std::string, std::string> theirs;
    {
        std::ifstream in(body);
        for (std::string line; std::getline(in, line);) {
            std::vector<std::string> f;
            std::istringstream fields(line);
            for (std::string x; std::getline(fields, x, '|');) f.push_back(x);
            ASSERT_GE(f.size(), 9u) << line;
            // The root has its own line in the body file, but our walk starts with the root's
            // children, so it is left out.
            if (f[1] == "/") continue;
            // md5 (zero for directories and links) | inode | mode | size (none
            // for directories) | mtime
            const std::string size = f[3][0] == 'd' ? "-" : f[6];
            // Paths lose their leading slash: "/a/b" becomes "a/b". The time is cut at the decimal
            // point, since our side has whole seconds; without a point find gives npos and the
            // field stays as it is.
            theirs[f[1].substr(1)] = f[0] + "|" + f[2] + "|" + f[3] + "|" + size + "|" + f[8].substr(0, f[8].find('.'));
        }
    }
    ASSERT_FALSE(theirs.empty()) << "fsextinfo listed nothing";
    ImageDevice dev(img, false);
    Legacy v(&dev);
    ASSERT_EQ(v.status, api::OK);
    std::map<std::string, Node> tree;
    ASSERT_EQ(WalkTree(v.fs, v.Root(), "", &tree), api::OK);
    std::map<std::string, std::string> ours;
    for (const auto& [path, n] : tree) {
        const uint32_t type = n.mode & 0xF000;
        std::string perms = type == 0x4000 ? "d" : type == 0xA000 ? "l" : "-";
        // Bits run from 8 down to 0 and (8 - bit) % 3 picks the letter: bit 8 gives r, 7 gives w,
        // 6 gives x and 5 gives r again. Mode 0644 becomes rw-r--r--. Bits above 8, such as
        // setuid, are not shown.
        for (int bit = 8; bit >= 0; --bit) perms += (n.mode >> bit & 1) ? "rwx"[(8 - bit) % 3] : '-';
        const bool link = type == 0xA000;
        const std::string name = link ? path + " -> " + n.data : path;
        const std::string md5 = type == 0x8000 ? Md5Hex(n.data) : std::string(32, '0');
        // File times count 100 ns units from 1601. The subtracted number is the distance to 1970
        // and the division leaves whole seconds: 116444736010000000 becomes 1.
        const uint64_t unixTime = (n.mtime - 116444736000000000ull) / 10000000ull;
        ours[name] = md5 + "|" + std::to_string(n.inode) + "|" + perms + "|" +
                     (type == 0x4000 ? "-" : std::to_string(n.size)) + "|" +
                     std::to_string(unixTime);
    }
    EXPECT_EQ(ours, theirs);
}

TEST(ExtLegacyObjects, KernelWrittenExtentTreeReadsLikeKernel) {
    testsupport::TempDir dir;
    const std::string img = dir / "k.img";
    bool skip = false;
    // The sparse file gets two 1 KiB blocks after a hole of 900 KiB, so its mapping has a gap to
    // report. The closing sync pushes the data out before the script ends.
    const std::string why = testsupport::MakeKernelFilledExt(
        img, 8192, 1024, 256, true,
        "mkdir -p a/b; head -c 300000 /dev/urandom > a/b/big; echo hi > a/s; ln -s b/big a/l; "
        "dd if=/dev/urandom of=sparse bs=1k count=2 seek=900 status=none; sync -f .",
        &skip);
    if (skip) GTEST_SKIP() << why;
    ASSERT_TRUE(why.empty()) << why;
    ImageDevice dev(img, false);
    Legacy v(&dev);
    ASSERT_EQ(v.status, api::OK);
    EXPECT_STREQ(v.fs->GetFsName(), "ext4");
    ExpectTreeMatchesSleuthkit(v.fs, img);
    // Retrieval pointers of the extent file and of the sparse one equal istat's blocks.
    for (const char* path : {"a/b/big", "sparse"}) {
        SCOPED_TRACE(path);
        const std::map<std::string, uint64_t> fls = FlsNames(img);
        const uint64_t ino = fls.at(path);
        const extlib::IstatBlocks st = extlib::Istat(img, ino);
        ASSERT_TRUE(st.ok);
        uint64_t id = ino;
        uint16_t mode = 0;
        CFSObject* o = nullptr;
        // The control codes below take an object by its address, so this pointer becomes the first
        // input word. The object has to stay open until both calls are done.
        ASSERT_EQ(v.fs->OpenById(&id, 0, &mode, &o), api::OK);
        uint64_t in[4] = {reinterpret_cast<uintptr_t>(o), 0, 0, 0};
        // Two header words, the number of runs and the first file block, come before one pair for
        // each run: the file block after its end, then its first volume block.
        std::vector<uint32_t> out(2 + 2 * 64);
        uint64_t ret = 0;
        ASSERT_EQ(v.Ctl(51, in, 32, out.data(), out.size() * 4, &ret), api::OK);
        std::vector<uint64_t> mapped;
        uint32_t vcn = out[1];
        for (uint32_t r = 0; r < out[0]; ++r) {
            const uint32_t next = out[2 + 2 * r], lcn = out[3 + 2 * r];
            // A run covers file blocks vcn to next - 1, and 0xFFFFFFFF as volume block marks a
            // hole. If the sparse file came as (900, 0xFFFFFFFF) and (902, L), the first pair
            // would add nothing and the second L and L + 1.
            for (uint32_t b = vcn; b < next; ++b)
                if (lcn != 0xFFFFFFFFu) mapped.push_back(lcn + (b - vcn));
            vcn = next;
        }
        // The length holds 8 bytes of header and room for one pair even when there is none: 16 for
        // zero or one run, 24 for two.
        EXPECT_EQ(ret, 16 + 8 * (out[0] ? out[0] - 1 : 0));
        std::vector<uint64_t> listed;
        // Zeros in istat's list stand for holes. Without them both lists hold the mapped blocks in
        // file order.
        for (uint64_t b : st.data)
            if (b) listed.push_back(b);
        EXPECT_EQ(mapped, listed);
        uint64_t sizes[4] = {};
        ASSERT_EQ(v.Ctl(89, in, 16, sizes, 32), api::OK);
        // The second word is the size in bytes, holes included: 902 * 1024 = 923648 for the sparse
        // file.
        EXPECT_EQ(sizes[1], st.size);
        (void)VORN::CloseObject(o);
    }
}

TEST(ExtLegacyObjects, EnumeratorAndOpenEdgeCases) {
    testsupport::TempDir dir;
    const std::string img = extlib::MakeImage(dir, "e.img", 4096, 1024, 64, "mkdir -p d/e && echo x > d/e/f");
    if (img.empty()) GTEST_SKIP() << "genext2fs is missing";
    ImageDevice dev(img, true);
    Legacy v(&dev);
    ASSERT_EQ(v.status, api::OK);
    CDir* root = v.Root();
    // FindNext after SetPosition answers the entry at that position itself.
    CEntryNumerator* en = nullptr;
    ASSERT_EQ(root->OpenEnumerator(&en, 0), api::OK);
    FSObjectInfo a{}, b{}, again{};
    ASSERT_EQ(root->FindNext(en, &a), api::OK);
    // Taken after a was returned, this position stands for a and not for the entry that follows.
    const uint64_t at = en->GetPosition();
    ASSERT_EQ(root->FindNext(en, &b), api::OK);
    // Two entries can share an inode, as hard links do, so id and name must both match to count as
    // the same. If a and b were equal, the checks below would prove nothing.
    EXPECT_NE(a.id == b.id && NameOf(a) == NameOf(b), true);
    ASSERT_EQ(en->SetPosition(&at), api::OK);
    ASSERT_EQ(root->FindNext(en, &again), api::OK);
    EXPECT_EQ(NameOf(again), NameOf(a));
    ASSERT_EQ(root->FindNext(en, &again), api::OK);
    EXPECT_EQ(NameOf(again), NameOf(b));
    en->Destroy();
    // Option 0x8 fills from the entry's type alone (genext2fs writes no
    // types: the entry is made here on a volume that records them).
    v.Close();
    // Bit 0x2 of the incompatible features at 0x60 says that directory entries carry a type byte.
    // It is set while no volume is open, so the next open reads it.
    exttest::SetSuperBits(img, 0x60, 0x2);
    Legacy typed(&dev);
    ASSERT_EQ(typed.status, api::OK);
    root = typed.Root();
    const std::u16string td = U16("t");
    ASSERT_EQ(root->CreateDir(2, td.data(), td.size(), nullptr), api::OK);
    ASSERT_EQ(root->OpenEnumerator(&en, 0x8), api::OK);
    FSObjectInfo t{};
    bool sawDir = false;
    while (root->FindNext(en, &t) == api::OK) {
        // Reading the inode would have put type bits into mode, so mode 0 beside the directory
        // attribute shows that the entry alone was used.
        if (NameOf(t) == "t") sawDir = t.attributes == VORN::FS_ATTR_DIRECTORY && t.mode == 0;
        t = {};
    }
    en->Destroy();
    EXPECT_TRUE(sawDir);
    // The same child twice is the same object.
    const std::u16string d = U16("d"), e = U16("e");
    CDir* d1 = nullptr;
    CDir* d2 = nullptr;
    ASSERT_EQ(root->OpenDir(2, d.data(), d.size(), &d1), api::OK);
    ASSERT_EQ(root->OpenDir(2, d.data(), d.size(), &d2), api::OK);
    EXPECT_EQ(d1, d2);
    CFile* wrong = nullptr;
    EXPECT_EQ(root->OpenFile(2, d.data(), d.size(), &wrong), api::ERR_WRONGKIND);
    // OpenById of an inode whose directory is closed: under the root, no name.
    CDir* sub = nullptr;
    ASSERT_EQ(d1->OpenDir(2, e.data(), e.size(), &sub), api::OK);
    const uint64_t eId = sub->GetId();
    (void)d1->CloseDir(sub);
    (void)root->CloseDir(d1);
    uint64_t id = eId;
    uint16_t mode = 0;
    CFSObject* byId = nullptr;
    ASSERT_EQ(typed.fs->OpenById(&id, 1, &mode, &byId), api::OK);
    EXPECT_EQ(byId->GetParentDir(), root);
    EXPECT_EQ(byId->GetLongNameLength(), 0u);
    EXPECT_EQ(mode & 0xF000, 0x4000);
    (void)VORN::CloseObject(byId);
    // While the directory is open, OpenById finds it under its directory and name.
    ASSERT_EQ(root->OpenDir(2, d.data(), d.size(), &d1), api::OK);
    ASSERT_EQ(d1->OpenDir(2, e.data(), e.size(), &sub), api::OK);
    // The id is passed by address, so it is set again before the second call.
    id = eId;
    ASSERT_EQ(typed.fs->OpenById(&id, 1, &mode, &byId), api::OK);
    EXPECT_EQ(byId, sub);
}

TEST(ExtLegacyObjects, CorruptDirectoryAnswersACode) {
    testsupport::TempDir dir;
    const std::string img = extlib::MakeImage(dir, "c.img", 4096, 1024, 64, "mkdir d && echo 1 > d/x");
    if (img.empty()) GTEST_SKIP() << "genext2fs is missing";
    const uint64_t dIno = FlsNames(img).at("d");
    const extlib::IstatBlocks st = extlib::Istat(img, dIno);
    ASSERT_TRUE(st.ok && !st.data.empty());
    // rec_len values that are not a multiple of 4, under 8, past the block.
    for (uint16_t recLen : {uint16_t(13), uint16_t(4), uint16_t(2000), uint16_t(0)}) {
        SCOPED_TRACE(recLen);
        const std::string copy = dir / "copy.img";
        ASSERT_TRUE(exttest::CopyFile(img, copy));
        // The "." entry takes 12 bytes and a record length lies 4 bytes into its entry, after the
        // inode number, so the patch lands at byte 16 of the block. A length of 0 is under 8 as
        // well and would keep a reader on the same entry.
        exttest::PatchLe(copy, st.data[0] * 1024 + 12 + 4, recLen, 2); // ".." entry
        ImageDevice dev(copy, false);
        Legacy v(&dev);
        ASSERT_EQ(v.status, api::OK);
        const std::u16string d = U16("d");
        CDir* sub = nullptr;
        ASSERT_EQ(v.Root()->OpenDir(2, d.data(), d.size(), &sub), api::OK);
        CEntryNumerator* en = nullptr;
        ASSERT_EQ(sub->OpenEnumerator(&en, 0), api::OK);
        FSObjectInfo info{};
        api::status_t last = api::OK;
        // Ten rounds bound the loop even if the same entry kept coming back. The directory has far
        // fewer names, so reaching its end normally would leave a code other than the expected
        // one.
        for (int i = 0; i < 10 && last == api::OK; ++i) last = sub->FindNext(en, &info);
        EXPECT_EQ(last, api::ERR_INCONSISTENT);
        en->Destroy();
    }
}

} // namespace
