// Owning holders of a serial dispatch queue and of a dispatch semaphore.
#pragma once
#include <cstdint>
#include "platform/dispatch.h"

namespace mcom {

class DispatchQueue {
public:
    explicit DispatchQueue(const char* label) : queue_(dispatch_queue_create(label, DISPATCH_QUEUE_SERIAL)) {}
    ~DispatchQueue() { dispatch_release(queue_); }
    DispatchQueue(const DispatchQueue&) = delete;
    DispatchQueue& operator=(const DispatchQueue&) = delete;

    dispatch_queue_t get() const noexcept { return queue_; }
    void async(dispatch_block_t block) const { dispatch_async(queue_, std::move(block)); }

private:
    dispatch_queue_t queue_;
};

class DispatchSemaphore {
public:
    explicit DispatchSemaphore(long count) : semaphore_(dispatch_semaphore_create(count)) {}
    ~DispatchSemaphore() { dispatch_semaphore_release(semaphore_); }
    DispatchSemaphore(const DispatchSemaphore&) = delete;
    DispatchSemaphore& operator=(const DispatchSemaphore&) = delete;

    // True when signalled before the time-out.
    bool wait(dispatch_time_t timeout) const { return dispatch_semaphore_wait(semaphore_, timeout) == 0; }
    // True when a waiting thread was woken.
    bool signal() const { return dispatch_semaphore_signal(semaphore_) != 0; }

private:
    dispatch_semaphore_t semaphore_;
};

} // namespace mcom
