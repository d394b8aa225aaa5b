// A scripted SMTP server on a loopback port, served by its own thread so that a client that
// blocks the test's main thread still gets its answers. It speaks EHLO, AUTH LOGIN, MAIL,
// RCPT, DATA, NOOP, RSET and QUIT, keeps every message it accepted, and can refuse chosen
// recipients or a wrong log-in.
#pragma once

#include <atomic>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

class TSmtpSink {
public:
    struct TMail {
        std::string From;                    // inside MAIL FROM:<...>
        std::vector<std::string> Recipients; // inside RCPT TO:<...>
        std::string Data;                    // without the final "." line, dots unstuffed
        std::string AuthUser, AuthPassword;  // empty without AUTH
    };

    // RequireUser: when not empty, only this log-in (with RequirePassword) is accepted and
    // mail without log-in is refused.
    TSmtpSink();
    ~TSmtpSink();
    int Port() const { return FPort; }

    void RejectRecipient(const std::string& Address); // answered 550
    void RequireLogin(const std::string& User, const std::string& Password);

    std::vector<TMail> Mails() const;
    int Connections() const { return FConnections; }
    int AuthAttempts() const { return FAuthAttempts; }

    // The body of a mail with quoted-printable undone.
    static std::string DecodedBody(const TMail& M);
    static std::string Header(const TMail& M, const std::string& Name);

private:
    void Serve();
    void Session(int Fd);
    int FListen = -1;
    int FPort = 0;
    std::atomic<bool> FStop{false};
    std::atomic<int> FConnections{0};
    std::atomic<int> FAuthAttempts{0};
    mutable std::mutex FLock;
    std::vector<TMail> FMails;
    std::set<std::string> FRejected;
    std::string FUser, FPassword;
    std::thread FThread;
};
