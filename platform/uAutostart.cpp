#include "platform/uAutostart.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

#include "common/uErrors.h"

namespace {

const char* const Reserved = " \t\n\"'\\><~|&;$*?#()`";

// The Exec key holds one program path. Quoting follows the desktop entry rules: a path with
// reserved characters is put in double quotes with " ` $ \ escaped, and "%" is doubled; then
// the value-level escape doubles every backslash.
std::string QuoteExec(const std::string& Command) {
    std::string Arg;
    const bool NeedsQuotes = Command.find_first_of(Reserved) != std::string::npos;
    for (char C : Command) {
        if (NeedsQuotes && (C == '"' || C == '`' || C == '$' || C == '\\')) Arg += '\\';
        if (C == '%') Arg += '%';
        Arg += C;
    }
    if (NeedsQuotes) Arg = "\"" + Arg + "\"";
    std::string Value;
    for (char C : Arg) {
        if (C == '\\') Value += '\\';
        Value += C;
    }
    return Value;
}

std::string UnquoteExec(const std::string& Value) {
    std::string Arg;
    for (size_t I = 0; I < Value.size(); ++I) {
        if (Value[I] == '\\' && I + 1 < Value.size()) {
            const char N = Value[++I];
            Arg += N == 's' ? ' ' : N == 'n' ? '\n' : N == 't' ? '\t' : N == 'r' ? '\r' : N;
        } else {
            Arg += Value[I];
        }
    }
    std::string Out;
    if (!Arg.empty() && Arg[0] == '"') {
        for (size_t I = 1; I < Arg.size() && Arg[I] != '"'; ++I) {
            if (Arg[I] == '\\' && I + 1 < Arg.size())
                ++I;
            else if (Arg[I] == '%' && I + 1 < Arg.size() && Arg[I + 1] == '%')
                ++I;
            Out += Arg[I];
        }
        return Out;
    }
    for (size_t I = 0; I < Arg.size(); ++I) {
        if (Arg[I] == '%' && I + 1 < Arg.size() && Arg[I + 1] == '%') ++I;
        Out += Arg[I];
    }
    return Out;
}

std::string ConfigHome() {
    const char* X = std::getenv("XDG_CONFIG_HOME");
    if (X && *X == '/') return X;
    const char* Home = std::getenv("HOME");
    return std::string(Home ? Home : "") + "/.config";
}

void MakeFolders(const std::string& Path) {
    for (size_t P = 1; P <= Path.size(); ++P)
        if (P == Path.size() || Path[P] == '/') mkdir(Path.substr(0, P).c_str(), 0755);
}

} // namespace

std::string AutostartFileName() {
    return ConfigHome() + "/autostart/Corvessa.desktop";
}

std::string ReadAutostartCommand() {
    std::ifstream In(AutostartFileName(), std::ios::binary);
    if (!In) return {};
    std::string Line, Exec;
    bool InGroup = false, Hidden = false;
    while (std::getline(In, Line)) {
        if (!Line.empty() && Line.back() == '\r') Line.pop_back();
        if (!Line.empty() && Line[0] == '[') {
            InGroup = Line == "[Desktop Entry]";
            continue;
        }
        if (!InGroup) continue;
        const auto Eq = Line.find('=');
        if (Eq == std::string::npos) continue;
        std::string Key = Line.substr(0, Eq);
        while (!Key.empty() && Key.back() == ' ')
            Key.pop_back();
        std::string Value = Line.substr(Eq + 1);
        while (!Value.empty() && Value[0] == ' ')
            Value.erase(0, 1);
        if (Key == "Exec")
            Exec = UnquoteExec(Value);
        else if (Key == "Hidden")
            Hidden = Value == "true";
    }
    return Hidden ? std::string() : Exec;
}

void WriteAutostartCommand(const std::string& Command) {
    const std::string File = AutostartFileName();
    MakeFolders(File.substr(0, File.rfind('/')));
    std::ostringstream Text;
    Text << "[Desktop Entry]\n"
         << "Type=Application\n"
         << "Name=Corvessa\n"
         << "Comment=Corvessa mail filter\n"
         << "Exec=" << QuoteExec(Command) << "\n"
         << "Terminal=false\n"
         << "X-GNOME-Autostart-enabled=true\n";
    const std::string Body = Text.str();
    const std::string Temp = File + ".tmp" + std::to_string(getpid());
    FILE* F = std::fopen(Temp.c_str(), "wb");
    bool Ok = F && std::fwrite(Body.data(), 1, Body.size(), F) == Body.size();
    if (F) {
        Ok = std::fflush(F) == 0 && fsync(fileno(F)) == 0 && Ok;
        Ok = std::fclose(F) == 0 && Ok;
    }
    if (!Ok || std::rename(Temp.c_str(), File.c_str()) != 0) {
        std::remove(Temp.c_str());
        throw EFileWrite("file write error on: " + File);
    }
}

bool DeleteAutostartCommand() {
    const std::string File = AutostartFileName();
    return std::remove(File.c_str()) == 0 || errno == ENOENT;
}
