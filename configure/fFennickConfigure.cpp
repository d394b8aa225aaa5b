/*
 * Lists the e-mail accounts as check boxes and installs or uninstalls them when the ticks are
 * applied: manual accounts come from FNAccounts.Ini, the others from the installer rows whose
 * vendor turns up under HKEY_CURRENT_USER\Software or whose handler finds them without it. A
 * baseline of tick states, taken at the first change, tells which entries differ; those are drawn
 * italic with a red tag and enable APPLY CHANGES. Activate rebuilds the list each time the window
 * is entered again, and the first parameter picks a mode (SETUP, UNINSTALL, PORTS, VIEWRAW). FBusy
 * keeps nested event loops from re-entering Activate, and FUpdating keeps programmatic tick
 * changes from counting as clicks. Closing applies the autostart box, offers the pending changes,
 * sets ConfigReady and ends the event loop.
 */
#include "configure/fFennickConfigure.h"
#include "widgets/uHelpContext.h"

#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QElapsedTimer>
#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QPainter>
#include <QPushButton>
#include <QStyledItemDelegate>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <thread>

#include "common/uVxUtil.h"
#include "configure/dlgExitQuestions.h"
#include "configure/dlgManualAcct.h"
#include "configure/dlgRunningPrograms.h"
#include "configure/dlgServerComTest.h"
#include "platform/uAutostart.h"
#include "platform/uDialogs.h"
#include "platform/uLaunch.h"
#include "platform/uLocalTls.h"
#include "platform/uNamedEvent.h"
#include "platform/uProgramFolder.h"
#include "platform/uWindowClass.h"
#include "widgets/uScriptedWindow.h"

namespace {

// HandlerRole holds the row's index into FInstallers (-1 for a manual account); TagRole holds
// "connect", "disconnect" or an empty string, which the delegate paints.
constexpr int HandlerRole = Qt::UserRole;
constexpr int TagRole = Qt::UserRole + 1;
// RowHeight is forced through sizeHint; TagOffset is the pixel width of the red tag box at the
// row's right edge.
constexpr int RowHeight = 21;
constexpr int TagOffset = 90;
// StopClient gives up and throws once the client window class is still there after this many
// milliseconds.
constexpr int ClientStopLimitMs = 60000;

// Only a complete uninstall uses these: CleanUp joins each mask to the program folder and hands it
// to ShellDelete.
const char* const CleanUpMasks[] = {"*.ini",         "*.pvw", "*.log",
                                    "*.lst",         "*.txt", "*.vmg",
                                    "*.FN",          "*.eee", "Corvessa??Update",
                                    "UpdateCorvessa"};

// The cast to unsigned char keeps std::toupper defined for bytes above 127; the string is taken by
// value and changed in place.
std::string Upper(std::string S) {
    for (char& C : S)
        C = static_cast<char>(std::toupper(static_cast<unsigned char>(C)));
    return S;
}

// Case-insensitive comparison, used for duplicate labels, registry vendor names and FindLabel.
bool SameText(const std::string& A, const std::string& B) {
    return Upper(A) == Upper(B);
}

// The text constants keep CRLF line ends, while a QLabel wants plain "\n".
QString Shown(const char* Text) {
    return QString(Text).replace("\r\n", "\n");
}

// Waits Ms milliseconds while window messages keep running.
void Pause(int Ms) {
    // processEvents runs for at most 20 ms per pass and the 10 ms sleep keeps the loop from
    // spinning; clicks handled here run nested, which is why callers hold FBusy.
    QElapsedTimer Timer;
    Timer.start();
    while (Timer.elapsed() < Ms) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// The rows are drawn by us: a changed entry in italics with a red "connect" or "disconnect"
// tag near the right edge.
class TAccountDelegate : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;
    // The base paint draws text and check box first; the tag box is then painted over the
    // rightmost TagOffset pixels, with the painter state saved so the pen change does not leak
    // into other rows.
    void paint(QPainter* Painter, const QStyleOptionViewItem& Option,
               const QModelIndex& Index) const override {
        QStyledItemDelegate::paint(Painter, Option, Index);
        const QString Tag = Index.data(TagRole).toString();
        if (Tag.isEmpty()) return;
        QRect R = Option.rect;
        R.setLeft(R.right() - TagOffset);
        Painter->save();
        Painter->fillRect(R, Qt::red);
        Painter->setPen(Qt::white);
        Painter->drawText(R, Qt::AlignVCenter | Qt::AlignLeft, " " + Tag);
        Painter->restore();
    }
    QSize sizeHint(const QStyleOptionViewItem& Option, const QModelIndex& Index) const override {
        QSize S = QStyledItemDelegate::sizeHint(Option, Index);
        S.setHeight(RowHeight);
        return S;
    }
};

// The first run ticks the autostart box unless whoever started it said no: the quick start
// asks first, and passes CORVESSA_AUTOSTART=0 ("off", "no", "false") when the answer is no.
bool AutostartWanted() {
    // An unset variable means yes; the comparison is case-insensitive, so "Off" answers no, while
    // any other value, such as "1", answers yes.
    const char* V = std::getenv("CORVESSA_AUTOSTART");
    if (!V) return true;
    const std::string W = Upper(V);
    return !(W == "0" || W == "OFF" || W == "NO" || W == "FALSE");
}

// On any filesystem error the input comes back unchanged; otherwise "." and ".." parts are folded,
// e.g. "/opt/c/../bin" becomes "/opt/bin".
std::string Absolute(const std::string& Path) {
    std::error_code Ec;
    const auto P = std::filesystem::absolute(Path, Ec);
    return Ec ? Path : P.lexically_normal().string();
}

// Where the client lives, as an absolute path without a trailing "/": the autostart entry
// runs it from anywhere.
std::string AbsoluteBinariesFolder() {
    // Trailing slashes go but a lone "/" is kept, so "/opt/c//" becomes "/opt/c".
    std::string Folder = BinariesFolder();
    while (Folder.size() > 1 && Folder.back() == '/')
        Folder.pop_back();
    return Absolute(Folder);
}

// An entry written for this program folder, or one that names none (written before entries
// carried their folder).
bool EntryOfThisFolder(const std::vector<std::string>& Args) {
    // rfind(…, 0) == 0 is a prefix test; only the first CORVESSA_HOME= argument decides, and an
    // entry with none counts as ours.
    const std::string Mine = "CORVESSA_HOME=" + Absolute(ProgramFolder());
    for (const auto& A : Args)
        if (A.rfind("CORVESSA_HOME=", 0) == 0) return A == Mine;
    return true;
}

// Nesting only raises the count; Activate does nothing while it is above zero.
struct TBusy {
    explicit TBusy(int& Counter) : FCounter(Counter) { ++FCounter; }
    ~TBusy() { --FCounter; }
    int& FCounter;
};

// The old value is restored rather than cleared, so an inner scope cannot end an outer one's
// suppression of OnItemChanged.
struct TUpdating {
    explicit TUpdating(bool& Flag) : FFlag(Flag), FOld(Flag) { FFlag = true; }
    ~TUpdating() { FFlag = FOld; }
    bool& FFlag;
    bool FOld;
};

// Runs the manual account dialog, or Type in its place (what the tests type into it), and
// takes its sign-in and local TLS when they make one; else why they do not.
std::string RunManualDialog(TManualAcct& Dialog, const std::function<void(TManualAcct&)>& Type,
                            rAccountOAuth2& OAuth2, rAccountLocalTls& LocalTls) {
    // With a callback the fields are filled by it and CopyFields moves them into the account, as a
    // modal run would.
    if (Type) {
        Type(Dialog);
        Dialog.CopyFields();
    } else {
        RunManualAcct(Dialog);
    }
    // When a problem is reported, OAuth2 and LocalTls keep whatever the caller passed in.
    std::string Problem = Dialog.ExtrasProblem();
    if (Problem.empty()) Dialog.CopyExtras(OAuth2, LocalTls);
    return Problem;
}

} // namespace

const char* const TFennickConfigure::Caption = "Corvessa Configuration";
const char* const TFennickConfigure::AutostartCaption =
    "Start Corvessa automatically when the desktop session starts";
const char* const TFennickConfigure::Instructions =
    "1. Set checkmark to install an account. Clear checkmark to uninstall an account.\r\n"
    "2. Click APPLY CHANGES to install or uninstall.\r\n"
    "3. Click ADD ACCOUNT to create an account for manual configuration.\r\n"
    "4. Click EXIT to leave here and start or re-start Corvessa";

// ConfigReady is held by reference and must outlive the window; it is set on close or on a failed
// port test.
TFennickConfigure::TFennickConfigure(std::string FirstParam, TInstallerTable Installers,
                                     TNamedEvent& ConfigReady, QWidget* Parent)
    : QWidget(Parent), FFirstParam(std::move(FirstParam)), FInstallers(std::move(Installers)),
      FConfigReady(ConfigReady) {
    setObjectName("TFennickConfigure");
    setWindowTitle(Caption);
    SetHelpContext(this, 40);
    auto* Layout = new QVBoxLayout(this);
    lblClosingDown = new QLabel(this);
    lblClosingDown->setObjectName("lblClosingDown");
    lblClosingDown->setStyleSheet("background-color: white; font-size: 20px;");
    lblClosingDown->hide();
    Layout->addWidget(lblClosingDown);
    lblHeading = new QLabel("eMail Accounts Found:", this);
    lblHeading->setObjectName("lblHeading");
    Layout->addWidget(lblHeading);
    lblInstructions = new QLabel(Shown(Instructions), this);
    lblInstructions->setObjectName("lblInstructions");
    lblInstructions->setWordWrap(true);
    Layout->addWidget(lblInstructions);
    cbAutoStart = new QCheckBox(AutostartCaption, this);
    cbAutoStart->setObjectName("cbAutoStart");
    Layout->addWidget(cbAutoStart);
    clbAccounts = new QListWidget(this);
    clbAccounts->setObjectName("clbAccounts");
    clbAccounts->setStyleSheet("QListWidget { background-color: yellow; }");
    clbAccounts->setFont(QFont("Arial"));
    // The delegate is parented to the list, so it goes with it.
    clbAccounts->setItemDelegate(new TAccountDelegate(clbAccounts));
    Layout->addWidget(clbAccounts);
    auto* Buttons = new QHBoxLayout;
    btnApply = new QPushButton("APPLY CHANGES", this);
    btnApply->setObjectName("btnApply");
    // RefreshList enables this as soon as any entry differs from the baseline.
    btnApply->setEnabled(false);
    btnAddAccount = new QPushButton("ADD ACCOUNT (manual)", this);
    btnAddAccount->setObjectName("btnAddAccount");
    btnTestPorts = new QPushButton("Test Ports", this);
    btnTestPorts->setObjectName("btnTestPorts");
    btnExit = new QPushButton("EXIT", this);
    btnExit->setObjectName("btnExit");
    btnHidden = new QPushButton("Hidden", this);
    btnHidden->setObjectName("Hidden");
    btnHidden->setVisible(false);
    for (QPushButton* B : {btnApply, btnAddAccount, btnTestPorts, btnExit, btnHidden})
        Buttons->addWidget(B);
    Layout->addLayout(Buttons);

    // itemChanged also fires for programmatic check, font and data changes; OnItemChanged filters
    // those out by FUpdating.
    connect(clbAccounts, &QListWidget::itemChanged, this,
            [this](QListWidgetItem* Item) { OnItemChanged(Item); });
    connect(btnApply, &QPushButton::clicked, this, [this] { ApplyChanges(); });
    connect(btnAddAccount, &QPushButton::clicked, this, [this] { AddManualAccount(); });
    // FBusy is held so that returning from the dialog's own event loop does not rebuild the list
    // through Activate.
    connect(btnTestPorts, &QPushButton::clicked, this, [this] {
        TBusy Busy(FBusy);
        RunServerComTest(nullptr); // its result is not needed here
    });
    connect(btnExit, &QPushButton::clicked, this, [this] { close(); });
    connect(btnHidden, &QPushButton::clicked, this, [this] {
        TBusy Busy(FBusy);
        RunningProgramsCheck();
    });
    // Coming back from another program is a new activation; closing one of our own
    // dialogs is not, which the application state tells apart.
    connect(qApp, &QGuiApplication::applicationStateChanged, this, [this](Qt::ApplicationState S) {
        // Nothing happens before the first Activate has finished or while the window is hidden
        // (SETUP never shows it).
        if (S == Qt::ApplicationActive && FActivatedOnce && isVisible()) Activate();
    });

    FRegistry = std::make_unique<TRegistry>(HKEY_CURRENT_USER);
    // Compared exactly as given, whereas the other modes go through the upper-casing Mode().
    if (FFirstParam == "VIEWRAW") {
        FRawView = true;
        btnHidden->setVisible(true);
    }
}

// Unless the program runs from the command line, the "ConfigureWait" event is opened by name and
// set after the installers and registry are released.
TFennickConfigure::~TFennickConfigure() {
    FInstallers.clear();
    FRegistry.reset();
    if (FCommandLine) return;
    TNamedEvent ConfigureWait("ConfigureWait");
    ConfigureWait.SetEvent();
}

// Upper-cased so "setup" and "SETUP" choose the same mode.
std::string TFennickConfigure::Mode() const {
    return Upper(FFirstParam);
}

TFNAccounts& TFennickConfigure::Accounts() {
    // Created on first use; Activate replaces it with a fresh one, and closing or uninstalling
    // resets it.
    if (!FAccounts) FAccounts = std::make_unique<TFNAccounts>(ProgramFile("FNAccounts.Ini"));
    return *FAccounts;
}

void TFennickConfigure::Start() {
    if (Mode() != "SETUP") show();
    // Queued with a zero delay so Activate runs once the event loop is running.
    QTimer::singleShot(0, this, [this] { Activate(); });
}

void TFennickConfigure::ShowError(const std::exception& E) {
    Dialogs::ShowMessage(E.what());
}

void TFennickConfigure::Activate() {
    if (FBusy || FClosing) return;
    TBusy Busy(FBusy);
    const bool First = !FActivatedOnce;
    // Ticks the user has not applied yet survive a return to the window: the list is built
    // afresh (the e-mail programs may have changed meanwhile) and the pending ticks are put
    // back on the entries that are still there.
    std::map<std::string, bool> Pending;
    // Without a baseline Differs is always false, so a first activation records nothing here.
    for (int I = 0; I < Count(); ++I)
        if (Differs(I)) Pending[Label(I)] = Ticked(I);
    try {
        FAutostartArgs = ReadAutostartArgs();
        // Once the autostart box has been marked as changed, a return to the window leaves the
        // user's choice alone.
        if (First || !FAutostartChanged) cbAutoStart->setChecked(!FAutostartArgs.empty());
        // A fresh object rereads the ini from disk, picking up changes made while the window was
        // left.
        FAccounts = std::make_unique<TFNAccounts>(ProgramFile("FNAccounts.Ini"));
        BuildList();
        // The baseline is taken from the rebuilt list and the pending ticks are then put back, so
        // they show as changes again: an entry unticked but not applied is rebuilt ticked,
        // recorded as ticked, unticked again and tagged "disconnect". Entries whose label has gone
        // drop out.
        if (FBaseline) {
            TakeBaseline(-1);
            for (int I = 0; I < Count(); ++I) {
                const auto It = Pending.find(Label(I));
                if (It != Pending.end()) SetTickedSilently(I, It->second);
            }
            RefreshList();
        }
    } catch (const std::exception& E) {
        ShowError(E);
    }
    const std::string M = Mode();
    // Queued so that this Activate finishes and sets FActivatedOnce first; the command then runs
    // from the event loop.
    if ((M == "SETUP" || M == "UNINSTALL") && !FActivatedOnce) {
        FAutostartChanged = false;
        QMetaObject::invokeMethod(
            this, [this] { DeferredCommand(); }, Qt::QueuedConnection);
    }
    // The first run tests the ports once; coming back to the window later does not repeat it.
    if (M == "PORTS" && !FPortTestDone) {
        FPortTestDone = true;
        FAutostartChanged = true;
        cbAutoStart->setChecked(AutostartWanted());
        // Only cancel (Rejected) ends the program; OK and ResultIgnore both go on to the window.
        if (RunServerComTest(this) == QDialog::Rejected) {
            // A failed test ends the program at once; the client learns it from PTEST.
            FConfigReady.SetEvent();
            FResultCancel = true;
            // With FClosing set, a later closeEvent accepts at once without touching autostart or
            // asking about changes.
            FClosing = true;
            FActivatedOnce = true;
            QCoreApplication::exit(0);
            return;
        }
    }
    FActivatedOnce = true;
    // Only the first activation starts the scripted drive, and never for SETUP or UNINSTALL, which
    // run their own command.
    if (First && Dialogs::Headless() && M != "SETUP" && M != "UNINSTALL")
        QTimer::singleShot(0, this, [this] { DriveHeadless(); });
}

void TFennickConfigure::DeferredCommand() {
    const std::string M = Mode();
    // SETUP rebuilds the list, which checks and may erase auto accounts, then closes so that
    // closeEvent writes the autostart entry and sets ConfigReady; the busy scope ends before
    // close.
    if (M == "SETUP") {
        {
            TBusy Busy(FBusy);
            try {
                BuildList();
            } catch (const std::exception& E) {
                ShowError(E);
            }
        }
        close();
    } else if (M == "UNINSTALL") {
        RunUninstall();
    }
}

// ---------------------------------------------------------------------------------------------
// The check list

int TFennickConfigure::Count() const {
    return clbAccounts->count();
}

std::string TFennickConfigure::Label(int Index) const {
    return clbAccounts->item(Index)->text().toStdString();
}

bool TFennickConfigure::Ticked(int Index) const {
    return clbAccounts->item(Index)->checkState() == Qt::Checked;
}

int TFennickConfigure::HandlerIndex(int Index) const {
    // Set when the item is added; -1 for manual accounts, otherwise an index into FInstallers.
    return clbAccounts->item(Index)->data(HandlerRole).toInt();
}

// FUpdating hides the change from OnItemChanged, so the caller has to call RefreshList for tags
// and the Apply button.
void TFennickConfigure::SetTickedSilently(int Index, bool Ticked) {
    TUpdating U(FUpdating);
    clbAccounts->item(Index)->setCheckState(Ticked ? Qt::Checked : Qt::Unchecked);
}

// Not silent: the change goes through OnItemChanged like a user's click, taking the baseline on
// the first change.
void TFennickConfigure::SetTickedAt(int Index, bool Ticked) {
    clbAccounts->item(Index)->setCheckState(Ticked ? Qt::Checked : Qt::Unchecked);
}

// Ticks the first entry whose label matches exactly, case included; false when none does.
bool TFennickConfigure::SetTicked(const std::string& Label, bool Ticked) {
    for (int I = 0; I < Count(); ++I)
        if (this->Label(I) == Label) {
            SetTickedSilently(I, Ticked);
            RefreshList();
            return true;
        }
    return false;
}

// Labels stay unique regardless of case: adding "work" beside "Work" gives "work(1)", and if that
// exists too, "work(2)"; the suffix is always added to the original text.
void TFennickConfigure::AddLabel(const std::string& Text, int HandlerIndex, bool Ticked) {
    auto Listed = [this](const std::string& S) {
        for (int I = 0; I < Count(); ++I)
            if (SameText(Label(I), S)) return true;
        return false;
    };
    std::string Free = Text;
    for (int N = 1; Listed(Free); ++N)
        Free = Text + "(" + std::to_string(N) + ")";
    TUpdating U(FUpdating);
    auto* Item = new QListWidgetItem(QString::fromStdString(Free));
    Item->setFlags(Item->flags() | Qt::ItemIsUserCheckable);
    Item->setCheckState(Ticked ? Qt::Checked : Qt::Unchecked);
    Item->setData(HandlerRole, HandlerIndex);
    clbAccounts->addItem(Item);
}

bool TFennickConfigure::Differs(int Index) const {
    // Entries beyond the baseline, such as ones added after it was taken, never count as changed.
    if (!FBaseline || Index >= static_cast<int>(FBaseline->size())) return false;
    return (*FBaseline)[Index] != Ticked(Index);
}

std::string TFennickConfigure::Tag(int Index) const {
    return clbAccounts->item(Index)->data(TagRole).toString().toStdString();
}

bool TFennickConfigure::ApplyEnabled() const {
    return btnApply->isEnabled();
}
bool TFennickConfigure::AutostartTicked() const {
    return cbAutoStart->isChecked();
}
void TFennickConfigure::SetAutostartTicked(bool Ticked) {
    cbAutoStart->setChecked(Ticked);
}

// Inverted names the one row whose tick is recorded flipped (-1 for none): OnItemChanged passes
// the clicked row, which is already toggled, so the pre-click state is kept. Row 2 ticked, then
// clicked: Ticked(2) is false, the baseline stores true, and row 2 differs.
void TFennickConfigure::TakeBaseline(int Inverted) {
    std::vector<bool> B;
    B.reserve(static_cast<size_t>(Count()));
    for (int I = 0; I < Count(); ++I)
        B.push_back(I == Inverted ? !Ticked(I) : Ticked(I));
    FBaseline = std::move(B);
}

void TFennickConfigure::RefreshList() {
    // Setting fonts and data emits itemChanged, which would re-enter this through OnItemChanged
    // without the flag.
    TUpdating U(FUpdating);
    bool AnyChange = false;
    for (int I = 0; I < Count(); ++I) {
        QListWidgetItem* Item = clbAccounts->item(I);
        const bool Changed = Differs(I);
        AnyChange = AnyChange || Changed;
        QFont F = Item->font();
        F.setItalic(Changed);
        Item->setFont(F);
        // The tag tells the direction: now ticked against an unticked baseline reads "connect",
        // the opposite "disconnect".
        Item->setData(TagRole, Changed ? QString(Ticked(I) ? "connect" : "disconnect") : QString());
    }
    btnApply->setEnabled(AnyChange);
    clbAccounts->viewport()->update();
}

void TFennickConfigure::OnItemChanged(QListWidgetItem* Item) {
    if (FUpdating) return;
    if (!FBaseline) TakeBaseline(clbAccounts->row(Item)); // the click has changed the entry already
    RefreshList();
}

// Manual sections are listed first, all ticked with handler -1; installer rows follow, each adding
// its own entries through Enumerate with its row index.
void TFennickConfigure::BuildList() {
    TUpdating U(FUpdating);
    clbAccounts->clear();
    TFNAccounts& Acc = Accounts();
    for (const auto& S : Acc.Sections())
        if (Acc.Ini().ReadString(S, "Account Type", "Auto") == "Manual") {
            auto* Item = new QListWidgetItem(QString::fromStdString(S));
            Item->setFlags(Item->flags() | Qt::ItemIsUserCheckable);
            Item->setCheckState(Qt::Checked);
            Item->setData(HandlerRole, -1);
            clbAccounts->addItem(Item);
        }

    FRegistry->SetRootKey(HKEY_CURRENT_USER);
    std::vector<std::string> Vendors;
    // Vendor names are read once; each row then matches its vendor case-insensitively and checks
    // its SubKey under the registry's own spelling of that vendor.
    if (FRegistry->OpenKeyReadOnly("\\Software")) Vendors = FRegistry->GetKeyNames();
    FRegistry->CloseKey();
    for (int I = 0; I < static_cast<int>(FInstallers.size()); ++I) {
        TInstallers& Row = FInstallers[I];
        auto Found = std::find_if(Vendors.begin(), Vendors.end(),
                                  [&](const std::string& V) { return SameText(V, Row.Vendor); });
        const bool InRegistry = Found != Vendors.end() &&
                                (Row.SubKey.empty() ||
                                 FRegistry->KeyExists("\\Software\\" + *Found + "\\" + Row.SubKey));
        if (!InRegistry && !(Row.Handler && Row.Handler->FoundWithoutRegistry(*this))) continue;
        Row.Enumerate(*this, I);
    }

    // SerialCounter is recomputed from scratch as the highest serial among the listed accounts
    // that have a record.
    Acc.SerialCounter = 0;
    for (int I = 0; I < Count(); ++I) {
        // Entries with no record in the ini keep the tick they were added with.
        if (!Acc.Load(Label(I))) continue;
        rAccountVars& A = Acc.Account;
        Acc.SerialCounter = std::max(Acc.SerialCounter, A.Serial);
        // Not installed means unticked, and an installed non-Auto account is ticked as is; an Auto
        // account must pass its row's Verify.
        if (!A.Installed) {
            SetTickedSilently(I, false);
        } else if (A.AccountType != "Auto") {
            SetTickedSilently(I, true);
        } else {
            const std::string OldAddress = A.eMailAddress;
            const int Index = HandlerIndex(I);
            const bool Verified = Index >= 0 && Index < static_cast<int>(FInstallers.size()) &&
                                  FInstallers[Index].Verify(*this, A);
            // An Auto account whose old SMTP or POP port lies in 2500–2599, e.g. 2525, is treated
            // like a failed Verify and is erased.
            auto Local = [](int Port) { return Port >= 2500 && Port <= 2599; };
            if (Verified && !Local(A.OldSMTPPort) && !Local(A.OldPOPPort)) {
                SetTickedSilently(I, true);
                // Verify may rewrite the address; the record is saved only when it did.
                if (A.eMailAddress != OldAddress) Acc.Save(A.AccountName);
            } else {
                Dialogs::ShowMessage("  The eMail Account: " + A.AccountName + "\r\n" +
                                     "has been uninstalled due to changes made in " +
                                     "your eMail program's settings." + "\r\n" +
                                     "  First check the settings in the email program. " +
                                     "Restore them to their original pre-Corvessa state. " +
                                     "You may then re-install the account for use " +
                                     "with Corvessa.");
                Acc.Erase(A.AccountName);
                SetTickedSilently(I, false);
            }
        }
    }
    RefreshList();
}

// ---------------------------------------------------------------------------------------------
// Applying the ticks

void TFennickConfigure::ApplyChanges() {
    // When the running-programs check fails, FResultCancel stops closeEvent from offering these
    // changes once more.
    TBusy Busy(FBusy);
    if (RunningProgramsCheck()) {
        try {
            ApplyTicks();
        } catch (const std::exception& E) {
            ShowError(E);
        }
    } else {
        Dialogs::ShowMessage("Can't configure Corvessa with eMail programs running.");
        FResultCancel = true;
        // Not closed again from inside closeEvent (FClosing) or when run from the command line.
        if (!FClosing && !FCommandLine) close();
    }
    RefreshList();
}

void TFennickConfigure::ApplyTicks() {
    FRegistry->SetRootKey(HKEY_CURRENT_USER);
    TFNAccounts& Acc = Accounts();
    // Walking backwards lets a removed manual row leave the indices of the rows still to come
    // unchanged.
    for (int I = Count() - 1; I >= 0; --I) {
        const std::string L = Label(I);
        const int Index = HandlerIndex(I);
        TInstallers* Row = Index >= 0 && Index < static_cast<int>(FInstallers.size())
                               ? &FInstallers[Index]
                               : nullptr;
        const bool Loaded = Acc.Load(L);
        if (Ticked(I)) {
            // A ticked entry is installed when it has no record, or an uninstalled non-Manual one;
            // NewRecord resets the record and it is saved only if Install succeeds.
            if (!Loaded || (!Acc.Account.Installed && Acc.Account.AccountType != "Manual")) {
                Acc.NewRecord(L);
                if (Row && Row->Install(*this, Acc.Account)) {
                    Acc.Account.Installed = true;
                    Acc.Save(L);
                }
            }
        } else if (Loaded && Acc.Account.Installed) {
            // An unticked manual account is erased and its row and baseline entry removed
            // together, keeping the baseline aligned with the rows.
            if (Acc.Account.AccountType == "Manual") {
                Acc.Erase(Acc.Account.AccountName);
                TUpdating U(FUpdating);
                delete clbAccounts->takeItem(I);
                if (FBaseline && I < static_cast<int>(FBaseline->size()))
                    FBaseline->erase(FBaseline->begin() + I);
            } else if (Row && Row->Uninstall(*this, Acc.Account)) {
                // The record goes only when the row's Uninstall succeeds; otherwise it stays.
                Acc.Erase(L);
            }
        }
    }
    // Whatever the ticks are now, including one whose install did not happen, becomes the new
    // baseline.
    TakeBaseline(-1);
    RefreshList();
}

// The dialog edits Acc.Account in place; an empty name afterwards means nothing was made, and
// nothing is saved or listed.
bool TFennickConfigure::AddManualAccount(const std::function<void(TManualAcct&)>& Type) {
    TBusy Busy(FBusy);
    TFNAccounts& Acc = Accounts();
    try {
        Acc.NewRecord("manual account name");
    } catch (const std::exception& E) {
        ShowError(E);
        return false;
    }
    rAccountOAuth2 OAuth2;
    rAccountLocalTls LocalTls;
    std::string Problem;
    {
        // Scoped so the dialog is gone before the account is saved.
        TManualAcct Dialog(Acc.Account, this);
        Problem = RunManualDialog(Dialog, Type, OAuth2, LocalTls);
    }
    if (Acc.Account.AccountName.empty()) return false;
    Acc.Account.Installed = true;
    Acc.Account.AccountType = "Manual";
    Acc.Save(Acc.Account.AccountName);
    SaveManualExtras(Acc.Account.AccountName, Problem, OAuth2, LocalTls);
    {
        TUpdating U(FUpdating);
        auto* Item = new QListWidgetItem(QString::fromStdString(Acc.Account.AccountName));
        Item->setFlags(Item->flags() | Qt::ItemIsUserCheckable);
        Item->setCheckState(Qt::Unchecked);
        Item->setData(HandlerRole, -1);
        clbAccounts->addItem(Item);
    }
    const int New = Count() - 1;
    // The new row is added unticked, the baseline is taken and its slot set to true, then the row
    // is ticked: it matches its baseline, so an account already saved as installed is not tagged
    // "connect".
    TakeBaseline(-1);
    (*FBaseline)[New] = true;
    SetTickedSilently(New, true);
    clbAccounts->setCurrentRow(New);
    RefreshList();
    return true;
}

bool TFennickConfigure::ChangeManualAccount(const std::string& Name,
                                            const std::function<void(TManualAcct&)>& Type) {
    TBusy Busy(FBusy);
    TFNAccounts& Acc = Accounts();
    // Only an existing Manual account can be changed; otherwise nothing is touched.
    if (!Acc.Load(Name) || Acc.Account.AccountType != "Manual") return false;
    // Its ports and serial stay: the e-mail program already points at them. So do its
    // sign-in and local TLS, as far as the dialog does not change them.
    const rAccountExtras Extras = ReadAccountExtras(Acc.Ini(), Name);
    rAccountOAuth2 OAuth2 = Extras.OAuth2.value_or(rAccountOAuth2{});
    rAccountLocalTls LocalTls = Extras.LocalTls.value_or(rAccountLocalTls{});
    std::string Problem;
    {
        TManualAcct Dialog(Acc.Account, this);
        Dialog.ShowAccount();
        Dialog.ShowExtras(OAuth2, LocalTls);
        Problem = RunManualDialog(Dialog, Type, OAuth2, LocalTls);
    }
    if (Acc.Account.AccountName.empty()) return false;
    // SaveInPlaceOf writes the record under its possibly new name in place of the old section.
    Acc.SaveInPlaceOf(Name);
    SaveManualExtras(Acc.Account.AccountName, Problem, OAuth2, LocalTls);
    // The row is looked up by the old name; setText runs under FUpdating since it emits
    // itemChanged.
    if (const int Index = FindLabel(Name); Index >= 0) {
        TUpdating U(FUpdating);
        clbAccounts->item(Index)->setText(QString::fromStdString(Acc.Account.AccountName));
    }
    return true;
}

void TFennickConfigure::SaveManualExtras(const std::string& Section, const std::string& Problem,
                                         const rAccountOAuth2& OAuth2,
                                         const rAccountLocalTls& LocalTls) {
    TIniFile& Ini = Accounts().Ini();
    // The rest of the account is on disk already, so this only reports the problem and writes no
    // extra keys.
    if (!Problem.empty()) {
        // The rest of the account is saved; its sign-in and local TLS stay as they were.
        Dialogs::ShowMessage("The sign-in and TLS settings were not saved: " + Problem);
        return;
    }
    // An account that never had them gets the keys only when they are switched on.
    const rAccountExtras Before = ReadAccountExtras(Ini, Section);
    // Writing when keys existed before lets switching a feature off be recorded.
    if (OAuth2.Enabled || Before.OAuth2) WriteAccountOAuth2(Ini, Section, OAuth2);
    if (LocalTls.Enabled || Before.LocalTls) WriteAccountLocalTls(Ini, Section, LocalTls);
    if (LocalTls.Enabled) {
        // Errors are shown, not passed on: the account itself has been saved by now.
        try {
            const rLocalTls Files = EnsureLocalTls(AccountFolder(Ini));
            if (Files.NewCa)
                Dialogs::ShowMessage("Let your email program trust the certificate authority " +
                                     Files.CaCertFile +
                                     " (Thunderbird: Settings, Privacy & Security, "
                                     "Certificates, Manage Certificates, Authorities, Import).");
        } catch (const std::exception& E) {
            ShowError(E);
        }
    }
}

// An exact match wins at once; otherwise exactly one case-insensitive match is needed, so
// searching "Work" among "WORK" and "work" gives -1.
int TFennickConfigure::FindLabel(const std::string& Wanted) const {
    int Match = -1, Matches = 0;
    for (int I = 0; I < Count(); ++I) {
        if (Label(I) == Wanted) return I;
        if (SameText(Label(I), Wanted)) {
            Match = I;
            ++Matches;
        }
    }
    return Matches == 1 ? Match : -1;
}

// ---------------------------------------------------------------------------------------------
// Running programs, autostart, uninstall

bool TFennickConfigure::RunningProgramsCheck() {
    // With no installers there is nothing to check and the answer is yes.
    if (FInstallers.empty()) return true;
    TBusy Busy(FBusy);
    TRunningPrograms Dialog(FInstallers, FRawView, this);
    // ListPrograms returns how many e-mail programs it found running; none means go ahead.
    if (Dialog.ListPrograms() == 0) return true;
    if (ExecScripted(Dialog, TRunningPrograms::Caption, TRunningPrograms::Text,
                     Dialog.QuitButton()) == QDialog::Rejected)
        return false;
    lblClosingDown->setText("Closing Down Programs.");
    lblClosingDown->show();
    QApplication::setOverrideCursor(Qt::WaitCursor);
    // Two seconds with events still running give the programs time to close before they are
    // counted again; only a count of zero passes.
    Pause(2000);
    QApplication::restoreOverrideCursor();
    const int Left = Dialog.ListPrograms();
    lblClosingDown->hide();
    repaint();
    return Left == 0;
}

// Absolute paths let the entry run from any working directory: program folder /srv/c and binaries
// /opt/c give {"env", "CORVESSA_HOME=/srv/c", "CORVESSA_BIN=/opt/c", "/opt/c/CorvessaClient"}.
std::vector<std::string> TFennickConfigure::AutostartArgs() {
    const std::string Bin = AbsoluteBinariesFolder();
    return {"env", "CORVESSA_HOME=" + Absolute(ProgramFolder()), "CORVESSA_BIN=" + Bin,
            Bin + "/CorvessaClient"};
}

void TFennickConfigure::ApplyAutostart() {
    const std::vector<std::string> Command = AutostartArgs();
    // An untouched box leaves the entry as found. Otherwise an existing entry is deleted when
    // unticked or rewritten when its arguments differ, e.g. after the folders moved; a missing
    // entry is written when ticked.
    if (!FAutostartChanged) return;
    if (!FAutostartArgs.empty()) {
        if (!AutostartTicked())
            DeleteAutostartCommand();
        else if (FAutostartArgs != Command)
            WriteAutostartArgs(Command);
    } else if (AutostartTicked()) {
        WriteAutostartArgs(Command);
    }
}

void TFennickConfigure::StopClient() {
    // The client is asked to quit, then polled every 100 ms while events keep running; the
    // exception reaches UninstallAllAccounts, which shows it and fails.
    if (FindWindowClass("TClient")) PostQuitToClass("TClient");
    // The client saves its files on the way out; they must not change under our feet, but
    // a client that never ends must not hold the uninstall for ever either.
    QElapsedTimer Timer;
    Timer.start();
    while (FindWindowClass("TClient")) {
        if (Timer.elapsed() > ClientStopLimitMs)
            throw Exception("Uninstall Failed.\r\nThe Corvessa client did not shut down.");
        Pause(100);
    }
}

bool TFennickConfigure::UninstallAllAccounts() {
    try {
        // Rebuilt first so the ticks and records reflect what is installed right now.
        BuildList();
    } catch (const std::exception& E) {
        ShowError(E);
        return false;
    }
    hide();
    if (!RunningProgramsCheck()) {
        Dialogs::ShowMessage("Uninstall Failed.\r\neMail Programs must be shut down first.");
        return false;
    }
    try {
        StopClient();
        cbAutoStart->setChecked(false);
        // Every entry is unticked silently, so ApplyTicks uninstalls every installed account.
        for (int I = 0; I < Count(); ++I)
            SetTickedSilently(I, false);
        ApplyTicks();
    } catch (const std::exception& E) {
        ShowError(E);
        return false;
    }
    return true;
}

void TFennickConfigure::CleanUp() {
    const std::string Folder = ProgramFolder();
    for (const char* Mask : CleanUpMasks)
        ShellDelete(Folder + "/" + Mask); // pauses 10 ms; a mask that fails stops nothing
}

void TFennickConfigure::RunUninstall() {
    TBusy Busy(FBusy);
    // Yes uninstalls completely, No removes the accounts only; Cancel or any other answer leaves
    // the exit code at 0.
    const std::string Answer = Dialogs::Ask(
        "Confirm",
        "COMPLETE (OR PARTIAL) UNINSTALL? \r\n\r\nAnswer YES if you want to completely "
        "uninstall Corvessa and you don't intend to use it any more on this computer.\r\n\r\n"
        "Answer NO if you intend to continue using Corvessa in the future.\r\n\r\nCANCEL if "
        "you want to abandon the uninstall for now.",
        {"Yes", "No", "Cancel"}, 1);
    int Code = 0;
    if (Answer == "Yes" || Answer == "No") {
        const bool Complete = Answer == "Yes";
        if (Complete) RunExitQuestions(this);
        if (UninstallAllAccounts()) {
            if (Complete) CleanUp();
            // Nothing else removes the entry on this system, and a client started at the next
            // login would find no accounts left to serve.
            if (EntryOfThisFolder(ReadAutostartArgs())) DeleteAutostartCommand();
            // The exit code becomes 1 only once every account has been uninstalled.
            Code = 1;
        }
    }
    // The program ends here: no close sequence, so "ConfigReady" stays as it is and the
    // autostart entry is left alone.
    FClosing = true;
    FAccounts.reset();
    // The code is handed to QCoreApplication::exit, so the event loop returns it.
    QCoreApplication::exit(Code);
}

// ---------------------------------------------------------------------------------------------
// Closing

void TFennickConfigure::closeEvent(QCloseEvent* Event) {
    // A second close, or one after a failed port test or an uninstall, is accepted straight away.
    if (FClosing) {
        Event->accept();
        return;
    }
    FClosing = true;
    TBusy Busy(FBusy);
    try {
        // A failed autostart write is shown but does not stop the close.
        ApplyAutostart();
    } catch (const std::exception& E) {
        ShowError(E);
    }
    // With FClosing already set, ApplyChanges will not call close again from here.
    if (btnApply->isEnabled() && !FResultCancel &&
        Dialogs::Confirm("Confirm", "Do You want to apply the changes you made?"))
        ApplyChanges();
    FAccounts.reset(); // every change is on disk already
    // Set after every change has been written, so whoever waits on it finds the files final.
    FConfigReady.SetEvent();
    FClosed = true;
    Event->accept();
    QCoreApplication::exit(0);
}

void TFennickConfigure::Terminate() {
    // Already closing: only the event loop still needs ending.
    if (FClosing) {
        QCoreApplication::exit(0);
        return;
    }
    // A modal dialog runs its own event loop, so it is dismissed first and Terminate retries on
    // the next pass, once that loop has unwound; this repeats until no modal is left.
    if (QWidget* Modal = QApplication::activeModalWidget()) {
        if (auto* D = qobject_cast<QDialog*>(Modal))
            D->reject();
        else
            Modal->close();
        QTimer::singleShot(0, this, [this] { Terminate(); });
        return;
    }
    close();
}

void TFennickConfigure::DriveHeadless() {
    // Fields filled from the script count as answers, so the stderr notice is only printed when
    // nothing at all was scripted.
    bool Answered = FillScriptedFields(*this, Caption) > 0;
    while (!FClosing) {
        // Answers are taken until none remain or the window starts closing; an answer HandleAnswer
        // does not recognise is logged and skipped.
        const auto Answer = Dialogs::NextAnswer(Caption);
        if (!Answer) {
            // A window with nothing scripted waits, as it would for a person; say so, and
            // where the way without a window is.
            if (!Answered)
                std::fprintf(stderr,
                             "Configure: no display and no answers for \"%s\": the window "
                             "waits until the program is ended (Ctrl-C).\nTo list, install, "
                             "add or remove accounts without a window: Configure --help\n",
                             Caption);
            break;
        }
        Answered = true;
        Dialogs::LogDialogLine(Caption, "eMail Accounts Found:", *Answer);
        HandleAnswer(*Answer);
    }
}

bool TFennickConfigure::HandleAnswer(const std::string& Answer) {
    // Button text is tried first, then exact labels.
    if (PressButton(*this, Answer)) return true;
    // An entry's label stands for a click on its check box.
    for (int I = 0; I < Count(); ++I)
        if (Label(I) == Answer) {
            // Not silent, so it counts as a click: the baseline is taken, tags update and APPLY
            // CHANGES is enabled or disabled.
            SetTickedAt(I, !Ticked(I));
            return true;
        }
    return false;
}
