/*
 * Starts real CorvessaService and redis-server child processes for tests and runs loopback UDP and
 * HTTP exchanges against them. TServiceInstance forks the service with every port set to 0. It
 * learns the ports the system picked from the start line the child writes to a stdout pipe, and
 * sends the child's standard error to a file that Errors reads back. TRedisServer forks
 * redis-server on a port found free beforehand and waits until it answers PING. Both Stop methods
 * go through Reap, which sets the pid to -1, so a later Stop or the destructor does nothing.
 * AskUdp and StampToken are built on Connect, and HttpGet and HttpPost on RawHttp.
 */
#include "ServiceRig.h"

#include "UdpServiceProcess.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <netinet/in.h>
#include <poll.h>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

// A set, non-empty CORVESSA_BIN names the folder. Otherwise the path goes two levels up from the
// running test binary into bin, e.g. /x/build/tests/run gives /x/build/bin/CorvessaService.
std::string Binary() {
    const char* Bin = std::getenv("CORVESSA_BIN");
    if (Bin && *Bin) return std::string(Bin) + "/CorvessaService";
    std::error_code Ec;
    const std::filesystem::path Self = std::filesystem::read_symlink("/proc/self/exe", Ec);
    return (Self.parent_path().parent_path() / "bin" / "CorvessaService").string();
}

// Binding port 0 lets the kernel choose a port, and getsockname reads back which one. The socket
// is closed before returning, so the port is only free at the time of asking.
int BoundPort(int Type) {
    const int H = socket(AF_INET, Type, 0);
    sockaddr_in A{};
    A.sin_family = AF_INET;
    A.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t L = sizeof A;
    const bool Bound = bind(H, reinterpret_cast<sockaddr*>(&A), L) == 0 &&
                       getsockname(H, reinterpret_cast<sockaddr*>(&A), &L) == 0;
    close(H);
    if (!Bound) throw std::runtime_error("no port on the loopback address");
    return ntohs(A.sin_port);
}

// A successful bind to this exact port shows that it is free for this socket type at this moment.
bool PortFree(int Port, int Type) {
    const int H = socket(AF_INET, Type, 0);
    sockaddr_in A{};
    A.sin_family = AF_INET;
    A.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    A.sin_port = htons(static_cast<uint16_t>(Port));
    const bool Ok = bind(H, reinterpret_cast<sockaddr*>(&A), sizeof A) == 0;
    close(H);
    return Ok;
}

// Does nothing for Pid <= 0, so repeated stops are no-ops. Code receives the exit status, or -1
// when the process died by a signal.
void Reap(pid_t& Pid, int Signal, int* Code = nullptr) {
    if (Pid <= 0) return;
    kill(Pid, Signal);
    int Status = 0;
    // waitpid is retried when a signal interrupts it, so the child is always reaped before Pid is
    // cleared.
    while (waitpid(Pid, &Status, 0) < 0 && errno == EINTR) {
    }
    Pid = -1;
    if (Code) *Code = WIFEXITED(Status) ? WEXITSTATUS(Status) : -1;
}

// For UDP, connect only fixes the peer so that plain send and recv work. For TCP it returns -1
// when nothing listens yet, which the readiness loop in Start relies on.
int Connect(int Port, int Type) {
    const int H = socket(AF_INET, Type, 0);
    sockaddr_in To{};
    To.sin_family = AF_INET;
    To.sin_port = htons(static_cast<uint16_t>(Port));
    inet_pton(AF_INET, "127.0.0.1", &To.sin_addr);
    if (connect(H, reinterpret_cast<sockaddr*>(&To), sizeof To) != 0) {
        close(H);
        return -1;
    }
    return H;
}

} // namespace

int FreeTcpPort() {
    return BoundPort(SOCK_STREAM);
}

// A UDP port is kept only if the same number also binds as TCP, with up to 100 tries before giving
// up.
int FreePort() {
    for (int I = 0; I < 100; ++I) {
        const int P = BoundPort(SOCK_DGRAM);
        if (PortFree(P, SOCK_STREAM)) return P;
    }
    throw std::runtime_error("no free port");
}

TServiceInstance::TServiceInstance(const std::string& Home, const std::vector<std::string>& Args,
                                   const std::vector<std::string>& Env) {
    std::filesystem::create_directories(Home);
    // The random suffix keeps instances that share one Home, as the files cluster does, from
    // writing into the same file.
    FErrFile = Home + "/stderr-" + std::to_string(std::rand()) + ".txt";
    int Out[2];
    if (pipe(Out) != 0) throw std::runtime_error("pipe failed");
    // Every port is 0 so the service picks free ones, and the caller's Args are appended after
    // these defaults.
    std::vector<std::string> Argv = {
        Binary(), "--home",       Home, "--auth-port",    "0", "--stamp-port", "0", "--verify-port",
        "0",      "--trust-port", "0",  "--metrics-port", "0", "--log-sample", "0"};
    Argv.insert(Argv.end(), Args.begin(), Args.end());
    FPid = fork();
    if (FPid == 0) {
        // In the child, stdout becomes the pipe that carries the start line, and stderr is
        // appended to FErrFile.
        dup2(Out[1], STDOUT_FILENO);
        const int Err = open(FErrFile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        dup2(Err, STDERR_FILENO);
        close(Out[0]);
        close(Out[1]);
        // The web page and the update site on free ports as well, unless Env says otherwise.
        setenv("CORVESSA_SERVICE_WEB_PORT", "0", 1);
        setenv("CORVESSA_SERVICE_UPDATE_PORT", "0", 1);
        for (const std::string& E : Env)
            putenv(strdup(E.c_str()));
        std::vector<char*> Raw;
        for (std::string& A : Argv)
            Raw.push_back(A.data());
        Raw.push_back(nullptr);
        // execv needs a null-terminated char* array. If exec fails, _exit(127) ends the child
        // without writing a start line, which leaves FPorts[0] at 0.
        execv(Raw[0], Raw.data());
        _exit(127);
    }
    // Closing the parent's write end leaves the child as the pipe's only writer.
    close(Out[1]);
    const std::string Line = UdpServiceProcess::ReadStartLine(Out[0]);
    close(Out[0]);
    std::istringstream In(Line);
    // "ports" is followed by four numbers in auth, stamp, verify, trust order, and "web" and
    // "metrics" by one each. E.g. "ports 41001 41002 41003 41004 web 41005" gives Port(1) = 41002
    // and WebPort() = 41005.
    for (std::string W; In >> W;) {
        if (W == "ports") In >> FPorts[0] >> FPorts[1] >> FPorts[2] >> FPorts[3];
        if (W == "web") In >> FWeb;
        if (W == "metrics") In >> FMetrics;
    }
    // An auth port of 0 means no usable start line. The child is reaped here because a constructor
    // that throws never runs the destructor.
    if (!FPorts[0]) {
        Stop();
        throw std::runtime_error("CorvessaService did not start: " + Line + Errors());
    }
}

TServiceInstance::~TServiceInstance() {
    Stop();
}

int TServiceInstance::Stop(int Signal) {
    int Code = -1;
    Reap(FPid, Signal, &Code);
    return Code;
}

// The whole file is read as it is; a missing file gives "".
std::string TServiceInstance::Errors() const {
    std::ifstream In(FErrFile, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(In), std::istreambuf_iterator<char>());
}

// atol skips the spaces after "VmHWM:" and stops at " kB". The result is -1 when the line is
// absent, e.g. after Stop, when FPid is -1.
long TServiceInstance::PeakKb() const {
    std::ifstream In("/proc/" + std::to_string(FPid) + "/status");
    for (std::string L; std::getline(In, L);)
        if (L.rfind("VmHWM:", 0) == 0) return std::atol(L.c_str() + 6);
    return -1;
}

TRedisServer::TRedisServer(const std::string& Folder) : FFolder(Folder) {
    std::filesystem::create_directories(Folder);
    // The port is chosen once, so Start after Stop reuses it together with the same data folder.
    FPort = FreeTcpPort();
    Start();
}

TRedisServer::~TRedisServer() {
    Stop();
}

void TRedisServer::Start() {
    if (access("/usr/bin/redis-server", X_OK) != 0)
        throw std::runtime_error("redis-server is not installed (scripts/install-deps.sh)");
    FPid = fork();
    if (FPid == 0) {
        const int Null = open("/dev/null", O_WRONLY);
        dup2(Null, STDOUT_FILENO);
        const std::string Port = std::to_string(FPort);
        // Append-only, written at every change: a restart keeps what was stored.
        execl("/usr/bin/redis-server", "redis-server", "--port", Port.c_str(), "--bind",
              "127.0.0.1", "--dir", FFolder.c_str(), "--save", "", "--appendonly", "yes",
              "--appendfsync", "always", static_cast<char*>(nullptr));
        _exit(127);
    }
    // Ready when it answers PING.
    for (int I = 0; I < 300; ++I) {
        const int H = Connect(FPort, SOCK_STREAM);
        if (H >= 0) {
            // PING in the Redis protocol: an array of one bulk string of 4 bytes.
            const char Ping[] = "*1\r\n$4\r\nPING\r\n";
            char Reply[16] = {};
            if (send(H, Ping, sizeof Ping - 1, MSG_NOSIGNAL) > 0) {
                pollfd P{H, POLLIN, 0};
                // recv reads at most 15 bytes into the zeroed buffer, so Reply stays
                // null-terminated for the std::string comparison.
                if (poll(&P, 1, 1000) == 1 && recv(H, Reply, sizeof Reply - 1, 0) > 0 &&
                    std::string(Reply).rfind("+PONG", 0) == 0) {
                    close(H);
                    return;
                }
            }
            close(H);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // The child is reaped before throwing, so no redis-server is left running.
    Stop();
    throw std::runtime_error("redis-server did not start");
}

void TRedisServer::Stop() {
    Reap(FPid, SIGTERM);
}

std::string AskUdp(int Port, const std::string& Request, int TimeOutMs) {
    const int H = Connect(Port, SOCK_DGRAM);
    // Every request carries the number 7. The first two bytes of the reply, the number and its
    // space, are dropped, so "7 OK" gives "OK"; a reply of 2 bytes or fewer gives "".
    const std::string D = "7 " + Request;
    send(H, D.data(), D.size(), 0);
    std::string Reply;
    pollfd P{H, POLLIN, 0};
    if (poll(&P, 1, TimeOutMs) > 0) {
        char Buffer[2048];
        const ssize_t Got = recv(H, Buffer, sizeof Buffer, 0);
        if (Got > 2) Reply.assign(Buffer + 2, static_cast<size_t>(Got) - 2);
    }
    close(H);
    return Reply;
}

// The code is the AUTHORIZE reply up to its first comma, and it is sent as "STAMP
// code:recipients". The token is the text after the 12-character "x-CORVESSA: " prefix, up to the
// first colon. Any other reply gives "".
std::string StampToken(int AuthPort, int StampPort, const std::string& Recipients) {
    const std::string Auth = AskUdp(AuthPort, "AUTHORIZE");
    const std::string Line =
        AskUdp(StampPort, "STAMP " + Auth.substr(0, Auth.find(',')) + ":" + Recipients);
    if (Line.rfind("x-CORVESSA: ", 0) != 0) return {};
    const std::string Value = Line.substr(12);
    return Value.substr(0, Value.find(':'));
}

rHttpAnswer RawHttp(int Port, const std::string& Head, size_t BodyBytes) {
    rHttpAnswer A;
    const int H = Connect(Port, SOCK_STREAM);
    if (H < 0) return A;
    // The socket is non-blocking so one loop can write the request and read the answer together
    // under a 60 s deadline.
    fcntl(H, F_SETFL, O_NONBLOCK);
    std::string Out = Head;
    size_t BodyLeft = BodyBytes;
    const std::string Chunk(65536, 'a');
    std::string In;
    bool Writing = true, Open = true;
    const auto Deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (Open && std::chrono::steady_clock::now() < Deadline) {
        // The body is fed in pieces of at most 64 KiB of 'a', refilled only once Out has fully
        // drained. E.g. 65537 bytes go as 65536, then 1.
        if (Writing && Out.empty() && BodyLeft) {
            const size_t Take = std::min(BodyLeft, Chunk.size());
            Out.assign(Chunk, 0, Take);
            BodyLeft -= Take;
        }
        if (Writing && Out.empty()) Writing = false;
        pollfd P{H, static_cast<short>(POLLIN | (Writing ? POLLOUT : 0)), 0};
        // A 1 s poll timeout lets the loop recheck the deadline.
        if (poll(&P, 1, 1000) <= 0) continue;
        if (P.revents & (POLLIN | POLLHUP | POLLERR)) {
            char Buffer[65536];
            const ssize_t Got = recv(H, Buffer, sizeof Buffer, 0);
            if (Got > 0)
                In.append(Buffer, static_cast<size_t>(Got));
            else if (Got == 0 || (errno != EAGAIN && errno != EINTR))
                Open = false;
            // Once an answer has come, the rest of the body is not wanted; a whole answer
            // ends the exchange (a server may keep the connection for the next request).
            const size_t End = In.find("\r\n\r\n");
            if (End != std::string::npos) {
                Writing = false;
                std::smatch M;
                const std::string HeadPart = In.substr(0, End);
                // The exchange ends once the body named by Content-Length has fully arrived. E.g.
                // End = 100 and length 50 need In.size() >= 154. Without that header, reading goes
                // on until close or the deadline.
                if (std::regex_search(HeadPart, M, std::regex("[Cc]ontent-[Ll]ength: *([0-9]+)")) &&
                    In.size() >= End + 4 + std::stoul(M[1].str()))
                    Open = false;
            }
        }
        if (Writing && (P.revents & POLLOUT)) {
            const ssize_t Sent = send(H, Out.data(), Out.size(), MSG_NOSIGNAL);
            if (Sent > 0)
                Out.erase(0, static_cast<size_t>(Sent));
            else if (Sent < 0 && errno != EAGAIN && errno != EINTR)
                Writing = false;
        }
    }
    close(H);
    // Status stays 0 unless the answer starts with "HTTP/1.1 "; Body stays "" without a blank line
    // ending the head.
    if (In.rfind("HTTP/1.1 ", 0) == 0) A.Status = std::atoi(In.c_str() + 9);
    const size_t End = In.find("\r\n\r\n");
    if (End != std::string::npos) A.Body = In.substr(End + 4);
    return A;
}

rHttpAnswer HttpGet(int Port, const std::string& Target) {
    return RawHttp(Port, "GET " + Target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
}

rHttpAnswer HttpPost(int Port, const std::string& Target, const std::string& Form) {
    // Content-Length is the byte size of Form, which follows the head directly.
    return RawHttp(Port, "POST " + Target +
                             " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: "
                             "application/x-www-form-urlencoded\r\nContent-Length: " +
                             std::to_string(Form.size()) + "\r\n\r\n" + Form);
}

// Returns the digits of the first span with id "numbers", or "" when there is none.
std::string PageNumbers(const std::string& Page) {
    std::smatch M;
    return std::regex_search(Page, M, std::regex(R"(<span id="numbers">(\d+)</span>)"))
               ? M[1].str()
               : std::string();
}
