// A server: a receive right, request and reply buffers, and a read source
// on a dispatch queue that turns each message into a call of dispatch().
#pragma once
#include <cstddef>
#include <cstdint>
#include "machrs/port_right.h"
#include "platform/dispatch.h"
#include "platform/mach.h"

namespace machrs {

// The receive routine's steps, shared by every server.
void receiveOne(mach_port_t right, uint8_t* request, size_t requestSize, uint8_t* reply, audit_token_t& token,
                void (*dispatch)(void* self, mach_msg_header_t*, mach_msg_header_t*), void* self);

template <size_t RequestSize, size_t ReplySize>
class server {
public:
    explicit server(receive_right right) : right_(std::move(right)) {
        mach_vm_address_t a = 0, b = 0;
        mach_vm_allocate(mach_task_self(), &a, RequestSize, VM_FLAGS_ANYWHERE);
        mach_vm_allocate(mach_task_self(), &b, ReplySize, VM_FLAGS_ANYWHERE);
        request_ = reinterpret_cast<uint8_t*>(a);
        reply_ = reinterpret_cast<uint8_t*>(b);
    }
    virtual ~server() {
        attach(nullptr);
        mach_vm_deallocate(mach_task_self(), reinterpret_cast<mach_vm_address_t>(request_), RequestSize);
        mach_vm_deallocate(mach_task_self(), reinterpret_cast<mach_vm_address_t>(reply_), ReplySize);
    }
    server(const server&) = delete;
    server& operator=(const server&) = delete;

    // Serves on queue; null only detaches. Messages left on the port wait.
    void attach(dispatch_queue_t queue) {
        if (source_) {
            dispatch_source_release(source_);
            source_ = nullptr;
        }
        if (!queue) return;
        int fd = platform::mach::receiveEventFd(right_.get());
        source_ = dispatch_source_create(DISPATCH_SOURCE_TYPE_READ, uintptr_t(fd), 0, queue);
        dispatch_source_set_event_handler(source_, [this] { receive(); });
        dispatch_resume(source_);
    }

    // One waiting message, if any (the source's handler).
    void receive() {
        receiveOne(right_.get(), request_, RequestSize, reply_, audit_,
                   [](void* self, mach_msg_header_t* req, mach_msg_header_t* rep) {
                       static_cast<server*>(self)->dispatch(req, rep);
                   },
                   this);
    }

    mach_port_t port() const noexcept { return right_.get(); }
    const audit_token_t& auditToken() const noexcept { return audit_; }

    // Handles the request in the request buffer, filling the reply buffer.
    virtual void dispatch(mach_msg_header_t* request, mach_msg_header_t* reply) = 0;

private:
    receive_right right_;
    uint8_t* request_ = nullptr;
    uint8_t* reply_ = nullptr;
    dispatch_source_t source_ = nullptr;
    audit_token_t audit_ = {};
};

} // namespace machrs
