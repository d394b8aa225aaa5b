// Shared fixtures of the platform tests: a fresh program folder per test and real child
// processes whose output and exit can be awaited.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "TestFolder.h"
#include "platform/uNamedEvent.h"

extern char** environ;

namespace PlatformTest {

inline std::string ReadFile(const std::string& Path) {
    std::ifstream In(Path, std::ios::binary);
    std::ostringstream S;
    S << In.rdbuf();
    return S.str();
}

inline void WriteFile(const std::string& Path, const std::string& Data) {
    std::ofstream Out(Path, std::ios::binary | std::ios::trunc);
    Out << Data;
}

// Waits (generously: the machine may be loaded) until Cond holds.
inline bool WaitUntil(const std::function<bool()>& Cond, int Ms = 20000) {
    const auto Deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(Ms);
    while (std::chrono::steady_clock::now() < Deadline) {
        if (Cond()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return Cond();
}

// Each test gets its own program folder in CORVESSA_HOME, removed afterwards.
class TProgramFolderTest : public ::testing::Test {
protected:
    void SetUp() override {
        Home = MakeTempFolder("corvessa-platform-test");
        setenv("CORVESSA_HOME", Home.c_str(), 1);
    }
    void TearDown() override {
        std::error_code Ec;
        setenv("CORVESSA_HOME", Home.c_str(), 1);
        std::filesystem::remove_all(RunFolder(), Ec);
        std::filesystem::remove_all(Home, Ec);
        unsetenv("CORVESSA_HOME");
    }
    std::string Path(const std::string& Name) const { return Home + "/" + Name; }
    std::string Home;
};

// A child process with its standard output on a pipe.
class TChild {
public:
    explicit TChild(const std::vector<std::string>& Args) {
        int Pipe[2];
        if (pipe2(Pipe, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t Actions;
        posix_spawn_file_actions_init(&Actions);
        posix_spawn_file_actions_adddup2(&Actions, Pipe[1], 1);
        std::vector<char*> Argv;
        for (const auto& A : Args)
            Argv.push_back(const_cast<char*>(A.c_str()));
        Argv.push_back(nullptr);
        if (posix_spawn(&FPid, Argv[0], &Actions, nullptr, Argv.data(), environ) != 0) FPid = -1;
        posix_spawn_file_actions_destroy(&Actions);
        ::close(Pipe[1]);
        FOut = Pipe[0];
    }
    ~TChild() {
        if (FPid > 0 && !FExited) {
            kill(FPid, SIGKILL);
            waitpid(FPid, nullptr, 0);
        }
        if (FOut >= 0) ::close(FOut);
    }
    pid_t Pid() const { return FPid; }

    // The next line of standard output, or "" when none comes in time.
    std::string ReadLine(int Ms = 20000) {
        const auto Deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(Ms);
        for (;;) {
            const auto Nl = FBuffer.find('\n');
            if (Nl != std::string::npos) {
                std::string Line = FBuffer.substr(0, Nl);
                FBuffer.erase(0, Nl + 1);
                return Line;
            }
            const auto Left = std::chrono::duration_cast<std::chrono::milliseconds>(
                Deadline - std::chrono::steady_clock::now());
            if (Left.count() <= 0) return {};
            pollfd P{FOut, POLLIN, 0};
            if (poll(&P, 1, static_cast<int>(Left.count())) <= 0) return {};
            char Buf[256];
            const ssize_t N = ::read(FOut, Buf, sizeof Buf);
            if (N <= 0) return {};
            FBuffer.append(Buf, static_cast<size_t>(N));
        }
    }

    // The exit status (or 128 + signal), -1 when it does not end in time.
    int Wait(int Ms = 20000) {
        if (FExited) return FStatus;
        int Status = 0;
        const bool Done = WaitUntil([&] { return waitpid(FPid, &Status, WNOHANG) == FPid; }, Ms);
        if (!Done) return -1;
        FExited = true;
        FStatus = WIFEXITED(Status) ? WEXITSTATUS(Status) : 128 + WTERMSIG(Status);
        return FStatus;
    }

    void Kill(int Signal) { kill(FPid, Signal); }

private:
    pid_t FPid = -1;
    int FOut = -1;
    std::string FBuffer;
    bool FExited = false;
    int FStatus = -1;
};

} // namespace PlatformTest
