// Requests per second of CorvessaService on loopback, next to a bare UDP echo server on the
// same socket API (QUdpSocket in a Qt event loop): the echo server is the practical limit,
// and the ratio tells how much of it the service's own work costs.
#include <QCoreApplication>
#include <QNetworkDatagram>
#include <QUdpSocket>

#include <algorithm>
#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr int Requests = 20000;
constexpr int InFlight = 16;

// A child process that echoes every datagram; returns its pid and port.
pid_t StartEcho(int& Port) {
    int Pipe[2];
    if (pipe(Pipe) != 0) return -1;
    const pid_t Pid = fork();
    if (Pid == 0) {
        int Argc = 1;
        char Name[] = "echo";
        char* Argv[] = {Name, nullptr};
        QCoreApplication App(Argc, Argv);
        QUdpSocket Socket;
        Socket.bind(QHostAddress::LocalHost, 0);
        QObject::connect(&Socket, &QUdpSocket::readyRead, [&] {
            while (Socket.hasPendingDatagrams()) {
                const QNetworkDatagram D = Socket.receiveDatagram(513);
                Socket.writeDatagram(D.data(), D.senderAddress(),
                                     static_cast<quint16>(D.senderPort()));
            }
        });
        const int P = Socket.localPort();
        [[maybe_unused]] ssize_t W = write(Pipe[1], &P, sizeof P);
        App.exec();
        _exit(0);
    }
    [[maybe_unused]] ssize_t R = read(Pipe[0], &Port, sizeof Port);
    close(Pipe[0]);
    close(Pipe[1]);
    return Pid;
}

pid_t StartService(const std::string& Folder, int& Port) {
    int Out[2];
    if (pipe(Out) != 0) return -1;
    const std::string Bin =
        (std::filesystem::read_symlink("/proc/self/exe").parent_path().parent_path() / "bin" /
         "CorvessaService")
            .string();
    const pid_t Pid = fork();
    if (Pid == 0) {
        dup2(Out[1], STDOUT_FILENO);
        execl(Bin.c_str(), Bin.c_str(), "--home", Folder.c_str(), "--auth-port", "0",
              "--stamp-port", "0", "--verify-port", "0", "--trust-port", "0",
              static_cast<char*>(nullptr));
        _exit(127);
    }
    close(Out[1]);
    char Buffer[256] = {};
    [[maybe_unused]] ssize_t R = read(Out[0], Buffer, sizeof Buffer - 1);
    close(Out[0]);
    const char* At = std::strstr(Buffer, " ports ");
    Port = At ? std::atoi(At + 7) : 0;
    return Pid;
}

int Connect(int Port) {
    const int H = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in To{};
    To.sin_family = AF_INET;
    To.sin_port = htons(static_cast<uint16_t>(Port));
    inet_pton(AF_INET, "127.0.0.1", &To.sin_addr);
    connect(H, reinterpret_cast<sockaddr*>(&To), sizeof To);
    return H;
}

std::string Ask(int H, const std::string& Datagram) {
    send(H, Datagram.data(), Datagram.size(), 0);
    char Buffer[600];
    pollfd P{H, POLLIN, 0};
    if (poll(&P, 1, 5000) <= 0) return {};
    const ssize_t Got = recv(H, Buffer, sizeof Buffer, 0);
    return Got > 0 ? std::string(Buffer, static_cast<size_t>(Got)) : std::string();
}

// Sends the requests in turn, keeping InFlight outstanding; returns requests per second.
double Measure(int Port, const std::vector<std::string>& Mix) {
    const int H = Connect(Port);
    char Buffer[600];
    int Sent = 0, Answered = 0;
    const auto Start = std::chrono::steady_clock::now();
    while (Answered < Requests) {
        while (Sent < Requests && Sent - Answered < InFlight) {
            const std::string D = std::to_string(Sent) + " " + Mix[Sent % Mix.size()];
            send(H, D.data(), D.size(), 0);
            ++Sent;
        }
        pollfd P{H, POLLIN, 0};
        if (poll(&P, 1, 1000) <= 0) {
            // A datagram lost under load: count it and send more.
            Answered += Sent - Answered;
            continue;
        }
        if (recv(H, Buffer, sizeof Buffer, 0) > 0) ++Answered;
    }
    const std::chrono::duration<double> Took = std::chrono::steady_clock::now() - Start;
    close(H);
    return Requests / Took.count();
}

} // namespace

int main() {
    char Pattern[] = "/tmp/bench_service-XXXXXX";
    const std::string Folder = mkdtemp(Pattern);
    int ServicePort = 0, EchoPort = 0;
    const pid_t Service = StartService(Folder, ServicePort);
    const pid_t Echo = StartEcho(EchoPort);
    if (Service <= 0 || Echo <= 0 || !ServicePort || !EchoPort) {
        std::fprintf(stderr, "bench_service: could not start the servers\n");
        return 1;
    }

    const int H = Connect(ServicePort);
    std::string Auth = Ask(H, "0 AUTHORIZE");
    const std::string Code = Auth.substr(2, Auth.find(',') - 2);
    std::string Stamp = Ask(H, "1 STAMP " + Code + ":a@example.org,b@example.org");
    const std::string Token =
        Stamp.substr(Stamp.find(": ") + 2, Stamp.rfind(':') - Stamp.find(": ") - 2);
    close(H);
    const std::vector<std::string> Mix = {"PORTTEST", "AUTHORIZE",
                                          "STAMP " + Code + ":a@example.org,b@example.org",
                                          "VALIDATE " + Token + ":me@example.org", "127.0.0.1"};

    // Alternating rounds, best of each: other work on the machine only ever slows a round.
    Measure(EchoPort, Mix); // warm-up
    double EchoRate = 0, ServiceRate = 0;
    for (int Round = 0; Round < 3; ++Round) {
        EchoRate = std::max(EchoRate, Measure(EchoPort, Mix));
        ServiceRate = std::max(ServiceRate, Measure(ServicePort, Mix));
    }
    std::printf("echo server:      %10.0f requests/s\n", EchoRate);
    std::printf("CorvessaService:  %10.0f requests/s\n", ServiceRate);
    std::printf("ratio service/echo: %.2f (goal >= 0.70)\n", ServiceRate / EchoRate);
    std::printf("RESULT | service requests/s (ref: bare UDP echo server) | %.0f | %.0f | %.2f | "
                ">= 0.70\n",
                ServiceRate, EchoRate, ServiceRate / EchoRate);

    kill(Service, SIGTERM);
    kill(Echo, SIGTERM);
    waitpid(Service, nullptr, 0);
    waitpid(Echo, nullptr, 0);
    std::filesystem::remove_all(Folder);
    return 0;
}
