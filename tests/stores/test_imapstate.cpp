/*
 * Tests the IMAP agent's two files: rImapState, a key=value state file per account, and
 * TImapJournal, a line-per-record log of folder moves. State saves pass through a ".tmp" name,
 * raise EFileWrite on failure, and leave the previous file as it was; loads fall back to defaults
 * and set Damaged on bad values. The journal appends "move" and "done" lines, reads back open
 * moves after a crash, drops a torn last line, and compacts closed moves away. TFileSizeLimit
 * lowers the process's file-size limit so that writes fail on demand, and TTempFolder supplies a
 * fresh folder to each test.
 */
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sys/resource.h>

#include "TestFolder.h"
#include "stores/uImapState.h"

namespace {

// Names and fingerprints as a real account gives them: blanks, UTF-8, and the bytes our
// file format must not take literally.
const std::string HeldName = "Corvessa/Held mail \xC3\x9C"
                             "berpr\xC3\xBC"
                             "fung";
const std::string OddFingerprint = "<a b@host>\t17-Jul-1996 02:44:25 -0700\t4711\t"
                                   "\"J\xC3\xBCrgen M\xC3\xBCller\" <j@h>\r\n100% =x";

// Sets fields away from their defaults, including the largest 32-bit UidValidity (4294967295), so
// a round trip that drops or truncates one of them shows up as an inequality.
rImapState Sample() {
    rImapState S;
    S.InboxUidValidity = 4294967295u;
    S.InboxLastUid = 31337;
    S.InboxLastDate = "17-Jul-1996 02:44:25 -0700";
    S.HeldFolder = HeldName;
    S.HeldUidValidity = 1700000001;
    S.SentUidValidity = 5;
    S.SentLastUid = 812;
    S.FirstRunDone = true;
    return S;
}

// Limits the size of files this process writes, for as long as it lives.
class TFileSizeLimit {
public:
    // Saves the current limit and SIGXFSZ handler for the destructor, then lowers only the soft
    // limit rlim_cur; the hard limit stays, so the old value can be raised back.
    explicit TFileSizeLimit(rlim_t Bytes) {
        ::getrlimit(RLIMIT_FSIZE, &FOld);
        FOldHandler = std::signal(SIGXFSZ, SIG_IGN); // a write past it fails with EFBIG
        rlimit L = FOld;
        L.rlim_cur = Bytes;
        ::setrlimit(RLIMIT_FSIZE, &L);
    }
    // Puts back the limit and the handler saved by the constructor, so the effect ends with the
    // object's scope.
    ~TFileSizeLimit() {
        ::setrlimit(RLIMIT_FSIZE, &FOld);
        std::signal(SIGXFSZ, FOldHandler);
    }

private:
    rlimit FOld{};
    void (*FOldHandler)(int) = nullptr;
};

// Turns a brace list into a vector so EXPECT_EQ compares it with the vector that Pending()
// returns.
std::vector<rImapMove> Moves(std::initializer_list<rImapMove> L) {
    return L;
}

} // namespace

TEST(ImapStateTest, SavedStateReadsBackEqual) {
    TTempFolder Dir;
    // The state file is named IMAP-<number>.state inside the given folder.
    const std::string Path = ImapStatePath(Dir.Path, 7);
    EXPECT_EQ(Path, Dir.Path + "/IMAP-7.state");

    const rImapState S = Sample();
    S.Save(Path);
    rImapState R;
    R.Load(Path);
    EXPECT_EQ(R, S);
    EXPECT_FALSE(R.Damaged);
    EXPECT_EQ(R.HeldFolder, HeldName);
    // plain lines another program can read
    EXPECT_NE(Dir.Read("IMAP-7.state").find("HeldFolder=" + HeldName + "\n"), std::string::npos);
    // A successful save leaves no temporary file behind.
    EXPECT_FALSE(Dir.Exists("IMAP-7.state.tmp"));

    // a second save replaces the values, it does not add to them
    rImapState T;
    // T differs from the default only in InboxLastUid; if Save merged with the old file, Sample's
    // other values would survive and R would not equal T.
    T.InboxLastUid = 3;
    T.Save(Path);
    R.Load(Path);
    EXPECT_EQ(R, T);
}

TEST(ImapStateTest, MissingAndDamagedFiles) {
    TTempFolder Dir;
    const std::string Path = ImapStatePath(Dir.Path, 1);
    rImapState R = Sample();
    // Load with no file overwrites R, which still holds Sample's values, with defaults instead of
    // keeping them.
    R.Load(Path); // no file: everything from the start, the first run not done
    EXPECT_EQ(R, rImapState());
    EXPECT_FALSE(R.FirstRunDone);

    struct Case {
        std::string Text;
        std::function<void(rImapState&)> Expect; // from the defaults
    };
    // Each text is loaded over Sample and compared with the defaults as changed by Expect: unknown
    // keys are skipped and CR LF is accepted; a bad value leaves that field at its default and
    // sets Damaged, while later valid lines still apply; 4294967296 is one past the 32-bit range;
    // "%2" has too few hex digits; "%25" gives "%", and '=' after the first one belongs to the
    // value.
    const Case Cases[] = {
        {std::string("\x00\x01 garbage\n[x]\n=\n", 16), [](rImapState&) {}},
        // unknown keys from a newer agent, CR LF line ends and no line end at the close
        {"Later=1\r\nFirstRunDone=1\r\nSentLastUid=9",
         [](rImapState& E) {
             E.FirstRunDone = true;
             E.SentLastUid = 9;
         }},
        {"InboxUidValidity=12x\nInboxLastUid=7\n",
         [](rImapState& E) {
             E.InboxLastUid = 7;
             E.Damaged = true;
         }},
        {"InboxUidValidity=4294967296\n", [](rImapState& E) { E.Damaged = true; }},
        {"InboxLastUid=-1\n", [](rImapState& E) { E.Damaged = true; }},
        {"HeldFolder=Held%2\nHeldUidValidity=4\n",
         [](rImapState& E) {
             E.HeldUidValidity = 4;
             E.Damaged = true;
         }},
        {"FirstRunDone=yes\n", [](rImapState& E) { E.Damaged = true; }},
        {"HeldFolder=A=B %25\n", [](rImapState& E) { E.HeldFolder = "A=B %"; }},
    };
    for (const Case& C : Cases) {
        Dir.Write("IMAP-1.state", C.Text);
        rImapState Expected;
        C.Expect(Expected);
        // R is reset to Sample before each load, so any field that Load failed to replace would
        // fail the comparison.
        R = Sample();
        R.Load(Path);
        EXPECT_EQ(R, Expected) << C.Text;
    }
}

TEST(ImapStateTest, FailedSaveRaisesAndKeepsTheOldFile) {
    TTempFolder Dir;
    const std::string Path = ImapStatePath(Dir.Path, 2);
    const std::string Temp = Path + ".tmp";
    namespace fs = std::filesystem;
    struct Case {
        const char* Name;
        std::function<void()> Break, Mend;
    };
    // The folder made read-only is no obstacle to root, so the breaks are ones it meets too.
    std::unique_ptr<TFileSizeLimit> Limit;
    // Both failures also hold for root: a non-empty folder at the .tmp name, and a 20-byte cap on
    // file size.
    const Case Cases[] = {
        {"the temporary name is a folder that cannot be removed",
         [&] {
             fs::create_directory(Temp);
             // The file inside keeps the folder from being removed as an empty one.
             Dir.Write("IMAP-2.state.tmp/x", "x");
         },
         [&] { fs::remove_all(Temp); }},
        {"the disk takes no more bytes", [&] { Limit = std::make_unique<TFileSizeLimit>(20); },
         [&] { Limit.reset(); }},
    };
    for (const Case& C : Cases) {
        // Each case starts from a good save whose bytes are kept, to prove the failed save did not
        // touch them.
        const rImapState Old = Sample();
        Old.Save(Path);
        const std::string Before = Dir.Read("IMAP-2.state");
        rImapState New;
        New.HeldFolder = "Other";
        C.Break();
        EXPECT_THROW(New.Save(Path), EFileWrite) << C.Name;
        // Mend runs before the checks, so that reading and the .tmp test see what Save left and
        // not what Break made.
        C.Mend();
        EXPECT_EQ(Dir.Read("IMAP-2.state"), Before) << C.Name;
        rImapState R;
        R.Load(Path);
        EXPECT_EQ(R, Old) << C.Name;
        EXPECT_FALSE(fs::exists(Temp)) << C.Name;
    }

    // the target itself is a folder: nothing is put in its place or left behind
    const std::string Folder = ImapStatePath(Dir.Path, 3);
    fs::create_directory(Folder);
    Dir.Write("IMAP-3.state/keep", "k");
    // When the target path is a non-empty folder, Save raises, the folder's content stays, and no
    // .tmp file is left.
    EXPECT_THROW(Sample().Save(Folder), EFileWrite);
    EXPECT_EQ(Dir.Read("IMAP-3.state/keep"), "k");
    EXPECT_FALSE(fs::exists(Folder + ".tmp"));
}

TEST(ImapStateTest, HeldFolderIsChosenOnce) {
    TTempFolder Dir;
    const std::string Path = ImapStatePath(Dir.Path, 4);
    rImapState S;
    EXPECT_EQ(S.ChooseHeldFolder(HeldName), HeldName);
    S.Save(Path);
    rImapState R;
    R.Load(Path);
    // Once a name is stored and reloaded, a different suggestion is ignored and the stored name is
    // returned.
    EXPECT_EQ(R.ChooseHeldFolder("Corvessa/Held"), HeldName);
    EXPECT_EQ(R.HeldFolder, HeldName);
}

// ---------------------------------------------------------------------------------------

TEST(ImapJournalTest, OpenMovesOutliveARestartInOrder) {
    TTempFolder Dir;
    const std::string Path = ImapJournalPath(Dir.Path, 5);
    EXPECT_EQ(Path, Dir.Path + "/IMAP-5.journal");

    // Held by pointer so it can stay open while K reads the file, as after a crash, and be
    // destroyed later.
    auto J = std::make_unique<TImapJournal>(Path);
    EXPECT_TRUE(J->Pending().empty());
    const auto A = J->Begin("INBOX", HeldName, 11, 100, "fp a");
    const auto B = J->Begin("INBOX", HeldName, 11, 101, "fp b");
    const auto C = J->Begin("Sent", "INBOX", 12, 7, OddFingerprint);
    EXPECT_TRUE(A < B && B < C);
    // Done returns true for an open id and false, without raising, for one already closed or never
    // begun.
    EXPECT_TRUE(J->Done(B, 900));
    EXPECT_FALSE(J->Done(B)) << "closed already";
    EXPECT_FALSE(J->Done(C + 1)) << "never begun";

    // A crash: the first object never closes its file; a new one reads what was synced.
    TImapJournal K(Path);
    const auto Expected = Moves(
        {{A, "INBOX", HeldName, 11, 100, "fp a"}, {C, "Sent", "INBOX", 12, 7, OddFingerprint}});
    // K gets the open moves in begin order, B removed by its done line, and the fingerprint with
    // tabs, CR LF and '%' exactly as given.
    EXPECT_EQ(K.Pending(), Expected);
    J.reset();

    // new ids never repeat an open one
    const auto D = K.Begin("INBOX", HeldName, 11, 102, "fp d");
    // Ids continue above every id read from the file.
    EXPECT_GT(D, C);
    // A move begun by one object can be closed by another that read it from the file.
    EXPECT_TRUE(K.Done(A));
    TImapJournal L(Path);
    EXPECT_EQ(L.Pending(), Moves({{C, "Sent", "INBOX", 12, 7, OddFingerprint},
                                  {D, "INBOX", HeldName, 11, 102, "fp d"}}));
}

TEST(ImapJournalTest, TornLastLineIsIgnoredAndCutOff) {
    // Each tail follows two whole lines, as a crash mid-write would leave it; the whole "move"
    // without a line end and the "done" for id 1 are dropped too, so A stays open.
    const std::string Torn[] = {
        "mo",
        "move\t3\tINBOX\tHeld\t11\t102\tfp c", // whole but for its line end
        "done\t1\t0",                          // a close that never made it
        "done\t2",
        std::string("\0\0\0\0", 4), // blocks the crash left unwritten
    };
    for (const std::string& Tail : Torn) {
        TTempFolder Dir;
        const std::string Path = ImapJournalPath(Dir.Path, 6);
        std::uint64_t A = 0, B = 0;
        {
            TImapJournal J(Path);
            A = J.Begin("INBOX", "Held", 11, 100, "fp a");
            B = J.Begin("INBOX", "Held", 11, 101, "fp b");
        }
        // The temporary stream appends Tail with no line end after J has closed the file.
        std::ofstream(Path, std::ios::binary | std::ios::app) << Tail;

        const auto Open =
            Moves({{A, "INBOX", "Held", 11, 100, "fp a"}, {B, "INBOX", "Held", 11, 101, "fp b"}});
        std::uint64_t C = 0;
        {
            TImapJournal J(Path);
            EXPECT_EQ(J.Pending(), Open) << Tail;
            // the next record starts on a line of its own and is not lost
            C = J.Begin("INBOX", "Held", 11, 103, "fp c2");
        }
        TImapJournal J(Path);
        auto All = Open;
        All.push_back({C, "INBOX", "Held", 11, 103, "fp c2"});
        EXPECT_EQ(J.Pending(), All) << Tail;
    }
}

TEST(ImapJournalTest, ClosedMovesAreCompactedAway) {
    TTempFolder Dir;
    const std::string Path = ImapJournalPath(Dir.Path, 7);
    auto Size = [&] { return std::filesystem::file_size(Path); };
    std::uint64_t A = 0, B = 0, C = 0;
    {
        TImapJournal J(Path);
        A = J.Begin("INBOX", HeldName, 11, 100, "fp a");
        B = J.Begin("INBOX", HeldName, 11, 101, "fp b");
        EXPECT_TRUE(J.Done(A, 500));
        // Fields are tab-separated: "move", id, source folder, target folder, two numbers,
        // fingerprint; a close is "done", id and the value given to Done.
        EXPECT_EQ(Dir.Read("IMAP-7.journal"),
                  "move\t1\tINBOX\t" + HeldName + "\t11\t100\tfp a\n" + //
                      "move\t2\tINBOX\t" + HeldName + "\t11\t101\tfp b\n" + "done\t1\t500\n");
        // Rewrites the file with the open moves only.
        J.Compact(); // only the open move stays
        EXPECT_EQ(Dir.Read("IMAP-7.journal"), "move\t2\tINBOX\t" + HeldName + "\t11\t101\tfp b\n");
        C = J.Begin("INBOX", HeldName, 11, 102, "fp c"); // written to the new file
        EXPECT_TRUE(J.Done(B));
        EXPECT_GT(Size(), 0u);
        EXPECT_FALSE(Dir.Exists("IMAP-7.journal.tmp"));
    }
    {
        // a load compacts too
        TImapJournal J(Path);
        EXPECT_EQ(J.Pending(), Moves({{C, "INBOX", HeldName, 11, 102, "fp c"}}));
        EXPECT_EQ(Dir.Read("IMAP-7.journal"), "move\t3\tINBOX\t" + HeldName + "\t11\t102\tfp c\n");
        // the last close empties the file
        EXPECT_TRUE(J.Done(C));
        // Closing the last open move truncates the file to zero bytes.
        EXPECT_EQ(Size(), 0u);
        const auto D = J.Begin("INBOX", HeldName, 11, 103, "fp d");
        EXPECT_EQ(Dir.Read("IMAP-7.journal"),
                  "move\t" + std::to_string(D) + "\tINBOX\t" + HeldName + "\t11\t103\tfp d\n");
    }
}

TEST(ImapJournalTest, TextIsKeptExactlyOnOneLine) {
    TTempFolder Dir;
    const std::string Path = ImapJournalPath(Dir.Path, 8);
    const std::string Folders[] = {
        HeldName, "Entw\xC3\xBCrfe", " lead and trail ", "a\tb", "50%", "&AMQ-rger", ""};
    std::vector<rImapMove> Expected;
    {
        TImapJournal J(Path);
        std::uint32_t Uid = 1;
        for (const std::string& F : Folders) {
            // Each fingerprint ends in its folder name, so escaping is checked in both fields.
            const auto Id = J.Begin(F, HeldName, 9, Uid, OddFingerprint + F);
            Expected.push_back({Id, F, HeldName, 9, Uid++, OddFingerprint + F});
        }
    }
    const std::string Text = Dir.Read("IMAP-8.journal");
    // One line per record: CR LF and tabs inside the text never start a new line.
    EXPECT_EQ(std::count(Text.begin(), Text.end(), '\n'), std::ssize(Folders));
    // Tab is written as %09, CR as %0D, LF as %0A and '%' as %25, while the blanks and non-ASCII
    // bytes of HeldName, which ends the first fingerprint, appear as they are.
    EXPECT_NE(Text.find("%09"
                        "4711%09\"J\xC3\xBC"
                        "rgen M\xC3\xBC"
                        "ller\" <j@h>%0D%0A100%25 =x" +
                        HeldName),
              std::string::npos)
        << Text;
    TImapJournal J(Path);
    EXPECT_EQ(J.Pending(), Expected);
}

TEST(ImapJournalTest, FailedWriteRaisesAndLeavesNoHalfRecord) {
    TTempFolder Dir;
    const std::string Path = ImapJournalPath(Dir.Path, 9);
    TImapJournal J(Path);
    const auto A = J.Begin("INBOX", "Held", 11, 100, "fp a");
    const auto Whole = Dir.Read("IMAP-9.journal");
    {
        // Five bytes past the current size leave room for only part of a record.
        TFileSizeLimit Limit(Whole.size() + 5); // room for part of the next line only
        EXPECT_THROW(J.Begin("INBOX", "Held", 11, 101, "fp b"), EFileWrite);
        EXPECT_THROW(J.Done(A), EFileWrite);
    }
    // The file is byte for byte as before, so no partial line from either failed call remains.
    EXPECT_EQ(Dir.Read("IMAP-9.journal"), Whole);
    // The failed Done leaves A open in memory, and the failed Begin adds nothing.
    EXPECT_EQ(J.Pending(), Moves({{A, "INBOX", "Held", 11, 100, "fp a"}}));
    const auto C = J.Begin("INBOX", "Held", 11, 102, "fp c");
    TImapJournal K(Path);
    EXPECT_EQ(K.Pending(), Moves({{A, "INBOX", "Held", 11, 100, "fp a"},
                                  {C, "INBOX", "Held", 11, 102, "fp c"}}));

    // The constructor raises EFileWrite when the journal's folder does not exist.
    EXPECT_THROW(TImapJournal(Dir.Path + "/no such folder/IMAP-9.journal"), EFileWrite);
}
