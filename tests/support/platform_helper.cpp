// A small second process for the platform tests: sets and awaits named events, holds
// running markers and serves a window class, as another Corvessa program would.
#include <unistd.h>

#include <QCoreApplication>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "platform/uDialogs.h"
#include "platform/uIniFile.h"
#include "platform/uNamedEvent.h"
#include "platform/uPlatform.h"
#include "platform/uWindowClass.h"

namespace {

// Flushes each line at once, because stdout to a pipe is fully buffered and the test reads these
// lines while the helper still runs.
void Say(const char* Line) {
    std::printf("%s\n", Line);
    std::fflush(stdout);
}

int Usage() {
    std::fprintf(stderr, "usage: platform_helper event-set NAME | event-wait NAME MS | "
                         "marker-hold NAME | window-class CLASS [BUSY-MS] | ask CAPTION TEXT "
                         "BUTTON... | ini-write FILE SECTION PREFIX COUNT | early-signal SIGNAL\n");
    // 64 is the usage-error exit code of sysexits.h.
    return 64;
}

} // namespace

int main(int argc, char** argv) {
    // argv[2] is the name for most commands but the signal number for early-signal.
    if (argc < 3) return Usage();
    const std::string Command = argv[1];
    const std::string Name = argv[2];
    if (Command == "event-set") {
        TNamedEvent(Name).SetEvent();
        return 0;
    }
    if (Command == "event-wait" && argc == 4)
        return TNamedEvent(Name).WaitFor(std::atoi(argv[3])) ? 0 : 1;
    if (Command == "marker-hold") {
        TRunningMarker Marker(Name);
        // Prints "busy" and exits 2 when another process holds the marker; otherwise it holds the
        // marker until killed, looping because pause returns after each handled signal.
        if (!Marker.TryHold()) {
            Say("busy");
            return 2;
        }
        Say("held");
        for (;;)
            pause();
    }
    if (Command == "window-class") {
        QCoreApplication App(argc, argv);
        InstallTerminationHandler();
        TWindowClassServer Server(Name);
        Server.OnQuit = [] {
            Say("quit");
            QCoreApplication::quit();
        };
        Server.OnClose = [] { Say("close"); };
        if (!Server.Listen()) {
            Say("busy");
            return 2;
        }
        Say("listening");
        // A program busy on its main thread, like one waiting for another program.
        if (argc >= 4) std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(argv[3])));
        const int Rc = App.exec();
        Say("ended");
        return Rc;
    }
    if (Command == "early-signal") {
        // A signal during start-up whose events run before the loop does.
        QCoreApplication App(argc, argv);
        InstallTerminationHandler();
        ::raise(std::atoi(argv[2]));
        QCoreApplication::processEvents();
        Say(TerminationRequested() ? "requested" : "not requested");
        const int Rc = QCoreApplication::exec();
        Say("ended");
        return Rc;
    }
    if (Command == "ini-write" && argc == 6) {
        TIniFile Ini(Name);
        // Writes COUNT integer keys PREFIX0, PREFIX1, ... whose values are their indexes.
        for (int I = 0; I < std::atoi(argv[5]); ++I)
            Ini.WriteInteger(argv[3], std::string(argv[4]) + std::to_string(I), I);
        return 0;
    }
    if (Command == "ask" && argc >= 4) {
        std::vector<std::string> Buttons(argv + 4, argv + argc);
        Say(Dialogs::Ask(Name, argv[3], Buttons, 0).c_str());
        return 0;
    }
    return Usage();
}
