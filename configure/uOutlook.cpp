/*
 * Redirects the mail accounts that Outlook Express and Outlook keep in the current user's
 * registry, and puts them back. Enumerate walks a kind's accounts key and adds a label of prefix
 * plus account name for each account it accepts. Run finds the account named by the text after the
 * label's colon and hands its open key to InstallOn, UninstallOn or VerifyOn. Install points both
 * servers at LOCALHOST and both ports at the record's, keeping the old hosts and ports in the
 * record, and uninstall writes them back from it. The rRegValue helpers let that code ignore
 * whether a value is a string, a number or a UTF-16LE byte block.
 */
#include "configure/uOutlook.h"
#include "common/uVxUtil.h"

#include <algorithm>

#include "configure/uMailFiles.h"
#include "platform/uRegistry.h"

using namespace mailfiles;

namespace {

// The steps of the walk, for the helpers it calls.
using enum TOperationHandler::TOperation;

const char* const Localhost = "LOCALHOST";
const char* const OfficeKey = "\\Software\\Microsoft\\Office";
const char* const ProfilesKey =
    "\\Software\\Microsoft\\Windows NT\\CurrentVersion\\Windows Messaging Subsystem\\Profiles\\";
const char* const ProfileAccounts = "\\9375CFF0413111D3B88A00104B2A6676";

// The registry places of one kind of Outlook. ok9x fills in neither key, because its accounts sit
// under each Office version and are found through AccountsKey9x.
struct rKindInfo {
    std::string ProfileKey; // must exist first; empty when the kind has none
    std::string AccountsKey;
    std::string Prefix; // of the label
};

rKindInfo KindInfo(TOutlookKind Kind) {
    switch (Kind) {
    case okExpress:
        return {"", "\\Software\\Microsoft\\Internet Account Manager\\Accounts",
                "Outlook Express: "};
    case ok9x:
        return {"", "", "Outlook: "};
    case ok200x:
        return {"", "\\Software\\Microsoft\\Office\\Outlook\\OMI Account Manager\\Accounts",
                "Outlook 2000 or Express Imported: "};
    case okXP:
        return {std::string(ProfilesKey) + "Outlook",
                std::string(ProfilesKey) + "Outlook" + ProfileAccounts, "XP- Outlook: "};
    case okXPb:
        return {std::string(ProfilesKey) + "Microsoft Outlook Internet Settings",
                std::string(ProfilesKey) + "Microsoft Outlook Internet Settings" + ProfileAccounts,
                "XPb- Outlook: "};
    }
    return {};
}

// For Version "9.0" this gives \Software\Microsoft\Office\9.0\Outlook\Internet Account
// Manager\Accounts.
std::string AccountsKey9x(const std::string& Version) {
    return std::string(OfficeKey) + "\\" + Version +
           "\\Outlook\\Internet Account Manager\\Accounts";
}

// Office subkeys such as "9.0" pass, and a name such as "Common" is skipped.
bool IsVersionName(const std::string& Name) {
    return !Name.empty() && Name[0] >= '0' && Name[0] <= '9';
}

// The account's address: "SMTP Email Address", or "Email" where that is empty.
std::string AccountAddress(TRegistry& Reg) {
    std::string Address = ReadRegValue(Reg, "SMTP eMail Address").AsString();
    if (Address.empty()) Address = ReadRegValue(Reg, "Email").AsString();
    return Address;
}

// A port as the program holds it; missing, not a number or 0 gives the usual port.
int PortOrDefault(const rRegValue& V, int Default) {
    try {
        // A stored "0" for the SMTP port gives 25, and text that is not a number raises
        // EConvertError and also gives the default.
        const int Port = V.IsEmpty() ? 0 : V.AsInteger();
        return Port == 0 ? Default : Port;
    } catch (const EConvertError&) {
        return Default;
    }
}

// Unlike PortOrDefault, a missing or unreadable port reads 0, so uninstall compares the port as it
// stands and puts in no default of its own.
int PortOrZero(const rRegValue& V) {
    try {
        return V.IsEmpty() ? 0 : V.AsInteger();
    } catch (const EConvertError&) {
        return 0;
    }
}

// "LOCALHOST" into a server value. A byte block too small for it (an XP profile whose server
// name was shorter) is grown to hold it with its terminator: cut to the block's size the name
// would point the account nowhere, and the next check would drop it with its old server lost.
void WriteLocalhost(TRegistry& Reg, const std::string& Name) {
    TRegDataInfo Info;
    const std::string Text = Localhost;
    // Two bytes per character plus a two-byte terminator: "LOCALHOST" has 9 characters, so 20
    // bytes.
    const int Needed = static_cast<int>(2 * (Text.size() + 1));
    // Only an existing non-string value shorter than 20 bytes is rebuilt here. Strings, larger
    // blocks and missing values go through WriteRegValue as present.
    if (Reg.GetDataInfo(Name, Info) && Info.RegData != rdString && Info.DataSize < Needed) {
        std::string Block(static_cast<size_t>(Needed), '\0');
        for (size_t I = 0; I < Text.size(); ++I)
            Block[2 * I] = Text[I];
        Reg.WriteBinaryData(Name, Block);
        return;
    }
    WriteRegValue(Reg, Name, RegText(Text), vfAsPresent);
}

// Every value is read before the first write, so an account whose data cannot be read is
// left exactly as it was.
bool InstallOn(TRegistry& Reg, rAccountVars& A) {
    // All five reads happen before any write, so a read that throws leaves both the key and the
    // record untouched.
    const std::string Smtp = ReadRegValue(Reg, "SMTP Server").AsString();
    const std::string Pop = ReadRegValue(Reg, "POP3 Server").AsString();
    const std::string Address = AccountAddress(Reg);
    const int SmtpPort = PortOrDefault(ReadRegValue(Reg, "SMTP Port"), 25);
    const int PopPort = PortOrDefault(ReadRegValue(Reg, "POP3 Port"), 110);

    // A server already set to LOCALHOST is not written, and its host in the record keeps whatever
    // it held.
    if (Smtp != Localhost) {
        WriteLocalhost(Reg, "SMTP Server");
        A.SMTPHost = Smtp;
    }
    if (Pop != Localhost) {
        WriteLocalhost(Reg, "POP3 Server");
        A.POPHost = Pop;
    }
    A.eMailAddress = Address;
    // The port is written only when it differs, but the old one is always saved. A missing SMTP
    // Port saves 25 as OldSMTPPort.
    if (SmtpPort != A.SMTPPort) WriteRegValue(Reg, "SMTP Port", RegNumber(A.SMTPPort), vfInteger);
    A.OldSMTPPort = SmtpPort;
    if (PopPort != A.POPPort) WriteRegValue(Reg, "POP3 Port", RegNumber(A.POPPort), vfInteger);
    A.OldPOPPort = PopPort;
    return true;
}

bool UninstallOn(TRegistry& Reg, rAccountVars& A) {
    const std::string Smtp = ReadRegValue(Reg, "SMTP Server").AsString();
    const std::string Pop = ReadRegValue(Reg, "POP3 Server").AsString();
    const int SmtpPort = PortOrZero(ReadRegValue(Reg, "SMTP Port"));
    const int PopPort = PortOrZero(ReadRegValue(Reg, "POP3 Port"));

    // A server that already said LOCALHOST before the install left no host in the record;
    // writing that empty host back would lose the server altogether.
    if (Smtp == Localhost) {
        if (!A.SMTPHost.empty())
            WriteRegValue(Reg, "SMTP Server", RegText(A.SMTPHost), vfAsPresent);
        A.SMTPHost.clear();
    }
    if (Pop == Localhost) {
        if (!A.POPHost.empty()) WriteRegValue(Reg, "POP3 Server", RegText(A.POPHost), vfAsPresent);
        A.POPHost.clear();
    }
    A.eMailAddress.clear();
    // The old port goes back only while the port still equals the one the install wrote. Zeroing
    // the record's port then marks it as restored.
    if (SmtpPort == A.SMTPPort) {
        WriteRegValue(Reg, "SMTP Port", RegNumber(A.OldSMTPPort), vfInteger);
        A.SMTPPort = 0;
    }
    if (PopPort == A.POPPort) {
        WriteRegValue(Reg, "POP3 Port", RegNumber(A.OldPOPPort), vfInteger);
        A.POPPort = 0;
    }
    return true;
}

bool VerifyOn(TRegistry& Reg, rAccountVars& A) {
    // The address is refreshed even when the check below fails.
    A.eMailAddress = AccountAddress(Reg);
    // The account counts as installed only when both servers say LOCALHOST and both ports equal
    // the record's.
    return ReadRegValue(Reg, "SMTP Server").AsString() == Localhost &&
           ReadRegValue(Reg, "POP3 Server").AsString() == Localhost &&
           ReadRegValue(Reg, "SMTP Port").AsInteger() == A.SMTPPort &&
           ReadRegValue(Reg, "POP3 Port").AsInteger() == A.POPPort;
}

} // namespace

std::string rRegValue::AsString() const {
    switch (Kind) {
    case rvString:
        return Text;
    case rvInteger:
        return std::to_string(Number);
    default:
        return std::string();
    }
}

int rRegValue::AsInteger() const {
    if (Kind == rvInteger) return Number;
    return PortNumber(Text);
}

rRegValue RegText(const std::string& Text) {
    rRegValue V;
    V.Kind = rRegValue::rvString;
    V.Text = Text;
    return V;
}

rRegValue RegNumber(int Number) {
    rRegValue V;
    V.Kind = rRegValue::rvInteger;
    V.Number = Number;
    return V;
}

rRegValue ReadRegValue(TRegistry& Reg, const std::string& Name) {
    TRegDataInfo Info;
    // A missing value or one of zero size reads as empty, whatever its type.
    if (!Reg.GetDataInfo(Name, Info) || Info.DataSize <= 0) return rRegValue();
    switch (Info.RegData) {
    case rdString:
        return RegText(Reg.ReadString(Name));
    case rdInteger:
        return RegNumber(Reg.ReadInteger(Name));
    case rdBinary: {
        // Blocks over MaxTextBlock raise an Exception, which Run and Run9x turn into a false
        // result.
        if (Info.DataSize > MaxTextBlock)
            throw Exception("The registry value \"" + Name + "\" is too large (" +
                            std::to_string(Info.DataSize) + " bytes).");
        const std::string Bytes = Reg.ReadBinaryData(Name);
        std::string Text;
        // Only even offsets are read and zero bytes are dropped, so the block L\0O\0\0\0 reads as
        // "LO".
        for (size_t I = 0; I < Bytes.size(); I += 2)
            if (Bytes[I] != '\0') Text += Bytes[I];
        return RegText(Text);
    }
    default:
        return rRegValue();
    }
}

void WriteRegValue(TRegistry& Reg, const std::string& Name, const rRegValue& Value,
                   TValueForm Form) {
    switch (Form) {
    case vfString:
        Reg.WriteString(Name, Value.AsString());
        return;
    case vfInteger:
        Reg.WriteInteger(Name, Value.AsInteger());
        return;
    case vfAsPresent:
        break;
    }
    // As present: an existing string is rewritten as a string. Otherwise the text is spread over
    // the even offsets of a block.
    const std::string Text = Value.AsString();
    TRegDataInfo Info;
    const bool Exists = Reg.GetDataInfo(Name, Info);
    if (Exists && Info.RegData == rdString) {
        Reg.WriteString(Name, Text);
        return;
    }
    // An existing block keeps its size, so a 12-byte block takes only "LOCALH" of "LOCALHOST". A
    // missing value gets twice the text's length, with no terminator.
    const size_t Size = Exists ? static_cast<size_t>(std::max(Info.DataSize, 0)) : 2 * Text.size();
    std::string Block(Size, '\0');
    for (size_t I = 0; I < Text.size() && I < Size / 2; ++I)
        Block[2 * I] = Text[I];
    Reg.WriteBinaryData(Name, Block);
}

bool TOutlookHandler::Enumerate(TMailHandlerHost& Host, int HandlerIndex) {
    TRegistry& Reg = Host.Registry();
    Reg.SetRootKey(HKEY_CURRENT_USER);
    const rKindInfo K = KindInfo(FKind);
    bool Any = false;
    // ok9x has no single accounts key, so each Office version's key is walked in turn and labelled
    // by account key name.
    if (FKind == ok9x) {
        if (!Reg.OpenKeyReadOnly(OfficeKey)) return false;
        // The names are fetched once before the loop, so opening subkeys inside it does not change
        // what is walked.
        for (const std::string& Version : Reg.GetKeyNames()) {
            if (!IsVersionName(Version)) continue;
            const std::string Accounts = AccountsKey9x(Version);
            if (!Reg.OpenKeyReadOnly(Accounts)) continue;
            for (const std::string& Key : Reg.GetKeyNames()) {
                // A subkey that cannot be opened ends the walk with false, and the labels already
                // added stay.
                if (!Reg.OpenKeyReadOnly(Accounts + "\\" + Key)) {
                    Reg.CloseKey();
                    return false;
                }
                if (Reg.ValueExists("SMTP Server")) {
                    Host.AddLabel(K.Prefix + Key, HandlerIndex, false);
                    Any = true;
                }
            }
        }
        Reg.CloseKey();
        return Any;
    }
    // The XP kinds count only when their Outlook profile key exists.
    if (!K.ProfileKey.empty() && !Reg.KeyExists(K.ProfileKey)) return false;
    if (!Reg.OpenKeyReadOnly(K.AccountsKey)) return false;
    for (const std::string& Key : Reg.GetKeyNames()) {
        if (!Reg.OpenKeyReadOnly(K.AccountsKey + "\\" + Key)) {
            Reg.CloseKey();
            return false;
        }
        // Only keys with an address value are labelled, and the label carries the Account Name
        // value.
        if (Reg.ValueExists("Email") || Reg.ValueExists("SMTP Email Address")) {
            Host.AddLabel(K.Prefix + ReadRegValue(Reg, "Account Name").AsString(), HandlerIndex,
                          false);
            Any = true;
        }
    }
    Reg.CloseKey();
    return Any;
}

namespace {

// Op 0 installs, 1 uninstalls, and any other value verifies.
bool RunOn(TRegistry& Reg, rAccountVars& A, int Op) {
    switch (Op) {
    case 0:
        return InstallOn(Reg, A);
    case 1:
        return UninstallOn(Reg, A);
    default:
        return VerifyOn(Reg, A);
    }
}

} // namespace

bool TOutlookHandler::Run(TMailHandlerHost& Host, rAccountVars& Account, TOperation Op) {
    TRegistry& Reg = Host.Registry();
    Reg.SetRootKey(HKEY_CURRENT_USER);
    if (FKind == ok9x) return Run9x(Reg, Account, Op);
    const rKindInfo K = KindInfo(FKind);
    bool Result = false;
    try {
        if (!K.ProfileKey.empty() && !Reg.KeyExists(K.ProfileKey)) return false;
        // The label "XP- Outlook: Work" gives "Work". Only the first colon splits, so colons
        // inside the name are kept.
        const std::string Sought = TrimBlanks(AfterFirst(Account.AccountName, ':'));
        if (Reg.OpenKeyReadOnly(K.AccountsKey)) {
            for (const std::string& Key : Reg.GetKeyNames()) {
                const std::string Path = K.AccountsKey + "\\" + Key;
                // The key is opened writable for the change, and a failure ends the search with a
                // false result.
                if (!Reg.OpenKey(Path, false)) break;
                if (SameText(TrimBlanks(ReadRegValue(Reg, "Account Name").AsString()), Sought)) {
                    Result = RunOn(Reg, Account, Op);
                    break;
                }
            }
        }
    } catch (const std::exception&) {
        Result = false;
    }
    Reg.CloseKey();
    return Result;
}

// The same account may live under several Office versions; each of them is changed. Each
// version starts from the record as it came in, so that undoing the first one does not empty
// the hosts and ports the second one must get back.
bool TOutlookHandler::Run9x(TRegistry& Reg, rAccountVars& Account, TOperation Op) {
    const std::string Sought = TrimBlanks(AfterFirst(Account.AccountName, ':'));
    if (!Reg.OpenKeyReadOnly(OfficeKey)) return false;
    const std::vector<std::string> Versions = Reg.GetKeyNames();
    // The record as it came in is kept for each version's uninstall.
    const rAccountVars Original = Account;
    bool Result = false;
    for (const std::string& Version : Versions) {
        if (!IsVersionName(Version)) continue;
        try {
            const std::string Accounts = AccountsKey9x(Version);
            if (!Reg.OpenKeyReadOnly(Accounts)) continue;
            for (const std::string& Key : Reg.GetKeyNames()) {
                // Here the key name itself must equal Sought exactly, because 9x labels are built
                // from key names.
                if (Key != Sought) continue;
                if (!Reg.OpenKey(Accounts + "\\" + Key, false)) break;
                // Install and verify carry forward the record left by the last success. Uninstall
                // always starts from Original.
                rAccountVars Copy = Op == opUninstall ? Original : Account;
                Result = RunOn(Reg, Copy, Op);
                // The record changes only on success, so a failed version leaves it as the
                // previous one left it.
                if (Result) Account = Copy;
                break;
            }
        } catch (const std::exception&) {
            // Result ends as the outcome of the last version holding the account. Versions without
            // the accounts key leave it unchanged.
            Result = false;
        }
    }
    Reg.CloseKey();
    return Result;
}
