// The sent list (Invitations.lst) with its delete queue (ToDelete.lst).
//
// A record is Key "=" Day ":" [US] Note, where Key is MakeKey(sender, account serial).
// Keys never hold "=": an address with "=" in it (SRS and BATV bounce addresses do) gets
// the character 30 in its place, so its record can be found and expired like any other.
// AddressOfKey turns a key back into the address for display.
#pragma once

#include "common/uVxUtil.h"

#include <ctime>
#include <mutex>
#include <string>
#include <vector>

#include "common/uStringListFix.h"

constexpr char SentlistUS = '\x1F';  // between address and account serial; marks a record
constexpr char SentlistEqu = '\x1E'; // stands for "=" inside a key

// The one lock shared by every sent list of the process.
std::recursive_mutex& SentlistLock();

// Lower-cases A-Z only; other bytes stay as they are.
std::string LowerAZ(const std::string& S);
bool SameTextAZ(const std::string& A, const std::string& B);

// The order of case-insensitive string lists (A-Z folded, other bytes by code), and a fill
// of a sorted list that feeds the items in that order so that every insertion is at the end.
bool LessAZ(const std::string& A, const std::string& B);
void FillSorted(TSaveStringList& List, std::vector<std::string> Items);
// The lines of a list file; a missing or unreadable file gives what could be read.
std::vector<std::string> ReadListFile(const std::string& Path);

// A strict decimal integer (optional leading "-", nothing else); false when S is not one.
bool TryStrToInt(const std::string& S, int& Value);

class TSentlist : public TSaveStringList {
public:
    TSentlist(const std::string& Folder, int HoldDays);
    virtual ~TSentlist() = default;

    std::string InvitationsPath;
    std::string ToDeletePath;
    bool Dirty = false;
    int AccountNo = 0;
    std::string Folder;
    int HoldDays = 0;
    TSaveStringList DeleteList;

    // Saves pending changes, reads both files, expires old records and saves again.
    // A failed save raises EFileWrite and leaves the lists in memory as they were.
    void Load(int AccountNo);
    void Flush();

    bool IsPending(const std::string& Address);
    int DaysSince(const std::string& Address); // EConvertError when the record's day is unreadable
    void Add(const std::string& Address, const std::string& DayText, const std::string& Note);
    void Remove(const std::string& Address);
    void DeleteAt(int Index);
    void QueueForDeletion(const std::string& Name);
    void Mark(const std::string& Address);
    void MarkAndQueue(const std::string& Address);
    void AddToDeleteList(const std::string& Key);
    void Unqueue(const std::string& Address);
    void UnqueueAt(int Index);
    void ClearQueue(int AccountNo);
    // Drops records and queue lines of accounts that are no longer installed (Load(0) first).
    void PurgeAccounts(const std::vector<int>& Serials);

    // How many records, of every account, were written on Day (a Today() number): the
    // challenges sent that day and not yet answered, removed or expired.
    int CountSentOn(int Day) const;
    // MakeKey(Address, AccountNo) of this list is on the delete queue.
    bool IsQueued(const std::string& Address) const;
    // Index of the first record whose name is Key (case ignored), or -1.
    int IndexOfKey(const std::string& Key) const;

    static int AccountOf(const std::string& Key);
    static std::string MakeKey(const std::string& Address, int AccountNo);
    // The address part of a key (before US), with "=" given back.
    static std::string AddressOfKey(const std::string& Key);
    // Cuts a record into its name (the key), day text and note (with any mark).
    // False for a line that has no "=" after its name or an empty name.
    static bool SplitRecord(const std::string& Line, std::string& Name, std::string& DayText,
                            std::string& Note);

private:
    void ReadLists();
    void ExpiryPass();
    int RemoveNamed(std::vector<std::string> NamesLower, bool Queue);
    void ReplaceRecords(const std::vector<std::string>& Lines);
    bool FindRecord(const std::string& Key) const;
};

// Pendview's sent list: the same files and rules; Pendview deletes a sender with DeleteEntry.
// Its Load writes the delete queue too, so an expiry seen only by Pendview never loses the
// deletion of the expired sender's held mail.
class TPendSentlist : public TSentlist {
public:
    TPendSentlist(const std::string& Folder, int HoldDays);
    void DeleteEntry(const std::string& Address, int AccountNo);
};

// The client's clean-up run when a POP3 account's session starts: one list over Folder.
void PurgeAccounts(const std::string& Folder, int HoldDays, const std::vector<int>& Serials);
