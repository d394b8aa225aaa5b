// The list of validation hosts the service has confirmed as trusted, kept across runs in
// "Trust.FN" so that each host is asked about only once.
#pragma once

#include <memory>
#include <string>

#include "common/uStringListFix.h"
#include "protocol/uPlainUDPSocket.h"

class TTrustCheck {
public:
    static constexpr int TrustTimeOutMs = 15000;

    // Loads the trust file when it exists. TrustFileName empty means "Trust.FN" in the
    // program folder.
    TTrustCheck(const std::string& ServiceHost, int TrustPort,
                const std::string& TrustFileName = "");
    // Writes the list, also when it is empty; a write failure is swallowed here (call Save
    // first to hear about it).
    ~TTrustCheck();
    TTrustCheck(const TTrustCheck&) = delete;
    TTrustCheck& operator=(const TTrustCheck&) = delete;

    // True when the host is trusted: known already, or confirmed now by the service.
    bool CheckHost(const std::string& Host);
    // Writes the list whole; EFileWrite on failure.
    void Save() const;

    const TSaveStringList& Hosts() const { return FHosts; }
    const std::string& TrustFileName() const { return FTrustFile; }
    const std::string& ServiceHost() const { return FServiceHost; }
    TPlainUDPSocket& TrustSocket() { return *FSocket; }

private:
    std::string FTrustFile;
    std::string FServiceHost;
    std::unique_ptr<TPlainUDPSocket> FSocket;
    TSaveStringList FHosts;
};
