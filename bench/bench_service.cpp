// Requests per second of CorvessaService on loopback, next to a bare UDP echo server on the
// same socket API (QUdpSocket in a Qt event loop, reading every pending datagram per
// readyRead, exactly as the service's UDP part does): the echo server is the practical limit,
// and the ratio tells how much of it the service's own work costs.
//
// Fairness: both servers are fresh processes started the same way (the echo server is this
// program again, with --echo), both are asked by the same client with the same request mix
// and the same number of requests, in rounds that alternate which one goes first. Each pair
// of neighbouring rounds gives one ratio; the median of those ratios is the figure, so a
// burst of other work on the machine spoils one pair, not the result.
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
#include <fcntl.h>
#include <filesystem>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr int Requests = 10000; // per round and server
constexpr int InFlight = 16;
// Pairs of rounds; odd, so the median is one of them. Many short pairs rather than a few
// long ones: the two rounds of a pair then meet the same load from elsewhere.
constexpr int Rounds = 25;
// Pairs of rounds for the store and shared-port comparisons.
constexpr int PairRounds = 11;
// A reply not here after this long counts as lost; the wait is left out of the round's time,
// and a round that lost any is run again, so a loss never shows as slowness.
constexpr int LossWaitMs = 200;
constexpr int MaxRetries = 5;

int RunEcho(int argc, char** argv) {
    QCoreApplication App(argc, argv);
    QUdpSocket Socket;
    if (!Socket.bind(QHostAddress::LocalHost, 0)) return 1;
    // The same calls as the service's UDP part, less the answering itself.
    QObject::connect(&Socket, &QUdpSocket::readyRead, [&] {
        while (Socket.hasPendingDatagrams()) {
            const QNetworkDatagram D = Socket.receiveDatagram(513);
            const QByteArray Data = D.data();
            if (D.senderPort() > 0)
                Socket.writeDatagram(Data.constData(), Data.size(), D.senderAddress(),
                                     static_cast<quint16>(D.senderPort()));
        }
    });
    std::printf("echo listening on ports %d\n", Socket.localPort());
    std::fflush(stdout);
    return App.exec();
}

// Starts Argv[0] with its stdout on a pipe and reads the port from its first line
// ("... ports N ...").
pid_t StartServer(const std::vector<std::string>& Args, int& Port) {
    int Out[2];
    if (pipe(Out) != 0) return -1;
    const pid_t Pid = fork();
    if (Pid == 0) {
        dup2(Out[1], STDOUT_FILENO);
        close(Out[0]);
        close(Out[1]);
        // No web page in the way: the bench is about the UDP requests.
        setenv("CORVESSA_SERVICE_WEB_PORT", "0", 1);
        std::vector<char*> Argv;
        for (const std::string& A : Args)
            Argv.push_back(const_cast<char*>(A.c_str()));
        Argv.push_back(nullptr);
        execv(Argv[0], Argv.data());
        _exit(127);
    }
    close(Out[1]);
    std::string Line;
    char C;
    while (read(Out[0], &C, 1) == 1 && C != '\n')
        Line += C;
    close(Out[0]);
    const size_t At = Line.find(" ports ");
    Port = At == std::string::npos ? 0 : std::atoi(Line.c_str() + At + 7);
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

struct rRound {
    double Rate = 0; // requests per second
    int Lost = 0;
};

// Sends the requests (made beforehand, so the client does the same work for both servers)
// keeping InFlight outstanding, spread over Sockets client sockets (processes sharing a
// port with SO_REUSEPORT are chosen by the sender's address and port, so one socket would
// always reach the same process).
rRound MeasureOnce(int Port, const std::vector<std::string>& Datagrams, int Sockets = 1) {
    std::vector<int> H;
    std::vector<pollfd> P;
    for (int I = 0; I < Sockets; ++I) {
        H.push_back(Connect(Port));
        P.push_back(pollfd{H.back(), POLLIN, 0});
    }
    const int PerSocket = std::max(1, InFlight / Sockets);
    std::vector<int> Outstanding(static_cast<size_t>(Sockets), 0);
    char Buffer[600];
    rRound R;
    int Sent = 0, Answered = 0;
    std::chrono::duration<double> Waited{0};
    const auto Start = std::chrono::steady_clock::now();
    while (Answered < Requests) {
        for (int S = 0; S < Sockets; ++S)
            while (Sent < Requests && Outstanding[static_cast<size_t>(S)] < PerSocket) {
                const std::string& D = Datagrams[static_cast<size_t>(Sent)];
                send(H[static_cast<size_t>(S)], D.data(), D.size(), 0);
                ++Sent;
                ++Outstanding[static_cast<size_t>(S)];
            }
        const auto Before = std::chrono::steady_clock::now();
        if (poll(P.data(), P.size(), LossWaitMs) <= 0) {
            Waited += std::chrono::steady_clock::now() - Before;
            R.Lost += Sent - Answered;
            Answered = Sent;
            std::fill(Outstanding.begin(), Outstanding.end(), 0);
            continue;
        }
        for (size_t S = 0; S < P.size(); ++S)
            if (P[S].revents & POLLIN)
                while (recv(H[S], Buffer, sizeof Buffer, MSG_DONTWAIT) > 0) {
                    ++Answered;
                    --Outstanding[S];
                }
    }
    const std::chrono::duration<double> Took = std::chrono::steady_clock::now() - Start - Waited;
    for (int X : H)
        close(X);
    R.Rate = Requests / Took.count();
    return R;
}

double Measure(int Port, const std::vector<std::string>& Datagrams, int& Lost, int Sockets = 1) {
    rRound R;
    for (int Try = 0; Try <= MaxRetries; ++Try) {
        R = MeasureOnce(Port, Datagrams, Sockets);
        Lost += R.Lost;
        if (R.Lost == 0) break;
    }
    return R.Rate;
}

// Processor time a process has used so far (user and system, all threads), in seconds.
double CpuSeconds(pid_t Pid) {
    const std::string Path = "/proc/" + std::to_string(Pid) + "/stat";
    FILE* F = std::fopen(Path.c_str(), "r");
    if (!F) return 0;
    char Text[1024] = {};
    const size_t Got = std::fread(Text, 1, sizeof Text - 1, F);
    std::fclose(F);
    Text[Got] = 0;
    // Fields after the command name (which may hold blanks): state is field 3, utime 14,
    // stime 15.
    const char* P = std::strrchr(Text, ')');
    if (!P) return 0;
    unsigned long long UTime = 0, STime = 0;
    if (std::sscanf(P + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &UTime,
                    &STime) != 2)
        return 0;
    return static_cast<double>(UTime + STime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

double Median(std::vector<double> V) {
    std::sort(V.begin(), V.end());
    return V[V.size() / 2];
}

struct rPair {
    double RateA = 0, RateB = 0, Ratio = 0, Min = 0, Max = 0;
};

// Servers A and B asked in alternating order, Rounds pairs; medians and the ratio B/A.
rPair Compare(int PortA, int SocketsA, int PortB, int SocketsB,
              const std::vector<std::string>& Datagrams, int RoundCount) {
    int Lost = 0;
    Measure(PortA, Datagrams, Lost, SocketsA); // warm-up, not counted
    Measure(PortB, Datagrams, Lost, SocketsB);
    std::vector<double> A, B, Ratios;
    for (int Round = 0; Round < RoundCount; ++Round) {
        double Ra, Rb;
        if (Round % 2 == 0) {
            Ra = Measure(PortA, Datagrams, Lost, SocketsA);
            Rb = Measure(PortB, Datagrams, Lost, SocketsB);
        } else {
            Rb = Measure(PortB, Datagrams, Lost, SocketsB);
            Ra = Measure(PortA, Datagrams, Lost, SocketsA);
        }
        A.push_back(Ra);
        B.push_back(Rb);
        Ratios.push_back(Rb / Ra);
        std::printf("round %d: %8.0f/s  %8.0f/s  ratio %.2f\n", Round + 1, Ra, Rb, Rb / Ra);
    }
    if (Lost) std::printf("datagrams lost (rounds run again): %d\n", Lost);
    rPair P;
    P.RateA = Median(A);
    P.RateB = Median(B);
    P.Ratio = Median(Ratios);
    P.Min = *std::min_element(Ratios.begin(), Ratios.end());
    P.Max = *std::max_element(Ratios.begin(), Ratios.end());
    return P;
}

int FreePortOf(int Type) {
    const int H = socket(AF_INET, Type, 0);
    sockaddr_in A{};
    A.sin_family = AF_INET;
    A.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t L = sizeof A;
    bind(H, reinterpret_cast<sockaddr*>(&A), L);
    getsockname(H, reinterpret_cast<sockaddr*>(&A), &L);
    close(H);
    return ntohs(A.sin_port);
}
int FreeTcpPort() {
    return FreePortOf(SOCK_STREAM);
}
int FreeUdpPort() {
    return FreePortOf(SOCK_DGRAM);
}

void Stop(pid_t Pid) {
    kill(Pid, SIGTERM);
    waitpid(Pid, nullptr, 0);
}

// A throwaway redis-server (no persistence) on Port; -1 when it does not answer.
pid_t StartRedis(int Port, const std::string& Folder) {
    const pid_t Pid = fork();
    if (Pid == 0) {
        const int Null = open("/dev/null", O_WRONLY);
        dup2(Null, STDOUT_FILENO);
        const std::string P = std::to_string(Port);
        execlp("redis-server", "redis-server", "--port", P.c_str(), "--bind", "127.0.0.1", "--dir",
               Folder.c_str(), "--save", "", "--appendonly", "no", static_cast<char*>(nullptr));
        _exit(127);
    }
    for (int I = 0; I < 200; ++I) {
        const int H = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in To{};
        To.sin_family = AF_INET;
        To.sin_port = htons(static_cast<uint16_t>(Port));
        inet_pton(AF_INET, "127.0.0.1", &To.sin_addr);
        char Reply[8] = {};
        const bool Up = connect(H, reinterpret_cast<sockaddr*>(&To), sizeof To) == 0 &&
                        send(H, "PING\r\n", 6, MSG_NOSIGNAL) == 6 && recv(H, Reply, 5, 0) == 5 &&
                        std::strncmp(Reply, "+PONG", 5) == 0;
        close(H);
        if (Up) return Pid;
        usleep(50000);
    }
    Stop(Pid);
    return -1;
}

} // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::strcmp(argv[1], "--echo") == 0) return RunEcho(argc, argv);

    const std::filesystem::path Self = std::filesystem::read_symlink("/proc/self/exe");
    const std::string ServiceBin = (Self.parent_path().parent_path() / "bin" / "CorvessaService");
    char Pattern[] = "/tmp/bench_service-XXXXXX";
    const std::string Folder = mkdtemp(Pattern);
    int ServicePort = 0, EchoPort = 0;
    // Limits far beyond the run's requests: the bench measures answering, not refusing.
    const std::vector<std::string> Common = {
        "--home",         Folder, "--max-authorizations", "100000000", "--max-stamped", "100000000",
        "--metrics-port", "-1",   "--log-sample",         "0"};
    auto Args = [&](std::vector<std::string> Ports, std::vector<std::string> More = {}) {
        std::vector<std::string> A = {ServiceBin};
        A.insert(A.end(), Common.begin(), Common.end());
        A.insert(A.end(), Ports.begin(), Ports.end());
        A.insert(A.end(), More.begin(), More.end());
        return A;
    };
    const std::vector<std::string> AnyPorts = {"--auth-port",   "0", "--stamp-port", "0",
                                               "--verify-port", "0", "--trust-port", "0"};
    const pid_t Service = StartServer(Args(AnyPorts), ServicePort);
    const pid_t Echo = StartServer({Self.string(), "--echo"}, EchoPort);
    if (Service <= 0 || Echo <= 0 || !ServicePort || !EchoPort) {
        std::fprintf(stderr, "bench_service: could not start the servers\n");
        if (Service > 0) kill(Service, SIGTERM);
        if (Echo > 0) kill(Echo, SIGTERM);
        return 1;
    }

    const int H = Connect(ServicePort);
    std::string Auth = Ask(H, "0 AUTHORIZE");
    const std::string Code = Auth.substr(2, Auth.find(',') - 2);
    std::string Stamp = Ask(H, "1 STAMP " + Code + ":a@example.org,me@example.org");
    const std::string Token =
        Stamp.substr(Stamp.find(": ") + 2, Stamp.rfind(':') - Stamp.find(": ") - 2);
    const std::string Check = Ask(H, "2 VALIDATE " + Token + ":me@example.org");
    close(H);
    if (Check != "2 OK") {
        std::fprintf(stderr, "bench_service: the service did not validate its own stamp (%s)\n",
                     Check.c_str());
        kill(Service, SIGTERM);
        kill(Echo, SIGTERM);
        return 1;
    }
    // What a client sends in a day: port tests, authorizations, stamps, validations, trust.
    const std::vector<std::string> Mix = {"PORTTEST", "AUTHORIZE",
                                          "STAMP " + Code + ":a@example.org,me@example.org",
                                          "VALIDATE " + Token + ":me@example.org", "127.0.0.1"};
    std::vector<std::string> Datagrams;
    for (int I = 0; I < Requests; ++I)
        Datagrams.push_back(std::to_string(I) + " " + Mix[static_cast<size_t>(I) % Mix.size()]);

    int Lost = 0;
    Measure(EchoPort, Datagrams, Lost); // warm-up of both, not counted
    Measure(ServicePort, Datagrams, Lost);
    Lost = 0;
    std::vector<double> EchoRates, ServiceRates, Ratios;
    const double EchoCpuBefore = CpuSeconds(Echo), ServiceCpuBefore = CpuSeconds(Service);
    for (int Round = 0; Round < Rounds; ++Round) {
        double E, S;
        if (Round % 2 == 0) {
            E = Measure(EchoPort, Datagrams, Lost);
            S = Measure(ServicePort, Datagrams, Lost);
        } else {
            S = Measure(ServicePort, Datagrams, Lost);
            E = Measure(EchoPort, Datagrams, Lost);
        }
        EchoRates.push_back(E);
        ServiceRates.push_back(S);
        Ratios.push_back(S / E);
        std::printf("round %d: echo %8.0f/s  service %8.0f/s  ratio %.2f\n", Round + 1, E, S,
                    S / E);
    }
    // The servers' own processor time per request: what each costs, whatever else runs.
    const double EchoCpu = (CpuSeconds(Echo) - EchoCpuBefore) / (Rounds * double(Requests)),
                 ServiceCpu =
                     (CpuSeconds(Service) - ServiceCpuBefore) / (Rounds * double(Requests));
    const double EchoRate = Median(EchoRates), ServiceRate = Median(ServiceRates),
                 Ratio = Median(Ratios);
    std::printf("%d requests per round, %d in flight, %d rounds each, median:\n", Requests,
                InFlight, Rounds);
    std::printf("echo server:      %10.0f requests/s\n", EchoRate);
    std::printf("CorvessaService:  %10.0f requests/s\n", ServiceRate);
    std::printf("ratio service/echo: %.2f (goal >= 0.70), range %.2f-%.2f\n", Ratio,
                *std::min_element(Ratios.begin(), Ratios.end()),
                *std::max_element(Ratios.begin(), Ratios.end()));
    if (EchoCpu > 0 && ServiceCpu > 0)
        std::printf("processor time per request: echo %.2f us, service %.2f us (echo/service "
                    "%.2f)\n",
                    EchoCpu * 1e6, ServiceCpu * 1e6, EchoCpu / ServiceCpu);
    if (Lost) std::printf("datagrams lost (rounds run again): %d\n", Lost);
    std::printf("RESULT | service requests/s (ref: bare UDP echo server) | %.0f | %.0f | %.2f | "
                ">= 0.70\n",
                ServiceRate, EchoRate, Ratio);

    kill(Echo, SIGTERM);
    waitpid(Echo, nullptr, 0);

    // The same service on Redis instead of its files: what the shared store costs.
    const int RedisPort = FreeTcpPort();
    const pid_t Redis = StartRedis(RedisPort, Folder);
    int RedisServicePort = 0;
    const pid_t OnRedis = Redis > 0
                              ? StartServer(Args(AnyPorts, {"--store", "redis", "--redis-port",
                                                            std::to_string(RedisPort)}),
                                            RedisServicePort)
                              : -1;
    if (OnRedis > 0 && RedisServicePort) {
        const rPair P = Compare(ServicePort, 1, RedisServicePort, 1, Datagrams, PairRounds);
        std::printf("files store:  %10.0f requests/s\nredis store:  %10.0f requests/s\n"
                    "ratio redis/files: %.2f (goal >= 0.70), range %.2f-%.2f\n",
                    P.RateA, P.RateB, P.Ratio, P.Min, P.Max);
        std::printf("RESULT | service requests/s on Redis (ref: on its files) | %.0f | %.0f | "
                    "%.2f | >= 0.70\n",
                    P.RateB, P.RateA, P.Ratio);
    } else {
        std::printf("RESULT | service requests/s on Redis: redis-server did not start | - | - | "
                    "- | >= 0.70\n");
    }
    if (OnRedis > 0) Stop(OnRedis);
    if (Redis > 0) Stop(Redis);

    // Two processes sharing the ports (SO_REUSEPORT) against one, both asked over eight
    // client sockets (the kernel picks the process by the sender's address and port).
    std::vector<std::string> Fixed = {"--share-ports", "1"};
    for (const char* Name : {"--auth-port", "--stamp-port", "--verify-port", "--trust-port"})
        Fixed.insert(Fixed.end(), {Name, std::to_string(FreeUdpPort())});
    int SharedPort = 0, SharedPort2 = 0;
    const pid_t First = StartServer(Args({}, Fixed), SharedPort);
    const pid_t Second = StartServer(Args({}, Fixed), SharedPort2);
    if (First > 0 && Second > 0 && SharedPort && SharedPort == SharedPort2) {
        const rPair P = Compare(ServicePort, 8, SharedPort, 8, Datagrams, PairRounds);
        std::printf("one process:   %10.0f requests/s\ntwo processes: %10.0f requests/s\n"
                    "ratio two/one: %.2f (goal >= 1.50), range %.2f-%.2f\n",
                    P.RateA, P.RateB, P.Ratio, P.Min, P.Max);
        std::printf("RESULT | service requests/s, 2 processes on SO_REUSEPORT (ref: 1 process) | "
                    "%.0f | %.0f | %.2f | >= 1.50\n",
                    P.RateB, P.RateA, P.Ratio);
    } else {
        std::printf("RESULT | 2 processes on SO_REUSEPORT: could not start both | - | - | - | "
                    ">= 1.50\n");
    }
    if (First > 0) Stop(First);
    if (Second > 0) Stop(Second);

    Stop(Service);
    std::filesystem::remove_all(Folder);
    return 0;
}
