// The error log of the program folder: one line per entry, "mm/dd hh:mm:ss:zzz text" CR LF;
// line breaks inside the text are written as "\n".
#pragma once

#include <string>

void WriteErrorLog(const std::string& Text);
std::string FormatErrorLogEntry(const std::string& Text); // the entry, without beep and CR LF
