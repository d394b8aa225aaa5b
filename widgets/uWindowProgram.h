// The start of a program whose work is a window (Configure, Pendview, Listforge,
// UpdateCorvessa): the application object, the program's title as caption of its messages,
// the real dialog boxes, the platform hooks and the end of the desktop session.
#pragma once

#include <functional>
#include <string>

// Runs Body inside the application and returns its exit code. An error that leaves Body is
// shown as a message and ends the program with 1. Without a display the program runs
// offscreen and its dialogs answer from the script.
int RunWindowProgram(int& argc, char** argv, const std::string& Title,
                     const std::function<int()>& Body);
