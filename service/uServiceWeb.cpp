/*
 * Serves the validation page. A guard TCP server checks each connection's header block before Qt's
 * HTTP machinery reads it, and handleRequest then answers the request. A GET stores fresh digits
 * under the pair's "pending:" key and shows them in a form. A POST with matching digits first
 * writes the pair's "used:" key, then mails the return postage over SMTP, then erases the pending
 * key. Respond writes every answer, counts it, may log it, and closes the connection, so each
 * request passes the guard anew. The constructor imports old used links, and Start must run before
 * anything is served.
 */
#include "service/uServiceWeb.h"

#include <QHostAddress>
#include <QHttpServerRequest>
#include <QHttpServerResponder>
#include <QRandomGenerator>
#include <QTcpSocket>
#include <QUrlQuery>

#include <QDateTime>
#include <QTcpServer>
#include <QTimer>
#include <functional>
#include <memory>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sys/socket.h>
#include <unistd.h>

#include "common/uErrors.h"
#include "common/uVxUtil.h"
#include "platform/uIniFile.h"
#include "platform/uSmtpClient.h"
#include "service/uServiceAddress.h"
#include "service/uServiceMetrics.h"
#include "service/uServiceUdp.h"

namespace {

// Longest address, in bytes, that PlausibleAddress accepts.
constexpr size_t MaxAddress = 254;
// Seconds in a day; LinkDays times this is the store lifetime of pending and used entries.
constexpr std::int64_t Day = 86400;
// What a refused connection may still send before it is cut off, and how long it may take.
constexpr qint64 MaxDiscard = 1024 * 1024;
constexpr int LingerMs = 5000;

// The key of a validation link: the pair, each address in its one canonical spelling, so
// "Me@Home.Test." and "me@home.test" are one link.
std::string LinkKey(const std::string& Recipient, const std::string& Sender) {
    return CanonicalAddress(Recipient) + " " + CanonicalAddress(Sender);
}

// Parses a whole decimal port after trimming. Empty text, trailing characters (strtol leaves End
// on them), a negative value or one above 65535 raise Exception naming What: " 8080 " gives 8080,
// while "80x" throws.
int PortValue(const std::string& What, const std::string& Text) {
    const std::string T = TrimText(Text);
    char* End = nullptr;
    const long V = std::strtol(T.c_str(), &End, 10);
    if (T.empty() || *End || V < 0 || V > 65535)
        throw Exception("Invalid value for " + What + ": \"" + Text + "\" (expected 0 to 65535)");
    return static_cast<int>(V);
}

// Only Title is escaped here, so callers must escape anything they put into Body.
std::string Page(const std::string& Title, const std::string& Body) {
    return "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>" + HtmlEscape(Title) +
           "</title></head>\n<body>\n<h1>" + HtmlEscape(Title) + "</h1>\n" + Body +
           "\n</body></html>\n";
}

} // namespace

// Needs exactly one '@' that is neither first nor last: "a@b" passes, while "@b", "a@" and "a@b@c"
// fail.
bool PlausibleAddress(const std::string& A) {
    if (A.empty() || A.size() > MaxAddress) return false;
    const size_t At = A.find('@');
    if (At == std::string::npos || At == 0 || At + 1 == A.size() ||
        A.find('@', At + 1) != std::string::npos)
        return false;
    // The bytes are unsigned, so UTF-8 bytes above 127 pass; only space, control characters, DEL
    // and the listed punctuation fail.
    for (unsigned char C : A)
        if (C <= ' ' || C == 127 || C == '<' || C == '>' || C == '"' || C == '\\' || C == ',' ||
            C == ';')
            return false;
    return true;
}

// Settings are layered: struct defaults, then the ini file, then the environment. An absent key
// keeps the earlier value, and a bad port raises from PortValue.
rServiceWebConfig LoadServiceWebConfig(const rServiceConfig& Config) {
    rServiceWebConfig W;
    const TIniFile Ini(Config.Folder + "/CorvessaService.Ini");
    // Reading only when the key exists keeps the default, since PortValue would reject the empty
    // fallback.
    if (Ini.ValueExists("SERVICE", "Web Port"))
        W.WebPort = PortValue("Web Port", Ini.ReadString("SERVICE", "Web Port", ""));
    W.SmtpHost = TrimText(Ini.ReadString("SMTP", "Host", W.SmtpHost));
    if (Ini.ValueExists("SMTP", "Port"))
        W.SmtpPort = PortValue("SMTP Port", Ini.ReadString("SMTP", "Port", ""));
    if (const char* E = std::getenv("CORVESSA_SERVICE_WEB_PORT"); E && *E)
        W.WebPort = PortValue("Web Port", E);
    if (const char* E = std::getenv("CORVESSA_SERVICE_SMTP_HOST"); E && *E)
        W.SmtpHost = TrimText(E);
    if (const char* E = std::getenv("CORVESSA_SERVICE_SMTP_PORT"); E && *E)
        W.SmtpPort = PortValue("SMTP Port", E);
    // A host that trims to empty, whether from the file or the environment, falls back to the
    // loopback address.
    if (W.SmtpHost.empty()) W.SmtpHost = "127.0.0.1";
    return W;
}

// Looks at each connection's header block before Qt HTTP Server reads anything: that
// server keeps a whole request in memory, so a request too large for the page is answered
// here and cut off. A connection that passes carries one request only (the page closes it
// after answering), so every request meets this check.
class TGuardServer : public QTcpServer {
public:
    // Refused receives the status of each refusal, so the owner can count refusals with the page's
    // answers.
    explicit TGuardServer(std::function<void(int)> Refused, QObject* Parent)
        : QTcpServer(Parent), FRefused(std::move(Refused)) {}

protected:
    void incomingConnection(qintptr Descriptor) override {
        // Each accepted descriptor gets its own socket parented to the guard; if adoption fails,
        // the socket is deleted and nothing is passed on.
        auto* S = new QTcpSocket(this);
        if (!S->setSocketDescriptor(Descriptor)) {
            delete S;
            return;
        }
        // What the socket buffers for us is bounded too; the rest waits in the kernel.
        S->setReadBufferSize(TServiceWeb::MaxHeaderBytes + TServiceWeb::MaxBodyBytes + 4096);
        // The socket deletes itself once the peer is gone, whether it was refused or handed over.
        connect(S, &QTcpSocket::disconnected, S, &QObject::deleteLater);
        // Vet runs on each chunk that arrives until the header block has been judged.
        connect(S, &QTcpSocket::readyRead, this, [this, S] { Vet(S); });
    }

private:
    void Vet(QTcpSocket* S) {
        // Peeking leaves the bytes buffered for the HTTP server. Taking four bytes past the limit
        // lets a block without a terminator be judged too long once it exceeds MaxHeaderBytes.
        const QByteArray Head = S->peek(TServiceWeb::MaxHeaderBytes + 4);
        const qsizetype End = Head.indexOf("\r\n\r\n");
        if (End < 0) {
            if (Head.size() > TServiceWeb::MaxHeaderBytes)
                Refuse(S, 431, "Request Header Fields Too Large");
            return; // the rest of the header block is still coming
        }
        // The block is counted with its terminator: with MaxHeaderBytes 16384, a terminator at
        // index 16381 gives 16385 and is refused.
        if (End + 4 > TServiceWeb::MaxHeaderBytes) {
            Refuse(S, 431, "Request Header Fields Too Large");
            return;
        }
        qint64 Length = 0;
        // Lines split on '\n' are trimmed, which drops a CRLF line's '\r'. Lines without a colon
        // are skipped, and other header names are ignored.
        for (const QByteArray& Line : Head.left(End).split('\n')) {
            const qsizetype Colon = Line.indexOf(':');
            if (Colon < 0) continue;
            const QByteArray Name = Line.left(Colon).trimmed().toLower();
            const QByteArray Value = Line.mid(Colon + 1).trimmed();
            if (Name == "transfer-encoding") {
                // A body of unannounced length cannot be judged before it is read.
                Refuse(S, 411, "Length Required");
                return;
            }
            // If content-length appears more than once, the last value is the one judged.
            if (Name == "content-length") {
                bool Ok = false;
                Length = Value.toLongLong(&Ok);
                if (!Ok || Length < 0) {
                    Refuse(S, 400, "Bad Request");
                    return;
                }
            }
        }
        if (Length > TServiceWeb::MaxBodyBytes) {
            Refuse(S, 413, "Payload Too Large");
            return;
        }
        // Once the HTTP server owns the socket, Vet must not run on it again.
        disconnect(S, &QTcpSocket::readyRead, this, nullptr);
        // Queued as a pending connection and announced, the socket is picked up by the HTTP server
        // bound to this guard.
        addPendingConnection(S);
        emit newConnection();
        // The request is already in the socket's buffer: tell its new reader.
        QTimer::singleShot(0, S, [S] { emit S->readyRead(); });
    }

    // Answers with Status, then reads and drops what the peer is still sending for a
    // while (so it sees the answer rather than a reset), then closes.
    void Refuse(QTcpSocket* S, int Status, const char* Reason) {
        // The refusal is counted before any bytes go out.
        FRefused(Status);
        // Detaching Vet leaves later chunks only to Drain.
        disconnect(S, &QTcpSocket::readyRead, this, nullptr);
        const std::string Body = std::string(Reason) + ".\n";
        char Head[256];
        // The header holds the status and one of the short fixed reasons used above, well within
        // 256 bytes.
        std::snprintf(Head, sizeof Head,
                      "HTTP/1.1 %d %s\r\nContent-Type: text/plain; charset=utf-8\r\n"
                      "Content-Length: %zu\r\nConnection: close\r\n\r\n",
                      Status, Reason, Body.size());
        S->setReadBufferSize(65536);
        // Once the answer is out, the peer is told that nothing more comes.
        auto EndWriting = [S] {
            // Half-closes only when nothing is queued. bytesWritten calls this again as the queue
            // empties, so the close follows the whole answer.
            if (S->bytesToWrite() == 0) shutdown(static_cast<int>(S->socketDescriptor()), SHUT_WR);
        };
        connect(S, &QTcpSocket::bytesWritten, S, EndWriting);
        S->write(Head);
        S->write(Body.data(), static_cast<qint64>(Body.size()));
        S->flush();
        // Called directly as well, in case the queue is already empty.
        EndWriting();
        // Dropped is shared by every Drain call. Past MaxDiscard (1 MiB), the connection is
        // aborted instead of drained further.
        auto Dropped = std::make_shared<qint64>(0);
        auto Drain = [S, Dropped] {
            *Dropped += S->skip(S->bytesAvailable());
            if (*Dropped > MaxDiscard) S->abort();
        };
        connect(S, &QTcpSocket::readyRead, S, Drain);
        // Drains what is already buffered, since readyRead fires only for new data.
        Drain();
        // After LingerMs (5 s) the socket is aborted, even if the peer keeps sending slowly.
        QTimer::singleShot(LingerMs, S, [S] { S->abort(); });
    }

    std::function<void(int)> FRefused;
};

// Authority and Store are held by reference and Metrics by pointer (it may be null), so all three
// must outlive this object. The store must be reachable when the import runs.
TServiceWeb::TServiceWeb(const rServiceConfig& Config, const rServiceWebConfig& Web,
                         const TStampAuthority& Authority, TServiceStore& Store,
                         TServiceMetrics* Metrics)
    : FConfig(Config), FWeb(Web), FAuthority(Authority), FStore(Store), FMetrics(Metrics) {
    ImportUsedLinks();
}

TServiceWeb::~TServiceWeb() = default;

// Links used before the store existed were kept in UsedLinks.lst for ever; they come into
// the store once, with the lifetime every used link has now, and the file is set aside.
void TServiceWeb::ImportUsedLinks() {
    const std::string Path = FConfig.Folder + "/" + UsedLinksFile;
    std::ifstream In(Path, std::ios::binary);
    if (!In) return;
    try {
        // Each line is "recipient sender", split at the first blank. A trailing CR is dropped, and
        // lines without a blank are skipped.
        for (std::string L; std::getline(In, L);) {
            if (!L.empty() && L.back() == '\r') L.pop_back();
            const size_t Blank = L.find(' ');
            if (Blank == std::string::npos) continue;
            // PutNew only creates keys, so a rerun after a partial import leaves entries already
            // written as they are.
            FStore.PutNew("used:" + LinkKey(L.substr(0, Blank), L.substr(Blank + 1)), "imported",
                          std::int64_t(FConfig.LinkDays) * Day);
        }
    } catch (const EStoreUnavailable&) {
        return; // the file stays and is read again at the next start
    }
    std::rename(Path.c_str(), (Path + ".imported").c_str());
}

void TServiceWeb::Start() {
    // The guard is a child of this object, and its refusals go to the same metrics as the page's
    // answers.
    FGuard = new TGuardServer(
        [this](int Status) {
            if (FMetrics) FMetrics->Web(Status);
        },
        this);
    bool Ok = false;
    if (FConfig.SharePorts) {
        std::string Error;
        // With SharePorts, a socket from BindSocket is adopted. If adoption fails, the descriptor
        // is closed here so it is not left open.
        const int H = BindSocket(FConfig.Bind, FWeb.WebPort, SOCK_STREAM, true, Error);
        Ok = H >= 0 && FGuard->setSocketDescriptor(H);
        if (H >= 0 && !Ok) close(H);
    } else {
        Ok = FGuard->listen(QHostAddress(QString::fromStdString(FConfig.Bind)),
                            static_cast<quint16>(FWeb.WebPort));
    }
    if (!Ok)
        throw Exception("Cannot listen for the web page on " + FConfig.Bind + " port " +
                        std::to_string(FWeb.WebPort));
    // Binding attaches the HTTP server to the guard, so connections the guard passes on reach
    // handleRequest.
    bind(FGuard);
    // Read back from the listener, so a Web Port of 0 reports the port actually given.
    FPort = FGuard->serverPort();
}

std::string TServiceWeb::NewDigits() const {
    // Five digits from 10000 to 99999 (the upper bound is exclusive), so there is never a leading
    // zero.
    return std::to_string(QRandomGenerator::system()->bounded(10000, 100000));
}

std::string TServiceWeb::NewReturnPostage(const std::string& Recipient) const {
    // The stamp's filter holds only the canonical recipient, and the configured stamp host follows
    // after a colon.
    return FAuthority.NewStampToken(TStampAuthority::skReturnPostage,
                                    {CanonicalAddress(Recipient)}) +
           ":" + FConfig.StampHost;
}

// Each call overwrites the pair's pending digits with the link lifetime, so only the most recently
// shown numbers are accepted.
std::string TServiceWeb::ChallengePage(const std::string& Recipient, const std::string& Sender,
                                       const std::string& Query, const std::string& Note) {
    const std::string Digits = NewDigits();
    FStore.Put("pending:" + LinkKey(Recipient, Sender), Digits,
               std::int64_t(FConfig.LinkDays) * Day);
    std::string Body;
    if (!Note.empty()) Body += "<p><b>" + HtmlEscape(Note) + "</b></p>\n";
    Body += "<p>Your message from " + HtmlEscape(Sender) + " to " + HtmlEscape(Recipient) +
            " is waiting. Please type the numbers below into the box and press Validate.</p>\n";
    Body += "<p>Numbers: <span id=\"numbers\">" + Digits + "</span></p>\n";
    // The form posts back to the page with the original query, so recipient and sender come from
    // the URL again and the body carries only the answer.
    Body += "<form method=\"post\" action=\"" + HtmlEscape(std::string(PagePath) + "?" + Query) +
            "\">\n<input type=\"text\" name=\"answer\" autocomplete=\"off\">\n"
            "<input type=\"submit\" value=\"Validate\">\n</form>";
    return Page("Corvessa validation", Body);
}

// Any exception from the SMTP client, including a failed connection, turns into false with its
// message in Error.
bool TServiceWeb::SendReturnPostage(const std::string& Recipient, const std::string& Sender,
                                    std::string& Error) const {
    try {
        SmtpClient C;
        C.Host = FWeb.SmtpHost;
        C.Port = FWeb.SmtpPort;
        C.AuthenticationType = saNone;
        rSmtpMessage M;
        M.From = Sender;
        // Only the recipient is put in angle brackets; From is passed as given.
        M.Recipients = {"<" + Recipient + ">"};
        M.Subject = "Validated: " + Sender;
        M.ContentType = "text/plain";
        M.ExtraHeaders = {{"x-QRVReturnPost", NewReturnPostage(Recipient)}};
        M.Body = {Sender + " has confirmed being a person; mail from this address to " + Recipient +
                      " is accepted from now on.",
                  "", "This message was sent by the Corvessa validation service."};
        C.Connect();
        C.Send(M);
        C.Disconnect();
        return true;
    } catch (const std::exception& E) {
        Error = E.what();
        return false;
    }
}

// The responder's own scope ends the answer before it is counted, logged and the close is queued.
void TServiceWeb::Respond(const QHttpServerRequest& Request, QTcpSocket* Socket,
                          const std::string& Body, const char* Mime, int Status) {
    {
        QHttpServerResponder R = makeResponder(Request, Socket);
        R.write(QByteArray::fromStdString(Body), QByteArray(Mime),
                static_cast<QHttpServerResponder::StatusCode>(Status));
    }
    if (FMetrics) FMetrics->Web(Status);
    // With LogSample 3, requests 0, 3, 6 and so on are logged; the counter advances only while
    // sampling is on.
    if (FConfig.LogSample > 0 &&
        FPageRequests++ % static_cast<std::uint64_t>(FConfig.LogSample) == 0)
        // As the UDP requests are logged: never the addresses of the link.
        std::cerr << "CorvessaService: kind=PAGE source="
                  << Socket->peerAddress().toString().toStdString() << " method="
                  << (Request.method() == QHttpServerRequest::Method::Post ? "POST" : "GET")
                  << " status=" << Status << std::endl;
    // One request per connection: the next one must pass the guard again.
    QTimer::singleShot(0, Socket, [Socket] { Socket->disconnectFromHost(); });
}

// Every path returns true, so each request is answered here.
bool TServiceWeb::handleRequest(const QHttpServerRequest& Request, QTcpSocket* Socket) {
    const char* const Html = "text/html; charset=utf-8";
    const char* const Plain = "text/plain; charset=utf-8";
    const QUrl Url = Request.url();
    if (Url.path() != PagePath) {
        Respond(Request, Socket, "Not found.\n", Plain, 404);
        return true;
    }
    const bool Post = Request.method() == QHttpServerRequest::Method::Post;
    if (!Post && Request.method() != QHttpServerRequest::Method::Get) {
        Respond(Request, Socket, "Method not allowed.\n", Plain, 405);
        return true;
    }
    const QUrlQuery Query(Url);
    const std::string Recipient =
        TrimText(Query.queryItemValue("recipient", QUrl::FullyDecoded).toStdString());
    const std::string Sender =
        TrimText(Query.queryItemValue("sender", QUrl::FullyDecoded).toStdString());
    // A parameter that is missing or given twice is refused, so the value checked is the only one
    // present.
    if (Query.allQueryItemValues("recipient").size() != 1 ||
        Query.allQueryItemValues("sender").size() != 1 || !PlausibleAddress(Recipient) ||
        !PlausibleAddress(Sender)) {
        Respond(Request, Socket, "Malformed validation link.\n", Plain, 400);
        return true;
    }
    const std::string Key = LinkKey(Recipient, Sender);
    // The encoded query is kept so the form posts back to exactly the same link.
    const std::string RawQuery = Url.query(QUrl::FullyEncoded).toStdString();
    const std::string UsedPage =
        Page("Corvessa validation", "<p>This validation link has already been used.</p>");
    try {
        // A used link answers 410 to GET and POST alike, before any new digits are stored.
        if (FStore.Get("used:" + Key)) {
            Respond(Request, Socket, UsedPage, Html, 410);
            return true;
        }
        if (!Post) {
            // Every GET, a reload included, stores and shows new digits.
            Respond(Request, Socket, ChallengePage(Recipient, Sender, RawQuery, ""), Html, 200);
            return true;
        }
        QString Form = QString::fromUtf8(Request.body());
        // Form bodies encode spaces as '+', which QUrlQuery leaves as is, so they become spaces
        // before parsing; a literal plus arrives as %2B and is unaffected.
        Form.replace('+', ' ');
        const std::string Answer =
            TrimText(QUrlQuery(Form).queryItemValue("answer", QUrl::FullyDecoded).toStdString());
        const auto Pending = FStore.Get("pending:" + Key);
        // A wrong answer or an expired pending entry shows a fresh challenge with the note, and
        // the old digits are overwritten.
        if (!Pending || Answer != *Pending) {
            Respond(Request, Socket,
                    ChallengePage(Recipient, Sender, RawQuery,
                                  "The numbers did not match. Please try again with the new "
                                  "numbers."),
                    Html, 200);
            return true;
        }
        // The link is spent before the mail goes, so the same answer sent twice at once
        // (to this process or another) mails one return postage.
        if (!FStore.PutNew("used:" + Key, std::to_string(QDateTime::currentSecsSinceEpoch()),
                           std::int64_t(FConfig.LinkDays) * Day)) {
            Respond(Request, Socket, UsedPage, Html, 410);
            return true;
        }
        std::string Error;
        if (!SendReturnPostage(Recipient, Sender, Error)) {
            FStore.Erase("used:" + Key); // not spent: the person may try again
            if (FConfig.Verbose)
                std::cerr << "CorvessaService: return postage not sent: " << Error << std::endl;
            Respond(Request, Socket,
                    Page("Corvessa validation", "<p>The confirmation could not be sent right "
                                                "now. Please try again later.</p>"),
                    Html, 503);
            return true;
        }
        // The pending key is erased only after the mail has gone, so a failed send leaves the same
        // digits valid for a retry.
        FStore.Erase("pending:" + Key);
    } catch (const EStoreUnavailable&) {
        Respond(Request, Socket,
                Page("Corvessa validation",
                     "<p>The service is busy right now. Please try again later.</p>"),
                Html, 503);
        return true;
    }
    Respond(Request, Socket,
            Page("Thank you", "<p>Thank you. Your message to " + HtmlEscape(Recipient) +
                                  " will be delivered, and so will your future mail.</p>"),
            Html, 200);
    return true;
}

// Answers 404 through Respond, so it is counted, possibly logged, and closed like every other
// answer.
void TServiceWeb::missingHandler(const QHttpServerRequest& Request, QTcpSocket* Socket) {
    Respond(Request, Socket, "Not found.\n", "text/plain; charset=utf-8", 404);
}
