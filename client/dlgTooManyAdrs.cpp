/*
 * Builds the stamp-failure text from the caller's message plus a paragraph chosen by kind. It
 * shows the text in the pale style of ShowTwoButtonDialog, with the default button first.
 */
#include "client/dlgTooManyAdrs.h"

TTooManyAdrs::TTooManyAdrs(const std::string& Message, TTooManyKind Kind) {
    FText = Message + "\r\n";
    // tkServer explains that the server is not responding. Every other kind gets the
    // recipient-limit paragraph.
    if (Kind == tkServer)
        FText +=
            std::string("The Corvessa Internet Server that generates Stamps is not responding. ") +
            "It may be busy or not working. You may send this message now without a Corvessa " +
            "stamp or wait for the server to be available and send as Corvessa later.";
    else
        FText += std::string("Corvessa accepts a maximum number of recipients for each message. ") +
                 "This inludes CC: and BCC: addresses. You may send this message " +
                 "without a Corvessa stamp or reduce the number of recipients and " +
                 "send as Corvessa later.";
}

TDialogAnswer TTooManyAdrs::ShowModal() const {
    // The buttons as they stand on the dialog: the default first, Esc on the second.
    const int Pressed = ShowTwoButtonDialog(Caption(), FText, "Quit and Send Later", "",
                                            "Send Now Without Stamp", "", 0, 1, 0, true);
    // Only "Send Now Without Stamp" (index 1, also Esc) answers mrOk. The default button and the
    // close box both give 0 and so mrCancel.
    return Pressed == 1 ? mrOk : mrCancel;
}
