#include "service/uServiceResponder.h"
#include "common/uVxUtil.h"

#include <algorithm>

namespace {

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

bool IsDigits(std::string_view S) {
    return !S.empty() && S.size() <= 10 &&
           std::all_of(S.begin(), S.end(), [](char C) { return C >= '0' && C <= '9'; });
}

// The word the log shows for a request: never the code, stamp or address it carries.
std::string_view RequestWord(std::string_view Request) {
    for (std::string_view W : {"PORTTEST", "AUTHORIZE", "STAMP", "VALIDATE"})
        if (Request == W ||
            (StartsWith(Request, W) && Request.size() > W.size() && Request[W.size()] == ' '))
            return W;
    return "TRUST";
}

std::string Printable(std::string_view S) {
    std::string Out;
    for (unsigned char C : S.substr(0, 80))
        Out += C >= 32 && C < 127 ? static_cast<char>(C) : '?';
    return Out;
}

} // namespace

TServiceResponder::TServiceResponder(const rServiceConfig& Config, const TStampAuthority& Authority)
    : FConfig(Config), FAuthority(Authority) {}

bool TServiceResponder::Answer(std::string_view Datagram, std::string& Reply, std::string& LogLine,
                               bool WantLog) const {
    Reply.clear();
    LogLine.clear();
    if (Datagram.empty() || Datagram.size() > MaxDatagram) {
        LogLine = "ignored datagram of " + std::to_string(Datagram.size()) + " bytes";
        return false;
    }
    const size_t Blank = Datagram.find(' ');
    const std::string_view Number = Datagram.substr(0, Blank);
    if (!IsDigits(Number) || Blank == std::string_view::npos) {
        LogLine = "ignored datagram without a number";
        return false;
    }
    const std::string_view Request = Datagram.substr(Blank + 1);
    Reply.append(Number);
    Reply += ' ';
    AppendAnswer(Request, Reply);
    if (!WantLog) return true;
    const std::string_view Text = std::string_view(Reply).substr(Number.size() + 1);
    const std::string_view Word = RequestWord(Request);
    std::string_view Outcome = Text.substr(0, Text.find(' '));
    if (Word == "STAMP" && StartsWith(Text, "x"))
        Outcome = "stamp issued";
    else if (Word == "AUTHORIZE" && Text != "DENIED")
        Outcome = "authorized";
    LogLine.append(Word);
    if (Word == "TRUST") LogLine.append(" ").append(Printable(Request));
    LogLine.append(" -> ").append(Outcome);
    return true;
}

std::string TServiceResponder::AnswerText(const std::string& Request) const {
    std::string Reply;
    AppendAnswer(Request, Reply);
    return Reply;
}

void TServiceResponder::AppendAnswer(std::string_view Request, std::string& Reply) const {
    if (Request == "PORTTEST")
        Reply += "OK";
    else if (Request == "AUTHORIZE")
        Authorize(Reply);
    else if (StartsWith(Request, "STAMP "))
        Stamp(Request.substr(6), Reply);
    else if (StartsWith(Request, "VALIDATE "))
        Validate(Request.substr(9), Reply);
    else // anything else is a trust request: the text is the host name in question
        Reply += IsTrusted(Request) ? "OK" : "NO";
}

bool TServiceResponder::IsTrusted(std::string_view Host) const {
    if (Host.empty()) return false;
    if (SameNoCase(Host, FConfig.StampHost)) return true;
    return std::any_of(FConfig.TrustedHosts.begin(), FConfig.TrustedHosts.end(),
                       [&](const std::string& T) { return SameNoCase(T, Host); });
}

void TServiceResponder::Authorize(std::string& Reply) const {
    if (FConfig.Deny) {
        Reply += "DENIED";
        return;
    }
    Reply += FAuthority.NewAuthorizationCode();
    Reply += ',';
    Reply += std::to_string(FConfig.Pacing);
    Reply += ' ';
    Reply += FConfig.StampHost;
}

void TServiceResponder::Stamp(std::string_view Args, std::string& Reply) const {
    const size_t Colon = Args.find(':');
    if (Colon == std::string_view::npos) {
        Reply += "550 Malformed stamp request";
        return;
    }
    if (!FAuthority.CheckAuthorizationCode(Args.substr(0, Colon))) {
        Reply += "550 Unknown authorization code";
        return;
    }
    int Count = 0;
    const std::string_view List = Args.substr(Colon + 1);
    size_t Start = 0;
    while (Start <= List.size()) {
        size_t Comma = List.find(',', Start);
        if (Comma == std::string_view::npos) Comma = List.size();
        if (Comma > Start) ++Count;
        Start = Comma + 1;
    }
    if (Count == 0)
        Reply += "550 No recipients";
    else if (Count > FConfig.MaxRecipients)
        Reply += "550 Too many recipients (at most " + std::to_string(FConfig.MaxRecipients) + ")";
    else {
        Reply += "x-CORVESSA: ";
        Reply += FAuthority.NewStampToken(FConfig.Commercial);
        Reply += ':';
        Reply += FConfig.StampHost;
    }
}

void TServiceResponder::Validate(std::string_view Args, std::string& Reply) const {
    switch (FAuthority.CheckStampToken(Args.substr(0, Args.find(':')))) {
    case TStampAuthority::skPlain:
        Reply += "OK";
        break;
    case TStampAuthority::skCommercial:
        Reply += "CS";
        break;
    default:
        Reply += "NO";
        break;
    }
}
