// Writes a complete APFS container (optionally inside a GPT) from a
// description. The image is written to a temporary file beside the target and
// renamed over it only once it is complete.
#pragma once
#include <cstdint>
#include <string>
#include <vector>
#include "apfswriter/description.h"

namespace apfswriter {

struct VolumeLayout {
    uint64_t superblockBlock = 0;   // physical block of the newest volume superblock
    std::vector<std::pair<std::string, uint64_t>> inodes;  // path -> inode number
};

struct Layout {
    uint64_t containerOffset = 0;   // bytes from the image start
    uint64_t blockCount = 0;
    uint64_t usedBlocks = 0;
    std::vector<VolumeLayout> volumes;
};

// False with a message naming the offending entry on bad input.
bool WriteImage(const Description& desc, const std::string& imagePath, Layout* layout,
                std::string* error);

} // namespace apfswriter
