/*
 * Shows a small always-on-top frameless window in the top-left corner holding one line of text,
 * sized to that text at the given point size. Blink is called repeatedly from outside. Every
 * BlinkEvery+1 calls it flips the background and repaints. paintEvent then draws the text over
 * yellow or white inside a blue frame.
 */
#include "updater/uHints.h"

#include <QFontMetrics>
#include <QPainter>
#include <cstdio>

#include "platform/uDialogs.h"

TBigHint::TBigHint(const std::string& Text, int BlinkEvery, int FontSize)
    : QWidget(nullptr, Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint | Qt::Tool),
      FText(QString::fromStdString(Text)), FBlinkEvery(BlinkEvery), FCounter(BlinkEvery) {
    setObjectName("BigHint");
    // Shown without taking the focus from whatever the user is working in.
    setAttribute(Qt::WA_ShowWithoutActivating);
    QFont F("Arial Black");
    F.setPointSize(FontSize);
    setFont(F);
    const QFontMetrics M(F);
    // Ten pixels of room added to the text's width and height.
    resize(M.horizontalAdvance(FText) + 10, M.height() + 10);
    move(0, 0);
    show();
    // Without a display nobody sees it; the line says it was shown.
    if (Dialogs::Headless()) {
        const std::string Line = "notice: " + Text + "\n";
        std::fwrite(Line.data(), 1, Line.size(), stderr);
        std::fflush(stderr);
    }
}

void TBigHint::Blink() {
    if (--FCounter < 0) {
        FYellow = !FYellow;
        FCounter = FBlinkEvery;
        repaint();
    }
}

void TBigHint::CloseHint() {
    close();
}

void TBigHint::paintEvent(QPaintEvent*) {
    QPainter P(this);
    P.fillRect(rect(), FYellow ? Qt::yellow : Qt::white);
    P.setPen(Qt::blue);
    P.drawRect(rect().adjusted(0, 0, -1, -1));
    P.setPen(Qt::black);
    const QFontMetrics M(font());
    // Baseline at 5 pixels plus the ascent, leaving the vertical margin above the text.
    P.drawText(1, 5 + M.ascent(), FText);
}
