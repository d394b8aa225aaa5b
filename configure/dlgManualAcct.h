// An account that the user points at the local ports by hand: the dialog shows the ports to
// use and records the provider's servers.
#pragma once

#include <QDialog>

#include "stores/uFNAccounts.h"

class QComboBox;
class QLineEdit;
class QPushButton;
class TVxEditValue;

class TManualAcct : public QDialog {
public:
    // Shows Account's local ports; CopyFields puts what was typed into Account.
    TManualAcct(rAccountVars& Account, QWidget* Parent = nullptr);
    // Puts the record's name, servers, ports, security and address into the fields, so that an
    // existing manual account can be changed; a security that is the usual one of its port
    // keeps following the port.
    void ShowAccount();
    void CopyFields();
    QPushButton* DoneButton() const { return btnDone; }

    static const char* const Caption;

    QLineEdit* edAccountName = nullptr;
    QLineEdit* edSMTPHost = nullptr;
    TVxEditValue* evSMTPPort = nullptr;
    QLineEdit* edPOPHost = nullptr;
    TVxEditValue* evPOPPort = nullptr;
    QLineEdit* edEmail = nullptr;
    // "None", "TLS" or "STARTTLS": how the client reaches each provider server. Each follows
    // its port field's usual security until a choice is made in it.
    QComboBox* cbSMTPSecurity = nullptr;
    QComboBox* cbPOPSecurity = nullptr;

private:
    rAccountVars& FAccount;
    QPushButton* btnDone = nullptr;
};

// Runs the dialog over Account (headless: "DONE" is its default) and copies the fields.
void RunManualAcct(rAccountVars& Account, QWidget* Owner);
