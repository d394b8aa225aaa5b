/*
 * Relays each TCP connection made to a local port on to a target port on localhost, holding every
 * block of data for a fixed delay in each direction. Accept creates one TLeg per connection and
 * opens its far socket. Each socket's readyRead goes to Take, which stamps the bytes with their
 * due time, and each direction's single-shot timer goes to Flush, which sends the blocks that are
 * due. A closed side sets its Gone flag, and the other side is closed only once its queue has
 * drained. The proxy keeps every leg until it is destroyed, which aborts the sockets still alive.
 */
#include "DelayProxy.h"

#include <QElapsedTimer>
#include <QPointer>
#include <QTcpSocket>
#include <QTimer>

#include <deque>
#include <utility>

// One connection through the proxy: its two sockets and, for each direction, the blocks
// waiting for their time.
struct TDelayProxy::TLeg {
    struct TQueue {
        std::deque<std::pair<qint64, QByteArray>> Blocks; // due time, bytes
        QTimer Timer;
    };
    // QPointer turns null once its socket is deleted, which the null checks below rely on.
    QPointer<QTcpSocket> Near, Far;
    TQueue ToFar, ToNear;
    // Due times are measured on this per-leg clock, started when the leg is accepted.
    QElapsedTimer Clock;
    int Delay = 0;
    bool NearGone = false, FarGone = false;

    void Take(QTcpSocket* From, TQueue& Q) {
        const QByteArray Data = From->readAll();
        // An empty read queues nothing and starts no timer.
        if (Data.isEmpty()) return;
        Q.Blocks.emplace_back(Clock.elapsed() + Delay, Data);
        // An idle timer means the queue had drained, so the new block is the front and due in
        // exactly Delay; with a delay of 200, blocks read at 0 and 50 ms are due at 200 and 250,
        // and Flush at 200 sends the first and restarts the timer for 50.
        if (!Q.Timer.isActive()) Q.Timer.start(Delay);
    }
    // Sends what is due, then waits for the next block's time.
    void Flush(TQueue& Q, QTcpSocket* To, bool SourceGone) {
        const qint64 Now = Clock.elapsed();
        while (!Q.Blocks.empty() && Q.Blocks.front().first <= Now) {
            if (To) To->write(Q.Blocks.front().second);
            Q.Blocks.pop_front();
        }
        // A source that ended while blocks were still queued is closed here, after its last block.
        if (!Q.Blocks.empty())
            Q.Timer.start(int(std::max<qint64>(0, Q.Blocks.front().first - Now)));
        else if (SourceGone && To)
            To->disconnectFromHost();
    }
};

TDelayProxy::TDelayProxy(quint16 TargetPort, int DelayMs, QObject* Parent)
    : QObject(Parent), FTarget(TargetPort), FDelay(DelayMs) {
    connect(&FServer, &QTcpServer::newConnection, this, &TDelayProxy::Accept);
    // Port 0 lets the system choose a free port.
    FServer.listen(QHostAddress::LocalHost, 0);
}

TDelayProxy::~TDelayProxy() {
    for (auto& L : FLegs) {
        if (L->Near) L->Near->abort();
        if (L->Far) L->Far->abort();
    }
}

void TDelayProxy::Accept() {
    while (QTcpSocket* Near = FServer.nextPendingConnection()) {
        auto L = std::make_unique<TLeg>();
        TLeg* P = L.get();
        P->Delay = FDelay;
        P->Clock.start();
        P->Near = Near;
        P->Far = new QTcpSocket(this);
        // Single shot, so a timer fires only after Take or Flush starts it for the next due block.
        for (TLeg::TQueue* Q : {&P->ToFar, &P->ToNear})
            Q->Timer.setSingleShot(true);
        Near->setSocketOption(QAbstractSocket::LowDelayOption, 1);
        P->Far->setSocketOption(QAbstractSocket::LowDelayOption, 1);
        // The lambdas hold the raw leg pointer, which stays valid because FLegs keeps every leg
        // for the proxy's lifetime.
        connect(&P->ToFar.Timer, &QTimer::timeout, this,
                [P] { P->Flush(P->ToFar, P->Far, P->NearGone); });
        connect(&P->ToNear.Timer, &QTimer::timeout, this,
                [P] { P->Flush(P->ToNear, P->Near, P->FarGone); });
        connect(Near, &QTcpSocket::readyRead, this, [P] { P->Take(P->Near, P->ToFar); });
        connect(P->Far, &QTcpSocket::readyRead, this, [P] { P->Take(P->Far, P->ToNear); });
        // An end travels behind the data sent before it.
        connect(Near, &QTcpSocket::disconnected, this, [P] {
            P->NearGone = true;
            // With data still queued, Flush closes the far side after the last block instead, so
            // the end arrives behind the data.
            if (P->ToFar.Blocks.empty() && P->Far) P->Far->disconnectFromHost();
        });
        connect(P->Far, &QTcpSocket::disconnected, this, [P] {
            P->FarGone = true;
            if (P->ToNear.Blocks.empty() && P->Near) P->Near->disconnectFromHost();
        });
        P->Far->connectToHost(QHostAddress::LocalHost, FTarget);
        FLegs.push_back(std::move(L));
    }
}
