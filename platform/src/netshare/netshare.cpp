/*
 * Mounts network shares by running an external program, and unmounts through a hook or umount2.
 * RunMountTool uses the tool given to SetMountTool with the arguments unchanged; with none set,
 * TranslateForCifs first rewrites them for mount.cifs. It passes the password in the child's
 * environment, waits for the child and reports through error and status. The tool path is guarded
 * by a mutex and the hook is atomic.
 */
#include "platform/netshare.h"
#include <spawn.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>
#include <atomic>
#include <cerrno>
#include <mutex>
#include "platform/paths.h"

extern char** environ;

namespace platform::netshare {

namespace {

std::mutex g_lock;
std::string g_tool; // empty: the CIFS helper
std::atomic<UnmountHook> g_unmountHook{nullptr};

constexpr const char* kCifsHelper = "/sbin/mount.cifs";
constexpr const char* kPasswordVar = "PASSWD=";

} // namespace

void SetMountTool(const char* path) {
    std::lock_guard<std::mutex> guard(g_lock);
    g_tool = path ? path : "";
}

// Returns an empty vector for a refused request; a good one has at least three elements. Values
// must be attached to their flag: "-d0700" becomes dir_mode=0700.
std::vector<std::string> TranslateForCifs(const std::vector<std::string>& args) {
    std::string options;
    std::vector<std::string> operands;
    auto add = [&options](const std::string& o) {
        if (o.empty()) return;
        if (!options.empty()) options += ",";
        options += o;
    };
    for (const std::string& a : args) {
        if (a.rfind("-d", 0) == 0) add("dir_mode=" + a.substr(2));
        else if (a.rfind("-f", 0) == 0) add("file_mode=" + a.substr(2));
        else if (a.rfind("-o", 0) == 0) add(a.substr(2));
        else operands.push_back(a);
    }
    if (operands.size() != 2 || operands[0].rfind("//", 0) != 0) return {};
    // //[user@]server/share: the user becomes an option of its own.
    std::string address = operands[0];
    const size_t slash = address.find('/', 2);
    const size_t at = address.rfind('@', slash == std::string::npos ? std::string::npos : slash);
    if (at != std::string::npos && at >= 2) {
        const std::string user = address.substr(2, at - 2);
        // A comma would end the username option and turn the rest into further options.
        if (user.find(',') != std::string::npos) return {};
        add("username=" + user);
        address = "//" + address.substr(at + 1);
    }
    std::vector<std::string> out{"mount.cifs", address, operands[1]};
    if (!options.empty()) {
        out.push_back("-o");
        out.push_back(options);
    }
    return out;
}

// True only when the tool exits with 0. A failed spawn or wait sets *error; a tool ended by a
// signal leaves *error at 0 and *status at -1.
bool RunMountTool(const char* const* args, size_t count, const char* password, int* error, int* status) {
    int dummyError = 0, dummyStatus = 0;
    if (!error) error = &dummyError;
    if (!status) status = &dummyStatus;
    *error = 0;
    *status = -1;

    std::string tool;
    {
        // Only the copy is made under the lock, so SetMountTool need not wait for a running tool.
        std::lock_guard<std::mutex> guard(g_lock);
        tool = g_tool;
    }
    std::vector<std::string> argv;
    if (tool.empty()) {
        std::vector<std::string> given;
        for (size_t i = 0; i < count; ++i) given.emplace_back(args[i] ? args[i] : "");
        argv = TranslateForCifs(given);
        if (argv.empty()) {
            *error = EINVAL;
            return false;
        }
        tool = paths::Resolve(kCifsHelper);
    } else {
        argv.push_back(tool);
        for (size_t i = 0; i < count; ++i) argv.emplace_back(args[i] ? args[i] : "");
    }
    std::vector<char*> cargv;
    // These pointers lead into argv's strings, so argv must stay unchanged until the spawn
    // returns.
    for (std::string& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);

    // The environment without any inherited password, plus ours.
    std::vector<char*> envp;
    for (char** e = environ; e && *e; ++e)
        if (strncmp(*e, kPasswordVar, strlen(kPasswordVar)) != 0) envp.push_back(*e);
    std::string secret;
    if (password) {
        secret = std::string(kPasswordVar) + password;
        envp.push_back(secret.data());
    }
    envp.push_back(nullptr);

    pid_t pid = 0;
    const int rc = posix_spawn(&pid, tool.c_str(), nullptr, nullptr, cargv.data(), envp.data());
    // The child has its own environment by now, so this copy of the password is wiped, also after
    // a failed spawn.
    if (!secret.empty()) explicit_bzero(secret.data(), secret.size());
    if (rc != 0) {
        *error = rc;
        return false;
    }
    int ws = 0;
    // A signal can interrupt the wait; repeating it still reaps the child.
    while (waitpid(pid, &ws, 0) < 0) {
        if (errno != EINTR) {
            *error = errno;
            return false;
        }
    }
    if (!WIFEXITED(ws)) return false;
    *status = WEXITSTATUS(ws);
    return *status == 0;
}

int Unmount(const char* mountPoint, bool force) {
    if (!mountPoint) return EINVAL;
    if (UnmountHook hook = g_unmountHook.load()) return hook(mountPoint, force);
    return umount2(mountPoint, force ? MNT_FORCE : 0) == 0 ? 0 : errno;
}

void SetUnmountHook(UnmountHook hook) { g_unmountHook.store(hook); }

} // namespace platform::netshare
