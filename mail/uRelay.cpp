#include "mail/uRelay.h"

#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QFile>
#include <QSslCertificate>
#include <QSslKey>

#include <QHostAddress>
#include <QHostInfo>
#include <QSocketNotifier>
#include <QSslCipher>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "common/uVxUtil.h"
#include "platform/uErrorLog.h"

namespace {

TExceptionHandler GExceptionHandler;

std::string Trimmed(const std::string& S) {
    const auto B = S.find_first_not_of(" \t");
    if (B == std::string::npos) return "";
    const auto E = S.find_last_not_of(" \t");
    return S.substr(B, E - B + 1);
}

QHostAddress BindAddressOf(const std::string& Bind) {
    const std::string A = Trimmed(Bind);
    if (A.empty()) return QHostAddress(QHostAddress::LocalHost);
    if (IsNumberText(A)) return QHostAddress(QString::fromStdString(RemoveChars(A, " ")));
    const QHostInfo Info = QHostInfo::fromName(QString::fromStdString(A));
    if (Info.addresses().isEmpty()) throw ESocketError("Host not found: " + A);
    return Info.addresses().first();
}

// A side whose peer has not yet taken what we sent it gets nothing more for now: the other
// side is not read (its unread bytes stay in the kernel, so the sender slows down) until the
// write buffer has drained, when reading resumes.
bool Backlogged(QAbstractSocket* Out) {
    return Out && Out->state() == QAbstractSocket::ConnectedState &&
           Out->bytesToWrite() >= RelayBufferLimit;
}

// A reply of the provider during STARTTLS is a few short lines; anything longer is no mail
// server and must not grow the buffer.
constexpr size_t TlsReplyLimit = size_t{64} * 1024;

std::string UpperText(std::string S) {
    for (char& C : S)
        if (C >= 'a' && C <= 'z') C = char(C - 32);
    return S;
}

std::string WithoutLineEnd(const std::string& Line) {
    std::string L = Line;
    while (!L.empty() && (L.back() == '\n' || L.back() == '\r'))
        L.pop_back();
    return L;
}

// Text for one reply line to the e-mail program: no line breaks of the provider's choosing.
std::string OneLine(std::string S) {
    for (char& C : S)
        if (C == '\r' || C == '\n') C = ' ';
    return S;
}

// The end of the first complete reply in Buffer (0 when none yet): one line for POP3; for
// SMTP the line whose code is followed by a blank (or nothing).
size_t ReplyEnd(const std::string& Buffer, TTlsDialogue Dialogue) {
    size_t Start = 0;
    for (;;) {
        const size_t E = Buffer.find('\n', Start);
        if (E == std::string::npos) return 0;
        if (Dialogue == tdPop3) return E + 1;
        const std::string L = WithoutLineEnd(Buffer.substr(Start, E - Start));
        if (L.size() <= 3 || L[3] != '-') return E + 1;
        Start = E + 1;
    }
}

} // namespace

QSslConfiguration RelayTlsConfiguration() {
    static const QSslConfiguration Config = [] {
        QSslConfiguration C = QSslConfiguration::defaultConfiguration();
        C.setPeerVerifyMode(QSslSocket::VerifyPeer);
        const std::string Extra = ExtraCaFile();
        if (!Extra.empty()) {
            // Setting CA certificates ends the system store's loading on demand, so the
            // system's certificates are named together with the extra ones.
            const auto Added = QSslCertificate::fromPath(QString::fromStdString(Extra));
            if (Added.isEmpty()) WriteErrorLog("No CA certificates in CORVESSA_CA_FILE " + Extra);
            C.setCaCertificates(QSslConfiguration::systemCaCertificates() + Added);
        }
        return C;
    }();
    return Config;
}

// ---------------------------------------------------------------------------------------------
// TCapabilityFilter

void TCapabilityFilter::ClientData(std::string_view Text) {
    // Only the command word of each line counts; TCP may cut a line anywhere, so the start of
    // an unfinished one is kept for the next block.
    size_t Start = 0;
    while (Start < Text.size()) {
        const size_t E = Text.find('\n', Start);
        const size_t End = E == std::string_view::npos ? Text.size() : E;
        if (FClientStart.size() < 5)
            FClientStart.append(Text.substr(Start, std::min(End - Start, 5 - FClientStart.size())));
        if (E == std::string_view::npos) break;
        // The command word: up to the first blank, or the whole line without its line end.
        const std::string Word =
            UpperText(FClientStart.substr(0, FClientStart.find_first_of(" \r")));
        FClientStart.clear();
        if ((FDialogue == tdPop3 && Word == "CAPA") || (FDialogue == tdSmtp && Word == "EHLO")) {
            FArmed = true;
            FInList = false;
        }
        Start = E + 1;
    }
}

void TCapabilityFilter::Line(const std::string& L, std::string& Out) {
    const std::string Bare = WithoutLineEnd(L);
    if (FDialogue == tdPop3) {
        if (!FInList) {
            // The status line: only "+OK" brings a list.
            if (Bare.compare(0, 3, "+OK") == 0)
                FInList = true;
            else
                FArmed = false;
            Out += L;
            return;
        }
        if (Bare == ".") {
            FArmed = false;
            FInList = false;
            Out += L;
            return;
        }
        const std::string U = UpperText(Bare);
        if (U == "STLS" || U.compare(0, 5, "STLS ") == 0) return;
        Out += L;
        return;
    }
    const bool Last = Bare.size() <= 3 || Bare[3] != '-';
    const std::string Keyword = Bare.size() > 4 ? UpperText(Bare.substr(4)) : std::string();
    const bool StartTls = Bare.compare(0, 3, "250") == 0 &&
                          (Keyword == "STARTTLS" || Keyword.compare(0, 9, "STARTTLS ") == 0);
    if (StartTls) {
        // The last line goes: the line before it becomes the last one.
        if (Last) {
            if (!FHeld.empty()) FHeld[3] = ' ';
            Out += FHeld;
            FHeld.clear();
            FArmed = false;
        }
        return;
    }
    Out += FHeld;
    FHeld.clear();
    if (Last) {
        Out += L;
        FArmed = false;
    } else {
        FHeld = L;
    }
}

void TCapabilityFilter::ServerData(std::string& Text) {
    if (!FArmed) return;
    std::string In = FPartial + Text;
    FPartial.clear();
    std::string Out;
    size_t Start = 0;
    while (Start < In.size()) {
        if (!FArmed) {
            Out.append(In, Start, std::string::npos);
            break;
        }
        const size_t E = In.find('\n', Start);
        if (E == std::string::npos) {
            FPartial = In.substr(Start);
            break;
        }
        Line(In.substr(Start, E + 1 - Start), Out);
        Start = E + 1;
    }
    Text = std::move(Out);
}

void SetRelayExceptionHandler(TExceptionHandler Handler) {
    GExceptionHandler = std::move(Handler);
}

void HandleRelayException(const std::exception& E) {
    if (dynamic_cast<const EAbort*>(&E)) return;
    if (GExceptionHandler) {
        GExceptionHandler(E);
        return;
    }
    const auto* Ex = dynamic_cast<const Exception*>(&E);
    WriteErrorLog(std::string(Ex ? Ex->ClassName() : "Exception") + ": " + E.what());
}

void SplitProviderServer(const std::string& Server, rSetup& Setup) {
    const std::string S = Trimmed(Server);
    if (IsNumberText(S)) {
        Setup.RemoteAddress = RemoveChars(S, " ");
        Setup.RemoteHost.clear();
    } else {
        Setup.RemoteHost = S;
        Setup.RemoteAddress.clear();
    }
}

void SendAll(QAbstractSocket* Connection, const std::string& Text) {
    if (!Connection || Connection->state() != QAbstractSocket::ConnectedState || Text.empty())
        return;
    // The socket takes the whole text into its write buffer and sends it as the peer accepts
    // it; the readers below hold back while that buffer is full, so it stays bounded without
    // blocking the main thread.
    if (Connection->write(Text.data(), qint64(Text.size())) < 0) return;
    Connection->flush();
}

// ---------------------------------------------------------------------------------------------
// TPairData

TPairData::TPairData(void*) {}
TPairData::~TPairData() = default;
void TPairData::ClientData(std::string&, bool&) {}
void TPairData::ServerData(std::string&, bool&) {}
void TPairData::ServerClosed() {}
void TPairData::ProviderUnreachable(const std::string&) {}

void TPairData::SendToServer(const std::string& Text) {
    if (Pair) Pair->SendToSlave(Text);
}

void TPairData::SendToClient(const std::string& Text) {
    if (Pair) Pair->SendToClient(Text);
}

bool TPairData::ClientConnected() const {
    return Pair && Pair->ClientConnected();
}

// ---------------------------------------------------------------------------------------------
// TSlaveSocket

TSlaveSocket::TSlaveSocket(TPairSocket* Pair) : QSslSocket(Pair), FPair(Pair) {
    // Decrypting works record by record into this buffer: a small one only adds rounds.
    setReadBufferSize(Pair->Setup().Security == secNone ? RelayReadBlock : RelayBufferLimit);
    if (Pair->Setup().Security != secNone) setSslConfiguration(RelayTlsConfiguration());
}

// ---------------------------------------------------------------------------------------------
// TPairSocket

// Marks a pair as in use by one of its handlers, so that a release asked for meanwhile waits.
class TBusyGuard {
public:
    explicit TBusyGuard(TPairSocket* P) : FPair(P) { FPair->Enter(); }
    ~TBusyGuard() { FPair->Leave(); }
    TBusyGuard(const TBusyGuard&) = delete;
    TBusyGuard& operator=(const TBusyGuard&) = delete;

private:
    TPairSocket* FPair;
};

TPairSocket::TPairSocket(TBBSocket* Listener, QTcpSocket* Client, const rSetup& Setup)
    : FSetup(Setup), FListener(Listener), FClient(Client) {
    FClient->setParent(this);
    FClient->setReadBufferSize(RelayReadBlock);
    OnServerData = FSetup.OnServerData;
    OnLog = FSetup.OnLog;
    OnConnected = FSetup.OnConnected;
    OnPairCreated = FSetup.OnPairCreated;
    OnError = FSetup.OnError;
    if (FSetup.UseHandler && FSetup.HandlerClass) {
        FHandler = FSetup.HandlerClass(FSetup.HandlerArg);
        if (FHandler) {
            FHandler->Pair = this;
            TPairData* H = FHandler.get();
            OnServerData = [H](std::string& Text, bool& Forward) { H->ServerData(Text, Forward); };
        }
    }
    FClosing = false;
    if (OnPairCreated) OnPairCreated(this);
    Log("Pair socket create");
    connect(FClient, &QTcpSocket::errorOccurred, this,
            [this](QAbstractSocket::SocketError E) { SocketError(FClient, E); });
    connect(FClient, &QTcpSocket::readyRead, this, &TPairSocket::ClientRead);
    connect(FClient, &QTcpSocket::bytesWritten, this, [this] {
        if (FSlave && FSlave->bytesAvailable() > 0 && !Backlogged(FClient)) SlaveRead();
        if (SpliceWanted()) StartSplice();
    });
    connect(FClient, &QTcpSocket::disconnected, this, &TPairSocket::ClientDisconnect);
}

TPairSocket::~TPairSocket() {
    if (FListener) FListener->PairGone(this);
    if (FHandler) {
        FHandler->Closed = true;
        FHandler->Pair = nullptr;
    }
}

void TPairSocket::Log(const std::string& Text) {
    if (OnLog) OnLog(Text);
}

void TPairSocket::LogSlaveState() {
    Log(FSlave && FSlave->state() == QAbstractSocket::ConnectedState ? "SLAVE PORT ACTIVATED"
                                                                     : "SLAVE PORT DEACTIVATED");
}

void TPairSocket::CreateSlave() {
    FSlave = new TSlaveSocket(this);
    if (FSlave->state() == QAbstractSocket::ConnectedState) FSlave->abort();
    LogSlaveState();
    connect(FSlave, &QTcpSocket::readyRead, this, &TPairSocket::SlaveRead);
    connect(FSlave, &QTcpSocket::bytesWritten, this, [this] {
        if (FClient->bytesAvailable() > 0 && !Backlogged(FSlave)) ClientRead();
        if (SpliceWanted()) StartSplice();
    });
    connect(FSlave, &QTcpSocket::connected, this, &TPairSocket::SlaveConnect);
    connect(FSlave, &QTcpSocket::disconnected, this, &TPairSocket::SlaveDisconnect);
    connect(FSlave, &QTcpSocket::errorOccurred, this,
            [this](QAbstractSocket::SocketError E) { SocketError(FSlave, E); });
    connect(FSlave, &QSslSocket::encrypted, this, &TPairSocket::SlaveEncrypted);
    // Refused certificates are never ignored: the handshake fails and TlsFail says why.
    connect(FSlave, &QSslSocket::sslErrors, this, [this](const QList<QSslError>& Errors) {
        for (const QSslError& E : Errors)
            FTlsErrors += (FTlsErrors.empty() ? "" : "; ") + E.errorString().toStdString();
    });
    if (FSetup.OpenAtOnce) {
        ConnectSlave();
    } else {
        FSlave->abort();
    }
    LogSlaveState();
    Log(FSlave->state() == QAbstractSocket::ConnectedState ? "Slave Socket Created: Open"
                                                           : "Slave Socket Created: Closed");
}

void TPairSocket::ConnectSlave() {
    if (FSetup.ConnectSeconds > 0)
        QTimer::singleShot(std::chrono::seconds(FSetup.ConnectSeconds), this,
                           &TPairSocket::ConnectTimedOut);
    if (FSetup.Security == secNone) {
        FTls = tsOff;
        if (!FSetup.RemoteAddress.empty())
            FSlave->connectToHost(QHostAddress(QString::fromStdString(FSetup.RemoteAddress)),
                                  quint16(FSetup.RemotePort));
        else
            FSlave->connectToHost(QString::fromStdString(FSetup.RemoteHost),
                                  quint16(FSetup.RemotePort));
        return;
    }
    // The certificate must name the server as the account names it.
    const QString Name = QString::fromStdString(
        FSetup.RemoteAddress.empty() ? FSetup.RemoteHost : FSetup.RemoteAddress);
    FTls = tsTcp;
    FTlsErrors.clear();
    FTlsReply.clear();
    FGreeting.clear();
    FFilter = std::make_unique<TCapabilityFilter>(FSetup.Dialogue);
    FSlave->setPeerVerifyName(Name);
    if (FSetup.Security == secTLS)
        FSlave->connectToHostEncrypted(Name, quint16(FSetup.RemotePort), Name);
    else
        FSlave->connectToHost(Name, quint16(FSetup.RemotePort));
}

void TPairSocket::Enter() {
    ++FBusy;
}

void TPairSocket::Leave() {
    if (--FBusy == 0 && FReleased)
        QMetaObject::invokeMethod(
            this,
            [this] {
                if (FBusy == 0) delete this;
            },
            Qt::QueuedConnection);
}

void TPairSocket::ClientRead() {
    // A nested read (a hook running an event loop) leaves the bytes for the outer loop, so
    // that blocks always go on in the order they came.
    if (FInClientRead || FSpliced) return;
    // Nothing of the e-mail program goes to a provider that is not yet secured; it waits in
    // the socket until TLS stands (or the pair ends).
    if (TlsPending()) return;
    TBusyGuard Guard(this);
    FInClientRead = true;
    while (!FReleased && FClient->state() == QAbstractSocket::ConnectedState &&
           FClient->bytesAvailable() > 0 && !Backlogged(FSlave)) {
        if (!OnClientData) {
            if (!PassThrough(FClient, FSlave)) break;
            continue;
        }
        const QByteArray Data = FClient->readAll();
        if (Data.isEmpty()) break;
        try {
            std::string& Text = FClientBlock;
            Text.assign(Data.constData(), size_t(Data.size()));
            if (FFilter) FFilter->ClientData(Text);
            bool Forward = true;
            if (OnClientData) OnClientData(Text, Forward);
            if (Forward && FSlave && FSlave->state() == QAbstractSocket::ConnectedState)
                SendBlock(FSlave, Data, Text);
        } catch (...) {
            // The block is lost; the connections stay.
            LogSwallowed("relay, block from the e-mail program");
        }
    }
    FInClientRead = false;
}

void TPairSocket::SlaveRead() {
    if (FInSlaveRead || FSpliced) return;
    if (FTls == tsGreeting || FTls == tsEhlo || FTls == tsAsked) {
        StartTlsDialogue();
        return;
    }
    // Before the handshake is done, and after TLS failed, nothing of the provider is passed on.
    if (TlsPending()) return;
    TBusyGuard Guard(this);
    FInSlaveRead = true;
    while (!FReleased && FSlave && FSlave->state() == QAbstractSocket::ConnectedState &&
           FSlave->bytesAvailable() > 0 && !Backlogged(FClient)) {
        if (!OnServerData && !(FFilter && FFilter->Armed())) {
            if (!PassThrough(FSlave, FClient)) break;
            continue;
        }
        const QByteArray Data = FSlave->readAll();
        if (Data.isEmpty()) break;
        FServerBlock.assign(Data.constData(), size_t(Data.size()));
        ServerBlock(FServerBlock, &Data);
    }
    FInSlaveRead = false;
}

// A block of a side without a hook goes on as it came, in the socket's own buffer: asking
// for exactly the bytes buffered hands over the buffer's block without copying it, and
// writing it queues that same block on the other side. A block of the e-mail program is
// still shown to the STARTTLS filter, which arms itself on CAPA or EHLO. False when nothing
// was read.
bool TPairSocket::PassThrough(QAbstractSocket* From, QAbstractSocket* To) {
    const QByteArray Data = From->read(From->bytesAvailable());
    if (Data.isEmpty()) return false;
    if (From == FClient && FFilter) FFilter->ClientData(std::string_view(Data.data(), Data.size()));
    if (To && To->state() == QAbstractSocket::ConnectedState && To->write(Data) >= 0) To->flush();
    return true;
}

// A block the hook left as it came goes on as the block Qt read, queued without another
// copy; a changed one goes as the hook made it.
void TPairSocket::SendBlock(QAbstractSocket* To, const QByteArray& Read, const std::string& Text) {
    if (Text.size() == size_t(Read.size()) &&
        std::memcmp(Text.data(), Read.constData(), Text.size()) == 0) {
        if (To->state() == QAbstractSocket::ConnectedState && To->write(Read) >= 0) To->flush();
        return;
    }
    SendAll(To, Text);
}

void TPairSocket::ServerBlock(std::string& Text, const QByteArray* Read) {
    try {
        if (FFilter) FFilter->ServerData(Text);
        if (Text.empty()) return;
        bool Forward = true;
        if (OnServerData) OnServerData(Text, Forward);
        if (Forward && ClientConnected()) {
            if (Read)
                SendBlock(FClient, *Read, Text);
            else
                SendAll(FClient, Text);
        }
    } catch (...) {
        LogSwallowed("relay, block from the provider");
    }
}

void TPairSocket::StartTlsDialogue() {
    TBusyGuard Guard(this);
    FTlsReply += FSlave->readAll().toStdString();
    if (FTlsReply.size() > TlsReplyLimit) {
        TlsFail("the provider's reply is too long");
        return;
    }
    for (size_t End; FTls != tsFailed && (End = ReplyEnd(FTlsReply, FSetup.Dialogue)) > 0;) {
        const std::string Reply = FTlsReply.substr(0, End);
        FTlsReply.erase(0, End);
        const std::string First = WithoutLineEnd(Reply.substr(0, Reply.find('\n')));
        const bool Pop = FSetup.Dialogue == tdPop3;
        const bool Ok = Pop ? First.compare(0, 3, "+OK") == 0
                            : First.compare(0, 3, FTls == tsEhlo ? "250" : "220") == 0;
        if (FTls == tsGreeting) {
            if (!Ok) return TlsFail("the provider's greeting: " + OneLine(First));
            FGreeting = Reply;
            FTls = Pop ? tsAsked : tsEhlo;
            if (Pop) {
                SendAll(FSlave, "STLS\r\n");
            } else {
                std::string Name = QHostInfo::localHostName().toStdString();
                if (Name.empty() || Name.find_first_of(" \r\n") != std::string::npos)
                    Name = "localhost";
                SendAll(FSlave, "EHLO " + Name + "\r\n");
            }
        } else if (FTls == tsEhlo) {
            TCapabilityFilter Probe(tdSmtp);
            Probe.ClientData("EHLO\r\n");
            std::string Stripped = Reply;
            Probe.ServerData(Stripped);
            if (!Ok || Stripped == Reply)
                return TlsFail("the provider does not offer STARTTLS: " + OneLine(First));
            FTls = tsAsked;
            SendAll(FSlave, "STARTTLS\r\n");
        } else if (FTls == tsAsked) {
            if (!Ok)
                return TlsFail(std::string("the provider refused ") +
                               (Pop ? "STLS: " : "STARTTLS: ") + OneLine(First));
            // Whatever came after the reply was sent in plain text and is not to be trusted.
            FTlsReply.clear();
            FTls = tsHandshake;
            FSlave->startClientEncryption();
            return;
        }
    }
}

void TPairSocket::SlaveEncrypted() {
    if (FTls != tsHandshake) return;
    TBusyGuard Guard(this);
    FTls = tsReady;
    Log("TLS to " + FSlave->peerVerifyName().toStdString() + ":" +
        std::to_string(FSetup.RemotePort) + " with " +
        FSlave->sessionCipher().name().toStdString());
    if (!FGreeting.empty()) {
        // The greeting the e-mail program waits for, as though it came now.
        std::string G;
        std::swap(G, FGreeting);
        ServerBlock(G);
        SlaveReady(false);
    } else {
        SlaveReady(true);
    }
    if (!FReleased && FClient->bytesAvailable() > 0) ClientRead();
}

void TPairSocket::TlsFail(const std::string& Reason) {
    if (FTls == tsFailed || FTls == tsOff) return;
    TBusyGuard Guard(this);
    FTls = tsFailed;
    const std::string Text = OneLine("TLS to " + FSlave->peerVerifyName().toStdString() + ":" +
                                     std::to_string(FSetup.RemotePort) + " failed: " + Reason);
    Log(Text);
    // The e-mail program is told in its own protocol why there is no server.
    SendToClient((FSetup.Dialogue == tdPop3 ? "-ERR [SYS/TEMP] " : "421 4.4.2 ") + Text + "\r\n");
    if (FSetup.OnTlsError) {
        try {
            FSetup.OnTlsError(Text);
        } catch (const std::exception& E) {
            HandleRelayException(E);
        }
    } else {
        WriteErrorLog(Text);
    }
    CloseClient();
    if (FSlave) QMetaObject::invokeMethod(FSlave, &QAbstractSocket::abort, Qt::QueuedConnection);
}

void TPairSocket::SlaveConnect() {
    if (FTls == tsTcp) {
        // TLS first: the provider is passed on only once the connection is secured.
        if (FSetup.Security == secSTARTTLS) {
            FTls = tsGreeting;
            if (FSlave->bytesAvailable() > 0) StartTlsDialogue();
        } else {
            FTls = tsHandshake;
        }
        return;
    }
    SlaveReady(true);
}

void TPairSocket::SlaveReady(bool WaitForGreeting) {
    TBusyGuard Guard(this);
    Log("HostConnect");
    // A greeting already in the socket's buffer goes on now; one still in the kernel comes
    // with the read event that follows, so nobody waits for it here (a pause would stall
    // every other connection of the client).
    (void)WaitForGreeting;
    SlaveRead();
    if (OnConnected && !FReleased) {
        try {
            OnConnected();
        } catch (const std::exception& E) {
            HandleRelayException(E);
        }
    }
    if (!FReleased && SpliceWanted()) StartSplice();
}

// ---------------------------------------------------------------------------------------------
// Splice: a pair without hooks moves its bytes from socket to socket in the kernel

namespace {

// What one pipe of a spliced pair holds at most: the relay's read-ahead limit.
constexpr size_t SplicePipeSize = size_t(RelayBufferLimit);

void CloseFd(int& Fd) {
    if (Fd >= 0) ::close(Fd);
    Fd = -1;
}

} // namespace

bool TPairSocket::SpliceWanted() const {
    // Hooks and filters must see the bytes, TLS turns them into others: those pairs keep the
    // path through Qt's buffers.
    if (FSpliced || FHandler || OnClientData || OnServerData || FFilter) return false;
    if (FSetup.Security != secNone || FTls != tsOff || !FSetup.LocalCertFile.empty()) return false;
    if (qobject_cast<QSslSocket*>(FClient)) return false;
    if (!FSlave || FSlave->state() != QAbstractSocket::ConnectedState || !ClientConnected())
        return false;
    // Whatever Qt still has to send goes first, through Qt; the pair turns over afterwards
    // (bytesWritten asks again).
    return FClient->bytesToWrite() == 0 && FSlave->bytesToWrite() == 0;
}

void TPairSocket::StartSplice() {
    // The connections' own descriptors move to new numbers; Qt's numbers get a placeholder
    // (one end of a socket pair whose other end stays open and silent), so that Qt neither
    // reads nor notices anything more and its sockets still stand for the pair.
    const int QtClient = int(FClient->socketDescriptor());
    const int QtSlave = int(FSlave->socketDescriptor());
    if (QtClient < 0 || QtSlave < 0) return;
    int Up[2] = {-1, -1}, Down[2] = {-1, -1}, Dummy[2] = {-1, -1};
    auto Undo = [&] {
        for (int* F : {&Up[0], &Up[1], &Down[0], &Down[1], &Dummy[0], &Dummy[1]})
            CloseFd(*F);
        CloseFd(FClientFd);
        CloseFd(FSlaveFd);
    };
    FClientFd = ::fcntl(QtClient, F_DUPFD_CLOEXEC, 0);
    FSlaveFd = ::fcntl(QtSlave, F_DUPFD_CLOEXEC, 0);
    if (FClientFd < 0 || FSlaveFd < 0 || ::pipe2(Up, O_NONBLOCK | O_CLOEXEC) != 0 ||
        ::pipe2(Down, O_NONBLOCK | O_CLOEXEC) != 0 ||
        ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, Dummy) != 0) {
        Undo();
        return; // no splice here: the pair goes on through Qt
    }
    // Bytes Qt read already and nobody took yet are the first of their direction.
    const QByteArray FromClient = FClient->read(FClient->bytesAvailable());
    const QByteArray FromSlave = FSlave->read(FSlave->bytesAvailable());
    if (::dup3(Dummy[0], QtClient, O_CLOEXEC) < 0 || ::dup3(Dummy[0], QtSlave, O_CLOEXEC) < 0) {
        // Nothing was replaced, or the client's number was: put the connection back.
        ::dup3(FClientFd, QtClient, O_CLOEXEC);
        Undo();
        return;
    }
    CloseFd(Dummy[0]);
    // The other end stays open for as long as the Qt sockets hold the placeholder; it is
    // closed with the pair.
    FDummyPeer = Dummy[1];
    for (int F : {FClientFd, FSlaveFd})
        ::fcntl(F, F_SETFL, ::fcntl(F, F_GETFL) | O_NONBLOCK);
    for (int* P : {Up, Down})
        ::fcntl(P[1], F_SETPIPE_SZ, int(SplicePipeSize));
    FSpliced = true;
    FUp.From = FClientFd;
    FUp.To = FSlaveFd;
    FUp.Pipe[0] = Up[0];
    FUp.Pipe[1] = Up[1];
    FDown.From = FSlaveFd;
    FDown.To = FClientFd;
    FDown.Pipe[0] = Down[0];
    FDown.Pipe[1] = Down[1];
    for (const auto& [Leg, Early] :
         {std::pair<TSpliceLeg*, const QByteArray*>{&FUp, &FromClient}, {&FDown, &FromSlave}}) {
        if (!Early->isEmpty()) {
            const ssize_t W = ::write(Leg->Pipe[1], Early->constData(), size_t(Early->size()));
            if (W > 0) Leg->InPipe += size_t(W);
        }
        Leg->Readable = new QSocketNotifier(qintptr(Leg->From), QSocketNotifier::Read, this);
        Leg->Writable = new QSocketNotifier(qintptr(Leg->To), QSocketNotifier::Write, this);
        Leg->Writable->setEnabled(false);
        connect(Leg->Readable, &QSocketNotifier::activated, this, [this] { PumpSplice(); });
        connect(Leg->Writable, &QSocketNotifier::activated, this, [this] { PumpSplice(); });
    }
    PumpSplice();
}

bool TPairSocket::MoveLeg(TSpliceLeg& Leg) {
    bool Alive = !Leg.Ended;
    for (;;) {
        bool Moved = false;
        if (!Leg.Ended && Leg.InPipe < SplicePipeSize) {
            const ssize_t N =
                ::splice(Leg.From, nullptr, Leg.Pipe[1], nullptr, SplicePipeSize - Leg.InPipe,
                         SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
            if (N > 0) {
                Leg.InPipe += size_t(N);
                Moved = true;
            } else if (N == 0 || (errno != EAGAIN && errno != EINTR)) {
                // The side closed (or failed): what it sent before still goes on.
                Leg.Ended = true;
                Alive = false;
            }
        }
        if (Leg.InPipe > 0) {
            const ssize_t N = ::splice(Leg.Pipe[0], nullptr, Leg.To, nullptr, Leg.InPipe,
                                       SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
            if (N > 0) {
                Leg.InPipe -= size_t(N);
                Moved = true;
            } else if (N < 0 && errno != EAGAIN && errno != EINTR) {
                // The other side is gone: nothing more can reach it.
                Leg.InPipe = 0;
                Leg.Ended = true;
                Alive = false;
            }
        }
        if (!Moved) break;
    }
    // A full pipe stops the reading until the other side takes its bytes; bytes waiting
    // for the other side wake the pair when it can take more.
    Leg.Readable->setEnabled(!Leg.Ended && Leg.InPipe < SplicePipeSize);
    Leg.Writable->setEnabled(Leg.InPipe > 0);
    return Alive;
}

void TPairSocket::PumpSplice() {
    if (!FSpliced || FReleased) return;
    TBusyGuard Guard(this);
    MoveLeg(FUp);
    MoveLeg(FDown);
    // As ever: the e-mail program closing ends the pair at once; the provider closing ends
    // it once what the provider sent before has reached the e-mail program.
    if (FUp.Ended || (FDown.Ended && FDown.InPipe == 0)) EndSplice();
}

void TPairSocket::EndSplice() {
    if (!FSpliced) return;
    FSpliced = false;
    for (TSpliceLeg* Leg : {&FUp, &FDown}) {
        // This may run inside one of the notifiers' own signals: they go once it returned.
        for (QSocketNotifier* N : {Leg->Readable, Leg->Writable}) {
            if (!N) continue;
            N->setEnabled(false);
            N->deleteLater();
        }
        Leg->Readable = Leg->Writable = nullptr;
        CloseFd(Leg->Pipe[0]);
        CloseFd(Leg->Pipe[1]);
        Leg->From = Leg->To = -1;
    }
    for (int* F : {&FClientFd, &FSlaveFd}) {
        if (*F >= 0) ::shutdown(*F, SHUT_RDWR);
        CloseFd(*F);
    }
    CloseFd(FDummyPeer);
    Release();
}

void TPairSocket::SlaveDisconnect() {
    TBusyGuard Guard(this);
    if (TlsPending() && FTls != tsTcp && FTls != tsFailed)
        TlsFail(FTlsErrors.empty() ? "the provider closed the connection" : FTlsErrors);
    if (FSlave) FSlave->readAll(); // late provider bytes are not delivered
    QThread::yieldCurrentThread();
    if (FHandler && !FReleased && FTls != tsFailed) {
        try {
            FHandler->ServerClosed();
        } catch (const std::exception& E) {
            HandleRelayException(E);
        }
    }
    CloseClient();
}

void TPairSocket::ClientDisconnect() {
    TBusyGuard Guard(this);
    if (FListener && FListener->OnClientDisconnect) {
        try {
            FListener->OnClientDisconnect(FListener, this);
        } catch (const std::exception& E) {
            HandleRelayException(E);
        }
    }
    Release();
}

void TPairSocket::SocketError(QAbstractSocket* Socket, QAbstractSocket::SocketError Error) {
    // The peer closing its side is the normal end of a pair, not an error.
    if (Socket == FSlave && FTls != tsOff && FTls != tsTcp && FTls != tsReady) {
        // An error on the way to TLS ends the pair with the reason; it is never a reason to go
        // on in plain text.
        if (FTls != tsFailed)
            TlsFail(!FTlsErrors.empty() ? FTlsErrors : FSlave->errorString().toStdString());
        return;
    }
    if (Error == QAbstractSocket::RemoteHostClosedError) return;
    TBusyGuard Guard(this);
    TErrorEvent Event = eeGeneral;
    if (Socket == FSlave && Error == QAbstractSocket::HostNotFoundError)
        Event = eeLookup;
    else if (Socket == FSlave && Socket->state() != QAbstractSocket::ConnectedState)
        Event = eeConnect;
    if (OnError) {
        int Code = int(Error);
        try {
            OnError(this, Socket, Event, Code);
        } catch (const std::exception& E) {
            HandleRelayException(E);
        }
        // The error is thereby cleared: nothing is raised and the socket takes no further
        // action.
    }
    if (Event == eeConnect || Event == eeLookup)
        ProviderUnreachable(FSlave->errorString().toStdString());
}

void TPairSocket::ConnectTimedOut() {
    if (!FSlave || FReleased || FUnreachable) return;
    const std::string Limit = std::to_string(FSetup.ConnectSeconds) + " s";
    if (FSlave->state() != QAbstractSocket::ConnectedState) {
        FSlave->abort();
        ProviderUnreachable("no connection within " + Limit);
    } else if (TlsPending() && FTls != tsFailed) {
        TlsFail("not secured within " + Limit);
    }
}

void TPairSocket::ProviderUnreachable(const std::string& Reason) {
    if (FUnreachable || FReleased) return;
    FUnreachable = true;
    TBusyGuard Guard(this);
    const std::string Text =
        OneLine("The provider's server " +
                (FSetup.RemoteAddress.empty() ? FSetup.RemoteHost : FSetup.RemoteAddress) + ":" +
                std::to_string(FSetup.RemotePort) + ": " + Reason);
    Log(Text);
    if (FHandler) {
        try {
            FHandler->ProviderUnreachable(Text);
        } catch (const std::exception& E) {
            HandleRelayException(E);
        }
    }
    SayAndClose(this,
                (FSetup.Dialogue == tdPop3 ? "-ERR [SYS/TEMP] " : "421 4.4.2 ") + Text + "\r\n");
}

void TPairSocket::SendToSlave(const std::string& Text) {
    if (FSpliced) {
        // Past Qt's socket: straight onto the connection, behind what the pipe holds.
        ::send(FSlaveFd, Text.data(), Text.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        return;
    }
    if (!FSlave) {
        Log("Slave not created: Can't send to slave");
        return;
    }
    if (FSlave->state() != QAbstractSocket::ConnectedState) {
        Log("Slave not active: Can't send to Slave");
        return;
    }
    SendAll(FSlave, Text);
}

void TPairSocket::SendToClient(const std::string& Text) {
    if (FSpliced) {
        ::send(FClientFd, Text.data(), Text.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        return;
    }
    if (ClientConnected()) SendAll(FClient, Text);
}

void TPairSocket::OpenSlave() {
    if (!FSlave) {
        Log("NO SLAVE TO START");
        return;
    }
    if (FSlave->state() == QAbstractSocket::UnconnectedState) ConnectSlave();
    LogSlaveState();
}

void TPairSocket::CloseSlave() {
    if (FSpliced) {
        // The splice sees the end and closes the pair.
        ::shutdown(FSlaveFd, SHUT_RDWR);
        return;
    }
    if (!FSlave) return;
    FSlave->disconnectFromHost();
    LogSlaveState();
}

bool TPairSocket::SlaveConnected() {
    if (!FSlave) {
        Log("NO SLAVE TO CHECK");
        return false;
    }
    return FSlave->state() == QAbstractSocket::ConnectedState;
}

bool TPairSocket::ClientConnected() const {
    return FClient && FClient->state() == QAbstractSocket::ConnectedState;
}

void TPairSocket::CloseClient() {
    if (FSpliced) {
        ::shutdown(FClientFd, SHUT_RDWR);
        return;
    }
    if (FClient && FClient->state() != QAbstractSocket::UnconnectedState)
        FClient->disconnectFromHost();
}

void TPairSocket::Release() {
    if (FReleased) return;
    if (FSpliced) {
        EndSplice(); // closes the connections themselves, then comes back here
        return;
    }
    FReleased = true;
    FClosing = true;
    if (FHandler) FHandler->Closed = true;
    if (FSlave) {
        FSlave->disconnect(this);
        FSlave->abort();
    }
    FClient->disconnect(this);
    if (FClient->state() != QAbstractSocket::UnconnectedState) FClient->abort();
    if (FListener) {
        FListener->PairGone(this);
        FListener = nullptr;
    }
    if (FBusy == 0)
        QMetaObject::invokeMethod(
            this,
            [this] {
                if (FBusy == 0) delete this;
            },
            Qt::QueuedConnection);
}

// ---------------------------------------------------------------------------------------------
// TBBSocket

namespace {

// The listener's server: with local TLS each accepted connection is a QSslSocket carrying
// the client's certificate, encrypted at once on an implicit-TLS port, else on request.
class TLocalServer : public QTcpServer {
public:
    TLocalServer(const rSetup& Setup, QObject* Parent)
        : QTcpServer(Parent), FCertFile(Setup.LocalCertFile), FKeyFile(Setup.LocalKeyFile) {
        if (FCertFile.empty()) return;
        Load();
        FTls = true;
        FImplicit = Setup.LocalImplicitTls;
        FChecked.start();
    }

protected:
    void incomingConnection(qintptr Handle) override {
        if (!FTls) return QTcpServer::incomingConnection(Handle);
        Renew();
        auto* S = new QSslSocket(this);
        if (!S->setSocketDescriptor(Handle)) {
            delete S;
            return;
        }
        S->setSslConfiguration(FConfig);
        if (FImplicit) S->startServerEncryption();
        addPendingConnection(S);
    }

private:
    // A digest of what the files hold: a renewal replaces them, possibly within the same
    // tick of the file system's clock; no second copy of the key is kept.
    std::string Stamp() const {
        QCryptographicHash H(QCryptographicHash::Sha256);
        for (const std::string& F : {FCertFile, FKeyFile}) {
            QFile File(QString::fromStdString(F));
            if (File.open(QIODevice::ReadOnly)) H.addData(File.read(64 * 1024));
            H.addData(QByteArrayView("\0", 1));
        }
        return H.result().toStdString();
    }

    void Load() {
        const std::string Before = Stamp();
        QFile Cert(QString::fromStdString(FCertFile));
        QFile Key(QString::fromStdString(FKeyFile));
        if (!Cert.open(QIODevice::ReadOnly) || !Key.open(QIODevice::ReadOnly))
            throw ESocketError("Cannot read the local certificate " + FCertFile);
        QSslConfiguration Config = QSslConfiguration::defaultConfiguration();
        Config.setLocalCertificate(QSslCertificate(&Cert, QSsl::Pem));
        Config.setPrivateKey(QSslKey(&Key, QSsl::Ec, QSsl::Pem));
        Config.setPeerVerifyMode(QSslSocket::VerifyNone); // no client certificates
        Config.setProtocol(QSsl::TlsV1_2OrLater);
        if (Config.localCertificate().isNull() || Config.privateKey().isNull())
            throw ESocketError("The local certificate " + FCertFile + " is not usable");
        FConfig = Config;
        FStamp = Before;
    }

    void Renew() {
        auto* Owner = qobject_cast<TBBSocket*>(parent());
        if (!Owner) return;
        const rSetup& S = Owner->Setup();
        if (FChecked.elapsed() < qint64(S.LocalTlsCheckSeconds) * 1000) return;
        FChecked.restart();
        try {
            if (S.RenewLocalTls) S.RenewLocalTls();
            if (Stamp() != FStamp) Load();
        } catch (const std::exception& E) {
            HandleRelayException(E);
        }
    }

    std::string FCertFile, FKeyFile;
    std::string FStamp;
    QElapsedTimer FChecked;
    QSslConfiguration FConfig;
    bool FTls = false;
    bool FImplicit = false;
};

} // namespace

TBBSocket::TBBSocket(const rSetup& Setup, QObject* Parent)
    : QObject(Parent), FSetup(Setup), FServer(new TLocalServer(Setup, this)) {
    connect(FServer, &QTcpServer::newConnection, this, &TBBSocket::Accept);
    const QHostAddress Address = BindAddressOf(FSetup.BindAddress);
    if (!FServer->listen(Address, quint16(FSetup.LocalPort)))
        throw ESocketError("Socket error on port " + std::to_string(FSetup.LocalPort) + ": " +
                           FServer->errorString().toStdString());
}

TBBSocket::~TBBSocket() {
    FServer->close();
    const auto Pairs = FPairs;
    FPairs.clear();
    for (const auto& P : Pairs) {
        if (!P) continue;
        P->FListener = nullptr;
        const bool Busy = P->FBusy > 0;
        P->Release();
        // Not inside one of its handlers: it can go at once (no event loop may be running).
        if (!Busy) delete P.data();
    }
}

std::vector<TPairSocket*> TBBSocket::Pairs() const {
    std::vector<TPairSocket*> R;
    for (const auto& P : FPairs)
        if (P) R.push_back(P.data());
    return R;
}

void TBBSocket::PairGone(TPairSocket* Pair) {
    FPairs.erase(std::remove_if(FPairs.begin(), FPairs.end(),
                                [Pair](const QPointer<TPairSocket>& P) { return !P || P == Pair; }),
                 FPairs.end());
}

void TBBSocket::Accept() {
    while (FServer->hasPendingConnections()) {
        QTcpSocket* Client = FServer->nextPendingConnection();
        if (!Client) break;
        TPairSocket* Pair = nullptr;
        try {
            if (FSetup.OnAccept) FSetup.OnAccept(FSetup.HandlerArg);
            Pair = new TPairSocket(this, Client, FSetup);
        } catch (const std::exception& E) {
            Client->abort();
            Client->deleteLater();
            HandleRelayException(E);
            continue;
        }
        FPairs.emplace_back(Pair);
        TBusyGuard Guard(Pair);
        if (Pair->FHandler) {
            TPairData* H = Pair->FHandler.get();
            Pair->OnClientData = [H](std::string& Text, bool& Forward) {
                H->ClientData(Text, Forward);
            };
        } else {
            Pair->OnClientData = FSetup.OnClientData;
        }
        Pair->CreateSlave();
        if (OnClientConnect) {
            try {
                OnClientConnect(this, Pair);
            } catch (const std::exception& E) {
                HandleRelayException(E);
            }
        }
    }
}

bool TPairSocket::LocalTlsOffered() const {
    const auto* S = qobject_cast<const QSslSocket*>(FClient);
    return S && S->mode() == QSslSocket::UnencryptedMode && ClientConnected();
}

void TPairSocket::StartLocalTls() {
    auto* S = qobject_cast<QSslSocket*>(FClient);
    if (!S || S->mode() != QSslSocket::UnencryptedMode) return;
    // The reply that allows TLS is queued in plain text before the handshake begins.
    S->startServerEncryption();
}

bool TPairData::LocalTlsOffered() const {
    return Pair && Pair->LocalTlsOffered();
}

void TPairData::StartLocalTls() {
    if (Pair) Pair->StartLocalTls();
}

void SayAndClose(TPairSocket* Pair, const std::string& Text) {
    if (!Pair || !Pair->ClientConnected()) return;
    if (!Text.empty()) Pair->SendToClient(Text);
    QThread::msleep(10);
    if (Pair->SlaveSocket() && Pair->SlaveSocket()->state() == QAbstractSocket::ConnectedState)
        Pair->CloseSlave();
    Pair->CloseClient();
}
