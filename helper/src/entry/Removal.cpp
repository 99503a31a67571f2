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

void destroyHelper() {
    (void)runProgram("/bin/launchctl", {"bootout", std::string("system/") + kHelperLabel});
    (void)mcom::removeFile(kInstalledJob);
    (void)mcom::removeFile(kInstalledHelper);
}

bool osInstallEnvironment() {
    static dispatch_once_t once;
    static bool set = false;
    dispatch_once(&once, [] { set = getenv("__OSINSTALL_ENVIRONMENT") != nullptr; });
    return set;
}

} // namespace helper
