// Loop devices for the disk-tool stand-ins: a file (or a range of it) as a
// block device, and what sysfs tells of existing ones. Names are kernel
// names ("loop7"); failures are errno values.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace platform::tools {

struct LoopInfo {
    std::string name;
    std::string backing; // the backing file
    uint64_t offset = 0;
    uint64_t sizeLimit = 0; // 0: to the end of the file
};

// False when name is not an attached loop device.
bool loopInfo(const std::string& name, LoopInfo& out);
// Every attached loop device over the file, by offset.
std::vector<LoopInfo> loopsOver(const std::string& backing);

// A new loop device over path from offset (sizeLimit 0: to the end).
int attachLoop(const std::string& path, uint64_t offset, uint64_t sizeLimit, bool readOnly, std::string& name);
int detachLoop(const std::string& name);

} // namespace platform::tools
