// CorvessaClient as a process follows changes of its files while it serves: accounts added,
// changed and removed in FNAccounts.Ini get their listeners opened, reopened and closed
// without touching a session in progress on another account; service ports written by
// Configure's port test are taken in and never overwritten at exit.
#include <gtest/gtest.h>

#include <signal.h>
#include <stdio.h>

#include <QCoreApplication>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTcpServer>
#include <QTcpSocket>
#include <list>

#include "ClientCoreTestHome.h"
#include "platform/uIniFile.h"
#include "platform/uWindowClass.h"

namespace {

void EnsureApp() {
    static int Argc = 1;
    static char Name[] = "client_core_live";
    static char* Argv[] = {Name, nullptr};
    if (!QCoreApplication::instance()) new QCoreApplication(Argc, Argv);
}

// The provider's POP3 server: greets, and answers each line with "+OK " and the line.
class TEchoProvider {
public:
    TEchoProvider() {
        Server.listen(QHostAddress::LocalHost, 0);
        QObject::connect(&Server, &QTcpServer::newConnection, [this] {
            while (QTcpSocket* S = Server.nextPendingConnection()) {
                S->write("+OK provider ready\r\n");
                QObject::connect(S, &QTcpSocket::readyRead, S, [S] {
                    while (S->canReadLine())
                        S->write("+OK " + S->readLine().trimmed() + "\r\n");
                });
            }
        });
    }
    int Port() const { return Server.serverPort(); }

private:
    QTcpServer Server;
};

std::string Section(const std::string& Name, bool Installed, int SmtpPort, int PopPort,
                    int ProviderPort, int Serial) {
    // The provider's SMTP server is not there: an SMTP connection ends at once.
    static const int ClosedSmtpPort = FreeTcpPort();
    return "[" + Name + "]\r\nAccount Name=" + Name + "\r\nInstalled=" + (Installed ? "1" : "0") +
           "\r\nSMTP Host=127.0.0.1\r\nOLD SMTP Port=" + std::to_string(ClosedSmtpPort) +
           "\r\nPOP Host=127.0.0.1\r\nOLD POP Port=" + std::to_string(ProviderPort) +
           "\r\nSMTP Port=" + std::to_string(SmtpPort) + "\r\nPOP Port=" + std::to_string(PopPort) +
           "\r\neMail Address=" + Name + "@example.com\r\nSerial=" + std::to_string(Serial) +
           "\r\n";
}

// Whether some socket listens on the loopback port, read from the kernel's table: a test
// connection would start a session in the client (and the kernel accepts for a listener
// that is busy, so connecting proves nothing about the moment).
bool Listening(int Port) {
    QFile F("/proc/net/tcp");
    if (!F.open(QIODevice::ReadOnly)) return false;
    const QByteArray Local =
        "0100007F:" + QByteArray::number(Port, 16).toUpper().rightJustified(4, '0');
    for (const QByteArray& Line : F.readAll().split('\n')) {
        const QList<QByteArray> Fields = Line.simplified().split(' ');
        if (Fields.size() > 3 && Fields[1] == Local && Fields[3] == "0A") return true;
    }
    return false;
}

// Reads one line from S while the test's own provider keeps running.
std::string ReadLine(QTcpSocket& S) {
    std::string Line;
    WaitFor([&] {
        if (!S.canReadLine()) S.waitForReadyRead(20);
        if (!S.canReadLine()) return S.state() != QAbstractSocket::ConnectedState;
        Line = S.readLine().toStdString();
        return true;
    });
    return Line;
}

class ClientLive : public ::testing::Test {
protected:
    std::unique_ptr<TClientTestHome> H;
    std::unique_ptr<QProcess> P;
    std::string Stderr;

    void SetUp() override {
        EnsureApp();
        H = std::make_unique<TClientTestHome>();
        H->LinkStandIn("Configure");
        H->WriteHome("CorvessaClient.Ini",
                     "[SERVER]\r\nAuthPort=" + std::to_string(ClosedUdpPort()) +
                         "\r\n[PTEST]\r\nFlag=1\r\n");
    }
    void TearDown() override {
        if (P && P->state() != QProcess::NotRunning) {
            P->kill();
            P->waitForFinished(10000);
        }
        H.reset();
    }
    void Launch() {
        P = std::make_unique<QProcess>();
        QProcessEnvironment Env = QProcessEnvironment::systemEnvironment();
        Env.insert("CORVESSA_HOME", H->Home.path());
        Env.insert("CORVESSA_BIN", H->Bin.path());
        Env.insert("CORVESSA_HEADLESS", "1");
        Env.insert("QT_QPA_PLATFORM", "offscreen");
        Env.remove("CORVESSA_ANSWERS");
        P->setProcessEnvironment(Env);
        P->start(CLIENT_PATH, {"SHOW"});
        ASSERT_TRUE(P->waitForStarted(30000));
        ASSERT_TRUE(WaitFor([&] {
            Stderr += P->readAllStandardError().toStdString();
            return Stderr.find("diag: Corvessa Client (v.") != std::string::npos;
        })) << Stderr;
    }
    // Configure writes a whole file and renames it over the old one; a person's editor may
    // write in place. Both must be noticed.
    void WriteAccounts(const std::string& Text, bool Rename) {
        const std::string Path = H->HomeFile("FNAccounts.Ini");
        if (!Rename) {
            TClientTestHome::Write(Path, Text);
            return;
        }
        TClientTestHome::Write(Path + ".new", Text);
        ASSERT_EQ(::rename((Path + ".new").c_str(), Path.c_str()), 0);
    }
    void Stop() {
        ASSERT_TRUE(PostQuitToClass("TClient"));
        ASSERT_TRUE(P->waitForFinished(60000));
        EXPECT_EQ(P->exitCode(), 0);
    }
};

TEST_F(ClientLive, AccountChangesAreServedWhileASessionOnAnotherAccountGoesOn) {
    TEchoProvider Provider;
    const int SmtpA = FreeTcpPort(), PopA = FreeTcpPort();
    const std::string A = Section("Kept", true, SmtpA, PopA, Provider.Port(), 1);
    WriteAccounts(A, true);
    Launch();

    // A mail check in progress on the kept account.
    QTcpSocket Session;
    Session.connectToHost(QHostAddress::LocalHost, quint16(PopA));
    ASSERT_TRUE(Session.waitForConnected(5000));
    ASSERT_EQ(ReadLine(Session), "+OK provider ready\r\n");

    const int SmtpB = FreeTcpPort(), PopB = FreeTcpPort(), PopB2 = FreeTcpPort();
    struct TStep {
        const char* What;
        std::string File;
        bool Rename;
        std::vector<int> Open, Closed;
    };
    const std::vector<TStep> Steps = {
        {"added",
         A + Section("Other", true, SmtpB, PopB, Provider.Port(), 2),
         false,
         {SmtpB, PopB},
         {}},
        {"port changed",
         A + Section("Other", true, SmtpB, PopB2, Provider.Port(), 2),
         true,
         {SmtpB, PopB2},
         {PopB}},
        {"uninstalled",
         A + Section("Other", false, SmtpB, PopB2, Provider.Port(), 2),
         true,
         {},
         {SmtpB, PopB2}},
        {"installed again",
         Section("Other", true, SmtpB, PopB, Provider.Port(), 2) + A,
         true,
         {SmtpB, PopB},
         {PopB2}},
        {"removed", A, false, {}, {SmtpB, PopB}},
    };
    int Line = 0;
    for (const TStep& Step : Steps) {
        SCOPED_TRACE(Step.What);
        WriteAccounts(Step.File, Step.Rename);
        for (int Port : Step.Open)
            EXPECT_TRUE(WaitFor([&] { return Listening(Port); })) << Port;
        for (int Port : Step.Closed)
            EXPECT_TRUE(WaitFor([&] { return !Listening(Port); })) << Port;
        // The session on the kept account still talks to its provider.
        const std::string Command = "USER step" + std::to_string(++Line);
        Session.write((Command + "\r\n").c_str());
        EXPECT_EQ(ReadLine(Session), "+OK " + Command + "\r\n")
            << (Stderr += P->readAllStandardError().toStdString());
        EXPECT_TRUE(Listening(PopA));
    }
    Stderr += P->readAllStandardError().toStdString();
    EXPECT_NE(Stderr.find("diag: Accounts file changed"), std::string::npos) << Stderr;

    // Changing the kept account itself reopens it on its new port.
    const int PopA2 = FreeTcpPort();
    WriteAccounts(Section("Kept", true, SmtpA, PopA2, Provider.Port(), 1), true);
    EXPECT_TRUE(WaitFor([&] { return Listening(PopA2); }));
    EXPECT_TRUE(WaitFor([&] { return !Listening(PopA); }));
    Session.abort();
    Stop();
    EXPECT_FALSE(H->Exists(H->HomeFile("ErrorLog.txt"))) << H->ReadHome("ErrorLog.txt");
}

TEST_F(ClientLive, ServicePortsWrittenByConfigureAreTakenInAndKeptAtExit) {
    WriteAccounts(Section("Only", true, FreeTcpPort(), FreeTcpPort(), 110, 1), true);
    Launch();
    const int NewPort = ClosedUdpPort();
    {
        TIniFile Ini(H->HomeFile("CorvessaClient.Ini"));
        Ini.WriteInteger("SERVER", "AuthPort", NewPort);
        Ini.WriteString("SERVER", "Host", "127.0.0.2");
    }
    EXPECT_TRUE(WaitFor([&] {
        Stderr += P->readAllStandardError().toStdString();
        return Stderr.find("diag: Server settings changed; service ports " +
                           std::to_string(NewPort)) != std::string::npos;
    })) << Stderr;
    Stop();
    TIniFile Ini(H->HomeFile("CorvessaClient.Ini"));
    EXPECT_EQ(Ini.ReadInteger("SERVER", "AuthPort", 0), NewPort);
    EXPECT_EQ(Ini.ReadString("SERVER", "Host", ""), "127.0.0.2");
    // The client's own section was still written at exit.
    EXPECT_EQ(Ini.ReadInteger("LOCAL", "Holdtime", 0), 3);
}

} // namespace
