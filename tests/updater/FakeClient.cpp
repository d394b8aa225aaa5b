// Stands in for CorvessaClient in the updater's tests: owns the TClient window class, and on
// the quit message writes "<name>.quit" into the program folder and ends. It records each
// start in "<name>.starts" (one line with its arguments) so tests see who started it.
#include <QCoreApplication>
#include <QTimer>
#include <fstream>

#include "platform/uProgramFolder.h"
#include "platform/uWindowClass.h"

int main(int argc, char* argv[]) {
    QCoreApplication App(argc, argv);
    const std::string Name = QCoreApplication::applicationName().toStdString();
    {
        std::ofstream Starts(ProgramFile(Name + ".starts"), std::ios::app);
        for (int I = 1; I < argc; ++I)
            Starts << argv[I] << ' ';
        Starts << "\n";
    }
    TWindowClassServer Server("TClient");
    if (!Server.Listen()) return 3; // another client already serves, as the real one ends
    Server.OnQuit = [Name] {
        std::ofstream(ProgramFile(Name + ".quit")) << "quit\n";
        QCoreApplication::quit();
    };
    // Never outlive a failed test by much.
    QTimer::singleShot(120000, &App, &QCoreApplication::quit);
    return App.exec();
}
