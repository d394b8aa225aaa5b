/*
 * Builds the service's parts in dependency order (store and stamp authority first, then the
 * responder over both, the UDP part over the responder, the validation page, the metrics page and
 * the update site) and runs them in one Qt event loop. Two timers refresh the key generation and
 * sweep the store. Besides serving, the file offers two one-shot commands: a configuration check
 * that reports every problem it meets before giving an exit code, and a key rotation that moves
 * the store's shared generation counter one step on.
 */
#include "service/uCorvessaService.h"

#include <QCoreApplication>
#include <filesystem>
#include <iostream>
#include <sys/stat.h>

#include "common/uErrors.h"
#include "platform/uPlatform.h"

namespace {

// How often a process looks for a new key generation, and for expired entries to drop.
constexpr int RefreshMs = 5000;
// Ten minutes.
constexpr int SweepMs = 10 * 60 * 1000;

} // namespace

// The members are built in this order because each later part receives references to earlier ones.
TCorvessaService::TCorvessaService(const rServiceConfig& Config) : FConfig(Config) {
    std::error_code Ec;
    // Errors go into Ec, so this call reports no failure itself.
    std::filesystem::create_directories(FConfig.Folder, Ec);
    FStore = MakeServiceStore(FConfig);
    FAuthority = std::make_unique<TStampAuthority>(FConfig.Folder);
    FResponder = std::make_unique<TServiceResponder>(FConfig, *FAuthority, *FStore);
    // The responder has a key generation before the first request, not only after the first
    // refresh tick.
    FResponder->RefreshGeneration();
    FUdp = std::make_unique<TServiceUdp>(FConfig, *FResponder, &FMetrics);
    FWeb = std::make_unique<TServiceWeb>(FConfig, LoadServiceWebConfig(FConfig), *FAuthority,
                                         *FStore, &FMetrics);
    FMetricsPage = std::make_unique<TServiceMetricsPage>(FMetrics);
    // The timers are connected here but run only after Start starts them.
    QObject::connect(&FRefresh, &QTimer::timeout, [this] { FResponder->RefreshGeneration(); });
    // An unavailable store skips this sweep without stopping the timer, so the next tick tries
    // again.
    QObject::connect(&FSweep, &QTimer::timeout, [this] {
        try {
            FStore->Sweep();
        } catch (const EStoreUnavailable&) {
        }
    });
    FUpdateSite =
        std::make_unique<TUpdateSite>(FConfig.Folder, FConfig.Bind, LoadUpdatePort(FConfig));
}

TCorvessaService::~TCorvessaService() = default;

// A UDP bind failure propagates and ends the start. The web page, metrics page and update site
// each only log their failure and leave that part unserved.
void TCorvessaService::Start() {
    FUdp->Start();
    // The UDP requests are the service's main work; a taken web port must not stop them.
    try {
        FWeb->Start();
    } catch (const Exception& E) {
        std::cerr << "CorvessaService: " << E.Message() << " (the validation page is not served)"
                  << std::endl;
    }
    // A negative metrics port means no metrics page.
    if (FConfig.MetricsPort >= 0) {
        try {
            FMetricsPage->Start(FConfig.MetricsBind, FConfig.MetricsPort);
        } catch (const Exception& E) {
            std::cerr << "CorvessaService: " << E.Message() << " (no metrics page)" << std::endl;
        }
    }
    try {
        FUpdateSite->Start();
    } catch (const Exception& E) {
        std::cerr << "CorvessaService: " << E.Message() << " (updates are not served)" << std::endl;
    }
    // Both timers start only after every part has been tried.
    FRefresh.start(RefreshMs);
    FSweep.start(SweepMs);
}

// Prints the settings it reads and counts problems instead of stopping at the first one. The exit
// code is 1 when any check failed, else 0.
int CheckServiceConfig(const rServiceConfig& C, std::ostream& Out) {
    int Problems = 0;
    Out << "data folder: " << C.Folder << "\n";
    Out << "listening on " << C.Bind << " ports " << C.AuthPort << " " << C.ForewardPort << " "
        << C.VerifyPort << " " << C.TrustPort << (C.SharePorts ? " (shared)" : "") << "\n";
    // Informational only; it does not count as a problem.
    if (C.Bind != "127.0.0.1" && C.Bind != "::1" && C.Bind != "localhost")
        Out << "note: the service answers beyond this machine\n";
    Out << "stamps valid " << C.StampDays << " days (grace " << C.GraceDays << "), links kept "
        << C.LinkDays << " days\n";
    Out << "limits per source and day: " << C.MaxAuthorizations << " authorizations, "
        << C.MaxStampedRecipients << " stamped recipients\n";
    try {
        const rServiceWebConfig W = LoadServiceWebConfig(C);
        Out << "validation page port " << W.WebPort << ", return postage via " << W.SmtpHost << ":"
            << W.SmtpPort << "\n";
    } catch (const Exception& E) {
        Out << "error: " << E.Message() << "\n";
        ++Problems;
    }
    Out << "metrics: "
        << (C.MetricsPort < 0 ? std::string("off")
                              : C.MetricsBind + ":" + std::to_string(C.MetricsPort))
        << "\n";
    const std::string Secret = C.Folder + "/" + TStampAuthority::SecretFileName;
    struct stat St {};
    // No secret file yet is not a problem.
    if (stat(Secret.c_str(), &St) != 0) {
        Out << "secret: none yet (made at the first start)\n";
    } else {
        try {
            // Constructing the authority over the existing file is the check; any Exception it
            // raises counts as a problem. The permission note uses the mode read before
            // construction: any group or other bit set prints it.
            TStampAuthority A(C.Folder, false);
            Out << "secret: " << Secret << ((St.st_mode & 077) ? " (was readable by others)" : "")
                << "\n";
        } catch (const Exception& E) {
            Out << "error: " << E.Message() << "\n";
            ++Problems;
        }
    }
    try {
        auto Store = MakeServiceStore(C);
        Store->Check();
        // A store without a "secret-generation" entry prints generation 0.
        const auto G = Store->Get("secret-generation");
        Out << "store: " << Store->Describe() << ", key generation " << (G ? *G : "0") << "\n";
    } catch (const Exception& E) {
        Out << "error: store: " << E.Message() << "\n";
        ++Problems;
    }
    Out << (Problems ? "configuration has problems" : "configuration OK") << std::endl;
    return Problems ? 1 : 0;
}

int RotateServiceSecret(const rServiceConfig& C, std::ostream& Out) {
    try {
        auto Store = MakeServiceStore(C);
        // The value Add returns is printed as the new generation. For example, 4 prints "key
        // generation is now 4 (stamps of generation 3 stay valid)".
        const std::int64_t G = Store->Add("secret-generation", 1, 0);
        Out << "key generation is now " << G << " (stamps of generation " << G - 1 << " stay valid)"
            << std::endl;
        return 0;
    } catch (const Exception& E) {
        std::cerr << "CorvessaService: " << E.Message() << std::endl;
        return 1;
    }
}

int RunCorvessaService(int argc, char** argv) {
    // The application object exists before any Qt timer or socket is made.
    QCoreApplication App(argc, argv);
    std::vector<std::string> Args;
    for (int I = 1; I < argc; ++I)
        Args.emplace_back(argv[I]);
    // "publish" as the first argument skips the configuration entirely.
    if (!Args.empty() && Args[0] == "publish")
        return RunPublish(std::vector<std::string>(Args.begin() + 1, Args.end()));
    rServiceConfig Config;
    try {
        bool Help = false;
        Config = LoadServiceConfig(Args, Help);
        // Help prints the usage and ends with 0, even if other options were given too.
        if (Help) {
            std::cout << ServiceUsage();
            return 0;
        }
    } catch (const Exception& E) {
        std::cerr << "CorvessaService: " << E.Message() << "\n" << ServiceUsage();
        // A bad command line or setting ends with 2.
        return 2;
    }
    // --check-config wins when both one-shot options are given.
    if (Config.CheckConfig) return CheckServiceConfig(Config, std::cout);
    if (Config.RotateSecret) return RotateServiceSecret(Config, std::cout);

    // SIGTERM and SIGINT end the loop the ordinary way, and the service stops with code 0.
    InstallTerminationHandler();

    try {
        TCorvessaService Service(Config);
        Service.Start();
        // Read after Start, so a port given as 0 shows the port actually bound.
        const std::vector<int> Ports = Service.Udp().BoundPorts();
        // One line: readers may stop reading after it. The web port and the metrics port
        // come last.
        std::cout << "CorvessaService listening on " << Config.Bind << " ports " << Ports[0] << " "
                  << Ports[1] << " " << Ports[2] << " " << Ports[3];
        // A port of 0 here means that part is not served and is left off the line.
        if (Service.Web().Port()) std::cout << " web " << Service.Web().Port();
        if (Service.MetricsPage().Port()) std::cout << " metrics " << Service.MetricsPage().Port();
        if (Service.UpdateSite().Port()) std::cout << " update " << Service.UpdateSite().Port();
        std::cout << std::endl;
        // Runs until the termination handler ends the loop.
        const int Rc = App.exec();
        if (Config.Verbose) std::cerr << "CorvessaService: stopped" << std::endl;
        return Rc;
    } catch (const Exception& E) {
        std::cerr << "CorvessaService: " << E.Message() << std::endl;
        return 1;
    }
}
