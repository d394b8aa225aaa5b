// The running programs of the machine, read from /proc: the stand-in for the list of
// top-level windows. A process's "class" is its name, its "title" its command line and its
// "handle" its pid; asking it to quit is SIGTERM.
#pragma once

#include <string>
#include <vector>

struct TProcessInfo {
    long long Pid = 0;
    std::string Name;        // /proc/<pid>/comm (the kernel keeps at most 15 characters)
    std::string ExeName;     // file name of the first command-line word, uncut
    std::string CommandLine; // words joined by blanks; empty for kernel threads
};

// Every live process but the calling one (zombies left out), in pid order.
std::vector<TProcessInfo> ListProcesses();
// True when Name (compared without regard to case) is the process's name or the file name
// of its first command-line word.
bool ProcessHasName(const TProcessInfo& P, const std::string& Name);
// Sends SIGTERM; false when the process is gone or not ours to signal.
bool TerminateProcessById(long long Pid);
bool ProcessAlive(long long Pid);
