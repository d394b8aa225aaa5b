/*
 * Tests TMessageList, the preview and stamp files, and TStampCache. Renumber numbers the shown
 * messages and sums counts and sizes; DisplayToServer and ServerToDisplay map numbers under three
 * filter modes; TakeFromPreview reuses a stored record when the UID and size match. Preview lines
 * are comma-separated, with quoted text fields in which 0x1F stands for a double quote. File names
 * are built from the account name with unsafe characters removed, and write failures go to a
 * TErrorSink. TStampCache saves its stamps when destroyed, dropping those the session never met
 * unless the session callback reports an RSET.
 */
#include <gtest/gtest.h>

#include "TestFolder.h"
#include "stores/uMessageList.h"

namespace {

// The subject is built from the UID so that records with equal other fields still differ.
rMessage Msg(const std::string& Sender, const std::string& UID, int DisplayNo, int Size,
             char Category = 'G', bool DeleteMark = false) {
    rMessage M;
    M.Sender = Sender;
    M.UID = UID;
    M.Subject = "s " + UID;
    M.DisplayNo = DisplayNo;
    M.Size = Size;
    M.Category = Category;
    M.DeleteMark = DeleteMark;
    return M;
}

} // namespace

TEST(MessageListTest, RenumberGivesDisplayNumbersWithoutGaps) {
    TMessageList L;
    L.Records = {Msg("a", "1", 7, 100), Msg("b", "2", 0, 200), Msg("c", "3", 3, 300, 'G', true)};
    // Records with a nonzero DisplayNo and no DeleteMark are numbered from 1 (7 becomes 1); the
    // others get 0 and count as hidden: shown 100, hidden 200 + 300 = 500, total 600.
    L.Renumber();
    EXPECT_EQ(L.Records[0].DisplayNo, 1);
    EXPECT_EQ(L.Records[1].DisplayNo, 0);
    EXPECT_EQ(L.Records[2].DisplayNo, 0);
    EXPECT_EQ(L.ReadCount, 3);
    EXPECT_EQ(L.ShownCount, 1);
    EXPECT_EQ(L.HiddenCount, 2);
    EXPECT_EQ(L.TotalSize, 600);
    EXPECT_EQ(L.ShownSize, 100);
    EXPECT_EQ(L.HiddenSize, 500);

    // sizes beyond 2 GB add up
    L.Records = {Msg("a", "1", 1, 2000000000), Msg("b", "2", 1, 2000000000)};
    L.Renumber();
    // 2,000,000,000 twice exceeds the 32-bit int range, so TotalSize must be wider.
    EXPECT_EQ(L.TotalSize, 4000000000LL);
    EXPECT_EQ(L.Records[1].DisplayNo, 2);

    L.Add("1 100");
    L.Reset(2);
    EXPECT_EQ(L.Count(), 0);
    // Count() is 0 although Records holds two default records, so Count is not the array's size.
    EXPECT_EQ(L.Records, TDynamicMessageArray(2));
    EXPECT_EQ(L.ShownCount + L.HiddenCount + L.ReadCount, 0);
    EXPECT_EQ(L.TotalSize + L.ShownSize + L.HiddenSize, 0);
}

TEST(MessageListTest, NumberMapsOfTheThreeFilterModes) {
    TMessageList L;
    // messages 1 and 3 shown, 2 and 4 held
    L.Records = {Msg("a", "1", 1, 100), Msg("b", "2", 0, 200), Msg("c", "3", 1, 300),
                 Msg("d", "4", 0, 400)};
    L.Renumber();
    struct Case {
        int Mode, Display, Server;
    };
    for (const Case& C : {Case{1, 1, 1}, Case{1, 2, 3}, Case{2, 1, 2}, Case{2, 2, 4}, Case{0, 3, 3},
                          Case{0, 4, 4}}) {
        // Mode 1 maps display n to the n-th shown record (display 2 to server 3), mode 2 to the
        // n-th hidden one (display 2 to server 4), and mode 0 maps each number to itself.
        EXPECT_EQ(L.DisplayToServer(C.Mode, C.Display), C.Server) << C.Mode << " " << C.Display;
        EXPECT_EQ(L.ServerToDisplay(C.Mode, C.Server), C.Display) << C.Mode << " " << C.Server;
    }
    // Numbers out of range or 0 map to 0, except that mode 0 passes 9 through on a 4-record list;
    // ServerToDisplay on an empty list gives 0 even in mode 0.
    EXPECT_EQ(L.DisplayToServer(1, 5), 0);
    EXPECT_EQ(L.DisplayToServer(1, 0), 0);
    EXPECT_EQ(L.DisplayToServer(2, 3), 0);
    EXPECT_EQ(L.ServerToDisplay(1, 2), 0);
    EXPECT_EQ(L.ServerToDisplay(2, 3), 0);
    EXPECT_EQ(L.ServerToDisplay(1, 9), 0);
    EXPECT_EQ(L.ServerToDisplay(2, 0), 0);
    EXPECT_EQ(L.DisplayToServer(0, 9), 9);
    TMessageList Empty;
    EXPECT_EQ(Empty.ServerToDisplay(0, 1), 0);
}

TEST(MessageListTest, TakeFromPreviewByUIDAndSize) {
    const TDynamicMessageArray Preview = {Msg("x", "u1", 0, 30, 'X'), Msg("y", "u2", 1, 20),
                                          Msg("z", "u1", 0, 30, 'P'), Msg("old", "u4", 0, 0)};
    TMessageList L;
    EXPECT_FALSE(L.TakeFromPreview(Preview, 0)); // no UIDs yet
    for (const char* U : {"u1", "U2", "u2", "u2", "u4"})
        L.UIDs.Add(U);
    for (const char* Line : {"1 30", "2 20", "3 20", "4 21", "5 0"})
        L.Add(Line);
    EXPECT_FALSE(L.TakeFromPreview({}, 0));
    // For index 0 (UID u1, size 30) the 'X' record is skipped and the 'P' record with the same UID
    // and size is taken.
    ASSERT_TRUE(L.TakeFromPreview(Preview, 0));
    EXPECT_EQ(L.Records[0], Preview[2]);         // the "X" record is never taken
    EXPECT_FALSE(L.TakeFromPreview(Preview, 1)); // case counts
    ASSERT_TRUE(L.TakeFromPreview(Preview, 2));
    EXPECT_EQ(L.Records.size(), 3u);
    // Records grows to hold index 2, and each taken record adds to ReadCount.
    EXPECT_EQ(L.Records[2], Preview[1]);
    EXPECT_EQ(L.ReadCount, 2);
    // The UID of a message the provider gave again to another one: a different size.
    EXPECT_FALSE(L.TakeFromPreview(Preview, 3));
    // A record stored without a size is never taken for a message.
    EXPECT_FALSE(L.TakeFromPreview(Preview, 4));
    // Index 5 is past the five UIDs.
    EXPECT_FALSE(L.TakeFromPreview(Preview, 5));
    EXPECT_EQ(L.ReadCount, 2);
}

TEST(PreviewFileTest, FileNamesAreCleanedFromTheAccountName) {
    // Blanks, ':', '.', '/' and '\' are removed from the account name, so "../../etc/x" cannot
    // name a file outside the folder.
    EXPECT_EQ(PreviewFileName("/p", "My Mail: home.net"), "/p/MyMailhomenet.pvw");
    EXPECT_EQ(StampFileName("/p", "My Mail: home.net"), "/p/MyMailhomenet.vmg");
    EXPECT_EQ(StampFileName("/p", " a.b "), "/p/ab.vmg");
    // never a path out of the folder
    EXPECT_EQ(PreviewFileName("/p", "../../etc/x"), "/p/etcx.pvw");
    EXPECT_EQ(StampFileName("/p", "..\\..\\x"), "/p/x.vmg");
}

TEST(PreviewFileTest, LinesAreParsedAsWritten) {
    const rMessage M = ParsePreviewLine("\"ann@host\",\"uid 1\",\"Re: \x1Fhi\x1F\",1,1200,G,0,-1");
    EXPECT_EQ(M.Sender, "ann@host");
    EXPECT_EQ(M.UID, "uid 1");
    EXPECT_EQ(M.Subject, "Re: \"hi\"");
    EXPECT_EQ(M.DisplayNo, 1);
    EXPECT_EQ(M.Size, 1200);
    EXPECT_EQ(M.Category, 'G');
    EXPECT_FALSE(M.DeleteMark);
    EXPECT_TRUE(M.Seen);
    // Writing gives back the same line: true is written as -1, false as 0, and a quote in the
    // subject as 0x1F.
    EXPECT_EQ(PreviewLine(M), "\"ann@host\",\"uid 1\",\"Re: \x1Fhi\x1F\",1,1200,G,0,-1");

    // An empty category reads as 'X', and "TRUE", "false" and 2 are accepted as booleans.
    const rMessage E = ParsePreviewLine("\"a\",\"u\",\"s\",0,5,,TRUE,false");
    EXPECT_EQ(E.Category, 'X');
    EXPECT_TRUE(E.DeleteMark);
    EXPECT_FALSE(E.Seen);
    EXPECT_TRUE(ParsePreviewLine("\"a\",\"u\",\"s\",0,5,G,2,0").DeleteMark);

    // Non-numeric or empty numbers, "yes" as a boolean, and too few fields all raise
    // EConvertError.
    for (const char* Bad : {"\"a\",\"u\",\"s\",x,5,G,0,0", "\"a\",\"u\",\"s\",1,,G,0,0",
                            "\"a\",\"u\",\"s\",1,5,G,yes,0", "\"a\",\"u\"", "garbage"})
        EXPECT_THROW(ParsePreviewLine(Bad), EConvertError) << Bad;
}

TEST(PreviewFileTest, TheReasonOfAnUnchallengedMessageIsKeptAndOldLinesStillLoad) {
    rMessage M = Msg("news@shop.example", "u9", 0, 800, 'B');
    M.Reason = "list mail: List-Id, \"weekly\"";
    // The reason is written as a ninth quoted field, with its quotes stored as 0x1F like the
    // subject.
    const std::string Line = PreviewLine(M);
    EXPECT_EQ(Line, "\"news@shop.example\",\"u9\",\"s u9\",0,800,B,0,0,"
                    "\"list mail: List-Id, \x1Fweekly\x1F\"");
    EXPECT_EQ(ParsePreviewLine(Line), M);
    // A line written before reasons were kept: no reason, every other field as before.
    const rMessage Old = ParsePreviewLine("\"a@h\",\"u\",\"s\",0,5,B,0,-1");
    EXPECT_TRUE(Old.Reason.empty());
    EXPECT_TRUE(Old.Seen);
    EXPECT_EQ(Old.Category, 'B');
    // A bad Seen still raises when a reason follows it.
    EXPECT_THROW(ParsePreviewLine("\"a@h\",\"u\",\"s\",0,5,B,0,maybe,\"r\""), EConvertError);
}

TEST(PreviewFileTest, RoundTripAndRecordsNotWritten) {
    TTestFolder Dir;
    rMessage Quoted = Msg("ann@host", "u1", 1, 1200);
    Quoted.Subject = "Say \"cheese\", \x1F, \r\nnow";
    Quoted.Seen = true;
    const TDynamicMessageArray Preview = {Quoted, Msg("", "u2", 0, 5), Msg("b@h", "u3", 0, 6, ' '),
                                          Msg("c@h", "u4", 0, 7, 'P', true)};
    std::vector<std::string> Errors;
    const TErrorSink Sink = [&](const std::string& E) { Errors.push_back(E); };
    WritePreviewFile(Dir.Path, "My Mail: home.net", Preview, Sink);
    // The record with an empty sender and the one with category ' ' are not written; CR LF in a
    // subject becomes two blanks, and lines end in CR LF.
    EXPECT_EQ(Dir.Read("MyMailhomenet.pvw"), "\"ann@host\",\"u1\",\"Say \x1F"
                                             "cheese\x1F, \x1F,   now\",1,1200,G,0,-1\r\n"
                                             "\"c@h\",\"u4\",\"s u4\",0,7,P,-1,0\r\n");
    TDynamicMessageArray Read;
    ReadPreviewFile(Dir.Path, "My Mail: home.net", Read, Sink);
    ASSERT_EQ(Read.size(), 2u);
    EXPECT_EQ(Read[0].Subject, "Say \"cheese\", \",   now");
    // A literal 0x1F in the subject reads back as a quote, so the expected subject is taken from
    // what was read.
    Quoted.Subject = Read[0].Subject;
    EXPECT_EQ(Read[0], Quoted);
    EXPECT_EQ(Read[1], Preview[3]);
    EXPECT_TRUE(Errors.empty());

    // a list in memory is not replaced from the file
    TDynamicMessageArray Kept = {Msg("k@h", "k", 0, 1)};
    // ReadPreviewFile leaves a non-empty array as it is.
    ReadPreviewFile(Dir.Path, "My Mail: home.net", Kept, Sink);
    EXPECT_EQ(Kept.size(), 1u);

    // an empty list deletes the file
    WritePreviewFile(Dir.Path, "My Mail: home.net", {}, Sink);
    EXPECT_FALSE(Dir.Exists("MyMailhomenet.pvw"));
    // Read = {} clears the array in the call; a missing file gives an empty list and no error.
    ReadPreviewFile(Dir.Path, "My Mail: home.net", Read = {}, Sink);
    EXPECT_TRUE(Read.empty());
    EXPECT_TRUE(Errors.empty());
}

TEST(PreviewFileTest, EmptyLinesGiveClearedRecordsAndABadFileGivesNone) {
    TTestFolder Dir;
    std::vector<std::string> Errors;
    const TErrorSink Sink = [&](const std::string& E) { Errors.push_back(E); };
    Dir.Write("acct.pvw", "\"a\",\"u\",\"s\",1,2,G,0,0\r\n\r\n\"b\",\"v\",\"t\",0,3,,0,0\r\n");
    TDynamicMessageArray Read;
    ReadPreviewFile(Dir.Path, "acct", Read, Sink);
    ASSERT_EQ(Read.size(), 3u);
    // An empty line gives a default record instead of an error.
    EXPECT_EQ(Read[1], rMessage{});
    EXPECT_EQ(Read[2].Category, 'X');
    EXPECT_TRUE(Errors.empty());

    Dir.Write("acct.pvw", "\"a\",\"u\",\"s\",1,2,G,0,0\r\n\"b\",\"v\",\"t\",one,3,G,0,0\r\n" +
                              std::string("\0\xFF", 2));
    Read.clear();
    ReadPreviewFile(Dir.Path, "acct", Read, Sink);
    // One bad line discards the whole file: nothing is returned, and a single error names the bad
    // text "one".
    EXPECT_TRUE(Read.empty());
    ASSERT_EQ(Errors.size(), 1u);
    EXPECT_NE(Errors[0].find("one"), std::string::npos);

    // a file that cannot be written leaves the old one and reports why
    std::filesystem::create_directory(Dir.File("dir.pvw"));
    // A failed write is reported through the sink with the file's path rather than raised.
    WritePreviewFile(Dir.Path, "dir", {Msg("a", "u", 0, 1)}, Sink);
    ASSERT_EQ(Errors.size(), 2u);
    EXPECT_EQ(Errors[1], "file write error on: " + Dir.File("dir.pvw"));
}

TEST(StampCacheTest, KeepsOnlyStampsMetInTheSessionUnlessRSETIsPending) {
    TTestFolder Dir;
    bool ResetSeen = false;
    auto Session = [&] { return ResetSeen; };
    {
        TStampCache C(Dir.Path, "My Mail: home.net", Session);
        EXPECT_EQ(C.Count(), 0);
        C.AddStamp("Stamp-B");
        C.AddStamp("stamp-a");
        C.AddStamp("STAMP-B");
        // Stamps compare without regard to case, so "STAMP-B" adds nothing and the first spelling
        // is kept.
        EXPECT_TRUE(C.Lookup("stamp-b"));
    }
    // Saved on destruction, sorted without regard to case, one per CR LF line.
    EXPECT_EQ(Dir.Read("MyMailhomenet.vmg"), "stamp-a\r\nStamp-B\r\n");
    {
        // the next session meets only one of them: the other message was deleted
        TStampCache C(Dir.Path, "My Mail: home.net", Session);
        EXPECT_EQ(C.Count(), 2);
        EXPECT_TRUE(C.Lookup("STAMP-A"));
        EXPECT_FALSE(C.Lookup("stamp-c"));
    }
    // Stamp-B was neither added nor looked up in this session, so it is dropped.
    EXPECT_EQ(Dir.Read("MyMailhomenet.vmg"), "stamp-a\r\n");
    Dir.Write("MyMailhomenet.vmg", "s1\r\ns2\r\n");
    {
        // RSET then QUIT: everything stays
        TStampCache C(Dir.Path, "My Mail: home.net", Session);
        // Set after construction, yet it takes effect: the callback is asked only when the cache
        // saves.
        ResetSeen = true;
    }
    EXPECT_EQ(Dir.Read("MyMailhomenet.vmg"), "s1\r\ns2\r\n");
    {
        TStampCache C(Dir.Path, "My Mail: home.net"); // no session: nothing is pruned
        C.AddStamp("s0");
    }
    // With no session callback nothing is pruned, and the new stamp is sorted in front.
    EXPECT_EQ(Dir.Read("MyMailhomenet.vmg"), "s0\r\ns1\r\ns2\r\n");
}

TEST(StampCacheTest, AFailedSaveGoesToTheErrorSink) {
    TTestFolder Dir;
    std::filesystem::create_directory(Dir.File("acct.vmg"));
    std::vector<std::string> Errors;
    {
        TStampCache C(Dir.Path, "acct", {}, [&](const std::string& E) { Errors.push_back(E); });
        C.AddStamp("x");
        EXPECT_THROW(C.SaveStamps(), EFileWrite);
    }
    // After the raise and the cache's destruction, the sink holds exactly one message.
    ASSERT_EQ(Errors.size(), 1u);
    EXPECT_EQ(Errors[0], "file write error on: " + Dir.File("acct.vmg"));
}
