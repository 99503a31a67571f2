/*
 * Exercises the dispatch calls from outside: queue order, semaphores, the main queue, run-once
 * blocks and the release of read sources. Blocks and handlers write to locals of the test by
 * reference, so a test first waits for them, through a sync call, a join, a semaphore or a run of
 * the main queue, before it reads the results or returns. The source test adds a mutex and a
 * condition variable to hold a handler open at a known point.
 */
#include <gtest/gtest.h>
#include <unistd.h>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>
#include "platform/dispatch.h"

namespace {

TEST(Dispatch, SerialQueueRunsInOrderOnOneThreadAtATime) {
    dispatch_queue_t q = dispatch_queue_create("test.serial", DISPATCH_QUEUE_SERIAL);
    EXPECT_STREQ(dispatch_queue_get_label(q), "test.serial");
    std::vector<int> seen; // touched only by the queue
    std::atomic<int> inside{0};
    bool overlap = false;
    for (int k = 0; k < 200; ++k) {
        dispatch_async(q, [&, k] {
            // fetch_add returns the count before the add, so anything but 0 means another block is
            // between its add and its sub.
            if (inside.fetch_add(1) != 0) overlap = true;
            seen.push_back(k);
            inside.fetch_sub(1);
        });
    }
    bool onQ = false;
    // On a serial queue this block runs after the 200 queued before it, so once the call returns,
    // seen and overlap can be read without a lock.
    dispatch_sync(q, [&] { onQ = platform::dispatch::onQueue(q); });
    EXPECT_TRUE(onQ);
    ASSERT_EQ(seen.size(), 200u);
    for (int k = 0; k < 200; ++k) EXPECT_EQ(seen[size_t(k)], k);
    EXPECT_FALSE(overlap);
    // Released with work pending: the work still runs.
    dispatch_semaphore_t done = dispatch_semaphore_create(0);
    dispatch_async(q, [done] { dispatch_semaphore_signal(done); });
    dispatch_release(q);
    // The limit of 10 seconds turns a dropped block into a failed check instead of a hang.
    EXPECT_EQ(dispatch_semaphore_wait(done, dispatch_time(DISPATCH_TIME_NOW, 10 * NSEC_PER_SEC)), 0);
    dispatch_semaphore_release(done);
}

TEST(Dispatch, SemaphoreTimesOutAndWakes) {
    dispatch_semaphore_t s = dispatch_semaphore_create(0);
    EXPECT_NE(dispatch_semaphore_wait(s, DISPATCH_TIME_NOW), 0);
    EXPECT_NE(dispatch_semaphore_wait(s, dispatch_time(DISPATCH_TIME_NOW, 1 * NSEC_PER_MSEC)), 0);
    EXPECT_EQ(dispatch_semaphore_signal(s), 0); // nobody waited
    // The signal above left the count at 1, so even a wait with no time to spare succeeds and
    // takes it back to 0.
    EXPECT_EQ(dispatch_semaphore_wait(s, DISPATCH_TIME_NOW), 0);
    dispatch_async(dispatch_get_global_queue(DISPATCH_QUEUE_PRIORITY_DEFAULT, 0), [s] { dispatch_semaphore_signal(s); });
    EXPECT_EQ(dispatch_semaphore_wait(s, DISPATCH_TIME_FOREVER), 0);
    dispatch_semaphore_release(s);
}

TEST(Dispatch, MainQueueRunsOnTheCallerAndOnceRunsOnce) {
    std::atomic<int> ran{0};
    std::thread other([&] {
        for (int k = 0; k < 3; ++k) dispatch_async(dispatch_get_main_queue(), [&] { ran.fetch_add(1); });
    });
    // Joined first, so that all three blocks are already queued when this thread starts to run the
    // main queue.
    other.join();
    EXPECT_TRUE(platform::dispatch::runMainUntil([&] { return ran.load() == 3; }, 10000));
    EXPECT_FALSE(platform::dispatch::runMainUntil([] { return false; }, 1));

    static dispatch_once_t once;
    int count = 0;
    for (int k = 0; k < 3; ++k) dispatch_once(&once, [&] { ++count; });
    EXPECT_EQ(count, 1);
}

// A source released from another thread while its handler runs: the release
// returns only after the handler is done (its owner frees what the handler
// uses next); a handler releasing its own source goes on at once.
TEST(Dispatch, SourceReleaseWaitsForARunningHandler) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    dispatch_queue_t q = dispatch_queue_create("test.source", DISPATCH_QUEUE_SERIAL);
    std::mutex m;
    std::condition_variable cv;
    // releasedInside starts as true, so the last check fails unless the handler gets far enough to
    // store what it saw.
    bool started = false, go = false, released = false, releasedInside = true;
    dispatch_source_t src = dispatch_source_create(DISPATCH_SOURCE_TYPE_READ, uintptr_t(fds[0]), 0, q);
    ASSERT_NE(src, nullptr);
    // Set before the resume, because a handler given to a started source is ignored.
    dispatch_source_set_event_handler(src, [&] {
        std::unique_lock<std::mutex> l(m);
        started = true;
        cv.notify_all();
        cv.wait(l, [&] { return go; });
        releasedInside = released;
    });
    dispatch_resume(src);
    // Nobody reads this byte, so the descriptor stays readable and the watcher would call the
    // handler again and again; cancelling the source ends that.
    ASSERT_EQ(write(fds[1], "x", 1), 1);
    {
        std::unique_lock<std::mutex> l(m);
        // The release must start only once the handler is inside, else it would cancel a source
        // with nothing to wait for.
        cv.wait(l, [&] { return started; });
    }
    std::thread releaser([&] {
        dispatch_source_release(src);
        std::lock_guard<std::mutex> l(m);
        released = true;
        cv.notify_all();
    });
    {
        // Give a release that does not wait the chance to finish first; one
        // that waits cannot, and this wait runs out.
        std::unique_lock<std::mutex> l(m);
        cv.wait_for(l, std::chrono::milliseconds(200), [&] { return released; });
        go = true;
        cv.notify_all();
    }
    releaser.join();
    EXPECT_TRUE(released);
    EXPECT_FALSE(releasedInside);

    // Released from inside its own handler: no wait on itself.
    int fds2[2];
    ASSERT_EQ(pipe(fds2), 0);
    std::atomic<bool> done{false};
    dispatch_source_t self = dispatch_source_create(DISPATCH_SOURCE_TYPE_READ, uintptr_t(fds2[0]), 0, q);
    ASSERT_NE(self, nullptr);
    dispatch_source_set_event_handler(self, [&] {
        // Here the runner is the calling thread, so the cancel skips the lock that this same
        // thread holds. The source is deleted, but the watcher's shared state keeps the running
        // handler alive.
        dispatch_source_release(self);
        done = true;
    });
    dispatch_resume(self);
    ASSERT_EQ(write(fds2[1], "x", 1), 1);
    while (!done.load()) std::this_thread::yield();
    // done is set inside the handler; this empty block gets its turn on the serial queue only
    // after that handler has left it.
    dispatch_sync(q, [] {});
    dispatch_release(q);
    for (int f : {fds[0], fds[1], fds2[0], fds2[1]}) close(f);
}

} // namespace
