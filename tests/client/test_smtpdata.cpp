// The outgoing mail path: notice insertion on message fixtures, and whole SMTP sessions
// through the relay between a scripted e-mail program and a scripted provider, with a stand-in
// service or the real CorvessaService.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <unistd.h>

#include "RelayTestPeers.h"
#include "TestFolder.h"
#include "UdpServiceProcess.h"
#include "uServiceRequests.h"
#include "uSmtpData.h"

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
        {"NoContentType", Hd + "\r\nJust text.\r\n.\r\n", Hd + "\r\nJust text.\r\n.\r\n", 2},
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
        std::string Message;
    };
    std::map<TConn*, TState> States;
    std::vector<std::string> Messages;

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
            if (Line == "DATA") {
                S.InData = true;
                // The end-of-data search starts before the first line's own CR LF.
                S.Pos -= 2;
                C.Socket->write("354 go ahead\r\n");
            } else if (Line == "QUIT") {
                C.Socket->write("221 bye\r\n");
                C.Socket->disconnectFromHost();
                return;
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

TEST_F(SmtpSessionTest, WithoutAppendOnlyTheStampIsAddedAndOnlyTheFirstMessageIsStamped) {
    Append = false;
    TSmtpClient C(Listener->ServerPort());
    EXPECT_EQ(Envelope(C, {"<ann@example.com>"}), "354 go ahead\r\n");
    EXPECT_EQ(C.Command(Content), "250 queued\r\n");
    EXPECT_EQ(C.Command("MAIL FROM:<me@here>\r\n"), "250 ok\r\n");
    EXPECT_EQ(C.Command("RCPT TO:<zed@example.com>\r\n"), "250 ok\r\n");
    EXPECT_EQ(C.Command("DATA\r\n"), "354 go ahead\r\n");
    EXPECT_EQ(C.Command(Content), "250 queued\r\n");
    ASSERT_EQ(Provider.Messages.size(), 2u);
    EXPECT_EQ(Provider.Messages[0], "\r\nx-CORVESSA: tok123:stamp.host\r\n" + Content);
    EXPECT_EQ(Provider.Messages[1], "\r\n" + Content);
    EXPECT_EQ(StampRequests.size(), 1u);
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

TEST_F(SmtpSessionTest, PipelinedCommandsAreNotRecognised) {
    TSmtpClient C(Listener->ServerPort());
    ASSERT_TRUE(C.WaitFor("220 provider ESMTP\r\n"));
    C.Send("MAIL FROM:<me@here>\r\nRCPT TO:<ann@example.com>\r\nDATA\r\n");
    ASSERT_TRUE(C.WaitFor("354 go ahead\r\n"));
    EXPECT_EQ(C.Command(Content), "250 queued\r\n");
    EXPECT_TRUE(StampRequests.empty());
    EXPECT_TRUE(Whitelisted.empty());
}

TEST_F(SmtpSessionTest, SocketErrorsGoToTheDiagnosticDisplay) {
    quint16 Dead;
    {
        QTcpServer Tmp;
        Tmp.listen(QHostAddress::LocalHost, 0);
        Dead = Tmp.serverPort();
    }
    rSmtpAccount A;
    A.Host = "127.0.0.1";
    A.RemotePort = Dead;
    auto Second = OpenSmtpRelay(A, Link);
    TSmtpClient C(Second->ServerPort());
    const std::string Want =
        "SOCKET ERROR " + std::to_string(int(QAbstractSocket::ConnectionRefusedError));
    EXPECT_TRUE(::WaitFor([&] { return std::find(Diag.begin(), Diag.end(), Want) != Diag.end(); }));
    EXPECT_FALSE(C.Closed);
}

// The same session with the real service issuing authorization and stamp.
class TLink : public TServiceClientLink {
public:
    std::string ServiceHost() const override { return "127.0.0.1"; }
    std::string AccountAddress() const override { return "me@here"; }
    void ServiceConnectionChanged(bool) override {}
};

TEST_F(SmtpSessionTest, RealServiceStampsTheMessage) {
    if (access(UdpServiceProcess::ServiceBinary().c_str(), X_OK) != 0)
        GTEST_SKIP() << "CorvessaService not built";
    TTestFolder Home;
    std::filesystem::create_directories(Home.Path + "/service");
    UdpServiceProcess Service(Home.Path + "/service", {"--stamp-host", "127.0.0.1"});
    TLink L;
    TServiceRequests Requests(L);
    rServiceSettings S;
    S.AuthPort = Service.AuthPort();
    S.ForewardPort = Service.ForewardPort();
    S.VerifyPort = Service.VerifyPort();
    S.TrustPort = Service.TrustPort();
    S.DefaultServiceHost = "127.0.0.1";
    S.TrustFileName = Home.File("Trust.FN");
    Requests.CreateServiceSockets(S);
    BindServiceRequests(Link, Requests);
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
