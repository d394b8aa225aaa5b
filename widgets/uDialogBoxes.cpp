/*
 * Supplies the Qt versions of the dialog hooks in Dialogs::TBoxes and registers them through
 * InstallDialogBoxes. Ask shows a message box with one button per choice and returns the shown
 * text of the chosen one. File shows an open or save dialog with its filter translated to Qt form.
 * OnShowThread answers whether windows may be shown on the calling thread.
 */
#include "widgets/uDialogBoxes.h"

#include <QApplication>
#include <QFileDialog>
#include <QMessageBox>
#include <QPushButton>
#include <QStringList>
#include <QThread>

#include "platform/uDialogs.h"

namespace {

std::string Lower(std::string S) {
    for (auto& C : S)
        if (C >= 'A' && C <= 'Z') C = static_cast<char>(C - 'A' + 'a');
    return S;
}

// Only the widget application's own thread may show a window.
bool OnShowThread() {
    // Null when the application object is not a QApplication, which answers false.
    auto* App = qobject_cast<QApplication*>(QCoreApplication::instance());
    return App && QThread::currentThread() == App->thread();
}

std::string Ask(const std::string& Caption, const std::string& Text,
                const std::vector<std::string>& Choices, int DefaultButton) {
    using Dialogs::ShownText;
    const int Count = static_cast<int>(Choices.size());
    QMessageBox Box;
    Box.setWindowTitle(QString::fromStdString(Caption));
    // Texts may quote mail subjects and addresses: never read them as markup.
    Box.setTextFormat(Qt::PlainText);
    Box.setText(QString::fromStdString(Text));
    std::vector<QPushButton*> Pushed;
    Pushed.reserve(Choices.size());
    for (const auto& B : Choices)
        Pushed.push_back(Box.addButton(QString::fromStdString(B), QMessageBox::ActionRole));
    // DefaultButton must be an index into Choices.
    Box.setDefaultButton(Pushed[DefaultButton]);
    // A "cancel" button is looked for before a "no", in any letter case, e.g. choices Yes, No,
    // Cancel make Cancel the escape button.
    for (const char* EscapeName : {"cancel", "no"})
        for (int I = 0; I < Count; ++I)
            if (!Box.escapeButton() && Lower(ShownText(Choices[I])) == EscapeName)
                Box.setEscapeButton(Pushed[I]);
    // A lone button also answers Escape.
    if (!Box.escapeButton() && Count == 1) Box.setEscapeButton(Pushed[0]);
    Box.exec();
    for (int I = 0; I < Count; ++I)
        if (Box.clickedButton() == Pushed[I]) return ShownText(Choices[I]);
    // Closing the box without clicking a listed button gives the default choice.
    return ShownText(Choices[DefaultButton]);
}

// "Text files|*.txt|All files|*.*" as the Qt file dialog wants it.
QString QtFilter(const std::string& Filter) {
    // A filter without '|' is taken to be in Qt form already.
    if (Filter.find('|') == std::string::npos) return QString::fromStdString(Filter);
    QStringList Parts = QString::fromStdString(Filter).split('|');
    QStringList Result;
    // Reads description and pattern pairs, dropping an odd last part, e.g. "Text
    // files|*.txt;*.log|All files|*.*" gives "Text files (*.txt *.log);;All files (*.*)".
    for (int I = 0; I + 1 < Parts.size(); I += 2) {
        QString Patterns = Parts[I + 1];
        Patterns.replace(';', ' ');
        Result << Parts[I] + " (" + Patterns + ")";
    }
    return Result.join(";;");
}

std::string File(bool Save, const std::string& Caption, const std::string& Filter,
                 const std::string& Dir) {
    const QString C = QString::fromStdString(Caption);
    const QString D = QString::fromStdString(Dir);
    const QString Result = Save ? QFileDialog::getSaveFileName(nullptr, C, D, QtFilter(Filter))
                                : QFileDialog::getOpenFileName(nullptr, C, D, QtFilter(Filter));
    // Empty when the dialog is cancelled.
    return Result.toStdString();
}

} // namespace

void InstallDialogBoxes() {
    Dialogs::TBoxes B;
    B.OnShowThread = OnShowThread;
    B.Ask = Ask;
    B.File = File;
    B.Beep = [] { QApplication::beep(); };
    Dialogs::InstallBoxes(std::move(B));
}
