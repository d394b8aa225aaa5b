#include "pendview/fResponseMgr.h"

#include <QApplication>
#include <QCloseEvent>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPointer>
#include <QPushButton>
#include <QScrollBar>
#include <QShortcut>
#include <QTimer>
#include <QTreeWidget>
#include <QVBoxLayout>
#include <algorithm>
#include <limits>
#include <map>
#include <optional>
#include <unistd.h>
#include <utility>

#include "common/uUTF8Decoder.h"
#include "platform/uDialogs.h"
#include "platform/uIniFile.h"
#include "platform/uLaunch.h"
#include "platform/uPlatform.h"
#include "platform/uProgramFolder.h"
#include "platform/uWindowClass.h"
#include "stores/uMessageList.h"
#include "stores/uWhitelist.h"
#include "widgets/uScriptedWindow.h"
#include "widgets/uSkin.h"
#include "widgets/uWindowProgram.h"

namespace {

constexpr int HelpContext = 100;

QString ForDisplay(const std::string& S) {
    return QString::fromStdString(TUTF8Decoder::ValidUTF8(S));
}

std::string Bytes(const QVariant& V) {
    return V.toByteArray().toStdString();
}

std::map<std::string, int> CountKeys(const std::vector<std::string>& Lines) {
    std::map<std::string, int> Counts;
    for (const std::string& S : Lines)
        ++Counts[LowerAZ(S)];
    return Counts;
}

} // namespace

TResponseMgr::TResponseMgr(QWidget* Parent) : QWidget(Parent) {
    setObjectName("TResponseMgr");
    setWindowTitle(Caption);

    auto* Pending = new QGroupBox("Messages Pending Validation", this);
    Pending->setObjectName("gbPending");
    lvSent = new QTreeWidget(Pending);
    lvSent->setObjectName("lvSent");
    lvSent->setHeaderLabels({"Item", "Age", "Sender", "Subject"});
    lvSent->setRootIsDecorated(false);
    lvSent->setSelectionMode(QAbstractItemView::ExtendedSelection);
    lvSent->setSelectionBehavior(QAbstractItemView::SelectRows);
    lvSent->setAllColumnsShowFocus(true);
    lvSent->header()->setStretchLastSection(true);
    Label1 = new QLabel(Pending);
    Label1->setObjectName("Label1");
    Label1->setWordWrap(true);
    sbMoveToWL = new QPushButton("MOVE", Pending);
    sbMoveToWL->setObjectName("sbMoveToWL");
    Label2 = new QLabel(Pending);
    Label2->setObjectName("Label2");
    Label2->setWordWrap(true);
    bDeleteMarked = new QPushButton("Delete Marked Items from List and Server", Pending);
    bDeleteMarked->setObjectName("bDeleteMarked");
    auto* PendingLayout = new QVBoxLayout(Pending);
    PendingLayout->addWidget(lvSent, 1);
    PendingLayout->addWidget(Label1);
    PendingLayout->addWidget(sbMoveToWL);
    PendingLayout->addWidget(Label2);
    PendingLayout->addWidget(bDeleteMarked);

    auto* Unchallenged = new QGroupBox("Held Without a Challenge", this);
    Unchallenged->setObjectName("gbUnchallenged");
    lvUnchallenged = new QTreeWidget(Unchallenged);
    lvUnchallenged->setObjectName("lvUnchallenged");
    lvUnchallenged->setHeaderLabels({"Sender", "Subject", "Reason"});
    lvUnchallenged->setRootIsDecorated(false);
    lvUnchallenged->setToolTip("Mail from lists, automatic senders and forged senders is held "
                               "without a challenge. Double-click a sender to put it in the "
                               "whitelist's New Entry field.");
    auto* UnchallengedLayout = new QVBoxLayout(Unchallenged);
    UnchallengedLayout->addWidget(lvUnchallenged, 1);

    auto* White = new QGroupBox("Whitelist Content", this);
    White->setObjectName("gbWhitelist");
    lbWhitelist = new QListWidget(White);
    lbWhitelist->setObjectName("lbWhitelist");
    lbWhitelist->setSelectionMode(QAbstractItemView::ExtendedSelection);
    auto* NewEntry = new QLabel("New Entry", White);
    NewEntry->setObjectName("lNewEntry");
    ebToWhitelist = new QLineEdit(White);
    ebToWhitelist->setObjectName("ebToWhitelist");
    NewEntry->setBuddy(ebToWhitelist);
    bAddToWhitelist = new QPushButton("Add Name above to whitelist", White);
    bAddToWhitelist->setObjectName("bAddToWhitelist");
    bDeleteWhitelist = new QPushButton("Delete Marked from Whitelist", White);
    bDeleteWhitelist->setObjectName("bDeleteWhitelist");
    auto* WhiteLayout = new QVBoxLayout(White);
    WhiteLayout->addWidget(lbWhitelist, 1);
    WhiteLayout->addWidget(bDeleteWhitelist);
    WhiteLayout->addWidget(NewEntry);
    WhiteLayout->addWidget(ebToWhitelist);
    WhiteLayout->addWidget(bAddToWhitelist);

    bExit = new QPushButton("EXIT", this);
    bExit->setObjectName("bExit");

    auto* Left = new QVBoxLayout;
    Left->addWidget(Pending, 3);
    Left->addWidget(Unchallenged, 2);
    auto* Columns = new QHBoxLayout;
    Columns->addLayout(Left, 3);
    Columns->addWidget(White, 2);
    auto* Layout = new QVBoxLayout(this);
    Layout->addLayout(Columns, 1);
    Layout->addWidget(bExit, 0, Qt::AlignRight);
    resize(860, 520);

    connect(sbMoveToWL, &QPushButton::clicked, this, [this] { sbMoveToWLClick(); });
    connect(bDeleteMarked, &QPushButton::clicked, this, [this] { bDeleteMarkedClick(); });
    connect(bAddToWhitelist, &QPushButton::clicked, this, [this] { bAddToWhitelistClick(); });
    connect(ebToWhitelist, &QLineEdit::returnPressed, this, [this] { bAddToWhitelistClick(); });
    connect(bDeleteWhitelist, &QPushButton::clicked, this, [this] { bDeleteWhitelistClick(); });
    connect(bExit, &QPushButton::clicked, this, [this] { close(); });
    connect(lvUnchallenged, &QTreeWidget::itemDoubleClicked, this,
            [this](QTreeWidgetItem* Item, int) { ebToWhitelist->setText(Item->text(0)); });
    auto* F5 = new QShortcut(QKeySequence(Qt::Key_F5), this);
    connect(F5, &QShortcut::activated, this, [this] { RefreshAll(); });
    auto* F1 = new QShortcut(QKeySequence(Qt::Key_F1), this);
    connect(F1, &QShortcut::activated, this, [] { OpenHelp(HelpContext); });
}

TResponseMgr::~TResponseMgr() {
    if (QCoreApplication::instance()) QCoreApplication::instance()->removeEventFilter(this);
}

void TResponseMgr::Startup() {
    Label1->setText("Button below moves marked pending email(s) to whitelist for immediate "
                    "retrieval.");
    Label2->setText("Messages deleted from this list will also be deleted from the server the "
                    "next time you check mail. If not deleted here, they will remain on the "
                    "server for the number of days specified in the Configure tab.");
    ProgramFolder = ::ProgramFolder();
    if (::chdir(ProgramFolder.c_str()) != 0) {
        // every path below is absolute; a missing folder shows as empty lists
    }
    WhitelistPath = ProgramFolder + "/Whitelist.lst";

    TIniFile Ini(ProgramFolder + "/CorvessaClient.Ini");
    ApplySkin(Ini.ReadString("LOCAL", "Current Skin", "Desert"));
    LoadWhitelistBox();
    Sentlist =
        std::make_unique<TPendSentlist>(ProgramFolder, Ini.ReadInteger("LOCAL", "HoldTime", 10));
    try {
        FillPendingList();
    } catch (const std::exception& E) {
        Dialogs::ShowMessage(E.what());
    }
    FillUnchallengedList();
    // Application-wide: the program losing the focus to another program is an event of
    // the application object.
    QCoreApplication::instance()->installEventFilter(this);
    FStarted = true;
}

void TResponseMgr::ApplySkin(const std::string& Name) {
    setStyleSheet(SkinStyleSheet(
        Name, "QWidget#TResponseMgr { background: #efe3c8; }"
              "QGroupBox { border: 1px solid #b89b6a; border-radius: 4px; margin-top: 1.2em; }"
              "QGroupBox::title { subcontrol-origin: margin; left: 8px; color: #6b4a1d; }"
              "QTreeWidget, QListWidget, QLineEdit { background: #fffaf0; }"
              "QPushButton { background: #d9c195; border: 1px solid #a88654; "
              "border-radius: 3px; padding: 3px 10px; }"
              "QPushButton:hover { background: #e6d2aa; }"));
}

void TResponseMgr::RunScript() {
    RunScriptedWindow(*this, Caption);
}

// ---- the pending list ------------------------------------------------------------------

void TResponseMgr::FillUnchallengedList() {
    lvUnchallenged->clear();
    const TUTF8Decoder Decoder;
    for (const rMessage& M : HeldWithoutChallenge(ProgramFolder)) {
        std::string Subject;
        try {
            Subject = Decoder.DecodeSubject(M.Subject);
        } catch (const EConvertError&) {
            Subject = M.Subject;
        }
        auto* Item = new QTreeWidgetItem(lvUnchallenged);
        Item->setText(0, ForDisplay(M.Sender));
        Item->setText(1, ForDisplay(Subject));
        Item->setText(2, ForDisplay(M.Reason));
    }
}

void TResponseMgr::FillPendingList() {
    // The rows are rebuilt from the file whenever the window comes back; the click that
    // brought it back has already chosen rows, so the choice is kept by sender and account,
    // not by row number (another program may have added senders meanwhile).
    using TKey = std::pair<QByteArray, QByteArray>;
    auto KeyOf = [](const QTreeWidgetItem* Item) {
        return TKey(Item->data(0, SenderRole).toByteArray(),
                    Item->data(0, AccountRole).toByteArray());
    };
    std::vector<TKey> Selected;
    std::optional<TKey> Current;
    for (int I = 0; I < lvSent->topLevelItemCount(); ++I)
        if (lvSent->topLevelItem(I)->isSelected())
            Selected.push_back(KeyOf(lvSent->topLevelItem(I)));
    if (lvSent->currentItem()) Current = KeyOf(lvSent->currentItem());
    const int Scroll = lvSent->verticalScrollBar()->value();
    lvSent->clear();
    // A failed write of the expiry pass still leaves the lists read; they are shown, and
    // the error is reported afterwards.
    std::exception_ptr Failure;
    try {
        Sentlist->Load(0);
    } catch (...) {
        Failure = std::current_exception();
    }

    struct TRow {
        int Age;
        std::string Address, Note, Account;
    };
    std::vector<TRow> Rows;
    const int Now = Today();
    const TUTF8Decoder Decoder;
    for (const std::string& Line : Sentlist->Items()) {
        std::string Name, DayText, Note;
        int Day = 0;
        // the lists are read normalized: a record that still has no readable day is not one
        if (!TSentlist::SplitRecord(Line, Name, DayText, Note) || !TryStrToInt(DayText, Day))
            continue;
        std::string Decoded;
        try {
            Decoded = Decoder.DecodeSubject(Note);
        } catch (const EConvertError&) {
            Decoded = Note;
        }
        // a marked record's held mail is already gone or queued: nothing left to decide
        if ((!Note.empty() && Note[0] == SentlistUS) ||
            (!Decoded.empty() && Decoded[0] == SentlistUS))
            continue;
        const auto Us = Name.find(SentlistUS);
        Rows.push_back({Now - Day, TSentlist::AddressOfKey(Name), Decoded,
                        Us == std::string::npos ? std::string() : Name.substr(Us + 1)});
    }
    std::stable_sort(Rows.begin(), Rows.end(),
                     [](const TRow& A, const TRow& B) { return A.Age < B.Age; });
    QList<QTreeWidgetItem*> Items;
    for (size_t I = 0; I < Rows.size(); ++I) {
        auto* Item =
            new QTreeWidgetItem(QStringList{QString::number(I + 1), QString::number(Rows[I].Age),
                                            ForDisplay(Rows[I].Address), ForDisplay(Rows[I].Note)});
        Item->setData(0, AccountRole, QByteArray::fromStdString(Rows[I].Account));
        Item->setData(0, SenderRole, QByteArray::fromStdString(Rows[I].Address));
        Items.append(Item);
    }
    lvSent->addTopLevelItems(Items);
    for (QTreeWidgetItem* Item : Items) {
        const TKey Key = KeyOf(Item);
        if (Current && Key == *Current)
            lvSent->setCurrentItem(Item, 0, QItemSelectionModel::NoUpdate);
        if (std::find(Selected.begin(), Selected.end(), Key) != Selected.end())
            Item->setSelected(true);
    }
    lvSent->verticalScrollBar()->setValue(Scroll);
    // Item, age and sender are shown whole; the subject takes the rest of the width.
    for (int C = 0; C < 3; ++C)
        lvSent->resizeColumnToContents(C);
    if (Failure) std::rethrow_exception(Failure);
}

std::vector<int> TResponseMgr::SelectedRowsDescending() const {
    std::vector<int> Rows;
    for (int I = lvSent->topLevelItemCount() - 1; I >= 0; --I)
        if (lvSent->topLevelItem(I)->isSelected()) Rows.push_back(I);
    return Rows;
}

void TResponseMgr::ApplySentChange(TSentChange& Change, bool Replay) {
    int AccountNo = 0;
    if (!TryStrToInt(Change.AccountText, AccountNo)) AccountNo = 0;
    if (Change.Queue && !Replay) {
        // the record goes; its key goes to the delete queue unless it was marked
        Sentlist->DeleteEntry(Change.Address, AccountNo);
        Change.QueueKey = LowerAZ(TSentlist::MakeKey(Change.Address, AccountNo));
        Change.Queued = Sentlist->DeleteList.IndexOf(Change.QueueKey) >= 0;
        return;
    }
    // Every record of the sender goes, so that no duplicate could expire later and
    // delete the held mail of a sender who is now whitelisted.
    const std::string Key = Change.Queue ? TSentlist::MakeKey(Change.Address, AccountNo)
                                         : Change.Address + (Change.AccountText.empty()
                                                                 ? std::string()
                                                                 : SentlistUS + Change.AccountText);
    for (int I = Sentlist->IndexOfKey(Key); I >= 0; I = Sentlist->IndexOfKey(Key))
        Sentlist->DeleteAt(I);
    // The queue line decided at the time is what counts, whatever the lists now hold.
    if (Change.Queue && Change.Queued) Sentlist->AddToDeleteList(Change.QueueKey);
}

void TResponseMgr::sbMoveToWLClick() {
    const std::vector<int> Rows = SelectedRowsDescending();
    if (Rows.empty()) return;
    for (int Row : Rows) {
        QTreeWidgetItem* Item = lvSent->topLevelItem(Row);
        TSentChange Change;
        Change.Queue = false;
        Change.Address = LowerAZ(TrimText(Bytes(Item->data(0, SenderRole))));
        Change.AccountText = Bytes(Item->data(0, AccountRole));
        AddToWhitelistBox(Change.Address);
        ApplySentChange(Change, false);
        FSentChanges.push_back(Change);
        delete lvSent->takeTopLevelItem(Row);
    }
    WhitelistChanged = true;
    FLastAutoError.clear();
}

void TResponseMgr::bDeleteMarkedClick() {
    const std::vector<int> Rows = SelectedRowsDescending();
    if (Rows.empty()) return;
    for (int Row : Rows) {
        QTreeWidgetItem* Item = lvSent->topLevelItem(Row);
        TSentChange Change;
        Change.Queue = true;
        Change.Address = LowerAZ(TrimText(Bytes(Item->data(0, SenderRole))));
        Change.AccountText = Bytes(Item->data(0, AccountRole));
        ApplySentChange(Change, false);
        FSentChanges.push_back(Change);
        delete lvSent->takeTopLevelItem(Row);
    }
    WhitelistChanged = true;
    FLastAutoError.clear();
}

// ---- the whitelist box -----------------------------------------------------------------

std::vector<std::string> TResponseMgr::WhitelistBoxLines() const {
    std::vector<std::string> Lines;
    Lines.reserve(lbWhitelist->count());
    for (int I = 0; I < lbWhitelist->count(); ++I)
        Lines.push_back(Bytes(lbWhitelist->item(I)->data(Qt::UserRole)));
    return Lines;
}

void TResponseMgr::SetWhitelistBox(const std::vector<std::string>& Lines) {
    std::vector<std::string> Sorted;
    for (const std::string& S : Lines)
        if (!S.empty()) Sorted.push_back(S);
    // the same order as the whitelist file of every other program
    std::stable_sort(Sorted.begin(), Sorted.end(), LessAZ);
    lbWhitelist->clear();
    for (const std::string& S : Sorted) {
        auto* Item = new QListWidgetItem(ForDisplay(S));
        Item->setData(Qt::UserRole, QByteArray::fromStdString(S));
        lbWhitelist->addItem(Item);
    }
}

void TResponseMgr::AddToWhitelistBox(const std::string& Line) {
    const std::vector<std::string> Lines = WhitelistBoxLines();
    const int At = static_cast<int>(std::upper_bound(Lines.begin(), Lines.end(), Line, LessAZ) -
                                    Lines.begin());
    auto* Item = new QListWidgetItem(ForDisplay(Line));
    Item->setData(Qt::UserRole, QByteArray::fromStdString(Line));
    lbWhitelist->insertItem(At, Item);
}

void TResponseMgr::LoadWhitelistBox() {
    TSaveStringList Raw;
    try {
        Raw.LoadFromFile(WhitelistPath);
    } catch (const std::exception&) {
        Raw.Clear(); // shown empty; the next save merges with the file rather than replace it
    }
    FWhitelistBase = Raw.Items();
    SetWhitelistBox(FWhitelistBase);
}

void TResponseMgr::bAddToWhitelistClick() {
    const std::string Entry = LowerAZ(TrimText(ebToWhitelist->text().toStdString()));
    if (Entry.empty()) return;
    AddToWhitelistBox(Entry);
    ebToWhitelist->clear();
    WhitelistChanged = true;
    FLastAutoError.clear();
}

void TResponseMgr::bDeleteWhitelistClick() {
    bool Any = false;
    for (int I = lbWhitelist->count() - 1; I >= 0; --I)
        if (lbWhitelist->item(I)->isSelected()) {
            delete lbWhitelist->takeItem(I);
            Any = true;
        }
    if (!Any) return;
    WhitelistChanged = true;
    FLastAutoError.clear();
}

// ---- saving ----------------------------------------------------------------------------

void TResponseMgr::SaveSentlist() {
    if (!FSentChanges.empty()) {
        // The client may have rewritten the lists since they were read (a mail check adds
        // and removes records): the decisions taken here are applied to the lists as they
        // are on disk now, so nothing the client wrote meanwhile is lost.
        // Expiry waits for the next refresh: a sender moved to the whitelist here must not
        // expire and be queued for deletion on the way.
        Sentlist->Dirty = false; // what is in memory is replaced by the files
        const int HoldDays = Sentlist->HoldDays;
        Sentlist->HoldDays = std::numeric_limits<int>::max();
        try {
            Sentlist->Load(0);
        } catch (...) {
            Sentlist->HoldDays = HoldDays;
            throw;
        }
        Sentlist->HoldDays = HoldDays;
        for (TSentChange& Change : FSentChanges)
            ApplySentChange(Change, true);
    }
    Sentlist->Flush();
    FSentChanges.clear();
}

void TResponseMgr::SaveWhitelist() {
    // The file as it is now: the client adds every recipient of outgoing mail to it, and
    // those additions must survive our write. What changed here since the box was loaded
    // (lines added, lines deleted) is applied to it.
    TSaveStringList Disk;
    Disk.LoadFromFile(WhitelistPath); // a file that exists but cannot be read is not replaced
    const std::vector<std::string> DiskLines = Disk.Items();

    const std::vector<std::string> Box = WhitelistBoxLines();
    const auto BaseCounts = CountKeys(FWhitelistBase);
    const auto BoxCounts = CountKeys(Box);
    std::vector<std::string> Result;
    for (const std::string& S : DiskLines) {
        const std::string Key = LowerAZ(S);
        const bool Deleted = BaseCounts.count(Key) && !BoxCounts.count(Key);
        if (!Deleted && !S.empty()) Result.push_back(S);
    }
    for (const std::string& S : Box) {
        const auto B = BaseCounts.find(LowerAZ(S));
        if (B == BaseCounts.end() || BoxCounts.at(LowerAZ(S)) > B->second) Result.push_back(S);
    }
    TSaveStringList Merged;
    SetWhitelistOptions(Merged);
    FillSorted(Merged, Result);
    if (Merged.Items() != DiskLines) Merged.SaveToFile(WhitelistPath);
    FWhitelistBase = Merged.Items();
    SetWhitelistBox(FWhitelistBase);
}

void TResponseMgr::SaveChanges() {
    // Both lists get their chance to be written; the first failure is reported.
    std::exception_ptr Failure;
    try {
        SaveSentlist();
    } catch (...) {
        Failure = std::current_exception();
    }
    if (WhitelistChanged) {
        try {
            SaveWhitelist();
            WhitelistChanged = false;
        } catch (...) {
            if (!Failure) Failure = std::current_exception();
        }
    }
    if (Failure) std::rethrow_exception(Failure);
}

bool TResponseMgr::TrySave(bool Automatic) {
    try {
        SaveChanges();
        FLastAutoError.clear();
        return true;
    } catch (const std::exception& E) {
        const std::string Message = E.what();
        // An error box takes the focus and gives it back, which saves again: the same
        // error is not shown over and over until something changes.
        if (!Automatic || Message != FLastAutoError) Dialogs::ShowMessage(Message);
        if (Automatic) FLastAutoError = Message;
        return false;
    }
}

void TResponseMgr::RefreshAll() {
    if (!FStarted || FClosed || FBusy) return;
    FBusy = true;
    // Unsaved changes are never thrown away by rebuilding the view over them.
    if (TrySave(true)) {
        try {
            FillPendingList();
        } catch (const std::exception& E) {
            if (E.what() != FLastAutoError) Dialogs::ShowMessage(E.what());
            FLastAutoError = E.what();
        }
        FillUnchallengedList();
        LoadWhitelistBox();
    }
    FBusy = false;
    update();
}

bool TResponseMgr::Closing(bool Force) {
    if (FClosed) return true;
    if (FStarted) {
        FBusy = true;
        const bool Saved = TrySave(false);
        FBusy = false;
        if (!Saved && !Force) return false;
    }
    FClosed = true;
    QCoreApplication::instance()->removeEventFilter(this);
    Sentlist.reset();
    return true;
}

// ---- events ----------------------------------------------------------------------------

bool TResponseMgr::event(QEvent* Event) {
    if (Event->type() == QEvent::WindowActivate) {
        QPointer<TResponseMgr> Self(this);
        QTimer::singleShot(0, this, [Self] {
            if (Self) Self->RefreshAll();
        });
    }
    return QWidget::event(Event);
}

bool TResponseMgr::eventFilter(QObject* Watched, QEvent* Event) {
    if (Watched == QCoreApplication::instance() && Event->type() == QEvent::ApplicationDeactivate &&
        FStarted && !FClosed && !FBusy) {
        FBusy = true;
        TrySave(true);
        FBusy = false;
    }
    return QWidget::eventFilter(Watched, Event);
}

void TResponseMgr::closeEvent(QCloseEvent* Event) {
    if (!Closing(false)) {
        Event->ignore(); // the error was shown; the changes stay here to be saved again
        return;
    }
    Event->accept();
    if (OnClosed) OnClosed();
}

int PendviewMain(int argc, char* argv[]) {
    return RunWindowProgram(argc, argv, "Pendview", [] {
        // One Response Manager per program folder: it is the one Listforge closes.
        TWindowClassServer Server("TResponseMgr");
        if (!Server.Listen()) return 0;
        TResponseMgr Window;
        Window.OnClosed = [] { QCoreApplication::quit(); };
        Server.OnClose = [&Window] { Window.close(); };
        Server.OnQuit = [&Window] {
            Window.Closing(true);
            QCoreApplication::quit();
        };
        Window.Startup();
        Window.show();
        Window.RunScript();
        QApplication::exec();
        Window.Closing(true); // the end of the session: what is left is written
        return 0;
    });
}
