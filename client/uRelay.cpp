/*
 * Relays TCP connections. TBBSocket listens on a local port and, for each accepted client, builds
 * a TPairSocket that opens a slave socket to the remote host and passes bytes in both directions.
 * A pair may own a TPairData handler whose ClientData and ServerData hooks can rewrite or hold
 * back each block before it is forwarded, and which talks back through the pair. Reading on each
 * side is paced by the write backlog of the other side. A pair's deletion is put off through
 * TBusyGuard until none of its handlers is running. Exceptions from hooks go to a replaceable
 * handler, or else to the error log.
 */
#include "uRelay.h"

#include <QHostAddress>
#include <QHostInfo>
#include <QThread>

#include <algorithm>

#include "uErrorLog.h"
#include "uVxUtil.h"

namespace {

// Set by SetRelayExceptionHandler; while it is empty, HandleRelayException writes to the error
// log.
TExceptionHandler GExceptionHandler;

std::string Trimmed(const std::string& S) {
    const auto B = S.find_first_not_of(" \t");
    if (B == std::string::npos) return "";
    const auto E = S.find_last_not_of(" \t");
    return S.substr(B, E - B + 1);
}

// An empty bind address listens on loopback only. Text that IsNumberText accepts is used as a
// literal address with its spaces removed. Anything else is resolved by a blocking lookup and its
// first address is taken; a name with no address raises ESocketError, which leaves the TBBSocket
// constructor.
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
    // Only a connected socket can be backlogged; a null or unconnected one never holds reading
    // back.
    return Out && Out->state() == QAbstractSocket::ConnectedState &&
           Out->bytesToWrite() >= RelayBufferLimit;
}

} // namespace

void SetRelayExceptionHandler(TExceptionHandler Handler) {
    GExceptionHandler = std::move(Handler);
}

void HandleRelayException(const std::exception& E) {
    // An abort is the normal way out of a session, so it is neither reported nor logged.
    if (dynamic_cast<const EAbort*>(&E)) return;
    if (GExceptionHandler) {
        GExceptionHandler(E);
        return;
    }
    // Standard exceptions that are not Exception objects are logged under the name "Exception".
    const auto* Ex = dynamic_cast<const Exception*>(&E);
    WriteErrorLog(std::string(Ex ? Ex->ClassName() : "Exception") + ": " + E.what());
}

// A numeric server goes into RemoteAddress and a name into RemoteHost. The other field is cleared
// because CreateSlave and OpenSlave use RemoteAddress whenever it is non-empty.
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
    // Writes nothing to a null or unconnected socket, or for empty text. A failed write is dropped
    // without a log entry.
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
// The default hooks leave Text and Forward unchanged, so each block is passed on as it came.
void TPairData::ClientData(std::string&, bool&) {}
void TPairData::ServerData(std::string&, bool&) {}

// Does nothing once the pair has gone, because the pair's destructor clears Pair.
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

TSlaveSocket::TSlaveSocket(TPairSocket* Pair) : QTcpSocket(Pair), FPair(Pair) {
    // Capping the read buffer keeps unread provider bytes in the kernel, not in memory, while the
    // client side is backlogged.
    setReadBufferSize(RelayBufferLimit);
}

// ---------------------------------------------------------------------------------------------
// TPairSocket

// Marks a pair as in use by one of its handlers, so that a release asked for meanwhile waits.
class TBusyGuard {
public:
    // Enter in the constructor and Leave in the destructor, so every way out of a handler,
    // including an exception, lowers the count.
    explicit TBusyGuard(TPairSocket* P) : FPair(P) { FPair->Enter(); }
    ~TBusyGuard() { FPair->Leave(); }
    TBusyGuard(const TBusyGuard&) = delete;
    TBusyGuard& operator=(const TBusyGuard&) = delete;

private:
    TPairSocket* FPair;
};

// Takes over the accepted client socket by reparenting it. Callbacks are copied from the set-up
// record, and a handler's ServerData replaces the record's OnServerData. The client-side hook is
// set later, by TBBSocket::Accept.
TPairSocket::TPairSocket(TBBSocket* Listener, QTcpSocket* Client, const rSetup& Setup)
    : FSetup(Setup), FListener(Listener), FClient(Client) {
    FClient->setParent(this);
    FClient->setReadBufferSize(RelayBufferLimit);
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
    // When the client has drained its write buffer, provider bytes that were held back are read
    // again.
    connect(FClient, &QTcpSocket::bytesWritten, this, [this] {
        if (FSlave && FSlave->bytesAvailable() > 0 && !Backlogged(FClient)) SlaveRead();
    });
    connect(FClient, &QTcpSocket::disconnected, this, &TPairSocket::ClientDisconnect);
}

// The handler object can outlive the pair (its factory returns a shared pointer). Marking it
// closed and detaching it makes its later sends do nothing.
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

// The slave is a child of the pair and goes with it. With OpenAtOnce it connects now; otherwise it
// stays unconnected until OpenSlave is called.
void TPairSocket::CreateSlave() {
    FSlave = new TSlaveSocket(this);
    if (FSlave->state() == QAbstractSocket::ConnectedState) FSlave->abort();
    LogSlaveState();
    connect(FSlave, &QTcpSocket::readyRead, this, &TPairSocket::SlaveRead);
    connect(FSlave, &QTcpSocket::bytesWritten, this, [this] {
        // The slave has taken what it was sent, so client bytes that were held back flow again.
        if (FClient->bytesAvailable() > 0 && !Backlogged(FSlave)) ClientRead();
    });
    connect(FSlave, &QTcpSocket::connected, this, &TPairSocket::SlaveConnect);
    connect(FSlave, &QTcpSocket::disconnected, this, &TPairSocket::SlaveDisconnect);
    connect(FSlave, &QTcpSocket::errorOccurred, this,
            [this](QAbstractSocket::SocketError E) { SocketError(FSlave, E); });
    if (FSetup.OpenAtOnce) {
        if (!FSetup.RemoteAddress.empty())
            FSlave->connectToHost(QHostAddress(QString::fromStdString(FSetup.RemoteAddress)),
                                  quint16(FSetup.RemotePort));
        else
            FSlave->connectToHost(QString::fromStdString(FSetup.RemoteHost),
                                  quint16(FSetup.RemotePort));
    } else {
        FSlave->abort();
    }
    LogSlaveState();
    Log(FSlave->state() == QAbstractSocket::ConnectedState ? "Slave Socket Created: Open"
                                                           : "Slave Socket Created: Closed");
}

void TPairSocket::Enter() {
    ++FBusy;
}

// The last Leave after a Release queues the deletion. The queued call checks the count again,
// because a handler may have entered before it ran.
void TPairSocket::Leave() {
    if (--FBusy == 0 && FReleased)
        QMetaObject::invokeMethod(
            this,
            [this] {
                if (FBusy == 0) delete this;
            },
            Qt::QueuedConnection);
}

// Reads for as long as the pair is live, the client is connected, bytes are waiting and the slave
// is not backlogged. Anything left over is picked up by the slave's bytesWritten signal.
void TPairSocket::ClientRead() {
    // A nested read (a hook running an event loop) leaves the bytes for the outer loop, so
    // that blocks always go on in the order they came.
    if (FInClientRead) return;
    TBusyGuard Guard(this);
    FInClientRead = true;
    while (!FReleased && FClient->state() == QAbstractSocket::ConnectedState &&
           FClient->bytesAvailable() > 0 && !Backlogged(FSlave)) {
        const QByteArray Data = FClient->readAll();
        if (Data.isEmpty()) break;
        try {
            std::string Text = Data.toStdString();
            bool Forward = true;
            if (OnClientData) OnClientData(Text, Forward);
            // A block meant for a slave that is not connected yet is dropped, not queued.
            if (Forward && FSlave && FSlave->state() == QAbstractSocket::ConnectedState)
                SendAll(FSlave, Text);
        } catch (...) {
            // The block is lost; the connections stay.
        }
    }
    FInClientRead = false;
}

// Mirrors ClientRead for the provider-to-client direction, using OnServerData. An exception from
// the hook loses the block silently.
void TPairSocket::SlaveRead() {
    if (FInSlaveRead) return;
    TBusyGuard Guard(this);
    FInSlaveRead = true;
    while (!FReleased && FSlave && FSlave->state() == QAbstractSocket::ConnectedState &&
           FSlave->bytesAvailable() > 0 && !Backlogged(FClient)) {
        const QByteArray Data = FSlave->readAll();
        if (Data.isEmpty()) break;
        try {
            std::string Text = Data.toStdString();
            bool Forward = true;
            if (OnServerData) OnServerData(Text, Forward);
            if (Forward && ClientConnected()) SendAll(FClient, Text);
        } catch (...) {
        }
    }
    FInSlaveRead = false;
}

void TPairSocket::SlaveConnect() {
    TBusyGuard Guard(this);
    Log("HostConnect");
    // A greeting already in the socket's buffer goes on now; one still in the kernel comes
    // with the read event that follows at once.
    QThread::msleep(100);
    SlaveRead();
    // Skipped if a hook released the pair during the read above.
    if (OnConnected && !FReleased) {
        try {
            OnConnected();
        } catch (const std::exception& E) {
            HandleRelayException(E);
        }
    }
}

void TPairSocket::SlaveDisconnect() {
    TBusyGuard Guard(this);
    // After the late bytes are discarded, the client is closed gracefully; its disconnected signal
    // then runs ClientDisconnect, which releases the pair.
    if (FSlave) FSlave->readAll(); // late provider bytes are not delivered
    QThread::yieldCurrentThread();
    CloseClient();
}

void TPairSocket::ClientDisconnect() {
    TBusyGuard Guard(this);
    // The listener's hook sees the pair before Release tears it down.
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
    if (Error == QAbstractSocket::RemoteHostClosedError) return;
    TBusyGuard Guard(this);
    if (!OnError) return;
    // A failed lookup on the slave gives eeLookup, and a slave error before it is connected gives
    // eeConnect. Everything else, client-side errors included, is eeGeneral. A hook may change
    // Code through its reference, but the value is not read here afterwards.
    TErrorEvent Event = eeGeneral;
    if (Socket == FSlave && Error == QAbstractSocket::HostNotFoundError)
        Event = eeLookup;
    else if (Socket == FSlave && Socket->state() != QAbstractSocket::ConnectedState)
        Event = eeConnect;
    int Code = int(Error);
    try {
        OnError(this, Socket, Event, Code);
    } catch (const std::exception& E) {
        HandleRelayException(E);
    }
    // The error is thereby cleared: nothing is raised and the socket takes no further action.
}

// If the slave is missing or not connected, the text is logged as undeliverable and dropped, not
// queued.
void TPairSocket::SendToSlave(const std::string& Text) {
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
    if (ClientConnected()) SendAll(FClient, Text);
}

void TPairSocket::OpenSlave() {
    if (!FSlave) {
        Log("NO SLAVE TO START");
        return;
    }
    // Connects only from the unconnected state; while it is already connecting or connected, a
    // call only logs.
    if (FSlave->state() == QAbstractSocket::UnconnectedState) {
        if (!FSetup.RemoteAddress.empty())
            FSlave->connectToHost(QHostAddress(QString::fromStdString(FSetup.RemoteAddress)),
                                  quint16(FSetup.RemotePort));
        else
            FSlave->connectToHost(QString::fromStdString(FSetup.RemoteHost),
                                  quint16(FSetup.RemotePort));
    }
    LogSlaveState();
}

void TPairSocket::CloseSlave() {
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
    if (FClient && FClient->state() != QAbstractSocket::UnconnectedState)
        FClient->disconnectFromHost();
}

// A second call does nothing. Signals are cut first, so the aborts below cannot re-enter the
// pair's handlers. Deletion is queued now if no handler is running; otherwise the last guard's
// Leave queues it.
void TPairSocket::Release() {
    if (FReleased) return;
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

TBBSocket::TBBSocket(const rSetup& Setup, QObject* Parent)
    : QObject(Parent), FSetup(Setup), FServer(new QTcpServer(this)) {
    connect(FServer, &QTcpServer::newConnection, this, &TBBSocket::Accept);
    const QHostAddress Address = BindAddressOf(FSetup.BindAddress);
    // A failed listen raises ESocketError with the port and the socket's message; the caller gets
    // no listener.
    if (!FServer->listen(Address, quint16(FSetup.LocalPort)))
        throw ESocketError("Socket error on port " + std::to_string(FSetup.LocalPort) + ": " +
                           FServer->errorString().toStdString());
}

// Works on a copy with FListener cleared, so Release does not call back into PairGone. A pair
// still inside a handler is left to its last Leave, which deletes it through a queued call.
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

// Also drops entries whose pair has already been destroyed (the QPointer is null).
void TBBSocket::PairGone(TPairSocket* Pair) {
    FPairs.erase(std::remove_if(FPairs.begin(), FPairs.end(),
                                [Pair](const QPointer<TPairSocket>& P) { return !P || P == Pair; }),
                 FPairs.end());
}

// Drains every pending connection. OnAccept runs before the pair exists, so it can set up shared
// state first. If it or the pair's constructor throws, that client is aborted and deleted and the
// loop goes on with the next one.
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
        // Keeps the pair from being deleted while the slave is created and OnClientConnect runs,
        // even if a hook releases it meanwhile.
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

// Does nothing when the client is not connected. Otherwise it sends the last text, waits 10 ms,
// closes a connected slave and then closes the client gracefully, so pending writes still go out.
void SayAndClose(TPairSocket* Pair, const std::string& Text) {
    if (!Pair || !Pair->ClientConnected()) return;
    if (!Text.empty()) Pair->SendToClient(Text);
    QThread::msleep(10);
    if (Pair->SlaveSocket() && Pair->SlaveSocket()->state() == QAbstractSocket::ConnectedState)
        Pair->CloseSlave();
    Pair->CloseClient();
}
