#include "uConfigureApp.h"

#include <QApplication>
#include <cstdlib>
#include <unistd.h>

#include "fFennickConfigure.h"
#include "uDialogs.h"
#include "uNamedEvent.h"
#include "uPlatform.h"
#include "uProgramFolder.h"
#include "uVxUtil.h"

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
        InstallTerminationHandler([&Window] { Window.Terminate(); });
        Window.Start();
        Code = App.exec();
        RemoveTerminationHandler();
    } // the window's end signals "ConfigureWait"
    SetMessagePump(nullptr);
    return Code;
}
