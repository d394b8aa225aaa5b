// The client's account table: one entry per section of "FNAccounts.Ini", and for each
// installed account a TAccount with its two listeners, its POP session and its preview list.
#pragma once

#include <QObject>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/uTlsSecurity.h"

class TIniFile;
class TAccount;

// Base of the POP session that an account owns. The session ends itself by posting its
// release (TClient::PostRelease); from then on only the queued release may dispose of it,
// so an account that is unloaded meanwhile lets go of it instead of deleting it.
class TAccountSession {
public:
    virtual ~TAccountSession() = default;
    bool ReleasePosted() const { return FReleasePosted; }
    void MarkReleasePosted() { FReleasePosted = true; }

private:
    bool FReleasePosted = false;
};

class TAccount {
public:
    TAccount();
    ~TAccount(); // closes both listeners, then disposes of the session unless its release waits

    int LocalSmtpPort = 0;
    int LocalPopPort = 0;
    std::string SmtpHost;
    std::string PopHost;
    int RemotePopPort = 110;
    int RemoteSmtpPort = 25;
    // How the provider's two servers are reached ("POP Security", "SMTP Security").
    TSecurity PopSecurity = secNone;
    TSecurity SmtpSecurity = secNone;
    // Listening relay sockets; a listener stops listening and ends its connections when
    // it is destroyed.
    std::unique_ptr<QObject> SmtpListener;
    std::unique_ptr<QObject> PopListener;
    std::string Name;
    std::string EmailAddress;
    int Serial = 0;
    // Opaque to the core; the message list unit keeps the account's preview records here.
    std::shared_ptr<void> PreviewList;

    TAccountSession* PopSession() const { return FPopSession; }
    // Makes Session the account's current one. A previous session is disposed of now unless
    // it already posted its release (then the queued release disposes of it).
    void SetPopSession(TAccountSession* Session);
    // Lets go of Session when it is the current one (the queued release owns it then).
    void DetachPopSession(TAccountSession* Session);
    // Closes the listeners and lets go of or disposes of the session, exactly once.
    void CloseAll();

private:
    TAccountSession* FPopSession = nullptr;
};

using TSerialArray = std::vector<int>;

struct TAccountEntry {
    std::string Name;                  // section name, in file order
    std::unique_ptr<TAccount> Account; // only for an installed account
};

class TAccountList {
public:
    explicit TAccountList(std::string FileName);
    const std::string& FileName() const { return FFileName; }

    int Count() const { return static_cast<int>(FEntries.size()); }
    bool Empty() const { return FEntries.empty(); }
    const std::string& Names(int Index) const { return FEntries.at(Index).Name; }
    TAccount* Accounts(int Index) const { return FEntries.at(Index).Account.get(); }
    std::vector<std::string> NameList() const;

    // Every section name of the account file, without accounts yet.
    void ReadSections();
    // Reads an installed section into its TAccount (once); false when not installed.
    bool LoadAccount(int Index);
    // Releases every account (listeners closed, sessions disposed of once) and empties.
    void Clear();
    // Reads the file again while the client serves. An installed account whose settings are
    // the same keeps its object, listeners and session; the others are released (listeners
    // closed) before this returns. The result holds the accounts that are new or changed:
    // they have no listeners yet.
    std::vector<TAccount*> Reload();

    TSerialArray GetSerials() const;

    TAccount* CurrentAccount = nullptr;

private:
    std::string FFileName;
    std::vector<TAccountEntry> FEntries;
};
