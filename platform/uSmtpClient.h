// SmtpClient: mail sending over SMTP through libcurl, for the challenge and recruitment mail
// of the client and the return-postage mail of the service.
//
// One client keeps one connection: Connect opens it (greeting, EHLO, STARTTLS when offered,
// AUTH LOGIN, or XOAUTH2/OAUTHBEARER with a bearer token, when asked for) and checks it with NOOP;
// every Send goes over that same connection; Disconnect ends it with QUIT. Connect and Send raise
// ESmtpError on failure. The password is never written anywhere, not even into error texts.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/uErrors.h"

class ESmtpError : public Exception {
public:
    using Exception::Exception;
};

// The server offered the mechanism and refused the login (535): with a bearer token, a new
// token may help.
class ESmtpLoginRefused : public ESmtpError {
public:
    using ESmtpError::ESmtpError;
};

// saLogin: AUTH LOGIN with Username and Password. saBearer: an OAuth2 access token (Bearer)
// for Username, by XOAUTH2 where the server lists it, else by OAUTHBEARER (RFC 7628).
enum TSmtpAuthentication { saNone, saLogin, saBearer };
// stTry: STARTTLS when the server offers it; stRequired: refuse a server that does not;
// stImplicit: TLS from the first byte (SMTPS). The certificate is always verified.
enum TSmtpTls { stNone, stTry, stRequired, stImplicit };

// One single-part MIME message.
struct rSmtpMessage {
    std::string ContentType = "text/plain"; // or "text/html"
    std::string Subject;                    // UTF-8; encoded as needed
    std::string From;                       // bare address
    std::vector<std::string> Recipients;    // each "<address>" or a bare address
    std::vector<std::string> Body;          // lines, without line ends
    // Further header lines (name, value), e.g. {"x-QRVReturnPost", "token:host"}.
    std::vector<std::pair<std::string, std::string>> ExtraHeaders;
};

class SmtpClient {
public:
    SmtpClient();
    ~SmtpClient();
    SmtpClient(const SmtpClient&) = delete;
    SmtpClient& operator=(const SmtpClient&) = delete;

    TSmtpAuthentication AuthenticationType = saNone;
    std::string Host;
    int Port = 25;
    std::string Username;
    std::string Password;
    std::string Bearer; // never written anywhere, as the password
    TSmtpTls Tls = stTry;
    int ConnectTimeoutMs = 5000;
    // A server that stops answering must not hold the program for ever.
    int TimeoutMs = 60000;

    void Connect();
    bool Connected() const { return FConnected; }
    void Send(const rSmtpMessage& Message);
    void Disconnect();

    // The SMTP text of Message: headers, a blank line and the body encoded quoted-printable,
    // every line ended by CR LF and none longer than 76 characters.
    static std::string BuildMessage(const rSmtpMessage& Message);
    // The address inside "<...>", or the text itself, trimmed.
    static std::string BareAddress(const std::string& Recipient);
    // Breaks Text at blanks into lines of at most Width characters (a longer word stays
    // whole on its own line); existing line breaks are kept.
    static std::vector<std::string> WrapLines(const std::string& Text, size_t Width = 76);
    static std::string QuotedPrintable(const std::vector<std::string>& Lines);

private:
    struct TImpl;
    std::unique_ptr<TImpl> FImpl;
    bool FConnected = false;
    std::string FBearerMechanism = "XOAUTH2";
    void Setup();
    [[noreturn]] void Fail(const std::string& What, int Code);
};
