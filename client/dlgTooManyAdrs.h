// The stamp-failure dialog: the service did not issue a stamp for an outgoing message.
// "Quit and Send Later" (default, close box) answers mrCancel, "Send Now Without Stamp" mrOk.
#pragma once

#include <string>

#include "client/dlgNoValidate.h"

enum TTooManyKind { tkServer, tkRecipients };

class TTooManyAdrs {
public:
    TTooManyAdrs(const std::string& Message, TTooManyKind Kind);

    static std::string Caption() { return "Failure Issuing Stamp"; }
    const std::string& Text() const { return FText; }
    TDialogAnswer ShowModal() const;

private:
    std::string FText;
};
