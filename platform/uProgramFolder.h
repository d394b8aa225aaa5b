// Where the system keeps its files: $CORVESSA_HOME when set, else the folder of the
// running executable. Sibling programs always start from the executable's folder.
#pragma once

#include <string>

std::string ProgramFolder();                      // no trailing "/"
std::string ProgramFile(const std::string& Name); // ProgramFolder() + "/" + Name
std::string ExecutableFolder();
std::string ExecutablePath();
