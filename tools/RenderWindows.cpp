// RenderWindows: builds every window of the five programs over a sample program folder and
// saves a picture of each into the folder named by the first argument. Meant to run on the
// offscreen platform (scripts/screenshots.sh); nothing here talks to a server, and the sample
// folder is removed at the end.
//
//     RenderWindows docs/screenshots
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QPainter>
#include <QPixmap>
#include <QPlainTextEdit>
#include <QProcess>
#include <QTabWidget>
#include <QTableWidget>
#include <QThread>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <unistd.h>

#include "client/fChallengeProgress.h"
#include "client/fClient.h"
#include "client/fPreviewAction.h"
#include "client/fRecruiter.h"
#include "configure/dlgExitQuestions.h"
#include "configure/dlgManualAcct.h"
#include "configure/dlgRunningPrograms.h"
#include "configure/dlgServerComTest.h"
#include "configure/fFennickConfigure.h"
#include "listforge/fListforge.h"
#include "pendview/fResponseMgr.h"
#include "platform/uNamedEvent.h"
#include "stores/uSentlist.h"
#include "updater/fCorvessaUpdate.h"
#include "updater/uHints.h"

namespace fs = std::filesystem;

namespace {

// Absolute folder for the PNG files, set once in main before any Save.
QString OutFolder;
// Count of pictures written, reported at the end of main.
int Saved = 0;

void WriteFile(const fs::path& Path, const std::string& Data) {
    // Missing parent folders are created first, so the sample tree needs no separate mkdir steps.
    fs::create_directories(Path.parent_path());
    // The temporary stream closes at the end of the statement. Binary mode keeps the \r\n pairs
    // byte for byte.
    std::ofstream(Path, std::ios::binary) << Data;
}

// Five rounds of event processing with 10 ms pauses, about 50 ms in all. This gives layouts and
// deferred paints time to finish before a grab.
void Settle() {
    for (int I = 0; I < 5; ++I) {
        QCoreApplication::processEvents();
        QThread::msleep(10);
    }
}

// The offscreen platform draws no window frames: a plain title bar above the window's
// picture tells which window it is.
QImage WithTitleBar(const QPixmap& Body, const QString& Title) {
    // A window with no title gets no bar and is saved as grabbed.
    if (Title.isEmpty()) return Body.toImage();
    const int Bar = 26;
    // The body is drawn at x 1, y Bar, so the extra 2 columns and 1 row leave a one-pixel border
    // on the left, right and bottom. A 640x420 body gives a 642x447 picture.
    QImage Out(Body.width() + 2, Body.height() + Bar + 1, QImage::Format_RGB32);
    Out.fill(QColor("#5a4a32"));
    QPainter P(&Out);
    QFont F = QApplication::font();
    F.setBold(true);
    P.setFont(F);
    P.setPen(Qt::white);
    P.drawText(QRect(10, 0, Out.width() - 20, Bar), Qt::AlignVCenter | Qt::AlignLeft, Title);
    P.drawPixmap(1, Bar, Body);
    return Out;
}

// Shows W (when it is not shown yet), lets it lay itself out and saves what it paints.
void Save(QWidget& W, const char* Name) {
    // A menu already opened with popup is visible and is grabbed where it stands, not shown again.
    if (!W.isVisible()) W.show();
    Settle();
    // Line edits show the start of their text, as they do before anyone types.
    for (QLineEdit* E : W.findChildren<QLineEdit*>()) {
        E->deselect();
        E->setCursorPosition(0);
    }
    Settle();
    const QString Path = OutFolder + "/" + Name + ".png";
    // Only framed top-level windows get the painted title bar. Menus, frameless windows and child
    // widgets are grabbed as they are.
    const QImage Picture = W.isWindow() && !qobject_cast<QMenu*>(&W) &&
                                   !W.windowFlags().testFlag(Qt::FramelessWindowHint)
                               ? WithTitleBar(W.grab(), W.windowTitle())
                               : W.grab().toImage();
    // PNG quality 0 is the strongest compression.
    if (Picture.save(Path, "PNG", 0)) {
        std::printf("%s\n", Path.toLocal8Bit().constData());
        ++Saved;
    } else {
        std::fprintf(stderr, "RenderWindows: cannot write %s\n", Path.toLocal8Bit().constData());
    }
}

// Returns null and names the missing control on stderr. Callers guard the result, so a missing
// control leaves the picture on its default state instead of stopping the run.
template <class T> T* Find(QWidget& W, const char* Name) {
    T* C = W.findChild<T*>(Name);
    if (!C) std::fprintf(stderr, "RenderWindows: no control %s\n", Name);
    return C;
}

// Text of the day number DaysAgo days before Today(), the form the invitation list stores.
std::string Day(int DaysAgo) {
    return std::to_string(Today() - DaysAgo);
}

// Wraps each line in a \par with CRLF after a fixed font-table header. The first line of the list
// given here is a table line and the empty line ends the table, the layout ReadUpdateTable and
// ReleaseNotes expect.
std::string Rtf(const std::vector<std::string>& Lines) {
    std::string R = "{\\rtf1\\ansi\\ansicpg1252\\deff0{\\fonttbl{\\f0\\fswiss Arial;}}\r\n"
                    "\\viewkind4\\uc1\\pard\\f0\\fs20 ";
    for (const std::string& L : Lines)
        R += L + "\\par\r\n";
    return R + "}\r\n";
}

// One INI section per account, named after it. The POP port is always one above the SMTP port, so
// Local 2500 and 2502 give the pairs 2500/2501 and 2502/2503, with no overlap.
std::string Account(const std::string& Name, int Local, int Serial, const std::string& Host,
                    const std::string& Address) {
    return "[" + Name + "]\r\nAccount Name=" + Name +
           "\r\nAccount Type=Auto\r\nInstalled=1\r\nOLD SMTP Port=25\r\nOLD POP Host=" + Host +
           "\r\nOLD POP Port=110\r\nSMTP Port=" + std::to_string(Local) +
           "\r\nPOP Port=" + std::to_string(Local + 1) + "\r\nSMTP Host=smtp." + Host +
           "\r\nPOP Host=pop." + Host + "\r\neMail Address=" + Address +
           "\r\nSerial=" + std::to_string(Serial) + "\r\n";
}

// The sample program folder: settings, two accounts, senders waiting for an answer, a
// whitelist, the recruitment message, the updater's document and a small mailbox to import.
void WriteSampleFolder(const fs::path& Root) {
    const fs::path Home = Root / "home";
    // The byte held in US joins each address to the field that follows it in Invitations.lst.
    const std::string US = "\x1F";
    WriteFile(Home / "CorvessaClient.Ini",
              "[SERVER]\r\nHost=127.0.0.1\r\n[LOCAL]\r\nMsg Handling=1\r\nResponse Messages=2\r\n"
              "Holdtime=10\r\nAppendToOutgoing=1\r\nAddHeader=1\r\nCurrent Skin=Desert\r\n"
              "[PTEST]\r\nFlag=1\r\n");
    WriteFile(Home / "FNAccounts.Ini",
              Account("Mozilla: Thunderbird: Home", 2500, 1, "example.org", "anna@example.org") +
                  Account("Mozilla: Thunderbird: Work", 2502, 2, "corp.example.com",
                          "anna.berg@corp.example.com"));
    // The entries are dated 0, 1, 2, 4 and 6 days back, so the list shows different ages.
    WriteFile(Home / "Invitations.lst",
              "peter@lists.example.net" + US + "1=" + Day(0) + ":Minutes of Tuesday's meeting\r\n" +
                  "offers@shop.example.biz" + US + "1=" + Day(1) + ":Your weekly deals\r\n" +
                  "j.schmidt@example.de" + US + "2=" + Day(2) +
                  ":=?utf-8?B?R3LDvMOfZSBhdXMgQmVybGlu?=\r\n" + "noreply@bank.example.com" + US +
                  "2=" + Day(4) + ":Statement available\r\n" + "maria@example.org" + US +
                  "1=" + Day(6) + ":Photos from the weekend\r\n");
    WriteFile(Home / "Whitelist.lst", "@@example.org\r\nbob@example.com\r\n"
                                      "carol@friends.example.net\r\nnews@club.example.org\r\n");
    WriteFile(Home / "recruit-1.txt",
              "Hello,\r\n\r\nI use Corvessa to keep unwanted mail out of my inbox. Your "
              "message is waiting for you to confirm that you are a person: please follow "
              "the link below, type the numbers shown, and it will be delivered.\r\n\r\n"
              "Thank you,\r\nAnna\r\n");
    WriteFile(Home / "Recruit.Ini", "[File]\r\nFile=recruit-1.txt\r\nFormat=0\r\n"
                                    "[Server]\r\nAuthenticate=1\r\nName=smtp.example.org\r\n"
                                    "UserName=anna\r\n");
    WriteFile(Home / "Information.rtf",
              Rtf({"CorvessaPE;1.0.3.2;CorvessaClient.eee", "", "Corvessa 1.0.3.2",
                   "- The preview window lists held mail with its sender and subject.",
                   "- Challenges go out in runs of at most 50 senders.",
                   "- Pendview and Listforge share the whitelist safely."}));
    WriteFile(Home / "Updater.ini", "[Main]\r\nLast Version=1.0.3.2\r\nAuto Update Days=7\r\n"
                                    "Visible Update=0\r\n");
    std::string Mbox;
    const char* Senders[] = {"bob@example.com", "\"Dana Lee\" <dana@example.net>",
                             "eve.miller@mail.example.org", "frank@club.example.org",
                             "grace@example.co.uk"};
    // Five messages in mbox form, each opened by a "From " line and closed by a blank line. Each
    // has its own sender plus one address in the body.
    for (int I = 0; I < 5; ++I)
        Mbox += std::string("From x Thu Jan  4 10:00:00 2007\nFrom: ") + Senders[I] +
                "\nTo: anna@example.org\nSubject: note " + std::to_string(I) +
                "\n\nsee you soon, write to carol@friends.example.net\n\n";
    WriteFile(Root / "import.mbx", Mbox);
    // A registry in which Thunderbird is installed, for Configure's list.
    WriteFile(Root / "prefix" / "user.reg",
              "WINE REGISTRY Version 2\n;; All keys relative to \\\\User\\\\S-1-5-21-0-0-0-1000\n"
              "\n[Software\\\\Mozilla\\\\Mozilla ThunderBird] 1700000000\n\n");
}

// Stands in for the Thunderbird handler: the two sample accounts and one not yet installed.
class TSampleHandler : public TMailHandler {
public:
    // Reports three labels under this handler's index and always succeeds, whatever the host
    // holds.
    bool Enumerate(TMailHandlerHost& Host, int HandlerIndex) override {
        for (const char* L : {"Mozilla: Thunderbird: Home", "Mozilla: Thunderbird: Work",
                              "Mozilla: Thunderbird: Club"})
            Host.AddLabel(L, HandlerIndex, false);
        return true;
    }
    // Install, Uninstall and Verify do nothing and report success, so no real mail client settings
    // are touched.
    bool Install(TMailHandlerHost&, rAccountVars&) override { return true; }
    bool Uninstall(TMailHandlerHost&, rAccountVars&) override { return true; }
    bool Verify(TMailHandlerHost&, rAccountVars&) override { return true; }
};

// Each window lives in its own block, so one TClient is destroyed before the next is built.
void RenderClient(const fs::path& Home) {
    {
        // The account list is read before the page is reset and account 0 selected, so the page
        // has an account to show.
        TClient C;
        C.LoadSettings();
        C.AccountList().ReadSections();
        C.ResetAccountPage();
        C.SelectAccount(0);
        C.ShowSettingsWindow();
        Save(C, "client-settings");
        // Index 1 is the second tab of pcMain. If the control is missing, the second picture
        // repeats the first page.
        if (auto* Tabs = Find<QTabWidget>(C, "pcMain")) Tabs->setCurrentIndex(1);
        Save(C, "client-advanced");
        // A null tray menu yields no menu picture. Otherwise popup makes the menu visible for
        // Save, and it is hidden again afterwards.
        if (QMenu* Menu = C.TrayMenu()) {
            Menu->popup(QPoint(0, 0));
            Save(*Menu, "client-tray-menu");
            Menu->hide();
        }
    }
    {
        // Started with "SHOW": the Advanced page carries the diagnostic display.
        TClient C({"SHOW"});
        // This client is built with "SHOW", unlike the first, and is loaded the same way.
        C.LoadSettings();
        C.AccountList().ReadSections();
        C.ResetAccountPage();
        C.SelectAccount(0);
        // The lines are fed in before the settings window is shown, so the Advanced page already
        // holds them when it is grabbed.
        for (const char* Line :
             {"POP 2501 connected from 127.0.0.1", "POP 2501 >> USER anna", "POP 2501 << +OK",
              "POP 2501 >> PASS secret", "POP 2501 << +OK 5 messages", "POP 2501 >> STAT",
              "classify 1 peter@lists.example.net: Questionable, held",
              "classify 2 bob@example.com: whitelisted, shown as 1",
              "classify 3 maria@example.org: stamp OK, shown as 2", "POP 2501 << +OK 2 10411",
              "challenge sent to peter@lists.example.net", "POP 2501 >> QUIT", "POP 2501 closed"})
            C.ShowDiagnostic(Line);
        C.ShowSettingsWindow();
        if (auto* Tabs = Find<QTabWidget>(C, "pcMain")) Tabs->setCurrentIndex(1);
        Save(C, "client-diagnostic");
    }
    {
        // A preview record as the list shows it: not yet seen, not marked for deletion.
        auto Record = [](const char* Sender, const char* UID, const char* Subject, int DisplayNo,
                         int Size, char Category) {
            rMessage M;
            M.Sender = Sender;
            M.UID = UID;
            M.Subject = Subject;
            M.DisplayNo = DisplayNo;
            M.Size = Size;
            M.Category = Category;
            return M;
        };
        TDynamicMessageArray Records;
        Records.push_back(Record("bob@example.com", "u1", "Lunch on Friday?", 1, 2310, 'G'));
        Records.push_back(
            Record("peter@lists.example.net", "u2", "Minutes of Tuesday's meeting", 0, 18211, 'Q'));
        Records.push_back(
            Record("offers@shop.example.biz", "u3", "Your weekly deals", 0, 40960, 'C'));
        Records.push_back(
            Record("maria@example.org", "u4", "Photos from the weekend", 2, 512000, 'G'));
        Records.push_back(Record("MAILER-DAEMON@mx.example.org", "u5",
                                 "Undelivered Mail Returned to Sender", 0, 3100, 'B'));
        TPreviewAction P(Records, 2, nullptr);
        P.resize(640, 420);
        P.show();
        Settle();
        // The row is selected only after show and Settle. Row 1 is the second record, which gives
        // the picture a highlighted line.
        P.lvMessageList->selectRow(1);
        Save(P, "client-preview");
        P.Cancelled = true;
    }
    {
        TRecruiter R("smtp.example.org", 25, (Home / "recruit-1.txt").string(), 0, 10);
        R.resize(560, 460);
        Save(R, "client-recruiter");
    }
    {
        // Built on the heap and deleted explicitly once its picture is saved. Five steps are taken
        // before the grab.
        auto* Progress = new TChallengeProgress(12);
        // Qt would otherwise delete the widget when it closes, and the explicit delete below would
        // then run on a freed object.
        Progress->setAttribute(Qt::WA_DeleteOnClose, false);
        Progress->showNormal();
        for (int I = 0; I < 5; ++I)
            Progress->StepProgress();
        Progress->resize(560, 200);
        Save(*Progress, "client-challenge-progress");
        delete Progress;
    }
}

void RenderConfigure(const fs::path& Root) {
    // The configure window receives this named event by reference, so the event must outlive W.
    TNamedEvent Ready("ConfigReady");
    TInstallerTable Table = CreateInstallerTable();
    // Rows whose product contains either spelling get the sample handler. Enumerate then lists the
    // sample accounts and no real installation is queried.
    for (TInstallers& Row : Table)
        if (Row.Product.find("ThunderBird") != std::string::npos ||
            Row.Product.find("Thunderbird") != std::string::npos)
            Row.Handler = std::make_unique<TSampleHandler>();
    {
        TFennickConfigure W("", std::move(Table), Ready);
        W.BuildList();
        W.resize(560, 440);
        Save(W, "configure");
        // Hidden before the block ends and W is destroyed.
        W.hide();
    }
    {
        rAccountVars A;
        A.AccountName = "Club account";
        A.SMTPPort = 2504;
        A.POPPort = 2505;
        TManualAcct D(A);
        D.edAccountName->setText("Club account");
        D.edSMTPHost->setText("smtp.club.example.org");
        D.edPOPHost->setText("pop.club.example.org");
        D.edEmail->setText("anna@club.example.org");
        Save(D, "configure-manual-account");
    }
    {
        // A running "thunderbird" (a sleeping stand-in of that name) for the list.
        const QString Fake = QString::fromStdString((Root / "thunderbird").string());
        // The link gives /bin/sleep the mail client's name, so the process list shows a running
        // client.
        QFile::link("/bin/sleep", Fake);
        QProcess Mail;
        // The argument 30 keeps the process alive well past the grab. It is killed and waited for
        // afterwards, so it does not outlive the tool.
        Mail.start(Fake, {"30"});
        Mail.waitForStarted();
        // A fresh table is needed because the earlier one was moved into the configure window.
        const TInstallerTable Rows = CreateInstallerTable();
        TRunningPrograms D(Rows, false);
        D.ListPrograms();
        Save(D, "configure-running-programs");
        Mail.kill();
        Mail.waitForFinished();
    }
    {
        TServerComTest D;
        Save(D, "configure-port-test");
    }
    {
        TExitQuestions D;
        D.edEmail->setText("anna@example.org");
        D.memoComments->setPlainText("Moving to a new computer.");
        Save(D, "configure-exit-questions");
    }
}

void RenderPendview() {
    TResponseMgr W;
    W.Startup();
    W.resize(880, 460);
    Save(W, "pendview");
    W.hide();
}

void RenderUpdater(const fs::path& Home) {
    {
        // ProgramFolder is set before ReadUpdaterSettings, so the settings and release notes come
        // from the sample Updater.ini and Information.rtf.
        TCorvessaUpdate W;
        W.ProgramFolder = Home.string();
        W.ReadUpdaterSettings();
        // The last update is shown as three days before the current day number.
        W.ShowLastUpdate(W.LastVersion, TodayDayNumber() - 3);
        W.ShowReleaseNotes();
        Save(W, "updater");
        W.hide();
    }
    {
        TBigHint Notice("INTERNET CONNECTION not available for Corvessa update.", 0, 10);
        Save(Notice, "updater-no-connection");
        Notice.hide();
    }
}

void RenderListforge(const fs::path& Root) {
    TBuildWhitelist W;
    W.Startup();
    // Scanning the sample mailbox fills the list with addresses before the grab.
    W.ScanFile((Root / "import.mbx").string());
    W.resize(520, 440);
    Save(W, "listforge");
    W.hide();
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: RenderWindows <folder for the PNG files>\n");
        return 2;
    }
    // Made absolute so the printed paths and the final summary do not depend on the working
    // folder, which changes below.
    OutFolder = QDir(QString::fromLocal8Bit(argv[1])).absolutePath();
    QDir().mkpath(OutFolder);

    // Everything the windows read and write stays in a sample folder of our own.
    std::string Templ = (fs::temp_directory_path() / "corvessa-render-XXXXXX").string();
    // mkdtemp replaces the six X characters in Templ in place and creates the folder. That is why
    // Templ is a writable string.
    const fs::path Root = ::mkdtemp(Templ.data());
    const fs::path Home = Root / "home";
    WriteSampleFolder(Root);
    // These variables point every program's home, registry prefix and config at the sample folder.
    // They are set before any window is built.
    setenv("CORVESSA_HOME", Home.c_str(), 1);
    setenv("WINEPREFIX", (Root / "prefix").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (Root / "config").c_str(), 1);
    setenv("CORVESSA_HEADLESS", "1", 1);
    // Cleared so that no value from the calling environment reaches the programs.
    unsetenv("CORVESSA_ANSWERS");
    // The offscreen platform is set only when the caller has chosen no platform.
    if (!std::getenv("QT_QPA_PLATFORM")) setenv("QT_QPA_PLATFORM", "offscreen", 1);
    std::error_code Ec;
    // The error-code overload does not throw, so the run continues in the old folder if Home
    // cannot be entered.
    fs::current_path(Home, Ec);

    int Code = 0;
    {
        // Built after the environment is set, because Qt reads QT_QPA_PLATFORM here. The block
        // also destroys it before the sample folder is removed.
        QApplication App(argc, argv);
        // Hiding one window after another then does not make the application quit.
        App.setQuitOnLastWindowClosed(false);
        // An exception stops the remaining render steps, but the pictures already saved stay and
        // the folder is still removed. The exit code becomes 1.
        try {
            RenderClient(Home);
            RenderConfigure(Root);
            RenderPendview();
            RenderUpdater(Home);
            RenderListforge(Root);
        } catch (const std::exception& E) {
            std::fprintf(stderr, "RenderWindows: %s\n", E.what());
            Code = 1;
        }
    }
    // The error-code form does not throw, so a failed cleanup still reaches the summary.
    fs::remove_all(Root, Ec);
    std::printf("%d pictures in %s\n", Saved, OutFolder.toLocal8Bit().constData());
    return Code;
}
