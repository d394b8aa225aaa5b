// The account file FNAccounts.Ini as Configure sees it: one section per account, named by the
// account's label in the check list, read and written through one current record.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/uIniFile.h"
#include "platform/uOAuth2.h"

struct rAccountVars {
    std::string AccountName; // "Account Name"
    std::string AccountType = "Auto";
    bool Installed = false;
    int SMTPPort = 0; // local ports of the client
    int POPPort = 0;
    int OldPOPPort = 110; // the provider's ports as they stood in the e-mail program
    std::string OldPOPHost;
    int OldSMTPPort = 25;
    std::string SMTPHost;
    std::string POPHost;
    std::string eMailAddress;
    int Serial = 0;
    // How the e-mail program reached the provider ("None", "TLS", "STARTTLS"); empty: decided
    // by the old port when saved (995 and 465 mean "TLS", 587 "STARTTLS").
    std::string POPSecurity;
    std::string SMTPSecurity;
};

// Local port pairs start here and take even numbers up to LastLocalPort.
constexpr int FirstLocalPort = 2500;
constexpr int LastLocalPort = 2600;

class TFNAccounts {
public:
    explicit TFNAccounts(const std::string& FileName);

    rAccountVars Account;  // the current record
    int SerialCounter = 0; // highest "Serial" seen since the last list building

    bool Load(const std::string& Section);
    // A fresh record for Label with the next free local port pair and the next serial; the
    // old ports and "OLD POP Host" keep what the current record held.
    void NewRecord(const std::string& Label);
    // All twelve keys in their fixed order, then "POP Security" and "SMTP Security".
    void Save(const std::string& Section);
    // Saves the current record under its name in place of the section From (the same
    // account, renamed or not): its sign-in and local TLS keys go along, and so do its token
    // and secret files, which belong to its serial.
    void SaveInPlaceOf(const std::string& From);
    // Also removes the account's token and secret files.
    void Erase(const std::string& Section);
    std::vector<std::string> Sections() const;
    bool SectionExists(const std::string& Section) const;
    // The first even port from FirstLocalPort whose number no section uses as "SMTP Port".
    int NextLocalSMTPPort() const;
    TIniFile& Ini() { return FIni; }

private:
    TIniFile FIni;
};

// The fields of one section that the Advanced page shows and edits. The two security
// fields are "None", "TLS" or "STARTTLS", read with their defaults by port when missing.
struct rAccountFields {
    std::string SmtpPort, SmtpHost, OldSmtpPort, PopPort, PopHost, OldPopPort, EmailAddress;
    std::string PopSecurity, SmtpSecurity;
};
rAccountFields ReadAccountFields(const TIniFile& Ini, const std::string& Section);
// Writes under the spellings "Old SMTP Port" and "Old Pop Port"; values are made safe for
// the file (no line breaks), ports are written as numbers, a security field only when it is
// one of the three words.
void WriteAccountFields(TIniFile& Ini, const std::string& Section, const rAccountFields& F);

// An account whose provider takes only OAuth2 tokens ("Authentication" = "OAuth2"): how the
// client signs in there, and the hash of the local password the e-mail program logs in with.
// The client secret lives in its own file of mode 0600 beside the account file, named by
// the account's serial; the refresh token in another (OAuth2TokenFile).
struct rAccountOAuth2 {
    bool Enabled = false;
    rOAuth2Settings Settings;
    std::string LocalPasswordHash; // "Local Password"
};
rAccountOAuth2 ReadAccountOAuth2(const TIniFile& Ini, const std::string& Section);
// Line breaks are taken out of every value; an empty client secret removes its file.
void WriteAccountOAuth2(TIniFile& Ini, const std::string& Section, const rAccountOAuth2& A);
// The folder of the account file, where the token and secret files of its accounts live.
std::string AccountFolder(const TIniFile& Ini);

// TLS between the e-mail program and the client for one account ("Local TLS"): STARTTLS and
// STLS on the local ports, and optionally ports that speak TLS from the first byte
// ("Local TLS POP Port", "Local TLS SMTP Port"; 0: none).
struct rAccountLocalTls {
    bool Enabled = false;
    int PopPort = 0;
    int SmtpPort = 0;
};
rAccountLocalTls ReadAccountLocalTls(const TIniFile& Ini, const std::string& Section);
void WriteAccountLocalTls(TIniFile& Ini, const std::string& Section, const rAccountLocalTls& T);

// The OAuth2 and local TLS keys of a section that has them, to be put back after the section
// was erased and saved again (an account changed or renamed keeps its sign-in).
struct rAccountExtras {
    std::optional<rAccountOAuth2> OAuth2;
    std::optional<rAccountLocalTls> LocalTls;
};
rAccountExtras ReadAccountExtras(const TIniFile& Ini, const std::string& Section);
void WriteAccountExtras(TIniFile& Ini, const std::string& Section, const rAccountExtras& E);
