// A Linux user's own Thunderbird through Configure as a process: ticked and applied, kept by
// the next SETUP run, restored by the uninstall run.
#include <chrono>
#include <fcntl.h>
#include <sys/wait.h>
#include <thread>

#include "ConfigureProcess.h"
#include "ConfigureTestUtil.h"
#include "platform/uIniFile.h"

using namespace cfgtest;

namespace {

// A prefs.js with one pop3 account (server1), a "Local Folders" account of type none (server2),
// one identity and one SMTP server. The test expects Configure to redirect only server1 and smtp1,
// and expects the uninstall run to give this exact text back.
const char* const Prefs = "// Mozilla User Preferences\n\n"
                          "user_pref(\"mail.account.account1.identities\", \"id1\");\n"
                          "user_pref(\"mail.account.account1.server\", \"server1\");\n"
                          "user_pref(\"mail.account.account2.server\", \"server2\");\n"
                          "user_pref(\"mail.accountmanager.accounts\", \"account1,account2\");\n"
                          "user_pref(\"mail.accountmanager.defaultaccount\", \"account1\");\n"
                          "user_pref(\"mail.identity.id1.smtpServer\", \"smtp1\");\n"
                          "user_pref(\"mail.identity.id1.useremail\", \"jane@isp.example\");\n"
                          "user_pref(\"mail.server.server1.hostname\", \"pop.isp.example\");\n"
                          "user_pref(\"mail.server.server1.name\", \"Work\");\n"
                          "user_pref(\"mail.server.server1.port\", 995);\n"
                          "user_pref(\"mail.server.server1.type\", \"pop3\");\n"
                          "user_pref(\"mail.server.server2.name\", \"Local Folders\");\n"
                          "user_pref(\"mail.server.server2.type\", \"none\");\n"
                          "user_pref(\"mail.smtp.defaultserver\", \"smtp1\");\n"
                          "user_pref(\"mail.smtpserver.smtp1.hostname\", \"smtp.isp.example\");\n"
                          "user_pref(\"mail.smtpserver.smtp1.port\", 587);\n";

// Three runs of Configure share one temporary home: an answered interactive run that installs the
// account, a SETUP run after a simulated Thunderbird update, and an UNINSTALL run that must
// restore prefs.js.
TEST(HandlersProcess, LinuxThunderbirdInstalledKeptAndRestored) {
    if (!fs::exists(BinFolder() + "/Configure")) GTEST_SKIP() << "Configure is not built";
    TTempHome Temp;
    const fs::path Home = Temp.Root / "user";
    const fs::path Profile = Home / ".thunderbird" / "x1.default-release";
    fs::create_directories(Profile);
    // HOME points into the temporary root, so Configure finds the profile under ~/.thunderbird
    // here instead of in the real user's home.
    setenv("HOME", Home.c_str(), 1);
    // With profiles.ini, x1.default-release is the default profile and its path is relative to
    // ~/.thunderbird.
    WriteFile(Home / ".thunderbird" / "profiles.ini",
              "[Install11]\nDefault=x1.default-release\n\n[Profile0]\nName=default-release\n"
              "IsRelative=1\nPath=x1.default-release\nDefault=1\n");
    // This version string is rewritten before the SETUP run, so the account label must not depend
    // on it.
    WriteFile(Profile / "compatibility.ini", "[Compatibility]\nLastVersion=115.6.0_2023/2023\n");
    WriteFile(Profile / "prefs.js", Prefs);
    // Mode 0600 is set here so the check after the install can prove Configure keeps it.
    fs::permissions(Profile / "prefs.js", fs::perms::owner_read | fs::perms::owner_write);
    // The label names the profile, not the version, which changes with every update.
    const std::string Label = "Thunderbird x1.default-release: (D)account1-Work";
    // Each scripted answer is the dialog caption, "=", and the item to act on: tick the account's
    // row, press APPLY CHANGES, then EXIT.
    const std::string Caption = "Corvessa Configuration=";

    rRun R = RunConfigure(Temp, {}, {Caption + Label, Caption + "APPLY CHANGES", Caption + "EXIT"});
    EXPECT_EQ(R.ExitCode, 0) << R.StdErr;
    // FNAccounts.Ini keeps one section per installed account, named by its label. It holds the new
    // local ports, the real hosts and the old ports that the uninstall run needs.
    TIniFile Acc((Temp.Home() / "FNAccounts.Ini").string());
    ASSERT_TRUE(Acc.ReadBool(Label, "Installed", false)) << R.StdErr;
    const int SmtpPort = Acc.ReadInteger(Label, "SMTP Port", 0);
    const int PopPort = Acc.ReadInteger(Label, "POP Port", 0);
    // The account is moved to local ports 2500 (SMTP) and 2501 (POP). The old ports 995 and 587
    // are kept as "Old POP Port" and "Old SMTP Port".
    EXPECT_EQ(SmtpPort, 2500);
    EXPECT_EQ(PopPort, 2501);
    EXPECT_EQ(Acc.ReadString(Label, "POP Host", ""), "pop.isp.example");
    EXPECT_EQ(Acc.ReadString(Label, "SMTP Host", ""), "smtp.isp.example");
    EXPECT_EQ(Acc.ReadInteger(Label, "Old POP Port", 0), 995);
    EXPECT_EQ(Acc.ReadInteger(Label, "Old SMTP Port", 0), 587);
    EXPECT_EQ(Acc.ReadString(Label, "eMail Address", ""), "jane@isp.example");
    const std::string Installed = ReadFile(Profile / "prefs.js");
    // prefs.js must now send both the POP and the SMTP server to LOCALHOST on the new ports; the
    // other lines are not checked.
    for (const std::string& L : {std::string("\"mail.server.server1.hostname\", \"LOCALHOST\");"),
                                 std::string("\"mail.server.server1.port\", 2501);"),
                                 std::string("\"mail.smtpserver.smtp1.hostname\", \"LOCALHOST\");"),
                                 std::string("\"mail.smtpserver.smtp1.port\", 2500);")})
        EXPECT_NE(Installed.find(L), std::string::npos) << L << "\n" << Installed;
    // Thunderbird's own file keeps its private mode.
    EXPECT_EQ(fs::status(Profile / "prefs.js").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);

    // Thunderbird is updated meanwhile.
    WriteFile(Profile / "compatibility.ini", "[Compatibility]\nLastVersion=128.4.0_2024/2024\n");
    // This SETUP run has no answers. The changed version must neither uninstall the account nor
    // touch prefs.js, which must match the installed text byte for byte.
    R = RunConfigure(Temp, {"SETUP"}, {});
    EXPECT_EQ(R.ExitCode, 0) << R.StdErr;
    EXPECT_TRUE(Acc.ReadBool(Label, "Installed", false)) << R.StdErr;
    EXPECT_EQ(R.StdErr.find("has been uninstalled"), std::string::npos) << R.StdErr;
    EXPECT_EQ(ReadFile(Profile / "prefs.js"), Installed);

    // Answering "Confirm=No" still uninstalls, and the run exits with 1. prefs.js must equal Prefs
    // exactly, and the account's section must be gone from FNAccounts.Ini.
    R = RunConfigure(Temp, {"UNINSTALL"}, {"Confirm=No"});
    EXPECT_EQ(R.ExitCode, 1) << R.StdErr;
    EXPECT_EQ(ReadFile(Profile / "prefs.js"), Prefs);
    EXPECT_FALSE(Acc.SectionExists(Label));
}

} // namespace
