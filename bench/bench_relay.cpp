// The relay against a direct connection to the same server, in one run: throughput of a
// 50 MB message, and the time one small exchange takes. The server and the e-mail program
// are threads with blocking sockets; the relay runs in the main thread's event loop as in
// the client.
#include <QCoreApplication>
#include <QThread>

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "uRelay.h"

namespace {

constexpr size_t BulkBytes = 50u * 1024 * 1024;
constexpr int Exchanges = 1000;
constexpr size_t ExchangeSize = 64;

using Clock = std::chrono::steady_clock;

bool ReadFull(int Fd, char* Buf, size_t N) {
    while (N > 0) {
        const ssize_t R = ::read(Fd, Buf, N);
        if (R <= 0) return false;
        Buf += R;
        N -= size_t(R);
    }
    return true;
}

bool WriteFull(int Fd, const char* Buf, size_t N) {
    while (N > 0) {
        const ssize_t R = ::write(Fd, Buf, N);
        if (R <= 0) return false;
        Buf += R;
        N -= size_t(R);
    }
    return true;
}

void NoDelay(int Fd) {
    int One = 1;
    setsockopt(Fd, IPPROTO_TCP, TCP_NODELAY, &One, sizeof One);
}

// Serves one connection: "B" and the bulk, answered with one byte; "E" and echoes.
void Serve(int Fd) {
    NoDelay(Fd);
    char Mode;
    if (!ReadFull(Fd, &Mode, 1)) return;
    if (Mode == 'B') {
        std::string Buf(256 * 1024, '\0');
        size_t Left = BulkBytes;
        while (Left > 0) {
            const ssize_t R = ::read(Fd, Buf.data(), std::min(Left, Buf.size()));
            if (R <= 0) return;
            Left -= size_t(R);
        }
        WriteFull(Fd, "k", 1);
    } else {
        char Buf[ExchangeSize];
        while (ReadFull(Fd, Buf, ExchangeSize) && WriteFull(Fd, Buf, ExchangeSize)) {
        }
    }
}

int Listen(int& Port) {
    const int Fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in A{};
    A.sin_family = AF_INET;
    A.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(Fd, reinterpret_cast<sockaddr*>(&A), sizeof A);
    ::listen(Fd, 16);
    socklen_t L = sizeof A;
    ::getsockname(Fd, reinterpret_cast<sockaddr*>(&A), &L);
    Port = ntohs(A.sin_port);
    return Fd;
}

int Connect(int Port) {
    const int Fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in A{};
    A.sin_family = AF_INET;
    A.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    A.sin_port = htons(uint16_t(Port));
    if (::connect(Fd, reinterpret_cast<sockaddr*>(&A), sizeof A) != 0) return -1;
    NoDelay(Fd);
    return Fd;
}

struct TResult {
    double BulkSeconds = 0;
    double ExchangeSeconds = 0;
};

// The e-mail program: one connection of small exchanges and one bulk connection. The first
// exchange (which may wait for the provider connection) is not timed.
TResult RunClient(int Port) {
    TResult R;
    std::string Bulk(BulkBytes, 'm');
    char Buf[ExchangeSize];
    std::memset(Buf, 'e', sizeof Buf);
    {
        const int Fd = Connect(Port);
        // The relay drops what comes before its provider connection is up.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        WriteFull(Fd, "E", 1);
        WriteFull(Fd, Buf, ExchangeSize);
        ReadFull(Fd, Buf, ExchangeSize);
        const auto T0 = Clock::now();
        for (int I = 0; I < Exchanges; ++I) {
            WriteFull(Fd, Buf, ExchangeSize);
            ReadFull(Fd, Buf, ExchangeSize);
        }
        R.ExchangeSeconds = std::chrono::duration<double>(Clock::now() - T0).count();
        ::close(Fd);
    }
    {
        const int Fd = Connect(Port);
        // Let the relay's provider connection come up before the clock starts.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        const auto T0 = Clock::now();
        WriteFull(Fd, "B", 1);
        WriteFull(Fd, Bulk.data(), Bulk.size());
        char K;
        ReadFull(Fd, &K, 1);
        R.BulkSeconds = std::chrono::duration<double>(Clock::now() - T0).count();
        ::close(Fd);
    }
    return R;
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication App(argc, argv);
    int ServerPort = 0;
    const int ServerFd = Listen(ServerPort);
    std::thread Server([ServerFd] {
        for (;;) {
            const int C = ::accept(ServerFd, nullptr, nullptr);
            if (C < 0) return;
            std::thread([C] {
                Serve(C);
                ::close(C);
            }).detach();
        }
    });
    Server.detach();

    const TResult Direct = RunClient(ServerPort);

    rSetup S;
    S.OpenAtOnce = true;
    S.RemoteAddress = "127.0.0.1";
    S.RemotePort = ServerPort;
    TBBSocket Listener(S);
    std::atomic<bool> Done{false};
    TResult Relayed;
    std::thread Client([&] {
        Relayed = RunClient(Listener.ServerPort());
        Done = true;
    });
    while (!Done)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
    Client.join();

    const double DirectMBs = BulkBytes / 1048576.0 / Direct.BulkSeconds;
    const double RelayMBs = BulkBytes / 1048576.0 / Relayed.BulkSeconds;
    const double DirectMs = Direct.ExchangeSeconds * 1000 / Exchanges;
    const double RelayMs = Relayed.ExchangeSeconds * 1000 / Exchanges;
    std::printf("direct: %.1f MB/s, %.4f ms per exchange\n", DirectMBs, DirectMs);
    std::printf("relay:  %.1f MB/s, %.4f ms per exchange\n", RelayMBs, RelayMs);
    std::printf("RESULT | relay throughput, 50 MB (MB/s) | %.1f | %.1f | %.2f | >= 0.8\n", RelayMBs,
                DirectMBs, RelayMBs / DirectMBs);
    std::printf("RESULT | latency added per exchange (ms) | %.4f | %.4f | - | < 1\n",
                RelayMs - DirectMs, DirectMs);
    std::fflush(stdout);
    ::_exit(0); // the server threads block in accept and read
}
