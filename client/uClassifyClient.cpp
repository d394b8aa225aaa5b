// The classification's view of the running client: its settings, whitelist, service
// requests, settings window and the recruiter that sends challenges.
#include "dlgNoValidate.h"
#include "fClient.h"
#include "fRecruiter.h"
#include "uClassify.h"
#include "uErrors.h"
#include "uWhitelist.h"

namespace {

// Forwards each classification query to the global Client; with no Client every query gives a
// fixed answer (message handling 4, recruit type 1, false, empty file) and every change is
// dropped.
class TClientClassifyHost : public TClassifyHost {
public:
    int MsgHandling() override { return Client ? Client->Settings().MsgHandling : 4; }
    bool NoDeleteBounce() override { return Client && Client->Settings().NoDeleteBounce; }
    bool AddHeader() override { return Client && Client->Settings().AddHeader; }
    bool IsWhitelisted(const std::string& Address) override {
        return Client && Client->Whitelist().IsWhitelisted(Address);
    }
    void AddToWhitelist(const std::string& Address) override {
        if (Client) Client->Whitelist().AddToWhitelist(Address);
    }
    // The service fills Reply in place; with no Client the base class answers.
    std::string ValidateStamp(TAccount* Account, const std::string& Reference) override {
        if (!Client) return TClassifyHost::ValidateStamp(Account, Reference);
        // The request carries the address of the client's current account.
        if (Account) Client->SetCurrentAccount(Account);
        std::string Reply;
        Client->Service().ValidateStamp(Reference, Reply);
        return Reply;
    }
    // True only when the dialog closes with OK.
    bool AskTryLater() override { return TNoValidateDlg(nvIncoming).ShowModal() == mrOk; }
    void SetCurrentAccount(TAccount* Account) override {
        if (Client && Account) Client->SetCurrentAccount(Account);
    }
    void DisablePreviewItem() override {
        if (Client) Client->DisablePreviewItem();
    }
    std::string RecruitmentFile() override {
        return Client ? Client->Settings().RecruitmentMessageFile : std::string();
    }
    void SetRecruitmentFile(const std::string& File) override {
        if (Client) Client->MutableSettings().RecruitmentMessageFile = File;
    }
    int RecruitMsgType() override { return Client ? Client->Settings().RecruitMsgType : 1; }
    // The setting changes even when no radio group of that name is found.
    void SetResponseChoice(int Choice) override {
        if (!Client) return;
        Client->MutableSettings().ResponseMessages = Choice;
        // The settings window shows the choice now in force.
        if (auto* Group = Client->findChild<TRadioGroup*>("rgResponseMessages"))
            Group->SetItemIndex(Choice);
    }
    bool RecruiterExists() override { return TRecruiter::Current() != nullptr; }
    // SmtpSecurity is set after construction because the constructor takes none; any exception
    // from SendChallenges reaches the caller once the recruiter is gone.
    void SendChallenges(TAccount& Account, const TSaveStringList& Entries,
                        const std::string& RecruitFile, int HoldDays, const std::string& LoginText,
                        bool ChallengeMode) override {
        // The recruiter is released when this returns, also on an error.
        TRecruiter R(Account.SmtpHost,
                     ChallengeSmtpPort(Account.SmtpSecurity, Account.RemoteSmtpPort), RecruitFile,
                     RecruitMsgType(), HoldDays, Client);
        R.SmtpSecurity = Account.SmtpSecurity;
        R.SendChallenges(Entries, Account.EmailAddress, Account.Serial, LoginText, ChallengeMode);
    }
};

} // namespace

// One host per process, built on the first call.
TClassifyHost& ClientClassifyHost() {
    static TClientClassifyHost Host;
    return Host;
}
