/*
 * Rewrites the POP3 transaction dialogue so that the e-mail program's message numbers and the
 * provider's stay apart. RequestFilter turns the number in a numbered command into the provider's
 * number through TMessageList and stores in the session whether a number came and which provider
 * number it became. ReplyFilter reads that state, with CmdIndex, to rewrite the reply: STAT
 * counts, LIST and UIDL listings, RETR bodies and the record of deletions. For each command,
 * RequestFilter must therefore run before ReplyFilter handles its reply.
 */
#include "mail/uPopFilters.h"

#include <cctype>
#include <mutex>

#include "common/uVxUtil.h"
#include "mail/uPopData3.h"

namespace {

bool StartsWithDigit(const std::string& S) {
    // The cast to unsigned char keeps isdigit defined for bytes above 127.
    return !S.empty() && std::isdigit(static_cast<unsigned char>(S[0]));
}

bool IsLineBreak(char C) {
    return C == '\r' || C == '\n';
}

// Cuts the trailing CR and LF characters off Text and gives them back.
std::string CutLineEnd(std::string& Text) {
    // Only the trailing run of breaks is cut: "+OK\r\n" leaves "+OK" and returns "\r\n".
    size_t E = Text.size();
    while (E > 0 && IsLineBreak(Text[E - 1]))
        --E;
    std::string End = Text.substr(E);
    Text.resize(E);
    return End;
}

// One listing line (without "+OK "): "m rest" becomes "d rest"; false when the message is
// not one the e-mail program sees.
bool RenumberListLine(const std::string& Line, const TMessageList& List, int FilterMode,
                      const rListingView* View, std::string& Out) {
    // A line without a leading digit or without a blank has no message number, so it passes
    // unchanged.
    if (!StartsWithDigit(Line) || Line.find(' ') == std::string::npos) {
        Out = Line;
        return true;
    }
    std::string Rest = Line, Word;
    SplitFirst(Rest, ' ', Word);
    const int M = PopStrToInt(Word);
    const int D = List.ServerToDisplay(FilterMode, M);
    // A display number of 0 or less means the message is not among those of the filter mode, so
    // the line is dropped.
    if (D <= 0) return false;
    // Growth is indexed by provider number - 1. For example, with M = 5, a size of "1200" and
    // Growth[4] = 300, the line "5 1200" becomes "d 1500".
    if (View && M >= 1 && static_cast<size_t>(M) <= View->Growth.size() &&
        View->Growth[M - 1] != 0 && StartsWithDigit(Rest)) {
        // A LIST line: the size grows by what the marks will add to the message.
        std::string Size;
        SplitFirst(Rest, ' ', Size);
        // PopStrToInt throws EConvertError for a size that is not an integer; nothing here catches
        // it.
        const long long Octets = static_cast<long long>(PopStrToInt(Size)) + View->Growth[M - 1];
        Rest = std::to_string(Octets) + (Rest.empty() ? std::string() : " " + Rest);
    }
    Out = std::to_string(D) + " " + Rest;
    return true;
}

// Adds Grown to the octets of a status line "+OK n octets ..." (Word is its first word).
std::string GrowOctets(const std::string& Reply, long long Grown) {
    // With no growth the reply is not parsed at all.
    if (Grown == 0) return Reply;
    std::string Rest = Reply, Word, Count, Octets;
    SplitFirst(Rest, ' ', Word);
    SplitFirst(Rest, ' ', Count);
    SplitFirst(Rest, ' ', Octets);
    if (!StartsWithDigit(Octets)) return Reply;
    long long Value = 0;
    for (char C : Octets) {
        if (!std::isdigit(static_cast<unsigned char>(C))) return Reply;
        Value = Value * 10 + (C - '0');
        // The cap keeps Value + Grown from overflowing. For example, "+OK 3 1200" with Grown 300
        // gives "+OK 3 1500"; any non-digit in the octets returns the reply unchanged.
        if (Value > 1000000000000000LL) return Reply;
    }
    return Word + " " + Count + " " + std::to_string(Value + Grown) +
           (Rest.empty() ? std::string() : " " + Rest);
}

} // namespace

int PopStrToInt(const std::string& Text) {
    size_t I = 0;
    if (I < Text.size() && (Text[I] == '-' || Text[I] == '+')) ++I;
    // An empty text or a lone sign throws, which also keeps Text[0] below valid.
    if (I == Text.size()) throw EConvertError("'" + Text + "' is not a valid integer value");
    long long V = 0;
    for (; I < Text.size(); ++I) {
        // Checking the cap before multiplying keeps V from overflowing on long digit runs; the
        // range check at the end then limits it to int. So "-2147483648" passes and "2147483648"
        // throws.
        if (!std::isdigit(static_cast<unsigned char>(Text[I])) || V > 100000000000LL)
            throw EConvertError("'" + Text + "' is not a valid integer value");
        V = V * 10 + (Text[I] - '0');
    }
    if (Text[0] == '-') V = -V;
    if (V > 2147483647LL || V < -2147483648LL)
        throw EConvertError("'" + Text + "' is not a valid integer value");
    return static_cast<int>(V);
}

std::string RenumberCommand(const std::string& Command, const TMessageList& List, int FilterMode,
                            int& ServerNo, bool& HadNumber) {
    ServerNo = 0;
    HadNumber = false;
    std::string Rest = Command, Word;
    SplitFirst(Rest, ' ', Word);
    // A command without an argument, or with one not starting with a digit ("LIST", "RETR -1"),
    // goes unchanged with HadNumber false.
    if (!StartsWithDigit(Rest)) return Command;
    std::string NumberText;
    SplitFirst(Rest, ' ', NumberText);
    // PopStrToInt throws before ServerNo and HadNumber are set, so they stay 0 and false. For
    // example, "RETR 2" becomes "RETR 7" when display 2 is provider message 7.
    const int M = List.DisplayToServer(FilterMode, PopStrToInt(NumberText));
    ServerNo = M;
    HadNumber = true;
    std::string Out = Word + " " + std::to_string(M);
    if (!Rest.empty()) Out += " " + Rest;
    return Out;
}

std::string StatFilter(const std::string& Reply, const TMessageList& List, int FilterMode,
                       int PreviewState, long long Grown) {
    // While a preview runs, the mailbox is reported as empty whatever the provider said.
    if (PreviewState != 0) return "+OK 0 0";
    const std::string Word = Reply.substr(0, Reply.find(' '));
    // A reply not starting with '+' passes unchanged.
    if (Word.empty() || Word[0] != '+') return Reply;
    if (FilterMode == 1)
        return Word + " " + std::to_string(List.ShownCount) + " " +
               std::to_string(List.ShownSize + Grown);
    // Modes other than 1 and 2 keep the provider's count and only grow its octets.
    if (FilterMode == 2)
        return Word + " " + std::to_string(List.HiddenCount) + " " +
               std::to_string(List.HiddenSize + Grown);
    return GrowOctets(Reply, Grown);
}

std::string ListingFilter(const std::string& Block, const TMessageList& List, int FilterMode,
                          bool SingleMessage, const rListingView* View) {
    TStringVector Lines;
    TextToLines(Block, Lines);
    std::string R;
    for (size_t I = 0; I < Lines.size(); ++I) {
        std::string Line = Lines[I];
        // The final line gets no CR LF here; the caller puts the original line end back.
        const bool Last = I + 1 == Lines.size();
        if (Line.empty()) continue;
        if (Line[0] == '-') {
            R += Line + "\r\n";
            continue;
        }
        if (Line == ".") {
            R += Line;
            break;
        }
        std::string Prefix;
        if (Line.compare(0, 3, "+OK") == 0 && (Line.size() == 3 || Line[3] == ' ')) {
            // A bare "+OK", or any status line of a whole listing, is not renumbered. The status
            // line of a single-message reply carries a message number, so it is renumbered below
            // behind a "+OK " prefix.
            if (Line.size() <= 4 || !SingleMessage) {
                // The status line of a whole listing: a count in it is the provider's, so it
                // gives the count of the messages that follow here instead.
                if (Line.size() > 4 && View && View->Count >= 0) {
                    R += "+OK " + std::to_string(View->Count) + " messages";
                    if (View->Sizes) R += " (" + std::to_string(View->Octets) + " octets)";
                    R += "\r\n";
                } else {
                    R += Line + "\r\n";
                }
                continue;
            }
            Prefix = "+OK ";
            Line = Line.substr(4);
        }
        std::string Out;
        // Hidden messages vanish from the listing; if nothing is left, the result is empty.
        if (!RenumberListLine(Line, List, FilterMode, View, Out)) continue;
        R += Prefix + Out;
        if (!Last) R += "\r\n";
    }
    CutLineEnd(R);
    return R;
}

std::string RequestFilter(TPopData& Session, const std::string& Block) {
    // Outside the transaction state the block passes with its own line end.
    if (Session.State != ssTransaction) return Block;
    std::string Text = Block;
    CutLineEnd(Text);
    switch (Session.CmdIndex) {
    case 1:
    case 2:
    case 3:
    case 4:
    // These are the commands whose argument is a message number.
    case 7: {
        int M = 0;
        bool HadNumber = false;
        try {
            Text =
                RenumberCommand(Text, Session.Messages, Session.Host().FilterMode(), M, HadNumber);
        } catch (const EConvertError&) {
            // A number we cannot read ("RETR 1x") maps to no message of ours, and a provider
            // reading it its own way might hand out a held one. Message 0 exists nowhere: the
            // provider refuses it, so the e-mail program still gets its one reply.
            std::string Word;
            SplitFirst(Text, ' ', Word);
            Text = Word + " 0";
            HadNumber = true;
        }
        // A reply is treated as a single-message listing only when this flag is set. RequestMsgNo
        // keeps its old value when the command had no number.
        Session.RequestHadNumber = HadNumber;
        if (HadNumber) Session.RequestMsgNo = M;
        break;
    }
    default:
        break;
    }
    return Text + "\r\n";
}

void ReplyFilter(TPopData& Session, std::string& Block, bool& Forward) {
    // Replies to command 5 and replies during closing pass untouched.
    if (Session.State != ssTransaction || Session.CmdIndex == 5) return;
    if (Session.Closing) return;
    std::string Body = Block;
    const std::string End = CutLineEnd(Body);
    // The lock covers the rest of the method, including the calls on the host.
    std::lock_guard<std::recursive_mutex> Guard(PopLocalRunLock());
    TPopHost& H = Session.Host();
    switch (Session.CmdIndex) {
    case 0: {
        const bool Passes = !(Body.empty() || Body[0] != '+');
        const long long Grown = Session.ListingView(false).Grown;
        Body = StatFilter(Body, Session.Messages, H.FilterMode(), H.PreviewState().load(), Grown);
        // The mail-waiting display changes only on a successful reply and outside a preview.
        if (Passes && H.PreviewState().load() == 0) {
            if (Session.Messages.ShownCount > 0)
                H.ShowMailWaiting();
            else
                H.ShowNormal();
        }
        break;
    }
    case 1:
    case 2: {
        rListingView View;
        // Without records there is no view, so the listing's counts and sizes are only renumbered.
        if (!Session.Messages.Records.empty()) View = Session.ListingView(Session.CmdIndex == 1);
        Body = ListingFilter(Body, Session.Messages, H.FilterMode(), Session.RequestHadNumber,
                             Session.Messages.Records.empty() ? nullptr : &View);
        // Nothing is left to send: Forward is cleared and the block emptied, so the caller drops
        // it.
        if (Body.empty()) {
            Forward = false;
            Block.clear();
            return;
        }
        break;
    }
    case 3:
        Body = Session.MarkRetrReply(Body);
        break;
    case 4:
        // The message leaves the listings the provider gives from now on.
        if (Body.compare(0, 3, "+OK") == 0 && Session.RequestMsgNo > 0)
            Session.ClientDeleted.insert(Session.RequestMsgNo);
        break;
    case 6:
        Session.ResetSeen = true;
        // Deletions recorded earlier in the session are forgotten.
        Session.ClientDeleted.clear();
        break;
    default:
        break;
    }
    // The line end cut at the start is restored.
    Block = Body + End;
}
