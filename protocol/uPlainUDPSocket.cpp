#include "protocol/uPlainUDPSocket.h"

#include <arpa/inet.h>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Waits for the events on the handle; returns the reported events, 0 on time-out.
// A signal does not cut the wait short.
short WaitFor(int Handle, short Events, int TimeOutMs) {
    using Clock = std::chrono::steady_clock;
    const auto Deadline = Clock::now() + std::chrono::milliseconds(TimeOutMs);
    for (;;) {
        pollfd P{Handle, Events, 0};
        const auto Left =
            std::chrono::duration_cast<std::chrono::milliseconds>(Deadline - Clock::now());
        const int Rc = poll(&P, 1, Left.count() > 0 ? static_cast<int>(Left.count()) : 0);
        if (Rc > 0) return P.revents;
        if (Rc == 0) return 0;
        if (errno != EINTR) return POLLERR;
    }
}

} // namespace

TPlainUDPSocket::TPlainUDPSocket(int RemotePort) : FRemotePort(RemotePort) {}

TPlainUDPSocket::~TPlainUDPSocket() {
    CloseSocket();
}

in_addr TPlainUDPSocket::LookupHost(const std::string& Host) {
    in_addr Addr{};
    if (Host.empty()) {
        Addr.s_addr = htonl(INADDR_ANY);
        return Addr;
    }
    if (std::isdigit(static_cast<unsigned char>(Host[0])) && inet_aton(Host.c_str(), &Addr))
        return Addr;
    addrinfo Hints{};
    Hints.ai_family = AF_INET;
    Hints.ai_socktype = SOCK_DGRAM;
    addrinfo* Found = nullptr;
    if (getaddrinfo(Host.c_str(), nullptr, &Hints, &Found) != 0 || !Found)
        throw Exception("Host not found: " + Host);
    Addr = reinterpret_cast<sockaddr_in*>(Found->ai_addr)->sin_addr;
    freeaddrinfo(Found);
    return Addr;
}

std::string TPlainUDPSocket::LookupHostText(const std::string& Host) {
    const in_addr Addr = LookupHost(Host);
    char Text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &Addr, Text, sizeof Text);
    return Text;
}

void TPlainUDPSocket::SetRemote(const std::string& Host, int Port) {
    if (Host == FCachedHost && Port == FCachedPort) return;
    FRemoteHost = Host;
    FRemotePort = Port;
    if (Port < 0 || Port > 65535) throw Exception("Invalid port: " + std::to_string(Port));
    sockaddr_in Addr{};
    Addr.sin_family = AF_INET;
    Addr.sin_addr = LookupHost(Host);
    Addr.sin_port = htons(static_cast<uint16_t>(Port));
    FRemoteAddr = Addr;
    FCachedHost = Host;
    FCachedPort = Port;
    // A connected socket only hears its own peer, so a new target means a new connection.
    // One that cannot be made must not leave the socket talking to the old target: it is
    // closed, so the next request fails like any on a closed socket.
    if (FHandle >= 0 &&
        connect(FHandle, reinterpret_cast<const sockaddr*>(&FRemoteAddr), sizeof FRemoteAddr) != 0)
        CloseSocket();
}

bool TPlainUDPSocket::OpenSocket() {
    if (!FLocalSetUp) {
        FLocalAddr = sockaddr_in{};
        FLocalAddr.sin_family = AF_INET;
        FLocalAddr.sin_addr = LookupHost(FLocalHost);
        FLocalAddr.sin_port = htons(static_cast<uint16_t>(std::stoi(FLocalPort)));
        FLocalSetUp = true;
    }
    CloseSocket();
    SetRemote(FRemoteHost, FRemotePort);
    FHandle = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (FHandle < 0) return false;
    if (bind(FHandle, reinterpret_cast<const sockaddr*>(&FLocalAddr), sizeof FLocalAddr) != 0)
        return false;
    // Connected, so that an unreachable port reports back and strangers' datagrams are
    // dropped by the system. Unconnected it would have no one to send to.
    if (connect(FHandle, reinterpret_cast<const sockaddr*>(&FRemoteAddr), sizeof FRemoteAddr) !=
        0) {
        CloseSocket();
        return false;
    }
    return true;
}

void TPlainUDPSocket::CloseSocket() {
    if (FHandle < 0) return;
    shutdown(FHandle, SHUT_RDWR);
    close(FHandle);
    FHandle = -1;
}

uint16_t TPlainUDPSocket::LocalPort() const {
    if (FHandle < 0) return 0;
    sockaddr_in Addr{};
    socklen_t Len = sizeof Addr;
    if (getsockname(FHandle, reinterpret_cast<sockaddr*>(&Addr), &Len) != 0) return 0;
    return ntohs(Addr.sin_port);
}

void TPlainUDPSocket::Request(const std::string& RequestText, int TimeOutMs, std::string& Reply) {
    Reply.clear();
    const std::string Number = std::to_string(FSequence);
    ++FSequence;
    Send(Number + " " + RequestText);
    Receive(Number, TimeOutMs, Reply);
    if (Reply.empty()) throw ENoResponse("No Response from Server\r\nOn:" + RequestText);
}

void TPlainUDPSocket::Send(const std::string& Datagram) {
    if (Datagram.size() > sizeof FSendBuffer)
        throw ERequestTooLong("Request too long: " + std::to_string(Datagram.size()) +
                              " bytes, at most " + std::to_string(BufferSize) +
                              " fit in one datagram");
    std::memcpy(FSendBuffer, Datagram.data(), Datagram.size());
    if (FHandle >= 0 && !(WaitFor(FHandle, POLLOUT, WriteTimeOutMs) & (POLLOUT | POLLERR)))
        throw Exception("write timed out");
    const ssize_t Sent = send(FHandle, FSendBuffer, Datagram.size(), MSG_NOSIGNAL);
    if (Sent == static_cast<ssize_t>(Datagram.size())) return;
    const int Code = Sent < 0 ? errno : EMSGSIZE;
    if (Code == EINTR) Abort();
    // An unreachable port noticed by an earlier datagram of this socket.
    if (Code == ECONNREFUSED) throw ENoServer("Server Unavailable");
    throw Exception("Write Failed: Error- " + std::to_string(Code));
}

void TPlainUDPSocket::Receive(const std::string& Number, int TimeOutMs, std::string& Reply) {
    Reply.clear();
    if (!(WaitFor(FHandle, POLLIN, TimeOutMs) & (POLLIN | POLLERR))) return;
    int Code = 0;
    for (;;) {
        // MSG_TRUNC reports the whole length, so an oversized datagram is an error and not
        // a silently shortened reply.
        const ssize_t Got = recv(FHandle, FRecvBuffer, sizeof FRecvBuffer, MSG_TRUNC);
        if (Got < 0) {
            Code = errno;
            break;
        }
        if (Got > static_cast<ssize_t>(sizeof FRecvBuffer)) {
            Code = EMSGSIZE;
            break;
        }
        const std::string Text(FRecvBuffer, static_cast<size_t>(Got));
        const size_t Blank = Text.find(' ');
        if (Text.substr(0, Blank) == Number) {
            Reply = Blank == std::string::npos ? std::string() : Text.substr(Blank + 1);
            return;
        }
        // A late reply to an earlier request: skip it and give the right one the full time.
        Reply.clear();
        const short Events = WaitFor(FHandle, POLLIN, TimeOutMs);
        if (!(Events & POLLIN) || (Events & POLLERR)) return;
    }
    if (Code == ECONNREFUSED) throw ENoServer("Server Unavailable");
    throw Exception("Error: " + std::to_string(Code));
}
