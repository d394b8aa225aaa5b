/*
 * Reads and rewrites the account settings of Eudora and Pegasus Mail, finding their files through
 * the Wine registry under HKEY_CURRENT_USER. Eudora's handler locates the ini file from the
 * program's current command line and works on the section that EudoraSection derives from the
 * label Enumerate produced. Install records the old servers and ports in the account and points
 * the section at LOCALHOST; Uninstall writes the recorded values back; Verify compares the text.
 * Pegasus Mail's Run follows PMAIL.ini to two definition files and passes both through
 * ProcessDefinition, which installs, uninstalls or verifies one file in memory.
 */
#include "configure/uEudoraPegasus.h"
#include "common/uVxUtil.h"

#include <filesystem>

#include "configure/uMailFiles.h"
#include "configure/uOutlook.h"
#include "platform/uIniFile.h"
#include "platform/uRegistry.h"

using namespace mailfiles;
namespace fs = std::filesystem;

namespace {

// The steps of the walk, for the helpers it calls.
using enum TOperationHandler::TOperation;

// Verify and ProcessDefinition compare against this with ==, so only this exact upper-case text
// counts as pointing at us.
const char* const Localhost = "LOCALHOST";
const char* const EudoraCommandLineKey = "\\Software\\Qualcomm\\Eudora\\Commandline";
const char* const PegasusBaseKey = "\\Software\\Pegasus Mail\\BaseDir";
const char* const PegasusSection = "Pegasus Mail for Windows";

// Everything of POPAccount up to and including its last "@": the user name stays, the server
// after it is ours to change.
std::string UserPart(const std::string& PopAccount) {
    const size_t At = PopAccount.rfind('@');
    return At == std::string::npos ? std::string() : PopAccount.substr(0, At + 1);
}

} // namespace

std::string EudoraIniPath(TRegistry& Reg) {
    Reg.SetRootKey(HKEY_CURRENT_USER);
    if (!Reg.OpenKeyReadOnly(EudoraCommandLineKey)) return std::string();
    std::string Line;
    // The key is closed before the exception goes on, so a failed read never leaves it open for
    // the next handler.
    try {
        Line = ReadRegValue(Reg, "Current").AsString();
    } catch (...) {
        Reg.CloseKey();
        throw;
    }
    Reg.CloseKey();
    // The line is split at single spaces, and the first word ending in ".INI" in any case wins.
    // For "eudora.exe c:\mail\eudora.ini", "eudora.exe" is passed over and the second word is
    // turned into a Linux path.
    size_t Pos = 0;
    while (Pos < Line.size()) {
        size_t End = Line.find(' ', Pos);
        if (End == std::string::npos) End = Line.size();
        const std::string Word = TrimBlanks(Line.substr(Pos, End - Pos));
        Pos = End + 1;
        // Words shorter than five characters are skipped, because they cannot hold a name before
        // ".INI".
        if (Word.size() < 5) continue;
        if (SameText(Word.substr(Word.size() - 4), ".INI"))
            return ResolveNoCase(WinePathToLinux(Word));
    }
    return std::string();
}

std::string EudoraSection(const std::string& Label) {
    // The personality is the text after the label's first "-", trimmed. "Qualcomm: Eudora -
    // Dominant" gives "Settings" and "Qualcomm: Eudora - Work" gives "Persona-Work".
    const std::string Personality = TrimBlanks(AfterFirst(Label, '-'));
    return Personality == "Dominant" ? std::string("Settings") : "Persona-" + Personality;
}

bool TEudoraHandler::Enumerate(TMailHandlerHost& Host, int HandlerIndex) {
    const std::string Path = EudoraIniPath(Host.Registry());
    if (Path.empty() || !FileExists(Path)) return false;
    // The dominant personality is always listed once the ini file exists, even when the
    // Personalities section is empty.
    Host.AddLabel("Qualcomm: Eudora - Dominant", HandlerIndex, false);
    TIniFile Ini(Path);
    for (const std::string& Entry : Ini.ReadSectionValues("Personalities"))
        Host.AddLabel("Qualcomm: Eudora - " + TrimBlanks(AfterFirst(Entry, '-')), HandlerIndex,
                      false);
    return true;
}

bool TEudoraHandler::Install(TMailHandlerHost& Host, rAccountVars& Account) {
    const std::string Path = EudoraIniPath(Host.Registry());
    if (!FileExists(Path)) return false;
    TIniFile Ini(Path);
    const std::string S = EudoraSection(Account.AccountName);
    const std::string User = UserPart(Ini.ReadString(S, "POPAccount", ""));
    // All reads first: a port that is not a number stops the install before anything changed.
    const int OldPop = PortNumber(Ini.ReadString(S, "PopPort", "110"));
    const int OldSmtp = PortNumber(Ini.ReadString(S, "SMTPPort", "25"));
    const std::string SmtpHost = Ini.ReadString(S, "SMTPServer", "");
    const std::string PopHost = Ini.ReadString(S, "POPServer", "");
    const std::string Address = Ini.ReadString(S, "ReturnAddress", "");

    Ini.WriteString(S, "PopPort", std::to_string(Account.POPPort));
    Ini.WriteString(S, "SMTPPort", std::to_string(Account.SMTPPort));
    Ini.WriteString(S, "POPServer", Localhost);
    Ini.WriteString(S, "SMTPServer", Localhost);
    // A POPAccount without "@" is only the user name; Eudora then takes the server from
    // POPServer. Writing our server in its place would lose the user name for good.
    if (!User.empty()) Ini.WriteString(S, "POPAccount", User + Localhost);
    // The account is only changed after every write has been made, so a read that throws leaves
    // the record as it was.
    Account.OldPOPPort = OldPop;
    Account.OldSMTPPort = OldSmtp;
    Account.SMTPHost = SmtpHost;
    Account.OldPOPHost = PopHost;
    // Both fields get the old POP server. Uninstall puts OldPOPHost back into POPServer and
    // POPHost back into the server part of POPAccount.
    Account.POPHost = PopHost;
    Account.eMailAddress = Address;
    return true;
}

bool TEudoraHandler::Uninstall(TMailHandlerHost& Host, rAccountVars& Account) {
    const std::string Path = EudoraIniPath(Host.Registry());
    if (!FileExists(Path)) return false;
    TIniFile Ini(Path);
    const std::string S = EudoraSection(Account.AccountName);
    const std::string User = UserPart(Ini.ReadString(S, "POPAccount", ""));
    Ini.WriteString(S, "PopPort", std::to_string(Account.OldPOPPort));
    Ini.WriteString(S, "SMTPPort", std::to_string(Account.OldSMTPPort));
    Ini.WriteString(S, "POPServer", Account.OldPOPHost);
    Ini.WriteString(S, "SMTPServer", Account.SMTPHost);
    // Only the server after the user's last "@" is replaced. The user name read from the file is
    // kept.
    if (!User.empty()) Ini.WriteString(S, "POPAccount", User + Account.POPHost);
    return true;
}

bool TEudoraHandler::Verify(TMailHandlerHost& Host, rAccountVars& Account) {
    const std::string Path = EudoraIniPath(Host.Registry());
    if (!FileExists(Path)) return false;
    TIniFile Ini(Path);
    const std::string S = EudoraSection(Account.AccountName);
    Account.eMailAddress = Ini.ReadString(S, "ReturnAddress", "");
    // Strings are compared rather than numbers. With SMTPPort missing, the default "25" matches a
    // record whose SMTPPort is 25, while a stored "0025" would not.
    return Ini.ReadString(S, "POPServer", "") == Localhost &&
           Ini.ReadString(S, "SMTPServer", "") == Localhost &&
           Ini.ReadString(S, "SMTPPort", "25") == std::to_string(Account.SMTPPort) &&
           Ini.ReadString(S, "PopPort", "110") == std::to_string(Account.POPPort);
}

// ---------------------------------------------------------------------------------------------
// Pegasus Mail

bool TPegasusHandler::Enumerate(TMailHandlerHost& Host, int HandlerIndex) {
    TRegistry& Reg = Host.Registry();
    Reg.SetRootKey(HKEY_CURRENT_USER);
    // Only the key's presence is checked. Whether the definition files can be read is first found
    // out by Run.
    if (!Reg.KeyExists(PegasusBaseKey)) return false;
    Host.AddLabel("Pegasus Mail", HandlerIndex, false);
    return true;
}

namespace {

// One definition file, changed in memory. False when it has no lines or, for verify, when a
// line no longer points at us.
bool ProcessDefinition(TLineFile& File, int Op, std::string& StoredHost, int LocalPort,
                       int& OldPort) {
    // Each line is split at its first colon. A line without one is treated as a key with an empty
    // value.
    if (File.Lines.empty()) return false;
    for (std::string& Line : File.Lines) {
        const size_t Colon = Line.find(':');
        const std::string Key = TrimBlanks(Line.substr(0, Colon));
        const std::string Rest =
            Colon == std::string::npos ? std::string() : Line.substr(Colon + 1);
        if (Key == "Host") {
            // Install keeps the old host in StoredHost and the old port in OldPort before
            // replacing both with the local values.
            if (Op == 0) {
                StoredHost = TrimBlanks(Rest);
                Line = "Host     : LOCALHOST";
            } else if (Op == 1) {
                if (TrimBlanks(Rest) == Localhost) {
                    Line = "Host     : " + StoredHost;
                    StoredHost.clear();
                }
            } else if (Line != "Host     : LOCALHOST") {
                return false;
            }
        } else if (Key == "Port") {
            if (Op == 0) {
                OldPort = PortNumber(Rest);
                Line = "Port     :" + std::to_string(LocalPort);
            } else if (Op == 1) {
                if (PortNumber(Rest) == LocalPort) Line = "Port      :" + std::to_string(OldPort);
            } else if (Line != "Port     :" + std::to_string(LocalPort)) {
                return false;
            }
        }
    }
    return true;
}

} // namespace

bool TPegasusHandler::Run(TMailHandlerHost& Host, rAccountVars& Account, TOperation Op) {
    TRegistry& Reg = Host.Registry();
    Reg.SetRootKey(HKEY_CURRENT_USER);
    if (!Reg.OpenKeyReadOnly(PegasusBaseKey)) return false;
    std::string Base;
    try {
        Base = ReadRegValue(Reg, "").AsString();
    } catch (...) {
        Reg.CloseKey();
        throw;
    }
    Reg.CloseKey();
    const std::string BaseDir = WinePathToLinux(Base);
    // The Pegasus base directory comes from the key's default value. ResolveNoCase matches each
    // path part without regard to case, because the Linux file system is case-sensitive.
    TIniFile Pmail(ResolveNoCase(BaseDir + "/Mail/Admin/PMAIL.ini"));
    Account.eMailAddress = Pmail.ReadString(PegasusSection, "Internet E-mail Address", "");
    const std::string SmtpName =
        BeforeFirst(Pmail.ReadString(PegasusSection, "SMTP Definition", ""), ',');
    const std::string PopName =
        BeforeFirst(Pmail.ReadString(PegasusSection, "POP3 Definition", ""), ',');
    if (SmtpName.empty() || PopName.empty()) return false;

    // An unreadable definition file throws rather than returning false, so the caller's step ends
    // with this message.
    auto Load = [&](const std::string& Name, TLineFile& File) {
        std::string Path = ResolveNoCase(BaseDir + "/mail/admin/" + Name);
        if (!FileExists(Path) || !File.Load(Path))
            throw Exception("The Pegasus Mail definition file " + Path + " cannot be read.");
        return Path;
    };
    // Both files are changed in memory and written only when both succeeded, so a failure
    // never leaves Pegasus Mail with one server changed and the other not.
    rAccountVars A = Account;
    TLineFile Smtp, Pop;
    const std::string SmtpPath = Load(SmtpName, Smtp);
    if (!ProcessDefinition(Smtp, Op, A.SMTPHost, A.SMTPPort, A.OldSMTPPort)) return false;
    const std::string PopPath = Load(PopName, Pop);
    if (!ProcessDefinition(Pop, Op, A.POPHost, A.POPPort, A.OldPOPPort)) return false;
    // Verify changes nothing on disk. It still copies A back, which has the same values as before.
    if (Op != opVerify) {
        Smtp.Save(SmtpPath);
        Pop.Save(PopPath);
    }
    Account = A;
    return true;
}
