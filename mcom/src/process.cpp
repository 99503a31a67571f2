/*
 * Starts child processes with posix_spawn, waits for them and makes pipes. A child gets its
 * arguments, an environment of at most one variable, and only the low descriptors and those the
 * actions place. Setup errors collect in err, where the first one stops the later steps, so the
 * cleanup still runs before the error is returned.
 */
#include "mcom/process.h"
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>
#include "platform/macpaths.h"
#include "platform/paths.h"

namespace mcom {

Result<pid_t> spawnProcess(const char* program, const char* const* args, size_t count,
                           const SpawnFileActions& actions) {
    std::vector<char*> argv;
    argv.reserve(count + 2);
    argv.push_back(strdup(program));
    for (size_t k = 0; k < count; ++k) argv.push_back(strdup(args[k]));
    argv.push_back(nullptr);
    std::string path = platform::paths::resolve(program);
    // Nothing of this process's environment, but a private platform root
    // (tests) that the started tool must resolve the same system paths in.
    std::string root = platform::paths::Root();
    std::string rootVariable = "BRINDLECAST_ROOT=" + root;
    char* const noEnvironment[] = {root.empty() ? nullptr : rootVariable.data(), nullptr};
    pid_t pid = -1;
    int err = 0;
    // The last entry is the null that ends argv, so the check leaves it out; a null before it is a
    // failed strdup.
    for (size_t k = 0; k + 1 < argv.size(); ++k)
        if (!argv[k]) err = ENOMEM;
    posix_spawn_file_actions_t effective;
    posix_spawn_file_actions_init(&effective);
    int lowest = 3;
    for (auto [fd, target] : actions.dups()) {
        if (!err) err = posix_spawn_file_actions_adddup2(&effective, fd, target);
        // The child closes its descriptors from lowest up: with a single target of 4, lowest
        // becomes 5 and 0 to 4 stay open.
        lowest = std::max(lowest, target + 1);
    }
    if (!err) err = posix_spawn_file_actions_addclosefrom_np(&effective, lowest);
    if (!err) err = posix_spawn(&pid, path.c_str(), &effective, nullptr, argv.data(), noEnvironment);
    posix_spawn_file_actions_destroy(&effective);
    for (char* a : argv) free(a);
    if (err) return genericError(err);
    return pid;
}

std::error_code waitProcess(pid_t pid) {
    int status = 0;
    pid_t r;
    do {
        r = waitpid(pid, &status, 0);
    } while (r < 0 && errno == EINTR);
    if (r < 0) return systemError(errno);
    // The low seven bits hold the terminating signal, or 0 for a normal exit, whose code sits in
    // the next byte. Status 0x0100 gives 1, and death by signal 9 gives 9, just like an exit with
    // code 9.
    int low = status & 0x7F;
    if (low == 0 || low == 0x7F) return systemError((status >> 8) & 0xFF);
    return systemError(low);
}

Result<std::pair<FileDescriptor, FileDescriptor>> makePipe() {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return genericError(errno);
    return std::make_pair(FileDescriptor(fds[0]), FileDescriptor(fds[1]));
}

} // namespace mcom
