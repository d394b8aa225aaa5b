// The table of supported e-mail programs and the contract their handlers fulfil.
//
// A handler knows where one family of e-mail programs keeps its accounts (registry keys,
// ini files, definition files, prefs.js) and does four things with them:
//   Enumerate(Host, HandlerIndex): call Host.AddLabel(label, HandlerIndex, false) once per
//       account found; true when the program's data was found at all.
//   Install(Host, Account): find the account named by Account.AccountName (the label that
//       Enumerate produced); fill SMTPHost, POPHost, OldSMTPPort, OldPOPPort and eMailAddress
//       from the program, and point the program at "LOCALHOST" with Account.SMTPPort and
//       Account.POPPort. True on success.
//   Uninstall(Host, Account): write the recorded values back. True on success.
//   Verify(Host, Account): true only if the program still points at "LOCALHOST" and the
//       record's local ports; refreshes Account.eMailAddress.
// Install, Uninstall and Verify change Account in place; the caller saves it. An error that a
// handler raises ends the caller's step (list building or apply) with an error message.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "stores/uFNAccounts.h"

class TRegistry;

// What Configure's main window offers the handlers.
class TMailHandlerHost {
public:
    virtual ~TMailHandlerHost() = default;
    // Appends Text to the check list; a label already listed (any case) gets "(1)", "(2)", ...
    virtual void AddLabel(const std::string& Text, int HandlerIndex, bool Ticked) = 0;
    // Ticks or unticks the listed entry of that label; false when it is not listed.
    virtual bool SetTicked(const std::string& Label, bool Ticked) = 0;
    virtual TRegistry& Registry() = 0;   // root HKEY_CURRENT_USER unless a handler sets it
    virtual TFNAccounts& Accounts() = 0; // FNAccounts.Ini with the current record
};

class TMailHandler {
public:
    virtual ~TMailHandler() = default;
    virtual bool Enumerate(TMailHandlerHost& Host, int HandlerIndex) = 0;
    virtual bool Install(TMailHandlerHost& Host, rAccountVars& Account) = 0;
    virtual bool Uninstall(TMailHandlerHost& Host, rAccountVars& Account) = 0;
    virtual bool Verify(TMailHandlerHost& Host, rAccountVars& Account) = 0;
    // A program installed natively on Linux leaves no vendor key in the Wine registry; such a
    // handler says here whether it found the program's files, and is then enumerated anyway.
    virtual bool FoundWithoutRegistry(TMailHandlerHost&) { return false; }
};

// A handler whose three steps are one walk over the program's data, told by Op what to do
// at the account it finds.
class TOperationHandler : public TMailHandler {
public:
    enum TOperation { opInstall, opUninstall, opVerify };
    bool Install(TMailHandlerHost& Host, rAccountVars& Account) final {
        return Run(Host, Account, opInstall);
    }
    bool Uninstall(TMailHandlerHost& Host, rAccountVars& Account) final {
        return Run(Host, Account, opUninstall);
    }
    bool Verify(TMailHandlerHost& Host, rAccountVars& Account) final {
        return Run(Host, Account, opVerify);
    }

protected:
    virtual bool Run(TMailHandlerHost& Host, rAccountVars& Account, TOperation Op) = 0;
};

// Close kinds of a running program.
enum : uint8_t {
    ckPostQuit = 0, // can be asked to quit
    ckManual = 1,   // the user must close it by hand
    ckNeverListed = 2,
};

// One row of the table (one supported e-mail program).
class TInstallers {
public:
    std::string Vendor; // key directly under HKEY_CURRENT_USER\Software
    std::string Product;
    std::string SubKey;      // must also exist below the vendor key when not empty
    std::string WindowClass; // a top-level window of this class shows the program runs
    uint8_t CloseKind = ckPostQuit;
    // Linux process names of the program (native builds and Wine's "x.exe" alike).
    std::vector<std::string> ProcessNames;
    std::unique_ptr<TMailHandler> Handler; // empty until the family's handler exists

    std::string Label() const { return Vendor + ": " + Product; } // running-programs list

    // A row without a handler finds nothing and changes nothing.
    bool Enumerate(TMailHandlerHost& Host, int HandlerIndex);
    bool Install(TMailHandlerHost& Host, rAccountVars& Account);
    bool Uninstall(TMailHandlerHost& Host, rAccountVars& Account);
    bool Verify(TMailHandlerHost& Host, rAccountVars& Account);
};

using TInstallerTable = std::vector<TInstallers>;

constexpr int InstallerRowCount = 10;

// The ten rows in their fixed order, each with the handler CreateMailHandler gives it.
TInstallerTable CreateInstallerTable();

// The handler of row Row (0 to 9), or nullptr while that program has none. Families:
// rows 0-4 Outlook Express and Outlook, 5-6 Eudora and Pegasus Mail, 7-9 Netscape, Mozilla
// and Thunderbird. Defined in uMailHandlers.cpp, where each family plugs in its class.
std::unique_ptr<TMailHandler> CreateMailHandler(int Row);
