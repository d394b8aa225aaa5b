// Starting the client with the desktop session: an XDG autostart entry
// "$XDG_CONFIG_HOME/autostart/Corvessa.desktop" (default ~/.config) whose Exec= line is the
// command: the program and its arguments, each quoted as the Desktop Entry rules ask. Reading
// gives the arguments back exactly as they were written.
#pragma once

#include <string>
#include <vector>

std::string AutostartFileName();
// The arguments of the entry's command (program first), or none when there is no entry (or
// it carries no Exec= line, or says Hidden=true).
std::vector<std::string> ReadAutostartArgs();
// Writes the entry whole (temporary file renamed over it); EFileWrite on failure.
void WriteAutostartArgs(const std::vector<std::string>& Args);
// The same for a command that is one program path: reading gives the arguments joined by
// blanks, "" when there is no entry.
std::string ReadAutostartCommand();
void WriteAutostartCommand(const std::string& Command);
// The Exec= value for Args (before the key file's own escapes), and back.
std::string ExecCommandLine(const std::vector<std::string>& Args);
std::vector<std::string> SplitExecCommandLine(const std::string& CommandLine);
// Removes the entry; true when there is none afterwards.
bool DeleteAutostartCommand();
