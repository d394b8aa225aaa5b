// UpdateCorvessa: brings the installed programs up to date from the update site.
#include <QCoreApplication>
#include <string>
#include <vector>

#include "platform/uNamedEvent.h"
#include "platform/uPlatform.h"
#include "updater/fCorvessaUpdate.h"
#include "widgets/uWindowProgram.h"

namespace {

int Run(const std::vector<std::string>& Args) {
    // The client starts no updater while this is held; a second updater would race this one
    // over the same files, so it leaves at once.
    TRunningMarker Running("UpdaterRunning");
    if (!Running.TryHold()) return 0;

    TCorvessaUpdate Window;
    if (!Window.Startup(Args)) return 0;

    // The end of the session closes the window as a person would, so the client is started
    // again and the settings are kept.
    InstallTerminationHandler([&Window] {
        Window.close();
        QCoreApplication::quit();
    });
    Window.OnClosed = [] { QCoreApplication::quit(); };
    Window.Run();
    QCoreApplication::exec();
    RemoveTerminationHandler();
    Window.Closing();
    return 0;
}

} // namespace

int main(int argc, char* argv[]) {
    return RunWindowProgram(argc, argv, "UpdateCorvessa", [argc, argv] {
        std::vector<std::string> Args;
        for (int I = 1; I < argc; ++I)
            Args.emplace_back(argv[I]);
        return Run(Args);
    });
}
