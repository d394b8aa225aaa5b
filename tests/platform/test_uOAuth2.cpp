// OAuth2 sign-in against a real local authorization server (oauth2-mock-server, made strict by
// tests/e2e/oauth2_server.js), with curl as the browser that follows the redirect, and the
// device-code flow against a scripted token endpoint on a loopback socket.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QByteArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTcpServer>
#include <QTcpSocket>
#include <QUrl>
#include <QUrlQuery>
#include <deque>
#include <map>

#include "QtTestSupport.h"
#include "TestFolder.h"
#include "platform/uOAuth2.h"

namespace {

// The strict authorization server as a child process on a free loopback port.
class TAuthServer {
public:
    // Starts the authorization server script with the given token lifetime, then waits until it
    // prints a line or exits. A first line "ready <port>" sets Port; anything else leaves Port at
    // 0, which each test checks before going on.
    explicit TAuthServer(int Ttl = 3600) {
        FProc.setProcessChannelMode(QProcess::SeparateChannels);
        FProc.start("/usr/bin/node",
                    {QString(E2E_DIR) + "/oauth2_server.js", "--ttl", QString::number(Ttl)});
        WaitUntil([&] { return FProc.canReadLine() || FProc.state() == QProcess::NotRunning; });
        const QByteArray Line = FProc.readLine().trimmed();
        // mid(6) skips the six characters of "ready " and leaves the port number.
        if (Line.startsWith("ready ")) Port = Line.mid(6).toInt();
    }
    ~TAuthServer() {
        // Asks the server to stop and kills it if it has not stopped within five seconds. It then
        // waits again so the process is gone before FProc is destroyed.
        FProc.terminate();
        if (!FProc.waitForFinished(5000)) FProc.kill();
        FProc.waitForFinished(5000);
    }
    std::string Url(const std::string& Path) const {
        return "http://127.0.0.1:" + std::to_string(Port) + Path;
    }
    rOAuth2Settings Settings() const {
        rOAuth2Settings S;
        S.Provider = "Custom";
        S.AuthorizationEndpoint = Url("/authorize");
        S.TokenEndpoint = Url("/token");
        S.ClientId = "corvessa-test";
        S.Scope = "mail offline_access";
        return S;
    }
    // Zero until the server has reported ready.
    int Port = 0;

private:
    QProcess FProc;
};

// curl plays the browser: it opens the sign-in address and follows the redirect to our
// listener, as a person's browser does after the person said yes.
class TCurlBrowser {
public:
    // Records the address and starts curl without waiting for it. curl follows redirects (-L) and
    // prints only the final status code. The method returns true at once, while curl keeps running
    // in the background.
    bool Open(const std::string& Url) {
        Opened.push_back(Url);
        auto* P = new QProcess;
        FProcs.emplace_back(P);
        P->start("curl", {"-s", "-L", "-o", "/dev/null", "-w", "%{http_code}",
                          QString::fromStdString(Url)});
        return true;
    }
    // Sends one request of our own to the redirect address first (an attacker's page that
    // learned the port), then the real sign-in.
    bool OpenAfterForgery(const std::string& Url) {
        // Takes redirect_uri from the sign-in address, so the forged request reaches the same
        // loopback listener the client opened.
        const QUrl U(QString::fromStdString(Url));
        const QString Redirect = QUrlQuery(U).queryItemValue("redirect_uri", QUrl::FullyDecoded);
        auto* P = new QProcess;
        FProcs.emplace_back(P);
        // The real sign-in starts only after the forged request has finished, so the listener has
        // already answered it. The status code of that answer is kept in ForgedAnswer.
        QObject::connect(P, &QProcess::finished, [this, P, Url] {
            ForgedAnswer = P->readAllStandardOutput().toStdString();
            Open(Url);
        });
        // The forged request uses the code "forged" and the state "guess", a state the client
        // never issued.
        P->start("curl", {"-s", "-o", "/dev/null", "-w", "%{http_code}",
                          Redirect + "?code=forged&state=guess"});
        return true;
    }
    // Every address handed to Open, in order; the tests read the first one to inspect the sign-in
    // query.
    std::vector<std::string> Opened;
    std::string ForgedAnswer;
    // Waits for every curl process so none outlives the QProcess objects that FProcs frees.
    ~TCurlBrowser() {
        for (auto& P : FProcs)
            P->waitForFinished(5000);
    }

private:
    std::vector<std::unique_ptr<QProcess>> FProcs;
};

// A token endpoint that answers from a script, one answer per request, and keeps the
// requests it saw.
class TScriptedEndpoint {
public:
    // Listens on a free loopback port. Each new connection gets a reader and is deleted once it
    // disconnects.
    TScriptedEndpoint() {
        FServer.listen(QHostAddress::LocalHost, 0);
        QObject::connect(&FServer, &QTcpServer::newConnection, [this] {
            while (QTcpSocket* S = FServer.nextPendingConnection()) {
                QObject::connect(S, &QTcpSocket::readyRead, S, [this, S] { OnData(S); });
                QObject::connect(S, &QTcpSocket::disconnected, S, &QObject::deleteLater);
            }
        });
    }
    std::string Url(const std::string& Path) const {
        return "http://127.0.0.1:" + std::to_string(FServer.serverPort()) + Path;
    }
    // Answers kept per request path and given in order; the last answer of a path is repeated for
    // every later request to it.
    std::map<std::string, std::deque<std::pair<int, std::string>>> Script;
    std::vector<std::pair<std::string, std::string>> Requests; // path, body

private:
    void OnData(QTcpSocket* S) {
        // Bytes arrive in pieces, so everything received so far is kept on the socket as the
        // property "in" until a whole request is there.
        QByteArray All = S->property("in").toByteArray() + S->readAll();
        S->setProperty("in", All);
        // The request is complete once the blank line ending the headers has arrived, followed by
        // Content-Length bytes of body. With no such header, the body counts as empty.
        const int End = All.indexOf("\r\n\r\n");
        if (End < 0) return;
        const QByteArray Head = All.left(End);
        int Length = 0;
        for (const QByteArray& L : Head.split('\n'))
            if (L.toLower().startsWith("content-length:")) Length = L.mid(15).trimmed().toInt();
        if (All.size() < End + 4 + Length) return;
        // The path is the second word of the request line, so "POST /token HTTP/1.1" gives
        // "/token".
        const std::string Path = Head.split(' ').value(1).toStdString();
        Requests.emplace_back(Path, All.mid(End + 4, Length).toStdString());
        auto& Q = Script[Path];
        // A path that has no script gets status 500 with an error body.
        std::pair<int, std::string> A{500, "{\"error\":\"no script\"}"};
        if (!Q.empty()) {
            A = Q.front();
            // Pops only while more than one answer remains. A script of pending, pending, ok
            // therefore answers pending, pending, ok, ok, and so on.
            if (Q.size() > 1) Q.pop_front();
        }
        // Writes a complete response with Connection: close and then closes the socket, so each
        // request uses its own connection.
        S->write("HTTP/1.1 " + QByteArray::number(A.first) +
                 " X\r\nContent-Type: application/json\r\nContent-Length: " +
                 QByteArray::number(qsizetype(A.second.size())) + "\r\nConnection: close\r\n\r\n" +
                 QByteArray::fromStdString(A.second));
        S->disconnectFromHost();
    }
    QTcpServer FServer;
};

// Returns the permission bits of a file, such as 0600, or -1 when stat fails.
int FileMode(const std::string& Path) {
    struct stat St {};
    return ::stat(Path.c_str(), &St) == 0 ? int(St.st_mode & 0777) : -1;
}

} // namespace

namespace {

// The claims of a JWT, unchecked: the authorization server signed it, we only look inside.
QJsonObject Claims(const std::string& Jwt) {
    // A JWT has three dot-separated parts, and the middle one is base64url-encoded JSON holding
    // the claims. Any other number of parts gives an empty object.
    const QList<QByteArray> Parts = QByteArray::fromStdString(Jwt).split('.');
    if (Parts.size() != 3) return {};
    return QJsonDocument::fromJson(QByteArray::fromBase64(Parts[1], QByteArray::Base64UrlEncoding))
        .object();
}

} // namespace

TEST(OAuth2Pkce, ChallengeOfTheRfcExampleVerifier) {
    // RFC 7636, appendix B.
    EXPECT_EQ(PkceChallenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
              "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
}

TEST(OAuth2Pkce, FreshVerifiersAreLongUnreservedAndDiffer) {
    // Two verifiers made one after the other must differ, and each must be 43 characters from the
    // unreserved set.
    const rPkce A = MakePkce(), B = MakePkce();
    EXPECT_EQ(A.Verifier.size(), 43u);
    EXPECT_EQ(A.Verifier.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                                           "0123456789-._~"),
              std::string::npos);
    EXPECT_NE(A.Verifier, B.Verifier);
    EXPECT_EQ(A.Challenge, PkceChallenge(A.Verifier));
}

TEST(OAuth2Sasl, InitialResponses) {
    struct rCase {
        std::string Got, Want;
    } Cases[] = {
        // Google's published XOAUTH2 example, as sent after base64.
        {Base64(XOAuth2Response("someuser@example.com",
                                "ya29.vF9dft4qmTc2Nvb3RlckBhdHRhdmlzdGEuY29tCg")),
         "dXNlcj1zb21ldXNlckBleGFtcGxlLmNvbQFhdXRoPUJlYXJlciB5YTI5LnZGOWRmdDRxbVRjMk52YjNSbGNr"
         "QmhkSFJoZG1semRHRXVZMjl0Q2cBAQ=="},
        // RFC 7628's example with host and port.
        {OAuthBearerResponse("user@example.com", "vF9dft4qmTc2Nvb3RlckBhbHRhdmlzdGEuY29tCg==",
                             "server.example.com", 143),
         "n,a=user@example.com,\x01host=server.example.com\x01port=143\x01"
         "auth=Bearer vF9dft4qmTc2Nvb3RlckBhbHRhdmlzdGEuY29tCg==\x01\x01"},
        // Without host and port; "," and "=" in the name are escaped.
        {OAuthBearerResponse("a,b=c", "T"), "n,a=a=2Cb=3Dc,\x01"
                                            "auth=Bearer T\x01\x01"},
    };
    for (const auto& C : Cases)
        EXPECT_EQ(C.Got, C.Want);
}

// XOAUTH2 wherever it is listed (or nothing is); OAUTHBEARER only where it stands alone of
// the two; and each mechanism's answer to the server's error challenge.
TEST(OAuth2Sasl, MechanismFollowsTheServersList) {
    // Pairs of the server's mechanism list and the mechanism that should be chosen. Names match
    // case-insensitively as whole words, so "XOAUTH2X OAUTHBEARERS" lists neither mechanism and
    // falls back to XOAUTH2.
    const std::pair<std::string, std::string> Cases[] = {
        {"", "XOAUTH2"},
        {"PLAIN LOGIN", "XOAUTH2"},
        {"PLAIN XOAUTH2 OAUTHBEARER", "XOAUTH2"},
        {" oauthbearer xoauth2", "XOAUTH2"},
        {"OAUTHBEARER", "OAUTHBEARER"},
        {"plain oauthbearer", "OAUTHBEARER"},
        {"XOAUTH2X OAUTHBEARERS", "XOAUTH2"},
    };
    for (const auto& [Listed, Want] : Cases)
        EXPECT_EQ(BearerMechanism(Listed), Want) << Listed;
    EXPECT_EQ(BearerResponse("OAUTHBEARER", "u", "T"), Base64(OAuthBearerResponse("u", "T")));
    EXPECT_EQ(BearerResponse("XOAUTH2", "u", "T"), Base64(XOAuth2Response("u", "T")));
    // OAUTHBEARER answers the server's error challenge with a fixed non-empty reply, while XOAUTH2
    // answers with an empty one.
    EXPECT_EQ(BearerErrorAnswer("OAUTHBEARER"), "AQ==");
    EXPECT_EQ(BearerErrorAnswer("XOAUTH2"), "");
}

TEST(OAuth2Presets, GoogleAndMicrosoftUseHttpsAndMailScopes) {
    // Preset names match without regard to case, so "microsoft 365" applies, and an unknown name
    // returns false.
    ASSERT_EQ(OAuth2PresetNames(), (std::vector<std::string>{"Google", "Microsoft 365"}));
    for (const std::string Name : {"Google", "microsoft 365"}) {
        rOAuth2Settings S;
        S.ClientId = "kept";
        ASSERT_TRUE(ApplyOAuth2Preset(Name, S)) << Name;
        for (const auto* E : {&S.AuthorizationEndpoint, &S.TokenEndpoint})
            EXPECT_EQ(E->rfind("https://", 0), 0u) << *E;
        // Google gives no device code for the mail scope; Microsoft does.
        EXPECT_EQ(S.DeviceEndpoint.empty(), Name == "Google") << S.DeviceEndpoint;
        if (!S.DeviceEndpoint.empty()) {
            EXPECT_EQ(S.DeviceEndpoint.rfind("https://", 0), 0u);
        }
        EXPECT_FALSE(S.Scope.empty());
        // Applying a preset fills in the endpoints and scope but leaves the client id as it was.
        EXPECT_EQ(S.ClientId, "kept");
    }
    rOAuth2Settings S;
    EXPECT_FALSE(ApplyOAuth2Preset("Yahoo", S));
}

TEST(OAuth2Http, SecretsNeverGoToAPlainHttpAddressElsewhere) {
    // A secret bound for plain http at another host is never sent: the answer has Status 0 and an
    // error that mentions https.
    const rHttpAnswer A = PostForm("http://example.com/token", {{"refresh_token", "secret"}});
    EXPECT_EQ(A.Status, 0);
    EXPECT_NE(A.Error.find("https"), std::string::npos);
}

class OAuth2Flow : public ::testing::Test {
protected:
    void SetUp() override { TestApplication(); }
    TTestFolder Folder{"oauth2"};
};

TEST_F(OAuth2Flow, BrowserSignInWithPkceStoresOnlyTheRefreshTokenPrivately) {
    TAuthServer Server;
    ASSERT_GT(Server.Port, 0) << "oauth2-mock-server did not start (scripts/install-deps.sh)";
    // Gives the token file for number 7 in the test folder; the test reads it back as
    // "OAuth2-7.token".
    const std::string File = OAuth2TokenFile(Folder.Path, 7);
    TCurlBrowser Browser;
    std::string Access;
    {
        TOAuth2Client C(Server.Settings(), File);
        EXPECT_FALSE(C.SignedIn());
        // The opener receives the sign-in address. This browser sends a forged redirect first, and
        // the real sign-in must still succeed after it.
        C.SignInWithBrowser([&](const std::string& U) { return Browser.OpenAfterForgery(U); }, 60);
        ASSERT_TRUE(C.SignedIn());
        Access = C.AccessToken();
        // The forged request was turned away and did not end the sign-in.
        EXPECT_EQ(Browser.ForgedAnswer, "400");
        // The sign-in address carried the PKCE challenge and a loopback redirect.
        const QUrlQuery Q(QUrl(QString::fromStdString(Browser.Opened.at(0))));
        EXPECT_EQ(Q.queryItemValue("code_challenge_method"), "S256");
        // An S256 challenge is the unpadded base64url SHA-256 of the verifier: 32 bytes encode to
        // 43 characters.
        EXPECT_EQ(Q.queryItemValue("code_challenge").size(), 43);
        EXPECT_TRUE(
            Q.queryItemValue("redirect_uri", QUrl::FullyDecoded).startsWith("http://127.0.0.1:"));
        EXPECT_EQ(Q.queryItemValue("scope", QUrl::FullyDecoded), "mail offline_access");
    }
    EXPECT_EQ(Claims(Access).value("sub").toString(), "johndoe");
    EXPECT_EQ(FileMode(File), 0600);
    // Only the refresh token is written to disk; the access token must not appear in the file.
    const std::string Stored = Folder.Read("OAuth2-7.token");
    EXPECT_EQ(Stored.find(Access), std::string::npos) << "the access token stays in memory";
    // A new run signs in from the stored refresh token alone.
    TOAuth2Client Again(Server.Settings(), File);
    ASSERT_TRUE(Again.SignedIn());
    const std::string Fresh = Again.AccessToken();
    EXPECT_EQ(Claims(Fresh).value("sub").toString(), "johndoe");
}

TEST_F(OAuth2Flow, ShortLivedTokensAreRefreshedAheadAndARevokedOneNeedsANewSignIn) {
    // A four-second token lifetime makes early renewal observable within the test.
    TAuthServer Server(4);
    ASSERT_GT(Server.Port, 0);
    const std::string File = OAuth2TokenFile(Folder.Path, 1);
    TCurlBrowser Browser;
    TOAuth2Client C(Server.Settings(), File);
    C.SignInWithBrowser([&](const std::string& U) { return Browser.Open(U); }, 60);
    EXPECT_EQ(C.LastLifetime(), std::chrono::seconds(4));
    const std::string First = C.AccessToken();
    EXPECT_EQ(C.AccessToken(), First) << "a fresh token is reused";
    // Inside the last half of its life the token is replaced before anyone sees it expire.
    WaitUntil([] { return false; }, 3);
    const std::string Second = C.AccessToken();
    EXPECT_NE(Second, First);
    // A later exp shows that Second came from a new token request and not from the cache.
    EXPECT_GT(Claims(Second).value("exp").toInt(), Claims(First).value("exp").toInt());
    // A server that rejected the token gets a new one at once.
    const std::string Third = C.RefreshAfterRejection();
    EXPECT_NE(Third, Second);

    // Revoke the stored refresh token at the provider.
    const std::string Stored = Folder.Read("OAuth2-1.token");
    const QJsonObject O = QJsonDocument::fromJson(QByteArray::fromStdString(Stored)).object();
    const rHttpAnswer R = PostForm(Server.Url("/revoke"),
                                   {{"token", O.value("refresh_token").toString().toStdString()},
                                    {"client_id", "corvessa-test"}});
    ASSERT_EQ(R.Status, 200);
    // With the refresh token revoked, the refresh throws EOAuth2SignInNeeded, forgets the sign-in
    // and deletes the token file. Later AccessToken calls throw as well.
    EXPECT_THROW(C.RefreshAfterRejection(), EOAuth2SignInNeeded);
    EXPECT_FALSE(C.SignedIn());
    EXPECT_FALSE(Folder.Exists("OAuth2-1.token"));
    EXPECT_THROW(C.AccessToken(), EOAuth2SignInNeeded);
}

TEST_F(OAuth2Flow, ARefusedBrowserSignInSaysWhy) {
    TAuthServer Server;
    ASSERT_GT(Server.Port, 0);
    TCurlBrowser Browser;
    TOAuth2Client C(Server.Settings(), OAuth2TokenFile(Folder.Path, 2));
    // The provider sends the person back with an error instead of a code.
    auto Refuse = [&](const std::string& U) {
        const QUrlQuery Q(QUrl(QString::fromStdString(U)));
        QUrl Back(Q.queryItemValue("redirect_uri", QUrl::FullyDecoded));
        QUrlQuery B;
        B.addQueryItem("error", "access_denied");
        B.addQueryItem("state", Q.queryItemValue("state", QUrl::FullyDecoded));
        Back.setQuery(B);
        return Browser.Open(Back.toString(QUrl::FullyEncoded).toStdString());
    };
    try {
        C.SignInWithBrowser(Refuse, 60);
        FAIL() << "no exception";
    } catch (const EOAuth2& E) {
        // The exception message must carry the provider's error code.
        EXPECT_NE(E.Message().find("access_denied"), std::string::npos) << E.Message();
    }
    EXPECT_FALSE(C.SignedIn());
}

TEST_F(OAuth2Flow, DeviceCodeIsShownThenPolledUntilSignedIn) {
    TScriptedEndpoint Ep;
    // interval 0 lets the client poll without pausing. This answer names verification_url, and the
    // refusal test names verification_uri; both forms are accepted.
    Ep.Script["/device"] = {{200, R"({"device_code":"DEV-1","user_code":"WXYZ-1234",)"
                                  R"("verification_url":"https://example.test/device",)"
                                  R"("expires_in":60,"interval":0})"}};
    // Two authorization_pending answers come before the token, so the client polls three times.
    // Together with the device request, that makes the four requests checked below.
    Ep.Script["/token"] = {{400, R"({"error":"authorization_pending"})"},
                           {400, R"({"error":"authorization_pending"})"},
                           {200, R"({"access_token":"AT-1","expires_in":3600,)"
                                 R"("refresh_token":"RT-1","token_type":"Bearer"})"}};
    rOAuth2Settings S;
    S.DeviceEndpoint = Ep.Url("/device");
    S.TokenEndpoint = Ep.Url("/token");
    S.ClientId = "cid";
    S.ClientSecret = "csecret";
    S.Scope = "a b";
    TOAuth2Client C(S, OAuth2TokenFile(Folder.Path, 3));
    std::string Code, Where;
    // The callback receives the user code and then the verification address.
    C.SignInWithDevice([&](const std::string& U, const std::string& W) { Code = U, Where = W; });
    EXPECT_EQ(Code, "WXYZ-1234");
    EXPECT_EQ(Where, "https://example.test/device");
    EXPECT_EQ(C.AccessToken(), "AT-1");
    EXPECT_TRUE(C.SignedIn());
    // The file holds only the refresh token, as a one-line JSON object.
    EXPECT_EQ(Folder.Read("OAuth2-3.token"), "{\"refresh_token\":\"RT-1\"}\n");
    ASSERT_EQ(Ep.Requests.size(), 4u);
    // Form fields are URL-encoded: the space in "a b" becomes %20, and the colons in the grant
    // type become %3A.
    EXPECT_EQ(Ep.Requests[0].second, "client_id=cid&client_secret=csecret&scope=a%20b");
    EXPECT_EQ(Ep.Requests[3].second,
              "grant_type=urn%3Aietf%3Aparams%3Aoauth%3Agrant-type%3Adevice_code&"
              "device_code=DEV-1&client_id=cid&client_secret=csecret");
}

TEST_F(OAuth2Flow, DeviceCodeEndsOnRefusalOrExpiry) {
    struct rCase {
        const char* Answer;
        const char* Says;
    } Cases[] = {
        {R"({"error":"access_denied"})", "refused"},
        {R"({"error":"expired_token"})", "expired"},
        {R"({"error":"invalid_client","error_description":"unknown app"})", "unknown app"}};
    // Each case gets one pending answer and then a final error. The message must contain the
    // client's own wording ("refused", "expired") or the provider's error_description.
    for (const auto& K : Cases) {
        TScriptedEndpoint Ep;
        Ep.Script["/device"] = {{200, R"({"device_code":"D","user_code":"U",)"
                                      R"("verification_uri":"https://x.test/","interval":0})"}};
        Ep.Script["/token"] = {{400, R"({"error":"authorization_pending"})"}, {400, K.Answer}};
        rOAuth2Settings S;
        S.DeviceEndpoint = Ep.Url("/device");
        S.TokenEndpoint = Ep.Url("/token");
        TOAuth2Client C(S, OAuth2TokenFile(Folder.Path, 4));
        try {
            // No callback for showing the code is passed; the final error must still end the flow
            // with an exception.
            C.SignInWithDevice({});
            ADD_FAILURE() << "no exception for " << K.Answer;
        } catch (const EOAuth2& E) {
            EXPECT_NE(E.Message().find(K.Says), std::string::npos) << E.Message();
        }
        EXPECT_FALSE(C.SignedIn());
    }
}

TEST_F(OAuth2Flow, ANewSignInStoredMeanwhileIsTakenUpNotThrownAway) {
    TAuthServer Server;
    ASSERT_GT(Server.Port, 0);
    const std::string File = OAuth2TokenFile(Folder.Path, 5);
    TCurlBrowser Browser;
    // Running and Configure share one token file, as two separate programs would.
    TOAuth2Client Running(Server.Settings(), File); // the client program
    Running.SignInWithBrowser([&](const std::string& U) { return Browser.Open(U); }, 60);
    const std::string Old =
        QJsonDocument::fromJson(QByteArray::fromStdString(Folder.Read("OAuth2-5.token")))
            .object()
            .value("refresh_token")
            .toString()
            .toStdString();
    // The provider drops the old sign-in and the person signs in again with Configure.
    ASSERT_EQ(PostForm(Server.Url("/revoke"), {{"token", Old}}).Status, 200);
    TOAuth2Client Configure(Server.Settings(), File);
    Configure.SignInWithBrowser([&](const std::string& U) { return Browser.Open(U); }, 60);
    const std::string New = Folder.Read("OAuth2-5.token");
    // The new sign-in has replaced the stored refresh token.
    ASSERT_EQ(New.find(Old), std::string::npos);
    // The running client's next refresh uses the new sign-in and keeps its file.
    EXPECT_FALSE(Running.RefreshAfterRejection().empty());
    EXPECT_TRUE(Running.SignedIn());
    EXPECT_TRUE(Folder.Exists("OAuth2-5.token"));
}
