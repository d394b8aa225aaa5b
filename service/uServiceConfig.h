// Settings of CorvessaService: "CorvessaService.Ini" (section "SERVICE") in its data
// folder, overridden by environment variables, overridden by command-line options.
#pragma once

#include <string>
#include <vector>

struct rServiceConfig {
    std::string Folder; // data folder: ini file and the stamp secret
    std::string Bind = "127.0.0.1";
    int AuthPort = 2600;
    int ForewardPort = 2601;
    int VerifyPort = 2602;
    int TrustPort = 2603;
    std::string StampHost; // host named in authorization replies; default Bind
    int Pacing = 0;        // N of the authorization replies
    int MaxRecipients = 50;
    bool Commercial = false;               // issue commercial ("CS") stamps instead of plain ones
    std::vector<std::string> TrustedHosts; // besides the stamp host itself
    bool Deny = false;                     // answer every AUTHORIZE with "DENIED"
    bool Verbose = false;                  // one line per request on standard error

    // Stamps validate for this many days after issue, with a grace either side for clocks.
    int StampDays = 30;
    int GraceDays = 2;
    // A validation link's digits wait, and a used link stays used, this many days.
    int LinkDays = 10;
    // Per source address and day: authorizations, and recipients stamped.
    int MaxAuthorizations = 200;
    int MaxStampedRecipients = 1000;
    // The store: "files" (in Folder/Store) or "redis".
    std::string Store = "files";
    std::string RedisHost = "127.0.0.1";
    int RedisPort = 6379;
    std::string RedisPassword; // only from the environment, never from a file or argument
    std::string RedisPrefix = "corvessa:";
    // Several processes may bind the same ports (SO_REUSEPORT); the kernel spreads requests.
    bool SharePorts = false;
    // Counters in the Prometheus text format on http://MetricsBind:MetricsPort/metrics
    // (-1: not served).
    std::string MetricsBind = "127.0.0.1";
    int MetricsPort = 2690;
    // One structured log line for every LogSample-th request of each kind (0: none).
    int LogSample = 1000;
    // Command-line actions instead of serving.
    bool CheckConfig = false;
    bool RotateSecret = false;

    std::vector<int> Ports() const { return {AuthPort, ForewardPort, VerifyPort, TrustPort}; }
};

// The usage text for --help and for errors on the command line.
std::string ServiceUsage();

// Reads the configuration. Args are the command-line arguments without the program name.
// Raises Exception with a clear message on a bad option or value; sets Help when --help.
rServiceConfig LoadServiceConfig(const std::vector<std::string>& Args, bool& Help);

// Splits "a, b,c" into trimmed non-empty items.
std::vector<std::string> SplitHostList(const std::string& Text);
