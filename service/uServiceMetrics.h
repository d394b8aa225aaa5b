// The operator's view of a running service: counters of requests, replies, refusals and
// drops with the time taken per kind, served in the Prometheus text format on a page that
// listens on loopback unless told otherwise.
#pragma once

#include <QAbstractHttpServer>
#include <array>
#include <cstdint>
#include <map>
#include <string>

#include "service/uServiceResponder.h"

class TServiceMetrics {
public:
    // One answered or dropped request of a kind, with the reason of a refusal or drop.
    void Record(TRequestKind Kind, TOutcome Outcome, const std::string& Reason, double Seconds);
    // A datagram that was no request at all.
    void Malformed() { ++FDrops["malformed"]; }
    // A request to the validation page, by its status.
    void Web(int Status) { ++FWeb[Status]; }
    std::string Text() const;

private:
    static constexpr std::array<double, 8> Bounds = {0.00005, 0.0001, 0.00025, 0.0005,
                                                     0.001,   0.0025, 0.01,    0.1};
    struct rKindCounters {
        std::uint64_t Requests = 0, Replies = 0;
        std::array<std::uint64_t, Bounds.size()> Buckets{};
        double Sum = 0;
    };
    std::array<rKindCounters, rkCount> FKinds;
    std::map<std::pair<int, std::string>, std::uint64_t> FRefusals;
    std::map<std::string, std::uint64_t> FDrops;
    std::map<int, std::uint64_t> FWeb;
};

class TServiceMetricsPage : public QAbstractHttpServer {
    Q_OBJECT
public:
    explicit TServiceMetricsPage(const TServiceMetrics& Metrics) : FMetrics(Metrics) {}
    // Listens on Bind:Port (0: any free port); raises Exception when it cannot.
    void Start(const std::string& Bind, int Port);
    int Port() const { return FPort; }

protected:
    bool handleRequest(const QHttpServerRequest& Request, QTcpSocket* Socket) override;
    void missingHandler(const QHttpServerRequest& Request, QTcpSocket* Socket) override;

private:
    const TServiceMetrics& FMetrics;
    int FPort = 0;
};
