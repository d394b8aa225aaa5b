// The client in this process: started against a stand-in Configure, its controls found by
// name and driven as a person would.
#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QRadioButton>
#include <QSpinBox>
#include <QTcpSocket>

#include "ClientCoreTestHome.h"
#include "client/fClient.h"
#include "client/fDiagnostic.h"
#include "client/uIconMgr.h"
#include "platform/uIniFile.h"
#include "platform/uNamedEvent.h"
#include "stores/uSettings.h"

namespace {

// Here a QApplication is needed rather than a QCoreApplication, because the client builds widgets.
// The statics outlive it.
void EnsureApp() {
    static int Argc = 1;
    static char Name[] = "client_core_window";
    static char* Argv[] = {Name, nullptr};
    if (!QCoreApplication::instance()) new QApplication(Argc, Argv);
}

class ClientWindow : public ::testing::Test {
protected:
    std::unique_ptr<TClientTestHome> H;
    std::unique_ptr<TClient> C;
    int UdpPort = 0;

    void SetUp() override {
        EnsureApp();
        H = std::make_unique<TClientTestHome>();
        H->LinkStandIn("Configure");
        UdpPort = ClosedUdpPort();
        // Every test starts from settings with only SERVER, PTEST and an empty LOCAL section.
        // LOCAL values come from the client's defaults unless a test rewrites the file before
        // Start.
        WriteSettings("");
    }
    void TearDown() override {
        C.reset();
        H.reset();
    }
    // Local is appended raw after the LOCAL header, so it must carry its own CRLF line ends.
    void WriteSettings(const std::string& Local) {
        H->WriteHome(SettingsFileName, "[SERVER]\r\nAuthPort=" + std::to_string(UdpPort) +
                                           "\r\n[PTEST]\r\nFlag=1\r\n[LOCAL]\r\n" + Local);
    }
    // Args go to the TClient constructor. Tests that start several clients in a loop build them
    // directly instead.
    void Start(const QStringList& Args = {}) {
        C = std::make_unique<TClient>(Args);
        ASSERT_TRUE(C->StartUp());
    }
    // A missing child is recorded as a failure but the null is still returned, so callers that use
    // the widget need an ASSERT first.
    template <class T> T* Find(const char* Name) {
        T* W = C->findChild<T*>(Name);
        EXPECT_NE(W, nullptr) << Name;
        return W;
    }
};

// With nothing stored in LOCAL, the client takes its defaults, shows them in the controls and
// writes them back at shutdown. The PTEST Flag, which the client never writes, survives as
// written.
TEST_F(ClientWindow, FreshSettingsGiveTheDefaultsAndAreWrittenBack) {
    Start();
    const rClientSettings& S = C->Settings();
    EXPECT_EQ(S.MsgHandling, 1);
    EXPECT_EQ(S.ResponseMessages, 2);
    EXPECT_EQ(S.Holdtime, 3);
    EXPECT_TRUE(S.AppendToOutgoing);
    EXPECT_EQ(S.ForewardPort, 2601);
    EXPECT_EQ(S.VerifyPort, 2602);
    EXPECT_EQ(S.TrustPort, 2603);
    EXPECT_EQ(S.RecruitmentMessageFile, "recruit-1.txt");
    EXPECT_EQ(S.CurrentSkin, "Desert");
    EXPECT_EQ(C->FilterMode, 1);
    EXPECT_TRUE(Find<QRadioButton>("rgBadMessagehandling_1")->isChecked());
    EXPECT_TRUE(Find<QRadioButton>("rgResponseMessages_2")->isChecked());
    EXPECT_EQ(Find<QSpinBox>("evHoldTime")->value(), 3);
    EXPECT_EQ(Find<QLabel>("lblPortStatus")->text(), "Normal UDP ports 2600-2603");
    EXPECT_TRUE(C->windowTitle().startsWith("Corvessa Client (v."));

    Find<QSpinBox>("evHoldTime")->setValue(9);
    Find<QCheckBox>("cbAddHeader")->setChecked(true);
    C.reset(); // shutdown saves
    TIniFile Ini(H->HomeFile(SettingsFileName));
    EXPECT_EQ(Ini.ReadInteger("LOCAL", "Holdtime", 0), 9);
    EXPECT_TRUE(Ini.ReadBool("LOCAL", "AddHeader", false));
    EXPECT_EQ(Ini.ReadInteger("LOCAL", "Msg Handling", -1), 1);
    EXPECT_EQ(Ini.ReadString("LOCAL", "Current Skin", ""), "Desert");
    EXPECT_TRUE(Ini.ReadBool("PTEST", "Flag", false)); // never written by the client
}

// Stored LOCAL values override the defaults. Msg Handling=3 turns FilterMode to 0, and Response
// Messages=0 becomes the response choice. AuthPort is rewritten to 80 before start, so the label
// names that single port.
TEST_F(ClientWindow, StoredValuesAreReadBack) {
    WriteSettings("RecruitMsgType=0\r\nMsg Handling=3\r\nResponse Messages=0\r\nHoldtime=12\r\n");
    TIniFile(H->HomeFile(SettingsFileName)).WriteInteger("SERVER", "AuthPort", 80);
    Start();
    EXPECT_EQ(C->Settings().RecruitMsgType, 0);
    EXPECT_EQ(C->FilterMode, 0);
    EXPECT_EQ(C->ResponseChoice(), 0);
    EXPECT_EQ(Find<QLabel>("lblPortStatus")->text(), "Using UDP Port 80");
    C.reset();
    TIniFile Ini(H->HomeFile(SettingsFileName));
    EXPECT_EQ(Ini.ReadInteger("LOCAL", "RecruitMsgType", 1), 0);
    EXPECT_EQ(Ini.ReadInteger("LOCAL", "Holdtime", 0), 12);
}

// Challenging only senders who can answer is on for new installs and for old ones whose
// settings file has never heard of it; the page turns it off and sets the daily limit.
TEST_F(ClientWindow, ChallengePersonsOnlyIsOnByDefaultAndStoredFromThePage) {
    WriteSettings("Holdtime=4\r\n"); // an existing install's file
    Start();
    EXPECT_TRUE(C->Settings().ChallengePersonsOnly);
    EXPECT_EQ(C->Settings().DailyChallengeCap, 50);
    auto* Box = Find<QCheckBox>("cbChallengePersonsOnly");
    ASSERT_NE(Box, nullptr);
    EXPECT_TRUE(Box->isChecked());
    EXPECT_EQ(Box->text(), "Challenge only senders who can answer");
    EXPECT_EQ(Find<QSpinBox>("evDailyChallengeCap")->value(), 50);
    // Unchecking the box changes the settings at once, before any save. The cap is checked in the
    // file only after shutdown.
    Box->setChecked(false);
    Find<QSpinBox>("evDailyChallengeCap")->setValue(7);
    EXPECT_FALSE(C->Settings().ChallengePersonsOnly);
    C.reset();
    TIniFile Ini(H->HomeFile(SettingsFileName));
    EXPECT_FALSE(Ini.ReadBool("LOCAL", "ChallengePersonsOnly", true));
    EXPECT_EQ(Ini.ReadInteger("LOCAL", "DailyChallengeCap", 0), 7);
    // Start replaces C, so the old client's widgets are gone and Find searches the new client.
    Start(); // read back as stored
    EXPECT_FALSE(Find<QCheckBox>("cbChallengePersonsOnly")->isChecked());
    EXPECT_EQ(Find<QSpinBox>("evDailyChallengeCap")->value(), 7);
}

// CORVESSA_ANSWERS scripts the dialog answers in order: the first question gets No, the second
// Yes. Choosing handling 3 turns the filter off. Asking for responses then raises the warning: No
// drops the choice back to 0, while Yes sets 2 and moves handling back to 1, which turns the
// filter on again.
TEST_F(ClientWindow, ChallengeResponseQuestion) {
    setenv("CORVESSA_ANSWERS", "Warning=No\nWarning=Yes", 1);
    Start();
    Find<QRadioButton>("rgBadMessagehandling_3")->click();
    EXPECT_EQ(C->FilterMode, 0);
    auto* Cr = Find<QRadioButton>("rgResponseMessages_2");
    Cr->click(); // answered No
    EXPECT_TRUE(Find<QRadioButton>("rgResponseMessages_0")->isChecked());
    EXPECT_EQ(C->ResponseChoice(), 0);
    EXPECT_EQ(C->Settings().MsgHandling, 3);
    Cr->click(); // answered Yes
    EXPECT_EQ(C->ResponseChoice(), 2);
    EXPECT_EQ(C->Settings().MsgHandling, 1);
    EXPECT_TRUE(Find<QRadioButton>("rgBadMessagehandling_1")->isChecked());
    EXPECT_EQ(C->FilterMode, 1);
}

// There are three accounts and the middle one is not installed. Only installed accounts get
// serials and open their two local ports. The current account is Second, the last one in the file.
TEST_F(ClientWindow, AccountTableAndEditor) {
    const int P1 = FreeTcpPort(), P2 = FreeTcpPort(), P3 = FreeTcpPort(), P4 = FreeTcpPort();
    H->WriteHome(AccountsFileName, AccountSection("First", true, P1, P2, 5, "mail.first.test") +
                                       AccountSection("Idle", false, 2600, 2601, 6, "idle.test") +
                                       AccountSection("Second", true, P3, P4, 7, "10.1.2.3"));
    Start();
    ASSERT_EQ(C->AccountList().Count(), 3);
    EXPECT_EQ(C->GetSerials(), (TSerialArray{5, 7}));
    EXPECT_EQ(C->AccountList().Accounts(1), nullptr); // not installed: no relays
    ASSERT_NE(C->CurrentAccount(), nullptr);
    EXPECT_EQ(C->CurrentAccount()->Name, "Second");
    EXPECT_EQ(C->GetAccountAddress(), "Second@example.com");
    EXPECT_EQ(C->GetAccountSmtpHost(), "10.1.2.3");
    for (int Port : {P1, P2, P3, P4}) {
        QTcpSocket S;
        S.connectToHost(QHostAddress::LocalHost, quint16(Port));
        EXPECT_TRUE(S.waitForConnected(5000)) << Port;
    }

    auto* Combo = Find<QComboBox>("cbAccounts");
    auto* Status = Find<QLabel>("lblAccountStatus");
    auto* SmtpHost = Find<QLineEdit>("edSmtpHost");
    ASSERT_EQ(Combo->count(), 3);
    // Emitting activated loads account 0 into the editor. Filling the fields does not count as a
    // change, so SettingsChanged stays false.
    emit Combo->activated(0);
    EXPECT_EQ(Status->text(), "Installed");
    EXPECT_EQ(SmtpHost->text(), "mail.first.test");
    EXPECT_EQ(Find<QLineEdit>("edLocalSmtpPort")->text().toInt(), P1);
    EXPECT_FALSE(C->SettingsChanged);

    // Edits of the first account are dropped when another one is chosen.
    SmtpHost->setText("changed.first.test");
    EXPECT_TRUE(C->SettingsChanged);
    // With the index moved and activated emitted, the editor reloads from Idle and the unsaved
    // host typed for First is lost. The save that follows leaves First's host as it was in the
    // file.
    Combo->setCurrentIndex(1);
    emit Combo->activated(1);
    EXPECT_EQ(Status->text(), "Not Installed");
    EXPECT_EQ(SmtpHost->text(), "idle.test");
    C->SaveAccountEdits();
    TIniFile Ini(H->HomeFile(AccountsFileName));
    EXPECT_EQ(Ini.ReadString("First", "SMTP Host", ""), "mail.first.test");

    // Edits of the shown account are saved; a typed line break cannot add keys or sections.
    Find<QLineEdit>("edRemotePopPort")->setText("995");
    // Written raw, the typed CR LF would add an [Evil] section with Installed=1. The checks
    // require the same three sections, a stored value with no line break that begins with the
    // typed host, and Idle still not installed.
    Find<QLineEdit>("edPopHost")->setText("pop.idle.test\r\n[Evil]\r\nInstalled=1");
    C->SaveAccountEdits();
    EXPECT_EQ(Ini.ReadSections(), (std::vector<std::string>{"First", "Idle", "Second"}));
    // The remote POP port typed in the editor is stored under OLD POP Port.
    EXPECT_EQ(Ini.ReadInteger("Idle", "OLD POP Port", 0), 995);
    EXPECT_FALSE(Ini.ReadBool("Idle", "Installed", true));
    const std::string Pop = Ini.ReadString("Idle", "POP Host", "");
    EXPECT_EQ(Pop.find_first_of("\r\n"), std::string::npos);
    EXPECT_EQ(Pop.rfind("pop.idle.test", 0), 0u);
    EXPECT_FALSE(C->SettingsChanged);
    // The save clears SettingsChanged and reloads the accounts. The serials are unchanged because
    // Idle is still not installed.
    EXPECT_EQ(C->GetSerials(), (TSerialArray{5, 7})); // reloaded
}

// P2 is held by another listener before start, so opening First's POP port fails. The failure is
// logged as ESocketError and loading stops there, so Second is never opened, yet the client still
// reports that it is serving.
TEST_F(ClientWindow, PortInUseStopsLoadingButTheClientServes) {
    const int P1 = FreeTcpPort(), P2 = FreeTcpPort(), P3 = FreeTcpPort(), P4 = FreeTcpPort();
    QTcpServer Occupier;
    ASSERT_TRUE(Occupier.listen(QHostAddress::LocalHost, quint16(P2)));
    H->WriteHome(AccountsFileName, AccountSection("First", true, P1, P2, 1, "a.test") +
                                       AccountSection("Second", true, P3, P4, 2, "b.test"));
    Start();
    EXPECT_TRUE(C->Serving());
    const std::string Log = H->ReadHome("ErrorLog.txt");
    EXPECT_NE(Log.find("ESocketError: "), std::string::npos) << Log;
    EXPECT_EQ(C->AccountList().Accounts(1), nullptr); // the account after it is not opened
    QTcpSocket S;
    S.connectToHost(QHostAddress::LocalHost, quint16(P3));
    // Second's SMTP port was never opened, so the connection must fail within two seconds.
    EXPECT_FALSE(S.waitForConnected(2000));
}

// The session counts its own destruction in a caller-owned int, so the test can see whether the
// client deletes a session and how many times. The int must outlive the session.
class TCountedSession : public TAccountSession {
public:
    explicit TCountedSession(int& Count) : FCount(Count) {}
    ~TCountedSession() override { ++FCount; }

private:
    int& FCount;
};

// A session can end in four ways here, and in each the session must be destroyed exactly once.
TEST_F(ClientWindow, SessionsAreDisposedOfExactlyOnce) {
    H->WriteHome(AccountsFileName,
                 AccountSection("Only", true, FreeTcpPort(), FreeTcpPort(), 1, "a.test"));
    Start();
    TAccount* A = C->AccountList().Accounts(0);
    ASSERT_NE(A, nullptr);

    int Plain = 0; // still running when the accounts go
    // SetPopSession hands the session to the account, and unloading the accounts deletes it.
    A->SetPopSession(new TCountedSession(Plain));
    C->UnloadAccounts();
    EXPECT_EQ(Plain, 1);

    C->LoadAccounts();
    // After UnloadAccounts the old account pointer is not used again; the reloaded account is
    // fetched anew.
    A = C->AccountList().Accounts(0);
    int Ended = 0; // posted its release, then the accounts were unloaded
    auto* S = new TCountedSession(Ended);
    A->SetPopSession(S);
    C->PostRelease(S);
    // Posting the same session twice queues a single release. After UnloadAccounts the session is
    // still alive and waits for that release, and it is deleted only once the queue drains.
    C->PostRelease(S); // a second post changes nothing
    C->UnloadAccounts();
    EXPECT_EQ(Ended, 0);
    EXPECT_TRUE(WaitFor([&] { return C->PendingReleases() == 0; }));
    EXPECT_EQ(Ended, 1);

    C->LoadAccounts();
    A = C->AccountList().Accounts(0);
    int Released = 0; // released while its account stays
    S = new TCountedSession(Released);
    A->SetPopSession(S);
    C->PostRelease(S);
    EXPECT_TRUE(WaitFor([&] { return C->PendingReleases() == 0; }));
    EXPECT_EQ(Released, 1);
    // The release also clears the account's pointer, so the account is left with no pointer to the
    // deleted session.
    EXPECT_EQ(A->PopSession(), nullptr);

    int Late = 0; // still waiting for its release at shutdown
    S = new TCountedSession(Late);
    A->SetPopSession(S);
    C->PostRelease(S);
    // Destroying the client also deletes a session still waiting in the release queue, exactly
    // once.
    C.reset();
    EXPECT_EQ(Late, 1);
}

// With SHOW the display is visible and holds the start line. A display holding 5001 lines is
// cleared by the next line, so only that line remains. Secrets are masked before display, and Save
// writes the shown text with CRLF line ends.
TEST_F(ClientWindow, DiagnosticDisplay) {
    Start({"SHOW"});
    auto* D = Find<TDiagnosticDisplay>("mmDiagnostic");
    EXPECT_FALSE(D->isHidden());
    EXPECT_EQ(D->LineCount(), 1); // the start line
    Find<QPushButton>("btnClear")->click();
    EXPECT_EQ(D->LineCount(), 0);
    for (int I = 1; I <= 5001; ++I)
        C->ShowDiagnostic("line " + std::to_string(I));
    EXPECT_EQ(D->LineCount(), 5001);
    C->ShowDiagnostic("C:Only1-PASS secret-word");
    EXPECT_EQ(D->LineCount(), 1);
    const std::string Text = D->toPlainText().toStdString();
    EXPECT_EQ(Text.find("secret-word"), std::string::npos) << Text;
    EXPECT_NE(Text.find("PASS ****"), std::string::npos) << Text;

    const std::string Saved = H->HomeFile("diag.txt");
    // The Save As answer supplies the file name that the save dialog would otherwise ask for.
    setenv("CORVESSA_ANSWERS", ("Save As=" + Saved).c_str(), 1);
    Find<QPushButton>("btnSave")->click();
    EXPECT_EQ(H->Read(Saved), "C:Only1-PASS ****\r\n");
}

// The command word is kept and the rest of its line becomes ****. APOP keeps the user name and
// AUTH PLAIN keeps its mechanism. A bare AUTH LOGIN and BYPASS, which only contains PASS, are left
// alone, lower-case pass is masked, and of several lines only the PASS line changes.
TEST(ClientDiagnostic, SecretsAreMasked) {
    const std::pair<const char*, const char*> Cases[] = {
        {"C:acct3-PASS hunter2\r\n", "C:acct3-PASS ****\r\n"},
        {"pass hunter2", "pass ****"},
        {"APOP alice 0123456789abcdef", "APOP alice ****"},
        {"AUTH PLAIN AGFsaWNlAHNlY3JldA==", "AUTH PLAIN ****"},
        {"AUTH LOGIN", "AUTH LOGIN"},
        {"BYPASS nothing", "BYPASS nothing"},
        {"USER alice\r\nPASS x y\r\nSTAT", "USER alice\r\nPASS ****\r\nSTAT"},
    };
    for (const auto& [In, Out] : Cases)
        EXPECT_EQ(MaskSecrets(In), Out) << In;
}

TEST_F(ClientWindow, WithoutShowNothingIsRecorded) {
    // Neither lower-case show nor an empty argument turns on diagnostics. The display and the
    // Authorize button stay hidden, and lines sent to the display are dropped. Each pass replaces
    // C and so destroys the previous client.
    for (const char* Arg : {"show", ""}) {
        C = std::make_unique<TClient>(QStringList{Arg});
        ASSERT_TRUE(C->StartUp());
        auto* D = Find<TDiagnosticDisplay>("mmDiagnostic");
        EXPECT_FALSE(C->DiagnosticsShown());
        EXPECT_TRUE(D->isHidden());
        EXPECT_TRUE(Find<QPushButton>("btnAuthorize")->isHidden());
        C->ShowDiagnostic("anything");
        EXPECT_EQ(D->LineCount(), 0);
        C.reset();
    }
}

TEST_F(ClientWindow, TrayStatesAndPreviewToggle) {
    Start();
    TIconMgr* I = C->IconMgr();
    ASSERT_NE(I, nullptr);
    I->ShowNormal();
    EXPECT_EQ(I->Tip(), NormalTip);
    // Text set by ShowText holds over the next ShowNormal. The first ShowNormal only releases the
    // hold, and the second brings back the normal tip.
    I->ShowText("Error connecting to provider");
    I->ShowNormal(); // only clears the hold
    EXPECT_EQ(I->Tip(), "Error connecting to provider");
    EXPECT_EQ(I->IconIndex(), 6);
    I->ShowNormal();
    EXPECT_EQ(I->Tip(), NormalTip);
    I->ShowText(std::string(100, 'x'));
    // A tip longer than 63 characters is cut to 63, so 100 'x' characters become 63.
    EXPECT_EQ(I->Tip(), std::string(63, 'x'));
    // The two ShowNormal calls clear any hold, so the preview steps start from the normal state.
    I->ShowNormal();
    I->ShowNormal();

    // Preview available (choice 1): a click switches between preview ready and normal, or
    // good mail waiting when that was set.
    C->TrayCallback(tmLeftButtonDown);
    EXPECT_TRUE(I->IsPreviewReady());
    EXPECT_EQ(I->Tip(), "Preview Ready");
    C->TrayCallback(tmLeftButtonDown);
    EXPECT_FALSE(I->IsPreviewReady());
    EXPECT_EQ(I->Tip(), NormalTip);
    // When good mail waiting is set, leaving preview returns to the mail-waiting tip rather than
    // the normal one.
    I->ShowMailWaiting();
    C->TogglePreview();
    EXPECT_TRUE(I->IsPreviewReady());
    C->TogglePreview();
    EXPECT_EQ(I->Tip(), "Good Mail Waiting");

    auto* Menu = C->TrayMenu();
    auto* Toggle = Menu->findChild<QAction*>("miPreviewToggle");
    auto* Update = Menu->findChild<QAction*>("miAutoUpdate");
    ASSERT_TRUE(Toggle && Update);
    // aboutToShow is emitted by hand so the menu updates its items. Auto update is disabled
    // because there is no updater in the bin folder.
    emit Menu->aboutToShow();
    EXPECT_TRUE(Toggle->isEnabled());
    EXPECT_FALSE(Update->isEnabled()); // no updater in the program folder

    // Choice 3 shows everything: no preview, the item reads "preview off".
    Find<QRadioButton>("rgBadMessagehandling_3")->click();
    for (int K = 0; K < 3; ++K) {
        C->TrayCallback(tmLeftButtonDown);
        EXPECT_FALSE(I->IsPreviewReady());
        EXPECT_NE(I->Tip(), "Preview Ready");
    }
    // After the switch to handling 3, the toggle is disabled and reads "preview off", and
    // refreshing the menu does not enable it again.
    EXPECT_FALSE(Toggle->isEnabled());
    EXPECT_EQ(Toggle->text(), "preview off");
    emit Menu->aboutToShow();
    EXPECT_FALSE(Toggle->isEnabled());
}

// Closing only hides the window, keeps the tray manager and saves the settings. The line break
// typed into the host name is removed, so "Host=evil" cannot become its own key and SERVER keeps
// five keys.
TEST_F(ClientWindow, ClosingHidesAndSaves) {
    Start();
    C->ShowSettingsWindow();
    EXPECT_TRUE(C->isVisible());
    Find<QLineEdit>("edHostName")->setText("service.example\nHost=evil");
    C->close();
    EXPECT_FALSE(C->isVisible());
    EXPECT_TRUE(C->IconMgr() != nullptr);
    TIniFile Ini(H->HomeFile(SettingsFileName));
    EXPECT_EQ(Ini.ReadString("SERVER", "Host", ""), "service.exampleHost=evil");
    EXPECT_EQ(Ini.ReadSection("SERVER").size(), 5u);
}

TEST_F(ClientWindow, RunConfigureReloadsTheAccounts) {
    H->WriteHome(AccountsFileName,
                 AccountSection("First", true, FreeTcpPort(), FreeTcpPort(), 1, "a.test"));
    Start();
    EXPECT_EQ(C->GetSerials(), (TSerialArray{1}));
    // What Configure would have added while it ran.
    TClientTestHome::Write(
        H->HomeFile(AccountsFileName),
        H->ReadHome(AccountsFileName) +
            AccountSection("Added", true, FreeTcpPort(), FreeTcpPort(), 2, "b.test"));
    Find<QPushButton>("btnConfigure")->click();
    EXPECT_EQ(H->ReadHome("Configure.log"), "SETUP\n\n");
    EXPECT_EQ(C->GetSerials(), (TSerialArray{1, 2}));
    EXPECT_EQ(Find<QComboBox>("cbAccounts")->count(), 2);
    EXPECT_FALSE(H->Exists(H->HomeFile("ErrorLog.txt"))) << H->ReadHome("ErrorLog.txt");
}

// Configure's port test writes the service ports; the client takes them in when Configure
// ends and keeps them (and the host) when it saves its settings later.
TEST_F(ClientWindow, RunConfigureTakesInThePortTestResult) {
    // Configure writes AuthPort, Trust Port and Host into the settings file while it runs, here
    // done directly. The client must take them in when the button's run ends, and a later close
    // must save the file's current SERVER values, not the client's copy.
    H->WriteHome(AccountsFileName,
                 AccountSection("First", true, FreeTcpPort(), FreeTcpPort(), 1, "a.test"));
    Start();
    const int Moved = ClosedUdpPort();
    {
        TIniFile Ini(H->HomeFile(SettingsFileName));
        Ini.WriteInteger("SERVER", "AuthPort", 80);
        Ini.WriteInteger("SERVER", "Trust Port", Moved);
        Ini.WriteString("SERVER", "Host", "127.0.0.3");
    }
    Find<QPushButton>("btnConfigure")->click();
    EXPECT_EQ(C->Settings().AuthPort, 80);
    EXPECT_EQ(C->Settings().TrustPort, Moved);
    EXPECT_EQ(C->ServiceHost(), "127.0.0.3");
    EXPECT_EQ(Find<QLabel>("lblPortStatus")->text(), "Using UDP Port 80");
    // Changed again behind the client's back: saving keeps the file's values.
    TIniFile(H->HomeFile(SettingsFileName)).WriteInteger("SERVER", "AuthPort", UdpPort);
    C->close();
    TIniFile Ini(H->HomeFile(SettingsFileName));
    EXPECT_EQ(Ini.ReadInteger("SERVER", "AuthPort", 0), UdpPort);
    EXPECT_EQ(Ini.ReadInteger("SERVER", "Trust Port", 0), Moved);
    EXPECT_EQ(Ini.ReadString("SERVER", "Host", ""), "127.0.0.3");
}

// A client started with UPDATED marks today's check as done, so IdleCheck requests nothing. A
// normal start has check day 0. While another holder owns UpdaterRunning, RequestUpdate does
// nothing and leaves UpdateAllowed set.
TEST_F(ClientWindow, DailyUpdateCheck) {
    H->LinkStandIn("UpdateCorvessa");
    const std::string Log = H->HomeFile("UpdateCorvessa.log");

    // Started by the updater: no automatic check on that day.
    C = std::make_unique<TClient>(QStringList{"UPDATED"});
    ASSERT_TRUE(C->StartUp());
    EXPECT_TRUE(C->UpdaterAvailable);
    EXPECT_EQ(C->LastUpdateCheckDay, TClient::DayNumber());
    C->UpdateAllowed = true;
    C->IdleCheck();
    EXPECT_TRUE(C->PendingUpdaterParams.empty());
    C.reset();

    Start();
    EXPECT_EQ(C->LastUpdateCheckDay, 0);
    {
        // While the updater runs nothing is requested and update allowed stays.
        TRunningMarker Updater("UpdaterRunning");
        ASSERT_TRUE(Updater.TryHold());
        C->UpdateAllowed = true;
        C->RequestUpdate(C->UpdaterParameter);
        EXPECT_TRUE(C->PendingUpdaterParams.empty());
        EXPECT_TRUE(C->UpdateAllowed);
    }
    C->IdleCheck();
    EXPECT_EQ(C->PendingUpdaterParams, C->UpdaterParameter + " SILENT");
    EXPECT_FALSE(C->UpdateAllowed);
    // The updater runs in a separate process, so its log is polled rather than read once.
    EXPECT_TRUE(WaitFor([&] { return !H->Read(Log).empty(); }));
    EXPECT_EQ(H->Read(Log), C->UpdaterParameter + " SILENT\n");
    EXPECT_EQ(C->UpdaterParameter.rfind("CorvessaPE;", 0), 0u);
    C->IdleCheck(); // once a day, and only when re-armed
    // UpdateAllowed is now false, and PendingUpdaterParams stays as the first request left it.
    EXPECT_EQ(C->PendingUpdaterParams, C->UpdaterParameter + " SILENT");
}

} // namespace
