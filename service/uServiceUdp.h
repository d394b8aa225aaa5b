// The UDP half of the service: one socket per configured port, every request answered by
// the responder on the port it came in on, counted, and logged at the sampled rate.
#pragma once

#include <QNetworkDatagram>
#include <QObject>
#include <QUdpSocket>
#include <array>
#include <memory>
#include <string>
#include <vector>

#include "service/uServiceResponder.h"

class TServiceMetrics;

class TServiceUdp : public QObject {
    Q_OBJECT
public:
    TServiceUdp(const rServiceConfig& Config, TServiceResponder& Responder,
                TServiceMetrics* Metrics = nullptr, QObject* Parent = nullptr);
    ~TServiceUdp() override;

    // Binds every port; raises Exception naming the address and port that failed.
    void Start();
    // The ports actually bound, in the order AuthPort, ForewardPort, Verify Port, Trust Port
    // (a configured 0 becomes the port the system picked).
    std::vector<int> BoundPorts() const { return FBound; }

private:
    void ReadPending(QUdpSocket* Socket);
    const rServiceConfig& FConfig;
    TServiceResponder& FResponder;
    TServiceMetrics* FMetrics;
    std::vector<QUdpSocket*> FSockets;
    std::vector<int> FBound;
    std::array<std::uint64_t, rkCount> FSeen{};
    // Kept from datagram to datagram, so that answering needs no fresh buffer each time.
    static constexpr size_t MaxBatch = 64;
    std::string FReply, FLogLine;
    std::vector<QNetworkDatagram> FBatch;
    std::vector<std::string> FSources;
    std::vector<rAddition> FAdds;
    std::vector<int> FAddIndex;
};

// A socket of Type bound to Address:Port, with SO_REUSEPORT when Share (so several
// processes take turns on one port); -1 with Error set when it cannot be bound.
int BindSocket(const std::string& Address, int Port, int Type, bool Share, std::string& Error);
