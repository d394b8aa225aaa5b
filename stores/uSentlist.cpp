/*
 * Keeps the sent list and its delete queue as two case-insensitive sorted string lists: the
 * TSentlist itself holds one record per challenged sender and account, and DeleteList holds the
 * keys whose held mail is to be deleted. Load saves pending changes, rereads both files under the
 * process-wide lock, repairs or drops bad lines, expires records older than HoldDays and saves
 * again. The editing methods change only the lists in memory and set Dirty, and nothing reaches
 * disk until Flush. A record that expires or is queued for deletion sends its lowered key to
 * DeleteList unless it carries a mark, because marking queues the key itself.
 */
#include "stores/uSentlist.h"

#include <algorithm>
#include <charconv>

namespace {

std::string MapEquals(std::string S) {
    std::replace(S.begin(), S.end(), '=', SentlistEqu);
    return S;
}

// The name of a record held in memory: records are normalized on load, so it ends at "=".
std::string RecordName(const std::string& Line) {
    return Line.substr(0, Line.find('='));
}

// The note part (after the day) of a record, empty when there is none.
std::string RecordNote(const std::string& Line) {
    std::string::size_type Eq = Line.find('=');
    if (Eq == std::string::npos) return {};
    std::string::size_type Colon = Line.find(':', Eq + 1);
    return Colon == std::string::npos ? std::string() : Line.substr(Colon + 1);
}

} // namespace

bool LessAZ(const std::string& A, const std::string& B) {
    // the order of the case-insensitive string lists: letters folded to upper case
    return std::lexicographical_compare(A.begin(), A.end(), B.begin(), B.end(), [](char X, char Y) {
        auto Fold = [](char C) {
            // Only a-z are folded, by subtracting 32, and bytes are compared unsigned, so "_"
            // (0x5F) sorts after every letter and bytes above 127 sort after all ASCII.
            return static_cast<unsigned char>(C >= 'a' && C <= 'z' ? C - 32 : C);
        };
        return Fold(X) < Fold(Y);
    });
}

void FillSorted(TSaveStringList& List, std::vector<std::string> Items) {
    // The stable sort keeps items that are equal but for case in their incoming order before each
    // run is reversed.
    std::stable_sort(Items.begin(), Items.end(), LessAZ);
    // Add puts an item before the equal ones already listed. Where the list keeps equal items,
    // each run of them goes in last to first, so that they keep their order: else every load
    // and save would turn it round, and which record of a sender counts would change each time.
    if (List.Duplicates() == dupAccept)
        for (auto Run = Items.begin(); Run != Items.end();) {
            // Items is sorted, so a run of equal items ends at the first item that sorts above it.
            // For example, a run [a1, a2, a3] becomes [a3, a2, a1], and adding those one by one
            // puts a1, a2, a3 back in their first order.
            const auto End = std::find_if(Run, Items.end(),
                                          [&](const std::string& S) { return LessAZ(*Run, S); });
            std::reverse(Run, End);
            Run = End;
        }
    // The list is emptied with sorting off and set to sorted again before the adds, so each Add
    // inserts by the list's own order.
    List.SetSorted(false);
    List.Clear();
    List.SetSorted(true);
    for (const std::string& S : Items)
        List.Add(S);
}

std::vector<std::string> ReadListFile(const std::string& Path) {
    TSaveStringList Raw;
    try {
        Raw.LoadFromFile(Path);
    } catch (const std::exception&) {
        // a list that cannot be read counts as empty (or as far as it was read)
    }
    return Raw.Items();
}

std::recursive_mutex& SentlistLock() {
    // As a function-local static it is built once on first use, thread-safely, and is shared by
    // every TSentlist. Being recursive, it lets a thread that already holds it call another
    // locking method.
    static std::recursive_mutex Lock;
    return Lock;
}

std::string LowerAZ(const std::string& S) {
    std::string R = S;
    for (char& C : R)
        if (C >= 'A' && C <= 'Z') C = static_cast<char>(C + 32);
    return R;
}

bool SameTextAZ(const std::string& A, const std::string& B) {
    // The sizes are checked first, so strings of different length never cost the two lowered
    // copies.
    return A.size() == B.size() && LowerAZ(A) == LowerAZ(B);
}

bool TryStrToInt(const std::string& S, int& Value) {
    if (S.empty()) return false;
    const char* First = S.data();
    const char* Last = S.data() + S.size();
    // from_chars accepts a leading "-" but not "+" or spaces, and it reports an out-of-range value
    // as an error. Ptr == Last rejects trailing text, so "12 " and "99999999999" both give false,
    // while "-3" gives true.
    auto [Ptr, Ec] = std::from_chars(First, Last, Value);
    return Ec == std::errc() && Ptr == Last;
}

// ---------------------------------------------------------------------------------------

TSentlist::TSentlist(const std::string& AFolder, int AHoldDays)
    : InvitationsPath(AFolder + "/Invitations.lst"), ToDeletePath(AFolder + "/ToDelete.lst"),
      Folder(AFolder), HoldDays(AHoldDays) {
    // The record list keeps duplicates, since a sender can have more than one record, and ignores
    // case. The delete queue drops a key it already holds.
    SetDuplicates(dupAccept);
    SetCaseSensitive(false);
    SetSorted(true);
    DeleteList.SetDuplicates(dupIgnore);
    DeleteList.SetCaseSensitive(false);
    DeleteList.SetSorted(true);
}

std::string TSentlist::MakeKey(const std::string& Address, int AccountNo) {
    if (AccountNo <= 0) return MapEquals(Address);
    return MapEquals(LowerAZ(TrimText(Address))) + SentlistUS + std::to_string(AccountNo);
}

int TSentlist::AccountOf(const std::string& Key) {
    std::string::size_type P = Key.find(SentlistUS);
    int Value = 0;
    // Gives 0 for a key without US or with an unreadable serial, so such keys count as account 0.
    if (P == std::string::npos || !TryStrToInt(Key.substr(P + 1), Value)) return 0;
    return Value;
}

std::string TSentlist::AddressOfKey(const std::string& Key) {
    std::string A = Key.substr(0, Key.find(SentlistUS));
    std::replace(A.begin(), A.end(), SentlistEqu, '=');
    return A;
}

bool TSentlist::SplitRecord(const std::string& Line, std::string& Name, std::string& DayText,
                            std::string& Note) {
    // The name ends at the first "=" after the "@", so a record written with a raw "="
    // in the local part of its address still yields its whole address.
    std::string::size_type At = Line.find('@');
    std::string::size_type Eq = Line.find('=', At == std::string::npos ? 0 : At);
    if (Eq == std::string::npos || Eq == 0) return false;
    Name = MapEquals(Line.substr(0, Eq));
    std::string Rest = Line.substr(Eq + 1);
    // Without a colon, the whole rest is the day text and the note is empty.
    std::string::size_type Colon = Rest.find(':');
    DayText = Rest.substr(0, Colon);
    Note = Colon == std::string::npos ? std::string() : Rest.substr(Colon + 1);
    return true;
}

void TSentlist::ReplaceRecords(const std::vector<std::string>& Lines) {
    FillSorted(*this, Lines);
}

bool TSentlist::FindRecord(const std::string& Key) const {
    return IndexOfKey(Key) >= 0;
}

int TSentlist::IndexOfKey(const std::string& Key) const {
    // Records in memory use "=" only as their separator, so a record's name is what precedes its
    // first "=". That name must match the key in length and in text, with A-Z case ignored. The
    // scan is linear and returns the first match in list order.
    const std::string K = MapEquals(Key);
    for (int I = 0; I < Count(); ++I) {
        const std::string& L = Strings(I);
        std::string::size_type Eq = L.find('=');
        if (Eq == K.size() && SameTextAZ(L.substr(0, Eq), K)) return I;
    }
    return -1;
}

void TSentlist::ReadLists() {
    // The paths are rebuilt from Folder on every read, so a changed Folder takes effect at the
    // next Load.
    InvitationsPath = Folder + "/Invitations.lst";
    ToDeletePath = Folder + "/ToDelete.lst";

    const int Now = ::Today();
    std::vector<std::string> Records;
    for (const std::string& L : ReadListFile(InvitationsPath)) {
        if (L.empty()) continue;
        std::string Name, DayText, Note;
        if (!SplitRecord(L, Name, DayText, Note)) {
            // no key at all: such a line can never be found, shown or expired
            Dirty = true;
            continue;
        }
        int Day = 0;
        if (!TryStrToInt(DayText, Day)) {
            // An unreadable day would block the sender for ever; the record starts its
            // hold time again today and expires normally.
            Records.push_back(Name + "=" + std::to_string(Now) + ":" + Note);
            Dirty = true;
        } else if (Name != L.substr(0, L.find('='))) {
            Records.push_back(Name + "=" + DayText + ":" + Note);
            Dirty = true;
        } else {
            Records.push_back(L);
        }
    }
    ReplaceRecords(Records);

    std::vector<std::string> Keys;
    for (const std::string& L : ReadListFile(ToDeletePath))
        if (!L.empty()) Keys.push_back(L);
    // Queue lines are taken as they are, with only empty ones dropped, and repeated keys collapse
    // because the queue ignores duplicates.
    FillSorted(DeleteList, Keys);
}

int TSentlist::RemoveNamed(std::vector<std::string> NamesLower, bool Queue) {
    // The names are sorted for binary_search, and they must already be lower-case, because each
    // record's name is lowered before the search.
    std::sort(NamesLower.begin(), NamesLower.end());
    std::vector<std::string> Kept;
    Kept.reserve(Count());
    int Removed = 0;
    for (const std::string& L : Items()) {
        const std::string Name = LowerAZ(RecordName(L));
        if (!std::binary_search(NamesLower.begin(), NamesLower.end(), Name)) {
            Kept.push_back(L);
            continue;
        }
        ++Removed;
        const std::string Note = RecordNote(L);
        // a marked record was queued when it was marked
        if (Queue && (Note.empty() || Note[0] != SentlistUS)) DeleteList.Add(Name);
    }
    // The list is rebuilt only when something was removed, so a miss leaves Dirty as it was.
    if (Removed > 0) {
        ReplaceRecords(Kept);
        Dirty = true;
    }
    return Removed;
}

void TSentlist::ExpiryPass() {
    if (Count() == 0) return;
    const int Now = ::Today();
    std::vector<std::string> Expired;
    for (int I = Count() - 1; I >= 0; --I) {
        std::string Name, DayText, Note;
        int Day = 0;
        // Lines that do not split, or whose day does not parse, are skipped; ReadLists has already
        // repaired or dropped them.
        if (!SplitRecord(Strings(I), Name, DayText, Note) || !TryStrToInt(DayText, Day)) continue;
        // The subtraction is widened to long long so an odd stored day cannot overflow it. With
        // HoldDays 3 and Day 100, today 104 gives 4 and expires the record, while today 103 keeps
        // it.
        if (static_cast<long long>(Now) - Day > HoldDays) Expired.push_back(LowerAZ(Name));
    }
    if (!Expired.empty()) RemoveNamed(std::move(Expired), true);
}

void TSentlist::Load(int AAccountNo) {
    // Pending changes are saved before the files are read again, or they would be lost. AccountNo
    // only selects the keys that later lookups build, because the file holds every account.
    Flush();
    AccountNo = AAccountNo;
    {
        std::lock_guard<std::recursive_mutex> Guard(SentlistLock());
        ReadLists();
        ExpiryPass();
    }
    // Writes back any repairs and expiries made while reading.
    Flush();
}

void TSentlist::Flush() {
    if (!Dirty) return;
    SaveToFile(InvitationsPath);
    DeleteList.SaveToFile(ToDeletePath);
    // Dirty is cleared only after both saves return, so a save that throws leaves Dirty set and
    // the next Flush tries again.
    Dirty = false;
}

bool TSentlist::IsPending(const std::string& Address) {
    std::lock_guard<std::recursive_mutex> Guard(SentlistLock());
    return FindRecord(MakeKey(LowerAZ(TrimText(Address)), AccountNo));
}

int TSentlist::DaysSince(const std::string& Address) {
    if (!IsPending(Address)) return 0;
    std::lock_guard<std::recursive_mutex> Guard(SentlistLock());
    // The lock is taken anew after IsPending has released it, so the record may be gone by now,
    // and the index is checked again.
    const int I = IndexOfKey(MakeKey(LowerAZ(TrimText(Address)), AccountNo));
    if (I < 0) return 0;
    const std::string& L = Strings(I);
    const std::string Value = L.substr(L.find('=') + 1);
    const std::string DayText = Value.substr(0, Value.find(':'));
    int Day = 0;
    if (!TryStrToInt(DayText, Day))
        throw EConvertError("'" + DayText + "' is not a valid integer value");
    // For example, Day 19000 read today at 19002 gives 2.
    return ::Today() - Day;
}

void TSentlist::Add(const std::string& Address, const std::string& DayText,
                    const std::string& Note) {
    std::lock_guard<std::recursive_mutex> Guard(SentlistLock());
    // a line break in a subject would cut the record in two
    std::string N = Note;
    std::replace(N.begin(), N.end(), '\r', ' ');
    std::replace(N.begin(), N.end(), '\n', ' ');
    // The address goes in untrimmed; for an account above 0, MakeKey trims and lowers it. A key
    // that is already listed gets a second record.
    TSaveStringList::Add(MakeKey(Address, AccountNo) + "=" + DayText + ":" + N);
    Dirty = true;
}

int TSentlist::CountSentOn(int Day) const {
    std::lock_guard<std::recursive_mutex> Guard(SentlistLock());
    const std::string Wanted = std::to_string(Day);
    int N = 0;
    for (int I = 0; I < Count(); ++I) {
        std::string Name, DayText, Note;
        // The day text is compared with the plain decimal form of Day, so a day written with a
        // leading zero is not counted.
        if (SplitRecord(Strings(I), Name, DayText, Note) && TrimText(DayText) == Wanted) ++N;
    }
    return N;
}

void TSentlist::Remove(const std::string& Address) {
    std::lock_guard<std::recursive_mutex> Guard(SentlistLock());
    // every record of the key goes, so a duplicate cannot keep the sender held
    RemoveNamed({LowerAZ(MakeKey(LowerAZ(TrimText(Address)), AccountNo))}, false);
}

void TSentlist::DeleteAt(int Index) {
    Delete(Index);
    Dirty = true;
}

void TSentlist::QueueForDeletion(const std::string& Name) {
    std::lock_guard<std::recursive_mutex> Guard(SentlistLock());
    // Only names that have a record get queued, because RemoveNamed queues only what it removes.
    RemoveNamed({MapEquals(LowerAZ(TrimText(Name)))}, true);
}

void TSentlist::Mark(const std::string& Address) {
    if (!IsPending(Address)) return;
    const std::string Key = MakeKey(LowerAZ(TrimText(Address)), AccountNo);
    std::vector<std::string> Lines = Items();
    for (std::string& L : Lines) {
        std::string::size_type Eq = L.find('=');
        if (Eq != Key.size() || !SameTextAZ(L.substr(0, Eq), Key)) continue;
        std::string Value = L.substr(Eq + 1);
        std::string::size_type Colon = Value.find(':');
        const std::string Day = Value.substr(0, Colon);
        std::string Note = Colon == std::string::npos ? std::string() : Value.substr(Colon + 1);
        // Every leading US is stripped before one is put back, so marking twice leaves a single
        // mark: a note of two US and "hi" becomes one US and "hi".
        Note.erase(0, Note.find_first_not_of(SentlistUS) == std::string::npos
                          ? Note.size()
                          : Note.find_first_not_of(SentlistUS));
        L = L.substr(0, Eq) + "=" + Day + ":" + SentlistUS + Note;
    }
    // Every record of the key is marked, duplicates included, and the list is rebuilt because the
    // texts changed.
    ReplaceRecords(Lines);
    Dirty = true;
}

void TSentlist::MarkAndQueue(const std::string& Address) {
    if (!IsPending(Address)) return;
    Mark(Address);
    // The key is queued here because the mark stops RemoveNamed from queuing it again on expiry or
    // deletion.
    AddToDeleteList(MakeKey(LowerAZ(TrimText(Address)), AccountNo));
}

void TSentlist::AddToDeleteList(const std::string& Key) {
    const std::string K = MapEquals(LowerAZ(TrimText(Key)));
    // A key that is empty after trimming is not queued, and a repeated key keeps a single line.
    if (K.empty()) return;
    DeleteList.Add(K);
    Dirty = true;
}

bool TSentlist::IsQueued(const std::string& Address) const {
    return DeleteList.IndexOf(MakeKey(LowerAZ(TrimText(Address)), AccountNo)) >= 0;
}

void TSentlist::Unqueue(const std::string& Address) {
    const int I = DeleteList.IndexOf(MakeKey(LowerAZ(TrimText(Address)), AccountNo));
    if (I < 0) return;
    DeleteList.Delete(I);
    Dirty = true;
}

void TSentlist::UnqueueAt(int Index) {
    DeleteList.Delete(Index);
    Dirty = true;
}

void TSentlist::ClearQueue(int AAccountNo) {
    // Account 0 empties the whole queue, while any other number removes only keys with that
    // serial. Walking backwards keeps the unvisited indexes valid. Dirty is set even when nothing
    // matched.
    for (int I = DeleteList.Count() - 1; I >= 0; --I)
        if (AAccountNo == 0 || AccountOf(DeleteList[I]) == AAccountNo) DeleteList.Delete(I);
    Dirty = true;
}

void TSentlist::PurgeAccounts(const std::vector<int>& Serials) {
    // Load(0) saves pending changes, rereads both files and expires old records before the purge.
    Load(0);
    auto Installed = [&](int Serial) {
        return std::find(Serials.begin(), Serials.end(), Serial) != Serials.end();
    };
    for (int I = Count() - 1; I >= 0; --I)
        if (!Installed(AccountOf(RecordName(Strings(I))))) DeleteAt(I);
    for (int I = DeleteList.Count() - 1; I >= 0; --I)
        if (!Installed(AccountOf(DeleteList[I]))) UnqueueAt(I);
    Flush();
}

// ---------------------------------------------------------------------------------------

TPendSentlist::TPendSentlist(const std::string& Folder, int HoldDays)
    : TSentlist(Folder, HoldDays) {}

void TPendSentlist::DeleteEntry(const std::string& Address, int AccountNo) {
    // MakeKey here uses the caller's account, not the list's. The matching records are removed and
    // queued for deletion unless they are marked.
    QueueForDeletion(MakeKey(Address, AccountNo));
}

void PurgeAccounts(const std::string& Folder, int HoldDays, const std::vector<int>& Serials) {
    // A short-lived list whose PurgeAccounts ends with Flush, so the files are written before the
    // list goes.
    TSentlist List(Folder, HoldDays);
    List.PurgeAccounts(Serials);
}
