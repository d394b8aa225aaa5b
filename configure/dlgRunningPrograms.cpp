/*
 * Finds which running processes belong to the email programs of an installer table and lets the
 * user stop them. ListRunningPrograms turns a process list into sorted, unique entries, each
 * holding the process ids to stop. ListPrograms fills the list box from the current processes. It
 * must run before Entries or StopProgramsNow, which work on the entries it left.
 */
#include "configure/dlgRunningPrograms.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QVBoxLayout>
#include <algorithm>

#include "platform/uDialogs.h"

namespace {

// In the raw view, name and command line are each cut to this length, so a line has at most 49 + 2
// + 49 = 100 characters.
const size_t MaxNameLength = 49;

std::string Cut(const std::string& S) {
    return S.substr(0, MaxNameLength);
}

// Returns the first row that matches, either by a process name equal to the row's window class or
// by any of the row's process names. Later rows that would also match are never reached.
const TInstallers* RowOfProcess(const TInstallerTable& Table, const TProcessInfo& P) {
    for (const auto& Row : Table) {
        if (P.Name == Row.WindowClass) return &Row;
        for (const auto& Name : Row.ProcessNames)
            if (ProcessHasName(P, Name)) return &Row;
    }
    return nullptr;
}

} // namespace

std::vector<rRunningEntry> ListRunningPrograms(const TInstallerTable& Table, bool RawView,
                                               const std::vector<TProcessInfo>& Processes) {
    std::vector<rRunningEntry> Entries;
    auto Find = [&](const std::string& Text) {
        return std::find_if(Entries.begin(), Entries.end(),
                            [&](const rRunningEntry& E) { return E.Text == Text; });
    };
    for (const auto& P : Processes) {
        if (RawView) {
            const std::string Text = Cut(P.Name) + ": " + Cut(P.CommandLine);
            // A process whose cut text repeats an earlier one adds nothing, so of identical
            // processes only the first keeps its id.
            if (Find(Text) == Entries.end()) Entries.push_back({Text, {P.Pid}});
            continue;
        }
        const TInstallers* Row = RowOfProcess(Table, P);
        // Unknown processes and rows marked ckNeverListed are left out.
        if (!Row || Row->CloseKind == ckNeverListed) continue;
        const std::string Label = Row->Label();
        auto It = Find(Label);
        if (It == Entries.end()) {
            Entries.push_back({Label, {}});
            It = Entries.end() - 1;
        }
        // One program may run as several processes; stopping it means asking each of them.
        if (Row->CloseKind == ckPostQuit) It->Pids.push_back(P.Pid);
    }
    // The texts are unique at this point, so sorting by text gives one definite order.
    std::sort(Entries.begin(), Entries.end(),
              [](const rRunningEntry& A, const rRunningEntry& B) { return A.Text < B.Text; });
    return Entries;
}

const char* const TRunningPrograms::Caption = "RunningPrograms";
const char* const TRunningPrograms::Text =
    "You cannot install or uninstall Corvessa for an email program that is running.  The "
    "programs above are currently running.  To shut down these programs and perform the "
    "install or uninstall, click \"Stop Programs Now\".  Otherwise, close the programs by hand "
    "before configuring Corvessa.";

TRunningPrograms::TRunningPrograms(const TInstallerTable& Table, bool RawView, QWidget* Parent)
    : QDialog(Parent), FTable(Table), FRawView(RawView) {
    setObjectName("TRunningPrograms");
    setWindowTitle(Caption);
    auto* Layout = new QVBoxLayout(this);
    lbPrograms = new QListWidget(this);
    lbPrograms->setObjectName("lbPrograms");
    Layout->addWidget(lbPrograms);
    auto* Note = new QLabel(Text, this);
    Note->setWordWrap(true);
    Layout->addWidget(Note);
    auto* Buttons = new QHBoxLayout;
    btnQuit = new QPushButton("Quit and Come Back Later", this);
    btnQuit->setObjectName("btnQuit");
    btnStop = new QPushButton("Stop Programs Now", this);
    btnStop->setObjectName("btnStop");
    Buttons->addWidget(btnQuit);
    Buttons->addWidget(btnStop);
    Layout->addLayout(Buttons);
    connect(btnQuit, &QPushButton::clicked, this, [this] { reject(); });
    connect(btnStop, &QPushButton::clicked, this, [this] { StopProgramsNow(); });
}

// Rereads the processes on each call; a count of 0 means nothing needs stopping.
int TRunningPrograms::ListPrograms() {
    FEntries = ListRunningPrograms(FTable, FRawView, ListProcesses());
    lbPrograms->clear();
    for (const auto& E : FEntries)
        lbPrograms->addItem(QString::fromStdString(E.Text));
    return static_cast<int>(FEntries.size());
}

void TRunningPrograms::StopProgramsNow() {
    // In the raw view only the selected line's process is ended, with nothing ended when no line
    // is selected. The list is then refreshed and the dialog stays open.
    if (FRawView) {
        const int Row = lbPrograms->currentRow();
        if (Row >= 0 && Row < static_cast<int>(FEntries.size()))
            for (long long Pid : FEntries[Row].Pids)
                TerminateProcessById(Pid);
        ListPrograms();
        return;
    }
    // Otherwise every entry is handled. Ids are terminated, and an entry without ids only gets a
    // message asking for a manual close; the dialog is accepted either way.
    for (const auto& E : FEntries) {
        if (!E.Pids.empty()) {
            for (long long Pid : E.Pids)
                TerminateProcessById(Pid);
        } else {
            Dialogs::ShowMessage(E.Text + " can't be shut down automatically. \r\n" +
                                 "You must close it manually before installing/uninstalling "
                                 "Corvessa.\r\nYou can do that now if you wish.");
        }
    }
    accept();
}
