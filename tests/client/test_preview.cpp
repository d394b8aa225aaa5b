// The preview window driven through its controls, found by name.
#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QRadioButton>
#include <QTableWidget>
#include <QTemporaryDir>

#include <fstream>

#include "QtTestSupport.h"
#include "client/fPreviewAction.h"
#include "mail/uAccounts.h"
#include "mail/uPopData3.h"
#include "platform/uPlatform.h"

namespace {

// Widgets need a QApplication, shared with the other tests of the run.
QApplication& App() {
    return TestApplication();
}

// UID is built from Sender, so records with different senders stay distinct. Size is always 100.
rMessage Msg(const std::string& Sender, char Category, int DisplayNo, bool Delete = false,
             bool Seen = false, const std::string& Subject = "subject") {
    rMessage M;
    M.Sender = Sender;
    M.UID = "uid-" + Sender;
    M.Subject = Subject;
    M.Category = Category;
    M.DisplayNo = DisplayNo;
    M.DeleteMark = Delete;
    M.Seen = Seen;
    M.Size = 100;
    return M;
}

class PreviewTest : public ::testing::Test {
protected:
    // A fresh temporary directory, made the program's home in SetUp, so preview files land where
    // the tests look and vanish afterwards.
    QTemporaryDir Home;
    TAccount Account;
    // QPointer turns null when the window deletes itself after OK, so TearDown deletes only a
    // window that is still alive.
    QPointer<TPreviewAction> W;

    void SetUp() override {
        App();
        setenv("CORVESSA_HOME", Home.path().toUtf8().constData(), 1);
        unsetenv("CORVESSA_ANSWERS");
        Account.Name = "My Mail: home.net";
        // Only this fixture's Account counts as alive for the window.
        TPreviewAction::AccountAlive = [this](TAccount* A) { return A == &Account; };
    }
    void TearDown() override {
        if (W) delete W.data();
    }
    void Open(const TDynamicMessageArray& Records, int Choice) {
        W = new TPreviewAction(Records, Choice, &Account);
    }
    template <class T> T* Find(const char* Name) {
        T* C = W->findChild<T*>(Name);
        EXPECT_NE(C, nullptr) << Name;
        return C;
    }
    void Select(int Row) {
        auto* L = Find<QTableWidget>("lvMessageList");
        L->selectRow(Row);
    }
    std::string Status(int Row) {
        return Find<QTableWidget>("lvMessageList")->item(Row, 1)->text().toStdString();
    }
    // -1 disabled (and without choice), 0 YES, 1 NO.
    int Group(const char* Name) {
        auto* G = Find<QGroupBox>(Name);
        auto* Yes = G->findChild<QRadioButton*>(QString(Name) + "_0");
        auto* No = G->findChild<QRadioButton*>(QString(Name) + "_1");
        if (!G->isEnabled()) {
            EXPECT_FALSE(Yes->isChecked() || No->isChecked()) << Name;
            return -1;
        }
        return Yes->isChecked() ? 0 : No->isChecked() ? 1 : 2;
    }
    // Clicks the radio button named "<group>_<item>" inside the group: item 0 is YES, item 1 is
    // NO.
    void Click(const char* Name, int Item) {
        Find<QGroupBox>(Name)
            ->findChild<QRadioButton*>(QString(Name) + "_" + QString::number(Item))
            ->click();
    }
    void Press(const char* Name) { Find<QPushButton>(Name)->click(); }
};

} // namespace

// Choice 2 is the open argument here. A shown good message (G, DisplayNo 1) leaves every group
// disabled. A held B message enables all four, each on NO. A B message marked for deletion has
// Delete on YES and challenge disabled. Pending mail cannot be challenged.
TEST_F(PreviewTest, GroupsFollowTheSelectedRecord) {
    Open({Msg("good@far.test", 'G', 1), Msg("new@far.test", 'B', 0),
          Msg("gone@far.test", 'B', 0, true), Msg("pend@far.test", 'P', 0)},
         2);
    EXPECT_EQ(W->windowTitle().toStdString(), "Preview Action: My Mail: home.net");
    // The count covers every record, good mail included.
    EXPECT_EQ(Find<QLabel>("Label1")->text().toStdString(), "4 Messages Held on Server");
    for (const char* G :
         {"rgDeleteItem", "rgChallengeSender", "rgAddToWhitelist", "rgForceDownload"})
        EXPECT_FALSE(Find<QGroupBox>(G)->isEnabled()); // before any selection

    struct TCase {
        int Row;
        int Delete, Challenge, Whitelist, Force;
        std::string Status;
    };
    const TCase Cases[] = {
        {0, -1, -1, -1, -1, "Good Mail"},
        {1, 1, 1, 1, 1, "Bad Mail"},
        {2, 0, -1, 1, 1, "Bad Mail-DELETE"},
        {3, 1, -1, 1, 1, "Pending"},
    };
    for (const TCase& C : Cases) {
        SCOPED_TRACE(C.Row);
        Select(C.Row);
        EXPECT_EQ(Group("rgDeleteItem"), C.Delete);
        EXPECT_EQ(Group("rgChallengeSender"), C.Challenge);
        EXPECT_EQ(Group("rgAddToWhitelist"), C.Whitelist);
        EXPECT_EQ(Group("rgForceDownload"), C.Force);
        EXPECT_EQ(Status(C.Row), C.Status);
    }
}

// Challenge YES turns category B into A ("new Challenge") and NO returns it to B. Delete YES
// disables challenging. Force download and whitelist each clear the delete mark, and NO on them
// restores the category the record was opened with.
TEST_F(PreviewTest, ClicksChangeCategoryMarkAndStatus) {
    Open({Msg("new@far.test", 'B', 0), Msg("gone@far.test", 'B', 0, true)}, 2);
    Select(0);
    Click("rgChallengeSender", 0);
    EXPECT_EQ(Status(0), "new Challenge");
    EXPECT_EQ(W->Edited[0].Category, 'A');
    Click("rgChallengeSender", 1);
    EXPECT_EQ(Status(0), "Bad Mail");
    Click("rgDeleteItem", 0);
    EXPECT_EQ(Status(0), "Bad Mail-DELETE");
    EXPECT_EQ(Group("rgChallengeSender"), -1); // a message to be deleted is not challenged
    Click("rgForceDownload", 0);
    EXPECT_EQ(Status(0), "Force Download");
    EXPECT_FALSE(W->Edited[0].DeleteMark);
    Click("rgForceDownload", 1);
    EXPECT_EQ(Status(0), "Bad Mail");

    Select(1);
    Click("rgAddToWhitelist", 0);
    EXPECT_EQ(Status(1), "Whitelist");
    EXPECT_FALSE(W->Edited[1].DeleteMark);
    Click("rgAddToWhitelist", 1);
    EXPECT_EQ(Status(1), "Bad Mail"); // the category it had at creation
}

// Choice 1 turns a challenge into category 'a', shown as "new Recruit". Choice 0 leaves the
// challenge group disabled for every record, whatever its category.
TEST_F(PreviewTest, RecruitChoiceAndNoResponseChoice) {
    Open({Msg("new@far.test", 'B', 0)}, 1);
    Select(0);
    Click("rgChallengeSender", 0);
    EXPECT_EQ(Status(0), "new Recruit");
    // Deleted by hand before reopening. The QPointer becomes null, so TearDown skips it.
    delete W.data();
    Open({Msg("new@far.test", 'B', 0), Msg("other@far.test", 'a', 0)}, 0);
    for (int Row = 0; Row < 2; ++Row) {
        Select(Row);
        EXPECT_EQ(Group("rgChallengeSender"), -1);
    }
}

// An unseen record's status cell is yellow, a seen one white, and the sender column always white.
// OK marks every record seen, stores the edited list as the account's preview list, and writes the
// preview file at once.
TEST_F(PreviewTest, UnseenAreYellowOkMarksSeenAndWritesTheFile) {
    const TDynamicMessageArray Records{Msg("a@far.test", 'B', 0, false, false),
                                       Msg("b@far.test", 'B', 0, false, true)};
    Open(Records, 2);
    auto* L = Find<QTableWidget>("lvMessageList");
    EXPECT_EQ(L->item(0, 1)->background().color(), QColor(Qt::yellow));
    EXPECT_EQ(L->item(1, 1)->background().color(), QColor(Qt::white));
    EXPECT_EQ(L->item(0, 0)->background().color(), QColor(Qt::white));
    Select(0);
    Click("rgChallengeSender", 0);
    Press("Button1"); // OK
    // The window frees itself through a deferred delete, which only runs once posted
    // DeferredDelete events are delivered.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(W.isNull()); // the window frees itself
    const TDynamicMessageArray& Preview = PreviewListOf(Account);
    ASSERT_EQ(Preview.size(), 2u);
    EXPECT_TRUE(Preview[0].Seen && Preview[1].Seen);
    EXPECT_EQ(Preview[0].Category, 'A');
    // Written at once, without any session.
    std::ifstream F(Home.path().toStdString() + "/MyMailhomenet.pvw");
    std::string Line;
    ASSERT_TRUE(std::getline(F, Line));
    EXPECT_NE(Line.find(",A,0,-1"), std::string::npos) << Line;

    // The next preview shows them white.
    Open(Preview, 2);
    auto* L2 = Find<QTableWidget>("lvMessageList");
    EXPECT_EQ(L2->item(0, 1)->background().color(), QColor(Qt::white));
}

// Cancel drops the edits: the stored preview list stays equal to what it was, and no preview file
// is created.
TEST_F(PreviewTest, CancelKeepsThePreviewListAsItWas) {
    const TDynamicMessageArray Before{Msg("a@far.test", 'B', 0)};
    PreviewListOf(Account) = Before;
    Open(Before, 2);
    Select(0);
    Click("rgAddToWhitelist", 0);
    Press("bCancel");
    EXPECT_EQ(PreviewListOf(Account), Before);
    std::ifstream F(Home.path().toStdString() + "/MyMailhomenet.pvw");
    EXPECT_FALSE(F.good()); // no preview file written
}

// Letters not in the table, such as 'z', read "Unknown". Every text gets "-DELETE" appended when
// the delete mark is set.
TEST_F(PreviewTest, StatusTexts) {
    const std::pair<char, const char*> Table[] = {
        {'A', "new Challenge"},  {'B', "Bad Mail"},    {'b', "Bad Mail"},       {'C', "Commercial"},
        {'F', "Force Download"}, {'G', "Good Mail"},   {'I', "Information"},    {'P', "Pending"},
        {'Q', "Questionable"},   {'R', "Response"},    {'S', "Self-Reference"}, {'W', "Whitelist"},
        {'X', "Used"},           {'a', "new Recruit"}, {'z', "Unknown"}};
    for (const auto& [Letter, Text] : Table) {
        EXPECT_EQ(TPreviewAction::StatusText(Msg("x@y", Letter, 0)), Text);
        EXPECT_EQ(TPreviewAction::StatusText(Msg("x@y", Letter, 0, true)),
                  std::string(Text) + "-DELETE");
    }
}

// Held mail that got no challenge shows why; once the user gives it another category the
// reason no longer describes it.
TEST_F(PreviewTest, StatusOfHeldMailWithoutAChallengeGivesTheReason) {
    // For held mail in category B the reason goes in parentheses, before any "-DELETE". After a
    // change to category A the reason is no longer shown.
    rMessage M = Msg("news@shop.example", 'B', 0);
    M.Reason = "list mail: List-Id";
    EXPECT_EQ(TPreviewAction::StatusText(M), "Bad Mail (no challenge, list mail: List-Id)");
    M.DeleteMark = true;
    EXPECT_EQ(TPreviewAction::StatusText(M), "Bad Mail (no challenge, list mail: List-Id)-DELETE");
    M.DeleteMark = false;
    M.Category = 'A';
    EXPECT_EQ(TPreviewAction::StatusText(M), "new Challenge");
}
