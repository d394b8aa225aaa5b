// CorvessaClient as a process: start-up against a stand-in Configure, single instance,
// first run, the updater's new copy, and the ways it ends.
#include <gtest/gtest.h>

#include <algorithm>
#include <signal.h>
#include <sys/stat.h>

#include <QCoreApplication>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTcpSocket>

#include "ClientCoreTestHome.h"
#include "platform/uIniFile.h"
#include "platform/uWindowClass.h"

namespace {

// One QCoreApplication is shared by all tests in this process. The statics outlive it, as Qt
// requires of argc and argv.
void EnsureApp() {
    static int Argc = 1;
    static char Name[] = "client_core_start";
    static char* Argv[] = {Name, nullptr};
    if (!QCoreApplication::instance()) new QCoreApplication(Argc, Argv);
}

class ClientStart : public ::testing::Test {
protected:
    std::unique_ptr<TClientTestHome> H;
    // This closed UDP port becomes AuthPort in every settings file these tests write.
    int UdpPort = 0;

    void SetUp() override {
        EnsureApp();
        H = std::make_unique<TClientTestHome>();
        UdpPort = ClosedUdpPort();
    }
    void TearDown() override { H.reset(); }

    // PortTest sets the PTEST Flag. A first run with Flag=0 makes the client end by itself, as
    // FirstRunWithFailedPortTestEnds checks.
    void WriteSettings(bool PortTest) {
        H->WriteHome("CorvessaClient.Ini", "[SERVER]\r\nAuthPort=" + std::to_string(UdpPort) +
                                               "\r\n[PTEST]\r\nFlag=" + (PortTest ? "1" : "0") +
                                               "\r\n");
    }
    // The child is pointed at the temporary home and bin folders and runs headless on Qt's
    // offscreen platform. CORVESSA_ANSWERS is removed so that no scripted dialog answers from this
    // process reach the child.
    std::unique_ptr<QProcess> Launch(const QStringList& Args) {
        auto P = std::make_unique<QProcess>();
        QProcessEnvironment Env = QProcessEnvironment::systemEnvironment();
        Env.insert("CORVESSA_HOME", H->Home.path());
        Env.insert("CORVESSA_BIN", H->Bin.path());
        Env.insert("CORVESSA_HEADLESS", "1");
        Env.insert("QT_QPA_PLATFORM", "offscreen");
        Env.remove("CORVESSA_ANSWERS");
        P->setProcessEnvironment(Env);
        P->start(CLIENT_PATH, Args);
        EXPECT_TRUE(P->waitForStarted(30000));
        return P;
    }
    // readAllStandardError empties QProcess's buffer, so each call returns only the output that
    // arrived since the last call.
    static std::string Err(QProcess& P) {
        return QString::fromUtf8(P.readAllStandardError()).toStdString();
    }
    // The start line of the diagnostic display marks the end of start-up.
    static bool WaitServing(QProcess& P, std::string& Stderr) {
        // Output is collected across polls because each Err call drains the buffer. Searching only
        // the newest chunk could miss a start line split between two reads.
        return WaitFor([&] {
            Stderr += Err(P);
            return Stderr.find("diag: Corvessa Client (v.") != std::string::npos;
        });
    }
    // Waits up to 60 seconds. A crash or a death by signal gives Code -1, so it can never pass as
    // exit code 0.
    static bool Ends(QProcess& P, int& Code) {
        if (!P.waitForFinished(60000)) return false;
        Code = P.exitStatus() == QProcess::NormalExit ? P.exitCode() : -1;
        return true;
    }
};

// The first instance has an installed account, so it runs Configure with SETUP. The second,
// started without arguments, must exit 0 with the single-instance message, show no tray and not
// run Configure again.
TEST_F(ClientStart, SecondInstanceIsRefusedAndQuitThroughTheWindowClassEnds) {
    H->LinkStandIn("Configure");
    WriteSettings(true);
    const int Pop = FreeTcpPort();
    // The POP port is kept so the test can later check that the first instance still listens on
    // it.
    H->WriteHome("FNAccounts.Ini", AccountSection("Only", true, FreeTcpPort(), Pop, 1, "a.test"));
    auto First = Launch({"SHOW"});
    std::string FirstErr;
    ASSERT_TRUE(WaitServing(*First, FirstErr)) << FirstErr;
    EXPECT_NE(FirstErr.find("tray: Corvessa"), std::string::npos) << FirstErr;

    auto Second = Launch({});
    int Code = -2;
    ASSERT_TRUE(Ends(*Second, Code));
    EXPECT_EQ(Code, 0);
    const std::string SecondErr = Err(*Second);
    EXPECT_NE(SecondErr.find("Only one Corvessa Client can run at a time."), std::string::npos)
        << SecondErr;
    EXPECT_EQ(SecondErr.find("tray:"), std::string::npos) << SecondErr;
    EXPECT_EQ(H->ReadHome("Configure.log"), "SETUP\n"); // only the first ran Configure

    // The first client still serves.
    EXPECT_EQ(First->state(), QProcess::Running);
    QTcpSocket S;
    S.connectToHost(QHostAddress::LocalHost, quint16(Pop));
    EXPECT_TRUE(S.waitForConnected(5000));
    S.abort();

    // The quit reaches the first instance through its window class name. It must exit 0, leave no
    // ErrorLog.txt, and save the default Holdtime of 3 into the settings file.
    ASSERT_TRUE(PostQuitToClass("TClient"));
    ASSERT_TRUE(Ends(*First, Code));
    EXPECT_EQ(Code, 0);
    EXPECT_FALSE(H->Exists(H->HomeFile("ErrorLog.txt"))) << H->ReadHome("ErrorLog.txt");
    EXPECT_EQ(TIniFile(H->HomeFile("CorvessaClient.Ini")).ReadInteger("LOCAL", "Holdtime", 0), 3);
}

// An empty account file counts as a first run, so Configure is started with PORTS rather than
// SETUP.
TEST_F(ClientStart, EmptyAccountFileIsAFirstRunAndSigtermEndsNormally) {
    H->LinkStandIn("Configure");
    WriteSettings(true);
    H->WriteHome("FNAccounts.Ini", "");
    auto P = Launch({"SHOW"});
    std::string Stderr;
    ASSERT_TRUE(WaitServing(*P, Stderr)) << Stderr;
    EXPECT_EQ(H->ReadHome("Configure.log"), "PORTS\n");
    ::kill(static_cast<pid_t>(P->processId()), SIGTERM);
    // After the SIGTERM sent above, Ends would give -1 if the signal had killed the child. Exit
    // code 0 and the saved Msg Handling default show the client went through its normal shutdown.
    int Code = -2;
    ASSERT_TRUE(Ends(*P, Code));
    EXPECT_EQ(Code, 0);
    // The normal shutdown saved the settings.
    EXPECT_EQ(TIniFile(H->HomeFile("CorvessaClient.Ini")).ReadInteger("LOCAL", "Msg Handling", -1),
              1);
}

// There is no account file and the port test failed. The client ends by itself after running
// Configure with PORTS, exits 0 and logs no error, without any request to quit.
TEST_F(ClientStart, FirstRunWithFailedPortTestEnds) {
    H->LinkStandIn("Configure");
    WriteSettings(false);
    auto P = Launch({});
    int Code = -2;
    ASSERT_TRUE(Ends(*P, Code));
    EXPECT_EQ(Code, 0);
    EXPECT_EQ(H->ReadHome("Configure.log"), "PORTS\n");
    EXPECT_FALSE(H->Exists(H->HomeFile("ErrorLog.txt")));
}

// Only upper-case SHOW turns on the diagnostic display. With "show" the client still serves and
// shows a tray but writes no diag lines, so readiness is judged by the POP port instead of
// WaitServing.
TEST_F(ClientStart, ShowIsCaseSensitive) {
    H->LinkStandIn("Configure");
    WriteSettings(true);
    const int Pop = FreeTcpPort();
    H->WriteHome("FNAccounts.Ini", AccountSection("Only", true, FreeTcpPort(), Pop, 1, "a.test"));
    auto P = Launch({"show"});
    // Serving once the account's port answers.
    ASSERT_TRUE(WaitFor([&] {
        QTcpSocket S;
        S.connectToHost(QHostAddress::LocalHost, quint16(Pop));
        // Each poll uses a fresh socket with a 500 ms limit, so one failed attempt does not hold
        // up the next.
        return S.waitForConnected(500);
    }));
    ASSERT_TRUE(PostQuitToClass("TClient"));
    int Code = -2;
    ASSERT_TRUE(Ends(*P, Code));
    EXPECT_EQ(Code, 0);
    const std::string Stderr = Err(*P);
    EXPECT_NE(Stderr.find("tray: "), std::string::npos) << Stderr;
    EXPECT_EQ(Stderr.find("diag: "), std::string::npos) << Stderr;
}

// UpdateCorvessa.eee beside UpdateCorvessa is the updater's new copy. By the end of start-up it
// must have replaced the old file and be executable.
TEST_F(ClientStart, UpdaterCopyIsMovedIntoPlace) {
    H->LinkStandIn("Configure");
    WriteSettings(true);
    // The account is not installed, so ports 1 and 2 are never opened.
    H->WriteHome("FNAccounts.Ini", AccountSection("Only", false, 1, 2, 1, "a.test"));
    // Only the old copy gets chmod. The new copy is left as written, so the final access check
    // shows that the file moved into place ends up executable.
    H->Write(H->BinFile("UpdateCorvessa"), "#!/bin/sh\necho old\n");
    ::chmod(H->BinFile("UpdateCorvessa").c_str(), 0755);
    H->Write(H->BinFile("UpdateCorvessa.eee"), "#!/bin/sh\necho new\n");
    auto P = Launch({"SHOW"});
    std::string Stderr;
    ASSERT_TRUE(WaitServing(*P, Stderr)) << Stderr;
    EXPECT_FALSE(H->Exists(H->BinFile("UpdateCorvessa.eee")));
    EXPECT_EQ(H->Read(H->BinFile("UpdateCorvessa")), "#!/bin/sh\necho new\n");
    EXPECT_EQ(::access(H->BinFile("UpdateCorvessa").c_str(), X_OK), 0);
    ASSERT_TRUE(PostQuitToClass("TClient"));
    int Code = -2;
    ASSERT_TRUE(Ends(*P, Code));
    EXPECT_EQ(Code, 0);
}

// Without a Configure that signals, the client says so in its error log and serves the
// accounts already in the account file.
TEST_F(ClientStart, ConfigureMissingOrSilentDoesNotHang) {
    struct TCase {
        bool Present;
        const char* Logged;
    };
    for (const TCase& Case : {TCase{false, "Configure could not be started"},
                              TCase{true, "Configure ended without signalling ConfigReady"}}) {
        SCOPED_TRACE(Case.Logged);
        // Each case gets a fresh home in place of the one from SetUp, so files and the error log
        // of the first case do not carry over.
        H = std::make_unique<TClientTestHome>();
        if (Case.Present) {
            H->LinkStandIn("Configure");
            H->WriteHome("configure.noready", "");
        }
        WriteSettings(true);
        const int Pop = FreeTcpPort();
        H->WriteHome("FNAccounts.Ini",
                     AccountSection("Only", true, FreeTcpPort(), Pop, 1, "a.test"));
        auto P = Launch({"SHOW"});
        std::string Stderr;
        ASSERT_TRUE(WaitServing(*P, Stderr)) << Stderr;
        QTcpSocket S;
        S.connectToHost(QHostAddress::LocalHost, quint16(Pop));
        EXPECT_TRUE(S.waitForConnected(5000));
        S.abort();
        ASSERT_TRUE(PostQuitToClass("TClient"));
        int Code = -2;
        ASSERT_TRUE(Ends(*P, Code));
        EXPECT_EQ(Code, 0);
        const std::string Log = H->ReadHome("ErrorLog.txt");
        EXPECT_NE(Log.find(Case.Logged), std::string::npos) << Log;
        // The error log must hold exactly one line, the Configure failure, and nothing from
        // start-up or shutdown.
        EXPECT_EQ(std::count(Log.begin(), Log.end(), '\n'), 1) << Log;
    }
}

} // namespace
