// Windows and dialogs of Configure that wait for a person. With a display they are ordinary
// modal dialogs; headless, each takes the scripted answers for its caption (the text of the
// button to press) and then its default button, so no run ever waits for nobody.
#pragma once

#include <string>

class QAbstractButton;
class QDialog;
class QWidget;

// Presses the button of the window whose text (with "&" marks removed) is Answer; false when
// there is none.
bool PressButton(QWidget& Window, const std::string& Answer);

// Runs Dialog modally. Headless: answers for Caption are taken one by one while the dialog is
// open, then DefaultButton (if any) is pressed once. Each answer writes its "dialog:" line.
int ExecScripted(QDialog& Dialog, const std::string& Caption, const std::string& Text,
                 QAbstractButton* DefaultButton);
