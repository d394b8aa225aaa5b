// The mail check of one account: what the header block of each message says about it
// (whitelisted, stamped, a bounce, an answer to a challenge, an unknown sender to hold and
// maybe challenge), what follows a check, and what happens when the mail program is done.
// It fills the records of a message list and keeps the account's sent list, the challenges
// of the check, the stamp validations in flight and the confirmed stamps.
//
// Nothing here knows the mail protocol: a session reads the messages' headers from its
// provider and hands them over line by line (ReadLine, EndOfMessage) or whole (CheckHeader), and
// removes at the provider what DeleteFlagged names. The pure rules live in uClassify.
#pragma once

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/uStringListFix.h"
#include "stores/uMessageList.h"
#include "stores/uSentlist.h"

class TAccount;
class TClassifyHost;
class TSessionResolver;
class TValidationWindow;

// What the check uses of the program besides the classification's own host.
class TMailCheckHost {
public:
    virtual ~TMailCheckHost() = default;
    virtual int ResponseChoice() = 0; // the automatic response choice
    virtual int HoldDays() = 0;
    virtual std::vector<int> GetSerials() = 0; // the accounts that exist
    virtual std::string Folder() = 0;          // the program folder
    virtual void ReportError(const std::exception& E) = 0;
    virtual TClassifyHost& Classify() = 0;
};

// Where a folded header stops growing: a provider sending endless continuation lines gets no
// more memory than this.
constexpr size_t MaxHeaderBytes = 64 * 1024;
// A line that begins with a blank or a tab continues the header before it (RFC 5322 folding).
inline bool IsHeaderContinuation(const std::string& Line) {
    return !Line.empty() && (Line[0] == ' ' || Line[0] == '\t');
}

class TMailCheck {
public:
    // Messages: the session's records, which the check fills (Messages.CurIndex is the
    // message being read). Account: the account while its connection lives, else null.
    TMailCheck(TMailCheckHost& Host, TMessageList& Messages, std::function<TAccount*()> Account);
    ~TMailCheck();
    TMailCheck(const TMailCheck&) = delete;
    TMailCheck& operator=(const TMailCheck&) = delete;

    // Opens the account's stamp cache and sent list (the sent list drops the records of
    // accounts that no longer exist). ResetSeen: whether the mail program's RSET is pending,
    // when the stamps are saved.
    void Open(const std::string& AccountName, int AccountSerial, std::function<bool()> ResetSeen);
    // Saves and closes the stamp cache (a failed save is logged, never raised).
    void Close();

    // A check of the mailbox: begins with the validations of its stamps in flight together,
    // the account's sent list read again and an empty challenge list; EndCheck lets go of
    // the validations.
    void BeginCheck();
    void EndCheck();
    // Asks the service about a stamp or return-postage header (its value) ahead of the
    // message it belongs to, when the check has validations in flight.
    bool ValidatesAhead() const { return Validations != nullptr; }
    void ValidateAhead(const std::string& Header);

    // One message: StartMessage forgets what the last one said and makes record Index the
    // current one; OpenRecord gives that record a fresh start (held, no sender known yet).
    void StartMessage(int Index);
    rMessage& OpenRecord();
    // One line of the header block as it arrives (continuation lines included), then, once
    // the empty line has ended the header, the body lines that follow (they may name the
    // address a bounce returns). TakeLine returns false, taking nothing, for a line that
    // opens a new header: the caller gives it to StartHeader unless it is a line of its own
    // protocol. ReadLine does both.
    bool TakeLine(const std::string& Line);
    void StartHeader(const std::string& Line);
    void ReadLine(const std::string& Line) {
        if (!TakeLine(Line)) StartHeader(Line);
    }
    // The message's lines have all come: a message of nothing but headers is classified now.
    void EndOfMessage();
    // A whole header block (lines ended by CR LF or LF) of record Index, read as above from
    // a fresh record; the record as the check left it.
    rMessage& CheckHeader(int Index, const std::string& Block);
    // Set when a stamp could not be validated and the user chose to try later: the caller
    // ends its check (the message is left as it is).
    std::function<void()> OnGiveUp;

    // Records taken from an earlier check: marked for deletion when the sent list says so,
    // pending while their sender's challenge waits for an answer.
    void CheckToDelete(int Index);
    void CheckPending(int Index);
    // After the check: senders the user moved (F, W) leave the sent list, the whitelist
    // shows what it now holds, and the challenge list follows the final categories.
    void AfterCheck();
    // The mail program is done: the confirmed stamps are saved (an error goes to the host).
    void SaveStamps();
    // Then, once CheckToDelete has seen every record, the account's queue in the sent list
    // is cleared and the challenges go out (LoginText: the log-in the challenge sender uses).
    void Conclude(const std::string& LoginText);
    // Then the messages to remove: Delete is called with the index of each, their senders
    // marked in the sent list, which is saved afterwards.
    void DeleteFlagged(const std::function<void(int Index)>& Delete);

    // The classification's own steps.
    void ParseFrom(const std::string& Line);
    int CheckStamp(const std::string& Value); // a TStampResult
    bool IsBounce();
    bool MatchBounce(const std::string& Address);
    void ClassifySender();
    void ConsiderChallenge();
    char NewSenderCategory();
    void StartChallenges(const std::string& LoginText);
    void ReadTopHeader(const std::string& Line, const std::string& FirstLine);
    void FlushTopHeader();
    bool SenderKnown() const; // the message's sender could be read
    // Why the current message must get no challenge when only senders who can answer are
    // challenged (empty: it may get one).
    std::string NoChallengeReason();
    // ChallengeList holds an entry for Address (case ignored).
    bool InChallengeList(const std::string& Address) const;

    std::unique_ptr<TStampCache> StampCache;
    std::unique_ptr<TSentlist> SentList;
    TSaveStringList ChallengeList; // sorted, duplicates ignored
    // The stamp validations of this check, asked as soon as their headers arrive, so that
    // many are on their way while the check reads message after message; none when the client
    // asks one at a time.
    std::unique_ptr<TValidationWindow> Validations;
    // The lookups of this check (made on first use).
    std::unique_ptr<TSessionResolver> SessionDns;

    // ---- the message being read ----
    std::string CurSender, CurSubject;
    // The first header of the current message that shows no person waits for an answer.
    std::string CurNoAnswer;
    // What the sender's domain is checked on: the sending host named by the first Received
    // header outside the provider, the Return-Path and the DKIM signatures' domains.
    std::string CurReceivedIp, CurMailFrom;
    std::vector<std::string> CurDkimDomains;
    bool SubjectSeen = false, SenderSeen = false, Validated = false, HeadersDone = false,
         BounceSuspect = false, ReturnPostage = false, MessageDone = false;
    // The header being read: a line that begins with a blank or a tab continues it (RFC 5322
    // folding), so a header is read only once its last line is in. TopHeaderFirst is its
    // first line as it came.
    std::string TopHeader, TopHeaderFirst;

    TMessageList& Messages() { return FMessages; }
    TMailCheckHost& Host() { return FHost; }
    int AccountSerial() const { return FAccountSerial; }

private:
    rMessage& Current();
    void Show(rMessage& R);
    void EndOfHeaders();
    TMailCheckHost& FHost;
    TMessageList& FMessages;
    std::function<TAccount*()> FAccount;
    int FAccountSerial = 0;
};
