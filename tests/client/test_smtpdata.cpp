// The outgoing mail path: notice insertion on message fixtures, and whole SMTP sessions
// through the relay between a scripted e-mail program and a scripted provider, with a stand-in
// service or the real CorvessaService.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <sys/ioctl.h>
#include <unistd.h>

#include <QFile>
#include <QSslConfiguration>
#include <QSslKey>
#include <QSslSocket>

#include "RelayTestPeers.h"
#include "SmtpSink.h"
#include "TestFolder.h"
#include "UdpServiceProcess.h"
#include "client/uMailWiring.h"
#include "mail/uSmtpData.h"
#include "platform/uLocalTls.h"
#include "platform/uOAuth2.h"
#include "platform/uPasswordHash.h"
#include "platform/uTlsSecurity.h"
#include "protocol/uServiceRequests.h"

namespace {

const std::string W = "http://w.example";

// ---------------------------------------------------------------------------------------------
// Notice insertion

struct NoticeCase {
    const char* Name;
    std::string In;
    std::string Out;
    int PhaseAfter;
};

std::string P() {
    return PlainNotice(W);
}
std::string H() {
    return HtmlNotice(W);
}

std::vector<NoticeCase> NoticeCases() {
    const std::string Hd = "From: a@b\r\nTo: c@d\r\nSubject: hi\r\n";
    const std::string Alt = "Content-Type: multipart/alternative; boundary=\"XYZ\"\r\n\r\n"
                            "--XYZ\r\nContent-Type: text/plain\r\n\r\nplain text\r\n";
    const std::string AltHtml = "--XYZ\r\nContent-Type: text/html\r\n\r\n<html><body>hi\r\n";
    const std::string Mixed = "Content-Type: multipart/mixed;\r\n\tboundary=\"B1\"\r\n\r\n"
                              "--B1\r\nContent-Type: text/plain\r\n\r\nsee file\r\n";
    const std::string Attach =
        "--B1\r\nContent-Type: application/pdf\r\n\r\nJVBERi0=\r\n--B1--\r\n";
    return {
        {"SinglePlain", Hd + "Content-Type: text/plain\r\n\r\nHello.\r\n\r\n\r\nBye.\r\n.\r\n",
         Hd + "Content-Type: text/plain\r\n\r\nHello.\r\n\r\n\r\nBye.\r\n" + P() + ".\r\n", 3},
        {"HtmlBeforeBodyEnd",
         Hd + "Content-Type: text/html\r\n\r\n<HTML><body>\r\n<p>x</p>\r\n</body></html>\r\n.\r\n",
         Hd + "Content-Type: text/html\r\n\r\n<HTML><body>\r\n<p>x</p>\r\n" + H() +
             "</body></html>\r\n.\r\n",
         3},
        {"HtmlWithoutBodyTag",
         Hd + "Content-Type: text/html\r\n\r\n<html>\r\n<p>x</p></html>\r\n.\r\n",
         Hd + "Content-Type: text/html\r\n\r\n<html>\r\n<p>x</p>" + H() + "</html>\r\n.\r\n", 3},
        {"Alternative", Hd + Alt + AltHtml + "</body></html>\r\n--XYZ--\r\n.\r\n",
         Hd + Alt + P() + AltHtml + H() + "</body></html>\r\n--XYZ--\r\n.\r\n", 3},
        {"MixedBoundaryOnNextLine", Hd + Mixed + Attach + ".\r\n",
         Hd + Mixed + P() + Attach + ".\r\n", 3},
        // A message that names no type is plain text.
        {"NoContentType", Hd + "\r\nJust text.\r\n.\r\n", Hd + "\r\nJust text.\r\n" + P() + ".\r\n",
         3},
        {"BlockEndsInsideALine", Hd + "Content-Type: text/plain\r\n\r\npart of a li",
         Hd + "Content-Type: text/plain\r\n\r\npart of a li", 2},
        {"LoneLineFeedsBecomeCrLf", "Content-Type: text/plain\n\nA\n.\n",
         "Content-Type: text/plain\r\n\r\nA\r\n" + P() + ".\r\n", 3},
    };
}

class NoticeTest : public ::testing::TestWithParam<NoticeCase> {};

TEST_P(NoticeTest, InsertsTheNoticeInTheRightPlace) {
    int Phase = 2;
    EXPECT_EQ(InsertNotice(GetParam().In, Phase, W), GetParam().Out);
    EXPECT_EQ(Phase, GetParam().PhaseAfter);
}

INSTANTIATE_TEST_SUITE_P(Blocks, NoticeTest, ::testing::ValuesIn(NoticeCases()),
                         [](const auto& I) { return std::string(I.param.Name); });

TEST(NoticeText, ExactLines) {
    const std::string Rule(71, '=');
    EXPECT_EQ(PlainNotice("http://x"), Rule +
                                           "\r\nI Corvessa(tm). You should too. - NO SPAM - "
                                           "GUARANTEED\r\nVisit http://x to get free trial or "
                                           "find out more.\r\n" +
                                           Rule + "\r\n\r\n");
    EXPECT_EQ(HtmlNotice("http://x"),
              "\r\n<BR><HR>\r\nI Corvessa(tm). You should too. - NO SPAM - GUARANTEED<BR>\r\n"
              "Visit <A HREF=\"http://x\">http://x</A> to get Corvessa or find out more.<BR>\r\n"
              "<HR><BR>\r\n");
}

TEST(NoticeText, TheNoticeGoesInOnlyOnce) {
    // A later container in the same block must not start a second scan.
    const std::string In = "Content-Type: text/plain\r\n\r\nA\r\n.\r\n"
                           "Content-Type: multipart/mixed; boundary=Q\r\n"
                           "Content-Type: text/plain\r\n\r\nB\r\n--Q\r\n";
    int Phase = 2;
    const std::string Out = InsertNotice(In, Phase, W);
    EXPECT_EQ(Phase, 3);
    EXPECT_EQ(Out.find(P()), Out.rfind(P()));
}

// ---------------------------------------------------------------------------------------------
// Sessions through the relay

// A provider that speaks enough SMTP: one reply per command line, 354 on DATA, and the
// message kept whole up to its end-of-data line.
class TSmtpProvider : public TScriptedServer {
public:
    struct TState {
        size_t Pos = 0;
        bool InData = false;
        int AuthLeft = 0; // answers still due to the current AUTH
        std::string Message;
    };
    std::map<TConn*, TState> States;
    std::vector<std::string> Messages;
    std::vector<std::string> Commands; // every line outside message content, as it came
    std::string CloseOn;               // a command answered by closing the connection

    TSmtpProvider() {
        Greeting = "220 provider ESMTP\r\n";
        OnData = [this](TConn& C) { Serve(C); };
    }

private:
    void Serve(TConn& C) {
        TState& S = States[&C];
        while (C.Socket) {
            if (S.InData) {
                const auto End = C.Received.find("\r\n.\r\n", S.Pos);
                if (End == std::string::npos) return;
                S.Message = C.Received.substr(S.Pos, End + 5 - S.Pos);
                Messages.push_back(S.Message);
                S.Pos = End + 5;
                S.InData = false;
                C.Socket->write("250 queued\r\n");
                continue;
            }
            const auto Eol = C.Received.find("\r\n", S.Pos);
            if (Eol == std::string::npos) return;
            const std::string Line = C.Received.substr(S.Pos, Eol - S.Pos);
            S.Pos = Eol + 2;
            Commands.push_back(Line);
            // Commands are read whatever their case, as real servers read them.
            std::string Upper = Line;
            for (char& Ch : Upper)
                Ch = char(std::toupper(static_cast<unsigned char>(Ch)));
            const std::string Verb = Upper.substr(0, Upper.find(' '));
            if (S.AuthLeft > 0) {
                C.Socket->write(--S.AuthLeft > 0 ? "334 UGFzc3dvcmQ6\r\n" : "235 2.7.0 ok\r\n");
            } else if (!CloseOn.empty() && Line == CloseOn) {
                C.Socket->disconnectFromHost();
                return;
            } else if (Upper == "DATA") {
                S.InData = true;
                // The end-of-data search starts before the first line's own CR LF.
                S.Pos -= 2;
                C.Socket->write("354 go ahead\r\n");
            } else if (Upper == "QUIT") {
                C.Socket->write("221 bye\r\n");
                C.Socket->disconnectFromHost();
                return;
            } else if (Verb == "EHLO") {
                C.Socket->write("250-provider\r\n250-PIPELINING\r\n250-SIZE 100000\r\n"
                                "250-STARTTLS\r\n250-AUTH PLAIN LOGIN XOAUTH2\r\n"
                                "250 CHUNKING\r\n");
            } else if (Verb == "AUTH") {
                // LOGIN asks for user and password, the others for one answer, unless the
                // answer came with the command.
                const bool Login = Upper.compare(0, 10, "AUTH LOGIN") == 0;
                const bool Initial = Line.find(' ', 5) != std::string::npos;
                S.AuthLeft = (Login ? 2 : 1) - (Initial ? 1 : 0);
                C.Socket->write(S.AuthLeft == 0     ? "235 2.7.0 ok\r\n"
                                : Login && !Initial ? "334 VXNlcm5hbWU6\r\n"
                                : Login             ? "334 UGFzc3dvcmQ6\r\n"
                                                    : "334 \r\n");
            } else {
                C.Socket->write("250 ok\r\n");
            }
        }
    }
};

// The e-mail program: one command, one reply line.
class TSmtpClient : public TTestClient {
public:
    using TTestClient::TTestClient;
    // Sends Text and returns the next reply line (empty when none came or the socket closed).
    std::string Command(const std::string& Text) {
        const size_t From = Received.size();
        Send(Text);
        return NextLine(From);
    }
    std::string NextLine(size_t From) {
        ::WaitFor([&] { return Closed || Received.find("\r\n", From) != std::string::npos; });
        const auto Eol = Received.find("\r\n", From);
        return Eol == std::string::npos ? "" : Received.substr(From, Eol + 2 - From);
    }
};

const std::string Content = "From: me@here\r\nTo: ann@example.com\r\nSubject: test\r\n"
                            "Content-Type: text/plain\r\n\r\nHello Ann.\r\n.\r\n";

class SmtpSessionTest : public ::testing::Test {
protected:
    void SetUp() override {
        EnsureApp();
        unsetenv("CORVESSA_ANSWERS");
        Link.WebAddress = W;
        Link.DisconnectWaitMs = 50;
        Link.CheckServiceConnection = [this] { return Reachable; };
        Link.Authorize = [this](std::string& Head) {
            ++Authorizations;
            if (AuthFails)
                throw Exception(
                    "Server Not responding to Authorization Request\r\nServer Unavailable");
            Head = AuthHead;
        };
        Link.RequestStamp = [this](const std::string& Code, const std::string& Rcpts,
                                   std::string& Reply) {
            StampRequests.push_back(Code + ":" + Rcpts);
            if (StampFails) throw Exception("No response to Stamp Request\r\nServer Unavailable");
            Reply = StampReply;
        };
        Link.SetTransmitPacing = [this](int N) { Pacing = N; };
        Link.GetNoConnectionNoticeShown = [this] { return NoticeShown; };
        Link.SetNoConnectionNoticeShown = [this](bool V) { NoticeShown = V; };
        Link.AddToWhitelist = [this](const std::string& A) { Whitelisted.push_back(A); };
        Link.ShowNoInternet = [this] { ++NoInternet; };
        Link.AppendToOutgoing = [this] { return Append; };
        Link.ShowDiagnostic = [this](const std::string& T) { Diag.push_back(T); };
        BindSmtpQuestions(Link); // the client's dialogs, answered from CORVESSA_ANSWERS
        SetRelayExceptionHandler([this](const std::exception& E) { ErrorLog.push_back(E.what()); });
        rSmtpAccount A;
        A.Host = "127.0.0.1";
        A.RemotePort = Provider.Port();
        Listener = OpenSmtpRelay(A, Link);
    }
    void TearDown() override {
        Listener.reset();
        SetRelayExceptionHandler(nullptr);
        unsetenv("CORVESSA_ANSWERS");
    }

    // HELO, the recipients, DATA; returns the reply to DATA.
    std::string Envelope(TSmtpClient& C, const std::vector<std::string>& Rcpts) {
        if (!C.WaitFor("220 provider ESMTP\r\n")) return "no greeting";
        EXPECT_EQ(C.Command("HELO me\r\n"), "250 ok\r\n");
        EXPECT_EQ(C.Command("MAIL FROM:<me@here>\r\n"), "250 ok\r\n");
        for (const auto& R : Rcpts)
            EXPECT_EQ(C.Command("RCPT TO:" + R + "\r\n"), "250 ok\r\n");
        return C.Command("DATA\r\n");
    }

    TAppHolder App;
    TSmtpProvider Provider;
    TSmtpLink Link;
    std::unique_ptr<TBBSocket> Listener;
    bool Reachable = true, AuthFails = false, StampFails = false, Append = true,
         NoticeShown = false;
    std::string AuthHead = "AC123,0";
    std::string StampReply = "x-CORVESSA: tok123:stamp.host";
    int Authorizations = 0, Pacing = -1, NoInternet = 0;
    std::vector<std::string> StampRequests, Whitelisted, Diag, ErrorLog;
};

} // namespace

TEST_F(SmtpSessionTest, StampsTheFirstBlockWhitelistsRecipientsAndAddsTheNotice) {
    AuthHead = "AC123,7";
    TSmtpClient C(Listener->ServerPort());
    EXPECT_EQ(Envelope(C, {"<Ann@Example.com> NOTIFY=NEVER", " bob@x.org"}), "354 go ahead\r\n");
    EXPECT_EQ(C.Command(Content), "250 queued\r\n");
    EXPECT_EQ(C.Command("QUIT\r\n"), "221 bye\r\n");
    ASSERT_EQ(Provider.Messages.size(), 1u);
    const std::string Expected =
        "\r\nx-CORVESSA: tok123:stamp.host\r\nFrom: me@here\r\nTo: ann@example.com\r\n"
        "Subject: test\r\nContent-Type: text/plain\r\n\r\nHello Ann.\r\n" +
        P() + ".\r\n";
    EXPECT_EQ(Provider.Messages[0], Expected);
    EXPECT_EQ(StampRequests, std::vector<std::string>{"AC123:Ann@Example.com,bob@x.org"});
    EXPECT_EQ(Whitelisted, (std::vector<std::string>{"Ann@Example.com", "bob@x.org"}));
    EXPECT_EQ(Pacing, 7);
    EXPECT_TRUE(ErrorLog.empty());
    EXPECT_NE(std::find(Diag.begin(), Diag.end(), "HostConnect"), Diag.end());
}

TEST_F(SmtpSessionTest, WithoutAppendOnlyTheStampIsAddedAndEveryMessageIsStamped) {
    Append = false;
    TSmtpClient C(Listener->ServerPort());
    EXPECT_EQ(Envelope(C, {"<ann@example.com>"}), "354 go ahead\r\n");
    EXPECT_EQ(C.Command(Content), "250 queued\r\n");
    // The next message of the same session is a new one, with its own recipients.
    EXPECT_EQ(C.Command("MAIL FROM:<me@here>\r\n"), "250 ok\r\n");
    EXPECT_EQ(C.Command("RCPT TO:<zed@example.com>\r\n"), "250 ok\r\n");
    EXPECT_EQ(C.Command("DATA\r\n"), "354 go ahead\r\n");
    EXPECT_EQ(C.Command(Content), "250 queued\r\n");
    // So is one after RSET: the recipients before it are forgotten.
    EXPECT_EQ(C.Command("MAIL FROM:<me@here>\r\n"), "250 ok\r\n");
    EXPECT_EQ(C.Command("RCPT TO:<gone@example.com>\r\n"), "250 ok\r\n");
    EXPECT_EQ(C.Command("RSET\r\n"), "250 ok\r\n");
    EXPECT_EQ(C.Command("MAIL FROM:<me@here>\r\n"), "250 ok\r\n");
    EXPECT_EQ(C.Command("RCPT TO:<kim@example.com>\r\n"), "250 ok\r\n");
    EXPECT_EQ(C.Command("DATA\r\n"), "354 go ahead\r\n");
    EXPECT_EQ(C.Command(Content), "250 queued\r\n");
    ASSERT_EQ(Provider.Messages.size(), 3u);
    for (const auto& M : Provider.Messages)
        EXPECT_EQ(M, "\r\nx-CORVESSA: tok123:stamp.host\r\n" + Content);
    EXPECT_EQ(StampRequests,
              (std::vector<std::string>{"AC123:ann@example.com", "AC123:zed@example.com",
                                        "AC123:kim@example.com"}));
    EXPECT_EQ(Whitelisted, (std::vector<std::string>{"ann@example.com", "zed@example.com",
                                                     "gone@example.com", "kim@example.com"}));
}

TEST_F(SmtpSessionTest, ServiceUnreachableRefusesTheSessionAndTellsTheUserOnce) {
    Reachable = false;
    testing::internal::CaptureStderr();
    for (int I = 0; I < 2; ++I) {
        TSmtpClient C(Listener->ServerPort());
        ASSERT_TRUE(::WaitFor([&] { return C.Closed; }));
        EXPECT_NE(C.Received.find("550 Fennick Client Disconnected\r\n"), std::string::npos);
    }
    const std::string Err = testing::internal::GetCapturedStderr();
    const std::string Msg =
        "Internet Connection to Corvessa Server not currently available. This "
        "is probably temporary.\\nCheck your internet connection then try again.";
    ASSERT_NE(Err.find(Msg), std::string::npos) << Err;
    EXPECT_EQ(Err.find(Msg), Err.rfind(Msg));
    EXPECT_EQ(NoInternet, 2);
    EXPECT_TRUE(NoticeShown);
    EXPECT_EQ(Authorizations, 0);
}

TEST_F(SmtpSessionTest, AuthorizationFailureAnswers) {
    AuthFails = true;
    {
        setenv("CORVESSA_ANSWERS", "Bypass Corvessa?=DON'T STAMP", 1);
        testing::internal::CaptureStderr();
        TSmtpClient C(Listener->ServerPort());
        EXPECT_EQ(Envelope(C, {"<ann@example.com>"}), "354 go ahead\r\n");
        EXPECT_EQ(C.Command(Content), "250 queued\r\n");
        const std::string Err = testing::internal::GetCapturedStderr();
        EXPECT_NE(Err.find("dialog: Bypass Corvessa? | Unable to contact the Corvessa Server to "
                           "stamp your outgoing mail. The server may be busy or not working. | "
                           "DON'T STAMP"),
                  std::string::npos)
            << Err;
        ASSERT_EQ(Provider.Messages.size(), 1u);
        EXPECT_EQ(Provider.Messages[0], "\r\n" + Content); // neither stamp nor notice
        EXPECT_TRUE(StampRequests.empty());
    }
    {
        setenv("CORVESSA_ANSWERS", "Bypass Corvessa?=TRY LATER", 1);
        TSmtpClient C(Listener->ServerPort());
        ASSERT_TRUE(::WaitFor([&] { return C.Closed; }));
        EXPECT_EQ(C.Received,
                  "Server Not responding to Authorization Request\r\nServer Unavailable");
    }
}

TEST_F(SmtpSessionTest, MissingOrMalformedAuthorizationGoesToTheErrorLog) {
    struct Case {
        std::string Head, Logged, Code;
    };
    for (const Case& K : {Case{"", "No Authorization Received", ""},
                          Case{"AC9", "'' is not a valid integer value", ""},
                          Case{"AC9,x", "'x' is not a valid integer value", ""}}) {
        AuthHead = K.Head;
        ErrorLog.clear();
        StampRequests.clear();
        TSmtpClient C(Listener->ServerPort());
        EXPECT_EQ(Envelope(C, {"<ann@example.com>"}), "354 go ahead\r\n");
        EXPECT_EQ(C.Command(Content), "250 queued\r\n");
        EXPECT_EQ(ErrorLog, std::vector<std::string>{K.Logged});
        // The session goes on: the stamp is asked for without a code.
        EXPECT_EQ(StampRequests, std::vector<std::string>{K.Code + ":ann@example.com"});
    }
}

TEST_F(SmtpSessionTest, StampFailureDialogs) {
    struct Case {
        bool Throws;
        std::string Reply, Answer, TextPart;
        bool Sent;
    };
    const std::string Server = "The Corvessa Internet Server that generates Stamps is not "
                               "responding. It may be busy or not working.";
    int Round = 0;
    const std::string Rcpts = "Corvessa accepts a maximum number of recipients for each "
                              "message. This inludes CC: and BCC: addresses.";
    for (const Case& K :
         {Case{true, "", "Send Now Without Stamp",
               "No response to Stamp Request\\nServer "
               "Unavailable\\n" +
                   Server,
               true},
          Case{false, "550 Too many recipients", "Send Now Without Stamp",
               "550 Too many recipients\\n" + Rcpts, true},
          Case{false, "garbage", "Quit and Send Later", "garbage\\n" + Server, false},
          Case{false, "550 Too many recipients", "", "550 Too many recipients\\n" + Rcpts,
               false}}) {
        StampFails = K.Throws;
        StampReply = K.Reply;
        Provider.Messages.clear();
        // A changed value is read afresh, so each case gets its own.
        const std::string Answers = "Case=" + std::to_string(++Round) +
                                    (K.Answer.empty() ? "" : "\nFailure Issuing Stamp=" + K.Answer);
        setenv("CORVESSA_ANSWERS", Answers.c_str(), 1);
        testing::internal::CaptureStderr();
        TSmtpClient C(Listener->ServerPort());
        EXPECT_EQ(Envelope(C, {"<ann@example.com>"}), "354 go ahead\r\n");
        const std::string Reply = C.Command(Content);
        const std::string Err = testing::internal::GetCapturedStderr();
        EXPECT_NE(Err.find("dialog: Failure Issuing Stamp | " + K.TextPart), std::string::npos)
            << Err;
        EXPECT_NE(Err.find(K.Answer.empty() ? "| Quit and Send Later" : "| " + K.Answer),
                  std::string::npos)
            << Err;
        if (K.Sent) {
            EXPECT_EQ(Reply, "250 queued\r\n");
            ASSERT_EQ(Provider.Messages.size(), 1u);
            EXPECT_EQ(Provider.Messages[0], "\r\n" + Content); // unchanged, no notice
        } else {
            // The default answer is "Quit and Send Later" as well.
            EXPECT_EQ(Reply, "550 Fennick Client Disconnected\r\n");
            EXPECT_TRUE(::WaitFor([&] { return C.Closed; }));
            EXPECT_TRUE(Provider.Messages.empty());
        }
    }
}

TEST_F(SmtpSessionTest, ConcurrentSessionsKeepTheirOwnRecipients) {
    TSmtpClient A(Listener->ServerPort()), B(Listener->ServerPort());
    ASSERT_TRUE(A.WaitFor("220 provider ESMTP\r\n"));
    ASSERT_TRUE(B.WaitFor("220 provider ESMTP\r\n"));
    EXPECT_EQ(A.Command("RCPT TO:<a1@x>\r\n"), "250 ok\r\n");
    EXPECT_EQ(B.Command("RCPT TO:<b1@x>\r\n"), "250 ok\r\n");
    EXPECT_EQ(A.Command("RCPT TO:<a2@x>\r\n"), "250 ok\r\n");
    EXPECT_EQ(B.Command("DATA\r\n"), "354 go ahead\r\n");
    EXPECT_EQ(A.Command("DATA\r\n"), "354 go ahead\r\n");
    EXPECT_EQ(A.Command(Content), "250 queued\r\n");
    EXPECT_EQ(B.Command(Content), "250 queued\r\n");
    EXPECT_EQ(StampRequests, (std::vector<std::string>{"AC123:a1@x,a2@x", "AC123:b1@x"}));
}

TEST_F(SmtpSessionTest, EveryRecipientOfAGroupInOneWriteIsCountedAndStamped) {
    TSmtpClient C(Listener->ServerPort());
    ASSERT_TRUE(C.WaitFor("220 provider ESMTP\r\n"));
    std::string Group = "MAIL FROM:<me@here>\r\n";
    std::vector<std::string> Want;
    for (int I = 0; I < 100; ++I) {
        Want.push_back("r" + std::to_string(I) + "@example.com");
        Group += "RCPT TO:<" + Want.back() + ">\r\n";
    }
    C.Send(Group + "DATA\r\n");
    ASSERT_TRUE(C.WaitFor("354 go ahead\r\n"));
    EXPECT_EQ(C.Command(Content), "250 queued\r\n");
    EXPECT_EQ(Whitelisted, Want);
    std::string All;
    for (const auto& W : Want)
        All += (All.empty() ? "" : ",") + W;
    EXPECT_EQ(StampRequests, std::vector<std::string>{"AC123:" + All});
    ASSERT_EQ(Provider.Messages.size(), 1u);
    EXPECT_EQ(Provider.Messages[0].rfind("\r\nx-CORVESSA: tok123:stamp.host\r\n", 0), 0u);
}

TEST_F(SmtpSessionTest, TheEhloReplyOffersNeitherTlsNorGroupsNorChunks) {
    TSmtpClient C(Listener->ServerPort());
    ASSERT_TRUE(C.WaitFor("220 provider ESMTP\r\n"));
    C.Send("EHLO me\r\n");
    ASSERT_TRUE(C.WaitFor("250 AUTH PLAIN LOGIN XOAUTH2\r\n"));
    EXPECT_EQ(C.Received, "220 provider ESMTP\r\n250-provider\r\n250-SIZE 100000\r\n"
                          "250 AUTH PLAIN LOGIN XOAUTH2\r\n");
    // Asked for anyway: refused here, never seen by the provider.
    EXPECT_EQ(C.Command("STARTTLS\r\n"), "454 4.7.0 TLS not available\r\n");
    EXPECT_EQ(C.Command("starttls\r\n"), "454 4.7.0 TLS not available\r\n");
    EXPECT_EQ(C.Command("BDAT 10 LAST\r\n"), "502 5.5.1 BDAT not available\r\n");
    EXPECT_EQ(C.Command("NOOP\r\n"), "250 ok\r\n");
    EXPECT_EQ(Provider.Commands, (std::vector<std::string>{"EHLO me", "NOOP"}));
}

TEST_F(SmtpSessionTest, SocketErrorsGoToTheDiagnosticDisplay) {
    const quint16 Dead = RefusingPort();
    rSmtpAccount A;
    A.Host = "127.0.0.1";
    A.RemotePort = Dead;
    auto Second = OpenSmtpRelay(A, Link);
    TSmtpClient C(Second->ServerPort());
    const std::string Want =
        "SOCKET ERROR " + std::to_string(int(QAbstractSocket::ConnectionRefusedError));
    EXPECT_TRUE(::WaitFor([&] { return std::find(Diag.begin(), Diag.end(), Want) != Diag.end(); }));
    // The e-mail program hears why before the connection closes.
    ASSERT_TRUE(::WaitFor([&] { return C.Closed; }));
    EXPECT_EQ(C.Received.rfind(
                  "421 4.4.2 The provider's server 127.0.0.1:" + std::to_string(Dead) + ": ", 0),
              0u)
        << C.Received;
    EXPECT_EQ(C.Received.find("\r\n"), C.Received.size() - 2);
}

TEST_F(SmtpSessionTest, AProviderThatHangsUpIsReportedButAGoodbyeIsNot) {
    Provider.CloseOn = "NOOP";
    {
        TSmtpClient C(Listener->ServerPort());
        ASSERT_TRUE(C.WaitFor("220 provider ESMTP\r\n"));
        EXPECT_EQ(C.Command("NOOP\r\n"),
                  "421 4.4.2 The provider's server closed the connection\r\n");
        EXPECT_TRUE(::WaitFor([&] { return C.Closed; }));
    }
    TSmtpClient C(Listener->ServerPort());
    ASSERT_TRUE(C.WaitFor("220 provider ESMTP\r\n"));
    EXPECT_EQ(C.Command("QUIT\r\n"), "221 bye\r\n");
    ASSERT_TRUE(::WaitFor([&] { return C.Closed; }));
    EXPECT_EQ(C.Received, "220 provider ESMTP\r\n221 bye\r\n");
}

// The same session with the real service issuing authorization and stamp.
class TLink : public TServiceClientLink {
public:
    std::string ServiceHost() const override { return "127.0.0.1"; }
    std::string AccountAddress() const override { return "me@here"; }
    void ServiceConnectionChanged(bool) override {}
};

// A real CorvessaService in a fresh program folder, the client's requests to it bound to Link.
struct TRealService {
    explicit TRealService(TSmtpLink& Link)
        : Service(ServiceFolder(Home), {"--stamp-host", "127.0.0.1"}), Requests(L) {
        rServiceSettings S;
        S.AuthPort = Service.AuthPort();
        S.ForewardPort = Service.ForewardPort();
        S.VerifyPort = Service.VerifyPort();
        S.TrustPort = Service.TrustPort();
        S.DefaultServiceHost = "127.0.0.1";
        S.TrustFileName = Home.File("Trust.FN");
        Requests.CreateServiceSockets(S);
        BindServiceRequests(Link, Requests);
    }
    static std::string ServiceFolder(const TTestFolder& Home) {
        std::filesystem::create_directories(Home.Path + "/service");
        return Home.Path + "/service";
    }
    TTestFolder Home;
    UdpServiceProcess Service;
    TLink L;
    TServiceRequests Requests;
};

TEST_F(SmtpSessionTest, RealServiceStampsTheMessage) {
    if (access(UdpServiceProcess::ServiceBinary().c_str(), X_OK) != 0)
        GTEST_SKIP() << "CorvessaService not built";
    TRealService Real(Link);
    TServiceRequests& Requests = Real.Requests;
    TSmtpClient C(Listener->ServerPort());
    // The stamp is good for its recipients: the account of the link is one of them.
    EXPECT_EQ(Envelope(C, {"<ann@example.com>", "<me@here>"}), "354 go ahead\r\n");
    EXPECT_EQ(C.Command(Content), "250 queued\r\n");
    ASSERT_EQ(Provider.Messages.size(), 1u);
    const std::string& M = Provider.Messages[0];
    EXPECT_EQ(M.rfind("\r\nx-CORVESSA: ", 0), 0u) << M;
    EXPECT_NE(M.find("\r\nFrom: me@here\r\n"), std::string::npos);
    EXPECT_NE(M.find(P() + ".\r\n"), std::string::npos);
    // A stamp the service issued validates there.
    const std::string Line = M.substr(2, M.find("\r\n", 2) - 2);
    const std::string Stamp = Line.substr(std::string("x-CORVESSA: ").size());
    std::string Reply;
    Requests.ValidateStamp(Stamp, Reply);
    EXPECT_TRUE(Reply == "OK" || Reply == "CS") << Reply << " for " << Stamp;
}

// ---------------------------------------------------------------------------------------------
// Hostile and unusual mail programs

TEST_F(SmtpSessionTest, AnUnfinishedLineCannotEndTheMessageOrSmuggleACommand) {
    TSmtpClient C(Listener->ServerPort());
    EXPECT_EQ(Envelope(C, {"<ann@example.com>"}), "354 go ahead\r\n");
    const std::string Head = "From: me@here\r\nContent-Type: text/plain\r\n\r\nfirst line\r\n";
    C.Send(Head + ".");
    // The first write has reached the provider, all but its unfinished line.
    ASSERT_TRUE(::WaitFor(
        [&] { return Provider.Conn(0).Received.find("first line\r\n") != std::string::npos; }));
    EXPECT_EQ(Provider.Conn(0).Received.find("first line\r\n."), std::string::npos);
    const std::string Rest = ".hidden line\r\nRCPT TO:<smuggled@evil.example>\r\n";
    EXPECT_EQ(C.Command(Rest + "last\r\n.\r\n"), "250 queued\r\n");
    ASSERT_EQ(Provider.Messages.size(), 1u);
    EXPECT_EQ(Provider.Messages[0], "\r\nx-CORVESSA: tok123:stamp.host\r\n" + Head + "." + Rest +
                                        "last\r\n" + P() + ".\r\n");
    EXPECT_EQ(Whitelisted, std::vector<std::string>{"ann@example.com"});
    for (const auto& Cmd : Provider.Commands)
        EXPECT_EQ(Cmd.find("smuggled"), std::string::npos) << Cmd;
}

TEST_F(SmtpSessionTest, AControlCharacterInARecipientGets501AndGoesNowhere) {
    TSmtpClient C(Listener->ServerPort());
    ASSERT_TRUE(C.WaitFor("220 provider ESMTP\r\n"));
    for (const std::string& Sep :
         std::vector<std::string>{"\r", "\n", std::string(1, '\0'), "\x01", "\x7f"}) {
        SCOPED_TRACE(int(Sep[0]));
        EXPECT_EQ(C.Command("RCPT TO:<spammer1@evil.example" + Sep + "spammer2@evil.example>\r\n"),
                  "501 5.1.3 Bad recipient address syntax\r\n");
    }
    // A bare line break in any other command could be read as two commands by the provider.
    EXPECT_EQ(C.Command("NOOP\nRCPT TO:<spammer3@evil.example>\r\n"),
              "501 5.5.2 Syntax error: bare CR or LF\r\n");
    EXPECT_EQ(C.Command("RCPT TO:<ann@example.com>\r\n"), "250 ok\r\n");
    EXPECT_TRUE(Whitelisted == std::vector<std::string>{"ann@example.com"});
    EXPECT_EQ(Provider.Commands, std::vector<std::string>{"RCPT TO:<ann@example.com>"});
}

TEST_F(SmtpSessionTest, CommandsAreRecognisedWhateverTheirCase) {
    TSmtpClient C(Listener->ServerPort());
    ASSERT_TRUE(C.WaitFor("220 provider ESMTP\r\n"));
    EXPECT_EQ(C.Command("ehlo me\r\n"), "250-provider\r\n");
    ASSERT_TRUE(C.WaitFor("250 AUTH PLAIN LOGIN XOAUTH2\r\n"));
    EXPECT_EQ(C.Received.find("STARTTLS"), std::string::npos);
    EXPECT_EQ(C.Command("mail from:<me@here>\r\n"), "250 ok\r\n");
    EXPECT_EQ(C.Command("rcpt to:<gone@example.com>\r\n"), "250 ok\r\n");
    EXPECT_EQ(C.Command("rset\r\n"), "250 ok\r\n");
    EXPECT_EQ(C.Command("Rcpt To:<ann@example.com>\r\n"), "250 ok\r\n");
    EXPECT_EQ(C.Command("data\r\n"), "354 go ahead\r\n");
    EXPECT_EQ(C.Command(Content), "250 queued\r\n");
    EXPECT_EQ(C.Command("StartTLS\r\n"), "454 4.7.0 TLS not available\r\n");
    EXPECT_EQ(StampRequests, std::vector<std::string>{"AC123:ann@example.com"});
    ASSERT_EQ(Provider.Messages.size(), 1u);
    EXPECT_EQ(Provider.Messages[0].rfind("\r\nx-CORVESSA: ", 0), 0u);
}

TEST_F(SmtpSessionTest, EveryStepOfAuthIsMaskedInTheDiagnosticDisplay) {
    struct Case {
        std::vector<std::string> Lines; // the command, then the answers to each 334
        std::vector<std::string> Secrets;
    };
    const Case Cases[] = {
        {{"AUTH LOGIN", "YWxpY2U=", "c2VjcmV0"}, {"YWxpY2U=", "c2VjcmV0"}},
        {{"AUTH LOGIN YWxpY2U=", "c2VjcmV0"}, {"YWxpY2U=", "c2VjcmV0"}},
        {{"auth plain", "AGFsaWNlAHNlY3JldA=="}, {"AGFsaWNlAHNlY3JldA=="}},
        {{"AUTH PLAIN AGFsaWNlAHNlY3JldA=="}, {"AGFsaWNlAHNlY3JldA=="}},
        {{"AUTH XOAUTH2", "dXNlcj1hbGljZQFhdXRoPUJlYXJlciB0b2sBAQ=="},
         {"dXNlcj1hbGljZQFhdXRoPUJlYXJlciB0b2sBAQ=="}},
    };
    for (const Case& K : Cases) {
        SCOPED_TRACE(K.Lines[0]);
        Diag.clear();
        TSmtpClient C(Listener->ServerPort());
        ASSERT_TRUE(C.WaitFor("220 provider ESMTP\r\n"));
        for (size_t I = 0; I < K.Lines.size(); ++I) {
            const std::string R = C.Command(K.Lines[I] + "\r\n");
            EXPECT_EQ(R.substr(0, 3), I + 1 == K.Lines.size() ? "235" : "334") << R;
        }
        // After the login, commands are shown again.
        EXPECT_EQ(C.Command("NOOP\r\n"), "250 ok\r\n");
        std::string Shown;
        for (const auto& D : Diag)
            Shown += D + "|";
        for (const auto& S : K.Secrets)
            EXPECT_EQ(Shown.find(S), std::string::npos) << Shown;
        EXPECT_NE(Shown.find("****"), std::string::npos) << Shown;
        EXPECT_NE(Shown.find("NOOP"), std::string::npos) << Shown;
    }
}

// The same message cut into two writes at every place arrives the same.
TEST(SmtpStream, WriteBoundariesDoNotChangeWhatTheProviderGets) {
    EnsureApp();
    TSmtpLink Link;
    Link.WebAddress = W;
    Link.AppendToOutgoing = [] { return true; };
    Link.RequestStamp = [](const std::string&, const std::string&, std::string& Reply) {
        Reply = "x-CORVESSA: tok";
    };
    std::vector<std::string> Whitelisted;
    Link.AddToWhitelist = [&](const std::string& A) { Whitelisted.push_back(A); };
    const std::string Message = "From: me@here\r\nSubject: cut\r\n\r\nfirst\r\n..dotted\r\n"
                                "bare\n.\nRCPT TO:<x@evil.example>\r\n.\r\n";
    const std::string Commands = "RCPT TO:<ann@example.com>\r\nDATA\r\n";
    const std::string Want = "x-CORVESSA: tok\r\nFrom: me@here\r\nSubject: cut\r\n\r\nfirst\r\n"
                             "..dotted\r\nbare\r\n..\r\nRCPT TO:<x@evil.example>\r\n" +
                             P() + ".\r\n";
    for (size_t Cut = 0; Cut <= Message.size(); ++Cut) {
        SCOPED_TRACE(Cut);
        Whitelisted.clear();
        TSmtpData D(nullptr, &Link);
        std::string Reply = "220 hi\r\n";
        bool Fwd = true;
        D.ServerData(Reply, Fwd);
        EXPECT_EQ(D.ProcessOutgoing(Commands), Commands);
        for (std::string R : {"250 ok\r\n", "354 go\r\n"})
            D.ServerData(R, Fwd);
        std::string Out = D.ProcessOutgoing(Message.substr(0, Cut));
        Out += D.ProcessOutgoing(Message.substr(Cut));
        EXPECT_EQ(Out, Want);
        EXPECT_EQ(Whitelisted, std::vector<std::string>{"ann@example.com"});
        // After the end of the data, commands again.
        EXPECT_EQ(D.ProcessOutgoing("RSET\r\n"), "RSET\r\n");
    }
}

TEST_F(SmtpSessionTest, RealServiceStampsEveryMessageOfASession) {
    if (access(UdpServiceProcess::ServiceBinary().c_str(), X_OK) != 0)
        GTEST_SKIP() << "CorvessaService not built";
    TRealService Real(Link);
    TServiceRequests& Requests = Real.Requests;
    TSmtpClient C(Listener->ServerPort());
    // Each stamp is good for its own message's recipients: the link's account is among them.
    EXPECT_EQ(Envelope(C, {"<ann@example.com>", "<me@here>"}), "354 go ahead\r\n");
    EXPECT_EQ(C.Command(Content), "250 queued\r\n");
    EXPECT_EQ(C.Command("MAIL FROM:<me@here>\r\n"), "250 ok\r\n");
    EXPECT_EQ(C.Command("RCPT TO:<bob@example.com>\r\n"), "250 ok\r\n");
    EXPECT_EQ(C.Command("RCPT TO:<me@here>\r\n"), "250 ok\r\n");
    EXPECT_EQ(C.Command("DATA\r\n"), "354 go ahead\r\n");
    EXPECT_EQ(C.Command(Content), "250 queued\r\n");
    ASSERT_EQ(Provider.Messages.size(), 2u);
    for (const auto& M : Provider.Messages) {
        ASSERT_EQ(M.rfind("\r\nx-CORVESSA: ", 0), 0u) << M;
        const std::string Line = M.substr(2, M.find("\r\n", 2) - 2);
        std::string Reply;
        Requests.ValidateStamp(Line.substr(std::string("x-CORVESSA: ").size()), Reply);
        EXPECT_TRUE(Reply == "OK" || Reply == "CS") << Reply << " for " << Line;
    }
}

// ---------------------------------------------------------------------------------------------
// Mail programs that do not wait: commands before the provider's greeting, whole sessions in
// one write, commands cut anywhere

namespace {

// The provider's certificate: the client's own local CA serves as the test CA, its server
// certificate names 127.0.0.1. Made once per test program, as the relay reads the extra CA
// file once.
const rLocalTls& ProviderTls() {
    static TTempFolder Folder("corvessa-smtp-tls");
    static const rLocalTls Tls = [] {
        const rLocalTls T = EnsureLocalTls(Folder.Path);
        ::setenv("CORVESSA_CA_FILE", T.CaCertFile.c_str(), 1);
        return T;
    }();
    return Tls;
}

// The provider's TLS in front of the scripted provider: TLS from the first byte, or a plain
// greeting (sent when the test says so) and STARTTLS first. Once TLS stands, what either side
// sends goes on to the other.
class TTlsFront : public QTcpServer {
public:
    TTlsFront(quint16 Back, TSecurity Security) : FBack(Back), FSecurity(Security) {
        const rLocalTls& Tls = ProviderTls();
        QFile Cert(QString::fromStdString(Tls.ServerCertFile));
        QFile Key(QString::fromStdString(Tls.ServerKeyFile));
        Cert.open(QIODevice::ReadOnly);
        Key.open(QIODevice::ReadOnly);
        FConfig = QSslConfiguration::defaultConfiguration();
        FConfig.setLocalCertificate(QSslCertificate(&Cert, QSsl::Pem));
        FConfig.setPrivateKey(QSslKey(&Key, QSsl::Ec, QSsl::Pem));
        FConfig.setPeerVerifyMode(QSslSocket::VerifyNone);
        listen(QHostAddress::LocalHost, 0);
    }
    // STARTTLS: the plain greeting the relay waits for.
    void Greet() { FNear->write("220 provider ESMTP\r\n"); }
    bool Accepted() const { return FNear != nullptr; }

protected:
    void incomingConnection(qintptr Handle) override {
        FNear = new QSslSocket(this);
        FNear->setSocketDescriptor(Handle);
        FNear->setSslConfiguration(FConfig);
        FFar = new QTcpSocket(this);
        FFar->connectToHost(QHostAddress::LocalHost, FBack);
        QObject::connect(FNear, &QSslSocket::encrypted, this, [this] { Pass(); });
        QObject::connect(FNear, &QSslSocket::readyRead, this, [this] {
            if (FNear->isEncrypted()) return Pass();
            // The plain part of STARTTLS: the relay's EHLO and its request.
            FPlain += FNear->readAll().toStdString();
            for (size_t E; (E = FPlain.find("\r\n")) != std::string::npos;) {
                const std::string Line = FPlain.substr(0, E);
                FPlain.erase(0, E + 2);
                if (Line.rfind("EHLO", 0) == 0) {
                    FNear->write("250-front\r\n250 STARTTLS\r\n");
                } else if (Line == "STARTTLS") {
                    FNear->write("220 2.0.0 go ahead\r\n");
                    FNear->startServerEncryption();
                }
            }
        });
        QObject::connect(FFar, &QTcpSocket::readyRead, this, [this] { Pass(); });
        QObject::connect(FFar, &QTcpSocket::disconnected, this, [this] {
            Pass();
            FNear->disconnectFromHost();
        });
        if (FSecurity == secTLS) FNear->startServerEncryption();
    }

private:
    void Pass() {
        if (!FNear->isEncrypted()) return;
        if (FNear->bytesAvailable() > 0) FFar->write(FNear->readAll());
        if (FFar->bytesAvailable() > 0) FNear->write(FFar->readAll());
    }
    quint16 FBack;
    TSecurity FSecurity;
    QSslConfiguration FConfig;
    QSslSocket* FNear = nullptr;
    QTcpSocket* FFar = nullptr;
    std::string FPlain;
};

// Whether the relay has read everything the mail program wrote: nothing of it waits in the
// mail program's socket, in the kernel, or in the relay's own socket.
bool TakenUp(TTestClient& C, TBBSocket& Listener) {
    if (C.Socket.bytesToWrite() > 0) return false;
    const auto Pairs = Listener.Pairs();
    if (Pairs.size() != 1) return false;
    QTcpSocket* S = Pairs[0]->ClientSocket();
    int Queued = 0;
    if (::ioctl(int(S->socketDescriptor()), FIONREAD, &Queued) != 0) return false;
    return Queued == 0 && S->bytesAvailable() == 0;
}

} // namespace

// A mail program that says EHLO as soon as it is connected, before the provider's greeting
// has come: nothing of it may reach the provider before its greeting (a provider may take
// such a client for a spam robot, and the relay may not even be connected yet), and every
// command is answered in order, whether the mail program then waits for each reply or sent
// the whole session in that first write. So too behind TLS from the first byte and behind
// STARTTLS, where the relay holds the mail program's bytes until TLS stands.
TEST_F(SmtpSessionTest, AMailProgramThatSpeaksBeforeTheGreetingIsAnsweredInOrder) {
    const std::string Ehlo = "EHLO me\r\n";
    const std::vector<std::string> Rest = {"MAIL FROM:<me@here>\r\n",
                                           "RCPT TO:<ann@example.com>\r\n",
                                           "RCPT TO:<bob@example.com>\r\n",
                                           "DATA\r\n",
                                           Content,
                                           "QUIT\r\n"};
    const std::string Want = "220 provider ESMTP\r\n250-provider\r\n250-SIZE 100000\r\n"
                             "250 AUTH PLAIN LOGIN XOAUTH2\r\n250 ok\r\n250 ok\r\n250 ok\r\n"
                             "354 go ahead\r\n250 queued\r\n221 bye\r\n";
    const std::vector<std::string> WantCommands = {"EHLO me",
                                                   "MAIL FROM:<me@here>",
                                                   "RCPT TO:<ann@example.com>",
                                                   "RCPT TO:<bob@example.com>",
                                                   "DATA",
                                                   "QUIT"};
    const std::string WantMessage =
        "\r\nx-CORVESSA: tok123:stamp.host\r\nFrom: me@here\r\nTo: ann@example.com\r\n"
        "Subject: test\r\nContent-Type: text/plain\r\n\r\nHello Ann.\r\n" +
        P() + ".\r\n";
    Provider.Greeting.clear(); // each greeting comes when the test says so
    for (const TSecurity Security : {secNone, secTLS, secSTARTTLS}) {
        for (const bool OneWrite : {false, true}) {
            SCOPED_TRACE(SecurityName(Security) + (OneWrite ? " in one write" : " step by step"));
            Provider.Commands.clear();
            Provider.Messages.clear();
            Whitelisted.clear();
            StampRequests.clear();
            Diag.clear();
            const size_t Index = Provider.Count();
            std::unique_ptr<TTlsFront> Front;
            if (Security != secNone) Front = std::make_unique<TTlsFront>(Provider.Port(), Security);
            rSmtpAccount A;
            A.Host = "127.0.0.1";
            A.RemotePort = Front ? Front->serverPort() : Provider.Port();
            A.Security = Security;
            auto Relay = OpenSmtpRelay(A, Link);
            TSmtpClient C(Relay->ServerPort());
            ASSERT_TRUE(C.WaitConnected());
            std::string First = Ehlo;
            if (OneWrite)
                for (const auto& R : Rest)
                    First += R;
            C.Send(First);
            if (Security == secSTARTTLS) {
                // The relay holds the write until TLS stands, which needs the greeting.
                ASSERT_TRUE(::WaitFor([&] {
                    return C.Socket.bytesToWrite() == 0 && Relay->Pairs().size() == 1 &&
                           Front->Accepted();
                }));
                Front->Greet();
            } else {
                // The relay has read the write (behind TLS: once TLS stands), and the provider
                // has still said nothing.
                ASSERT_TRUE(
                    ::WaitFor([&] { return TakenUp(C, *Relay) && Provider.Count() > Index; }));
                for (const auto& D : Diag)
                    EXPECT_EQ(D.find("EHLO"), std::string::npos) << "passed on before the greeting";
                EXPECT_EQ(Provider.Conn(Index).Received, "");
                Provider.Conn(Index).Socket->write("220 provider ESMTP\r\n");
            }
            if (OneWrite) {
                EXPECT_TRUE(C.WaitFor("221 bye\r\n"));
            } else {
                EXPECT_TRUE(C.WaitFor("250 AUTH PLAIN LOGIN XOAUTH2\r\n"));
                for (const auto& R : Rest)
                    C.Command(R);
            }
            EXPECT_EQ(C.Received, Want);
            EXPECT_EQ(Provider.Commands, WantCommands);
            EXPECT_EQ(Provider.Messages, std::vector<std::string>{WantMessage});
            EXPECT_EQ(Whitelisted,
                      (std::vector<std::string>{"ann@example.com", "bob@example.com"}));
            EXPECT_EQ(StampRequests,
                      std::vector<std::string>{"AC123:ann@example.com,bob@example.com"});
        }
    }
}

// The question whether to send without stamps is a window with its own event loop: the
// provider's greeting reaches the mail program meanwhile, and what it sends then waits for the
// answer. Sending without stamps, its recipients are not whitelisted; not sending, nothing of
// the session reaches the provider.
TEST_F(SmtpSessionTest, TheMailProgramWaitsWhileTheUserIsAskedWhetherToBypass) {
    AuthFails = true;
    const std::string Commands =
        "EHLO me\r\nMAIL FROM:<me@here>\r\nRCPT TO:<ann@example.com>\r\nDATA\r\n";
    for (const bool Bypass : {true, false}) {
        SCOPED_TRACE(Bypass ? "bypass" : "refuse");
        Provider.Commands.clear();
        Provider.Messages.clear();
        Whitelisted.clear();
        TSmtpClient C(Listener->ServerPort());
        Link.AskBypass = [&] {
            EXPECT_TRUE(C.WaitFor("220 provider ESMTP\r\n"));
            C.Send(Commands);
            EXPECT_TRUE(::WaitFor([&] { return TakenUp(C, *Listener); }));
            return Bypass;
        };
        if (Bypass) {
            EXPECT_TRUE(C.WaitFor("354 go ahead\r\n"));
            EXPECT_EQ(C.Command(Content), "250 queued\r\n");
            EXPECT_EQ(C.Received, "220 provider ESMTP\r\n250-provider\r\n250-SIZE 100000\r\n"
                                  "250 AUTH PLAIN LOGIN XOAUTH2\r\n250 ok\r\n250 ok\r\n"
                                  "354 go ahead\r\n250 queued\r\n");
            EXPECT_EQ(Provider.Messages, std::vector<std::string>{"\r\n" + Content});
        } else {
            EXPECT_TRUE(::WaitFor([&] { return C.Closed; }));
            EXPECT_EQ(C.Received, "220 provider ESMTP\r\nServer Not responding to Authorization "
                                  "Request\r\nServer Unavailable");
            EXPECT_TRUE(Provider.Commands.empty());
        }
        EXPECT_TRUE(Whitelisted.empty());
        EXPECT_TRUE(StampRequests.empty());
    }
}

// A mail program that sends its whole session in one write although the provider offers no
// PIPELINING: when the provider refuses DATA, the message lines are read as commands, as the
// provider reads them, and a reply given here to one of them never overtakes the provider's
// refusal before it.
TEST_F(SmtpSessionTest, AReplyGivenHereNeverOvertakesTheProvidersReplyBeforeIt) {
    TSmtpSink Sink;
    Sink.RejectRecipient("gone@example.com");
    rSmtpAccount A;
    A.Host = "127.0.0.1";
    A.RemotePort = Sink.Port();
    auto Relay = OpenSmtpRelay(A, Link);
    TSmtpClient C(Relay->ServerPort());
    ASSERT_TRUE(C.WaitFor("220 sink.test ESMTP ready\r\n"));
    C.Send("EHLO me\r\nMAIL FROM:<me@here>\r\nRCPT TO:<gone@example.com>\r\nDATA\r\n"
           "Subject: hi\nthere\r\nQUIT\r\n");
    EXPECT_TRUE(C.WaitFor("221 Bye\r\n"));
    EXPECT_EQ(C.Received, "220 sink.test ESMTP ready\r\n250-sink.test\r\n250-AUTH LOGIN\r\n"
                          "250 8BITMIME\r\n250 OK\r\n550 No such user\r\n"
                          "554 No valid recipients\r\n501 5.5.2 Syntax error: bare CR or LF\r\n"
                          "221 Bye\r\n");
    EXPECT_TRUE(Sink.Mails().empty());
}

namespace {

// A provider that answers each whole line it is given, for sessions driven without sockets.
// AUTH LOGIN asks for the user and the password, AUTH PLAIN for its answer unless it came with
// the command; the answers are no commands. The first bearer log-in (XOAUTH2) is refused as
// the big providers refuse a token: a challenge explaining why, then 535 after its answer.
struct TModelProvider {
    bool Greeted = false;
    bool EarlyBytes = false; // something came before the greeting
    std::vector<std::string> Commands, Messages;

    std::string Greet() {
        Greeted = true;
        return "220 model ESMTP\r\n";
    }
    std::string Take(const std::string& Bytes) {
        if (!Greeted && !Bytes.empty()) EarlyBytes = true;
        FIn += Bytes;
        std::string Out;
        for (size_t E; (E = FIn.find("\r\n")) != std::string::npos;) {
            const std::string Line = FIn.substr(0, E);
            FIn.erase(0, E + 2);
            if (FInData) {
                if (Line == ".") {
                    Messages.push_back(FMessage);
                    FMessage.clear();
                    FInData = false;
                    FRecipients = 0;
                    Out += "250 queued\r\n";
                } else {
                    FMessage += Line + "\r\n";
                }
                continue;
            }
            if (FAuthLeft > 0) {
                Out += --FAuthLeft > 0 ? "334 UGFzc3dvcmQ6\r\n"
                       : FAuthFails    ? "535 5.7.8 token expired\r\n"
                                       : "235 2.7.0 ok\r\n";
                FAuthFails = false;
                continue;
            }
            Commands.push_back(Line);
            const std::string Verb = Line.substr(0, 4);
            if (Line.rfind("AUTH XOAUTH2 ", 0) == 0) {
                FAuthFails = FBearerLogins++ == 0;
                FAuthLeft = FAuthFails ? 1 : 0;
                Out += FAuthFails ? "334 eyJzdGF0dXMiOiI0MDEifQ==\r\n" : "235 2.7.0 ok\r\n";
            } else if (Line.rfind("AUTH ", 0) == 0) {
                const bool Login = Line.rfind("AUTH LOGIN", 0) == 0;
                FAuthLeft = (Login ? 2 : 1) - (Line.find(' ', 5) != std::string::npos ? 1 : 0);
                Out += FAuthLeft == 0 ? "235 2.7.0 ok\r\n"
                       : Login ? (FAuthLeft == 2 ? "334 VXNlcm5hbWU6\r\n" : "334 UGFzc3dvcmQ6\r\n")
                               : "334 \r\n";
            } else if (Verb == "EHLO") {
                Out += "250-model\r\n250-PIPELINING\r\n250-STARTTLS\r\n250 SIZE 1000\r\n";
            } else if (Verb == "RCPT" && Line.find("gone@") != std::string::npos) {
                Out += "550 no such user\r\n";
            } else if (Verb == "RCPT") {
                ++FRecipients;
                Out += "250 ok\r\n";
            } else if (Line == "DATA") {
                FInData = FRecipients > 0;
                Out += FInData ? "354 go\r\n" : "554 no valid recipients\r\n";
            } else if (Line == "QUIT") {
                Out += "221 bye\r\n";
            } else if (Verb == "MAIL" || Verb == "RSET" || Verb == "NOOP") {
                Out += "250 ok\r\n";
            } else {
                Out += "500 unknown command\r\n";
            }
        }
        return Out;
    }

private:
    std::string FIn, FMessage;
    bool FInData = false;
    int FRecipients = 0;
    int FAuthLeft = 0; // answers still due to the current AUTH
    bool FAuthFails = false;
    int FBearerLogins = 0;
};

// A session whose own messages to either side are collected in order with what it passes on.
class TDrivenSmtp : public TSmtpData {
public:
    using TSmtpData::TSmtpData;
    void SendToServer(const std::string& Text) override { ToServer += Text; }
    void SendToClient(const std::string& Text) override { ToClient += Text; }
    std::string ToServer, ToClient;
};

struct rDialogue {
    std::string ToClient;
    std::vector<std::string> Commands, Messages, Whitelisted, Stamps;
    bool EarlyBytes = false;
    bool operator==(const rDialogue&) const = default;
};

// The mail program's writes go in one after the other; the provider greets before the write
// GreetBefore (after the last one when it is Writes.size()), and its replies reach the session
// ReplyPiece bytes at a time (0: each batch of replies whole).
// With OAuth2 the session checks the mail program's log-in (alice, "pw") itself and logs in to
// the provider with tokens tok1, tok2 ...
rDialogue Converse(const std::vector<std::string>& Writes, size_t GreetBefore, size_t ReplyPiece,
                   bool OAuth2) {
    rDialogue R;
    TSmtpLink Link;
    if (OAuth2) {
        static const std::string Hash = HashLocalPassword("pw", 1000);
        Link.OAuth2PasswordHash = Hash;
        Link.AccountName = "Alice";
        Link.OAuth2Token = [N = 0](bool) mutable { return "tok" + std::to_string(++N); };
    }
    Link.WebAddress = W;
    Link.AppendToOutgoing = [] { return true; };
    Link.AddToWhitelist = [&](const std::string& A) { R.Whitelisted.push_back(A); };
    Link.RequestStamp = [&](const std::string&, const std::string& Rcpts, std::string& Reply) {
        R.Stamps.push_back(Rcpts);
        Reply = "x-CORVESSA: tok";
    };
    TDrivenSmtp S(nullptr, &Link);
    TModelProvider M;
    // Until neither side has anything more for the other.
    auto Pump = [&](std::string Replies) {
        for (;;) {
            std::string ToServer;
            std::swap(ToServer, S.ToServer);
            Replies += M.Take(ToServer);
            if (Replies.empty()) return;
            std::string Batch;
            std::swap(Batch, Replies);
            const size_t Step = ReplyPiece == 0 ? Batch.size() : ReplyPiece;
            for (size_t Pos = 0; Pos < Batch.size(); Pos += Step) {
                std::string Piece = Batch.substr(Pos, Step);
                bool Forward = true;
                S.ServerData(Piece, Forward);
                S.ToClient += Forward ? Piece : "";
            }
        }
    };
    for (size_t I = 0; I <= Writes.size(); ++I) {
        if (I == GreetBefore) Pump(M.Greet());
        if (I == Writes.size()) break;
        S.ToServer += S.ProcessOutgoing(Writes[I]);
        Pump("");
    }
    R.ToClient = S.ToClient;
    R.Commands = M.Commands;
    R.Messages = M.Messages;
    R.EarlyBytes = M.EarlyBytes;
    return R;
}

} // namespace

// The same dialogue with the mail program's stream cut at every byte into two writes, the
// provider's greeting before, between or after them, and its replies whole or byte by byte:
// the provider gets the same commands and nothing before its greeting, each RCPT is
// whitelisted and stamped once, and the mail program gets every reply once, in order.
TEST(SmtpStream, EveryCommandIsAnsweredInOrderWhereverTheStreamIsCut) {
    EnsureApp();
    const std::string Message = "From: me@here\r\nSubject: cut\r\n\r\nHello.\r\n.\r\n";
    const std::string Stamped =
        "x-CORVESSA: tok\r\nFrom: me@here\r\nSubject: cut\r\n\r\nHello.\r\n" + P();
    const std::string Greeting = "220 model ESMTP\r\n250-model\r\n250 SIZE 1000\r\n";
    const std::string OAuth2Greeting =
        "220 model ESMTP\r\n250-model\r\n250-SIZE 1000\r\n250 AUTH PLAIN LOGIN\r\n";
    struct Case {
        const char* Name;
        std::string Stream;
        rDialogue Want;
        bool OAuth2 = false;
    };
    const Case Cases[] = {
        {"OneMessage",
         "EHLO me\r\nMAIL FROM:<me@here>\r\nRCPT TO:<ann@example.com>\r\n"
         "RCPT TO:<bob@example.com>\r\nDATA\r\n" +
             Message + "QUIT\r\n",
         {Greeting + "250 ok\r\n250 ok\r\n250 ok\r\n354 go\r\n250 queued\r\n221 bye\r\n",
          {"EHLO me", "MAIL FROM:<me@here>", "RCPT TO:<ann@example.com>",
           "RCPT TO:<bob@example.com>", "DATA", "QUIT"},
          {Stamped},
          {"ann@example.com", "bob@example.com"},
          {"ann@example.com,bob@example.com"}}},
        {"TwoMessages",
         "EHLO me\r\nMAIL FROM:<me@here>\r\nRCPT TO:<ann@example.com>\r\nDATA\r\n" + Message +
             "MAIL FROM:<me@here>\r\nRCPT TO:<bob@example.com>\r\nDATA\r\n" + Message + "QUIT\r\n",
         {Greeting + "250 ok\r\n250 ok\r\n354 go\r\n250 queued\r\n250 ok\r\n250 ok\r\n354 go\r\n"
                     "250 queued\r\n221 bye\r\n",
          {"EHLO me", "MAIL FROM:<me@here>", "RCPT TO:<ann@example.com>", "DATA",
           "MAIL FROM:<me@here>", "RCPT TO:<bob@example.com>", "DATA", "QUIT"},
          {Stamped, Stamped},
          {"ann@example.com", "bob@example.com"},
          {"ann@example.com", "bob@example.com"}}},
        // The log-in sent with the commands behind it: they are commands once the log-in is
        // done, as the provider reads them, and the recipient counts.
        {"AuthPipelined",
         "EHLO me\r\nAUTH PLAIN AGFsaWNlAHNlY3JldA==\r\nMAIL FROM:<me@here>\r\n"
         "RCPT TO:<ann@example.com>\r\nDATA\r\n" +
             Message + "QUIT\r\n",
         {Greeting + "235 2.7.0 ok\r\n250 ok\r\n250 ok\r\n354 go\r\n250 queued\r\n221 bye\r\n",
          {"EHLO me", "AUTH PLAIN AGFsaWNlAHNlY3JldA==", "MAIL FROM:<me@here>",
           "RCPT TO:<ann@example.com>", "DATA", "QUIT"},
          {Stamped},
          {"ann@example.com"},
          {"ann@example.com"}}},
        // The answers to the challenges too sent without waiting for them.
        {"AuthLoginPipelined",
         "EHLO me\r\nAUTH LOGIN\r\nYWxpY2U=\r\nc2VjcmV0\r\nMAIL FROM:<me@here>\r\n"
         "RCPT TO:<ann@example.com>\r\nDATA\r\n" +
             Message + "QUIT\r\n",
         {Greeting + "334 VXNlcm5hbWU6\r\n334 UGFzc3dvcmQ6\r\n235 2.7.0 ok\r\n250 ok\r\n"
                     "250 ok\r\n354 go\r\n250 queued\r\n221 bye\r\n",
          {"EHLO me", "AUTH LOGIN", "MAIL FROM:<me@here>", "RCPT TO:<ann@example.com>", "DATA",
           "QUIT"},
          {Stamped},
          {"ann@example.com"},
          {"ann@example.com"}}},
        // The log-in checked here and made with a token, the first one refused: the second
        // token is tried before the commands behind the log-in go on.
        {"OAuth2Pipelined",
         "EHLO me\r\nAUTH PLAIN AGFsaWNlAHB3\r\nMAIL FROM:<me@here>\r\n"
         "RCPT TO:<ann@example.com>\r\nDATA\r\n" +
             Message + "QUIT\r\n",
         {OAuth2Greeting +
              "235 2.7.0 ok\r\n250 ok\r\n250 ok\r\n354 go\r\n250 queued\r\n221 bye\r\n",
          {"EHLO me", "AUTH XOAUTH2 " + BearerResponse("XOAUTH2", "alice", "tok1"),
           "AUTH XOAUTH2 " + BearerResponse("XOAUTH2", "alice", "tok2"), "MAIL FROM:<me@here>",
           "RCPT TO:<ann@example.com>", "DATA", "QUIT"},
          {Stamped},
          {"ann@example.com"},
          {"ann@example.com"}},
         true},
        // A dot alone before a lone line break is no end of the message, here nor at the
        // provider: what follows it is message text, never commands.
        {"DotBeforeALoneLineBreak",
         "EHLO me\r\nMAIL FROM:<me@here>\r\nRCPT TO:<ann@example.com>\r\nDATA\r\n"
         "From: me@here\r\n\r\n.\rMAIL FROM:<x@evil.example>\r\n.\nRCPT TO:<y@evil.example>\r\n"
         ".\r\nQUIT\r\n",
         {Greeting + "250 ok\r\n250 ok\r\n354 go\r\n250 queued\r\n221 bye\r\n",
          {"EHLO me", "MAIL FROM:<me@here>", "RCPT TO:<ann@example.com>", "DATA", "QUIT"},
          {"x-CORVESSA: tok\r\nFrom: me@here\r\n\r\n..\r\nMAIL FROM:<x@evil.example>\r\n..\r\n"
           "RCPT TO:<y@evil.example>\r\n" +
           P()},
          {"ann@example.com"},
          {"ann@example.com"}}},
        // DATA refused: the message lines are commands, the first of them answered here.
        {"DataRefused",
         "EHLO me\r\nMAIL FROM:<me@here>\r\nRCPT TO:<gone@example.com>\r\nDATA\r\n"
         "Subject: hi\nthere\r\n.\r\nQUIT\r\n",
         {Greeting + "250 ok\r\n550 no such user\r\n554 no valid recipients\r\n"
                     "501 5.5.2 Syntax error: bare CR or LF\r\n500 unknown command\r\n221 bye\r\n",
          {"EHLO me", "MAIL FROM:<me@here>", "RCPT TO:<gone@example.com>", "DATA", ".", "QUIT"},
          {},
          {"gone@example.com"},
          {}}},
    };
    for (const Case& K : Cases) {
        bool Failed = false;
        for (size_t Cut = 0; Cut <= K.Stream.size() && !Failed; ++Cut) {
            const std::vector<std::string> Writes = {K.Stream.substr(0, Cut), K.Stream.substr(Cut)};
            for (size_t Greet = 0; Greet <= Writes.size() && !Failed; ++Greet) {
                for (const size_t Piece : {size_t(0), size_t(1)}) {
                    const rDialogue Got = Converse(Writes, Greet, Piece, K.OAuth2);
                    if (Got == K.Want) continue;
                    Failed = true;
                    ADD_FAILURE() << K.Name << ": cut at " << Cut << ", greeting before write "
                                  << Greet << ", replies in pieces of " << Piece;
                    EXPECT_EQ(Got.ToClient, K.Want.ToClient);
                    EXPECT_EQ(Got.Commands, K.Want.Commands);
                    EXPECT_EQ(Got.Messages, K.Want.Messages);
                    EXPECT_EQ(Got.Whitelisted, K.Want.Whitelisted);
                    EXPECT_EQ(Got.Stamps, K.Want.Stamps);
                    EXPECT_FALSE(Got.EarlyBytes) << "the provider got bytes before its greeting";
                    break;
                }
            }
        }
    }
}
