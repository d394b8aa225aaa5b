/*
 * Builds, reads, writes and removes an XDG autostart desktop entry whose Exec= value holds a
 * command. Writing quotes each argument with QuoteArg, joins the arguments with blanks, and then
 * applies the key file's escapes with EscapeValue. Reading undoes these steps in reverse order:
 * UnescapeValue, then SplitExecCommandLine. Keeping this order lets a written argument list come
 * back unchanged. The file is replaced whole through a temporary file, so a reader sees either the
 * old entry or the new one.
 */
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

// One argument of Exec: an argument with reserved characters is put in double quotes with
// " ` $ \ escaped inside; "%" is doubled everywhere (field codes start with it).
std::string QuoteArg(const std::string& Arg) {
    std::string Out;
    // An empty argument is also quoted, so it survives as "" and splits back into one empty
    // argument instead of vanishing.
    const bool NeedsQuotes = Arg.empty() || Arg.find_first_of(Reserved) != std::string::npos;
    for (char C : Arg) {
        if (NeedsQuotes && (C == '"' || C == '`' || C == '$' || C == '\\')) Out += '\\';
        // Doubled whether quoted or not, e.g. 50% becomes 50%%, which SplitExecCommandLine reads
        // back as 50%.
        if (C == '%') Out += '%';
        Out += C;
    }
    return NeedsQuotes ? "\"" + Out + "\"" : Out;
}

// The key file's own escapes of a string value: a backslash is written doubled, and a line
// break or tab as its escape, so that the entry stays one line.
std::string EscapeValue(const std::string& S) {
    std::string Value;
    for (char C : S) {
        if (C == '\n' || C == '\t' || C == '\r') {
            Value += C == '\n' ? "\\n" : C == '\t' ? "\\t" : "\\r";
            continue;
        }
        if (C == '\\') Value += '\\';
        Value += C;
    }
    return Value;
}

// A backslash before s, n, t or r becomes that character; before anything else, that character is
// kept, so a doubled backslash yields one. A lone trailing backslash stays as it is.
std::string UnescapeValue(const std::string& Value) {
    std::string Out;
    for (size_t I = 0; I < Value.size(); ++I) {
        if (Value[I] == '\\' && I + 1 < Value.size()) {
            const char N = Value[++I];
            Out += N == 's' ? ' ' : N == 'n' ? '\n' : N == 't' ? '\t' : N == 'r' ? '\r' : N;
        } else {
            Out += Value[I];
        }
    }
    return Out;
}

} // namespace

std::string ExecCommandLine(const std::vector<std::string>& Args) {
    std::string Line;
    for (const auto& A : Args)
        Line += (Line.empty() ? "" : " ") + QuoteArg(A);
    return Line;
}

std::vector<std::string> SplitExecCommandLine(const std::string& Line) {
    std::vector<std::string> Args;
    size_t I = 0;
    while (I < Line.size()) {
        while (I < Line.size() && (Line[I] == ' ' || Line[I] == '\t'))
            ++I;
        if (I >= Line.size()) break;
        std::string Arg;
        bool Quoted = false;
        // Inside quotes a blank does not end the argument; the quote characters themselves are
        // dropped.
        while (I < Line.size() && (Quoted || (Line[I] != ' ' && Line[I] != '\t'))) {
            const char C = Line[I];
            if (C == '"') {
                Quoted = !Quoted;
            } else if (Quoted && C == '\\' && I + 1 < Line.size()) {
                Arg += Line[++I];
            } else if (C == '%' && I + 1 < Line.size() && Line[I + 1] == '%') {
                Arg += '%';
                ++I;
            } else {
                Arg += C;
            }
            ++I;
        }
        Args.push_back(Arg);
    }
    return Args;
}

namespace {

std::string ConfigHome() {
    const char* X = std::getenv("XDG_CONFIG_HOME");
    // XDG_CONFIG_HOME counts only when it is absolute; otherwise HOME/.config is used, or
    // "/.config" when HOME is unset.
    if (X && *X == '/') return X;
    const char* Home = std::getenv("HOME");
    return std::string(Home ? Home : "") + "/.config";
}

void MakeFolders(const std::string& Path) {
    // Each prefix is created in turn and errors are ignored, since existing folders fail too; a
    // real failure shows up later at fopen.
    for (size_t P = 1; P <= Path.size(); ++P)
        if (P == Path.size() || Path[P] == '/') mkdir(Path.substr(0, P).c_str(), 0755);
}

} // namespace

std::string AutostartFileName() {
    return ConfigHome() + "/autostart/Corvessa.desktop";
}

std::vector<std::string> ReadAutostartArgs() {
    std::ifstream In(AutostartFileName(), std::ios::binary);
    if (!In) return {};
    std::string Line, Exec;
    bool InGroup = false, Hidden = false;
    while (std::getline(In, Line)) {
        if (!Line.empty() && Line.back() == '\r') Line.pop_back();
        if (!Line.empty() && Line[0] == '[') {
            // Only keys inside the [Desktop Entry] group count; any other group header stops
            // reading keys until that group appears again.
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
        // A later Exec line overrides an earlier one.
        if (Key == "Exec")
            Exec = UnescapeValue(Value);
        else if (Key == "Hidden")
            Hidden = Value == "true";
    }
    if (Hidden) return {};
    return SplitExecCommandLine(Exec);
}

std::string ReadAutostartCommand() {
    std::string Joined;
    for (const auto& A : ReadAutostartArgs())
        Joined += (Joined.empty() ? "" : " ") + A;
    return Joined;
}

void WriteAutostartCommand(const std::string& Command) {
    // The whole command is one argument, so a path with blanks is quoted and stays one program
    // path.
    WriteAutostartArgs({Command});
}

void WriteAutostartArgs(const std::vector<std::string>& Args) {
    const std::string File = AutostartFileName();
    MakeFolders(File.substr(0, File.rfind('/')));
    std::ostringstream Text;
    Text << "[Desktop Entry]\n"
         << "Type=Application\n"
         << "Name=Corvessa\n"
         << "Comment=Corvessa mail filter\n"
         << "Exec=" << EscapeValue(ExecCommandLine(Args)) << "\n"
         << "Terminal=false\n"
         << "X-GNOME-Autostart-enabled=true\n";
    const std::string Body = Text.str();
    // The process id keeps concurrent writers from sharing one temporary file.
    const std::string Temp = File + ".tmp" + std::to_string(getpid());
    FILE* F = std::fopen(Temp.c_str(), "wb");
    bool Ok = F && std::fwrite(Body.data(), 1, Body.size(), F) == Body.size();
    if (F) {
        // Flush, fsync and close all run even after a failed write, so the handle is always
        // closed.
        Ok = std::fflush(F) == 0 && fsync(fileno(F)) == 0 && Ok;
        Ok = std::fclose(F) == 0 && Ok;
    }
    // On any failure the temporary file is removed and the existing entry is left untouched.
    if (!Ok || std::rename(Temp.c_str(), File.c_str()) != 0) {
        std::remove(Temp.c_str());
        throw EFileWrite("file write error on: " + File);
    }
}

bool DeleteAutostartCommand() {
    const std::string File = AutostartFileName();
    // An entry that was already absent counts as success.
    return std::remove(File.c_str()) == 0 || errno == ENOENT;
}
