// The two security keys of an account (with their defaults by port for files written before
// them) and the filter that keeps the STARTTLS offer from the e-mail program.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <unistd.h>

#include "TestFolder.h"
#include "mail/uAccounts.h"
#include "mail/uRelay.h"
#include "platform/uIniFile.h"
#include "stores/uFNAccounts.h"

namespace {

// One table row: the key's text, or nullptr when the key is missing, the account's port, and the
// security that must come out.
struct rSecurityCase {
    const char* Value; // nullptr: the key is missing
    int Port;
    TSecurity Want;
};

TEST(TlsSecurity, ValueOrDefaultByPort) {
    // Missing keys default by port: 995 and 465 give TLS, 587 gives STARTTLS, and any other port
    // gives None, 0 included. Words are read without regard to case and surrounding blanks. An
    // unknown word or an empty value falls back to the port default: "SSL" at 995 gives TLS, and
    // at 110 gives None. A known word overrides the port, so "None" at 995 gives None.
    const rSecurityCase Cases[] = {
        {nullptr, 995, secTLS},        {nullptr, 465, secTLS},      {nullptr, 110, secNone},
        {nullptr, 25, secNone},        {nullptr, 587, secSTARTTLS}, {nullptr, 0, secNone},
        {"None", 995, secNone},        {"TLS", 110, secTLS},        {"STARTTLS", 587, secSTARTTLS},
        {"starttls", 25, secSTARTTLS}, {" tls ", 110, secTLS},      {"SSL", 995, secTLS},
        {"SSL", 110, secNone},         {"", 465, secTLS},           {"", 587, secSTARTTLS},
        {"None", 587, secNone},
    };
    for (const auto& C : Cases) {
        SCOPED_TRACE(std::string(C.Value ? C.Value : "(missing)") + " " + std::to_string(C.Port));
        // A missing key goes through DefaultSecurity alone. Present text goes through
        // ParseSecurity, which needs the port for its fallback.
        EXPECT_EQ(C.Value ? ParseSecurity(C.Value, C.Port) : DefaultSecurity(C.Port), C.Want);
    }
    EXPECT_EQ(SecurityName(secNone), "None");
    EXPECT_EQ(SecurityName(secTLS), "TLS");
    EXPECT_EQ(SecurityName(secSTARTTLS), "STARTTLS");
}

// Each test writes its own FNAccounts.Ini into a fresh temporary folder, which is removed
// afterwards.
class AccountSecurity : public ::testing::Test {
protected:
    std::filesystem::path Dir;
    std::string File;
    void SetUp() override {
        Dir = MakeTempFolder("corvessa-tlskeys");
        File = (Dir / "FNAccounts.Ini").string();
    }
    void TearDown() override { std::filesystem::remove_all(Dir); }
    // The file is opened in binary mode, so the \r\n line ends reach the file exactly as written.
    void Write(const std::string& Text) { std::ofstream(File, std::ios::binary) << Text; }
};

// The four sections test port defaults alone, port defaults mixed, explicit keys over a 110 port,
// and an explicit None over a 995 port. The last section has no SMTP port line and comes out None.
TEST_F(AccountSecurity, LoadedAccountsTakeKeysOrPortDefaults) {
    Write("[Old]\r\nInstalled=1\r\nOLD POP Port=995\r\nOLD SMTP Port=587\r\n"
          "[Plain]\r\nInstalled=1\r\nOLD POP Port=110\r\nOLD SMTP Port=465\r\n"
          "[Keys]\r\nInstalled=1\r\nOLD POP Port=110\r\nOLD SMTP Port=587\r\n"
          "POP Security=STARTTLS\r\nSMTP Security=STARTTLS\r\n"
          "[NoKeys995]\r\nInstalled=1\r\nOLD POP Port=995\r\nPOP Security=None\r\n");
    TAccountList L(File);
    L.ReadSections();
    // ReadSections must run before Count and LoadAccount. The Want rows assume the accounts keep
    // the file's section order.
    ASSERT_EQ(L.Count(), 4);
    // Each pair holds POP then SMTP. For example, [Plain] has POP 110, which gives None, and SMTP
    // 465, which gives TLS. [Keys] has both ports overridden to STARTTLS.
    const TSecurity Want[4][2] = {
        {secTLS, secSTARTTLS}, {secNone, secTLS}, {secSTARTTLS, secSTARTTLS}, {secNone, secNone}};
    for (int I = 0; I < 4; ++I) {
        SCOPED_TRACE(L.Names(I));
        ASSERT_TRUE(L.LoadAccount(I));
        EXPECT_EQ(L.Accounts(I)->PopSecurity, Want[I][0]);
        EXPECT_EQ(L.Accounts(I)->SmtpSecurity, Want[I][1]);
    }
}

// The first TIniFile lives in its own block, so the checks below read the file through a second
// object.
TEST_F(AccountSecurity, AdvancedPageFieldsReadAndWriteTheWords) {
    Write("[A]\r\nInstalled=1\r\nOLD POP Port=995\r\nOLD SMTP Port=25\r\n");
    {
        TIniFile Ini(File);
        rAccountFields F = ReadAccountFields(Ini, "A");
        // With no security keys, the fields carry the port defaults as words: 995 gives "TLS" and
        // 25 gives "None".
        EXPECT_EQ(F.PopSecurity, "TLS");
        EXPECT_EQ(F.SmtpSecurity, "None");
        F.PopSecurity = "STARTTLS";
        F.SmtpSecurity = "bogus"; // not one of the words: the key is left alone
        WriteAccountFields(Ini, "A", F);
    }
    TIniFile Ini(File);
    EXPECT_EQ(Ini.ReadString("A", "POP Security", "?"), "STARTTLS");
    // "?" is the fallback, so the SMTP key is still absent: an unrecognised word writes nothing.
    EXPECT_EQ(Ini.ReadString("A", "SMTP Security", "?"), "?");
}

// The client's blocks and the provider's blocks in the order they pass, and what the e-mail
// program must get of the provider's.
struct rFilterCase {
    const char* Name;
    TTlsDialogue Dialogue;
    // The blocks are fed in this order. Client blocks go to ClientData and server blocks to
    // ServerData.
    std::vector<std::pair<bool, std::string>> Blocks; // true: from the e-mail program
    std::string Want;
};

// The cases cover these points. A command cut across several client reads is still recognised. A
// reply line cut across server reads is still removed. When STARTTLS is the last EHLO line, the
// line before it loses its hyphen, so "250-mx" becomes "250 mx". Only replies to CAPA or EHLO are
// filtered, not RETR bodies, DATA or HELO. A refused CAPA ends the filtering.
TEST(CapabilityFilter, StripsOnlyTheOfferInTheCapabilityReply) {
    const rFilterCase Cases[] = {
        {"pop capa",
         tdPop3,
         {{true, "CAPA\r\n"}, {false, "+OK\r\nTOP\r\nSTLS\r\nUIDL\r\n.\r\n"}},
         "+OK\r\nTOP\r\nUIDL\r\n.\r\n"},
        {"pop capa split mid-line",
         tdPop3,
         {{true, "capa\r\n"}, {false, "+OK list\r\nTOP\r\nST"}, {false, "LS\r\nUSER\r\n.\r\n"}},
         "+OK list\r\nTOP\r\nUSER\r\n.\r\n"},
        {"pop capa cut across reads",
         tdPop3,
         {{true, "NOOP\r\nCA"}, {true, "P"}, {true, "A\r\n"}, {false, "+OK\r\nSTLS\r\n.\r\n"}},
         "+OK\r\n.\r\n"},
        {"smtp ehlo cut across reads",
         tdSmtp,
         {{true, "EH"}, {true, "LO me\r\n"}, {false, "250-mx\r\n250 STARTTLS\r\n"}},
         "250 mx\r\n"},
        {"pop STLS in a message is kept",
         tdPop3,
         {{true, "RETR 1\r\n"}, {false, "+OK\r\nSTLS\r\n.\r\n"}},
         "+OK\r\nSTLS\r\n.\r\n"},
        {"pop capa refused, later body kept",
         tdPop3,
         {{true, "CAPA\r\n"},
          {false, "-ERR no\r\n"},
          {true, "RETR 1\r\n"},
          {false, "+OK\r\nSTLS\r\n.\r\n"}},
         "-ERR no\r\n+OK\r\nSTLS\r\n.\r\n"},
        {"smtp ehlo middle line",
         tdSmtp,
         {{true, "EHLO me\r\n"}, {false, "250-mx\r\n250-STARTTLS\r\n250 8BITMIME\r\n"}},
         "250-mx\r\n250 8BITMIME\r\n"},
        {"smtp ehlo last line",
         tdSmtp,
         {{true, "EHLO me\r\n"}, {false, "250-mx\r\n250-SIZE 10\r\n"}, {false, "250 STARTTLS\r\n"}},
         "250-mx\r\n250 SIZE 10\r\n"},
        {"smtp STARTTLS in data kept",
         tdSmtp,
         {{true, "DATA\r\n"},
          {false, "354 go\r\n"},
          {true, "250 STARTTLS\r\n.\r\n"},
          {false, "250 ok\r\n"}},
         "354 go\r\n250 ok\r\n"},
        {"smtp helo reply untouched",
         tdSmtp,
         {{true, "HELO me\r\n"}, {false, "250 STARTTLS\r\n"}},
         "250 STARTTLS\r\n"},
    };
    for (const auto& C : Cases) {
        SCOPED_TRACE(C.Name);
        TCapabilityFilter F(C.Dialogue);
        std::string Got;
        for (const auto& [FromClient, Text] : C.Blocks) {
            if (FromClient) {
                F.ClientData(Text);
            } else {
                // ServerData rewrites its argument in place, so the const block is copied first.
                std::string T = Text;
                F.ServerData(T);
                Got += T;
            }
        }
        EXPECT_EQ(Got, C.Want);
        // Every case ends with the last reply complete, and by then the filter must no longer be
        // armed.
        EXPECT_FALSE(F.Armed());
    }
}

} // namespace
