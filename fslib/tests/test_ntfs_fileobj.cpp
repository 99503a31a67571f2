// NTFS files as file objects over an mkntfs image populated through an
// ntfs-3g mount: special files, links, streams and EAs read as the mount
// showed them; compression switched and files made sparse read back equal
// through ntfscat, and ntfsfix finds the volume consistent.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>
#include "capture_log.h"
#include "core/memmgr.h"
#include "fslib/ntfsattr.h"
#include "fslib/ntfsfileobj.h"
#include "fslib/ntfsspecial.h"
#include "fslib/spbitmap.h"
#include "maint_test_util.h"
#include "ntfs_test_util.h"

namespace {

using namespace VORN;
using ntfstest::Bytes;
using testsupport::Quote;
using testsupport::RunCommand;

// Works on files of a real NTFS volume through CFileNtfs and CFileRecord and lets the ntfs-3g
// tools judge the outcome. The suite populates one image through a mount and remembers record
// numbers and stat data; each test copies that image, loads it into memory and opens files by
// name. A change reaches the tools in a fixed order: Flush writes the file's record, Store puts
// the bitmap back and saves the image, and then ntfscat, ntfsfix or a new mount reads it. Text
// yields the same compressible content for the same length, so a test can rebuild the bytes it
// expects.
std::string Text(size_t n) {
    std::string text;
    for (int i = 0; text.size() < n; ++i) text += "line " + std::to_string(i * 7 % 1000) + " of a compressible file\n";
    text.resize(n);
    return text;
}

struct Made {
    const char* name;
    const char* command; // run inside the mount
};

class NtfsFileObject : public ::testing::Test {
protected:
    // The populated image is made once; each test works on its own copy.
    static void SetUpTestSuite() {
        // The object exists before the first early return, so SetUp can read the reason from it.
        // skip says that the machine lacks something the tests need; failed names a step that went
        // wrong on a working mount and makes the tests fail.
        base = new Base();
        for (const char* tool : {"mkntfs", "ntfs-3g", "ntfscat", "ntfsfix", "setfattr", "getfattr"})
            if (!testsupport::HaveTool(tool)) {
                base->skip = std::string(tool) + " is not installed";
                return;
            }
        if (access("/dev/fuse", R_OK | W_OK) != 0) {
            base->skip = "no /dev/fuse for an ntfs-3g mount";
            return;
        }
        const std::string image = base->dir / "base.img", mnt = base->dir / "mnt";
        base->image = image;
        // The 4096-byte clusters are fixed here because the tests calculate with them. -F lets
        // mkntfs work on a plain file instead of a block device.
        if (!testsupport::MakeImage(image, 16u << 20) || RunCommand("mkntfs -F -f -q -c 4096 " + Quote(image)) != 0 ||
            RunCommand("mkdir -p " + Quote(mnt)) != 0 || RunCommand("ntfs-3g " + Quote(image) + " " + Quote(mnt)) != 0) {
            base->skip = "ntfs-3g cannot mount here";
            return;
        }
        // The temporary stream is closed at the end of the statement, so the data have reached the
        // mount before it is taken down.
        std::ofstream(mnt + "/text") << Text(200000);
        // Three clusters: one of 'a', one of zeros and one of 'b'. The middle one is what a sparse
        // conversion can release.
        std::string holes(3 * 4096, '\0');
        std::fill_n(holes.begin(), 4096, 'a');
        std::fill_n(holes.begin() + 8192, 4096, 'b');
        std::ofstream(mnt + "/holes") << holes;
        std::ofstream(mnt + "/plain") << "";
        // ntfs-3g stores a user.* extended attribute as a named stream, so setfattr gives the file
        // a stream called color. The block device has a minor number above 65535, which shows
        // whether wide device numbers survive.
        const Made made[] = {
            {"streams", "printf x > streams && setfattr -n user.color -v blue streams"},
            {"lnk", "ln -s target/path lnk"},
            {"fifo", "mkfifo fifo"},
            {"cdev", "mknod cdev c 1 3"},
            {"bdev", "mknod bdev b 259 70000"},
            {"sock", "python3 -c \"import socket;socket.socket(socket.AF_UNIX).bind('sock')\""},
        };
        // A failing command is noted but does not end the setup, because the umount below still
        // has to run.
        for (const Made& m : made)
            if (RunCommand("cd " + Quote(mnt) + " && " + m.command) != 0) base->failed = m.name;
        for (const char* name : {"text", "holes", "plain", "streams", "lnk", "fifo", "cdev", "bdev", "sock"}) {
            struct stat st {};
            // lstat, because lnk points to a target that does not exist and following it would
            // fail.
            if (lstat((mnt + "/" + name).c_str(), &st) != 0) base->failed = name;
            // ntfs-3g reports the MFT record number as the inode number, which lets the tests load
            // a file's record directly.
            base->numbers[name] = uint32_t(st.st_ino);
            base->stats[name] = st;
        }
        // The image file is complete only once the mount is gone, and the tests copy it after
        // that.
        if (RunCommand("umount " + Quote(mnt)) != 0) base->failed = "umount";
    }
    static void TearDownTestSuite() {
        delete base;
        base = nullptr;
    }
    void SetUp() override {
        if (!base->skip.empty()) GTEST_SKIP() << base->skip;
        ASSERT_TRUE(base->failed.empty()) << base->failed;
        path = dir / "vol.img";
        mnt = dir / "mnt";
        numbers = base->numbers;
        stats = base->stats;
        ASSERT_EQ(RunCommand("cp --sparse=always " + Quote(base->image) + " " + Quote(path) + " && mkdir -p " + Quote(mnt)), 0);
        Load();
    }
    // Objects hold raw pointers to their records, so they go first, then the records, and the
    // bitmap helper last.
    void TearDown() override {
        objects.clear();
        files.clear();
        image.reset();
    }
    void Load() {
        ASSERT_EQ(ntfstest::OpenImageInMemory(path, dev, vol), api::OK);
        image = std::make_unique<ntfstest::ImageClusters>(&mm, &vol);
        ASSERT_EQ(image->Load(), api::OK);
        // A borrowed pointer that lives no longer than image.
        clusters = image->Bits();
    }
    // The bitmap back into $Bitmap and the image out to its file.
    void Store() {
        // The bitmap has to enter the device memory before that memory is saved. File objects must
        // have been flushed by then, as nothing here does it for them.
        ASSERT_EQ(image->Store(), api::OK);
        ntfstest::SaveImage(path, *dev);
    }
    // Each call loads a separate copy of the record, so two objects for one name would not see
    // each other's changes. Tests rely on files.back() being the record of the latest call. A name
    // not in the map would quietly become record 0.
    CFileNtfs* Object(const char* name) {
        files.push_back(std::make_unique<CFileRecord>(&mm, &vol));
        EXPECT_EQ(files.back()->Load(numbers[name]), api::OK) << name;
        CFileNtfs* f = CFileNtfs::Create(&vol);
        EXPECT_NE(f, nullptr);
        EXPECT_EQ(f->Init(nullptr, files.back().get(), nullptr), api::OK);
        objects.emplace_back(f);
        return f;
    }
    std::string Cat(const std::string& file) {
        std::string out;
        EXPECT_EQ(RunCommand("ntfscat " + Quote(path) + " /" + file, &out), 0) << file;
        return out;
    }
    // With -n ntfsfix changes nothing on the volume, so the check can be followed by more work on
    // the same image.
    void ExpectClean() {
        std::string report;
        EXPECT_EQ(RunCommand("ntfsfix -n " + Quote(path), &report), 0) << report;
        EXPECT_NE(report.find("processed successfully"), std::string::npos) << report;
    }

    struct Base {
        testsupport::TempDir dir;
        std::string image, skip, failed;
        std::map<std::string, uint32_t> numbers;
        std::map<std::string, struct stat> stats;
    };
    static Base* base;
    struct Closer {
        // File objects come from Create and are given back through Destroy, not through delete.
        void operator()(CFileNtfs* f) const { f->Destroy(); }
    };
    testsupport::TempDir dir;
    std::string path, mnt;
    core::TMemMgr mm{nullptr, 0};
    testsupport::CapturedLog cap{"ntfs", 0x7};
    std::unique_ptr<ntfstest::ImageDevice> dev;
    // vol keeps to the memory manager and log given here, so it is declared after them and
    // destroyed before them.
    ntfstest::TestVolume vol{&mm, &cap.log};
    std::unique_ptr<ntfstest::ImageClusters> image;
    IBitmap* clusters = nullptr;
    std::map<std::string, uint32_t> numbers;
    std::map<std::string, struct stat> stats;
    std::vector<std::unique_ptr<CFileRecord>> files;
    std::vector<std::unique_ptr<CFileNtfs, Closer>> objects;
};

NtfsFileObject::Base* NtfsFileObject::base = nullptr;

TEST_F(NtfsFileObject, SpecialFilesReadAsTheMountShowedThem) {
    for (const char* name : {"fifo", "cdev", "bdev", "sock", "lnk", "plain"}) {
        FSObjectInfo info{};
        ASSERT_EQ(Object(name)->GetInfo(&info), api::OK) << name;
        const struct stat& st = stats[name];
        // An ordinary file reports no type bits at all, although the mount shows it as a regular
        // file.
        const uint16_t expect = std::string(name) == "plain" ? 0 : uint16_t(st.st_mode & S_IFMT);
        EXPECT_EQ(info.mode & S_IFMT, expect) << name;
        if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) {
            // The number has the packing of Linux's st_rdev. Major 259 and minor 70000 (0x103 and
            // 0x11170) become 0x11110370, which still fits 32 bits.
            EXPECT_EQ(info.device, uint32_t(st.st_rdev)) << name;
        }
        EXPECT_EQ(info.id, numbers[name]);
        EXPECT_TRUE(info.attributes & FS_ATTR_DOS_FAMILY);
    }
    char target[64];
    uint64_t length = 0;
    ASSERT_EQ(Object("lnk")->ReadLink(target, sizeof(target), &length), api::OK);
    // The string is built from the returned length and does not count on a terminating zero.
    EXPECT_EQ(std::string(target, length), "target/path");
    EXPECT_EQ(Object("plain")->ReadLink(target, sizeof(target), &length), api::ERR_NOTSUPPORTED);
}

TEST_F(NtfsFileObject, StreamsAndEasMeetTheMount) {
    CFileNtfs* f = Object("streams");
    uint16_t names[64];
    uint64_t used = 0;
    uint8_t encoding = 0;
    ASSERT_EQ(f->ListStreams(names, sizeof(names), &used, &encoding), api::OK);
    // Encoding 2 goes with UTF-16 names here, and the name lengths passed below count characters,
    // not bytes.
    EXPECT_EQ(encoding, 2);
    EXPECT_EQ(std::u16string(reinterpret_cast<char16_t*>(names)), u"color");
    char value[16] = {};
    uint64_t n = 0, zero = 0;
    ASSERT_EQ(f->ReadStream(2, u"color", 5, &zero, value, sizeof(value), &n), api::OK);
    EXPECT_EQ(std::string(value, n), "blue");
    ASSERT_EQ(f->WriteStream(2, u"shade", 5, &zero, "dark", 4, &n), api::OK);
    // An empty name would mean the unnamed stream, the file's main data, which must not be deleted
    // this way.
    EXPECT_EQ(f->DeleteStream(2, u"", 0), api::ERR_INVALIDARG);
    // EA rules: create-only on an existing name, replace-only on a missing one.
    ASSERT_EQ(f->SetEa("first", 5, "one", 3, 1), api::OK);
    EXPECT_EQ(f->SetEa("first", 5, "uno", 3, 1), api::ERR_ALREADYEXISTS);
    EXPECT_EQ(f->SetEa("none", 4, "x", 1, 2), api::ERR_NOFILEEXISTS);
    // The stored entry keeps the name length in one byte, so 255 is the limit.
    EXPECT_EQ(f->SetEa(std::string(256, 'n').c_str(), 256, "x", 1, 0), api::ERR_NAMETOOLONG);
    ASSERT_EQ(f->SetEa("second", 6, "two!", 4, 4), api::OK);
    ASSERT_EQ(f->SetEa("first", 5, "ONE", 3, 2), api::OK);
    char list[32];
    ASSERT_EQ(f->ListEa(list, sizeof(list), &used), api::OK);
    // Replacing a value moves its entry to the end, so second now precedes first. The length is 7
    // + 6 = 13 with the zero after each name.
    EXPECT_EQ(std::string(list, used), std::string("second\0first\0", 13));
    ASSERT_EQ(f->GetEa("first", 5, value, sizeof(value), &n), api::OK);
    EXPECT_EQ(std::string(value, n), "ONE");
    // The value has four bytes and the buffer two.
    EXPECT_EQ(f->GetEa("second", 6, value, 2, &n), api::ERR_MOREDATA);
    FSObjectInfo info{};
    ASSERT_EQ(f->GetInfo(&info), api::OK);
    EXPECT_TRUE(info.attributes & FS_ATTR_XATTRS);
    EXPECT_TRUE(info.attributes & FS_ATTR_NAMED_STREAMS);
    ASSERT_EQ(f->Flush(0), api::OK);
    Store();
    ExpectClean();
    // ntfs-3g hands the raw list out as system.ntfs_ea.
    ASSERT_EQ(RunCommand("ntfs-3g " + Quote(path) + " " + Quote(mnt)), 0);
    std::string raw, shade;
    EXPECT_EQ(RunCommand("getfattr --only-values -n system.ntfs_ea " + Quote(mnt + "/streams") + " | od -An -tx1 -v", &raw), 0);
    EXPECT_EQ(RunCommand("getfattr --only-values -n user.shade " + Quote(mnt + "/streams"), &shade), 0);
    RunCommand("umount " + Quote(mnt));
    EXPECT_EQ(shade, "dark");
    std::string expect;
    // Rebuilds an entry as it lies on disk: its size, which leads to the next entry, the flags,
    // the name length, the value length, the name with a zero after it, and the value. For second
    // with "two!" that is 8 + 6 + 1 + 4 = 19 bytes before padding.
    auto entry = [&](const std::string& name, const std::string& v, uint8_t flags) {
        const uint32_t size = NtfsEaEntrySize(uint32_t(name.size()), uint32_t(v.size()));
        Bytes e(size, 0);
        NtfsPut32(e.data(), size);
        e[4] = flags;
        e[5] = uint8_t(name.size());
        NtfsPut16(e.data() + 6, uint16_t(v.size()));
        std::copy(name.begin(), name.end(), e.begin() + 8);
        std::copy(v.begin(), v.end(), e.begin() + 9 + name.size());
        for (uint8_t b : e) {
            char hex[4];
            snprintf(hex, sizeof(hex), "%02x", b);
            expect += hex;
        }
    };
    entry("second", "two!", 0x80);
    entry("first", "ONE", 0);
    std::string got;
    // od separates the bytes with blanks and line breaks, so just the hex digits are kept for the
    // comparison.
    for (char c : raw)
        if (isxdigit(uint8_t(c))) got += c;
    EXPECT_EQ(got, expect);
}

TEST_F(NtfsFileObject, LastEaDeletedRemovesBothAttributes) {
    CFileNtfs* f = Object("plain");
    ASSERT_EQ(f->SetEa("only", 4, "v", 1, 0), api::OK);
    CFileRecord* r = files.back().get();
    EXPECT_NE(r->FindAttribute(nullptr, nullptr, 0xE0, nullptr, 0, nullptr, nullptr), nullptr);
    // A null value deletes the entry. With the last one gone, both $EA (0xE0) and $EA_INFORMATION
    // (0xD0) have to leave the record, since one without the other would be inconsistent.
    ASSERT_EQ(f->SetEa("only", 4, nullptr, 0, 2), api::OK);
    EXPECT_EQ(r->FindAttribute(nullptr, nullptr, 0xE0, nullptr, 0, nullptr, nullptr), nullptr);
    EXPECT_EQ(r->FindAttribute(nullptr, nullptr, 0xD0, nullptr, 0, nullptr, nullptr), nullptr);
    // Starts at 1 to show that an empty list sets it to zero; no buffer is needed for that.
    uint64_t used = 1;
    EXPECT_EQ(f->ListEa(nullptr, 0, &used), api::OK);
    EXPECT_EQ(used, 0u);
}

TEST_F(NtfsFileObject, CompressionAndSparseKeepTheData) {
    const std::string text = Text(200000), holes = Cat("holes");
    CFileNtfs* t = Object("text");
    const uint64_t usedBefore = clusters->GetUsedCount();
    ASSERT_EQ(t->SetCompressed(1), api::OK);
    EXPECT_LT(clusters->GetUsedCount(), usedBefore);
    ASSERT_EQ(t->SetCompressed(1), api::OK); // already compressed: untouched
    EXPECT_EQ(t->SetCompressed(2), api::ERR_NOTSUPPORTED);
    FSObjectInfo info{};
    ASSERT_EQ(t->GetInfo(&info), api::OK);
    // 0x800 is the Windows file attribute for compressed, and 0x200, checked further down, the one
    // for sparse.
    EXPECT_TRUE(info.fsFlags & 0x800);
    EXPECT_EQ(info.dataSize, text.size());
    ASSERT_EQ(t->Flush(0), api::OK);
    Store();
    // Compared inside EXPECT_TRUE, as EXPECT_EQ would print both 200000-byte strings on a
    // mismatch.
    EXPECT_TRUE(Cat("text") == text);
    ExpectClean();
    ASSERT_EQ(t->SetCompressed(0), api::OK);
    // Expanding the file has to take back exactly as many clusters as it used before, with none
    // leaked by the two conversions.
    EXPECT_EQ(clusters->GetUsedCount(), usedBefore);
    // Compressed data are left alone by the sparse conversion.
    CFileNtfs* h = Object("holes");
    mainttest::RecordingSink sink;
    uint32_t released = 0;
    ASSERT_EQ(h->MakeSparse(&sink, &released), api::OK);
    // The zero cluster in the middle is released; those of 'a' and 'b' stay.
    EXPECT_EQ(released, 1u);
    ASSERT_EQ(sink.lines.size(), 1u);
    EXPECT_NE(sink.lines[0].find("1 cluster of file \""), std::string::npos) << sink.lines[0];
    // The second pass meets a hole where the zeros were, so it releases nothing and adds no line.
    ASSERT_EQ(h->MakeSparse(&sink, &released), api::OK);
    EXPECT_EQ(released, 0u);
    EXPECT_EQ(sink.lines.size(), 1u);
    ASSERT_EQ(h->GetInfo(&info), api::OK);
    EXPECT_TRUE(info.fsFlags & 0x200);
    // The text was expanded after the last Store, so its record must be written again along with
    // that of holes before the tools look.
    ASSERT_EQ(t->Flush(0), api::OK);
    ASSERT_EQ(h->Flush(0), api::OK);
    Store();
    EXPECT_TRUE(Cat("text") == text);
    EXPECT_TRUE(Cat("holes") == holes);
    ExpectClean();
}

TEST_F(NtfsFileObject, ProtectedFilesAndEmptyWrites) {
    // Record 3 is $Volume, a system file. It is opened by number because the name map holds just
    // the files made through the mount.
    files.push_back(std::make_unique<CFileRecord>(&mm, &vol));
    ASSERT_EQ(files.back()->Load(3), api::OK);
    CFileNtfs* sys = CFileNtfs::Create(&vol);
    ASSERT_EQ(sys->Init(nullptr, files.back().get(), nullptr), api::OK);
    objects.emplace_back(sys);
    EXPECT_EQ(sys->SetCompressed(1), api::ERR_WRITE);
    EXPECT_EQ(sys->MakeSparse(nullptr, nullptr), api::ERR_WRITE);
    const uint64_t size = 0;
    EXPECT_EQ(sys->SetSize(&size, nullptr, nullptr), api::ERR_WRITE);
    CFileNtfs* f = Object("plain");
    // Naming the record as one of the $Extend files gives an ordinary file the same protection.
    // The zeros below lift it again, so that the writes can succeed.
    vol.SetExtendRecords(0, numbers["plain"], 0);
    EXPECT_EQ(f->SetCompressed(1), api::ERR_WRITE);
    vol.SetExtendRecords(0, 0, 0);
    vol.SetJournalActive(true);
    // An empty write must not count as a journalled update, while a write of three bytes counts as
    // one.
    const uint64_t updates = vol.GetUpdateCount();
    uint64_t done = 1, at = 0;
    EXPECT_EQ(f->Write(&at, &done, "", 0), api::OK);
    EXPECT_EQ(done, 0u);
    EXPECT_EQ(vol.GetUpdateCount(), updates);
    EXPECT_EQ(f->Write(&at, &done, "abc", 3), api::OK);
    EXPECT_EQ(vol.GetUpdateCount(), updates + 1);
    vol.SetJournalActive(false);
    // Record 5 is the root directory. The file has no name with index 3, which is answered with
    // 0xFFFFFFFF.
    EXPECT_EQ(f->GetParentId(0), 5u);
    EXPECT_EQ(f->GetParentId(3), 0xFFFFFFFFu);
}

TEST_F(NtfsFileObject, CompressedFilesStayOutOfSparseConversion) {
    const std::string text = Text(200000);
    CFileNtfs* t = Object("text");
    ASSERT_EQ(t->SetCompressed(1), api::OK);
    CFileRecord* r = files.back().get();
    const uint8_t* h = r->FindAttribute(nullptr, nullptr, 0x80, nullptr, 0, nullptr, nullptr);
    ASSERT_NE(h, nullptr);
    // A copy, because the pointer leads into the record and would show changes made there. Runs of
    // a compressed stream contain holes that tell how many clusters each packed unit takes, so a
    // sparse conversion must not alter them.
    const Bytes header(h, h + NtfsGet32(h + NTFS_AH_LENGTH));
    const uint64_t used = clusters->GetUsedCount();
    // Starts at a value the call cannot leave behind unnoticed when it has nothing to release.
    uint32_t released = 7;
    mainttest::RecordingSink sink;
    ASSERT_EQ(t->MakeSparse(&sink, &released), api::OK);
    EXPECT_EQ(released, 0u);
    EXPECT_TRUE(sink.lines.empty());
    EXPECT_EQ(clusters->GetUsedCount(), used);
    h = r->FindAttribute(nullptr, nullptr, 0x80, nullptr, 0, nullptr, nullptr);
    EXPECT_EQ(Bytes(h, h + NtfsGet32(h + NTFS_AH_LENGTH)), header);
    ASSERT_EQ(t->Flush(0), api::OK);
    Store();
    EXPECT_TRUE(Cat("text") == text);
}

TEST_F(NtfsFileObject, FailedCompressionKeepsTheData) {
    const std::string text = Text(200000);
    CFileNtfs* t = Object("text");
    // No free cluster for the copy: the file keeps its data and its clusters.
    std::vector<uint32_t> held;
    // Takes the free clusters one by one and remembers them, so that afterwards just these are
    // freed and none that the volume itself uses.
    for (uint32_t c = 0; c < vol.GetTotalClusters(); ++c)
        if (clusters->IsFree(c, 1)) {
            clusters->MarkUsed(c, 1);
            held.push_back(c);
        }
    const uint64_t used = clusters->GetUsedCount();
    EXPECT_NE(t->SetCompressed(1), api::OK);
    // A cluster leaked or lost on the failure path would change this count.
    EXPECT_EQ(clusters->GetUsedCount(), used);
    for (uint32_t c : held) clusters->MarkFree(c, 1);
    std::string back(text.size(), '\0');
    uint64_t at = 0, read = 0;
    // The data are read only after the held clusters have been freed, which shows that the file's
    // own clusters were not among them.
    ASSERT_EQ(t->Read(&at, &read, back.data(), back.size()), api::OK);
    EXPECT_EQ(read, text.size());
    EXPECT_TRUE(back == text);
    FSObjectInfo info{};
    ASSERT_EQ(t->GetInfo(&info), api::OK);
    EXPECT_FALSE(info.fsFlags & 0x800);
}

TEST_F(NtfsFileObject, ValidSizeSurvivesCompression) {
    CFileNtfs* t = Object("text");
    // Half of the file lies past the valid size. Those bytes read as zeros whatever the clusters
    // hold, and compression must not bring the old text back.
    const uint64_t size = 200000, valid = 100000;
    ASSERT_EQ(t->SetSize(&size, nullptr, &valid), api::OK);
    ASSERT_EQ(t->SetCompressed(1), api::OK);
    uint64_t dataSize = 0, validSize = 0, allocated = 0;
    ASSERT_EQ(t->GetSize(&dataSize, &allocated, &validSize), api::OK);
    EXPECT_EQ(dataSize, size);
    // Filled with 'x' so that bytes the read leaves out do not pass for zeros.
    std::string back(size, 'x');
    uint64_t at = 0, read = 0;
    ASSERT_EQ(t->Read(&at, &read, back.data(), back.size()), api::OK);
    const std::string text = Text(200000);
    EXPECT_TRUE(back.substr(0, valid) == text.substr(0, valid));
    EXPECT_EQ(back.find_first_not_of('\0', valid), std::string::npos);
    ASSERT_EQ(t->Flush(0), api::OK);
    Store();
    EXPECT_TRUE(Cat("text") == back);
    ExpectClean();
}

TEST_F(NtfsFileObject, MovedAndPlacedClustersReadEqual) {
    const std::string text = Text(200000);
    CFileRecord* r = nullptr;
    // Called for its side effect: it loads the record that files.back() then returns.
    Object("text");
    r = files.back().get();
    uint64_t found = 0;
    // Rounded up: 200000 bytes need 49 clusters of 4096.
    const uint32_t count = (200000 + 4095) / 4096;
    // The move takes a single target cluster, so the free run has to be at least as long as the
    // file; a shorter result ends the test here.
    ASSERT_EQ(clusters->FindFree(count, vol.GetTotalClusters() / 2, nullptr, nullptr, 0, &found), count);
    ASSERT_EQ(r->MoveAttributeClusters(0x80, nullptr, 0, nullptr, 0, uint32_t(found), count, nullptr), api::OK);
    CAttribute* a = nullptr;
    ASSERT_EQ(r->OpenAttribute(&a, 0x80, nullptr, 0, nullptr, false), api::OK);
    uint32_t lcn = 0;
    ASSERT_TRUE(a->GetFirstLcn(&lcn));
    EXPECT_EQ(lcn, found);
    // Placed clusters: a named stream over clusters holding known bytes.
    ASSERT_EQ(clusters->FindFree(3, found + count + 8, nullptr, nullptr, 0, &found), 3u);
    // The clusters are filled before a stream owns them. Placing must adopt what they hold,
    // without clearing it.
    std::fill_n(dev->Memory().begin() + found * 4096, 3 * 4096, 'p');
    uint8_t extents[16];
    // One extent from VCN 0, ending before VCN 3, at the cluster just found: the layout SetExtents
    // takes as well, 16 bytes in total.
    NtfsPut32(extents, 1);
    NtfsPut32(extents + 4, 0);
    NtfsPut32(extents + 8, 3);
    NtfsPut32(extents + 12, uint32_t(found));
    const std::u16string name = u"placed";
    ASSERT_EQ(r->SetExtentsEx(0x80, reinterpret_cast<const uint16_t*>(name.data()), 6, nullptr, extents, 16), api::OK);
    ASSERT_EQ(r->Flush(nullptr, 0), api::OK);
    Store();
    EXPECT_TRUE(Cat("text") == text);
    std::string placed;
    EXPECT_EQ(RunCommand("ntfscat -a 0x80 -n placed " + Quote(path) + " /text", &placed), 0);
    EXPECT_EQ(placed, std::string(3 * 4096, 'p'));
    ExpectClean();
}

TEST_F(NtfsFileObject, LastCloseOfADeletedFileTruncatesUnderTheJournal) {
    CFileNtfs* f = Object("text");
    CFileRecord* r = files.back().get();
    r->SetStateFlags(NTFS_FR_DELETED, 0);
    vol.SetJournalActive(true);
    const uint64_t used = clusters->GetUsedCount();
    // Another holder is left: nothing happens to the data.
    r->AddRef();
    ASSERT_EQ(f->Flush(0), api::OK);
    uint64_t size = 0;
    ASSERT_EQ(r->GetAttributeSizes(0x80, nullptr, 0, &size, nullptr, nullptr), api::OK);
    EXPECT_EQ(size, 200000u);
    EXPECT_EQ(clusters->GetUsedCount(), used);
    // The last holder: the data go first, then the record with everything else.
    r->SetRefCount(1);
    // The test gives up ownership before the closing Flush, so TearDown does not call Destroy on
    // the object afterwards.
    objects.back().release();
    objects.pop_back();
    ASSERT_EQ(f->Flush(1), api::OK);
    // The text occupied 49 clusters, so more than 40 must have come back.
    EXPECT_LT(clusters->GetUsedCount(), used - 40);
    vol.SetJournalActive(false);
}

} // namespace
