#include <gtest/gtest.h>
#include <atomic>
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
            if (inside.fetch_add(1) != 0) overlap = true;
            seen.push_back(k);
            inside.fetch_sub(1);
        });
    }
    bool onQ = false;
    dispatch_sync(q, [&] { onQ = platform::dispatch::onQueue(q); });
    EXPECT_TRUE(onQ);
    ASSERT_EQ(seen.size(), 200u);
    for (int k = 0; k < 200; ++k) EXPECT_EQ(seen[size_t(k)], k);
    EXPECT_FALSE(overlap);
    // Released with work pending: the work still runs.
    dispatch_semaphore_t done = dispatch_semaphore_create(0);
    dispatch_async(q, [done] { dispatch_semaphore_signal(done); });
    dispatch_release(q);
    EXPECT_EQ(dispatch_semaphore_wait(done, dispatch_time(DISPATCH_TIME_NOW, 10 * NSEC_PER_SEC)), 0);
    dispatch_semaphore_release(done);
}

TEST(Dispatch, SemaphoreTimesOutAndWakes) {
    dispatch_semaphore_t s = dispatch_semaphore_create(0);
    EXPECT_NE(dispatch_semaphore_wait(s, DISPATCH_TIME_NOW), 0);
    EXPECT_NE(dispatch_semaphore_wait(s, dispatch_time(DISPATCH_TIME_NOW, 1 * NSEC_PER_MSEC)), 0);
    EXPECT_EQ(dispatch_semaphore_signal(s), 0); // nobody waited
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
    other.join();
    EXPECT_TRUE(platform::dispatch::runMainUntil([&] { return ran.load() == 3; }, 10000));
    EXPECT_FALSE(platform::dispatch::runMainUntil([] { return false; }, 1));

    static dispatch_once_t once;
    int count = 0;
    for (int k = 0; k < 3; ++k) dispatch_once(&once, [&] { ++count; });
    EXPECT_EQ(count, 1);
}

} // namespace
