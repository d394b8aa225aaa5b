// Signing in to a mail provider that takes OAuth2 bearer tokens instead of a password: the
// provider presets, PKCE, the authorization-code flow through the system browser with a
// loopback redirect, the device-code flow for machines without a browser, token refresh,
// the refresh token kept in a file only its owner can read, and the SASL initial responses
// (XOAUTH2, OAUTHBEARER) that carry the access token to POP3 and SMTP servers.
//
// Tokens and the client secret never appear in an error text, a log line or standard error.
// Network waits run the event loop, so the client keeps serving while a person signs in.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "common/uErrors.h"

// A sign-in failed or the provider refused: the message says what happened, never a token.
class EOAuth2 : public Exception {
public:
    using Exception::Exception;
    const char* ClassName() const override { return "EOAuth2"; }
};

// The provider no longer takes the stored refresh token (revoked, expired, password
// changed): only a new sign-in by the person helps.
class EOAuth2SignInNeeded : public EOAuth2 {
public:
    using EOAuth2::EOAuth2;
    const char* ClassName() const override { return "EOAuth2SignInNeeded"; }
};

// Where and how one provider signs people in. The client id (and secret) belong to the
// deployment that registered the program with the provider, so presets leave them empty.
struct rOAuth2Settings {
    std::string Provider; // preset name or "Custom"
    std::string AuthorizationEndpoint;
    std::string TokenEndpoint;
    std::string DeviceEndpoint; // empty: the provider has no device-code flow
    std::string ClientId;
    std::string ClientSecret; // empty for public clients
    std::string Scope;        // space separated
};

// "Google" and "Microsoft 365", with their published endpoints and mail scopes.
std::vector<std::string> OAuth2PresetNames();
// Fills the endpoints and scope of the named preset; false when there is none by that name.
bool ApplyOAuth2Preset(const std::string& Name, rOAuth2Settings& Settings);

// RFC 7636 with the S256 method.
struct rPkce {
    std::string Verifier;  // 43 characters of the unreserved set
    std::string Challenge; // BASE64URL(SHA256(Verifier)), no padding
};
rPkce MakePkce();
std::string PkceChallenge(const std::string& Verifier);

std::string Base64Url(const std::string& Bytes); // no padding
std::string Base64(const std::string& Bytes);
std::string PercentEncode(const std::string& Text); // application/x-www-form-urlencoded value

// The SASL initial responses, before base64: XOAUTH2 as Google and Microsoft define it, and
// OAUTHBEARER (RFC 7628) with the server's host and port when known.
std::string XOAuth2Response(const std::string& User, const std::string& AccessToken);
std::string OAuthBearerResponse(const std::string& User, const std::string& AccessToken,
                                const std::string& Host = "", int Port = 0);

// The mechanism to send a token by, from the mechanisms a server lists (POP3 CAPA "SASL",
// SMTP EHLO "AUTH", blank separated, any case): XOAUTH2, which the large providers take,
// unless the list names OAUTHBEARER and not XOAUTH2. An empty list gives XOAUTH2.
std::string BearerMechanism(const std::string& Listed);
// The base64 initial response of that mechanism, and the answer to a server's error
// challenge (RFC 7628 wants a single ^A; XOAUTH2 an empty line).
std::string BearerResponse(const std::string& Mechanism, const std::string& User,
                           const std::string& AccessToken, const std::string& Host = "",
                           int Port = 0);
std::string BearerErrorAnswer(const std::string& Mechanism);

// Answer of an HTTP request: status 0 means no answer came (the error says why).
struct rHttpAnswer {
    long Status = 0;
    std::string Body;
    std::string Error;
};
// Posts a form with libcurl while the event loop runs. Only https is spoken, except to the
// loopback addresses, where nothing leaves the machine.
rHttpAnswer PostForm(const std::string& Url,
                     const std::vector<std::pair<std::string, std::string>>& Fields,
                     long TimeoutSeconds = 30);
bool IsLoopbackUrl(const std::string& Url);
// An address the client may send a sign-in to: https, or plain http to this machine only.
bool IsSignInUrl(const std::string& Url);

class TOAuth2Client {
public:
    // TokenFile holds the refresh token between runs; it is written with mode 0600.
    TOAuth2Client(rOAuth2Settings Settings, std::string TokenFile);

    // Opens Url in the person's browser; the default is the desktop's (OpenDocument).
    using TOpenBrowser = std::function<bool(const std::string& Url)>;
    // Tells the person the code to type and where (device-code flow).
    using TShowCode =
        std::function<void(const std::string& UserCode, const std::string& VerificationUri)>;

    // Authorization code with PKCE: a listener on 127.0.0.1 takes the browser's redirect.
    // Raises EOAuth2 on refusal, a wrong state or when nobody signs in within TimeoutSeconds.
    void SignInWithBrowser(const TOpenBrowser& Open = {}, int TimeoutSeconds = 300);
    // Device code: shows the code, then polls the token endpoint as often as the provider
    // allows until the person has signed in, refused, or the code expired.
    void SignInWithDevice(const TShowCode& Show);

    bool SignedIn() const; // a refresh token is stored
    // A current access token, refreshed first when it expires soon. Raises
    // EOAuth2SignInNeeded when the provider refuses the refresh token.
    std::string AccessToken();
    // The server refused the token we sent: fetch a fresh one, once per rejection.
    std::string RefreshAfterRejection();
    void SignOut(); // forgets both tokens and removes the file

    const rOAuth2Settings& Settings() const { return FSettings; }
    // Only for tests: the lifetime the last token answer gave.
    std::chrono::seconds LastLifetime() const { return FLifetime; }

private:
    void Refresh();
    void TakeTokenAnswer(const rHttpAnswer& Answer, const char* Step);
    std::vector<std::pair<std::string, std::string>> ClientFields() const;
    void StoreRefreshToken();
    void LoadRefreshToken();

    rOAuth2Settings FSettings;
    std::string FTokenFile;
    std::string FRefreshToken;
    std::string FAccessToken;
    std::chrono::steady_clock::time_point FExpires{};
    std::chrono::seconds FLifetime{0};
};

// A file only its owner may read (mode 0600), written whole; reading a missing one gives "".
void WritePrivateFile(const std::string& Path, const std::string& Data);
std::string ReadPrivateFile(const std::string& Path);

// What the mail program and the tray are told when the provider refuses an account's
// sign-in: the account and what to do.
std::string OAuth2SignInAgainText(const std::string& AccountName);

// The token file of an account: named by its serial, never by text a person typed.
std::string OAuth2TokenFile(const std::string& Folder, int Serial);
// The client secret of an account, kept beside its token file, also 0600.
std::string OAuth2SecretFile(const std::string& Folder, int Serial);
// Forgets the refresh token kept for File: the file and the desktop's secret store entry.
void ForgetOAuth2Token(const std::string& File);
