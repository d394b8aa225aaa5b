/*
 * Sets up one QApplication, names it and installs dialog, platform and termination hooks before
 * running Body, turning a standard exception into a message and exit code 1.
 */
#include "widgets/uWindowProgram.h"

#include <QApplication>
#include <cstdlib>
#include <exception>

#include "platform/uDialogs.h"
#include "platform/uPlatform.h"
#include "widgets/uDialogBoxes.h"

int RunWindowProgram(int& argc, char** argv, const std::string& Title,
                     const std::function<int()>& Body) {
    // Without a display there is nothing to connect to: draw offscreen instead of failing.
    if (Dialogs::Headless() && !std::getenv("QT_QPA_PLATFORM"))
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
    QApplication App(argc, argv);
    // Closing the last window does not quit, so Body decides when the program ends.
    App.setQuitOnLastWindowClosed(false);
    App.setApplicationName(QString::fromStdString(Title));
    Dialogs::SetApplicationTitle(Title);
    InstallDialogBoxes();
    InstallPlatformHooks();
    InstallTerminationHandler();
    try {
        return Body();
    } catch (const std::exception& E) {
        Dialogs::ShowMessage(E.what());
        return 1;
    }
}
