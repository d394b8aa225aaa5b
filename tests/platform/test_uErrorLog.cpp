#include <sys/time.h>

#include <ctime>
#include <regex>
#include <stdexcept>

#include "PlatformTestUtil.h"
#include "platform/uErrorLog.h"

using namespace PlatformTest;

namespace {

// The second on the clock the log stamps with. Not time(): on Linux that reads a coarser
// clock, updated once per timer tick, which for a few milliseconds after a second begins
// still shows the one before, so a stamp taken then would lie past an After read with it.
time_t LogClockSeconds() {
    timeval Now{};
    gettimeofday(&Now, nullptr);
    return Now.tv_sec;
}

} // namespace

class ErrorLogTest : public TProgramFolderTest {};

TEST_F(ErrorLogTest, AppendsStampedLinesWithCrLf) {
    const std::string Long(3000, 'L');
    const time_t Before = LogClockSeconds();
    WriteErrorLog("TClient: Access violation");
    WriteErrorLog(Long);
    const time_t After = LogClockSeconds();

    const std::string Log = ReadFile(Path("ErrorLog.txt"));
    const std::regex Pattern("(\\d\\d)/(\\d\\d) (\\d\\d):(\\d\\d):(\\d\\d):(\\d\\d\\d) "
                             "TClient: Access violation\r\n"
                             "\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d:\\d\\d\\d (L+)\r\n");
    std::smatch M;
    ASSERT_TRUE(std::regex_match(Log, M, Pattern)) << Log.substr(0, 200);
    EXPECT_EQ(M[7].length(), 3000); // a long entry is kept whole

    // The stamp is local time, taken between Before and After.
    bool Matches = false;
    for (time_t T = Before; T <= After && !Matches; ++T) {
        tm L{};
        localtime_r(&T, &L);
        Matches = std::stoi(M[1]) == L.tm_mon + 1 && std::stoi(M[2]) == L.tm_mday &&
                  std::stoi(M[3]) == L.tm_hour && std::stoi(M[4]) == L.tm_min &&
                  std::stoi(M[5]) == L.tm_sec;
    }
    EXPECT_TRUE(Matches) << Log.substr(0, 40);
}

TEST_F(ErrorLogTest, FormatIsTheLogLineWithoutLineEnd) {
    const std::string Entry = FormatErrorLogEntry("x y");
    EXPECT_TRUE(
        std::regex_match(Entry, std::regex("\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d:\\d\\d\\d x y")))
        << Entry;
}

// Each entry stays one line, whatever line breaks its message holds (errors of the mail
// path say "account\r\nwhat went wrong").
TEST_F(ErrorLogTest, LineBreaksInTheMessageAreWrittenOut) {
    WriteErrorLog("Test\r\nPOP ERROR in STAT");
    WriteErrorLog("a\nb\rc\r\n");
    const std::string Log = ReadFile(Path("ErrorLog.txt"));
    EXPECT_TRUE(std::regex_match(Log, std::regex("\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d:\\d\\d\\d "
                                                 "Test\\\\nPOP ERROR in STAT\r\n"
                                                 "\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d:\\d\\d\\d "
                                                 "a\\\\nb\\\\nc\\\\n\r\n")))
        << Log;
}

TEST_F(ErrorLogTest, NeverRaisesWhenTheFolderIsGone) {
    setenv("CORVESSA_HOME", (Home + "/missing/folder").c_str(), 1);
    EXPECT_NO_THROW(WriteErrorLog("lost"));
    EXPECT_FALSE(std::filesystem::exists(Home + "/missing"));
}

TEST_F(ErrorLogTest, SwallowedErrorsReachTheLogOnlyWhenVerbose) {
    auto Swallow = [](const char* Where) {
        try {
            throw std::runtime_error("socket gone");
        } catch (...) {
            LogSwallowed(Where);
        }
    };
    unsetenv("CORVESSA_VERBOSE");
    Swallow("quiet");
    EXPECT_FALSE(std::filesystem::exists(Path("ErrorLog.txt")));
    setenv("CORVESSA_VERBOSE", "1", 1);
    Swallow("relay, block from the provider");
    unsetenv("CORVESSA_VERBOSE");
    const std::string Log = ReadFile(Path("ErrorLog.txt"));
    EXPECT_NE(Log.find(" relay, block from the provider: socket gone (ignored)\r\n"),
              std::string::npos)
        << Log;
    EXPECT_EQ(Log.find("quiet"), std::string::npos);
}
