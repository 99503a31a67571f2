// Disk-device calls whose macOS forms do not exist on Linux: the raw node
// name, the block size and count of a device (DKIOCGETBLOCKSIZE/COUNT there,
// BLKSSZGET/BLKGETSIZE64 here) and a shared open lock (O_SHLOCK there,
// flock here).
#pragma once
#include <cstdint>
#include <string>

namespace platform::posix {

// "/dev/<name>": Linux has no separate raw ("/dev/r<name>") nodes. A name
// holding "/" or being "." or ".." gives "" (it would leave /dev).
std::string rawDevicePath(const std::string& bsdName);

// 0 or an errno value. A regular file answers 512-byte blocks and its length.
int deviceBlockSize(int fd, uint32_t* size);
int deviceBlockCount(int fd, uint64_t* count);

// open(path, flags | O_CLOEXEC) followed by a shared flock that waits;
// the descriptor, or -1 with errno set.
int openShared(const char* path, int flags);

} // namespace platform::posix
