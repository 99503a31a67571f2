// Network shares: running the share-mount tool and unmounting. The tool is
// started with an argument vector (no shell); the password reaches it in its
// environment as PASSWD, never on its command line.
#pragma once
#include <cstddef>
#include <string>
#include <vector>

namespace platform::netshare {

// Runs the share-mount tool with the arguments that follow the program name
// and waits for it: -d<mode> -f<mode> -o<options> //[user@]server/share
// mount-point. True when it ran and ended with status 0; otherwise *error is
// the error number of starting it (0 when it ran) and *status its exit status
// (-1 when it did not end normally).
bool RunMountTool(const char* const* args, size_t count, const char* password, int* error, int* status);

// Sets the tool: a program that takes the vector above as it stands. Null
// restores the default, the host's CIFS mount helper (/sbin/mount.cifs through
// paths::Resolve), to which the vector is translated.
void SetMountTool(const char* path);

// The CIFS mount helper's argument vector (program name first) for the vector
// above; empty when it cannot be expressed safely (a user name holding a
// comma or an option separator, a missing operand).
std::vector<std::string> TranslateForCifs(const std::vector<std::string>& args);

// Unmounts a mount point, forcibly when asked. 0 or an error number.
int Unmount(const char* mountPoint, bool force);

// Tests replace the unmount call; null restores it.
using UnmountHook = int (*)(const char* mountPoint, bool force);
void SetUnmountHook(UnmountHook hook);

} // namespace platform::netshare
