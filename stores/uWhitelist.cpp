#include "stores/uWhitelist.h"

#include <sys/stat.h>
#include <vector>

#include "stores/uSentlist.h"

TFileStamp GetFileStamp(const std::string& Path) {
    TFileStamp Stamp;
    struct stat St;
    if (::stat(Path.c_str(), &St) != 0) return Stamp;
    Stamp.Exists = true;
    Stamp.ModifiedNs =
        static_cast<std::int64_t>(St.st_mtim.tv_sec) * 1000000000 + St.st_mtim.tv_nsec;
    Stamp.Size = static_cast<std::uint64_t>(St.st_size);
    Stamp.Inode = static_cast<std::uint64_t>(St.st_ino);
    return Stamp;
}

void SetWhitelistOptions(TSaveStringList& List) {
    List.SetDuplicates(dupIgnore);
    List.SetCaseSensitive(false);
    List.SetSorted(true);
}

TWhitelist::TWhitelist(const std::string& Folder)
    : WhitelistPath(Folder + "/Whitelist.lst"), FFolder(Folder) {}

void TWhitelist::LoadWhitelist() {
    std::lock_guard<std::recursive_mutex> Guard(FLock);
    if (!Whitelist) {
        Whitelist = std::make_unique<TSaveStringList>();
        SetWhitelistOptions(*Whitelist);
    }
    WhitelistPath = FFolder + "/Whitelist.lst";
    // The stamp is taken before reading, so a rewrite during the read is seen next time.
    const TFileStamp Stamp = GetFileStamp(WhitelistPath);
    if (!Stamp.Exists) return;
    TSaveStringList Raw;
    try {
        Raw.LoadFromFile(WhitelistPath);
    } catch (const std::exception&) {
        return; // unreadable now: keep what we have and try again at the next lookup
    }
    std::vector<std::string> Entries;
    Entries.reserve(Raw.Count());
    for (const std::string& S : Raw.Items())
        if (!S.empty()) Entries.push_back(S);
    FillSorted(*Whitelist, std::move(Entries));
    WhitelistAge = Stamp;
}

void TWhitelist::SaveWhitelist() {
    std::lock_guard<std::recursive_mutex> Guard(FLock);
    if (Whitelist && Whitelist->Count() > 0) Whitelist->SaveToFile(WhitelistPath);
}

void TWhitelist::AddToWhitelist(const std::string& Address) {
    std::lock_guard<std::recursive_mutex> Guard(FLock);
    const std::string A = LowerAZ(TrimText(Address));
    // Each entry is one line of the file: a line break inside would save as two entries, the
    // second of them perhaps a whole domain ("@@...") that nobody chose.
    if (A.empty() || A.find_first_of("\r\n") != std::string::npos) return;
    // Entries another program wrote since our last load must not be lost by our save.
    const TFileStamp Stamp = GetFileStamp(WhitelistPath);
    if (!Whitelist || (Stamp.Exists && !(Stamp == WhitelistAge))) LoadWhitelist();
    if (Whitelist->IndexOf(A) >= 0) return;
    Whitelist->Add(A);
    SaveWhitelist();
}

bool TWhitelist::IsWhitelisted(const std::string& Address) {
    const std::string A = LowerAZ(TrimText(Address));
    std::lock_guard<std::recursive_mutex> Guard(FLock);
    const TFileStamp Stamp = GetFileStamp(WhitelistPath);
    if (!Whitelist || (Stamp.Exists && !(Stamp == WhitelistAge))) LoadWhitelist();
    if (Whitelist->Count() == 0) return false;
    if (Whitelist->IndexOf(A) >= 0) return true;
    const std::string::size_type At = A.find('@');
    const std::string Domain = At == std::string::npos ? std::string() : A.substr(At + 1);
    return Whitelist->IndexOf("@@" + Domain) >= 0;
}
