/*
 * Handles the outgoing side of the SMTP relay through one TSmtpData per connection. On connect it
 * checks the service connection and gets an authorization code and a pacing number. It then
 * watches the e-mail program's commands: RCPT TO addresses go to the whitelist and the recipient
 * list. After DATA it waits for the provider's 354 and asks the service for a stamp, which it puts
 * ahead of the message. Failures ask the user through dialogs whether to send unchecked. When
 * enabled, InsertNotice adds a plain or HTML notice to the message body.
 */
#include "uSmtpData.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QThread>
#include <QTimer>

#include <charconv>

#include "dlgNoValidate.h"
#include "dlgTooManyAdrs.h"
#include "uDeployment.h"
#include "uDialogs.h"
#include "uServiceRequests.h"
#include "uVxUtil.h"

namespace {

// Every byte up to a space counts as blank, so tabs, CR and LF are trimmed too.
bool IsBlank(char C) {
    return static_cast<unsigned char>(C) <= ' ';
}

std::string Trim(const std::string& S) {
    size_t B = 0, E = S.size();
    while (B < E && IsBlank(S[B]))
        ++B;
    while (E > B && IsBlank(S[E - 1]))
        --E;
    return S.substr(B, E - B);
}

std::string Upper(std::string S) {
    for (auto& C : S)
        if (C >= 'a' && C <= 'z') C = char(C - 'a' + 'A');
    return S;
}

bool SameText(const std::string& A, const std::string& B) {
    return Upper(A) == Upper(B);
}

// A strict decimal: the pacing number of an authorization reply must be one.
int DecimalValue(const std::string& S) {
    const std::string T = Trim(S);
    int V = 0;
    const auto [Ptr, Ec] = std::from_chars(T.data(), T.data() + T.size(), V);
    if (T.empty() || Ec != std::errc() || Ptr != T.data() + T.size())
        throw EConvertError("'" + S + "' is not a valid integer value");
    return V;
}

const std::string CRLF = "\r\n";

// The lines of a message block, every line end (CR LF, or a lone CR or LF) ending one line.
// Unlike the general line splitter this keeps every empty line: runs of blank lines are part
// of the message and must reach the recipient as they were sent.
void MessageLines(const std::string& Text, TStringVector& Lines) {
    // "a\r\n\r\nb" gives "a", "", "b", and "a\rb\n" gives "a", "b". A final line end adds no empty
    // line.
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

// ckContainerPlain is a text/plain part after a multipart header. ckSinglePlain is any other type
// that is not multipart or HTML.
enum TContentKind { ckNone, ckHtml, ckSinglePlain, ckMixed, ckAlternative, ckContainerPlain };

// The scan state of one block.
struct TNoticeScan {
    TContentKind Kind = ckNone;
    bool ContainerSeen = false;
    bool AlternativeSeen = false;
    // Pending means the current part still needs its notice. BodyTagSeen moves the HTML insertion
    // point from </HTML> to </BODY>.
    bool Pending = false;
    bool BodyTagSeen = false;
    std::string Boundary;

    // Phase 1 means a container header came without a boundary, so the next line should carry it;
    // 2 means the boundary is known (or was given up on); 3 means the notice is in. Example:
    // "Content-Type: multipart/mixed;" at phase 0 goes to 1, and a following ' boundary="abc"'
    // sets Boundary "--abc" and phase 2.
    void ContentTypeCheck(const std::string& Line, int& Phase) {
        const bool BoundaryExpected = Phase == 1;
        bool ContainerFound = false;
        if (ComparePrefix(Line, "Content-Type:") == 0) {
            const auto Blank = Line.find(' ');
            const std::string Type = Blank == std::string::npos ? "" : Line.substr(Blank + 1);
            if (ComparePrefix(Type, "multipart/alternative") == 0) {
                Kind = ckAlternative;
                ContainerSeen = AlternativeSeen = ContainerFound = true;
            } else if (ComparePrefix(Type, "multipart/mixed") == 0) {
                Kind = ckMixed;
                ContainerSeen = ContainerFound = true;
            } else if (ComparePrefix(Type, "text/plain") == 0 && ContainerSeen) {
                Kind = ckContainerPlain;
                Pending = true;
            } else if (ComparePrefix(Type, "text/html") == 0) {
                Kind = ckHtml;
                Pending = true;
            } else {
                Kind = ckSinglePlain;
                Pending = true;
            }
        }
        // Once the notice is in, the rest passes unchanged: a later container must not
        // bring the scan back to life (that would add a second notice).
        if ((BoundaryExpected || ContainerFound) && Phase != 3) {
            const auto Pos = Upper(Line).find("BOUNDARY=");
            if (Pos == std::string::npos) {
                Phase = Phase == 1 ? 2 : 1;
            } else {
                // Takes at most 72 characters after "BOUNDARY=" and cuts them at the closing
                // quote.
                std::string B = Line.substr(Pos + 9, 72);
                B = TrimLeadingChar('"', B);
                const auto Quote = B.find('"');
                if (Quote != std::string::npos) B.resize(Quote);
                Boundary = "--" + B;
                Phase = 2;
            }
        }
    }

    // Dashes are stripped from both sides and a prefix is compared, so both "--abc" and the
    // closing "--abc--" match.
    bool IsBoundaryLine(const std::string& Line) const {
        const std::string L = TrimLeadingChar('-', Trim(Line));
        const std::string B = TrimLeadingChar('-', Trim(Boundary));
        // Without a known boundary no line closes the part (an empty pattern would match
        // every line and put the notice at the top of the part).
        return !L.empty() && !B.empty() && ComparePrefix(L, B) == 0;
    }
};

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

// The trailing run of line ends is kept in Ending and put back after the last line, so the block
// ends as it came; inner line ends become CRLF. Phase lives on across blocks, but Scan is new on
// each call, so a content type seen in an earlier block is not remembered here.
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
        const std::string& Line = Lines[I];
        Scan.ContentTypeCheck(Line, Phase);
        if (Scan.Pending && Phase != 3) {
            // HTML: the notice goes on the same line, just before </BODY> once a <BODY tag has
            // been seen, or else before </HTML>.
            if (Scan.Kind == ckHtml) {
                const std::string Up = Upper(Line);
                if (Up.find("<BODY") != std::string::npos) Scan.BodyTagSeen = true;
                const auto Pos = Up.find(Scan.BodyTagSeen ? "</BODY>" : "</HTML>");
                if (Pos != std::string::npos) {
                    Result +=
                        Line.substr(0, Pos) + HtmlNotice(WebAddress) + Line.substr(Pos) + CRLF;
                    Scan.Pending = false;
                    Phase = 3;
                } else {
                    Result += Line + CRLF;
                }
                continue;
            }
            // Plain part in a container: the notice goes just before the boundary line that closes
            // the part.
            if (Scan.Kind == ckContainerPlain && Scan.IsBoundaryLine(Line)) {
                Result += PlainNotice(WebAddress) + Line + CRLF;
                // In an alternative container the HTML part that follows gets its notice too.
                Scan.Pending = Scan.AlternativeSeen;
                if (!Scan.Pending) Phase = 3;
                continue;
            }
            // Single plain body: the notice goes before the end-of-data "." line.
            if (Scan.Kind == ckSinglePlain && Line == ".") {
                Result += PlainNotice(WebAddress) + Line + CRLF;
                Scan.Pending = false;
                Phase = 3;
                continue;
            }
            // The data ended without a place for the notice, so the scan stops.
            if (Line == ".") Phase = 3;
        }
        Result += Line + (I + 1 == Lines.size() ? Ending : CRLF);
    }
    // A block made only of line ends comes back unchanged.
    if (Lines.empty()) Result = Ending;
    return Result;
}

// ---------------------------------------------------------------------------------------------

void BindServiceRequests(TSmtpLink& Link, TServiceRequests& Service) {
    // The hooks hold a plain pointer, so Service must outlive every use of Link.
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
    // An empty link address falls back to the deployment setting.
    return FLink->WebAddress.empty() ? DeploymentValue("CORVESSA_WEB_ADDRESS") : FLink->WebAddress;
}

void TSmtpData::ServerData(std::string& Text, bool& Forward) {
    // Reply354 is 1 while DATA waits for the provider's answer and 2 once a block starting with
    // "354" arrives; ProcessOutgoing resets it to 0.
    if (Reply354 == 1 && ComparePrefix(Text, "354") == 0) Reply354 = 2;
    Diag(Text);
    Forward = true;
}

void TSmtpData::ClientData(std::string& Text, bool& Forward) {
    Text = ProcessOutgoing(Text);
    Diag(Text);
    Forward = true;
}

// True only on Cancel, which the caller treats as going on without authorization (phase 3).
bool TSmtpData::AskBypass() {
    return TNoValidateDlg(nvOutgoing).ShowModal() == mrCancel;
}

void TSmtpData::DisconnectClient() {
    if (ClientConnected()) SayAndClose(Pair, "550 Fennick Client Disconnected\r\n");
    QThread::msleep(FLink->DisconnectWaitMs);
    Abort();
}

void TSmtpData::SmtpClientConnect() {
    Phase = 0;
    Recipients.clear();
    AuthCode.clear();
    const bool Connected = FLink->CheckServiceConnection ? FLink->CheckServiceConnection() : false;
    // The notice is shown once per loss of connection; a good check rearms it.
    if (Connected && FLink->SetNoConnectionNoticeShown) FLink->SetNoConnectionNoticeShown(false);
    if (!Connected) {
        const bool Shown = FLink->GetNoConnectionNoticeShown && FLink->GetNoConnectionNoticeShown();
        if (!Shown) {
            Dialogs::ShowMessage("Internet Connection to Corvessa Server not currently available. "
                                 "This is probably temporary." +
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
        // The code is the first word of the reply; for example "ABC,5 OK" gives "ABC,5". It is
        // then split at the comma into the code and the pacing number that DecimalValue reads.
        AuthCode = Head.substr(0, Head.find(' '));
    } catch (const EAbort&) {
        throw;
    } catch (const std::exception& E) {
        // A connection closed meanwhile ends the session before any dialog is shown.
        if (Closed) Abort();
        if (AskBypass()) {
            Phase = 3;
        } else {
            if (Pair && ClientConnected()) {
                SendToClient(E.what());
                QThread::msleep(30);
                Pair->CloseClient();
            }
            return;
        }
    }
    if (Phase != 3) {
        if (AuthCode.empty()) throw Exception("No Authorization Received");
        std::string Rest = AuthCode;
        SplitFirst(Rest, ',', AuthCode);
        int N = 0;
        try {
            N = DecimalValue(Rest);
        } catch (const EConvertError&) {
            // The session goes on, but without an authorization code.
            AuthCode.clear();
            // The error leaves through OnClientConnect, whose call in TBBSocket::Accept passes
            // standard exceptions to HandleRelayException.
            throw;
        }
        if (FLink->SetTransmitPacing) FLink->SetTransmitPacing(N);
    }
}

std::string TSmtpData::ProcessOutgoing(const std::string& Block) {
    std::string Result = Block;
    if (Phase == 3) return Result;

    if (Reply354 == 1) {
        // The provider's 354 comes in through ServerData while window messages run.
        QElapsedTimer Clock;
        Clock.start();
        // Waits in 20 ms nested event loops, up to Reply354WaitMs. A client read that these loops
        // start returns at once (it is already running), so later blocks keep their order.
        while (Reply354 == 1 && !Closed && Clock.elapsed() < FLink->Reply354WaitMs) {
            QEventLoop Loop;
            QTimer::singleShot(20, &Loop, &QEventLoop::quit);
            Loop.exec();
        }
        if (Closed) Abort();
    }

    // The stamp is asked for the first block after a 354, and only if recipients were collected.
    if (Reply354 == 2 && !Recipients.empty()) {
        std::string Reply;
        std::unique_ptr<TTooManyAdrs> Dlg;
        try {
            if (!FLink->RequestStamp) throw Exception("No response to Stamp Request");
            FLink->RequestStamp(AuthCode, Recipients, Reply);
        } catch (const ERequestTooLong& E) {
            // The recipients do not fit in one request: fewer recipients help, waiting not.
            Dlg = std::make_unique<TTooManyAdrs>(E.what(), tkRecipients);
        } catch (const std::exception& E) {
            Dlg = std::make_unique<TTooManyAdrs>(E.what(), tkServer);
        }
        if (!Dlg) {
            // A reply starting with 'x' is a stamp line placed ahead of the block. A "550" reply
            // opens the dialog as a recipients problem; any other reply opens it as a server
            // problem.
            if (!Reply.empty() && Reply[0] == 'x')
                Result = Reply + CRLF + Block;
            else
                Dlg = std::make_unique<TTooManyAdrs>(
                    Reply, ComparePrefix(Reply, "550") == 0 ? tkRecipients : tkServer);
        }
        if (Dlg) {
            const TDialogAnswer Answer = Dlg->ShowModal();
            if (Closed) Abort();
            // OK sends the message without a stamp: phase 3 lets every later block pass unchanged.
            // Any other answer disconnects.
            if (Answer == mrOk) {
                Phase = 3;
                Reply354 = 0;
                return Block;
            }
            DisconnectClient();
        }
    }
    // Cleared on each path that gets here, including when no recipients were collected, so each
    // DATA leads to at most one stamp request.
    Reply354 = 0;

    const std::string Line = TrimTrailingLineBreaks(Block);
    if (Phase == 0 && ComparePrefix(Line, "RCPT TO:") == 0) {
        std::string Address = Trim(Line.substr(std::min(Line.find(':') + 1, Line.size())));
        const auto Blank = Address.find_first_of(" \t");
        if (Blank != std::string::npos) Address.resize(Blank);
        Address = Trim(RemoveChars(Address, "<>"));
        if (FLink->AddToWhitelist) FLink->AddToWhitelist(Address);
        if (!Recipients.empty()) Recipients += ",";
        Recipients += Address;
        return Block;
    }
    // DATA is matched in any letter case and makes the next client block wait for the 354.
    if (Phase != 2 && SameText(Line, "DATA")) {
        Phase = 2;
        Reply354 = 1;
        return Block;
    }
    // AppendToOutgoing is asked again for each block of the message.
    if (Phase == 2 && FLink->AppendToOutgoing && FLink->AppendToOutgoing())
        return InsertNotice(Result, Phase, WebAddress());
    return Result;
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
    // Each connection gets its own session object, so that concurrent sessions keep
    // their own recipients, phase and authorization.
    Setup.UseHandler = true;
    // The hooks hold a plain pointer to Link, so the link must outlive the listener and every pair
    // it makes.
    TSmtpLink* L = &Link;
    Setup.HandlerClass = [L](void* Arg) { return std::make_shared<TSmtpData>(Arg, L); };
    Setup.HandlerArg = Account.Account;
    Setup.OnLog = [L](const std::string& Text) {
        if (L->ShowDiagnostic) L->ShowDiagnostic(Text);
    };
    // Every socket error is shown only as a diagnostic line, and its code is set to 0.
    Setup.OnError = [L](TPairSocket*, QAbstractSocket*, TErrorEvent, int& Code) {
        SmtpSocketError(*L, Code);
        Code = 0;
    };
    Setup.OnAccept = [L](void* Arg) {
        if (L->MakeCurrent) L->MakeCurrent(static_cast<TAccount*>(Arg));
    };
    auto Listener = std::make_unique<TBBSocket>(Setup);
    // Authorization starts only after the pair and its slave have been created in Accept.
    Listener->OnClientConnect = [](TBBSocket*, TPairSocket* Pair) {
        if (auto* Data = dynamic_cast<TSmtpData*>(Pair->Handler())) Data->SmtpClientConnect();
    };
    // The account becomes current as soon as the relay opens, as well as on each accept.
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
