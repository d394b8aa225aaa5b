// The whitelist (Whitelist.lst) as the client holds it: addresses and "@@domain" entries,
// sorted case-insensitively without duplicates, reloaded whenever another program
// (Pendview, Listforge) has rewritten the file.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "common/uStringListFix.h"

// What tells one version of a file from the next: a rewrite through rename gives a new
// inode even when the clock has not moved on since the last write.
struct TFileStamp {
    bool Exists = false;
    std::int64_t ModifiedNs = 0;
    std::uint64_t Size = 0;
    std::uint64_t Inode = 0;
    bool operator==(const TFileStamp&) const = default;
};
TFileStamp GetFileStamp(const std::string& Path);

// Sorted, duplicates ignored, case-insensitive: the form every whitelist writer uses.
void SetWhitelistOptions(TSaveStringList& List);

class TWhitelist {
public:
    explicit TWhitelist(const std::string& Folder);

    std::unique_ptr<TSaveStringList> Whitelist; // created by the first LoadWhitelist
    std::string WhitelistPath;
    TFileStamp WhitelistAge;

    // The whitelist lock; AddToWhitelist and IsWhitelisted hold it for their whole run.
    std::recursive_mutex& Lock() { return FLock; }

    void LoadWhitelist();
    void SaveWhitelist(); // EFileWrite when the file cannot be written whole
    void AddToWhitelist(const std::string& Address);
    bool IsWhitelisted(const std::string& Address);

private:
    std::string FFolder;
    std::recursive_mutex FLock;
};
