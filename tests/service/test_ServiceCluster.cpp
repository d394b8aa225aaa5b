// Several CorvessaService processes as one service: on one store (the embedded files of a
// shared folder, or one Redis), sharing ports, surviving a kill and a Redis restart; and
// the validation page's limits on a real process.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <memory>
#include <thread>

#include "ServiceRig.h"
#include "SmtpSink.h"
#include "TestFolder.h"

namespace fs = std::filesystem;

namespace {

const std::string Link = "/Executables/ChalResp.dll/Go?&recipient=me@home.test&sender=bob@far.test";

// Polls Condition every 100 ms for up to Seconds; whether it came true.
template <typename F> bool WaitFor(F Condition, int Seconds = 20) {
    const auto Deadline = std::chrono::steady_clock::now() + std::chrono::seconds(Seconds);
    while (std::chrono::steady_clock::now() < Deadline) {
        if (Condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return Condition();
}

// The value of one metrics line ("name{labels}"), or -1 when it is not there.
long Metric(int Port, const std::string& Name) {
    const std::string Text = HttpGet(Port, "/metrics").Body;
    const size_t At = Text.find("\n" + Name + " ");
    return At == std::string::npos ? -1 : std::atol(Text.c_str() + At + Name.size() + 2);
}

// Two instances on one store. "files": one data folder on this host; "redis": each its own
// folder (as on two hosts), the same secret, one Redis.
class ServiceCluster : public ::testing::TestWithParam<std::string> {
protected:
    TTestFolder Folder{"service-cluster"};
    TSmtpSink Sink;
    std::unique_ptr<TRedisServer> Redis;

    void SetUp() override {
        if (GetParam() == "redis") Redis = std::make_unique<TRedisServer>(Folder.File("redis"));
    }
    std::string Home(int Which) const {
        return GetParam() == "redis" ? Folder.File("host" + std::to_string(Which))
                                     : Folder.File("shared");
    }
    std::unique_ptr<TServiceInstance> Instance(int Which, std::vector<std::string> Args = {}) {
        if (GetParam() == "redis") {
            Args.insert(Args.end(),
                        {"--store", "redis", "--redis-port", std::to_string(Redis->Port())});
            // Hosts of one service share its secret; the first host made it.
            const fs::path Secret = fs::path(Home(0)) / "CorvessaService.secret";
            if (Which != 0 && fs::exists(Secret)) {
                fs::create_directories(Home(Which));
                fs::copy_file(Secret, fs::path(Home(Which)) / "CorvessaService.secret",
                              fs::copy_options::overwrite_existing);
            }
        }
        return std::make_unique<TServiceInstance>(
            Home(Which), Args,
            std::vector<std::string>{"CORVESSA_SERVICE_SMTP_PORT=" + std::to_string(Sink.Port())});
    }
};

} // namespace

TEST_P(ServiceCluster, LinkUsedOnOneIsRefusedOnTheOther) {
    auto A = Instance(0);
    auto B = Instance(1);
    // The digits shown by one instance are accepted by the other.
    const std::string Digits = PageNumbers(HttpGet(A->WebPort(), Link).Body);
    ASSERT_FALSE(Digits.empty());
    const rHttpAnswer Thanks = HttpPost(B->WebPort(), Link, "answer=" + Digits);
    EXPECT_EQ(Thanks.Status, 200) << Thanks.Body;
    ASSERT_EQ(Sink.Mails().size(), 1u);
    for (TServiceInstance* I : {A.get(), B.get()}) {
        EXPECT_EQ(HttpGet(I->WebPort(), Link).Status, 410);
        EXPECT_EQ(HttpGet(I->WebPort(), Link + ".").Status, 410); // the recipient spelled otherwise
        EXPECT_EQ(HttpPost(I->WebPort(), Link, "answer=" + Digits).Status, 410);
    }
    EXPECT_EQ(Sink.Mails().size(), 1u);

    // Its return postage validates once, on whichever instance sees it first.
    const std::string Postage = TSmtpSink::Header(Sink.Mails()[0], "x-QRVReturnPost");
    const std::string Token = Postage.substr(0, Postage.find(':'));
    EXPECT_EQ(AskUdp(B->Port(2), "VALIDATE " + Token + ":me@home.test"), "OK");
    EXPECT_EQ(AskUdp(A->Port(2), "VALIDATE " + Token + ":me@home.test"), "NO");
    EXPECT_EQ(AskUdp(B->Port(2), "VALIDATE " + Token + ":me@home.test"), "NO");
}

TEST_P(ServiceCluster, LimitsCountAcrossInstances) {
    auto A = Instance(0, {"--max-authorizations", "4", "--max-stamped", "3"});
    auto B = Instance(1, {"--max-authorizations", "4", "--max-stamped", "3"});
    std::string Code;
    for (int I = 0; I < 4; ++I) {
        const std::string Reply = AskUdp((I % 2 ? B : A)->Port(0), "AUTHORIZE");
        ASSERT_NE(Reply.find(','), std::string::npos) << I << " " << Reply;
        Code = Reply.substr(0, Reply.find(','));
    }
    EXPECT_EQ(AskUdp(A->Port(0), "AUTHORIZE"), "DENIED");
    EXPECT_EQ(AskUdp(B->Port(0), "AUTHORIZE"), "DENIED");
    EXPECT_EQ(AskUdp(A->Port(1), "STAMP " + Code + ":a@x.org,b@x.org").rfind("x-CORVESSA: ", 0),
              0u);
    EXPECT_EQ(AskUdp(B->Port(1), "STAMP " + Code + ":c@x.org,d@x.org"),
              "452 Daily limit of stamped recipients reached");
    EXPECT_EQ(AskUdp(B->Port(1), "STAMP " + Code + ":c@x.org").rfind("x-CORVESSA: ", 0), 0u);
    // Each instance counts what it refused.
    EXPECT_EQ(
        Metric(A->MetricsPort(), "corvessa_refusals_total{kind=\"AUTHORIZE\",reason=\"limit\"}"),
        1);
    EXPECT_EQ(Metric(B->MetricsPort(), "corvessa_refusals_total{kind=\"STAMP\",reason=\"limit\"}"),
              1);
}

TEST_P(ServiceCluster, KilledInstanceLosesNothing) {
    auto A = Instance(0, {"--max-authorizations", "3"});
    const std::string Digits = PageNumbers(HttpGet(A->WebPort(), Link).Body);
    ASSERT_EQ(HttpPost(A->WebPort(), Link, "answer=" + Digits).Status, 200);
    EXPECT_NE(AskUdp(A->Port(0), "AUTHORIZE"), "DENIED");
    EXPECT_NE(AskUdp(A->Port(0), "AUTHORIZE"), "DENIED");
    const std::string Stamp = StampToken(A->Port(0), A->Port(1), "me@home.test"); // the third
    ASSERT_FALSE(Stamp.empty());
    A->Stop(SIGKILL);

    auto Again = Instance(1, {"--max-authorizations", "3"});
    EXPECT_EQ(HttpGet(Again->WebPort(), Link).Status, 410);
    EXPECT_EQ(AskUdp(Again->Port(0), "AUTHORIZE"), "DENIED");
    EXPECT_EQ(AskUdp(Again->Port(2), "VALIDATE " + Stamp + ":me@home.test"), "OK");
    EXPECT_EQ(Sink.Mails().size(), 1u);
}

// A rotation started by the command line while instances serve: stamps made before it stay
// good on both, and so do those made after it; a second rotation retires the first key.
TEST_P(ServiceCluster, SecretRotationWhileServing) {
    auto A = Instance(0);
    auto B = Instance(1);
    const std::string Before = StampToken(A->Port(0), A->Port(1), "me@home.test");
    ASSERT_FALSE(Before.empty());
    std::vector<std::string> Rotate = {"--home", Home(0), "--rotate-secret"};
    if (GetParam() == "redis")
        Rotate.insert(Rotate.end(),
                      {"--store", "redis", "--redis-port", std::to_string(Redis->Port())});
    std::string Command =
        "\"${CORVESSA_BIN:-" +
        (fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "bin").string() +
        "}/CorvessaService\"";
    for (const std::string& A : Rotate)
        Command += " '" + A + "'";
    ASSERT_EQ(std::system((Command + " >/dev/null").c_str()), 0);
    for (TServiceInstance* I : {A.get(), B.get()})
        EXPECT_EQ(AskUdp(I->Port(2), "VALIDATE " + Before + ":me@home.test"), "OK");
    // Both pick the new generation up (at once for a token they do not know, or by timer).
    EXPECT_TRUE(WaitFor([&] {
        const std::string After = StampToken(B->Port(0), B->Port(1), "me@home.test");
        return !After.empty() &&
               AskUdp(A->Port(2), "VALIDATE " + After + ":me@home.test") == "OK" &&
               AskUdp(B->Port(2), "VALIDATE " + After + ":me@home.test") == "OK";
    }));
    ASSERT_EQ(std::system((Command + " >/dev/null").c_str()), 0);
    for (TServiceInstance* I : {A.get(), B.get()})
        EXPECT_TRUE(WaitFor(
            [&] { return AskUdp(I->Port(2), "VALIDATE " + Before + ":me@home.test") == "NO"; }));
}

// Two processes on the same ports with SO_REUSEPORT: every request is answered, and the
// kernel gives each process a share.
TEST_P(ServiceCluster, TwoProcessesShareThePorts) {
    std::vector<std::string> Args = {"--share-ports", "1"};
    const char* const Names[] = {"--auth-port", "--stamp-port", "--verify-port", "--trust-port"};
    for (const char* Name : Names)
        Args.insert(Args.end(), {Name, std::to_string(FreePort())});
    Args.insert(Args.end(), {"--max-authorizations", "100000"});
    auto A = Instance(0, Args);
    auto B = Instance(1, Args);
    ASSERT_EQ(A->Port(0), B->Port(0));
    for (int I = 0; I < 200; ++I) // a fresh client socket each time, as the client does
        ASSERT_EQ(AskUdp(A->Port(0), "PORTTEST"), "OK") << I;
    const long OnA = Metric(A->MetricsPort(), "corvessa_requests_total{kind=\"PORTTEST\"}");
    const long OnB = Metric(B->MetricsPort(), "corvessa_requests_total{kind=\"PORTTEST\"}");
    EXPECT_EQ(OnA + OnB, 200);
    EXPECT_GT(OnA, 0);
    EXPECT_GT(OnB, 0);
    // Without sharing, a second process on a taken port fails, naming it.
    std::vector<std::string> Plain(Args.begin() + 2, Args.end());
    EXPECT_THROW(Instance(1, Plain), std::runtime_error);
}

TEST_P(ServiceCluster, CheckConfigReportsTheStore) {
    std::string Command =
        "\"" +
        (fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "bin" / "CorvessaService")
            .string() +
        "\" --home '" + Home(0) + "' --check-config";
    if (GetParam() == "redis")
        Command += " --store redis --redis-port " + std::to_string(Redis->Port());
    auto Run = [](const std::string& C, std::string& Out) {
        FILE* P = popen(C.c_str(), "r");
        char Buffer[4096];
        Out.clear();
        for (size_t N; (N = fread(Buffer, 1, sizeof Buffer, P)) > 0;)
            Out.append(Buffer, N);
        const int Status = pclose(P);
        return WIFEXITED(Status) ? WEXITSTATUS(Status) : -1;
    };
    std::string Out;
    EXPECT_EQ(Run(Command, Out), 0) << Out;
    EXPECT_NE(Out.find("configuration OK"), std::string::npos) << Out;
    EXPECT_NE(Out.find("metrics: 127.0.0.1:2690"), std::string::npos) << Out;
    EXPECT_NE(Out.find(GetParam() == "redis" ? "store: redis at 127.0.0.1:" : "store: files in "),
              std::string::npos)
        << Out;
    EXPECT_EQ(Run(Command + " --max-stamped 0", Out), 2);
    if (GetParam() == "redis") {
        Redis->Stop();
        EXPECT_EQ(Run(Command, Out), 1) << Out;
        EXPECT_NE(Out.find("error: store: Cannot connect to Redis"), std::string::npos) << Out;
        Redis->Start();
    }
}

INSTANTIATE_TEST_SUITE_P(Stores, ServiceCluster, ::testing::Values("files", "redis"),
                         [](const auto& Info) { return Info.param; });

// Redis going away mid-run: requests that need it are dropped and counted, standard error
// says so once, and when Redis is back the service carries on with what Redis kept.
TEST(ServiceRedis, RestartIsReportedAndRecoveredFrom) {
    TTestFolder Folder("service-redis");
    TSmtpSink Sink;
    TRedisServer Redis(Folder.File("redis"));
    TServiceInstance A(Folder.File("host"),
                       {"--store", "redis", "--redis-port", std::to_string(Redis.Port())},
                       {"CORVESSA_SERVICE_SMTP_PORT=" + std::to_string(Sink.Port())});
    const std::string Digits = PageNumbers(HttpGet(A.WebPort(), Link).Body);
    ASSERT_EQ(HttpPost(A.WebPort(), Link, "answer=" + Digits).Status, 200);

    Redis.Stop();
    EXPECT_EQ(AskUdp(A.Port(0), "AUTHORIZE", 1000), "");
    EXPECT_EQ(AskUdp(A.Port(0), "PORTTEST"), "OK"); // what needs no store goes on
    EXPECT_EQ(HttpGet(A.WebPort(), Link).Status, 503);
    EXPECT_GE(Metric(A.MetricsPort(), "corvessa_drops_total{reason=\"store\"}"), 1);
    EXPECT_NE(A.Errors().find("store unavailable"), std::string::npos) << A.Errors();

    Redis.Start();
    // As a client does: ask again until answered.
    EXPECT_TRUE(WaitFor(
        [&] { return AskUdp(A.Port(0), "AUTHORIZE", 500).find(',') != std::string::npos; }));
    EXPECT_EQ(HttpGet(A.WebPort(), Link).Status, 410); // kept across the restart
    EXPECT_NE(A.Errors().find("store available again"), std::string::npos) << A.Errors();
}

// The validation page refuses what is too large before reading it whole.
TEST(ServicePage, RefusesLargeRequestsWithoutReadingThem) {
    TTestFolder Folder("service-page");
    TServiceInstance A(Folder.Path);
    ASSERT_EQ(HttpGet(A.WebPort(), Link).Status, 200);
    const long Before = A.PeakKb();
    const std::string Post = "POST " + Link +
                             " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: "
                             "application/x-www-form-urlencoded\r\nContent-Length: ";
    const struct {
        std::string Head;
        size_t Body;
        int Status;
    } Cases[] = {
        {Post + "20000000\r\n\r\n", 20000000, 413},
        {Post + "65537\r\n\r\n", 65537, 413},
        {Post + "65536\r\n\r\n", 65536, 200}, // at the limit: the page, new numbers
        {"GET " + Link + " HTTP/1.1\r\nX-Big: " + std::string(1000000, 'b') + "\r\n\r\n", 0, 431},
        {"GET " + Link + " HTTP/1.1\r\nX-Big: " + std::string(16500, 'b') + "\r\n\r\n", 0, 431},
        {"GET " + Link + " HTTP/1.1\r\nX-Big: " + std::string(16000, 'b') + "\r\n\r\n", 0, 200},
        {"POST " + Link + " HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n", 0, 411},
    };
    for (const auto& C : Cases)
        EXPECT_EQ(RawHttp(A.WebPort(), C.Head, C.Body).Status, C.Status) << C.Head.substr(0, 60);
    // 20 MB went by without the service holding it.
    EXPECT_LT(A.PeakKb() - Before, 8 * 1024) << Before << " kB before";
    EXPECT_EQ(HttpGet(A.WebPort(), Link).Status, 200);
    EXPECT_GE(Metric(A.MetricsPort(), "corvessa_web_requests_total{status=\"413\"}"), 2);
}

// One structured line per LogSample requests of each kind, without codes, stamps or the
// addresses they carry.
TEST(ServiceLog, SampledStructuredLines) {
    TTestFolder Folder("service-log");
    TServiceInstance A(Folder.Path, {"--log-sample", "2"});
    for (int I = 0; I < 4; ++I)
        ASSERT_EQ(AskUdp(A.Port(0), "PORTTEST"), "OK");
    const std::string Auth = AskUdp(A.Port(0), "AUTHORIZE");
    const std::string Code = Auth.substr(0, Auth.find(','));
    std::string Token;
    for (int I = 0; I < 3; ++I)
        Token = StampToken(A.Port(0), A.Port(1), "secret.person@home.test");
    ASSERT_FALSE(Token.empty());
    EXPECT_EQ(AskUdp(A.Port(2), "VALIDATE " + Token + ":secret.person@home.test"), "OK");
    ASSERT_EQ(HttpGet(A.WebPort(), Link).Status, 200);
    A.Stop();
    const std::string Log = A.Errors();
    auto Count = [&](const std::string& Text) {
        size_t N = 0;
        for (size_t At = Log.find(Text); At != std::string::npos; At = Log.find(Text, At + 1))
            ++N;
        return N;
    };
    EXPECT_EQ(Count("CorvessaService: kind=PORTTEST source=127.0.0.1 outcome=ok reason=- micros="),
              2u)
        << Log;
    EXPECT_EQ(Count("kind=AUTHORIZE "), 2u) << Log; // 4 authorizations
    EXPECT_EQ(Count("kind=STAMP "), 2u) << Log;     // 3 stamps
    EXPECT_EQ(Count("kind=VALIDATE "), 1u) << Log;
    EXPECT_EQ(Count("kind=PAGE source=127.0.0.1 method=GET status=200"), 1u) << Log;
    EXPECT_EQ(Log.find(Code), std::string::npos);
    EXPECT_EQ(Log.find(Token), std::string::npos);
    EXPECT_EQ(Log.find("secret.person"), std::string::npos);
    EXPECT_EQ(Log.find("me@home.test"), std::string::npos);
}
