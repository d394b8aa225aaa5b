// A periodic scheduler on its own thread: a table of registrations, each called every
// `count` base periods. Callbacks run on the timer thread, never on the main thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

class TThreadTimer;

class TTimeOutEvent {
public:
    using TCallback = std::function<void(TTimeOutEvent&)>;
    int Count = 0;
    int Remaining = 0;
    TCallback Callback;
    TThreadTimer* Timer = nullptr;
    std::atomic<bool> Busy{false};
    int Index = -1;
    bool Removed = false; // taken out of the table while its callback ran
};

class TThreadTimer {
public:
    TThreadTimer();
    ~TThreadTimer(); // Stop, then RemoveAll
    TThreadTimer(const TThreadTimer&) = delete;
    TThreadTimer& operator=(const TThreadTimer&) = delete;

    int Period = 0;     // ms between ticks
    int Resolution = 0; // ms, kept for the owner's settings

    // Starts the timer thread; true when it runs. Period must be at least 1 ms.
    bool Start();
    // After Stop returns no callback runs (unless called from a callback, which cannot wait).
    void Stop();
    // Index of the registration: the first free entry, or a new entry at the end.
    int AddEvent(int Count, TTimeOutEvent::TCallback Callback);
    // After RemoveEvent returns the registration's callback is not running and never runs
    // again. A callback may remove its own registration; it is discarded when it returns.
    void RemoveEvent(int Index);
    void RemoveAll();
    bool Running() const { return FRunning; }
    int Capacity() const; // size of the registration table

private:
    void Run(int StepMs);
    void Tick(std::unique_lock<std::mutex>& Lock);
    mutable std::mutex FLock;
    std::condition_variable FWake; // ends the thread's sleep at Stop
    std::condition_variable FIdle; // a callback has returned
    std::vector<std::unique_ptr<TTimeOutEvent>> FEvents;
    std::unique_ptr<TTimeOutEvent> FParked; // removed by its own callback, discarded after it
    std::thread FThread;
    std::thread::id FThreadId;
    std::atomic<bool> FRunning{false};
    bool FStopRequested = false;
    unsigned FTimerId = 0;
};
