// The exFAT benchmark volumes: sparse images made by mkfs.exfat, and the
// check that the tools each benchmark needs are there.
#pragma once
#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <string>
#include "bench_util.h"
#include "rawdisk.h"

namespace bench {

// True when every tool is installed; else prints why nothing is measured.
inline bool HaveExFatTools(const char* program, std::initializer_list<const char*> tools) {
    for (const char* tool : tools)
        if (!testsupport::HaveTool(tool)) {
            std::printf("%s: %s is not installed, nothing measured\n", program, tool);
            return false;
        }
    return true;
}

// A sparse image of bytes formatted by mkfs.exfat with label; false
// (reported) when it cannot be made.
inline bool MakeExFatImage(const char* program, const std::string& image, uint64_t bytes, const char* label) {
    return Check(program,
                 testsupport::MakeImage(image, bytes) &&
                     testsupport::RunCommand("mkfs.exfat -L " + std::string(label) + " " + testsupport::Quote(image) +
                                             " >/dev/null 2>&1") == 0,
                 "volume");
}

} // namespace bench
