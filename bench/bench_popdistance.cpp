// A first check of 1000 messages on a provider 20 ms away (a proxy holding each block 10 ms
// each way), in one run: a direct client sending its TOPs one after the other, a direct
// client sending them all at once (PIPELINING), and the e-mail program's STAT through the
// POP3 session. Then two checks in processes of their own, each measured alone: 5000
// messages at 50 ms against the time a check may keep the mail program waiting, and the peak
// memory of a first check of 10000 messages. The provider and the proxy run in a process of
// their own, as a distant server would; the session and the direct clients share the main
// thread's event loop.
//
//     bench_popdistance                       the table's rows
//     bench_popdistance --check N DELAY_MS    one first check through the client, alone
//     bench_popdistance --provider N DELAY_MS the provider behind its proxy (prints its port)
#include <sys/resource.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QProcess>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <unistd.h>

#include "DelayProxy.h"
#include "PopTestHost.h"

namespace {

constexpr int MailboxSize = 1000;
constexpr int DelayMs = 10; // each way
constexpr int Rounds = 3;

// The provider with Count messages behind a proxy delaying each block DelayEachWay ms, in
// this program started again with --provider.
class TDistantProvider {
public:
    TDistantProvider(int Count, int DelayEachWay) {
        FProcess.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        FProcess.start(QCoreApplication::applicationFilePath(),
                       {"--provider", QString::number(Count), QString::number(DelayEachWay)});
        std::string Line;
        while (Line.find('\n') == std::string::npos && FProcess.waitForReadyRead(30000))
            Line += FProcess.readAll().toStdString();
        if (Line.compare(0, 5, "PORT ") == 0) FPort = quint16(std::atoi(Line.c_str() + 5));
        if (!FPort) std::fprintf(stderr, "the provider did not start: %s\n", Line.c_str());
    }
    ~TDistantProvider() {
        FProcess.kill();
        FProcess.waitForFinished(5000);
    }
    quint16 Port() const { return FPort; }

private:
    QProcess FProcess;
    quint16 FPort = 0;
};

int RunProvider(int Count, int DelayEachWay) {
    TScriptedPop3 Provider;
    Provider.Capabilities = {"TOP", "UIDL", "USER", "PIPELINING"};
    for (int I = 1; I <= Count; ++I) {
        std::string Extra = "Message-ID: <m" + std::to_string(I) + "@example.org>\r\n" +
                            "Received: from relay.example.org by mx.example.net\r\n" +
                            "X-Mailer: bench\r\n";
        Provider.Mailbox.push_back(
            TScriptedPop3::MakeMessage("sender" + std::to_string(I) + "@example.org",
                                       "Subject " + std::to_string(I), Extra, 40));
    }
    TDelayProxy Proxy(Provider.Port(), DelayEachWay);
    std::printf("PORT %u\n", unsigned(Proxy.Port()));
    std::fflush(stdout);
    QEventLoop Loop;
    Loop.exec();
    return 0;
}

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

struct rClientCheck {
    double Ms = 0;
    int Left = -1;
    bool Answered = false;
};

rClientCheck ThroughClient(TTestPopHost& Host, quint16 Port) {
    rClientCheck R;
    TPopRig<> Rig(Host, Port);
    auto M = Rig.Connect();
    QElapsedTimer T;
    T.start();
    const std::string Stat = M->Command("STAT", 180);
    R.Ms = Ms(T);
    R.Answered = Stat.compare(0, 3, "+OK") == 0;
    if (!R.Answered)
        std::fprintf(stderr, "STAT failed: [%s] tray: %s\n", Stat.c_str(),
                     Host.Tray.empty() ? "" : Host.Tray.back().c_str());
    if (TPopData* S = Rig.Session()) R.Left = S->LeftToCheck();
    Finish(*M);
    return R;
}

long PeakKb() {
    rusage U{};
    ::getrusage(RUSAGE_SELF, &U);
    return U.ru_maxrss;
}

// One first check through the client in this process alone, so that its peak memory is the
// client's: prints "CHECK <ms> <peak kB> <messages left> <answered>".
int RunCheck(int Count, int DelayEachWay) {
    TDistantProvider Provider(Count, DelayEachWay);
    if (!Provider.Port()) return 1;
    TTestPopHost Host;
    Host.Selected.clear(); // no diagnostic display, as in normal use
    const rClientCheck R = ThroughClient(Host, Provider.Port());
    std::printf("CHECK %.1f %ld %d %d\n", R.Ms, PeakKb(), R.Left, R.Answered ? 1 : 0);
    return 0;
}

// Runs RunCheck in a fresh process of this program.
bool CheckAlone(int Count, int DelayEachWay, rClientCheck& R, long& PeakKb) {
    QProcess P;
    P.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    P.start(QCoreApplication::applicationFilePath(),
            {"--check", QString::number(Count), QString::number(DelayEachWay)});
    if (!P.waitForFinished(600000)) return false;
    const std::string Out = P.readAllStandardOutput().toStdString();
    const size_t At = Out.find("CHECK ");
    int Answered = 0;
    return At != std::string::npos &&
           std::sscanf(Out.c_str() + At, "CHECK %lf %ld %d %d", &R.Ms, &PeakKb, &R.Left,
                       &Answered) == 4 &&
           (R.Answered = Answered != 0, true);
}

} // namespace

int main(int Argc, char** Argv) {
    QCoreApplication App(Argc, Argv);
    const auto Home = std::filesystem::temp_directory_path() /
                      ("corvessa-bench-popdistance-" + std::to_string(::getpid()));
    std::filesystem::create_directories(Home);
    ::setenv("CORVESSA_HOME", Home.c_str(), 1);
    SetMessagePump([] { QCoreApplication::processEvents(); });
    struct TCleanUp {
        std::filesystem::path P;
        ~TCleanUp() { std::filesystem::remove_all(P); }
    } CleanUp{Home};
    if (Argc == 4 && std::strcmp(Argv[1], "--provider") == 0)
        return RunProvider(std::atoi(Argv[2]), std::atoi(Argv[3]));
    if (Argc == 4 && std::strcmp(Argv[1], "--check") == 0)
        return RunCheck(std::atoi(Argv[2]), std::atoi(Argv[3]));

    double Sequential = 0, Pipelined = 1e18, Client = 1e18;
    {
        TDistantProvider Provider(MailboxSize, DelayMs);
        if (!Provider.Port()) return 1;
        TTestPopHost Host;
        Host.Selected.clear(); // no diagnostic display, as in normal use
        Sequential = DirectSequential(Provider.Port());
        for (int Round = 0; Round < Rounds; ++Round) {
            Pipelined = std::min(Pipelined, DirectPipelined(Provider.Port()));
            Client = std::min(Client, ThroughClient(Host, Provider.Port()).Ms);
        }
    }
    std::printf("first check of %d messages at %d ms RTT: direct sequential %.1f ms, direct "
                "pipelined %.1f ms, through the client %.1f ms\n",
                MailboxSize, 2 * DelayMs, Sequential, Pipelined, Client);
    std::printf("RESULT | first check of %d msgs, RTT %d ms, via client (ref: direct pipelined "
                "TOPs) | %.1f ms | %.1f ms | %.2f | <= 1.5\n",
                MailboxSize, 2 * DelayMs, Client, Pipelined, Client / Pipelined);
    std::printf("RESULT | first check of %d msgs, RTT %d ms, via client (ref: direct sequential "
                "TOPs) | %.1f ms | %.1f ms | %.2f | -\n",
                MailboxSize, 2 * DelayMs, Client, Sequential, Client / Sequential);

    // The time budget: a large mailbox far away still answers the mail program in time.
    const int Budget = TTestPopHost().TimeLimit;
    rClientCheck Far;
    long FarPeak = 0;
    if (CheckAlone(5000, 25, Far, FarPeak))
        std::printf("RESULT | first check of 5000 msgs, RTT 50 ms: mail program answered "
                    "(%s, %d left for the next check; ref: the time budget) | %.1f ms | %d ms "
                    "| %.3f | <= 1\n",
                    Far.Answered ? "+OK" : "no answer", Far.Left, Far.Ms, Budget * 1000,
                    Far.Answered ? Far.Ms / (Budget * 1000.0) : 99.0);
    else
        std::printf("RESULT | first check of 5000 msgs, RTT 50 ms: did not finish | - | - | - "
                    "| -\n");
    // Memory: the client's process alone through a first check of a large mailbox.
    rClientCheck Big;
    long BigPeak = 0;
    if (CheckAlone(10000, DelayMs, Big, BigPeak) && Big.Answered)
        std::printf("RESULT | first check of 10000 msgs, RTT %d ms: peak memory of the client "
                    "(maxrss; %.0f ms, %d left) | %.1f MB | - | - | < 50\n",
                    2 * DelayMs, Big.Ms, Big.Left, double(BigPeak) / 1024.0);
    else
        std::printf("RESULT | first check of 10000 msgs: did not finish | - | - | - | -\n");
    return 0;
}
