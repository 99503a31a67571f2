// Stand-in of the disk utility: "partitionDisk" lays a GPT with a leading EFI
// system partition through the project's partition engine and formats each
// journaled HFS+ partition with the project's formatter; "list -plist" tells
// a disk's partitions. Partitions of a loop device are loop devices over the
// same file. The personality "ext4" (test switch: BRINDLECAST_FS_PERSONALITY
// or <platform root>/etc/fs-personality) formats "jhfs+" as ext2 with
// genext2fs instead, for kernels without an HFS+ driver.
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <spawn.h>
#include <string>
#include <vector>
#include "core/memmgr.h"
#include "core/strings.h"
#include "core/timemgr.h"
#include "fdisk/drivelayout.h"
#include "fslib/mkhfs.h"
#include "platform/CoreFoundation.h"
#include "platform/devicename.h"
#include "platform/macpaths.h"
#include "platform/tools/fddevice.h"
#include "platform/tools/loopdev.h"

namespace {

using platform::tools::FdDevice;

// Partition starts are rounded up to this unit, and it is also the smallest size partitionDisk
// accepts and the buffer size of copySparse.
constexpr uint64_t kMiB = 1 << 20;
constexpr uint64_t kEfiSize = 200 * kMiB;
constexpr fdisk::Guid kHfsPlusType = {{0x00, 0x53, 0x46, 0x48, 0x00, 0x00, 0xAA, 0x11, 0xAA, 0x11, 0x00, 0x30,
                                       0x65, 0x43, 0xEC, 0xAC}};

// Returns 1 so that a caller can end with "return fail(...)" and pass the exit status up. A
// nonzero err adds the system's text for it.
int fail(const char* what, int err = 0) {
    if (err) std::fprintf(stderr, "diskutil: %s: %s\n", what, std::strerror(err));
    else std::fprintf(stderr, "diskutil: %s\n", what);
    return 1;
}

// One row of the planned layout. partitionDisk fills format, name and length from the arguments,
// then works out offset, and the length of a rest entry, once the disk size is known.
struct Part {
    std::string format;
    std::string name;
    uint64_t offset = 0;
    uint64_t length = 0; // 0 with rest: the remaining space
    bool rest = false;
};

// "800M", "2G", "512K", "1T" (binary units) or plain bytes.
bool parseSize(const std::string& text, uint64_t& out) {
    // The first character must be a digit because std::stoull would also take leading blanks or a
    // sign and throws when it finds no number.
    if (text.empty() || !isdigit(static_cast<unsigned char>(text[0]))) return false;
    size_t used = 0;
    unsigned long long v = std::stoull(text, &used);
    uint64_t unit = 1;
    // Exactly one character may follow the digits. "800M" stops at used = 3 with a size of 4, so
    // the unit is 1 << 20 and the result 838860800; "800MB" is refused.
    if (used + 1 == text.size()) {
        switch (toupper(static_cast<unsigned char>(text[used]))) {
        case 'K': unit = 1ull << 10; break;
        case 'M': unit = 1ull << 20; break;
        case 'G': unit = 1ull << 30; break;
        case 'T': unit = 1ull << 40; break;
        default: return false;
        }
    } else if (used != text.size()) {
        return false;
    }
    // Tests by division before multiplying, so the product cannot wrap. For T the limit is
    // 16777215, so "16777216T", which would be 2^64, is refused.
    if (v > UINT64_MAX / unit) return false;
    out = v * unit;
    return true;
}

// A non-empty environment variable wins over the file, of which only the first word counts. With
// neither, the result is empty and partitionDisk formats as HFS+.
std::string personality() {
    const char* env = getenv("BRINDLECAST_FS_PERSONALITY");
    if (env && *env) return env;
    std::ifstream f(platform::paths::macRoot() + "/etc/fs-personality");
    std::string p;
    f >> p;
    return p;
}

// Makes a random (version 4) GUID. The third field is stored low byte first, so its version digit
// sits in byte 7: 0xAB becomes 0x4B. Byte 8 carries the variant in its top two bits: 0xFF becomes
// 0xBF.
fdisk::Guid randomGuid(std::mt19937_64& rng) {
    fdisk::Guid g;
    for (auto& b : g.Bytes) b = uint8_t(rng());
    g.Bytes[7] = uint8_t((g.Bytes[7] & 0x0F) | 0x40);
    g.Bytes[8] = uint8_t((g.Bytes[8] & 0x3F) | 0x80);
    return g;
}

// Widens each byte to one 16-bit unit and stops after 35. No terminator is written: the entry must
// be zeroed beforehand, as the buffer in writeGpt is.
void setName(fdisk::PartitionEntry& e, const std::string& name) {
    for (size_t i = 0; i < name.size() && i < 35; ++i) e.Gpt.Name[i] = uint16_t(uint8_t(name[i]));
}

// Builds the whole layout in memory and hands it to the partition engine. Offsets and lengths in
// parts must be final and lie below usableEnd, which the layout loop of partitionDisk ensures;
// usableEnd - usableStart would wrap otherwise.
bool writeGpt(int fd, const std::vector<Part>& parts, uint64_t usableStart, uint64_t usableEnd) {
    FdDevice dev(fd);
    core::TMemMgr mm(nullptr, 0);
    // The vector zeroes the bytes, so fields not set below are 0 and the names are terminated. It
    // owns the memory that layout points into and must outlive the SetDriveLayout call.
    std::vector<uint8_t> bytes(fdisk::DriveLayoutSize(parts.size()));
    auto* layout = reinterpret_cast<fdisk::DriveLayout*>(bytes.data());
    std::random_device seed;
    std::mt19937_64 rng((uint64_t(seed()) << 32) ^ seed());
    layout->PartitionStyle = fdisk::PARTITION_STYLE_GPT;
    layout->PartitionCount = uint32_t(parts.size());
    layout->Gpt.DiskId = randomGuid(rng);
    layout->Gpt.StartingUsableOffset = usableStart;
    layout->Gpt.UsableLength = usableEnd - usableStart;
    // 128 entries of 128 bytes take 16384 bytes, the table space that partitionDisk keeps free at
    // both ends of the disk.
    layout->Gpt.MaxPartitionCount = 128;
    for (size_t i = 0; i < parts.size(); ++i) {
        fdisk::PartitionEntry& e = *fdisk::LayoutEntry(layout, uint32_t(i));
        e.PartitionStyle = fdisk::PARTITION_STYLE_GPT;
        e.StartingOffset = parts[i].offset;
        e.PartitionLength = parts[i].length;
        // Partition numbers start at 1, so the EFI partition is number 1 and the first requested
        // one is number 2.
        e.PartitionNumber = uint32_t(i + 1);
        e.RewritePartition = 1;
        // The type depends only on the requested format, so a "jhfs+" partition keeps the HFS+
        // type even when the ext4 personality puts another file system on it.
        e.Gpt.PartitionType = parts[i].format == "efi" ? fdisk::GUID_EFI_SYSTEM : kHfsPlusType;
        e.Gpt.PartitionId = randomGuid(rng);
        setName(e, parts[i].name);
    }
    // Flush runs only after the layout was written, and both must succeed for the table to count
    // as written.
    return fdisk::SetDriveLayout(&dev, &mm, nullptr, layout) == api::OK && dev.Flush() == api::OK;
}

// BLKZEROOUT takes a start and a length in bytes, both multiples of the device's logical sector
// size. Returns 0 or the errno value.
int zeroRange(int fd, uint64_t offset, uint64_t length) {
    uint64_t range[2] = {offset, length};
    return ioctl(fd, BLKZEROOUT, range) == 0 ? 0 : errno;
}

// Copies the data extents of a sparse file onto the device (holes zeroed).
int copySparse(const std::string& image, int dev, uint64_t length) {
    // Zeroing the whole target first lets the loop below skip the holes: old data under them would
    // otherwise show up inside the new file system.
    if (int err = zeroRange(dev, 0, length)) return err;
    int in = open(image.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) return errno;
    std::vector<char> buf(kMiB);
    off_t end = lseek(in, 0, SEEK_END), at = 0;
    int err = 0;
    while (!err && at < end) {
        // SEEK_DATA fails when no data follows at, which ends the copy without an error.
        off_t data = lseek(in, at, SEEK_DATA);
        if (data < 0) break; // only a hole remains
        // The end of the file counts as a hole, so a last extent that reaches the end is bounded
        // too.
        off_t hole = lseek(in, data, SEEK_HOLE);
        for (off_t p = data; !err && p < hole;) {
            size_t n = size_t(std::min<off_t>(hole - p, off_t(buf.size())));
            ssize_t got = pread(in, buf.data(), n, p);
            // A read that ends early and a write that is short both stop the copy with EIO; only a
            // failed read passes on its own errno.
            if (got <= 0 || pwrite(dev, buf.data(), size_t(got), p) != got) err = got < 0 ? errno : EIO;
            p += got > 0 ? got : 0;
        }
        at = hole;
    }
    close(in);
    return err;
}

// Runs genext2fs and waits for it. Returns 0, the spawn error, or EIO when the program fails or is
// killed by a signal.
int runGenext2fs(const std::string& image, uint64_t length, const std::string& label) {
    // The size is given in 4096-byte blocks and a remainder is dropped: 800 MiB gives 204800
    // blocks.
    std::string blocks = std::to_string(length / 4096);
    // The array only borrows the characters of blocks, label and image, so these strings must stay
    // alive and unchanged until the spawn.
    const char* argv[] = {"genext2fs", "-B", "4096", "-b", blocks.c_str(), "-N", "4096", "-L", label.c_str(),
                          image.c_str(), nullptr};
    pid_t pid;
    char* const env[] = {const_cast<char*>("PATH=/usr/bin:/bin:/usr/sbin:/sbin"), nullptr};
    // posix_spawnp returns its error code directly instead of setting errno.
    if (int err = posix_spawnp(&pid, "genext2fs", nullptr, nullptr, const_cast<char* const*>(argv), env)) return err;
    int status = 0;
    // A signal can interrupt the wait; it is repeated so that the child is collected and status is
    // valid.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : EIO;
}

// Puts a file system on one partition device and returns 0 or an errno value. With asExt the image
// is built in a temporary directory and copied over; otherwise the HFS+ formatter writes straight
// to the device.
int formatPartition(const std::string& device, const std::string& label, bool asExt) {
    // On a block device O_EXCL without O_CREAT makes the open fail with EBUSY while the device is
    // in use, for instance mounted.
    int fd = open(device.c_str(), O_RDWR | O_EXCL | O_CLOEXEC);
    if (fd < 0) return errno;
    FdDevice dev(fd);
    int err = 0;
    if (asExt) {
        // mkdtemp replaces the X characters in place, so tmpl must be a writable array and holds
        // the real directory name afterwards.
        char tmpl[] = "/tmp/.diskutil-XXXXXX";
        if (!mkdtemp(tmpl)) err = errno;
        std::string image = std::string(tmpl) + "/fs.img";
        // The image and the zeroed range both take their length from the device, so the file
        // system fits the partition.
        if (!err) err = runGenext2fs(image, dev.GetSize(), label);
        if (!err) err = copySparse(image, fd, dev.GetSize());
        // The error code overload keeps a failed cleanup from throwing; it does not change the
        // result of the format.
        std::error_code ec;
        std::filesystem::remove_all(tmpl, ec);
    } else {
        core::TMemMgr mm(nullptr, 0);
        core::StringManager sm(&mm, nullptr);
        core::TimeManager time;
        VORN::HfsFormatOptions options{};
        options.journaled = 1;
        if (VORN::FormatHfs(&mm, &dev, &sm, &time, nullptr, nullptr, 0, 4096, api::ENC_UTF8, label.c_str(),
                            label.size(), nullptr, &options) != api::OK)
            err = EIO;
    }
    // Pushes the written data to the device before success is reported, and is skipped when the
    // format has already failed.
    if (!err && fsync(fd) != 0) err = errno;
    close(fd);
    return err;
}

// The partition nodes of a disk that is not a loop device, by start.
std::vector<std::string> kernelPartitions(const std::string& disk) {
    std::vector<std::pair<uint64_t, std::string>> found;
    std::error_code ec;
    // A disk's sysfs directory holds one subdirectory per partition, told from the other entries
    // by its "partition" file. If the directory cannot be read, ec takes the error and the result
    // is empty.
    for (const auto& e : std::filesystem::directory_iterator("/sys/class/block/" + disk, ec)) {
        std::string name = e.path().filename().string();
        std::ifstream start(e.path() / "start");
        uint64_t s = 0;
        if (std::filesystem::exists(e.path() / "partition") && (start >> s)) found.emplace_back(s, name);
    }
    // Sorts by the numeric start, since names sort badly as text: "sda10" would come before
    // "sda2".
    std::sort(found.begin(), found.end());
    std::vector<std::string> out;
    for (auto& f : found) out.push_back(f.second);
    return out;
}

// The partitions of a whole disk, in disk order.
std::vector<std::string> partitionsOf(const std::string& disk) {
    platform::tools::LoopInfo whole;
    // A disk that is not a loop device has its partitions in sysfs; for a loop disk they are other
    // loop devices over the same backing file, told from whole-file ones by an offset or a size
    // limit.
    if (!platform::tools::loopInfo(disk, whole)) return kernelPartitions(disk);
    std::vector<std::string> out;
    for (const auto& l : platform::tools::loopsOver(whole.backing))
        if (l.name != disk && (l.offset || l.sizeLimit)) out.push_back(l.name);
    return out;
}

// Checks the arguments, plans the layout, makes sure the old partitions are free, and only then
// writes: table, partition devices, file systems. Up to the "Started" message a refusal leaves the
// disk unchanged.
int partitionDisk(int argc, char** argv) {
    // partitionDisk <disk> <count> GPT (<format> <name> <size>)...
    if (argc < 5) return fail("usage: diskutil partitionDisk disk count GPT format name size ...");
    std::string disk = argv[2];
    if (!platform::isPlainDeviceName(disk)) return fail("invalid disk name");
    char* endp = nullptr;
    long count = std::strtol(argv[3], &endp, 10);
    // The count leaves out the EFI partition. Each one needs three arguments after the first five,
    // so a count of 2 requires argc 11. The range is tested before the multiplication.
    if (*endp || count < 1 || count > 16 || argc != 5 + 3 * count) return fail("invalid partition count");
    if (std::string(argv[4]) != "GPT") return fail("only the GPT scheme is supported");
    // The EFI partition is always entry 0 and covers 1 MiB to 201 MiB, so the loops over requested
    // partitions start at 1.
    std::vector<Part> parts{{"efi", "EFI System Partition", kMiB, kEfiSize, false}};
    for (long i = 0; i < count; ++i) {
        Part p{argv[5 + 3 * i], argv[6 + 3 * i], 0, 0, false};
        if (p.format != "jhfs+") return fail("unsupported format");
        std::string size = argv[7 + 3 * i];
        if (size == "R") p.rest = true;
        else if (!parseSize(size, p.length) || p.length < kMiB) return fail("invalid size");
        parts.push_back(p);
    }
    // A rest partition takes everything up to usableEnd, which leaves no room for one after it.
    for (size_t i = 1; i + 1 < parts.size(); ++i)
        if (parts[i].rest) return fail("only the last partition can take the rest");

    std::string device = "/dev/" + disk;
    int fd = open(device.c_str(), O_RDWR | O_EXCL | O_CLOEXEC);
    if (fd < 0) return fail(device.c_str(), errno);
    FdDevice whole(fd);
    uint32_t ss = whole.GetSectorSize();
    uint64_t size = whole.GetSize();
    // Room for the protective MBR, the GPT header and the 16384-byte table: 17408 bytes with
    // 512-byte sectors, 24576 with 4096-byte ones.
    uint64_t usableStart = 34 * 512 > 2 * ss + 16384 ? 34 * 512 : 2 * ss + 16384;
    // Keeps the backup table and its header sector free at the end and rounds down to a whole
    // sector. A disk smaller than that gives 0, so the size check below refuses it.
    uint64_t usableEnd = size >= 16384 + ss ? (size - 16384 - ss) / ss * ss : 0;
    uint64_t at = kMiB + kEfiSize;
    for (size_t i = 1; i < parts.size(); ++i) {
        // Rounds up to the next MiB. After a 1500K partition at 201 MiB the next one starts at 203
        // MiB.
        at = (at + kMiB - 1) / kMiB * kMiB;
        parts[i].offset = at;
        // The remaining space is cut to whole 4096-byte blocks; with nothing left the length is 0
        // and the next test refuses the layout.
        if (parts[i].rest) parts[i].length = usableEnd > at ? (usableEnd - at) / 4096 * 4096 : 0;
        if (parts[i].length == 0 || at + parts[i].length > usableEnd) {
            close(fd);
            return fail("the disk is too small for the layout");
        }
        at += parts[i].length;
    }

    // Old partitions of a loop disk go first; a mounted one stops it all.
    platform::tools::LoopInfo loop;
    bool isLoop = platform::tools::loopInfo(disk, loop);
    // An offset or a size limit marks a loop device that is itself a partition.
    if (isLoop && (loop.offset || loop.sizeLimit)) {
        close(fd);
        return fail("not a whole disk");
    }
    std::vector<std::string> old = partitionsOf(disk);
    for (const std::string& p : old) {
        // Opened only to learn whether the partition is in use; the handle is closed again at
        // once.
        int pfd = open(("/dev/" + p).c_str(), O_RDONLY | O_EXCL | O_CLOEXEC);
        if (pfd < 0) {
            close(fd);
            return fail(("/dev/" + p).c_str(), errno);
        }
        close(pfd);
    }
    std::printf("Started partitioning on %s\n", disk.c_str());
    // Only loop partitions are detached by hand. Those of another disk are replaced when the
    // kernel re-reads the table.
    if (isLoop)
        for (const std::string& p : old) (void)platform::tools::detachLoop(p);
    (void)zeroRange(fd, 0, kMiB + kEfiSize);
    if (!writeGpt(fd, parts, usableStart, usableEnd)) {
        close(fd);
        return fail("could not write the partition table");
    }
    std::vector<std::string> names;
    if (isLoop) {
        // Attached in the order of parts, so names[i] belongs to parts[i].
        for (const Part& p : parts) {
            std::string name;
            if (int err = platform::tools::attachLoop(loop.backing, p.offset, p.length, false, name)) {
                close(fd);
                return fail("could not make the partition device", err);
            }
            names.push_back(name);
        }
    } else {
        if (ioctl(fd, BLKRRPART) != 0) {
            // Saved first because close may change errno.
            int err = errno;
            close(fd);
            return fail("the kernel did not take the new partition table", err);
        }
        // Sorted by start, which matches parts, as their offsets only grow.
        names = kernelPartitions(disk);
    }
    close(fd);
    // The formatting loop indexes names by the position in parts, so the counts must agree.
    if (names.size() != parts.size()) return fail("the partitions did not appear");
    bool asExt = personality() == "ext4";
    // Starts at 1: the EFI partition gets a table entry but no file system here.
    for (size_t i = 1; i < parts.size(); ++i) {
        std::printf("Formatting %s as %s with name %s\n", names[i].c_str(), asExt ? "ext4" : "Mac OS Extended (Journaled)",
                    parts[i].name.c_str());
        if (int err = formatPartition("/dev/" + names[i], parts[i].name, asExt)) return fail("format failed", err);
    }
    std::printf("Finished partitioning on %s\n", disk.c_str());
    return 0;
}

// Prints an XML property list with AllDisks (the disk, then its partitions) and WholeDisks (the
// disk alone).
int list(int argc, char** argv) {
    if (argc != 4 || std::string(argv[2]) != "-plist") return fail("usage: diskutil list -plist disk");
    std::string disk = argv[3];
    if (!platform::isPlainDeviceName(disk) || access(("/sys/class/block/" + disk).c_str(), F_OK) != 0)
        return fail("unknown disk");
    CFMutableArrayRef all = CFArrayCreateMutable(nullptr, 0, &kCFTypeArrayCallBacks);
    CFMutableArrayRef wholes = CFArrayCreateMutable(nullptr, 0, &kCFTypeArrayCallBacks);
    std::vector<std::string> names{disk};
    for (std::string& p : partitionsOf(disk)) names.push_back(p);
    for (const std::string& n : names) {
        CFStringRef s = CFStringCreateWithCString(nullptr, n.c_str(), kCFStringEncodingUTF8);
        CFArrayAppendValue(all, s);
        if (n == disk) CFArrayAppendValue(wholes, s);
        // The arrays retain what is added to them, so the reference from the create call is given
        // up here.
        CFRelease(s);
    }
    CFMutableDictionaryRef dict =
        CFDictionaryCreateMutable(nullptr, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks);
    CFDictionarySetValue(dict, CFSTR("AllDisks"), all);
    CFDictionarySetValue(dict, CFSTR("WholeDisks"), wholes);
    CFDataRef data = CFPropertyListCreateData(nullptr, dict, kCFPropertyListXMLFormat_v1_0, 0, nullptr);
    // A list that could not be built and a short write both count as failure.
    bool ok = data && fwrite(CFDataGetBytePtr(data), 1, size_t(CFDataGetLength(data)), stdout) ==
                          size_t(CFDataGetLength(data));
    if (data) CFRelease(data);
    CFRelease(dict);
    CFRelease(all);
    CFRelease(wholes);
    return ok ? 0 : fail("could not write the list");
}

} // namespace

// Without arguments the verb is empty and ends in the "unknown verb" error.
int main(int argc, char** argv) {
    std::string verb = argc > 1 ? argv[1] : "";
    if (verb == "partitionDisk") return partitionDisk(argc, argv);
    if (verb == "list") return list(argc, argv);
    return fail("unknown verb");
}
