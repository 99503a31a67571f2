// Starting tools with exact arguments and no environment, waiting for them,
// and pipes for their output.
#pragma once
#include <spawn.h>
#include <sys/types.h>
#include <cstddef>
#include <system_error>
#include <utility>
#include <vector>
#include "mcom/FileDescriptor.h"
#include "mcom/Result.h"

namespace mcom {

class SpawnFileActions {
public:
    SpawnFileActions() { posix_spawn_file_actions_init(&actions_); }
    ~SpawnFileActions() { posix_spawn_file_actions_destroy(&actions_); }
    SpawnFileActions(const SpawnFileActions&) = delete;
    SpawnFileActions& operator=(const SpawnFileActions&) = delete;

    // In the child, descriptor fd becomes target.
    int addDup2(int fd, int target) {
        int rc = posix_spawn_file_actions_adddup2(&actions_, fd, target);
        if (rc == 0) dups_.emplace_back(fd, target);
        return rc;
    }
    const posix_spawn_file_actions_t* get() const noexcept { return &actions_; }
    const std::vector<std::pair<int, int>>& dups() const noexcept { return dups_; }

private:
    posix_spawn_file_actions_t actions_;
    std::vector<std::pair<int, int>> dups_;
};

// Starts program (no PATH search; a macOS tool path is looked up under the
// platform root) with argv = {program, args...} and an empty environment.
// After the actions' duplications the child closes every descriptor above
// the standard ones and the duplication targets, also those this process
// inherited without close-on-exec.
// The child's pid, or posix_spawn's error (generic category).
Result<pid_t> spawnProcess(const char* program, const char* const* args, size_t count,
                           const SpawnFileActions& actions);

// The exit status of a child that exited (0 = success), the number of the
// signal that ended it, or errno of waitpid. System category.
std::error_code waitProcess(pid_t pid);

// (read end, write end), both close-on-exec.
Result<std::pair<FileDescriptor, FileDescriptor>> makePipe();

} // namespace mcom
