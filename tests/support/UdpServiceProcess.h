// Runs the real CorvessaService (from $CORVESSA_BIN) for a test: in a given data folder,
// on ports the system picks (UDP unless the arguments name them; web, update site and
// metrics always), until Stop or destruction.
#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

class UdpServiceProcess {
public:
    // Starts the service with these extra arguments and waits until it listens. Raises
    // std::runtime_error when it does not start.
    UdpServiceProcess(const std::string& Folder, const std::vector<std::string>& Args = {});
    ~UdpServiceProcess(); // Stop()

    int AuthPort() const { return FPorts[0]; }
    int ForewardPort() const { return FPorts[1]; }
    int VerifyPort() const { return FPorts[2]; }
    int TrustPort() const { return FPorts[3]; }
    bool Running() const { return FPid > 0; }

    // Sends the signal (SIGTERM unless told), then waits for the end; returns the exit
    // code (-1 when the process died of a signal or was not running).
    int Stop(int Signal = 15);

    static std::string ServiceBinary(); // $CORVESSA_BIN/CorvessaService

    // What a starting service printed on Fd up to its first line end (the line that names
    // its ports), or all it printed when that took longer than Seconds or the pipe closed.
    static std::string ReadStartLine(int Fd, int Seconds = 30);

private:
    pid_t FPid = -1;
    int FPorts[4] = {0, 0, 0, 0};
};
