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

    std::vector<int> Ports() const { return {AuthPort, ForewardPort, VerifyPort, TrustPort}; }
};

// The usage text for --help and for errors on the command line.
std::string ServiceUsage();

// Reads the configuration. Args are the command-line arguments without the program name.
// Raises Exception with a clear message on a bad option or value; sets Help when --help.
rServiceConfig LoadServiceConfig(const std::vector<std::string>& Args, bool& Help);

// Splits "a, b,c" into trimmed non-empty items.
std::vector<std::string> SplitHostList(const std::string& Text);
