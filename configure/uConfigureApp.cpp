#include "configure/uConfigureApp.h"

#include <QApplication>
#include <cstdlib>
#include <unistd.h>

#include "common/uVxUtil.h"
#include "configure/fFennickConfigure.h"
#include "platform/uDialogs.h"
#include "platform/uNamedEvent.h"
#include "platform/uPlatform.h"
#include "platform/uProgramFolder.h"
#include "widgets/uWindowProgram.h"

int RunConfigure(int argc, char** argv) {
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
