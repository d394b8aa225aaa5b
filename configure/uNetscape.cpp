/*
 * Finds the prefs.js files of Netscape 4.x, Netscape/Mozilla 6 and 7, and Thunderbird, lists their
 * POP3 accounts as labels, and rewrites a chosen account to use the local listener. For a chosen
 * label, install points host, port and, for Thunderbird, connection security at the local
 * listener, and uninstall puts the recorded values back. Each Run loads the file into a TLineFile
 * and edits a copy of the account record while walking the pref lines. Only after the walk
 * completes does it save the file and copy the record back to the caller, so a failing verify
 * changes neither. A label's text before its first colon leads back to the installation or
 * profile. The text after the colon names the account.
 */
#include "configure/uNetscape.h"

#include <algorithm>
#include <charconv>
#include <filesystem>

#include "common/uVxUtil.h"
#include "configure/uMailFiles.h"
#include "configure/uOutlook.h"
#include "platform/uDialogs.h"
#include "platform/uIniFile.h"
#include "platform/uRegistry.h"
#include "platform/uTlsSecurity.h"
#include "stores/uFNAccounts.h"

using namespace mailfiles;
namespace fs = std::filesystem;

namespace {

// The steps of the walk, for the helpers it calls.
using enum TOperationHandler::TOperation;

// The host written into each pref on install. Verify compares the host part before any ':' against
// it.
const char* const Localhost = "LOCALHOST";

// A value of the open registry key as text; "" when the key or value is missing.
std::string RegString(TRegistry& Reg, const std::string& Key, const std::string& Name) {
    // The root is set on every call so the read does not depend on whatever root the shared Reg
    // was last given.
    Reg.SetRootKey(HKEY_CURRENT_USER);
    if (!Reg.OpenKeyReadOnly(Key)) return std::string();
    std::string Value;
    try {
        Value = ReadRegValue(Reg, Name).AsString();
    } catch (...) {
        // Closing before rethrowing keeps a failed read from leaving the key open for the next
        // user of Reg.
        Reg.CloseKey();
        throw;
    }
    Reg.CloseKey();
    return Value;
}

// "X:\..." -> the Linux folder of DriveRelative on that drive, searched for "Prefs.js".
std::string SearchPrefs(const std::string& Drive, const std::string& DriveRelative) {
    // Drive is a letter such as "C". The Wine path is resolved case-insensitively before the
    // directory test and the tree search.
    const std::string Dir = ResolveNoCase(WinePathToLinux(Drive + ":" + DriveRelative));
    std::error_code Ec;
    if (!fs::is_directory(Dir, Ec)) return std::string();
    return FindFileInTree(Dir, "Prefs.js", true);
}

// user_pref( before the first quote, any case; Rest gets what follows that quote.
bool IsUserPref(const std::string& Line, std::string& Rest) {
    const size_t Quote = Line.find('"');
    // The text before the first quote must equal "user_pref(" with A-Z folding and no blanks, so
    // "user_pref (" or a leading blank does not count.
    if (Quote == std::string::npos || !SameText(Line.substr(0, Quote), "User_Pref(")) return false;
    Rest = Line.substr(Quote + 1);
    return true;
}

// The quoted value of a used line: after the first comma, up to the next quote.
std::string QuotedValue(const std::string& Rest) {
    // For Rest `key", "pop.example:110");`, the text after the comma is trimmed and its opening
    // quote dropped, then cut at the next quote, giving "pop.example:110".
    std::string V = TrimBlanks(AfterFirst(Rest, ','));
    V = TrimLeadingChar('"', V);
    return TrimBlanks(BeforeFirst(V, '"'));
}

// A bare value: after the first comma up to the first ")".
std::string NumberValue(const std::string& Rest) {
    // For Rest `key", 110);`, the result is "110".
    return TrimBlanks(BeforeFirst(AfterFirst(Rest, ','), ')'));
}

std::string Pref(const std::string& Key, const std::string& QuotedText) {
    // Builds a fresh line in the canonical form. The old line's spacing and any text after its
    // ");" are not kept.
    return "user_pref(\"" + Key + "\", \"" + QuotedText + "\");";
}

std::string PrefNumber(const std::string& Key, int Number) {
    return "user_pref(\"" + Key + "\", " + std::to_string(Number) + ");";
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Line operations

int FindPrefLine(const std::vector<std::string>& Lines, const std::string& Text) {
    // Returns the first line that starts with Text under A-Z folding, or -1. Callers that end Text
    // with the key's closing quote keep account1 from also matching account10.
    for (size_t I = 0; I < Lines.size(); ++I)
        if (StartsText(Lines[I], Text)) return static_cast<int>(I);
    return -1;
}

// Skips the quoted key, cuts at the first ')', drops the separating comma and every double quote.
// Both `user_pref("k", "x");` and `user_pref("k", 995);` work, giving x and 995.
std::string PrefLineValue(const std::string& Line) {
    const size_t Open = Line.find('"');
    if (Open == std::string::npos) return std::string();
    const size_t Close = Line.find('"', Open + 1);
    if (Close == std::string::npos) return std::string();
    std::string V = Line.substr(Close + 1);
    V = BeforeFirst(V, ')');
    V = TrimLeadingChar(',', TrimBlanks(V));
    V = RemoveChars(V, "\"");
    return TrimBlanks(V);
}

std::string ReplacePrefValue(const std::string& Line, const std::string& Value) {
    // The comma after the quoted key: a value may hold commas of its own ("Smith, John").
    const size_t Open = Line.find('"');
    const size_t Close = Open == std::string::npos ? Open : Line.find('"', Open + 1);
    // If the key's quotes are incomplete, the last comma on the line is used instead.
    const size_t Comma = Close == std::string::npos ? Line.rfind(',') : Line.find(',', Close + 1);
    if (Comma == std::string::npos) return Line;
    // The new value is quoted exactly when a quote followed the comma. So `user_pref("k", 110);`
    // with "2500" gives `user_pref("k", 2500);`, and a line without a comma comes back unchanged.
    const bool Quoted = Line.find('"', Comma) != std::string::npos;
    return Line.substr(0, Comma + 1) + " " + (Quoted ? "\"" + Value + "\"" : Value) + ");";
}

// ---------------------------------------------------------------------------------------------
// Where prefs.js is

std::string Netscape4Prefs(TRegistry& Reg, const std::string& Profile) {
    // The profile's prefs.js is looked for under Users\<Profile> relative to ParentPath of the
    // install directory, then resolved case-insensitively on the Linux side.
    const std::string Dir =
        RegString(Reg, "\\Software\\Netscape\\Netscape Navigator\\Main", "Install Directory");
    if (Dir.empty()) return std::string();
    return ResolveNoCase(
        WinePathToLinux(ParentPath(Dir, 1) + "\\Users\\" + Profile + "\\prefs.js"));
}

// VersionName is the subkey under Software\Mozilla, such as "Netscape 7.2". Only the drive letter
// of PathToExe is used, and the default user's profile tree on that drive is searched.
std::string Netscape67Prefs(TRegistry& Reg, const std::string& VersionName) {
    const std::string Exe =
        RegString(Reg, "\\Software\\Mozilla\\" + VersionName + "\\bin", "PathToExe");
    if (Exe.empty()) return std::string();
    return SearchPrefs(BeforeFirst(Exe, ':'),
                       "\\Documents and Settings\\Default\\Application Data\\Mozilla\\Profiles");
}

// Tries the Documents and Settings tree for the login name first, then the Wine users folder with
// each of the two application-data layouts. The first tree that yields a prefs.js wins.
std::string ThunderbirdWinePrefs(TRegistry& Reg) {
    const std::string Key = "\\Software\\Mozilla\\Mozilla Thunderbird";
    const std::string Version = RegString(Reg, Key, "CurrentVersion");
    if (Version.empty()) return std::string();
    const std::string Folder =
        RegString(Reg, Key + "\\" + Version + "\\Main", "Program Folder Path");
    if (Folder.empty()) return std::string();
    const std::string Drive = BeforeFirst(Folder, ':');
    const std::string User = GetLoginName();
    std::string Found = SearchPrefs(Drive, "\\Documents and Settings\\" + User +
                                               "\\Application Data\\Thunderbird\\Profiles");
    // Wine keeps a user's folders under "users", as the Windows versions after XP do.
    for (const char* Roaming : {"\\Application Data", "\\AppData\\Roaming"})
        if (Found.empty())
            Found = SearchPrefs(Drive, "\\users\\" + User + Roaming + "\\Thunderbird\\Profiles");
    return Found;
}

// Chooses one profile from profiles.ini in three passes. First the Default of the first Install
// section that has one. Then the first Profile section with Default=1. Then the first Profile
// section with any Path.
rLinuxThunderbird FindLinuxThunderbird(const std::string& Home) {
    rLinuxThunderbird R;
    if (Home.empty()) return R;
    const std::string Root = Home + "/.thunderbird";
    const std::string IniName = Root + "/profiles.ini";
    if (!FileExists(IniName)) return R;
    TIniFile Ini(IniName);
    const std::vector<std::string> Sections = Ini.ReadSections();
    std::string Chosen; // the profile's Path as profiles.ini gives it
    bool Relative = true;
    // An Install section gives only a path, so its relativity comes from the Profile section with
    // the same Path. If there is none, a leading '/' marks it as absolute.
    auto RelativeOf = [&](const std::string& Path) {
        for (const auto& S : Sections)
            if (StartsText(S, "Profile") && Ini.ReadString(S, "Path", "") == Path)
                return Ini.ReadString(S, "IsRelative", "1") != "0";
        return !Path.empty() && Path[0] != '/';
    };
    for (const auto& S : Sections)
        if (StartsText(S, "Install") && !Ini.ReadString(S, "Default", "").empty()) {
            Chosen = Ini.ReadString(S, "Default", "");
            Relative = RelativeOf(Chosen);
            break;
        }
    if (Chosen.empty())
        for (const auto& S : Sections)
            if (StartsText(S, "Profile") && Ini.ReadString(S, "Default", "0") == "1" &&
                !Ini.ReadString(S, "Path", "").empty()) {
                Chosen = Ini.ReadString(S, "Path", "");
                Relative = Ini.ReadString(S, "IsRelative", "1") != "0";
                break;
            }
    if (Chosen.empty())
        for (const auto& S : Sections)
            if (StartsText(S, "Profile") && !Ini.ReadString(S, "Path", "").empty()) {
                Chosen = Ini.ReadString(S, "Path", "");
                Relative = Ini.ReadString(S, "IsRelative", "1") != "0";
                break;
            }
    if (Chosen.empty()) return R;
    // A relative Path of "abc.default" gives Home + "/.thunderbird/abc.default", with prefs.js
    // inside it.
    R.ProfileDir = Relative ? Root + "/" + Chosen : Chosen;
    R.Prefs = R.ProfileDir + "/prefs.js";
    const std::string Compat = R.ProfileDir + "/compatibility.ini";
    if (FileExists(Compat))
        R.Version =
            BeforeFirst(TIniFile(Compat).ReadString("Compatibility", "LastVersion", ""), '_');
    return R;
}

// ---------------------------------------------------------------------------------------------
// Netscape 4.x

bool TNetscape4Handler::Enumerate(TMailHandlerHost& Host, int HandlerIndex) {
    TRegistry& Reg = Host.Registry();
    Reg.SetRootKey(HKEY_CURRENT_USER);
    // Each subkey of this key is a profile name and becomes one label. The result is false when
    // the key is missing or has no subkeys.
    if (!Reg.OpenKeyReadOnly("\\Software\\Netscape\\Netscape Navigator\\biff\\Users")) return false;
    const std::vector<std::string> Profiles = Reg.GetKeyNames();
    Reg.CloseKey();
    for (const auto& P : Profiles)
        Host.AddLabel("Netscape 4.x: " + P, HandlerIndex, false);
    return !Profiles.empty();
}

bool TNetscape4Handler::Run(TMailHandlerHost& Host, rAccountVars& Account, TOperation Op) {
    const std::string Path =
        Netscape4Prefs(Host.Registry(), TrimBlanks(AfterFirst(Account.AccountName, ':')));
    TLineFile File;
    if (!FileExists(Path) || !File.Load(Path)) return false;
    // Edits go to the copy A, and Account is overwritten only after the whole walk has completed.
    rAccountVars A = Account;
    bool Changed = false;
    // Each row ties a pref key to the host and old-port fields it fills, through pointers into A,
    // and to the local port to write.
    struct rServer {
        const char* Key;
        std::string* Host;
        int* OldPort;
        int DefaultPort;
        int LocalPort;
    };
    const rServer Servers[] = {
        {"network.hosts.pop_server", &A.POPHost, &A.OldPOPPort, 110, A.POPPort},
        {"network.hosts.smtp_server", &A.SMTPHost, &A.OldSMTPPort, 25, A.SMTPPort},
    };
    for (std::string& Line : File.Lines) {
        std::string Rest;
        if (!IsUserPref(Line, Rest)) continue;
        const std::string Value = QuotedValue(Rest);
        // The address is read on every operation, so even a verify refreshes Account.eMailAddress.
        if (StartsText(Rest, "mail.identity.useremail\", \"")) {
            A.eMailAddress = Value;
            continue;
        }
        for (const rServer& S : Servers) {
            if (!StartsText(Rest, std::string(S.Key) + "\", \"")) continue;
            if (Op == opInstall) {
                *S.Host = BeforeFirst(Value, ':');
                const std::string Port = AfterFirst(Value, ':');
                *S.OldPort = Port.empty() ? S.DefaultPort : PortNumber(Port);
                Line = Pref(S.Key, std::string(Localhost) + ":" + std::to_string(S.LocalPort));
                Changed = true;
            } else if (Op == opUninstall) {
                std::string Server = *S.Host;
                // The default port is left off, so an install and uninstall of "pop.example"
                // writes back "pop.example", not "pop.example:110".
                if (*S.OldPort != S.DefaultPort) Server += ":" + std::to_string(*S.OldPort);
                Line = Pref(S.Key, Server);
                Changed = true;
            } else if (BeforeFirst(Value, ':') != Localhost) {
                return false;
            }
        }
    }
    // The file is written only when some line was replaced.
    if (Changed) File.Save(Path);
    Account = A;
    return true;
}

// ---------------------------------------------------------------------------------------------
// Netscape 6 and 7

const char* const TNetscape67Handler::MainRequired =
    "Netscape 7.2 requires the '(Main)' account to be installed first.";

bool TNetscape67Handler::Enumerate(TMailHandlerHost& Host, int HandlerIndex) {
    TRegistry& Reg = Host.Registry();
    Reg.SetRootKey(HKEY_CURRENT_USER);
    if (!Reg.OpenKeyReadOnly("\\Software\\Mozilla")) return false;
    const std::vector<std::string> Names = Reg.GetKeyNames();
    Reg.CloseKey();
    for (const auto& Name : Names) {
        // A name such as "Netscape 7.2" is split at its first blank, and the rest must parse in
        // full as a number.
        const size_t Blank = Name.find(' ');
        if (Blank == std::string::npos) continue;
        const std::string Text = Name.substr(Blank + 1);
        float Number = 0;
        auto [Ptr, Ec] = std::from_chars(Text.data(), Text.data() + Text.size(), Number);
        if (Text.empty() || Ec != std::errc() || Ptr != Text.data() + Text.size()) continue;
        // Above 7.1 the 7.2 profile's accounts are listed. Exactly 7.1, or anything above 7.0,
        // gets one generic label. 7.0 or lower gets none.
        if (Number > 7.1f)
            Enumerate72(Host, HandlerIndex);
        else if (Number > 7.0f)
            Host.AddLabel("Netscape " + Text + ": account", HandlerIndex, false);
    }
    // True whenever the Mozilla key has any subkeys, even when none produced a label.
    return !Names.empty();
}

void TNetscape67Handler::Enumerate72(TMailHandlerHost& Host, int HandlerIndex) {
    const std::string Path = Netscape67Prefs(Host.Registry(), "Netscape 7.2");
    TLineFile File;
    if (!FileExists(Path) || !File.Load(Path)) return;
    // Sorting a copy leaves the file's own line order alone. The loop only needs membership and a
    // first match.
    std::vector<std::string> Sorted = File.Lines;
    std::sort(Sorted.begin(), Sorted.end(), [](const std::string& A, const std::string& B) {
        return LowerCase(A) < LowerCase(B);
    });
    for (int N = 1; N <= 30; ++N) {
        const std::string Server = "mail.server.server" + std::to_string(N);
        // The whole line must equal this text under A-Z folding, spacing included. A POP3 server
        // written with other spacing is not listed.
        const std::string Type = "user_pref(\"" + Server + ".type\", \"Pop3\");";
        if (std::none_of(Sorted.begin(), Sorted.end(),
                         [&](const std::string& L) { return SameText(L, Type); }))
            continue;
        const int NameLine = FindPrefLine(Sorted, "user_pref(\"" + Server + ".name\"");
        if (NameLine < 0) continue;
        const std::string AfterComma = AfterFirst(Sorted[NameLine], ',');
        // The account name is the text between the first pair of quotes after the first comma.
        const std::string Name = BeforeFirst(AfterFirst(AfterComma, '"'), '"');
        // Server 1 gets the "(Main)" marker, which Run searches for when another server's account
        // needs the main one installed.
        Host.AddLabel((N == 1 ? "Netscape 7.2:(Main) " : "Netscape 7.2: ") + Name, HandlerIndex,
                      false);
    }
}

namespace {

// The server number of an account: the first line naming it on a "server.server" key fixes
// it; the Main account's name is on no such line and gets 1.
int ServerNumber(const std::vector<std::string>& Lines, const std::string& Name) {
    for (const auto& L : Lines) {
        // Name is searched for anywhere in the line, case-sensitively. A line that names it but
        // has no digits after "server.server" gives 0.
        if (L.find(Name) == std::string::npos) continue;
        const std::string Lower = LowerCase(L);
        const size_t P = Lower.find("server.server");
        if (P == std::string::npos) continue;
        // 13 is the length of "server.server", so D starts at the first digit:
        // "mail.server.server3.name" gives 3.
        size_t D = P + 13;
        std::string Digits;
        while (D < L.size() && L[D] >= '0' && L[D] <= '9')
            Digits += L[D++];
        int N = 0;
        std::from_chars(Digits.data(), Digits.data() + Digits.size(), N);
        return N;
    }
    return 1;
}

bool InLocalRange(int Port) {
    // The local listener's port range as these handlers recognise it. An SMTP port inside it is
    // taken as already installed.
    return Port >= 2500 && Port <= 2599;
}

int DigitsOf(const std::string& S) {
    std::string D;
    for (char C : S)
        if (C >= '0' && C <= '9') D += C;
    int N = 0;
    std::from_chars(D.data(), D.data() + D.size(), N);
    return N;
}

// Thunderbird's connection security of a server: 0 plain, 1 and 2 STARTTLS, 3 TLS.
std::string SecurityOfSocketType(const std::string& Value) {
    const int N = DigitsOf(Value);
    // Any other number, including the 0 from an empty value, maps to "None".
    return N == 3 ? "TLS" : N == 1 || N == 2 ? "STARTTLS" : "None";
}

// Maps back to the values Thunderbird reads. STARTTLS always goes back as 2, even when it was
// recorded from a 1.
std::string SocketTypeOf(const std::string& Security) {
    if (SameText(Security, "TLS")) return "3";
    if (SameText(Security, "STARTTLS")) return "2";
    return "0";
}

// Install: records how Thunderbird secured the server in Security and makes its connection to
// the client plain, or STARTTLS (Local "2") for an account with local TLS; Uninstall: restores
// Thunderbird's setting from Security, or, for a record written before it kept one, from the
// provider's Port as the client reads it (TLS on 995 and 465); Verify: false while Thunderbird
// would connect to the loopback listener with a security other than plain or Local. A missing key
// is Thunderbird's plain default and leaves Security to the port.
bool SecureConnection(std::vector<std::string>& L, const std::string& Key, int Op,
                      std::string& Security, int Port, const std::string& Local) {
    const int Line = FindPrefLine(L, "user_pref(\"" + Key + "\"");
    // Wanted is 0 or 2, taken from the digits of Local.
    const int Wanted = DigitsOf(Local);
    if (Line < 0) {
        // A missing line already means plain. So without local TLS nothing is added, and uninstall
        // and verify leave a missing line alone.
        if (Wanted == 0 || Op != opInstall) return true;
        // The line written now would read as Thunderbird's own at a reinstall.
        if (Security.empty()) Security = SecurityName(ParseSecurity(Security, Port));
        L.push_back("user_pref(\"" + Key + "\", " + Local + ");");
        return true;
    }
    const std::string Value = PrefLineValue(L[Line]);
    const int Now = DigitsOf(Value);
    if (Op == opInstall) {
        // A reinstall finds the setting it left and keeps what it recorded then.
        if (Security.empty() || (Now != 0 && Now != Wanted)) Security = SecurityOfSocketType(Value);
        L[Line] = ReplacePrefValue(L[Line], Local);
    } else if (Op == opUninstall) {
        // The recorded security, or the one ParseSecurity derives from Port, goes back as a
        // socket-type number, for example "TLS" as 3.
        L[Line] =
            ReplacePrefValue(L[Line], SocketTypeOf(SecurityName(ParseSecurity(Security, Port))));
    } else if (Now != Wanted && Now != 0) {
        // Plain still reaches a listener with local TLS (it offers STARTTLS, it does not
        // insist), so an account given local TLS after its install stays verified.
        return false;
    }
    return true;
}

} // namespace

bool TNetscape67Handler::Run(TMailHandlerHost& Host, rAccountVars& Account, TOperation Op) {
    // The text before the colon is the registry subkey, such as "Netscape 7.2". The text after it
    // names the account and fixes its server number.
    const std::string Version = TrimBlanks(BeforeFirst(Account.AccountName, ':'));
    const std::string Path = Netscape67Prefs(Host.Registry(), Version);
    TLineFile File;
    if (!FileExists(Path) || !File.Load(Path)) return false;
    const int N = ServerNumber(File.Lines, TrimBlanks(AfterFirst(Account.AccountName, ':')));

    rAccountVars Main;
    // Any server other than 1 needs the installed (Main) record of the same version, because its
    // SMTP host comes from that record.
    if (N != 1) {
        TFNAccounts& Accounts = Host.Accounts();
        // Accounts.Load overwrites the shared Account field, so it is saved before the search and
        // restored after it.
        const rAccountVars Saved = Accounts.Account;
        const std::string MainPrefix = BeforeFirst(Account.AccountName, ':') + ":(Main)";
        bool Found = false;
        for (const auto& S : Accounts.Sections())
            if (StartsText(S, MainPrefix)) {
                Found = Accounts.Load(S);
                Main = Accounts.Account;
                break;
            }
        Accounts.Account = Saved;
        if (!Found || !Main.Installed) {
            Dialogs::Info("Error", MainRequired);
            // The label is unticked and Run fails before the file is touched.
            Host.SetTicked(Account.AccountName, false);
            return false;
        }
    }

    rAccountVars A = Account;
    const std::string Server = "mail.server.server" + std::to_string(N);
    bool Changed = false;
    // Both the realhostname and hostname lines match below, but the missing-port check runs only
    // at the first of them.
    bool PortTested = false;
    for (size_t I = 0; I < File.Lines.size(); ++I) {
        std::string& Line = File.Lines[I];
        std::string Rest;
        if (!IsUserPref(Line, Rest)) continue;
        if (StartsText(Rest, "mail.identity.useremail\", \"")) {
            A.eMailAddress = QuotedValue(Rest);
        } else if (StartsText(Rest, Server + ".realhostname\", \"") ||
                   StartsText(Rest, Server + ".hostname\", \"")) {
            // The line keeps its own key, realhostname or hostname. Either one is pointed at
            // LOCALHOST on install.
            const std::string Key = StartsText(Rest, Server + ".realhostname")
                                        ? Server + ".realhostname"
                                        : Server + ".hostname";
            const std::string Value = QuotedValue(Rest);
            if (Op == opInstall) {
                A.POPHost = Value;
                Line = Pref(Key, Localhost);
                Changed = true;
                if (!PortTested) {
                    PortTested = true;
                    // Without a port line the server uses 110, so one is inserted right after the
                    // host line. The walk meets it at I + 1, records 110 as OldPOPPort, and
                    // replaces it with the local port.
                    if (FindPrefLine(File.Lines, "user_pref(\"" + Server + ".port") < 0)
                        File.Lines.insert(File.Lines.begin() + static_cast<long>(I) + 1,
                                          PrefNumber(Server + ".port", 110));
                }
            } else if (Op == opUninstall) {
                Line = Pref(Key, A.POPHost);
                Changed = true;
            } else if (BeforeFirst(Value, ':') != Localhost) {
                return false;
            }
        } else if (StartsText(Rest, Server + ".port\",")) {
            const std::string Value = NumberValue(Rest);
            if (Op == opInstall) {
                A.OldPOPPort = PortNumber(Value);
                Line = PrefNumber(Server + ".port", A.POPPort);
                Changed = true;
            } else if (Op == opUninstall) {
                Line = PrefNumber(Server + ".port", A.OldPOPPort);
                Changed = true;
            } else if (Value != std::to_string(A.POPPort)) {
                return false;
            }
        } else if (StartsText(Rest, "mail.smtpserver.smtp1.hostname\", \"")) {
            const std::string Value = QuotedValue(Rest);
            const bool IsLocal = SameText(Value, Localhost);
            if (Op == opInstall) {
                // smtp1 is shared. Only server 1 repoints it. Other servers record its provider
                // host: the line's own value while it is not yet local, else the Main record's
                // SMTPHost.
                if (!IsLocal) {
                    A.SMTPHost = Value;
                    if (N == 1) {
                        Line = Pref("mail.smtpserver.smtp1.hostname", Localhost);
                        Changed = true;
                    }
                } else if (N != 1) {
                    A.SMTPHost = Main.SMTPHost;
                }
            } else if (Op == opUninstall) {
                // Only server 1 restores smtp1, and only while the line still reads LOCALHOST
                // under A-Z folding.
                if (N == 1 && IsLocal) {
                    Line = Pref("mail.smtpserver.smtp1.hostname", A.SMTPHost);
                    Changed = true;
                }
            } else if (N == 1 && BeforeFirst(Value, ':') != Localhost) {
                return false;
            }
        } else if (StartsText(Rest, "mail.smtpserver.smtp1.port\", ")) {
            const std::string Value = NumberValue(Rest);
            const int P = DigitsOf(Value);
            // The SMTP port belongs to the main account, so other servers skip this line on every
            // operation.
            if (N != 1) continue;
            if (Op == opInstall) {
                // A port already in 2500-2599 is taken as installed and left alone, so a second
                // install keeps the OldSMTPPort recorded by the first.
                if (!InLocalRange(P)) {
                    A.OldSMTPPort = PortNumber(Value);
                    Line = PrefNumber("mail.smtpserver.smtp1.port", A.SMTPPort);
                    Changed = true;
                }
            } else if (Op == opUninstall) {
                if (InLocalRange(P)) {
                    Line = PrefNumber("mail.smtpserver.smtp1.port", A.OldSMTPPort);
                    Changed = true;
                }
            } else if (Value != std::to_string(A.SMTPPort)) {
                return false;
            }
        }
    }
    if (Changed) File.Save(Path);
    Account = A;
    return true;
}

// ---------------------------------------------------------------------------------------------
// Thunderbird

const char* const TThunderbirdHandler::DefaultRequired =
    "A Thunderbird default account designation is required.\r\nSet up a default in "
    "Thunderbird then try this again.";

// Yields at most two sources: the Wine installation found through the registry, then the native
// profile from profiles.ini. Each source carries the label prefix its accounts get.
std::vector<TThunderbirdHandler::rSource> TThunderbirdHandler::Sources(TMailHandlerHost& Host) {
    std::vector<rSource> Result;
    TRegistry& Reg = Host.Registry();
    const std::string Key = "\\Software\\Mozilla\\Mozilla Thunderbird";
    Reg.SetRootKey(HKEY_CURRENT_USER);
    if (Reg.KeyExists(Key)) {
        const std::string Version = RegString(Reg, Key, "CurrentVersion");
        rSource S;
        S.Prefs = ThunderbirdWinePrefs(Reg);
        // The Wine source is named by the registry's CurrentVersion up to any '('.
        S.LabelPrefix = "Thunderbird " + BeforeFirst(Version, '(');
        Result.push_back(S);
    }
    const rLinuxThunderbird Native = FindLinuxThunderbird(HomeFolder());
    if (!Native.ProfileDir.empty()) {
        rSource S;
        S.Prefs = Native.Prefs;
        // The profile names the installation: unlike the version it survives an update of
        // Thunderbird, so an installed account keeps its label and its record.
        std::string Profile = std::filesystem::path(Native.ProfileDir).filename().string();
        // The label's first colon separates prefix from account, so a colon in the folder name
        // becomes '_'.
        std::replace(Profile.begin(), Profile.end(), ':', '_');
        S.LabelPrefix = "Thunderbird " + Profile;
        S.Linux = true;
        Result.push_back(S);
    }
    return Result;
}

namespace {

// Labels once held the version of a native Thunderbird ("Thunderbird 115.6.0: ..."): a text
// without blanks that starts with a digit, or nothing when compatibility.ini was missing.
bool VersionLabelPrefix(const std::string& Prefix) {
    if (!StartsText(Prefix, "Thunderbird ")) return false;
    // 12 is the length of "Thunderbird ". The bare prefix counts as versioned, and so does
    // "Thunderbird 115.6.0", but not a profile name such as "Thunderbird abc.default".
    const std::string V = Prefix.substr(12);
    if (V.empty()) return true;
    if (!std::isdigit(static_cast<unsigned char>(V[0]))) return false;
    return std::all_of(V.begin(), V.end(), [](unsigned char C) {
        return std::isalnum(C) || C == '.' || C == '-' || C == '_';
    });
}

// A record filed under the account's former, versioned label moves to Label, so that an
// installed account stays installed (and is restored by an uninstall) after the update.
void CarryOverRecord(TMailHandlerHost& Host, const std::string& Label,
                     const std::vector<std::string>& OtherPrefixes) {
    TFNAccounts& Accounts = Host.Accounts();
    // Nothing moves when Label already has a record.
    if (Accounts.SectionExists(Label)) return;
    const std::string Rest = AfterFirst(Label, ':');
    for (const auto& S : Accounts.Sections()) {
        // A candidate has the same text after its first colon, such as " (D)account1-Me" under
        // both the versioned and the profile prefix.
        if (S.find(':') == std::string::npos || AfterFirst(S, ':') != Rest) continue;
        const std::string Prefix = BeforeFirst(S, ':');
        if (!VersionLabelPrefix(Prefix)) continue;
        // Prefixes of Wine sources are skipped, so a Wine account's record is not taken over by a
        // native account with the same text.
        if (std::find(OtherPrefixes.begin(), OtherPrefixes.end(), Prefix) != OtherPrefixes.end())
            continue;
        const rAccountVars Saved = Accounts.Account;
        // Only records of type "Auto" move. The shared Account is restored after the load either
        // way.
        const bool Moved = Accounts.Load(S) && Accounts.Account.AccountType == "Auto";
        if (Moved) {
            // The same account under its new label: serial, sign-in and local TLS go along.
            Accounts.Account.AccountName = Label;
            Accounts.SaveInPlaceOf(S);
        }
        Accounts.Account = Saved;
        if (Moved) return;
    }
}

} // namespace

bool TThunderbirdHandler::FoundWithoutRegistry(TMailHandlerHost&) {
    // Only the native profile is checked, so Thunderbird can be found without any registry entry.
    return FileExists(FindLinuxThunderbird(HomeFolder()).Prefs);
}

bool TThunderbirdHandler::Enumerate(TMailHandlerHost& Host, int HandlerIndex) {
    bool Any = false;
    const std::vector<rSource> All = Sources(Host);
    std::vector<std::string> WinePrefixes;
    for (const rSource& Source : All)
        if (!Source.Linux) WinePrefixes.push_back(Source.LabelPrefix);
    for (const rSource& Source : All) {
        TLineFile File;
        if (!FileExists(Source.Prefs) || !File.Load(Source.Prefs)) continue;
        const auto& L = File.Lines;
        const int DefaultLine = FindPrefLine(L, "user_pref(\"mail.accountmanager.defaultaccount");
        const int AccountsLine = FindPrefLine(L, "user_pref(\"mail.accountmanager.accounts\",");
        if (DefaultLine < 0) {
            // A native profile that has no mail accounts yet is not worth a message at every
            // start of the client.
            if (!Source.Linux || (AccountsLine >= 0 && !PrefLineValue(L[AccountsLine]).empty()))
                Dialogs::ShowMessage(DefaultRequired);
            continue;
        }
        const std::string Default = PrefLineValue(L[DefaultLine]);
        std::string List = AccountsLine >= 0 ? PrefLineValue(L[AccountsLine]) : std::string();
        // Walks a list such as "account1,account2". Each id is trimmed, empty ids from ",," are
        // skipped, and the walk ends once no comma is left.
        while (!List.empty()) {
            std::string Id = TrimBlanks(BeforeFirst(List, ','));
            List = List.find(',') == std::string::npos ? std::string() : AfterFirst(List, ',');
            if (Id.empty()) continue;
            const int ServerLine = FindPrefLine(L, "user_pref(\"mail.account." + Id + ".server\"");
            if (ServerLine < 0) continue;
            const std::string Server = PrefLineValue(L[ServerLine]);
            // Accounts without identities, or whose server type is not POP3 under A-Z folding, are
            // not listed.
            if (FindPrefLine(L, "user_pref(\"mail.account." + Id + ".identities\"") < 0) continue;
            const int TypeLine = FindPrefLine(L, "user_pref(\"mail.server." + Server + ".type\"");
            if (TypeLine < 0 || !SameText(PrefLineValue(L[TypeLine]), "POP3")) continue;
            const int NameLine = FindPrefLine(L, "user_pref(\"mail.server." + Server + ".name\"");
            const std::string Name = NameLine >= 0 ? PrefLineValue(L[NameLine]) : Id;
            // The default account's id gets "(D)", which Run reads to decide whether the account
            // also owns the SMTP server.
            if (SameText(Id, Default)) Id = "(D)" + Id;
            const std::string Label = Source.LabelPrefix + ": " + Id + "-" + Name;
            // A record from an older versioned label is moved before the label is listed, so the
            // host sees it as installed.
            if (Source.Linux) CarryOverRecord(Host, Label, WinePrefixes);
            Host.AddLabel(Label, HandlerIndex, false);
            Any = true;
        }
    }
    return Any;
}

bool TThunderbirdHandler::Run(TMailHandlerHost& Host, rAccountVars& Account, TOperation Op) {
    // For "P: (D)account1-Name" the text between the first ':' and the first '-' is "(D)account1".
    // That gives Id "account1" with IsDefault set, while an id lacking ')' becomes empty.
    std::string Id = TrimBlanks(BeforeFirst(AfterFirst(Account.AccountName, ':'), '-'));
    bool IsDefault = false;
    if (!Id.empty() && Id[0] == '(') {
        Id = Id.find(')') == std::string::npos ? std::string() : AfterFirst(Id, ')');
        IsDefault = true;
    }
    // The label's text before its colon tells which installation it came from.
    const std::string Prefix = BeforeFirst(Account.AccountName, ':');
    TLineFile File;
    std::string Path;
    // Only a source with the same prefix whose prefs.js defines this account's server is used. If
    // none qualifies, Run returns false with nothing changed.
    for (const rSource& Source : Sources(Host)) {
        if (Source.LabelPrefix != Prefix || !FileExists(Source.Prefs)) continue;
        TLineFile Candidate;
        if (!Candidate.Load(Source.Prefs)) continue;
        if (FindPrefLine(Candidate.Lines, "user_pref(\"mail.account." + Id + ".server\"") < 0)
            continue;
        File = Candidate;
        Path = Source.Prefs;
        break;
    }
    if (Path.empty()) return false;

    auto& L = File.Lines;
    rAccountVars A = Account;
    std::string SmtpServerKey;
    auto Find = [&](const std::string& Key) {
        return FindPrefLine(L, "user_pref(\"" + Key + "\"");
    };
    auto Value = [&](int Line) { return PrefLineValue(L[Line]); };

    // 1. The identity and its address. An account may have several identities; the first one
    // is the one it sends with by default.
    const int Identities = Find("mail.account." + Id + ".identities");
    if (Identities < 0) return false;
    // The first identity in the comma-separated list supplies the address.
    const std::string Identity = TrimBlanks(BeforeFirst(Value(Identities), ','));
    const int Email = Find("mail.identity." + Identity + ".useremail");
    if (Email < 0) return false;
    A.eMailAddress = Value(Email);

    // 2. The SMTP server belongs to the default account only.
    if (IsDefault) {
        const int SmtpServer = Find("mail.identity." + Identity + ".smtpServer");
        std::string Smtp = SmtpServer >= 0 ? Value(SmtpServer) : std::string();
        // An identity without its own smtpServer falls back to mail.smtp.defaultserver. If both
        // are missing, Run fails before any line is edited.
        if (Smtp.empty()) {
            const int DefaultServer = Find("mail.smtp.defaultserver");
            if (DefaultServer < 0) return false;
            Smtp = Value(DefaultServer);
        }
        const int HostLine = Find("mail.smtpserver." + Smtp + ".hostname");
        if (HostLine < 0) return false;
        SmtpServerKey = Smtp;
        if (Op == opInstall) {
            A.SMTPHost = Value(HostLine);
            L[HostLine] = ReplacePrefValue(L[HostLine], Localhost);
        } else if (Op == opUninstall) {
            L[HostLine] = ReplacePrefValue(L[HostLine], A.SMTPHost);
        } else if (Value(HostLine) != Localhost) {
            return false;
        }
        const int PortLine = Find("mail.smtpserver." + Smtp + ".port");
        if (PortLine >= 0) {
            if (Op == opInstall) {
                // The old port is read from Thunderbird's line before it is replaced. Verify
                // compares the text with SMTPPort exactly.
                A.OldSMTPPort = PortNumber(Value(PortLine));
                L[PortLine] = ReplacePrefValue(L[PortLine], std::to_string(A.SMTPPort));
            } else if (Op == opUninstall) {
                L[PortLine] = ReplacePrefValue(L[PortLine], std::to_string(A.OldSMTPPort));
            } else if (Value(PortLine) != std::to_string(A.SMTPPort)) {
                return false;
            }
        } else if (Op == opInstall) {
            A.OldSMTPPort = 25;
            L.insert(L.begin() + HostLine,
                     PrefNumber("mail.smtpserver." + Smtp + ".port", A.SMTPPort));
        }
    }

    // 3. to 5. The POP3 server of the account.
    const int ServerLine = Find("mail.account." + Id + ".server");
    if (ServerLine < 0) return false;
    const std::string Server = Value(ServerLine);
    const int HostLine = Find("mail.server." + Server + ".hostname");
    if (HostLine < 0) return false;
    if (Op == opInstall) {
        A.POPHost = Value(HostLine);
        // OldPOPHost is what uninstall restores for both hostname and realhostname.
        A.OldPOPHost = A.POPHost;
        L[HostLine] = ReplacePrefValue(L[HostLine], Localhost);
    } else if (Op == opUninstall) {
        L[HostLine] = ReplacePrefValue(L[HostLine], A.OldPOPHost);
    } else if (Value(HostLine) != Localhost) {
        return false;
    }
    const int RealLine = Find("mail.server." + Server + ".realhostname");
    if (RealLine >= 0) {
        if (Op == opInstall)
            L[RealLine] = ReplacePrefValue(L[RealLine], Localhost);
        else if (Op == opUninstall)
            L[RealLine] = ReplacePrefValue(L[RealLine], A.OldPOPHost);
        else if (Value(RealLine) != Localhost)
            return false;
    }
    const int PortLine = Find("mail.server." + Server + ".port");
    if (PortLine >= 0) {
        if (Op == opInstall) {
            A.OldPOPPort = PortNumber(Value(PortLine));
            L[PortLine] = ReplacePrefValue(L[PortLine], std::to_string(A.POPPort));
        } else if (Op == opUninstall) {
            L[PortLine] = ReplacePrefValue(L[PortLine], std::to_string(A.OldPOPPort));
        } else if (Value(PortLine) != std::to_string(A.POPPort)) {
            return false;
        }
    } else if (Op == opInstall) {
        A.OldPOPPort = 110;
        L.insert(L.begin() + HostLine, PrefNumber("mail.server." + Server + ".port", A.POPPort));
    }
    // 6. Thunderbird secures the provider connection itself; once installed it speaks plain
    // text to the client on loopback (STARTTLS when the account has local TLS) and the client
    // secures the provider side as Thunderbird did. Uninstalling gives Thunderbird its own
    // setting back.
    const std::string Local =
        ReadAccountLocalTls(Host.Accounts().Ini(), A.AccountName).Enabled ? "2" : "0";
    // This runs after the port steps because ParseSecurity falls back to OldPOPPort, which install
    // has just recorded.
    if (!SecureConnection(L, "mail.server." + Server + ".socketType", Op, A.POPSecurity,
                          A.OldPOPPort, Local))
        return false;
    // Only the default account touches the SMTP server's try_ssl line.
    if (IsDefault && !SmtpServerKey.empty() &&
        !SecureConnection(L, "mail.smtpserver." + SmtpServerKey + ".try_ssl", Op, A.SMTPSecurity,
                          A.OldSMTPPort, Local))
        return false;

    // Verify never writes. Install and uninstall save even when no value differed.
    if (Op != opVerify) File.Save(Path);
    Account = A;
    return true;
}
