/*
 * Implements the shared settings controls. TRadioGroup builds one radio button per item, named
 * Name_0, Name_1 and so on, and reports clicks by index through OnClick. TAccountCombo runs
 * OnDropDown before its list opens. It runs OnCloseUp after the list closes, and also when the
 * focus leaves for anything other than its own popup.
 */
#include "widgets/uControls.h"

#include <QFocusEvent>
#include <QPointer>
#include <QRadioButton>
#include <QTimer>
#include <QVBoxLayout>

// ---- TRadioGroup -----------------------------------------------------------------------

TRadioGroup::TRadioGroup(const QString& Caption, const std::vector<std::string>& Items,
                         const QString& Name, QWidget* Parent)
    : QGroupBox(Caption, Parent) {
    setObjectName(Name);
    auto* Layout = new QVBoxLayout(this);
    for (size_t I = 0; I < Items.size(); ++I) {
        auto* B = new QRadioButton(QString::fromStdString(Items[I]), this);
        B->setObjectName(Name + "_" + QString::number(I));
        Layout->addWidget(B);
        FButtons.push_back(B);
        connect(B, &QRadioButton::clicked, this, [this, I] {
            if (OnClick) OnClick(static_cast<int>(I));
        });
    }
}

int TRadioGroup::ItemIndex() const {
    for (size_t I = 0; I < FButtons.size(); ++I)
        if (FButtons[I]->isChecked()) return static_cast<int>(I);
    // -1 when no button is checked.
    return -1;
}

void TRadioGroup::SetItemIndex(int Index) {
    // An out-of-range index, including -1, is ignored without calling OnClick.
    if (Index < 0 || Index >= Count()) return;
    FButtons[Index]->setChecked(true);
    if (OnClick) OnClick(Index);
}

QRadioButton* TRadioGroup::Button(int Index) const {
    // at() throws std::out_of_range for a bad index.
    return FButtons.at(Index);
}

// ---- TAccountCombo ---------------------------------------------------------------------

void TAccountCombo::showPopup() {
    // Runs before the list opens, so the callback can refill the items it shows.
    if (OnDropDown) OnDropDown();
    QComboBox::showPopup();
}

void TAccountCombo::hidePopup() {
    QComboBox::hidePopup();
    // After the choice of this drop-down has been handled, like a close-up notification.
    QPointer<TAccountCombo> Self(this);
    // Deferred to the event loop so that the popup's selection is handled first; the QPointer
    // skips the call if the combo has been deleted meanwhile.
    QTimer::singleShot(0, this, [Self] {
        if (Self && Self->OnCloseUp) Self->OnCloseUp();
    });
}

void TAccountCombo::focusOutEvent(QFocusEvent* Event) {
    QComboBox::focusOutEvent(Event);
    // Its own drop-down taking the focus is not leaving the selector.
    if (Event->reason() != Qt::PopupFocusReason && OnCloseUp) OnCloseUp();
}
