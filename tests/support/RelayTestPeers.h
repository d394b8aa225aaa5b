// Peers for the relay tests, all on loopback in the test's own thread and event loop: a
// scripted server standing for the provider, a line-oriented client standing for the e-mail
// program, and waits that keep the event loop running.
#pragma once

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QHostAddress>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

// One application object for the whole test program.
inline void EnsureApp() {
    static int Argc = 1;
    static char Name[] = "relay_test";
    static char* Argv[] = {Name, nullptr};
    if (!QCoreApplication::instance()) new QCoreApplication(Argc, Argv);
}

// First member of a fixture, so that sockets made by later members find the application.
struct TAppHolder {
    TAppHolder() { EnsureApp(); }
};

// A loopback port that refuses connections: one that was free a moment ago.
inline quint16 RefusingPort() {
    QTcpServer Tmp;
    Tmp.listen(QHostAddress::LocalHost, 0);
    return Tmp.serverPort();
}

// A loopback port that never accepts: its queue of connections is full (one connection
// waits in it, never taken), so a new connection to it stays unanswered.
class TSilentPort {
public:
    TSilentPort() {
        sockaddr_in A{};
        A.sin_family = AF_INET;
        A.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t Len = sizeof A;
        FListen = ::socket(AF_INET, SOCK_STREAM, 0);
        if (::bind(FListen, reinterpret_cast<sockaddr*>(&A), sizeof A) != 0 ||
            ::listen(FListen, 0) != 0 ||
            ::getsockname(FListen, reinterpret_cast<sockaddr*>(&A), &Len) != 0)
            return;
        FPort = ntohs(A.sin_port);
        // The one connection the queue holds: made at once by the kernel, never accepted.
        FFiller = ::socket(AF_INET, SOCK_STREAM, 0);
        if (::connect(FFiller, reinterpret_cast<sockaddr*>(&A), sizeof A) != 0) FPort = 0;
    }
    ~TSilentPort() {
        for (int Fd : {FFiller, FListen})
            if (Fd >= 0) ::close(Fd);
    }
    TSilentPort(const TSilentPort&) = delete;
    TSilentPort& operator=(const TSilentPort&) = delete;
    quint16 Port() const { return FPort; } // 0 when it could not be made

private:
    int FListen = -1, FFiller = -1;
    quint16 FPort = 0;
};

// Runs the event loop (and deferred releases) until Cond holds or TimeOutMs passed.
inline bool WaitFor(const std::function<bool()>& Cond, int TimeOutMs = 15000) {
    QElapsedTimer T;
    T.start();
    while (!Cond()) {
        if (T.elapsed() > TimeOutMs) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QThread::msleep(1);
    }
    return true;
}

// Lets the loop run for a while (for "nothing happens" checks).
inline void Settle(int Ms) {
    WaitFor([] { return false; }, Ms);
}

// A provider: accepts connections, keeps what each sends, answers through a script.
class TScriptedServer {
public:
    struct TConn {
        QPointer<QTcpSocket> Socket;
        std::string Received;
        bool Closed = false;
    };
    // Called with the connection after each read; may write to it.
    std::function<void(TConn&)> OnData;
    std::string Greeting; // sent at once on each new connection
    int ReadChunk = 0;    // >0: read at most this much per event (a slow reader)
    bool Paused = false;  // takes nothing in until Resume (with ReadChunk: the kernel holds it)

    TScriptedServer() {
        Server.listen(QHostAddress::LocalHost, 0);
        QObject::connect(&Server, &QTcpServer::newConnection, [this] { Accept(); });
    }
    // The sockets' signals must not reach connections that are already gone.
    ~TScriptedServer() {
        for (auto& C : Conns)
            if (C->Socket) C->Socket->disconnect();
    }
    quint16 Port() const { return Server.serverPort(); }
    TConn& Conn(size_t I) { return *Conns.at(I); }
    void Resume(TConn& C) {
        Paused = false;
        while (C.Socket && C.Socket->bytesAvailable() > 0)
            Read(C);
    }
    size_t Count() const { return Conns.size(); }

    QTcpServer Server;
    std::vector<std::unique_ptr<TConn>> Conns;

private:
    void Accept() {
        while (QTcpSocket* S = Server.nextPendingConnection()) {
            Conns.push_back(std::make_unique<TConn>());
            TConn* C = Conns.back().get();
            C->Socket = S;
            if (ReadChunk > 0) S->setReadBufferSize(ReadChunk);
            QObject::connect(S, &QTcpSocket::readyRead, [this, C] { Read(*C); });
            QObject::connect(S, &QTcpSocket::disconnected, [C] { C->Closed = true; });
            if (!Greeting.empty()) S->write(Greeting.data(), qint64(Greeting.size()));
        }
    }
    void Read(TConn& C) {
        if (!C.Socket || Paused) return;
        const QByteArray D = ReadChunk > 0 ? C.Socket->read(ReadChunk) : C.Socket->readAll();
        C.Received += D.toStdString();
        if (OnData) OnData(C);
    }
};

// The e-mail program's side: a socket that collects everything it receives.
class TTestClient {
public:
    QTcpSocket Socket;
    std::string Received;
    bool Closed = false;

    explicit TTestClient(quint16 Port) {
        QObject::connect(&Socket, &QTcpSocket::readyRead,
                         [this] { Received += Socket.readAll().toStdString(); });
        QObject::connect(&Socket, &QTcpSocket::disconnected, [this] { Closed = true; });
        Socket.connectToHost(QHostAddress::LocalHost, Port);
    }
    ~TTestClient() { Socket.disconnect(); }
    bool WaitConnected() {
        return ::WaitFor([this] { return Socket.state() == QAbstractSocket::ConnectedState; });
    }
    void Send(const std::string& Text) {
        Socket.write(Text.data(), qint64(Text.size()));
        Socket.flush();
    }
    // Waits until the received text holds Part.
    bool WaitFor(const std::string& Part, int TimeOutMs = 15000) {
        return ::WaitFor([&] { return Received.find(Part) != std::string::npos; }, TimeOutMs);
    }
};
