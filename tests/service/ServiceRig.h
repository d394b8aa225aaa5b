// Real processes for the service's tests: CorvessaService instances with their ports,
// a throwaway redis-server on a free loopback port, and plain UDP and HTTP exchanges.
#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

// A free TCP port on 127.0.0.1 at the time of asking.
int FreeTcpPort();
// A free port on 127.0.0.1 for both UDP and TCP.
int FreePort();

class TServiceInstance {
public:
    // Starts CorvessaService in Home with these extra arguments and environment lines
    // ("NAME=value"); UDP, web, update-site and metrics ports are picked by the system unless
    // the arguments or Env name them. Raises std::runtime_error when it does not start.
    TServiceInstance(const std::string& Home, const std::vector<std::string>& Args = {},
                     const std::vector<std::string>& Env = {});
    ~TServiceInstance(); // Stop()
    TServiceInstance(const TServiceInstance&) = delete;
    TServiceInstance& operator=(const TServiceInstance&) = delete;

    int Port(int Index) const { return FPorts[Index]; } // auth, stamp, verify, trust
    int WebPort() const { return FWeb; }
    int MetricsPort() const { return FMetrics; }
    pid_t Pid() const { return FPid; }
    // Sends the signal and waits; the exit code, or -1 after death by a signal.
    int Stop(int Signal = 15);
    // What the process wrote to standard error so far.
    std::string Errors() const;
    // The peak resident memory (VmHWM) in kB.
    long PeakKb() const;

private:
    pid_t FPid = -1;
    int FPorts[4] = {0, 0, 0, 0};
    int FWeb = 0, FMetrics = 0;
    std::string FErrFile;
};

class TRedisServer {
public:
    explicit TRedisServer(const std::string& Folder); // starts it
    ~TRedisServer();
    int Port() const { return FPort; }
    void Stop();
    void Start(); // again, on the same port and data (append-only file)

private:
    std::string FFolder;
    int FPort = 0;
    pid_t FPid = -1;
};

// One datagram to 127.0.0.1:Port and its answer without the number; "" after TimeOutMs.
std::string AskUdp(int Port, const std::string& Request, int TimeOutMs = 3000);
// An AUTHORIZE then a STAMP for the recipients; the stamp token ("" when refused).
std::string StampToken(int AuthPort, int StampPort, const std::string& Recipients);

struct rHttpAnswer {
    int Status = 0;
    std::string Body;
};
// A raw HTTP exchange: Head is sent as it is, then BodyBytes bytes of "a" (sending stops
// when the server answers or closes); the status and body of the answer.
rHttpAnswer RawHttp(int Port, const std::string& Head, size_t BodyBytes = 0);
rHttpAnswer HttpGet(int Port, const std::string& Target);
rHttpAnswer HttpPost(int Port, const std::string& Target, const std::string& Form);
// The digits of a validation page.
std::string PageNumbers(const std::string& Page);
