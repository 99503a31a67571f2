// Btrfs file data against the kernel's view: files written through a loop
// mount with zlib, LZO and zstd compression, sparse, preallocated and inline
// files read byte-identical through the inode; the btrfs-progs compression
// image; inode information and damaged extent items.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <cstring>
#include "btrfs_test_util.h"
#include "fslib/btrfsinode.h"

namespace {

using namespace btrfstest;

// What the kernel showed for one file while the image was mounted. The inode number finds the file
// again without a directory lookup.
struct KernelFile {
    std::string name;
    uint64_t ino;
    std::string content;
};

// Reads a whole file through our inode of tree 5.
std::string ReadAll(Mounted& m, uint64_t ino, api::status_t* status) {
    // The inode is released here on the path that got one. After a failed read the buffer is still
    // returned, so callers must look at status before they trust the bytes.
    VORN::CUnixInode* base = nullptr;
    *status = m.sb->GetInode(MakeObjectId(5, ino), false, &base);
    if (*status) return {};
    auto* inode = static_cast<CBtrFsInode*>(base);
    std::string data(inode->GetSize(), '\0');
    uint64_t done = 0;
    *status = inode->ReadData(m.sb->DefaultTree(), 0, &done, data.data(), data.size(), false);
    // A read that reports success but delivers fewer bytes than the file size counts as an error.
    if (*status == api::OK && done != data.size()) *status = api::ERR_INCONSISTENT;
    // A part from the middle reads the same bytes.
    if (*status == api::OK && data.size() > 10000) {
        // Bytes 4000 to 8999 start and end inside a 4096-byte block and cross two block borders.
        // The size test above keeps the part within the file.
        std::string part(5000, '\0');
        *status = inode->ReadData(m.sb->DefaultTree(), 4000, &done, part.data(), part.size(), false);
        if (*status == api::OK && part != data.substr(4000, 5000)) *status = api::ERR_DECODE;
    }
    inode->Release();
    return data;
}

// The image is built once for the suite, since mounting and writing are slow and need root. The
// tests only read it.
class BtrfsFile : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (!testsupport::HaveTool("mkfs.btrfs")) return;
        image = dir / "files.img";
        const std::string mnt = dir / "mnt";
        std::filesystem::create_directories(mnt);
        if (!testsupport::MakeImage(image, 200 << 20) || testsupport::RunCommand("mkfs.btrfs -q " + testsupport::Quote(image)) != 0)
            return;
        const std::string q = testsupport::Quote(mnt);
        // Compressible text with some variety, larger than one 128 KiB extent.
        const std::string text = "for i in $(seq 1 40000); do echo \"line $i of compressible text\"; done";
        // The script covers the uncompressed shapes: sparse has 4 bytes at 700000 with holes on
        // both sides, holes has 12288 random bytes and then 3 bytes at 200000, and prealloc has 4
        // written bytes at the start of 64 KiB of reserved space. The final sync gets the data
        // onto the image.
        const std::string script =
            "set -e; cd " + q + "; mkdir z l s; "
            "chattr +c z l s 2>/dev/null || true; "
            "(" + text + ") > plain; "
            "echo small > inline; "
            "truncate -s 1M sparse; printf tail | dd of=sparse bs=1 seek=700000 conv=notrunc status=none; "
            "dd if=/dev/urandom of=holes bs=4096 count=3 status=none; truncate -s 300000 holes; "
            "printf mid | dd of=holes bs=1 seek=200000 conv=notrunc status=none; "
            "fallocate -l 65536 prealloc; printf head | dd of=prealloc conv=notrunc status=none; "
            "sync -f .";
        // zstd comes last so that the mount still forces it when zstd-other is written after the
        // loop.
        std::string opts[3] = {"zlib", "lzo", "zstd"};
        if (testsupport::RunCommand("mount -o loop " + testsupport::Quote(image) + " " + q) != 0) {
            skip = "no btrfs loop mount here (needs root and the btrfs module)";
            return;
        }
        int rc = testsupport::RunCommand("sh -c " + testsupport::Quote(script) + " >/dev/null");
        for (const std::string& c : opts) {
            if (rc) break;
            // The remount must come before the write, because the option applies to data written
            // from then on. The || makes rc 1 if either command fails, and the next round then
            // stops.
            rc = testsupport::RunCommand("mount -o remount,compress-force=" + c + " " + q) ||
                 testsupport::RunCommand("sh -c " + testsupport::Quote("set -e; cd " + q + "; (" + text + ") > " + c +
                                                                       "; head -c 3000 " + c + " > " + c + "-inline; sync -f .") +
                                         " >/dev/null");
        }
        // A second zstd file of other text: the same codec, other extents.
        if (!rc)
            rc = testsupport::RunCommand("sh -c " +
                                         testsupport::Quote("set -e; cd " + q + "; (" + text + ") | rev > zstd-other; sync -f .") +
                                         " >/dev/null");
        // Inode numbers and contents are taken while the kernel still has the volume mounted. A
        // missing file ends the loop early, and the count of 12 in the tests shows it.
        for (const char* name : {"plain", "inline", "sparse", "holes", "prealloc", "zlib", "lzo", "zstd", "zlib-inline",
                                 "lzo-inline", "zstd-inline", "zstd-other"}) {
            struct stat st;
            if (rc || ::stat((mnt + "/" + name).c_str(), &st) != 0) break;
            files.push_back({name, uint64_t(st.st_ino), testsupport::ReadHost(mnt + "/" + name)});
        }
        // Unmounted even after a failure, and before the tests open the image themselves.
        testsupport::RunCommand("umount " + q);
        if (rc) skip = "writing the kernel image failed";
    }
    // An empty image path means the tool was not found; a filled skip holds the reason why the
    // kernel could not write the files.
    void SetUp() override {
        if (image.empty()) GTEST_SKIP() << "mkfs.btrfs (btrfs-progs) is not installed";
        if (!skip.empty()) GTEST_SKIP() << skip;
    }
    static inline testsupport::TempDir dir;
    static inline std::string image, skip;
    static inline std::vector<KernelFile> files;
};

TEST_F(BtrfsFile, EveryFileReadsAsTheKernelWroteIt) {
    ASSERT_EQ(files.size(), 12u);
    // The image holds what the test means to cover.
    std::string dump;
    // The kernel decides how it stores a file, so the dump must show the three codecs, a
    // preallocated extent and an inline one. Without this the comparison could pass with a codec
    // never used.
    testsupport::RunCommand("btrfs inspect-internal dump-tree -t fs " + testsupport::Quote(image), &dump);
    for (const char* kind : {"compression 1", "compression 2", "compression 3", "type 2 (prealloc)", "inline extent"})
        EXPECT_NE(dump.find(kind), std::string::npos) << kind;
    Mounted m(image);
    ASSERT_EQ(m.trees, api::OK);
    for (const KernelFile& f : files) {
        api::status_t st;
        const std::string data = ReadAll(m, f.ino, &st);
        EXPECT_EQ(st, api::OK) << f.name;
        // Compared as a bool so that a mismatch prints two sizes instead of more than a megabyte
        // of text.
        EXPECT_TRUE(data == f.content) << f.name << ": " << data.size() << " vs " << f.content.size();
    }
}

// Small reads taking turns between files: each read must come from its own
// extent while the volume holds another one inflated (two files share the
// codec), and reading one file in small steps reads and inflates each of its
// extents once, as one whole read does.
TEST_F(BtrfsFile, SmallReadsInflateEachExtentOnce) {
    ASSERT_EQ(files.size(), 12u);
    Mounted m(image);
    ASSERT_EQ(m.trees, api::OK);
    // A file being read in steps. The length of read is also the next file offset, so clearing it
    // starts the file again.
    struct Open {
        const KernelFile* file;
        CBtrFsInode* inode;
        std::string read;
    };
    std::vector<Open> open;
    for (const KernelFile& f : files) {
        if (f.name != "zlib" && f.name != "zstd" && f.name != "zstd-other" && f.name != "plain") continue;
        VORN::CUnixInode* base = nullptr;
        ASSERT_EQ(m.sb->GetInode(MakeObjectId(5, f.ino), false, &base), api::OK) << f.name;
        open.push_back({&f, static_cast<CBtrFsInode*>(base), {}});
    }
    ASSERT_EQ(open.size(), 4u);
    // Counts the log lines written for reads of stored bytes. The log keeps growing, so the
    // callers use the difference of two counts.
    const auto storedReads = [&m] {
        size_t n = 0;
        for (const std::string& l : m.cap.stream.lines) n += l.find("stored bytes from") != std::string::npos;
        return n;
    };
    const auto readSteps = [&m](Open& o, uint64_t step) {
        const uint64_t at = o.read.size(), size = o.inode->GetSize();
        // The last step is cut to what is left, because a read past the end of the file is
        // refused.
        std::string part(std::min(step, size - at), '\0');
        uint64_t done = 0;
        EXPECT_EQ(o.inode->ReadData(m.sb->DefaultTree(), at, &done, part.data(), part.size(), false), api::OK)
            << o.file->name << " at " << at;
        EXPECT_EQ(done, part.size());
        o.read += part;
    };
    constexpr uint64_t kStep = 3000; // not a divisor of an extent: reads cross extent ends
    // One step for each unfinished file per round, so consecutive reads come from different files.
    // A round that reads nothing ends the loop.
    for (bool more = true; more;) {
        more = false;
        for (Open& o : open) {
            if (o.read.size() >= o.inode->GetSize()) continue;
            readSteps(o, kStep);
            more = true;
        }
    }
    for (Open& o : open) {
        EXPECT_TRUE(o.read == o.file->content) << o.file->name;
        o.read.clear();
    }
    // One file alone: whole, then in small steps.
    Open& z = open[1].file->name == "zstd" ? open[1] : open[2];
    // open keeps the order of files: plain, zlib, zstd, zstd-other. So z is the zstd file and
    // other is the zlib file.
    Open& other = open[1].file->name == "zstd" ? open[2] : open[1];
    const size_t before = storedReads();
    readSteps(z, z.inode->GetSize());
    // The number of stored reads one whole pass needs, used below as the measure for the small
    // steps.
    const size_t whole = storedReads() - before;
    EXPECT_GT(whole, 1u) << "the file spans several compressed extents";
    z.read.clear();
    other.read.clear();
    readSteps(other, 1); // another file's extent in the buffer first
    // Taken after the one-byte read of the other file, so that read is not counted. z then has to
    // load its first extent again, as the whole read did.
    const size_t before2 = storedReads();
    while (z.read.size() < z.inode->GetSize()) readSteps(z, kStep);
    EXPECT_TRUE(z.read == z.file->content);
    EXPECT_EQ(storedReads() - before2, whole);
    // The inodes belong to the volume in m, so they are released before it goes out of scope.
    for (Open& o : open) o.inode->Release();
}

TEST_F(BtrfsFile, InodeInformationAndReadEdges) {
    Mounted m(image);
    ASSERT_EQ(m.trees, api::OK);
    VORN::CUnixInode* root = nullptr;
    // 256 is the inode number of the top directory of a btrfs file tree.
    ASSERT_EQ(m.sb->GetInode(256, false, &root), api::OK);
    VORN::FSObjectInfo info{};
    ASSERT_EQ(root->GetInfo(&info), api::OK);
    EXPECT_EQ(info.attributes & 0x10, 0x10u);
    // The file type is in the top four bits of the mode, and 0x4000 is a directory.
    EXPECT_EQ(info.mode & 0xF000, 0x4000);
    root->Release();
    EXPECT_EQ(m.sb->GetInode(256, true, &root), api::ERR_NOTSUPPORTED);
    EXPECT_EQ(m.sb->TreeCache()->Count(), 0u); // no tree reference is kept
    for (const KernelFile& f : files) {
        if (f.name != "inline") continue;
        VORN::CUnixInode* base = nullptr;
        ASSERT_EQ(m.sb->GetInode(MakeObjectId(5, f.ino), false, &base), api::OK);
        auto* inode = static_cast<CBtrFsInode*>(base);
        EXPECT_TRUE(inode->IsFirstExtentInline(m.sb->DefaultTree()));
        char buf[16];
        uint64_t done = 0;
        // One byte more than the file holds is refused outright instead of giving a short read.
        // The file is 6 bytes, so buf has room for the 7.
        EXPECT_EQ(inode->ReadData(m.sb->DefaultTree(), 0, &done, buf, f.content.size() + 1, false), api::ERR_NOMATCH);
        EXPECT_EQ(inode->ReadData(m.sb->DefaultTree(), 0, &done, buf, 1, true), api::ERR_WRITEPROTECTED);
        ASSERT_EQ(inode->GetInfo(&info), api::OK);
        EXPECT_EQ(info.attributes & 0x1, 0u);
        EXPECT_EQ(info.dataSize, f.content.size());
        EXPECT_EQ(info.allocatedSize % 4096, 0u);
        inode->Release();
    }
}

TEST_F(BtrfsFile, DamagedExtentItems) {
    core::TMemMgr mm{nullptr, 0};
    Mounted m(image);
    ASSERT_EQ(m.trees, api::OK);
    // A file extent item with little-endian fields: compression is byte 16 and the type byte 20.
    // Each case changes a few bytes and sets back what the case before it damaged.
    uint8_t item[53] = {};
    item[20] = 1;
    CBtrfsExtent* e = nullptr;
    // Codecs 1 to 3 are known, so 4 is not supported.
    item[16] = 4;
    EXPECT_EQ(CBtrfsExtent::Create(&mm, m.sb, item, sizeof item, 0, &e), api::ERR_NOTSUPPORTED);
    item[16] = 0;
    item[20] = 3;
    EXPECT_EQ(CBtrfsExtent::Create(&mm, m.sb, item, sizeof item, 0, &e), api::ERR_INVALIDARG);
    EXPECT_TRUE(m.Logged("Unexpected file extent type: 0x3"));
    item[20] = 1;
    // An item of type 1 needs the full 53 bytes; 40 would cut off the fields at its end.
    EXPECT_EQ(CBtrfsExtent::Create(&mm, m.sb, item, 40, 0, &e), api::ERR_INCONSISTENT);
    // A compressed extent claiming more than 128 KiB on disk is refused.
    item[16] = 1;
    item[21] = 1;        // disk_bytenr
    // Byte 3 of the field has the weight 2^24, so 0x10 there is 268435456.
    item[29 + 3] = 0x10; // disk_num_bytes 256 MiB
    item[45 + 1] = 0x10; // num_bytes
    // Create accepts the oversized extent; the limit is applied when ReadAt is called.
    ASSERT_EQ(CBtrfsExtent::Create(&mm, m.sb, item, sizeof item, 0, &e), api::OK);
    char buf[64];
    uint64_t done = 0;
    EXPECT_EQ(e->ReadAt(buf, sizeof buf, 0, &done), api::ERR_INCONSISTENT);
    e->Release();
    // An LZO framing of total length 4 produces nothing.
    CBtrfsLzoCompression lzo(&mm, nullptr);
    const uint8_t four[8] = {4, 0, 0, 0, 9, 9, 9, 9};
    // Starts at 7 so that the 0 below must have been written by Decompress.
    uint64_t produced = 7;
    EXPECT_EQ(lzo.Decompress(four, sizeof four, buf, sizeof buf, &produced), api::OK);
    EXPECT_EQ(produced, 0u);
    // A segment longer than the stored bytes is refused.
    const uint8_t longer[12] = {12, 0, 0, 0, 200, 0, 0, 0, 1, 2, 3, 4};
    EXPECT_EQ(lzo.Decompress(longer, sizeof longer, buf, sizeof buf, &produced), api::ERR_DECODE);
}

TEST(BtrfsFixture, CompressionImageReadsZeros) {
    const std::string xz = std::string(BC_FIXTURES_DIR) + "/btrfs/btrfsprogs-compress.raw.xz";
    if (!std::filesystem::exists(xz)) GTEST_SKIP() << "fixture missing";
    testsupport::TempDir tmp;
    const std::string img = tmp / "c.img";
    ASSERT_EQ(testsupport::RunCommand("xz -dc " + testsupport::Quote(xz) + " | dd of=" + testsupport::Quote(img) +
                                      " conv=sparse status=none"),
              0);
    Mounted m(img);
    ASSERT_EQ(m.trees, api::OK);
    int files = 0;
    // Files are numbered from 257, as 256 is the top directory. Numbers without an inode are
    // passed over.
    for (uint64_t ino = 257; ino < 270; ++ino) {
        VORN::CUnixInode* base = nullptr;
        if (m.sb->GetInode(MakeObjectId(5, ino), false, &base) != api::OK) continue;
        const uint64_t size = base->GetSize();
        const bool regular = (base->GetMode() & 0xF000) == 0x8000;
        // Released before the type check so that both paths let go of it. ReadAll gets its own
        // reference.
        base->Release();
        if (!regular) continue;
        EXPECT_EQ(size, 204800u);
        api::status_t st;
        const std::string data = ReadAll(m, ino, &st);
        EXPECT_EQ(st, api::OK) << ino;
        EXPECT_EQ(data, std::string(204800, '\0')) << ino;
        ++files;
    }
    EXPECT_EQ(files, 3); // zlib, lzo, zstd
}

} // namespace
