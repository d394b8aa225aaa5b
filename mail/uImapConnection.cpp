#include "mail/uImapConnection.h"

#include <QSslCipher>
#include <QSslSocket>
#include <algorithm>

#include "common/uUTF8Decoder.h"
#include "mail/uRelay.h"
#include "platform/uOAuth2.h"

namespace {

std::string Upper(std::string S) {
    std::transform(S.begin(), S.end(), S.begin(),
                   [](unsigned char C) { return char(std::toupper(C)); });
    return S;
}

// The text of a status response for an error line: its code as sent, then its text.
std::string StatusText(const rImapResponse& R) {
    std::string T = R.Code.empty() ? R.Text
                                   : "[" + R.Code + (R.CodeText.empty() ? "" : " " + R.CodeText) +
                                         "] " + R.Text;
    // The provider's text goes into one line of the tray and the log.
    for (char& C : T)
        if (C == '\r' || C == '\n') C = ' ';
    return T.size() > 300 ? T.substr(0, 300) + "..." : T;
}

std::string Seconds(std::chrono::milliseconds Ms) {
    const auto S = Ms.count() / 1000.0;
    char B[32];
    std::snprintf(B, sizeof B, "%g s", S);
    return B;
}

std::string SecurityWord(TSecurity S) {
    return S == secTLS ? "TLS" : S == secSTARTTLS ? "STARTTLS" : "plain";
}

} // namespace

const char* ImapStateName(EImapState State) {
    switch (State) {
    case EImapState::Stopped:
        return "stopped";
    case EImapState::Connecting:
        return "connecting";
    case EImapState::LoggingIn:
        return "logging in";
    case EImapState::Opening:
        return "opening INBOX";
    case EImapState::Idling:
        return "idling";
    case EImapState::Polling:
        return "polling";
    case EImapState::Reconnecting:
        return "reconnecting";
    case EImapState::Refused:
        return "refused";
    }
    return "?";
}

TImapConnection::TImapConnection(rImapAccount Account, rImapTiming Timing, QObject* Parent)
    : QObject(Parent), FAccount(std::move(Account)), FTiming(Timing), FRetry(Timing.FirstRetry) {
    for (QTimer* T : {&FConnectTimer, &FSilenceTimer, &FRetryTimer, &FIdleTimer, &FPollTimer})
        T->setSingleShot(true);
    connect(&FConnectTimer, &QTimer::timeout, this,
            [this] { Drop("no connection within " + Seconds(FTiming.Connect)); });
    connect(&FSilenceTimer, &QTimer::timeout, this,
            [this] { Drop("nothing heard from the provider for " + Seconds(FTiming.Silence)); });
    connect(&FRetryTimer, &QTimer::timeout, this, &TImapConnection::Connect);
    connect(&FIdleTimer, &QTimer::timeout, this, &TImapConnection::IdleCycle);
    connect(&FPollTimer, &QTimer::timeout, this, &TImapConnection::PollNow);
}

TImapConnection::~TImapConnection() {
    // No callback runs from a destructor: the owner is going away.
    OnState = nullptr;
    OnLog = nullptr;
    FUserCommands.clear();
    if (FSocket) {
        FSocket->disconnect(this);
        FSocket->abort();
        delete FSocket;
        FSocket = nullptr;
    }
}

void TImapConnection::Start() {
    FStarted = true;
    FRetryTimer.stop();
    FRetry = FTiming.FirstRetry;
    if (FSocket) return; // already connected or connecting
    Connect();
}

void TImapConnection::Stop() {
    FStarted = false;
    FRetryTimer.stop();
    if (FSocket) {
        Drop("stopped", false);
    }
    SetState(EImapState::Stopped);
}

bool TImapConnection::Has(const std::string& Capability) const {
    return FCapabilities.count(Upper(Capability)) > 0;
}

bool TImapConnection::Encrypted() const {
    return FSocket && FSocket->isEncrypted();
}

void TImapConnection::SetState(EImapState State) {
    if (State == FState) return;
    FState = State;
    Log(std::string("state: ") + ImapStateName(State));
    if (OnState) OnState(State);
}

void TImapConnection::Log(const std::string& Line) {
    if (OnLog) OnLog(Line);
}

// ---------------------------------------------------------------------------------------------
// The socket

void TImapConnection::Connect() {
    if (FSocket || !FStarted) return;
    ++FGeneration;
    ++FConnections;
    FParser = std::make_unique<TImapParser>();
    FQueue = std::make_unique<TImapQueue>();
    FCapabilities.clear();
    FCapabilitiesAfterLogin = false;
    FPurpose.clear();
    FBearerRetried = false;
    FIdleTag.clear();
    FPollTag.clear();
    FIdleWanted = false;
    FTlsErrors.clear();
    FStep = stGreeting;
    SetState(EImapState::Connecting);
    Log("connecting to " + FAccount.Host + ":" + std::to_string(FAccount.Port) + " (" +
        SecurityWord(FAccount.Security) + ")");

    FSocket = new QSslSocket(this);
    // The relay's policy: the system's store (and the extra CA file), full verification, and
    // the certificate must name the server as the account names it. Refused certificates
    // are never ignored: the handshake fails and the error says why.
    FSocket->setSslConfiguration(RelayTlsConfiguration());
    const QString Name = QString::fromStdString(FAccount.Host);
    FSocket->setPeerVerifyName(Name);
    connect(FSocket, &QSslSocket::readyRead, this, &TImapConnection::SocketRead);
    connect(FSocket, &QSslSocket::encrypted, this, &TImapConnection::SocketEncrypted);
    connect(FSocket, &QSslSocket::sslErrors, this, [this](const QList<QSslError>& Errors) {
        for (const QSslError& E : Errors)
            FTlsErrors += (FTlsErrors.empty() ? "" : "; ") + E.errorString().toStdString();
    });
    connect(FSocket, &QSslSocket::errorOccurred, this, [this](QAbstractSocket::SocketError) {
        if (!FTlsErrors.empty())
            Drop("the provider's certificate was refused: " + FTlsErrors);
        else
            Drop(FSocket->errorString().toStdString());
    });
    connect(FSocket, &QSslSocket::disconnected, this,
            [this] { Drop("the provider closed the connection"); });

    FConnectTimer.start(FTiming.Connect);
    FSilenceTimer.start(FTiming.Silence);
    if (FAccount.Security == secTLS)
        FSocket->connectToHostEncrypted(Name, quint16(FAccount.Port), Name);
    else
        FSocket->connectToHost(Name, quint16(FAccount.Port));
}

void TImapConnection::Drop(const std::string& Reason, bool Retry) {
    if (!FSocket) return;
    ++FGeneration;
    QSslSocket* S = FSocket;
    FSocket = nullptr;
    S->disconnect(this);
    S->abort();
    S->deleteLater();
    for (QTimer* T : {&FConnectTimer, &FSilenceTimer, &FIdleTimer, &FPollTimer})
        T->stop();
    FStep = stNone;
    FPurpose.clear();
    FIdleTag.clear();
    FPollTag.clear();
    FIdleWanted = false;
    auto Pending = std::move(FUserCommands);
    FUserCommands.clear();

    if (Reason != "stopped") {
        FLastError = FAccount.Host + ": " + Reason;
        Log("connection dropped: " + Reason);
    }
    if (!FStarted) {
        SetState(EImapState::Stopped);
    } else if (Retry) {
        Log("next attempt in " + Seconds(FRetry));
        FRetryTimer.start(FRetry);
        FRetry = std::min(FRetry * 2, FTiming.MaxRetry);
        SetState(EImapState::Reconnecting);
    } else {
        SetState(EImapState::Refused);
    }
    // The agent's commands end with the connection; what the server did with them is unknown.
    for (rUserCommand& U : Pending) {
        rImapCompletion C;
        C.Tag = U.Tag;
        C.Status.Kind = rImapResponse::rkTagged;
        C.Status.Tag = U.Tag;
        C.Status.Text = "the connection ended: " + Reason;
        if (U.Done) U.Done(C);
    }
}

void TImapConnection::Refuse(const std::string& Reason) {
    Drop(Reason, false);
}

void TImapConnection::Write() {
    if (!FSocket || !FQueue) return;
    const std::string Out = FQueue->TakeOutput();
    if (!Out.empty()) FSocket->write(Out.data(), qint64(Out.size()));
}

std::string TImapConnection::Send(const TImapCommand& Command, const std::string& Purpose) {
    std::string Tag = FQueue->Send(Command);
    FPurpose[Tag] = Purpose;
    Log("> " + Tag + " " + Command.Verb()); // the verb only: arguments may be credentials
    return Tag;
}

void TImapConnection::SocketEncrypted() {
    Log("TLS to " + FAccount.Host + ": " + FSocket->sessionCipher().protocolString().toStdString());
    if (FStep != stTlsHandshake) return; // implicit TLS: the greeting comes next
    AfterTls();
}

void TImapConnection::SocketRead() {
    if (!FSocket) return;
    const uint64_t Generation = FGeneration;
    const QByteArray Bytes = FSocket->readAll();
    if (Bytes.isEmpty()) return;
    FSilenceTimer.start(FTiming.Silence);
    if (FStep == stTlsHandshake) return; // plain text after STARTTLS's OK: not to be trusted
    FParser->Feed(std::string_view(Bytes.constData(), size_t(Bytes.size())));
    rImapResponse R;
    while (Generation == FGeneration && FParser->Next(R)) {
        if (!FQueue->Take(std::move(R))) {
            Drop("the provider's reply does not fit the dialogue: " + FQueue->Error());
            return;
        }
        std::shared_ptr<const rImapResponse> U;
        while (Generation == FGeneration && FQueue->NextUntagged(U))
            HandleUntagged(*U);
        rImapCompletion C;
        while (Generation == FGeneration && FQueue && FQueue->NextCompletion(C))
            HandleCompletion(C);
        if (Generation != FGeneration) return;
        if (FStep == stTlsHandshake) return; // whatever came behind STARTTLS's OK is dropped
        if (FStep == stWatching && FIdleWanted && FQueue->Idling()) SetState(EImapState::Idling);
    }
    if (Generation != FGeneration) return;
    if (FParser->Failed()) {
        Drop("an unreadable reply from the provider: " + FParser->Error());
        return;
    }
    Write();
}

void TImapConnection::TakeCapabilities(const std::vector<rImapValue>& List) {
    FCapabilities.clear();
    for (const rImapValue& V : List)
        if (V.Kind == rImapValue::vkAtom || V.Kind == rImapValue::vkNumber)
            FCapabilities.insert(Upper(V.Text));
    if (FStep >= stOpening) FCapabilitiesAfterLogin = true;
    std::string Listed;
    for (const std::string& C : FCapabilities)
        Listed += " " + C;
    Log("capabilities:" + Listed);
}

// ---------------------------------------------------------------------------------------------
// Responses

void TImapConnection::HandleUntagged(const rImapResponse& R) {
    if (R.Code == "CAPABILITY") TakeCapabilities(R.CodeArgs);
    if (R.Name == "CAPABILITY") TakeCapabilities(R.Data);
    if (FStep == stGreeting) {
        if (R.Status == rImapResponse::isBye)
            return Drop("the provider turned the connection away: " + StatusText(R));
        if (R.Status == rImapResponse::isPreauth) {
            // Logged in before TLS was asked for: the STARTTLS would come too late.
            if (FAccount.Security == secSTARTTLS)
                return Refuse("the provider logs in before STARTTLS (PREAUTH)");
            FConnectTimer.stop();
            Log("logged in by the provider's greeting (PREAUTH)");
            FStep = stOpening;
            SetState(EImapState::LoggingIn);
            Send(TImapCommand("CAPABILITY"), "capability-after");
            return;
        }
        if (R.Status != rImapResponse::isOk)
            return Drop("an unexpected greeting: " + StatusText(R));
        if (FAccount.Security == secSTARTTLS) {
            FStep = stStartTls;
            Send(TImapCommand("STARTTLS").Alone(), "starttls");
            return;
        }
        return AfterTls();
    }
    if (R.Status == rImapResponse::isBye)
        return Drop("the provider ended the connection: " + StatusText(R));
    if (FStep != stWatching) return;
    if (R.Name == "EXISTS" && R.HasNumber) {
        const bool Grew = R.Number > FMailbox.Exists;
        FMailbox.Exists = R.Number;
        if (Grew) {
            Log("new mail: " + std::to_string(R.Number) + " messages");
            if (OnNewMail) OnNewMail(FMailbox);
        }
    } else if (R.Name == "EXPUNGE" && R.HasNumber) {
        if (FMailbox.Exists > 0) --FMailbox.Exists;
    } else if (R.Code == "UIDNEXT" && R.CodeNumber()) {
        FMailbox.UidNext = *R.CodeNumber();
    }
    if (OnUntagged) OnUntagged(R);
}

void TImapConnection::HandleCompletion(const rImapCompletion& C) {
    const auto It = FPurpose.find(C.Tag);
    if (It == FPurpose.end()) return;
    const std::string Purpose = It->second;
    FPurpose.erase(It);
    if (C.Status.Code == "CAPABILITY") TakeCapabilities(C.Status.CodeArgs);
    Log("< " + C.Tag + " " + C.Verb + " " +
        (C.Ok()                                   ? "OK"
         : C.Status.Status == rImapResponse::isNo ? "NO"
                                                  : "BAD") +
        (C.Ok() ? "" : " " + StatusText(C.Status)));

    if (Purpose == "starttls") {
        if (!C.Ok()) return Refuse("the provider refused STARTTLS: " + StatusText(C.Status));
        // Whatever was read behind the OK came in plain text: the parser and the queue start
        // anew on the TLS layer, and the capabilities are asked again.
        FStep = stTlsHandshake;
        FParser = std::make_unique<TImapParser>();
        FQueue = std::make_unique<TImapQueue>();
        FCapabilities.clear();
        FSocket->startClientEncryption();
        return;
    }
    if (Purpose == "capability") {
        if (!C.Ok()) return Drop("CAPABILITY failed: " + StatusText(C.Status));
        return Login();
    }
    if (Purpose == "login") return LoginDone(C);
    if (Purpose == "capability-after") {
        FCapabilitiesAfterLogin = true;
        return Open();
    }
    if (Purpose == "namespace") {
        for (const auto& U : C.Untagged) {
            if (U->Name != "NAMESPACE" || U->Data.empty()) continue;
            const rImapValue& Personal = U->Data[0];
            if (Personal.Kind != rImapValue::vkList || Personal.Items.empty()) continue;
            const rImapValue& First = Personal.Items[0];
            if (First.Kind != rImapValue::vkList || First.Items.size() < 2) continue;
            FFolders.PersonalPrefix = First.Items[0].AsText();
            FFolders.Delimiter = First.Items[1].AsText();
        }
        return;
    }
    if (Purpose == "list") {
        for (const auto& U : C.Untagged) {
            if (U->Name != "LIST" || U->Data.size() < 3) continue;
            const rImapValue& Attributes = U->Data[0];
            if (Attributes.Kind != rImapValue::vkList) continue;
            const std::string& Name = U->Data[2].AsText();
            if (FFolders.Delimiter.empty() && !Has("NAMESPACE"))
                FFolders.Delimiter = U->Data[1].AsText();
            for (const rImapValue& A : Attributes.Items) {
                if (A.IsAtom("\\Sent") && FFolders.Sent.empty()) FFolders.Sent = Name;
                if (A.IsAtom("\\Trash") && FFolders.Trash.empty()) FFolders.Trash = Name;
            }
        }
        Log("folders: Sent \"" + FFolders.Sent + "\", Trash \"" + FFolders.Trash + "\"");
        return;
    }
    if (Purpose == "select") {
        if (!C.Ok()) return Drop("INBOX cannot be selected: " + StatusText(C.Status));
        return Selected(C);
    }
    if (Purpose == "idle") {
        FIdleTag.clear();
        if (!C.Ok()) {
            // A provider that lists IDLE but refuses it is watched by polling instead.
            FIdleWanted = false;
            SetState(EImapState::Polling);
            FPollTimer.start(FTiming.Poll);
            return;
        }
        // A whole IDLE cycle: the connection stands, and the next failure starts the pauses
        // from the first again. (Not at SELECT: a server that drops every connection right
        // after it would be asked again every second.)
        FRetry = FTiming.FirstRetry;
        return ResumeWatching();
    }
    if (Purpose == "noop") {
        FPollTag.clear();
        if (C.Ok()) FRetry = FTiming.FirstRetry; // as after an IDLE cycle
        if (FIdleWanted) return;
        FPollTimer.start(FTiming.Poll);
        return;
    }
    if (Purpose == "user") {
        const auto U = std::find_if(FUserCommands.begin(), FUserCommands.end(),
                                    [&](const rUserCommand& P) { return P.Tag == C.Tag; });
        if (U == FUserCommands.end()) return;
        auto Done = std::move(U->Done);
        FUserCommands.erase(U);
        const uint64_t Generation = FGeneration;
        if (Done) Done(C);
        if (Generation == FGeneration) ResumeWatching();
        return;
    }
}

// ---------------------------------------------------------------------------------------------
// The steps

void TImapConnection::AfterTls() {
    FConnectTimer.stop();
    FStep = stCapability;
    SetState(EImapState::LoggingIn);
    if (FCapabilities.empty())
        Send(TImapCommand("CAPABILITY"), "capability");
    else
        Login();
    Write();
}

std::string TImapConnection::Mechanisms() const {
    std::string Listed;
    for (const std::string& C : FCapabilities)
        if (C.rfind("AUTH=", 0) == 0) Listed += " " + C.substr(5);
    return Listed;
}

void TImapConnection::Login() {
    FStep = stLogin;
    if (FAccount.Token) {
        FBearerMechanism = BearerMechanism(Mechanisms());
        FBearerRetried = false;
        return BearerLogin(false);
    }
    if (Has("AUTH=PLAIN")) {
        // The queue puts the answer on the command line where SASL-IR is listed, else sends
        // it on the server's "+"; a further challenge is cancelled.
        std::string Plain = std::string(1, '\0') + FAccount.User + '\0' + FAccount.Password;
        const std::string Tag = FQueue->Authenticate(
            "PLAIN", std::move(Plain), [](const std::string&) { return std::nullopt; });
        FPurpose[Tag] = "login";
        Log("> " + Tag + " AUTHENTICATE PLAIN as " + FAccount.User);
        return;
    }
    if (!Has("LOGINDISABLED")) {
        Send(TImapCommand("LOGIN").String(FAccount.User).String(FAccount.Password), "login");
        return;
    }
    Refuse(std::string("the provider allows no login by password here (LOGINDISABLED") +
           (Has("STARTTLS") ? "; the account should use STARTTLS)" : ")"));
}

void TImapConnection::BearerLogin(bool AfterRejection) {
    std::string Token;
    try {
        Token = FAccount.Token(AfterRejection);
    } catch (const std::exception& E) {
        return Refuse(std::string("no access token, sign in again: ") + E.what());
    }
    const std::string Mechanism = FBearerMechanism;
    std::string Initial;
    try {
        Initial = TUTF8Decoder::DecodeBase64(
            BearerResponse(Mechanism, FAccount.User, Token, FAccount.Host, FAccount.Port));
    } catch (const std::exception&) {
        return Refuse("the access token cannot be sent");
    }
    // The provider explains a refusal in a challenge; the mechanism's answer to it ends the
    // exchange with NO.
    const std::string Tag = FQueue->Authenticate(
        Mechanism, std::move(Initial),
        [Mechanism](const std::string&) -> std::optional<std::string> {
            try {
                return TUTF8Decoder::DecodeBase64(BearerErrorAnswer(Mechanism));
            } catch (const std::exception&) {
                return std::nullopt;
            }
        });
    FPurpose[Tag] = "login";
    Log("> " + Tag + " AUTHENTICATE " + Mechanism + " as " + FAccount.User); // never the token
}

void TImapConnection::LoginDone(const rImapCompletion& C) {
    if (C.Ok()) {
        Log("logged in as " + FAccount.User);
        FStep = stOpening;
        // Some providers list more once logged in (MOVE): the OK's code or an untagged
        // CAPABILITY with the login count as that; else it is asked.
        bool Listed = C.Status.Code == "CAPABILITY";
        for (const auto& U : C.Untagged)
            Listed = Listed || U->Name == "CAPABILITY";
        if (Listed) {
            FCapabilitiesAfterLogin = true; // taken as they came
            return Open();
        }
        Send(TImapCommand("CAPABILITY"), "capability-after");
        return;
    }
    if (FAccount.Token && !FBearerRetried && C.Status.Status == rImapResponse::isNo) {
        // The token may have been revoked or run out early: one new one.
        FBearerRetried = true;
        BearerLogin(true);
        Write();
        return;
    }
    // A provider that cannot check the login now says so (RFC 5530); anything else is a
    // refusal that trying again would only repeat.
    if (C.Status.Code == "UNAVAILABLE")
        return Drop("the provider cannot log in now: " + StatusText(C.Status));
    Refuse("the provider refused the login of " + FAccount.User +
           (FAccount.Token ? " (sign in again)" : "") + ": " + StatusText(C.Status));
}

void TImapConnection::Open() {
    FStep = stOpening;
    FFolders = {}; // read anew: a folder may have been renamed meanwhile
    SetState(EImapState::Opening);
    // Pipelined: none depends on another's answer.
    if (Has("ID"))
        Send(TImapCommand("ID").Raw("(\"name\" " + ImapQuoted(FAccount.ClientName) + ")"), "id");
    if (Has("NAMESPACE")) Send(TImapCommand("NAMESPACE"), "namespace");
    TImapCommand List("LIST");
    List.Raw("\"\"").Raw("\"*\"");
    // The return option needs LIST-EXTENDED too (RFC 6154); a server with SPECIAL-USE alone
    // gives the attributes with a plain LIST.
    if (Has("SPECIAL-USE") && Has("LIST-EXTENDED")) List.Raw("RETURN (SPECIAL-USE)");
    Send(List, "list");
    Send(TImapCommand("SELECT").Raw("INBOX"), "select");
}

void TImapConnection::Selected(const rImapCompletion& C) {
    rImapMailbox M;
    for (const auto& U : C.Untagged) {
        if (U->Name == "EXISTS" && U->HasNumber) M.Exists = U->Number;
        if (U->Code == "UIDVALIDITY" && U->CodeNumber()) M.UidValidity = *U->CodeNumber();
        if (U->Code == "UIDNEXT" && U->CodeNumber()) M.UidNext = *U->CodeNumber();
    }
    // Mail that came while the connection was down: UIDNEXT moved on (or INBOX is another
    // one now and holds messages).
    const bool New =
        FHadMailbox &&
        (M.UidValidity != FMailbox.UidValidity ? M.Exists > 0 : M.UidNext > FMailbox.UidNext);
    FMailbox = M;
    FHadMailbox = true;
    FLastError.clear();
    FStep = stWatching;
    Log("INBOX: UIDVALIDITY " + std::to_string(M.UidValidity) + ", UIDNEXT " +
        std::to_string(M.UidNext) + ", " + std::to_string(M.Exists) + " messages");
    const uint64_t Generation = FGeneration;
    if (OnSelected) OnSelected(FMailbox);
    if (Generation != FGeneration) return;
    if (New && OnNewMail) OnNewMail(FMailbox);
    if (Generation != FGeneration) return;
    Watch();
}

void TImapConnection::Watch() {
    if (Has("IDLE")) {
        FIdleWanted = true;
        ResumeWatching();
    } else {
        SetState(EImapState::Polling);
        FPollTimer.start(FTiming.Poll);
    }
}

void TImapConnection::ResumeWatching() {
    if (FStep != stWatching || !FIdleWanted || !FUserCommands.empty() || !FIdleTag.empty()) return;
    FIdleTag = FQueue->Idle();
    FPurpose[FIdleTag] = "idle";
    Log("> " + FIdleTag + " IDLE");
    FIdleTimer.start(FTiming.IdleRenew);
    Write();
}

void TImapConnection::IdleCycle() {
    // Some providers and routers end a silent connection: IDLE is renewed well within their
    // limits (RFC 9051 says 29 minutes at most), and the DONE brings an answer that shows the
    // connection still stands.
    if (FIdleTag.empty() || !FQueue) return;
    FQueue->Done();
    Write();
}

void TImapConnection::PollNow() {
    if (FStep != stWatching || FIdleWanted || !FPollTag.empty()) return;
    FPollTag = Send(TImapCommand("NOOP"), "noop");
    Write();
}

bool TImapConnection::Run(const TImapCommand& Command,
                          std::function<void(const rImapCompletion&)> Done) {
    if (FStep != stWatching || !FQueue) return false;
    // IDLE ends for it; the queue writes the command behind the DONE.
    if (!FIdleTag.empty()) FQueue->Done();
    const std::string Tag = Send(Command, "user");
    FUserCommands.push_back({Tag, std::move(Done)});
    Write();
    return true;
}
