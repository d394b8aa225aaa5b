/*
 * Opens the account's plain SMTP and POP3 relays. Both are TBBSocket listeners that connect each
 * accepted client to the provider at once, make the account current on accept and send the relay's
 * log lines to the client's diagnostic display. The POP3 relay also gives each connection a POP3
 * session handler from the client's POP host.
 */
#include "uRelaySeams.h"

#include "fClient.h"
#include "uPopData3.h"
#include "uRelay.h"

namespace {

std::unique_ptr<QObject> OpenPlainRelay(TClient& Client, TAccount& Account, int LocalPort,
                                        const std::string& Host, int RemotePort, int DefaultPort) {
    rSetup Setup;
    Setup.LocalPort = LocalPort;
    SplitProviderServer(Host, Setup);
    Setup.RemotePort = RemotePort == 0 ? DefaultPort : RemotePort;
    Setup.OpenAtOnce = true;
    Setup.HandlerArg = &Account;
    TClient* C = &Client;
    // HandlerArg carries the account, so the accept hook makes that same account current.
    Setup.OnAccept = [C](void* Arg) { C->SetCurrentAccount(static_cast<TAccount*>(Arg)); };
    Setup.OnLog = [C](const std::string& Text) { C->ShowDiagnostic(Text); };
    return std::make_unique<TBBSocket>(Setup);
}

} // namespace

std::unique_ptr<QObject> OpenSmtpRelay(TClient& Client, TAccount& Account) {
    return OpenPlainRelay(Client, Account, Account.LocalSmtpPort, Account.SmtpHost,
                          Account.RemoteSmtpPort, 25);
}

std::unique_ptr<QObject> OpenPopRelay(TClient& Client, TAccount& Account) {
    auto Listener = OpenPlainRelay(Client, Account, Account.LocalPopPort, Account.PopHost,
                                   Account.RemotePopPort, 110);
    // Each connection gets its POP3 session (the relay's handler class).
    rSetup& Setup = static_cast<TBBSocket*>(Listener.get())->Setup();
    Setup.UseHandler = true;
    Setup.HandlerClass = PopHandlerClass(&ClientPopHost());
    return Listener;
}

void StopPopSessionTimer() { StopPopTimer(); }
