// TBigHint: a borderless notice that stays on top in the top-left corner of the screen and
// blinks, used by the updater when it works without its window.
#pragma once

#include <QWidget>
#include <string>

class TBigHint : public QWidget {
public:
    TBigHint(const std::string& Text, int BlinkEvery, int FontSize);
    // Counts down; below zero the background swaps between yellow and white.
    void Blink();
    void CloseHint();
    bool Yellow() const { return FYellow; }

protected:
    void paintEvent(QPaintEvent* Event) override;

private:
    QString FText;
    int FBlinkEvery;
    int FCounter;
    bool FYellow = true;
};
