// The live mount table of the disk-tool stand-ins (/proc/self/mountinfo,
// never looked up under the platform root: the tools act on real mounts).
#pragma once
#include <sys/types.h>
#include <string>

namespace platform::tools {

// The source of the latest mount at mountPoint; "" when none.
std::string mountSource(const std::string& mountPoint);
// The mount point of the device number dev that holds path (the deepest);
// "" when none.
std::string mountPointOf(dev_t dev, const std::string& path);

} // namespace platform::tools
