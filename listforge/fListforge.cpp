/*
 * A window that collects addresses from a file the user picks, shows them in an editable list and
 * merges that list into Whitelist.lst in the program folder. Startup must run first: it closes a
 * running Response Manager, moves to the program folder and applies the skin named in
 * CorvessaClient.Ini. ScanFile runs the scan on the GUI thread; for large files the progress
 * callback pumps events, so the window can be closed mid-scan. closeEvent then only sets
 * FStopScan, the callback returns false, and ScanFile closes the window once the scan returns.
 */
#include "listforge/fListforge.h"
#include "widgets/uHelpContext.h"

#include <QApplication>
#include <QCloseEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>
#include <chrono>
#include <filesystem>
#include <thread>
#include <unistd.h>

#include "listforge/uAddressScan.h"
#include "platform/uDialogs.h"
#include "platform/uIniFile.h"
#include "platform/uLaunch.h"
#include "platform/uPlatform.h"
#include "platform/uProgramFolder.h"
#include "platform/uWindowClass.h"
#include "stores/uSentlist.h"
#include "stores/uWhitelist.h"
#include "widgets/uScriptedWindow.h"
#include "widgets/uSkin.h"
#include "widgets/uWindowProgram.h"

namespace {

constexpr const char* ResponseMgrClass = "TResponseMgr";
constexpr int HelpContext = 170;
// How long a closing Response Manager may take to write its lists before we go on anyway.
constexpr int PendviewCloseSeconds = 15;

void ClosePendview() {
    // No Response Manager window means no message and no wait.
    if (!FindWindowClass(ResponseMgrClass)) return;
    Dialogs::ShowMessage("Response Manager must be closed while the WhiteList Builder is "
                         "running.  It will now be closed automatically.");
    PostCloseToClass(ResponseMgrClass);
    // The Response Manager writes its lists while it closes; its class disappears only
    // when it has ended, so waiting for that means its whitelist is on disk before ours.
    const auto Deadline =
        std::chrono::steady_clock::now() + std::chrono::seconds(PendviewCloseSeconds);
    // Polls every 50 ms while pumping events, and gives up after PendviewCloseSeconds even if the
    // window class is still there.
    while (std::chrono::steady_clock::now() < Deadline && FindWindowClass(ResponseMgrClass)) {
        QCoreApplication::processEvents();
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
}

} // namespace

TBuildWhitelist::TBuildWhitelist(QWidget* Parent) : QWidget(Parent) {
    setObjectName("TBuildWhitelist");
    setWindowTitle(Caption);

    bStartBuilding = new QPushButton("Select File to Import From", this);
    bStartBuilding->setObjectName("bStartBuilding");
    Label1 = new QLabel("New Addresses: (List is editable)", this);
    Label1->setObjectName("Label1");
    Memo1 = new QPlainTextEdit(this);
    Memo1->setObjectName("Memo1");
    Memo1->setLineWrapMode(QPlainTextEdit::NoWrap);
    pbScan = new QProgressBar(this);
    pbScan->setObjectName("pbScan");
    // The bar counts in tenths of a percent, matching the Done * 1000 / Total computed in
    // ScanFile.
    pbScan->setRange(0, 1000);
    pbScan->setVisible(false);
    Button1 = new QPushButton("Add New Addresses To Whitelist", this);
    Button1->setObjectName("Button1");
    Button2 = new QPushButton("Exit", this);
    Button2->setObjectName("Button2");
    Button3 = new QPushButton("HELP", this);
    Button3->setObjectName("Button3");

    auto* Layout = new QVBoxLayout(this);
    Layout->addWidget(bStartBuilding);
    Layout->addWidget(Label1);
    Layout->addWidget(Memo1, 1);
    Layout->addWidget(pbScan);
    auto* Buttons = new QHBoxLayout;
    Buttons->addWidget(Button1);
    Buttons->addWidget(Button3);
    Buttons->addWidget(Button2);
    Layout->addLayout(Buttons);
    resize(420, 480);

    connect(bStartBuilding, &QPushButton::clicked, this, [this] { bStartBuildingClick(); });
    connect(Button1, &QPushButton::clicked, this, [this] { MergeIntoWhitelist(); });
    connect(Button2, &QPushButton::clicked, this, [this] { close(); });
    connect(Button3, &QPushButton::clicked, this, [] { OpenHelp(HelpContext); });
    SetHelpContext(this, HelpContext);
}

void TBuildWhitelist::Startup() {
    ClosePendview();
    ProgramFolder = ::ProgramFolder();
    // A failed chdir is ignored.
    if (::chdir(ProgramFolder.c_str()) != 0) {
        // the folder may be gone; every path used below is absolute anyway
    }
    TIniFile Ini(ProgramFolder + "/CorvessaClient.Ini");
    // "Desert" is used when the ini has no Current Skin entry.
    ApplySkin(Ini.ReadString("LOCAL", "Current Skin", "Desert"));
}

void TBuildWhitelist::ApplySkin(const std::string& Name) {
    setStyleSheet(
        SkinStyleSheet(Name, "QWidget#TBuildWhitelist { background: #efe3c8; }"
                             "QPlainTextEdit { background: #fffaf0; border: 1px solid #b89b6a; }"
                             "QLabel { color: #6b4a1d; }"
                             "QPushButton { background: #d9c195; border: 1px solid #a88654; "
                             "border-radius: 3px; padding: 3px 10px; }"
                             "QPushButton:hover { background: #e6d2aa; }"));
}

void TBuildWhitelist::RunScript() {
    RunScriptedWindow(*this, Caption);
}

void TBuildWhitelist::SetBusy(bool Busy) {
    FScanning = Busy;
    // Exit and HELP stay enabled, so closing during a scan reaches closeEvent and requests a stop.
    for (QWidget* W : {static_cast<QWidget*>(bStartBuilding), static_cast<QWidget*>(Button1),
                       static_cast<QWidget*>(Memo1)})
        W->setEnabled(!Busy);
}

void TBuildWhitelist::bStartBuildingClick() {
    const std::string Path = Dialogs::OpenFileName("Select File to Import From");
    if (Path.empty()) return;
    ScanFile(Path);
}

void TBuildWhitelist::ScanFile(const std::string& Path) {
    // Guards against a second scan being started from events pumped by the progress callback.
    if (FScanning) return;
    TSaveStringList List;
    SetWhitelistOptions(List);

    std::error_code Ec;
    const auto Size = std::filesystem::file_size(Path, Ec);
    // When the size cannot be read, or the file is small, there is no bar and no callback, so no
    // events are pumped until the scan ends.
    const bool ShowProgress = !Ec && Size > ProgressThreshold;
    FStopScan = false;
    SetBusy(true);
    if (ShowProgress) {
        pbScan->setValue(0);
        pbScan->setVisible(true);
    }
    // Self becomes null if the window is destroyed during the pumped events, so later code can
    // tell not to touch members.
    QPointer<TBuildWhitelist> Self(this);
    TScanProgress Progress;
    if (ShowProgress)
        Progress = [Self](std::uint64_t Done, std::uint64_t Total) {
            if (!Self) return false;
            // For example, 3 MB done of 12 MB gives 250, a quarter of the bar; a Total of 0 shows
            // a full bar instead of dividing by zero.
            Self->pbScan->setValue(static_cast<int>(Total ? Done * 1000 / Total : 1000));
            QCoreApplication::processEvents();
            return Self && !Self->FStopScan;
        };
    ::ScanFile(Path, List, Progress);
    // The window is gone, so none of its members may be used.
    if (!Self) return;
    pbScan->setVisible(false);
    SetBusy(false);
    // FScanning is already false here, so this close() is accepted by closeEvent.
    if (FStopScan) {
        close(); // the window was closed while the scan ran
        return;
    }
    std::string Text;
    for (const std::string& S : List.Items()) {
        Text += S;
        Text += '\n';
    }
    Memo1->setPlainText(QString::fromStdString(Text));
}

void TBuildWhitelist::MergeIntoWhitelist() {
    // ProgramFolder is empty until Startup has run, so the path then comes from ProgramFile.
    const std::string Path =
        ProgramFolder.empty() ? ProgramFile("Whitelist.lst") : ProgramFolder + "/Whitelist.lst";
    TSaveStringList List;
    SetWhitelistOptions(List);
    try {
        List.LoadFromFile(Path);
    } catch (const std::exception& E) {
        // Writing now would replace a whitelist we could not read with our few lines.
        Dialogs::ShowMessage(E.what());
        return;
    }

    std::unordered_set<std::string> Known;
    for (const std::string& S : List.Items())
        Known.insert(LowerAZ(S));
    std::vector<std::string> All = List.Items();
    int Added = 0;
    for (const QString& Line : Memo1->toPlainText().split('\n')) {
        const std::string S = LowerAZ(TrimText(Line.toStdString()));
        if (S.find('.') == std::string::npos || S.find('@') == std::string::npos) continue;
        // insert fails for an address already known or already added from an earlier memo line, so
        // Added counts each new address once.
        if (!Known.insert(S).second) continue;
        All.push_back(S);
        ++Added;
    }
    FillSorted(List, std::move(All));
    try {
        List.SaveToFile(Path);
    } catch (const std::exception& E) {
        Dialogs::ShowMessage(E.what());
        return;
    }
    Dialogs::ShowMessage(std::to_string(Added) + " new addresses have been added to whitelist.");
    // The memo is cleared only after a successful save, so after a failed save the addresses stay
    // for another try.
    Memo1->clear();
}

void TBuildWhitelist::closeEvent(QCloseEvent* Event) {
    if (FScanning) {
        // the scan stops at its next piece and closes the window then
        FStopScan = true;
        // Ignoring keeps the window open until the scan returns.
        Event->ignore();
        return;
    }
    Event->accept();
    // In ListforgeMain this quits the application.
    if (OnClosed) OnClosed();
}

int ListforgeMain(int argc, char* argv[]) {
    return RunWindowProgram(argc, argv, "Listforge", [] {
        TBuildWhitelist Window;
        Window.OnClosed = [] { QCoreApplication::quit(); };
        // Startup runs before show, so the Response Manager is closed before this window appears.
        Window.Startup();
        Window.show();
        Window.RunScript();
        return QApplication::exec();
    });
}
