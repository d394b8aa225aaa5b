// Start-up hooks every program installs once its application object exists.
#pragma once

#include <functional>

// Lets ProcessMessages (and so WaitForEventOrFail) run the Qt event loop.
void InstallPlatformHooks();

// SIGTERM and SIGINT end the program the way the end of a desktop session does: the event
// loop is told to quit, so main returns through the normal shutdown with exit code 0. A signal
// that arrives before the event loop runs is not lost: exec() then returns at once.
// OnSignal, when given, is the program's own way to end instead (closing its windows first); it
// runs from the event loop and must end it. Needs the application object; a second call only
// replaces OnSignal.
void InstallTerminationHandler(std::function<void()> OnSignal = {});
// The default actions again, for the teardown after the event loop: OnSignal may refer to
// windows that are gone by then.
void RemoveTerminationHandler();
// True once SIGTERM or SIGINT arrived; waits that run before the event loop look at it.
bool TerminationRequested();
