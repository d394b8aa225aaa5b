// The mail check on its own: header blocks handed straight to it, with no mail session and
// no provider, and what it makes of them in the records, its challenge list, its stamp cache
// and the program's whitelist (a real one in the test's folder).
#include <gtest/gtest.h>

#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "TestFolder.h"
#include "mail/uAccounts.h"
#include "mail/uClassify.h"
#include "mail/uMailCheck.h"
#include "protocol/uServiceRequests.h"
#include "stores/uWhitelist.h"

namespace {

// The program as the check sees it: "Hold all mail of unknown senders" with the challenge
// sent at once, a whitelist in the test's folder and a stamp service that knows two stamps.
class TCheckHost : public TMailCheckHost, public TClassifyHost {
public:
    explicit TCheckHost(const std::string& Folder) : White(Folder), FFolder(Folder) {}

    int Response = 2;
    bool PersonsOnly = false;
    TWhitelist White;
    std::map<std::string, std::string> Service; // stamp reference -> the service's word
    std::vector<std::string> Asked;             // the references it was asked about
    std::vector<std::string> Errors;
    std::vector<std::vector<std::string>> Challenged;

    int ResponseChoice() override { return Response; }
    int HoldDays() override { return 3; }
    std::vector<int> GetSerials() override { return {1}; }
    std::string Folder() override { return FFolder; }
    void ReportError(const std::exception& E) override { Errors.push_back(E.what()); }
    TClassifyHost& Classify() override { return *this; }

    int MsgHandling() override { return 1; }
    bool ChallengePersonsOnly() override { return PersonsOnly; }
    bool IsWhitelisted(const std::string& A) override { return White.IsWhitelisted(A); }
    void AddToWhitelist(const std::string& A) override { White.AddToWhitelist(A); }
    std::string ValidateStamp(TAccount*, const std::string& Reference) override {
        Asked.push_back(Reference);
        const auto It = Service.find(Reference);
        return It == Service.end() ? "NO" : It->second;
    }
    std::unique_ptr<TValidationWindow> ValidationWindow(TAccount*) override { return nullptr; }
    std::string RecruitmentFile() override { return FFolder + "/recruit.txt"; }
    void SendChallenges(TAccount&, const TSaveStringList& Entries, const std::string&, int,
                        const std::string&, bool) override {
        Challenged.push_back(Entries.Items());
    }

private:
    std::string FFolder;
};

std::string Block(const std::string& From, const std::string& Subject,
                  const std::string& More = std::string()) {
    return "Return-Path: <" + From + ">\r\nFrom: Someone <" + From + ">\r\n" + More +
           "Subject: " + Subject + "\r\nDate: Sun, 13 Dec 2026 10:00:00 +0000\r\n\r\n";
}

class MailCheck : public testing::Test {
protected:
    void SetUp() override {
        Account.Name = "Test";
        Account.EmailAddress = "me@home.org";
        Account.Serial = 1;
        Host.AddToWhitelist("friend@near.org");
        Host.Service["good-stamp:127.0.0.1"] = "OK";
        Host.Service["shop-stamp:127.0.0.1"] = "CS";
        Folder.Write("recruit.txt", "Please answer.\r\n");
        Check.Open(Account.Name, Account.Serial, [] { return false; });
        Check.BeginCheck();
    }

    TTempFolder Folder{"mailcheck"};
    TCheckHost Host{Folder.Path};
    TAccount Account;
    TMessageList Messages;
    TMailCheck Check{Host, Messages, [this] { return &Account; }};
};

// What the check makes of one message of each kind, each the only one of its check.
struct rCase {
    const char* Name;
    bool PersonsOnly;
    std::string Header;
    char Category;
    bool Shown;
    std::string Reason;
    std::vector<std::string> Challenges; // the check's challenge list afterwards
    std::vector<std::string> Asked;      // what the stamp service was asked
};

// Failures name the case, not its bytes.
void PrintTo(const rCase& C, std::ostream* Os) {
    *Os << C.Name;
}

class MailCheckCases : public MailCheck, public testing::WithParamInterface<rCase> {};

TEST_P(MailCheckCases, OneHeaderBlock) {
    const rCase& C = GetParam();
    Host.PersonsOnly = C.PersonsOnly;
    const rMessage& R = Check.CheckHeader(0, C.Header);
    EXPECT_EQ(R.Category, C.Category);
    EXPECT_EQ(R.DisplayNo != 0, C.Shown);
    EXPECT_EQ(Messages.ShownCount, C.Shown ? 1 : 0);
    EXPECT_EQ(R.Reason, C.Reason);
    EXPECT_FALSE(R.DeleteMark);
    EXPECT_EQ(Check.ChallengeList.Items(), C.Challenges);
    EXPECT_EQ(Host.Asked, C.Asked);
    EXPECT_TRUE(Host.Errors.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, MailCheckCases,
    testing::Values(
        rCase{"Whitelisted", false, Block("friend@near.org", "Lunch"), 'W', true, "", {}, {}},
        rCase{"Unknown",
              false,
              Block("stranger@far.org", "Offer"),
              'A',
              false,
              "",
              {"<stranger@far.org>Offer"},
              {}},
        rCase{"Stamped",
              false,
              "x-CORVESSA: good-stamp:127.0.0.1\r\n" + Block("stranger@far.org", "Invoice"),
              'G',
              true,
              "",
              {},
              {"good-stamp:127.0.0.1"}},
        rCase{"Commercial",
              false,
              Block("shop@far.org", "Sale", "x-CORVESSA: shop-stamp:127.0.0.1\r\n"),
              'C',
              true,
              "",
              {},
              {"shop-stamp:127.0.0.1"}},
        rCase{"ForgedStamp",
              false,
              "x-CORVESSA: made-up:127.0.0.1\r\n" + Block("stranger@far.org", "Hello"),
              'A',
              false,
              "",
              {"<stranger@far.org>Hello"},
              {"made-up:127.0.0.1"}},
        rCase{
            "ListMail",
            true,
            Block("news@lists.far.org", "Digest", "List-Id: Far news\r\n <news.lists.far.org>\r\n"),
            'B',
            false,
            "list mail: List-Id",
            {},
            {}},
        rCase{"ListMailAllChallenged",
              false,
              Block("news@lists.far.org", "Digest", "List-Id: <news.lists.far.org>\r\n"),
              'A',
              false,
              "",
              {"<news@lists.far.org>Digest"},
              {}},
        rCase{"NoSender", false, "Subject: Who\r\n\r\n", 'B', false, "no sender address", {}, {}}),
    [](const testing::TestParamInfo<rCase>& I) { return std::string(I.param.Name); });

// The same stamp twice: the service is asked once, the confirmed stamp is kept for the next
// check of the account, and that check asks no more.
TEST_F(MailCheck, ConfirmedStampIsKeptForTheNextCheck) {
    const std::string Stamp = "x-CORVESSA: good-stamp:127.0.0.1\r\n";
    EXPECT_EQ(Check.CheckHeader(0, Stamp + Block("a@far.org", "One")).Category, 'G');
    EXPECT_EQ(Check.CheckHeader(1, Stamp + Block("b@far.org", "Two")).Category, 'G');
    EXPECT_EQ(Host.Asked.size(), 1u);
    Check.SaveStamps();
    Check.Close();
    TMessageList Next;
    TMailCheck Again(Host, Next, [this] { return &Account; });
    Again.Open(Account.Name, Account.Serial, [] { return false; });
    EXPECT_EQ(Again.CheckHeader(0, Stamp + Block("c@far.org", "Three")).Category, 'G');
    EXPECT_EQ(Host.Asked.size(), 1u);
    EXPECT_TRUE(Host.Errors.empty());
}

// A check through to the end, with "Challenge only senders who can answer": the unknown
// sender's one challenge goes to the host's challenge sender for both of its messages, and
// the message claiming to come from the account's own address is deleted.
TEST_F(MailCheck, ChallengesAndDeletionsAtTheEnd) {
    Host.Response = 1;
    Host.PersonsOnly = true;
    EXPECT_EQ(Check.CheckHeader(0, Block("stranger@far.org", "First")).Category, 'a');
    EXPECT_EQ(Check.CheckHeader(1, Block("friend@near.org", "Hi")).Category, 'W');
    // Line by line, the From header folded, and the body lines a TOP brings along.
    Check.StartMessage(2);
    Check.OpenRecord();
    for (const char* L :
         {"From: Stranger", " <stranger@far.org>", "Subject: Second", "", "Body text", "more"})
        Check.ReadLine(L);
    Check.EndOfMessage();
    EXPECT_EQ(Messages.Records[2].Sender, "stranger@far.org");
    EXPECT_EQ(Messages.Records[2].Category, 'a');
    const rMessage& Own = Check.CheckHeader(3, Block("me@home.org", "Spoofed"));
    EXPECT_EQ(Own.Category, 'S');
    EXPECT_TRUE(Own.DeleteMark);
    Check.AfterCheck();
    EXPECT_EQ(Check.ChallengeList.Items(), std::vector<std::string>{"<stranger@far.org>First"});
    Check.SaveStamps();
    for (int I = 0; I < 4; ++I)
        Check.CheckToDelete(I);
    Check.Conclude("<me@home.org>secret");
    ASSERT_EQ(Host.Challenged.size(), 1u);
    EXPECT_EQ(Host.Challenged[0], std::vector<std::string>{"<stranger@far.org>First"});
    std::vector<int> Deleted;
    Check.DeleteFlagged([&](int Index) { Deleted.push_back(Index); });
    EXPECT_EQ(Deleted, std::vector<int>{3});
    EXPECT_TRUE(Host.Errors.empty());
}

} // namespace
