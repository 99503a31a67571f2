// Disk names as the kernel gives them (loop7, sda, nvme0n1p2, dm-0).
#pragma once
#include <string>

namespace platform {

// Letters and digits first, then also "-" and "_", at most 64 bytes: a
// name that names a node directly in /dev and is never read as an option.
bool isPlainDeviceName(const std::string& name);

} // namespace platform
