/*
 * Tests a hand-over queue in which other threads queue callables that run only on the thread
 * registered by SetMainThread. The fixture counts each wake that Queue sends to the main thread.
 * CheckSynchronize drains the queue, waiting up to its time-out in milliseconds for a request to
 * arrive, and RunNext runs one request. The tests cover run order, dropped failures, the byte
 * bound on the queue and how BoundLifted lifts it, refusal of nested runs, inline runs on the main
 * thread and the wait time-out.
 */
#include "platform/handover.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "platform/exceptions.h"

namespace ho = platform::handover;
using namespace std::chrono_literals;

namespace {

class HandOver : public ::testing::Test {
protected:
    void SetUp() override {
        ho::SetMainThread();
        // Queue from another thread calls this once per request, so `wakes` counts queued
        // requests. A Queue on the main thread does not call it.
        ho::SetWakeUp([this] { wakes.fetch_add(1); });
        ho::CheckSynchronize(1);  // takes up a wake left over by an earlier test
    }
    void TearDown() override {
        ho::SetWakeUp(nullptr);
        // Drains until a check finds nothing, so no request left over by one test runs in the
        // next.
        while (ho::CheckSynchronize(0)) {
        }
    }
    // Waits until `n` requests have been queued (each wakes the main thread once).
    void WaitForWakes(int n) {
        // The deadline turns a lost request into a failed assertion instead of a hung test.
        auto until = std::chrono::steady_clock::now() + 10s;
        while (wakes.load() < n && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
        ASSERT_GE(wakes.load(), n);
    }
    std::atomic<int> wakes{0};
};

TEST_F(HandOver, QueuedRequestsRunInQueueOrderFromOneCheck) {
    std::vector<int> ran;  // main thread only
    std::vector<std::thread> threads;
    for (int i = 0; i < 3; ++i) {
        threads.emplace_back([&ran, i] { ho::Queue([&ran, i] { ran.push_back(i); }, 0); });
        // Waiting for the wake before starting the next thread fixes the queue order as 0, 1, 2.
        // Otherwise the threads would race.
        WaitForWakes(i + 1);
    }
    EXPECT_TRUE(ran.empty()) << "nothing runs before the main thread checks";
    EXPECT_TRUE(ho::CheckSynchronize(0));
    EXPECT_EQ(ran, (std::vector<int>{0, 1, 2}));
    for (auto &t : threads) t.join();
    EXPECT_FALSE(ho::CheckSynchronize(0));
    // Only the three queued requests woke the main thread; neither check added a wake.
    EXPECT_EQ(wakes.load(), 3);
}

TEST_F(HandOver, ManyThreadsEachRequestRunsOnceOnTheMainThreadInItsOrder) {
    constexpr int Threads = 4, PerThread = 200;
    const auto mainId = std::this_thread::get_id();
    std::vector<std::vector<int>> seen(Threads);  // main thread only
    std::atomic<int> finished{0};
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < Threads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < PerThread; ++i) {
                ho::Queue(
                    [&, t, i] {
                        if (std::this_thread::get_id() != mainId) failures.fetch_add(1);
                        seen[t].push_back(i);
                    },
                    sizeof i);
            }
            finished.fetch_add(1);
        });
    }
    auto until = std::chrono::steady_clock::now() + 60s;
    while (finished.load() < Threads && std::chrono::steady_clock::now() < until) ho::CheckSynchronize(10);
    for (auto &t : threads) t.join();
    // Runs whatever was queued after the last pump.
    ho::CheckSynchronize(0);
    EXPECT_EQ(failures.load(), 0);
    for (int t = 0; t < Threads; ++t) {
        ASSERT_EQ(seen[t].size(), size_t(PerThread)) << "thread " << t;
        for (int i = 0; i < PerThread; ++i) ASSERT_EQ(seen[t][i], i) << "thread " << t;
    }
}

TEST_F(HandOver, QueuedRequestsDoNotHoldTheCallerAndRunOneAtATime) {
    std::vector<std::string> ran;  // main thread only
    std::thread t([&] {
        // None of these waits for the main thread; a failing one is dropped.
        ho::Queue([&] { ran.push_back("one"); }, 3);
        ho::Queue([] { throw platform::Exception("dropped"); }, 0);
        ho::Queue([&] { ran.push_back("last"); }, 4);
    });
    WaitForWakes(3);
    EXPECT_TRUE(ran.empty());
    EXPECT_TRUE(ho::RunNext());
    EXPECT_EQ(ran, (std::vector<std::string>{"one"}));
    // The throwing request is dropped and this same call goes on to run "last", which is why the
    // next RunNext finds nothing.
    EXPECT_NO_THROW(EXPECT_TRUE(ho::RunNext()));
    EXPECT_FALSE(ho::RunNext()) << "the last one ran; none is left";
    t.join();
    EXPECT_EQ(ran, (std::vector<std::string>{"one", "last"}));
    EXPECT_FALSE(ho::RunNext());
    EXPECT_EQ(wakes.load(), 3);
}

TEST_F(HandOver, FailingRequestIsDroppedAndTheCheckGoesOnToTheNext) {
    bool secondRan = false;
    std::thread t([&] {
        ho::Queue([] { throw platform::EIdSocketError(10054, "Socket Error # 10054\r\nConnection reset by peer."); }, 0);
        ho::Queue([&] { secondRan = true; }, 0);
    });
    t.join();
    EXPECT_NO_THROW(EXPECT_TRUE(ho::CheckSynchronize(0)));
    EXPECT_TRUE(secondRan);
}

// A stop lifts the bound: a caller waiting for room goes on at once, and no
// new one waits, while the main thread runs nothing; afterwards the bound
// holds again.
TEST_F(HandOver, LiftedBoundLetsWaitingCallersGoOn) {
    // Room for exactly two requests of size 10, each counted with QueueEntryOverhead, so the third
    // Queue call must wait.
    ho::SetQueueLimit(2 * (10 + ho::QueueEntryOverhead));
    std::atomic<int> queuedByThread{0};
    int ran = 0;  // main thread only
    std::thread t([&] {
        for (int i = 0; i < 5; ++i) {
            ho::Queue([&] { ++ran; }, 10);
            queuedByThread.fetch_add(1);
        }
    });
    WaitForWakes(2);
    // Gives the third Queue call time to return if it were not blocked.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(queuedByThread.load(), 2) << "the third waits for room";
    {
        // While this object lives, the blocked caller and the two after it queue at once; nothing
        // runs.
        ho::BoundLifted lifted;
        t.join();
        EXPECT_EQ(queuedByThread.load(), 5);
        EXPECT_EQ(ran, 0) << "lifting the bound runs nothing";
    }
    std::thread late([&] { ho::Queue([&] { ++ran; }, 10); });
    std::this_thread::sleep_for(50ms);
    // The queue still holds five entries after the lift ends, so the late caller waits and sends
    // no sixth wake.
    EXPECT_EQ(wakes.load(), 5) << "the bound holds again";
    // Emptying the queue makes room; the late request is queued and then run by the second check,
    // for 6 in all.
    ho::CheckSynchronize(0);
    late.join();
    ho::CheckSynchronize(0);
    EXPECT_EQ(ran, 6);
    // Restores the default so later tests are not bound by the small limit.
    ho::SetQueueLimit(ho::DefaultQueueLimit);
}

TEST_F(HandOver, RequestsNeverRunInsideOneAnother) {
    std::vector<std::string> events;  // main thread only
    std::thread a([&] {
        ho::Queue(
            [&] {
                events.push_back("a begins");
                // Try to run b's request from inside a.
                events.push_back(ho::CheckSynchronize(50) ? "nested ran" : "nested refused");
                events.push_back("a ends");
            },
            0);
    });
    WaitForWakes(1);
    std::thread b([&] { ho::Queue([&] { events.push_back("b"); }, 0); });
    WaitForWakes(2);
    auto until = std::chrono::steady_clock::now() + 10s;
    while (events.size() < 4 && std::chrono::steady_clock::now() < until) ho::CheckSynchronize(10);
    a.join();
    b.join();
    EXPECT_EQ(events, (std::vector<std::string>{"a begins", "nested refused", "a ends", "b"}));
}

TEST_F(HandOver, OnTheMainThreadWorkRunsAtOnce) {
    bool ran = false;
    // On the main thread Queue runs the request inline with no wake, and swallows its exception.
    ho::Queue([&] { ran = true; }, 0);
    EXPECT_TRUE(ran);
    EXPECT_EQ(wakes.load(), 0);
    EXPECT_NO_THROW(ho::Queue([] { throw platform::Exception("x"); }, 0));
}

TEST_F(HandOver, CheckWaitsUntilARequestArrives) {
    using Clock = std::chrono::steady_clock;

    // A request that comes during the wait runs in that same call.
    bool ran = false;
    std::thread late([&] {
        std::this_thread::sleep_for(50ms);
        ho::Queue([&] { ran = true; }, 0);
    });
    auto begin = Clock::now();
    // The check returns once the late request has run, long before the 10 s time-out.
    EXPECT_TRUE(ho::CheckSynchronize(10000));
    EXPECT_TRUE(ran);
    EXPECT_LT(Clock::now() - begin, 5s);
    late.join();

    // Nothing comes: the wait lasts its time-out.
    begin = Clock::now();
    EXPECT_FALSE(ho::CheckSynchronize(60));
    EXPECT_GE(Clock::now() - begin, 50ms);

    // Another thread cannot run the queue.
    bool fromOther = true;
    // A thread other than the registered main thread gets false and runs nothing.
    std::thread other([&] { fromOther = ho::CheckSynchronize(0); });
    other.join();
    EXPECT_FALSE(fromOther);
}

}  // namespace
