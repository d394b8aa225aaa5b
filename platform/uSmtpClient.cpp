/*
 * Builds and sends mail over SMTP with one libcurl easy handle held in TImpl. Connect configures
 * the handle through Setup and performs a NOOP, so libcurl opens and authenticates the session and
 * keeps it cached. Send then reuses that session, sending MAIL FROM, RCPT and an upload of the
 * text that BuildMessage produces. For bearer tokens, a debug callback collects the AUTH
 * mechanisms from the EHLO reply, so Connect can check that the chosen mechanism was offered and
 * fall back from XOAUTH2 to OAUTHBEARER. Fail turns libcurl codes into exceptions with the secrets
 * masked.
 */
#include "platform/uSmtpClient.h"

#include "common/uVxUtil.h"
#include "platform/uTlsSecurity.h"

#include <curl/curl.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <ctime>
#include <mutex>
#include <random>

namespace {

// A header value must stay on its own line: a line break from mail text would start a new
// header (or the body) of our message.
std::string OneLine(const std::string& S) {
    std::string R;
    R.reserve(S.size());
    for (char C : S)
        R += (C == '\r' || C == '\n') ? ' ' : C;
    return R;
}

// Accepts only printable ASCII (32..126). A tab, a line break or any byte of a UTF-8 sequence
// fails, which sends a subject to EncodeHeaderWords.
bool PlainAscii(const std::string& S) {
    for (unsigned char C : S)
        if (C < 32 || C > 126) return false;
    return true;
}

// RFC 2047 words of at most 39 octets each (lines stay within 78 characters), never cutting a UTF-8
// sequence, folded.
std::string EncodeHeaderWords(const std::string& S) {
    static const char B64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string R;
    size_t Pos = 0;
    while (Pos < S.size()) {
        // Backs off while the byte just after the cut is a UTF-8 continuation byte (10xxxxxx), so
        // each word ends on a character boundary. Len > 1 keeps the loop moving. Example: 38 ASCII
        // bytes followed by a 3-byte character give Len 39, then 38.
        size_t Len = std::min<size_t>(39, S.size() - Pos);
        while (Len > 1 && Pos + Len < S.size() &&
               (static_cast<unsigned char>(S[Pos + Len]) & 0xC0) == 0x80)
            --Len;
        const std::string Chunk = S.substr(Pos, Len);
        Pos += Len;
        std::string Enc;
        // Base64 of the chunk: three bytes become four symbols, and a last group of one or two
        // bytes is padded with '='.
        for (size_t I = 0; I < Chunk.size(); I += 3) {
            unsigned V = static_cast<unsigned char>(Chunk[I]) << 16;
            if (I + 1 < Chunk.size()) V |= static_cast<unsigned char>(Chunk[I + 1]) << 8;
            if (I + 2 < Chunk.size()) V |= static_cast<unsigned char>(Chunk[I + 2]);
            Enc += B64[(V >> 18) & 63];
            Enc += B64[(V >> 12) & 63];
            Enc += I + 1 < Chunk.size() ? B64[(V >> 6) & 63] : '=';
            Enc += I + 2 < Chunk.size() ? B64[V & 63] : '=';
        }
        // Every word after the first goes on a continuation line (CR LF and a space). Whitespace
        // between adjacent encoded words is not part of the decoded text.
        if (!R.empty()) R += "\r\n ";
        R += "=?UTF-8?B?" + Enc + "?=";
    }
    return R;
}

// Local time with its UTC offset turned into ±hhmm: tm_gmtoff -18000 gives Off -300, written
// "-0500". Day and month names come from fixed tables, not from the locale, and the % 7 and % 12
// keep the indices in range.
std::string RfcDate() {
    static const char* const Days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char* const Months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const std::time_t Now = std::time(nullptr);
    std::tm L{};
    localtime_r(&Now, &L);
    const long Off = L.tm_gmtoff / 60;
    char Buf[64];
    std::snprintf(Buf, sizeof Buf, "%s, %02d %s %04d %02d:%02d:%02d %c%02ld%02ld",
                  Days[L.tm_wday % 7], L.tm_mday, Months[L.tm_mon % 12], L.tm_year + 1900,
                  L.tm_hour, L.tm_min, L.tm_sec, Off < 0 ? '-' : '+', std::labs(Off) / 60,
                  std::labs(Off) % 60);
    return Buf;
}

// Produces "<time.counter.random@domain>": clock ticks in hex, a per-process counter and 64 random
// bits. The generator is shared static state, so it is read under GenLock. The domain is the part
// of From after the last '@'.
std::string MessageId(const std::string& From) {
    static std::atomic<unsigned> Counter{0};
    static std::mt19937_64 Gen{std::random_device{}()};
    static std::mutex GenLock;
    unsigned long long R;
    {
        std::lock_guard<std::mutex> G(GenLock);
        R = Gen();
    }
    const size_t At = From.rfind('@');
    std::string Domain = At == std::string::npos ? "localhost" : From.substr(At + 1);
    // Falls back to "localhost" when there is no '@', the domain is empty or not plain ASCII, or
    // it holds '<', '>' or a blank, any of which would break the angle-bracketed ID.
    if (Domain.empty() || !PlainAscii(Domain) || Domain.find_first_of("<> ") != std::string::npos)
        Domain = "localhost";
    // Holds two hex numbers of at most 16 digits, a decimal counter of at most 10 digits and two
    // dots.
    char Buf[80];
    std::snprintf(Buf, sizeof Buf, "%llx.%u.%llx",
                  static_cast<unsigned long long>(
                      std::chrono::system_clock::now().time_since_epoch().count()),
                  Counter.fetch_add(1), R);
    return "<" + std::string(Buf) + "@" + Domain + ">";
}

// Server replies are not needed. Returning the full size tells libcurl that everything was
// consumed.
size_t Discard(char*, size_t Size, size_t N, void*) {
    return Size * N;
}

// A read cursor over the message text. Text must stay alive until curl_easy_perform returns.
struct TUpload {
    const std::string* Text = nullptr;
    size_t Pos = 0;
};

// Copies at most Room bytes from the cursor. Once Pos reaches the end it returns 0, which tells
// libcurl the upload is complete.
size_t ReadUpload(char* Buffer, size_t Size, size_t N, void* User) {
    auto* U = static_cast<TUpload*>(User);
    const size_t Room = Size * N;
    const size_t Left = U->Text->size() - U->Pos;
    const size_t Take = std::min(Room, Left);
    std::memcpy(Buffer, U->Text->data() + U->Pos, Take);
    U->Pos += Take;
    return Take;
}

// The server's lines as libcurl reads them: only its EHLO reply's AUTH line is kept (what we
// send, the token among it, is never looked at).
int ReadServerLines(CURL*, curl_infotype Type, char* Data, size_t Size, void* User) {
    // Only incoming header data, which for SMTP means server reply lines, is examined. Returning 0
    // is what libcurl requires of a debug callback.
    if (Type != CURLINFO_HEADER_IN) return 0;
    auto* Mechanisms = static_cast<std::string*>(User);
    std::string Line(Data, Size);
    while (!Line.empty() && (Line.back() == '\n' || Line.back() == '\r'))
        Line.pop_back();
    // Matches "250-AUTH ..." or "250 AUTH=..."; a size above 9 keeps both substr calls in range.
    // Example: "250-AUTH PLAIN xoauth2" appends " PLAIN XOAUTH2 ", so Offers("XOAUTH2") finds "
    // XOAUTH2 ".
    if (Line.size() > 9 && Line.compare(0, 3, "250") == 0 && (Line[3] == '-' || Line[3] == ' ')) {
        std::string Word = Line.substr(4, 5);
        for (char& C : Word)
            if (C >= 'a' && C <= 'z') C = char(C - 32);
        if (Word == "AUTH " || Word == "AUTH=") {
            Mechanisms->append(" ").append(Line.substr(9)).append(" ");
            for (char& C : *Mechanisms)
                if (C >= 'a' && C <= 'z') C = char(C - 32);
        }
    }
    return 0;
}

} // namespace

// Holds the handle across Connect and Send so libcurl's connection cache keeps the session. Rcpt
// must outlive each perform, because libcurl reads it during the transfer.
struct SmtpClient::TImpl {
    CURL* Curl = nullptr;
    char ErrorBuffer[CURL_ERROR_SIZE] = {};
    curl_slist* Rcpt = nullptr;
    std::string Mechanisms; // " XOAUTH2 PLAIN " as the last EHLO listed them
    // Searching with a blank on each side matches whole words only, so "XOAUTH2" does not match a
    // longer token that contains it.
    bool Offers(const char* Mechanism) const {
        return Mechanisms.find(std::string(" ") + Mechanism + " ") != std::string::npos;
    }
    ~TImpl() {
        if (Rcpt) curl_slist_free_all(Rcpt);
        if (Curl) curl_easy_cleanup(Curl); // sends QUIT on an open connection
    }
};

SmtpClient::SmtpClient() : FImpl(std::make_unique<TImpl>()) {
    CurlGlobalInit();
}

SmtpClient::~SmtpClient() = default;

// Prefers the detailed text libcurl wrote into ErrorBuffer, and falls back to the generic text for
// Code. An empty secret is skipped because it would match at every position and never stop the
// loop.
void SmtpClient::Fail(const std::string& What, int Code) {
    std::string Detail = FImpl->ErrorBuffer;
    if (Detail.empty()) Detail = curl_easy_strerror(static_cast<CURLcode>(Code));
    // libcurl's texts name hosts and replies, never the password; keep it that way if a
    // server echoes it back.
    for (const std::string* Secret : {&Password, &Bearer})
        if (!Secret->empty())
            for (size_t P; (P = Detail.find(*Secret)) != std::string::npos;)
                Detail.replace(P, Secret->size(), "****");
    // A refused login gets its own type, so the caller can tell it apart from other failures (for
    // example, to fetch a new token).
    if (Code == CURLE_LOGIN_DENIED) throw ESmtpLoginRefused(What + ": " + Detail);
    throw ESmtpError(What + ": " + Detail);
}

// Checks Host and Port before touching libcurl. A blank, control or non-ASCII character, or one of
// "/@?#\", would change how the URL built below is read, so each of these raises ESmtpError.
void SmtpClient::Setup() {
    const std::string H = TrimText(Host);
    if (H.empty()) throw ESmtpError("No SMTP host given");
    for (unsigned char C : H)
        if (C <= ' ' || C > 126 || std::strchr("/@?#\\", C))
            throw ESmtpError("Invalid SMTP host name: " + OneLine(H));
    if (Port <= 0 || Port > 65535) throw ESmtpError("Invalid SMTP port: " + std::to_string(Port));
    // An existing handle is kept, and every option is set again on it.
    if (!FImpl->Curl) {
        FImpl->Curl = curl_easy_init();
        if (!FImpl->Curl) throw ESmtpError("Cannot create an SMTP connection");
    }
    CURL* C = FImpl->Curl;
    const bool V6 = H.find(':') != std::string::npos && H.front() != '[';
    const std::string Url = (Tls == stImplicit ? "smtps://" : "smtp://") +
                            (V6 ? "[" + H + "]" : H) + ":" + std::to_string(Port);
    curl_easy_setopt(C, CURLOPT_URL, Url.c_str());
    curl_easy_setopt(C, CURLOPT_ERRORBUFFER, FImpl->ErrorBuffer);
    curl_easy_setopt(C, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(C, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(ConnectTimeoutMs));
    curl_easy_setopt(C, CURLOPT_TIMEOUT_MS, static_cast<long>(TimeoutMs));
    curl_easy_setopt(C, CURLOPT_WRITEFUNCTION, Discard);
    // stRequired and stImplicit both demand TLS. With stImplicit, the smtps scheme starts TLS
    // before the greeting.
    curl_easy_setopt(C, CURLOPT_USE_SSL,
                     Tls == stNone  ? static_cast<long>(CURLUSESSL_NONE)
                     : Tls == stTry ? static_cast<long>(CURLUSESSL_TRY)
                                    : static_cast<long>(CURLUSESSL_ALL));
    SetCurlVerification(C);
    if (AuthenticationType == saLogin) {
        curl_easy_setopt(C, CURLOPT_USERNAME, Username.c_str());
        curl_easy_setopt(C, CURLOPT_PASSWORD, Password.c_str());
        curl_easy_setopt(C, CURLOPT_LOGIN_OPTIONS, "AUTH=LOGIN");
    } else if (AuthenticationType == saBearer) {
        curl_easy_setopt(C, CURLOPT_USERNAME, Username.c_str());
        curl_easy_setopt(C, CURLOPT_PASSWORD, nullptr);
        curl_easy_setopt(C, CURLOPT_XOAUTH2_BEARER, Bearer.c_str());
        // The token goes with the AUTH command, as the providers expect it.
        curl_easy_setopt(C, CURLOPT_SASL_IR, 1L);
        // One mechanism at a time: left to choose, libcurl would take CRAM-MD5 or OAUTHBEARER
        // before XOAUTH2, which is what the large providers list first.
        curl_easy_setopt(C, CURLOPT_LOGIN_OPTIONS, ("AUTH=" + FBearerMechanism).c_str());
        // The EHLO reply says which of the two the server takes.
        curl_easy_setopt(C, CURLOPT_DEBUGFUNCTION, ReadServerLines);
        curl_easy_setopt(C, CURLOPT_DEBUGDATA, &FImpl->Mechanisms);
        // libcurl calls the debug function only while verbose output is on.
        curl_easy_setopt(C, CURLOPT_VERBOSE, 1L);
    } else {
        // Clears any credentials, so no login is attempted.
        curl_easy_setopt(C, CURLOPT_USERNAME, nullptr);
        curl_easy_setopt(C, CURLOPT_PASSWORD, nullptr);
        curl_easy_setopt(C, CURLOPT_LOGIN_OPTIONS, nullptr);
    }
}

// Each attempt drops the old handle and builds a fresh one. The loop runs at most twice: once with
// XOAUTH2, and once with OAUTHBEARER when the first EHLO listed only that mechanism.
void SmtpClient::Connect() {
    FBearerMechanism = "XOAUTH2";
    for (;;) {
        Disconnect();
        Setup();
        CURL* C = FImpl->Curl;
        // Clears the error text and the mechanism list so that nothing carries over from an
        // earlier attempt.
        FImpl->ErrorBuffer[0] = 0;
        FImpl->Mechanisms.clear();
        // NOOP runs the whole opening (greeting, EHLO, STARTTLS, AUTH) and leaves the
        // connection in the handle's cache, where every Send finds it again.
        curl_easy_setopt(C, CURLOPT_UPLOAD, 0L);
        curl_easy_setopt(C, CURLOPT_MAIL_RCPT, nullptr);
        curl_easy_setopt(C, CURLOPT_CUSTOMREQUEST, "NOOP");
        const CURLcode Rc = curl_easy_perform(C);
        // Resets the custom request so that Send performs a normal mail transaction.
        curl_easy_setopt(C, CURLOPT_CUSTOMREQUEST, nullptr);
        if (Rc == CURLE_OK && AuthenticationType == saBearer &&
            !FImpl->Offers(FBearerMechanism.c_str())) {
            // libcurl goes on without a login where the server lists none; the token's
            // owner would send as nobody.
            Disconnect();
            throw ESmtpError("Connect failed: the server offers no login");
        }
        if (Rc == CURLE_OK) break;
        Disconnect();
        // LOGIN_DENIED while the mechanism is missing from the EHLO list means libcurl never sent
        // AUTH. When the mechanism is listed, the server itself refused, and Fail raises
        // ESmtpLoginRefused.
        if (AuthenticationType == saBearer && Rc == CURLE_LOGIN_DENIED &&
            !FImpl->Offers(FBearerMechanism.c_str())) {
            // libcurl stopped before any AUTH: the server does not list the mechanism.
            if (FBearerMechanism == "XOAUTH2" && FImpl->Offers("OAUTHBEARER")) {
                FBearerMechanism = "OAUTHBEARER";
                continue;
            }
            throw ESmtpError("Connect failed: the server takes neither XOAUTH2 nor OAUTHBEARER");
        }
        Fail("Connect failed", Rc);
    }
    FConnected = true;
}

// Uses the handle that Connect left. Without one, Setup builds a handle, and this perform opens
// and authenticates the connection itself.
void SmtpClient::Send(const rSmtpMessage& Message) {
    if (!FImpl->Curl) Setup();
    CURL* C = FImpl->Curl;
    const std::string From = BareAddress(OneLine(Message.From));
    if (Message.Recipients.empty()) throw ESmtpError("Send failed: no recipient");
    // The recipient list is rebuilt for each message and kept in TImpl, because libcurl reads it
    // during the perform.
    if (FImpl->Rcpt) {
        curl_slist_free_all(FImpl->Rcpt);
        FImpl->Rcpt = nullptr;
    }
    for (const std::string& R : Message.Recipients)
        FImpl->Rcpt = curl_slist_append(FImpl->Rcpt, ("<" + BareAddress(OneLine(R)) + ">").c_str());
    const std::string Text = BuildMessage(Message);
    // Text and Upload live on this stack frame, and READDATA is cleared after the perform, so the
    // handle keeps no pointer into the frame.
    TUpload Upload{&Text, 0};
    FImpl->ErrorBuffer[0] = 0;
    curl_easy_setopt(C, CURLOPT_CUSTOMREQUEST, nullptr);
    curl_easy_setopt(C, CURLOPT_MAIL_FROM, ("<" + From + ">").c_str());
    curl_easy_setopt(C, CURLOPT_MAIL_RCPT, FImpl->Rcpt);
    curl_easy_setopt(C, CURLOPT_READFUNCTION, ReadUpload);
    curl_easy_setopt(C, CURLOPT_READDATA, &Upload);
    curl_easy_setopt(C, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(Text.size()));
    curl_easy_setopt(C, CURLOPT_UPLOAD, 1L);
    const CURLcode Rc = curl_easy_perform(C);
    // Returns the handle to a plain state, so no upload or recipient list is left over for the
    // next request.
    curl_easy_setopt(C, CURLOPT_UPLOAD, 0L);
    curl_easy_setopt(C, CURLOPT_MAIL_RCPT, nullptr);
    curl_easy_setopt(C, CURLOPT_READDATA, nullptr);
    if (Rc != CURLE_OK) Fail("Send failed", Rc);
}

// Dropping the handle drops its cached connection, so the next Connect or Send starts a new
// session. With no handle, only FConnected is cleared.
void SmtpClient::Disconnect() {
    if (FImpl->Curl) {
        curl_easy_cleanup(FImpl->Curl);
        FImpl->Curl = nullptr;
    }
    FConnected = false;
}

std::string SmtpClient::BareAddress(const std::string& Recipient) {
    std::string S = TrimText(Recipient);
    const size_t Open = S.find('<');
    if (Open != std::string::npos) {
        const size_t Close = S.find('>', Open + 1);
        S = S.substr(Open + 1, Close == std::string::npos ? std::string::npos : Close - Open - 1);
    }
    std::string R;
    for (char Ch : S)
        if (Ch != '<' && Ch != '>' && Ch != '\r' && Ch != '\n') R += Ch;
    return TrimText(R);
}

// Splits at LF, dropping a CR before it. Each line is cut at the last blank at or before Width,
// or, when there is none, at the first blank after Width. The blank at each cut is dropped.
// Example, Width 10: "aaaa bbbb cccc" gives "aaaa bbbb" and "cccc".
std::vector<std::string> SmtpClient::WrapLines(const std::string& Text, size_t Width) {
    std::vector<std::string> Lines;
    size_t Start = 0;
    // Empty text yields one empty line, and a trailing LF yields a final empty line. The End ==
    // size check below ends the loop.
    while (Start <= Text.size()) {
        size_t End = Text.find('\n', Start);
        if (End == std::string::npos) End = Text.size();
        std::string Line = Text.substr(Start, End - Start);
        if (!Line.empty() && Line.back() == '\r') Line.pop_back();
        while (Line.size() > Width) {
            size_t Cut = Line.rfind(' ', Width);
            // A blank at position 0 would produce an empty line, so the search goes forward
            // instead.
            if (Cut == std::string::npos || Cut == 0) Cut = Line.find(' ', Width);
            if (Cut == std::string::npos) break;
            Lines.push_back(Line.substr(0, Cut));
            Line.erase(0, Cut + 1);
        }
        Lines.push_back(Line);
        if (End == Text.size()) break;
        Start = End + 1;
    }
    return Lines;
}

// Printable ASCII other than '=' passes as it is. A blank or tab passes unless it is the last
// character on the line, where it would be lost, so it becomes =20 or =09. Every other byte
// becomes =XX: 'é' in UTF-8 gives "=C3=A9". A '.' at column 0 becomes =2E, so SMTP's lone-dot end
// marker never appears.
std::string SmtpClient::QuotedPrintable(const std::vector<std::string>& Lines) {
    static const char Hex[] = "0123456789ABCDEF";
    std::string R;
    for (size_t L = 0; L < Lines.size(); ++L) {
        const std::string& Line = Lines[L];
        std::string Out;
        size_t Col = 0;
        for (size_t I = 0; I < Line.size(); ++I) {
            const unsigned char C = static_cast<unsigned char>(Line[I]);
            const bool Last = I + 1 == Line.size();
            std::string Piece;
            if ((C >= 33 && C <= 126 && C != '=' && !(C == '.' && Col == 0)) ||
                ((C == ' ' || C == '\t') && !Last))
                Piece = std::string(1, static_cast<char>(C));
            else
                Piece = {'=', Hex[C >> 4], Hex[C & 15]};
            // 75 characters and the soft break "=" make at most 76.
            if (Col + Piece.size() > 75) {
                Out += "=\r\n";
                Col = 0;
                if (Piece == ".") Piece = "=2E";
            }
            Out += Piece;
            Col += Piece.size();
        }
        R += Out;
        // Lines are joined with CR LF, and the text ends with exactly one CR LF.
        if (L + 1 < Lines.size()) R += "\r\n";
    }
    return R + "\r\n";
}

// Headers in order: From, To (each recipient on its own folded line), Subject, Date, Message-ID,
// the extra headers, then the MIME headers, a blank line and the body. Every header value passes
// through OneLine first.
std::string SmtpClient::BuildMessage(const rSmtpMessage& M) {
    std::string H;
    const std::string From = BareAddress(OneLine(M.From));
    H += "From: <" + From + ">\r\n";
    std::string To;
    for (const std::string& R : M.Recipients)
        To += (To.empty() ? "" : ",\r\n ") + ("<" + BareAddress(OneLine(R)) + ">");
    H += "To: " + To + "\r\n";
    const std::string Subject = OneLine(M.Subject);
    // A subject stays raw when it is printable ASCII and at most 900 characters long; any other
    // subject is sent as RFC 2047 words.
    H += "Subject: " +
         (PlainAscii(Subject) && Subject.size() <= 900 ? Subject : EncodeHeaderWords(Subject)) +
         "\r\n";
    H += "Date: " + RfcDate() + "\r\n";
    H += "Message-ID: " + MessageId(From) + "\r\n";
    for (const auto& [Name, Value] : M.ExtraHeaders)
        H += OneLine(Name) + ": " + OneLine(Value) + "\r\n";
    H += "MIME-Version: 1.0\r\n";
    // Any ContentType other than exactly "text/html" is sent as text/plain.
    const std::string Type = M.ContentType == "text/html" ? "text/html" : "text/plain";
    H += "Content-Type: " + Type + "; charset=UTF-8\r\n";
    H += "Content-Transfer-Encoding: quoted-printable\r\n";
    return H + "\r\n" + QuotedPrintable(M.Body);
}
