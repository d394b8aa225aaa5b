// A scripted UDP peer on loopback for transport tests: it runs on its own thread, hands
// every datagram it receives to a script, and sends back whatever the script returns.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class UdpPeer {
public:
    // Called with each received datagram; returns the datagrams to send back, in order.
    using Script = std::function<std::vector<std::string>(const std::string& Datagram)>;

    explicit UdpPeer(Script S);
    ~UdpPeer(); // Stop()

    uint16_t Port() const { return FPort; }
    void Stop();

    // Datagrams received so far.
    std::vector<std::string> Received();
    size_t ReceivedCount();
    // Waits up to TimeOutMs for at least Count datagrams.
    bool WaitForCount(size_t Count, int TimeOutMs);

    // Helpers for scripts
    static std::string NumberOf(const std::string& Datagram); // text before the first blank
    static std::string TextOf(const std::string& Datagram);   // text after the first blank

    // A loopback UDP port on which nothing listens (bound, then released).
    static uint16_t UnusedPort();

private:
    void Run();
    Script FScript;
    int FHandle = -1;
    uint16_t FPort = 0;
    std::thread FThread;
    std::atomic<bool> FStop{false};
    std::mutex FLock;
    std::condition_variable FCond;
    std::vector<std::string> FReceived;
};
