// The classification through a whole POP3 session: an e-mail program on a loopback socket,
// the relay, a scripted provider and the real CorvessaService validating stamps.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <set>
#include <unistd.h>

#include "Dnsmasq.h"
#include "PopTestHost.h"
#include "TestFolder.h"
#include "UdpPeer.h"
#include "UdpServiceProcess.h"
#include "client/dlgNoValidate.h"
#include "mail/uClassify.h"
#include "platform/uDialogs.h"
#include "protocol/uServiceRequests.h"
#include "stores/uSentlist.h"
#include "stores/uWhitelist.h"

namespace {

// Builds the process's QCoreApplication once, from static argc and argv that outlive it, or reuses
// an instance that already exists. SetUp calls it before anything opens a socket.
QCoreApplication& App() {
    static int Argc = 1;
    static char Name[] = "test_classify_session";
    static char* Argv[] = {Name, nullptr};
    static QCoreApplication* A = QCoreApplication::instance() ? QCoreApplication::instance()
                                                              : new QCoreApplication(Argc, Argv);
    return *A;
}

class TLink : public TServiceClientLink {
public:
    std::string ServiceHost() const override { return "127.0.0.1"; }
    std::string AccountAddress() const override { return "me@home.org"; }
    void ServiceConnectionChanged(bool) override {}
};

// One recorded SendChallenges call: the entries it was given and whether it ran in challenge mode.
struct rRun {
    std::vector<std::string> Entries;
    bool ChallengeMode;
};

// The session's host with the client's classification values, a real whitelist in the
// test's folder and the real service behind ValidateStamp.
class TClassifyTestHost : public TTestPopHost, public TClassifyHost {
public:
    // The whitelist lives in the test's own folder. TWhitelist reloads whenever the file's stamp
    // changes, so a Whitelist.lst written after construction is still what every lookup sees.
    explicit TClassifyTestHost(const std::string& Folder) : White(Folder), FFolder(Folder) {}
    TClassifyHost& Classify() override { return *this; }
    std::string Folder() override { return FFolder; }

    // Values the overrides below hand to the classification. Cap 0 sets no daily limit: in
    // DailyLimitHoldsTheSendersOverIt it lets every sender through.
    int Handling = 1;
    bool NoDelete = false, Header = false, PersonsOnly = false;
    int Cap = 0;
    TWhitelist White;
    // Null makes ValidateStamp fall back to the base class; SetUp points it at the fixture's
    // Requests.
    TServiceRequests* Service = nullptr;
    // Counts only the one-at-a-time validations through ValidateStamp. Stamps sent through a
    // validation window do not pass here, which StampsOfOneCheckAreValidatedTogether relies on
    // when it expects 0.
    int Validations = 0;
    std::string RecruitFile;
    // Grows by one for each SendChallenges call and is never cleared by the host. Tests that reuse
    // the host across rounds clear it themselves or count on it growing.
    std::vector<rRun> Runs;

    // Sets the two choices and the filter mode that follows from the handling choice.
    void Choose(int MsgHandling, int ResponseChoice) {
        // Mode follows the handling choice: 0 or 1 gives 1 (good mail shown), 2 gives 2, and any
        // other value gives 0 (everything). For example, Choose(3, 2) is Display All with Mode 0.
        Handling = MsgHandling;
        Response = ResponseChoice;
        Mode = MsgHandling <= 1 ? 1 : MsgHandling == 2 ? 2 : 0;
    }

    int MsgHandling() override { return Handling; }
    bool NoDeleteBounce() override { return NoDelete; }
    bool AddHeader() override { return Header; }
    bool ChallengePersonsOnly() override { return PersonsOnly; }
    int DailyChallengeCap() override { return Cap; }
    TDnsResolver* Resolver() override { return Dns; }
    TDnsResolver* Dns = nullptr;
    bool IsWhitelisted(const std::string& A) override { return White.IsWhitelisted(A); }
    void AddToWhitelist(const std::string& A) override { White.AddToWhitelist(A); }
    // Every call counts, even without a service. With a service, the reference is sent to the real
    // CorvessaService and its reply text is returned unchanged, for example "NO" for a stamp it
    // never issued.
    std::string ValidateStamp(TAccount* Account, const std::string& Reference) override {
        ++Validations;
        if (!Service) return TClassifyHost::ValidateStamp(Account, Reference);
        std::string Reply;
        Service->ValidateStamp(Reference, Reply);
        return Reply;
    }
    // A validation host's port: the validations of each check then go there through a window
    // (a short time-out, one attempt) instead of one at a time through ValidateStamp.
    int WindowPort = 0;
    // Returns null unless both a window port and a service are set. So only
    // StampsOfOneCheckAreValidatedTogether sends its stamps as a group, and every other test
    // validates them one by one.
    std::unique_ptr<TValidationWindow> ValidationWindow(TAccount*) override {
        if (!WindowPort || !Service) return nullptr;
        return std::make_unique<TValidationWindow>(*Service->TrustCheck(), WindowPort,
                                                   "me@home.org", TValidationWindow::DefaultWindow,
                                                   3000, 1);
    }
    // Shows the real incoming-mail dialog. ServerUnavailableDialog answers it through
    // CORVESSA_ANSWERS, where "TRY LATER" is expected to end the session. SetUp clears that
    // variable, so no answer carries over between tests.
    bool AskTryLater() override { return TNoValidateDlg(nvIncoming).ShowModal() == mrOk; }
    void ShowMessage(const std::string& Text) override { Dialogs::ShowMessage(Text); }
    std::string RecruitmentFile() override { return RecruitFile; }
    void SetRecruitmentFile(const std::string& F) override { RecruitFile = F; }
    void SetResponseChoice(int C) override { Response = C; }
    // Only records the call; nothing is sent. Each entry takes the form "<address>subject".
    void SendChallenges(TAccount&, const TSaveStringList& Entries, const std::string&, int,
                        const std::string&, bool ChallengeMode) override {
        Runs.push_back({Entries.Items(), ChallengeMode});
    }

private:
    std::string FFolder;
};

// Checks that the service binary can be executed; SetUp skips every test when it cannot.
bool ServiceBuilt() {
    return access(UdpServiceProcess::ServiceBinary().c_str(), X_OK) == 0;
}

class ClassifySession : public testing::Test {
protected:
    void SetUp() override {
        App();
        if (!ServiceBuilt()) GTEST_SKIP() << "CorvessaService not built";
        ::unsetenv("CORVESSA_ANSWERS");
        std::filesystem::create_directories(Folder.Path + "/service");
        Service = std::make_unique<UdpServiceProcess>(
            Folder.Path + "/service", std::vector<std::string>{"--stamp-host", "127.0.0.1"});
        rServiceSettings S;
        S.AuthPort = Service->AuthPort();
        S.ForewardPort = Service->ForewardPort();
        S.VerifyPort = Service->VerifyPort();
        S.TrustPort = Service->TrustPort();
        S.DefaultServiceHost = "127.0.0.1";
        S.TrustFileName = Folder.File("Trust.FN");
        Requests.CreateServiceSockets(S);
        Host.Service = &Requests;
        Host.Choose(1, 2);
    }

    // A stamp header line the service issued ("x-CORVESSA: token:host").
    std::string StampLine() {
        // Authorize fills Head, and the text before its first comma goes into the stamp request.
        // The reply must start with "x-CORVESSA: " (12 characters), which is why callers take
        // substr(12) for "token:host".
        std::string Head, Reply;
        Requests.Authorize(Head);
        Requests.RequestStamp(Head.substr(0, Head.find(',')), "me@home.org", Reply);
        EXPECT_EQ(Reply.rfind("x-CORVESSA: ", 0), 0u) << Reply;
        return Reply;
    }
    // Extra adds header lines and Body sets the body's size, both passed to MakeMessage. BodyText
    // is appended after the message it builds.
    void Add(TPopRig<>& Rig, const std::string& From, const std::string& Subject,
             const std::string& Extra = "", size_t Body = 0, const std::string& BodyText = "") {
        Rig.Provider.Mailbox.push_back(TScriptedPop3::MakeMessage(From, Subject, Extra, Body) +
                                       BodyText);
    }
    // Categories of the records in provider order, after the e-mail program's STAT.
    static std::string Categories(TPopRig<>& Rig) {
        // One letter per record in provider order; a record with no category shows as '-'.
        std::string C;
        for (const rMessage& R : Rig.Session()->Messages.Records)
            C += R.Category ? R.Category : '-';
        return C;
    }
    // A display number of 0 means the mail program never sees that message.
    static std::vector<int> Shown(TPopRig<>& Rig) {
        std::vector<int> D;
        for (const rMessage& R : Rig.Session()->Messages.Records)
            D.push_back(R.DisplayNo);
        return D;
    }
    // Writes a single pending challenge in the form "address", 0x1F, "1=" day number ":" note. For
    // example, DaysAgo 1 gives yesterday's day number, which BounceOfAChallenge later searches
    // for.
    void Pending(const std::string& Address, int DaysAgo, const std::string& Note) {
        Folder.Write("Invitations.lst", Address +
                                            "\x1F"
                                            "1=" +
                                            std::to_string(Today() - DaysAgo) + ":" + Note +
                                            "\r\n");
    }

    // Folder must be declared before Host, which takes Folder.Path, and Link before Requests.
    // Members are built in declaration order.
    TTestFolder Folder;
    std::unique_ptr<UdpServiceProcess> Service;
    TLink Link;
    TServiceRequests Requests{Link};
    TClassifyTestHost Host{Folder.Path};
};

// Two checks with the same stamp. The second finds the stamp already confirmed, so Validations
// stays 1. Runs is not cleared, so it holds Round + 1 entries.
TEST_F(ClassifySession, ValidStampIsGoodMailFromAnyoneAndIsValidatedOnlyOnce) {
    const std::string Stamp = StampLine();
    for (int Round = 0; Round < 2; ++Round) {
        SCOPED_TRACE(Round);
        TPopRig<> Rig(Host);
        Rig.Account.EmailAddress = "me@home.org";
        Add(Rig, "Stranger <stranger@far.org>", "Hello", Stamp + "\r\n");
        Add(Rig, "unknown@far.org", "Buy now");
        auto M = Rig.Connect();
        // The size the mail program is told counts the subject mark " [G]".
        EXPECT_EQ(M->Command("STAT"),
                  "+OK 1 " + std::to_string(Rig.Provider.Mailbox[0].size() + 4) + "\r\n");
        // 'G' for the stamped stranger and 'A' for the held unknown sender; only the first message
        // gets display number 1.
        EXPECT_EQ(Categories(Rig), "GA");
        EXPECT_EQ(Shown(Rig), (std::vector<int>{1, 0}));
        EXPECT_EQ(Rig.Session()->Messages.Records[0].Sender, "stranger@far.org");
        const std::string Retr = M->Listing("RETR 1");
        EXPECT_NE(Retr.find("\r\nSubject: [G] Hello\r\n"), std::string::npos) << Retr;
        EXPECT_EQ(M->Command("QUIT"), "+OK bye\r\n");
        // Only the unknown sender is challenged; the stamp went to the service once.
        ASSERT_EQ(Host.Runs.size(), size_t(Round + 1));
        // The stamped sender is not challenged; only the unknown one is.
        EXPECT_EQ(Host.Runs.back().Entries, std::vector<std::string>{"<unknown@far.org>Buy now"});
        EXPECT_TRUE(Host.Runs.back().ChallengeMode);
        EXPECT_EQ(Host.Validations, 1);
        EXPECT_TRUE(Rig.Provider.Deleted.empty());
    }
    // Dropping the 12-character header name leaves "token:host", which must now be in the file of
    // confirmed stamps.
    EXPECT_NE(Folder.Read("Test.vmg").find(Stamp.substr(12)), std::string::npos);
}

// A provider that pipelines: the stamps of the check go to the validation host together as
// their headers arrive, not one after the other as the check reaches each message. This host
// answers nothing until it has every stamp, then all in reverse order; each answer still
// lands on its own message.
TEST_F(ClassifySession, StampsOfOneCheckAreValidatedTogether) {
    // Shared between the UDP handler thread and the test body; Gather and Held change between the
    // two checks.
    std::mutex Lock;
    std::vector<std::string> Held;
    bool Gather = true;
    const std::vector<std::string> Stamps = {"good1", "comm2", "bad3", "good4", "good5", "comm6"};
    UdpPeer Validation([&](const std::string& D) {
        std::lock_guard<std::mutex> G(Lock);
        // The stamp is the text after "VALIDATE " (9 characters) up to the first ':'. Its prefix
        // sets the answer: "good" gives OK, "comm" gives CS, and anything else gives NO. Each
        // answer carries the request's own number.
        std::string Text = UdpPeer::TextOf(D).substr(9); // after "VALIDATE "
        const std::string Stamp = Text.substr(0, Text.find(':'));
        Held.push_back(UdpPeer::NumberOf(D) + " " +
                       (Stamp.rfind("good", 0) == 0   ? "OK"
                        : Stamp.rfind("comm", 0) == 0 ? "CS"
                                                      : "NO"));
        std::vector<UdpPeer::Reply> Out;
        // While gathering, nothing is answered until all six requests have arrived. The replies
        // then go out last first, so the session must match each answer to its message by number,
        // not by order.
        if (Gather && Held.size() < Stamps.size()) return Out;
        for (auto It = Held.rbegin(); It != Held.rend(); ++It)
            Out.emplace_back(*It);
        return Out;
    });
    // A nonzero port makes ValidationWindow return a window for this check.
    Host.WindowPort = Validation.Port();
    TPopRig<> Rig(Host);
    // PIPELINING lets the session ask for the headers of all messages at once.
    Rig.Provider.Capabilities = {"TOP", "UIDL", "PIPELINING"};
    Rig.Account.EmailAddress = "me@home.org";
    // Six senders s0 to s5, each with its own stamp. Body sizes alternate 0 and 1.
    for (size_t I = 0; I < Stamps.size(); ++I)
        Add(Rig, "s" + std::to_string(I) + "@far.org", "m" + std::to_string(I),
            "x-CORVESSA: " + Stamps[I] + ":127.0.0.1\r\n", I % 2);
    auto M = Rig.Connect();
    // Five messages shown: the three good and two commercial ones. bad3 is held as 'A', matching
    // "GCAGGC" below.
    EXPECT_EQ(M->Command("STAT", 30).compare(0, 6, "+OK 5 "), 0);
    ASSERT_NE(Rig.Session(), nullptr);
    EXPECT_EQ(Categories(Rig), "GCAGGC");
    // Exactly one datagram per stamp: none repeated and none sent one at a time.
    EXPECT_EQ(Validation.ReceivedCount(), Stamps.size());
    EXPECT_EQ(Host.Validations, 0); // none went one at a time
    M->Command("QUIT");
    // The next check asks the service about none of the valid ones again.
    Host.Runs.clear();
    // Same six messages in a new session. Both OK and CS answers were kept, so only bad3 goes out
    // again, making seven datagrams in all.
    TPopRig<> Again(Host);
    Again.Provider.Capabilities = {"TOP", "UIDL", "PIPELINING"};
    Again.Account.EmailAddress = "me@home.org";
    for (size_t I = 0; I < Stamps.size(); ++I)
        Add(Again, "s" + std::to_string(I) + "@far.org", "m" + std::to_string(I),
            "x-CORVESSA: " + Stamps[I] + ":127.0.0.1\r\n", I % 2);
    {
        // Without gathering, each request is answered at once with whatever Held contains: here
        // just that one answer.
        std::lock_guard<std::mutex> G(Lock);
        Held.clear();
        Gather = false;
    }
    auto M2 = Again.Connect();
    M2->Command("STAT", 30);
    EXPECT_EQ(Validation.ReceivedCount(), Stamps.size() + 1); // only bad3
    M2->Command("QUIT");
}

// Display All with an invalid stamp: the subject, or a marker header, says "questionable".
class ClassifyMarks : public ClassifySession, public testing::WithParamInterface<bool> {};

TEST_P(ClassifyMarks, QuestionableAndCommentMarks) {
    // Display All (Mode 0). The parameter selects marks in an x-QRVMarker header instead of the
    // subject.
    Host.Choose(3, 2);
    Host.Header = GetParam();
    // A stamp already confirmed in an earlier session, its header line with a comment.
    Folder.Write("Test.vmg", "fam-stamp:127.0.0.1 (Family)\r\n");
    TPopRig<> Rig(Host);
    // The stamp line stands in front of the message, as the sender's client put it.
    Rig.Provider.Mailbox.push_back("x-CORVESSA: forged:127.0.0.1\r\n" +
                                   TScriptedPop3::MakeMessage("someone@far.org", "Offer", "", 1));
    // The same stamp and comment as the confirmed entry, so no validation is needed. The subject
    // already carries "[G] ".
    Rig.Provider.Mailbox.push_back("x-CORVESSA: fam-stamp:127.0.0.1 (Family)\r\n" +
                                   TScriptedPop3::MakeMessage("aunt@far.org", "[G] Photos", "", 1));
    auto M = Rig.Connect();
    M->Command("STAT");
    // The forged stamp makes 'B' and the confirmed one 'G'. Validations 1 is the forged stamp
    // alone.
    EXPECT_EQ(Categories(Rig), "BG");
    EXPECT_EQ(Host.Validations, 1); // the cached one was not asked again
    const std::string Q = M->Listing("RETR 1");
    const std::string F = M->Listing("RETR 2");
    if (GetParam()) {
        // Header mode: the comment becomes the marker "[Family] " and the subject is left as sent.
        EXPECT_NE(Q.find("\r\nx-QRVMarker: [Q]\r\nSubject: Offer\r\n"), std::string::npos) << Q;
        EXPECT_NE(F.find("\r\nx-QRVMarker: [Family] \r\nSubject: [G] Photos\r\n"),
                  std::string::npos)
            << F;
    } else {
        // Subject mode: "[G] " is replaced by the comment's "[Family] ". The old space stays,
        // giving two spaces before "Photos".
        EXPECT_NE(Q.find("\r\nSubject: [Q] Offer\r\n"), std::string::npos) << Q;
        EXPECT_NE(F.find("\r\nSubject: [Family]  Photos\r\n"), std::string::npos) << F;
    }
    // Only the headers are marked: the body comes through unchanged.
    EXPECT_EQ(Q.substr(Q.find("\r\n\r\n")),
              Rig.Provider.Reply("RETR 1").substr(Rig.Provider.Reply("RETR 1").find("\r\n\r\n")));
    EXPECT_EQ(M->Command("QUIT"), "+OK bye\r\n");
    // Display All shows everything and challenges no one.
    EXPECT_TRUE(Host.Runs.empty()); // Display All never challenges
}

INSTANTIATE_TEST_SUITE_P(Marks, ClassifyMarks, testing::Values(false, true),
                         [](const auto& I) { return I.param ? "Header" : "Subject"; });

// One row of the choice table. Deleted holds provider message numbers removed at QUIT; Runs is the
// number of SendChallenges calls expected.
struct rChoiceCase {
    const char* Name;
    int Handling, Response;
    bool RecruitFile;
    std::string Categories; // whitelisted, unknown, own address, "=" address
    std::vector<int> Shown;
    std::set<int> Deleted;
    int Runs;
};

class ClassifyChoices : public ClassifySession, public testing::WithParamInterface<rChoiceCase> {};

TEST_P(ClassifyChoices, SendersByChoice) {
    const rChoiceCase& C = GetParam();
    Host.Choose(C.Handling, C.Response);
    if (C.RecruitFile) Folder.Write("recruit-1.txt", "Join us\r\n");
    Folder.Write("Whitelist.lst", "friend@near.org\r\n");
    TPopRig<> Rig(Host);
    Rig.Account.EmailAddress = "Me@Home.org";
    Add(Rig, "Friend <FRIEND@near.org>", "Lunch");
    Add(Rig, "stranger@far.org", "Hi there");
    Add(Rig, "me@home.org", "Note to self");
    Add(Rig, "<bounce=x@lists.org>", "List mail");
    auto M = Rig.Connect();
    M->Command("STAT");
    EXPECT_EQ(Categories(Rig), C.Categories);
    EXPECT_EQ(Shown(Rig), C.Shown);
    M->Command("QUIT");
    EXPECT_EQ(Rig.Provider.Deleted, C.Deleted);
    ASSERT_EQ(int(Host.Runs.size()), C.Runs);
    if (C.Runs) {
        // Only the unknown stranger is ever challenged: never the whitelisted friend, the own
        // address or the "=" address.
        EXPECT_EQ(Host.Runs[0].Entries, std::vector<std::string>{"<stranger@far.org>Hi there"});
        // Only response choice 2 runs in challenge mode; a recruitment message (1) is sent with it
        // off.
        EXPECT_EQ(Host.Runs[0].ChallengeMode, C.Response == 2);
    }
}

// In every row the own-address and "=" messages (3, 4) are deleted as 'S'. Only handling 0 also
// deletes the unknown sender's message 2. The unknown sender is 'A' when challenged, 'a' when
// recruited, and 'B' otherwise.
INSTANTIATE_TEST_SUITE_P(
    Choices, ClassifyChoices,
    testing::Values(rChoiceCase{"challenge_hold", 1, 2, false, "WASS", {1, 0, 0, 0}, {3, 4}, 1},
                    rChoiceCase{"recruit_hold", 1, 1, true, "WaSS", {1, 0, 0, 0}, {3, 4}, 1},
                    rChoiceCase{"display_all", 3, 2, false, "WBSS", {1, 0, 0, 0}, {3, 4}, 0},
                    rChoiceCase{"no_response_hold", 1, 0, false, "WBSS", {1, 0, 0, 0}, {3, 4}, 0},
                    rChoiceCase{
                        "no_response_delete", 0, 0, false, "WBSS", {1, 0, 0, 0}, {2, 3, 4}, 0}),
    [](const auto& I) { return std::string(I.param.Name); });

// Mail that no person waits on gets no challenge while only senders who can answer are
// challenged; it is held like any unknown sender's mail, with the reason kept. With the
// setting off everyone is challenged as before.
class ClassifyPersons : public ClassifySession, public testing::WithParamInterface<bool> {};

// Nine messages. Only the plain stranger (twice) and the one saying "Auto-Submitted: no" with
// "Precedence: normal" count as persons. The fold in the List-Id header must still be recognised.
TEST_P(ClassifyPersons, ListsAutomaticMailAndBouncesGetNoChallenge) {
    Host.PersonsOnly = GetParam();
    TPopRig<> Rig(Host);
    Add(Rig, "stranger@far.org", "Hi there");
    Add(Rig, "news@shop.example", "Weekly deals", "List-Unsubscribe: <mailto:x@shop.example>\r\n");
    Add(Rig, "robot@far.org", "Out of office", "Auto-Submitted: auto-replied\r\n");
    Add(Rig, "offers@far.org", "Offer", "Precedence: bulk\r\n");
    Add(Rig, "stranger@far.org", "Second message");
    Add(Rig, "digest@far.org", "Digest", "List-Id:\r\n <digest.lists.example>\r\n");
    Add(Rig, "human@far.org", "Question", "Auto-Submitted: no\r\nPrecedence: normal\r\n");
    Add(Rig, "daemon@far.org", "Notice", "Return-Path: <>\r\n");
    Add(Rig, "ms@far.org", "Meeting", "X-Auto-Response-Suppress: OOF\r\n");
    auto M = Rig.Connect();
    M->Command("STAT");
    const bool On = GetParam();
    // With the setting on, the mail of lists, automatic senders, bulk senders and bounces becomes
    // 'B' and the three from persons stay 'A'. With it off, all nine are 'A'.
    EXPECT_EQ(Categories(Rig), On ? "ABBBABABB" : "AAAAAAAAA");
    const std::vector<std::string> Reasons = {"",
                                              "list mail: List-Unsubscribe",
                                              "automatic mail: Auto-Submitted auto-replied",
                                              "bulk mail: Precedence bulk",
                                              "",
                                              "list mail: List-Id",
                                              "",
                                              "bounce: empty Return-Path",
                                              "automatic mail: X-Auto-Response-Suppress"};
    for (size_t I = 0; I < Reasons.size(); ++I)
        EXPECT_EQ(Rig.Session()->Messages.Records[I].Reason, On ? Reasons[I] : "") << I;
    // Mode 1 shows only good mail, and none of these is good.
    EXPECT_EQ(Shown(Rig), std::vector<int>(9, 0)); // all held, none deleted
    M->Command("QUIT");
    EXPECT_TRUE(Rig.Provider.Deleted.empty());
    ASSERT_EQ(Host.Runs.size(), 1u);
    const std::vector<std::string> Persons = {"<human@far.org>Question",
                                              "<stranger@far.org>Hi there"};
    if (On) {
        // One entry each for the two persons; the stranger's second message adds no second entry.
        EXPECT_EQ(Host.Runs[0].Entries, Persons);
    } else {
        // With the setting off, the duplicate stranger also gets its own entry.
        EXPECT_EQ(Host.Runs[0].Entries.size(), 9u); // one per message, as before
    }
}

INSTANTIATE_TEST_SUITE_P(Setting, ClassifyPersons, testing::Bool(),
                         [](const auto& I) { return I.param ? "on" : "off"; });

// The daily limit counts the challenges of the day in the sent list and
// those this check will send; a sender over the limit is held with the reason.
TEST_F(ClassifySession, DailyLimitHoldsTheSendersOverIt) {
    // One challenge sent today and one yesterday; only today's counts toward the day's limit.
    Folder.Write("Invitations.lst", "today@far.org\x1F"
                                    "1=" +
                                        std::to_string(Today()) +
                                        ":x\r\n"
                                        "yesterday@far.org\x1F"
                                        "1=" +
                                        std::to_string(Today() - 1) + ":y\r\n");
    struct rCase {
        bool PersonsOnly;
        int Cap;
        std::string Categories;
        size_t Entries;
    };
    // Cap 3, with one challenge already sent today: a makes 2 and b makes 3. "A" is the same
    // sender as a and stays unchallenged. c would be the fourth, so c and d are held as 'B'. Cap 0
    // challenges a, b, c and d (4 entries). With persons-only off there is no limit and no
    // merging, so 5 entries.
    for (const rCase& C :
         {rCase{true, 3, "AAABB", 2}, rCase{true, 0, "AAAAA", 4}, rCase{false, 3, "AAAAA", 5}}) {
        SCOPED_TRACE(std::to_string(C.PersonsOnly) + " " + std::to_string(C.Cap));
        Host.PersonsOnly = C.PersonsOnly;
        Host.Cap = C.Cap;
        Host.Runs.clear();
        TPopRig<> Rig(Host);
        Add(Rig, "a@far.org", "One");
        Add(Rig, "b@far.org", "Two");
        Add(Rig, "A@far.org", "Three"); // the same sender: no second challenge
        Add(Rig, "c@far.org", "Four");
        Add(Rig, "d@far.org", "Five");
        auto M = Rig.Connect();
        M->Command("STAT");
        EXPECT_EQ(Categories(Rig), C.Categories);
        // Record 3 is c, the first sender over the limit; its reason names the cap.
        EXPECT_EQ(Rig.Session()->Messages.Records[3].Reason,
                  C.Categories[3] == 'B' ? "daily challenge limit: 3" : "");
        M->Command("QUIT");
        ASSERT_EQ(Host.Runs.size(), 1u);
        EXPECT_EQ(Host.Runs[0].Entries.size(), C.Entries);
    }
}

// A sender whose domain says the sending host may not send for it gets no challenge: the
// challenge would go to whoever the forger named. A domain that cannot be asked (here the
// server refuses anything outside ".test") does not stop the challenge.
TEST_F(ClassifySession, ForgedSendersGetNoChallengeAndUnknownDomainsStillDo) {
    if (!HaveDnsmasq()) GTEST_SKIP() << "dnsmasq not installed";
    TDnsmasq Server({"--host-record=ready.test,127.0.0.1",
                     "--txt-record=far.test,v=spf1 ip4:192.0.2.0/24 -all",
                     "--txt-record=_dmarc.far.test,v=DMARC1; p=reject"});
    ASSERT_TRUE(Server.Ready());
    TSystemResolver Resolver(Server.Server());
    // One second, so lookups of domains the server refuses fail quickly.
    Resolver.TimeoutSeconds = 1;
    Host.Dns = &Resolver;
    // The line the provider's own relay wrote. The address it names is the one the session is
    // expected to check.
    const std::string Provider = "Received: from relay.provider.test ([10.0.0.5]) by "
                                 "pop.provider.test; Mon, 1 Dec 2025 10:00:00 +0000\r\n";
    for (bool On : {true, false}) {
        SCOPED_TRACE(On);
        Host.PersonsOnly = On;
        Host.Runs.clear();
        TPopRig<> Rig(Host);
        Add(Rig, "ann@far.test", "Real",
            Provider + "Received: from mx.far.test ([192.0.2.10]) by relay.provider.test\r\n");
        Add(Rig, "boss@far.test", "Invoice",
            Provider +
                "Received: from bot ([198.51.100.66]) by relay.provider.test\r\n"
                "Received: from mx.far.test ([192.0.2.10]) by bot\r\n"); // written by the bot
        // elsewhere.org cannot be asked, so this sender is still challenged.
        Add(Rig, "cat@elsewhere.org", "Hello",
            Provider + "Received: from x ([198.51.100.67]) by relay.provider.test\r\n");
        // No Received lines at all: nothing to check, so the sender is challenged.
        Add(Rig, "dan@far.test", "No trace");
        auto M = Rig.Connect();
        M->Command("STAT");
        // Only boss is held as forged, and only while the setting is on.
        EXPECT_EQ(Categories(Rig), On ? "ABAA" : "AAAA");
        EXPECT_EQ(Rig.Session()->Messages.Records[1].Reason,
                  On ? "forged sender: SPF fail for far.test" : "");
        M->Command("QUIT");
        ASSERT_EQ(Host.Runs.size(), 1u);
        EXPECT_EQ(Host.Runs[0].Entries.size(), On ? 3u : 4u);
    }
}

// Recruiting is chosen but no recruit-1.txt exists in the folder.
TEST_F(ClassifySession, MissingRecruitmentFileTurnsRecruitingOff) {
    Host.Choose(1, 1);
    TPopRig<> Rig(Host);
    Add(Rig, "stranger@far.org", "Hi");
    Add(Rig, "other@far.org", "Hello");
    auto M = Rig.Connect();
    M->Command("STAT");
    // The notice goes to stderr once QUIT starts the challenges, so only that command is captured.
    testing::internal::CaptureStderr();
    M->Command("QUIT");
    const std::string Err = testing::internal::GetCapturedStderr();
    // The "\\n" is a literal backslash and n inside the expected text.
    const std::string Line = "Send Recruitment Message Option Disabled.\\nA recruitement "
                             "message file must be created.";
    ASSERT_NE(Err.find(Line), std::string::npos) << Err;
    EXPECT_EQ(Err.find(Line), Err.rfind(Line)); // once, not per sender
    // The session turns recruiting off through SetResponseChoice, sends nothing, and records the
    // path it looked for.
    EXPECT_EQ(Host.Response, 0);
    EXPECT_TRUE(Host.Runs.empty());
    EXPECT_EQ(Host.RecruitFile, Folder.Path + "/recruit-1.txt");
}

// One bounce case. Queued means the invitation line of the challenged sender was turned into a
// delete-queue entry.
struct rBounceCase {
    const char* Name;
    bool NoDelete;
    std::string Extra;    // headers of the bounce
    std::string BodyText; // its body
    std::string Categories;
    std::set<int> Deleted;
    bool Queued; // the challenged sender went on the delete queue
};

class ClassifyBounces : public ClassifySession, public testing::WithParamInterface<rBounceCase> {};

// Message 1 is the challenged sender's held mail; message 2 is the bounce returned for the
// challenge sent yesterday.
TEST_P(ClassifyBounces, BounceOfAChallenge) {
    const rBounceCase& C = GetParam();
    Host.NoDelete = C.NoDelete;
    Pending("chal@far.org", 1, "Lunch");
    TPopRig<> Rig(Host);
    Add(Rig, "chal@far.org", "Lunch");
    Add(Rig, "MAILER-DAEMON@isp.net", "Mail Delivery Failed: returning message", C.Extra, 0,
        C.BodyText);
    auto M = Rig.Connect();
    M->Command("STAT");
    EXPECT_EQ(Categories(Rig), C.Categories);
    M->Command("QUIT");
    EXPECT_EQ(Rig.Provider.Deleted, C.Deleted);
    // Looks for yesterday's day number directly followed by ':' and 0x1F, which is the form the
    // queued entry is expected to take in Invitations.lst.
    EXPECT_EQ(Folder.Read("Invitations.lst").find("=" + std::to_string(Today() - 1) + ":\x1F") !=
                  std::string::npos,
              C.Queued)
        << Folder.Read("Invitations.lst");
    // The bounce itself is never challenged.
    EXPECT_TRUE(Host.Runs.empty() || Host.Runs[0].Entries.empty() ||
                Host.Runs[0].Entries[0].find("MAILER") == std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    Bounces, ClassifyBounces,
    testing::Values(
        rBounceCase{"body_names_challenged",
                    false,
                    "",
                    "The following address failed:\r\n   <chal@far.org>: unknown user\r\n",
                    "AI",
                    {1, 2},
                    true},
        rBounceCase{"no_delete_bounce",
                    true,
                    "",
                    "The following address failed:\r\n   <chal@far.org>: unknown user\r\n",
                    "BI",
                    {2},
                    false},
        rBounceCase{"failed_recipients_header",
                    false,
                    "x-Failed-Recipients: CHAL@far.org\r\n",
                    "",
                    "AI",
                    {1, 2},
                    true},
        rBounceCase{"other_address", false, "", "failed: <nobody@else.org>\r\n", "AI", {}, false}),
    [](const auto& I) { return std::string(I.param.Name); });

// A bounce that matches no pending challenge is shown as information; nothing is deleted.
TEST_F(ClassifySession, UnmatchedBounceIsShownAsInformation) {
    TPopRig<> Rig(Host);
    Add(Rig, "postmaster@isp.net", "Undeliverable", "", 1);
    // "Mail" is only the first word of a bounce subject, so this message stays an ordinary unknown
    // sender's ('A').
    Add(Rig, "friend@far.org", "Mail", ""); // a subject that only starts like a bounce's
    auto M = Rig.Connect();
    EXPECT_EQ(M->Command("STAT").substr(0, 6), "+OK 1 ");
    EXPECT_EQ(Categories(Rig), "IA");
    const std::string R = M->Listing("RETR 1");
    EXPECT_NE(R.find("Subject: [I] Undeliverable"), std::string::npos) << R;
    M->Command("QUIT");
    EXPECT_TRUE(Rig.Provider.Deleted.empty());
}

TEST_F(ClassifySession, ExpiredChallengeIsDeletedAtQuit) {
    // Five days old against a hold time of 3, so the held message is marked at STAT and deleted at
    // QUIT.
    Pending("old@far.org", 5, "Old news"); // older than the hold time of 3 days
    TPopRig<> Rig(Host);
    Add(Rig, "old@far.org", "Old news");
    Add(Rig, "new@far.org", "Fresh");
    auto M = Rig.Connect();
    M->Command("STAT");
    EXPECT_TRUE(Rig.Session()->Messages.Records[0].DeleteMark);
    EXPECT_FALSE(Rig.Session()->Messages.Records[1].DeleteMark);
    M->Command("QUIT");
    EXPECT_EQ(Rig.Provider.Deleted, std::set<int>{1});
    // The account's entries in the delete queue were worked off at QUIT.
    EXPECT_EQ(Folder.Read("ToDelete.lst"), ""); // the queue of this account was worked off
}

TEST_F(ClassifySession, ReturnPostageWhitelistsTheChallengedSender) {
    const std::string Stamp = StampLine();
    // find(':') stops after "x-CORVESSA", so the postage becomes "x-QRVReturnPost: token:host"
    // with the leading space kept.
    const std::string Postage = "x-QRVReturnPost:" + Stamp.substr(Stamp.find(':') + 1);
    Pending("chal@far.org", 1, "Lunch");
    TPopRig<> Rig(Host);
    Add(Rig, "chal@far.org", "Re: Lunch", Postage + "\r\n");
    Add(Rig, "chal@far.org", "Lunch");
    auto M = Rig.Connect();
    M->Command("STAT");
    // The held message of the sender is shown once the answer made it whitelisted.
    EXPECT_EQ(Categories(Rig), "RW");
    // The reply ('R') is not shown. The sender's held message ('W') now gets display number 1.
    EXPECT_EQ(Shown(Rig), (std::vector<int>{0, 1}));
    M->Command("QUIT");
    // Message 1, the reply carrying the postage, is deleted at QUIT.
    EXPECT_EQ(Rig.Provider.Deleted, std::set<int>{1});
    EXPECT_TRUE(Host.White.IsWhitelisted("chal@far.org"));
    // The pending challenge is gone once the sender is whitelisted.
    EXPECT_EQ(Folder.Read("Invitations.lst").find("chal@far.org"), std::string::npos);
}

TEST_F(ClassifySession, MessageOfHeadersOnlyIsClassified) {
    Folder.Write("Whitelist.lst", "friend@near.org\r\n");
    TPopRig<> Rig(Host);
    Add(Rig, "friend@near.org", "Short");
    // TOP 1 answers headers only, with no blank line and no body; the sender must still be read
    // from them.
    Rig.Provider.OnCommand = [](const std::string& Cmd, std::string& Reply, bool&) {
        if (Cmd.rfind("TOP 1", 0) != 0) return false;
        Reply = "+OK\r\nFrom: friend@near.org\r\nSubject: Short\r\n.\r\n";
        return true;
    };
    auto M = Rig.Connect();
    M->Command("STAT");
    EXPECT_EQ(Categories(Rig), "W");
    EXPECT_EQ(Shown(Rig), std::vector<int>{1});
}

// Headers folded over several lines are read whole (RFC 5322), and a message whose sender
// cannot be read is held for the user in every mode, never deleted by itself.
struct rFoldCase {
    const char* Name;
    int Handling, Response;
    std::set<int> Deleted; // the unknown sender's message goes in the deleting mode
    std::vector<std::string> Challenged;
};

class ClassifyFolded : public ClassifySession, public testing::WithParamInterface<rFoldCase> {};

TEST_P(ClassifyFolded, FoldedHeadersAndSenderlessMail) {
    const rFoldCase& C = GetParam();
    Host.Choose(C.Handling, C.Response);
    // Makes the session write the preview file Test.pvw checked at the end.
    Host.PreviewAvailable = true;
    Folder.Write("Whitelist.lst", "friend@near.org\r\n");
    Folder.Write("Test.vmg", "fam-stamp:127.0.0.1 (Family)\r\n");
    TPopRig<> Rig(Host);
    // An encoded display name, then the address folded onto a second line. The sender must be read
    // across the fold.
    Add(Rig, "=?UTF-8?B?RnJpZW5kIHdpdGggYSB2ZXJ5IGxvbmcgbmFtZQ==?=\r\n <friend@near.org>", "Hi");
    // No From header at all.
    Rig.Provider.Mailbox.push_back("To: me@home.org\r\nSubject: Nobody\r\n\r\nbody\r\n");
    Add(Rig, "Just a name", "No at sign");
    // The fold is CRLF followed by a tab: the CRLF goes and the tab stays.
    Add(Rig, "unknown@far.org", "part one\r\n\tpart two");
    // The stamp's comment is on a continuation line. Read whole, it matches the confirmed entry in
    // Test.vmg.
    Rig.Provider.Mailbox.push_back("x-CORVESSA: fam-stamp:127.0.0.1\r\n (Family)\r\n" +
                                   TScriptedPop3::MakeMessage("aunt@far.org", "Photos", "", 1));
    auto M = Rig.Connect();
    M->Command("STAT");
    const auto& R = Rig.Session()->Messages.Records;
    ASSERT_EQ(R.size(), 5u);
    EXPECT_EQ(R[0].Sender, "friend@near.org");
    EXPECT_EQ(R[0].Category, 'W');
    EXPECT_NE(R[0].DisplayNo, 0);
    for (int I : {1, 2}) {
        EXPECT_EQ(R[I].Sender, "NOADDRESS") << I;
        EXPECT_EQ(R[I].Category, 'B') << I;
        EXPECT_EQ(R[I].DisplayNo, 0) << I;
        EXPECT_FALSE(R[I].DeleteMark) << I;
        EXPECT_EQ(R[I].Reason, "no sender address") << I; // Pendview lists it with this
    }
    EXPECT_EQ(R[3].Subject, "part one\tpart two");
    EXPECT_EQ(R[4].Category, 'G');
    // In modes 0 and 1 only the friend (1) and the aunt (2) are shown, so RETR 2 is the aunt's
    // message.
    if (C.Handling <= 1) {
        const std::string Retr = M->Listing("RETR 2");
        EXPECT_NE(Retr.find("\r\nSubject: [Family] Photos\r\n"), std::string::npos) << Retr;
    }
    EXPECT_EQ(M->Command("QUIT"), "+OK bye\r\n");
    // Only handling 0 deletes, and then only message 4, the unknown sender's.
    EXPECT_EQ(Rig.Provider.Deleted, C.Deleted);
    std::vector<std::string> Challenged;
    for (const rRun& Run : Host.Runs)
        Challenged.insert(Challenged.end(), Run.Entries.begin(), Run.Entries.end());
    EXPECT_EQ(Challenged, C.Challenged);
    // The held senderless mail is listed for the preview like an unknown sender's.
    const std::string Preview = Folder.Read("Test.pvw");
    // Each preview record starts with sender, UID and subject, followed by 0.
    EXPECT_NE(Preview.find("\"NOADDRESS\",\"uid-2\",\"Nobody\",0,"), std::string::npos) << Preview;
    EXPECT_NE(Preview.find("\"NOADDRESS\",\"uid-3\",\"No at sign\",0,"), std::string::npos)
        << Preview;
    // The two senderless messages count as held without a challenge.
    EXPECT_EQ(HeldWithoutChallenge(Folder.Path).size(), 2u);
}

INSTANTIATE_TEST_SUITE_P(
    Folded, ClassifyFolded,
    testing::Values(rFoldCase{"delete_bad_mail", 0, 0, {4}, {}},
                    rFoldCase{
                        "hold_and_challenge", 1, 2, {}, {"<unknown@far.org>part one\tpart two"}},
                    rFoldCase{"mark_subjects", 3, 2, {}, {}}),
    [](const auto& I) { return std::string(I.param.Name); });

// The provider gave a new message the UID of one the client marked for deletion earlier: the
// old decision belongs to the old message only.
TEST_F(ClassifySession, ReusedUidDoesNotTakeAnOldDecision) {
    Host.PreviewAvailable = true;
    Folder.Write("Whitelist.lst", "friend@near.org\r\n");
    // An earlier decision for uid-1: another sender, marked 'B'.
    Folder.Write("Test.pvw", "\"spam@far.org\",\"uid-1\",\"Buy\",0,999,B,-1,-1\r\n");
    TPopRig<> Rig(Host);
    Add(Rig, "friend@near.org", "Lunch");
    auto M = Rig.Connect();
    M->Command("STAT");
    // One TOP shows that the new message was fetched and classified afresh, not taken from the old
    // record.
    EXPECT_EQ(Rig.Provider.Count("TOP"), 1); // fetched, not taken from the old record
    EXPECT_EQ(Categories(Rig), "W");
    EXPECT_EQ(M->Command("QUIT"), "+OK bye\r\n");
    // The old 'B' decision would have deleted it; nothing is deleted.
    EXPECT_TRUE(Rig.Provider.Deleted.empty());
}

// Sizes the mail program is told (STAT, LIST, the RETR status line) are those of what
// arrives, subject marks included; a listing's status line counts the lines that follow.
struct rSizeCase {
    const char* Name;
    int Handling;
    bool Header;
    int Shown;
};

class ClassifySizes : public ClassifySession, public testing::WithParamInterface<rSizeCase> {};

// Hold mode shows 4 messages: the stamped stranger, the friend twice and the confirmed aunt.
// Display All also shows the unknown and forged ones, making 6.
TEST_P(ClassifySizes, SizesCountTheMarks) {
    const rSizeCase& C = GetParam();
    Host.Choose(C.Handling, 2);
    Host.Header = C.Header;
    Folder.Write("Whitelist.lst", "friend@near.org\r\n");
    Folder.Write("Test.vmg", "fam-stamp:127.0.0.1 (Family)\r\n");
    const std::string Stamp = StampLine();
    TPopRig<> Rig(Host);
    Add(Rig, "Stranger <stranger@far.org>", "Hello", Stamp + "\r\n", 2);
    Add(Rig, "unknown@far.org", "Buy now", "", 1);
    Add(Rig, "friend@near.org", "Lunch\r\n on Friday", "", 3);
    Rig.Provider.Mailbox.push_back("x-CORVESSA: fam-stamp:127.0.0.1 (Family)\r\n" +
                                   TScriptedPop3::MakeMessage("aunt@far.org", "[G] Photos", "", 1));
    Rig.Provider.Mailbox.push_back("x-CORVESSA: forged:127.0.0.1\r\n" +
                                   TScriptedPop3::MakeMessage("someone@far.org", "Offer", "", 1));
    Rig.Provider.Mailbox.push_back("From: friend@near.org\r\n\r\nNo subject at all\r\n");
    TScriptedPop3* P = &Rig.Provider;
    // The provider's LIST status claims 9999 octets, and each RETR status gives the unmarked size.
    // The session must replace both with the sizes it actually sends.
    Rig.Provider.OnCommand = [P](const std::string& Cmd, std::string& R, bool&) {
        if (Cmd == "LIST") {
            R = P->Reply(Cmd);
            R = "+OK " + std::to_string(P->Mailbox.size()) + " messages (9999 octets)" +
                R.substr(3);
            return true;
        }
        if (Cmd.rfind("RETR ", 0) != 0) return false;
        R = P->Reply(Cmd);
        // Only success replies are rewritten; error replies pass unchanged.
        if (R.rfind("+OK\r\n", 0) == 0)
            R = "+OK " + std::to_string(P->Mailbox.at(std::stoi(Cmd.substr(5)) - 1).size()) +
                " octets" + R.substr(3);
        return true;
    };
    auto M = Rig.Connect();
    const std::string Stat = M->Command("STAT");
    const std::string List = M->Listing("LIST");
    ASSERT_EQ(Stat.substr(0, 6), "+OK " + std::to_string(C.Shown) + " ") << Stat;
    const std::string Status = List.substr(0, List.find("\r\n"));
    long long Total = 0;
    for (int D = 1; D <= C.Shown; ++D) {
        SCOPED_TRACE(D);
        const std::string Retr = M->Listing("RETR " + std::to_string(D));
        const size_t StatusEnd = Retr.find("\r\n") + 2;
        // Content is everything between the status line and the final ".\r\n" (3 bytes).
        const std::string Content = Retr.substr(StatusEnd, Retr.size() - StatusEnd - 3);
        const std::string Octets = std::to_string(Content.size());
        EXPECT_EQ(Retr.substr(0, StatusEnd), "+OK " + Octets + " octets\r\n");
        EXPECT_NE(List.find("\r\n" + std::to_string(D) + " " + Octets + "\r\n"), std::string::npos)
            << List;
        EXPECT_EQ(M->Command("LIST " + std::to_string(D)),
                  "+OK " + std::to_string(D) + " " + Octets + "\r\n");
        Total += static_cast<long long>(Content.size());
    }
    // STAT's total is the sum of the displayed sizes, marks included.
    EXPECT_EQ(Stat, "+OK " + std::to_string(C.Shown) + " " + std::to_string(Total) + "\r\n");
    EXPECT_EQ(Status, "+OK " + std::to_string(C.Shown) + " messages (" + std::to_string(Total) +
                          " octets)");
    // After the mail program's DELE the count that follows is one less.
    EXPECT_EQ(M->Command("DELE 1"), "+OK deleted\r\n");
    // The two extra lines are the status line and the terminating ".".
    const std::string After = M->Listing("LIST");
    EXPECT_EQ(After.substr(0, After.find(" messages")), "+OK " + std::to_string(C.Shown - 1));
    EXPECT_EQ(std::count(After.begin(), After.end(), '\n'), C.Shown - 1 + 2) << After;
}

INSTANTIATE_TEST_SUITE_P(Sizes, ClassifySizes,
                         testing::Values(rSizeCase{"hold_subject_marks", 1, false, 4},
                                         rSizeCase{"hold_marker_header", 1, true, 4},
                                         rSizeCase{"all_subject_marks", 3, false, 6},
                                         rSizeCase{"all_marker_header", 3, true, 6}),
                         [](const auto& I) { return std::string(I.param.Name); });

class ClassifyNoReply : public ClassifySession, public testing::WithParamInterface<bool> {};

// The parameter picks the dialog's answer, try later or don't validate.
TEST_P(ClassifyNoReply, ServerUnavailableDialog) {
    const bool TryLater = GetParam();
    // The validation host is trusted already, and then the service goes away.
    std::string Reply;
    // While the service still runs, this "NO" makes loopback a trusted validation host. Stopping
    // the service then leaves the stamp below unanswered.
    Requests.ValidateStamp("warm-up:127.0.0.1", Reply);
    ASSERT_EQ(Reply, "NO");
    Service->Stop();
    ::setenv("CORVESSA_ANSWERS",
             TryLater ? "Server Not Available=TRY LATER" : "Server Not Available=DON'T VALIDATE",
             1);
    TPopRig<> Rig(Host);
    Add(Rig, "stranger@far.org", "Hello", "x-CORVESSA: some:127.0.0.1\r\n");
    Add(Rig, "other@far.org", "Hi");
    auto M = Rig.Connect();
    // The dialog comes up during STAT, so the answer variable is cleared right after it.
    const std::string Stat = M->Command("STAT");
    ::unsetenv("CORVESSA_ANSWERS");
    if (TryLater) {
        // The session ends: the provider gets QUIT, the e-mail program loses its connection.
        EXPECT_TRUE(M->Closed());
        // The session stopped at the first message's headers: a single TOP, then QUIT to the
        // provider.
        EXPECT_EQ(Rig.Provider.Commands.back(), "QUIT");
        EXPECT_EQ(Rig.Provider.Count("TOP"), 1);
    } else {
        // Nothing is shown: the unvalidated stamp gives 'B' and the other sender is held as 'A'.
        EXPECT_EQ(Stat, "+OK 0 0\r\n");
        // The unvalidated message keeps the category of its status line.
        EXPECT_EQ(Categories(Rig), "BA");
        M->Command("QUIT");
        EXPECT_TRUE(Rig.Provider.Deleted.empty());
    }
}

// Try later first, then don't validate.
INSTANTIATE_TEST_SUITE_P(Dialog, ClassifyNoReply, testing::Values(true, false),
                         [](const auto& I) { return I.param ? "TryLater" : "DontValidate"; });

} // namespace
