/*
 * Unit tests for the updater's plain logic: its command arguments, the silent-run schedule, the
 * update table, the release notes and the recognition of program files. The update document holds
 * product;version;file lines up to the first empty line, followed by free-text notes.
 * ReadUpdateTable picks one product's lines from that table, and ReleaseNotes returns what follows
 * it. Names reduces a table to its file names so a whole list can be compared at once.
 */
#include <gtest/gtest.h>

#include "updater/uUpdateTable.h"

namespace {

using Lines = std::vector<std::string>;

std::vector<std::string> Names(const rUpdateTable& T) {
    std::vector<std::string> N;
    for (const auto& F : T.Files)
        N.push_back(F.Name);
    return N;
}

// The first argument splits at its first semicolon only and both parts are trimmed, so "1;2" stays
// the version. The word SILENTLY does not count as silent, and missing arguments leave the fields
// empty.
TEST(UpdaterCommand, ProductVersionAndSilent) {
    auto C = ParseUpdaterCommand({" CorvessaPE ; 1.0.3.2 ", "silent"});
    EXPECT_EQ(C.ProductId, "CorvessaPE");
    EXPECT_EQ(C.InstalledVersion, "1.0.3.2");
    EXPECT_TRUE(C.Silent);
    C = ParseUpdaterCommand({"CorvessaPE;1;2", "SILENTLY"});
    EXPECT_EQ(C.InstalledVersion, "1;2");
    EXPECT_FALSE(C.Silent);
    C = ParseUpdaterCommand({});
    EXPECT_EQ(C.ProductId, "");
    EXPECT_EQ(C.InstalledVersion, "");
    EXPECT_FALSE(C.Silent);
    C = ParseUpdaterCommand({"CorvessaPE"});
    EXPECT_EQ(C.ProductId, "CorvessaPE");
    EXPECT_EQ(C.InstalledVersion, "");
}

// A run is due once Today minus LastChecked reaches Days, so an interval of 3 is due after 3 days
// but not after 2. A last check of 0 counts as long ago. An interval of 0 is never due.
TEST(SilentSchedule, RunsOnlyWhenTheIntervalHasPassed) {
    const int Today = 45000;
    struct {
        int Days, LastChecked;
        bool Due;
    } Cases[] = {
        {3, Today - 2, false}, {3, Today - 3, true},   {3, Today - 30, true}, {3, 0, true},
        {0, 0, false},         {0, Today - 90, false}, {1, Today, false},     {1, Today - 1, true},
    };
    for (const auto& C : Cases)
        EXPECT_EQ(SilentRunDue(C.Days, C.LastChecked, Today), C.Due)
            << "interval " << C.Days << ", last checked " << Today - C.LastChecked << " days ago";
}

TEST(UpdateTable, ListsTheProductsChangedFilesInOrder) {
    const Lines Doc = {"CorvessaPE;1.0.3.3;CorvessaClient.eee",
                       "OtherProduct;9.9;Other.eee",
                       " corvessape ; 1.0.3.3 ;  notes.txt  ",
                       "CorvessaPE;1.0.3.2;Old.eee",
                       "",
                       "CorvessaPE;7;AfterTheTable.eee"};
    const auto T = ReadUpdateTable(Doc, "CorvessaPE", "1.0.3.2");
    EXPECT_EQ(Names(T), (std::vector<std::string>{"CorvessaClient.eee", "notes.txt"}));
    EXPECT_EQ(T.ProductVersion, "1.0.3.2"); // the last line naming the product
    EXPECT_EQ(T.LastProduct, "CorvessaPE");
    EXPECT_TRUE(T.ProductSeen);
}

TEST(UpdateTable, InstalledVersionIsNotFetchedButRecorded) {
    const auto T = ReadUpdateTable({"CorvessaPE;1.0.3.2;CorvessaClient.eee", "", "notes"},
                                   "CorvessaPE", "1.0.3.2");
    EXPECT_TRUE(T.Files.empty());
    EXPECT_EQ(T.ProductVersion, "1.0.3.2");
}

// An installed version that matches no line, here xxx, makes every file of the product count as
// changed.
TEST(UpdateTable, ForcedVersionFetchesEveryFileOfTheProduct) {
    const auto T = ReadUpdateTable(
        {"CorvessaPE;1.0.3.2;A.eee", "Other;1;B.eee", "CorvessaPE;1.0.3.2;C.txt", ""}, "CorvessaPE",
        "xxx");
    EXPECT_EQ(Names(T), (std::vector<std::string>{"A.eee", "C.txt"}));
}

TEST(UpdateTable, OtherProductsOnlyGiveNoVersion) {
    const auto T = ReadUpdateTable({"Other;1;B.eee", ""}, "CorvessaPE", "1");
    EXPECT_TRUE(T.Files.empty());
    EXPECT_FALSE(T.ProductSeen);
    EXPECT_EQ(T.ProductVersion, "");
    EXPECT_EQ(T.LastProduct, "Other");
}

// A bad name throws only on a line of the product being read, and the message must quote that
// name.
TEST(UpdateTable, RefusesNamesOutsideTheProgramFolder) {
    for (const std::string Bad :
         {"../evil.eee", "sub/x.eee", "C:\\x.eee", "..", "", "a..eee", "/etc/passwd"}) {
        EXPECT_THROW(ReadUpdateTable({"P;2;" + Bad, ""}, "P", "1"), Exception) << Bad;
        // a line of another product is never used, so it raises nothing
        EXPECT_NO_THROW(ReadUpdateTable({"Q;2;" + Bad, ""}, "P", "1")) << Bad;
    }
    try {
        ReadUpdateTable({"P;2;../evil.eee", ""}, "P", "1");
        FAIL();
    } catch (const Exception& E) {
        EXPECT_NE(E.Message().find("../evil.eee"), std::string::npos) << E.Message();
    }
}

// The optional fourth field must be 64 hex digits, and it is stored in lower case. A short value
// or non-hex digits throw, and a missing field leaves Sha256 empty.
TEST(UpdateTable, ReadsAnOptionalSha256) {
    const std::string Sum(64, 'A');
    const auto T = ReadUpdateTable({"P;2;x.eee ; " + Sum, "P;2;y.txt", ""}, "P", "1");
    ASSERT_EQ(T.Files.size(), 2u);
    EXPECT_EQ(T.Files[0].Name, "x.eee");
    EXPECT_EQ(T.Files[0].Sha256, std::string(64, 'a'));
    EXPECT_EQ(T.Files[1].Sha256, "");
    EXPECT_THROW(ReadUpdateTable({"P;2;x.eee;1234", ""}, "P", "1"), Exception);
    EXPECT_THROW(ReadUpdateTable({"P;2;x.eee;" + std::string(64, 'g'), ""}, "P", "1"), Exception);
}

// With no empty line the whole document counts as notes. The exception is that two table lines
// with no empty line after them make ReleaseNotes throw.
TEST(ReleaseNotes, AreTheLinesAfterTheFirstEmptyLine) {
    EXPECT_EQ(ReleaseNotes({"P;1;a", "", "Note 1", "", "Note 2"}), (Lines{"Note 1", "", "Note 2"}));
    EXPECT_EQ(ReleaseNotes({"P;1;a", ""}), Lines{});
    EXPECT_EQ(ReleaseNotes({"only"}), Lines{"only"});
    EXPECT_EQ(ReleaseNotes({}), Lines{});
    EXPECT_THROW(ReleaseNotes({"P;1;a", "P;1;b"}), Exception);
}

// A name is a program file only with exactly one dot followed by eee in any case. Base then gets
// the part before the dot, and Base is checked only for program files.
TEST(ProgramFile, IsTheEeeExtensionAfterTheFirstDot) {
    struct {
        const char* Name;
        bool Program;
        const char* Base;
    } Cases[] = {{"Setup.eee", true, "Setup"},
                 {"Setup.EEE", true, "Setup"},
                 {"notes.txt", false, ""},
                 {"a.b.eee", false, ""},
                 {"Setup.eeee", false, ""},
                 {"eee", false, ""},
                 {"CorvessaClient.Eee", true, "CorvessaClient"}};
    for (const auto& C : Cases) {
        std::string Base;
        EXPECT_EQ(IsProgramFile(C.Name, Base), C.Program) << C.Name;
        if (C.Program) {
            EXPECT_EQ(Base, C.Base);
        }
    }
}

} // namespace
