/*
 * Keeps help contexts as widget properties, found by walking parents up to the enclosing window; a
 * window's first context also gives it one F1 shortcut, which opens the focused control's context,
 * else the window's.
 */
#include "widgets/uHelpContext.h"

#include <QApplication>
#include <QKeySequence>
#include <QShortcut>
#include <QVariant>
#include <QWidget>

#include "platform/uLaunch.h"

namespace {
constexpr const char* HelpProperty = "corvessaHelpContext";
constexpr const char* HelpKeyProperty = "corvessaHelpKey";
} // namespace

int HelpContextOf(const QWidget* Widget) {
    for (const QWidget* W = Widget; W; W = W->parentWidget()) {
        const QVariant V = W->property(HelpProperty);
        // Zero or a negative value counts as unset, so the walk climbs on.
        if (V.isValid() && V.toInt() > 0) return V.toInt();
        if (W->isWindow()) break;
    }
    return 0;
}

void SetHelpContext(QWidget* Widget, int Context) {
    if (!Widget) return;
    Widget->setProperty(HelpProperty, Context);
    // Only windows get F1, and only once each.
    if (!Widget->isWindow() || Widget->property(HelpKeyProperty).toBool()) return;
    Widget->setProperty(HelpKeyProperty, true);
    auto* Key = new QShortcut(QKeySequence(Qt::Key_F1), Widget);
    QObject::connect(Key, &QShortcut::activated, Widget, [Widget] {
        const QWidget* Focus = QApplication::focusWidget();
        if (!Focus || Focus->window() != Widget) Focus = Widget;
        const int C = HelpContextOf(Focus);
        OpenHelp(C > 0 ? C : HelpContextOf(Widget));
    });
}
