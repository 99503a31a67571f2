// Read sources: one watcher thread per source waits for the descriptor and
// runs the handler on the source's queue, then waits again.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>
#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include "platform/dispatch.h"

struct dispatch_source_type_s {
    int kind;
};
static const dispatch_source_type_s kRead = {1};
const dispatch_source_type_t DISPATCH_SOURCE_TYPE_READ = &kRead;

namespace {

struct State {
    int fd = -1;
    int wake[2] = {-1, -1}; // written to cancel
    dispatch_queue_t queue = nullptr;
    dispatch_block_t handler;
    std::atomic<bool> cancelled{false};
    // Held while the handler runs, so that a cancel from another thread
    // returns only once the handler is done with what its owner frees next.
    std::mutex running;
    std::atomic<std::thread::id> runner{};
    ~State() {
        for (int f : wake)
            if (f >= 0) close(f);
        if (queue) dispatch_release(queue);
    }
};

void watch(std::shared_ptr<State> s) {
    for (;;) {
        pollfd p[2] = {{s->fd, POLLIN, 0}, {s->wake[0], POLLIN, 0}};
        if (poll(p, 2, -1) < 0) continue;
        if (s->cancelled.load() || (p[1].revents & POLLIN)) return;
        if (!(p[0].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        if (p[0].revents & POLLNVAL) return;
        dispatch_sync(s->queue, [&s] {
            std::lock_guard<std::mutex> hold(s->running);
            if (s->cancelled.load() || !s->handler) return;
            s->runner.store(std::this_thread::get_id());
            s->handler();
            s->runner.store(std::thread::id{});
        });
    }
}

} // namespace

struct dispatch_source_s {
    std::shared_ptr<State> state;
    bool started = false;
};

dispatch_source_t dispatch_source_create(dispatch_source_type_t type, uintptr_t handle, unsigned long,
                                         dispatch_queue_t queue) {
    if (type != DISPATCH_SOURCE_TYPE_READ || !queue) return nullptr;
    auto* src = new dispatch_source_s;
    src->state = std::make_shared<State>();
    src->state->fd = int(handle);
    if (pipe2(src->state->wake, O_CLOEXEC) != 0) {
        delete src;
        return nullptr;
    }
    dispatch_retain(queue);
    src->state->queue = queue;
    return src;
}

void dispatch_source_set_event_handler(dispatch_source_t source, dispatch_block_t handler) {
    if (source && !source->started) source->state->handler = std::move(handler);
}

void dispatch_resume(dispatch_source_t source) {
    if (!source || source->started) return;
    source->started = true;
    std::thread(watch, source->state).detach();
}

void dispatch_source_cancel(dispatch_source_t source) {
    if (!source || source->state->cancelled.exchange(true)) return;
    char b = 1;
    ssize_t n = write(source->state->wake[1], &b, 1);
    (void)n;
    // A handler running on another thread finishes first; one cancelling
    // its own source from inside the handler goes on at once.
    if (source->state->runner.load() != std::this_thread::get_id())
        std::lock_guard<std::mutex> wait(source->state->running); // NOLINT: held only to wait
}

void dispatch_source_release(dispatch_source_t source) {
    if (!source) return;
    dispatch_source_cancel(source);
    delete source; // the watcher keeps the state until it ends
}
