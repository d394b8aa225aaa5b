// The validation web page of the service over real HTTP, with the return-postage mail going
// to a real SMTP server on loopback.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDateTime>
#include <QEventLoop>
#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTimer>

#include <fstream>
#include <memory>

#include "SmtpSink.h"
#include "platform/uIniFile.h"
#include "service/uServiceResponder.h"
#include "service/uServiceStore.h"
#include "service/uServiceWeb.h"
#include "service/uStampAuthority.h"

namespace {

QCoreApplication& App() {
    static int Argc = 1;
    static char Name[] = "test_service_web";
    static char* Argv[] = {Name, nullptr};
    static auto* A = new QCoreApplication(Argc, Argv);
    return *A;
}

struct THttpAnswer {
    int Status = 0;
    std::string Type, Body;
};

class ServiceWeb : public ::testing::Test {
protected:
    QTemporaryDir Folder;
    TSmtpSink Sink;
    rServiceConfig Config;
    std::unique_ptr<TStampAuthority> Authority;
    std::unique_ptr<TServiceStore> Store;
    std::unique_ptr<TServiceWeb> Web;
    QNetworkAccessManager Net;
    std::int64_t Clock = QDateTime::currentSecsSinceEpoch();

    void SetUp() override {
        App();
        Config.Folder = Folder.path().toStdString();
        Config.StampHost = "127.0.0.1";
        Authority = std::make_unique<TStampAuthority>(Config.Folder);
        Store = MakeEmbeddedStore(Config.Folder + "/Store", [this] { return Clock; });
        StartWeb();
    }
    void StartWeb() {
        rServiceWebConfig W;
        W.WebPort = 0;
        W.SmtpPort = Sink.Port();
        Web.reset();
        Web = std::make_unique<TServiceWeb>(Config, W, *Authority, *Store);
        Web->Start();
    }
    std::string Base() const {
        return "http://127.0.0.1:" + std::to_string(Web->Port()) + TServiceWeb::PagePath;
    }
    THttpAnswer Http(const std::string& Url, const std::string* Form = nullptr) {
        QNetworkRequest Req(QUrl::fromEncoded(QByteArray::fromStdString(Url)));
        QNetworkReply* Reply;
        if (Form) {
            Req.setHeader(QNetworkRequest::ContentTypeHeader, "application/x-www-form-urlencoded");
            Reply = Net.post(Req, QByteArray::fromStdString(*Form));
        } else {
            Reply = Net.get(Req);
        }
        QEventLoop Loop;
        QObject::connect(Reply, &QNetworkReply::finished, &Loop, &QEventLoop::quit);
        QTimer::singleShot(30000, &Loop, &QEventLoop::quit);
        Loop.exec();
        THttpAnswer A;
        A.Status = Reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        A.Type = Reply->header(QNetworkRequest::ContentTypeHeader).toString().toStdString();
        A.Body = Reply->readAll().toStdString();
        Reply->deleteLater();
        return A;
    }
    // Opens the link, types the numbers shown and submits them; the status of the answer.
    int Validate(const std::string& Link) {
        const std::string Form = "answer=" + Numbers(Http(Base() + Link).Body);
        return Http(Base() + Link, &Form).Status;
    }
    static std::string Numbers(const std::string& Page) {
        const auto M = QRegularExpression(R"(<span id="numbers">(\d+)</span>)")
                           .match(QString::fromStdString(Page));
        return M.hasMatch() ? M.captured(1).toStdString() : std::string();
    }
};

const std::string Query = "?&recipient=me@home.test&sender=a%2Bb@far.test";

} // namespace

TEST_F(ServiceWeb, RightAnswerMailsReturnPostageThatValidatesOnce) {
    const THttpAnswer First = Http(Base() + Query);
    ASSERT_EQ(First.Status, 200);
    EXPECT_NE(First.Type.find("text/html"), std::string::npos);
    const std::string Digits = Numbers(First.Body);
    ASSERT_FALSE(Digits.empty()) << First.Body;
    EXPECT_NE(First.Body.find("name=\"answer\""), std::string::npos);
    EXPECT_NE(First.Body.find("method=\"post\""), std::string::npos);
    EXPECT_NE(First.Body.find("a+b@far.test"), std::string::npos);

    // A wrong answer shows the page again with new digits and sends nothing.
    const std::string Wrong = "answer=" + std::string(Digits == "12345" ? "54321" : "12345");
    const THttpAnswer Again = Http(Base() + Query, &Wrong);
    EXPECT_EQ(Again.Status, 200);
    EXPECT_NE(Again.Body.find("did not match"), std::string::npos);
    const std::string NewDigits = Numbers(Again.Body);
    ASSERT_FALSE(NewDigits.empty());
    EXPECT_TRUE(Sink.Mails().empty());
    // The old digits no longer count once new ones were shown (unless chance repeats them).
    if (NewDigits != Digits) {
        const std::string Old = "answer=" + Digits;
        EXPECT_EQ(Numbers(Http(Base() + Query, &Old).Body).empty(), false);
        EXPECT_TRUE(Sink.Mails().empty());
    }

    const std::string Page = Http(Base() + Query).Body;
    const std::string Right = "answer=+" + Numbers(Page) + "+"; // blanks around are forgiven
    const THttpAnswer Thanks = Http(Base() + Query, &Right);
    EXPECT_EQ(Thanks.Status, 200);
    EXPECT_NE(Thanks.Body.find("Thank you"), std::string::npos);

    const auto Mails = Sink.Mails();
    ASSERT_EQ(Mails.size(), 1u);
    EXPECT_EQ(Mails[0].From, "a+b@far.test");
    EXPECT_EQ(Mails[0].Recipients, std::vector<std::string>{"me@home.test"});
    const std::string Postage = TSmtpSink::Header(Mails[0], "x-QRVReturnPost");
    ASSERT_FALSE(Postage.empty());
    EXPECT_NE(Mails[0].Data.find("\r\nx-QRVReturnPost: "), std::string::npos);
    EXPECT_EQ(Postage.substr(Postage.find(':')), ":127.0.0.1");
    TServiceResponder Responder(Config, *Authority, *Store);
    // Return postage for the recipient of the link, good once.
    EXPECT_EQ(Responder.AnswerText("VALIDATE " + Postage.substr(0, Postage.find(':')) +
                                   ":someone@else.test"),
              "NO");
    EXPECT_EQ(
        Responder.AnswerText("VALIDATE " + Postage.substr(0, Postage.find(':')) + ":me@home.test"),
        "OK");
    EXPECT_EQ(
        Responder.AnswerText("VALIDATE " + Postage.substr(0, Postage.find(':')) + ":me@home.test"),
        "NO");

    // The link is spent, also for a service started again over the same folder.
    for (int Round = 0; Round < 2; ++Round) {
        const THttpAnswer Used = Http(Base() + Query);
        EXPECT_EQ(Used.Status, 410);
        EXPECT_NE(Used.Body.find("already been used"), std::string::npos);
        EXPECT_TRUE(Numbers(Used.Body).empty());
        EXPECT_EQ(Http(Base() + Query, &Right).Status, 410);
        Web.reset();
        StartWeb();
    }
    EXPECT_EQ(Sink.Mails().size(), 1u);
}

// A used link stays used however its addresses are spelled, until the time a pending
// validation may wait has passed; then a new challenge to the same pair validates again.
TEST_F(ServiceWeb, UsedLinkIsRefusedInEverySpellingUntilItExpires) {
    ASSERT_EQ(Validate(Query), 200);
    ASSERT_EQ(Sink.Mails().size(), 1u);
    const char* const Spellings[] = {
        "?&recipient=me@home.test.&sender=a%2Bb@far.test",
        "?&recipient=ME@Home.Test&sender=a%2Bb@far.test",
        "?&recipient=me@home.test&sender=A%2BB@FAR.TEST.",
        "?&sender=a%2Bb@far.test&recipient=%20me@home.test",
    };
    for (const char* Q : Spellings) {
        SCOPED_TRACE(Q);
        EXPECT_EQ(Http(Base() + Q).Status, 410);
        const std::string Any = "answer=12345";
        EXPECT_EQ(Http(Base() + Q, &Any).Status, 410);
    }
    EXPECT_EQ(Sink.Mails().size(), 1u);

    Clock += 10 * 86400 - 60; // "Link Days" is 10 unless set
    EXPECT_EQ(Http(Base() + Spellings[0]).Status, 410);
    Clock += 120;
    EXPECT_EQ(Validate(Spellings[0]), 200);
    const auto Mails = Sink.Mails();
    ASSERT_EQ(Mails.size(), 2u);
    EXPECT_EQ(Mails[1].Recipients, std::vector<std::string>{"me@home.test."});
    // The second return postage is for the recipient too, however the link spelled it.
    const std::string Postage = TSmtpSink::Header(Mails[1], "x-QRVReturnPost");
    TServiceResponder Responder(Config, *Authority, *Store);
    EXPECT_EQ(
        Responder.AnswerText("VALIDATE " + Postage.substr(0, Postage.find(':')) + ":me@home.test"),
        "OK");
}

// Links used before the store existed stay used.
TEST_F(ServiceWeb, UsedLinksFileIsTakenOver) {
    {
        std::ofstream Out(Config.Folder + "/UsedLinks.lst", std::ios::binary);
        Out << "me@home.test a+b@far.test\r\nother@home.test x@far.test.\r\n";
    }
    StartWeb();
    EXPECT_EQ(Http(Base() + Query).Status, 410);
    EXPECT_EQ(Http(Base() + "?&recipient=Other@home.test&sender=x@far.test").Status, 410);
    EXPECT_EQ(Http(Base() + "?&recipient=new@home.test&sender=x@far.test").Status, 200);
    EXPECT_FALSE(QFile::exists(QString::fromStdString(Config.Folder + "/UsedLinks.lst")));
    EXPECT_TRUE(QFile::exists(QString::fromStdString(Config.Folder + "/UsedLinks.lst.imported")));
    StartWeb(); // a later start reads nothing again, and the links stay used
    EXPECT_EQ(Http(Base() + Query).Status, 410);
}

TEST_F(ServiceWeb, MalformedLinksGetAPlainErrorPage) {
    const char* const Bad[] = {
        "",
        "?&recipient=me@home.test",
        "?&sender=a@far.test",
        "?&recipient=me@home.test&sender=nobody",
        "?&recipient=me@home.test&sender=a@b@far.test",
        "?&recipient=me@home.test&sender=%3Cscript%3E@far.test",
        "?&recipient=me@home.test&sender=a@far.test%0D%0ABcc:x@y",
        "?&recipient=me@home.test&recipient=you@home.test&sender=a@far.test",
    };
    for (const char* Q : Bad) {
        SCOPED_TRACE(Q);
        const THttpAnswer A = Http(Base() + Q);
        EXPECT_EQ(A.Status, 400);
        EXPECT_NE(A.Type.find("text/plain"), std::string::npos);
        EXPECT_NE(A.Body.find("Malformed validation link."), std::string::npos);
    }
    const THttpAnswer Other = Http("http://127.0.0.1:" + std::to_string(Web->Port()) + "/other");
    EXPECT_EQ(Other.Status, 404);
    EXPECT_TRUE(Sink.Mails().empty());
}

TEST_F(ServiceWeb, UnreachableMailServerKeepsTheLinkUsable) {
    const int Closed = [] {
        TSmtpSink Gone;
        return Gone.Port();
    }();
    rServiceWebConfig W;
    W.WebPort = 0;
    W.SmtpPort = Closed;
    Web = std::make_unique<TServiceWeb>(Config, W, *Authority, *Store);
    Web->Start();
    const std::string Right = "answer=" + Numbers(Http(Base() + Query).Body);
    EXPECT_EQ(Http(Base() + Query, &Right).Status, 503);
    EXPECT_EQ(Http(Base() + Query).Status, 200); // not spent: the person may try again
}

TEST(ServiceWebConfig, DefaultsFileAndEnvironment) {
    QTemporaryDir Folder;
    rServiceConfig C;
    C.Folder = Folder.path().toStdString();
    unsetenv("CORVESSA_SERVICE_WEB_PORT");
    unsetenv("CORVESSA_SERVICE_SMTP_HOST");
    unsetenv("CORVESSA_SERVICE_SMTP_PORT");
    rServiceWebConfig W = LoadServiceWebConfig(C);
    EXPECT_EQ(W.WebPort, 2680);
    EXPECT_EQ(W.SmtpHost, "127.0.0.1");
    EXPECT_EQ(W.SmtpPort, 25);
    TIniFile Ini(C.Folder + "/CorvessaService.Ini");
    Ini.WriteString("SERVICE", "Web Port", "8080");
    Ini.WriteString("SMTP", "Host", "mail.test");
    Ini.WriteString("SMTP", "Port", "2525");
    W = LoadServiceWebConfig(C);
    EXPECT_EQ(W.WebPort, 8080);
    EXPECT_EQ(W.SmtpHost, "mail.test");
    EXPECT_EQ(W.SmtpPort, 2525);
    setenv("CORVESSA_SERVICE_SMTP_PORT", "2626", 1);
    EXPECT_EQ(LoadServiceWebConfig(C).SmtpPort, 2626);
    setenv("CORVESSA_SERVICE_SMTP_PORT", "lots", 1);
    EXPECT_THROW(LoadServiceWebConfig(C), Exception);
    unsetenv("CORVESSA_SERVICE_SMTP_PORT");
}
