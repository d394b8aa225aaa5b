// The running-programs check: Configure refuses to change the settings of an e-mail program
// while that program runs, and offers to stop such programs.
#pragma once

#include <QDialog>
#include <string>
#include <vector>

#include "configure/uInstallers.h"
#include "platform/uProcessList.h"

class QListWidget;
class QPushButton;

struct rRunningEntry {
    std::string Text;
    std::vector<long long> Pids; // empty: the program cannot be stopped automatically
};

// The entries for a process list, sorted by text, each text once. Raw view lists every
// process as "name: command line" (each cut at 49 characters); otherwise only the programs of
// the table, under the row's vendor and product.
std::vector<rRunningEntry> ListRunningPrograms(const TInstallerTable& Table, bool RawView,
                                               const std::vector<TProcessInfo>& Processes);

class TRunningPrograms : public QDialog {
public:
    TRunningPrograms(const TInstallerTable& Table, bool RawView, QWidget* Parent = nullptr);
    int ListPrograms(); // number of entries
    const std::vector<rRunningEntry>& Entries() const { return FEntries; }
    QPushButton* QuitButton() const { return btnQuit; }

    static const char* const Caption;
    static const char* const Text;

private:
    void StopProgramsNow();

    const TInstallerTable& FTable;
    bool FRawView;
    std::vector<rRunningEntry> FEntries;
    QListWidget* lbPrograms = nullptr;
    QPushButton* btnQuit = nullptr;
    QPushButton* btnStop = nullptr;
};
