// A TCP proxy on a loopback port that holds every block it passes for a fixed time in each
// direction, as a provider some distance away would: a 10 ms delay each way makes a 20 ms
// round trip. Blocks keep their order. It lives on the event loop of the thread that made it.
#pragma once

#include <QObject>
#include <QTcpServer>

#include <memory>
#include <vector>

class TDelayProxy : public QObject {
public:
    TDelayProxy(quint16 TargetPort, int DelayMs, QObject* Parent = nullptr);
    ~TDelayProxy() override;
    quint16 Port() const { return FServer.serverPort(); }

private:
    struct TLeg;
    void Accept();
    QTcpServer FServer;
    quint16 FTarget;
    int FDelay;
    std::vector<std::unique_ptr<TLeg>> FLegs;
};
