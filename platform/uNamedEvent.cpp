#include "platform/uNamedEvent.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "common/uErrors.h"
#include "platform/uProgramFolder.h"

namespace {

std::string CanonicalProgramFolder() {
    std::string Folder = ProgramFolder();
    char Buffer[PATH_MAX];
    if (realpath(Folder.c_str(), Buffer)) return Buffer;
    return Folder;
}

uint64_t Fnv1a64(const std::string& S) {
    uint64_t H = 1469598103934665603ull;
    for (unsigned char C : S) {
        H ^= C;
        H *= 1099511628211ull;
    }
    return H;
}

std::string HexOf(uint64_t V) {
    char Buffer[17];
    std::snprintf(Buffer, sizeof Buffer, "%016llx", static_cast<unsigned long long>(V));
    return Buffer;
}

// Only a folder of our own, not a link, and private to us, may hold our events and sockets:
// /tmp is shared, and another user could otherwise set our events or quit our programs.
void EnsurePrivateFolder(const std::string& Path) {
    if (mkdir(Path.c_str(), 0700) != 0 && errno != EEXIST)
        throw Exception("cannot create the run folder " + Path);
    struct stat St {};
    if (lstat(Path.c_str(), &St) != 0 || !S_ISDIR(St.st_mode) || St.st_uid != geteuid() ||
        (St.st_mode & 077) != 0)
        throw Exception("the run folder " + Path + " is not private to this user");
}

std::string MarkerPath(const std::string& Name) {
    return RunFolder() + "/" + Name + ".lock";
}

} // namespace

std::string ProgramFolderHash() {
    return HexOf(Fnv1a64(CanonicalProgramFolder()));
}

std::string RunFolder() {
    const std::string Hash = ProgramFolderHash();
    const char* Runtime = std::getenv("XDG_RUNTIME_DIR");
    std::string Path;
    if (Runtime && *Runtime && access(Runtime, W_OK) == 0)
        Path = std::string(Runtime) + "/corvessa-" + Hash;
    else
        Path = "/tmp/corvessa-run-" + std::to_string(geteuid()) + "-" + Hash;
    EnsurePrivateFolder(Path);
    return Path;
}

// ---- TNamedEvent: set means its flag file exists -------------------------------------

TNamedEvent::TNamedEvent(std::string Name)
    : FName(std::move(Name)), FPath(RunFolder() + "/" + FName + ".event") {}

void TNamedEvent::SetEvent() {
    const int Fd = ::open(FPath.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (Fd < 0) throw Exception("cannot set the event " + FName);
    ::close(Fd);
}

void TNamedEvent::ResetEvent() {
    if (::unlink(FPath.c_str()) != 0 && errno != ENOENT)
        throw Exception("cannot reset the event " + FName);
}

bool TNamedEvent::IsSet() {
    return ::access(FPath.c_str(), F_OK) == 0;
}

bool TNamedEvent::WaitFor(int Ms) {
    // Another process sets the event, so there is nothing to be woken by; a short poll
    // keeps the answer prompt. A negative time waits for ever.
    using namespace std::chrono;
    const auto Deadline = steady_clock::now() + milliseconds(Ms < 0 ? 0 : Ms);
    for (;;) {
        if (IsSet()) return true;
        const auto Now = steady_clock::now();
        if (Ms >= 0 && Now >= Deadline) return false;
        auto Step = milliseconds(10);
        if (Ms >= 0)
            Step = std::min(Step, duration_cast<milliseconds>(Deadline - Now) + milliseconds(1));
        std::this_thread::sleep_for(Step);
    }
}

// ---- TRunningMarker: an flock on a file of the run folder -----------------------------

TRunningMarker::TRunningMarker(std::string Name) : FName(std::move(Name)) {}

TRunningMarker::~TRunningMarker() {
    Release();
}

bool TRunningMarker::TryHold() {
    if (FFd >= 0) return true;
    // Close-on-exec: a program we start must not inherit, and so keep, our marker.
    const int Fd = ::open(MarkerPath(FName).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (Fd < 0) return false;
    if (flock(Fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(Fd);
        return false;
    }
    FFd = Fd;
    return true;
}

void TRunningMarker::Release() {
    if (FFd < 0) return;
    flock(FFd, LOCK_UN);
    ::close(FFd);
    FFd = -1;
}

bool TRunningMarker::IsHeld(const std::string& Name) {
    const int Fd = ::open(MarkerPath(Name).c_str(), O_RDONLY | O_CLOEXEC);
    if (Fd < 0) return false;
    const bool Held = flock(Fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    ::close(Fd); // closing drops the shared lock we may have taken
    return Held;
}
