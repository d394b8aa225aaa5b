/*
 * Draws the six state pictures in code and keeps the picture index and tip now shown, pushing each
 * change to a QSystemTrayIcon or, without one, to Dialogs::TrayLine. The Show methods set
 * IconState and GoodMailFlag and then call Update. ShowText and ShowNotice set MessageHold, so the
 * next ShowNormal only clears the hold and leaves the message up.
 */
#include "client/uIconMgr.h"

#include <QApplication>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <QSystemTrayIcon>
#include <QWidget>

#include "platform/uDialogs.h"

// At 58 bytes, this fits under MaxTipLength, so Update does not cut it.
const char* const NormalTip = "Corvessa\n\rLeft-Click Toggles Preview\n\rRight-Click for Menu";

// A raven-blue envelope for the filter at rest; the other states keep the envelope and add
// a sign, so the icon stays recognisable at 16 pixels.
QIcon TIconMgr::MakeIcon(int Index) {
    QIcon Icon;
    // One QIcon holds all three sizes, so Qt can pick the closest one for the tray and window
    // frame.
    for (int Size : {16, 32, 48}) {
        QPixmap Pix(Size, Size);
        Pix.fill(Qt::transparent);
        QPainter P(&Pix);
        P.setRenderHint(QPainter::Antialiasing);
        const qreal S = Size;
        // Index 1, and any index outside 2..6, keeps this blue and gets no badge.
        QColor Body(40, 70, 130);
        switch (Index) {
        case 2:
            Body = QColor(30, 140, 60);
            break; // good mail waiting
        case 3:
            Body = QColor(210, 150, 20);
            break; // preview ready
        case 4:
            Body = QColor(110, 110, 120);
            break; // working
        case 5:
            Body = QColor(120, 120, 120);
            break; // no Internet connection
        case 6:
            Body = QColor(190, 40, 40);
            break; // message
        default:
            break;
        }
        QRectF Env(S * 0.06, S * 0.22, S * 0.88, S * 0.6);
        // The white outline grows with size: 1 px at 16, 3 px at 48.
        P.setPen(QPen(Qt::white, qMax<qreal>(1.0, S / 16)));
        P.setBrush(Body);
        P.drawRoundedRect(Env, S * 0.06, S * 0.06);
        QPainterPath Flap;
        Flap.moveTo(Env.topLeft());
        Flap.lineTo(Env.center().x(), Env.top() + Env.height() * 0.55);
        Flap.lineTo(Env.topRight());
        P.setBrush(Qt::NoBrush);
        P.drawPath(Flap);
        QFont F = P.font();
        F.setBold(true);
        // The badge letter is int(S*0.55) pixels, at least 8: 8 at 16 px, 17 at 32, 26 at 48.
        F.setPixelSize(qMax(8, int(S * 0.55)));
        P.setFont(F);
        auto Badge = [&](const QColor& C, const QString& Text) {
            QRectF R(S * 0.5, S * 0.45, S * 0.5, S * 0.55);
            P.setPen(Qt::NoPen);
            P.setBrush(C);
            P.drawEllipse(R);
            P.setPen(Qt::white);
            P.drawText(R, Qt::AlignCenter, Text);
        };
        switch (Index) {
        case 2:
            Badge(QColor(20, 100, 40), "G");
            break;
        case 3:
            Badge(QColor(160, 100, 0), "P");
            break;
        case 4:
            Badge(QColor(60, 60, 70), "~");
            break;
        case 5: {
            // The no-connection picture has no badge, only a red stroke from lower left to upper
            // right.
            P.setPen(QPen(QColor(220, 30, 30), qMax<qreal>(1.5, S / 8)));
            P.drawLine(QPointF(S * 0.1, S * 0.9), QPointF(S * 0.9, S * 0.1));
            break;
        }
        case 6:
            Badge(QColor(140, 20, 20), "!");
            break;
        default:
            break;
        }
        P.end();
        Icon.addPixmap(Pix);
    }
    return Icon;
}

TIconMgr::TIconMgr(QWidget* Owner) : QObject(Owner) {
    // FIcons[0] stays empty. FIconIndex starts at 0, so the first Update(1, ...) always differs
    // and is pushed out.
    for (int I = 1; I <= 6; ++I)
        FIcons[I] = MakeIcon(I);
    if (Owner) Owner->setWindowIcon(FIcons[1]);
    // When headless or without a system tray, FTray stays null and every Update goes to
    // Dialogs::TrayLine.
    if (!Dialogs::Headless() && QSystemTrayIcon::isSystemTrayAvailable()) {
        FTray = std::make_unique<QSystemTrayIcon>(FIcons[1]);
        connect(FTray.get(), &QSystemTrayIcon::activated, this,
                [this](QSystemTrayIcon::ActivationReason Reason) {
                    // Clicks are dropped until OnMouse is set.
                    if (!OnMouse) return;
                    switch (Reason) {
                    case QSystemTrayIcon::Trigger:
                        OnMouse(tmLeftButtonDown);
                        break;
                    case QSystemTrayIcon::Context:
                        OnMouse(tmRightButtonDown);
                        break;
                    case QSystemTrayIcon::DoubleClick:
                        OnMouse(tmLeftButtonDblClk);
                        break;
                    default:
                        break;
                    }
                });
        FTray->show();
    }
    IconState = isNormal;
    GoodMailFlag = false;
    Update(1, NormalTip);
}

TIconMgr::~TIconMgr() {
    if (FTray) FTray->hide();
}

void TIconMgr::Update(int IconIndex, const std::string& Tip) {
    // The cut counts bytes. Example: 62 ASCII bytes and then a two-byte character give T 63 bytes
    // ending in the lead byte. Tip[63] is a continuation byte, so that lead byte is popped and 62
    // bytes remain.
    std::string T = Tip.substr(0, MaxTipLength);
    // Never leave half of a UTF-8 character at the cut.
    if (Tip.size() > T.size())
        while (!T.empty() && (static_cast<unsigned char>(Tip[T.size()]) & 0xC0) == 0x80)
            T.pop_back();
    // Repeating the same picture and tip does nothing, so headless runs do not print duplicate
    // lines.
    if (IconIndex == FIconIndex && T == FTip) return;
    FIconIndex = IconIndex;
    FTip = T;
    if (FTray) {
        FTray->setIcon(FIcons[IconIndex]);
        FTray->setToolTip(QString::fromStdString(FTip));
    } else {
        Dialogs::TrayLine(FTip);
    }
}

void TIconMgr::ShowNotice(const std::string& Tip, const std::string& Text) {
    ShowText(Tip);
    if (FTray)
        FTray->showMessage("Corvessa", QString::fromStdString(Text), QSystemTrayIcon::Information,
                           120000);
    else
        Dialogs::TrayLine(Text);
}

void TIconMgr::ShowNormal() {
    // The first ShowNormal after a message only releases the hold and skips OnNormal. The message
    // stays until the next call.
    if (MessageHold) {
        MessageHold = false;
        return;
    }
    IconState = isNormal;
    GoodMailFlag = false;
    Update(1, NormalTip);
    if (OnNormal) OnNormal();
}

void TIconMgr::ShowMailWaiting() {
    IconState = isGoodMail;
    GoodMailFlag = true;
    Update(2, "Good Mail Waiting");
}

void TIconMgr::ShowPreviewReady() {
    IconState = isPreviewReady;
    Update(3, "Preview Ready");
}

void TIconMgr::ShowWorking() {
    // This changes the picture only, not IconState, so IsPreviewReady keeps its earlier answer.
    Update(4, "Working");
}

void TIconMgr::ShowNoInternet() {
    Update(5, "No Internet Connection");
}

void TIconMgr::ShowText(const std::string& Text) {
    Update(6, Text);
    MessageHold = true;
}
