#include "uPlatform.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QSocketNotifier>

#include "uVxUtil.h"

namespace {

int SignalPipe[2] = {-1, -1};

void OnSignal(int) {
    // Only async-signal-safe work here; the event loop does the rest.
    const int Saved = errno;
    const char Byte = 1;
    [[maybe_unused]] const ssize_t W = ::write(SignalPipe[1], &Byte, 1);
    errno = Saved;
}

} // namespace

void InstallPlatformHooks() {
    SetMessagePump([] {
        if (QCoreApplication::instance()) QCoreApplication::processEvents();
    });
}

void InstallTerminationHandler() {
    auto* App = QCoreApplication::instance();
    if (!App || SignalPipe[0] >= 0) return;
    if (::pipe2(SignalPipe, O_CLOEXEC | O_NONBLOCK) != 0) return;
    auto* Notifier = new QSocketNotifier(SignalPipe[0], QSocketNotifier::Read, App);
    QObject::connect(Notifier, &QSocketNotifier::activated, App, [] {
        char Buffer[16];
        while (::read(SignalPipe[0], Buffer, sizeof Buffer) > 0) {
        }
        QCoreApplication::quit();
    });
    struct sigaction Action {};
    Action.sa_handler = OnSignal;
    sigemptyset(&Action.sa_mask);
    Action.sa_flags = SA_RESTART;
    sigaction(SIGTERM, &Action, nullptr);
    sigaction(SIGINT, &Action, nullptr);
}
