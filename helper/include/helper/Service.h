// The helper's Mach service: Helper admits signed clients and keeps one
// Session per client; a session starts the conversion and recovery jobs on
// detached threads, which report to the client's delegate port.
#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include "helper/Conversion.h"
#include "machrs/helper.h"
#include "platform/dispatch.h"
#include "platform/procstart.h"

namespace helper {

// What the jobs of a session share with it. It lives as long as the session
// or any of its jobs, whichever ends last, so a replaced session's job keeps
// a valid cancel flag.
struct JobState {
    std::atomic<uint8_t> cancel{0};
    std::atomic<bool> busy{false}; // a convert or recovery job runs
};

// The recovery worker: device name, the requester's audit token, delegate.
using RecoveryWorker =
    std::function<void(const std::string& device, const audit_token_t& token, std::shared_ptr<machrs::send_right>)>;

struct Jobs {
    ConvertContainer convert;
    RecoveryWorker recovery;
    // How long one delegate message may wait for room in a stalled
    // application's queue: progress (dropped after it) and the result.
    unsigned progressTimeoutMs = 1000;
    unsigned resultTimeoutMs = 5000;
};

// Status answered to a convert or recovery request while a job runs.
constexpr int kSessionBusy = 16;
constexpr const char kSessionBusyText[] = "Another operation is already running in this session.";

class Session : public machrs::HelperSession_server {
public:
    Session(machrs::receive_right right, pid_t client, platform::posix::ProcessStartTime start,
            std::shared_ptr<const Jobs> jobs);
    ~Session() override;

    void destroyHelper() override;
    void convertVolume(const char* container, const char* backstore, machrs::send_right logFile,
                       machrs::send_right delegate) override;
    void cancelOperation() override;
    void createRecoveryMedia(const char* device, machrs::send_right delegate) override;

    pid_t clientPid() const noexcept { return clientPid_; }
    const platform::posix::ProcessStartTime& clientStart() const noexcept { return clientStart_; }
    // True while the process that opened the session still runs.
    bool clientStillRunning() const;
    const std::shared_ptr<JobState>& state() const noexcept { return state_; }

private:
    void checkSender() const;
    void claim();
    pid_t clientPid_;
    platform::posix::ProcessStartTime clientStart_;
    std::shared_ptr<JobState> state_;
    std::shared_ptr<const Jobs> jobs_;
};

class Helper : public machrs::Helper_server {
public:
    // Sessions are served on queue (the main queue in the program).
    Helper(machrs::receive_right right, Jobs jobs, dispatch_queue_t queue);
    ~Helper() override;

    mach_port_t openSession() override;
    Session* session() const noexcept { return session_.get(); }

private:
    std::shared_ptr<const Jobs> jobs_;
    dispatch_queue_t queue_;
    std::unique_ptr<Session> session_;
};

// The job of one conversion (runs on its own thread).
void runConversionJob(const Jobs& jobs, const std::string& container, const std::string& backstore,
                      std::shared_ptr<JobState> state, int logFd, std::shared_ptr<machrs::send_right> delegate);

} // namespace helper
