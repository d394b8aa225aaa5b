#include "configure/dlgManualAcct.h"
#include "widgets/uHelpContext.h"

#include <QComboBox>
#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "platform/uLaunch.h"
#include "platform/uTlsSecurity.h"
#include "widgets/TVxEditValue.h"
#include "widgets/uScriptedWindow.h"

namespace {

const char* const Instructions =
    "Create a manual Corvessa account here.\r\n"
    "1. Enter the host settings from your email program here.\r\n"
    "2. Record the SMTP-Port and POP-Port settings shown in yellow below.\r\n"
    "3. In your email program's settings change both the SMTP-Host and POP-Host to LOCALHOST\r\n"
    "4. Change the Port settings in the email program to use the SMTP and POP port numbers "
    "recorded in step 2, above.\r\n"
    "5. After uninstall, manually restore your email program's original settings.";

QString Trimmed(const QLineEdit* E) {
    return E->text().trimmed();
}

// A security choice that shows the usual security of Port's number (TLS on 995 and 465,
// STARTTLS on 587) as long as nobody has chosen in it, so that typing a provider's port is
// enough.
QComboBox* SecurityChoice(const char* Name, TVxEditValue* Port, QWidget* Parent) {
    auto* Box = new QComboBox(Parent);
    Box->setObjectName(Name);
    for (TSecurity S : {secNone, secTLS, secSTARTTLS})
        Box->addItem(QString::fromStdString(SecurityName(S)));
    auto Follow = [Box, Port] {
        if (Box->property("chosen").toBool()) return;
        const TSecurity S = DefaultSecurity(Port->text().trimmed().toInt());
        Box->setCurrentText(QString::fromStdString(SecurityName(S)));
    };
    Follow();
    QObject::connect(Port, &QLineEdit::textChanged, Box, Follow);
    // Only a person's choice pins the value; the port's own updates do not.
    QObject::connect(Box, &QComboBox::activated, Box, [Box] { Box->setProperty("chosen", true); });
    return Box;
}

} // namespace

const char* const TManualAcct::Caption = "Configure Manual Account";

TManualAcct::TManualAcct(rAccountVars& Account, QWidget* Parent)
    : QDialog(Parent), FAccount(Account) {
    setObjectName("TManualAcct");
    setWindowTitle(Caption);
    SetHelpContext(this, 50);
    auto* Layout = new QVBoxLayout(this);
    auto* Intro = new QLabel(QString(Instructions).replace("\r\n", "\n"), this);
    QFont Bold = Intro->font();
    Bold.setBold(true);
    Intro->setFont(Bold);
    Intro->setWordWrap(true);
    Layout->addWidget(Intro);

    auto* Form = new QFormLayout;
    edAccountName = new QLineEdit(this);
    edAccountName->setObjectName("edAccountName");
    edSMTPHost = new QLineEdit(this);
    edSMTPHost->setObjectName("edSMTPHost");
    evSMTPPort = new TVxEditValue(this);
    evSMTPPort->setObjectName("evSMTPPort");
    evSMTPPort->SetIntValue(25);
    edPOPHost = new QLineEdit(this);
    edPOPHost->setObjectName("edPOPHost");
    evPOPPort = new TVxEditValue(this);
    evPOPPort->setObjectName("evPOPPort");
    evPOPPort->SetIntValue(110);
    edEmail = new QLineEdit(this);
    edEmail->setObjectName("edEmail");
    cbSMTPSecurity = SecurityChoice("cbSMTPSecurity", evSMTPPort, this);
    cbPOPSecurity = SecurityChoice("cbPOPSecurity", evPOPPort, this);
    Form->addRow("Name for this Manual Account", edAccountName);
    Form->addRow("SMTP Host (from your email program)", edSMTPHost);
    Form->addRow("SMTP Port (from email program)", evSMTPPort);
    Form->addRow("", new QLabel("(Usually port 25)", this));
    Form->addRow("SMTP Security (from email program)", cbSMTPSecurity);
    Form->addRow("", new QLabel("(Usually TLS on port 465, STARTTLS on port 587)", this));
    Form->addRow("POP Host (from your email program)", edPOPHost);
    Form->addRow("POP Port (from email program)", evPOPPort);
    Form->addRow("", new QLabel("(Usually port 110)", this));
    Form->addRow("POP Security (from email program)", cbPOPSecurity);
    Form->addRow("", new QLabel("(Usually TLS on port 995)", this));
    Form->addRow("", new QLabel("(Your email program then reaches LOCALHOST without SSL/TLS; "
                                "Corvessa secures the connection to your provider)",
                                this));
    Form->addRow("Your email return address", edEmail);
    Layout->addLayout(Form);

    auto* Record = new QLabel("Record the settings below before leaving.", this);
    Record->setStyleSheet("color: red;");
    Layout->addWidget(Record);
    auto* Ports = new QFormLayout;
    auto UsePort = [this](const char* Name, int Port) {
        auto* E = new QLineEdit(QString::number(Port), this);
        E->setObjectName(Name);
        E->setReadOnly(true);
        E->setStyleSheet("background-color: yellow;");
        return E;
    };
    Ports->addRow("Use this SMTP Port for email program",
                  UsePort("edUseSMTPPort", Account.SMTPPort));
    Ports->addRow("Use this POP Port for email program", UsePort("edUsePOPPort", Account.POPPort));
    Layout->addLayout(Ports);
    btnDone = new QPushButton("DONE", this);
    btnDone->setObjectName("btnDone");
    Layout->addWidget(btnDone);
    connect(btnDone, &QPushButton::clicked, this, [this] { accept(); });
}

void TManualAcct::ShowAccount() {
    edAccountName->setText(QString::fromStdString(FAccount.AccountName));
    edSMTPHost->setText(QString::fromStdString(FAccount.SMTPHost));
    evSMTPPort->SetIntValue(FAccount.OldSMTPPort);
    edPOPHost->setText(QString::fromStdString(FAccount.POPHost));
    evPOPPort->SetIntValue(FAccount.OldPOPPort);
    edEmail->setText(QString::fromStdString(FAccount.eMailAddress));
    auto Show = [](QComboBox* Box, const std::string& Text, int Port) {
        const TSecurity S = ParseSecurity(Text, Port);
        Box->setCurrentText(QString::fromStdString(SecurityName(S)));
        Box->setProperty("chosen", S != DefaultSecurity(Port));
    };
    Show(cbSMTPSecurity, FAccount.SMTPSecurity, FAccount.OldSMTPPort);
    Show(cbPOPSecurity, FAccount.POPSecurity, FAccount.OldPOPPort);
}

void TManualAcct::CopyFields() {
    evSMTPPort->UpdateValue();
    evPOPPort->UpdateValue();
    FAccount.AccountName = Trimmed(edAccountName).toStdString();
    FAccount.SMTPHost = Trimmed(edSMTPHost).toStdString();
    FAccount.POPHost = Trimmed(edPOPHost).toStdString();
    FAccount.OldSMTPPort = evSMTPPort->IntValue();
    FAccount.OldPOPPort = evPOPPort->IntValue();
    FAccount.eMailAddress = Trimmed(edEmail).toStdString();
    FAccount.SMTPSecurity = cbSMTPSecurity->currentText().toStdString();
    FAccount.POPSecurity = cbPOPSecurity->currentText().toStdString();
}

void RunManualAcct(rAccountVars& Account, QWidget* Owner) {
    TManualAcct Dialog(Account, Owner);
    ExecScripted(Dialog, TManualAcct::Caption, "Create a manual Corvessa account here.",
                 Dialog.DoneButton());
    Dialog.CopyFields(); // "DONE" and the title bar both keep what was typed
}
