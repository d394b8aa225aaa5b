// Netscape 4.x, Netscape 6/7 and Thunderbird (under Wine and installed natively): prefs.js
// line operations, account listing, and install, verify, uninstall round trips.
#include "HandlerTestUtil.h"
#include "common/uVxUtil.h"
#include "configure/uNetscape.h"
#include "platform/uIniFile.h"

using namespace hdltest;

namespace {

std::string Lines(std::initializer_list<const char*> L, const char* Eol = "\n") {
    std::string T;
    for (const char* S : L)
        T += std::string(S) + Eol;
    return T;
}

TEST(HandlersPrefLines, ValueAndReplace) {
    struct {
        const char* Line;
        const char* Value;
        const char* Replaced; // with "X"
    } Cases[] = {
        {"user_pref(\"mail.server.server1.port\", 110);", "110",
         "user_pref(\"mail.server.server1.port\", X);"},
        {"user_pref(\"mail.server.server1.hostname\", \"pop.isp.example\");", "pop.isp.example",
         "user_pref(\"mail.server.server1.hostname\", \"X\");"},
        {"user_pref(\"a\",\"b\");", "b", "user_pref(\"a\", \"X\");"},
        {"user_pref(\"a\", 7 );", "7", "user_pref(\"a\", X);"},
        {"user_pref(\"mail.identity.id1.fullName\", \"Smith, John\");", "Smith, John",
         "user_pref(\"mail.identity.id1.fullName\", \"X\");"},
    };
    for (const auto& C : Cases) {
        EXPECT_EQ(PrefLineValue(C.Line), C.Value) << C.Line;
        EXPECT_EQ(ReplacePrefValue(C.Line, "X"), C.Replaced) << C.Line;
    }
    const std::vector<std::string> L{"// c", "USER_PREF(\"mail.x\", 1);",
                                     "user_pref(\"mail.xy\", 2);"};
    EXPECT_EQ(FindPrefLine(L, "user_pref(\"mail.x"), 1);
    EXPECT_EQ(FindPrefLine(L, "user_pref(\"mail.xy\""), 2);
    EXPECT_EQ(FindPrefLine(L, "user_pref(\"mail.z"), -1);
}

// ---------------------------------------------------------------------------------------------
// Netscape 4.x

class HandlersNetscape4 : public THandlerTest {
protected:
    void SetUp() override {
        THandlerTest::SetUp();
        WriteUserReg(
            "[Software\\\\Netscape\\\\Netscape Navigator\\\\biff\\\\Users\\\\jane] 1\n\n"
            "[Software\\\\Netscape\\\\Netscape Navigator\\\\biff\\\\Users\\\\bob] 1\n\n"
            "[Software\\\\Netscape\\\\Netscape Navigator\\\\Main] 1\n"
            "\"Install Directory\"=\"C:\\\\Program Files\\\\Netscape\\\\Communicator\"\n\n");
        for (const char* Profile : {"jane", "bob"}) {
            const fs::path Dir = Drive() / "Program Files" / "Netscape" / "Users" / Profile;
            fs::create_directories(Dir);
            WriteFile(Dir / "prefs.js", Profile == std::string("jane") ? Jane : Bob);
        }
    }
    fs::path Prefs(const char* Profile) {
        return Drive() / "Program Files" / "Netscape" / "Users" / Profile / "prefs.js";
    }
    const std::string Jane =
        Lines({"// Netscape User Preferences",
               "user_pref(\"mail.identity.useremail\", \"jane@isp.example\");",
               "user_pref(\"network.hosts.pop_server\", \"pop.isp.example:995\");",
               "user_pref(\"network.hosts.smtp_server\", \"smtp.isp.example\");"},
              "\r\n");
    const std::string Bob =
        Lines({"user_pref(\"mail.identity.useremail\", \"bob@isp.example\");",
               "user_pref(\"network.hosts.pop_server\", \"pop.isp.example\");",
               "user_pref(\"network.hosts.smtp_server\", \"smtp.isp.example:587\");"});
};

// A port after the server's colon comes back as it was; a server without one stays without.
TEST_F(HandlersNetscape4, RoundTripWithAndWithoutPort) {
    EXPECT_EQ(Enumerate(7), (std::vector<std::string>{"Netscape 4.x: jane", "Netscape 4.x: bob"}));
    struct {
        const char* Profile;
        int OldPop, OldSmtp;
    } Cases[] = {{"jane", 995, 25}, {"bob", 110, 587}};
    for (const auto& C : Cases) {
        const std::string Before = ReadFile(Prefs(C.Profile));
        rAccountVars& A = NewRecord(std::string("Netscape 4.x: ") + C.Profile);
        EXPECT_FALSE(Handler(7).Verify(*Host, A));
        ASSERT_TRUE(Handler(7).Install(*Host, A));
        EXPECT_EQ(A.OldPOPPort, C.OldPop);
        EXPECT_EQ(A.OldSMTPPort, C.OldSmtp);
        EXPECT_EQ(A.POPHost, "pop.isp.example");
        EXPECT_EQ(A.SMTPHost, "smtp.isp.example");
        const std::string After = ReadFile(Prefs(C.Profile));
        EXPECT_NE(After.find("user_pref(\"network.hosts.pop_server\", \"LOCALHOST:" +
                             std::to_string(A.POPPort) + "\");"),
                  std::string::npos);
        EXPECT_NE(After.find("user_pref(\"network.hosts.smtp_server\", \"LOCALHOST:" +
                             std::to_string(A.SMTPPort) + "\");"),
                  std::string::npos);
        EXPECT_TRUE(Handler(7).Verify(*Host, A));
        ASSERT_TRUE(Handler(7).Uninstall(*Host, A));
        EXPECT_EQ(ReadFile(Prefs(C.Profile)), Before) << C.Profile;
    }
    rAccountVars& Missing = NewRecord("Netscape 4.x: nobody");
    EXPECT_FALSE(Handler(7).Install(*Host, Missing));
}

// ---------------------------------------------------------------------------------------------
// Netscape 6 and 7

std::string Netscape72Prefs() {
    std::string T = "# Mozilla User Preferences\n\n"
                    "user_pref(\"mail.identity.useremail\", \"jane@isp.example\");\n";
    const char* Names[] = {"", "jane@isp.example", "Two", "Three", "Four", "Five", "Six"};
    for (int N = 1; N <= 6; ++N) {
        const std::string S = "user_pref(\"mail.server.server" + std::to_string(N);
        T += S + ".hostname\", \"pop" + std::to_string(N) + ".example\");\n";
        T += S + ".name\", \"" + Names[N] + "\");\n";
        if (N != 2) T += S + ".port\", 110);\n";
        T += S + ".type\", \"pop3\");\n";
    }
    T += "user_pref(\"mail.server.server7.name\", \"Imap\");\n"
         "user_pref(\"mail.server.server7.type\", \"imap\");\n"
         "user_pref(\"mail.server.server31.name\", \"Late\");\n"
         "user_pref(\"mail.server.server31.type\", \"pop3\");\n"
         "user_pref(\"mail.smtpserver.smtp1.hostname\", \"smtp.isp.example\");\n"
         "user_pref(\"mail.smtpserver.smtp1.port\", 587);\n";
    return T;
}

class HandlersNetscape67 : public THandlerTest {
protected:
    void SetUp() override {
        THandlerTest::SetUp();
        App();
        std::string Reg;
        for (const char* K : {"Netscape 7.1", "Netscape 7.0", "Mozilla 1.7", "Seamonkey",
                              "Mozilla Thunderbird", "Netscape 7.2"})
            Reg += std::string("[Software\\\\Mozilla\\\\") + K + "] 1\n\n";
        Reg += "[Software\\\\Mozilla\\\\Netscape 7.2\\\\bin] 1\n"
               "\"PathToExe\"=\"C:\\\\Program Files\\\\Netscape\\\\Netscape\\\\Netscp.exe\"\n\n";
        WriteUserReg(Reg);
        const fs::path Dir = Drive() / "Documents and Settings" / "Default" / "Application Data" /
                             "Mozilla" / "Profiles" / "default" / "x1y2.slt";
        fs::create_directories(Dir);
        File = Dir / "prefs.js";
        WriteFile(File, Netscape72Prefs());
    }
    fs::path File;
};

TEST_F(HandlersNetscape67, ListsVersionsAndSixPop3ServersOneMain) {
    EXPECT_EQ(Enumerate(8), (std::vector<std::string>{
                                "Netscape 7.1: account", "Netscape 7.2:(Main) jane@isp.example",
                                "Netscape 7.2: Two", "Netscape 7.2: Three", "Netscape 7.2: Four",
                                "Netscape 7.2: Five", "Netscape 7.2: Six"}));
}

// The Main account first; another account then changes only its own server's lines, gets a
// port line inserted where it had none, and takes the SMTP host from the Main record.
TEST_F(HandlersNetscape67, MainFirstThenOtherAccount) {
    const std::string Original = ReadFile(File);
    const std::string Main = "Netscape 7.2:(Main) jane@isp.example";
    const std::string Two = "Netscape 7.2: Two";

    rAccountVars& Early = NewRecord(Two);
    testing::internal::CaptureStderr();
    EXPECT_FALSE(Handler(8).Install(*Host, Early));
    const std::string Err = testing::internal::GetCapturedStderr();
    EXPECT_NE(Err.find(TNetscape67Handler::MainRequired), std::string::npos) << Err;
    ASSERT_EQ(Host->TickCalls.size(), 1u);
    EXPECT_EQ(Host->TickCalls[0], std::make_pair(Two, false));
    EXPECT_EQ(ReadFile(File), Original);

    rAccountVars& M = NewRecord(Main);
    ASSERT_TRUE(Handler(8).Install(*Host, M));
    EXPECT_EQ(M.POPHost, "pop1.example");
    EXPECT_EQ(M.SMTPHost, "smtp.isp.example");
    EXPECT_EQ(M.OldSMTPPort, 587);
    EXPECT_EQ(M.OldPOPPort, 110);
    EXPECT_EQ(M.eMailAddress, "jane@isp.example");
    EXPECT_TRUE(Handler(8).Verify(*Host, M));
    M.Installed = true;
    Host->Acc.Save(Main);
    const rAccountVars MainRecord = M;
    const std::string AfterMain = ReadFile(File);

    rAccountVars& A = NewRecord(Two);
    ASSERT_TRUE(Handler(8).Install(*Host, A));
    EXPECT_EQ(Host->Acc.Account.AccountName, Two); // the look-up of Main left the record alone
    EXPECT_EQ(A.POPHost, "pop2.example");
    EXPECT_EQ(A.OldPOPPort, 110);
    EXPECT_EQ(A.SMTPHost, MainRecord.SMTPHost);
    std::string Expected = AfterMain;
    const std::string Host2 = "user_pref(\"mail.server.server2.hostname\", \"pop2.example\");\n";
    Expected.replace(Expected.find(Host2), Host2.size(),
                     "user_pref(\"mail.server.server2.hostname\", \"LOCALHOST\");\n"
                     "user_pref(\"mail.server.server2.port\", " +
                         std::to_string(A.POPPort) + ");\n");
    EXPECT_EQ(ReadFile(File), Expected);
    EXPECT_TRUE(Handler(8).Verify(*Host, A));

    ASSERT_TRUE(Handler(8).Uninstall(*Host, A));
    rAccountVars M2 = MainRecord;
    ASSERT_TRUE(Handler(8).Uninstall(*Host, M2));
    // All back, but for the port line inserted for server 2, which now says 110.
    Expected = Original;
    Expected.replace(Expected.find(Host2), Host2.size(),
                     Host2 + "user_pref(\"mail.server.server2.port\", 110);\n");
    EXPECT_EQ(ReadFile(File), Expected);
}

// ---------------------------------------------------------------------------------------------
// Thunderbird

const char* const TbPrefs[] = {
    "// Mozilla User Preferences",
    "",
    "// DO NOT EDIT THIS FILE.",
    "//",
    "// If you make changes to this file while the application is running,",
    "// the changes will be overwritten when the application exits.",
    "",
    "user_pref(\"app.update.lastUpdateTime.addon-background-update-timer\", 1702650000);",
    "user_pref(\"mail.account.account1.identities\", \"id1\");",
    "user_pref(\"mail.account.account1.server\", \"server1\");",
    "user_pref(\"mail.account.account2.identities\", \"id2\");",
    "user_pref(\"mail.account.account2.server\", \"server2\");",
    "user_pref(\"mail.account.account3.server\", \"server3\");",
    "user_pref(\"mail.account.account4.identities\", \"id3\");",
    "user_pref(\"mail.account.account4.server\", \"server4\");",
    "user_pref(\"mail.account.lastKey\", 4);",
    "user_pref(\"mail.accountmanager.accounts\", \"account1,account2,account4,account3\");",
    "user_pref(\"mail.accountmanager.defaultaccount\", \"account1\");",
    "user_pref(\"mail.accountmanager.localfoldersserver\", \"server3\");",
    "user_pref(\"mail.identity.id1.fullName\", \"Jane Doe\");",
    "user_pref(\"mail.identity.id1.smtpServer\", \"smtp1\");",
    "user_pref(\"mail.identity.id1.useremail\", \"jane@isp.example\");",
    "user_pref(\"mail.identity.id1.valid\", true);",
    "user_pref(\"mail.identity.id2.smtpServer\", \"smtp2\");",
    "user_pref(\"mail.identity.id2.useremail\", \"jane@home.example\");",
    "user_pref(\"mail.identity.id3.useremail\", \"jane@corp.example\");",
    "user_pref(\"mail.server.server1.check_new_mail\", true);",
    "user_pref(\"mail.server.server1.directory-rel\", \"[ProfD]Mail/pop.isp.example\");",
    "user_pref(\"mail.server.server1.hostname\", \"pop.isp.example\");",
    "user_pref(\"mail.server.server1.login_at_startup\", true);",
    "user_pref(\"mail.server.server1.name\", \"Work\");",
    "user_pref(\"mail.server.server1.port\", 995);",
    "user_pref(\"mail.server.server1.type\", \"pop3\");",
    "user_pref(\"mail.server.server1.userName\", \"jane\");",
    "user_pref(\"mail.server.server2.hostname\", \"pop.home.example\");",
    "user_pref(\"mail.server.server2.name\", \"Home\");",
    "user_pref(\"mail.server.server2.type\", \"pop3\");",
    "user_pref(\"mail.server.server2.userName\", \"jane\");",
    "user_pref(\"mail.server.server3.hostname\", \"Local Folders\");",
    "user_pref(\"mail.server.server3.name\", \"Local Folders\");",
    "user_pref(\"mail.server.server3.type\", \"none\");",
    "user_pref(\"mail.server.server4.hostname\", \"imap.corp.example\");",
    "user_pref(\"mail.server.server4.name\", \"Corp\");",
    "user_pref(\"mail.server.server4.type\", \"imap\");",
    "user_pref(\"mail.smtp.defaultserver\", \"smtp1\");",
    "user_pref(\"mail.smtpserver.smtp1.authMethod\", 3);",
    "user_pref(\"mail.smtpserver.smtp1.hostname\", \"smtp.isp.example\");",
    "user_pref(\"mail.smtpserver.smtp1.port\", 465);",
    "user_pref(\"mail.smtpserver.smtp1.username\", \"jane\");",
    "user_pref(\"mail.smtpserver.smtp2.hostname\", \"smtp.home.example\");",
    "user_pref(\"mail.smtpservers\", \"smtp1,smtp2\");",
};

std::string TbPrefsText() {
    std::string T;
    for (const char* L : TbPrefs)
        T += std::string(L) + "\n";
    return T;
}

struct rTbCase {
    bool Linux;
    const char* Prefix; // of the labels
};

class HandlersThunderbird : public THandlerTest, public ::testing::WithParamInterface<rTbCase> {
protected:
    void SetUp() override {
        THandlerTest::SetUp();
        App();
        fs::path Dir;
        if (GetParam().Linux) {
            const fs::path Root = UserHome() / ".thunderbird";
            Dir = Root / "ab12cd34.default-release";
            fs::create_directories(Dir);
            WriteFile(Root / "profiles.ini",
                      "[Install4F96D1932A9F858E]\nDefault=ab12cd34.default-release\nLocked=1\n\n"
                      "[Profile1]\nName=default\nIsRelative=1\nPath=zz99.default\nDefault=1\n\n"
                      "[Profile0]\nName=default-release\nIsRelative=1\n"
                      "Path=ab12cd34.default-release\n\n[General]\nStartWithLastProfile=1\n"
                      "Version=2\n");
            WriteFile(Dir / "compatibility.ini",
                      "[Compatibility]\nLastVersion=115.6.0_20231215164416/20231215164416\n"
                      "LastOSABI=Linux_x86_64-gcc3\n");
            WriteUserReg("");
        } else {
            Dir = Drive() / "Documents and Settings" / GetLoginName() / "Application Data" /
                  "Thunderbird" / "Profiles" / "ab12.default";
            fs::create_directories(Dir);
            WriteUserReg(
                "[Software\\\\Mozilla\\\\Mozilla Thunderbird] 1\n"
                "\"CurrentVersion\"=\"1.5 (en-US)\"\n\n"
                "[Software\\\\Mozilla\\\\Mozilla Thunderbird\\\\1.5 (en-US)\\\\Main] 1\n"
                "\"Program Folder Path\"=\"C:\\\\Program Files\\\\Mozilla Thunderbird\"\n\n");
        }
        File = Dir / "prefs.js";
        WriteFile(File, TbPrefsText());
    }
    std::string Label(const char* Rest) { return std::string(GetParam().Prefix) + Rest; }
    fs::path File;
};

TEST_P(HandlersThunderbird, ListsPop3AccountsWithTheDefaultMarked) {
    EXPECT_EQ(Enumerate(9),
              (std::vector<std::string>{Label("(D)account1-Work"), Label("account2-Home")}));
    EXPECT_EQ(Handler(9).FoundWithoutRegistry(*Host), GetParam().Linux);
}

// The default account brings the SMTP server along; its ports were present and come back.
TEST_P(HandlersThunderbird, DefaultAccountRoundTrip) {
    const std::string Original = ReadFile(File);
    rAccountVars& A = NewRecord(Label("(D)account1-Work"));
    EXPECT_FALSE(Handler(9).Verify(*Host, A));
    ASSERT_TRUE(Handler(9).Install(*Host, A));
    EXPECT_EQ(A.eMailAddress, "jane@isp.example");
    EXPECT_EQ(A.SMTPHost, "smtp.isp.example");
    EXPECT_EQ(A.POPHost, "pop.isp.example");
    EXPECT_EQ(A.OldPOPHost, "pop.isp.example");
    EXPECT_EQ(A.OldSMTPPort, 465);
    EXPECT_EQ(A.OldPOPPort, 995);
    const std::string After = ReadFile(File);
    for (const std::string& L :
         {std::string("user_pref(\"mail.server.server1.hostname\", \"LOCALHOST\");\n"),
          "user_pref(\"mail.server.server1.port\", " + std::to_string(A.POPPort) + ");\n",
          std::string("user_pref(\"mail.smtpserver.smtp1.hostname\", \"LOCALHOST\");\n"),
          "user_pref(\"mail.smtpserver.smtp1.port\", " + std::to_string(A.SMTPPort) + ");\n"})
        EXPECT_NE(After.find(L), std::string::npos) << L;
    EXPECT_NE(After.find("smtp2.hostname\", \"smtp.home.example\")"), std::string::npos);
    EXPECT_TRUE(Handler(9).Verify(*Host, A));
    ASSERT_TRUE(Handler(9).Uninstall(*Host, A));
    EXPECT_EQ(ReadFile(File), Original);
}

// An account with local TLS has Thunderbird ask for STARTTLS on the loopback ports, whether
// Thunderbird named a security before or not; the uninstall gives back what it had.
TEST_P(HandlersThunderbird, LocalTlsAccountIsReachedWithStartTls) {
    for (const bool Named : {false, true}) {
        std::string Text = TbPrefsText();
        if (Named)
            Text += "user_pref(\"mail.server.server1.socketType\", 3);\n"
                    "user_pref(\"mail.smtpserver.smtp1.try_ssl\", 3);\n";
        WriteFile(File, Text);
        const std::string Label = this->Label("(D)account1-Work");
        rAccountVars& A = NewRecord(Label);
        rAccountLocalTls T;
        T.Enabled = true;
        WriteAccountLocalTls(Host->Acc.Ini(), Label, T);
        ASSERT_TRUE(Handler(9).Install(*Host, A));
        const std::string Installed = ReadFile(File);
        EXPECT_NE(Installed.find("server1.socketType\", 2);"), std::string::npos) << Installed;
        EXPECT_NE(Installed.find("smtp1.try_ssl\", 2);"), std::string::npos) << Installed;
        EXPECT_TRUE(Handler(9).Verify(*Host, A));
        // A reinstall keeps what Thunderbird had (TLS to the provider on 995 and 465).
        ASSERT_TRUE(Handler(9).Install(*Host, A));
        EXPECT_EQ(A.POPSecurity, "TLS");
        EXPECT_EQ(A.SMTPSecurity, "TLS");
        // Plain by the person's hand still reaches the client; TLS from the first byte does not.
        std::string Plain = ReadFile(File);
        Plain.replace(Plain.find("socketType\", 2"), 14, "socketType\", 0");
        WriteFile(File, Plain);
        EXPECT_TRUE(Handler(9).Verify(*Host, A));
        std::string Implicit = Plain;
        Implicit.replace(Implicit.find("socketType\", 0"), 14, "socketType\", 3");
        WriteFile(File, Implicit);
        EXPECT_FALSE(Handler(9).Verify(*Host, A));
        ASSERT_TRUE(Handler(9).Uninstall(*Host, A));
        const std::string After = ReadFile(File);
        EXPECT_NE(After.find("server1.socketType\", 3);"), std::string::npos) << After;
        EXPECT_NE(After.find("smtp1.try_ssl\", 3);"), std::string::npos) << After;
        Host->Acc.Erase(Label);
    }
}

// Another account keeps its SMTP settings; its missing port line is inserted before the
// hostname line and says 110 after the uninstall.
TEST_P(HandlersThunderbird, OtherAccountGetsPortLineAndKeepsSmtp) {
    const std::string Original = ReadFile(File);
    rAccountVars& A = NewRecord(Label("account2-Home"));
    ASSERT_TRUE(Handler(9).Install(*Host, A));
    EXPECT_TRUE(A.SMTPHost.empty());
    EXPECT_EQ(A.OldPOPPort, 110);
    EXPECT_EQ(A.eMailAddress, "jane@home.example");
    const std::string HostLine =
        "user_pref(\"mail.server.server2.hostname\", \"pop.home.example\");\n";
    std::string Expected = Original;
    Expected.replace(Expected.find(HostLine), HostLine.size(),
                     "user_pref(\"mail.server.server2.port\", " + std::to_string(A.POPPort) +
                         ");\nuser_pref(\"mail.server.server2.hostname\", \"LOCALHOST\");\n");
    EXPECT_EQ(ReadFile(File), Expected);
    EXPECT_TRUE(Handler(9).Verify(*Host, A));
    ASSERT_TRUE(Handler(9).Uninstall(*Host, A));
    Expected = Original;
    Expected.replace(Expected.find(HostLine), HostLine.size(),
                     "user_pref(\"mail.server.server2.port\", 110);\n" + HostLine);
    EXPECT_EQ(ReadFile(File), Expected);
}

TEST_P(HandlersThunderbird, FailuresLeaveTheFileAlone) {
    const std::string Original = ReadFile(File);
    rAccountVars& Unknown = NewRecord(Label("account9-None"));
    EXPECT_FALSE(Handler(9).Install(*Host, Unknown));
    EXPECT_EQ(ReadFile(File), Original);
    std::string NoPort = Original;
    const std::string Port = "user_pref(\"mail.server.server1.port\", 995);\n";
    NoPort.replace(NoPort.find(Port), Port.size(), "user_pref(\"mail.server.server1.port\", x);\n");
    WriteFile(File, NoPort);
    rAccountVars& A = NewRecord(Label("(D)account1-Work"));
    EXPECT_THROW(Handler(9).Install(*Host, A), EConvertError);
    EXPECT_EQ(ReadFile(File), NoPort);

    // Without a default account there is a message and nothing is listed.
    std::string NoDefault = Original;
    const std::string Default =
        "user_pref(\"mail.accountmanager.defaultaccount\", \"account1\");\n";
    NoDefault.erase(NoDefault.find(Default), Default.size());
    WriteFile(File, NoDefault);
    testing::internal::CaptureStderr();
    EXPECT_TRUE(Enumerate(9).empty());
    const std::string Err = testing::internal::GetCapturedStderr();
    EXPECT_NE(Err.find("A Thunderbird default account designation is required.\\nSet up a "
                       "default in Thunderbird then try this again."),
              std::string::npos)
        << Err;
}

// A record written before the security keys existed is uninstalled with the security the
// client used for it: the usual one of the provider's port (TLS on 995 and 465), not plain.
TEST_P(HandlersThunderbird, RecordWithoutSecurityKeysRestoresSecurityOfItsPorts) {
    struct {
        int PopPort, SmtpPort;
        const char *PopBefore, *SmtpBefore; // Thunderbird's own settings
        const char *PopAfter, *SmtpAfter;   // after the uninstall of a record without keys
    } Cases[] = {
        {995, 465, "3", "3", "3", "3"},
        {110, 587, "0", "2", "0", "2"}, // 587 means STARTTLS
        {995, 25, "3", "0", "3", "0"},
    };
    for (const auto& C : Cases) {
        std::string Text = TbPrefsText();
        auto Set = [&Text](const std::string& Key, const std::string& Value) {
            const std::string Head = "user_pref(\"" + Key + "\", ";
            const size_t At = Text.find(Head);
            ASSERT_NE(At, std::string::npos) << Key;
            Text.replace(At, Text.find('\n', At) - At, Head + Value + ");");
        };
        Set("mail.server.server1.port", std::to_string(C.PopPort));
        Set("mail.smtpserver.smtp1.port", std::to_string(C.SmtpPort));
        Text += "user_pref(\"mail.server.server1.socketType\", " + std::string(C.PopBefore) +
                ");\nuser_pref(\"mail.smtpserver.smtp1.try_ssl\", " + C.SmtpBefore + ");\n";
        WriteFile(File, Text);
        const std::string Label = this->Label("(D)account1-Work");
        rAccountVars& A = NewRecord(Label);
        ASSERT_TRUE(Handler(9).Install(*Host, A));
        const std::string Installed = ReadFile(File);
        EXPECT_NE(Installed.find("server1.socketType\", 0);"), std::string::npos) << Installed;
        EXPECT_NE(Installed.find("smtp1.try_ssl\", 0);"), std::string::npos) << Installed;
        A.Installed = true;
        Host->Acc.Save(Label);
        // As an older Configure left it.
        Host->Acc.Ini().DeleteKey(Label, "POP Security");
        Host->Acc.Ini().DeleteKey(Label, "SMTP Security");
        ASSERT_TRUE(Host->Acc.Load(Label));
        ASSERT_TRUE(Handler(9).Uninstall(*Host, Host->Acc.Account));
        const std::string After = ReadFile(File);
        EXPECT_NE(After.find("server1.socketType\", " + std::string(C.PopAfter) + ");"),
                  std::string::npos)
            << C.PopPort << "\n"
            << After;
        EXPECT_NE(After.find("smtp1.try_ssl\", " + std::string(C.SmtpAfter) + ");"),
                  std::string::npos)
            << C.SmtpPort << "\n"
            << After;
        Host->Acc.Erase(Label);
    }
}

// Records filed under the versioned labels of a native Thunderbird move to the profile's
// label; records of other programs and installations stay where they are, and a Wine
// installation, whose label keeps its registry version, takes over nobody's record.
TEST_P(HandlersThunderbird, VersionedRecordsMoveToTheStableLabel) {
    const bool Linux = GetParam().Linux;
    TIniFile& Ini = Host->Acc.Ini();
    auto Record = [&Ini](const std::string& Section, const char* Type, int Port, int Serial) {
        Ini.WriteString(Section, "Account Name", Section);
        Ini.WriteString(Section, "Account Type", Type);
        Ini.WriteBool(Section, "Installed", true);
        Ini.WriteInteger(Section, "SMTP Port", Port);
        Ini.WriteInteger(Section, "POP Port", Port + 1);
        Ini.WriteString(Section, "POP Host", "pop.isp.example");
        Ini.WriteInteger(Section, "Serial", Serial);
    };
    Record("Thunderbird 2.0: account2-Home", "Manual", 2512, 7); // typed by hand
    Record("Thunderbird 102.3.0: (D)account1-Work", "Auto", 2504, 3);
    Record("Thunderbird : account2-Home", "Auto", 2506, 4);        // no compatibility.ini then
    Record("Thunderbird 1.5 : (D)account1-Work", "Auto", 2508, 5); // a Wine installation
    Record("Thunderbird 9.0: account9-Other", "Auto", 2510, 6);    // no such account now

    EXPECT_EQ(Enumerate(9),
              (std::vector<std::string>{Label("(D)account1-Work"), Label("account2-Home")}));
    ASSERT_TRUE(Host->Acc.Load(Label("(D)account1-Work")));
    EXPECT_EQ(Host->Acc.Account.AccountName, Label("(D)account1-Work"));
    EXPECT_TRUE(Host->Acc.Account.Installed);
    EXPECT_EQ(Host->Acc.Account.SMTPPort, Linux ? 2504 : 2508);
    EXPECT_EQ(Host->Acc.Account.Serial, Linux ? 3 : 5);
    EXPECT_EQ(Host->Acc.Account.POPHost, "pop.isp.example");
    EXPECT_EQ(Ini.SectionExists(Label("account2-Home")), Linux);
    if (Linux) {
        ASSERT_TRUE(Host->Acc.Load(Label("account2-Home")));
        EXPECT_EQ(Host->Acc.Account.SMTPPort, 2506);
    }
    EXPECT_EQ(Ini.SectionExists("Thunderbird 102.3.0: (D)account1-Work"), !Linux);
    EXPECT_EQ(Ini.SectionExists("Thunderbird : account2-Home"), !Linux);
    for (const char* Kept : {"Thunderbird 1.5 : (D)account1-Work",
                             "Thunderbird 9.0: account9-Other", "Thunderbird 2.0: account2-Home"})
        EXPECT_TRUE(Ini.SectionExists(Kept)) << Kept;

    // A second listing finds the records in place and changes nothing.
    const std::string Before = ReadFile(Temp.Home() / "FNAccounts.Ini");
    Enumerate(9);
    EXPECT_EQ(ReadFile(Temp.Home() / "FNAccounts.Ini"), Before);
}

INSTANTIATE_TEST_SUITE_P(Where, HandlersThunderbird,
                         ::testing::Values(rTbCase{false, "Thunderbird 1.5 : "},
                                           rTbCase{true, "Thunderbird ab12cd34.default-release: "}),
                         [](const auto& Info) { return Info.param.Linux ? "Linux" : "Wine"; });

// The profile of profiles.ini: its install's default, else the one marked Default=1, else
// the first.
TEST(HandlersLinuxThunderbird, ProfileChoice) {
    const fs::path Home =
        fs::temp_directory_path() / ("corvessa-tbprof-" + std::to_string(getpid()));
    const fs::path Root = Home / ".thunderbird";
    struct {
        const char* Ini;
        std::string Dir;
    } Cases[] = {
        {"[Profile0]\nPath=p0\nIsRelative=1\nDefault=1\n\n[Install1]\nDefault=p1\n\n"
         "[Profile1]\nPath=p1\nIsRelative=1\n",
         (Root / "p1").string()},
        {"[Profile0]\nPath=p0\nIsRelative=1\n\n[Profile1]\nPath=p1\nIsRelative=1\nDefault=1\n",
         (Root / "p1").string()},
        {"[General]\nVersion=2\n\n[Profile0]\nPath=p0\nIsRelative=1\n\n[Profile1]\nPath=p1\n",
         (Root / "p0").string()},
        {"[Profile0]\nPath=/srv/tb/p\nIsRelative=0\nDefault=1\n", "/srv/tb/p"},
        {"[General]\nVersion=2\n", ""},
    };
    fs::create_directories(Root);
    for (const auto& C : Cases) {
        WriteFile(Root / "profiles.ini", C.Ini);
        const rLinuxThunderbird T = FindLinuxThunderbird(Home.string());
        EXPECT_EQ(T.ProfileDir, C.Dir) << C.Ini;
        EXPECT_EQ(T.Prefs, C.Dir.empty() ? "" : C.Dir + "/prefs.js");
        EXPECT_EQ(T.Version, "");
    }
    fs::remove(Root / "profiles.ini");
    EXPECT_EQ(FindLinuxThunderbird(Home.string()).ProfileDir, "");
    fs::remove_all(Home);
}

} // namespace
