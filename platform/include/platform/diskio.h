// Raw-disk facts: the size and preferred block size of the medium behind an
// open device node, looked up the way a disk registry answers them by name.
#pragma once
#include <cstddef>
#include <cstdint>

namespace platform::diskio {

struct MediaInfo {
    uint64_t size;               // bytes
    uint64_t preferredBlockSize; // bytes; 0 when the medium names none
};

// Looks up the medium open as fd whose node is called `name` (the last path
// component). A block device is found by name under /sys/class/block (size x
// 512, queue/logical_block_size), provided its "dev" entry names the same
// device; else it is asked with BLKGETSIZE64 and BLKSSZGET. A regular file
// answers its length with a block size of 512. Anything else, or a size of 0,
// is not a medium: false, and *out is left as it was.
bool LookupMedia(int fd, const char* name, MediaInfo* out);

// Asks the system to start reading [offset, offset + length) of the medium
// open as fd into its cache, without waiting (the read that follows finds
// the bytes there). Only advice: nothing is answered.
void AdviseRead(int fd, uint64_t offset, uint64_t length);

// Asks the system to start writing [offset, offset + length) of the medium
// open as fd out of its cache now, without waiting; a later flush then finds
// less to write. Only advice: nothing is answered, nothing is made durable.
void StartWriteBack(int fd, uint64_t offset, uint64_t length);

// platform::paths::Resolve into a caller's buffer; false when it does not fit.
bool ResolvePath(const char* path, char* out, size_t outSize);

} // namespace platform::diskio
