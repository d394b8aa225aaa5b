#include "mail/uAccounts.h"

#include <utility>

#include "stores/uFNAccounts.h"

TAccount::TAccount() = default;

TAccount::~TAccount() {
    CloseAll();
}

void TAccount::SetPopSession(TAccountSession* Session) {
    if (FPopSession == Session) return;
    TAccountSession* Old = FPopSession;
    FPopSession = Session;
    if (Old && !Old->ReleasePosted()) delete Old;
}

void TAccount::DetachPopSession(TAccountSession* Session) {
    if (FPopSession == Session) FPopSession = nullptr;
}

void TAccount::CloseAll() {
    // Listeners first: they end the connections that feed the session.
    SmtpListener.reset();
    PopListener.reset();
    TAccountSession* S = FPopSession;
    FPopSession = nullptr;
    if (S && !S->ReleasePosted()) delete S;
}

TAccountList::TAccountList(std::string FileName) : FFileName(std::move(FileName)) {}

std::vector<std::string> TAccountList::NameList() const {
    std::vector<std::string> R;
    for (const auto& E : FEntries)
        R.push_back(E.Name);
    return R;
}

void TAccountList::ReadSections() {
    Clear();
    for (const auto& Name : TFNAccounts(FFileName).Sections())
        FEntries.push_back({Name, nullptr});
}

bool TAccountList::LoadAccount(int Index) {
    TAccountEntry& E = FEntries.at(Index);
    TFNAccounts File(FFileName);
    if (!File.Load(E.Name) || !File.Account.Installed) return false;
    if (E.Account) return true;
    const rAccountVars& V = File.Account;
    auto A = std::make_unique<TAccount>();
    A->Name = E.Name;
    A->SmtpHost = V.SMTPHost;
    A->LocalSmtpPort = V.SMTPPort;
    A->RemoteSmtpPort = V.OldSMTPPort;
    A->PopHost = V.POPHost;
    A->LocalPopPort = V.POPPort;
    A->RemotePopPort = V.OldPOPPort;
    A->PopSecurity = ParseSecurity(V.POPSecurity, V.OldPOPPort);
    A->SmtpSecurity = ParseSecurity(V.SMTPSecurity, V.OldSMTPPort);
    A->EmailAddress = V.eMailAddress;
    A->Serial = V.Serial;
    E.Account = std::move(A);
    return true;
}

void TAccountList::Clear() {
    CurrentAccount = nullptr;
    // Released in reverse order of creation; each account closes its listeners first.
    while (!FEntries.empty()) {
        std::unique_ptr<TAccount> A = std::move(FEntries.back().Account);
        FEntries.pop_back();
        A.reset();
    }
}

TSerialArray TAccountList::GetSerials() const {
    TSerialArray R;
    for (const auto& E : FEntries)
        if (E.Account) R.push_back(E.Account->Serial);
    return R;
}
