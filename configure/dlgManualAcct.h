// An account that the user points at the local ports by hand: the dialog shows the ports to
// use and records the provider's servers.
#pragma once

#include <QDialog>

#include "stores/uFNAccounts.h"

class QCheckBox;
class QComboBox;
class QGroupBox;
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
    // The sign-in to the provider and the TLS toward the e-mail program, as the account file
    // holds them (the local password only as its hash: the field stays empty).
    void ShowExtras(const rAccountOAuth2& OAuth2, const rAccountLocalTls& LocalTls);
    // What is wrong with the typed sign-in or local TLS (empty: nothing); such fields are
    // not saved.
    std::string ExtrasProblem() const;
    // Puts the typed choices into the records: a new local password is hashed, an empty one
    // keeps the hash; with "Password" chosen the OAuth2 fields stay as they were, switched off.
    void CopyExtras(rAccountOAuth2& OAuth2, rAccountLocalTls& LocalTls) const;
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
    // How the client logs in to the provider: "Password" (the e-mail program's own login
    // goes through) or "OAuth2" (the client signs in with a token and the e-mail program
    // logs in to the client with the local password).
    QComboBox* cbLogin = nullptr;
    QGroupBox* gbOAuth2 = nullptr;
    QComboBox* cbOAuth2Provider = nullptr; // "Google", "Microsoft 365", "Own"
    QLineEdit* edAuthUrl = nullptr;
    QLineEdit* edTokenUrl = nullptr;
    QLineEdit* edDeviceUrl = nullptr;
    QLineEdit* edClientId = nullptr;
    QLineEdit* edClientSecret = nullptr;
    QLineEdit* edScope = nullptr;
    QLineEdit* edLocalPassword = nullptr;
    QLineEdit* edLocalPasswordAgain = nullptr;
    // TLS between the e-mail program and the client, with optional TLS-only ports (0: none).
    QCheckBox* cbLocalTls = nullptr;
    TVxEditValue* evLocalTlsPopPort = nullptr;
    TVxEditValue* evLocalTlsSmtpPort = nullptr;

private:
    void LoginChanged();
    // The sign-in addresses and scope of S in their fields.
    void ShowEndpoints(const rOAuth2Settings& S);
    bool FHasLocalPassword = false; // the account has a local password hash already
    rAccountVars& FAccount;
    QPushButton* btnDone = nullptr;
};

// Runs the dialog (headless: "DONE" is its default) and copies the fields into its account.
void RunManualAcct(TManualAcct& Dialog);
