// The IMAP connection of one account against a real dovecot on loopback: each kind of
// security and login, new mail seen while idling and while polling, the agent's commands,
// a refused login that is not tried again, a server that goes away and comes back; and a
// scripted server for what dovecot does not do on demand (BYE in the middle of IDLE, silence).
#include <gtest/gtest.h>

#include <QTcpServer>
#include <QTcpSocket>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <QCoreApplication>
#include <chrono>
#include <thread>

#include "DovecotImap.h"
#include "TestFolder.h"
#include "mail/uImapConnection.h"
#include "platform/uLocalTls.h"
#include "platform/uOAuth2.h"

namespace {

QCoreApplication& App() {
    static int Argc = 1;
    static char Name[] = "test_imapconnection";
    static char* Argv[] = {Name, nullptr};
    static QCoreApplication* A = QCoreApplication::instance() ? QCoreApplication::instance()
                                                              : new QCoreApplication(Argc, Argv);
    return *A;
}

// Runs the event loop until the condition holds; generous, the machine may be loaded.
bool WaitUntil(const std::function<bool()>& Condition, int Seconds = 30) {
    const auto Deadline = std::chrono::steady_clock::now() + std::chrono::seconds(Seconds);
    while (std::chrono::steady_clock::now() < Deadline) {
        if (Condition()) return true;
        QCoreApplication::processEvents();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return Condition();
}

// The test servers' certificates are made under a CA of the test's own, trusted through
// CORVESSA_CA_FILE, which the provider connections read once, before the first one.
const rLocalTls& TestTls() {
    static TTempFolder Folder("imapconn-ca");
    static const rLocalTls Tls = [] {
        rLocalTls T = EnsureLocalTls(Folder.Path);
        ::setenv("CORVESSA_CA_FILE", T.CaCertFile.c_str(), 1);
        return T;
    }();
    return Tls;
}

std::string Message(const std::string& Subject) {
    return "From: Bob <bob@example.org>\r\nTo: alice@example.org\r\nSubject: " + Subject +
           "\r\nMessage-ID: <" + Subject + "@example.org>\r\n\r\nHello.\r\n";
}

// What a connection reported.
struct rRecord {
    std::vector<EImapState> States;
    std::vector<std::string> Errors; // LastError at each Reconnecting or Refused
    std::vector<rImapMailbox> Selected, NewMail;
    std::vector<std::string> Log;

    void Attach(TImapConnection& C) {
        C.OnState = [this, &C](EImapState S) {
            States.push_back(S);
            if (S == EImapState::Reconnecting || S == EImapState::Refused)
                Errors.push_back(C.LastError());
        };
        C.OnSelected = [this](const rImapMailbox& M) { Selected.push_back(M); };
        C.OnNewMail = [this](const rImapMailbox& M) { NewMail.push_back(M); };
        C.OnLog = [this](const std::string& L) { Log.push_back(L); };
    }
    bool Logged(const std::string& Part) const {
        for (const auto& L : Log)
            if (L.find(Part) != std::string::npos) return true;
        return false;
    }
    // A command the connection sent: "> TAG VERB ...".
    bool Sent(const std::string& Verb) const {
        for (const auto& L : Log) {
            if (L.rfind("> ", 0) != 0) continue;
            const size_t Blank = L.find(' ', 2);
            if (Blank != std::string::npos &&
                (L.compare(Blank + 1, std::string::npos, Verb) == 0 ||
                 L.compare(Blank + 1, Verb.size() + 1, Verb + " ") == 0))
                return true;
        }
        return false;
    }
    std::string AllLog() const {
        std::string A;
        for (const auto& L : Log)
            A += L + "\n";
        return A;
    }
    int Count(EImapState S) const { return int(std::count(States.begin(), States.end(), S)); }
};

rImapTiming FastTiming() {
    rImapTiming T;
    T.Connect = std::chrono::seconds(20);
    T.Poll = std::chrono::milliseconds(200);
    T.FirstRetry = std::chrono::milliseconds(100);
    T.MaxRetry = std::chrono::seconds(1);
    return T;
}

bool Watching(const TImapConnection& C) {
    return C.State() == EImapState::Idling || C.State() == EImapState::Polling;
}

class ImapConnection : public ::testing::Test {
protected:
    void SetUp() override {
        App();
        TestTls();
    }
    TDovecotImap::rOptions TlsOptions() const {
        TDovecotImap::rOptions O;
        O.CertFile = TestTls().ServerCertFile;
        O.KeyFile = TestTls().ServerKeyFile;
        return O;
    }
    rImapAccount Account(const TDovecotImap& S, TSecurity Security = secNone) const {
        rImapAccount A;
        A.Host = "127.0.0.1";
        A.Security = Security;
        A.Port = Security == secTLS ? S.TlsPort : S.Port;
        A.User = S.Options.User;
        A.Password = S.Options.Password;
        return A;
    }
    TTempFolder Folder{"imapconn"};
};

#define START(Server) ASSERT_TRUE((Server).Start()) << "dovecot: " << (Server).Error

// Each kind of security and each login the provider may leave: the connection logs in, finds
// MOVE (dovecot lists it only after the login), the personal namespace and the Sent and
// Trash folders by their special use (named otherwise), and reports INBOX as SELECT gives it.
// The password appears in no log line.
TEST_F(ImapConnection, LogsInAndSelectsInboxWithEachSecurityAndLogin) {
    struct rCase {
        TSecurity Security;
        std::string Mechanisms;
        bool Bearer;
        std::string Command; // how the connection logged in (LOGIN: the scripted server's test)
    };
    const std::vector<rCase> Cases = {
        {secTLS, "plain login", false, "AUTHENTICATE PLAIN"},
        {secSTARTTLS, "plain login", false, "AUTHENTICATE PLAIN"},
        {secNone, "plain login", false, "AUTHENTICATE PLAIN"},
        // dovecot checks a bearer token against the passdb as a password: here the token.
        {secTLS, "plain xoauth2 oauthbearer", true, "AUTHENTICATE XOAUTH2"},
        {secSTARTTLS, "oauthbearer", true, "AUTHENTICATE OAUTHBEARER"},
    };
    int Index = 0;
    for (const rCase& K : Cases) {
        SCOPED_TRACE(std::string(SecurityName(K.Security)) + " " + K.Mechanisms);
        auto O = TlsOptions();
        O.Mechanisms = K.Mechanisms;
        O.Password = K.Bearer ? "token-2" : "pa ss\"word";
        TDovecotImap Server(Folder.Path + "/d" + std::to_string(Index++), O);
        START(Server);
        ASSERT_TRUE(Server.Deliver(Message("one")));
        ASSERT_TRUE(Server.Deliver(Message("two")));

        rImapAccount A = Account(Server, K.Security);
        std::vector<bool> Asked; // the token function's AfterRejection, call by call
        if (K.Bearer) {
            A.Password.clear();
            // The first token is stale: the connection asks once for a new one.
            A.Token = [&Asked](bool After) {
                Asked.push_back(After);
                return std::string(After ? "token-2" : "token-1");
            };
        }
        TImapConnection C(A, FastTiming());
        rRecord R;
        R.Attach(C);
        C.Start();
        ASSERT_TRUE(WaitUntil([&] { return C.State() == EImapState::Idling; }))
            << ImapStateName(C.State()) << " " << C.LastError() << "\n"
            << R.AllLog();
        EXPECT_EQ(C.Encrypted(), K.Security != secNone);
        EXPECT_EQ(R.Sent("STARTTLS"), K.Security == secSTARTTLS) << R.AllLog();
        EXPECT_TRUE(R.Sent(K.Command)) << R.AllLog();
        EXPECT_FALSE(R.Sent("LOGIN")) << R.AllLog();
        if (K.Bearer) {
            EXPECT_EQ(Asked, (std::vector<bool>{false, true}));
        }
        EXPECT_TRUE(C.Has("MOVE"));
        EXPECT_TRUE(C.Has("IDLE"));
        ASSERT_EQ(R.Selected.size(), 1u);
        EXPECT_NE(R.Selected[0].UidValidity, 0u);
        EXPECT_EQ(R.Selected[0].UidNext, 3u);
        EXPECT_EQ(R.Selected[0].Exists, 2u);
        EXPECT_EQ(C.Mailbox().UidNext, 3u);
        EXPECT_EQ(C.Folders().Sent, "Sent Items");
        EXPECT_EQ(C.Folders().Trash, "Deleted");
        EXPECT_EQ(C.Folders().Delimiter, "/");
        EXPECT_EQ(C.Folders().PersonalPrefix, "");
        EXPECT_TRUE(R.NewMail.empty());
        EXPECT_EQ(C.ConnectionCount(), 1);
        EXPECT_EQ(R.AllLog().find(K.Bearer ? "token-" : "pa ss"), std::string::npos) << R.AllLog();
        C.Stop();
        EXPECT_EQ(C.State(), EImapState::Stopped);
    }
}

// While idling, a message delivered by a second connection's APPEND (the agent's command
// API, the message a literal) and one by doveadm are each reported. A command of the agent
// ends IDLE, gets its completion with its FETCH responses, and IDLE starts again.
TEST_F(ImapConnection, NewMailWhileIdlingAndCommandsOfTheAgent) {
    TDovecotImap Server(Folder.Path + "/d");
    START(Server);
    TImapConnection C(Account(Server), FastTiming());
    rRecord R;
    R.Attach(C);
    // No command before INBOX is selected.
    EXPECT_FALSE(C.Run(TImapCommand("NOOP"), [](const rImapCompletion&) { FAIL(); }));
    C.Start();
    ASSERT_TRUE(WaitUntil([&] { return C.State() == EImapState::Idling; })) << R.AllLog();

    TImapConnection Other(Account(Server), FastTiming());
    Other.Start();
    ASSERT_TRUE(WaitUntil([&] { return Watching(Other); })) << Other.LastError();
    std::optional<rImapCompletion> Appended;
    ASSERT_TRUE(Other.Run(TImapCommand("APPEND").Raw("INBOX").String(Message("appended")),
                          [&](const rImapCompletion& Done) { Appended = Done; }));
    ASSERT_TRUE(WaitUntil([&] { return Appended.has_value(); }));
    EXPECT_TRUE(Appended->Ok()) << Appended->Status.Text;
    EXPECT_EQ(Appended->Status.Code, "APPENDUID");

    ASSERT_TRUE(WaitUntil([&] { return R.NewMail.size() == 1; })) << R.AllLog();
    EXPECT_EQ(R.NewMail[0].Exists, 1u);
    ASSERT_TRUE(Server.Deliver(Message("delivered")));
    ASSERT_TRUE(WaitUntil([&] { return R.NewMail.size() == 2; })) << R.AllLog();
    EXPECT_EQ(R.NewMail[1].Exists, 2u);

    // A command while idling.
    const auto Idles = [&R] {
        return std::count_if(R.Log.begin(), R.Log.end(), [](const std::string& L) {
            return L.rfind("> ", 0) == 0 && L.size() > 5 &&
                   L.compare(L.size() - 5, 5, " IDLE") == 0;
        });
    };
    const auto IdlesBefore = Idles();
    std::optional<rImapCompletion> Fetched;
    ASSERT_TRUE(C.Run(TImapCommand("UID FETCH").Raw("1:*").Raw("(UID BODY.PEEK[HEADER])"),
                      [&](const rImapCompletion& Done) { Fetched = Done; }));
    ASSERT_TRUE(WaitUntil([&] { return Fetched.has_value(); }));
    ASSERT_TRUE(Fetched->Ok()) << Fetched->Status.Text;
    std::vector<std::string> Headers;
    for (const auto& U : Fetched->Untagged)
        if (auto F = ReadFetch(*U); F && F->Header) Headers.push_back(*F->Header);
    ASSERT_EQ(Headers.size(), 2u);
    EXPECT_NE(Headers[0].find("Subject: appended"), std::string::npos);
    EXPECT_NE(Headers[1].find("Subject: delivered"), std::string::npos);
    ASSERT_TRUE(WaitUntil([&] {
        return C.State() == EImapState::Idling && Idles() == IdlesBefore + 1;
    })) << R.AllLog();
    EXPECT_EQ(C.ConnectionCount(), 1);
}

// A server whose list has no IDLE (cut down by imap_capability) is polled with NOOP, and new
// mail is seen that way; IDLE is never sent. Without SPECIAL-USE the folders are read from
// the attributes of a plain LIST.
TEST_F(ImapConnection, PollsWhereIdleIsNotListed) {
    auto O = TDovecotImap::rOptions();
    O.Capability = "IMAP4rev1 LITERAL+ SASL-IR NAMESPACE UIDPLUS MOVE";
    TDovecotImap Server(Folder.Path + "/d", O);
    START(Server);
    TImapConnection C(Account(Server), FastTiming());
    rRecord R;
    R.Attach(C);
    C.Start();
    ASSERT_TRUE(WaitUntil([&] { return C.State() == EImapState::Polling; }))
        << ImapStateName(C.State()) << "\n"
        << R.AllLog();
    EXPECT_FALSE(C.Has("IDLE"));
    EXPECT_FALSE(C.Has("SPECIAL-USE"));
    ASSERT_TRUE(Server.Deliver(Message("polled")));
    ASSERT_TRUE(WaitUntil([&] { return R.NewMail.size() == 1; })) << R.AllLog();
    EXPECT_EQ(R.NewMail[0].Exists, 1u);
    EXPECT_TRUE(R.Sent("NOOP"));
    EXPECT_FALSE(R.Sent("IDLE")) << R.AllLog();
    EXPECT_EQ(C.Folders().Sent, "Sent Items");
    EXPECT_EQ(C.Folders().Trash, "Deleted");
}

// A wrong password, a token refused twice (a new one is asked once) and no token at all
// (the sign-in was revoked) each give a clear error and no second connection: the state stays
// Refused, however short the pause would have been; Start tries again, once. Neither
// password nor token appears in the error or the log.
TEST_F(ImapConnection, RefusedLoginIsReportedAndNotRetried) {
    enum EKind { Password, Token, NoToken };
    struct rCase {
        EKind Kind;
        std::string Error; // in LastError
        int Tokens;        // calls of the token function
    };
    const std::vector<rCase> Cases = {
        {Password, "refused the login of alice: [AUTHENTICATIONFAILED]", 0},
        {Token, "refused the login of alice (sign in again): [AUTHENTICATIONFAILED]", 2},
        {NoToken, "no access token, sign in again: the refresh token was revoked", 1},
    };
    for (const rCase& K : Cases) {
        SCOPED_TRACE(K.Error);
        auto O = TDovecotImap::rOptions();
        O.Mechanisms = "plain xoauth2";
        TDovecotImap Server(Folder.Path + "/d" + std::to_string(int(K.Kind)), O);
        START(Server);
        rImapAccount A = Account(Server);
        int Tokens = 0;
        if (K.Kind == Password) {
            A.Password = "wrong-password";
        } else {
            A.Password.clear();
            const bool Revoked = K.Kind == NoToken;
            A.Token = [&Tokens, Revoked](bool) -> std::string {
                ++Tokens;
                if (Revoked) throw EOAuth2SignInNeeded("the refresh token was revoked");
                return "stale-token-" + std::to_string(Tokens);
            };
        }
        rImapTiming T = FastTiming();
        T.FirstRetry = std::chrono::milliseconds(10);
        TImapConnection C(A, T);
        rRecord R;
        R.Attach(C);
        C.Start();
        ASSERT_TRUE(WaitUntil([&] { return C.State() == EImapState::Refused; }))
            << ImapStateName(C.State()) << "\n"
            << R.AllLog();
        EXPECT_NE(C.LastError().find(K.Error), std::string::npos) << C.LastError();
        EXPECT_EQ(Tokens, K.Tokens);
        for (const char* Secret : {"wrong-password", "stale-token"}) {
            EXPECT_EQ(C.LastError().find(Secret), std::string::npos);
            EXPECT_EQ(R.AllLog().find(Secret), std::string::npos) << R.AllLog();
        }
        // A storm would have made dozens of connections by now.
        WaitUntil([] { return false; }, 1);
        EXPECT_EQ(C.ConnectionCount(), 1);
        EXPECT_EQ(C.State(), EImapState::Refused);
        EXPECT_EQ(R.Count(EImapState::Reconnecting), 0);
        if (K.Kind == Token) continue; // dovecot delays each further failure from an address
        C.Start();
        ASSERT_TRUE(WaitUntil(
            [&] { return C.ConnectionCount() == 2 && C.State() == EImapState::Refused; }));
    }
}

// dovecot stopped and started again: the connection notices, tries again with back-off and
// comes back by itself; the message that came while it was away is reported by UIDNEXT.
TEST_F(ImapConnection, ComesBackAfterTheServerRestarts) {
    TDovecotImap Server(Folder.Path + "/d");
    START(Server);
    ASSERT_TRUE(Server.Deliver(Message("before")));
    TImapConnection C(Account(Server), FastTiming());
    rRecord R;
    R.Attach(C);
    C.Start();
    ASSERT_TRUE(WaitUntil([&] { return C.State() == EImapState::Idling; })) << R.AllLog();
    Server.Stop();
    ASSERT_TRUE(WaitUntil([&] { return C.State() == EImapState::Reconnecting; }));
    ASSERT_FALSE(R.Errors.empty());
    // A few attempts fail while the server is down.
    ASSERT_TRUE(WaitUntil([&] { return C.ConnectionCount() >= 3; })) << R.AllLog();
    EXPECT_NE(C.LastError().find("127.0.0.1"), std::string::npos);
    EXPECT_TRUE(R.Logged("next attempt in 0.2 s")) << R.AllLog();
    // Mail that arrives while the server is down, straight into the maildir.
    Server.AddToMaildir(Message("meanwhile"));
    START(Server);
    ASSERT_TRUE(WaitUntil([&] { return C.State() == EImapState::Idling; }, 60)) << R.AllLog();
    ASSERT_EQ(R.Selected.size(), 2u);
    EXPECT_EQ(R.Selected[1].UidValidity, R.Selected[0].UidValidity);
    EXPECT_EQ(R.Selected[1].UidNext, R.Selected[0].UidNext + 1);
    ASSERT_EQ(R.NewMail.size(), 1u);
    EXPECT_EQ(R.NewMail[0].Exists, 2u);
    EXPECT_TRUE(C.LastError().empty()) << C.LastError();
}

// A scripted IMAP server for what dovecot does not do on demand. Each connection gets the
// greeting, then every command line is kept and answered by Answer (the default answers
// below when it returns nothing); while IDLE runs, Idling decides what happens.
class TScriptedImap {
public:
    enum EIdle { Quiet, Bye, Silent }; // after "+ idling": answer DONE, say BYE, or go mute
    std::string Capabilities = "IMAP4rev1 IDLE";
    std::vector<EIdle> IdleByConnection; // by connection number; beyond it Quiet
    std::vector<std::string> Lines;      // every line received, tag and all
    std::vector<QTcpSocket*> Sockets;
    int Port = 0;

    TScriptedImap() {
        Server.listen(QHostAddress::LocalHost, 0);
        Port = Server.serverPort();
        QObject::connect(&Server, &QTcpServer::newConnection, [this] {
            while (QTcpSocket* S = Server.nextPendingConnection()) {
                const size_t Number = Sockets.size();
                Sockets.push_back(S);
                Write(S, "* OK [CAPABILITY " + Capabilities + "] scripted\r\n");
                auto Tail = std::make_shared<std::string>();
                auto IdleTag = std::make_shared<std::string>();
                QObject::connect(S, &QTcpSocket::readyRead, [this, S, Number, Tail, IdleTag] {
                    *Tail += S->readAll().toStdString();
                    for (size_t End; (End = Tail->find("\r\n")) != std::string::npos;) {
                        const std::string Line = Tail->substr(0, End);
                        Tail->erase(0, End + 2);
                        Lines.push_back(Line);
                        Command(S, Number, Line, *IdleTag);
                    }
                });
            }
        });
    }
    size_t Count(const std::string& Verb) const {
        return size_t(std::count_if(Lines.begin(), Lines.end(), [&](const std::string& L) {
            const size_t Blank = L.find(' ');
            return Blank != std::string::npos && L.compare(Blank + 1, Verb.size(), Verb) == 0;
        }));
    }

private:
    static void Write(QTcpSocket* S, const std::string& Text) {
        S->write(Text.data(), qint64(Text.size()));
    }
    void Command(QTcpSocket* S, size_t Number, const std::string& Line, std::string& IdleTag) {
        if (Muted.count(Number)) return;
        if (Line == "DONE") {
            Write(S, IdleTag + " OK idle done\r\n");
            return;
        }
        const size_t Blank = Line.find(' ');
        const std::string Tag = Line.substr(0, Blank);
        std::string Verb = Blank == std::string::npos ? "" : Line.substr(Blank + 1);
        Verb = Verb.substr(0, Verb.find(' '));
        if (Verb == "CAPABILITY") {
            Write(S, "* CAPABILITY " + Capabilities + "\r\n" + Tag + " OK done\r\n");
        } else if (Verb == "LOGIN") {
            Write(S, Tag + " OK [CAPABILITY " + Capabilities + "] logged in\r\n");
        } else if (Verb == "SELECT") {
            Write(S, "* 0 EXISTS\r\n* OK [UIDVALIDITY 7] ok\r\n* OK [UIDNEXT 1] ok\r\n" + Tag +
                         " OK [READ-WRITE] selected\r\n");
        } else if (Verb == "IDLE") {
            IdleTag = Tag;
            Write(S, "+ idling\r\n");
            const EIdle Mode = Number < IdleByConnection.size() ? IdleByConnection[Number] : Quiet;
            if (Mode == Bye) {
                Write(S, "* BYE going away for maintenance\r\n");
                S->disconnectFromHost();
            }
            if (Mode == Silent) Muted.insert(Number); // the connection stands, nothing comes
        } else {
            Write(S, Tag + " OK done\r\n");
        }
    }
    QTcpServer Server;
    std::set<size_t> Muted;
};

// Where AUTH=PLAIN is not listed (and LOGINDISABLED is not either), the LOGIN command logs in,
// its arguments quoted as they need. A BYE in the middle of IDLE and a server that falls
// silent each bring a new connection, after the pause; IDLE is renewed by DONE and IDLE.
TEST_F(ImapConnection, ScriptedServerByeSilenceAndIdleRenewal) {
    TScriptedImap Server;
    Server.IdleByConnection = {TScriptedImap::Bye, TScriptedImap::Silent};
    rImapAccount A;
    A.Host = "127.0.0.1";
    A.Port = Server.Port;
    A.Security = secNone;
    A.User = "alice";
    A.Password = "pa ss";
    rImapTiming T = FastTiming();
    T.Silence = std::chrono::seconds(2);
    T.IdleRenew = std::chrono::milliseconds(300);
    TImapConnection C(A, T);
    rRecord R;
    R.Attach(C);
    C.Start();
    // The third connection stays and renews its IDLE.
    ASSERT_TRUE(WaitUntil([&] { return Server.Count("IDLE") >= 5; }, 60)) << R.AllLog();
    EXPECT_EQ(C.ConnectionCount(), 3);
    EXPECT_EQ(C.State(), EImapState::Idling);
    ASSERT_GE(R.Errors.size(), 2u);
    EXPECT_NE(R.Errors[0].find("going away for maintenance"), std::string::npos) << R.Errors[0];
    EXPECT_NE(R.Errors[1].find("nothing heard from the provider for 2 s"), std::string::npos)
        << R.Errors[1];
    // The pause doubled: the first connection ended before a whole IDLE cycle.
    EXPECT_TRUE(R.Logged("next attempt in 0.1 s")) << R.AllLog();
    EXPECT_TRUE(R.Logged("next attempt in 0.2 s")) << R.AllLog();
    EXPECT_EQ(Server.Count("LOGIN alice \"pa ss\""), 3u);
    EXPECT_GE(std::count(Server.Lines.begin(), Server.Lines.end(), "DONE"), 2);
    EXPECT_EQ(Server.Count("AUTHENTICATE"), 0u);
    EXPECT_EQ(R.AllLog().find("pa ss"), std::string::npos) << R.AllLog();
}

// The relay's certificate policy: a certificate that does not name the host as the account
// names it is refused, never ignored, and the error says so; nothing is logged in.
TEST_F(ImapConnection, CertificateForAnotherNameIsRefused) {
    auto O = TlsOptions();
    O.Listen = "127.0.0.1, 127.0.0.2";
    TDovecotImap Server(Folder.Path + "/d", O);
    START(Server);
    rImapAccount A = Account(Server, secTLS);
    A.Host = "127.0.0.2"; // the test certificate names 127.0.0.1, ::1 and localhost
    TImapConnection C(A, FastTiming());
    rRecord R;
    R.Attach(C);
    C.Start();
    ASSERT_TRUE(WaitUntil([&] { return !R.Errors.empty(); })) << R.AllLog();
    EXPECT_NE(R.Errors[0].find("certificate was refused"), std::string::npos) << R.Errors[0];
    EXPECT_EQ(R.Count(EImapState::LoggingIn), 0);
    C.Stop();
}

} // namespace
