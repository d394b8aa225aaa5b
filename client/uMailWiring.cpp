#include "client/uMailWiring.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QGuiApplication>
#include <QPointer>
#include <QProcess>
#include <chrono>
#include <iostream>
#include <map>
#include <optional>

#include "client/dlgNoValidate.h"
#include "client/dlgTooManyAdrs.h"
#include "client/fClient.h"
#include "client/fPreviewAction.h"
#include "client/fRecruiter.h"
#include "client/uIconMgr.h"
#include "common/uErrors.h"
#include "mail/uClassify.h"
#include "mail/uOAuth2Pop.h"
#include "mail/uPopData3.h"
#include "mail/uRelay.h"
#include "mail/uSmtpData.h"
#include "platform/uDialogs.h"
#include "platform/uDnsResolver.h"
#include "platform/uErrorLog.h"
#include "platform/uLaunch.h"
#include "platform/uLocalTls.h"
#include "platform/uOAuth2.h"
#include "platform/uProgramFolder.h"
#include "protocol/uServiceRequests.h"
#include "stores/uFNAccounts.h"
#include "stores/uSettings.h"
#include "stores/uWhitelist.h"

namespace {

// A provider that cannot be reached safely is something the user must see and fix.
TLogHook TlsErrorHook(TClient& Client) {
    TClient* C = &Client;
    return [C](const std::string& Text) {
        WriteErrorLog(Text);
        if (C->IconMgr()) C->IconMgr()->ShowText(Text);
    };
}

// The account's local TLS: the client's certificate (made at the first use, renewed before
// it ends) and the implicit-TLS ports. Nothing when the account has none.
struct rLocalTlsUse {
    std::string Cert, Key;
    int PopPort = 0, SmtpPort = 0;
    std::function<void()> Renew; // made anew before it ends, while the client runs
};

rLocalTlsUse LocalTlsOf(TClient& Client, const TAccount& Account) {
    const TIniFile Ini(Client.AccountList().FileName());
    const rAccountLocalTls T = ReadAccountLocalTls(Ini, Account.Name);
    if (!T.Enabled) return {};
    TClient* C = &Client;
    auto Renew = [C, Folder = AccountFolder(Ini)] {
        rLocalTls Now = EnsureLocalTls(Folder);
        if (Now.NewCa && C->IconMgr())
            C->IconMgr()->ShowText("Corvessa made its local certificate authority " +
                                   Now.CaCertFile + "; let your e-mail program trust it");
        return Now;
    };
    const rLocalTls Files = Renew();
    return {Files.ServerCertFile, Files.ServerKeyFile, T.PopPort, T.SmtpPort, Renew};
}

// The implicit-TLS listener beside Listener, made from its set-up, owned by it.
void AddImplicitTls(QObject& Listener, int Port) {
    if (Port <= 0) return;
    auto& Plain = static_cast<TBBSocket&>(Listener);
    rSetup Setup = Plain.Setup();
    Setup.LocalPort = Port;
    Setup.LocalImplicitTls = true;
    auto* Tls = new TBBSocket(Setup, &Listener);
    Tls->OnClientConnect = Plain.OnClientConnect;
    Tls->OnClientDisconnect = Plain.OnClientDisconnect;
}

std::unique_ptr<QObject> OpenPlainRelay(TClient& Client, TAccount& Account, int LocalPort,
                                        const std::string& Host, int RemotePort, int DefaultPort,
                                        const rLocalTlsUse& Tls) {
    rSetup Setup;
    Setup.LocalCertFile = Tls.Cert;
    Setup.LocalKeyFile = Tls.Key;
    Setup.RenewLocalTls = Tls.Renew;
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

namespace {

// An account that is not signed in (any more) and whose provider signs in by device code:
// Configure runs that sign-in beside the client, and the code and the address to type it
// at go to the tray and to standard output, where a person without a browser on this
// machine sees them. The token Configure stores is taken up at the next login. One run per
// account at a time.
// Where a display shows a browser, the person signs in there (Configure account signin);
// the code is for machines without one.
bool WithoutDisplay() {
    const QString Platform = QGuiApplication::platformName();
    return Platform == "offscreen" || Platform == "minimal" ||
           (qEnvironmentVariableIsEmpty("DISPLAY") &&
            qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY"));
}

void StartDeviceSignIn(TClient& Client, const std::string& Name) {
    static std::map<std::string, QPointer<QProcess>> Running;
    // A run that failed (no code for this provider's scope, nobody typed it) is not made
    // again at every mail check: a person who wants one sooner runs it in Configure.
    static std::map<std::string, std::chrono::steady_clock::time_point> Failed;
    constexpr auto Pause = std::chrono::minutes(15);
    if (Running[Name] || !WithoutDisplay()) return;
    if (const auto F = Failed.find(Name);
        F != Failed.end() && std::chrono::steady_clock::now() - F->second < Pause)
        return;
    const QString Configure = QString::fromStdString(BinariesFolder() + "/Configure");
    if (!QFileInfo(Configure).isExecutable()) return;
    auto* P = new QProcess(&Client);
    Running[Name] = P;
    P->setProgram(Configure);
    P->setArguments({"account", "signin", QString::fromStdString(Name), "--device"});
    P->setWorkingDirectory(QString::fromStdString(ProgramFolder()));
    TClient* C = &Client;
    auto Tray = [C](const std::string& Tip, const std::string& Text) {
        if (C->IconMgr()) C->IconMgr()->ShowNotice(Tip, Text);
        std::cout << Text << std::endl;
    };
    QObject::connect(P, &QProcess::readyReadStandardOutput, P, [P, Name, Tray] {
        while (P->canReadLine()) {
            const std::string Line = P->readLine().trimmed().toStdString();
            // "To sign in, open ADDRESS and enter the code CODE"
            const size_t Code = Line.rfind(" enter the code ");
            if (Line.rfind("To sign in, open ", 0) != 0 || Code == std::string::npos) continue;
            Tray("Sign in " + Name + ": code " + Line.substr(Code + 16),
                 "Account " + Name + ": " + Line);
        }
    });
    QObject::connect(
        P, &QProcess::finished, P, [P, Name, Tray](int Code, QProcess::ExitStatus Status) {
            if (Status == QProcess::NormalExit && Code == 0) {
                Failed.erase(Name);
                Tray("Account " + Name + " is signed in", "Account " + Name + " is signed in");
            } else {
                const QList<QByteArray> Lines = P->readAllStandardError().trimmed().split('\n');
                const std::string Why = Lines.isEmpty() ? "" : Lines.back().toStdString();
                const std::string Text = "Account " + Name +
                                         ": the sign-in by code did not finish" +
                                         (Why.empty() ? std::string() : ": " + Why);
                Failed[Name] = std::chrono::steady_clock::now();
                WriteErrorLog(Text);
                Tray(Text, Text);
            }
            P->deleteLater();
        });
    P->start();
}

// The login of an account whose provider takes only OAuth2 tokens, read when its listeners
// open; POP3 and SMTP of one account share one token client, so one refresh serves both.
std::optional<rOAuth2Login> OAuth2LoginOf(TClient& Client, const TAccount& Account) {
    const std::string& File = Client.AccountList().FileName();
    const TIniFile Ini(File);
    const rAccountOAuth2 A = ReadAccountOAuth2(Ini, Account.Name);
    if (!A.Enabled) return std::nullopt;
    static std::map<int, std::shared_ptr<TOAuth2Client>> Clients;
    std::shared_ptr<TOAuth2Client>& Token = Clients[Account.Serial];
    const rOAuth2Settings* Old = Token ? &Token->Settings() : nullptr;
    if (!Old || Old->TokenEndpoint != A.Settings.TokenEndpoint ||
        Old->ClientId != A.Settings.ClientId || Old->ClientSecret != A.Settings.ClientSecret ||
        Old->Scope != A.Settings.Scope)
        Token = std::make_shared<TOAuth2Client>(
            A.Settings, OAuth2TokenFile(AccountFolder(Ini), Account.Serial));
    rOAuth2Login L;
    L.LocalPasswordHash = A.LocalPasswordHash;
    TClient* C = &Client;
    const std::string Name = Account.Name;
    const bool ByCode = !A.Settings.DeviceEndpoint.empty();
    L.Token = [Token = Token, C, Name, ByCode](bool AfterRejection) {
        try {
            return AfterRejection ? Token->RefreshAfterRejection() : Token->AccessToken();
        } catch (const EOAuth2SignInNeeded&) {
            if (ByCode) StartDeviceSignIn(*C, Name);
            throw;
        }
    };
    return L;
}

} // namespace

void BindOAuth2Sender(TClient& Client, TAccount& Account, TRecruiter& Recruiter,
                      const std::string& LoginText) {
    const std::optional<rOAuth2Login> Login = OAuth2LoginOf(Client, Account);
    if (!Login) return;
    // A provider that takes tokens takes them at its submission port, never at port 25.
    Recruiter.SmtpPort =
        ChallengeSmtpPort(Account.SmtpSecurity == secNone ? secSTARTTLS : Account.SmtpSecurity,
                          Account.RemoteSmtpPort);
    Recruiter.OAuth2Token = Login->Token;
    // The name the mail program logged in with is the provider's; before any login the
    // account's address stands for it.
    const size_t Close = LoginText.find('>');
    Recruiter.OAuth2User = LoginText.rfind('<', 0) == 0 && Close != std::string::npos && Close > 1
                               ? LoginText.substr(1, Close - 1)
                               : Account.EmailAddress;
    TClient* C = &Client;
    const std::string Name = Account.Name;
    Recruiter.OnSignInRefused = [C, Name](const std::string& Reason) {
        const std::string Text = OAuth2SignInAgainText(Name) + ": " + Reason;
        WriteErrorLog(Text);
        if (C->IconMgr()) C->IconMgr()->ShowText(Text);
    };
}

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
    BindSmtpQuestions(*Link);
    if (auto Login = OAuth2LoginOf(Client, Account)) {
        Link->OAuth2Token = Login->Token;
        Link->OAuth2PasswordHash = Login->LocalPasswordHash;
        Link->AccountName = Account.Name;
        Link->ShowText = [C](const std::string& Text) {
            if (C->IconMgr()) C->IconMgr()->ShowText(Text);
        };
    }
    rSmtpAccount R;
    R.LocalPort = Account.LocalSmtpPort;
    R.Host = Account.SmtpHost;
    R.RemotePort = Account.RemoteSmtpPort;
    R.Account = &Account;
    R.Security = Account.SmtpSecurity;
    R.OnTlsError = TlsErrorHook(Client);
    const rLocalTlsUse Tls = LocalTlsOf(Client, Account);
    R.LocalCertFile = Tls.Cert;
    R.LocalKeyFile = Tls.Key;
    R.RenewLocalTls = Tls.Renew;
    std::unique_ptr<QObject> Listener = OpenSmtpRelay(R, std::move(Link));
    AddImplicitTls(*Listener, Tls.SmtpPort);
    return Listener;
}

std::unique_ptr<QObject> OpenPopRelay(TClient& Client, TAccount& Account) {
    const rLocalTlsUse Tls = LocalTlsOf(Client, Account);
    auto Listener = OpenPlainRelay(Client, Account, Account.LocalPopPort, Account.PopHost,
                                   Account.RemotePopPort, 110, Tls);
    // Each connection gets its POP3 session (the relay's handler class).
    rSetup& Setup = static_cast<TBBSocket*>(Listener.get())->Setup();
    Setup.UseHandler = true;
    if (auto Login = OAuth2LoginOf(Client, Account))
        Setup.HandlerClass = OAuth2PopHandlerClass(&ClientPopHost(), std::move(*Login));
    else
        Setup.HandlerClass = PopHandlerClass(&ClientPopHost());
    TClient* C = &Client;
    static_cast<TBBSocket*>(Listener.get())->OnClientConnect = [C](TBBSocket*, TPairSocket* Pair) {
        const QTcpSocket* S = Pair->ClientSocket();
        C->ShowDiagnostic("Connected to: " + S->peerAddress().toString().toStdString() + ":" +
                          std::to_string(S->peerPort()));
    };
    AddImplicitTls(*Listener, Tls.PopPort);
    return Listener;
}

void StopPopSessionTimer() {
    StopPopTimer();
}

void BindSmtpQuestions(TSmtpLink& Link) {
    Link.ShowMessage = [](const std::string& Text) { Dialogs::ShowMessage(Text); };
    Link.AskBypass = [] { return TNoValidateDlg(nvOutgoing).ShowModal() == mrCancel; };
    Link.AskSendUnstamped = [](const std::string& Text, TStampFailure Kind) {
        return TTooManyAdrs(Text, Kind == sfRecipients ? tkRecipients : tkServer).ShowModal() ==
               mrOk;
    };
}

// The POP3 sessions' view of the client: its settings, tray icon, diagnostic display and the
// queued release of a session on the main thread.
namespace {

class TClientPopHost : public TPopHost {
public:
    int FilterMode() override { return Client ? Client->FilterMode : 0; }
    int ResponseChoice() override { return Client ? Client->ResponseChoice() : 0; }
    int HoldDays() override { return Client ? Client->Settings().Holdtime : 3; }
    int CheckTimeLimit() override { return Client ? Client->Settings().CheckTimeLimit : 60; }
    bool IsPreviewAvailable() override { return Client && Client->IsPreviewAvailable(); }
    bool IsPreviewReady() override {
        return Client && Client->IconMgr() && Client->IconMgr()->IsPreviewReady();
    }
    void ShowWorking() override {
        if (TIconMgr* M = Icons()) M->ShowWorking();
    }
    void ShowText(const std::string& Text) override {
        if (TIconMgr* M = Icons()) M->ShowText(Text);
    }
    void ShowNormal() override {
        if (TIconMgr* M = Icons()) M->ShowNormal();
    }
    void ShowMailWaiting() override {
        if (TIconMgr* M = Icons()) M->ShowMailWaiting();
    }
    std::atomic<int>& PreviewState() override {
        return Client ? Client->PreviewState : FSpareState;
    }
    void SetCapturedLogin(const std::string& Login) override {
        if (Client) Client->CapturedLogin = Login;
    }
    bool LogSelection(std::string& SelectedName) override {
        if (!Client || Client->SelectedAccount < 0) return false;
        SelectedName = Client->SelectedAccountName();
        return true;
    }
    void ShowDiagnostic(const std::string& Text) override {
        if (Client) Client->ShowDiagnostic(Text);
    }
    void PostRelease(TAccountSession* Session) override {
        if (Client) {
            Client->PostRelease(Session);
            return;
        }
        QMetaObject::invokeMethod(
            QCoreApplication::instance(), [Session] { delete Session; }, Qt::QueuedConnection);
    }
    std::vector<int> GetSerials() override {
        return Client ? Client->GetSerials() : std::vector<int>();
    }
    bool PreviewWindowOpen() override { return Client && Client->PreviewWindow; }
    void OpenPreviewWindow(TPopData& Session) override { OpenPreviewActionWindow(Session); }
    TClassifyHost& Classify() override { return ClientClassifyHost(); }

private:
    static TIconMgr* Icons() { return Client ? Client->IconMgr() : nullptr; }
    std::atomic<int> FSpareState{0};
};

} // namespace

TPopHost& ClientPopHost() {
    static TClientPopHost Host;
    return Host;
}

// The classification's view of the running client: its settings, whitelist, service
// requests, settings window and the recruiter that sends challenges.
namespace {

class TClientClassifyHost : public TClassifyHost {
public:
    int MsgHandling() override { return Client ? Client->Settings().MsgHandling : 4; }
    bool NoDeleteBounce() override { return Client && Client->Settings().NoDeleteBounce; }
    bool AddHeader() override { return Client && Client->Settings().AddHeader; }
    bool ChallengePersonsOnly() override {
        return Client && Client->Settings().ChallengePersonsOnly;
    }
    int DailyChallengeCap() override { return Client ? Client->Settings().DailyChallengeCap : 0; }
    TDnsResolver* Resolver() override {
        if (!Client) return nullptr;
        const std::string Server = DnsServerOf(Client->Settings().DnsServer);
        if (!FResolver || FResolver->Server() != Server)
            FResolver = std::make_unique<TSystemResolver>(Server);
        return FResolver.get();
    }
    bool IsWhitelisted(const std::string& Address) override {
        return Client && Client->Whitelist().IsWhitelisted(Address);
    }
    void AddToWhitelist(const std::string& Address) override {
        if (Client) Client->Whitelist().AddToWhitelist(Address);
    }
    std::string ValidateStamp(TAccount* Account, const std::string& Reference) override {
        if (!Client) return TClassifyHost::ValidateStamp(Account, Reference);
        // The request carries the address of the client's current account.
        if (Account) Client->SetCurrentAccount(Account);
        std::string Reply;
        Client->Service().ValidateStamp(Reference, Reply);
        return Reply;
    }
    std::unique_ptr<TValidationWindow> ValidationWindow(TAccount* Account) override {
        if (!Client) return nullptr;
        // The requests carry the address of the client's current account.
        if (Account) Client->SetCurrentAccount(Account);
        return Client->Service().ValidationWindow();
    }
    bool AskTryLater() override { return TNoValidateDlg(nvIncoming).ShowModal() == mrOk; }
    void ShowMessage(const std::string& Text) override { Dialogs::ShowMessage(Text); }
    void SetCurrentAccount(TAccount* Account) override {
        if (Client && Account) Client->SetCurrentAccount(Account);
    }
    void DisablePreviewItem() override {
        if (Client) Client->DisablePreviewItem();
    }
    std::string RecruitmentFile() override {
        return Client ? Client->Settings().RecruitmentMessageFile : std::string();
    }
    void SetRecruitmentFile(const std::string& File) override {
        if (Client) Client->MutableSettings().RecruitmentMessageFile = File;
    }
    int RecruitMsgType() override { return Client ? Client->Settings().RecruitMsgType : 1; }
    void SetResponseChoice(int Choice) override {
        if (!Client) return;
        Client->MutableSettings().ResponseMessages = Choice;
        // The settings window shows the choice now in force.
        if (auto* Group = Client->findChild<TRadioGroup*>("rgResponseMessages"))
            Group->SetItemIndex(Choice);
    }
    bool RecruiterExists() override { return TRecruiter::Current() != nullptr; }
    void SendChallenges(TAccount& Account, const TSaveStringList& Entries,
                        const std::string& RecruitFile, int HoldDays, const std::string& LoginText,
                        bool ChallengeMode) override {
        // The recruiter is released when this returns, also on an error.
        TRecruiter R(Account.SmtpHost,
                     ChallengeSmtpPort(Account.SmtpSecurity, Account.RemoteSmtpPort), RecruitFile,
                     RecruitMsgType(), HoldDays, Client);
        R.SmtpSecurity = Account.SmtpSecurity;
        if (Client) BindOAuth2Sender(*Client, Account, R, LoginText);
        if (ChallengePersonsOnly()) R.DailyCap = DailyChallengeCap();
        R.SendChallenges(Entries, Account.EmailAddress, Account.Serial, LoginText, ChallengeMode);
    }

private:
    std::unique_ptr<TSystemResolver> FResolver;
};

} // namespace

TClassifyHost& ClientClassifyHost() {
    static TClientClassifyHost Host;
    return Host;
}
