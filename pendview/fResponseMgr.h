// Pendview's window, the Response Manager: the senders waiting for validation, and the
// whitelist. Changes are written whenever the program loses the focus and when it closes;
// the view is rebuilt from the files whenever the window is activated.
#pragma once

#include <QWidget>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "stores/uSentlist.h"

class QLabel;
class QLineEdit;
class QListWidget;
class QPushButton;
class QTreeWidget;

class TResponseMgr : public QWidget {
public:
    explicit TResponseMgr(QWidget* Parent = nullptr);
    ~TResponseMgr() override;

    // Program folder, skin, whitelist, hold time, pending list; from then on the window
    // saves on deactivation and refreshes on activation.
    void Startup();
    // Headless: presses the buttons named by the scripted answers for the window's caption.
    void RunScript();

    void FillPendingList();
    void FillUnchallengedList();
    void SaveChanges(); // EFileWrite (or a read error of the whitelist) when it cannot save
    void RefreshAll();
    // Writes what is left to write; Force: the program ends whatever happens (end of the
    // session), otherwise a failed write keeps the window open. True when it may close.
    bool Closing(bool Force);

    std::function<void()> OnClosed;

    std::string ProgramFolder;
    std::string WhitelistPath;
    bool WhitelistChanged = false;
    std::unique_ptr<TPendSentlist> Sentlist;

    QTreeWidget* lvSent;
    // Held mail that got no challenge, with the reason (read from the preview files).
    QTreeWidget* lvUnchallenged;
    QListWidget* lbWhitelist;
    QPushButton* sbMoveToWL;
    QPushButton* bDeleteMarked;
    QLineEdit* ebToWhitelist;
    QPushButton* bAddToWhitelist;
    QPushButton* bDeleteWhitelist;
    QPushButton* bExit;
    QLabel* Label1;
    QLabel* Label2;

    static constexpr const char* Caption = "Response Manager";
    // Where the hidden account serial of a row is kept, and the raw sender bytes.
    static constexpr int AccountRole = Qt::UserRole;
    static constexpr int SenderRole = Qt::UserRole + 1;

protected:
    bool event(QEvent* Event) override;
    bool eventFilter(QObject* Watched, QEvent* Event) override;
    void closeEvent(QCloseEvent* Event) override;

private:
    // A decision about a pending sender, kept until it is on disk so that it can be applied
    // again to the lists as another program may have rewritten them meanwhile.
    struct TSentChange {
        bool Queue = false; // true: delete (queue the held mail), false: moved to the whitelist
        std::string Address;
        std::string AccountText;
        std::string QueueKey; // delete: the key queued, when it was queued
        bool Queued = false;
    };

    void sbMoveToWLClick();
    void bDeleteMarkedClick();
    void bAddToWhitelistClick();
    void bDeleteWhitelistClick();

    void ApplySkin(const std::string& Name);
    void ApplySentChange(TSentChange& Change, bool Replay);
    void SaveSentlist();
    void SaveWhitelist();
    void LoadWhitelistBox();
    void SetWhitelistBox(const std::vector<std::string>& Lines);
    void AddToWhitelistBox(const std::string& Line);
    std::vector<std::string> WhitelistBoxLines() const;
    std::vector<int> SelectedRowsDescending() const;
    // Saves; an error is shown, except that a save the window starts by itself does not
    // show the same error again until something changes. False when the save failed.
    bool TrySave(bool Automatic);

    std::vector<TSentChange> FSentChanges;
    std::vector<std::string> FWhitelistBase; // the file's lines the box started from
    bool FStarted = false;
    bool FClosed = false;
    bool FBusy = false;
    std::string FLastAutoError;
};

// The whole program: the window, its class and the event loop. Returns the exit code.
int PendviewMain(int argc, char* argv[]);
