// A host for POP3 sessions under test, a relay in front of a scripted provider, and an
// e-mail program on a plain socket, all on the test's event loop.
#pragma once

#include <QCoreApplication>
#include <QSslSocket>
#include <QTcpSocket>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ScriptedPop3.h"
#include "common/uVxUtil.h"
#include "mail/uAccounts.h"
#include "mail/uPopData3.h"
#include "mail/uRelay.h"

class TTestPopHost : public TPopHost {
public:
    int Mode = 0;
    int Response = 0;
    bool PreviewAvailable = false;
    bool PreviewReady = false;
    std::vector<std::string> Tray; // "working", "normal", "mail", or the text shown
    std::vector<std::string> Diag;
    std::vector<std::string> Errors;
    std::atomic<int> State{0};
    std::string Captured;
    std::string Selected = "Test"; // empty: no selection
    int Released = 0;
    int PreviewOpened = 0;
    TAccount* Account = nullptr; // the rig's
    int TimeLimit = 60;          // seconds a check may take

    int FilterMode() override { return Mode; }
    int ResponseChoice() override { return Response; }
    int HoldDays() override { return 3; }
    int CheckTimeLimit() override { return TimeLimit; }
    bool IsPreviewAvailable() override { return PreviewAvailable; }
    bool IsPreviewReady() override { return PreviewReady; }
    void ShowWorking() override { Tray.push_back("working"); }
    void ShowText(const std::string& Text) override { Tray.push_back(Text); }
    void ShowNormal() override { Tray.push_back("normal"); }
    void ShowMailWaiting() override { Tray.push_back("mail"); }
    std::atomic<int>& PreviewState() override { return State; }
    void SetCapturedLogin(const std::string& Login) override { Captured = Login; }
    bool LogSelection(std::string& Name) override {
        Name = Selected;
        return !Selected.empty();
    }
    void ShowDiagnostic(const std::string& Text) override { Diag.push_back(Text); }
    void PostRelease(TAccountSession* Session) override {
        ++Released;
        // As the client's release does: the account lets go of the session, then it goes.
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [this, Session] {
                if (Account) Account->DetachPopSession(Session);
                delete Session;
            },
            Qt::QueuedConnection);
    }
    std::vector<int> GetSerials() override { return {1}; }
    void ReportError(const std::exception& E) override { Errors.push_back(E.what()); }
    void OpenPreviewWindow(TPopData&) override { ++PreviewOpened; }

    bool DiagHas(const std::string& Line) const {
        for (const auto& D : Diag)
            if (D == Line) return true;
        return false;
    }
    bool TrayHas(const std::string& Text) const {
        for (const auto& T : Tray)
            if (T == Text) return true;
        return false;
    }
};

// Lets events run until Done holds or about Seconds pass.
template <class F> bool PumpUntil(F Done, int Seconds = 20) {
    const auto Deadline = std::chrono::steady_clock::now() + std::chrono::seconds(Seconds);
    while (!Done()) {
        if (std::chrono::steady_clock::now() >= Deadline) return false;
        QCoreApplication::processEvents();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// The e-mail program's side: sends commands and reads what comes back (a TLS socket that
// starts plain, so a test can turn the connection to TLS after STLS).
class TMailProgram {
public:
    explicit TMailProgram(quint16 Port) {
        Socket.connectToHost(QHostAddress::LocalHost, Port);
        PumpUntil([&] { return Socket.state() == QAbstractSocket::ConnectedState; });
    }
    void Send(const std::string& Text) {
        Socket.write(Text.data(), qint64(Text.size()));
        Socket.flush();
    }
    // Collects input until it ends with End (or the connection closes, or time runs out).
    std::string ReadUntil(const std::string& End, int Seconds = 20) {
        PumpUntil(
            [&] {
                Buffer += Socket.readAll().toStdString();
                return (Buffer.size() >= End.size() &&
                        Buffer.compare(Buffer.size() - End.size(), End.size(), End) == 0) ||
                       Socket.state() != QAbstractSocket::ConnectedState;
            },
            Seconds);
        Buffer += Socket.readAll().toStdString();
        std::string R;
        R.swap(Buffer);
        return R;
    }
    std::string Command(const std::string& Cmd, int Seconds = 20) {
        Send(Cmd + "\r\n");
        return ReadUntil("\r\n", Seconds);
    }
    std::string Listing(const std::string& Cmd) {
        Send(Cmd + "\r\n");
        return ReadUntil("\r\n.\r\n");
    }
    bool Closed() {
        return PumpUntil([&] { return Socket.state() == QAbstractSocket::UnconnectedState; });
    }
    QSslSocket Socket;
    std::string Buffer;
};

// An account whose POP3 listener relays to the scripted provider with sessions of class T
// (or to another provider's port, such as a proxy in front of one, when RemotePort is given).
// LocalCert and LocalKey give the listener the account's local TLS.
template <class T = TPopData> class TPopRig {
public:
    explicit TPopRig(TTestPopHost& Host, quint16 RemotePort = 0, const std::string& LocalCert = "",
                     const std::string& LocalKey = "")
        : FHost(Host) {
        SetMessagePump([] { QCoreApplication::processEvents(); });
        Host.Account = &Account;
        Account.Name = "Test";
        Account.Serial = 1;
        rSetup Setup;
        Setup.LocalPort = 0;
        Setup.RemoteAddress = "127.0.0.1";
        Setup.RemotePort = RemotePort ? RemotePort : Provider.Port();
        Setup.OpenAtOnce = true;
        Setup.LocalCertFile = LocalCert;
        Setup.LocalKeyFile = LocalKey;
        Setup.UseHandler = true;
        Setup.HandlerArg = &Account;
        TTestPopHost* H = &Host;
        Setup.HandlerClass = [H](void* Arg) -> std::shared_ptr<TPairData> {
            return TPopData::Create<T>(Arg, *H);
        };
        Listener = std::make_unique<TBBSocket>(Setup);
    }
    ~TPopRig() {
        Listener.reset();
        for (int I = 0; I < 3; ++I) // queued releases first
            QCoreApplication::processEvents();
        Account.CloseAll();
        FHost.Account = nullptr;
    }
    T* Session() const {
        auto* L = dynamic_cast<TPopSessionLink*>(Account.PopSession());
        return L ? dynamic_cast<T*>(L->Session.get()) : nullptr;
    }
    // Connects, reads the greeting, logs in.
    std::unique_ptr<TMailProgram> Connect(bool LogIn = true) {
        auto M = std::make_unique<TMailProgram>(Listener->ServerPort());
        Greeting = M->ReadUntil("\r\n");
        if (LogIn) {
            M->Command("USER bob");
            M->Command("PASS x");
        }
        return M;
    }

    TScriptedPop3 Provider;
    TAccount Account;
    std::unique_ptr<TBBSocket> Listener;
    std::string Greeting;

private:
    TTestPopHost& FHost;
};
