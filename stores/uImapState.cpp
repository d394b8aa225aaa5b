#include "stores/uImapState.h"

#include <charconv>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace {

constexpr char Hex[] = "0123456789ABCDEF";

// "%", control bytes and DEL as %XX; every other byte (blanks, UTF-8) as it is.
std::string Escape(const std::string& S) {
    std::string R;
    R.reserve(S.size());
    for (const char C : S) {
        const auto B = static_cast<unsigned char>(C);
        if (B < 0x20 || B == 0x7F || C == '%') {
            R += '%';
            R += Hex[B >> 4];
            R += Hex[B & 15];
        } else {
            R += C;
        }
    }
    return R;
}

int HexValue(char C) {
    if (C >= '0' && C <= '9') return C - '0';
    if (C >= 'A' && C <= 'F') return C - 'A' + 10;
    if (C >= 'a' && C <= 'f') return C - 'a' + 10;
    return -1;
}

// False when S holds a "%" not followed by two hex digits: we never write one.
bool Unescape(const std::string& S, std::string& Out) {
    Out.clear();
    for (std::string::size_type I = 0; I < S.size(); ++I) {
        if (S[I] != '%') {
            Out += S[I];
            continue;
        }
        if (I + 2 >= S.size()) return false;
        const int H = HexValue(S[I + 1]), L = HexValue(S[I + 2]);
        if (H < 0 || L < 0) return false;
        Out += static_cast<char>(H * 16 + L);
        I += 2;
    }
    return true;
}

// A plain decimal number in range; Value is left alone when S is not one.
template <typename T> bool ParseNumber(const std::string& S, T& Value) {
    const char* Last = S.data() + S.size();
    T Read{};
    auto [Ptr, Ec] = std::from_chars(S.data(), Last, Read);
    if (S.empty() || Ec != std::errc() || Ptr != Last) return false;
    Value = Read;
    return true;
}

std::vector<std::string> SplitTabs(const std::string& Line) {
    std::vector<std::string> Fields;
    std::string::size_type Start = 0;
    for (;;) {
        const std::string::size_type Tab = Line.find('\t', Start);
        Fields.push_back(Line.substr(Start, Tab - Start));
        if (Tab == std::string::npos) return Fields;
        Start = Tab + 1;
    }
}

std::string FolderOf(const std::string& Path) {
    const std::string::size_type Slash = Path.rfind('/');
    if (Slash == std::string::npos) return ".";
    return Slash == 0 ? "/" : Path.substr(0, Slash);
}

// A rename or a new file lasts only once its folder is synced too.
void SyncFolder(const std::string& Path) {
    const int Fd = ::open(FolderOf(Path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (Fd < 0) return;
    ::fsync(Fd);
    ::close(Fd);
}

bool WriteAll(int Fd, const std::string& Data, off_t Offset) {
    std::string::size_type Done = 0;
    while (Done < Data.size()) {
        const ssize_t N =
            ::pwrite(Fd, Data.data() + Done, Data.size() - Done, Offset + static_cast<off_t>(Done));
        if (N <= 0) return false;
        Done += static_cast<std::string::size_type>(N);
    }
    return true;
}

// Writes Path whole: a temporary file beside it, synced, renamed over it. On failure the
// old file is left as it was and EFileWrite is raised.
void ReplaceFile(const std::string& Path, const std::string& Data) {
    const std::string Temp = Path + ".tmp";
    ::unlink(Temp.c_str()); // left over by a crash; only this program writes it
    const int Fd = ::open(Temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (Fd < 0) throw EFileWrite("Cannot write " + Path);
    bool Ok = WriteAll(Fd, Data, 0) && ::fsync(Fd) == 0;
    Ok = ::close(Fd) == 0 && Ok;
    if (!Ok || ::rename(Temp.c_str(), Path.c_str()) != 0) {
        ::unlink(Temp.c_str());
        throw EFileWrite("Cannot write " + Path);
    }
    SyncFolder(Path);
}

std::string MoveLine(const rImapMove& M) {
    return "move\t" + std::to_string(M.Id) + "\t" + Escape(M.Source) + "\t" + Escape(M.Target) +
           "\t" + std::to_string(M.UidValidity) + "\t" + std::to_string(M.Uid) + "\t" +
           Escape(M.Fingerprint) + "\n";
}

} // namespace

std::string ImapStatePath(const std::string& Folder, int Serial) {
    return Folder + "/IMAP-" + std::to_string(Serial) + ".state";
}

std::string ImapJournalPath(const std::string& Folder, int Serial) {
    return Folder + "/IMAP-" + std::to_string(Serial) + ".journal";
}

// ---------------------------------------------------------------------------------------

void rImapState::Load(const std::string& Path) {
    *this = rImapState();
    std::ifstream In(Path, std::ios::binary);
    std::string Line;
    while (std::getline(In, Line)) {
        if (!Line.empty() && Line.back() == '\r') Line.pop_back();
        const std::string::size_type Eq = Line.find('=');
        if (Eq == std::string::npos) continue;
        const std::string Key = Line.substr(0, Eq);
        const std::string Value = Line.substr(Eq + 1);
        bool Ok = true;
        if (Key == "InboxUidValidity")
            Ok = ParseNumber(Value, InboxUidValidity);
        else if (Key == "InboxLastUid")
            Ok = ParseNumber(Value, InboxLastUid);
        else if (Key == "InboxLastDate")
            Ok = Unescape(Value, InboxLastDate);
        else if (Key == "HeldFolder")
            Ok = Unescape(Value, HeldFolder);
        else if (Key == "HeldUidValidity")
            Ok = ParseNumber(Value, HeldUidValidity);
        else if (Key == "SentUidValidity")
            Ok = ParseNumber(Value, SentUidValidity);
        else if (Key == "SentLastUid")
            Ok = ParseNumber(Value, SentLastUid);
        else if (Key == "FirstRunDone") {
            Ok = Value == "0" || Value == "1";
            FirstRunDone = Value == "1";
        }
        if (!Ok) {
            // a number keeps its default; a text half unescaped goes
            if (Key == "InboxLastDate") InboxLastDate.clear();
            if (Key == "HeldFolder") HeldFolder.clear();
            Damaged = true;
        }
    }
}

void rImapState::Save(const std::string& Path) const {
    ReplaceFile(Path, "InboxUidValidity=" + std::to_string(InboxUidValidity) + "\n" +
                          "InboxLastUid=" + std::to_string(InboxLastUid) + "\n" + "InboxLastDate=" +
                          Escape(InboxLastDate) + "\n" + "HeldFolder=" + Escape(HeldFolder) + "\n" +
                          "HeldUidValidity=" + std::to_string(HeldUidValidity) + "\n" +
                          "SentUidValidity=" + std::to_string(SentUidValidity) + "\n" +
                          "SentLastUid=" + std::to_string(SentLastUid) + "\n" +
                          "FirstRunDone=" + (FirstRunDone ? "1" : "0") + "\n");
}

const std::string& rImapState::ChooseHeldFolder(const std::string& Name) {
    if (HeldFolder.empty()) HeldFolder = Name;
    return HeldFolder;
}

bool operator==(const rImapState& A, const rImapState& B) {
    return A.InboxUidValidity == B.InboxUidValidity && A.InboxLastUid == B.InboxLastUid &&
           A.InboxLastDate == B.InboxLastDate && A.HeldFolder == B.HeldFolder &&
           A.HeldUidValidity == B.HeldUidValidity && A.SentUidValidity == B.SentUidValidity &&
           A.SentLastUid == B.SentLastUid && A.FirstRunDone == B.FirstRunDone &&
           A.Damaged == B.Damaged;
}

bool operator==(const rImapMove& A, const rImapMove& B) {
    return A.Id == B.Id && A.Source == B.Source && A.Target == B.Target &&
           A.UidValidity == B.UidValidity && A.Uid == B.Uid && A.Fingerprint == B.Fingerprint;
}

// ---------------------------------------------------------------------------------------

TImapJournal::TImapJournal(std::string APath) : FPath(std::move(APath)) {
    FFd = ::open(FPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (FFd < 0) throw EFileWrite("Cannot open " + FPath);
    SyncFolder(FPath); // the file may be new
    Read();
    if (FHasClosed) {
        try {
            Compact();
        } catch (const EFileWrite&) {
            // the closed moves stay in the file and are skipped again on the next load
        }
    }
}

TImapJournal::~TImapJournal() {
    if (FFd >= 0) ::close(FFd);
}

void TImapJournal::Read() {
    std::string Data;
    char Buf[65536];
    for (;;) {
        const ssize_t N = ::pread(FFd, Buf, sizeof Buf, static_cast<off_t>(Data.size()));
        if (N < 0) {
            ::close(FFd);
            FFd = -1;
            throw EFileWrite("Cannot read " + FPath);
        }
        if (N == 0) break;
        Data.append(Buf, static_cast<std::string::size_type>(N));
    }
    // A line without its line end was cut short by a crash: it never counted, and it goes
    // so that the next record does not run on from it.
    const std::string::size_type LastEnd = Data.rfind('\n');
    FSize = LastEnd == std::string::npos ? 0 : LastEnd + 1;
    if (FSize < Data.size()) {
        if (::ftruncate(FFd, static_cast<off_t>(FSize)) == 0) ::fsync(FFd);
        // where that fails, the next record is written over the torn line all the same
    }

    std::string::size_type Start = 0;
    while (Start < FSize) {
        const std::string::size_type End = Data.find('\n', Start);
        const std::vector<std::string> F = SplitTabs(Data.substr(Start, End - Start));
        Start = End + 1;
        std::uint64_t Id = 0;
        if (F.size() < 2 || !ParseNumber(F[1], Id)) continue;
        if (F[0] == "move" && F.size() == 7) {
            rImapMove M;
            M.Id = Id;
            if (!Unescape(F[2], M.Source) || !Unescape(F[3], M.Target) ||
                !ParseNumber(F[4], M.UidValidity) || !ParseNumber(F[5], M.Uid) ||
                !Unescape(F[6], M.Fingerprint))
                continue;
            FPending.push_back(std::move(M));
            if (Id >= FNextId) FNextId = Id + 1;
        } else if (F[0] == "done") {
            for (auto It = FPending.begin(); It != FPending.end(); ++It)
                if (It->Id == Id) {
                    FPending.erase(It);
                    FHasClosed = true;
                    break;
                }
        }
        // other lines come from a newer agent or from damage; they are skipped
    }
    // an empty file with stray lines in it is compacted like one with closed moves
    if (FPending.empty() && FSize > 0) FHasClosed = true;
}

void TImapJournal::Append(const std::string& Line) {
    if (FBroken) throw EFileWrite("Cannot write " + FPath);
    if (WriteAll(FFd, Line, static_cast<off_t>(FSize)) && ::fsync(FFd) == 0) {
        FSize += Line.size();
        return;
    }
    // Take the part written back, so that the record is not half there; where even that
    // fails, nothing more goes into this file until it is opened again.
    if (::ftruncate(FFd, static_cast<off_t>(FSize)) != 0 || ::fsync(FFd) != 0) FBroken = true;
    throw EFileWrite("Cannot write " + FPath);
}

std::uint64_t TImapJournal::Begin(const std::string& Source, const std::string& Target,
                                  std::uint32_t UidValidity, std::uint32_t Uid,
                                  const std::string& Fingerprint) {
    rImapMove M{FNextId, Source, Target, UidValidity, Uid, Fingerprint};
    Append(MoveLine(M));
    ++FNextId;
    FPending.push_back(std::move(M));
    return FPending.back().Id;
}

bool TImapJournal::Done(std::uint64_t Id, std::uint32_t NewUid) {
    auto It = FPending.begin();
    while (It != FPending.end() && It->Id != Id)
        ++It;
    if (It == FPending.end()) return false;
    Append("done\t" + std::to_string(Id) + "\t" + std::to_string(NewUid) + "\n");
    FPending.erase(It);
    FHasClosed = true;
    if (FPending.empty()) {
        try {
            Compact();
        } catch (const EFileWrite&) {
            // the move is closed in the file all the same; the next load compacts
        }
    }
    return true;
}

void TImapJournal::Compact() {
    if (FBroken) throw EFileWrite("Cannot write " + FPath);
    if (FPending.empty()) {
        // Emptying is one step: the file holds all its records or none.
        if (::ftruncate(FFd, 0) != 0 || ::fsync(FFd) != 0)
            throw EFileWrite("Cannot write " + FPath);
        FSize = 0;
        FHasClosed = false;
        return;
    }
    if (!FHasClosed) return;
    std::string Data;
    for (const rImapMove& M : FPending)
        Data += MoveLine(M);
    ReplaceFile(FPath, Data);
    // the old descriptor names the replaced file now
    const int Fd = ::open(FPath.c_str(), O_RDWR | O_CLOEXEC);
    if (Fd < 0) {
        FBroken = true;
        throw EFileWrite("Cannot open " + FPath);
    }
    ::close(FFd);
    FFd = Fd;
    FSize = Data.size();
    FHasClosed = false;
}
