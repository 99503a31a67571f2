/*
 * Gives read-ahead and write-back hints, finds the size and block size of an open file or block
 * device, and resolves paths into caller buffers. For a block device, LookupMedia asks sysfs by
 * name first and falls back to ioctls on the descriptor.
 */
#include "platform/diskio.h"
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <cstdio>
#include <cstring>
#include <string>
#include "platform/paths.h"

namespace platform::diskio {

namespace {

// The first line of a small sysfs attribute file.
bool ReadAttr(const std::string& path, char* buf, size_t size) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    // One byte is kept back for the terminator; an empty file counts as failure.
    ssize_t n = ::read(fd, buf, size - 1);
    ::close(fd);
    if (n <= 0) return false;
    buf[n] = '\0';
    return true;
}

bool ReadAttrU64(const std::string& path, uint64_t* value) {
    char buf[64];
    unsigned long long v = 0;
    if (!ReadAttr(path, buf, sizeof(buf)) || std::sscanf(buf, "%llu", &v) != 1) return false;
    *value = v;
    return true;
}

// By name under the (redirectable) sysfs block class, for the device rdev.
bool LookupSysfs(const char* name, dev_t rdev, MediaInfo* out) {
    // The name becomes one path component, so anything that could step elsewhere is refused.
    if (!name || !*name || std::strchr(name, '/') || !std::strcmp(name, ".") || !std::strcmp(name, ".."))
        return false;
    const std::string dir = paths::Resolve("/sys/class/block") + "/" + name;
    char buf[64];
    unsigned maj = 0, min = 0;
    if (!ReadAttr(dir + "/dev", buf, sizeof(buf)) || std::sscanf(buf, "%u:%u", &maj, &min) != 2)
        return false;
    // A name that belongs to another device is rejected, which sends LookupMedia to the ioctls.
    if (makedev(maj, min) != rdev) return false;
    uint64_t sectors = 0;
    if (!ReadAttrU64(dir + "/size", &sectors)) return false;
    uint64_t block = 0;
    // A partition keeps its queue in the parent disk's folder.
    if (!ReadAttrU64(dir + "/queue/logical_block_size", &block))
        (void)ReadAttrU64(dir + "/../queue/logical_block_size", &block);
    // sysfs counts in 512-byte units whatever the block size: 2048 means 1 MiB.
    out->size = sectors * 512;
    out->preferredBlockSize = block;
    return true;
}

} // namespace

void AdviseRead(int fd, uint64_t offset, uint64_t length) {
    // Zero length would mean "to the end of the file" to the kernel, so it is skipped here and in
    // StartWriteBack.
    if (fd >= 0 && length) (void)::posix_fadvise(fd, off_t(offset), off_t(length), POSIX_FADV_WILLNEED);
}

void StartWriteBack(int fd, uint64_t offset, uint64_t length) {
    if (fd >= 0 && length) (void)::sync_file_range(fd, off64_t(offset), off64_t(length), SYNC_FILE_RANGE_WRITE);
}

bool LookupMedia(int fd, const char* name, MediaInfo* out) {
    if (fd < 0 || !out) return false;
    struct stat st;
    if (::fstat(fd, &st) != 0) return false;
    MediaInfo info{0, 0};
    if (S_ISREG(st.st_mode)) {
        info.size = static_cast<uint64_t>(st.st_size);
        info.preferredBlockSize = 512;
    } else if (S_ISBLK(st.st_mode)) {
        if (!LookupSysfs(name, st.st_rdev, &info)) {
            uint64_t bytes = 0;
            int ssz = 0;
            if (::ioctl(fd, BLKGETSIZE64, &bytes) != 0) return false;
            // An unknown block size is reported as 0 and is no failure, unlike an unknown size.
            if (::ioctl(fd, BLKSSZGET, &ssz) != 0) ssz = 0;
            info.size = bytes;
            info.preferredBlockSize = ssz > 0 ? static_cast<uint64_t>(ssz) : 0;
        }
    } else {
        return false;
    }
    // Empty media count as a failure, and *out is written only on success.
    if (info.size == 0) return false;
    *out = info;
    return true;
}

bool ResolvePath(const char* path, char* out, size_t outSize) {
    if (!path || !out || outSize == 0) return false;
    const std::string r = paths::Resolve(path);
    // The terminator must fit too: a 10-character path needs outSize 11. Nothing is truncated.
    if (r.size() + 1 > outSize) return false;
    std::memcpy(out, r.c_str(), r.size() + 1);
    return true;
}

} // namespace platform::diskio
