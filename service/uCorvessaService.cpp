#include "service/uCorvessaService.h"

#include <QCoreApplication>
#include <filesystem>
#include <iostream>

#include "common/uErrors.h"
#include "platform/uPlatform.h"

TCorvessaService::TCorvessaService(const rServiceConfig& Config) : FConfig(Config) {
    std::error_code Ec;
    std::filesystem::create_directories(FConfig.Folder, Ec);
    FAuthority = std::make_unique<TStampAuthority>(FConfig.Folder);
    FResponder = std::make_unique<TServiceResponder>(FConfig, *FAuthority);
    FUdp = std::make_unique<TServiceUdp>(FConfig, *FResponder);
    FWeb = std::make_unique<TServiceWeb>(FConfig, LoadServiceWebConfig(FConfig), *FAuthority);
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
}

int RunCorvessaService(int argc, char** argv) {
    QCoreApplication App(argc, argv);
    std::vector<std::string> Args;
    for (int I = 1; I < argc; ++I)
        Args.emplace_back(argv[I]);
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
        std::cout << std::endl;
        const int Rc = App.exec();
        if (Config.Verbose) std::cerr << "CorvessaService: stopped" << std::endl;
        return Rc;
    } catch (const Exception& E) {
        std::cerr << "CorvessaService: " << E.Message() << std::endl;
        return 1;
    }
}
