// UpdateCorvessa: brings the installed programs up to date from the update site.
#include <QApplication>
#include <QSocketNotifier>
#include <csignal>
#include <sys/socket.h>
#include <unistd.h>

#include "fCorvessaUpdate.h"
#include "uDialogs.h"
#include "uNamedEvent.h"
#include "uVxUtil.h"

namespace {

int SignalPipe[2] = {-1, -1};

void OnSignal(int) {
    const char C = 1;
    (void)!write(SignalPipe[1], &C, 1);
}

int Run(const std::vector<std::string>& Args) {
    // The client starts no updater while this is held; a second updater would race this one
    // over the same files, so it leaves at once.
    TRunningMarker Running("UpdaterRunning");
    if (!Running.TryHold()) return 0;

    TCorvessaUpdate Window;
    if (!Window.Startup(Args)) return 0;

    // The end of the session closes the window as a person would, so the client is started
    // again and the settings are kept.
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, SignalPipe) == 0) {
        auto* Notifier = new QSocketNotifier(SignalPipe[0], QSocketNotifier::Read, &Window);
        QObject::connect(Notifier, &QSocketNotifier::activated, &Window, [&Window] {
            char C;
            (void)!read(SignalPipe[0], &C, 1);
            Window.close();
            QCoreApplication::quit();
        });
        std::signal(SIGTERM, OnSignal);
        std::signal(SIGINT, OnSignal);
    }
    Window.OnClosed = [] { QCoreApplication::quit(); };
    Window.Run();
    QCoreApplication::exec();
    Window.Closing();
    return 0;
}

} // namespace

int main(int argc, char* argv[]) {
    QApplication App(argc, argv);
    App.setQuitOnLastWindowClosed(false);
    Dialogs::SetApplicationTitle("UpdateCorvessa");
    SetMessagePump([] { QCoreApplication::processEvents(); });
    std::vector<std::string> Args;
    for (int I = 1; I < argc; ++I)
        Args.emplace_back(argv[I]);
    try {
        return Run(Args);
    } catch (const std::exception& E) {
        Dialogs::ShowMessage(E.what());
        return 1;
    }
}
