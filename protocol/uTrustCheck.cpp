/*
 * Keeps the set of validation hosts the service has confirmed. The constructor loads it from the
 * trust file, CheckHost answers from it or asks the service over the trust socket, and Save or the
 * destructor writes it back, so hosts confirmed during a run are held only in memory until then.
 */
#include "protocol/uTrustCheck.h"

#include <filesystem>

#include "platform/uProgramFolder.h"

TTrustCheck::TTrustCheck(const std::string& ServiceHost, int TrustPort,
                         const std::string& TrustFileName)
    : FTrustFile(TrustFileName.empty() ? ProgramFile("Trust.FN") : TrustFileName),
      FServiceHost(ServiceHost), FSocket(std::make_unique<TPlainUDPSocket>(TrustPort)) {
    FHosts.SetSorted(false);
    // Lookups ignore case, so "Mail.Example" and "mail.example" count as one host.
    FHosts.SetCaseSensitive(false);
    FHosts.SetDuplicates(dupIgnore);
    std::error_code Ec;
    // A missing file, or one whose existence cannot be determined, leaves the list empty.
    if (std::filesystem::exists(FTrustFile, Ec)) FHosts.LoadFromFile(FTrustFile);
}

TTrustCheck::~TTrustCheck() {
    try {
        Save();
    } catch (...) {
        // Nothing can be reported during shutdown; the hosts are asked about again next run.
    }
}

void TTrustCheck::Save() const {
    FHosts.SaveToFile(FTrustFile);
}

bool TTrustCheck::CheckHost(const std::string& Host) {
    if (FHosts.IndexOf(Host) >= 0) return true;
    std::string Reply;
    try {
        FSocket->SetRemote(FServiceHost, FSocket->RemotePort());
        FSocket->OpenSocket();
        FSocket->Request(Host, TrustTimeOutMs, Reply);
    } catch (const EAbort&) {
        FSocket->CloseSocket();
        throw;
    } catch (const Exception&) {
        Reply.clear();
    }
    FSocket->CloseSocket();
    // Only the exact reply "OK" adds the host.
    if (Reply != "OK") return false;
    FHosts.Add(Host);
    return true;
}
