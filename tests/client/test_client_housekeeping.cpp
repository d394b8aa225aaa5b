// The client's care of its program folder: leftovers of cut-short saves go at start, and a
// file that cannot be written is shown to the user once, besides the error log.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <QApplication>
#include <filesystem>

#include "ClientCoreTestHome.h"
#include "client/fClient.h"
#include "client/uClientStart.h"
#include "client/uIconMgr.h"
#include "stores/uSettings.h"

namespace {

void EnsureApp() {
    static int Argc = 1;
    static char Name[] = "client_core_housekeeping";
    static char* Argv[] = {Name, nullptr};
    if (!QCoreApplication::instance()) new QApplication(Argc, Argv);
}

// The number of a process that has ended.
long EndedPid() {
    const pid_t P = fork();
    if (P == 0) _exit(0);
    waitpid(P, nullptr, 0);
    return P;
}

class ClientHousekeeping : public ::testing::Test {
protected:
    std::unique_ptr<TClientTestHome> H;
    std::unique_ptr<TClient> C;

    void SetUp() override {
        EnsureApp();
        H = std::make_unique<TClientTestHome>();
        H->LinkStandIn("Configure");
        // No service: requests to a closed port are refused at once.
        H->WriteHome(SettingsFileName, "[SERVER]\r\nAuthPort=" + std::to_string(ClosedUdpPort()) +
                                           "\r\n[PTEST]\r\nFlag=1\r\n");
    }
    void TearDown() override {
        C.reset();
        H.reset();
    }
    void Start() {
        C = std::make_unique<TClient>(QStringList{});
        ASSERT_TRUE(C->StartUp());
    }
    void WriteAged(const std::string& Name, int AgeSeconds) {
        H->WriteHome(Name, "left over");
        std::filesystem::last_write_time(H->HomeFile(Name),
                                         std::filesystem::file_time_type::clock::now() -
                                             std::chrono::seconds(AgeSeconds));
    }
};

} // namespace

TEST_F(ClientHousekeeping, StaleTempFilesOfKilledSavesGoAtStart) {
    const std::string Dead = std::to_string(EndedPid());
    const std::string Live = std::to_string(getpid());
    struct Case {
        std::string Name;
        int Age;
        bool Stays;
    };
    const Case Cases[] = {
        {"Whitelist.lst.tmp" + Dead + ".39", 3600, false},
        {"CorvessaClient.Ini.tmp" + Dead + "-3", 3600, false},
        {"Sentlist.lst.tmp" + Dead + ".0", 5, true},     // perhaps still being written
        {"Whitelist.lst.tmp" + Live + ".7", 3600, true}, // its writer still runs
        {"Notes.tmp", 3600, true},                       // not one of ours
        {".tmp" + Dead + ".1", 3600, true},
        {"Whitelist.lst.tmp" + Dead + ".x1", 3600, true},
        {"Whitelist.lst", 3600, true},
    };
    for (const Case& K : Cases)
        WriteAged(K.Name, K.Age);
    std::filesystem::create_directory(H->HomeFile("Pendview.lst.tmp" + Dead + ".2"));
    Start();
    for (const Case& K : Cases)
        EXPECT_EQ(H->Exists(H->HomeFile(K.Name)), K.Stays) << K.Name;
    EXPECT_TRUE(H->Exists(H->HomeFile("Pendview.lst.tmp" + Dead + ".2")));
}

TEST_F(ClientHousekeeping, AWriteErrorIsShownOnceInTheTrayAndAMessage) {
    Start();
    testing::internal::CaptureStderr();
    HandleClientException(EFileWrite("file write error on: /full/Whitelist.lst"));
    HandleClientException(EFileWrite("file write error on: /full/Sentlist.lst"));
    // Nothing is shown inside the handler: the notice waits for the main loop.
    EXPECT_NE(C->IconMgr()->Tip(), "File write error");
    WaitFor([&] { return C->IconMgr()->Tip() == "File write error"; }, 5000);
    QCoreApplication::processEvents();
    const std::string Err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(C->IconMgr()->Tip(), "File write error");
    const std::string Dialog = "| EFileWrite: file write error on: /full/Whitelist.lst\\nThe disk "
                               "may be full.";
    ASSERT_NE(Err.find(Dialog), std::string::npos) << Err;
    EXPECT_EQ(Err.find("dialog: "), Err.rfind("dialog: ")) << Err;
    const std::string Log = H->ReadHome("ErrorLog.txt");
    EXPECT_NE(Log.find("EFileWrite: file write error on: /full/Whitelist.lst"), std::string::npos);
    EXPECT_NE(Log.find("EFileWrite: file write error on: /full/Sentlist.lst"), std::string::npos);
}
