/*
 * Serves load and boot-out requests on a control socket and starts a loaded job's program when a
 * connection waits on its socket. A request from sendRequest reaches State::answer on the daemon's
 * thread, which checks the sender and calls load or bootout; both change the jobs map, from which
 * run builds a fresh poll set on every pass. While that thread runs only it uses the map, so there
 * is no lock: Daemon::stop wakes and joins it before clearing the jobs itself.
 */
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <thread>
#include <vector>
#include "platform/CoreFoundation.h"
#include "platform/cf_runtime.h"
#include "platform/bootstrap.h"
#include "platform/launchd.h"
#include "platform/macpaths.h"
#include "platform/paths.h"

namespace platform::launchd {

namespace {

// The size test leaves room for the closing NUL: with Linux's 108-byte sun_path a path of 107
// characters fits, and one of 108 is refused, not cut short.
bool makeAddress(const std::string& path, sockaddr_un& a) {
    if (path.size() >= sizeof a.sun_path) return false;
    a = {};
    a.sun_family = AF_UNIX;
    memcpy(a.sun_path, path.c_str(), path.size() + 1);
    return true;
}

// For "/a/b/s.sock" this makes "/a", then "/a/b"; k starts at 1 to pass over the leading slash.
// Results are ignored because the directories may exist already; a real failure surfaces in bind.
void makeParents(const std::string& path) {
    std::string dir = path.substr(0, path.rfind('/'));
    for (size_t k = 1; k <= dir.size(); ++k)
        if (k == dir.size() || dir[k] == '/') mkdir(dir.substr(0, k).c_str(), 0755);
}

int listenOn(const std::string& path, mode_t mode) {
    sockaddr_un a;
    if (!makeAddress(path, a)) return -1;
    makeParents(path);
    // A socket file left by an earlier run would make bind fail with EADDRINUSE.
    unlink(path.c_str());
    int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    // bind creates the file under the umask, so chmod sets the exact mode, and does so before
    // listen lets clients connect.
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || chmod(path.c_str(), mode) != 0 ||
        listen(fd, 64) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

std::string cfString(CFTypeRef s) { return cfimpl::textOf(s); }

struct Job {
    std::string program;
    std::vector<std::pair<std::string, int>> listeners; // socket path, listening descriptor
    pid_t pid = 0;
};

// The job's property list: its Label must be label; its program is the
// installed helper of that label (Program, when present, must name it).
int readJob(const std::string& label, Job& job) {
    // The label becomes part of a file name, so "../etc" is refused here before any path is built
    // from it.
    if (label.empty() || label.find('/') != std::string::npos || label[0] == '.') return EINVAL;
    std::string plist = platform::paths::resolve(("/Library/LaunchDaemons/" + label + ".plist").c_str());
    int fd = open(plist.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return ENOENT;
    std::string bytes;
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0 && bytes.size() < (1 << 20)) bytes.append(buf, size_t(n));
    close(fd);
    CFDataRef data = CFDataCreate(nullptr, reinterpret_cast<const uint8_t*>(bytes.data()), CFIndex(bytes.size()));
    CFPropertyListRef list = CFPropertyListCreateWithData(nullptr, data, kCFPropertyListImmutable, nullptr, nullptr);
    CFRelease(data);
    int rc = EINVAL;
    if (list && CFGetTypeID(list) == CFDictionaryGetTypeID()) {
        auto dict = static_cast<CFDictionaryRef>(list);
        CFTypeRef services = CFDictionaryGetValue(dict, CFSTR("MachServices"));
        std::string installed = "/Library/PrivilegedHelperTools/" + label;
        CFTypeRef program = CFDictionaryGetValue(dict, CFSTR("Program"));
        if (cfString(CFDictionaryGetValue(dict, CFSTR("Label"))) == label &&
            (!program || cfString(program) == installed) && services &&
            CFGetTypeID(services) == CFDictionaryGetTypeID()) {
            job.program = platform::paths::resolve(installed.c_str());
            CFIndex count = CFDictionaryGetCount(static_cast<CFDictionaryRef>(services));
            std::vector<const void*> keys(static_cast<size_t>(count));
            // The keys are borrowed from the dictionary, so their text has to be copied out before
            // list is released below.
            CFDictionaryGetKeysAndValues(static_cast<CFDictionaryRef>(services), keys.data(), nullptr);
            rc = 0;
            for (const void* k : keys) {
                std::string path = platform::bootstrap::servicePath(cfString(k));
                if (path.empty()) rc = EINVAL;
                else job.listeners.emplace_back(path, -1);
            }
            // A loaded job needs at least one listener, because run and launch take front() of the
            // list.
            if (job.listeners.empty()) rc = EINVAL;
        }
    }
    if (list) CFRelease(list);
    return rc;
}

} // namespace

std::string controlSocketPath() { return platform::paths::macRoot() + "/run/launchd.sock"; }

int sendRequest(const std::string& request) {
    sockaddr_un a;
    if (!makeAddress(controlSocketPath(), a)) return ENAMETOOLONG;
    int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0) return errno;
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        // A missing socket file and a file nobody listens on both mean that no daemon runs, so
        // callers get one value for both.
        int err = errno == ENOENT ? ECONNREFUSED : errno;
        close(fd);
        return err;
    }
    int rc = EIO;
    char answer[32] = {};
    if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) == ssize_t(request.size())) {
        ssize_t n = recv(fd, answer, sizeof answer - 1, 0);
        if (n > 0) rc = atoi(answer);
    }
    close(fd);
    return rc;
}

struct Daemon::State {
    int control = -1;
    int wake[2] = {-1, -1};
    std::thread thread;
    std::map<std::string, Job> jobs;

    // The pid test matters beyond skipping idle jobs: kill with pid 0 would signal the daemon's
    // own process group. Listeners still at -1 were never opened and have nothing to close.
    void stopJob(Job& job) {
        if (job.pid > 0) {
            kill(job.pid, SIGTERM);
            waitpid(job.pid, nullptr, 0);
            job.pid = 0;
        }
        for (auto& [path, fd] : job.listeners) {
            if (fd >= 0) close(fd);
            unlink(path.c_str());
        }
        job.listeners.clear();
    }

    int load(const std::string& label) {
        Job job;
        // The new list is read before the old job is touched, so a bad one leaves the loaded job
        // as it was. The old job must then go before the new sockets are bound, since stopJob
        // unlinks paths that both may share.
        if (int rc = readJob(label, job)) return rc;
        auto old = jobs.find(label);
        if (old != jobs.end()) {
            stopJob(old->second);
            jobs.erase(old);
        }
        for (auto& [path, fd] : job.listeners) {
            // fd refers into job.listeners, so when a later socket fails, stopJob finds and closes
            // the ones already opened.
            fd = listenOn(path, 0666);
            if (fd < 0) {
                int err = errno;
                stopJob(job);
                return err ? err : EIO;
            }
        }
        jobs.emplace(label, std::move(job));
        return 0;
    }

    int bootout(const std::string& target) {
        const std::string prefix = "system/";
        if (target.compare(0, prefix.size(), prefix) != 0) return EINVAL;
        auto it = jobs.find(target.substr(prefix.size()));
        if (it == jobs.end()) return ESRCH;
        stopJob(it->second);
        jobs.erase(it);
        return 0;
    }

    // The job's program with its first listening socket as descriptor 3.
    void launch(Job& job) {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // The listener is close-on-exec but its copy at 3 is not, so the copy reaches the program.
        // Closing from 4 comes second, as it could otherwise close the listener before it is
        // copied.
        posix_spawn_file_actions_adddup2(&actions, job.listeners.front().second, 3);
        posix_spawn_file_actions_addclosefrom_np(&actions, 4);
        std::string root = "BRINDLECAST_ROOT=" + platform::paths::Root();
        char listen[] = "LAUNCH_LISTEN_FD=3";
        char* envp[] = {listen, root.data(), nullptr};
        char* argv[] = {job.program.data(), nullptr};
        pid_t pid = 0;
        if (posix_spawn(&pid, job.program.c_str(), &actions, nullptr, argv, envp) == 0) job.pid = pid;
        posix_spawn_file_actions_destroy(&actions);
    }

    void answer(int client) {
        char buf[512];
        ssize_t n = recv(client, buf, sizeof buf - 1, 0);
        int rc = EINVAL;
        ucred cred = {};
        socklen_t len = sizeof cred;
        // Anyone may connect, as the socket has mode 0666, so this check is what limits requests
        // to root. The uid is the one the kernel recorded for the peer, not something the message
        // claims.
        if (getsockopt(client, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != 0) {
            rc = EPERM;
        } else if (n > 0) {
            std::string request(buf, size_t(n));
            if (request.compare(0, 5, "load ") == 0) rc = load(request.substr(5));
            else if (request.compare(0, 8, "bootout ") == 0) rc = bootout(request.substr(8));
        }
        std::string reply = std::to_string(rc);
        send(client, reply.data(), reply.size(), MSG_NOSIGNAL);
    }

    void run() {
        for (;;) {
            // Waiting on each pid by itself leaves other children of the process alone. Resetting
            // pid to 0 puts the job back in the poll set, so a later connection starts it again.
            for (auto& [label, job] : jobs)
                if (job.pid > 0 && waitpid(job.pid, nullptr, WNOHANG) == job.pid) job.pid = 0;
            // The two null owners pad for the wake pipe and control socket, keeping one index
            // valid for both vectors.
            std::vector<pollfd> fds{{wake[0], POLLIN, 0}, {control, POLLIN, 0}};
            std::vector<Job*> owners{nullptr, nullptr};
            // A job with a running process is left out; otherwise a connection it has not yet
            // accepted would start a second one.
            for (auto& [label, job] : jobs)
                if (job.pid == 0 && !job.listeners.empty()) {
                    fds.push_back({job.listeners.front().second, POLLIN, 0});
                    owners.push_back(&job);
                }
            // Children are reaped at least every 100 ms.
            if (poll(fds.data(), fds.size(), 100) < 0 && errno != EINTR) return;
            if (fds[0].revents) return;
            if (fds[1].revents & POLLIN) {
                int client = accept4(control, nullptr, nullptr, SOCK_CLOEXEC);
                if (client >= 0) {
                    answer(client);
                    close(client);
                }
            }
            for (size_t k = 2; k < fds.size(); ++k)
                if (fds[k].revents & POLLIN) launch(*owners[k]);
        }
    }
};

Daemon::Daemon() : state_(std::make_unique<State>()) {}

Daemon::~Daemon() { stop(); }

int Daemon::start() {
    if (state_->thread.joinable()) return EBUSY;
    state_->control = listenOn(controlSocketPath(), 0666);
    if (state_->control < 0) return errno ? errno : EIO;
    if (pipe2(state_->wake, O_CLOEXEC) != 0) return errno;
    // The thread holds a plain pointer to the State, so it must be joined before state_ is
    // destroyed; the destructor sees to that through stop.
    state_->thread = std::thread([s = state_.get()] { s->run(); });
    return 0;
}

void Daemon::stop() {
    if (!state_->thread.joinable()) return;
    (void)!write(state_->wake[1], "x", 1);
    state_->thread.join();
    for (auto& [label, job] : state_->jobs) state_->stopJob(job);
    state_->jobs.clear();
    close(state_->control);
    unlink(controlSocketPath().c_str());
    close(state_->wake[0]);
    close(state_->wake[1]);
    state_->control = state_->wake[0] = state_->wake[1] = -1;
}

} // namespace platform::launchd
