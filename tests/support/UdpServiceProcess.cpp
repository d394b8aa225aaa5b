/*
 * Starts the service binary as a child process for a test and learns its ports. The constructor
 * forks, points the child's standard output at a pipe, and execs it with every UDP port argument
 * set to 0 plus the test's own arguments. The parent reads the first output line through
 * ReadStartLine and parses four port numbers after " ports ". Stop signals and reaps the child,
 * then sets FPid to -1, so later calls and the destructor return at once.
 */
#include "UdpServiceProcess.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <poll.h>
#include <sstream>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

std::string UdpServiceProcess::ReadStartLine(int Fd, int Seconds) {
    std::string Line;
    const auto Deadline = std::chrono::steady_clock::now() + std::chrono::seconds(Seconds);
    // The loop ends at a line end, the deadline, end of file or a read error; the 200 ms poll
    // keeps the deadline checked while the child is silent.
    while (Line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < Deadline) {
        pollfd P{Fd, POLLIN, 0};
        if (poll(&P, 1, 200) <= 0) continue;
        char Buffer[256];
        const ssize_t Got = read(Fd, Buffer, sizeof Buffer);
        if (Got <= 0) break;
        Line.append(Buffer, static_cast<size_t>(Got));
    }
    return Line;
}

std::string UdpServiceProcess::ServiceBinary() {
    const char* Bin = std::getenv("CORVESSA_BIN");
    if (Bin && *Bin) return std::string(Bin) + "/CorvessaService";
    // Test programs live in <build>/tests, the programs in <build>/bin.
    std::error_code Ec;
    const std::filesystem::path Self = std::filesystem::read_symlink("/proc/self/exe", Ec);
    // /proc/self/exe names the running test program, so <build>/tests/X leads to <build>/bin.
    return (Self.parent_path().parent_path() / "bin" / "CorvessaService").string();
}

UdpServiceProcess::UdpServiceProcess(const std::string& Folder,
                                     const std::vector<std::string>& Args) {
    int Out[2];
    if (pipe(Out) != 0) throw std::runtime_error("pipe failed");
    std::vector<std::string> Argv = {ServiceBinary(),
                                     "--home",
                                     Folder,
                                     "--auth-port",
                                     "0",
                                     "--stamp-port",
                                     "0",
                                     "--verify-port",
                                     "0",
                                     "--trust-port",
                                     "0"};
    Argv.insert(Argv.end(), Args.begin(), Args.end());
    FPid = fork();
    if (FPid == 0) {
        // Only standard output goes to the pipe; the child's standard error stays the test's.
        dup2(Out[1], STDOUT_FILENO);
        close(Out[0]);
        close(Out[1]);
        std::vector<char*> Raw;
        for (std::string& A : Argv)
            Raw.push_back(A.data());
        Raw.push_back(nullptr);
        setenv("CORVESSA_HOME", Folder.c_str(), 1);
        // Its web page, update site and metrics page go on free ports too: the usual ones
        // may be another Corvessa's on this machine.
        setenv("CORVESSA_SERVICE_WEB_PORT", "0", 1);
        setenv("CORVESSA_SERVICE_UPDATE_PORT", "0", 1);
        setenv("CORVESSA_SERVICE_METRICS_PORT", "0", 1);
        execv(Raw[0], Raw.data());
        // If exec fails, the child exits with 127, the pipe closes without a ports line, and the
        // parent throws.
        _exit(127);
    }
    close(Out[1]);
    // The service prints one line once every port is bound; it names the ports.
    const std::string Line = UdpServiceProcess::ReadStartLine(Out[0]);
    close(Out[0]);
    const size_t At = Line.find(" ports ");
    if (At == std::string::npos) {
        Stop();
        throw std::runtime_error("CorvessaService did not start: " + Line);
    }
    // At + 7 skips " ports ". "... ports 41000 41001 41002 41003" fills the auth, foreward, verify
    // and trust ports in that order.
    std::istringstream In(Line.substr(At + 7));
    In >> FPorts[0] >> FPorts[1] >> FPorts[2] >> FPorts[3];
}

UdpServiceProcess::~UdpServiceProcess() {
    Stop();
}

int UdpServiceProcess::Stop(int Signal) {
    if (FPid <= 0) return -1;
    kill(FPid, Signal);
    int Status = 0;
    // waitpid is retried only when a signal interrupts it.
    while (waitpid(FPid, &Status, 0) < 0 && errno == EINTR) {
    }
    FPid = -1;
    return WIFEXITED(Status) ? WEXITSTATUS(Status) : -1;
}
