// The registry store on small Wine prefixes, the autostart entry and the process list.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "platform/uAutostart.h"
#include "platform/uProcessList.h"
#include "platform/uRegistry.h"

namespace fs = std::filesystem;

namespace {

// Reads the whole file as bytes; a file that cannot be opened yields an empty string rather than
// an error.
std::string ReadFile(const std::string& Path) {
    std::ifstream In(Path, std::ios::binary);
    std::stringstream S;
    S << In.rdbuf();
    return S.str();
}

// Replaces the file with Text byte for byte, so a test controls every line ending the parser sees.
void WriteFile(const std::string& Path, const std::string& Text) {
    std::ofstream Out(Path, std::ios::binary);
    Out << Text;
}

// Splits on "\n" only, keeping any "\r", and yields nothing for the text after a final newline, so
// two results pair up line by line.
std::vector<std::string> Lines(const std::string& Text) {
    std::vector<std::string> L;
    std::stringstream S(Text);
    for (std::string Line; std::getline(S, Line);)
        L.push_back(Line);
    return L;
}

// A realistic user.reg: Outlook Express and an Outlook XP profile with UTF-16LE blocks, a
// wrapped hex value, an expandable string, escapes, comments and Wine's own lines.
const char* const UserReg =
    "WINE REGISTRY Version 2\n"
    ";; All keys relative to \\\\User\\\\S-1-5-21-0-0-0-1000\n"
    "\n"
    "#arch=win64\n"
    "\n"
    "[Software\\\\Microsoft\\\\Internet Account Manager\\\\Accounts\\\\00000001] 1700000000\n"
    "#time=1da1b2c3d4e5f60\n"
    "\"Account Name\"=\"pop.example.com\"\n"
    "\"POP3 Port\"=dword:0000006e\n"
    "\"POP3 Server\"=\"pop.example.com\"\n"
    "\"SMTP Email Address\"=\"anne@example.com\"\n"
    "\n"
    "[Software\\\\Microsoft\\\\Windows NT\\\\CurrentVersion\\\\Windows Messaging "
    "Subsystem\\\\Profiles\\\\Outlook\\\\9375CFF0413111D3B88A00104B2A6676\\\\00000002] "
    "1700000000\n"
    "#time=1da1b2c3d4e5f60\n"
    "\"Account Name\"=hex:4d,00,61,00,69,00,6c,00,00,00\n"
    "\"SMTP Server\"=hex:73,00,6d,00,74,00,70,00,2e,00,65,00,78,00,61,00,6d,00,2e,00,63,\\\n"
    "  00,6f,00,6d,00,00,00\n"
    "\"Store\"=str(2):\"%USERPROFILE%\\\\Mail\"\n"
    ";; a comment that stays\n"
    "@=\"default \\\"quoted\\\" caf\\xe9\"\n"
    "\n"
    "[Software\\\\Qualcomm\\\\Eudora] 1700000000\n"
    "#time=1da1b2c3d4e5f60\n"
    "\"IniFile\"=\"C:\\\\Program Files\\\\Eudora\\\\eudora.ini\"\n"
    "\n"
    "[Software\\\\Microsoft\\\\Office\\\\9.0] 1700000000\n"
    "\n";

// Gives every test a fresh prefix holding a copy of UserReg as user.reg.
class RegistryTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Root combines the process id and the running test's name, so concurrent test processes
        // and different tests never share a folder.
        Root = fs::temp_directory_path() /
               ("corvessa-reg-" + std::to_string(getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // Clears what an earlier run with the same name may have left behind.
        fs::remove_all(Root);
        fs::create_directories(Root / "prefix");
        // The registry code under test finds user.reg through WINEPREFIX; the overwrite flag
        // replaces the value left by the previous test.
        setenv("WINEPREFIX", (Root / "prefix").c_str(), 1);
        UserFile = (Root / "prefix" / "user.reg").string();
        WriteFile(UserFile, UserReg);
    }
    // TearDown runs even after a failed assertion, so the prefix never outlives its test.
    void TearDown() override { fs::remove_all(Root); }
    fs::path Root;
    std::string UserFile;
};

// Checks that a string, a dword, binary hex data, an expandable string and the default value each
// read back as written in UserReg.
TEST_F(RegistryTest, ReadsAllValueKindsOfARealisticFile) {
    TRegistry R;
    ASSERT_TRUE(
        R.OpenKey("\\Software\\Microsoft\\Internet Account Manager\\Accounts\\00000001", false));
    EXPECT_EQ(R.ReadString("account name"), "pop.example.com"); // names ignore case
    // Stored as dword:0000006e, and hex 6e is 110.
    EXPECT_EQ(R.ReadInteger("POP3 Port"), 110);
    EXPECT_EQ(R.GetDataType("POP3 Port"), rdInteger);
    EXPECT_EQ(R.GetDataSize("POP3 Server"), 32); // 15 characters and the terminator, UTF-16
    // Asking for an integer from a string value throws instead of converting.
    EXPECT_THROW(R.ReadInteger("POP3 Server"), ERegistryException);
    // A name that is absent reports false rather than throwing.
    EXPECT_FALSE(R.ValueExists("Email"));

    // The path spells SOFTWARE and the hex-digit key in a different case than the file does, so
    // key lookup must ignore case as well.
    ASSERT_TRUE(
        R.OpenKey("\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Windows Messaging "
                  "Subsystem\\Profiles\\Outlook\\9375cff0413111d3b88a00104b2a6676\\00000002",
                  false));
    // A hex: value counts as binary even though its bytes hold UTF-16 text.
    EXPECT_EQ(R.GetDataType("SMTP Server"), rdBinary);
    // The value is split over two lines by a trailing backslash: 21 bytes on the first and 7 on
    // the continuation give 28, that is 13 characters plus a terminator, times two.
    EXPECT_EQ(R.GetDataSize("SMTP Server"), 28);
    EXPECT_EQ(R.ReadBinaryData("SMTP Server"),
              Utf8ToUtf16Le("smtp.exam.com") + std::string(2, '\0'));
    EXPECT_EQ(R.ReadBinaryData("Account Name"), Utf8ToUtf16Le("Mail") + std::string(2, '\0'));
    // The str(2): prefix marks an expandable string; ReadString returns it unexpanded, with its
    // doubled backslash reduced to one.
    EXPECT_EQ(R.GetDataType("Store"), rdExpandString);
    EXPECT_EQ(R.ReadString("Store"), "%USERPROFILE%\\Mail");
    // The empty name reads the @ default value; each \" becomes a quote and \xe9 is re-encoded as
    // two UTF-8 bytes.
    EXPECT_EQ(R.ReadString(""), "default \"quoted\" caf\xc3\xa9");
    // Names come back in file order, with the default value as "" and the comment line between
    // them skipped.
    EXPECT_EQ(R.GetValueNames(),
              (std::vector<std::string>{"Account Name", "SMTP Server", "Store", ""}));
}

// Only the sections in UserReg are stored; Software and the keys directly below it exist only as
// parts of those paths, and GetKeyNames lists them in the order they first appear.
TEST_F(RegistryTest, SubkeysComeInFileOrderIncludingImpliedOnes) {
    TRegistry R;
    ASSERT_TRUE(R.OpenKey("\\Software", false));
    EXPECT_EQ(R.GetKeyNames(), (std::vector<std::string>{"Microsoft", "Qualcomm"}));
    ASSERT_TRUE(R.OpenKey("Microsoft", false)); // relative to the open key
    EXPECT_EQ(R.GetKeyNames(),
              (std::vector<std::string>{"Internet Account Manager", "Windows NT", "Office"}));
    // Every path component is matched without regard to case.
    EXPECT_TRUE(R.KeyExists("\\software\\microsoft\\office\\9.0"));
    // A prefix of a key name is no match: components compare whole.
    EXPECT_FALSE(R.KeyExists("\\Software\\Microsoft\\Offic"));
    // Without the create flag, a missing key gives false.
    EXPECT_FALSE(R.OpenKey("\\Software\\Netscape", false));
}

TEST_F(RegistryTest, AChangeLeavesEveryOtherLineAsItWas) {
    {
        // This first object lives in its own scope, so it is gone before the file is compared.
        TRegistry R;
        ASSERT_TRUE(R.OpenKey("\\Software\\Microsoft\\Internet Account Manager\\Accounts\\00000001",
                              false));
        R.WriteString("POP3 Server", "LOCALHOST");
        R.WriteInteger("POP3 Port", 2501);
    }
    // Comparing against UserReg line by line checks that unrelated lines, comments and the #time
    // lines stay untouched.
    std::vector<std::string> Before = Lines(UserReg), After = Lines(ReadFile(UserFile));
    // Values are rewritten in place, so the line count does not change.
    ASSERT_EQ(Before.size(), After.size());
    int Changed = 0;
    for (size_t I = 0; I < Before.size(); ++I) {
        if (Before[I] == After[I]) continue;
        ++Changed;
        // 2501 is hex 9c5, and a dword is written as eight hex digits.
        EXPECT_TRUE(After[I] == "\"POP3 Server\"=\"LOCALHOST\"" ||
                    After[I] == "\"POP3 Port\"=dword:000009c5")
            << After[I];
    }
    // Exactly the two rewritten lines differ.
    EXPECT_EQ(Changed, 2);

    // Writing the same bytes back restores the original file exactly.
    TRegistry R;
    ASSERT_TRUE(
        R.OpenKey("\\Software\\Microsoft\\Internet Account Manager\\Accounts\\00000001", false));
    R.WriteString("POP3 Server", "pop.example.com");
    R.WriteInteger("POP3 Port", 110);
    // The file matches while R is still alive, so each write reaches disk at once; restoring the
    // old values restores every byte, header and timestamps included.
    EXPECT_EQ(ReadFile(UserFile), UserReg);
}

TEST_F(RegistryTest, UnicodeBlocksRoundTripAndWrapLikeWine) {
    // Nine characters take 18 bytes in UTF-16LE, and 6 zero bytes bring the block to 24.
    const std::string Block = Utf8ToUtf16Le("LOCALHOST") + std::string(6, '\0'); // 24 bytes
    // At 40 bytes, the value is longer than one line of hex and must wrap.
    const std::string Long(40, '\x5a');
    {
        TRegistry R;
        ASSERT_TRUE(R.OpenKey("\\Software\\Microsoft\\Windows NT\\CurrentVersion\\Windows "
                              "Messaging Subsystem\\Profiles\\Outlook\\"
                              "9375CFF0413111D3B88A00104B2A6676\\00000002",
                              false));
        R.WriteBinaryData("SMTP Server", Block);
        R.WriteBinaryData("Long", Long);
    }
    const std::string Text = ReadFile(UserFile);
    // The 24 bytes wrap like the seeded value: 20 on the first line, then a backslash, and the
    // remaining 4 on a continuation line indented by two spaces.
    EXPECT_NE(Text.find("\"SMTP Server\"=hex:4c,00,4f,00,43,00,41,00,4c,00,48,00,4f,00,53,00,"
                        "54,00,00,00,\\\n  00,00,00,00\n"),
              std::string::npos)
        << Text;
    TRegistry R;
    ASSERT_TRUE(
        R.OpenKey("\\Software\\Microsoft\\Windows NT\\CurrentVersion\\Windows Messaging "
                  "Subsystem\\Profiles\\Outlook\\9375CFF0413111D3B88A00104B2A6676\\00000002",
                  false));
    // A fresh object reads the wrapped lines back into exactly the bytes written.
    EXPECT_EQ(R.ReadBinaryData("SMTP Server"), Block);
    // GetDataSize counts bytes, including the trailing zeros.
    EXPECT_EQ(R.GetDataSize("SMTP Server"), 24);
    EXPECT_EQ(R.ReadBinaryData("Long"), Long);
    // The conversions round-trip characters of two, three and four UTF-8 bytes; the last of these
    // needs a UTF-16 surrogate pair.
    EXPECT_EQ(Utf16LeToUtf8(Utf8ToUtf16Le("Z\xc3\xbcrich \xe4\xb8\xad \xf0\x9f\x93\xa7")),
              "Z\xc3\xbcrich \xe4\xb8\xad \xf0\x9f\x93\xa7");
}

TEST_F(RegistryTest, StringsAreEscapedExactlyAsWineWritesThem) {
    // A character above ASCII is written as \x and hex digits, padded to four digits when a hex
    // digit follows so a reader does not take that digit into the number; a control byte is
    // written in octal, padded to three digits only when an octal digit follows.
    struct {
        std::string Value;
        std::string Line;
    } Cases[] = {
        {"a\"b\\c", R"("k"="a\"b\\c")"},
        {"two\r\nlines\t", R"("k"="two\r\nlines\t")"},
        {"caf\xc3\xa9", R"("k"="caf\xe9")"},
        {"\xc3\xa9"
         "a",
         R"("k"="\x00e9a")"}, // a hex digit follows: four digits
        {"\xe4\xb8\xad", R"("k"="\x4e2d")"},
        {std::string("\x01") + "5", R"("k"="\0015")"}, // an octal digit follows
        {"\x01"
         "x",
         R"("k"="\1x")"},
        {"[brackets] stay", R"("k"="[brackets] stay")"},
        {"", R"("k"="")"},
    };
    // Each case rewrites the same value k, looks for its exact line in the file, then reads it
    // back through a new object.
    for (const auto& C : Cases) {
        {
            TRegistry R;
            // The create flag makes the key on the first pass; later passes find it already there.
            ASSERT_TRUE(R.OpenKey("\\Software\\Escapes", true));
            R.WriteString("k", C.Value);
        }
        const std::vector<std::string> L = Lines(ReadFile(UserFile));
        EXPECT_NE(std::find(L.begin(), L.end(), C.Line), L.end()) << C.Line;
        TRegistry R;
        ASSERT_TRUE(R.OpenKey("\\Software\\Escapes", false));
        // "K" differs in case from the written "k", so value names ignore case too.
        EXPECT_EQ(R.ReadString("K"), C.Value);
    }
    // Names are escaped too, and key names with brackets survive a round trip.
    TRegistry R;
    // Key names may hold brackets and quotes.
    ASSERT_TRUE(R.OpenKey("\\Software\\Odd [key] \"name\"", true));
    R.WriteInteger("va\"lue", -1);
    const std::string Text = ReadFile(UserFile);
    // In the section header the brackets are escaped, so the closing bracket of the header stays
    // unambiguous, while the quotes are left as they are.
    EXPECT_NE(Text.find("[Software\\\\Odd \\[key\\] \"name\"]"), std::string::npos) << Text;
    // -1 is stored as the 32-bit pattern ffffffff, and the quote in the value name is escaped with
    // a backslash.
    EXPECT_NE(Text.find("\"va\\\"lue\"=dword:ffffffff"), std::string::npos);
    TRegistry Again;
    // Matching undoes the header's escapes and ignores case.
    ASSERT_TRUE(Again.OpenKey("\\Software\\odd [KEY] \"name\"", false));
    EXPECT_EQ(Again.ReadInteger("VA\"LUE"), -1);
}

TEST_F(RegistryTest, CreateAndDeleteKeysAndValues) {
    TRegistry R;
    ASSERT_TRUE(R.OpenKey("\\Software\\Mozilla\\Mozilla ThunderBird", true));
    R.WriteString("CurrentVersion", "1.0");
    ASSERT_TRUE(R.OpenKey("\\Software", false));
    // A newly created key is listed after the existing ones.
    EXPECT_EQ(R.GetKeyNames(), (std::vector<std::string>{"Microsoft", "Qualcomm", "Mozilla"}));

    // Deleting a key takes its subkeys along; an implied parent stays.
    EXPECT_TRUE(R.DeleteKey("\\Software\\Microsoft\\Windows NT"));
    EXPECT_FALSE(R.KeyExists("\\Software\\Microsoft\\Windows NT\\CurrentVersion"));
    // Office is a sibling of the deleted key and stays.
    EXPECT_TRUE(R.KeyExists("\\Software\\Microsoft\\Office\\9.0"));
    EXPECT_TRUE(R.DeleteKey("\\Software\\Qualcomm\\Eudora"));
    EXPECT_TRUE(R.KeyExists("\\Software\\Qualcomm"));
    // Deleting a key that does not exist reports false.
    EXPECT_FALSE(R.DeleteKey("\\Software\\Nothing"));

    ASSERT_TRUE(R.OpenKey("\\Software\\Mozilla\\Mozilla ThunderBird", false));
    // Deletion finds the value without regard to case; the second delete then finds nothing.
    EXPECT_TRUE(R.DeleteValue("currentversion"));
    EXPECT_FALSE(R.DeleteValue("CurrentVersion"));
    // "CurrentVersion" also appeared in the deleted key path, so this holds only because both that
    // key and the value are gone.
    EXPECT_EQ(ReadFile(UserFile).find("CurrentVersion"), std::string::npos);

    // A second object sees what the first wrote, and a change made behind our back.
    std::string Text = ReadFile(UserFile);
    // A section appended by hand, as another program might do.
    Text += "[Software\\\\Late] 1700000001\n\"v\"=dword:00000007\n";
    WriteFile(UserFile, Text);
    // A new object reads the file as it is now, so it sees the appended key.
    TRegistry Other;
    ASSERT_TRUE(Other.OpenKey("\\Software\\Late", false));
    EXPECT_EQ(Other.ReadInteger("v"), 7);
}

TEST_F(RegistryTest, MalformedFilesGiveAClearErrorAndNoChange) {
    struct {
        std::string Text;
        std::string Expect;
    } Cases[] = {
        {"REGEDIT4\n[Software]\n", "Not a Wine registry file"},
        {"WINE REGISTRY Version 2\n[Software\\\\A] 1\n\"x\"=\"open\n", "line 3"},
        {"WINE REGISTRY Version 2\n[Software\\\\A] 1\n\"x\"=dword:zz\n", "line 3"},
        {"WINE REGISTRY Version 2\n[Software\\\\A] 1\n\"x\"=hex:0g\n", "line 3"},
        {"WINE REGISTRY Version 2\n[Software\\\\A\n", "line 2"},
        {"WINE REGISTRY Version 2\n[Software\\\\A] 1\nstray text\n", "line 3"},
    };
    // Each malformed text is written, then opening with the create flag must throw before anything
    // is written.
    for (const auto& C : Cases) {
        WriteFile(UserFile, C.Text);
        TRegistry R;
        try {
            R.OpenKey("\\Software\\A", true);
            ADD_FAILURE() << "no error for " << C.Text;
        } catch (const ERegistryException& E) {
            EXPECT_NE(std::string(E.what()).find(C.Expect), std::string::npos) << E.what();
            EXPECT_NE(std::string(E.what()).find(UserFile), std::string::npos) << E.what();
        }
        // The file stays byte for byte as written, so a failed parse never leads to a write.
        EXPECT_EQ(ReadFile(UserFile), C.Text);
    }
}

TEST_F(RegistryTest, AMissingPrefixIsNeverCreated) {
    fs::remove_all(Root / "prefix");
    TRegistry R;
    // With the prefix folder gone, opening fails even when asked to create.
    EXPECT_FALSE(R.OpenKey("\\Software", false));
    EXPECT_FALSE(R.OpenKey("\\Software\\Corvessa", true));
    EXPECT_FALSE(fs::exists(Root / "prefix"));

    // With the prefix but no file, the first write creates a proper file.
    fs::create_directories(Root / "prefix");
    // Keys under HKEY_LOCAL_MACHINE are kept in system.reg, not user.reg.
    TRegistry M(HKEY_LOCAL_MACHINE);
    ASSERT_TRUE(M.OpenKey("\\Software\\Microsoft\\Windows\\CurrentVersion\\Run", true));
    M.WriteString("Corvessa", "/opt/corvessa/CorvessaClient");
    const std::string Text = ReadFile((Root / "prefix" / "system.reg").string());
    // rfind at position 0 tests that the new file begins with the header line.
    EXPECT_EQ(Text.rfind("WINE REGISTRY Version 2\n", 0), 0u);
    EXPECT_NE(Text.find("[Software\\\\Microsoft\\\\Windows\\\\CurrentVersion\\\\Run]"),
              std::string::npos);
    EXPECT_NE(Text.find("\"Corvessa\"=\"/opt/corvessa/CorvessaClient\""), std::string::npos);
}

TEST_F(RegistryTest, DriveLettersMapIntoTheDosDevicesFolder) {
    const std::string P = (Root / "prefix").string();
    struct {
        std::string Win, Linux;
    } Cases[] = {
        {"C:\\Program Files\\Eudora\\eudora.ini",
         P + "/dosdevices/c:/Program Files/Eudora/eudora.ini"},
        {"d:\\PMAIL", P + "/dosdevices/d:/PMAIL"},
        {"C:", P + "/dosdevices/c:"},
        {"relative\\path", "relative/path"},
    };
    // Drive letters are lowercased and mapped below dosdevices; a path without a drive only has
    // its backslashes turned into slashes.
    for (const auto& C : Cases)
        EXPECT_EQ(WinePathToLinux(C.Win), C.Linux) << C.Win;
    // The reverse maps a dosdevices path back to an uppercase drive, and any other absolute path
    // to Z:.
    EXPECT_EQ(LinuxPathToWine(P + "/dosdevices/c:/users/me/prefs.js"), "C:\\users\\me\\prefs.js");
    EXPECT_EQ(LinuxPathToWine("/home/me/mail"), "Z:\\home\\me\\mail");
}

TEST_F(RegistryTest, AutostartEntryIsWrittenReadAndRemoved) {
    // The entry's location is derived from XDG_CONFIG_HOME, here pointed into the test root.
    setenv("XDG_CONFIG_HOME", (Root / "config").c_str(), 1);
    EXPECT_EQ(AutostartFileName(), (Root / "config" / "autostart" / "Corvessa.desktop").string());
    // With no file yet, the command reads as empty.
    EXPECT_EQ(ReadAutostartCommand(), "");
    // The commands hold spaces, quotes, $, a backquote, a backslash and %, all of which need
    // escaping in an Exec line; each must read back unchanged.
    for (const std::string Command :
         {"/opt/corvessa/CorvessaClient", "/home/me/My Corvessa/CorvessaClient",
          "/tmp/odd\"$`\\%dir/CorvessaClient"}) {
        WriteAutostartCommand(Command);
        EXPECT_EQ(ReadAutostartCommand(), Command);
    }
    WriteAutostartCommand("/opt/corvessa/CorvessaClient");
    const std::string Text = ReadFile(AutostartFileName());
    EXPECT_NE(Text.find("[Desktop Entry]\n"), std::string::npos);
    // A plain path needs no quoting, so Exec holds it as is.
    EXPECT_NE(Text.find("\nExec=/opt/corvessa/CorvessaClient\n"), std::string::npos);
    EXPECT_NE(Text.find("\nType=Application\n"), std::string::npos);
    EXPECT_TRUE(DeleteAutostartCommand());
    EXPECT_FALSE(fs::exists(AutostartFileName()));
    EXPECT_EQ(ReadAutostartCommand(), "");
    EXPECT_TRUE(DeleteAutostartCommand()); // nothing left to remove is no failure
    // Restores the environment for later tests.
    unsetenv("XDG_CONFIG_HOME");
}

TEST(ProcessList, ListsAProgramByItsNameAndStopsIt) {
    const fs::path Dir = fs::temp_directory_path() / ("corvessa-proc-" + std::to_string(getpid()));
    fs::create_directories(Dir);
    const fs::path Exe = Dir / "thunderbird-bin";
    // A copy of sleep under a chosen file name gives a process whose name the test controls.
    fs::copy_file("/bin/sleep", Exe, fs::copy_options::overwrite_existing);
    const pid_t Child = fork();
    if (Child == 0) {
        execl(Exe.c_str(), Exe.c_str(), "30", static_cast<char*>(nullptr));
        // Reached only if exec fails; _exit keeps the child from running the rest of the test.
        _exit(127);
    }
    ASSERT_GT(Child, 0);
    bool Listed = false;
    // Polls up to 200 times at 20 ms, about 4 seconds, because right after fork the child may not
    // yet show its new name.
    for (int I = 0; I < 200 && !Listed; ++I) {
        for (const auto& P : ListProcesses())
            if (P.Pid == Child && ProcessHasName(P, "Thunderbird-Bin")) {
                Listed = true;
                // The command line is the argument vector joined with spaces.
                EXPECT_EQ(P.CommandLine, Exe.string() + " 30");
            }
        if (!Listed) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(Listed);
    EXPECT_TRUE(ProcessAlive(Child));
    EXPECT_TRUE(TerminateProcessById(Child));
    int Status = 0;
    ASSERT_EQ(waitpid(Child, &Status, 0), Child);
    // The child died from SIGTERM, so termination sends that signal.
    EXPECT_TRUE(WIFSIGNALED(Status) && WTERMSIG(Status) == SIGTERM);
    // Once waitpid has reaped the child, its id no longer counts as alive.
    EXPECT_FALSE(ProcessAlive(Child));
    for (const auto& P : ListProcesses())
        EXPECT_NE(P.Pid, static_cast<long long>(getpid())); // never ourselves
    fs::remove_all(Dir);
}

} // namespace
