#include "platform/uIniFile.h"
#include "common/uVxUtil.h"

#include "platform/uNamedEvent.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>

namespace {

enum TLineKind { lkBlank, lkComment, lkSection, lkKey };

struct TIniLine {
    TLineKind Kind = lkBlank;
    std::string Raw;   // the line as it stands in the file, without its line end
    std::string Name;  // section or key name, blanks trimmed
    std::string Value; // key value as a reader sees it
};

char Lower(char C) {
    return (C >= 'A' && C <= 'Z') ? static_cast<char>(C - 'A' + 'a') : C;
}

bool SameText(const std::string& A, const std::string& B) {
    if (A.size() != B.size()) return false;
    for (size_t I = 0; I < A.size(); ++I)
        if (Lower(A[I]) != Lower(B[I])) return false;
    return true;
}

// A pair of matching quotes around a value is removed on reading, as Windows readers do.
std::string StripQuotes(const std::string& S) {
    if (S.size() >= 2 && (S.front() == '"' || S.front() == '\'') && S.back() == S.front())
        return S.substr(1, S.size() - 2);
    return S;
}

TIniLine ClassifyLine(const std::string& Raw, bool FirstLine) {
    TIniLine L;
    L.Raw = Raw;
    std::string S = Raw;
    // A UTF-8 byte-order mark written by an editor must not hide the first section.
    if (FirstLine && S.compare(0, 3, "\xEF\xBB\xBF") == 0) S.erase(0, 3);
    S = TrimBlanks(S);
    if (S.empty()) {
        L.Kind = lkBlank;
    } else if (S[0] == ';') {
        L.Kind = lkComment;
    } else if (S[0] == '[') {
        L.Kind = lkSection;
        const auto Close = S.rfind(']');
        L.Name = TrimBlanks(Close == std::string::npos || Close == 0 ? S.substr(1)
                                                                     : S.substr(1, Close - 1));
    } else {
        L.Kind = lkKey;
        const auto Eq = S.find('=');
        if (Eq == std::string::npos) {
            L.Name = S;
        } else {
            L.Name = TrimBlanks(S.substr(0, Eq));
            L.Value = StripQuotes(TrimBlanks(S.substr(Eq + 1)));
        }
    }
    return L;
}

// Lines end in CR LF, a lone CR or a lone LF; the last line needs no line end.
std::vector<TIniLine> ParseIni(const std::string& Text) {
    std::vector<TIniLine> Lines;
    size_t Start = 0;
    const size_t N = Text.size();
    while (Start < N) {
        size_t End = Start;
        while (End < N && Text[End] != '\r' && Text[End] != '\n')
            ++End;
        Lines.push_back(ClassifyLine(Text.substr(Start, End - Start), Lines.empty()));
        if (End < N && Text[End] == '\r' && End + 1 < N && Text[End + 1] == '\n')
            Start = End + 2;
        else
            Start = End + 1;
    }
    return Lines;
}

std::string ReadWholeFile(const std::string& FileName) {
    std::ifstream In(FileName, std::ios::binary);
    if (!In) return {};
    std::ostringstream Buffer;
    Buffer << In.rdbuf();
    return Buffer.str();
}

std::vector<TIniLine> LoadIni(const std::string& FileName) {
    struct stat St {};
    if (stat(FileName.c_str(), &St) != 0 || !S_ISREG(St.st_mode)) return {};
    return ParseIni(ReadWholeFile(FileName));
}

bool WriteAll(int Fd, const std::string& Data) {
    size_t Done = 0;
    while (Done < Data.size()) {
        const ssize_t W = ::write(Fd, Data.data() + Done, Data.size() - Done);
        if (W < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        Done += static_cast<size_t>(W);
    }
    return true;
}

// The whole file goes to a temporary file in the same folder that is then renamed over the
// old one, so a crash or a full disk never leaves half a settings file behind.
void SaveIni(const std::string& FileName, const std::vector<TIniLine>& Lines) {
    std::string Text;
    for (const auto& L : Lines) {
        Text += L.Raw;
        Text += "\r\n";
    }
    static std::atomic<unsigned> Counter{0};
    const std::string Temp =
        FileName + ".tmp" + std::to_string(getpid()) + "-" + std::to_string(Counter.fetch_add(1));
    const auto Fail = [&](int Fd) {
        if (Fd >= 0) ::close(Fd);
        ::unlink(Temp.c_str());
        throw EFileWrite("file write error on: " + FileName);
    };
    const int Fd = ::open(Temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (Fd < 0) throw EFileWrite("file write error on: " + FileName);
    // Keep the old file's permissions: a file holding a secret stays private.
    struct stat Old {};
    if (stat(FileName.c_str(), &Old) == 0 && S_ISREG(Old.st_mode))
        if (fchmod(Fd, Old.st_mode & 07777) != 0) Fail(Fd);
    if (!WriteAll(Fd, Text) || fdatasync(Fd) != 0) Fail(Fd);
    if (::close(Fd) != 0) Fail(-1);
    if (::rename(Temp.c_str(), FileName.c_str()) != 0) Fail(-1);
}

// Line breaks inside a name or value would split the line and let the value create keys
// or sections of its own; they are written as blanks.
std::string OneLine(std::string S) {
    for (auto& C : S)
        if (C == '\r' || C == '\n') C = ' ';
    return S;
}

// Writes read, change and save the file as one step within this process.
std::mutex& WriteLock() {
    static std::mutex Lock;
    return Lock;
}

// ... and across the programs of the folder (the client and Configure share their ini
// files), through an flock on a file of the run folder named after the ini file; without
// it two programs writing at once could each lose the other's key.
class TFileWriteLock {
public:
    explicit TFileWriteLock(const std::string& FileName) : FGuard(WriteLock()) {
        try {
            char Hash[17];
            uint64_t H = 1469598103934665603ull;
            for (unsigned char C : FileName)
                H = (H ^ C) * 1099511628211ull;
            std::snprintf(Hash, sizeof Hash, "%016llx", static_cast<unsigned long long>(H));
            const std::string Path = RunFolder() + "/ini-" + Hash + ".lock";
            FFd = ::open(Path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
            if (FFd >= 0)
                while (flock(FFd, LOCK_EX) != 0 && errno == EINTR) {
                }
        } catch (const std::exception&) {
            // No run folder: the write still happens, guarded within this process only.
        }
    }
    ~TFileWriteLock() {
        if (FFd >= 0) ::close(FFd);
    }
    TFileWriteLock(const TFileWriteLock&) = delete;
    TFileWriteLock& operator=(const TFileWriteLock&) = delete;

private:
    std::lock_guard<std::mutex> FGuard;
    int FFd = -1;
};

// Index of the first section header named Section, or -1.
int FindSection(const std::vector<TIniLine>& Lines, const std::string& SectionName) {
    const std::string Section = TrimBlanks(SectionName);
    for (size_t I = 0; I < Lines.size(); ++I)
        if (Lines[I].Kind == lkSection && SameText(Lines[I].Name, Section))
            return static_cast<int>(I);
    return -1;
}

// One past the last line belonging to the section whose header is at Header.
int SectionEnd(const std::vector<TIniLine>& Lines, int Header) {
    size_t I = static_cast<size_t>(Header) + 1;
    while (I < Lines.size() && Lines[I].Kind != lkSection)
        ++I;
    return static_cast<int>(I);
}

int FindKey(const std::vector<TIniLine>& Lines, int Header, const std::string& Ident) {
    if (Header < 0) return -1;
    const int End = SectionEnd(Lines, Header);
    for (int I = Header + 1; I < End; ++I)
        if (Lines[I].Kind == lkKey && SameText(Lines[I].Name, Ident)) return I;
    return -1;
}

bool ParseDecimal(const std::string& S, int& Value) {
    size_t I = 0;
    bool Negative = false;
    if (I < S.size() && (S[I] == '+' || S[I] == '-')) {
        Negative = S[I] == '-';
        ++I;
    }
    if (I == S.size()) return false;
    long long V = 0;
    for (; I < S.size(); ++I) {
        if (S[I] < '0' || S[I] > '9') return false;
        V = V * 10 + (S[I] - '0');
        if (V > static_cast<long long>(INT_MAX) + 1) return false;
    }
    if (Negative) V = -V;
    if (V < INT_MIN || V > INT_MAX) return false;
    Value = static_cast<int>(V);
    return true;
}

} // namespace

TIniFile::TIniFile(std::string FileName) : FFileName(std::move(FileName)) {}

std::string TIniFile::ReadString(const std::string& Section, const std::string& Ident,
                                 const std::string& Default) const {
    const auto Lines = LoadIni(FFileName);
    const int Key = FindKey(Lines, FindSection(Lines, Section), TrimBlanks(Ident));
    return Key < 0 ? Default : Lines[Key].Value;
}

int TIniFile::ReadInteger(const std::string& Section, const std::string& Ident, int Default) const {
    const std::string S = ReadString(Section, Ident, "");
    int Value = 0;
    return ParseDecimal(S, Value) ? Value : Default;
}

bool TIniFile::ReadBool(const std::string& Section, const std::string& Ident, bool Default) const {
    return ReadInteger(Section, Ident, Default ? 1 : 0) != 0;
}

void TIniFile::WriteString(const std::string& Section, const std::string& Ident,
                           const std::string& Value) {
    const std::string Sec = TrimBlanks(OneLine(Section));
    const std::string Key = TrimBlanks(OneLine(Ident));
    const std::string Val = OneLine(Value);
    TFileWriteLock Guard(FFileName);
    auto Lines = LoadIni(FFileName);
    const int Header = FindSection(Lines, Sec);
    const int Existing = FindKey(Lines, Header, Key);
    if (Existing >= 0) {
        // The key keeps the spelling it already has in the file.
        Lines[Existing] = ClassifyLine(Lines[Existing].Name + "=" + Val, false);
    } else if (Header >= 0) {
        int At = SectionEnd(Lines, Header);
        while (At - 1 > Header && Lines[At - 1].Kind == lkBlank)
            --At;
        Lines.insert(Lines.begin() + At, ClassifyLine(Key + "=" + Val, false));
    } else {
        if (!Lines.empty() && Lines.back().Kind != lkBlank)
            Lines.push_back(ClassifyLine("", false));
        Lines.push_back(ClassifyLine("[" + Sec + "]", false));
        Lines.push_back(ClassifyLine(Key + "=" + Val, false));
    }
    SaveIni(FFileName, Lines);
}

void TIniFile::WriteInteger(const std::string& Section, const std::string& Ident, int Value) {
    WriteString(Section, Ident, std::to_string(Value));
}

void TIniFile::WriteBool(const std::string& Section, const std::string& Ident, bool Value) {
    WriteString(Section, Ident, Value ? "1" : "0");
}

std::vector<std::string> TIniFile::ReadSections() const {
    std::vector<std::string> Result;
    for (const auto& L : LoadIni(FFileName)) {
        if (L.Kind != lkSection) continue;
        bool Seen = false;
        for (const auto& R : Result)
            Seen = Seen || SameText(R, L.Name);
        if (!Seen) Result.push_back(L.Name);
    }
    return Result;
}

std::vector<std::string> TIniFile::ReadSection(const std::string& Section) const {
    std::vector<std::string> Result;
    const auto Lines = LoadIni(FFileName);
    const int Header = FindSection(Lines, Section);
    if (Header < 0) return Result;
    const int End = SectionEnd(Lines, Header);
    for (int I = Header + 1; I < End; ++I)
        if (Lines[I].Kind == lkKey) Result.push_back(Lines[I].Name);
    return Result;
}

std::vector<std::string> TIniFile::ReadSectionValues(const std::string& Section) const {
    std::vector<std::string> Result;
    const auto Lines = LoadIni(FFileName);
    const int Header = FindSection(Lines, Section);
    if (Header < 0) return Result;
    const int End = SectionEnd(Lines, Header);
    for (int I = Header + 1; I < End; ++I)
        if (Lines[I].Kind == lkKey) Result.push_back(Lines[I].Name + "=" + Lines[I].Value);
    return Result;
}

bool TIniFile::SectionExists(const std::string& Section) const {
    return FindSection(LoadIni(FFileName), Section) >= 0;
}

bool TIniFile::ValueExists(const std::string& Section, const std::string& Ident) const {
    const auto Lines = LoadIni(FFileName);
    return FindKey(Lines, FindSection(Lines, Section), TrimBlanks(Ident)) >= 0;
}

void TIniFile::EraseSection(const std::string& Section) {
    TFileWriteLock Guard(FFileName);
    auto Lines = LoadIni(FFileName);
    bool Changed = false;
    for (int Header = FindSection(Lines, Section); Header >= 0;
         Header = FindSection(Lines, Section)) {
        Lines.erase(Lines.begin() + Header, Lines.begin() + SectionEnd(Lines, Header));
        Changed = true;
    }
    if (Changed) SaveIni(FFileName, Lines);
}

void TIniFile::DeleteKey(const std::string& Section, const std::string& Ident) {
    TFileWriteLock Guard(FFileName);
    auto Lines = LoadIni(FFileName);
    const int Key = FindKey(Lines, FindSection(Lines, Section), TrimBlanks(Ident));
    if (Key < 0) return;
    Lines.erase(Lines.begin() + Key);
    SaveIni(FFileName, Lines);
}
