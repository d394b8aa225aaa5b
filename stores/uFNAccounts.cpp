/*
 * Reads and writes the account sections of an ini file. TFNAccounts keeps one account in Account:
 * Load fills it from a section, NewRecord fills it for a new account with a free port pair and an
 * unused serial, Save writes it, and SaveInPlaceOf moves a section under the account's name. The
 * free functions read and write separate key groups (edited fields, OAuth2, local TLS) directly on
 * a TIniFile. The OAuth2 client secret and token live outside the ini, in files named from the
 * ini's folder and the section's Serial, so Serial must already be in a section before its secret
 * is written.
 */
#include "stores/uFNAccounts.h"

#include "platform/uTlsSecurity.h"

#include <QString>
#include <algorithm>
#include <set>
#include <unistd.h>
#include <utility>

#include "common/uErrors.h"
#include "stores/uSettings.h"

TFNAccounts::TFNAccounts(const std::string& FileName) : FIni(FileName) {}

// A missing section returns false and leaves Account unchanged; absent keys take the defaults
// shown, e.g. Old POP Port 110, Old SMTP Port 25, Account Type "Auto".
bool TFNAccounts::Load(const std::string& Section) {
    if (!FIni.SectionExists(Section)) return false;
    rAccountVars& A = Account;
    A.AccountName = FIni.ReadString(Section, "Account Name", "");
    A.AccountType = FIni.ReadString(Section, "Account Type", "Auto");
    A.Installed = FIni.ReadBool(Section, "Installed", false);
    A.SMTPPort = FIni.ReadInteger(Section, "SMTP Port", 0);
    A.POPPort = FIni.ReadInteger(Section, "POP Port", 0);
    A.OldPOPPort = FIni.ReadInteger(Section, "Old POP Port", 110);
    A.OldPOPHost = FIni.ReadString(Section, "OLD POP Host", "");
    A.OldSMTPPort = FIni.ReadInteger(Section, "Old SMTP Port", 25);
    A.POPSecurity = FIni.ReadString(Section, "POP Security", "");
    A.SMTPSecurity = FIni.ReadString(Section, "SMTP Security", "");
    A.SMTPHost = FIni.ReadString(Section, "SMTP Host", "");
    A.POPHost = FIni.ReadString(Section, "POP Host", "");
    A.eMailAddress = FIni.ReadString(Section, "eMail Address", "");
    A.Serial = FIni.ReadInteger(Section, "Serial", 0);
    return true;
}

// Accounts use port pairs: an SMTP port stepping by 2 from FirstLocalPort, with POP on the next
// port. The first SMTP port no section holds is returned, e.g. FirstLocalPort+2 when only
// FirstLocalPort is taken; a section without the key counts as port 0. The message names
// LastLocalPort+1 because the last pair's POP port lies one above.
int TFNAccounts::NextLocalSMTPPort() const {
    std::set<int> Used;
    for (const auto& S : FIni.ReadSections())
        Used.insert(FIni.ReadInteger(S, "SMTP Port", 0));
    for (int Port = FirstLocalPort; Port <= LastLocalPort; Port += 2)
        if (!Used.count(Port)) return Port;
    throw Exception("All local port pairs from " + std::to_string(FirstLocalPort) + " to " +
                    std::to_string(LastLocalPort + 1) + " are in use.");
}

void TFNAccounts::NewRecord(const std::string& Label) {
    // The port is chosen first, so a full range raises before Account is touched.
    const int Port = NextLocalSMTPPort();
    // Serials tell the accounts' sent lists apart, so one is never given out twice, also
    // when the section holding the highest one is not in the check list.
    int Highest = SerialCounter;
    // With SerialCounter 3 and sections holding serials 5 and 7, the new serial and the counter
    // both become 8.
    for (const auto& S : FIni.ReadSections())
        Highest = std::max(Highest, FIni.ReadInteger(S, "Serial", 0));
    // Security and the Old* fields are not reset; they keep whatever Account held before.
    Account.AccountName = Label;
    Account.AccountType = "Auto";
    Account.Installed = false;
    Account.SMTPPort = Port;
    Account.POPPort = Port + 1;
    Account.POPHost.clear();
    Account.SMTPHost.clear();
    Account.eMailAddress.clear();
    SerialCounter = Highest + 1;
    Account.Serial = SerialCounter;
}

void TFNAccounts::Save(const std::string& Section) {
    const rAccountVars& A = Account;
    FIni.WriteString(Section, "Account Name", A.AccountName);
    FIni.WriteString(Section, "Account Type", A.AccountType);
    FIni.WriteBool(Section, "Installed", A.Installed);
    FIni.WriteInteger(Section, "OLD SMTP Port", A.OldSMTPPort);
    FIni.WriteString(Section, "OLD POP Host", A.OldPOPHost);
    FIni.WriteInteger(Section, "OLD POP Port", A.OldPOPPort);
    FIni.WriteInteger(Section, "SMTP Port", A.SMTPPort);
    FIni.WriteInteger(Section, "POP Port", A.POPPort);
    FIni.WriteString(Section, "SMTP Host", A.SMTPHost);
    FIni.WriteString(Section, "POP Host", A.POPHost);
    FIni.WriteString(Section, "eMail Address", A.eMailAddress);
    FIni.WriteInteger(Section, "Serial", A.Serial);
    // The stored security words go through ParseSecurity with the old port passed along, so the
    // file receives the name SecurityName gives for the result rather than the raw text.
    FIni.WriteString(Section, "POP Security",
                     SecurityName(ParseSecurity(A.POPSecurity, A.OldPOPPort)));
    FIni.WriteString(Section, "SMTP Security",
                     SecurityName(ParseSecurity(A.SMTPSecurity, A.OldSMTPPort)));
}

// The extras are read before the erase, which would drop them; the account is then written under
// its AccountName and the extras put back there. Any other keys of the old section are lost, and
// when From equals AccountName the section is rebuilt in place.
void TFNAccounts::SaveInPlaceOf(const std::string& From) {
    const rAccountExtras Extras = ReadAccountExtras(FIni, From);
    FIni.EraseSection(From);
    Save(Account.AccountName);
    WriteAccountExtras(FIni, Account.AccountName, Extras);
}

void TFNAccounts::Erase(const std::string& Section) {
    // The secrets of an account go with it.
    if (FIni.SectionExists(Section)) {
        // The serial must be read before the section is erased, since the token and secret file
        // names come from it; a failing unlink, e.g. when no secret file exists, is ignored.
        const int Serial = FIni.ReadInteger(Section, "Serial", 0);
        const std::string Folder = AccountFolder(FIni);
        ForgetOAuth2Token(OAuth2TokenFile(Folder, Serial));
        ::unlink(OAuth2SecretFile(Folder, Serial).c_str());
    }
    FIni.EraseSection(Section);
}

std::vector<std::string> TFNAccounts::Sections() const {
    return FIni.ReadSections();
}

bool TFNAccounts::SectionExists(const std::string& Section) const {
    return FIni.SectionExists(Section);
}

// Returns text for editing: the current ports as stored, the old ports through ReadInteger so a
// missing key shows as 25 or 110, and security names derived from the key or, failing that, the
// old port.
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

// Unparseable text yields 0, so "abc" stores 0 while " 587 " stores 587; no range check is made
// here.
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
        // A value that differs from the parsed name only in case or surrounding blanks is stored
        // in SecurityName's spelling; text that parses to a different name fails the comparison.
        const std::string Name = SecurityName(ParseSecurity(*Value, 0));
        if (!Value->empty() && QString::fromStdString(*Value).trimmed().compare(
                                   QString::fromStdString(Name), Qt::CaseInsensitive) == 0)
            Ini.WriteString(Section, Key, Name);
    }
}

// "/home/u/accounts.ini" gives "/home/u"; a name without a slash gives ".".
std::string AccountFolder(const TIniFile& Ini) {
    const std::string& F = Ini.FileName();
    const auto Slash = F.rfind('/');
    return Slash == std::string::npos ? std::string(".") : F.substr(0, Slash);
}

rAccountOAuth2 ReadAccountOAuth2(const TIniFile& Ini, const std::string& Section) {
    rAccountOAuth2 A;
    // Only "OAuth2", ignoring case and blanks, enables it; the default "Password" or any other
    // word disables.
    A.Enabled = QString::fromStdString(Ini.ReadString(Section, "Authentication", "Password"))
                    .trimmed()
                    .compare("OAuth2", Qt::CaseInsensitive) == 0;
    rOAuth2Settings& S = A.Settings;
    S.Provider = Ini.ReadString(Section, "OAuth2 Provider", "");
    S.AuthorizationEndpoint = Ini.ReadString(Section, "OAuth2 Authorization URL", "");
    S.TokenEndpoint = Ini.ReadString(Section, "OAuth2 Token URL", "");
    S.DeviceEndpoint = Ini.ReadString(Section, "OAuth2 Device URL", "");
    S.ClientId = Ini.ReadString(Section, "OAuth2 Client ID", "");
    S.Scope = Ini.ReadString(Section, "OAuth2 Scope", "");
    S.ClientSecret = ReadPrivateFile(
        OAuth2SecretFile(AccountFolder(Ini), Ini.ReadInteger(Section, "Serial", 0)));
    A.LocalPasswordHash = Ini.ReadString(Section, "Local Password", "");
    return A;
}

void WriteAccountOAuth2(TIniFile& Ini, const std::string& Section, const rAccountOAuth2& A) {
    const rOAuth2Settings& S = A.Settings;
    Ini.WriteString(Section, "Authentication", A.Enabled ? "OAuth2" : "Password");
    Ini.WriteString(Section, "OAuth2 Provider", IniSafeValue(S.Provider));
    Ini.WriteString(Section, "OAuth2 Authorization URL", IniSafeValue(S.AuthorizationEndpoint));
    Ini.WriteString(Section, "OAuth2 Token URL", IniSafeValue(S.TokenEndpoint));
    Ini.WriteString(Section, "OAuth2 Device URL", IniSafeValue(S.DeviceEndpoint));
    Ini.WriteString(Section, "OAuth2 Client ID", IniSafeValue(S.ClientId));
    Ini.WriteString(Section, "OAuth2 Scope", IniSafeValue(S.Scope));
    Ini.WriteString(Section, "Local Password", IniSafeValue(A.LocalPasswordHash));
    // The serial comes from the section in Ini, not from A; an empty secret deletes the file, so
    // clearing the field removes the stored secret.
    const std::string Secret =
        OAuth2SecretFile(AccountFolder(Ini), Ini.ReadInteger(Section, "Serial", 0));
    if (S.ClientSecret.empty())
        ::unlink(Secret.c_str());
    else
        WritePrivateFile(Secret, S.ClientSecret);
}

rAccountLocalTls ReadAccountLocalTls(const TIniFile& Ini, const std::string& Section) {
    rAccountLocalTls T;
    T.Enabled = Ini.ReadBool(Section, "Local TLS", false);
    T.PopPort = Ini.ReadInteger(Section, "Local TLS POP Port", 0);
    T.SmtpPort = Ini.ReadInteger(Section, "Local TLS SMTP Port", 0);
    // A port outside 0 to 65535 is read as 0.
    if (T.PopPort < 0 || T.PopPort > 65535) T.PopPort = 0;
    if (T.SmtpPort < 0 || T.SmtpPort > 65535) T.SmtpPort = 0;
    return T;
}

void WriteAccountLocalTls(TIniFile& Ini, const std::string& Section, const rAccountLocalTls& T) {
    Ini.WriteBool(Section, "Local TLS", T.Enabled);
    Ini.WriteInteger(Section, "Local TLS POP Port", T.PopPort);
    Ini.WriteInteger(Section, "Local TLS SMTP Port", T.SmtpPort);
}

rAccountExtras ReadAccountExtras(const TIniFile& Ini, const std::string& Section) {
    rAccountExtras E;
    // Each group is taken only when its key exists in the section; otherwise the optional stays
    // empty and WriteAccountExtras writes nothing, so a section that never had these keys does not
    // gain them.
    if (!Ini.ReadString(Section, "Authentication", "").empty())
        E.OAuth2 = ReadAccountOAuth2(Ini, Section);
    if (!Ini.ReadString(Section, "Local TLS", "").empty())
        E.LocalTls = ReadAccountLocalTls(Ini, Section);
    return E;
}

void WriteAccountExtras(TIniFile& Ini, const std::string& Section, const rAccountExtras& E) {
    if (E.OAuth2) WriteAccountOAuth2(Ini, Section, *E.OAuth2);
    if (E.LocalTls) WriteAccountLocalTls(Ini, Section, *E.LocalTls);
}
