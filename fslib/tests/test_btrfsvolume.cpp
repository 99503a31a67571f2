// The Btrfs volume mounted through the mount loop, checked against what the
// kernel wrote and reads back through a loop mount: every path, type, size,
// mode, link target, extended attribute and file byte, for zlib, LZO and
// zstd compressed, sparse, preallocated and inline files, with subvolumes
// and a snapshot; the control codes for volume information and retrieval
// pointers.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>
#include "btrfs_test_util.h"
#include "capture_log.h"
#include "core/memmgr.h"
#include "core/strings.h"
#include "core/timemgr.h"
#include "fslib/btrfs.h"
#include "fslib/emptymessage.h"
#include "fslib/volume.h"
#include "rawdisk.h"
#include "wholefile.h"

namespace {

using namespace VORN;
namespace fs = std::filesystem;

// What the kernel shows for one path below the mount point.
struct RefObject {
    // Record changes this to 'd' or 'l'; whatever is neither a directory nor a link keeps 'f' and
    // has its bytes read.
    char kind = 'f'; // f file, d directory, l link
    uint64_t size = 0;
    // The st_mode value with its file type bits, so a read-only regular file is 0100444 here and a
    // wrong type shows up as a wrong mode.
    uint16_t mode = 0;
    std::string data;   // file bytes or link target
    std::map<std::string, std::string> xattrs;
};

// Gives the same bytes for the same arguments. The compressible form repeats a letter seven times
// and then moves on through 13 letters, so it recurs after 91 bytes: seed 3 starts with seven 'd',
// then seven 'e'. The other form takes the low byte of a seeded generator, which leaves a
// compressor nothing to gain.
std::string Pattern(size_t n, uint32_t seed, bool compressible) {
    std::string s(n, 0);
    std::mt19937 rng(seed);
    for (size_t i = 0; i < n; ++i)
        s[i] = compressible ? char('a' + (i / 7 + seed) % 13) : char(rng());
    return s;
}

// Opens without truncating, so several calls can build one file piece by piece and in descending
// order of offset. A failed assertion returns from this helper alone; callers go on and the
// failure is noticed later through HasFailure.
void WriteAt(const std::string& path, uint64_t at, const std::string& bytes) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), off_t(at)), ssize_t(bytes.size()));
    ::close(fd);
}

// Reads the attributes with the l-variants of the calls, so a link answers for itself and not for
// its target. A failed listing gives n = -1 and therefore an empty map.
std::map<std::string, std::string> HostXattrs(const std::string& path) {
    std::map<std::string, std::string> out;
    char names[4096];
    const ssize_t n = ::llistxattr(path.c_str(), names, sizeof names);
    // The names lie back to back, each ended by a NUL. For "user.one" and "user.big" the second
    // starts at 9 and the loop ends at 18.
    for (ssize_t at = 0; n > 0 && at < n; at += ssize_t(std::strlen(names + at)) + 1) {
        char value[4096];
        const ssize_t v = ::lgetxattr(path.c_str(), names + at, value, sizeof value);
        if (v >= 0) out[names + at] = std::string(value, size_t(v));
    }
    return out;
}

// The reference image shared by the BtrfsVolume tests. It is built once, filled through the
// kernel, recorded as the kernel reads it and unmounted; after that the tests use only the
// finished image file and the recorded map.
struct Image {
    testsupport::TempDir dir;
    // A non-empty path means that the image was filled, recorded and unmounted. Otherwise skip
    // holds the reason, except after a failed assertion, which leaves both empty.
    std::string path, skip;
    std::map<std::string, RefObject> ref; // relative path -> reference
    // Used both as the name in the subvolume script and as the relative path under which the
    // snapshot is recorded.
    std::string snapshot = "snap";
    std::string regular = "plain/twoext"; // two uncompressed 1 MiB extents
    std::vector<std::string> collide;     // two names of one name hash

    // The local static delays the costly build until the first SetUp asks for it, so assertions in
    // Fill and Record count against a running test.
    static Image& Get() {
        static Image image;
        return image;
    }
    Image() {
        if (!testsupport::HaveTool("mkfs.btrfs")) {
            skip = "mkfs.btrfs (btrfs-progs) is not installed";
            return;
        }
        const std::string img = dir / "vol.img", mnt = dir / "mnt";
        fs::create_directories(mnt);
        // The 200-character label is deliberately longer than the 128 bytes of label that the
        // volume information holds, which lets that test see the cut.
        if (!testsupport::MakeImage(img, 300 << 20) ||
            testsupport::RunCommand("mkfs.btrfs -q -L " + std::string(200, 'L') + " " + testsupport::Quote(img)) != 0) {
            skip = "mkfs.btrfs failed";
            return;
        }
        if (testsupport::RunCommand("mount -o loop " + testsupport::Quote(img) + " " + testsupport::Quote(mnt)) != 0) {
            skip = "no btrfs loop mount here (needs root and the btrfs module)";
            return;
        }
        Fill(mnt);
        // An assertion in Fill leaves Fill but not this constructor, so the result has to be asked
        // for here before a half-filled mount is recorded.
        if (!HasFailure()) Record(mnt);
        // Runs after a failure too, because the mount point lies inside the temporary directory.
        // The path is set after it, so no test reads the image while the kernel still has it
        // mounted.
        testsupport::RunCommand("umount " + testsupport::Quote(mnt));
        if (!HasFailure()) path = img;
    }
    static bool HasFailure() { return ::testing::Test::HasFailure(); }

    // Creates one example of each case the tests look at. Several later tests depend on exact
    // names, contents and attributes from here, so a change must be carried over to them.
    void Fill(const std::string& m) {
        const std::string q = testsupport::Quote(m);
        for (const char* c : {"zlib", "lzo", "zstd"}) {
            const std::string d = m + "/" + c;
            fs::create_directories(d);
            // The property has to be set on the directory before the files are written, since new
            // files inherit it and existing data is not rewritten.
            testsupport::RunCommand("btrfs property set " + testsupport::Quote(d) + " compression " + c);
            // Btrfs compresses at most 128 KiB into one extent, so 700000 bytes need at least six
            // extents and reads have to cross between them.
            testsupport::WriteHost(d + "/text", Pattern(700000, 3, true));
            testsupport::WriteHost(d + "/small", "tiny inline " + std::string(c));
            // The change from compressible to random bytes at 150000 falls inside a 4 KiB block
            // (36 blocks and 2544 bytes), so compressed and plain storage meet away from a block
            // boundary of the pattern.
            testsupport::WriteHost(d + "/mixed", Pattern(150000, 4, true) + Pattern(90000, 5, false));
        }
        fs::create_directories(m + "/plain/deep/er");
        testsupport::WriteHost(m + "/plain/deep/er/leaf", "leaf");
        testsupport::WriteHost(m + "/plain/empty", "");
        WriteAt(m + "/" + regular, 0, Pattern(1 << 20, 6, false));
        // Forces the first MiB to disk before the second is written. Without it delayed allocation
        // could turn both writes into one extent.
        testsupport::RunCommand("sync -f " + testsupport::Quote(m));
        WriteAt(m + "/" + regular, 1 << 20, Pattern(1 << 20, 7, false));
        // Sparse: data after implicit holes (no-holes leaves them out of the items).
        WriteAt(m + "/plain/sparse", 5 << 20, "after the hole");
        // Neither end is aligned: bytes 40000 to 48999 touch the 4 KiB blocks 9 to 11, whose
        // remaining bytes must read as zero. Holes lie before and after them.
        WriteAt(m + "/plain/sparse", 40000, Pattern(9000, 8, false));
        // Extends the file from just past 5 MiB to 9 MiB without writing, which leaves a hole at
        // the end with no data after it.
        truncate((m + "/plain/sparse").c_str(), 9 << 20);
        // Preallocated with a written middle.
        {
            const int fd = ::open((m + "/plain/prealloc").c_str(), O_WRONLY | O_CREAT, 0600);
            ASSERT_GE(fd, 0);
            // posix_fallocate returns the error number itself and does not set errno, hence the
            // comparison with 0.
            ASSERT_EQ(::posix_fallocate(fd, 0, 3 << 20), 0);
            ::close(fd);
        }
        // Splits the preallocated range in three. The parts on both sides stay unwritten and must
        // read as zeros, whatever their disk blocks hold.
        WriteAt(m + "/plain/prealloc", 1 << 20, Pattern(70000, 9, false));
        testsupport::WriteHost(m + "/plain/ro", "read only");
        ::chmod((m + "/plain/ro").c_str(), 0444);
        ::symlink("deep/er/leaf", (m + "/plain/link").c_str());
        // A target of 300 bytes, longer than the 255 a single name may have, so a reader that
        // sizes link buffers by the name limit would fail.
        std::string longTarget;
        for (int i = 0; i < 100; ++i) longTarget += "ab/";
        ::symlink(longTarget.c_str(), (m + "/plain/longlink").c_str());
        ::link((m + "/plain/ro").c_str(), (m + "/plain/hard").c_str());
        // ReadsAtAndPastTheEnd relies on this text being 15 bytes long and on the file having
        // exactly two attributes with 8-character names.
        testsupport::WriteHost(m + "/plain/attrs", "with attributes");
        ::setxattr((m + "/plain/attrs").c_str(), "user.one", "1", 1, 0);
        ::setxattr((m + "/plain/attrs").c_str(), "user.big", Pattern(3000, 1, true).data(), 3000, 0);
        ::setxattr((m + "/plain/deep").c_str(), "user.dir", "d", 1, 0);
        // Gives one directory more than 300 entries, so that its listing and lookups have plenty
        // of items to go through.
        for (int i = 0; i < 300; ++i) testsupport::WriteHost(m + "/plain/many" + std::to_string(i), std::to_string(i));
        // Two names of one name hash share a DIR_ITEM; both must be found by name.
        std::unordered_map<uint32_t, std::string> hashes;
        // The fixed seed makes the search try the same names in each run, so the colliding pair
        // stays the same.
        std::mt19937 rng(45);
        // With 32-bit hashes, 400000 names make about 8e10 pairs, and so some 18 expected
        // collisions; the search normally stops long before the limit.
        for (uint32_t i = 0; collide.empty() && i < 400000; ++i) {
            std::string n = "c";
            for (int k = 0; k < 12; ++k) n += char('a' + rng() % 26);
            // emplace leaves an existing entry alone, so on a repeated hash the iterator still
            // points to the earlier name, which forms the pair with the new one.
            auto [it, added] = hashes.emplace(Btrfs::BtrfsNameHash(reinterpret_cast<const uint8_t*>(n.data()), n.size()), n);
            if (!added) collide = {it->second, n};
        }
        ASSERT_EQ(collide.size(), 2u);
        // The name is part of the content, so a lookup that returns the wrong one of the two shows
        // up as differing bytes.
        for (const std::string& n : collide) testsupport::WriteHost(m + "/plain/" + n, "collision " + n);
        // The snapshot comes last so that it contains file and d/n; a reader that shows it empty
        // is then skipping real entries. The paths are quoted here and the whole script is quoted
        // again for sh -c.
        const std::string script = "set -e; btrfs subvolume create " + q + "/sub; echo insub > " + q +
                                   "/sub/file; mkdir " + q + "/sub/d; echo nested > " + q + "/sub/d/n; " +
                                   "btrfs subvolume snapshot " + q + "/sub " + q + "/" + snapshot + "; sync -f " + q;
        ASSERT_EQ(testsupport::RunCommand("sh -c " + testsupport::Quote(script) + " >/dev/null"), 0);
    }

    // Walks the mounted tree and stores what the kernel reports, keyed by relative path such as
    // "plain/deep/er/leaf", the same form that Walk builds. lstat keeps links from being followed.
    void Record(const std::string& m) {
        for (auto it = fs::recursive_directory_iterator(m); it != fs::recursive_directory_iterator(); ++it) {
            const std::string rel = it->path().lexically_relative(m).string();
            struct stat st{};
            ASSERT_EQ(::lstat(it->path().c_str(), &st), 0);
            RefObject o;
            o.mode = uint16_t(st.st_mode);
            o.size = uint64_t(st.st_size);
            if (S_ISLNK(st.st_mode)) {
                o.kind = 'l';
                o.data = fs::read_symlink(it->path()).string();
            } else if (S_ISDIR(st.st_mode)) {
                o.kind = 'd';
                // Stops the descent into this one entry; the snapshot directory itself is still
                // recorded below.
                if (rel == snapshot) it.disable_recursion_pending(); // listed as empty through our reader
            } else {
                // The kernel delivers holes and unwritten preallocated ranges as zeros, so the
                // reference needs no special case for them.
                o.data = testsupport::ReadWhole<decltype(o.data)>(it->path());
            }
            o.xattrs = HostXattrs(it->path());
            ref[rel] = o;
        }
    }
};

// Mounts the shared image afresh for each test, with its own memory manager, services and log, and
// checks after the test that unmounting gave all memory back.
class BtrfsVolume : public ::testing::Test {
protected:
    void SetUp() override {
        Image& img = Image::Get();
        // The skip returns before the registry exists, which is why TearDown tests it for null.
        if (img.path.empty()) GTEST_SKIP() << img.skip;
        registry = api::CreateUInterface(&mm);
        ASSERT_NE(registry, nullptr);
        ASSERT_EQ(registry->SetInterface(api::IID_STRING_MANAGER, static_cast<api::IStringManager*>(&sm)), api::OK);
        ASSERT_EQ(registry->SetInterface(api::IID_TIME, static_cast<api::ITime*>(&time)), api::OK);
        ASSERT_EQ(registry->SetInterface(api::IID_LOG, static_cast<api::ILog*>(&cap.log)), api::OK);
        ASSERT_EQ(registry->SetInterface(api::IID_MESSAGE, static_cast<api::IMessage*>(&message)), api::OK);
        vol.Init(&mm, registry);
        disk = std::make_unique<testsupport::FileDisk>(img.path, 512);
        devices[0] = disk.get();
        uint64_t type = 0;
        // NTFS is offered beside Btrfs, so the mount has to recognise the format and report it.
        // The cast of the file system below depends on that answer.
        ASSERT_EQ(vol.Mount(devices, 1, FS_TYPE_NTFS | FS_TYPE_BTRFS, &type, 0, nullptr), api::OK);
        ASSERT_EQ(type, FS_TYPE_BTRFS);
        fsys = static_cast<Btrfs::CBtrFsFileSystem*>(vol.GetFileSystem());
    }
    // The order matters: the volume is closed first, then the registry, which was created with the
    // same memory manager, and only then can the byte count be expected to be zero.
    void TearDown() override {
        if (!registry) return;
        vol.Unmount();
        registry->Destroy();
        api::MemoryStats st{};
        ASSERT_EQ(mm.GetStats(&st), api::OK);
        EXPECT_EQ(st.currentBytes, 0u);
    }
    bool Logged(const std::string& text) const {
        for (const auto& l : cap.stream.lines)
            if (l.find(text) != std::string::npos) return true;
        return false;
    }
    CDir* Root() { return vol.GetFileSystem()->GetRoot(); }

    // Opens a relative path from the root; the caller destroys the object.
    CFSObject* OpenPath(const std::string& rel) {
        // For "plain/attrs" the first round opens "plain" from the root and sets at to 6; the
        // second finds no further slash, opens "attrs" from there and ends the loop.
        CDir* dir = Root();
        CFSObject* object = nullptr;
        std::vector<CFSObject*> opened;
        size_t at = 0;
        for (;;) {
            const size_t slash = rel.find('/', at);
            const std::string name = rel.substr(at, slash == std::string::npos ? std::string::npos : slash - at);
            object = nullptr;
            // Clears the pointer on an error, so a failed step gives nullptr to the caller
            // whatever Open left behind.
            if (dir->Open(api::ENC_UTF8, name.data(), name.size(), &object) != api::OK) object = nullptr;
            if (!object || slash == std::string::npos) break;
            opened.push_back(object);
            // The kind is not checked before the cast: callers must pass paths whose inner parts
            // are directories.
            dir = static_cast<CDir*>(object);
            at = slash + 1;
        }
        return object; // the intermediate directories close with the volume
    }

    // Collects names and information in the order the directory gives them. The optional end
    // receives the status that stopped the loop, which tells a complete listing from one cut off
    // by an error.
    std::vector<std::pair<std::string, FSObjectInfo>> List(CDir* dir, api::status_t* end = nullptr) {
        std::vector<std::pair<std::string, FSObjectInfo>> out;
        CEntryNumerator* e = nullptr;
        EXPECT_EQ(dir->OpenEnumerator(&e, 0), api::OK);
        if (!e) return out;
        FSObjectInfo info{};
        api::status_t st;
        while ((st = dir->FindNext(e, &info)) == api::OK) {
            out.emplace_back(std::string(reinterpret_cast<const char*>(info.LongNameBytes()), info.longNameLength), info);
            // The pair above already has its copy, so clearing here keeps fields of one entry from
            // showing through in the next.
            std::memset(&info, 0, sizeof info);
        }
        if (end) *end = st;
        e->Destroy();
        return out;
    }

    // Goes depth first and opens each directory by name from its parent, so the listing and the
    // name lookup check each other. List has closed its enumerator before the first child is
    // opened.
    void Walk(CDir* dir, const std::string& prefix, std::map<std::string, FSObjectInfo>* seen) {
        api::status_t end = api::OK;
        for (auto& [name, info] : List(dir, &end)) {
            const std::string rel = prefix.empty() ? name : prefix + "/" + name;
            (*seen)[rel] = info;
            // Links lack the directory attribute, so they are listed but not entered, matching the
            // kernel-side walk.
            if (!(info.attributes & FS_ATTR_DIRECTORY)) continue;
            CFSObject* child = nullptr;
            ASSERT_EQ(dir->Open(api::ENC_UTF8, name.data(), name.size(), &child), api::OK) << rel;
            Walk(static_cast<CDir*>(child), rel, seen);
            // Closed only after its subtree is done, since the recursive call works on this
            // object.
            child->Destroy();
        }
        // ERR_NOFILEEXISTS is the regular end. Without this check, a directory that broke off with
        // an error could pass for a short one.
        EXPECT_EQ(end, api::ERR_NOFILEEXISTS) << prefix;
    }

    // Declared first and so destroyed last, after the members that were built with it. The disk
    // likewise stands before the volume that reads from it.
    core::TMemMgr mm{nullptr, 0};
    core::StringManager sm{&mm, nullptr};
    core::TimeManager time;
    testsupport::CapturedLog cap{"btrfs", 0xFF};
    CEmptyMessage message;
    api::UInterface* registry = nullptr;
    std::unique_ptr<testsupport::FileDisk> disk;
    api::IDeviceRWBlock* devices[1] = {};
    CVolume vol{};
    // Borrowed from vol and not to be used after Unmount.
    Btrfs::CBtrFsFileSystem* fsys = nullptr;
};

// Compares names first, then the listed information, then attributes and contents through freshly
// opened objects. Missing names are reported once, and the loop passes over them to check the
// rest.
TEST_F(BtrfsVolume, EveryPathMatchesTheKernel) {
    const Image& img = Image::Get();
    std::map<std::string, FSObjectInfo> seen;
    Walk(Root(), "", &seen);
    std::vector<std::string> names, refNames;
    for (const auto& [k, v] : seen) names.push_back(k);
    for (const auto& [k, v] : img.ref) refNames.push_back(k);
    // Both maps are sorted by path, so the key lists can be compared directly, and a failure shows
    // which names differ.
    EXPECT_EQ(names, refNames);
    // The message shows that the snapshot came out empty because it was skipped, not because its
    // listing failed.
    EXPECT_TRUE(Logged("Snapshot enumeration skipped"));
    // The kernel put the two colliding names into one DIR_ITEM.
    ASSERT_EQ(img.collide.size(), 2u);
    EXPECT_TRUE(seen.count("plain/" + img.collide[0]) && seen.count("plain/" + img.collide[1]));
    // The image holds every kind of extent the comparison is meant to cover.
    std::string dump;
    testsupport::RunCommand("btrfs inspect-internal dump-tree -t 5 " + testsupport::Quote(img.path), &dump);
    for (const char* kind : {"compression 1 (zlib)", "compression 2 (lzo)", "compression 3 (zstd)", "type 2 (prealloc)",
                             "type 0 (inline)"})
        EXPECT_NE(dump.find(kind), std::string::npos) << kind;
    for (const auto& [rel, r] : img.ref) {
        SCOPED_TRACE(rel);
        auto it = seen.find(rel);
        if (it == seen.end()) continue;
        const FSObjectInfo& info = it->second;
        EXPECT_EQ(info.mode, r.mode);
        // A directory's size is compared with itself, so it is not checked; files and links must
        // match the kernel.
        EXPECT_EQ(info.dataSize, r.kind == 'd' ? info.dataSize : r.size);
        EXPECT_EQ((info.attributes & FS_ATTR_DIRECTORY) != 0, r.kind == 'd');
        EXPECT_EQ((info.attributes & 0x400) != 0, r.kind == 'l');
        // This bit must be set exactly when the kernel reported at least one extended attribute.
        EXPECT_EQ((info.attributes & 0x20000000) != 0, !r.xattrs.empty());
        // The snapshot is checked by its listing entry alone; NamesFoundByHashAndErrors looks
        // inside it.
        if (rel == img.snapshot) continue;
        CFSObject* object = OpenPath(rel);
        ASSERT_NE(object, nullptr);
        EXPECT_EQ(object->GetId(), info.id);
        // Extended attributes: the list and every value.
        uint64_t used = 0;
        std::vector<char> names(8192);
        ASSERT_EQ(object->ListEa(names.data(), names.size(), &used), api::OK);
        std::map<std::string, std::string> xattrs;
        for (uint64_t at = 0; at < used; at += std::strlen(names.data() + at) + 1) {
            const std::string n = names.data() + at;
            std::vector<char> value(8192);
            uint64_t length = 0;
            ASSERT_EQ(object->GetEa(n.data(), n.size(), value.data(), value.size(), &length), api::OK);
            xattrs[n] = std::string(value.data(), length);
        }
        EXPECT_EQ(xattrs, r.xattrs);
        if (r.kind != 'd') {
            auto* file = static_cast<CFile*>(object);
            // The extra byte keeps the buffer non-empty for an empty file, and the 0x55 filling
            // makes bytes that were not written differ from expected zeros.
            std::string got(r.data.size() + 1, '\x55');
            uint64_t done = 0;
            if (r.kind == 'l') {
                ASSERT_EQ(file->ReadLink(got.data(), got.size(), &done), api::OK);
            } else {
                // Odd-sized pieces cross extent and compression boundaries.
                for (uint64_t at = 0; at < r.data.size();) {
                    // 700000 bytes take nine reads of 77777 and a last one of 7.
                    const uint64_t n = std::min<uint64_t>(77777, r.data.size() - at);
                    uint64_t piece = 0;
                    ASSERT_EQ(file->Read(&at, &piece, got.data() + at, n), api::OK);
                    ASSERT_EQ(piece, n);
                    at += n;
                }
                done = r.data.size();
            }
            EXPECT_EQ(done, r.data.size());
            // Compared inside EXPECT_TRUE so that a mismatch does not print megabytes of file
            // content.
            EXPECT_TRUE(got.compare(0, done, r.data) == 0) << "bytes differ";
        }
        object->Destroy();
    }
}

TEST_F(BtrfsVolume, NamesFoundByHashAndErrors) {
    CFSObject* object = nullptr;
    EXPECT_EQ(Root()->Open(api::ENC_UTF8, "nothere", 7, &object), api::ERR_NOFILEEXISTS);
    // An empty name gets the same status as one that is too long.
    EXPECT_EQ(Root()->Open(api::ENC_UTF8, "x", 0, &object), api::ERR_NAMETOOLONG);
    const std::string longName(256, 'a');
    // 256 bytes is one more than the 255 that the volume information gives as the limit.
    EXPECT_EQ(Root()->Open(api::ENC_UTF8, longName.data(), longName.size(), &object), api::ERR_NAMETOOLONG);
    // A subvolume opens as the root directory of its own tree; a snapshot finds nothing.
    ASSERT_EQ(Root()->Open(api::ENC_UTF8, "sub", 3, &object), api::OK);
    const uint64_t subId = object->GetId();
    // The low 48 bits hold the inode and the top 16 the tree: inode 256 is the top directory, in a
    // tree numbered above the file system tree 5.
    EXPECT_EQ(subId & 0xFFFFFFFFFFFFull, 256u);
    EXPECT_GT(subId >> 48, 5u);
    object->Destroy();
    ASSERT_EQ(Root()->Open(api::ENC_UTF8, "snap", 4, &object), api::OK);
    CFSObject* inner = nullptr;
    // The file exists in the snapshot, since it was copied from sub, but the lookup must agree
    // with the empty listing.
    EXPECT_EQ(static_cast<CDir*>(object)->Open(api::ENC_UTF8, "file", 4, &inner), api::ERR_NOFILEEXISTS);
    object->Destroy();
    // The root: number 256 and the root attributes.
    FSObjectInfo info{};
    ASSERT_EQ(Root()->GetInfo(&info), api::OK);
    // The root answers the bare inode number, without a tree number in the top bits.
    EXPECT_EQ(info.id, 256u);
    EXPECT_EQ(info.attributes & 0x04000016u, 0x04000016u);
    // A second listing starts again from the first index.
    api::status_t end = api::OK;
    const auto first = List(Root(), &end), second = List(Root());
    EXPECT_EQ(end, api::ERR_NOFILEEXISTS);
    ASSERT_EQ(first.size(), second.size());
    // Nothing changes on the read-only volume.
    EXPECT_EQ(Root()->CreateSpecial(api::ENC_UTF8, "new", 3, 0100644, 0, nullptr, nullptr), api::ERR_WRITEPROTECTED);
    EXPECT_EQ(Root()->Unlink(api::ENC_UTF8, "sub", 3, nullptr), api::ERR_WRITEPROTECTED);
    EXPECT_EQ(Root()->CreateLink(Root(), api::ENC_UTF8, "x", 1), api::ERR_NOTSUPPORTED);
}

TEST_F(BtrfsVolume, ReadsAtAndPastTheEnd) {
    CFSObject* object = OpenPath("plain/attrs");
    ASSERT_NE(object, nullptr);
    auto* file = static_cast<CFile*>(object);
    const uint64_t size = std::strlen("with attributes");
    char buffer[16];
    std::memset(buffer, 0x55, sizeof buffer);
    // done starts at 1 so that the zero afterwards proves it was set. Reading exactly at the end
    // succeeds with no bytes, yet the buffer is zeroed.
    uint64_t done = 1, at = size;
    EXPECT_EQ(file->Read(&at, &done, buffer, 10), api::OK);
    EXPECT_EQ(done, 0u);
    EXPECT_EQ(buffer[0], 0);
    std::memset(buffer, 0x55, sizeof buffer);
    // Ten bytes asked for at offset 11 of 15 give four, and the byte after them is zeroed.
    at = size - 4;
    EXPECT_EQ(file->Read(&at, &done, buffer, 10), api::OK);
    EXPECT_EQ(done, 4u);
    EXPECT_EQ(std::string(buffer, 4), "utes");
    EXPECT_EQ(buffer[4], 0);
    std::memset(buffer, 0x55, sizeof buffer);
    // One byte past the end also succeeds with no bytes, but here the buffer stays untouched,
    // unlike the read exactly at the end.
    at = size + 1;
    EXPECT_EQ(file->Read(&at, &done, buffer, 10), api::OK);
    EXPECT_EQ(done, 0u);
    EXPECT_EQ(buffer[0], 0x55);
    // Attribute buffers: none, one byte short, a list too small for the second name.
    uint64_t length = 7;
    // With no buffer the call succeeds and sets the length to 0; it does not tell the size needed.
    EXPECT_EQ(object->GetEa("user.one", 8, nullptr, 0, &length), api::OK);
    EXPECT_EQ(length, 0u);
    std::vector<char> value(3000);
    // One byte too few copies nothing usable, but the length then gives the 3000 bytes to ask for.
    EXPECT_EQ(object->GetEa("user.big", 8, value.data(), 2999, &length), api::ERR_MOREDATA);
    EXPECT_EQ(length, 3000u);
    EXPECT_EQ(object->GetEa("user.none", 9, value.data(), value.size(), &length), api::ERR_NOMATCH);
    EXPECT_EQ(object->ListEa(value.data(), 10, &length), api::ERR_MOREDATA);
    EXPECT_EQ(length, 18u); // "user.big\0user.one\0" in hash order or not, both 9 bytes
    object->Destroy();
    // Read-only attribute: 0444 mode.
    FSObjectInfo info{};
    ASSERT_EQ(vol.GetObjectInfo(api::ENC_UTF8, "/plain/ro", &info), api::OK);
    EXPECT_EQ(info.attributes & 0x1u, 0x1u);
    ASSERT_EQ(vol.GetObjectInfo(api::ENC_UTF8, "/plain/attrs", &info), api::OK);
    EXPECT_EQ(info.attributes & 0x1u, 0u);
}

TEST_F(BtrfsVolume, OpenByNumber) {
    // A number without a tree part opens the root directory.
    uint64_t id = 256;
    CFSObject* object = nullptr;
    ASSERT_EQ(fsys->OpenById(&id, 0, nullptr, &object), api::OK);
    EXPECT_EQ(object->GetKind(), FS_KIND_DIR);
    EXPECT_EQ(object->GetId(), 256u);
    object->Destroy();
    id = (5ull << 48) | 257;
    ASSERT_EQ(fsys->OpenById(&id, 0, nullptr, &object), api::OK);
    EXPECT_EQ(object->GetId(), id);
    object->Destroy();
    // A link is not followed by number.
    FSObjectInfo info{};
    ASSERT_EQ(vol.GetObjectInfo(api::ENC_UTF8, "/plain/link", &info), api::OK);
    id = info.id;
    // A second argument of 1 is refused for a link, while 0 opens the link itself, as an object of
    // file kind.
    EXPECT_EQ(fsys->OpenById(&id, 1, nullptr, &object), api::ERR_NOTSUPPORTED);
    ASSERT_EQ(fsys->OpenById(&id, 0, nullptr, &object), api::OK);
    EXPECT_EQ(object->GetKind(), FS_KIND_FILE);
    object->Destroy();
    EXPECT_EQ(fsys->OpenById(&id, 0, nullptr, static_cast<CFSObject**>(nullptr)), api::ERR_INVALIDARG);
    id = (5ull << 48) | 999999;
    // No inode has this number. The test requires a failure but leaves the status open.
    EXPECT_NE(fsys->OpenById(&id, 0, nullptr, &object), api::OK);
    // Mount has already opened the root, so a second call succeeds and merely logs a message.
    EXPECT_EQ(fsys->OpenRoot(), api::OK);
    EXPECT_TRUE(Logged("Root is already opened"));
}

TEST_F(BtrfsVolume, VolumeInformation) {
    FsVolumeInformation v{};
    uint64_t returned = 0;
    ASSERT_EQ(vol.GetFileSystem()->IoControl(FSCTL_VOLUME_INFORMATION, nullptr, 0, &v, sizeof v, &returned), api::OK);
    EXPECT_EQ(returned, 192u);
    EXPECT_STREQ(v.fsName, "Btrfs v4.10.2");
    // The 200-character label fills the 128-byte field completely, with no terminating zero, so it
    // must be read by length. GetLabel below still gives the full 200.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(v.label), 128), std::string(128, 'L'));
    EXPECT_EQ(v.maxFileSize, 0x100000000ull);
    EXPECT_EQ(v.maxFileSize2, 0x7FFFFFF8u);
    EXPECT_EQ(v.maxNameLength, 255u);
    EXPECT_EQ(v.flags, 0x90073u);
    EXPECT_EQ(v.inodesTotal, 0u);
    uint64_t inodes = 0;
    // Counts the inode items of tree 5, so inodes inside the subvolume and the snapshot are not
    // part of inodesUsed.
    for (const auto& k : btrfstest::DumpKeys(Image::Get().path, "5")) inodes += k.type == 1;
    EXPECT_EQ(v.inodesUsed, inodes);
    uint64_t labelLength = 0;
    fsys->GetLabel(&labelLength);
    EXPECT_EQ(labelLength, 200u);
    EXPECT_STREQ(fsys->GetFsName(), "Btrfs v4.10.2");
}

TEST_F(BtrfsVolume, RetrievalPointersLeadToTheBytes) {
    const Image& img = Image::Get();
    CFSObject* object = OpenPath(img.regular);
    ASSERT_NE(object, nullptr);
    // The request carries the object pointer in its first 8 bytes and a 32-bit starting block at
    // offset 28, zero here for the start of the file.
    uint8_t in[32] = {};
    const uint64_t handle = reinterpret_cast<uintptr_t>(object);
    std::memcpy(in, &handle, 8);
    uint8_t out[256] = {};
    uint64_t returned = 0;
    ASSERT_EQ(vol.GetFileSystem()->IoControl(FSCTL_RETRIEVAL_POINTERS, in, sizeof in, out, sizeof out, &returned),
              api::OK);
    uint32_t count = 0;
    std::memcpy(&count, out, 4);
    ASSERT_GE(count, 1u);
    // The answer is an 8-byte header beginning with the count, then 8 bytes for each run: the file
    // block where it ends and the disk block where it starts. One run makes 16 bytes.
    EXPECT_EQ(returned, 8u + 8u * count);
    // Every run's first block holds the file's bytes at that position.
    const std::string& ref = img.ref.at(img.regular).data;
    std::ifstream dev(img.path, std::ios::binary);
    const uint32_t block = fsys->GetBlockSize();
    // The start of a run is not stored; it is the end of the run before it, or 0 for the first.
    uint32_t previous = 0;
    for (uint32_t i = 0; i < count; ++i) {
        uint32_t vcn = 0, lcn = 0;
        std::memcpy(&vcn, out + 8 + 8 * i, 4);
        std::memcpy(&lcn, out + 12 + 8 * i, 4);
        // The file has no holes, so this value must not appear as a disk block.
        ASSERT_NE(lcn, 0xFFFFFFFFu);
        std::string got(block, 0);
        dev.seekg(std::streamoff(uint64_t(lcn) * block));
        dev.read(got.data(), block);
        EXPECT_EQ(got, ref.substr(uint64_t(previous) * block, block)) << i;
        previous = vcn;
    }
    // The last end has to cover the whole file: with 4 KiB blocks, 512 blocks for the 2 MiB.
    EXPECT_EQ(uint64_t(previous) * block, ref.size());
    // How many runs there are depends on where the kernel put the data, so a single run is
    // accepted and this part left out.
    if (count > 1) {
        // From inside the second run only the runs after the first.
        uint32_t firstEnd = 0;
        std::memcpy(&firstEnd, out + 8, 4);
        // A run's end is the first block of the next run, so this request starts exactly at the
        // second one.
        std::memcpy(in + 28, &firstEnd, 4);
        uint8_t more[256] = {};
        ASSERT_EQ(vol.GetFileSystem()->IoControl(FSCTL_RETRIEVAL_POINTERS, in, sizeof in, more, sizeof more, &returned),
                  api::OK);
        uint32_t n = 0;
        std::memcpy(&n, more, 4);
        EXPECT_EQ(n, count - 1);
        // out + 16 skips the header and the first pair, leaving the pairs that the second answer
        // should repeat.
        EXPECT_EQ(std::memcmp(more + 8, out + 16, 8ull * n), 0);
    }
    // A 16-byte output holds one pair and says there may be more.
    std::memset(in + 28, 0, 4);
    uint8_t one[16] = {};
    EXPECT_EQ(vol.GetFileSystem()->IoControl(FSCTL_RETRIEVAL_POINTERS, in, sizeof in, one, sizeof one, &returned),
              api::ERR_MOREDATA);
    EXPECT_EQ(returned, 16u);
    EXPECT_EQ(std::memcmp(one, "\1\0\0\0", 4), 0);
    EXPECT_EQ(std::memcmp(one + 8, out + 8, 8), 0);
    object->Destroy();
    // An inline file answers no pairs.
    object = OpenPath("plain/attrs");
    ASSERT_NE(object, nullptr);
    const uint64_t h2 = reinterpret_cast<uintptr_t>(object);
    std::memcpy(in, &h2, 8);
    std::memset(in + 28, 0, 4);
    // Inline data lies in the tree and has no disk blocks of its own, so the call succeeds with a
    // count of zero.
    ASSERT_EQ(vol.GetFileSystem()->IoControl(FSCTL_RETRIEVAL_POINTERS, in, sizeof in, out, sizeof out, &returned),
              api::OK);
    std::memcpy(&count, out, 4);
    EXPECT_EQ(count, 0u);
    object->Destroy();
}

} // namespace

namespace {

// Makes an image with mkfs.btrfs and runs script on its loop mount ("@M" is
// replaced by the quoted mount point). Empty on success, else why the test skips.
// The kernel mounts go through one loop device the caller keeps: "mount -o
// loop" takes a new one each time, and a second mount right after an unmount
// could meet the first device still being let go of under a busy machine.
std::string MakeSubvolumeImage(const std::string& img, const std::string& mnt, std::string script,
                               testsupport::LoopDevice& loop) {
    if (!testsupport::HaveTool("mkfs.btrfs")) return "mkfs.btrfs (btrfs-progs) is not installed";
    fs::create_directories(mnt);
    if (!testsupport::MakeImage(img, 200 << 20)) return "cannot make the image file";
    if (testsupport::RunCommand("mkfs.btrfs -q " + testsupport::Quote(img)) != 0) return "mkfs.btrfs failed";
    // The caller owns the loop device, so it stays attached after this function returns and can be
    // mounted again.
    if (!loop.Attach(img)) return "no loop device here (needs root)";
    const std::string q = testsupport::Quote(mnt);
    if (testsupport::RunCommand("mount " + testsupport::Quote(loop.Path()) + " " + q) != 0)
        return "no btrfs mount here (needs the btrfs module)";
    // Moves on past the inserted path, so the search does not look at replaced text again.
    for (size_t at = 0; (at = script.find("@M", at)) != std::string::npos; at += q.size()) script.replace(at, 2, q);
    // set -e ends the script at the first failing command; otherwise the result would be that of
    // the final sync.
    const int rc = testsupport::RunCommand("sh -c " + testsupport::Quote("set -e; " + script + "; sync -f " + q) + " >/dev/null");
    // Unmounts before the result is judged, so a failed script does not leave the image mounted.
    testsupport::RunCommand("umount " + q);
    return rc == 0 ? "" : "the subvolume script failed";
}

// An image mounted through the mount loop as Btrfs; its memory is checked
// once the volume is gone.
struct MountedImage {
    explicit MountedImage(const std::string& img) : disk(img, 512) {}
    api::status_t Mount() {
        // Takes the services from a plain structure, where the fixture above goes through the
        // registry.
        vol.InitFrom(&mm, &services);
        api::IDeviceRWBlock* devices[1] = {&disk};
        uint64_t type = 0;
        return vol.Mount(devices, 1, FS_TYPE_BTRFS, &type, 0, nullptr);
    }
    Btrfs::CBtrFsFileSystem* Fs() { return static_cast<Btrfs::CBtrFsFileSystem*>(vol.GetFileSystem()); }
    // Call it after destroying the opened objects; pointers obtained through Fs() are invalid from
    // then on.
    void UnmountAndCheckMemory() {
        vol.Unmount();
        api::MemoryStats st{};
        ASSERT_EQ(mm.GetStats(&st), api::OK);
        EXPECT_EQ(st.currentBytes, 0u);
    }
    core::TMemMgr mm{nullptr, 0};
    core::StringManager sm{&mm, nullptr};
    core::TimeManager time;
    VORN::FsServices services{&mm, &sm, nullptr, nullptr, &time};
    testsupport::FileDisk disk;
    CVolume vol{};
};

// Returns sorted names, because directory order here need not match the kernel's. If the
// enumerator cannot be opened the result is empty and end keeps its value, so a caller can tell
// that from an empty directory.
std::vector<std::string> Names(CDir* dir, api::status_t* end = nullptr) {
    std::vector<std::string> out;
    CEntryNumerator* e = nullptr;
    if (dir->OpenEnumerator(&e, 0) != api::OK) return out;
    FSObjectInfo info{};
    api::status_t st;
    while ((st = dir->FindNext(e, &info)) == api::OK) {
        out.emplace_back(reinterpret_cast<const char*>(info.LongNameBytes()), info.longNameLength);
        std::memset(&info, 0, sizeof info);
    }
    if (end) *end = st;
    e->Destroy();
    std::sort(out.begin(), out.end());
    return out;
}

// A volume whose default subvolume is not tree 5 mounts that subvolume, as
// the kernel does.
TEST(BtrfsDefaultSubvolume, RootIsTheDefaultSubvolume) {
    testsupport::TempDir dir;
    const std::string img = dir / "d.img", mnt = dir / "mnt";
    const std::string q = testsupport::Quote(mnt);
    testsupport::LoopDevice loop;
    const std::string skip = MakeSubvolumeImage(
        img, mnt, "echo top > @M/top; btrfs subvolume create @M/dflt; echo inside > @M/dflt/inner; "
                  "btrfs subvolume set-default @M/dflt", loop);
    if (!skip.empty()) GTEST_SKIP() << skip;
    // The kernel's view of the default mount.
    ASSERT_EQ(testsupport::RunCommand("mount -o ro " + testsupport::Quote(loop.Path()) + " " + q), 0);
    std::vector<std::string> kernel;
    for (const auto& e : fs::directory_iterator(mnt)) kernel.push_back(e.path().filename().string());
    testsupport::RunCommand("umount " + q);
    // The kernel must be finished with the image before our reader opens it.
    loop.Detach();

    MountedImage m(img);
    {
        ASSERT_EQ(m.Mount(), api::OK);
        CDir* root = m.Fs()->GetRoot();
        std::sort(kernel.begin(), kernel.end());
        // Only "inner" may appear; "top" lies in tree 5, outside the default subvolume.
        EXPECT_EQ(Names(root), kernel);
        CFSObject* object = nullptr;
        ASSERT_EQ(root->Open(api::ENC_UTF8, "inner", 5, &object), api::OK);
        char buffer[16] = {};
        uint64_t at = 0, done = 0;
        ASSERT_EQ(static_cast<CFile*>(object)->Read(&at, &done, buffer, sizeof buffer), api::OK);
        // echo adds the newline, so seven bytes come back although 16 were asked for.
        EXPECT_EQ(std::string(buffer, done), "inside\n");
        // The first subvolume created gets tree number 256.
        EXPECT_EQ(object->GetId() >> 48, 256u);
        object->Destroy();
    }
    m.UnmountAndCheckMemory();
}

} // namespace

// With a default subvolume that is not the shadow subvolume (the first one of
// tree 5), the default's directories pair with the shadow's by name: a name
// that is a subvolume there leads into it. A subvolume entry that leads back
// into the default subvolume opens empty.
TEST(BtrfsDefaultSubvolume, ShadowPairingAndEntriesOfTheDefault) {
    testsupport::TempDir dir;
    const std::string img = dir / "s.img", mnt = dir / "mnt";
    testsupport::LoopDevice loop;
    // Trees are numbered in order of creation: sv1 is 256, sv1/inner is 257 and sv2 is 258. The
    // checks below use these numbers, so the order of the commands must stay.
    const std::string skip = MakeSubvolumeImage(
        img, mnt,
        "btrfs subvolume create @M/sv1; btrfs subvolume create @M/sv1/inner; echo deep > @M/sv1/inner/f; "
        "btrfs subvolume create @M/sv2; mkdir @M/sv2/inner; echo plain > @M/sv2/inner/p; mkdir @M/sv2/d; "
        "echo own > @M/sv2/d/own; btrfs subvolume set-default @M/sv2",
        loop);
    // Detached at once, because the kernel does not mount this image again.
    loop.Detach();
    if (!skip.empty()) GTEST_SKIP() << skip;
    MountedImage m(img);
    {
        ASSERT_EQ(m.Mount(), api::OK);
        auto* fsys = m.Fs();
        ASSERT_EQ(fsys->Btrfs()->DefaultTree()->Id(), 258u);
        ASSERT_EQ(fsys->Btrfs()->ShadowTree()->Id(), 256u);
        CDir* root = fsys->GetRoot();
        EXPECT_EQ(Names(root), (std::vector<std::string>{"d", "inner"}));
        // "inner" is a plain directory here but a subvolume in the shadow tree.
        CFSObject* object = nullptr;
        ASSERT_EQ(root->Open(api::ENC_UTF8, "inner", 5, &object), api::OK);
        EXPECT_EQ(object->GetId() >> 48, 257u);
        // Seeing "f" and not "p" proves that the shadow's subvolume was entered and not the
        // default's own directory of the same name.
        EXPECT_EQ(Names(static_cast<CDir*>(object)), std::vector<std::string>{"f"});
        object->Destroy();
        // A name only the default has stays in the default tree.
        ASSERT_EQ(root->Open(api::ENC_UTF8, "d", 1, &object), api::OK);
        EXPECT_EQ(object->GetId() >> 48, 258u);
        EXPECT_EQ(Names(static_cast<CDir*>(object)), std::vector<std::string>{"own"});
        object->Destroy();
        // Tree 5 by number: sv2 is the default subvolume and opens empty; sv1 does not.
        uint64_t id = (5ull << 48) | 256;
        ASSERT_EQ(fsys->OpenById(&id, 0, nullptr, &object), api::OK);
        auto* top = static_cast<CDir*>(object);
        EXPECT_EQ(Names(top), (std::vector<std::string>{"sv1", "sv2"}));
        CFSObject* sub = nullptr;
        ASSERT_EQ(top->Open(api::ENC_UTF8, "sv2", 3, &sub), api::OK);
        // The object still carries the number of sv2's top directory; only its contents are
        // hidden.
        EXPECT_EQ(sub->GetId(), (258ull << 48) | 256);
        api::status_t end = api::OK;
        EXPECT_TRUE(Names(static_cast<CDir*>(sub), &end).empty());
        // Tells a listing that ended regularly without entries from one that could not be opened,
        // which would leave end at OK.
        EXPECT_EQ(end, api::ERR_NOFILEEXISTS);
        sub->Destroy();
        ASSERT_EQ(top->Open(api::ENC_UTF8, "sv1", 3, &sub), api::OK);
        EXPECT_EQ(Names(static_cast<CDir*>(sub)), std::vector<std::string>{"inner"});
        sub->Destroy();
        object->Destroy();
    }
    m.UnmountAndCheckMemory();
}
