/*
 * Keeps the accounts named by the sections of an ini file, each entry holding a section name and,
 * once loaded, the account read from it. ReadSections lists the names with no accounts,
 * LoadAccount reads one installed section on demand, and Reload re-reads the whole file, keeping
 * an account only when every value SameSettings compares is unchanged. An account owns its
 * listeners and its POP session; destroying it, or CloseAll, resets the listeners before the
 * session. ReadAccountFields and WriteAccountFields carry one section's values as text for editing
 * and back.
 */
#include "uAccounts.h"

#include <QString>
#include <utility>

#include "uIniFile.h"
#include "uSettings.h"

TAccount::TAccount() = default;

TAccount::~TAccount() {
    CloseAll();
}

// Setting the same session again returns at once, so a session still in use is not deleted; an old
// one is deleted here only when it reports no release already posted.
void TAccount::SetPopSession(TAccountSession* Session) {
    if (FPopSession == Session) return;
    TAccountSession* Old = FPopSession;
    FPopSession = Session;
    if (Old && !Old->ReleasePosted()) delete Old;
}

// Clears the pointer only while it still names this session, so a session that was already
// replaced cannot drop its successor; nothing is deleted.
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

// Clear releases every loaded account and CurrentAccount first; the entries come back with no
// account until LoadAccount or Reload reads them.
void TAccountList::ReadSections() {
    Clear();
    TIniFile Ini(FFileName);
    for (const auto& Name : Ini.ReadSections())
        FEntries.push_back({Name, nullptr});
}

namespace {

// Missing keys give local ports 0 and remote ports 25 and 110; each security value is read with
// the remote port passed along to ReadSecurity.
std::unique_ptr<TAccount> ReadAccount(const TIniFile& Ini, const std::string& Name) {
    auto A = std::make_unique<TAccount>();
    A->Name = Name;
    A->SmtpHost = Ini.ReadString(Name, "SMTP Host", "");
    A->LocalSmtpPort = Ini.ReadInteger(Name, "SMTP Port", 0);
    A->RemoteSmtpPort = Ini.ReadInteger(Name, "OLD SMTP Port", 25);
    A->PopHost = Ini.ReadString(Name, "POP Host", "");
    A->LocalPopPort = Ini.ReadInteger(Name, "POP Port", 0);
    A->RemotePopPort = Ini.ReadInteger(Name, "OLD POP Port", 110);
    A->PopSecurity = ReadSecurity(Ini, Name, "POP Security", A->RemotePopPort);
    A->SmtpSecurity = ReadSecurity(Ini, Name, "SMTP Security", A->RemoteSmtpPort);
    A->EmailAddress = Ini.ReadString(Name, "eMail Address", "");
    A->Serial = Ini.ReadInteger(Name, "Serial", 0);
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

// A section not marked Installed answers false even when its account is already loaded; a loaded
// one answers true without re-reading the file.
bool TAccountList::LoadAccount(int Index) {
    TAccountEntry& E = FEntries.at(Index);
    TIniFile Ini(FFileName);
    if (!Ini.ReadBool(E.Name, "Installed", false)) return false;
    if (E.Account) return true;
    E.Account = ReadAccount(Ini, E.Name);
    return true;
}

// With sections A, B, C where A is unchanged, B's SMTP host differs and C is new: A keeps its
// object, B and C are read afresh and both returned in Fresh, and the old B is destroyed inside
// the loop.
std::vector<TAccount*> TAccountList::Reload() {
    TIniFile Ini(FFileName);
    std::vector<TAccountEntry> Next;
    std::vector<TAccount*> Fresh;
    bool CurrentKept = false;
    for (const auto& Name : Ini.ReadSections()) {
        std::unique_ptr<TAccount> Old;
        for (auto& E : FEntries)
            if (E.Account && E.Name == Name) {
                Old = std::move(E.Account);
                break;
            }
        TAccountEntry Entry{Name, nullptr};
        if (Ini.ReadBool(Name, "Installed", false)) {
            auto New = ReadAccount(Ini, Name);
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
    // CurrentAccount survives only when the kept object was it; a replaced or removed current
    // account would otherwise leave a pointer to a destroyed object.
    if (!CurrentKept) CurrentAccount = nullptr;
    // Sections that are gone.
    while (!FEntries.empty()) {
        std::unique_ptr<TAccount> A = std::move(FEntries.back().Account);
        FEntries.pop_back();
        A.reset();
    }
    FEntries = std::move(Next);
    return Fresh;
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

// Unloaded entries add nothing, so the count can be smaller than the number of sections.
TSerialArray TAccountList::GetSerials() const {
    TSerialArray R;
    for (const auto& E : FEntries)
        if (E.Account) R.push_back(E.Account->Serial);
    return R;
}

// Every value comes back as text; the old ports go through ReadInteger, so a missing key reads as
// "25" or "110".
rAccountFields ReadAccountFields(const TIniFile& Ini, const std::string& Section) {
    rAccountFields F;
    F.SmtpPort = Ini.ReadString(Section, "SMTP Port", "");
    F.SmtpHost = Ini.ReadString(Section, "SMTP Host", "");
    F.PopPort = Ini.ReadString(Section, "POP Port", "");
    F.OldSmtpPort = std::to_string(Ini.ReadInteger(Section, "OLD SMTP Port", 25));
    F.PopHost = Ini.ReadString(Section, "POP Host", "");
    F.OldPopPort = std::to_string(Ini.ReadInteger(Section, "OLD POP Port", 110));
    F.EmailAddress = Ini.ReadString(Section, "eMail Address", "");
    F.PopSecurity = SecurityName(
        ReadSecurity(Ini, Section, "POP Security", Ini.ReadInteger(Section, "OLD POP Port", 110)));
    F.SmtpSecurity = SecurityName(
        ReadSecurity(Ini, Section, "SMTP Security", Ini.ReadInteger(Section, "OLD SMTP Port", 25)));
    return F;
}

// Empty or non-numeric text becomes 0.
static int PortValue(const std::string& Text) {
    bool Ok = false;
    int V = QString::fromStdString(IniSafeValue(Text)).trimmed().toInt(&Ok);
    return Ok ? V : 0;
}

void WriteAccountFields(TIniFile& Ini, const std::string& Section, const rAccountFields& F) {
    Ini.WriteInteger(Section, "SMTP Port", PortValue(F.SmtpPort));
    Ini.WriteString(Section, "SMTP Host", IniSafeValue(F.SmtpHost));
    Ini.WriteInteger(Section, "Old SMTP Port", PortValue(F.OldSmtpPort));
    Ini.WriteInteger(Section, "POP Port", PortValue(F.PopPort));
    Ini.WriteString(Section, "POP Host", IniSafeValue(F.PopHost));
    Ini.WriteInteger(Section, "Old Pop Port", PortValue(F.OldPopPort));
    Ini.WriteString(Section, "eMail Address", IniSafeValue(F.EmailAddress));
    // Only the three words go into the file; anything else leaves the key as it was.
    for (const auto& [Key, Value] :
         {std::pair<const char*, const std::string*>{"POP Security", &F.PopSecurity},
          {"SMTP Security", &F.SmtpSecurity}}) {
        // A value whose parsed name matches it ignoring case is written in that name's spelling; a
        // value that parses to some other name leaves the key untouched.
        const std::string Name = SecurityName(ParseSecurity(*Value, 0));
        if (!Value->empty() && QString::fromStdString(*Value).trimmed().compare(
                                   QString::fromStdString(Name), Qt::CaseInsensitive) == 0)
            Ini.WriteString(Section, Key, Name);
    }
}
