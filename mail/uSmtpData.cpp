#include "mail/uSmtpData.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QThread>

#include <charconv>
#include <optional>
#include <utility>

#include "common/uVxUtil.h"
#include "mail/uSasl.h"
#include "platform/uDeployment.h"
#include "platform/uOAuth2.h"
#include "platform/uPasswordHash.h"
#include "protocol/uServiceRequests.h"

namespace {

std::string Upper(std::string S) {
    for (auto& C : S)
        if (C >= 'a' && C <= 'z') C = char(C - 'a' + 'A');
    return S;
}

// A strict decimal: the pacing number of an authorization reply must be one.
int DecimalValue(const std::string& S) {
    const std::string T = TrimText(S);
    int V = 0;
    const auto [Ptr, Ec] = std::from_chars(T.data(), T.data() + T.size(), V);
    if (T.empty() || Ec != std::errc() || Ptr != T.data() + T.size())
        throw EConvertError("'" + S + "' is not a valid integer value");
    return V;
}

const std::string CRLF = "\r\n";

// Bounds on what is held of either side: a command line (an XOAUTH2 answer runs to a few
// KB), a reply line of the provider, a content line kept whole for the notice, and what a
// mail program sends before the provider's answer to DATA.
constexpr size_t CommandLineLimit = 64 * 1024;
constexpr size_t ReplyLineLimit = 64 * 1024;
constexpr size_t ContentLineLimit = 64 * 1024;
constexpr size_t HeldLimit = size_t(RelayBufferLimit);

std::string WithoutLineEnd(const std::string& Line) {
    size_t E = Line.size();
    while (E > 0 && (Line[E - 1] == '\r' || Line[E - 1] == '\n'))
        --E;
    return Line.substr(0, E);
}

// Content with its lone CR and LF characters made into whole line ends, a dot that then
// starts a line doubled: the provider sees the same lines whether it ends lines only at
// CR LF or at a bare LF too, so no lone line break can end the message early there.
std::string Sanitized(const std::string& S) {
    if (S.find_first_of("\r\n") == std::string::npos) return S;
    std::string R;
    R.reserve(S.size() + 16);
    for (size_t I = 0; I < S.size(); ++I) {
        if (S[I] != '\r' && S[I] != '\n') {
            R += S[I];
            continue;
        }
        R += CRLF;
        if (I + 1 < S.size() && S[I + 1] == '.') R += '.';
    }
    return R;
}

// The same for text that starts a line of the message: a dot alone before a lone line break
// would become a line of its own, the end of the message to the provider while the session
// reads on, and what follows would reach the provider as commands; it is doubled as well.
std::string SanitizedLine(const std::string& S) {
    std::string R = Sanitized(S);
    if (R.compare(0, 3, ".\r\n") == 0) R.insert(0, 1, '.');
    return R;
}

// The lines of a message block, every line end (CR LF, or a lone CR or LF) ending one line.
// Unlike the general line splitter this keeps every empty line: runs of blank lines are part
// of the message and must reach the recipient as they were sent.
void MessageLines(const std::string& Text, TStringVector& Lines) {
    size_t Start = 0;
    for (size_t I = 0; I < Text.size(); ++I) {
        if (Text[I] != '\r' && Text[I] != '\n') continue;
        Lines.push_back(Text.substr(Start, I - Start));
        if (Text[I] == '\r' && I + 1 < Text.size() && Text[I + 1] == '\n') ++I;
        Start = I + 1;
    }
    if (Start < Text.size()) Lines.push_back(Text.substr(Start));
}
const std::string Rule(71, '=');

enum TContentKind { ckNone, ckHtml, ckSinglePlain, ckMixed, ckAlternative, ckContainerPlain };

void ContentTypeCheck(TNoticeScan& S, const std::string& Line, int& Phase) {
    const bool BoundaryExpected = Phase == 1;
    bool ContainerFound = false;
    if (ComparePrefix(Line, "Content-Type:") == 0) {
        if (S.InHeaders) S.TypeSeen = true;
        const auto Blank = Line.find(' ');
        const std::string Type = Blank == std::string::npos ? "" : Line.substr(Blank + 1);
        if (ComparePrefix(Type, "multipart/alternative") == 0) {
            S.Kind = ckAlternative;
            S.ContainerSeen = S.AlternativeSeen = ContainerFound = true;
        } else if (ComparePrefix(Type, "multipart/mixed") == 0) {
            S.Kind = ckMixed;
            S.ContainerSeen = ContainerFound = true;
        } else if (ComparePrefix(Type, "text/plain") == 0 && S.ContainerSeen) {
            S.Kind = ckContainerPlain;
            S.Pending = true;
        } else if (ComparePrefix(Type, "text/html") == 0) {
            S.Kind = ckHtml;
            S.Pending = true;
        } else {
            S.Kind = ckSinglePlain;
            S.Pending = true;
        }
    } else if (S.InHeaders && Line.empty()) {
        S.InHeaders = false;
        // A message that names no type of its own is plain text.
        if (!S.TypeSeen && S.Kind == ckNone) {
            S.Kind = ckSinglePlain;
            S.Pending = true;
        }
    }
    // Once the notice is in, the rest passes unchanged: a later container must not
    // bring the scan back to life (that would add a second notice).
    if ((BoundaryExpected || ContainerFound) && Phase != 3) {
        const auto Pos = Upper(Line).find("BOUNDARY=");
        if (Pos == std::string::npos) {
            Phase = Phase == 1 ? 2 : 1;
        } else {
            std::string B = Line.substr(Pos + 9, 72);
            B = TrimLeadingChar('"', B);
            const auto Quote = B.find('"');
            if (Quote != std::string::npos) B.resize(Quote);
            S.Boundary = "--" + B;
            Phase = 2;
        }
    }
}

bool IsBoundaryLine(const TNoticeScan& S, const std::string& Line) {
    const std::string L = TrimLeadingChar('-', TrimText(Line));
    const std::string B = TrimLeadingChar('-', TrimText(S.Boundary));
    // Without a known boundary no line closes the part (an empty pattern would match
    // every line and put the notice at the top of the part).
    return !L.empty() && !B.empty() && ComparePrefix(L, B) == 0;
}

} // namespace

std::string PlainNotice(const std::string& WebAddress) {
    return Rule + CRLF + "I Corvessa(tm). You should too. - NO SPAM - GUARANTEED" + CRLF +
           "Visit " + WebAddress + " to get free trial or find out more." + CRLF + Rule + CRLF +
           CRLF;
}

std::string HtmlNotice(const std::string& WebAddress) {
    return CRLF + "<BR><HR>" + CRLF + "I Corvessa(tm). You should too. - NO SPAM - GUARANTEED<BR>" +
           CRLF + "Visit <A HREF=\"" + WebAddress + "\">" + WebAddress +
           "</A> to get Corvessa or find out more.<BR>" + CRLF + "<HR><BR>" + CRLF;
}

std::string NoticeLine(TNoticeScan& Scan, const std::string& Line, int& Phase,
                       const std::string& WebAddress) {
    ContentTypeCheck(Scan, Line, Phase);
    if (!Scan.Pending || Phase == 3) return Line;
    if (Scan.Kind == ckHtml) {
        const std::string Up = Upper(Line);
        if (Up.find("<BODY") != std::string::npos) Scan.BodyTagSeen = true;
        const auto Pos = Up.find(Scan.BodyTagSeen ? "</BODY>" : "</HTML>");
        if (Pos == std::string::npos) return Line;
        Scan.Pending = false;
        Phase = 3;
        return Line.substr(0, Pos) + HtmlNotice(WebAddress) + Line.substr(Pos);
    }
    if (Scan.Kind == ckContainerPlain && IsBoundaryLine(Scan, Line)) {
        // In an alternative container the HTML part that follows gets its notice too.
        Scan.Pending = Scan.AlternativeSeen;
        if (!Scan.Pending) Phase = 3;
        return PlainNotice(WebAddress) + Line;
    }
    if (Scan.Kind == ckSinglePlain && Line == ".") {
        Scan.Pending = false;
        Phase = 3;
        return PlainNotice(WebAddress) + Line;
    }
    if (Line == ".") Phase = 3;
    return Line;
}

std::string InsertNotice(const std::string& Text, int& Phase, const std::string& WebAddress) {
    size_t End = Text.size();
    while (End > 0 && (Text[End - 1] == '\r' || Text[End - 1] == '\n'))
        --End;
    const std::string Ending = Text.substr(End);
    TStringVector Lines;
    MessageLines(Text.substr(0, End), Lines);
    std::string Result;
    Result.reserve(Text.size() + 512);
    TNoticeScan Scan;
    for (size_t I = 0; I < Lines.size(); ++I) {
        const std::string Out = NoticeLine(Scan, Lines[I], Phase, WebAddress);
        // The block's own ending stays after its last line, unless the notice went there.
        Result += Out + (I + 1 == Lines.size() && Out == Lines[I] ? Ending : CRLF);
    }
    if (Lines.empty()) Result = Ending;
    return Result;
}

// ---------------------------------------------------------------------------------------------

void BindServiceRequests(TSmtpLink& Link, TServiceRequests& Service) {
    TServiceRequests* S = &Service;
    Link.CheckServiceConnection = [S] { return S->CheckServiceConnection(); };
    Link.Authorize = [S](std::string& Head) { S->Authorize(Head); };
    Link.RequestStamp = [S](const std::string& Code, const std::string& Recipients,
                            std::string& Reply) { S->RequestStamp(Code, Recipients, Reply); };
    Link.SetTransmitPacing = [S](int N) { S->SetTransmitPacing(N); };
    Link.GetNoConnectionNoticeShown = [S] { return S->NoConnectionNoticeShown; };
    Link.SetNoConnectionNoticeShown = [S](bool V) { S->NoConnectionNoticeShown = V; };
}

TSmtpData::TSmtpData(void* HandlerArg, TSmtpLink* Link)
    : TPairData(HandlerArg), Account(static_cast<TAccount*>(HandlerArg)), FLink(Link) {}

void TSmtpData::Diag(const std::string& Text) {
    if (FLink->ShowDiagnostic) FLink->ShowDiagnostic(Text);
}

std::string TSmtpData::WebAddress() const {
    return FLink->WebAddress.empty() ? DeploymentValue("CORVESSA_WEB_ADDRESS") : FLink->WebAddress;
}

void TSmtpData::ServerData(std::string& Text, bool& Forward) {
    std::string In = FReply + Text;
    FReply.clear();
    std::string Out;
    size_t Start = 0;
    while (Start < In.size()) {
        const size_t E = In.find('\n', Start);
        if (E == std::string::npos) {
            FReply = In.substr(Start);
            // No mail server says this much in one line: it goes on as it is.
            if (FReply.size() > ReplyLineLimit) {
                Out += FReply;
                FReply.clear();
            }
            break;
        }
        const bool Waiting = Holding() || AwaitingReply();
        ServerLine(In.substr(Start, E + 1 - Start), Out);
        Start = E + 1;
        // What the e-mail program sent before the greeting or behind DATA waited for this
        // reply: it goes on now, before the lines after it are read, just as the provider
        // reads it before it says more, so that how the provider's bytes are cut changes
        // nothing. The replies read so far reach the e-mail program first: a reply given
        // here to one of the held commands comes after them.
        if (Waiting && HeldCanGo()) {
            if (!Out.empty()) {
                Diag(Out);
                SendToClient(Out);
                Out.clear();
            }
            TakeUpHeld();
        }
    }
    Text = std::move(Out);
    Forward = !Text.empty();
    if (!Text.empty()) Diag(Text);
}

void TSmtpData::ServerLine(const std::string& Line, std::string& Out) {
    const std::string Bare = WithoutLineEnd(Line);
    const bool Last = Bare.size() < 4 || Bare[3] != '-';
    const std::string Code = Bare.substr(0, 3);
    if (FExpected.empty() || FExpected.front().Kind == exLocal) {
        // Nothing asked: the provider ends the session on its own (a time-out, a shutdown).
        if (Code == "421") FSaidBye = true;
        Out += Line;
        return;
    }
    const TExpect Kind = FExpected.front().Kind;
    if (Kind == exOAuth2) {
        if (Last) OAuth2Reply(Code, Line, Out);
        return;
    }
    if (Kind == exEhlo)
        EhloLine(Line, Last, Out);
    else
        Out += Line;
    if (!Last) return;
    // A challenge of AUTH: the e-mail program's next line answers it, the command goes on.
    if (Kind == exAuth && Code == "334") {
        FMode = cmCommand;
        return;
    }
    FExpected.pop_front();
    switch (Kind) {
    case exData:
        if (Code == "354") {
            FMode = cmData;
            Reply354 = 2;
            Phase = 2;
            FFirstContent = true;
            FMidLine = false;
            FScan = TNoticeScan();
        } else {
            // Refused: what follows is read as commands again, as the provider reads it.
            FMode = cmCommand;
            Reply354 = 0;
        }
        break;
    case exAuth:
        FAuthOpen = false;
        FMode = cmCommand;
        break;
    case exQuit:
        FSaidBye = true;
        break;
    default:
        break;
    }
    if (Code == "421") FSaidBye = true;
    // Our own replies to commands that never reached the provider, each in its turn.
    while (!FExpected.empty() && FExpected.front().Kind == exLocal) {
        Out += FExpected.front().Text;
        FExpected.pop_front();
    }
}

void TSmtpData::EhloLine(const std::string& Line, bool Last, std::string& Out) {
    const std::string Bare = WithoutLineEnd(Line);
    // The first line names the server; the capabilities follow. STARTTLS would take the
    // dialogue out of our sight; PIPELINING and CHUNKING would let commands and content pass
    // in groups and chunks that are never looked at one by one.
    bool Drop = false;
    if (FEhloLines > 0 && Bare.compare(0, 3, "250") == 0 && Bare.size() > 4) {
        std::string Word = Upper(Bare.substr(4));
        Word = Word.substr(0, Word.find(' '));
        Drop = Word == "STARTTLS" || Word == "PIPELINING" || Word == "CHUNKING";
        // The provider's own mechanisms are ours to speak; the mail program logs in here.
        if (FLink->OAuth2Token && (Word == "AUTH" || Word.rfind("AUTH=", 0) == 0)) {
            Drop = true;
            // "250-AUTH PLAIN XOAUTH2" or the older "250-AUTH=PLAIN XOAUTH2"
            if (Bare.size() > 9 && FProviderMechanisms.size() < ReplyLineLimit)
                FProviderMechanisms += " " + Bare.substr(9);
        }
    } else if (FEhloLines == 0) {
        FProviderMechanisms.clear();
    }
    ++FEhloLines;
    if (!Drop) FEhloKept.push_back(Line);
    if (!Last) {
        // Only the last kept line may still change: an endless reply is not held whole.
        if (FEhloKept.size() > 256) {
            for (size_t I = 0; I + 1 < FEhloKept.size(); ++I)
                Out += FEhloKept[I];
            FEhloKept.erase(FEhloKept.begin(), FEhloKept.end() - 1);
        }
        return;
    }
    if (Drop && !FEhloKept.empty()) {
        std::string& L = FEhloKept.back();
        if (L.size() > 3 && L[3] == '-') L[3] = ' ';
    }
    if (!FEhloKept.empty() && FEhloKept.front().compare(0, 3, "250") == 0) {
        auto Add = [this](const char* Capability) {
            std::string& L = FEhloKept.back();
            if (L.size() > 3) L[3] = '-';
            FEhloKept.push_back(std::string("250 ") + Capability + "\r\n");
        };
        if (FLink->OAuth2Token) Add("AUTH PLAIN LOGIN");
        if (LocalTlsOffered()) Add("STARTTLS");
    }
    for (const auto& L : FEhloKept)
        Out += L;
    FEhloKept.clear();
    FEhloLines = 0;
}

void TSmtpData::ClientData(std::string& Text, bool& Forward) {
    Text = ProcessOutgoing(Text);
    Forward = !Text.empty();
}

std::string TSmtpData::ProcessOutgoing(const std::string& Block) {
    if ((AwaitingReply() || Holding()) && FIn.size() + Block.size() > HeldLimit) {
        // A mail program may not send the message before the provider's 354, nor a session
        // before the greeting or the reply to its log-in; one that sends this much anyway is
        // cut off rather than held without end.
        FSaidBye = true;
        SayAndClose(Pair, FMode == cmAwaitData
                              ? "421 4.4.2 Message sent before the reply to DATA\r\n"
                          : FMode == cmAwaitAuth
                              ? "421 4.4.2 Too much sent before the reply to AUTH\r\n"
                              : "421 4.4.2 Too much sent before the provider's greeting\r\n");
        Abort();
    }
    FIn += Block;
    // A block that comes while a dialog of the running scan waits is taken up by that scan.
    if (FDraining) return {};
    return Drain();
}

std::string TSmtpData::Drain() {
    FDraining = true;
    std::string Out, Shown;
    size_t Pos = 0;
    try {
        while (Pos < FIn.size() && !AwaitingReply() && !Holding()) {
            if (FMode == cmData) {
                const size_t From = Out.size();
                Content(Pos, Out);
                Shown.append(Out, From, std::string::npos);
                if (FMode == cmData) break;
                continue;
            }
            const size_t E = FIn.find("\r\n", Pos);
            if (E == std::string::npos) {
                if (FIn.size() - Pos > CommandLineLimit) {
                    Pos = FIn.size();
                    FSkipLine = true;
                    LocalReply("500 5.5.2 Line too long\r\n");
                }
                break;
            }
            const std::string Line = FIn.substr(Pos, E - Pos);
            Pos = E + 2;
            if (FSkipLine) {
                FSkipLine = false;
                continue;
            }
            Command(Line, Out, Shown);
        }
    } catch (...) {
        FDraining = false;
        throw;
    }
    FIn.erase(0, Pos);
    FDraining = false;
    if (!Shown.empty()) Diag(Shown);
    return Out;
}

// Nothing of the e-mail program goes on while the session starts (its questions and
// requests may run an event loop, and the stamp needs what they give) or before the
// provider's greeting: a command sent earlier would reach a provider that has not spoken
// yet (which may take the sender for a spam robot), or a connection still being made, and
// its reply would be read as the greeting.
bool TSmtpData::Holding() const {
    return FStarting || FRefused || (!FExpected.empty() && FExpected.front().Kind == exGreeting);
}

bool TSmtpData::HeldCanGo() const {
    return !FIn.empty() && !FDraining && !Holding() && !AwaitingReply();
}

void TSmtpData::TakeUpHeld() {
    if (!HeldCanGo()) return;
    const std::string Rest = Drain();
    if (!Rest.empty()) SendToServer(Rest);
}

void TSmtpData::LocalReply(const std::string& Text) {
    if (FExpected.empty())
        SendToClient(Text);
    else
        FExpected.push_back({exLocal, Text});
}

void TSmtpData::Expect(TExpect Kind) {
    FExpected.push_back({Kind, {}});
}

void TSmtpData::NewTransaction() {
    Recipients.clear();
    RecipientCount = 0;
    Phase = 0;
    Reply354 = 0;
}

void TSmtpData::Command(const std::string& Line, std::string& Out, std::string& Shown) {
    const bool LineBreakInside = Line.find_first_of(std::string("\r\n\0", 3)) != std::string::npos;
    if (FAuthOpen) {
        // An answer to the provider's challenge: a secret, never shown. One that a lenient
        // server could split into further commands is replaced by the cancel answer. What
        // follows waits for the reply, which says whether it is the next answer.
        Out += LineBreakInside ? "*" : Line;
        Out += CRLF;
        Shown += "****" + CRLF;
        FMode = cmAwaitAuth;
        return;
    }
    if (FLocalAuth != laNone) {
        LocalAuth(Line, Out, Shown);
        return;
    }
    const std::string Verb = Upper(Line.substr(0, Line.find(' ')));
    if (Verb == "AUTH" && FLink->OAuth2Token && !LineBreakInside) {
        LocalAuth(Line, Out, Shown);
        return;
    }
    if (Verb == "RCPT" && HasControl(Line)) {
        Shown += "(refused) RCPT with a control character" + CRLF;
        LocalReply("501 5.1.3 Bad recipient address syntax\r\n");
        return;
    }
    // A server that also ends lines at a bare CR or LF would read more commands in this
    // line than we do, so it never gets there.
    if (LineBreakInside) {
        Shown += "(refused) command with a bare line break" + CRLF;
        LocalReply("501 5.5.2 Syntax error: bare CR or LF\r\n");
        return;
    }
    if (Verb == "STARTTLS") {
        Shown += Line + CRLF;
        // TLS with the client's own certificate; the session starts afresh, as after a
        // STARTTLS the mail program says EHLO again.
        if (LocalTlsOffered() && FExpected.empty() && FIn.size() == Line.size() + 2) {
            SendToClient("220 2.0.0 Ready to start TLS\r\n");
            StartLocalTls();
            NewTransaction();
            FLocalAuth = laNone;
            return;
        }
        LocalReply("454 4.7.0 TLS not available\r\n");
        return;
    }
    if (Verb == "BDAT") {
        Shown += Line + CRLF;
        LocalReply("502 5.5.1 BDAT not available\r\n");
        return;
    }
    if (Verb == "AUTH") {
        // The mechanism stays readable; an initial response is a secret.
        const auto Blank = Line.find(' ');
        const auto Second = Blank == std::string::npos ? Blank : Line.find(' ', Blank + 1);
        Shown += (Second == std::string::npos ? Line : Line.substr(0, Second) + " ****") + CRLF;
        Out += Line + CRLF;
        FAuthOpen = true;
        Expect(exAuth);
        // Whatever follows waits for the reply: an answer to a challenge, or commands.
        FMode = cmAwaitAuth;
        return;
    }
    Out += Line + CRLF;
    Shown += Line + CRLF;
    if (Verb == "EHLO" || Verb == "HELO" || Verb == "RSET") {
        NewTransaction();
        Expect(Verb == "EHLO" ? exEhlo : exOther);
    } else if (Verb == "RCPT" && ComparePrefix(Line, "RCPT TO:") == 0) {
        Expect(exOther);
        if (Bypass) return;
        std::string Address = TrimText(Line.substr(std::min(Line.find(':') + 1, Line.size())));
        const auto Blank = Address.find_first_of(" \t");
        if (Blank != std::string::npos) Address.resize(Blank);
        Address = TrimText(RemoveChars(Address, "<>"));
        if (Address.empty()) return;
        if (FLink->AddToWhitelist) FLink->AddToWhitelist(Address);
        if (!Recipients.empty()) Recipients += ",";
        Recipients += Address;
        ++RecipientCount;
    } else if (Verb == "DATA") {
        // Whatever follows waits for the provider's answer, which says whether it is the
        // message or more commands.
        Expect(exData);
        FMode = cmAwaitData;
        Reply354 = 1;
    } else if (Verb == "QUIT") {
        Expect(exQuit);
    } else {
        Expect(exOther);
    }
}

std::string TSmtpData::SignInAgain() const {
    return OAuth2SignInAgainText(FLink->AccountName);
}

void TSmtpData::LocalAuth(const std::string& Line, std::string& Out, std::string& Shown) {
    const TLocalAuth Step = FLocalAuth;
    FLocalAuth = laNone;
    std::string Answer = Line;
    if (Step == laNone) {
        // "AUTH mechanism [initial response]"
        std::string Rest = Line.substr(std::min(Line.find(' ') + 1, Line.size()));
        const auto Blank = Rest.find(' ');
        const std::string Mech = Upper(Rest.substr(0, Blank));
        Answer = Blank == std::string::npos ? std::string() : Rest.substr(Blank + 1);
        Shown += "AUTH " + Mech + (Answer.empty() ? "" : " ****") + CRLF;
        if (Mech == "PLAIN") {
            FLocalAuth = laPlain;
            if (Answer.empty()) {
                LocalReply("334 \r\n");
                return;
            }
        } else if (Mech == "LOGIN") {
            FLocalAuth = laLoginUser;
            if (Answer.empty()) {
                LocalReply("334 VXNlcm5hbWU6\r\n"); // "Username:"
                return;
            }
        } else {
            LocalReply("504 5.5.4 Only PLAIN and LOGIN here\r\n");
            return;
        }
        LocalAuth(Answer, Out, Shown);
        return;
    }
    Shown += "****" + CRLF;
    if (Line == "*") {
        LocalReply("501 5.7.0 Login cancelled\r\n");
        return;
    }
    const std::string Decoded = DecodeSaslAnswer(Line);
    if (Step == laPlain) {
        std::string User, Password;
        if (!SplitSaslPlain(Decoded, User, Password)) {
            LocalReply("501 5.5.2 Malformed login\r\n");
            return;
        }
        LocalLogin(User, Password, Out);
    } else if (Step == laLoginUser) {
        FAuthUser = Decoded;
        FLocalAuth = laLoginPass;
        LocalReply("334 UGFzc3dvcmQ6\r\n"); // "Password:"
    } else {
        LocalLogin(FAuthUser, Decoded, Out);
    }
}

void TSmtpData::LocalLogin(const std::string& User, const std::string& Password, std::string& Out) {
    if (!CheckLocalPassword(Password, FLink->OAuth2PasswordHash)) {
        LocalReply("535 5.7.8 Wrong password for the Corvessa account " + FLink->AccountName +
                   "\r\n");
        return;
    }
    FAuthUser = User;
    FOAuth2Retried = false;
    try {
        Out += OAuth2Command(false);
        Expect(exOAuth2);
        // Our own log-in may take a second round (an explanation, a new token) before the
        // mail program's next commands may follow it.
        FMode = cmAwaitAuth;
    } catch (const std::exception& E) {
        if (FLink->ShowText) FLink->ShowText(SignInAgain() + ": " + E.what());
        LocalReply("535 5.7.8 " + SignInAgain() + "\r\n");
    }
}

std::string TSmtpData::OAuth2Command(bool AfterRejection) {
    // XOAUTH2, unless the provider's EHLO listed only OAUTHBEARER of the two.
    FMechanism = BearerMechanism(FProviderMechanisms);
    std::string Host;
    int Port = 0;
    if (Pair) {
        const rSetup& S = Pair->Setup();
        Host = S.RemoteHost.empty() ? S.RemoteAddress : S.RemoteHost;
        Port = S.RemotePort;
    }
    const std::string Token = FLink->OAuth2Token(AfterRejection);
    return "AUTH " + FMechanism + " " + BearerResponse(FMechanism, FAuthUser, Token, Host, Port) +
           CRLF;
}

void TSmtpData::OAuth2Reply(const std::string& Code, const std::string& Line, std::string& Out) {
    if (Code == "334") {
        // The provider explains its refusal in a challenge; the mechanism's answer to it
        // brings the 535.
        SendToServer(BearerErrorAnswer(FMechanism) + CRLF);
        return;
    }
    if (Code[0] == '2') {
        FExpected.pop_front();
        Out += Line;
    } else if (!FOAuth2Retried) {
        // The token may have been revoked or run out early: one new one.
        FOAuth2Retried = true;
        try {
            SendToServer(OAuth2Command(true));
            return;
        } catch (const std::exception& E) {
            if (FLink->ShowText) FLink->ShowText(SignInAgain() + ": " + E.what());
        }
        FExpected.pop_front();
        Out += "535 5.7.8 " + SignInAgain() + CRLF;
    } else {
        if (FLink->ShowText) FLink->ShowText(SignInAgain());
        FExpected.pop_front();
        Out += "535 5.7.8 " + SignInAgain() + CRLF;
    }
    // The log-in is done either way: what the mail program sent behind it are commands.
    FMode = cmCommand;
    while (!FExpected.empty() && FExpected.front().Kind == exLocal) {
        Out += FExpected.front().Text;
        FExpected.pop_front();
    }
}

void TSmtpData::Content(size_t& Pos, std::string& Out) {
    if (FFirstContent) {
        FFirstContent = false;
        StampMessage(Out);
    }
    while (Pos < FIn.size()) {
        const size_t E = FIn.find("\r\n", Pos);
        if (E == std::string::npos) {
            // An endless line is passed on in parts; a last CR waits, as it may start the line
            // end, and a last LF, as a dot after it must be doubled.
            size_t Upto = FIn.size();
            if (FIn[Upto - 1] == '\r' || FIn[Upto - 1] == '\n') --Upto;
            if (Upto - Pos > ContentLineLimit) {
                const std::string Part = FIn.substr(Pos, Upto - Pos);
                Out += FMidLine ? Sanitized(Part) : SanitizedLine(Part);
                Pos = Upto;
                FMidLine = true;
            }
            return;
        }
        const std::string Line = FIn.substr(Pos, E - Pos);
        Pos = E + 2;
        if (FMidLine) {
            // The rest of a line whose start went before: never a line of its own.
            FMidLine = false;
            Out += Sanitized(Line) + CRLF;
            continue;
        }
        if (Line == ".") {
            if (FNotice && Phase != 3)
                Out += NoticeLine(FScan, Line, Phase, WebAddress());
            else
                Out += Line;
            Out += CRLF;
            // The provider's answer to the message; then the next message is a new one.
            Expect(exMessage);
            FMode = cmCommand;
            NewTransaction();
            return;
        }
        const std::string L = SanitizedLine(Line);
        Out += FNotice && Phase != 3 ? NoticeLine(FScan, L, Phase, WebAddress()) : L;
        Out += CRLF;
    }
}

void TSmtpData::StampMessage(std::string& Out) {
    FNotice = !Bypass && FLink->AppendToOutgoing && FLink->AppendToOutgoing();
    if (Bypass || Reply354 != 2 || Recipients.empty()) {
        Reply354 = 0;
        return;
    }
    Reply354 = 0;
    std::string Reply;
    std::optional<std::pair<std::string, TStampFailure>> Failure;
    try {
        if (!FLink->RequestStamp) throw Exception("No response to Stamp Request");
        FLink->RequestStamp(AuthCode, Recipients, Reply);
    } catch (const ERequestTooLong& E) {
        // The recipients do not fit in one request: fewer recipients help, waiting not.
        Failure.emplace(E.what(), sfRecipients);
    } catch (const std::exception& E) {
        Failure.emplace(E.what(), sfServer);
    }
    if (!Failure) {
        if (!Reply.empty() && Reply[0] == 'x') {
            // The stamp line stands in front of the message's first header line.
            Out += Reply + CRLF;
            return;
        }
        Failure.emplace(Reply, ComparePrefix(Reply, "550") == 0 ? sfRecipients : sfServer);
    }
    const bool SendUnstamped =
        FLink->AskSendUnstamped && FLink->AskSendUnstamped(Failure->first, Failure->second);
    if (Closed) Abort();
    if (SendUnstamped) {
        // Sent now without a stamp, and without the notice.
        Phase = 3;
        FNotice = false;
        return;
    }
    DisconnectClient();
}

void TSmtpData::ServerClosed() {
    // The e-mail program learns that the provider is gone in its own protocol, unless the
    // provider said so itself or the e-mail program asked to end.
    if (FSaidBye || !ClientConnected()) return;
    if (!FExpected.empty() && FExpected.front().Kind == exQuit) return;
    FSaidBye = true;
    SendToClient("421 4.4.2 The provider's server closed the connection\r\n");
}

void TSmtpData::ProviderUnreachable(const std::string&) {
    // The relay says it with a 421 and closes: nothing more to say.
    FSaidBye = true;
}

bool TSmtpData::AskBypass() {
    return FLink->AskBypass && FLink->AskBypass();
}

void TSmtpData::DisconnectClient() {
    if (ClientConnected()) SayAndClose(Pair, "550 Fennick Client Disconnected\r\n");
    QThread::msleep(FLink->DisconnectWaitMs);
    Abort();
}

void TSmtpData::SmtpClientConnect() {
    FStarting = true;
    try {
        StartSession();
    } catch (const EAbort&) {
        FStarting = false;
        throw;
    } catch (...) {
        // The session goes on without what failed: what the mail program sent meanwhile too.
        FStarting = false;
        TakeUpHeld();
        throw;
    }
    FStarting = false;
    TakeUpHeld();
}

void TSmtpData::StartSession() {
    Phase = 0;
    Recipients.clear();
    AuthCode.clear();
    const bool Connected = FLink->CheckServiceConnection ? FLink->CheckServiceConnection() : false;
    if (Connected && FLink->SetNoConnectionNoticeShown) FLink->SetNoConnectionNoticeShown(false);
    if (!Connected) {
        const bool Shown = FLink->GetNoConnectionNoticeShown && FLink->GetNoConnectionNoticeShown();
        if (!Shown) {
            if (FLink->ShowMessage)
                FLink->ShowMessage("Internet Connection to Corvessa Server not currently "
                                   "available. This is probably temporary." +
                                   CRLF + "Check your internet connection then try again.");
            if (FLink->SetNoConnectionNoticeShown) FLink->SetNoConnectionNoticeShown(true);
        }
        if (FLink->ShowNoInternet) FLink->ShowNoInternet();
        DisconnectClient();
    }
    try {
        std::string Head;
        if (!FLink->Authorize) throw Exception("Server Not responding to Authorization Request");
        FLink->Authorize(Head);
        AuthCode = Head.substr(0, Head.find(' '));
    } catch (const EAbort&) {
        throw;
    } catch (const std::exception& E) {
        if (Closed) Abort();
        if (AskBypass()) {
            Bypass = true;
        } else {
            FRefused = true;
            if (Pair && ClientConnected()) {
                SendToClient(E.what());
                QThread::msleep(30);
                Pair->CloseClient();
            }
            return;
        }
    }
    if (!Bypass) {
        if (AuthCode.empty()) throw Exception("No Authorization Received");
        std::string Rest = AuthCode;
        SplitFirst(Rest, ',', AuthCode);
        int N = 0;
        try {
            N = DecimalValue(Rest);
        } catch (const EConvertError&) {
            // The session goes on, but without an authorization code.
            AuthCode.clear();
            throw;
        }
        if (FLink->SetTransmitPacing) FLink->SetTransmitPacing(N);
    }
}

void SmtpSocketError(TSmtpLink& Link, int ErrorCode) {
    if (Link.ShowDiagnostic) Link.ShowDiagnostic("SOCKET ERROR " + std::to_string(ErrorCode));
}

std::unique_ptr<TBBSocket> OpenSmtpRelay(const rSmtpAccount& Account, TSmtpLink& Link,
                                         const std::string& BindAddress) {
    rSetup Setup;
    Setup.LocalPort = Account.LocalPort;
    Setup.BindAddress = BindAddress;
    SplitProviderServer(Account.Host, Setup);
    Setup.RemotePort = Account.RemotePort == 0 ? 25 : Account.RemotePort;
    Setup.OpenAtOnce = true;
    Setup.Security = Account.Security;
    Setup.Dialogue = tdSmtp;
    Setup.OnTlsError = Account.OnTlsError;
    Setup.LocalCertFile = Account.LocalCertFile;
    Setup.LocalKeyFile = Account.LocalKeyFile;
    Setup.RenewLocalTls = Account.RenewLocalTls;
    // Each connection gets its own session object, so that concurrent sessions keep
    // their own recipients, phase and authorization.
    Setup.UseHandler = true;
    TSmtpLink* L = &Link;
    Setup.HandlerClass = [L](void* Arg) { return std::make_shared<TSmtpData>(Arg, L); };
    Setup.HandlerArg = Account.Account;
    Setup.OnLog = [L](const std::string& Text) {
        if (L->ShowDiagnostic) L->ShowDiagnostic(Text);
    };
    // A provider that cannot be reached is answered by the relay (ProviderUnreachable).
    Setup.OnError = [L](TPairSocket*, QAbstractSocket*, TErrorEvent, int& Code) {
        SmtpSocketError(*L, Code);
        Code = 0;
    };
    Setup.OnAccept = [L](void* Arg) {
        if (L->MakeCurrent) L->MakeCurrent(static_cast<TAccount*>(Arg));
    };
    auto Listener = std::make_unique<TBBSocket>(Setup);
    Listener->OnClientConnect = [](TBBSocket*, TPairSocket* Pair) {
        if (auto* Data = dynamic_cast<TSmtpData*>(Pair->Handler())) Data->SmtpClientConnect();
    };
    if (Link.MakeCurrent) Link.MakeCurrent(Account.Account);
    return Listener;
}

std::unique_ptr<TBBSocket> OpenSmtpRelay(const rSmtpAccount& Account,
                                         std::shared_ptr<TSmtpLink> Link,
                                         const std::string& BindAddress) {
    auto Listener = OpenSmtpRelay(Account, *Link, BindAddress);
    // Every pair copies the set-up record, so each connection keeps the link alive as long
    // as its session may use it.
    Listener->Setup().HandlerClass = [Link](void* Arg) {
        return std::make_shared<TSmtpData>(Arg, Link.get());
    };
    return Listener;
}
