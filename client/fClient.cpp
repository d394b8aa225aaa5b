/*
 * Builds the client window, which has a Settings tab, an Advanced tab and a tray menu. It keeps
 * FSettings in step with the settings file and opens an SMTP and a POP relay for each loaded
 * account. A folder watcher and a single-shot timer mark the accounts and settings files for
 * reloading. The reload itself runs only when the outer event loop is about to sleep, and it is
 * skipped while Configure runs or after shutdown or quit. File stamps taken after the client's own
 * reads and writes keep those changes from looking external. Sessions and dispose actions are
 * freed later, on this object's thread, from queues guarded by FReleaseLock.
 */
#include "client/fClient.h"
#include "stores/uFNAccounts.h"
#include "widgets/uHelpContext.h"

#include <QAbstractEventDispatcher>
#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QCursor>
#include <QFile>
#include <QFileSystemWatcher>
#include <QFocusEvent>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QIntValidator>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QRadioButton>
#include <QScreen>
#include <QSpinBox>
#include <QTabWidget>
#include <QThread>
#include <QTimer>
#include <QVBoxLayout>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <thread>

#include "client/fDiagnostic.h"
#include "client/uClientStart.h"
#include "client/uIconMgr.h"
#include "client/uMailWiring.h"
#include "client/uRecruitSeams.h"
#include "common/uThreadTimer.h"
#include "common/uVxUtil.h"
#include "platform/uDialogs.h"
#include "platform/uErrorLog.h"
#include "platform/uIniFile.h"
#include "platform/uLaunch.h"
#include "platform/uNamedEvent.h"
#include "platform/uProgramFolder.h"
#include "platform/uWindowClass.h"
#include "stores/uWhitelist.h"
#include "widgets/uSkin.h"

// The constructor points this at the newest window, and the destructor clears it only if it still
// points at that window.
TClient* Client = nullptr;

namespace {

// Identity and last change of a file ("" when there is none): a file replaced by a rename or
// written in place both change it.
std::string FileStamp(const std::string& Path) {
    struct stat St {};
    // A missing file gives "", so two checks of a missing file compare equal. An existing file
    // gives inode, size and two timestamps, which change on both a rename replacement and an
    // in-place write.
    if (::stat(Path.c_str(), &St) != 0) return {};
    return std::to_string(St.st_ino) + ":" + std::to_string(St.st_size) + ":" +
           std::to_string(St.st_mtim.tv_sec) + "." + std::to_string(St.st_mtim.tv_nsec) + ":" +
           std::to_string(St.st_ctim.tv_sec) + "." + std::to_string(St.st_ctim.tv_nsec);
}

} // namespace

bool ProgramRunning(long long Pid) {
    if (Pid <= 0) return true; // unknown: only the event can end the wait
    // Signal 0 only probes whether the process exists. EPERM means it exists but belongs to
    // someone else, so it counts as running.
    if (::kill(static_cast<pid_t>(Pid), 0) != 0 && errno != EPERM) return false;
    // A program that ended but was not yet reaped is not running either.
    QFile Stat(QString("/proc/%1/stat").arg(Pid));
    // An unreadable stat file is taken as running, leaving the event or a later check to end the
    // wait.
    if (!Stat.open(QIODevice::ReadOnly)) return true;
    const QByteArray Line = Stat.readAll();
    // The command name in parentheses may itself contain ')', so the state letter is found after
    // the last one. Example: "812 (Configure) Z ..." puts 'Z' two characters after ')', which
    // means not running.
    const int Close = Line.lastIndexOf(')');
    return Close < 0 || Close + 2 >= Line.size() ||
           (Line[Close + 2] != 'Z' && Line[Close + 2] != 'X');
}

// ---- TClient: window -------------------------------------------------------------------

TClient::TClient(const QStringList& Args, QWidget* Parent) : QWidget(Parent), FArgs(Args) {
    Client = this;
    setObjectName("TClient");
    // Defaults come first because the Build calls below wire controls that write into FSettings.
    FSettings = DefaultClientSettings();
    FAccounts = std::make_unique<TAccountList>(AccountsFile());
    FService = std::make_unique<TServiceRequests>(*this);
    FWhitelist = std::make_unique<TWhitelist>(ProgramFolder());
    BuildWindow();
    // ApplyArguments has to follow BuildWindow, since it shows or hides the diagnostic widgets
    // that BuildWindow creates.
    BuildTrayMenu();
    // Hidden and not yet recording until the command line says otherwise.
    ApplyArguments();
}

TClient::~TClient() {
    // ShutDown runs before the global is cleared.
    ShutDown();
    if (Client == this) Client = nullptr;
}

std::string TClient::AccountsFile() const {
    return ProgramFile(AccountsFileName);
}
std::string TClient::SettingsFile() const {
    return ProgramFile(SettingsFileName);
}

void TClient::BuildWindow() {
    setWindowTitle("Corvessa Client");
    setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                   Qt::WindowCloseButtonHint);
    auto* Layout = new QVBoxLayout(this);
    pcMain = new QTabWidget(this);
    pcMain->setObjectName("pcMain");
    tsSettings = BuildSettingsPage();
    tsAdvanced = BuildAdvancedPage();
    pcMain->addTab(tsSettings, "Settings");
    pcMain->addTab(tsAdvanced, "Advanced");
    Layout->addWidget(pcMain);
    // F1 gives the page's help inside a page, the window's elsewhere.
    SetHelpContext(this, 150);
    SetHelpContext(tsSettings, 60);
    SetHelpContext(tsAdvanced, 70);
    // Only switching to the Advanced tab matters. The remembered index is applied only while it
    // still lies within the combo's items.
    connect(pcMain, &QTabWidget::currentChanged, this, [this](int Index) {
        if (pcMain->widget(Index) != tsAdvanced) return;
        // The remembered account stays selected when the page comes back.
        if (SelectedAccount >= 0 && SelectedAccount < cbAccounts->count())
            cbAccounts->setCurrentIndex(SelectedAccount);
    });
}

QWidget* TClient::BuildSettingsPage() {
    auto* Page = new QWidget(this);
    Page->setObjectName("tsSettings");
    auto* Layout = new QVBoxLayout(Page);

    // The radio index stored in FSettings.MsgHandling is the position in MsgHandlingTexts.
    std::vector<std::string> Handling(MsgHandlingTexts, MsgHandlingTexts + MsgHandlingCount);
    rgBadMessagehandling =
        new TRadioGroup("Message Handling Instructions", Handling, "rgBadMessagehandling", Page);
    rgBadMessagehandling->setToolTip("Here you specify how good and bad mail should be handled.");
    rgBadMessagehandling->OnClick = [this](int I) { MsgHandlingClicked(I); };
    Layout->addWidget(rgBadMessagehandling);

    gbRecruitment = new QGroupBox("Recruitment Instructions", Page);
    gbRecruitment->setObjectName("gbRecruitment");
    auto* Rec = new QVBoxLayout(gbRecruitment);
    cbAppendNotice = new QCheckBox("Append Notice to Outgoing Mail", gbRecruitment);
    cbAppendNotice->setObjectName("cbAppendNotice");
    cbAppendNotice->setToolTip("Check to append a recruitement banner to the bottom of each "
                               "message you send out.");
    // Each of these controls writes straight into FSettings. Nothing reaches the file until
    // SaveSettings runs.
    connect(cbAppendNotice, &QCheckBox::toggled, this,
            [this](bool On) { FSettings.AppendToOutgoing = On; });
    Rec->addWidget(cbAppendNotice);

    std::vector<std::string> Responses(ResponseChoiceTexts,
                                       ResponseChoiceTexts + ResponseChoiceCount);
    rgResponseMessages = new TRadioGroup("Automatic Response Messages", Responses,
                                         "rgResponseMessages", gbRecruitment);
    rgResponseMessages->setToolTip("Send optional recruiting message or a challenge to senders "
                                   "of questionable mail.");
    rgResponseMessages->OnClick = [this](int I) { ResponseClicked(I); };
    Rec->addWidget(rgResponseMessages);

    auto* HoldRow = new QHBoxLayout();
    auto* HoldLabel = new QLabel("Hold Bad Mail for (Days):", gbRecruitment);
    evHoldTime = new QSpinBox(gbRecruitment);
    evHoldTime->setObjectName("evHoldTime");
    evHoldTime->setRange(0, 9999);
    evHoldTime->setToolTip("Specifies number of days to hold bad mail on server and silent "
                           "period after a recruiting message");
    HoldLabel->setBuddy(evHoldTime);
    connect(evHoldTime, &QSpinBox::valueChanged, this, [this](int V) { FSettings.Holdtime = V; });
    HoldRow->addWidget(HoldLabel);
    HoldRow->addWidget(evHoldTime);
    HoldRow->addStretch();
    Rec->addLayout(HoldRow);

    cbChallengePersonsOnly = new QCheckBox("Challenge only senders who can answer", gbRecruitment);
    cbChallengePersonsOnly->setObjectName("cbChallengePersonsOnly");
    cbChallengePersonsOnly->setToolTip(
        "No challenge to mailing lists, newsletters, automatic replies, bounces or senders "
        "whose domain says the mail is forged; one challenge per sender while the mail is "
        "held, and no more than the daily limit.");
    connect(cbChallengePersonsOnly, &QCheckBox::toggled, this,
            [this](bool On) { FSettings.ChallengePersonsOnly = On; });
    Rec->addWidget(cbChallengePersonsOnly);

    auto* CapRow = new QHBoxLayout();
    auto* CapLabel = new QLabel("Most challenges a day:", gbRecruitment);
    evDailyChallengeCap = new QSpinBox(gbRecruitment);
    evDailyChallengeCap->setObjectName("evDailyChallengeCap");
    evDailyChallengeCap->setRange(0, 100000);
    // 0 is the minimum, so it is shown as "no limit" rather than as a number.
    evDailyChallengeCap->setSpecialValueText("no limit");
    evDailyChallengeCap->setToolTip("A provider limits or blocks an account that sends too "
                                    "much automatic mail; 0 sets no limit.");
    CapLabel->setBuddy(evDailyChallengeCap);
    connect(evDailyChallengeCap, &QSpinBox::valueChanged, this,
            [this](int V) { FSettings.DailyChallengeCap = V; });
    CapRow->addWidget(CapLabel);
    CapRow->addWidget(evDailyChallengeCap);
    CapRow->addStretch();
    Rec->addLayout(CapRow);

    auto* ButtonRow = new QHBoxLayout();
    btnRecruitMessage = new QPushButton("Load or Modify Recruitment Message", gbRecruitment);
    btnRecruitMessage->setObjectName("btnRecruitMessage");
    btnRecruitMessage->setToolTip("Edit the recruiting message and settings for challenge "
                                  "messages.");
    connect(btnRecruitMessage, &QPushButton::clicked, this,
            [this] { EditRecruitmentMessage(*this); });
    btnTestRecruit = new QPushButton("Test", gbRecruitment);
    btnTestRecruit->setObjectName("btnTestRecruit");
    btnTestRecruit->setToolTip("Send yourself a recruiting message as a test.");
    connect(btnTestRecruit, &QPushButton::clicked, this, [this] { SendTestRecruitment(*this); });
    ButtonRow->addWidget(btnRecruitMessage);
    ButtonRow->addWidget(btnTestRecruit);
    Rec->addLayout(ButtonRow);
    Layout->addWidget(gbRecruitment);

    btnConfigure = new QPushButton("Install, Reinstall, Uninstall", Page);
    btnConfigure->setObjectName("btnConfigure");
    // This button and btnConfigure2 on the Advanced tab both go through RunConfigure and its
    // single-run guard.
    connect(btnConfigure, &QPushButton::clicked, this, [this] { RunConfigure(); });
    Layout->addWidget(btnConfigure);

    cbAddHeader = new QCheckBox("Add Header Instead of Subject Line Marks", Page);
    cbAddHeader->setObjectName("cbAddHeader");
    cbAddHeader->setToolTip("Creates header item rather than marking subject line.");
    connect(cbAddHeader, &QCheckBox::toggled, this, [this](bool On) { FSettings.AddHeader = On; });
    Layout->addWidget(cbAddHeader);

    cbNoDeleteBounce = new QCheckBox("Don't auto-delete bounce-matches", Page);
    cbNoDeleteBounce->setObjectName("cbNoDeleteBounce");
    cbNoDeleteBounce->setToolTip(
        "On bounced challenge mark message [G] but don't delete until expiration.");
    connect(cbNoDeleteBounce, &QCheckBox::toggled, this,
            [this](bool On) { FSettings.NoDeleteBounce = On; });
    Layout->addWidget(cbNoDeleteBounce);
    Layout->addStretch();
    return Page;
}

QWidget* TClient::BuildAdvancedPage() {
    auto* Page = new QWidget(this);
    Page->setObjectName("tsAdvanced");
    auto* Layout = new QVBoxLayout(Page);

    auto* Top = new QHBoxLayout();
    cbAccounts = new TAccountCombo(Page);
    cbAccounts->setObjectName("cbAccounts");
    cbAccounts->setPlaceholderText("-- select an account --");
    cbAccounts->setToolTip("Select an account to see and edit the current settings");
    cbAccounts->setMinimumContentsLength(24);
    // The list is refilled from the accounts each time it opens. The old index is reapplied only
    // if it still exists. Example: index 2 with the list shrunk to 2 names is not reapplied, while
    // -1 is always reapplied and leaves nothing selected.
    cbAccounts->OnDropDown = [this] {
        int Keep = cbAccounts->currentIndex();
        cbAccounts->clear();
        for (const auto& N : FAccounts->NameList())
            cbAccounts->addItem(QString::fromStdString(N));
        if (Keep < cbAccounts->count()) cbAccounts->setCurrentIndex(Keep);
    };
    // Closing the list writes any pending field edits for the account shown.
    cbAccounts->OnCloseUp = [this] { SaveAccountEdits(); };
    connect(cbAccounts, &QComboBox::activated, this, [this](int I) { SelectAccount(I); });
    lblAccountStatus = new QLabel("None Selected", Page);
    lblAccountStatus->setObjectName("lblAccountStatus");
    Top->addWidget(cbAccounts);
    Top->addWidget(lblAccountStatus);
    Top->addStretch();
    Layout->addLayout(Top);

    auto* PortsRow = new QHBoxLayout();
    lblServerPorts = new QLabel("Server Ports:", Page);
    lblServerPorts->setObjectName("lblServerPorts");
    lblPortStatus = new QLabel("Ports Undetermined", Page);
    lblPortStatus->setObjectName("lblPortStatus");
    PortsRow->addWidget(lblServerPorts);
    PortsRow->addWidget(lblPortStatus);
    PortsRow->addStretch();
    Layout->addLayout(PortsRow);

    gbServer = new QGroupBox("Corvessa Server", Page);
    gbServer->setObjectName("gbServer");
    auto* ServerRow = new QHBoxLayout(gbServer);
    ServerRow->addWidget(new QLabel("Host Name", gbServer));
    edHostName = new QLineEdit(gbServer);
    edHostName->setObjectName("edHostName");
    edHostName->setToolTip(
        QString::fromStdString("Name of Corvessa Server -- usually " + DefaultServiceHost()));
    // The filter marks the host as changed on a click and saves account edits when focus leaves.
    edHostName->installEventFilter(this);
    ServerRow->addWidget(edHostName);
    Layout->addWidget(gbServer);

    // Every field sets SettingsChanged on textChanged, including text set by code. That is why
    // SelectAccount and ResetAccountPage reset the flag after filling the fields.
    auto MakeField = [this](QGridLayout* Grid, int Row, const char* Caption, const char* Name,
                            const char* Hint, bool ReadOnly, bool Port) {
        auto* Edit = new QLineEdit();
        Edit->setObjectName(Name);
        Edit->setToolTip(Hint);
        Edit->setReadOnly(ReadOnly);
        // Port fields accept only integers from 0 to 65535. The validator is owned by its field.
        if (Port) Edit->setValidator(new QIntValidator(0, 65535, Edit));
        Grid->addWidget(new QLabel(Caption), Row, 0);
        Grid->addWidget(Edit, Row, 1);
        connect(Edit, &QLineEdit::textChanged, this, [this] { SettingsChanged = true; });
        return Edit;
    };
    auto* Smtp = new QGroupBox("Local send SMTP settings", Page);
    Smtp->setObjectName("gbSmtp");
    auto* SmtpGrid = new QGridLayout(Smtp);
    edLocalSmtpPort = MakeField(SmtpGrid, 0, "Local SMTP Port", "edLocalSmtpPort",
                                "SMTP Port used by Corvessa for this account", true, true);
    edSmtpHost = MakeField(SmtpGrid, 1, "SMTP Host", "edSmtpHost",
                           "The ISP host's mail server name", false, false);
    edRemoteSmtpPort = MakeField(SmtpGrid, 2, "Remote SMTP Port", "edRemoteSmtpPort",
                                 "The ISP Host's Mail Server SMTP Port - Usually 25.", false, true);
    // The security text itself is saved to and read from the accounts file, so these three item
    // texts must match the stored values.
    auto MakeSecurity = [this](QGridLayout* Grid, int Row, const char* Name, const char* Hint) {
        auto* Box = new QComboBox();
        Box->setObjectName(Name);
        Box->setToolTip(Hint);
        Box->addItems({"None", "TLS", "STARTTLS"});
        Grid->addWidget(new QLabel("Security"), Row, 0);
        Grid->addWidget(Box, Row, 1);
        connect(Box, &QComboBox::currentIndexChanged, this, [this] { SettingsChanged = true; });
        return Box;
    };
    cbSmtpSecurity = MakeSecurity(SmtpGrid, 3, "cbSmtpSecurity",
                                  "How the ISP's SMTP server is reached: None, TLS (usually port "
                                  "465) or STARTTLS (usually port 587)");
    auto* Pop = new QGroupBox("Local receive (POP3) settings", Page);
    Pop->setObjectName("gbPop");
    auto* PopGrid = new QGridLayout(Pop);
    edLocalPopPort = MakeField(PopGrid, 0, "Local POP Port", "edLocalPopPort",
                               "The POP Port used by Corvessa for this Account.", true, true);
    edPopHost =
        MakeField(PopGrid, 1, "POP3 Host", "edPopHost", "The ISP's POP Server Name", false, false);
    edRemotePopPort = MakeField(PopGrid, 2, "Remote Pop Port", "edRemotePopPort",
                                "The ISP's POP Server Port - Usually 110", false, true);
    // Grid rows are set by number, not by order of creation, so the e-mail field at row 3 appears
    // above this box at row 4.
    cbPopSecurity = MakeSecurity(PopGrid, 4, "cbPopSecurity",
                                 "How the ISP's POP server is reached: None, TLS (usually port "
                                 "995) or STARTTLS");
    edEmailAddress =
        MakeField(PopGrid, 3, "eMail Address", "edEmailAddress",
                  "Your email address - used in challenges and recruiting emails.", false, false);
    auto* Fields = new QHBoxLayout();
    Fields->addWidget(Smtp);
    Fields->addWidget(Pop);
    Layout->addLayout(Fields);

    btnConfigure2 = new QPushButton("Install, Reinstall, Uninstall", Page);
    btnConfigure2->setObjectName("btnConfigure2");
    connect(btnConfigure2, &QPushButton::clicked, this, [this] { RunConfigure(); });
    Layout->addWidget(btnConfigure2);

    // Stretch factor 1 gives the diagnostic display all the spare height.
    mmDiagnostic = new TDiagnosticDisplay(Page);
    Layout->addWidget(mmDiagnostic, 1);
    auto* DiagRow = new QHBoxLayout();
    btnAuthorize = new QPushButton("Authorize", Page);
    btnAuthorize->setObjectName("btnAuthorize");
    btnAuthorize->setToolTip("Tests the Authorize function on the Corvessa Server.");
    connect(btnAuthorize, &QPushButton::clicked, this, [this] { AuthorizeClicked(); });
    lblAuthorize = new QLabel(Page);
    lblAuthorize->setObjectName("lblAuthorize");
    btnClear = new QPushButton("Clear", Page);
    btnClear->setObjectName("btnClear");
    connect(btnClear, &QPushButton::clicked, this, [this] { mmDiagnostic->clear(); });
    btnSave = new QPushButton("Save", Page);
    btnSave->setObjectName("btnSave");
    connect(btnSave, &QPushButton::clicked, this, [this] { SaveDiagnosticClicked(); });
    DiagRow->addWidget(btnAuthorize);
    DiagRow->addWidget(lblAuthorize);
    DiagRow->addStretch();
    DiagRow->addWidget(btnClear);
    DiagRow->addWidget(btnSave);
    Layout->addLayout(DiagRow);
    return Page;
}

void TClient::BuildTrayMenu() {
    FTrayMenu = new QMenu(this);
    FTrayMenu->setObjectName("pmTray");
    SetHelpContext(FTrayMenu, 10);
    // Each action's lambda is copied into the connection, so captured pointers must outlive the
    // menu, which is owned by this window.
    auto Add = [this](const char* Caption, const char* Name, std::function<void()> Action) {
        QAction* A = FTrayMenu->addAction(Caption);
        A->setObjectName(Name);
        connect(A, &QAction::triggered, this, [Action] { Action(); });
        return A;
    };
    // The window is shown before it switches to Settings. Advanced below switches first and resets
    // the account page before showing.
    miConfigure = Add("Configure", "miConfigure", [this] {
        ShowSettingsWindow();
        pcMain->setCurrentWidget(tsSettings);
    });
    miAdvanced = Add("Advanced", "miAdvanced", [this] {
        pcMain->setCurrentWidget(tsAdvanced);
        ResetAccountPage();
        ShowSettingsWindow();
    });
    miResponseManager =
        Add("Response Manager", "miResponseManager", [] { StartProgram("Pendview"); });
    miPreviewToggle = Add("Preview Toggle", "miPreviewToggle", [this] {
        TogglePreview();
        if (IsPreviewAvailable())
            EnablePreviewItem();
        else
            DisablePreviewItem();
    });
    miAutoUpdate = Add("Auto-Update", "miAutoUpdate", [this] { RequestUpdate(UpdaterParameter); });
    miHelp = Add("Help (Also Use F1)", "miHelp", [] { OpenHelp(150); });
    miOops = Add("Oops!", "miOops", [] {});
    miQuit = Add("Quit", "miQuit", [this] { RequestQuit(); });
    // Both items are re-enabled each time the menu opens, because updater availability and message
    // handling can change between uses.
    connect(FTrayMenu, &QMenu::aboutToShow, this, [this] {
        miAutoUpdate->setEnabled(UpdaterAvailable);
        miPreviewToggle->setEnabled(IsPreviewAvailable());
    });
}

void TClient::ApplyArguments() {
    // Only the first argument is read. "UPDATED" records today as the last update check, and only
    // "SHOW" turns diagnostics on.
    const QString First = FArgs.isEmpty() ? QString() : FArgs.first();
    if (First == "UPDATED") LastUpdateCheckDay = DayNumber();
    FShowDiagnostics = First == "SHOW";
    mmDiagnostic->Recording = FShowDiagnostics;
    for (QWidget* W : {static_cast<QWidget*>(mmDiagnostic), static_cast<QWidget*>(btnAuthorize),
                       static_cast<QWidget*>(lblAuthorize), static_cast<QWidget*>(btnClear),
                       static_cast<QWidget*>(btnSave)})
        W->setVisible(FShowDiagnostics);
    // With diagnostics hidden, the tab widget is fixed at its minimum height, but never lower than
    // 250 pixels.
    if (!FShowDiagnostics) pcMain->setFixedHeight(qMax(250, pcMain->minimumSizeHint().height()));
}

void TClient::SelectSkin(const std::string& Name) {
    // An empty name selects "Desert".
    FSkin = Name.empty() ? std::string("Desert") : Name;
    setStyleSheet(SkinStyleSheet(
        FSkin, "QWidget#TClient, QTabWidget#pcMain > QWidget { background: #efe3c8; }"
               "QGroupBox { border: 1px solid #b89b6a; border-radius: 4px; margin-top: 1.2em; }"
               "QGroupBox::title { subcontrol-origin: margin; left: 8px; color: #6b4a1d; }"
               "QPushButton { background: #d9c195; border: 1px solid #a88654; "
               "border-radius: 3px; padding: 3px 10px; }"
               "QPushButton:hover { background: #e6d2aa; }"));
}

// ---- settings ---------------------------------------------------------------------------

void TClient::ShowSettingsToControls() {
    // Setting each control fires the same signals the user's changes fire, so the handlers write
    // these same values back into FSettings.
    edHostName->setText(QString::fromStdString(FSettings.Host));
    rgBadMessagehandling->SetItemIndex(FSettings.MsgHandling);
    cbAppendNotice->setChecked(FSettings.AppendToOutgoing);
    rgResponseMessages->SetItemIndex(FSettings.ResponseMessages);
    evHoldTime->setValue(FSettings.Holdtime);
    cbAddHeader->setChecked(FSettings.AddHeader);
    cbNoDeleteBounce->setChecked(FSettings.NoDeleteBounce);
    cbChallengePersonsOnly->setChecked(FSettings.ChallengePersonsOnly);
    evDailyChallengeCap->setValue(FSettings.DailyChallengeCap);
}

void TClient::LoadSettings() {
    // Unsaved window changes are written first, so the read below cannot overwrite them.
    if (SettingsChanged) SaveSettings();
    // While Loading is set, ResponseClicked does not ask about switching the message handling.
    Loading = true;
    TIniFile Ini(SettingsFile());
    // The stamp is taken when the file is read, so the watcher's next comparison sees no change
    // from this read.
    FSettingsStamp = FileStamp(SettingsFile());
    ReadClientSettings(Ini, FSettings);
    ShowSettingsToControls();
    SelectSkin(FSettings.CurrentSkin);
    SettingsChanged = false;
    ShowPortStatus();
    FilterMode = FilterModeOf(FSettings.MsgHandling);
    Loading = false;
    FSettingsLoaded = true;
}

// Example: the field still shows host "a" while Configure has written "b", so "b" is kept. If the
// user typed "c", "c" is saved. The four service ports always come from the file.
void TClient::SaveSettings() {
    TIniFile Ini(SettingsFile());
    // Configure's port test owns the SERVER ports and may have changed them (and the host)
    // while this client ran: what the file holds now is kept, except a host the user typed.
    rClientSettings OnDisk = DefaultClientSettings();
    ReadClientSettings(Ini, OnDisk);
    const std::string Typed = edHostName->text().toStdString();
    FSettings.Host = Typed != FSettings.Host ? Typed : OnDisk.Host;
    FSettings.AuthPort = OnDisk.AuthPort;
    FSettings.ForewardPort = OnDisk.ForewardPort;
    FSettings.VerifyPort = OnDisk.VerifyPort;
    FSettings.TrustPort = OnDisk.TrustPort;
    FSettings.CurrentSkin = FSkin;
    WriteClientSettings(Ini, FSettings);
    // The stamp is taken again after writing, so this write does not trigger a reload.
    FSettingsStamp = FileStamp(SettingsFile());
}

// Only the host and the four service ports are taken from the file. Everything else in FSettings,
// including unsaved changes, is left alone.
void TClient::ReadServerSettings() {
    rClientSettings OnDisk = DefaultClientSettings();
    ReadClientSettings(TIniFile(SettingsFile()), OnDisk);
    FSettings.Host = OnDisk.Host;
    FSettings.AuthPort = OnDisk.AuthPort;
    FSettings.ForewardPort = OnDisk.ForewardPort;
    FSettings.VerifyPort = OnDisk.VerifyPort;
    FSettings.TrustPort = OnDisk.TrustPort;
    edHostName->setText(QString::fromStdString(FSettings.Host));
    ShowPortStatus();
}

void TClient::MsgHandlingClicked(int Index) {
    FSettings.MsgHandling = Index;
    FilterMode = FilterModeOf(Index);
}

void TClient::ResponseClicked(int Index) {
    FSettings.ResponseMessages = Index;
    // Only choosing the challenge response asks, and never while settings are loading.
    if (Index != rmChallengeResponse || Loading) return;
    const std::string Text = std::string("Use of this option requires that you select\r\n") +
                             "\"Display Good Mail, Hold Bad Mail on Server\"\r\n" +
                             "under Message Handling Instructions.\r\n" +
                             "Do you wish to make this change?";
    // "Yes" moves the message handling to item 1. "No" resets the response choice to rmNone.
    if (Dialogs::Ask("Warning", Text, {"Yes", "No"}, 0) == "Yes")
        rgBadMessagehandling->SetItemIndex(1);
    else
        rgResponseMessages->SetItemIndex(rmNone);
}

// ---- accounts ---------------------------------------------------------------------------

void TClient::RecreateServiceSockets() {
    // Only the four port numbers are copied into S, and the host is not.
    rServiceSettings S;
    S.AuthPort = FSettings.AuthPort;
    S.ForewardPort = FSettings.ForewardPort;
    S.VerifyPort = FSettings.VerifyPort;
    S.TrustPort = FSettings.TrustPort;
    FService->CreateServiceSockets(S);
}

void TClient::LoadAccounts() {
    // Skipped after shutdown so no sockets or relays are reopened.
    if (FShutDown) return;
    RecreateServiceSockets();

    FAccounts->Clear();
    ProcessMessages();
    // Stamped before the sections are read, so this read does not count as an outside change.
    FAccountsStamp = FileStamp(AccountsFile());
    FAccounts->ReadSections();
    for (int I = 0; I < FAccounts->Count(); ++I) {
        if (!LoadAccount(I)) continue;
        TAccount* A = FAccounts->Accounts(I);
        // Only missing listeners are opened, and listeners that already exist are kept. The
        // current account ends as the last one that received a new listener.
        if (!A->SmtpListener) {
            A->SmtpListener = OpenSmtpRelay(*this, *A);
            SetCurrentAccount(A);
        }
        if (!A->PopListener) {
            A->PopListener = OpenPopRelay(*this, *A);
            SetCurrentAccount(A);
        }
    }
    SettingsChanged = false;
}

bool TClient::LoadAccount(int Index) {
    return FAccounts->LoadAccount(Index);
}

// Records the current stamps of both files, so writes the client has just made are not reloaded.
void TClient::NoteOwnWrites() {
    FAccountsStamp = FileStamp(AccountsFile());
    FSettingsStamp = FileStamp(SettingsFile());
}

void TClient::WatchProgramFolder() {
    // Calling this again does nothing.
    if (FFolderWatcher) return;
    FFolderWatcher = new QFileSystemWatcher(this);
    FReloadTimer = new QTimer(this);
    // Each change restarts the single-shot timer, so one reload follows 150 ms after the last
    // event of a burst.
    FReloadTimer->setSingleShot(true);
    // Configure writes a file key by key, each write a rename: one look after the burst.
    FReloadTimer->setInterval(150);
    const QString Folder = QString::fromStdString(ProgramFolder());
    const QStringList Files{QString::fromStdString(AccountsFile()),
                            QString::fromStdString(SettingsFile())};
    auto Watch = [this, Files] {
        // A file replaced by a rename loses its watch; a file written in place only tells
        // its own watch, not the folder's.
        for (const QString& F : Files) {
            // Removing and re-adding gives a file replaced by a rename a watch on the new file. A
            // missing file is skipped until a later folder change.
            FFolderWatcher->removePath(F);
            if (QFile::exists(F)) FFolderWatcher->addPath(F);
        }
    };
    FFolderWatcher->addPath(Folder);
    Watch();
    auto Changed = [this, Watch] {
        Watch();
        FReloadTimer->start();
    };
    connect(FFolderWatcher, &QFileSystemWatcher::directoryChanged, this, Changed);
    connect(FFolderWatcher, &QFileSystemWatcher::fileChanged, this, Changed);
    // The timer only sets the flag. The reload waits for the event dispatcher's aboutToBlock
    // below.
    connect(FReloadTimer, &QTimer::timeout, this, [this] { FReloadDue = true; });
    // Listeners and sessions may only go when none of their handlers is on the stack: the
    // work waits until the main loop itself is about to sleep, not a nested wait or dialog.
    if (auto* D = QAbstractEventDispatcher::instance())
        connect(D, &QAbstractEventDispatcher::aboutToBlock, this, [this] {
            // Loop level 1 is the main event loop, and a higher level is a nested one. The flag
            // stays set, so the next time the main loop sleeps the reload is tried again.
            if (!FReloadDue || QThread::currentThread()->loopLevel() > 1) return;
            // Cleared before reloading, so a reload that throws is not retried on every idle.
            FReloadDue = false;
            try {
                ReloadChangedFiles();
            } catch (const std::exception& E) {
                HandleClientException(E);
            }
        });
}

bool TClient::ReloadChangedFiles() {
    // Configure started from the window is followed by a full reload of its own.
    if (!FServing || FShutDown || FQuitRequested || FConfigureRunning) return false;
    bool Any = false;
    const std::string Settings = FileStamp(SettingsFile());
    // The settings stamp is taken before reading, so further changes made during the reload are
    // picked up next time.
    if (Settings != FSettingsStamp) {
        FSettingsStamp = Settings;
        const rClientSettings Before = FSettings;
        ReadServerSettings();
        // The sockets are recreated only when a port or the host changed. Example: only the skin
        // changed on disk, so nothing is reopened, though the result still counts as a reload.
        if (Before.AuthPort != FSettings.AuthPort ||
            Before.ForewardPort != FSettings.ForewardPort ||
            Before.VerifyPort != FSettings.VerifyPort || Before.TrustPort != FSettings.TrustPort ||
            Before.Host != FSettings.Host) {
            ShowDiagnostic("Server settings changed; service ports " +
                           std::to_string(FSettings.AuthPort) + "-" +
                           std::to_string(FSettings.TrustPort));
            RecreateServiceSockets();
        }
        Any = true;
    }
    const std::string Accounts = FileStamp(AccountsFile());
    if (Accounts != FAccountsStamp) {
        FAccountsStamp = Accounts;
        ReconcileAccounts();
        Any = true;
    }
    return Any;
}

// Reload runs under the release lock, so sessions that post a release meanwhile are not freed in
// the middle of it. It returns the accounts that need listeners opened.
void TClient::ReconcileAccounts() {
    const std::string Shown = SelectedAccountName();
    std::vector<TAccount*> Fresh;
    {
        std::lock_guard<std::recursive_mutex> Guard(FReleaseLock);
        Fresh = FAccounts->Reload();
    }
    ShowDiagnostic("Accounts file changed: " + std::to_string(Fresh.size()) +
                   " account(s) (re)opened, " + std::to_string(GetSerials().size()) + " served");
    // A port that cannot be opened costs only its own account.
    for (TAccount* A : Fresh) {
        try {
            A->SmtpListener = OpenSmtpRelay(*this, *A);
            A->PopListener = OpenPopRelay(*this, *A);
        } catch (const std::exception& E) {
            // If either relay fails, both are dropped. Example: SMTP opens and POP throws, so the
            // account is left with no listener at all.
            A->SmtpListener.reset();
            A->PopListener.reset();
            HandleClientException(E);
        }
    }
    // When no account is current, the last account in the list that has a POP listener is chosen.
    if (!CurrentAccount())
        for (int I = FAccounts->Count() - 1; I >= 0; --I)
            if (TAccount* A = FAccounts->Accounts(I); A && A->PopListener) {
                SetCurrentAccount(A);
                break;
            }
    // The Advanced page follows the account it showed, by name.
    const auto Names = FAccounts->NameList();
    const auto It = std::find(Names.begin(), Names.end(), Shown);
    // The selection is kept only if the name shown before still exists. Its new index comes from
    // the name's position, so "Work" moving from 2 to 0 selects 0.
    const bool Kept = !Shown.empty() && It != Names.end();
    cbAccounts->clear();
    for (const auto& N : Names)
        cbAccounts->addItem(QString::fromStdString(N));
    if (Kept) {
        SelectedAccount = static_cast<int>(It - Names.begin());
        cbAccounts->setCurrentIndex(SelectedAccount);
    } else {
        SelectedAccount = -1;
        // With SelectedAccount set to -1, ResetAccountPage refills the list and clears the fields.
        ResetAccountPage();
    }
}

void TClient::UnloadAccounts() {
    if (FService) {
        // The service sockets close before the accounts are cleared. Null sockets are skipped.
        for (TPlainUDPSocket* S :
             {FService->AuthSocket(), FService->StampSocket(), FService->ValidateSocket()})
            if (S) S->CloseSocket();
    }
    // Under the release lock, so that a session posting its release right now is either
    // left to that release or disposed of here, never both.
    std::lock_guard<std::recursive_mutex> Guard(FReleaseLock);
    FAccounts->Clear();
}

TSerialArray TClient::GetSerials() const {
    return FAccounts->GetSerials();
}

std::string TClient::GetAccountAddress() const {
    TAccount* A = CurrentAccount();
    return A ? A->EmailAddress : std::string();
}

std::string TClient::GetAccountSmtpHost() const {
    TAccount* A = CurrentAccount();
    return A ? A->SmtpHost : std::string();
}

void TClient::SetCurrentAccount(TAccount* Account) {
    FAccounts->CurrentAccount = Account;
}

// Reads the host field, not FSettings.Host, so a host typed but not yet saved is already used.
std::string TClient::ServiceHost() const {
    return edHostName->text().toStdString();
}
std::string TClient::AccountAddress() const {
    return GetAccountAddress();
}

void TClient::ServiceConnectionChanged(bool Connected) {
    if (!FIconMgr) return;
    if (Connected)
        FIconMgr->ShowNormal();
    else
        FIconMgr->ShowNoInternet();
}

// ---- releases (0x8002) ------------------------------------------------------------------

void TClient::PostRelease(TAccountSession* Session) {
    if (!Session) return;
    {
        std::lock_guard<std::recursive_mutex> Guard(FReleaseLock);
        // ReleasePosted, checked under the lock, lets a session be queued only once, however many
        // times it is posted.
        if (Session->ReleasePosted()) return; // disposed of exactly once
        Session->MarkReleasePosted();
        FReleaseQueue.push_back(Session);
    }
    QPointer<TClient> Self(this);
    // The queued call runs on this object's thread once the current handlers return. QPointer
    // drops the call if the client has been destroyed.
    QMetaObject::invokeMethod(
        this,
        [Self, Session] {
            if (Self) Self->ReleaseNow(Session);
        },
        Qt::QueuedConnection);
}

void TClient::PostRelease(std::function<void()> Dispose) {
    // Shared, so the queued call and RunPendingReleases can both find the same item. Whichever
    // removes it from the queue first runs it, so it runs at most once.
    auto Item = std::make_shared<std::function<void()>>(std::move(Dispose));
    {
        std::lock_guard<std::recursive_mutex> Guard(FReleaseLock);
        FDisposeQueue.push_back(Item);
    }
    QPointer<TClient> Self(this);
    QMetaObject::invokeMethod(
        this,
        [Self, Item] {
            if (!Self) return;
            std::lock_guard<std::recursive_mutex> Guard(Self->FReleaseLock);
            auto& Q = Self->FDisposeQueue;
            auto It = std::find(Q.begin(), Q.end(), Item);
            if (It == Q.end()) return;
            Q.erase(It);
            try {
                (*Item)();
            } catch (...) {
                // Errors while disposing are of no interest to the user.
                LogSwallowed("client, disposing of a relay object");
            }
        },
        Qt::QueuedConnection);
}

int TClient::PendingReleases() const {
    std::lock_guard<std::recursive_mutex> Guard(FReleaseLock);
    return static_cast<int>(FReleaseQueue.size() + FDisposeQueue.size());
}

// A session no longer in the queue has already been freed, possibly by RunPendingReleases. Every
// account detaches it before it is deleted. The recursive lock lets RunPendingReleases call this
// while it holds the lock.
void TClient::ReleaseNow(TAccountSession* Session) {
    std::lock_guard<std::recursive_mutex> Guard(FReleaseLock);
    auto It = std::find(FReleaseQueue.begin(), FReleaseQueue.end(), Session);
    if (It == FReleaseQueue.end()) return;
    FReleaseQueue.erase(It);
    for (int I = 0; I < FAccounts->Count(); ++I)
        if (TAccount* A = FAccounts->Accounts(I)) A->DetachPopSession(Session);
    try {
        delete Session;
    } catch (...) {
        LogSwallowed("client, releasing a POP3 session");
    }
}

void TClient::RunPendingReleases() {
    std::lock_guard<std::recursive_mutex> Guard(FReleaseLock);
    while (!FReleaseQueue.empty())
        ReleaseNow(FReleaseQueue.front());
    // The queue is moved out and then cleared, so queued calls that run later find nothing and
    // return. The items still run under the lock.
    auto Items = std::move(FDisposeQueue);
    FDisposeQueue.clear();
    for (auto& Item : Items)
        try {
            (*Item)();
        } catch (...) {
            LogSwallowed("client, disposing of a relay object");
        }
}

// ---- tray and window --------------------------------------------------------------------

void TClient::ShowDiagnostic(const std::string& Text) {
    // Calls from other threads are queued onto this object's thread, where the display lives.
    if (QThread::currentThread() != thread()) {
        // Traces from another thread are shown by the main thread.
        QPointer<TClient> Self(this);
        QMetaObject::invokeMethod(
            this,
            [Self, Text] {
                if (Self) Self->ShowDiagnostic(Text);
            },
            Qt::QueuedConnection);
        return;
    }
    mmDiagnostic->ShowDiagnostic(Text);
}

bool TClient::IsPreviewAvailable() const {
    return PreviewAvailableFor(FSettings.MsgHandling);
}

void TClient::EnablePreviewItem() {
    miPreviewToggle->setEnabled(true);
    miPreviewToggle->setText("Preview Toggle");
}

void TClient::DisablePreviewItem() {
    miPreviewToggle->setEnabled(false);
    miPreviewToggle->setText("preview off");
}

void TClient::ShowPortStatus() {
    // A port of exactly 80 means port 80 is used. Any other value is reported as the normal range.
    lblPortStatus->setText(FSettings.AuthPort == 80 ? "Using UDP Port 80"
                                                    : "Normal UDP ports 2600-2603");
}

void TClient::ShowSettingsWindow() {
    // The window is centered only when it was hidden. A visible window stays where the user put
    // it.
    if (!isVisible()) {
        adjustSize();
        if (QScreen* S = screen()) move(S->availableGeometry().center() - rect().center());
    }
    showNormal();
    raise();
    activateWindow();
}

void TClient::TrayCallback(int MouseEvent) {
    switch (MouseEvent) {
    case tmLeftButtonDown:
        TogglePreview();
        break;
    case tmRightButtonDown:
        FTrayMenu->popup(QCursor::pos());
        break;
    case tmLeftButtonDblClk:
        ShowSettingsWindow();
        break;
    default:
        break;
    }
}

// An unavailable preview forces the state to PreviewReady, so the choice below always leaves
// preview. From ready, the icon goes to mail waiting if good mail is flagged, otherwise to normal.
// Any other state goes to ready.
void TClient::TogglePreview() {
    if (!IsPreviewAvailable()) {
        DisablePreviewItem();
        FIconMgr->IconState = isPreviewReady;
    }
    if (FIconMgr->IconState != isPreviewReady)
        FIconMgr->ShowPreviewReady();
    else if (FIconMgr->GoodMailFlag)
        FIconMgr->ShowMailWaiting();
    else
        FIconMgr->ShowNormal();
    if (IsPreviewAvailable()) EnablePreviewItem();
}

std::string TClient::SelectedAccountName() const {
    // An index out of range gives "", which ReconcileAccounts treats as no account shown.
    if (SelectedAccount < 0 || SelectedAccount >= FAccounts->Count()) return {};
    return FAccounts->Names(SelectedAccount);
}

void TClient::SelectAccount(int Index) {
    // Invalid indexes and an empty account list are ignored, and the previous selection stays.
    if (FAccounts->Empty() || Index < 0 || Index >= FAccounts->Count()) return;
    SelectedAccount = Index;
    if (cbAccounts->currentIndex() != Index && Index < cbAccounts->count())
        cbAccounts->setCurrentIndex(Index);
    // LoadAccount's result is shown only as the status.
    lblAccountStatus->setText(LoadAccount(Index) ? "Installed" : "Not Installed");
    TIniFile Ini(AccountsFile());
    rAccountFields F = ReadAccountFields(Ini, FAccounts->Names(Index));
    edLocalSmtpPort->setText(QString::fromStdString(F.SmtpPort));
    edSmtpHost->setText(QString::fromStdString(F.SmtpHost));
    edLocalPopPort->setText(QString::fromStdString(F.PopPort));
    edRemoteSmtpPort->setText(QString::fromStdString(F.OldSmtpPort));
    edPopHost->setText(QString::fromStdString(F.PopHost));
    edRemotePopPort->setText(QString::fromStdString(F.OldPopPort));
    edEmailAddress->setText(QString::fromStdString(F.EmailAddress));
    cbSmtpSecurity->setCurrentText(QString::fromStdString(F.SmtpSecurity));
    // A stored text that matches no item leaves the box unchanged.
    cbPopSecurity->setCurrentText(QString::fromStdString(F.PopSecurity));
    // Edits made to the account shown before are dropped.
    SettingsChanged = false;
}

void TClient::SaveAccountEdits() {
    // Nothing is written after shutdown, without edits, or without a valid selected account.
    if (FShutDown || !SettingsChanged || FAccounts->Empty() ||
        cbAccounts->currentText().isEmpty() || SelectedAccount < 0 ||
        SelectedAccount >= FAccounts->Count())
        return;
    rAccountFields F;
    F.SmtpPort = edLocalSmtpPort->text().toStdString();
    // Hosts and the address are trimmed. Port texts are saved as typed.
    F.SmtpHost = edSmtpHost->text().trimmed().toStdString();
    F.OldSmtpPort = edRemoteSmtpPort->text().toStdString();
    F.PopPort = edLocalPopPort->text().toStdString();
    F.PopHost = edPopHost->text().trimmed().toStdString();
    F.OldPopPort = edRemotePopPort->text().toStdString();
    F.EmailAddress = edEmailAddress->text().trimmed().toStdString();
    F.SmtpSecurity = cbSmtpSecurity->currentText().toStdString();
    F.PopSecurity = cbPopSecurity->currentText().toStdString();
    {
        TIniFile Ini(AccountsFile());
        WriteAccountFields(Ini, FAccounts->Names(SelectedAccount), F);
    }
    SettingsChanged = false;
    // A full unload and reload reopens the listeners with the new fields.
    UnloadAccounts();
    LoadAccounts();
    SettingsChanged = false;
}

void TClient::ResetAccountPage() {
    // Does nothing while an account is selected.
    if (SelectedAccount != -1) return;
    cbAccounts->clear();
    for (const auto& N : FAccounts->NameList())
        cbAccounts->addItem(QString::fromStdString(N));
    cbAccounts->setCurrentIndex(-1);
    // Only these five fields are cleared. The remote ports and the security boxes keep their
    // contents.
    for (QLineEdit* E : {edLocalSmtpPort, edSmtpHost, edLocalPopPort, edPopHost, edEmailAddress})
        E->clear();
    SettingsChanged = false;
    ShowPortStatus();
}

void TClient::RunConfigure() {
    // One Configure at a time; the first wait is still running.
    if (FConfigureRunning || FShutDown) return;
    // Set before the wait so that ReloadChangedFiles stays out of the way and a second click
    // returns at once.
    FConfigureRunning = true;
    // Relays are closed for the whole time Configure runs.
    UnloadAccounts();
    TNamedEvent ConfigureWait("ConfigureWait");
    ConfigureWait.ResetEvent();
    long long Pid = 0;
    if (StartProgram("Configure", {}, &Pid)) {
        // Configure signals when its window is destroyed. A Configure that is gone without
        // signalling (it crashed or was killed) must not leave the mail filter unloaded.
        while (!ConfigureWait.IsSet() && !FQuitRequested) {
            ProcessMessages();
            // A Pid of 0 or less counts as running, so then only the event, or a quit, ends the
            // loop. The 10 ms sleep keeps the loop from spinning.
            if (!ProgramRunning(Pid) && !ConfigureWait.IsSet()) {
                WriteErrorLog("Configure ended without signalling ConfigureWait");
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    } else {
        WriteErrorLog("Configure could not be started");
    }
    FConfigureRunning = false;
    // After a quit request, nothing is reloaded.
    if (FQuitRequested) return;
    // Configure's port test may have moved the service ports or host.
    ReadServerSettings();
    // The reload below stands in for the watcher's, so the settings stamp is taken now.
    FSettingsStamp = FileStamp(SettingsFile());
    FAccounts->Clear();
    LoadAccounts();
    ResetAccountPage();
}

void TClient::QueryEndSession() {
    ShowDiagnostic("query end");
}

void TClient::AuthorizeClicked() {
    // Nothing is sent when the connection check fails.
    if (!FService->CheckServiceConnection()) return;
    std::string Head;
    FService->Authorize(Head);
    lblAuthorize->setText(QString::fromStdString(Head));
}

void TClient::SaveDiagnosticClicked() {
    std::string Name = Dialogs::SaveFileName("Save As", "Text files|*.txt|All files|*.*");
    if (Name.empty()) return;
    // A failed write raises EFileWrite with the chosen path.
    if (!mmDiagnostic->SaveLines(Name)) throw EFileWrite("file write error on: " + Name);
}

void TClient::closeEvent(QCloseEvent* Event) {
    SaveAccountEdits();
    SaveSettings();
    // Closing only hides the window, after edits and settings have been saved. The client keeps
    // running.
    Event->ignore();
    hide();
}

void TClient::changeEvent(QEvent* Event) {
    QWidget::changeEvent(Event);
    // Each time the window becomes active, UpdateAllowed is copied from UpdaterAvailable.
    if (Event->type() == QEvent::ActivationChange && isActiveWindow())
        UpdateAllowed = UpdaterAvailable;
}

bool TClient::eventFilter(QObject* Watched, QEvent* Event) {
    if (Watched == edHostName) {
        if (Event->type() == QEvent::MouseButtonPress) SettingsChanged = true;
        if (Event->type() == QEvent::FocusOut) SaveAccountEdits();
    }
    // The event always goes on to normal processing. The filter only observes it.
    return QWidget::eventFilter(Watched, Event);
}
