/*
 * Exercises TIniFile, a reader and writer of Windows-style INI files. Sections and keys match
 * without regard to case, names and values are trimmed and unquoted on read, and each write
 * rewrites the file with CR LF line ends while keeping every line it does not touch. Integers
 * parse as strict decimal within int range, booleans as integers, and line breaks in a value
 * become spaces so it stays one key. Malformed or binary input is read without loss, erasing never
 * creates a missing file, and a failed write raises EFileWrite.
 */
#include <sys/stat.h>

#include <filesystem>

#include "PlatformTestUtil.h"
#include "platform/uIniFile.h"

using namespace PlatformTest;
using Strings = std::vector<std::string>;

class IniFileTest : public TProgramFolderTest {
protected:
    // Every test works on the same file name inside the fixture's folder.
    std::string FileName() const { return Path("FNAccounts.Ini"); }
};

TEST_F(IniFileTest, KeysAndSectionsAreCaseInsensitiveAndKeepBlanks) {
    TIniFile Ini(FileName());
    Ini.WriteString("Accounts", "Old Pop Port", "110");
    EXPECT_EQ(Ini.ReadString("ACCOUNTS", "OLD POP Port", "none"), "110");
    EXPECT_EQ(Ini.ReadInteger("accounts", "old pop port", 0), 110);
    // Spaces inside a key name count; only case is ignored.
    EXPECT_EQ(Ini.ReadString("Accounts", "OldPopPort", "none"), "none");
    // A new file gets the section and key as written, with CR LF line ends.
    EXPECT_EQ(ReadFile(FileName()), "[Accounts]\r\nOld Pop Port=110\r\n");

    // A rewrite keeps the spelling the key already has in the file.
    Ini.WriteInteger("ACCOUNTS", "OLD POP PORT", 1110);
    EXPECT_EQ(ReadFile(FileName()), "[Accounts]\r\nOld Pop Port=1110\r\n");
}

TEST_F(IniFileTest, ReadsAsWindowsTrimsNamesAndValues) {
    // Headers, names and values are trimmed; a value quoted at both ends loses its quotes but
    // keeps its inner spaces, a quote at one end stays, a line without "=" is a key with no value,
    // and the first "=" splits name from value.
    WriteFile(FileName(), "  [Main]  \r\n  Old Pop Port  =  110  \r\nQuoted = \"  a b \"\r\n"
                          "Single='x'\r\nHalf=\"x\r\nEmpty=\r\nBare line\r\nA=b=c\r\n");
    TIniFile Ini(FileName());
    EXPECT_EQ(Ini.ReadString("main", "Old Pop Port", ""), "110");
    EXPECT_EQ(Ini.ReadString("main", "Quoted", ""), "  a b ");
    EXPECT_EQ(Ini.ReadString("main", "Single", ""), "x");
    EXPECT_EQ(Ini.ReadString("main", "Half", ""), "\"x");
    // An empty value comes back empty, not as the default.
    EXPECT_EQ(Ini.ReadString("main", "Empty", "dflt"), "");
    EXPECT_EQ(Ini.ReadString("main", "A", ""), "b=c");
    // The line without "=" exists as a key, found ignoring case.
    EXPECT_TRUE(Ini.ValueExists("main", "bare line"));
    EXPECT_FALSE(Ini.ValueExists("main", "missing"));
    EXPECT_EQ(Ini.ReadString("other", "A", "dflt"), "dflt");
}

TEST_F(IniFileTest, IntegersAndBooleans) {
    struct TCase {
        const char* Value;
        int Int;   // read with default -99
        bool Bool; // read with default false
    };
    // Only plain decimal within int range parses; 0x10, trailing letters, a lone sign, an empty
    // value and 2147483648 (one above INT_MAX) all give the default. ReadBool is true for any
    // nonzero integer and gives the default for anything unparsable.
    const TCase Cases[] = {
        {"10", 10, true},
        {"0", 0, false},
        {"-5", -5, true},
        {"+7", 7, true},
        {"1", 1, true},
        {"2", 2, true},
        {"0x10", -99, false},
        {"abc", -99, false},
        {"", -99, false},
        {"12abc", -99, false},
        {"99999999999", -99, false},
        {"-2147483648", INT_MIN, true},
        {"2147483648", -99, false},
        {"-", -99, false},
        {"true", -99, false},
    };
    TIniFile Ini(FileName());
    for (const auto& C : Cases) {
        Ini.WriteString("S", "K", C.Value);
        EXPECT_EQ(Ini.ReadInteger("S", "K", -99), C.Int) << C.Value;
        EXPECT_EQ(Ini.ReadBool("S", "K", false), C.Bool) << C.Value;
    }
    // A missing key returns the given default.
    EXPECT_TRUE(Ini.ReadBool("S", "missing", true));
    Ini.WriteBool("S", "On", true);
    Ini.WriteBool("S", "Off", false);
    // Booleans are written as 1 and 0.
    EXPECT_EQ(Ini.ReadString("S", "On", ""), "1");
    EXPECT_EQ(Ini.ReadString("S", "Off", ""), "0");
    EXPECT_FALSE(Ini.ReadBool("S", "Off", true));
}

TEST_F(IniFileTest, WriteKeepsEveryOtherLineAndComment) {
    const std::string Before = "; settings of the client\r\n"
                               "stray=outside any section\r\n"
                               "[Main]\r\n"
                               "; the port\r\n"
                               "Port = 110\r\n"
                               "\r\n"
                               "[Accounts]\r\n"
                               "Count=2\r\n"
                               "  odd line without equals\r\n";
    WriteFile(FileName(), Before);
    TIniFile Ini(FileName());
    // The existing key keeps its spelling "Port", but the spaces around "=" are not kept.
    Ini.WriteString("main", "port", "2110");
    // A new key goes after the last key of its section, before the blank line that ends it.
    Ini.WriteString("Main", "New Key", "v");
    // A new section is appended after a blank separator line.
    Ini.WriteString("Extra", "X", "y");
    EXPECT_EQ(ReadFile(FileName()), "; settings of the client\r\n"
                                    "stray=outside any section\r\n"
                                    "[Main]\r\n"
                                    "; the port\r\n"
                                    "Port=2110\r\n"
                                    "New Key=v\r\n"
                                    "\r\n"
                                    "[Accounts]\r\n"
                                    "Count=2\r\n"
                                    "  odd line without equals\r\n"
                                    "\r\n"
                                    "[Extra]\r\n"
                                    "X=y\r\n");
    // Keys outside a section are not part of any section.
    EXPECT_EQ(Ini.ReadString("", "stray", "none"), "none");
    // No temporary file is left behind.
    int Files = 0;
    // Counting the entries in Home proves the write left only the ini file, with no temporary file
    // beside it.
    for ([[maybe_unused]] const auto& E : std::filesystem::directory_iterator(Home))
        ++Files;
    EXPECT_EQ(Files, 1);
}

TEST_F(IniFileTest, ListsSectionsAndKeysInFileOrder) {
    // Two headers spell one section in different case, and lines starting with ";" are comments.
    WriteFile(FileName(), "[Zeta]\r\nb=2\r\n;c=3\r\na=1\r\n[alpha]\r\nx=1\r\n[ZETA]\r\nlate=1\r\n");
    TIniFile Ini(FileName());
    // The later [ZETA] is not listed again and its key "late" is not in the section: only the
    // first occurrence counts.
    EXPECT_EQ(Ini.ReadSections(), (Strings{"Zeta", "alpha"}));
    EXPECT_EQ(Ini.ReadSection("zeta"), (Strings{"b", "a"}));
    EXPECT_EQ(Ini.ReadSectionValues("ZETA"), (Strings{"b=2", "a=1"}));
    EXPECT_TRUE(Ini.ReadSection("none").empty());
    EXPECT_TRUE(Ini.SectionExists("ALPHA"));
    EXPECT_FALSE(Ini.SectionExists("beta"));
}

TEST_F(IniFileTest, EraseSectionAndDeleteKey) {
    WriteFile(FileName(), "[A]\r\nk=1\r\n\r\n[B]\r\n; about b\r\nk=2\r\nj=3\r\n\r\n[C]\r\nk=4\r\n"
                          "[b]\r\nagain=5\r\n");
    TIniFile Ini(FileName());
    // Erasing removes every block whose header matches ignoring case, each with its comment and
    // blank lines.
    Ini.EraseSection("b");
    EXPECT_EQ(ReadFile(FileName()), "[A]\r\nk=1\r\n\r\n[C]\r\nk=4\r\n");
    EXPECT_FALSE(Ini.SectionExists("B"));
    Ini.DeleteKey("c", "K");
    // Deleting the last key leaves the header in place.
    EXPECT_EQ(ReadFile(FileName()), "[A]\r\nk=1\r\n\r\n[C]\r\n");
    EXPECT_TRUE(Ini.SectionExists("C"));
    // Erasing or deleting what is not there leaves the file alone.
    Ini.EraseSection("none");
    Ini.DeleteKey("A", "none");
    EXPECT_EQ(ReadFile(FileName()), "[A]\r\nk=1\r\n\r\n[C]\r\n");
}

TEST_F(IniFileTest, ValueWithLineBreaksStaysOneKey) {
    TIniFile Ini(FileName());
    Ini.WriteString("S", "Subject", "hi\r\n[Evil]\r\nk=1");
    // \r and \n each become a space, giving two spaces, so the value cannot start a new section or
    // key.
    EXPECT_EQ(Ini.ReadString("S", "Subject", ""), "hi  [Evil]  k=1");
    EXPECT_EQ(Ini.ReadSections(), (Strings{"S"}));
}

TEST_F(IniFileTest, WriteKeepsFilePermissions) {
    TIniFile Ini(FileName());
    Ini.WriteString("S", "K", "1");
    // The next rewrite must keep the mode set here.
    chmod(FileName().c_str(), 0600);
    Ini.WriteString("S", "K", "2");
    struct stat St {};
    ASSERT_EQ(stat(FileName().c_str(), &St), 0);
    EXPECT_EQ(St.st_mode & 0777, 0600u);
}

// One row of malformed file content, the key looked up and the value expected; Name becomes the
// name of the test instance.
struct TBadInput {
    const char* Name;
    std::string Content;
    std::string Section, Key, Expected;
};

class IniBadInputTest : public IniFileTest, public ::testing::WithParamInterface<TBadInput> {};

TEST_P(IniBadInputTest, ReadsAndRewritesWithoutLoss) {
    const auto& C = GetParam();
    WriteFile(FileName(), C.Content);
    TIniFile Ini(FileName());
    EXPECT_EQ(Ini.ReadString(C.Section, C.Key, "<default>"), C.Expected);
    // A write keeps what was read, and the file comes back with CR LF line ends.
    Ini.WriteString("Added", "Key", "v");
    EXPECT_EQ(Ini.ReadString(C.Section, C.Key, "<default>"), C.Expected);
    EXPECT_EQ(Ini.ReadString("Added", "Key", ""), "v");
    const std::string After = ReadFile(FileName());
    // Every LF must follow a CR and every CR must precede an LF, whatever line ends the input had.
    for (size_t I = 0; I < After.size(); ++I) {
        if (After[I] == '\n') {
            ASSERT_TRUE(I > 0 && After[I - 1] == '\r') << "bare LF at " << I;
        }
        if (After[I] == '\r') {
            ASSERT_TRUE(I + 1 < After.size() && After[I + 1] == '\n') << "bare CR at " << I;
        }
    }
}

// 1 << 20 gives a single value of 1,048,576 bytes.
const std::string MegabyteValue(1 << 20, 'x');

// The Binary and NulInName contents are built with explicit lengths, 20 and 12, because they hold
// NUL bytes that would end a C string. A leading byte order mark is skipped, an unclosed header
// still names its section, and a bare CR or a bare LF each ends a line.
INSTANTIATE_TEST_SUITE_P(
    Table, IniBadInputTest,
    ::testing::Values(
        TBadInput{"Missing", "", "S", "K", "<default>"},
        TBadInput{"Binary", std::string("[S]\r\nK=a\0b\xff\x01z\r\nJ=2\r\n", 20), "S", "K",
                  std::string("a\0b\xff\x01z", 6)},
        TBadInput{"NulInName", std::string("[S\0x]\r\nK=1\r\n", 12), "S", "K", "<default>"},
        TBadInput{"MegabyteLine", "[S]\r\nK=" + MegabyteValue + "\r\nJ=2", "S", "K", MegabyteValue},
        TBadInput{"CrOnly", "[S]\rA=1\rK=2\r", "S", "K", "2"},
        TBadInput{"LfOnly", "[S]\nA=1\nK=3\n", "S", "K", "3"},
        TBadInput{"NoFinalLineEnd", "[S]\r\nK=4", "S", "K", "4"},
        TBadInput{"ByteOrderMark", "\xEF\xBB\xBF[S]\r\nK=5\r\n", "S", "K", "5"},
        TBadInput{"UnclosedSection", "[S\r\nK=6\r\n", "S", "K", "6"}),
    [](const ::testing::TestParamInfo<TBadInput>& Info) { return Info.param.Name; });

TEST_F(IniFileTest, MissingFileReadsEmpty) {
    TIniFile Ini(Path("nothing.ini"));
    EXPECT_TRUE(Ini.ReadSections().empty());
    EXPECT_FALSE(Ini.SectionExists("S"));
    EXPECT_EQ(Ini.ReadInteger("S", "K", 7), 7);
    // Erasing or deleting in a missing file must not create it.
    Ini.EraseSection("S");
    Ini.DeleteKey("S", "K");
    EXPECT_FALSE(std::filesystem::exists(Path("nothing.ini")));
}

TEST_F(IniFileTest, UnwritableFolderRaisesFileWriteError) {
    // A plain file stands where a folder is needed.
    WriteFile(Path("plain-file"), "not a folder");
    for (const std::string& Name : {Path("no-such-folder/x.ini"), Path("plain-file/x.ini")}) {
        TIniFile Ini(Name);
        try {
            Ini.WriteString("S", "K", "v");
            ADD_FAILURE() << "no error writing " << Name;
        } catch (const EFileWrite& E) {
            EXPECT_EQ(E.Message(), "file write error on: " + Name);
        }
        // The value that failed to write is not returned afterwards.
        EXPECT_EQ(Ini.ReadString("S", "K", "unchanged"), "unchanged");
    }
}
