/*
 * Builds the updater's window and runs its checks. Startup reads Updater.ini, parses the command
 * and tests the connection, and Run then shows the window or starts a hidden check. A check
 * fetches Information.rtf through Download, reads the update table from its lines, fetches each
 * listed file into FFetched with FetchUpdate and hands it to InstallFile, which stops the client
 * and puts the file in place. Closing runs once, whether reached from closeEvent or from the
 * caller; it restarts a client this run stopped and writes the settings back. Dates are kept as
 * day numbers counted from DayZero and turned into the user's short date format for the ini file
 * and the labels.
 */
#include "updater/fCorvessaUpdate.h"

#include <QApplication>
#include <QCloseEvent>
#include <QDate>
#include <QEventLoop>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLocale>
#include <QProcess>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollBar>
#include <QTextEdit>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "common/uStringListFix.h"
#include "common/uVxUtil.h"
#include "platform/uDeployment.h"
#include "platform/uDialogs.h"
#include "platform/uIniFile.h"
#include "platform/uLaunch.h"
#include "platform/uProgramFolder.h"
#include "platform/uWindowClass.h"
#include "updater/uFetchedFile.h"
#include "updater/uRtfText.h"
#include "widgets/TVxEditValue.h"

namespace fs = std::filesystem;

namespace {

const char* const WindowCaption = "Corvessa Update";
const char* const ClientClass = "TClient";
const char* const ClientProgram = "CorvessaClient";
// The product the client names in the updater's parameter.
const char* const ClientProduct = "CorvessaPE";

// Day number 0 is this date, so a day number N converts with DayZero().addDays(N).
QDate DayZero() {
    return QDate(1899, 12, 30);
}

// Takes the locale's short format and widens only its year. For example "M/d/yy" has no "yyyy", so
// its "yy" becomes "yyyy" and the result is "M/d/yyyy"; "dd.MM.yyyy" is returned unchanged.
QString ShortDateFormat() {
    QString F = QLocale::system().dateFormat(QLocale::ShortFormat);
    // Two-digit years read back a century off; the ini file keeps the full year.
    if (!F.contains("yyyy")) F.replace("yy", "yyyy");
    return F;
}

// The first character of the short format that is neither a letter nor a quote, so "M/d/yyyy"
// gives '/' and "dd.MM.yyyy" gives '.'. A format made only of letters and quotes falls back to
// '/'.
QChar DateSeparator() {
    for (QChar C : QLocale::system().dateFormat(QLocale::ShortFormat))
        if (!C.isLetter() && C != '\'') return C;
    return '/';
}

// The hourglass while work runs; restored however the work ends.
class TWaitCursor {
public:
    TWaitCursor() { QApplication::setOverrideCursor(Qt::WaitCursor); }
    ~TWaitCursor() { QApplication::restoreOverrideCursor(); }
};

// Runs a local event loop until the single-shot timer quits it, so windows keep repainting and
// handling input during the wait.
void WaitWithMessages(int Ms) {
    QEventLoop Loop;
    QTimer::singleShot(Ms, &Loop, &QEventLoop::quit);
    Loop.exec();
}

// Reads in binary mode so the bytes reach the caller unchanged. A file that cannot be opened
// throws rather than returning empty text.
std::string ReadWholeFile(const std::string& Path) {
    std::ifstream In(Path, std::ios::binary);
    if (!In) throw Exception("Cannot open " + Path);
    std::ostringstream S;
    S << In.rdbuf();
    return S.str();
}

// Labels double an ampersand to show a literal one, so "Check && Update" compares as "Check &
// Update".
std::string ButtonText(const QPushButton* B) {
    return B->text().replace("&&", "&").toStdString();
}

} // namespace

int TodayDayNumber() {
    return Today();
}

std::string DateToIniText(int Day) {
    return DayZero().addDays(Day).toString(ShortDateFormat()).toStdString();
}

// Parses with the same widened format that DateToIniText writes, so a written date reads back as
// the same day. Empty or unparsable text gives 0, which the window treats as never checked.
int IniTextToDate(const std::string& Text) {
    const QDate D = QDate::fromString(QString::fromStdString(TrimText(Text)), ShortDateFormat());
    return D.isValid() ? CivilDayNumber(D.year(), D.month(), D.day()) : 0;
}

// Always month, day, then year, whatever order the locale uses. Month and day are zero-padded to
// two digits and the year to four, so month 3 and day 7 become "03" and "07".
std::string LastCheckedDateText(int Day) {
    const QDate D = DayZero().addDays(Day);
    const QString Sep = DateSeparator();
    return QString("%1%2%3%2%4")
        .arg(D.month(), 2, 10, QChar('0'))
        .arg(Sep)
        .arg(D.day(), 2, 10, QChar('0'))
        .arg(D.year(), 4, 10, QChar('0'))
        .toStdString();
}

// Creates every widget as a child of the window or of one of its children, so Qt's parent
// ownership frees them when the window goes. The update settings are filled in later by
// ReadUpdaterSettings.
TCorvessaUpdate::TCorvessaUpdate(QWidget* Parent) : QWidget(Parent) {
    setObjectName("CorvessaUpdate");
    setWindowTitle(WindowCaption);

    auto* Main = new QVBoxLayout(this);
    lLastChecked = new QLabel(this);
    lLastChecked->setObjectName("lLastChecked");
    lLastVersion = new QLabel(this);
    lLastVersion->setObjectName("lLastVersion");
    lScheduledUpdate = new QLabel("Scheduled Update", this);
    lScheduledUpdate->setObjectName("lScheduledUpdate");
    lScheduledUpdate->setStyleSheet("background-color: yellow;");
    lScheduledUpdate->hide();
    auto* Top = new QHBoxLayout;
    auto* Labels = new QVBoxLayout;
    Labels->addWidget(lLastChecked);
    Labels->addWidget(lLastVersion);
    Top->addLayout(Labels);
    Top->addStretch();
    Top->addWidget(lScheduledUpdate);
    Main->addLayout(Top);

    Main->addWidget(new QLabel("Current Messages", this));
    RichEdit1 = new QTextEdit(this);
    RichEdit1->setObjectName("RichEdit1");
    RichEdit1->setReadOnly(true);
    Main->addWidget(RichEdit1, 1);

    Animate1 = new QProgressBar(this); // stands for the file-copy animation
    Animate1->setObjectName("Animate1");
    // A range of 0 to 0 makes the bar run as a busy indicator with no percentage.
    Animate1->setRange(0, 0);
    Animate1->hide();
    Main->addWidget(Animate1);

    Panel1 = new QWidget(this);
    Panel1->setObjectName("Panel1");
    auto* Buttons = new QHBoxLayout(Panel1);
    btnCheckUpdate = new QPushButton("Check && Update", Panel1);
    btnCheckUpdate->setObjectName("btnCheckUpdate");
    btnCheckUpdate->setToolTip("Check and Update only if necessary");
    btnForceUpdate = new QPushButton("Force Re-Update", Panel1);
    btnForceUpdate->setObjectName("btnForceUpdate");
    btnForceUpdate->setToolTip("Re-update even if current");
    btnQuit = new QPushButton("Quit", Panel1);
    btnQuit->setObjectName("btnQuit");
    btnQuit->setToolTip("Exit this Dialog");
    Buttons->addWidget(btnCheckUpdate);
    Buttons->addWidget(btnForceUpdate);
    Buttons->addWidget(btnQuit);
    Main->addWidget(Panel1);

    auto* Options = new QGroupBox("Automatic Update Options", this);
    Options->setObjectName("gbAutoUpdate");
    auto* OptionRow = new QHBoxLayout(Options);
    OptionRow->addWidget(new QLabel("Automatic Update every ", Options));
    evAutoDays = new TVxEditValue(Options);
    evAutoDays->setObjectName("evAutoDays");
    evAutoDays->setToolTip("Set Automatic Update Interval.  Set Zero for no automatic updating,");
    evAutoDays->SetIntValue(0);
    evAutoDays->setMaximumWidth(50);
    udAutoDays = new QScrollBar(Qt::Vertical, Options);
    udAutoDays->setObjectName("udAutoDays");
    udAutoDays->setRange(0, 30);
    udAutoDays->setInvertedAppearance(true); // the upper arrow counts up
    udAutoDays->setInvertedControls(true);
    udAutoDays->setFixedHeight(evAutoDays->sizeHint().height());
    OptionRow->addWidget(evAutoDays);
    OptionRow->addWidget(udAutoDays);
    OptionRow->addWidget(new QLabel("Day(s)", Options));
    rgVisibleUpdate = new QGroupBox("Hide Auto-Update Screens?", Options);
    rgVisibleUpdate->setObjectName("rgVisibleUpdate");
    rgVisibleUpdate->setToolTip("Suppress Update Installation Screens");
    auto* Radio = new QHBoxLayout(rgVisibleUpdate);
    rbVisibleNo = new QRadioButton("NO", rgVisibleUpdate);
    rbVisibleYes = new QRadioButton("YES", rgVisibleUpdate);
    rbVisibleNo->setChecked(true);
    Radio->addWidget(rbVisibleNo);
    Radio->addWidget(rbVisibleYes);
    // Disabled until the interval is nonzero; the textChanged handler below and
    // ReadUpdaterSettings keep it in step.
    rgVisibleUpdate->setEnabled(false);
    OptionRow->addWidget(rgVisibleUpdate);
    Main->addWidget(Options);

    StatusBar1 = new QLabel(this);
    StatusBar1->setObjectName("StatusBar1");
    StatusBar1->setFrameShape(QFrame::StyledPanel);
    Main->addWidget(StatusBar1);

    // A typed interval enables the hide choice only when it is nonzero and moves the scroll bar
    // only when it is within 0 to 30, so 45 leaves the bar where it was. The blocker keeps the
    // bar's valueChanged from writing the value back into the edit.
    connect(evAutoDays, &QLineEdit::textChanged, this, [this] {
        const int Days = AutoDays();
        rgVisibleUpdate->setEnabled(Days != 0);
        if (Days >= udAutoDays->minimum() && Days <= udAutoDays->maximum()) {
            const QSignalBlocker Block(udAutoDays);
            udAutoDays->setValue(Days);
        }
    });
    connect(udAutoDays, &QScrollBar::valueChanged, this,
            [this](int Days) { evAutoDays->SetIntValue(Days); });
    // A button press is a person at the window, so each handler clears Silent first.
    // CheckAndUpdate then does not close the window by itself, and no progress hint is used.
    connect(btnCheckUpdate, &QPushButton::clicked, this, [this] {
        Silent = false;
        CheckAndUpdate();
    });
    connect(btnForceUpdate, &QPushButton::clicked, this, [this] {
        Silent = false;
        ForceReUpdate();
    });
    connect(btnQuit, &QPushButton::clicked, this, [this] {
        Silent = false;
        close();
    });
}

TCorvessaUpdate::~TCorvessaUpdate() = default;

std::string TCorvessaUpdate::SiteAddress() {
    std::string Site = TrimText(DeploymentValue("CORVESSA_UPDATE_SITE"));
    // Programs fetched from the site get run, so the site is reached over TLS unless its
    // configured address asks for plain http.
    if (Site.find("://") == std::string::npos) Site = "https://" + Site;
    return Site;
}

// Trailing slashes are stripped before one is added, so a base ending in "//" still yields a
// single separator. The file name is percent-encoded, so a space becomes "%20" and a '/' becomes
// "%2F", which keeps the name a single path segment.
std::string TCorvessaUpdate::SiteUrl(const std::string& FileName) {
    std::string Base = SiteAddress();
    while (!Base.empty() && Base.back() == '/')
        Base.pop_back();
    return Base + "/" + QUrl::toPercentEncoding(QString::fromStdString(FileName)).toStdString();
}

int TCorvessaUpdate::AutoDays() const {
    return evAutoDays->IntValue();
}
void TCorvessaUpdate::SetAutoDays(int Days) {
    evAutoDays->SetIntValue(Days);
}
bool TCorvessaUpdate::HideScreens() const {
    return rbVisibleYes->isChecked();
}
void TCorvessaUpdate::SetHideScreens(bool Hide) {
    (Hide ? rbVisibleYes : rbVisibleNo)->setChecked(true);
}

std::string TCorvessaUpdate::ReleaseNotesText() const {
    return RichEdit1->toPlainText().toStdString();
}

void TCorvessaUpdate::SetStatus(const std::string& Text) {
    FStatus = Text;
    StatusBar1->setText(QString::fromStdString(Text));
}

// Settings are read before the Silent test because SilentRunDue needs the interval and the last
// checked day from the ini file. A failed change of the current folder is ignored through Ec.
bool TCorvessaUpdate::Startup(const std::vector<std::string>& Args) {
    ProgramFolder = ::ProgramFolder();
    std::error_code Ec;
    fs::current_path(ProgramFolder, Ec);
    ReadUpdaterSettings();

    // What a killed run left half-fetched; leftovers of a run still at work are kept.
    RemoveStaleTempFiles(ProgramFolder);
    // Both folders are cleaned, since program files are fetched beside their targets in the
    // binaries' folder and other files in the program folder.
    RemoveStaleTempFiles(BinariesFolder());

    const rUpdaterCommand Cmd = ParseUpdaterCommand(Args);
    ProductId = Cmd.ProductId;
    InstalledVersion = Cmd.InstalledVersion;
    Silent = Cmd.Silent;
    // Started by hand (the desktop entry, the launcher) there is no parameter; the client
    // would pass its product and the version all the programs of this build carry.
    FLookFirst = Args.empty();
    if (FLookFirst) {
        ProductId = ClientProduct;
        InstalledVersion = TrimText(GetFileVersionText());
    }
    // The client starts a scheduled run every day; one that is not due (automatic updates
    // off, or checked recently) has nothing to do and shows nothing, not even a notice about
    // the connection it does not need.
    if (Silent && !SilentRunDue(AutoDays(), LastChecked, TodayDayNumber())) return false;

    // The connection test comes after the due test, so a run that is not due never touches the
    // network.
    Net = std::make_unique<TWinInet>();
    if (!Net->CheckConnection(SiteAddress())) {
        // Whoever asked for hidden update screens does not want this notice either.
        if (Silent && HideScreens()) return false;
        TBigHint Notice("INTERNET CONNECTION not available for Corvessa update.", 0, 10);
        // Each pass blinks once and then waits NoConnectionBlinkMs while still handling events, so
        // with the defaults the notice blinks 11 times about a second apart.
        for (int I = 0; I < NoConnectionBlinks; ++I) {
            Notice.Blink();
            WaitWithMessages(NoConnectionBlinkMs);
        }
        Notice.CloseHint();
        return false;
    }

    if (Silent) lScheduledUpdate->show();
    ShowLastUpdate(LastVersion, LastChecked);
    return true;
}

// In both branches the work is queued with a zero timer, so it starts only after the caller has
// entered the event loop. A hidden run ends when CheckAndUpdate closes the window.
void TCorvessaUpdate::Run() {
    if (Silent && HideScreens()) {
        showMinimized();
        QTimer::singleShot(0, this, [this] { CheckAndUpdate(); });
        return;
    }
    ShowReleaseNotes();
    show();
    QTimer::singleShot(0, this, [this] {
        if (FLookFirst) LookForUpdates();
        if (LastChecked == 0) NewInstallationNotice();
        if (Dialogs::Headless()) PumpAnswers();
    });
}

// Each activation of a never-checked installation queues the notice; NewInstallationNotice's own
// guard limits it to one showing per run.
bool TCorvessaUpdate::event(QEvent* Event) {
    if (Event->type() == QEvent::WindowActivate && LastChecked == 0 && !FClosed)
        QTimer::singleShot(0, this, [this] { NewInstallationNotice(); });
    return QWidget::event(Event);
}

// Asked once per run: the message box itself re-activates the window when it closes.
void TCorvessaUpdate::NewInstallationNotice() {
    if (FNoticeShown || LastChecked != 0 || FClosed) return;
    FNoticeShown = true;
    Dialogs::ShowMessage(
        "This appears to be a new installation.\r\nAn update at this time is strongly "
        "recommended");
}

// Without a person, the scripted answers for the window's caption press its buttons.
void TCorvessaUpdate::PumpAnswers() {
    // A call made while a pump is already running returns at once, because a pressed button can
    // run a whole check inside this loop.
    if (FPumping) return;
    FPumping = true;
    while (!FClosed) {
        const std::optional<std::string> Answer = Dialogs::NextAnswer(WindowCaption);
        if (!Answer) break;
        std::string Wanted = *Answer;
        // Answers are normalized the same way as ButtonText, so "Check && Update" and "Check &
        // Update" both select the same button.
        for (size_t P; (P = Wanted.find("&&")) != std::string::npos;)
            Wanted.replace(P, 2, "&");
        for (QPushButton* B : {btnCheckUpdate, btnForceUpdate, btnQuit})
            if (SameText(ButtonText(B), Wanted)) {
                PressButton(B);
                break;
            }
    }
    FPumping = false;
}

void TCorvessaUpdate::PressButton(QPushButton* Button) {
    Button->click();
}

// Closing runs before the event is accepted. OnClosed is queued rather than called, so the close
// finishes before the program is told to end.
void TCorvessaUpdate::closeEvent(QCloseEvent* Event) {
    Closing();
    Event->accept();
    if (OnClosed) QTimer::singleShot(0, this, [this] { OnClosed(); });
}

// FClosed makes this run only once, since both closeEvent and the caller after the event loop
// reach it. The client is restarted before the settings are written, so a write failure cannot
// keep it from starting. A failed write is shown rather than thrown.
void TCorvessaUpdate::Closing() {
    if (FClosed) return;
    FClosed = true;
    RestartClient();
    try {
        WriteUpdaterSettings();
    } catch (const std::exception& E) {
        Dialogs::ShowMessage(E.what());
    }
    Net.reset();
}

void TCorvessaUpdate::ReadUpdaterSettings() {
    const TIniFile Ini(ProgramFolder + "/Updater.ini");
    LastChecked = IniTextToDate(Ini.ReadString("Main", "Last Date", ""));
    LastChecked = IniTextToDate(Ini.ReadString("Main", "Last Checked", ""));
    LastVersion = Ini.ReadString("Main", "Last Version", "");
    (void)Ini.ReadString("Main", "Last Program", ProductId);
    // Value 1 means hide the screens; any other stored integer means show them.
    SetHideScreens(Ini.ReadInteger("Main", "Visible Update", 0) == 1);
    SetAutoDays(Ini.ReadInteger("Main", "Auto Update Days", 0));
    // Set explicitly as well, in case the edit's text did not change and so did not fire
    // textChanged.
    rgVisibleUpdate->setEnabled(AutoDays() != 0);
}

void TCorvessaUpdate::WriteUpdaterSettings() {
    TIniFile Ini(ProgramFolder + "/Updater.ini");
    // Both date keys are written with the same day.
    Ini.WriteString("Main", "Last Date", DateToIniText(LastChecked));
    Ini.WriteString("Main", "Last Checked", DateToIniText(LastChecked));
    Ini.WriteString("Main", "Last Version", LastVersion);
    Ini.WriteString("Main", "Last Program", ProductId);
    Ini.WriteInteger("Main", "Visible Update", HideScreens() ? 1 : 0);
    Ini.WriteInteger("Main", "Auto Update Days", AutoDays());
}

// A date of 0 shows "Never"; any other day number is shown with LastCheckedDateText.
void TCorvessaUpdate::ShowLastUpdate(const std::string& Version, int Date) {
    lLastChecked->setText(QString::fromStdString(
        "Last Checked: " + (Date == 0 ? std::string("Never") : LastCheckedDateText(Date))));
    lLastVersion->setText(QString::fromStdString("Last Version: " + Version));
}

// Replaces FDocumentLines with the whole converted document, including the update table, and shows
// it.
void TCorvessaUpdate::LoadDocument() {
    FDocumentLines = RtfToLines(ReadWholeFile(ProgramFolder + "/Information.rtf"));
    ShowDocument();
}

void TCorvessaUpdate::ShowDocument() {
    std::string Text;
    for (size_t I = 0; I < FDocumentLines.size(); ++I) {
        if (I) Text += '\n';
        Text += FDocumentLines[I];
    }
    RichEdit1->setPlainText(QString::fromStdString(Text));
}

void TCorvessaUpdate::ShowReleaseNotes() {
    try {
        std::error_code Ec;
        if (!fs::exists(ProgramFolder + "/Information.rtf", Ec)) return;
        LoadDocument();
        // The view is shown a second time with only the release notes that ReleaseNotes keeps from
        // the full lines.
        FDocumentLines = ReleaseNotes(FDocumentLines);
        ShowDocument();
    } catch (const std::exception&) {
        // the notes are a courtesy; a damaged document shows what could be read
    }
}

// With a person at the window, the start and the end of a transfer swap the buttons for the busy
// bar and back. In a silent run only each transferred block matters, and it blinks the hint when
// one exists.
void TCorvessaUpdate::ProgressEvent(int Kind) {
    if (!Silent) {
        if (Kind == TWinInet::pkStart) {
            Panel1->hide();
            Animate1->show();
        } else if (Kind == TWinInet::pkEnd) {
            Animate1->hide();
            Panel1->show();
        }
    } else if (Kind == TWinInet::pkBlock && Hint) {
        Hint->Blink();
    }
}

void TCorvessaUpdate::Download(const std::string& RemoteName, const std::string& LocalPath,
                               const TWinInet::TProgress& Progress) {
    // Net may be absent, for instance after Closing has freed it, so it is created on demand.
    if (!Net) Net = std::make_unique<TWinInet>();
    try {
        Net->OpenInternet();
        Net->OpenUrl(SiteUrl(RemoteName));
        Net->DownloadTo(LocalPath, Progress);
        Net->CloseUrl();
        Net->CloseInternet();
    } catch (const std::exception&) {
        Net->CloseUrl();
        Net->CloseInternet();
        throw Exception("(" + std::to_string(Net->LastError()) +
                        ") ERROR RETRIEVING FILE: " + RemoteName);
    }
}

void TCorvessaUpdate::FetchFile(const std::string& RemoteName, const std::string& LocalName,
                                const TWinInet::TProgress& Progress) {
    // The name is checked before it is joined to the folder, so it cannot point outside the
    // program folder.
    CheckPlainFileName(LocalName);
    TFetchedFile Fetched(ProgramFolder + "/" + LocalName);
    Download(RemoteName, Fetched.Path(), Progress);
    Fetched.Install(false);
}

// A name that IsProgramFile does not accept stays in the program folder under that name. For a
// program, Base is checked again because it, not Name, forms the path.
std::string TCorvessaUpdate::InstalledPath(const std::string& Name) const {
    CheckPlainFileName(Name);
    std::string Base;
    if (!IsProgramFile(Name, Base)) return ProgramFolder + "/" + Name;
    CheckPlainFileName(Base);
    // The program goes where the programs are started from; with CORVESSA_BIN that is not
    // the program folder that holds the data.
    return BinariesFolder() + "/" + Base;
}

void TCorvessaUpdate::FetchUpdate(const rUpdateFile& File, const TWinInet::TProgress& Progress) {
    // Dropping an earlier entry for the same name destroys its fetched file before the new
    // download starts.
    FFetched.erase(File.Name);
    // Beside the file it replaces, so that putting it in place is one rename within a folder.
    auto Fetched = std::make_unique<TFetchedFile>(InstalledPath(File.Name));
    Download(File.Name, Fetched->Path(), Progress);
    // The checksum is checked only when the table lists one; a mismatch throws before the file is
    // stored in FFetched, so nothing is kept for it.
    if (!File.Sha256.empty() && !Fetched->MatchesSha256(File.Sha256))
        throw Exception("The fetched file " + File.Name +
                        " does not match its checksum and was not installed");
    FFetched[File.Name] = std::move(Fetched);
}

rUpdateTable TCorvessaUpdate::ReadSiteTable() {
    RichEdit1->clear();
    FDocumentLines.clear();
    SetStatus("Getting information");
    // Information.rtf is replaced only by a complete download, as FetchFile promises.
    FetchFile("Information.rtf", "Information.rtf", {});
    SetStatus("Getting Software Update File");
    LoadDocument();

    // The table is read from the full document before ReleaseNotes reduces it to the notes, and
    // only a document of more than one line is reduced and shown again.
    rUpdateTable Table = ReadUpdateTable(FDocumentLines, ProductId, InstalledVersion);
    if (Table.Files.empty()) SetStatus("No updates required.");
    if (FDocumentLines.size() > 1) {
        FDocumentLines = ReleaseNotes(FDocumentLines);
        ShowDocument();
    }
    return Table;
}

// Only the no-files branch records a check; when files are offered, LastChecked and LastVersion
// stay as they were. An EAbort ends the look with no message.
void TCorvessaUpdate::LookForUpdates() {
    try {
        TWaitCursor Wait;
        const rUpdateTable Table = ReadSiteTable();
        std::string Found;
        if (!Table.Files.empty()) {
            std::string Names;
            for (const rUpdateFile& File : Table.Files)
                Names += (Names.empty() ? "" : ", ") + File.Name;
            Found = "Version " + Table.ProductVersion +
                    " is available (installed: " + InstalledVersion + "): " + Names +
                    ". \"Check & Update\" installs it.";
        } else {
            Found = Table.ProductSeen ? "Version " + InstalledVersion + " is up to date."
                                      : "The update site offers nothing for " + ProductId + ".";
            // Nothing to fetch: the check is complete, as "Check & Update" would record it.
            LastVersion = Table.ProductVersion;
            LastChecked = TodayDayNumber();
            ShowLastUpdate(LastVersion, LastChecked);
        }
        SetStatus(Found);
        if (Dialogs::Headless()) Dialogs::LogDialogLine(WindowCaption, Found, "");
    } catch (const EAbort&) {
    } catch (const std::exception& E) {
        Dialogs::ShowMessage(E.what());
    }
}

// Each file is fetched and then installed before the next one is fetched, so the client is stopped
// at the first install. On any exception LastVersion and LastChecked keep their old values, and
// the success status is not set.
void TCorvessaUpdate::CheckAndUpdate() {
    try {
        TWaitCursor Wait;
        const rUpdateTable Table = ReadSiteTable();
        // A silent check with nothing to fetch stays out of sight.
        if (Silent && !Table.Files.empty())
            Hint = std::make_unique<TBigHint>("Updating Corvessa from Internet", 100, 8);
        for (const rUpdateFile& File : Table.Files) {
            SetStatus("Retrieving File: " + File.Name + " Please be patient");
            FetchUpdate(File, [this](int Kind) { ProgressEvent(Kind); });
            SetStatus("Installing Update");
            InstallFile(File.Name);
        }
        // The last version and day are recorded only after every listed file was installed, and
        // also when the list was empty.
        LastVersion = Table.ProductVersion;
        ShowLastUpdate(LastVersion, TodayDayNumber());
        SetStatus("SUCCESS");
        LastChecked = TodayDayNumber();
    } catch (const EAbort&) {
    } catch (const std::exception& E) {
        if (Hint) Hint->CloseHint();
        Hint.reset();
        // A download that broke off after it started never said it ended: the buttons come
        // back, so the person can try again or quit.
        Animate1->hide();
        Panel1->show();
        Dialogs::ShowMessage(E.what());
    }
    // A file fetched but not installed (the check ended before it) is not left lying about.
    FFetched.clear();
    Animate1->hide();
    Panel1->show();
    if (Hint) Hint->CloseHint();
    Hint.reset();
    if (Silent) close();
}

void TCorvessaUpdate::ForceReUpdate() {
    // The overwritten version lasts for the rest of the run, so it is what ReadSiteTable passes on
    // and what later messages show.
    InstalledVersion = "xxx";
    CheckAndUpdate();
}

bool TCorvessaUpdate::StartInstalled(const std::string& Name,
                                     const std::vector<std::string>& Args) {
    // Programs run from the binaries' folder, with the program folder as their current one.
    return StartProgram(Name, Args);
}

// The entry must exist and must target the path Name maps to now, or nothing is installed. Taking
// it out of FFetched keeps the cleanup in CheckAndUpdate from removing it; if the install throws,
// the fetched file is destroyed here instead.
void TCorvessaUpdate::InstallFile(const std::string& Name) {
    const std::string Target = InstalledPath(Name);
    const auto It = FFetched.find(Name);
    if (It == FFetched.end() || It->second->Target() != Target)
        throw Exception("Cannot install " + Name + ": it was not fetched");
    const std::unique_ptr<TFetchedFile> Fetched = std::move(It->second);
    FFetched.erase(It);
    StopClient();
    SetStatus("Retrieving file. Please be patient.");
    TWaitCursor Wait;
    std::string Base;
    const bool Program = IsProgramFile(Name, Base);
    // True marks a program. Any other file is only put in place, with nothing started and
    // LastChecked left alone.
    Fetched->Install(Program);
    if (!Program) return;
    std::vector<std::string> Args;
    // With hidden screens chosen, the started program is given "/silent".
    if (HideScreens()) Args.emplace_back("/silent");
    if (!StartInstalled(Base, Args)) throw Exception("Unable to start the installed " + Base);
    // A new client has just been started here; starting it again when the window closes would
    // race two instances, and whichever lost the single-instance check decided the flags.
    if (Base == ClientProgram) ClientStopped = false;
    SetStatus(Name + " installed");
    LastChecked = TodayDayNumber();
}

// A quit is posted to every window of the client class, and the loop then waits as long as one
// remains, pumping both the native and the Qt event queues every 10 ms. ClientStopped is set even
// when no client was running.
void TCorvessaUpdate::StopClient() {
    if (FindWindowClass(ClientClass)) {
        PostQuitToClass(ClientClass);
        while (FindWindowClass(ClientClass)) {
            ProcessMessages();
            QCoreApplication::processEvents();
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    ClientStopped = true;
}

// The client is started only if this run stopped it and did not start it itself. The flag is
// cleared so a second call does nothing, and the result of StartInstalled is ignored.
void TCorvessaUpdate::RestartClient() {
    if (ClientStopped) StartInstalled(ClientProgram, {});
    ClientStopped = false;
}
