// The client program's start: the application object with the application-wide error
// handler, termination by signal, and the run from start-up to shutdown.
#pragma once

#include <QApplication>
#include <exception>
#include <string>

// Every error that no handler catches ends up here: written to the error log as the class
// name, ": " and the message; silent aborts are dropped. The client keeps running.
void HandleClientException(const std::exception& E);
// A file that could not be written (a full disk, usually): shown once per run in the tray
// and in a message, besides the error log entry, from the main loop.
void ReportWriteFailure(const std::string& Text);

class TClientApplication : public QApplication {
public:
    TClientApplication(int& Argc, char** Argv);
    bool notify(QObject* Receiver, QEvent* Event) override;
};

// The whole program: start-up, message loop, shutdown. Returns the exit code.
int RunClient(int Argc, char** Argv);
