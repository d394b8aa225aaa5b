// The stand-in service's answers, its stamp secret and its configuration, without sockets.
#include <gtest/gtest.h>

#include <QByteArray>
#include <QCryptographicHash>
#include <QDateTime>
#include <QMessageAuthenticationCode>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sys/stat.h>

#include "common/uErrors.h"
#include "service/uServiceConfig.h"
#include "service/uServiceResponder.h"
#include "service/uStampAuthority.h"

namespace fs = std::filesystem;

namespace {

std::string MakeTempFolder() {
    std::string Pattern = (fs::temp_directory_path() / "service-XXXXXX").string();
    if (!mkdtemp(Pattern.data())) throw std::runtime_error("mkdtemp failed");
    return Pattern;
}

class ServiceUnit : public ::testing::Test {
protected:
    void SetUp() override {
        Folder = MakeTempFolder();
        Config.Folder = Folder;
        Config.StampHost = "stamps.example";
        Config.TrustedHosts = {"Other.Example"};
        Config.Pacing = 7;
        Config.MaxRecipients = 3;
        Authority = std::make_unique<TStampAuthority>(Folder);
        Responder = std::make_unique<TServiceResponder>(Config, *Authority);
    }
    void TearDown() override {
        std::error_code Ec;
        fs::remove_all(Folder, Ec);
    }
    std::string Ask(const std::string& Request) { return Responder->AnswerText(Request); }
    std::string Code() {
        const std::string Reply = Ask("AUTHORIZE");
        return Reply.substr(0, Reply.find(','));
    }
    // The token of a stamp line "x-CORVESSA: token:host".
    static std::string TokenOf(const std::string& Line) {
        const std::string Value = Line.substr(std::string("x-CORVESSA: ").size());
        return Value.substr(0, Value.find(':'));
    }

    std::string Folder;
    rServiceConfig Config;
    std::unique_ptr<TStampAuthority> Authority;
    std::unique_ptr<TServiceResponder> Responder;
};

} // namespace

TEST_F(ServiceUnit, BadDatagramsGetNoAnswer) {
    const std::vector<std::string> Bad = {"",
                                          "PORTTEST",
                                          "abc PORTTEST",
                                          " PORTTEST",
                                          "12345678901 PORTTEST",
                                          std::string("\x01\x02\xff PORTTEST", 13),
                                          "1 " + std::string(511, 'x')};
    for (const std::string& D : Bad) {
        std::string Reply = "left over", Log;
        EXPECT_FALSE(Responder->Answer(D, Reply, Log)) << D.substr(0, 40);
        EXPECT_EQ(Reply, "");
    }
    std::string Reply, Log;
    ASSERT_TRUE(Responder->Answer("1 " + std::string(510, 'x'), Reply, Log)); // 512 bytes
    EXPECT_EQ(Reply, "1 NO");
    ASSERT_TRUE(Responder->Answer(std::string("42 \x01\xfe", 5), Reply, Log));
    EXPECT_EQ(Reply, "42 NO");
    ASSERT_TRUE(Responder->Answer("0 PORTTEST", Reply, Log));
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
    EXPECT_EQ(Ask("VALIDATE " + Token + ":me@y.org"), "OK");

    Config.Commercial = true;
    const std::string Commercial = TokenOf(Ask("STAMP " + Code + ":a@x.org"));
    EXPECT_EQ(Ask("VALIDATE " + Commercial + ":me@y.org"), "CS");
    // The kind is part of what the HMAC covers: relabelling a plain stamp fails.
    std::string Relabelled = Token;
    Relabelled[0] = 'C';
    EXPECT_EQ(Ask("VALIDATE " + Relabelled + ":me@y.org"), "NO");

    for (size_t At = 0; At < Token.size(); At += 7) {
        std::string Tampered = Token;
        Tampered[At] = Tampered[At] == '1' ? '2' : '1';
        EXPECT_EQ(Ask("VALIDATE " + Tampered + ":me@y.org"), "NO") << At;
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
    ASSERT_TRUE(Responder->Answer("5 STAMP " + Code + ":a@x.org", Reply, Log));
    EXPECT_EQ(Log.find(Code), std::string::npos) << Log;
    const std::string Token = TokenOf(Reply.substr(2));
    EXPECT_EQ(Log.find(Token), std::string::npos) << Log;
    ASSERT_TRUE(Responder->Answer("6 VALIDATE " + Token + ":a@x.org", Reply, Log));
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
    EXPECT_EQ(Again.CheckStampToken(Token), TStampAuthority::skPlain);
    ASSERT_EQ(stat(File.c_str(), &St), 0);
    EXPECT_EQ(St.st_mode & 0777, 0600u);

    const std::string OtherFolder = MakeTempFolder();
    TStampAuthority Other(OtherFolder); // another service with its own secret
    EXPECT_EQ(Other.CheckStampToken(Token), TStampAuthority::skInvalid);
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

// Codes are nonce and HMAC in hex; stamp tokens are kind, issue time, nonce and HMAC.
TEST_F(ServiceUnit, CodeAndTokenShapes) {
    const std::regex CodeShape("[0-9a-f]{48}");
    const std::regex TokenShape("([PC])([0-9a-f]+)\\.[0-9a-f]{16}\\.([0-9a-f]{32})");
    const std::string C = Code();
    EXPECT_TRUE(std::regex_match(C, CodeShape)) << C;
    EXPECT_EQ(C.substr(16), Authority->Mac("AUTHORIZE", C.substr(0, 16)));
    const long long Before = QDateTime::currentSecsSinceEpoch();
    const std::string Token = Authority->NewStampToken(true);
    const long long After = QDateTime::currentSecsSinceEpoch();
    std::smatch M;
    ASSERT_TRUE(std::regex_match(Token, M, TokenShape)) << Token;
    EXPECT_EQ(M[1].str(), "C");
    EXPECT_NE(M[2].str()[0], '0') << Token; // no leading zeros
    const long long Issued = std::stoll(M[2].str(), nullptr, 16);
    EXPECT_GE(Issued, Before);
    EXPECT_LE(Issued, After);
    EXPECT_EQ(M[3].str(), Authority->Mac("STAMP", Token.substr(0, Token.rfind('.'))));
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
        Codes.push_back(Code());
    for (const std::string& C : Codes)
        ASSERT_TRUE(Authority->CheckAuthorizationCode(C));
    EXPECT_TRUE(Authority->CheckAuthorizationCode(Good));
    EXPECT_FALSE(Authority->CheckAuthorizationCode(Forged));
}

TEST(ServiceConfig, FileThenEnvironmentThenCommandLine) {
    const std::string Folder = MakeTempFolder();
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
