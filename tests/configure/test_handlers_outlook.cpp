// Outlook Express and Outlook: registry value forms, and enumerate, install, verify and
// uninstall round trips on small Wine prefixes.
#include "HandlerTestUtil.h"
#include "configure/uOutlook.h"

using namespace hdltest;

namespace {

// Doubled backslashes as in user.reg, with a trailing separator, so appending a profile name and
// then XPAccounts gives a whole accounts key path.
const std::string ProfilePath =
    "Software\\\\Microsoft\\\\Windows NT\\\\CurrentVersion\\\\Windows Messaging "
    "Subsystem\\\\Profiles\\\\";
const std::string XPAccounts = "\\\\9375CFF0413111D3B88A00104B2A6676";

// Turns a user.reg path into registry form by collapsing each pair of backslashes into one; for
// example A, two backslashes, B becomes A, backslash, B, and a lone backslash is kept as it is.
std::string Unesc(const std::string& Key) {
    std::string R;
    for (size_t I = 0; I < Key.size(); ++I) {
        R += Key[I];
        if (Key[I] == '\\' && I + 1 < Key.size() && Key[I + 1] == '\\') ++I;
    }
    return R;
}

// Fields of one account key; a port of 0 writes no port value, and an empty Email writes no
// address value.
struct rAccountFixture {
    std::string Name, Smtp, Pop, Email;
    int SmtpPort = 0, PopPort = 0; // 0: no value
};

// One account key; XP profiles hold their texts as UTF-16LE blocks.
std::string AccountKey(const std::string& EscapedPath, const rAccountFixture& A, bool Blocks) {
    // XP-style kinds get each text as a UTF-16LE hex block, and the others get a quoted REG_SZ
    // string.
    auto Text = [&](const std::string& S) { return Blocks ? RegUtf16Hex(S) : RegQuoted(S); };
    std::string T = "[" + EscapedPath + "] 1700000000\n";
    T += "\"Account Name\"=" + Text(A.Name) + "\n";
    T += "\"SMTP Server\"=" + Text(A.Smtp) + "\n";
    T += "\"POP3 Server\"=" + Text(A.Pop) + "\n";
    char Buf[32];
    if (A.SmtpPort) {
        // Ports become DWORD values in user.reg form; for example 587 gives dword:0000024b.
        snprintf(Buf, sizeof Buf, "dword:%08x", A.SmtpPort);
        T += std::string("\"SMTP Port\"=") + Buf + "\n";
    }
    if (A.PopPort) {
        snprintf(Buf, sizeof Buf, "dword:%08x", A.PopPort);
        T += std::string("\"POP3 Port\"=") + Buf + "\n";
    }
    // Without an address value, an account is left out of enumeration, which is how the Silent
    // fixture is hidden.
    if (!A.Email.empty()) T += "\"SMTP Email Address\"=" + Text(A.Email) + "\n";
    // The blank line ends this key, so several AccountKey results can be joined into one user.reg
    // text.
    return T + "\n";
}

// Row picks the handler for Enumerate and Handler; Prefix is the label text that row puts before
// the account name; Blocks says whether the fixture writes UTF-16 blocks.
struct rKindCase {
    int Row;
    std::string AccountsKey; // escaped as in user.reg
    std::string Prefix;
    bool Blocks;
};

class HandlersOutlookKinds : public THandlerTest,
                             public ::testing::WithParamInterface<rKindCase> {};

// Every kind lists its accounts by name, leaves out keys without an address, and restores
// exactly what it changed.
TEST_P(HandlersOutlookKinds, EnumerateInstallVerifyUninstallRoundTrip) {
    const rKindCase& C = GetParam();
    const rAccountFixture Work{"Work",           "smtp.isp.nl", "pop.isp.example",
                               "me@isp.example", 587,           995};
    const rAccountFixture NoAddress{"Silent", "smtp.x", "pop.x", "", 25, 110};
    // Two accounts under one Accounts key; the second has no address, so it must stay hidden and
    // untouched throughout.
    WriteUserReg(AccountKey(C.AccountsKey + "\\\\00000001", Work, C.Blocks) +
                 AccountKey(C.AccountsKey + "\\\\00000002", NoAddress, C.Blocks));
    // The registry-form path with a leading backslash, used for snapshots and for TRegistry.
    const std::string Key = "\\" + Unesc(C.AccountsKey) + "\\00000001";
    const auto Before = KeySnapshot(Key);
    const auto OtherBefore = KeySnapshot("\\" + Unesc(C.AccountsKey) + "\\00000002");
    // Guards the fixture itself: an empty snapshot would make the later equality with Before pass
    // trivially.
    ASSERT_FALSE(Before.empty());

    // Only Work is listed, because Silent has no address value.
    ASSERT_EQ(Enumerate(C.Row), std::vector<std::string>{C.Prefix + "Work"});
    rAccountVars& A = NewRecord(C.Prefix + "Work");
    // Before install the key still holds the real servers, so Verify must fail.
    EXPECT_FALSE(Handler(C.Row).Verify(*Host, A));
    // Install records the old hosts, ports and address in A, and then points the key at LOCALHOST.
    ASSERT_TRUE(Handler(C.Row).Install(*Host, A));
    EXPECT_EQ(A.SMTPHost, "smtp.isp.nl");
    EXPECT_EQ(A.POPHost, "pop.isp.example");
    EXPECT_EQ(A.OldSMTPPort, 587);
    EXPECT_EQ(A.OldPOPPort, 995);
    EXPECT_EQ(A.eMailAddress, "me@isp.example");

    TRegistry Reg;
    ASSERT_TRUE(Reg.OpenKeyReadOnly(Key));
    EXPECT_EQ(ReadRegValue(Reg, "SMTP Server").AsString(), "LOCALHOST");
    EXPECT_EQ(ReadRegValue(Reg, "POP3 Server").AsString(), "LOCALHOST");
    // The new ports written to the key are the ones Install stored in the record.
    EXPECT_EQ(Reg.ReadInteger("SMTP Port"), A.SMTPPort);
    EXPECT_EQ(Reg.ReadInteger("POP3 Port"), A.POPPort);
    if (C.Blocks) {
        // "smtp.isp.nl" with its terminator took 24 bytes; LOCALHOST keeps that size.
        EXPECT_EQ(Reg.ReadBinaryData("SMTP Server"),
                  std::string("L\0O\0C\0A\0L\0H\0O\0S\0T\0\0\0\0\0\0\0", 24));
    }
    Reg.CloseKey();

    // Verify refills the address from the key, shown by clearing it first.
    A.eMailAddress.clear();
    EXPECT_TRUE(Handler(C.Row).Verify(*Host, A));
    EXPECT_EQ(A.eMailAddress, "me@isp.example");

    // Uninstall must restore the key exactly as it was, leave the sibling key alone, clear the
    // record's host and port, and make Verify fail again.
    ASSERT_TRUE(Handler(C.Row).Uninstall(*Host, A));
    EXPECT_EQ(KeySnapshot(Key), Before);
    EXPECT_EQ(KeySnapshot("\\" + Unesc(C.AccountsKey) + "\\00000002"), OtherBefore);
    EXPECT_TRUE(A.SMTPHost.empty());
    EXPECT_EQ(A.SMTPPort, 0);
    EXPECT_FALSE(Handler(C.Row).Verify(*Host, A));
}

// Each case is named RowN after its handler row; row 1 is covered by the two-Office-version test
// below.
INSTANTIATE_TEST_SUITE_P(
    Rows, HandlersOutlookKinds,
    ::testing::Values(
        rKindCase{0, "Software\\\\Microsoft\\\\Internet Account Manager\\\\Accounts",
                  "Outlook Express: ", false},
        rKindCase{2,
                  "Software\\\\Microsoft\\\\Office\\\\Outlook\\\\OMI Account Manager\\\\Accounts",
                  "Outlook 2000 or Express Imported: ", false},
        rKindCase{3, ProfilePath + "Outlook" + XPAccounts, "XP- Outlook: ", true},
        rKindCase{4, ProfilePath + "Microsoft Outlook Internet Settings" + XPAccounts,
                  "XPb- Outlook: ", true}),
    [](const auto& Info) { return "Row" + std::to_string(Info.param.Row); });

class HandlersOutlook : public THandlerTest {};

TEST_F(HandlersOutlook, ReadValueForms) {
    WriteUserReg("[Software\\\\T] 1700000000\n"
                 "\"Str\"=\"abc\"\n"
                 "\"Num\"=dword:0000006e\n"
                 "\"Block\"=" +
                 RegUtf16Hex("pop.x") +
                 "\n"
                 "\"Empty\"=\"\"\n"
                 "\"Expand\"=str(2):\"%TEMP%\"\n"
                 "\"Big\"=hex:" +
                 [] {
                     // Builds 258 comma-separated 0x41 bytes, a block long enough that
                     // ReadRegValue throws on it.
                     std::string H;
                     for (int I = 0; I < 258; ++I)
                         H += I ? ",41" : "41";
                     return H;
                 }() +
                 "\n\n");
    TRegistry Reg;
    ASSERT_TRUE(Reg.OpenKeyReadOnly("\\Software\\T"));
    EXPECT_EQ(ReadRegValue(Reg, "Str").AsString(), "abc");
    // A DWORD reads as the integer kind, and its text is decimal: 0x6e gives 110.
    EXPECT_EQ(ReadRegValue(Reg, "Num").Kind, rRegValue::rvInteger);
    EXPECT_EQ(ReadRegValue(Reg, "Num").AsString(), "110");
    // A UTF-16 block reads back as plain text.
    EXPECT_EQ(ReadRegValue(Reg, "Block").AsString(), "pop.x");
    EXPECT_TRUE(ReadRegValue(Reg, "Missing").IsEmpty());
    // A str(2) expandable string is treated like a missing value, not as text.
    EXPECT_TRUE(ReadRegValue(Reg, "Expand").IsEmpty());
    EXPECT_THROW(ReadRegValue(Reg, "Big"), Exception);
    // Text to integer rejects non-digits with EConvertError but tolerates surrounding spaces.
    EXPECT_THROW(RegText("x1").AsInteger(), EConvertError);
    EXPECT_EQ(RegText(" 25 ").AsInteger(), 25);
}

// As present: strings stay strings, blocks keep their size and cut what does not fit, a new
// value becomes a block of twice the text; integers and texts convert both ways.
TEST_F(HandlersOutlook, WriteValueForms) {
    WriteUserReg("[Software\\\\T] 1700000000\n"
                 "\"Str\"=\"abc\"\n"
                 "\"Short\"=" +
                 RegUtf16Hex("pop.a") + "\n\n");
    TRegistry Reg;
    ASSERT_TRUE(Reg.OpenKey("\\Software\\T", false));
    WriteRegValue(Reg, "Str", RegText("LOCALHOST"), vfAsPresent);
    EXPECT_EQ(Reg.ReadRawType("Str"), REG_SZ);
    EXPECT_EQ(Reg.ReadString("Str"), "LOCALHOST");
    // The pop.a block holds 12 bytes, (5 + 1) × 2, so it keeps room for 6 UTF-16 units: LOCALHOST
    // is cut to LOCALH, with no terminator.
    WriteRegValue(Reg, "Short", RegText("LOCALHOST"), vfAsPresent);
    EXPECT_EQ(Reg.ReadBinaryData("Short"), std::string("L\0O\0C\0A\0L\0H\0", 12));
    // A value that does not exist yet becomes REG_BINARY of two bytes per character with no
    // terminator: ab gives 4 bytes.
    WriteRegValue(Reg, "New", RegText("ab"), vfAsPresent);
    EXPECT_EQ(Reg.ReadRawType("New"), REG_BINARY);
    EXPECT_EQ(Reg.ReadBinaryData("New"), std::string("a\0b\0", 4));
    // The format flag overrides the given kind: text 2501 is stored as a DWORD, and the number 110
    // is stored as a string.
    WriteRegValue(Reg, "Port", RegText("2501"), vfInteger);
    EXPECT_EQ(Reg.ReadInteger("Port"), 2501);
    WriteRegValue(Reg, "PortText", RegNumber(110), vfString);
    EXPECT_EQ(Reg.ReadString("PortText"), "110");
}

// An XP server block too small for LOCALHOST is grown rather than cut, so the account works
// and its old server comes back on uninstall.
TEST_F(HandlersOutlook, ShortXPServerBlockIsGrownOnInstall) {
    // pop.a's block is 12 bytes, but LOCALHOST with its terminator needs 20, (9 + 1) × 2, so
    // Install must grow the block instead of cutting it.
    const rAccountFixture Short{"Mail", "smtp.isp.nl", "pop.a", "a@b.c", 25, 110};
    WriteUserReg(AccountKey(ProfilePath + "Outlook" + XPAccounts + "\\\\0001", Short, true));
    rAccountVars& A = NewRecord("XP- Outlook: Mail");
    ASSERT_TRUE(Handler(3).Install(*Host, A));
    // Verify succeeds only if the grown block reads back as the whole LOCALHOST.
    EXPECT_TRUE(Handler(3).Verify(*Host, A));
    // The recorded old host is the full pop.a, so Uninstall can write it back.
    EXPECT_EQ(A.POPHost, "pop.a");
    ASSERT_TRUE(Handler(3).Uninstall(*Host, A));
    TRegistry Reg;
    ASSERT_TRUE(Reg.OpenKeyReadOnly("\\" + Unesc(ProfilePath + "Outlook" + XPAccounts) + "\\0001"));
    EXPECT_EQ(ReadRegValue(Reg, "POP3 Server").AsString(), "pop.a");
    EXPECT_EQ(Reg.ReadInteger("POP3 Port"), 110);
}

// Of two accounts of one name the second label gets "(1)" and matches no key; the first acts
// on the first key only.
TEST_F(HandlersOutlook, SameNameListedTwiceFirstLabelActsOnFirstKey) {
    const std::string Accounts = "Software\\\\Microsoft\\\\Internet Account Manager\\\\Accounts";
    WriteUserReg(AccountKey(Accounts + "\\\\1", {"Home", "s1", "p1", "a@x", 25, 110}, false) +
                 AccountKey(Accounts + "\\\\2", {"Home", "s2", "p2", "b@x", 25, 110}, false));
    // The second account of the same name gets the (1) suffix, in key order.
    ASSERT_EQ(Enumerate(0),
              (std::vector<std::string>{"Outlook Express: Home", "Outlook Express: Home(1)"}));
    const auto Second = KeySnapshot("\\" + Unesc(Accounts) + "\\2");
    rAccountVars& A = NewRecord("Outlook Express: Home(1)");
    // No key has the name Home(1), so this label finds nothing and Install fails.
    EXPECT_FALSE(Handler(0).Install(*Host, A));
    rAccountVars& B = NewRecord("Outlook Express: Home");
    ASSERT_TRUE(Handler(0).Install(*Host, B));
    EXPECT_EQ(B.SMTPHost, "s1");
    // Installing Home changed key 1 only; key 2 must match its snapshot.
    EXPECT_EQ(KeySnapshot("\\" + Unesc(Accounts) + "\\2"), Second);
}

// The same account under two Office versions is changed in both, and both get their own old
// values back.
TEST_F(HandlersOutlook, Outlook9xTwoOfficeVersionsBothRewrittenAndRestored) {
    // The account key path under one Office version, doubly escaped as in user.reg.
    auto Acc = [](const std::string& V) {
        return "Software\\\\Microsoft\\\\Office\\\\" + V +
               "\\\\Outlook\\\\Internet Account Manager\\\\Accounts\\\\Work";
    };
    WriteUserReg("[Software\\\\Microsoft\\\\Office\\\\Common] 1700000000\n\n" +
                 AccountKey(Acc("8.0"), {"Work8", "smtp.isp", "pop.isp", "", 25, 110}, false) +
                 AccountKey(Acc("9.0"), {"Work9", "smtp.isp", "pop.isp", "w@isp", 0, 0}, false) +
                 AccountKey("Software\\\\Microsoft\\\\Office\\\\9.0\\\\Outlook\\\\Internet "
                            "Account Manager\\\\Accounts\\\\Other",
                            {"Other", "o", "o", "", 25, 110}, false));
    // Row 1 labels accounts by key name, not by Account Name: Work8 and Work9 both show as Work,
    // and the second becomes Work(1).
    EXPECT_EQ(Enumerate(1),
              (std::vector<std::string>{"Outlook: Work", "Outlook: Work(1)", "Outlook: Other"}));
    rAccountVars& Lower = NewRecord("Outlook: work"); // the key's name must match exactly
    EXPECT_FALSE(Handler(1).Install(*Host, Lower));
    const auto Before8 = KeySnapshot("\\" + Unesc(Acc("8.0")));
    const auto Before9 = KeySnapshot("\\" + Unesc(Acc("9.0")));
    rAccountVars& A = NewRecord("Outlook: Work");
    // A single Install rewrites the Work key under both 8.0 and 9.0.
    ASSERT_TRUE(Handler(1).Install(*Host, A));
    for (const char* V : {"8.0", "9.0"}) {
        TRegistry Reg;
        ASSERT_TRUE(Reg.OpenKeyReadOnly("\\" + Unesc(Acc(V))));
        EXPECT_EQ(Reg.ReadString("SMTP Server"), "LOCALHOST") << V;
        // The new POP3 port is written into both keys, including 9.0, which had no port value.
        EXPECT_EQ(Reg.ReadInteger("POP3 Port"), A.POPPort) << V;
    }
    EXPECT_TRUE(Handler(1).Verify(*Host, A));
    ASSERT_TRUE(Handler(1).Uninstall(*Host, A));
    // Not const, because operator[] is used on it below.
    auto Restored9 = KeySnapshot("\\" + Unesc(Acc("9.0")));
    EXPECT_EQ(KeySnapshot("\\" + Unesc(Acc("8.0"))), Before8);
    // 9.0 had no port values: it gets the usual ports written where there were none.
    EXPECT_EQ(Restored9["SMTP Server"], Before9.at("SMTP Server"));
    EXPECT_EQ(Restored9["POP3 Server"], Before9.at("POP3 Server"));
    TRegistry Reg;
    ASSERT_TRUE(Reg.OpenKeyReadOnly("\\" + Unesc(Acc("9.0"))));
    // The record's old ports came from 8.0 or from the usual defaults, so 9.0 gets 25 and 110
    // written where it had none.
    EXPECT_EQ(Reg.ReadInteger("SMTP Port"), 25);
    EXPECT_EQ(Reg.ReadInteger("POP3 Port"), 110);
}

// Servers that already say LOCALHOST leave the record's hosts empty but the ports are
// recorded; uninstall then leaves those servers alone instead of emptying them.
TEST_F(HandlersOutlook, AlreadyLocalhostKeepsHostsEmpty) {
    const std::string Accounts = "Software\\\\Microsoft\\\\Internet Account Manager\\\\Accounts";
    WriteUserReg(
        AccountKey(Accounts + "\\\\1", {"L", "LOCALHOST", "LOCALHOST", "l@x", 2525, 0}, false));
    rAccountVars& A = NewRecord("Outlook Express: L");
    ASSERT_TRUE(Handler(0).Install(*Host, A));
    // Servers already at LOCALHOST are not recorded as old hosts.
    EXPECT_EQ(A.SMTPHost, "");
    EXPECT_EQ(A.POPHost, "");
    EXPECT_EQ(A.OldSMTPPort, 2525);
    EXPECT_EQ(A.OldPOPPort, 110);
    ASSERT_TRUE(Handler(0).Uninstall(*Host, A));
    TRegistry Reg;
    ASSERT_TRUE(Reg.OpenKeyReadOnly("\\" + Unesc(Accounts) + "\\1"));
    // With an empty recorded host, Uninstall leaves LOCALHOST in place but still restores the SMTP
    // port of 2525.
    EXPECT_EQ(Reg.ReadString("SMTP Server"), "LOCALHOST");
    EXPECT_EQ(Reg.ReadInteger("SMTP Port"), 2525);
}

// Missing keys, changed values and unreadable blocks give false and write nothing.
TEST_F(HandlersOutlook, FailuresGiveFalseAndWriteNothing) {
    const std::string Accounts = "Software\\\\Microsoft\\\\Internet Account Manager\\\\Accounts";
    // An empty registry lists no accounts, and Install and Verify fail on any row.
    EXPECT_TRUE(Enumerate(0).empty());
    rAccountVars& A = NewRecord("Outlook Express: W");
    EXPECT_FALSE(Handler(0).Install(*Host, A));
    EXPECT_FALSE(Handler(3).Verify(*Host, A));

    // A 300-byte block for the POP3 server, longer than the 258 bytes that already make
    // ReadRegValue throw.
    std::string Big = "hex:";
    for (int I = 0; I < 300; ++I)
        Big += I ? ",70" : "70";
    WriteUserReg("[" + Accounts +
                 "\\\\1] 1700000000\n\"Account Name\"=\"W\"\n\"SMTP Server\"=\"s\"\n"
                 "\"POP3 Server\"=" +
                 Big + "\n\"Email\"=\"w@x\"\n\n");
    const auto Before = KeySnapshot("\\" + Unesc(Accounts) + "\\1");
    EXPECT_FALSE(Handler(0).Install(*Host, A));
    // The failed Install must leave the key byte for byte as it was.
    EXPECT_EQ(KeySnapshot("\\" + Unesc(Accounts) + "\\1"), Before);

    WriteUserReg(AccountKey(Accounts + "\\\\1", {"W", "s", "p", "w@x", 25, 110}, false));
    ASSERT_TRUE(Handler(0).Install(*Host, A));
    TRegistry Reg;
    ASSERT_TRUE(Reg.OpenKey("\\" + Unesc(Accounts) + "\\1", false));
    Reg.WriteInteger("POP3 Port", 995); // the user changed it since
    Reg.CloseKey();
    // Verify fails once a value Install wrote has changed.
    EXPECT_FALSE(Handler(0).Verify(*Host, A));
    ASSERT_TRUE(Handler(0).Uninstall(*Host, A));
    ASSERT_TRUE(Reg.OpenKeyReadOnly("\\" + Unesc(Accounts) + "\\1"));
    // Uninstall still succeeds and restores the server, but it skips the port that no longer holds
    // the value it wrote.
    EXPECT_EQ(Reg.ReadInteger("POP3 Port"), 995); // not ours any more: left alone
    EXPECT_EQ(Reg.ReadString("POP3 Server"), "p");
}

} // namespace
