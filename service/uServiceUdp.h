// The UDP half of the stand-in service: one socket per configured port, every request
// answered by the responder on the port it came in on.
#pragma once

#include <QObject>
#include <QUdpSocket>
#include <memory>
#include <string>
#include <vector>

#include "service/uServiceResponder.h"

class TServiceUdp : public QObject {
    Q_OBJECT
public:
    TServiceUdp(const rServiceConfig& Config, const TServiceResponder& Responder,
                QObject* Parent = nullptr);
    ~TServiceUdp() override;

    // Binds every port; raises Exception naming the address and port that failed.
    void Start();
    // The ports actually bound, in the order AuthPort, ForewardPort, Verify Port, Trust Port
    // (a configured 0 becomes the port the system picked).
    std::vector<int> BoundPorts() const { return FBound; }

private:
    void ReadPending(QUdpSocket* Socket);
    const rServiceConfig& FConfig;
    const TServiceResponder& FResponder;
    std::vector<QUdpSocket*> FSockets;
    std::vector<int> FBound;
    // Kept from datagram to datagram, so that answering needs no fresh buffer each time.
    std::string FReply, FLogLine;
};
