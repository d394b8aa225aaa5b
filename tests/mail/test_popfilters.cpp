// The rewriting of STAT, LIST, UIDL and numbered commands for a mailbox whose messages 1 and 3
// are shown and 2 and 4 held, sizes 100 to 400, in the three filter modes.
#include <gtest/gtest.h>

#include "common/uErrors.h"
#include "mail/uPopFilters.h"
#include "stores/uMessageList.h"

namespace {

TMessageList Mailbox() {
    TMessageList L;
    L.Reset(4);
    const int Display[] = {1, 0, 2, 0};
    for (int I = 0; I < 4; ++I) {
        L.Records[I].DisplayNo = Display[I];
        L.Records[I].Category = Display[I] ? 'G' : 'B'; // every message was read
        L.Records[I].Size = (I + 1) * 100;
        L.Add(std::to_string(I + 1) + " " + std::to_string((I + 1) * 100));
    }
    L.Renumber();
    return L;
}

struct TModeCase {
    int Mode;
    std::string Stat;    // reply to STAT "+OK 4 1000"
    std::string Listing; // LIST reply body after the status line
    int Retr2;           // provider number of RETR 2
};

class FilterModes : public testing::TestWithParam<TModeCase> {};

TEST_P(FilterModes, StatListAndNumbers) {
    const TModeCase& C = GetParam();
    const TMessageList L = Mailbox();
    EXPECT_EQ(StatFilter("+OK 4 1000", L, C.Mode, 0), C.Stat);
    EXPECT_EQ(StatFilter("+OK 4 1000", L, C.Mode, 1), "+OK 0 0"); // a preview is pending
    EXPECT_EQ(StatFilter("-ERR locked", L, C.Mode, 0), "-ERR locked");
    EXPECT_EQ(ListingFilter("+OK\r\n1 100\r\n2 200\r\n3 300\r\n4 400\r\n.", L, C.Mode, false),
              "+OK\r\n" + C.Listing + ".");
    // The same listing split into blocks between lines.
    EXPECT_EQ(ListingFilter("+OK 4 messages (1000 octets)\r\n1 100\r\n2 200", L, C.Mode, false) +
                  "\r\n" + ListingFilter("3 300\r\n4 400\r\n.", L, C.Mode, false),
              "+OK 4 messages (1000 octets)\r\n" + C.Listing + ".");
    int M = -1;
    bool Had = false;
    EXPECT_EQ(RenumberCommand("RETR 2", L, C.Mode, M, Had), "RETR " + std::to_string(C.Retr2));
    EXPECT_TRUE(Had);
    EXPECT_EQ(M, C.Retr2);
    EXPECT_EQ(RenumberCommand("LIST", L, C.Mode, M, Had), "LIST");
    EXPECT_FALSE(Had);
}

INSTANTIATE_TEST_SUITE_P(PopFilters, FilterModes,
                         testing::Values(TModeCase{0, "+OK 4 1000",
                                                   "1 100\r\n2 200\r\n3 300\r\n4 400\r\n", 2},
                                         TModeCase{1, "+OK 2 400", "1 100\r\n2 300\r\n", 3},
                                         TModeCase{2, "+OK 2 600", "1 200\r\n2 400\r\n", 4}));

TEST(PopFilters, NumberedCommandsInModeOne) {
    const TMessageList L = Mailbox();
    int M = 0;
    bool Had = false;
    EXPECT_EQ(RenumberCommand("DELE 1", L, 1, M, Had), "DELE 1");
    EXPECT_EQ(RenumberCommand("TOP 2 0", L, 1, M, Had), "TOP 3 0");
    EXPECT_EQ(RenumberCommand("LIST 2", L, 1, M, Had), "LIST 3");
    // Only two messages are shown: the provider gets 0 and answers with its error.
    EXPECT_EQ(RenumberCommand("RETR 5", L, 1, M, Had), "RETR 0");
    EXPECT_EQ(M, 0);
    EXPECT_THROW(RenumberCommand("RETR 1\r\nRETR 2", L, 1, M, Had), EConvertError);
}

TEST(PopFilters, SingleMessageListingAndErrors) {
    const TMessageList L = Mailbox();
    EXPECT_EQ(ListingFilter("+OK 3 300", L, 1, true), "+OK 2 300");
    EXPECT_EQ(ListingFilter("+OK 3 uid-3", L, 1, true), "+OK 2 uid-3");
    EXPECT_EQ(ListingFilter("+OK 4 400", L, 2, true), "+OK 2 400");
    EXPECT_EQ(ListingFilter("-ERR no such message", L, 1, true), "-ERR no such message");
    EXPECT_EQ(ListingFilter("-ERR no such message", L, 1, false), "-ERR no such message");
    // A block of held messages only: nothing to send in mode 1.
    EXPECT_EQ(ListingFilter("2 200\r\n4 400", L, 1, false), "");
    EXPECT_THROW(ListingFilter("1x 100\r\n.", L, 1, false), EConvertError);
}
} // namespace

namespace {

// With the view of what the mail program is to see: a whole listing's status line gives the
// count and octets that follow, LIST sizes grow by the marks, STAT octets too.
TEST(PopFilters, ListingViewCountsAndMarks) {
    const TMessageList L = Mailbox();
    rListingView List;
    List.Count = 2;
    List.Octets = 409;
    List.Sizes = true;
    List.Growth = {4, 0, 5, 0};
    EXPECT_EQ(ListingFilter("+OK 4 messages (1000 octets)\r\n1 100\r\n2 200\r\n3 300\r\n4 400\r\n.",
                            L, 1, false, &List),
              "+OK 2 messages (409 octets)\r\n1 104\r\n2 305\r\n.");
    // A bare status line stays as it came.
    EXPECT_EQ(ListingFilter("+OK\r\n1 100\r\n.", L, 1, false, &List), "+OK\r\n1 104\r\n.");
    // LIST n: the size grows; UIDL lines and counts never take sizes.
    EXPECT_EQ(ListingFilter("+OK 3 300", L, 1, true, &List), "+OK 2 305");
    rListingView Uidl;
    Uidl.Count = 2;
    EXPECT_EQ(ListingFilter("+OK 4 messages\r\n1 u1\r\n3 u3\r\n.", L, 1, false, &Uidl),
              "+OK 2 messages\r\n1 u1\r\n2 u3\r\n.");
    EXPECT_EQ(StatFilter("+OK 4 1000", L, 1, 0, 9), "+OK 2 409");
    EXPECT_EQ(StatFilter("+OK 4 1000", L, 0, 0, 9), "+OK 4 1009");
    EXPECT_EQ(StatFilter("+OK 4 1000 extra", L, 0, 0, 9), "+OK 4 1009 extra");
}

} // namespace
