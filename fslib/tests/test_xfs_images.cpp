// XFS images made by mkfs.xfs and filled through the kernel (loop mount):
// every directory listing, file, symbolic link and extended attribute read
// through our reader equals the kernel's view of the same image, and the
// volume bitmap equals xfs_db's free-space listing.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include "fslib/volume.h"
#include "xfs_test_util.h"

namespace {

using namespace xfstest;
namespace fs = std::filesystem;

// Fills the buffer from a 32-bit xorshift generator, so the same size and seed always give the
// same bytes and no expected data has to be stored. The added 1 keeps seed 0 from giving a zero
// state, which the shifts could never leave.
std::vector<uint8_t> Pattern(uint64_t size, uint32_t seed) {
    std::vector<uint8_t> v(size);
    uint32_t x = seed * 2654435761u + 1;
    for (auto& b : v) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        b = uint8_t(x);
    }
    return v;
}

// A short write counts as a failure. The assertion returns from this helper only: the caller goes
// on with its next step, and the test is marked as failed.
void WriteAt(int fd, const std::vector<uint8_t>& data, off_t at) {
    ASSERT_EQ(::pwrite(fd, data.data(), data.size(), at), ssize_t(data.size()));
}

// Makes empty files, every seventh with a longer name, so entries of two lengths mix in one
// directory. A count of 5 gives entry-0-with-a-longer-name and entry-1 to entry-4.
void Touch(const std::string& dir, uint32_t count) {
    fs::create_directories(dir);
    for (uint32_t i = 0; i < count; ++i) {
        const std::string p = dir + "/entry-" + std::to_string(i) + (i % 7 ? "" : "-with-a-longer-name");
        int fd = ::open(p.c_str(), O_CREAT | O_WRONLY, 0644);
        ASSERT_GE(fd, 0);
        ::close(fd);
    }
}

// The name must carry its namespace prefix, such as "user." or "trusted.". The flags of 0 create
// the attribute or replace an existing one, and a symbolic link would get the attribute itself,
// not its target.
void SetAttr(const std::string& path, const std::string& name, const std::string& value) {
    ASSERT_EQ(::lsetxattr(path.c_str(), name.c_str(), value.data(), value.size(), 0), 0) << path << " " << name;
}

// What every image holds: directories of several forms, plain, sparse,
// unwritten and many-extent files, short and long links, attributes of
// every form.
void Populate(const std::string& root, uint32_t hugeDir) {
    Touch(root + "/d5", 5);
    Touch(root + "/d100", 100);
    Touch(root + "/d10000", 10000);
    // A count of 0 leaves the directory out altogether.
    if (hugeDir) Touch(root + "/dhuge", hugeDir);
    fs::create_directories(root + "/a/b/c");
    {
        // Each temporary stream closes at the end of its statement, so the content has reached the
        // kernel before the next step.
        std::ofstream(root + "/a/b/c/deep.txt") << "deep file\n";
        std::ofstream(root + "/small.txt") << "hello xfs";
        std::ofstream(root + "/empty");
        // The 123 odd bytes leave the last block partly filled, which checks that reading stops at
        // the file size and not at the block end.
        auto big = Pattern(3 * 1024 * 1024 + 123, 1);
        std::ofstream(root + "/big.bin", std::ios::binary).write(reinterpret_cast<char*>(big.data()), big.size());
    }
    int fd = ::open((root + "/sparse.bin").c_str(), O_CREAT | O_WRONLY, 0644);
    WriteAt(fd, Pattern(5000, 2), 0);
    // Starts at byte 10485860, inside a block, so the gap after byte 5000 must read as zeros up to
    // the middle of that block. The ftruncate below adds a second hole, from the end of this data
    // to 20 MiB.
    WriteAt(fd, Pattern(7000, 3), 10 * 1024 * 1024 + 100);
    ASSERT_EQ(::ftruncate(fd, 20 * 1024 * 1024), 0);
    ::close(fd);
    fd = ::open((root + "/unwritten.bin").c_str(), O_CREAT | O_WRONLY, 0600);
    // Reserves 1 MiB and sets the file size to it without writing. Except for the 4096 bytes
    // written at 512 KiB, the reader must return zeros here and not what the disk blocks hold.
    ASSERT_EQ(::fallocate(fd, 0, 0, 1024 * 1024), 0);
    WriteAt(fd, Pattern(4096, 4), 512 * 1024);
    ::close(fd);
    // Every other block written: hundreds of extents, a block-map tree.
    fd = ::open((root + "/frag.bin").c_str(), O_CREAT | O_WRONLY, 0644);
    // Writes the 600 even-numbered blocks, 0 to 1198. The hole after each one keeps neighbouring
    // extents from merging, and the seed changes per block, so a wrongly mapped block shows up as
    // different content.
    for (int i = 0; i < 1200; i += 2) WriteAt(fd, Pattern(4096, 100 + i), off_t(i) * 4096);
    ::fsync(fd);
    ::close(fd);
    // Every other file of a run removed: the free space is fragmented.
    fs::create_directories(root + "/holes");
    for (int i = 0; i < 300; ++i) {
        const std::string p = root + "/holes/h" + std::to_string(i);
        auto data = Pattern(8192, 1000 + i);
        std::ofstream(p, std::ios::binary).write(reinterpret_cast<char*>(data.data()), data.size());
    }
    {
        // This file system only: a global sync would flush every other test's images too.
        const int dirFd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY);
        ASSERT_GE(dirFd, 0);
        // XFS allocates blocks late, at write-back. Without this flush the files removed next
        // might never have owned disk blocks, and their removal would leave no holes.
        ASSERT_EQ(::syncfs(dirFd), 0);
        ::close(dirFd);
    }
    // Removes h0, h2 and so on up to h298. The 150 odd-numbered files stay and keep the freed
    // ranges apart.
    for (int i = 0; i < 300; i += 2) fs::remove(root + "/holes/h" + std::to_string(i));
    ASSERT_EQ(::symlink("small.txt", (root + "/short.lnk").c_str()), 0);
    // The target is 907 bytes long, too much for a 512-byte inode, so it has to be stored in a
    // block of its own. Neither link target needs to exist, because links are compared by their
    // text.
    const std::string longTarget = std::string(900, 'x') + "/target";
    ASSERT_EQ(::symlink(longTarget.c_str(), (root + "/long.lnk").c_str()), 0);
    // Comes after the content is written. CheckAgainstReference expects this mode to appear as the
    // read-only attribute flag.
    ASSERT_EQ(::chmod((root + "/small.txt").c_str(), 0444), 0);
    // These two names and the value "1" are repeated literally in CheckAgainstReference; change
    // them together.
    SetAttr(root + "/small.txt", "user.a", "1");
    SetAttr(root + "/small.txt", "trusted.b", "xy");
    std::ofstream(root + "/attr_leaf");
    for (int i = 0; i < 40; ++i) SetAttr(root + "/attr_leaf", "user.k" + std::to_string(i), std::string(40, char('a' + i % 26)));
    std::ofstream(root + "/attr_node");
    for (int i = 0; i < 1500; ++i)
        SetAttr(root + "/attr_node", "user.node-attribute-" + std::to_string(i), std::string(30 + i % 50, char('A' + i % 26)));
    std::ofstream(root + "/attr_remote");
    // 5000 bytes do not fit into one 4096-byte block, so the value cannot lie beside its name in
    // an attribute block. The short security.s on the same file covers a mix of both forms.
    auto remote = Pattern(5000, 9);
    SetAttr(root + "/attr_remote", "user.big", std::string(remote.begin(), remote.end()));
    SetAttr(root + "/attr_remote", "security.s", "sec");
    SetAttr(root + "/d5", "user.ondir", "dir value");
}

// The length comes from longNameLength; no terminating zero is relied on.
std::string Utf8Name(VORN::FSObjectInfo& info) {
    return std::string(reinterpret_cast<char*>(info.LongNameBytes()), info.longNameLength);
}

// Reads the attributes through the kernel into a map, so the order in which names are listed does
// not matter when it is compared with OurAttrs. A file without attributes gives an empty map.
std::map<std::string, std::string> KernelAttrs(const std::string& path) {
    std::map<std::string, std::string> out;
    // Buffers of the sizes the kernel gives: one of the largest possible size
    // per call cost more than the comparison itself.
    const ssize_t listed = ::llistxattr(path.c_str(), nullptr, 0);
    if (listed <= 0) return out;
    std::vector<char> names(size_t(listed) + 1);
    const ssize_t n = ::llistxattr(path.c_str(), names.data(), names.size());
    // Names are packed one after another, each ended by a zero byte. For "user.a" and "trusted.b"
    // the position goes 0, 7, 17 and the loop ends at the listed length.
    for (ssize_t at = 0; n > 0 && at < n; at += ssize_t(std::strlen(names.data() + at)) + 1) {
        std::string name = names.data() + at;
        const ssize_t size = ::lgetxattr(path.c_str(), name.c_str(), nullptr, 0);
        // The extra byte matters for empty values: a size of 0 would make lgetxattr a mere size
        // query.
        std::vector<char> value(size_t(size > 0 ? size : 0) + 1);
        ssize_t v = ::lgetxattr(path.c_str(), name.c_str(), value.data(), value.size());
        if (v >= 0) out[name] = std::string(value.data(), size_t(v));
    }
    return out;
}

// Counterpart of KernelAttrs for our reader. It also checks the two-step protocol: a call without
// a buffer reports the size needed, and a second call with a large enough buffer fetches the data.
std::map<std::string, std::string> OurAttrs(VORN::CFSObject* obj) {
    std::map<std::string, std::string> out;
    uint64_t used = 0;
    api::status_t st = obj->ListEa(nullptr, 0, &used);
    // An object without attributes is reported by status, not by an empty list; the empty map
    // matches what KernelAttrs returns for it.
    if (st == api::ERR_NOFILEEXISTS) return out;
    EXPECT_EQ(st, api::ERR_MOREDATA);
    std::vector<char> names(used + 1);
    EXPECT_EQ(obj->ListEa(names.data(), names.size(), &used), api::OK);
    for (uint64_t at = 0; at < used; at += std::strlen(names.data() + at) + 1) {
        std::string name = names.data() + at;
        uint64_t size = 0;
        const api::status_t probe = obj->GetEa(name.data(), name.size(), nullptr, 0, &size);
        // Only a value with content can overflow the zero-length buffer, so an empty value must
        // already succeed in the probe.
        EXPECT_EQ(probe, size ? api::ERR_MOREDATA : api::OK) << name;
        std::vector<char> value(size + 1);
        EXPECT_EQ(obj->GetEa(name.data(), name.size(), value.data(), value.size(), &size), api::OK) << name;
        out[name] = std::string(value.data(), size);
    }
    return out;
}

std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    // For an empty file this inserts nothing and sets the stream's fail bit, yet str() still
    // returns the empty string wanted.
    ss << in.rdbuf();
    return ss.str();
}

// Compares one directory recursively; counts what was compared.
void CompareDir(VORN::CDir* dir, const std::string& kernel, bool kernelView, uint64_t* objects) {
    std::set<std::string> ours, theirs;
    VORN::CEntryNumerator* en = nullptr;
    ASSERT_EQ(dir->OpenEnumerator(&en, 0), api::OK) << kernel;
    VORN::FSObjectInfo info{};
    std::map<std::string, VORN::FSObjectInfo> infos;
    api::status_t st;
    // The loop stops at the first status other than OK, which is checked below: only
    // ERR_NOFILEEXISTS means the listing reached its end, and any other status is a read error.
    while ((st = dir->FindNext(en, &info)) == api::OK) {
        const std::string name = Utf8Name(info);
        EXPECT_TRUE(ours.insert(name).second) << "listed twice: " << kernel << "/" << name;
        // Keeps a copy per name, since info is overwritten by the next call and the entries are
        // checked later in the order of the kernel's names.
        infos[name] = info;
    }
    en->Destroy();
    EXPECT_EQ(st, api::ERR_NOFILEEXISTS) << kernel;
    // Block and larger directories list "." and ".."; short-form ones do not.
    if (ours.size() > 40) {
        EXPECT_EQ(ours.count("."), 1u) << kernel;
        EXPECT_EQ(ours.count(".."), 1u) << kernel;
    }
    // The directory iterator on the kernel side leaves these two out, so they must go before the
    // sets are compared.
    ours.erase(".");
    ours.erase("..");
    for (const auto& e : fs::directory_iterator(kernel)) theirs.insert(e.path().filename().string());
    // Stops this directory on a mismatch. Going on would let infos[name] create a blank entry for
    // a name we did not list and bury the real error under follow-up failures.
    ASSERT_EQ(ours, theirs) << kernel;
    for (const std::string& name : theirs) {
        const std::string path = kernel + "/" + name;
        struct stat sb {};
        ASSERT_EQ(::lstat(path.c_str(), &sb), 0);
        VORN::FSObjectInfo& i = infos[name];
        // Counts directories, links and files alike, including files whose content is later left
        // out by sampling.
        ++*objects;
        EXPECT_EQ(i.mode, sb.st_mode) << path;
        // A directory's size depends on the file system that holds it, so against a source tree it
        // says nothing; it is compared only in the kernel view below.
        if (!S_ISDIR(sb.st_mode)) {
            EXPECT_EQ(i.dataSize, uint64_t(sb.st_size)) << path;
        }
        // Inode numbers, owners and times can match only when the reference is a mount of the same
        // image. A source tree has its own.
        if (kernelView) {
            EXPECT_EQ(i.id, sb.st_ino) << path;
            EXPECT_EQ(i.owner, sb.st_uid) << path;
            EXPECT_EQ(i.dataSize, uint64_t(sb.st_size)) << path;
            // Built from whole seconds at ten million units each plus a fixed offset, so one
            // second gives 116444736010000000. The nanoseconds are left out, so writeTime must
            // carry no fraction of a second to match.
            EXPECT_EQ(i.writeTime, uint64_t(sb.st_mtim.tv_sec) * 10000000ull + 116444736000000000ull) << path;
        }
        if (S_ISLNK(sb.st_mode)) {
            std::vector<char> target(4096);
            ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
            char buf[4096];
            uint64_t len = 0;
            ASSERT_EQ(dir->ReadLinkByName(api::ENC_UTF8, name.data(), name.size(), buf, sizeof(buf), &len), api::OK)
                << path;
            // readlink adds no terminating zero, so both sides are built from their returned
            // lengths.
            EXPECT_EQ(std::string(buf, len), std::string(target.data(), size_t(n))) << path;
            continue;
        }
        if (S_ISDIR(sb.st_mode)) {
            VORN::CDir* child = nullptr;
            ASSERT_EQ(dir->OpenDir(api::ENC_UTF8, name.data(), name.size(), &child), api::OK) << path;
            if (kernelView) {
                EXPECT_EQ(OurAttrs(child), KernelAttrs(path)) << path;
            }
            // An assertion that fails inside the recursion leaves only that level; this level
            // still closes the child and goes on with the next name.
            CompareDir(child, path, kernelView, objects);
            EXPECT_EQ(dir->CloseDir(child), api::OK);
            continue;
        }
        // Look-ups in large directories are checked on a sample.
        if (theirs.size() > 200 && std::hash<std::string>{}(name) % 97 != 0) continue;
        VORN::CFile* file = nullptr;
        ASSERT_EQ(dir->OpenFile(api::ENC_UTF8, name.data(), name.size(), &file), api::OK) << path;
        const std::string expected = ReadAll(path);
        std::string got(expected.size(), '\0');
        uint64_t off = 0, n = 0;
        // For an empty file nothing is read and n stays 0, which is the expected size.
        if (!got.empty()) {
            EXPECT_EQ(file->Read(&off, &n, got.data(), got.size()), api::OK) << path;
        }
        EXPECT_EQ(n, expected.size()) << path;
        // Compared as a plain condition, so that a mismatch prints the path and not megabytes of
        // binary content.
        EXPECT_TRUE(got == expected) << "content differs: " << path;
        if (kernelView) {
            EXPECT_EQ(OurAttrs(file), KernelAttrs(path)) << path;
        }
        EXPECT_EQ(dir->CloseFile(file), api::OK);
    }
}

// What the builders hand to the checks. It owns the temporary directory in which path and
// reference lie, so it must outlive every use of them.
struct Image {
    std::unique_ptr<testsupport::TempDir> dir;
    std::string path;
    std::string reference; // the directory our reading is compared with
    // True when the reference is a mount of this very image, which makes inode numbers, owners,
    // times, directory sizes and attributes comparable.
    bool kernelView = false;
    // Empty when the image is usable, otherwise the reason for skipping. Test it first: the other
    // fields may be unset.
    std::string skip;
};

// Filled through a kernel loop mount; the reference is the kernel's read-only view.
Image BuildMounted(const std::string& options, uint32_t hugeDir) {
    Image img;
    img.skip = ImageToolsMissing();
    if (!img.skip.empty()) return img;
    img.dir = std::make_unique<testsupport::TempDir>();
    img.path = *img.dir / "xfs.img";
    // Only a name at this point; CheckAgainstReference mounts the image there.
    img.reference = *img.dir / "ro";
    img.kernelView = true;
    if (!MakeImage(img.path, options)) {
        img.skip = "mkfs.xfs " + options + " failed";
        return img;
    }
    LoopMount m(img.path, *img.dir / "mnt", false);
    if (!m.Ok()) {
        img.skip = "the kernel does not mount this XFS image (loop devices or XFS support missing)";
        return img;
    }
    Populate(*img.dir / "mnt", hugeDir);
    // Unmounting brings everything still held in memory to the image file, which our reader later
    // opens directly, without going through the kernel.
    m.Unmount();
    return img;
}

// Writes one protofile line per entry: name, type and mode, owner and group 0, then the link
// target or the file to copy from. A directory is followed by its own entries and a closing "$".
// Fields are separated by blanks, so names and paths must contain none.
void WriteProto(std::ostream& out, const std::string& dir) {
    for (const auto& e : fs::directory_iterator(dir)) {
        const std::string name = e.path().filename().string();
        struct stat sb {};
        ::lstat(e.path().c_str(), &sb);
        char perms[8];
        // The mask leaves at most three octal digits, so mode 0644 becomes "644" and the line
        // reads "---644" for a file or "d--644" for a directory.
        std::snprintf(perms, sizeof(perms), "%03o", unsigned(sb.st_mode & 0777));
        if (S_ISLNK(sb.st_mode)) {
            out << name << " l--" << perms << " 0 0 " << fs::read_symlink(e.path()).string() << "\n";
        } else if (S_ISDIR(sb.st_mode)) {
            out << name << " d--" << perms << " 0 0\n";
            WriteProto(out, e.path().string());
            out << "$\n";
        } else {
            out << name << " ---" << perms << " 0 0 " << e.path().string() << "\n";
        }
    }
}

// Filled by mkfs.xfs from a protofile (no mount needed); the reference is
// the source tree (no attributes: protofiles carry none).
Image BuildFromProto(const std::string& options, bool remoteLink) {
    Image img;
    if (!testsupport::HaveTool("mkfs.xfs")) {
        img.skip = "mkfs.xfs (xfsprogs) is not installed";
        return img;
    }
    img.dir = std::make_unique<testsupport::TempDir>();
    img.path = *img.dir / "xfs.img";
    img.reference = *img.dir / "src";
    fs::create_directories(img.reference);
    Touch(img.reference + "/d5", 5);
    Touch(img.reference + "/d100", 100);
    Touch(img.reference + "/d10000", 10000);
    fs::create_directories(img.reference + "/a/b/c");
    std::ofstream(img.reference + "/a/b/c/deep.txt") << "deep file\n";
    std::ofstream(img.reference + "/small.txt") << "hello xfs";
    auto big = Pattern(3 * 1024 * 1024 + 123, 1);
    std::ofstream(img.reference + "/big.bin", std::ios::binary).write(reinterpret_cast<char*>(big.data()), big.size());
    (void)::symlink("small.txt", (img.reference + "/short.lnk").c_str());
    // mkfs.xfs 6.1 writes version-5 remote links from protofiles without
    // their block header (xfs_repair flags them), so those come from the kernel only.
    if (remoteLink) (void)::symlink((std::string(900, 'y') + "/t").c_str(), (img.reference + "/long.lnk").c_str());
    // Lies beside the source tree, not in it, so that it does not become an entry of the image.
    const std::string proto = *img.dir / "proto";
    {
        std::ofstream out(proto);
        // The head of the protofile: the boot file name, a line with two sizes, and the root
        // directory, whose entries WriteProto then adds.
        out << "/dev/null\n0 0\nd--755 0 0\n";
        WriteProto(out, img.reference);
        out << "$\n$\n";
    }
    // The shell's && makes a failure of either command a non-zero result, which turns into a skip
    // reason instead of a test failure.
    if (RunCommand("truncate -s 320M " + Quote(img.path) + " && mkfs.xfs -q -f " + options + " -p " + Quote(proto) +
                   " " + Quote(img.path)) != 0)
        img.skip = "mkfs.xfs " + options + " with a protofile failed";
    return img;
}

// Runs the whole comparison for one image. The skip macros return from this function only, so the
// tests call it as their last statement.
void CheckAgainstReference(const Image& img, uint8_t version, uint64_t minObjects) {
    if (!img.skip.empty()) GTEST_SKIP() << img.skip;
    if (!testsupport::HaveTool("xfs_repair")) GTEST_SKIP() << "xfs_repair (xfsprogs) is not installed";
    std::unique_ptr<LoopMount> ro;
    if (img.kernelView) {
        // The mount must be in place before CompareDir lists the reference, and it stays until the
        // comparison is done.
        ro = std::make_unique<LoopMount>(img.path, img.reference, true);
        ASSERT_TRUE(ro->Ok());
    }
    FileDevice dev(img.path);
    Mounted v(&dev);
    ASSERT_EQ(v.status, api::OK);
    uint8_t major = 0, minor = 0;
    static_cast<VORN::CUnixFileSystem*>(v.fs)->GetVersion(&major, &minor);
    EXPECT_EQ(major, version);
    EXPECT_STREQ(v.fs->GetFsName(), "xfs");
    uint64_t objects = 0;
    CompareDir(v.fs->GetRoot(), img.reference, img.kernelView, &objects);
    // Guards against a comparison that passes because both sides were almost empty.
    EXPECT_GT(objects, minObjects);
    if (img.kernelView) {
        // The edges of attribute requests on the short-form pair user.a, trusted.b.
        VORN::CFile* file = nullptr;
        ASSERT_EQ(v.fs->GetRoot()->OpenFile(api::ENC_UTF8, "small.txt", 9, &file), api::OK);
        char buf[64];
        uint64_t n = 0;
        EXPECT_EQ(file->ListEa(buf, sizeof(buf), &n), api::OK);
        // Both names with their zero bytes: 6 + 1 + 9 + 1 = 17.
        EXPECT_EQ(n, 17u);
        EXPECT_EQ(std::string(buf, n), std::string("user.a\0trusted.b\0", 17));
        // A buffer that is too small still gets the full size reported, so a caller can allocate
        // and retry.
        EXPECT_EQ(file->ListEa(buf, 5, &n), api::ERR_MOREDATA);
        EXPECT_EQ(n, 17u);
        // The name "a" exists, but under "user."; the look-up must compare the namespace as well
        // as the rest of the name.
        EXPECT_EQ(file->GetEa("trusted.a", 9, buf, sizeof(buf), &n), api::ERR_NOFILEEXISTS);
        // A name without a namespace, and below a namespace without a name, are malformed requests
        // and not merely absent attributes.
        EXPECT_EQ(file->GetEa("nodot", 5, buf, sizeof(buf), &n), api::ERR_INVALIDARG);
        EXPECT_EQ(file->GetEa("user.", 5, buf, sizeof(buf), &n), api::ERR_INVALIDARG);
        EXPECT_EQ(file->GetEa("user.a", 6, buf, sizeof(buf), &n), api::OK);
        EXPECT_EQ(std::string(buf, n), "1");
        VORN::FSObjectInfo info{};
        ASSERT_EQ(file->GetInfo(&info), api::OK);
        EXPECT_EQ(info.attributes, VORN::FS_ATTR_POSIX_VALID | VORN::FS_ATTR_READONLY | VORN::FS_ATTR_XATTRS);
        EXPECT_EQ(info.linkCount, 1u);
        // Populate writes this file but does not read it, and the later mount is read-only, so the
        // access time is still the one set at creation.
        EXPECT_EQ(info.creationTime, info.accessTime);
        EXPECT_EQ(v.fs->GetRoot()->CloseFile(file), api::OK);
        ASSERT_EQ(v.fs->GetRoot()->OpenFile(api::ENC_UTF8, "empty", 5, &file), api::OK);
        EXPECT_EQ(file->ListEa(buf, sizeof(buf), &n), api::ERR_NOFILEEXISTS);
        EXPECT_EQ(n, 0u);
        EXPECT_EQ(v.fs->GetRoot()->CloseFile(file), api::OK);
    }
    // Mounting, listing and reading must all have left the device unwritten.
    EXPECT_EQ(dev.writes, 0u);
    if (ro) ro->Unmount();
    // Runs after the unmount, as xfs_repair does not work on a mounted file system. With -n it
    // only checks and changes nothing.
    EXPECT_EQ(RunCommand("xfs_repair -n " + Quote(img.path)), 0) << "the image itself is not clean";
}

TEST(XfsImages, Version5MatchesTheKernel) {
    // The share of space allowed for inodes is raised because 200000 files at 512 bytes per inode
    // take about 100 MB for inodes alone. The minimum count equals the huge directory's size, so
    // that directory must have been compared in full.
    static Image img = BuildMounted("-m bigtime=0 -i maxpct=75", 200000);
    CheckAgainstReference(img, 5, 200000);
}

TEST(XfsImages, Version4MatchesItsProtofile) {
    // crc=0 selects the version 4 format, where the long link can come from the protofile too.
    static Image img = BuildFromProto("-m crc=0", true);
    CheckAgainstReference(img, 4, 10000);
}

TEST(XfsImages, Version5ProtofileMatches) {
    static Image img = BuildFromProto("-m bigtime=0", false);
    CheckAgainstReference(img, 5, 10000);
}

// Directory blocks of four file-system blocks each.
TEST(XfsImages, LargeDirectoryBlocksMatchTheirProtofile) {
    static Image img = BuildFromProto("-m bigtime=0 -n size=16384", false);
    CheckAgainstReference(img, 5, 10000);
}

// The free extents of every group's by-block tree, as xfs_db prints them.
bool XfsDbFreeExtents(const std::string& image, uint32_t groups, std::vector<std::tuple<uint64_t, uint64_t, uint64_t>>* out) {
    for (uint32_t ag = 0; ag < groups; ++ag) {
        std::string text;
        if (RunCommand("xfs_db -r -c 'agf " + std::to_string(ag) + "' -c 'addr bnoroot' -c 'p level recs' " +
                           Quote(image),
                       &text) != 0)
            return false;
        if (text.find("level = 0") == std::string::npos) return false; // only single-leaf trees are parsed
        // Tries every opening bracket, but only a pair of numbers is taken: a heading such as
        // "recs[1-5] = [startblock,blockcount]" fails the scan at both brackets. The starts are
        // relative to their group.
        for (size_t at = text.find('['); at != std::string::npos; at = text.find('[', at + 1)) {
            unsigned long long start, count;
            if (std::sscanf(text.c_str() + at, "[%llu,%llu]", &start, &count) == 2) out->emplace_back(ag, start, count);
        }
    }
    return true;
}

TEST(XfsImagesBitmap, EqualsTheFreeSpaceTrees) {
    static Image img = BuildMounted("-m bigtime=0", 0);
    if (!img.skip.empty()) GTEST_SKIP() << img.skip;
    if (!testsupport::HaveTool("xfs_db")) GTEST_SKIP() << "xfs_db is not installed";
    FileDevice dev(img.path);
    Mounted v(&dev);
    ASSERT_EQ(v.status, api::OK);
    auto* sb = static_cast<VORN::Xfs::CXfsSuperBlock*>(static_cast<VORN::CUnixFileSystem*>(v.fs)->GetSuperBlock());
    const uint64_t dblocks = sb->GetTotalBlocks(), agblocks = sb->BlocksPerGroup();
    std::vector<std::tuple<uint64_t, uint64_t, uint64_t>> free;
    ASSERT_TRUE(XfsDbFreeExtents(img.path, sb->GroupCount(), &free));
    ASSERT_GT(free.size(), 100u); // the removed files left many holes
    // Starts with every block marked as used; a set bit means used, also for the padding bits of
    // the last byte.
    std::vector<uint8_t> expected((dblocks + 7) / 8, 0xFF);
    // Clears one bit per free block. With 20480 blocks per group, an extent at block 10 of group 1
    // with length 2 clears blocks 20490 and 20491, which are bits 2 and 3 of byte 2561.
    for (auto [ag, start, len] : free)
        for (uint64_t b = ag * agblocks + start; b < ag * agblocks + start + len && b < dblocks; ++b)
            expected[b / 8] &= uint8_t(~(1u << (b % 8)));
    // The 16 extra zero bytes lie past the end of the volume; the reader has to set them, which
    // the loop below checks.
    std::vector<uint8_t> ours(expected.size() + 16, 0);
    // Two windows, the second starting inside the volume.
    const uint64_t third = expected.size() / 3 + 5;
    ASSERT_EQ(sb->ReadVolumeBitmap(0, ours.data(), third), api::OK);
    ASSERT_EQ(sb->ReadVolumeBitmap(third, ours.data() + third, ours.size() - third), api::OK);
    for (uint64_t b = dblocks; b < ours.size() * 8; ++b) ASSERT_TRUE(ours[b / 8] & (1u << (b % 8))) << b;
    ours.resize(expected.size());
    uint64_t differ = 0;
    // Counts differing bytes, so a failure prints one number and not two whole bitmaps.
    for (size_t i = 0; i < ours.size(); ++i) differ += ours[i] != expected[i];
    EXPECT_EQ(differ, 0u);
}

TEST(XfsImages, TheMountLoopFindsXfs) {
    EXPECT_EQ(VORN::GetFsFactory(VORN::FS_TYPE_XFS), &VORN::CreateXfsFileSystem);
}

} // namespace
