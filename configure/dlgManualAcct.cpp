/*
 * Builds the dialog for a manual account over two tabs, fills it from an account record and copies
 * it back. ShowAccount and ShowExtras load a record into the fields. CopyFields writes the server
 * fields into the account the dialog was built on. ExtrasProblem checks the sign-in and local TLS
 * fields, and CopyExtras writes them into records the caller passes. Each provider security box
 * follows its port field until the user picks a value in it, and the OAuth2 group is enabled only
 * while "OAuth2" is the login choice. RunManualAcct runs the dialog and then always copies the
 * fields.
 */
#include "configure/dlgManualAcct.h"
#include "widgets/uHelpContext.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTabWidget>
#include <QVBoxLayout>

#include "common/uVxUtil.h"
#include "platform/uLaunch.h"
#include "platform/uOAuth2.h"
#include "platform/uPasswordHash.h"
#include "platform/uTlsSecurity.h"
#include "widgets/TVxEditValue.h"
#include "widgets/uScriptedWindow.h"

namespace {

// Shown in bold at the top, with the CRLF line ends turned into plain newlines for the label. Its
// first sentence is also the text RunManualAcct passes to ExecScripted.
const char* const Instructions =
    "Create a manual Corvessa account here.\r\n"
    "1. Enter the host settings from your email program here.\r\n"
    "2. Record the SMTP-Port and POP-Port settings shown in yellow below.\r\n"
    "3. In your email program's settings change both the SMTP-Host and POP-Host to LOCALHOST\r\n"
    "4. Change the Port settings in the email program to use the SMTP and POP port numbers "
    "recorded in step 2, above.\r\n"
    "5. After uninstall, manually restore your email program's original settings.";

// Leading and trailing blanks are dropped, so a host or address pasted with a trailing space is
// stored without it.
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
    // Reads the port as an integer; text that is not a number gives 0, and the box then shows
    // DefaultSecurity(0). Once the box carries the "chosen" property it stops following.
    auto Follow = [Box, Port] {
        if (Box->property("chosen").toBool()) return;
        const TSecurity S = DefaultSecurity(Port->text().trimmed().toInt());
        Box->setCurrentText(QString::fromStdString(SecurityName(S)));
    };
    // Run once at creation, so the box already matches the number the port field holds at that
    // moment.
    Follow();
    // The TVxEditValue is connected as a QLineEdit, so every text change of its port reruns
    // Follow.
    QObject::connect(Port, &QLineEdit::textChanged, Box, Follow);
    // Only a person's choice pins the value; the port's own updates do not.
    QObject::connect(Box, &QComboBox::activated, Box, [Box] { Box->setProperty("chosen", true); });
    return Box;
}

// Makes one OAuth2 field. Secret fields echo as password dots; the client secret and both local
// passwords use them.
QLineEdit* Edit(const char* Name, QWidget* Parent, bool Secret = false) {
    auto* E = new QLineEdit(Parent);
    E->setObjectName(Name);
    if (Secret) E->setEchoMode(QLineEdit::Password);
    return E;
}

// The provider preset behind a choice of the provider list ("Custom" for "Own").
std::string ProviderOf(const QComboBox* Box) {
    return Box->currentData().toString().toStdString();
}

// Checks a TLS-only port field. Empty gives 0 (none), and text that is not an integer or lies
// outside 0..65535 gives -1. Anything else gives its number: "" gives 0, "abc" and "70000" give
// -1, " 995 " gives 995, and a typed 0 also gives 0.
int PortProblem(const TVxEditValue* Port) {
    bool Ok = false;
    const int N = Port->text().trimmed().toInt(&Ok);
    return Port->text().trimmed().isEmpty() ? 0 : (!Ok || N < 0 || N > 65535) ? -1 : N;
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
    // Built after the ports got 25 and 110, so each box starts at the usual security of its port.
    // Each box is tied only to its own port field.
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
    // Two pages, so that the dialog and its DONE button fit a small screen: the provider's
    // servers as the email program knew them, and how Corvessa signs in there and talks to
    // the email program.
    auto* Tabs = new QTabWidget(this);
    Tabs->setObjectName("tabAccount");
    auto* Servers = new QWidget(Tabs);
    Servers->setLayout(Form);
    Tabs->addTab(Servers, "Provider's servers");
    auto* SignIn = new QWidget(Tabs);
    auto* SignInLayout = new QVBoxLayout(SignIn);
    Tabs->addTab(SignIn, "Sign-in and TLS");
    Layout->addWidget(Tabs);
    auto* LForm = new QFormLayout;
    cbLogin = new QComboBox(SignIn);
    cbLogin->setObjectName("cbLogin");
    cbLogin->addItems({"Password", "OAuth2"});
    LForm->addRow("Login to your provider", cbLogin);
    LForm->addRow(
        "", new QLabel("(OAuth2 for Google and Microsoft 365, which take no password)", SignIn));
    SignInLayout->addLayout(LForm);

    gbOAuth2 = new QGroupBox("OAuth2 sign-in", SignIn);
    gbOAuth2->setObjectName("gbOAuth2");
    auto* OForm = new QFormLayout(gbOAuth2);
    cbOAuth2Provider = new QComboBox(gbOAuth2);
    cbOAuth2Provider->setObjectName("cbOAuth2Provider");
    for (const std::string& Name : OAuth2PresetNames())
        cbOAuth2Provider->addItem(QString::fromStdString(Name), QString::fromStdString(Name));
    cbOAuth2Provider->addItem("Own", "Custom");
    edAuthUrl = Edit("edAuthUrl", gbOAuth2);
    edTokenUrl = Edit("edTokenUrl", gbOAuth2);
    edDeviceUrl = Edit("edDeviceUrl", gbOAuth2);
    edClientId = Edit("edClientId", gbOAuth2);
    edClientSecret = Edit("edClientSecret", gbOAuth2, true);
    edScope = Edit("edScope", gbOAuth2);
    edLocalPassword = Edit("edLocalPassword", gbOAuth2, true);
    edLocalPasswordAgain = Edit("edLocalPasswordAgain", gbOAuth2, true);
    OForm->addRow("Provider", cbOAuth2Provider);
    OForm->addRow("Authorization address", edAuthUrl);
    OForm->addRow("Token address", edTokenUrl);
    OForm->addRow("Device code address (optional)", edDeviceUrl);
    OForm->addRow("Client ID (from registering Corvessa)", edClientId);
    OForm->addRow("Client secret (if the provider gave one)", edClientSecret);
    OForm->addRow("Scope", edScope);
    OForm->addRow("Local password (your email program logs in with it)", edLocalPassword);
    OForm->addRow("Local password again", edLocalPasswordAgain);
    OForm->addRow("", new QLabel("(Then sign in: Configure account signin NAME)", gbOAuth2));
    SignInLayout->addWidget(gbOAuth2);
    // A preset fills in its addresses and scope; "Own" leaves them to be typed.
    auto Preset = [this] {
        rOAuth2Settings S;
        // When ApplyOAuth2Preset returns false, the endpoint fields keep whatever text they hold.
        if (ApplyOAuth2Preset(ProviderOf(cbOAuth2Provider), S)) ShowEndpoints(S);
    };
    // Fills the fields from the first preset in the list, so a new account starts with a complete
    // provider.
    Preset();
    // activated fires only on a user's choice and not on setCurrentIndex. ShowExtras can therefore
    // select a stored provider without the preset replacing its addresses.
    connect(cbOAuth2Provider, &QComboBox::activated, this, Preset);
    // currentIndexChanged also fires on programmatic changes, so ShowExtras setting the login
    // enables or disables the OAuth2 group too.
    connect(cbLogin, &QComboBox::currentIndexChanged, this, [this] { LoginChanged(); });

    cbLocalTls =
        new QCheckBox("TLS between your email program and Corvessa (STARTTLS, STLS)", SignIn);
    cbLocalTls->setObjectName("cbLocalTls");
    SignInLayout->addWidget(cbLocalTls);
    auto* TForm = new QFormLayout;
    evLocalTlsPopPort = new TVxEditValue(SignIn);
    evLocalTlsPopPort->setObjectName("evLocalTlsPopPort");
    evLocalTlsPopPort->SetIntValue(0);
    evLocalTlsSmtpPort = new TVxEditValue(SignIn);
    evLocalTlsSmtpPort->setObjectName("evLocalTlsSmtpPort");
    evLocalTlsSmtpPort->SetIntValue(0);
    TForm->addRow("TLS-only POP port (0: none)", evLocalTlsPopPort);
    TForm->addRow("TLS-only SMTP port (0: none)", evLocalTlsSmtpPort);
    SignInLayout->addLayout(TForm);
    SignInLayout->addStretch();
    // The TLS-only port fields are editable only while local TLS is ticked. Their text stays while
    // they are disabled, but CopyExtras then stores 0.
    auto TlsChanged = [this] {
        evLocalTlsPopPort->setEnabled(cbLocalTls->isChecked());
        evLocalTlsSmtpPort->setEnabled(cbLocalTls->isChecked());
    };
    // Applied once now, because toggled fires only on later changes; the box starts unticked, so
    // both port fields start disabled.
    TlsChanged();
    connect(cbLocalTls, &QCheckBox::toggled, this, TlsChanged);
    // Same for the login: "Password" is the first item, so the OAuth2 group starts disabled.
    LoginChanged();

    auto* Record = new QLabel("Record the settings below before leaving.", this);
    Record->setStyleSheet("color: red;");
    Layout->addWidget(Record);
    auto* Ports = new QFormLayout;
    // The local ports the email program must use are taken from the account once, here. The fields
    // are read-only and ShowAccount does not refresh them.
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
    // DONE only accepts. The fields are copied by CopyFields, which RunManualAcct calls whatever
    // the result.
    connect(btnDone, &QPushButton::clicked, this, [this] { accept(); });
}

// OldSMTPPort and OldPOPPort go into the provider port fields, while SMTPPort and POPPort are the
// local ports shown in yellow.
void TManualAcct::ShowAccount() {
    edAccountName->setText(QString::fromStdString(FAccount.AccountName));
    edSMTPHost->setText(QString::fromStdString(FAccount.SMTPHost));
    evSMTPPort->SetIntValue(FAccount.OldSMTPPort);
    edPOPHost->setText(QString::fromStdString(FAccount.POPHost));
    evPOPPort->SetIntValue(FAccount.OldPOPPort);
    edEmail->setText(QString::fromStdString(FAccount.eMailAddress));
    // Sets each security box directly and pins it only when the stored security differs from its
    // port's usual one. Setting "chosen" explicitly also clears any earlier pin. A stored security
    // equal to DefaultSecurity of its port therefore keeps following later port edits.
    auto Show = [](QComboBox* Box, const std::string& Text, int Port) {
        const TSecurity S = ParseSecurity(Text, Port);
        Box->setCurrentText(QString::fromStdString(SecurityName(S)));
        Box->setProperty("chosen", S != DefaultSecurity(Port));
    };
    Show(cbSMTPSecurity, FAccount.SMTPSecurity, FAccount.OldSMTPPort);
    Show(cbPOPSecurity, FAccount.POPSecurity, FAccount.OldPOPPort);
}

// The security is stored as the box's text, which is the same SecurityName text that ShowAccount
// later hands to ParseSecurity.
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

void TManualAcct::ShowEndpoints(const rOAuth2Settings& S) {
    edAuthUrl->setText(QString::fromStdString(S.AuthorizationEndpoint));
    edTokenUrl->setText(QString::fromStdString(S.TokenEndpoint));
    edDeviceUrl->setText(QString::fromStdString(S.DeviceEndpoint));
    edScope->setText(QString::fromStdString(S.Scope));
}

// Compares the shown text, so the item must stay spelled "OAuth2" here, in ExtrasProblem and in
// CopyExtras.
void TManualAcct::LoginChanged() {
    gbOAuth2->setEnabled(cbLogin->currentText() == "OAuth2");
}

void TManualAcct::ShowExtras(const rAccountOAuth2& OAuth2, const rAccountLocalTls& LocalTls) {
    const rOAuth2Settings& S = OAuth2.Settings;
    // An account never set up for OAuth2 keeps the first preset the dialog shows.
    if (!S.Provider.empty()) {
        // findData searches the item data. A provider not among today's presets gets -1 and falls
        // back to the "Own" item, whose data is "Custom".
        const int Provider = cbOAuth2Provider->findData(QString::fromStdString(S.Provider));
        cbOAuth2Provider->setCurrentIndex(Provider >= 0 ? Provider
                                                        : cbOAuth2Provider->findData("Custom"));
    }
    // A stored provider other than Custom that has no token address leaves the endpoint fields as
    // they were; after construction that is the first preset.
    if (!S.TokenEndpoint.empty() || S.Provider == "Custom") {
        // What the account holds, which may differ from today's preset.
        ShowEndpoints(S);
    }
    edClientId->setText(QString::fromStdString(S.ClientId));
    edClientSecret->setText(QString::fromStdString(S.ClientSecret));
    // The local password is never shown back. With a hash stored, both fields stay empty with an
    // "(unchanged)" hint, and ExtrasProblem accepts them empty.
    FHasLocalPassword = !OAuth2.LocalPasswordHash.empty();
    for (QLineEdit* E : {edLocalPassword, edLocalPasswordAgain}) {
        E->clear();
        E->setPlaceholderText(FHasLocalPassword ? "(unchanged)" : "");
    }
    // Changing the choice reaches LoginChanged through currentIndexChanged.
    cbLogin->setCurrentText(OAuth2.Enabled ? "OAuth2" : "Password");
    // toggled fires only if the state changes, which reruns TlsChanged. The port values are loaded
    // even when local TLS is off.
    cbLocalTls->setChecked(LocalTls.Enabled);
    evLocalTlsPopPort->SetIntValue(LocalTls.PopPort);
    evLocalTlsSmtpPort->SetIntValue(LocalTls.SmtpPort);
}

// Returns the first problem it finds, checked in a fixed order. Local TLS ports are checked only
// when the box is ticked. Then, only for OAuth2, it checks the client id, the addresses, their
// scheme, control characters and the passwords. With "Password" chosen, no OAuth2 field is
// checked.
std::string TManualAcct::ExtrasProblem() const {
    if (cbLocalTls->isChecked()) {
        const int Pop = PortProblem(evLocalTlsPopPort), Smtp = PortProblem(evLocalTlsSmtpPort);
        if (Pop < 0 || Smtp < 0) return "A TLS-only port is a number from 1 to 65535 (0: none).";
        // Two ports of 0 pass, since 0 means none: 995 and 995 fail, 0 and 0 pass.
        if (Pop > 0 && Pop == Smtp) return "The two TLS-only ports must differ.";
    }
    if (cbLogin->currentText() != "OAuth2") return "";
    if (Trimmed(edClientId).isEmpty())
        return "OAuth2 needs the client id your provider gave when Corvessa was registered.";
    const std::string Token = Trimmed(edTokenUrl).toStdString();
    const std::string Auth = Trimmed(edAuthUrl).toStdString();
    const std::string Device = Trimmed(edDeviceUrl).toStdString();
    // A token address is always needed, plus at least one of the authorization and device code
    // addresses.
    if (Token.empty() || (Auth.empty() && Device.empty()))
        return "OAuth2 needs the token address and the authorization or device code address.";
    // Empty addresses are skipped here, so an unused device code address passes.
    for (const std::string* Url : {&Token, &Auth, &Device})
        if (!Url->empty() && !IsSignInUrl(*Url))
            return *Url + " is not an https address (plain http only to this machine).";
    // The client secret is checked untrimmed, just as CopyExtras stores it untrimmed.
    for (const QLineEdit* E : {edClientId, edScope, edClientSecret})
        if (HasControl(E->text().toStdString()))
            return "The OAuth2 fields take no control characters.";
    // Compared as typed, so leading or trailing blanks count.
    if (edLocalPassword->text() != edLocalPasswordAgain->text())
        return "The two local passwords differ.";
    // Both fields empty pass only when a hash is already stored, and that hash then stays.
    if (edLocalPassword->text().isEmpty() && !FHasLocalPassword)
        return "OAuth2 needs the local password your email program will log in to Corvessa "
               "with.";
    return "";
}

// Does no checking of its own: the caller is expected to have an empty ExtrasProblem first. The
// second password field is not read here.
void TManualAcct::CopyExtras(rAccountOAuth2& OAuth2, rAccountLocalTls& LocalTls) const {
    LocalTls.Enabled = cbLocalTls->isChecked();
    // std::max turns a -1 from PortProblem into 0, so a bad port is stored as none. With local TLS
    // off, both ports become 0.
    LocalTls.PopPort = LocalTls.Enabled ? std::max(0, PortProblem(evLocalTlsPopPort)) : 0;
    LocalTls.SmtpPort = LocalTls.Enabled ? std::max(0, PortProblem(evLocalTlsSmtpPort)) : 0;
    OAuth2.Enabled = cbLogin->currentText() == "OAuth2";
    if (!OAuth2.Enabled) return;
    rOAuth2Settings& S = OAuth2.Settings;
    S.Provider = ProviderOf(cbOAuth2Provider);
    S.AuthorizationEndpoint = Trimmed(edAuthUrl).toStdString();
    S.TokenEndpoint = Trimmed(edTokenUrl).toStdString();
    S.DeviceEndpoint = Trimmed(edDeviceUrl).toStdString();
    S.ClientId = Trimmed(edClientId).toStdString();
    S.ClientSecret = edClientSecret->text().toStdString();
    S.Scope = Trimmed(edScope).toStdString();
    if (!edLocalPassword->text().isEmpty())
        OAuth2.LocalPasswordHash = HashLocalPassword(edLocalPassword->text().toStdString());
}

// The intro's first sentence and the DONE button are handed to ExecScripted; its result is not
// used.
void RunManualAcct(TManualAcct& Dialog) {
    ExecScripted(Dialog, TManualAcct::Caption, "Create a manual Corvessa account here.",
                 Dialog.DoneButton());
    Dialog.CopyFields(); // "DONE" and the title bar both keep what was typed
}
