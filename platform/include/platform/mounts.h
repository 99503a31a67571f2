// Mounted file systems: the process's mount table (/proc/self/mountinfo,
// through paths::Resolve) stands in for the host's list of mounted file
// systems and for its file-system table; disk serial numbers come from sysfs.
#pragma once
#include <cstddef>
#include <cstdint>

namespace platform::mounts {

// The mount point of the file system whose device number is dev, into out.
// Of several mounts of that device the deepest one holding path (when given)
// wins, else the first. 0; ENOENT when none matches; ERANGE when out is too
// small; or the error number of reading the table.
int FindMountPoint(uint64_t dev, const char* path, char* out, size_t size);

// The source (device) of the file system mounted at mountPoint (the latest
// mount there), into out. 0, ENOENT, ERANGE or the error of reading the table.
int FindSource(const char* mountPoint, char* out, size_t size);

// The serial number of the block device called name (the last component of its
// node), from its sysfs entry or that of the disk holding the partition.
// False when sysfs tells none. The text is cut to fit out.
bool ReadDiskSerial(const char* name, char* out, size_t size);

// One mounted file system as the host's getfsstat lists it: the fundamental
// block size and the blocks free to unprivileged users (statvfs), the source
// (for a device, its node, e.g. /dev/loop5) and the mount point.
struct FsStat {
    uint64_t f_bsize;
    uint64_t f_bavail;
    char f_mntfromname[1024];
    char f_mntonname[1024];
};
inline constexpr int MNT_WAIT = 1;
inline constexpr int MNT_NOWAIT = 2;

// getfsstat from the kernel's mount table: with buf null the number of
// mounted file systems; else fills at most bufSize / sizeof(FsStat) records
// and returns how many. -1 with errno when the table cannot be read. Both
// wait modes read the table the same way.
int GetFsStat(FsStat* buf, size_t bufSize, int flags);

} // namespace platform::mounts
