#include "uCorvessaService.h"

#include <QCoreApplication>
#include <filesystem>
#include <iostream>

#include "uErrors.h"
#include "uPlatform.h"

TCorvessaService::TCorvessaService(const rServiceConfig& Config) : FConfig(Config) {
    std::error_code Ec;
    std::filesystem::create_directories(FConfig.Folder, Ec);
    FAuthority = std::make_unique<TStampAuthority>(FConfig.Folder);
    FResponder = std::make_unique<TServiceResponder>(FConfig, *FAuthority);
    FUdp = std::make_unique<TServiceUdp>(FConfig, *FResponder);
    FWeb = std::make_unique<TServiceWeb>(FConfig, LoadServiceWebConfig(FConfig), *FAuthority);
    FUpdateSite =
        std::make_unique<TUpdateSite>(FConfig.Folder, FConfig.Bind, LoadUpdatePort(FConfig));
}

TCorvessaService::~TCorvessaService() = default;

void TCorvessaService::Start() {
    FUdp->Start();
    // The UDP requests are the service's main work; a taken web port must not stop them.
    try {
        FWeb->Start();
    } catch (const Exception& E) {
        std::cerr << "CorvessaService: " << E.Message() << " (the validation page is not served)"
                  << std::endl;
    }
    try {
        FUpdateSite->Start();
    } catch (const Exception& E) {
        std::cerr << "CorvessaService: " << E.Message() << " (updates are not served)" << std::endl;
    }
}

int RunCorvessaService(int argc, char** argv) {
    QCoreApplication App(argc, argv);
    std::vector<std::string> Args;
    for (int I = 1; I < argc; ++I)
        Args.emplace_back(argv[I]);
    if (!Args.empty() && Args[0] == "publish")
        return RunPublish(std::vector<std::string>(Args.begin() + 1, Args.end()));
    rServiceConfig Config;
    try {
        bool Help = false;
        Config = LoadServiceConfig(Args, Help);
        if (Help) {
            std::cout << ServiceUsage();
            return 0;
        }
    } catch (const Exception& E) {
        std::cerr << "CorvessaService: " << E.Message() << "\n" << ServiceUsage();
        return 2;
    }

    // SIGTERM and SIGINT end the loop the ordinary way, and the service stops with code 0.
    InstallTerminationHandler();

    try {
        TCorvessaService Service(Config);
        Service.Start();
        const std::vector<int> Ports = Service.Udp().BoundPorts();
        // One line: readers may stop reading after it. The web port comes last.
        std::cout << "CorvessaService listening on " << Config.Bind << " ports " << Ports[0] << " "
                  << Ports[1] << " " << Ports[2] << " " << Ports[3];
        if (Service.Web().Port()) std::cout << " web " << Service.Web().Port();
        if (Service.UpdateSite().Port()) std::cout << " update " << Service.UpdateSite().Port();
        std::cout << std::endl;
        const int Rc = App.exec();
        if (Config.Verbose) std::cerr << "CorvessaService: stopped" << std::endl;
        return Rc;
    } catch (const Exception& E) {
        std::cerr << "CorvessaService: " << E.Message() << std::endl;
        return 1;
    }
}
