/*
 * Implements the text helpers, strict port parsing, line-kept settings files and case-insensitive
 * path lookup declared in the header. TLineFile::Load splits a file into Lines and records two
 * things: the line-end style of the first line, and whether the file ended with a line end. Text
 * rebuilds the file from those, and Save writes it through a temporary file that is renamed over
 * the target. ResolveNoCase walks a path one component at a time and swaps in the on-disk spelling
 * wherever the given one is absent.
 */
#include "configure/uMailFiles.h"
#include "common/uVxUtil.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <pwd.h>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

#include "common/uErrors.h"

namespace fs = std::filesystem;

namespace mailfiles {

namespace {

// Folds only ASCII A-Z. Every other byte, including non-ASCII ones, passes through, so comparisons
// do not depend on the locale.
char Lower(char C) {
    return C >= 'A' && C <= 'Z' ? static_cast<char>(C - 'A' + 'a') : C;
}

} // namespace

std::string LowerCase(const std::string& S) {
    std::string R = S;
    for (char& C : R)
        C = Lower(C);
    return R;
}

bool SameText(const std::string& A, const std::string& B) {
    return A.size() == B.size() && LowerCase(A) == LowerCase(B);
}

bool StartsText(const std::string& Text, const std::string& Prefix) {
    // An empty Prefix matches any Text. Otherwise the first Prefix.size() bytes of Text are
    // compared with A-Z folding.
    return Text.size() >= Prefix.size() && SameText(Text.substr(0, Prefix.size()), Prefix);
}

std::string AfterFirst(const std::string& S, char Ch) {
    const size_t P = S.find(Ch);
    // P + 1 skips the separator itself. With ':', "host:110" gives "110", and both "host:" and
    // "host" give an empty string.
    return P == std::string::npos ? std::string() : S.substr(P + 1);
}

std::string BeforeFirst(const std::string& S, char Ch) {
    // find returns npos when Ch is absent, and substr(0, npos) keeps the whole string.
    return S.substr(0, S.find(Ch));
}

int PortNumber(const std::string& Text) {
    const std::string T = TrimBlanks(Text);
    int Value = 0;
    auto [Ptr, Ec] = std::from_chars(T.data(), T.data() + T.size(), Value);
    // Rejects empty text, values that overflow int, and trailing characters; "110x" fails because
    // Ptr stops at the x. A minus sign is accepted, a plus sign is not.
    if (T.empty() || Ec != std::errc() || Ptr != T.data() + T.size())
        throw EConvertError("'" + T + "' is not a valid integer value");
    return Value;
}

bool TLineFile::Load(const std::string& FileName) {
    // Clearing first means a failed open leaves an empty list rather than lines from an earlier
    // Load.
    Lines.clear();
    std::ifstream In(FileName, std::ios::binary);
    if (!In) return false;
    std::stringstream S;
    S << In.rdbuf();
    const std::string Data = S.str();
    const size_t FirstLf = Data.find('\n');
    // The first line end sets the style for the whole file: "a\r\nb\n" gives "\r\n". The next line
    // keeps "\r\n" when the data holds no "\n" at all.
    FEol = FirstLf != std::string::npos && FirstLf > 0 && Data[FirstLf - 1] == '\r' ? "\r\n" : "\n";
    if (FirstLf == std::string::npos) FEol = "\r\n";
    // An empty file counts as ending with a line end. It has no lines, so Text still returns an
    // empty string.
    FFinalEol = Data.empty() || Data.back() == '\n';
    size_t Start = 0;
    // A trailing "\n" does not add an empty last line. For "a\nb\n", Start reaches Data.size()
    // after "b", leaving two lines, and FFinalEol puts the last end back.
    while (Start < Data.size()) {
        size_t End = Data.find('\n', Start);
        std::string Line =
            Data.substr(Start, End == std::string::npos ? std::string::npos : End - Start);
        // Only one '\r' is dropped, the one just before the '\n' or at the end of the data.
        if (!Line.empty() && Line.back() == '\r') Line.pop_back();
        Lines.push_back(Line);
        if (End == std::string::npos) break;
        Start = End + 1;
    }
    return true;
}

std::string TLineFile::Text() const {
    std::string T;
    for (size_t I = 0; I < Lines.size(); ++I) {
        T += Lines[I];
        // Every line but the last gets FEol. The last gets it only when the loaded file ended with
        // one.
        if (I + 1 < Lines.size() || FFinalEol) T += FEol;
    }
    return T;
}

void TLineFile::Save(const std::string& FileName) const {
    const std::string Data = Text();
    const std::string Temp = FileName + ".corvessa-tmp";
    mode_t Mode = 0644;
    struct stat St {};
    // A missing target gets 0644. An existing target passes on all its permission bits, including
    // setuid, setgid and sticky.
    if (stat(FileName.c_str(), &St) == 0) Mode = St.st_mode & 07777;
    // O_TRUNC discards any temporary file left from an earlier failed save.
    const int Fd = open(Temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC, Mode);
    bool Ok = Fd >= 0;
    if (Ok) {
        fchmod(Fd, Mode); // the umask must not widen or narrow what the program had
        size_t Done = 0;
        // write may take fewer bytes than asked, so the loop resumes at Done. A zero or negative
        // return ends the attempt as a failure.
        while (Ok && Done < Data.size()) {
            const ssize_t N = write(Fd, Data.data() + Done, Data.size() - Done);
            if (N <= 0)
                Ok = false;
            else
                Done += static_cast<size_t>(N);
        }
        // Syncing before the rename makes the new bytes durable before they replace the old file.
        if (fsync(Fd) != 0) Ok = false;
        if (close(Fd) != 0) Ok = false;
    }
    // On any failure the temporary file is removed and the target is left as it was.
    if (Ok && std::rename(Temp.c_str(), FileName.c_str()) == 0) return;
    ::unlink(Temp.c_str());
    throw EFileWrite("file write error on: " + FileName);
}

std::string ResolveNoCase(const std::string& Path) {
    if (Path.empty()) return Path;
    std::error_code Ec;
    if (fs::exists(Path, Ec)) return Path;
    fs::path P(Path);
    // Done is the path actually probed, and relative input starts at "." there. Result is the path
    // returned, so relative input stays relative.
    fs::path Done = P.has_root_path() ? P.root_path() : fs::path(".");
    fs::path Result = P.has_root_path() ? P.root_path() : fs::path();
    for (const fs::path& Part : P.relative_path()) {
        const std::string Name = Part.string();
        fs::path Next = Done / Part;
        std::string Found = Name;
        // A directory scan happens only for a component missing as written. The first entry equal
        // under A-Z folding wins, and a scan error leaves the name as given.
        if (!fs::exists(Next, Ec)) {
            for (fs::directory_iterator It(Done, Ec), End; !Ec && It != End; It.increment(Ec)) {
                const std::string Entry = It->path().filename().string();
                if (SameText(Entry, Name)) {
                    Found = Entry;
                    break;
                }
            }
            Ec.clear();
        }
        // Later components are searched beneath the resolved spelling, so "/data/MAIL/Inbox" can
        // be fixed at each level in turn.
        Done /= Found;
        Result /= Found;
    }
    return Result.string();
}

std::string HomeFolder() {
    // An unset or empty HOME falls back to the password entry of the effective user. If neither is
    // available, the result is empty.
    if (const char* H = std::getenv("HOME"); H && *H) return H;
    if (const passwd* Pw = getpwuid(geteuid()); Pw && Pw->pw_dir) return Pw->pw_dir;
    return std::string();
}

} // namespace mailfiles
