// The IMAP wire as the account agent speaks it (RFC 9051, with what RFC 3501 servers send):
// a parser that turns the provider's bytes into whole responses, however TCP cuts them, and
// a command queue that turns commands into bytes and matches the tagged replies to them.
//
// Neither side touches a socket: the parser is fed bytes and yields responses, the queue
// yields bytes to write and is given the parsed responses. So both are pure functions of the
// bytes, which is what lets the tests and the fuzzer cut a stream anywhere and compare.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// One value of a response: an atom (FETCH item names such as "BODY[HEADER]<0>" are atoms
// with their section), a number (an atom of digits that fits 64 bits; Text keeps the
// digits), a string (quoted or literal, its contents), NIL, or a parenthesised list.
struct rImapValue {
    enum EKind { vkAtom, vkNumber, vkString, vkNil, vkList };
    EKind Kind = vkNil;
    std::string Text;
    uint64_t Number = 0;
    bool Literal = false; // a string that came as a literal ({n} or ~{n})
    std::vector<rImapValue> Items;

    static rImapValue Make(EKind Kind) {
        rImapValue V;
        V.Kind = Kind;
        return V;
    }
    bool IsAtom(std::string_view Name) const; // an atom of this name, in any case
    // The text of an atom, number or string; empty for NIL and lists.
    const std::string& AsText() const { return Text; }
    bool operator==(const rImapValue&) const = default;
};

// One whole response of the server.
struct rImapResponse {
    enum EKind { rkTagged, rkUntagged, rkContinuation };
    enum EStatus { isNone, isOk, isNo, isBad, isBye, isPreauth };
    EKind Kind = rkUntagged;
    std::string Tag;         // tagged responses
    EStatus Status = isNone; // tagged responses and untagged OK/NO/BAD/BYE/PREAUTH
    // The response code of a status response, upper-cased ("UIDVALIDITY", "COPYUID",
    // "THROTTLED"), its arguments as values where they read as values, and as sent.
    std::string Code;
    std::vector<rImapValue> CodeArgs;
    std::string CodeText;
    // The text after the code of a status response; the text (base64 for a SASL challenge)
    // of a continuation request.
    std::string Text;
    // Untagged data: the keyword upper-cased ("EXISTS", "FETCH", "CAPABILITY", "LIST",
    // "VANISHED"), the message number before it when there is one, and what follows it.
    std::string Name;
    bool HasNumber = false;
    uint64_t Number = 0;
    std::vector<rImapValue> Data;

    // The response code's first argument as a number (UIDVALIDITY, UIDNEXT, APPENDUID...).
    std::optional<uint64_t> CodeNumber(size_t Index = 0) const;
    bool operator==(const rImapResponse&) const = default;
};

// Where the parser draws its lines. A response's text (without its literals) longer than
// MaxLine, one literal larger than MaxLiteral, a response larger than MaxResponse in all, or
// lists nested deeper than MaxDepth end the parse with an error.
struct rImapLimits {
    size_t MaxLine = 1 << 20;
    size_t MaxLiteral = 64u << 20;
    size_t MaxResponse = 128u << 20;
    size_t MaxDepth = 32;
};

// Reads the server's side of the connection. Feed it the bytes as they come, in pieces of any
// size; take the whole responses with Next. After an error nothing more is read: the
// connection cannot be trusted to be in step any more, and the caller drops it.
class TImapParser {
public:
    explicit TImapParser(rImapLimits Limits = {});
    void Feed(std::string_view Bytes);
    bool Next(rImapResponse& Out);
    bool Failed() const { return !FError.empty(); }
    const std::string& Error() const { return FError; }

private:
    void Pump();
    bool LineDone(std::string_view Line);
    bool StartResponse(std::string_view Line);
    bool ParseValues(std::string_view Line, size_t Pos);
    void Complete();
    void Fail(const std::string& Why);

    rImapLimits FLimits;
    std::string FBuffer; // bytes not yet read; FRead is where reading goes on
    size_t FRead = 0;
    size_t FScanned = 0; // how far past FRead a line end has been looked for already
    std::deque<rImapResponse> FReady;
    std::string FError;
    // The response being read: it continues past a literal on the next line.
    bool FInResponse = false;
    rImapResponse FCurrent;
    std::vector<rImapValue*> FOpen; // the lists still open, outermost first
    size_t FLineBytes = 0;          // of the response's text so far
    size_t FResponseBytes = 0;      // of the response so far, literals too
    rImapValue* FLiteral = nullptr; // the string a literal is being read into
    uint64_t FLiteralLeft = 0;
};

// An e-mail address of an ENVELOPE: NIL parts are empty.
struct rImapAddress {
    std::string Name, Route, Mailbox, Host;
    bool operator==(const rImapAddress&) const = default;
};
struct rImapEnvelope {
    std::string Date, Subject, InReplyTo, MessageId;
    std::vector<rImapAddress> From, Sender, ReplyTo, To, Cc, Bcc;
    bool operator==(const rImapEnvelope&) const = default;
};

// What the agent reads of one FETCH response; the items the server did not send stay empty.
struct rImapFetch {
    uint64_t Sequence = 0;
    std::optional<uint64_t> Uid, Size, GmailMessageId, ModSeq;
    std::optional<std::vector<std::string>> Flags;
    std::optional<std::string> InternalDate; // as sent: "17-Jul-1996 02:44:25 -0700"
    std::optional<std::string> Header;       // BODY[HEADER] (or RFC822.HEADER)
    std::optional<rImapEnvelope> Envelope;
    const rImapValue* EnvelopeTree = nullptr; // into the response it was read from
};
// A FETCH response read into its items; nothing when the response is not a well-formed FETCH.
std::optional<rImapFetch> ReadFetch(const rImapResponse& Response);
// The value of one FETCH item ("BODY[HEADER.FIELDS (FROM)]" is matched as written, in any
// case), or nullptr.
const rImapValue* FetchItem(const rImapResponse& Response, std::string_view Name);
// An INTERNALDATE as seconds since 1970 (UTC); nothing when it does not read as one.
std::optional<int64_t> ImapDateTime(std::string_view Text);

// One command as the agent writes it, without its tag. Arguments are either as they are
// (atoms, sequence sets, parenthesised item lists) or strings, which the queue writes as an
// atom, a quoted string or a literal as their bytes need.
class TImapCommand {
public:
    explicit TImapCommand(std::string Verb) : FVerb(std::move(Verb)) {}
    TImapCommand& Raw(std::string Text);    // as written, after a space
    TImapCommand& String(std::string Text); // an astring: quoted or a literal as needed
    // Sent only when no other command is outstanding, and nothing goes after it until it is
    // complete: STARTTLS (the bytes behind it would belong to the TLS layer), LOGOUT.
    TImapCommand& Alone() {
        FAlone = true;
        return *this;
    }
    const std::string& Verb() const { return FVerb; }
    bool IsAlone() const { return FAlone; }

private:
    friend class TImapQueue;
    struct rArg {
        bool Quote;
        std::string Text;
    };
    std::string FVerb;
    std::vector<rArg> FArgs;
    bool FAlone = false;
};

// How a string argument goes on the wire.
enum class EImapQuoting { Atom, Quoted, Literal };
EImapQuoting ImapQuoting(std::string_view Text);
// The string as a quoted string; only for text that ImapQuoting allows to be quoted.
std::string ImapQuoted(std::string_view Text);

// The answer to one SASL challenge (decoded); nothing cancels the exchange ("*").
using TImapSaslStep = std::function<std::optional<std::string>(const std::string& Challenge)>;

// A command the server has completed, with the untagged responses that came while it was
// outstanding (responses that came while several were outstanding are given to each).
struct rImapCompletion {
    std::string Tag;
    std::string Verb;
    rImapResponse Status; // the tagged reply
    std::vector<std::shared_ptr<const rImapResponse>> Untagged;
    bool Ok() const { return Status.Status == rImapResponse::isOk; }
};

// The client side of the connection: commands in, bytes out; responses in, completions out.
// Commands are pipelined: each is written as soon as the line is free, so several may be
// outstanding. The line is held by a command waiting for a continuation request: one with a
// synchronising literal until the server said "+", AUTHENTICATE until it completes, IDLE
// until DONE is written; commands behind it wait their turn.
class TImapQueue {
public:
    // What the server listed: LITERAL+ (or LITERAL-, for literals up to 4096 octets) lets
    // literals go without waiting, SASL-IR puts the first SASL answer on the command line.
    void SetLiteralPlus(bool On) { FLiteralPlus = On; }
    void SetLiteralMinus(bool On) { FLiteralMinus = On; }
    void SetSaslIr(bool On) { FSaslIr = On; }
    // Reads LITERAL+, LITERAL- and SASL-IR from a CAPABILITY response or response code.
    void TakeCapabilities(const rImapResponse& Response);

    // Each returns the command's tag.
    std::string Send(const TImapCommand& Command);
    // AUTHENTICATE Mechanism: the first answer (Initial) goes with the command when the
    // server takes SASL-IR, else in reply to the first continuation request; Step answers
    // every further challenge.
    std::string Authenticate(const std::string& Mechanism, std::optional<std::string> Initial,
                             TImapSaslStep Step);
    // IDLE; Done ends it (at once when the server has said "+", else as soon as it does).
    std::string Idle();
    void Done();
    bool Idling() const; // the server has accepted IDLE and DONE has not been written

    // The bytes to write to the server, taken once.
    std::string TakeOutput();
    // A parsed response of the server. False when it does not fit the dialogue (a tagged
    // reply to no outstanding command, a continuation request nobody waits for): a
    // protocol error, after which the queue stops (Error says why).
    bool Take(rImapResponse Response);
    bool Failed() const { return !FError.empty(); }
    const std::string& Error() const { return FError; }

    // Completed commands, in the order the server completed them.
    bool NextCompletion(rImapCompletion& Out);
    // Every untagged response, in the order it came (EXISTS during IDLE is read here).
    bool NextUntagged(std::shared_ptr<const rImapResponse>& Out);
    size_t Outstanding() const { return FSent.size(); }

private:
    struct rPending {
        std::string Tag, Verb;
        std::vector<std::string> Parts; // each but the last ends in a synchronising literal
        size_t NextPart = 0;
        bool Alone = false, Idle = false, Auth = false;
        std::optional<std::string> Initial; // SASL answer for the first "+" (no SASL-IR)
        TImapSaslStep Step;
        uint64_t FirstUntagged = 0;
        bool DoneWanted = false, DoneSent = false, IdleAccepted = false;
    };
    std::string NewTag();
    std::vector<std::string> Render(const TImapCommand& Command, const std::string& Tag) const;
    void Enqueue(rPending Command);
    void Flush();
    bool HoldsLine(const rPending& Command) const;
    bool Fail(const std::string& Why);
    void TrimUntagged();

    bool FLiteralPlus = false, FLiteralMinus = false, FSaslIr = false;
    uint64_t FTagCounter = 0;
    std::string FOutput;
    std::deque<rPending> FWaiting;          // not yet written
    std::deque<rPending> FSent;             // written (maybe in part), not completed
    std::deque<rImapCompletion> FCompleted; // for NextCompletion
    std::deque<std::shared_ptr<const rImapResponse>> FUntaggedOut; // for NextUntagged
    // The untagged responses outstanding commands may still claim; FUntaggedBase counts
    // those dropped from the front.
    std::deque<std::shared_ptr<const rImapResponse>> FRecent;
    uint64_t FUntaggedBase = 0;
    std::string FError;
};
