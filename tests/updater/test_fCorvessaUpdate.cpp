// The updater against a real update site (python3's http.server on loopback), with a real
// stand-in process for the client.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCryptographicHash>
#include <QDate>
#include <QLabel>
#include <QProcess>
#include <QScrollBar>
#include <QTcpServer>
#include <QTemporaryDir>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <set>
#include <thread>
#include <utime.h>

#include "QtTestSupport.h"
#include "UpdateSite.h"
#include "common/uVxUtil.h"
#include "platform/uIniFile.h"
#include "platform/uNamedEvent.h"
#include "platform/uWinInet.h"
#include "platform/uWindowClass.h"
#include "updater/fCorvessaUpdate.h"

namespace fs = std::filesystem;

namespace {

// Any status error, a missing file included, counts as not executable. Only the owner's execute
// bit is looked at.
bool IsExecutable(const std::string& Path) {
    std::error_code Ec;
    const auto P = fs::status(Path, Ec).permissions();
    return !Ec && (P & fs::perms::owner_exec) != fs::perms::none;
}

// A program that records its arguments in "<name>.ran" in its working folder.
std::string RecorderScript(const std::string& Name) {
    // The ".ran" path is relative, so the record lands in whatever folder the program was started
    // in. Started without arguments, "$@" is empty and the file holds just "\n".
    return "#!/bin/sh\necho \"$@\" > " + Name + ".ran\n";
}

// Lowercase hex of the SHA-256, the form the tests append as the fourth field of a table row.
std::string Sha256Hex(const std::string& Data) {
    return QCryptographicHash::hash(QByteArray::fromStdString(Data), QCryptographicHash::Sha256)
        .toHex()
        .toStdString();
}

// The names in a folder, to see that nothing was left behind.
std::set<std::string> Names(const std::string& Folder) {
    // Lists only the folder's direct entries, so a leftover inside a subfolder would not show
    // here.
    std::set<std::string> Result;
    for (const auto& E : fs::directory_iterator(Folder))
        Result.insert(E.path().filename().string());
    return Result;
}

fs::perms PermsOf(const std::string& Path) {
    return fs::status(Path).permissions();
}

// Has the system pick a free loopback port, then closes it, so connections to that port are
// refused for as long as no other process takes it.
int ClosedPort() {
    QTcpServer S;
    S.listen(QHostAddress::LocalHost, 0);
    const int Port = S.serverPort();
    S.close();
    return Port;
}

class UpdaterTest : public testing::Test {
protected:
    static void SetUpTestSuite() {
        // Static because QApplication keeps references to argc and argv for its whole life. The
        // instance check makes one application serve every test, and it is never deleted.
        static int Argc = 1;
        static char Arg0[] = "updater_run";
        static char* Argv[] = {Arg0, nullptr};
        if (!QCoreApplication::instance()) new QApplication(Argc, Argv);
    }

    void SetUp() override {
        ASSERT_TRUE(HomeDir.isValid());
        SavedCwd = fs::current_path();
        // Points the code under test at this test's temporary folder for both data and programs.
        // TearDown does not undo these, so each test sets them afresh.
        setenv("CORVESSA_HOME", Home().c_str(), 1);
        // Programs and data in one folder unless a test separates them.
        setenv("CORVESSA_BIN", Home().c_str(), 1);
        // Removed so that scripted button presses can reach an updater only through a child's own
        // environment, as RunUpdater does.
        unsetenv("CORVESSA_ANSWERS");
        // A new site per test, so each test starts with an empty served folder on its own port.
        Site = std::make_unique<TUpdateSite>();
        setenv("CORVESSA_UPDATE_SITE", Site->Address().c_str(), 1);
    }

    void TearDown() override {
        // Startup makes the program folder current; it is about to be removed.
        fs::current_path(SavedCwd);
        // A FakeClient left running would make the next test's client return 3, since only one
        // process can serve TClient. It is therefore asked to quit, and the class is waited on
        // until it is gone.
        if (FindWindowClass("TClient")) {
            PostQuitToClass("TClient");
            WaitUntil([] { return !FindWindowClass("TClient"); });
        }
    }

    std::string Home() const { return HomeDir.path().toStdString(); }
    std::string HomeFile(const std::string& Name) const { return Home() + "/" + Name; }
    bool HomeHas(const std::string& Name) const { return fs::exists(HomeFile(Name)); }

    std::unique_ptr<TCorvessaUpdate> MakeUpdater(const std::string& Product,
                                                 const std::string& Version) {
        // Sets the fields directly instead of calling Startup, so no arguments are parsed and no
        // Updater.ini is read.
        auto W = std::make_unique<TCorvessaUpdate>();
        W->ProgramFolder = Home();
        W->ProductId = Product;
        W->InstalledVersion = Version;
        return W;
    }

    // Runs a check and returns what went to standard error (the headless message boxes).
    std::string Check(TCorvessaUpdate& W, bool Force = false) {
        // Captures only this process's stderr, where the headless dialogs are written with a
        // "dialog:" prefix that the tests search for.
        testing::internal::CaptureStderr();
        if (Force)
            W.ForceReUpdate();
        else
            W.CheckAndUpdate();
        return testing::internal::GetCapturedStderr();
    }

    QTemporaryDir HomeDir;
    fs::path SavedCwd;
    std::unique_ptr<TUpdateSite> Site;
};

TEST_F(UpdaterTest, NothingToInstallRecordsVersionAndToday) {
    // Rows are "product;version;file", with an optional checksum, and an empty line separates the
    // table from the release notes. The installed version equals the listed one, and the Other row
    // belongs to another product, so only Information.rtf should be fetched.
    Site->PutInformation({"Other;2.0;Other.eee", "CorvessaPE;1.0.3.2;CorvessaClient.eee", "",
                          "Release 1.0.3.2", "Fixes \\{braces\\} too."});
    Site->Put("CorvessaClient.eee", "new client");
    Site->Put("Other.eee", "other");
    auto W = MakeUpdater("CorvessaPE", "1.0.3.2");
    const std::string Err = Check(*W);
    EXPECT_EQ(Err.find("dialog:"), std::string::npos) << Err;
    EXPECT_EQ(W->StatusText(), "SUCCESS");
    EXPECT_EQ(W->LastVersion, "1.0.3.2");
    EXPECT_EQ(W->LastChecked, TodayDayNumber());
    EXPECT_EQ(W->findChild<QLabel*>("lLastChecked")->text().toStdString(),
              "Last Checked: " + LastCheckedDateText(TodayDayNumber()));
    EXPECT_EQ(W->findChild<QLabel*>("lLastVersion")->text().toStdString(), "Last Version: 1.0.3.2");
    // The notes are the lines after the empty one, joined by "\n", with the RTF brace escapes
    // undone.
    EXPECT_EQ(W->ReleaseNotesText(), "Release 1.0.3.2\nFixes {braces} too.");
    EXPECT_TRUE(HomeHas("Information.rtf"));
    for (const char* Name : {"CorvessaClient.eee", "CorvessaClient", "Other.eee", "Other"})
        EXPECT_FALSE(HomeHas(Name)) << Name;
    EXPECT_FALSE(W->ClientStopped);
}

TEST_F(UpdaterTest, InstallsProgramsWithRunBitAndFetchesOtherFiles) {
    Site->PutInformation({"CorvessaPE;1.0.3.3;Setup.eee", "Other;9;Other.eee",
                          "CorvessaPE;1.0.3.3;notes.txt", "", "What is new"});
    Site->Put("Setup.eee", RecorderScript("Setup"));
    Site->Put("notes.txt", "some notes");
    Site->Put("Other.eee", RecorderScript("Other"));
    // A runnable client is placed in the program folder so that RestartClient has something to
    // start; its ".ran" file shows that it was started.
    WriteFile(HomeFile("CorvessaClient"), RecorderScript("CorvessaClient"), true);
    auto W = MakeUpdater("CorvessaPE", "1.0.3.2");
    W->SetHideScreens(true);
    const std::string Err = Check(*W);
    EXPECT_EQ(Err.find("dialog:"), std::string::npos) << Err;
    EXPECT_EQ(W->StatusText(), "SUCCESS");

    EXPECT_FALSE(HomeHas("Setup.eee"));
    ASSERT_TRUE(HomeHas("Setup"));
    EXPECT_TRUE(IsExecutable(HomeFile("Setup")));
    ASSERT_TRUE(WaitUntil([&] { return HomeHas("Setup.ran"); })) << "Setup was not started";
    // "/silent" is passed because SetHideScreens(true) was set before the check.
    EXPECT_EQ(ReadFile(HomeFile("Setup.ran")), "/silent\n");

    EXPECT_EQ(ReadFile(HomeFile("notes.txt")), "some notes");
    EXPECT_FALSE(HomeHas("notes"));
    EXPECT_FALSE(HomeHas("Other.eee"));
    EXPECT_EQ(W->LastVersion, "1.0.3.3");
    EXPECT_EQ(W->LastChecked, TodayDayNumber());

    // The client was stopped for the installation and is started again at the end.
    EXPECT_TRUE(W->ClientStopped);
    W->RestartClient();
    EXPECT_FALSE(W->ClientStopped);
    EXPECT_TRUE(WaitUntil([&] { return HomeHas("CorvessaClient.ran"); }));
}

TEST_F(UpdaterTest, OnlyFetchedFileStillStopsAndRestartsTheClient) {
    // Only a plain file is newer here, yet the client is still stopped. The three lines also give
    // an empty line with nothing after it.
    Site->PutInformation({"CorvessaPE;1.0.3.3;notes.txt", "", ""});
    Site->Put("notes.txt", "n");
    WriteFile(HomeFile("CorvessaClient"), RecorderScript("CorvessaClient"), true);
    auto W = MakeUpdater("CorvessaPE", "1.0.3.2");
    Check(*W);
    EXPECT_EQ(ReadFile(HomeFile("notes.txt")), "n");
    EXPECT_TRUE(W->ClientStopped);
    EXPECT_EQ(W->LastChecked, TodayDayNumber()); // the check itself succeeded
    // Closing both restarts the stopped client and writes Updater.ini, as the two waits below
    // show.
    W->Closing();
    EXPECT_TRUE(WaitUntil([&] { return HomeHas("CorvessaClient.ran"); }));
    EXPECT_TRUE(HomeHas("Updater.ini"));
}

// Both rows have the installed version, so the first check fetches nothing. The forced check then
// sets InstalledVersion to "xxx" and fetches every row of the product.
TEST_F(UpdaterTest, ForceReUpdateFetchesEveryFileOfTheProduct) {
    Site->PutInformation(
        {"CorvessaPE;1.0.3.2;Setup.eee", "CorvessaPE;1.0.3.2;notes.txt", "", "notes"});
    Site->Put("Setup.eee", RecorderScript("Setup"));
    Site->Put("notes.txt", "n");
    auto W = MakeUpdater("CorvessaPE", "1.0.3.2");
    Check(*W);
    EXPECT_FALSE(HomeHas("notes.txt"));
    EXPECT_FALSE(HomeHas("Setup"));

    Check(*W, true);
    EXPECT_EQ(W->InstalledVersion, "xxx");
    EXPECT_TRUE(HomeHas("notes.txt"));
    ASSERT_TRUE(WaitUntil([&] { return HomeHas("Setup.ran"); }));
    // No SetHideScreens here, so Setup gets no "/silent" and its record is just a newline.
    EXPECT_EQ(ReadFile(HomeFile("Setup.ran")), "\n"); // screens shown: no "/silent"
    EXPECT_EQ(W->LastVersion, "1.0.3.2");
}

TEST_F(UpdaterTest, MissingEmptyLineEndsTheCheckWithAnError) {
    Site->PutInformation({"CorvessaPE;1.0.3.3;notes.txt", "CorvessaPE;1.0.3.3;more.txt"});
    Site->Put("notes.txt", "n");
    auto W = MakeUpdater("CorvessaPE", "1.0.3.2");
    W->LastVersion = "1.0.3.1";
    const std::string Err = Check(*W);
    EXPECT_NE(Err.find("dialog: "), std::string::npos);
    EXPECT_NE(Err.find("no empty line"), std::string::npos) << Err;
    EXPECT_FALSE(HomeHas("notes.txt"));
    EXPECT_EQ(W->LastVersion, "1.0.3.1");
    EXPECT_EQ(W->LastChecked, 0);
    EXPECT_NE(W->StatusText(), "SUCCESS");
}

TEST_F(UpdaterTest, FetchErrorShowsItsTextAndKeepsWhatWasInstalled) {
    // Rows are fetched in order: first.txt arrives and stays, then missing.eee gets a 404, whose
    // code appears in parentheses in the error. LastChecked stays 0 because the check failed.
    Site->PutInformation({"CorvessaPE;2;first.txt", "CorvessaPE;2;missing.eee", "", ""});
    Site->Put("first.txt", "1");
    auto W = MakeUpdater("CorvessaPE", "1");
    W->LastVersion = "1";
    const std::string Err = Check(*W);
    EXPECT_NE(Err.find("(404) ERROR RETRIEVING FILE: missing.eee"), std::string::npos) << Err;
    EXPECT_TRUE(HomeHas("first.txt"));
    EXPECT_FALSE(HomeHas("missing.eee"));
    EXPECT_FALSE(HomeHas("missing"));
    EXPECT_EQ(W->LastVersion, "1");
    EXPECT_EQ(W->LastChecked, 0);
}

TEST_F(UpdaterTest, UnreachableSiteGivesTheRetrievalError) {
    // With nothing listening there is no HTTP status, yet the error must still carry a nonzero
    // code in place of "(0)".
    setenv("CORVESSA_UPDATE_SITE", ("http://127.0.0.1:" + std::to_string(ClosedPort())).c_str(), 1);
    auto W = MakeUpdater("CorvessaPE", "1");
    const std::string Err = Check(*W);
    EXPECT_NE(Err.find(") ERROR RETRIEVING FILE: Information.rtf"), std::string::npos) << Err;
    EXPECT_EQ(Err.find("(0)"), std::string::npos) << "a failure carries its code";
}

TEST_F(UpdaterTest, RefusesFileNamesOutsideTheProgramFolder) {
    // A name that climbs out of the program folder is refused and written nowhere. InstallFile and
    // FetchFile, called directly, throw for names with path parts.
    Site->PutInformation({"CorvessaPE;2;../escape.eee", "", ""});
    Site->Put("escape.eee", RecorderScript("escape"));
    auto W = MakeUpdater("CorvessaPE", "1");
    const std::string Err = Check(*W);
    EXPECT_NE(Err.find("Refused update file \"../escape.eee\""), std::string::npos) << Err;
    EXPECT_FALSE(fs::exists(fs::path(Home()).parent_path() / "escape.eee"));
    EXPECT_FALSE(fs::exists(fs::path(Home()).parent_path() / "escape"));
    EXPECT_THROW(W->InstallFile("../x.eee"), Exception);
    EXPECT_THROW(W->FetchFile("a", "sub/a", {}), Exception);
}

TEST_F(UpdaterTest, ListedChecksumIsVerifiedBeforeInstalling) {
    // The checksum is the optional fourth field. Both rows list Good's sum, so Bad.eee cannot
    // match. Good is listed first, so it is installed before Bad fails the check.
    const std::string Good = RecorderScript("Good");
    const std::string Sum =
        QCryptographicHash::hash(QByteArray::fromStdString(Good), QCryptographicHash::Sha256)
            .toHex()
            .toStdString();
    Site->Put("Good.eee", Good);
    Site->Put("Bad.eee", RecorderScript("Bad"));
    Site->PutInformation({"CorvessaPE;2;Good.eee;" + Sum, "CorvessaPE;2;Bad.eee;" + Sum, "", ""});
    auto W = MakeUpdater("CorvessaPE", "1");
    const std::string Err = Check(*W);
    EXPECT_TRUE(HomeHas("Good"));
    EXPECT_NE(Err.find("Bad.eee does not match its checksum"), std::string::npos) << Err;
    EXPECT_FALSE(HomeHas("Bad.eee"));
    EXPECT_FALSE(HomeHas("Bad"));
    EXPECT_EQ(W->LastVersion, ""); // the check did not complete
}

TEST_F(UpdaterTest, SettingsKeepTheirKeysAndDates) {
    auto W = MakeUpdater("CorvessaPE", "1.0.3.2");
    // Five days back, so the written date differs from today and the read back value can be told
    // apart from a fresh default.
    W->LastChecked = TodayDayNumber() - 5;
    W->LastVersion = "1.0.3.1";
    W->SetAutoDays(7);
    W->SetHideScreens(true);
    W->WriteUpdaterSettings();
    const TIniFile Ini(HomeFile("Updater.ini"));
    const std::string Date = DateToIniText(TodayDayNumber() - 5);
    EXPECT_NE(Date.find(std::to_string(QDate::currentDate().addDays(-5).year())), std::string::npos)
        << "the year is written in full: " << Date;
    // Both "Last Date" and "Last Checked" are written, with the same text. "Visible Update" is 1
    // when screens are hidden.
    EXPECT_EQ(Ini.ReadString("Main", "Last Date", ""), Date);
    EXPECT_EQ(Ini.ReadString("Main", "Last Checked", ""), Date);
    EXPECT_EQ(Ini.ReadString("Main", "Last Version", ""), "1.0.3.1");
    EXPECT_EQ(Ini.ReadString("Main", "Last Program", ""), "CorvessaPE");
    EXPECT_EQ(Ini.ReadInteger("Main", "Visible Update", -1), 1);
    EXPECT_EQ(Ini.ReadInteger("Main", "Auto Update Days", -1), 7);

    auto R = MakeUpdater("", "");
    R->ReadUpdaterSettings();
    EXPECT_EQ(R->LastChecked, TodayDayNumber() - 5);
    EXPECT_EQ(R->LastVersion, "1.0.3.1");
    EXPECT_EQ(R->AutoDays(), 7);
    EXPECT_TRUE(R->HideScreens());

    // "Last Checked" supersedes "Last Date"; an unreadable date reads as never.
    TIniFile Edit(HomeFile("Updater.ini"));
    Edit.WriteString("Main", "Last Checked", "not a date");
    R->ReadUpdaterSettings();
    EXPECT_EQ(R->LastChecked, 0);
    // With "Last Checked" gone, the "Last Date" still in the file is not used as a fallback, and
    // the value reads as 0.
    Edit.DeleteKey("Main", "Last Checked");
    R->ReadUpdaterSettings();
    EXPECT_EQ(R->LastChecked, 0);

    // Day numbers round-trip from 0 up to days well past today. The display text for day 45000 is
    // 10 characters long.
    for (int Day : {0, 1, 36525, 45000, TodayDayNumber(), 80000})
        EXPECT_EQ(IniTextToDate(DateToIniText(Day)), Day) << Day;
    EXPECT_EQ(LastCheckedDateText(45000).size(), 10u);
}

TEST_F(UpdaterTest, IntervalEnablesTheHideScreensChoice) {
    auto W = MakeUpdater("CorvessaPE", "1");
    // udAutoDays is a scroll bar whose value mirrors AutoDays both ways. rgVisibleUpdate is
    // enabled only while the interval is nonzero.
    auto* Choice = W->findChild<QWidget*>("rgVisibleUpdate");
    auto* UpDown = W->findChild<QScrollBar*>("udAutoDays");
    ASSERT_TRUE(Choice && UpDown);
    W->SetAutoDays(0);
    EXPECT_FALSE(Choice->isEnabled());
    W->SetAutoDays(4);
    EXPECT_TRUE(Choice->isEnabled());
    EXPECT_EQ(UpDown->value(), 4);
    UpDown->setValue(0);
    EXPECT_EQ(W->AutoDays(), 0);
    EXPECT_FALSE(Choice->isEnabled());
}

TEST_F(UpdaterTest, SilentScheduleDecidesWhetherToRun) {
    struct {
        int Days;
        int AgoOrNever; // -1 never checked
        bool Runs;
    } Cases[] = {{3, 2, false}, {3, 3, true}, {3, -1, true}, {0, -1, false}, {0, 10, false}};
    for (const auto& C : Cases) {
        TIniFile Ini(HomeFile("Updater.ini"));
        // Each case clears the section, so no Last Checked from a previous case remains.
        Ini.EraseSection("Main");
        Ini.WriteInteger("Main", "Auto Update Days", C.Days);
        if (C.AgoOrNever >= 0)
            Ini.WriteString("Main", "Last Checked", DateToIniText(TodayDayNumber() - C.AgoOrNever));
        TCorvessaUpdate W;
        EXPECT_EQ(W.Startup({"CorvessaPE;1.0.3.2", "Silent"}), C.Runs)
            << "interval " << C.Days << ", checked " << C.AgoOrNever << " days ago";
        if (C.Runs) {
            EXPECT_TRUE(W.Silent);
            EXPECT_EQ(W.ProductId, "CorvessaPE");
            EXPECT_EQ(W.InstalledVersion, "1.0.3.2");
            EXPECT_TRUE(W.findChild<QLabel*>("lScheduledUpdate")->isVisibleTo(&W));
        }
    }
    // Started with no arguments, the updater is interactive, goes on, and keeps the
    // scheduled-update label hidden.
    TCorvessaUpdate Interactive;
    EXPECT_TRUE(Interactive.Startup({}));
    EXPECT_FALSE(Interactive.Silent);
    EXPECT_FALSE(Interactive.findChild<QLabel*>("lScheduledUpdate")->isVisibleTo(&Interactive));
}

TEST_F(UpdaterTest, NoConnectionEndsWithoutTouchingFiles) {
    setenv("CORVESSA_UPDATE_SITE", ("http://127.0.0.1:" + std::to_string(ClosedPort())).c_str(), 1);
    TCorvessaUpdate W;
    // Shortens the no-connection blinking so the test does not wait out its normal length.
    W.NoConnectionBlinks = 2;
    W.NoConnectionBlinkMs = 10;
    EXPECT_FALSE(W.Startup({"CorvessaPE;1", "SILENT"}));
    // A run without a connection leaves the home folder empty, so not even Updater.ini is written.
    EXPECT_TRUE(fs::is_empty(Home()));
}

// With the programs in a folder of their own (CORVESSA_BIN), a fetched program is installed
// and started there; other files stay in the program folder.
TEST_F(UpdaterTest, ProgramsGoToTheBinariesFolder) {
    // A separate binaries folder with an old Setup already there; the fetched Setup must overwrite
    // it in place.
    QTemporaryDir Bin;
    setenv("CORVESSA_BIN", Bin.path().toUtf8().constData(), 1);
    const std::string BinSetup = Bin.path().toStdString() + "/Setup";
    WriteFile(BinSetup, "#!/bin/sh\necho old\n", true);
    Site->PutInformation({"CorvessaPE;2;Setup.eee", "CorvessaPE;2;notes.txt", "", "Two"});
    Site->Put("Setup.eee", RecorderScript("Setup"));
    Site->Put("notes.txt", "n");
    auto W = MakeUpdater("CorvessaPE", "1");
    const std::string Err = Check(*W);
    EXPECT_EQ(Err.find("dialog:"), std::string::npos) << Err;
    EXPECT_EQ(ReadFile(BinSetup), RecorderScript("Setup"));
    EXPECT_TRUE(IsExecutable(BinSetup));
    EXPECT_FALSE(HomeHas("Setup"));
    EXPECT_FALSE(HomeHas("Setup.eee"));
    EXPECT_TRUE(HomeHas("notes.txt"));
    EXPECT_FALSE(fs::exists(Bin.path().toStdString() + "/notes.txt"));
    // Started from the binaries' folder, in the program folder.
    EXPECT_TRUE(WaitUntil([&] { return HomeHas("Setup.ran"); }));
}

// An update file replaces the installed one only when it came whole and matches the SHA-256 of
// the table. A refused or broken download leaves the installed file as it was, byte for byte
// and with its permissions, and leaves nothing of itself in either folder.
TEST_F(UpdaterTest, OnlyACheckedDownloadReplacesTheInstalledFile) {
    // Each case pairs a plain file or a program with one of three arrivals, in fresh folders and
    // with its own site, so what one case leaves cannot mislead the next.
    enum TArrival { aGood, aWrongSum, aCutShort };
    const struct {
        const char* Name;
        TArrival Arrival;
    } Cases[] = {{"notes.txt", aGood}, {"notes.txt", aWrongSum}, {"notes.txt", aCutShort},
                 {"Setup.eee", aGood}, {"Setup.eee", aWrongSum}, {"Setup.eee", aCutShort}};
    for (const auto& C : Cases) {
        SCOPED_TRACE(std::string(C.Name) + " arrival " + std::to_string(C.Arrival));
        QTemporaryDir CaseHome, Bin;
        const std::string HomePath = CaseHome.path().toStdString();
        const std::string BinPath = Bin.path().toStdString();
        setenv("CORVESSA_HOME", HomePath.c_str(), 1);
        setenv("CORVESSA_BIN", BinPath.c_str(), 1);
        TUpdateSite CaseSite;
        setenv("CORVESSA_UPDATE_SITE", CaseSite.Address().c_str(), 1);

        std::string Base;
        // IsProgramFile decides where the file belongs. For a program, the Base it fills is the
        // installed name in the binaries folder; other files keep their own name in the home
        // folder.
        const bool Program = IsProgramFile(C.Name, Base);
        const std::string Installed = Program ? BinPath + "/" + Base : HomePath + "/" + C.Name;
        const std::string Old = Program ? RecorderScript("Old") : "old notes\n";
        WriteFile(Installed, Old);
        // Distinct modes (0750 for the program, 0640 for notes) make it visible if a refused
        // download recreated or rewrote the installed file.
        fs::permissions(Installed, Program ? fs::perms(0750) : fs::perms(0640));
        const fs::perms OldPerms = PermsOf(Installed);

        // Large, so that a cut transfer breaks off well after the file began to arrive.
        std::string New = Program ? RecorderScript(Base) : std::string();
        for (int I = 0; I < 200000; ++I)
            New += Program ? "# new build\n" : "new notes\n";
        CaseSite.Put(C.Name, New);
        // The sum of New plus "!" cannot be New's sum, so a whole download still fails
        // verification.
        const std::string Sum = Sha256Hex(C.Arrival == aWrongSum ? New + "!" : New);
        CaseSite.PutInformation({"CorvessaPE;2;" + std::string(C.Name) + ";" + Sum, "", "Two"});
        if (C.Arrival == aCutShort) CaseSite.CutShort(C.Name, New.size() / 2);

        TCorvessaUpdate W;
        W.ProgramFolder = HomePath;
        W.ProductId = "CorvessaPE";
        W.InstalledVersion = "1";
        const std::string Err = Check(W);

        // Home always keeps Information.rtf, plus Setup.ran when a good Setup ran there. Any other
        // name, such as a temporary download, fails the set comparisons below.
        std::set<std::string> InHome{"Information.rtf"}, InBin;
        (Program ? InBin : InHome).insert(Program ? Base : C.Name);
        if (C.Arrival == aGood) {
            EXPECT_EQ(Err.find("dialog:"), std::string::npos) << Err;
            EXPECT_EQ(ReadFile(Installed), New);
            EXPECT_EQ(W.LastVersion, "2");
            if (Program) {
                EXPECT_TRUE(IsExecutable(Installed));
                EXPECT_TRUE(WaitUntil([&] { return fs::exists(HomePath + "/Setup.ran"); }));
                InHome.insert("Setup.ran");
            } else {
                EXPECT_EQ(PermsOf(Installed), OldPerms);
            }
        } else {
            EXPECT_NE(Err.find(C.Arrival == aWrongSum
                                   ? std::string(C.Name) + " does not match its checksum"
                                   : "ERROR RETRIEVING FILE: " + std::string(C.Name)),
                      std::string::npos)
                << Err;
            EXPECT_EQ(ReadFile(Installed), Old);
            EXPECT_EQ(PermsOf(Installed), OldPerms);
            EXPECT_EQ(W.LastVersion, "");
        }
        EXPECT_EQ(Names(HomePath), InHome);
        EXPECT_EQ(Names(BinPath), InBin);
    }
}

// The description itself: a fetch of Information.rtf that breaks off keeps the copy whose
// release notes the window shows.
TEST_F(UpdaterTest, BrokenDescriptionKeepsTheOneShown) {
    // The site's description is about 60000 lines of some 35 bytes each, over 2 MB. Cutting it at
    // 1000000 bytes breaks off the fetch partway.
    const std::string Shown = MakeRtf({"CorvessaPE;1;notes.txt", "", "What the window shows"});
    WriteFile(HomeFile("Information.rtf"), Shown);
    std::vector<std::string> Lines{"CorvessaPE;2;notes.txt", ""};
    for (int I = 0; I < 60000; ++I)
        Lines.push_back("A long release note, line " + std::to_string(I));
    Site->PutInformation(Lines);
    Site->CutShort("Information.rtf", 1000000);
    auto W = MakeUpdater("CorvessaPE", "1");
    const std::string Err = Check(*W);
    EXPECT_NE(Err.find("ERROR RETRIEVING FILE: Information.rtf"), std::string::npos) << Err;
    EXPECT_EQ(ReadFile(HomeFile("Information.rtf")), Shown);
    // Only the earlier copy remains, with no partial download beside it.
    EXPECT_EQ(Names(Home()), std::set<std::string>{"Information.rtf"});
}

// What a killed run left half-fetched goes at the next start, in both folders; a temporary
// file that may still be written stays.
TEST_F(UpdaterTest, StartRemovesWhatAKilledRunLeft) {
    QTemporaryDir Bin;
    setenv("CORVESSA_BIN", Bin.path().toUtf8().constData(), 1);
    // The finished process's pid belongs to no running process, so both leftovers name a dead
    // writer.
    QProcess Gone;
    Gone.start("/bin/true", {});
    ASSERT_TRUE(Gone.waitForStarted(30000));
    const std::string Pid = std::to_string(Gone.processId());
    ASSERT_TRUE(Gone.waitForFinished(30000));
    // Both names carry the same dead pid, so only their age tells them apart: Stale is set an hour
    // back and goes, while Fresh has the current time and stays.
    const std::string Stale = "Setup.tmp" + Pid + ".0", Fresh = "Setup.tmp" + Pid + ".1";
    for (const std::string& Folder : {Home(), Bin.path().toStdString()}) {
        WriteFile(Folder + "/" + Stale, "half");
        WriteFile(Folder + "/" + Fresh, "half");
        const utimbuf HourAgo{time(nullptr) - 3600, time(nullptr) - 3600};
        ASSERT_EQ(utime((Folder + "/" + Stale).c_str(), &HourAgo), 0);
    }
    TCorvessaUpdate W;
    ASSERT_TRUE(W.Startup({"CorvessaPE;1"}));
    for (const std::string& Folder : {Home(), Bin.path().toStdString()}) {
        EXPECT_FALSE(fs::exists(Folder + "/" + Stale)) << Folder;
        EXPECT_TRUE(fs::exists(Folder + "/" + Fresh)) << Folder;
    }
}

// Started without arguments (the desktop entry, the launcher) the updater looks at the site for
// the client's product and this build's version, and says what it found; it installs nothing
// until asked, and then knows what to install.
TEST_F(UpdaterTest, StartedWithoutArgumentsSaysWhatTheSiteOffers) {
    // The version this build reports, trimmed, stands in as the installed version, since the
    // updater is started without arguments.
    const std::string Version = TrimText(GetFileVersionText());
    // Three tables: already current, newer with two files, and nothing for the product. Checked is
    // true only for a complete check, and only then is Last Checked today; otherwise the file
    // holds the text for day 0.
    const struct {
        std::vector<std::string> Table;
        std::string Said;
        bool Checked; // a complete check: nothing to install
    } Cases[] = {
        {{"CorvessaPE;" + Version + ";CorvessaClient.eee"},
         "Version " + Version + " is up to date.",
         true},
        {{"Other;9.9;Other.eee", "CorvessaPE;9.9;notes.txt", "CorvessaPE;9.9;Setup.eee"},
         "Version 9.9 is available (installed: " + Version +
             "): notes.txt, Setup.eee. \"Check & Update\" installs it.",
         false},
        {{"Other;9.9;Other.eee"}, "The update site offers nothing for CorvessaPE.", true},
    };
    Site->Put("notes.txt", "new notes");
    Site->Put("Setup.eee", RecorderScript("Setup"));
    // Runs the built updater as a child process that inherits this test's environment plus
    // CORVESSA_ANSWERS. Each answer line, "title=button", presses one button in the window. The
    // child's stderr holds its dialogs.
    auto RunUpdater = [](const std::string& Answers) {
        QProcess Updater;
        QProcessEnvironment Env = QProcessEnvironment::systemEnvironment();
        Env.insert("CORVESSA_ANSWERS", QString::fromStdString(Answers));
        Updater.setProcessEnvironment(Env);
        Updater.start(UPDATE_CORVESSA, {});
        EXPECT_TRUE(Updater.waitForFinished(90000));
        EXPECT_EQ(Updater.exitCode(), 0);
        return Updater.readAllStandardError().toStdString();
    };
    for (const auto& C : Cases) {
        SCOPED_TRACE(C.Said);
        // Removed so that every case starts like a first run, with no earlier check recorded.
        fs::remove(HomeFile("Updater.ini"));
        std::vector<std::string> Lines = C.Table;
        Lines.insert(Lines.end(), {"", "Notes"});
        Site->PutInformation(Lines);
        const std::string Err = RunUpdater("Corvessa Update=Quit\n");
        EXPECT_NE(Err.find("dialog: Corvessa Update | " + C.Said + " | "), std::string::npos)
            << Err;
        EXPECT_FALSE(HomeHas("notes.txt"));
        EXPECT_FALSE(HomeHas("Setup"));
        const TIniFile After(HomeFile("Updater.ini"));
        EXPECT_EQ(After.ReadString("Main", "Last Checked", ""),
                  C.Checked ? DateToIniText(TodayDayNumber()) : DateToIniText(0));
        EXPECT_EQ(After.ReadString("Main", "Last Program", ""), "CorvessaPE");
    }
    // Asked, it installs what it said was available.
    Site->PutInformation({"CorvessaPE;9.9;notes.txt", "CorvessaPE;9.9;Setup.eee", "", "Notes"});
    // Presses Check & Update first and then Quit, so the run installs before it ends.
    const std::string Err = RunUpdater("Corvessa Update=Check & Update\nCorvessa Update=Quit\n");
    EXPECT_EQ(ReadFile(HomeFile("notes.txt")), "new notes") << Err;
    EXPECT_EQ(ReadFile(HomeFile("Setup")), RecorderScript("Setup"));
    const TIniFile After(HomeFile("Updater.ini"));
    EXPECT_EQ(After.ReadString("Main", "Last Version", ""), "9.9");
}

// A download that breaks off after it began: the error is shown and the buttons are back.
TEST_F(UpdaterTest, BrokenDownloadLeavesTheButtonsUsable) {
    // A small server of its own: Information.rtf is sent whole. Any other path announces 100000
    // bytes, sends 1000, waits a second and closes, so the download breaks after it has begun.
    const std::string Info = MakeRtf({"CorvessaPE;2;Big.eee", "", "Big"});
    WriteFile(HomeFile("site-info.rtf"), Info);
    QProcess Server;
    Server.start("/usr/bin/python3", {"-c", R"py(
import socket, sys, time
info = open(sys.argv[1], 'rb').read()
s = socket.socket(); s.bind(('127.0.0.1', 0)); s.listen()
print(s.getsockname()[1], flush=True)
while True:
    c, _ = s.accept()
    req = c.recv(65536).decode('latin-1')
    if ' /Information.rtf ' in req:
        c.sendall(b'HTTP/1.1 200 OK\r\nContent-Length: %d\r\nConnection: close\r\n\r\n' % len(info) + info)
    else:
        c.sendall(b'HTTP/1.1 200 OK\r\nContent-Length: 100000\r\nConnection: close\r\n\r\n' + b'x' * 1000)
        time.sleep(1.0)  # the download has begun when the connection drops
    c.close()
)py",
                                      QString::fromStdString(HomeFile("site-info.rtf"))});
    ASSERT_TRUE(Server.waitForReadyRead(30000)) << Server.readAllStandardError().toStdString();
    // The script's first output line is the port it bound.
    const int Port = Server.readLine().trimmed().toInt();
    ASSERT_GT(Port, 0);
    setenv("CORVESSA_UPDATE_SITE", ("http://127.0.0.1:" + std::to_string(Port) + "/").c_str(), 1);
    auto W = MakeUpdater("CorvessaPE", "1");
    // Shown so that isVisible below reflects the state of the controls after the error.
    W->show();
    const std::string Err = Check(*W);
    Server.kill();
    Server.waitForFinished(10000);
    EXPECT_NE(Err.find("ERROR RETRIEVING FILE: Big.eee"), std::string::npos) << Err;
    for (const char* Name : {"Panel1", "btnCheckUpdate", "btnForceUpdate", "btnQuit"})
        EXPECT_TRUE(W->findChild<QWidget*>(Name)->isVisible()) << Name;
    EXPECT_FALSE(W->findChild<QWidget*>("Animate1")->isVisible());
    EXPECT_FALSE(HomeHas("Big"));
}

// The daily scheduled run: nothing due means nothing on the screen, whatever the site.
TEST_F(UpdaterTest, ScheduledRunWithNothingToDoShowsNothing) {
    setenv("CORVESSA_UPDATE_SITE", ("http://127.0.0.1:" + std::to_string(ClosedPort())).c_str(), 1);
    struct TCase {
        int Days;
        bool Hidden;
        const char* Args;
        bool Notice;
    } Cases[] = {{0, false, "SILENT", false}, // automatic updates off
                 {3, true, "SILENT", false},  // due, but screens hidden
                 {3, false, "SILENT", true},  // due and shown: the person learns why not
                 {0, false, "", true}};       // started by hand
    for (const TCase& C : Cases) {
        SCOPED_TRACE(std::to_string(C.Days) + (C.Hidden ? " hidden " : " shown ") + C.Args);
        TIniFile Ini(HomeFile("Updater.ini"));
        Ini.WriteInteger("Main", "Auto Update Days", C.Days);
        Ini.WriteInteger("Main", "Visible Update", C.Hidden ? 1 : 0);
        TCorvessaUpdate W;
        W.NoConnectionBlinks = 1;
        W.NoConnectionBlinkMs = 1;
        std::vector<std::string> Args{"CorvessaPE;1"};
        if (*C.Args) Args.emplace_back(C.Args);
        testing::internal::CaptureStderr();
        // Every case returns false because the site cannot be reached.
        EXPECT_FALSE(W.Startup(Args));
        const std::string Err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(Err.find("notice: INTERNET CONNECTION not available for Corvessa update.") !=
                      std::string::npos,
                  C.Notice)
            << Err;
    }
    // Due, reachable and nothing new: the hidden run checks without any notice.
    setenv("CORVESSA_UPDATE_SITE", Site->Address().c_str(), 1);
    // Now reachable, due, hidden and already at version 1. Startup goes on, the check succeeds
    // without any notice, and the window closes itself.
    Site->PutInformation({"CorvessaPE;1;CorvessaClient.eee", "", "Same"});
    {
        TIniFile Ini(HomeFile("Updater.ini"));
        Ini.WriteInteger("Main", "Auto Update Days", 3);
        Ini.WriteInteger("Main", "Visible Update", 1);
    }
    TCorvessaUpdate W;
    testing::internal::CaptureStderr();
    ASSERT_TRUE(W.Startup({"CorvessaPE;1", "SILENT"}));
    W.CheckAndUpdate();
    const std::string Err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(Err.find("notice:"), std::string::npos) << Err;
    EXPECT_EQ(W.StatusText(), "SUCCESS");
    EXPECT_TRUE(W.Closed());
}

TEST_F(UpdaterTest, StopClientEndsTheRunningClient) {
    auto W = MakeUpdater("CorvessaPE", "1");
    // With no client running, StopClient still records the stop.
    W->StopClient(); // none running: only remembered
    EXPECT_TRUE(W->ClientStopped);

    QProcess Client;
    // The fake client is named after its executable, so its quit record is
    // "updater_fake_client.quit" in the home folder.
    Client.start(FAKE_CLIENT, {});
    ASSERT_TRUE(Client.waitForStarted(30000));
    ASSERT_TRUE(WaitUntil([] { return FindWindowClass("TClient"); }));
    // Reset so that the assertion below shows this second StopClient set it again.
    W->ClientStopped = false;
    W->StopClient();
    EXPECT_TRUE(W->ClientStopped);
    EXPECT_FALSE(FindWindowClass("TClient"));
    EXPECT_TRUE(HomeHas("updater_fake_client.quit"));
    ASSERT_TRUE(Client.waitForFinished(30000));
    EXPECT_EQ(Client.exitCode(), 0);
}

TEST(WinInet, DownloadsInBlocksAndReportsProgress) {
    TUpdateSite Site;
    std::string Content;
    // 10000 bytes cycling through a to z, so a block that is misplaced or lost changes the content
    // read back.
    for (int I = 0; I < 10000; ++I)
        Content += static_cast<char>('a' + I % 26);
    Site.Put("big.bin", Content);
    QTemporaryDir Dir;
    TWinInet Net;
    EXPECT_TRUE(Net.CheckConnection(Site.Address()));
    Net.OpenInternet();
    Net.OpenUrl(Site.Address() + "big.bin");
    std::vector<int> Kinds;
    const std::string Local = Dir.path().toStdString() + "/big.bin";
    Net.DownloadTo(Local, [&](int Kind) { Kinds.push_back(Kind); });
    Net.CloseUrl();
    Net.CloseInternet();
    EXPECT_EQ(ReadFile(Local), Content);
    ASSERT_GE(Kinds.size(), 3u);
    EXPECT_EQ(Kinds.front(), TWinInet::pkStart);
    EXPECT_EQ(Kinds.back(), TWinInet::pkEnd);
    // at most 2048 bytes a read, and a last read of nothing
    EXPECT_GE(std::count(Kinds.begin(), Kinds.end(), TWinInet::pkBlock), 10000 / 2048 + 2);

    Net.OpenInternet();
    try {
        // A 404 throws with the URL in its message and leaves the status in LastError.
        Net.OpenUrl(Site.Address() + "absent.bin");
        FAIL() << "a missing file opened";
    } catch (const Exception& E) {
        EXPECT_EQ(E.Message(), "Unable to open URL: " + Site.Address() + "absent.bin");
    }
    EXPECT_EQ(Net.LastError(), 404);
    EXPECT_FALSE(Net.CheckConnection("http://127.0.0.1:" + std::to_string(ClosedPort()) + "/"));
}

TEST(SiteAddress, UsesHttpsUnlessTheAddressSaysOtherwise) {
    setenv("CORVESSA_UPDATE_SITE", "updates.example.com/corvessa/", 1);
    EXPECT_EQ(TCorvessaUpdate::SiteAddress(), "https://updates.example.com/corvessa/");
    EXPECT_EQ(TCorvessaUpdate::SiteUrl("Information.rtf"),
              "https://updates.example.com/corvessa/Information.rtf");
    setenv("CORVESSA_UPDATE_SITE", "http://127.0.0.1:2681/update", 1);
    EXPECT_EQ(TCorvessaUpdate::SiteUrl("A b.eee"), "http://127.0.0.1:2681/update/A%20b.eee");
}

// The program itself, headless, replaces a running client with a new build.
TEST_F(UpdaterTest, HiddenScheduledRunReplacesTheRunningClient) {
    Site->PutInformation({"CorvessaPE;1.0.3.3;CorvessaClient.eee", "", "New client"});
    // The new client is the fake client itself. Installed as CorvessaClient, it records its starts
    // in "CorvessaClient.starts", apart from the running one's "updater_fake_client" files.
    Site->Put("CorvessaClient.eee", ReadFile(FAKE_CLIENT));
    TIniFile Ini(HomeFile("Updater.ini"));
    Ini.WriteInteger("Main", "Auto Update Days", 1);
    Ini.WriteInteger("Main", "Visible Update", 1);

    QProcess OldClient;
    OldClient.start(FAKE_CLIENT, {});
    ASSERT_TRUE(OldClient.waitForStarted(30000));
    ASSERT_TRUE(WaitUntil([] { return FindWindowClass("TClient"); }));

    QProcess Updater;
    Updater.setProcessChannelMode(QProcess::ForwardedChannels);
    Updater.start(UPDATE_CORVESSA, {"CorvessaPE;1.0.3.2", "SILENT"});
    ASSERT_TRUE(Updater.waitForFinished(90000));
    EXPECT_EQ(Updater.exitCode(), 0);
    // The updater's running marker must be released once its process has ended.
    EXPECT_FALSE(TRunningMarker::IsHeld("UpdaterRunning"));

    ASSERT_TRUE(OldClient.waitForFinished(30000));
    EXPECT_TRUE(HomeHas("updater_fake_client.quit"));
    EXPECT_FALSE(HomeHas("CorvessaClient.eee"));
    ASSERT_TRUE(HomeHas("CorvessaClient"));
    EXPECT_TRUE(IsExecutable(HomeFile("CorvessaClient")));
    EXPECT_TRUE(WaitUntil([] { return FindWindowClass("TClient"); })) << "new client serves";
    // Started once, by the install, hidden like the updater itself.
    EXPECT_EQ(ReadFile(HomeFile("CorvessaClient.starts")), "/silent \n");

    const TIniFile After(HomeFile("Updater.ini"));
    EXPECT_EQ(After.ReadString("Main", "Last Version", ""), "1.0.3.3");
    EXPECT_EQ(After.ReadString("Main", "Last Checked", ""), DateToIniText(TodayDayNumber()));
    EXPECT_EQ(After.ReadString("Main", "Last Program", ""), "CorvessaPE");
}

// Without a person the window takes its button presses from CORVESSA_ANSWERS.
TEST_F(UpdaterTest, HeadlessWindowPressesScriptedButtons) {
    // No Updater.ini exists, so the window announces a new installation. The "\\n" matches a
    // newline that the dialog line prints escaped.
    Site->PutInformation({"CorvessaPE;1.0.3.2;CorvessaClient.eee", "", "Nothing new"});
    QProcess Updater;
    QProcessEnvironment Env = QProcessEnvironment::systemEnvironment();
    Env.insert("CORVESSA_ANSWERS", "Corvessa Update=Check & Update\nCorvessa Update=Quit\n");
    Updater.setProcessEnvironment(Env);
    Updater.start(UPDATE_CORVESSA, {"CorvessaPE;1.0.3.2"});
    ASSERT_TRUE(Updater.waitForFinished(90000));
    EXPECT_EQ(Updater.exitCode(), 0);
    const std::string Err = Updater.readAllStandardError().toStdString();
    EXPECT_NE(Err.find("This appears to be a new installation.\\nAn update at this time is "
                       "strongly recommended"),
              std::string::npos)
        << Err;
    const TIniFile After(HomeFile("Updater.ini"));
    EXPECT_EQ(After.ReadString("Main", "Last Checked", ""), DateToIniText(TodayDayNumber()));
    EXPECT_EQ(After.ReadString("Main", "Last Version", ""), "1.0.3.2");
    // The listed version equals the installed one, so Check & Update fetches no client.
    EXPECT_FALSE(HomeHas("CorvessaClient"));
}

// The end of the session closes the waiting window as a person would.
TEST_F(UpdaterTest, TerminationClosesTheWindowNormally) {
    WriteFile(HomeFile("CorvessaClient"), RecorderScript("CorvessaClient"), true);
    QProcess Updater;
    Updater.start(UPDATE_CORVESSA, {"CorvessaPE;1.0.3.2"});
    std::string Err;
    // Waits until the window is up and asking, so that terminate reaches an updater idling in its
    // window.
    ASSERT_TRUE(WaitUntil([&] {
        Updater.waitForReadyRead(50);
        Err += Updater.readAllStandardError().toStdString();
        return Err.find("This appears to be a new installation") != std::string::npos;
    })) << Err;
    // terminate sends SIGTERM. The updater must end normally with code 0, release its marker and
    // still save its settings.
    Updater.terminate();
    ASSERT_TRUE(Updater.waitForFinished(30000));
    EXPECT_EQ(Updater.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(Updater.exitCode(), 0);
    EXPECT_FALSE(TRunningMarker::IsHeld("UpdaterRunning"));
    const TIniFile After(HomeFile("Updater.ini"));
    EXPECT_EQ(After.ReadString("Main", "Last Program", ""), "CorvessaPE");
    EXPECT_FALSE(HomeHas("CorvessaClient.ran")) << "the client was never stopped";
}

} // namespace
