/*
 * Checks the sent-invitation list in Invitations.lst and the deletion queue in ToDelete.lst. A
 * record is a key (the lower-cased address, a \x1F byte and the account number), then "=", a day
 * number, ":" and a note, where a \x1F right after the colon marks the record.
 * TSentlist::Load(account) runs an expiry pass over all records and writes both files at once,
 * moving the keys of expired unmarked records into the queue. Add, Mark, Remove and the queue
 * calls set Dirty, and Flush writes the files back. TPendSentlist reads the same files for every
 * account and must write them back byte for byte.
 */
#include <gtest/gtest.h>

#include <ctime>

#include "TestFolder.h"
#include "stores/uSentlist.h"

namespace {

// Separates an address from its account number in a key, and marks a record when it starts the
// note.
const std::string US = "\x1F";
// Day number of the date DaysAgo days before today, as text, in the same form that records store
// their day.
std::string D(int DaysAgo) {
    return std::to_string(Today() - DaysAgo);
}

// Each test gets its own folder from TTestFolder; the helpers read back the two files the lists
// are written to.
class SentlistTest : public ::testing::Test {
protected:
    TTestFolder Dir;
    std::string Invitations() const { return Dir.Read("Invitations.lst"); }
    std::string ToDelete() const { return Dir.Read("ToDelete.lst"); }
};

} // namespace

TEST(DayNumberTest, CountsFromThe30thOfDecember1899InLocalTime) {
    struct Case {
        int Y, M, Day, Hour, Expected;
    };
    // Hours 0 and 23 give the same number, so the result is the local calendar date; for
    // 1900-03-01, day 0 is 1899-12-30, 1900-01-01 is 2 and 1900-02-28 is 60 because 1900 has no 29
    // February, so 1 March is 61.
    for (const Case& C :
         {Case{2007, 1, 1, 0, 39083}, Case{2007, 1, 1, 23, 39083}, Case{1899, 12, 30, 12, 0},
          Case{1900, 3, 1, 12, 61}, Case{2024, 2, 29, 12, 45351}}) {
        std::tm T{};
        T.tm_year = C.Y - 1900;
        T.tm_mon = C.M - 1;
        T.tm_mday = C.Day;
        T.tm_hour = C.Hour;
        T.tm_min = 30;
        // -1 lets mktime decide whether daylight saving applies.
        T.tm_isdst = -1;
        EXPECT_EQ(DayNumber(std::mktime(&T)), C.Expected) << C.Y << "-" << C.M << "-" << C.Day;
    }
}

TEST(SentlistKeyTest, MakeKeyAccountOfAndAddressOfKey) {
    // Keys are trimmed, lower-cased and given the account after the separator; in the next case
    // only ASCII letters are lowered, and the non-ASCII letter keeps its bytes.
    EXPECT_EQ(TSentlist::MakeKey(" Ann@Host ", 3), "ann@host" + US + "3");
    EXPECT_EQ(TSentlist::MakeKey("ÄNN@HOST", 12), "\xC3\x84nn@host" + US + "12");
    // An account of 0 or below leaves the address as it is, not even trimmed or lowered.
    EXPECT_EQ(TSentlist::MakeKey(" Ann@Host ", 0), " Ann@Host ");
    EXPECT_EQ(TSentlist::MakeKey("Ann@Host", -1), "Ann@Host");
    // "=" would end the record's name
    EXPECT_EQ(TSentlist::MakeKey("SRS0=ab=cd@Host", 2), "srs0\x1E"
                                                        "ab\x1E"
                                                        "cd@host" +
                                                            US + "2");
    // AddressOfKey turns \x1E back into "=" and drops the account part.
    EXPECT_EQ(TSentlist::AddressOfKey(TSentlist::MakeKey("srs0=x@h", 2)), "srs0=x@h");
    EXPECT_EQ(TSentlist::AddressOfKey("ann@host"), "ann@host");

    // AccountOf accepts only digits after exactly one separator; a missing, empty, non-numeric or
    // doubled suffix gives 0.
    const std::pair<std::string, int> Cases[] = {{"ann@host" + US + "3", 3},
                                                 {"ann@host" + US + "17", 17},
                                                 {"ann@host", 0},
                                                 {"ann@host" + US, 0},
                                                 {"ann@host" + US + "x3", 0},
                                                 {"ann@host" + US + "3" + US + "4", 0},
                                                 {"", 0}};
    for (const auto& [Key, Account] : Cases)
        EXPECT_EQ(TSentlist::AccountOf(Key), Account) << Key;
}

TEST_F(SentlistTest, ExpiryPassAtTheHoldTimeAndOneDayPast) {
    // With a hold time of 10, a record 10 days old stays and one 11 days old expires; an expired
    // key takes every record with that key along with it; records of accounts other than the
    // loaded one expire too, as twice@host of account 2 shows.
    Dir.Write("Invitations.lst",
              "keep@host" + US + "3=" + D(10) + ":Re: lunch\r\n" +               // exactly 10
                  "old@host" + US + "3=" + D(11) + ":a=b: c\r\n" +               // expires
                  "marked@host" + US + "3=" + D(30) + ":" + US + "bounced\r\n" + // no new line
                  "twice@host" + US + "2=" + D(1) + ":young\r\n" +               // same name as
                  "twice@host" + US + "2=" + D(40) + ":old\r\n" +                // an expired one
                  "other@host" + US + "4=" + D(0) + ":\r\n");
    // An entry already in the queue stays, and the new keys are merged into it in sorted order.
    Dir.Write("ToDelete.lst", "queued@host" + US + "3\r\n");
    TSentlist L(Dir.Path, 10);
    L.Load(3);
    // Load writes the result of its expiry pass itself, so nothing is left dirty.
    EXPECT_FALSE(L.Dirty);
    EXPECT_EQ(Invitations(), "keep@host" + US + "3=" + D(10) + ":Re: lunch\r\n" + "other@host" +
                                 US + "4=" + D(0) + ":\r\n");
    EXPECT_EQ(ToDelete(), "old@host" + US + "3\r\n" + "queued@host" + US + "3\r\n" + "twice@host" +
                              US + "2\r\n");
    EXPECT_TRUE(L.IsPending("Keep@Host"));
    EXPECT_EQ(L.DaysSince(" KEEP@host "), 10);
    // Lookups use the account passed to Load, so account 4's record is not found.
    EXPECT_FALSE(L.IsPending("other@host")); // another account's record
    // An address without a record counts as 0 days.
    EXPECT_EQ(L.DaysSince("nobody@host"), 0);
}

TEST_F(SentlistTest, MalformedRecordsAreRepairedOrDropped) {
    Dir.Write("Invitations.lst",
              "bad@host" + US + "3=soon:Re: x\r\n" +                // day not a number
                  "nocolon@host" + US + "3=" + D(2) + "\r\n" +      // no note at all
                  "a=b@host" + US + "3=" + D(1) + ":legacy\r\n" +   // raw "=" in the address
                  "c=d@host" + US + "3=" + D(20) + ":expired\r\n" + //
                  "garbage without key\r\n" + std::string("\0\x01\xFF", 3) + "\r\n\r\n" + "=" +
                  D(1) + ":no name\r\n");
    TSentlist L(Dir.Path, 10);
    L.Load(3);
    // The repaired record restarts its hold time today, so it neither blocks for ever nor
    // loops; everything without a key is gone; the "=" address is found and expires.
    EXPECT_TRUE(L.IsPending("bad@host"));
    EXPECT_EQ(L.DaysSince("bad@host"), 0);
    EXPECT_TRUE(L.IsPending("nocolon@host"));
    EXPECT_EQ(L.DaysSince("nocolon@host"), 2);
    EXPECT_TRUE(L.IsPending("A=B@Host"));
    EXPECT_EQ(L.DaysSince("a=b@host"), 1);
    EXPECT_FALSE(L.IsPending("c=d@host"));
    EXPECT_EQ(L.Count(), 3);
    EXPECT_EQ(ToDelete(), "c\x1E"
                          "d@host" +
                              US + "3\r\n");
    // The rewritten file is sorted bytewise, so "a\x1Eb" comes before "bad", since \x1E sorts
    // below every letter.
    EXPECT_EQ(Invitations(), "a\x1E"
                             "b@host" +
                                 US + "3=" + D(1) + ":legacy\r\n" + "bad@host" + US + "3=" + D(0) +
                                 ":Re: x\r\n" + "nocolon@host" + US + "3=" + D(2) + "\r\n");
    // an address with "=" added now is stored so that it can be found again
    L.Add("SRS0=xy@Relay", D(0), "hi");
    EXPECT_TRUE(L.IsPending("srs0=xy@relay"));
    // a day that cannot be read is a conversion error for DaysSince
    L.Add("odd@host", "x1", "");
    EXPECT_THROW(L.DaysSince("odd@host"), EConvertError);
}

TEST_F(SentlistTest, ALineBreakInANoteCannotSplitTheRecord) {
    TSentlist L(Dir.Path, 10);
    L.Load(1);
    L.Add("ann@host", D(0), "Re: one\r\ntwo");
    L.Flush();
    TSentlist R(Dir.Path, 10);
    R.Load(1);
    ASSERT_EQ(R.Count(), 1);
    // Each line-break byte becomes a space, so "\r\n" turns into two spaces and the record stays
    // on one line.
    EXPECT_EQ(R[0], "ann@host" + US + "1=" + D(0) + ":Re: one  two");
}

TEST_F(SentlistTest, RecordsOfOneSenderKeepTheirOrderWhenTheFileIsRewritten) {
    const std::string First = "ann@host" + US + "1=" + D(1) + ":" + US + "Note";
    const std::string Second = "ann@host" + US + "1=" + D(1) + ":" + US + "note";
    Dir.Write("Invitations.lst", First + "\r\n=bad\r\n" + Second + "\r\n");
    // The first round drops the "=bad" line and the second starts from the rewritten file; both
    // records share one key and differ only in the note, so a sort that does not keep equal keys
    // in order could swap them.
    for (int Round = 0; Round < 2; ++Round) {
        TSentlist L(Dir.Path, 10);
        L.Load(1);
        L.Add("bob@host", D(0), "x"); // the file is written again each round
        L.Flush();
        ASSERT_EQ(L.Count(), 3);
        EXPECT_EQ(L[0], First) << Round;
        EXPECT_EQ(L[1], Second) << Round;
        L.Remove("bob@host");
        L.Flush();
        EXPECT_EQ(Invitations(), First + "\r\n" + Second + "\r\n") << Round;
    }
}

TEST_F(SentlistTest, OnlyAnEmptyLineLoadsAsEmptyAndNothingIsWritten) {
    Dir.Write("Invitations.lst", "\r\n");
    Dir.Write("ToDelete.lst", "\r\n");
    const auto Before = Dir.Inode("Invitations.lst");
    TSentlist L(Dir.Path, 10);
    L.Load(1);
    EXPECT_EQ(L.Count(), 0);
    EXPECT_EQ(L.DeleteList.Count(), 0);
    L.Flush();
    // Flush without a change leaves the file alone: same inode, same content and no leftover
    // temporary file.
    EXPECT_EQ(Dir.Inode("Invitations.lst"), Before);
    EXPECT_EQ(Invitations(), "\r\n");
    EXPECT_FALSE(Dir.Exists("Invitations.lst.tmp"));
}

TEST_F(SentlistTest, RecordAndQueueOperations) {
    TSentlist L(Dir.Path, 10);
    L.Load(3);
    EXPECT_FALSE(Dir.Exists("Invitations.lst")); // nothing changed, nothing written
    L.Add(" Ann@Host ", D(2), "Re: x=1: y");
    L.Add("bob@host", D(1), "");
    EXPECT_TRUE(L.Dirty);
    EXPECT_TRUE(L.IsPending("ANN@host"));
    EXPECT_EQ(L.DaysSince("ann@host"), 2);

    L.Mark("ann@host");
    L.Mark("ann@host"); // at most one mark
    // The mark is a \x1F placed before the note, right after the day's colon.
    EXPECT_EQ(L[L.IndexOfKey(TSentlist::MakeKey("ann@host", 3))],
              "ann@host" + US + "3=" + D(2) + ":" + US + "Re: x=1: y");
    L.MarkAndQueue("Bob@Host");
    L.MarkAndQueue("carl@host"); // not pending: nothing
    EXPECT_TRUE(L.IsQueued("bob@host"));
    EXPECT_FALSE(L.IsQueued("carl@host"));
    // Queue entries are trimmed and lowered before the duplicate check, so these two calls leave
    // one entry, which makes 2 together with bob's.
    L.AddToDeleteList(" X@Y" + US + "2 ");
    L.AddToDeleteList("x@y" + US + "2"); // no duplicates
    EXPECT_EQ(L.DeleteList.Count(), 2);
    L.Unqueue("BOB@host");
    EXPECT_FALSE(L.IsQueued("bob@host"));

    L.Remove(" ANN@HOST ");
    EXPECT_FALSE(L.IsPending("ann@host"));
    L.Flush();
    EXPECT_FALSE(L.Dirty);
    // bob's record keeps its mark on disk, as the \x1F after the colon shows.
    EXPECT_EQ(Invitations(), "bob@host" + US + "3=" + D(1) + ":" + US + "\r\n");
    EXPECT_EQ(ToDelete(), "x@y" + US + "2\r\n");

    // a marked record expires without a second queue line
    TSentlist Later(Dir.Path, 0);
    Dir.Write("Invitations.lst", "bob@host" + US + "3=" + D(1) + ":" + US + "\r\n");
    Later.Load(3);
    EXPECT_EQ(Later.Count(), 0);
    EXPECT_EQ(ToDelete(), "x@y" + US + "2\r\n");

    // QueueForDeletion of an unmarked record queues its name, lower-cased
    Later.Add("dan@host", D(0), "n");
    Later.QueueForDeletion(" DAN@HOST" + US + "3");
    EXPECT_EQ(Later.Count(), 0);
    EXPECT_TRUE(Later.IsQueued("dan@host"));
}

TEST_F(SentlistTest, ClearQueuePerAccountAndForAll) {
    Dir.Write("ToDelete.lst", "a@h" + US + "2\r\nb@h" + US + "3\r\nc@h" + US + "3\r\nd@h\r\n");
    TSentlist L(Dir.Path, 10);
    L.Load(3);
    // ClearQueue(3) drops only the entries of account 3, and d@h, which has no account, stays;
    // ClearQueue(0) empties the queue, and Flush then leaves an empty file.
    L.ClearQueue(3);
    L.Flush();
    EXPECT_EQ(ToDelete(), "a@h" + US + "2\r\nd@h\r\n");
    L.ClearQueue(0);
    L.Flush();
    EXPECT_EQ(ToDelete(), "");
}

TEST_F(SentlistTest, PurgeAccountsKeepsOnlyInstalledSerials) {
    Dir.Write("Invitations.lst", "ann@host" + US + "5=" + D(1) + ":a\r\n" + "bob@host=" + D(1) +
                                     ":b\r\n" + "carl@host" + US + "1=" + D(1) + ":c\r\n" +
                                     "dan@host" + US + "2=" + D(1) + ":d\r\n");
    Dir.Write("ToDelete.lst", "x@h" + US + "5\r\nx@h\r\nx@h" + US + "2\r\n");
    // Only records whose key ends in an installed serial stay; bob@host and the bare x@h have no
    // account and are dropped too.
    PurgeAccounts(Dir.Path, 10, {1, 2});
    EXPECT_EQ(Invitations(),
              "carl@host" + US + "1=" + D(1) + ":c\r\n" + "dan@host" + US + "2=" + D(1) + ":d\r\n");
    EXPECT_EQ(ToDelete(), "x@h" + US + "2\r\n");
}

TEST_F(SentlistTest, PendviewLoadWritesTheDeleteQueueOfItsExpiryPass) {
    Dir.Write("Invitations.lst",
              "old@host" + US + "3=" + D(11) + ":x\r\n" + "new@host" + US + "3=" + D(1) + ":y\r\n");
    TPendSentlist P(Dir.Path, 10);
    // Load(0) covers every account; its expiry pass queues old@host and writes both files during
    // Load, while Dirty stays false.
    P.Load(0);
    EXPECT_FALSE(P.Dirty);
    // closing Pendview without any further change must not lose the deletion
    EXPECT_EQ(ToDelete(), "old@host" + US + "3\r\n");
    EXPECT_EQ(Invitations(), "new@host" + US + "3=" + D(1) + ":y\r\n");
}

TEST_F(SentlistTest, PendviewDeleteEntryQueuesUnmarkedSendersOnly) {
    Dir.Write("Invitations.lst", "ann@host" + US + "3=" + D(1) + ":x\r\n" + "bob@host" + US +
                                     "4=" + D(1) + ":" + US + "y\r\n" + "srs0\x1E" + "q@h" + US +
                                     "4=" + D(1) + ":z\r\n");
    TPendSentlist P(Dir.Path, 10);
    P.Load(0);
    // DeleteEntry trims and lowers the address, removes the record and queues its key only when
    // the record is unmarked, so bob's marked record goes without a queue line.
    P.DeleteEntry(" Ann@Host ", 3);
    P.DeleteEntry("bob@host", 4);
    // AddressOfKey gives "srs0=q@h", so DeleteEntry has to encode the "=" again to find the
    // record.
    P.DeleteEntry(TSentlist::AddressOfKey("srs0\x1E"
                                          "q@h" +
                                          US + "4"),
                  4);
    P.DeleteEntry("nobody@host", 4); // nothing to delete: nothing queued
    EXPECT_EQ(P.Count(), 0);
    P.Flush();
    EXPECT_EQ(Invitations(), "");
    EXPECT_EQ(ToDelete(), "ann@host" + US +
                              "3\r\nsrs0\x1E"
                              "q@h" +
                              US + "4\r\n");
}

TEST_F(SentlistTest, ClientAndPendviewRoundTripKeepsEveryRecord) {
    TSentlist C(Dir.Path, 10);
    C.Load(7);
    // The notes hold "=", ":", quotes and non-UTF-8 bytes, and one address has two "=" signs, so
    // any re-encoding on the Pendview side would show in the byte comparison.
    C.Add("Zed@Host", D(3), "=?utf-8?B?SGVsbG8=?=");
    C.Add("amy@host", D(10), "Re: a=b: c \"quoted\" \xE9t\xE9");
    C.Add("srs0=1=x@relay", D(0), "");
    C.Add("bob@host", D(5), "mark me");
    C.Mark("bob@host");
    C.AddToDeleteList(TSentlist::MakeKey("old@host", 7));
    C.Flush();
    const std::string Inv = Invitations(), Del = ToDelete();

    TPendSentlist P(Dir.Path, 10);
    P.Load(0);
    ASSERT_EQ(P.Count(), 4);
    P.Add("tmp@host", D(0), "x"); // a change and its undoing, so Pendview writes both files
    P.DeleteAt(P.IndexOfKey("tmp@host"));
    P.Flush();
    EXPECT_EQ(Invitations(), Inv);
    EXPECT_EQ(ToDelete(), Del);

    TSentlist Back(Dir.Path, 10);
    Back.Load(7);
    EXPECT_EQ(Back.Items(), C.Items());
    EXPECT_TRUE(Back.IsPending("SRS0=1=X@relay"));
}

TEST_F(SentlistTest, AFailedWriteKeepsTheListsAndTheDirtyState) {
    TSentlist L(Dir.Path, 10);
    L.Load(1);
    L.Add("ann@host", D(0), "x");
    // A directory at the file's path makes replacing the file fail.
    std::filesystem::create_directory(Dir.File("Invitations.lst")); // cannot be replaced
    try {
        L.Flush();
        FAIL() << "no error";
    } catch (const EFileWrite& E) {
        EXPECT_EQ(E.Message(), "file write error on: " + L.InvitationsPath);
    }
    EXPECT_TRUE(L.Dirty);
    EXPECT_TRUE(L.IsPending("ann@host"));
    EXPECT_THROW(L.Load(2), EFileWrite); // pending changes are never dropped by a reload
    // The refused reload keeps the account it had.
    EXPECT_EQ(L.AccountNo, 1);
    EXPECT_TRUE(L.IsPending("ann@host"));
    std::filesystem::remove(Dir.File("Invitations.lst"));
    // Once the path is free, the same pending changes are written.
    L.Flush();
    EXPECT_FALSE(L.Dirty);
    EXPECT_EQ(Invitations(), "ann@host" + US + "1=" + D(0) + ":x\r\n");
}

TEST_F(SentlistTest, BinaryBytesAndLongLinesAreReadWithoutLoss) {
    // A 200000-byte note and a note with NUL and high bytes must come back unchanged after the
    // file is rewritten.
    const std::string Long(200000, 'n');
    const std::string Bin("x\0y\x01\xFE", 5);
    Dir.Write("Invitations.lst", "ann@host" + US + "1=" + D(1) + ":" + Long + "\r\n" + "bin@host" +
                                     US + "1=" + D(1) + ":" + Bin + "\r\n");
    TSentlist L(Dir.Path, 10);
    L.Load(1);
    ASSERT_EQ(L.Count(), 2);
    L.Add("c@host", D(0), "");
    L.Flush();
    TSentlist R(Dir.Path, 10);
    R.Load(1);
    ASSERT_EQ(R.Count(), 3);
    EXPECT_EQ(R[0], "ann@host" + US + "1=" + D(1) + ":" + Long);
    EXPECT_EQ(R[1], "bin@host" + US + "1=" + D(1) + ":" + Bin);
}
