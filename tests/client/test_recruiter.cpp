// The challenge and recruitment sender against a real SMTP server on loopback.
#include <gtest/gtest.h>

#include <QPointer>

#include <QApplication>
#include <QLabel>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QTemporaryDir>
#include <QTimer>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "QtTestSupport.h"
#include "SmtpSink.h"
#include "client/fChallengeProgress.h"
#include "client/fClient.h"
#include "client/fRecruiter.h"
#include "common/uVxUtil.h"
#include "platform/uIniFile.h"
#include "platform/uPlatform.h"
#include "stores/uSentlist.h"
#include "widgets/TVxEditValue.h"

namespace {

// Shared QApplication. The recruiter and progress window are widgets.
QApplication& App() {
    return TestApplication();
}

// Account number under which challenges are recorded in the sent list.
constexpr int Serial = 7;
const std::string Own = "me@home.test";

class RecruiterTest : public ::testing::Test {
protected:
    QTemporaryDir Home;
    // A loopback SMTP server for the test. It records each mail, the connections, and any log-in
    // used, and can reject recipients or require a log-in.
    TSmtpSink Sink;

    void SetUp() override {
        App();
        setenv("CORVESSA_HOME", Home.path().toUtf8().constData(), 1);
        unsetenv("CORVESSA_ANSWERS");
    }
    std::string HomeFile(const std::string& Name) const {
        return Home.path().toStdString() + "/" + Name;
    }
    // Points the recruiter at the sink with the file recruit-1.txt. The last argument appears in
    // the challenge as its days, "saved for 3 days" in the first test. Item 0 is the
    // outgoing-server choice these tests use for plain sending; items 1 and 2 are tried in
    // OutgoingServerOptions.
    std::unique_ptr<TRecruiter> Make(int Format = 1) {
        auto R = std::make_unique<TRecruiter>("127.0.0.1", Sink.Port(), "recruit-1.txt", Format, 3);
        R->rgOutGoingServer->SetItemIndex(0);
        return R;
    }
    // Loads the sent list for Serial and looks up the key built from address and account. A sender
    // found here is not challenged again.
    bool Recorded(const std::string& Address) const {
        TSentlist L(Home.path().toStdString(), 3);
        L.Load(Serial);
        return L.IndexOfKey(TSentlist::MakeKey(Address, Serial)) >= 0;
    }
    // Every recipient of every mail the sink got, in order, so a count shows duplicates.
    std::vector<std::string> SentTo() const {
        std::vector<std::string> R;
        for (const auto& M : Sink.Mails())
            for (const auto& To : M.Recipients)
                R.push_back(To);
        return R;
    }
};

// Follows a run's progress window from inside the run (its steps let timers fire).
struct TProgressWatch {
    QTimer Timer;
    int Maximum = -1, Highest = 0;
    bool Created = false;
    std::string Label;
    TProgressWatch() {
        Timer.setInterval(0);
        QObject::connect(&Timer, &QTimer::timeout, [this] {
            if (TChallengeProgress* P = TChallengeProgress::Current()) {
                Created = true;
                Maximum = P->ProgressBar1->maximum();
                Highest = std::max(Highest, P->ProgressBar1->value());
                Label = P->Label1->text().toStdString();
            }
        });
        Timer.start();
    }
};

} // namespace

// Only ordinary senders are answered. The own address (in any letter case), delivery-failure
// subjects, looping subjects, mailer-daemon, and a "Mail Delivery System" display name get
// nothing. Some senders that are skipped are still recorded, so later runs pass them over too: a
// bounce= address, one without @, one longer than fifty characters.
TEST_F(RecruiterTest, ChallengeRunAnswersOnlyThePeopleItShould) {
    struct TCase {
        std::string Entry, Address;
        bool Sent, Recorded;
    };
    const TCase Cases[] = {
        {"<ME@home.test>own address", "me@home.test", false, false},
        {"<alice@far.test>Hello <there> & you", "alice@far.test", true, true},
        {"<bounce=x@far.test>Something", "bounce=x@far.test", false, true},
        {"<carol@far.test>[CORVESSA] loop", "carol@far.test", false, false},
        {"<dave@far.test>Delivery Status Notification (Failure)", "dave@far.test", false, false},
        {"<erin@far.test>mail delivery failed: returning", "erin@far.test", false, false},
        {"<nobody-at-all>no at sign", "nobody-at-all", false, true},
        {"<a-very-long-address-of-more-than-fifty-characters@far.test>x",
         "a-very-long-address-of-more-than-fifty-characters@far.test", false, true},
        {"<mailer-daemon@far.test>hi", "mailer-daemon@far.test", false, false},
        {"<frank@far.test>", "frank@far.test", true, true}, // an empty subject is no bounce
        {"Mail Delivery System<gina@far.test>x", "gina@far.test", false, false},
    };
    std::vector<std::string> Entries;
    for (const TCase& C : Cases)
        Entries.push_back(C.Entry);
    auto R = Make();
    R->SendChallenges(Entries, Own, Serial, "", true);

    const auto To = SentTo();
    for (const TCase& C : Cases) {
        SCOPED_TRACE(C.Entry);
        EXPECT_EQ(std::count(To.begin(), To.end(), C.Address), C.Sent ? 1 : 0);
        EXPECT_EQ(Recorded(C.Address), C.Recorded);
    }
    EXPECT_EQ(Sink.Connections(), 1); // one connection for the whole run

    const auto Mails = Sink.Mails();
    // Only the two ordinary senders got mail. An empty subject does not count as a bounce.
    ASSERT_EQ(Mails.size(), 2u);
    const auto& M = Mails[0];
    EXPECT_EQ(M.From, Own);
    // The header keeps the subject raw after the tag, while the HTML body escapes it as &lt;, &gt;
    // and &amp;.
    EXPECT_EQ(TSmtpSink::Header(M, "Subject"), "[Corvessa] Hello <there> & you");
    EXPECT_NE(TSmtpSink::Header(M, "Content-Type").find("text/html"), std::string::npos);
    // The page was broken into lines at blanks; join them again.
    std::string Body = TSmtpSink::DecodedBody(M);
    // The page was broken into lines at blanks, so each CRLF is turned back into a blank before
    // searching.
    for (size_t P; (P = Body.find("\r\n")) != std::string::npos;)
        Body.replace(P, 2, " ");
    EXPECT_NE(Body.find("<LI>Subject:       Hello &lt;there&gt; &amp; you</LI>"),
              std::string::npos);
    EXPECT_NE(
        Body.find("/Executables/ChalResp.dll/Go?&recipient=me@home.test&sender=alice@far.test\""),
        std::string::npos);
    EXPECT_NE(Body.find("saved for 3 days pending"), std::string::npos);
    // Every line within the limit of SMTP (and of quoted-printable).
    std::istringstream Lines(M.Data);
    for (std::string L; std::getline(Lines, L);)
        EXPECT_LE(L.size(), 77u) << L;
}

// A challenge is an automatic answer: no responder or list may answer it in turn, and it
// carries no more of the held message than a short line of its subject.
TEST_F(RecruiterTest, EveryChallengeSaysItIsAutomaticAndQuotesOnlyAShortExcerpt) {
    // Longer than MaxExcerpt, with a tail that must not appear anywhere in the challenge.
    const std::string Long = "Cheap pills " + std::string(80, 'x') + " buy now at spam.test";
    for (bool ChallengeMode : {true, false}) {
        SCOPED_TRACE(ChallengeMode);
        // Recruitment mode sends the recruit file, so it is written only before the second pass.
        if (!ChallengeMode) std::ofstream(HomeFile("recruit-1.txt")) << "Join us\n";
        const size_t Before = Sink.Mails().size();
        auto R = Make();
        R->SendChallenges({"<ann" + std::to_string(ChallengeMode) + "@far.test>" + Long,
                           "<bob" + std::to_string(ChallengeMode) + "@far.test>Lunch"},
                          Own, Serial, "", ChallengeMode);
        auto Mails = Sink.Mails();
        // The sink keeps the mails of the earlier pass, so only this pass's mails are checked.
        Mails.erase(Mails.begin(), Mails.begin() + static_cast<long>(Before));
        ASSERT_EQ(Mails.size(), 2u);
        for (const auto& M : Mails) {
            EXPECT_EQ(TSmtpSink::Header(M, "Auto-Submitted"), "auto-replied");
            EXPECT_EQ(TSmtpSink::Header(M, "Precedence"), "bulk");
        }
        const std::string Subject = TSmtpSink::Header(Mails[0], "Subject");
        // The subject keeps MaxExcerpt characters of the held subject followed by "...".
        EXPECT_EQ(Subject, "[Corvessa] " + Long.substr(0, TReturnPostage::MaxExcerpt) + "...");
        EXPECT_EQ(TSmtpSink::DecodedBody(Mails[0]).find("buy now"), std::string::npos);
        EXPECT_EQ(TSmtpSink::Header(Mails[1], "Subject"), "[Corvessa] Lunch");
    }
}

// Trims blanks, turns each CR, LF and tab into one blank (CRLF gives two), and keeps at most 60
// bytes, adding "..." when cut. A multi-byte character is never split: 58 + 3 bytes exceed 60, so
// the character goes, while 57 + 3 = 60 keeps it and only the "b" is cut.
TEST(ReturnPostage, ExcerptIsOneShortLineCutOnACharacter) {
    const std::string Euro = "\xE2\x82\xAC"; // three bytes
    const std::pair<std::string, std::string> Cases[] = {
        {"  Lunch  ", "Lunch"},
        {"Line one\r\nLine two\tend", "Line one  Line two end"},
        {std::string(60, 'a'), std::string(60, 'a')},
        {std::string(61, 'a'), std::string(60, 'a') + "..."},
        {std::string(58, 'a') + Euro + "b", std::string(58, 'a') + "..."},
        {std::string(57, 'a') + Euro + "b", std::string(57, 'a') + Euro + "..."},
        {"", ""},
    };
    for (const auto& [In, Out] : Cases)
        EXPECT_EQ(TReturnPostage::Excerpt(In), Out) << In;
}

// The daily limit counts every account's challenges of the day, those sent before this
// run included; senders left over wait for another day.
TEST_F(RecruiterTest, DailyLimitStopsTheRunWhereTheDayIsFull) {
    {
        TSentlist L(Home.path().toStdString(), 3);
        L.Load(Serial + 1); // another account's challenge of today
        L.Add("other@far.test", std::to_string(Today()), "x");
        L.Add("older@far.test", std::to_string(Today() - 1), "y"); // yesterday's counts not
        L.Flush();
    }
    std::vector<std::string> Entries;
    for (int I = 0; I < 6; ++I)
        Entries.push_back("<p" + std::to_string(I) + "@far.test>note");
    auto R = Make();
    R->DailyCap = 4;
    R->SendChallenges(Entries, Own, Serial, "", true);
    // With a cap of 4 and one challenge already sent today by another account, only three are
    // left: p0 to p2. Yesterday's entry does not count.
    EXPECT_EQ(SentTo(), (std::vector<std::string>{"p0@far.test", "p1@far.test", "p2@far.test"}));
    EXPECT_FALSE(Recorded("p3@far.test"));
    // Without a limit the rest go.
    R->DailyCap = 0;
    R->SendChallenges(Entries, Own, Serial, "", true);
    EXPECT_EQ(Sink.Mails().size(), 6u);
}

// Ten entries give a progress maximum of 10. The recorded sender takes a step but gets no mail.
// The own address takes no step, so the highest value is 9.
TEST_F(RecruiterTest, RecordedSenderStepsButOwnAddressDoesNot) {
    {
        TSentlist L(Home.path().toStdString(), 3);
        L.Load(Serial);
        L.Add("known@far.test", std::to_string(Today()), "old");
        L.Flush();
    }
    std::vector<std::string> Entries{"<" + Own + ">mine", "<known@far.test>again"};
    for (int I = 0; I < 8; ++I)
        Entries.push_back("<new" + std::to_string(I) + "@far.test>subject " + std::to_string(I));
    auto R = Make();
    TProgressWatch Watch;
    R->SendChallenges(Entries, Own, Serial, "", true);
    EXPECT_TRUE(Watch.Created);
    EXPECT_EQ(Watch.Maximum, 10);
    EXPECT_EQ(Watch.Highest, 9); // eight new senders and the known one, not the own address
    const auto To = SentTo();
    EXPECT_EQ(To.size(), 8u);
    EXPECT_EQ(std::count(To.begin(), To.end(), "known@far.test"), 0);
    EXPECT_EQ(TChallengeProgress::Current(), nullptr); // gone at the end of the run
}

// A run sends at most 50 challenges over one connection, and the label explains the split. The
// next run skips the 50 now recorded and sends the other ten.
TEST_F(RecruiterTest, SixtySendersGiveFiftyNowAndTheRestNextTime) {
    std::vector<std::string> Entries;
    for (int I = 0; I < 60; ++I) {
        char A[40];
        std::snprintf(A, sizeof A, "<s%02d@far.test>note", I);
        Entries.push_back(A);
    }
    {
        auto R = Make();
        TProgressWatch Watch;
        R->SendChallenges(Entries, Own, Serial, "", true);
        EXPECT_EQ(Watch.Maximum, 50);
        EXPECT_NE(Watch.Label.find("Challenges are needed for 60 senders.\r\n"), std::string::npos);
        EXPECT_NE(Watch.Label.find("A Maximum of 50 Challenges can be generated now.  The rest "
                                   "will be sent next time you download mail."),
                  std::string::npos);
    }
    EXPECT_EQ(Sink.Mails().size(), 50u);
    EXPECT_EQ(Sink.Connections(), 1);
    EXPECT_TRUE(Recorded("s49@far.test"));
    EXPECT_FALSE(Recorded("s50@far.test"));
    // The next check answers the other ten.
    auto R = Make();
    R->SendChallenges(Entries, Own, Serial, "", true);
    EXPECT_EQ(Sink.Mails().size(), 60u);
    EXPECT_TRUE(Recorded("s59@far.test"));
}

// Only two or more failures in a run produce the message. A single failure, alone or beside a
// success, stays quiet.
TEST_F(RecruiterTest, OneFailureIsSilentTwoFailuresAreReported) {
    Sink.RejectRecipient("x@far.test");
    Sink.RejectRecipient("y@far.test");
    const std::string Sentence = "Unable to Send Recruitment or Challenge messages.";
    struct TCase {
        std::vector<std::string> Entries;
        bool Message;
    };
    const TCase Cases[] = {{{"<x@far.test>one"}, false},
                           {{"<x@far.test>one", "<y@far.test>two"}, true},
                           {{"<x@far.test>one", "<ok@far.test>fine"}, false}};
    for (const TCase& C : Cases) {
        ::testing::internal::CaptureStderr();
        Make()->SendChallenges(C.Entries, Own, Serial, "", true);
        const std::string Err = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(Err.find(Sentence) != std::string::npos, C.Message) << Err;
    }
    // A rejected recipient is not recorded, so it is tried again next time.
    EXPECT_FALSE(Recorded("x@far.test")); // a failed sender is tried again next time
    EXPECT_TRUE(Recorded("ok@far.test"));
}

// Item 1 uses the log-in captured from the mail program, and item 2 the server and log-in typed
// into the window.
TEST_F(RecruiterTest, OutgoingServerOptions) {
    Sink.RequireLogin("bob", "s3cret>x");
    // Option 1 without a captured log-in: its message once, nothing sent, no connection.
    {
        auto R = Make();
        R->rgOutGoingServer->SetItemIndex(1);
        ::testing::internal::CaptureStderr();
        R->SendChallenges({"<a@far.test>x", "<b@far.test>y"}, Own, Serial, "", true);
        const std::string Err = ::testing::internal::GetCapturedStderr();
        size_t Count = 0;
        // Counts every occurrence, so one message per run, not one per sender, is checked.
        for (size_t P = 0; (P = Err.find("not yet captured", P)) != std::string::npos; ++P)
            ++Count;
        EXPECT_EQ(Count, 1u) << Err;
        EXPECT_EQ(Err.find("Unable to Send"), std::string::npos);
        EXPECT_EQ(Sink.Connections(), 0);
        EXPECT_FALSE(Recorded("a@far.test"));
    }
    // Option 1 with the captured log-in: user between "<" and ">", the rest the password.
    {
        auto R = Make();
        R->rgOutGoingServer->SetItemIndex(1);
        // The user is taken from between "<" and the first ">". Everything after that is the
        // password, even when it contains ">" itself.
        R->SendChallenges({"<a@far.test>x"}, Own, Serial, "<bob>s3cret>x", true);
        ASSERT_EQ(Sink.Mails().size(), 1u);
        EXPECT_EQ(Sink.Mails()[0].AuthUser, "bob");
    }
    // Option 2: the server and log-in of the window; a wrong password sends nothing.
    for (const std::string& Password : {std::string("wrong"), std::string("s3cret>x")}) {
        auto R = Make();
        R->rgOutGoingServer->SetItemIndex(2);
        R->SmtpHost = "host.invalid"; // must not be used with option 2
        R->evServerName->setText("127.0.0.1");
        R->evUserName->setText("bob");
        R->evPassword->setText(QString::fromStdString(Password));
        // ConnectSmtp returns whether the connection and log-in succeeded, so the wrong password
        // gives false.
        EXPECT_EQ(R->ConnectSmtp(), Password != "wrong");
        R->DisconnectSmtp();
    }
}

// A mail program that logs in by CRAM-MD5 or a token leaves no log-in at any check: the
// user is told once per account, not at every check.
TEST_F(RecruiterTest, MissingLoginIsReportedOncePerAccount) {
    // Runs one challenge with item 1 and no captured log-in for the given account, and tells
    // whether the missing log-in was reported. The note comes once per account: 41 yes, 41 no, 42
    // yes, 41 no.
    auto Told = [&](int Account) {
        auto R = Make();
        R->rgOutGoingServer->SetItemIndex(1);
        ::testing::internal::CaptureStderr();
        R->SendChallenges({"<a@far.test>x"}, Own, Account, "", true);
        return ::testing::internal::GetCapturedStderr().find("not yet captured") !=
               std::string::npos;
    };
    EXPECT_TRUE(Told(41));
    EXPECT_FALSE(Told(41));
    EXPECT_TRUE(Told(42));
    EXPECT_FALSE(Told(41));
    EXPECT_EQ(Sink.Connections(), 0);
}

// For a password with blanks and quote characters, and for an empty one, the check is the same.
// The settings file is readable by its owner only, never holds the password as written, and reads
// it back unchanged.
TEST_F(RecruiterTest, SettingsKeepThePasswordPrivateAndReadItBack) {
    for (const std::string& Password : {std::string("p@ss w0rd!~\"'"), std::string()}) {
        {
            auto R = Make();
            R->RecruitFile = HomeFile("my message.txt");
            R->rgTextFormat->SetItemIndex(0);
            R->rgOutGoingServer->SetItemIndex(2);
            R->evServerName->setText("smtp.example.test");
            R->evUserName->setText("bob");
            R->evPassword->setText(QString::fromStdString(Password));
            R->WriteRecruitSettings();
        }
        const std::string Path = HomeFile("Recruit.Ini");
        struct stat St {};
        ASSERT_EQ(::stat(Path.c_str(), &St), 0);
        // Owner read and write only, nothing for group or others.
        EXPECT_EQ(St.st_mode & 0777, 0600u);
        std::ifstream In(Path, std::ios::binary);
        const std::string Text((std::istreambuf_iterator<char>(In)), {});
        if (!Password.empty()) {
            EXPECT_EQ(Text.find(Password), std::string::npos);
        }
        auto R = Make(1);
        R->ReadRecruitSettings();
        EXPECT_EQ(R->evPassword->text().toStdString(), Password);
        EXPECT_EQ(R->RecruitFile, HomeFile("my message.txt"));
        EXPECT_EQ(R->TextFormat(), 0);
        EXPECT_EQ(R->rgOutGoingServer->ItemIndex(), 2);
        EXPECT_EQ(R->evServerName->text().toStdString(), "smtp.example.test");
    }
    // Defaults when the file says nothing.
    std::remove(HomeFile("Recruit.Ini").c_str());
    auto R = Make(0);
    R->ReadRecruitSettings();
    EXPECT_EQ(R->RecruitFile, "recruit-1.txt");
    EXPECT_EQ(R->TextFormat(), 1);
    EXPECT_EQ(R->rgOutGoingServer->ItemIndex(), 1);
    EXPECT_TRUE(R->evPassword->text().isEmpty());
}

// Format 0 from the settings file sends the recruit file as text/plain under the subject tag.
// After decoding, the body keeps a line holding a single "." and a 120-character word intact.
TEST_F(RecruiterTest, RecruitmentModeSendsTheFileAsPlainText) {
    {
        std::ofstream F(HomeFile("recruit-1.txt"), std::ios::binary);
        F << "Hello friend,\r\n.\r\nI use Corvessa. " << std::string(120, 'w') << " end\r\n";
    }
    auto R = Make(0);
    TIniFile(HomeFile("Recruit.Ini")).WriteInteger("File", "Format", 0);
    R->ReadRecruitSettings();
    R->rgOutGoingServer->SetItemIndex(0);
    R->SendChallenges({"<pal@far.test>Lunch?"}, Own, Serial, "", false);
    ASSERT_EQ(Sink.Mails().size(), 1u);
    const auto M = Sink.Mails()[0]; // a copy: Mails() gives its own list
    EXPECT_NE(TSmtpSink::Header(M, "Content-Type").find("text/plain"), std::string::npos);
    EXPECT_EQ(TSmtpSink::Header(M, "Subject"), "[Corvessa] Lunch?");
    const std::string Body = TSmtpSink::DecodedBody(M);
    EXPECT_NE(Body.find("Hello friend,\r\n.\r\nI use Corvessa."), std::string::npos) << Body;
    EXPECT_NE(Body.find(std::string(120, 'w')), std::string::npos);
    EXPECT_TRUE(Recorded("pal@far.test"));

    // Without the file a recruitment run fails with the file error and records nothing.
    auto R2 = Make(0);
    std::remove(HomeFile("recruit-1.txt").c_str());
    // R2 never read the settings, and the missing recruit file ends the run with an Exception. No
    // sender is recorded, and the run no longer counts as running.
    EXPECT_THROW(R2->SendChallenges({"<pal2@far.test>x"}, Own, Serial, "", false), Exception);
    EXPECT_FALSE(Recorded("pal2@far.test"));
    EXPECT_FALSE(R2->Running());
}

// Under the limit the label has no "Maximum" note. StepProgress returns false until Abort is
// clicked and true after it, and by then the window is closed or gone.
TEST_F(RecruiterTest, ProgressWindowStepsClosesAndAborts) {
    // The window deletes itself once closed: held the way the recruiter holds it.
    QPointer<TChallengeProgress> P = new TChallengeProgress(3);
    EXPECT_EQ(P->windowTitle(), "Challenge Progress");
    EXPECT_EQ(P->ProgressBar1->maximum(), 3);
    EXPECT_EQ(P->Label1->text().toStdString().find("Maximum"), std::string::npos);
    EXPECT_FALSE(P->StepProgress());
    EXPECT_EQ(P->windowTitle(), "(0 of 3) Challenges Sent");
    P->Button1->click(); // "Abort Challenges"
    EXPECT_TRUE(P->StepProgress());
    EXPECT_TRUE(P.isNull() || !P->Open());
    EXPECT_EQ(TChallengeProgress::Current(), nullptr);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

TEST(ReturnPostage, PiecesEscapingAndLink) {
    App();
    // The link in the challenge starts with this web address, so it is set only around the compose
    // call.
    setenv("CORVESSA_WEB_ADDRESS", "http://validate.test:2680/", 1);
    // The subject and sender are HTML-escaped in the list. The sender is also percent-encoded in
    // the link ('+' as %2B, '&' as %26). The page is one line without '\n', and the last argument
    // gives the days.
    const std::string H =
        TReturnPostage().ComposeChallenge("Re: <script>\"x\"", "a+b&c@far.test", Own, 5);
    unsetenv("CORVESSA_WEB_ADDRESS");
    EXPECT_EQ(H.rfind("<!DOCTYPE HTML PUBLIC \"-//W3C//DTD HTML 4.01 Transitional//EN\"><HTML>  "
                      "<HEAD>    <TITLE> Corvessa Challenge Response </TITLE>  </HEAD>",
                      0),
              0u);
    EXPECT_EQ(H.find('\n'), std::string::npos);
    EXPECT_NE(H.find("<UL><LI>To:            me@home.test</LI><LI>From:          "
                     "a+b&amp;c@far.test</LI><LI>Date Received: "),
              std::string::npos);
    EXPECT_NE(H.find("<LI>Subject:       Re: &lt;script&gt;&quot;x&quot;</LI></UL>"),
              std::string::npos);
    EXPECT_NE(H.find("<P><NOBR><A href=\"http://validate.test:2680/Executables/ChalResp.dll/"
                     "Go?&recipient=me@home.test&sender=a%2Bb%26c@far.test\"> click here to "
                     "validate the email</A></P></NOBR>"),
              std::string::npos);
    EXPECT_NE(H.find("saved for 5 days pending verification.</B></P> </HTML>"), std::string::npos);
    EXPECT_EQ(H.find("<script>"), std::string::npos);
}

TEST(SmtpClientTest, ConnectFailsOnAClosedPortAndMessagesStayWithinLimits) {
    SmtpClient C;
    TSmtpSink Probe;
    // A sink made and destroyed leaves its port with no listener, so Connect must throw.
    const int Closed = [] {
        TSmtpSink Gone;
        return Gone.Port();
    }();
    C.Host = "127.0.0.1";
    C.Port = Closed;
    EXPECT_THROW(C.Connect(), ESmtpError);
    EXPECT_FALSE(C.Connected());

    rSmtpMessage M;
    M.From = "me@home.test";
    M.Recipients = {"<you@far.test>"};
    // A long non-ASCII subject forces encoding. Its CRLF must not start a header line of its own.
    M.Subject = std::string("Gr\xC3\xBC\xC3\x9F") + std::string(200, 'e') + "\r\nBcc: evil@x";
    // WrapLines breaks the 300-character run and the rest of the body at width 76 before the
    // message is built.
    M.Body = SmtpClient::WrapLines(std::string(300, 'x') + " tail =\xC3\xA9 .dot", 76);
    const std::string Text = SmtpClient::BuildMessage(M);
    std::istringstream Lines(Text);
    for (std::string L; std::getline(Lines, L);) {
        EXPECT_LE(L.size(), 77u) << L;
        EXPECT_NE(L.rfind("Bcc:", 0), 0u);
    }
    EXPECT_NE(Text.find("Subject: =?UTF-8?B?"), std::string::npos);
    EXPECT_NE(Text.find("Content-Transfer-Encoding: quoted-printable"), std::string::npos);
    (void)Probe;
}
