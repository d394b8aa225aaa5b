/*
 * Drives window classes through helper child processes that report their progress as text lines. A
 * program claims a class by listening on a per-class socket, and FindWindowClass tells whether a
 * live listener holds that class. PostCloseToClass and PostQuitToClass deliver a message and
 * report whether it was answered. The tests also cover a second claimant standing back, a socket
 * left by a killed program being taken over, signals that come early, and a server in this
 * process.
 */
#include <signal.h>
#include <sys/stat.h>

#include <QCoreApplication>

#include "PlatformTestUtil.h"
#include "platform/uWindowClass.h"

using namespace PlatformTest;

class WindowClassTest : public TProgramFolderTest {};

TEST_F(WindowClassTest, QuitSentToAnotherProcessEndsIt) {
    EXPECT_FALSE(FindWindowClass("TClient"));
    EXPECT_FALSE(PostQuitToClass("TClient"));

    TChild Client({PLATFORM_HELPER, "window-class", "TClient"});
    ASSERT_EQ(Client.ReadLine(), "listening");
    EXPECT_TRUE(FindWindowClass("TClient"));
    EXPECT_FALSE(FindWindowClass("TResponseMgr"));

    // A second program of the same class finds the first one alive and stands back.
    TChild Second({PLATFORM_HELPER, "window-class", "TClient"});
    EXPECT_EQ(Second.ReadLine(), "busy");
    // The refused second program is expected to exit with code 2.
    EXPECT_EQ(Second.Wait(), 2);

    EXPECT_TRUE(PostCloseToClass("TClient"));
    EXPECT_EQ(Client.ReadLine(), "close");
    // A close message is only reported; the program keeps holding its class, unlike after quit.
    EXPECT_TRUE(FindWindowClass("TClient"));

    EXPECT_TRUE(PostQuitToClass("TClient"));
    EXPECT_EQ(Client.ReadLine(), "quit");
    EXPECT_EQ(Client.ReadLine(), "ended");
    EXPECT_EQ(Client.Wait(), 0);
    EXPECT_FALSE(FindWindowClass("TClient"));
}

TEST_F(WindowClassTest, BusyProgramIsFoundAndActsOnQuitLater) {
    TChild Busy({PLATFORM_HELPER, "window-class", "TClient", "2000"});
    ASSERT_EQ(Busy.ReadLine(), "listening");
    EXPECT_TRUE(FindWindowClass("TClient"));
    EXPECT_TRUE(PostQuitToClass("TClient"));
    EXPECT_EQ(Busy.ReadLine(), "quit");
    EXPECT_EQ(Busy.Wait(), 0);
}

TEST_F(WindowClassTest, StaleSocketOfKilledProgramIsTakenOver) {
    {
        TChild Dead({PLATFORM_HELPER, "window-class", "TResponseMgr"});
        ASSERT_EQ(Dead.ReadLine(), "listening");
        Dead.Kill(SIGKILL);
        // Wait reports death by a signal as 128 plus its number, so the helper ran none of its own
        // shutdown.
        EXPECT_EQ(Dead.Wait(), 128 + SIGKILL);
    }
    struct stat St {};
    // The socket file outlives the kill, yet FindWindowClass must not count it as a live program.
    EXPECT_EQ(stat(WindowClassSocketName("TResponseMgr").c_str(), &St), 0) << "socket left";
    EXPECT_FALSE(FindWindowClass("TResponseMgr"));

    TChild Next({PLATFORM_HELPER, "window-class", "TResponseMgr"});
    ASSERT_EQ(Next.ReadLine(), "listening");
    EXPECT_TRUE(FindWindowClass("TResponseMgr"));
    // SIGTERM ends it through its normal shutdown.
    Next.Kill(SIGTERM);
    EXPECT_EQ(Next.ReadLine(), "ended");
    EXPECT_EQ(Next.Wait(), 0);
}

TEST_F(WindowClassTest, SignalBeforeTheEventLoopEndsItAtOnce) {
    for (const int Signal : {SIGTERM, SIGINT}) {
        TChild Early({PLATFORM_HELPER, "early-signal", std::to_string(Signal)});
        EXPECT_EQ(Early.ReadLine(), "requested");
        EXPECT_EQ(Early.ReadLine(5000), "ended");
        EXPECT_EQ(Early.Wait(), 0);
    }
}

TEST_F(WindowClassTest, ServerInThisProcessActsFromTheEventLoop) {
    int Argc = 1;
    char Name[] = "platform_ipc";
    char* Argv[] = {Name, nullptr};
    QCoreApplication App(Argc, Argv);
    TWindowClassServer Server("TClient");
    int Quits = 0, Closes = 0;
    Server.OnQuit = [&] { ++Quits; };
    Server.OnClose = [&] { ++Closes; };
    ASSERT_TRUE(Server.Listen());

    // The sender blocks for its answer, so it runs on another thread while we serve.
    std::atomic<bool> Done{false};
    bool Acked = false;
    std::thread Sender([&] {
        // The && skips the quit when the close was not acknowledged, and Acked then stays false.
        Acked = PostCloseToClass("TClient") && PostQuitToClass("TClient");
        Done = true;
    });
    // The server answers only from this thread's event loop, so the loop must be pumped here or
    // the blocked sender would never get its reply.
    ASSERT_TRUE(WaitUntil([&] {
        QCoreApplication::processEvents();
        return Done && Quits == 1;
    }));
    Sender.join();
    EXPECT_TRUE(Acked);
    EXPECT_EQ(Closes, 1);
    EXPECT_EQ(Quits, 1);

    // A class nobody serves is not reached, even when its name starts like a served one.
    EXPECT_FALSE(PostQuitToClass("TCli"));
    EXPECT_EQ(Quits, 1);
}
