/*
 * Checks named events, running markers and INI writes across processes, using platform_helper as
 * the other process. The helper sets or waits on an event, holds a marker (printing "held", or
 * "busy" and exiting with 2), or writes numbered keys to an INI file. Events live under the run
 * folder of CORVESSA_HOME, so changing that variable gives separate events with the same names. A
 * marker is freed when its holder dies, even by SIGKILL, and a program started with StartProgram
 * does not hold the caller's markers.
 */
#include <signal.h>

#include "PlatformTestUtil.h"
#include "TestFolder.h"
#include "platform/uIniFile.h"
#include "platform/uLaunch.h"
#include "platform/uNamedEvent.h"

using namespace PlatformTest;

class NamedEventTest : public TProgramFolderTest {};

TEST_F(NamedEventTest, SetInOneProcessSeenInAnother) {
    TNamedEvent Event("ConfigReady");
    Event.ResetEvent();
    EXPECT_FALSE(Event.IsSet());
    // A 30 ms wait on a reset event times out and returns false.
    EXPECT_FALSE(Event.WaitFor(30));

    TChild Setter({PLATFORM_HELPER, "event-set", "ConfigReady"});
    EXPECT_EQ(Setter.Wait(), 0);
    EXPECT_TRUE(Event.IsSet());
    EXPECT_TRUE(Event.WaitFor(0));

    Event.ResetEvent();
    EXPECT_FALSE(Event.IsSet());
}

TEST_F(NamedEventTest, WaiterInAnotherProcessWakesWhenSet) {
    TNamedEvent Event("ConfigureWait");
    Event.ResetEvent();
    TChild Waiter({PLATFORM_HELPER, "event-wait", "ConfigureWait", "60000"});
    // It must still be waiting: nothing has set the event.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // Wait(0) returns -1 while the child still runs, showing that the waiter did not wake before
    // the event was set.
    EXPECT_EQ(Waiter.Wait(0), -1);
    Event.SetEvent();
    EXPECT_EQ(Waiter.Wait(), 0);

    Event.ResetEvent();
    TChild TimesOut({PLATFORM_HELPER, "event-wait", "ConfigureWait", "50"});
    // With the event reset again, the helper's 50 ms wait runs out and it exits with 1.
    EXPECT_EQ(TimesOut.Wait(), 1);
}

TEST_F(NamedEventTest, EventsOfAnotherProgramFolderNeverMeet) {
    TNamedEvent Here("ConfigReady");
    Here.SetEvent();
    const std::string RunHere = RunFolder();

    const std::string Other = MakeTempFolder("corvessa-platform-other");
    // Switching CORVESSA_HOME moves RunFolder, so "ConfigReady" there is a different event: it is
    // unset although Here is set.
    setenv("CORVESSA_HOME", Other.c_str(), 1);
    EXPECT_NE(RunFolder(), RunHere);
    EXPECT_FALSE(TNamedEvent("ConfigReady").IsSet());
    TChild Setter({PLATFORM_HELPER, "event-set", "ConfigReady"});
    EXPECT_EQ(Setter.Wait(), 0);
    EXPECT_TRUE(TNamedEvent("ConfigReady").IsSet());
    // Removes the other home's run folder first and then the emptied home folder. The test then
    // returns to Home, where Here must still be set.
    std::filesystem::remove_all(RunFolder());
    rmdir(Other.c_str());

    setenv("CORVESSA_HOME", Home.c_str(), 1);
    EXPECT_TRUE(Here.IsSet());
    Here.ResetEvent();
}

TEST_F(NamedEventTest, MarkerHeldByLiveProcessClearedWhenKilled) {
    EXPECT_FALSE(TRunningMarker::IsHeld("FennickRunning"));
    TChild Holder({PLATFORM_HELPER, "marker-hold", "FennickRunning"});
    ASSERT_EQ(Holder.ReadLine(), "held");
    EXPECT_TRUE(TRunningMarker::IsHeld("FennickRunning"));

    TRunningMarker Mine("FennickRunning");
    EXPECT_FALSE(Mine.TryHold());
    EXPECT_FALSE(Mine.Held());

    TChild Second({PLATFORM_HELPER, "marker-hold", "FennickRunning"});
    EXPECT_EQ(Second.ReadLine(), "busy");
    EXPECT_EQ(Second.Wait(), 2);

    Holder.Kill(SIGKILL);
    // A child killed by a signal is reported as 128 plus the signal number, here 137, and its
    // marker is free at once.
    EXPECT_EQ(Holder.Wait(), 128 + SIGKILL);
    EXPECT_FALSE(TRunningMarker::IsHeld("FennickRunning"));
    EXPECT_TRUE(Mine.TryHold());
    EXPECT_TRUE(TRunningMarker::IsHeld("FennickRunning"));
    Mine.Release();
    EXPECT_FALSE(TRunningMarker::IsHeld("FennickRunning"));
}

TEST_F(NamedEventTest, ProgramWeStartDoesNotInheritOurMarker) {
    TRunningMarker Mine("UpdaterRunning");
    ASSERT_TRUE(Mine.TryHold());
    setenv("CORVESSA_BIN", std::filesystem::path(PLATFORM_HELPER).parent_path().c_str(), 1);
    long long Pid = 0;
    ASSERT_TRUE(StartProgram("platform_helper", {"marker-hold", "ChildMarker"}, &Pid));
    ASSERT_GT(Pid, 0);
    // WaitUntil polls because the started program takes its marker some time after StartProgram
    // has returned.
    EXPECT_TRUE(WaitUntil([] { return TRunningMarker::IsHeld("ChildMarker"); }));
    Mine.Release();
    // Releasing our marker and then killing the child shows that the child held only its own
    // marker and not an inherited copy of ours.
    EXPECT_FALSE(TRunningMarker::IsHeld("UpdaterRunning"));
    kill(static_cast<pid_t>(Pid), SIGKILL);
    EXPECT_TRUE(WaitUntil([] { return !TRunningMarker::IsHeld("ChildMarker"); }));
}

TEST_F(NamedEventTest, IniWritesOfTwoProgramsAtOnceLoseNothing) {
    const std::string File = Path("FNAccounts.Ini");
    const int Count = 40;
    TChild A({PLATFORM_HELPER, "ini-write", File, "Accounts", "a", std::to_string(Count)});
    // The second writer spells the section "accounts". Section names match without regard to case,
    // so both writers land in one section with 2 × 40 = 80 keys, and none is lost to the other's
    // write.
    TChild B({PLATFORM_HELPER, "ini-write", File, "accounts", "b", std::to_string(Count)});
    ASSERT_EQ(A.Wait(), 0);
    ASSERT_EQ(B.Wait(), 0);
    TIniFile Ini(File);
    EXPECT_EQ(Ini.ReadSections().size(), 1u);
    EXPECT_EQ(Ini.ReadSection("ACCOUNTS").size(), 2u * Count);
    for (int I = 0; I < Count; ++I) {
        EXPECT_EQ(Ini.ReadInteger("Accounts", "a" + std::to_string(I), -1), I);
        EXPECT_EQ(Ini.ReadInteger("Accounts", "b" + std::to_string(I), -1), I);
    }
}
