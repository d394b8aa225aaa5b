// The validation web page of CorvessaService: the page that the link of a challenge mail
// opens. A person types the digits shown; the service then mails the return-postage message
// (header "x-QRVReturnPost") From the challenged sender To the recipient through the SMTP
// server of its settings, and the recipient's client accepts the sender at its next check.
//
// Settings: "CorvessaService.Ini", section "SERVICE" key "Web Port" (default 2680; 0 = any
// free port) and section "SMTP" keys "Host" (default 127.0.0.1) and "Port" (default 25);
// the environment variables CORVESSA_SERVICE_WEB_PORT, CORVESSA_SERVICE_SMTP_HOST and
// CORVESSA_SERVICE_SMTP_PORT win over the file.
#pragma once

#include <QAbstractHttpServer>
#include <functional>
#include <string>

#include "service/uServiceConfig.h"
#include "service/uServiceStore.h"
#include "service/uStampAuthority.h"

class TServiceMetrics;
class TGuardServer;

struct rServiceWebConfig {
    int WebPort = 2680;
    std::string SmtpHost = "127.0.0.1";
    int SmtpPort = 25;
};

// Raises Exception on a value that is no port.
rServiceWebConfig LoadServiceWebConfig(const rServiceConfig& Config);

class TServiceWeb : public QAbstractHttpServer {
    Q_OBJECT
public:
    static constexpr const char* PagePath = "/Executables/ChalResp.dll/Go";
    static constexpr const char* UsedLinksFile = "UsedLinks.lst";
    // A request whose header block or body is larger is refused before it is read whole.
    static constexpr qint64 MaxHeaderBytes = 16 * 1024;
    static constexpr qint64 MaxBodyBytes = 64 * 1024;

    TServiceWeb(const rServiceConfig& Config, const rServiceWebConfig& Web,
                const TStampAuthority& Authority, TServiceStore& Store,
                TServiceMetrics* Metrics = nullptr);
    ~TServiceWeb() override;

    // Listens on the bind address and the web port; raises Exception when it cannot.
    void Start();
    int Port() const { return FPort; }

    // The return-postage header value of a new validation for Recipient: "token:host".
    std::string NewReturnPostage(const std::string& Recipient) const;

protected:
    bool handleRequest(const QHttpServerRequest& Request, QTcpSocket* Socket) override;
    void missingHandler(const QHttpServerRequest& Request, QTcpSocket* Socket) override;

private:
    std::string NewDigits() const;
    void Respond(QHttpServerRequest const& Request, QTcpSocket* Socket, const std::string& Body,
                 const char* Mime, int Status);
    void ImportUsedLinks();
    std::string ChallengePage(const std::string& Recipient, const std::string& Sender,
                              const std::string& Query, const std::string& Note);
    bool SendReturnPostage(const std::string& Recipient, const std::string& Sender,
                           std::string& Error) const;

    rServiceConfig FConfig;
    rServiceWebConfig FWeb;
    const TStampAuthority& FAuthority;
    TServiceStore& FStore;
    TServiceMetrics* FMetrics;
    TGuardServer* FGuard = nullptr;
    int FPort = 0;
    std::uint64_t FPageRequests = 0;
};

// An address fit for the link: one "@", no blank, control character, quote or bracket.
bool PlausibleAddress(const std::string& A);
