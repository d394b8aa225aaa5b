// Configure as a process, the way the client and an uninstaller start it: headless, in a
// fresh program folder, Wine prefix and config home.
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <initializer_list>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "ConfigureProcess.h"
#include "ConfigureTestUtil.h"
#include "UdpServiceProcess.h"
#include "configure/fFennickConfigure.h"
#include "platform/uAutostart.h"
#include "platform/uIniFile.h"
#include "platform/uNamedEvent.h"
#include "platform/uProgramFolder.h"

using namespace cfgtest;

namespace {

std::string ClientIni(const TTempHome& Temp, const char* Section, const char* Key) {
    return TIniFile((Temp.Home() / "CorvessaClient.Ini").string())
        .ReadString(Section, Key, "<none>");
}

void ResetEvents() {
    TNamedEvent("ConfigReady").ResetEvent();
    TNamedEvent("ConfigureWait").ResetEvent();
}

// The first of Ports (UDP, on 127.0.0.1) that another program holds, 0 when all are free (or
// when this process may not tell: port 80 without root). The port test asks the service on
// fixed ports; another Corvessa on this machine holding one would answer it, or keep this
// test's service from starting there.
int TakenUdpPort(std::initializer_list<int> Ports) {
    for (const int Port : Ports) {
        const int H = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in A{};
        A.sin_family = AF_INET;
        A.sin_port = htons(static_cast<uint16_t>(Port));
        A.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const bool Taken =
            bind(H, reinterpret_cast<sockaddr*>(&A), sizeof A) != 0 && errno == EADDRINUSE;
        close(H);
        if (Taken) return Port;
    }
    return 0;
}

void NoServicePhase(TTempHome& Temp) {
    TIniFile Client((Temp.Home() / "CorvessaClient.Ini").string());
    Client.WriteInteger("SERVER", "AuthPort", 1234);
    const rRun R = RunConfigure(Temp, {"ports"});
    EXPECT_EQ(R.ExitCode, 0);
    EXPECT_TRUE(TNamedEvent("ConfigReady").IsSet());
    EXPECT_EQ(ClientIni(Temp, "PTEST", "Flag"), "0");
    EXPECT_EQ(ClientIni(Temp, "SERVER", "AuthPort"), "1234"); // as read
    EXPECT_EQ(ClientIni(Temp, "SERVER", "Trust Port"), "2603");
    EXPECT_NE(R.StdErr.find("dialog: Test Server Communication | "), std::string::npos);
    EXPECT_NE(R.StdErr.find("Communication test failed."), std::string::npos);
    // A failed first run ends without the close sequence: no autostart entry.
    EXPECT_FALSE(fs::exists(Temp.Config() / "autostart" / "Corvessa.desktop"));
}

void ServicePhase(TTempHome& Temp) {
    if (!fs::exists(UdpServiceProcess::ServiceBinary())) {
        ADD_FAILURE() << "CorvessaService is not built";
        return;
    }
    const fs::path ServiceHome = Temp.Root / "service";
    fs::create_directories(ServiceHome);
    UdpServiceProcess Service(ServiceHome.string(),
                              {"--auth-port", "2600", "--stamp-port", "2601", "--verify-port",
                               "2602", "--trust-port", "2603"});
    const rRun R = RunConfigure(Temp, {"PORTS"}, {"Corvessa Configuration=EXIT"});
    EXPECT_EQ(R.ExitCode, 0) << R.StdErr;
    EXPECT_EQ(ClientIni(Temp, "PTEST", "Flag"), "1") << R.StdErr;
    EXPECT_EQ(ClientIni(Temp, "SERVER", "AuthPort"), "2600");
    EXPECT_EQ(ClientIni(Temp, "SERVER", "ForewardPort"), "2601");
    EXPECT_EQ(ClientIni(Temp, "SERVER", "Verify Port"), "2602");
    EXPECT_EQ(ClientIni(Temp, "SERVER", "Trust Port"), "2603");
    EXPECT_NE(R.StdErr.find("Communication OK, Using normal UDP ports 2600-2603"),
              std::string::npos);
    EXPECT_TRUE(TNamedEvent("ConfigReady").IsSet());
    EXPECT_TRUE(TNamedEvent("ConfigureWait").IsSet());
    // The entry names the program folder and the binaries' folder: the desktop session that
    // runs it knows neither.
    const std::string Bin = fs::canonical(BinFolder()).string();
    const std::vector<std::string> Command = {"env", "CORVESSA_HOME=" + Temp.Home().string(),
                                              "CORVESSA_BIN=" + Bin, Bin + "/CorvessaClient"};
    EXPECT_EQ(ReadAutostartArgs(), Command);
    EXPECT_NE(ReadFile(Temp.Config() / "autostart" / "Corvessa.desktop")
                  .find("\nExec=env CORVESSA_HOME=" + Temp.Home().string()),
              std::string::npos);

    // Unticking the box in the first-run mode removes the entry again.
    const rRun Again = RunConfigure(
        Temp, {"PORTS"},
        {"Corvessa Configuration=Start Corvessa automatically when the desktop session starts",
         "Corvessa Configuration=EXIT"});
    EXPECT_EQ(Again.ExitCode, 0) << Again.StdErr;
    EXPECT_FALSE(fs::exists(Temp.Config() / "autostart" / "Corvessa.desktop"));

    // Whoever starts the first run may ask for no entry at all.
    setenv("CORVESSA_AUTOSTART", "off", 1);
    const rRun Off = RunConfigure(Temp, {"PORTS"}, {"Corvessa Configuration=EXIT"});
    unsetenv("CORVESSA_AUTOSTART");
    EXPECT_EQ(Off.ExitCode, 0) << Off.StdErr;
    EXPECT_EQ(ClientIni(Temp, "PTEST", "Flag"), "1");
    EXPECT_FALSE(fs::exists(Temp.Config() / "autostart" / "Corvessa.desktop"));

    // Coming back to the first-run window repeats neither the port test nor loses the ticks
    // and the box not yet applied.
    App();
    TIniFile Acc((Temp.Home() / "FNAccounts.Ini").string());
    Acc.WriteString("Manual One", "Account Name", "Manual One");
    Acc.WriteString("Manual One", "Account Type", "Manual");
    Acc.WriteBool("Manual One", "Installed", true);
    TNamedEvent Ready("ConfigReady");
    TFennickConfigure Window("PORTS", CreateInstallerTable(), Ready);
    Window.SetCommandLine(); // in-process: no events for a client
    ::testing::internal::CaptureStderr();
    Window.Activate();
    ASSERT_EQ(Window.Count(), 1);
    EXPECT_TRUE(Window.AutostartTicked());
    Window.SetTickedAt(0, false);
    Window.SetAutostartTicked(false);
    ASSERT_TRUE(Window.ApplyEnabled());
    Window.Activate();
    const std::string Err = ::testing::internal::GetCapturedStderr();
    size_t Tests = 0;
    for (size_t At = Err.find("dialog: Test Server Communication"); At != std::string::npos;
         At = Err.find("dialog: Test Server Communication", At + 1))
        ++Tests;
    EXPECT_EQ(Tests, 1u) << Err;
    ASSERT_EQ(Window.Count(), 1);
    EXPECT_FALSE(Window.Ticked(0));
    EXPECT_EQ(Window.Tag(0), "disconnect");
    EXPECT_TRUE(Window.ApplyEnabled());
    EXPECT_FALSE(Window.AutostartTicked());
    EXPECT_TRUE(Acc.ReadBool("Manual One", "Installed", false)); // nothing applied yet
}

void Port80Phase(TTempHome& Temp) {
    if (!fs::exists(UdpServiceProcess::ServiceBinary())) {
        ADD_FAILURE() << "CorvessaService is not built";
        return;
    }
    if (geteuid() != 0) return; // port 80 needs root
    const fs::path ServiceHome = Temp.Root / "service";
    fs::create_directories(ServiceHome);
    UdpServiceProcess Service(ServiceHome.string(), {"--auth-port", "80", "--stamp-port", "80",
                                                     "--verify-port", "80", "--trust-port", "80"});
    const rRun R = RunConfigure(Temp, {"PORTS"}, {"Corvessa Configuration=EXIT"});
    EXPECT_EQ(R.ExitCode, 0) << R.StdErr;
    EXPECT_EQ(ClientIni(Temp, "PTEST", "Flag"), "1");
    for (const char* Key : {"AuthPort", "ForewardPort", "Verify Port", "Trust Port"})
        EXPECT_EQ(ClientIni(Temp, "SERVER", Key), "80") << Key;
    EXPECT_NE(R.StdErr.find("Communication OK, Using UDP port 80"), std::string::npos);
}

class ConfigureProcess : public ::testing::Test {
protected:
    void SetUp() override {
        setenv("CORVESSA_BIN", BinFolder().c_str(), 0); // the service helper looks there too
        if (!fs::exists(BinFolder() + "/Configure")) GTEST_SKIP() << "Configure is not built";
        TNamedEvent("ConfigReady").ResetEvent();
        TNamedEvent("ConfigureWait").ResetEvent();
    }
    bool EventSet(const char* Name) { return TNamedEvent(Name).IsSet(); }
    std::string Ini(const char* File, const char* Section, const char* Key) {
        return TIniFile((Temp.Home() / File).string()).ReadString(Section, Key, "<none>");
    }
    TTempHome Temp;
};

TEST_F(ConfigureProcess, SetupRunSignalsConfigReadyAndKeepsManualAccounts) {
    TIniFile Acc((Temp.Home() / "FNAccounts.Ini").string());
    Acc.WriteString("Manual One", "Account Type", "Manual");
    Acc.WriteBool("Manual One", "Installed", true);
    Acc.WriteInteger("Manual One", "SMTP Port", 2500);
    for (const char* Word : {"SETUP", "setup"}) {
        TNamedEvent("ConfigReady").ResetEvent();
        TNamedEvent("ConfigureWait").ResetEvent();
        const rRun R = RunConfigure(Temp, {Word});
        EXPECT_EQ(R.ExitCode, 0) << R.StdErr;
        EXPECT_TRUE(EventSet("ConfigReady")) << Word;
        EXPECT_TRUE(EventSet("ConfigureWait")) << Word;
        EXPECT_TRUE(Acc.ReadBool("Manual One", "Installed", false));
    }
    // The autostart entry is not touched outside the first run.
    EXPECT_FALSE(fs::exists(Temp.Config() / "autostart" / "Corvessa.desktop"));
}

// The fixed service ports are shared by the whole machine, so the three runs that depend on
// who answers there go one after the other in one test. Those ports (the usual four, then
// 80) are the point of the test: one taken by another program is named and the test skipped.
TEST_F(ConfigureProcess, PortTestRunsWithoutServiceWithServiceAndOnPort80) {
    if (const int Port = TakenUdpPort({2600, 2601, 2602, 2603, 80}))
        GTEST_SKIP() << "UDP port " << Port << " on 127.0.0.1, where the port test asks the "
                     << "service, is taken by another program on this machine";
    NoServicePhase(Temp);
    if (!fs::exists(UdpServiceProcess::ServiceBinary()))
        GTEST_SKIP() << "CorvessaService is not built";
    fs::remove(Temp.Home() / "CorvessaClient.Ini");
    ResetEvents();
    ServicePhase(Temp);
    fs::remove(Temp.Home() / "CorvessaClient.Ini");
    ResetEvents();
    Port80Phase(Temp);
}

TEST_F(ConfigureProcess, UninstallAnswersDecideExitCodeAndDataFiles) {
    struct {
        const char* Answer;
        int ExitCode;
        bool FilesKept;
        bool AccountKept;
    } Cases[] = {
        {"Yes", 1, false, false},
        {"No", 1, true, false},
        {"Cancel", 0, true, true},
    };
    const char* DataFiles[] = {"FNAccounts.Ini",  "CorvessaClient.Ini", "Whitelist.lst",
                               "ErrorLog.txt",    "0001.pvw",           "Trust.FN",
                               "CorvessaPEUpdate"};
    for (const auto& C : Cases) {
        for (const char* F : DataFiles)
            WriteFile(Temp.Home() / F, "x\r\n");
        WriteFile(Temp.Home() / "keep.dat", "x");
        TIniFile Acc((Temp.Home() / "FNAccounts.Ini").string());
        Acc.WriteString("Manual One", "Account Name", "Manual One");
        Acc.WriteString("Manual One", "Account Type", "Manual");
        Acc.WriteBool("Manual One", "Installed", true);
        TNamedEvent("ConfigReady").ResetEvent();
        TNamedEvent("ConfigureWait").ResetEvent();
        WriteAutostartArgs({"env", "CORVESSA_HOME=" + Temp.Home().string(), "/x/CorvessaClient"});

        const rRun R = RunConfigure(Temp, {"UNINSTALL"}, {std::string("Confirm=") + C.Answer});
        // An uninstall that restored the accounts leaves no client to start at the next login.
        EXPECT_EQ(ReadAutostartArgs().empty(), C.ExitCode == 1) << C.Answer;
        EXPECT_EQ(R.ExitCode, C.ExitCode) << C.Answer << R.StdErr;
        for (const char* F : DataFiles) {
            if (std::string(F) != "FNAccounts.Ini") {
                EXPECT_EQ(fs::exists(Temp.Home() / F), C.FilesKept) << C.Answer << " " << F;
            }
        }
        EXPECT_TRUE(fs::exists(Temp.Home() / "keep.dat"));
        DeleteAutostartCommand();
        EXPECT_EQ(Acc.SectionExists("Manual One"), C.AccountKept) << C.Answer;
        EXPECT_FALSE(EventSet("ConfigReady")) << C.Answer; // no close sequence
        EXPECT_TRUE(EventSet("ConfigureWait")) << C.Answer;
        const bool AskedQuestions = R.StdErr.find("dialog: ExitQuestions") != std::string::npos;
        EXPECT_EQ(AskedQuestions, std::string(C.Answer) == "Yes");
    }
    // An entry that starts the client of another program folder is not ours to remove.
    const std::vector<std::string> Other = {"env", "CORVESSA_HOME=/elsewhere", "/x/CorvessaClient"};
    WriteAutostartArgs(Other);
    const rRun R = RunConfigure(Temp, {"UNINSTALL"}, {"Confirm=No"});
    EXPECT_EQ(R.ExitCode, 1) << R.StdErr;
    EXPECT_EQ(ReadAutostartArgs(), Other);
}

TEST_F(ConfigureProcess, RunningMailProgramIsListedAndStoppedOnRequest) {
    const fs::path Exe = Temp.Root / "thunderbird";
    fs::copy_file("/bin/sleep", Exe);
    auto Spawn = [&] {
        const pid_t Pid = fork();
        if (Pid == 0) {
            execl(Exe.c_str(), Exe.c_str(), "60", static_cast<char*>(nullptr));
            _exit(127);
        }
        return Pid;
    };
    // Left to its default the dialog gives up, and so does the uninstall.
    pid_t Mail = Spawn();
    rRun R = RunConfigure(Temp, {"UNINSTALL"}, {"Confirm=No"});
    EXPECT_EQ(R.ExitCode, 0) << R.StdErr;
    EXPECT_NE(R.StdErr.find("dialog: RunningPrograms | "), std::string::npos) << R.StdErr;
    EXPECT_NE(R.StdErr.find("Uninstall Failed.\\neMail Programs must be shut down first."),
              std::string::npos);
    EXPECT_EQ(waitpid(Mail, nullptr, WNOHANG), 0); // still running

    R = RunConfigure(Temp, {"UNINSTALL"}, {"Confirm=No", "RunningPrograms=Stop Programs Now"});
    EXPECT_EQ(R.ExitCode, 1) << R.StdErr;
    int Status = 0;
    ASSERT_EQ(waitpid(Mail, &Status, 0), Mail);
    EXPECT_TRUE(WIFSIGNALED(Status) && WTERMSIG(Status) == SIGTERM);
}

} // namespace
