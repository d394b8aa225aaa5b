/*
 * Builds the process list by walking /proc. Each all-digit entry other than the caller's pid is
 * read for its comm name, its stat state letter (zombies are dropped) and its NUL-separated
 * cmdline. From the cmdline come the executable's file name and a blank-joined command line, and
 * the result is sorted by pid. ProcessHasName matches against either name without regard to ASCII
 * case, and the pid calls use kill. An entry that vanishes between readdir and the reads yields an
 * empty comm and is skipped.
 */
#include "platform/uProcessList.h"

#include <algorithm>
#include <csignal>
#include <dirent.h>
#include <fstream>
#include <iterator>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace {

std::string ReadWhole(const std::string& Path) {
    std::ifstream In(Path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(In), std::istreambuf_iterator<char>());
}

bool SameText(const std::string& A, const std::string& B) {
    return A.size() == B.size() && std::equal(A.begin(), A.end(), B.begin(), [](char X, char Y) {
               return std::tolower(static_cast<unsigned char>(X)) ==
                      std::tolower(static_cast<unsigned char>(Y));
           });
}

} // namespace

std::vector<TProcessInfo> ListProcesses() {
    std::vector<TProcessInfo> List;
    DIR* D = opendir("/proc");
    if (!D) return List;
    const long long Self = getpid();
    while (dirent* E = readdir(D)) {
        char* End = nullptr;
        const long long Pid = std::strtoll(E->d_name, &End, 10);
        // strtoll must consume the whole name: "self" or "12ab" leave End on a non-NUL character
        // and are skipped, and pid 0 and the caller's own pid never appear.
        if (!End || *End || Pid <= 0 || Pid == Self) continue;
        const std::string Dir = std::string("/proc/") + E->d_name;
        TProcessInfo P;
        P.Pid = Pid;
        P.Name = ReadWhole(Dir + "/comm");
        if (P.Name.empty()) continue; // gone meanwhile
        if (P.Name.back() == '\n') P.Name.pop_back();
        // A zombie has ended already; only its parent has not collected it yet.
        const std::string Stat = ReadWhole(Dir + "/stat");
        // The name inside stat is in parentheses and may itself hold ')', so the last one is
        // searched; the state letter follows after one blank, at Close + 2.
        const auto Close = Stat.rfind(')');
        if (Close != std::string::npos && Close + 2 < Stat.size() && Stat[Close + 2] == 'Z')
            continue;
        const std::string Cmd = ReadWhole(Dir + "/cmdline");
        // cmdline is the words each ended by NUL; the first word gives ExeName, cut after its last
        // '/' or '\'. Kernel threads have an empty cmdline and so an empty ExeName.
        const std::string First = Cmd.substr(0, Cmd.find('\0'));
        const auto Slash = First.find_last_of("/\\");
        P.ExeName = Slash == std::string::npos ? First : First.substr(Slash + 1);
        P.CommandLine = Cmd;
        // Trailing NULs go first, so the joined command line ends without a blank.
        while (!P.CommandLine.empty() && P.CommandLine.back() == '\0')
            P.CommandLine.pop_back();
        std::replace(P.CommandLine.begin(), P.CommandLine.end(), '\0', ' ');
        List.push_back(std::move(P));
    }
    closedir(D);
    std::sort(List.begin(), List.end(),
              [](const TProcessInfo& A, const TProcessInfo& B) { return A.Pid < B.Pid; });
    return List;
}

bool ProcessHasName(const TProcessInfo& P, const std::string& Name) {
    return !Name.empty() && (SameText(P.Name, Name) || SameText(P.ExeName, Name));
}

bool TerminateProcessById(long long Pid) {
    if (Pid <= 0) return false;
    return kill(static_cast<pid_t>(Pid), SIGTERM) == 0;
}

bool ProcessAlive(long long Pid) {
    if (Pid <= 0) return false;
    // Signal 0 only checks; failing with EPERM means the process exists but belongs to someone
    // else, while any other failure means it is gone.
    if (kill(static_cast<pid_t>(Pid), 0) != 0) return errno == EPERM;
    // A zombie has ended; only its parent has not collected it yet.
    const std::string Stat = ReadWhole("/proc/" + std::to_string(Pid) + "/stat");
    const auto Close = Stat.rfind(')');
    return !(Close != std::string::npos && Close + 2 < Stat.size() && Stat[Close + 2] == 'Z');
}
