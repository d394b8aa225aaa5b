// Listforge's window in-process (merge into the whitelist), and the programs as processes:
// a running Pendview is closed first, then a headless import of a mailbox fills the whitelist.
#include <gtest/gtest.h>

#include <QApplication>
#include <QPlainTextEdit>
#include <QProcess>
#include <QProgressBar>
#include <QPushButton>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <thread>

#include "QtTestSupport.h"
#include "TestFolder.h"
#include "listforge/fListforge.h"
#include "platform/uWindowClass.h"

namespace fs = std::filesystem;

namespace {

// The whole suite shares one QApplication, created only if none exists yet. Argc and Argv are
// static because QApplication keeps references to them for its lifetime.
class ListforgeTest : public testing::Test {
protected:
    static void SetUpTestSuite() {
        static int Argc = 1;
        static char Arg0[] = "listforge_window";
        static char* Argv[] = {Arg0, nullptr};
        if (!QCoreApplication::instance()) new QApplication(Argc, Argv);
    }
    // Each test gets a fresh CORVESSA_HOME. CORVESSA_ANSWERS is cleared because the scan test sets
    // it, and it would otherwise answer dialogs in the next test.
    void SetUp() override {
        // TearDown returns to this folder before removing Home, so the next test never starts in a
        // folder that has been deleted.
        SavedCwd = fs::current_path();
        Home = MakeTempFolder("listforge");
        setenv("CORVESSA_HOME", Home.c_str(), 1);
        unsetenv("CORVESSA_ANSWERS");
    }
    void TearDown() override {
        fs::current_path(SavedCwd);
        fs::remove_all(Home);
    }
    std::string File(const std::string& Name) const { return Home + "/" + Name; }
    void Write(const std::string& Name, const std::string& Data) const {
        std::ofstream(File(Name), std::ios::binary) << Data;
    }
    std::string Read(const std::string& Name) const {
        std::ifstream In(File(Name), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(In), std::istreambuf_iterator<char>());
    }
    // Runs Window's merge and gives back the dialog lines it wrote.
    std::string Merge(TBuildWhitelist& Window) {
        // The dialogs write lines such as "dialog: caption | text | answer" to stderr, so stderr
        // is captured around the click.
        testing::internal::CaptureStderr();
        Window.findChild<QPushButton*>("Button1")->click();
        return testing::internal::GetCapturedStderr();
    }

    std::string Home;
    fs::path SavedCwd;
};

TEST_F(ListforgeTest, MergeAddsOnlyNewAddressesAndReportsTheCount) {
    Write("Whitelist.lst", "@@friends.org\r\nZed@X.org\r\n");
    TBuildWhitelist Window;
    Window.Startup();
    EXPECT_EQ(Window.windowTitle().toStdString(), "Build Whitelist From Import File");
    auto* Memo = Window.findChild<QPlainTextEdit*>("Memo1");
    ASSERT_NE(Memo, nullptr);
    const QString Lines = "  Ann@Host.org \nbob@x.org\nzed@x.org\nno-point@host\nno-at.org\n"
                          "\nbob@x.org\n";
    Memo->setPlainText(Lines);
    const std::string First = Merge(Window);
    EXPECT_NE(First.find("| 2 new addresses have been added to whitelist. | OK"), std::string::npos)
        << First;
    EXPECT_TRUE(Memo->toPlainText().isEmpty());
    EXPECT_EQ(Read("Whitelist.lst"), "@@friends.org\r\nann@host.org\r\nbob@x.org\r\nZed@X.org\r\n");

    // The same input again adds nothing, and the file stays unchanged.
    Memo->setPlainText(Lines);
    const std::string Second = Merge(Window);
    EXPECT_NE(Second.find("| 0 new addresses have been added to whitelist. | OK"),
              std::string::npos)
        << Second;
    EXPECT_EQ(Read("Whitelist.lst"), "@@friends.org\r\nann@host.org\r\nbob@x.org\r\nZed@X.org\r\n");
}

// A directory named Whitelist.lst makes the read fail. The merge must report it, report no count,
// leave the directory alone and keep the editor text.
TEST_F(ListforgeTest, UnreadableWhitelistIsNotReplaced) {
    fs::create_directories(File("Whitelist.lst/keep"));
    TBuildWhitelist Window;
    Window.Startup();
    auto* Memo = Window.findChild<QPlainTextEdit*>("Memo1");
    Memo->setPlainText("new@host.org\n");
    const std::string Err = Merge(Window);
    EXPECT_NE(Err.find("Cannot read file"), std::string::npos) << Err;
    EXPECT_EQ(Err.find("new addresses have been added"), std::string::npos) << Err;
    EXPECT_TRUE(fs::is_directory(File("Whitelist.lst/keep")));
    EXPECT_EQ(Memo->toPlainText().toStdString(), "new@host.org\n"); // kept for another try
}

TEST_F(ListforgeTest, ScanReplacesTheEditorWithTheSortedAddresses) {
    Write("book.html", "<p>Zoe@Mail.net</p> <a href='mailto:al@b.co'>al@b.co</a> x@y");
    TBuildWhitelist Window;
    Window.Startup();
    auto* Memo = Window.findChild<QPlainTextEdit*>("Memo1");
    Memo->setPlainText("old line\n");
    setenv("CORVESSA_ANSWERS", ("Select File to Import From=" + File("book.html")).c_str(), 1);
    testing::internal::CaptureStderr();
    Window.findChild<QPushButton*>("bStartBuilding")->click();
    const std::string Err = testing::internal::GetCapturedStderr();
    EXPECT_NE(Err.find("dialog: Select File to Import From |  | " + File("book.html")),
              std::string::npos)
        << Err;
    EXPECT_EQ(Memo->toPlainText().toStdString(), "al@b.co\nzoe@mail.net\n");
}

// A 6 MiB file is large enough for the scan to report progress. The values end at 1000, the bar is
// visible while it runs and hidden afterwards. show() is needed because a child can only be
// visible inside a shown window.
TEST_F(ListforgeTest, LargeFileShowsProgressWhileScanning) {
    std::string Data(6 << 20, ' ');
    Data.replace(100, 12, "big@file.org");
    // This replaces 13 characters with 13, so the file keeps its size. The trailing point stays
    // part of the address, as in the SentenceEndingPoint case.
    Data.replace(Data.size() - 20, 13, "end@file.org.");
    Write("big.mbox", Data);
    TBuildWhitelist Window;
    Window.Startup();
    Window.show();
    auto* Bar = Window.findChild<QProgressBar*>("pbScan");
    ASSERT_NE(Bar, nullptr);
    std::vector<int> Values;
    std::vector<bool> Visible;
    QObject::connect(Bar, &QProgressBar::valueChanged, [&](int V) {
        Values.push_back(V);
        Visible.push_back(Bar->isVisible());
    });
    Window.ScanFile(File("big.mbox"));
    ASSERT_FALSE(Values.empty());
    EXPECT_EQ(Values.back(), 1000);
    EXPECT_TRUE(Visible.back());
    EXPECT_FALSE(Bar->isVisible());
    EXPECT_EQ(Window.findChild<QPlainTextEdit*>("Memo1")->toPlainText().toStdString(),
              "big@file.org\nend@file.org.\n");
}

// The real programs: Pendview owns its window class until Listforge closes it; Listforge
// then imports a mailbox headless, answering its window, file dialog and message boxes.
TEST_F(ListforgeTest, ClosesRunningPendviewThenImportsMailbox) {
    Write("Whitelist.lst", "kept@old.org\r\n");
    Write("mbox", "From ann@host.org Thu Jan  4 10:00:00 2007\nFrom: Ann <Ann@Host.org>\n"
                  "To: \"Bo\" <bo@example.com>\n\n=?utf-8?B?x?= \x01\xFF binary mail@me.de.\n");

    QProcessEnvironment Env = QProcessEnvironment::systemEnvironment();
    Env.insert("CORVESSA_HOME", QString::fromStdString(Home));
    // Headless mode with the offscreen platform lets both programs run without a display, with
    // Listforge's dialogs answered from CORVESSA_ANSWERS.
    Env.insert("CORVESSA_HEADLESS", "1");
    Env.insert("QT_QPA_PLATFORM", "offscreen");
    Env.remove("CORVESSA_ANSWERS");

    QProcess Pendview;
    Pendview.setProcessEnvironment(Env);
    Pendview.start(PENDVIEW_PATH, {});
    ASSERT_TRUE(Pendview.waitForStarted(30000));
    // Once Pendview's window class TResponseMgr exists, Listforge has a running Response Manager
    // to close.
    ASSERT_TRUE(WaitUntil([] { return FindWindowClass("TResponseMgr"); }));

    const std::string Caption = "Build Whitelist From Import File";
    // The script presses Select File to Import From, gives the mailbox path, presses Add New
    // Addresses To Whitelist, and then presses Exit.
    Env.insert("CORVESSA_ANSWERS",
               QString::fromStdString(Caption + "=Select File to Import From\n" +
                                      "Select File to Import From=" + File("mbox") + "\n" +
                                      Caption + "=Add New Addresses To Whitelist\n" + Caption +
                                      "=Exit\n"));
    QProcess Listforge;
    Listforge.setProcessEnvironment(Env);
    Listforge.start(LISTFORGE_PATH, {});
    ASSERT_TRUE(Listforge.waitForFinished(60000));
    const std::string Err = Listforge.readAllStandardError().toStdString();
    EXPECT_EQ(Listforge.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(Listforge.exitCode(), 0) << Err;

    EXPECT_NE(Err.find("dialog: Listforge | Response Manager must be closed while the WhiteList "
                       "Builder is running.  It will now be closed automatically. | OK"),
              std::string::npos)
        << Err;
    EXPECT_NE(Err.find("| 3 new addresses have been added to whitelist. | OK"), std::string::npos)
        << Err;
    // Pendview must end by itself with exit code 0, and its window class must be gone.
    ASSERT_TRUE(Pendview.waitForFinished(30000));
    EXPECT_EQ(Pendview.exitCode(), 0);
    EXPECT_FALSE(FindWindowClass("TResponseMgr"));
    // The merged whitelist is sorted, with CRLF line endings, and the old entry is kept.
    EXPECT_EQ(Read("Whitelist.lst"),
              "ann@host.org\r\nbo@example.com\r\nkept@old.org\r\nmail@me.de.\r\n");
}

} // namespace
