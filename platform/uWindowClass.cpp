#include "platform/uWindowClass.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <QLocalServer>
#include <QLocalSocket>
#include <QPointer>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "platform/uNamedEvent.h"

namespace {

constexpr int AnswerTimeoutMs = 1000;
constexpr qint64 MaxCommandLine = 64;

// Connects to the class's socket without ever blocking past the time-out; -1 when no live
// program listens there (no socket, or one left behind by a program that died). Plain POSIX
// so that it works from any thread and in programs without an event loop.
int ConnectToClass(const std::string& ClassName) {
    std::string Path;
    try {
        Path = WindowClassSocketName(ClassName);
    } catch (const std::exception&) {
        return -1;
    }
    sockaddr_un Addr{};
    Addr.sun_family = AF_UNIX;
    if (Path.size() >= sizeof Addr.sun_path) return -1;
    std::memcpy(Addr.sun_path, Path.c_str(), Path.size() + 1);
    const int Fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (Fd < 0) return -1;
    using namespace std::chrono;
    const auto Deadline = steady_clock::now() + milliseconds(AnswerTimeoutMs);
    for (;;) {
        if (::connect(Fd, reinterpret_cast<sockaddr*>(&Addr), sizeof Addr) == 0) return Fd;
        // A full backlog means a live but busy listener: try again for a while.
        if ((errno == EAGAIN || errno == EINTR) && steady_clock::now() < Deadline) {
            std::this_thread::sleep_for(milliseconds(10));
            continue;
        }
        ::close(Fd);
        return -1;
    }
}

// One command line, like a posted window message: delivered once it is in the program's
// socket, even when that program is busy and acts on it later. The "OK" line is awaited for
// a while so that the command is read before we hang up.
bool PostCommand(const std::string& ClassName, const std::string& Command) {
    const int Fd = ConnectToClass(ClassName);
    if (Fd < 0) return false;
    const std::string Line = Command + "\n";
    const bool Sent =
        ::send(Fd, Line.data(), Line.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(Line.size());
    if (Sent) {
        using namespace std::chrono;
        const auto Deadline = steady_clock::now() + milliseconds(AnswerTimeoutMs);
        std::string Answer;
        while (Answer.find('\n') == std::string::npos) {
            const auto Left = duration_cast<milliseconds>(Deadline - steady_clock::now());
            if (Left.count() <= 0) break;
            pollfd P{Fd, POLLIN, 0};
            const int R = ::poll(&P, 1, static_cast<int>(Left.count()));
            if (R < 0 && errno == EINTR) continue;
            if (R <= 0) break;
            char Buffer[64];
            const ssize_t N = ::recv(Fd, Buffer, sizeof Buffer, 0);
            if (N < 0 && (errno == EAGAIN || errno == EINTR)) continue;
            if (N <= 0) break;
            Answer.append(Buffer, static_cast<size_t>(N));
        }
    }
    ::close(Fd);
    return Sent;
}

} // namespace

std::string WindowClassSocketName(const std::string& ClassName) {
    // The run folder is private to the user and named after the program folder, so only
    // our own programs of the same installation can find or command this class.
    return RunFolder() + "/" + ClassName + ".sock";
}

// Like finding a top-level window: a program that is busy right now still exists.
bool FindWindowClass(const std::string& ClassName) {
    const int Fd = ConnectToClass(ClassName);
    if (Fd < 0) return false;
    ::close(Fd);
    return true;
}
bool PostQuitToClass(const std::string& ClassName) {
    return PostCommand(ClassName, "QUIT");
}
bool PostCloseToClass(const std::string& ClassName) {
    return PostCommand(ClassName, "CLOSE");
}

TWindowClassServer::TWindowClassServer(std::string ClassName, QObject* Parent)
    : QObject(Parent), FClassName(std::move(ClassName)) {}

TWindowClassServer::~TWindowClassServer() {
    if (FServer) FServer->close(); // removes the socket file
}

bool TWindowClassServer::Listen() {
    if (FServer && FServer->isListening()) return true;
    const QString Name = QString::fromStdString(WindowClassSocketName(FClassName));
    FServer = std::make_unique<QLocalServer>();
    if (!FServer->listen(Name)) {
        // A socket that takes no connection is left over from a program that died; one
        // that does belongs to a live program of this class.
        if (FindWindowClass(FClassName)) {
            FServer.reset();
            return false;
        }
        QLocalServer::removeServer(Name);
        if (!FServer->listen(Name)) {
            FServer.reset();
            return false;
        }
    }
    QObject::connect(FServer.get(), &QLocalServer::newConnection, this, [this] {
        while (QLocalSocket* Peer = FServer->nextPendingConnection()) {
            QObject::connect(Peer, &QLocalSocket::disconnected, Peer, &QObject::deleteLater);
            QObject::connect(Peer, &QLocalSocket::readyRead, this, [this, Peer] {
                while (Peer->canReadLine()) {
                    const QByteArray Line = Peer->readLine(MaxCommandLine).trimmed();
                    std::function<void()> TWindowClassServer::*Handler = nullptr;
                    if (Line == "QUIT")
                        Handler = &TWindowClassServer::OnQuit;
                    else if (Line == "CLOSE")
                        Handler = &TWindowClassServer::OnClose;
                    else if (Line != "PING") {
                        Peer->write("ERR\n");
                        continue;
                    }
                    Peer->write("OK\n");
                    Peer->flush();
                    if (Handler) {
                        // Acted on from the event loop, like a posted window message, so
                        // the sender has its answer before the program starts to end.
                        QPointer<TWindowClassServer> Self(this);
                        QMetaObject::invokeMethod(
                            this,
                            [Self, Handler] {
                                if (Self && (Self->*Handler)) (Self->*Handler)();
                            },
                            Qt::QueuedConnection);
                    }
                }
                // A peer that sends an endless line is cut off.
                if (Peer->bytesAvailable() > MaxCommandLine) Peer->abort();
            });
        }
    });
    return true;
}
