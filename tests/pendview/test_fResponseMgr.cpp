// The Response Manager driven through its controls, on list files in a fresh program folder.
#include <gtest/gtest.h>

#include <QApplication>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QTreeWidget>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <thread>

#include "QtTestSupport.h"
#include "TestFolder.h"
#include "pendview/fResponseMgr.h"
#include "stores/uSentlist.h"
#include "stores/uWhitelist.h"

namespace {

// Joins a sender to the number after it in list keys, as in ann@host, the separator, then 3. The
// dave@host record has no separator and no number.
const std::string US = "\x1F";

// The day number Today() minus DaysAgo, as text, matching the day field of a list record.
std::string Day(int DaysAgo) {
    return std::to_string(Today() - DaysAgo);
}

class PendviewTest : public testing::Test {
protected:
    // One QApplication serves the whole suite and is made only if none exists yet. Argc and Argv
    // are static because Qt keeps references to them for the application's lifetime.
    static void SetUpTestSuite() {
        static int Argc = 1;
        static char Arg0[] = "pendview_window";
        static char* Argv[] = {Arg0, nullptr};
        if (!QCoreApplication::instance()) new QApplication(Argc, Argv);
    }

    void SetUp() override {
        SavedCwd = std::filesystem::current_path();
        // The in-process tests must not pick up scripted answers; only RunPendview sets this
        // variable, and only for its child.
        unsetenv("CORVESSA_ANSWERS");
        // Holdtime=10 means a record older than ten days expires when the window starts.
        Home.Write("CorvessaClient.Ini", "[LOCAL]\r\nHoldtime=10\r\nCurrent Skin=Desert\r\n");
        // The records are: ann (2 days), bob (today, base64 subject), carol (subject starting with
        // the separator, so marked), dave (no account number, broken encoded subject) and old (20
        // days, past Holdtime).
        Home.Write("Invitations.lst",
                   "ann@host" + US + "3=" + Day(2) + ":Hello\r\n" + "bob@host" + US +
                       "3=" + Day(0) + ":=?utf-8?B?R3LDvMOfZQ==?=\r\n" + "carol@host" + US +
                       "4=" + Day(5) + ":" + US + "Marked\r\n" + "dave@host=" + Day(1) +
                       ":=?utf-8?B?R3L*?=\r\n" + "old@host" + US + "3=" + Day(20) + ":Expired\r\n");
        Home.Write("Whitelist.lst", "@@friends.org\r\nzed@x.org\r\n");
    }

    void TearDown() override {
        // The window is destroyed before the working folder is put back.
        Window.reset();
        std::filesystem::current_path(SavedCwd);
    }

    void Start() {
        Window = std::make_unique<TResponseMgr>();
        Window->Startup();
        Window->show();
        // Startup's queued events are handled before a test reads any control.
        QCoreApplication::processEvents();
    }

    // Looks a control up by object name; a missing one fails the test with its name.
    template <class T> T* Control(const char* Name) {
        T* C = Window->findChild<T*>(Name);
        EXPECT_NE(C, nullptr) << Name;
        return C;
    }

    QTreeWidget* Pending() { return Control<QTreeWidget>("lvSent"); }
    QListWidget* Whitelist() { return Control<QListWidget>("lbWhitelist"); }
    void Press(const char* Name) { Control<QPushButton>(Name)->click(); }

    // The pending tree's columns are 0 row number, 1 age in days, 2 sender and 3 subject.
    std::vector<std::string> Column(int C) {
        std::vector<std::string> Out;
        for (int I = 0; I < Pending()->topLevelItemCount(); ++I)
            Out.push_back(Pending()->topLevelItem(I)->text(C).toStdString());
        return Out;
    }
    std::vector<std::string> WhitelistLines() {
        std::vector<std::string> Out;
        for (int I = 0; I < Whitelist()->count(); ++I)
            Out.push_back(Whitelist()->item(I)->text().toStdString());
        return Out;
    }
    // Adds every row of that sender to the selection without clearing earlier choices.
    void SelectSender(const std::string& Address) {
        for (int I = 0; I < Pending()->topLevelItemCount(); ++I)
            if (Pending()->topLevelItem(I)->text(2).toStdString() == Address)
                Pending()->topLevelItem(I)->setSelected(true);
    }
    // The program loses the focus to another program.
    void Deactivate() {
        // The window saves its pending changes on this event, as the tests below expect.
        QEvent E(QEvent::ApplicationDeactivate);
        QCoreApplication::sendEvent(QCoreApplication::instance(), &E);
    }
    bool Contains(const std::string& File, const std::string& Text) {
        // Reads the file anew on each call, so it sees whatever the window has written by then.
        return Home.Read(File).find(Text) != std::string::npos;
    }

    TTestFolder Home{"pendview"};
    std::filesystem::path SavedCwd;
    std::unique_ptr<TResponseMgr> Window;
};

TEST_F(PendviewTest, ListsPendingSendersYoungestFirstWithoutMarkedOrExpired) {
    Start();
    EXPECT_EQ(Window->windowTitle().toStdString(), "Response Manager");
    // Rows are numbered from 1, with ages 0, 1 and 2 days: the youngest comes first.
    EXPECT_EQ(Column(0), (std::vector<std::string>{"1", "2", "3"}));
    EXPECT_EQ(Column(1), (std::vector<std::string>{"0", "1", "2"}));
    EXPECT_EQ(Column(2), (std::vector<std::string>{"bob@host", "dave@host", "ann@host"}));
    // decoded, and shown undecoded when the encoded word is broken
    EXPECT_EQ(Column(3), (std::vector<std::string>{"Grüße", "=?utf-8?B?R3L*?=", "Hello"}));
    // AccountRole holds the number after the separator in the record's key; it is empty for
    // dave@host, which has none.
    EXPECT_EQ(Pending()->topLevelItem(0)->data(0, TResponseMgr::AccountRole).toString(), "3");
    EXPECT_EQ(Pending()->topLevelItem(1)->data(0, TResponseMgr::AccountRole).toString(), "");
    // the expired sender is queued for deletion at once, the marked one stays unlisted
    EXPECT_TRUE(Contains("ToDelete.lst", "old@host" + US + "3\r\n"));
    EXPECT_FALSE(Contains("Invitations.lst", "old@host"));
    EXPECT_TRUE(Contains("Invitations.lst", "carol@host"));
    EXPECT_EQ(WhitelistLines(), (std::vector<std::string>{"@@friends.org", "zed@x.org"}));
}

// With Holdtime=1, dave at exactly one day stays, and ann at two days is queued for deletion.
TEST_F(PendviewTest, HoldTimeFromSettingsDecidesExpiry) {
    Home.Write("CorvessaClient.Ini", "[LOCAL]\r\nHoldtime=1\r\n");
    Start();
    // a record exactly HoldTime days old survives, an older one expires
    EXPECT_EQ(Column(2), (std::vector<std::string>{"bob@host", "dave@host"}));
    EXPECT_TRUE(Contains("ToDelete.lst", "ann@host" + US + "3"));
}

TEST_F(PendviewTest, MoveWhitelistsSenderAndDropsRecordWithoutQueueing) {
    Start();
    // Taken after Start, so this already includes the expired old@host entry.
    const std::string Before = Home.Read("ToDelete.lst");
    SelectSender("ann@host");
    SelectSender("dave@host");
    Press("sbMoveToWL");
    EXPECT_EQ(Column(2), (std::vector<std::string>{"bob@host"}));
    EXPECT_EQ(WhitelistLines(),
              (std::vector<std::string>{"@@friends.org", "ann@host", "dave@host", "zed@x.org"}));
    // nothing is written before the program loses the focus
    EXPECT_TRUE(Contains("Invitations.lst", "ann@host"));
    EXPECT_FALSE(Contains("Whitelist.lst", "ann@host"));

    Deactivate();
    EXPECT_FALSE(Contains("Invitations.lst", "ann@host"));
    EXPECT_FALSE(Contains("Invitations.lst", "dave@host"));
    EXPECT_TRUE(Contains("Invitations.lst", "bob@host"));
    // Moving to the whitelist only drops the records; nothing is added to the delete queue.
    EXPECT_EQ(Home.Read("ToDelete.lst"), Before);
    EXPECT_EQ(Home.Read("Whitelist.lst"),
              "@@friends.org\r\nann@host\r\ndave@host\r\nzed@x.org\r\n");
}

TEST_F(PendviewTest, MoveIsWrittenAtClosing) {
    Start();
    SelectSender("bob@host");
    Press("sbMoveToWL");
    // bExit saves before hiding the window, without any deactivation.
    Press("bExit");
    EXPECT_FALSE(Window->isVisible());
    EXPECT_TRUE(Contains("Whitelist.lst", "bob@host\r\n"));
    EXPECT_FALSE(Contains("Invitations.lst", "bob@host"));
}

// Deleting queues each record's key. bob@host goes in with its separator and 3, and dave@host
// bare.
TEST_F(PendviewTest, DeleteMarkedQueuesKeysWithSerial) {
    Start();
    SelectSender("bob@host");
    SelectSender("dave@host");
    Press("bDeleteMarked");
    EXPECT_EQ(Column(2), (std::vector<std::string>{"ann@host"}));
    Deactivate();
    EXPECT_TRUE(Contains("ToDelete.lst", "bob@host" + US + "3\r\n"));
    // dave@host may be the first line of the queue or follow another one. Either way it stands as
    // a whole line without a number.
    EXPECT_TRUE(Contains("ToDelete.lst", "\r\ndave@host\r\n") ||
                Home.Read("ToDelete.lst").rfind("dave@host\r\n", 0) == 0);
    EXPECT_FALSE(Contains("Invitations.lst", "bob@host"));
    EXPECT_FALSE(Contains("Invitations.lst", "dave@host"));
    EXPECT_FALSE(Contains("Whitelist.lst", "bob@host"));
}

// Added names are trimmed and lowercased, and the field is emptied afterwards.
TEST_F(PendviewTest, WhitelistEntriesAddedLowerCasedAndDeleted) {
    Start();
    auto* Edit = Control<QLineEdit>("ebToWhitelist");
    Edit->setText(" Bob@Host ");
    Press("bAddToWhitelist");
    EXPECT_TRUE(Edit->text().isEmpty());
    Edit->setText("   ");
    Press("bAddToWhitelist"); // blanks only: nothing to add
    EXPECT_EQ(WhitelistLines(),
              (std::vector<std::string>{"@@friends.org", "bob@host", "zed@x.org"}));
    // Row 0 is @@friends.org, which is the entry deleted here.
    Whitelist()->item(0)->setSelected(true);
    Press("bDeleteWhitelist");
    Press("bExit");
    EXPECT_EQ(Home.Read("Whitelist.lst"), "bob@host\r\nzed@x.org\r\n");
}

// Equal inodes show the files were not replaced, so an unchanged window writes nothing at
// deactivation or close.
TEST_F(PendviewTest, ClosingWithoutChangeLeavesFilesUntouched) {
    Start();
    const auto WhitelistInode = Home.Inode("Whitelist.lst");
    const auto InvitationsInode = Home.Inode("Invitations.lst");
    Deactivate();
    Window->close();
    EXPECT_EQ(Home.Inode("Whitelist.lst"), WhitelistInode);
    EXPECT_EQ(Home.Inode("Invitations.lst"), InvitationsInode);
    EXPECT_EQ(Home.Read("Whitelist.lst"), "@@friends.org\r\nzed@x.org\r\n");
}

TEST_F(PendviewTest, SaveKeepsWhatTheClientWroteMeanwhile) {
    Start();
    // the client whitelists a recipient and challenges a new sender while we are open
    Home.Write("Whitelist.lst", "@@friends.org\r\nnew@client.org\r\nzed@x.org\r\n");
    Home.Write("Invitations.lst",
               Home.Read("Invitations.lst") + "eve@host" + US + "3=" + Day(0) + ":Fresh\r\n");
    SelectSender("ann@host");
    Press("sbMoveToWL");
    // Index 2 in the sorted box, which at this point still holds the window's own copy of the
    // list.
    Whitelist()->item(2)->setSelected(true); // zed@x.org
    Press("bDeleteWhitelist");
    Deactivate();
    EXPECT_EQ(Home.Read("Whitelist.lst"), "@@friends.org\r\nann@host\r\nnew@client.org\r\n");
    EXPECT_TRUE(Contains("Invitations.lst", "eve@host"));
    EXPECT_FALSE(Contains("Invitations.lst", "ann@host"));
    // the box now shows the file as written
    EXPECT_EQ(WhitelistLines(),
              (std::vector<std::string>{"@@friends.org", "ann@host", "new@client.org"}));
}

// Activation rebuilds the view from the files, and WaitUntil allows for that happening after the
// event. RefreshAll rebuilds at once.
TEST_F(PendviewTest, ActivationAndF5RebuildTheView) {
    Start();
    Home.Write("Invitations.lst", "fay@host" + US + "2=" + Day(3) + ":Later\r\n");
    Home.Write("Whitelist.lst", "only@one.org\r\n");
    QEvent Activate(QEvent::WindowActivate);
    QCoreApplication::sendEvent(Window.get(), &Activate);
    ASSERT_TRUE(WaitUntil([&] { return Column(2) == std::vector<std::string>{"fay@host"}; }));
    EXPECT_EQ(WhitelistLines(), (std::vector<std::string>{"only@one.org"}));

    Home.Write("Invitations.lst", "gil@host" + US + "2=" + Day(1) + ":Later\r\n");
    Window->RefreshAll(); // what F5 does
    EXPECT_EQ(Column(2), (std::vector<std::string>{"gil@host"}));
}

// Mail held without a challenge is listed from every account's preview file with its
// reason; mail the user already marked for deletion, other categories and lines of older
// files without a reason are not. A double-click offers the sender to the whitelist field.
TEST_F(PendviewTest, HeldMailWithoutAChallengeIsListedWithTheReason) {
    Home.Write("MyMailhomenet.pvw",
               "\"news@shop.test\",\"u1\",\"Weekly deals\",0,900,B,0,0,\"list mail: List-Id\"\r\n"
               "\"gone@shop.test\",\"u2\",\"Old\",0,900,B,-1,0,\"list mail: List-Id\"\r\n"
               "\"ann@far.test\",\"u3\",\"Hi\",0,900,A,0,0\r\n"
               "\"old@far.test\",\"u4\",\"From an old file\",0,900,B,0,0\r\n");
    // The base64 subject must be shown decoded, and the "not a record" line is skipped.
    Home.Write("Other.pvw", "\"boss@far.test\",\"u9\",\"=?utf-8?B?R3LDvMOfZQ==?=\",0,5,B,0,0,"
                            "\"forged sender: SPF fail for far.test\"\r\nnot a record\r\n");
    Start();
    auto Rows = [&] {
        std::vector<std::string> R;
        for (int I = 0; I < Window->lvUnchallenged->topLevelItemCount(); ++I) {
            const QTreeWidgetItem* Item = Window->lvUnchallenged->topLevelItem(I);
            R.push_back(Item->text(0).toStdString() + "|" + Item->text(1).toStdString() + "|" +
                        Item->text(2).toStdString());
        }
        return R;
    };
    EXPECT_EQ(Rows(), (std::vector<std::string>{
                          "news@shop.test|Weekly deals|list mail: List-Id",
                          "boss@far.test|Grüße|forged sender: SPF fail for far.test"}));
    emit Window->lvUnchallenged->itemDoubleClicked(Window->lvUnchallenged->topLevelItem(1), 0);
    EXPECT_EQ(Window->ebToWhitelist->text().toStdString(), "boss@far.test");
    std::filesystem::remove(Home.Path + "/Other.pvw");
    Window->RefreshAll();
    EXPECT_EQ(Rows().size(), 1u);
}

TEST_F(PendviewTest, WriteErrorIsShownAndTheChangeKept) {
    Start();
    // a folder where the delete queue should be: it cannot be replaced by a list
    std::filesystem::remove(Home.File("ToDelete.lst"));
    // The non-empty folder x keeps the path from being replaced by a file, so the save fails.
    std::filesystem::create_directories(Home.File("ToDelete.lst/x"));
    SelectSender("bob@host");
    Press("bDeleteMarked");
    testing::internal::CaptureStderr();
    Deactivate();
    const std::string Err = testing::internal::GetCapturedStderr();
    // A headless dialog prints a "dialog: " line on stderr, ending in its message and the answer
    // OK.
    EXPECT_NE(Err.find("dialog: "), std::string::npos) << Err;
    EXPECT_NE(Err.find("| file write error on: " + Home.File("ToDelete.lst") + " | OK"),
              std::string::npos)
        << Err;

    // the error is not shown again by the next automatic save, and the decision survives
    testing::internal::CaptureStderr();
    Deactivate();
    EXPECT_EQ(testing::internal::GetCapturedStderr().find("dialog: "), std::string::npos);
    // With the folder gone, closing the window retries the queued deletion and succeeds.
    std::filesystem::remove_all(Home.File("ToDelete.lst"));
    Window->close();
    EXPECT_FALSE(Window->isVisible());
    EXPECT_TRUE(Contains("ToDelete.lst", "bob@host" + US + "3\r\n"));
    EXPECT_FALSE(Contains("Invitations.lst", "bob@host"));
}

// A failed save at exit shows the error and keeps the window open; a second exit after the folder
// is cleared saves and closes.
TEST_F(PendviewTest, FailedSaveAtExitKeepsTheWindowOpen) {
    Start();
    std::filesystem::remove(Home.File("Whitelist.lst"));
    std::filesystem::create_directories(Home.File("Whitelist.lst/x"));
    Control<QLineEdit>("ebToWhitelist")->setText("kim@host");
    Press("bAddToWhitelist");
    testing::internal::CaptureStderr();
    Press("bExit");
    const std::string Err = testing::internal::GetCapturedStderr();
    EXPECT_NE(Err.find("dialog: "), std::string::npos) << Err;
    EXPECT_TRUE(Window->isVisible());
    std::filesystem::remove_all(Home.File("Whitelist.lst"));
    Press("bExit");
    EXPECT_FALSE(Window->isVisible());
    // Only kim@host is left, because the save merges into the file as it now is, and that file had
    // been removed.
    EXPECT_EQ(Home.Read("Whitelist.lst"), "kim@host\r\n");
}

// The lists are written through TSentlist, the store the client uses, rather than by hand.
TEST_F(PendviewTest, WorksOnTheListsTheClientWrites) {
    std::filesystem::remove(Home.File("Invitations.lst"));
    std::filesystem::remove(Home.File("ToDelete.lst"));
    {
        TSentlist Client(Home.Path, 10);
        Client.Load(7);
        // The padded, mixed-case address is stored as hal@host, which is how the view and
        // SelectSender see it.
        Client.Add(" Hal@Host ", Day(1), "First");
        Client.Add("ivy@host", Day(0), "Second");
        Client.Add("jon@host", Day(2), "Bounced");
        // jon@host is marked and queued by the client, so the window leaves it unlisted.
        Client.MarkAndQueue("jon@host");
        Client.Flush();
    }
    Start();
    EXPECT_EQ(Column(2), (std::vector<std::string>{"ivy@host", "hal@host"}));
    SelectSender("hal@host");
    Press("sbMoveToWL");
    SelectSender("ivy@host");
    Press("bDeleteMarked");
    Press("bExit");

    TSentlist Client(Home.Path, 10);
    Client.Load(7);
    EXPECT_FALSE(Client.IsPending("hal@host"));
    EXPECT_FALSE(Client.IsPending("ivy@host"));
    EXPECT_TRUE(Client.IsPending("jon@host"));
    EXPECT_TRUE(Client.IsQueued("ivy@host"));
    EXPECT_TRUE(Client.IsQueued("jon@host"));
    EXPECT_FALSE(Client.IsQueued("hal@host"));
    TWhitelist Whitelist(Home.Path);
    // The lookup ignores case, and the @@friends.org line left from the fixture covers any address
    // at that domain.
    EXPECT_TRUE(Whitelist.IsWhitelisted("HAL@host"));
    EXPECT_TRUE(Whitelist.IsWhitelisted("someone@friends.org"));
}

} // namespace

namespace {

// Coming back to the window rebuilds the list from the files; the rows chosen by the click
// that brought it back stay chosen, by sender, also when another program added a sender
// above them meanwhile.
TEST_F(PendviewTest, ReactivationKeepsTheChosenSendersAndShowsSendersWhole) {
    // Long enough to test that the sender column widens to show the whole address.
    const std::string Long = "a.rather.long.sender.name@mail.some-long-provider.example.org";
    Home.Write("Invitations.lst",
               Home.Read("Invitations.lst") + Long + US + "3=" + Day(3) + ":Long one\r\n");
    Start();
    SelectSender("dave@host");
    SelectSender(Long);
    // NoUpdate makes dave@host the current row without changing the selection.
    for (int I = 0; I < Pending()->topLevelItemCount(); ++I)
        if (Pending()->topLevelItem(I)->text(2).toStdString() == "dave@host")
            Pending()->setCurrentItem(Pending()->topLevelItem(I), 0, QItemSelectionModel::NoUpdate);
    // new@host is put at the top of the file, so after the rebuild the chosen rows sit at other
    // positions.
    Home.Write("Invitations.lst",
               "new@host" + US + "3=" + Day(0) + ":Newer\r\n" + Home.Read("Invitations.lst"));

    QEvent Activate(QEvent::WindowActivate);
    QCoreApplication::sendEvent(Window.get(), &Activate);
    // Several rounds of event handling, so a rebuild queued by the activation is finished before
    // the checks.
    for (int I = 0; I < 5; ++I)
        QCoreApplication::processEvents();

    EXPECT_EQ(Column(2),
              (std::vector<std::string>{"bob@host", "new@host", "dave@host", "ann@host", Long}));
    std::vector<std::string> Chosen;
    for (int I = 0; I < Pending()->topLevelItemCount(); ++I)
        if (Pending()->topLevelItem(I)->isSelected())
            Chosen.push_back(Pending()->topLevelItem(I)->text(2).toStdString());
    EXPECT_EQ(Chosen, (std::vector<std::string>{"dave@host", Long}));
    ASSERT_NE(Pending()->currentItem(), nullptr);
    EXPECT_EQ(Pending()->currentItem()->text(2).toStdString(), "dave@host");
    EXPECT_GE(Pending()->columnWidth(2),
              Pending()->fontMetrics().horizontalAdvance(QString::fromStdString(Long)));

    // MOVE acts on what was chosen before the window came back.
    Press("sbMoveToWL");
    EXPECT_EQ(Column(2), (std::vector<std::string>{"bob@host", "new@host", "ann@host"}));
}

} // namespace

#include <fcntl.h>
#include <sys/wait.h>

namespace {

// Runs the Pendview program headless on the test's folder with Answers; its exit status.
int RunPendview(const TTestFolder& Home, const std::string& Answers) {
    // CORVESSA_BIN names the folder holding the built programs; without it the test fails, but the
    // run goes on.
    const char* Bin = std::getenv("CORVESSA_BIN");
    if (!Bin || !*Bin) ADD_FAILURE() << "CORVESSA_BIN is not set";
    const std::string Exe = std::string(Bin ? Bin : "") + "/Pendview";
    const std::string Out = Home.File("output.txt");
    const pid_t Pid = fork();
    if (Pid == 0) {
        // The child drops every display and Qt platform setting, so Pendview starts as it would
        // without a desktop.
        for (const char* Name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM",
                                 "CORVESSA_HEADLESS", "XDG_RUNTIME_DIR"})
            unsetenv(Name);
        setenv("CORVESSA_ANSWERS", Answers.c_str(), 1);
        // Standard output and standard error both go to output.txt, truncated first, so the test
        // can compare the file's whole text.
        const int Fd = open(Out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(Fd, 1);
        dup2(Fd, 2);
        execl(Exe.c_str(), Exe.c_str(), static_cast<char*>(nullptr));
        // Reached only if execl fails, and reported as status 127.
        _exit(127);
    }
    int Status = 0;
    pid_t Done = 0;
    // Polls up to 3000 times 10 ms, about 30 seconds, before killing the child.
    for (int I = 0; I < 3000 && (Done = waitpid(Pid, &Status, WNOHANG)) == 0; ++I)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (Done == 0) {
        kill(Pid, SIGKILL);
        waitpid(Pid, &Status, 0);
        ADD_FAILURE() << "Pendview did not end";
        return -1;
    }
    // The exit code, or -1 when the child ended by a signal.
    return WIFEXITED(Status) ? WEXITSTATUS(Status) : -1;
}

// Pendview as a person without a desktop starts it: no display, no Qt platform chosen, no
// XDG_RUNTIME_DIR. It runs, takes its scripted answer, and says nothing but its dialog line.
TEST_F(PendviewTest, StartsWithoutDisplayAndWithoutQtStartUpNoise) {
    if (!std::filesystem::exists(std::string(std::getenv("CORVESSA_BIN")) + "/Pendview"))
        GTEST_SKIP() << "Pendview is not built";
    EXPECT_EQ(RunPendview(Home, "Response Manager=EXIT"), 0);
    // Exactly one line: the window title, an empty message and the scripted button.
    EXPECT_EQ(Home.Read("output.txt"), "dialog: Response Manager |  | EXIT\n");
}

// A scripted field is typed before the scripted button is pressed.
TEST_F(PendviewTest, ScriptedFieldAndButtonAddToTheWhitelist) {
    if (!std::filesystem::exists(std::string(std::getenv("CORVESSA_BIN")) + "/Pendview"))
        GTEST_SKIP() << "Pendview is not built";
    // A "Title.field=text" line types into a field, and a "Title=button text" line presses that
    // button.
    EXPECT_EQ(RunPendview(Home, "Response Manager.ebToWhitelist=new@friend.org\n"
                                "Response Manager=Add Name above to whitelist\n"
                                "Response Manager=EXIT"),
              0)
        << Home.Read("output.txt");
    EXPECT_TRUE(Contains("Whitelist.lst", "new@friend.org\r\n")) << Home.Read("Whitelist.lst");
    EXPECT_NE(Home.Read("output.txt")
                  .find("dialog: Response Manager | field ebToWhitelist | new@friend.org\n"),
              std::string::npos)
        << Home.Read("output.txt");
}

} // namespace
