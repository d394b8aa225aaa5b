/*
 * Tests TThreadTimer, which calls registered callbacks from its own thread. Period is set before
 * Start, and an event added with count N fires once every N base periods, while count 0 never
 * fires. Events sit in a table that starts with ten entries, grows by one when full, and hands a
 * freed index out again. RemoveEvent is checked to return only after a running callback finishes,
 * and Stop and destruction are checked to end further calls. Each callback gets a TTimeOutEvent
 * naming its timer and index. WaitUntil polls with a generous limit so a busy machine does not
 * fail the timing checks.
 */
#include "common/uThreadTimer.h"

#include <atomic>
#include <chrono>
#include <gtest/gtest.h>
#include <mutex>
#include <thread>
#include <vector>

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

// Waits for a condition with a generous limit; the machine may be busy.
template <typename F> bool WaitUntil(F Cond, std::chrono::milliseconds Limit = 10s) {
    const auto End = Clock::now() + Limit;
    while (!Cond()) {
        if (Clock::now() > End) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

class TimerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Here Period 1 is treated as one millisecond, so a count of 10 means a call every 10 ms.
        Timer.Period = 1;
        Timer.Resolution = 1;
    }
    TThreadTimer Timer;
};

} // namespace

TEST_F(TimerTest, CountTenOnOneMsFiresEveryTenMs) {
    std::mutex Lock;
    std::vector<Clock::time_point> Calls;
    // Calls are stamped under a mutex because the callback runs on the timer thread while the test
    // thread reads the vector.
    Timer.AddEvent(10, [&](TTimeOutEvent&) {
        std::lock_guard<std::mutex> Guard(Lock);
        Calls.push_back(Clock::now());
    });
    const auto T0 = Clock::now();
    ASSERT_TRUE(Timer.Start());
    ASSERT_TRUE(WaitUntil([&] {
        std::lock_guard<std::mutex> Guard(Lock);
        return Calls.size() >= 30;
    }));
    Timer.Stop();
    std::lock_guard<std::mutex> Guard(Lock);
    // Call k can never come before k * 10 base periods; a loaded machine may make it late.
    EXPECT_GE(Calls[0] - T0, 10ms);
    // The 30th call, Calls[29], can come no sooner than 30 × 10 ms = 300 ms after T0. The 3 s
    // bound leaves room for a slow machine.
    EXPECT_GE(Calls[29] - T0, 300ms);
    EXPECT_LT(Calls[29] - T0, 3s);
}

TEST_F(TimerTest, CountZeroIsNeverCalled) {
    std::atomic<int> Never{0}, Ticks{0};
    Timer.AddEvent(0, [&](TTimeOutEvent&) { ++Never; });
    Timer.AddEvent(1, [&](TTimeOutEvent&) { ++Ticks; });
    ASSERT_TRUE(Timer.Start());
    ASSERT_TRUE(WaitUntil([&] { return Ticks >= 50; }));
    Timer.Stop();
    EXPECT_EQ(Never.load(), 0);
}

TEST_F(TimerTest, TableGrowsPastTenAndReusesFreedEntries) {
    EXPECT_EQ(Timer.Capacity(), 10);
    for (int i = 0; i < 10; ++i)
        EXPECT_EQ(Timer.AddEvent(5, nullptr), i);
    EXPECT_EQ(Timer.Capacity(), 10);
    EXPECT_EQ(Timer.AddEvent(5, nullptr), 10);
    EXPECT_EQ(Timer.Capacity(), 11);
    // Removing 3 frees that entry. Repeating the removal, or passing a negative or out-of-range
    // index, is ignored. The next Add reuses 3, and the one after needs a new entry, which grows
    // the capacity to 12.
    Timer.RemoveEvent(3);
    Timer.RemoveEvent(3); // an empty entry: nothing happens
    Timer.RemoveEvent(-1);
    Timer.RemoveEvent(99);
    EXPECT_EQ(Timer.AddEvent(5, nullptr), 3);
    EXPECT_EQ(Timer.AddEvent(5, nullptr), 11);
    EXPECT_EQ(Timer.Capacity(), 12);
    // RemoveAll frees every entry, so numbering starts again at 0.
    Timer.RemoveAll();
    EXPECT_EQ(Timer.AddEvent(5, nullptr), 0);
}

TEST_F(TimerTest, CallbackRemovesItsOwnRegistration) {
    std::atomic<int> Self{0}, Other{0};
    int SelfIndex = -1;
    SelfIndex = Timer.AddEvent(1, [&](TTimeOutEvent& Ev) {
        EXPECT_EQ(Ev.Index, SelfIndex);
        EXPECT_EQ(Ev.Timer, &Timer);
        // A callback may remove its own registration during the call. This count-1 event fires
        // three times and then stops, while the count-2 event keeps running.
        if (++Self == 3) Ev.Timer->RemoveEvent(Ev.Index);
    });
    Timer.AddEvent(2, [&](TTimeOutEvent&) { ++Other; });
    ASSERT_TRUE(Timer.Start());
    ASSERT_TRUE(WaitUntil([&] { return Other >= 30; }));
    EXPECT_EQ(Self.load(), 3);
    // The freed entry is available again.
    EXPECT_EQ(Timer.AddEvent(1, nullptr), SelfIndex);
    Timer.Stop();
}

TEST_F(TimerTest, RemoveWaitsForARunningCallback) {
    std::atomic<bool> Inside{false};
    std::atomic<int> Calls{0};
    const int Index = Timer.AddEvent(1, [&](TTimeOutEvent&) {
        Inside = true;
        ++Calls;
        std::this_thread::sleep_for(30ms);
        Inside = false;
    });
    ASSERT_TRUE(Timer.Start());
    ASSERT_TRUE(WaitUntil([&] { return Inside.load(); }));
    // RemoveEvent is called while the callback sleeps, and the next check shows it returned only
    // after the callback finished.
    Timer.RemoveEvent(Index);
    EXPECT_FALSE(Inside.load()); // the owner may now destroy what the callback uses
    const int After = Calls;
    // 60 ms spans many base periods, so any further call would show up here.
    std::this_thread::sleep_for(60ms);
    EXPECT_EQ(Calls.load(), After);
    Timer.Stop();
}

TEST_F(TimerTest, StopThenStartAgain) {
    std::atomic<int> Calls{0};
    Timer.AddEvent(2, [&](TTimeOutEvent&) { ++Calls; });
    ASSERT_TRUE(Timer.Start());
    EXPECT_TRUE(Timer.Running());
    ASSERT_TRUE(WaitUntil([&] { return Calls >= 5; }));
    Timer.Stop();
    EXPECT_FALSE(Timer.Running());
    const int Stopped = Calls;
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(Calls.load(), Stopped);
    Timer.Stop(); // stopping a stopped timer does nothing
    ASSERT_TRUE(Timer.Start());
    EXPECT_TRUE(WaitUntil([&] { return Calls >= Stopped + 5; }));
}

TEST(ThreadTimer, StartWithoutPeriodFails) {
    TThreadTimer Timer;
    // Period is left at its default, so Start reports failure.
    EXPECT_FALSE(Timer.Start());
}

TEST(ThreadTimer, DestroyedWhileRunning) {
    std::atomic<int> Calls{0};
    {
        TThreadTimer Timer;
        Timer.Period = 1;
        // Twelve events exceed the first ten entries. The timer is destroyed while running at the
        // end of the block, and no call may happen after that, so the callbacks never touch Calls
        // again.
        for (int i = 0; i < 12; ++i)
            Timer.AddEvent(1, [&](TTimeOutEvent&) { ++Calls; });
        ASSERT_TRUE(Timer.Start());
        ASSERT_TRUE(WaitUntil([&] { return Calls >= 100; }));
    }
    const int After = Calls;
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(Calls.load(), After);
}
