// Where the client binds the mail path (mail/) to itself: the account's two relays, the
// POP3 sessions' host and the classification's host, each reading the client's settings,
// tray icon, whitelist and service requests, and asking the user through the client's
// dialogs. The mail path itself never opens a window.
#pragma once

#include <QObject>
#include <memory>
#include <string>

class TClient;
class TAccount;
class TPopHost;
class TClassifyHost;
class TRecruiter;
struct TSmtpLink;

// The account's SMTP listener on its local SMTP port, relaying to its SMTP host and remote
// SMTP port (0 means 25), with the outgoing handling (authorization, stamp, notice,
// whitelisting). Raises ESocketError when the port cannot be opened. Each accepted
// connection makes the account the current one.
std::unique_ptr<QObject> OpenSmtpRelay(TClient& Client, TAccount& Account);
// The same for POP3 (remote port 0 means 110); each connection gets its POP3 session.
std::unique_ptr<QObject> OpenPopRelay(TClient& Client, TAccount& Account);
// Shutdown step: the POP sessions' liveness timer stops before the accounts go.
void StopPopSessionTimer();

// The questions of the outgoing handling, answered by the client's dialogs.
void BindSmtpQuestions(TSmtpLink& Link);

// The hosts bound to the client's main object.
TPopHost& ClientPopHost();
TClassifyHost& ClientClassifyHost();

// The challenge sender of an account whose provider takes only OAuth2 tokens signs in with
// the account's token as the user of LoginText ("<user>..."; else the account's address),
// at the account's own SMTP port; a refused sign-in goes to the tray and the error log. An
// account with a password is left as it is.
void BindOAuth2Sender(TClient& Client, TAccount& Account, TRecruiter& Recruiter,
                      const std::string& LoginText);
