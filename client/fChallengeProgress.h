// TChallengeProgress: the progress window of a long challenge run. It shows itself
// minimized, counts the senders answered, and lets the user abort the run or hide the window.
#pragma once

#include <QPointer>
#include <QWidget>

class QLabel;
class QProgressBar;
class QPushButton;

class TChallengeProgress : public QWidget {
    Q_OBJECT
public:
    // A run of N senders; at most 50 are answered in one run.
    explicit TChallengeProgress(int N, QWidget* Parent = nullptr);
    ~TChallengeProgress() override;

    // One sender done: caption, bar, closing at the end or on abort, pending messages run.
    // Returns the abort flag as it was before the messages ran.
    bool StepProgress();
    bool Aborted() const { return FAbort; }
    // False once the window has closed (it then frees itself).
    bool Open() const { return !FClosed; }

    QLabel* Label1 = nullptr;
    QProgressBar* ProgressBar1 = nullptr;
    QPushButton* Button1 = nullptr; // "Abort Challenges"
    QPushButton* Button2 = nullptr; // "Hide This"

    // The one progress window of the client, if any.
    static TChallengeProgress* Current();

protected:
    void closeEvent(QCloseEvent* Event) override;

private:
    bool FAbort = false;
    bool FClosed = false;
    int FCount = 0;
};
