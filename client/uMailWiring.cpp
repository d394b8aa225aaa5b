#include "uRelaySeams.h"

#include "fClient.h"
#include "uErrorLog.h"
#include "uIconMgr.h"
#include "uPopData3.h"
#include "uRelay.h"
#include "uSmtpData.h"
#include "uWhitelist.h"

namespace {

// A provider that cannot be reached safely is something the user must see and fix.
TLogHook TlsErrorHook(TClient& Client) {
    TClient* C = &Client;
    return [C](const std::string& Text) {
        WriteErrorLog(Text);
        if (C->IconMgr()) C->IconMgr()->ShowText(Text);
    };
}

std::unique_ptr<QObject> OpenPlainRelay(TClient& Client, TAccount& Account, int LocalPort,
                                        const std::string& Host, int RemotePort, int DefaultPort) {
    rSetup Setup;
    Setup.LocalPort = LocalPort;
    SplitProviderServer(Host, Setup);
    Setup.RemotePort = RemotePort == 0 ? DefaultPort : RemotePort;
    Setup.OpenAtOnce = true;
    Setup.HandlerArg = &Account;
    TClient* C = &Client;
    Setup.OnAccept = [C](void* Arg) { C->SetCurrentAccount(static_cast<TAccount*>(Arg)); };
    Setup.OnLog = [C](const std::string& Text) { C->ShowDiagnostic(Text); };
    Setup.Security = Account.PopSecurity;
    Setup.Dialogue = tdPop3;
    Setup.OnTlsError = TlsErrorHook(Client);
    return std::make_unique<TBBSocket>(Setup);
}

} // namespace

std::unique_ptr<QObject> OpenSmtpRelay(TClient& Client, TAccount& Account) {
    // The outgoing handling: authorization, stamp, notice and whitelisting of recipients.
    auto Link = std::make_shared<TSmtpLink>();
    BindServiceRequests(*Link, Client.Service());
    TClient* C = &Client;
    Link->ShowDiagnostic = [C](const std::string& Text) { C->ShowDiagnostic(Text); };
    Link->AddToWhitelist = [C](const std::string& Address) {
        // A whitelist that cannot be written must not cost the e-mail program its command.
        try {
            C->Whitelist().AddToWhitelist(Address);
        } catch (const std::exception& E) {
            HandleRelayException(E);
        }
    };
    Link->ShowNoInternet = [C] {
        if (C->IconMgr()) C->IconMgr()->ShowNoInternet();
    };
    Link->AppendToOutgoing = [C] { return C->Settings().AppendToOutgoing; };
    Link->MakeCurrent = [C](TAccount* A) { C->SetCurrentAccount(A); };
    rSmtpAccount R;
    R.LocalPort = Account.LocalSmtpPort;
    R.Host = Account.SmtpHost;
    R.RemotePort = Account.RemoteSmtpPort;
    R.Account = &Account;
    R.Security = Account.SmtpSecurity;
    R.OnTlsError = TlsErrorHook(Client);
    return OpenSmtpRelay(R, std::move(Link));
}

std::unique_ptr<QObject> OpenPopRelay(TClient& Client, TAccount& Account) {
    auto Listener = OpenPlainRelay(Client, Account, Account.LocalPopPort, Account.PopHost,
                                   Account.RemotePopPort, 110);
    // Each connection gets its POP3 session (the relay's handler class).
    rSetup& Setup = static_cast<TBBSocket*>(Listener.get())->Setup();
    Setup.UseHandler = true;
    Setup.HandlerClass = PopHandlerClass(&ClientPopHost());
    TClient* C = &Client;
    static_cast<TBBSocket*>(Listener.get())->OnClientConnect = [C](TBBSocket*, TPairSocket* Pair) {
        const QTcpSocket* S = Pair->ClientSocket();
        C->ShowDiagnostic("Connected to: " + S->peerAddress().toString().toStdString() + ":" +
                          std::to_string(S->peerPort()));
    };
    return Listener;
}

void StopPopSessionTimer() {
    StopPopTimer();
}
