/*
 * Implements queues, semaphores and the main loop on standard threads. dispatch_async puts a block
 * into its queue under the queue's lock; a detached worker, or runMainUntil for the main queue,
 * takes blocks from the front and runs them unlocked. t_current records which queue a thread is
 * serving, so dispatch_sync can run a nested block directly. A serial queue is deleted by its last
 * release or by its worker, whichever finds it finished.
 */
#include "platform/dispatch.h"
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <string>
#include <thread>
#include <vector>

struct dispatch_queue_s {
    enum Kind { Serial, Global, Main };
    dispatch_queue_s(std::string l, Kind k) : label(std::move(l)), kind(k) {}

    const std::string label;
    const Kind kind;
    // Counts only for serial queues; retain and release ignore the main and global ones, which are
    // never deleted.
    std::atomic<long> refs{1};
    std::mutex lock;
    std::condition_variable ready;
    std::deque<dispatch_block_t> blocks;
    unsigned running = 0;  // worker threads alive
    bool released = false; // the last reference went
};

struct dispatch_semaphore_s {
    std::mutex lock;
    std::condition_variable cv;
    long value;
    // Threads inside dispatch_semaphore_wait, counted so that signal can tell whether one was
    // there to wake.
    long waiters = 0;
};

namespace {

thread_local dispatch_queue_t t_current = nullptr;
constexpr unsigned kGlobalThreads = 4;

using Clock = std::chrono::steady_clock;

uint64_t nowNs() {
    return uint64_t(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count());
}

// Takes the first block and runs it without the queue's lock.
void runFront(dispatch_queue_t q, std::unique_lock<std::mutex>& guard) {
    dispatch_block_t b = std::move(q->blocks.front());
    q->blocks.pop_front();
    // A block may itself dispatch to q, which needs this lock.
    guard.unlock();
    b();
    b = nullptr; // its captures go before the lock is taken again
    guard.lock();
}

// A worker of a serial or global queue; serial workers end when the queue is
// empty (a new one starts with the next block), so idle queues hold no thread.
void work(dispatch_queue_t q) {
    t_current = q;
    std::unique_lock<std::mutex> guard(q->lock);
    for (;;) {
        if (q->blocks.empty()) {
            if (q->kind == dispatch_queue_s::Serial || q->released) break;
            q->ready.wait(guard);
            continue;
        }
        runFront(q, guard);
    }
    // Done under the same lock as the empty check: a dispatch_async either gets its block in
    // before that check or sees running at 0 and starts a new worker.
    --q->running;
    bool last = q->released && q->running == 0 && q->blocks.empty();
    guard.unlock();
    t_current = nullptr;
    if (last) delete q;
}

} // namespace

dispatch_queue_t dispatch_queue_create(const char* label, dispatch_queue_attr_t) {
    return new dispatch_queue_s(label ? label : "", dispatch_queue_s::Serial);
}

dispatch_queue_t dispatch_get_main_queue() {
    static dispatch_queue_t q = new dispatch_queue_s("com.apple.main-thread", dispatch_queue_s::Main);
    return q;
}

dispatch_queue_t dispatch_get_global_queue(long, unsigned long) {
    static dispatch_queue_t q = [] {
        auto* g = new dispatch_queue_s("com.apple.root.default-qos", dispatch_queue_s::Global);
        g->running = kGlobalThreads;
        // The released flag stays false for this queue, so these workers wait for blocks and do
        // not end.
        for (unsigned k = 0; k < kGlobalThreads; ++k) std::thread(work, g).detach();
        return g;
    }();
    return q;
}

const char* dispatch_queue_get_label(dispatch_queue_t queue) { return queue ? queue->label.c_str() : ""; }

void dispatch_retain(dispatch_queue_t queue) {
    if (queue && queue->kind == dispatch_queue_s::Serial) queue->refs.fetch_add(1);
}

void dispatch_release(dispatch_queue_t queue) {
    if (!queue || queue->kind != dispatch_queue_s::Serial) return;
    if (queue->refs.fetch_sub(1) != 1) return;
    std::unique_lock<std::mutex> guard(queue->lock);
    queue->released = true;
    // If a worker is still alive it deletes the queue when done; both sides decide under the lock,
    // so just one of them does.
    bool idle = queue->running == 0 && queue->blocks.empty();
    guard.unlock();
    if (idle) delete queue;
}

void dispatch_async(dispatch_queue_t queue, dispatch_block_t block) {
    if (!queue || !block) return;
    std::lock_guard<std::mutex> guard(queue->lock);
    queue->blocks.push_back(std::move(block));
    // At most one worker per serial queue is what keeps its blocks in order and one at a time.
    if (queue->kind == dispatch_queue_s::Serial && queue->running == 0) {
        queue->running = 1;
        std::thread(work, queue).detach();
    } else {
        queue->ready.notify_one();
    }
}

void dispatch_sync(dispatch_queue_t queue, dispatch_block_t block) {
    if (!queue || !block) return;
    if (t_current == queue) { // waiting on its own queue could never end
        block();
        return;
    }
    dispatch_semaphore_t done = dispatch_semaphore_create(0);
    // The captured references stay valid because this frame waits for the signal.
    dispatch_async(queue, [&] {
        block();
        dispatch_semaphore_signal(done);
    });
    dispatch_semaphore_wait(done, DISPATCH_TIME_FOREVER);
    dispatch_semaphore_release(done);
}

void dispatch_main() {
    platform::dispatch::runMainUntil([] { return false; }, -1);
    // Not reached, as the predicate stays false and a negative time-out sets no limit; it keeps
    // the noreturn promise.
    for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
}

dispatch_time_t dispatch_time(dispatch_time_t when, int64_t delta) {
    if (when == DISPATCH_TIME_FOREVER) return when;
    uint64_t base = when == DISPATCH_TIME_NOW ? nowNs() : when;
    // Going back past zero gives 1, since 0 would mean DISPATCH_TIME_NOW: from 100, a delta of -30
    // gives 70 and -200 gives 1.
    if (delta < 0) return uint64_t(-delta) > base ? 1 : base - uint64_t(-delta);
    return base + uint64_t(delta);
}

dispatch_semaphore_t dispatch_semaphore_create(long value) {
    if (value < 0) return nullptr;
    auto* s = new dispatch_semaphore_s;
    s->value = value;
    return s;
}

long dispatch_semaphore_wait(dispatch_semaphore_t s, dispatch_time_t timeout) {
    std::unique_lock<std::mutex> guard(s->lock);
    ++s->waiters;
    auto signalled = [s] { return s->value > 0; };
    bool ok;
    if (timeout == DISPATCH_TIME_FOREVER) {
        s->cv.wait(guard, signalled);
        ok = true;
    } else {
        uint64_t now = nowNs();
        // A deadline already passed gives 0, which polls once; the plain unsigned difference would
        // wrap round to a huge wait.
        uint64_t left = timeout == DISPATCH_TIME_NOW || timeout <= now ? 0 : timeout - now;
        ok = s->cv.wait_for(guard, std::chrono::nanoseconds(left), signalled);
    }
    --s->waiters;
    if (!ok) return 1;
    --s->value;
    return 0;
}

long dispatch_semaphore_signal(dispatch_semaphore_t s) {
    std::lock_guard<std::mutex> guard(s->lock);
    ++s->value;
    bool woke = s->waiters > 0;
    s->cv.notify_one();
    return woke ? 1 : 0;
}

void dispatch_semaphore_release(dispatch_semaphore_t s) { delete s; }

namespace platform::dispatch {

bool runMainUntil(const std::function<bool()>& pred, int64_t timeoutMs) {
    dispatch_queue_t q = dispatch_get_main_queue();
    auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
    dispatch_queue_t outer = t_current;
    t_current = q;
    std::unique_lock<std::mutex> guard(q->lock);
    bool result = false;
    for (;;) {
        // pred runs unlocked, so it may dispatch to the main queue itself.
        guard.unlock();
        if (pred()) {
            result = true;
            guard.lock();
            break;
        }
        guard.lock();
        if (q->blocks.empty()) {
            // With no limit the wait ends after 10 ms, so pred is looked at again even if no block
            // arrives.
            if (timeoutMs < 0) {
                q->ready.wait_for(guard, std::chrono::milliseconds(10));
            } else if (q->ready.wait_until(guard, deadline) == std::cv_status::timeout && q->blocks.empty()) {
                guard.unlock();
                // One last look, as the state may have changed without a block being queued.
                result = pred();
                guard.lock();
                break;
            }
            continue;
        }
        runFront(q, guard);
    }
    // Restores the caller's queue, for a call made from within a block.
    t_current = outer;
    return result;
}

bool onQueue(dispatch_queue_t queue) { return queue && t_current == queue; }

} // namespace platform::dispatch
