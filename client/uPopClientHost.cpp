// The POP3 sessions' view of the client: its settings, tray icon, diagnostic display and the
// queued release of a session on the main thread.
#include <QCoreApplication>

#include "fClient.h"
#include "fPreviewAction.h"
#include "uClassify.h"
#include "uIconMgr.h"
#include "uPopData3.h"
#include "uSettings.h"

namespace {

// Each answer is forwarded to Client while it is set. Without it, the fallbacks are: filter mode
// and response choice 0, hold days 3, no preview, no icon changes and no captured login.
class TClientPopHost : public TPopHost {
public:
    int FilterMode() override { return Client ? Client->FilterMode : 0; }
    int ResponseChoice() override { return Client ? Client->ResponseChoice() : 0; }
    int HoldDays() override { return Client ? Client->Settings().Holdtime : 3; }
    bool IsPreviewAvailable() override { return Client && Client->IsPreviewAvailable(); }
    bool IsPreviewReady() override {
        return Client && Client->IconMgr() && Client->IconMgr()->IsPreviewReady();
    }
    void ShowWorking() override {
        if (TIconMgr* M = Icons()) M->ShowWorking();
    }
    void ShowText(const std::string& Text) override {
        if (TIconMgr* M = Icons()) M->ShowText(Text);
    }
    void ShowNormal() override {
        if (TIconMgr* M = Icons()) M->ShowNormal();
    }
    void ShowMailWaiting() override {
        if (TIconMgr* M = Icons()) M->ShowMailWaiting();
    }
    // Without a client, every session shares FSpareState, so callers always get a reference to an
    // atomic that stays alive.
    std::atomic<int>& PreviewState() override {
        return Client ? Client->PreviewState : FSpareState;
    }
    void SetCapturedLogin(const std::string& Login) override {
        if (Client) Client->CapturedLogin = Login;
    }
    // False when there is no client or no account is selected (index below 0); the name is filled
    // in only on true.
    bool LogSelection(std::string& SelectedName) override {
        if (!Client || Client->SelectedAccount < 0) return false;
        SelectedName = Client->SelectedAccountName();
        return true;
    }
    void ShowDiagnostic(const std::string& Text) override {
        if (Client) Client->ShowDiagnostic(Text);
    }
    // Without a client, the session is deleted later by a queued call on the application object,
    // after the current event has been handled, not inside the call that asked for the release.
    void PostRelease(TAccountSession* Session) override {
        if (Client) {
            Client->PostRelease(Session);
            return;
        }
        QMetaObject::invokeMethod(
            QCoreApplication::instance(), [Session] { delete Session; }, Qt::QueuedConnection);
    }
    std::vector<int> GetSerials() override {
        return Client ? Client->GetSerials() : std::vector<int>();
    }
    bool PreviewWindowOpen() override { return Client && Client->PreviewWindow; }
    void OpenPreviewWindow(TPopData& Session) override { OpenPreviewActionWindow(Session); }
    TClassifyHost& Classify() override { return ClientClassifyHost(); }

private:
    static TIconMgr* Icons() { return Client ? Client->IconMgr() : nullptr; }
    std::atomic<int> FSpareState{0};
};

} // namespace

// One host serves the whole process; it is built at the first call.
TPopHost& ClientPopHost() {
    static TClientPopHost Host;
    return Host;
}
