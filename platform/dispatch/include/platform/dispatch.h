// Dispatch queues for Linux: serial queues (one thread each, started on
// demand), the global concurrent queue (a small pool), the main queue (run by
// dispatch_main or, in tests, by platform::dispatch::runMainUntil),
// semaphores with time-outs and dispatch_once. Blocks are std::function.
#pragma once
#include <cstdint>
#include <functional>
#include <mutex>

typedef std::function<void()> dispatch_block_t;
typedef struct dispatch_queue_s* dispatch_queue_t;
typedef struct dispatch_semaphore_s* dispatch_semaphore_t;
typedef struct dispatch_queue_attr_s* dispatch_queue_attr_t;
typedef uint64_t dispatch_time_t;
typedef std::once_flag dispatch_once_t;

#define DISPATCH_QUEUE_SERIAL ((dispatch_queue_attr_t) nullptr)
constexpr dispatch_time_t DISPATCH_TIME_NOW = 0;
constexpr dispatch_time_t DISPATCH_TIME_FOREVER = ~0ull;
constexpr long DISPATCH_QUEUE_PRIORITY_DEFAULT = 0;
constexpr uint64_t NSEC_PER_SEC = 1000000000ull;
constexpr uint64_t NSEC_PER_MSEC = 1000000ull;

// A serial queue; the caller owns one reference.
dispatch_queue_t dispatch_queue_create(const char* label, dispatch_queue_attr_t attr);
dispatch_queue_t dispatch_get_main_queue();
dispatch_queue_t dispatch_get_global_queue(long priority, unsigned long flags);
const char* dispatch_queue_get_label(dispatch_queue_t queue);
void dispatch_retain(dispatch_queue_t queue);
// The last release lets the queue finish its pending blocks, then end.
void dispatch_release(dispatch_queue_t queue);

void dispatch_async(dispatch_queue_t queue, dispatch_block_t block);
// Runs the block on the queue and waits for it (never on the queue itself).
void dispatch_sync(dispatch_queue_t queue, dispatch_block_t block);
// Runs the main queue for ever.
[[noreturn]] void dispatch_main();

dispatch_time_t dispatch_time(dispatch_time_t when, int64_t deltaNanoseconds);

dispatch_semaphore_t dispatch_semaphore_create(long value);
// 0 when signalled, non-zero on time-out.
long dispatch_semaphore_wait(dispatch_semaphore_t semaphore, dispatch_time_t timeout);
// Non-zero when a waiting thread was woken.
long dispatch_semaphore_signal(dispatch_semaphore_t semaphore);
void dispatch_semaphore_release(dispatch_semaphore_t semaphore);

inline void dispatch_once(dispatch_once_t* predicate, const dispatch_block_t& block) {
    std::call_once(*predicate, block);
}

// Sources: DISPATCH_SOURCE_TYPE_READ over a descriptor. While the
// descriptor is readable the event handler runs on the source's queue, one
// call at a time, the descriptor watched again after each call; cancel stops
// the calls and, from any thread but the handler's own, returns once a call
// already running has finished (its owner may free what the handler uses).
// Sources start suspended.
typedef struct dispatch_source_s* dispatch_source_t;
typedef const struct dispatch_source_type_s* dispatch_source_type_t;
extern const dispatch_source_type_t DISPATCH_SOURCE_TYPE_READ;
dispatch_source_t dispatch_source_create(dispatch_source_type_t type, uintptr_t handle, unsigned long mask,
                                         dispatch_queue_t queue);
void dispatch_source_set_event_handler(dispatch_source_t source, dispatch_block_t handler);
void dispatch_resume(dispatch_source_t source);
void dispatch_source_cancel(dispatch_source_t source);
void dispatch_source_release(dispatch_source_t source);

namespace platform::dispatch {

// Runs blocks of the main queue on the calling thread until pred() is true
// (checked before each block) or the time-out in milliseconds passes; true
// when pred() became true.
bool runMainUntil(const std::function<bool()>& pred, int64_t timeoutMs);

// True when the calling thread is running a block of queue.
bool onQueue(dispatch_queue_t queue);

} // namespace platform::dispatch
