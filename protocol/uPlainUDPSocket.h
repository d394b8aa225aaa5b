// The numbered UDP request socket: one request datagram out, one reply datagram with the
// same number back, every failure turned into an error with a fixed message.
#pragma once

#include <cstdint>
#include <string>

#include <netinet/in.h>

#include "common/uErrors.h"

// The service host reports that no one listens on the port.
class ENoServer : public Exception {
public:
    using Exception::Exception;
    const char* ClassName() const override { return "ENoServer"; }
};

// No reply carrying the request's number arrived in time.
class ENoResponse : public Exception {
public:
    using Exception::Exception;
    const char* ClassName() const override { return "ENoResponse"; }
};

// A request whose datagram would not fit the 512-byte buffer; refused rather than cut.
class ERequestTooLong : public Exception {
public:
    using Exception::Exception;
    const char* ClassName() const override { return "ERequestTooLong"; }
};

class TPlainUDPSocket {
public:
    static constexpr int BufferSize = 512;
    static constexpr int WriteTimeOutMs = 5000;

    explicit TPlainUDPSocket(int RemotePort);
    ~TPlainUDPSocket();
    TPlainUDPSocket(const TPlainUDPSocket&) = delete;
    TPlainUDPSocket& operator=(const TPlainUDPSocket&) = delete;

    // Applies a new target; an unchanged host and port are not looked up again.
    void SetRemote(const std::string& Host, int Port);
    const std::string& RemoteHost() const { return FRemoteHost; }
    int RemotePort() const { return FRemotePort; }
    // Only changes the target texts; OpenSocket applies them.
    void SetRemoteHost(const std::string& Host) { FRemoteHost = Host; }
    void SetRemotePort(int Port) { FRemotePort = Port; }

    // Creates the system socket, bound to any local address and a port the system picks, and
    // connected to the target. Returns whether both succeeded.
    bool OpenSocket();
    // Safe to call in every state, also when the socket is not open.
    void CloseSocket();
    bool IsOpen() const { return FHandle >= 0; }

    // One exchange; raises on failure, otherwise Reply is not empty.
    void Request(const std::string& RequestText, int TimeOutMs, std::string& Reply);

    // Number of the next request; it survives CloseSocket and OpenSocket.
    uint32_t SequenceCounter() const { return FSequence; }
    uint16_t LocalPort() const; // 0 when not open

    // Dotted text or host name to an IPv4 address: digit-led text that parses as a dotted
    // address is taken as one, anything else is looked up, empty means 0.0.0.0.
    // Raises an Exception when a name cannot be found.
    static in_addr LookupHost(const std::string& Host);
    static std::string LookupHostText(const std::string& Host);

private:
    void Send(const std::string& Datagram);
    void Receive(const std::string& Number, int TimeOutMs, std::string& Reply);

    int FHandle = -1;
    std::string FLocalHost;
    std::string FLocalPort = "0";
    std::string FRemoteHost;
    int FRemotePort = 0;
    std::string FCachedHost;
    int FCachedPort = -1;
    bool FLocalSetUp = false;
    sockaddr_in FLocalAddr{};
    sockaddr_in FRemoteAddr{};
    uint32_t FSequence = 0;
    char FSendBuffer[BufferSize]{};
    char FRecvBuffer[BufferSize]{};
};
