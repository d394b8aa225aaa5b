/*
 * In headless runs, drives Qt windows and dialogs from scripted answers. A zero-delay timer waits
 * until the event loop runs, then fills the scripted fields and presses each button whose text
 * matches the next answer, until the window closes or no answer is left. Plain removes Qt mnemonic
 * ampersands so that answers can be compared with button texts. ExecScripted can also click a
 * default button once the script runs dry. Outside headless mode, windows behave as usual.
 */
#include "uScriptedWindow.h"

#include <QAbstractButton>
#include <QDialog>
#include <QPointer>
#include <QTimer>
#include <QWidget>

#include "uDialogs.h"

namespace {

// Drops each single '&' and turns "&&" into one literal '&': "Save && &Quit" becomes "Save &
// Quit".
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

// Clicks the first visible, enabled button whose text equals Answer exactly. It returns false when
// none matches, so an answer that names a hidden or disabled button presses nothing.
bool PressButton(QWidget& Window, const std::string& Answer) {
    for (QAbstractButton* B : Window.findChildren<QAbstractButton*>()) {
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
    // The timer runs the lambda once the event loop is running, after this function returns. Self
    // turns null if a click destroys the window, which ends the loop.
    QTimer::singleShot(0, &Window, [Self, Caption] {
        if (Self) Dialogs::FillScriptedFields(*Self, Caption);
        // Each pass uses up one answer. A click that leaves the window open lets the next answer
        // apply.
        while (Self && Self->isVisible()) {
            const auto Answer = Dialogs::NextAnswer(Caption);
            if (!Answer) break; // nothing scripted: the window waits like any window
            Dialogs::LogDialogLine(Caption, "", *Answer);
            PressButton(*Self, *Answer);
        }
    });
}

int ExecScripted(QDialog& Dialog, const std::string& Caption, const std::string& Text,
                 QAbstractButton* DefaultButton) {
    if (!Dialogs::Headless()) return Dialog.exec();
    QPointer<QDialog> Guard(&Dialog);
    QPointer<QAbstractButton> Default(DefaultButton);
    // Scheduled before exec, so the lambda runs inside exec's own event loop while the dialog is
    // shown.
    QTimer::singleShot(0, &Dialog, [Guard, Default, Caption, Text]() {
        bool DefaultUsed = false;
        if (Guard) Dialogs::FillScriptedFields(*Guard, Caption);
        while (Guard && Guard->isVisible()) {
            if (auto Answer = Dialogs::NextAnswer(Caption)) {
                Dialogs::LogDialogLine(Caption, Text, *Answer);
                PressButton(*Guard, *Answer);
                continue;
            }
            // The default button is clicked at most once, and only after the scripted answers run
            // out. If the dialog is still open after that, the loop stops and exec waits.
            if (Default && !DefaultUsed) {
                DefaultUsed = true;
                Dialogs::LogDialogLine(Caption, Text, Plain(Default->text()));
                Default->click();
                continue;
            }
            break; // nothing scripted: the dialog waits like any window
        }
    });
    return Dialog.exec();
}
