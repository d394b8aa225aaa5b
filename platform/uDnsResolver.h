// Name lookups for checking a sender's domain (SPF, DMARC): TXT, A, AAAA and MX records from
// the system's resolver, or from one given server ("host:port"), such as a test's own
// authoritative server.
#pragma once

#include <string>
#include <vector>

// Found: Records holds the answers. None: the name does not exist or has no record of the
// type. Failed: no usable answer (timeout, server failure, refusal): nothing can be told.
enum TDnsStatus { dsFound, dsNone, dsFailed };

struct rDnsAnswer {
    TDnsStatus Status = dsFailed;
    // A, AAAA: the address as text; MX: the exchange's name; TXT: the strings joined.
    std::vector<std::string> Records;
    bool TimedOut = false; // Failed because the server never answered
};

constexpr int dtA = 1, dtMX = 15, dtTXT = 16, dtAAAA = 28;

class TDnsResolver {
public:
    virtual ~TDnsResolver() = default;
    virtual rDnsAnswer Lookup(const std::string& Name, int Type) = 0;
};

class TSystemResolver : public TDnsResolver {
public:
    // Server: empty for the system's resolver, else an IPv4 address with an optional
    // ":port" (53 by default).
    explicit TSystemResolver(const std::string& Server = std::string());
    rDnsAnswer Lookup(const std::string& Name, int Type) override;
    int TimeoutSeconds = 2; // per attempt; two attempts
    const std::string& Server() const { return FServer; }

private:
    std::string FServer;
};

// The server lookups go to: Setting when it is not empty, else CORVESSA_DNS_SERVER, else
// empty (the system's resolver).
std::string DnsServerOf(const std::string& Setting);
