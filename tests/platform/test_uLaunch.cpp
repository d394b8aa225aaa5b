/*
 * Checks the launcher. StartProgram runs only a bare program name found in the folder that
 * CORVESSA_BIN names, and reports the child's pid. In this headless run, OpenDocument and OpenHelp
 * only print "open: <target>" to stderr.
 */
#include "PlatformTestUtil.h"
#include "platform/uLaunch.h"
#include "platform/uNamedEvent.h"

using namespace PlatformTest;

class LaunchTest : public TProgramFolderTest {
protected:
    void SetUp() override {
        TProgramFolderTest::SetUp();
        // Points CORVESSA_BIN at the helper's own directory, so StartProgram can find
        // "platform_helper" by its bare name.
        setenv("CORVESSA_BIN", std::filesystem::path(PLATFORM_HELPER).parent_path().c_str(), 1);
    }
};

TEST_F(LaunchTest, StartsSiblingProgramInProgramFolder) {
    TNamedEvent Event("Started");
    // The event is reset first so that a set left over from before cannot satisfy the wait; only
    // the helper's event-set may set it.
    Event.ResetEvent();
    long long Pid = 0;
    ASSERT_TRUE(StartProgram("platform_helper", {"event-set", "Started"}, &Pid));
    EXPECT_GT(Pid, 0);
    EXPECT_TRUE(Event.WaitFor(20000));
    Event.ResetEvent();
}

TEST_F(LaunchTest, RefusesMissingProgramsAndPaths) {
    EXPECT_FALSE(StartProgram("NoSuchProgram"));
    // A name containing a path is refused, as are an unknown name and an empty one.
    EXPECT_FALSE(StartProgram("../tests/platform_helper"));
    EXPECT_FALSE(StartProgram(""));
}

TEST_F(LaunchTest, HeadlessOpenOnlyReportsTarget) {
    ::testing::internal::CaptureStderr();
    EXPECT_TRUE(OpenDocument("http://127.0.0.1:2680/help.html"));
    EXPECT_TRUE(OpenDocument(Home + "/ErrorLog.txt"));
    EXPECT_FALSE(OpenDocument(""));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "open: http://127.0.0.1:2680/help.html\nopen: " + Home + "/ErrorLog.txt\n");
}

TEST_F(LaunchTest, HelpOpensTheContextAnchor) {
    const std::string Bin = Home + "/bin";
    std::filesystem::create_directory(Bin);
    setenv("CORVESSA_BIN", Bin.c_str(), 1);
    // OpenHelp fails while the help file is missing. Once the file is written, OpenHelp opens it
    // as a file URL with the context number 12 as its anchor.
    EXPECT_FALSE(OpenHelp(12)); // no help file
    WriteFile(Bin + "/CorvessaHelp.html", "<html></html>");
    ::testing::internal::CaptureStderr();
    EXPECT_TRUE(OpenHelp(12));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "open: file://" + Bin + "/CorvessaHelp.html#12\n");
}
