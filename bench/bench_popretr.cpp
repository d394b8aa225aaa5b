// RETR of a 50 MB message through the POP3 session against the same RETR straight from the
// provider, in one run: what the session's filters cost the mail program on a large message.
// Two message-handling choices: "Display All (no filter)", and "Hold Bad mail on server" with
// the message's sender on the whitelist (the message is shown, its header read and marked).
// The provider and the mail program are threads with blocking sockets, as in bench_relay; the
// session runs in the main thread's event loop, as in the client. Direct and relayed runs
// alternate and each figure is the median of its rounds.
#include <QCoreApplication>
#include <QEventLoop>

#include <algorithm>
#include <arpa/inet.h>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "PopTestHost.h"
#include "mail/uClassify.h"

#include "BenchSockets.h"

namespace {

using bench::Connect;
using bench::Listen;
using bench::WriteFull;

constexpr size_t MessageBytes = 50u * 1024 * 1024;
constexpr int Rounds = 7;
constexpr const char* Sender = "alice@example.org";

using Clock = std::chrono::steady_clock;

// The message: a header and lines of 76 characters up to MessageBytes.
std::string MakeMessage() {
    std::string M = std::string("From: Alice <") + Sender +
                    ">\r\nTo: bob@example.net\r\nSubject: the large one\r\n"
                    "Message-ID: <big@example.org>\r\n\r\n";
    const std::string Line = std::string(76, 'x') + "\r\n";
    M.reserve(MessageBytes + Line.size());
    while (M.size() < MessageBytes)
        M += Line;
    return M;
}

bool WriteText(int Fd, const std::string& S) {
    return WriteFull(Fd, S.data(), S.size());
}

// Reads one line (up to and with its CRLF); false when the connection ends first.
bool ReadLine(int Fd, std::string& Pending, std::string& Line) {
    for (;;) {
        const size_t End = Pending.find("\r\n");
        if (End != std::string::npos) {
            Line = Pending.substr(0, End + 2);
            Pending.erase(0, End + 2);
            return true;
        }
        char Buf[4096];
        const ssize_t R = ::read(Fd, Buf, sizeof Buf);
        if (R <= 0) return false;
        Pending.append(Buf, size_t(R));
    }
}

// The provider's side of one connection: a mailbox holding the one message, no PIPELINING.
void ServePop(int Fd, const std::string& Message) {
    const std::string Size = std::to_string(Message.size());
    const std::string Header = Message.substr(0, Message.find("\r\n\r\n") + 4);
    std::string Pending, Line;
    if (!WriteText(Fd, "+OK ready\r\n")) return;
    while (ReadLine(Fd, Pending, Line)) {
        std::string Cmd = Line.substr(0, Line.find_first_of(" \r"));
        std::transform(Cmd.begin(), Cmd.end(), Cmd.begin(), ::toupper);
        std::string Reply;
        if (Cmd == "CAPA")
            Reply = "+OK\r\nTOP\r\nUIDL\r\nUSER\r\n.\r\n";
        else if (Cmd == "USER" || Cmd == "PASS" || Cmd == "NOOP" || Cmd == "RSET")
            Reply = "+OK\r\n";
        else if (Cmd == "STAT")
            Reply = "+OK 1 " + Size + "\r\n";
        else if (Cmd == "LIST")
            Reply = Line.size() > 6 ? "+OK 1 " + Size + "\r\n" : "+OK\r\n1 " + Size + "\r\n.\r\n";
        else if (Cmd == "UIDL")
            Reply = Line.size() > 6 ? "+OK 1 big\r\n" : "+OK\r\n1 big\r\n.\r\n";
        else if (Cmd == "TOP")
            Reply = "+OK\r\n" + Header + ".\r\n";
        else if (Cmd == "RETR") {
            if (!WriteText(Fd, "+OK " + Size + " octets\r\n") || !WriteText(Fd, Message) ||
                !WriteText(Fd, ".\r\n"))
                return;
            continue;
        } else if (Cmd == "QUIT") {
            WriteText(Fd, "+OK bye\r\n");
            return;
        } else {
            Reply = "-ERR unknown command\r\n";
        }
        if (!WriteText(Fd, Reply)) return;
    }
}

// The mail program: logs in, asks STAT (through the client this runs the mail check), then
// retrieves the message; the clock runs from RETR to the reply's last line. Seconds, or -1
// when the reply did not come whole.
double RetrieveOnce(int Port, size_t& Received) {
    const int Fd = Connect(Port);
    if (Fd < 0) return -1;
    std::string Pending, Line;
    bool Ok = ReadLine(Fd, Pending, Line);
    for (const char* Cmd : {"USER bob\r\n", "PASS x\r\n", "STAT\r\n"})
        Ok = Ok && WriteText(Fd, Cmd) && ReadLine(Fd, Pending, Line) && Line.rfind("+OK", 0) == 0;
    if (!Ok) {
        ::close(Fd);
        return -1;
    }
    const auto T0 = Clock::now();
    WriteText(Fd, "RETR 1\r\n");
    std::string Buf(256 * 1024, '\0');
    std::string Tail = Pending; // the last bytes seen, for the end mark across reads
    Received = Pending.size();
    bool Ended = false;
    while (!Ended) {
        const ssize_t R = ::read(Fd, Buf.data(), Buf.size());
        if (R <= 0) break;
        Received += size_t(R);
        Tail.append(Buf.data(), size_t(R));
        Ended = Tail.size() >= 5 && Tail.compare(Tail.size() - 5, 5, "\r\n.\r\n") == 0;
        if (Tail.size() > 5) Tail.erase(0, Tail.size() - 5);
    }
    const double Seconds = std::chrono::duration<double>(Clock::now() - T0).count();
    WriteText(Fd, "QUIT\r\n");
    ReadLine(Fd, Pending, Line);
    ::close(Fd);
    return Ended ? Seconds : -1;
}

// Runs one retrieval on a thread of its own while the main thread serves the session's
// events in a blocking event loop.
double Measure(int Port, size_t& Received) {
    QEventLoop Loop;
    double Seconds = -1;
    std::thread T([&] {
        Seconds = RetrieveOnce(Port, Received);
        QMetaObject::invokeMethod(&Loop, &QEventLoop::quit, Qt::QueuedConnection);
    });
    Loop.exec();
    T.join();
    // The session's release and the provider's end of the connection.
    for (int I = 0; I < 5; ++I)
        QCoreApplication::processEvents();
    return Seconds;
}

double Median(std::vector<double> V) {
    std::sort(V.begin(), V.end());
    return V[V.size() / 2];
}

// The message-handling choice and the whitelist of the run.
class TBenchClassify : public TClassifyHost {
public:
    int Handling = 4;
    int MsgHandling() override { return Handling; }
    bool IsWhitelisted(const std::string& Address) override { return Address == Sender; }
};

class TBenchHost : public TTestPopHost {
public:
    TBenchClassify Rules;
    TClassifyHost& Classify() override { return Rules; }
};

} // namespace

int main(int Argc, char** Argv) {
    QCoreApplication App(Argc, Argv);
    const auto Home = std::filesystem::temp_directory_path() /
                      ("corvessa-bench-popretr-" + std::to_string(::getpid()));
    std::filesystem::create_directories(Home);
    ::setenv("CORVESSA_HOME", Home.c_str(), 1);
    struct TCleanUp {
        std::filesystem::path P;
        ~TCleanUp() { std::filesystem::remove_all(P); }
    } CleanUp{Home};

    const std::string Message = MakeMessage();
    int ProviderPort = 0;
    const int ListenFd = Listen(ProviderPort);
    std::thread([ListenFd, &Message] {
        for (;;) {
            const int C = ::accept(ListenFd, nullptr, nullptr);
            if (C < 0) return;
            std::thread([C, &Message] {
                bench::NoDelay(C);
                ServePop(C, Message);
                ::close(C);
            }).detach();
        }
    }).detach();

    struct rChoice {
        const char* Name;
        int Mode, Handling;
    };
    bool AllRan = true;
    for (const rChoice& C : {rChoice{"\"Display All (no filter)\"", 0, 4},
                             rChoice{"\"Hold Bad mail on server\", whitelisted sender", 1, 1}}) {
        TBenchHost Host;
        Host.Selected.clear(); // no diagnostic display, as in normal use
        Host.Mode = C.Mode;
        Host.Rules.Handling = C.Handling;
        TPopRig<> Rig(Host, quint16(ProviderPort));
        const int ClientPort = Rig.Listener->ServerPort();
        std::vector<double> D, R, Q;
        size_t DirectBytes = 0, ClientBytes = 0;
        for (int I = 0; I < Rounds && AllRan; ++I) {
            const double A = Measure(ProviderPort, DirectBytes);
            const double B = Measure(ClientPort, ClientBytes);
            if (A <= 0 || B <= 0) {
                AllRan = false;
                break;
            }
            const double MA = double(DirectBytes) / 1048576.0 / A;
            const double MB = double(ClientBytes) / 1048576.0 / B;
            std::printf("  %s round %d: direct %.1f MB/s, through the client %.1f MB/s\n", C.Name,
                        I + 1, MA, MB);
            D.push_back(MA);
            R.push_back(MB);
            Q.push_back(MB / MA);
        }
        if (!AllRan) {
            std::printf("RESULT | RETR of 50 MB, %s: a run did not finish | - | - | - | -\n",
                        C.Name);
            continue;
        }
        std::printf("RESULT | RETR of 50 MB through the client, %s (MB/s; ref: direct) | %.1f | "
                    "%.1f | %.2f | -\n",
                    C.Name, Median(R), Median(D), Median(Q));
    }
    std::fflush(stdout);
    ::_exit(AllRan ? 0 : 1); // the provider's threads block in accept and read
}
