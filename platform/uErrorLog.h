// The error log of the program folder: one line per entry, "mm/dd hh:mm:ss:zzz text" CR LF;
// line breaks inside the text are written as "\n".
#pragma once

#include <string>

void WriteErrorLog(const std::string& Text);
// Called inside a catch block that goes on as if nothing happened: with CORVESSA_VERBOSE=1 the
// swallowed error goes to the error log as "<Where>: <what> (ignored)", so there is something to
// debug with; otherwise it stays silent, as before.
void LogSwallowed(const char* Where);
std::string FormatErrorLogEntry(const std::string& Text); // the entry, without beep and CR LF
