// The service requests against the real CorvessaService and against scripted peers.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>

#include "TestFolder.h"
#include "UdpPeer.h"
#include "UdpServiceProcess.h"
#include "common/uThreadTimer.h"
#include "common/uVxUtil.h"
#include "protocol/uServiceRequests.h"

namespace fs = std::filesystem;
using Replies = std::vector<UdpPeer::Reply>;

namespace {

std::string ReadFile(const std::string& Path) {
    std::ifstream In(Path, std::ios::binary);
    std::stringstream S;
    S << In.rdbuf();
    return S.str();
}

class TTestLink : public TServiceClientLink {
public:
    std::string Host = "127.0.0.1";
    std::string Address = "  me@example.org ";
    std::vector<bool> Changes;
    std::string ServiceHost() const override { return Host; }
    std::string AccountAddress() const override { return Address; }
    void ServiceConnectionChanged(bool Connected) override { Changes.push_back(Connected); }
};

class ServiceRequests : public ::testing::Test {
protected:
    void SetUp() override { Folder = MakeTempFolder("protocol"); }
    void TearDown() override {
        Requests.reset();
        Service.reset();
        std::error_code Ec;
        fs::remove_all(Folder, Ec);
    }

    void StartService(const std::vector<std::string>& Args = {}) {
        Service = std::make_unique<UdpServiceProcess>(Folder + "/service", Args);
    }
    rServiceSettings SettingsOf(const UdpServiceProcess& S) const {
        rServiceSettings Settings;
        Settings.AuthPort = S.AuthPort();
        Settings.ForewardPort = S.ForewardPort();
        Settings.VerifyPort = S.VerifyPort();
        Settings.TrustPort = S.TrustPort();
        Settings.DefaultServiceHost = "127.0.0.1";
        Settings.TrustFileName = TrustFile();
        return Settings;
    }
    void MakeRequests(const rServiceSettings& Settings) {
        Requests = std::make_unique<TServiceRequests>(Link);
        Requests->RetryPauseMs = 50; // the 5 s pause only slows the tests down
        Requests->CreateServiceSockets(Settings);
    }
    std::string TrustFile() const { return Folder + "/Trust.FN"; }

    // The stamp value of a stamp line: what a receiving client hands to ValidateStamp.
    static std::string StampValue(const std::string& Line) {
        const std::string Name = "x-CORVESSA: ";
        EXPECT_EQ(Line.substr(0, Name.size()), Name);
        return Line.substr(Name.size());
    }

    std::string Folder;
    TTestLink Link;
    std::unique_ptr<UdpServiceProcess> Service;
    std::unique_ptr<TServiceRequests> Requests;
};

} // namespace

TEST_F(ServiceRequests, StampIssuedThenValidatedThenServiceStopped) {
    StartService();
    MakeRequests(SettingsOf(*Service));
    EXPECT_EQ(Requests->ConnectionState, csConnected);
    EXPECT_EQ(Link.Changes, std::vector<bool>{true});
    EXPECT_TRUE(Requests->PortTest());
    EXPECT_TRUE(Requests->CheckServiceConnection());
    EXPECT_EQ(Link.Changes, std::vector<bool>{true}); // already connected: nothing changes

    std::string Head;
    Requests->Authorize(Head);
    const size_t Comma = Head.find(',');
    ASSERT_NE(Comma, std::string::npos) << Head;
    EXPECT_EQ(Head.substr(Comma + 1), "0");
    EXPECT_EQ(Requests->StampHost, "127.0.0.1");
    const std::string Code = Head.substr(0, Comma);

    std::string Line;
    // Stamped for the account among others: it validates for the account.
    Requests->RequestStamp(Code, "a@example.org,me@example.org", Line);
    ASSERT_EQ(Line.substr(0, 1), "x");
    const std::string Value = StampValue(Line);

    std::string Reply;
    Requests->ValidateStamp(Value, Reply);
    EXPECT_EQ(Reply, "OK");
    Requests->ValidateStamp("  " + Value + "  ", Reply);
    EXPECT_EQ(Reply, "OK");

    // A changed character anywhere in the token makes it worthless.
    const size_t Colon = Value.find(':');
    for (size_t At : {size_t(0), size_t(3), Colon - 1}) {
        std::string Tampered = Value;
        Tampered[At] = Tampered[At] == 'a' ? 'b' : 'a';
        Requests->ValidateStamp(Tampered, Reply);
        EXPECT_EQ(Reply, "NO") << Tampered;
    }
    // A stamp request with a code the service never issued is refused.
    Requests->RequestStamp(std::string(Code.size(), '0'), "a@example.org", Reply);
    EXPECT_EQ(Reply.substr(0, 3), "550");

    // Without the service every request fails with the transport's words.
    EXPECT_EQ(Service->Stop(), 0);
    EXPECT_FALSE(Requests->PortTest());
    EXPECT_FALSE(Requests->CheckServiceConnection());
    EXPECT_EQ(Requests->ConnectionState, csFailed);
    EXPECT_EQ(Link.Changes, (std::vector<bool>{true, false}));
    try {
        Requests->Authorize(Head);
        ADD_FAILURE() << "no error";
    } catch (const Exception& E) {
        EXPECT_EQ(E.Message(),
                  "Server Not responding to Authorization Request\r\nServer Unavailable");
    }
    try {
        Requests->RequestStamp(Code, "a@example.org", Reply);
        ADD_FAILURE() << "no error";
    } catch (const Exception& E) {
        EXPECT_EQ(E.Message(), "No response to Stamp Request\r\nServer Unavailable");
    }
    try {
        Requests->ValidateStamp(Value, Reply); // host trusted already: the validation is sent
        ADD_FAILURE() << "no error";
    } catch (const Exception& E) {
        EXPECT_EQ(E.Message(), "Corvessa Server Not responding to Validation Request");
    }

    Requests.reset(); // writes the trust list
    EXPECT_EQ(ReadFile(TrustFile()), "127.0.0.1\r\n");
}

TEST_F(ServiceRequests, CommercialStampsValidateAsCS) {
    StartService({"--commercial", "1"});
    MakeRequests(SettingsOf(*Service));
    std::string Head, Line, Reply;
    Requests->Authorize(Head);
    Requests->RequestStamp(Head.substr(0, Head.find(',')), "me@example.org", Line);
    Requests->ValidateStamp(StampValue(Line), Reply);
    EXPECT_EQ(Reply, "CS");
}

TEST_F(ServiceRequests, TooManyRecipients) {
    StartService({"--max-recipients", "2"});
    MakeRequests(SettingsOf(*Service));
    std::string Head, Reply;
    Requests->Authorize(Head);
    const std::string Code = Head.substr(0, Head.find(','));
    Requests->RequestStamp(Code, "a@x.org,b@x.org", Reply);
    EXPECT_EQ(Reply.substr(0, 1), "x");
    Requests->RequestStamp(Code, "a@x.org,b@x.org,c@x.org", Reply);
    EXPECT_EQ(Reply.substr(0, 3), "550");

    // A list too long for one datagram is refused at once, not cut and not retried.
    std::string Long;
    for (int I = 0; I < 40; ++I)
        Long += (I ? "," : "") + std::string("someone") + std::to_string(I) + "@example.org";
    EXPECT_THROW(Requests->RequestStamp(Code, Long, Reply), ERequestTooLong);
}

TEST_F(ServiceRequests, PacingMakesTheNextAuthorizationWait) {
    StartService({"--pacing", "20"});
    MakeRequests(SettingsOf(*Service));
    TThreadTimer Timer;
    Timer.Period = 1;
    Timer.Resolution = 1;
    Requests->AttachTransmitTimer(Timer);
    ASSERT_TRUE(Timer.Start());
    int Pumped = 0;
    SetMessagePump([&] { ++Pumped; });

    std::string Head;
    Requests->Authorize(Head);
    EXPECT_EQ(Head.substr(Head.find(',') + 1), "20");
    Requests->SetTransmitPacing(20); // as the outgoing session does with N
    EXPECT_EQ(Requests->TransmitCounter.load(), 200);

    const auto Start = std::chrono::steady_clock::now();
    Requests->Authorize(Head);
    const auto Waited = std::chrono::steady_clock::now() - Start;
    EXPECT_GE(Waited, std::chrono::milliseconds(1900));
    EXPECT_EQ(Requests->TransmitInterval, 400);
    EXPECT_GT(Pumped, 0); // the wait let messages run
    SetMessagePump(nullptr);
    Timer.Stop();
}

TEST_F(ServiceRequests, ThreeDenialsGiveAnEmptyCodeWithoutError) {
    StartService({"--deny", "1"});
    MakeRequests(SettingsOf(*Service));
    Requests->StampHost = "stale";
    std::string Head = "stale";
    EXPECT_NO_THROW(Requests->Authorize(Head));
    EXPECT_EQ(Head, "");
    EXPECT_EQ(Requests->StampHost, "");
}

TEST_F(ServiceRequests, AuthorizeTriesThreeTimesAndPortTestTwice) {
    int Denials = 2;
    UdpPeer Peer([&](const std::string& D) {
        const std::string N = UdpPeer::NumberOf(D), T = UdpPeer::TextOf(D);
        if (T == "PORTTEST") return Replies{N + " NO"};
        if (Denials-- > 0) return Replies{N + " DENIED"};
        return Replies{N + " code1,5 stamp.example"};
    });
    rServiceSettings Settings;
    Settings.AuthPort = Peer.Port();
    Settings.TrustFileName = TrustFile();
    MakeRequests(Settings); // its connection check sends two port tests
    EXPECT_EQ(Requests->ConnectionState, csFailed);
    EXPECT_EQ(Link.Changes, std::vector<bool>{false});
    std::string Head;
    Requests->Authorize(Head);
    EXPECT_EQ(Head, "code1,5");
    EXPECT_EQ(Requests->StampHost, "stamp.example");
    ASSERT_TRUE(Peer.WaitForCount(5, 5000));
    const auto Got = Peer.Received();
    EXPECT_EQ(std::vector<std::string>(Got.begin(), Got.end()),
              (std::vector<std::string>{"0 PORTTEST", "1 PORTTEST", "2 AUTHORIZE", "3 AUTHORIZE",
                                        "4 AUTHORIZE"}));
}

TEST_F(ServiceRequests, UntrustedHostGetsNoDatagram) {
    StartService({"--trusted-hosts", "127.0.0.3"});
    // A validation host on another loopback address; it answers whatever it is asked.
    UdpPeer Other([](const std::string& D) { return Replies{UdpPeer::NumberOf(D) + " OK"}; },
                  "127.0.0.2");
    UdpPeer Trusted([](const std::string& D) { return Replies{UdpPeer::NumberOf(D) + " CS"}; },
                    "127.0.0.3");
    rServiceSettings Settings = SettingsOf(*Service);
    Settings.VerifyPort = Other.Port();
    MakeRequests(Settings);
    std::string Reply;
    Requests->ValidateStamp("token:127.0.0.2", Reply);
    EXPECT_EQ(Reply, "NO");
    EXPECT_EQ(Other.ReceivedCount(), 0u);

    // The same socket settings reach a trusted host, with the account address trimmed.
    Requests.reset();
    Settings.VerifyPort = Trusted.Port();
    MakeRequests(Settings);
    Requests->ValidateStamp(" token :127.0.0.3", Reply);
    EXPECT_EQ(Reply, "CS");
    ASSERT_TRUE(Trusted.WaitForCount(1, 5000));
    EXPECT_EQ(Trusted.Received()[0], "0 VALIDATE token:me@example.org");
    Requests.reset();
    EXPECT_EQ(ReadFile(TrustFile()), "127.0.0.3\r\n");
}

TEST_F(ServiceRequests, TrustFileKeepsHostsAcrossRuns) {
    { TTrustCheck Empty("127.0.0.1", UdpPeer::UnusedPort(), TrustFile()); }
    EXPECT_TRUE(fs::exists(TrustFile())); // written also when empty
    EXPECT_EQ(ReadFile(TrustFile()), "");

    StartService({"--trusted-hosts", "first.example, second.example"});
    {
        TTrustCheck Check("127.0.0.1", Service->TrustPort(), TrustFile());
        EXPECT_TRUE(Check.CheckHost("first.example"));
        EXPECT_TRUE(Check.CheckHost("SECOND.example"));
        EXPECT_FALSE(Check.CheckHost("evil.example"));
        EXPECT_TRUE(Check.CheckHost("First.Example")); // known already, any case
        EXPECT_EQ(Check.Hosts().Count(), 2);
    }
    EXPECT_EQ(ReadFile(TrustFile()), "first.example\r\nSECOND.example\r\n");
    Service->Stop();

    // The next run asks nobody about hosts it knows; unknown ones are asked and refused.
    UdpPeer Counter([](const std::string& D) { return Replies{UdpPeer::NumberOf(D) + " NO"}; });
    {
        TTrustCheck Check("127.0.0.1", Counter.Port(), TrustFile());
        EXPECT_TRUE(Check.CheckHost("first.example"));
        EXPECT_TRUE(Check.CheckHost("second.example"));
        EXPECT_EQ(Counter.ReceivedCount(), 0u);
        EXPECT_FALSE(Check.CheckHost("evil.example"));
        ASSERT_TRUE(Counter.WaitForCount(1, 5000));
        EXPECT_EQ(Counter.Received()[0], "0 evil.example");
    }
    EXPECT_EQ(ReadFile(TrustFile()), "first.example\r\nSECOND.example\r\n");
}

// ---------------------------------------------------------------------------------------------
// The validations of one check in flight together

namespace {

// What the scripted validation host answers for a stamp: the word its name begins with.
std::string WordFor(const std::string& Stamp) {
    if (Stamp.rfind("good", 0) == 0) return "OK";
    if (Stamp.rfind("comm", 0) == 0) return "CS";
    return "NO";
}

// The stamp of "N VALIDATE stamp:address".
std::string StampOf(const std::string& Datagram) {
    std::string T = UdpPeer::TextOf(Datagram);
    T = T.substr(std::string("VALIDATE ").size());
    return T.substr(0, T.find(':'));
}

} // namespace

TEST_F(ServiceRequests, ValidationWindowAgreesWithOneAtATime) {
    StartService();
    MakeRequests(SettingsOf(*Service));
    std::string Head;
    Requests->Authorize(Head);
    const std::string Code = Head.substr(0, Head.find(','));
    std::vector<std::string> References;
    for (int I = 0; I < 12; ++I) {
        std::string Line;
        Requests->RequestStamp(Code, I % 3 ? "me@example.org" : "other@example.org", Line);
        std::string Value = StampValue(Line);
        if (I % 4 == 1) Value[0] = Value[0] == 'a' ? 'b' : 'a'; // tampered
        References.push_back(Value);
    }
    const auto Window = Requests->ValidationWindow();
    // Asked all at once: at most the window's width unanswered (how many the service has
    // answered meanwhile depends on the machine; the scripted host below shows them together).
    std::vector<std::string> Ours;
    TValidationWindow Narrow(*Requests->TrustCheck(), Service->VerifyPort(), "me@example.org", 5);
    for (const auto& R : References)
        Narrow.Start(R);
    EXPECT_GE(Narrow.MostOutstanding(), 1);
    EXPECT_LE(Narrow.MostOutstanding(), 5);
    for (const auto& R : References)
        Ours.push_back(Narrow.Result(R));
    for (const auto& R : References)
        Window->Start(R);
    std::vector<std::string> Wide;
    for (auto It = References.rbegin(); It != References.rend(); ++It)
        Wide.insert(Wide.begin(), Window->Result(*It));
    EXPECT_LE(Window->MostOutstanding(), 12);
    EXPECT_EQ(Window->DatagramsSent(), 12);
    EXPECT_LE(Narrow.MostOutstanding(), 5);
    EXPECT_EQ(Narrow.DatagramsSent(), 12);
    EXPECT_EQ(Window->Outstanding(), 0);
    int Valid = 0;
    for (size_t I = 0; I < References.size(); ++I) {
        std::string One;
        Requests->ValidateStamp(References[I], One);
        EXPECT_EQ(Ours[I], One) << I;
        EXPECT_EQ(Wide[I], One) << I;
        Valid += One == "OK";
    }
    EXPECT_EQ(Valid, 6); // stamped for the account and not tampered with
}

TEST_F(ServiceRequests, ValidationWindowMatchesAnswersByTheirNumbers) {
    // The trust check says yes to every host.
    UdpPeer Trust([](const std::string& D) { return Replies{UdpPeer::NumberOf(D) + " OK"}; });
    const std::vector<std::string> Stamps = {"good1", "comm2", "bad3",  "lost4",
                                             "bare5", "late6", "gone7", "good8"};
    // The validation host answers nothing until every stamp came once, then all it holds in
    // reverse order, with a stranger's number among them. "lost4" loses its first datagram,
    // "bare5" is answered with its bare number first, "late6" hears the answer to its first
    // attempt (a wrong word) only after its second, and "gone7" is never answered.
    std::mutex Lock;
    std::set<std::string> Seen;
    std::vector<std::string> Held;
    std::map<std::string, std::string> FirstNumber;
    UdpPeer Validation([&](const std::string& D) {
        std::lock_guard<std::mutex> G(Lock);
        const std::string N = UdpPeer::NumberOf(D), Stamp = StampOf(D);
        const bool First = Seen.insert(Stamp).second;
        if (First) FirstNumber[Stamp] = N;
        Replies Out;
        std::string Answer = N + " " + WordFor(Stamp);
        if (Stamp == "gone7" || (Stamp == "lost4" && First)) Answer.clear();
        if (Stamp == "bare5" && First) Answer = N;
        if (Stamp == "late6") Answer = First ? std::string() : FirstNumber[Stamp] + " CS";
        if (Stamp == "late6" && !First) Out.push_back(Answer), Answer = N + " OK";
        if (Seen.size() < Stamps.size()) {
            if (!Answer.empty()) Held.push_back(Answer);
            return Out;
        }
        if (!Answer.empty()) Held.push_back(Answer);
        Out.push_back("4000000000 OK");
        for (auto It = Held.rbegin(); It != Held.rend(); ++It)
            Out.push_back(*It);
        Held.clear();
        return Out;
    });
    TTrustCheck Check("127.0.0.1", Trust.Port(), TrustFile());
    TValidationWindow Window(Check, Validation.Port(), "me@example.org",
                             TValidationWindow::DefaultWindow, 300, 3);
    for (const auto& S : Stamps)
        Window.Start(S + ":127.0.0.1");
    EXPECT_EQ(Window.MostOutstanding(), int(Stamps.size()));
    for (const auto& S : Stamps) {
        if (S == "gone7") {
            try {
                Window.Result(S + ":127.0.0.1");
                ADD_FAILURE() << "no answer must raise";
            } catch (const Exception& E) {
                EXPECT_EQ(E.Message(), "Corvessa Server Not responding to Validation Request");
            }
            continue;
        }
        const std::string Expected = WordFor(S == "late6" ? "good" : S);
        EXPECT_EQ(Window.Result(S + ":127.0.0.1"), Expected) << S;
    }
    // Every attempt went out under its own number, to the account's address.
    const auto Got = Validation.Received();
    std::set<std::string> Numbers;
    std::map<std::string, int> Attempts;
    for (const auto& D : Got) {
        EXPECT_TRUE(Numbers.insert(UdpPeer::NumberOf(D)).second) << D;
        EXPECT_NE(D.find(":me@example.org"), std::string::npos) << D;
        ++Attempts[StampOf(D)];
    }
    EXPECT_EQ(Attempts["good1"], 1);
    EXPECT_EQ(Attempts["lost4"], 2);
    EXPECT_EQ(Attempts["bare5"], 2);
    EXPECT_EQ(Attempts["late6"], 2);
    EXPECT_EQ(Attempts["gone7"], 3);
    EXPECT_EQ(Window.Outstanding(), 0);
}

TEST_F(ServiceRequests, ValidationWindowTellsAnUntrustedHostAndAClosedPort) {
    UdpPeer Trust([](const std::string& D) {
        return Replies{UdpPeer::NumberOf(D) + (UdpPeer::TextOf(D) == "127.0.0.1" ? " OK" : " NO")};
    });
    TTrustCheck Check("127.0.0.1", Trust.Port(), TrustFile());
    TValidationWindow Window(Check, UdpPeer::UnusedPort(), "me@example.org",
                             TValidationWindow::DefaultWindow, 2000, 3);
    EXPECT_EQ(Window.Result("good:127.0.0.2"), "NO");
    EXPECT_EQ(Window.DatagramsSent(), 0);
    // No one listens at the validation port: each attempt is refused, and the answer is
    // known long before any time-out.
    EXPECT_THROW(Window.Result("good:127.0.0.1"), Exception);
    EXPECT_LE(Window.DatagramsSent(), 3);
}
