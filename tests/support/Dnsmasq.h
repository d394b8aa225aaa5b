// dnsmasq as a test's authoritative server for names under ".test" on a loopback UDP port:
// names it was given answer, other names under ".test" do not exist, the rest is refused.
#pragma once

#include <arpa/inet.h>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "platform/uDnsResolver.h"

// A port free for UDP and TCP alike: dnsmasq listens on both.
inline int FreeDnsPort() {
    // Up to 50 tries; 0 means none was found. The kernel picks a UDP port, and TCP must then bind
    // the same number, which fails when a TCP socket already holds it.
    for (int Try = 0; Try < 50; ++Try) {
        const int U = socket(AF_INET, SOCK_DGRAM, 0);
        const int T = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in A{};
        A.sin_family = AF_INET;
        A.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t L = sizeof A;
        const bool Ok = bind(U, reinterpret_cast<sockaddr*>(&A), sizeof A) == 0 &&
                        getsockname(U, reinterpret_cast<sockaddr*>(&A), &L) == 0 &&
                        bind(T, reinterpret_cast<sockaddr*>(&A), sizeof A) == 0;
        // Both sockets are closed before returning, so the port is free but not held for dnsmasq.
        close(U);
        close(T);
        if (Ok) return ntohs(A.sin_port);
    }
    return 0;
}

class TDnsmasq {
public:
    explicit TDnsmasq(const std::vector<std::string>& Records) : Port(FreeDnsPort()) {
        std::vector<std::string> Args = {"dnsmasq",
                                         "--keep-in-foreground",
                                         "--conf-file=/dev/null",
                                         "--no-resolv",
                                         "--no-hosts",
                                         "--bind-interfaces",
                                         "--listen-address=127.0.0.1",
                                         "--pid-file=",
                                         "--local=/test/",
                                         "--port=" + std::to_string(Port)};
        // Each record is passed as one more command-line argument after the fixed options.
        Args.insert(Args.end(), Records.begin(), Records.end());
        FPid = fork();
        if (FPid == 0) {
            std::vector<char*> Argv;
            for (std::string& A : Args)
                Argv.push_back(A.data());
            Argv.push_back(nullptr);
            // Only in the child: dnsmasq's diagnostics are discarded, and if execvp fails the
            // child exits with 127, which Ready then sees.
            freopen("/dev/null", "w", stderr);
            execvp("dnsmasq", Argv.data());
            _exit(127);
        }
    }
    ~TDnsmasq() {
        if (FPid > 0) {
            kill(FPid, SIGTERM);
            waitpid(FPid, nullptr, 0);
        }
    }
    // Waits until the server answers, or it could not start.
    bool Ready() {
        TSystemResolver R(Server());
        // About 50 rounds of a lookup plus 100 ms, roughly 5 s. Success needs "ready.test" to be
        // among the names Records make answer.
        for (int I = 0; I < 50; ++I) {
            if (R.Lookup("ready.test", dtA).Status == dsFound) return true;
            int Status = 0;
            // A child that has exited (options refused, or exec failed) is reaped here; FPid
            // becomes -1 so the destructor neither signals nor waits on it.
            if (waitpid(FPid, &Status, WNOHANG) == FPid) {
                FPid = -1;
                return false;
            }
            usleep(100 * 1000);
        }
        return false;
    }
    std::string Server() const { return "127.0.0.1:" + std::to_string(Port); }
    int Port;

private:
    pid_t FPid = -1;
};

inline bool HaveDnsmasq() {
    // The shell's command -v exits with 0 only when dnsmasq is on the PATH.
    return system("command -v dnsmasq >/dev/null 2>&1") == 0;
}
