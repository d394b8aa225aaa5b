// The help file: every help context the programs use has its own page in CorvessaHelp.html,
// the file sits beside the built programs, and F1 in the client's windows opens the page of
// the focused control's context (headless, the launch is the "open:" line on stderr).
#include <gtest/gtest.h>
#include <unistd.h>

#include <QApplication>
#include <QDirIterator>
#include <QFile>
#include <QMenu>
#include <QPushButton>
#include <QRegularExpression>
#include <QTabWidget>
#include <QTest>
#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>

#include "ClientCoreTestHome.h"
#include "client/fClient.h"
#include "platform/uLaunch.h"
#include "widgets/uHelpContext.h"

namespace {

// Reads the whole file as bytes; a file that cannot be opened gives an empty string, which the
// check on the help file below turns into a failure.
std::string ReadAll(const std::string& Path) {
    std::ifstream F(Path, std::ios::binary);
    std::stringstream S;
    S << F.rdbuf();
    return S.str();
}

// Every help context named in the programs' sources.
std::set<int> ContextsInCode() {
    std::set<int> Found;
    // Matches three kinds of use: SetHelpContext(Widget, 60);, OpenHelp(60) and HelpContext = 60;,
    // capturing the number. The number must be a literal followed by ")" or ";", so OpenHelp(Ctx)
    // with a variable is not counted.
    const QRegularExpression Use(
        R"((?:SetHelpContext\([^,;]+,\s*|OpenHelp\(|HelpContext\s*=\s*)(\d+)\s*[);])");
    // Only these folders are searched, each with its subfolders; a context used anywhere else is
    // not checked.
    for (const char* Dir :
         {"client", "configure", "pendview", "listforge", "updater", "mail", "widgets"}) {
        QDirIterator It(QString(SOURCE_DIR "/") + Dir, {"*.cpp", "*.h"}, QDir::Files,
                        QDirIterator::Subdirectories);
        while (It.hasNext()) {
            const QString Text = QString::fromStdString(ReadAll(It.next().toStdString()));
            // A set is used, so a context used in many places is checked once.
            for (auto M = Use.globalMatch(Text); M.hasNext();)
                Found.insert(M.next().captured(1).toInt());
        }
    }
    return Found;
}

TEST(HelpFile, EveryContextInTheCodeHasAPageOfHelp) {
    // These known contexts make the test fail if the pattern stops matching, rather than passing
    // with an empty set.
    const std::set<int> Contexts = ContextsInCode();
    // The windows of all five programs that have help.
    for (int Known : {10, 40, 50, 60, 70, 80, 100, 150, 170})
        EXPECT_TRUE(Contexts.count(Known)) << Known;
    const std::string Html = ReadAll(SOURCE_DIR "/docs/help/CorvessaHelp.html");
    ASSERT_FALSE(Html.empty());
    // The copy beside the programs must be byte for byte the same as the source file.
    EXPECT_EQ(ReadAll(BIN_DIR "/CorvessaHelp.html"), Html) << "not copied beside the programs";
    for (int C : Contexts) {
        SCOPED_TRACE(C);
        const std::string Open = "<section id=\"" + std::to_string(C) + "\">";
        const size_t Begin = Html.find(Open);
        ASSERT_NE(Begin, std::string::npos);
        // The page runs from its opening tag to the next "</section>". If there is none, find
        // gives npos, and substr takes the rest of the file.
        const std::string Page = Html.substr(Begin, Html.find("</section>", Begin) - Begin);
        // A real page: a title, the controls one by one, and what to do when it fails.
        EXPECT_NE(Page.find("<h2>"), std::string::npos);
        size_t Controls = 0;
        // Counts each "<dt>" by searching again one byte past the last hit.
        for (size_t P = Page.find("<dt>"); P != std::string::npos; P = Page.find("<dt>", P + 1))
            ++Controls;
        EXPECT_GE(Controls, 3u);
        EXPECT_NE(Page.find("When something fails"), std::string::npos);
        // Counted in bytes, markup included.
        EXPECT_GT(Page.size(), 800u);
    }
    // Links inside the file lead to pages that exist.
    const QRegularExpression Link(R"re(href="#(\d+)")re");
    for (auto M = Link.globalMatch(QString::fromStdString(Html)); M.hasNext();) {
        const std::string Id = M.next().captured(1).toStdString();
        // Every in-page link "#N" must name a section that exists; a link to a missing id reports
        // that id.
        EXPECT_NE(Html.find("<section id=\"" + Id + "\">"), std::string::npos) << Id;
    }
}

// Standard error of this process, caught for the length of one test.
class TStderrCapture {
public:
    // Points descriptor 2 at a temporary file. Flushing first sends text already buffered to the
    // real stderr rather than into the capture.
    TStderrCapture() : FFile(std::tmpfile()) {
        std::fflush(stderr);
        FSaved = ::dup(2);
        ::dup2(::fileno(FFile), 2);
    }
    // Puts the saved descriptor back on 2, then closes the copy and the temporary file.
    ~TStderrCapture() {
        std::fflush(stderr);
        ::dup2(FSaved, 2);
        ::close(FSaved);
        std::fclose(FFile);
    }
    // Flushes, rewinds and reads the whole capture. It can be called again and returns everything
    // written since construction.
    std::string Text() {
        std::fflush(stderr);
        std::string R;
        std::rewind(FFile);
        char Buf[4096];
        for (size_t N; (N = std::fread(Buf, 1, sizeof Buf, FFile)) > 0;)
            R.append(Buf, N);
        return R;
    }

private:
    std::FILE* FFile;
    int FSaved = -1;
};

class ClientHelp : public ::testing::Test {
protected:
    std::unique_ptr<TClientTestHome> H;
    std::unique_ptr<TClient> C;

    // Argc and Argv are static because QApplication keeps references to them. The application is
    // made only once per process.
    void SetUp() override {
        static int Argc = 1;
        static char Name[] = "client_core_help";
        static char* Argv[] = {Name, nullptr};
        if (!QCoreApplication::instance()) new QApplication(Argc, Argv);
        H = std::make_unique<TClientTestHome>();
        H->LinkStandIn("Configure");
        // The help file is copied into the test home's bin folder, so the path the client opens
        // matches Anchor.
        QFile::copy(BIN_DIR "/CorvessaHelp.html",
                    QString::fromStdString(H->BinFile("CorvessaHelp.html")));
        H->WriteHome("CorvessaClient.Ini",
                     "[SERVER]\r\nAuthPort=" + std::to_string(ClosedUdpPort()) +
                         "\r\n[PTEST]\r\nFlag=1\r\n");
        C = std::make_unique<TClient>();
        ASSERT_TRUE(C->StartUp());
    }
    void TearDown() override {
        C.reset();
        H.reset();
    }
    std::string Anchor(int Context) const {
        return "open: file://" + H->BinFile("CorvessaHelp.html") + "#" + std::to_string(Context);
    }
};

TEST_F(ClientHelp, F1OpensThePageOfTheFocusedPartOfTheWindow) {
    C->ShowSettingsWindow();
    C->activateWindow();
    // The window must be the active one before focus and key clicks reach its controls.
    ASSERT_TRUE(WaitFor([&] { return QApplication::activeWindow() == C.get(); }));
    auto* Pages = C->findChild<QTabWidget*>("pcMain");
    ASSERT_NE(Pages, nullptr);
    struct TCase {
        const char* Page;
        const char* Control;
        int Context;
    };
    for (const TCase& Case :
         {TCase{"tsSettings", "btnTestRecruit", 60}, TCase{"tsAdvanced", "edSmtpHost", 70}}) {
        SCOPED_TRACE(Case.Control);
        Pages->setCurrentWidget(C->findChild<QWidget*>(Case.Page));
        auto* Control = C->findChild<QWidget*>(Case.Control);
        ASSERT_NE(Control, nullptr);
        Control->setFocus();
        // Capture starts after the focus change, so only what F1 itself prints is checked.
        TStderrCapture Err;
        QTest::keyClick(Control, Qt::Key_F1);
        EXPECT_NE(Err.Text().find(Anchor(Case.Context) + "\n"), std::string::npos) << Err.Text();
    }
    // Outside the pages the window's own page.
    {
        // The tab bar is outside every page, so F1 here falls back to the window's context 150.
        Pages->tabBar()->setFocus();
        TStderrCapture Err;
        QTest::keyClick(Pages->tabBar(), Qt::Key_F1);
        EXPECT_NE(Err.Text().find(Anchor(150) + "\n"), std::string::npos) << Err.Text();
    }
    // The menu's item and F1 while the tray menu is open.
    {
        TStderrCapture Err;
        // The Help menu item opens the same window page as F1 outside the pages.
        C->findChild<QAction*>("miHelp")->trigger();
        EXPECT_NE(Err.Text().find(Anchor(150) + "\n"), std::string::npos) << Err.Text();
    }
    {
        QMenu* Menu = C->TrayMenu();
        Menu->popup(QPoint(10, 10));
        ASSERT_TRUE(WaitFor([&] { return Menu->isVisible(); }));
        TStderrCapture Err;
        QTest::keyClick(Menu, Qt::Key_F1);
        // With the tray menu open, F1 opens context 10, not the window's page.
        EXPECT_NE(Err.Text().find(Anchor(10) + "\n"), std::string::npos) << Err.Text();
        // Closed so the popup does not stay open into the next steps and teardown.
        Menu->hide();
    }
}

} // namespace
