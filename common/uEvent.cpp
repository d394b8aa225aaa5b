/*
 * Implements a manual-reset event: one mutex guards the flag, and setting it wakes all waiters
 * until a reset clears it.
 */
#include "common/uEvent.h"

#include <chrono>

void TEvent::SetEvent() {
    {
        std::lock_guard<std::mutex> Guard(FLock);
        FSet = true;
    }
    FCond.notify_all();
}

void TEvent::ResetEvent() {
    std::lock_guard<std::mutex> Guard(FLock);
    FSet = false;
}

bool TEvent::IsSet() {
    std::lock_guard<std::mutex> Guard(FLock);
    return FSet;
}

bool TEvent::WaitFor(int Ms) {
    std::unique_lock<std::mutex> Guard(FLock);
    // A zero or negative wait only checks the flag and never blocks.
    if (Ms <= 0) return FSet;
    return FCond.wait_for(Guard, std::chrono::milliseconds(Ms), [this] { return FSet; });
}
