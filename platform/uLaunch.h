// Starting sibling programs, documents, web addresses and help.
#pragma once

#include <string>
#include <vector>

// Where the programs are started from: $CORVESSA_BIN when set, else the running
// executable's folder.
std::string BinariesFolder();

// Starts Name from the executable's folder, detached; false when it cannot be started.
bool StartProgram(const std::string& Name, const std::vector<std::string>& Args = {},
                  long long* Pid = nullptr);
bool OpenDocument(const std::string& PathOrUrl); // a file or a URL, through the desktop
bool OpenHelp(int Context);                      // the HTML help file at the context's anchor
