#include "service/uServiceUdp.h"

#include <QHostAddress>
#include <QNetworkDatagram>
#include <iostream>

#include "common/uErrors.h"
#include "protocol/uPlainUDPSocket.h"

TServiceUdp::TServiceUdp(const rServiceConfig& Config, const TServiceResponder& Responder,
                         QObject* Parent)
    : QObject(Parent), FConfig(Config), FResponder(Responder) {}

TServiceUdp::~TServiceUdp() = default;

void TServiceUdp::Start() {
    const QHostAddress Address(
        QString::fromStdString(TPlainUDPSocket::LookupHostText(FConfig.Bind)));
    FBound.clear();
    for (int Port : FConfig.Ports()) {
        // Deployments that put every request on one port (80) share one socket.
        QUdpSocket* Existing = nullptr;
        for (size_t I = 0; I < FSockets.size(); ++I)
            if (Port != 0 && FBound[I] == Port) Existing = FSockets[I];
        if (Existing) {
            FSockets.push_back(Existing);
            FBound.push_back(Port);
            continue;
        }
        auto* Socket = new QUdpSocket(this);
        if (!Socket->bind(Address, static_cast<quint16>(Port)))
            throw Exception("Cannot listen on " + FConfig.Bind + ":" + std::to_string(Port) + ": " +
                            Socket->errorString().toStdString());
        connect(Socket, &QUdpSocket::readyRead, this, [this, Socket] { ReadPending(Socket); });
        FSockets.push_back(Socket);
        FBound.push_back(Socket->localPort());
    }
}

void TServiceUdp::ReadPending(QUdpSocket* Socket) {
    while (Socket->hasPendingDatagrams()) {
        // One byte more than allowed, so an oversized datagram shows as such.
        const QNetworkDatagram D =
            Socket->receiveDatagram(static_cast<qint64>(TServiceResponder::MaxDatagram) + 1);
        const QByteArray Data = D.data();
        const bool Answered =
            FResponder.Answer(std::string_view(Data.constData(), static_cast<size_t>(Data.size())),
                              FReply, FLogLine, FConfig.Verbose);
        if (Answered && D.senderPort() > 0)
            Socket->writeDatagram(FReply.data(), static_cast<qint64>(FReply.size()),
                                  D.senderAddress(), static_cast<quint16>(D.senderPort()));
        if (FConfig.Verbose)
            std::cerr << "CorvessaService: " << Socket->localPort() << " "
                      << D.senderAddress().toString().toStdString() << ":" << D.senderPort() << " "
                      << FLogLine << std::endl;
    }
}
