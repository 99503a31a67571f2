// The helper's installation, its removal and the program runner.
#pragma once
#include <sys/types.h>
#include <string>
#include <vector>
#include "mcom/Result.h"

namespace helper {

constexpr const char kHelperLabel[] = "com.velmora-labs.brindlecast.helper";
constexpr const char kInstalledHelper[] = "/Library/PrivilegedHelperTools/com.velmora-labs.brindlecast.helper";
constexpr const char kInstalledJob[] = "/Library/LaunchDaemons/com.velmora-labs.brindlecast.helper.plist";

// The application the helper serves (the signing requirement's values).
constexpr const char kApplicationBundleIdentifier[] = "com.velmora-labs.brindlecast";
constexpr const char kTeamIdentifier[] = "7QK9ZB2VXM";

// Starts program with args and an empty environment without waiting.
mcom::Result<pid_t> runProgram(const char* program, const std::vector<std::string>& args);

// Deletes the job's two files and unloads it; every failure is ignored.
void destroyHelper();

// True when __OSINSTALL_ENVIRONMENT was set at the first call.
bool osInstallEnvironment();

} // namespace helper
