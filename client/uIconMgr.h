// The notification-area icon: six pictures and tips that tell the state of the mail filter.
// With a desktop it is a QSystemTrayIcon; without one every change is written to standard
// error as "tray: <tip>".
#pragma once

#include <QIcon>
#include <QObject>
#include <functional>
#include <memory>
#include <string>

class QSystemTrayIcon;
class QWidget;

// Mouse events of the tray callback, numbered as the window messages they stand for.
constexpr int tmLeftButtonDown = 0x201;
constexpr int tmLeftButtonDblClk = 0x203;
constexpr int tmRightButtonDown = 0x204;

enum TIconState { isNormal = 0, isGoodMail = 1, isPreviewReady = 2 };

constexpr int MaxTipLength = 63;
extern const char* const NormalTip;

class TIconMgr : public QObject {
    Q_OBJECT
public:
    // Loads the icons, gives Owner the normal icon, adds the tray icon, enters the normal state.
    explicit TIconMgr(QWidget* Owner);
    ~TIconMgr() override; // removes the tray icon

    void ShowNormal();
    void ShowMailWaiting();
    void ShowPreviewReady();
    void ShowWorking();
    void ShowNoInternet();
    void ShowText(const std::string& Text);
    // Text too long for a tip, which the person must read whole (a sign-in code and where
    // to type it): a balloon of the tray icon beside Tip (without a desktop: one "tray:"
    // line with the whole text).
    void ShowNotice(const std::string& Tip, const std::string& Text);
    bool IsPreviewReady() const { return IconState == isPreviewReady; }

    int IconState = isNormal;
    bool GoodMailFlag = false;
    bool MessageHold = false;

    const std::string& Tip() const { return FTip; }
    int IconIndex() const { return FIconIndex; } // 1..6, the picture shown

    // Called each time the normal state is entered (the client re-arms its update check).
    std::function<void()> OnNormal;
    // Mouse events on the icon (tm* values above).
    std::function<void(int MouseEvent)> OnMouse;

    static QIcon MakeIcon(int Index); // the pictures, drawn in code

private:
    void Update(int IconIndex, const std::string& Tip);
    QIcon FIcons[7];
    std::unique_ptr<QSystemTrayIcon> FTray;
    std::string FTip;
    int FIconIndex = 0;
};
