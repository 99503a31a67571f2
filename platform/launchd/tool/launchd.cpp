// The launchd stand-in in the foreground, until SIGTERM or SIGINT.
#include <signal.h>
#include <cstdio>
#include <cstring>
#include "platform/launchd.h"

int main() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    // Threads inherit this mask, so it is set before the daemon starts its own; a signal then
    // stays pending until sigwait takes it and stop can run.
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    platform::launchd::Daemon daemon;
    if (int rc = daemon.start()) {
        fprintf(stderr, "launchd: %s: %s\n", platform::launchd::controlSocketPath().c_str(), strerror(rc));
        return 1;
    }
    int sig = 0;
    sigwait(&set, &sig);
    daemon.stop();
    return 0;
}
