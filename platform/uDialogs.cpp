#include "uDialogs.h"

#include <QAbstractButton>
#include <QApplication>
#include <QComboBox>
#include <QFileDialog>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QTextEdit>
#include <QThread>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <map>
#include <mutex>

#include "uProgramFolder.h"

namespace Dialogs {

namespace {

std::mutex& Lock() {
    static std::mutex L;
    return L;
}

// Button and caption text as shown: "&&" is a literal "&", a single "&" marks the
// accelerator and is not shown.
std::string Shown(const std::string& S) {
    std::string R;
    R.reserve(S.size());
    for (size_t I = 0; I < S.size(); ++I) {
        if (S[I] == '&') {
            if (I + 1 < S.size() && S[I + 1] == '&') {
                R += '&';
                ++I;
            }
            continue;
        }
        R += S[I];
    }
    return R;
}

std::string Lower(std::string S) {
    for (auto& C : S)
        if (C >= 'A' && C <= 'Z') C = static_cast<char>(C - 'A' + 'a');
    return S;
}

// One line per dialog: line breaks inside are written as the two characters "\n".
std::string OneLine(const std::string& S) {
    std::string R;
    R.reserve(S.size());
    for (size_t I = 0; I < S.size(); ++I) {
        if (S[I] == '\r') {
            if (I + 1 < S.size() && S[I + 1] == '\n') ++I;
            R += "\\n";
        } else if (S[I] == '\n') {
            R += "\\n";
        } else {
            R += S[I];
        }
    }
    return R;
}

void WriteStdErr(const std::string& Line) {
    std::lock_guard<std::mutex> Guard(Lock());
    const std::string Out = Line + "\n";
    std::fwrite(Out.data(), 1, Out.size(), stderr);
    std::fflush(stderr);
}

// Qt's own start-up notes that say nothing to a user of these programs: a session without
// XDG_RUNTIME_DIR (a login over ssh, a container) and the offscreen platform's missing window
// manager hints. Everything else Qt says still reaches the previous handler.
QtMessageHandler PreviousHandler = nullptr;

bool StartupNoise(const QString& Message) {
    return Message.startsWith("QStandardPaths: XDG_RUNTIME_DIR not set") ||
           Message.startsWith("QStandardPaths: wrong permissions on runtime directory") ||
           Message.startsWith("QStandardPaths: runtime directory") ||
           Message.startsWith("This plugin does not support propagateSizeHints()");
}

void FilterQtMessages(QtMsgType Type, const QMessageLogContext& Context, const QString& Message) {
    if (Type == QtWarningMsg && StartupNoise(Message)) return;
    if (PreviousHandler)
        PreviousHandler(Type, Context, Message);
    else
        qt_message_output(Type, Context, Message);
}

// Installed before main, so it is in place before any program builds its application object
// (which is where Qt says these things). A program without a display runs on Qt's offscreen
// platform, where its windows exist for the scripted answers, instead of failing to start.
const bool QtFilterInstalled = [] {
    PreviousHandler = qInstallMessageHandler(FilterQtMessages);
    const char* Platform = std::getenv("QT_QPA_PLATFORM");
    if ((!Platform || !*Platform) && Headless()) setenv("QT_QPA_PLATFORM", "offscreen", 1);
    return true;
}();

// The scripted answers, re-read whenever CORVESSA_ANSWERS changes. Each line is
// "caption=answer", split at the first "=": a caption cannot hold "=", an answer can.
struct TAnswers {
    std::string Source;
    bool Loaded = false;
    std::map<std::string, std::deque<std::string>> Queues;
};

TAnswers& Answers() {
    static TAnswers A;
    return A;
}

void RefreshAnswers() {
    const char* Env = std::getenv("CORVESSA_ANSWERS");
    const std::string Source = Env ? Env : "";
    auto& A = Answers();
    if (A.Loaded && A.Source == Source) return;
    A.Loaded = true;
    A.Source = Source;
    A.Queues.clear();
    size_t Start = 0;
    while (Start <= Source.size()) {
        size_t End = Source.find_first_of("\r\n", Start);
        if (End == std::string::npos) End = Source.size();
        const std::string Line = Source.substr(Start, End - Start);
        const auto Eq = Line.find('=');
        if (Eq != std::string::npos)
            A.Queues[Shown(Line.substr(0, Eq))].push_back(Line.substr(Eq + 1));
        Start = End + 1;
    }
}

std::string& Title() {
    static std::string T;
    return T;
}

// Real dialogs need a widget application on its own thread; anything else is answered
// from the script, as without a display.
bool Scripted() {
    if (Headless()) return true;
    auto* App = qobject_cast<QApplication*>(QCoreApplication::instance());
    return !App || QThread::currentThread() != App->thread();
}

// "Text files|*.txt|All files|*.*" as the Qt file dialog wants it.
QString QtFilter(const std::string& Filter) {
    if (Filter.find('|') == std::string::npos) return QString::fromStdString(Filter);
    QStringList Parts = QString::fromStdString(Filter).split('|');
    QStringList Result;
    for (int I = 0; I + 1 < Parts.size(); I += 2) {
        QString Patterns = Parts[I + 1];
        Patterns.replace(';', ' ');
        Result << Parts[I] + " (" + Patterns + ")";
    }
    return Result.join(";;");
}

} // namespace

bool Headless() {
    const char* Forced = std::getenv("CORVESSA_HEADLESS");
    if (Forced && std::string(Forced) == "1") return true;
    const char* Platform = std::getenv("QT_QPA_PLATFORM");
    if (Platform && std::string(Platform) == "offscreen") return true;
    const char* X = std::getenv("DISPLAY");
    const char* Wayland = std::getenv("WAYLAND_DISPLAY");
    return !(X && *X) && !(Wayland && *Wayland);
}

std::optional<std::string> NextAnswer(const std::string& Caption) {
    std::lock_guard<std::mutex> Guard(Lock());
    RefreshAnswers();
    auto& Queues = Answers().Queues;
    const auto It = Queues.find(Shown(Caption));
    if (It == Queues.end() || It->second.empty()) return std::nullopt;
    std::string Answer = It->second.front();
    It->second.pop_front();
    return Answer;
}

namespace {

// The next unused line of every field scripted for Caption ("caption.field=value"), by field.
std::vector<std::pair<std::string, std::string>> TakeFieldAnswers(const std::string& Caption) {
    std::lock_guard<std::mutex> Guard(Lock());
    RefreshAnswers();
    const std::string Prefix = Shown(Caption) + ".";
    std::vector<std::pair<std::string, std::string>> Result;
    for (auto& [Key, Queue] : Answers().Queues)
        if (Key.size() > Prefix.size() && Key.compare(0, Prefix.size(), Prefix) == 0 &&
            !Queue.empty()) {
            Result.emplace_back(Key.substr(Prefix.size()), Queue.front());
            Queue.pop_front();
        }
    return Result;
}

std::optional<bool> Flag(const std::string& Value) {
    const std::string V = Lower(Value);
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
        emit Edit->textEdited(Text);
        return true;
    }
    if (auto* Box = qobject_cast<QComboBox*>(Field)) {
        const int Index = Box->findText(Text, Qt::MatchFixedString);
        if (Index < 0) {
            if (!Box->isEditable()) return false;
            Box->setEditText(Text);
            return true;
        }
        Box->setCurrentIndex(Index);
        emit Box->activated(Index);
        return true;
    }
    if (auto* Spin = qobject_cast<QSpinBox*>(Field)) {
        bool Ok = false;
        const int N = Text.trimmed().toInt(&Ok);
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
    if (!Headless()) return 0;
    int Filled = 0;
    for (const auto& [Name, Value] : TakeFieldAnswers(Caption)) {
        QWidget* Field = Window.findChild<QWidget*>(QString::fromStdString(Name));
        const auto* Edit = qobject_cast<QLineEdit*>(Field);
        // Whatever is typed into a password field stays out of the log.
        const std::string Logged =
            Edit && Edit->echoMode() != QLineEdit::Normal ? std::string("(hidden)") : Value;
        if (!Field) {
            LogDialogLine(Caption, "no field " + Name, Logged);
        } else if (!FillField(Field, Value)) {
            LogDialogLine(Caption, "bad value for " + Name, Logged);
        } else {
            LogDialogLine(Caption, "field " + Name, Logged);
            ++Filled;
        }
    }
    return Filled;
}

void LogDialogLine(const std::string& Caption, const std::string& Text, const std::string& Answer) {
    WriteStdErr("dialog: " + OneLine(Shown(Caption)) + " | " + OneLine(Text) + " | " +
                OneLine(Answer));
}

void TrayLine(const std::string& Tip) {
    if (Headless()) WriteStdErr("tray: " + OneLine(Tip));
}

void DiagLine(const std::string& Line) {
    if (Headless()) WriteStdErr("diag: " + OneLine(Line));
}

void SetApplicationTitle(const std::string& NewTitle) {
    std::lock_guard<std::mutex> Guard(Lock());
    Title() = NewTitle;
}

std::string Ask(const std::string& Caption, const std::string& Text,
                const std::vector<std::string>& Buttons, int DefaultButton) {
    std::vector<std::string> Choices = Buttons.empty() ? std::vector<std::string>{"OK"} : Buttons;
    const int Count = static_cast<int>(Choices.size());
    if (DefaultButton < 0 || DefaultButton >= Count) DefaultButton = 0;

    if (Scripted()) {
        int Chosen = DefaultButton;
        if (const auto Answer = NextAnswer(Caption)) {
            // The answer is the button's text as shown ("Save & Exit"); a script that
            // copied the raw caption ("&No", "Save && Exit") is understood too. An exact
            // match wins over one that differs only in case.
            int Found = -1;
            for (const std::string& Want : {*Answer, Shown(*Answer)})
                for (int I = 0; I < Count && Found < 0; ++I)
                    if (Shown(Choices[I]) == Want) Found = I;
            for (const std::string& Want : {*Answer, Shown(*Answer)})
                for (int I = 0; I < Count && Found < 0; ++I)
                    if (Lower(Shown(Choices[I])) == Lower(Want)) Found = I;
            if (Found >= 0) Chosen = Found;
        }
        const std::string Result = Shown(Choices[Chosen]);
        LogDialogLine(Caption, Text, Result);
        return Result;
    }

    QMessageBox Box;
    Box.setWindowTitle(QString::fromStdString(Caption));
    // Texts may quote mail subjects and addresses: never read them as markup.
    Box.setTextFormat(Qt::PlainText);
    Box.setText(QString::fromStdString(Text));
    std::vector<QPushButton*> Pushed;
    for (const auto& B : Choices)
        Pushed.push_back(Box.addButton(QString::fromStdString(B), QMessageBox::ActionRole));
    Box.setDefaultButton(Pushed[DefaultButton]);
    for (const char* EscapeName : {"cancel", "no"})
        for (int I = 0; I < Count; ++I)
            if (!Box.escapeButton() && Lower(Shown(Choices[I])) == EscapeName)
                Box.setEscapeButton(Pushed[I]);
    if (!Box.escapeButton() && Count == 1) Box.setEscapeButton(Pushed[0]);
    Box.exec();
    for (int I = 0; I < Count; ++I)
        if (Box.clickedButton() == Pushed[I]) return Shown(Choices[I]);
    return Shown(Choices[DefaultButton]);
}

void ShowMessage(const std::string& Text) {
    std::string Caption;
    {
        std::lock_guard<std::mutex> Guard(Lock());
        Caption = Title();
    }
    if (Caption.empty()) {
        const std::string Exe = ExecutablePath();
        Caption = Exe.substr(Exe.rfind('/') + 1);
    }
    Ask(Caption, Text, {"OK"}, 0);
}

void Info(const std::string& Caption, const std::string& Text) {
    Ask(Caption, Text, {"OK"}, 0);
}

bool Confirm(const std::string& Caption, const std::string& Text, bool DefaultYes) {
    return Ask(Caption, Text, {"&Yes", "&No"}, DefaultYes ? 0 : 1) == "Yes";
}

namespace {

std::string FileDialog(bool Save, const std::string& Caption, const std::string& Filter,
                       const std::string& Dir) {
    if (Scripted()) {
        const std::string Path = NextAnswer(Caption).value_or("");
        LogDialogLine(Caption, "", Path);
        return Path;
    }
    const QString C = QString::fromStdString(Caption);
    const QString D = QString::fromStdString(Dir);
    const QString Result = Save ? QFileDialog::getSaveFileName(nullptr, C, D, QtFilter(Filter))
                                : QFileDialog::getOpenFileName(nullptr, C, D, QtFilter(Filter));
    return Result.toStdString();
}

} // namespace

std::string OpenFileName(const std::string& Caption, const std::string& Filter,
                         const std::string& Dir) {
    return FileDialog(false, Caption, Filter, Dir);
}

std::string SaveFileName(const std::string& Caption, const std::string& Filter,
                         const std::string& Dir) {
    return FileDialog(true, Caption, Filter, Dir);
}

} // namespace Dialogs
