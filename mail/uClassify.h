// The pure parts of the classification of incoming mail: reading addresses out of header and
// body lines, the bounce rules, the category of a new sender and the marks of a retrieved
// message. Nothing here needs Qt or a session, so every rule can be checked on its own.
#pragma once

#include <memory>
#include <string>

class TAccount;
class TValidationWindow;
class TDnsResolver;
class TSaveStringList;

// The outcome of a stamp or return-postage header.
enum TStampResult { srValid, srCommercial, srInvalid, srNoReply };

// What the classification uses of the client. The base class filters nothing: it stands for
// "Display All (no filter)" with no automatic response, an empty whitelist and no service.
class TClassifyHost {
public:
    virtual ~TClassifyHost() = default;
    virtual int MsgHandling() { return 4; } // the message-handling choice, 0..4
    virtual bool NoDeleteBounce() { return false; }
    virtual bool AddHeader() { return false; }
    // Only senders who can answer get a challenge: no lists, automatic mail or bounces, one
    // challenge per sender per hold period, at most DailyChallengeCap a day (0: no limit).
    virtual bool ChallengePersonsOnly() { return false; }
    virtual int DailyChallengeCap() { return 0; }
    // Where the sender's domain is asked whether the message is forged; none: not asked.
    virtual TDnsResolver* Resolver() { return nullptr; }
    virtual bool IsWhitelisted(const std::string&) { return false; }
    virtual void AddToWhitelist(const std::string&) {}
    // Makes Account the client's current one and asks the central service about the stamp
    // reference (stamp ":" validation host); the service's reply word. Raises when the
    // service never answers.
    virtual std::string ValidateStamp(TAccount* Account, const std::string& Reference);
    // The validations of one mail check of Account in flight together (Account is made the
    // current one); none: each goes through ValidateStamp, one after the other.
    virtual std::unique_ptr<TValidationWindow> ValidationWindow(TAccount* Account);
    // The server-unavailable dialog of incoming mail: true for "TRY LATER".
    virtual bool AskTryLater() { return true; }
    // A notice to the user (a message box in the client).
    virtual void ShowMessage(const std::string&) {}
    virtual void SetCurrentAccount(TAccount*) {}
    virtual void DisablePreviewItem() {}
    // The client's recruitment message file and message type (0 plain text, 1 HTML).
    virtual std::string RecruitmentFile() { return std::string(); }
    virtual void SetRecruitmentFile(const std::string&) {}
    virtual int RecruitMsgType() { return 1; }
    virtual void SetResponseChoice(int) {}
    virtual bool RecruiterExists() { return false; }
    // Runs the challenge sender over Entries for Account; the sender is released afterwards,
    // also on an error, which then goes on to the caller.
    virtual void SendChallenges(TAccount& Account, const TSaveStringList& Entries,
                                const std::string& RecruitFile, int HoldDays,
                                const std::string& LoginText, bool ChallengeMode);
};

// The address of a From header line, or empty when it holds no at sign.
std::string FromAddress(const std::string& Line);
// The address a bounce's body line names (the word around its first at sign), or empty.
std::string BounceLineAddress(const std::string& Line);
// The address of an "x-Failed-Recipients" line: the text after its first blank, lower-cased
// and trimmed.
std::string FailedRecipient(const std::string& Line);
// Whether sender and subject make a message a bounce (both must be known).
bool IsBounceMessage(const std::string& Sender, const std::string& Subject);
// Why a header line shows that no person waits for an answer to its message (a list, an
// automatic reply, bulk mail, a bounce), or empty when it does not. Line is a whole header,
// its continuation lines joined.
std::string NoAnswerReason(const std::string& Line);
// The category of a sender that nothing else classified.
char NewSenderCategoryOf(int MsgHandling, int ResponseChoice);
// The address of a challenge-list entry ("<" address ">" subject), trimmed.
std::string ChallengeEntryAddress(const std::string& Entry);
// The comment of a stamp header line: the text between its first "(" and the next ")".
std::string StampComment(const std::string& Line);

// The marking of one RETR reply block. The state lives across the blocks of one reply.
struct rRetrMarkState {
    bool Questionable = false;
    std::string Comment;
    // The stamp header may be folded: its comment is read from all its lines.
    bool InStamp = false;
    std::string StampLine;
};
// Marks the block's Subject line for a message of Category whose display number is
// DisplayNo. BodyReached is set when the block holds the empty line that ends the headers.
std::string MarkRetrBlock(const std::string& Block, rRetrMarkState& State, int DisplayNo,
                          char Category, bool AddHeader, bool& BodyReached);
// How many octets MarkRetrBlock adds to a message whose first Subject line is SubjectLine
// (0 when it has none), given whether a stamp line with Comment stands before it.
int MarkGrowth(const std::string& SubjectLine, bool StampBefore, const std::string& Comment,
               int DisplayNo, char Category, bool AddHeader);
// The Subject line with its mark (the line without its line end).
std::string MarkSubjectLine(const std::string& Line, const rRetrMarkState& State, char Category,
                            bool AddHeader);
