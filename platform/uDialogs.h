// Every message box, modal dialog and file dialog goes through here. With a display they are
// real Qt dialogs; headless, answers come from CORVESSA_ANSWERS ("caption=answer" lines) and
// every dialog writes "dialog: <caption> | <text> | <answer>" to standard error.
#pragma once

#include <optional>
#include <string>
#include <vector>

class QWidget;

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

// Headless: fills the fields of Window from the lines "caption.field=value" of
// CORVESSA_ANSWERS, field being a control's objectName: the next unused line of each field
// scripted for Caption. Text fields take the text, number boxes the number, drop-down lists
// the item with that text (any case) as if chosen by hand, check boxes and radio buttons
// "1"/"0" (also true/false, yes/no, on/off). Each filled field writes
// "dialog: <caption> | field <name> | <value>" (a password field's value is not written);
// a field that does not exist or does not take the value writes "... | no field <name> | ..."
// or "... | bad value for <name> | ...". Returns the number of fields filled.
int FillScriptedFields(QWidget& Window, const std::string& Caption);

// The standard-error lines of headless mode.
void LogDialogLine(const std::string& Caption, const std::string& Text, const std::string& Answer);
void TrayLine(const std::string& Tip);
void DiagLine(const std::string& Line);

// The program title used as caption of ShowMessage.
void SetApplicationTitle(const std::string& Title);

} // namespace Dialogs
