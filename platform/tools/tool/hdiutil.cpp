// Stand-in of the disk-image tool. "convert -format UDRW|UDZO -o dst
// -puppetstrings src" copies an image (raw, or one this tool compressed) to a
// new raw sparse image (UDRW) or to a compressed image in the project's own
// image library (UDZO: a stream-optimised VMDK), printing "PERCENT:" lines
// ("PERCENT:-1" first: the length is not known yet). "resize -size N
// -growonly img" lengthens the file; the file system inside keeps its size.
// "attach -mount required -mountpoint M -noverify -noautoopen img" puts a raw
// image on a loop device and mounts it at M; "detach M" undoes that.
#include <blkid/blkid.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>
#include "api/interface.h"
#include "arc/compress.h"
#include "core/fileio.h"
#include "core/memmgr.h"
#include "core/log.h"
#include "core/strings.h"
#include "diraduru/im.h"
#include "platform/tools/mounttable.h"
#include "platform/tools/loopdev.h"

namespace {

// The step in which convert reads, tests for zeros and writes; holes are skipped in whole steps of
// this size.
constexpr uint64_t kChunk = 1 << 20;

// Returns 1, so callers can use it directly as the exit status or as the failure value of rc.
int fail(const char* what, int err = 0) {
    if (err) std::fprintf(stderr, "hdiutil: %s: %s\n", what, std::strerror(err));
    else std::fprintf(stderr, "hdiutil: %s\n", what);
    return 1;
}

// Takes plain bytes or a single lower-case suffix in binary units: "2g" gives 2147483648, while
// "2G" and "2gb" are refused. The digit test keeps signs and blanks from std::stoull, and the
// division test refuses products beyond 64 bits.
bool parseSize(const std::string& text, uint64_t& out) {
    if (text.empty() || !isdigit(static_cast<unsigned char>(text[0]))) return false;
    size_t used = 0;
    unsigned long long v = std::stoull(text, &used);
    uint64_t unit = 1;
    std::string suffix = text.substr(used);
    if (suffix == "k") unit = 1ull << 10;
    else if (suffix == "m") unit = 1ull << 20;
    else if (suffix == "g") unit = 1ull << 30;
    else if (suffix == "t") unit = 1ull << 40;
    else if (!suffix.empty()) return false;
    if (v > UINT64_MAX / unit) return false;
    out = v * unit;
    return true;
}

// The image library with the services it needs for this process.
struct Library {
    // Members are built in this order and destroyed in reverse. The memory manager comes first
    // because the registry and the string manager are created with it.
    core::TMemMgr mm{nullptr, 0};
    api::UInterface* registry = api::CreateUInterface(&mm);
    // These two stay null when their factory fails, which the destructor allows for.
    api::IFileIo* io = nullptr;
    api::ICompressFactory* codecs = nullptr;
    diraduru::ImInterfaces services{};
    core::StringManager sm{&mm, nullptr};
    core::TLog log{"hdiutil", 0}; // silent: the tool reports by exit status
    Library() {
        (void)registry->SetInterface(api::IID_MEMORY_MANAGER, static_cast<api::IMemoryManager*>(&mm));
        (void)registry->SetInterface(api::IID_STRING_MANAGER, static_cast<api::IStringManager*>(&sm));
        // Created after the memory and string managers are registered, since it is given the
        // registry to work with.
        if (core::CreateFileIo(registry, &io) == api::OK) (void)registry->SetInterface(api::IID_FILE_IO, io);
        if (arc::CreateCompressFactory(&log, &mm, &codecs) == api::OK)
            (void)registry->SetInterface(api::IID_COMPRESS_FACTORY, codecs);
        // Filled last because it copies the pointers: set earlier, it would keep io and codecs as
        // null.
        services = diraduru::ImInterfaces{&mm, &log, io, codecs, nullptr, registry};
    }
    // The factories are released before the registry goes; the memory manager and the log, being
    // members, outlive this body.
    ~Library() {
        if (codecs) codecs->Release();
        if (io) io->Release();
        registry->Destroy();
    }
};

// The magic of the compressed images this tool writes.
bool hasSparseMagic(const std::string& path) {
    // A file shorter than four bytes, or one that cannot be opened, counts as having no magic.
    char magic[4] = {};
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    bool yes = pread(fd, magic, 4, 0) == 4 && std::memcmp(magic, "KDMV", 4) == 0;
    close(fd);
    return yes;
}

// A source to read: an image of the library, or the raw file.
class Source {
public:
    // Tries the image library only for files with the magic and otherwise opens the file raw.
    // Failure is not thrown; it shows as ok() being false.
    Source(Library& lib, const std::string& path) {
        if (hasSparseMagic(path) && diraduru::OpenVirtualDisk(&lib.services, diraduru::IM_VENDOR_VMDK, path.c_str(),
                                      diraduru::IM_OPEN_READONLY, nullptr, 0, &image_) == api::OK) {
            // Starts zeroed, so if GetInfo fills nothing in, the size stays 0 and ok() refuses the
            // source.
            diraduru::ImDiskInfo info{};
            image_->GetInfo(&info);
            size_ = info.totalSectors * info.sectorSize;
            return;
        }
        // The other methods choose between image and raw file by this pointer, so it must be null
        // on the raw path.
        image_ = nullptr;
        fd_ = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        struct stat st;
        // Anything but a regular file keeps size 0 and is refused by ok().
        if (fd_ >= 0 && fstat(fd_, &st) == 0 && S_ISREG(st.st_mode)) size_ = uint64_t(st.st_size);
    }
    ~Source() {
        if (image_) (void)image_->Close();
        if (fd_ >= 0) close(fd_);
    }
    // An empty source is refused as well as one that did not open.
    bool ok() const { return (image_ || fd_ >= 0) && size_ > 0; }
    uint64_t size() const { return size_; }
    // The start of the next data at or after at in a raw sparse file (the
    // end when only a hole follows); for images the end of an unallocated run.
    uint64_t nextData(uint64_t at) const {
        if (image_) {
            uint64_t run = 0;
            uint32_t allocated = 1;
            // The library counts in 512-byte sectors here. On an error, an allocated run or a run
            // of 0 the answer is at itself, so the range is read rather than skipped.
            if (image_->GetAllocation(at / 512, (size_ - at) / 512, 0, &run, &allocated) != api::OK || allocated ||
                run == 0)
                return at;
            // Limited to the size, so a run cannot lead past the end.
            return std::min(size_, at + run * 512);
        }
        // Moves the file position, which does no harm because read uses pread with its own offset.
        off_t d = lseek(fd_, off_t(at), SEEK_DATA);
        // ENXIO means that no data follows. Any other error, such as a file system that cannot
        // seek for data, makes the range count as data.
        return d < 0 ? (errno == ENXIO ? size_ : at) : uint64_t(d);
    }
    // Succeeds only when the full length arrives, so the caller must not ask for bytes past
    // size().
    bool read(uint64_t at, void* buffer, uint64_t length) {
        if (image_) {
            uint64_t got = 0;
            return image_->Read(at, buffer, length, &got, 0) == api::OK && got == length;
        }
        return pread(fd_, buffer, length, off_t(at)) == ssize_t(length);
    }

private:
    diraduru::ImageDisk* image_ = nullptr;
    int fd_ = -1;
    uint64_t size_ = 0;
};

bool allZero(const std::vector<char>& b, size_t n) {
    for (size_t i = 0; i < n; ++i)
        if (b[i]) return false;
    return true;
}

// Flushed line by line, because output to a pipe is otherwise held back and a program following
// the progress would see nothing until the end.
void percent(double p) {
    std::printf("PERCENT:%.6f\n", p);
    std::fflush(stdout);
}

// Copies the source in kChunk steps, leaving out holes and chunks of zeros. Exactly one target is
// in use: out for UDZO, fd for UDRW. The first failure sets rc, which ends the loop and has the
// target removed.
int convert(int argc, char** argv) {
    if (argc != 8 || std::string(argv[2]) != "-format" || std::string(argv[4]) != "-o" ||
        std::string(argv[6]) != "-puppetstrings")
        return fail("usage: hdiutil convert -format UDRW|UDZO -o dst -puppetstrings src");
    std::string format = argv[3], dst = argv[5], src = argv[7];
    if (format != "UDRW" && format != "UDZO") return fail("unsupported format");
    percent(-1);
    // Must be declared before the source, so that it is destroyed after the image that uses its
    // services.
    Library lib;
    Source in(lib, src);
    if (!in.ok()) return fail("cannot read the source image");
    // Rounded up to whole sectors: 1000 bytes become 1024. The reads below stay limited to
    // in.size().
    const uint64_t size = (in.size() + 511) / 512 * 512;
    std::vector<char> buf(kChunk);
    diraduru::ImageDisk* out = nullptr;
    int fd = -1;
    if (format == "UDRW") {
        // O_EXCL with O_CREAT refuses a target that already exists instead of overwriting it.
        fd = open(dst.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd < 0) return fail(dst.c_str(), errno);
        // Gives the file its full length as one hole, so skipped chunks read back as zeros.
        if (ftruncate(fd, off_t(size)) != 0) return fail(dst.c_str(), errno);
    } else {
        struct stat st;
        // lstat does not follow links, so a dangling symbolic link also counts as an existing
        // target.
        if (lstat(dst.c_str(), &st) == 0) return fail(dst.c_str(), EEXIST);
        diraduru::ImCreateParams p{};
        p.sizeInSectors = size / 512;
        const uint32_t streamOptimized = diraduru::IM_VMDK_STREAM_OPTIMIZED, createTypeGiven = 0x8;
        std::memcpy(p.format + 0, &streamOptimized, 4);  // create type
        std::memcpy(p.format + 92, &createTypeGiven, 4); // fields present
        if (diraduru::CreateVirtualDisk(&lib.services, dst.c_str(), nullptr, 0, diraduru::IM_VENDOR_VMDK, 0, &p,
                                        nullptr, &out) != api::OK ||
            out->LoadMetadata() != api::OK)
            return fail("cannot create the compressed image");
    }
    int rc = 0;
    for (uint64_t at = 0; at < size && rc == 0; at += kChunk) {
        // Rounding down keeps at a multiple of kChunk and loses no data: with the next data at 5.5
        // MiB the copy goes on at 5 MiB.
        uint64_t data = in.nextData(at) / kChunk * kChunk;
        if (data > at) { // holes stay holes
            at = data;
            // Reached when only a hole is left and the size is a multiple of kChunk. With 10.5
            // MiB, at becomes 10 MiB and the last half is read as zeros and not written.
            if (at >= size) break;
        }
        size_t n = size_t(std::min<uint64_t>(kChunk, size - at));
        // Clears the previous chunk, so the padding after an odd-sized source's last byte is zero.
        std::memset(buf.data(), 0, n);
        // in.size() - at cannot wrap: at is a multiple of 512 below the rounded size and therefore
        // below the real one.
        if (!in.read(at, buf.data(), std::min<uint64_t>(n, in.size() - at))) rc = fail("read error");
        else if (!allZero(buf, n)) {
            uint64_t got = 0;
            bool written = out ? out->Write(at, buf.data(), n, &got, 0) == api::OK
                               : pwrite(fd, buf.data(), n, off_t(at)) == ssize_t(n);
            if (!written) rc = fail("write error");
        }
        percent(100.0 * double(at + n) / double(size));
    }
    // Needed when the source ends in a hole, as the loop then stops without reporting the end.
    if (rc == 0) percent(100);
    if (out) {
        // The metadata is saved only after a complete copy, but the image is closed either way. A
        // close error is reported only if nothing failed before.
        if (rc == 0 && out->SaveMetadata() != api::OK) rc = fail("cannot finish the compressed image");
        if (out->Close() != api::OK && rc == 0) rc = fail("cannot close the compressed image");
    }
    if (fd >= 0 && (fsync(fd) != 0 || close(fd) != 0) && rc == 0) rc = fail(dst.c_str(), errno);
    // A failed conversion leaves no partial target behind, so the same command can be run again.
    if (rc != 0) unlink(dst.c_str());
    else std::printf("created: %s\n", dst.c_str());
    return rc;
}

// Only ever lengthens. A size equal to or below the present one changes nothing and still returns
// 0; added space is a hole.
int resize(int argc, char** argv) {
    uint64_t size = 0;
    if (argc != 6 || std::string(argv[2]) != "-size" || !parseSize(argv[3], size) ||
        std::string(argv[4]) != "-growonly")
        return fail("usage: hdiutil resize -size N -growonly image");
    int fd = open(argv[5], O_RDWR | O_CLOEXEC);
    if (fd < 0) return fail(argv[5], errno);
    struct stat st;
    int rc = 0;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) rc = fail("not an image file");
    else if (uint64_t(st.st_size) < size && ftruncate(fd, off_t(size)) != 0) rc = fail(argv[5], errno);
    close(fd);
    return rc;
}

// Returns the file system type, or an empty string when the device cannot be opened, nothing is
// recognised or the result is ambiguous.
std::string probeType(const std::string& device) {
    std::string type;
    blkid_probe pr = blkid_new_probe_from_filename(device.c_str());
    if (!pr) return type;
    const char* v = nullptr;
    // v points into memory of the probe, so it is copied to type before the probe is freed.
    if (blkid_do_safeprobe(pr) == 0 && blkid_probe_lookup_value(pr, "TYPE", &v, nullptr) == 0 && v) type = v;
    blkid_free_probe(pr);
    return type;
}

// Attaches, probes, then mounts, since mount needs the device and the type. If either later step
// fails, the loop device is detached again.
int attach(int argc, char** argv) {
    if (argc != 9 || std::string(argv[2]) != "-mount" || std::string(argv[3]) != "required" ||
        std::string(argv[4]) != "-mountpoint" || std::string(argv[6]) != "-noverify" ||
        std::string(argv[7]) != "-noautoopen")
        return fail("usage: hdiutil attach -mount required -mountpoint M -noverify -noautoopen image");
    std::string mountPoint = argv[5], image = argv[8];
    struct stat st;
    if (stat(image.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return fail("not an image file");
    std::string loop;
    // Offset 0 and limit 0 put the whole file on the loop device.
    if (int err = platform::tools::attachLoop(image, 0, 0, false, loop)) return fail("cannot attach", err);
    std::string device = "/dev/" + loop;
    std::string type = probeType(device);
    // MS_NOSUID and MS_NODEV make set-user-ID bits and device nodes inside the image ineffective.
    if (type.empty() || mount(device.c_str(), mountPoint.c_str(), type.c_str(), MS_NOSUID | MS_NODEV, nullptr) != 0) {
        // errno is taken before detachLoop, which may change it. An unknown type has no errno of
        // its own and is reported as EINVAL.
        int err = type.empty() ? EINVAL : errno;
        (void)platform::tools::detachLoop(loop);
        return fail("cannot mount the image", err);
    }
    std::printf("%s\t\t%s\n", device.c_str(), mountPoint.c_str());
    return 0;
}

int detach(int argc, char** argv) {
    if (argc != 3) return fail("usage: hdiutil detach mountpoint");
    char where[PATH_MAX];
    // The mount table holds resolved paths, so links and relative parts must go before the lookup.
    if (!realpath(argv[2], where)) return fail(argv[2], errno);
    // Looked up before unmounting, because the entry that names the device is gone afterwards.
    std::string dev = platform::tools::mountSource(where);
    if (dev.empty()) return fail("nothing is mounted there");
    // Without flags a busy mount is refused, and the loop device then stays attached.
    if (umount2(where, 0) != 0) return fail(argv[2], errno);
    platform::tools::LoopInfo info;
    // substr(5) drops "/dev/". A mount whose source is no loop device is only unmounted.
    if (dev.compare(0, 5, "/dev/") == 0 && platform::tools::loopInfo(dev.substr(5), info))
        (void)platform::tools::detachLoop(info.name);
    std::printf("\"%s\" ejected.\n", argv[2]);
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    std::string verb = argc > 1 ? argv[1] : "";
    if (verb == "convert") return convert(argc, argv);
    if (verb == "resize") return resize(argc, argv);
    if (verb == "attach") return attach(argc, argv);
    if (verb == "detach") return detach(argc, argv);
    return fail("unknown verb");
}
