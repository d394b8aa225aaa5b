/*
 * Signs mail accounts in with OAuth2 and keeps their tokens. Presets fill in a provider's
 * endpoints. TOAuth2Client then signs in either through a browser redirect to a loopback listener
 * with PKCE or through a device code, and later trades the refresh token for access tokens ahead
 * of their expiry. Every token request goes through PostForm, which runs curl on a worker thread
 * while the calling thread's Qt event loop, where one exists, keeps serving. The refresh token
 * lives in the desktop secret store when StoreSecret accepts it and otherwise in a 0600 file;
 * LoadRefreshToken rereads it before each refresh, so a sign-in stored by another process is
 * picked up.
 */
#include "platform/uOAuth2.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QEventLoop>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRandomGenerator>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <QUrl>
#include <QUrlQuery>
#include <atomic>
#include <cstdio>
#include <curl/curl.h>
#include <memory>
#include <thread>

#include "common/uVxUtil.h"
#include "platform/uLaunch.h"
#include "platform/uSecretStore.h"
#include "platform/uTlsSecurity.h"

namespace {

// One provider's endpoints and scope; an empty string marks an endpoint the provider lacks, and
// the sign-in that needs it then refuses to start.
struct rPreset {
    const char* Name;
    const char* Authorization;
    const char* Token;
    const char* Device;
    const char* Scope;
};

// The providers' published endpoints. Google wants the whole-mailbox scope for POP3 and
// SMTP, and refuses that scope to its device-code flow, so its preset has none: a client
// without a display would otherwise start a sign-in that can only fail. Microsoft names each
// protocol, and offline_access is what yields a refresh token.
const rPreset Presets[] = {
    {"Google", "https://accounts.google.com/o/oauth2/v2/auth",
     "https://oauth2.googleapis.com/token", "", "https://mail.google.com/"},
    {"Microsoft 365", "https://login.microsoftonline.com/common/oauth2/v2.0/authorize",
     "https://login.microsoftonline.com/common/oauth2/v2.0/token",
     "https://login.microsoftonline.com/common/oauth2/v2.0/devicecode",
     "https://outlook.office.com/POP.AccessAsUser.All https://outlook.office.com/SMTP.Send "
     "offline_access"},
};

// PostForm stops a download at this size, and ReadPrivateFile stops reading once it holds this
// much.
constexpr size_t MaxAnswer = 256 * 1024;     // a token answer is a few kilobytes
constexpr qint64 MaxRedirectRequest = 16384; // the browser's request to our listener

// ASCII only: other bytes pass unchanged, which is enough for matching the preset names.
std::string Lower(std::string S) {
    for (char& C : S)
        if (C >= 'A' && C <= 'Z') C = char(C + 32);
    return S;
}

// Runs Work on a worker thread while this thread's event loop keeps serving.
void RunWithEvents(const std::function<void()>& Work) {
    // Without a Qt application there is no loop to keep alive, so Work runs on the calling thread.
    if (!QCoreApplication::instance()) {
        Work();
        return;
    }
    QEventLoop Loop;
    std::atomic<bool> Finished{false};
    // Everything is captured by reference; the join below keeps Loop, Finished and Work alive
    // until the worker is done. The quit is queued, so it runs on this thread, where Loop lives.
    std::thread Worker([&] {
        Work();
        Finished = true;
        QMetaObject::invokeMethod(
            &Loop, [&Loop] { Loop.quit(); }, Qt::QueuedConnection);
    });
    // The quit may be posted before exec starts; it is then taken by the first pass.
    while (!Finished)
        Loop.exec();
    Worker.join();
    // A quit posted after the last exec must not end some outer loop later.
    QCoreApplication::removePostedEvents(&Loop);
}

// Waits Seconds with the event loop running.
void WaitWithEvents(int Seconds) {
    // Zero or a negative count does not wait at all.
    if (Seconds <= 0) return;
    if (!QCoreApplication::instance()) {
        std::this_thread::sleep_for(std::chrono::seconds(Seconds));
        return;
    }
    QEventLoop Loop;
    QTimer::singleShot(std::chrono::seconds(Seconds), &Loop, &QEventLoop::quit);
    Loop.exec();
}

// Anything but a JSON object, including an empty or truncated body, gives an empty object, so
// every Str lookup on it then yields an empty string.
QJsonObject ParseJson(const std::string& Body) {
    const QJsonDocument Doc = QJsonDocument::fromJson(QByteArray::fromStdString(Body));
    return Doc.isObject() ? Doc.object() : QJsonObject();
}

std::string Str(const QJsonObject& O, const char* Key) {
    return O.value(QLatin1String(Key)).toString().toStdString();
}

// A JSON number is truncated toward zero, a string such as "5" is parsed as 5, and a missing key
// or unparsable text gives Default.
long Number(const QJsonObject& O, const char* Key, long Default) {
    const QJsonValue V = O.value(QLatin1String(Key));
    if (V.isDouble()) return static_cast<long>(V.toDouble());
    // Some providers send numbers as strings.
    bool Ok = false;
    const long N = V.toString().toLong(&Ok);
    return Ok ? N : Default;
}

// What a refusing provider said, for the person: its error word and description only.
std::string ProviderError(const rHttpAnswer& A) {
    // Status 0 means no HTTP answer came, and PostForm then put its reason in Error. Example: a
    // body with error invalid_grant and error_description Token expired gives "invalid_grant:
    // Token expired"; an empty body with status 502 gives "HTTP status 502".
    if (A.Status == 0) return A.Error;
    const QJsonObject O = ParseJson(A.Body);
    std::string Text = Str(O, "error");
    const std::string Description = Str(O, "error_description");
    if (!Description.empty()) Text += (Text.empty() ? "" : ": ") + Description;
    if (Text.empty()) Text = "HTTP status " + std::to_string(A.Status);
    return Text;
}

std::string HostOf(const std::string& Url) {
    return QUrl(QString::fromStdString(Url)).host().toStdString();
}

} // namespace

std::vector<std::string> OAuth2PresetNames() {
    std::vector<std::string> Names;
    for (const auto& P : Presets)
        Names.emplace_back(P.Name);
    return Names;
}

// Names match without regard to ASCII case, so "microsoft 365" selects the second preset. All five
// settings are overwritten, an empty device endpoint included.
bool ApplyOAuth2Preset(const std::string& Name, rOAuth2Settings& Settings) {
    for (const auto& P : Presets) {
        if (Lower(Name) != Lower(P.Name)) continue;
        Settings.Provider = P.Name;
        Settings.AuthorizationEndpoint = P.Authorization;
        Settings.TokenEndpoint = P.Token;
        Settings.DeviceEndpoint = P.Device;
        Settings.Scope = P.Scope;
        return true;
    }
    return false;
}

// Base64 with the URL-safe alphabet and no trailing '=' padding, the form PKCE and the state value
// need.
std::string Base64Url(const std::string& Bytes) {
    return QByteArray::fromStdString(Bytes)
        .toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals)
        .toStdString();
}

std::string Base64(const std::string& Bytes) {
    return QByteArray::fromStdString(Bytes).toBase64().toStdString();
}

std::string PercentEncode(const std::string& Text) {
    return QByteArray::fromStdString(Text).toPercentEncoding().toStdString();
}

// S256 challenge: the SHA-256 of the verifier text, base64url-encoded; the 32-byte hash gives 43
// characters.
std::string PkceChallenge(const std::string& Verifier) {
    const QByteArray Hash =
        QCryptographicHash::hash(QByteArray::fromStdString(Verifier), QCryptographicHash::Sha256);
    return Base64Url(Hash.toStdString());
}

rPkce MakePkce() {
    // 32 random octets give the 43-character verifier the RFC recommends.
    std::string Random(32, '\0');
    QRandomGenerator* G = QRandomGenerator::system();
    for (char& C : Random)
        C = static_cast<char>(G->bounded(256));
    rPkce P;
    P.Verifier = Base64Url(Random);
    P.Challenge = PkceChallenge(P.Verifier);
    return P;
}

// XOAUTH2 answer before base64: the fields are separated by 0x01 and closed by two of them.
std::string XOAuth2Response(const std::string& User, const std::string& AccessToken) {
    return "user=" + User + "\x01" + "auth=Bearer " + AccessToken + "\x01\x01";
}

std::string OAuthBearerResponse(const std::string& User, const std::string& AccessToken,
                                const std::string& Host, int Port) {
    // The authorization identity is a saslname: "," and "=" are escaped.
    std::string Name;
    // Example: the user a,b=c becomes a=2Cb=3Dc.
    for (char C : User) {
        if (C == ',')
            Name += "=2C";
        else if (C == '=')
            Name += "=3D";
        else
            Name += C;
    }
    // GS2 header with no channel binding, then the optional host and port fields, each ended by
    // 0x01; an empty Host or a Port of 0 or less is left out.
    std::string R = "n,a=" + Name + ",\x01";
    if (!Host.empty()) R += "host=" + Host + "\x01";
    if (Port > 0) R += "port=" + std::to_string(Port) + "\x01";
    R += "auth=Bearer " + AccessToken + "\x01\x01";
    return R;
}

std::string BearerMechanism(const std::string& Listed) {
    bool XOAuth2 = false, OAuthBearer = false;
    for (const QString& Word : QString::fromStdString(Listed).split(' ', Qt::SkipEmptyParts)) {
        XOAuth2 = XOAuth2 || Word.compare("XOAUTH2", Qt::CaseInsensitive) == 0;
        OAuthBearer = OAuthBearer || Word.compare("OAUTHBEARER", Qt::CaseInsensitive) == 0;
    }
    // XOAUTH2 wins whenever it is listed, and also when neither is; OAUTHBEARER is chosen only
    // when it is listed without XOAUTH2. Example: "PLAIN OAUTHBEARER" gives OAUTHBEARER, "XOAUTH2
    // OAUTHBEARER" gives XOAUTH2.
    return OAuthBearer && !XOAuth2 ? "OAUTHBEARER" : "XOAUTH2";
}

std::string BearerResponse(const std::string& Mechanism, const std::string& User,
                           const std::string& AccessToken, const std::string& Host, int Port) {
    // Any mechanism other than exactly OAUTHBEARER gets the XOAUTH2 form; Host and Port matter
    // only to OAUTHBEARER.
    return Base64(Mechanism == "OAUTHBEARER" ? OAuthBearerResponse(User, AccessToken, Host, Port)
                                             : XOAuth2Response(User, AccessToken));
}

std::string BearerErrorAnswer(const std::string& Mechanism) {
    return Mechanism == "OAUTHBEARER" ? "AQ==" : "";
}

bool IsSignInUrl(const std::string& Url) {
    // Control characters are refused before parsing. The URL must then parse strictly, name a
    // host, and be https, or http to a loopback host only.
    if (HasControl(Url)) return false;
    const QUrl U(QString::fromStdString(Url), QUrl::StrictMode);
    return !Url.empty() && U.isValid() && !U.host().isEmpty() &&
           (U.scheme() == "https" || (U.scheme() == "http" && IsLoopbackUrl(Url)));
}

bool IsLoopbackUrl(const std::string& Url) {
    const QUrl U(QString::fromStdString(Url));
    const QString H = U.host();
    return H == "127.0.0.1" || H == "localhost" || H == "::1";
}

rHttpAnswer PostForm(const std::string& Url,
                     const std::vector<std::pair<std::string, std::string>>& Fields,
                     long TimeoutSeconds) {
    rHttpAnswer A;
    const QUrl U(QString::fromStdString(Url));
    const bool Https = U.scheme() == "https";
    // Refresh tokens and client secrets travel in this body: never over plain http to
    // another machine.
    if (!Https && !(U.scheme() == "http" && IsLoopbackUrl(Url))) {
        A.Error = "Not an https address: " + Url;
        return A;
    }
    std::string Body;
    // Keys and values are percent-encoded in the given order and joined by &; example: key "a b"
    // with value "x&y" gives a%20b=x%26y.
    for (const auto& [Key, Value] : Fields) {
        if (!Body.empty()) Body += '&';
        Body += PercentEncode(Key) + "=" + PercentEncode(Value);
    }
    CurlGlobalInit();
    // The worker fills A through the captured reference, and RunWithEvents joins it before A is
    // returned, so reading A afterward needs no lock.
    RunWithEvents([&] {
        CURL* Easy = curl_easy_init();
        if (!Easy) {
            A.Error = "Out of memory";
            return;
        }
        curl_slist* Headers = curl_slist_append(nullptr, "Accept: application/json");
        curl_easy_setopt(Easy, CURLOPT_URL, Url.c_str());
        curl_easy_setopt(Easy, CURLOPT_NOSIGNAL, 1L);
        // Only the scheme already checked is allowed and redirects are not followed, so the body
        // cannot be carried to another address or over plain http.
        curl_easy_setopt(Easy, CURLOPT_PROTOCOLS_STR, Https ? "https" : "http");
        curl_easy_setopt(Easy, CURLOPT_FOLLOWLOCATION, 0L);
        curl_easy_setopt(Easy, CURLOPT_CONNECTTIMEOUT, 15L);
        curl_easy_setopt(Easy, CURLOPT_TIMEOUT, TimeoutSeconds);
        curl_easy_setopt(Easy, CURLOPT_HTTPHEADER, Headers);
        curl_easy_setopt(Easy, CURLOPT_POSTFIELDS, Body.c_str());
        curl_easy_setopt(Easy, CURLOPT_POSTFIELDSIZE, static_cast<long>(Body.size()));
        curl_easy_setopt(Easy, CURLOPT_USERAGENT, "Corvessa");
        SetCurlVerification(Easy);
        // The unary + turns the captureless lambda into a plain function pointer, the form curl's
        // setopt expects.
        auto OnWrite = +[](char* Data, size_t Size, size_t Count, void* User) -> size_t {
            auto* Out = static_cast<std::string*>(User);
            // Returning less than was offered makes curl abort the transfer with an error, so an
            // answer over MaxAnswer sets Error and leaves Status at 0.
            if (Out->size() + Size * Count > MaxAnswer) return 0;
            Out->append(Data, Size * Count);
            return Size * Count;
        };
        curl_easy_setopt(Easy, CURLOPT_WRITEFUNCTION, OnWrite);
        curl_easy_setopt(Easy, CURLOPT_WRITEDATA, &A.Body);
        const CURLcode Rc = curl_easy_perform(Easy);
        // Status is read only after a complete transfer; on failure it stays 0, which
        // ProviderError takes as no answer.
        if (Rc == CURLE_OK)
            curl_easy_getinfo(Easy, CURLINFO_RESPONSE_CODE, &A.Status);
        else
            A.Error = std::string("Cannot reach ") + HostOf(Url) + ": " + curl_easy_strerror(Rc);
        curl_slist_free_all(Headers);
        curl_easy_cleanup(Easy);
    });
    return A;
}

// Example: Folder /x and Serial 3 give /x/OAuth2-3.token; OAuth2SecretFile gives
// /x/OAuth2-3.client.
std::string OAuth2TokenFile(const std::string& Folder, int Serial) {
    return Folder + "/OAuth2-" + std::to_string(Serial) + ".token";
}

std::string OAuth2SecretFile(const std::string& Folder, int Serial) {
    return Folder + "/OAuth2-" + std::to_string(Serial) + ".client";
}

// Clears both places, the file and the secret-store entry keyed by the same path; a missing file
// is ignored.
void ForgetOAuth2Token(const std::string& File) {
    ::unlink(File.c_str());
    ForgetSecret(File);
}

// Loads any stored refresh token at once, so SignedIn answers correctly from the first call.
TOAuth2Client::TOAuth2Client(rOAuth2Settings Settings, std::string TokenFile)
    : FSettings(std::move(Settings)), FTokenFile(std::move(TokenFile)) {
    LoadRefreshToken();
}

// True when a refresh token is held in memory; whether the provider still accepts it shows only at
// the next Refresh.
bool TOAuth2Client::SignedIn() const {
    return !FRefreshToken.empty();
}

// client_secret is sent only when set; callers insert their grant fields in front of these.
std::vector<std::pair<std::string, std::string>> TOAuth2Client::ClientFields() const {
    std::vector<std::pair<std::string, std::string>> F{{"client_id", FSettings.ClientId}};
    if (!FSettings.ClientSecret.empty()) F.emplace_back("client_secret", FSettings.ClientSecret);
    return F;
}

void TOAuth2Client::TakeTokenAnswer(const rHttpAnswer& Answer, const char* Step) {
    const QJsonObject O = ParseJson(Answer.Body);
    const std::string Access = Str(O, "access_token");
    // Both a 200 status and an access token are required; otherwise EOAuth2 is raised and the held
    // tokens stay unchanged.
    if (Answer.Status != 200 || Access.empty())
        throw EOAuth2(std::string(Step) + " at " + HostOf(FSettings.TokenEndpoint) +
                      " failed: " + ProviderError(Answer));
    FAccessToken = Access;
    // expires_in defaults to 3600 seconds; the expiry uses the steady clock, so changes to the
    // wall clock do not move it.
    FLifetime = std::chrono::seconds(Number(O, "expires_in", 3600));
    FExpires = std::chrono::steady_clock::now() + FLifetime;
    const std::string NewRefresh = Str(O, "refresh_token");
    // Providers that rotate refresh tokens send a new one; the others keep the old valid.
    if (!NewRefresh.empty() && NewRefresh != FRefreshToken) {
        FRefreshToken = NewRefresh;
        StoreRefreshToken();
    }
}

// Opens the authorization page in a browser and waits, with an event loop running, for the
// redirect to a one-off loopback listener, then trades the code and PKCE verifier for tokens.
// Raises EOAuth2 on timeout, on refusal, or when no refresh token comes.
void TOAuth2Client::SignInWithBrowser(const TOpenBrowser& Open, int TimeoutSeconds) {
    if (FSettings.AuthorizationEndpoint.empty() || FSettings.TokenEndpoint.empty())
        throw EOAuth2("No sign-in address is set for this account");
    QTcpServer Listener;
    // RFC 8252: the loopback address by number, a port the system picks.
    if (!Listener.listen(QHostAddress::LocalHost, 0))
        throw EOAuth2("Cannot open a local port for the sign-in: " +
                      Listener.errorString().toStdString());
    // The redirect address carries the port the system chose; the code exchange below must send
    // the same string again.
    const std::string Redirect = "http://127.0.0.1:" + std::to_string(Listener.serverPort()) + "/";
    const rPkce Pkce = MakePkce();
    const std::string State = MakePkce().Verifier; // only needs to be unguessable

    QUrl Url(QString::fromStdString(FSettings.AuthorizationEndpoint));
    QUrlQuery Q(Url);
    Q.addQueryItem("response_type", "code");
    Q.addQueryItem("client_id", QString::fromStdString(FSettings.ClientId));
    Q.addQueryItem("redirect_uri", QString::fromStdString(Redirect));
    Q.addQueryItem("scope", QString::fromStdString(FSettings.Scope));
    Q.addQueryItem("state", QString::fromStdString(State));
    Q.addQueryItem("code_challenge", QString::fromStdString(Pkce.Challenge));
    Q.addQueryItem("code_challenge_method", "S256");
    // Google gives a refresh token only when asked for offline access with consent.
    if (Url.host() == "accounts.google.com") {
        Q.addQueryItem("access_type", "offline");
        Q.addQueryItem("prompt", "consent");
    }
    // "+" would read as a blank in some servers' query parsers; spell the blanks out.
    Url.setQuery(Q.query(QUrl::FullyEncoded).replace("+", "%2B"));

    std::string Code, Failure;
    bool Answered = false;
    QEventLoop Loop;
    // Each socket becomes a child of Loop, so it can be found after the wait and is deleted with
    // Loop at the latest.
    QObject::connect(&Listener, &QTcpServer::newConnection, &Loop, [&] {
        while (QTcpSocket* S = Listener.nextPendingConnection()) {
            S->setParent(&Loop);
            QObject::connect(S, &QTcpSocket::disconnected, S, &QObject::deleteLater);
            QObject::connect(S, &QTcpSocket::readyRead, &Loop, [&, S] {
                // Bytes are gathered in the socket's head property across readyRead calls until
                // the blank line that ends the headers arrives; more than MaxRedirectRequest bytes
                // aborts the socket.
                QByteArray Head = S->property("head").toByteArray() + S->readAll();
                if (Head.size() > MaxRedirectRequest) {
                    S->abort();
                    return;
                }
                S->setProperty("head", Head);
                // Once one answer has been accepted, further complete requests get no reply here.
                if (!Head.contains("\r\n\r\n") || Answered) return;
                // The request line, e.g. GET /?code=abc&state=xyz HTTP/1.1, splits on spaces; the
                // second word is the target whose query holds code, state or error.
                const QList<QByteArray> Words = Head.left(Head.indexOf("\r\n")).split(' ');
                const QUrl Target(Words.size() >= 2 ? QString::fromLatin1(Words[1]) : QString());
                const QUrlQuery Params(Target);
                auto Reply = [S](const char* Status, const char* Text) {
                    const QByteArray Page =
                        QByteArray("<!DOCTYPE html><html><body><p>") + Text + "</p></body></html>";
                    S->write(QByteArray("HTTP/1.1 ") + Status +
                             "\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " +
                             QByteArray::number(Page.size()) + "\r\nConnection: close\r\n\r\n" +
                             Page);
                    S->disconnectFromHost();
                };
                // Only the answer to our own request ends the wait: a page that merely
                // knows the port cannot end the sign-in or slip in a code of its own.
                if (Words.size() < 2 || Words[0] != "GET" ||
                    Params.queryItemValue("state").toStdString() != State) {
                    Reply("400 Bad Request", "This is not the answer to Corvessa's sign-in.");
                    return;
                }
                // Answered is set before quitting, so later requests and the checks after the wait
                // see the sign-in as answered.
                Answered = true;
                Code = Params.queryItemValue("code", QUrl::FullyDecoded).toStdString();
                if (Code.empty()) {
                    // With no code, the provider's error and description become Failure, e.g.
                    // "access_denied: The user declined"; with neither it reads "no code came
                    // back".
                    Failure = Params.queryItemValue("error", QUrl::FullyDecoded).toStdString();
                    const std::string D =
                        Params.queryItemValue("error_description", QUrl::FullyDecoded)
                            .toStdString();
                    if (!D.empty()) Failure += (Failure.empty() ? "" : ": ") + D;
                    if (Failure.empty()) Failure = "no code came back";
                    Reply("200 OK", "The sign-in did not succeed. You can close this window.");
                } else {
                    Reply("200 OK", "Corvessa is signed in. You can close this window.");
                }
                Loop.quit();
            });
        }
    });
    // The timer starts before the browser is opened, so TimeoutSeconds covers the whole wait; its
    // expiry quits Loop with Answered still false.
    QTimer Timeout;
    Timeout.setSingleShot(true);
    QObject::connect(&Timeout, &QTimer::timeout, &Loop, &QEventLoop::quit);
    Timeout.start(std::chrono::seconds(TimeoutSeconds));

    const std::string Address = Url.toString(QUrl::FullyEncoded).toStdString();
    const bool Opened = Open ? Open(Address) : OpenDocument(Address);
    if (!Opened) throw EOAuth2("Cannot open the browser for the sign-in");
    // A quit called before exec has no effect, so when Answered is already set exec is skipped
    // rather than run until the timeout.
    if (!Answered) Loop.exec();
    // Let the browser receive its page before the listener goes.
    for (QTcpSocket* S : Loop.findChildren<QTcpSocket*>())
        if (S->state() == QAbstractSocket::ConnectedState) S->waitForBytesWritten(1000);
    if (!Answered)
        throw EOAuth2("Nobody signed in within " + std::to_string(TimeoutSeconds) + " s");
    if (Code.empty()) throw EOAuth2("The provider refused the sign-in: " + Failure);

    auto Fields = ClientFields();
    // The grant fields go first, then client_id and any client_secret; redirect_uri must equal the
    // one sent to the authorization page.
    Fields.insert(Fields.begin(), {{"grant_type", "authorization_code"},
                                   {"code", Code},
                                   {"redirect_uri", Redirect},
                                   {"code_verifier", Pkce.Verifier}});
    TakeTokenAnswer(PostForm(FSettings.TokenEndpoint, Fields), "The sign-in");
    if (FRefreshToken.empty())
        throw EOAuth2("The provider gave no refresh token; the sign-in would not last");
}

// Device-code sign-in: asks the device endpoint for a user code, hands the code and address to
// Show, then polls the token endpoint until the person finishes or refuses, or the code expires.
void TOAuth2Client::SignInWithDevice(const TShowCode& Show) {
    if (FSettings.DeviceEndpoint.empty() || FSettings.TokenEndpoint.empty())
        throw EOAuth2("This provider has no sign-in by code");
    auto Fields = ClientFields();
    Fields.emplace_back("scope", FSettings.Scope);
    const rHttpAnswer Start = PostForm(FSettings.DeviceEndpoint, Fields);
    const QJsonObject O = ParseJson(Start.Body);
    const std::string DeviceCode = Str(O, "device_code");
    const std::string UserCode = Str(O, "user_code");
    // Google names the address verification_url.
    std::string Where = Str(O, "verification_uri");
    if (Where.empty()) Where = Str(O, "verification_url");
    if (Start.Status != 200 || DeviceCode.empty() || UserCode.empty() || Where.empty())
        throw EOAuth2("The sign-in by code at " + HostOf(FSettings.DeviceEndpoint) +
                      " failed: " + ProviderError(Start));
    // interval defaults to 5 seconds and expires_in to 900; the deadline counts from the device
    // answer, not from Show.
    long Interval = Number(O, "interval", 5);
    const auto Deadline =
        std::chrono::steady_clock::now() + std::chrono::seconds(Number(O, "expires_in", 900));
    if (Show) Show(UserCode, Where);

    auto Poll = ClientFields();
    Poll.insert(Poll.begin(), {{"grant_type", "urn:ietf:params:oauth:grant-type:device_code"},
                               {"device_code", DeviceCode}});
    for (;;) {
        // The wait comes before each poll, so the first poll happens one interval after Show.
        WaitWithEvents(static_cast<int>(Interval));
        if (std::chrono::steady_clock::now() > Deadline)
            throw EOAuth2("The sign-in code expired before anybody used it");
        const rHttpAnswer A = PostForm(FSettings.TokenEndpoint, Poll);
        const std::string Error = Str(ParseJson(A.Body), "error");
        if (A.Status == 200) {
            TakeTokenAnswer(A, "The sign-in");
            if (FRefreshToken.empty())
                throw EOAuth2("The provider gave no refresh token; the sign-in would not last");
            return;
        }
        if (Error == "authorization_pending") continue;
        // slow_down lengthens every later wait by 5 seconds: 5, then 10, then 15.
        if (Error == "slow_down") {
            Interval += 5;
            continue;
        }
        if (Error == "access_denied") throw EOAuth2("The sign-in was refused");
        if (Error == "expired_token")
            throw EOAuth2("The sign-in code expired before anybody used it");
        throw EOAuth2("The sign-in by code failed: " + ProviderError(A));
    }
}

// Trades the refresh token for a new access token. invalid_grant raises EOAuth2SignInNeeded; any
// other failure raises EOAuth2 from TakeTokenAnswer and keeps both the stored and the held refresh
// token.
void TOAuth2Client::Refresh() {
    // Configure may have signed in again since we last looked.
    LoadRefreshToken();
    if (FRefreshToken.empty())
        throw EOAuth2SignInNeeded("Not signed in to " + HostOf(FSettings.TokenEndpoint));
    auto Fields = ClientFields();
    Fields.insert(Fields.begin(),
                  {{"grant_type", "refresh_token"}, {"refresh_token", FRefreshToken}});
    const rHttpAnswer A = PostForm(FSettings.TokenEndpoint, Fields);
    const std::string Error = Str(ParseJson(A.Body), "error");
    // invalid_grant is final: the token was revoked or has run out. Anything else (no
    // answer, a server fault) may pass, so the stored token stays.
    if (A.Status >= 400 && A.Status < 500 && Error == "invalid_grant") {
        // Only the token that was refused goes; a new sign-in stored meanwhile stays.
        const std::string Refused = FRefreshToken;
        LoadRefreshToken();
        if (FRefreshToken == Refused) SignOut();
        FRefreshToken.clear();
        FAccessToken.clear();
        throw EOAuth2SignInNeeded("The provider no longer accepts the sign-in: " +
                                  ProviderError(A));
    }
    TakeTokenAnswer(A, "The token refresh");
}

std::string TOAuth2Client::AccessToken() {
    // Refresh ahead of expiry so that a token never runs out in the middle of a login; with
    // very short lifetimes the margin is half of it.
    const auto Margin = std::min<std::chrono::seconds>(std::chrono::seconds(60), FLifetime / 2);
    // Margin example: a lifetime of 3600 s gives min(60, 1800) = 60 s, so the refresh starts once
    // under a minute is left; a lifetime of 40 s gives 20 s. An empty access token always
    // refreshes.
    if (FAccessToken.empty() || std::chrono::steady_clock::now() + Margin >= FExpires) Refresh();
    return FAccessToken;
}

// Drops the held access token and forces a refresh whatever time it had left, for a token the
// server has already rejected.
std::string TOAuth2Client::RefreshAfterRejection() {
    FAccessToken.clear();
    Refresh();
    return FAccessToken;
}

// Clears memory and, when a token file is set, both its file and its secret-store entry.
void TOAuth2Client::SignOut() {
    FRefreshToken.clear();
    FAccessToken.clear();
    if (!FTokenFile.empty()) ForgetOAuth2Token(FTokenFile);
}

// Stores the refresh token as a compact JSON object with one refresh_token field; with no token
// file it stays in memory only.
void TOAuth2Client::StoreRefreshToken() {
    if (FTokenFile.empty()) return;
    QJsonObject O;
    O.insert("refresh_token", QString::fromStdString(FRefreshToken));
    const std::string Json = QJsonDocument(O).toJson(QJsonDocument::Compact).toStdString();
    // The desktop's secret store where one runs; the file then goes, so that the token is
    // kept in one place only.
    if (StoreSecret(FTokenFile, "Corvessa OAuth2 sign-in (" + FTokenFile + ")", Json)) {
        ::unlink(FTokenFile.c_str());
        return;
    }
    // No secret store took it, so it goes to a 0600 file instead.
    WritePrivateFile(FTokenFile, Json + "\n");
}

void TOAuth2Client::LoadRefreshToken() {
    if (FTokenFile.empty()) return;
    // A file is newer than the store's entry: it is written only while no store answers.
    std::string Text = ReadPrivateFile(FTokenFile);
    // The store is consulted only when the file is missing or empty.
    if (Text.empty()) Text = LookupSecret(FTokenFile).value_or("");
    const std::string Stored = Str(ParseJson(Text), "refresh_token");
    // An empty or missing stored value leaves the held token as it is; only SignOut and the
    // invalid_grant path clear it.
    if (!Stored.empty()) FRefreshToken = Stored;
}

// Raises EFileWrite when the temporary file cannot be made, written, synced, closed or renamed
// into place.
void WritePrivateFile(const std::string& Path, const std::string& Data) {
    // Made 0600 from the start and renamed over the old file, so the secret is never
    // readable by others and never half written.
    const std::string Temp = Path + ".tmp";
    ::unlink(Temp.c_str());
    // O_EXCL requires a new file, so neither a leftover .tmp, unlinked just before, nor a link put
    // in its place is written through.
    const int Fd = ::open(Temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (Fd < 0) throw EFileWrite("Cannot write " + Path);
    // fchmod sets exactly 0600 whatever the umask removed, and fsync puts the data on disk before
    // the rename makes it visible.
    bool Ok = ::fchmod(Fd, 0600) == 0 &&
              ::write(Fd, Data.data(), Data.size()) == static_cast<ssize_t>(Data.size()) &&
              ::fsync(Fd) == 0;
    Ok = ::close(Fd) == 0 && Ok;
    if (!Ok || ::rename(Temp.c_str(), Path.c_str()) != 0) {
        ::unlink(Temp.c_str());
        throw EFileWrite("Cannot write " + Path);
    }
}

// A missing or unreadable file gives an empty string, which callers treat as nothing stored.
std::string ReadPrivateFile(const std::string& Path) {
    const int Fd = ::open(Path.c_str(), O_RDONLY | O_CLOEXEC);
    if (Fd < 0) return {};
    std::string Data;
    char Buf[4096];
    ssize_t N;
    // Reading stops at end of file, on a read error, or once at least MaxAnswer bytes are held.
    while ((N = ::read(Fd, Buf, sizeof Buf)) > 0 && Data.size() < MaxAnswer)
        Data.append(Buf, size_t(N));
    ::close(Fd);
    return Data;
}

// Message for an account whose refresh token was refused, naming the command that signs it in
// again.
std::string OAuth2SignInAgainText(const std::string& AccountName) {
    return "Account " + AccountName +
           ": the provider refused the sign-in; sign in again (Configure account signin \"" +
           AccountName + "\")";
}
