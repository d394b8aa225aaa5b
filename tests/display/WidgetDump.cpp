// A Qt generic plugin for the tests on a real display: loaded into the real programs through
// QT_QPA_GENERIC_PLUGINS, it writes, a few times a second, where each visible window, control
// and menu item of the program is on the screen, so the test can point xdotool at them. It
// changes nothing in the program; the clicks and keys are real X events.
#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QGenericPlugin>
#include <QGroupBox>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QSaveFile>
#include <QTabBar>
#include <QTableWidget>
#include <QTimer>
#include <QTreeWidget>
#include <QWidget>

namespace {

// Gives the rectangle as x, y, w, h in whatever coordinates R is in; callers pass global screen
// coordinates.
QJsonObject Rect(const QRect& R) {
    return {{"x", R.x()}, {"y", R.y()}, {"w", R.width()}, {"h", R.height()}};
}

// Returns the text a user would see for the common control classes; other widgets get an empty
// string. List and tree items are written separately by Dump.
QString TextOf(const QWidget* W) {
    if (auto* B = qobject_cast<const QAbstractButton*>(W)) return B->text();
    if (auto* L = qobject_cast<const QLabel*>(W)) return L->text();
    if (auto* E = qobject_cast<const QLineEdit*>(W)) return E->text();
    if (auto* C = qobject_cast<const QComboBox*>(W)) return C->currentText();
    if (auto* G = qobject_cast<const QGroupBox*>(W)) return G->title();
    return {};
}

// Each instance has its own 100 ms timer. It writes the whole visible widget tree as one JSON
// array to a file named after the process ID.
class TWidgetDump : public QObject {
public:
    TWidgetDump() {
        // Each process writes its own file, <pid>.json, in the folder named by
        // CORVESSA_WIDGET_DUMP_DIR, so several programs can run at once.
        FPath = qEnvironmentVariable("CORVESSA_WIDGET_DUMP_DIR") + "/" +
                QString::number(QCoreApplication::applicationPid()) + ".json";
        // The timer is a child of this object, so it is deleted with it. Its 100 ms period gives
        // up to ten dumps a second.
        auto* T = new QTimer(this);
        connect(T, &QTimer::timeout, this, [this] { Dump(); });
        T->start(100);
    }

private:
    void Dump() {
        // The cast yields null when the application is not a QApplication, and nothing is written
        // then.
        auto* App = qobject_cast<QApplication*>(QCoreApplication::instance());
        if (!App) return;
        QJsonArray Items;
        // Hidden top-level windows and hidden children are both skipped, so the file lists only
        // what can be clicked.
        for (QWidget* Top : QApplication::topLevelWidgets()) {
            if (!Top->isVisible()) continue;
            const QString Window = Top->windowTitle();
            // Add appends one entry that holds the rectangle, the owning window's title and
            // whether that window is active.
            auto Add = [&](const QString& Name, const QString& Class, const QString& Text,
                           const QRect& Global, bool Enabled, bool Checked) {
                QJsonObject O = Rect(Global);
                O["window"] = Window;
                O["name"] = Name;
                O["class"] = Class;
                O["text"] = Text;
                O["enabled"] = Enabled;
                O["checked"] = Checked;
                O["active"] = Top->isActiveWindow();
                Items.append(O);
            };
            // The top-level window itself comes first, so its own frame is listed alongside its
            // children.
            QList<QWidget*> All{Top};
            All += Top->findChildren<QWidget*>();
            for (QWidget* W : All) {
                if (!W->isVisible()) continue;
                // The widget's origin is mapped to screen coordinates, which xdotool can use
                // directly.
                const QRect G(W->mapToGlobal(QPoint(0, 0)), W->size());
                auto* B = qobject_cast<QAbstractButton*>(W);
                Add(W->objectName(), W->metaObject()->className(), TextOf(W), G, W->isEnabled(),
                    B && B->isChecked());
                // Menu actions have no widget of their own. Their rectangles come from
                // actionGeometry, relative to the menu, and are mapped through it.
                if (auto* M = qobject_cast<QMenu*>(W))
                    for (QAction* A : M->actions()) {
                        const QRect R = M->actionGeometry(A);
                        Add(A->objectName(), "QAction", A->text(),
                            QRect(M->mapToGlobal(R.topLeft()), R.size()), A->isEnabled(), false);
                    }
                // For each tab, checked means it is the current tab; tabs are also written as
                // entries of their own.
                if (auto* T = qobject_cast<QTabBar*>(W))
                    for (int I = 0; I < T->count(); ++I) {
                        const QRect R = T->tabRect(I);
                        Add("tab", "QTab", T->tabText(I),
                            QRect(T->mapToGlobal(R.topLeft()), R.size()), T->isTabEnabled(I),
                            T->currentIndex() == I);
                    }
                if (auto* L = qobject_cast<QListWidget*>(W))
                    for (int I = 0; I < L->count(); ++I) {
                        // Item rectangles are in viewport coordinates, so they are mapped through
                        // the viewport and not the widget, whose frame or header would shift them.
                        const QRect R = L->visualItemRect(L->item(I));
                        Add(W->objectName() + "/item", "QListWidgetItem", L->item(I)->text(),
                            QRect(L->viewport()->mapToGlobal(R.topLeft()), R.size()), true,
                            L->item(I)->isSelected());
                    }
                // Only top-level tree items are written, with their column texts joined by "|".
                if (auto* T = qobject_cast<QTreeWidget*>(W))
                    for (int I = 0; I < T->topLevelItemCount(); ++I) {
                        QTreeWidgetItem* Item = T->topLevelItem(I);
                        const QRect R = T->visualItemRect(Item);
                        QStringList Cells;
                        for (int C = 0; C < T->columnCount(); ++C)
                            Cells << Item->text(C);
                        Add(W->objectName() + "/item", "QTreeWidgetItem", Cells.join("|"),
                            QRect(T->viewport()->mapToGlobal(R.topLeft()), R.size()), true,
                            Item->isSelected());
                    }
            }
        }
        const QByteArray Data = QJsonDocument(Items).toJson(QJsonDocument::Compact);
        // If the dump is identical to the last one, nothing is written, so the file changes only
        // when the screen does.
        if (Data == FLast) return;
        FLast = Data;
        // QSaveFile writes to a temporary file and replaces the target on commit, so a reader
        // never sees half a dump.
        QSaveFile F(FPath);
        if (F.open(QIODevice::WriteOnly)) {
            F.write(Data);
            F.commit();
        }
    }
    QString FPath;
    QByteArray FLast;
};

} // namespace

class TWidgetDumpPlugin : public QGenericPlugin {
    Q_OBJECT
    Q_PLUGIN_METADATA(IID QGenericPluginFactoryInterface_iid FILE "WidgetDump.json")
public:
    // Every call makes a new dumper, which starts its own timer at once.
    QObject* create(const QString&, const QString&) override { return new TWidgetDump(); }
};

#include "WidgetDump.moc"
