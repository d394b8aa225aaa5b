// The server-unavailable dialog: asked when the central service cannot be reached, either to
// validate incoming mail or to stamp outgoing mail. "TRY LATER" answers mrOk, the other
// button (and the close box) mrCancel.
#pragma once

#include <string>

enum TDialogAnswer { mrNone = 0, mrOk = 1, mrCancel = 2 };

enum TNoValidateKind { nvIncoming, nvOutgoing };

class TNoValidateDlg {
public:
    explicit TNoValidateDlg(TNoValidateKind Kind) : FKind(Kind) {}

    std::string Caption() const;
    std::string Text() const;
    std::string FirstButton() const { return "TRY LATER"; }
    std::string FirstExplanation() const {
        return "if you want to wait for the server to be available.";
    }
    std::string SecondButton() const;
    std::string SecondExplanation() const;

    // Modal; with no desktop the answer comes from CORVESSA_ANSWERS (default "TRY LATER").
    TDialogAnswer ShowModal() const;

private:
    TNoValidateKind FKind;
};

// Shows a two-button dialog in the style of the stamp and validation dialogs: a wrapping text,
// and beside each button its explanation (may be empty). Returns the index of the button
// pressed: EscapeButton for the Esc key, CloseButton for the close box. Headless it goes
// through the Dialogs service.
int ShowTwoButtonDialog(const std::string& Caption, const std::string& Text,
                        const std::string& Button0, const std::string& Explain0,
                        const std::string& Button1, const std::string& Explain1, int DefaultButton,
                        int EscapeButton, int CloseButton, bool PaleText);
