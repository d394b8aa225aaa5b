/*
 * Drives windows and dialogs from scripted answers when headless, and leaves them to a person
 * otherwise. Work starts from a zero-delay timer once the event loop runs. It fills named child
 * controls from field answers, then presses buttons whose text without '&' marks matches each next
 * answer while the window stays visible. A dialog falls back once to its default button. QPointer
 * guards each step because a press may close or destroy the window.
 */
#include "widgets/uScriptedWindow.h"

#include <QAbstractButton>
#include <QComboBox>
#include <QDialog>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPointer>
#include <QSpinBox>
#include <QTextEdit>
#include <QTimer>
#include <QWidget>
#include <cctype>
#include <optional>

#include "platform/uDialogs.h"

namespace {

// Case-insensitive yes/no words; anything else gives no value, which FillField treats as a bad
// value.
std::optional<bool> Flag(const std::string& Value) {
    std::string V = Value;
    for (char& C : V)
        C = static_cast<char>(std::tolower(static_cast<unsigned char>(C)));
    if (V == "1" || V == "true" || V == "yes" || V == "on") return true;
    if (V == "0" || V == "false" || V == "no" || V == "off") return false;
    return std::nullopt;
}

// Puts Value into Field as a person would; false when the field does not take it.
bool FillField(QWidget* Field, const std::string& Value) {
    const QString Text = QString::fromStdString(Value);
    if (auto* Edit = qobject_cast<QLineEdit*>(Field)) {
        if (Edit->isReadOnly()) return false;
        Edit->setText(Text);
        // setText alone does not emit textEdited, so it is sent here for handlers that react to
        // typing.
        emit Edit->textEdited(Text);
        return true;
    }
    if (auto* Box = qobject_cast<QComboBox*>(Field)) {
        // MatchFixedString ignores case, so "red" picks "Red"; unmatched text is only typed into
        // an editable box.
        const int Index = Box->findText(Text, Qt::MatchFixedString);
        if (Index < 0) {
            if (!Box->isEditable()) return false;
            Box->setEditText(Text);
            return true;
        }
        Box->setCurrentIndex(Index);
        // setCurrentIndex does not emit activated, the signal of a choice made by hand.
        emit Box->activated(Index);
        return true;
    }
    if (auto* Spin = qobject_cast<QSpinBox*>(Field)) {
        bool Ok = false;
        const int N = Text.trimmed().toInt(&Ok);
        // Out-of-range numbers are refused rather than clamped, e.g. 150 in a 0..99 box.
        if (!Ok || N < Spin->minimum() || N > Spin->maximum()) return false;
        Spin->setValue(N);
        return true;
    }
    if (auto* Plain = qobject_cast<QPlainTextEdit*>(Field)) {
        if (Plain->isReadOnly()) return false;
        Plain->setPlainText(Text);
        return true;
    }
    if (auto* Rich = qobject_cast<QTextEdit*>(Field)) {
        if (Rich->isReadOnly()) return false;
        Rich->setPlainText(Text);
        return true;
    }
    if (auto* Button = qobject_cast<QAbstractButton*>(Field)) {
        const auto On = Flag(Value);
        if (!On || !Button->isCheckable()) return false;
        if (Button->isChecked() != *On) Button->click(); // its own handlers run as for a click
        return true;
    }
    return false;
}

} // namespace

int FillScriptedFields(QWidget& Window, const std::string& Caption) {
    if (!Dialogs::Headless()) return 0;
    int Filled = 0;
    for (const auto& [Name, Value] : Dialogs::TakeFieldAnswers(Caption)) {
        QWidget* Field = Window.findChild<QWidget*>(QString::fromStdString(Name));
        // Edit is null for a missing field or any other control, whose value is then logged as
        // given.
        const auto* Edit = qobject_cast<QLineEdit*>(Field);
        // Whatever is typed into a password field stays out of the log.
        const std::string Logged =
            Edit && Edit->echoMode() != QLineEdit::Normal ? std::string("(hidden)") : Value;
        if (!Field) {
            Dialogs::LogDialogLine(Caption, "no field " + Name, Logged);
        } else if (!FillField(Field, Value)) {
            Dialogs::LogDialogLine(Caption, "bad value for " + Name, Logged);
        } else {
            Dialogs::LogDialogLine(Caption, "field " + Name, Logged);
            ++Filled;
        }
    }
    return Filled;
}

namespace {

// Strips mnemonic marks as button text shows them: "&Save" becomes "Save", "&&" one "&", and a
// lone trailing '&' is dropped.
std::string Plain(const QString& Text) {
    std::string S = Text.toStdString();
    std::string Out;
    for (size_t I = 0; I < S.size(); ++I) {
        if (S[I] == '&') {
            if (I + 1 < S.size() && S[I + 1] == '&') Out += '&', ++I;
            continue;
        }
        Out += S[I];
    }
    return Out;
}

} // namespace

bool PressButton(QWidget& Window, const std::string& Answer) {
    for (QAbstractButton* B : Window.findChildren<QAbstractButton*>()) {
        // Hidden or disabled buttons are skipped; the first match in findChildren order is
        // pressed.
        if (B->isVisible() && B->isEnabled() && Plain(B->text()) == Answer) {
            B->click();
            return true;
        }
    }
    return false;
}

void RunScriptedWindow(QWidget& Window, const std::string& Caption) {
    if (!Dialogs::Headless()) return;
    QPointer<QWidget> Self(&Window);
    QTimer::singleShot(0, &Window, [Self, Caption] {
        if (Self) FillScriptedFields(*Self, Caption);
        while (Self && Self->isVisible()) {
            const auto Answer = Dialogs::NextAnswer(Caption);
            if (!Answer) break; // nothing scripted: the window waits like any window
            Dialogs::LogDialogLine(Caption, "", *Answer);
            // An answer with no matching button is only logged, and the next answer is taken.
            PressButton(*Self, *Answer);
        }
    });
}

int ExecScripted(QDialog& Dialog, const std::string& Caption, const std::string& Text,
                 QAbstractButton* DefaultButton) {
    if (!Dialogs::Headless()) return Dialog.exec();
    QPointer<QDialog> Guard(&Dialog);
    QPointer<QAbstractButton> Default(DefaultButton);
    QTimer::singleShot(0, &Dialog, [Guard, Default, Caption, Text]() {
        // The default button is pressed at most once, so a dialog still open afterwards waits
        // instead of looping.
        bool DefaultUsed = false;
        if (Guard) FillScriptedFields(*Guard, Caption);
        while (Guard && Guard->isVisible()) {
            if (auto Answer = Dialogs::NextAnswer(Caption)) {
                Dialogs::LogDialogLine(Caption, Text, *Answer);
                PressButton(*Guard, *Answer);
                continue;
            }
            if (Default && !DefaultUsed) {
                DefaultUsed = true;
                Dialogs::LogDialogLine(Caption, Text, Plain(Default->text()));
                Default->click();
                continue;
            }
            break; // nothing scripted: the dialog waits like any window
        }
    });
    // The queued timer fires inside exec's own event loop, after the dialog is shown.
    return Dialog.exec();
}
