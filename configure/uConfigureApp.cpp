#include "configure/uConfigureApp.h"

#include <QApplication>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>
#include <vector>

#include "common/uVxUtil.h"
#include "configure/fFennickConfigure.h"
#include "configure/uConfigureCli.h"
#include "platform/uDialogs.h"
#include "platform/uNamedEvent.h"
#include "platform/uPlatform.h"
#include "platform/uProgramFolder.h"
#include "widgets/uWindowProgram.h"

namespace {

// The command line: the window is built (its steps are the commands' steps) but never shown,
// and nothing waits for a person, display or not.
int RunCommand(int argc, char** argv, const std::vector<std::string>& Args) {
    if (Args[0] == "--help" || Args[0] == "-h" || Args[0] == "help") {
        std::fputs(ConfigureUsage().c_str(), stdout);
        return cliDone;
    }
    setenv("CORVESSA_HEADLESS", "1", 1);
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    QApplication App(argc, argv);
    App.setApplicationName("Corvessa Configure");
    Dialogs::SetApplicationTitle("Corvessa Configure");
    SetMessagePump([] { QCoreApplication::processEvents(); });
    const std::string Folder = ProgramFolder();
    int Code = cliFailed;
    if (chdir(Folder.c_str()) != 0) {
        std::fprintf(stderr, "Configure: cannot open the program folder %s\n", Folder.c_str());
    } else {
        // A command line is not the client's Configure run: "ConfigReady" is not touched.
        TNamedEvent Unused("ConfigReady");
        TFennickConfigure Window("", CreateInstallerTable(), Unused);
        Window.SetCommandLine();
        Code = RunConfigureCommand(Args, Window);
    }
    SetMessagePump(nullptr);
    return Code;
}

} // namespace

int RunConfigure(int argc, char** argv) {
    const std::vector<std::string> Args(argv + (argc > 0 ? 1 : 0), argv + argc);
    if (IsConfigureCommand(Args)) return RunCommand(argc, argv, Args);
    // Before any window: the client may already wait on it.
    TNamedEvent ConfigReady("ConfigReady");
    const std::string FirstParam = argc > 1 ? argv[1] : "";
    const int Code = RunWindowProgram(argc, argv, "Corvessa Configure", [&] {
        const std::string Folder = ProgramFolder();
        if (chdir(Folder.c_str()) != 0)
            Dialogs::ShowMessage("Cannot open the program folder " + Folder);
        int Result = 0;
        {
            TFennickConfigure Window(FirstParam, CreateInstallerTable(), ConfigReady);
            // The end of the session (SIGTERM, SIGINT) leaves through the normal close.
            InstallTerminationHandler([&Window] { Window.Terminate(); });
            Window.Start();
            Result = QApplication::exec();
            RemoveTerminationHandler();
        } // the window's end signals "ConfigureWait"
        return Result;
    });
    SetMessagePump(nullptr);
    return Code;
}
