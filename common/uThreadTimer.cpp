#include "common/uThreadTimer.h"

#include <chrono>
#include <system_error>

namespace {
constexpr int InitialEntries = 10;
std::atomic<unsigned> NextTimerId{1};
} // namespace

TThreadTimer::TThreadTimer() {
    FEvents.resize(InitialEntries);
}

TThreadTimer::~TThreadTimer() {
    Stop();
    if (FThread.joinable()) {
        // Only a timer destroyed by one of its own callbacks still has its thread here.
        if (FThread.get_id() == std::this_thread::get_id())
            FThread.detach();
        else
            FThread.join();
    }
    RemoveAll();
}

bool TThreadTimer::Start() {
    if (FThread.joinable()) {
        if (FThread.get_id() == std::this_thread::get_id()) {
            // Stopped and started again from a callback: the thread simply goes on.
            std::lock_guard<std::mutex> Guard(FLock);
            FStopRequested = false;
            FRunning = true;
            FTimerId = NextTimerId++;
            return true;
        }
        if (FRunning && FTimerId != 0) return true;
        FThread.join(); // a thread stopped from its own callback has ended or is ending
    }
    FRunning = true;
    const int Step = Period;
    if (Step < 1) return false; // no periodic timer without a period
    {
        std::lock_guard<std::mutex> Guard(FLock);
        FStopRequested = false;
    }
    try {
        FThread = std::thread([this, Step] {
            std::unique_lock<std::mutex> Lock(FLock);
            FThreadId = std::this_thread::get_id();
            Lock.unlock();
            Run(Step);
        });
    } catch (const std::system_error&) {
        return false;
    }
    FTimerId = NextTimerId++;
    return true;
}

void TThreadTimer::Stop() {
    bool Join = false;
    {
        std::lock_guard<std::mutex> Guard(FLock);
        if (!FRunning || FTimerId == 0) return;
        FRunning = false;
        FStopRequested = true;
        FTimerId = 0;
        Join = FThread.get_id() != std::this_thread::get_id();
    }
    FWake.notify_all();
    if (Join && FThread.joinable()) {
        FThread.join();
        std::lock_guard<std::mutex> Guard(FLock);
        FThreadId = std::thread::id();
    }
}

void TThreadTimer::Run(int StepMs) {
    std::unique_lock<std::mutex> Lock(FLock);
    const auto Step = std::chrono::milliseconds(StepMs);
    // Deadlines advance by whole periods from the start, so the period does not drift with
    // the time the tick itself takes. Deadlines missed under load are skipped, not caught up
    // in a burst.
    auto Next = std::chrono::steady_clock::now() + Step;
    while (!FStopRequested) {
        if (FWake.wait_until(Lock, Next, [this] { return FStopRequested; })) break;
        Tick(Lock);
        Next += Step;
        const auto Now = std::chrono::steady_clock::now();
        if (Next <= Now) Next += Step * ((Now - Next) / Step + 1);
    }
}

// Runs with FLock held, except around each callback. Allocates nothing.
void TThreadTimer::Tick(std::unique_lock<std::mutex>& Lock) {
    if (!FRunning) return;
    // By index: a callback runs with the lock released and may add a registration, which can
    // grow the table and move it; an iterator would then point into freed memory.
    for (size_t i = 0; i < FEvents.size(); ++i) { // NOLINT(modernize-loop-convert)
        TTimeOutEvent* Ev = FEvents[i].get();
        if (!Ev || !FRunning || FStopRequested || Ev->Busy) continue;
        // A count of 0 is never called; its remaining count is left alone so it cannot wrap.
        if (Ev->Count <= 0) continue;
        if (--Ev->Remaining > 0) continue;
        if (Ev->Callback) {
            Ev->Busy = true;
            Lock.unlock();
            try {
                Ev->Callback(*Ev);
            } catch (...) {
                // An error in one registration must not end the timer for all others.
            }
            Lock.lock();
            Ev->Busy = false;
            if (Ev->Removed) {
                // Removed while it ran: a waiting RemoveEvent owns it now, or it removed
                // itself and waits here to be discarded.
                std::unique_ptr<TTimeOutEvent> Discard;
                if (FParked.get() == Ev) Discard = std::move(FParked);
                FIdle.notify_all();
                if (Discard) {
                    Lock.unlock();
                    Discard.reset();
                    Lock.lock();
                }
                continue;
            }
            FIdle.notify_all();
        }
        Ev->Remaining = Ev->Count;
    }
}

int TThreadTimer::AddEvent(int Count, TTimeOutEvent::TCallback Callback) {
    auto Ev = std::make_unique<TTimeOutEvent>();
    Ev->Count = Count;
    Ev->Remaining = Count;
    Ev->Callback = std::move(Callback);
    Ev->Timer = this;
    std::lock_guard<std::mutex> Guard(FLock);
    size_t Index = 0;
    while (Index < FEvents.size() && FEvents[Index])
        ++Index;
    if (Index == FEvents.size()) FEvents.emplace_back();
    Ev->Index = static_cast<int>(Index);
    FEvents[Index] = std::move(Ev);
    return static_cast<int>(Index);
}

void TThreadTimer::RemoveEvent(int Index) {
    std::unique_ptr<TTimeOutEvent> Gone;
    {
        std::unique_lock<std::mutex> Lock(FLock);
        if (Index < 0 || static_cast<size_t>(Index) >= FEvents.size() || !FEvents[Index]) return;
        Gone = std::move(FEvents[Index]);
        TTimeOutEvent* Ev = Gone.get();
        if (Ev->Busy) {
            Ev->Removed = true;
            if (std::this_thread::get_id() == FThreadId) {
                // Removed from inside its own callback: the tick discards it on return.
                FParked = std::move(Gone);
                return;
            }
            FIdle.wait(Lock, [Ev] { return !Ev->Busy; });
        }
    }
    // Gone (and whatever its callback holds) is destroyed here, outside the lock.
}

void TThreadTimer::RemoveAll() {
    const int N = Capacity();
    for (int i = 0; i < N; ++i)
        RemoveEvent(i);
}

int TThreadTimer::Capacity() const {
    std::lock_guard<std::mutex> Guard(FLock);
    return static_cast<int>(FEvents.size());
}
