// A verification pass over a mailbox of 1000 messages through the POP3 proxy (the e-mail
// program's first STAT), against a direct client doing STAT, UIDL, LIST and the same 1000
// TOPs on the same provider. Prints the ratio and the process's peak memory.
#include <sys/resource.h>

#include <QCoreApplication>
#include <QElapsedTimer>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "PopTestHost.h"

namespace {

constexpr int MailboxSize = 1000;

// Each message carries its own Message-ID plus fixed Received and X-Mailer lines, so the 1000
// headers differ only in their numbers.
void Fill(TScriptedPop3& P) {
    for (int I = 1; I <= MailboxSize; ++I) {
        std::string Extra = "Message-ID: <m" + std::to_string(I) + "@example.org>\r\n" +
                            "Received: from relay.example.org by mx.example.net\r\n" +
                            "X-Mailer: bench\r\n";
        P.Mailbox.push_back(
            TScriptedPop3::MakeMessage("sender" + std::to_string(I) + "@example.org",
                                       "Subject " + std::to_string(I), Extra, 40));
    }
}

// Login is left out of the timing; the clock covers STAT, UIDL, LIST and then one TOP n 0 per
// message, each sent only after the previous reply.
double DirectPass(TScriptedPop3& P) {
    TMailProgram M(P.Port());
    M.ReadUntil("\r\n");
    M.Command("USER bob");
    M.Command("PASS x");
    QElapsedTimer T;
    T.start();
    M.Command("STAT");
    M.Listing("UIDL");
    M.Listing("LIST");
    for (int I = 1; I <= MailboxSize; ++I)
        M.Listing("TOP " + std::to_string(I) + " 0");
    // Nanoseconds to milliseconds: 12,500,000 ns gives 12.5 ms.
    const double Ms = double(T.nsecsElapsed()) / 1e6;
    M.Command("QUIT");
    return Ms;
}

// Only the mail program's first STAT is timed, since the proxy's verification of the mailbox
// happens inside that command.
double ProxyPass(TTestPopHost& Host, TPopRig<>& Rig) {
    auto M = Rig.Connect();
    QElapsedTimer T;
    T.start();
    const std::string Stat = M->Command("STAT");
    const double Ms = double(T.nsecsElapsed()) / 1e6;
    if (Stat.compare(0, 3, "+OK") != 0)
        std::fprintf(stderr, "STAT failed: [%s] tray: %s\n", Stat.c_str(),
                     Host.Tray.empty() ? "" : Host.Tray.back().c_str());
    M->Command("QUIT");
    // The connection's close is awaited so that the next round starts with the rig free.
    M->Closed();
    (void)Host;
    return Ms;
}

} // namespace

int main(int Argc, char** Argv) {
    QCoreApplication App(Argc, Argv);
    const auto Home = std::filesystem::temp_directory_path() / "corvessa-bench-popverify";
    std::filesystem::create_directories(Home);
    ::setenv("CORVESSA_HOME", Home.c_str(), 1);
    // The pump set here processes Qt's pending events.
    SetMessagePump([] { QCoreApplication::processEvents(); });

    TTestPopHost Host;
    Host.Selected.clear(); // no diagnostic display, as in normal use
    // Both start at 1e18 so that the first round's figure always becomes the minimum.
    double Direct = 1e18, Proxy = 1e18;
    for (int Round = 0; Round < 3; ++Round) {
        // Each round builds a fresh rig and refills its provider, so both passes see the full
        // mailbox; the best of three rounds is kept.
        TPopRig<> Rig(Host);
        Fill(Rig.Provider);
        Direct = std::min(Direct, DirectPass(Rig.Provider));
        Proxy = std::min(Proxy, ProxyPass(Host, Rig));
    }
    // Read after all rounds, so the peak covers the provider, the proxy and both clients in this
    // one process.
    rusage U{};
    ::getrusage(RUSAGE_SELF, &U);
    std::printf("verification of %d messages: direct %.1f ms, through the proxy %.1f ms\n",
                MailboxSize, Direct, Proxy);
    std::printf("ratio proxy/direct: %.2f (goal <= 1.5)\n", Proxy / Direct);
    std::printf("peak memory: %.1f MB (goal < 50 MB)\n", double(U.ru_maxrss) / 1024.0);
    std::printf(
        "RESULT | verification of %d messages via proxy (ref: direct) | %.1f ms | %.1f ms | "
        "%.2f | <= 1.5\n",
        MailboxSize, Proxy, Direct, Proxy / Direct);
    std::printf("RESULT | verification peak memory | %.1f MB | - | - | < 50 MB\n",
                double(U.ru_maxrss) / 1024.0);
    std::filesystem::remove_all(Home);
    return 0;
}
