/*
 * Checks TWhitelist, which loads Whitelist.lst into memory and answers IsWhitelisted from it. An
 * entry is either a full address or "@@" followed by a domain that matches every address at
 * exactly that domain, and lookups trim and ignore case. AddToWhitelist lower-cases the new
 * address, merges it into a sorted list without duplicates and rewrites the file only when
 * something was added. A file replaced by another program is read again before the next lookup or
 * add.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "TestFolder.h"
#include "stores/uWhitelist.h"

namespace {

class WhitelistTest : public ::testing::Test {
protected:
    TTestFolder Dir;
    // W is built on the folder path before any test writes Whitelist.lst, so each test sets up the
    // file after construction.
    TWhitelist W{Dir.Path};
};

} // namespace

TEST_F(WhitelistTest, LookupsOfAddressesAndDomainEntries) {
    Dir.Write("Whitelist.lst", "@@host\r\nann@other\r\n");
    struct Case {
        const char* Address;
        bool Expected;
    };
    for (const Case& C :
         {Case{" Ann@Other ", true}, Case{"ANN@OTHER", true}, Case{"bob@host", true},
          Case{"Bob@HOST", true}, Case{"user@example.com", false}, Case{"bob@sub.host", false},
          Case{"host", false}, Case{"", false}, Case{"ann@other.x", false}})
        EXPECT_EQ(W.IsWhitelisted(C.Address), C.Expected) << C.Address;
}

TEST_F(WhitelistTest, ATextWithoutAtLooksUpTheEmptyDomain) {
    Dir.Write("Whitelist.lst", "@@\r\n");
    // The whole text without "@" goes to the empty domain, which "@@" matches; "a@b" has the
    // domain b and is not matched.
    EXPECT_TRUE(W.IsWhitelisted("nobody"));
    EXPECT_FALSE(W.IsWhitelisted("a@b"));
}

TEST_F(WhitelistTest, MissingFileAnswersFromMemory) {
    EXPECT_FALSE(W.IsWhitelisted("ann@host"));
    W.AddToWhitelist(" Ann@Host ");
    // The new entry is written trimmed and lower-cased.
    EXPECT_EQ(Dir.Read("Whitelist.lst"), "ann@host\r\n");
    std::filesystem::remove(Dir.File("Whitelist.lst"));
    // With the file gone, lookups use the list already in memory.
    EXPECT_TRUE(W.IsWhitelisted("ann@host"));
}

TEST_F(WhitelistTest, AddKeepsTheFileSortedAndSkipsKnownAddresses) {
    Dir.Write("Whitelist.lst", "zed@host\r\nAmy@host\r\nzed@host\r\n\r\n");
    W.AddToWhitelist("Bob@Host");
    // The rewrite sorts without regard to case, drops the second zed and the blank line, and keeps
    // Amy's stored case.
    EXPECT_EQ(Dir.Read("Whitelist.lst"), "Amy@host\r\nbob@host\r\nzed@host\r\n");
    const auto Before = Dir.Inode("Whitelist.lst");
    W.AddToWhitelist(" AMY@HOST ");
    W.AddToWhitelist("   ");
    // A known address in any case or spacing, and a blank text, add nothing, so the file is not
    // replaced.
    EXPECT_EQ(Dir.Inode("Whitelist.lst"), Before);
}

TEST_F(WhitelistTest, AnAddressWithALineBreakAddsNothing) {
    Dir.Write("Whitelist.lst", "amy@host\r\n");
    // Each text contains CR, LF or both; the whole text is refused, so neither part reaches the
    // list.
    for (const char* A : {"new@host\r\n@@evil.org", "new@host\n@@evil.org", "x@host\ry@host"}) {
        W.AddToWhitelist(A);
        EXPECT_EQ(Dir.Read("Whitelist.lst"), "amy@host\r\n") << A;
        EXPECT_FALSE(W.IsWhitelisted("anyone@evil.org")) << A;
        EXPECT_FALSE(W.IsWhitelisted("new@host")) << A;
    }
}

TEST_F(WhitelistTest, AnEmptyListIsNeverWritten) {
    W.LoadWhitelist();
    W.SaveWhitelist();
    // With no file, saving an empty list creates none, and an existing empty file stays empty.
    EXPECT_FALSE(Dir.Exists("Whitelist.lst"));
    Dir.Write("Whitelist.lst", "");
    W.LoadWhitelist();
    W.SaveWhitelist();
    EXPECT_EQ(Dir.Read("Whitelist.lst"), "");
}

TEST_F(WhitelistTest, ARewriteByAnotherProgramIsSeenAndKept) {
    Dir.Write("Whitelist.lst", "ann@host\r\n");
    ASSERT_TRUE(W.IsWhitelisted("ann@host"));
    // another program writes the file whole and renames it over the old one, right away
    const std::string Cmd = "cd '" + Dir.Path +
                            "' && printf 'bob@host\\r\\n@@friends.org\\r\\n' > wl.tmp && "
                            "mv wl.tmp Whitelist.lst";
    ASSERT_EQ(std::system(Cmd.c_str()), 0);
    EXPECT_FALSE(W.IsWhitelisted("ann@host"));
    EXPECT_TRUE(W.IsWhitelisted("bob@host"));
    EXPECT_TRUE(W.IsWhitelisted("eve@friends.org"));

    // an address added by the client afterwards does not drop the other program's entries
    ASSERT_EQ(
        std::system(("cd '" + Dir.Path + "' && printf 'carl@host\\r\\n' >> Whitelist.lst").c_str()),
        0);
    W.AddToWhitelist("dan@host");
    // "@@friends.org" sorts first because "@" comes before every letter, and carl, appended
    // straight to the file, is kept.
    EXPECT_EQ(Dir.Read("Whitelist.lst"), "@@friends.org\r\nbob@host\r\ncarl@host\r\ndan@host\r\n");
}

TEST_F(WhitelistTest, AFailedSaveRaisesAndKeepsTheEntryInMemory) {
    W.LoadWhitelist();
    std::filesystem::create_directory(Dir.File("Whitelist.lst"));
    try {
        W.AddToWhitelist("ann@host");
        FAIL() << "no error";
    } catch (const EFileWrite& E) {
        EXPECT_EQ(E.Message(), "file write error on: " + W.WhitelistPath);
    }
    std::filesystem::remove(Dir.File("Whitelist.lst"));
    // The entry stays in memory after the failed save, and a later SaveWhitelist writes it.
    EXPECT_TRUE(W.IsWhitelisted("ann@host"));
    W.SaveWhitelist();
    EXPECT_EQ(Dir.Read("Whitelist.lst"), "ann@host\r\n");
}

TEST_F(WhitelistTest, ALargeUnsortedFileWithDuplicatesLoads) {
    std::string Data;
    // I % 200000 runs over 0 to 199999 across 300000 lines, giving 200000 distinct addresses plus
    // the binary line, 201 thousand and one in all; user200000 never occurs, since I = 200000
    // gives user0.
    for (int I = 300000; I > 0; --I)
        Data += "user" + std::to_string(I % 200000) + "@host\r\n";
    Data += std::string("\0\xFF binary\r\n", 11);
    Dir.Write("Whitelist.lst", Data);
    W.LoadWhitelist();
    EXPECT_EQ(W.Whitelist->Count(), 200001);
    EXPECT_TRUE(W.IsWhitelisted("USER199999@host"));
    EXPECT_FALSE(W.IsWhitelisted("user200000@host"));
}
