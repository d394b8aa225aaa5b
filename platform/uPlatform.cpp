#include "platform/uPlatform.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <QAbstractEventDispatcher>
#include <QCoreApplication>
#include <QSocketNotifier>
#include <cerrno>

#include "common/uVxUtil.h"

namespace {

int SignalPipe[2] = {-1, -1};
volatile sig_atomic_t Requested = 0;
bool QuitArmed = false;

std::function<void()>& SignalAction() {
    static std::function<void()> Action;
    return Action;
}

void OnSignal(int) {
    // Only async-signal-safe work here; the event loop does the rest.
    const int Saved = errno;
    Requested = 1;
    const char Byte = 1;
    [[maybe_unused]] const ssize_t W = ::write(SignalPipe[1], &Byte, 1);
    errno = Saved;
}

void SetSignalAction(void (*Handler)(int)) {
    struct sigaction Action {};
    Action.sa_handler = Handler;
    sigemptyset(&Action.sa_mask);
    Action.sa_flags = SA_RESTART;
    sigaction(SIGTERM, &Action, nullptr);
    sigaction(SIGINT, &Action, nullptr);
}

// quit() before exec() does nothing, and start-up may well run pending events (a wait that
// keeps window messages going) before exec(). So the quit is repeated each time the loop is
// about to wait, until exec() has returned: a signal from start-up ends exec() at once.
void QuitEventLoop(QCoreApplication* App) {
    QCoreApplication::quit();
    if (QuitArmed) return;
    QuitArmed = true;
    if (auto* D = QAbstractEventDispatcher::instance()) {
        auto Retry = QObject::connect(D, &QAbstractEventDispatcher::aboutToBlock, App,
                                      [] { QCoreApplication::quit(); });
        QObject::connect(App, &QCoreApplication::aboutToQuit, App,
                         [Retry] { QObject::disconnect(Retry); });
    }
}

} // namespace

void InstallPlatformHooks() {
    SetMessagePump([] {
        if (QCoreApplication::instance()) QCoreApplication::processEvents();
    });
}

void InstallTerminationHandler(std::function<void()> OnSignalAction) {
    auto* App = QCoreApplication::instance();
    if (!App) return;
    SignalAction() = std::move(OnSignalAction);
    if (SignalPipe[0] < 0) {
        if (::pipe2(SignalPipe, O_CLOEXEC | O_NONBLOCK) != 0) return;
        auto* Notifier = new QSocketNotifier(SignalPipe[0], QSocketNotifier::Read, App);
        QObject::connect(Notifier, &QSocketNotifier::activated, App, [App] {
            char Buffer[16];
            while (::read(SignalPipe[0], Buffer, sizeof Buffer) > 0) {
            }
            if (SignalAction())
                SignalAction()();
            else
                QuitEventLoop(App);
        });
    }
    SetSignalAction(OnSignal);
}

void RemoveTerminationHandler() {
    SetSignalAction(SIG_DFL);
    SignalAction() = nullptr;
}

bool TerminationRequested() {
    return Requested != 0;
}
