/*
 * A line edit that keeps its text, floating value and integer value current. Depending on UpdateON
 * it refreshes them on text changes, on focus loss, or both, and it always refreshes them on focus
 * gain. UpdateValue does the conversion. The setters only set the text and rely on textChanged to
 * refresh the values.
 */
#include "widgets/TVxEditValue.h"

#include "common/uVxUtil.h"
#include "platform/uDialogs.h"

TVxEditValue::TVxEditValue(QWidget* Parent) : QLineEdit(Parent) {
    // Connected first, so the kept values are current before anyone else hears of the change.
    connect(this, &QLineEdit::textChanged, this, [this] {
        if (FUpdateON == uoBoth || FUpdateON == uoChange) UpdateValue();
    });
}

void TVxEditValue::SetTextValue(const std::string& S) {
    setText(QString::fromStdString(S));
}

void TVxEditValue::SetIntValue(int N) {
    setText(QString::number(N));
}

void TVxEditValue::UpdateValue() {
    FTextValue = text().toStdString();
    try {
        double Value = NumberTextToFloat(FTextValue);
        if (FRoundFPTo != rtNoRounding)
            Value = RoundToDigits(static_cast<int>(FRoundFPTo) - static_cast<int>(rtZero), Value);
        FFloatValue = Value;
        std::string Rest = FTextValue, Whole;
        SplitFirst(Rest, '.', Whole);
        // Taken from the text before the first '.', not by rounding FloatValue, e.g. "12.9" gives
        // 12.
        FIntValue = NumberTextToInt(Whole);
    } catch (const EConvertError& E) {
        // Values assigned before the throw stay, so FFloatValue may be new when only the integer
        // conversion fails.
        Dialogs::ShowMessage(std::string("Overflow:") + "\n\r" + E.what());
    }
}

void TVxEditValue::focusInEvent(QFocusEvent* Event) {
    UpdateValue();
    QLineEdit::focusInEvent(Event);
}

void TVxEditValue::focusOutEvent(QFocusEvent* Event) {
    if (FUpdateON == uoBoth || FUpdateON == uoExit) UpdateValue();
    QLineEdit::focusOutEvent(Event);
}
