// Waiting and the application object for tests that drive Qt windows and sockets.
#pragma once

#include <QApplication>
#include <chrono>
#include <functional>
#include <thread>

#include "platform/uPlatform.h"

// Waits for a condition with the event loop running; generous, the machine may be loaded.
inline bool WaitUntil(const std::function<bool()>& Condition, int Seconds = 30) {
    const auto Deadline = std::chrono::steady_clock::now() + std::chrono::seconds(Seconds);
    while (std::chrono::steady_clock::now() < Deadline) {
        if (Condition()) return true;
        QCoreApplication::processEvents();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return Condition();
}

// One QApplication for the whole test program, with the platform's hooks installed.
inline QApplication& TestApplication() {
    static int Argc = 1;
    static char Name[] = "corvessa-test";
    static char* Argv[] = {Name, nullptr};
    static QApplication* A = [] {
        auto* P = new QApplication(Argc, Argv);
        InstallPlatformHooks();
        return P;
    }();
    return *A;
}
