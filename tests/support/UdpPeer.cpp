/*
 * Runs a UDP socket on a loopback address with its own thread. The constructor binds to a port the
 * system picks and starts Run, which polls every 20 ms, stores each datagram in FReceived under
 * FLock, wakes WaitForCount through FCond, and sends the script's replies to the datagram's
 * sender. Received, ReceivedCount and WaitForCount read the shared list from the test's thread.
 * Stop joins the thread before closing the socket, so Run never uses a closed handle.
 */
#include "UdpPeer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Port 0 lets the system choose; the chosen port is written back through Port.
int BindLoopback(uint16_t& Port, const std::string& Address = "127.0.0.1") {
    const int H = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (H < 0) throw std::runtime_error("UdpPeer: socket failed");
    sockaddr_in A{};
    A.sin_family = AF_INET;
    inet_pton(AF_INET, Address.c_str(), &A.sin_addr);
    if (bind(H, reinterpret_cast<sockaddr*>(&A), sizeof A) != 0) {
        close(H);
        throw std::runtime_error("UdpPeer: bind failed");
    }
    socklen_t L = sizeof A;
    getsockname(H, reinterpret_cast<sockaddr*>(&A), &L);
    Port = ntohs(A.sin_port);
    return H;
}

} // namespace

UdpPeer::UdpPeer(Script S, const std::string& Address) : FScript(std::move(S)) {
    FHandle = BindLoopback(FPort, Address);
    FThread = std::thread([this] { Run(); });
}

UdpPeer::~UdpPeer() {
    Stop();
}

void UdpPeer::Stop() {
    FStop = true;
    if (FThread.joinable()) FThread.join();
    if (FHandle >= 0) {
        close(FHandle);
        FHandle = -1;
    }
}

void UdpPeer::Run() {
    char Buffer[65536];
    while (!FStop) {
        pollfd P{FHandle, POLLIN, 0};
        if (poll(&P, 1, 20) <= 0) continue;
        sockaddr_in From{};
        socklen_t FromLen = sizeof From;
        const ssize_t Got = recvfrom(FHandle, Buffer, sizeof Buffer, 0,
                                     reinterpret_cast<sockaddr*>(&From), &FromLen);
        if (Got < 0) continue;
        const std::string Datagram(Buffer, static_cast<size_t>(Got));
        // The script runs before the datagram is recorded, so a waiter that sees N datagrams knows
        // the script has already run for each of them.
        const std::vector<Reply> Replies = FScript ? FScript(Datagram) : std::vector<Reply>{};
        {
            std::lock_guard<std::mutex> G(FLock);
            FReceived.push_back(Datagram);
        }
        FCond.notify_all();
        for (const Reply& R : Replies) {
            // Pauses run on the peer's only thread, so a delayed reply also holds back the
            // handling of later datagrams.
            if (R.DelayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(R.DelayMs));
            sendto(FHandle, R.Data.data(), R.Data.size(), 0, reinterpret_cast<sockaddr*>(&From),
                   FromLen);
        }
    }
}

std::vector<std::string> UdpPeer::Received() {
    std::lock_guard<std::mutex> G(FLock);
    return FReceived;
}

size_t UdpPeer::ReceivedCount() {
    std::lock_guard<std::mutex> G(FLock);
    return FReceived.size();
}

bool UdpPeer::WaitForCount(size_t Count, int TimeOutMs) {
    std::unique_lock<std::mutex> G(FLock);
    // The predicate is rechecked on every wake-up; false means fewer than Count had arrived when
    // the time ran out.
    return FCond.wait_for(G, std::chrono::milliseconds(TimeOutMs),
                          [&] { return FReceived.size() >= Count; });
}

std::string UdpPeer::NumberOf(const std::string& Datagram) {
    return Datagram.substr(0, Datagram.find(' '));
}

std::string UdpPeer::TextOf(const std::string& Datagram) {
    const size_t Blank = Datagram.find(' ');
    return Blank == std::string::npos ? std::string() : Datagram.substr(Blank + 1);
}

uint16_t UdpPeer::UnusedPort() {
    uint16_t Port = 0;
    // The socket is closed at once, so the port is free afterwards, though another socket may take
    // it before the test uses it.
    close(BindLoopback(Port));
    return Port;
}
