/*
 * Keeps the account table in step with the account file. ReadSections lists the section names,
 * LoadAccount fills one installed section into a TAccount, and Reload rebuilds the table while
 * keeping each account whose settings did not change. Each TAccount owns its two listeners and
 * points to its POP session; listeners are always closed before the session is let go, and a
 * session that has posted its release is only let go, never deleted here. CurrentAccount is
 * cleared wherever the account it points to may be released.
 */
#include "mail/uAccounts.h"

#include <utility>

#include "stores/uFNAccounts.h"

TAccount::TAccount() = default;

TAccount::~TAccount() {
    CloseAll();
}

void TAccount::SetPopSession(TAccountSession* Session) {
    // Setting the current session again must not dispose of it.
    if (FPopSession == Session) return;
    TAccountSession* Old = FPopSession;
    FPopSession = Session;
    // A session whose release is already queued belongs to that release; deleting it here would
    // dispose of it twice.
    if (Old && !Old->ReleasePosted()) delete Old;
}

void TAccount::DetachPopSession(TAccountSession* Session) {
    // Any other pointer leaves the current session in place.
    if (FPopSession == Session) FPopSession = nullptr;
}

void TAccount::CloseAll() {
    // Listeners first: they end the connections that feed the session.
    SmtpListener.reset();
    PopListener.reset();
    // The member is cleared before the delete, so a second CloseAll, such as the destructor's
    // after an explicit call, finds nothing left to dispose of.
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
    // Accounts stay empty here; LoadAccount fills them one at a time.
    for (const auto& Name : TFNAccounts(FFileName).Sections())
        FEntries.push_back({Name, nullptr});
}

namespace {

std::unique_ptr<TAccount> ReadAccount(const rAccountVars& V, const std::string& Name) {
    auto A = std::make_unique<TAccount>();
    A->Name = Name;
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
    return A;
}

// Everything a listener or a session was made from; any difference means a reopen.
bool SameSettings(const TAccount& A, const TAccount& B) {
    return A.Name == B.Name && A.LocalSmtpPort == B.LocalSmtpPort &&
           A.LocalPopPort == B.LocalPopPort && A.SmtpHost == B.SmtpHost && A.PopHost == B.PopHost &&
           A.RemoteSmtpPort == B.RemoteSmtpPort && A.RemotePopPort == B.RemotePopPort &&
           A.PopSecurity == B.PopSecurity && A.SmtpSecurity == B.SmtpSecurity &&
           A.EmailAddress == B.EmailAddress && A.Serial == B.Serial;
}

} // namespace

bool TAccountList::LoadAccount(int Index) {
    TAccountEntry& E = FEntries.at(Index);
    TFNAccounts File(FFileName);
    // A section that fails to load or is not installed gives false even when its account was read
    // earlier; an account already read is kept and not read again.
    if (!File.Load(E.Name) || !File.Account.Installed) return false;
    if (E.Account) return true;
    E.Account = ReadAccount(File.Account, E.Name);
    return true;
}

std::vector<TAccount*> TAccountList::Reload() {
    TFNAccounts File(FFileName);
    std::vector<TAccountEntry> Next;
    std::vector<TAccount*> Fresh;
    bool CurrentKept = false;
    for (const auto& Name : File.Sections()) {
        std::unique_ptr<TAccount> Old;
        // Matching is by section name; the first entry of that name that still holds an account
        // gives it up.
        for (auto& E : FEntries)
            if (E.Account && E.Name == Name) {
                Old = std::move(E.Account);
                break;
            }
        TAccountEntry Entry{Name, nullptr};
        if (File.Load(Name) && File.Account.Installed) {
            auto New = ReadAccount(File.Account, Name);
            // Same settings keep the old object with its listeners and session, and the freshly
            // read copy is dropped at the end of the block; otherwise the new object goes into the
            // result so the caller opens its listeners.
            if (Old && SameSettings(*Old, *New)) {
                CurrentKept = CurrentKept || Old.get() == CurrentAccount;
                Entry.Account = std::move(Old);
            } else {
                Fresh.push_back(New.get());
                Entry.Account = std::move(New);
            }
        }
        // An account that changed or is no longer installed closes its listeners here,
        // before any new listener wants its ports.
        Old.reset();
        Next.push_back(std::move(Entry));
    }
    // The current account is kept only when its old object moved into the new table; otherwise the
    // pointer would dangle.
    if (!CurrentKept) CurrentAccount = nullptr;
    // Sections that are gone.
    while (!FEntries.empty()) {
        // Entries whose accounts moved into the new table hold null here; the rest are released
        // from the back, each closing its listeners in its destructor.
        std::unique_ptr<TAccount> A = std::move(FEntries.back().Account);
        FEntries.pop_back();
        A.reset();
    }
    FEntries = std::move(Next);
    return Fresh;
}

void TAccountList::Clear() {
    // Cleared first, so it never points at an account being released.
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
    // Entries without an account are skipped, so the result can be shorter than Count(); its order
    // is the file's.
    for (const auto& E : FEntries)
        if (E.Account) R.push_back(E.Account->Serial);
    return R;
}
