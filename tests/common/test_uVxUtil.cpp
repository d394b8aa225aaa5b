/*
 * Covers the uVxUtil helpers. These include number text cleanup and conversion, half-to-even
 * rounding, splitting and trimming strings, case-insensitive prefix matching, splitting text into
 * lines, parent paths, the reversible byte scrambling, searching for and deleting files, and an
 * event wait that keeps a message pump running. TempDir gives each test its own folder and removes
 * it in its destructor. Its Touch creates a file along with any missing parent folders. WaitTest
 * clears the message pump after each test, because SetMessagePump sets state that later waits
 * would use.
 */
#include "TestFolder.h"
#include "common/uVxUtil.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace std::string_literals;

namespace {

// An input string paired with its expected output, shared by the string table tests.
struct StrCase {
    std::string In;
    std::string Out;
};

// A fresh folder for each test that touches files.
class TempDir {
public:
    TempDir() : Path(MakeTempFolder("vxutil")) {}
    ~TempDir() {
        std::error_code Ec;
        fs::remove_all(Path, Ec);
    }
    // Joins a relative name onto the folder path with '/', giving the full path that results are
    // compared against.
    std::string operator/(const std::string& Name) const { return Path + "/" + Name; }
    void Touch(const std::string& Name, const std::string& Data = "x") const {
        fs::create_directories(fs::path(*this / Name).parent_path());
        std::ofstream(*this / Name) << Data;
    }
    std::string Path;
};

} // namespace

TEST(StripToNumber, Cases) {
    // StripToNumber keeps digits, the first point, and a minus only when it comes before any digit
    // or point. Later points and dashes are dropped: "1.2.3" gives "1.23" and "12-3" gives "123".
    // A zero is prepended only when the result starts with the point, so ".5" becomes "0.5" but
    // "-.5" stays. Input with no digit or point gives "0".
    const std::vector<StrCase> Cases = {
        {"abc", "0"},
        {"-", "0"},
        {" 1,234.56 USD", "1234.56"},
        {"1.2.3", "1.23"},
        {".5", "0.5"},
        {"12-3", "123"},
        {"-.5", "-.5"},
        {".", "0."},
        {"--5", "-5"},
        {"", "0"},
        {"12.7", "12.7"},
        {"x-7", "-7"},
        {"4\0"
         "99"s,
         "4"}, // stops at the first NUL
    };
    for (const auto& C : Cases)
        EXPECT_EQ(StripToNumber(C.In), C.Out) << "input «" << C.In << "»";
}

TEST(NumberText, IntAndFloat) {
    // NumberTextToInt strips the text first and then needs a whole 32-bit value. A point, or any
    // value outside -2147483648..2147483647, raises EConvertError, while text with no digits gives
    // 0.
    EXPECT_EQ(NumberTextToInt("port 110"), 110);
    EXPECT_EQ(NumberTextToInt("--5"), -5);
    EXPECT_EQ(NumberTextToInt("abc"), 0);
    EXPECT_EQ(NumberTextToInt("2147483647"), 2147483647);
    EXPECT_EQ(NumberTextToInt("-2147483648"), -2147483647 - 1);
    for (const char* Bad : {"12.7", "2147483648", "-2147483649", ".5", "99999999999"})
        EXPECT_THROW(NumberTextToInt(Bad), EConvertError) << Bad;

    // NumberTextToFloat strips the text the same way, so "." reads as 0 and "1.2.3" as 1.23. Four
    // hundred nines exceed the double range and raise EConvertError.
    EXPECT_DOUBLE_EQ(NumberTextToFloat(" 1,234.56 USD"), 1234.56);
    EXPECT_DOUBLE_EQ(NumberTextToFloat("-.5"), -0.5);
    EXPECT_DOUBLE_EQ(NumberTextToFloat("."), 0.0);
    EXPECT_DOUBLE_EQ(NumberTextToFloat("1.2.3"), 1.23);
    EXPECT_THROW(NumberTextToFloat(std::string(400, '9')), EConvertError);
}

TEST(RoundToDigits, HalvesToEven) {
    struct Case {
        int Digits;
        double X, Want;
    };
    // Ties round to the even neighbour at the last kept digit: 1.125 at two places gives 1.12, and
    // 0.35 at one place gives 0.4. With -2 digits, 1234.5 comes out as 1234.
    const Case Cases[] = {{0, 2.5, 2},        {0, 3.5, 4},      {0, -2.5, -2},
                          {-2, 1234.5, 1234}, {2, 1.125, 1.12}, {1, 0.25, 0.2},
                          {1, 0.35, 0.4},     {3, 1.0004, 1.0}, {5, 1.23456789, 1.23457},
                          {0, 2.6, 3}};
    for (const auto& C : Cases)
        EXPECT_DOUBLE_EQ(RoundToDigits(C.Digits, C.X), C.Want) << C.Digits << " " << C.X;
}

TEST(SplitFirst, Cases) {
    struct Case {
        std::string S;
        char Delim;
        std::string Head, Rest;
    };
    // SplitFirst overwrites Head with the text before the first delimiter and leaves the text
    // after it in S. With no delimiter, all of S goes to Head and S becomes empty.
    const Case Cases[] = {
        {"a:b:c", ':', "a", "b:c"},
        {"abc", ':', "abc", ""},
        {"", ':', "", ""},
        {":x", ':', "", "x"},
        {"x:", ':', "x", ""},
        {"a@b=39000:Hi", '@', "a", "b=39000:Hi"},
        {"ab\0c:d"s, ':', "ab", "c:d"}, // a NUL ends the field like the delimiter
    };
    for (const auto& C : Cases) {
        std::string S = C.S, Head = "old";
        SplitFirst(S, C.Delim, Head);
        EXPECT_EQ(Head, C.Head) << "«" << C.S << "»";
        EXPECT_EQ(S, C.Rest) << "«" << C.S << "»";
    }
    // Field by field through a record.
    std::string Rec = "a@b=39000:Hi", H;
    SplitFirst(Rec, '@', H);
    SplitFirst(Rec, '=', H);
    EXPECT_EQ(H, "b");
    SplitFirst(Rec, ':', H);
    EXPECT_EQ(H, "39000");
    EXPECT_EQ(Rec, "Hi");
}

TEST(StringRoutines, TrimRemove) {
    // TrimLeadingChar removes only leading repeats of the given character and leaves trailing
    // ones.
    EXPECT_EQ(TrimLeadingChar('0', "000120"), "120");
    EXPECT_EQ(TrimLeadingChar('0', "000"), "");
    EXPECT_EQ(TrimLeadingChar(' ', "a  "), "a  ");

    EXPECT_EQ(RemoveChars("<a@b.c>", "<>"), "a@b.c");
    // RemoveChars drops every occurrence of any listed character, and an embedded NUL ends the
    // input.
    EXPECT_EQ(RemoveChars("a-b-c", "--"), "abc");
    EXPECT_EQ(RemoveChars("ab\0cd"s, "x"), "ab");
    EXPECT_EQ(RemoveChars("", "x"), "");

    // TrimTrailingLineBreaks removes repeated trailing CR LF pairs, as in "x\r\n\r\n" giving "x",
    // and keeps a lone LF and any CR inside the text.
    const std::vector<StrCase> Trim = {{"abc\r\n", "abc"}, {"\r\n", "\r"},     {"", ""},
                                       {"\n", "\n"},       {"x\r\n\r\n", "x"}, {"a\rb\n", "a\rb"}};
    for (const auto& C : Trim)
        EXPECT_EQ(TrimTrailingLineBreaks(C.In), C.Out);

    // RemoveFirst removes only the first match and is case-sensitive. An empty pattern changes
    // nothing.
    EXPECT_EQ(RemoveFirst("[G]", "[G] hello [G]"), " hello [G]");
    EXPECT_EQ(RemoveFirst("[g]", "[G] hello"), "[G] hello");
    EXPECT_EQ(RemoveFirst("", "abc"), "abc");
    EXPECT_EQ(RemoveFirst("abc", "abc"), "");
}

TEST(ComparePrefix, Cases) {
    struct Case {
        std::string A, B;
        int Want; // 0 match, otherwise only the sign matters
    };
    // A zero result means one string starts with the other when ASCII letters are compared without
    // case. Other bytes keep their codes, so '[' against '{' gives a positive result.
    const Case Cases[] = {
        {"", "", 0},
        {"abc", "", 0},
        {"", "abc", -1},
        {"AB", "abc", 0},
        {"+OK 2 320", "+OK", 0},
        {"Mail", "Mail Delivery System", 0},
        {"postmaster@example.com", "Postmaster", 0},
        // B shorter: the start of A against B; otherwise the start of B against A.
        {"abcd", "abd", -1},
        {"abd", "abc", -1},
        {"abb", "abc", 1},
        {"-ERR", "+OK", 1},
        {"\xE4x", "\xC4x", -1}, // only A-Z/a-z fold: other bytes compare by code
        {"[", "{", 1},
    };
    for (const auto& C : Cases) {
        const int R = ComparePrefix(C.A, C.B);
        const int Sign = (R > 0) - (R < 0);
        EXPECT_EQ(Sign, C.Want) << "«" << C.A << "» «" << C.B << "»";
    }
}

TEST(ComparePrefix, IndexAndFind) {
    const TStringVector List = {"MAILER-DAEMON", "postmaster", "Mail Delivery"};
    // IndexOfPrefix returns the index of an entry that starts the text, ignoring case, or -1.
    // FindPrefix reports the same index through its out parameter and sets it to -1 on a miss.
    EXPECT_EQ(IndexOfPrefix(List, "Postmaster@host"), 1);
    EXPECT_EQ(IndexOfPrefix(List, "mail delivery subsystem"), 2);
    EXPECT_EQ(IndexOfPrefix(List, "bob"), -1);
    EXPECT_EQ(IndexOfPrefix({}, "x"), -1);
    int Index = 99;
    EXPECT_TRUE(FindPrefix(List, "mailer-daemon@x", Index));
    EXPECT_EQ(Index, 0);
    EXPECT_FALSE(FindPrefix(List, "bob", Index));
    EXPECT_EQ(Index, -1);
}

TEST(TextToLines, Cases) {
    struct Case {
        std::string Text;
        TStringVector Want;
    };
    // Two CR LF pairs in a row give one empty line, and further pairs add no more. Doubled bare
    // LFs give none, and a single leading CR LF is dropped. A bare CR also ends a line.
    const Case Cases[] = {
        {"a\r\nb", {"a", "b"}},   {"a\r\n\r\nb", {"a", "", "b"}},
        {"a\n\nb", {"a", "b"}},   {"a\r\n\r\n\r\nb", {"a", "", "b"}},
        {"\r\n\r\nX", {"", "X"}}, {"\r\n\r\n", {""}},
        {"\r\nX", {"X"}},         {"", {}},
        {"one", {"one"}},         {"a\rb\rc\r\n", {"a", "b", "c"}},
    };
    for (const auto& C : Cases) {
        // TextToLines appends to the list, so the item "kept" must still come first.
        TStringVector List = {"kept"};
        TextToLines(C.Text, List);
        TStringVector Want = {"kept"};
        Want.insert(Want.end(), C.Want.begin(), C.Want.end());
        EXPECT_EQ(List, Want) << "«" << C.Text << "»";
    }
}

TEST(ParentPath, Cases) {
    struct Case {
        std::string Path;
        int Levels;
        std::string Want;
    };
    // ParentPath removes Levels trailing parts, treating both '\\' and '/' as separators and
    // ignoring one trailing separator. It stops at a drive such as C:, returns an empty string
    // when no separator remains, and returns the path unchanged for 0 levels.
    const Case Cases[] = {
        {"C:\\a\\b\\prog.exe", 1, "C:\\a\\b"},
        {"C:\\a\\b\\", 1, "C:\\a"},
        {"C:\\a", 5, "C:"},
        {"prog.exe", 1, ""},
        {"", 1, ""},
        {"/opt/corvessa/bin/CorvessaClient", 1, "/opt/corvessa/bin"},
        {"/opt/corvessa/bin/CorvessaClient", 2, "/opt/corvessa"},
        {"/opt/corvessa/", 1, "/opt"},
        {"/opt/x\\y", 1, "/opt/x"},
        {"/opt/corvessa", 0, "/opt/corvessa"},
    };
    for (const auto& C : Cases)
        EXPECT_EQ(ParentPath(C.Path, C.Levels), C.Want) << C.Path << " " << C.Levels;
}

TEST(IsNumberText, Cases) {
    // Only digits and spaces pass, and empty text passes too. A sign, a letter or a tab fails.
    EXPECT_TRUE(IsNumberText(""));
    EXPECT_TRUE(IsNumberText("12 34.5"));
    EXPECT_FALSE(IsNumberText("-1"));
    EXPECT_FALSE(IsNumberText("1a"));
    EXPECT_FALSE(IsNumberText("1\t2"));
}

TEST(Scramble, RoundTripEveryByte) {
    // All 256 byte values are scrambled together. This checks that the length stays the same, the
    // text changes, and unscrambling restores every byte.
    std::string All;
    for (int i = 0; i < 256; ++i)
        All += static_cast<char>(i);
    const std::string S = ScrambleText(All);
    EXPECT_EQ(S.size(), All.size());
    EXPECT_NE(S, All);
    EXPECT_EQ(UnscrambleText(S), All);
    // Each byte maps to exactly one byte: the scrambled alphabet is a permutation.
    std::string Sorted = S;
    std::sort(Sorted.begin(), Sorted.end(),
              [](char A, char B) { return (unsigned char)A < (unsigned char)B; });
    EXPECT_EQ(Sorted, All);
    EXPECT_EQ(UnscrambleText(ScrambleText("secret pass")), "secret pass");
    EXPECT_NE(ScrambleText("secret pass"), "secret pass");
    EXPECT_EQ(ScrambleText(""), "");
}

TEST(Version, CompiledIn) {
    EXPECT_EQ(GetFileVersionText(), "1.0.3.2");
}

TEST(LoginName, MatchesProcessUser) {
    const std::string Name = GetLoginName();
    EXPECT_FALSE(Name.empty());
    // For root the name is checked directly. For other users, the USER variable must agree when it
    // is set.
    if (geteuid() == 0) {
        EXPECT_EQ(Name, "root");
    } else if (const char* User = std::getenv("USER")) {
        EXPECT_EQ(Name, User);
    }
}

TEST(FindFileInTree, DepthFirstSkippingDotEntries) {
    TempDir D;
    D.Touch("a/other.txt");
    D.Touch("b/deep/prefs.js", "found");
    D.Touch(".hidden/prefs.js");
    // The search goes depth-first, skips dot folders so .hidden is never chosen, and returns the
    // full path. A miss or a missing start folder gives an empty string.
    EXPECT_EQ(FindFileInTree(D.Path, "prefs.js"), D / "b/deep/prefs.js");
    EXPECT_EQ(FindFileInTree(D.Path, "missing"), "");
    EXPECT_EQ(FindFileInTree(D / "nowhere", "prefs.js"), "");
    // A file directly in Dir wins over anything below.
    D.Touch("prefs.js");
    EXPECT_EQ(FindFileInTree(D.Path, "prefs.js"), D / "prefs.js");
    // A folder of that name is not a hit, and a link loop does not hang the search.
    TempDir E;
    fs::create_directories(E / "x/prefs.js");
    // The link points back at E itself, so following it would walk the same tree again and again.
    fs::create_directory_symlink(E.Path, E / "x/loop");
    EXPECT_EQ(FindFileInTree(E.Path, "prefs.js"), "");
}

TEST(ShellDelete, FilesFoldersAndMasks) {
    TempDir D;
    D.Touch("one.txt");
    D.Touch("dir/sub/f.txt");
    D.Touch("m/a.vmg");
    D.Touch("m/B.VMG");
    D.Touch("m/keep.txt");
    // ShellDelete removes a single file, a whole folder tree, or the files that match a wildcard
    // mask. The mask ignores case, so *.vmg also removes B.VMG, and it leaves other files alone.
    EXPECT_TRUE(ShellDelete(D / "one.txt"));
    EXPECT_FALSE(fs::exists(D / "one.txt"));
    EXPECT_TRUE(ShellDelete(D / "dir"));
    EXPECT_FALSE(fs::exists(D / "dir"));
    EXPECT_TRUE(ShellDelete(D / "m/*.vmg"));
    EXPECT_FALSE(fs::exists(D / "m/a.vmg"));
    EXPECT_FALSE(fs::exists(D / "m/B.VMG"));
    EXPECT_TRUE(fs::exists(D / "m/keep.txt"));
    // The result is false when nothing matches, when the path is empty, or when the mask's folder
    // is missing.
    EXPECT_FALSE(ShellDelete(D / "nothing-here"));
    EXPECT_FALSE(ShellDelete(""));
    EXPECT_FALSE(ShellDelete(D / "no-such-dir/*.vmg"));
}

TEST(ShellDelete, FailureReportedAsFalse) {
    EXPECT_FALSE(ShellDelete("/proc/version")); // not even root deletes this
    if (geteuid() == 0) return;                 // root may delete from a read-only folder
    TempDir D;
    D.Touch("ro/f.txt");
    // A read-only parent folder makes the delete fail. Permissions are restored afterwards so
    // TempDir can remove the folder.
    fs::permissions(D / "ro", fs::perms::owner_read | fs::perms::owner_exec);
    EXPECT_FALSE(ShellDelete(D / "ro/f.txt"));
    EXPECT_TRUE(fs::exists(D / "ro/f.txt"));
    fs::permissions(D / "ro", fs::perms::owner_all);
}

class WaitTest : public ::testing::Test {
protected:
    void TearDown() override { SetMessagePump(nullptr); }
};

TEST_F(WaitTest, SignalledEventReturnsAtOnce) {
    TEvent Ev;
    Ev.SetEvent();
    const auto T0 = std::chrono::steady_clock::now();
    // The event is already set, so the wait returns at once and the 30 s limit never applies.
    EXPECT_NO_THROW(WaitForEventOrFail(Ev, 30, "never"));
    EXPECT_LT(std::chrono::steady_clock::now() - T0, std::chrono::seconds(5));
}

TEST_F(WaitTest, TimesOutWithMessageAfterTheGivenSeconds) {
    TEvent Ev;
    std::atomic<int> Pumped{0};
    SetMessagePump([&] { ++Pumped; });
    const auto T0 = std::chrono::steady_clock::now();
    try {
        // Nothing sets the event, so after the 1 s limit EWaitTimeOut carries the given message.
        // The pump is called many times during the wait.
        WaitForEventOrFail(Ev, 1, "Timeout waiting for reply");
        FAIL() << "no time-out";
    } catch (const EWaitTimeOut& E) {
        EXPECT_STREQ(E.what(), "Timeout waiting for reply");
    }
    // Never earlier than the retries allow (1 s of waits), and messages kept running.
    EXPECT_GE(std::chrono::steady_clock::now() - T0, std::chrono::milliseconds(990));
    EXPECT_GT(Pumped.load(), 10);
}

TEST_F(WaitTest, WithoutPumpTimesOutToo) {
    TEvent Ev;
    const auto T0 = std::chrono::steady_clock::now();
    // With zero seconds and no pump, the call still waits at least about 85 ms before throwing.
    EXPECT_THROW(WaitForEventOrFail(Ev, 0, "quick"), EWaitTimeOut);
    EXPECT_GE(std::chrono::steady_clock::now() - T0, std::chrono::milliseconds(85));
}

TEST_F(WaitTest, EventSetByAHandlerInsideThePumpEndsTheWait) {
    TEvent Ev;
    int Calls = 0;
    // The handler that sets the event runs inside the message pump, as socket handlers do.
    SetMessagePump([&] {
        // The third pump call sets the event and the wait ends right after it, so the pump runs
        // exactly three times.
        if (++Calls == 3) Ev.SetEvent();
    });
    const auto T0 = std::chrono::steady_clock::now();
    EXPECT_NO_THROW(WaitForEventOrFail(Ev, 30, "never"));
    EXPECT_EQ(Calls, 3);
    EXPECT_LT(std::chrono::steady_clock::now() - T0, std::chrono::seconds(20));
}

TEST_F(WaitTest, EventSetByAnotherThread) {
    TEvent Ev;
    std::thread T([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        Ev.SetEvent();
    });
    // The other thread sets the event after 150 ms. The event is still set after the wait, and
    // after ResetEvent a zero-length WaitFor returns false.
    EXPECT_NO_THROW(WaitForEventOrFail(Ev, 30, "never"));
    T.join();
    EXPECT_TRUE(Ev.IsSet());
    Ev.ResetEvent();
    EXPECT_FALSE(Ev.WaitFor(0));
}
