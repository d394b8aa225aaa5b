#include "uCorvessaService.h"

#include <QCoreApplication>
#include <QSocketNotifier>
#include <csignal>
#include <filesystem>
#include <iostream>
#include <sys/socket.h>
#include <unistd.h>

#include "uErrors.h"

namespace {

int SignalPipe[2] = {-1, -1};

void OnSignal(int) {
    const char Byte = 1;
    [[maybe_unused]] const ssize_t Ignored = write(SignalPipe[1], &Byte, 1);
}

} // namespace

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

    // Signals only write a byte; the loop notices it and ends the ordinary way.
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, SignalPipe) != 0) {
        std::cerr << "CorvessaService: cannot set up signal handling\n";
        return 1;
    }
    struct sigaction Action {};
    Action.sa_handler = OnSignal;
    sigemptyset(&Action.sa_mask);
    Action.sa_flags = SA_RESTART;
    sigaction(SIGTERM, &Action, nullptr);
    sigaction(SIGINT, &Action, nullptr);
    QSocketNotifier Notifier(SignalPipe[0], QSocketNotifier::Read);
    QObject::connect(&Notifier, &QSocketNotifier::activated, &App, [] {
        char Byte;
        [[maybe_unused]] const ssize_t Ignored = read(SignalPipe[0], &Byte, 1);
        QCoreApplication::quit();
    });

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
