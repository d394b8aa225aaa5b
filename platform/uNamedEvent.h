// Named events shared between the programs of one program folder. They live as files in a
// run folder scoped to that folder, so two installations (and parallel tests) never meet.
#pragma once

#include <string>

#include "common/uEvent.h"

// "ConfigReady", "ConfigureWait": set by one program, awaited by another.
class TNamedEvent : public TEvent {
public:
    explicit TNamedEvent(std::string Name); // creates it unsignalled when new
    void SetEvent() override;
    void ResetEvent() override;
    bool IsSet() override;
    bool WaitFor(int Ms) override;
    const std::string& Name() const { return FName; }

private:
    std::string FName;
    std::string FPath;
};

// "FennickRunning", "UpdaterRunning": held by a live process through an flock, so a crashed
// holder never leaves the marker set.
class TRunningMarker {
public:
    explicit TRunningMarker(std::string Name);
    ~TRunningMarker(); // releases
    bool TryHold();    // false when another live process holds it
    void Release();
    bool Held() const { return FFd >= 0; }
    static bool IsHeld(const std::string& Name); // held by any live process

private:
    std::string FName;
    int FFd = -1;
};

std::string RunFolder();         // the run folder of this program folder (created on demand)
std::string ProgramFolderHash(); // hex hash of the canonical program folder
