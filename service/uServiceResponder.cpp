#include "uServiceResponder.h"

#include <algorithm>

namespace {

std::string Lower(std::string S) {
    std::transform(S.begin(), S.end(), S.begin(),
                   [](unsigned char C) { return C >= 'A' && C <= 'Z' ? C + 32 : C; });
    return S;
}

bool IsDigits(const std::string& S) {
    return !S.empty() && S.size() <= 10 &&
           std::all_of(S.begin(), S.end(), [](char C) { return C >= '0' && C <= '9'; });
}

// The word the log shows for a request: never the code, stamp or address it carries.
std::string RequestWord(const std::string& Request) {
    for (const char* W : {"PORTTEST", "AUTHORIZE", "STAMP", "VALIDATE"})
        if (Request == W || Request.rfind(std::string(W) + " ", 0) == 0) return W;
    return "TRUST";
}

std::string Printable(const std::string& S) {
    std::string Out;
    for (unsigned char C : S.substr(0, 80))
        Out += C >= 32 && C < 127 ? static_cast<char>(C) : '?';
    return Out;
}

} // namespace

TServiceResponder::TServiceResponder(const rServiceConfig& Config, const TStampAuthority& Authority)
    : FConfig(Config), FAuthority(Authority) {}

bool TServiceResponder::Answer(const std::string& Datagram, std::string& Reply,
                               std::string& LogLine, bool WantLog) const {
    Reply.clear();
    LogLine.clear();
    if (Datagram.empty() || Datagram.size() > MaxDatagram) {
        LogLine = "ignored datagram of " + std::to_string(Datagram.size()) + " bytes";
        return false;
    }
    const size_t Blank = Datagram.find(' ');
    const std::string Number = Datagram.substr(0, Blank);
    if (!IsDigits(Number) || Blank == std::string::npos) {
        LogLine = "ignored datagram without a number";
        return false;
    }
    const std::string Request = Datagram.substr(Blank + 1);
    const std::string Text = AnswerText(Request);
    Reply = Number + " " + Text;
    if (!WantLog) return true;
    const std::string Word = RequestWord(Request);
    std::string Outcome = Text.substr(0, Text.find(' '));
    if (Word == "STAMP" && Text.rfind("x", 0) == 0)
        Outcome = "stamp issued";
    else if (Word == "AUTHORIZE" && Text != "DENIED")
        Outcome = "authorized";
    LogLine = Word + (Word == "TRUST" ? " " + Printable(Request) : "") + " -> " + Outcome;
    return true;
}

std::string TServiceResponder::AnswerText(const std::string& Request) const {
    if (Request == "PORTTEST") return "OK";
    if (Request == "AUTHORIZE") return Authorize();
    if (Request.rfind("STAMP ", 0) == 0) return Stamp(Request.substr(6));
    if (Request.rfind("VALIDATE ", 0) == 0) return Validate(Request.substr(9));
    // Anything else is a trust request: the text is the host name in question.
    return IsTrusted(Request) ? "OK" : "NO";
}

bool TServiceResponder::IsTrusted(const std::string& Host) const {
    const std::string H = Lower(Host);
    if (H.empty()) return false;
    if (H == Lower(FConfig.StampHost)) return true;
    return std::any_of(FConfig.TrustedHosts.begin(), FConfig.TrustedHosts.end(),
                       [&](const std::string& T) { return Lower(T) == H; });
}

std::string TServiceResponder::Authorize() const {
    if (FConfig.Deny) return "DENIED";
    return FAuthority.NewAuthorizationCode() + "," + std::to_string(FConfig.Pacing) + " " +
           FConfig.StampHost;
}

std::string TServiceResponder::Stamp(const std::string& Args) const {
    const size_t Colon = Args.find(':');
    if (Colon == std::string::npos) return "550 Malformed stamp request";
    if (!FAuthority.CheckAuthorizationCode(Args.substr(0, Colon)))
        return "550 Unknown authorization code";
    int Count = 0;
    const std::string List = Args.substr(Colon + 1);
    size_t Start = 0;
    while (Start <= List.size()) {
        size_t Comma = List.find(',', Start);
        if (Comma == std::string::npos) Comma = List.size();
        if (Comma > Start) ++Count;
        Start = Comma + 1;
    }
    if (Count == 0) return "550 No recipients";
    if (Count > FConfig.MaxRecipients)
        return "550 Too many recipients (at most " + std::to_string(FConfig.MaxRecipients) + ")";
    return "x-CORVESSA: " + FAuthority.NewStampToken(FConfig.Commercial) + ":" + FConfig.StampHost;
}

std::string TServiceResponder::Validate(const std::string& Args) const {
    const size_t Colon = Args.find(':');
    const std::string Token = Args.substr(0, Colon);
    switch (FAuthority.CheckStampToken(Token)) {
    case TStampAuthority::skPlain:
        return "OK";
    case TStampAuthority::skCommercial:
        return "CS";
    default:
        return "NO";
    }
}
