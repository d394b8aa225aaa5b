#include "uConfigureApp.h"

#include <QApplication>
#include <QSocketNotifier>
#include <csignal>
#include <cstdlib>
#include <sys/socket.h>
#include <unistd.h>

#include "fFennickConfigure.h"
#include "uDialogs.h"
#include "uNamedEvent.h"
#include "uProgramFolder.h"
#include "uVxUtil.h"

namespace {

int SignalPipe[2] = {-1, -1};

void OnSignal(int) {
    const char C = 1;
    [[maybe_unused]] const ssize_t N = write(SignalPipe[1], &C, 1);
}

} // namespace

int RunConfigure(int argc, char** argv) {
    if (Dialogs::Headless() && !std::getenv("QT_QPA_PLATFORM"))
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
    // Before any window: the client may already wait on it.
    TNamedEvent ConfigReady("ConfigReady");
    QApplication App(argc, argv);
    App.setQuitOnLastWindowClosed(false);
    App.setApplicationName("Corvessa Configure");
    Dialogs::SetApplicationTitle("Corvessa Configure");
    SetMessagePump([] { QCoreApplication::processEvents(); });
    const std::string Folder = ProgramFolder();
    if (chdir(Folder.c_str()) != 0)
        Dialogs::ShowMessage("Cannot open the program folder " + Folder);

    const std::string FirstParam = argc > 1 ? argv[1] : "";
    int Code = 0;
    {
        TFennickConfigure Window(FirstParam, CreateInstallerTable(), ConfigReady);
        // The end of the session (SIGTERM, SIGINT) leaves through the normal close.
        std::unique_ptr<QSocketNotifier> Notifier;
        if (socketpair(AF_UNIX, SOCK_STREAM, 0, SignalPipe) == 0) {
            Notifier = std::make_unique<QSocketNotifier>(SignalPipe[0], QSocketNotifier::Read);
            QObject::connect(Notifier.get(), &QSocketNotifier::activated, &Window, [&Window] {
                char C;
                [[maybe_unused]] const ssize_t N = read(SignalPipe[0], &C, 1);
                Window.Terminate();
            });
            struct sigaction Action {};
            Action.sa_handler = OnSignal;
            sigemptyset(&Action.sa_mask);
            Action.sa_flags = SA_RESTART;
            sigaction(SIGTERM, &Action, nullptr);
            sigaction(SIGINT, &Action, nullptr);
        }
        Window.Start();
        Code = App.exec();
        signal(SIGTERM, SIG_DFL);
        signal(SIGINT, SIG_DFL);
    } // the window's end signals "ConfigureWait"
    SetMessagePump(nullptr);
    return Code;
}
