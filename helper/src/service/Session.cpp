/*
 * Serves the requests of one admitted client, running each conversion or recovery job on a
 * detached thread. A request checks its sender first, and one that starts a job then claims the
 * busy flag. Session and job share the flags through a shared pointer, so these stay valid if the
 * session goes first. The job's outcome reaches the client over the delegate port, not as the
 * reply to the request.
 */
#include <signal.h>
#include <cerrno>
#include <thread>
#include "helper/Removal.h"
#include "helper/Service.h"
#include "platform/fileport.h"

namespace helper {

Session::Session(machrs::receive_right right, pid_t client, platform::posix::ProcessStartTime start,
                 std::shared_ptr<const Jobs> jobs)
    : HelperSession_server(std::move(right)), clientPid_(client), clientStart_(start),
      state_(std::make_shared<JobState>()), jobs_(std::move(jobs)) {}

Session::~Session() { attach(nullptr); }

// Signal 0 only probes the pid. Just ESRCH means the process is gone; EPERM, for one, comes from a
// process that exists.
bool Session::clientStillRunning() const { return kill(clientPid_, 0) == 0 || errno != ESRCH; }

// The session's port is the capability of one admitted client; a process it
// was passed on to has not passed the signing check.
void Session::checkSender() const {
    if (pid_t(auditToken().val[5]) != clientPid_)
        throw machrs::internal::server_error{machrs::internal::refused};
}

void Session::destroyHelper() {
    checkSender();
    if (osInstallEnvironment()) return;
    (void)runProgram(kInstalledHelper, {"destroy-helper"});
}

// A session runs one job at a time: a second conversion of the same disk
// while the first rewrites it would destroy the data.
void Session::claim() {
    // Test and set are one atomic step, so two requests cannot both find the flag false.
    bool expected = false;
    if (!state_->busy.compare_exchange_strong(expected, true))
        throw machrs::internal::user_error(kSessionBusy, kSessionBusyText);
}

namespace {

// With no thread to clear busy, it is cleared here; otherwise this session would refuse every
// later job. A code of 0 would read as success, so EAGAIN is sent in its place.
[[noreturn]] void cannotStart(const std::shared_ptr<JobState>& state, const std::system_error& e) {
    state->busy = false;
    std::string text = std::string("The helper could not start the job: ") + e.what();
    throw machrs::internal::user_error(e.code().value() ? e.code().value() : EAGAIN, text.c_str());
}

} // namespace

void Session::convertVolume(const char* container, const char* backstore, machrs::send_right logFile,
                            machrs::send_right delegate) {
    checkSender();
    claim();
    int logFd = fileport_makefd(logFile.get());
    auto port = std::make_shared<machrs::send_right>(std::move(delegate));
    try {
        std::thread(runConversionJob, std::cref(*jobs_), std::string(container), std::string(backstore), state_,
                    logFd, port)
            .detach();
    } catch (const std::system_error& e) {
        // Once the thread has started, runConversionJob owns the descriptor, so it is closed here
        // only when the start failed.
        if (logFd >= 0) close(logFd);
        cannotStart(state_, e);
    }
}

void Session::cancelOperation() {
    checkSender();
    state_->cancel = 1;
}

void Session::createRecoveryMedia(const char* device, machrs::send_right delegate) {
    checkSender();
    claim();
    auto port = std::make_shared<machrs::send_right>(std::move(delegate));
    // The token and the shared pointers are copied now, since the thread may still run when this
    // request and the session are over.
    audit_token_t token = auditToken();
    std::shared_ptr<const Jobs> jobs = jobs_;
    std::shared_ptr<JobState> state = state_;
    try {
        std::thread([jobs, state, device = std::string(device), token, port] {
            if (jobs->recovery) jobs->recovery(device, token, port);
            else machrs::HelperDelegate_client(port, jobs->resultTimeoutMs)
                     .setProgressResult(ENOTSUP, "This helper cannot create recovery media.");
            state->busy = false;
        }).detach();
    } catch (const std::system_error& e) {
        cannotStart(state_, e);
    }
}

} // namespace helper
