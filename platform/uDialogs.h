// Every message box, modal dialog and file dialog goes through here. With a display they are
// real Qt dialogs; headless, answers come from CORVESSA_ANSWERS ("caption=answer" lines) and
// every dialog writes "dialog: <caption> | <text> | <answer>" to standard error.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace Dialogs {

bool Headless();

// Shows Text with the given buttons (captions as shown, "&&" for "&"); returns the text of the
// button pressed ("&" mark removed). DefaultButton indexes Buttons.
std::string Ask(const std::string& Caption, const std::string& Text,
                const std::vector<std::string>& Buttons, int DefaultButton = 0);

void ShowMessage(const std::string& Text);                      // caption: program title
void Info(const std::string& Caption, const std::string& Text); // one OK button
bool Confirm(const std::string& Caption, const std::string& Text, bool DefaultYes = true);

// File dialogs: the chosen path, or empty when cancelled.
std::string OpenFileName(const std::string& Caption, const std::string& Filter = "",
                         const std::string& Dir = "");
std::string SaveFileName(const std::string& Caption, const std::string& Filter = "",
                         const std::string& Dir = "");

// A window (not a dialog) that waits for a person: the next scripted answer for its caption,
// or nothing when none is left (then the window waits for real).
std::optional<std::string> NextAnswer(const std::string& Caption);

// The next unused line of every field scripted for Caption ("caption.field=value" lines of
// CORVESSA_ANSWERS), as field name and value; widgets' FillScriptedFields puts them in.
std::vector<std::pair<std::string, std::string>> TakeFieldAnswers(const std::string& Caption);

// The standard-error lines of headless mode.
void LogDialogLine(const std::string& Caption, const std::string& Text, const std::string& Answer);
void TrayLine(const std::string& Tip);
void DiagLine(const std::string& Line);

// Text as shown on a button or caption: "&&" is a literal "&", a single "&" marks the
// accelerator and is not shown.
std::string ShownText(const std::string& S);

// The real dialogs of a program with windows (widgets/uDialogBoxes installs them). Without
// them, or off the thread they are shown on, every dialog is answered as when headless.
struct TBoxes {
    std::function<bool()> OnShowThread;
    // Shows Text with Buttons and returns the text of the one pressed, as shown.
    std::function<std::string(const std::string& Caption, const std::string& Text,
                              const std::vector<std::string>& Buttons, int DefaultButton)>
        Ask;
    // The chosen path, or empty when cancelled.
    std::function<std::string(bool Save, const std::string& Caption, const std::string& Filter,
                              const std::string& Dir)>
        File;
    // The bell of WriteErrorLog.
    std::function<void()> Beep;
};
void InstallBoxes(TBoxes Boxes);
// Rings the installed bell, when there is one and a person may hear it.
void Beep();

// The program title used as caption of ShowMessage.
void SetApplicationTitle(const std::string& Title);

} // namespace Dialogs
