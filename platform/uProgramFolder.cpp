#include "platform/uProgramFolder.h"

#include <cstdlib>
#include <unistd.h>

#include <climits>

namespace {

std::string WithoutTrailingSlash(std::string Path) {
    while (Path.size() > 1 && Path.back() == '/')
        Path.pop_back();
    return Path;
}

std::string FolderOf(const std::string& Path) {
    const auto Pos = Path.rfind('/');
    if (Pos == std::string::npos) return ".";
    if (Pos == 0) return "/";
    return Path.substr(0, Pos);
}

} // namespace

std::string ExecutablePath() {
    // The link is re-read each time: it is cheap and stays right after an update replaces us.
    char Buffer[PATH_MAX + 1];
    const ssize_t Len = readlink("/proc/self/exe", Buffer, PATH_MAX);
    if (Len <= 0) return {};
    return std::string(Buffer, static_cast<size_t>(Len));
}

std::string ExecutableFolder() {
    const std::string Path = ExecutablePath();
    return Path.empty() ? std::string(".") : FolderOf(Path);
}

std::string ProgramFolder() {
    // Not cached: tests point CORVESSA_HOME at a fresh folder for each case.
    const char* Home = std::getenv("CORVESSA_HOME");
    if (Home && *Home) return WithoutTrailingSlash(Home);
    return ExecutableFolder();
}

std::string ProgramFile(const std::string& Name) {
    const std::string Folder = ProgramFolder();
    if (Folder == "/") return "/" + Name;
    return Folder + "/" + Name;
}
