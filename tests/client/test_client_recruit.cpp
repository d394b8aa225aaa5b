// The settings window's "Test" button and the port challenges go to.
#include <gtest/gtest.h>

#include <QApplication>
#include <QPushButton>

#include "ClientCoreTestHome.h"
#include "SmtpSink.h"
#include "client/fClient.h"
#include "client/fRecruiter.h"

namespace {

// Each case pairs a security mode and a configured remote port with the port a challenge must use.
// Without security the answer is 25 whatever the remote port is, so 2525 and 0 both give 25. TLS
// and STARTTLS keep a nonzero remote port such as 2465, and fall back to 465 and 587 when the port
// is 0.
TEST(ChallengePort, OwnPortUnderTlsElsePort25) {
    struct TCase {
        TSecurity Security;
        int Remote;
        int Port;
    } Cases[] = {{secNone, 2525, 25},  {secNone, 0, 25},        {secTLS, 465, 465},
                 {secTLS, 2465, 2465}, {secSTARTTLS, 587, 587}, {secSTARTTLS, 0, 587},
                 {secTLS, 0, 465}};
    for (const TCase& C : Cases)
        EXPECT_EQ(ChallengeSmtpPort(C.Security, C.Remote), C.Port)
            << SecurityName(C.Security) << " " << C.Remote;
}

class ClientRecruit : public ::testing::Test {
protected:
    std::unique_ptr<TClientTestHome> H;
    std::unique_ptr<TClient> C;
    TSmtpSink Sink;

    void SetUp() override {
        // Qt needs argc and argv to outlive the application object, hence the statics. The
        // application is created once per process and later tests reuse it.
        static int Argc = 1;
        static char Name[] = "client_core_recruit";
        static char* Argv[] = {Name, nullptr};
        if (!QCoreApplication::instance()) new QApplication(Argc, Argv);
        H = std::make_unique<TClientTestHome>();
        H->LinkStandIn("Configure");
        // AuthPort gets a closed UDP port, so the service the client talks to never answers. In
        // the account file written next, OLD SMTP Port holds the provider's port, which is the
        // sink. SMTP Port and POP Port are free local ports the client opens for the account.
        H->WriteHome("CorvessaClient.Ini",
                     "[SERVER]\r\nAuthPort=" + std::to_string(ClosedUdpPort()) +
                         "\r\n[PTEST]\r\nFlag=1\r\n");
        // The provider's SMTP server on STARTTLS's usual footing: the recruiter goes to its
        // own port. The sink speaks no TLS, so a message that got as far as sending fails
        // there, after the connection.
        H->WriteHome("FNAccounts.Ini",
                     "[Mine]\r\nInstalled=1\r\nSMTP Host=127.0.0.1\r\nOLD SMTP Port=" +
                         std::to_string(Sink.Port()) + "\r\nSMTP Security=STARTTLS\r\n" +
                         "POP Host=127.0.0.1\r\nOLD POP Port=110\r\nSMTP Port=" +
                         std::to_string(FreeTcpPort()) +
                         "\r\nPOP Port=" + std::to_string(FreeTcpPort()) +
                         "\r\neMail Address=me@home.test\r\n" + "Serial=1\r\n");
        C = std::make_unique<TClient>();
        // An ASSERT in SetUp ends the test at once if start-up fails, so the test body never runs
        // against a half-started client.
        ASSERT_TRUE(C->StartUp());
    }
    void TearDown() override {
        C.reset();
        H.reset();
    }
    // Only stderr written while the click runs is captured. Work the click leaves to the event
    // loop does not show up in the returned text.
    std::string PressTest() {
        testing::internal::CaptureStderr();
        C->findChild<QPushButton*>("btnTestRecruit")->click();
        return testing::internal::GetCapturedStderr();
    }
};

// At first there is no recruit-1.txt, the default recruitment file name. The press must report
// that file and the address, must not claim success, and must not reach the sink at all.
TEST_F(ClientRecruit, TestWithoutARecruitmentFileSaysSoAndSendsNothing) {
    const std::string Err = PressTest();
    EXPECT_NE(Err.find(" | Cannot open file \"recruit-1.txt\". Test "
                       "message to me@home.test was not sent."),
              std::string::npos)
        << Err;
    EXPECT_EQ(Err.find("Message Sent"), std::string::npos) << Err;
    EXPECT_EQ(Sink.Connections(), 0);
    EXPECT_TRUE(Sink.Mails().empty());

    // With the file there the test goes to the account's own port.
    H->WriteHome("recruit-1.txt", "Hello from me.\r\n");
    // The recruitment settings file is written along with the message file before the second
    // press, which then must get past the file check.
    H->WriteHome("Recruit.Ini", "[Server]\r\nAuthenticate=0\r\n");
    const std::string Again = PressTest();
    EXPECT_EQ(Again.find("Cannot open file"), std::string::npos) << Again;
    // Only the connection count is checked, because the sink cannot complete STARTTLS. WaitFor
    // polls because the connection comes after click returns.
    EXPECT_TRUE(WaitFor([&] { return Sink.Connections() > 0; })) << Again;
}

} // namespace
