// The POP3 session of one connection of the e-mail program. It follows the POP3 states of the
// dialogue, runs its own commands against the provider (STAT, UIDL, LIST and one TOP per
// message) before the e-mail program's first transaction command, and from then on rewrites
// the dialogue (uPopFilters) so that the e-mail program sees only the messages of the filter
// mode, numbered from 1.
//
// Everything runs on the main thread inside socket events. Waits let pending events run, so
// the replies to the session's own commands arrive while it waits for them, and so may the
// session's own release: a session is therefore owned by shared pointers (the relay's, the
// account's link and one on the stack of each running handler) and goes only when the last
// of them lets go.
#pragma once

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "common/uEvent.h"
#include "common/uStringListFix.h"
#include "mail/uAccounts.h"
#include "mail/uMailCheck.h"
#include "mail/uPopFilters.h"
#include "mail/uRelay.h"
#include "stores/uMessageList.h"
#include "stores/uSentlist.h"

class TThreadTimer;
class TPopData;
class TClassifyHost;

enum TLocalCMD : unsigned char {
    lcEnd,
    lcGetStats,
    lcGetList,
    lcTop,
    lcUIDL,
    lcVerify,
    lcDelete,
    lcQuit,
    lcCleanup,
    lcCapa // asks the provider's capabilities: PIPELINING lets the check send ahead
};

enum TSessionState : unsigned char {
    ssUnknown,
    ssAuthorize,
    ssTransaction,
    ssUpdate,
    ssLocal,
    ssLocalEnded
};

// What a session uses of the client: settings, tray icon, diagnostic display, release, and
// what its mail check uses (TMailCheckHost: response choice, hold days, accounts, folder,
// errors, the classification's host). The client installs one bound to its main object;
// tests give their own.
class TPopHost : public TMailCheckHost {
public:
    virtual int FilterMode() = 0;
    virtual bool IsPreviewAvailable() = 0;
    virtual bool IsPreviewReady() = 0; // the tray icon stands at "Preview Ready"
    virtual void ShowWorking() = 0;
    virtual void ShowText(const std::string& Text) = 0;
    virtual void ShowNormal() = 0;
    virtual void ShowMailWaiting() = 0;
    // Shared by all sessions: 0 none, 1 armed, 2 QUIT intercepted, 3 window opening.
    virtual std::atomic<int>& PreviewState() = 0;
    // The last log-in seen, for the challenge sender; never shown or logged.
    virtual void SetCapturedLogin(const std::string& Login) = 0;
    // False when the account selector has no selection; else the name last chosen there.
    virtual bool LogSelection(std::string& SelectedName) = 0;
    virtual void ShowDiagnostic(const std::string& Text) = 0;
    // Queues the disposal of Session on the main thread (the 0x8002 message).
    virtual void PostRelease(TAccountSession* Session) = 0;
    std::string Folder() override; // the program folder
    // An error that no handler of the session catches (the client's error log).
    void ReportError(const std::exception& E) override;
    virtual bool PreviewWindowOpen() { return false; }
    virtual void OpenPreviewWindow(TPopData& Session);
    // What the classification uses of the client (uClassify.h); the default filters nothing.
    TClassifyHost& Classify() override;
    // The longest a mail check may keep the mail program waiting for its first answer, in
    // seconds; 0 or less: no limit.
    virtual int CheckTimeLimit() { return 60; }
};

// The host sessions use when the relay creates them (the client installs its own).
void SetPopHost(TPopHost* Host);
TPopHost* PopHost();

// The preview window's entry point: creates and shows it for the session's records.
extern std::function<void(TPopData& Session)> OnOpenPreviewWindow;

// The account's preview list, kept in its opaque slot (created empty on first use).
TDynamicMessageArray& PreviewListOf(TAccount& Account);

// The unit's shared objects: five re-entrant locks and the sessions' thread timer.
std::recursive_mutex& PopCreateLock();
std::recursive_mutex& PopVerifyLock();
std::recursive_mutex& PopLocalRunLock();
std::recursive_mutex& PopLocalReplyLock();
std::recursive_mutex& PopLogLock();
TThreadTimer& PopTimer(); // started on first use: 1000 ms period, 500 ms resolution
void StopPopTimer();      // shutdown: no liveness check runs after this returns

// The longest line the provider may send; a longer one ends the session.
constexpr size_t MaxServerLine = 1024 * 1024;
// The most messages a mailbox may announce; the session keeps a record for each, so a
// provider claiming more would take the client's memory.
constexpr int MaxMailboxMessages = 200000;
// The most commands a check keeps unanswered at the provider when it pipelines: enough for
// a distant provider's round trip to carry many TOP replies, few enough that the provider
// never holds much work of ours. The window is topped up whenever PipelineBatch places are
// free, so commands go in a few blocks rather than one per reply.
constexpr int PipelineWindow = 1024;
// The longest command line the mail program may send: far more than any POP3 command (RFC
// 2449 allows 255 octets), room for a SASL answer that carries an OAuth2 token. A longer
// line is answered with an error and dropped whole.
constexpr size_t MaxClientLine = 64 * 1024;
// How long the mail program's first command waits for the provider's answer to the
// session's own CAPA.
constexpr int OwnCapaWaitMs = 3000;
constexpr int PipelineBatch = 64;

// The account's reference to its session. Disposing of it (the account's release) drops the
// account's hold on the session.
class TPopSessionLink : public TAccountSession {
public:
    explicit TPopSessionLink(std::shared_ptr<TPopData> Session);
    ~TPopSessionLink() override;
    std::shared_ptr<TPopData> Session;
};

class TPopData : public TPairData, public std::enable_shared_from_this<TPopData> {
public:
    using TLineHandler = void (TPopData::*)(const std::string& Line);

    TPopData(void* HandlerArg, TPopHost& Host);
    ~TPopData() override;

    // Makes a session of class T (TPopData or a test's subclass) and runs its creation.
    template <class T = TPopData>
    static std::shared_ptr<T> Create(void* HandlerArg, TPopHost& Host) {
        std::lock_guard<std::recursive_mutex> Guard(PopCreateLock());
        auto S = std::make_shared<T>(HandlerArg, Host);
        S->Start();
        return S;
    }

    // The mail program's bytes: taken as whole lines, however TCP cuts them, and handled one
    // command at a time (ClientCommand), the next only once the provider has answered the one
    // before, so that each reply passes the filter of its own command.
    void ClientData(std::string& Text, bool& Forward) override;
    // One command line of the mail program, with its line end; Forward: Line (as the request
    // filter left it) goes to the provider.
    void ClientCommand(std::string& Line, bool& Forward);
    void ServerData(std::string& Text, bool& Forward) override;
    // The provider hung up on its own: the mail program hears why before its close.
    void ServerClosed() override;
    // The provider's server cannot be reached: the tray says for which account; the relay
    // tells the mail program why.
    void ProviderUnreachable(const std::string& Reason) override;

    void TrackCommand(const std::string& Text);
    bool WaitForReplies();
    void CaptureLogin(const std::string& Text);
    // The SASL steps: the AUTH command, each answer of the e-mail program (base64, "*" to
    // cancel) and each reply of the provider while a mechanism runs.
    void StartAuth(const std::string& Text);
    void AuthAnswer(const std::string& Answer);
    void AuthReply(const std::string& Text);
    void VerifyMailbox();
    void RunLocalCommands();
    void EndLocalRun();
    void LocalReplyDone();
    void AbortSession();
    void ReleaseSession();
    void CheckAlive();
    void OpenPreview();
    void PreviewClosed();
    void SessionLog(const std::string& Text);
    bool LogWanted(); // the diagnostic display shows this session

    // Local reply handlers.
    void StatHandler(const std::string& Line);
    void UidlHandler(const std::string& Line);
    void ListHandler(const std::string& Line);
    void FirstLineHandler(const std::string& Line);
    void CapaHandler(const std::string& Line);

    // The last check pipelined its commands (the provider's CAPA listed PIPELINING).
    bool Pipelined() const { return FPipelining; }
    // Messages the last check had no time left to read; they are read at the next check.
    int LeftToCheck() const { return FLeftToCheck; }

    // The mail check of this session (uMailCheck): it reads the header of each TOP reply
    // and fills the session's records; the session feeds it (uPopClassify.cpp).
    TMailCheck& Check() { return FCheck; }
    // One line of a TOP reply: its status line opens the message's record (size and UID from
    // the listing), the rest goes to the check.
    virtual void AnalyseTopLine(const std::string& Line);
    // The check's steps around a verification and at the mail program's QUIT.
    virtual void CheckToDelete(int Index);
    virtual void CheckPending(int Index);
    virtual void AfterVerify();
    virtual void EndOfSession();
    // Sets CmdIndex to 5 (pass everything) once nothing more of the reply is to be marked.
    virtual std::string MarkRetrReply(const std::string& Block);
    // What a RETR reply showed before its Subject line, kept while the reply's header
    // arrives in several blocks.
    bool RetrQuestionable = false;
    std::string RetrComment;
    bool RetrInStamp = false;
    std::string RetrStampLine;
    // What the marks add to the size of record Index when the mail program retrieves it.
    int MarkGrowthOf(int Index);
    // The listing the mail program is to see in the filter mode (Sizes: LIST, with sizes).
    rListingView ListingView(bool Sizes);
    // Provider numbers the mail program deleted in this session (its DELE was answered +OK).
    std::set<int> ClientDeleted;
    // MarkGrowthOf's results for the records of the last verification, and the choices
    // they were worked out for.
    std::vector<int> FGrowth;
    int FGrowthHandling = -1;
    bool FGrowthHeader = false;

    // The account while its connection lives (null once the relay let go of the pair, when
    // the account itself may be gone).
    TAccount* Acc() const { return Closed ? nullptr : Account; }
    TPopHost& Host() { return FHost; }
    int AccountSerial() const { return FAccountSerial; }
    bool Aborted() const { return FAborted; }
    bool ReleaseRequested() const { return TimerSlot < 0; }

    // ---- fields, in declared order ----
    std::vector<TLocalCMD> CommandQueue{lcEnd};
    int QueuePos = 0;
    TMessageList Messages;
    int RequestMsgNo = 0;
    // The check's stamp validations are asked as soon as their headers arrive in pipelined
    // replies, so that many are on their way while the check reads message after message.
    // FScan and FScanHeader: where the reading ahead stands in the provider's replies (0
    // before a status line, 1 in a header, 2 in a body) and the stamp header it is reading.
    int FScan = 0;
    std::string FScanHeader;
    void PrefetchStamps(const std::string& Text);
    bool ResetSeen = false;
    std::string DeleteMsgNo;
    bool Finished = false;
    int TimerSlot = -1;
    bool UidlPending = false;
    std::string ServerTail;
    int UidlExpected = 0;
    bool LogMatched = false;
    std::string LoginText;
    TSessionState State = ssUnknown, PrevState = ssUnknown;
    TLineHandler LocalHandler = nullptr;
    int CmdIndex = 5;
    int ClientCmdCount = 0;
    int ReplyCount = 0;
    bool PreviewRequested = false;
    std::atomic<int> CloseCountdown{10};
    std::atomic<bool> Closing{false};
    TAccount* Account = nullptr;
    std::string AccountName;
    TEvent ReplyEvent;
    // The e-mail program's last renumbered command named a message (a single-line LIST or
    // UIDL reply follows, whose status line carries the message number).
    bool RequestHadNumber = false;
    // A SASL log-in (AUTH) in progress: its mechanism in upper case (empty when none runs),
    // the answers the e-mail program has given, and whether the provider's last reply asked
    // for another ("+ ..."). Such answers are no commands, and they carry secrets.
    std::string AuthMechanism;
    int AuthStep = 0;
    bool AuthAnswerDue = false;
    // The mail program has begun to log in (USER, PASS, APOP, AUTH, or the OAuth2 session's
    // own login): TLS toward it may no longer start (RFC 2595), nor is it offered.
    bool LoginBegun = false;

protected:
    void Start(); // creation steps after construction (the timer needs the shared pointer)
    // Runs Step on the main thread's next turn, outside the socket event at hand, if the
    // session is still there then; what it raises is reported as a handler's error is.
    void RunLater(std::function<void(TPopData&)> Step);
    // The provider's CAPA reply, read by a subclass that asked it for its own login: the
    // session asks no more before the mail program's first command, nor does the check.
    void TakeProviderCapabilities(bool Pipelining) {
        FCapaListed = true;
        FCapaPipelining = Pipelining;
    }

private:
    friend class TPopSessionLink;
    void SetState(TSessionState S, int Index);
    void StartCommand(TLocalCMD Cmd);
    void VerifyLoop();
    void Pause(int Ms);
    void WatchConnections();
    void DispatchLocalReply(const std::string& Text);
    // Pipelined replies: framed here by the protocol (a "-" status line, or "." after a "+"
    // status line of a multi-line reply) and given to the handler of the command the run has
    // taken up; what comes before its turn waits in FBacklog.
    void DispatchPipelined(const std::string& Text);
    void TakeDueReply(TLineHandler Handler);
    void DrainPipeline(int Seconds, const char* TimeOutMessage);
    void ForgetPipeline();
    void ClearServerTail();
    bool CheckTimeOver() const;
    void ProtocolError(const std::string& Message);
    void HandleBlock(std::string& Text, bool& Forward);
    // The provider's blocks go on as they came, not cut at their last line end: the rest of
    // a reply that no filter changes (a retrieved message past its header, a NOOP's reply),
    // with no run of the session's own in progress.
    bool PassesAsItComes() const;
    void CloseClientLater();
    // The mail program's command lines waiting for their turn ("" stands for a line that was
    // too long), and the line not yet ended (FClientOverlong: it passed MaxClientLine, and
    // the rest of it up to its line end is dropped).
    std::deque<std::string> FClientLines;
    std::string FClientPartial;
    bool FClientOverlong = false;
    bool FPumpingClient = false;
    bool FProviderSpoke = false; // its greeting (or any line) has come
    void PumpClientLines();
    void PumpClientLinesLater();
    // The reply the provider owes the mail program's last command that went to it: whether
    // one is due, whether it runs to a "." line on success, whether its status line has
    // been read (FReplyStatus holds its start meanwhile), and FReplyLast: the last bytes
    // of a multi-line reply, to find its "." line across the blocks.
    bool FReplyDue = false, FReplyMulti = false, FReplyStatusRead = false;
    std::string FReplyStatus, FReplyLast;
    void ExpectReply(const std::string& Line, bool SaslAnswer);
    // Follows the reply in a block on its way to the mail program; true once it has ended.
    bool ReplyEnds(const std::string& Text);
    // Shows Text in the tray and keeps it as the reason the mail program hears on an abort.
    void Report(const std::string& Text);

    TPopHost& FHost;
    TPopSessionLink* FLink = nullptr;
    int FAccountSerial = 0;
    bool FAborted = false;
    bool FLinkLost = false; // a connection of the pair has ended
    bool FWatching = false;
    int FRunDepth = 0; // local runs in progress
    std::string FLastReport;
    std::string FAuthUser; // LOGIN: the user name until its password follows
    bool FPipelining = false;
    int FAnnounced = 0; // messages the provider's STAT reply counted
    // A reply due to a command sent ahead: whether it is multi-line on success, and whether
    // it answers the mail program's held command (kept for it, never read by the check).
    struct rDue {
        bool Multi = false;
        bool Held = false;
    };
    std::deque<rDue> FDue;
    // The mail program's held command when it can go to the provider behind the check's last
    // TOPs (a command whose provider reply the check does not change: STAT, LIST, UIDL
    // without a number); FHeldSent once it went, FHeldReply its reply as it came.
    std::string FHeldCommand, FHeldReply;
    bool FHeldSent = false;
    bool HeldCommandMayGoAhead(const std::string& Text) const;
    void PassHeldReply();
    bool FHeadTaken = false, FHeadStarted = false, FHeadInList = false;
    bool FDraining = false;
    std::string FBacklog;
    std::chrono::steady_clock::time_point FCheckDeadline{};
    bool FCheckLimited = false;
    int FLeftToCheck = 0;
    bool FLeftShown = true;
    // CAPA replies toward the mail program lose two offers of the provider: STLS, because
    // the filter must see the whole dialogue (the mail program's leg never turns to TLS past
    // it; with local TLS the session offers its own STLS instead), and PIPELINING, because
    // the session takes each block as one command.
    bool FCapaArmed = false;  // the mail program asked CAPA; its reply is on the way
    bool FCapaInList = false; // past the reply's status line
    // What the provider's reply to the mail program's CAPA said (an error reply counts: that
    // server lists nothing), so that the check need not ask again.
    bool FCapaListed = false, FCapaPipelining = false;
    void FilterCapabilities(std::string& Text);
    // The session's own CAPA, asked before the mail program's first command when the mail
    // program does not ask itself, so that the check knows at once whether it may pipeline:
    // 0 none, 1 its status line is due, 2 in its list. FGreetingSeen: the provider spoke
    // first, as POP3 has it; FClientSpoke: the mail program has sent something.
    int FOwnCapa = 0;
    bool FGreetingSeen = false, FClientSpoke = false;
    void AskCapabilities();
    void TakeOwnCapa(std::string& Text);
    // Last, so that it goes before the records it fills.
    TMailCheck FCheck;
};

// The relay's handler class for POP3 listeners: makes a session for the account passed as
// handler argument and makes it the account's current session.
THandlerClass PopHandlerClass(TPopHost* Host = nullptr);
