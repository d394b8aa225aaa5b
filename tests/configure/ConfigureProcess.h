// Configure started as a real process, headless, with scripted answers: shared by the tests
// that drive whole runs of it.
#pragma once

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

#include "ConfigureTestUtil.h"

namespace cfgtest {

// $CORVESSA_BIN, else the build's bin folder beside the tests folder of this executable.
inline std::string BinFolder() {
    const char* B = std::getenv("CORVESSA_BIN");
    if (B && *B) return B;
    return (fs::canonical("/proc/self/exe").parent_path().parent_path() / "bin").string();
}

struct rRun {
    int ExitCode = -1;
    std::string StdErr;
    std::string StdOut;
};

// Runs Configure with Args and the scripted answers; fails the test when it does not end
// within a generous limit.
inline rRun RunConfigure(const TTempHome& Temp, const std::vector<std::string>& Args,
                         const std::vector<std::string>& Answers = {}) {
    std::string AnswerText;
    for (const auto& A : Answers)
        AnswerText += A + "\n";
    const fs::path ErrFile = Temp.Root / "stderr.txt";
    const fs::path OutFile = Temp.Root / "stdout.txt";
    const std::string Exe = BinFolder() + "/Configure";
    const pid_t Pid = fork();
    if (Pid == 0) {
        setenv("CORVESSA_ANSWERS", AnswerText.c_str(), 1);
        setenv("CORVESSA_HEADLESS", "1", 1);
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
        const int Fd = open(ErrFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(Fd, 2);
        const int OutFd = open(OutFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(OutFd, 1);
        std::vector<char*> Argv{const_cast<char*>(Exe.c_str())};
        for (const auto& A : Args)
            Argv.push_back(const_cast<char*>(A.c_str()));
        Argv.push_back(nullptr);
        execv(Exe.c_str(), Argv.data());
        _exit(127);
    }
    rRun R;
    int Status = 0;
    const auto Deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
    while (waitpid(Pid, &Status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > Deadline) {
            kill(Pid, SIGKILL);
            waitpid(Pid, &Status, 0);
            ADD_FAILURE() << "Configure did not end";
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (WIFEXITED(Status)) R.ExitCode = WEXITSTATUS(Status);
    R.StdErr = ReadFile(ErrFile);
    R.StdOut = ReadFile(OutFile);
    return R;
}

} // namespace cfgtest
