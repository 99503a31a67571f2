// The three interfaces between the application and the helper: the
// service (open a session), the session (the operations) and the delegate
// (progress back to the application). Servers check each request's layout
// and call the operations the programs implement; clients encode, send and
// decode.
#pragma once
#include <memory>
#include <string>
#include <system_error>
#include "machrs/errors.h"
#include "machrs/port_right.h"
#include "machrs/server.h"
#include "mcom/Result.h"

namespace machrs {

class Helper_server : public server<76, 2080> {
public:
    using server::server;
    void dispatch(mach_msg_header_t* request, mach_msg_header_t* reply) override;
    // The receive right of the new session (kept by the session); the reply
    // carries a send right made from it.
    virtual mach_port_t openSession() = 0;
};

class HelperSession_server : public server<2224, 2080> {
public:
    using server::server;
    void dispatch(mach_msg_header_t* request, mach_msg_header_t* reply) override;
    virtual void destroyHelper() = 0;
    virtual void convertVolume(const char* container, const char* backstore, send_right logFile,
                               send_right delegate) = 0;
    virtual void cancelOperation() = 0;
    virtual void createRecoveryMedia(const char* device, send_right delegate) = 0;
};

class HelperDelegate_server : public server<1108, 2080> {
public:
    using server::server;
    void dispatch(mach_msg_header_t* request, mach_msg_header_t* reply) override;
    virtual void setProgressStatus(const char* text) = 0;
    virtual void setProgressPercents(double fraction) = 0;
    virtual void setProgressResult(int code, const char* text) = 0;
};

class Helper_client {
public:
    explicit Helper_client(std::shared_ptr<send_right> port) : port_(std::move(port)) {}
    // The session's send right; throws std::system_error.
    std::shared_ptr<send_right> openSession();

private:
    std::shared_ptr<send_right> port_;
};

class HelperSession_client {
public:
    explicit HelperSession_client(std::shared_ptr<send_right> port) : port_(std::move(port)) {}
    void destroyHelper();
    void convertVolume(const char* container, const char* backstore, send_right logFile,
                       const receive_right& delegate);
    std::error_code cancelOperation();
    void createRecoveryMedia(const char* device, const receive_right& delegate);

private:
    std::shared_ptr<send_right> port_;
};

class HelperDelegate_client {
public:
    explicit HelperDelegate_client(std::shared_ptr<send_right> port) : port_(std::move(port)) {}
    // Sends that wait at most timeoutMs for room in the receiver's queue
    // (0: not at all) and then fail with MACH_SEND_TIMED_OUT.
    HelperDelegate_client(std::shared_ptr<send_right> port, mach_msg_timeout_t timeoutMs)
        : port_(std::move(port)), timed_(true), timeoutMs_(timeoutMs) {}
    std::error_code setProgressStatus(const char* text);
    std::error_code setProgressPercents(double fraction);
    std::error_code setProgressResult(int code, const char* text);

private:
    std::shared_ptr<send_right> port_;
    bool timed_ = false;
    mach_msg_timeout_t timeoutMs_ = 0;
};

// The service's receive right, or std::system_error in "bootstrap".
receive_right checkIn(const char* serviceName);
mcom::Result<std::shared_ptr<send_right>> lookUp(const char* serviceName);

} // namespace machrs
