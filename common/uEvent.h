// A waitable event. The in-process kind is set by one handler and awaited by another,
// usually on the same (main) thread while window messages keep running.
#pragma once

#include <condition_variable>
#include <mutex>

class TEvent {
public:
    virtual ~TEvent() = default;
    virtual void SetEvent();
    virtual void ResetEvent();
    virtual bool IsSet();
    // Blocks up to Ms milliseconds; true when the event is (or becomes) set.
    virtual bool WaitFor(int Ms);

private:
    std::mutex FLock;
    std::condition_variable FCond;
    bool FSet = false;
};
