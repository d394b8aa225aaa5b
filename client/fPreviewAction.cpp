/*
 * Builds the held-mail preview window and the YES/NO radio group it uses. The constructor copies
 * the records into Edited and Unedited, notes each starting category, fills the table and shows
 * itself. A click in one of the four groups changes the selected record in Edited; FillList then
 * refreshes the status column and RowSelected sets the groups again. Ready is false while the code
 * itself changes the table or groups, so the handlers ignore those changes. On close, Cancel puts
 * Unedited back into the account's preview list; OK puts Edited there, writes the preview file and
 * ends the opening session if it still belongs to the account.
 */
#include "client/fPreviewAction.h"
#include "widgets/uHelpContext.h"

#include <QApplication>
#include <QCloseEvent>
#include <QFont>
#include <QFontMetrics>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QRadioButton>
#include <QScreen>
#include <QTableWidget>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>
#include <cstdlib>

#include "client/fClient.h"
#include "common/uUTF8Decoder.h"
#include "common/uVxUtil.h"
#include "mail/uPopData3.h"
#include "platform/uDialogs.h"
#include "platform/uErrorLog.h"
#include "platform/uLaunch.h"
#include "platform/uProgramFolder.h"

namespace {

// Without a client every non-null account counts as alive. Otherwise only a pointer found in the
// client's account list counts, compared by address.
bool ClientHoldsAccount(TAccount* A) {
    if (!A) return false;
    if (!Client) return true;
    TAccountList& L = Client->AccountList();
    for (int I = 0; I < L.Count(); ++I)
        if (L.Accounts(I) == A) return true;
    return false;
}

} // namespace

std::function<bool(TAccount*)> TPreviewAction::AccountAlive = ClientHoldsAccount;

// ---- TYesNoGroup -------------------------------------------------------------------------

TYesNoGroup::TYesNoGroup(const QString& Caption, const QString& Name, QWidget* Parent)
    : QGroupBox(Caption, Parent) {
    setObjectName(Name);
    auto* L = new QHBoxLayout(this);
    FYes = new QRadioButton("YES", this);
    FYes->setObjectName(Name + "_0");
    FNo = new QRadioButton("NO", this);
    FNo->setObjectName(Name + "_1");
    L->addWidget(FYes);
    L->addWidget(FNo);
    // Qt emits clicked only when a button is clicked, not on setChecked, so SetItemIndex never
    // reaches OnClick.
    connect(FYes, &QRadioButton::clicked, this, [this] {
        if (OnClick) OnClick(0);
    });
    connect(FNo, &QRadioButton::clicked, this, [this] {
        if (OnClick) OnClick(1);
    });
}

int TYesNoGroup::ItemIndex() const {
    return FYes->isChecked() ? 0 : FNo->isChecked() ? 1 : -1;
}

void TYesNoGroup::SetItemIndex(int Index) {
    // Any index other than 0 or 1 leaves both buttons unchecked.
    if (Index == 0 || Index == 1) {
        Button(Index)->setChecked(true);
        return;
    }
    // Exclusive buttons refuse to be all unchecked; lift that for the moment.
    for (QRadioButton* B : {FYes, FNo}) {
        B->setAutoExclusive(false);
        B->setChecked(false);
        B->setAutoExclusive(true);
    }
}

// ---- TPreviewAction ----------------------------------------------------------------------

std::string TPreviewAction::StatusText(const rMessage& M) {
    // Each category letter has its own label except 'B' and 'b', which share one; any other letter
    // reads "Unknown". For example, a 'B' record with Reason "size" and a delete mark gives "Bad
    // Mail (no challenge, size)-DELETE".
    std::string T;
    switch (M.Category) {
    case 'A':
        T = "new Challenge";
        break;
    case 'B':
    case 'b':
        T = "Bad Mail";
        break;
    case 'C':
        T = "Commercial";
        break;
    case 'F':
        T = "Force Download";
        break;
    case 'G':
        T = "Good Mail";
        break;
    case 'I':
        T = "Information";
        break;
    case 'P':
        T = "Pending";
        break;
    case 'Q':
        T = "Questionable";
        break;
    case 'R':
        T = "Response";
        break;
    case 'S':
        T = "Self-Reference";
        break;
    case 'W':
        T = "Whitelist";
        break;
    case 'X':
        T = "Used";
        break;
    case 'a':
        T = "new Recruit";
        break;
    default:
        T = "Unknown";
    }
    // Held mail that got no challenge says why, as long as it is held as such.
    if (M.Category == 'B' && !M.Reason.empty()) T += " (no challenge, " + M.Reason + ")";
    if (M.DeleteMark) T += "-DELETE";
    return T;
}

// Edited and Unedited both start as copies of Records, and only Edited ever changes. Session is
// kept only as a weak_ptr, so the window does not keep the session alive.
TPreviewAction::TPreviewAction(const TDynamicMessageArray& Records, int ResponseChoice_,
                               TAccount* Account_, std::shared_ptr<TPopData> Session,
                               QWidget* Parent)
    : QWidget(Parent, Qt::Window | Qt::WindowStaysOnTopHint), ResponseChoice(ResponseChoice_),
      Edited(Records), Unedited(Records), Account(Account_), FSession(Session) {
    setObjectName("PreviewAction");
    // The window deletes itself once closed.
    setAttribute(Qt::WA_DeleteOnClose);
    setWindowTitle("Preview Actions");
    SetHelpContext(this, 80);
    resize(709, 572);
    auto* Layout = new QVBoxLayout(this);
    Layout->setContentsMargins(5, 5, 5, 5);

    lvMessageList = new QTableWidget(this);
    lvMessageList->setObjectName("lvMessageList");
    lvMessageList->setColumnCount(3);
    lvMessageList->setHorizontalHeaderLabels({"Sender", "Status", "Subject"});
    lvMessageList->setShowGrid(true);
    lvMessageList->setSelectionBehavior(QAbstractItemView::SelectRows);
    lvMessageList->setSelectionMode(QAbstractItemView::SingleSelection);
    lvMessageList->setEditTriggers(QAbstractItemView::NoEditTriggers);
    // Rows must stay in record order: a row number indexes Edited and StartCategories directly.
    lvMessageList->setSortingEnabled(false);
    lvMessageList->verticalHeader()->setVisible(false);
    lvMessageList->horizontalHeader()->setSectionsClickable(false);
    // Selection stays visible when the list loses focus.
    QPalette Pal = lvMessageList->palette();
    Pal.setColor(QPalette::Inactive, QPalette::Highlight,
                 Pal.color(QPalette::Active, QPalette::Highlight));
    Pal.setColor(QPalette::Inactive, QPalette::HighlightedText,
                 Pal.color(QPalette::Active, QPalette::HighlightedText));
    lvMessageList->setPalette(Pal);
    Layout->addWidget(lvMessageList, 1);

    Panel1 = new QWidget(this);
    Panel1->setObjectName("Panel1");
    Panel1->setFixedHeight(147);
    auto* PL = new QVBoxLayout(Panel1);
    PL->setContentsMargins(0, 0, 0, 0);
    Label2 = new QLabel("Yellow indicates messages not previously seen in preview", Panel1);
    Label2->setObjectName("Label2");
    PL->addWidget(Label2);
    auto* Row = new QHBoxLayout;
    GroupBox1 = new QGroupBox("Actions On Pending Mail", Panel1);
    GroupBox1->setObjectName("GroupBox1");
    QFont Bold = GroupBox1->font();
    Bold.setBold(true);
    GroupBox1->setFont(Bold);
    auto* GL = new QHBoxLayout(GroupBox1);
    rgDeleteItem = new TYesNoGroup("Delete From Server?", "rgDeleteItem", GroupBox1);
    rgChallengeSender = new TYesNoGroup("Challenge Sender?", "rgChallengeSender", GroupBox1);
    rgAddToWhitelist = new TYesNoGroup("Add To Whitelist?", "rgAddToWhitelist", GroupBox1);
    rgForceDownload = new TYesNoGroup("Force Download", "rgForceDownload", GroupBox1);
    // The groups stay disabled until RowSelected enables them for a selected row.
    for (TYesNoGroup* G : {rgDeleteItem, rgChallengeSender, rgAddToWhitelist, rgForceDownload}) {
        G->setEnabled(false);
        GL->addWidget(G);
    }
    rgDeleteItem->OnClick = [this](int I) { DeleteClicked(I); };
    rgChallengeSender->OnClick = [this](int I) { ChallengeClicked(I); };
    rgAddToWhitelist->OnClick = [this](int I) { WhitelistClicked(I); };
    rgForceDownload->OnClick = [this](int I) { ForceClicked(I); };
    Row->addWidget(GroupBox1, 1);
    auto* Buttons = new QVBoxLayout;
    Button1 = new QPushButton("OK", Panel1);
    Button1->setObjectName("Button1");
    bCancel = new QPushButton("CANCEL", Panel1);
    bCancel->setObjectName("bCancel");
    Buttons->addWidget(Button1);
    Buttons->addWidget(bCancel);
    Row->addLayout(Buttons);
    PL->addLayout(Row);
    Label1 = new QLabel(Panel1);
    Label1->setObjectName("Label1");
    PL->addWidget(Label1);
    Layout->addWidget(Panel1);

    connect(Button1, &QPushButton::clicked, this, [this] { close(); });
    connect(bCancel, &QPushButton::clicked, this, [this] {
        Cancelled = true;
        close();
    });
    // cellClicked also catches a click on the row that is already selected, which changes no
    // selection. itemSelectionChanged covers keyboard moves and is ignored while Ready is false.
    connect(lvMessageList, &QTableWidget::cellClicked, this, [this](int, int) { RowSelected(); });
    connect(lvMessageList, &QTableWidget::itemSelectionChanged, this, [this] {
        if (Ready) RowSelected();
    });

    Label1->setText(QString::number(Records.size()) + " Messages Held on Server");
    if (Account) setWindowTitle(QString::fromStdString("Preview Action: " + Account->Name));
    // A NO answer returns a record to this starting category, looked up by row.
    for (const rMessage& M : Records)
        StartCategories.push_back(M.Category);
    // Ready is still false here, so FillList takes its first-fill path and creates every cell.
    FillList();
    Ready = true;

    if (const QScreen* S = QGuiApplication::primaryScreen())
        move(S->availableGeometry().center() - rect().center());
    show();
    if (Dialogs::Headless()) {
        // Without a person the scripted answer for the caption is the button to press.
        QPointer<TPreviewAction> Self(this);
        const std::string Caption = windowTitle().toStdString();
        // A zero-delay timer runs only once the event loop turns, after the constructor has
        // returned.
        QTimer::singleShot(0, this, [Self, Caption] {
            if (!Self) return;
            const auto Answer = Dialogs::NextAnswer(Caption);
            if (!Answer) return;
            Dialogs::LogDialogLine(Caption, "", *Answer);
            // Any answer other than "CANCEL" presses OK.
            if (*Answer == "CANCEL")
                Self->bCancel->click();
            else
                Self->Button1->click();
        });
    }
}

TPreviewAction::~TPreviewAction() = default;

int TPreviewAction::SelectedRow() const {
    const auto Rows = lvMessageList->selectionModel()->selectedRows();
    return Rows.isEmpty() ? -1 : Rows.first().row();
}

void TPreviewAction::FillList() {
    // The first fill creates three cells per row and sizes the columns; later calls only rewrite
    // the status cells and colours. Ready is false meanwhile, so the selection signals raised here
    // are ignored.
    const int Selected = SelectedRow();
    const bool First = !Ready;
    const bool WasReady = Ready;
    Ready = false;
    if (First) lvMessageList->setRowCount(static_cast<int>(Edited.size()));
    size_t LongSender = 0, LongStatus = 0, LongSubject = 0;
    const TUTF8Decoder Decoder;
    for (size_t I = 0; I < Edited.size(); ++I) {
        const rMessage& M = Edited[I];
        const int R = static_cast<int>(I);
        const std::string Status = StatusText(M);
        if (First) {
            const std::string Sender = TrimText(M.Sender);
            std::string Subject = TrimText(M.Subject);
            try {
                // If the subject cannot be decoded, the trimmed raw text is kept and a beep is the
                // only sign.
                Subject = Decoder.DecodeSubject(Subject);
            } catch (const std::exception&) {
                QApplication::beep();
            }
            lvMessageList->setItem(R, 0, new QTableWidgetItem(QString::fromStdString(Sender)));
            lvMessageList->setItem(R, 1, new QTableWidgetItem(QString::fromStdString(Status)));
            lvMessageList->setItem(R, 2, new QTableWidgetItem(QString::fromStdString(Subject)));
            LongSender = std::max(LongSender, Sender.size());
            LongStatus = std::max(LongStatus, Status.size());
            LongSubject = std::max(LongSubject, Subject.size());
        } else {
            lvMessageList->item(R, 1)->setText(QString::fromStdString(Status));
        }
        for (int C = 0; C < 3; ++C)
            lvMessageList->item(R, C)->setBackground(C == 1 && !M.Seen ? Qt::yellow : Qt::white);
    }
    if (First) {
        // Each column gets two thirds of a line height per byte of its longest text. With a height
        // of 15 the unit is 10, so a 30-byte sender gets 300 pixels.
        const int Unit = std::abs(QFontMetrics(lvMessageList->font()).height()) * 2 / 3;
        lvMessageList->setColumnWidth(0, Unit * static_cast<int>(LongSender));
        lvMessageList->setColumnWidth(1, Unit * static_cast<int>(LongStatus));
        lvMessageList->setColumnWidth(2, Unit * static_cast<int>(LongSubject));
    }
    // The row that was selected before the refill is selected again.
    if (Selected >= 0) lvMessageList->selectRow(Selected);
    lvMessageList->viewport()->update();
    ProcessMessages();
    // After the first fill Ready becomes true; otherwise it returns to its value on entry.
    Ready = WasReady || First;
}

void TPreviewAction::RowSelected() {
    const int R = SelectedRow();
    // With no row selected the groups keep their state.
    if (R < 0 || R >= static_cast<int>(Edited.size())) return;
    const bool WasReady = Ready;
    Ready = false;
    const rMessage& M = Edited[R];
    // A record with a nonzero DisplayNo gets all four groups disabled and cleared. Set clears a
    // disabled group, and otherwise checks YES when Yes is true and NO when it is false.
    const bool Shown = M.DisplayNo != 0;
    auto Set = [](TYesNoGroup* G, bool Disabled, bool Yes) {
        G->setEnabled(!Disabled);
        G->SetItemIndex(Disabled ? -1 : Yes ? 0 : 1);
    };
    Set(rgDeleteItem, Shown, M.DeleteMark);
    // The challenge group is open only when ResponseChoice is nonzero, the record is neither 'P'
    // nor 'S' and it is not marked for deletion. It shows YES for 'A' and 'a'.
    Set(rgChallengeSender,
        Shown || ResponseChoice == 0 || M.Category == 'P' || M.Category == 'S' || M.DeleteMark,
        M.Category == 'A' || M.Category == 'a');
    Set(rgAddToWhitelist, Shown, M.Category == 'W');
    Set(rgForceDownload, Shown, M.Category == 'F');
    Ready = WasReady;
}

bool TPreviewAction::CanClick() const {
    return Ready && SelectedRow() >= 0;
}

void TPreviewAction::DeleteClicked(int Index) {
    if (!CanClick()) return;
    // The handlers refill and then reselect, so the status text and the enabled groups follow the
    // change; marking a record for deletion, for example, disables its challenge group.
    Edited[SelectedRow()].DeleteMark = Index == 0;
    FillList();
    RowSelected();
}

void TPreviewAction::ChallengeClicked(int Index) {
    if (!CanClick()) return;
    const int R = SelectedRow();
    rMessage& M = Edited[R];
    // NO sets 'B'. YES on a record that started as 'B' gives 'a' when ResponseChoice is 1 and 'A'
    // when it is 2. Otherwise YES restores the starting category, so a starting 'B' with
    // ResponseChoice 3 stays 'B'.
    if (Index == 1)
        M.Category = 'B';
    else if (StartCategories[R] == 'B' && ResponseChoice == 1)
        M.Category = 'a';
    else if (StartCategories[R] == 'B' && ResponseChoice == 2)
        M.Category = 'A';
    else
        M.Category = StartCategories[R];
    FillList();
    RowSelected();
}

void TPreviewAction::WhitelistClicked(int Index) {
    if (!CanClick()) return;
    const int R = SelectedRow();
    rMessage& M = Edited[R];
    // YES whitelists the record and clears any delete mark. NO restores the starting category,
    // which also undoes changes made through the other groups.
    if (Index == 0) {
        M.Category = 'W';
        M.DeleteMark = false;
    } else {
        M.Category = StartCategories[R];
    }
    FillList();
    RowSelected();
}

void TPreviewAction::ForceClicked(int Index) {
    if (!CanClick()) return;
    const int R = SelectedRow();
    rMessage& M = Edited[R];
    // This works like WhitelistClicked, with 'F' in place of 'W'.
    if (Index == 0) {
        M.Category = 'F';
        M.DeleteMark = false;
    } else {
        M.Category = StartCategories[R];
    }
    FillList();
    RowSelected();
}

void TPreviewAction::closeEvent(QCloseEvent* Event) {
    // FClosed makes the decisions apply only once, even if closeEvent runs again.
    if (!FClosed) {
        FClosed = true;
        // The account is checked before it is used, since the client may have dropped it while the
        // window was open.
        const bool Alive = Account && AccountAlive && AccountAlive(Account);
        if (Cancelled) {
            // Cancel restores the original records, including their Seen flags.
            if (Alive) PreviewListOf(*Account) = Unedited;
        } else {
            // On OK every record counts as seen, so FillList shows none of them yellow when this
            // list is shown again.
            for (rMessage& M : Edited)
                M.Seen = true;
            if (Alive) {
                PreviewListOf(*Account) = Edited;
                // Written now: the next check may come from a new session before this one
                // has ended, and it must find the decisions.
                WritePreviewFile(ProgramFolder(), Account->Name, PreviewListOf(*Account),
                                 [](const std::string& E) { WriteErrorLog(E); });
            }
            // Only the session that opened the window ends here; a newer session of the
            // account still serves its e-mail program.
            if (std::shared_ptr<TPopData> S = FSession.lock())
                if (Alive && S->Acc() == Account) S->PreviewClosed();
        }
    }
    QWidget::closeEvent(Event);
}

void TPreviewAction::resizeEvent(QResizeEvent* Event) {
    QWidget::resizeEvent(Event);
}

void OpenPreviewActionWindow(TPopData& Session) {
    // While a client exists it holds at most one preview window; a further request is dropped.
    if (Client && Client->PreviewWindow) return;
    TAccount* A = Session.Acc();
    if (!A) return;
    std::shared_ptr<TPopData> Self;
    // shared_from_this throws bad_weak_ptr when no shared_ptr owns the session. The window then
    // opens with no session to end.
    try {
        Self = Session.shared_from_this();
    } catch (const std::bad_weak_ptr&) {
    }
    auto* W =
        new TPreviewAction(Session.Messages.Records, Session.Host().ResponseChoice(), A, Self);
    if (Client) Client->PreviewWindow = W;
}

void InstallPreviewWindow() {
    OnOpenPreviewWindow = OpenPreviewActionWindow;
}
