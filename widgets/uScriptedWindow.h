// Windows and dialogs that wait for a person. With a display they are ordinary windows and
// modal dialogs; headless, each takes the scripted answers for its caption (the text of the
// button to press) and, for a dialog, then its default button, so no run ever waits for nobody.
#pragma once

#include <string>

class QAbstractButton;
class QDialog;
class QWidget;

// Presses the button of the window whose text (with "&" marks removed) is Answer; false when
// there is none.
bool PressButton(QWidget& Window, const std::string& Answer);

// Headless only: once the event loop runs, presses the buttons scripted for Caption one by one
// while Window stays visible, each with its "dialog:" line. With nothing (more) scripted the
// window waits like any window.
void RunScriptedWindow(QWidget& Window, const std::string& Caption);

// Runs Dialog modally. Headless: answers for Caption are taken one by one while the dialog is
// open, then DefaultButton (if any) is pressed once. Each answer writes its "dialog:" line.
int ExecScripted(QDialog& Dialog, const std::string& Caption, const std::string& Text,
                 QAbstractButton* DefaultButton);

// Headless: fills the fields of Window from the lines "caption.field=value" of
// CORVESSA_ANSWERS, field being a control's objectName: the next unused line of each field
// scripted for Caption. Text fields take the text, number boxes the number, drop-down lists
// the item with that text (any case) as if chosen by hand, check boxes and radio buttons
// "1"/"0" (also true/false, yes/no, on/off). Each filled field writes
// "dialog: <caption> | field <name> | <value>" (a password field's value is not written);
// a field that does not exist or does not take the value writes "... | no field <name> | ..."
// or "... | bad value for <name> | ...". Returns the number of fields filled.
int FillScriptedFields(QWidget& Window, const std::string& Caption);
