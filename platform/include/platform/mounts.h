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

} // namespace platform::mounts
