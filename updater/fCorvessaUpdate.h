// TCorvessaUpdate: the updater's window and everything it does. It reads the update table of
// Information.rtf from the update site, fetches the files listed for the installed product,
// stops the client, installs fetched programs and starts them, and starts the client again
// when it closes.
#pragma once

#include <QWidget>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/uWinInet.h"
#include "updater/uHints.h"
#include "updater/uUpdateTable.h"

class QLabel;
class QPushButton;
class QRadioButton;
class QScrollBar;
class TVxEditValue;
class QTextEdit;
class QProgressBar;
class QGroupBox;

// Day numbers: whole days since 30 December 1899.
int TodayDayNumber();
// Dates of Updater.ini: the user's short date format, always with a four-digit year so that
// a date reads back as the same day. Unreadable text reads as 0.
std::string DateToIniText(int Day);
int IniTextToDate(const std::string& Text);
// "MM/DD/YYYY" with the user's date separator.
std::string LastCheckedDateText(int Day);

class TCorvessaUpdate : public QWidget {
public:
    explicit TCorvessaUpdate(QWidget* Parent = nullptr);
    ~TCorvessaUpdate() override;

    // The start of a run up to the point where the window waits; false when the program is
    // to end at once (no connection to the update site, or a scheduled run not yet due).
    bool Startup(const std::vector<std::string>& Args);
    // Shows the window, or in a hidden scheduled run starts the check by itself.
    void Run();

    void CheckAndUpdate();
    void ForceReUpdate();
    void FetchFile(const std::string& RemoteName, const std::string& LocalName,
                   const TWinInet::TProgress& Progress);
    void InstallFile(const std::string& Name);
    void StopClient();
    void RestartClient();
    void ReadUpdaterSettings();
    void WriteUpdaterSettings();
    void ShowLastUpdate(const std::string& Version, int Date);
    void ShowReleaseNotes();
    void ProgressEvent(int Kind);
    // Restarts the client, saves the settings and frees the Internet access; runs once.
    void Closing();

    // The update site: the deployment value, https when it names no scheme.
    static std::string SiteAddress();
    static std::string SiteUrl(const std::string& FileName);

    std::string StatusText() const { return FStatus; }
    std::string ReleaseNotesText() const;
    int AutoDays() const;
    void SetAutoDays(int Days);
    bool HideScreens() const; // "Hide Auto-Update Screens?" is "YES"
    void SetHideScreens(bool Hide);
    bool Closed() const { return FClosed; }

    std::string ProductId;
    std::string InstalledVersion;
    std::string ProgramFolder;
    std::string LastVersion;
    int LastChecked = 0;
    bool Silent = false;
    bool ClientStopped = false;
    std::unique_ptr<TWinInet> Net;
    std::unique_ptr<TBigHint> Hint;

    // The notice shown when the update site cannot be reached.
    int NoConnectionBlinks = 11;
    int NoConnectionBlinkMs = 1000;
    // Called after the window has closed (the program then ends).
    std::function<void()> OnClosed;

protected:
    void closeEvent(QCloseEvent* Event) override;
    bool event(QEvent* Event) override;

private:
    void SetStatus(const std::string& Text);
    void LoadDocument();
    void ShowDocument();
    void VerifyChecksum(const rUpdateFile& File);
    bool StartInstalled(const std::string& Name, const std::vector<std::string>& Args);
    void NewInstallationNotice();
    void PumpAnswers();
    void PressButton(QPushButton* Button);

    QLabel* lLastChecked;
    QLabel* lLastVersion;
    QTextEdit* RichEdit1;
    QLabel* lScheduledUpdate;
    QLabel* StatusBar1;
    QProgressBar* Animate1;
    QWidget* Panel1;
    QPushButton* btnCheckUpdate;
    QPushButton* btnForceUpdate;
    QPushButton* btnQuit;
    TVxEditValue* evAutoDays;
    QScrollBar* udAutoDays; // the up-down control of evAutoDays
    QGroupBox* rgVisibleUpdate;
    QRadioButton* rbVisibleNo;
    QRadioButton* rbVisibleYes;

    std::vector<std::string> FDocumentLines;
    std::string FStatus;
    bool FClosed = false;
    bool FNoticeShown = false;
    bool FPumping = false;
};
