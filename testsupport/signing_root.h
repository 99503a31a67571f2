// A private platform root with a trusted signing key, for tests of code
// signing: copies of executables signed with the trusted key (or a foreign
// one) and started as child processes.
#pragma once
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <filesystem>
#include <string>
#include <vector>
#include "platform/codesign.h"
#include "platform/paths.h"

namespace testsupport {

class SigningRoot {
public:
    // Empty root() when the anchors cannot be root-owned (not root).
    SigningRoot() {
        if (geteuid() != 0) return;
        char tmpl[] = "/tmp/bc-sign-XXXXXX";
        if (!mkdtemp(tmpl)) return;
        root_ = tmpl;
        chmod(root_.c_str(), 0755);
        platform::paths::SetRoot(root_);
        std::string anchors = platform::security::anchorDirectory();
        std::filesystem::create_directories(anchors);
        chmod((root_ + "/etc").c_str(), 0755);
        chmod(anchors.c_str(), 0755);
        if (platform::security::generateKeyPair(trustedKey(), anchors + "/trusted.pem") != 0 ||
            platform::security::generateKeyPair(foreignKey(), root_ + "/foreign.pem") != 0)
            root_.clear();
    }
    ~SigningRoot() {
        if (root_.empty()) return;
        platform::paths::SetRoot("");
        std::error_code ec;
        std::filesystem::remove_all(root_, ec);
    }
    SigningRoot(const SigningRoot&) = delete;
    SigningRoot& operator=(const SigningRoot&) = delete;

    const std::string& root() const { return root_; }
    std::string trustedKey() const { return root_ + "/trusted.key"; }
    std::string foreignKey() const { return root_ + "/foreign.key"; }

    // A copy of source at <root>/<name>, signed unless identifier is empty.
    std::string signedCopy(const std::string& source, const std::string& name, const std::string& identifier,
                           const std::string& team, const std::string& key = {}) const {
        std::string path = root_ + "/" + name;
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        std::filesystem::copy_file(source, path, std::filesystem::copy_options::overwrite_existing);
        chmod(path.c_str(), 0755);
        if (!identifier.empty() &&
            platform::security::signExecutable(path, identifier, team, key.empty() ? trustedKey() : key) != 0)
            return {};
        return path;
    }

private:
    std::string root_;
};

// Starts program with args and waits until the process runs it (exec done).
inline pid_t startAndWaitForExec(const std::string& program, std::vector<std::string> args,
                                 const std::vector<std::string>& env = {}) {
    pid_t child = fork();
    if (child == 0) {
        std::vector<char*> argv{const_cast<char*>(program.c_str())};
        for (std::string& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        std::vector<char*> envp;
        for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
        envp.push_back(nullptr);
        execve(program.c_str(), argv.data(), envp.data());
        _exit(127);
    }
    for (int i = 0; i < 5000; ++i) {
        char buf[4096];
        ssize_t n = readlink(("/proc/" + std::to_string(child) + "/exe").c_str(), buf, sizeof buf);
        if (n > 0 && std::string(buf, size_t(n)) == program) break;
        usleep(1000);
    }
    return child;
}

inline void killAndReap(pid_t pid) {
    if (pid <= 0) return;
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
}

} // namespace testsupport
