// Configure's command line as a process on a fresh program folder, with a native Thunderbird
// profile as the e-mail program: list, install and uninstall by label, manual accounts added,
// changed and removed, the autostart entry, and bad input.
#include <sstream>

#include "ConfigureProcess.h"
#include "ConfigureTestUtil.h"
#include "platform/uAutostart.h"
#include "platform/uIniFile.h"
#include "platform/uRegistry.h"

using namespace cfgtest;

namespace {

// A prefs.js with a single POP3 account (server1, port 995, socketType 3) and one SMTP server
// (port 587, try_ssl 2), both set as defaults. Install must report these as TLS and STARTTLS, and
// uninstall must restore this exact text byte for byte.
const char* const Prefs = "// Mozilla User Preferences\n\n"
                          "user_pref(\"mail.account.account1.identities\", \"id1\");\n"
                          "user_pref(\"mail.account.account1.server\", \"server1\");\n"
                          "user_pref(\"mail.accountmanager.accounts\", \"account1\");\n"
                          "user_pref(\"mail.accountmanager.defaultaccount\", \"account1\");\n"
                          "user_pref(\"mail.identity.id1.smtpServer\", \"smtp1\");\n"
                          "user_pref(\"mail.identity.id1.useremail\", \"jane@isp.example\");\n"
                          "user_pref(\"mail.server.server1.hostname\", \"pop.isp.example\");\n"
                          "user_pref(\"mail.server.server1.name\", \"Work\");\n"
                          "user_pref(\"mail.server.server1.port\", 995);\n"
                          "user_pref(\"mail.server.server1.socketType\", 3);\n"
                          "user_pref(\"mail.server.server1.type\", \"pop3\");\n"
                          "user_pref(\"mail.smtp.defaultserver\", \"smtp1\");\n"
                          "user_pref(\"mail.smtpserver.smtp1.hostname\", \"smtp.isp.example\");\n"
                          "user_pref(\"mail.smtpserver.smtp1.port\", 587);\n"
                          "user_pref(\"mail.smtpserver.smtp1.try_ssl\", 2);\n";

// The label Configure builds for the account in Prefs within the profile folder below. The list,
// install and show checks compare against it exactly, so a change in how labels are formed breaks
// these tests first.
const char* const TbLabel = "Thunderbird k9.default-release: (D)account1-Work";

// Splits output at newlines; a final newline leaves no empty last entry, so whole outputs can be
// compared as line lists.
std::vector<std::string> Lines(const std::string& Text) {
    std::vector<std::string> L;
    std::stringstream S(Text);
    for (std::string Line; std::getline(S, Line);)
        L.push_back(Line);
    return L;
}

// Each test gets its own TTempHome, plus a HOME holding one Thunderbird profile, so that no run
// sees another run's account file, registry or autostart entry.
class ConfigureCli : public ::testing::Test {
protected:
    void SetUp() override {
        // The tests skip rather than fail when no Configure binary exists in BinFolder().
        if (!fs::exists(BinFolder() + "/Configure")) GTEST_SKIP() << "Configure is not built";
        const fs::path User = Temp.Root / "user";
        // The folder name k9.default-release appears inside TbLabel, so the two must change
        // together.
        Profile = User / ".thunderbird" / "k9.default-release";
        fs::create_directories(Profile);
        // HOME is set in the test process; RunConfigure forks, so the child inherits HOME along
        // with the variables TTempHome set.
        setenv("HOME", User.c_str(), 1);
        WriteFile(User / ".thunderbird" / "profiles.ini",
                  "[Profile0]\nName=default-release\nIsRelative=1\nPath=k9.default-release\n"
                  "Default=1\n");
        WriteFile(Profile / "compatibility.ini",
                  "[Compatibility]\nLastVersion=115.6.0_2023/2023\n");
        WriteFile(Profile / "prefs.js", Prefs);
    }
    // No answers are passed, so these runs exercise the command line alone.
    rRun Run(const std::vector<std::string>& Args) { return RunConfigure(Temp, Args); }
    std::string Acc(const std::string& Section, const char* Key) {
        return TIniFile((Temp.Home() / "FNAccounts.Ini").string())
            .ReadString(Section, Key, "<none>");
    }
    // Also reopens the file each time. The checks use it to prove that uninstall, remove and
    // rename delete a section rather than blank its keys.
    bool HasSection(const std::string& Section) {
        return TIniFile((Temp.Home() / "FNAccounts.Ini").string()).SectionExists(Section);
    }
    TTempHome Temp;
    fs::path Profile;
};

// All three spellings must exit 0 and print every usage line and option name. The account file
// must still be absent afterwards, so help never creates it.
TEST_F(ConfigureCli, HelpNamesEveryCommand) {
    for (const char* Word : {"--help", "-h", "help"}) {
        const rRun R = Run({Word});
        EXPECT_EQ(R.ExitCode, 0) << Word;
        for (const char* Line :
             {"Configure account list [--terse]", "Configure account install LABEL",
              "Configure account uninstall LABEL",
              "Configure account add NAME --pop-host HOST --smtp-host HOST [OPTIONS]",
              "Configure account change NAME [--name NEW-NAME] [OPTIONS]",
              "Configure account remove NAME", "Configure autostart [on | off]", "--pop-security",
              "--smtp-port", "--address", "caption.field=value"})
            EXPECT_NE(R.StdOut.find(Line), std::string::npos) << Word << ": " << Line;
        EXPECT_FALSE(fs::exists(Temp.Home() / "FNAccounts.Ini"));
    }
}

TEST_F(ConfigureCli, ThunderbirdAccountListedInstalledAndUninstalledByLabel) {
    // The terse form is tab-separated: state, local POP port, local SMTP port, program, label. "-"
    // stands for the ports of an account that is not installed.
    rRun R = Run({"account", "list", "--terse"});
    ASSERT_EQ(R.ExitCode, 0) << R.StdErr;
    EXPECT_EQ(R.StdOut, std::string("available\t-\t-\tThunderbird\t") + TbLabel + "\n");
    // Without --terse there is a header and space-padded columns; Lines drops the newlines so the
    // two rows compare as a list.
    R = Run({"account", "list"});
    EXPECT_EQ(R.ExitCode, 0) << R.StdErr;
    EXPECT_EQ(Lines(R.StdOut), (std::vector<std::string>{
                                   "STATE      POP  SMTP  PROGRAM      LABEL",
                                   std::string("available  -    -     Thunderbird  ") + TbLabel}));

    // Any case will do when only one label matches.
    R = Run({"account", "install", "THUNDERBIRD K9.DEFAULT-RELEASE: (D)ACCOUNT1-WORK"});
    // The upper-case label still matches because it is the only label that fits ignoring case.
    ASSERT_EQ(R.ExitCode, 0) << R.StdErr;
    // The first installed account gets local POP 2501 and SMTP 2500. The provider side reports
    // port 995 as TLS and 587 as STARTTLS, taken from Prefs.
    EXPECT_EQ(R.StdOut, std::string("installed \"") + TbLabel +
                            "\": e-mail program: POP3 LOCALHOST:2501, SMTP LOCALHOST:2500; "
                            "provider: POP3 pop.isp.example:995 (TLS), SMTP "
                            "smtp.isp.example:587 (STARTTLS)\n");
    // The record is stored under the exact label, not the typed upper-case one, and keeps the
    // provider's host and security.
    EXPECT_EQ(Acc(TbLabel, "Installed"), "1");
    EXPECT_EQ(Acc(TbLabel, "POP Host"), "pop.isp.example");
    EXPECT_EQ(Acc(TbLabel, "SMTP Security"), "STARTTLS");
    // Kept so that the second install below can be shown to leave prefs.js byte for byte as it is
    // now.
    const std::string Installed = ReadFile(Profile / "prefs.js");
    // Install rewrites server1's hostname and port in place in prefs.js.
    EXPECT_NE(Installed.find("\"mail.server.server1.hostname\", \"LOCALHOST\");"),
              std::string::npos);
    EXPECT_NE(Installed.find("\"mail.server.server1.port\", 2501);"), std::string::npos);

    // "-t" works as the short form of --terse; the ports now show the local pair.
    R = Run({"account", "list", "-t"});
    EXPECT_EQ(R.StdOut, std::string("installed\t2501\t2500\tThunderbird\t") + TbLabel + "\n");
    // The address shown comes from the identity's useremail in Prefs.
    R = Run({"account", "show", TbLabel});
    EXPECT_EQ(R.ExitCode, 0);
    EXPECT_NE(R.StdOut.find("state:        installed\n"), std::string::npos) << R.StdOut;
    EXPECT_NE(R.StdOut.find("address:      jane@isp.example\n"), std::string::npos);
    // A repeated install still exits 0; rfind(..., 0) == 0 checks that the output starts with
    // "already installed".
    R = Run({"account", "install", TbLabel});
    EXPECT_EQ(R.ExitCode, 0);
    EXPECT_EQ(R.StdOut.rfind("already installed \"", 0), 0u) << R.StdOut;
    EXPECT_EQ(ReadFile(Profile / "prefs.js"), Installed);

    // Uninstall reports the provider settings the program uses again; the checks below compare
    // prefs.js with the original text and expect the section gone.
    R = Run({"account", "uninstall", TbLabel});
    EXPECT_EQ(R.ExitCode, 0) << R.StdErr;
    EXPECT_EQ(R.StdOut, std::string("uninstalled \"") + TbLabel +
                            "\": the e-mail program uses POP3 pop.isp.example:995 (TLS) and "
                            "SMTP smtp.isp.example:587 (STARTTLS) again\n");
    EXPECT_EQ(ReadFile(Profile / "prefs.js"), Prefs);
    EXPECT_FALSE(HasSection(TbLabel));
    // Uninstalling twice is not an error: exit 0 with "nothing to do".
    R = Run({"account", "uninstall", TbLabel});
    EXPECT_EQ(R.ExitCode, 0);
    EXPECT_NE(R.StdOut.find("nothing to do"), std::string::npos);

    // A label nobody has is an error, and so is a manual account given to "remove"'s twin.
    R = Run({"account", "install", "Thunderbird: nobody"});
    // An unknown label gives exit code 1, while malformed commands in the bad-input test give 2.
    EXPECT_EQ(R.ExitCode, 1);
    EXPECT_NE(R.StdErr.find("Configure: No account is labelled \"Thunderbird: nobody\"."),
              std::string::npos)
        << R.StdErr;
    // remove only accepts manual accounts, so a Thunderbird label is refused with exit 1 and
    // prefs.js stays as in Prefs.
    R = Run({"account", "remove", TbLabel});
    EXPECT_EQ(R.ExitCode, 1);
    EXPECT_NE(R.StdErr.find("not a manual one"), std::string::npos) << R.StdErr;
    EXPECT_EQ(ReadFile(Profile / "prefs.js"), Prefs);
}

TEST_F(ConfigureCli, ManualAccountAddedChangedAndRemoved) {
    // Options take their value either as the next argument or after "="; "StartTLS" in mixed case
    // is stored as "STARTTLS".
    rRun R = Run({"account", "add", "My ISP", "--pop-host", "pop.my.example", "--pop-port=995",
                  "--smtp-host", "smtp.my.example", "--smtp-port", "587", "--smtp-security",
                  "StartTLS", "--address", "me@my.example"});
    ASSERT_EQ(R.ExitCode, 0) << R.StdErr;
    // POP security was never given, yet it comes out as TLS for port 995, the same rule the change
    // below relies on.
    EXPECT_EQ(R.StdOut, "added manual account \"My ISP\": e-mail program: POP3 LOCALHOST:2501, "
                        "SMTP LOCALHOST:2500; provider: POP3 pop.my.example:995 (TLS), SMTP "
                        "smtp.my.example:587 (STARTTLS)\n");
    // "Old" ports hold the provider's ports and the plain POP and SMTP ports hold the local pair.
    // Serial counts manual accounts added, starting at 1.
    const std::map<std::string, std::string> Added = {{"Account Name", "My ISP"},
                                                      {"Account Type", "Manual"},
                                                      {"Installed", "1"},
                                                      {"SMTP Port", "2500"},
                                                      {"POP Port", "2501"},
                                                      {"Old POP Port", "995"},
                                                      {"Old SMTP Port", "587"},
                                                      {"POP Host", "pop.my.example"},
                                                      {"SMTP Host", "smtp.my.example"},
                                                      {"eMail Address", "me@my.example"},
                                                      {"POP Security", "TLS"},
                                                      {"SMTP Security", "STARTTLS"},
                                                      {"Serial", "1"}};
    // Each key is checked separately so that a failure names the key.
    for (const auto& [Key, Value] : Added)
        EXPECT_EQ(Acc("My ISP", Key.c_str()), Value) << Key;

    // Names clash ignoring case, so "my isp" is refused with exit 1 and the first account's POP
    // host is unchanged.
    R = Run({"account", "add", "my isp", "--pop-host", "a", "--smtp-host", "b"});
    EXPECT_EQ(R.ExitCode, 1);
    EXPECT_NE(R.StdErr.find("exists already"), std::string::npos) << R.StdErr;
    EXPECT_EQ(Acc("My ISP", "POP Host"), "pop.my.example");

    // The port typed without a security lets the security follow it (995 was TLS by its
    // port); the explicit STARTTLS of the SMTP side stays.
    R = Run({"account", "change", "My ISP", "--name", "Home ISP", "--pop-port", "110",
             "--smtp-host", "mail.home.example", "--address", "me@home.example"});
    // The rename and field changes happen in one command; the report uses the new name and adds
    // the address because it changed.
    ASSERT_EQ(R.ExitCode, 0) << R.StdErr;
    EXPECT_EQ(R.StdOut, "changed manual account \"Home ISP\": e-mail program: POP3 "
                        "LOCALHOST:2501, SMTP LOCALHOST:2500; provider: POP3 "
                        "pop.my.example:110 (None), SMTP mail.home.example:587 (STARTTLS), "
                        "address me@home.example\n");
    // Renaming moves the record to a new section and deletes the old one.
    EXPECT_FALSE(HasSection("My ISP"));
    // Only five keys differ from Added; the local ports, Installed, Serial and the SMTP port 587
    // must carry over unchanged.
    std::map<std::string, std::string> Changed = Added;
    Changed["Account Name"] = "Home ISP";
    Changed["Old POP Port"] = "110";
    Changed["POP Security"] = "None";
    Changed["SMTP Host"] = "mail.home.example";
    Changed["eMail Address"] = "me@home.example";
    for (const auto& [Key, Value] : Changed)
        EXPECT_EQ(Acc("Home ISP", Key.c_str()), Value) << Key;

    // Manual and Thunderbird accounts appear in one list, each with its own state and ports.
    R = Run({"account", "list", "--terse"});
    EXPECT_EQ(Lines(R.StdOut),
              (std::vector<std::string>{"installed\t2501\t2500\tmanual\tHome ISP",
                                        std::string("available\t-\t-\tThunderbird\t") + TbLabel}));

    // A second account takes the next pair.
    R = Run({"account", "add", "Second", "--pop-host", "p2.example", "--smtp-host", "s2.example"});
    // The first account holds 2500 and 2501, so the second gets POP 2503 and Serial 2; its SMTP
    // port is not checked.
    ASSERT_EQ(R.ExitCode, 0) << R.StdErr;
    EXPECT_EQ(Acc("Second", "POP Port"), "2503");
    EXPECT_EQ(Acc("Second", "Serial"), "2");

    // A manual account changes no program's settings, so remove only tells the user where to point
    // the program.
    R = Run({"account", "remove", "Home ISP"});
    EXPECT_EQ(R.ExitCode, 0) << R.StdErr;
    EXPECT_EQ(R.StdOut, "removed manual account \"Home ISP\": point your e-mail program back at "
                        "POP3 pop.my.example:110 (None) and SMTP mail.home.example:587 "
                        "(STARTTLS)\n");
    EXPECT_FALSE(HasSection("Home ISP"));
    EXPECT_TRUE(HasSection("Second"));
    // Unlike a second uninstall, a second remove of a missing name fails with exit 1.
    R = Run({"account", "remove", "Home ISP"});
    EXPECT_EQ(R.ExitCode, 1);
    EXPECT_NE(R.StdErr.find("No account is labelled \"Home ISP\""), std::string::npos);
    EXPECT_EQ(ReadFile(Profile / "prefs.js"), Prefs); // manual accounts leave Thunderbird alone
}

TEST_F(ConfigureCli, BadInputExitsNonZeroWithTheReasonAndChangesNothing) {
    using Args = std::vector<std::string>;
    // A complete, valid add; With appends options to it, so each of those cases differs from a
    // working command in one place only.
    const Args Add = {"account",     "add",         "Acct",        "--pop-host",
                      "pop.example", "--smtp-host", "smtp.example"};
    auto With = [&Add](Args More) {
        Args A = Add;
        A.insert(A.end(), More.begin(), More.end());
        return A;
    };
    // Code 2 is used for malformed commands; code 1 for a well-formed change of an account that
    // does not exist.
    struct {
        Args Command;
        int Code;
        std::string Message;
    } Cases[] = {
        {With({"--pop-port", "abc"}), 2, "--pop-port: \"abc\" is not a port number (1 to 65535)."},
        {With({"--smtp-port=0"}), 2, "--smtp-port: \"0\" is not a port number"},
        {With({"--pop-port", "65536"}), 2, "is not a port number"},
        {With({"--pop-port", "25x"}), 2, "is not a port number"},
        {With({"--pop-security", "ssl"}), 2, "\"ssl\" is not one of none, tls, starttls."},
        {With({"--address", "nobody"}), 2, "--address: \"nobody\" is not an e-mail address."},
        {With({"--address", "a@b@c"}), 2, "is not an e-mail address"},
        {With({"--pop-host", "pop example"}), 2, "is not a host name or address."},
        {With({"--frobnicate", "1"}), 2, "Unknown option \"--frobnicate\"."},
        {With({"--smtp-port"}), 2, "--smtp-port needs a value."},
        {With({"--name", "Other"}), 2, "Unknown option \"--name\"."},
        {{"account", "add", "Acct", "--pop-host", "pop.example"}, 2, "--smtp-host is missing."},
        {{"account", "add", "[Acct]", "--pop-host", "p", "--smtp-host", "s"}, 2, "cannot be used"},
        {{"account", "add", "  ", "--pop-host", "p", "--smtp-host", "s"},
         2,
         "The account name is empty."},
        {{"account"}, 2, "Configure account: a command is missing."},
        {{"account", "frobnicate"}, 2, "Unknown command \"frobnicate\"."},
        {{"account", "install"}, 2, "Configure account install: the label is missing."},
        {{"account", "list", "extra"}, 2, "Unexpected \"extra\"."},
        {{"account", "change", "Acct"}, 2, "say what to change."},
        {{"account", "change", "Acct", "--pop-port", "1"}, 1, "No manual account is named"},
        {{"autostart", "maybe"}, 2, "Configure autostart: say on or off."},
    };
    // Each case must give its exit code and a message with the "Configure: " prefix, print nothing
    // on stdout, and leave no "Acct" section behind.
    for (const auto& C : Cases) {
        const rRun R = Run(C.Command);
        std::string Shown;
        // The command is joined into one string so that a failure shows which case it was.
        for (const auto& A : C.Command)
            Shown += A + " ";
        EXPECT_EQ(R.ExitCode, C.Code) << Shown << R.StdErr;
        EXPECT_NE(R.StdErr.find("Configure: "), std::string::npos) << Shown << R.StdErr;
        EXPECT_NE(R.StdErr.find(C.Message), std::string::npos) << Shown << R.StdErr;
        EXPECT_TRUE(R.StdOut.empty()) << Shown << R.StdOut;
        EXPECT_FALSE(HasSection("Acct")) << Shown;
    }
    // After all cases the Thunderbird profile and the autostart entry are still untouched.
    EXPECT_EQ(ReadFile(Profile / "prefs.js"), Prefs);
    EXPECT_FALSE(fs::exists(Temp.Config() / "autostart" / "Corvessa.desktop"));
}

// The entry file is expected under XDG_CONFIG_HOME, which TTempHome set to a fresh folder.
TEST_F(ConfigureCli, AutostartEntryCarriesTheFoldersAndGoesAgain) {
    const fs::path Entry = Temp.Config() / "autostart" / "Corvessa.desktop";
    // With no argument, autostart only reports its state and names the file it looked for.
    rRun R = Run({"autostart"});
    EXPECT_EQ(R.ExitCode, 0);
    EXPECT_EQ(R.StdOut, "autostart off (no " + Entry.string() + ")\n");

    R = Run({"autostart", "on"});
    EXPECT_EQ(R.ExitCode, 0) << R.StdErr;
    // The entry runs the client through env with CORVESSA_HOME and CORVESSA_BIN, so the client
    // started at login uses the same folders as this Configure run.
    const std::string Bin = BinFolder();
    const std::vector<std::string> Expected = {"env", "CORVESSA_HOME=" + Temp.Home().string(),
                                               "CORVESSA_BIN=" + Bin, Bin + "/CorvessaClient"};
    // ReadAutostartArgs runs in the test process and finds the child's file because both share
    // XDG_CONFIG_HOME.
    EXPECT_EQ(ReadAutostartArgs(), Expected);
    // The Exec= line must be exactly ExecCommandLine of the expected arguments.
    EXPECT_NE(ReadFile(Entry).find("\nExec=" + ExecCommandLine(Expected) + "\n"), std::string::npos)
        << ReadFile(Entry);
    EXPECT_NE(R.StdOut.find("autostart on: " + Entry.string() + " starts env CORVESSA_HOME="),
              std::string::npos)
        << R.StdOut;

    // off deletes the entry file.
    R = Run({"autostart", "off"});
    EXPECT_EQ(R.ExitCode, 0);
    EXPECT_FALSE(fs::exists(Entry));
}

// An e-mail program of the Wine registry beside the native Thunderbird: both listed, the
// registry account installed and restored by its label.
TEST_F(ConfigureCli, WineRegistryAccountInstalledAndRestoredByLabel) {
    // One account key in Wine's user.reg: the dword POP3 Port is the 110 that install reports, and
    // there is no SMTP Port value, which install reports as 25.
    WriteFile(Temp.Prefix() / "user.reg",
              "WINE REGISTRY Version 2\n;; All keys relative to \\\\User\\\\S-1-5-21-0-0-0-1000\n\n"
              "#arch=win32\n\n"
              "[Software\\\\Microsoft] 1700000000\n\n"
              "[Software\\\\Microsoft\\\\Internet Account Manager] 1700000000\n\n"
              "[Software\\\\Microsoft\\\\Internet Account Manager\\\\Accounts] 1700000000\n\n"
              "[Software\\\\Microsoft\\\\Internet Account Manager\\\\Accounts\\\\00000001] "
              "1700000000\n"
              "\"Account Name\"=\"Office\"\n"
              "\"SMTP Server\"=\"smtp.office.example\"\n"
              "\"POP3 Server\"=\"pop.office.example\"\n"
              "\"POP3 Port\"=dword:0000006e\n"
              "\"SMTP Email Address\"=\"me@office.example\"\n\n");
    // The path has a leading backslash and is opened under HKEY_CURRENT_USER, which the Wine
    // prefix from TTempHome backs.
    const std::string Key = "\\Software\\Microsoft\\Internet Account Manager\\Accounts\\00000001";
    // A fresh read-only TRegistry on each call sees what the child wrote. A missing key and a
    // missing value read differently, so a deleted key cannot pass for a missing value.
    auto Value = [&Key](const char* Name, bool Number) {
        TRegistry Reg(HKEY_CURRENT_USER);
        if (!Reg.OpenKeyReadOnly(Key)) return std::string("<no key>");
        if (!Reg.ValueExists(Name)) return std::string("<none>");
        return Number ? std::to_string(Reg.ReadInteger(Name)) : Reg.ReadString(Name);
    };

    // The registry account and the native Thunderbird account are listed together, each under its
    // own program.
    rRun R = Run({"account", "list", "--terse"});
    ASSERT_EQ(R.ExitCode, 0) << R.StdErr;
    EXPECT_EQ(Lines(R.StdOut),
              (std::vector<std::string>{"available\t-\t-\tOutlook Express\tOutlook Express: Office",
                                        std::string("available\t-\t-\tThunderbird\t") + TbLabel}));

    // Install points both servers at LOCALHOST and writes both ports as integers, including an
    // SMTP Port the key did not have.
    R = Run({"account", "install", "Outlook Express: Office"});
    ASSERT_EQ(R.ExitCode, 0) << R.StdErr;
    EXPECT_EQ(R.StdOut, "installed \"Outlook Express: Office\": e-mail program: POP3 "
                        "LOCALHOST:2501, SMTP LOCALHOST:2500; provider: POP3 "
                        "pop.office.example:110 (None), SMTP smtp.office.example:25 (None)\n");
    EXPECT_EQ(Value("SMTP Server", false), "LOCALHOST");
    EXPECT_EQ(Value("POP3 Server", false), "LOCALHOST");
    EXPECT_EQ(Value("SMTP Port", true), "2500");
    EXPECT_EQ(Value("POP3 Port", true), "2501");
    EXPECT_EQ(Acc("Outlook Express: Office", "eMail Address"), "me@office.example");
    // Installing one program's account leaves the other program's prefs.js as in Prefs.
    EXPECT_EQ(ReadFile(Profile / "prefs.js"), Prefs); // the other program is left alone

    // The lower-case label matches ignoring case.
    R = Run({"account", "uninstall", "outlook express: office"});
    ASSERT_EQ(R.ExitCode, 0) << R.StdErr;
    // After uninstall SMTP Port reads 25, the value install assumed, even though the original key
    // had no such value.
    EXPECT_EQ(Value("SMTP Server", false), "smtp.office.example");
    EXPECT_EQ(Value("POP3 Server", false), "pop.office.example");
    EXPECT_EQ(Value("SMTP Port", true), "25");
    EXPECT_EQ(Value("POP3 Port", true), "110");
    EXPECT_FALSE(HasSection("Outlook Express: Office"));
}

// Without a display and without answers the window waits like any window; it says so and
// where the command line is, and the end of the session still ends it cleanly.
TEST_F(ConfigureCli, WaitingWindowPointsAtTheCommandLine) {
    // Started by hand rather than through RunConfigure, so no answers are set and only stderr is
    // captured.
    const fs::path Err = Temp.Root / "wait.txt";
    const std::string Exe = BinFolder() + "/Configure";
    const pid_t Pid = fork();
    if (Pid == 0) {
        unsetenv("CORVESSA_ANSWERS");
        const int Fd = open(Err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(Fd, 2);
        execl(Exe.c_str(), Exe.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    bool Said = false;
    // Polls stderr every 10 ms, up to 3000 times (about 30 seconds), for the hint about Configure
    // --help.
    for (int I = 0; I < 3000 && !Said; ++I) {
        Said = ReadFile(Err).find("Configure --help") != std::string::npos;
        if (!Said) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // SIGTERM ends the waiting window; the test expects Configure to exit normally with code 0.
    kill(Pid, SIGTERM);
    int Status = 0;
    waitpid(Pid, &Status, 0);
    EXPECT_TRUE(Said) << ReadFile(Err);
    EXPECT_NE(ReadFile(Err).find("Configure: no display and no answers for \"Corvessa "
                                 "Configuration\": the window waits"),
              std::string::npos);
    EXPECT_TRUE(WIFEXITED(Status) && WEXITSTATUS(Status) == 0);
}

// The window's own dialog, driven by headless answers that fill its fields: the same account
// as the command line would add.
TEST_F(ConfigureCli, WindowManualAccountDialogTakesScriptedFields) {
    // Dialog answers are "caption.field=value"; C is the manual-account dialog's caption with its
    // dot. The answers run from the main window's choices through the dialog's fields to EXIT.
    const std::string C = "Configure Manual Account.";
    const rRun R = RunConfigure(
        Temp, {},
        {"Corvessa Configuration.cbAutoStart=1", "Corvessa Configuration=ADD ACCOUNT (manual)",
         C + "edAccountName=Typed ISP", C + "edPOPHost=pop.typed.example", C + "evPOPPort=995",
         C + "edSMTPHost=smtp.typed.example", C + "evSMTPPort=2525", C + "cbSMTPSecurity=starttls",
         C + "edEmail=me@typed.example", C + "cbLogin=OAuth2", C + "cbOAuth2Provider=Google",
         C + "edClientId=typed-id", C + "edLocalPassword=typed pw",
         C + "edLocalPasswordAgain=typed pw", C + "cbLocalTls=1", C + "evLocalTlsSmtpPort=1465",
         "Corvessa Configuration=EXIT"});
    EXPECT_EQ(R.ExitCode, 0) << R.StdErr;
    // stderr echoes each field that an answer fills, as "dialog: caption | field name | value".
    EXPECT_NE(R.StdErr.find("dialog: Configure Manual Account | field edAccountName | Typed ISP"),
              std::string::npos)
        << R.StdErr;
    // The main window's own fields take their lines too.
    EXPECT_NE(R.StdErr.find("dialog: Corvessa Configuration | field cbAutoStart | 1\n"),
              std::string::npos)
        << R.StdErr;
    EXPECT_EQ(Acc("Typed ISP", "Account Type"), "Manual");
    EXPECT_EQ(Acc("Typed ISP", "POP Host"), "pop.typed.example");
    EXPECT_EQ(Acc("Typed ISP", "Old POP Port"), "995");
    // No POP security was typed; port 995 alone gives TLS, as on the command line, while the typed
    // 2525 with starttls is kept as given.
    EXPECT_EQ(Acc("Typed ISP", "POP Security"), "TLS");
    EXPECT_EQ(Acc("Typed ISP", "SMTP Host"), "smtp.typed.example");
    EXPECT_EQ(Acc("Typed ISP", "Old SMTP Port"), "2525");
    EXPECT_EQ(Acc("Typed ISP", "SMTP Security"), "STARTTLS");
    EXPECT_EQ(Acc("Typed ISP", "eMail Address"), "me@typed.example");
    // The sign-in and local TLS of the same dialog; the typed password is never written out.
    EXPECT_EQ(Acc("Typed ISP", "Authentication"), "OAuth2");
    EXPECT_EQ(Acc("Typed ISP", "OAuth2 Provider"), "Google");
    EXPECT_EQ(Acc("Typed ISP", "OAuth2 Client ID"), "typed-id");
    // The stored local password starts with "PBKDF2-SHA256$" rather than the typed text. The
    // stderr checks below require the text itself to appear nowhere and the field to be echoed as
    // "(hidden)".
    EXPECT_EQ(Acc("Typed ISP", "Local Password").rfind("PBKDF2-SHA256$", 0), 0u);
    EXPECT_EQ(Acc("Typed ISP", "Local TLS SMTP Port"), "1465");
    EXPECT_EQ(R.StdErr.find("typed pw"), std::string::npos) << R.StdErr;
    EXPECT_NE(R.StdErr.find("field edLocalPassword | (hidden)"), std::string::npos) << R.StdErr;
}

} // namespace

namespace {

// The Exec= line quotes each argument as the Desktop Entry rules ask, and reading it back
// gives the same arguments.
TEST(AutostartExec, ArgumentsQuotedAndReadBack) {
    // TTempHome gives this test its own XDG_CONFIG_HOME, so the entry written here cannot meet
    // another test's.
    TTempHome Temp;
    struct {
        std::vector<std::string> Args;
        std::string Exec; // the Exec= value as written in the file
    } Cases[] = {
        {{"env", "CORVESSA_HOME=/home/me/corvessa", "/opt/c/CorvessaClient"},
         "env CORVESSA_HOME=/home/me/corvessa /opt/c/CorvessaClient"},
        {{"env", "CORVESSA_HOME=/home/me/My Mail", "/opt/c/CorvessaClient"},
         "env \"CORVESSA_HOME=/home/me/My Mail\" /opt/c/CorvessaClient"},
        {{"/tmp/odd\"$`\\dir/CorvessaClient"},
         "\"/tmp/odd\\\\\"\\\\$\\\\`\\\\\\\\dir/CorvessaClient\""},
        {{"/tmp/100%/CorvessaClient"}, "/tmp/100%%/CorvessaClient"},
        {{"/tmp/it's/CorvessaClient", ""}, "\"/tmp/it's/CorvessaClient\" \"\""},
    };
    // Each case is checked three ways: the Exec= line as written, reading the file back, and
    // splitting the command line string with no file involved.
    for (const auto& C : Cases) {
        WriteAutostartArgs(C.Args);
        const std::string Text = ReadFile(AutostartFileName());
        EXPECT_NE(Text.find("\nExec=" + C.Exec + "\n"), std::string::npos) << Text;
        EXPECT_EQ(ReadAutostartArgs(), C.Args) << C.Exec;
        EXPECT_EQ(SplitExecCommandLine(ExecCommandLine(C.Args)), C.Args) << C.Exec;
    }
    // Deleting reports success, and a missing entry then reads back as an empty argument list.
    EXPECT_TRUE(DeleteAutostartCommand());
    EXPECT_TRUE(ReadAutostartArgs().empty());
}

} // namespace
