// A first check of 1000 messages on a provider 20 ms away (a proxy holding each block 10 ms
// each way), in one run: a direct client sending its TOPs one after the other, a direct
// client sending them all at once (PIPELINING), and the e-mail program's STAT through the
// POP3 session. The provider and the proxy run on their own thread, as a distant server
// would; the session and the direct clients share the main thread's event loop.
#include <sys/resource.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QThread>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>

#include "DelayProxy.h"
#include "PopTestHost.h"

namespace {

constexpr int MailboxSize = 1000;
constexpr int DelayMs = 10; // each way
constexpr int Rounds = 3;

// The provider and the proxy in front of it, on a thread of their own.
class TDistantProvider {
public:
    TDistantProvider() {
        std::promise<quint16> Port;
        auto Ready = Port.get_future();
        FThread.reset(QThread::create([this, &Port] {
            TScriptedPop3 Provider;
            Provider.Capabilities = {"TOP", "UIDL", "USER", "PIPELINING"};
            for (int I = 1; I <= MailboxSize; ++I) {
                std::string Extra = "Message-ID: <m" + std::to_string(I) + "@example.org>\r\n" +
                                    "Received: from relay.example.org by mx.example.net\r\n" +
                                    "X-Mailer: bench\r\n";
                Provider.Mailbox.push_back(
                    TScriptedPop3::MakeMessage("sender" + std::to_string(I) + "@example.org",
                                               "Subject " + std::to_string(I), Extra, 40));
            }
            TDelayProxy Proxy(Provider.Port(), DelayMs);
            Port.set_value(Proxy.Port());
            QEventLoop Loop;
            Loop.exec();
        }));
        FThread->start();
        FPort = Ready.get();
    }
    ~TDistantProvider() {
        FThread->quit();
        FThread->wait();
    }
    quint16 Port() const { return FPort; }

private:
    std::unique_ptr<QThread> FThread;
    quint16 FPort = 0;
};

double Ms(const QElapsedTimer& T) {
    return double(T.nsecsElapsed()) / 1e6;
}

// Counts the ends of multi-line replies in what has come so far.
int Ends(const std::string& S) {
    int N = 0;
    for (size_t P = S.find("\r\n.\r\n"); P != std::string::npos; P = S.find("\r\n.\r\n", P + 3))
        ++N;
    return N;
}

void Finish(TMailProgram& M) {
    M.Command("QUIT");
    M.Closed();
    // The provider serves one connection at a time: let it see this one go.
    const auto Until = std::chrono::steady_clock::now() + std::chrono::milliseconds(100);
    PumpUntil([&] { return std::chrono::steady_clock::now() >= Until; });
}

std::unique_ptr<TMailProgram> LogIn(quint16 Port) {
    auto M = std::make_unique<TMailProgram>(Port);
    M->ReadUntil("\r\n");
    M->Command("USER bob");
    M->Command("PASS x");
    return M;
}

double DirectSequential(quint16 Port) {
    auto M = LogIn(Port);
    QElapsedTimer T;
    T.start();
    M->Command("STAT");
    M->Listing("UIDL");
    M->Listing("LIST");
    for (int I = 1; I <= MailboxSize; ++I)
        M->Listing("TOP " + std::to_string(I) + " 0");
    const double R = Ms(T);
    Finish(*M);
    return R;
}

double DirectPipelined(quint16 Port) {
    auto M = LogIn(Port);
    QElapsedTimer T;
    T.start();
    M->Command("STAT");
    std::string All = "UIDL\r\nLIST\r\n";
    for (int I = 1; I <= MailboxSize; ++I)
        All += "TOP " + std::to_string(I) + " 0\r\n";
    M->Send(All);
    std::string In;
    int Seen = 0;
    PumpUntil([&] {
        In += M->Socket.readAll().toStdString();
        // Count only what is new, keeping the last bytes in case an end spans two reads.
        Seen += Ends(In);
        In.erase(0, In.size() > 4 ? In.size() - 4 : 0);
        return Seen >= MailboxSize + 2;
    });
    const double R = Ms(T);
    if (Seen < MailboxSize + 2) std::fprintf(stderr, "pipelined pass incomplete: %d\n", Seen);
    Finish(*M);
    return R;
}

double ThroughClient(TTestPopHost& Host, quint16 Port) {
    TPopRig<> Rig(Host, Port);
    auto M = Rig.Connect();
    QElapsedTimer T;
    T.start();
    const std::string Stat = M->Command("STAT", 120);
    const double R = Ms(T);
    if (Stat.compare(0, 3, "+OK") != 0)
        std::fprintf(stderr, "STAT failed: [%s] tray: %s\n", Stat.c_str(),
                     Host.Tray.empty() ? "" : Host.Tray.back().c_str());
    Finish(*M);
    return R;
}

} // namespace

int main(int Argc, char** Argv) {
    QCoreApplication App(Argc, Argv);
    const auto Home = std::filesystem::temp_directory_path() / "corvessa-bench-popdistance";
    std::filesystem::create_directories(Home);
    ::setenv("CORVESSA_HOME", Home.c_str(), 1);
    SetMessagePump([] { QCoreApplication::processEvents(); });

    TDistantProvider Provider;
    TTestPopHost Host;
    Host.Selected.clear(); // no diagnostic display, as in normal use
    const double Sequential = DirectSequential(Provider.Port());
    double Pipelined = 1e18, Client = 1e18;
    for (int Round = 0; Round < Rounds; ++Round) {
        Pipelined = std::min(Pipelined, DirectPipelined(Provider.Port()));
        Client = std::min(Client, ThroughClient(Host, Provider.Port()));
    }
    rusage U{};
    ::getrusage(RUSAGE_SELF, &U);
    std::printf("first check of %d messages at %d ms RTT: direct sequential %.1f ms, direct "
                "pipelined %.1f ms, through the client %.1f ms\n",
                MailboxSize, 2 * DelayMs, Sequential, Pipelined, Client);
    std::printf("RESULT | first check of %d msgs, RTT %d ms, via client (ref: direct pipelined "
                "TOPs) | %.1f ms | %.1f ms | %.2f | <= 1.5\n",
                MailboxSize, 2 * DelayMs, Client, Pipelined, Client / Pipelined);
    std::printf("RESULT | first check of %d msgs, RTT %d ms, via client (ref: direct sequential "
                "TOPs) | %.1f ms | %.1f ms | %.2f | -\n",
                MailboxSize, 2 * DelayMs, Client, Sequential, Client / Sequential);
    std::printf("RESULT | first check at a distance, peak memory | %.1f MB | - | - | < 50 MB\n",
                double(U.ru_maxrss) / 1024.0);
    std::filesystem::remove_all(Home);
    return 0;
}
