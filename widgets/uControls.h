// Controls the settings windows share: a radio group read and set by index, and the account
// selector that reports its drop-down and close-up.
#pragma once

#include <QComboBox>
#include <QGroupBox>
#include <QString>
#include <functional>
#include <string>
#include <vector>

class QRadioButton;

// A group of radio buttons read and set by index, as the settings store them.
class TRadioGroup : public QGroupBox {
    Q_OBJECT
public:
    TRadioGroup(const QString& Caption, const std::vector<std::string>& Items, const QString& Name,
                QWidget* Parent = nullptr);
    int ItemIndex() const;
    // Selects Index and runs OnClick, as a person's click would.
    void SetItemIndex(int Index);
    QRadioButton* Button(int Index) const;
    int Count() const { return static_cast<int>(FButtons.size()); }
    std::function<void(int)> OnClick;

private:
    std::vector<QRadioButton*> FButtons;
};

// The account selector: filled when it drops down; closing up and leaving it save edits.
class TAccountCombo : public QComboBox {
    Q_OBJECT
public:
    using QComboBox::QComboBox;
    std::function<void()> OnDropDown;
    std::function<void()> OnCloseUp; // also when focus leaves
    void showPopup() override;
    void hidePopup() override;

protected:
    void focusOutEvent(QFocusEvent* Event) override;
};
