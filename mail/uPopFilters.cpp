#include "mail/uPopFilters.h"

#include <cctype>
#include <mutex>

#include "common/uVxUtil.h"
#include "mail/uPopData3.h"

namespace {

bool StartsWithDigit(const std::string& S) {
    return !S.empty() && std::isdigit(static_cast<unsigned char>(S[0]));
}

bool IsLineBreak(char C) {
    return C == '\r' || C == '\n';
}

// Cuts the trailing CR and LF characters off Text and gives them back.
std::string CutLineEnd(std::string& Text) {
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
                      std::string& Out) {
    if (!StartsWithDigit(Line) || Line.find(' ') == std::string::npos) {
        Out = Line;
        return true;
    }
    std::string Rest = Line, Word;
    SplitFirst(Rest, ' ', Word);
    const int D = List.ServerToDisplay(FilterMode, PopStrToInt(Word));
    if (D <= 0) return false;
    Out = std::to_string(D) + " " + Rest;
    return true;
}

} // namespace

int PopStrToInt(const std::string& Text) {
    size_t I = 0;
    if (I < Text.size() && (Text[I] == '-' || Text[I] == '+')) ++I;
    if (I == Text.size()) throw EConvertError("'" + Text + "' is not a valid integer value");
    long long V = 0;
    for (; I < Text.size(); ++I) {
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
    if (!StartsWithDigit(Rest)) return Command;
    std::string NumberText;
    SplitFirst(Rest, ' ', NumberText);
    const int M = List.DisplayToServer(FilterMode, PopStrToInt(NumberText));
    ServerNo = M;
    HadNumber = true;
    std::string Out = Word + " " + std::to_string(M);
    if (!Rest.empty()) Out += " " + Rest;
    return Out;
}

std::string StatFilter(const std::string& Reply, const TMessageList& List, int FilterMode,
                       int PreviewState) {
    if (PreviewState != 0) return "+OK 0 0";
    const std::string Word = Reply.substr(0, Reply.find(' '));
    if (Word.empty() || Word[0] != '+') return Reply;
    if (FilterMode == 1)
        return Word + " " + std::to_string(List.ShownCount) + " " + std::to_string(List.ShownSize);
    if (FilterMode == 2)
        return Word + " " + std::to_string(List.HiddenCount) + " " +
               std::to_string(List.HiddenSize);
    return Reply;
}

std::string ListingFilter(const std::string& Block, const TMessageList& List, int FilterMode,
                          bool SingleMessage) {
    TStringVector Lines;
    TextToLines(Block, Lines);
    std::string R;
    for (size_t I = 0; I < Lines.size(); ++I) {
        std::string Line = Lines[I];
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
            if (Line.size() <= 4 || !SingleMessage) {
                // The status line of a whole listing: its count (if any) is the provider's
                // and says nothing about single messages, so it passes as it came.
                R += Line + "\r\n";
                continue;
            }
            Prefix = "+OK ";
            Line = Line.substr(4);
        }
        std::string Out;
        if (!RenumberListLine(Line, List, FilterMode, Out)) continue;
        R += Prefix + Out;
        if (!Last) R += "\r\n";
    }
    CutLineEnd(R);
    return R;
}

std::string RequestFilter(TPopData& Session, const std::string& Block) {
    if (Session.State != ssTransaction) return Block;
    std::string Text = Block;
    CutLineEnd(Text);
    switch (Session.CmdIndex) {
    case 1:
    case 2:
    case 3:
    case 4:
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
    if (Session.State != ssTransaction || Session.CmdIndex == 5) return;
    if (Session.Closing) return;
    std::string Body = Block;
    const std::string End = CutLineEnd(Body);
    std::lock_guard<std::recursive_mutex> Guard(PopLocalRunLock());
    TPopHost& H = Session.Host();
    switch (Session.CmdIndex) {
    case 0: {
        const bool Passes = !(Body.empty() || Body[0] != '+');
        Body = StatFilter(Body, Session.Messages, H.FilterMode(), H.PreviewState().load());
        if (Passes && H.PreviewState().load() == 0) {
            if (Session.Messages.ShownCount > 0)
                H.ShowMailWaiting();
            else
                H.ShowNormal();
        }
        break;
    }
    case 1:
    case 2:
        Body = ListingFilter(Body, Session.Messages, H.FilterMode(), Session.RequestHadNumber);
        if (Body.empty()) {
            Forward = false;
            Block.clear();
            return;
        }
        break;
    case 3:
        Body = Session.MarkRetrReply(Body);
        break;
    case 6:
        Session.ResetSeen = true;
        break;
    default:
        break;
    }
    Block = Body + End;
}
