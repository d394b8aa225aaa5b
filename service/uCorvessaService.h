// CorvessaService as a whole: configuration, the stamp secret, the responder and the UDP
// part, run in one Qt event loop (so a web part can join the same loop later).
#pragma once

#include <QObject>
#include <memory>

#include "service/uServiceConfig.h"
#include "service/uServiceResponder.h"
#include "service/uServiceUdp.h"
#include "service/uServiceWeb.h"
#include "service/uStampAuthority.h"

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

private:
    rServiceConfig FConfig;
    std::unique_ptr<TStampAuthority> FAuthority;
    std::unique_ptr<TServiceResponder> FResponder;
    std::unique_ptr<TServiceUdp> FUdp;
    std::unique_ptr<TServiceWeb> FWeb; // the validation page of challenge links
};

// The program: parses the command line, serves until SIGTERM or SIGINT, returns the exit
// code (0 after a signal, 1 on a start-up error, 2 on a bad command line).
int RunCorvessaService(int argc, char** argv);
