// The stand-in service's answers, its stamp secret and its configuration, without sockets.
#include <gtest/gtest.h>

#include <QByteArray>
#include <QCryptographicHash>
#include <QDateTime>
#include <QMessageAuthenticationCode>

#include <arpa/inet.h>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <netinet/in.h>
#include <regex>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "TestFolder.h"
#include "common/uErrors.h"
#include "service/uServiceAddress.h"
#include "service/uServiceConfig.h"
#include "service/uServiceResponder.h"
#include "service/uServiceStore.h"
#include "service/uStampAuthority.h"

namespace fs = std::filesystem;

namespace {

class ServiceUnit : public ::testing::Test {
protected:
    void SetUp() override {
        Folder = MakeTempFolder("service");
        Config.Folder = Folder;
        Config.StampHost = "stamps.example";
        Config.TrustedHosts = {"Other.Example"};
        Config.Pacing = 7;
        Config.MaxRecipients = 3;
        Authority = std::make_unique<TStampAuthority>(Folder);
        Authority->SetClock([this] { return Clock; });
        Store = MakeEmbeddedStore(Folder + "/Store");
        Responder = std::make_unique<TServiceResponder>(Config, *Authority, *Store);
    }
    void TearDown() override {
        std::error_code Ec;
        fs::remove_all(Folder, Ec);
    }
    std::string Ask(const std::string& Request, const std::string& Source = "192.0.2.1") {
        return Responder->AnswerText(Request, Source);
    }
    std::string Code(const std::string& Source = "192.0.2.1") {
        const std::string Reply = Ask("AUTHORIZE", Source);
        return Reply.substr(0, Reply.find(','));
    }
    // The token of a stamp line "x-CORVESSA: token:host".
    static std::string TokenOf(const std::string& Line) {
        const std::string Value = Line.substr(std::string("x-CORVESSA: ").size());
        return Value.substr(0, Value.find(':'));
    }

    std::string Folder;
    rServiceConfig Config;
    std::int64_t Clock = QDateTime::currentSecsSinceEpoch();
    std::unique_ptr<TStampAuthority> Authority;
    std::unique_ptr<TServiceStore> Store;
    std::unique_ptr<TServiceResponder> Responder;
};

} // namespace

TEST_F(ServiceUnit, BadDatagramsGetNoAnswer) {
    const std::vector<std::string> Bad = {"",
                                          "PORTTEST",
                                          "abc PORTTEST",
                                          " PORTTEST",
                                          "12345678901 PORTTEST",
                                          std::string("\x01\x02\xff PORTTEST"),
                                          "1 " + std::string(511, 'x')};
    for (const std::string& D : Bad) {
        std::string Reply = "left over", Log;
        EXPECT_FALSE(Responder->Answer(D, "192.0.2.1", Reply, Log)) << D.substr(0, 40);
        EXPECT_EQ(Reply, "");
    }
    std::string Reply, Log;
    ASSERT_TRUE(
        Responder->Answer("1 " + std::string(510, 'x'), "192.0.2.1", Reply, Log)); // 512 bytes
    EXPECT_EQ(Reply, "1 NO");
    ASSERT_TRUE(Responder->Answer(std::string("42 \x01\xfe", 5), "192.0.2.1", Reply, Log));
    EXPECT_EQ(Reply, "42 NO");
    ASSERT_TRUE(Responder->Answer("0 PORTTEST", "192.0.2.1", Reply, Log));
    EXPECT_EQ(Reply, "0 OK");
}

TEST_F(ServiceUnit, AuthorizationReplyCarriesCodePacingAndStampHost) {
    const std::string Reply = Ask("AUTHORIZE");
    const size_t Comma = Reply.find(','), Blank = Reply.find(' ');
    ASSERT_NE(Comma, std::string::npos);
    ASSERT_NE(Blank, std::string::npos);
    const std::string Code = Reply.substr(0, Comma);
    EXPECT_EQ(Reply.substr(Comma, Blank - Comma), ",7");
    EXPECT_EQ(Reply.substr(Blank + 1), "stamps.example");
    EXPECT_EQ(Code.find_first_of(",: "), std::string::npos);
    EXPECT_TRUE(Authority->CheckAuthorizationCode(Code));
    EXPECT_NE(Code, this->Code()); // every authorization gets its own code

    Config.Deny = true;
    EXPECT_EQ(Ask("AUTHORIZE"), "DENIED");
}

TEST_F(ServiceUnit, StampsAndTheirValidation) {
    const std::string Code = this->Code();
    const std::string Line = Ask("STAMP " + Code + ":a@x.org,b@x.org");
    ASSERT_EQ(Line.rfind("x-CORVESSA: ", 0), 0u) << Line;
    EXPECT_EQ(Line.substr(Line.rfind(':')), ":stamps.example");
    const std::string Token = TokenOf(Line);
    EXPECT_EQ(Token.find_first_of(": "), std::string::npos);
    EXPECT_EQ(Ask("VALIDATE " + Token + ":a@x.org"), "OK");
    EXPECT_EQ(Ask("VALIDATE " + Token + ":a@x.org"), "OK"); // a stamp is not used up

    Config.Commercial = true;
    const std::string Commercial = TokenOf(Ask("STAMP " + Code + ":a@x.org"));
    EXPECT_EQ(Ask("VALIDATE " + Commercial + ":a@x.org"), "CS");
    // The kind is part of what the HMAC covers: relabelling a stamp fails.
    for (char Kind : {'C', 'R'}) {
        std::string Relabelled = Token;
        Relabelled[0] = Kind;
        EXPECT_EQ(Ask("VALIDATE " + Relabelled + ":a@x.org"), "NO") << Kind;
    }

    for (size_t At = 0; At < Token.size(); At += 5) {
        std::string Tampered = Token;
        Tampered[At] = Tampered[At] == '1' ? '2' : '1';
        EXPECT_EQ(Ask("VALIDATE " + Tampered + ":a@x.org"), "NO") << At;
    }
    for (const char* Junk : {"VALIDATE ", "VALIDATE :", "VALIDATE x.y.z:me", "VALIDATE ..:"})
        EXPECT_EQ(Ask(Junk), "NO") << Junk;
}

TEST_F(ServiceUnit, StampRefusals) {
    const std::string Code = this->Code();
    struct {
        std::string Request;
        bool Refused;
    } Cases[] = {
        {"STAMP " + Code + ":a@x.org,b@x.org,c@x.org", false},
        {"STAMP " + Code + ":a@x.org,b@x.org,c@x.org,d@x.org", true}, // over Max Recipients
        {"STAMP " + Code + ":", true},                                // nobody
        {"STAMP " + Code, true},                                      // no colon
        {"STAMP 0123:a@x.org", true},                                 // never issued
        {"STAMP " + std::string(Code.size(), 'a') + ":a@x.org", true},
        {"STAMP :a@x.org", true},
    };
    for (const auto& C : Cases) {
        const std::string Reply = Ask(C.Request);
        if (C.Refused)
            EXPECT_EQ(Reply.substr(0, 4), "550 ") << C.Request;
        else
            EXPECT_EQ(Reply.substr(0, 1), "x") << C.Request;
    }
}

TEST_F(ServiceUnit, TrustRequests) {
    EXPECT_EQ(Ask("stamps.example"), "OK");
    EXPECT_EQ(Ask("STAMPS.EXAMPLE"), "OK");
    EXPECT_EQ(Ask("other.example"), "OK");
    EXPECT_EQ(Ask("evil.example"), "NO");
    EXPECT_EQ(Ask(""), "NO");
}

TEST_F(ServiceUnit, LogLinesHoldNoCodeOrStamp) {
    const std::string Code = this->Code();
    std::string Reply, Log;
    ASSERT_TRUE(Responder->Answer("5 STAMP " + Code + ":a@x.org", "192.0.2.1", Reply, Log));
    EXPECT_EQ(Log.find(Code), std::string::npos) << Log;
    const std::string Token = TokenOf(Reply.substr(2));
    EXPECT_EQ(Log.find(Token), std::string::npos) << Log;
    ASSERT_TRUE(Responder->Answer("6 VALIDATE " + Token + ":a@x.org", "192.0.2.1", Reply, Log));
    EXPECT_EQ(Log.find(Token), std::string::npos) << Log;
    EXPECT_EQ(Log, "VALIDATE -> OK");
}

TEST_F(ServiceUnit, SecretIsPrivateAndKeptAcrossStarts) {
    const std::string File = Folder + "/" + TStampAuthority::SecretFileName;
    struct stat St {};
    ASSERT_EQ(stat(File.c_str(), &St), 0);
    EXPECT_EQ(St.st_mode & 0777, 0600u);

    const std::string Token = TokenOf(Ask("STAMP " + Code() + ":a@x.org"));
    chmod(File.c_str(), 0644);
    TStampAuthority Again(Folder); // the next start of the service
    EXPECT_EQ(Again.CheckStampToken(Token, "a@x.org"), TStampAuthority::skPlain);
    ASSERT_EQ(stat(File.c_str(), &St), 0);
    EXPECT_EQ(St.st_mode & 0777, 0600u);

    const std::string OtherFolder = MakeTempFolder("service");
    TStampAuthority Other(OtherFolder); // another service with its own secret
    EXPECT_EQ(Other.CheckStampToken(Token, "a@x.org"), TStampAuthority::skInvalid);
    fs::remove_all(OtherFolder);
}

// The service works out its HMAC itself; it must be the standard HMAC over BLAKE2b-256, so
// that stamps and codes stay valid whatever computes them, for inputs of every length around
// the hash's block boundaries.
TEST_F(ServiceUnit, MacIsTheStandardHmacOverBlake2b) {
    std::ifstream In(Folder + "/" + TStampAuthority::SecretFileName);
    std::string Secret;
    std::getline(In, Secret);
    const QByteArray Key = QByteArray::fromHex(QByteArray::fromStdString(Secret));
    ASSERT_EQ(Key.size(), 32);
    for (size_t Length = 0; Length <= 400; ++Length) {
        std::string Contents;
        for (size_t I = 0; I < Length; ++I)
            Contents += static_cast<char>((I * 131 + Length) % 256);
        for (const std::string Purpose : {"AUTHORIZE", "STAMP"}) {
            QMessageAuthenticationCode Reference(QCryptographicHash::Blake2b_256, Key);
            Reference.addData(QByteArray::fromStdString(Purpose + "|" + Contents));
            EXPECT_EQ(Authority->Mac(Purpose, Contents),
                      Reference.result().toHex().left(32).toStdString())
                << Purpose << " " << Length;
        }
    }
}

// Codes are issue time, nonce and HMAC in hex; stamp tokens are kind, issue time, nonce,
// recipient filter and HMAC.
TEST_F(ServiceUnit, CodeAndTokenShapes) {
    const std::regex CodeShape("[0-9a-f]{56}");
    const std::regex TokenShape(
        "([PCR])([0-9a-f]+)\\.[0-9a-f]{16}\\.([1-8])([0-9a-f]+)\\.([0-9a-f]{32})");
    const std::string C = Code();
    EXPECT_TRUE(std::regex_match(C, CodeShape)) << C;
    EXPECT_EQ(std::stoll(C.substr(0, 8), nullptr, 16), Clock);
    EXPECT_EQ(C.substr(24), Authority->Mac("AUTHORIZE", C.substr(0, 24)));
    struct {
        TStampAuthority::TStampKind Kind;
        size_t Recipients;
        const char* Letter;
        size_t FilterDigits; // hex digits of the filter's bits
    } Cases[] = {{TStampAuthority::skCommercial, 1, "C", 16},
                 {TStampAuthority::skPlain, 3, "P", 24},
                 {TStampAuthority::skReturnPostage, 1, "R", 16},
                 {TStampAuthority::skPlain, 50, "P", 128},
                 {TStampAuthority::skPlain, 500, "P", 128}};
    for (const auto& Case : Cases) {
        std::vector<std::string> To;
        for (size_t I = 0; I < Case.Recipients; ++I)
            To.push_back("r" + std::to_string(I) + "@x.org");
        const std::string Token = Authority->NewStampToken(Case.Kind, To);
        std::smatch M;
        ASSERT_TRUE(std::regex_match(Token, M, TokenShape)) << Token;
        EXPECT_EQ(M[1].str(), Case.Letter);
        EXPECT_NE(M[2].str()[0], '0') << Token; // no leading zeros
        EXPECT_EQ(std::stoll(M[2].str(), nullptr, 16), Clock);
        EXPECT_EQ(M[4].str().size(), Case.FilterDigits) << Case.Recipients;
        EXPECT_EQ(M[5].str(), Authority->Mac("STAMP", Token.substr(0, Token.rfind('.'))));
        // Small enough for a validation datagram with a long address.
        EXPECT_LE(("4294967295 VALIDATE " + Token + ":" + std::string(250, 'a')).size(), 512u);
    }
}

// A code once proved genuine is remembered by its nonce; the same nonce with another HMAC
// must still be refused, before and after.
TEST_F(ServiceUnit, RememberedCodesAcceptOnlyTheirOwnHmac) {
    const std::string Good = Code();
    std::string Forged = Good;
    Forged.back() = Forged.back() == '0' ? '1' : '0';
    EXPECT_FALSE(Authority->CheckAuthorizationCode(Forged));
    for (int I = 0; I < 3; ++I) {
        EXPECT_TRUE(Authority->CheckAuthorizationCode(Good));
        EXPECT_FALSE(Authority->CheckAuthorizationCode(Forged));
    }
    EXPECT_EQ(Ask("STAMP " + Forged + ":a@x.org"), "550 Unknown authorization code");
    EXPECT_EQ(Ask("STAMP " + Good + ":a@x.org").rfind("x-CORVESSA: ", 0), 0u);
    // Many codes in turn: the memory of them stays bounded and every one still checks.
    std::vector<std::string> Codes;
    for (int I = 0; I < 5000; ++I)
        Codes.push_back(Authority->NewAuthorizationCode());
    for (const std::string& C : Codes)
        ASSERT_TRUE(Authority->CheckAuthorizationCode(C));
    EXPECT_TRUE(Authority->CheckAuthorizationCode(Good));
    EXPECT_FALSE(Authority->CheckAuthorizationCode(Forged));
}

TEST(ServiceAddress, OneCanonicalSpelling) {
    const struct {
        const char* Given;
        const char* Canonical;
    } Cases[] = {
        {"me@home.example", "me@home.example"},
        {"Me@Home.Example", "me@home.example"},
        {"me@home.example.", "me@home.example"},
        {"me@home.example..", "me@home.example"},
        {" <ME@HOME.EXAMPLE.> ", "me@home.example"},
        {"\tme@home.example\r\n", "me@home.example"},
        {"me.too@home.example", "me.too@home.example"},
        {"", ""},
        {"<>", ""},
    };
    for (const auto& C : Cases)
        EXPECT_EQ(CanonicalAddress(C.Given), C.Canonical) << "[" << C.Given << "]";
    EXPECT_EQ(CanonicalRecipients("a@x.org, A@X.ORG.,,<b@x.org>,b@x.org"),
              (std::vector<std::string>{"a@x.org", "b@x.org"}));
}

// A stamp validates for the accounts it was asked for, however their address is spelled,
// and for nobody else.
TEST_F(ServiceUnit, StampsAreBoundToTheirRecipients) {
    Config.MaxRecipients = 50;
    const std::string Token =
        TokenOf(Ask("STAMP " + Code() + ":Alice@Example.org,bob@x.org.,carol@x.org"));
    const struct {
        const char* Account;
        const char* Reply;
    } Cases[] = {
        {"alice@example.org", "OK"}, {"ALICE@EXAMPLE.ORG.", "OK"},
        {" <bob@x.org> ", "OK"},     {"carol@x.org", "OK"},
        {"dave@x.org", "NO"},        {"alice@example.org.evil", "NO"},
        {"alice@example.or", "NO"},  {"", "NO"},
        {"bob@x.org@x.org", "NO"},
    };
    for (const auto& C : Cases)
        EXPECT_EQ(Ask("VALIDATE " + Token + ":" + C.Account), C.Reply) << C.Account;
    EXPECT_EQ(Ask("VALIDATE " + Token), "NO"); // no account at all

    // Strangers pass a one-recipient filter practically never, a full one of 50 rarely.
    const std::string One = TokenOf(Ask("STAMP " + Code() + ":one@x.org"));
    std::string Fifty = "STAMP " + Code() + ":";
    for (int I = 0; I < 50; ++I)
        Fifty += (I ? "," : "") + std::string("m") + std::to_string(I) + "@l.x"; // fits 512 bytes
    const std::string Many = TokenOf(Ask(Fifty));
    for (int I = 0; I < 50; ++I)
        ASSERT_EQ(Ask("VALIDATE " + Many + ":m" + std::to_string(I) + "@l.x"), "OK");
    int PassOne = 0, PassMany = 0;
    for (int I = 0; I < 3000; ++I) {
        const std::string Stranger = "stranger" + std::to_string(I) + "@else.example";
        PassOne += Authority->CheckStampToken(One, Stranger) != TStampAuthority::skInvalid;
        PassMany += Authority->CheckStampToken(Many, Stranger) != TStampAuthority::skInvalid;
    }
    EXPECT_LE(PassOne, 1);
    EXPECT_LE(PassMany, 90); // about 1 in 140 expected: 21 of 3000
}

TEST_F(ServiceUnit, StampsAndCodesExpire) {
    constexpr std::int64_t Day = 86400;
    const std::int64_t Issued = Clock;
    const std::string Code = this->Code();
    const std::string Token = TokenOf(Ask("STAMP " + Code + ":a@x.org"));
    const struct {
        std::int64_t At;
        bool StampGood, CodeGood;
    } Cases[] = {
        {Issued, true, true},
        {Issued + Day + 2 * Day - 1, true, true}, // a code: one day and the grace
        {Issued + 3 * Day + 1, true, false},
        {Issued + 32 * Day - 1, true, false}, // a stamp: 30 days and the grace
        {Issued + 32 * Day + 1, false, false},
        {Issued - 2 * Day + 1, true, true}, // a checking clock behind by less than the grace
        {Issued - 2 * Day - 1, false, false},
    };
    for (const auto& C : Cases) {
        Clock = C.At;
        EXPECT_EQ(Ask("VALIDATE " + Token + ":a@x.org"), C.StampGood ? "OK" : "NO")
            << (C.At - Issued);
        EXPECT_EQ(Authority->CheckAuthorizationCode(Code), C.CodeGood) << (C.At - Issued);
    }
    // The period is a setting.
    Config.StampDays = 5;
    TServiceResponder Short(Config, *Authority, *Store);
    Clock = Issued + 7 * Day - 1;
    EXPECT_EQ(Short.AnswerText("VALIDATE " + Token + ":a@x.org"), "OK");
    Clock = Issued + 7 * Day + 1;
    EXPECT_EQ(Short.AnswerText("VALIDATE " + Token + ":a@x.org"), "NO");
}

// After a rotation the stamps of the previous generation still validate, on this process
// and on another one that has not yet heard of the rotation; two rotations retire them.
TEST_F(ServiceUnit, RotationKeepsThePreviousKey) {
    TStampAuthority OtherAuthority(Folder);
    TServiceResponder Other(Config, OtherAuthority, *Store);
    const std::string Old = TokenOf(Ask("STAMP " + Code() + ":a@x.org"));
    const std::string OldCode = Code();

    EXPECT_EQ(Store->Add("secret-generation", 1, 0), 1);
    Responder->RefreshGeneration();
    EXPECT_EQ(Authority->Generation(), 1);
    const std::string New = TokenOf(Ask("STAMP " + Code() + ":a@x.org"));
    EXPECT_EQ(Ask("STAMP " + OldCode + ":a@x.org").rfind("x-CORVESSA: ", 0), 0u);
    EXPECT_NE(Authority->Mac("STAMP", "x"), OtherAuthority.Mac("STAMP", "x"));
    for (TServiceResponder* R : {Responder.get(), &Other}) {
        EXPECT_EQ(R->AnswerText("VALIDATE " + Old + ":a@x.org"), "OK");
        EXPECT_EQ(R->AnswerText("VALIDATE " + New + ":a@x.org"), "OK");
    }
    EXPECT_EQ(OtherAuthority.Generation(), 1); // learnt from the token it did not know

    Store->Add("secret-generation", 1, 0);
    Responder->RefreshGeneration();
    EXPECT_EQ(Ask("VALIDATE " + Old + ":a@x.org"), "NO");
    EXPECT_EQ(Ask("VALIDATE " + New + ":a@x.org"), "OK");
    EXPECT_EQ(Ask("STAMP " + OldCode + ":a@x.org"), "550 Unknown authorization code");
}

// Return postage is a kind of its own: good for its recipient, once, for every process
// on the store; an ordinary stamp is not used up.
TEST_F(ServiceUnit, ReturnPostageIsGoodOnceForItsRecipient) {
    TStampAuthority OtherAuthority(Folder);
    TServiceResponder Other(Config, OtherAuthority, *Store);
    const std::string Postage =
        Authority->NewStampToken(TStampAuthority::skReturnPostage, {"me@home.example"});
    EXPECT_EQ(Ask("VALIDATE " + Postage + ":you@home.example"), "NO"); // not its pair: not spent
    EXPECT_EQ(Ask("VALIDATE " + Postage + ": Me@Home.Example. "), "OK");
    EXPECT_EQ(Ask("VALIDATE " + Postage + ":me@home.example"), "NO");
    EXPECT_EQ(Other.AnswerText("VALIDATE " + Postage + ":me@home.example"), "NO");
    EXPECT_EQ(Responder->LastReason(), std::string("spent"));

    const std::string Second =
        Authority->NewStampToken(TStampAuthority::skReturnPostage, {"me@home.example"});
    EXPECT_EQ(Other.AnswerText("VALIDATE " + Second + ":me@home.example"), "OK");
    EXPECT_EQ(Ask("VALIDATE " + Second + ":me@home.example"), "NO");
}

TEST_F(ServiceUnit, LimitsPerSourceAndDay) {
    Config.MaxAuthorizations = 25;
    Config.MaxStampedRecipients = 5;
    Config.MaxRecipients = 50;
    // Pacing N starts at the setting and grows with the source's use today.
    std::vector<std::string> Ns;
    for (int I = 0; I < 25; ++I) {
        const std::string Reply = Ask("AUTHORIZE", "198.51.100.7");
        ASSERT_NE(Reply, "DENIED") << I;
        Ns.push_back(Reply.substr(Reply.find(',') + 1, Reply.find(' ') - Reply.find(',') - 1));
    }
    EXPECT_EQ(Ns[0], "7");
    EXPECT_EQ(Ns[9], "7");
    EXPECT_EQ(Ns[10], "8");
    EXPECT_EQ(Ns[24], "9");
    EXPECT_EQ(Ask("AUTHORIZE", "198.51.100.7"), "DENIED");
    EXPECT_EQ(Responder->LastReason(), std::string("limit"));
    EXPECT_NE(Ask("AUTHORIZE", "198.51.100.8"), "DENIED"); // another source

    const std::string Code = this->Code("198.51.100.8");
    const struct {
        const char* Source;
        const char* Recipients;
        bool Stamped;
    } Cases[] = {
        {"203.0.113.1", "a@x.org,A@X.ORG.,b@x.org", true}, // two recipients
        {"203.0.113.1", "c@x.org,d@x.org,e@x.org,f@x.org", false},
        {"203.0.113.1", "c@x.org,d@x.org,e@x.org", true}, // five in all
        {"203.0.113.1", "f@x.org", false},
        {"203.0.113.2", "f@x.org,g@x.org", true}, // another source
    };
    for (const auto& C : Cases) {
        const std::string Reply = Ask("STAMP " + Code + ":" + C.Recipients, C.Source);
        if (C.Stamped)
            EXPECT_EQ(Reply.rfind("x-CORVESSA: ", 0), 0u) << C.Recipients << " " << Reply;
        else
            EXPECT_EQ(Reply, "452 Daily limit of stamped recipients reached") << C.Recipients;
    }
}

// Without its store the service keeps no limit and no once-only rule: it answers what
// needs no state and leaves the rest unanswered, for the client to try again.
TEST_F(ServiceUnit, RequestsNeedingAnUnreachableStoreGetNoAnswer) {
    const int ClosedPort = [] {
        const int H = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in A{};
        A.sin_family = AF_INET;
        A.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t L = sizeof A;
        const bool Bound = bind(H, reinterpret_cast<sockaddr*>(&A), L) == 0 &&
                           getsockname(H, reinterpret_cast<sockaddr*>(&A), &L) == 0;
        close(H);
        if (!Bound) throw std::runtime_error("no port on the loopback address");
        return static_cast<int>(ntohs(A.sin_port));
    }();
    const std::string Token = TokenOf(Ask("STAMP " + Code() + ":a@x.org"));
    const std::string Postage =
        Authority->NewStampToken(TStampAuthority::skReturnPostage, {"a@x.org"});
    auto Gone = MakeRedisStore("127.0.0.1", ClosedPort, "", "test:");
    TServiceResponder Cut(Config, *Authority, *Gone);
    std::string Reply, Log;
    EXPECT_FALSE(Cut.Answer("1 AUTHORIZE", "192.0.2.1", Reply, Log));
    EXPECT_EQ(Cut.LastOutcome(), ocDropped);
    EXPECT_EQ(Cut.LastReason(), std::string("store"));
    EXPECT_FALSE(Cut.Answer("2 VALIDATE " + Postage + ":a@x.org", "192.0.2.1", Reply, Log));
    EXPECT_TRUE(Cut.Answer("3 PORTTEST", "192.0.2.1", Reply, Log));
    EXPECT_EQ(Reply, "3 OK");
    EXPECT_TRUE(Cut.Answer("4 VALIDATE " + Token + ":a@x.org", "192.0.2.1", Reply, Log));
    EXPECT_EQ(Reply, "4 OK"); // an ordinary stamp is checked without the store
}

TEST(ServiceConfig, FileThenEnvironmentThenCommandLine) {
    const std::string Folder = MakeTempFolder("service");
    bool Help = false;
    unsetenv("CORVESSA_SERVICE_PACING");
    unsetenv("CORVESSA_SERVICE_AUTH_PORT");
    rServiceConfig C = LoadServiceConfig({"--home", Folder}, Help);
    EXPECT_EQ(C.Folder, Folder);
    EXPECT_EQ(C.Bind, "127.0.0.1");
    EXPECT_EQ(C.Ports(), (std::vector<int>{2600, 2601, 2602, 2603}));
    EXPECT_EQ(C.StampHost, "127.0.0.1");
    EXPECT_EQ(C.Pacing, 0);
    EXPECT_EQ(C.MaxRecipients, 50);
    EXPECT_FALSE(C.Commercial);
    EXPECT_FALSE(C.Deny);

    {
        std::ofstream Ini(Folder + "/CorvessaService.Ini", std::ios::binary);
        Ini << "[service]\r\nauthport=3600\r\nVerify Port=3602\r\nPacing=5\r\n"
               "Trusted Hosts= a.example , b.example,\r\nCommercial=1\r\nStamp Host=s.example\r\n";
    }
    C = LoadServiceConfig({"--home", Folder}, Help);
    EXPECT_EQ(C.Ports(), (std::vector<int>{3600, 2601, 3602, 2603}));
    EXPECT_EQ(C.Pacing, 5);
    EXPECT_TRUE(C.Commercial);
    EXPECT_EQ(C.StampHost, "s.example");
    EXPECT_EQ(C.TrustedHosts, (std::vector<std::string>{"a.example", "b.example"}));

    setenv("CORVESSA_SERVICE_PACING", "9", 1);
    setenv("CORVESSA_SERVICE_AUTH_PORT", "4600", 1);
    C = LoadServiceConfig({"--home", Folder, "--pacing=11", "-v"}, Help);
    EXPECT_EQ(C.Pacing, 11);
    EXPECT_EQ(C.AuthPort, 4600);
    EXPECT_TRUE(C.Verbose);
    unsetenv("CORVESSA_SERVICE_PACING");
    unsetenv("CORVESSA_SERVICE_AUTH_PORT");

    for (const std::vector<std::string>& Bad :
         std::vector<std::vector<std::string>>{{"--auth-port", "70000"},
                                               {"--pacing", "x"},
                                               {"--max-recipients", "0"},
                                               {"--no-such-option", "1"},
                                               {"stray"},
                                               {"--pacing"}}) {
        std::vector<std::string> Args = {"--home", Folder};
        Args.insert(Args.end(), Bad.begin(), Bad.end());
        EXPECT_THROW(LoadServiceConfig(Args, Help), Exception) << Bad[0];
    }
    fs::remove_all(Folder);
}
