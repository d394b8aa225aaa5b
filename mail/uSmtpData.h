// The outgoing mail path on top of the relay: each session gets an authorization from the
// central service, the envelope recipients are collected (and whitelisted), the first content
// block gets the stamp line in front of it, and the notice is put into the message text.
//
// The state of the outgoing session lives in one TSmtpData per connection, so two e-mail
// program connections at once never share recipients or stamps.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "mail/uRelay.h"

class TAccount;
class TServiceRequests;

// Why a stamp could not be issued: the service failed, or it refused the recipients.
enum TStampFailure { sfServer, sfRecipients };

// What the outgoing handling uses of the rest of the client. Every hook may be left empty.
struct TSmtpLink {
    // The service requests (usually bound to TServiceRequests by BindServiceRequests).
    std::function<bool()> CheckServiceConnection;
    std::function<void(std::string& ReplyHead)> Authorize; // raises when the service is silent
    std::function<void(const std::string& AuthCode, const std::string& Recipients,
                       std::string& Reply)>
        RequestStamp;
    std::function<void(int N)> SetTransmitPacing; // interval and counter := 10 * N ticks
    std::function<bool()> GetNoConnectionNoticeShown;
    std::function<void(bool)> SetNoConnectionNoticeShown;

    std::function<void(const std::string&)> ShowDiagnostic;
    std::function<void(const std::string&)> AddToWhitelist;
    std::function<void()> ShowNoInternet; // tray icon "No Internet Connection"
    std::function<bool()> AppendToOutgoing;
    std::function<void(TAccount*)> MakeCurrent;

    // Questions to the user; the mail path opens no window itself. Left empty, each takes the
    // answer the dialog's default button gives.
    std::function<void(const std::string& Text)> ShowMessage;
    // The service cannot authorize the session: true to send without a stamp.
    std::function<bool()> AskBypass;
    // The stamp could not be issued (Kind tells why): true to send this message unstamped.
    std::function<bool(const std::string& Text, TStampFailure Kind)> AskSendUnstamped;

    // An account whose provider takes only OAuth2 tokens: the mail program's AUTH PLAIN or
    // LOGIN is checked here against the local password's hash, and the provider gets
    // AUTH XOAUTH2 (or OAUTHBEARER where its EHLO lists only that) with the token OAuth2Token
    // gives (AfterRejection: a new one). Its refusal
    // reaches the mail program as a 535 naming AccountName, and the tray through ShowText.
    std::function<std::string(bool AfterRejection)> OAuth2Token;
    std::string OAuth2PasswordHash;
    std::string AccountName;
    std::function<void(const std::string&)> ShowText;

    std::string WebAddress;      // empty: the deployment value CORVESSA_WEB_ADDRESS
    int DisconnectWaitMs = 2000; // pause after refusing a session
};

// Binds the service hooks of Link to the client's service requests.
void BindServiceRequests(TSmtpLink& Link, TServiceRequests& Service);

// The notice texts, CR LF ended lines.
std::string PlainNotice(const std::string& WebAddress);
std::string HtmlNotice(const std::string& WebAddress);

// The scan of one message for the place of the notice, fed line by line, so that the place
// is found whatever the write boundaries of the e-mail program were.
struct TNoticeScan {
    int Kind = 0; // what the lines seen so far are part of (a content kind)
    bool ContainerSeen = false;
    bool AlternativeSeen = false;
    bool Pending = false;
    bool BodyTagSeen = false;
    bool InHeaders = true; // before the first empty line of the message
    bool TypeSeen = false; // a Content-Type line among the message's own headers
    std::string Boundary;
};

// One line of message content (without its line end) as it goes out: the line itself, or the
// line with the notice in front of it or inside it. Phase is the session phase (2 on entry,
// 1 when a boundary parameter is expected on the line); it becomes 3 once the notice is in
// or the end of the data was seen.
std::string NoticeLine(TNoticeScan& Scan, const std::string& Line, int& Phase,
                       const std::string& WebAddress);

// Puts the notice into one content block, as one scan of its lines.
std::string InsertNotice(const std::string& Text, int& Phase, const std::string& WebAddress);

// One outgoing session (one connection of the e-mail program). The dialogue is followed line
// by line in both directions: a command counts only as a whole line, the provider's replies
// are matched to the commands in order, and the end of the message content is only a whole
// CR LF "." CR LF. So every message of the session is seen whole, however the e-mail program
// cuts or groups what it sends. What it sends before the provider's greeting (or while the
// session is still being authorized) waits, and is taken up once the greeting is read.
class TSmtpData : public TPairData {
public:
    TSmtpData(void* HandlerArg, TSmtpLink* Link);

    void ClientData(std::string& Text, bool& Forward) override; // SmtpClientData
    void ServerData(std::string& Text, bool& Forward) override; // SmtpServerData
    void ServerClosed() override;

    // Session start: connection check and authorization. May end in a silent abort. The
    // e-mail program's commands wait until it is done.
    void SmtpClientConnect();
    // The text for the provider made of one block of the e-mail program (possibly empty: an
    // unfinished line, and whatever waits for the provider's greeting or for its reply to
    // DATA or AUTH, is held).
    std::string ProcessOutgoing(const std::string& Block);
    // Refuses the session with the 550 line and ends the current operation silently.
    [[noreturn]] void DisconnectClient();
    bool AskBypass();
    // The provider's server cannot be reached: the relay tells the e-mail program why.
    void ProviderUnreachable(const std::string& Reason) override;

    int Phase = 0;    // of the current message: 0 commands, 2 content, 1 boundary next, 3 done
    int Reply354 = 0; // 1: DATA passed on, its reply outstanding; 2: 354 seen
    std::string Recipients;
    int RecipientCount = 0;
    std::string AuthCode;
    TAccount* Account = nullptr;
    bool Bypass = false; // the user chose to send this session without stamps

private:
    // What a reply of the provider answers.
    enum TExpect {
        exGreeting,
        exEhlo,
        exAuth,
        exData,
        exMessage,
        exQuit,
        exOther,
        exLocal,
        exOAuth2 // our own AUTH XOAUTH2/OAUTHBEARER on behalf of the mail program
    };
    enum TLocalAuth { laNone, laPlain, laLoginUser, laLoginPass };
    struct rExpected {
        TExpect Kind;
        std::string Text; // exLocal: our own reply, given in its turn
    };
    // cmAwaitData, cmAwaitAuth: the mail program's lines wait for the reply to DATA, to AUTH
    // or one of its answers, which says what they are (message or commands, the next answer
    // or commands).
    enum TClientMode { cmCommand, cmAwaitData, cmData, cmAwaitAuth };

    void Diag(const std::string& Text);
    std::string WebAddress() const;
    void Command(const std::string& Line, std::string& Out, std::string& Shown);
    void LocalReply(const std::string& Text);
    void Expect(TExpect Kind);
    void NewTransaction();
    void Content(size_t& Pos, std::string& Out);
    void StampMessage(std::string& Out);
    void ServerLine(const std::string& Line, std::string& Out);
    void EhloLine(const std::string& Line, bool Last, std::string& Out);
    std::string Drain();
    bool Holding() const;
    bool AwaitingReply() const { return FMode == cmAwaitData || FMode == cmAwaitAuth; }
    bool HeldCanGo() const;
    void TakeUpHeld();
    void StartSession();
    void LocalAuth(const std::string& Line, std::string& Out, std::string& Shown);
    void LocalLogin(const std::string& User, const std::string& Password, std::string& Out);
    std::string OAuth2Command(bool AfterRejection);
    void OAuth2Reply(const std::string& Code, const std::string& Line, std::string& Out);
    std::string SignInAgain() const;

    TSmtpLink* FLink;
    TClientMode FMode = cmCommand;
    std::string FIn;        // bytes of the e-mail program not yet passed on
    bool FSkipLine = false; // the rest of an overlong command line is dropped
    bool FMidLine = false;  // an overlong content line was passed on in part
    bool FAuthOpen = false; // AUTH sent, its final reply outstanding: a line after a 334 answers it
    bool FFirstContent = false;
    bool FSaidBye = false; // the provider answered QUIT or ended the session itself
    bool FDraining = false;
    bool FStarting = false; // SmtpClientConnect is under way
    bool FRefused = false;  // the session was refused: nothing more goes to the provider
    std::deque<rExpected> FExpected{{exGreeting, {}}};
    std::string FReply;                 // an unfinished reply line of the provider
    std::vector<std::string> FEhloKept; // lines of an EHLO reply kept so far
    int FEhloLines = 0;                 // lines of the current EHLO reply seen
    bool FNotice = false;               // the current message gets the notice
    TNoticeScan FScan;
    TLocalAuth FLocalAuth = laNone;
    std::string FAuthUser;
    bool FOAuth2Retried = false;
    std::string FProviderMechanisms;    // the AUTH line of the provider's last EHLO reply
    std::string FMechanism = "XOAUTH2"; // what our own AUTH speaks
};

// The SMTP error hook: "SOCKET ERROR " and the error code to the diagnostic display.
void SmtpSocketError(TSmtpLink& Link, int ErrorCode);

// Fills the SMTP set-up record and opens the listener of one account's SMTP port; the
// account becomes the current account. ESocketError when the port cannot be opened.
struct rSmtpAccount {
    int LocalPort = 0;
    std::string Host;   // provider's server, a name or a dotted address
    int RemotePort = 0; // 0 means 25
    TAccount* Account = nullptr;
    TSecurity Security = secNone; // how the provider's server is reached
    TLogHook OnTlsError;          // a failed TLS connection, after the e-mail program was told
    // TLS toward the e-mail program (rSetup's fields of the same names).
    std::string LocalCertFile, LocalKeyFile;
    std::function<void()> RenewLocalTls; // makes them anew before they end
};
// Link is borrowed and must outlive the listener and its connections.
std::unique_ptr<TBBSocket> OpenSmtpRelay(const rSmtpAccount& Account, TSmtpLink& Link,
                                         const std::string& BindAddress = "");
// The same, the listener and its sessions sharing ownership of Link.
std::unique_ptr<TBBSocket> OpenSmtpRelay(const rSmtpAccount& Account,
                                         std::shared_ptr<TSmtpLink> Link,
                                         const std::string& BindAddress = "");
