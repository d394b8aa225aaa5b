// Eudora (ini file and personalities) and Pegasus Mail (PMAIL.ini and the two definition
// files): enumerate, install, verify and uninstall on small fixtures.
#include "HandlerTestUtil.h"
#include "configure/uEudoraPegasus.h"
#include "platform/uIniFile.h"

using namespace hdltest;

namespace {

// Fixture INI. [Settings] has PopPort but no SMTPPort, and [Persona-Work] has SMTPPort but no
// PopPort, so each side has one port missing that must fall back to a default. Persona2=Plain has
// no section of its own.
const char* const EudoraIni = "[Settings]\r\n"
                              "POPServer=pop.isp.example\r\n"
                              "SMTPServer=smtp.isp.example\r\n"
                              "POPAccount=jane.doe@pop.isp.example\r\n"
                              "ReturnAddress=jane@isp.example\r\n"
                              "PopPort=995\r\n"
                              "\r\n"
                              "[Personalities]\r\n"
                              "Persona1=Persona-Work\r\n"
                              "Persona2=Plain\r\n"
                              "\r\n"
                              "[Persona-Work]\r\n"
                              "POPServer=mail.work.example\r\n"
                              "SMTPServer=out.work.example\r\n"
                              "POPAccount=jdoe\r\n"
                              "SMTPPort=587\r\n"
                              "ReturnAddress=jdoe@work.example\r\n";

class HandlersEudora : public THandlerTest {
protected:
    void SetUp() override {
        THandlerTest::SetUp();
        fs::create_directories(Drive() / "Eudora");
        Ini = Drive() / "Eudora" / "EUDORA.INI";
        // The file is written as EUDORA.INI, while the command lines below name eudora.ini. The
        // cases that expect it to be found therefore depend on a case-insensitive file match.
        WriteFile(Ini, EudoraIni);
        SetCommandLine("C:\\Eudora\\Eudora.exe C:\\Eudora C:\\Eudora\\eudora.ini");
    }
    void SetCommandLine(const std::string& Line) {
        // Stores the command line as the "Current" value of the Eudora Commandline key in the user
        // registry. RegQuoted escapes the backslashes and quotes for the registry text format.
        WriteUserReg("[Software\\\\Qualcomm\\\\Eudora\\\\Commandline] 1700000000\n\"Current\"=" +
                     RegQuoted(Line) + "\n\n");
    }
    std::string Value(const char* Section, const char* Key) {
        return TIniFile(Ini.string()).ReadString(Section, Key, "<none>");
    }
    fs::path Ini;
};

TEST_F(HandlersEudora, ListsDominantAndEveryPersonality) {
    // Three labels come from one file: one for [Settings] and one per Personalities entry.
    // "Persona-Work" is listed as "Work", and "Plain" is listed with nothing after the dash.
    EXPECT_EQ(Enumerate(5),
              (std::vector<std::string>{"Qualcomm: Eudora - Dominant", "Qualcomm: Eudora - Work",
                                        "Qualcomm: Eudora - "}));
    EXPECT_EQ(EudoraSection("Qualcomm: Eudora - Dominant"), "Settings");
    EXPECT_EQ(EudoraSection("Qualcomm: Eudora - Work"), "Persona-Work");
}

TEST_F(HandlersEudora, IniPathFromCommandLine) {
    struct {
        const char* Line;
        bool Found;
    } Cases[] = {
        {"C:\\Eudora\\Eudora.exe C:\\Eudora\\eudora.ini", true},
        {"C:\\Eudora\\Eudora.exe   .ini C:\\Eudora\\EUDORA.INI", true}, // ".ini" is too short
        // A blank inside the path splits it; the last word is then a relative path.
        {"C:\\Eudora\\Eudora.exe C:\\My Mail\\eudora.ini", false},
        {"C:\\Eudora\\Eudora.exe", false},
    };
    // Each case replaces the registry text and re-enumerates. Enumeration comes back empty exactly
    // when no usable INI path is taken from the command line.
    for (const auto& C : Cases) {
        SetCommandLine(C.Line);
        EXPECT_EQ(Enumerate(5).empty(), !C.Found) << C.Line;
    }
    // With no registry entry at all, the path look-up yields an empty string rather than failing.
    WriteUserReg("");
    EXPECT_EQ(EudoraIniPath(Host->Reg), "");
}

// Both kinds of personality go to LOCALHOST and the local ports and come back byte for byte.
TEST_F(HandlersEudora, InstallVerifyUninstallRoundTrip) {
    // OldPop and OldSmtp are the ports read before install. A key that is absent counts as its
    // default: 25 for the SMTP port in Settings and 110 for the POP port in Persona-Work.
    struct {
        const char* Label;
        const char* Section;
        const char* PopAccount;
        int OldPop, OldSmtp;
        const char* Address;
    } Cases[] = {
        {"Qualcomm: Eudora - Dominant", "Settings", "jane.doe@LOCALHOST", 995, 25,
         "jane@isp.example"},
        // Without "@" POPAccount is the user name alone, and it is kept.
        {"Qualcomm: Eudora - Work", "Persona-Work", "jdoe", 110, 587, "jdoe@work.example"},
    };
    for (const auto& C : Cases) {
        rAccountVars& A = NewRecord(C.Label);
        EXPECT_FALSE(Handler(5).Verify(*Host, A));
        ASSERT_TRUE(Handler(5).Install(*Host, A)) << C.Label;
        EXPECT_EQ(Value(C.Section, "POPServer"), "LOCALHOST");
        EXPECT_EQ(Value(C.Section, "SMTPServer"), "LOCALHOST");
        EXPECT_EQ(Value(C.Section, "POPAccount"), C.PopAccount);
        EXPECT_EQ(Value(C.Section, "PopPort"), std::to_string(A.POPPort));
        EXPECT_EQ(Value(C.Section, "SMTPPort"), std::to_string(A.SMTPPort));
        EXPECT_EQ(A.OldPOPPort, C.OldPop);
        EXPECT_EQ(A.OldSMTPPort, C.OldSmtp);
        EXPECT_EQ(A.OldPOPHost, A.POPHost);
        EXPECT_EQ(A.eMailAddress, C.Address);
        // Clearing the address checks that Verify itself fills eMailAddress again from
        // ReturnAddress.
        A.eMailAddress.clear();
        EXPECT_TRUE(Handler(5).Verify(*Host, A));
        EXPECT_EQ(A.eMailAddress, C.Address);
        ASSERT_TRUE(Handler(5).Uninstall(*Host, A));
    }
    // The defaults that were absent come back written out; everything else is as it was.
    std::string Expected = EudoraIni;
    // The 13 characters are "PopPort=995\r\n". Uninstall writes the defaulted SMTPPort=25 into
    // Settings right after it. Persona-Work is the last section, so its defaulted PopPort=110 ends
    // up at the end of the file.
    Expected.replace(Expected.find("PopPort=995\r\n"), 13, "PopPort=995\r\nSMTPPort=25\r\n");
    Expected += "PopPort=110\r\n";
    EXPECT_EQ(ReadFile(Ini), Expected);
}

TEST_F(HandlersEudora, PortThatIsNoNumberStopsInstallBeforeAnyWrite) {
    // A port value that is not a number makes Install throw EConvertError, and the byte comparison
    // shows the file was left untouched.
    TIniFile(Ini.string()).WriteString("Settings", "PopPort", "pop");
    const std::string Before = ReadFile(Ini);
    rAccountVars& A = NewRecord("Qualcomm: Eudora - Dominant");
    EXPECT_THROW(Handler(5).Install(*Host, A), EConvertError);
    EXPECT_EQ(ReadFile(Ini), Before);
    // A missing INI gives false from Install and Verify instead of an exception.
    fs::remove(Ini);
    EXPECT_FALSE(Handler(5).Install(*Host, A));
    EXPECT_FALSE(Handler(5).Verify(*Host, A));
}

// ---------------------------------------------------------------------------------------------
// Pegasus Mail

class HandlersPegasus : public THandlerTest {
protected:
    void SetUp() override {
        THandlerTest::SetUp();
        Admin = Drive() / "PMAIL" / "MAIL" / "ADMIN"; // cases differ from what is asked for
        fs::create_directories(Admin);
        WriteUserReg("[Software\\\\Pegasus Mail\\\\BaseDir] 1700000000\n@=\"C:\\\\pmail\"\n\n");
        // The POP3 definition carries ",1" after the file name and is still resolved to POP3.PMX.
        // The test at the bottom shows that an empty name before the comma makes Install fail.
        WriteFile(Admin / "pmail.ini", "[Pegasus Mail for Windows]\r\n"
                                       "Internet E-mail Address=peg@isp.example\r\n"
                                       "POP3 Definition=POP3.PMX,1\r\n"
                                       "SMTP Definition=SMTP.PMX\r\n");
        WriteFile(Admin / "POP3.PMX", PopText);
        WriteFile(Admin / "SMTP.PMX", SmtpText);
    }
    fs::path Admin;
    // The Port line has six blanks before the colon. Install rewrites it with five, so the exact
    // restoration checked after uninstall shows the original line is put back as it was.
    const std::string PopText = "# POP3 definition\r\n"
                                "Host     : pop.isp.example\r\n"
                                "Port      :110\r\n"
                                "Username : peg\r\n";
    const std::string SmtpText = "Host     : smtp.isp.example\r\n"
                                 "Port      :587\r\n";
};

TEST_F(HandlersPegasus, InstallVerifyUninstallRoundTrip) {
    EXPECT_EQ(Enumerate(6), std::vector<std::string>{"Pegasus Mail"});
    rAccountVars& A = NewRecord("Pegasus Mail");
    EXPECT_FALSE(Handler(6).Verify(*Host, A));
    ASSERT_TRUE(Handler(6).Install(*Host, A));
    // The Host line keeps its own padding and only the value after ": " changes. The Port line is
    // rebuilt with no blank after the colon.
    EXPECT_EQ(ReadFile(Admin / "POP3.PMX"),
              "# POP3 definition\r\nHost     : LOCALHOST\r\nPort     :" +
                  std::to_string(A.POPPort) + "\r\nUsername : peg\r\n");
    EXPECT_EQ(ReadFile(Admin / "SMTP.PMX"),
              "Host     : LOCALHOST\r\nPort     :" + std::to_string(A.SMTPPort) + "\r\n");
    EXPECT_EQ(A.POPHost, "pop.isp.example");
    EXPECT_EQ(A.SMTPHost, "smtp.isp.example");
    EXPECT_EQ(A.OldPOPPort, 110);
    EXPECT_EQ(A.OldSMTPPort, 587);
    EXPECT_EQ(A.eMailAddress, "peg@isp.example");
    EXPECT_TRUE(Handler(6).Verify(*Host, A));
    ASSERT_TRUE(Handler(6).Uninstall(*Host, A));
    EXPECT_EQ(ReadFile(Admin / "POP3.PMX"), PopText);
    EXPECT_EQ(ReadFile(Admin / "SMTP.PMX"), SmtpText);
    // A successful uninstall clears the stored POP host.
    EXPECT_TRUE(A.POPHost.empty());
}

// Pegasus Mail writing the port back with a blank after the colon no longer verifies; a
// failed verify writes nothing.
TEST_F(HandlersPegasus, PortLineWithBlankNoLongerVerifies) {
    rAccountVars& A = NewRecord("Pegasus Mail");
    ASSERT_TRUE(Handler(6).Install(*Host, A));
    // The only difference from the installed form is the blank after "Port     :". This alone
    // makes Verify fail, and neither file is rewritten.
    WriteFile(Admin / "POP3.PMX",
              "Host     : LOCALHOST\r\nPort     : " + std::to_string(A.POPPort) + "\r\n");
    const std::string Pop = ReadFile(Admin / "POP3.PMX");
    const std::string Smtp = ReadFile(Admin / "SMTP.PMX");
    EXPECT_FALSE(Handler(6).Verify(*Host, A));
    EXPECT_EQ(ReadFile(Admin / "POP3.PMX"), Pop);
    EXPECT_EQ(ReadFile(Admin / "SMTP.PMX"), Smtp);
}

// A host line the user changed since stays, and so does the stored host; a port the user
// changed stays too.
TEST_F(HandlersPegasus, UninstallLeavesChangedLinesAlone) {
    rAccountVars& A = NewRecord("Pegasus Mail");
    ASSERT_TRUE(Handler(6).Install(*Host, A));
    // The user's edit replaces the POP3 file entirely. Uninstall still succeeds, leaves this file
    // and the stored POPHost as they are, and restores the SMTP file it wrote.
    WriteFile(Admin / "POP3.PMX", "Host     : pop.new.example\r\nPort     :1110\r\n");
    ASSERT_TRUE(Handler(6).Uninstall(*Host, A));
    EXPECT_EQ(ReadFile(Admin / "POP3.PMX"), "Host     : pop.new.example\r\nPort     :1110\r\n");
    EXPECT_EQ(A.POPHost, "pop.isp.example");
    EXPECT_EQ(ReadFile(Admin / "SMTP.PMX"), SmtpText);
}

// Nothing half done: a failure on the POP3 side leaves the SMTP file as it was too.
TEST_F(HandlersPegasus, FailuresWriteNothing) {
    rAccountVars& A = NewRecord("Pegasus Mail");
    // Each step breaks one input. A non-numeric port throws EConvertError, an empty POP3 file
    // gives false, a missing POP3 file throws Exception, an empty SMTP definition name gives
    // false, and no registry base directory gives false. After the first three, SMTP.PMX is
    // compared to show it was never written.
    WriteFile(Admin / "POP3.PMX", "Host     : p\r\nPort     : x\r\n");
    EXPECT_THROW(Handler(6).Install(*Host, A), EConvertError);
    EXPECT_EQ(ReadFile(Admin / "SMTP.PMX"), SmtpText);
    WriteFile(Admin / "POP3.PMX", "");
    EXPECT_FALSE(Handler(6).Install(*Host, A));
    EXPECT_EQ(ReadFile(Admin / "SMTP.PMX"), SmtpText);
    fs::remove(Admin / "POP3.PMX");
    EXPECT_THROW(Handler(6).Install(*Host, A), Exception);
    EXPECT_EQ(ReadFile(Admin / "SMTP.PMX"), SmtpText);
    TIniFile((Admin / "pmail.ini").string())
        .WriteString("Pegasus Mail for Windows", "SMTP Definition", ",x");
    EXPECT_FALSE(Handler(6).Install(*Host, A));
    // Without the BaseDir registry entry, Pegasus Mail is not listed at all.
    WriteUserReg("");
    EXPECT_FALSE(Handler(6).Install(*Host, A));
    EXPECT_TRUE(Enumerate(6).empty());
}

} // namespace
