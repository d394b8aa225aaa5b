// A periodic scheduler on its own thread: a table of registrations, each called every
// `count` base periods. Callbacks run on the timer thread, never on the main thread.
#pragma once

#include <atomic>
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
};

class TThreadTimer {
public:
    TThreadTimer();
    ~TThreadTimer(); // Stop, then RemoveAll

    int Period = 0;     // ms between ticks
    int Resolution = 0; // ms, kept for the owner's settings

    bool Start();
    void Stop();
    int AddEvent(int Count, TTimeOutEvent::TCallback Callback);
    void RemoveEvent(int Index);
    void RemoveAll();
    bool Running() const { return FRunning; }
    int Capacity() const; // size of the registration table

private:
    void Run();
    void Tick();
    mutable std::recursive_mutex FLock;
    std::vector<std::unique_ptr<TTimeOutEvent>> FEvents;
    std::thread FThread;
    std::atomic<bool> FRunning{false};
    std::atomic<bool> FStopRequested{false};
    unsigned FTimerId = 0;
};
