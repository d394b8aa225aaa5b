/*
 * Keeps one account's message list in step with its preview file and its stamp file, and maps
 * message numbers between views. TMessageList holds one rMessage per server message; Reset sizes
 * it, TakeFromPreview fills slots from stored preview records that still match the server, and
 * Renumber then derives the shown and held counts and sizes. The preview file stores those records
 * one quoted line each, written by PreviewLine and read back by ParsePreviewLine. TStampCache
 * loads its stamps at construction, marks the ones used this session, and on destruction prunes
 * and saves them.
 */
#include "stores/uMessageList.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <sys/stat.h>

#include "common/uVxUtil.h"
#include "stores/uSentlist.h"

// ---------------------------------------------------------------------------------------
// TMessageList

void TMessageList::Reset(int N) {
    // Zeroing the counters here matters because TakeFromPreview only adds to ReadCount; Renumber
    // later recounts everything from Records.
    Clear();
    ReadCount = ShownCount = HiddenCount = 0;
    TotalSize = ShownSize = HiddenSize = 0;
    Records.assign(static_cast<size_t>(std::max(N, 0)), rMessage{});
}

void TMessageList::Renumber() {
    ReadCount = ShownCount = HiddenCount = 0;
    TotalSize = ShownSize = HiddenSize = 0;
    // Shown records are renumbered densely in list order, so DisplayNo values 0,5,0,9 become
    // 0,1,0,2; a delete mark always makes a record unshown, and an unshown record counts as hidden
    // only when IsHeld says so.
    for (rMessage& M : Records) {
        ++ReadCount;
        TotalSize += M.Size;
        if (M.DeleteMark) M.DisplayNo = 0;
        if (M.DisplayNo != 0) {
            M.DisplayNo = ++ShownCount;
            ShownSize += M.Size;
        } else if (IsHeld(M)) {
            ++HiddenCount;
            HiddenSize += M.Size;
        }
    }
}

namespace {

// The preview record standing for message I + 1 of List, or Preview's end.
TDynamicMessageArray::const_iterator PreviewRecordOf(const TMessageList& List,
                                                     const TDynamicMessageArray& Preview, int I) {
    if (I < 0 || List.UIDs.Count() < I + 1 || Preview.empty()) return Preview.end();
    const std::string& UID = List.UIDs[I];
    // Only the same message: a provider may give a new message the UID of one it deleted, so
    // the size of its LIST line must match too (a record stored without a size never does).
    int Size = -1;
    if (I < List.Count()) {
        const std::string& ListLine = List[I];
        const size_t Blank = ListLine.find(' ');
        // The size is the text after the first blank of the LIST line, so "3 1200" gives 1200; a
        // line with no blank or a non-number leaves -1, which the check below rejects like a zero
        // size.
        if (Blank == std::string::npos || !TryStrToInt(ListLine.substr(Blank + 1), Size)) Size = -1;
    }
    if (Size <= 0) return Preview.end();
    // A record without a category was never read (a check that ran out of time, or a TOP the
    // provider refused): the message is read again rather than taken as decided.
    return std::find_if(Preview.begin(), Preview.end(), [&](const rMessage& M) {
        // Records are matched by UID and size, not by position, so lines dropped when the file was
        // written do not shift later messages onto the wrong records.
        return M.Category != 'X' && M.Category != '\0' && M.UID == UID && M.Size == Size;
    });
}

} // namespace

bool TMessageList::InPreview(const TDynamicMessageArray& Preview, int I) const {
    return PreviewRecordOf(*this, Preview, I) != Preview.end();
}

bool TMessageList::TakeFromPreview(const TDynamicMessageArray& Preview, int I) {
    const auto It = PreviewRecordOf(*this, Preview, I);
    if (It == Preview.end()) return false;
    ++ReadCount;
    if (Records.size() < static_cast<size_t>(I) + 1) Records.resize(static_cast<size_t>(I) + 1);
    Records[static_cast<size_t>(I)] = *It;
    return true;
}

int TMessageList::DisplayToServer(int FilterMode, int N) const {
    // Modes other than 1 and 2 show every server message under its own number, so N passes through
    // unchanged.
    if (FilterMode != 1 && FilterMode != 2) return N;
    if (N <= 0) return 0;
    int Held = 0;
    for (size_t K = 0; K < Records.size(); ++K) {
        const int D = Records[K].DisplayNo;
        // Mode 1 looks up the record whose DisplayNo is N, and mode 2 the Nth held record; the
        // result is one-based. With DisplayNo 0,1,0,2 in mode 1, N = 2 finds K = 3 and gives 4,
        // and any N without a match gives 0.
        if (FilterMode == 1 && D == N) return static_cast<int>(K) + 1;
        if (FilterMode == 2 && IsHeld(Records[K]) && ++Held == N) return static_cast<int>(K) + 1;
    }
    return 0;
}

int TMessageList::ServerToDisplay(int FilterMode, int M) const {
    // An empty list gives 0 in every mode, including the pass-through ones.
    if (Records.empty()) return 0;
    if (FilterMode != 1 && FilterMode != 2) return M;
    if (M <= 0 || static_cast<size_t>(M) > Records.size()) return 0;
    if (FilterMode == 1) return Records[static_cast<size_t>(M) - 1].DisplayNo;
    if (!IsHeld(Records[static_cast<size_t>(M) - 1])) return 0;
    // A held message's number in mode 2 is how many held records come up to and including it, the
    // inverse of the count in DisplayToServer.
    return static_cast<int>(std::count_if(Records.begin(), Records.begin() + M, IsHeld));
}

// ---------------------------------------------------------------------------------------
// File names

namespace {

// Besides the characters the names always lose, "/" and "\" go too: an account name must
// never lead a file out of the program folder.
std::string CleanName(const std::string& Name) {
    // Characters are stripped, the result trimmed, and then blanks, colons and dots are removed
    // from what is left, so the result keeps no dot and no path separator.
    std::string S = TrimText(RemoveChars(Name, ".:/\\"));
    return RemoveChars(S, ": .");
}

} // namespace

std::string StampFileName(const std::string& Folder, const std::string& AccountName) {
    return Folder + "/" + CleanName(AccountName) + ".vmg";
}

std::string PreviewFileName(const std::string& Folder, const std::string& AccountName) {
    // These characters go in a single pass without trimming, so this name is built differently
    // from the stamp file name.
    return Folder + "/" + RemoveChars(AccountName, ": ./\\") + ".pvw";
}

// ---------------------------------------------------------------------------------------
// TStampCache

bool TStampCache::TLess::operator()(const std::string& A, const std::string& B) const {
    return LessAZ(A, B);
}

TStampCache::TStampCache(const std::string& Folder, const std::string& AAccountName,
                         std::function<bool()> ResetSeen, TErrorSink OnError)
    : AccountName(CleanName(AAccountName)), FileName(StampFileName(Folder, AAccountName)),
      FResetSeen(std::move(ResetSeen)), FOnError(std::move(OnError)) {
    LoadStamps();
}

TStampCache::~TStampCache() {
    // Errors from saving go to FOnError so that the destructor never throws.
    try {
        SaveStamps();
    } catch (const std::exception& E) {
        if (FOnError) FOnError(E.what());
    }
}

bool TStampCache::Lookup(const std::string& Value) {
    auto It = FEntries.find(Value);
    if (It == FEntries.end()) return false;
    // The value 1 marks a stamp as used this session; Prune keeps only marked entries.
    It->second = 1;
    return true;
}

void TStampCache::AddStamp(const std::string& Value) {
    if (Value.empty()) return;
    FEntries[Value] = 1;
}

bool TStampCache::Contains(const std::string& Value) const {
    return FEntries.find(Value) != FEntries.end();
}

void TStampCache::LoadStamps() {
    // Loaded stamps start unmarked (0), and emplace leaves an existing entry, with its mark,
    // unchanged.
    for (const std::string& S : ReadListFile(FileName))
        if (!S.empty()) FEntries.emplace(S, 0);
}

void TStampCache::Prune() {
    // After an RSET the e-mail program will see the same messages again: keep everything.
    if (!FResetSeen || FResetSeen()) return;
    std::erase_if(FEntries, [](const auto& E) { return E.second != 1; });
}

void TStampCache::SaveStamps() {
    Prune();
    TSaveStringList Out;
    for (const auto& E : FEntries)
        Out.Add(E.first);
    Out.SaveToFile(FileName);
}

// ---------------------------------------------------------------------------------------
// Preview files

namespace {

std::string Quote(const std::string& S) {
    std::string R = "\"";
    for (char C : S) {
        if (C == '"')
            R += '\x1F';
        else if (C == '\r' || C == '\n')
            R += ' '; // a line break would cut the record in two
        else
            R += C;
    }
    return R + "\"";
}

std::string Unquote(std::string S) {
    std::replace(S.begin(), S.end(), '\x1F', '"');
    return S;
}

int ReadInt(const std::string& S) {
    int V = 0;
    if (!TryStrToInt(S, V)) throw EConvertError("'" + S + "' is not a valid integer value");
    return V;
}

bool ReadBool(const std::string& S) {
    int V = 0;
    if (TryStrToInt(S, V)) return V != 0;
    const std::string L = LowerAZ(S);
    if (L == "true") return true;
    if (L == "false") return false;
    throw EConvertError("'" + S + "' is not a valid boolean value");
}

} // namespace

std::string PreviewLine(const rMessage& M) {
    return Quote(M.Sender) + "," + Quote(M.UID) + "," + Quote(M.Subject) + "," +
           std::to_string(M.DisplayNo) + "," + std::to_string(M.Size) + "," +
           std::string(1, M.Category) + "," + (M.DeleteMark ? "-1" : "0") + "," +
           (M.Seen ? "-1" : "0") + (M.Reason.empty() ? std::string() : "," + Quote(M.Reason));
}

rMessage ParsePreviewLine(const std::string& Line) {
    rMessage M;
    std::string S = Line, H;
    // Each SplitFirst step leaves the text before the delimiter in its target and the rest in S;
    // the comma right after each closing quote is consumed into H and discarded.
    SplitFirst(S, '"', H);
    SplitFirst(S, '"', M.Sender);
    SplitFirst(S, ',', H);
    SplitFirst(S, '"', H);
    SplitFirst(S, '"', M.UID);
    SplitFirst(S, ',', H);
    SplitFirst(S, '"', H);
    SplitFirst(S, '"', M.Subject);
    SplitFirst(S, ',', H);
    SplitFirst(S, ',', H);
    // A non-number here throws EConvertError, so a damaged line aborts the parse rather than
    // giving a partial record.
    M.DisplayNo = ReadInt(H);
    SplitFirst(S, ',', H);
    M.Size = ReadInt(H);
    SplitFirst(S, ',', H);
    // An empty category reads as 'X', which PreviewRecordOf never takes as decided.
    M.Category = H.empty() ? 'X' : H[0];
    SplitFirst(S, ',', H);
    M.DeleteMark = ReadBool(H);
    // A line written before reasons were kept ends with the seen flag.
    const size_t Comma = S.find(',');
    M.Seen = ReadBool(S.substr(0, Comma));
    if (Comma != std::string::npos) {
        S = S.substr(Comma + 1);
        SplitFirst(S, '"', H);
        SplitFirst(S, '"', M.Reason);
        M.Reason = Unquote(M.Reason);
    }
    M.Sender = Unquote(M.Sender);
    M.UID = Unquote(M.UID);
    M.Subject = Unquote(M.Subject);
    return M;
}

void ReadPreviewFile(const std::string& Folder, const std::string& AccountName,
                     TDynamicMessageArray& Preview, const TErrorSink& OnError) {
    const std::string Path = PreviewFileName(Folder, AccountName);
    struct stat St;
    // An already filled preview is never replaced, and a missing file leaves it empty.
    if (!Preview.empty() || ::stat(Path.c_str(), &St) != 0) return;
    try {
        TSaveStringList Lines;
        Lines.LoadFromFile(Path);
        TDynamicMessageArray Read(static_cast<size_t>(Lines.Count()));
        for (int I = 0; I < Lines.Count(); ++I)
            if (!Lines[I].empty()) Read[static_cast<size_t>(I)] = ParsePreviewLine(Lines[I]);
        // Preview is only replaced after every line parsed; on any exception it stays empty and
        // the error goes to OnError.
        Preview = std::move(Read);
    } catch (const std::exception& E) {
        if (OnError) OnError(E.what());
    }
}

void WritePreviewFile(const std::string& Folder, const std::string& AccountName,
                      const TDynamicMessageArray& Preview, const TErrorSink& OnError) {
    const std::string Path = PreviewFileName(Folder, AccountName);
    if (Preview.empty()) {
        std::remove(Path.c_str());
        return;
    }
    try {
        TSaveStringList Lines;
        for (const rMessage& M : Preview)
            if (!M.Sender.empty() && M.Category != ' ' && M.Category != '\0')
                Lines.Add(PreviewLine(M));
        Lines.SaveToFile(Path);
    } catch (const std::exception& E) {
        if (OnError) OnError(E.what());
    }
}

TDynamicMessageArray HeldWithoutChallenge(const std::string& Folder) {
    TDynamicMessageArray Held;
    std::error_code Ec;
    std::vector<std::string> Files;
    // With an error code given, a folder that cannot be opened gives no entries instead of
    // throwing.
    for (const auto& E : std::filesystem::directory_iterator(Folder, Ec))
        if (E.path().extension() == ".pvw") Files.push_back(E.path().string());
    // Files are sorted by path, so the list comes out in a fixed order whatever order the
    // directory gives.
    std::sort(Files.begin(), Files.end());
    for (const std::string& Path : Files) {
        TSaveStringList Lines;
        try {
            Lines.LoadFromFile(Path);
        } catch (const std::exception&) {
            continue; // another program is rewriting it; the next refresh reads it
        }
        for (int I = 0; I < Lines.Count(); ++I) {
            try {
                const rMessage M = ParsePreviewLine(Lines[I]);
                // Held here means category 'B' with a reason and no delete mark; a line that fails
                // to parse is skipped without ending the scan.
                if (M.Category == 'B' && !M.Reason.empty() && !M.DeleteMark) Held.push_back(M);
            } catch (const EConvertError&) {
            }
        }
    }
    return Held;
}
