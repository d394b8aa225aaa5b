/*
 * Supplies the server-unavailable texts, choosing each by whether incoming mail is validated or
 * outgoing mail is stamped, and shows them through ShowTwoButtonDialog. That function either asks
 * the headless Dialogs service, matching its answer against the button captions, or builds a
 * fixed-size Qt dialog. In the Qt dialog each button sits in a grid row beside its explanation.
 * The index of the chosen button is logged and returned, and ShowModal turns it into mrOk or
 * mrCancel.
 */
#include "client/dlgNoValidate.h"

#include <QApplication>
#include <QDialog>
#include <QGridLayout>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QShortcut>
#include <QVBoxLayout>

#include "platform/uDialogs.h"

std::string TNoValidateDlg::Caption() const {
    return FKind == nvIncoming ? "Server Not Available" : "Bypass Corvessa?";
}

std::string TNoValidateDlg::Text() const {
    return FKind == nvIncoming
               ? "Unable to contact the Corvessa Server to validate your incoming mail. The "
                 "server may be busy or not working."
               : "Unable to contact the Corvessa Server to stamp your outgoing mail. The server "
                 "may be busy or not working.";
}

std::string TNoValidateDlg::SecondButton() const {
    return FKind == nvIncoming ? "DON'T VALIDATE" : "DON'T STAMP";
}

std::string TNoValidateDlg::SecondExplanation() const {
    return FKind == nvIncoming ? "to receive mail now without validation."
                               : "to send mail now without stamps.";
}

TDialogAnswer TNoValidateDlg::ShowModal() const {
    const int Pressed = ShowTwoButtonDialog(Caption(), Text(), FirstButton(), FirstExplanation(),
                                            SecondButton(), SecondExplanation(), 0, 1, 1, false);
    // Button 0 ("TRY LATER") is the default. Esc and the close box both give 1, so only the first
    // button answers mrOk.
    return Pressed == 0 ? mrOk : mrCancel;
}

int ShowTwoButtonDialog(const std::string& Caption, const std::string& Text,
                        const std::string& Button0, const std::string& Explain0,
                        const std::string& Button1, const std::string& Explain1, int DefaultButton,
                        int EscapeButton, int CloseButton, bool PaleText) {
    // The Qt path needs a QApplication. A core-only application, or headless mode, is answered
    // through Dialogs::Ask instead.
    if (Dialogs::Headless() || !qobject_cast<QApplication*>(QCoreApplication::instance())) {
        const std::string Answer = Dialogs::Ask(Caption, Text, {Button0, Button1}, DefaultButton);
        if (Answer == Button0) return 0;
        if (Answer == Button1) return 1;
        // An answer that matches neither caption counts as the default button.
        return DefaultButton;
    }
    QDialog Dlg;
    Dlg.setWindowTitle(QString::fromStdString(Caption));
    Dlg.setWindowFlags(
        (Dlg.windowFlags() | Qt::WindowStaysOnTopHint | Qt::MSWindowsFixedSizeDialogHint) &
        ~Qt::WindowContextHelpButtonHint);
    auto* Layout = new QVBoxLayout(&Dlg);
    auto* Label = new QLabel(QString::fromStdString(Text), &Dlg);
    Label->setObjectName("lblMessage");
    Label->setWordWrap(true);
    if (PaleText) {
        Label->setAutoFillBackground(true);
        Label->setStyleSheet("background-color: #fffde8; padding: 8px;");
    }
    Layout->addWidget(Label);
    auto* Grid = new QGridLayout;
    Layout->addLayout(Grid);
    // Starts as CloseButton so that closing the window, which sets nothing, leaves that answer.
    int Pressed = CloseButton;
    const std::string Buttons[2] = {Button0, Button1};
    const std::string Explains[2] = {Explain0, Explain1};
    for (int I = 0; I < 2; ++I) {
        auto* B = new QPushButton(QString::fromStdString(Buttons[I]), &Dlg);
        B->setObjectName(I == 0 ? "btnFirst" : "btnSecond");
        // Only the default button reacts to Enter, both as the default and as the auto-default.
        B->setDefault(I == DefaultButton);
        B->setAutoDefault(I == DefaultButton);
        // Dlg and Pressed are captured by reference. This holds because exec blocks inside this
        // function until a button, Esc or the close box ends the dialog.
        QObject::connect(B, &QPushButton::clicked, &Dlg, [&Dlg, &Pressed, I] {
            Pressed = I;
            Dlg.done(QDialog::Accepted);
        });
        Grid->addWidget(B, I, 0);
        if (!Explains[I].empty()) {
            auto* E = new QLabel(QString::fromStdString(Explains[I]), &Dlg);
            E->setWordWrap(true);
            Grid->addWidget(E, I, 1);
        }
    }
    Dlg.adjustSize();
    // Fixed at the laid-out size, but at least 420 pixels wide, so the user cannot resize it.
    Dlg.setFixedSize(Dlg.sizeHint().expandedTo(QSize(420, 0)));
    if (QScreen* S = QGuiApplication::primaryScreen())
        Dlg.move(S->availableGeometry().center() - Dlg.rect().center());
    // Esc records EscapeButton before rejecting, so Esc can give a different answer from the close
    // box.
    auto* Esc = new QShortcut(QKeySequence(Qt::Key_Escape), &Dlg);
    QObject::connect(Esc, &QShortcut::activated, &Dlg, [&Dlg, &Pressed, EscapeButton] {
        Pressed = EscapeButton;
        Dlg.done(QDialog::Rejected);
    });
    Dlg.exec(); // the close box rejects: CloseButton's answer stands
    // Pressed indexes Buttons, so EscapeButton and CloseButton must each be 0 or 1.
    Dialogs::LogDialogLine(Caption, Text, Buttons[Pressed]);
    return Pressed;
}
