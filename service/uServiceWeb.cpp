#include "service/uServiceWeb.h"

#include <QHostAddress>
#include <QHttpServerRequest>
#include <QHttpServerResponder>
#include <QRandomGenerator>
#include <QTcpSocket>
#include <QUrlQuery>

#include <cstdlib>
#include <fstream>
#include <iostream>

#include "common/uErrors.h"
#include "common/uVxUtil.h"
#include "platform/uIniFile.h"
#include "platform/uSmtpClient.h"

namespace {

// Validations waiting for their digits; a flood of page requests must not grow it for ever.
constexpr size_t MaxPending = 10000;
constexpr size_t MaxAddress = 254;

std::string Lower(std::string S) {
    for (char& C : S)
        if (C >= 'A' && C <= 'Z') C = static_cast<char>(C - 'A' + 'a');
    return S;
}

int PortValue(const std::string& What, const std::string& Text) {
    const std::string T = TrimText(Text);
    char* End = nullptr;
    const long V = std::strtol(T.c_str(), &End, 10);
    if (T.empty() || *End || V < 0 || V > 65535)
        throw Exception("Invalid value for " + What + ": \"" + Text + "\" (expected 0 to 65535)");
    return static_cast<int>(V);
}

std::string Page(const std::string& Title, const std::string& Body) {
    return "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>" + HtmlEscape(Title) +
           "</title></head>\n<body>\n<h1>" + HtmlEscape(Title) + "</h1>\n" + Body +
           "\n</body></html>\n";
}

void Reply(QHttpServerResponder& R, const std::string& Body, const char* Mime,
           QHttpServerResponder::StatusCode Status) {
    R.write(QByteArray::fromStdString(Body), QByteArray(Mime), Status);
}

void PlainError(QHttpServerResponder& R, const std::string& Text,
                QHttpServerResponder::StatusCode Status) {
    Reply(R, Text + "\n", "text/plain; charset=utf-8", Status);
}

} // namespace

bool PlausibleAddress(const std::string& A) {
    if (A.empty() || A.size() > MaxAddress) return false;
    const size_t At = A.find('@');
    if (At == std::string::npos || At == 0 || At + 1 == A.size() ||
        A.find('@', At + 1) != std::string::npos)
        return false;
    for (unsigned char C : A)
        if (C <= ' ' || C == 127 || C == '<' || C == '>' || C == '"' || C == '\\' || C == ',' ||
            C == ';')
            return false;
    return true;
}

rServiceWebConfig LoadServiceWebConfig(const rServiceConfig& Config) {
    rServiceWebConfig W;
    const TIniFile Ini(Config.Folder + "/CorvessaService.Ini");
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
    if (W.SmtpHost.empty()) W.SmtpHost = "127.0.0.1";
    return W;
}

TServiceWeb::TServiceWeb(const rServiceConfig& Config, const rServiceWebConfig& Web,
                         const TStampAuthority& Authority)
    : FConfig(Config), FWeb(Web), FAuthority(Authority) {
    std::ifstream In(FConfig.Folder + "/" + UsedLinksFile);
    for (std::string L; std::getline(In, L);) {
        if (!L.empty() && L.back() == '\r') L.pop_back();
        if (!L.empty()) FUsed.insert(L);
    }
}

TServiceWeb::~TServiceWeb() = default;

void TServiceWeb::Start() {
    const QHostAddress Address(QString::fromStdString(FConfig.Bind));
    const quint16 P = listen(Address, static_cast<quint16>(FWeb.WebPort));
    if (P == 0)
        throw Exception("Cannot listen for the web page on " + FConfig.Bind + " port " +
                        std::to_string(FWeb.WebPort));
    FPort = P;
}

std::string TServiceWeb::NewDigits() const {
    return std::to_string(QRandomGenerator::system()->bounded(10000, 100000));
}

std::string TServiceWeb::NewReturnPostage() const {
    return FAuthority.NewStampToken(false) + ":" + FConfig.StampHost;
}

void TServiceWeb::MarkUsed(const std::string& Key) {
    FUsed.insert(Key);
    std::ofstream Out(FConfig.Folder + "/" + UsedLinksFile, std::ios::app | std::ios::binary);
    Out << Key << "\n";
}

std::string TServiceWeb::ChallengePage(const std::string& Recipient, const std::string& Sender,
                                       const std::string& Query, const std::string& Note) {
    const std::string Key = Lower(Recipient) + " " + Lower(Sender);
    if (FPending.size() >= MaxPending && !FPending.count(Key)) FPending.erase(FPending.begin());
    const std::string Digits = NewDigits();
    FPending[Key] = Digits;
    std::string Body;
    if (!Note.empty()) Body += "<p><b>" + HtmlEscape(Note) + "</b></p>\n";
    Body += "<p>Your message from " + HtmlEscape(Sender) + " to " + HtmlEscape(Recipient) +
            " is waiting. Please type the numbers below into the box and press Validate.</p>\n";
    Body += "<p>Numbers: <span id=\"numbers\">" + Digits + "</span></p>\n";
    Body += "<form method=\"post\" action=\"" + HtmlEscape(std::string(PagePath) + "?" + Query) +
            "\">\n<input type=\"text\" name=\"answer\" autocomplete=\"off\">\n"
            "<input type=\"submit\" value=\"Validate\">\n</form>";
    return Page("Corvessa validation", Body);
}

bool TServiceWeb::SendReturnPostage(const std::string& Recipient, const std::string& Sender,
                                    std::string& Error) const {
    try {
        SmtpClient C;
        C.Host = FWeb.SmtpHost;
        C.Port = FWeb.SmtpPort;
        C.AuthenticationType = saNone;
        rSmtpMessage M;
        M.From = Sender;
        M.Recipients = {"<" + Recipient + ">"};
        M.Subject = "Validated: " + Sender;
        M.ContentType = "text/plain";
        M.ExtraHeaders = {{"x-QRVReturnPost", NewReturnPostage()}};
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

bool TServiceWeb::handleRequest(const QHttpServerRequest& Request, QTcpSocket* Socket) {
    using S = QHttpServerResponder::StatusCode;
    QHttpServerResponder Responder = makeResponder(Request, Socket);
    const QUrl Url = Request.url();
    if (Url.path() != PagePath) {
        PlainError(Responder, "Not found.", S::NotFound);
        return true;
    }
    const bool Post = Request.method() == QHttpServerRequest::Method::Post;
    if (!Post && Request.method() != QHttpServerRequest::Method::Get) {
        PlainError(Responder, "Method not allowed.", S::MethodNotAllowed);
        return true;
    }
    const QUrlQuery Query(Url);
    const std::string Recipient =
        TrimText(Query.queryItemValue("recipient", QUrl::FullyDecoded).toStdString());
    const std::string Sender =
        TrimText(Query.queryItemValue("sender", QUrl::FullyDecoded).toStdString());
    if (Query.allQueryItemValues("recipient").size() != 1 ||
        Query.allQueryItemValues("sender").size() != 1 || !PlausibleAddress(Recipient) ||
        !PlausibleAddress(Sender)) {
        PlainError(Responder, "Malformed validation link.", S::BadRequest);
        return true;
    }
    const std::string Key = Lower(Recipient) + " " + Lower(Sender);
    const std::string RawQuery = Url.query(QUrl::FullyEncoded).toStdString();
    if (FUsed.count(Key)) {
        Reply(Responder,
              Page("Corvessa validation", "<p>This validation link has already been used.</p>"),
              "text/html; charset=utf-8", S::Gone);
        return true;
    }
    if (!Post) {
        Reply(Responder, ChallengePage(Recipient, Sender, RawQuery, ""), "text/html; charset=utf-8",
              S::Ok);
        return true;
    }
    QString Form = QString::fromUtf8(Request.body());
    Form.replace('+', ' ');
    const std::string Answer =
        TrimText(QUrlQuery(Form).queryItemValue("answer", QUrl::FullyDecoded).toStdString());
    const auto It = FPending.find(Key);
    if (It == FPending.end() || Answer != It->second) {
        Reply(Responder,
              ChallengePage(Recipient, Sender, RawQuery,
                            "The numbers did not match. Please try again with the new numbers."),
              "text/html; charset=utf-8", S::Ok);
        return true;
    }
    std::string Error;
    if (!SendReturnPostage(Recipient, Sender, Error)) {
        if (FConfig.Verbose)
            std::cerr << "CorvessaService: return postage not sent: " << Error << std::endl;
        Reply(Responder,
              Page("Corvessa validation",
                   "<p>The confirmation could not be sent right now. Please try again later.</p>"),
              "text/html; charset=utf-8", S::ServiceUnavailable);
        return true;
    }
    FPending.erase(It);
    MarkUsed(Key);
    Reply(Responder,
          Page("Thank you", "<p>Thank you. Your message to " + HtmlEscape(Recipient) +
                                " will be delivered, and so will your future mail.</p>"),
          "text/html; charset=utf-8", S::Ok);
    return true;
}

void TServiceWeb::missingHandler(const QHttpServerRequest& Request, QTcpSocket* Socket) {
    QHttpServerResponder Responder = makeResponder(Request, Socket);
    PlainError(Responder, "Not found.", QHttpServerResponder::StatusCode::NotFound);
}
