// Help contexts of windows and controls, and F1 that opens the help at the right page.
#pragma once

class QWidget;
// Gives Widget (a window, a page, a control) its help context. F1 in a window with a help
// context opens the help of the focused control's nearest context up its parents, else the
// window's own.
void SetHelpContext(QWidget* Widget, int Context);
// The nearest help context from Widget up its parents; 0 when none has one.
int HelpContextOf(const QWidget* Widget);
