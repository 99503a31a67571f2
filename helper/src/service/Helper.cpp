/*
 * Admits clients and gives the admitted one a session port of its own. openSession checks the
 * caller's code signature, refuses it while another live client holds the session, then allocates
 * a receive right and serves a new Session on the helper's queue. There is at most one Session,
 * and a new one replaces the old.
 */
#include "helper/Service.h"
#include "helper/Removal.h"
#include "mcom/security.h"

namespace helper {

Helper::Helper(machrs::receive_right right, Jobs jobs, dispatch_queue_t queue)
    : Helper_server(std::move(right)), jobs_(std::make_shared<const Jobs>(std::move(jobs))), queue_(queue) {}

// Requests are stopped first, so that none can open a session while the current one is torn down.
Helper::~Helper() {
    attach(nullptr);
    session_.reset();
}

mach_port_t Helper::openSession() {
    const audit_token_t& token = auditToken();
    try {
        auto code = mcom::guestCodeForProcess(token);
        mcom::checkClientCode(code.get(), kApplicationBundleIdentifier, kTeamIdentifier);
    } catch (const std::system_error&) {
        throw machrs::internal::server_error{machrs::internal::refused};
    }
    // One application instance at a time, unless the recovery environment
    // starts the helper itself.
    if (session_ && !osInstallEnvironment() && session_->clientStillRunning() &&
        platform::posix::processStartTime(session_->clientPid()) == session_->clientStart())
        throw machrs::internal::server_error{machrs::internal::refused};

    mach_port_t name = MACH_PORT_NULL;
    if (mach_port_allocate(mach_task_self(), MACH_PORT_RIGHT_RECEIVE, &name) != KERN_SUCCESS)
        throw machrs::internal::server_error{machrs::internal::refused};
    pid_t pid = pid_t(token.val[5]);
    // The start time is kept beside the pid because pids are reused: a later process with the same
    // number has another start time.
    auto next = std::make_unique<Session>(machrs::receive_right(name), pid, platform::posix::processStartTime(pid),
                                          jobs_);
    session_ = std::move(next); // the old session's port goes dead here
    session_->attach(queue_);
    return session_->port();
}

} // namespace helper
