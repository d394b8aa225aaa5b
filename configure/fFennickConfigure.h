// Configure's main window: the accounts of the e-mail programs in one check list, the modes
// of the command line, and the close sequence that tells the client it may go on.
#pragma once

#include <QWidget>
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
    void AddManualAccount(); // the button "ADD ACCOUNT (manual)"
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
    bool AutostartTicked() const;
    void SetAutostartTicked(bool Ticked);
    bool AutostartChanged() const { return FAutostartChanged; }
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
    std::string FAutostartCommand;
    bool FAutostartChanged = false;
    bool FResultCancel = false;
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
