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
