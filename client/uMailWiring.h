// Where the client core opens an account's two relays and stops the POP sessions' timer.
// Until the outgoing handling and the POP3 session are built in, both relays pass the
// dialogue through unchanged; the units that add them replace uRelaySeams.cpp (keeping
// these declarations), so the core does not change.
#pragma once

#include <QObject>
#include <memory>

class TClient;
class TAccount;

// The account's SMTP listener on its local SMTP port, relaying to its SMTP host and remote
// SMTP port (0 means 25). Raises ESocketError when the port cannot be opened. Each accepted
// connection makes the account the current one.
std::unique_ptr<QObject> OpenSmtpRelay(TClient& Client, TAccount& Account);
// The same for POP3 (remote port 0 means 110); the POP3 unit gives each connection its
// session and calls Account.SetPopSession / Client.PostRelease.
std::unique_ptr<QObject> OpenPopRelay(TClient& Client, TAccount& Account);
// Shutdown step of the POP3 unit: its liveness timer stops before the accounts go.
void StopPopSessionTimer();
