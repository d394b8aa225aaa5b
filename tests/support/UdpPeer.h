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
    // One datagram to send back, after a pause.
    struct Reply {
        std::string Data;
        int DelayMs = 0;
        Reply(std::string D, int Delay = 0) : Data(std::move(D)), DelayMs(Delay) {}
        Reply(const char* D) : Data(D) {}
    };
    // Called with each received datagram; returns the datagrams to send back, in order.
    using Script = std::function<std::vector<Reply>(const std::string& Datagram)>;

    // Listens on Address (a loopback address) at a port the system picks.
    explicit UdpPeer(Script S, const std::string& Address = "127.0.0.1");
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
