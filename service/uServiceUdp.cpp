/*
 * Binds the service's UDP ports and answers their datagrams in batches. Start binds each
 * configured port through BindSocket, reusing a socket when a port repeats, and hands it to Qt.
 * ReadPending drains up to MaxBatch datagrams and asks the responder which counter each needs. It
 * adds to all of them in one AddAll call, then answers each datagram with its sum, records metrics
 * and logs. FBatch, FSources and FAddIndex are reused per batch and line up by datagram index.
 */
#include "service/uServiceUdp.h"

#include <QHostAddress>
#include <QNetworkDatagram>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "common/uErrors.h"
#include "protocol/uPlainUDPSocket.h"
#include "service/uServiceMetrics.h"

// Address must be a literal IPv4 or IPv6 address; names are not resolved here. SO_REUSEADDR is set
// on stream sockets only. SO_REUSEPORT, when asked for, must succeed, or the socket is closed and
// -1 returned. Stream sockets also start listening with a backlog of 128.
int BindSocket(const std::string& Address, int Port, int Type, bool Share, std::string& Error) {
    sockaddr_storage Storage{};
    socklen_t Length = 0;
    int Family = AF_INET;
    auto* V4 = reinterpret_cast<sockaddr_in*>(&Storage);
    auto* V6 = reinterpret_cast<sockaddr_in6*>(&Storage);
    if (inet_pton(AF_INET, Address.c_str(), &V4->sin_addr) == 1) {
        V4->sin_family = AF_INET;
        V4->sin_port = htons(static_cast<uint16_t>(Port));
        Length = sizeof *V4;
    } else if (inet_pton(AF_INET6, Address.c_str(), &V6->sin6_addr) == 1) {
        Family = AF_INET6;
        V6->sin6_family = AF_INET6;
        V6->sin6_port = htons(static_cast<uint16_t>(Port));
        Length = sizeof *V6;
    } else {
        Error = "not an address";
        return -1;
    }
    const int H = socket(Family, Type | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (H < 0) {
        Error = std::strerror(errno);
        return -1;
    }
    const int One = 1;
    if (Type == SOCK_STREAM) setsockopt(H, SOL_SOCKET, SO_REUSEADDR, &One, sizeof One);
    if (Share && setsockopt(H, SOL_SOCKET, SO_REUSEPORT, &One, sizeof One) != 0) {
        Error = std::strerror(errno);
        close(H);
        return -1;
    }
    if (bind(H, reinterpret_cast<sockaddr*>(&Storage), Length) != 0 ||
        (Type == SOCK_STREAM && listen(H, 128) != 0)) {
        Error = std::strerror(errno);
        close(H);
        return -1;
    }
    return H;
}

TServiceUdp::TServiceUdp(const rServiceConfig& Config, TServiceResponder& Responder,
                         TServiceMetrics* Metrics, QObject* Parent)
    : QObject(Parent), FConfig(Config), FResponder(Responder), FMetrics(Metrics) {}

TServiceUdp::~TServiceUdp() = default;

// FBound and FSockets get one entry per configured port, even when a socket is shared, so index i
// of each belongs to the i-th port.
void TServiceUdp::Start() {
    const std::string Address = TPlainUDPSocket::LookupHostText(FConfig.Bind);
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
        std::string Error;
        const int H = BindSocket(Address, Port, SOCK_DGRAM, FConfig.SharePorts, Error);
        auto* Socket = new QUdpSocket(this);
        // A failed bind or handover raises Exception and stops Start at that port.
        if (H < 0 || !Socket->setSocketDescriptor(H, QAbstractSocket::BoundState)) {
            if (H >= 0) close(H);
            throw Exception("Cannot listen on " + FConfig.Bind + ":" + std::to_string(Port) + ": " +
                            (H < 0 ? Error : Socket->errorString().toStdString()));
        }
        connect(Socket, &QUdpSocket::readyRead, this, [this, Socket] { ReadPending(Socket); });
        FSockets.push_back(Socket);
        // localPort reports the port the system picked when 0 was configured.
        FBound.push_back(Socket->localPort());
    }
}

void TServiceUdp::ReadPending(QUdpSocket* Socket) {
    while (Socket->hasPendingDatagrams()) {
        // What is waiting is answered as one batch: the counters its requests add to are
        // fetched in one exchange with the store, then each request is answered in turn.
        const auto Start = std::chrono::steady_clock::now();
        FBatch.clear();
        FSources.clear();
        while (FBatch.size() < MaxBatch && Socket->hasPendingDatagrams()) {
            // One byte more than allowed, so an oversized datagram shows as such.
            FBatch.push_back(
                Socket->receiveDatagram(static_cast<qint64>(TServiceResponder::MaxDatagram) + 1));
            // An IPv4 peer on a dual-stack socket counts as its IPv4 address.
            const QHostAddress From = FBatch.back().senderAddress();
            bool IsV4 = false;
            // toIPv4Address also succeeds for IPv4-mapped IPv6 addresses, so both forms give the
            // same dotted text.
            const quint32 V4 = From.toIPv4Address(&IsV4);
            if (IsV4) {
                char Text[16];
                std::snprintf(Text, sizeof Text, "%u.%u.%u.%u", V4 >> 24, (V4 >> 16) & 255,
                              (V4 >> 8) & 255, V4 & 255);
                FSources.emplace_back(Text);
            } else {
                FSources.push_back(From.toString().toStdString());
            }
        }
        FAdds.clear();
        // FAddIndex maps each datagram to its addition in FAdds, or -1 for none. With three
        // datagrams where the first and third plan an addition, it reads 0, -1, 1.
        FAddIndex.assign(FBatch.size(), -1);
        rAddition A;
        for (size_t I = 0; I < FBatch.size(); ++I) {
            const QByteArray& Data = FBatch[I].data();
            if (FResponder.PlanAddition(
                    std::string_view(Data.constData(), static_cast<size_t>(Data.size())),
                    FSources[I], A)) {
                FAddIndex[I] = static_cast<int>(FAdds.size());
                FAdds.push_back(std::move(A));
            }
        }
        std::vector<std::int64_t> Counts;
        if (!FAdds.empty()) {
            try {
                Counts = FResponder.Store().AddAll(FAdds);
            } catch (const EStoreUnavailable&) {
                // Each request then meets the store on its own, and is dropped.
                FAddIndex.assign(FBatch.size(), -1);
            }
        }
        for (size_t I = 0; I < FBatch.size(); ++I) {
            const QNetworkDatagram& D = FBatch[I];
            const QByteArray Data = D.data();
            const std::string& Source = FSources[I];
            // Each datagram gets the sum its planned addition produced, or null when it planned
            // none or the batch addition failed.
            const bool Answered = FResponder.Answer(
                std::string_view(Data.constData(), static_cast<size_t>(Data.size())), Source,
                FReply, FLogLine, FConfig.Verbose,
                FAddIndex[I] >= 0 ? &Counts[static_cast<size_t>(FAddIndex[I])] : nullptr);
            // A sender port of 0 cannot receive a reply, so none is sent.
            if (Answered && D.senderPort() > 0)
                Socket->writeDatagram(FReply.data(), static_cast<qint64>(FReply.size()),
                                      D.senderAddress(), static_cast<quint16>(D.senderPort()));
            // Time is counted from the start of the batch, so later datagrams include the time
            // spent on earlier ones.
            const double Seconds =
                std::chrono::duration<double>(std::chrono::steady_clock::now() - Start).count();
            const bool Malformed =
                !Answered && std::strcmp(FResponder.LastReason(), "malformed") == 0;
            if (FMetrics) {
                if (Malformed)
                    FMetrics->Malformed();
                else
                    FMetrics->Record(FResponder.LastKind(), FResponder.LastOutcome(),
                                     FResponder.LastReason(), Seconds);
            }
            // FSeen counts requests per kind, and the post-increment makes the first one log: with
            // LogSample 100 the 1st, 101st and 201st are logged. Malformed datagrams neither log
            // nor advance the count.
            if (FConfig.Verbose)
                std::cerr << "CorvessaService: " << Socket->localPort() << " " << Source << ":"
                          << D.senderPort() << " " << FLogLine << std::endl;
            else if (FConfig.LogSample > 0 && !Malformed &&
                     FSeen[FResponder.LastKind()]++ %
                             static_cast<std::uint64_t>(FConfig.LogSample) ==
                         0) {
                // The first of every LogSample requests of a kind; never a code, stamp or
                // address.
                std::cerr << "CorvessaService: kind=" << RequestKindName(FResponder.LastKind())
                          << " source=" << Source
                          << " outcome=" << OutcomeName(FResponder.LastOutcome()) << " reason="
                          << (*FResponder.LastReason() ? FResponder.LastReason() : "-")
                          << " micros=" << static_cast<long long>(Seconds * 1e6) << std::endl;
            }
        }
    }
}
