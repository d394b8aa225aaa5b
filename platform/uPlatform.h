// Start-up hooks every program installs once its application object exists.
#pragma once

// Lets ProcessMessages (and so WaitForEventOrFail) run the Qt event loop.
void InstallPlatformHooks();

// SIGTERM and SIGINT end the program the way the end of a desktop session does: the event
// loop is told to quit, so main returns through the normal shutdown with exit code 0.
// Needs the application object.
void InstallTerminationHandler();
