#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <atomic>
#include <chrono>
#include <thread>
#include "capture_log.h"
#include "core/memmgr.h"
#include "core/thread.h"

namespace {

// Long enough for a wrongly released waiter to be seen; no duration is asserted.
void Pause() { std::this_thread::sleep_for(std::chrono::milliseconds(50)); }

class ThreadTest : public ::testing::Test {
protected:
    core::TMemMgr mm{nullptr, 0};
    testsupport::CapturedLog cap;
    core::SysThread factory{&mm, &cap.log};

    void TearDown() override {
        api::MemoryStats s{};
        ASSERT_EQ(mm.GetStats(&s), api::OK);
        EXPECT_EQ(s.currentBytes, 0u); // every object released
    }
};

// A thread that waits once on an event and records its return.
struct Waiter {
    api::IEvent* ev;
    std::atomic<bool> returned{false};
    std::thread th;
    explicit Waiter(api::IEvent* e) : ev(e), th([this] {
        EXPECT_EQ(ev->Wait(api::WAIT_INFINITE), 0);
        returned = true;
    }) {}
    ~Waiter() {
        if (th.joinable()) th.join();
    }
};

TEST_F(ThreadTest, EventStateIsConsumedByOneWait) {
    // After each preparation the event must be clear: a waiter blocks until the next Set.
    struct Case {
        const char* name;
        void (*prepare)(api::IEvent*);
    } cases[] = {
        {"set then infinite wait", [](api::IEvent* e) { EXPECT_EQ(e->Set(), 0); EXPECT_EQ(e->Wait(api::WAIT_INFINITE), 0); }},
        {"two sets, one wait", [](api::IEvent* e) { EXPECT_EQ(e->Set(), 0); EXPECT_EQ(e->Set(), 0); EXPECT_EQ(e->Wait(api::WAIT_INFINITE), 0); }},
        {"set then wait 0", [](api::IEvent* e) { EXPECT_EQ(e->Set(), 0); EXPECT_EQ(e->Wait(0), 0); }},
        {"set then reset", [](api::IEvent* e) { EXPECT_EQ(e->Set(), 0); EXPECT_EQ(e->Reset(), 0); }},
        {"wait 0 on clear", [](api::IEvent* e) { EXPECT_EQ(e->Wait(0), 0); }},
        {"finite wait times out", [](api::IEvent* e) { EXPECT_EQ(e->Wait(5), 0); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        api::IEvent* ev = factory.CreateEvent();
        ASSERT_NE(ev, nullptr);
        c.prepare(ev);
        {
            Waiter w(ev);
            Pause();
            EXPECT_FALSE(w.returned);
            EXPECT_EQ(ev->Set(), 0);
        }
        ev->Release();
    }
}

TEST_F(ThreadTest, SetReleasesOneWaiterAtATime) {
    api::IEvent* ev = factory.CreateEvent();
    ASSERT_NE(ev, nullptr);
    {
        Waiter a(ev), b(ev);
        Pause();
        EXPECT_EQ(ev->Set(), 0);
        while (!a.returned && !b.returned) std::this_thread::yield();
        Pause();
        EXPECT_NE(a.returned.load(), b.returned.load()); // exactly one left
        EXPECT_EQ(ev->Set(), 0);
    }
    ev->Release();
}

TEST_F(ThreadTest, MutexExcludesOtherThreads) {
    api::IMutex* mtx = factory.CreateMutex();
    ASSERT_NE(mtx, nullptr);
    uint64_t counter = 0; // guarded by mtx only
    std::thread t[4];
    for (auto& th : t) {
        th = std::thread([&] {
            for (int i = 0; i < 10000; ++i) {
                EXPECT_EQ(mtx->Lock(), 0);
                ++counter;
                EXPECT_EQ(mtx->Unlock(), 0);
            }
        });
    }
    for (auto& th : t) th.join();
    EXPECT_EQ(counter, 40000u);
    mtx->Release();

    // A mutex made locked, or released while held, is unlocked before it goes.
    auto* held = core::UMutex::New(&mm, nullptr, true);
    ASSERT_NE(held, nullptr);
    held->Release();
}

struct Gate {
    std::atomic<bool> open{false};
    std::atomic<bool> entered{false};
    std::atomic<bool> done{false};
};

void* GatedProc(void* p) {
    auto* g = static_cast<Gate*>(p);
    g->entered = true;
    while (!g->open) std::this_thread::yield();
    Pause();
    g->done = true;
    return nullptr;
}

TEST_F(ThreadTest, StartRefusesWhileRunningAndReapsWhenFinished) {
    api::IChildThread* t = factory.CreateThread();
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->Start(nullptr, nullptr), api::ERR_INVALIDARG);

    Gate first;
    ASSERT_EQ(t->Start(&GatedProc, &first), api::OK);
    Gate second;
    second.open = true;
    EXPECT_EQ(t->Start(&GatedProc, &second), api::ERR_THREADRUNNING);
    EXPECT_FALSE(second.entered); // nothing changed
    first.open = true;
    while (!first.done) std::this_thread::yield();
    // The finished flag follows the procedure's return.
    api::status_t st;
    while ((st = t->Start(&GatedProc, &second)) == api::ERR_THREADRUNNING) std::this_thread::yield();
    EXPECT_EQ(st, api::OK);
    t->Release(); // joins the second run
    EXPECT_TRUE(second.done);
}

TEST_F(ThreadTest, ReleaseWaitsForTheProcedure) {
    api::IChildThread* t = factory.CreateThread();
    ASSERT_NE(t, nullptr);
    Gate g;
    ASSERT_EQ(t->Start(&GatedProc, &g), api::OK);
    while (!g.entered) std::this_thread::yield();
    g.open = true;
    t->Release();
    EXPECT_TRUE(g.done);
}

// Outlives the cancelled thread, which the test does not wait for.
std::atomic<bool> g_spinEntered{false};
std::atomic<bool> g_spinStop{false}; // never set: only cancellation ends the spin

void* SpinProc(void*) {
    g_spinEntered = true;
    while (!g_spinStop.load(std::memory_order_relaxed)) {
    }
    return nullptr;
}

TEST_F(ThreadTest, CancelReturnsARunningThreadToIdle) {
    api::IChildThread* t = factory.CreateThread();
    ASSERT_NE(t, nullptr);
    ASSERT_EQ(t->Start(&SpinProc, nullptr), api::OK);
    while (!g_spinEntered) std::this_thread::yield();
    t->Cancel();
    Gate g;
    g.open = true;
    ASSERT_EQ(t->Start(&GatedProc, &g), api::OK); // not refused as running
    t->Release();
    EXPECT_TRUE(g.done);
}

// Runs in the child: drops to an unprivileged user with no room for another
// thread. Exit codes: 0 pass, 77 cannot drop privileges.
[[noreturn]] void RefusedCreationInChild(core::SysThread& factory) {
    if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(77);
    rlimit old{};
    if (getrlimit(RLIMIT_NPROC, &old) != 0) _exit(77);
    rlimit none = old;
    none.rlim_cur = 0;
    if (setrlimit(RLIMIT_NPROC, &none) != 0) _exit(77);
    api::IChildThread* t = factory.CreateThread();
    if (t == nullptr) _exit(4);
    Gate g;
    g.open = true;
    if (t->Start(&GatedProc, &g) != api::ERR_THREADCREATE) _exit(1);
    if (setrlimit(RLIMIT_NPROC, &old) != 0) _exit(77);
    if (t->Start(&GatedProc, &g) != api::OK) _exit(2);
    t->Release();
    _exit(g.done ? 0 : 3);
}

TEST_F(ThreadTest, RefusedCreationLeavesTheThreadIdle) {
    // The child is a freshly executed copy of this binary: a plain fork would
    // copy a process where a thread of an earlier test (a cancelled one is
    // detached) may still be ending, and a thread started in such a child is
    // not supported everywhere (ThreadSanitizer refuses it).
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    int status = -1;
    EXPECT_EXIT(RefusedCreationInChild(factory),
                [&status](int st) {
                    status = st;
                    return true;
                },
                "");
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "cannot run as an unprivileged user with a process limit";
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(ThreadTest, FactoryAnswersNullWithoutMemory) {
    api::ILimitedMManager* lim = nullptr;
    ASSERT_EQ(mm.CreateLimited(0, 1, &lim), api::OK);
    core::SysThread poor(lim, nullptr);
    EXPECT_EQ(poor.CreateThread(), nullptr);
    EXPECT_EQ(poor.CreateMutex(), nullptr);
    EXPECT_EQ(poor.CreateEvent(), nullptr);
    lim->Release();
}

TEST_F(ThreadTest, SleepSpansHoursWithoutWrapping) {
    EXPECT_EQ(factory.Sleep(0), 0);
    EXPECT_EQ(factory.Sleep(1), 0);
    // 4294968 ms is over 71 minutes: a 32-bit microsecond count would wrap to 704 us.
    const struct {
        uint32_t ms;
        time_t sec;
        long nsec;
    } cases[] = {{0, 0, 0}, {1, 0, 1000000}, {999, 0, 999000000}, {4294968, 4294, 968000000},
                 {0xFFFFFFFFu, 4294967, 295000000}};
    for (const auto& c : cases) {
        const timespec ts = core::SleepSpan(c.ms);
        EXPECT_EQ(ts.tv_sec, c.sec) << c.ms;
        EXPECT_EQ(ts.tv_nsec, c.nsec) << c.ms;
    }
}

} // namespace
