// Starting the client with the desktop session: an XDG autostart entry
// "$XDG_CONFIG_HOME/autostart/Corvessa.desktop" (default ~/.config) whose Exec= line is the
// command. Reading gives the command back exactly as it was written.
#pragma once

#include <string>

std::string AutostartFileName();
// The command of the entry, or "" when there is none (or it carries no Exec= line).
std::string ReadAutostartCommand();
// Writes the entry whole (temporary file renamed over it); EFileWrite on failure.
void WriteAutostartCommand(const std::string& Command);
// Removes the entry; true when there is none afterwards.
bool DeleteAutostartCommand();
