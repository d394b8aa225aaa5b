// TPreviewAction: the preview window of held mail. It lists every message on the provider's
// server with its status; for a held message the user decides to delete it, challenge its
// sender, whitelist the sender or download it anyway. The decisions go to the account's
// preview list (and its preview file) and take effect at the next mail check.
//
// The window edits its own copy of the records: the session that opened it may be gone
// before the user decides. On OK it writes the preview file at once and ends only the
// session that opened it (when that one still lives), never a newer session of the account.
#pragma once

#include <QGroupBox>
#include <QWidget>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "stores/uMessageList.h"

class QLabel;
class QPanel;
class QPushButton;
class QRadioButton;
class QTableWidget;
class TAccount;
class TPopData;

// A radio group of the two items "YES" and "NO" in two columns, which may have no choice.
class TYesNoGroup : public QGroupBox {
    Q_OBJECT
public:
    TYesNoGroup(const QString& Caption, const QString& Name, QWidget* Parent);
    int ItemIndex() const;        // 0 YES, 1 NO, -1 no choice
    void SetItemIndex(int Index); // -1 clears; does not count as a click
    QRadioButton* Button(int Index) const { return Index == 0 ? FYes : FNo; }
    std::function<void(int)> OnClick;

private:
    QRadioButton* FYes;
    QRadioButton* FNo;
};

class TPreviewAction : public QWidget {
    Q_OBJECT
public:
    // Session: the session that opens the window (may be null, e.g. in tests).
    TPreviewAction(const TDynamicMessageArray& Records, int ResponseChoice, TAccount* Account,
                   std::shared_ptr<TPopData> Session = nullptr, QWidget* Parent = nullptr);
    ~TPreviewAction() override;

    static std::string StatusText(const rMessage& M);

    bool Ready = false;
    int ResponseChoice = 0;
    bool Cancelled = false;
    TDynamicMessageArray Edited;
    TDynamicMessageArray Unedited;
    TAccount* Account = nullptr;
    std::vector<char> StartCategories;

    QTableWidget* lvMessageList = nullptr;
    QWidget* Panel1 = nullptr;
    QLabel* Label1 = nullptr;
    QLabel* Label2 = nullptr;
    QGroupBox* GroupBox1 = nullptr;
    TYesNoGroup* rgDeleteItem = nullptr;
    TYesNoGroup* rgChallengeSender = nullptr;
    TYesNoGroup* rgAddToWhitelist = nullptr;
    TYesNoGroup* rgForceDownload = nullptr;
    QPushButton* Button1 = nullptr; // OK
    QPushButton* bCancel = nullptr;

    void FillList();
    // Sets the four groups for the selected row.
    void RowSelected();
    int SelectedRow() const;

    // Whether an account pointer is still one of the client's (the window may outlive an
    // unloading of the accounts). The default asks the client; tests may replace it.
    static std::function<bool(TAccount*)> AccountAlive;

protected:
    void closeEvent(QCloseEvent* Event) override;
    void resizeEvent(QResizeEvent* Event) override;

private:
    void DeleteClicked(int Index);
    void ChallengeClicked(int Index);
    void WhitelistClicked(int Index);
    void ForceClicked(int Index);
    bool CanClick() const;

    std::weak_ptr<TPopData> FSession;
    bool FClosed = false;
};

// Creates and shows the preview window for a session (the session's OpenPreview seam).
void OpenPreviewActionWindow(TPopData& Session);
// Installs OpenPreviewActionWindow as the sessions' way to open the window.
void InstallPreviewWindow();
