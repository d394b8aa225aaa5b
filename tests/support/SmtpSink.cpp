/*
 * Runs an SMTP server on a loopback port with its own thread. The constructor binds and listens,
 * then starts Serve, which accepts one connection at a time and hands it to Session; Session
 * answers command lines until QUIT, a closed peer or the stop flag. Settings from RejectRecipient
 * and RequireLogin, and the accepted mails in FMails, are shared with the test's thread under
 * FLock, while the two counters are atomics. Header and DecodedBody read a stored mail afterwards
 * and touch no shared state. The 100 ms poll timeouts let both loops notice the destructor's stop
 * flag within about that time.
 */
#include "SmtpSink.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cstring>
#include <stdexcept>

namespace {

// Casts to unsigned char first because std::toupper is undefined for negative char values, such as
// bytes above 127.
std::string Upper(std::string S) {
    for (char& C : S)
        C = static_cast<char>(std::toupper(static_cast<unsigned char>(C)));
    return S;
}

std::string Base64Decode(const std::string& S) {
    std::string Out;
    // Bits starts at -8, so a byte comes out only once 8 bits have gathered. For "QQ" ('Q' is 16),
    // Val becomes 16 with Bits -2, then 1040 with Bits 4, which yields (1040 >> 4) & 0xFF = 65.
    // Padding '=' and every other character outside the alphabet are skipped.
    int Val = 0, Bits = -8;
    for (unsigned char C : S) {
        int D;
        if (C >= 'A' && C <= 'Z')
            D = C - 'A';
        else if (C >= 'a' && C <= 'z')
            D = C - 'a' + 26;
        else if (C >= '0' && C <= '9')
            D = C - '0' + 52;
        else if (C == '+')
            D = 62;
        else if (C == '/')
            D = 63;
        else
            continue;
        Val = (Val << 6) | D;
        Bits += 6;
        if (Bits >= 0) {
            Out += static_cast<char>((Val >> Bits) & 0xFF);
            Bits -= 8;
        }
    }
    return Out;
}

// Takes the text between the first '<' and the last '>', so "RCPT TO:<a@b>" gives "a@b"; without
// such a pair the whole line comes back unchanged.
std::string Inside(const std::string& S) {
    const size_t A = S.find('<'), B = S.rfind('>');
    if (A == std::string::npos || B == std::string::npos || B < A) return S;
    return S.substr(A + 1, B - A - 1);
}

// Buffers received bytes, so several lines that arrive in one recv are handed out one at a time. A
// line ends only at CR LF.
class TLineReader {
public:
    explicit TLineReader(int Fd) : FFd(Fd) {}
    // False when the peer closed or the sink stops.
    bool ReadLine(std::string& Line, const std::atomic<bool>& Stop) {
        for (;;) {
            const size_t End = FBuf.find("\r\n");
            if (End != std::string::npos) {
                Line = FBuf.substr(0, End);
                FBuf.erase(0, End + 2);
                return true;
            }
            // The stop flag is checked only when no complete line is buffered, so lines already
            // received are still returned.
            if (Stop) return false;
            pollfd P{FFd, POLLIN, 0};
            // The 100 ms timeout makes a stop request seen within about 100 ms even when the peer
            // sends nothing.
            const int R = ::poll(&P, 1, 100);
            if (R == 0) continue;
            if (R < 0) return false;
            char Chunk[4096];
            const ssize_t N = ::recv(FFd, Chunk, sizeof Chunk, 0);
            // 0 means the peer closed and a negative value is an error; either ends the session.
            if (N <= 0) return false;
            FBuf.append(Chunk, static_cast<size_t>(N));
        }
    }

private:
    int FFd;
    std::string FBuf;
};

void Say(int Fd, const std::string& Text) {
    const std::string Line = Text + "\r\n";
    // MSG_NOSIGNAL keeps a write to a closed peer from raising SIGPIPE in the test process; a
    // failed send is left for the next read to notice.
    [[maybe_unused]] const ssize_t N = ::send(Fd, Line.data(), Line.size(), MSG_NOSIGNAL);
}

} // namespace

TSmtpSink::TSmtpSink() {
    FListen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in A{};
    A.sin_family = AF_INET;
    A.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The address is zeroed, so port 0 lets the system pick a free port, and getsockname reads it
    // back into A.
    socklen_t L = sizeof A;
    if (::bind(FListen, reinterpret_cast<sockaddr*>(&A), sizeof A) != 0 ||
        ::listen(FListen, 16) != 0 ||
        ::getsockname(FListen, reinterpret_cast<sockaddr*>(&A), &L) != 0) {
        ::close(FListen);
        throw std::runtime_error("the SMTP sink cannot listen on the loopback address");
    }
    FPort = ntohs(A.sin_port);
    // Started last, after the socket listens and FPort is set, because Serve uses FListen at once.
    FThread = std::thread([this] { Serve(); });
}

TSmtpSink::~TSmtpSink() {
    FStop = true;
    FThread.join();
    ::close(FListen);
}

void TSmtpSink::RejectRecipient(const std::string& Address) {
    std::lock_guard<std::mutex> G(FLock);
    FRejected.insert(Address);
}

void TSmtpSink::RequireLogin(const std::string& User, const std::string& Password) {
    std::lock_guard<std::mutex> G(FLock);
    FUser = User;
    FPassword = Password;
}

std::vector<TSmtpSink::TMail> TSmtpSink::Mails() const {
    std::lock_guard<std::mutex> G(FLock);
    return FMails;
}

void TSmtpSink::Serve() {
    while (!FStop) {
        pollfd P{FListen, POLLIN, 0};
        // On a timeout or error the loop goes back to check FStop.
        if (::poll(&P, 1, 100) <= 0) continue;
        const int Fd = ::accept4(FListen, nullptr, nullptr, SOCK_CLOEXEC);
        if (Fd < 0) continue;
        // Sessions run one after another, so a second client waits in the listen backlog until the
        // current session ends.
        ++FConnections;
        Session(Fd);
        ::close(Fd);
    }
}

void TSmtpSink::Session(int Fd) {
    TLineReader In(Fd);
    Say(Fd, "220 sink.test ESMTP ready");
    std::string Line;
    TMail Cur;
    std::string User, Password;
    bool LoggedIn = false;
    while (In.ReadLine(Line, FStop)) {
        // The command word is everything before the first blank, upper-cased, so "mail FROM:<x>"
        // counts as MAIL; arguments keep their case.
        const std::string Cmd = Upper(Line.substr(0, Line.find(' ')));
        if (Cmd == "EHLO") {
            Say(Fd, "250-sink.test");
            Say(Fd, "250-AUTH LOGIN");
            Say(Fd, "250 8BITMIME");
        } else if (Cmd == "HELO") {
            Say(Fd, "250 sink.test");
        } else if (Cmd == "AUTH") {
            ++FAuthAttempts;
            // "AUTH LOGIN " is 11 characters; anything after it is taken as an initial response
            // carrying the user name.
            std::string Arg = Line.size() > 11 ? Line.substr(11) : "";
            if (Arg.empty()) {
                Say(Fd, "334 VXNlcm5hbWU6");
                // Without an initial response, the next line after the first challenge is the user
                // name; a peer that closes here ends the session.
                if (!In.ReadLine(Arg, FStop)) return;
            }
            User = Base64Decode(Arg);
            Say(Fd, "334 UGFzc3dvcmQ6");
            std::string P;
            if (!In.ReadLine(P, FStop)) return;
            Password = Base64Decode(P);
            std::lock_guard<std::mutex> G(FLock);
            // Until RequireLogin is called, FUser is empty and any credentials are accepted.
            if (FUser.empty() || (User == FUser && Password == FPassword)) {
                LoggedIn = true;
                Say(Fd, "235 Authentication successful");
            } else {
                Say(Fd, "535 Authentication failed");
            }
        } else if (Cmd == "MAIL") {
            bool Refuse;
            {
                std::lock_guard<std::mutex> G(FLock);
                // Mail is refused only when a login is required and this session has not logged
                // in.
                Refuse = !FUser.empty() && !LoggedIn;
            }
            if (Refuse) {
                Say(Fd, "530 Authentication required");
                continue;
            }
            // A new MAIL drops the recipients collected so far.
            Cur = TMail{};
            Cur.From = Inside(Line);
            Cur.AuthUser = LoggedIn ? User : "";
            Cur.AuthPassword = LoggedIn ? Password : "";
            Say(Fd, "250 OK");
        } else if (Cmd == "RCPT") {
            const std::string To = Inside(Line);
            bool Rejected;
            {
                std::lock_guard<std::mutex> G(FLock);
                Rejected = FRejected.count(To) > 0;
            }
            if (Rejected) {
                Say(Fd, "550 No such user");
            } else {
                Cur.Recipients.push_back(To);
                Say(Fd, "250 OK");
            }
        } else if (Cmd == "DATA") {
            // DATA is refused without an accepted recipient, and then no data lines are read.
            if (Cur.Recipients.empty()) {
                Say(Fd, "554 No valid recipients");
                continue;
            }
            Say(Fd, "354 End data with <CR><LF>.<CR><LF>");
            std::string Data;
            while (In.ReadLine(Line, FStop)) {
                if (Line == ".") break;
                // Undoes dot-stuffing, so ".." becomes "."; CR LF is put back on each line. If the
                // peer closes mid-data, whatever was read is still stored.
                if (!Line.empty() && Line[0] == '.') Line.erase(0, 1);
                Data += Line + "\r\n";
            }
            Cur.Data = Data;
            {
                std::lock_guard<std::mutex> G(FLock);
                FMails.push_back(Cur);
            }
            // Cleared so that a following DATA without new RCPT commands gets 554.
            Cur = TMail{};
            Say(Fd, "250 OK queued");
        } else if (Cmd == "NOOP") {
            Say(Fd, "250 OK");
        } else if (Cmd == "RSET") {
            Cur = TMail{};
            Say(Fd, "250 OK");
        } else if (Cmd == "QUIT") {
            Say(Fd, "221 Bye");
            return;
        } else {
            Say(Fd, "502 Command not implemented");
        }
    }
}

// Scans the header lines up to the first empty line and compares the name case-insensitively,
// including its colon. Leading blanks are stripped from the value, so "Subject:  Hi" gives "Hi".
// An absent header gives an empty string.
std::string TSmtpSink::Header(const TMail& M, const std::string& Name) {
    const std::string Key = Upper(Name) + ":";
    size_t Pos = 0;
    while (Pos < M.Data.size()) {
        size_t End = M.Data.find("\r\n", Pos);
        if (End == std::string::npos) End = M.Data.size();
        const std::string Line = M.Data.substr(Pos, End - Pos);
        if (Line.empty()) break;
        if (Upper(Line.substr(0, Key.size())) == Key) {
            std::string V = Line.substr(Key.size());
            while (!V.empty() && V[0] == ' ')
                V.erase(0, 1);
            return V;
        }
        Pos = End + 2;
    }
    return {};
}

// Takes the text after the first empty line. A soft break "=" CR LF is removed and "=XX" with two
// hex digits becomes that byte, so "=41" gives 'A'; any other '=' is copied as it is.
std::string TSmtpSink::DecodedBody(const TMail& M) {
    const size_t Start = M.Data.find("\r\n\r\n");
    if (Start == std::string::npos) return {};
    const std::string Body = M.Data.substr(Start + 4);
    std::string Out;
    for (size_t I = 0; I < Body.size(); ++I) {
        if (Body[I] == '=' && I + 2 < Body.size() + 1) {
            if (Body.compare(I, 3, "=\r\n") == 0) {
                I += 2;
                continue;
            }
            if (I + 2 < Body.size() && std::isxdigit(static_cast<unsigned char>(Body[I + 1])) &&
                std::isxdigit(static_cast<unsigned char>(Body[I + 2]))) {
                Out += static_cast<char>(std::stoi(Body.substr(I + 1, 2), nullptr, 16));
                I += 2;
                continue;
            }
        }
        Out += Body[I];
    }
    return Out;
}
