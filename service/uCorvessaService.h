// CorvessaService as a whole: configuration, the store, the stamp secret, the responder,
// the UDP part, the validation page and the metrics page, run in one Qt event loop.
#pragma once

#include <QObject>
#include <QTimer>
#include <memory>

#include "service/uServiceConfig.h"
#include "service/uServiceMetrics.h"
#include "service/uServiceResponder.h"
#include "service/uServiceStore.h"
#include "service/uServiceUdp.h"
#include "service/uServiceWeb.h"
#include "service/uStampAuthority.h"
#include "service/uUpdateSite.h"

class TCorvessaService {
public:
    explicit TCorvessaService(const rServiceConfig& Config);
    ~TCorvessaService();

    // Binds the ports; raises Exception when one cannot be bound.
    void Start();
    const rServiceConfig& Config() const { return FConfig; }
    const TServiceUdp& Udp() const { return *FUdp; }
    const TStampAuthority& Authority() const { return *FAuthority; }
    const TServiceWeb& Web() const { return *FWeb; }
    const TServiceMetricsPage& MetricsPage() const { return *FMetricsPage; }
    TServiceStore& Store() { return *FStore; }
    const TUpdateSite& UpdateSite() const { return *FUpdateSite; }

private:
    rServiceConfig FConfig;
    std::unique_ptr<TServiceStore> FStore;
    std::unique_ptr<TStampAuthority> FAuthority;
    TServiceMetrics FMetrics;
    std::unique_ptr<TServiceResponder> FResponder;
    std::unique_ptr<TServiceUdp> FUdp;
    std::unique_ptr<TServiceWeb> FWeb; // the validation page of challenge links
    std::unique_ptr<TServiceMetricsPage> FMetricsPage;
    QTimer FRefresh, FSweep;
    std::unique_ptr<TUpdateSite> FUpdateSite;
};

// --check-config: checks the settings, the secret and the store and prints what it found;
// returns the exit code (0 when everything is usable).
int CheckServiceConfig(const rServiceConfig& Config, std::ostream& Out);
// --rotate-secret: moves every instance on the store to the next key generation.
int RotateServiceSecret(const rServiceConfig& Config, std::ostream& Out);

// The program: parses the command line, serves until SIGTERM or SIGINT, returns the exit
// code (0 after a signal, 1 on a start-up error, 2 on a bad command line).
int RunCorvessaService(int argc, char** argv);
