// TClient: the client's main object and its settings window. It owns the account table, the
// service requests, the whitelist and the tray icon, runs start-up and shutdown, and offers
// the routines that the relays and POP sessions call (through the global `Client`).
#pragma once

#include <QComboBox>
#include <QGroupBox>
#include <QPointer>
#include <QStringList>
#include <QWidget>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "mail/uAccounts.h"
#include "protocol/uServiceRequests.h"
#include "stores/uSettings.h"
#include "widgets/uControls.h"

class QAction;
class QButtonGroup;
class QFileSystemWatcher;
class QTimer;
class QCheckBox;
class QLabel;
class QLineEdit;
class QMenu;
class QPushButton;
class QRadioButton;
class QSpinBox;
class QTabWidget;
class TDiagnosticDisplay;
class TIconMgr;
class TRunningMarker;
class TThreadTimer;
class TWhitelist;
class TWindowClassServer;

class TClient : public QWidget, public TServiceClientLink {
    Q_OBJECT
public:
    // Builds the hidden window; start-up runs in StartUp. Args are the program's arguments
    // without the program name.
    explicit TClient(const QStringList& Args = {}, QWidget* Parent = nullptr);
    ~TClient() override;

    // ---- start-up, main loop, shutdown ----
    // Runs start-up; false when the program is to end without serving (another client
    // serves, or the first run's port test failed).
    bool StartUp();
    // Stops timers, unloads accounts, saves the trust list and settings, removes the tray
    // icon; runs once (also from the destructor).
    void ShutDown();
    // Ends the program through its normal shutdown (menu Quit, WM_QUIT to TClient, signals).
    void RequestQuit();
    bool QuitRequested() const { return FQuitRequested; }
    bool Serving() const { return FServing; }

    // Starts the updater through the queued 0x8003 call unless "UpdaterRunning" is held.
    void RequestUpdate(const std::string& Params);
    // The 10 ms tick; runs on the timer thread and touches only the transmit counter.
    void TransmitTimerTimer();
    // The idle handler: at most one automatic, silent update check a day.
    void IdleCheck();
    void PrepareUpdater();
    // The folder holding the program files (the updater's and Configure's): $CORVESSA_BIN
    // when set, else the running executable's folder.
    static std::string ProgramFilesFolder();
    static int DayNumber(); // whole days since 30 December 1899, local date

    std::string UpdaterParameter; // "CorvessaPE;" + version
    int LastUpdateCheckDay = 0;
    bool UpdaterAvailable = false;
    bool UpdateAllowed = false;
    std::string PendingUpdaterParams;

    // 0x8002: Session has ended; it is disposed of on the main thread, under the release
    // lock, once every handler on the stack has returned. Safe from any thread.
    void PostRelease(TAccountSession* Session);
    // The same queued disposal for any other object that ends itself.
    void PostRelease(std::function<void()> Dispose);
    int PendingReleases() const;

    // ---- settings and accounts ----
    void LoadSettings();
    void SaveSettings();
    void LoadAccounts();
    bool LoadAccount(int Index);
    void UnloadAccounts();
    // While serving, the program folder is watched: a changed FNAccounts.Ini opens the
    // listeners of new accounts, closes those of removed ones and reopens changed ones,
    // leaving the others (and their sessions) alone; a CorvessaClient.Ini changed by another
    // program brings its SERVER section in. The work runs when the main loop is idle.
    void WatchProgramFolder();
    // Does what a change of the two files asks for; false when neither changed.
    bool ReloadChangedFiles();
    // The SERVER section (service host and ports) as the file holds it now.
    void ReadServerSettings();
    TSerialArray GetSerials() const;
    std::string GetAccountAddress() const;
    std::string GetAccountSmtpHost() const;
    TAccountList& AccountList() { return *FAccounts; }
    TAccount* CurrentAccount() const { return FAccounts ? FAccounts->CurrentAccount : nullptr; }
    void SetCurrentAccount(TAccount* Account);
    // The values of the controls, as they are saved.
    const rClientSettings& Settings() const { return FSettings; }
    rClientSettings& MutableSettings() { return FSettings; }
    int FilterMode = 1;
    int ResponseChoice() const { return FSettings.ResponseMessages; }
    bool SettingsChanged = false;
    bool Loading = false;
    bool PortTestFlag() const { return FSettings.PortTestFlag; }

    // ---- service requests (owned here, reached by the sessions) ----
    TServiceRequests& Service() { return *FService; }
    std::string ServiceHost() const override;
    std::string AccountAddress() const override;
    void ServiceConnectionChanged(bool Connected) override;

    TWhitelist& Whitelist() { return *FWhitelist; }

    // ---- window, tray and status ----
    TIconMgr* IconMgr() const { return FIconMgr.get(); }
    void ShowDiagnostic(const std::string& Text);
    bool DiagnosticsShown() const { return FShowDiagnostics; }
    bool IsPreviewAvailable() const;
    void EnablePreviewItem();
    void DisablePreviewItem();
    void ShowPortStatus();
    void ShowSettingsWindow();
    void TrayCallback(int MouseEvent);
    void TogglePreview();
    void SelectAccount(int Index);
    void SaveAccountEdits();
    void ResetAccountPage();
    void RunConfigure();
    void QueryEndSession();
    int SelectedAccount = -1;
    // Name of the account last chosen in the selector (the sessions' log filter).
    std::string SelectedAccountName() const;

    // Shared with the POP sessions: 0 none, 1 armed, 2 QUIT intercepted, 3 window opening.
    std::atomic<int> PreviewState{0};
    // The last POP3 log-in seen; never shown or logged.
    std::string CapturedLogin;
    // The open preview window, if any (one at a time).
    QPointer<QWidget> PreviewWindow;

    QMenu* TrayMenu() const { return FTrayMenu; }
    // Applies the command line ("UPDATED", "SHOW"; exact case).
    void ApplyArguments();
    void SelectSkin(const std::string& Name);

protected:
    void closeEvent(QCloseEvent* Event) override;
    void changeEvent(QEvent* Event) override;
    bool eventFilter(QObject* Watched, QEvent* Event) override;

private:
    void BuildWindow();
    QWidget* BuildSettingsPage();
    QWidget* BuildAdvancedPage();
    void BuildTrayMenu();
    void ShowSettingsToControls();
    void ResponseClicked(int Index);
    void MsgHandlingClicked(int Index);
    void AuthorizeClicked();
    void SaveDiagnosticClicked();
    void ReleaseNow(TAccountSession* Session);
    void RunPendingReleases();
    bool WaitForConfigure(bool FirstRun);
    void StartUpdater();
    std::string AccountsFile() const;
    std::string SettingsFile() const;
    void ReconcileAccounts();
    void RecreateServiceSockets();
    void NoteOwnWrites();

    QStringList FArgs;
    rClientSettings FSettings;
    bool FShowDiagnostics = false;
    bool FQuitRequested = false;
    bool FServing = false;
    bool FStarted = false;
    bool FSettingsLoaded = false;
    bool FShutDown = false;
    bool FConfigureRunning = false;
    bool FIdleInstalled = false;
    // What the two files looked like when this client last read or wrote them.
    std::string FAccountsStamp;
    std::string FSettingsStamp;
    QFileSystemWatcher* FFolderWatcher = nullptr;
    QTimer* FReloadTimer = nullptr;
    bool FReloadDue = false;

    std::unique_ptr<TAccountList> FAccounts;
    std::unique_ptr<TServiceRequests> FService;
    std::unique_ptr<TWhitelist> FWhitelist;
    std::unique_ptr<TIconMgr> FIconMgr;
    std::unique_ptr<TThreadTimer> FTimer;
    std::unique_ptr<TWindowClassServer> FWindowClass;
    std::unique_ptr<TRunningMarker> FFennickRunning; // held while this client serves

    mutable std::recursive_mutex FReleaseLock;
    std::vector<TAccountSession*> FReleaseQueue;
    std::vector<std::shared_ptr<std::function<void()>>> FDisposeQueue;

    // controls
    QTabWidget* pcMain = nullptr;
    QWidget* tsSettings = nullptr;
    QWidget* tsAdvanced = nullptr;
    TRadioGroup* rgBadMessagehandling = nullptr;
    QGroupBox* gbRecruitment = nullptr;
    QCheckBox* cbAppendNotice = nullptr;
    TRadioGroup* rgResponseMessages = nullptr;
    QSpinBox* evHoldTime = nullptr;
    QPushButton* btnRecruitMessage = nullptr;
    QPushButton* btnTestRecruit = nullptr;
    QPushButton* btnConfigure = nullptr;
    QCheckBox* cbAddHeader = nullptr;
    QCheckBox* cbNoDeleteBounce = nullptr;
    QCheckBox* cbChallengePersonsOnly = nullptr;
    QSpinBox* evDailyChallengeCap = nullptr;
    TAccountCombo* cbAccounts = nullptr;
    QLabel* lblAccountStatus = nullptr;
    QLabel* lblServerPorts = nullptr;
    QLabel* lblPortStatus = nullptr;
    QGroupBox* gbServer = nullptr;
    QLineEdit* edHostName = nullptr;
    QLineEdit* edLocalSmtpPort = nullptr;
    QLineEdit* edSmtpHost = nullptr;
    QLineEdit* edRemoteSmtpPort = nullptr;
    QLineEdit* edLocalPopPort = nullptr;
    QLineEdit* edPopHost = nullptr;
    QLineEdit* edRemotePopPort = nullptr;
    QComboBox* cbSmtpSecurity = nullptr;
    QComboBox* cbPopSecurity = nullptr;
    QLineEdit* edEmailAddress = nullptr;
    QPushButton* btnConfigure2 = nullptr;
    TDiagnosticDisplay* mmDiagnostic = nullptr;
    QPushButton* btnAuthorize = nullptr;
    QLabel* lblAuthorize = nullptr;
    QPushButton* btnClear = nullptr;
    QPushButton* btnSave = nullptr;
    QMenu* FTrayMenu = nullptr;
    QAction* miConfigure = nullptr;
    QAction* miAdvanced = nullptr;
    QAction* miResponseManager = nullptr;
    QAction* miPreviewToggle = nullptr;
    QAction* miAutoUpdate = nullptr;
    QAction* miHelp = nullptr;
    QAction* miOops = nullptr;
    QAction* miQuit = nullptr;
    std::string FSkin = "Desert";
};

// Whether the program started with that process id still runs (a zombie does not).
bool ProgramRunning(long long Pid);

// The one client of this process (null before creation and after destruction).
extern TClient* Client;
