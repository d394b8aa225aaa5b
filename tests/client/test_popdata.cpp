// The POP3 session between an e-mail program and a scripted provider, through the relay on
// loopback sockets.
#include <gtest/gtest.h>

#include "PopTestHost.h"
#include "TestFolder.h"

namespace {

// Returns the process's one QCoreApplication, creating it on the first call only when no
// application exists yet. The static argc and argv stay valid for the whole run, as Qt requires of
// the arguments an application is built with, and the application is never deleted.
QCoreApplication& App() {
    static int Argc = 1;
    static char Name[] = "test_popdata";
    static char* Argv[] = {Name, nullptr};
    static QCoreApplication* A = QCoreApplication::instance() ? QCoreApplication::instance()
                                                              : new QCoreApplication(Argc, Argv);
    return *A;
}

// Classifies by a test header: "X-Show: yes" messages are shown, all others held.
class TShowHeaderPop : public TPopData {
public:
    using TPopData::TPopData;
    // Runs the base parsing first, then classifies. A "+OK" line opens the reply to one TOP, so
    // the record at CurIndex is reset and sized from the stored LIST line: "3 300" gives the text
    // after its first blank, Size 300. Every message starts as category 'B', and ReadCount counts
    // the TOP replies seen. A later header line that is exactly "X-Show: yes" sets DisplayNo to 1
    // on the same record, which is what makes filter modes 1 and 2 split the mailbox.
    void AnalyseTopLine(const std::string& Line) override {
        TPopData::AnalyseTopLine(Line);
        if (Line.compare(0, 3, "+OK") == 0) {
            // at() throws instead of writing past Records when CurIndex is out of range.
            rMessage& R = Messages.Records.at(Messages.CurIndex);
            R = rMessage{};
            const std::string L = Messages[Messages.CurIndex];
            // If the LIST line had no blank, find gives npos, npos + 1 wraps to 0, and stoi reads
            // the whole line from its start.
            R.Size = std::stoi(L.substr(L.find(' ') + 1));
            R.Category = 'B';
            ++Messages.ReadCount;
        } else if (Line == "X-Show: yes") {
            Messages.Records.at(Messages.CurIndex).DisplayNo = 1;
        }
    }
};

class PopSession : public testing::Test {
protected:
    // Makes sure an application object exists before each test body creates sockets and pumps
    // events.
    void SetUp() override { App(); }
    // A mailbox of four messages; 1 and 3 carry the header that shows them.
    template <class R> void FillMailbox(R& Rig) {
        // Messages 1 to 4: odd numbers get the showing header, so under TShowHeaderPop messages 1
        // and 3 are shown and 2 and 4 are held.
        for (int I = 1; I <= 4; ++I)
            Rig.Provider.Mailbox.push_back(TScriptedPop3::MakeMessage(
                "a" + std::to_string(I) + "@x.org", "m" + std::to_string(I),
                I % 2 ? "X-Show: yes\r\n" : "", I));
    }
    TTestFolder Folder;
    // Shared with every rig built in a test. Tests set Mode, the preview flags and Selected before
    // building the rig, and read Diag, Tray, Captured and Released afterwards.
    TTestPopHost Host;
};

// Before any log-in the relay is in its unknown state: an unknown command gets -ERR and an
// "UNKNOWN STATE" diagnostic. USER moves it to the authorize state. The log-in text the session
// gathers reaches the host unchanged, and no diagnostic line may contain the password command.
TEST_F(PopSession, GreetingAndLogInPassAndLoginIsCaptured) {
    TPopRig<> Rig(Host);
    // false leaves the log-in to this test. Connect() without an argument sends USER and PASS
    // itself, as the command list of the next test shows.
    auto M = Rig.Connect(false);
    EXPECT_EQ(Rig.Greeting, "+OK Scripted POP3 ready\r\n");
    EXPECT_EQ(M->Command("CAPA"), "-ERR unknown command\r\n");
    EXPECT_TRUE(Host.DiagHas("UNKNOWN STATE"));
    EXPECT_EQ(Rig.Session()->State, ssUnknown);
    EXPECT_EQ(M->Command("USER bob"), "+OK\r\n");
    EXPECT_EQ(Rig.Session()->State, ssAuthorize);
    EXPECT_EQ(M->Command("PASS x"), "+OK\r\n");
    EXPECT_EQ(M->Command("USER ann"), "+OK\r\n");
    EXPECT_EQ(Rig.Session()->LoginText, "<ann><bob>x");
    EXPECT_EQ(Host.Captured, "<ann><bob>x");
    for (const auto& D : Host.Diag)
        EXPECT_EQ(D.find("PASS x"), std::string::npos) << D;
}

TEST_F(PopSession, VerificationRunsOnceBeforeTheFirstTransactionCommand) {
    TPopRig<> Rig(Host);
    FillMailbox(Rig);
    Rig.Provider.SplitAt = 7; // every reply ends its first block in the middle of a line
    auto M = Rig.Connect();
    // The expected size is the sum of the byte lengths of the four scripted messages, taken from
    // the mailbox itself, so it holds whatever MakeMessage produces.
    EXPECT_EQ(M->Command("STAT"), "+OK 4 " + std::to_string([&] {
                                      size_t S = 0;
                                      for (auto& X : Rig.Provider.Mailbox)
                                          S += X.size();
                                      return S;
                                  }()) +
                                      "\r\n");
    // Order matters: the log-in, then the session's own verification (STAT, UIDL, LIST, one TOP n
    // 0 per message), and only then the mail program's STAT, passed on as the last command.
    const std::vector<std::string> Expected = {"USER bob", "PASS x",  "STAT",    "UIDL",    "LIST",
                                               "TOP 1 0",  "TOP 2 0", "TOP 3 0", "TOP 4 0", "STAT"};
    EXPECT_EQ(Rig.Provider.Commands, Expected);
    TPopData* S = Rig.Session();
    ASSERT_NE(S, nullptr);
    EXPECT_EQ(S->Messages.UIDs.Count(), 4);
    EXPECT_EQ(S->Messages.Count(), 4);
    // Each entry of Messages keeps one LIST line, so index 1 is "2 <size of the second message>".
    EXPECT_EQ(S->Messages[1], "2 " + std::to_string(Rig.Provider.Mailbox[1].size()));
    EXPECT_TRUE(Host.DiagHas("TOP: 3"));
    EXPECT_TRUE(Host.DiagHas("CREATE POPDATA"));
    EXPECT_TRUE(Host.DiagHas("TRANSACTION STATE"));
    // Filter mode 0: everything under the provider's numbers, RETR gives the provider's bytes.
    EXPECT_EQ(M->Listing("LIST"), Rig.Provider.Reply("LIST"));
    EXPECT_EQ(M->Listing("RETR 2"), Rig.Provider.Reply("RETR 2"));
    EXPECT_EQ(Rig.Provider.Count("TOP"), 4); // no second verification
    // QUIT after a transaction reaches the update state and closes the mail program's connection.
    EXPECT_EQ(M->Command("QUIT"), "+OK bye\r\n");
    EXPECT_TRUE(Host.DiagHas("UPDATE STATE"));
    EXPECT_TRUE(M->Closed());
}

// The mailbox of four messages as one filter mode presents it. Stat is the expected STAT reply.
// Retr maps client numbers to provider numbers in order: Retr[0] is what client message 1 is, and
// so on.
struct TModeView {
    int Mode;
    std::string Stat;
    std::vector<int> Retr; // provider message of RETR 1, RETR 2
    int DeleteOne;         // provider message that DELE 1 removes
};

class PopModes : public testing::TestWithParam<TModeView> {
protected:
    void SetUp() override { App(); }
    TTestFolder Folder;
    TTestPopHost Host;
};

// Each message is padded to I * 100 bytes, so a size in any listing shows which provider message a
// client number stands for.
TEST_P(PopModes, MailboxViewOfTheFilterMode) {
    const TModeView& V = GetParam();
    Host.Mode = V.Mode;
    TPopRig<TShowHeaderPop> Rig(Host);
    for (int I = 1; I <= 4; ++I) {
        std::string M = TScriptedPop3::MakeMessage("a@x.org", "m" + std::to_string(I),
                                                   I % 2 ? "X-Show: yes\r\n" : "", 0);
        // Pads to exactly I * 100 bytes including the final CRLF. This needs the unpadded message
        // to be shorter than I * 100 - 2 bytes.
        M += std::string(size_t(I * 100) - M.size() - 2, 'x') + "\r\n"; // sizes 100 .. 400
        Rig.Provider.Mailbox.push_back(M);
    }
    auto M = Rig.Connect();
    EXPECT_EQ(M->Command("STAT"), V.Stat + "\r\n");
    const std::string List = M->Listing("LIST");
    const std::string Uidl = M->Listing("UIDL");
    std::string ExpList = "+OK\r\n", ExpUidl = "+OK\r\n";
    // Client number D + 1 stands for provider message Retr[D]. Its listed size is Retr[D] * 100
    // and its UID is "uid-" plus that provider number.
    for (size_t D = 0; D < V.Retr.size(); ++D) {
        ExpList += std::to_string(D + 1) + " " + std::to_string(V.Retr[D] * 100) + "\r\n";
        ExpUidl += std::to_string(D + 1) + " uid-" + std::to_string(V.Retr[D]) + "\r\n";
    }
    EXPECT_EQ(List, ExpList + ".\r\n");
    EXPECT_EQ(Uidl, ExpUidl + ".\r\n");
    // Numbered commands are renumbered on the way out. In mode 2, Retr is {2, 4}, so LIST 2
    // reaches the provider as LIST 4 and comes back as "+OK 2 400" under the client's number.
    if (V.Retr.size() >= 2) {
        EXPECT_EQ(M->Command("LIST 2"), "+OK 2 " + std::to_string(V.Retr[1] * 100) + "\r\n");
        EXPECT_EQ(Rig.Provider.Commands.back(), "LIST " + std::to_string(V.Retr[1]));
        EXPECT_EQ(M->Listing("RETR 2"), Rig.Provider.Reply("RETR " + std::to_string(V.Retr[1])));
        M->Command("TOP 2 0");
        EXPECT_EQ(Rig.Provider.Commands.back(), "TOP " + std::to_string(V.Retr[1]) + " 0");
    }
    // A number beyond the view is refused.
    EXPECT_EQ(M->Command("RETR 9"), "-ERR no such message\r\n");
    EXPECT_EQ(M->Command("DELE 1"), "+OK deleted\r\n");
    EXPECT_EQ(M->Command("QUIT"), "+OK bye\r\n");
    // DELE 1 removes whichever provider message client 1 stands for: 1 in modes 0 and 1, and 2 in
    // mode 2.
    EXPECT_EQ(Rig.Provider.Deleted, std::set<int>{V.DeleteOne});
}

// Mode 0 shows all four, 100 + 200 + 300 + 400 = 1000 bytes. Mode 1 shows only the messages with
// the header, 1 and 3, so 400 bytes. Mode 2 shows the others, 2 and 4, so 600 bytes.
INSTANTIATE_TEST_SUITE_P(PopSession, PopModes,
                         testing::Values(TModeView{0, "+OK 4 1000", {1, 2, 3, 4}, 1},
                                         TModeView{1, "+OK 2 400", {1, 3}, 1},
                                         TModeView{2, "+OK 2 600", {2, 4}, 2}));

// A number followed by any other character is not read as a number. The command still goes to the
// provider, with 0 as its whole argument, and the provider's refusal is passed back. Nothing is
// deleted.
TEST_F(PopSession, AnUnreadableMessageNumberGetsTheProvidersRefusal) {
    Host.Mode = 1;
    TPopRig<TShowHeaderPop> Rig(Host);
    FillMailbox(Rig);
    auto M = Rig.Connect();
    EXPECT_EQ(M->Command("STAT").compare(0, 6, "+OK 2 "), 0);
    for (const char* Cmd : {"RETR 2x", "TOP 1+ 0", "LIST 3z", "DELE 1;"}) {
        EXPECT_EQ(M->Command(Cmd), "-ERR no such message\r\n") << Cmd;
        const std::string Sent = Rig.Provider.Commands.back();
        // Everything after the command word becomes " 0", so "TOP 1+ 0" goes out as "TOP 0", not
        // "TOP 0 0".
        EXPECT_EQ(Sent.substr(Sent.find(' ')), " 0") << Cmd;
    }
    EXPECT_TRUE(Rig.Provider.Deleted.empty());
    EXPECT_EQ(M->Command("QUIT"), "+OK bye\r\n");
}

// With no messages, the verification stops after STAT. Even with a preview available and ready,
// nothing opens, and LIST yields an empty multi-line listing.
TEST_F(PopSession, EmptyMailboxSkipsUidlListAndTop) {
    Host.PreviewAvailable = Host.PreviewReady = true;
    TPopRig<> Rig(Host);
    auto M = Rig.Connect();
    EXPECT_EQ(M->Command("STAT"), "+OK 0 0\r\n");
    EXPECT_EQ(Rig.Provider.Count("UIDL") + Rig.Provider.Count("LIST") + Rig.Provider.Count("TOP"),
              0);
    EXPECT_EQ(Host.State.load(), 0); // nothing to preview
    EXPECT_EQ(M->Listing("LIST"), "+OK\r\n.\r\n");
}

// RSET sets ResetSeen. The next transaction command runs a full verification again (TOP count 4 to
// 8) and then clears the flag. A RSET just before QUIT costs one more verification (8 to 12),
// after which QUIT still reaches the provider.
TEST_F(PopSession, ResetStartsANewVerification) {
    TPopRig<> Rig(Host);
    FillMailbox(Rig);
    auto M = Rig.Connect();
    M->Command("STAT");
    EXPECT_EQ(M->Command("RSET"), "+OK\r\n");
    EXPECT_TRUE(Rig.Session()->ResetSeen);
    EXPECT_EQ(Rig.Provider.Count("TOP"), 4);
    M->Listing("LIST");
    EXPECT_EQ(Rig.Provider.Count("TOP"), 8);
    EXPECT_FALSE(Rig.Session()->ResetSeen);
    // RSET then QUIT: a verification again before the QUIT goes on.
    M->Command("RSET");
    EXPECT_EQ(M->Command("QUIT"), "+OK bye\r\n");
    EXPECT_EQ(Rig.Provider.Count("TOP"), 12);
    EXPECT_EQ(Rig.Provider.Commands.back(), "QUIT");
    EXPECT_TRUE(Host.DiagHas("UPDATE STATE"));
}

// QUIT before any transaction command skips the verification and the update state, and the session
// records the quit as forced.
TEST_F(PopSession, QuitWithoutTransactionIsForced) {
    TPopRig<> Rig(Host);
    FillMailbox(Rig);
    auto M = Rig.Connect();
    EXPECT_EQ(M->Command("QUIT"), "+OK bye\r\n");
    EXPECT_TRUE(Host.DiagHas("FORCE QUIT"));
    EXPECT_FALSE(Host.DiagHas("UPDATE STATE"));
    EXPECT_EQ(Rig.Provider.Count("TOP"), 0);
}

// With a preview available and ready, the first STAT opens the preview once. The mail program sees
// an empty mailbox while Host.State is 1. Its commands in that time are neither answered nor
// passed on, so the single LIST the provider sees is the verification's own. After QUIT, State is
// back to 0 and no DELE was sent.
TEST_F(PopSession, PreviewShowsAnEmptyMailboxAndKeepsTheMail) {
    Host.PreviewAvailable = Host.PreviewReady = true;
    Host.Mode = 1;
    TPopRig<TShowHeaderPop> Rig(Host);
    FillMailbox(Rig);
    auto M = Rig.Connect();
    EXPECT_EQ(M->Command("STAT"), "+OK 0 0\r\n");
    EXPECT_EQ(Host.State.load(), 1);
    M->Send("LIST\r\n"); // neither passed on nor answered
    // No reply will come, so the test waits on the session's count of client commands instead.
    ASSERT_TRUE(PumpUntil([&] { return Rig.Session()->ClientCmdCount == 3; }));
    EXPECT_EQ(M->Command("QUIT").substr(0, 6), "+OK \r\n");
    EXPECT_EQ(Host.PreviewOpened, 1);
    EXPECT_EQ(Rig.Provider.Count("LIST"), 1); // only the session's own
    EXPECT_EQ(Rig.Provider.Count("DELE"), 0);
    EXPECT_EQ(Host.State.load(), 0);
}

// With no selected account, not a single diagnostic line is written.
TEST_F(PopSession, NoSelectedAccountMeansNoDiagnostics) {
    Host.Selected.clear();
    TPopRig<> Rig(Host);
    FillMailbox(Rig);
    auto M = Rig.Connect();
    M->Command("STAT");
    EXPECT_TRUE(Host.Diag.empty());
}

TEST_F(PopSession, ReleasedAfterTheMailProgramLeaves) {
    // A weak_ptr watches the session without owning it, so it expires only when the last owner
    // lets go.
    std::weak_ptr<TPopData> Weak;
    {
        TPopRig<> Rig(Host);
        FillMailbox(Rig);
        auto M = Rig.Connect();
        M->Command("STAT");
        Weak = Rig.Session()->weak_from_this();
        M->Command("QUIT");
        M->Closed();
        // The liveness check (every 5 s) releases the session; it then goes.
        EXPECT_TRUE(PumpUntil([&] { return Weak.expired(); }, 30));
        EXPECT_EQ(Host.Released, 1);
        EXPECT_TRUE(Host.DiagHas("DESTROY POPDATATest"));
    }
}

// Bad provider replies: reported, QUIT to the provider, the e-mail program's connection
// closed; never a hang.
struct TBadCase {
    const char* Name;
    // Installed as the provider's OnCommand hook. For a matching command it fills the reply and
    // may set the close flag, then returns true. Otherwise it returns false and the scripted reply
    // stands.
    std::function<bool(const std::string&, std::string&, bool&)> Script;
    std::string TrayText; // expected at the end of the tray texts (prefix)
};

class PopBadProvider : public testing::TestWithParam<TBadCase> {
protected:
    void SetUp() override { App(); }
    TTestFolder Folder;
    TTestPopHost Host;
};

// The mail program's STAT starts the verification that meets the bad reply. The test expects four
// things: that connection closes, some tray text begins with the expected text, the host releases
// the session once, and the provider's last command is QUIT.
TEST_P(PopBadProvider, SessionEndsCleanly) {
    const TBadCase& C = GetParam();
    TPopRig<> Rig(Host);
    for (int I = 1; I <= 3; ++I)
        Rig.Provider.Mailbox.push_back(TScriptedPop3::MakeMessage("a@x.org", "s", "", 1));
    Rig.Provider.OnCommand = C.Script;
    auto M = Rig.Connect();
    M->Send("STAT\r\n");
    EXPECT_TRUE(M->Closed()) << C.Name;
    M->ReadUntil("never", 0);
    ASSERT_FALSE(Host.Tray.empty());
    bool Found = false;
    for (const auto& T : Host.Tray)
        Found |= T.compare(0, C.TrayText.size(), C.TrayText) == 0;
    EXPECT_TRUE(Found) << C.Name << ": " << Host.Tray.back();
    EXPECT_TRUE(PumpUntil([&] { return Host.Released == 1; })) << C.Name;
    // Here the provider itself dropped the connection mid-reply, so no QUIT can follow.
    if (std::string(C.Name) != "closes_in_top") {
        EXPECT_EQ(Rig.Provider.Commands.back(), "QUIT") << C.Name;
    }
}

// Answers UIDL with a line longer than MaxServerLine and no line end. The session must give up on
// length rather than wait for a CRLF that never comes.
bool Endless(const std::string& Cmd, std::string& R, bool&) {
    if (Cmd != "UIDL") return false;
    R = "+OK\r\n1 " + std::string(MaxServerLine + 10, 'u');
    return true;
}

// The mailbox holds three messages. So a STAT count of 2000000000, four UIDs, UIDs out of order, a
// size that is not a number, or a second reply nobody asked for each breaks a rule the
// verification checks.
INSTANTIATE_TEST_SUITE_P(
    PopSession, PopBadProvider,
    testing::Values(TBadCase{"stat_error",
                             [](const std::string& C, std::string& R, bool&) {
                                 if (C != "STAT") return false;
                                 R = "-ERR mailbox locked\r\n";
                                 return true;
                             },
                             "Test\r\nPOP ERROR in STAT"},
                    TBadCase{"stat_without_number",
                             [](const std::string& C, std::string& R, bool&) {
                                 if (C != "STAT") return false;
                                 R = "+OK\r\n";
                                 return true;
                             },
                             "Test\r\nPOP ERROR in STAT"},
                    TBadCase{"stat_beyond_any_mailbox",
                             [](const std::string& C, std::string& R, bool&) {
                                 if (C != "STAT") return false;
                                 R = "+OK 2000000000 1\r\n";
                                 return true;
                             },
                             "Test\r\nPOP ERROR in STAT"},
                    TBadCase{"uidl_beyond_the_count",
                             [](const std::string& C, std::string& R, bool&) {
                                 if (C != "UIDL") return false;
                                 R = "+OK\r\n1 u1\r\n2 u2\r\n3 u3\r\n4 u4\r\n.\r\n";
                                 return true;
                             },
                             "UIDL List Error"},
                    TBadCase{"list_not_two_integers",
                             [](const std::string& C, std::string& R, bool&) {
                                 if (C != "LIST") return false;
                                 R = "+OK\r\n1 100\r\n2 two\r\n3 300\r\n.\r\n";
                                 return true;
                             },
                             "Test: Error in LIST cmd."},
                    TBadCase{"uidl_out_of_sequence",
                             [](const std::string& C, std::string& R, bool&) {
                                 if (C != "UIDL") return false;
                                 R = "+OK\r\n1 u1\r\n3 u3\r\n2 u2\r\n.\r\n";
                                 return true;
                             },
                             "UIDL List Error"},
                    TBadCase{"reply_to_no_command",
                             [](const std::string& C, std::string& R, bool&) {
                                 if (C != "STAT") return false;
                                 R = "+OK 3 300\r\n+OK surprise\r\n";
                                 return true;
                             },
                             "Test\r\n- POP Response:reply to no command"},
                    TBadCase{"endless_line", Endless, "Test\r\n- POP Response:line too long"},
                    TBadCase{"closes_in_top",
                             [](const std::string& C, std::string& R, bool& Close) {
                                 if (C != "TOP 2 0") return false;
                                 R = "+OK\r\nFrom: a@x.org\r\n";
                                 Close = true;
                                 return true;
                             },
                             "Test- Process Verify Exception:\r\nOperation aborted"}),
    [](const testing::TestParamInfo<TBadCase>& I) { return std::string(I.param.Name); });

// A -ERR to one TOP ends the TOP loop at that message: only TOP 1 and TOP 2 go out. The session
// keeps working: STAT gets its own reply, and NOOP is answered.
TEST_F(PopSession, ErrToOneTopStopsTheLoop) {
    TPopRig<> Rig(Host);
    FillMailbox(Rig);
    Rig.Provider.OnCommand = [](const std::string& C, std::string& R, bool&) {
        if (C != "TOP 2 0") return false;
        R = "-ERR gone\r\n";
        return true;
    };
    auto M = Rig.Connect();
    const std::string Stat = M->Command("STAT");
    EXPECT_EQ(Stat.substr(0, 6), "+OK 4 "); // the e-mail program gets its own reply only
    EXPECT_EQ(Rig.Provider.Count("TOP"), 2);
    EXPECT_EQ(M->Command("NOOP"), "+OK\r\n");
}

} // namespace
