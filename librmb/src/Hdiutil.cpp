/*
 * Runs hdiutil's conversion as a child process with its output on a pipe, passes percentages on as
 * they arrive and throws if the tool fails.
 */
#include <cstdio>
#include <string>
#include "librmb/Builder.h"
#include "mcom/IOStream.h"
#include "mcom/errors.h"
#include "mcom/process.h"

namespace librmb {

void runHdiutil(const mcom::FilePath& source, const mcom::FilePath& destination, const char* format,
                const ProgressCallback& progress) {
    auto pipe = mcom::makePipe();
    auto& [readEnd, writeEnd] = pipe.value();
    mcom::SpawnFileActions actions;
    if (int rc = actions.addDup2(writeEnd.get(), 1)) throw std::system_error(rc, std::generic_category());
    const char* args[] = {"convert", "-format", format, "-o", destination.c_str(), "-puppetstrings", source.c_str()};
    pid_t pid = mcom::spawnProcess("/usr/bin/hdiutil", args, std::size(args), actions).value();
    writeEnd.close(); // the tool holds the only write end: its exit ends the stream
    mcom::IOStream output(std::move(readEnd));
    std::string line;
    while (std::getline(output, line)) {
        double percent = 0;
        // "PERCENT:12.5" becomes 0.125 and "PERCENT:-1" becomes -0.01, so a fraction can be
        // negative. "PERCENT:abc" yields no number and is skipped.
        if (std::sscanf(line.c_str(), "PERCENT:%lf", &percent) == 1 && progress) progress(nullptr, percent / 100);
    }
    // Waiting comes after the stream has ended: a tool blocked on a full pipe would never exit.
    mcom::throwIfError(mcom::waitProcess(pid));
}

} // namespace librmb
