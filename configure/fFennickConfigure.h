// Configure's main window: the accounts of the e-mail programs in one check list, the modes
// of the command line, and the close sequence that tells the client it may go on.
#pragma once

#include <QWidget>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "configure/uInstallers.h"
#include "platform/uRegistry.h"
#include "stores/uFNAccounts.h"

class QCheckBox;
class QLabel;
class QListWidget;
class QListWidgetItem;
class QPushButton;
class TManualAcct;
class TNamedEvent;

class TFennickConfigure : public QWidget, public TMailHandlerHost {
public:
    // FirstParam: the first command-line parameter ("" when none). ConfigReady is the event
    // the program opened at start.
    TFennickConfigure(std::string FirstParam, TInstallerTable Installers, TNamedEvent& ConfigReady,
                      QWidget* Parent = nullptr);
    ~TFennickConfigure() override;

    // Shows the window (hidden in SETUP mode) and schedules the first activation.
    void Start();
    // The window became the program's active window.
    void Activate();

    // TMailHandlerHost
    void AddLabel(const std::string& Text, int HandlerIndex, bool Ticked) override;
    bool SetTicked(const std::string& Label, bool Ticked) override;
    TRegistry& Registry() override { return *FRegistry; }
    TFNAccounts& Accounts() override;

    // The pieces, public so that tests and the headless driver reach them.
    void BuildList();
    void ApplyChanges(); // the button "APPLY CHANGES"
    void ApplyTicks();
    // The button "ADD ACCOUNT (manual)". Type, when given, fills the dialog's fields instead of
    // a person (the command line); true when an account was saved.
    bool AddManualAccount(const std::function<void(TManualAcct&)>& Type = {});
    // The manual account Name, shown in its dialog with what it holds (its sign-in and local
    // TLS too), changed by Type (without Type: by a person) and saved (under the name now in
    // the dialog). False when Name is no manual account or the name was emptied.
    bool ChangeManualAccount(const std::string& Name,
                             const std::function<void(TManualAcct&)>& Type = {});
    // Driven from the command line: no window is shown, and the end of the run tells nobody
    // (the client waits only for the runs it started).
    void SetCommandLine() { FCommandLine = true; }
    // The entry of that label: the exact text, else the one entry that matches in any case;
    // -1 when none (or several) match.
    int FindLabel(const std::string& Label) const;
    bool RunningProgramsCheck();
    void ApplyAutostart();
    void RunUninstall(); // ends the program with exit code 1 or 0
    bool UninstallAllAccounts();
    void CleanUp();
    void Terminate(); // SIGTERM: leave as the end of the session would

    int Count() const;
    std::string Label(int Index) const;
    bool Ticked(int Index) const;
    int HandlerIndex(int Index) const;
    void SetTickedAt(int Index, bool Ticked); // as if the user clicked
    bool HasBaseline() const { return FBaseline.has_value(); }
    bool Differs(int Index) const;    // state differs from the baseline
    std::string Tag(int Index) const; // "connect", "disconnect" or ""
    bool ApplyEnabled() const;
    bool ResultCancel() const { return FResultCancel; }
    bool AutostartTicked() const;
    void SetAutostartTicked(bool Ticked);
    bool AutostartChanged() const { return FAutostartChanged; }
    // The command of the autostart entry: the client of the binaries' folder on this program
    // folder, both named in its environment, since the desktop session knows neither.
    static std::vector<std::string> AutostartArgs();
    static const char* const AutostartCaption;
    bool RawView() const { return FRawView; }
    const TInstallerTable& Installers() const { return FInstallers; }

    static const char* const Caption;
    static const char* const Instructions;

protected:
    void closeEvent(QCloseEvent* Event) override;

private:
    std::string Mode() const; // the first parameter, upper-cased
    void DeferredCommand();
    void OnItemChanged(QListWidgetItem* Item);
    void TakeBaseline(int Inverted);
    void RefreshList();
    void ShowError(const std::exception& E);
    // Writes the sign-in and local TLS a manual account dialog gave (Problem empty) or, with
    // Problem, leaves the section's own and tells the person why the new ones were not taken.
    void SaveManualExtras(const std::string& Section, const std::string& Problem,
                          const rAccountOAuth2& OAuth2, const rAccountLocalTls& LocalTls);
    void StopClient();
    void DriveHeadless();
    bool HandleAnswer(const std::string& Answer);
    void SetTickedSilently(int Index, bool Ticked);

    std::string FFirstParam;
    TInstallerTable FInstallers;
    TNamedEvent& FConfigReady;
    std::unique_ptr<TRegistry> FRegistry;
    std::unique_ptr<TFNAccounts> FAccounts;
    std::optional<std::vector<bool>> FBaseline;
    bool FActivatedOnce = false;
    bool FRawView = false;
    std::vector<std::string> FAutostartArgs; // as read at activation; none: no entry
    bool FAutostartChanged = false;
    bool FResultCancel = false;
    bool FCommandLine = false;
    bool FPortTestDone = false;
    bool FClosing = false;
    bool FClosed = false;
    bool FUpdating = false;
    int FBusy = 0; // inside one of our own steps or modal dialogs: no new activation

    QLabel* lblHeading = nullptr;
    QLabel* lblInstructions = nullptr;
    QLabel* lblClosingDown = nullptr;
    QCheckBox* cbAutoStart = nullptr;
    QListWidget* clbAccounts = nullptr;
    QPushButton* btnApply = nullptr;
    QPushButton* btnAddAccount = nullptr;
    QPushButton* btnTestPorts = nullptr;
    QPushButton* btnExit = nullptr;
    QPushButton* btnHidden = nullptr;
};
