// Listforge's window: scans any file for e-mail addresses, lets the user edit what was
// found and adds the new ones to the whitelist.
#pragma once

#include <QWidget>
#include <functional>
#include <string>

class QLabel;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;

class TBuildWhitelist : public QWidget {
public:
    explicit TBuildWhitelist(QWidget* Parent = nullptr);

    // Closes a running Response Manager (it would write its whitelist over ours when it
    // closes later), then takes the program folder and the skin.
    void Startup();
    // Headless: presses the buttons named by the scripted answers for the window's caption.
    void RunScript();

    void ScanFile(const std::string& Path);
    void MergeIntoWhitelist();

    std::function<void()> OnClosed;
    std::string ProgramFolder;

    QPushButton* bStartBuilding;
    QLabel* Label1;
    QPlainTextEdit* Memo1;
    QPushButton* Button1;
    QPushButton* Button2;
    QPushButton* Button3;
    QProgressBar* pbScan;

    static constexpr const char* Caption = "Build Whitelist From Import File";
    // Files larger than this show the progress of their scan.
    static constexpr std::uint64_t ProgressThreshold = 4u << 20;

protected:
    void closeEvent(QCloseEvent* Event) override;

private:
    void bStartBuildingClick();
    void ApplySkin(const std::string& Name);
    void SetBusy(bool Busy);
    bool FScanning = false;
    bool FStopScan = false;
};

// The whole program: the window, its class and the event loop. Returns the exit code.
int ListforgeMain(int argc, char* argv[]);
