// TVxEditValue: a one-line edit that also keeps the integer and floating value of its text.
// Every form uses UpdateON = uoBoth and RoundFPTo = rtNoRounding; callers read TextValue or
// IntValue and write through SetTextValue / SetIntValue.
#pragma once

#include <QLineEdit>
#include <string>

enum tUpdateOn { uoBoth, uoChange, uoExit };
enum tRoundTo { rtNoRounding, rtZero, rtOne, rtTwo, rtThree, rtFour, rtFive };

class TVxEditValue : public QLineEdit {
    Q_OBJECT
public:
    explicit TVxEditValue(QWidget* Parent = nullptr);

    tUpdateOn UpdateON() const { return FUpdateON; }
    void SetUpdateON(tUpdateOn Value) { FUpdateON = Value; }
    tRoundTo RoundFPTo() const { return FRoundFPTo; }
    void SetRoundFPTo(tRoundTo Value) { FRoundFPTo = Value; }

    // The kept values, as of the last UpdateValue. TextValue is UTF-8.
    const std::string& TextValue() const { return FTextValue; }
    double FloatValue() const { return FFloatValue; }
    int IntValue() const { return FIntValue; }

    void SetTextValue(const std::string& S);
    void SetIntValue(int N);

    // Recomputes the kept values from the text; a text that is no number in range shows
    // "Overflow:" with the error and keeps the values computed before it.
    virtual void UpdateValue();

protected:
    void focusInEvent(QFocusEvent* Event) override;
    void focusOutEvent(QFocusEvent* Event) override;

private:
    tUpdateOn FUpdateON = uoBoth;
    tRoundTo FRoundFPTo = rtNoRounding;
    std::string FTextValue;
    double FFloatValue = 0;
    int FIntValue = 0;
};
