// The launchd stand-in: a root daemon that loads the jobs installed in
// /Library/LaunchDaemons, listens on each job's MachServices names (the
// bootstrap sockets), starts the job's program on the first connection with
// the listening socket as descriptor 3 (LAUNCH_LISTEN_FD=3) and unloads a
// job on "bootout system/<label>", ending its process. Requests arrive on a
// control socket; only root (SO_PEERCRED) may send them.
#pragma once
#include <memory>
#include <string>

namespace platform::launchd {

// <platform root>/run/launchd.sock
std::string controlSocketPath();

// Sends one request ("load <label>" or "bootout system/<label>") and waits
// for the answer: 0 or an errno value (ECONNREFUSED without a daemon).
int sendRequest(const std::string& request);

class Daemon {
public:
    Daemon();
    ~Daemon(); // stops
    Daemon(const Daemon&) = delete;
    Daemon& operator=(const Daemon&) = delete;

    // Binds the control socket and serves on a thread; 0 or an errno value.
    int start();
    // Ends the jobs' processes and the thread.
    void stop();

private:
    struct State;
    std::unique_ptr<State> state_;
};

} // namespace platform::launchd
