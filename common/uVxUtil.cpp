/*
 * Small routines for number text, strings, lists, paths, day numbers and escaping, plus file
 * search and deletion built on std::filesystem. Two process-wide hooks, the message pump and the
 * system-error handler, share HookLock. Each reader copies a hook under the lock and calls the
 * copy after releasing it, so a hook may itself install hooks without deadlock. WaitForEventOrFail
 * relies on the pump through WaitWhilePumping. SplitFirst reports an allocation failure through
 * the error handler before it aborts.
 */
#include "common/uVxUtil.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fnmatch.h>
#include <limits>
#include <mutex>
#include <new>
#include <pwd.h>
#include <strings.h>
#include <thread>
#include <unistd.h>

#ifndef CORVESSA_VERSION
// This is empty when the build does not define the version, in which case GetFileVersionText
// reports that no version is available.
#define CORVESSA_VERSION ""
#endif

namespace fs = std::filesystem;

namespace {

// Routines that treat their argument as a C string end it at the first NUL byte.
size_t LengthToNul(const std::string& S) {
    size_t N = S.find('\0');
    return N == std::string::npos ? S.size() : N;
}

char FoldAscii(char C) {
    return (C >= 'a' && C <= 'z') ? static_cast<char>(C - 'a' + 'A') : C;
}

// Compares the first Len bytes of A and B, folding only A-Z/a-z; the sign is the result.
int CompareFolded(const char* A, const char* B, size_t Len) {
    for (size_t i = 0; i < Len; ++i) {
        unsigned char X = static_cast<unsigned char>(FoldAscii(A[i]));
        unsigned char Y = static_cast<unsigned char>(FoldAscii(B[i]));
        if (X != Y) return X < Y ? -1 : 1;
    }
    return 0;
}

bool IsSeparator(char C) {
    return C == '/' || C == '\\';
}

// Guards MessagePump and SystemErrorHandler, and is held only while one of them is copied or
// replaced.
std::mutex HookLock;
TMessagePump MessagePump;
TSystemErrorHandler SystemErrorHandler;

void ShowSystemError(const std::string& Text) {
    TSystemErrorHandler Handler;
    {
        std::lock_guard<std::mutex> Guard(HookLock);
        Handler = SystemErrorHandler;
    }
    if (Handler)
        Handler(Text);
    else
        std::fprintf(stderr, "%s\n", Text.c_str());
}

std::string JoinPath(const std::string& Dir, const std::string& Name) {
    // No separator is added after an empty Dir or after one that already ends in "/" or "\", so
    // JoinPath("a/", "b") is "a/b".
    if (Dir.empty() || IsSeparator(Dir.back())) return Dir + Name;
    return Dir + "/" + Name;
}

} // namespace

// Keeps digits, one leading "-" and the first "."; everything else drops out, though digits after
// a second point are still kept. "$-1,234.5.6" gives "-1234.56", ".5" gives "0.5", and text with
// no digits gives "0".
std::string StripToNumber(const std::string& S) {
    const size_t Len = LengthToNul(S);
    std::string Result;
    bool PointKept = false;
    for (size_t i = 0; i < Len; ++i) {
        const char C = S[i];
        if (C >= '0' && C <= '9') {
            Result += C;
        } else if (C == '-') {
            if (Result.empty()) Result += C;
        } else if (C == '.') {
            if (!PointKept) {
                if (Result.empty()) Result += '0';
                Result += '.';
                PointKept = true;
            }
        }
    }
    if (Result.empty() || Result == "-") Result = "0";
    return Result;
}

int NumberTextToInt(const std::string& S) {
    const std::string T = StripToNumber(S);
    int Value = 0;
    auto [Ptr, Ec] = std::from_chars(T.data(), T.data() + T.size(), Value);
    // Out-of-range values fail, and so does any leftover text: "12.5" stops at the point and
    // throws.
    if (Ec != std::errc() || Ptr != T.data() + T.size())
        throw EConvertError("'" + T + "' is not a valid integer value");
    return Value;
}

double NumberTextToFloat(const std::string& S) {
    const std::string T = StripToNumber(S);
    // from_chars ignores the locale, so the separator is always ".".
    double Value = 0;
    auto [Ptr, Ec] = std::from_chars(T.data(), T.data() + T.size(), Value);
    // A value too large for a double fails, and so does a lone "-.".
    if (Ec != std::errc() || Ptr != T.data() + T.size() || !std::isfinite(Value))
        throw EConvertError("'" + T + "' is not a valid floating point value");
    return Value;
}

double RoundToDigits(int Digits, double X) {
    // nearbyint follows the default rounding mode: nearest, halves to even.
    if (Digits <= 0) return std::nearbyint(X);
    // RoundToDigits(1, 0.25) scales to 2.5, which rounds to 2 and gives 0.2; a Digits of 0 or
    // below rounds to a whole number.
    const double Scale = std::pow(10.0, Digits);
    return std::nearbyint(X * Scale) / Scale;
}

void SplitFirst(std::string& S, char Delim, std::string& Head) {
    size_t i = 0;
    // The head ends at Delim or at a NUL byte, and that byte is consumed as well; if neither
    // occurs, the whole of S becomes Head and S is left empty.
    while (i < S.size() && S[i] != Delim && S[i] != '\0')
        ++i;
    try {
        // Both parts are built before either argument is changed, so Head and S keep their old
        // values if allocation fails.
        std::string NewHead = S.substr(0, i);
        std::string Rest = i < S.size() ? S.substr(i + 1) : std::string();
        Head = std::move(NewHead);
        S = std::move(Rest);
    } catch (const std::bad_alloc& E) {
        ShowSystemError(std::string("SYSTEM ERROR:") + E.what());
        throw EAbort();
    }
}

std::string TrimLeadingChar(char Ch, const std::string& S) {
    size_t i = 0;
    while (i < S.size() && S[i] == Ch)
        ++i;
    return S.substr(i);
}

std::string RemoveChars(const std::string& S, const std::string& Chars) {
    const size_t Len = LengthToNul(S);
    std::string Result;
    Result.reserve(Len);
    for (size_t i = 0; i < Len; ++i)
        if (Chars.find(S[i]) == std::string::npos) Result += S[i];
    return Result;
}

std::string TrimTrailingLineBreaks(const std::string& S) {
    size_t Len = S.size();
    // The test Len > 1 always keeps the first character, so "\n" comes back unchanged rather than
    // empty.
    while (Len > 1 && (S[Len - 1] == '\r' || S[Len - 1] == '\n'))
        --Len;
    return S.substr(0, Len);
}

std::string RemoveFirst(const std::string& Sub, const std::string& S) {
    if (Sub.empty()) return S;
    const size_t P = S.find(Sub);
    if (P == std::string::npos) return S;
    return S.substr(0, P) + S.substr(P + Sub.size());
}

int ComparePrefix(const std::string& A, const std::string& B) {
    // Returns 0 when the shorter string is a case-folded prefix of the longer one; an empty B
    // matches every A, while an empty A against a non-empty B gives -1.
    if (A.empty() && B.empty()) return 0;
    if (B.size() < A.size()) return CompareFolded(A.data(), B.data(), B.size());
    if (A.empty()) return -1;
    return CompareFolded(B.data(), A.data(), A.size());
}

int IndexOfPrefix(const TStringVector& List, const std::string& S) {
    // The first entry that is a prefix of S, or of which S is a prefix, wins, with letter case
    // ignored.
    for (size_t i = 0; i < List.size(); ++i)
        if (ComparePrefix(List[i], S) == 0) return static_cast<int>(i);
    return -1;
}

bool FindPrefix(const TStringVector& List, const std::string& S, int& Index) {
    Index = IndexOfPrefix(List, S);
    return Index >= 0;
}

void TextToLines(const std::string& Text, TStringVector& List) {
    size_t LineStart = 0;
    size_t LineLen = 0;
    int Breaks = 0;
    for (size_t i = 0; i < Text.size(); ++i) {
        const char C = Text[i];
        if (C != '\r' && C != '\n') {
            if (LineLen == 0) LineStart = i;
            ++LineLen;
            continue;
        }
        ++Breaks;
        // An empty line is recorded only on the third break in a row, so a single CR LF pair
        // separates lines without adding one: "a\r\n\r\nb" appends "a", "", "b". List is appended
        // to and never cleared.
        if (LineLen > 0 || Breaks > 2) {
            List.push_back(Text.substr(LineStart, LineLen));
            LineLen = 0;
            Breaks = 0;
        }
    }
    if (LineLen > 0) List.push_back(Text.substr(LineStart, LineLen));
}

std::string ParentPath(const std::string& Path, int Levels) {
    // i counts the characters kept: Path[i - 1] is the current character.
    size_t i = Path.size();
    // One trailing separator is ignored, and a ":" stops the walk so the drive prefix stays. With
    // one level, "C:/a/b/c" gives "C:/a/b".
    if (i > 0 && IsSeparator(Path[i - 1])) --i;
    while (Levels > 0 && i > 0 && Path[i - 1] != ':') {
        if (IsSeparator(Path[i - 1])) --Levels;
        --i;
    }
    return Path.substr(0, i);
}

bool IsNumberText(const std::string& S) {
    // Empty text counts as number text, and so does "1 2.3.4"; a minus sign does not.
    for (char C : S)
        if (!((C >= '0' && C <= '9') || C == ' ' || C == '.')) return false;
    return true;
}

namespace {
constexpr unsigned ScrambleConstant = 0x5D;
}

std::string ScrambleText(const std::string& S) {
    std::string Result(S);
    for (char& C : Result) {
        // Each byte has the constant added modulo 256 and is then rotated right by one bit.
        // UnscrambleText rotates left and then subtracts, undoing the steps in reverse order.
        const unsigned V = (static_cast<unsigned char>(C) + ScrambleConstant) & 0xFF;
        C = static_cast<char>(((V >> 1) | (V << 7)) & 0xFF);
    }
    return Result;
}

std::string UnscrambleText(const std::string& S) {
    std::string Result(S);
    for (char& C : Result) {
        const unsigned V = static_cast<unsigned char>(C);
        const unsigned R = ((V << 1) | (V >> 7)) & 0xFF;
        C = static_cast<char>((R - ScrambleConstant) & 0xFF);
    }
    return Result;
}

std::string GetFileVersionText() {
    const std::string Version = CORVESSA_VERSION;
    return Version.empty() ? "version not available" : Version;
}

std::string FindFileInTree(const std::string& Dir, const std::string& Name, bool IgnoreCase) {
    std::error_code Ec;
    std::string Candidate = JoinPath(Dir, Name);
    const fs::file_status St = fs::status(Candidate, Ec);
    // A direct match in Dir is tried first. With IgnoreCase set, Dir alone is then scanned without
    // regard to case, and among several matching spellings the smallest name wins, so the choice
    // does not depend on listing order.
    if (!Ec && fs::exists(St) && !fs::is_directory(St)) return Candidate;
    if (IgnoreCase) {
        std::vector<std::string> Files;
        for (fs::directory_iterator It(Dir, Ec), End; !Ec && It != End; It.increment(Ec)) {
            const std::string EntryName = It->path().filename().string();
            std::error_code FileEc;
            if (strcasecmp(EntryName.c_str(), Name.c_str()) == 0 && !It->is_directory(FileEc))
                Files.push_back(EntryName);
        }
        if (!Files.empty()) return JoinPath(Dir, *std::min_element(Files.begin(), Files.end()));
    }

    // Entries are searched in name order so the result does not depend on the directory's
    // storage order. Symbolic links to folders are not followed: a link loop must not hang.
    std::vector<std::string> Entries;
    for (fs::directory_iterator It(Dir, Ec), End; !Ec && It != End; It.increment(Ec)) {
        const std::string EntryName = It->path().filename().string();
        // Names starting with "." are skipped only for the descent; a direct match above may still
        // be such a file.
        if (EntryName.empty() || EntryName[0] == '.') continue;
        std::error_code LinkEc;
        if (It->is_symlink(LinkEc)) continue;
        Entries.push_back(EntryName);
    }
    std::sort(Entries.begin(), Entries.end());
    for (const std::string& Entry : Entries) {
        std::error_code DirEc;
        const std::string Sub = JoinPath(Dir, Entry);
        if (!fs::is_directory(fs::symlink_status(Sub, DirEc)))
            continue; // a file has nothing below it
        // The search is depth-first: the first hit in sorted order is returned, and an empty
        // string means nothing below Dir matched.
        std::string Found = FindFileInTree(Sub, Name, IgnoreCase);
        if (!Found.empty()) return Found;
    }
    return std::string();
}

namespace {

bool DeletePath(const fs::path& P) {
    std::error_code Ec;
    const fs::file_status St = fs::symlink_status(P, Ec);
    // symlink_status makes a link itself the thing removed, never its target, and a path that does
    // not exist counts as a failure.
    if (Ec || !fs::exists(St)) return false;
    if (fs::is_directory(St))
        fs::remove_all(P, Ec);
    else
        fs::remove(P, Ec);
    return !Ec;
}

bool ShellDeleteImpl(const std::string& Path) {
    if (Path.empty()) return false;
    size_t Cut = Path.find_last_of("/\\");
    const std::string Last = Cut == std::string::npos ? Path : Path.substr(Cut + 1);
    // Without "*" or "?" in the last component the path is deleted as given; a mask in an earlier
    // component is taken literally.
    if (Last.find_first_of("*?") == std::string::npos) return DeletePath(fs::path(Path));

    // A mask in the last component: every matching entry goes, files and folders alike.
    // Matching ignores case as the Windows shell does.
    const std::string Dir = Cut == std::string::npos ? std::string(".") : Path.substr(0, Cut + 1);
    std::error_code Ec;
    std::vector<fs::path> Matches;
    for (fs::directory_iterator It(Dir, Ec), End; !Ec && It != End; It.increment(Ec)) {
        const std::string EntryName = It->path().filename().string();
        // FNM_PERIOD requires a leading "." to be matched explicitly, so "*" does not pick up
        // hidden entries.
        if (fnmatch(Last.c_str(), EntryName.c_str(), FNM_CASEFOLD | FNM_PERIOD) == 0)
            Matches.push_back(It->path());
    }
    // A listing error deletes nothing and returns false, while no matches at all count as success.
    if (Ec) return false;
    bool Ok = true;
    for (const fs::path& P : Matches)
        Ok = DeletePath(P) && Ok;
    return Ok;
}

} // namespace

bool ShellDelete(const std::string& Path) {
    bool Result = false;
    try {
        // Any exception becomes false, and in every case the call returns only after a 10 ms
        // pause.
        Result = ShellDeleteImpl(Path);
    } catch (...) {
        Result = false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return Result;
}

std::string GetLoginName() {
    // The password entry of the effective user is used first, then getlogin, and failing both an
    // empty string.
    if (const passwd* Pw = getpwuid(geteuid()); Pw && Pw->pw_name) return Pw->pw_name;
    if (const char* Login = getlogin()) return Login;
    return std::string();
}

void SetMessagePump(TMessagePump Pump) {
    std::lock_guard<std::mutex> Guard(HookLock);
    MessagePump = std::move(Pump);
}

void ProcessMessages() {
    TMessagePump Pump;
    {
        std::lock_guard<std::mutex> Guard(HookLock);
        Pump = MessagePump;
    }
    if (Pump) Pump();
}

void SetSystemErrorHandler(TSystemErrorHandler Handler) {
    std::lock_guard<std::mutex> Guard(HookLock);
    SystemErrorHandler = std::move(Handler);
}

namespace {

bool HasMessagePump() {
    std::lock_guard<std::mutex> Guard(HookLock);
    return static_cast<bool>(MessagePump);
}

// Waits up to Ms for Event. With a message pump installed the thread never blocks for long:
// handlers that run inside the pump usually set the event, so it is checked after each pump
// call and the wait ends as soon as it is set.
bool WaitWhilePumping(TEvent& Event, int Ms, bool Pumping) {
    // The deadline is checked only after each pump call, so a long-running pump can make the wait
    // exceed Ms.
    if (!Pumping) return Event.WaitFor(Ms);
    const auto Deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(Ms);
    for (;;) {
        if (Event.IsSet()) return true;
        ProcessMessages();
        if (Event.IsSet()) return true;
        if (std::chrono::steady_clock::now() >= Deadline) return false;
        if (Event.WaitFor(1)) return true;
    }
}

} // namespace

void WaitForEventOrFail(TEvent& Event, int Seconds, const std::string& Message) {
    const bool Pumping = HasMessagePump();
    // With Seconds = 3 there is a first wait of 90 ms and then 30 rounds of 10 plus 90 ms, about
    // 3.09 s before EWaitTimeOut. A Seconds of 0 or below allows only the first 90 ms.
    const int Retries = Seconds > 0 ? Seconds * 10 : 0;
    if (WaitWhilePumping(Event, 90, Pumping)) return;
    for (int Retry = 0; Retry < Retries; ++Retry) {
        if (Pumping) {
            if (WaitWhilePumping(Event, 10, true)) return;
        } else {
            // Without a pump this pause does not look at the event; the 90 ms wait that follows
            // does.
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (WaitWhilePumping(Event, 90, Pumping)) return;
    }
    throw EWaitTimeOut(Message);
}

bool HasControl(std::string_view S) {
    for (const unsigned char C : S)
        if (C < 0x20 || C == 0x7F) return true;
    return false;
}

std::string TrimText(const std::string& S) {
    std::string::size_type B = 0, E = S.size();
    while (B < E && static_cast<unsigned char>(S[B]) <= ' ')
        ++B;
    while (E > B && static_cast<unsigned char>(S[E - 1]) <= ' ')
        --E;
    return S.substr(B, E - B);
}

std::string TrimBlanks(const std::string& S) {
    const auto First = S.find_first_not_of(" \t");
    if (First == std::string::npos) return {};
    // Text made only of blanks and tabs gives an empty string.
    return S.substr(First, S.find_last_not_of(" \t") - First + 1);
}

bool StartsWith(std::string_view S, std::string_view Prefix) {
    return S.substr(0, Prefix.size()) == Prefix;
}

bool StartsText(std::string_view S, std::string_view Prefix) {
    if (S.size() < Prefix.size()) return false;
    for (size_t I = 0; I < Prefix.size(); ++I)
        if (std::tolower(static_cast<unsigned char>(S[I])) !=
            std::tolower(static_cast<unsigned char>(Prefix[I])))
            return false;
    return true;
}

bool FileExists(const std::string& Path) {
    std::error_code Ec;
    // An empty path, or any error while reading the status, counts as not existing, and
    // directories never count.
    return !Path.empty() && std::filesystem::is_regular_file(Path, Ec);
}

int CivilDayNumber(int Year, int Month, int Day) {
    // days from the civil date (proleptic Gregorian), shifted to 30 December 1899
    auto DaysFromCivil = [](int Y, unsigned M, unsigned D) {
        // The computed year runs from March, with January and February at its end as months 10 and
        // 11, so a leap day is the last day of its year.
        Y -= M <= 2;
        // Era counts 400-year cycles of 146097 days, and the Y - 399 makes negative years round
        // toward minus infinity.
        const int Era = (Y >= 0 ? Y : Y - 399) / 400;
        const unsigned Yoe = static_cast<unsigned>(Y - Era * 400);
        const unsigned Doy = (153 * (M > 2 ? M - 3 : M + 9) + 2) / 5 + D - 1;
        const unsigned Doe = Yoe * 365 + Yoe / 4 - Yoe / 100 + Doy;
        return Era * 146097 + static_cast<int>(Doe);
    };
    // Subtracting the formula's value for 30 December 1899 makes that date day 0, so 1 January
    // 1900 is day 2.
    return DaysFromCivil(Year, static_cast<unsigned>(Month), static_cast<unsigned>(Day)) -
           DaysFromCivil(1899, 12, 30);
}

int DayNumber(std::time_t Time) {
    std::tm Local{};
    // The local time zone decides the date, so the same Time can give different day numbers on
    // different machines.
    localtime_r(&Time, &Local);
    return CivilDayNumber(Local.tm_year + 1900, Local.tm_mon + 1, Local.tm_mday);
}

int Today() {
    return DayNumber(std::time(nullptr));
}

std::string HtmlEscape(const std::string& S) {
    std::string R;
    R.reserve(S.size());
    for (char C : S) {
        switch (C) {
        case '&':
            R += "&amp;";
            break;
        case '<':
            R += "&lt;";
            break;
        case '>':
            R += "&gt;";
            break;
        case '"':
            R += "&quot;";
            break;
        case '\'':
            R += "&#39;";
            break;
        default:
            R += C;
        }
    }
    return R;
}

std::string UrlEncode(const std::string& S) {
    static const char Hex[] = "0123456789ABCDEF";
    std::string R;
    for (unsigned char C : S) {
        if ((C >= 'A' && C <= 'Z') || (C >= 'a' && C <= 'z') || (C >= '0' && C <= '9') ||
            C == '-' || C == '.' || C == '_' || C == '~' || C == '@')
            R += static_cast<char>(C);
        else {
            R += '%';
            // The hex digits are upper case: a space becomes "%20", and the UTF-8 bytes C3 A9
            // become "%C3%A9".
            R += Hex[C >> 4];
            R += Hex[C & 15];
        }
    }
    return R;
}
