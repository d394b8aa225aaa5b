#include "platform/uDialogs.h"

#include <QString>
#include <QtGlobal>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <map>
#include <mutex>
#include <utility>

#include "platform/uProgramFolder.h"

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

TBoxes& Boxes() {
    static TBoxes B;
    return B;
}

// Real dialogs need the boxes of a program with windows, asked on the thread that may show
// them; anything else is answered from the script, as without a display.
bool Scripted() {
    if (Headless()) return true;
    const TBoxes& B = Boxes();
    return !B.Ask || !B.OnShowThread || !B.OnShowThread();
}

} // namespace

void Beep() {
    if (Headless()) return;
    const TBoxes& B = Boxes();
    if (B.Beep && B.OnShowThread && B.OnShowThread()) B.Beep();
}

void InstallBoxes(TBoxes NewBoxes) {
    Boxes() = std::move(NewBoxes);
}

std::string ShownText(const std::string& S) {
    return Shown(S);
}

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
        std::string Result = Shown(Choices[Chosen]);
        LogDialogLine(Caption, Text, Result);
        return Result;
    }

    return Boxes().Ask(Caption, Text, Choices, DefaultButton);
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
        std::string Path = NextAnswer(Caption).value_or("");
        LogDialogLine(Caption, "", Path);
        return Path;
    }
    if (!Boxes().File) return std::string();
    return Boxes().File(Save, Caption, Filter, Dir);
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
