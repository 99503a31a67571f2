// The NTFS benchmark volumes: an mkntfs image holding files in directories
// of 1,000, written through an ntfs-3g mount.
#pragma once
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>
#include "../fslib/tests/ntfs_test_util.h"
#include "bench_util.h"

namespace bench {

// True when mkntfs, ntfs-3g, fusermount, the reference tool and /dev/fuse are
// there; else prints why nothing is measured.
inline bool HaveNtfsTools(const char* program, const char* reference) {
    for (const char* tool : {"mkntfs", "ntfs-3g", "fusermount", reference})
        if (!testsupport::HaveTool(tool)) {
            std::printf("%s: %s is not installed, nothing measured\n", program, tool);
            return false;
        }
    if (access("/dev/fuse", R_OK | W_OK) != 0) {
        std::printf("%s: no /dev/fuse here, nothing measured\n", program);
        return false;
    }
    return true;
}

// Makes image (megabytes MiB) with files files, perDirectory to a directory,
// through a mount at mnt, which is unmounted again. The number of
// directories and files made, 0 on failure.
inline uint64_t MakeNtfsTreeImage(const char* program, const std::string& image, const std::string& mnt, uint64_t files,
                                  uint64_t megabytes, uint64_t perDirectory = 1000) {
    using testsupport::Quote;
    using testsupport::RunCommand;
    if (!Check(program,
               testsupport::MakeImage(image, megabytes << 20) && RunCommand("mkntfs -F -f -q " + Quote(image)) == 0 &&
                   RunCommand("mkdir -p " + Quote(mnt)) == 0 && RunCommand("ntfs-3g " + Quote(image) + " " + Quote(mnt)) == 0,
               "volume"))
        return 0;
    const uint64_t dirs = (files + perDirectory - 1) / perDirectory;
    const int made = RunCommand("cd " + Quote(mnt) + " && for d in $(seq 1 " + std::to_string(dirs) +
                                "); do mkdir d$d && (cd d$d && seq -f 'file%05g' 1 " + std::to_string(files / dirs) +
                                " | xargs touch); done");
    if (!Check(program, testsupport::FuseUnmount(mnt) == 0 && made == 0, "files")) return 0;
    return dirs + dirs * (files / dirs);
}

} // namespace bench
