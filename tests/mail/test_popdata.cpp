// The POP3 session between an e-mail program and a scripted provider, through the relay on
// loopback sockets.
#include <gtest/gtest.h>

#include <QTimer>

#include <algorithm>
#include <functional>
#include <set>

#include "PopTestHost.h"
#include "RelayTestPeers.h"
#include "TestFolder.h"
#include "mail/uOAuth2Pop.h"
#include "platform/uLocalTls.h"
#include "platform/uPasswordHash.h"

namespace {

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
    void AnalyseTopLine(const std::string& Line) override {
        TPopData::AnalyseTopLine(Line);
        if (Line.compare(0, 3, "+OK") == 0) {
            rMessage& R = Messages.Records.at(Messages.CurIndex);
            R = rMessage{};
            const std::string L = Messages[Messages.CurIndex];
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
    void SetUp() override { App(); }
    // A mailbox of four messages; 1 and 3 carry the header that shows them.
    template <class R> void FillMailbox(R& Rig) {
        for (int I = 1; I <= 4; ++I)
            Rig.Provider.Mailbox.push_back(TScriptedPop3::MakeMessage(
                "a" + std::to_string(I) + "@x.org", "m" + std::to_string(I),
                I % 2 ? "X-Show: yes\r\n" : "", I));
    }
    TTestFolder Folder;
    TTestPopHost Host;
};

TEST_F(PopSession, GreetingAndLogInPassAndLoginIsCaptured) {
    TPopRig<> Rig(Host);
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
    EXPECT_EQ(M->Command("STAT"), "+OK 4 " + std::to_string([&] {
                                      size_t S = 0;
                                      for (auto& X : Rig.Provider.Mailbox)
                                          S += X.size();
                                      return S;
                                  }()) +
                                      "\r\n");
    // This provider knows no CAPA: the session asks once, before the log-in, and the check
    // then sends one command at a time.
    const std::vector<std::string> Expected = {"CAPA",    "USER bob", "PASS x",  "STAT",
                                               "UIDL",    "LIST",     "TOP 1 0", "TOP 2 0",
                                               "TOP 3 0", "TOP 4 0",  "STAT"};
    EXPECT_EQ(Rig.Provider.Commands, Expected);
    TPopData* S = Rig.Session();
    ASSERT_NE(S, nullptr);
    EXPECT_EQ(S->Messages.UIDs.Count(), 4);
    EXPECT_EQ(S->Messages.Count(), 4);
    EXPECT_EQ(S->Messages[1], "2 " + std::to_string(Rig.Provider.Mailbox[1].size()));
    EXPECT_TRUE(Host.DiagHas("TOP: 3"));
    EXPECT_TRUE(Host.DiagHas("CREATE POPDATA"));
    EXPECT_TRUE(Host.DiagHas("TRANSACTION STATE"));
    // Filter mode 0: everything under the provider's numbers, RETR gives the provider's bytes.
    EXPECT_EQ(M->Listing("LIST"), Rig.Provider.Reply("LIST"));
    EXPECT_EQ(M->Listing("RETR 2"), Rig.Provider.Reply("RETR 2"));
    EXPECT_EQ(Rig.Provider.Count("TOP"), 4); // no second verification
    EXPECT_EQ(M->Command("QUIT"), "+OK bye\r\n");
    EXPECT_TRUE(Host.DiagHas("UPDATE STATE"));
    EXPECT_TRUE(M->Closed());
}

struct TModeView {
    int Mode;
    std::string Stat;
    std::vector<int> Retr; // provider message of RETR 1, RETR 2
    int DeleteOne;         // provider message that DELE 1 removes
};

class PopModes : public PopSession, public testing::WithParamInterface<TModeView> {};

TEST_P(PopModes, MailboxViewOfTheFilterMode) {
    const TModeView& V = GetParam();
    Host.Mode = V.Mode;
    TPopRig<TShowHeaderPop> Rig(Host);
    for (int I = 1; I <= 4; ++I) {
        std::string M = TScriptedPop3::MakeMessage("a@x.org", "m" + std::to_string(I),
                                                   I % 2 ? "X-Show: yes\r\n" : "", 0);
        M += std::string(size_t(I * 100) - M.size() - 2, 'x') + "\r\n"; // sizes 100 .. 400
        Rig.Provider.Mailbox.push_back(M);
    }
    auto M = Rig.Connect();
    EXPECT_EQ(M->Command("STAT"), V.Stat + "\r\n");
    const std::string List = M->Listing("LIST");
    const std::string Uidl = M->Listing("UIDL");
    std::string ExpList = "+OK\r\n", ExpUidl = "+OK\r\n";
    for (size_t D = 0; D < V.Retr.size(); ++D) {
        ExpList += std::to_string(D + 1) + " " + std::to_string(V.Retr[D] * 100) + "\r\n";
        ExpUidl += std::to_string(D + 1) + " uid-" + std::to_string(V.Retr[D]) + "\r\n";
    }
    EXPECT_EQ(List, ExpList + ".\r\n");
    EXPECT_EQ(Uidl, ExpUidl + ".\r\n");
    if (V.Retr.size() >= 2) {
        EXPECT_EQ(M->Command("LIST 2"), "+OK 2 " + std::to_string(V.Retr[1] * 100) + "\r\n");
        EXPECT_EQ(Rig.Provider.Commands.back(), "LIST " + std::to_string(V.Retr[1]));
        EXPECT_EQ(M->Listing("RETR 2"), Rig.Provider.Reply("RETR " + std::to_string(V.Retr[1])));
        M->Command("TOP 2 0");
        EXPECT_EQ(Rig.Provider.Commands.back(), "TOP " + std::to_string(V.Retr[1]) + " 0");
    }
    EXPECT_EQ(M->Command("RETR 9"), "-ERR no such message\r\n");
    EXPECT_EQ(M->Command("DELE 1"), "+OK deleted\r\n");
    EXPECT_EQ(M->Command("QUIT"), "+OK bye\r\n");
    EXPECT_EQ(Rig.Provider.Deleted, std::set<int>{V.DeleteOne});
}

INSTANTIATE_TEST_SUITE_P(PopSession, PopModes,
                         testing::Values(TModeView{0, "+OK 4 1000", {1, 2, 3, 4}, 1},
                                         TModeView{1, "+OK 2 400", {1, 3}, 1},
                                         TModeView{2, "+OK 2 600", {2, 4}, 2}));

// ---------------------------------------------------------------------------------------------
// The mail program's bytes are commands only as whole lines, however TCP cuts them and however
// many it writes at once: each is renumbered and answered in its turn.

bool MultiLineReply(const std::string& Command) {
    const std::string Word = Command.substr(0, Command.find(' '));
    const bool Argument = Command.find(' ') != std::string::npos;
    return Word == "RETR" || Word == "TOP" || Word == "CAPA" ||
           ((Word == "LIST" || Word == "UIDL") && !Argument);
}

// All, cut into one reply per command of Script (the rest, if any, as one more).
std::vector<std::string> SplitReplies(const std::string& All,
                                      const std::vector<std::string>& Script) {
    std::vector<std::string> R;
    size_t Pos = 0;
    for (const std::string& C : Script) {
        if (Pos >= All.size()) break;
        const size_t E = All.find("\r\n", Pos);
        size_t End = E == std::string::npos ? All.size() : E + 2;
        if (E != std::string::npos && MultiLineReply(C) && All.compare(Pos, 3, "+OK") == 0) {
            const size_t T = All.find("\r\n.\r\n", E);
            End = T == std::string::npos ? All.size() : T + 5;
        }
        R.push_back(All.substr(Pos, End - Pos));
        Pos = End;
    }
    if (Pos < All.size()) R.push_back(All.substr(Pos));
    return R;
}

class PopFraming : public PopSession {
protected:
    // Display 1 and 2 are the provider's 1 and 3; DELE 2 must delete the provider's 3, never
    // its 2 (held mail).
    const std::vector<std::string> Script = {"USER bob", "PASS x", "STAT", "LIST",   "UIDL",
                                             "RETR 2",   "DELE 2", "LIST", "UIDL 1", "QUIT"};
    void SetUp() override {
        PopSession::SetUp();
        Host.Mode = 1;
    }
    // The replies of a session that sends one command at a time and reads each reply whole.
    std::vector<std::string> OneAtATime() {
        TPopRig<TShowHeaderPop> Rig(Host);
        FillMailbox(Rig);
        auto M = Rig.Connect(false);
        const std::string Third = Rig.Provider.Reply("RETR 3");
        std::vector<std::string> R;
        for (const std::string& C : Script)
            R.push_back(MultiLineReply(C) ? M->Listing(C) : M->Command(C));
        EXPECT_EQ(Rig.Provider.Deleted, std::set<int>{3});
        EXPECT_EQ(R[5], Third);
        return R;
    }
};

TEST_F(PopFraming, ACommandCutAtAnyByteIsOneCommand) {
    const std::vector<std::string> Expected = OneAtATime();
    for (size_t Cut = 1; Cut <= 8; ++Cut) {
        TPopRig<TShowHeaderPop> Rig(Host);
        FillMailbox(Rig);
        Rig.Provider.SplitAt = Cut; // the replies come cut as well
        auto M = Rig.Connect(false);
        std::vector<std::string> Got;
        for (const std::string& C : Script) {
            const std::string Line = C + "\r\n";
            // Each part its own read of the session's: sent, then the loop runs a while.
            for (size_t Pos = 0; Pos < Line.size(); Pos += Cut) {
                M->Send(Line.substr(Pos, Cut));
                for (int I = 0; I < 5; ++I) {
                    QCoreApplication::processEvents();
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                }
            }
            Got.push_back(MultiLineReply(C) ? M->ReadUntil("\r\n.\r\n") : M->ReadUntil("\r\n"));
        }
        EXPECT_EQ(Got, Expected) << "cut every " << Cut << " bytes";
        EXPECT_EQ(Rig.Provider.Deleted, std::set<int>{3}) << "cut every " << Cut << " bytes";
    }
}

TEST_F(PopFraming, AllCommandsInOneWriteAreAnsweredInOrder) {
    const std::vector<std::string> Expected = OneAtATime();
    std::string All;
    for (const std::string& C : Script)
        All += C + "\r\n";
    for (const size_t SplitAt : {size_t(0), size_t(2), size_t(9)}) {
        TPopRig<TShowHeaderPop> Rig(Host);
        FillMailbox(Rig);
        Rig.Provider.SplitAt = SplitAt;
        auto M = Rig.Connect(false);
        M->Send(All);
        M->Closed();
        const std::string Got = M->ReadUntil("never", 0);
        EXPECT_EQ(SplitReplies(Got, Script), Expected) << "provider split at " << SplitAt;
        EXPECT_EQ(Rig.Provider.Deleted, std::set<int>{3}) << "provider split at " << SplitAt;
        EXPECT_EQ(Rig.Provider.Count("DELE 2"), 0);
    }
}

// STLS behind another command in the same read is still answered here, in its turn; a line
// beyond any command's length is refused whole, and the next command goes on.
TEST_F(PopFraming, StlsAndOverlongLinesNeverReachTheProvider) {
    TPopRig<> Rig(Host);
    FillMailbox(Rig);
    auto M = Rig.Connect(false);
    M->Send("NOOP\r\nSTLS\r\nNOOP\r\n");
    EXPECT_EQ(M->ReadUntil("\r\n+OK\r\n"), "+OK\r\n-ERR TLS not available\r\n+OK\r\n");
    M->Send("NOOP " + std::string(MaxClientLine, 'a'));
    M->Send(std::string(1000, 'b') + "\r\nNOOP\r\n");
    EXPECT_EQ(M->ReadUntil("\r\n+OK\r\n"), "-ERR command line too long\r\n+OK\r\n");
    EXPECT_EQ(Rig.Provider.Count("STLS"), 0);
    EXPECT_EQ(Rig.Provider.Count("NOOP"), 3);
    for (const std::string& C : Rig.Provider.Commands)
        EXPECT_LT(C.size(), 10u) << C.substr(0, 20);
}

// A provider that cannot be reached: the mail program hears why at once (RFC 3206), not
// after a time-out of its own, and the tray names the account.
TEST_F(PopSession, AnUnreachableProviderIsReportedAtOnce) {
    TSilentPort Silent;
    ASSERT_NE(Silent.Port(), 0);
    const quint16 Refusing = RefusingPort();
    struct TCase {
        quint16 Port;
        std::string Why;
    };
    for (const TCase& C : {TCase{Refusing, "Connection refused"},
                           TCase{Silent.Port(), "no connection within 1 s"}}) {
        Host.Tray.clear();
        TPopRig<> Rig(Host, C.Port);
        Rig.Listener->Setup().ConnectSeconds = 1;
        TMailProgram M(Rig.Listener->ServerPort());
        const std::string Said = M.ReadUntil("\r\n");
        const std::string Reason =
            "The provider's server 127.0.0.1:" + std::to_string(C.Port) + ": " + C.Why;
        EXPECT_EQ(Said, "-ERR [SYS/TEMP] " + Reason + "\r\n");
        EXPECT_TRUE(M.Closed());
        EXPECT_TRUE(Host.TrayHas("Test: " + Reason)) << C.Why;
    }
}

// A provider that claims a huge mailbox and lists three messages: the session keeps three
// records, not one for each message claimed.
TEST_F(PopSession, TheStatCountIsAClaimNotAnAllocation) {
    Host.Mode = 1;
    TPopRig<TShowHeaderPop> Rig(Host);
    for (int I = 1; I <= 3; ++I)
        Rig.Provider.Mailbox.push_back(TScriptedPop3::MakeMessage(
            "a@x.org", "m" + std::to_string(I), I == 2 ? "" : "X-Show: yes\r\n", 1));
    Rig.Provider.OnCommand = [&](const std::string& C, std::string& R, bool&) {
        if (C != "STAT" || Rig.Provider.Count("STAT") > 1) return false;
        R = "+OK " + std::to_string(MaxMailboxMessages) + " 300\r\n"; // the check's own STAT
        return true;
    };
    auto M = Rig.Connect();
    EXPECT_EQ(M->Command("STAT").substr(0, 6), "+OK 2 ");
    TPopData* S = Rig.Session();
    ASSERT_NE(S, nullptr);
    EXPECT_EQ(S->Messages.Records.size(), 3u);
    EXPECT_LT(S->Messages.Records.capacity(), 100u);
    EXPECT_EQ(M->Listing("LIST"), "+OK\r\n1 " + std::to_string(Rig.Provider.Mailbox[0].size()) +
                                      "\r\n2 " + std::to_string(Rig.Provider.Mailbox[2].size()) +
                                      "\r\n.\r\n");
}

// Keywords in any case: the session must see "stat" as STAT, or the mail program gets the
// whole mailbox unfiltered.
class PopCommandCase : public PopSession,
                       public testing::WithParamInterface<std::string (*)(const std::string&)> {};

TEST_P(PopCommandCase, SessionIsFiltered) {
    auto Cased = GetParam();
    Host.Mode = 1;
    TPopRig<TShowHeaderPop> Rig(Host);
    for (int I = 1; I <= 4; ++I)
        Rig.Provider.Mailbox.push_back(TScriptedPop3::MakeMessage(
            "a@x.org", "m" + std::to_string(I), I % 2 ? "X-Show: yes\r\n" : "", 0));
    const size_t Shown = Rig.Provider.Mailbox[0].size() + Rig.Provider.Mailbox[2].size();
    auto M = Rig.Connect(false);
    M->Command(Cased("USER") + " bob");
    M->Command(Cased("PASS") + " x");
    EXPECT_EQ(Rig.Session()->LoginText, "<bob>x");
    EXPECT_EQ(M->Command(Cased("STAT")), "+OK 2 " + std::to_string(Shown) + "\r\n");
    EXPECT_EQ(Rig.Provider.Count("TOP"), 4);
    EXPECT_EQ(M->Listing(Cased("UIDL")), "+OK\r\n1 uid-1\r\n2 uid-3\r\n.\r\n");
    EXPECT_EQ(M->Listing(Cased("RETR") + " 2"), Rig.Provider.Reply("RETR 3"));
    EXPECT_EQ(Rig.Provider.Commands.back(), Cased("RETR") + " 3");
    EXPECT_EQ(M->Command(Cased("DELE") + " 2"), "+OK deleted\r\n");
    EXPECT_EQ(M->Command(Cased("QUIT")), "+OK bye\r\n");
    EXPECT_TRUE(Host.DiagHas("UPDATE STATE"));
    EXPECT_EQ(Rig.Provider.Deleted, std::set<int>{3});
}

std::string Lower(const std::string& S) {
    std::string R = S;
    for (char& C : R)
        C = char(std::tolower(static_cast<unsigned char>(C)));
    return R;
}
std::string Mixed(const std::string& S) {
    std::string R = Lower(S);
    R[0] = char(std::toupper(static_cast<unsigned char>(R[0])));
    return R;
}

// Named, so that ctest -R can pick one: a function pointer would name the case by its address.
INSTANTIATE_TEST_SUITE_P(PopSession, PopCommandCase, testing::Values(&Lower, &Mixed),
                         [](const testing::TestParamInfo<PopCommandCase::ParamType>& Info) {
                             return std::string(Info.param == &Lower ? "lower" : "mixed");
                         });

// SASL log-ins (RFC 5034) through the session: every step passes as it came, its answers are
// never taken for commands nor shown, success leads to the mailbox check as PASS does, and
// PLAIN and LOGIN give the log-in the challenge sender needs.
struct TSaslCase {
    const char* Name;
    std::vector<std::pair<std::string, std::string>> Steps; // e-mail program's line, reply
    std::string Login;                                      // captured; empty: none
};

class PopSasl : public PopSession, public testing::WithParamInterface<TSaslCase> {};

TEST_P(PopSasl, LogInLeadsToTheFilteredMailbox) {
    const TSaslCase& C = GetParam();
    Host.Mode = 1;
    TPopRig<TShowHeaderPop> Rig(Host);
    for (int I = 1; I <= 4; ++I)
        Rig.Provider.Mailbox.push_back(TScriptedPop3::MakeMessage(
            "a@x.org", "m" + std::to_string(I), I % 2 ? "X-Show: yes\r\n" : "", 0));
    const size_t Shown = Rig.Provider.Mailbox[0].size() + Rig.Provider.Mailbox[2].size();
    Rig.Provider.OnCommand = [&C](const std::string& Cmd, std::string& R, bool&) {
        for (const auto& [Line, Reply] : C.Steps)
            if (Cmd == Line) {
                R = Reply + "\r\n";
                return true;
            }
        return false;
    };
    auto M = Rig.Connect(false);
    for (const auto& [Line, Reply] : C.Steps)
        EXPECT_EQ(M->Command(Line), Reply + "\r\n") << C.Name << ": " << Line;
    EXPECT_EQ(Rig.Session()->State, ssAuthorize) << C.Name;
    EXPECT_EQ(Rig.Session()->LoginText, C.Login) << C.Name;
    EXPECT_EQ(Host.Captured, C.Login) << C.Name;
    EXPECT_EQ(M->Command("STAT"), "+OK 2 " + std::to_string(Shown) + "\r\n") << C.Name;
    EXPECT_EQ(Rig.Provider.Count("TOP"), 4) << C.Name;
    EXPECT_EQ(M->Command("QUIT"), "+OK bye\r\n");
    // Every line went to the provider as it was written, after the session's own CAPA.
    EXPECT_EQ(Rig.Provider.Commands.at(0), "CAPA") << C.Name;
    for (size_t I = 0; I < C.Steps.size(); ++I)
        EXPECT_EQ(Rig.Provider.Commands.at(I + 1), C.Steps[I].first) << C.Name;
    // No answer (nor the password or token inside it) reaches the diagnostic display.
    for (const auto& D : Host.Diag) {
        EXPECT_EQ(D.find("s3cret"), std::string::npos) << D;
        EXPECT_EQ(D.find("tok3n"), std::string::npos) << D;
        for (const auto& [Line, Reply] : C.Steps) {
            const size_t Words = std::count(Line.begin(), Line.end(), ' ');
            if (Words != 1) {
                EXPECT_EQ(D.find(Line), std::string::npos) << D;
            }
        }
    }
    // The dialogue is still shown, with "****" in the place of every secret.
    const std::string& First = C.Steps[0].first;
    const size_t Initial = First.find(' ', 5);
    EXPECT_TRUE(Host.DiagHas(
        "C:Test1-" + (Initial == std::string::npos ? First : First.substr(0, Initial) + " ****") +
        "\r\n"))
        << C.Name;
    for (size_t I = 1; I < C.Steps.size(); ++I)
        EXPECT_TRUE(Host.DiagHas("C:Test" + std::to_string(I + 1) + "-****\r\n")) << C.Name;
}

INSTANTIATE_TEST_SUITE_P(
    PopSession, PopSasl,
    testing::Values(
        TSaslCase{
            "plain", {{"AUTH PLAIN", "+ "}, {"AGJvYgBzM2NyZXQ=", "+OK Logged in."}}, "<bob>s3cret"},
        TSaslCase{"plain_initial_response",
                  {{"AUTH PLAIN AGJvYgBzM2NyZXQ=", "+OK Logged in."}},
                  "<bob>s3cret"},
        // The user name's base64 begins like a DELE command; it is an answer all the same.
        TSaslCase{"login",
                  {{"AUTH LOGIN", "+ VXNlcm5hbWU6"},
                   {"DELEYm9i", "+ UGFzc3dvcmQ6"},
                   {"czNjcmV0", "+OK Logged in."}},
                  "<\x0c"
                  "B\xc4"
                  "bob>s3cret"},
        TSaslCase{"login_lower_case",
                  {{"auth login", "+ VXNlcm5hbWU6"},
                   {"Ym9i", "+ UGFzc3dvcmQ6"},
                   {"czNjcmV0", "+OK Logged in."}},
                  "<bob>s3cret"},
        TSaslCase{"cram_md5",
                  {{"AUTH CRAM-MD5", "+ PDEyMzQ1QGhvc3Q+"},
                   {"Ym9iIDAxMjM0NTY3ODlhYmNkZWYwMTIzNDU2Nzg5YWJjZGVm", "+OK Logged in."}},
                  ""},
        TSaslCase{"xoauth2_initial_response",
                  {{"AUTH XOAUTH2 dXNlcj1ib2IBYXV0aD1CZWFyZXIgdG9rM24BAQ==", "+OK Logged in."}},
                  ""},
        TSaslCase{"oauthbearer",
                  {{"AUTH OAUTHBEARER", "+ "},
                   {"bixhPWJvYiwBYXV0aD1CZWFyZXIgdG9rM24BAQ==", "+OK Logged in."}},
                  ""}),
    [](const testing::TestParamInfo<TSaslCase>& I) { return std::string(I.param.Name); });

// Whatever the account's security, the filter must see the whole dialogue: the provider's
// STLS offer never reaches the mail program, and its STLS never reaches the provider. Nor
// does PIPELINING: the session takes each block of the mail program as one command.
TEST_F(PopSession, TlsIsNeitherOfferedNorPassedOn) {
    TPopRig<> Rig(Host);
    FillMailbox(Rig);
    Rig.Provider.SplitAt = 12; // the offer arrives cut in the middle of a line
    Rig.Provider.OnCommand = [](const std::string& Cmd, std::string& R, bool&) {
        if (Cmd != "CAPA" && Cmd != "capa") return false;
        R = "+OK\r\nTOP\r\nSTLS\r\nUIDL\r\nstls\r\nPIPELINING\r\nSASL PLAIN LOGIN\r\n.\r\n";
        return true;
    };
    auto M = Rig.Connect(false);
    for (const char* Capa : {"CAPA", "capa"})
        EXPECT_EQ(M->Listing(Capa), "+OK\r\nTOP\r\nUIDL\r\nSASL PLAIN LOGIN\r\n.\r\n");
    for (const char* Stls : {"STLS", "stls"})
        EXPECT_EQ(M->Command(Stls), "-ERR TLS not available\r\n");
    EXPECT_EQ(Rig.Provider.Count("STLS") + Rig.Provider.Count("stls"), 0);
    M->Command("USER bob");
    M->Command("PASS x");
    EXPECT_EQ(M->Command("STAT").substr(0, 6), "+OK 4 ");
    EXPECT_EQ(Rig.Provider.Count("TOP"), 4);
}

// With local TLS the session offers STLS itself and turns the mail program's leg to TLS
// (verified against the client's CA); the provider still never hears STLS. STLS is neither
// offered nor taken once the login has begun (also after a CAPA in the transaction state),
// with anything sent behind it, or once TLS stands.
TEST_F(PopSession, LocalTlsIsOfferedAndTakenOnTheMailProgramsLeg) {
    const rLocalTls Tls = EnsureLocalTls(Folder.Path);
    TPopRig<> Rig(Host, 0, Tls.ServerCertFile, Tls.ServerKeyFile);
    FillMailbox(Rig);
    Rig.Provider.Capabilities = {"TOP", "STLS", "UIDL"};
    const std::string Plain = "+OK Capability list follows\r\nTOP\r\nUIDL\r\n.\r\n";
    const std::string Offered = "+OK Capability list follows\r\nTOP\r\nUIDL\r\nSTLS\r\n.\r\n";

    // Refusals that leave the connection plain.
    {
        auto M = Rig.Connect(false);
        M->Send("STLS\r\nNOOP\r\n"); // nothing may follow STLS: refused, and NOOP answered
        EXPECT_EQ(M->ReadUntil("\r\n+OK\r\n"), "-ERR TLS not available\r\n+OK\r\n");
        M->Command("USER bob");
        EXPECT_EQ(M->Listing("CAPA"), Plain); // no offer once the login has begun
        EXPECT_EQ(M->Command("STLS"), "-ERR TLS not available\r\n");
        M->Command("PASS x");
        EXPECT_EQ(M->Command("STAT").substr(0, 6), "+OK 4 ");
        EXPECT_EQ(M->Listing("CAPA"), Plain);
        EXPECT_EQ(M->Command("STLS"), "-ERR TLS not available\r\n");
        EXPECT_EQ(M->Socket.mode(), QSslSocket::UnencryptedMode);
        M->Command("QUIT");
    }

    auto M = Rig.Connect(false);
    EXPECT_EQ(M->Listing("capa"), Offered);
    EXPECT_EQ(M->Command("stls"), "+OK Begin TLS negotiation\r\n");
    QSslConfiguration Config = M->Socket.sslConfiguration();
    Config.setCaCertificates(QSslCertificate::fromPath(QString::fromStdString(Tls.CaCertFile)));
    M->Socket.setSslConfiguration(Config);
    M->Socket.setPeerVerifyMode(QSslSocket::VerifyPeer);
    M->Socket.startClientEncryption();
    ASSERT_TRUE(PumpUntil([&] { return M->Socket.isEncrypted(); }))
        << M->Socket.errorString().toStdString();
    EXPECT_TRUE(M->Socket.sslHandshakeErrors().isEmpty());
    // Under TLS: no second offer, no second STLS, and the ordinary session.
    EXPECT_EQ(M->Listing("CAPA"), Plain);
    EXPECT_EQ(M->Command("STLS"), "-ERR TLS not available\r\n");
    M->Command("USER bob");
    M->Command("PASS x");
    EXPECT_EQ(M->Command("STAT").substr(0, 6), "+OK 4 ");
    M->Command("QUIT");
    EXPECT_EQ(Rig.Provider.Count("STLS") + Rig.Provider.Count("stls"), 0);
}

// A listener that runs for months takes up the certificate renewed beside it: each new
// connection after the check interval renews (here: every time, the files ending within the
// renewal days) and shows the new certificate under the same CA; within the interval nothing
// is looked at.
TEST_F(PopSession, LocalCertificateRenewedWhileTheListenerRuns) {
    const rLocalTls Tls = EnsureLocalTls(Folder.Path);
    const auto Ca = QSslCertificate::fromPath(QString::fromStdString(Tls.CaCertFile));
    for (const int Interval : {0, 3600}) {
        TPopRig<> Rig(Host, 0, Tls.ServerCertFile, Tls.ServerKeyFile);
        FillMailbox(Rig);
        int Renewals = 0;
        Rig.Listener->Setup().LocalTlsCheckSeconds = Interval;
        Rig.Listener->Setup().RenewLocalTls = [&] {
            EnsureLocalTls(Folder.Path, 400); // longer than a server certificate lives
            ++Renewals;
        };
        std::vector<QByteArray> Serials;
        for (int I = 0; I < 2; ++I) {
            auto M = Rig.Connect(false);
            ASSERT_EQ(M->Command("STLS"), "+OK Begin TLS negotiation\r\n");
            QSslConfiguration Config = M->Socket.sslConfiguration();
            Config.setCaCertificates(Ca);
            M->Socket.setSslConfiguration(Config);
            M->Socket.setPeerVerifyMode(QSslSocket::VerifyPeer);
            M->Socket.startClientEncryption();
            ASSERT_TRUE(PumpUntil([&] { return M->Socket.isEncrypted(); }))
                << Interval << ": " << M->Socket.errorString().toStdString();
            Serials.push_back(M->Socket.peerCertificate().serialNumber());
            M->Command("QUIT");
        }
        EXPECT_EQ(Renewals, Interval == 0 ? 2 : 0);
        EXPECT_EQ(Serials[0] != Serials[1], Interval == 0) << Interval;
    }
}

TEST_F(PopSession, AnUnreadableMessageNumberGetsTheProvidersRefusal) {
    Host.Mode = 1;
    TPopRig<TShowHeaderPop> Rig(Host);
    FillMailbox(Rig);
    auto M = Rig.Connect();
    EXPECT_EQ(M->Command("STAT").compare(0, 6, "+OK 2 "), 0);
    for (const char* Cmd : {"RETR 2x", "TOP 1+ 0", "LIST 3z", "DELE 1;"}) {
        EXPECT_EQ(M->Command(Cmd), "-ERR no such message\r\n") << Cmd;
        const std::string Sent = Rig.Provider.Commands.back();
        EXPECT_EQ(Sent.substr(Sent.find(' ')), " 0") << Cmd;
    }
    EXPECT_TRUE(Rig.Provider.Deleted.empty());
    EXPECT_EQ(M->Command("QUIT"), "+OK bye\r\n");
}

// The rest of a retrieved message goes on in the blocks the provider's bytes came in, cut
// anywhere in a line; the filters take over again at the mail program's next command.
TEST_F(PopSession, ALargeMessagePassesWholeAndTheFiltersGoOnAfterIt) {
    Host.Mode = 1;
    TPopRig<TShowHeaderPop> Rig(Host);
    FillMailbox(Rig);
    Rig.Provider.Mailbox[2] =
        TScriptedPop3::MakeMessage("a3@x.org", "m3", "X-Show: yes\r\n", 40000);
    Rig.Provider.SplitAt = 7001;
    auto M = Rig.Connect();
    EXPECT_EQ(M->Command("STAT").compare(0, 6, "+OK 2 "), 0);
    for (int Round = 0; Round < 2; ++Round) {
        const std::string Got = M->Listing("RETR 2");
        EXPECT_EQ(Got.size(), Rig.Provider.Reply("RETR 3").size());
        EXPECT_TRUE(Got == Rig.Provider.Reply("RETR 3"));
        EXPECT_EQ(Rig.Provider.Commands.back(), "RETR 3");
    }
    const std::string Size1 = std::to_string(Rig.Provider.Mailbox[0].size());
    const std::string Size3 = std::to_string(Rig.Provider.Mailbox[2].size());
    std::string List = M->Listing("LIST");
    EXPECT_NE(List.find("\r\n1 " + Size1 + "\r\n2 " + Size3 + "\r\n.\r\n"), std::string::npos)
        << List;
    EXPECT_EQ(M->Command("DELE 1").compare(0, 3, "+OK"), 0);
    EXPECT_EQ(Rig.Provider.Commands.back(), "DELE 1");
    List = M->Listing("LIST");
    EXPECT_EQ(List.find("\r\n1 "), std::string::npos) << List;
    EXPECT_NE(List.find("\r\n2 " + Size3 + "\r\n.\r\n"), std::string::npos) << List;
    EXPECT_EQ(M->Command("QUIT"), "+OK bye\r\n");
}

// The rig's listener makes OAuth2 sessions whose local password is "local secret"; the
// provider takes the token.
void UseOAuth2(TPopRig<>& Rig, TTestPopHost& Host) {
    Rig.Provider.OnCommand = [](const std::string& Cmd, std::string& Reply, bool&) {
        if (Cmd.rfind("AUTH XOAUTH2 ", 0) != 0) return false;
        Reply = "+OK token taken\r\n";
        return true;
    };
    rOAuth2Login Login;
    Login.LocalPasswordHash = HashLocalPassword("local secret", 1000);
    Login.Token = [](bool) { return std::string("access-token"); };
    Rig.Listener->Setup().HandlerClass = OAuth2PopHandlerClass(&Host, Login);
}

// The OAuth2 login reads the provider's CAPA for its mechanism: neither the session before
// the mail program's first command nor the check asks it again, and the check pipelines
// when that reply listed PIPELINING.
TEST_F(PopSession, OAuth2LoginsCapaServesTheCheck) {
    for (const bool Pipelining : {false, true}) {
        TPopRig<> Rig(Host);
        FillMailbox(Rig);
        Rig.Provider.Capabilities = {"TOP", "UIDL", "SASL XOAUTH2"};
        if (Pipelining) Rig.Provider.Capabilities.push_back("PIPELINING");
        UseOAuth2(Rig, Host);
        auto M = Rig.Connect(false);
        EXPECT_EQ(M->Command("USER bob"), "+OK\r\n");
        EXPECT_EQ(M->Command("PASS local secret").compare(0, 3, "+OK"), 0);
        EXPECT_EQ(M->Command("STAT").compare(0, 6, "+OK 4 "), 0);
        EXPECT_EQ(Rig.Provider.Count("CAPA"), 1) << "pipelining " << Pipelining;
        EXPECT_EQ(Rig.Provider.Count("TOP"), 4);
        ASSERT_NE(Rig.Session(), nullptr);
        EXPECT_EQ(Rig.Session()->Pipelined(), Pipelining);
        EXPECT_EQ(M->Command("QUIT"), "+OK bye\r\n");
    }
}

// A mail program that writes its whole session at once to an OAuth2 account: the commands
// behind the login wait for the provider's answer to it, then each gets its own reply.
TEST_F(PopSession, OAuth2LoginWithCommandsBehindIt) {
    TPopRig<> Rig(Host);
    FillMailbox(Rig);
    Rig.Provider.Capabilities = {"TOP", "UIDL", "SASL XOAUTH2"};
    UseOAuth2(Rig, Host);
    auto M = Rig.Connect(false);
    M->Send("USER bob\r\nPASS local secret\r\nSTAT\r\nDELE 2\r\nQUIT\r\n");
    M->Closed();
    const std::string Got = M->ReadUntil("never", 0);
    size_t Size = 0;
    for (const auto& X : Rig.Provider.Mailbox)
        Size += X.size();
    EXPECT_EQ(Got, "+OK\r\n+OK Logged in\r\n+OK 4 " + std::to_string(Size) +
                       "\r\n+OK deleted\r\n+OK bye\r\n");
    EXPECT_EQ(Rig.Provider.Deleted, std::set<int>{2});
}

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

TEST_F(PopSession, QuitWithoutTransactionIsForced) {
    TPopRig<> Rig(Host);
    FillMailbox(Rig);
    auto M = Rig.Connect();
    EXPECT_EQ(M->Command("QUIT"), "+OK bye\r\n");
    EXPECT_TRUE(Host.DiagHas("FORCE QUIT"));
    EXPECT_FALSE(Host.DiagHas("UPDATE STATE"));
    EXPECT_EQ(Rig.Provider.Count("TOP"), 0);
}

TEST_F(PopSession, PreviewShowsAnEmptyMailboxAndKeepsTheMail) {
    Host.PreviewAvailable = Host.PreviewReady = true;
    Host.Mode = 1;
    TPopRig<TShowHeaderPop> Rig(Host);
    FillMailbox(Rig);
    auto M = Rig.Connect();
    EXPECT_EQ(M->Command("STAT"), "+OK 0 0\r\n");
    EXPECT_EQ(Host.State.load(), 1);
    M->Send("LIST\r\n"); // neither passed on nor answered
    ASSERT_TRUE(PumpUntil([&] { return Rig.Session()->ClientCmdCount == 3; }));
    EXPECT_EQ(M->Command("QUIT").substr(0, 6), "+OK \r\n");
    EXPECT_EQ(Host.PreviewOpened, 1);
    EXPECT_EQ(Rig.Provider.Count("LIST"), 1); // only the session's own
    EXPECT_EQ(Rig.Provider.Count("DELE"), 0);
    EXPECT_EQ(Host.State.load(), 0);
}

TEST_F(PopSession, NoSelectedAccountMeansNoDiagnostics) {
    Host.Selected.clear();
    TPopRig<> Rig(Host);
    FillMailbox(Rig);
    auto M = Rig.Connect();
    M->Command("STAT");
    EXPECT_TRUE(Host.Diag.empty());
}

TEST_F(PopSession, ReleasedAfterTheMailProgramLeaves) {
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
    std::function<bool(const std::string&, std::string&, bool&)> Script;
    std::string TrayText; // expected at the end of the tray texts (prefix)
};

class PopBadProvider : public PopSession, public testing::WithParamInterface<TBadCase> {};

void EndsCleanly(TTestPopHost& Host, const TBadCase& C, bool Pipelining) {
    TPopRig<> Rig(Host);
    for (int I = 1; I <= 3; ++I)
        Rig.Provider.Mailbox.push_back(TScriptedPop3::MakeMessage("a@x.org", "s", "", 1));
    Rig.Provider.OnCommand = C.Script;
    if (Pipelining) Rig.Provider.Capabilities = {"UIDL", "TOP", "PIPELINING"};
    auto M = Rig.Connect();
    M->Send("STAT\r\n");
    EXPECT_TRUE(M->Closed()) << C.Name;
    const std::string Got = M->ReadUntil("never", 0);
    ASSERT_FALSE(Host.Tray.empty());
    bool Found = false;
    for (const auto& T : Host.Tray)
        Found |= T.compare(0, C.TrayText.size(), C.TrayText) == 0;
    EXPECT_TRUE(Found) << C.Name << ": " << Host.Tray.back();
    EXPECT_TRUE(PumpUntil([&] { return Host.Released == 1; })) << C.Name;
    const bool Closes = std::string(C.Name).compare(0, 7, "closes_") == 0;
    if (!Closes) EXPECT_EQ(Rig.Provider.Commands.back(), "QUIT") << C.Name;
    {
        // The mail program is told why, on one line, before the connection closes.
        std::string Reason = C.TrayText;
        for (char& Ch : Reason)
            if (Ch == '\r' || Ch == '\n') Ch = ' ';
        EXPECT_EQ(Got.substr(0, 16 + Reason.size()), "-ERR [SYS/TEMP] " + Reason) << C.Name;
        EXPECT_EQ(Got.find("\r\n"), Got.size() - 2) << C.Name << ": " << Got;
    }
}

TEST_P(PopBadProvider, SessionEndsCleanly) {
    EndsCleanly(Host, GetParam(), false);
}

// The same faults when the check pipelines its commands end the session the same way.
TEST_P(PopBadProvider, SessionEndsCleanlyWhenPipelined) {
    EndsCleanly(Host, GetParam(), true);
}

bool Endless(const std::string& Cmd, std::string& R, bool&) {
    if (Cmd == "LIST") { // sent together with UIDL when pipelined: the endless line goes on
        R.clear();
        return true;
    }
    if (Cmd != "UIDL") return false;
    R = "+OK\r\n1 " + std::string(MaxServerLine + 10, 'u');
    return true;
}

INSTANTIATE_TEST_SUITE_P(
    PopSession, PopBadProvider,
    testing::Values(
        TBadCase{"stat_error", TScriptedPop3::Answer("STAT", "-ERR mailbox locked\r\n"),
                 "Test\r\nPOP ERROR in STAT"},
        TBadCase{"stat_without_number", TScriptedPop3::Answer("STAT", "+OK\r\n"),
                 "Test\r\nPOP ERROR in STAT"},
        TBadCase{"stat_beyond_any_mailbox", TScriptedPop3::Answer("STAT", "+OK 2000000000 1\r\n"),
                 "Test\r\nPOP ERROR in STAT"},
        TBadCase{"uidl_beyond_the_count",
                 TScriptedPop3::Answer("UIDL", "+OK\r\n1 u1\r\n2 u2\r\n3 u3\r\n4 u4\r\n.\r\n"),
                 "UIDL List Error"},
        TBadCase{"list_not_two_integers",
                 TScriptedPop3::Answer("LIST", "+OK\r\n1 100\r\n2 two\r\n3 300\r\n.\r\n"),
                 "Test: Error in LIST cmd."},
        TBadCase{"uidl_out_of_sequence",
                 TScriptedPop3::Answer("UIDL", "+OK\r\n1 u1\r\n3 u3\r\n2 u2\r\n.\r\n"),
                 "UIDL List Error"},
        TBadCase{"reply_to_no_command",
                 TScriptedPop3::Answer("STAT", "+OK 3 300\r\n+OK surprise\r\n"),
                 "Test\r\n- POP Response:reply to no command"},
        TBadCase{"endless_line", Endless, "Test\r\n- POP Response:line too long"},
        TBadCase{"closes_in_top",
                 TScriptedPop3::Answer("TOP 2 0", "+OK\r\nFrom: a@x.org\r\n", true),
                 "Test: the provider's server closed the connection during the mail check"},
        TBadCase{"closes_in_uidl", TScriptedPop3::Answer("UIDL", "+OK\r\n1 u1\r\n", true),
                 "Test: the provider's server closed the connection during the mail check"}),
    [](const testing::TestParamInfo<TBadCase>& I) { return std::string(I.param.Name); });

// A provider that simply hangs up between commands: the mail program hears why (RFC 3206)
// before its connection closes, and a QUIT's own close says nothing more.
TEST_F(PopSession, AProviderThatHangsUpIsReportedBeforeTheClose) {
    for (const bool AfterQuit : {false, true}) {
        TPopRig<> Rig(Host);
        FillMailbox(Rig);
        auto M = Rig.Connect();
        EXPECT_EQ(M->Command("STAT").compare(0, 4, "+OK "), 0);
        Rig.Provider.OnCommand = [AfterQuit](const std::string& C, std::string& R, bool& Close) {
            if (C != (AfterQuit ? "QUIT" : "NOOP")) return false;
            R = AfterQuit ? "+OK bye\r\n" : "";
            Close = true;
            return true;
        };
        const std::string Reply = M->Command(AfterQuit ? "QUIT" : "NOOP");
        EXPECT_TRUE(M->Closed());
        const std::string All = Reply + M->Buffer + M->Socket.readAll().toStdString();
        if (AfterQuit)
            EXPECT_EQ(All, "+OK bye\r\n");
        else
            EXPECT_EQ(All, "-ERR [SYS/TEMP] the provider's server closed the connection\r\n");
    }
}

TEST_F(PopSession, ErrToOneTopStopsTheLoop) {
    TPopRig<> Rig(Host);
    FillMailbox(Rig);
    Rig.Provider.OnCommand = TScriptedPop3::Answer("TOP 2 0", "-ERR gone\r\n");
    auto M = Rig.Connect();
    const std::string Stat = M->Command("STAT");
    EXPECT_EQ(Stat.substr(0, 6), "+OK 4 "); // the e-mail program gets its own reply only
    EXPECT_EQ(Rig.Provider.Count("TOP"), 2);
    EXPECT_EQ(M->Command("NOOP"), "+OK\r\n");
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Pipelining: a provider whose CAPA lists PIPELINING gets the check's commands in batches.
// Whatever the batching, the check must come to the same records and show the mail program
// the same mailbox as one command at a time.

// Holds the replies to TOP until no command has come for HoldMs, then sends them in order:
// the TOPs that arrive before the first reply are those the session keeps unanswered. A reply
// to any command after a held one is held behind it, as a server answers in order.
class THeldTops {
public:
    THeldTops(TScriptedPop3& P, int HoldMs) : FProvider(P) {
        FTimer.setSingleShot(true);
        QObject::connect(&FTimer, &QTimer::timeout, [this] {
            Flushed = true;
            if (QTcpSocket* C = FProvider.Connection()) C->write(FHeld.data(), FHeld.size());
            FHeld.clear();
        });
        P.OnCommand = [this, HoldMs](const std::string& C, std::string& R, bool&) {
            if (C.compare(0, 4, "TOP ") != 0 && FHeld.empty()) return false;
            FHeld += FProvider.Reply(C);
            if (!Flushed) ++BeforeFirstReply;
            FTimer.start(HoldMs);
            R.clear();
            return true;
        };
    }
    int BeforeFirstReply = 0;
    bool Flushed = false;

private:
    TScriptedPop3& FProvider;
    QTimer FTimer;
    std::string FHeld;
};

struct TCheckRun {
    std::string Stat, List, Uidl;
    std::vector<rMessage> Records;
    std::vector<std::string> Commands;
    std::set<int> Deleted;
    int Left = -1;
    bool Pipelined = false;
};

class PopPipeline : public PopSession {
protected:
    // A mailbox of Count messages: every third shown, some with folded headers, bodies of
    // one to five lines.
    static void Fill(TScriptedPop3& P, int Count) {
        for (int I = 1; I <= Count; ++I) {
            std::string Extra = I % 3 == 1 ? "X-Show: yes\r\n" : "";
            if (I % 4 == 0) Extra += "X-Long: one\r\n\ttwo\r\n three\r\n";
            P.Mailbox.push_back(TScriptedPop3::MakeMessage(
                "s" + std::to_string(I) + "@x.org", "m" + std::to_string(I), Extra, I % 5 + 1));
        }
    }
    // One check in filter mode 1 and the mail program's view of it; the mail program deletes
    // its second message before QUIT.
    TCheckRun Check(bool Pipelining, int Count, size_t SplitAt = 0,
                    std::function<void(TScriptedPop3&)> Script = nullptr) {
        Host.Mode = 1;
        TPopRig<TShowHeaderPop> Rig(Host);
        Fill(Rig.Provider, Count);
        if (Pipelining) Rig.Provider.Capabilities = {"TOP", "UIDL", "PIPELINING"};
        Rig.Provider.SplitAt = SplitAt;
        if (Script) Script(Rig.Provider);
        auto M = Rig.Connect();
        TCheckRun R;
        R.Stat = M->Command("STAT", 60);
        R.List = M->Listing("LIST");
        R.Uidl = M->Listing("UIDL");
        if (TPopData* S = Rig.Session()) {
            R.Records = S->Messages.Records;
            R.Left = S->LeftToCheck();
            R.Pipelined = S->Pipelined();
        }
        M->Command("DELE 2");
        M->Command("QUIT");
        M->Closed();
        R.Commands = Rig.Provider.Commands;
        R.Deleted = Rig.Provider.Deleted;
        return R;
    }
    static void ExpectSameRecords(const TCheckRun& A, const TCheckRun& B) {
        ASSERT_EQ(A.Records.size(), B.Records.size());
        for (size_t I = 0; I < A.Records.size(); ++I) {
            const rMessage &X = A.Records[I], &Y = B.Records[I];
            EXPECT_EQ(X.Category, Y.Category) << I;
            EXPECT_EQ(X.DisplayNo, Y.DisplayNo) << I;
            EXPECT_EQ(X.DeleteMark, Y.DeleteMark) << I;
            EXPECT_EQ(X.Sender, Y.Sender) << I;
            EXPECT_EQ(X.Subject, Y.Subject) << I;
            EXPECT_EQ(X.UID, Y.UID) << I;
            EXPECT_EQ(X.Size, Y.Size) << I;
        }
    }
    static int CountOf(const std::vector<std::string>& Commands, const std::string& Prefix) {
        return int(std::count_if(Commands.begin(), Commands.end(), [&](const std::string& C) {
            return C.compare(0, Prefix.size(), Prefix) == 0;
        }));
    }
};

TEST_F(PopPipeline, SameViewAsOneCommandAtATime) {
    // Replies split in the middle of a line, and several replies in one block.
    for (size_t Split : {size_t(0), size_t(7)}) {
        const TCheckRun One = Check(false, 40, Split);
        const TCheckRun Many = Check(true, 40, Split);
        EXPECT_FALSE(One.Pipelined);
        EXPECT_TRUE(Many.Pipelined);
        EXPECT_EQ(Many.Stat, One.Stat);
        EXPECT_EQ(Many.List, One.List);
        EXPECT_EQ(Many.Uidl, One.Uidl);
        EXPECT_EQ(Many.Deleted, One.Deleted);
        EXPECT_EQ(Many.Deleted, std::set<int>{4}); // the mail program's second is message 4
        EXPECT_EQ(One.Stat.compare(0, 7, "+OK 14 "), 0) << One.Stat;
        ExpectSameRecords(One, Many);
        EXPECT_EQ(CountOf(Many.Commands, "TOP "), 40);
        EXPECT_EQ(Many.Left, 0);
    }
}

TEST_F(PopPipeline, WindowBoundsTheUnansweredCommands) {
    const int Count = PipelineWindow + 44;
    int SeqBefore = 0, PipeBefore = 0;
    Check(false, 3, 0, [&](TScriptedPop3& P) {
        auto* H = new THeldTops(P, 100);
        QObject::connect(&P, &QObject::destroyed, [H, &SeqBefore] {
            SeqBefore = H->BeforeFirstReply;
            delete H;
        });
    });
    const TCheckRun Many = Check(true, Count, 0, [&](TScriptedPop3& P) {
        auto* H = new THeldTops(P, 100);
        QObject::connect(&P, &QObject::destroyed, [H, &PipeBefore] {
            PipeBefore = H->BeforeFirstReply;
            delete H;
        });
    });
    EXPECT_EQ(SeqBefore, 1);
    EXPECT_EQ(PipeBefore, PipelineWindow);
    EXPECT_EQ(CountOf(Many.Commands, "TOP "), Count);
    EXPECT_EQ(Many.Left, 0);
    ASSERT_EQ(int(Many.Records.size()), Count);
    EXPECT_EQ(Many.Records.back().Category, 'B');
}

TEST_F(PopPipeline, ErrorReplyToATopEndsTheCheckAsOneAtATime) {
    // TOP 5 is refused at once; the replies to later TOPs come 200 ms after the last of them,
    // when the check has already ended its TOP loop.
    auto Refuse = [](TScriptedPop3& P) {
        auto* Later = new std::string;
        auto* T = new QTimer;
        T->setSingleShot(true);
        QObject::connect(T, &QTimer::timeout, [&P, Later] {
            if (QTcpSocket* C = P.Connection()) C->write(Later->data(), qint64(Later->size()));
            Later->clear();
        });
        QObject::connect(&P, &QObject::destroyed, [Later, T] {
            delete Later;
            delete T;
        });
        P.OnCommand = [&P, Later, T](const std::string& C, std::string& R, bool&) {
            if (C == "TOP 5 0") {
                R = "-ERR message gone\r\n";
                return true;
            }
            // Replies keep their order: whatever follows a held one waits behind it.
            if (Later->empty() && (C.compare(0, 4, "TOP ") != 0 || std::stoi(C.substr(4)) < 6))
                return false;
            *Later += P.Reply(C);
            R.clear();
            T->start(200);
            return true;
        };
    };
    const TCheckRun One = Check(false, 12, 0, Refuse);
    const TCheckRun Many = Check(true, 12, 0, Refuse);
    // The replies to the TOPs sent ahead never reach the mail program.
    EXPECT_EQ(Many.Stat, One.Stat);
    EXPECT_EQ(Many.List, One.List);
    EXPECT_EQ(Many.Uidl, One.Uidl);
    EXPECT_EQ(Many.Deleted, One.Deleted);
    ExpectSameRecords(One, Many);
    EXPECT_EQ(CountOf(One.Commands, "TOP "), 5);
    EXPECT_EQ(CountOf(Many.Commands, "TOP "), 12);
    ASSERT_EQ(One.Records.size(), 12u);
    EXPECT_EQ(One.Records[3].Category, 'B');
    for (size_t I = 4; I < 12; ++I) // unread: not shown, never deleted
        EXPECT_EQ(One.Records[I].Category, '\0') << I;
    EXPECT_EQ(One.Stat,
              "+OK 2 " + std::to_string(One.Records[0].Size + One.Records[3].Size) + "\r\n");
}

// The first check at a distance costs two round trips when the provider pipelines: STAT,
// UIDL and LIST together, then every TOP with the mail program's own command behind the last
// (when the check does not change what the provider answers it). The session learns that the
// provider pipelines from its own CAPA, asked before the log-in. The mail program gets what it
// gets from a check one command at a time.
TEST_F(PopPipeline, FirstCheckInTwoRoundTrips) {
    struct TCase {
        const char* First;
        bool Listing;
        bool Ahead;
    };
    const TCase Cases[] = {{"STAT", false, true},  {"LIST", true, true},
                           {"uidl", true, true},   {"RETR 1", true, false},
                           {"NOOP", false, false}, {"LIST 2", false, false}};
    Host.Mode = 1;
    for (const TCase& C : Cases) {
        for (size_t Split : {size_t(0), size_t(7)}) {
            std::string Replies[2];
            for (bool Pipelining : {false, true}) {
                TPopRig<TShowHeaderPop> Rig(Host);
                Fill(Rig.Provider, 40);
                Rig.Provider.Capabilities = {"TOP", "UIDL"};
                if (Pipelining) Rig.Provider.Capabilities.push_back("PIPELINING");
                Rig.Provider.SplitAt = Split;
                auto M = Rig.Connect();
                Replies[Pipelining] = C.Listing ? M->Listing(C.First) : M->Command(C.First);
                // The next command goes as ever, after the answer to this one.
                const std::string Stat = M->Command("STAT");
                EXPECT_EQ(Stat.compare(0, 7, "+OK 14 "), 0) << C.First << " " << Stat;
                ASSERT_NE(Rig.Session(), nullptr);
                EXPECT_EQ(Rig.Session()->Pipelined(), Pipelining);
                M->Command("QUIT");
                M->Closed();
                const auto& Cmd = Rig.Provider.Commands;
                const auto& Block = Rig.Provider.CommandBlocks;
                ASSERT_GE(Cmd.size(), 3u);
                EXPECT_EQ(Cmd[0], "CAPA");
                EXPECT_EQ(Cmd[1], "USER bob");
                EXPECT_EQ(CountOf(Cmd, "CAPA"), 1);
                if (!Pipelining) continue;
                ASSERT_GE(Cmd.size(), 47u) << C.First;
                EXPECT_EQ((std::vector<std::string>(Cmd.begin() + 3, Cmd.begin() + 6)),
                          (std::vector<std::string>{"STAT", "UIDL", "LIST"}));
                EXPECT_EQ(Block[3], Block[5]) << C.First;
                EXPECT_EQ(Cmd[6], "TOP 1 0");
                EXPECT_EQ(Cmd[45], "TOP 40 0");
                EXPECT_EQ(Block[6], Block[45]) << C.First;
                EXPECT_NE(Block[5], Block[6]);
                // The mail program's command: with the TOPs, or on its own after the check.
                EXPECT_EQ(Cmd[46].substr(0, 4), std::string(C.First).substr(0, 4));
                EXPECT_EQ(Block[46] == Block[45], C.Ahead) << C.First;
            }
            EXPECT_EQ(Replies[1], Replies[0]) << C.First << " split " << Split;
            EXPECT_EQ(Replies[1].compare(0, 1, "+"), 0) << C.First << " " << Replies[1];
        }
    }
}

// Providers whose CAPA reply is no list: the session's own CAPA costs the mail program at
// most a short wait and none of its replies, and the check goes one command at a time. (A
// reply that comes late is still taken out of the dialogue.)
TEST_F(PopPipeline, OwnCapaAnsweredWithOneLine) {
    for (const char* Answer : {"+OK CAPA\r\n", "-ERR what?\r\n"}) {
        SCOPED_TRACE(Answer);
        Host.Mode = 1;
        TPopRig<TShowHeaderPop> Rig(Host);
        Fill(Rig.Provider, 5);
        const std::string A = Answer;
        Rig.Provider.OnCommand = [A](const std::string& C, std::string& R, bool&) {
            if (C != "CAPA") return false;
            R = A;
            return true;
        };
        auto M = Rig.Connect(false);
        EXPECT_EQ(M->Command("USER bob"), "+OK\r\n");
        EXPECT_EQ(M->Command("PASS x"), "+OK\r\n");
        EXPECT_EQ(M->Command("STAT").compare(0, 6, "+OK 2 "), 0);
        ASSERT_NE(Rig.Session(), nullptr);
        EXPECT_FALSE(Rig.Session()->Pipelined());
        EXPECT_EQ(Rig.Provider.Count("CAPA"), 1);
        EXPECT_EQ(Rig.Provider.Commands.at(0), "CAPA");
        EXPECT_EQ(M->Command("QUIT"), "+OK bye\r\n");
    }
}

TEST_F(PopPipeline, CommandSentAheadAnswersAsThePreviewWants) {
    // The preview arms after the check: the STAT that went with the TOPs reads as an empty
    // mailbox, and the provider keeps all mail.
    Host.PreviewAvailable = Host.PreviewReady = true;
    Host.Mode = 1;
    TPopRig<TShowHeaderPop> Rig(Host);
    Fill(Rig.Provider, 9);
    Rig.Provider.Capabilities = {"TOP", "UIDL", "PIPELINING"};
    auto M = Rig.Connect();
    EXPECT_EQ(M->Command("STAT"), "+OK 0 0\r\n");
    EXPECT_EQ(Host.State.load(), 1);
    EXPECT_EQ(Rig.Provider.Count("STAT"), 2);
    EXPECT_EQ(Rig.Provider.CommandBlocks.back(),
              Rig.Provider.CommandBlocks[Rig.Provider.Commands.size() - 2]);
    EXPECT_EQ(M->Command("QUIT").substr(0, 6), "+OK \r\n");
    EXPECT_EQ(Host.PreviewOpened, 1);
    EXPECT_EQ(Rig.Provider.Count("DELE"), 0);
}

TEST_F(PopPipeline, CapaOfTheMailProgramIsReadNotAskedAgain) {
    Host.Mode = 1;
    TPopRig<TShowHeaderPop> Rig(Host);
    Fill(Rig.Provider, 6);
    Rig.Provider.Capabilities = {"TOP", "UIDL", "PIPELINING", "STLS"};
    auto M = Rig.Connect(false);
    // The mail program's own CAPA, before it logs in: it sees neither STLS nor PIPELINING,
    // but the session has read that the provider pipelines.
    EXPECT_EQ(M->Listing("CAPA"), "+OK Capability list follows\r\nTOP\r\nUIDL\r\n.\r\n");
    M->Command("USER bob");
    M->Command("PASS x");
    EXPECT_EQ(M->Command("STAT").compare(0, 6, "+OK 2 "), 0);
    EXPECT_EQ(Rig.Provider.Count("CAPA"), 1);
    ASSERT_NE(Rig.Session(), nullptr);
    EXPECT_TRUE(Rig.Session()->Pipelined());
    M->Command("QUIT");
}

TEST_F(PopPipeline, CheckOutOfTimeShowsWhatItReadAndKeepsTheRest) {
    Host.TimeLimit = 1;
    // One at a time: the first TOP's reply comes after the time is up; nothing more is asked.
    const TCheckRun One = Check(false, 4, 0, [](TScriptedPop3& P) {
        auto* H = new THeldTops(P, 1500);
        QObject::connect(&P, &QObject::destroyed, [H] { delete H; });
    });
    EXPECT_EQ(CountOf(One.Commands, "TOP "), 1);
    EXPECT_EQ(One.Left, 3);
    ASSERT_EQ(One.Records.size(), 4u);
    EXPECT_EQ(One.Records[0].DisplayNo, 1);
    EXPECT_EQ(One.Records[1].Category, '\0');
    EXPECT_EQ(One.Stat, "+OK 1 " + std::to_string(One.Records[0].Size) + "\r\n");
    EXPECT_TRUE(Host.TrayHas("3 messages left to check next time"));
    // The mail program's DELE 2 names no message it was shown; nothing unread goes.
    EXPECT_TRUE(One.Deleted.empty());

    // Pipelined: the first window was sent in time, the rest is left.
    Host.Tray.clear();
    const int Count = PipelineWindow + 44;
    const TCheckRun Many = Check(true, Count, 0, [](TScriptedPop3& P) {
        auto* H = new THeldTops(P, 1500);
        QObject::connect(&P, &QObject::destroyed, [H] { delete H; });
    });
    EXPECT_EQ(CountOf(Many.Commands, "TOP "), PipelineWindow);
    EXPECT_EQ(Many.Left, 44);
    EXPECT_TRUE(Host.TrayHas("44 messages left to check next time"));
    ASSERT_EQ(int(Many.Records.size()), Count);
    EXPECT_EQ(Many.Records[PipelineWindow - 1].Category, 'B');
    EXPECT_EQ(Many.Records[PipelineWindow].Category, '\0');
    EXPECT_EQ(Many.Deleted, std::set<int>{4});

    // The next check has time: it reads them all.
    Host.TimeLimit = 60;
    const TCheckRun Next = Check(true, Count);
    EXPECT_EQ(Next.Left, 0);
    EXPECT_EQ(Next.Records[PipelineWindow].Category, 'B');
}

// The diagnostic display shows each reply passed to the mail program ("R:" lines) only for
// the session of the account chosen there.
TEST_F(PopSession, ReplyLinesReachTheDisplayOnlyForTheChosenAccount) {
    for (const std::string Selected : {"Test", "", "Other"}) {
        Host.Diag.clear();
        Host.Selected = Selected;
        TPopRig<> Rig(Host);
        FillMailbox(Rig);
        auto M = Rig.Connect();
        const std::string Stat = M->Command("STAT");
        M->Command("QUIT");
        M->Closed();
        const bool Shown = std::any_of(Host.Diag.begin(), Host.Diag.end(), [&](auto& D) {
            return D.compare(0, 6, "R:Test") == 0 && D.find(Stat) != std::string::npos;
        });
        EXPECT_EQ(Shown, Selected == "Test") << Selected;
    }
}

// Messages a check did not read are not held mail: the mail program that is shown held mail
// (filter mode 2) does not see them either, whether the time ran out or the provider refused
// their TOP.
TEST_F(PopPipeline, UnreadMessagesAreNotShownAsHeldMail) {
    for (const bool OutOfTime : {true, false}) {
        Host.Mode = 2;
        Host.TimeLimit = OutOfTime ? 1 : 60;
        TPopRig<TShowHeaderPop> Rig(Host);
        FillMailbox(Rig); // 1 and 3 are shown, 2 and 4 held
        std::unique_ptr<THeldTops> Held;
        if (OutOfTime) {
            Held = std::make_unique<THeldTops>(Rig.Provider, 1500);
        } else {
            Rig.Provider.OnCommand = TScriptedPop3::Answer("TOP 2 0", "-ERR message gone\r\n");
        }
        auto M = Rig.Connect();
        // Read: message 1 only (out of time), or 1 and 2 (TOP 2 refused, the loop ends).
        EXPECT_EQ(M->Command("STAT", 60), "+OK 0 0\r\n") << OutOfTime;
        EXPECT_EQ(M->Listing("LIST"), "+OK\r\n.\r\n") << OutOfTime;
        EXPECT_EQ(M->Command("RETR 1"), "-ERR no such message\r\n") << OutOfTime;
        M->Command("QUIT");
        M->Closed();
        EXPECT_TRUE(Rig.Provider.Deleted.empty());
    }
}
