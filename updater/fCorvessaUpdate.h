// TCorvessaUpdate: the updater's window and everything it does. It reads the update table of
// Information.rtf from the update site, fetches the files listed for the installed product,
// stops the client, installs fetched programs and starts them, and starts the client again
// when it closes.
#pragma once

#include <QWidget>
#include <functional>
#include <map>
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
class TFetchedFile;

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
    // Without arguments the product and version are the ones the client passes.
    bool Startup(const std::vector<std::string>& Args);
    // Shows the window, or in a hidden scheduled run starts the check by itself. Started
    // without arguments, the window first looks for updates (LookForUpdates).
    void Run();

    void CheckAndUpdate();
    void ForceReUpdate();
    // Reads the update table from the site and says what it offers, in the status bar and,
    // headless, on standard error; installs nothing. With nothing to install it counts as a
    // check, as CheckAndUpdate would.
    void LookForUpdates();
    // Fetches RemoteName into the program folder as LocalName. The file there is replaced
    // only by a complete download.
    void FetchFile(const std::string& RemoteName, const std::string& LocalName,
                   const TWinInet::TProgress& Progress);
    // Fetches an update file into a temporary file beside the file it will replace
    // (InstalledPath) and checks it against its SHA-256 when the table lists one; a refused
    // or broken download leaves nothing behind. InstallFile then puts it in place.
    void FetchUpdate(const rUpdateFile& File, const TWinInet::TProgress& Progress);
    // Stops the client and puts the file fetched for Name in place; a program is started.
    void InstallFile(const std::string& Name);
    // Where an update file is installed: a program "X.eee" as "X" in the binaries' folder,
    // any other file under its own name in the program folder.
    std::string InstalledPath(const std::string& Name) const;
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
    // Steps shared by a check and a look: Information.rtf fetched, shown and read for the
    // product, the release notes left in the view.
    rUpdateTable ReadSiteTable();
    void Download(const std::string& RemoteName, const std::string& LocalPath,
                  const TWinInet::TProgress& Progress);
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
    // Fetched update files not yet installed, by name; whatever is left is removed.
    std::map<std::string, std::unique_ptr<TFetchedFile>> FFetched;
    bool FLookFirst = false; // started without arguments
    std::string FStatus;
    bool FClosed = false;
    bool FNoticeShown = false;
    bool FPumping = false;
};
