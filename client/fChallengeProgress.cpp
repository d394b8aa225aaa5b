/*
 * Keeps one progress window for a challenge run and reaches it through a guarded global pointer.
 * Current returns the window only while it is still open. The run calls StepProgress once per
 * sender. Each call advances a bar capped at 50 steps, closes the window at the end or after an
 * abort, and lets pending events run so the buttons can be clicked between steps.
 */
#include "client/fChallengeProgress.h"

#include <QCloseEvent>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>
#include <algorithm>

#include "common/uVxUtil.h"

namespace {
// The guarded pointer becomes null by itself once the window frees itself on close.
QPointer<TChallengeProgress> GCurrent;
}

TChallengeProgress* TChallengeProgress::Current() {
    return GCurrent && GCurrent->Open() ? GCurrent.data() : nullptr;
}

TChallengeProgress::TChallengeProgress(int N, QWidget* Parent)
    : QWidget(Parent, Qt::Window), FCount(N) {
    setObjectName("ChallengeProgress");
    setAttribute(Qt::WA_DeleteOnClose);
    setWindowTitle("Challenge Progress");
    auto* Layout = new QVBoxLayout(this);
    std::string Text = "Challenges are needed for " + std::to_string(N) + " senders.\r\n" +
                       "For a large number of senders this can take many minutes, so please " +
                       "be patient while Corvessa does its job.";
    // Example: N = 120 adds this note, and the bar then runs from 0 to 50.
    if (N > 50)
        Text += std::string("\r\n") +
                "A Maximum of 50 Challenges can be generated now.  The rest will be sent " +
                "next time you download mail.";
    Label1 = new QLabel(QString::fromStdString(Text), this);
    Label1->setObjectName("Label1");
    Label1->setWordWrap(true);
    Layout->addWidget(Label1);
    ProgressBar1 = new QProgressBar(this);
    ProgressBar1->setObjectName("ProgressBar1");
    // The bar holds at most 50 steps. N = 0 gives a 0..0 range, which the first StepProgress
    // closes.
    ProgressBar1->setRange(0, std::min(50, N));
    ProgressBar1->setValue(0);
    Layout->addWidget(ProgressBar1);
    Button1 = new QPushButton("Abort Challenges", this);
    Button1->setObjectName("Button1");
    // Abort only sets the flag. The run sees it through the value StepProgress returns.
    connect(Button1, &QPushButton::clicked, this, [this] { FAbort = true; });
    Layout->addWidget(Button1);
    Button2 = new QPushButton("Hide This", this);
    Button2->setObjectName("Button2");
    connect(Button2, &QPushButton::clicked, this, [this] { showMinimized(); });
    Layout->addWidget(Button2);
    GCurrent = this;
    showMinimized();
}

TChallengeProgress::~TChallengeProgress() = default;

bool TChallengeProgress::StepProgress() {
    // After the window has closed, the widgets are no longer touched and only the flag is
    // reported.
    if (FClosed) return FAbort;
    // The caption shows the count before this step is added. On the first call it reads "(0 of
    // 50)".
    setWindowTitle(QString("(%1 of %2) Challenges Sent")
                       .arg(ProgressBar1->value())
                       .arg(ProgressBar1->maximum()));
    ProgressBar1->setValue(std::min(ProgressBar1->value() + 1, ProgressBar1->maximum()));
    // Read before close and ProcessMessages, so an abort clicked during those events is reported
    // on the next call.
    const bool WasAborted = FAbort;
    if (ProgressBar1->value() >= ProgressBar1->maximum() || FAbort) close();
    ProcessMessages();
    return WasAborted;
}

void TChallengeProgress::closeEvent(QCloseEvent* Event) {
    FClosed = true;
    // Cleared only if it still points here, so a newer window registered later is left alone.
    if (GCurrent == this) GCurrent = nullptr;
    QWidget::closeEvent(Event);
}
