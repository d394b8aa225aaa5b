// Configure's pieces in-process: the account file, the check list with a stand-in handler,
// the running-programs list, the manual account dialog and the questionnaire encoding.
#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QTimer>
#include <set>

#include "ConfigureTestUtil.h"
#include "configure/dlgExitQuestions.h"
#include "configure/dlgManualAcct.h"
#include "configure/dlgRunningPrograms.h"
#include "configure/fFennickConfigure.h"
#include "platform/uIniFile.h"
#include "platform/uNamedEvent.h"
#include "platform/uOAuth2.h"
#include "platform/uPasswordHash.h"
#include "platform/uProgramFolder.h"
#include "widgets/TVxEditValue.h"

using namespace cfgtest;

namespace {

// Stands in for a family of e-mail programs: lists the labels it is given and answers
// verify from a set, recording what it was asked to do.
class TFakeHandler : public TMailHandler {
public:
    // Each label is handed to the host under the handler index it was enumerated with; MakeWindow
    // copies the fixture's Labels here, so a test sets them before building the window.
    std::vector<std::string> Labels;
    // Account names for which Verify reports success; any other name fails, and the window then
    // drops that account's section, as "TB: bad" shows.
    std::set<std::string> Verified;
    // When set, Verify overwrites the account's address, so a test can see whether the window
    // saves what verification returned; empty leaves the address untouched.
    std::string RefreshedAddress;
    // Account names in the order Install and Uninstall were called, so a test can check the order
    // in which Apply walks the list.
    std::vector<std::string> Installed, Uninstalled;
    // Returns true only when at least one label was added; with no labels the row contributes
    // nothing to the list.
    bool Enumerate(TMailHandlerHost& Host, int HandlerIndex) override {
        for (const auto& L : Labels)
            Host.AddLabel(L, HandlerIndex, false);
        return !Labels.empty();
    }
    // Records the call, then fills the provider-side fields the way a real program's settings
    // would supply them, so the saved section has hosts, old ports and an address to check; it
    // always succeeds.
    bool Install(TMailHandlerHost&, rAccountVars& A) override {
        Installed.push_back(A.AccountName);
        A.SMTPHost = "smtp.example.com";
        A.POPHost = "pop.example.com";
        A.OldSMTPPort = 25;
        A.OldPOPPort = 110;
        A.eMailAddress = "me@example.com";
        return true;
    }
    // Only records the name and succeeds; removing the section is left to the window, which the
    // Apply test checks separately.
    bool Uninstall(TMailHandlerHost&, rAccountVars& A) override {
        Uninstalled.push_back(A.AccountName);
        return true;
    }
    // Verification may still change the address before failing; only the name's presence in
    // Verified decides the result.
    bool Verify(TMailHandlerHost&, rAccountVars& A) override {
        if (!RefreshedAddress.empty()) A.eMailAddress = RefreshedAddress;
        return Verified.count(A.AccountName) > 0;
    }
};

// Writes a complete installed-or-not section whose POP port is always SMTPPort + 1, so each
// account holds one adjacent pair; OldSMTPPort defaults to the provider's usual 25 and can be set
// inside the local range to trip the port guard.
void WriteAccount(TIniFile& Ini, const std::string& Section, const std::string& Type,
                  bool Installed, int SMTPPort, int Serial, int OldSMTPPort = 25) {
    Ini.WriteString(Section, "Account Name", Section);
    Ini.WriteString(Section, "Account Type", Type);
    Ini.WriteBool(Section, "Installed", Installed);
    Ini.WriteInteger(Section, "OLD SMTP Port", OldSMTPPort);
    Ini.WriteInteger(Section, "OLD POP Port", 110);
    Ini.WriteInteger(Section, "SMTP Port", SMTPPort);
    Ini.WriteInteger(Section, "POP Port", SMTPPort + 1);
    Ini.WriteString(Section, "eMail Address", "old@example.com");
    Ini.WriteInteger(Section, "Serial", Serial);
}

// Each test gets a fresh temporary home; the window is built per test because Labels and Verified
// must be filled first.
class ConfigureWindow : public ::testing::Test {
protected:
    void SetUp() override {
        App();
        // Only the Thunderbird vendor key is in the Wine registry, so the Eudora row's handler is
        // never asked and "Eudora: never" never shows up in any list.
        WriteFile(Temp.Prefix() / "user.reg", UserReg({"Mozilla\\Mozilla ThunderBird"}));
    }
    // The window with the stand-in handler on the Thunderbird row and another on the Eudora
    // row, whose vendor key is missing.
    std::unique_ptr<TFennickConfigure> MakeWindow(const std::string& Param = "") {
        TInstallerTable Table = CreateInstallerTable();
        auto F = std::make_unique<TFakeHandler>();
        // The raw pointer is taken before the handler moves into the table, and stays valid
        // because the window owns the table for the rest of the test.
        Fake = F.get();
        // Row 9 is the Thunderbird row, which is why HandlerIndex reports 9 for the labels listed
        // here.
        Table[9].Handler = std::move(F);
        auto Hidden = std::make_unique<TFakeHandler>();
        Hidden->Labels = {"Eudora: never"};
        Table[5].Handler = std::move(Hidden);
        Fake->Labels = Labels;
        Fake->Verified = Verified;
        // The window keeps a reference to this event, so the fixture owns it and it outlives the
        // window.
        Ready = std::make_unique<TNamedEvent>("ConfigReady");
        return std::make_unique<TFennickConfigure>(Param, std::move(Table), *Ready);
    }
    std::vector<std::string> ListedLabels(TFennickConfigure& W) {
        std::vector<std::string> L;
        for (int I = 0; I < W.Count(); ++I)
            L.push_back(W.Label(I));
        return L;
    }
    // Returns -1 when no entry carries the label, which the Apply test uses to see a manual entry
    // leave the list.
    int IndexOf(TFennickConfigure& W, const std::string& Label) {
        for (int I = 0; I < W.Count(); ++I)
            if (W.Label(I) == Label) return I;
        return -1;
    }
    TTempHome Temp;
    TFakeHandler* Fake = nullptr;
    std::vector<std::string> Labels;
    std::set<std::string> Verified;
    std::unique_ptr<TNamedEvent> Ready;
};

TEST_F(ConfigureWindow, ListBuildingRechecksInstalledAccounts) {
    TIniFile Ini(ProgramFile("FNAccounts.Ini"));
    WriteAccount(Ini, "Manual One", "Manual", true, 2500, 1);
    WriteAccount(Ini, "TB: ok", "Auto", true, 2502, 3);
    WriteAccount(Ini, "TB: bad", "Auto", true, 2504, 2);
    // Verification succeeds here, but the provider's old SMTP port 2502 lies inside the range of
    // local pairs, so the account is dropped anyway.
    WriteAccount(Ini, "TB: guard", "Auto", true, 2506, 4, 2502);
    // Not installed, so it is listed unticked and its section is not rechecked or dropped.
    WriteAccount(Ini, "TB: off", "Auto", false, 2508, 5);
    WriteAccount(Ini, "Gone: unlisted", "Auto", true, 2510, 9);
    // A manual account that is not installed is still listed, unticked, after the installed one in
    // file order.
    WriteAccount(Ini, "Manual Off", "Manual", false, 2512, 6);
    Labels = {"TB: ok", "TB: bad", "TB: guard", "TB: off", "TB: new"};
    Verified = {"TB: ok", "TB: guard"};
    auto W = MakeWindow();
    Fake->RefreshedAddress = "fresh@example.com";
    W->Activate();

    // Manual accounts come first in file order, then the handler's labels in the order given;
    // "Gone: unlisted" has no program listing it and the Eudora row is skipped.
    EXPECT_EQ(ListedLabels(*W),
              (std::vector<std::string>{"Manual One", "Manual Off", "TB: ok", "TB: bad",
                                        "TB: guard", "TB: off", "TB: new"}));
    // Only installed accounts that pass their recheck start ticked: Manual One and TB: ok; TB: bad
    // and TB: guard failed, the others were never installed.
    const std::vector<bool> Ticks = {true, false, true, false, false, false, false};
    for (int I = 0; I < W->Count(); ++I)
        EXPECT_EQ(W->Ticked(I), Ticks[I]) << W->Label(I);
    // Failed verify and provider ports inside the local range both drop the account.
    EXPECT_FALSE(Ini.SectionExists("TB: bad"));
    EXPECT_FALSE(Ini.SectionExists("TB: guard"));
    // An account no program lists any more is left alone.
    EXPECT_TRUE(Ini.SectionExists("Gone: unlisted"));
    EXPECT_TRUE(Ini.SectionExists("Manual One"));
    EXPECT_EQ(Ini.ReadString("TB: ok", "eMail Address", ""), "fresh@example.com");
    // Counted serials are 1, 6, 3, 2, 4 and 5; "Gone: unlisted" holds 9 but is not listed, so the
    // counter is 6 and not 9.
    EXPECT_EQ(W->Accounts().SerialCounter, 6); // highest serial among the listed accounts
    EXPECT_FALSE(W->ApplyEnabled());
    // Right after the list is built no baseline exists yet; the first tick change creates it, as
    // the next test asserts.
    EXPECT_FALSE(W->HasBaseline());
}

TEST_F(ConfigureWindow, EqualLabelsAreNumbered) {
    // Labels are compared without regard to case: the second and third collide with the first and
    // get (1) and (2), and the fourth then collides with the renamed second, so it becomes
    // "me(1)(1)".
    Labels = {"Thunderbird: me", "THUNDERBIRD: ME", "Thunderbird: me", "Thunderbird: me(1)"};
    auto W = MakeWindow();
    W->Activate();
    EXPECT_EQ(ListedLabels(*W),
              (std::vector<std::string>{"Thunderbird: me", "THUNDERBIRD: ME(1)",
                                        "Thunderbird: me(2)", "Thunderbird: me(1)(1)"}));
    EXPECT_EQ(W->HandlerIndex(0), 9);
}

TEST_F(ConfigureWindow, TicksAgainstTheBaselineDriveTagsAndApply) {
    TIniFile Ini(ProgramFile("FNAccounts.Ini"));
    WriteAccount(Ini, "TB: on", "Auto", true, 2500, 1);
    Labels = {"TB: on", "TB: off"};
    Verified = {"TB: on"};
    auto W = MakeWindow();
    W->Activate();
    const int On = IndexOf(*W, "TB: on"), Off = IndexOf(*W, "TB: off");

    // Tags compare each tick with the baseline: newly ticked is "connect", newly unticked is
    // "disconnect", unchanged is empty; Apply is enabled while any tag is set.
    W->SetTickedAt(Off, true);
    ASSERT_TRUE(W->HasBaseline());
    EXPECT_EQ(W->Tag(Off), "connect");
    EXPECT_EQ(W->Tag(On), "");
    EXPECT_TRUE(W->ApplyEnabled());
    W->SetTickedAt(Off, false); // back to where it was
    EXPECT_EQ(W->Tag(Off), "");
    EXPECT_FALSE(W->ApplyEnabled());
    W->SetTickedAt(On, false);
    EXPECT_EQ(W->Tag(On), "disconnect");
    EXPECT_TRUE(W->ApplyEnabled());
}

// List order is Manual One, TB: on, TB: a, TB: b; Apply walks it from the end, so both installs
// happen before either uninstall frees a pair.
TEST_F(ConfigureWindow, ApplyInstallsAndUninstallsFromTheLastEntryUp) {
    TIniFile Ini(ProgramFile("FNAccounts.Ini"));
    WriteAccount(Ini, "Manual One", "Manual", true, 2500, 1);
    WriteAccount(Ini, "TB: on", "Auto", true, 2502, 2);
    Labels = {"TB: on", "TB: a", "TB: b"};
    Verified = {"TB: on"};
    auto W = MakeWindow();
    W->Activate();
    W->SetTickedAt(IndexOf(*W, "TB: a"), true);
    W->SetTickedAt(IndexOf(*W, "TB: b"), true);
    W->SetTickedAt(IndexOf(*W, "TB: on"), false);
    W->SetTickedAt(IndexOf(*W, "Manual One"), false);
    W->ApplyChanges();

    // b is reached before a, so b is installed first.
    EXPECT_EQ(Fake->Installed, (std::vector<std::string>{"TB: b", "TB: a"}));
    EXPECT_EQ(Fake->Uninstalled, (std::vector<std::string>{"TB: on"}));
    EXPECT_FALSE(Ini.SectionExists("TB: on"));
    EXPECT_FALSE(Ini.SectionExists("Manual One"));
    // Unticking a manual account and applying erases its section, which leaves it with nothing to
    // list.
    EXPECT_EQ(IndexOf(*W, "Manual One"), -1); // a manual entry leaves the list
    EXPECT_NE(IndexOf(*W, "TB: on"), -1);     // an automatic one stays, unticked
    // "TB: b" came first and got the first free pair: 2500 was freed only after it.
    EXPECT_EQ(Ini.ReadInteger("TB: b", "SMTP Port", 0), 2504);
    EXPECT_EQ(Ini.ReadInteger("TB: b", "POP Port", 0), 2505);
    EXPECT_EQ(Ini.ReadInteger("TB: a", "SMTP Port", 0), 2506);
    EXPECT_TRUE(Ini.ReadBool("TB: a", "Installed", false));
    EXPECT_EQ(Ini.ReadString("TB: a", "SMTP Host", ""), "smtp.example.com");
    // The key order of a section written by Apply, including the old POP host and both security
    // keys that WriteAccount never writes.
    EXPECT_EQ(Ini.ReadSection("TB: a"),
              (std::vector<std::string>{
                  "Account Name", "Account Type", "Installed", "OLD SMTP Port", "OLD POP Host",
                  "OLD POP Port", "SMTP Port", "POP Port", "SMTP Host", "POP Host", "eMail Address",
                  "Serial", "POP Security", "SMTP Security"}));
    // Each install takes its own serial from the shared counter.
    EXPECT_NE(Ini.ReadInteger("TB: a", "Serial", 0), Ini.ReadInteger("TB: b", "Serial", 0));
    // After Apply the current ticks become the baseline, so no tag remains and Apply is disabled.
    EXPECT_FALSE(W->ApplyEnabled());
    for (int I = 0; I < W->Count(); ++I)
        EXPECT_EQ(W->Tag(I), "") << W->Label(I);
}

TEST_F(ConfigureWindow, ManualAccountWithANameIsSavedAndTakesPendingTicksIntoTheBaseline) {
    Labels = {"TB: a"};
    auto W = MakeWindow();
    W->Activate();
    W->SetTickedAt(0, true);
    ASSERT_TRUE(W->ApplyEnabled());

    // An empty name adds nothing.
    W->AddManualAccount();
    EXPECT_EQ(W->Count(), 1);
    TIniFile Ini(ProgramFile("FNAccounts.Ini"));
    // The cancelled attempt writes no section, though it still uses up a serial, as the last check
    // of this test shows.
    EXPECT_TRUE(Ini.ReadSections().empty());

    // The fields are filled before the headless default presses "DONE".
    QTimer::singleShot(0, [] {
        for (QWidget* Top : QApplication::topLevelWidgets())
            if (auto* D = dynamic_cast<TManualAcct*>(Top)) {
                D->edAccountName->setText("My ISP");
                D->edSMTPHost->setText("smtp.isp.net");
                // Each security choice follows its port's usual security until chosen.
                EXPECT_EQ(D->cbSMTPSecurity->currentText(), "None");
                EXPECT_EQ(D->cbPOPSecurity->currentText(), "None");
                // Port 465 implies TLS, so the untouched security choice follows it.
                D->evSMTPPort->SetTextValue("465");
                EXPECT_EQ(D->cbSMTPSecurity->currentText(), "TLS");
                const int StartTls = D->cbSMTPSecurity->findText("STARTTLS");
                ASSERT_GE(StartTls, 0);
                D->cbSMTPSecurity->setCurrentIndex(StartTls);
                // setCurrentIndex alone does not emit activated, so the signal is sent by hand to
                // mark the choice as made by a person.
                emit D->cbSMTPSecurity->activated(StartTls); // as a person's pick sends it
                // Once chosen, the security stays STARTTLS although 587 is typed after the pick.
                D->evSMTPPort->SetTextValue("587");
                EXPECT_EQ(D->cbSMTPSecurity->currentText(), "STARTTLS");
                D->edPOPHost->setText("pop.isp.net");
                D->evPOPPort->SetTextValue("995");
                EXPECT_EQ(D->cbPOPSecurity->currentText(), "TLS");
                D->edEmail->setText("me@isp.net");
                // With an empty account file the new account is offered the first free local pair,
                // 2500.
                EXPECT_EQ(D->findChild<QLineEdit*>("edUseSMTPPort")->text(), "2500");
            }
    });
    W->AddManualAccount();
    ASSERT_EQ(W->Count(), 2);
    EXPECT_EQ(W->Label(1), "My ISP");
    EXPECT_TRUE(W->Ticked(1));
    EXPECT_EQ(Ini.ReadString("My ISP", "Account Type", ""), "Manual");
    EXPECT_TRUE(Ini.ReadBool("My ISP", "Installed", false));
    // The provider's ports typed in the dialog are saved as the OLD ports; the local pair goes to
    // SMTP/POP Port.
    EXPECT_EQ(Ini.ReadInteger("My ISP", "OLD SMTP Port", 0), 587);
    EXPECT_EQ(Ini.ReadInteger("My ISP", "OLD POP Port", 0), 995);
    EXPECT_EQ(Ini.ReadString("My ISP", "SMTP Security", ""), "STARTTLS");
    EXPECT_EQ(Ini.ReadString("My ISP", "POP Security", ""), "TLS");
    EXPECT_EQ(Ini.ReadInteger("My ISP", "SMTP Port", 0), 2500);
    EXPECT_EQ(Ini.ReadString("My ISP", "POP Host", ""), "pop.isp.net");
    // The pending tick went into the baseline: no tags, nothing to apply.
    EXPECT_FALSE(W->ApplyEnabled());
    EXPECT_EQ(W->Tag(0), "");
    // The empty attempt used serial 1, which is not given out again.
    EXPECT_EQ(Ini.ReadInteger("My ISP", "Serial", 0), 2);
}

namespace {

// Picks Text in Box as a person does (the choice's own handlers run).
void Pick(QComboBox* Box, const QString& Text) {
    // A missing item fails only this helper's assertion and returns from it; the test body itself
    // goes on.
    const int Index = Box->findText(Text);
    ASSERT_GE(Index, 0) << Text.toStdString();
    Box->setCurrentIndex(Index);
    // Qt sends activated only on user interaction, so it is emitted here to run the handlers a
    // person's pick would run.
    emit Box->activated(Index);
}

// The manual account dialog open now (the headless default presses "DONE" after Fill).
void WhenDialogOpens(std::function<void(TManualAcct&)> Fill) {
    // Fill is captured by value because the timer fires after this helper has returned.
    QTimer::singleShot(0, [Fill] {
        for (QWidget* Top : QApplication::topLevelWidgets())
            if (auto* D = dynamic_cast<TManualAcct*>(Top)) Fill(*D);
    });
}

} // namespace

// The dialog offers the OAuth2 sign-in with the provider presets, the local password and
// local TLS; they are saved through the account file as the command line saves them, and
// shown again when the account is changed.
TEST_F(ConfigureWindow, ManualAccountDialogSetsUpOAuth2AndLocalTls) {
    auto W = MakeWindow();
    W->Activate();
    WhenDialogOpens([](TManualAcct& D) {
        D.edAccountName->setText("Work");
        D.edSMTPHost->setText("smtp.office365.com");
        D.evSMTPPort->SetTextValue("587");
        D.edPOPHost->setText("outlook.office365.com");
        D.evPOPPort->SetTextValue("995");
        D.edEmail->setText("me@work.example");
        // The OAuth2 group stays disabled while the login choice is the default "Password".
        EXPECT_FALSE(D.gbOAuth2->isEnabled()); // "Password" until OAuth2 is chosen
        Pick(D.cbLogin, "OAuth2");
        EXPECT_TRUE(D.gbOAuth2->isEnabled());
        // Google is the provider first selected once OAuth2 is chosen, and its preset fills the
        // addresses.
        EXPECT_EQ(D.cbOAuth2Provider->currentText(), "Google");
        rOAuth2Settings Google, Microsoft;
        ApplyOAuth2Preset("Google", Google);
        ApplyOAuth2Preset("Microsoft 365", Microsoft);
        EXPECT_EQ(D.edTokenUrl->text().toStdString(), Google.TokenEndpoint);
        Pick(D.cbOAuth2Provider, "Microsoft 365");
        EXPECT_EQ(D.edTokenUrl->text().toStdString(), Microsoft.TokenEndpoint);
        EXPECT_EQ(D.edScope->text().toStdString(), Microsoft.Scope);
        D.edClientId->setText("0000-1111");
        D.edClientSecret->setText("s3cret");
        D.edLocalPassword->setText("local pw");
        D.edLocalPasswordAgain->setText("local pw");
        EXPECT_FALSE(D.evLocalTlsPopPort->isEnabled());
        // click toggles the checkbox and enables the TLS-only POP port field.
        D.cbLocalTls->click();
        EXPECT_TRUE(D.evLocalTlsPopPort->isEnabled());
        D.evLocalTlsPopPort->SetTextValue("1995");
    });
    ASSERT_TRUE(W->AddManualAccount());
    TIniFile Ini(ProgramFile("FNAccounts.Ini"));
    const rAccountOAuth2 A = ReadAccountOAuth2(Ini, "Work");
    EXPECT_TRUE(A.Enabled);
    rOAuth2Settings Want;
    ApplyOAuth2Preset("Microsoft 365", Want);
    EXPECT_EQ(A.Settings.Provider, "Microsoft 365");
    EXPECT_EQ(A.Settings.AuthorizationEndpoint, Want.AuthorizationEndpoint);
    EXPECT_EQ(A.Settings.TokenEndpoint, Want.TokenEndpoint);
    EXPECT_EQ(A.Settings.DeviceEndpoint, Want.DeviceEndpoint);
    EXPECT_EQ(A.Settings.ClientId, "0000-1111");
    EXPECT_EQ(A.Settings.ClientSecret, "s3cret");
    // Only a hash of the local password is stored; CheckLocalPassword tests the typed text against
    // it.
    EXPECT_TRUE(CheckLocalPassword("local pw", A.LocalPasswordHash));
    // Neither secret is in the account file itself; the client secret's file is the owner's.
    const std::string File = ReadFile(ProgramFile("FNAccounts.Ini"));
    EXPECT_EQ(File.find("s3cret"), std::string::npos);
    EXPECT_EQ(File.find("local pw"), std::string::npos);
    const int Serial = Ini.ReadInteger("Work", "Serial", 0);
    // The client secret goes to a file named from the account's serial, readable and writable by
    // the owner alone.
    EXPECT_EQ(fs::status(OAuth2SecretFile(ProgramFolder(), Serial)).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    const rAccountLocalTls T = ReadAccountLocalTls(Ini, "Work");
    EXPECT_TRUE(T.Enabled);
    EXPECT_EQ(T.PopPort, 1995);
    // No TLS-only SMTP port was typed, so it reads back as 0.
    EXPECT_EQ(T.SmtpPort, 0);
    // Enabling local TLS leaves a local CA certificate in the program folder.
    EXPECT_TRUE(fs::exists(ProgramFile("LocalCA.pem")));

    // Changed: the dialog shows what the account holds, the local password only as kept.
    ASSERT_TRUE(W->ChangeManualAccount("Work", [](TManualAcct& D) {
        EXPECT_EQ(D.cbLogin->currentText(), "OAuth2");
        EXPECT_EQ(D.cbOAuth2Provider->currentText(), "Microsoft 365");
        EXPECT_EQ(D.edClientId->text(), "0000-1111");
        // The stored password is never shown: the field is blank with an "(unchanged)"
        // placeholder, and leaving it blank keeps the hash, as the next checks show.
        EXPECT_EQ(D.edLocalPassword->text(), "");
        EXPECT_EQ(D.edLocalPassword->placeholderText(), "(unchanged)");
        EXPECT_TRUE(D.cbLocalTls->isChecked());
        EXPECT_EQ(D.evLocalTlsPopPort->text(), "1995");
        D.edEmail->setText("me2@work.example");
    }));
    const rAccountOAuth2 Kept = ReadAccountOAuth2(Ini, "Work");
    EXPECT_EQ(Kept.LocalPasswordHash, A.LocalPasswordHash);
    EXPECT_EQ(Kept.Settings.ClientSecret, "s3cret");
    EXPECT_EQ(Ini.ReadString("Work", "eMail Address", ""), "me2@work.example");

    // Fields that do not make a sign-in: the rest is saved, the sign-in stays as it was.
    ::testing::internal::CaptureStderr();
    // With the client id cleared the sign-in is incomplete: the address change is still saved, the
    // old OAuth2 settings are kept, and a message names what was missing.
    ASSERT_TRUE(W->ChangeManualAccount("Work", [](TManualAcct& D) {
        D.edClientId->clear();
        D.edEmail->setText("me3@work.example");
    }));
    EXPECT_NE(::testing::internal::GetCapturedStderr().find("were not saved: OAuth2 needs the "
                                                            "client id"),
              std::string::npos);
    EXPECT_EQ(Ini.ReadString("Work", "eMail Address", ""), "me3@work.example");
    EXPECT_EQ(ReadAccountOAuth2(Ini, "Work").Settings.ClientId, "0000-1111");

    // Back to the password and no local TLS: the OAuth2 settings stay for a later return.
    ASSERT_TRUE(W->ChangeManualAccount("Work", [](TManualAcct& D) {
        Pick(D.cbLogin, "Password");
        D.cbLocalTls->click();
    }));
    const rAccountOAuth2 Off = ReadAccountOAuth2(Ini, "Work");
    EXPECT_FALSE(Off.Enabled);
    EXPECT_EQ(Off.Settings.ClientId, "0000-1111");
    EXPECT_FALSE(ReadAccountLocalTls(Ini, "Work").Enabled);
    EXPECT_EQ(ReadAccountLocalTls(Ini, "Work").PopPort, 0);
}

// What the dialog refuses to save as a sign-in or local TLS, one case each.
TEST_F(ConfigureWindow, ManualAccountDialogNamesWhatIsMissing) {
    // Type edits a freshly prepared dialog; Problem is a substring the message must contain.
    struct rCase {
        const char* Name;
        std::function<void(TManualAcct&)> Type;
        const char* Problem; // empty: nothing wrong
    };
    const rCase Cases[] = {
        {"password login needs nothing", [](TManualAcct&) {}, ""},
        {"complete", [](TManualAcct&) {}, ""},
        {"no client id", [](TManualAcct& D) { D.edClientId->clear(); }, "client id"},
        {"no token address", [](TManualAcct& D) { D.edTokenUrl->clear(); }, "token address"},
        {"neither browser nor device",
         [](TManualAcct& D) {
             D.edAuthUrl->clear();
             D.edDeviceUrl->clear();
         },
         "authorization or device code"},
        {"device code alone will do",
         [](TManualAcct& D) {
             Pick(D.cbOAuth2Provider, "Microsoft 365");
             D.edAuthUrl->clear();
         },
         ""},
        {"plain http elsewhere",
         [](TManualAcct& D) {
             Pick(D.cbOAuth2Provider, "Own");
             D.edTokenUrl->setText("http://auth.example.com/token");
         },
         "not an https address"},
        {"plain http to this machine",
         [](TManualAcct& D) {
             Pick(D.cbOAuth2Provider, "Own");
             D.edTokenUrl->setText("http://127.0.0.1:9/token");
         },
         ""},
        {"passwords differ", [](TManualAcct& D) { D.edLocalPasswordAgain->setText("other"); },
         "differ"},
        {"no local password",
         [](TManualAcct& D) {
             D.edLocalPassword->clear();
             D.edLocalPasswordAgain->clear();
         },
         "local password"},
        {"bad TLS port",
         [](TManualAcct& D) {
             D.cbLocalTls->click();
             D.evLocalTlsPopPort->setText("70000");
         },
         "TLS-only port"},
        {"same TLS ports",
         [](TManualAcct& D) {
             D.cbLocalTls->click();
             D.evLocalTlsPopPort->setText("1995");
             D.evLocalTlsSmtpPort->setText("1995");
         },
         "must differ"},
    };
    // Every case gets its own dialog; all but the first start from OAuth2 with the default Google
    // preset, a client id and matching local passwords, which on their own make a complete setup.
    for (const rCase& C : Cases) {
        rAccountVars Account;
        TManualAcct D(Account);
        // The first case keeps password login, which needs none of the OAuth2 or local password
        // fields.
        if (std::string(C.Name) != "password login needs nothing") {
            Pick(D.cbLogin, "OAuth2");
            D.edClientId->setText("id");
            D.edLocalPassword->setText("pw");
            D.edLocalPasswordAgain->setText("pw");
        }
        C.Type(D);
        const std::string Problem = D.ExtrasProblem();
        // A non-empty Problem is matched as a substring, so the exact wording around it may
        // change.
        if (*C.Problem)
            EXPECT_NE(Problem.find(C.Problem), std::string::npos) << C.Name << ": " << Problem;
        else
            EXPECT_EQ(Problem, "") << C.Name;
    }
}

// Pairs are handed out two ports apart from 2500, and the lowest free pair is taken even when
// higher ones are in use, while serials only ever grow.
TEST(FNAccounts, PortPairsStartAt2500AndFreedPairsComeBackFirst) {
    TTempHome Temp;
    TFNAccounts Acc(ProgramFile("FNAccounts.Ini"));
    Acc.Account.OldPOPHost = "kept.example.com";
    Acc.NewRecord("first");
    EXPECT_EQ(Acc.Account.SMTPPort, 2500);
    EXPECT_EQ(Acc.Account.POPPort, 2501);
    EXPECT_EQ(Acc.Account.Serial, 1);
    // NewRecord resets the pair and serial but leaves the old POP host as it was set before the
    // call.
    EXPECT_EQ(Acc.Account.OldPOPHost, "kept.example.com");
    Acc.Save("first");
    Acc.NewRecord("second");
    Acc.Save("second");
    Acc.NewRecord("third");
    EXPECT_EQ(Acc.Account.SMTPPort, 2504);
    EXPECT_EQ(Acc.Account.Serial, 3);
    Acc.Save("third");
    Acc.Erase("first");
    Acc.NewRecord("fourth");
    // Erasing "first" frees 2500/2501, which is lower than any free pair after 2504, so it is
    // reused; the serial still moves on to 4.
    EXPECT_EQ(Acc.Account.SMTPPort, 2500); // even though 2502 and 2504 are taken
    EXPECT_EQ(Acc.Account.Serial, 4);
    ASSERT_TRUE(Acc.Load("second"));
    EXPECT_EQ(Acc.Account.SMTPPort, 2502);
    // Load reports false for a section that no longer exists.
    EXPECT_FALSE(Acc.Load("first"));

    // An uninstalled section still holds its pair; a full range is a clear error.
    TIniFile Ini(ProgramFile("FNAccounts.Ini"));
    // Sections with only an SMTP Port key, no Installed flag, still hold their pair; the loop
    // fills every even port from 2500 to 2600, leaving no free pair.
    for (int Port = 2500; Port <= 2600; Port += 2)
        Ini.WriteInteger("s" + std::to_string(Port), "SMTP Port", Port);
    EXPECT_THROW(Acc.NewRecord("full"), Exception);
}

// Each process is given as pid, name, a program name and a command line; the listing matches them
// to the table's programs.
TEST(RunningPrograms, ListsEachSupportedProgramOnce) {
    const TInstallerTable Table = CreateInstallerTable();
    std::vector<TProcessInfo> Procs = {
        {10, "thunderbird", "thunderbird", "/usr/lib/thunderbird/thunderbird"},
        {11, "Isolated Web Co", "thunderbird", "/usr/lib/thunderbird/thunderbird -contentproc"},
        {12, "OUTLOOK.EXE", "OUTLOOK.EXE", "C:\\Program Files\\Office\\OUTLOOK.EXE"},
        {13, "EudoraMainWindow", "x", "x"},
        {14, "bash", "bash", "bash"},
    };
    // Without raw mode both Thunderbird processes (the content process is matched by its program
    // name) merge into one entry, bash matches nothing, and entries come sorted by text.
    const auto Entries = ListRunningPrograms(Table, false, Procs);
    ASSERT_EQ(Entries.size(), 3u);
    EXPECT_EQ(Entries[0].Text, "Microsoft: Outlook 9x");
    // A Windows program run under Wine gets no pids, so the dialog cannot stop it itself.
    EXPECT_TRUE(Entries[0].Pids.empty()); // must be closed by hand
    EXPECT_EQ(Entries[1].Text, "Mozilla: Thunderbird");
    EXPECT_EQ(Entries[1].Pids, (std::vector<long long>{10, 11}));
    EXPECT_EQ(Entries[2].Text, "Qualcomm: Eudora");

    // In raw mode every process is listed, each as its name, a colon and its command line.
    const auto Raw = ListRunningPrograms(Table, true, Procs);
    ASSERT_EQ(Raw.size(), 5u);
    EXPECT_EQ(Raw[0].Text, "EudoraMainWindow: x");
    Procs = {{20, "p", "p", std::string(80, 'c')}};
    // An 80-character command line is cut to its first 49 characters after "p: ".
    EXPECT_EQ(ListRunningPrograms(Table, true, Procs)[0].Text, "p: " + std::string(49, 'c'));
}

// Bytes are encoded as lowercase %xx except letters, digits, "@" and the kept marks !$'()*-._; a
// space becomes "+", and "~", "+", "&", "=" and "%" are always encoded.
TEST(Questionnaire, FieldsAreFormEncoded) {
    struct {
        std::string In, Out;
    } Cases[] = {
        {"a, b", "a%2c+b"},
        {"me@example.com", "me@example.com"},
        {"!$'()*-._ ~+&=%", "!$'()*-._+%7e%2b%26%3d%25"},
        {"line\r\nnext", "line%0d%0anext"},
        {"caf\xc3\xa9", "caf%c3%a9"},
        {"", ""},
    };
    for (const auto& C : Cases)
        EXPECT_EQ(EncodeField(C.In), C.Out) << C.In;
    // The query always carries all four fields in the order R, T, E, C, with empty text left empty
    // and -1 for no choice.
    EXPECT_EQ(QuestionnaireQuery(-1, -1, "", "a, b"), "?R=-1&T=-1&E=&C=a%2c+b");
    EXPECT_EQ(QuestionnaireQuery(3, 0, "me@x.org", ""), "?R=3&T=0&E=me@x.org&C=");

    App();
    TExitQuestions Dialog;
    // A new dialog has no reason or type chosen and empty fields, giving -1, -1 and two empty
    // values.
    EXPECT_EQ(Dialog.Query(), "?R=-1&T=-1&E=&C=");
    Dialog.cbReason->setCurrentIndex(9);
    Dialog.memoComments->setPlainText("a, b\nc");
    // The line break in the comments box is sent as CR LF, so "\n" becomes %0d%0a alongside the
    // comma and space.
    EXPECT_EQ(Dialog.Query(), "?R=9&T=-1&E=&C=a%2c+b%0d%0ac");
}

} // namespace
