/*
 * Parses and runs Configure's window-less commands: account list, show, install, uninstall, add,
 * change, remove, oauth2, tls and signin, plus autostart. RunConfigureCommand hands the words to
 * TCommands::Run, which dispatches on the first two of them. Most account commands first call
 * Build to fill the window's list, then drive the window's own steps (SetTickedAt with
 * ApplyChanges, AddManualAccount, ChangeManualAccount). The oauth2, tls and signin commands
 * instead read and write the account's FNAccounts section directly. A step that cannot go on
 * throws ECommand through Usage or Fail, carrying the exit code and the message that
 * RunConfigureCommand writes to standard error; a step that succeeds prints one line of what it
 * did and returns cliDone.
 */
#include "configure/uConfigureCli.h"

#include <QComboBox>
#include <QLineEdit>
#include <algorithm>
#include <charconv>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>

#include "common/uVxUtil.h"
#include "configure/dlgManualAcct.h"
#include "configure/fFennickConfigure.h"
#include "platform/uAutostart.h"
#include "platform/uLaunch.h"
#include "platform/uLocalTls.h"
#include "platform/uOAuth2.h"
#include "platform/uPasswordHash.h"
#include "platform/uTlsSecurity.h"
#include "widgets/TVxEditValue.h"

namespace {

// A step that cannot go on: its message goes to standard error with the exit code.
struct ECommand {
    // cliUsage for a bad command line, cliFailed for a well-formed command whose work failed;
    // RunConfigureCommand returns it as the exit status.
    int Code;
    std::string Message;
};

// Never returns, so a caller may end on it without a return value, as CheckSecurity and Run do.
// Each message gets the pointer to --help appended.
[[noreturn]] void Usage(const std::string& Message) {
    throw ECommand{cliUsage, Message + "\nSee: Configure --help"};
}

// For a command that was understood but could not be carried out; no --help hint is added.
[[noreturn]] void Fail(const std::string& Message) {
    throw ECommand{cliFailed, Message};
}

// Only for messages: inner quotes are not escaped.
std::string Quoted(const std::string& S) {
    return "\"" + S + "\"";
}

// ASCII lower-casing byte by byte; the cast to unsigned char keeps bytes above 127 from reaching
// tolower as negative values.
std::string Lower(std::string S) {
    std::transform(S.begin(), S.end(), S.begin(),
                   [](unsigned char C) { return static_cast<char>(std::tolower(C)); });
    return S;
}

// Strips only spaces and tabs, not newlines; an all-blank string gives "". Example: "  pop.x \t"
// has B = 2 and its last kept character at 6, so 6 - 2 + 1 = 5 characters: "pop.x".
std::string TrimmedText(const std::string& S) {
    const auto B = S.find_first_not_of(" \t");
    if (B == std::string::npos) return std::string();
    return S.substr(B, S.find_last_not_of(" \t") - B + 1);
}

// The fields of a manual account as given on the command line; absent means "as it is".
struct rFields {
    // TypeFields types only the fields that hold a value, so "change" alters just what was given
    // and the dialog keeps the rest.
    std::optional<std::string> Name, Address, PopHost, SmtpHost;
    std::optional<int> PopPort, SmtpPort;
    std::optional<TSecurity> PopSecurity, SmtpSecurity;
};

// Name[0] is read only after the empty check, because Usage throws for an empty name. A leading
// ";" is rejected because such a line would be taken as an INI comment.
void CheckName(const std::string& Name) {
    if (Name.empty()) Usage("The account name is empty.");
    // The name is a section of FNAccounts.Ini.
    if (HasControl(Name) || Name.find_first_of("[]") != std::string::npos || Name[0] == ';')
        Usage("The account name " + Quoted(Name) +
              " cannot be used: no brackets, no control characters, no leading \";\".");
}

// Returns the trimmed host. A space or tab inside the host is rejected, as are "/", "@" and
// brackets, so "user@host", a URL or a bracketed address all fail.
std::string CheckHost(const std::string& Option, const std::string& Value) {
    std::string Host = TrimmedText(Value);
    if (Host.empty() || HasControl(Host) || Host.find_first_of(" \t/@[]") != std::string::npos)
        Usage(Option + ": " + Quoted(Value) + " is not a host name or address.");
    return Host;
}

// from_chars must consume the whole value, so "995x", " 995" and "+995" fail. A value too large
// for int sets an error code and fails too. "-1" parses but fails the range check, and so does
// "65536".
int CheckPort(const std::string& Option, const std::string& Value) {
    int Port = 0;
    const auto [End, Ec] = std::from_chars(Value.data(), Value.data() + Value.size(), Port);
    if (Ec != std::errc() || End != Value.data() + Value.size() || Port < 1 || Port > 65535)
        Usage(Option + ": " + Quoted(Value) + " is not a port number (1 to 65535).");
    return Port;
}

// Case-insensitive and trimmed: " TLS " gives secTLS. Any other word ends in Usage, so the
// function never falls off its end.
TSecurity CheckSecurity(const std::string& Option, const std::string& Value) {
    const std::string V = Lower(TrimmedText(Value));
    if (V == "none") return secNone;
    if (V == "tls") return secTLS;
    if (V == "starttls") return secSTARTTLS;
    Usage(Option + ": " + Quoted(Value) + " is not one of none, tls, starttls.");
}

// An empty value is allowed and returned as "", which lets "change --address ''" clear the
// address. Otherwise exactly one "@" is required, neither first nor last. For example, "@b" fails
// on At == 0, "a@" fails on At + 1 == size, and "a@b@c" fails on the second find.
std::string CheckAddress(const std::string& Value) {
    std::string A = TrimmedText(Value);
    const auto At = A.find('@');
    if (A.empty()) return A;
    if (HasControl(A) || A.find_first_of(" \t<>,;") != std::string::npos ||
        At == std::string::npos || At == 0 || At + 1 == A.size() ||
        A.find('@', At + 1) != std::string::npos)
        Usage("--address: " + Quoted(Value) + " is not an e-mail address.");
    return A;
}

// The option at Args[I] and its value, "--option value" or "--option=value"; I moves past
// what was read.
std::pair<std::string, std::string> OptionAt(const std::vector<std::string>& Args, size_t& I) {
    std::string Option = Args[I];
    if (Option.rfind("--", 0) != 0) Usage("Unexpected " + Quoted(Option) + ".");
    if (const auto Eq = Option.find('='); Eq != std::string::npos)
        return {Option.substr(0, Eq), Option.substr(Eq + 1)};
    if (I + 1 >= Args.size()) Usage(Option + " needs a value.");
    return {Option, Args[++I]};
}

// Options are read from index From onward and each is validated as it is read, so nothing runs
// before a bad option is reported. A repeated option overrides the earlier one. With NameAllowed
// false (add, whose name is positional), "--name" falls through to "Unknown option".
rFields ParseFields(const std::vector<std::string>& Args, size_t From, bool NameAllowed) {
    rFields F;
    for (size_t I = From; I < Args.size(); ++I) {
        const auto [Option, Value] = OptionAt(Args, I);
        if (Option == "--name" && NameAllowed) {
            const std::string Name = TrimmedText(Value);
            CheckName(Name);
            F.Name = Name;
        } else if (Option == "--address") {
            F.Address = CheckAddress(Value);
        } else if (Option == "--pop-host") {
            F.PopHost = CheckHost(Option, Value);
        } else if (Option == "--smtp-host") {
            F.SmtpHost = CheckHost(Option, Value);
        } else if (Option == "--pop-port") {
            F.PopPort = CheckPort(Option, Value);
        } else if (Option == "--smtp-port") {
            F.SmtpPort = CheckPort(Option, Value);
        } else if (Option == "--pop-security") {
            F.PopSecurity = CheckSecurity(Option, Value);
        } else if (Option == "--smtp-security") {
            F.SmtpSecurity = CheckSecurity(Option, Value);
        } else {
            Usage("Unknown option " + Quoted(Option) + ".");
        }
    }
    return F;
}

// Types the given fields into the manual account dialog, as a person would: a port typed
// without a security choice lets the security follow the port, as in the window.
void TypeFields(TManualAcct& D, const rFields& F) {
    // An absent field leaves the dialog's text as it stands.
    auto Text = [](QLineEdit* E, const std::optional<std::string>& V) {
        if (V) E->setText(QString::fromStdString(*V));
    };
    // Only an explicitly given security sets the "chosen" property. A port typed without one
    // leaves it unset, which is the case described above.
    auto Choose = [](QComboBox* Box, const std::optional<TSecurity>& S) {
        if (!S) return;
        Box->setCurrentText(QString::fromStdString(SecurityName(*S)));
        Box->setProperty("chosen", true);
    };
    Text(D.edAccountName, F.Name);
    Text(D.edSMTPHost, F.SmtpHost);
    if (F.SmtpPort) D.evSMTPPort->SetIntValue(*F.SmtpPort);
    Choose(D.cbSMTPSecurity, F.SmtpSecurity);
    Text(D.edPOPHost, F.PopHost);
    if (F.PopPort) D.evPOPPort->SetIntValue(*F.PopPort);
    Choose(D.cbPOPSecurity, F.PopSecurity);
    Text(D.edEmail, F.Address);
}

// The stored security text goes back through ParseSecurity together with the port, so the printed
// name is the one that parser derives rather than the raw text.
std::string Server(const std::string& Host, int Port, const std::string& Security) {
    return Host + ":" + std::to_string(Port) + " (" + SecurityName(ParseSecurity(Security, Port)) +
           ")";
}

// What the e-mail program is to use and where the client relays to.
std::string Routes(const rAccountVars& A) {
    // POPPort and SMTPPort are the local ports the e-mail program connects to on LOCALHOST. The
    // hosts with OldPOPPort and OldSMTPPort are the provider's servers the client relays to.
    return "e-mail program: POP3 LOCALHOST:" + std::to_string(A.POPPort) +
           ", SMTP LOCALHOST:" + std::to_string(A.SMTPPort) + "; provider: POP3 " +
           Server(A.POPHost, A.OldPOPPort, A.POPSecurity) + ", SMTP " +
           Server(A.SMTPHost, A.OldSMTPPort, A.SMTPSecurity);
}

// A secret comes from a file or standard input ("-"), never from the command line, where
// every user of the machine could read it in the process list. The first line counts.
std::string ReadSecret(const std::string& Option, const std::string& Source) {
    // Only the first line is taken. Trailing CR and LF characters are stripped, so a file saved
    // with CRLF line ends yields the same secret. An empty source gives "" and the caller decides
    // what that means. Each "-" consumes one line of standard input, so two options given "-" read
    // two successive lines.
    std::string Line;
    if (Source == "-") {
        std::getline(std::cin, Line);
    } else {
        std::ifstream In(Source, std::ios::binary);
        if (!In) Usage(Option + ": cannot read " + Quoted(Source) + ".");
        std::getline(In, Line);
    }
    while (!Line.empty() && (Line.back() == '\r' || Line.back() == '\n'))
        Line.pop_back();
    return Line;
}

// Trims the value and returns the trimmed form; IsSignInUrl alone decides whether it is
// acceptable.
std::string CheckUrl(const std::string& Option, const std::string& Value) {
    std::string V = TrimmedText(Value);
    if (!IsSignInUrl(V))
        Usage(Option + ": " + Quoted(Value) +
              " is not an https address (plain http only to this machine).");
    return V;
}

// One instance per run. It holds the window by reference and reaches the accounts only through it.
class TCommands {
public:
    explicit TCommands(TFennickConfigure& Window) : W(Window) {}

    // Args[0] is the object and Args[1] the verb. Arg supplies Args[2] or ends in Usage naming
    // what is missing. NoMore(N) rejects any word at index N or later; for example, "account show
    // X extra" fails on "extra" through NoMore(3).
    int Run(const std::vector<std::string>& Args) {
        const std::string Object = Args.empty() ? std::string() : Args[0];
        if (Object == "autostart") return Autostart(Args);
        if (Object != "account") Usage("Unknown command " + Quoted(Object) + ".");
        const std::string Verb = Args.size() > 1 ? Args[1] : std::string();
        auto Arg = [&](const char* What) {
            if (Args.size() < 3) Usage("Configure account " + Verb + ": " + What + " is missing.");
            return Args[2];
        };
        auto NoMore = [&](size_t N) {
            if (Args.size() > N) Usage("Unexpected " + Quoted(Args[N]) + ".");
        };
        if (Verb == "list") {
            // --terse (or -t) is recognised only as the third word.
            const bool Terse = Args.size() > 2 && (Args[2] == "--terse" || Args[2] == "-t");
            NoMore(Terse ? 3 : 2);
            return List(Terse);
        }
        if (Verb == "show") {
            const std::string L = Arg("the label");
            NoMore(3);
            return Show(L);
        }
        if (Verb == "install" || Verb == "uninstall") {
            const std::string L = Arg("the label");
            NoMore(3);
            return Verb == "install" ? Install(L) : Uninstall(L);
        }
        if (Verb == "add") {
            // The positional name is trimmed and checked before any option is parsed. Options
            // start at index 3, where --name is refused.
            const std::string Name = TrimmedText(Arg("the account name"));
            CheckName(Name);
            return Add(Name, ParseFields(Args, 3, false));
        }
        if (Verb == "change") {
            const std::string Name = TrimmedText(Arg("the account name"));
            // At least one word after the name is required. The name itself is not checked here;
            // Change rejects it through Load if no such manual account exists.
            if (Args.size() < 4) Usage("Configure account change: say what to change.");
            return Change(Name, ParseFields(Args, 3, true));
        }
        if (Verb == "remove") {
            // Unlike the other verbs, the name is passed untrimmed to the label lookup.
            const std::string Name = Arg("the account name");
            NoMore(3);
            return Remove(Name);
        }
        if (Verb == "oauth2") {
            const std::string Name = TrimmedText(Arg("the account name"));
            return OAuth2(Name, Args);
        }
        if (Verb == "tls") {
            const std::string Name = TrimmedText(Arg("the account name"));
            return LocalTls(Name, Args);
        }
        if (Verb == "signin") {
            const std::string Name = TrimmedText(Arg("the account name"));
            // --device counts only as the fourth word; anything after it is rejected.
            const bool Device = Args.size() > 3 && Args[3] == "--device";
            NoMore(Device ? 4 : 3);
            return SignIn(Name, Device);
        }
        // Reached when no verb matched; the final Usage means Run never falls off its end.
        if (Verb.empty()) Usage("Configure account: a command is missing.");
        Usage("Unknown command " + Quoted(Verb) + ".");
    }

private:
    TFennickConfigure& W;

    // Must run before any Count, Label, FindLabel or SetTickedAt call, since those read the list
    // BuildList fills. A read error becomes a Fail that carries its cause.
    void Build() {
        try {
            W.BuildList();
        } catch (const std::exception& E) {
            Fail(std::string("The accounts could not be read: ") + E.what());
        }
    }

    // A handler index outside the installer table, such as the -1 of a manual account row, shows
    // as "manual".
    std::string Program(int Index) const {
        const int H = W.HandlerIndex(Index);
        if (H < 0 || H >= static_cast<int>(W.Installers().size())) return "manual";
        return W.Installers()[H].Product;
    }

    // FindLabel's -1 covers both no match and several case-insensitive matches, so both end in
    // this one message.
    int Entry(const std::string& Label) {
        const int I = W.FindLabel(Label);
        if (I < 0)
            Fail("No account is labelled " + Quoted(Label) +
                 ". \"Configure account list\" shows the labels.");
        return I;
    }

    // Load also fills Acc.Account. Later reads of W.Accounts().Account in Show, Install and
    // Uninstall rely on this being the last Load made.
    bool Installed(const std::string& Label) {
        TFNAccounts& Acc = W.Accounts();
        return Acc.Load(Label) && Acc.Account.Installed;
    }

    // ApplyChanges reports a declined running-programs check only through ResultCancel. The hint
    // names the CORVESSA_ANSWERS answer that lets that dialog stop the programs itself.
    void Apply() {
        W.ApplyChanges();
        if (W.ResultCancel())
            Fail("E-mail programs are running: close them and try again (or set "
                 "CORVESSA_ANSWERS='RunningPrograms=Stop Programs Now' to have them stopped).");
    }

    // Rows come first from the window's list. Then come installed INI sections that match no
    // listed label case-insensitively; for those, the PROGRAM column is the account type in lower
    // case.
    int List(bool Terse) {
        Build();
        struct rRow {
            std::string State, Pop, Smtp, Program, Label;
        };
        std::vector<rRow> Rows;
        TFNAccounts& Acc = W.Accounts();
        std::vector<std::string> Listed;
        // Every label is loaded; only an installed account fills in its two local ports, and the
        // rest keep "-".
        for (int I = 0; I < W.Count(); ++I) {
            rRow R{"available", "-", "-", Program(I), W.Label(I)};
            Listed.push_back(Lower(R.Label));
            if (Acc.Load(R.Label) && Acc.Account.Installed) {
                R.State = "installed";
                R.Pop = std::to_string(Acc.Account.POPPort);
                R.Smtp = std::to_string(Acc.Account.SMTPPort);
            }
            Rows.push_back(R);
        }
        // Accounts whose e-mail program is gone keep their section and ports.
        for (const auto& S : Acc.Sections())
            if (std::find(Listed.begin(), Listed.end(), Lower(S)) == Listed.end() && Acc.Load(S) &&
                Acc.Account.Installed)
                Rows.push_back({"not found", std::to_string(Acc.Account.POPPort),
                                std::to_string(Acc.Account.SMTPPort),
                                Lower(Acc.Account.AccountType), S});
        // Tab-separated with no header line, and nothing at all when there are no rows, so scripts
        // can split each line into exactly five fields.
        if (Terse) {
            for (const auto& R : Rows)
                std::cout << R.State << '\t' << R.Pop << '\t' << R.Smtp << '\t' << R.Program << '\t'
                          << R.Label << '\n';
            return cliDone;
        }
        if (Rows.empty()) {
            std::cout << "No accounts found. Add one with: Configure account add NAME "
                         "--pop-host HOST --smtp-host HOST ...\n";
            return cliDone;
        }
        // Column widths start at the header widths and grow to the widest cell. Pad then adds two
        // spaces. Example: with WPop = 5, "1100" becomes "1100" followed by three spaces.
        rRow Head{"STATE", "POP", "SMTP", "PROGRAM", "LABEL"};
        size_t WState = Head.State.size(), WPop = Head.Pop.size(), WSmtp = Head.Smtp.size(),
               WProgram = Head.Program.size();
        for (const auto& R : Rows) {
            WState = std::max(WState, R.State.size());
            WPop = std::max(WPop, R.Pop.size());
            WSmtp = std::max(WSmtp, R.Smtp.size());
            WProgram = std::max(WProgram, R.Program.size());
        }
        auto Pad = [](const std::string& S, size_t N) {
            return S + std::string(N - S.size() + 2, ' ');
        };
        // The header goes in only after the widths are measured; it was already counted through
        // the starting widths.
        Rows.insert(Rows.begin(), Head);
        for (const auto& R : Rows)
            std::cout << Pad(R.State, WState) << Pad(R.Pop, WPop) << Pad(R.Smtp, WSmtp)
                      << Pad(R.Program, WProgram) << R.Label << '\n';
        return cliDone;
    }

    // The installed details come from the account that Installed just loaded.
    int Show(const std::string& Wanted) {
        Build();
        const int I = Entry(Wanted);
        const std::string L = W.Label(I);
        std::cout << "label:        " << L << "\nprogram:      " << Program(I) << "\n";
        if (!Installed(L)) {
            std::cout << "state:        available (not installed)\n";
            return cliDone;
        }
        const rAccountVars& A = W.Accounts().Account;
        std::cout << "state:        installed\n"
                  << "local POP3:   LOCALHOST:" << A.POPPort << "\n"
                  << "local SMTP:   LOCALHOST:" << A.SMTPPort << "\n"
                  << "POP3 server:  " << Server(A.POPHost, A.OldPOPPort, A.POPSecurity) << "\n"
                  << "SMTP server:  " << Server(A.SMTPHost, A.OldSMTPPort, A.SMTPSecurity) << "\n"
                  << "address:      " << A.eMailAddress << "\n";
        // The sign-in line appears only when OAuth2 is enabled. Whether it says signed in depends
        // on the token file, found by the account folder and the account's Serial.
        const rAccountOAuth2 O = ReadAccountOAuth2(W.Accounts().Ini(), L);
        if (O.Enabled)
            std::cout << "sign-in:      OAuth2 (" << O.Settings.Provider << "), "
                      << (TOAuth2Client(
                              O.Settings,
                              OAuth2TokenFile(AccountFolder(W.Accounts().Ini()), A.Serial))
                                  .SignedIn()
                              ? "signed in"
                              : "not signed in")
                      << "\n";
        return cliDone;
    }

    // Installing an account that is already installed prints its routes and still exits 0.
    // Otherwise the tick and ApplyChanges do the work, and Installed is checked again because
    // ApplyChanges can finish without installing and without throwing.
    int Install(const std::string& Wanted) {
        Build();
        const int I = Entry(Wanted);
        const std::string L = W.Label(I);
        if (Installed(L)) {
            std::cout << "already installed " << Quoted(L) << ": " << Routes(W.Accounts().Account)
                      << "\n";
            return cliDone;
        }
        W.SetTickedAt(I, true);
        Apply();
        if (!Installed(L))
            Fail("Could not install " + Quoted(L) +
                 ": its e-mail program's settings could not be changed.");
        std::cout << "installed " << Quoted(L) << ": " << Routes(W.Accounts().Account) << "\n";
        return cliDone;
    }

    // Before is a copy, because ApplyChanges and later loads replace Accounts().Account. Success
    // is judged by the section being gone from the INI. A manual account has no program settings
    // to restore, so its message tells the person to point the program back at the provider.
    int Uninstall(const std::string& Wanted) {
        Build();
        const int I = Entry(Wanted);
        const std::string L = W.Label(I);
        if (!Installed(L)) {
            std::cout << "not installed " << Quoted(L) << ": nothing to do\n";
            return cliDone;
        }
        const rAccountVars Before = W.Accounts().Account;
        const bool Manual = Before.AccountType == "Manual";
        W.SetTickedAt(I, false);
        Apply();
        if (W.Accounts().SectionExists(L))
            Fail("Could not uninstall " + Quoted(L) +
                 ": its e-mail program's settings could not be restored.");
        if (Manual)
            std::cout << "removed manual account " << Quoted(L)
                      << ": point your e-mail program back at POP3 "
                      << Server(Before.POPHost, Before.OldPOPPort, Before.POPSecurity)
                      << " and SMTP "
                      << Server(Before.SMTPHost, Before.OldSMTPPort, Before.SMTPSecurity) << "\n";
        else
            std::cout << "uninstalled " << Quoted(L) << ": the e-mail program uses POP3 "
                      << Server(Before.POPHost, Before.OldPOPPort, Before.POPSecurity)
                      << " and SMTP "
                      << Server(Before.SMTPHost, Before.OldSMTPPort, Before.SMTPSecurity)
                      << " again\n";
        return cliDone;
    }

    // Both checks are needed: an INI section whose e-mail program is gone has no label in the
    // list, and a label need not have a section yet.
    void CheckFree(const std::string& Name) {
        if (W.Accounts().SectionExists(Name) || W.FindLabel(Name) >= 0)
            Fail("An account named " + Quoted(Name) +
                 " exists already; change it with: Configure account change " + Quoted(Name));
    }

    // Only the two hosts are required; the dialog supplies the other fields. The positional name
    // is put into F.Name, since ParseFields refused --name for add. The printed result is read
    // from Accounts().Account as AddManualAccount leaves it.
    int Add(const std::string& Name, rFields F) {
        if (!F.PopHost) Usage("Configure account add: --pop-host is missing.");
        if (!F.SmtpHost) Usage("Configure account add: --smtp-host is missing.");
        Build();
        CheckFree(Name);
        F.Name = Name;
        if (!W.AddManualAccount([&F](TManualAcct& D) { TypeFields(D, F); }))
            Fail("The manual account " + Quoted(Name) + " was not saved.");
        const rAccountVars& A = W.Accounts().Account;
        std::cout << "added manual account " << Quoted(A.AccountName) << ": " << Routes(A) << "\n";
        return cliDone;
    }

    // The account must load and be of type "Manual". Section takes the list label's spelling for
    // the dialog. A new name is checked for clashes only when it differs beyond case, so renaming
    // "Work" to "work" is allowed.
    int Change(const std::string& Name, const rFields& F) {
        Build();
        TFNAccounts& Acc = W.Accounts();
        if (!Acc.Load(Name) || Acc.Account.AccountType != "Manual")
            Fail("No manual account is named " + Quoted(Name) +
                 ". \"Configure account list\" shows the accounts.");
        const std::string Section = W.Label(Entry(Name));
        if (F.Name && Lower(*F.Name) != Lower(Section)) CheckFree(*F.Name);
        if (!W.ChangeManualAccount(Section, [&F](TManualAcct& D) { TypeFields(D, F); }))
            Fail("The manual account " + Quoted(Name) + " was not changed.");
        const rAccountVars& A = Acc.Account;
        std::cout << "changed manual account " << Quoted(A.AccountName) << ": " << Routes(A)
                  << ", address " << (A.eMailAddress.empty() ? "(none)" : A.eMailAddress) << "\n";
        return cliDone;
    }

    // A handler index of 0 or more marks a program's account, which is refused here. A manual
    // account is removed by the same untick-and-apply path as uninstall.
    int Remove(const std::string& Name) {
        Build();
        const int I = Entry(Name);
        if (W.HandlerIndex(I) >= 0)
            Fail(Quoted(W.Label(I)) +
                 " is an account of an e-mail program, not a manual one: uninstall it with: "
                 "Configure account uninstall " +
                 Quoted(W.Label(I)));
        return Uninstall(W.Label(I));
    }

    // The section of an installed account, in the case the file spells it.
    std::string Section(const std::string& Name) {
        // Matches sections case-insensitively, and only installed ones count. It returns the
        // file's own spelling and leaves Acc.Account loaded with that account; LocalTls and SignIn
        // read its ports and Serial afterwards.
        TFNAccounts& Acc = W.Accounts();
        for (const auto& S : Acc.Sections())
            if (Lower(S) == Lower(Name) && Acc.Load(S) && Acc.Account.Installed) return S;
        Fail("No installed account is named " + Quoted(Name) +
             ". \"Configure account list\" shows the accounts.");
    }

    // Works on the INI section without building the list. "off", as the only word after the name,
    // just clears Enabled and keeps every other setting. Otherwise options apply in the order
    // given, each onto the settings read from the file, so a later run can change a single option.
    int OAuth2(const std::string& Name, const std::vector<std::string>& Args) {
        TFNAccounts& Acc = W.Accounts();
        const std::string S = Section(Name);
        rAccountOAuth2 A = ReadAccountOAuth2(Acc.Ini(), S);
        if (Args.size() == 4 && Args[3] == "off") {
            A.Enabled = false;
            WriteAccountOAuth2(Acc.Ini(), S, A);
            std::cout << "OAuth2 off for " << Quoted(S)
                      << ": the e-mail program's own login goes to the provider again\n";
            return cliDone;
        }
        std::optional<std::string> LocalPassword;
        for (size_t I = 3; I < Args.size(); ++I) {
            const auto [Option, Value] = OptionAt(Args, I);
            rOAuth2Settings& O = A.Settings;
            if (Option == "--provider") {
                const std::string P = Lower(TrimmedText(Value));
                // "custom" only sets the provider name; "microsoft365" maps to the preset name
                // "Microsoft 365", and any word ApplyOAuth2Preset does not know ends in Usage.
                if (P == "custom") {
                    O.Provider = "Custom";
                } else if (!ApplyOAuth2Preset(P == "microsoft365" ? "Microsoft 365" : P, O)) {
                    Usage("--provider: " + Quoted(Value) +
                          " is not one of google, microsoft365, custom.");
                }
            } else if (Option == "--client-id") {
                O.ClientId = TrimmedText(Value);
                if (O.ClientId.empty() || HasControl(O.ClientId))
                    Usage("--client-id: " + Quoted(Value) + " is not a client id.");
            } else if (Option == "--client-secret-file") {
                O.ClientSecret = ReadSecret(Option, Value);
            } else if (Option == "--auth-url") {
                O.AuthorizationEndpoint = CheckUrl(Option, Value);
            } else if (Option == "--token-url") {
                O.TokenEndpoint = CheckUrl(Option, Value);
            } else if (Option == "--device-url") {
                O.DeviceEndpoint = CheckUrl(Option, Value);
            } else if (Option == "--scope") {
                O.Scope = TrimmedText(Value);
                if (HasControl(O.Scope)) Usage("--scope: " + Quoted(Value) + " is not a scope.");
            } else if (Option == "--local-password-file") {
                LocalPassword = ReadSecret(Option, Value);
                if (LocalPassword->empty()) Usage("--local-password-file: the password is empty.");
            } else {
                Usage("Unknown option " + Quoted(Option) + ".");
            }
        }
        // Checked only after all options are read, so a preset or earlier stored values can supply
        // what the command line leaves out. A token endpoint is required, plus at least one of the
        // authorization and device endpoints.
        if (A.Settings.ClientId.empty())
            Usage("Configure account oauth2: --client-id is missing (the id your provider gave "
                  "when the program was registered).");
        if (A.Settings.TokenEndpoint.empty() ||
            (A.Settings.AuthorizationEndpoint.empty() && A.Settings.DeviceEndpoint.empty()))
            Usage("Configure account oauth2: --provider or --token-url with --auth-url or "
                  "--device-url is missing.");
        // A new password replaces the stored hash. Without the option, a hash from an earlier run
        // is kept, and a missing hash stops the command. Nothing is written until every check has
        // passed.
        if (LocalPassword) A.LocalPasswordHash = HashLocalPassword(*LocalPassword);
        if (A.LocalPasswordHash.empty())
            Usage("Configure account oauth2: --local-password-file is missing (the password "
                  "your e-mail program will log in to Corvessa with).");
        // Settings with no provider name are recorded as "Custom".
        if (A.Settings.Provider.empty()) A.Settings.Provider = "Custom";
        A.Enabled = true;
        WriteAccountOAuth2(Acc.Ini(), S, A);
        std::cout << "OAuth2 for " << Quoted(S) << ": provider " << A.Settings.Provider
                  << ", client id " << A.Settings.ClientId
                  << "; the e-mail program logs in with the local password; sign in with: "
                     "Configure account signin "
                  << Quoted(S) << "\n";
        return cliDone;
    }

    // The fourth word must be "on" or "off" in any case. A port value of "0" removes that extra
    // TLS port, and any other value must be 1 to 65535. Turning TLS off clears both extra ports
    // whatever was given.
    int LocalTls(const std::string& Name, const std::vector<std::string>& Args) {
        TFNAccounts& Acc = W.Accounts();
        const std::string S = Section(Name);
        rAccountLocalTls T = ReadAccountLocalTls(Acc.Ini(), S);
        if (Args.size() < 4 || (Lower(Args[3]) != "on" && Lower(Args[3]) != "off"))
            Usage("Configure account tls: say on or off.");
        T.Enabled = Lower(Args[3]) == "on";
        for (size_t I = 4; I < Args.size(); ++I) {
            const auto [Option, Value] = OptionAt(Args, I);
            if (Option == "--pop-port")
                T.PopPort = Value == "0" ? 0 : CheckPort(Option, Value);
            else if (Option == "--smtp-port")
                T.SmtpPort = Value == "0" ? 0 : CheckPort(Option, Value);
            else
                Usage("Unknown option " + Quoted(Option) + ".");
        }
        if (!T.Enabled) T.PopPort = T.SmtpPort = 0;
        // The settings are written before the certificate files are made, and EnsureLocalTls runs
        // only when TLS is on. The printed local ports come from the account that Section loaded.
        WriteAccountLocalTls(Acc.Ini(), S, T);
        if (!T.Enabled) {
            std::cout << "local TLS off for " << Quoted(S) << "\n";
            return cliDone;
        }
        const rLocalTls Files = EnsureLocalTls(AccountFolder(Acc.Ini()));
        std::cout << "local TLS on for " << Quoted(S)
                  << ": STARTTLS on LOCALHOST:" << Acc.Account.SMTPPort
                  << " (SMTP), STLS on LOCALHOST:" << Acc.Account.POPPort << " (POP3)";
        if (T.PopPort) std::cout << ", TLS on LOCALHOST:" << T.PopPort << " (POP3)";
        if (T.SmtpPort) std::cout << ", TLS on LOCALHOST:" << T.SmtpPort << " (SMTP)";
        std::cout << "; the client takes it up at its next start\n"
                  << "Thunderbird accounts installed from now on ask for STARTTLS; one installed "
                     "before keeps its plain connection until it is uninstalled and installed "
                     "again (or set to STARTTLS by hand)\n"
                  << "Let your e-mail program trust the certificate authority " << Files.CaCertFile
                  << " (Thunderbird: Settings, Privacy & Security, Certificates, Manage "
                     "Certificates, Authorities, Import; it is kept in cert9.db of the profile)\n";
        return cliDone;
    }

    // Refused unless OAuth2 is enabled for the section. The token file is found by the same folder
    // and Serial that Show uses.
    int SignIn(const std::string& Name, bool Device) {
        TFNAccounts& Acc = W.Accounts();
        const std::string S = Section(Name);
        const rAccountOAuth2 A = ReadAccountOAuth2(Acc.Ini(), S);
        if (!A.Enabled)
            Fail(Quoted(S) +
                 " does not sign in with OAuth2; set it up with: Configure account "
                 "oauth2 " +
                 Quoted(S));
        TOAuth2Client Client(A.Settings,
                             OAuth2TokenFile(AccountFolder(Acc.Ini()), Acc.Account.Serial));
        try {
            // The device flow prints the code and where to enter it. The browser flow prints the
            // address and returns what OpenDocument reports to the client.
            if (Device) {
                Client.SignInWithDevice([](const std::string& Code, const std::string& Where) {
                    std::cout << "To sign in, open " << Where << " and enter the code " << Code
                              << std::endl;
                });
            } else {
                Client.SignInWithBrowser([](const std::string& Url) {
                    std::cout << "Sign in in the browser that opens now (or open: " << Url << ")"
                              << std::endl;
                    return OpenDocument(Url);
                });
            }
        } catch (const EOAuth2& E) {
            // Only EOAuth2 is turned into Fail here with its message.
            Fail("Could not sign in " + Quoted(S) + ": " + E.Message());
        }
        std::cout << "signed in " << Quoted(S) << " at " << A.Settings.Provider << "\n";
        return cliDone;
    }

    // With no word, it only reports the state. "on" writes the command given by AutostartArgs, and
    // "off" fails when DeleteAutostartCommand reports false. The report re-reads the entry
    // afterwards, so it shows what is actually stored.
    int Autostart(const std::vector<std::string>& Args) {
        if (Args.size() > 2) Usage("Unexpected " + Quoted(Args[2]) + ".");
        const std::string Want = Args.size() > 1 ? Lower(Args[1]) : std::string();
        if (Want == "on") {
            WriteAutostartArgs(TFennickConfigure::AutostartArgs());
        } else if (Want == "off") {
            if (!DeleteAutostartCommand()) Fail("Could not remove " + AutostartFileName() + ".");
        } else if (!Want.empty()) {
            Usage("Configure autostart: say on or off.");
        }
        const std::vector<std::string> Entry = ReadAutostartArgs();
        if (Entry.empty())
            std::cout << "autostart off (no " << AutostartFileName() << ")\n";
        else
            std::cout << "autostart on: " << AutostartFileName() << " starts "
                      << ExecCommandLine(Entry) << "\n";
        return cliDone;
    }
};

} // namespace

// Only the first word decides. Mode words such as SETUP or UNINSTALL are not commands, so they go
// on to the window.
bool IsConfigureCommand(const std::vector<std::string>& Args) {
    if (Args.empty()) return false;
    const std::string& A = Args[0];
    return A == "account" || A == "autostart" || A == "help" || A == "--help" || A == "-h";
}

// Printed verbatim by --help.
std::string ConfigureUsage() {
    return R"(Usage:
  Configure [SETUP | PORTS | UNINSTALL | VIEWRAW]
  Configure account list [--terse]
  Configure account show LABEL
  Configure account install LABEL
  Configure account uninstall LABEL
  Configure account add NAME --pop-host HOST --smtp-host HOST [OPTIONS]
  Configure account change NAME [--name NEW-NAME] [OPTIONS]
  Configure account remove NAME
  Configure account oauth2 NAME --provider google|microsoft365|custom --client-id ID
                               --local-password-file FILE|- [OAUTH2-OPTIONS]
  Configure account oauth2 NAME off
  Configure account signin NAME [--device]
  Configure account tls NAME on|off [--pop-port PORT] [--smtp-port PORT]
  Configure autostart [on | off]
  Configure --help

Without a command Configure opens its window (the words SETUP, PORTS, UNINSTALL and VIEWRAW
are the modes the client and the uninstall use). The commands below do the same without a
window, for people without a desktop and for scripts.

Accounts found in the e-mail programs (Thunderbird, and under Wine Outlook Express, Outlook,
Eudora, Pegasus Mail, Netscape, Mozilla):
  account list        every account with its state (installed, available, or not found when
                      its e-mail program is gone), its local POP3 and SMTP ports, its program
                      and its label; --terse prints the same fields separated by tabs
  account show        the label, state, local ports, provider servers and address of one
  account install     points the account at LOCALHOST and two local ports of Corvessa and
                      records its provider's servers; the e-mail program must not be running
  account uninstall   writes the provider's servers back into the e-mail program
  LABEL is the label as "account list" prints it (quote it; any case will do when only one
  label matches).

Manual accounts (any other e-mail program, pointed at the local ports by hand):
  account add         records a manual account and prints the local ports to give the
                      e-mail program
  account change      changes the fields given; the local ports stay
  account remove      removes a manual account
  OPTIONS:
    --address ADDRESS             your e-mail return address
    --pop-host HOST               your provider's POP3 server
    --pop-port PORT               its port (default 110)
    --pop-security none|tls|starttls
                                  how Corvessa reaches it (default: tls on port 995, else none)
    --smtp-host HOST              your provider's SMTP server
    --smtp-port PORT              its port (default 25)
    --smtp-security none|tls|starttls
                                  (default: tls on port 465, else none)
  An option takes its value as the next word or after "=" (--pop-port=995).

Providers that take only OAuth2 tokens (Google, Microsoft 365):
  account oauth2      Corvessa signs in to the provider for this installed account; the
                      e-mail program logs in to Corvessa with a local password instead
  account signin      signs in at the provider in the browser, or with --device by a code
                      typed on any other device (for machines without a browser); needed once,
                      and again when the provider asks for it
  OAUTH2-OPTIONS:
    --client-id ID                the client id your provider gave for Corvessa
    --client-secret-file FILE|-   its client secret, where the provider gives one
    --local-password-file FILE|-  the password the e-mail program logs in with ("-" reads it
                                  from standard input); only a salted hash of it is kept
    --auth-url URL, --token-url URL, --device-url URL, --scope SCOPE
                                  the provider's addresses and scope (set by --provider)

  account tls         TLS between the e-mail program and Corvessa for an installed account:
                      STARTTLS (SMTP) and STLS (POP3) on its local ports, and with --pop-port
                      and --smtp-port further local ports that speak TLS from the first byte.
                      Corvessa makes its own certificate authority (LocalCA.pem in the program
                      folder) for the e-mail program to trust

  autostart           tells whether the client starts with the desktop session; "on" writes
                      the entry (with this program folder and binaries' folder), "off"
                      removes it

Each command prints what it did. Exit status: 0 done, 1 failed (the reason on standard
error), 2 a bad command line. Dialogs never wait: each writes "dialog: caption | text |
answer" to standard error and takes its answer from CORVESSA_ANSWERS (lines "caption=button",
or "caption.field=value" for a field of a dialog), else its default button.

Environment: CORVESSA_HOME (the program folder with FNAccounts.Ini), CORVESSA_BIN (the
binaries' folder), WINEPREFIX (the Wine registry of Windows e-mail programs, default ~/.wine),
HOME (~/.thunderbird), XDG_CONFIG_HOME (the autostart entry), CORVESSA_AUTOSTART=0 (the first
run leaves autostart off).
)";
}

// Standard output is flushed before the error goes to standard error, so lines already printed
// appear ahead of the failure. Any other std::exception exits with cliFailed and its what() text;
// exceptions of other types are not caught here.
int RunConfigureCommand(const std::vector<std::string>& Args, TFennickConfigure& Window) {
    try {
        return TCommands(Window).Run(Args);
    } catch (const ECommand& E) {
        std::cout.flush();
        std::cerr << "Configure: " << E.Message << "\n";
        return E.Code;
    } catch (const std::exception& E) {
        std::cout.flush();
        std::cerr << "Configure: " << E.what() << "\n";
        return cliFailed;
    }
}
