/*
 * Implements the classification rules as plain string functions: addresses from From, bounce and
 * failed-recipient lines, bounce detection by subject or sender, the reasons a header shows no
 * person waits for an answer, the category of a new sender, and the marking of retrieved messages.
 * MarkRetrBlock walks one RETR reply block line by line and carries rRetrMarkState between blocks,
 * so a stamp header seen earlier decides the mark of a later Subject line. MarkGrowth runs
 * MarkSubjectLine alone to tell in advance how many octets the marking adds. The base host's stamp
 * validation always raises, it offers no validation window and sends no challenges.
 */
#include "mail/uClassify.h"

#include "common/uErrors.h"
#include "common/uVxUtil.h"
#include "protocol/uServiceRequests.h"
#include "stores/uSentlist.h"

// With no service behind the base host, every validation ends in the same error a caller gets when
// the service never answers.
std::string TClassifyHost::ValidateStamp(TAccount*, const std::string&) {
    throw Exception("Corvessa Server Not responding to Validation Request");
}

// No window: each validation goes through ValidateStamp, one after the other.
std::unique_ptr<TValidationWindow> TClassifyHost::ValidationWindow(TAccount*) {
    return nullptr;
}

void TClassifyHost::SendChallenges(TAccount&, const TSaveStringList&, const std::string&, int,
                                   const std::string&, bool) {}

namespace {

// S begins with Prefix, letter case ignored. A text shorter than the prefix does not begin
// with it: a subject "Mail" is no delivery failure, a line "S" no Subject header.
bool Begins(const std::string& S, const std::string& Prefix) {
    return S.size() >= Prefix.size() && ComparePrefix(Prefix, S) == 0;
}

std::string FirstWord(const std::string& S) {
    // With no blank the whole text is the word.
    return S.substr(0, S.find(' '));
}

} // namespace

// After the header name is split off, the text between the first "<" and the next ">" is preferred
// (to the end when ">" is missing); then the first word is taken and any stray angle brackets
// removed.
std::string FromAddress(const std::string& Line) {
    std::string Rest = Line, Head;
    SplitFirst(Rest, ':', Head);
    Rest = TrimText(Rest);
    const size_t Open = Rest.find('<');
    if (Open != std::string::npos) {
        const size_t Close = Rest.find('>', Open + 1);
        Rest = Rest.substr(Open + 1,
                           Close == std::string::npos ? std::string::npos : Close - Open - 1);
    }
    Rest = RemoveChars(TrimText(FirstWord(TrimText(Rest))), "<>");
    // A value with no at sign, such as "<>", gives an empty address.
    return Rest.find('@') == std::string::npos ? std::string() : Rest;
}

std::string BounceLineAddress(const std::string& Line) {
    const size_t At = Line.find('@');
    if (At == std::string::npos) return std::string();
    // Walks back from the first at sign to the nearest blank or the line's start; at most 60
    // characters from there are read, so a longer address is cut.
    size_t Start = At;
    while (Start > 0 && Line[Start] != ' ')
        --Start;
    std::string A = FirstWord(TrimText(Line.substr(Start, 60)));
    A = A.substr(0, A.find('>'));
    const size_t Open = A.find('<');
    if (Open != std::string::npos) A = A.substr(Open + 1);
    return TrimText(A);
}

std::string FailedRecipient(const std::string& Line) {
    const size_t Blank = Line.find(' ');
    return Blank == std::string::npos ? std::string() : LowerAZ(TrimText(Line.substr(Blank + 1)));
}

bool IsBounceMessage(const std::string& Sender, const std::string& Subject) {
    // "NOADDRESS" counts as an unknown sender.
    if (Sender.empty() || Sender == "NOADDRESS" || Subject.empty()) return false;
    // Subject and sender prefixes ignore letter case; the test recruitment subject must match
    // whole, and a "mailbounce" sender counts only together with a "failure notice" subject.
    return Begins(Subject, "Mail Delivery Failed") || Begins(Subject, "Mail Delivery Failure") ||
           Begins(Subject, "Message Delivery Failure") ||
           SameTextAZ(Subject, "[Corvessa] Test Recruitment") ||
           Begins(Subject, "Delivery Status Notification") ||
           Begins(Subject, "Returned Mail: See transcript for details") ||
           Begins(Sender, "Postmaster") || Begins(Sender, "Mailer-Daemon") ||
           (Begins(Sender, "mailbounce") && Begins(Subject, "failure notice"));
}

namespace {

// A piece of a header shown to the user: printable, and short whatever the sender wrote.
std::string Shown(const std::string& S) {
    std::string R;
    // Cut to 40 characters; blanks, control bytes and bytes outside printable ASCII each become
    // "?".
    for (char C : S.substr(0, 40))
        R += C > ' ' && C < '\x7F' ? C : '?';
    return R;
}

} // namespace

std::string NoAnswerReason(const std::string& Line) {
    const size_t Colon = Line.find(':');
    if (Colon == std::string::npos) return std::string();
    const std::string Name = TrimText(Line.substr(0, Colon));
    const std::string Value = TrimText(Line.substr(Colon + 1));
    // The keyword of a structured value, before any parameters or comment.
    const std::string Word = LowerAZ(TrimText(Value.substr(0, Value.find_first_of(";( \t"))));
    if (SameTextAZ(Name, "Auto-Submitted")) {
        // Only "no" says a person wrote it (RFC 3834); an unreadable value is no person's.
        if (Word == "no") return std::string();
        // "Auto-Submitted: auto-replied" gives the reason with "auto-replied"; an empty value
        // shows "?".
        return "automatic mail: Auto-Submitted " + (Word.empty() ? "?" : Shown(Word));
    }
    // The length test keeps a bare "List-" name from counting; any longer name such as "List-Id"
    // does.
    if (Name.size() > 5 && Begins(Name, "List-")) return "list mail: " + Shown(Name);
    if (SameTextAZ(Name, "Precedence")) {
        if (Word == "bulk" || Word == "junk" || Word == "list")
            return "bulk mail: Precedence " + Word;
        // Other Precedence values give no reason and end the check.
        return std::string();
    }
    if (SameTextAZ(Name, "X-Auto-Response-Suppress"))
        return "automatic mail: X-Auto-Response-Suppress";
    if (SameTextAZ(Name, "Return-Path")) {
        std::string Path = RemoveChars(Value, " \t");
        // A bounce travels with the null sender, or in older systems as MAILER-DAEMON.
        if (Path == "<>" || Path.empty()) return "bounce: empty Return-Path";
        Path = LowerAZ(RemoveChars(Path, "<>"));
        // "<MAILER-DAEMON@host>" becomes "mailer-daemon@host" and matches by its prefix.
        if (Path == "mailer-daemon" || Path.rfind("mailer-daemon@", 0) == 0)
            return "bounce: Return-Path MAILER-DAEMON";
    }
    return std::string();
}

char NewSenderCategoryOf(int MsgHandling, int ResponseChoice) {
    // Handling 3 or 4 always gives 'B'; otherwise ResponseChoice 1 gives 'a', 2 gives 'A' and any
    // other value 'B'.
    if (MsgHandling == 3 || MsgHandling == 4) return 'B';
    if (ResponseChoice == 1) return 'a';
    if (ResponseChoice == 2) return 'A';
    return 'B';
}

std::string ChallengeEntryAddress(const std::string& Entry) {
    const size_t Open = Entry.find('<');
    // An entry without "<" has no address; without ">" the rest of the entry is taken.
    if (Open == std::string::npos) return std::string();
    const size_t Close = Entry.find('>', Open + 1);
    return TrimText(
        Entry.substr(Open + 1, Close == std::string::npos ? std::string::npos : Close - Open - 1));
}

std::string StampComment(const std::string& Line) {
    const size_t Open = Line.find('(');
    if (Open == std::string::npos) return std::string();
    const size_t Close = Line.find(')', Open + 1);
    // Without a closing ")" the comment runs to the end of the line; "x (Good Sender) y" gives
    // "Good Sender".
    return Line.substr(Open + 1, Close == std::string::npos ? std::string::npos : Close - Open - 1);
}

std::string MarkSubjectLine(const std::string& Line, const rRetrMarkState& State, char Category,
                            bool AddHeader) {
    std::string Mark;
    // The stamp's comment replaces the category letter only for 'G'; a questionable message always
    // shows "[Q]".
    if (State.Questionable)
        Mark = AddHeader ? " [Q]" : " [Q] ";
    else if (!State.Comment.empty() && Category == 'G')
        Mark = " [" + State.Comment + "] ";
    else
        Mark = std::string(" [") + Category + "] ";
    // With AddHeader the Subject line stays as it is and the mark goes into a header line placed
    // before it.
    if (AddHeader) return "x-QRVMarker:" + Mark + "\r\n" + Line;
    std::string S = Line;
    // The first occurrence of each earlier mark, and of the comment in brackets, is removed, so
    // marking a subject again does not pile up marks.
    for (const char* Old : {"[G]", "[B]", "[Q]", "[C]", "[W]", "[I]", "[F]"})
        S = RemoveFirst(Old, S);
    if (!State.Comment.empty()) S = RemoveFirst("[" + State.Comment + "]", S);
    std::string Head;
    SplitFirst(S, ' ', Head);
    // The mark goes in after the first word, the header name: "Subject: Hi" with 'B' becomes
    // "Subject: [B] Hi".
    return Head + Mark + S;
}

int MarkGrowth(const std::string& SubjectLine, bool StampBefore, const std::string& Comment,
               int DisplayNo, char Category, bool AddHeader) {
    // No Subject line or no category means the message is passed unmarked.
    if (SubjectLine.empty() || Category == '\0') return 0;
    rRetrMarkState State;
    // Mirrors MarkRetrBlock: a stamp seen before the Subject line makes display number 0
    // questionable and supplies its comment.
    State.Questionable = StampBefore && DisplayNo == 0;
    if (StampBefore) State.Comment = Comment;
    const std::string Marked = MarkSubjectLine(SubjectLine, State, Category, AddHeader);
    return static_cast<int>(Marked.size()) - static_cast<int>(SubjectLine.size());
}

std::string MarkRetrBlock(const std::string& Block, rRetrMarkState& State, int DisplayNo,
                          char Category, bool AddHeader, bool& BodyReached) {
    BodyReached = false;
    // Lines are cut at LF; a CR before it belongs to the line end. An empty line is one of
    // the block's lines too: it ends the headers.
    std::string Out;
    size_t Pos = 0;
    // "<=" lets an empty block still yield one line, the last.
    while (Pos <= Block.size()) {
        size_t End = Block.find('\n', Pos);
        const bool Last = End == std::string::npos;
        if (Last) End = Block.size();
        std::string Line = Block.substr(Pos, End - Pos);
        // The CR is dropped and every line is written back with CRLF, so an LF-only line comes out
        // with CRLF.
        if (!Line.empty() && Line.back() == '\r') Line.pop_back();
        if (BodyReached) {
            // Once the headers ended, the rest of the block passes unchanged.
            Out += Block.substr(Pos);
            break;
        }
        const bool Continues = !Line.empty() && (Line[0] == ' ' || Line[0] == '\t');
        if (State.InStamp && Continues) {
            // Folded stamp lines are joined, capped at 64 KiB, and the comment is read again, so a
            // comment spread over several lines is found.
            if (State.StampLine.size() < 64 * 1024) State.StampLine += Line;
            State.Comment = StampComment(State.StampLine);
        } else {
            State.InStamp = false;
        }
        if (Continues) {
            // a later line of a folded header: it passes as it came
        } else if (Line.empty() && !Last) {
            BodyReached = true;
        } else if (Begins(Line, "x-CORVESSA:")) {
            // Only display number 0 makes a stamped message questionable.
            State.Questionable = DisplayNo == 0;
            State.InStamp = true;
            State.StampLine = Line;
            State.Comment = StampComment(Line);
        } else if (Begins(Line, "Subject:") && Category != '\0') {
            // The Subject is marked with the state as it stands, so only a stamp seen before it
            // counts.
            Line = MarkSubjectLine(Line, State, Category, AddHeader);
        }
        Out += Line;
        // The last piece gets no line end, so a block without a final LF keeps it that way.
        if (Last) break;
        Out += "\r\n";
        Pos = End + 1;
    }
    return Out;
}
