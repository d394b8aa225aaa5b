// The outgoing mail path on top of the relay: each session gets an authorization from the
// central service, the envelope recipients are collected (and whitelisted), the first content
// block gets the stamp line in front of it, and the notice is put into the message text.
//
// The state of the outgoing session lives in one TSmtpData per connection, so two e-mail
// program connections at once never share recipients or stamps.
#pragma once

#include <functional>
#include <memory>
#include <string>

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

    std::string WebAddress;      // empty: the deployment value CORVESSA_WEB_ADDRESS
    int DisconnectWaitMs = 2000; // pause after refusing a session
    int Reply354WaitMs = 20000;  // longest wait for the provider's 354 reply
};

// Binds the service hooks of Link to the client's service requests.
void BindServiceRequests(TSmtpLink& Link, TServiceRequests& Service);

// The notice texts, CR LF ended lines.
std::string PlainNotice(const std::string& WebAddress);
std::string HtmlNotice(const std::string& WebAddress);

// Puts the notice into one content block. Phase is the session phase (2 on entry, 1 when a
// boundary parameter is expected on the first line); it becomes 3 once the notice is in or
// the end of the data was seen.
std::string InsertNotice(const std::string& Text, int& Phase, const std::string& WebAddress);

// One outgoing session (one connection of the e-mail program).
class TSmtpData : public TPairData {
public:
    TSmtpData(void* HandlerArg, TSmtpLink* Link);

    void ClientData(std::string& Text, bool& Forward) override; // SmtpClientData
    void ServerData(std::string& Text, bool& Forward) override; // SmtpServerData

    // Session start: connection check and authorization. May end in a silent abort.
    void SmtpClientConnect();
    std::string ProcessOutgoing(const std::string& Block);
    // Refuses the session with the 550 line and ends the current operation silently.
    [[noreturn]] void DisconnectClient();
    bool AskBypass();

    int Phase = 0;
    int Reply354 = 0;
    std::string Recipients;
    std::string AuthCode;
    TAccount* Account = nullptr;

private:
    void Diag(const std::string& Text);
    std::string WebAddress() const;
    TSmtpLink* FLink;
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
};
// Link is borrowed and must outlive the listener and its connections.
std::unique_ptr<TBBSocket> OpenSmtpRelay(const rSmtpAccount& Account, TSmtpLink& Link,
                                         const std::string& BindAddress = "");
// The same, the listener and its sessions sharing ownership of Link.
std::unique_ptr<TBBSocket> OpenSmtpRelay(const rSmtpAccount& Account,
                                         std::shared_ptr<TSmtpLink> Link,
                                         const std::string& BindAddress = "");
