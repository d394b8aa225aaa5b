// The socket pair relay under both mail paths: a listener per account and protocol, and for
// each connection of the e-mail program a pair that joins it to a fresh connection to the
// provider's server. Each block one side sends goes through a hook (which may change or
// swallow it) and then to the other side. The relay knows nothing of SMTP or POP3.
//
// Everything runs on the main thread on Qt's asynchronous sockets. Hooks run synchronously
// inside the socket event and may run nested event loops (dialogs, waits); a pair or a
// listener is therefore never destroyed while one of its handlers is on the stack, only
// afterwards (deferred release).
#pragma once

#include <QObject>
#include <QPointer>
#include <QSslConfiguration>
#include <QSslSocket>
#include <QTcpServer>
#include <QTcpSocket>

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/uErrors.h"
#include "platform/uTlsSecurity.h"

class QSocketNotifier;
class TBBSocket;
class TPairSocket;
class TPairData;

// What a socket was doing when an error came up.
enum TErrorEvent { eeGeneral, eeSend, eeReceive, eeConnect, eeDisconnect, eeAccept, eeLookup };

// Raised when a listening port cannot be opened.
class ESocketError : public Exception {
public:
    using Exception::Exception;
    const char* ClassName() const override { return "ESocketError"; }
};

using TDataHook = std::function<void(std::string& Text, bool& Forward)>;
using TLogHook = std::function<void(const std::string& Text)>;
using TNotifyHook = std::function<void()>;
using TPairHook = std::function<void(TPairSocket* Pair)>;
// Sender is the pair; ErrorCode is the socket error (QAbstractSocket::SocketError). Setting
// it to 0 clears it; the relay clears it after the hook in any case.
using TSocketErrorHook = std::function<void(TPairSocket* Sender, QAbstractSocket* Socket,
                                            TErrorEvent ErrorEvent, int& ErrorCode)>;
using TAcceptHook = std::function<void(void* HandlerArg)>;
// Makes the handler object of one pair from the handler argument (a "class reference").
using THandlerClass = std::function<std::shared_ptr<TPairData>(void* HandlerArg)>;
// The listener's own connect and disconnect hooks.
using TClientSocketHook = std::function<void(TBBSocket* Listener, TPairSocket* Pair)>;

// The dialogue spoken on the provider side, for what little of it the relay must speak itself
// when it secures the connection: STARTTLS, and the refusal the e-mail program gets when TLS
// fails.
enum TTlsDialogue { tdPop3, tdSmtp };

// The set-up record of one listener, copied by value into the listener and every pair.
struct rSetup {
    int LocalPort = 0;
    // Empty means the loopback address: the e-mail program runs on this machine, and the
    // relay must not be an open mail relay for the network. "0.0.0.0" listens everywhere.
    std::string BindAddress;
    bool OpenAtOnce = false;
    std::string RemoteHost;    // provider's server as a name (empty when given as an address)
    std::string RemoteAddress; // provider's server as a dotted address (empty when a name)
    int RemotePort = 0;
    bool UseHandler = false;
    TDataHook OnServerData; // each block from the provider
    TDataHook OnClientData; // each block from the e-mail program
    TLogHook OnLog;
    TNotifyHook OnConnected;
    TPairHook OnPairCreated;
    TSocketErrorHook OnError;
    void* HandlerArg = nullptr; // the client passes the account
    TAcceptHook OnAccept;
    THandlerClass HandlerClass;
    // How the provider is reached. With TLS (implicit or by STARTTLS) nothing of the provider
    // reaches the e-mail program before the connection is encrypted and verified.
    TSecurity Security = secNone;
    TTlsDialogue Dialogue = tdPop3;
    // The text of a failed TLS connection, after the e-mail program's connection was refused
    // with it (the client shows it in the tray and writes it to the error log).
    TLogHook OnTlsError;
    // TLS toward the e-mail program with the client's own certificate (PEM files); empty:
    // none, and STARTTLS/STLS are refused. LocalImplicitTls: TLS from the first byte.
    std::string LocalCertFile, LocalKeyFile;
    bool LocalImplicitTls = false;
    // A client that runs for months must renew its certificate before it ends: at a new
    // connection, once LocalTlsCheckSeconds have passed since the last look, RenewLocalTls
    // runs (it makes the files anew when they end soon), and the listener takes up files
    // that changed; the old certificate serves on when the new ones cannot be read.
    std::function<void()> RenewLocalTls;
    int LocalTlsCheckSeconds = 3600;
    // The longest the provider's server may take to accept the connection (and, with TLS,
    // to secure it) before the e-mail program is told it cannot be reached: far less than
    // the mail programs' own time-outs (Thunderbird waits 100 s), so that they show the
    // reason rather than a time-out of their own.
    int ConnectSeconds = 30;
};

// The trust settings of every provider connection: the system's store, plus the extra CA
// file when one is set (CORVESSA_CA_FILE).
QSslConfiguration RelayTlsConfiguration();

// Takes the capability that offers STARTTLS out of the replies the e-mail program sees (the
// "STLS" line of a POP3 CAPA reply, the "STARTTLS" line of an SMTP EHLO reply): the client
// already speaks TLS to the provider, and the e-mail program's leg is plain loopback.
class TCapabilityFilter {
public:
    explicit TCapabilityFilter(TTlsDialogue Dialogue) : FDialogue(Dialogue) {}
    // Each block the e-mail program sends: a CAPA (EHLO) command arms the filter for its reply.
    // Only the first word of each line is looked at, so a bulk upload costs one scan.
    void ClientData(std::string_view Text);
    // Each block of the provider: lines of an armed reply are checked whole, so an unfinished
    // line (and, for SMTP, the line before it) waits for the next block.
    void ServerData(std::string& Text);
    bool Armed() const { return FArmed; }

private:
    void Line(const std::string& Line, std::string& Out);
    TTlsDialogue FDialogue;
    bool FArmed = false;
    bool FInList = false;     // POP3: past the status line of the CAPA reply
    std::string FPartial;     // an unfinished line of the armed reply
    std::string FHeld;        // SMTP: a line held until it is known whether it ends the reply
    std::string FClientStart; // the first bytes of the e-mail program's unfinished line
};

// Stores a provider server given in the account: a dotted address (IsNumberText) goes to
// the remote address, any other text to the remote host.
void SplitProviderServer(const std::string& Server, rSetup& Setup);

// The most data one connection reads ahead, and the write backlog at which the relay stops
// reading the other side: a peer that floods us is read no faster than its counterpart takes
// the data, so memory stays bounded however much either side sends.
constexpr qint64 RelayBufferLimit = 1024 * 1024;
// The most one read takes from a connection. A megabyte a block had the allocator map (or
// trim and fault in again) fresh memory for every block, which halved the throughput of a
// pair with a hook; much smaller blocks cost more rounds of the event loop and more wake-ups
// of the peers. A quarter of a megabyte measured best.
constexpr qint64 RelayReadBlock = 256 * 1024;

// Sends the whole text on a connection (queued in the socket and sent as the peer takes it).
// Nothing happens when the connection is not connected; the rest is dropped when it ends.
void SendAll(QAbstractSocket* Connection, const std::string& Text);

// Base class of per-pair handler objects. The relay holds it by shared pointer and drops its
// reference when the pair is released; a handler that must outlive its pair (to finish its
// own work) keeps another reference and ends itself.
class TPairData {
public:
    explicit TPairData(void* HandlerArg);
    virtual ~TPairData();
    TPairData(const TPairData&) = delete;
    TPairData& operator=(const TPairData&) = delete;

    virtual void ClientData(std::string& Text, bool& Forward);
    virtual void ServerData(std::string& Text, bool& Forward);
    // The provider closed its connection; the e-mail program's connection closes next.
    virtual void ServerClosed();
    // The provider's server could not be reached (Reason: where, and why); the relay then
    // tells the e-mail program in its own protocol and closes its connection.
    virtual void ProviderUnreachable(const std::string& Reason);

    // Virtual so that a session can be driven without sockets, its output collected.
    virtual void SendToServer(const std::string& Text);
    virtual void SendToClient(const std::string& Text);
    virtual bool ClientConnected() const;
    // The e-mail program may ask for TLS on this connection (local TLS is set up and the
    // connection is not encrypted yet).
    bool LocalTlsOffered() const;
    // Starts the TLS handshake toward the e-mail program, after everything sent so far.
    void StartLocalTls();

    QPointer<TPairSocket> Pair; // cleared when the pair is released
    bool Closed = false;        // set when the pair is released
};

// The provider connection of one pair: plain or TLS.
class TSlaveSocket : public QSslSocket {
    Q_OBJECT
public:
    explicit TSlaveSocket(TPairSocket* Pair);
    TPairSocket* Pair() const { return FPair; }

private:
    TPairSocket* FPair;
};

// One accepted connection of the e-mail program, joined to its provider connection.
class TPairSocket : public QObject {
    Q_OBJECT
public:
    TPairSocket(TBBSocket* Listener, QTcpSocket* Client, const rSetup& Setup);
    ~TPairSocket() override;

    // Sends to the provider on behalf of a handler (logs why text is dropped).
    void SendToSlave(const std::string& Text);
    void SendToClient(const std::string& Text);
    void OpenSlave();
    void CloseSlave();
    bool SlaveConnected(); // logs when there is no provider connection
    bool ClientConnected() const;
    void CloseClient();
    bool LocalTlsOffered() const;
    void StartLocalTls();

    QTcpSocket* ClientSocket() const { return FClient; }
    TSlaveSocket* SlaveSocket() const { return FSlave; }
    TPairData* Handler() const { return FHandler.get(); }
    const rSetup& Setup() const { return FSetup; }
    TBBSocket* Listener() const { return FListener; }
    bool Closing() const { return FClosing; }
    // The pair moves its bytes with splice(2) (no hooks, no TLS, provider connected).
    bool Spliced() const { return FSpliced; }

    void Log(const std::string& Text);

    // Releases the pair once no handler of it is running any more.
    void Release();

    TDataHook OnClientData;
    TDataHook OnServerData;
    TLogHook OnLog;
    TNotifyHook OnConnected;
    TSocketErrorHook OnError;
    TPairHook OnPairCreated;

private:
    friend class TBBSocket;
    friend class TBusyGuard;
    // Where TLS to the provider stands: off (plain), the TCP connection pending, the STARTTLS
    // dialogue (greeting, EHLO, the request), the handshake, ready, or failed.
    enum TTlsStep { tsOff, tsTcp, tsGreeting, tsEhlo, tsAsked, tsHandshake, tsReady, tsFailed };
    bool TlsPending() const { return FTls != tsOff && FTls != tsReady; }
    void CreateSlave();
    void ConnectSlave();
    void LogSlaveState();
    void ClientRead();
    void SlaveRead();
    bool PassThrough(QAbstractSocket* From, QAbstractSocket* To);
    void ServerBlock(std::string& Text, const QByteArray* Read = nullptr);
    void SendBlock(QAbstractSocket* To, const QByteArray& Read, const std::string& Text);
    void SlaveConnect();
    void SlaveReady(bool WaitForGreeting);
    void SlaveEncrypted();
    void StartTlsDialogue();
    void TlsFail(const std::string& Reason);
    // The provider's server cannot be reached: the handler hears it, the e-mail program is
    // told why in its protocol, and its connection closes.
    void ProviderUnreachable(const std::string& Reason);
    void ConnectTimedOut();
    bool FUnreachable = false;
    void SlaveDisconnect();
    void ClientDisconnect();
    void SocketError(QAbstractSocket* Socket, QAbstractSocket::SocketError Error);
    void Enter();
    void Leave();

    // A pair without hooks and without TLS on either side moves the bytes itself once the
    // provider is connected: from socket to socket through a pipe with splice(2), so they
    // never reach this process's memory. Qt's sockets stay for the pair's state and logs,
    // their descriptors pointing at a placeholder that never becomes readable.
    struct TSpliceLeg {
        int From = -1, To = -1; // the connections' own descriptors
        int Pipe[2] = {-1, -1}; // read end, write end
        size_t InPipe = 0;      // bytes taken from From, not yet given to To
        bool Ended = false;     // From has closed (or failed)
        QSocketNotifier* Readable = nullptr;
        QSocketNotifier* Writable = nullptr;
    };
    bool SpliceWanted() const;
    void StartSplice();
    void PumpSplice();
    bool MoveLeg(TSpliceLeg& Leg); // false when the leg's source ended or failed
    void EndSplice();
    bool FSpliced = false;
    int FClientFd = -1, FSlaveFd = -1;
    int FDummyPeer = -1;   // the silent end of the placeholder Qt's sockets hold
    TSpliceLeg FUp, FDown; // e-mail program -> provider, provider -> e-mail program

    rSetup FSetup;
    TBBSocket* FListener;
    QTcpSocket* FClient;
    TSlaveSocket* FSlave = nullptr;
    std::shared_ptr<TPairData> FHandler;
    bool FClosing = false;
    bool FReleased = false;
    bool FInClientRead = false;
    bool FInSlaveRead = false;
    int FBusy = 0;
    TTlsStep FTls = tsOff;
    std::string FTlsReply;  // the provider's plain reply being read during STARTTLS
    std::string FGreeting;  // its greeting, passed on once TLS stands
    std::string FTlsErrors; // why the certificate was refused
    std::unique_ptr<TCapabilityFilter> FFilter;
    // The block a hook is shown, one per direction: kept between blocks so that its memory
    // is reused rather than allocated anew for each.
    std::string FClientBlock, FServerBlock;
};

// A listening socket of one account and protocol; owns the pairs of its connections.
class TBBSocket : public QObject {
    Q_OBJECT
public:
    // Starts listening; ESocketError when the port cannot be opened.
    explicit TBBSocket(const rSetup& Setup, QObject* Parent = nullptr);
    ~TBBSocket() override;

    rSetup& Setup() { return FSetup; }
    quint16 ServerPort() const { return FServer->serverPort(); }
    QHostAddress ServerAddress() const { return FServer->serverAddress(); }
    std::vector<TPairSocket*> Pairs() const;

    TClientSocketHook OnClientConnect;    // after a pair was set up for a new connection
    TClientSocketHook OnClientDisconnect; // the e-mail program closed its connection

private:
    friend class TPairSocket;
    void Accept();
    void PairGone(TPairSocket* Pair);

    rSetup FSetup;
    QTcpServer* FServer;
    std::vector<QPointer<TPairSocket>> FPairs;
};

// Refuses a session: says Text (if any) to the e-mail program, closes both connections.
void SayAndClose(TPairSocket* Pair, const std::string& Text);

// Errors that reach the top of a socket event go here (the client installs its
// application-wide handler); silent aborts never do.
using TExceptionHandler = std::function<void(const std::exception& E)>;
void SetRelayExceptionHandler(TExceptionHandler Handler);
void HandleRelayException(const std::exception& E);
