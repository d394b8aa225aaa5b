#include "client/uClientStart.h"

#include <sys/stat.h>
#include <unistd.h>

#include <QAbstractEventDispatcher>
#include <QDate>
#include <QDir>
#include <QSessionManager>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "client/fClient.h"
#include "client/fDiagnostic.h"
#include "client/uIconMgr.h"
#include "client/uMailWiring.h"
#include "common/uErrors.h"
#include "common/uStringListFix.h"
#include "common/uThreadTimer.h"
#include "common/uVxUtil.h"
#include "mail/uRelay.h"
#include "platform/uDialogs.h"
#include "platform/uErrorLog.h"
#include "platform/uLaunch.h"
#include "platform/uNamedEvent.h"
#include "platform/uPlatform.h"
#include "platform/uProgramFolder.h"
#include "platform/uWindowClass.h"
#include "stores/uWhitelist.h"
#include "widgets/uDialogBoxes.h"

namespace {

// Restores the normal cursor on every way out of start-up.
struct TBusyCursor {
    bool On = false;
    TBusyCursor() {
        if (qobject_cast<QApplication*>(QCoreApplication::instance())) {
            QApplication::setOverrideCursor(Qt::WaitCursor);
            On = true;
        }
    }
    void Restore() {
        if (On) QApplication::restoreOverrideCursor();
        On = false;
    }
    ~TBusyCursor() { Restore(); }
};

} // namespace

void HandleClientException(const std::exception& E) {
    if (dynamic_cast<const EAbort*>(&E)) return;
    std::string Text;
    if (auto* X = dynamic_cast<const Exception*>(&E))
        Text = std::string(X->ClassName()) + ": " + X->Message();
    else
        Text = std::string("Exception: ") + E.what();
    WriteErrorLog(MaskSecrets(Text));
    if (dynamic_cast<const EFileWrite*>(&E)) ReportWriteFailure(MaskSecrets(Text));
}

void ReportWriteFailure(const std::string& Text) {
    // Once per run: a full disk fails every save, and one notice is enough to act on.
    static bool Shown = false;
    if (Shown) return;
    Shown = true;
    // Shown from the main loop, never inside the socket handler or save that failed.
    QMetaObject::invokeMethod(
        QCoreApplication::instance(),
        [Text] {
            if (Client && Client->IconMgr()) Client->IconMgr()->ShowText("File write error");
            Dialogs::ShowMessage(Text + "\r\nThe disk may be full. Changes are not being saved "
                                        "until there is room again.");
        },
        Qt::QueuedConnection);
}

TClientApplication::TClientApplication(int& Argc, char** Argv) : QApplication(Argc, Argv) {}

bool TClientApplication::notify(QObject* Receiver, QEvent* Event) {
    try {
        return QApplication::notify(Receiver, Event);
    } catch (const std::exception& E) {
        HandleClientException(E);
    } catch (...) {
        WriteErrorLog("Exception: unknown error");
    }
    return false;
}

// ---- TClient: start-up, update check, shutdown ------------------------------------------

std::string TClient::ProgramFilesFolder() {
    const char* Bin = std::getenv("CORVESSA_BIN");
    if (Bin && *Bin) return Bin;
    return ExecutableFolder();
}

int TClient::DayNumber() {
    return static_cast<int>(QDate::currentDate().toJulianDay() - QDate(1899, 12, 30).toJulianDay());
}

bool TClient::StartUp() {
    QDir::setCurrent(QString::fromStdString(ProgramFolder()));
    // Leftovers of saves that a kill or a crash cut short would otherwise stay for ever.
    RemoveStaleTempFiles(ProgramFolder());
    TBusyCursor Busy;
    // The command line ("UPDATED", "SHOW") was applied when the window was built; the error
    // handler belongs to the application object (TClientApplication::notify).
    SetRelayExceptionHandler(HandleClientException);
    SelectedAccount = -1;
    const std::string Version = TrimText(GetFileVersionText());
    UpdaterParameter = "CorvessaPE;" + Version;
    setWindowTitle(QString::fromStdString("Corvessa Client (v." + Version + ")"));

    // Taking the marker is the test: two clients starting together cannot both pass.
    FFennickRunning = std::make_unique<TRunningMarker>("FennickRunning");
    if (!FFennickRunning->TryHold()) {
        FFennickRunning.reset();
        Busy.Restore();
        Dialogs::ShowMessage("Only one Corvessa Client can run at a time.");
        FQuitRequested = true;
        return false;
    }
    FStarted = true;
    FWindowClass = std::make_unique<TWindowClassServer>("TClient");
    FWindowClass->OnQuit = [this] { RequestQuit(); };
    FWindowClass->OnClose = [this] { close(); };
    if (!FWindowClass->Listen()) WriteErrorLog("The TClient window class could not be announced");

    FIconMgr = std::make_unique<TIconMgr>(this);
    FIconMgr->OnNormal = [this] { UpdateAllowed = UpdaterAvailable; };
    FIconMgr->OnMouse = [this](int E) { TrayCallback(E); };

    const std::string Accounts = ProgramFile(AccountsFileName);
    struct stat St {};
    const bool FirstRun = ::stat(Accounts.c_str(), &St) != 0 || St.st_size == 0;

    WaitForConfigure(FirstRun);
    if (TerminationRequested()) RequestQuit();

    LoadSettings();
    if (FirstRun && !FSettings.PortTestFlag) {
        RequestQuit();
        return false;
    }

    FTimer = std::make_unique<TThreadTimer>();
    FTimer->Period = 1;
    FTimer->Resolution = 1;
    FService->AttachTransmitTimer(*FTimer, 10);
    FTimer->Start();

    FWhitelist->LoadWhitelist();

    // A listening port that cannot be opened ends the account loading there; the error is
    // logged and the client serves the accounts opened so far, finishing its start-up.
    try {
        LoadAccounts();
    } catch (const std::exception& E) {
        HandleClientException(E);
    }
    ResetAccountPage();

    if (IsPreviewAvailable())
        EnablePreviewItem();
    else
        DisablePreviewItem();
    Busy.Restore();

    PrepareUpdater();
    if (UpdaterAvailable && !FIdleInstalled) {
        if (auto* D = QAbstractEventDispatcher::instance()) {
            connect(D, &QAbstractEventDispatcher::aboutToBlock, this, [this] { IdleCheck(); });
            FIdleInstalled = true;
        }
    }
    FServing = true;
    WatchProgramFolder();
    ShowDiagnostic("Corvessa Client (v." + Version + ") serving " +
                   std::to_string(GetSerials().size()) + " account(s)");
    // Whoever started the client (the quick start script) learns here that start-up, with
    // Configure, is over.
    std::printf("Corvessa Client serving %zu account(s)\n", GetSerials().size());
    std::fflush(stdout);
    return true;
}

bool TClient::WaitForConfigure(bool FirstRun) {
    TNamedEvent ConfigReady("ConfigReady");
    ConfigReady.ResetEvent();
    long long Pid = 0;
    const char* Mode = FirstRun ? "PORTS" : "SETUP";
    if (!StartProgram("Configure", {Mode}, &Pid)) {
        WriteErrorLog(std::string("Configure could not be started (") + Mode +
                      "); going on with the accounts in FNAccounts.Ini");
        return false;
    }
    // The port test of a first run waits for a person; a re-check needs no one.
    using namespace std::chrono;
    const auto Limit = FirstRun ? minutes(30) : minutes(5);
    const auto Deadline = steady_clock::now() + Limit;
    while (!ConfigReady.IsSet()) {
        if (TerminationRequested()) return false;
        if (!ProgramRunning(Pid)) {
            if (ConfigReady.IsSet()) break;
            WriteErrorLog("Configure ended without signalling ConfigReady; going on with the "
                          "accounts in FNAccounts.Ini");
            return false;
        }
        if (steady_clock::now() > Deadline) {
            WriteErrorLog("Configure did not signal ConfigReady in time; going on with the "
                          "accounts in FNAccounts.Ini");
            return false;
        }
        std::this_thread::sleep_for(milliseconds(100));
    }
    return true;
}

void TClient::PrepareUpdater() {
    UpdaterAvailable = false;
    for (int Round = 0; Round < 15; ++Round) {
        if (!TRunningMarker::IsHeld("UpdaterRunning")) break;
        std::this_thread::sleep_for(std::chrono::seconds(1));
        ProcessMessages();
        if (FQuitRequested) break;
    }
    const std::string Folder = ProgramFilesFolder();
    const std::string Updater = Folder + "/UpdateCorvessa";
    const std::string Fresh = Updater + ".eee";
    if (FileExists(Fresh)) {
        // The updater cannot replace its own running file, so it leaves its new copy here.
        ::unlink(Updater.c_str());
        if (::rename(Fresh.c_str(), Updater.c_str()) == 0) ::chmod(Updater.c_str(), 0755);
    }
    UpdaterAvailable = FileExists(Updater);
}

void TClient::IdleCheck() {
    const int Today = DayNumber();
    if (Today != LastUpdateCheckDay && UpdateAllowed) {
        LastUpdateCheckDay = Today;
        RequestUpdate(UpdaterParameter + " SILENT");
    }
}

void TClient::RequestUpdate(const std::string& Params) {
    if (TRunningMarker::IsHeld("UpdaterRunning")) return;
    PendingUpdaterParams = Params;
    QPointer<TClient> Self(this);
    QMetaObject::invokeMethod(
        this,
        [Self] {
            if (Self) Self->StartUpdater();
        },
        Qt::QueuedConnection);
    UpdateAllowed = false;
}

void TClient::StartUpdater() {
    std::vector<std::string> Args;
    std::string Rest = PendingUpdaterParams;
    size_t Pos = 0;
    while (Pos < Rest.size()) {
        size_t Blank = Rest.find(' ', Pos);
        if (Blank == std::string::npos) Blank = Rest.size();
        if (Blank > Pos) Args.push_back(Rest.substr(Pos, Blank - Pos));
        Pos = Blank + 1;
    }
    StartProgram("UpdateCorvessa", Args);
}

void TClient::TransmitTimerTimer() {
    if (FService) FService->TransmitTimerTimer();
}

void TClient::RequestQuit() {
    FQuitRequested = true;
    QMetaObject::invokeMethod(QCoreApplication::instance(), &QCoreApplication::quit,
                              Qt::QueuedConnection);
}

void TClient::ShutDown() {
    if (FShutDown) return;
    FShutDown = true;
    FServing = false;
    if (!FStarted) return; // a second instance leaves everything as it found it
    if (FTimer) {
        FTimer->Stop();
        FTimer.reset();
    }
    StopPopSessionTimer();
    // Sessions that ended but were not yet disposed of go before their accounts do.
    RunPendingReleases();
    UnloadAccounts();
    FService.reset(); // the trust checker saves its list
    if (FSettingsLoaded) {
        try {
            SaveSettings();
        } catch (const std::exception& E) {
            HandleClientException(E);
        }
    }
    FIconMgr.reset();
    FWindowClass.reset();
    FFennickRunning.reset();
}

// ---- the program ------------------------------------------------------------------------

int RunClient(int Argc, char** Argv) {
    TClientApplication App(Argc, Argv);
    App.setQuitOnLastWindowClosed(false);
    App.setApplicationName("Corvessa Client");
    Dialogs::SetApplicationTitle("Corvessa Client");
    InstallDialogBoxes();
    InstallPlatformHooks();
    // SIGTERM and SIGINT end the client like the end of a desktop session: through its normal
    // shutdown, also when they arrive before the message loop runs.
    InstallTerminationHandler([] {
        if (Client) Client->RequestQuit();
    });
    QStringList Args = App.arguments().mid(1);
    {
        TClient C(Args);
        QObject::connect(&App, &QGuiApplication::commitDataRequest, &C,
                         [&C](QSessionManager&) { C.QueryEndSession(); });
        bool Serve = false;
        try {
            Serve = C.StartUp();
        } catch (const std::exception& E) {
            HandleClientException(E);
            Serve = C.Serving();
        }
        if (Serve && !C.QuitRequested() && !TerminationRequested()) App.exec();
        C.ShutDown();
    }
    return 0;
}
