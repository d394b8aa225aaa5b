#include "mail/uOAuth2Pop.h"

#include <QByteArray>

#include "mail/uSasl.h"
#include "platform/uOAuth2.h"
#include "platform/uPasswordHash.h"

namespace {

constexpr size_t MaxLine = 8192; // a login line; a longer one is no login

std::string Upper(std::string S) {
    for (char& C : S)
        if (C >= 'a' && C <= 'z') C = char(C - 32);
    return S;
}

// "verb" and "rest" of a command line without its line end.
void SplitCommand(const std::string& Line, std::string& Verb, std::string& Rest) {
    const size_t Blank = Line.find(' ');
    Verb = Upper(Line.substr(0, Blank));
    Rest = Blank == std::string::npos ? std::string() : Line.substr(Blank + 1);
}

} // namespace

std::shared_ptr<TOAuth2PopData> TOAuth2PopData::Create(void* HandlerArg, TPopHost& Host,
                                                       rOAuth2Login Login) {
    std::lock_guard<std::recursive_mutex> Guard(PopCreateLock());
    auto S = std::make_shared<TOAuth2PopData>(HandlerArg, Host);
    S->FLogin = std::move(Login);
    S->Start();
    return S;
}

THandlerClass OAuth2PopHandlerClass(TPopHost* Host, rOAuth2Login Login) {
    return [Host, Login](void* Arg) -> std::shared_ptr<TPairData> {
        TPopHost* H = Host ? Host : PopHost();
        if (!H) throw Exception("POP3 sessions have no host");
        return TOAuth2PopData::Create(Arg, *H, Login);
    };
}

std::string TOAuth2PopData::SignInAgainText() const {
    return OAuth2SignInAgainText(AccountName);
}

void TOAuth2PopData::ClientData(std::string& Text, bool& Forward) {
    if (FLoggedIn && FClientTail.empty()) return TPopData::ClientData(Text, Forward);
    Forward = false;
    FClientTail += Text;
    TakeClientLines();
}

void TOAuth2PopData::TakeClientLines() {
    size_t End;
    while (!FAwaiting && !FLoggedIn && (End = FClientTail.find('\n')) != std::string::npos) {
        std::string Line = FClientTail.substr(0, End + 1);
        FClientTail.erase(0, End + 1);
        if (Upper(Line.substr(0, 4)) == "QUIT" && FStep == stCommand) {
            // The provider ends the session as it would any other.
            bool Forward = false;
            TPopData::ClientData(Line, Forward);
            continue;
        }
        while (!Line.empty() && (Line.back() == '\n' || Line.back() == '\r'))
            Line.pop_back();
        ClientLine(Line);
    }
    if (FLoggedIn && !FClientTail.empty()) {
        // Commands sent right behind the login go the ordinary way.
        std::string Rest;
        Rest.swap(FClientTail);
        bool Forward = false;
        TPopData::ClientData(Rest, Forward);
        return;
    }
    // An unfinished line longer than any login, or more than a few lines held while the
    // provider answers the login, is no mail program's.
    const size_t LastLF = FClientTail.rfind('\n');
    const size_t Unfinished =
        LastLF == std::string::npos ? FClientTail.size() : FClientTail.size() - LastLF - 1;
    if (Unfinished > MaxLine || FClientTail.size() > 8 * MaxLine) {
        FClientTail.clear();
        SendToClient("-ERR Line too long\r\n");
    }
}

void TOAuth2PopData::ClientLine(const std::string& Line) {
    if (FStep != stCommand) {
        const TStep Step = FStep;
        FStep = stCommand;
        if (Line == "*") {
            SendToClient("-ERR [AUTH] Login cancelled\r\n");
            return;
        }
        const std::string Answer = DecodeSaslAnswer(Line);
        if (Step == stPlain) {
            std::string User, Password;
            if (!SplitSaslPlain(Answer, User, Password)) {
                SendToClient("-ERR [AUTH] Malformed login\r\n");
                return;
            }
            Login(User, Password);
        } else if (Step == stLoginUser) {
            FUser = Answer;
            FStep = stLoginPass;
            SendToClient("+ UGFzc3dvcmQ6\r\n"); // "Password:"
        } else {
            Login(FUser, Answer);
        }
        return;
    }
    std::string Verb, Rest;
    SplitCommand(Line, Verb, Rest);
    if (Verb == "CAPA") {
        // What this session speaks before the login; the provider's own list follows it.
        SendToClient(std::string("+OK Capability list follows\r\nTOP\r\nUSER\r\n") +
                     "SASL PLAIN LOGIN\r\nRESP-CODES\r\nAUTH-RESP-CODE\r\nUIDL\r\n" +
                     (LocalTlsOffered() ? "STLS\r\n" : "") + ".\r\n");
    } else if (Verb == "USER") {
        FUser = Rest;
        SendToClient("+OK\r\n");
    } else if (Verb == "PASS") {
        if (FUser.empty())
            SendToClient("-ERR USER first\r\n");
        else
            Login(FUser, Rest);
    } else if (Verb == "AUTH") {
        std::string Mech, Initial;
        SplitCommand(Rest, Mech, Initial);
        if (Mech.empty()) {
            SendToClient("+OK\r\nPLAIN\r\nLOGIN\r\n.\r\n");
        } else if (Mech == "PLAIN") {
            FStep = stPlain;
            if (Initial.empty())
                SendToClient("+ \r\n");
            else
                ClientLine(Initial);
        } else if (Mech == "LOGIN") {
            FStep = stLoginUser;
            if (Initial.empty())
                SendToClient("+ VXNlcm5hbWU6\r\n"); // "Username:"
            else
                ClientLine(Initial);
        } else {
            SendToClient("-ERR [AUTH] Only PLAIN and LOGIN here\r\n");
        }
    } else if (Verb == "STLS") {
        // Nothing the mail program sent behind STLS may count as sent under TLS.
        if (LocalTlsOffered() && FClientTail.empty()) {
            SendToClient("+OK Begin TLS negotiation\r\n");
            StartLocalTls();
            FUser.clear();
        } else {
            SendToClient("-ERR TLS not available\r\n");
        }
    } else if (Verb == "APOP") {
        SendToClient("-ERR [AUTH] Log in with USER and PASS\r\n");
    } else {
        SendToClient("-ERR Log in first\r\n");
    }
}

void TOAuth2PopData::Login(const std::string& User, const std::string& Password) {
    if (!CheckLocalPassword(Password, FLogin.LocalPasswordHash)) {
        SendToClient("-ERR [AUTH] Wrong password for the Corvessa account " + AccountName + "\r\n");
        return;
    }
    FUser = User;
    FRetried = false;
    if (FCapa == caNone) {
        // Which mechanism the provider takes the token by: its CAPA says, once a session.
        FCapa = caStatus;
        FAwaiting = true;
        SendToServer("CAPA\r\n");
        return;
    }
    ProviderLogin();
}

void TOAuth2PopData::ProviderLogin() {
    try {
        SendAuth(FLogin.Token(false));
    } catch (const std::exception& E) {
        FAwaiting = false;
        Host().ShowText(SignInAgainText() + ": " + E.what());
        SendToClient("-ERR [AUTH] " + SignInAgainText() + "\r\n");
    }
}

void TOAuth2PopData::SendAuth(const std::string& Token) {
    FAwaiting = true;
    SessionLog("AUTH " + FMechanism + " " + AccountName); // never the token
    std::string Host;
    int Port = 0;
    if (Pair) {
        const rSetup& S = Pair->Setup();
        Host = S.RemoteHost.empty() ? S.RemoteAddress : S.RemoteHost;
        Port = S.RemotePort;
    }
    SendToServer("AUTH " + FMechanism + " " + BearerResponse(FMechanism, FUser, Token, Host, Port) +
                 "\r\n");
}

void TOAuth2PopData::CapaLine(const std::string& Line) {
    if (FCapa == caStatus) {
        // A provider without CAPA lists nothing: XOAUTH2, as before CAPA was asked.
        FCapa = Line.rfind("+OK", 0) == 0 ? caList : caDone;
    } else if (Line == ".") {
        FCapa = caDone;
    } else {
        const size_t Blank = Line.find(' ');
        const QByteArray Word = QByteArray::fromStdString(Line.substr(0, Blank)).toUpper();
        if (Word == "SASL" && Blank != std::string::npos && FListed.size() < MaxLine)
            FListed += " " + Line.substr(Blank + 1);
        if (Word == "PIPELINING") FListsPipelining = true;
        return;
    }
    if (FCapa != caDone) return;
    TakeProviderCapabilities(FListsPipelining);
    FMechanism = BearerMechanism(FListed);
    ProviderLogin();
}

void TOAuth2PopData::ServerData(std::string& Text, bool& Forward) {
    if (!FAwaiting) return TPopData::ServerData(Text, Forward);
    Forward = false;
    FServerTail += Text;
    size_t End;
    while (FAwaiting && (End = FServerTail.find('\n')) != std::string::npos) {
        std::string Line = FServerTail.substr(0, End);
        FServerTail.erase(0, End + 1);
        if (!Line.empty() && Line.back() == '\r') Line.pop_back();
        ServerLine(Line);
    }
    if (FServerTail.size() > MaxLine) {
        FServerTail.clear();
        FAwaiting = false;
        SendToClient("-ERR [SYS/TEMP] The provider's answer to the login is too long\r\n");
    }
    if (FAwaiting || FClientTail.empty()) return;
    // The lines that waited for the login's answer, once this block is done with: the first
    // may start the mailbox check, which reads the provider.
    RunLater([](TPopData& S) { static_cast<TOAuth2PopData&>(S).TakeClientLines(); });
}

void TOAuth2PopData::ServerLine(const std::string& Line) {
    if (FCapa == caStatus || FCapa == caList) {
        CapaLine(Line);
        return;
    }
    if (Line.rfind("+OK", 0) == 0) {
        FAwaiting = false;
        FLoggedIn = true;
        // From here the session is in the authorization state as after PASS, so the mail
        // program's next command brings the mailbox check.
        std::string Pass = "PASS\r\n";
        TrackCommand(Pass);
        // The challenge sender signs in as the same user (with the token, not a password).
        LoginText = "<" + FUser + ">";
        LoginBegun = true;
        SendToClient("+OK Logged in\r\n");
        return;
    }
    if (Line.rfind("+ ", 0) == 0 || Line == "+") {
        // The provider explains its refusal in a challenge; the mechanism's answer to it
        // ends the exchange with -ERR.
        SendToServer(BearerErrorAnswer(FMechanism) + "\r\n");
        return;
    }
    FAwaiting = false;
    if (!FRetried) {
        // The token may have been revoked or run out early: one new one.
        FRetried = true;
        try {
            SendAuth(FLogin.Token(true));
            return;
        } catch (const std::exception& E) {
            Host().ShowText(SignInAgainText() + ": " + E.what());
        }
    } else {
        Host().ShowText(SignInAgainText());
    }
    SendToClient("-ERR [AUTH] " + SignInAgainText() + "\r\n");
}
