// Stands in for Configure and UpdateCorvessa in client tests: records its arguments in
// "<name>.log" of the program folder; as Configure it then signals "ConfigReady", unless the
// file "configure.noready" is there.
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/uNamedEvent.h"

int main(int Argc, char** Argv) {
    std::string Self = Argv[0];
    Self = Self.substr(Self.rfind('/') + 1);
    const char* Home = std::getenv("CORVESSA_HOME");
    if (!Home) return 2;
    std::string Line;
    for (int I = 1; I < Argc; ++I)
        Line += (I > 1 ? " " : "") + std::string(Argv[I]);
    if (FILE* F = std::fopen((std::string(Home) + "/" + Self + ".log").c_str(), "a")) {
        std::fprintf(F, "%s\n", Line.c_str());
        std::fclose(F);
    }
    // Started from the settings window (no arguments): its window closes at once.
    if (Self == "Configure" && Argc == 1) TNamedEvent("ConfigureWait").SetEvent();
    struct stat St {};
    if (Self == "Configure" && ::stat((std::string(Home) + "/configure.noready").c_str(), &St) != 0)
        TNamedEvent("ConfigReady").SetEvent();
    return 0;
}
