#include "helper/Removal.h"
#include <unistd.h>
#include <cstdlib>
#include "mcom/FileDescriptor.h"
#include "mcom/process.h"
#include "platform/dispatch.h"

namespace helper {

mcom::Result<pid_t> runProgram(const char* program, const std::vector<std::string>& args) {
    std::vector<const char*> argv;
    for (const std::string& a : args) argv.push_back(a.c_str());
    mcom::SpawnFileActions none;
    return mcom::spawnProcess(program, argv.data(), argv.size(), none);
}

// The files go first: unloading the job ends this very process, which could
// otherwise be stopped before it deleted them and stay installed.
void destroyHelper() {
    (void)mcom::removeFile(kInstalledJob);
    (void)mcom::removeFile(kInstalledHelper);
    (void)runProgram("/bin/launchctl", {"bootout", std::string("system/") + kHelperLabel});
}

bool osInstallEnvironment() {
    static dispatch_once_t once;
    static bool set = false;
    dispatch_once(&once, [] { set = getenv("__OSINSTALL_ENVIRONMENT") != nullptr; });
    return set;
}

} // namespace helper
