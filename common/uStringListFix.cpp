/*
 * Keeps a list of strings in a vector, either in insertion order or, when sorted, in the order of
 * a byte comparison that folds only ASCII letters unless case-sensitive. A sorted list places and
 * looks up items by binary search, and Put and Insert are refused on it so that only Add places
 * items. Text joins items with CR LF and SetText splits them back, which is how LoadFromFile and
 * SaveToFile move a list to and from disk. Saves go through uniquely named temporary files that
 * RemoveStaleTempFiles later clears once their writer is gone.
 */
#include "common/uStringListFix.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Returns -1, 0 or 1. Bytes compare as unsigned values, so non-ASCII bytes sort after ASCII, and
// folding touches only a to z. With Fold, "abc" against "ABD" reaches c→C against D and gives -1;
// a proper prefix sorts first, so "ab" precedes "abc".
int CompareBytes(const std::string& A, const std::string& B, bool Fold) {
    const size_t N = std::min(A.size(), B.size());
    for (size_t i = 0; i < N; ++i) {
        unsigned char X = static_cast<unsigned char>(A[i]);
        unsigned char Y = static_cast<unsigned char>(B[i]);
        if (Fold) {
            if (X >= 'a' && X <= 'z') X = static_cast<unsigned char>(X - 'a' + 'A');
            if (Y >= 'a' && Y <= 'z') Y = static_cast<unsigned char>(Y - 'a' + 'A');
        }
        if (X != Y) return X < Y ? -1 : 1;
    }
    if (A.size() == B.size()) return 0;
    return A.size() < B.size() ? -1 : 1;
}

[[noreturn]] void IndexError(int Index) {
    throw Exception("List index out of bounds (" + std::to_string(Index) + ")");
}

[[noreturn]] void SortedListError() {
    throw Exception("Operation not allowed on sorted list");
}

// Text before the first '='; an item without '=' has no name and gives an empty string.
std::string NamePart(const std::string& S) {
    const size_t P = S.find('=');
    return P == std::string::npos ? std::string() : S.substr(0, P);
}

} // namespace

int TSaveStringList::CompareStrings(const std::string& A, const std::string& B) const {
    return CompareBytes(A, B, !FCaseSensitive);
}

// Sorts only on the change from unsorted to sorted; turning sorting off keeps the current order as
// it stands.
void TSaveStringList::SetSorted(bool Value) {
    if (Value && !FSorted) {
        FSorted = true;
        Sort();
    }
    FSorted = Value;
}

void TSaveStringList::SetCaseSensitive(bool Value) {
    if (Value == FCaseSensitive) return;
    FCaseSensitive = Value;
    if (FSorted) Sort();
}

void TSaveStringList::Sort() {
    std::stable_sort(
        FItems.begin(), FItems.end(),
        [this](const std::string& A, const std::string& B) { return CompareStrings(A, B) < 0; });
}

void TSaveStringList::Put(int Index, const std::string& S) {
    if (FSorted) SortedListError();
    if (Index < 0 || Index >= Count()) IndexError(Index);
    FItems[Index] = S;
}

int TSaveStringList::Add(const std::string& S) {
    if (!FSorted) {
        FItems.push_back(S);
        return Count() - 1;
    }
    // Find yields the position of the first equal item, so with dupAccept a new duplicate goes in
    // front of the equal ones already present.
    int Index = 0;
    if (Find(S, Index)) {
        switch (FDuplicates) {
        case dupIgnore:
            return -1;
        case dupError:
            throw Exception("String list does not allow duplicates");
        case dupAccept:
            break;
        }
    }
    FItems.insert(FItems.begin() + Index, S);
    return Index;
}

void TSaveStringList::Insert(int Index, const std::string& S) {
    if (FSorted) SortedListError();
    if (Index < 0 || Index > Count()) IndexError(Index);
    FItems.insert(FItems.begin() + Index, S);
}

void TSaveStringList::Delete(int Index) {
    if (Index < 0 || Index >= Count()) IndexError(Index);
    FItems.erase(FItems.begin() + Index);
}

int TSaveStringList::IndexOf(const std::string& S) const {
    if (FSorted) {
        int Index = 0;
        return Find(S, Index) ? Index : -1;
    }
    for (int i = 0; i < Count(); ++i)
        if (CompareStrings(FItems[i], S) == 0) return i;
    return -1;
}

// Gives a meaningful result only when the items are in CompareStrings order, which a sorted list
// keeps.
bool TSaveStringList::Find(const std::string& S, int& Index) const {
    // The first of equal items, or the place where S would go.
    auto It = std::lower_bound(FItems.begin(), FItems.end(), S,
                               [this](const std::string& Item, const std::string& Key) {
                                   return CompareStrings(Item, Key) < 0;
                               });
    Index = static_cast<int>(It - FItems.begin());
    return It != FItems.end() && CompareStrings(*It, S) == 0;
}

std::string TSaveStringList::Names(int Index) const {
    return NamePart(Strings(Index));
}

std::string TSaveStringList::ValueFromIndex(int Index) const {
    const std::string& S = Strings(Index);
    const size_t P = S.find('=');
    return P == std::string::npos ? std::string() : S.substr(P + 1);
}

std::string TSaveStringList::Values(const std::string& Name) const {
    const int Index = IndexOfName(Name);
    return Index < 0 ? std::string() : ValueFromIndex(Index);
}

void TSaveStringList::SetValue(const std::string& Name, const std::string& Value) {
    const int Index = IndexOfName(Name);
    // An empty value deletes the pair, and an empty value for a missing name changes nothing.
    if (Value.empty()) {
        if (Index >= 0) Delete(Index);
        return;
    }
    const std::string Item = Name + "=" + Value;
    if (Index < 0) {
        Add(Item);
    } else if (FSorted) {
        // A sorted list keeps its order: the changed item may belong elsewhere.
        Delete(Index);
        Add(Item);
    } else {
        FItems[Index] = Item;
    }
}

// Scans linearly whether sorted or not; the first matching name wins, and items without '=' never
// match.
int TSaveStringList::IndexOfName(const std::string& Name) const {
    for (int i = 0; i < Count(); ++i) {
        const size_t P = FItems[i].find('=');
        if (P != std::string::npos && CompareStrings(FItems[i].substr(0, P), Name) == 0) return i;
    }
    return -1;
}

std::string TSaveStringList::Text() const {
    size_t Size = 0;
    for (const std::string& S : FItems)
        Size += S.size() + 2;
    std::string Result;
    Result.reserve(Size);
    for (const std::string& S : FItems) {
        Result += S;
        Result += "\r\n";
    }
    return Result;
}

void TSaveStringList::SetText(const std::string& Text) {
    // Lines end at CR LF, CR or LF; a last line without an end still counts. Every other byte,
    // NUL included, is kept as it is.
    Clear();
    size_t i = 0;
    const size_t N = Text.size();
    while (i < N) {
        size_t Start = i;
        while (i < N && Text[i] != '\r' && Text[i] != '\n')
            ++i;
        // Goes through Add, so a sorted list reorders the lines and may drop or reject duplicates.
        Add(Text.substr(Start, i - Start));
        // A CR directly followed by LF counts as one line end, so "a\r\n\nb" gives "a", "", "b",
        // and "a\r\n", the form Text writes, gives just "a".
        if (i < N && Text[i] == '\r') ++i;
        if (i < N && Text[i] == '\n') ++i;
    }
}

void TSaveStringList::LoadFromFile(const std::string& FileName) {
    const int Fd = ::open(FileName.c_str(), O_RDONLY | O_CLOEXEC);
    if (Fd < 0) {
        if (errno == ENOENT) {
            Clear(); // a list that was never saved is empty
            return;
        }
        throw Exception("Cannot open file \"" + FileName + "\"");
    }
    std::string Data;
    struct stat St;
    // A folder can be opened but is not read as a list, so it fails as an unreadable file instead
    // of loading empty.
    bool Ok = ::fstat(Fd, &St) == 0 && !S_ISDIR(St.st_mode);
    if (Ok && St.st_size > 0) Data.reserve(static_cast<size_t>(St.st_size));
    char Buffer[65536];
    while (Ok) {
        const ssize_t N = ::read(Fd, Buffer, sizeof Buffer);
        if (N < 0 && errno == EINTR) continue;
        if (N < 0) Ok = false;
        if (N <= 0) break;
        Data.append(Buffer, static_cast<size_t>(N));
    }
    ::close(Fd);
    if (!Ok) throw Exception("Cannot read file \"" + FileName + "\"");
    // The list changes only after the whole file was read, so a failed read leaves it untouched.
    SetText(Data);
}

namespace {

// A write may take only part of the data, so it loops until all is written; a write of 0 counts as
// failure so the loop cannot spin.
bool WriteAll(int Fd, const std::string& Data) {
    size_t Done = 0;
    while (Done < Data.size()) {
        const ssize_t N = ::write(Fd, Data.data() + Done, Data.size() - Done);
        if (N < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (N == 0) return false;
        Done += static_cast<size_t>(N);
    }
    return true;
}

// Numbers the temporary names so that concurrent saves within one process get distinct files.
std::atomic<unsigned> TempCounter{0};

} // namespace

void TSaveStringList::SaveToFile(const std::string& FileName) const {
    const std::string Data = Text();
    const auto Fail = [&FileName]() { throw EFileWrite("file write error on: " + FileName); };
    if (FileName.empty()) Fail();

    // The new text goes to a temporary file beside the old one and replaces it by rename,
    // so a crash or a full disk leaves either the old file or the new one, never half a file.
    const std::string Temp = FileName + ".tmp" + std::to_string(::getpid()) + "." +
                             std::to_string(TempCounter.fetch_add(1));
    // O_EXCL refuses a name that already exists, so a file already holding that name fails the
    // save instead of being overwritten.
    const int Fd = ::open(Temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (Fd < 0) Fail();
    struct stat Old;
    bool Ok = true;
    if (::stat(FileName.c_str(), &Old) == 0) {
        if (!S_ISREG(Old.st_mode))
            Ok = false; // never replace a folder or a device with a list
        else
            ::fchmod(Fd, Old.st_mode & 07777); // a file kept private stays private
    }
    // The data is flushed before the rename so the name is not switched to a file whose contents
    // are not yet on disk.
    Ok = Ok && WriteAll(Fd, Data) && ::fsync(Fd) == 0;
    if (::close(Fd) != 0) Ok = false;
    if (Ok && ::rename(Temp.c_str(), FileName.c_str()) != 0) Ok = false;
    if (!Ok) {
        ::unlink(Temp.c_str());
        Fail();
    }
    // Make the rename itself durable.
    const size_t Cut = FileName.find_last_of('/');
    // For "/a/b.txt" the folder is "/a/", for a bare "b.txt" it is "."; a failure to open or sync
    // the folder does not fail the save.
    const std::string Dir =
        Cut == std::string::npos ? std::string(".") : FileName.substr(0, Cut + 1);
    const int DirFd = ::open(Dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (DirFd >= 0) {
        ::fsync(DirFd);
        ::close(DirFd);
    }
}

namespace {

bool AllDigits(const std::string& S) {
    return !S.empty() && S.size() <= 10 &&
           std::all_of(S.begin(), S.end(), [](char C) { return C >= '0' && C <= '9'; });
}

// The writer's process id when Name is one of our temporary names, else 0.
long TempWriter(const std::string& Name) {
    // For "list.ini.tmp1234.7", Tail is "1234.7", Pid "1234" and the counter "7", giving 1234; a
    // name starting with ".tmp" or with no separator after the digits gives 0.
    const size_t Tmp = Name.rfind(".tmp");
    if (Tmp == std::string::npos || Tmp == 0) return 0;
    const std::string Tail = Name.substr(Tmp + 4);
    const size_t Sep = Tail.find_first_of(".-");
    if (Sep == std::string::npos) return 0;
    const std::string Pid = Tail.substr(0, Sep);
    if (!AllDigits(Pid) || !AllDigits(Tail.substr(Sep + 1))) return 0;
    return std::stol(Pid);
}

// Signal 0 only probes: success, or EPERM for a process owned by another user, both mean the id is
// in use.
bool ProcessAlive(long Pid) {
    return ::kill(static_cast<pid_t>(Pid), 0) == 0 || errno == EPERM;
}

} // namespace

int RemoveStaleTempFiles(const std::string& Folder, int MinAgeSeconds) {
    DIR* D = ::opendir(Folder.c_str());
    if (!D) return 0;
    const time_t Now = ::time(nullptr);
    int Removed = 0;
    while (const dirent* E = ::readdir(D)) {
        const std::string Name = E->d_name;
        const long Pid = TempWriter(Name);
        if (Pid <= 0) continue;
        const std::string Path = Folder + "/" + Name;
        struct stat St {};
        // lstat does not follow links, so a symbolic link with a temporary-looking name is skipped
        // rather than removed.
        if (::lstat(Path.c_str(), &St) != 0 || !S_ISREG(St.st_mode)) continue;
        // A writer still at work (or a process that took over its number) keeps its file.
        if (Now - St.st_mtime < MinAgeSeconds || ProcessAlive(Pid)) continue;
        if (::unlink(Path.c_str()) == 0) ++Removed;
    }
    ::closedir(D);
    return Removed;
}
