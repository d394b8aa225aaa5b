// The IMAP connection of one account: the agent's one line to the provider. It connects
// (implicit TLS, STARTTLS or plain, with the relay's certificate policy), logs in, finds the
// personal namespace and the Sent and Trash folders, selects INBOX and then watches it: with
// IDLE where the provider lists it, else by polling with NOOP. New mail is reported; a
// connection that drops, says BYE or stays silent too long is made again, after a pause that
// doubles up to a limit. A refused login stops it: trying the same password again helps no
// one and may get the account locked.
//
// Everything runs on the event loop of the thread the object lives in; nothing waits.
#pragma once

#include <QObject>
#include <QTimer>
#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "mail/uImapWire.h"
#include "platform/uTlsSecurity.h"

class QSslSocket;

// Where and as whom the connection logs in.
struct rImapAccount {
    std::string Host; // as the account names it: the certificate must name the same
    int Port = 993;
    TSecurity Security = secTLS;
    std::string User;
    std::string Password; // AUTHENTICATE PLAIN, or LOGIN where the provider offers no PLAIN
    // An OAuth2 account instead: a current access token; AfterRejection asks for a new one
    // (once, after the provider refused the first). Raises EOAuth2 when there is none.
    std::function<std::string(bool AfterRejection)> Token;
    std::string ClientName = "Corvessa"; // what ID tells the provider
};

// How long things may take and how often they happen; the tests shorten them.
struct rImapTiming {
    std::chrono::milliseconds Connect{std::chrono::seconds(30)};  // to the greeting, TLS done
    std::chrono::milliseconds IdleRenew{std::chrono::minutes(5)}; // a DONE + IDLE cycle
    std::chrono::milliseconds Poll{std::chrono::seconds(60)};     // NOOP without IDLE
    // No byte for this long: the connection is taken for dead and made again. It must be
    // longer than the IDLE cycle and the poll interval, each of which brings an answer.
    std::chrono::milliseconds Silence{std::chrono::minutes(7)};
    std::chrono::milliseconds FirstRetry{std::chrono::seconds(1)}; // doubled each time
    std::chrono::milliseconds MaxRetry{std::chrono::minutes(5)};
};

enum class EImapState {
    Stopped,      // not started, or stopped
    Connecting,   // TCP, TLS, greeting
    LoggingIn,    // capabilities, login
    Opening,      // logged in: namespace, folders, SELECT INBOX
    Idling,       // INBOX selected, watched with IDLE
    Polling,      // INBOX selected, watched with NOOP
    Reconnecting, // waiting to connect again after a failure (LastError says which)
    // The provider refused the login or STARTTLS, or offers no login this connection may use,
    // or there is no token: not tried again until Start. (A refused certificate is tried
    // again after the pause: on a hotel's network it may be the network's and pass.)
    Refused
};
const char* ImapStateName(EImapState State);

// INBOX as the last SELECT and what came since tell it.
struct rImapMailbox {
    uint64_t UidValidity = 0, UidNext = 0, Exists = 0;
};

// What the provider's folders are called.
struct rImapFolders {
    std::string PersonalPrefix; // of the personal namespace ("" or "INBOX.")
    std::string Delimiter;      // its hierarchy delimiter; empty when it has none
    std::string Sent, Trash;    // as LIST gives them (modified UTF-7); empty when not found
};

class TImapConnection : public QObject {
    Q_OBJECT
public:
    explicit TImapConnection(rImapAccount Account, rImapTiming Timing = {},
                             QObject* Parent = nullptr);
    ~TImapConnection() override;

    // Connects (again, also after a refused login); Stop drops the connection and every
    // pending command, and nothing is tried again until Start.
    void Start();
    void Stop();

    // Runs a command on the selected INBOX: while idling, IDLE ends for it and starts again
    // once no command of the agent is left. Done gets the completion with the untagged
    // responses that came meanwhile; a command the connection could not finish (it dropped)
    // gets a completion whose status is none (Ok() false) with the reason as its text.
    // False, and Done never called, when INBOX is not selected now (see State).
    bool Run(const TImapCommand& Command, std::function<void(const rImapCompletion&)> Done);

    EImapState State() const { return FState; }
    const std::string& LastError() const { return FLastError; }
    const rImapMailbox& Mailbox() const { return FMailbox; }
    const rImapFolders& Folders() const { return FFolders; }
    // A capability the provider lists now (upper case, "IDLE", "AUTH=PLAIN").
    bool Has(const std::string& Capability) const;
    bool Encrypted() const;                              // the connection now speaks TLS
    int ConnectionCount() const { return FConnections; } // attempts since construction

    // What the connection reports. Called on the event loop; they may call Run and Stop,
    // but must not delete the connection (deleteLater does).
    std::function<void(EImapState)> OnState;
    // INBOX was selected (after every connect): the agent checks UIDVALIDITY here.
    std::function<void(const rImapMailbox&)> OnSelected;
    // New mail: EXISTS grew, or UIDNEXT moved across a reconnect.
    std::function<void(const rImapMailbox&)> OnNewMail;
    // Every untagged response once INBOX is selected (FETCH FLAGS, EXPUNGE, VANISHED...).
    std::function<void(const rImapResponse&)> OnUntagged;
    // What happens, one line each, for the log: never a password or token.
    std::function<void(const std::string&)> OnLog;

private:
    enum EStep {
        stNone,
        stGreeting,
        stStartTls,
        stTlsHandshake,
        stCapability,
        stLogin,
        stOpening,
        stWatching
    };
    struct rUserCommand {
        std::string Tag;
        std::function<void(const rImapCompletion&)> Done;
    };

    void Connect();
    void SocketConnected();
    void SocketEncrypted();
    void SocketRead();
    void Drop(const std::string& Reason, bool Retry = true);
    void Refuse(const std::string& Reason);
    void SetState(EImapState State);
    void Log(const std::string& Line);
    void Write();
    void HandleUntagged(const rImapResponse& R);
    void HandleCompletion(const rImapCompletion& C);
    void AfterTls();
    void Login();
    void BearerLogin(bool AfterRejection);
    void LoginDone(const rImapCompletion& C);
    void Open();
    void Selected(const rImapCompletion& C);
    void Watch();
    void IdleCycle();
    void PollNow();
    void ResumeWatching();
    void TakeCapabilities(const std::vector<rImapValue>& List);
    std::string Send(const TImapCommand& Command, const std::string& Purpose);
    std::string Mechanisms() const;

    rImapAccount FAccount;
    rImapTiming FTiming;
    EImapState FState = EImapState::Stopped;
    EStep FStep = stNone;
    std::string FLastError;
    bool FStarted = false;
    int FConnections = 0;
    uint64_t FGeneration = 0; // one per connection: a handler of an older one stops at once
    std::chrono::milliseconds FRetry;

    QSslSocket* FSocket = nullptr;
    std::string FTlsErrors;
    std::unique_ptr<TImapParser> FParser;
    std::unique_ptr<TImapQueue> FQueue;
    std::set<std::string> FCapabilities;
    bool FCapabilitiesAfterLogin = false;

    // The tags of our own commands, by what they are for.
    std::map<std::string, std::string> FPurpose;
    std::string FBearerMechanism;
    bool FBearerRetried = false;
    std::string FIdleTag;
    bool FIdleWanted = false; // an IDLE is to run whenever no agent command is outstanding
    std::string FPollTag;
    std::deque<rUserCommand> FUserCommands;

    rImapMailbox FMailbox;
    bool FHadMailbox = false;
    rImapFolders FFolders;

    QTimer FConnectTimer, FSilenceTimer, FRetryTimer, FIdleTimer, FPollTimer;
};
