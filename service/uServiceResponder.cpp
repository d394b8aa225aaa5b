/*
 * Turns one "number blank request" datagram into its reply text and records what came of it.
 * Answer checks the framing, echoes the number and picks a kind from the request text. It then
 * hands off to the authorize, stamp, validate or trust handler, each of which appends to Reply and
 * may call Refuse. FKind, FOutcome and FReason carry the result to the caller through LastKind,
 * LastOutcome and LastReason. Per-source daily counters and once-only postage rely on the store.
 * If the store fails, the datagram gets no reply. PlanAddition lets a caller add many datagrams'
 * counters in one batch and pass each sum back to Answer as Counted.
 */
#include "service/uServiceResponder.h"
#include "common/uVxUtil.h"

#include <QDateTime>
#include <algorithm>

#include "service/uServiceAddress.h"

namespace {

// ASCII only (for example 'A' + 32 gives 'a'). Other bytes compare unchanged.
char LowerChar(char C) {
    return C >= 'A' && C <= 'Z' ? static_cast<char>(C + 32) : C;
}

// Equal when lower-cased (ASCII letters only, as host names compare).
bool SameNoCase(std::string_view A, std::string_view B) {
    if (A.size() != B.size()) return false;
    for (size_t I = 0; I < A.size(); ++I)
        if (LowerChar(A[I]) != LowerChar(B[I])) return false;
    return true;
}

// At most 10 digits, so "12345678901" is not accepted as a request number.
bool IsDigits(std::string_view S) {
    return !S.empty() && S.size() <= 10 &&
           std::all_of(S.begin(), S.end(), [](char C) { return C >= '0' && C <= '9'; });
}

// STAMP and VALIDATE need their trailing blank. Any text not matched here, such as "STAMP" or
// "authorize", becomes a trust request for a host of that name.
TRequestKind KindOf(std::string_view Request) {
    if (Request == "PORTTEST") return rkPortTest;
    if (Request == "AUTHORIZE") return rkAuthorize;
    if (StartsWith(Request, "STAMP ")) return rkStamp;
    if (StartsWith(Request, "VALIDATE ")) return rkValidate;
    return rkTrust;
}

// Keeps a log line to one line of ASCII: at most 80 bytes, with control and non-ASCII bytes shown
// as '?'.
std::string Printable(std::string_view S) {
    std::string Out;
    for (unsigned char C : S.substr(0, 80))
        Out += C >= 32 && C < 127 ? static_cast<char>(C) : '?';
    return Out;
}

std::int64_t Now() {
    return QDateTime::currentSecsSinceEpoch();
}

// DayKey divides epoch seconds by this, so counters roll over at midnight UTC.
constexpr std::int64_t Day = 86400;
// Pacing N grows by one tenth of a second for every this many authorizations of a source
// today, up to a minute.
constexpr std::int64_t AuthorizationsPerTenth = 10;
// In tenths of a second.
constexpr std::int64_t MaxPacing = 600;

} // namespace

// The names must stay in enum order. An out-of-range value gives "?".
const char* RequestKindName(TRequestKind Kind) {
    static const char* const Names[] = {"PORTTEST", "AUTHORIZE", "STAMP", "VALIDATE", "TRUST"};
    return Kind < rkCount ? Names[Kind] : "?";
}

const char* OutcomeName(TOutcome Outcome) {
    static const char* const Names[] = {"ok", "refused", "dropped"};
    return Outcome < ocCount ? Names[Outcome] : "?";
}

TServiceResponder::TServiceResponder(const rServiceConfig& Config, TStampAuthority& Authority,
                                     TServiceStore& Store)
    : FConfig(Config), FAuthority(Authority), FStore(Store) {
    // Widened to 64 bits before multiplying, so large day counts cannot overflow an int.
    FAuthority.SetValidity(std::int64_t(FConfig.StampDays) * Day,
                           std::int64_t(FConfig.GraceDays) * Day);
}

void TServiceResponder::RefreshGeneration() {
    // Set before the store is asked, so a failed read still counts as this second's refresh, and
    // Validate will not retry within the same second.
    FLastRefresh = Now();
    try {
        const auto G = FStore.Get("secret-generation");
        if (G) FAuthority.SetGeneration(std::strtoll(G->c_str(), nullptr, 10));
    } catch (const EStoreUnavailable&) {
        // Reported by the store; the keys in use stay until it answers again.
    }
}

// Mirrors the checks in Answer and the keys and amounts that Authorize and Stamp add. The batch
// sum therefore matches what those handlers would have added themselves.
bool TServiceResponder::PlanAddition(std::string_view Datagram, std::string_view Source,
                                     rAddition& Out) {
    if (Datagram.size() > MaxDatagram) return false;
    const size_t Blank = Datagram.find(' ');
    if (Blank == std::string_view::npos || !IsDigits(Datagram.substr(0, Blank))) return false;
    const std::string_view Request = Datagram.substr(Blank + 1);
    const TRequestKind Kind = KindOf(Request);
    // With Deny set, Authorize answers before counting, so there is nothing to add.
    if (Kind == rkAuthorize && !FConfig.Deny) {
        Out = {DayKey("auth", Source), 1, 2 * Day};
        return true;
    }
    std::vector<std::string> Recipients;
    // A null Reply keeps StampRecipients from recording a refusal while only planning.
    if (Kind == rkStamp && StampRecipients(Request.substr(6), Recipients, nullptr)) {
        Out = {DayKey("rcpt", Source), static_cast<std::int64_t>(Recipients.size()), 2 * Day};
        return true;
    }
    return false;
}

bool TServiceResponder::Answer(std::string_view Datagram, std::string_view Source,
                               std::string& Reply, std::string& LogLine, bool WantLog,
                               const std::int64_t* Counted) {
    // Given for this call only.
    struct rReset {
        // The destructor clears FCounted on every exit, exceptions included, so one datagram's sum
        // is never used for the next.
        const std::int64_t*& P;
        ~rReset() { P = nullptr; }
    } Reset{FCounted};
    FCounted = Counted;
    Reply.clear();
    LogLine.clear();
    // Until a number is found, the datagram counts as a malformed drop.
    FKind = rkTrust;
    FOutcome = ocDropped;
    FReason = "malformed";
    if (Datagram.empty() || Datagram.size() > MaxDatagram) {
        LogLine = "ignored datagram of " + std::to_string(Datagram.size()) + " bytes";
        return false;
    }
    const size_t Blank = Datagram.find(' ');
    const std::string_view Number = Datagram.substr(0, Blank);
    // With no blank, Number is the whole datagram, so a bare "123" is refused here as well.
    if (!IsDigits(Number) || Blank == std::string_view::npos) {
        LogLine = "ignored datagram without a number";
        return false;
    }
    const std::string_view Request = Datagram.substr(Blank + 1);
    FKind = KindOf(Request);
    FOutcome = ocOk;
    FReason = "";
    // The echoed number lets the client pair the reply with its request.
    Reply.append(Number);
    Reply += ' ';
    try {
        AppendAnswer(Request, Source, Reply);
    } catch (const EStoreUnavailable&) {
        // Without the store no limit or once-only rule can be kept: no answer, and the
        // client tries again (its time-out and retries cover a short outage).
        Reply.clear();
        FOutcome = ocDropped;
        FReason = "store";
        if (WantLog) LogLine.append(RequestKindName(FKind)).append(" -> dropped (store)");
        return false;
    }
    if (!WantLog) return true;
    // The reply text after the echoed number and its blank.
    const std::string_view Text = std::string_view(Reply).substr(Number.size() + 1);
    std::string_view Outcome = Text.substr(0, Text.find(' '));
    // Stamp and authorization replies hold a token or code. They are replaced by a phrase so the
    // log never carries one. Other replies are logged by their first word, such as "NO", "550" or
    // "DENIED".
    if (FKind == rkStamp && StartsWith(Text, "x"))
        Outcome = "stamp issued";
    else if (FKind == rkAuthorize && Text != "DENIED")
        Outcome = "authorized";
    LogLine.append(RequestKindName(FKind));
    if (FKind == rkTrust) LogLine.append(" ").append(Printable(Request));
    LogLine.append(" -> ").append(Outcome);
    return true;
}

std::string TServiceResponder::AnswerText(const std::string& Request, const std::string& Source) {
    std::string Reply, Log;
    // Adds the number "0 " and strips those same 2 characters from the reply.
    if (!Answer("0 " + Request, Source, Reply, Log, false)) return {};
    return Reply.substr(2);
}

void TServiceResponder::AppendAnswer(std::string_view Request, std::string_view Source,
                                     std::string& Reply) {
    switch (FKind) {
    case rkPortTest:
        Reply += "OK";
        break;
    case rkAuthorize:
        Authorize(Source, Reply);
        break;
    case rkStamp:
        Stamp(Request.substr(6), Source, Reply);
        break;
    case rkValidate:
        Validate(Request.substr(9), Reply);
        break;
    default: // anything else is a trust request: the text is the host name in question
        if (IsTrusted(Request))
            Reply += "OK";
        else {
            Reply += "NO";
            Refuse("untrusted");
        }
    }
}

bool TServiceResponder::IsTrusted(std::string_view Host) const {
    // An empty host is never trusted, even when StampHost is empty.
    if (Host.empty()) return false;
    if (SameNoCase(Host, FConfig.StampHost)) return true;
    return std::any_of(FConfig.TrustedHosts.begin(), FConfig.TrustedHosts.end(),
                       [&](const std::string& T) { return SameNoCase(T, Host); });
}

std::string TServiceResponder::DayKey(const char* What, std::string_view Source) const {
    return std::string(What) + ":" + std::string(Source) + ":" + std::to_string(Now() / Day);
}

void TServiceResponder::Authorize(std::string_view Source, std::string& Reply) {
    if (FConfig.Deny) {
        Reply += "DENIED";
        Refuse("deny");
        return;
    }
    // Counters live two days: the whole of the day they count, whatever the hour.
    const std::int64_t Count =
        FCounted ? *FCounted : FStore.Add(DayKey("auth", Source), 1, 2 * Day);
    if (Count > FConfig.MaxAuthorizations) {
        Reply += "DENIED";
        Refuse("limit");
        return;
    }
    const std::int64_t N =
        std::min(MaxPacing, FConfig.Pacing + (Count - 1) / AuthorizationsPerTenth);
    Reply += FAuthority.NewAuthorizationCode();
    Reply += ',';
    Reply += std::to_string(N);
    Reply += ' ';
    Reply += FConfig.StampHost;
}

bool TServiceResponder::StampRecipients(std::string_view Args, std::vector<std::string>& Recipients,
                                        std::string* Reply) {
    auto Refused = [&](const std::string& Text, const char* Reason) {
        if (Reply) {
            *Reply += Text;
            Refuse(Reason);
        }
        return false;
    };
    // Args is "code:recipient,recipient,...".
    const size_t Colon = Args.find(':');
    if (Colon == std::string_view::npos) return Refused("550 Malformed stamp request", "malformed");
    if (!FAuthority.CheckAuthorizationCode(Args.substr(0, Colon)))
        return Refused("550 Unknown authorization code", "code");
    int Count = 0;
    const std::string_view List = Args.substr(Colon + 1);
    size_t Start = 0;
    // Counts the non-empty comma-separated items in the raw list. For example, "a,,b" gives 2, and
    // an empty list gives 0. The limit uses this raw count, while the store amount uses the size
    // of the canonical list.
    while (Start <= List.size()) {
        size_t Comma = List.find(',', Start);
        if (Comma == std::string_view::npos) Comma = List.size();
        if (Comma > Start) ++Count;
        Start = Comma + 1;
    }
    Recipients = CanonicalRecipients(List);
    // Both counts must be non-empty, the raw one and the canonical one.
    if (Count == 0 || Recipients.empty()) return Refused("550 No recipients", "recipients");
    if (Count > FConfig.MaxRecipients)
        return Refused("550 Too many recipients (at most " + std::to_string(FConfig.MaxRecipients) +
                           ")",
                       "recipients");
    return true;
}

void TServiceResponder::Stamp(std::string_view Args, std::string_view Source, std::string& Reply) {
    std::vector<std::string> Recipients;
    if (!StampRecipients(Args, Recipients, &Reply)) return;
    const std::string Key = DayKey("rcpt", Source);
    const auto N = static_cast<std::int64_t>(Recipients.size());
    // Compares the total after this message is added, whether Stamp adds it here or a batch
    // already did. For example, with the limit at 1000 and 995 already used, 10 recipients make
    // 1005, which is refused and undone back to 995. A message of 5 would still pass.
    if ((FCounted ? *FCounted : FStore.Add(Key, N, 2 * Day)) > FConfig.MaxStampedRecipients) {
        // Not stamped, so not counted: a smaller message may still fit today.
        FStore.Add(Key, -N, 2 * Day);
        Reply += "452 Daily limit of stamped recipients reached";
        Refuse("limit");
        return;
    }
    // The reply reads "x-CORVESSA: token:host".
    Reply += "x-CORVESSA: ";
    Reply += FAuthority.NewStampToken(
        FConfig.Commercial ? TStampAuthority::skCommercial : TStampAuthority::skPlain, Recipients);
    Reply += ':';
    Reply += FConfig.StampHost;
}

void TServiceResponder::Validate(std::string_view Args, std::string& Reply) {
    // Args is "token:account". With no colon, the account is empty and the whole text is the
    // token.
    const size_t Colon = Args.find(':');
    std::string_view Token = Args.substr(0, Colon);
    while (!Token.empty() && Token.front() == ' ')
        Token.remove_prefix(1);
    while (!Token.empty() && Token.back() == ' ')
        Token.remove_suffix(1);
    const std::string Account =
        Colon == std::string_view::npos ? std::string() : CanonicalAddress(Args.substr(Colon + 1));
    std::string Nonce;
    TStampAuthority::TStampKind Kind = FAuthority.CheckStampToken(Token, Account, &Nonce);
    // A token made under a generation this process has not heard of yet: look once more.
    if (Kind == TStampAuthority::skInvalid && Now() != FLastRefresh) {
        const std::int64_t Before = FAuthority.Generation();
        RefreshGeneration();
        if (FAuthority.Generation() != Before)
            Kind = FAuthority.CheckStampToken(Token, Account, &Nonce);
    }
    switch (Kind) {
    case TStampAuthority::skPlain:
        Reply += "OK";
        break;
    case TStampAuthority::skCommercial:
        Reply += "CS";
        break;
    case TStampAuthority::skReturnPostage:
        // Good once: the first validation spends it, everywhere the store reaches.
        if (FStore.PutNew("postage:" + Nonce, "1",
                          std::int64_t(FConfig.StampDays + 2 * FConfig.GraceDays) * Day))
            Reply += "OK";
        else {
            Reply += "NO";
            Refuse("spent");
        }
        break;
    // Covers skInvalid and any other kind the authority returns.
    default:
        Reply += "NO";
        Refuse("invalid");
        break;
    }
}
